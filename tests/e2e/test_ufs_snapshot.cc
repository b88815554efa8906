// Snapshot files an image brings, on build/kernel: read through their block
// maps (a pointer of 0 reads the file system's own block at that place, a
// marker reads zeros, a copy reads the copy), dropped from the superblock's
// list at a read-write mount when they are not snapshots or of the old
// format, and given back when they go, with their markers never freed as
// blocks. Taking a snapshot is refused. The snapshot files are made by
// patching files of a makefs image into that shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

constexpr uint32_t SF_SNAPSHOT_FLAG = 0x200000;

struct snap_image {
	temp_dir dir;
	std::string img;
	uint32_t s = 0, old = 0, plain = 0;
	int64_t copy[2] = {}, old_blocks[2] = {};
	uint64_t image_bytes = 0;
	int64_t bsize = 0, spb = 0;

	snap_image(int version, int fsize)
	{
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/s", 8192, 1);
		write_file(src + "/old", 8192, 2);
		write_file(src + "/plain", 100, 3);
		img = makefs(dir.path, src, version, 4096, fsize);
		ufs_image im(img);
		superblock *fs = im.fs;
		bsize = fs->fs_blocksize;
		spb = fs->fs_fragsperblock;
		image_bytes = (uint64_t)((fs->fs_total_frags + spb - 1) / spb) * (uint64_t)bsize;
		s = im.entry(UFS_ROOTINO, "s")->ino;
		old = im.entry(UFS_ROOTINO, "old")->ino;
		plain = im.entry(UFS_ROOTINO, "plain")->ino;
		// s: a snapshot of the current format (its block list past the
		// image), logical block 1 and 5 its copies, 3 and 4 markers,
		// every other block shared with the file system.
		with_dinode(im, s, [&](auto *d) {
			copy[0] = d->dino_direct[0];
			copy[1] = d->dino_direct[1];
			for (int n = 0; n < UFS_NDADDR; n++)
				d->dino_direct[n] = 0;
			d->dino_direct[1] = (decltype(d->dino_direct[0]))copy[0];
			d->dino_direct[3] = (decltype(d->dino_direct[0]))SNAPBLK_NOCOPY;
			d->dino_direct[4] = (decltype(d->dino_direct[0]))SNAPBLK_SNAPSHOT;
			d->dino_direct[5] = (decltype(d->dino_direct[0]))copy[1];
			d->dino_size = image_bytes + 8;
			d->dino_mode = 0100400;
			d->dino_flags |= SF_SNAPSHOT_FLAG;
		});
		// old: a snapshot of the old format (no block list), with a
		// marker where its second block was.
		with_dinode(im, old, [&](auto *d) {
			old_blocks[0] = d->dino_direct[0];
			old_blocks[1] = d->dino_direct[1];
			d->dino_direct[1] = (decltype(d->dino_direct[0]))SNAPBLK_NOCOPY;
			d->dino_direct[7] = (decltype(d->dino_direct[0]))old_blocks[1];
			d->dino_size = image_bytes;
			d->dino_mode = 0100400;
			d->dino_flags |= SF_SNAPSHOT_FLAG;
		});
		fs->fs_snapshot_inos[0] = (int32_t)plain;
		fs->fs_snapshot_inos[1] = (int32_t)s;
		fs->fs_snapshot_inos[2] = (int32_t)old;
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		im.save(img);
	}
};

// Both formats; with one and two fragments per block the markers 1 and 2
// are not below a block's fragments and must still read as markers.
constexpr std::pair<int, int> layouts[] = { { 1, 512 }, { 2, 512 }, { 1, 4096 }, { 2, 2048 } };

} // namespace

