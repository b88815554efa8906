// UFS1 and UFS2 images made by makefs, handed to build/kernel as a shared
// md0 so that the file keeps what the kernel writes, mounted read-write
// through nmount by a bridge client: the superblock says not clean while the
// mount is writable and clean once unmounted, updated read-only or halted;
// an unclean image is refused read-write unless forced; sleuthkit reads the
// result.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/mdioctl.h"
#include "sys/ufs/ffs/fs.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

// The superblock as the image holds it now.
struct sb_state {
	int64_t where = -1;
	int clean = -1;
	int32_t magic = 0;
};

sb_state read_sb(const std::string &img)
{
	ufs_image im(img);
	sb_state s;
	if (im.fs != nullptr) {
		s.where = im.sbloc;
		s.clean = im.fs->fs_clean_flag;
		s.magic = im.fs->fs_magic_number;
	}
	return s;
}

std::string small_tree(const std::string &dir)
{
	std::string src = dir + "/src";
	stdfs::create_directories(src + "/d");
	write_file(src + "/f", 5000, 7);
	write_file(src + "/d/g", 20000, 8);
	return src;
}

// The client's directories are on the mount: only a forced unmount goes.
int unmount_root(ufs_client &d)
{
	return d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error;
}

} // namespace

// Writable, the superblock on the image says not clean; unmounted,
// downgraded or halted it says clean again, and stays where makefs put it
// (UFS2 at 8192, in front of the summary area at 65536, which is untouched
// by the superblock writes). sleuthkit reads the UFS1 result with the free
// counts statfs gave.
TEST(UfsWrite, ReadWriteMountsMarkTheImageCleanWhenDone)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		sb_state made = read_sb(img);
		ASSERT_EQ(made.clean, 1);
		std::string before = slurp_bytes(img);
		std::string shared = img + ",shared";
		ustatfs sf = {};
		{
			kernel_session k(KERNEL_BIN, { "--md-image", shared });
			ufs_client d(k);
			// Plain read-write mount, then unmount.
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			sb_state s = read_sb(img);
			EXPECT_EQ(s.clean, 0);
			EXPECT_EQ(s.where, made.where);
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			EXPECT_EQ(sf.f_flags & MNT_RDONLY, 0u) << "mounted read-only";
			ASSERT_EQ(unmount_root(d), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(read_sb(img).clean, 1);
			// Read-only, up to read-write, back down.
			ASSERT_EQ(d.mount("/dev/md0"), 0);
			EXPECT_EQ(read_sb(img).clean, 1);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0)
			    << tail_of(k.console(), 10);
			EXPECT_EQ(read_sb(img).clean, 0);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "ro", "" }, 0), 0)
			    << tail_of(k.console(), 10);
			EXPECT_EQ(read_sb(img).clean, 1) << tail_of(k.console(), 6);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0);
			EXPECT_EQ(read_sb(img).clean, 0);
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			// Halted while writable: the shutdown unmounts it.
			EXPECT_EQ(k.stop(), 0);
			EXPECT_EQ(k.console().find("correcting fs_sblockloc"), std::string::npos) << tail_of(k.console(), 10);
		}
		sb_state after = read_sb(img);
		EXPECT_EQ(after.clean, 1);
		EXPECT_EQ(after.where, made.where);
		EXPECT_EQ(after.magic, made.magic);
		std::string now = slurp_bytes(img);
		ASSERT_EQ(now.size(), before.size());
		if (made.where == 8192) {
			EXPECT_EQ(now.compare(65536, 8192, before, 65536, 8192), 0) << "the summary area was overwritten";
		}
		int64_t blocks, frags, inodes;
		if (version == 1) {
			ASSERT_TRUE(fsstat_counts(img, &blocks, &frags, &inodes));
			EXPECT_EQ(sf.f_bfree, (uint64_t)(blocks * 8 + frags));
			EXPECT_EQ(sf.f_ffree, (uint64_t)inodes);
		}
	}
}

// A file system that was not unmounted cleanly is refused read-write, as a
// new mount and as an update, unless forced; forced, it stays marked not
// clean on disk.
TEST(UfsWrite, AnUncleanImageIsRefusedReadWriteUnlessForced)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string made = makefs(dir.path, src, version, 8192, 1024);
		ufs_image im(made);
		ASSERT_NE(im.fs, nullptr);
		im.fs->fs_clean_flag = 0;
		std::string img = dir.path + "/unclean" + std::to_string(version) + ".img";
		im.save(img);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		EXPECT_EQ(d.mount("/dev/md0", 0), SYS_EPERM);
		EXPECT_NE(k.console().find("Filesystem is not clean - run fsck"), std::string::npos) << tail_of(k.console(), 10);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << "read-only is allowed";
		EXPECT_NE(k.console().find("was not properly dismounted"), std::string::npos);
		EXPECT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), SYS_EPERM);
		ustatfs sf = {};
		ASSERT_EQ(d.statfs(ROOT, &sf), 0);
		EXPECT_NE(sf.f_flags & MNT_RDONLY, 0u) << "the refused update left it read-only";
		ASSERT_EQ(unmount_root(d), 0);
		ASSERT_EQ(d.mount("/dev/md0", 0, { "force", "" }), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(unmount_root(d), 0);
		EXPECT_EQ(read_sb(img).clean, 0) << "forced, the file system still needs its check";
	}
}

namespace {

std::string pattern(size_t n, uint32_t seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i * 7 + seed + (i >> 9)) ^ (i >> 13));
	return s;
}

// What a file should hold after a pwrite into it.
void model_pwrite(std::string &m, const std::string &b, size_t off)
{
	if (m.size() < off + b.size())
		m.resize(off + b.size(), '\0');
	m.replace(off, b.size(), b);
}

} // namespace

