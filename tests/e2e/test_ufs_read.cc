// UFS1 and UFS2 images made by makefs from a tree of the test's own,
// preloaded as md0 of build/kernel and mounted read-only through nmount by a
// bridge client: every name, type, mode, owner, size, link count, time,
// symbolic-link target and byte read back equals the source; statfs equals
// fsstat; an image of the other byte order is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/endian.h"
#include "sys/ufs/ffs/fs.h"
#include "sys/ufs/ufs/dir.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"
#include "tests/e2e/ufs_test.h"

using libsyscall::arg;
using namespace sysabi;
namespace fs = std::filesystem;
using namespace ufs_test;

namespace {


void set_times(const std::string &path, int64_t sec, long nsec)
{
	struct timespec ts[2] = { { (time_t)sec, nsec }, { (time_t)(sec + 1000), nsec / 2 } };
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The source tree: direct, indirect and double-indirect files, a hole-free
// tail in fragments, modes and owners, short and long symbolic links, a hard
// link, a FIFO, a directory of many entries over several directory blocks.
void make_tree(const std::string &src)
{
	fs::create_directories(src + "/sub/deeper");
	fs::create_directories(src + "/many");
	write_file(src + "/empty", 0, 1);
	write_file(src + "/one", 1, 2);
	write_file(src + "/small", 5000, 3);
	write_file(src + "/frags", 12 * 1024 + 100, 4);
	write_file(src + "/sub/indirect", 1536 * 1024 + 7, 5);
	write_file(src + "/sub/deeper/double", 9 * 1024 * 1024 + 4099, 6);
	ASSERT_EQ(link((src + "/small").c_str(), (src + "/small.link").c_str()), 0);
	ASSERT_EQ(symlink("small", (src + "/short.sym").c_str()), 0);
	std::string longt(200, 'x');
	for (size_t i = 0; i < longt.size(); i += 20)
		longt[i] = '/';
	ASSERT_EQ(symlink(longt.c_str(), (src + "/long.sym").c_str()), 0);
	ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0620), 0);
	for (int i = 0; i < 150; i++)
		write_file(src + "/many/" + std::string(1 + i % 40, (char)('a' + i % 26)) + std::to_string(i), (size_t)i * 3, (uint32_t)i);
	ASSERT_EQ(chmod((src + "/small").c_str(), 04751), 0);
	ASSERT_EQ(chmod((src + "/sub").c_str(), 0710), 0);
	ASSERT_EQ(chown((src + "/one").c_str(), 1001, 1002), 0);
	ASSERT_EQ(lchown((src + "/long.sym").c_str(), 1003, 1004), 0);
	int64_t t = 1700000000;
	for (const char *p : { "/one", "/small", "/frags", "/sub/indirect", "/long.sym", "/fifo" })
		set_times(src + p, t += 86400, 123456789);
}


// The status of every name of the source as makefs is about to see it:
// reading the files afterwards moves their access times.
using tree_stat = std::map<std::string, struct stat>;
tree_stat snapshot(const std::string &src)
{
	tree_stat t;
	struct stat st;
	if (::lstat(src.c_str(), &st) == 0)
		t[""] = st;
	for (const auto &e : fs::recursive_directory_iterator(src))
		if (::lstat(e.path().c_str(), &st) == 0)
			t[e.path().string().substr(src.size())] = st;
	return t;
}

