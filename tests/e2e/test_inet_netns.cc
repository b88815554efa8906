// build/kernel with its management port "me0" on a TAP device in a network
// namespace the test creates and removes, the port given an IPv4 family and
// 192.0.2.1/24 through build/tools/rtsock, Linux on 192.0.2.2/24: Linux's
// ARP and echo requests are answered, a reply that resolves the kernel's
// entry releases the packets it held in order, and malformed IPv4 and ARP
// frames from a raw socket are dropped under their counters while the
// kernel keeps answering. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

TEST(InetNetns, EchoAndArpAnswered)
{
	INET_PEER_UP(p);
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	EXPECT_EQ(mac.rfind("is-at ", 0), 0u);
	EXPECT_NE(mac, "is-at none") << slurp(p.console);
	// A request for an address that is not the kernel's gets no answer.
	EXPECT_EQ(p.peer("arp k4tap 192.0.2.2 192.0.2.77"), "is-at none");
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 3"), "replies 0 1 2");
	if (have("ping")) {
		EXPECT_EQ(p.exec("ping -c 3 -W 2 192.0.2.1"), 0);
	}
	if (have("arping")) {
		EXPECT_EQ(p.exec("arping -c 2 -w 5 -I k4tap 192.0.2.1"), 0);
	}
	auto ip = p.stats<ipstat_t>("net.inet.ip.stats");
	auto icmp = p.stats<icmpstat_t>("net.inet.icmp.stats");
	EXPECT_GE(ip.c[IPS_DELIVERED], 3u);
	EXPECT_GE(icmp.c[ICMPS_INHIST + 8], 3u);  // echo requests
	EXPECT_GE(icmp.c[ICMPS_OUTHIST + 0], 3u); // echo replies
	auto arp = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_GE(arp.c[ARPS_REQ_ANSWERED], 1u);        // requests answered
	EXPECT_GE(arp.c[ARPS_IGNORED], 1u);       // the foreign target ignored
}

// From an address the kernel has no entry for, three requests at once: the
// replies wait on the new entry until its ARP request is answered, which
// the peer does only once all three are sent, then leave in the order they
// were made.
TEST(InetNetns, ResolvedEntryReleasesHeldPacketsInOrder)
{
	INET_PEER_UP(p);
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	ASSERT_NE(mac, "is-at none");
	auto before = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	std::string got = p.peer("held k4tap " + mac.substr(6) + " 192.0.2.3 192.0.2.1 3");
	EXPECT_EQ(got.rfind("replies 0 1 2 asks ", 0), 0u) << got << slurp(p.console);
	auto after = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_EQ(after.c[ARPS_SENT_HELD] - before.c[ARPS_SENT_HELD], 3u);   // held packets sent
	EXPECT_EQ(after.c[ARPS_DROP_HELD], before.c[ARPS_DROP_HELD]);         // none dropped
	EXPECT_GE(after.c[ARPS_REQ_SENT] - before.c[ARPS_REQ_SENT], 1u);    // a request went out
}

