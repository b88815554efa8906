// The IPv6 packet path of build/kernel against Linux in a namespace the
// test makes and removes: large pings reassembled and answered in
// fragments of the path MTU, a packet too big lowering it, extension
// headers with their parameter problems and counters, overlapping
// fragments, and duplicate address detection both ways (its first probe
// two seconds after the add).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace {

using namespace inet_netns;
using namespace inet_sockets;

// The kernel on me0 with 2001:db8::1/64 (probed dad_count times) and
// Linux on k4tap with 2001:db8::2/64.
#define IP6_PEER_UP(p, mtu, dad)                                                                   \
	INET_PEER_UP(p);                                                                           \
	ASSERT_EQ(p.rtsock(std::string("family add me0 0 inet6 mtu ") + mtu), 0) << slurp(p.console); \
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", dad), 0);                       \
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0)

#define IP6_ADDRESS_UP(p)                                                                          \
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);      \
	std::string kmac = kernel_mac(p);                                                          \
	ASSERT_EQ(kmac.size(), 17u) << slurp(p.console)

std::string ip6(inet_peer &p, const std::string &args) { return p.peer_script("ip6_peer.py", args); }

// The kernel's MAC from its answer to a solicitation from a source on
// none of its subnets (so that it learns no neighbour).
std::string kernel_mac(inet_peer &p)
{
	std::string na = p.peer_script("nd6_peer.py", "ns k4tap fe80::2 2001:db8::1 255 slla");
	return na.size() == 23 ? na.substr(6) : std::string();
}

ip6stat_t ip6_stats(inet_peer &p) { return p.stats<ip6stat_t>("net.inet6.ip6.stats"); }
icmp6stat_t icmp6_stats(inet_peer &p) { return p.stats<icmp6stat_t>("net.inet6.icmp6.stats"); }

// Linux's large ping is reassembled and answered; the kernel's own
// answer leaves in fragments of the family's MTU.
TEST(Ip6Netns, LargePingReassembledAndAnsweredInFragments)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	auto before = ip6_stats(p);
	ASSERT_EQ(p.exec("ping -6 -c 2 -i 0.3 -W 3 -s 4000 2001:db8::1"), 0) << slurp(p.console);
	auto after = ip6_stats(p);
	EXPECT_GE(after.c[IP6S_REASSEMBLED] - before.c[IP6S_REASSEMBLED], 2u);
	EXPECT_GE(after.c[IP6S_FRAGMENTS] - before.c[IP6S_FRAGMENTS], 6u);
	EXPECT_GE(after.c[IP6S_FRAGMENTED] - before.c[IP6S_FRAGMENTED], 2u);
	// 4048 bytes of reply: 1448, 1448 and the rest
	EXPECT_GE(after.c[IP6S_OFRAGMENTS] - before.c[IP6S_OFRAGMENTS], 6u);
}

// An echo request to all nodes is answered from the kernel's own address.
TEST(Ip6Netns, AllNodesEchoAnswered)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	// (Linux may ask from its link-local address)
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	auto before = icmp6_stats(p);
	std::string out = run_out("ip netns exec " + p.ns + " ping -6 -c 2 -i 0.3 -W 2 ff02::1%k4tap");
	bool kernel = out.find("from 2001:db8::1:") != std::string::npos || out.find("from fe80::1%") != std::string::npos;
	EXPECT_TRUE(kernel) << out;
	EXPECT_GE(icmp6_stats(p).c[ICMP6S_OUT + 129] - before.c[ICMP6S_OUT + 129], 1u);
}

// At MTU 1280 the reply to a 3000-byte request (sent in fragments of
// 1000 bytes) comes in fragments of 1232 data bytes, offsets in steps of
// 1232, the last without the more-fragments bit.
TEST(Ip6Netns, OwnFragmentsHaveTheMtuSizes)
{
	IP6_PEER_UP(p, "1280", 0);
	IP6_ADDRESS_UP(p);
	// 8 bytes of echo header and 3000 of data: 3008 = 1232 + 1232 + 544
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 3000 1000"), "f0m/1240 f1232m/1240 f2464/552") << slurp(p.console);
	// A request that fits is answered whole.
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 1000 0"), "echo");
}

