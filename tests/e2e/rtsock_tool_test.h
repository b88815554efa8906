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