// Each malformed frame is dropped and counted once under its own counter;
// nothing else moves, and the kernel answers afterwards.
TEST(InetNetns, MalformedFramesCounted)
{
	INET_PEER_UP(p);
	std::string mac = p.peer("arp k4tap 192.0.2.2 192.0.2.1");
	ASSERT_NE(mac, "is-at none");
	mac = mac.substr(6);
	struct bad_case {
		const char *name;
		bool arp;
		int word;
	};
	const bad_case cases[] = {
		{ "version6", false, IPS_BADVERS },
		{ "hlen16", false, IPS_BADHLEN },
		{ "checksum", false, IPS_BADSUM },
		{ "truncated", false, IPS_TOOSHORT },
		{ "short_total", false, IPS_BADLEN },
		{ "tiny", false, IPS_TOOSHORT },
		{ "arp_hrd", true, ARPS_BADTYPE },
		{ "arp_op", true, ARPS_BADOP },
		{ "arp_pln", true, ARPS_BADPLEN },
		{ "arp_short", true, ARPS_TOOSHORT },
		{ "arp_group_sender", true, ARPS_BAD_ADDR },
	};
	for (const bad_case &bc : cases) {
		auto ip0 = p.stats<ipstat_t>("net.inet.ip.stats");
		auto arp0 = p.stats<arp_stats_t>("net.link.ether.inet.stats");
		ASSERT_EQ(p.peer("bad k4tap " + mac + " " + bc.name).rfind("sent", 0), 0u) << bc.name;
		bool seen = false;
		ipstat_t ip1 = {};
		arp_stats_t arp1 = {};
		for (int i = 0; i < 300 && !seen; i++) {
			ip1 = p.stats<ipstat_t>("net.inet.ip.stats");
			arp1 = p.stats<arp_stats_t>("net.link.ether.inet.stats");
			seen = bc.arp ? arp1.c[bc.word] != arp0.c[bc.word] : ip1.c[bc.word] != ip0.c[bc.word];
			if (!seen)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		EXPECT_TRUE(seen) << bc.name;
		const uint32_t *w0 = bc.arp ? arp0.c : ip0.c, *w1 = bc.arp ? arp1.c : ip1.c;
		EXPECT_EQ(w1[bc.word] - w0[bc.word], 1u) << bc.name;
		EXPECT_EQ(ip1.c[IPS_DELIVERED], ip0.c[IPS_DELIVERED]) << bc.name << ": nothing delivered";
		EXPECT_EQ(arp1.c[ARPS_REQ_ANSWERED], arp0.c[ARPS_REQ_ANSWERED]) << bc.name << ": nothing answered";
	}
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

} // namespace

// Proxy ARP and the ARP-response option of me0's unit, set through unit
// requests: Linux's arping for an address the kernel routes back through
// Linux is answered with the kernel's MAC in mode 1 only, and its request
// from an address on no subnet of the unit is answered only with the
// ARP-response option.
TEST(InetNetns, ProxyArpAndArpResponseOptions)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	std::string mac = p.arp_kernel_mac("192.0.2.2");
	ASSERT_FALSE(mac.empty()) << slurp(p.console);
	std::string unit = p.rtsock_out("unit get me0 0");
	size_t at = unit.find(" flags 0x");
	ASSERT_NE(at, std::string::npos) << unit;
	const unsigned long flags = strtoul(unit.c_str() + at + 7, nullptr, 16);
	auto set = [&](unsigned long f, const std::string &opts) {
		char hex[16];
		snprintf(hex, sizeof(hex), "0x%lx", f);
		return p.rtsock("unit change me0 0 flags " + std::string(hex) + " " + opts);
	};
	const bool arping = have("arping");
	auto asks = [&](const char *target) {
		return arping ? p.exec(std::string("arping -c 1 -w 3 -I k4tap ") + target) == 0
			      : p.peer(std::string("arp k4tap 192.0.2.2 ") + target) == "is-at " + mac;
	};
	auto before = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_FALSE(asks("198.51.100.9"));                      // no proxy
	ASSERT_EQ(set(flags | 0x100000, "proxy-arp 1"), 0);
	EXPECT_NE(p.rtsock_out("unit get me0 0").find("proxy-arp 1"), std::string::npos);
	EXPECT_EQ(p.peer("arp k4tap 192.0.2.2 198.51.100.9"), "is-at " + mac);
	EXPECT_TRUE(asks("198.51.100.10"));
	ASSERT_EQ(set(flags | 0x100000, "proxy-arp 2"), 0);     // the target is back through Linux
	EXPECT_FALSE(asks("198.51.100.11"));
	auto mid = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_GE(mid.c[ARPS_PROXY_ANY] - before.c[ARPS_PROXY_ANY], 2u);
	EXPECT_GE(mid.c[ARPS_PROXY_REMOTE_NOANS] - before.c[ARPS_PROXY_REMOTE_NOANS], 1u);
	ASSERT_EQ(set(flags, ""), 0);                             // proxy flag off: the mode goes
	EXPECT_EQ(p.rtsock_out("unit get me0 0").find("proxy-arp"), std::string::npos);
	EXPECT_EQ(p.peer("arp k4tap 192.0.2.2 198.51.100.12"), "is-at none");

	// A sender on no subnet of me0, routed through it.
	EXPECT_EQ(p.peer("arp k4tap 198.51.100.2 192.0.2.1"), "is-at none");
	ASSERT_EQ(set(flags, "arp-response 1"), 0);
	EXPECT_NE(p.rtsock_out("unit get me0 0").find("arp-response 1"), std::string::npos);
	EXPECT_EQ(p.peer("arp k4tap 198.51.100.2 192.0.2.1"), "is-at " + mac);
	ASSERT_EQ(set(flags, ""), 0);                             // no item: the option goes
	EXPECT_EQ(p.peer("arp k4tap 198.51.100.2 192.0.2.1"), "is-at none");
	auto after = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_GE(after.c[ARPS_NOT_SUBNET] - mid.c[ARPS_NOT_SUBNET], 2u);
}

// me0 on the management controller (the mge setting): while the routing
// engine does not carry transit traffic (net.transit_re 0), a packet from
// Linux that its route would send through a forwarding engine's port is
// refused under its own word, not forwarded; with transit on, it is.
TEST(InetNetns, ManagementPortTransitToEnginesRefused)
{
	INET_PEER_UP(p, ",mge");
	// an engine's pseudo device (an aggregate), which needs no card
	ASSERT_EQ(p.rtsock("device add ae0 porttype 29 fpc 255 lladdr 00:00:5e:00:53:01"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("unit add ae0 0"), 0);
	ASSERT_EQ(p.rtsock("family add ae0 0 inet"), 0);
	ASSERT_EQ(p.rtsock("address add ae0 0 inet 203.0.113.1/24"), 0);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 203.0.113.2"), 0);
	ASSERT_EQ(p.exec("ip route add 198.51.100.0/24 via 192.0.2.1"), 0);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.transit_re", 0), 0);
	auto send_and_wait = [&](int word) {
		auto before = p.stats<ipstat_t>("net.inet.ip.stats");
		p.exec("ping -c 1 -W 1 198.51.100.9 >/dev/null 2>&1");
		ipstat_t after = before;
		for (int i = 0; i < 300 && after.c[word] == before.c[word]; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			after = p.stats<ipstat_t>("net.inet.ip.stats");
		}
		return std::make_pair(before, after);
	};
	auto [b0, a0] = send_and_wait(IPS_PFE_TRANSIT);
	EXPECT_EQ(a0.c[IPS_PFE_TRANSIT] - b0.c[IPS_PFE_TRANSIT], 1u) << slurp(p.console);
	EXPECT_EQ(a0.c[IPS_FORWARD], b0.c[IPS_FORWARD]);
	// Its answers still reach Linux: the refusal is for transit only.
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");

	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.transit_re", 1), 0);
	auto [b1, a1] = send_and_wait(IPS_FORWARD);
	EXPECT_EQ(a1.c[IPS_FORWARD] - b1.c[IPS_FORWARD], 1u) << slurp(p.console);
	EXPECT_EQ(a1.c[IPS_PFE_TRANSIT], b1.c[IPS_PFE_TRANSIT]);
}