// Appends across fragments, blocks and into the indirect blocks, writes in
// the middle and past the end (a hole), shrinks and grows: the kernel reads
// back what a model of the files holds, and after unmount so do a fresh
// read-only mount and, for UFS1, sleuthkit's icat; fsstat's free counts are
// the last statfs.
TEST(UfsWrite, FilesWrittenTruncatedAndReadBack)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	const char *names[] = { "a", "b", "c", "d", "e" };
	for (const char *n : names)
		write_file(src + "/" + n, 0, 1);
	write_file(src + "/f", 5000, 7);
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		std::map<std::string, std::string> model;
		for (const char *n : names)
			model[n] = "";
		model["f"] = slurp_bytes(src + "/f");
		std::map<std::string, uint32_t> inos;
		ustatfs sf = {};
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			auto path = [](const std::string &n) { return ROOT + "/" + n; };
			// a: one byte, then appends through fragments, whole blocks and
			// into the first indirect block.
			for (size_t n : { (size_t)1, (size_t)900, (size_t)5000, (size_t)20000, (size_t)120000, (size_t)1500000 }) {
				std::string b = pattern(n, (uint32_t)n);
				ASSERT_EQ(d.append(path("a"), b), 0) << n << tail_of(k.console(), 40);
				model["a"] += b;
			}
			uint32_t fd;
			// f: a write in the middle, shrink into the fragment tail, grow
			// with a hole.
			ASSERT_EQ(d.open_flags(path("f"), SYS_O_RDWR, 0, &fd), 0);
			ASSERT_EQ(d.pwrite(fd, "middle", 1000), 0);
			model_pwrite(model["f"], "middle", 1000);
			ASSERT_EQ(d.ftruncate(fd, 3000), 0);
			model["f"].resize(3000);
			ASSERT_EQ(d.ftruncate(fd, 20000), 0);
			model["f"].resize(20000, '\0');
			ASSERT_EQ(d.fsync(fd), 0);
			d.close(fd);
			// b: a few bytes far out, leaving a hole in front.
			ASSERT_EQ(d.open_flags(path("b"), SYS_O_WRONLY, 0, &fd), 0);
			ASSERT_EQ(d.pwrite(fd, "far out", 200000), 0);
			model_pwrite(model["b"], "far out", 200000);
			d.close(fd);
			// c: big, then cut back below the indirect blocks and to nothing.
			std::string big = pattern(400000, 3);
			ASSERT_EQ(d.append(path("c"), big), 0);
			ASSERT_EQ(d.open_flags(path("c"), SYS_O_RDWR, 0, &fd), 0);
			ASSERT_EQ(d.ftruncate(fd, 50001), 0);
			model["c"] = big.substr(0, 50001);
			d.close(fd);
			ASSERT_EQ(d.append(path("d"), big), 0);
			ASSERT_EQ(d.open_flags(path("d"), SYS_O_RDWR | SYS_O_TRUNC, 0, &fd), 0);
			ASSERT_EQ(d.write(fd, "seven b"), 0);
			model["d"] = "seven b";
			d.close(fd);
			for (auto &[n, want] : model) {
				std::string got;
				ASSERT_EQ(d.read_all(path(n), &got), 0) << n;
				EXPECT_TRUE(got == want) << n << ": " << got.size() << " bytes, want " << want.size();
				ustat st = {};
				ASSERT_EQ(d.lstat(path(n), &st), 0);
				EXPECT_EQ(st.st_size, (int64_t)want.size()) << n;
				inos[n] = (uint32_t)st.st_ino;
			}
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			ASSERT_EQ(unmount_root(d), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("bad block"), std::string::npos) << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("freeing free"), std::string::npos) << tail_of(k.console(), 10);
		}
		EXPECT_EQ(read_sb(img).clean, 1);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
			for (auto &[n, want] : model) {
				std::string got;
				ASSERT_EQ(d.read_all(ROOT + "/" + n, &got), 0) << n;
				EXPECT_TRUE(got == want) << n << " after a new mount";
			}
			ustatfs again = {};
			ASSERT_EQ(d.statfs(ROOT, &again), 0);
			EXPECT_EQ(again.f_bfree, sf.f_bfree);
			EXPECT_EQ(again.f_ffree, sf.f_ffree);
		}
		if (version == 1) {
			for (auto &[n, want] : model) {
				program_run r = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(inos[n]) });
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_TRUE(r.out == want) << n << ": icat gives " << r.out.size() << " bytes, want " << want.size();
			}
			int64_t blocks, frags, inodes;
			ASSERT_TRUE(fsstat_counts(img, &blocks, &frags, &inodes));
			EXPECT_EQ(sf.f_bfree, (uint64_t)(blocks * 8 + frags));
			EXPECT_EQ(sf.f_ffree, (uint64_t)inodes);
		}
	}
}

// A write that would carry the file past the process's file-size limit
// fails with EFBIG and signal 25, and writes nothing.
TEST(UfsWrite, AWritePastTheFileSizeLimitWritesNothing)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	uint8_t dfl[SYS_SIGACTION_LEN] = {};
	ASSERT_EQ(d.c.call(CALL_sigaction, { arg::value_of(SYS_SIGXFSZ), arg::in(dfl, sizeof(dfl)), arg::value_of(0) }).error, 0);
	uint8_t set[16] = {};
	set[(SYS_SIGXFSZ - 1) / 8] = (uint8_t)(1u << ((SYS_SIGXFSZ - 1) % 8));
	ASSERT_EQ(d.c.call(CALL_sigprocmask, { arg::value_of(SYS_SIG_BLOCK), arg::in(set, 16), arg::value_of(0) }).error, 0);
	uint8_t lim[16] = {};
	le64enc(lim, 6000);
	le64enc(lim + 8, 6000);
	ASSERT_EQ(d.c.call(CALL_setrlimit, { arg::value_of(SYS_RLIMIT_FSIZE), arg::in(lim, sizeof(lim)) }).error, 0);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/f", SYS_O_WRONLY, 0, &fd), 0);
	EXPECT_EQ(d.pwrite(fd, std::string(2000, 'x'), 4500), SYS_EFBIG);
	uint8_t pend[16] = {};
	ASSERT_EQ(d.c.call(CALL_sigpending, { arg::out(pend, sizeof(pend)) }).error, 0);
	EXPECT_NE(pend[(SYS_SIGXFSZ - 1) / 8] & (1u << ((SYS_SIGXFSZ - 1) % 8)), 0u) << "signal 25 pending";
	EXPECT_EQ(d.pwrite(fd, std::string(1000, 'y'), 4500), 0) << "within the limit";
	d.close(fd);
	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/f", &got), 0);
	std::string want = slurp_bytes(src + "/f");
	want.replace(4500, 500, std::string(500, 'y'));
	want += std::string(500, 'y');
	EXPECT_TRUE(got == want) << got.size();
}

