// Nodes of a UFS image in use by build/kernel clients through the bridge:
// local sockets bound to names of the file system (read back by sleuthkit
// after the halt), file handles, record and whole-file locks, directory
// compaction, and a partitioned image file as a file-backed memory disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/geom_images.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "sys/ufs/ufs/ufid.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

std::vector<uint8_t> nodes_sun(const std::string &path)
{
	std::vector<uint8_t> a(2 + path.size() + 1, 0);
	a[0] = (uint8_t)a.size();
	a[1] = SYS_AF_LOCAL;
	memcpy(a.data() + 2, path.data(), path.size());
	return a;
}

// A bridge client's local-socket calls.
struct nodes_sock {
	libsyscall::conn &c;
	uint32_t socket(int type)
	{
		libsyscall::result r = c.call(CALL_socket, { arg::value_of(SYS_AF_LOCAL), arg::value_of(type), arg::value_of(0) });
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	int addr_call(uint32_t number, uint32_t s, const std::string &path)
	{
		std::vector<uint8_t> a = nodes_sun(path);
		return c.call(number, { arg::value_of(s), arg::in(a.data(), (uint32_t)a.size()), arg::value_of((uint32_t)a.size()) })
		    .error;
	}
	int bind(uint32_t s, const std::string &path) { return addr_call(CALL_bind, s, path); }
	int connect(uint32_t s, const std::string &path) { return addr_call(CALL_connect, s, path); }
	// A fresh stream socket's connect to the path.
	int try_connect(const std::string &path)
	{
		uint32_t s = socket(SYS_SOCK_STREAM);
		int error = connect(s, path);
		c.call(CALL_close, { arg::value_of(s) });
		return error;
	}
	int listen(uint32_t s) { return c.call(CALL_listen, { arg::value_of(s), arg::value_of(5) }).error; }
	uint32_t accept(uint32_t s)
	{
		libsyscall::result r = c.call(CALL_accept, { arg::value_of(s), arg::value_of(0), arg::value_of(0) });
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	std::string carry(uint32_t from, uint32_t to, const std::string &text)
	{
		std::string got;
		EXPECT_EQ(bridge_msg::sendmsg(c, from, text, {}, 0), 0);
		std::vector<uint8_t> control;
		EXPECT_EQ(bridge_msg::recvmsg(c, to, &got, &control, 0), 0);
		return got;
	}
};

} // namespace

// bind makes a node of type socket (mode 0777 less the creation mask) that
// connect finds by lookup, through a symbolic link too; the name stays
// after its socket closes (ECONNREFUSED) until unlinked, and unlinking it
// leaves established connections alone. Errors: EADDRINUSE on any
// existing name, ENOTSOCK on a plain file, EACCES for a user without write
// on the node or its directory, EROFS once read-only. fls lists the nodes
// left as sockets.
TEST(UfsSockets, ABoundSocketIsANodeConnectFindsByLookup)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/tmp");
	stdfs::create_directories(src + "/shut");
	stdfs::permissions(src + "/tmp", stdfs::perms(01777));
	stdfs::permissions(src + "/shut", stdfs::perms(0755));
	write_file(src + "/plain", 100, 1);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "4m");
	auto P = [](const std::string &n) { return ROOT + "/" + n; };
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		nodes_sock u{ d.c };
		ASSERT_EQ(d.c.call(CALL_umask, { arg::value_of(022) }).error, 0);

		uint32_t l = u.socket(SYS_SOCK_STREAM);
		ASSERT_EQ(u.bind(l, P("tmp/s")), 0) << tail_of(k.console(), 10);
		ustat st = {};
		ASSERT_EQ(d.lstat(P("tmp/s"), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, (unsigned)S_IFSOCK);
		EXPECT_EQ(st.st_mode & 07777, 0755u);
		EXPECT_EQ(u.bind(u.socket(SYS_SOCK_STREAM), P("tmp/s")), SYS_EADDRINUSE);
		EXPECT_EQ(u.bind(u.socket(SYS_SOCK_DGRAM), P("plain")), SYS_EADDRINUSE);
		EXPECT_EQ(u.try_connect(P("tmp/s")), SYS_ECONNREFUSED) << "bound, not listening";
		ASSERT_EQ(u.listen(l), 0);
		uint32_t s = u.socket(SYS_SOCK_STREAM);
		ASSERT_EQ(u.connect(s, P("tmp/s")), 0);
		uint32_t n = u.accept(l);
		EXPECT_EQ(u.carry(s, n, "over the node"), "over the node");
		// Through a link to the node; a bind to the link's name finds the link.
		ASSERT_EQ(pcall(d, CALL_symlink, "s", P("tmp/link")), 0);
		EXPECT_EQ(u.try_connect(P("tmp/link")), 0);
		(void)u.accept(l);
		EXPECT_EQ(u.bind(u.socket(SYS_SOCK_STREAM), P("tmp/link")), SYS_EADDRINUSE);
		uint32_t fd;
		EXPECT_EQ(d.open_flags(P("tmp/s"), SYS_O_RDWR, 0, &fd), SYS_EOPNOTSUPP);
		EXPECT_EQ(u.try_connect(P("plain")), SYS_ENOTSOCK);
		EXPECT_EQ(u.try_connect(P("tmp/none")), SYS_ENOENT);

		// Another user: no write on the node or in the directory.
		{
			ufs_client other(k);
			nodes_sock o{ other.c };
			ASSERT_EQ(pcall1(d, CALL_chmod, P("tmp/s"), 0755), 0);
			ASSERT_EQ(other.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
			EXPECT_EQ(o.try_connect(P("tmp/s")), SYS_EACCES);
			EXPECT_EQ(o.bind(o.socket(SYS_SOCK_STREAM), P("shut/mine")), SYS_EACCES);
			ASSERT_EQ(pcall1(d, CALL_chmod, P("tmp/s"), 0777), 0);
			EXPECT_EQ(o.try_connect(P("tmp/s")), 0);
			(void)u.accept(l);
		}

		// Unlinked, the name is gone; the connection made through it stays.
		ASSERT_EQ(pcall1(d, CALL_unlink, P("tmp/s")), 0);
		EXPECT_EQ(u.try_connect(P("tmp/s")), SYS_ENOENT);
		EXPECT_EQ(u.carry(n, s, "still here"), "still here");
		uint32_t l2 = u.socket(SYS_SOCK_STREAM);
		ASSERT_EQ(u.bind(l2, P("tmp/s")), 0) << "the name is free again";
		ASSERT_EQ(u.listen(l2), 0);
		EXPECT_EQ(u.try_connect(P("tmp/s")), 0);
		// A node whose socket closed stays until unlinked.
		uint32_t kept = u.socket(SYS_SOCK_DGRAM);
		ASSERT_EQ(u.bind(kept, P("kept")), 0);
		d.close(kept);
		EXPECT_EQ(d.lstat(P("kept"), &st), 0);
		uint32_t dg = u.socket(SYS_SOCK_DGRAM);
		EXPECT_EQ(u.connect(dg, P("kept")), SYS_ECONNREFUSED);

		// The unlinked node goes with its socket: until then it keeps the
		// file system from going read-only.
		EXPECT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "ro", "" }, 0), SYS_EBUSY);
		d.close(l);
		ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "ro", "" }, 0), 0)
		    << tail_of(k.console(), 10);
		EXPECT_EQ(u.bind(u.socket(SYS_SOCK_STREAM), P("tmp/ro")), SYS_EROFS);
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
	}
	std::set<std::string> listed = fls_tree(img);
	std::string all;
	for (const std::string &e : listed)
		all += e + "\n";
	SCOPED_TRACE(all);
	// A socket by its entry's type ("s") and by its inode's ("h").
	EXPECT_EQ(listed.count("s/h tmp/s"), 1u);
	EXPECT_EQ(listed.count("s/h kept"), 1u);
	EXPECT_EQ(listed.count("l/l tmp/link"), 1u);
}