// A packet too big from Linux lowers the path MTU towards it: the next
// reply that fitted the link's 1500 bytes comes in fragments of 1280.
TEST(Ip6Netns, PacketTooBigLowersPathMtu)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 1400 0"), "echo");
	auto before = icmp6_stats(p);
	// An MTU below 56 changes nothing.
	ASSERT_EQ(ip6(p, "ptb k4tap " + kmac + " 55"), "sent");
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 1400 0"), "echo");
	ASSERT_EQ(ip6(p, "ptb k4tap " + kmac + " 1280"), "sent");
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 1400 0"), "f0m/1240 f1232/184") << slurp(p.console);
	auto after = icmp6_stats(p);
	EXPECT_EQ(after.c[ICMP6S_PMTU_CHANGES] - before.c[ICMP6S_PMTU_CHANGES], 1u);
	// Linux's own ping still gets through the lowered path.
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 -s 1400 2001:db8::1"), 0);
}

// Extension headers and options nobody knows: the answers and the
// counters of each, one packet at a time.
TEST(Ip6Netns, BadExtensionHeadersAnswered)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	struct bad_case {
		const char *name;
		const char *answer;
		uint64_t bad_options;
	} cases[] = {
		{ "opt3e", "echo", 0 },                  // high bits 00: skipped
		{ "opt7e", "none", 0 },                  // 01: dropped silently
		{ "optbe", "icmp4/2/42", 1 },            // 10: parameter problem at the option
		{ "optfe", "icmp4/2/42", 1 },            // 11: the same to a unicast destination
		{ "optfemc", "none", 1 },                // 11 to a group: counted, no message
		{ "jumbo2", "icmp4/0/50", 1 },           // the second jumbo option's value
		{ "jumboplen", "icmp4/0/42", 1 },        // a jumbo option with a payload length
		{ "ra3", "icmp4/0/43", 0 },              // router alert of length 3: its length byte
		{ "ralert", "echo", 0 },
		{ "hbhlate", "icmp4/1/40", 1 },          // hop-by-hop after another header
		{ "rthdr0", "echo", 0 },                 // no segments left: passed over
		{ "rthdr1", "icmp4/0/42", 1 },           // segments left: its type field
		{ "unknownnxt", "icmp4/1/6", 1 },        // the fixed header's next header
		{ "hlim0", "icmp3/0/0", 0 },
	};
	for (const bad_case &c : cases) {
		auto before = ip6_stats(p);
		EXPECT_EQ(ip6(p, "case k4tap " + kmac + " " + c.name), c.answer) << c.name;
		auto after = ip6_stats(p);
		EXPECT_EQ(after.c[IP6S_BADOPTIONS] - before.c[IP6S_BADOPTIONS], c.bad_options) << c.name;
	}
	// 51 headers pass the nesting limit of 50.
	auto before = ip6_stats(p);
	EXPECT_EQ(ip6(p, "case k4tap " + kmac + " nested"), "none");
	EXPECT_EQ(ip6_stats(p).c[IP6S_TOOMANYHDR] - before.c[IP6S_TOOMANYHDR], 1u);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.hdrnestlimit", 0), 0);
	EXPECT_EQ(ip6(p, "case k4tap " + kmac + " nested"), "echo");
}

