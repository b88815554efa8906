// IPv4 on the VLAN device's units, made with build/tools/rtsock on a
// running build/kernel: a host (/32) address is refused, a subnet taken.
#include <gtest/gtest.h>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class VlanInetTool : public rtsock_tool_test {};

TEST_F(VlanInetTool, AHostAddressIsRefusedOnAVlanUnit)
{
	run_steps({
		{ { "device", "add", "vlan", "lladdr", "00:00:5e:00:53:42" }, 0, "" },
		{ { "unit", "add", "vlan", "100" }, 0, "" },
		{ { "family", "add", "vlan", "100", "inet" }, 0, "" },
		{ { "address", "add", "vlan", "100", "inet", "192.0.2.7/32" }, 1, "EOPNOTSUPP" },
		{ { "address", "add", "vlan", "100", "inet", "192.0.2.1/24" }, 0, "" },
		{ { "address", "get", "vlan", "100", "inet", "192.0.2.1/24" }, 0, "" },
		{ { "address", "delete", "vlan", "100", "inet", "192.0.2.1/24" }, 0, "" },
		// a port's unit still takes one
		{ { "device", "add", "ge-0/0/3", "lladdr", "00:00:5e:00:53:43" }, 0, "" },
		{ { "unit", "add", "ge-0/0/3", "0" }, 0, "" },
		{ { "family", "add", "ge-0/0/3", "0", "inet" }, 0, "" },
		{ { "address", "add", "ge-0/0/3", "0", "inet", "198.51.100.9/32" }, 0, "" },
	});
}

} // namespace
