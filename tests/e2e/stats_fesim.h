// What the statistics tests share: a kernel wired to four simulated
// engines, the rtsock tool run against it, and a counter of its output.
#ifndef TESTS_E2E_STATS_FESIM_H
#define TESTS_E2E_STATS_FESIM_H

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace statse2e {

using namespace tnpe2e;
using namespace fesime2e;

struct stats_fesim : wired_kernel {
	// binary: build/kernel takes its TNP address as a daemon gives it.
	explicit stats_fesim(const char *binary = KERNEL_KTESTDOM_BIN)
	    : wired_kernel("", binary, std::string(binary) == KERNEL_BIN)
	{
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(std::string(BUILD_DIR) + "/tools/rtsock", k.sock, std::move(args),
		    wires.path + "/rtsock.out", out);
	}
	// Four engines online (their first at index 0, slot 0).
	void engines_up(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> a = { "--engines", "4", "--index", "0", "--slot", "0" };
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 4; })) << s << slurp(fe.log);
	}
	// A counter of the tool's line (after "key "), or -1.
	static long long word(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size() + 2));
	}
	// The word of the tool's line after "key ", or "".
	static std::string text(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		size_t from = at + key.size() + 2, end = out.find_first_of(" \n", from);
		return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
	}
	// A plain statistics request of the tool ("stats KIND WORDS...").
	int stats(const std::string &kind, const std::vector<std::string> &words, std::string *out)
	{
		std::vector<std::string> a = { "stats", kind };
		a.insert(a.end(), words.begin(), words.end());
		return rtsock(a, out);
	}
	// The kernel's count of statistics replies it dropped (all ones when it
	// cannot be read).
	uint32_t replies_dropped()
	{
		uint32_t v = 0, len = sizeof(v);
		return sysctl_io(c, "net.pfe.stats_replies_dropped", &v, &len, nullptr, 0) == 0 ? v : 0xffffffffu;
	}
};

} // namespace statse2e

#endif
