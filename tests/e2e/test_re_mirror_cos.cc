// Class-of-service objects a daemon makes on the master reach a mirroring
// backup (two build/kernel processes): the backup reads each as the master
// does, through a change, a delete and a dropped and restored connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_cos {

using namespace mirrore2e;
using words = std::vector<std::string>;

TEST_F(MirrorBoardPair, DropProfilesReachTheBackup)
{
	const words five = {"cos", "red", "get", "profile", "5"}, six = {"cos", "red", "get", "profile", "6"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "5", "entries", "10:20,30:40,50:60"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "6", "entries", "1:2"}).status, 0);
	EXPECT_TRUE(wait_same(five)) << both(five);
	EXPECT_TRUE(wait_same(six)) << both(six);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "change", "profile", "5", "entries", "7:8"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], five).find("\"entries\":\"7:8\"") != std::string::npos && same(five);
	})) << both(five);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "delete", "profile", "6"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(six); })) << both(six);
	// While the connection is down the master deletes one profile and
	// changes the other: the restored mirror holds what the master holds.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "9", "entries", "3:3"}).status, 0);
	const words nine = {"cos", "red", "get", "profile", "9"};
	ASSERT_TRUE(wait_same(nine)) << both(nine);
	uint32_t resyncs = stats().resyncs;
	// Mirroring off: the backup's connection goes (its RDP records with it).
	auto connections = [&] { return malloc_counts(p.n[1].c)["rdpconn"]; };
	long with = connections();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return connections() < with; }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "delete", "profile", "9"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "change", "profile", "5", "entries", "4:4,5:5"}).status, 0);
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(five)) << both(five);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(nine); })) << both(nine);
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

} // namespace mirror_cos
