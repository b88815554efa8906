// IPv6 of build/kernel against Linux in a namespace the test makes and
// removes (the fixture of inet_netns.h): Linux's ping -6 resolves the
// kernel and is answered; a route through Linux resolves it, the routing
// socket showing its neighbour entry; a neighbour that never answers gets
// three solicitations and then the held packet's error; bad solicitations
// land on their counters; a router advertisement is learnt, and a packet
// forwarded back out of its link gets Linux a redirect. A daemon's static
// entries: a permanent one nothing Linux says changes, proxy and local-MAC
// entries answered for, and the requests' errors. A raw ICMPv6 socket
// hears the neighbour-discovery messages and echo requests the kernel
// handles, never a redirect.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>

#include "sys/netinet6/nd6_snd_wire.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace {

using namespace inet_netns;

#define ND6_PEER_UP(p)                                                                             \
	INET_PEER_UP(p);                                                                           \
	ASSERT_EQ(p.rtsock("family add me0 0 inet6"), 0) << slurp(p.console);                      \
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);                         \
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);      \
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0)

std::string nd6(inet_peer &p, const std::string &args) { return p.peer_script("nd6_peer.py", args); }

// The kernel's MAC as Linux learnt it from the kernel's advertisement.
std::string linux_neighbour(inet_peer &p)
{
	std::string n = run_out("ip netns exec " + p.ns + " ip -6 neigh show 2001:db8::1 dev k4tap");
	size_t at = n.find("lladdr ");
	return at == std::string::npos ? "" : n.substr(at + 7, 17);
}

// Linux's link-local address on its end of the link ("" when none).
std::string linux_link_local(inet_peer &p)
{
	std::string ll = run_out("ip netns exec " + p.ns + " ip -6 addr show dev k4tap scope link");
	size_t at = ll.find("inet6 ");
	return at == std::string::npos ? "" : ll.substr(at + 6, ll.find('/', at) - at - 6);
}

icmp6stat_t icmp6_stats(inet_peer &p) { return p.stats<icmp6stat_t>("net.inet6.icmp6.stats"); }

// The counters once word has grown by delta (or as they stand after 10 s).
icmp6stat_t icmp6_after(inet_peer &p, const icmp6stat_t &from, int word, uint64_t delta)
{
	icmp6stat_t now = from;
	for (int i = 0; i < 1000 && now.c[word] - from.c[word] < delta; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = icmp6_stats(p);
	}
	return now;
}

TEST(Nd6Netns, LinuxPingResolvesAndIsAnswered)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.exec("ping -6 -c 3 -i 0.2 -W 2 2001:db8::1"), 0) << slurp(p.console);
	std::string mac = linux_neighbour(p);
	EXPECT_EQ(mac.size(), 17u) << "Linux kept no address for the kernel";
	// The kernel answers Linux's solicitation with its own MAC, solicited,
	// overriding and as a router.
	std::string na = nd6(p, "ns k4tap 2001:db8::2 2001:db8::1 255 slla");
	EXPECT_EQ(na, "na e0 " + mac);
	auto s = icmp6_stats(p);
	EXPECT_GE(s.c[ICMP6S_IN + 128], 3u);
	EXPECT_GE(s.c[ICMP6S_OUT + 129], 3u);
	EXPECT_GE(s.c[ICMP6S_OUT + 136], 2u);
}