// A full file system: a user stops short of the reserve with ENOSPC, the
// superuser goes on into it; "filesystem full" is logged at most once a
// second however often writes fail.
TEST(UfsWrite, AFullFileSystemRefusesUsersBeforeTheReserve)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/u", 0, 1);
	write_file(src + "/r", 0, 1);
	std::string img = dir.path + "/small.img";
	program_run mk = run_program("/usr/sbin/makefs", { "-t", "ffs", "-s", "4m", "-o", "version=1,bsize=8192,fsize=1024,minfree=8", img, src });
	ASSERT_EQ(mk.status, 0) << mk.err;
	ASSERT_EQ(chown((src + "/u").c_str(), 0, 0), 0);
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client root(k), user(k);
	ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	uint32_t fd;
	ASSERT_EQ(root.open_flags(ROOT + "/u", SYS_O_WRONLY, 0, &fd), 0);
	root.close(fd);
	// The user's file is the user's.
	ASSERT_EQ(root.c.call(CALL_chown, { ufs_client::path_arg(ROOT + "/u"), arg::value_of(1001), arg::value_of(1001) }).error, 0);
	ASSERT_EQ(user.c.call(CALL_setuid, { arg::value_of(1001) }).error, 0);
	std::string chunk(65536, 'u');
	ASSERT_EQ(user.open_flags(ROOT + "/u", SYS_O_WRONLY | SYS_O_APPEND, 0, &fd), 0);
	int error = 0;
	int64_t written = 0;
	for (int i = 0; i < 200 && error == 0; i++) {
		error = user.write(fd, chunk);
		if (error == 0)
			written += (int64_t)chunk.size();
	}
	EXPECT_EQ(error, SYS_ENOSPC);
	EXPECT_GT(written, 1 << 20);
	// A refused write is undone whole: smaller ones still fit up to the
	// reserve.
	error = 0;
	for (int i = 0; i < 20 && error == 0; i++) {
		error = user.write(fd, std::string(8192, 'u'));
		if (error == 0)
			written += 8192;
	}
	EXPECT_EQ(error, SYS_ENOSPC);
	ustatfs sf = {};
	ASSERT_EQ(root.statfs(ROOT, &sf), 0);
	EXPECT_LE(sf.f_bavail, (int64_t)(sf.f_blocks / 100)) << "the user stopped at the reserve";
	time_t t0 = time(nullptr);
	for (int i = 0; i < 30; i++)
		EXPECT_EQ(user.write(fd, std::string(8192, 'u')), SYS_ENOSPC);
	user.close(fd);
	// The superuser writes into the reserve.
	std::string more(8192, 'r');
	EXPECT_EQ(root.append(ROOT + "/r", more), 0);
	time_t t1 = time(nullptr);
	std::string con = k.console();
	size_t lines = 0;
	for (size_t at = con.find("filesystem full"); at != std::string::npos; at = con.find("filesystem full", at + 1))
		lines++;
	EXPECT_GE(lines, 1u);
	EXPECT_LE(lines, (size_t)(t1 - t0 + 2)) << "at most once a second";
	ustat st = {};
	ASSERT_EQ(root.lstat(ROOT + "/u", &st), 0);
	EXPECT_EQ(st.st_size, written) << "a refused write leaves the size as it was";
}


// A client makes and removes names of every kind; after the halt sleuthkit
// lists exactly that tree, with the bytes and node types the client made,
// and a fresh mount reads the same.
TEST(UfsWrite, NamesMadeAndRemovedAreTheTreeSleuthkitLists)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/old");
	write_file(src + "/old/keep", 3000, 2);
	write_file(src + "/gone", 100, 3);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, ",density=8192");
	std::string longt(300, 'L');
	std::map<std::string, std::string> bytes;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		auto P = [](const std::string &n) { return ROOT + "/" + n; };
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("a"), 0755), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("a/b"), 0700), 0);
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("c"), 0755), 0);
		uint32_t fd;
		ASSERT_EQ(d.open_flags(P("a/f"), SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0) << tail_of(k.console(), 10);
		std::string fb = pattern(70000, 9);
		ASSERT_EQ(d.write(fd, fb), 0);
		d.close(fd);
		EXPECT_EQ(d.open_flags(P("a/f"), SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), SYS_EEXIST);
		ASSERT_EQ(pcall(d, CALL_link, P("a/f"), P("c/f.link")), 0);
		ASSERT_EQ(pcall(d, CALL_rename, P("a/f"), P("a/b/f2")), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(pcall(d, CALL_rename, P("a/b"), P("c/b")), 0) << "a directory to another parent";
		ASSERT_EQ(pcall(d, CALL_symlink, "a/short", P("s.short")), 0);
		ASSERT_EQ(pcall(d, CALL_symlink, longt, P("s.long")), 0);
		ASSERT_EQ(pcall1(d, CALL_mkfifo, P("c/fifo"), 0620), 0);
		ASSERT_EQ(pcall1(d, CALL_mknod, P("c/node"), S_IFCHR | 0600, 0x1234), 0);
		ASSERT_EQ(pcall1(d, CALL_unlink, P("gone")), 0);
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("empty"), 0755), 0);
		ASSERT_EQ(pcall1(d, CALL_rmdir, P("empty")), 0);
		EXPECT_EQ(pcall1(d, CALL_rmdir, P("c")), SYS_ENOTEMPTY);
		// Many names: the directory grows by blocks.
		for (int i = 0; i < 60; i++)
			ASSERT_EQ(d.open_flags(P("a/n" + std::string(20, 'x') + std::to_string(i)), SYS_O_WRONLY | SYS_O_CREAT, 0600, &fd), 0), d.close(fd);
		for (int i = 0; i < 60; i += 2)
			ASSERT_EQ(pcall1(d, CALL_unlink, P("a/n" + std::string(20, 'x') + std::to_string(i))), 0);
		ustat st = {};
		ASSERT_EQ(d.lstat(P("c/b/f2"), &st), 0);
		EXPECT_EQ(st.st_nlink, 2);
		ASSERT_EQ(d.lstat(P("c"), &st), 0);
		EXPECT_EQ(st.st_nlink, 3) << "c holds b";
		ASSERT_EQ(d.lstat(P("a"), &st), 0);
		EXPECT_EQ(st.st_nlink, 2) << "b left a";
		ASSERT_EQ(d.lstat(P("c/fifo"), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, (unsigned)S_IFIFO);
		ASSERT_EQ(d.lstat(P("c/node"), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, (unsigned)S_IFCHR);
		EXPECT_EQ(st.st_rdev, 0x1234u);
		std::string got;
		ASSERT_EQ(d.readlink(P("s.long"), &got), 0);
		EXPECT_EQ(got, longt);
		ASSERT_EQ(d.readlink(P("s.short"), &got), 0);
		EXPECT_EQ(got, "a/short");
		ASSERT_EQ(d.read_all(P("c/f.link"), &got), 0);
		EXPECT_TRUE(got == fb);
		bytes["c/b/f2"] = fb;
		bytes["c/f.link"] = fb;
		bytes["old/keep"] = slurp_bytes(src + "/old/keep");
		EXPECT_EQ(k.stop(), 0);
	}
	EXPECT_EQ(read_sb(img).clean, 1);
	std::set<std::string> want = { "d/d a", "d/d c", "d/d c/b", "r/r c/b/f2", "r/r c/f.link", "p/p c/fifo",
		"c/c c/node", "l/l s.short", "l/l s.long", "d/d old", "r/r old/keep" };
	for (int i = 1; i < 60; i += 2)
		want.insert("r/r a/n" + std::string(20, 'x') + std::to_string(i));
	std::set<std::string> listed = fls_tree(img);
	listed.erase("d/d $OrphanFiles");
	for (auto it = listed.begin(); it != listed.end();)
		it = it->find("$OrphanFiles") != std::string::npos ? listed.erase(it) : std::next(it);
	EXPECT_EQ(listed, want);
	program_run r = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "c/b/f2", img });
	ASSERT_EQ(r.status, 0) << r.err;
	for (auto &[n, b] : bytes) {
		program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", n, img });
		ASSERT_EQ(f.status, 0) << n;
		program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
		EXPECT_TRUE(c.out == b) << n;
	}
}