namespace {

int nodes_getfh(ufs_client &d, const std::string &path, fhandle *fh)
{
	return d.c.call(CALL_getfh, { ufs_client::path_arg(path), arg::out(fh, sizeof(*fh)) }).error;
}
int nodes_fhstat(ufs_client &d, const fhandle &fh, ustat *st)
{
	return d.c.call(CALL_fhstat, { arg::in(&fh, sizeof(fh)), arg::out(st, sizeof(*st)) }).error;
}
int nodes_fhopen(ufs_client &d, const fhandle &fh, uint32_t flags, uint32_t *fd)
{
	libsyscall::result r = d.c.call(CALL_fhopen, { arg::in(&fh, sizeof(fh)), arg::value_of(flags) });
	*fd = r.rv0;
	return r.error;
}
// The handle of inode ino on the mount another handle names.
fhandle nodes_handle_of(const fhandle &like, uint32_t ino, uint32_t gen)
{
	fhandle fh = like;
	ufid u = {};
	u.ufid_len = sizeof(u);
	u.ufid_ino = ino;
	u.ufid_gen = gen;
	memcpy(&fh.fh_fid, &u, sizeof(u));
	return fh;
}

} // namespace

// getfh, fhstat and fhopen reach UFS files: a handle names the file it was
// taken from until the inode is freed, and stays stale once the number is
// given to a new file (another generation). Handles of inodes 0, 1, a free
// inode and numbers past the last group ESTALE; inode 2 is the root. A
// handle of a free inode leaves nothing behind that the next allocation of
// that number would trip on.
TEST(UfsHandles, AHandleNamesItsFileUntilTheInodeIsReused)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	write_file(src + "/d/keep", 3000, 4);
	std::string img = makefs(dir.path, src, 2, 8192, 1024, "", "4m");
	ufs_image im(img);
	ASSERT_NE(im.fs, nullptr);
	uint32_t inodes = (uint32_t)(im.fs->fs_inodes_per_group * im.fs->fs_ngroups);
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	auto P = [](const std::string &n) { return ROOT + "/" + n; };
	uint32_t fd;
	ASSERT_EQ(d.open_flags(P("d/a"), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	ASSERT_EQ(d.write(fd, "by handle"), 0);
	d.close(fd);
	fhandle fh = {};
	ASSERT_EQ(nodes_getfh(d, P("d/a"), &fh), 0) << tail_of(k.console(), 10);
	ufid u;
	memcpy(&u, &fh.fh_fid, sizeof(u));
	EXPECT_EQ(u.ufid_len, sizeof(ufid));
	ustat st = {}, byfh = {};
	ASSERT_EQ(d.lstat(P("d/a"), &st), 0);
	EXPECT_EQ(u.ufid_ino, st.st_ino);
	ASSERT_EQ(nodes_fhstat(d, fh, &byfh), 0);
	EXPECT_EQ(memcmp(&st, &byfh, sizeof(st)), 0) << "fhstat and lstat differ";
	ASSERT_EQ(nodes_fhopen(d, fh, SYS_O_RDONLY, &fd), 0);
	char buf[32] = {};
	libsyscall::result r = d.c.call(CALL_read, { arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
	EXPECT_EQ(std::string(buf, r.rv0), "by handle");
	d.close(fd);

	struct {
		const char *what;
		uint32_t ino;
		int error;
	} cases[] = {
		{ "inode 0", 0, SYS_ESTALE },
		{ "inode 1", 1, SYS_ESTALE },
		{ "past the last group", inodes, SYS_ESTALE },
		{ "a free inode", inodes - 1, SYS_ESTALE },
	};
	for (auto &t : cases)
		EXPECT_EQ(nodes_fhstat(d, nodes_handle_of(fh, t.ino, 1), &byfh), t.error) << t.what;
	fhandle root = {};
	ASSERT_EQ(nodes_getfh(d, ROOT, &root), 0);
	memcpy(&u, &root.fh_fid, sizeof(u));
	EXPECT_EQ(u.ufid_ino, 2u);
	ASSERT_EQ(nodes_fhstat(d, root, &byfh), 0);
	EXPECT_EQ(byfh.st_mode & S_IFMT, (unsigned)S_IFDIR);
	EXPECT_EQ(nodes_fhopen(d, root, SYS_O_RDWR, &fd), SYS_EISDIR);
	EXPECT_EQ(nodes_fhopen(d, fh, SYS_O_RDWR | SYS_O_CREAT, &fd), SYS_EINVAL);

	// Freed: stale. Handed to the next file: still stale, the new one's
	// own handle works.
	ASSERT_EQ(pcall1(d, CALL_unlink, P("d/a")), 0);
	EXPECT_EQ(nodes_fhstat(d, fh, &byfh), SYS_ESTALE);
	EXPECT_EQ(nodes_fhopen(d, fh, SYS_O_RDONLY, &fd), SYS_ESTALE);
	ASSERT_EQ(d.open_flags(P("d/b"), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
	d.close(fd);
	ustat nb = {};
	ASSERT_EQ(d.lstat(P("d/b"), &nb), 0);
	EXPECT_EQ(nb.st_ino, st.st_ino) << "the freed number is given again";
	EXPECT_EQ(nodes_fhstat(d, fh, &byfh), SYS_ESTALE);
	fhandle fb = {};
	ASSERT_EQ(nodes_getfh(d, P("d/b"), &fb), 0);
	EXPECT_NE(memcmp(&fb, &fh, sizeof(fb)), 0);
	ASSERT_EQ(nodes_fhstat(d, fb, &byfh), 0);
	EXPECT_EQ(byfh.st_ino, nb.st_ino);
	// Files still come and go after handles of free inodes were tried.
	for (int i = 0; i < 20; i++) {
		ASSERT_EQ(d.open_flags(P("d/n" + std::to_string(i)), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0)
		    << i << tail_of(k.console(), 10);
		d.close(fd);
	}
	EXPECT_EQ(k.console().find("bad inode"), std::string::npos) << tail_of(k.console(), 10);
	EXPECT_EQ(k.stop(), 0);
}

namespace {

// The lock description of fcntl.
struct nodes_flock {
	int64_t l_start;
	int64_t l_len;
	int32_t l_pid;
	int16_t l_type;
	int16_t l_whence;
};
static_assert(sizeof(nodes_flock) == SYS_FLOCK32_SIZE);

int nodes_lock(ufs_client &d, uint32_t fd, int cmd, int16_t type, int64_t start, int64_t len, nodes_flock *out = nullptr)
{
	nodes_flock fl = { start, len, 0, type, 0 };
	int error = d.c.call(CALL_fcntl, { arg::value_of(fd), arg::value_of((uint32_t)cmd), arg::inout(&fl, sizeof(fl)) }).error;
	if (out != nullptr)
		*out = fl;
	return error;
}

} // namespace

// Two clients (two processes) lock one UFS file: byte ranges conflict by
// owner, an unlock in the middle splits a lock, F_GETLK names the holder, a
// wait that would close a cycle EDEADLK, and a close gives everything back;
// flock locks the whole file the same way.
TEST(UfsLocks, TwoProcessesLockOneFile)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/shared", 1000, 5);
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "4m");
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	ufs_client a(k), b(k);
	ASSERT_EQ(a.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	uint32_t fa, fb;
	ASSERT_EQ(a.open_flags(ROOT + "/shared", SYS_O_RDWR, 0, &fa), 0);
	ASSERT_EQ(b.open_flags(ROOT + "/shared", SYS_O_RDWR, 0, &fb), 0);
	ASSERT_EQ(nodes_lock(a, fa, SYS_F_SETLK, SYS_F_WRLCK, 0, 100), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_RDLCK, 50, 10), SYS_EAGAIN);
	nodes_flock held;
	ASSERT_EQ(nodes_lock(b, fb, SYS_F_GETLK, SYS_F_WRLCK, 60, 1, &held), 0);
	EXPECT_EQ(held.l_type, SYS_F_WRLCK);
	EXPECT_EQ(held.l_start, 0);
	EXPECT_EQ(held.l_len, 100);
	uint32_t pid_a = a.c.call(CALL_getpid, {}).rv0;
	EXPECT_EQ((uint32_t)held.l_pid, pid_a);
	// Split: [0,40) and [60,100) stay A's.
	ASSERT_EQ(nodes_lock(a, fa, SYS_F_SETLK, SYS_F_UNLCK, 40, 20), 0);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_WRLCK, 45, 10), 0);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_WRLCK, 30, 5), SYS_EAGAIN);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_WRLCK, 70, 5), SYS_EAGAIN);
	ASSERT_EQ(nodes_lock(b, fb, SYS_F_GETLK, SYS_F_WRLCK, 0, 0, &held), 0);
	EXPECT_EQ(held.l_start, 0);
	EXPECT_EQ(held.l_len, 40);
	// Each waits for the other's range: whichever asks second would close
	// the cycle and gets EDEADLK; its close lets the first one's wait end
	// with the lock.
	std::atomic<int> ra{ -1 }, rb{ -1 };
	std::thread ta([&] { ra = nodes_lock(a, fa, SYS_F_SETLKW, SYS_F_WRLCK, 45, 1); });
	std::thread tb([&] { rb = nodes_lock(b, fb, SYS_F_SETLKW, SYS_F_WRLCK, 0, 1); });
	bool one = wait_until(20000, [&] { return ra.load() == SYS_EDEADLK || rb.load() == SYS_EDEADLK; });
	EXPECT_TRUE(one) << tail_of(k.console(), 10);
	bool a_lost = ra.load() == SYS_EDEADLK;
	EXPECT_EQ(a_lost ? rb.load() : ra.load(), -1) << "the first one's wait ended early";
	if (a_lost)
		a.close(fa);
	else
		b.close(fb);
	ta.join();
	tb.join();
	EXPECT_EQ(a_lost ? rb.load() : ra.load(), 0);
	if (a_lost)
		ASSERT_EQ(a.open_flags(ROOT + "/shared", SYS_O_RDWR, 0, &fa), 0);
	else
		ASSERT_EQ(b.open_flags(ROOT + "/shared", SYS_O_RDWR, 0, &fb), 0);
	// A close gives back every lock of its process on the file.
	ASSERT_EQ(nodes_lock(a, fa, SYS_F_SETLK, SYS_F_UNLCK, 0, 0), 0);
	ASSERT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_UNLCK, 0, 0), 0);
	ASSERT_EQ(nodes_lock(a, fa, SYS_F_SETLK, SYS_F_WRLCK, 10, 10), 0);
	ASSERT_EQ(nodes_lock(a, fa, SYS_F_SETLK, SYS_F_RDLCK, 500, 0), 0);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_WRLCK, 0, 0), SYS_EAGAIN);
	a.close(fa);
	EXPECT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_WRLCK, 0, 0), 0) << "A's close left a lock";
	ASSERT_EQ(nodes_lock(b, fb, SYS_F_SETLK, SYS_F_UNLCK, 0, 0), 0);

	// flock: one exclusive holder; its close lets the other in.
	ASSERT_EQ(a.open_flags(ROOT + "/shared", SYS_O_RDWR, 0, &fa), 0);
	ASSERT_EQ(a.c.call(CALL_flock, { arg::value_of(fa), arg::value_of(SYS_LOCK_EX) }).error, 0);
	EXPECT_EQ(b.c.call(CALL_flock, { arg::value_of(fb), arg::value_of(SYS_LOCK_EX | SYS_LOCK_NB) }).error, SYS_EAGAIN);
	EXPECT_EQ(b.c.call(CALL_flock, { arg::value_of(fb), arg::value_of(SYS_LOCK_SH | SYS_LOCK_NB) }).error, SYS_EAGAIN);
	a.close(fa);
	EXPECT_EQ(b.c.call(CALL_flock, { arg::value_of(fb), arg::value_of(SYS_LOCK_EX | SYS_LOCK_NB) }).error, 0);
	b.close(fb);
	EXPECT_EQ(k.stop(), 0);
}