// The whole snapshot read back: the image's own bytes where it shares
// blocks, zeros at its markers and past the image, its copies elsewhere.
TEST(UfsSnapshot, ASnapshotFileReadsTheFileSystemThroughItsBlockMap)
{
	for (auto [version, fsize] : layouts) {
		SCOPED_TRACE("UFS" + std::to_string(version) + " fsize " + std::to_string(fsize));
		snap_image si(version, fsize);
		std::string image = slurp_bytes(si.img);
		std::string got;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", si.img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(d.read_all(ROOT + "/s", &got), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.stop(), 0);
		}
		ASSERT_EQ(got.size(), si.image_bytes + 8);
		auto block = [&](int64_t lbn) { return got.substr((size_t)(lbn * si.bsize), (size_t)si.bsize); };
		auto at = [&](int64_t frag) { return image.substr((size_t)(frag * (si.bsize / si.spb)), (size_t)si.bsize); };
		std::string zeros((size_t)si.bsize, '\0');
		// Where the copies stand the file system holds something else.
		ASSERT_TRUE(at(si.spb) != at(si.copy[0]) && at(5 * si.spb) != at(si.copy[1]));
		EXPECT_TRUE(block(1) == at(si.copy[0]));
		EXPECT_TRUE(block(5) == at(si.copy[1]));
		EXPECT_TRUE(block(3) == zeros);
		EXPECT_TRUE(block(4) == zeros);
		int64_t nblocks = (int64_t)(si.image_bytes / (uint64_t)si.bsize);
		std::vector<int64_t> mismatched;
		for (int64_t lbn = 2; lbn < nblocks; lbn++)
			if (lbn != 3 && lbn != 4 && lbn != 5 && block(lbn) != at(lbn * si.spb))
				mismatched.push_back(lbn);
		EXPECT_EQ(mismatched, std::vector<int64_t>());
		EXPECT_EQ(got.substr((size_t)si.image_bytes), std::string(8, '\0'));
	}
}

// A read-write mount, or an upgrade to one, keeps only the current-format
// snapshot in the superblock's list (the old-format one given back, its
// marker kept from the free maps); removing the snapshot empties the list
// and frees its copies alone. Asking for a new snapshot is refused.
TEST(UfsSnapshot, MountDropsWhatIsNoSnapshotAndRemovalGivesTheCopiesBack)
{
	for (auto [version, fsize] : layouts) {
		SCOPED_TRACE("UFS" + std::to_string(version) + " fsize " + std::to_string(fsize));
		snap_image si(version, fsize);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", si.img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			// UFS1 mounted read-write at once, UFS2 read-only and then
			// upgraded: both reach the list.
			if (version == 1) {
				ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			} else {
				ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
				EXPECT_EQ(k.console().find("ffs_snapshot_mount"), std::string::npos);
				ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0)
				    << tail_of(k.console(), 10);
			}
			std::string con = k.console();
			EXPECT_NE(con.find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(si.plain) + "\n"),
			    std::string::npos) << tail_of(con, 10);
			EXPECT_NE(con.find("ffs_snapshot_mount: old format snapshot inode " + std::to_string(si.old) + "\n"),
			    std::string::npos) << tail_of(con, 10);
			ustat st = {};
			ASSERT_EQ(d.lstat(ROOT + "/old", &st), 0);
			EXPECT_EQ(st.st_size, 0);
			EXPECT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/.snap1", "update", "", "snapshot", "" }, 0),
			    SYS_EOPNOTSUPP);
			EXPECT_EQ(d.lstat(ROOT + "/.snap1", &st), SYS_ENOENT);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/s"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(si.img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(im.fs->fs_snapshot_inos[i], 0) << i;
		for (int64_t f : { si.copy[0], si.copy[1], si.old_blocks[0], si.old_blocks[1] })
			EXPECT_TRUE(frag_free(im, f)) << f;
		// The markers named no blocks: the start of the file system stays
		// in use.
		for (int64_t f = 0; f < 3 * si.spb; f++)
			EXPECT_FALSE(frag_free(im, f)) << f;
		with_dinode(im, si.old, [&](auto *d) {
			EXPECT_EQ(d->dino_size, 0u);
			EXPECT_EQ(d->dino_flags & SF_SNAPSHOT_FLAG, 0u);
			EXPECT_EQ(d->dino_blocks, 0u);
		});
		with_dinode(im, si.s, [&](auto *d) { EXPECT_EQ(d->dino_mode, 0); });
	}
}