// The errors of the name operations, each from its own setup.
TEST(UfsWrite, NameOperationErrors)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d/sub");
	stdfs::create_directories(src + "/dev");
	stdfs::create_directories(src + "/mnt");
	write_file(src + "/many", 10, 1);
	write_file(src + "/f", 10, 2);
	std::string made = makefs(dir.path, src, 2, 8192, 1024);
	// A file that already has the most links there can be.
	ufs_image im(made);
	ASSERT_NE(im.fs, nullptr);
	struct stat hs;
	ASSERT_EQ(stat((src + "/many").c_str(), &hs), 0);
	std::string img = dir.path + "/errors.img";
	{
		kernel_session k0(KERNEL_BIN, { "--md-image", made });
		ufs_client d0(k0);
		ASSERT_EQ(d0.mount("/dev/md0"), 0);
		ustat st = {};
		ASSERT_EQ(d0.lstat(ROOT + "/many", &st), 0);
		with_dinode(im, st.st_ino, [](auto *di) { di->dino_nlink = 32767; });
	}
	im.save(img);
	stdfs::create_directories(dir.path + "/other");
	std::string other = makefs(dir.path + "/other", src, 1, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--md-image", other });
	ufs_client d(k);
	ustat dev = {};
	wait_until(20000, [&] { return d.lstat("/dev/md1", &dev) != SYS_ENOENT; });
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "devfs", "fspath", "/dev" }, 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/mnt", "from", "/dev/md1" }, 0), 0) << tail_of(k.console(), 10);
	auto P = [](const std::string &n) { return ROOT + "/" + n; };
	struct error_case {
		const char *what;
		std::function<int()> call;
		int want;
	} cases[] = {
		{ "a directory into its own subdirectory", [&] { return pcall(d, CALL_rename, P("d"), P("d/sub/d")); }, SYS_EINVAL },
		{ "a directory onto itself below", [&] { return pcall(d, CALL_rename, P("d"), P("d/sub")); }, SYS_EINVAL },
		{ "the 32768th link", [&] { return pcall(d, CALL_link, P("many"), P("one.more")); }, SYS_EMLINK },
		{ "a rename across mounts", [&] { return pcall(d, CALL_rename, P("f"), P("mnt/f.new")); }, SYS_EXDEV },
		{ "a link across mounts", [&] { return pcall(d, CALL_link, P("f"), P("mnt/f.new")); }, SYS_EXDEV },
		{ "rmdir of a directory that holds one", [&] { return pcall1(d, CALL_rmdir, P("d")); }, SYS_ENOTEMPTY },
		{ "mkdir of an existing name", [&] { return pcall1(d, CALL_mkdir, P("f"), 0755); }, SYS_EEXIST },
	};
	for (auto &c : cases)
		ASSERT_EQ(c.call(), c.want) << c.what << tail_of(k.console(), 30);
	ustat st = {};
	ASSERT_EQ(d.lstat(P("many"), &st), 0);
	EXPECT_EQ(st.st_nlink, 32767);
	EXPECT_EQ(d.lstat(P("one.more"), &st), SYS_ENOENT);
	ASSERT_EQ(d.lstat(P("d/sub"), &st), 0) << "the refused move left the tree";
	// Read-only: every change EROFS.
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/mnt", "from", "/dev/md1", "update", "", "ro", "" }, 0), 0);
	uint32_t fd;
	struct error_case ro[] = {
		{ "create", [&] { return d.open_flags(P("mnt/new"), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd); }, SYS_EROFS },
		{ "open for writing", [&] { return d.open_flags(P("mnt/f"), SYS_O_WRONLY, 0, &fd); }, SYS_EROFS },
		{ "mkdir", [&] { return pcall1(d, CALL_mkdir, P("mnt/nd"), 0755); }, SYS_EROFS },
		{ "unlink", [&] { return pcall1(d, CALL_unlink, P("mnt/f")); }, SYS_EROFS },
		{ "rename", [&] { return pcall(d, CALL_rename, P("mnt/f"), P("mnt/g")); }, SYS_EROFS },
		{ "symlink", [&] { return pcall(d, CALL_symlink, "x", P("mnt/l")); }, SYS_EROFS },
		{ "mkfifo", [&] { return pcall1(d, CALL_mkfifo, P("mnt/p"), 0600); }, SYS_EROFS },
	};
	for (auto &c : ro)
		EXPECT_EQ(c.call(), c.want) << c.what;
}

// Directories moved to another parent while another client moves one the
// other way and looks names up below them: the ancestor walk of each rename
// locks parents with no child held, so the two never wait on each other.
TEST(UfsWrite, ConcurrentDirectoryRenamesNeverDeadlock)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/r/q/q2/e");
	stdfs::create_directories(src + "/r/d1");
	write_file(src + "/r/q/q2/x", 100, 4);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client setup(k);
	ASSERT_EQ(setup.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	auto P = [](const std::string &n) { return ROOT + "/r/" + n; };
	constexpr int ROUNDS = 300;
	std::atomic<int> done{ 0 }, failed{ 0 };
	// Each pair of moves puts the directory back, so every call succeeds.
	auto mover = [&](const std::string &a, const std::string &b, bool look) {
		ufs_client d(k);
		for (int i = 0; i < ROUNDS; i++) {
			ustat st = {};
			if (pcall(d, CALL_rename, P(a), P(b)) != 0 || pcall(d, CALL_rename, P(b), P(a)) != 0 ||
			    (look && d.lstat(P("q/q2/x"), &st) != 0)) {
				failed++;
				break;
			}
		}
		done++;
	};
	std::thread t1(mover, "d1", "q/q2/d1", false);
	std::thread t2(mover, "q/q2/e", "q/e", true);
	bool finished = wait_until(240000, [&] { return done.load() == 2; });
	EXPECT_TRUE(finished) << "renames hung\n" << tail_of(k.console(), 10);
	if (!finished)
		k.stop();
	t1.join();
	t2.join();
	EXPECT_EQ(failed.load(), 0) << tail_of(k.console(), 10);
	if (finished) {
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
	}
}

// A memory disk a client attached, filled with an image, mounted read-write,
// written and unmounted detaches at once: the unmount's last close re-tastes
// the unit, and the detach that follows finds nothing left holding it.
TEST(UfsWrite, AUnitDetachesAfterItsReadWriteUnmount)
{
	temp_dir dir;
	std::string img = makefs(dir.path, small_tree(dir.path), 2, 8192, 1024);
	std::string bytes = slurp_bytes(img);
	kernel_session k(KERNEL_BIN, {});
	ufs_client d(k);
	uint32_t ctl;
	ASSERT_TRUE(wait_until(20000, [&] { return d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl) == 0; }))
	    << tail_of(k.console(), 10);
	auto mdctl = [&](uint32_t cmd, md_control_request *m) {
		return d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(m, sizeof(*m)) }).error;
	};
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_unit = 5;
	m.md_mediasize = (int64_t)bytes.size();
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0);
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/dev/md5", SYS_O_RDWR, 0, &fd), 0) << tail_of(k.console(), 10);
	for (size_t off = 0; off < bytes.size(); off += 65536)
		ASSERT_EQ(d.pwrite(fd, bytes.substr(off, 65536), (int64_t)off), 0);
	d.close(fd);
	ASSERT_EQ(d.mount("/dev/md5", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.write(fd, pattern(30000, 5)), 0);
	d.close(fd);
	ASSERT_EQ(unmount_root(d), 0) << tail_of(k.console(), 10);
	md_control_request gone = {};
	gone.md_unit = 5;
	EXPECT_EQ(mdctl(SYS_MD_IOC_DETACH, &gone), 0) << tail_of(k.console(), 10);
	ustat st = {};
	EXPECT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/md5", &st) == SYS_ENOENT; })) << "the node stayed";
	d.close(ctl);
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
}