// A create finds room by packing the free space of several entries of one
// directory block (no single entry has enough) and, when the blocks past
// the last one in use are empty, shrinks the directory to it; sleuthkit
// and a fresh mount then list exactly the names left.
TEST(UfsDirectories, ACreateCompactsOneBlockAndShrinksTheDirectory)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "4m");
	// 20-character names take 32 bytes: "." and ".." (24) and 15 of them
	// fill the first 512-byte block but for 8 bytes.
	auto name = [](int i) { return "n" + std::string(17, 'x') + (i < 10 ? "0" : "") + std::to_string(i); };
	std::string longname(40, 'L');   // 52 bytes
	std::set<std::string> left;
	uint32_t dino = 0;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		auto P = [](const std::string &n) { return ROOT + "/d/" + n; };
		uint32_t fd;
		for (int i = 0; i < 15; i++) {
			ASSERT_EQ(d.open_flags(P(name(i)), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << i;
			d.close(fd);
		}
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		ASSERT_EQ(st.st_size, 512);
		dino = st.st_ino;
		// 32 free bytes behind each of two entries: only together enough
		// (a later entry with room of its own would be taken instead).
		ASSERT_EQ(pcall1(d, CALL_unlink, P(name(2))), 0);
		ASSERT_EQ(pcall1(d, CALL_unlink, P(name(4))), 0);
		ASSERT_EQ(d.open_flags(P(longname), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
		d.close(fd);
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		EXPECT_EQ(st.st_size, 512) << "the directory grew instead";
		// What is left is 12 and 8 bytes: the next name takes a new block.
		ASSERT_EQ(d.open_flags(P(name(15)), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
		d.close(fd);
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		ASSERT_EQ(st.st_size, 1024) << "the sixteenth name went to the first block";
		// The second block emptied, a create into the first drops it.
		ASSERT_EQ(pcall1(d, CALL_unlink, P(name(15))), 0);
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		EXPECT_EQ(st.st_size, 1024);
		ASSERT_EQ(pcall1(d, CALL_unlink, P(name(6))), 0);
		ASSERT_EQ(d.open_flags(P("again" + std::string(15, 'y')), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
		d.close(fd);
		ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
		EXPECT_EQ(st.st_size, 512) << "the empty block stayed";
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(ROOT + "/d", &names), 0);
		for (auto &[n, ino] : names)
			if (n != "." && n != "..")
				left.insert(n);
		EXPECT_EQ(k.stop(), 0);
	}
	std::set<std::string> want = { longname, "again" + std::string(15, 'y') };
	for (int i = 0; i < 15; i++)
		if (i != 2 && i != 4 && i != 6)
			want.insert(name(i));
	EXPECT_EQ(left, want);
	ufs_image im(img);
	ASSERT_NE(im.fs, nullptr);
	EXPECT_NE(im.entry(dino, longname.c_str()), nullptr) << "the long name is not in the first block";
	std::set<std::string> listed;
	for (const std::string &e : fls_tree(img))
		if (e.rfind("r/r d/", 0) == 0)
			listed.insert(e.substr(6));
	EXPECT_EQ(listed, want);
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT + "/d", &names), 0);
	EXPECT_EQ(names.size(), want.size() + 2);
	EXPECT_EQ(k.console().find("bad dir"), std::string::npos) << tail_of(k.console(), 10);
}

namespace {

// A control command of /dev/mdctl whose record names a path (carried
// behind the record, where its file field points).
int nodes_mdctl(ufs_client &d, uint32_t cmd, md_control_request *m, const std::string &path)
{
	constexpr uint32_t SEG_FIRST = 0x10000000;
	m->md_file = SEG_FIRST + (uint32_t)sizeof(*m);
	std::vector<uint8_t> b(sizeof(*m));
	memcpy(b.data(), m, sizeof(*m));
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.resize(sizeof(*m) + 1024);
	uint32_t ctl;
	int error = d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl);
	if (error != 0)
		return error;
	error = d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(b.data(), (uint32_t)b.size()) }).error;
	d.close(ctl);
	memcpy(m, b.data(), sizeof(*m));
	return error;
}

} // namespace

