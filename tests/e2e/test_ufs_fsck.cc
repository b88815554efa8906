// The vfs.ffs repair nodes on build/kernel: a checking tool's record
// (version, a descriptor of a file on the file system, value, count)
// written by the superuser mends link and block counts, frees fragment
// ranges and inodes, sets the superblock's flags and adjusts its totals;
// malformed records, foreign descriptors and read-only mounts are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/sys/abi/fsck.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

int fsck_repair(ufs_client &c, const char *node, int32_t fd, int64_t value, int64_t count,
    int32_t version = FSCK_RECORD_VERSION, uint32_t len = sizeof(fsck_cmd))
{
	uint8_t b[64] = {};
	fsck_cmd cmd = {};
	cmd.cmd_version = version;
	cmd.cmd_fd = fd;
	cmd.cmd_value = value;
	cmd.cmd_count = count;
	memcpy(b, &cmd, sizeof(cmd));
	return bridge_sysctl_set_bytes(c.c, (std::string("vfs.ffs.") + node).c_str(), b, len);
}

bool fsck_inode_used(ufs_image &im, uint32_t ino)
{
	superblock *fs = im.fs;
	int64_t g = ino / (uint32_t)fs->fs_inodes_per_group;
	auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
	const uint8_t *map = (const uint8_t *)cgp + cgp->cg_inomap_off;
	int64_t rel = ino % (uint32_t)fs->fs_inodes_per_group;
	return (map[rel / 8] & (1 << (rel % 8))) != 0;
}

// A superblock total as the image holds it (UFS1 keeps the first four in
// its own fields).
int64_t fsck_total(ufs_image &im, int i)
{
	return !im.ufs2() && i < 4 ? im.fs->fs_v1_totals[i] : im.fs->fs_totals[i];
}

int fsck_unmount(ufs_client &c)
{
	return c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error;
}

} // namespace