// Walks the source and the mounted image side by side. Times are compared
// in seconds: Debian's makefs stores no nanoseconds.
void compare_tree(ufs_client &d, const std::string &src, const tree_stat &seen, const std::string &rel)
{
	std::string host = src + rel, mine = ROOT + rel;
	ASSERT_EQ(seen.count(rel), 1u) << rel;
	const struct stat &hs = seen.at(rel);
	ustat us = {};
	ASSERT_EQ(d.lstat(mine, &us), 0) << mine;
	EXPECT_EQ(us.st_mode, (uint16_t)hs.st_mode) << rel;
	EXPECT_EQ(us.st_uid, hs.st_uid) << rel;
	EXPECT_EQ(us.st_gid, hs.st_gid) << rel;
	if (!S_ISDIR(hs.st_mode)) {
		EXPECT_EQ(us.st_size, (int64_t)hs.st_size) << rel;
	}
	EXPECT_EQ(us.st_nlink, (uint16_t)hs.st_nlink) << rel;
	EXPECT_EQ(us.st_mtim.tv_sec, (int32_t)hs.st_mtim.tv_sec) << rel;
	// makefs's own walk moves a directory's access time.
	if (!S_ISDIR(hs.st_mode)) {
		EXPECT_EQ(us.st_atim.tv_sec, (int32_t)hs.st_atim.tv_sec) << rel;
	}
	EXPECT_EQ(us.st_ctim.tv_sec, (int32_t)hs.st_ctim.tv_sec) << rel;
	if (S_ISREG(hs.st_mode)) {
		std::string bytes;
		ASSERT_EQ(d.read_all(mine, &bytes), 0) << rel;
		EXPECT_TRUE(bytes == slurp_bytes(host)) << rel << ": " << bytes.size() << " bytes read";
	} else if (S_ISLNK(hs.st_mode)) {
		std::string target;
		ASSERT_EQ(d.readlink(mine, &target), 0) << rel;
		EXPECT_EQ(target, fs::read_symlink(host).string()) << rel;
	} else if (S_ISDIR(hs.st_mode)) {
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(mine, &names), 0) << rel;
		std::set<std::string> want = { ".", ".." };
		for (const auto &e : fs::directory_iterator(host))
			want.insert(e.path().filename().string());
		std::set<std::string> got;
		for (const auto &n : names)
			got.insert(n.first);
		EXPECT_EQ(got, want) << rel;
		EXPECT_EQ(names["."], us.st_ino) << rel;
		for (const auto &e : fs::directory_iterator(host)) {
			std::string name = e.path().filename().string();
			ustat cs = {};
			ASSERT_EQ(d.lstat(mine + "/" + name, &cs), 0) << rel << "/" << name;
			EXPECT_EQ(names[name], cs.st_ino) << rel << "/" << name;
			compare_tree(d, src, seen, rel + "/" + name);
		}
	}
}


struct layout {
	int version, bsize, fsize;
};

} // namespace

// Each version and block/fragment size reads back as the tree it was made of.
TEST(UfsRead, ImagesReadBackAsTheirSourceTree)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	for (layout l : { layout{ 1, 8192, 1024 }, layout{ 1, 16384, 2048 }, layout{ 1, 65536, 8192 },
		 layout{ 2, 8192, 1024 }, layout{ 2, 16384, 2048 }, layout{ 2, 65536, 8192 } }) {
		SCOPED_TRACE("UFS" + std::to_string(l.version) + " " + std::to_string(l.bsize) + "/" + std::to_string(l.fsize));
		tree_stat seen = snapshot(src);
		std::string img = makefs(dir.path, src, l.version, l.bsize, l.fsize);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		compare_tree(d, src, seen, "");
		ustatfs sf = {};
		ASSERT_EQ(d.statfs(ROOT, &sf), 0);
		EXPECT_STREQ(sf.f_fstypename, "ufs");
		EXPECT_EQ(sf.f_bsize, (uint64_t)l.fsize);
		EXPECT_EQ(sf.f_iosize, (uint64_t)l.bsize);
		// sleuthkit reads UFS1 here; Debian's makefs puts the UFS2
		// superblock at 8192, where it does not look.
		int64_t blocks, frags, inodes;
		if (l.version == 1 && fsstat_counts(img, &blocks, &frags, &inodes)) {
			EXPECT_EQ(sf.f_bfree, (uint64_t)(blocks * (l.bsize / l.fsize) + frags));
			EXPECT_EQ(sf.f_ffree, inodes);
		} else
			EXPECT_EQ(l.version, 2) << "fsstat could not read the UFS1 image";
		EXPECT_GT(sf.f_bfree, 0u);
		EXPECT_LE((int64_t)sf.f_bfree, (int64_t)sf.f_blocks);
		std::string bytes;
		EXPECT_EQ(d.read_all(ROOT + "/nothere", &bytes), SYS_ENOENT);
	}
}

// An image of the other byte order has no superblock this system reads.
TEST(UfsRead, ABigEndianImageIsRefused)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src);
	write_file(src + "/f", 100, 1);
	for (int version : { 1, 2 }) {
		std::string img = dir.path + "/be" + std::to_string(version) + ".img";
		program_run r = run_program("/usr/sbin/makefs",
		    { "-t", "ffs", "-B", "be", "-s", "8m", "-o", "version=" + std::to_string(version), img, src });
		ASSERT_EQ(r.status, 0) << r.err;
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		EXPECT_EQ(d.mount("/dev/md0"), SYS_EINVAL) << version;
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/f", &st), SYS_ENOENT) << "nothing mounted";
	}
}

namespace {


} // namespace

