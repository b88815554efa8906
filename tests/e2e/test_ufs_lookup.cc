// The directory search of UFS on build/kernel: the per-directory hint and
// its second pass (counted in vfs.cache.nchstats), entries checked one by
// one (a mangled one skips the rest of its 512 bytes only), debug.dircheck,
// and whiteouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace ufs_lookup_test {

// An entry of a directory of the image, with its offset in the directory.
struct placed {
	int64_t offset;
	std::string name;
	dir_entry *ep;
};

// Every entry of a directory's direct blocks, in the order they lie.
std::vector<placed> dir_entries(ufs_image &im, uint32_t dir)
{
	std::vector<placed> out;
	uint64_t size = 0;
	int64_t direct[UFS_NDADDR] = {};
	with_dinode(im, dir, [&](auto *d) {
		size = d->dino_size;
		for (int i = 0; i < UFS_NDADDR; i++)
			direct[i] = d->dino_direct[i];
	});
	int64_t bsize = im.fs->fs_blocksize;
	for (int64_t off = 0; off < (int64_t)size && off / bsize < UFS_NDADDR;) {
		char *blk = &im.bytes[(size_t)(direct[off / bsize] * im.fs->fs_fragsize + off % bsize)];
		auto *ep = (dir_entry *)blk;
		if (ep->reclen == 0)
			break;
		if (ep->ino != 0)
			out.push_back({ off, std::string(ep->name, ep->namlen), ep });
		off += ep->reclen;
	}
	return out;
}

// Slots 6 (names found in a second pass) and 7 (two-pass searches) of the
// cache's statistics.
std::pair<uint64_t, uint64_t> two_pass_counts(ufs_client &d)
{
	uint64_t v[8] = {};
	int error = 0;
	uint32_t n = bridge_sysctl_get(d.c, "vfs.cache.nchstats", v, sizeof(v), &error);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(n, sizeof(v));
	return { v[6], v[7] };
}

std::string name_of(int i)
{
	char b[32];
	snprintf(b, sizeof(b), "entry_%03d_xxxxxxxx", i);
	return b;
}

// A directory of 120 names of 19 bytes (28-byte entries, 18 a directory
// block): seven directory blocks in one file-system block.
std::string hint_image(const std::string &dir, int version)
{
	std::string src = dir + "/src" + std::to_string(version);
	stdfs::create_directories(src + "/d");
	for (int i = 0; i < 120; i++)
		write_file(src + "/d/" + name_of(i), 0, 0);
	write_file(src + "/d/f", 10, 1);
	return makefs(dir, src, version, 8192, 1024, "", "4m");
}

} // namespace ufs_lookup_test

using namespace ufs_lookup_test;

