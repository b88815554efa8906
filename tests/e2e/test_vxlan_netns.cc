// VXLAN between build/kernel and a Linux vxlan device: the kernel's port
// ge-0/0/0 (198.51.100.1/24) on a TAP whose other end is in a Linux
// namespace (198.51.100.2/24) with vx0 (VNI 100, port 4789, 192.0.2.2/24).
// On the kernel, irb.100 (192.0.2.1/24) is the layer-3 unit of VLAN 100,
// whose flood composite's one member is the VPLS next hop of vtep.1, the
// endpoint unit of 198.51.100.2 in a VPLS table whose bridge domain has
// VNI 100, source 198.51.100.1 and port 4789; vtep.1's VXLAN route in that
// table gives the endpoint its next hop. The test plays the daemons
// on the routing socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;

namespace vxlan_netns_test {

const char *const IRB_MAC = "02:5e:00:00:00:99";

long field(const std::string &out, const std::string &name) { return rts_field(out, name); }

struct vxlan_lab {
	bridge_lab L{ "vxlan-e2e", "vxlt", 1 };
	l2_road road{ L };
	long vidx = -1, vtep = -1, vtep_nh = -1, tid = -1;
	int insert = 0;   // the domain puts the VLAN's tag inside

	std::string tool(const std::string &args) const { return road.rtsock_out(args); }
	std::string domain() const
	{
		return "vx+100 table " + std::to_string(tid) +
		    " config vx-a/vx vlan 100 vxlan-vni 100 vxlan-source 198.51.100.1 vxlan-port 4789 vxlan-encap-vlan " +
		    std::to_string(insert);
	}

	void kernel_side()
	{
		ASSERT_EQ(L.rtsock("family add ge-0/0/0 0 inet"), 0);
		ASSERT_EQ(L.rtsock("address add ge-0/0/0 0 inet 198.51.100.1/24"), 0);
		ASSERT_EQ(L.rtsock(std::string("device add irb lladdr ") + IRB_MAC), 0);
		ASSERT_EQ(L.rtsock("unit add irb 100"), 0);
		ASSERT_EQ(L.rtsock("family add irb 100 inet"), 0);
		ASSERT_EQ(L.rtsock("address add irb 100 inet 192.0.2.1/24"), 0);
		vidx = road.vlan_add("v100", 100);
		ASSERT_GT(vidx, 0);

		// the VPLS instance and its VXLAN domain
		ASSERT_EQ(L.rtsock("table add vx-a af 50 options 3"), 0);
		tid = field(tool("table get vx-a af 50"), "id");
		ASSERT_GT(tid, 0);
		const std::string t = std::to_string(tid);
		ASSERT_EQ(L.rtsock("bridge-domain add " + domain()), 0);

		// the endpoint of 198.51.100.2 and its VPLS next hop
		ASSERT_EQ(L.rtsock("device add vtep porttype 192 fpc 255 pic 0"), 0);
		ASSERT_EQ(L.rtsock("unit add vtep 1 vtep 198.51.100.2," + t + ",0"), 0);
		ASSERT_EQ(L.rtsock("family add vtep 1 vpls table " + t), 0);
		vtep = road.unit("vtep", 1);
		ASSERT_GT(vtep, 0);
		vtep_nh = field(tool("nexthop add-and-get type unicast family 50 ifl " + std::to_string(vtep) + " table " + t),
		    "index");
		ASSERT_GT(vtep_nh, 0);
		// the daemon's VXLAN route of the endpoint gives it its next hop
		char key[9];
		snprintf(key, sizeof(key), "%08lx", vtep);
		ASSERT_EQ(L.rtsock("route add 50:" + std::string(key) + "/32 table " + t + " rt-flags 0x1000020 owner " +
			      std::to_string(vtep) + " nexthop " + std::to_string(vtep_nh)),
		    0);

		// vtep.1's frames, untagged or tagged 100, are VLAN 100's; the VLAN
		// floods to it
		for (uint16_t id : { (uint16_t)0xffff, (uint16_t)100 }) {
			std::string key = road.unit_key(vtep) + "00010006" + l2_road::be16(id);
			std::string value = "0000" + l2_road::be16((uint16_t)vidx) + "0000000000000000";
			ASSERT_EQ(L.rtsock("route add 56:" + key + "/80 nh-type discard data " + l2_road::DATA_TYPE + ":" + value),
			    0);
		}
		long comp = field(tool("composite add-and-get family 55 func 1 members " + std::to_string(vtep_nh)), "index");
		ASSERT_GT(comp, 0);
		ASSERT_EQ(L.rtsock("route add 55:" + l2_road::be16((uint16_t)vidx) + "/16 nexthop " + std::to_string(comp)), 0);
		ASSERT_TRUE(road.l3_unit("irb", 100, (uint16_t)vidx, 100));
		uint8_t m[6];
		parse_mac(IRB_MAC, m);
		ASSERT_TRUE(road.recv_mac((uint16_t)vidx, m));
	}