// A directory larger than 4 GiB (its file system on a malloc memory disk
// larger still): the entries past 4 GiB are found, added beside and
// removed at their own offsets. Held in 32 bits, the offset of a name found
// there pointed at the directory's first block (the removal answered EIO)
// and a create shrank the directory to that block, losing every entry past
// it. The image is makefs's with the superblock grown to the disk and the
// directory's blocks patched in: its first block, then one block of empty
// records mapped again and again, then the block with the entry "far" at
// 4 GiB.
TEST(UfsWrite, EntriesPastFourGigabytesKeepTheirOffsets)
{
	temp_dir dir;
	std::string img = makefs(dir.path, small_tree(dir.path), 2, 32768, 4096);
	ufs_image im(img);
	ASSERT_NE(im.fs, nullptr);
	superblock *fs = im.fs;
	const int64_t bsize = fs->fs_blocksize, fsize = fs->fs_fragsize, nindir = bsize / 8;
	const int64_t disk = (int64_t)5 << 30, far_at = (int64_t)1 << 32;
	fs->fs_total_frags = disk / fsize;
	dir_entry *de = im.entry(UFS_ROOTINO, "d");
	ASSERT_NE(de, nullptr);
	const uint32_t d_ino = de->ino;
	dir_entry *ge = im.entry(d_ino, "g");
	ASSERT_NE(ge, nullptr);
	const uint32_t g_ino = ge->ino;
	// Six blocks at the end of the image, which the small tree leaves free.
	const int64_t image_frags = (int64_t)im.bytes.size() / fsize, fpb = bsize / fsize;
	auto block = [&](int i) { return (image_frags / fpb - 1 - i) * fpb; };
	const int64_t d0 = block(0), empty = block(1), last = block(2), ind1 = block(3), ind2 = block(4), ind3 = block(5);
	auto at = [&](int64_t frag) { return &im.bytes[(size_t)(frag * fsize)]; };
	auto put = [&](char *blk, int off, uint32_t ino, uint16_t reclen, uint8_t type, const char *name) {
		dir_entry e = {};
		e.ino = ino;
		e.reclen = reclen;
		e.type = type;
		e.namlen = (uint8_t)strlen(name);
		memcpy(e.name, name, strlen(name));
		memcpy(blk + off, &e, (size_t)dir_entry_size(e.namlen));
	};
	for (int64_t frag : { d0, empty, last })
		for (int off = 0; off < bsize; off += DIRBLKSIZ)
			put(at(frag), off, 0, DIRBLKSIZ, 0, "");
	put(at(d0), 0, d_ino, 12, 4, ".");
	put(at(d0), 12, UFS_ROOTINO, DIRBLKSIZ - 12, 4, "..");
	put(at(last), 0, g_ino, DIRBLKSIZ, 8, "far");
	// The block at 4 GiB is behind the double indirect block.
	const int64_t lbn = far_at / bsize, b = lbn - UFS_NDADDR - nindir;
	ASSERT_GE(b, 0);
	auto *p1 = (int64_t *)at(ind1), *p2 = (int64_t *)at(ind2), *p3 = (int64_t *)at(ind3);
	memset(p1, 0, (size_t)bsize);
	memset(p2, 0, (size_t)bsize);
	memset(p3, 0, (size_t)bsize);
	for (int64_t i = 0; i < nindir; i++)
		p1[i] = empty;
	for (int64_t i = 0; i < b / nindir; i++)
		p2[i] = ind1;
	p2[b / nindir] = ind3;
	for (int64_t i = 0; i < b % nindir; i++)
		p3[i] = empty;
	p3[b % nindir] = last;
	auto *dn = (dinode_v2 *)im.inode(d_ino);
	dn->dino_size = (uint64_t)far_at + 2 * DIRBLKSIZ;
	dn->dino_blocks = (uint64_t)(6 * bsize / 512);
	dn->dino_direct[0] = d0;
	for (int i = 1; i < UFS_NDADDR; i++)
		dn->dino_direct[i] = empty;
	dn->dino_indirect[0] = ind1;
	dn->dino_indirect[1] = ind2;
	dn->dino_indirect[2] = 0;

	kernel_session k(KERNEL_BIN, {});
	ufs_client d(k);
	uint32_t ctl;
	ASSERT_TRUE(wait_until(20000, [&] { return d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl) == 0; }))
	    << tail_of(k.console(), 10);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_unit = 6;
	m.md_mediasize = disk;
	ASSERT_EQ(d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of((uint32_t)SYS_MD_IOC_ATTACH), arg::inout(&m, sizeof(m)) })
	              .error,
	    0);
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/dev/md6", SYS_O_RDWR, 0, &fd), 0) << tail_of(k.console(), 10);
	for (size_t off = 0; off < im.bytes.size(); off += 65536)
		ASSERT_EQ(d.pwrite(fd, im.bytes.substr(off, 65536), (int64_t)off), 0);
	d.close(fd);
	ASSERT_EQ(d.mount("/dev/md6", 0), 0) << tail_of(k.console(), 10);

	const std::string D = ROOT + "/d/";
	ustat st = {};
	ASSERT_EQ(d.lstat(D + "far", &st), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(st.st_ino, g_ino);
	// The new name goes into the first block; the directory keeps its
	// blocks up to the last one in use, the one at 4 GiB.
	ASSERT_EQ(d.open_flags(D + "new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
	d.close(fd);
	ASSERT_EQ(d.lstat(D + ".", &st), 0);
	EXPECT_EQ(st.st_size, far_at + DIRBLKSIZ);
	EXPECT_EQ(d.lstat(D + "far", &st), 0) << tail_of(k.console(), 10);
	// Removed where it lies: "." and the new name stay.
	EXPECT_EQ(pcall1(d, CALL_unlink, D + "far"), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(d.lstat(D + "far", &st), SYS_ENOENT);
	EXPECT_EQ(d.lstat(D + "new", &st), 0);
	EXPECT_EQ(d.lstat(D + ".", &st), 0);
	EXPECT_EQ(st.st_ino, d_ino);
	EXPECT_EQ(k.console().find("bad dir"), std::string::npos) << tail_of(k.console(), 10);
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
}

// A kernel killed while a client writes leaves the image marked not clean:
// the next kernel refuses it read-write with the fsck message unless forced,
// sleuthkit still reads the tree and the bytes that were there before, and
// nothing a checker would have to cut is on it (maps and pointers agree,
// whatever the delayed writes had not yet written).
TEST(UfsWrite, AKernelKilledMidWriteLeavesAnImageOnlyAForcedMountWrites)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "8m");
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		std::atomic<int> files{ 0 };
		std::thread writer([&] {
			ufs_client w(k);
			std::string chunk = pattern(65536, 3);
			for (int i = 0; i < 20; i++) {
				uint32_t fd;
				if (w.open_flags(ROOT + "/w" + std::to_string(i), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd) != 0)
					return;
				for (int j = 0; j < 4; j++)
					if (w.write(fd, chunk) != 0)
						return;
				// Small writes stay delayed: the file is on the disk once synced.
				if (w.write(fd, "tail") != 0 || w.fsync(fd) != 0)
					return;
				w.close(fd);
				files++;
			}
		});
		ASSERT_TRUE(wait_until(60000, [&] { return files.load() >= 2; })) << tail_of(k.console(), 10);
		kill(k.pid, SIGKILL);
		k.wait_exit();
		writer.join();
	}
	EXPECT_EQ(read_sb(img).clean, 0);
	{
		ufs_image im(img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
	}
	std::set<std::string> listed = fls_tree(img);
	EXPECT_EQ(listed.count("r/r f"), 1u);
	EXPECT_EQ(listed.count("r/r d/g"), 1u);
	EXPECT_EQ(listed.count("r/r w0"), 1u);
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "d/g", img });
	ASSERT_EQ(f.status, 0) << f.err;
	program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
	EXPECT_TRUE(c.out == slurp_bytes(src + "/d/g"));
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
	ufs_client d(k);
	EXPECT_EQ(d.mount("/dev/md0", 0), SYS_EPERM);
	EXPECT_NE(k.console().find("Filesystem is not clean - run fsck"), std::string::npos) << tail_of(k.console(), 10);
	ASSERT_EQ(d.mount("/dev/md0", 0, { "force", "" }), 0) << tail_of(k.console(), 10);
	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/w0", &got), 0);
	EXPECT_TRUE(got == std::string(pattern(65536, 3)).append(pattern(65536, 3)).append(pattern(65536, 3)).append(pattern(65536, 3)).append("tail"));
	EXPECT_EQ(k.stop(), 0);
	EXPECT_EQ(read_sb(img).clean, 0) << "forced, the file system still needs its check";
}