// A plain look-up that finds its name in a later directory block starts
// the next one there: a name of an earlier block is found in the second
// pass (over the head of the directory, up to the hint), one of the hint's
// block in the first, an absent name costs both; each counts a two-pass
// search, the earlier name a second-pass hit. A create's search never
// starts at the hint.
TEST(UfsDirectories, APlainLookupStartsAtTheHintAndFindsEarlierNamesInTheSecondPass)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = hint_image(dir.path, version);
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		uint32_t dino = 0;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
			ustat st = {};
			ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
			dino = (uint32_t)st.st_ino;
		}
		std::vector<placed> ents = dir_entries(im, dino);
		ASSERT_GT(ents.size(), 100u);
		// The last entry's block, a name before it and one beside it.
		const placed &late = ents.back();
		int64_t hint = late.offset & ~(int64_t)(DIRBLKSIZ - 1);
		ASSERT_GE(hint, 3 * DIRBLKSIZ) << "the names fill too few blocks";
		std::string early, beside;
		for (const placed &p : ents) {
			if (p.offset >= DIRBLKSIZ && p.offset < 2 * DIRBLKSIZ && early.empty())
				early = p.name;
			if (p.offset >= hint && p.offset < late.offset && beside.empty())
				beside = p.name;
		}
		ASSERT_FALSE(early.empty());
		ASSERT_FALSE(beside.empty());

		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		auto P = [](const std::string &n) { return ROOT + "/d/" + n; };
		ustat st = {};
		auto [pass2, twopass] = two_pass_counts(d);
		// Each name once: a second look would be the name cache's.
		ASSERT_EQ(d.lstat(P(late.name), &st), 0);
		EXPECT_EQ(two_pass_counts(d), std::make_pair(pass2, twopass)) << "no hint yet: one pass from the start";
		ASSERT_EQ(d.lstat(P(early), &st), 0);
		EXPECT_EQ(two_pass_counts(d), std::make_pair(pass2 + 1, twopass + 1)) << "found in the second pass";
		// The hint is now the early name's block: the late block's names
		// are in the first pass.
		ASSERT_EQ(d.lstat(P(late.name.substr(0, 6) + "nothere"), &st), SYS_ENOENT);
		EXPECT_EQ(two_pass_counts(d), std::make_pair(pass2 + 1, twopass + 2)) << "an absent name: both passes";
		ASSERT_EQ(d.lstat(P(beside), &st), 0);
		EXPECT_EQ(two_pass_counts(d), std::make_pair(pass2 + 1, twopass + 3)) << "found in the first pass";
		// A create's search is one pass from the start, whatever the hint.
		uint32_t fd;
		ASSERT_EQ(d.open_flags(P("made_here"), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
		d.close(fd);
		EXPECT_EQ(two_pass_counts(d), std::make_pair(pass2 + 1, twopass + 3));
		EXPECT_EQ(k.console().find("bad dir"), std::string::npos) << tail_of(k.console(), 10);
		EXPECT_EQ(k.stop(), 0);
	}
}

