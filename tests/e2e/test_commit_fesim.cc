// Commit proposals against simulated forwarding engines on build/kernel:
// an engine is asked to acknowledge only when something new stands before
// its proposal, and no more often than net.pfe.ifs_commit_pfe_frequency
// says; an acknowledgement with the wrong sequence number is refused and
// leaves its engine's proposal where it was, while the other engine's
// cycle goes on; the slow-engine settings read back as they are stored.
#include <gtest/gtest.h>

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

struct CommitFesim : ::testing::Test, wired_kernel {
	CommitFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// A count of engine e's, -1 when fesim gave none.
	long count(size_t e, const std::string &key)
	{
		auto v = fe.counts();
		if (e >= v.size() || v[e].count(key) == 0)
			return -1;
		return std::stol(v[e][key]);
	}
	// Waits until engine e has answered every request it had and no new
	// one came for a while; its request count then.
	long settled(size_t e)
	{
		long last = -1;
		wait_until(15000, [&] {
			long asked = count(e, "ack_requests"), sent = count(e, "acks_sent");
			bool quiet = asked >= 1 && asked == sent && asked == last;
			last = asked;
			if (!quiet)
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
			return quiet;
		});
		return last;
	}
	void device(int n)
	{
		std::string out;
		char mac[32];
		snprintf(mac, sizeof(mac), "00:00:5e:00:53:%02x", n & 0xff);
		ASSERT_EQ(rtsock_tool({"device", "add", "ge-0/0/" + std::to_string(n), "lladdr", mac, "link", "up"}, &out), 0)
		    << out;
	}
};

TEST_F(CommitFesim, AskedOnlyForNewStateAtTheSetFrequency)
{
	ASSERT_EQ(one_engine_online(), "");
	long before = settled(0);
	ASSERT_GE(before, 1);
	// Nothing new: the proposal stays out of the chain, the engine is not asked.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(count(0, "ack_requests"), before);

	// New state every 100 ms for two seconds: the default ten proposals a
	// second at most, then two (and the one in the chain when the burst
	// began, and the one of the last period begun).
	int n = 0;
	for (uint32_t freq : {10u, 2u}) {
		ASSERT_EQ(set_u32(c, "net.pfe.ifs_commit_pfe_frequency", freq), 0);
		long from = count(0, "ack_requests");
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < 20; i++, n++) {
			device(n);
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		long during = count(0, "ack_requests");
		double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		EXPECT_LE(during - from, (long)(freq * seconds) + 2) << freq << " a second, " << seconds << " s";
		// The new state is committed: the engine is asked again and answers.
		EXPECT_TRUE(wait_until(10000, [&] { return count(0, "ack_requests") > from; }));
		long after = settled(0);
		EXPECT_EQ(count(0, "acks_sent"), after);
	}
}

TEST_F(CommitFesim, WrongSequenceIsRefusedAndKeepsTheProposal)
{
	start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--bad-ack-engine", "1"});
	ASSERT_TRUE(until_ms(15000, [&] { return fe.online() == 2; })) << fe.state() << slurp(fe.log);
	long good = settled(0);
	ASSERT_TRUE(wait_until(10000, [&] { return count(1, "acks_sent") >= 1; }));
	long bad = count(1, "ack_requests");
	ASSERT_GE(bad, 1);
	ASSERT_TRUE(wait_until(10000, [&] { return k.console().find("mismatches with cp seqno") != std::string::npos; }))
	    << k.console();

	for (int n = 0; n < 3; n++)
		device(n);
	// The good engine's cycle goes on past the new state.
	EXPECT_TRUE(wait_until(10000, [&] { return count(0, "ack_requests") > good; }));
	settled(0);
	// The other's proposal is still where its refused acknowledgement left
	// it: never dequeued, never asked about again.
	EXPECT_EQ(count(1, "ack_requests"), bad);
}

TEST_F(CommitFesim, SlowEngineSettingsReadBackAsStored)
{
	struct {
		const char *name;
		uint32_t written, read;
	} cases[] = {
		{"net.pfe.ifs_pfe_ack_timeout_level", 7, 3},
		{"net.pfe.ifs_pfe_ack_timeout_level", 0, 1},
		{"net.pfe.ifs_pfe_ack_timeout_level", 2, 2},
		{"net.pfe.rts_slow_pfe_alarm", 5, 1},
		{"net.pfe.rts_slow_pfe_alarm", 0, 0},
	};
	for (auto &t : cases) {
		ASSERT_EQ(set_u32(c, t.name, t.written), 0) << t.name;
		uint32_t v = 99;
		ASSERT_EQ(get(c, t.name, v), 0) << t.name;
		EXPECT_EQ(v, t.read) << t.name << " = " << t.written;
	}
	// An engine that acknowledges is never listed as slow.
	ASSERT_EQ(set_u32(c, "net.pfe.rts_slow_pfe_alarm", 1), 0);
	ASSERT_EQ(one_engine_online(), "");
	settled(0);
	char text[128] = "x";
	uint32_t len = sizeof(text);
	ASSERT_EQ(sysctl_io(c, "net.pfe.slow_pfes", text, &len, nullptr, 0), 0);
	EXPECT_STREQ(text, "");
}

} // namespace