// Damage on the disk is answered EIO (EINVAL for a superblock that is no
// superblock) with the reason on the console; the kernel goes on.
TEST(UfsRead, DamagedImagesAnswerEioAndTheKernelGoesOn)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src + "/d");
	write_file(src + "/big", 300 * 1024, 7);
	write_file(src + "/d/f", 10, 8);
	ASSERT_EQ(symlink(std::string(200, 'l').c_str(), (src + "/l").c_str()), 0);
	struct damage {
		const char *name;
		std::function<void(ufs_image &, std::map<std::string, uint32_t> &)> patch;
		int mount;           // the mount's answer
		const char *path;    // then this is read (a file, a link, a directory's list)
		int error;           // with this answer
		const char *console; // and this on the console
	};
	const std::vector<damage> cases = {
		{ "fragments per block", [](ufs_image &im, auto &) { im.fs->fs_fragsperblock = 3; }, SYS_EINVAL, nullptr, 0,
		    "bad superblock: fragments per block" },
		{ "group count", [](ufs_image &im, auto &) { im.fs->fs_ngroups = 0x7fffffff; }, SYS_EINVAL, nullptr, 0,
		    "bad superblock" },
		{ "inodes per group", [](ufs_image &im, auto &) { im.fs->fs_inodes_per_group = 0; }, SYS_EINVAL, nullptr, 0,
		    "bad superblock: inodes per group" },
		{ "superblock size", [](ufs_image &im, auto &) { im.fs->fs_sb_size = 0; }, SYS_EINVAL, nullptr, 0,
		    "bad superblock" },
		{ "optimisation", [](ufs_image &im, auto &) { im.fs->fs_optimise = 7; }, SYS_EINVAL, nullptr, 0,
		    "bad superblock: optimization" },
		{ "root inode", [](ufs_image &im, auto &) { with_dinode(im, 2, [](auto *d) { d->dino_mode = 0; }); }, SYS_EIO,
		    nullptr, 0, "bad inode 2" },
		{ "indirect pointer",
		    [](ufs_image &im, auto &ino) {
			    with_dinode(im, ino["big"], [&](auto *d) { d->dino_indirect[0] = (int32_t)im.fs->fs_total_frags + 5; });
		    },
		    0, "/big", SYS_EIO, "bad block map" },
		{ "long link without blocks",
		    [](ufs_image &im, auto &ino) {
			    with_dinode(im, ino["l"], [](auto *d) {
				    d->dino_blocks = 0;
				    d->dino_size = 1000;
			    });
		    },
		    0, "/l", SYS_EIO, "bad symlink" },
		{ "record length 0", [](ufs_image &im, auto &ino) { im.dirblock(ino["d"])->reclen = 0; }, 0, "/d", SYS_EIO,
		    "mangled entry" },
		{ "record leaving 4 bytes", [](ufs_image &im, auto &ino) { im.dirblock(ino["d"])->reclen = 508; }, 0, "/d",
		    SYS_EIO, "mangled entry" },
		{ "entry past the inodes",
		    [](ufs_image &im, auto &ino) { im.entry(ino["d"], "f")->ino = 0x7ffffff0; }, 0, "/d", SYS_EIO,
		    "mangled entry" },
		{ "an entry naming its directory", [](ufs_image &im, auto &ino) { im.entry(ino["d"], "f")->ino = ino["d"]; }, 0,
		    "/d/f", 0, nullptr },
	};
	for (int version : { 1, 2 }) {
		std::string img = makefs(dir.path, src, version, 16384, 2048);
		std::map<std::string, uint32_t> ino;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0);
			for (const char *n : { "big", "l", "d" }) {
				ustat st = {};
				ASSERT_EQ(d.lstat(ROOT + "/" + n, &st), 0) << n;
				ino[n] = st.st_ino;
			}
		}
		for (const damage &c : cases) {
			SCOPED_TRACE(std::string("UFS") + std::to_string(version) + ": " + c.name);
			ufs_image im(img);
			ASSERT_NE(im.fs, nullptr);
			c.patch(im, ino);
			std::string bad = dir.path + "/bad.img";
			im.save(bad);
			kernel_session k(KERNEL_BIN, { "--md-image", bad, "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), c.mount) << tail_of(k.console(), 10);
			if (c.path != nullptr) {
				std::string p = ROOT + c.path, out;
				ustat st = {};
				ASSERT_EQ(d.lstat(p, &st), 0) << tail_of(k.console(), 10);
				int error = S_ISDIR(st.st_mode) ? ({
					std::map<std::string, uint32_t> names;
					d.list(p, &names);
				})
				: S_ISLNK(st.st_mode) ? d.readlink(p, &out) : d.read_all(p, &out);
				EXPECT_EQ(error, c.error) << tail_of(k.console(), 10);
			}
			if (c.console != nullptr) {
				EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(c.console) != std::string::npos; }))
				    << tail_of(k.console(), 10);
			}
			// The kernel still answers: the root of the damaged mount reads,
			// or the device file system is still the root.
			ustat root = {};
			EXPECT_EQ(d.lstat(c.mount == 0 ? ROOT : "/dev", &root), 0);
		}
	}
}