// A partitioned disk image kept as a file on a UFS mount becomes a
// file-backed memory disk (the vnode type): its MBR slices, extended chain
// and BSD label appear where partx reads them in the file, a write through
// a slice lands in the file at the slice's place, and after the halt the
// file in the UFS image (icat) holds it.
TEST(UfsMd, APartitionedImageOnUfsIsAUnitWithItsSlices)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	std::string disk = make_image(src, "disk.img", 2 << 20,
	    "label: dos\n"
	    "start=64, size=1024, type=a5\n"
	    "start=1088, size=1600, type=5\n"
	    "start=2688, size=512, type=83\n"
	    "start=3200, size=400, type=83\n"
	    "size=400, type=83\n"
	    "size=400, type=83\n");
	// Partitions a, b and c (raw: the whole slice), from the disk's start.
	put_label(disk, (64 + 1) * 512, { { 500, 64 + 16, 2048, 7, 8, 16 }, { 400, 64 + 600, 0, 1, 0, 0 }, { 1024, 64, 0, 0, 0, 0 } },
	    1024);
	std::map<int, std::pair<uint64_t, uint64_t>> px = partx_of(disk);
	ASSERT_GE(px.size(), 6u);
	stdfs::remove(src + "/disk.img.sfdisk");
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "6m");
	geom_kernel g({ "--md-image", img + ",shared", "--clock", "virtual" });
	ufs_client d(g.k);
	// On /tmp of the root: /dev stays in reach.
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/md0", &st) == 0; }));
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp", "from", "/dev/md0" }, 0), 0) << tail_of(g.k.console(), 10);
	ASSERT_EQ(d.lstat("/tmp/disk.img", &st), 0);
	ASSERT_EQ(st.st_size, 2 << 20);
	md_control_request m = {};
	m.md_type = MD_TYPE_VNODE;
	m.md_options = MDO_AUTOUNIT;
	ASSERT_EQ(nodes_mdctl(d, SYS_MD_IOC_ATTACH, &m, "/tmp/disk.img"), 0) << tail_of(g.k.console(), 10);
	std::string u = "md" + std::to_string(m.md_unit);
	std::map<std::string, txt_entry> t = parse_conftxt(g.conftxt_with({ u + "s1a", u + "s6", u + "s3" }));
	for (int nr : { 1, 2, 3, 5, 6 }) {
		std::string name = u + "s" + std::to_string(nr);
		ASSERT_TRUE(t.count(name)) << name;
		uint64_t abs = t[name].offset + (nr >= 5 ? t[u + "s2"].offset : 0);
		EXPECT_EQ(abs, px[nr].first * 512) << name;
		EXPECT_EQ(t[name].size, px[nr].second * 512) << name;
	}
	ASSERT_TRUE(t.count(u + "s1a"));
	EXPECT_EQ(t[u + "s1a"].offset, 16u * 512);
	EXPECT_EQ(t[u + "s1a"].size, 500u * 512);
	EXPECT_EQ(t[u + "s1a"].cls, "BSD");
	ASSERT_TRUE(t.count(u + "s1b"));
	EXPECT_EQ(t[u + "s1b"].offset, 600u * 512);

	std::string sector(512, '\0');
	for (size_t i = 0; i < sector.size(); i++)
		sector[i] = (char)(i * 13 + 5);
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/dev/" + u + "s6", SYS_O_RDWR, 0, &fd), 0) << tail_of(g.k.console(), 10);
	ASSERT_EQ(d.pwrite(fd, sector, 512), 0);
	d.close(fd);
	md_control_request gone = {};
	gone.md_unit = m.md_unit;
	ASSERT_EQ(nodes_mdctl(d, SYS_MD_IOC_DETACH, &gone, ""), 0) << tail_of(g.k.console(), 10);
	std::string file;
	ASSERT_EQ(d.read_all("/tmp/disk.img", &file), 0);
	ASSERT_EQ(file.size(), (size_t)(2 << 20));
	EXPECT_EQ(file.compare(px[6].first * 512 + 512, 512, sector), 0) << "the write is not in the file";
	EXPECT_EQ(g.k.stop(), 0);
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "disk.img", img });
	ASSERT_EQ(f.status, 0) << f.err;
	program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
	EXPECT_TRUE(c.out == file);
}