	void linux_side()
	{
		ASSERT_EQ(L.host_up(0), 0);
		ASSERT_EQ(L.in(0, "ip addr add 198.51.100.2/24 dev " + L.dev(0)), 0);
		ASSERT_EQ(L.in(0, "ip link add vx0 type vxlan id 100 dstport 4789 local 198.51.100.2 remote 198.51.100.1 dev " +
			      L.dev(0)),
		    0);
		ASSERT_EQ(L.in(0, "ip addr add 192.0.2.2/24 dev vx0"), 0);
		ASSERT_EQ(L.in(0, "ip link set vx0 up"), 0);
		// the kernel learns the underlay neighbour
		ASSERT_TRUE(L.reaches(0, "198.51.100.1")) << slurp(L.console);
	}
	void up()
	{
		ASSERT_NO_FATAL_FAILURE(kernel_side());
		ASSERT_NO_FATAL_FAILURE(linux_side());
	}
};

#define VXLAN_LAB_UP(V, INSERT)                                                                             \
	vxlan_lab V;                                                                                        \
	V.insert = INSERT;                                                                                  \
	if (!V.L.ns_ok)                                                                                     \
		GTEST_SKIP() << "no network namespace here";                                              \
	ASSERT_TRUE(V.L.c.connected()) << slurp(V.L.console);                                               \
	if (V.L.in(0, "ip link add vxchk type vxlan id 1 dstport 4789") != 0)                              \
		GTEST_SKIP() << "no vxlan devices here";                                                    \
	V.L.in(0, "ip link del vxchk");                                                                     \
	ASSERT_NO_FATAL_FAILURE(V.up())

// Linux pings irb.100 across VXLAN: its ARP and echoes reach the IRB unit
// out of their encapsulation, and the kernel's answers reach vx0 inside
// it. With Linux's neighbour entry made by hand the kernel must ask: vx0
// receives the kernel's ARP request. On the wire (tshark) a 100-byte echo
// reply is 150 bytes of outer IPv4 and 130 of UDP, VNI 100, port 4789.
TEST(VxlanNetns, ALinuxVxlanDeviceReachesTheIrbUnitThroughAVtepUnit)
{
	VXLAN_LAB_UP(V, 0);
	bridge_lab &L = V.L;
	ASSERT_TRUE(L.reaches(0, "192.0.2.1")) << slurp(L.console);

	// the kernel's own ARP request, inside VXLAN: it has no neighbour for
	// 192.0.2.3, and Linux does not ask for 192.0.2.1
	ASSERT_EQ(L.in(0, "ip addr add 192.0.2.3/24 dev vx0"), 0);
	ASSERT_EQ(L.in(0, std::string("ip neigh replace 192.0.2.1 lladdr ") + IRB_MAC + " dev vx0 nud permanent"), 0);
	uint64_t rx0 = std::stoull("0" + L.out(0, "cat /sys/class/net/vx0/statistics/rx_packets"));
	const std::string fields = "-E occurrence=f -T fields -e ip.len -e udp.length -e udp.dstport -e vxlan.vni -e vlan.id -e icmp.type";
	{
		tshark_capture arp(L.host[0], "vx0", "-n -f arp -T fields -e arp.opcode -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4",
		    L.tmp.path + "/arp.txt");
		tshark_capture wire(L.host[0], L.dev(0), "-n -f 'udp port 4789 and src host 198.51.100.1' " + fields,
		    L.tmp.path + "/wire.txt");
		ASSERT_TRUE(L.reaches(0, "-I 192.0.2.3 -s 72 192.0.2.1")) << slurp(L.console);
		EXPECT_GT(std::stoull("0" + L.out(0, "cat /sys/class/net/vx0/statistics/rx_packets")), rx0);
		if (arp.on()) {
			std::string got = arp.wait_for("1\t192.0.2.1\t192.0.2.3");
			EXPECT_NE(got.find("1\t192.0.2.1\t192.0.2.3"), std::string::npos) << got << slurp(arp.err);
		}
		if (wire.on()) {
			std::string got = wire.wait_for("150\t130\t4789\t100\t\t0");
			EXPECT_NE(got.find("150\t130\t4789\t100\t\t0"), std::string::npos) << got << slurp(wire.err);
		}
	}

}

// A domain that puts the VLAN's tag inside: the kernel's 100-byte echo
// replies are 154 bytes of outer IPv4 and 134 of UDP, tag 100 inside
// (this Linux has no VLAN devices to take them).
TEST(VxlanNetns, WithTheTagInsideAHundredBytePayloadIs154BytesOfIpv4)
{
	VXLAN_LAB_UP(V, 1);
	bridge_lab &L = V.L;
	tshark_capture wire(L.host[0], L.dev(0),
	    "-n -f 'udp port 4789 and src host 198.51.100.1' -E occurrence=f -T fields -e ip.len -e udp.length -e "
	    "udp.dstport -e vxlan.vni -e vlan.id -e icmp.type",
	    L.tmp.path + "/tagged.txt");
	if (!wire.on())
		GTEST_SKIP() << "no tshark here";
	// Linux cannot read the kernel's tagged ARP reply; the kernel learnt
	// Linux from its request
	(void)L.in(0, "ping -c 1 -W 1 192.0.2.1");
	ASSERT_EQ(L.in(0, std::string("ip neigh replace 192.0.2.1 lladdr ") + IRB_MAC + " dev vx0 nud permanent"), 0);
	for (int i = 0; i < 10 && wire.text().find("154\t134\t4789\t100\t100\t0") == std::string::npos; i++)
		(void)L.in(0, "ping -c 1 -W 1 -s 72 192.0.2.1");
	std::string got = wire.wait_for("154\t134\t4789\t100\t100\t0");
	EXPECT_NE(got.find("154\t134\t4789\t100\t100\t0"), std::string::npos) << got << slurp(wire.err);
}

} // namespace vxlan_netns_test