namespace {

// The kernel's wall clock in milliseconds: on the virtual clock, its time.
int64_t ufs_kernel_ms(ufs_client &d)
{
	int32_t tv[2] = { 0, 0 };
	d.c.call(CALL_gettimeofday, { arg::out(tv, sizeof(tv)), arg::value_of(0) });
	return (int64_t)tv[0] * 1000 + tv[1] / 1000;
}

// What sleuthkit reads at the path of a UFS1 image, or "" with no such name.
std::string ufs1_icat(const std::string &img, const std::string &path)
{
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", path, img });
	if (f.status != 0 || atoi(f.out.c_str()) <= 0)
		return "";
	return run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) }).out;
}

// Runs f with the kernel stopped: an idle kernel's virtual time runs ahead
// tick after tick, a stopped one's stands.
template <typename F> void ufs_with_kernel_stopped(kernel_session &k, F f)
{
	kill(k.pid, SIGSTOP);
	wait_until(10000, [&] {
		std::string st = slurp_bytes("/proc/" + std::to_string(k.pid) + "/stat");
		size_t paren = st.rfind(')');
		return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T';
	});
	f();
	kill(k.pid, SIGCONT);
}

} // namespace

// A small write stays in the buffer cache, delayed; within 30 s of the
// kernel's time the syncer writes it, data and inode, with no sync asked.
// What is still delayed at the halt is written by the halt.
TEST(UfsWrite, TheSyncerWritesADelayedFileWithinThirtySeconds)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "8m");
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	std::string text = "delayed " + pattern(3000, 11);
	// Everything written first: the device leaves the syncer's wheel and
	// comes back with the write below, its turn 28 s later.
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/late", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	ASSERT_EQ(d.fsync(fd), 0);
	int64_t t0 = ufs_kernel_ms(d);
	ASSERT_EQ(d.write(fd, text), 0);
	d.close(fd);
	// The virtual clock runs while the kernel idles between this client's
	// calls, which on a loaded host can be seconds of it: the 30 s count
	// from the last call that dirtied the file, the close.
	int64_t t1 = ufs_kernel_ms(d);
	bool early = false;
	ufs_with_kernel_stopped(k, [&] { early = slurp_bytes(img).find(text) != std::string::npos; });
	int64_t seen = ufs_kernel_ms(d) - t0;
	// Looked at before its turn could come: the kernel ran on a little
	// between the write and the stop.
	if (seen < 20000) {
		EXPECT_FALSE(early) << "written at once, " << seen << " ms after the write";
	}
	int64_t left = 30000 - (ufs_kernel_ms(d) - t1);
	if (left > 0) {
		int32_t ts[2] = { (int32_t)(left / 1000), (int32_t)(left % 1000 * 1000000) };
		ASSERT_EQ(d.c.call(CALL_nanosleep, { arg::in(ts, sizeof(ts)), arg::value_of(0) }).error, 0);
	}
	std::string got;
	ufs_with_kernel_stopped(k, [&] { got = ufs1_icat(img, "late"); });
	EXPECT_TRUE(got == text) << "not on the image 30 s after the write";
	// Written and halted at once: the halt writes it.
	std::string last = "halted " + pattern(2000, 12);
	ASSERT_EQ(d.open_flags(ROOT + "/last", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	ASSERT_EQ(d.write(fd, last), 0);
	d.close(fd);
	EXPECT_EQ(k.stop(), 0);
	EXPECT_NE(k.console().find("syncing disks..."), std::string::npos) << tail_of(k.console(), 10);
	EXPECT_TRUE(ufs1_icat(img, "last") == last);
	EXPECT_TRUE(ufs1_icat(img, "late") == text);
	EXPECT_EQ(read_sb(img).clean, 1);
	ufs_image im(img);
	EXPECT_TRUE(image_damage(im).empty());
}

// Small files written delayed, shrunk, removed and written again in turn:
// space freed under a buffer not yet written is taken by the next files,
// and no late write of the old bytes lands on them. After the halt every
// file holds what was last written to it.
TEST(UfsWrite, DelayedWritesOverFreedSpaceLeaveNoStaleBytes)
{
	temp_dir dir;
	std::string src = small_tree(dir.path);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "8m");
	std::map<std::string, std::string> model;
	auto same = [](const std::string &got, const std::string &want) {
		size_t at = 0;
		while (at < got.size() && at < want.size() && got[at] == want[at])
			at++;
		return testing::AssertionResult(got == want)
		    << got.size() << " bytes of " << want.size() << ", the first difference at " << at;
	};
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		for (int i = 0; i < 60; i++) {
			std::string name = "s" + std::to_string(i % 12);
			uint32_t fd;
			if (model.count(name) && i % 3 == 0) {
				ASSERT_EQ(pcall1(d, CALL_unlink, ROOT + "/" + name), 0);
				model.erase(name);
				continue;
			}
			ASSERT_EQ(d.open_flags(ROOT + "/" + name, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			std::string &m = model[name];
			if (!m.empty() && i % 3 == 1) {
				size_t keep = m.size() / 3;
				ASSERT_EQ(d.ftruncate(fd, (int64_t)keep), 0);
				m.resize(keep);
			}
			std::string b = pattern(700 + (size_t)(i * 397) % 6500, (uint32_t)i);
			ASSERT_EQ(d.pwrite(fd, b, (int64_t)m.size()), 0);
			m += b;
			d.close(fd);
		}
		for (auto &[name, want] : model) {
			std::string got;
			d.read_all(ROOT + "/" + name, &got);
			EXPECT_TRUE(same(got, want)) << name << " read back";
		}
		EXPECT_EQ(k.stop(), 0);
	}
	for (auto &[name, want] : model)
		EXPECT_TRUE(same(ufs1_icat(img, name), want)) << name << " on the image";
	ufs_image im(img);
	std::vector<std::string> damage = image_damage(im);
	EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
	EXPECT_EQ(read_sb(img).clean, 1);
}

// A short header, then writes after it, all without waiting: small ones
// that grow the file fragment by fragment, and large ones that take it from
// one fragment to whole blocks at once. After the halt the image holds
// every byte, not the header alone.
TEST(UfsWrite, WritesAfterAShortHeaderAllReachTheImageAtTheHalt)
{
	struct shape {
		int bsize, fsize;
		size_t chunk;
		int count;
	};
	const shape shapes[] = { { 8192, 1024, 97, 200 }, { 8192, 1024, 16384, 6 }, { 16384, 2048, 16384, 6 },
		{ 32768, 4096, 16384, 6 }, { 16384, 2048, 5000, 12 } };
	for (const shape &sh : shapes) {
		SCOPED_TRACE("bsize " + std::to_string(sh.bsize) + " chunk " + std::to_string(sh.chunk));
		temp_dir dir;
		std::string src = small_tree(dir.path);
		std::string img = makefs(dir.path, src, 1, sh.bsize, sh.fsize, "", "12m");
		std::string want;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			// Written again over itself, cut to nothing first, as a
			// core replaces the last one of its name.
			for (int round = 0; round < 3; round++) {
				uint32_t fd;
				if (round == 2) {
					ASSERT_EQ(pcall1(d, CALL_unlink, ROOT + "/core"), 0);
				}
				ASSERT_EQ(d.open_flags(ROOT + "/core", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd), 0);
				want = pattern(10, (uint32_t)round + 1);
				ASSERT_EQ(d.pwrite(fd, want, 0), 0);
				for (int i = 0; i < sh.count + round; i++) {
					std::string b = pattern(sh.chunk + (size_t)i % 13, (uint32_t)(i + 2 + round * 100));
					ASSERT_EQ(d.pwrite(fd, b, (int64_t)want.size()), 0);
					want += b;
				}
				d.close(fd);
				// The syncer's turns come between the rounds; the last
				// round is still delayed at the halt.
				if (round < 2) {
					int32_t ts[2] = { 31, 0 };
					ASSERT_EQ(d.c.call(CALL_nanosleep, { arg::in(ts, sizeof(ts)), arg::value_of(0) }).error, 0);
				}
			}
			EXPECT_EQ(k.stop(), 0);
		}
		std::string got = ufs1_icat(img, "core");
		size_t at = 0;
		while (at < got.size() && at < want.size() && got[at] == want[at])
			at++;
		EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size() << ", the first difference at " << at;
	}
}

