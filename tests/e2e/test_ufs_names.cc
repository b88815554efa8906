// Name-space and attribute steps of UFS on build/kernel: a directory read
// from an offset inside a directory block, a symbolic link whose text
// cannot be written on a full file system, renames and owner changes by a
// user, and the device a file reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace ufs_names_test {

std::string P(const std::string &n) { return ROOT + "/" + n; }

int64_t seek(ufs_client &d, uint32_t fd, int64_t off)
{
	libsyscall::result r = d.c.call(CALL_lseek, { arg::value_of(fd), arg::value_of(0), arg::value_of((uint32_t)off),
						 arg::value_of((uint32_t)((uint64_t)off >> 32)), arg::value_of(SYS_SEEK_SET) });
	EXPECT_EQ(r.error, 0);
	return (int64_t)(((uint64_t)r.rv1 << 32) | r.rv0);
}

// The bytes of a directory's first file-system block as the image holds them.
std::string dir_bytes(ufs_image &im, uint32_t dir)
{
	int64_t frag = 0;
	uint64_t size = 0;
	with_dinode(im, dir, [&](auto *di) {
		frag = di->dino_direct[0];
		size = di->dino_size;
	});
	size_t n = (size_t)std::min<uint64_t>(size, (uint64_t)im.fs->fs_blocksize);
	return im.bytes.substr((size_t)(frag * im.fs->fs_fragsize), n);
}

// Turns a directory of the image into the old layout (a 16-bit name
// length at offset 6, no type); what a reader of it should get back is the
// new layout with type 0.
std::string make_old_format(ufs_image &im, uint32_t dir)
{
	int64_t frag = 0;
	uint64_t size = 0;
	with_dinode(im, dir, [&](auto *di) {
		frag = di->dino_direct[0];
		size = di->dino_size;
	});
	char *blk = &im.bytes[(size_t)(frag * im.fs->fs_fragsize)];
	size_t n = (size_t)std::min<uint64_t>(size, (uint64_t)im.fs->fs_blocksize);
	std::string back(blk, n);
	for (size_t off = 0; off < n;) {
		auto *ep = (dir_entry *)(blk + off);
		if (ep->reclen == 0)
			break;
		((uint8_t *)ep)[6] = ep->namlen;
		((uint8_t *)ep)[7] = 0;
		back[off + 6] = 0;
		off += ep->reclen;
	}
	return back;
}