// Errors are cut at the bucket: with 4 tokens a second and a bucket of
// one second's, each error taking two, a burst draws no more than two
// errors and two for each second it lasts.
TEST(Ip6Netns, ErrorsRateLimited)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.icmp6.tokenrate", 4), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.icmp6.bucketsize", 1), 0);
	auto before = icmp6_stats(p);
	std::string got = ip6(p, "burst k4tap " + kmac + " unknownnxt 40");
	int answers = -1;
	float secs = 0;
	ASSERT_EQ(sscanf(got.c_str(), "%d %f", &answers, &secs), 2) << got;
	EXPECT_GE(answers, 1) << got;
	EXPECT_LE(answers, 2 + 2 * ((int)secs + 1)) << got;
	auto after = icmp6_stats(p);
	EXPECT_EQ(after.c[ICMP6S_ERR_CALLS] - before.c[ICMP6S_ERR_CALLS], 40u);
	// every error not sent was cut (some sent may have gone uncaught)
	int64_t cut = 40 - answers - 2 * ((int64_t)secs + 1);
	EXPECT_GE((int64_t)(after.c[ICMP6S_RATE_LIMITED] - before.c[ICMP6S_RATE_LIMITED]), cut < 1 ? 1 : cut);
}

// Two fragments overlapping by 8 bytes: the second is dropped and the
// datagram never completes.
TEST(Ip6Netns, OverlappingFragmentsDropped)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	auto before = ip6_stats(p);
	EXPECT_EQ(ip6(p, "overlap k4tap " + kmac), "none");
	auto after = ip6_stats(p);
	EXPECT_EQ(after.c[IP6S_FRAGMENTS] - before.c[IP6S_FRAGMENTS], 2u);
	EXPECT_EQ(after.c[IP6S_FRAGDROPPED] - before.c[IP6S_FRAGDROPPED], 1u);
	EXPECT_EQ(after.c[IP6S_REASSEMBLED] - before.c[IP6S_REASSEMBLED], 0u);
	// Whole datagrams still reassemble.
	EXPECT_EQ(ip6(p, "ping k4tap " + kmac + " 3000 1000"), "f0m/1456 f1448m/1456 f2896/120");
}

// A new address is probed three times, 3 s apart, from the unspecified
// address and without a link-layer option; then it is announced and
// usable.
TEST(Ip6Netns, DadProbesThenAddressUsable)
{
	IP6_PEER_UP(p, "1500", 3);
	// the kernel's own account of the probes, for a failure's message
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.icmp6.nd6_debug", 1), 0);
	std::string add =
	    std::string(BUILD_DIR) + "/tools/rtsock --socket " + p.sock + " address add me0 0 inet6 2001:db8::1/64";
	std::string seen = ip6(p, "dad k4tap 20 2001:db8::1 " + add);
	float t[3] = {};
	char na[8] = {};
	ASSERT_EQ(sscanf(seen.c_str(), "ns%f ns%f ns%f na%7s", &t[0], &t[1], &t[2], na), 4) << seen << "\n"
											   << slurp(p.console);
	// Spaced, not back to back: the peer's receive times carry the machine's
	// delays, which can shorten one gap as well as lengthen it.
	EXPECT_GE(t[1] - t[0], 1.5f) << seen;
	EXPECT_GE(t[2] - t[1], 1.5f) << seen;
	EXPECT_EQ(std::string(na), "a0") << "override, and router as forwarding is on: " << seen;
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
}

// The first probe waits two seconds after the address is added (the
// link may just have come up), as tshark on Linux's end sees it.
TEST(Ip6Netns, DadFirstProbeWaitsAfterTheAdd)
{
	IP6_PEER_UP(p, "1500", 3);
	tshark_capture cap(p.ns, "k4tap",
	    "-n -f icmp6 -Y 'icmpv6.type == 135 && ipv6.src == ::' -T fields -E separator=, -e frame.time_epoch "
	    "-e icmpv6.nd.ns.target_address",
	    p.tmp.path + "/dad.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	double added = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	std::string seen = cap.wait_for(",2001:db8::1");
	size_t at = seen.find(",2001:db8::1");
	ASSERT_NE(at, std::string::npos) << seen << "\n" << slurp(p.console);
	size_t line = seen.rfind('\n', at);
	double first = strtod(seen.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
	// Not before the delay (less a little for the clocks' rounding), and
	// not long after on a busy host.
	EXPECT_GE(first - added, 1.9) << seen;
	EXPECT_LT(first - added, 20.0) << seen;
}

// A family that probes nothing (flag bit 56 of its flag word) answers for
// a new address at once: Linux's one echo request, sent right after the
// add and waited for less than the two-second delay plus three probes a
// probing family takes, is answered, and tshark sees no probe.
TEST(Ip6Netns, FamilyThatProbesNothingAnswersAtOnce)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("family add me0 0 inet6 mtu 1500 flags-hi 0x1000000"), 0) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 3), 0);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	tshark_capture cap(p.ns, "k4tap",
	    "-n -f icmp6 -Y 'icmpv6.type == 135 && ipv6.src == ::' -T fields -e icmpv6.nd.ns.target_address",
	    p.tmp.path + "/dad.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 4 2001:db8::1"), 0) << slurp(p.console);
	// a window for the probe a probing family sends two seconds after the add
	std::this_thread::sleep_for(std::chrono::seconds(3));
	cap.stop();
	EXPECT_EQ(cap.text().find("2001:db8::1"), std::string::npos) << cap.text();
}

