#ifndef _TESTS_SYS_NETBRIDGE_BRIDGE_TESTMOD_H_
#define _TESTS_SYS_NETBRIDGE_BRIDGE_TESTMOD_H_

// The record written to debug.brtest.cmd in build/kernel-ktestdom: what the
// switching daemon would ask of the kernel, one request a write. Shared by
// the kernel's handle and the host-side tests.
#include <cstdint>

namespace brtest_cmd {

enum op : uint32_t {
	VLAN_ADD = 1,      // name, tag, flags in vlan_id -> debug.brtest.vidx
	MEMBER = 2,        // port's unit 0 in VLAN vidx, by vlan_id (0 untagged)
	FLOOD = 3,         // port joins the flood route of vidx (tagged egress or not)
	MAC = 4,           // the MAC route of vidx to port
	STP = 5,           // port's spanning-tree state in instance 0 (vlan_id holds it)
	VLAN_DELETE = 6,   // vidx
	L3_UNIT = 7,       // device port's unit vlan_id becomes the layer-3 unit of vidx
	RECV_MAC = 8,      // the MAC route of vidx to the routing engine itself
};

struct cmd {
	uint32_t op;
	char port[16];
	char name[32];
	uint16_t vidx;
	uint16_t tag;
	uint16_t vlan_id;
	uint8_t tagged;
	uint8_t pad;
	uint8_t mac[6];
	uint8_t pad2[2];
};
static_assert(sizeof(cmd) == 68);

} // namespace brtest_cmd

#endif
