// Nodes of a UFS image in use by build/kernel clients through the bridge:
// local sockets bound to names of the file system, read back by sleuthkit
// after the halt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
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
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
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
