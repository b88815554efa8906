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

// The CFM daemon's frame of a customer service instance, sent on a
// raw-interface socket over a backbone (le) next hop, leaves the backbone
// port as 802.1ah: Linux's capture decodes the I-TAG and its service id,
// untagged from one backbone domain and with the backbone VLAN tag of
// another. Everything is set up on the routing socket: a VPLS instance
// whose families the daemon binds, customer and backbone bridge domains,
// the ISID bindings, the le next hop with the backbone address, and the
// backbone routes to the port.
TEST(BridgeNetns, PbbFrameIntoTheBackbone)
{
	bridge_lab L("br-e2e", "brt", PORTS);
	if (!L.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);
	if (!have("tshark"))
		GTEST_SKIP() << "no tshark here";
	l2_road road(L);
	ASSERT_EQ(L.rtsock("table add pbb af 50 options 1"), 0) << slurp(L.console);
	const long tid = rts_field(road.rtsock_out("table get pbb af 50"), "id");
	ASSERT_GT(tid, 0);
	const std::string table = " table " + std::to_string(tid);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(L.rtsock("family add " + l2_road::port(i) + " 0 50" + table), 0) << i;
	const long cu = road.unit(l2_road::port(0)), bu = road.unit(l2_road::port(1));
	ASSERT_GT(cu, 0);
	ASSERT_GT(bu, 0);
	const std::string bda = "02:5e:00:00:53:77";
	// Two customer instances (ISIDs 0x1234 and 0x1235) of port 0, each bound
	// to a backbone domain of its own: one untagged, one with VLAN 300.
	struct service {
		uint32_t isid;
		const char *vlan;
		long cbd, bbd;
	} svc[] = { { 0x1234, "", 0, 0 }, { 0x1235, " vlan 300", 0, 0 } };
	long out_nh = rts_field(road.rtsock_out("nexthop add-and-get type unicast family 50" + table + " ifl " +
				    std::to_string(bu)),
	    "index");
	ASSERT_GT(out_nh, 0);
	for (service &v : svc) {
		const std::string n = std::to_string(v.isid);
		v.cbd = rts_field(road.rtsock_out("bridge-domain add-and-get c" + n + table + " config pbb/c" + n + " isid " + n),
		    "index");
		v.bbd = rts_field(road.rtsock_out("bridge-domain add-and-get b" + n + table + " config pbb/b" + n + v.vlan),
		    "index");
		ASSERT_GT(v.cbd, 0) << n;
		ASSERT_GT(v.bbd, 0) << n;
		ASSERT_EQ(L.rtsock("binding add ifl " + std::to_string(cu) + " kind isid isid " + n + " bd 32768 pbn-bd " +
			      std::to_string(v.bbd)),
		    0)
		    << n;
		uint8_t mac[6];
		parse_mac(bda, mac);
		ASSERT_EQ(L.rtsock("route add 50:" + l2_road::be16((uint16_t)v.bbd) + "0000" + hex_of(mac, 6) + "/80" + table +
			      " nexthop " + std::to_string(out_nh)),
		    0)
		    << n;
	}
	// the backbone next hop is bound to a device of the le type
	ASSERT_EQ(L.rtsock("device add lt-0/0/0 porttype 141 fpc 255 lladdr 02:5e:00:00:53:01"), 0);
	const std::string dev = road.rtsock_out("device get lt-0/0/0");
	const long le = rts_field(road.rtsock_out("nexthop add-and-get type le family 50" + table + " le-addr " + bda +
				      " li-value 0 le-seq 0 pip-index " + std::to_string(rts_field(dev, "index")) +
				      " pip-gen " + std::to_string(rts_field(dev, "generation"))),
	    "index");
	ASSERT_GT(le, 0) << dev;
	EXPECT_NE(road.rtsock_out("nexthop get index " + std::to_string(le)).find(" le-addr " + bda), std::string::npos);

	// the backbone port's host: the capture's side
	ASSERT_EQ(sh("ip netns exec " + L.ns + " ip link set brt1 netns " + L.host[1]), 0);
	L.in(1, "sysctl -w net.ipv6.conf.all.disable_ipv6=1");
	ASSERT_EQ(L.in(1, "ip link set brt1 up"), 0);
	tshark_capture cap(L.host[1], "brt1", "-Y ieee8021ah -T fields -e vlan.id -e ieee8021ah.isid -e eth.dst",
	    L.tmp.path + "/pbb", 30);
	libsyscall::result r = L.c.call(CALL_socket,
	    { arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(SYS_RAWIF_PROTO_CFM) });
	ASSERT_EQ(r.error, 0);
	// a CFM frame of the customer's: its unit, its instance's bridge domain
	// as the VLAN index, the backbone next hop
	const std::string frame =
	    std::string("\x02\x5e\x00\x00\x00\x99\x02\x5e\x00\x00\x00\x98\x89\x02", 14) + std::string(50, '\0');
	using bridge_msg::cat;
	using bridge_msg::control_rec;
	using bridge_msg::le_u16;
	using bridge_msg::le_u32;
	std::string got;
	bool both = false;
	// tshark may print a frame a while after it: send until it shows both
	for (int i = 0; i < 60 && !both; i++) {
		for (const service &v : svc) {
			std::vector<uint8_t> control = cat(cat(control_rec(SYS_RAWIF_CMSG_IFINDEX, cat(le_u32((uint32_t)cu), le_u32(0))),
						       control_rec(SYS_RAWIF_CMSG_VIDX, le_u16((uint16_t)v.cbd))),
			    control_rec(SYS_RAWIF_CMSG_L2CTRL,
				cat(cat(le_u16(SYS_RAWIF_L2CTRL_NEXTHOP_IDX), le_u16(4)), le_u32((uint32_t)le))));
			ASSERT_EQ(bridge_msg::sendmsg(L.c, (uint32_t)r.rv0, frame, control), 0) << slurp(L.console);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		got = cap.text();
		both = got.find("\t4660\t" + bda) != std::string::npos && got.find("300\t4661\t" + bda) != std::string::npos;
	}
	cap.stop();
	EXPECT_TRUE(both) << "[" << got << "] " << read_file(cap.err) << " rx1=" << L.rx_packets(1);
}

} // namespace bridge_netns_test
