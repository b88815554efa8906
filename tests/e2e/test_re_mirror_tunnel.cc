// Tunnel units on the backup routing engine: a unit add that names none of
// the master's next-hop indexes (a daemon writing on the backup) is
// refused there, logged, and the backup goes on mirroring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_tunnel {

using namespace mirrore2e;

// The GRE unit's decapsulation next hop would need an index of the
// backup's own numbering: the add is refused, not a reason to stop.
TEST_F(MirrorBoardPair, AGreUnitWithoutTheMastersIndexesIsRefusedOnTheBackup)
{
	const size_t logged = read_text(p.n[1].console).size();
	program_run r = backup_daemon({"unit", "add", "gre", "6", "tunnel", "192.0.2.1,192.0.2.10"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	EXPECT_TRUE(wait_until(30000, [&] {
		return read_text(p.n[1].console).find("gre_alloc_next_hop: no master's index for a public next hop", logged) !=
		    std::string::npos;
	})) << messages(1);
	EXPECT_TRUE(absent_on_backup({"unit", "get", "gre", "6"}));

	// The backup goes on taking the master's writes.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/6", "lladdr", "02:00:00:00:01:06"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/1/6"})) << refused_lines() << messages(1);
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace mirror_tunnel
