// Fabric bundles on the board's kernel: a daemon makes fab0 with
// build/tools/rtsock and gives it the remote-chassis record (item 202);
// a simulated forwarding engine hears each change of it once, as IF
// management 174 with the bundle's index and the eight octets, and the
// device's information carries the record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace fab_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

struct FabFesim : ::testing::Test, wired_kernel {
	FabFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	static long number_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 0);
	}
	static std::string word_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return out.substr(at, out.find_first_of(" \n", at) - at);
	}
	// The engine holds n of the record's messages, the last with these bytes.
	void expect_messages(long index, const std::string &info, size_t n)
	{
		std::vector<std::string> v;
		EXPECT_TRUE(until_ms(10000, [&] {
			v = lines_with(fe.state(), { "ifmgmt 3/174 " });
			return v.size() == n;
		})) << fe.state();
		if (!v.empty() && n != 0) {
			EXPECT_EQ(hex_field(v.back()), hex32((uint32_t)index) + info) << v.back();
		}
	}
};

TEST_F(FabFesim, EachChangeOfTheRecordReachesTheEngineOnce)
{
	must({ "device", "add", "fab0", "porttype", "104", "fpc", "255", "lladdr", "00:00:5e:00:53:40" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "fab0" }, &out), 0) << out;
	const long index = number_after(out, "index");
	ASSERT_GT(index, 0) << out;
	EXPECT_EQ(word_after(out, "fab-remote-chassis"), "0000000000000000") << out;

	must({ "device", "change", "fab0", "tlv", "202:0102030405060708" });
	expect_messages(index, "0102030405060708", 1);
	// The same record again: nothing new for the engine.
	must({ "device", "change", "fab0", "tlv", "202:0102030405060708" });
	must({ "device", "change", "fab0", "tlv", "202:00000000000000aa" });
	expect_messages(index, "00000000000000aa", 2);
	ASSERT_EQ(rtsock_tool({ "device", "get", "fab0" }, &out), 0) << out;
	EXPECT_EQ(word_after(out, "fab-remote-chassis"), "00000000000000aa") << out;

	// An swfab bundle sends its record too, and keeps it out of its
	// information.
	must({ "device", "add", "swfab0", "porttype", "162", "fpc", "255", "lladdr", "00:00:5e:00:53:41" });
	must({ "device", "change", "swfab0", "tlv", "202:1111111111111111" });
	ASSERT_EQ(rtsock_tool({ "device", "get", "swfab0" }, &out), 0) << out;
	EXPECT_EQ(word_after(out, "fab-remote-chassis"), "") << out;
	expect_messages(number_after(out, "index"), "1111111111111111", 3);
}

} // namespace fab_fesim_test
