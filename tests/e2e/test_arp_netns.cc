// build/kernel on a TAP device in a namespace the test makes and removes
// (the fixture of inet_netns.h), Linux on 192.0.2.2/24 as its neighbour:
// a route whose gateway is Linux resolves Linux's MAC, the routing socket
// showing the next hop go from incomplete to unicast while the packets it
// held leave in order; learned entries are re-verified and then removed
// when Linux stops answering, on short cache timers; floods, foreign and
// conflicting ARP frames are counted and change nothing else; a family
// deleted and added again works as the first did.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

// The kernel's MAC, learned without Linux sending it an ARP request (that
// would resolve the kernel's entry for 192.0.2.2 on its own); Linux keeps
// it for good.
std::string pin_kernel_mac(inet_peer &p)
{
	std::string mac = p.arp_kernel_mac("0.0.0.0");
	if (mac.empty() || p.exec("ip neigh replace 192.0.2.1 lladdr " + mac + " dev k4tap nud permanent") != 0)
		return "";
	return mac;
}

std::string arp_peer(inet_peer &p, const std::string &args) { return p.peer_script("arp_peer.py", args); }

// The ARP statistics once counter `word` has grown by `delta` since
// `from`, or as they stand after half a minute.
arp_stats_t arp_stats_after(inet_peer &p, const arp_stats_t &from, int word, uint32_t delta)
{
	arp_stats_t now = from;
	for (int i = 0; i < 3000 && now.c[word] - from.c[word] < delta; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	}
	return now;
}

template <typename T> T sysctl_of(inet_peer &p, const char *name)
{
	T v = {};
	EXPECT_EQ(tnpe2e::get(p.c, name, v), 0) << name;
	return v;
}

// Linux's second address lies behind the kernel's route via Linux. Linux
// does not answer ARP at first, so the kernel's echo replies to that address
// wait on the gateway's incomplete entry; once Linux answers the entry's
// next request, the monitor shows the entry become unicast and the replies
// leave in order.
TEST(ArpNetns, GatewayResolvedOnRoutingSocket)
{
	INET_PEER_UP(p);
	std::string mac = pin_kernel_mac(p);
	ASSERT_NE(mac, "") << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.retrans_intvl", 3), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.rearp_intvl", 5), 0);
	monitor mon(p);
	ASSERT_NE(mon.wait_line({ "add address me0.0", "192.0.2.1" }), "") << read_file(mon.out);
	ASSERT_EQ(p.exec("sysctl -qw net.ipv4.conf.k4tap.arp_ignore=8"), 0);
	ASSERT_EQ(p.exec("ip addr add 198.51.100.7/32 dev k4tap"), 0);
	ASSERT_EQ(p.rtsock("nexthop add type unicast gateway 192.0.2.2"), 0);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	std::string added = mon.wait_line({ "add nexthop", "gateway 192.0.2.2 " });
	ASSERT_NE(added, "") << read_file(mon.out);
	EXPECT_NE(added.find("nh-type hold "), std::string::npos) << added;
	size_t mark = mon.size();
	auto before = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	auto icmp0 = p.stats<icmpstat_t>("net.inet.icmp.stats");
	std::string replies;
	std::thread echo([&] { replies = p.peer("echo 198.51.100.7 192.0.2.1 3 20"); });
	// The requests are in and their replies held; then Linux answers.
	bool held = false;
	for (int i = 0; i < 3000 && !held; i++) {
		held = p.stats<icmpstat_t>("net.inet.icmp.stats").c[ICMPS_INHIST + 8] - icmp0.c[ICMPS_INHIST + 8] >= 3;
		if (!held)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_TRUE(held);
	EXPECT_EQ(mon.wait_line({ "change nexthop", "gateway 192.0.2.2 " }, mark, 1), "") << "resolved too early";
	EXPECT_EQ(p.exec("sysctl -qw net.ipv4.conf.k4tap.arp_ignore=0"), 0);
	echo.join();
	EXPECT_EQ(replies, "replies 0 1 2") << slurp(p.console);
	std::string changed = mon.wait_line({ "change nexthop", "gateway 192.0.2.2 " }, mark);
	EXPECT_NE(changed.find("nh-type unicast"), std::string::npos) << read_file(mon.out);
	std::string index = added.substr(added.find("index "), added.find(" nh-type") - added.find("index "));
	EXPECT_NE(changed.find(index + " "), std::string::npos) << changed;
	auto after = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	EXPECT_EQ(after.c[ARPS_SENT_HELD] - before.c[ARPS_SENT_HELD], 3u);   // held packets sent
	EXPECT_EQ(after.c[ARPS_DROP_HELD], before.c[ARPS_DROP_HELD]);         // none dropped
	EXPECT_GE(after.c[ARPS_REQ_SENT] - before.c[ARPS_REQ_SENT], 1u);    // the entry's requests
	EXPECT_GE(after.c[ARPS_REPLIES_RCVD] - before.c[ARPS_REPLIES_RCVD], 1u);      // Linux's reply
}

