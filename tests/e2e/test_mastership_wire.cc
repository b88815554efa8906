// Two routing engines on one internal Ethernet decide mastership between
// them: one becomes master and the other backup, the roles hold, and the
// backup takes over once the master is gone.
#include <gtest/gtest.h>

#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

struct MastershipWire : ::testing::Test {
	pair p{KERNEL_KTESTDOM_BIN};
	void SetUp() override
	{
		ASSERT_TRUE(p.up());
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.config", 4), 0);
		ASSERT_EQ(set_u32(p.n[1].c, "debug.tnptest.config", 5), 0);
		for (auto &k : p.n) {
			ASSERT_EQ(set_u32(k.c, "hw.re.master_alive_interval", 3), 0);
			ASSERT_EQ(set_u32(k.c, "hw.re.mastership_elect", 1), 0);
		}
	}
	int state(int i)
	{
		int v = -9;
		EXPECT_EQ(get(p.n[i].c, "hw.re.mastership", v), 0);
		return v;
	}
	// A daemon's write on the routing socket of kernel i: 0, or the tool's
	// exit status with its message in err.
	int device_add(int i, const std::string &name, std::string &err)
	{
		rtsock_tool::tool_run r = rtsock_tool::run({ "--socket", p.n[i].sock, "device", "add", name });
		err = r.err;
		return r.status;
	}
	int counter(int i, const char *name)
	{
		int v = -9;
		EXPECT_EQ(get(p.n[i].c, name, v), 0);
		return v;
	}
};

TEST_F(MastershipWire, LowerEngineBecomesMasterAndBackupTakesOver)
{
	// Both start as neither; the engine with node 4 wins.
	ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }))
	    << state(0) << " " << state(1);
	// Each hears the other's server address: node 1 is the master's, 6 the backup's.
	EXPECT_TRUE(wait_until(10000, [&] { return has(neighbors(p.n[1].c), 1); }));
	EXPECT_TRUE(wait_until(10000, [&] { return has(neighbors(p.n[0].c), 6); }));
	// The roles hold over several keepalive rounds.
	for (int i = 0; i < 4; i++) {
		std::this_thread::sleep_for(std::chrono::seconds(1));
		EXPECT_EQ(state(0), 1);
		EXPECT_EQ(state(1), 0);
	}
	EXPECT_EQ(counter(0, "hw.re.mastership_acquired"), 1);
	EXPECT_EQ(counter(1, "hw.re.mastership_acquired"), 0);

	// With failover configured the backup is a replica: its routing socket
	// takes writes only from the master's side, while the master's takes them.
	for (auto &k : p.n)
		ASSERT_EQ(set_u32(k.c, "hw.re.failover", 1), 0);
	std::string err;
	EXPECT_NE(device_add(1, "xe-0/0/2", err), 0);
	EXPECT_NE(err.find("No such file"), std::string::npos) << err;
	EXPECT_EQ(device_add(0, "xe-0/0/2", err), 0) << err;

	// The master dies; the backup becomes master and owns node 1.
	p.n[0].c.close();
	kill(p.n[0].pid, SIGKILL);
	ASSERT_TRUE(wait_until(90000, [&] { return state(1) == 1; })) << state(1);
	EXPECT_EQ(counter(1, "hw.re.mastership_acquired"), 1);
	std::vector<uint32_t> nb = neighbors(p.n[1].c);
	EXPECT_TRUE(has(nb, 1));
	EXPECT_FALSE(has(nb, 6)) << "the backup address went with the role";
	// The new master's routing socket takes the writes it refused as backup.
	EXPECT_EQ(device_add(1, "xe-0/0/3", err), 0) << err;
}

} // namespace