// Each solicitation alone: whether it is answered and the counter that
// moves for it.
TEST(Nd6Netns, BadSolicitationsCounted)
{
	ND6_PEER_UP(p);
	struct nd_case {
		const char *args;
		bool answered;
		int counter;
	} cases[] = {
		{ "ns k4tap 2001:db8::2 2001:db8::1 255 slla", true, -1 },
		{ "ns k4tap 2001:db8::2 2001:db8::1 254 slla", false, ICMP6S_BAD_NS },       // hop limit not 255
		{ "ns k4tap 2001:db8::2 2001:db8::1 64 slla", false, ICMP6S_BAD_NS },
		{ "ns k4tap 2001:db8::2 2001:db8::1 255 zero", false, ICMP6S_ND_BADOPT },       // an option of length 0
		{ "ns k4tap 2001:db8::2 2001:db8::1 255 none", false, ICMP6S_BAD_NS },       // no source address to a group
		{ "ns k4tap 2001:db8::2 2001:db8::1 255 many", true, ICMP6S_ND_TOOMANYOPT },    // eleven options
		{ "ns k4tap 2001:db8::2 2001:db8:5::1 255 slla", false, -1 },         // not ours, though our group
	};
	for (const nd_case &c : cases) {
		auto before = icmp6_stats(p);
		std::string got = nd6(p, c.args);
		auto after = icmp6_after(p, before, ICMP6S_IN + 135, 1);
		EXPECT_EQ(got.rfind("na ", 0) == 0, c.answered) << c.args << ": " << got;
		// (Linux may solicit the kernel on its own meanwhile)
		EXPECT_GE(after.c[ICMP6S_IN + 135] - before.c[ICMP6S_IN + 135], 1u) << c.args;
		for (int w : { ICMP6S_BAD_NS, ICMP6S_ND_BADOPT, ICMP6S_ND_TOOMANYOPT })
			EXPECT_EQ(after.c[w] - before.c[w], w == c.counter ? 1u : 0u) << c.args << " word " << w;
	}
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
}

// A route through Linux resolves Linux: the routing socket shows the
// neighbour entry added and then unicast.
TEST(Nd6Netns, GatewayResolvedOnRoutingSocket)
{
	ND6_PEER_UP(p);
	monitor mon(p);
	ASSERT_NE(mon.wait_line({ "add address me0.0", "2001:db8::1" }), "") << read_file(mon.out);
	ASSERT_EQ(p.rtsock("route add 2001:db8:1::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	std::string added = mon.wait_line({ "add nexthop", "gateway 2001:db8::2 " });
	ASSERT_NE(added, "") << read_file(mon.out);
	std::string unicast = mon.wait_line({ "nexthop", "gateway 2001:db8::2 ", "nh-type unicast" });
	EXPECT_NE(unicast, "") << read_file(mon.out);
	EXPECT_NE(mon.wait_line({ "route 2001:db8:1::/64" }), "") << read_file(mon.out);
}

// A neighbour nobody answers for: three solicitations, then the error for
// the oldest held packet (this kernel's echo reply, so only counted) and
// the entry goes with its host route.
TEST(Nd6Netns, UnansweredNeighbourGivesUpAfterThreeSolicitations)
{
	ND6_PEER_UP(p);
	// The kernel's MAC from its answer to a solicitor it does not learn
	// (on none of its subnets), so that no other neighbour is probed
	// meanwhile.
	std::string na = nd6(p, "ns k4tap fe80::2 2001:db8::1 255 slla");
	ASSERT_EQ(na.size(), 23u) << na;
	std::string mac = na.substr(6);
	monitor mon(p);
	ASSERT_NE(mon.wait_line({ "add address me0.0", "2001:db8::1" }), "") << read_file(mon.out);
	auto before = icmp6_stats(p);
	ASSERT_EQ(nd6(p, "echo k4tap " + mac + " 2001:db8::99 2001:db8::1"), "sent");
	EXPECT_NE(mon.wait_line({ "add nexthop", "gateway 2001:db8::99 ", "nh-type hold" }), "") << read_file(mon.out);
	auto after = icmp6_after(p, before, ICMP6S_OUT_ERR + 3, 1);
	EXPECT_EQ(after.c[ICMP6S_OUT + 135] - before.c[ICMP6S_OUT + 135], 3u);
	EXPECT_EQ(after.c[ICMP6S_OUT_ERR + 3] - before.c[ICMP6S_OUT_ERR + 3], 1u) << "address unreachable";
	EXPECT_EQ(after.c[ICMP6S_ERR_CALLS] - before.c[ICMP6S_ERR_CALLS], 1u);
	EXPECT_EQ(after.c[ICMP6S_OUT + 129], before.c[ICMP6S_OUT + 129] + 1) << "the reply was made and held";
	EXPECT_NE(mon.wait_line({ "delete route 2001:db8::99/128 " }), "") << read_file(mon.out);
}

// A router advertisement from Linux's link-local address is taken: counted
// as good, and the kernel learns Linux (marked a router) as a neighbour
// that shows on the routing socket.
TEST(Nd6Netns, RouterAdvertisementFromLinuxIsLearnt)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	monitor mon(p);
	auto before = icmp6_stats(p);
	std::string src = linux_link_local(p);
	ASSERT_NE(src, "");
	ASSERT_EQ(nd6(p, "ra k4tap " + src + " 42"), "sent");
	auto after = icmp6_after(p, before, ICMP6S_IN + 134, 1);
	EXPECT_EQ(after.c[ICMP6S_IN + 134] - before.c[ICMP6S_IN + 134], 1u);
	EXPECT_EQ(after.c[ICMP6S_BAD_RA], before.c[ICMP6S_BAD_RA]);
	std::string gw = "gateway " + src + " ";
	EXPECT_NE(mon.wait_line({ "add nexthop", gw.c_str() }), "") << read_file(mon.out);
}

// A neighbour entry as net.inet6.nd6_nbrinfo gives it: -1 when the kernel
// has none for addr, else whether it is marked a router.
int neighbour_router(inet_peer &p, const std::string &addr)
{
	std::vector<uint8_t> buf(64 * 1024);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(p.c, "net.inet6.nd6_nbrinfo", buf.data(), &len, nullptr, 0) != 0)
		return -2;
	uint8_t want[16];
	inet_pton(AF_INET6, addr.c_str(), want);
	constexpr size_t REC = 52, ADDR = 16, ISROUTER = 46;   // the record's layout (nd6_sysctl)
	for (size_t at = 0; at + REC <= len; at += REC)
		if (memcmp(&buf[at + ADDR], want, 16) == 0)
			return buf[at + ISROUTER];
	return -1;
}

