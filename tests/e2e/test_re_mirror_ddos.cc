// The backup routing engine mirrors the master's DDoS protection: the
// policers and the global control a daemon sets on the master are set on
// the backup, and a delete there restores the defaults on the backup too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_ddos {

using namespace mirrore2e;

std::string ddos_get(MirrorPairOn &t, int i, const std::vector<std::string> &what)
{
	std::vector<std::string> args = {"ddos"};
	args.insert(args.end(), what.begin(), what.end());
	program_run r = mirror_rtsock(t.p.n[i], args);
	return r.status == 0 ? r.out : "";
}

TEST_F(MirrorBoardPair, DdosPolicersAndTheGlobalControlReachTheBackup)
{
	struct step {
		std::vector<std::string> set, read;
		const char *shows;   // what the backup's read shows after it
	};
	const step steps[] = {
		{{"ddos", "policer", "add", "0x900", "rate", "1000", "burst", "10"}, {"policer", "get", "0x900"},
			" proto 0x900 rate 1000 burst 10 "},
		{{"ddos", "policer", "change", "0x900", "rate", "2000"}, {"policer", "get", "0x900"},
			" proto 0x900 rate 2000 burst 10 "},
		{{"ddos", "global", "add", "value1", "80"}, {"global", "get"}, "value1 80"},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.shows);
		ASSERT_EQ(mirror_rtsock(p.n[0], s.set).status, 0);
		EXPECT_NE(ddos_get(*this, 0, s.read).find(s.shows), std::string::npos) << ddos_get(*this, 0, s.read);
		EXPECT_TRUE(wait_until(60000, [&] { return ddos_get(*this, 1, s.read).find(s.shows) != std::string::npos; }))
		    << ddos_get(*this, 1, s.read) << refused_lines() << messages(1);
	}
	// The delete puts the protocol back to its defaults on both.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "policer", "delete", "0x900"}).status, 0);
	const std::vector<std::string> read = {"policer", "get", "0x900"};
	EXPECT_TRUE(wait_until(60000, [&] {
		std::string b = ddos_get(*this, 1, read);
		return b.find("rate 2000") == std::string::npos && b == ddos_get(*this, 0, read);
	})) << ddos_get(*this, 1, read) << "\n" << ddos_get(*this, 0, read);
	EXPECT_EQ(refusals("44/"), 0) << refused_lines();
}

// What the master deletes while the backup's connection is down goes from
// the backup when it connects again: the flush before the new download
// takes the policers and the global control the mirror set, and the
// download sets again only what the master still has.
TEST_F(MirrorBoardPair, DdosObjectsDeletedWhileTheConnectionWasDownGoFromTheBackup)
{
	const std::vector<std::string> kept = {"policer", "get", "0x900"}, deleted = {"policer", "get", "0xa00"},
				       global = {"global", "get"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "policer", "add", "0x900", "rate", "1000", "burst", "10"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "policer", "add", "0xa00", "rate", "3000", "burst", "30"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "global", "add", "value1", "80"}).status, 0);
	ASSERT_TRUE(wait_until(60000, [&] {
		return ddos_get(*this, 1, deleted).find("rate 3000") != std::string::npos &&
		    ddos_get(*this, 1, global).find("value1 80") != std::string::npos &&
		    ddos_get(*this, 1, kept).find("rate 1000") != std::string::npos;
	})) << refused_lines();
	// Mirroring off: the backup's connection goes (its RDP records with it).
	auto connections = [&] { return malloc_counts(p.n[1].c)["rdpconn"]; };
	long with = connections();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return connections() < with; }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "policer", "delete", "0xa00"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"ddos", "global", "delete"}).status, 0);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	for (const std::vector<std::string> &what : {kept, deleted, global}) {
		SCOPED_TRACE(what[0] + " " + what.back());
		EXPECT_TRUE(wait_until(60000, [&] {
			std::string m = ddos_get(*this, 0, what);
			return !m.empty() && ddos_get(*this, 1, what) == m;
		})) << "backup: " << ddos_get(*this, 1, what) << "\nmaster: " << ddos_get(*this, 0, what);
	}
	EXPECT_NE(ddos_get(*this, 1, kept).find("rate 1000"), std::string::npos);
	EXPECT_EQ(refusals("44/"), 0) << refused_lines();
}

} // namespace mirror_ddos
