// The L2TP configuration tree through the routing socket of a running
// kernel: the tool's words for each level, the configuration bytes taken
// from and given back to the daemon's own memory, the kernel's refusals,
// and the message the tool writes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/netrtsock/l2tp/rtsock_l2tp_wire.h"
#include "tests/e2e/rtsock_tool_test.h"

namespace {

class L2tpTool : public rtsock_tool_test {};

TEST_F(L2tpTool, TheTreeIsBuiltReadAndTakenDownLevelByLevel)
{
	run_steps({
	    { { "l2tp", "global", "add", "pic", "3", "config", "hello" }, 0, "" },
	    { { "l2tp", "global", "add", "pic", "3" }, 1, "EEXIST" },
	    { { "l2tp", "global", "get", "pic", "3", "buffer", "64" }, 0,
		"l2tp global op 4 pic 3 config-length 5 config hello" },
	    { { "l2tp", "global", "get", "pic", "3", "buffer", "4" }, 1, "E2BIG" },
	    { { "l2tp", "group", "add", "pic", "4", "group", "1" }, 1, "ENXIO" },
	    { { "l2tp", "group", "add", "pic", "3", "group", "1", "config", "grp-one" }, 0, "" },
	    { { "l2tp", "group", "add", "pic", "3", "group", "2" }, 0, "" },
	    { { "l2tp", "global", "delete", "pic", "3" }, 1, "ENOTEMPTY" },
	    { { "l2tp", "group", "change", "pic", "3", "group", "2", "config", "two" }, 0, "" },
	    { { "l2tp", "group", "get", "pic", "3", "group", "2", "buffer", "8" }, 0,
		"l2tp group op 4 pic 3 group 2 config-length 3 config two" },
	    { { "l2tp", "group", "get", "pic", "3", "group", "1", "buffer", "8" }, 0,
		"l2tp group op 4 pic 3 group 1 config-length 7 config grp-one" },
	    // A tunnel needs its services interface and its unit 0.
	    { { "l2tp", "tunnel", "add", "pic", "3", "group", "1", "tunnel", "40", "local", "192.0.2.1:1701", "remote",
		  "192.0.2.2:1701" },
		1, "ENXIO" },
	    { { "l2tp", "tunnel", "add", "pic", "3", "group", "1", "tunnel", "40", "local", "192.0.2.1:1701", "remote",
		  "192.0.2.2:1701", "services", "sp-9/0/0" },
		1, "ENOENT" },
	    { { "l2tp", "session", "add", "pic", "3", "group", "1", "tunnel", "40", "session", "7", "local",
		  "192.0.2.1:1701" },
		1, "ENXIO" },
	    { { "l2tp", "group", "delete", "pic", "3", "group", "1" }, 0, "" },
	    { { "l2tp", "group", "delete", "pic", "3", "group", "2", "config", "last-words" }, 0, "" },
	    { { "l2tp", "group", "get", "pic", "3", "group", "2" }, 1, "ENOENT" },
	    { { "l2tp", "global", "delete", "pic", "3" }, 0, "" },
	    { { "l2tp", "global", "get", "pic", "3" }, 1, "ENOENT" },
	});
}

// A services card on this board: the device is made, but the board's
// product has no services interfaces, so its unit 0 is not, and a tunnel
// over the card finds no services unit.
TEST_F(L2tpTool, TheBoardMakesNoServicesUnitSoATunnelOverTheCardIsRefused)
{
	run_steps({
	    { { "device", "add", "sp-0/0/0", "porttype", "13", "fpc", "255", "pic", "0" }, 0, "" },
	    { { "device", "get", "sp-0/0/0" }, 0, "sp-0/0/0" },
	    { { "unit", "add", "sp-0/0/0", "0" }, 1, "EINVAL" },
	    { { "unit", "get", "sp-0/0/0", "0" }, 1, "ENOENT" },
	    { { "l2tp", "global", "add", "pic", "3" }, 0, "" },
	    { { "l2tp", "group", "add", "pic", "3", "group", "1" }, 0, "" },
	    { { "l2tp", "tunnel", "add", "pic", "3", "group", "1", "tunnel", "40", "local", "192.0.2.1:1701", "remote",
		  "192.0.2.2:1701", "services", "sp-0/0/0" },
		1, "ENOENT" },
	    { { "l2tp", "tunnel", "get", "pic", "3", "group", "1", "tunnel", "40" }, 1, "ENOENT" },
	    { { "l2tp", "group", "delete", "pic", "3", "group", "1" }, 0, "" },
	    { { "l2tp", "global", "delete", "pic", "3" }, 0, "" },
	    { { "device", "delete", "sp-0/0/0" }, 0, "" },
	    { { "device", "get", "sp-0/0/0" }, 1, "ENOENT" },
	});
	EXPECT_NE(k.console().find("l2tp_check_ifl_from_pic:, ifl sp-0/0/0.0 not found"), std::string::npos);
}

// Get-next walks in the tree's order from any key and ends with ENOENT.
TEST_F(L2tpTool, GetNextVisitsEveryGroupOnce)
{
	ASSERT_EQ(tool({ "l2tp", "global", "add", "pic", "1" }).status, 0);
	for (const char *g : { "5", "6", "7" })
		ASSERT_EQ(tool({ "l2tp", "group", "add", "pic", "1", "group", g, "config", std::string("g") + g }).status, 0);
	std::vector<std::string> seen;
	std::string from = "999";
	for (int i = 0; i < 4; i++) {
		rtsock_tool::tool_run r = tool({ "l2tp", "group", "get-next", "pic", "1", "group", from, "buffer", "8" });
		if (r.status != 0) {
			EXPECT_NE(r.err.find("ENOENT"), std::string::npos) << r.err;
			break;
		}
		const std::string key = " pic 1 group ";
		size_t at = r.out.find(key);
		ASSERT_NE(at, std::string::npos) << r.out;
		at += key.size();
		from = r.out.substr(at, r.out.find(' ', at) - at);
		EXPECT_NE(r.out.find("config g" + from), std::string::npos) << r.out;
		seen.push_back(from);
	}
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, (std::vector<std::string>{ "5", "6", "7" }));
}

