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
	auto ip = p.stats<ipstat_words>("net.inet.ip.stats");
	auto icmp = p.stats<icmpstat_words>("net.inet.icmp.stats");
	EXPECT_GE(ip.c[13], 3u);        // delivered
	EXPECT_GE(icmp.c[49 + 8], 3u);  // echo requests received
	EXPECT_GE(icmp.c[3 + 0], 3u);   // echo replies sent
	auto arp = p.stats<arpstat_words>("net.link.ether.inet.stats");
	EXPECT_GE(arp.c[1], 1u);        // requests answered
	EXPECT_GE(arp.c[21], 1u);       // the foreign target ignored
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
	auto before = p.stats<arpstat_words>("net.link.ether.inet.stats");
	std::string got = p.peer("held k4tap " + mac.substr(6) + " 192.0.2.3 192.0.2.1 3");
	EXPECT_EQ(got.rfind("replies 0 1 2 asks ", 0), 0u) << got << slurp(p.console);
	auto after = p.stats<arpstat_words>("net.link.ether.inet.stats");
	EXPECT_EQ(after.c[23] - before.c[23], 3u);   // held packets sent
	EXPECT_EQ(after.c[22], before.c[22]);         // none dropped
	EXPECT_GE(after.c[24] - before.c[24], 1u);    // a request went out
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
		{ "version6", false, 22 },
		{ "hlen16", false, 4 },
		{ "checksum", false, 1 },
		{ "truncated", false, 2 },
		{ "short_total", false, 5 },
		{ "tiny", false, 2 },
		{ "arp_hrd", true, 10 },
		{ "arp_op", true, 11 },
		{ "arp_pln", true, 12 },
		{ "arp_short", true, 4 },
		{ "arp_group_sender", true, 18 },
	};
	for (const bad_case &bc : cases) {
		auto ip0 = p.stats<ipstat_words>("net.inet.ip.stats");
		auto arp0 = p.stats<arpstat_words>("net.link.ether.inet.stats");
		ASSERT_EQ(p.peer("bad k4tap " + mac + " " + bc.name).rfind("sent", 0), 0u) << bc.name;
		bool seen = false;
		ipstat_words ip1 = {};
		arpstat_words arp1 = {};
		for (int i = 0; i < 300 && !seen; i++) {
			ip1 = p.stats<ipstat_words>("net.inet.ip.stats");
			arp1 = p.stats<arpstat_words>("net.link.ether.inet.stats");
			seen = bc.arp ? arp1.c[bc.word] != arp0.c[bc.word] : ip1.c[bc.word] != ip0.c[bc.word];
			if (!seen)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		EXPECT_TRUE(seen) << bc.name;
		const uint32_t *w0 = bc.arp ? arp0.c : ip0.c, *w1 = bc.arp ? arp1.c : ip1.c;
		EXPECT_EQ(w1[bc.word] - w0[bc.word], 1u) << bc.name;
		EXPECT_EQ(ip1.c[13], ip0.c[13]) << bc.name << ": nothing delivered";
		EXPECT_EQ(arp1.c[1], arp0.c[1]) << bc.name << ": nothing answered";
	}
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

} // namespace
