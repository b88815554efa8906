// Two routing engines, the backup mirroring the master: logical tunnel
// units reach the backup with the master's cookies, peer units and MAC
// offsets (taken from the master's messages, not chosen there), and the
// pair's state follows the master's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace lt_mirror_test {

using namespace mirrore2e;

struct MirrorLt : MirrorPairOn {
	MirrorLt() : MirrorPairOn({}) {}
	void SetUp() override
	{
		bring_up(true);
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(start_mirror());
	}
};

TEST_F(MirrorLt, LogicalTunnelUnitsTakeTheMastersValues)
{
	for (std::vector<std::string> w : {
		 std::vector<std::string>{ "device", "add", "lt-0/0/0", "lladdr", "00:00:5e:00:53:30", "porttype", "30" },
		 { "unit", "add", "lt-0/0/0", "3", "encaps", "14", "lt-peer", "7" },
		 { "unit", "add", "lt-0/0/0", "7", "encaps", "57", "vlan", "70", "lt-peer", "3" } }) {
		program_run r = mirror_rtsock(p.n[0], w);
		ASSERT_EQ(r.status, 0) << w[0] << " " << w[1] << ": " << r.err;
	}
	const std::vector<std::string> u3 = { "unit", "get", "lt-0/0/0", "3" }, u7 = { "unit", "get", "lt-0/0/0", "7" };
	// the backup's copy: its entries, its peer and its state bits as the
	// master's (the bit of cookies chosen here is the master's alone)
	auto mirrored = [&](const std::vector<std::string> &u) {
		std::string m = read_object(p.n[0], u), b = read_object(p.n[1], u);
		return !m.empty() && json_str(m, "objs") == json_str(b, "objs") && field(m, "lt-peer") == field(b, "lt-peer") &&
		    (std::stoul(field(m, "flags")) & 0x100f) == (b.empty() ? 0xffffu : std::stoul(field(b, "flags")) & 0x100f);
	};
	ASSERT_TRUE(wait_until(60000, [&] { return mirrored(u3) && mirrored(u7); }))
	    << read_object(p.n[0], u3) << read_object(p.n[1], u3) << read_object(p.n[0], u7) << read_object(p.n[1], u7)
	    << messages(1);
	const std::string m3 = read_object(p.n[0], u3), m7 = read_object(p.n[0], u7);
	EXPECT_NE(json_str(m3, "objs").find("4:7:7,4:8:0"), std::string::npos) << m3;
	EXPECT_NE(json_str(m7, "objs").find("4:7:3,4:8:1"), std::string::npos) << m7;
	EXPECT_EQ(std::stoul(field(read_object(p.n[1], u7), "flags")) & 0x4000u, 0u);
	// the peer's deletion leaves unit 3 link down, without its peer's
	// cookie and its address, on both
	ASSERT_EQ(mirror_rtsock(p.n[0], { "unit", "delete", "lt-0/0/0", "7" }).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(u7) && mirrored(u3); }))
	    << read_object(p.n[0], u3) << read_object(p.n[1], u3);
	const std::string b3 = read_object(p.n[1], u3);
	EXPECT_EQ(std::stoul(field(b3, "flags")) & 0x9u, 0x9u) << b3;
	EXPECT_NE(json_str(b3, "objs").find("4:0:0,"), std::string::npos) << b3;

	// a pooled address: the backup takes the master's offset
	ASSERT_EQ(mirror_rtsock(p.n[0], { "table", "add", "vpls-m", "af", "50" }).status, 0);
	const std::string t = field(read_object(p.n[0], { "table", "get", "vpls-m", "af", "50" }), "id");
	for (std::vector<std::string> w : { std::vector<std::string>{ "unit", "add", "lt-0/0/0", "10", "encaps", "14", "lt-peer", "11" },
		 { "unit", "add", "lt-0/0/0", "11", "encaps", "49", "lt-peer", "10" },
		 { "unit", "add", "lt-0/0/0", "12", "encaps", "14", "lt-peer", "13" },
		 { "unit", "add", "lt-0/0/0", "13", "encaps", "49", "lt-peer", "12" },
		 { "family", "add", "lt-0/0/0", "13", "50", "table", t },
		 { "family", "add", "lt-0/0/0", "11", "50", "table", t } }) {
		program_run r = mirror_rtsock(p.n[0], w);
		ASSERT_EQ(r.status, 0) << w[0] << " " << w[1] << ": " << r.err;
	}
	const std::vector<std::string> u10 = { "unit", "get", "lt-0/0/0", "10" }, u12 = { "unit", "get", "lt-0/0/0", "12" };
	EXPECT_NE(json_str(read_object(p.n[0], u12), "objs").find("4:8:0"), std::string::npos) << read_object(p.n[0], u12);
	EXPECT_NE(json_str(read_object(p.n[0], u10), "objs").find("4:8:1"), std::string::npos) << read_object(p.n[0], u10);
	EXPECT_TRUE(wait_until(60000, [&] { return mirrored(u10) && mirrored(u12); }))
	    << read_object(p.n[0], u10) << read_object(p.n[1], u10) << read_object(p.n[0], u12) << read_object(p.n[1], u12);
}

} // namespace lt_mirror_test