// A file unit given a size past its file's end: a read of the device node
// that runs into the end counts only the bytes the file had, with them in
// place, and one wholly past the end reads nothing.
TEST(UfsMd, AReadPastTheFilesEndIsShort)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/short.img", 4096, 7);
	std::string want = slurp_bytes(src + "/short.img");
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "4m");
	geom_kernel g({ "--md-image", img, "--clock", "virtual" });
	ufs_client d(g.k);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/md0", &st) == 0; }));
	ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp", "from", "/dev/md0" }, 0), 0) << tail_of(g.k.console(), 10);
	md_control_request m = {};
	m.md_type = MD_TYPE_VNODE;
	m.md_options = MDO_AUTOUNIT | MDO_READONLY;
	m.md_mediasize = 16384;
	ASSERT_EQ(nodes_mdctl(d, SYS_MD_IOC_ATTACH, &m, "/tmp/short.img"), 0) << tail_of(g.k.console(), 10);
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/dev/md" + std::to_string(m.md_unit), SYS_O_RDONLY, 0, &fd), 0) << tail_of(g.k.console(), 10);
	struct {
		uint64_t off;
		uint32_t len;
		uint32_t got;
	} cases[] = { { 0, 8192, 4096 }, { 2048, 4096, 2048 }, { 0, 4096, 4096 }, { 8192, 4096, 0 } };
	for (const auto &t : cases) {
		std::string buf(t.len, '\xee');
		libsyscall::result r = d.c.call(CALL_pread, { arg::value_of(fd), arg::out(buf.data(), t.len), arg::value_of(t.len),
								arg::value_of(0), arg::value_of((uint32_t)t.off), arg::value_of((uint32_t)(t.off >> 32)) });
		ASSERT_EQ(r.error, 0) << t.off;
		EXPECT_EQ(r.rv0, t.got) << "at " << t.off << " for " << t.len;
		if (r.rv0 == t.got && t.got > 0) {
			EXPECT_EQ(buf.compare(0, t.got, want, t.off, t.got), 0) << t.off;
		}
	}
	d.close(fd);
	md_control_request gone = {};
	gone.md_unit = m.md_unit;
	EXPECT_EQ(nodes_mdctl(d, SYS_MD_IOC_DETACH, &gone, ""), 0) << tail_of(g.k.console(), 10);
	EXPECT_EQ(g.k.stop(), 0);
}