// An entry learned from Linux's request ages off TIMO after max_age and is
// re-verified by requests Linux answers; once Linux drops the address the
// retries run out and the entry goes with its host route.
TEST(ArpNetns, LearnedEntryReverifiedThenRemoved)
{
	INET_PEER_UP(p);
	ASSERT_NE(pin_kernel_mac(p), "") << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.max_age", 10), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.retrans_intvl", 3), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.maxtries", 2), 0);
	monitor mon(p);
	ASSERT_NE(mon.wait_line({ "add address me0.0", "192.0.2.1" }), "") << read_file(mon.out);
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	ASSERT_NE(p.peer("arp k4tap 192.0.2.3 192.0.2.1"), "is-at none");
	ASSERT_NE(mon.wait_line({ "add nexthop", "nh-type unicast", "gateway 192.0.2.3 " }), "") << read_file(mon.out);
	// Re-verified: requests go out and are answered; the entry stays.
	auto s0 = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	arp_stats_t s1 = arp_stats_after(p, s0, ARPS_REPLIES_RCVD, 2);
	EXPECT_GE(s1.c[ARPS_REQ_SENT] - s0.c[ARPS_REQ_SENT], 2u);
	EXPECT_GE(s1.c[ARPS_REPLIES_RCVD] - s0.c[ARPS_REPLIES_RCVD], 2u) << "replies to the re-verification";
	EXPECT_EQ(mon.wait_line({ "delete nexthop", "gateway 192.0.2.3 " }, 0, 1), "");
	// Linux stops answering for 192.0.2.3: the entry is removed.
	ASSERT_EQ(p.exec("ip addr del 192.0.2.3/24 dev k4tap"), 0);
	EXPECT_NE(mon.wait_line({ "delete nexthop", "gateway 192.0.2.3 " }, 0, 600), "") << read_file(mon.out);
	EXPECT_NE(mon.wait_line({ "delete route 192.0.2.3/32 " }, 0, 100), "") << read_file(mon.out);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

