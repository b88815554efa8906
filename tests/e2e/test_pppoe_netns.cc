// PPPoE discovery on build/kernel with a scapy client on the TAP of "me0"
// and tshark reading the wire: a PADI reaches the daemon's raw interface
// socket (protocol 1) whole, with the unit it came in on, and the daemon's
// PADO leaves by that unit; session frames and frames behind three tags
// are not discovery; the queue's packet limit drops and counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

using namespace inet_netns;
using namespace sysabi;
using libsyscall::arg;

namespace pppoe_netns_test {

const char *SCAPY_PYTHON = "/usr/bin/python3";
bool have_scapy()
{
	return system((std::string(SCAPY_PYTHON) + " -c 'import scapy.layers.ppp' 2>/dev/null").c_str()) == 0 &&
	    system("command -v tshark >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> unhex(const std::string &h)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

std::string hex(const std::string &b)
{
	std::string h(b.size() * 2, '0');
	for (size_t i = 0; i < b.size(); i++)
		snprintf(&h[2 * i], 3, "%02x", (uint8_t)b[i]);
	return h;
}

struct pppoe_lab {
	inet_peer &p;
	uint32_t s = 0;
	explicit pppoe_lab(inet_peer &peer) : p(peer)
	{
		libsyscall::result r = p.c.call(CALL_socket,
		    { arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(SYS_RAWIF_PROTO_PPPOE) });
		EXPECT_EQ(r.error, 0);
		s = r.rv0;
	}
	~pppoe_lab() { p.c.call(CALL_close, { arg::value_of(s) }); }
	std::string peer_cmd(const std::string &args) const
	{
		return "ip netns exec " + p.ns + " " + SCAPY_PYTHON + " " + SOURCE_DIR + "/tests/e2e/peer/pppoe_peer.py " + args;
	}
	// The client sends; the frame it sent (hex), empty when it did not.
	std::string client_sends(const std::string &kind, const std::string &uniq, int n = 1) const
	{
		std::string o = netns_util::run_out(peer_cmd("send k4tap " + kind + " " + std::to_string(n) + " " + uniq) +
		    " 2>/dev/null");
		std::string want = "sent " + std::to_string(n) + " ";
		size_t at = o.rfind(want);
		if (at == std::string::npos)
			return "";
		std::string h = o.substr(at + want.size());
		while (!h.empty() && (h.back() == '\n' || h.back() == ' '))
			h.pop_back();
		return h;
	}
	// The next frame the daemon reads and its records, waiting up to
	// waits × 10 ms.
	int recv(std::string *data, std::vector<uint8_t> *control, int waits = 3000)
	{
		int e = SYS_EAGAIN;
		for (int i = 0; i < waits && e == SYS_EAGAIN; i++) {
			e = bridge_msg::recvmsg(p.c, s, data, control, SYS_MSG_DONTWAIT, 256, 256);
			if (e == SYS_EAGAIN)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return e;
	}
	std::string sysctl(const std::string &arg) const
	{
		program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", p.sock, "-n", arg });
		std::string o = r.out;
		while (!o.empty() && (o.back() == '\n' || o.back() == ' '))
			o.pop_back();
		return o;
	}
};

uint32_t ifindex_of(const std::vector<uint8_t> &control)
{
	if (control.size() < 20 || le32dec(control.data()) != 20 || le32dec(control.data() + 8) != SYS_RAWIF_CMSG_IFINDEX)
		return 0;
	return le32dec(control.data() + 12);
}

std::vector<uint8_t> ifindex_rec(uint32_t idx)
{
	return bridge_msg::control_rec(SYS_RAWIF_CMSG_IFINDEX, bridge_msg::cat(bridge_msg::le_u32(idx), bridge_msg::le_u32(0)));
}

#define PPPOE_LAB_UP(p, lab)                                                                      \
	if (!have_scapy())                                                                         \
		GTEST_SKIP() << "no scapy or tshark here";                                          \
	INET_PEER_UP(p);                                                                           \
	pppoe_lab lab{p}

TEST(PppoeNetns, DiscoveryReachesTheDaemonAndItsOfferLeavesByTheUnit)
{
	PPPOE_LAB_UP(p, lab);
	std::string sent = lab.client_sends("padi", "c0ffee01");
	ASSERT_FALSE(sent.empty());
	std::string frame;
	std::vector<uint8_t> control;
	ASSERT_EQ(lab.recv(&frame, &control), 0) << slurp(p.console);
	// the whole frame, its Ethernet header too (padding may follow)
	ASSERT_GE(hex(frame).size(), sent.size());
	EXPECT_EQ(hex(frame).substr(0, sent.size()), sent);
	long me0 = p.unit_index("me0", 0);
	ASSERT_GT(me0, 0);
	EXPECT_EQ(ifindex_of(control), (uint32_t)me0);

	// The daemon answers with a PADO to the client's MAC.
	std::string client = sent.substr(12, 12);
	std::string pado_hex = client + "020000000001" "8863" "1107" "0000" "0012" "0102" "0006" + hex("ac-e2e") + "0103" "0004" "c0ffee01";
	std::vector<uint8_t> pado = unhex(pado_hex);
	FILE *cap = popen(lab.peer_cmd("capture k4tap 30").c_str(), "r");
	ASSERT_NE(cap, nullptr);
	char line[512] = {};
	ASSERT_NE(fgets(line, sizeof(line), cap), nullptr);
	ASSERT_EQ(std::string(line), "ready\n");
	ASSERT_EQ(bridge_msg::sendmsg(p.c, lab.s, std::string(pado.begin(), pado.end()), ifindex_rec((uint32_t)me0)), 0)
	    << slurp(p.console);
	std::string got = fgets(line, sizeof(line), cap) != nullptr ? line : "";
	pclose(cap);
	std::string mac;
	for (size_t i = 0; i < 12; i += 2)
		mac += (i ? ":" : "") + client.substr(i, 2);
	EXPECT_EQ(got, "frame " + mac + ",0x07,0x0000,ac-e2e,c0ffee01\n");

	// A frame naming no unit is refused.
	EXPECT_EQ(bridge_msg::sendmsg(p.c, lab.s, std::string(pado.begin(), pado.end()), ifindex_rec(0x7fff0001)),
	    SYS_ENETDOWN);
}

TEST(PppoeNetns, OnlyDiscoveryFramesAreQueuedAndAFullQueueDrops)
{
	PPPOE_LAB_UP(p, lab);
	std::string frame;
	std::vector<uint8_t> control;
	// Session frames and discovery behind three tags are not for the
	// daemon; a PADI sent after them is the first frame it reads.
	ASSERT_FALSE(lab.client_sends("session", "aa000001").empty());
	ASSERT_FALSE(lab.client_sends("three", "aa000002").empty());
	std::string padi = lab.client_sends("padi", "aa000003");
	ASSERT_FALSE(padi.empty());
	ASSERT_EQ(lab.recv(&frame, &control), 0) << slurp(p.console);
	EXPECT_EQ(hex(frame).substr(0, padi.size()), padi);
	EXPECT_EQ(lab.recv(&frame, &control, 20), SYS_EAGAIN);

	// With the packet limit at 0 every PADI is dropped and counted.
	EXPECT_EQ(lab.sysctl("net.pppoe.pppoe_Q_maxpackets"), "200");
	long drops = strtol(lab.sysctl("net.pppoe.pppoe_Q_drops").c_str(), nullptr, 10);
	ASSERT_EQ(lab.sysctl("net.pppoe.pppoe_Q_maxpackets=0").empty(), false);
	ASSERT_FALSE(lab.client_sends("padi", "aa000004", 3).empty());
	long now = drops;
	for (int i = 0; i < 500 && now < drops + 3; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = strtol(lab.sysctl("net.pppoe.pppoe_Q_drops").c_str(), nullptr, 10);
	}
	EXPECT_EQ(now, drops + 3);
	EXPECT_EQ(lab.recv(&frame, &control, 20), SYS_EAGAIN);
	lab.sysctl("net.pppoe.pppoe_Q_maxpackets=200");
	padi = lab.client_sends("padi", "aa000005");
	ASSERT_EQ(lab.recv(&frame, &control), 0);
	EXPECT_EQ(hex(frame).substr(0, padi.size()), padi);
}

// The daemon's session 0x1234 on "me0" unit 0 with the client's MAC: the
// PPPoE device "pp0", its session unit 1 with LCP open, and the unit's
// inet family with IPCP open between 198.51.100.1 and 198.51.100.2.
::testing::AssertionResult session_up(inet_peer &p)
{
	std::string cmac = netns_util::run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	while (!cmac.empty() && (cmac.back() == '\n' || cmac.back() == ' '))
		cmac.pop_back();
	if (cmac.size() != 17u)
		return ::testing::AssertionFailure() << "client MAC " << cmac;
	for (const std::string &cmd : { std::string("family add me0 0 pppoe"), std::string("device add pp0"),
		 "unit add pp0 1 pppoe-options me0,0 pppoe-info 0,0x1234," + cmac + ",0,0,7,1,1 ppp lcp,5,1492",
		 std::string("family add pp0 1 inet"),
		 std::string("family change pp0 1 inet pointchange ppp ncp,9,5 ppp iffflags,4,0 ppp "
			     "addpeer,198.51.100.1,198.51.100.2") })
		if (p.rtsock(cmd) != 0)
			return ::testing::AssertionFailure() << cmd << ": " << slurp(p.console);
	return ::testing::AssertionSuccess();
}

// A PPPoE session on "me0" unit 0 as the daemon makes it (the PPPoE device
// "pp0", a session unit naming its underlying unit, the module's session
// record, LCP and IPCP opened by the daemon's records): the client's ICMP
// echo inside the session reaches the kernel and the reply leaves in the
// same session with the PPPoE length of its PPP frame; a frame of another
// session id is not taken. The client's PADT reaches the daemon, which
// ends the session: further echoes go unanswered.
TEST(PppoeNetns, SessionCarriesIpv4UntilAPadtEndsIt)
{
	PPPOE_LAB_UP(p, lab);
	const std::string kmac = p.resolved_kernel_mac();
	ASSERT_FALSE(kmac.empty());
	ASSERT_TRUE(session_up(p));

	auto echo = [&](const std::string &sid) {
		FILE *cap = popen(lab.peer_cmd("capture_session k4tap 8").c_str(), "r");
		char line[512] = {};
		if (cap == nullptr || fgets(line, sizeof(line), cap) == nullptr || std::string(line) != "ready\n") {
			if (cap != nullptr)
				pclose(cap);
			return std::string("no capture");
		}
		netns_util::run_out(lab.peer_cmd("echo k4tap " + kmac + " " + sid + " 198.51.100.2 198.51.100.1") + " 2>/dev/null");
		std::string got = fgets(line, sizeof(line), cap) != nullptr ? line : "";
		pclose(cap);
		return got;
	};
	// Length: PPP protocol (2), IPv4 header (20), ICMP (8) and the data.
	const std::string data = hex("pppoe-e2e");
	EXPECT_EQ(echo("0x1234"), "frame 0x1234,0x0021,198.51.100.1,198.51.100.2,0," + std::to_string(2 + 20 + 8 + 9) + "," +
	        data + "\n") << slurp(p.console);
	EXPECT_EQ(echo("0x1235"), "frame none\n");

	// The PADT goes to the daemon, which takes the session down.
	ASSERT_NE(netns_util::run_out(lab.peer_cmd("padt k4tap " + kmac + " 0x1234") + " 2>/dev/null").find("sent 1 "),
	    std::string::npos);
	std::string frame;
	std::vector<uint8_t> control;
	ASSERT_EQ(lab.recv(&frame, &control), 0) << slurp(p.console);
	ASSERT_GE(frame.size(), 20u);
	EXPECT_EQ(hex(frame.substr(12, 6)), "886311a71234");
	ASSERT_EQ(p.rtsock("family change pp0 1 inet pointchange ppp delpeer,198.51.100.1,198.51.100.2"), 0);
	ASSERT_EQ(p.rtsock("family delete pp0 1 inet"), 0) << p.rtsock_out("family delete pp0 1 inet");
	ASSERT_EQ(p.rtsock("unit delete pp0 1"), 0) << slurp(p.console);
	EXPECT_EQ(echo("0x1234"), "frame none\n");
}

// The session's MPLS family: it tells its maximum labels and the
// session's MTU less their room; once the daemon opens MPLSCP, a
// labelled route through the session sends the kernel's datagram inside
// the session with PPP protocol 0x0281, the label and the PPPoE length of
// its PPP frame.
TEST(PppoeNetns, LabelledRoutesThroughTheSession)
{
	PPPOE_LAB_UP(p, lab);
	ASSERT_TRUE(session_up(p));
	ASSERT_EQ(p.rtsock("family add pp0 1 mpls"), 0) << slurp(p.console);
	const std::string fam = " " + p.rtsock_out("family get pp0 1 mpls") + " ";
	EXPECT_NE(fam.find(" max-labels 3 "), std::string::npos) << fam;
	EXPECT_NE(fam.find(" mtu 1480 "), std::string::npos) << fam;
	ASSERT_EQ(p.rtsock("family change pp0 1 mpls pointchange ppp ncp,12,5 ppp iffflags,4,0"), 0) << slurp(p.console);
	const std::string unit = " " + p.rtsock_out("unit get pp0 1") + " ";
	const size_t at = unit.find(" index ");
	ASSERT_NE(at, std::string::npos) << unit;
	const std::string idx = unit.substr(at + 7, unit.find(' ', at + 7) - at - 7);
	ASSERT_EQ(p.rtsock_out("route add 203.0.113.0/24 gateway 198.51.100.2 ifl " + idx + " labels 3:700"), "")
	    << slurp(p.console);

	FILE *cap = popen(lab.peer_cmd("capture_session k4tap 8").c_str(), "r");
	ASSERT_TRUE(cap != nullptr);
	char line[512] = {};
	ASSERT_TRUE(fgets(line, sizeof(line), cap) != nullptr);
	ASSERT_EQ(std::string(line), "ready\n");
	const int fd = inet_sockets::so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	inet_sockets::sin4 far = inet_sockets::sin_of("203.0.113.9", 9);
	EXPECT_EQ(inet_sockets::so_sendto(p.c, fd, "pppoe-mpls", &far), 0) << slurp(p.console);
	std::string got = fgets(line, sizeof(line), cap) != nullptr ? line : "";
	pclose(cap);
	inet_sockets::so_close(p.c, fd);
	// PPP protocol (2), the label (4), IPv4 (20), UDP (8) and the data.
	EXPECT_EQ(got.rfind("frame 0x1234,0x0281,", 0), 0u) << got << slurp(p.console);
	EXPECT_NE(got.find(",203.0.113.9,," + std::to_string(2 + 4 + 20 + 8 + 10) + "," + hex("pppoe-mpls") + "\n"),
	    std::string::npos) << got;
	ASSERT_EQ(p.rtsock("family delete pp0 1 mpls"), 0) << slurp(p.console);
}

// The session's inet6 family: down (ENETDOWN) until the daemon opens
// IPV6CP and clears the family's down bit; then, with no neighbour
// discovery on the point-to-point session, the client's ICMPv6 echo to
// the kernel's address is answered inside the session with PPP protocol
// 0x0057, and a datagram to the remote prefix leaves the same way. A
// changed session (its peer item again) reports the family's next hops
// and keeps the traffic flowing. The destination route goes with its
// address; the unnumbered next hop stays for the next one.
TEST(PppoeNetns, SessionCarriesIpv6OverItsUnnumberedNextHop)
{
	PPPOE_LAB_UP(p, lab);
	const std::string kmac = p.resolved_kernel_mac();
	ASSERT_FALSE(kmac.empty());
	ASSERT_TRUE(session_up(p));
	ASSERT_EQ(p.rtsock("family add pp0 1 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("address add pp0 1 inet6 2001:db8:5::1/128 dest 2001:db8:5::/64"), 0) << slurp(p.console);
	const int fd = inet_sockets::so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	inet_sockets::sin6 far = inet_sockets::sin6_of("2001:db8:5::9", 9);
	EXPECT_EQ(inet_sockets::so_sendto(p.c, fd, "early", &far), SYS_ENETDOWN);
	// IPV6CP open but the family still down
	ASSERT_EQ(p.rtsock("family change pp0 1 inet6 pointchange ppp ncp,10,5"), 0) << slurp(p.console);
	EXPECT_EQ(inet_sockets::so_sendto(p.c, fd, "early", &far), SYS_ENETDOWN);
	ASSERT_EQ(p.rtsock("family change pp0 1 inet6 pointchange ppp iffflags,4,0"), 0) << slurp(p.console);

	auto capture = [&](const std::function<void()> &send) {
		FILE *cap = popen(lab.peer_cmd("capture_session k4tap 8 v6").c_str(), "r");
		char line[512] = {};
		if (cap == nullptr || fgets(line, sizeof(line), cap) == nullptr || std::string(line) != "ready\n") {
			if (cap != nullptr)
				pclose(cap);
			return std::string("no capture");
		}
		send();
		std::string got = fgets(line, sizeof(line), cap) != nullptr ? line : "";
		pclose(cap);
		return got;
	};
	auto echo = [&] {
		return capture([&] {
			netns_util::run_out(lab.peer_cmd("echo6 k4tap " + kmac + " 0x1234 2001:db8:5::2 2001:db8:5::1") +
			    " 2>/dev/null");
		});
	};
	auto datagram = [&] {
		return capture([&] { EXPECT_EQ(inet_sockets::so_sendto(p.c, fd, "pppoe-v6", &far), 0); });
	};
	// PPP protocol (2), IPv6 header (40), ICMPv6 echo (8) and the data.
	EXPECT_EQ(echo(), "frame 0x1234,0x0057,2001:db8:5::1,2001:db8:5::2,129," + std::to_string(2 + 40 + 8 + 10) + "\n")
	    << slurp(p.console);
	// UDP (8) and the data.
	EXPECT_EQ(datagram(), "frame 0x1234,0x0057,2001:db8:5::1,2001:db8:5::9,," + std::to_string(2 + 40 + 8 + 8) + "\n")
	    << slurp(p.console);

	std::string cmac = netns_util::run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	while (!cmac.empty() && (cmac.back() == '\n' || cmac.back() == ' '))
		cmac.pop_back();
	ASSERT_EQ(p.rtsock("unit change pp0 1 pppoe-options me0,0 pppoe-info 0,0x1234," + cmac + ",0,0,7,1,1 ppp lcp,5,1492"),
	    0) << slurp(p.console);
	EXPECT_EQ(datagram(), "frame 0x1234,0x0057,2001:db8:5::1,2001:db8:5::9,," + std::to_string(2 + 40 + 8 + 8) + "\n")
	    << slurp(p.console);

	ASSERT_EQ(p.rtsock("address delete pp0 1 inet6 2001:db8:5::1/128 dest 2001:db8:5::/64"), 0) << slurp(p.console);
	EXPECT_NE(inet_sockets::so_sendto(p.c, fd, "gone", &far), 0);
	ASSERT_EQ(p.rtsock("address add pp0 1 inet6 2001:db8:6::1/128 dest 2001:db8:6::/64"), 0) << slurp(p.console);
	far = inet_sockets::sin6_of("2001:db8:6::9", 9);
	EXPECT_EQ(datagram(), "frame 0x1234,0x0057,2001:db8:6::1,2001:db8:6::9,," + std::to_string(2 + 40 + 8 + 8) + "\n")
	    << slurp(p.console);
	inet_sockets::so_close(p.c, fd);
	ASSERT_EQ(p.rtsock("address delete pp0 1 inet6 2001:db8:6::1/128 dest 2001:db8:6::/64"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family delete pp0 1 inet6"), 0) << slurp(p.console);
}

} // namespace pppoe_netns_test
