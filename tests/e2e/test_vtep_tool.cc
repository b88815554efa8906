// VXLAN tunnel-endpoint units made with build/tools/rtsock on a running
// build/kernel: one unit per (logical router, layer-2 table, remote
// address), a reused key refused, only the VPLS family taken.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class VtepTool : public rtsock_tool_test {};

// Item 384: remote address, layer-2 table, layer-3 table.
const std::string OPTS_A = "vtep", OPTS_A_VAL = "198.51.100.7,5,0", OPTS_B_VAL = "198.51.100.8,5,0";

TEST_F(VtepTool, AReusedKeyIsRefusedAndOnlyVplsIsTaken)
{
	run_steps({
		// an endpoint device sits on the routing engine itself
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "0", "pic", "0" }, 1, "EINVAL" },
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "4" }, 1, "EINVAL" },
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "0" }, 0, "" },
		{ { "unit", "add", "vtep", "1", OPTS_A, OPTS_A_VAL }, 0, "" },
		{ { "unit", "add", "vtep", "2", OPTS_A, OPTS_A_VAL }, 1, "EBUSY" },
		{ { "unit", "add", "vtep", "2", OPTS_A, OPTS_B_VAL }, 0, "" },
		// no options: the key of address 0 and table 0, free once
		{ { "unit", "add", "vtep", "3" }, 0, "" },
		{ { "unit", "add", "vtep", "4" }, 1, "EBUSY" },
		{ { "family", "add", "vtep", "1", "inet" }, 1, "EPFNOSUPPORT" },
		{ { "unit", "get", "vtep", "2" }, 0, "" },
		{ { "unit", "get", "vtep", "4" }, 1, "" },
		// a change keeps the options the unit was added with
		{ { "unit", "change", "vtep", "2", OPTS_A, "198.51.100.9,5,0" }, 0, "" },
		{ { "unit", "add", "vtep", "6", OPTS_A, "198.51.100.9,5,0" }, 0, "" },
		{ { "unit", "add", "vtep", "7", OPTS_A, OPTS_B_VAL }, 1, "EBUSY" },
		// a unit goes after its family
		{ { "family", "add", "vtep", "1", "vpls" }, 0, "" },
		{ { "unit", "delete", "vtep", "1" }, 1, "EBUSY" },
		{ { "family", "delete", "vtep", "1", "vpls" }, 0, "" },
		// the key of a deleted unit is free again once its delete is read
		{ { "unit", "delete", "vtep", "1" }, 0, "" },
		{ { "unit", "add", "vtep", "5", OPTS_A, OPTS_A_VAL }, 0, "" },
		// a second endpoint device would need a key tree of its own
		{ { "device", "add", "vtep1", "porttype", "192", "fpc", "255", "pic", "0" }, 1, "EEXIST" },
		{ { "unit", "delete", "vtep", "2" }, 0, "" },
		{ { "unit", "delete", "vtep", "3" }, 0, "" },
		{ { "unit", "delete", "vtep", "5" }, 0, "" },
		{ { "unit", "delete", "vtep", "6" }, 0, "" },
		{ { "device", "delete", "vtep" }, 0, "" },
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "1" }, 0, "" },
		{ { "unit", "add", "vtep", "1", OPTS_A, OPTS_A_VAL }, 0, "" },
	});
}

// A refused key names itself and its holder on the kernel's log: the
// logical router, the remote address and the layer-2 table.
TEST_F(VtepTool, AReusedKeyIsLoggedWithItsHolder)
{
	const std::string sysctl = std::string(BUILD_DIR) + "/tools/sysctl --socket " + k.sock;
	ASSERT_EQ(std::system((sysctl + " kern.configured_log_level=7 >/dev/null").c_str()), 0);
	run_steps({
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "0" }, 0, "" },
		{ { "unit", "add", "vtep", "1", OPTS_A, OPTS_A_VAL }, 0, "" },
		{ { "unit", "add", "vtep", "2", OPTS_A, OPTS_A_VAL }, 1, "EBUSY" },
	});
	// (the tool's requests name no logical router: byte 255)
	const std::string want = "VTEP key is still in use: lrid 255 VTEP IP 0xc6336407 L2 RTT index 5";
	std::string text;
	for (int i = 0; i < 100 && (text = k.console()).find(want) == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_NE(text.find(want), std::string::npos) << text;
	EXPECT_NE(text.find(" Key:VTEP IP =0xc6336407 ,lrid=255 l2 RTT index=5"), std::string::npos) << text;
	EXPECT_NE(text.find(" (vtep.1)"), std::string::npos) << text;
}

