// The kernel's peer manager against simulated forwarding engines on its
// internal Ethernet: each engine connects to the peer listener, is
// identified, asks for the state, is acknowledged Online and answers the
// commit proposals it is asked about; a lost engine that comes back with
// its last sequence resumes where it stopped.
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

struct PfeFesim : ::testing::Test {
	temp_dir wires{"pfe-fesim"};
	std::string kwire = wires.path + "/k", fwire = wires.path + "/f";
	kernel_session k{KERNEL_KTESTDOM_BIN, {"--ether", "bme0=wire:" + kwire + ",peer=" + fwire}};
	libsyscall::conn c;
	fesim_proc fe;

	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		ASSERT_EQ(set_u32(c, "debug.tnptest.config", 4), 0);
	}
	// Starts fesim and waits for its first words: its state is asked for
	// by a signal, which it must be ready for.
	void start(std::vector<std::string> extra)
	{
		std::vector<std::string> a = {"--wire", fwire, "--peer", kwire};
		a.insert(a.end(), extra.begin(), extra.end());
		fe.start(a, wires.path);
		ASSERT_TRUE(wait_until(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; }))
		    << slurp(fe.log);
	}
};

// Every value of a summary counter in a text dump (one per engine).
std::vector<long> counters(const std::string &dump, const std::string &name)
{
	std::vector<long> v;
	std::string key = "  " + name + ": ";
	for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1))
		v.push_back(std::stol(dump.substr(at + key.size())));
	return v;
}

bool all_at_least(const std::vector<long> &v, size_t n, long min)
{
	if (v.size() != n)
		return false;
	for (long x : v)
		if (x < min)
			return false;
	return true;
}

TEST_F(PfeFesim, TwoEnginesAreIdentifiedResyncedAndAcknowledge)
{
	start({"--engines", "2", "--index", "1", "--slot", "1"});
	std::string s;
	EXPECT_TRUE(until_ms(15000, [&] {
		s = fe.state();
		return all_at_least(counters(s, "resync_acks"), 2, 1) && all_at_least(counters(s, "acks_sent"), 2, 1);
	})) << s << slurp(fe.log);
	for (long v : counters(s, "resync_requests"))
		EXPECT_EQ(v, 1);
	for (long v : counters(s, "resync_naks"))
		EXPECT_EQ(v, 0);
	for (long v : counters(s, "bracket_errors"))
		EXPECT_EQ(v, 0);
	for (long v : counters(s, "frames_refused"))
		EXPECT_EQ(v, 0);
	for (long v : counters(s, "ack_requests"))
		EXPECT_GE(v, 1);
	EXPECT_EQ(counters(s, "brackets_open"), counters(s, "brackets_close"));
	EXPECT_NE(s.find("peer_state: Online"), std::string::npos) << s;
}

TEST_F(PfeFesim, ReconnectWithTheLastSequenceResumes)
{
	start({"--index", "3", "--slot", "3", "--reconnect", "--drop-after", "1500"});
	std::string s;
	EXPECT_TRUE(until_ms(20000, [&] {
		s = fe.state();
		return fe.counter("opens") >= 2 && fe.counter("resync_acks") >= 2;
	})) << s << slurp(fe.log);
	s = fe.state();
	EXPECT_EQ(fe.counter("resync_naks"), 0) << slurp(fe.log);
	// Resumed: no second resynchronisation was asked for.
	EXPECT_EQ(fe.counter("resync_requests"), 1) << slurp(fe.log);
	EXPECT_NE(s.find("peer_state: Online"), std::string::npos) << s;
}

} // namespace
