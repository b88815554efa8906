// IPsec tunnel units on the backup routing engine: a unit made on the
// master reaches the backup with the master's decapsulation next-hop
// index (the unit message's object-index information), so that both
// engines number it alike; the tunnel family follows, and the deletes go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_ipsec {

using namespace mirrore2e;

TEST_F(MirrorBoardPair, IpsecUnitsReachTheBackupWithTheMastersDecapsulationIndex)
{
	const char *DEV = "es-0/1/0";
	const std::vector<std::string> dev = {"device", "get", DEV};
	const std::vector<std::string> unit = {"unit", "get", DEV, "0"};
	const std::vector<std::string> fam = {"family", "get", DEV, "0", "inet"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"card", "add", "index", "1", "type", "0", "state", "1"}).status, 0) << messages(0);
	program_run r = mirror_rtsock(p.n[0], {"device", "add", DEV, "porttype", "13", "fpc", "0", "pic", "1"});
	ASSERT_EQ(r.status, 0) << r.err << messages(0);
	EXPECT_TRUE(wait_same(dev)) << both(dev);
	// A next hop of the backup's own first: its free indexes are no longer
	// the master's.
	ASSERT_FALSE(inet_port("ge-0/1/1", "192.0.2.1/24").empty()) << messages(0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", DEV, "0", "tunnel", "192.0.2.1,192.0.2.2"}).status, 0)
	    << messages(0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", DEV, "0", "inet"}).status, 0) << messages(0);
	EXPECT_TRUE(wait_same(unit)) << both(unit);
	EXPECT_TRUE(wait_same(fam)) << both(fam);
	// the backup's unit reads its own decapsulation next hop's index: the
	// master's
	const std::string u = read_object(p.n[1], unit);
	EXPECT_NE(u.find("\"objs\":\"4:3:"), std::string::npos) << u;

	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", DEV, "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", DEV, "0"}).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(unit); })) << refused_lines();
	EXPECT_EQ(refusals("3/"), 0) << refused_lines();
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace mirror_ipsec
