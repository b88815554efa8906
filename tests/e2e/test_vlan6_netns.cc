// IPv6 on tagged units. me0.100 (service tag 100, 2001:db8:100::1/64)
// with a host behind its TAP speaking through the tag (raw frames: this
// Linux has no VLAN devices), 2001:db8:100::2 and ::3: the host's solicitation is
// advertised and its echo requests answered, with the tag; the kernel's
// datagram to a host it has not met resolves it on the unit (its
// solicitation tagged) into a unicast entry; every IPv6 frame of
// the kernel's on the wire carries the tag (tshark). And ge-0/0/0.100
// (802.1Q tag 100): the kernel's solicitation for a neighbour leaves
// with the tag, and a host behind the port speaking through tag 100
// reaches the unit both ways (IPv6 echo, ARP), while another tag reaches
// nothing. Linux sends ND of its own: only the kernel's frames are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tests/e2e/bridge_lab.h"
#include "tests/e2e/inet_sockets.h"

using namespace inet_netns;
using namespace bridge_lab_ns;

namespace vlan6_netns_test {

const char *const PEER = PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/qinq_peer.py ";

// Datagrams of the kernel's to addr port 6046, every 150 ms until stop.
struct datagrams {
	libsyscall::conn &c;
	int fd;
	std::atomic<bool> stop{false};
	std::thread t;
	datagrams(libsyscall::conn &conn, const char *addr) : c(conn)
	{
		fd = inet_sockets::so_socket(c, sysabi::SYS_SOCK_DGRAM, 0, sysabi::SYS_AF_INET6);
		t = std::thread([this, addr] {
			inet_sockets::sin6 to = inet_sockets::sin6_of(addr, 6046);
			for (int i = 0; i < 200 && !stop && fd >= 0; i++) {
				(void)inet_sockets::so_sendto(c, fd, "vlan6", &to);
				std::this_thread::sleep_for(std::chrono::milliseconds(150));
			}
		});
	}
	~datagrams()
	{
		stop = true;
		t.join();
		if (fd >= 0)
			inet_sockets::so_close(c, fd);
	}
};

bool has(const std::vector<std::string> &m, const std::string &what)
{
	return std::any_of(m.begin(), m.end(), [&](const std::string &x) { return x.find(what) != std::string::npos; });
}

// ge-0/0/0.100 (802.1Q tag 100) with 2001:db8:100::1/64 (and with inet,
// 192.0.2.1/24), its host's TAP up.
void port_unit_100(bridge_lab &L, bool inet)
{
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);
	ASSERT_EQ(tnpe2e::set_u32(L.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(L.rtsock("unit add ge-0/0/0 100 vlan 100"), 0) << slurp(L.console);
	ASSERT_EQ(L.rtsock("family add ge-0/0/0 100 inet6"), 0) << slurp(L.console);
	ASSERT_EQ(L.rtsock("address add ge-0/0/0 100 inet6 2001:db8:100::1/64"), 0) << slurp(L.console);
	if (inet) {
		ASSERT_EQ(L.rtsock("family add ge-0/0/0 100 inet"), 0) << slurp(L.console);
		ASSERT_EQ(L.rtsock("address add ge-0/0/0 100 inet 192.0.2.1/24"), 0) << slurp(L.console);
	}
	ASSERT_EQ(L.host_up(0), 0);
}

TEST(Vlan6Netns, AServiceTaggedUnitCarriesIpv6BothWaysWithItsTag)
{
	INET_PEER_UP(p);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family add me0 100 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("address add me0 100 inet6 2001:db8:100::1/64"), 0) << slurp(p.console);

	// The kernel's IPv6 frames on the TAP (its target or source address
	// on the unit): source MAC, tag, ICMPv6 type, UDP port.
	tshark_capture shark(p.ns, "k4tap",
	    "-n -Y 'ipv6.src == 2001:db8:100::1 || icmpv6.nd.ns.target_address == 2001:db8:100::2' -T fields -E separator=@ "
	    "-e eth.src -e ieee8021ad.id -e icmpv6.type -e udp.dstport",
	    p.tmp.path + "/v6tags");

	std::string got;
	ASSERT_TRUE(wait_until(30000, [&] {
		got = p.peer_script("qinq_peer.py", "ping6 k4tap 88a8 100 2001:db8:100::2 2001:db8:100::1");
		return got.rfind("reply ", 0) == 0 && got.find("reply none") == std::string::npos;
	})) << got << slurp(p.console);
	// "reply MAC tag 88a8 100 na 88a8 100": Linux's entry for the kernel
	ASSERT_GE(got.size(), 23u) << got;
	const std::string kmac = got.substr(6, 17);
	EXPECT_EQ(got, "reply " + kmac + " tag 88a8 100 na 88a8 100");
	// Another tag or an 802.1Q one: nobody answers.
	EXPECT_EQ(p.peer_script("qinq_peer.py", "ping6 k4tap 88a8 200 2001:db8:100::2 2001:db8:100::1"), "na none");
	EXPECT_EQ(p.peer_script("qinq_peer.py", "ping6 k4tap 8100 100 2001:db8:100::2 2001:db8:100::1"), "na none");

	// The kernel's datagrams to a host it has not met (::3), until the
	// host has one: the kernel solicits it first.
	FILE *srv = popen(("ip netns exec " + p.ns + " " + PEER + "serve6 k4tap 88a8 100 2001:db8:100::3 6046 30").c_str(), "r");
	ASSERT_NE(srv, nullptr);
	char line[256] = {};
	ASSERT_NE(fgets(line, sizeof(line), srv), nullptr);
	ASSERT_STREQ(line, "ready\n");
	std::string udp;
	{
		datagrams d(p.c, "2001:db8:100::3");
		ASSERT_GE(d.fd, 0);
		udp = fgets(line, sizeof(line), srv) != nullptr ? line : "";
	}
	pclose(srv);
	EXPECT_EQ(udp, "udp " + kmac + " tag 88a8 100 ns 88a8 100\n") << slurp(p.console);

	// The kernel's entry for the host it solicited is resolved.
	std::string nb = p.rtsock_out("route get 2001:db8:100::3");
	EXPECT_NE(nb.find("rt-type 9 nexthop "), std::string::npos) << nb;
	EXPECT_NE(nb.find(" nh-type unicast gateway 2001:db8:100::3 "), std::string::npos) << nb;

	if (!shark.on())
		GTEST_SKIP() << "no tshark";
	auto mine = [&](const std::vector<std::string> &lines) {
		std::vector<std::string> v;
		std::copy_if(lines.begin(), lines.end(), std::back_inserter(v),
		    [&](const std::string &l) { return l.rfind(kmac + "@", 0) == 0; });
		return v;
	};
	auto m = mine(shark.lines_when([&](const std::vector<std::string> &l) {
		auto k = mine(l);
		return has(k, "@129@") && has(k, "@6046");
	}));
	ASSERT_FALSE(m.empty()) << "no frame of the kernel's seen";
	for (const std::string &l : m)
		EXPECT_EQ(l.substr(kmac.size(), 5), "@100@") << l;
	EXPECT_TRUE(has(m, "@129@")) << "no echo reply";
	EXPECT_TRUE(has(m, "@136@")) << "no advertisement";
	EXPECT_TRUE(has(m, "@135@")) << "no solicitation";
	EXPECT_TRUE(has(m, "@6046")) << "no datagram";
}

TEST(Vlan6Netns, APortsTaggedUnitSolicitsWithItsTag)
{
	bridge_lab L("vlan6-e2e", "vl6t", 1);
	if (!L.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_NO_FATAL_FAILURE(port_unit_100(L, false));
	tshark_capture shark(L.host[0], L.dev(0),
	    "-n -Y 'icmpv6.nd.ns.target_address == 2001:db8:100::2' -T fields -E separator=@ -e vlan.id -e icmpv6.type",
	    L.tmp.path + "/v6tags");
	if (!shark.on())
		GTEST_SKIP() << "no tshark";
	datagrams d(L.c, "2001:db8:100::2");
	ASSERT_GE(d.fd, 0);
	auto seen = shark.lines_when([](const std::vector<std::string> &l) { return !l.empty(); });
	ASSERT_FALSE(seen.empty()) << "no solicitation seen" << slurp(L.console);
	for (const std::string &l : seen)
		EXPECT_EQ(l, "100@135") << l;
}

TEST(Vlan6Netns, APortsTaggedUnitCarriesIpv6AndArpBothWaysWithItsTag)
{
	bridge_lab L("vlan6-e2e", "vl6r", 1);
	if (!L.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_NO_FATAL_FAILURE(port_unit_100(L, true));

	std::string got;
	ASSERT_TRUE(wait_until(30000, [&] {
		got = L.out(0, std::string(PEER) + "ping6 " + L.dev(0) + " 8100 100 2001:db8:100::2 2001:db8:100::1");
		return got.rfind("reply ", 0) == 0 && got.find("reply none") == std::string::npos;
	})) << got << slurp(L.console);
	ASSERT_GE(got.size(), 23u) << got;
	const std::string kmac = got.substr(6, 17);
	EXPECT_EQ(got, "reply " + kmac + " tag 8100 100 na 8100 100");
	EXPECT_EQ(L.out(0, std::string(PEER) + "arp " + L.dev(0) + " 8100 100 192.0.2.2 192.0.2.1"),
	    "is-at " + kmac + " tag 8100 100");
	// Another tag, or the unit's under another TPID: nobody answers.
	EXPECT_EQ(L.out(0, std::string(PEER) + "ping6 " + L.dev(0) + " 8100 200 2001:db8:100::2 2001:db8:100::1"), "na none");
	EXPECT_EQ(L.out(0, std::string(PEER) + "ping6 " + L.dev(0) + " 88a8 100 2001:db8:100::2 2001:db8:100::1"), "na none");
	EXPECT_EQ(L.out(0, std::string(PEER) + "arp " + L.dev(0) + " 8100 200 192.0.2.2 192.0.2.1"), "is-at none");
}

} // namespace vlan6_netns_test