// Linux already owns the address: its answer to the kernel's probe makes
// the kernel's copy duplicated, which the kernel then never claims.
TEST(Ip6Netns, DadAddressOwnedByLinuxDuplicated)
{
	IP6_PEER_UP(p, "1500", 3);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::1/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	std::string console;
	for (int i = 0; i < 1000; i++) {
		console = slurp(p.console);
		if (console.find("DAD detected duplicate IPv6 address 2001:db8::1: NS") != std::string::npos &&
		    console.find("neighbor link layer address is") != std::string::npos)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// Linux answers the first probe; on a busy host its answer may come
	// after the kernel has sent the next.
	size_t at = console.find("DAD detected duplicate IPv6 address 2001:db8::1: NS in/out=");
	ASSERT_NE(at, std::string::npos) << console;
	int ns_in = -1, ns_out = -1, na_in = -1;
	ASSERT_EQ(sscanf(console.c_str() + at, "DAD detected duplicate IPv6 address 2001:db8::1: NS in/out=%d/%d, NA in=%d",
		      &ns_in, &ns_out, &na_in),
	    3)
	    << console;
	EXPECT_EQ(ns_in, 0) << console;
	EXPECT_GE(ns_out, 1) << console;
	EXPECT_LE(ns_out, 3) << console;
	EXPECT_GE(na_in, 1) << console;
	// The answer named the holder by its link-layer address.
	std::string mac = run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	mac = mac.substr(0, mac.find('\n'));
	ASSERT_EQ(mac.size(), 17u) << mac;
	EXPECT_NE(console.find("me0: DAD detected duplicate IPv6 address 2001:db8::1: from NA packet, neighbor link layer "
			       "address is " + mac + " \n"),
	    std::string::npos)
	    << console;
	// Duplicated, it answers no solicitation for itself.
	EXPECT_EQ(p.peer_script("nd6_peer.py", "ns k4tap fe80::2 2001:db8::1 255 slla"), "none");
}

// A socket's join reports the group to the link at once, from the
// link-local address with hop limit 1 and the router alert Linux checks.
TEST(Ip6Netns, GroupJoinReportsWithRouterAlert)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	long unit = p.unit_index("me0", 0);
	ASSERT_GE(unit, 0);
	uint32_t ifindex = (uint32_t)unit;
	int fd = inet_sockets::so_socket(p.c, sysabi::SYS_SOCK_DGRAM, 0, sysabi::SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	struct {
		uint8_t group[16];
		uint32_t ifindex;
	} mreq = {};
	ASSERT_EQ(inet_pton(AF_INET6, "ff05::db8:1", mreq.group), 1);
	mreq.ifindex = ifindex;
	bg_script mld(p, "ip6_peer.py", "mld k4tap 20 ff05::db8:1");
	ASSERT_EQ(mld.line(), "ready");
	EXPECT_EQ(p.c.call(sysabi::CALL_setsockopt, { libsyscall::arg::value_of((uint32_t)fd), libsyscall::arg::value_of(41u), libsyscall::arg::value_of(12u),
				     libsyscall::arg::in(&mreq, sizeof(mreq)), libsyscall::arg::value_of((uint32_t)sizeof(mreq)) })
		      .error,
	    0);
	EXPECT_EQ(mld.line(), "report 131 hlim 1 ra fe80::1") << slurp(p.console);
}

// A virtual router's address (one added with its own MAC) is not probed:
// it is announced at once with its MAC as target link-layer address,
// Linux resolves it to that MAC and its echo request, sent to the MAC,
// is answered.
TEST(Ip6Netns, VirtualRouterAddressAnswersWithItsOwnMac)
{
	IP6_PEER_UP(p, "1500", 0);
	// the announcement leaves from the link-local address
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 3), 0);
	tshark_capture cap(p.ns, "k4tap",
	    "-n -f icmp6 -Y 'icmpv6.type == 136 && ipv6.dst == ff02::1' -T fields -e icmpv6.nd.na.target_address "
	    "-e icmpv6.opt.linkaddr",
	    p.tmp.path + "/na.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	const std::string vmac = "00:00:5e:00:02:07";
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::10/64 lladdr " + vmac), 0) << slurp(p.console);
	// sooner than the two seconds and three probes of an ordinary address
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 1 2001:db8::10"), 0) << slurp(p.console);
	std::string neigh = run_out("ip netns exec " + p.ns + " ip -6 neigh show 2001:db8::10 dev k4tap");
	EXPECT_NE(neigh.find("lladdr " + vmac), std::string::npos) << neigh;
	const std::string want = "2001:db8::10\t" + vmac;
	auto lines = cap.lines_when([&](const std::vector<std::string> &l) {
		return std::find(l.begin(), l.end(), want) != l.end();
	});
	EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << cap.text();
	// the address goes with its MAC
	ASSERT_EQ(p.rtsock("address delete me0 0 inet6 2001:db8::10/64"), 0) << slurp(p.console);
	EXPECT_NE(p.exec("ping -6 -c 1 -W 1 2001:db8::10"), 0);
}

