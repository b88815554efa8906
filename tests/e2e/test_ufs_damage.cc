// UFS images made by makefs and damaged through the on-disk layout where a
// walk's length or a block's place comes from the disk: a directory whose
// size passes the disk, a ".." chain that loops, an indirect block naming
// itself, a free map offering a block the file holds, a superblock copy or
// summary area over the superblock. Each answers an errno of damage with
// its reason on the console, and build/kernel goes on answering.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/ufs/ffs/fs.h"
#include "sys/ufs/ufs/dir.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

// The inode numbers of names of a fresh image, read through a mount.
std::map<std::string, uint32_t> damage_inodes(const std::string &img, const std::vector<std::string> &names)
{
	std::map<std::string, uint32_t> ino;
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	ufs_client d(k);
	EXPECT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
	for (const std::string &n : names) {
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/" + n, &st), 0) << n;
		ino[n] = st.st_ino;
	}
	return ino;
}

// The image with one patch applied, saved as `to`.
std::string damage_saved(const std::string &img, const std::string &to, const std::function<void(ufs_image &)> &patch)
{
	ufs_image im(img);
	EXPECT_NE(im.fs, nullptr);
	patch(im);
	im.save(to);
	return to;
}

uint64_t disk_bytes(const ufs_image &im)
{
	return (uint64_t)im.fs->fs_total_frags * (uint64_t)im.fs->fs_fragsize;
}

// Sets pointer i of the indirect block at fragment frag.
void damage_set_ptr(ufs_image &im, int64_t frag, int i, int64_t v)
{
	char *b = &im.bytes[(size_t)(frag * im.fs->fs_fragsize)];
	if (im.ufs2())
		((int64_t *)b)[i] = v;
	else
		((int32_t *)b)[i] = (int32_t)v;
}
int64_t damage_first_indirect(ufs_image &im, uint32_t ino)
{
	int64_t a = 0;
	with_dinode(im, ino, [&](auto *d) { a = d->dino_indirect[0]; });
	return a;
}

} // namespace

// A directory says a size its disk cannot hold: the root's mount is
// refused, a subdirectory answers EIO at once; one as large as the whole
// disk (holes past its blocks) is walked to its end and answers; a real
// directory past the direct blocks reads and finds every name.
TEST(UfsDamage, ADirectoryLargerThanItsDiskIsRefusedAndALargeOneWorks)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	stdfs::create_directories(src + "/big");
	write_file(src + "/d/f", 100, 1);
	// Twenty-one entries a directory block: 2,500 of them pass the twelve
	// direct blocks of 4,096 bytes.
	const int many = 2500;
	auto big_name = [](int i) {
		char b[32];
		snprintf(b, sizeof(b), "entry_name_%04d", i);
		return std::string(b);
	};
	for (int i = 0; i < many; i++)
		write_file(src + "/big/" + big_name(i), 0, 0);
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = makefs(dir.path, src, version, 4096, 512, "", "2m");
		std::map<std::string, uint32_t> ino = damage_inodes(img, { "d", "big" });
		ufs_image base(img);
		ASSERT_NE(base.fs, nullptr);
		with_dinode(base, ino["big"], [&](auto *d) { ASSERT_GT(d->dino_size, 12u * 4096) << "not past the direct blocks"; });
		struct size_case {
			const char *name;
			uint32_t ino;
			uint64_t size;
			int mount;      // the read-only mount's answer
			int lookup;     // then /d/f's
			const char *console;
		};
		const uint64_t disk = disk_bytes(base);
		const size_case cases[] = {
			{ "root past the disk", UFS_ROOTINO, 1ull << 40, SYS_EIO, 0, "bad inode 2" },
			{ "subdirectory past the disk", ino["d"], disk + DIRBLKSIZ, 0, SYS_EIO, "bad inode" },
			{ "subdirectory far past the disk", ino["d"], 359742464ull + DIRBLKSIZ, 0, SYS_EIO, "bad inode" },
			{ "subdirectory of the whole disk", ino["d"], disk, 0, 0, "mangled entry" },
		};
		for (const size_case &c : cases) {
			SCOPED_TRACE(c.name);
			std::string bad = damage_saved(img, dir.path + "/size.img",
			    [&](ufs_image &im) { with_dinode(im, c.ino, [&](auto *d) { d->dino_size = c.size; }); });
			kernel_session k(KERNEL_BIN, { "--md-image", bad, "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), c.mount) << tail_of(k.console(), 10);
			if (c.mount == 0) {
				std::string got;
				EXPECT_EQ(d.read_all(ROOT + "/d/f", &got), c.lookup) << tail_of(k.console(), 10);
				ustat st = {};
				// A name not there: the whole directory's walk, then ENOENT.
				EXPECT_EQ(d.lstat(ROOT + "/d/nothere", &st), c.lookup == 0 ? SYS_ENOENT : SYS_EIO);
				EXPECT_EQ(d.lstat(ROOT + "/big/" + big_name(many - 1), &st), 0);
			}
			EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(c.console) != std::string::npos; }))
			    << tail_of(k.console(), 10);
			ustat root = {};
			EXPECT_EQ(d.lstat(c.mount == 0 ? ROOT : "/dev", &root), 0);
		}
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(ROOT + "/big", &names), 0) << tail_of(k.console(), 10);
		EXPECT_EQ(names.size(), (size_t)many + 2);
		for (int i : { 0, 1, many / 2, many - 2, many - 1 }) {
			ustat st = {};
			EXPECT_EQ(d.lstat(ROOT + "/big/" + big_name(i), &st), 0) << i;
			EXPECT_EQ(names[big_name(i)], st.st_ino) << i;
		}
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/big/entry_name_9999", &st), SYS_ENOENT);
		EXPECT_EQ(k.console().find("bad inode"), std::string::npos) << tail_of(k.console(), 10);
	}
}