namespace {

// md_control_request with the file name in the same buffer, behind the record.
int vnode_mdctl(ufs_client &d, uint32_t ctl, uint32_t cmd, md_control_request *m, const std::string &path)
{
	constexpr uint32_t SEG_FIRST = 0x10000000;
	m->md_file = SEG_FIRST + (uint32_t)sizeof(*m);
	std::vector<uint8_t> b(sizeof(*m));
	memcpy(b.data(), m, sizeof(*m));
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.resize(sizeof(*m) + 1024);
	int error = d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(b.data(), (uint32_t)b.size()) }).error;
	memcpy(m, b.data(), sizeof(*m));
	return error;
}

} // namespace

// A disk that cannot take every write: a UFS2 image in a file with holes
// where it holds nothing, on a file system then filled up, behind a
// file-backed unit. A new file needs an inode block in a hole: its write
// fails and the buffer stays dirty. A forced unmount gets past the sync's
// failure, but its device flush cannot write the block either, so the
// unmount fails and the superblock in the file still says not clean (taken
// as done, the kernel went down in the close behind it). With the space
// back, the unmount writes everything and the image is whole.
TEST(UfsWrite, AnUnmountWhoseDiskKeepsDirtyBuffersFailsAndLeavesTheImageUnclean)
{
	temp_dir dir;
	stdfs::create_directories(dir.path + "/i/src/many");
	stdfs::create_directories(dir.path + "/o/src/mnt");
	// Inodes 2 to 63, the first two blocks of them, in use.
	for (int i = 0; i < 60; i++)
		write_file(dir.path + "/i/src/many/f" + std::to_string(i), 0, (uint32_t)i);
	std::string inner;
	{
		ufs_image im(makefs(dir.path + "/i", dir.path + "/i/src", 2, 8192, 1024, ",density=4096", "2m"));
		ASSERT_NE(im.fs, nullptr);
		// Inodes not in use hold nothing to keep: zeros, and holes below.
		for (uint32_t ino = UFS_ROOTINO + 1; ino < (uint32_t)(im.fs->fs_inodes_per_group * im.fs->fs_ngroups); ino++)
			if (((dinode_v2 *)im.inode(ino))->dino_mode == 0)
				memset(im.inode(ino), 0, sizeof(dinode_v2));
		inner = im.bytes;
	}
	std::string outer = makefs(dir.path + "/o", dir.path + "/o/src", 1, 8192, 1024, "", "6m");
	kernel_session k(KERNEL_BIN, { "--md-image", outer });
	ufs_client d(k);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/md0", &st) == 0; })) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp", "from", "/dev/md0" }, 0), 0) << tail_of(k.console(), 10);
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/tmp/inner.img", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
	const size_t chunk = 8192;
	for (size_t off = 0; off < inner.size(); off += chunk) {
		std::string piece = inner.substr(off, chunk);
		if (piece.find_first_not_of('\0') != std::string::npos) {
			ASSERT_EQ(d.pwrite(fd, piece, (int64_t)off), 0);
		}
	}
	ASSERT_EQ(d.ftruncate(fd, (int64_t)inner.size()), 0);
	ASSERT_EQ(d.fsync(fd), 0);
	d.close(fd);
	ASSERT_EQ(d.open_flags("/tmp/filler", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	// Down to the last fragment: a block for a hole is then nowhere.
	for (size_t n : { 65536, 8192, 1024 }) {
		int error = 0;
		for (int i = 0; i < 1000 && error == 0; i++)
			error = d.write(fd, std::string(n, 'x'));
		EXPECT_EQ(error, SYS_ENOSPC);
	}
	d.fsync(fd);
	d.close(fd);

	uint32_t ctl;
	ASSERT_EQ(d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl), 0);
	md_control_request m = {};
	m.md_type = MD_TYPE_VNODE;
	m.md_options = MDO_AUTOUNIT;
	ASSERT_EQ(vnode_mdctl(d, ctl, SYS_MD_IOC_ATTACH, &m, "/tmp/inner.img"), 0) << tail_of(k.console(), 10);
	d.close(ctl);
	std::string node = "/dev/md" + std::to_string(m.md_unit);
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat(node, &st) == 0; }));
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp/mnt", "from", node.c_str() }, 0), 0)
	    << tail_of(k.console(), 10);
	// The first new inode is the first of a block no one has written.
	if (d.open_flags("/tmp/mnt/many/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd) == 0)
		d.close(fd);
	// The file as the unit has it now, copied out; empty if it cannot be
	// read whole.
	auto inner_now = [&] {
		std::string bytes;
		if (d.read_all("/tmp/inner.img", &bytes) != 0 || bytes.size() != inner.size())
			return std::string();
		std::string copy = dir.path + "/inner-now.img";
		FILE *f = fopen(copy.c_str(), "wb");
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
		return copy;
	};
	auto unmount_inner = [&](uint32_t flags) {
		return d.c.call(CALL_unmount, { ufs_client::path_arg("/tmp/mnt"), arg::value_of(flags) }).error;
	};
	EXPECT_NE(unmount_inner(MNT_FORCE), 0) << tail_of(k.console(), 10);
	std::string img = inner_now();
	ASSERT_FALSE(img.empty()) << tail_of(k.console(), 10);
	EXPECT_EQ(read_sb(img).clean, 0);
	EXPECT_EQ(d.lstat("/tmp/mnt/many/f0", &st), 0) << "the failed unmount left the mount";

	ASSERT_EQ(pcall1(d, CALL_unlink, "/tmp/filler"), 0);
	EXPECT_EQ(unmount_inner(0), 0) << tail_of(k.console(), 10);
	img = inner_now();
	ASSERT_FALSE(img.empty()) << tail_of(k.console(), 10);
	EXPECT_EQ(read_sb(img).clean, 1);
	ufs_image im(img);
	std::vector<std::string> damage = image_damage(im);
	EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
}

namespace {

// Appends to path until nothing more fits, to the last fragment the
// superuser may take.
void fill_to_enospc(ufs_client &c, const std::string &path)
{
	uint32_t fd;
	ASSERT_EQ(c.open_flags(path, SYS_O_WRONLY | SYS_O_APPEND, 0, &fd), 0);
	for (size_t chunk : { 65536, 8192, 1024 }) {
		int error = 0;
		for (int i = 0; i < 1000 && error == 0; i++)
			error = c.write(fd, std::string(chunk, 'f'));
		EXPECT_EQ(error, SYS_ENOSPC) << chunk;
	}
	c.close(fd);
}

} // namespace

// A write that needs a new indirect block and its data block when only one
// block is free: the indirect block is taken, the data block is not, and the
// write's failure gives the indirect block back, unhooked, uncounted and
// free, on disk as in the kernel.
TEST(UfsWrite, AFailedAllocationGivesBackTheIndirectBlockItTook)
{
	for (ufs_case tc : { ufs_case{1, false}, ufs_case{2, false}, ufs_case{1, true}, ufs_case{2, true} }) {
		SCOPED_TRACE(tc.name());
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/fill", 0, 1);
		write_file(src + "/sparse", 0, 1);
		write_file(src + "/one", 8192, 2);
		std::string img = makefs(dir.path, src, tc.version, 8192, 1024, ",minfree=8", "4m");
		if (tc.softdep)
			ufs_set_softdep(img);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client c(k);
		ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		fill_to_enospc(c, ROOT + "/fill");
		uint32_t fd;
		// Exactly one whole block free: the one "one" held.
		ASSERT_EQ(c.c.call(CALL_unlink, { ufs_client::path_arg(ROOT + "/one") }).error, 0);
		ustatfs sf = {};
		EXPECT_TRUE(wait_until(20000, [&] {
			c.c.call(CALL_sync, {});
			return c.statfs(ROOT, &sf) == 0 && sf.f_bfree >= 8;
		}));
		uint64_t bfree = sf.f_bfree;
		ASSERT_EQ(c.open_flags(ROOT + "/sparse", SYS_O_WRONLY, 0, &fd), 0);
		EXPECT_EQ(c.pwrite(fd, "x", 12 * 8192), SYS_ENOSPC) << "the data block does not fit beside its indirect block";
		c.close(fd);
		ustat st = {};
		ASSERT_EQ(c.lstat(ROOT + "/sparse", &st), 0);
		EXPECT_EQ(st.st_blocks, 0) << "the indirect block is no longer the file's";
		EXPECT_EQ(st.st_size, 0);
		ASSERT_EQ(c.statfs(ROOT, &sf), 0);
		EXPECT_EQ(sf.f_bfree, bfree) << "and it is free again";
		ASSERT_EQ(c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
		    << tail_of(k.console(), 10);
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		EXPECT_EQ(im.fs->fs_totals[FS_TOTAL_NBFREE], 1);
		with_dinode(im, st.st_ino, [&](auto *dp) {
			EXPECT_EQ(dp->dino_indirect[0], 0);
			EXPECT_EQ(dp->dino_blocks, 0);
		});
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
	}
}

// Under soft updates a removed file's blocks come free only once its inode
// is on disk; a write that finds no space meanwhile waits for them instead
// of failing.
TEST(UfsWrite, AFullSoftUpdatesFileSystemWaitsForBlocksBeingFreed)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/fill", 0, 1);
		write_file(src + "/big", 65536, 2);
		std::string img = makefs(dir.path, src, version, 8192, 1024, ",minfree=8", "4m");
		ufs_set_softdep(img);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client c(k);
		ASSERT_EQ(c.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		fill_to_enospc(c, ROOT + "/fill");
		ASSERT_EQ(c.c.call(CALL_unlink, { ufs_client::path_arg(ROOT + "/big") }).error, 0);
		uint32_t fd;
		ASSERT_EQ(c.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
		EXPECT_EQ(c.write(fd, std::string(4 * 8192, 'n')), 0) << "the removed file's blocks are waited for";
		c.close(fd);
		std::string back;
		ASSERT_EQ(c.read_all(ROOT + "/new", &back), 0);
		EXPECT_EQ(back, std::string(4 * 8192, 'n'));
		ASSERT_EQ(c.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
		    << tail_of(k.console(), 10);
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
	}
}