// A unit's information names the options it was added with (item 384) and
// the Ethernet segment the interface download stored for it (389), with the
// designated-forwarder record (390) only beside a segment; a change
// replaces the segment, and the options stay as added.
TEST_F(VtepTool, UnitsReportTheirOptionsAndEthernetSegment)
{
	const std::string SEG = "00112233445566778899", SEG2 = "aabbccddeeff00112233";
	run_steps({
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "0" }, 0, "" },
		{ { "unit", "add", "vtep", "1", "vtep", "198.51.100.7,5,0,1,2,77", "esi", SEG + ",1", "esi-df",
		      SEG + ",1,2,16" },
		    0, "" },
		{ { "unit", "get", "vtep", "1" }, 0, "vtep 198.51.100.7,5,0,1,2,77" },
		{ { "unit", "get", "vtep", "1" }, 0, "esi " + SEG + ",1" },
		{ { "unit", "get", "vtep", "1" }, 0, "esi-df " + SEG + ",1,2,16" },
		{ { "unit", "change", "vtep", "1", "vtep", "198.51.100.9,6,0", "esi", SEG2 + ",3" }, 0, "" },
		{ { "unit", "get", "vtep", "1" }, 0, "vtep 198.51.100.7,5,0,1,2,77" },
		{ { "unit", "get", "vtep", "1" }, 0, "esi " + SEG2 + ",3" },
		{ { "unit", "get", "vtep", "1" }, 0, "esi-df " + SEG + ",1,2,16" },
		{ { "unit", "add", "vtep", "2", "vtep", "198.51.100.8,5,0", "esi-df", SEG + ",1,1,1" }, 0, "" },
		{ { "unit", "add", "vtep", "3", "vtep", "198.51.100.10,5,0" }, 0, "" },
	});
	for (const char *unit : { "2", "3" }) {
		const tool_run r = tool({ "unit", "get", "vtep", unit });
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("vtep 198.51.100."), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("esi"), std::string::npos) << unit << ": " << r.out;
	}
	// the stored records go with their unit: a new unit of the same key
	// starts without them once the delete has been read
	run_steps({
		{ { "unit", "delete", "vtep", "1" }, 0, "" },
		{ { "unit", "add", "vtep", "4", "vtep", "198.51.100.7,5,0,1,2,77" }, 0, "" },
	});
	const tool_run r = tool({ "unit", "get", "vtep", "4" });
	EXPECT_EQ(r.out.find("esi"), std::string::npos) << r.out;
}

// The endpoint device answers its engine context's information block
// (item 4, 40 bytes) in a device query; its units' counters are read from
// the engines, the device's are the kernel's own. A delete of every unit takes the
// units without families, each key held until its delete is read as for
// a single delete, and leaves a unit that still has its VPLS family with
// EISCONN; an Ethernet-segment device of port type 204 takes no units.
TEST_F(VtepTool, DeviceInformationAndTheDeleteOfEveryUnit)
{
	run_steps({
		{ { "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "0" }, 0, "" },
		{ { "device", "get", "vtep" }, 0, "info 4 " },
		{ { "unit", "add", "vtep", "1", OPTS_A, OPTS_A_VAL }, 0, "" },
		{ { "unit", "add", "vtep", "2", OPTS_A, OPTS_B_VAL }, 0, "" },
		{ { "unit", "add", "vtep", "3", OPTS_A, "198.51.100.9,5,0" }, 0, "" },
		// a unit's counters are the engines', the device's the kernel's own
		{ { "stats", "unit", "vtep", "1" }, 0, " kernel-copy 0 " },
		{ { "stats", "device", "vtep" }, 0, " kernel-copy 1 " },
		{ { "stats", "unit", "vtep", "1", "clear" }, 0, "" },
		{ { "stats", "device", "vtep", "clear" }, 0, "" },
		{ { "family", "add", "vtep", "3", "vpls" }, 0, "" },
		{ { "unit", "delete-all", "vtep" }, 1, "EISCONN" },
		{ { "unit", "get", "vtep", "1" }, 1, "" },
		{ { "unit", "get", "vtep", "2" }, 1, "" },
		{ { "unit", "get", "vtep", "3" }, 0, "vtep 198.51.100.9,5,0" },
		{ { "unit", "add", "vtep", "4", OPTS_A, OPTS_A_VAL }, 0, "" },
		{ { "family", "delete", "vtep", "3", "vpls" }, 0, "" },
		{ { "unit", "delete-all", "vtep" }, 0, "" },
		{ { "unit", "get", "vtep", "3" }, 1, "" },
		{ { "unit", "get", "vtep", "4" }, 1, "" },
		{ { "device", "delete", "vtep" }, 0, "" },
		{ { "device", "add", "esi", "porttype", "204", "fpc", "255", "pic", "0" }, 0, "" },
		{ { "device", "get", "esi" }, 0, "info 4 " },
		{ { "unit", "add", "esi", "1" }, 1, "EOPNOTSUPP" },
		{ { "unit", "delete-all", "esi" }, 1, "EOPNOTSUPP" },
		{ { "device", "delete", "esi" }, 0, "" },
	});
}

} // namespace
