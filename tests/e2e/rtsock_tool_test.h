#ifndef _TESTS_E2E_RTSOCK_TOOL_TEST_H_
#define _TESTS_E2E_RTSOCK_TOOL_TEST_H_

// A test fixture of build/tools/rtsock against a kernel of its own: the
// tool run on the kernel's socket, the request it makes for words as
// bytes, and bytes written to the kernel as they stand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

class rtsock_tool_test : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	std::string dir = k.dir;

	rtsock_tool::tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return rtsock_tool::run(args);
	}
	std::vector<uint8_t> dumped(std::vector<std::string> words)
	{
		std::string path = dir + "/req.bin";
		words.insert(words.begin(), { "--dump", path });
		EXPECT_EQ(rtsock_tool::run(words).status, 0);
		std::vector<uint8_t> b;
		if (FILE *fp = fopen(path.c_str(), "rb")) {
			for (int c; (c = fgetc(fp)) != EOF;)
				b.push_back((uint8_t)c);
			fclose(fp);
		}
		return b;
	}
	// One command of a table: its words, the exit status, and the start of
	// its answer (or what stderr says of a refusal).
	struct step {
		std::vector<std::string> words;
		int status;
		std::string out;
	};
	void run_steps(const std::vector<step> &steps)
	{
		for (const step &s : steps) {
			std::string line;
			for (const std::string &w : s.words)
				line += w + " ";
			rtsock_tool::tool_run r = tool(s.words);
			EXPECT_EQ(r.status, s.status) << line << r.err;
			const std::string &where = s.status == 0 ? r.out : r.err;
			EXPECT_NE(where.find(s.out), std::string::npos) << line << "\n" << where;
		}
	}
	rtsock_tool::tool_run raw(const std::vector<uint8_t> &b)
	{
		std::string path = dir + "/raw.bin";
		FILE *fp = fopen(path.c_str(), "wb");
		if (fp != nullptr) {
			fwrite(b.data(), 1, b.size(), fp);
			fclose(fp);
		}
		return tool({ "--raw", path });
	}
};

#endif