// A family's neighbour-discovery value, read through its sysctl (the unit
// and 0 written, the value answered).
uint32_t nd6_param(inet_peer &p, const char *name, uint32_t unit)
{
	uint32_t rec[2] = { unit, 0 }, old[2] = {};
	uint32_t len = sizeof(old);
	EXPECT_EQ(tnpe2e::sysctl_io(p.c, name, old, &len, rec, sizeof(rec)), 0) << name;
	return old[1];
}

// The hop limit of the kernel's answer to Linux's ping (-1 without one):
// the receiving unit's, which advertisements set.
int kernel_hop_limit(inet_peer &p)
{
	std::string out = run_out("ip netns exec " + p.ns + " ping -6 -c 1 -W 3 2001:db8::1");
	size_t at = out.find("ttl=");
	return at == std::string::npos ? -1 : atoi(out.c_str() + at + 4);
}

// Advertisements, one a case, each checked as the kernel takes router
// advertisements: hop limit 255 and a link-local source, else bad; a
// malformed option and the message is dropped; from a good one the sender
// is learnt as a router and the family takes the reachable time (at most
// an hour), retransmission timer and hop limit where they are not 0. Its
// prefixes, MTU and router lifetime change nothing: this is a router.
TEST(Nd6Netns, RouterAdvertisementsCheckedAndTakenAsARouterTakesThem)
{
	ND6_PEER_UP(p);
	const long unit = p.unit_index("me0", 0);
	ASSERT_GT(unit, 0);
	const uint32_t base0 = nd6_param(p, "net.inet6.nd6_basereachable", (uint32_t)unit);
	const uint32_t retrans0 = nd6_param(p, "net.inet6.nd6_retrans", (uint32_t)unit);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	const std::string mtu0 = p.rtsock_out("family get me0 0 inet6");

	struct ra_case {
		const char *what, *src, *args;
		int bad, badopt;
		bool learnt;
		uint32_t base, retrans;
		int hlim;
	} cases[] = {
		{ "taken", "fe80::a1", "200 255 40000 2000 1800 slla", 0, 0, true, 40000, 2000, 200 },
		{ "hop limit 254", "fe80::a2", "100 254 50000 3000 1800 slla", 1, 0, false, 40000, 2000, 200 },
		{ "global source", "2001:db8::a3", "100 255 50000 3000 1800 slla", 1, 0, false, 40000, 2000, 200 },
		{ "option of length 0", "fe80::a4", "100 255 50000 3000 1800 zero", 0, 1, false, 40000, 2000, 200 },
		{ "reachable beyond an hour, zeros", "fe80::a5", "0 255 3600001 0 1800 slla", 0, 0, true, 40000, 2000, 200 },
		{ "a prefix, lifetime 0", "fe80::a6", "0 255 30000 0 0 prefix", 0, 0, true, 30000, 2000, 200 },
		{ "an MTU", "fe80::a7", "64 255 0 1000 1800 mtu", 0, 0, true, 30000, 1000, 64 },
	};
	for (const ra_case &c : cases) {
		SCOPED_TRACE(c.what);
		auto before = icmp6_stats(p);
		ASSERT_EQ(nd6(p, std::string("ra k4tap ") + c.src + " " + c.args), "sent");
		auto after = icmp6_after(p, before, ICMP6S_IN + 134, 1);
		EXPECT_EQ(after.c[ICMP6S_IN + 134] - before.c[ICMP6S_IN + 134], 1u);
		EXPECT_EQ(after.c[ICMP6S_BAD_RA] - before.c[ICMP6S_BAD_RA], (uint64_t)c.bad);
		EXPECT_EQ(after.c[ICMP6S_ND_BADOPT] - before.c[ICMP6S_ND_BADOPT], (uint64_t)c.badopt);
		EXPECT_EQ(neighbour_router(p, c.src), c.learnt ? 1 : -1);
		EXPECT_EQ(nd6_param(p, "net.inet6.nd6_basereachable", (uint32_t)unit), c.base);
		EXPECT_EQ(nd6_param(p, "net.inet6.nd6_retrans", (uint32_t)unit), c.retrans);
		EXPECT_EQ(kernel_hop_limit(p), c.hlim);
	}
	EXPECT_NE(base0, 40000u);
	EXPECT_NE(retrans0, 2000u);
	EXPECT_EQ(p.rtsock_out("family get me0 0 inet6"), mtu0) << "the MTU option changed nothing";
	EXPECT_EQ(p.rtsock_out("route get 2001:db8:77::1").find("2001:db8:77::"), std::string::npos)
	    << "the prefix made no route";
}