// Bad and hostile ARP: each kind lands on its counter, nothing is learned
// from it, and the kernel still answers.
TEST(ArpNetns, FloodForeignAndConflictCounted)
{
	INET_PEER_UP(p);
	std::string mac = pin_kernel_mac(p);
	ASSERT_NE(mac, "") << slurp(p.console);
	const int threshold = 5, flood = 200;
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.arp_cache_size_threshold", threshold), 0);
	int32_t size0 = sysctl_of<int32_t>(p, "net.link.ether.inet.arp_cache_size");
	auto s0 = p.stats<arp_stats_t>("net.link.ether.inet.stats");
	int32_t drops0 = sysctl_of<int32_t>(p, "net.link.ether.inet.Q_drops");

	// Foreign senders and targets: ignored or refused, none learned.
	ASSERT_EQ(arp_peer(p, "foreign k4tap"), "sent 4");
	arp_stats_t s1 = arp_stats_after(p, s0, ARPS_RECEIVED, 4);
	ASSERT_EQ(s1.c[ARPS_RECEIVED] - s0.c[ARPS_RECEIVED], 4u);
	EXPECT_EQ((s1.c[ARPS_NOT_SUBNET] - s0.c[ARPS_NOT_SUBNET]) + (s1.c[ARPS_IGNORED] - s0.c[ARPS_IGNORED]) + (s1.c[ARPS_BAD_ADDR] - s0.c[ARPS_BAD_ADDR]), 4u);
	EXPECT_EQ(s1.c[ARPS_REQ_ANSWERED], s0.c[ARPS_REQ_ANSWERED]) << "nothing answered";
	EXPECT_EQ(sysctl_of<int32_t>(p, "net.link.ether.inet.arp_cache_size"), size0);

	// Someone else claims the kernel's address: counted, not learned.
	ASSERT_EQ(arp_peer(p, "conflict k4tap"), "sent 2");
	arp_stats_t s2 = arp_stats_after(p, s1, ARPS_RECEIVED, 2);
	ASSERT_EQ(s2.c[ARPS_RECEIVED] - s1.c[ARPS_RECEIVED], 2u);
	EXPECT_GE(s2.c[ARPS_DUP_ADDR] - s1.c[ARPS_DUP_ADDR], 1u) << "duplicate address";
	EXPECT_EQ(sysctl_of<int32_t>(p, "net.link.ether.inet.arp_cache_size"), size0);

	// A flood from 200 senders: every frame is taken or dropped at the
	// queue, and the cache stops growing at its threshold.
	ASSERT_EQ(arp_peer(p, "flood k4tap " + mac + " 192.0.2 10 " + std::to_string(flood)), "sent 200");
	arp_stats_t s3 = s2;
	int32_t drops = drops0;
	for (int i = 0; i < 3000; i++) {
		s3 = p.stats<arp_stats_t>("net.link.ether.inet.stats");
		drops = sysctl_of<int32_t>(p, "net.link.ether.inet.Q_drops");
		if ((int)(s3.c[ARPS_RECEIVED] - s2.c[ARPS_RECEIVED]) + (drops - drops0) >= flood)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ((int)(s3.c[ARPS_RECEIVED] - s2.c[ARPS_RECEIVED]) + (drops - drops0), flood);
	EXPECT_GE(s3.c[ARPS_RECEIVED] - s2.c[ARPS_RECEIVED], 50u) << "the queue holds 50 frames";
	EXPECT_GE(s3.c[ARPS_OVER_THRESHOLD] - s2.c[ARPS_OVER_THRESHOLD], 1u) << "not learned above the threshold";
	EXPECT_LE(sysctl_of<int32_t>(p, "net.link.ether.inet.arp_cache_size"), threshold + 1);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

// New addresses are announced: at once without a delay configured; with
// grat_arp_delay set, after it, one after the other in the order added.
TEST(ArpNetns, NewAddressesAnnounced)
{
	INET_PEER_UP(p);
	struct step {
		int delay;
		std::vector<std::string> addrs;
	};
	const step steps[] = { { 0, { "192.0.2.5" } }, { 1, { "192.0.2.6", "192.0.2.7" } } };
	for (const step &st : steps) {
		if (st.delay != 0) {
			ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.grat_arp_delay", st.delay), 0);
		}
		std::string ready = p.tmp.path + "/ready" + std::to_string(st.delay), heard;
		std::thread listen([&] {
			heard = arp_peer(p, "listen k4tap 20 " + std::to_string(st.addrs.size()) + " " + ready);
		});
		struct stat sb;
		for (int i = 0; i < 1000 && stat(ready.c_str(), &sb) != 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::string want = "gratuitous";
		for (const std::string &a : st.addrs) {
			EXPECT_EQ(p.rtsock("address add me0 0 inet " + a + "/24"), 0) << a;
			want += " " + a;
		}
		listen.join();
		EXPECT_EQ(heard, want) << "delay " << st.delay;
	}
	// The last address went: nothing stays pending for it.
	EXPECT_EQ(p.rtsock("address delete me0 0 inet 192.0.2.7/24"), 0);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.5 1"), "replies 0") << slurp(p.console);
}

// The sender address of the kernel's next `n` requests for `tpa`.
std::string requests_for(inet_peer &p, const std::string &tpa, int n, const std::string &tag)
{
	std::string ready = p.tmp.path + "/ready-" + tag, heard;
	std::thread listen([&] { heard = arp_peer(p, "requests k4tap 20 " + std::to_string(n) + " " + tpa + " " + ready); });
	struct stat sb;
	for (int i = 0; i < 1000 && stat(ready.c_str(), &sb) != 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	listen.join();
	return heard;
}

// An entry of a second subnet that nobody answers asks with the family's
// primary address; once that address goes, its retries ask with its own
// subnet's address, and the kernel stays up (they had read the freed
// address record).
TEST(ArpNetns, RetriesAfterThePrimaryAddressGoesAskWithALiveAddress)
{
	INET_PEER_UP(p);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.retrans_intvl", 1), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.link.ether.inet.maxtries", 60), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet 198.51.100.1/24"), 0) << slurp(p.console);
	std::string mac = p.arp_kernel_mac("0.0.0.0");
	ASSERT_NE(mac, "");
	ASSERT_EQ(p.exec("ip neigh replace 198.51.100.1 lladdr " + mac + " dev k4tap nud permanent"), 0);
	ASSERT_EQ(p.exec("sysctl -qw net.ipv4.conf.k4tap.arp_ignore=8"), 0);
	ASSERT_EQ(p.exec("ip addr add 198.51.100.9/24 dev k4tap"), 0);
	// Its reply waits on an entry for 198.51.100.9 that Linux never answers.
	EXPECT_EQ(p.peer("echo 198.51.100.9 198.51.100.1 1 1"), "replies");
	EXPECT_EQ(requests_for(p, "198.51.100.9", 1, "before"), "requests 192.0.2.1");
	ASSERT_EQ(p.rtsock("address delete me0 0 inet 192.0.2.1/24"), 0);
	EXPECT_EQ(requests_for(p, "198.51.100.9", 2, "after"), "requests 198.51.100.1 198.51.100.1") << slurp(p.console);
	uint32_t v = 0;
	EXPECT_EQ(tnpe2e::get(p.c, "net.link.ether.inet.maxtries", v), 0);
	EXPECT_EQ(p.exec("sysctl -qw net.ipv4.conf.k4tap.arp_ignore=0"), 0);
}

// A family deleted and added again is a new family: the old one is off its
// unit, and the new one answers ARP and echo requests as the first did.
TEST(ArpNetns, FamilyDeletedAndAddedAgain)
{
	INET_PEER_UP(p);
	ASSERT_NE(pin_kernel_mac(p), "") << slurp(p.console);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(p.rtsock("address delete me0 0 inet 192.0.2.1/24"), 0) << round;
		ASSERT_EQ(p.rtsock("family delete me0 0 inet"), 0) << round;
		EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies") << round;
		ASSERT_EQ(p.rtsock("family add me0 0 inet"), 0) << round << slurp(p.console);
		ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0) << round;
		EXPECT_NE(p.peer("arp k4tap 192.0.2.2 192.0.2.1"), "is-at none") << round;
		EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 2"), "replies 0 1") << round << slurp(p.console);
	}
}

} // namespace