// A family taken down by a daemon answers Linux's echo requests no more
// (its routes are down) and answers them again once it is up.
TEST(Ip6Netns, AFamilyDownAnswersNothingUntilItIsUpAgain)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family change me0 0 inet6 mtu 1500 flags 8"), 0) << slurp(p.console);
	EXPECT_NE(p.exec("ping -6 -c 1 -W 1 2001:db8::1"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family change me0 0 inet6 mtu 1500 flags 0"), 0) << slurp(p.console);
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::1"), 0) << slurp(p.console);
}


// An echo request to a link-local address on the link that is not the
// kernel's own (Linux told the kernel's MAC answers for it) is dropped as
// unroutable, not forwarded by the default route nor answered; one to its
// own is answered.
TEST(Ip6Netns, ForeignLinkLocalDestinationDropped)
{
	IP6_PEER_UP(p, "1500", 0);
	IP6_ADDRESS_UP(p);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 fe80::1/64"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("route add ::/0 gateway 2001:db8::2"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 3 fe80::1%k4tap"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ip -6 neigh replace fe80::9 lladdr " + kmac + " dev k4tap"), 0);
	auto before = ip6_stats(p);
	EXPECT_NE(p.exec("ping -6 -c 1 -W 1 fe80::9%k4tap"), 0);
	ip6stat_t after = before;
	for (int i = 0; i < 300 && after.c[IP6S_NOROUTE] == before.c[IP6S_NOROUTE]; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		after = ip6_stats(p);
	}
	// (Linux's own group reports may count there too)
	EXPECT_GE(after.c[IP6S_NOROUTE] - before.c[IP6S_NOROUTE], 1u);
	EXPECT_EQ(after.c[IP6S_FWDPKTS], before.c[IP6S_FWDPKTS]);
	EXPECT_EQ(after.c[IP6S_DELIVERED], before.c[IP6S_DELIVERED]);
}

} // namespace
