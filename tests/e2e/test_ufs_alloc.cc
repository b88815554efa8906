// Where a growing file's fragment run goes on build/kernel: when it cannot
// grow in place it moves, to a run of its new size when the file system
// optimises for space, to a whole block (the rest freed behind it) when it
// optimises for time; the choice flips with the free fragments, with a
// notice, and is written back with the superblock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

int alloc_unmount(ufs_client &c)
{
	return c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error;
}

int64_t first_frag(ufs_image &im, uint32_t ino)
{
	int64_t f = 0;
	with_dinode(im, ino, [&](auto *dp) { f = dp->dino_direct[0]; });
	return f;
}

} // namespace

TEST(UfsAlloc, AMovedRunFollowsTheOptimisationAndTheSwitchIsNoticed)
{
	struct {
		const char *what;
		std::string opts;
		int32_t after;       // fs_optimise written back
		const char *notice;  // the switch the first move makes
		bool whole_block;    // the first move took a whole block
	} cases[] = {
		// 8% reserve: nearly no free fragments is below half of it.
		{ "space, fragments scarce", ",optimization=space,minfree=8", FS_OPTTIME,
		    "optimization changed from SPACE to TIME", false },
		// 2% reserve: any count reaches the reserve less 2%.
		{ "time, small reserve", ",optimization=time,minfree=2", FS_OPTSPACE,
		    "optimization changed from TIME to SPACE", true },
	};
	for (auto &tc : cases) {
		for (int version : { 1, 2 }) {
			SCOPED_TRACE(std::string(tc.what) + " UFS" + std::to_string(version));
			temp_dir dir;
			std::string src = dir.path + "/src";
			stdfs::create_directories(src);
			std::string img = makefs(dir.path, src, version, 8192, 1024, tc.opts);
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client c(k);
			// Notices reach the message buffer while the log is open.
			uint32_t klog;
			ASSERT_TRUE(wait_until(20000, [&] { return c.open_flags("/dev/klog", SYS_O_RDONLY, 0, &klog) == 0; }));
			ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			// a and b one fragment each, b right behind a: a's growth
			// has to move.
			const std::string one(1000, 'a'), two(1000, 'b');
			uint32_t fd;
			ASSERT_EQ(c.open_flags(ROOT + "/a", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(c.write(fd, one), 0);
			ASSERT_EQ(c.fsync(fd), 0);
			c.close(fd);
			ASSERT_EQ(c.open_flags(ROOT + "/b", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(c.write(fd, two), 0);
			ASSERT_EQ(c.fsync(fd), 0);
			c.close(fd);
			ASSERT_EQ(c.append(ROOT + "/a", one), 0);
			ustat a = {};
			ASSERT_EQ(c.lstat(ROOT + "/a", &a), 0);
			std::string back;
			ASSERT_EQ(c.read_all(ROOT + "/a", &back), 0);
			EXPECT_EQ(back, one + one);
			EXPECT_EQ(a.st_blocks, 4) << "the file holds two fragments";
			ASSERT_EQ(alloc_unmount(c), 0) << tail_of(k.console(), 10);
			std::vector<char> buf(65536);
			int error = 0;
			uint32_t len = bridge_sysctl_get(c.c, "kern.msgbuf", buf.data(), (uint32_t)buf.size(), &error);
			ASSERT_EQ(error, 0);
			std::string msgs(buf.data(), std::min<size_t>(len, buf.size()));
			// One switch, by the first move.
			size_t at = msgs.find(tc.notice);
			EXPECT_NE(at, std::string::npos) << tail_of(msgs, 10);
			EXPECT_EQ(msgs.find("optimization changed", at + 1), std::string::npos) << tail_of(msgs, 10);
			c.close(klog);
			EXPECT_EQ(k.stop(), 0);

			ufs_image im(img);
			ASSERT_NE(im.fs, nullptr);
			EXPECT_EQ(im.fs->fs_optimise, tc.after);
			int64_t f = first_frag(im, a.st_ino), fpb = im.fs->fs_fragsperblock;
			ASSERT_GT(f, 0);
			EXPECT_FALSE(frag_free(im, f));
			EXPECT_FALSE(frag_free(im, f + 1));
			if (tc.whole_block) {
				EXPECT_EQ(f % fpb, 0) << "a whole block was taken";
				for (int64_t i = 2; i < fpb; i++)
					EXPECT_TRUE(frag_free(im, f + i)) << "surplus fragment " << i << " freed";
			}
			EXPECT_EQ(image_damage(im), std::vector<std::string>());
		}
	}
}

// Directories below the top stay in their parent's group a few in a row
// (here three: the inodes per group over the files a directory is
// expected to hold), the next goes to another group; a regular file made
// in the parent's group makes room for one more there.
TEST(UfsAlloc, SubdirectoriesStayWithTheirParentAFewInARow)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/p");
	std::string img = makefs(dir.path, src, 2, 4096, 512, ",density=8192,avgfpdir=544,avgfilesize=1024", "24m");
	{
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		ASSERT_EQ(im.fs->fs_ngroups, 2);
		ASSERT_EQ(im.fs->fs_inodes_per_group / im.fs->fs_avg_files_per_dir, 3);
	}
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client c(k);
	ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ufs_image im(img);
	auto group_of = [&](const std::string &path) {
		ustat st = {};
		EXPECT_EQ(c.lstat(ROOT + path, &st), 0) << path;
		return (int64_t)(st.st_ino / (uint32_t)im.fs->fs_inodes_per_group);
	};
	auto mkdir = [&](const std::string &path) {
		return c.c.call(CALL_mkdir, { ufs_client::path_arg(ROOT + path), arg::value_of(0755) }).error;
	};
	int64_t gp = group_of("/p");
	for (const char *d : { "/p/s1", "/p/s2", "/p/s3", "/p/s4" })
		ASSERT_EQ(mkdir(d), 0) << d;
	EXPECT_EQ(group_of("/p/s1"), gp);
	EXPECT_EQ(group_of("/p/s2"), gp);
	EXPECT_EQ(group_of("/p/s3"), gp);
	EXPECT_NE(group_of("/p/s4"), gp) << "three in a row";
	uint32_t fd;
	ASSERT_EQ(c.open_flags(ROOT + "/p/f", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	c.close(fd);
	EXPECT_EQ(group_of("/p/f"), gp);
	ASSERT_EQ(mkdir("/p/s5"), 0);
	EXPECT_EQ(group_of("/p/s5"), gp) << "the file made room";
}

// Inodes in use are items of "FFS inode" and of the dinode zone of their
// format; reclaimed ones go back.
TEST(UfsAlloc, InodesComeFromZonesOfTheirOwn)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		for (int i = 0; i < 20; i++)
			write_file(src + "/f" + std::to_string(i), 100, (uint32_t)i);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		kernel_session k(KERNEL_BIN, { "--md-image", img });
		ufs_client c(k);
		// The used count of a zone's line in vm.zone, -1 when absent.
		auto used = [&](const std::string &zone) {
			std::vector<char> buf(1 << 16);
			int error = 0;
			uint32_t len = bridge_sysctl_get(c.c, "vm.zone", buf.data(), (uint32_t)buf.size(), &error);
			std::string text(buf.data(), error == 0 ? std::min<size_t>(len, buf.size()) : 0);
			size_t at = text.find("\n" + zone + ":");
			if (at == std::string::npos)
				return -1L;
			unsigned size = 0, limit = 0, inuse = 0;
			if (sscanf(text.c_str() + text.find(':', at + 1) + 1, " %u, %u, %u", &size, &limit, &inuse) != 3)
				return -1L;
			return (long)inuse;
		};
		const std::string mine = version == 1 ? "FFS1 dinode" : "FFS2 dinode";
		ASSERT_GE(used("FFS inode"), 0) << "no zone";
		ASSERT_GE(used(mine), 0) << "no zone";
		ASSERT_EQ(c.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		long before = used("FFS inode"), dbefore = used(mine);
		std::vector<uint32_t> fds;
		for (int i = 0; i < 20; i++) {
			uint32_t fd;
			ASSERT_EQ(c.open(ROOT + "/f" + std::to_string(i), &fd), 0);
			fds.push_back(fd);
		}
		EXPECT_GE(used("FFS inode") - before, 20);
		EXPECT_GE(used(mine) - dbefore, 20);
		for (uint32_t fd : fds)
			c.close(fd);
		ASSERT_EQ(c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0);
		EXPECT_LE(used("FFS inode"), before) << "reclaimed inodes go back";
		EXPECT_LE(used(mine), dbefore);
	}
}

// With debug.bigcgs a mount reads and writes its group headers a block
// long; the superblock written keeps the real header size however the
// switch is turned meanwhile, and the file system is whole for the next
// mount without it.
TEST(UfsAlloc, BlockLongGroupHeadersLeaveTheRealSizeOnDisk)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/old", 50000, 4);
		std::string img = makefs(dir.path, src, version, 16384, 2048);
		int32_t cgsize = ufs_image(img).fs->fs_cg_size;
		ASSERT_LT(cgsize, 16384);
		const std::string body(70000, 'x');
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client c(k);
			ASSERT_EQ(bridge_sysctl_set(c.c, "debug.bigcgs", 1), 0);
			ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(bridge_sysctl_set(c.c, "debug.bigcgs", 0), 0);
			for (int i = 0; i < 4; i++) {
				uint32_t fd;
				ASSERT_EQ(c.open_flags(ROOT + "/n" + std::to_string(i), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
				ASSERT_EQ(c.write(fd, body), 0);
				c.close(fd);
			}
			ASSERT_EQ(c.c.call(CALL_sync, {}).error, 0);
			EXPECT_EQ(ufs_image(img).fs->fs_cg_size, cgsize) << "written while mounted";
			ASSERT_EQ(c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(img);
		EXPECT_EQ(im.fs->fs_cg_size, cgsize);
		EXPECT_EQ(im.fs->fs_saved_cg_size, 0);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		kernel_session k(KERNEL_BIN, { "--md-image", img });
		ufs_client c(k);
		ASSERT_EQ(c.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		for (int i = 0; i < 4; i++) {
			std::string back;
			ASSERT_EQ(c.read_all(ROOT + "/n" + std::to_string(i), &back), 0);
			EXPECT_TRUE(back == body) << i;
		}
	}
}

// Three-fragment files made one after another: each takes the shortest
// free run of three or more the group's summary counts (a block split
// when none), leaving the rest as a shorter run; so a run of five left by
// a split gives a run of two to the next.
TEST(UfsAlloc, AFragmentRequestTakesTheShortestRunThatHoldsIt)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client c(k);
		ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		auto runs = [&] {
			ufs_image im(img);
			auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(im.fs, 0) * im.fs->fs_fragsize)];
			std::vector<int32_t> r(8);
			memcpy(r.data(), (const char *)cgp + offsetof(cg_header, cg_frag_runs), 8 * sizeof(int32_t));
			return r;
		};
		bool five_to_two = false;
		std::vector<int32_t> before = runs();
		for (int i = 0; i < 8; i++) {
			SCOPED_TRACE(i);
			std::string name = ROOT + "/f" + std::to_string(i);
			uint32_t fd;
			ASSERT_EQ(c.open_flags(name, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(c.write(fd, std::string(3000, 'f')), 0);
			ASSERT_EQ(c.fsync(fd), 0);
			c.close(fd);
			ASSERT_EQ(c.c.call(CALL_sync, {}).error, 0);
			std::vector<int32_t> after = runs(), want = before;
			int k = 3;
			while (k < 8 && before[k] == 0)
				k++;
			if (k < 8)
				want[k]--;
			if (k > 3)
				want[k - 3]++;
			five_to_two = five_to_two || k == 5;
			EXPECT_EQ(after, want) << "shortest run " << k;
			before = after;
		}
		EXPECT_TRUE(five_to_two);
		ufs_image im(img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
	}
}
