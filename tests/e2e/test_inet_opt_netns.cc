// IPv4 options and slow-path forwarding of build/kernel against Linux in a
// namespace the test makes and removes (the fixture of inet_netns.h):
// Linux's ping with record route and timestamps, options filled or
// refused packet by packet, the switches that refuse or ration option
// packets, and transit packets with their TTL rules and redirects.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

std::string opt_peer(inet_peer &p, const std::string &args) { return p.peer_script("opt_peer.py", args); }

// A kernel with a route to 198.51.100.0/24 through Linux's second address,
// its MAC known; empty when it does not come up.
#define OPT_PEER_UP(p, mac)                                                                        \
	INET_PEER_UP(p);                                                                           \
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);                                \
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.3"), 0);                     \
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.bucketsize", 100), 0);                       \
	std::string mac = p.resolved_kernel_mac();                                                 \
	ASSERT_NE(mac, "") << slurp(p.console)

// The statistics once the word has moved from before (or after 5 s).
ipstat_t moved(inet_peer &p, const ipstat_t &before, int word)
{
	ipstat_t after = {};
	for (int i = 0; i < 500; i++) {
		after = p.stats<ipstat_t>("net.inet.ip.stats");
		if (after.c[word] != before.c[word])
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

TEST(InetOptNetns, LinuxPingRecordRouteAndTimestamps)
{
	INET_PEER_UP(p);
	std::string rr = run_out("ip netns exec " + p.ns + " ping -n -c 1 -W 5 -R 192.0.2.1");
	// Linux records its own address on the way out and in, the kernel its
	// own in between.
	EXPECT_NE(rr.find("RR: \t192.0.2.2\n\t192.0.2.1\n"), std::string::npos) << rr;
	std::string ts = run_out("ip netns exec " + p.ns + " ping -n -c 1 -W 5 -T tsonly 192.0.2.1");
	size_t at = ts.find("TS: ");
	ASSERT_NE(at, std::string::npos) << ts;
	// Linux's stamp on the way out, the kernel's, Linux's on the way in
	std::string stamps = ts.substr(at, ts.find("\n\n", at) - at);
	EXPECT_EQ(std::count(stamps.begin(), stamps.end(), '\n'), 2) << ts;
	EXPECT_NE(stamps.find("absolute"), std::string::npos) << ts;
	auto st = p.stats<ipstat_t>("net.inet.ip.stats");
	EXPECT_GE(st.c[IPS_RR], 1u);
	EXPECT_GE(st.c[IPS_TS], 1u);
}

TEST(InetOptNetns, OptionsFilledOrRefused)
{
	OPT_PEER_UP(p, mac);
	struct opt_case {
		const char *name;
		const char *want;   // what comes back, a prefix of it
		int counter;        // a word that moves by one for it, or -1
	} cases[] = {
		// filled: the kernel's address at the pointer, which moves on
		{ "rr", "echo 070b08c00002010000000000", IPS_RR },
		{ "rr_full", "echo 070708c633640100", -1 },
		{ "ts", "echo 440c0900", IPS_TS },
		{ "ts_addr", "echo 440c0d01c0000201", IPS_TSADDR },
		// only the pair naming the kernel takes the time
		{ "ts_prespec", "echo 44140d03c0000201", IPS_TSPRESPEC },
		// no room: the overflow count grows
		{ "ts_full", "echo 4408093000000000", -1 },
		{ "ra", "echo 94040000", IPS_RA },
		// in transit a loose source route travels by its destination
		{ "lsrr_transit", "fwd 63", -1 },
		// malformed: a parameter problem pointing at the offending byte
		{ "ts_flag2", "icmp 12 0 23", -1 },
		{ "ts_overflow", "icmp 12 0 23", -1 },
		{ "len0", "icmp 12 0 22", -1 },
		{ "len_past", "icmp 12 0 21", -1 },
		{ "rr_ptr3", "icmp 12 0 22", -1 },
		{ "two_rr", "icmp 12 0 23", -1 },
		{ "ra_len", "icmp 12 0 21", -1 },
		// not following source routes (the default): source route failed
		{ "lsrr_local", "icmp 3 5 0", -1 },
	};
	std::string args = "probe k4tap " + mac;
	for (auto &c : cases)
		args += std::string(" ") + c.name;
	auto before = p.stats<ipstat_t>("net.inet.ip.stats");
	std::string got = "\n" + opt_peer(p, args) + "\n";
	auto after = p.stats<ipstat_t>("net.inet.ip.stats");
	int errors = 0;
	for (auto &c : cases) {
		std::string want = std::string("\n") + c.name + " " + c.want;
		EXPECT_NE(got.find(want), std::string::npos) << want << " in" << got;
		if (c.counter >= 0) {
			EXPECT_EQ(after.c[c.counter] - before.c[c.counter], 1u) << c.name;
		}
		errors += std::string(c.want).rfind("icmp", 0) == 0;
	}
	// the timestamp is the kernel's: set, in its field
	size_t ts = got.find("\nts echo 440c0900");
	ASSERT_NE(ts, std::string::npos);
	EXPECT_NE(got.substr(ts + 17, 8), "00000000") << got;
	EXPECT_EQ(after.c[IPS_BADOPTIONS] - before.c[IPS_BADOPTIONS], (uint32_t)errors);
	EXPECT_EQ(after.c[IPS_LSRR] - before.c[IPS_LSRR], 0u) << "a route in transit is not followed";
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

TEST(InetOptNetns, SwitchesRefuseOrRationOptions)
{
	OPT_PEER_UP(p, mac);
	struct {
		const char *sysctl;
		uint32_t value;
		const char *want;
		int counter;
	} cases[] = {
		{ "net.inet.ip.process_options", 2, "rr icmp 3 13 0", IPS_BADOPTIONS },
		{ "net.inet.ip.option_rate", 0, "rr none", IPS_OPTRATE },
		// ignored: the packet goes on untouched
		{ "net.inet.ip.process_options", 0, "rr echo 070b0400000000", -1 },
		{ "net.inet.ip.ip_rr", 0, "rr echo 070b0400000000", -1 },
		// followed when asked to and accepted here: the route is through
		{ "net.inet.ip.sourceroute", 1, "lsrr_local none", IPS_LSRR },
	};
	for (auto &c : cases) {
		uint32_t old = 0;
		ASSERT_EQ(tnpe2e::get(p.c, c.sysctl, old), 0) << c.sysctl;
		ASSERT_EQ(tnpe2e::set_u32(p.c, c.sysctl, c.value), 0) << c.sysctl;
		auto before = p.stats<ipstat_t>("net.inet.ip.stats");
		std::string name = std::string(c.want).substr(0, std::string(c.want).find(' '));
		std::string got = opt_peer(p, "probe k4tap " + mac + " " + name);
		EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.sysctl << " " << c.value << ": " << got;
		if (c.counter >= 0) {
			auto after = moved(p, before, c.counter);
			EXPECT_EQ(after.c[c.counter] - before.c[c.counter], 1u) << c.sysctl;
		}
		ASSERT_EQ(tnpe2e::set_u32(p.c, c.sysctl, old), 0);
	}
}

TEST(InetOptNetns, TransitTtlAndRedirects)
{
	OPT_PEER_UP(p, mac);
	struct {
		int ttl;
		uint32_t redirects;
		const char *want;
	} cases[] = {
		// back out of the interface it came in, through a gateway on the
		// sender's subnet: one redirect, and the packet still goes on
		{ 2, 1, "icmp 5 1 192.0.2.3 fwd 1" },
		{ 64, 1, "icmp 5 1 192.0.2.3 fwd 63" },
		{ 1, 0, "icmp 11 0 0" },
		{ 64, 0, "fwd 63" },
		{ 64, 2, "none" },
	};
	for (auto &c : cases) {
		// redirects: 2 turns forwarding off instead
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.redirect", c.redirects == 1), 0);
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.forwarding", c.redirects != 2), 0);
		auto before = p.stats<ipstat_t>("net.inet.ip.stats");
		std::string got = opt_peer(p, "transit k4tap " + mac + " 198.51.100.7 " + std::to_string(c.ttl) + " 1");
		EXPECT_EQ(got, c.want) << "ttl " << c.ttl << " redirects " << c.redirects;
		auto after = p.stats<ipstat_t>("net.inet.ip.stats");
		bool fwd = std::string(c.want).find("fwd") != std::string::npos;
		EXPECT_EQ(after.c[IPS_FORWARD] - before.c[IPS_FORWARD], fwd ? 1u : 0u) << c.ttl;
		EXPECT_EQ(after.c[IPS_REDIRECTSENT] - before.c[IPS_REDIRECTSENT], c.redirects == 1 ? 1u : 0u) << c.ttl;
	}
}

} // namespace
