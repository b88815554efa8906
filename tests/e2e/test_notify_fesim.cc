// An engine's broadcast notification (message type 45) on build/kernel
// reaches every engine as the kernel relays it, byte for byte; a broadcast
// the kernel refuses reaches none.
#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct NotifyFesim : ::testing::Test, wired_kernel {
	NotifyFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--resolve-file", requests_file()});
		std::string st;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(st = fe.state()) == 2; })) << st << slurp(fe.log);
	}
	// The broadcasts each engine holds, once both hold n.
	std::vector<std::string> held(int engine, size_t n)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] { return (v = lines_with(engine_part(fe.state(), engine), {" 45/1 "})).size() >= n; });
		return v;
	}
};

} // namespace

TEST_F(NotifyFesim, ABroadcastReachesEveryEngineAndARefusedOneNone)
{
	std::string data;
	for (int i = 0; i < 256; i++) {
		char t[3];
		snprintf(t, sizeof(t), "%02x", (i * 5 + 1) & 0xff);
		data += t;
	}
	// Too long (257 bytes), then empty: refused; then 256 bytes: relayed.
	ASSERT_TRUE(engine_sends({"msg 1 45 1 0000000700000101" + data + "ff", "msg 1 45 1 0000000700000000",
	    "msg 1 45 1 0000000700000100" + data}));
	for (int e = 0; e < 2; e++) {
		auto v = held(e, 1);
		ASSERT_EQ(v.size(), 1u) << "engine " << e << "\n" << fe.state();
		EXPECT_NE(v[0].find(" len 264"), std::string::npos) << v[0].substr(0, 80);
		EXPECT_EQ(hex_field(v[0]), "0000000700000100" + data) << "engine " << e;
	}
}
