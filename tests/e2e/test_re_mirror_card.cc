// Two routing engines, the backup mirroring the master: the interface
// cards the chassis daemon announces on the master reach the backup
// through the replication connection, and their state changes and deletes
// follow.
#include <gtest/gtest.h>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

struct MirrorCard : MirrorPair {
	void master(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
	}
};

TEST_F(MirrorCard, CardsReachTheBackupAndTheirChangesAndDeletesFollow)
{
	// What the backup refused of the start-up download is not the cards'.
	const uint32_t refused = stats().refused;
	master({"card", "add", "index", "9", "type", "700", "options", "5"});
	master({"card", "add", "index", "13", "type", "701"});
	const std::vector<std::string> c9 = {"card", "get", "index", "9"}, c13 = {"card", "get", "index", "13"};
	ASSERT_TRUE(wait_same(c9)) << read_object(p.n[0], c9) << "|" << read_object(p.n[1], c9) << messages(1);
	EXPECT_NE(read_object(p.n[1], c9).find("700"), std::string::npos) << read_object(p.n[1], c9);
	EXPECT_EQ(field(read_object(p.n[1], c9), "options"), "5");
	EXPECT_TRUE(wait_same(c13)) << read_object(p.n[1], c13);

	// Offline on the master: offline on the backup too.
	const std::string online = read_object(p.n[1], c9);
	master({"card", "change", "index", "9", "req-flags", "1", "state", "0"});
	EXPECT_TRUE(wait_until(60000, [&] {
		std::string b = read_object(p.n[1], c9);
		return !b.empty() && b != online && b == read_object(p.n[0], c9);
	})) << read_object(p.n[0], c9) << "|" << read_object(p.n[1], c9) << messages(1);

	master({"card", "delete", "index", "9"});
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(c9); })) << read_object(p.n[1], c9);
	EXPECT_TRUE(same(c13));
	// Made again in the slot, with another type.
	master({"card", "add", "index", "9", "type", "702"});
	EXPECT_TRUE(wait_same(c9)) << read_object(p.n[1], c9);
	EXPECT_NE(read_object(p.n[1], c9).find("702"), std::string::npos) << read_object(p.n[1], c9);
	EXPECT_EQ(stats().malformed, 0u);
	EXPECT_EQ(stats().refused, refused) << messages(1);
}

} // namespace