// What the tool writes is the daemon's message: the fixed part, both
// endpoints in network order and the services name.
TEST_F(L2tpTool, TheToolWritesTheMessageAsADaemonDoes)
{
	std::vector<uint8_t> b = dumped({ "l2tp", "tunnel", "add", "pic", "3", "group", "1", "tunnel", "40", "local",
	    "192.0.2.1:1701", "remote", "198.51.100.7:1702", "services", "sp-0/0/0" });
	ASSERT_EQ(b.size(), 124u);
	struct l2tpm m;
	memcpy(&m, b.data(), sizeof(m));
	EXPECT_EQ(m.l2tpm_version, L2TPM_VERSION);
	EXPECT_EQ(m.l2tpm_type, 56);
	EXPECT_EQ(m.l2tpm_op, 1);
	EXPECT_EQ(m.l2tpm_len, 124u);
	EXPECT_EQ(m.l2tpm_addr_off, L2TPM_LEN);
	EXPECT_EQ(m.l2tpm_subtype, L2TP_SUB_TUNNEL);
	EXPECT_EQ(m.l2tpm_af, 2);
	EXPECT_EQ(m.l2tpm_pic_id, 3);
	EXPECT_EQ(m.l2tpm_tun_grp_id, 1);
	EXPECT_EQ(m.l2tpm_tun_id, 40);
	EXPECT_EQ(m.l2tpm_pic_name_present, 1);
	const std::vector<uint8_t> area = { 16, 2, 0x06, 0xa5, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 16, 2, 0x06, 0xa6,
		198, 51, 100, 7, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(std::vector<uint8_t>(b.begin() + 80, b.begin() + 112), area);
	EXPECT_EQ(std::string((const char *)b.data() + 112), "sp-0/0/0");
}

// Bytes a daemon could write that the kernel must refuse, written as they stand.
TEST_F(L2tpTool, ShortAndMalformedMessagesAreRefused)
{
	struct l2tpm m = {};
	m.l2tpm_version = L2TPM_VERSION;
	m.l2tpm_type = 56;
	m.l2tpm_op = 4;
	m.l2tpm_len = 79;
	m.l2tpm_addr_off = 80;
	m.l2tpm_subtype = L2TP_SUB_GLOBAL;
	m.l2tpm_af = 2;
	std::vector<uint8_t> b((const uint8_t *)&m, (const uint8_t *)&m + 79);
	rtsock_tool::tool_run r = raw(b);
	EXPECT_NE(r.err.find("EMSGSIZE"), std::string::npos) << r.err;
	m.l2tpm_len = 80;
	m.l2tpm_subtype = 9;
	b.assign((const uint8_t *)&m, (const uint8_t *)&m + 80);
	r = raw(b);
	EXPECT_NE(r.err.find("EINVAL"), std::string::npos) << r.err;
	// A configuration pointer outside the sender's memory faults.
	m.l2tpm_subtype = L2TP_SUB_GLOBAL;
	m.l2tpm_op = 1;
	m.l2tpm_cfg_len = 16;
	m.l2tpm_cfg_ptr = 0x10;
	b.assign((const uint8_t *)&m, (const uint8_t *)&m + 80);
	r = raw(b);
	EXPECT_NE(r.err.find("EFAULT"), std::string::npos) << r.err;
	EXPECT_NE(tool({ "l2tp", "global", "get", "pic", "0" }).err.find("ENOENT"), std::string::npos);
}

} // namespace