// Damage inside a directory block, on a read-only mount: an entry is
// checked where the search meets it, so names before a mangled entry are
// found and only the rest of its 512 bytes is skipped; with debug.dircheck every entry passed is checked in full (a
// NUL inside a name, "Second bad"). On a writable mount a change meeting
// a mangled entry is refused EIO and the report says "ufs_dirbad".
TEST(UfsDirectories, DamageInsideADirectoryBlockIsMetWhereTheSearchMeetsIt)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	for (const char *n : { "alpha", "bravo", "charlie", "delta" })
		write_file(src + "/d/" + n, 3, 1);
	std::string img = makefs(dir.path, src, 2, 8192, 1024, "", "4m");
	uint32_t dino = 0;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		dino = (uint32_t)st.st_ino;
	}
	// The entries as they lie: ".", "..", then the four names (and their
	// order is makefs's): each case damages the fourth or the second name
	// and looks up another by its place.
	struct damage {
		const char *name;
		int patched;                         // the entry damaged
		std::function<void(dir_entry *)> patch;
		bool dircheck;
		int lookup;                          // the entry then looked up
		int error;                           // its answer
		const char *console;                 // on the console after it (null: "bad dir" nowhere)
	};
	auto nul = [](dir_entry *ep) { ep->name[2] = '\0'; };
	const damage cases[] = {
		// Found before the search meets the damage: nothing to tell.
		{ "a name before a mangled entry", 4, [](dir_entry *ep) { ep->reclen = 0; }, false, 3, 0, nullptr },
		{ "a name after it", 4, [](dir_entry *ep) { ep->reclen = 0; }, false, 5, SYS_ENOENT, "mangled entry" },
		{ "a record past its block", 4, [](dir_entry *ep) { ep->reclen = 1000; }, false, 5, SYS_ENOENT,
		    "mangled entry" },
		{ "a record too short for its name", 4, [](dir_entry *ep) { ep->reclen = 8; }, false, 5, SYS_ENOENT,
		    "mangled entry" },
		{ "a NUL in a name, unchecked", 3, nul, false, 5, 0, nullptr },
		{ "a NUL in a name, checked", 3, nul, true, 5, SYS_ENOENT, "Second bad" },
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		std::vector<placed> e = dir_entries(im, dino);
		ASSERT_EQ(e.size(), 6u);
		std::string want = e[(size_t)c.lookup].name;
		c.patch(e[(size_t)c.patched].ep);
		std::string bad = dir.path + "/bad.img";
		im.save(bad);
		kernel_session k(KERNEL_BIN, { "--md-image", bad, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		if (c.dircheck) {
			ASSERT_EQ(bridge_sysctl_set(d.c, "debug.dircheck", 1), 0);
		}
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/d/" + want, &st), c.error) << tail_of(k.console(), 10);
		if (c.console != nullptr) {
			EXPECT_NE(k.console().find(c.console), std::string::npos) << tail_of(k.console(), 10);
		} else {
			EXPECT_EQ(k.console().find("bad dir"), std::string::npos) << tail_of(k.console(), 10);
		}
		EXPECT_EQ(k.console().find("ufs_dirbad"), std::string::npos) << "a read-only mount's report";
	}
	// Writable: changes that meet the damage are refused, the directory's
	// block left as it was; a plain look-up still finds what lies before.
	ufs_image im(img);
	std::vector<placed> e = dir_entries(im, dino);
	ASSERT_EQ(e.size(), 6u);
	e[4].ep->reclen = 0;
	std::string bad = dir.path + "/bad.img";
	im.save(bad);
	{
		kernel_session k(KERNEL_BIN, { "--md-image", bad + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		EXPECT_EQ(d.open_flags(ROOT + "/d/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), SYS_EIO);
		EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/d/" + e[5].name), SYS_EIO);
		EXPECT_NE(k.console().find("ufs_dirbad: "), std::string::npos) << tail_of(k.console(), 10);
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/d/" + e[3].name, &st), 0);
		EXPECT_EQ(k.stop(), 0);
	}
	ufs_image after(bad);
	ASSERT_NE(after.fs, nullptr);
	EXPECT_EQ(memcmp(after.dirblock(dino), im.dirblock(dino), DIRBLKSIZ), 0) << "the damaged block changed";
}

// A whiteout (inode 1, type 14) hides its name: a look-up answers ENOENT,
// and a create of that name puts the new entry in the whiteout's place.
TEST(UfsDirectories, ACreateOverAWhiteoutTakesItsPlace)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	for (const char *n : { "alpha", "bravo", "charlie" })
		write_file(src + "/d/" + n, 3, 1);
	std::string img = makefs(dir.path, src, 2, 8192, 1024, "", "4m");
	uint32_t dino = 0;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		dino = (uint32_t)st.st_ino;
	}
	int64_t where = -1;
	{
		ufs_image im(img);
		std::vector<placed> e = dir_entries(im, dino);
		for (placed &p : e)
			if (p.name == "bravo") {
				p.ep->ino = UFS_WINO;
				p.ep->type = UFS_DT_WHT;
				where = p.offset;
			}
		ASSERT_GE(where, 0);
		im.save(img);
	}
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/d/bravo", &st), SYS_ENOENT);
		uint32_t fd;
		ASSERT_EQ(d.open_flags(ROOT + "/d/bravo", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0)
		    << tail_of(k.console(), 10);
		d.close(fd);
		ASSERT_EQ(d.lstat(ROOT + "/d/bravo", &st), 0);
		EXPECT_EQ(k.stop(), 0);
	}
	ufs_image im(img);
	std::vector<placed> e = dir_entries(im, dino);
	int bravos = 0;
	for (placed &p : e)
		if (p.name == "bravo") {
			bravos++;
			EXPECT_EQ(p.offset, where) << "not in the whiteout's place";
			EXPECT_GT(p.ep->ino, UFS_WINO);
			EXPECT_EQ(p.ep->type, 8) << "a regular file's type";
		}
	EXPECT_EQ(bravos, 1);
}