// A packet Linux hands the kernel for a prefix the kernel routes back
// through a router on the same link (Linux's own link-local address, a
// router since its advertisement): Linux gets a redirect naming that
// router with its MAC and the quoted packet.
TEST(Nd6Netns, ForwardedBackOutRedirectsLinux)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 5 2001:db8::1"), 0) << slurp(p.console);
	std::string kmac = linux_neighbour(p);
	ASSERT_NE(kmac, "");
	monitor mon(p);
	std::string src = linux_link_local(p);
	ASSERT_NE(src, "");
	ASSERT_EQ(nd6(p, "ra k4tap " + src + " 64"), "sent");
	std::string gw = "gateway " + src + " ";
	ASSERT_NE(mon.wait_line({ "add nexthop", gw.c_str() }), "") << read_file(mon.out);
	ASSERT_EQ(p.rtsock("route add 2001:db8:5::/48 gateway " + src), 0) << slurp(p.console);
	std::string got = nd6(p, "transit k4tap " + kmac + " 2001:db8::2 2001:db8:5::1");
	std::string linux_mac = run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	while (!linux_mac.empty() && (linux_mac.back() == '\n' || linux_mac.back() == ' '))
		linux_mac.pop_back();
	EXPECT_EQ(got, "redirect " + src + " 2001:db8:5::1 " + linux_mac + " 96:6 hlim 255") << slurp(p.console);
}

