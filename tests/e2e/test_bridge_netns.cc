// Bridging with Linux on both sides: four Linux hosts, each in its own
// network namespace on the TAP backend of one kernel port; two share VLAN
// 100 untagged, the third is in VLAN 200, the fourth is a tagged member of
// VLAN 100 that only listens and sends raw frames. The test plays the
// switching daemon on build/kernel's routing socket: it reads the learn
// messages of raw-interface protocol 13 and installs the MAC routes they
// ask for.
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;
using namespace sysabi;
using libsyscall::arg;

namespace bridge_netns_test {

constexpr int PORTS = 4;

// The kernel, its ports in VLANs 100 (ports 0 and 1 untagged, 3 tagged)
// and 200 (port 2), and the hosts configured.
#define BRIDGE_LAB_UP(L, V)                                                                                 \
	bridge_lab L("br-e2e", "brt", PORTS);                                                               \
	if (!L.ns_ok)                                                                                       \
		GTEST_SKIP() << "no network namespace here";                                              \
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);                                                   \
	uint16_t V = 0;                                                                                     \
	ASSERT_NO_FATAL_FAILURE(configure(L, &V))

void configure(bridge_lab &L, uint16_t *v100)
{
	for (int i = 0; i < PORTS; i++) {
		std::string port = "ge-0/0/" + std::to_string(i);
		ASSERT_EQ(L.rtsock("family add " + port + " 0 55"), 0) << port;
	}
	l2_road road(L);
	uint16_t v[2];
	for (int k = 0; k < 2; k++) {
		long idx = road.vlan_add(k == 0 ? "v100" : "v200", k == 0 ? 100 : 200);
		ASSERT_GT(idx, 0);
		v[k] = (uint16_t)idx;
	}
	*v100 = v[0];
	struct {
		int port;
		uint16_t vlan_id, vidx;
		bool tagged;
	} members[] = { { 0, 0, v[0], false }, { 1, 0, v[0], false }, { 2, 0, v[1], false }, { 3, 100, v[0], true } };
	for (auto &m : members) {
		ASSERT_TRUE(road.member(m.port, m.vlan_id, m.vidx)) << m.port;
		ASSERT_TRUE(road.flood(m.port, m.vidx, m.tagged)) << m.port;
	}
	const char *addr[PORTS] = { "192.0.2.10/24", "192.0.2.11/24", "192.0.2.12/24", nullptr };
	for (int i = 0; i < PORTS; i++) {
		ASSERT_EQ(L.host_up(i), 0) << L.dev(i);
		if (addr[i] != nullptr) {
			ASSERT_EQ(L.in(i, std::string("ip addr add ") + addr[i] + " dev " + L.dev(i)), 0);
		}
	}
}

TEST(BridgeNetns, TwoHostsOfAVlanPingThroughTheKernelAndAThirdSeesNothing)
{
	BRIDGE_LAB_UP(L, v100);
	uint64_t quiet = L.rx_packets(2);
	switching_daemon d(L, v100, PORTS, 3);
	ASSERT_TRUE(d.up());

	// The first frames flood (the ARP broadcast, the echo to a MAC not yet
	// installed): the tagged member hears the echo with the tag of VLAN 100.
	tshark_capture shark(L.host[3], "brt3", "-Y arp -T fields -e vlan.id -e arp.opcode", L.tmp.path + "/tags");
	ASSERT_TRUE(L.ping(0, "192.0.2.11")) << slurp(L.console);
	if (shark.on()) {
		// what it captured is written out as it goes (-l), in its own time
		std::string tags = shark.wait_for("100\t1");
		EXPECT_NE(tags.find("100\t1"), std::string::npos) << "[" << tags << "] rx3=" << L.rx_packets(3);
	}

	// Both sources were asked to be learnt, each on its own port.
	std::map<std::string, uint32_t> asked = d.seen();
	ASSERT_EQ(asked.count(L.mac(0)), 1u);
	ASSERT_EQ(asked.count(L.mac(1)), 1u);
	EXPECT_NE(asked[L.mac(0)], asked[L.mac(1)]);

	// With both MACs installed the tagged member hears none of the pings.
	uint64_t listener = L.rx_packets(3);
	EXPECT_TRUE(L.ping(1, "192.0.2.10", 5));
	EXPECT_EQ(L.rx_packets(3), listener);
	EXPECT_EQ(L.rx_packets(2), quiet) << "the host of VLAN 200 received frames of VLAN 100";
	EXPECT_FALSE(L.ping(2, "192.0.2.10", 1));

	// A tagged frame of the listener reaches port 0 untagged (the capture
	// may start late on a loaded machine: the exchange is tried again).
	std::string got;
	for (int i = 0; i < 3 && got.find("frame ffffffffffff025e000000bb88b5") == std::string::npos; i++)
		got = L.out(0, std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/l2_peer.py capture brt0 88b5 5 &"
		    " sleep 1; ip netns exec " + L.host[3] + " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/bridge_peer.py send brt3 "
		    "ffffffffffff025e000000bb8100006488b5" + std::string(92, '0') + " 1; wait");
	EXPECT_NE(got.find("frame ffffffffffff025e000000bb88b5"), std::string::npos) << got;
}

