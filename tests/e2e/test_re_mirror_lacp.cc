// Two routing engines on the board's kernel, the backup mirroring the
// master: the bundle's LACP options the master's daemon gave (mode,
// periodic rate, fast failover) reach the backup's bundle, which reports
// them as its own, through a later change of them too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

// A bundle option item 113: mode and periodic rate (host order), the
// fast-failover byte (12), the rest 0.
std::string lacp_item(int mode, int periodic, int fast_failover)
{
	char head[9], ff[3];
	snprintf(head, sizeof(head), "%02x00%02x00", mode, periodic);
	snprintf(ff, sizeof(ff), "%02x", fast_failover);
	return std::string("113:") + head + std::string(2 * 8, '0') + ff + std::string(2 * 35, '0');
}

// A member's LACP port options as the daemon reports it (item 112).
std::string port_options(int mux, uint8_t actor)
{
	uint8_t o[92] = {};
	o[0] = 1;            // administrative port
	o[10] = 2;           // active
	o[44] = 5;           // partner key
	o[56] = 1;           // partner port
	o[63] = actor;
	o[65] = 0x3f;
	o[68] = (uint8_t)mux;
	o[70] = 5;           // CURRENT
	char hex[3];
	std::string t = "112:";
	for (uint8_t b : o) {
		snprintf(hex, sizeof(hex), "%02x", b);
		t += hex;
	}
	return t;
}

struct MirrorLacp : MirrorBoardPair {
	void rt(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << " " << args[2] << ": " << r.err;
	}
	// The bundle's LACP options as kernel k reports them: MODE/PERIODIC/FF.
	std::string options(int k)
	{
		std::string j = read_object(p.n[k], {"device", "get", "ae0"});
		return field(j, "lacp-mode") + "/" + field(j, "lacp-periodic") + "/" + field(j, "lacp-fast-failover");
	}
};

TEST_F(MirrorLacp, TheBackupsBundleHasTheMastersLacpOptions)
{
	rt({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:20"});
	rt({"unit", "add", "ae0", "0"});
	rt({"family", "add", "ae0", "0", "inet"});
	struct {
		int mode, periodic, ff;
		const char *want;
	} cases[] = {
		{2, 2, 1, "2/2/1"},   // active, slow, fast failover
		{2, 1, 0, "2/1/0"},   // fast failover off, fast rate
		{1, 1, 0, "1/1/0"},   // LACP off
	};
	for (const auto &c : cases) {
		rt({"device", "change", "ae0", "tlv", lacp_item(c.mode, c.periodic, c.ff)});
		EXPECT_EQ(options(0), c.want);
		EXPECT_TRUE(wait_until(60000, [&] { return options(1) == c.want; }))
		    << "master " << options(0) << " backup " << options(1) << "\n" << messages(1);
	}
}

// The master's daemon reports a member collecting-distributing: the
// backup's bundle, LACP on there too, mirrors it into its own member.
TEST_F(MirrorLacp, TheBackupMirrorsTheMastersMemberReport)
{
	ASSERT_EQ(set_u32(p.n[1].c, "kern.configured_log_level", 7), 0);
	rt({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:20"});
	rt({"unit", "add", "ae0", "0"});
	rt({"family", "add", "ae0", "0", "inet"});
	rt({"device", "change", "ae0", "tlv", lacp_item(2, 2, 0)});
	rt({"device", "add", "ge-0/0/20", "lladdr", "02:00:00:00:0c:20", "link", "up", "speed", "1000000000"});
	rt({"unit", "add", "ge-0/0/20", "0"});
	rt({"family", "add", "ge-0/0/20", "0", "45", "bundle", "ae0.0"});
	ASSERT_TRUE(wait_same({"family", "get", "ge-0/0/20", "0", "45"})) << messages(1);
	rt({"device", "change", "ge-0/0/20", "tlv", port_options(3, 0x3f)});
	const std::string cd = "KERN_LACP_INTF_STATE_CHANGE: ae0: cifd ge-0/0/20 - CD state - ready to carry traffic";
	EXPECT_TRUE(wait_until(60000, [&] { return read_text(p.n[1].console).find(cd) != std::string::npos; }))
	    << messages(1, 40);
	EXPECT_EQ(options(1), "2/2/0");
}

} // namespace