// A reader that seeks into a directory block gets the directory's bytes
// from there up to a block's end, as they lie (new layout on both
// formats); the file offset moves past what was read. A residual that
// cannot reach a block's end is refused, and past the end nothing is read.
TEST(UfsNames, ADirectoryReadFromInsideABlockGivesItsBytesFromThere)
{
	temp_dir dir;
	// UFS1, UFS2, and UFS1 in the old directory layout.
	for (int layout : { 1, 2, 0 }) {
		int version = layout == 2 ? 2 : 1;
		SCOPED_TRACE(layout == 0 ? "old layout" : "UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(layout);
		stdfs::create_directories(src + "/d");
		// Three directory blocks of names.
		for (int i = 0; i < 40; i++)
			write_file(src + "/d/name_" + std::to_string(i) + std::string(12, 'x'), 0, 0);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		// The directory's number: the image's root lists it.
		uint32_t dino = 0;
		{
			dir_entry *ep = im.entry(2, "d");
			ASSERT_NE(ep, nullptr);
			dino = ep->ino;
		}
		std::string want = dir_bytes(im, dino);
		if (layout == 0) {
			(void)make_old_format(im, 2);
			want = make_old_format(im, dino);
			im.fs->fs_short_symlink_max = 0;
			im.save(img);
		}
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		ustat st = {};
		ASSERT_EQ(d.lstat(P("d"), &st), 0);
		ASSERT_EQ(st.st_ino, dino);
		ASSERT_GE(st.st_size, 2 * DIRBLKSIZ);
		ASSERT_GE(want.size(), (size_t)(2 * DIRBLKSIZ));
		struct {
			const char *what;
			int64_t offset;
			uint32_t count;
			int error;
			size_t placed;   // bytes from the offset on
		} cases[] = {
			{ "a block", 0, DIRBLKSIZ, 0, DIRBLKSIZ },
			{ "from the second record", 12, DIRBLKSIZ - 12, 0, DIRBLKSIZ - 12 },
			{ "from inside a record", 5, 1024, 0, DIRBLKSIZ - 5 + DIRBLKSIZ },
			{ "into the next block", 12, 1012, 0, 1012 },
			{ "the second block's middle", DIRBLKSIZ + 100, DIRBLKSIZ - 100, 0, DIRBLKSIZ - 100 },
			{ "short of the block's end", 12, 100, SYS_EINVAL, 0 },
			{ "past the end", (int64_t)st.st_size, DIRBLKSIZ, 0, 0 },
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			uint32_t fd;
			ASSERT_EQ(d.open(P("d"), &fd), 0);
			EXPECT_EQ(seek(d, fd, c.offset), c.offset);
			std::vector<uint8_t> buf(c.count);
			uint32_t base = 0xffffffff;
			libsyscall::result r = d.c.call(CALL_getdirentries,
			    { arg::value_of(fd), arg::out(buf.data(), c.count), arg::value_of(c.count), arg::out(&base, 4) });
			EXPECT_EQ(r.error, c.error) << tail_of(k.console(), 5);
			if (r.error == 0) {
				EXPECT_EQ(base, (uint32_t)c.offset);
				ASSERT_EQ(r.rv0, c.placed);
				if (c.placed != 0) {
					EXPECT_EQ(std::string((const char *)buf.data(), r.rv0), want.substr((size_t)c.offset, c.placed));
				}
				libsyscall::result cur = d.c.call(CALL_lseek,
				    { arg::value_of(fd), arg::value_of(0), arg::value_of(0), arg::value_of(0), arg::value_of(SYS_SEEK_CUR) });
				EXPECT_EQ(cur.rv0, (uint32_t)(c.offset + (int64_t)c.placed));
			}
			d.close(fd);
		}
	}
}

// On a file system with no fragment left, a link short enough for its
// inode is made; a longer one, whose text needs a block, fails with ENOSPC
// and leaves neither its name nor its inode behind.
TEST(UfsNames, ALinkWhoseTextFindsNoRoomLeavesNoName)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(version);
		stdfs::create_directories(src);
		std::string img = dir.path + "/full" + std::to_string(version) + ".img";
		program_run mk = run_program("/usr/sbin/makefs",
		    { "-t", "ffs", "-s", "2m", "-o", "version=" + std::to_string(version) + ",bsize=8192,fsize=1024,minfree=0", img,
			src });
		ASSERT_EQ(mk.status, 0) << mk.err;
		std::string longt(300, 'L');
		int64_t inodes_before = -1;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			// Whole blocks first, then a fragment a file until none is left.
			uint32_t fd;
			ASSERT_EQ(d.open_flags(P("big"), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			int error = 0;
			for (int i = 0; i < 400 && error == 0; i++)
				error = d.write(fd, std::string(8192, 'b'));
			d.close(fd);
			ASSERT_EQ(error, SYS_ENOSPC);
			error = 0;
			for (int i = 0; i < 200 && error == 0; i++) {
				if ((error = d.open_flags(P("f" + std::to_string(i)), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd)) != 0)
					break;
				error = d.write(fd, std::string(1000, 'f'));
				d.close(fd);
			}
			ASSERT_EQ(error, SYS_ENOSPC);
			ustatfs sf = {};
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			inodes_before = (int64_t)sf.f_ffree;
			struct {
				const char *name;
				std::string target;
				int error;
			} cases[] = {
				{ "short", "in/the/inode", 0 },
				{ "long", longt, SYS_ENOSPC },
			};
			for (auto &c : cases) {
				SCOPED_TRACE(c.name);
				EXPECT_EQ(pcall(d, CALL_symlink, c.target, P(c.name)), c.error) << tail_of(k.console(), 5);
				ustat st = {};
				EXPECT_EQ(d.lstat(P(c.name), &st), c.error == 0 ? 0 : SYS_ENOENT);
				std::string got;
				if (c.error == 0) {
					ASSERT_EQ(d.readlink(P(c.name), &got), 0);
					EXPECT_EQ(got, c.target);
				}
			}
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			EXPECT_EQ((int64_t)sf.f_ffree, inodes_before - 1) << "only the short link keeps an inode";
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		EXPECT_NE(im.entry(2, "short"), nullptr);
		EXPECT_EQ(im.entry(2, "long"), nullptr);
		EXPECT_TRUE(image_damage(im).empty());
		// sleuthkit reads UFS1 only.
		if (version == 1) {
			std::set<std::string> listed = fls_tree(img);
			EXPECT_TRUE(listed.count("l/l short") == 1);
			for (const std::string &l : listed)
				EXPECT_EQ(l.find("long"), std::string::npos) << l;
		}
	}
}

// What a user may do to names and owners that are not all its own: in a
// sticky directory a rename does not replace another user's file; a
// directory moved to another parent must be writable by the mover (its
// ".." is rewritten), one renamed in place need not be; an owner keeps a
// file's group it is not in, but gives neither the file nor another such
// group away. What is refused stays as it was.
TEST(UfsNames, RenamesAndOwnersFollowWhoOwnsWhat)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(version);
		stdfs::create_directories(src);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client root(k), user(k);
		ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		auto chown = [](ufs_client &d, const std::string &p, uint32_t uid, uint32_t gid) {
			return d.c.call(CALL_chown, { ufs_client::path_arg(p), arg::value_of(uid), arg::value_of(gid) }).error;
		};
		auto make_file = [&](const std::string &p, uint32_t uid, uint32_t gid) {
			uint32_t fd;
			ASSERT_EQ(root.open_flags(p, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << p;
			root.close(fd);
			ASSERT_EQ(chown(root, p, uid, gid), 0) << p;
		};
		ASSERT_EQ(pcall1(root, CALL_mkdir, P("t"), 0777), 0);
		ASSERT_EQ(pcall1(root, CALL_chmod, P("t"), 01777), 0);
		make_file(P("t/theirs"), 1002, 1002);
		make_file(P("t/mine"), 1001, 1001);
		ASSERT_EQ(pcall1(root, CALL_mkdir, P("u"), 0755), 0);
		ASSERT_EQ(chown(root, P("u"), 1001, 1001), 0);
		ASSERT_EQ(pcall1(root, CALL_mkdir, P("u/sub"), 0755), 0);
		ASSERT_EQ(chown(root, P("u/sub"), 1001, 1001), 0);
		ASSERT_EQ(pcall1(root, CALL_mkdir, P("u/rootdir"), 0755), 0);
		make_file(P("g"), 1001, 5);
		ASSERT_EQ(user.c.call(CALL_setuid, { arg::value_of(1001) }).error, 0);
		struct {
			const char *what;
			std::function<int()> call;
			int want;
		} cases[] = {
			{ "rename onto another user's file in a sticky directory",
			    [&] { return pcall(user, CALL_rename, P("t/mine"), P("t/theirs")); }, SYS_EPERM },
			{ "rename to a new name there", [&] { return pcall(user, CALL_rename, P("t/mine"), P("t/mine2")); }, 0 },
			{ "move another user's directory to a new parent",
			    [&] { return pcall(user, CALL_rename, P("u/rootdir"), P("u/sub/rootdir")); }, SYS_EACCES },
			{ "rename it in place", [&] { return pcall(user, CALL_rename, P("u/rootdir"), P("u/rootdir2")); }, 0 },
			{ "keep a group the owner is not in", [&] { return chown(user, P("g"), 1001, 5); }, 0 },
			{ "give another such group", [&] { return chown(user, P("g"), 1001, 6); }, SYS_EPERM },
			{ "give the file away", [&] { return chown(user, P("g"), 1002, 5); }, SYS_EPERM },
		};
		for (auto &c : cases)
			EXPECT_EQ(c.call(), c.want) << c.what << tail_of(k.console(), 5);
		ustat st = {};
		ASSERT_EQ(root.lstat(P("t/theirs"), &st), 0);
		EXPECT_EQ(st.st_uid, 1002u);
		EXPECT_EQ(root.lstat(P("u/sub/rootdir"), &st), SYS_ENOENT);
		ASSERT_EQ(root.lstat(P("u/rootdir2/.."), &st), 0);
		ustat u = {};
		ASSERT_EQ(root.lstat(P("u"), &u), 0);
		EXPECT_EQ(st.st_ino, u.st_ino);
		ASSERT_EQ(root.lstat(P("g"), &st), 0);
		EXPECT_EQ(st.st_uid, 1001u);
		EXPECT_EQ(st.st_gid, 5u);
		EXPECT_EQ(k.stop(), 0);
	}
}

// Every file of a UFS mount reports its disk: st_dev is the disk node's
// st_rdev, the same for a file, a directory and a link.
TEST(UfsNames, AFileReportsItsDisk)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(version);
		stdfs::create_directories(src + "/d");
		write_file(src + "/d/f", 100, 1);
		ASSERT_EQ(symlink("f", (src + "/d/l").c_str()), 0);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ustat disk = {};
		wait_until(20000, [&] { return d.lstat("/dev/md0", &disk) != SYS_ENOENT; });
		ASSERT_EQ(d.lstat("/dev/md0", &disk), 0);
		ASSERT_NE(disk.st_rdev, 0u);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		for (const char *n : { "", "d", "d/f", "d/l" }) {
			ustat st = {};
			ASSERT_EQ(d.lstat(P(n), &st), 0) << n;
			EXPECT_EQ(st.st_dev, disk.st_rdev) << n;
		}
	}
}

} // namespace ufs_names_test