// A directory moved below one whose ".." chain loops (onto itself, or
// round two directories that name each other) is refused ENOTDIR once the
// walk meets a directory again; the tree is as it was and a plain move
// still goes.
TEST(UfsDamage, AMoveBelowALoopingDotDotChainAnswersEnotdir)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/a/b/c");
	stdfs::create_directories(src + "/x");
	write_file(src + "/f", 10, 1);
	for (int version : { 1, 2 }) {
		std::string img = makefs(dir.path, src, version, 8192, 1024, "", "4m");
		std::map<std::string, uint32_t> ino = damage_inodes(img, { "a", "a/b", "a/b/c", "x" });
		struct loop_case {
			const char *name;
			std::function<void(ufs_image &)> patch;
		};
		const loop_case cases[] = {
			{ "a directory its own parent",
			    [&](ufs_image &im) { im.entry(ino["a/b/c"], "..")->ino = ino["a/b/c"]; } },
			{ "two directories each other's parent",
			    [&](ufs_image &im) { im.entry(ino["a"], "..")->ino = ino["a/b"]; } },
		};
		for (const loop_case &c : cases) {
			SCOPED_TRACE(std::string("UFS") + std::to_string(version) + ": " + c.name);
			std::string bad = damage_saved(img, dir.path + "/loop.img", c.patch);
			kernel_session k(KERNEL_BIN, { "--md-image", bad + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", MNT_FORCE), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(pcall(d, CALL_rename, ROOT + "/x", ROOT + "/a/b/c/x"), SYS_ENOTDIR) << tail_of(k.console(), 10);
			EXPECT_TRUE(wait_until(20000, [&] { return k.console().find("checkpath: .. not a directory") != std::string::npos; }))
			    << tail_of(k.console(), 10);
			ustat st = {};
			EXPECT_EQ(d.lstat(ROOT + "/x", &st), 0);
			EXPECT_EQ(d.lstat(ROOT + "/a/b/c/x", &st), SYS_ENOENT);
			EXPECT_EQ(pcall(d, CALL_rename, ROOT + "/f", ROOT + "/a/b/c/f"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(d.lstat(ROOT + "/a/b/c/f", &st), 0);
		}
	}
}

// Blocks the disk places where the kernel already holds a buffer: a file's
// indirect block naming itself, freed as the file goes; a free map that
// offers a file's own indirect block for the block a write adds; the last
// group's superblock copy, or the summary area, where the superblock lies,
// written by every read-write mount. Each answers, with a reason on the
// console where a file met it, and the kernel goes on.
TEST(UfsDamage, BlocksOverOnesTheKernelHoldsAreRefused)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	// Twelve direct blocks and two through the first indirect one.
	const int bsize = 8192;
	write_file(src + "/big", 14 * bsize, 3);
	write_file(src + "/other", 1000, 4);
	for (int version : { 1, 2 }) {
		std::string img = makefs(dir.path, src, version, bsize, 1024, "", "1m");
		std::map<std::string, uint32_t> ino = damage_inodes(img, { "big" });
		ufs_image probe(img);
		ASSERT_NE(probe.fs, nullptr);
		ASSERT_EQ(probe.fs->fs_ngroups, 1) << "the copy's case wants one group";
		struct held_case {
			const char *name;
			std::function<void(ufs_image &)> patch;
			std::function<int(ufs_client &)> act;
			int want;
			const char *console;
		};
		const held_case cases[] = {
			{ "an indirect block naming itself, its file removed",
			    [&](ufs_image &im) {
				    int64_t ib = damage_first_indirect(im, ino["big"]);
				    damage_set_ptr(im, ib, 2, ib);
			    },
			    [](ufs_client &d) { return pcall1(d, CALL_unlink, ROOT + "/big"); }, 0, "bad block" },
			{ "a free map offering the indirect block being walked",
			    [&](ufs_image &im) {
				    superblock *fs = im.fs;
				    int64_t ib = damage_first_indirect(im, ino["big"]);
				    int64_t g = frag_to_group(fs, ib);
				    auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
				    ASSERT_EQ(cgp->cg_magic_number, CG_MAGIC);
				    uint8_t *map = (uint8_t *)cgp + cgp->cg_blkmap_off;
				    auto mark = [&](int64_t frag, bool free) {
					    int64_t rel = frag - group_base(fs, g);
					    for (int64_t i = rel; i < rel + fs->fs_fragsperblock; i++)
						    map[i / 8] = free ? (uint8_t)(map[i / 8] | (1 << (i % 8))) : (uint8_t)(map[i / 8] & ~(1 << (i % 8)));
				    };
				    // Every other block of the group taken: wherever the
				    // search starts, it finds the indirect block.
				    for (int64_t b = 0; b + fs->fs_fragsperblock <= cgp->cg_ndata; b += fs->fs_fragsperblock)
					    mark(group_base(fs, g) + b, false);
				    mark(ib, true);
			    },
			    [](ufs_client &d) { return d.append(ROOT + "/big", std::string(bsize, 'z')); }, SYS_EIO, "bad block map" },
			{ "the last group's superblock copy over the superblock",
			    [](ufs_image &im) { im.fs->fs_sbcopy_off = (int32_t)(im.sbloc / im.fs->fs_fragsize); },
			    [](ufs_client &d) { return d.append(ROOT + "/other", "more"); }, 0, nullptr },
			{ "the summary area over the superblock",
			    [](ufs_image &im) {
				    if (im.ufs2())
					    im.fs->fs_summary_frag = im.sbloc / im.fs->fs_fragsize;
				    else
					    im.fs->fs_v1_summary_frag = (int32_t)(im.sbloc / im.fs->fs_fragsize);
			    },
			    [](ufs_client &d) { return d.append(ROOT + "/other", "more"); }, 0, nullptr },
		};
		for (const held_case &c : cases) {
			SCOPED_TRACE(std::string("UFS") + std::to_string(version) + ": " + c.name);
			std::string bad = damage_saved(img, dir.path + "/held.img", c.patch);
			kernel_session k(KERNEL_BIN, { "--md-image", bad + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", MNT_FORCE), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(c.act(d), c.want) << tail_of(k.console(), 10);
			if (c.console != nullptr) {
				EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(c.console) != std::string::npos; }))
				    << tail_of(k.console(), 10);
			}
			// Still answering: a new file, the superblock written again.
			uint32_t fd;
			EXPECT_EQ(d.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
			d.close(fd);
			EXPECT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			ustat st = {};
			EXPECT_EQ(d.lstat("/dev", &st), 0);
			EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 10);
		}
	}
}
