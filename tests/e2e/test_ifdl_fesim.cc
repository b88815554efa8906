// Interfaces downloaded to simulated forwarding engines: a daemon's device,
// unit, family and address adds made with build/tools/rtsock on
// build/kernel-ktestdom reach every engine as IF Management messages of
// their fixed sizes, in order (device add, configuration, media state;
// then the unit, its family and its address), and the deletes reach every
// engine as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

struct IfdlFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// The rtsock tool's exit status for one command; its output in *out.
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	// A number after `key ` in the tool's text output, or -1.
	static long long field(const std::string &text, const std::string &key)
	{
		size_t at = text.find(" " + key + " ");
		return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 2), nullptr, 0);
	}
	void start_engines(std::vector<std::string> extra)
	{
		std::vector<std::string> a = {"--wire", fwire, "--peer", kwire, "--engines", "2", "--index", "0", "--slot", "0"};
		a.insert(a.end(), extra.begin(), extra.end());
		fe.start(a, wires.path);
		// Its state is asked for by a signal, which it must be ready for.
		ASSERT_TRUE(within_ms(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; }))
		    << slurp(fe.log);
	}
};

// The dump's section of one engine ("== engine N" up to the next one).
std::string engine_part(const std::string &dump, int index)
{
	std::string head = "== engine " + std::to_string(index) + "\n";
	size_t at = dump.find(head);
	if (at == std::string::npos)
		return "";
	size_t end = dump.find("== engine ", at + head.size());
	return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Position of the first record line holding every piece, after `from`.
size_t record_at(const std::string &part, const std::vector<std::string> &pieces, size_t from = 0)
{
	for (size_t at = part.find('#', from); at != std::string::npos; at = part.find("\n#", at + 1)) {
		size_t start = part[at] == '#' ? at : at + 1;
		size_t end = part.find('\n', start);
		std::string line = part.substr(start, end - start);
		bool all = true;
		for (const auto &p : pieces)
			all = all && line.find(p) != std::string::npos;
		if (all)
			return start;
	}
	return std::string::npos;
}

TEST_F(IfdlFesim, AddsAndDeletesReachEveryEngine)
{
	start_engines({});
	std::string s;
	ASSERT_TRUE(until_ms(15000, [&] {
		s = fe.state();
		size_t n = 0;
		for (size_t at = s.find("peer_state: Online"); at != std::string::npos; at = s.find("peer_state: Online", at + 1))
			n++;
		return n == 2;
	})) << s << slurp(fe.log);

	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/7"}), 0);
	ASSERT_EQ(rtsock({"unit", "add", "ge-0/0/7", "0"}), 0);
	ASSERT_EQ(rtsock({"family", "add", "ge-0/0/7", "0", "inet"}), 0);
	ASSERT_EQ(rtsock({"address", "add", "ge-0/0/7", "0", "inet", "192.0.2.1/24"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		size_t add = std::string::npos, cfg = add, up = add, unit = add, fam = add, addr = add;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			add = record_at(part, {"\"IFD add\"", "len 136", "name=ge-0/0/7"});
			cfg = record_at(part, {"\"IFD config\"", "len 176"}, add);
			up = record_at(part, {"\"IFD mup\"", "len 8"}, cfg);
			unit = record_at(part, {"\"IFL add\"", "len 152", "unit=0"}, up);
			fam = record_at(part, {"\"IFL family add\"", "len 216", "code=2"}, unit);
			addr = record_at(part, {"\"IFL addr add\"", "len 56"}, fam);
			return add != std::string::npos && addr != std::string::npos;
		})) << part;
		ASSERT_NE(add, std::string::npos) << part;
		EXPECT_NE(cfg, std::string::npos) << part;
		EXPECT_NE(up, std::string::npos) << part;
		EXPECT_NE(unit, std::string::npos) << part;
		EXPECT_NE(fam, std::string::npos) << part;
		EXPECT_NE(addr, std::string::npos) << part;
	}

	ASSERT_EQ(rtsock({"address", "delete", "ge-0/0/7", "0", "inet", "192.0.2.1/24"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return record_at(part, {"\"IFL addr delete\"", "len 56"}) != std::string::npos;
		})) << part;
	}
	ASSERT_EQ(rtsock({"family", "delete", "ge-0/0/7", "0", "inet"}), 0);
	ASSERT_EQ(rtsock({"unit", "delete", "ge-0/0/7", "0"}), 0);
	ASSERT_EQ(rtsock({"device", "delete", "ge-0/0/7"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return record_at(part, {"\"IFD remove\"", "len 8"}) != std::string::npos;
		})) << part;
		size_t unit_rm = record_at(part, {"\"IFL remove\"", "len 4"});
		size_t fam_rm = record_at(part, {"\"IFL family delete\"", "len 216"});
		EXPECT_NE(unit_rm, std::string::npos) << part;
		EXPECT_NE(fam_rm, std::string::npos) << part;
		EXPECT_LT(fam_rm, unit_rm) << part;
		EXPECT_LT(unit_rm, record_at(part, {"\"IFD remove\"", "len 8"})) << part;
	}
}

TEST_F(IfdlFesim, LinkReportOfTheOwningEngineChangesTheDeviceAndIsNotEchoed)
{
	std::string out;
	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/8"}), 0);
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/8"}, &out), 0);
	long long index = field(out, "index");
	ASSERT_GT(index, 0) << out;
	EXPECT_EQ(field(out, "flags") & 1, 0) << out;
	// Both engines report the link down; only engine 0 serves FPC 0.
	start_engines({"--link-down", std::to_string(index), "--report-after", "1000"});
	std::string idx = "index=" + std::to_string(index);
	std::string part0, part1;
	EXPECT_TRUE(until_ms(15000, [&] {
		std::string s = fe.state();
		part0 = engine_part(s, 0);
		part1 = engine_part(s, 1);
		return record_at(part1, {"\"IFD mdown\"", "len 8", idx}) != std::string::npos;
	})) << part1 << slurp(fe.log);
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/8"}, &out), 0);
	EXPECT_EQ(field(out, "flags") & 1, 1) << out;
	// The reporter hears its flags change but not its own report.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	part0 = engine_part(fe.state(), 0);
	EXPECT_NE(record_at(part0, {"\"IFD fconfig\"", idx}), std::string::npos) << part0;
	EXPECT_EQ(record_at(part0, {"\"IFD mdown\"", idx}), std::string::npos) << part0;
}

} // namespace