// A UFS kept in a file of another, through a file unit, waiting on each
// write or not: what is written into the inner file system, and left
// delayed there at the halt, is in the inner image inside the outer one
// after the halt's sync.
TEST(UfsMd, AFileSystemInAFileUnitReachesTheOuterImageAtTheHalt)
{
	for (uint32_t options : { 0u, (uint32_t)MDO_ASYNC }) {
		SCOPED_TRACE(options);
		temp_dir dir;
		std::string inner_src = dir.path + "/inner";
		stdfs::create_directories(inner_src);
		write_file(inner_src + "/old", 3000, 3);
		std::string inner = makefs(dir.path, inner_src, 1, 8192, 1024, "", "2m");
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/in");
		stdfs::copy_file(inner, src + "/inner.img");
		std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "6m");
		std::string text(20000, '\0');
		for (size_t i = 0; i < text.size(); i++)
			text[i] = (char)('a' + (i * 7 + i / 333) % 26);
		{
			geom_kernel g({ "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(g.k);
			ustat st = {};
			ASSERT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/md0", &st) == 0; }));
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp", "from", "/dev/md0" }, 0), 0) << tail_of(g.k.console(), 10);
			md_control_request m = {};
			m.md_type = MD_TYPE_VNODE;
			m.md_options = MDO_AUTOUNIT | options;
			ASSERT_EQ(nodes_mdctl(d, SYS_MD_IOC_ATTACH, &m, "/tmp/inner.img"), 0) << tail_of(g.k.console(), 10);
			std::string unit = "/dev/md" + std::to_string(m.md_unit);
			ASSERT_TRUE(wait_until(20000, [&] { return d.lstat(unit, &st) == 0; }));
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/tmp/in", "from", unit.c_str() }, 0), 0) << tail_of(g.k.console(), 10);
			uint32_t fd;
			ASSERT_EQ(d.open_flags("/tmp/in/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(d.pwrite(fd, text.substr(0, 10), 0), 0);
			ASSERT_EQ(d.pwrite(fd, text.substr(10), 10), 0);
			d.close(fd);
			EXPECT_EQ(g.k.stop(), 0);
		}
		auto icat = [](const std::string &image, const std::string &name) {
			program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", name, image });
			if (f.status != 0 || atoi(f.out.c_str()) <= 0)
				return std::string("no ") + name;
			return run_program("/usr/bin/icat", { "-f", "ufs1", image, std::to_string(atoi(f.out.c_str())) }).out;
		};
		std::string got_inner = icat(img, "inner.img");
		ASSERT_EQ(got_inner.size(), (size_t)(2 << 20));
		std::string inner_after = dir.path + "/inner-after.img";
		FILE *o = fopen(inner_after.c_str(), "wb");
		fwrite(got_inner.data(), 1, got_inner.size(), o);
		fclose(o);
		std::string got = icat(inner_after, "new");
		EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size();
		EXPECT_TRUE(icat(inner_after, "old") == slurp_bytes(inner_src + "/old"));
	}
}

// A damaged inode map that calls the directory being added to free: the
// create answers EIO with the in-use message (the allocation would have
// waited for the directory's own lock, which the create holds), and the
// kernel goes on serving the file system.
TEST(UfsDirectories, AMapOfferingTheDirectoryItselfFailsTheCreate)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/f", 10, 1);
	std::string made = makefs(dir.path, src, 1, 8192, 1024, "", "4m");
	ufs_image im(made);
	ASSERT_NE(im.fs, nullptr);
	auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(im.fs, 0) * im.fs->fs_fragsize)];
	ASSERT_EQ(cgp->cg_magic_number, CG_MAGIC);
	uint8_t *inomap = (uint8_t *)cgp + cgp->cg_inomap_off;
	ASSERT_NE(inomap[0] & (1 << UFS_ROOTINO), 0);
	inomap[0] &= (uint8_t)~(1 << UFS_ROOTINO);
	std::string img = dir.path + "/damaged.img";
	im.save(img);
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	uint32_t fd;
	EXPECT_EQ(d.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), SYS_EIO) << tail_of(k.console(), 10);
	EXPECT_NE(k.console().find("inum = 2, fs = "), std::string::npos) << tail_of(k.console(), 10);
	std::string got;
	EXPECT_EQ(d.read_all(ROOT + "/f", &got), 0);
}