// The subnet-router anycast address of the kernel's prefix: answered, a
// little later and without overriding another member's entry; Linux
// reaches it with a ping. It goes with the prefix's last address.
TEST(Nd6Netns, SubnetRouterAnycastAnswered)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
	std::string mac = linux_neighbour(p);
	ASSERT_EQ(mac.size(), 17u);
	auto before = icmp6_stats(p);
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8:: 255 slla"), "na c0 " + mac);
	EXPECT_GE(icmp6_after(p, before, ICMP6S_OUT + 136, 1).c[ICMP6S_OUT + 136] - before.c[ICMP6S_OUT + 136], 1u);
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 3 2001:db8::"), 0) << slurp(p.console);
	// a second address of the prefix leaves it as it is; the last one takes it
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::5/64"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("address delete me0 0 inet6 2001:db8::5/64"), 0) << slurp(p.console);
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8:: 255 slla"), "na c0 " + mac);
	ASSERT_EQ(p.rtsock("address delete me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8:: 255 slla"), "none");
}

// Linux's own MAC on its end of the link.
std::string linux_mac_of(inet_peer &p)
{
	std::string mac = run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' '))
		mac.pop_back();
	return mac;
}

// A daemon's neighbour route for address on me0.0: what the tool said.
std::string neighbour(inet_peer &p, long ifl, const char *op, const std::string &addr, const std::string &rest)
{
	return p.rtsock_out(std::string("route ") + op + " " + addr + "/128 rt-type 9 ifl " + std::to_string(ifl) + " " +
	    rest);
}

// A permanent entry with a wrong MAC: Linux's solicitations, carrying its
// real one, do not change it, so the kernel's answers go astray; a change
// to the right MAC mends that, and after a delete the kernel learns again.
TEST(Nd6Netns, PermanentNeighbourIsWhatTheDaemonSays)
{
	ND6_PEER_UP(p);
	long ifl = p.unit_index("me0", 0);
	ASSERT_GT(ifl, 0);
	std::string mac = linux_mac_of(p);
	ASSERT_EQ(mac.size(), 17u);
	EXPECT_EQ(neighbour(p, ifl, "add", "2001:db8::2", "lladdr 02:00:00:00:00:22 nh-flags 0x40"), "")
	    << slurp(p.console);
	EXPECT_NE(p.exec("ping -6 -c 2 -i 0.3 -W 1 2001:db8::1"), 0);
	// Linux may first have to give up on the entry the astray answers left
	// and solicit again: a loaded machine gets a few tries.
	auto answered = [&] {
		for (int i = 0; i < 10; i++)
			if (p.exec("ping -6 -c 1 -W 3 2001:db8::1") == 0)
				return true;
		return false;
	};
	EXPECT_EQ(neighbour(p, ifl, "change", "2001:db8::2", "lladdr " + mac + " nh-flags 0x40"), "");
	EXPECT_TRUE(answered()) << slurp(p.console);
	EXPECT_EQ(neighbour(p, ifl, "delete", "2001:db8::2", ""), "");
	EXPECT_TRUE(answered()) << slurp(p.console);
	EXPECT_NE(neighbour(p, ifl, "delete", "2001:db8::7", "").find(libsyscall::strerror(sysabi::SYS_EADDRNOTAVAIL)),
	    std::string::npos);
}

// Solicitations for a proxy entry's address and a local-MAC entry's are
// answered with the entry's MAC, a plain static entry's are not; the
// proxy flag taken away or the entry deleted, nobody answers.
TEST(Nd6Netns, ProxyAndLocalMacEntriesAnswerForTheirAddresses)
{
	ND6_PEER_UP(p);
	long ifl = p.unit_index("me0", 0);
	ASSERT_GT(ifl, 0);
	ASSERT_EQ(neighbour(p, ifl, "add", "2001:db8::99", "lladdr 02:00:00:00:00:99 nh-flags 0x60"), "")
	    << slurp(p.console);
	ASSERT_EQ(neighbour(p, ifl, "add", "2001:db8::98", "lladdr 02:00:00:00:00:98 nh-flags 0x40"), "");
	ASSERT_EQ(neighbour(p, ifl, "add", "2001:db8::97", "nh-type discard lladdr 02:00:00:00:00:97 nh-flags 0x60"), "");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::99 255 slla"), "na e0 02:00:00:00:00:99");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::98 255 slla"), "none");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::97 255 slla"), "na e0 02:00:00:00:00:97");
	EXPECT_EQ(neighbour(p, ifl, "change", "2001:db8::99", "nh-flags 0x40"), "");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::99 255 slla"), "none");
	EXPECT_EQ(neighbour(p, ifl, "change", "2001:db8::98", "nh-flags 0x60"), "");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::98 255 slla"), "na e0 02:00:00:00:00:98");
	EXPECT_EQ(neighbour(p, ifl, "delete", "2001:db8::97", ""), "");
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::97 255 slla"), "none");
	// the kernel's own address is still its own
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::1 255 slla").rfind("na e0 ", 0), 0u);
}