TEST(BridgeNetns, ABlockingPortDropsAndBadFramesAreCounted)
{
	BRIDGE_LAB_UP(L, v100);
	switching_daemon d(L, v100, PORTS, 3);
	ASSERT_TRUE(d.up());
	ASSERT_TRUE(L.reaches(0, "192.0.2.11")) << slurp(L.console);
	l2_road road(L);
	ASSERT_TRUE(road.stp(1, l2_road::STP_BLOCKING));
	EXPECT_FALSE(L.ping(0, "192.0.2.11", 2));
	ASSERT_TRUE(road.stp(1, l2_road::STP_FORWARDING));
	EXPECT_TRUE(L.reaches(0, "192.0.2.11"));

	// Wrong TPIDs, a tag of no VLAN of the port, runts, and a flood of
	// sources: counted and dropped or bounded; the bridge goes on. The
	// counters are the tagged port's.
	ASSERT_EQ(tnpe2e::set_u32(L.c, "debug.bridge.stats.ifl_index", (uint32_t)road.unit(l2_road::port(3))), 0);
	const char *const RECEIVED = "packets received", *const NO_MEMBER = "packets with vmember lookup failures";
	const std::string dst = "ffffffffffff", src = "025e000000aa";
	const std::string frames[] = {
		dst + src + "9100" "0064" "0800" + std::string(92, '0'),   // another TPID on a tagged port
		dst + src + "8100" "00c8" "0800" + std::string(92, '0'),   // VLAN 200 on port 3
		dst + src + "8100",                                        // a runt the controller drops
	};
	for (const std::string &f : frames)
		EXPECT_EQ(L.out(3, std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/bridge_peer.py send brt3 " + f + " 5"),
		    "sent 5");
	EXPECT_EQ(L.out(0, std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/bridge_peer.py flood brt0 2000"),
	    "sent 2000");
	// The wrong TPIDs and the foreign VLAN, once the kernel has taken them in.
	EXPECT_TRUE(wait_until(30000, [&] { return bridge_counter(L.c, NO_MEMBER) >= 10u; }))
	    << bridge_counter(L.c, NO_MEMBER);
	EXPECT_LE(bridge_counter(L.c, RECEIVED), 10u + 5u);
	EXPECT_TRUE(L.reaches(0, "192.0.2.11")) << slurp(L.console);
}

// Learning switched off on port 1 (item 247, option 1): its hosts' MACs
// are never asked to be learnt, while port 0's are, and the ping still
// gets through by flooding. With port 1 blocking, a BPDU its host sends
// still reaches the spanning-tree daemon's socket (raw-interface protocol 7).
TEST(BridgeNetns, LearningOffOnAPortAndABpduOnABlockedPort)
{
	BRIDGE_LAB_UP(L, v100);
	ASSERT_EQ(L.rtsock("family change ge-0/0/1 0 55 esw 1:1"), 0);
	switching_daemon d(L, v100, PORTS, 3);
	ASSERT_TRUE(d.up());
	ASSERT_TRUE(L.reaches(1, "192.0.2.10")) << slurp(L.console);
	EXPECT_TRUE(wait_until(10000, [&] { return d.seen().count(L.mac(0)) == 1; }));
	EXPECT_EQ(d.seen().count(L.mac(1)), 0u) << "a MAC of the port without learning was asked for";

	l2_road road(L);
	ASSERT_TRUE(road.stp(1, l2_road::STP_BLOCKING));
	libsyscall::conn stp;
	std::string err;
	ASSERT_TRUE(stp.connect(L.sock, err)) << err;
	libsyscall::result r = stp.call(CALL_socket, { arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW),
		arg::value_of(SYS_RAWIF_PROTO_STP) });
	ASSERT_EQ(r.error, 0);
	// to the bridge group address, 802.3 length 38, LLC 42 42 03, a configuration BPDU
	const std::string bpdu = "0180c2000000025e000000cc0026424203" + std::string(70, '0') + std::string(18, '0');
	bool got = false;
	for (int i = 0; i < 20 && !got; i++) {
		L.out(1, std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/bridge_peer.py send brt1 " + bpdu + " 1");
		for (int k = 0; k < 50 && !got; k++) {
			std::string data;
			std::vector<uint8_t> control;
			if (bridge_msg::recvmsg(stp, (uint32_t)r.rv0, &data, &control, SYS_MSG_DONTWAIT, 2048, 256) == 0)
				got = data.find("\x42\x42\x03") != std::string::npos;
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	EXPECT_TRUE(got) << "no BPDU on the blocked port reached protocol 7";
	stp.close();
}

// A customer frame the kernel sends into a backbone bridge domain leaves
// the backbone port as 802.1ah: Linux's capture decodes the I-TAG and its
// service id, untagged and with a backbone VLAN tag.
TEST(BridgeNetns, PbbFrameIntoTheBackbone)
{
	bridge_lab L("br-e2e", "brt", PORTS, KERNEL_KTESTDOM_BIN);
	if (!L.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);
	if (!have("tshark"))
		GTEST_SKIP() << "no tshark here";
	// the backbone port's host: the capture's side
	ASSERT_EQ(sh("ip netns exec " + L.ns + " ip link set brt1 netns " + L.host[1]), 0);
	L.in(1, "sysctl -w net.ipv6.conf.all.disable_ipv6=1");
	ASSERT_EQ(L.in(1, "ip link set brt1 up"), 0);
	tshark_capture cap(L.host[1], "brt1", "-Y ieee8021ah -T fields -e vlan.id -e ieee8021ah.isid -e eth.dst",
	    L.tmp.path + "/pbb", 30);
	brtest_cmd::cmd a = req(brtest_cmd::PBB_SEND, "ge-0/0/0", 0x1234);
	snprintf(a.name, sizeof(a.name), "%s", "ge-0/0/1");
	const uint8_t bda[6] = { 0x02, 0x5e, 0, 0, 0x53, 0x77 };
	memcpy(a.mac, bda, 6);
	std::string got;
	bool both = false;
	// tshark may print a frame a while after it: send until it shows both
	for (int i = 0; i < 60 && !both; i++) {
		for (uint16_t tag : { 0, 300 }) {
			a.tag = tag;
			ASSERT_EQ(L.cmd(a), 0) << slurp(L.console);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		got = cap.text();
		both = got.find("\t4660\t02:5e:00:00:53:77") != std::string::npos &&
		    got.find("300\t4660\t02:5e:00:00:53:77") != std::string::npos;
	}
	cap.stop();
	EXPECT_TRUE(both) << "[" << got << "] " << read_file(cap.err) << " rx1=" << L.rx_packets(1);
}

} // namespace bridge_netns_test
