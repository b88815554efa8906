// build/tools/rtsock on a running build/kernel, pinned whole: the batch of
// golden/session.txt (a configuration, its gets, statistics and errors)
// prints what golden/session.golden holds, as text and as JSON, on stdout
// and stderr. RTSOCK_GOLDEN_WRITE=1 writes the file afresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

const std::string DIR = std::string(SOURCE_DIR) + "/tests/host/rtsock/golden/";

std::string first_difference(const std::string &want, const std::string &got)
{
	size_t line = 1, i = 0;
	for (; i < want.size() && i < got.size() && want[i] == got[i]; i++)
		line += want[i] == '\n';
	auto at = [&](const std::string &s) {
		size_t from = s.rfind('\n', i == 0 ? 0 : i - 1);
		from = from == std::string::npos || i == 0 ? 0 : from + 1;
		return s.substr(from, s.find('\n', from) - from);
	};
	return "line " + std::to_string(line) + ":\n  want: " + at(want) + "\n  got:  " + at(got);
}

TEST(RtsockToolGolden, SessionPrintsWhatItPrintedBefore)
{
	std::string got;
	for (bool json : { false, true }) {
		kernel_session k;
		std::vector<std::string> args = { "--socket", k.sock, "--batch", DIR + "session.txt" };
		if (json)
			args.insert(args.begin(), "-j");
		tool_run r = run(args, 120000);
		got += std::string(json ? "json" : "text") + " status " + std::to_string(r.status) + "\n" + r.out +
		    "stderr\n" + r.err;
	}
	const std::string path = DIR + "session.golden";
	if (getenv("RTSOCK_GOLDEN_WRITE") != nullptr) {
		FILE *f = fopen(path.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(got.data(), 1, got.size(), f);
		fclose(f);
		return;
	}
	std::string want = slurp(path);
	ASSERT_FALSE(want.empty()) << path;
	EXPECT_TRUE(want == got) << first_difference(want, got);
}

} // namespace