TEST(UfsFsckSysctls, RepairsReachTheMountAndBadRecordsAreRefused)
{
	for (ufs_case uc : { ufs_case{ 1, false }, ufs_case{ 2, false }, ufs_case{ 2, true } }) {
		SCOPED_TRACE(uc.name());
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/d");
		write_file(src + "/a", 3000, 1);
		write_file(src + "/b", 20000, 2);
		std::string img = makefs(dir.path, src, uc.version, 8192, 1024);
		if (uc.softdep)
			ufs_set_softdep(img);
		ufs_image before(img);
		ASSERT_NE(before.fs, nullptr);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client root(k), user(k);

		// A device file's descriptor, held across the mounts.
		uint32_t devfd;
		ustat md = {};
		wait_until(20000, [&] { return root.lstat("/dev/md0", &md) != SYS_ENOENT; });
		ASSERT_EQ(root.open("/dev/null", &devfd), 0);
		// Read-only: nothing is changed.
		ASSERT_EQ(root.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		ASSERT_EQ(root.open(ROOT + "/a", &fd), 0);
		EXPECT_EQ(fsck_repair(root, "adjnifree", (int32_t)fd, 1, 0), SYS_EROFS);
		root.close(fd);
		ASSERT_EQ(fsck_unmount(root), 0);
		ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);

		ustat a = {}, b = {}, d = {};
		ASSERT_EQ(root.lstat(ROOT + "/a", &a), 0);
		ASSERT_EQ(root.lstat(ROOT + "/b", &b), 0);
		ASSERT_EQ(root.lstat(ROOT + "/d", &d), 0);
		ASSERT_EQ(root.open(ROOT + "/a", &fd), 0);
		uint32_t ufd;
		ASSERT_EQ(user.open(ROOT + "/a", &ufd), 0);
		ASSERT_EQ(user.c.call(CALL_setuid, { arg::value_of(1001) }).error, 0);

		struct {
			const char *what;
			int error;
			std::function<int()> call;
		} refused[] = {
			{ "record longer than 32 bytes", SYS_EBADRPC, [&] { return fsck_repair(root, "adjndir", (int32_t)fd, 1, 0, FSCK_RECORD_VERSION, 40); } },
			{ "wrong version", SYS_ERPCMISMATCH, [&] { return fsck_repair(root, "adjndir", (int32_t)fd, 1, 0, 0x19790519); } },
			{ "short record", SYS_EINVAL, [&] { return fsck_repair(root, "adjndir", (int32_t)fd, 1, 0, FSCK_RECORD_VERSION, 16); } },
			{ "no such descriptor", SYS_EBADF, [&] { return fsck_repair(root, "adjndir", 999, 1, 0); } },
			{ "descriptor on another file system", SYS_EINVAL, [&] { return fsck_repair(root, "adjndir", (int32_t)devfd, 1, 0); } },
			{ "unprivileged writer", SYS_EPERM, [&] { return fsck_repair(user, "adjnifree", (int32_t)ufd, 1, 0); } },
			{ "inode 0", SYS_EINVAL, [&] { return fsck_repair(root, "adjrefcnt", (int32_t)fd, 0, 1); } },
			{ "inode past the file system", SYS_EINVAL, [&] { return fsck_repair(root, "adjblkcnt", (int32_t)fd, 1LL << 40, 1); } },
			{ "link count past 16 bits", SYS_EINVAL, [&] { return fsck_repair(root, "adjrefcnt", (int32_t)fd, a.st_ino, 40000); } },
			{ "negative link count", SYS_EINVAL, [&] { return fsck_repair(root, "adjrefcnt", (int32_t)fd, a.st_ino, -5); } },
			{ "inodes past the file system", SYS_EINVAL, [&] { return fsck_repair(root, "freefiles", (int32_t)fd, 1LL << 40, 1); } },
		};
		for (auto &c : refused) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(c.call(), c.error);
		}

		ustatfs s0 = {}, s1 = {};
		ASSERT_EQ(root.statfs(ROOT, &s0), 0);
		int64_t fpb = before.fs->fs_fragsperblock;
		// Totals: free inodes, blocks and fragments as statfs counts them.
		EXPECT_EQ(fsck_repair(root, "adjnifree", (int32_t)fd, 5, 0), 0);
		EXPECT_EQ(fsck_repair(root, "adjnbfree", (int32_t)fd, 2, 0), 0);
		EXPECT_EQ(fsck_repair(root, "adjnffree", (int32_t)fd, 3, 0), 0);
		ASSERT_EQ(root.statfs(ROOT, &s1), 0);
		EXPECT_EQ((int64_t)(s1.f_ffree - s0.f_ffree), 5);
		EXPECT_EQ((int64_t)(s1.f_bfree - s0.f_bfree), 2 * fpb + 3);
		EXPECT_EQ(fsck_repair(root, "adjnifree", (int32_t)fd, -5, 0), 0);
		EXPECT_EQ(fsck_repair(root, "adjnbfree", (int32_t)fd, -2, 0), 0);
		EXPECT_EQ(fsck_repair(root, "adjnffree", (int32_t)fd, -3, 0), 0);
		ASSERT_EQ(root.statfs(ROOT, &s1), 0);
		EXPECT_EQ(s1.f_ffree, s0.f_ffree);
		EXPECT_EQ(s1.f_bfree, s0.f_bfree);
		EXPECT_EQ(fsck_repair(root, "adjndir", (int32_t)fd, 1, 0), 0);
		EXPECT_EQ(fsck_repair(root, "adjnumclusters", (int32_t)fd, 7, 0), 0);

		// Link and block counts of one inode.
		ustat a1 = {};
		EXPECT_EQ(fsck_repair(root, "adjrefcnt", (int32_t)fd, a.st_ino, 2), 0);
		EXPECT_EQ(fsck_repair(root, "adjblkcnt", (int32_t)fd, a.st_ino, 16), 0);
		ASSERT_EQ(root.lstat(ROOT + "/a", &a1), 0);
		EXPECT_EQ(a1.st_nlink, a.st_nlink + 2);
		EXPECT_EQ(a1.st_blocks, a.st_blocks + 16);
		EXPECT_EQ(fsck_repair(root, "adjrefcnt", (int32_t)fd, a.st_ino, -1), 0);

		// Fragments 6..9 (in use: the start of the first group) freed in
		// two pieces, one inside each block.
		EXPECT_EQ(fsck_repair(root, "freeblks", (int32_t)fd, 6, 4), 0);
		ASSERT_EQ(root.statfs(ROOT, &s1), 0);
		EXPECT_EQ((int64_t)(s1.f_bfree - s0.f_bfree), 4);
		// Past the file system's end: reported, nothing freed.
		EXPECT_EQ(fsck_repair(root, "freeblks", (int32_t)fd, before.fs->fs_total_frags, 1 << 30), 0);
		EXPECT_NE(k.console().find("bad block"), std::string::npos);

		// Inodes: a file's and a directory's bits cleared; a free one again
		// stops the range.
		EXPECT_EQ(fsck_repair(root, "freefiles", (int32_t)fd, b.st_ino, 1), 0);
		EXPECT_EQ(fsck_repair(root, "freefiles", (int32_t)fd, b.st_ino, 1), SYS_EIO);
		EXPECT_EQ(fsck_repair(root, "freedirs", (int32_t)fd, d.st_ino, 1), 0);
		ASSERT_EQ(root.statfs(ROOT, &s1), 0);
		EXPECT_EQ((int64_t)(s1.f_ffree - s0.f_ffree), 2);

		// Flags: set two, clear one.
		EXPECT_EQ(fsck_repair(root, "setflags", (int32_t)fd, FSF_NEEDS_FSCK | FSF_INDEXDIRS, 1), 0);
		EXPECT_EQ(fsck_repair(root, "setflags", (int32_t)fd, FSF_INDEXDIRS, 0), 0);

		root.close(fd);
		root.close(devfd);
		user.close(ufd);
		ASSERT_EQ(fsck_unmount(root), 0) << tail_of(k.console(), 10);
		k.stop();

		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		// One directory counted by adjndir and one freed.
		EXPECT_EQ(fsck_total(im, FS_TOTAL_NDIR), fsck_total(before, FS_TOTAL_NDIR));
		EXPECT_EQ(fsck_total(im, FS_TOTAL_NUMCLUSTERS), fsck_total(before, FS_TOTAL_NUMCLUSTERS) + 7);
		EXPECT_EQ(fsck_total(im, FS_TOTAL_NIFREE), fsck_total(before, FS_TOTAL_NIFREE) + 2);
		EXPECT_TRUE(im.fs->fs_state_flags & FSF_NEEDS_FSCK);
		EXPECT_FALSE(im.fs->fs_state_flags & FSF_INDEXDIRS);
		for (int64_t f = 5; f <= 10; f++)
			EXPECT_EQ(frag_free(im, f), f >= 6 && f <= 9) << f;
		EXPECT_FALSE(fsck_inode_used(im, b.st_ino));
		EXPECT_FALSE(fsck_inode_used(im, d.st_ino));
		EXPECT_TRUE(fsck_inode_used(im, a.st_ino));
		with_dinode(im, a.st_ino, [&](auto *dp) {
			EXPECT_EQ(dp->dino_nlink, a.st_nlink + 1);
			EXPECT_EQ((int64_t)dp->dino_blocks, a.st_blocks + 16);
		});
	}
}