// Requests the family refuses, each with its errno; none leaves an entry.
TEST(Nd6Netns, NeighbourRequestErrors)
{
	ND6_PEER_UP(p);
	long ifl = p.unit_index("me0", 0);
	ASSERT_GT(ifl, 0);
	struct req_case {
		const char *addr, *rest;
		int error;
	} cases[] = {
		{ "2001:db8::5", "lladdr 02:00:00:00:00:05 nh-flags 0x20", sysabi::SYS_EINVAL },                 // proxy, not permanent
		{ "2001:db8::5", "nh-flags 0x40", sysabi::SYS_EDESTADDRREQ },                                    // permanent, no MAC
		{ "2001:db8::5", "nh-type discard lladdr 02:00:00:00:00:05 nh-flags 0x40", sysabi::SYS_EINVAL },  // local MAC, no proxy
		{ "2001:db8:9::5", "lladdr 02:00:00:00:00:05 nh-flags 0x40", sysabi::SYS_EADDRNOTAVAIL },        // on no subnet
		{ "2001:db8::5", "nh-type indirect lladdr 02:00:00:00:00:05", sysabi::SYS_EADDRNOTAVAIL },        // not a neighbour kind
	};
	for (const req_case &c : cases) {
		std::string out = neighbour(p, ifl, "add", c.addr, c.rest);
		EXPECT_NE(out.find(libsyscall::strerror(c.error)), std::string::npos) << c.rest << ": " << out;
	}
	std::string out =
	    p.rtsock_out("route add 2001:db8::/64 rt-type 9 ifl " + std::to_string(ifl) + " lladdr 02:00:00:00:00:05");
	EXPECT_NE(out.find(libsyscall::strerror(sysabi::SYS_EADDRNOTAVAIL)), std::string::npos) << out;
	EXPECT_EQ(nd6(p, "ns k4tap 2001:db8::2 2001:db8::5 255 slla"), "none");
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
}

// A raw ICMPv6 socket of the kernel hears what the kernel itself handles:
// Linux's router solicitation and advertisement and its echo request
// (still answered); a redirect is dropped before any socket sees it.
TEST(Nd6Netns, RawSocketsHearHandledMessagesButNoRedirect)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	std::string ll = linux_link_local(p);
	ASSERT_NE(ll, "");
	int r = inet_sockets::so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	ASSERT_GE(r, 0);
	auto before = icmp6_stats(p);
	ASSERT_EQ(nd6(p, "msg k4tap " + ll + " ff02::1 137"), "sent");
	ASSERT_EQ(nd6(p, "msg k4tap " + ll + " ff02::1 133"), "sent");
	ASSERT_EQ(nd6(p, "ra k4tap " + ll + " 42"), "sent");
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 5 2001:db8::1"), 0) << slurp(p.console);
	auto after = icmp6_after(p, before, ICMP6S_IN + 134, 1);
	EXPECT_EQ(after.c[ICMP6S_IN + 137] - before.c[ICMP6S_IN + 137], 1u);
	EXPECT_EQ(after.c[ICMP6S_IN + 133] - before.c[ICMP6S_IN + 133], 1u);
	std::set<int> heard;
	inet_sockets::sin6 from;
	while (inet_sockets::so_readable(p.c, r, 1000)) {
		std::string m = inet_sockets::so_recvfrom<inet_sockets::sin6>(p.c, r, &from);
		if (!m.empty())
			heard.insert((uint8_t)m[0]);
	}
	for (int t : { 128, 133, 134 })
		EXPECT_EQ(heard.count(t), 1u) << "type " << t;
	EXPECT_EQ(heard.count(137), 0u);
	EXPECT_EQ(neighbour_router(p, ll), 1) << "the advertisement was still taken";
	inet_sockets::so_close(p.c, r);
}

