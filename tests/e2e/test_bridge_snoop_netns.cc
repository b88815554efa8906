// IGMP snooping with Linux on the ports: two hosts in their own namespaces
// on the TAP backends of two bridged ports of VLAN 100, which snoops IGMP.
// While a snooping daemon (a raw-interface socket of protocol 16, opened
// through the system-call bridge) listens, a host's membership report
// reaches it and not the other host; once it is gone, the reports are bridged like any frame.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;

namespace bridge_snoop_netns_test {

constexpr int PORTS = 2;
constexpr uint16_t VLAN_IGMP_SNOOPING = 0x100;
constexpr uint16_t VLAN_MLD_SNOOPING = 0x200;

// Host i joins a group: Linux sends its membership reports at once.
void join(bridge_lab &L, int i, const char *group)
{
	L.in(i, std::string(PYTHON3) + " -c \"import socket,struct,time; s=socket.socket(socket.AF_INET,"
	    "socket.SOCK_DGRAM); s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,struct.pack('4s4s',"
	    "socket.inet_aton('" + group + "'),socket.inet_aton('192.0.2.1" + std::to_string(i) + "'))); time.sleep(0.5)\"");
}

// Whether a frame the test takes came to the daemon's socket.
template <typename Want> bool daemon_got(libsyscall::conn &c, uint32_t s, Want want)
{
	for (int k = 0; k < 400; k++) {
		std::string data;
		std::vector<uint8_t> control;
		if (bridge_msg::recvmsg(c, s, &data, &control, sysabi::SYS_MSG_DONTWAIT, 2048, 256) != 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			continue;
		}
		const auto *p = (const uint8_t *)data.data();
		if (want(p, data.size()))
			return true;
	}
	return false;
}

// The lab: both ports in VLAN 100 with the flags, both hosts up, the
// switching daemon answering, and a snooping daemon's socket of proto.
#define SNOOP_LAB_UP(L, NAME, TAP, FLAGS, PROTO, DAEMON, S)                                                  \
	bridge_lab L(NAME, TAP, PORTS);                                                                      \
	if (!L.ns_ok)                                                                                        \
		GTEST_SKIP() << "no network namespace here";                                               \
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);                                                    \
	uint16_t vidx_ = 0;                                                                                  \
	libsyscall::conn DAEMON;                                                                             \
	uint32_t S = 0;                                                                                      \
	ASSERT_NO_FATAL_FAILURE(configure(L, FLAGS, &vidx_, DAEMON, PROTO, &S));                             \
	switching_daemon sd_(L, vidx_, PORTS);                                                               \
	ASSERT_TRUE(sd_.up())

void open_daemon(bridge_lab &L, libsyscall::conn &c, int proto, uint32_t *s);

void configure(bridge_lab &L, uint16_t flags, uint16_t *vidx, libsyscall::conn &c, int proto, uint32_t *s)
{
	for (int i = 0; i < PORTS; i++)
		ASSERT_EQ(L.rtsock("family add ge-0/0/" + std::to_string(i) + " 0 55"), 0);
	l2_road road(L);
	long v = road.vlan_add("v100", 100, flags);
	ASSERT_GT(v, 0);
	*vidx = (uint16_t)v;
	for (int i = 0; i < PORTS; i++) {
		ASSERT_TRUE(road.member(i, 0, *vidx));
		ASSERT_TRUE(road.flood(i, *vidx, false));
		ASSERT_EQ(L.host_up(i), 0);
		ASSERT_EQ(L.in(i, "ip addr add 192.0.2.1" + std::to_string(i) + "/24 dev " + L.dev(i)), 0);
	}
	open_daemon(L, c, proto, s);
}

void open_daemon(bridge_lab &L, libsyscall::conn &c, int proto, uint32_t *s)
{
	std::string err;
	ASSERT_TRUE(c.connect(L.sock, err)) << err;
	libsyscall::result r = c.call(sysabi::CALL_socket, { libsyscall::arg::value_of(sysabi::SYS_AF_RAWIF),
		libsyscall::arg::value_of(sysabi::SYS_SOCK_RAW), libsyscall::arg::value_of(proto) });
	ASSERT_EQ(r.error, 0);
	*s = r.rv0;
}

TEST(BridgeSnoopNetns, AHostsMembershipReportReachesTheListeningDaemonOnly)
{
	SNOOP_LAB_UP(L, "snoop-e2e", "snt", VLAN_IGMP_SNOOPING, SYS_RAWIF_PROTO_IGMP, daemon, s);

	// the other host hears nothing of the report while the daemon listens
	FILE *cap = popen(("ip netns exec " + L.host[1] + " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/l2_peer.py capture " +
	                      L.dev(1) + " 0800 3")
	                      .c_str(),
	    "r");
	char line[64] = {};
	ASSERT_TRUE(cap != nullptr && fgets(line, sizeof(line), cap) != nullptr) << line;
	join(L, 0, "239.1.2.3");
	EXPECT_TRUE(daemon_got(daemon, s, [](const uint8_t *p, size_t n) {
		return n >= 34 && p[12] == 0x08 && p[13] == 0x00 && p[14 + 9] == 2;
	})) << slurp(L.console);
	char got[4096] = {};
	std::string heard = fgets(got, sizeof(got), cap) != nullptr ? got : "";
	pclose(cap);
	EXPECT_EQ(heard.rfind("frame none", 0), 0u) << heard;

	// without a daemon the reports are bridged
	daemon.call(sysabi::CALL_close, { libsyscall::arg::value_of(s) });
	daemon.close();
	cap = popen(("ip netns exec " + L.host[1] + " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/l2_peer.py capture " +
	                L.dev(1) + " 0800 10")
	                .c_str(),
	    "r");
	ASSERT_TRUE(cap != nullptr && fgets(line, sizeof(line), cap) != nullptr) << line;
	join(L, 0, "239.1.2.4");
	heard = fgets(got, sizeof(got), cap) != nullptr ? got : "";
	pclose(cap);
	// the frame's IP protocol (byte 23) is IGMP
	ASSERT_EQ(heard.rfind("frame ", 0), 0u) << heard;
	EXPECT_EQ(heard.substr(6 + 2 * 23, 2), "02") << heard;
}

// The MLD reports Linux sends when a host's IPv6 comes up carry their
// router alert in a hop-by-hop header: the listening MLD daemon of an
// MLD-snooping VLAN gets them.
TEST(BridgeSnoopNetns, LinuxsMldReportsReachTheMldDaemon)
{
	SNOOP_LAB_UP(L, "mld-e2e", "smt", VLAN_MLD_SNOOPING, SYS_RAWIF_PROTO_MLD, daemon, s);
	ASSERT_EQ(L.in(0, "sysctl -w net.ipv6.conf.all.disable_ipv6=0"), 0);
	L.in(0, "sysctl -w net.ipv6.conf." + L.dev(0) + ".disable_ipv6=0");
	L.in(0, "ip -6 addr add 2001:db8::10/64 dev " + L.dev(0));
	EXPECT_TRUE(daemon_got(daemon, s, [](const uint8_t *p, size_t n) {
		// IPv6, a hop-by-hop header, then an MLDv2 report (143) or an MLDv1 one (131)
		return n >= 14 + 48 + 1 && p[12] == 0x86 && p[13] == 0xdd && p[14 + 6] == 0 && p[14 + 40] == 58 &&
		    (p[14 + 48] == 143 || p[14 + 48] == 131);
	})) << slurp(L.console);
}

} // namespace bridge_snoop_netns_test
