// Firewall filters reach the backup routing engine: the master sends each
// program in chunks as large as one peer message takes, the backup
// installs it byte for byte under the master's index, and changes and
// deletes follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/dfw_image_file.h"
#include "tests/e2e/re_mirror_pair.h"
#include "tools/dfwasm/dfw_asm.h"

namespace dfw_mirror {

using namespace mirrore2e;
using namespace dfwasm;

struct program prog;

// A filter of exactly size bytes.
std::vector<uint8_t> image_of(uint32_t size, uint8_t salt, const char *name)
{
	init(&prog, DPH_PROTO_INET, 0, name);
	prog.target = 1;
	if (!fill_to(&prog, size, salt))
		return {};
	return dfwfile::image_bytes(prog);
}

struct DfwMirror : MirrorBoardPair {
	int filter(const std::string &op, uint32_t index, const std::vector<uint8_t> &img)
	{
		std::string path = dfwfile::write_bytes(img, p.dir + "/f" + std::to_string(index) + ".img");
		if (path.empty())
			return -1;
		return mirror_rtsock(p.n[0], {"filter", op, "index", std::to_string(index), "image", path}).status;
	}
	static std::vector<std::string> whole(uint32_t index) { return {"filter", "get", "index", std::to_string(index), "whole"}; }
};

TEST_F(DfwMirror, FiltersReachTheBackupWholeAndFollowChangesAndDeletes)
{
	// One chunk, and one of two (a peer message takes some 16,000 bytes).
	std::vector<uint8_t> small = image_of(1200, 3, "small"), big = image_of(30000, 9, "big");
	ASSERT_FALSE(small.empty());
	ASSERT_FALSE(big.empty());
	ASSERT_EQ(filter("load", 5, small), 0);
	ASSERT_EQ(filter("load", 6, big), 0);
	EXPECT_TRUE(wait_same(whole(5))) << both(whole(5));
	EXPECT_TRUE(wait_same(whole(6))) << both(whole(6));
	EXPECT_NE(read_object(p.n[1], whole(6)).find("big"), std::string::npos) << both(whole(6));

	std::vector<uint8_t> changed = image_of(20000, 4, "big-changed");
	ASSERT_EQ(filter("change", 6, changed), 0);
	EXPECT_TRUE(wait_until(60000, [&] { return read_object(p.n[1], whole(6)).find("big-changed") != std::string::npos; }))
	    << both(whole(6));
	EXPECT_TRUE(same(whole(6))) << both(whole(6));

	ASSERT_EQ(mirror_rtsock(p.n[0], {"filter", "delete", "index", "5"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(whole(5)); })) << both(whole(5));
	EXPECT_TRUE(same(whole(6))) << both(whole(6));
	EXPECT_EQ(refusals("11/14"), 0) << refused_lines();
}

} // namespace dfw_mirror