// An echo request from src to dst (IPv6 header and ICMPv6, checksummed).
std::string echo6(const char *src, const char *dst)
{
	uint8_t b[40 + 16] = {};
	b[0] = 0x60;
	b[5] = 16;      // payload length
	b[6] = 58;      // ICMPv6
	b[7] = 255;
	EXPECT_EQ(inet_pton(AF_INET6, src, b + 8), 1);
	EXPECT_EQ(inet_pton(AF_INET6, dst, b + 24), 1);
	b[40] = 128;
	b[45] = 7;      // identifier
	b[47] = 1;      // sequence
	memcpy(b + 48, "eui64!!!", 8);
	uint32_t sum = 16 + 58;
	for (int i = 8; i < 40; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	for (int i = 40; i < 56; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	b[42] = (uint8_t)(~sum >> 8);
	b[43] = (uint8_t)~sum;
	return std::string(reinterpret_cast<const char *>(b), sizeof(b));
}

// Linux's count of echo requests taken in its namespace.
long linux_echos_in(inet_peer &p)
{
	std::string t = run_out("ip netns exec " + p.ns + " cat /proc/net/snmp6");
	size_t at = t.find("Icmp6InEchos ");
	return at == std::string::npos ? -1 : strtol(t.c_str() + at + 13, nullptr, 10);
}

// Linux's MAC is a universal one (00:00:5e:00:53:02), so its link-local
// identifier has the universal/local bit set: setting that bit again, not
// inverting it, would miss the host.
TEST(Nd6Netns, ASecureNdMessageWithoutLinkAddressReachesTheLinkLocalsHost)
{
	ND6_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set k4tap address 00:00:5e:00:53:02"), 0);
	ASSERT_EQ(p.exec("ip -6 addr add fe80::200:5eff:fe00:5302/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	long idx = p.unit_index("me0", 0);
	ASSERT_GT(idx, 0);
	libsyscall::result r = p.c.call(sysabi::CALL_socket, { libsyscall::arg::value_of(SYS_AF_RAWIF),
								     libsyscall::arg::value_of(SYS_SOCK_RAW),
								     libsyscall::arg::value_of(SYS_RAWIF_PROTO_SND) });
	ASSERT_EQ(r.error, 0);
	struct nd6_snd_params prm = {};
	prm.offset = 40;
	prm.flags = ND6_SND_F_OUT;
	std::vector<uint8_t> rec(reinterpret_cast<const uint8_t *>(&prm), reinterpret_cast<const uint8_t *>(&prm) + sizeof(prm));
	std::vector<uint8_t> control = bridge_msg::cat(
	    bridge_msg::control_rec(SYS_RAWIF_CMSG_IFINDEX, bridge_msg::cat(bridge_msg::le_u32((uint32_t)idx), bridge_msg::le_u32(0))),
	    bridge_msg::control_rec(SYS_RAWIF_CMSG_SND, rec));
	long before = linux_echos_in(p);
	ASSERT_GE(before, 0);
	auto kbefore = icmp6_stats(p);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, r.rv0, echo6("fe80::1", "fe80::200:5eff:fe00:5302"), control), 0)
	    << slurp(p.console);
	long now = before;
	for (int i = 0; i < 500 && now == before; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = linux_echos_in(p);
	}
	EXPECT_EQ(now - before, 1) << "Linux never took the request at its own MAC";
	// and its answer comes back once it has resolved the kernel
	auto kafter = icmp6_after(p, kbefore, ICMP6S_IN + 129, 1);
	EXPECT_EQ(kafter.c[ICMP6S_IN + 129] - kbefore.c[ICMP6S_IN + 129], 1u);
	EXPECT_EQ(p.c.call(sysabi::CALL_close, { libsyscall::arg::value_of(r.rv0) }).error, 0);
}

} // namespace
