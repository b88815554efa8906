// Five board kernels (build/kernel) as the members of one stack: their
// "bme0" ports on a Linux bridge of veth pairs in a namespace the test
// makes and removes, each given its TNP address (16 + member) as a daemon
// gives it, as tools/stack.sh starts them. They elect one master and one
// backup, the rest neither; when the master is killed the backup takes
// over with the master alive interval and keepalive left at their starting
// values, and the others stay neither throughout.
// Skipped where namespaces cannot be made (no privilege).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

constexpr int MEMBERS = 5;

struct MastershipStack : ::testing::Test {
	std::vector<std::string> ends;
	netns ns{"mstack", veth_bridge(MEMBERS, "msm", "msb", ends)};
	std::unique_ptr<tnpe2e::group> g;
	bool alive[MEMBERS] = {true, true, true, true, true};

	void SetUp() override
	{
		if (!ns.ok)
			GTEST_SKIP() << "no network namespace or veth pairs here";
		// Members elect from their boot, as tools/stack.sh starts them.
		g = std::make_unique<tnpe2e::group>(KERNEL_BIN, ends, ns.name,
		    std::vector<std::string>{"--env", "hw.re.mastership_elect=1"});
		ASSERT_TRUE(g->up()) << slurp(g->n[0].console);
		// Booted, each is neither until the election decides.
		for (int i = 0; i < MEMBERS; i++)
			EXPECT_EQ(state(i), 2) << "member " << i;
		for (int i = 0; i < MEMBERS; i++) {
			node &k = g->n[(size_t)i];
			rtsock_tool::tool_run r = rtsock_tool::run({"--socket", k.sock, "family", "add", "bme0", "0", "tnp"});
			ASSERT_EQ(r.status, 0) << r.err;
			r = rtsock_tool::run(
			    {"--socket", k.sock, "address", "add", "bme0", "0", "tnp", std::to_string(16 + i) + "/32"});
			ASSERT_EQ(r.status, 0) << r.err;
		}
	}
	int state(int i)
	{
		int v = -9;
		get(g->n[(size_t)i].c, "hw.re.mastership", v);
		return v;
	}
	// The live members' states, "m0=1 m1=0 ...".
	std::string states()
	{
		std::ostringstream o;
		for (int i = 0; i < MEMBERS; i++)
			if (alive[i])
				o << "m" << i << "=" << state(i) << " ";
		return o.str();
	}
	int count(int want)
	{
		int c = 0;
		for (int i = 0; i < MEMBERS; i++)
			c += alive[i] && state(i) == want;
		return c;
	}
};

TEST_F(MastershipStack, OneMasterOneBackupAndTheBackupTakesOver)
{
	// Members are undecided until the election; the lowest node becomes
	// master, the next backup, the others neither.
	ASSERT_TRUE(wait_until(180000, [&] { return count(1) == 1 && count(0) == 1 && count(2) == MEMBERS - 2; }))
	    << states();
	EXPECT_EQ(state(0), 1) << states();
	EXPECT_EQ(state(1), 0) << states();
	// Each member hears the master's and the backup's server addresses.
	for (int i = 2; i < MEMBERS; i++)
		EXPECT_TRUE(wait_until(20000, [&] {
			std::vector<uint32_t> nb = neighbors(g->n[(size_t)i].c);
			return has(nb, 1) && has(nb, 6);
		})) << "member " << i;
	// The roles hold over several keepalive rounds.
	for (int r = 0; r < 4; r++) {
		std::this_thread::sleep_for(std::chrono::seconds(2));
		EXPECT_EQ(count(1), 1) << states();
		EXPECT_EQ(count(0), 1) << states();
	}
	int acquired = -9;
	EXPECT_EQ(get(g->n[0].c, "hw.re.mastership_acquired", acquired), 0);
	EXPECT_EQ(acquired, 1);

	// The master dies. Until the backup takes over no member is master and
	// no other one becomes backup; then the backup is the only master.
	g->n[0].c.close();
	kill(g->n[0].pid, SIGKILL);
	reap_node(g->n[0]);
	alive[0] = false;
	auto t0 = std::chrono::steady_clock::now();
	std::string seen;
	bool took_over = wait_until(180000, [&] {
		for (int i = 2; i < MEMBERS; i++)
			if (state(i) != 2)
				seen += "m" + std::to_string(i) + "=" + std::to_string(state(i)) + " ";
		return state(1) == 1;
	});
	ASSERT_TRUE(took_over) << states();
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	RecordProperty("takeover_seconds", std::to_string(secs));
	EXPECT_EQ(seen, "") << "the others stay neither";
	// The new master owns node 1; the others hear it there and stay neither.
	for (int i = 2; i < MEMBERS; i++)
		EXPECT_TRUE(wait_until(30000, [&] { return has(neighbors(g->n[(size_t)i].c), 1); })) << "member " << i;
	for (int r = 0; r < 3; r++) {
		std::this_thread::sleep_for(std::chrono::seconds(2));
		EXPECT_EQ(count(1), 1) << states();
		EXPECT_EQ(count(2), MEMBERS - 2) << states();
	}
	acquired = -9;
	EXPECT_EQ(get(g->n[1].c, "hw.re.mastership_acquired", acquired), 0);
	EXPECT_EQ(acquired, 1);
	if (HasFailure())
		for (int i = 1; i < MEMBERS; i++)
			ADD_FAILURE() << "member " << i << ":\n" << slurp(g->n[(size_t)i].console);
}

} // namespace
