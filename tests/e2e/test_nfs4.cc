// The NFS version 4 client of build/kernel against nfs-ganesha in a
// namespace: the mount walks the export's path in one compound and takes a
// client id, files read back as the server's disk has them, statistics
// are the server's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/ganesha_test.h"

namespace nfs4_test {

#define VFS_MODE(name, value) constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/vfs.def"
#undef VFS_MODE

using namespace ganesha_test;
using namespace ufs_test;
namespace fs = std::filesystem;

#define NFS4_UP(p, srv, tmp, ...)                                                   \
	INET_PEER_UP(p);                                                            \
	ASSERT_EQ(p.exec("ip link set lo up"), 0);                                  \
	temp_dir tmp{"nfs4-e2e"};                                                   \
	fs::create_directories(tmp.path + "/export");                               \
	fs::permissions(tmp.path + "/export", fs::perms::all, fs::perm_options::add); \
	ganesha_server srv{p, tmp.path + "/export", tmp.path + "/state", ##__VA_ARGS__}; \
	ASSERT_TRUE(srv.ok()) << srv.log()

TEST(Nfs4Mount, ReadsTheServersFiles)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	fs::create_directories(ex + "/sub/deeper");
	write_file(ex + "/small.txt", 100, 2);
	write_file(ex + "/sub/deeper/big.bin", 100000 + 333, 3);
	write_file(ex + "/empty", 0, 1);
	chmod((ex + "/small.txt").c_str(), 0640);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	for (const char *f : {"small.txt", "sub/deeper/big.bin", "empty"}) {
		std::string got;
		ASSERT_EQ(d.read_all(ROOT + "/" + f, &got), 0) << f << slurp(p.console);
		EXPECT_EQ(got, slurp_bytes(ex + "/" + f)) << f;
	}
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
	struct stat host = {};
	ASSERT_EQ(::lstat((ex + "/small.txt").c_str(), &host), 0);
	EXPECT_EQ(st.st_size, 100);
	EXPECT_EQ(st.st_mode, 0100640);
	EXPECT_EQ(st.st_mtim.tv_sec, host.st_mtim.tv_sec);
	ASSERT_EQ(d.lstat(ROOT + "/sub/deeper", &st), 0);
	EXPECT_EQ(st.st_mode & 0170000, 0040000);
	EXPECT_EQ(d.lstat(ROOT + "/missing", &st), SYS_ENOENT);
	EXPECT_EQ(d.lstat(ROOT + "/small.txt/x", &st), SYS_ENOTDIR);
	ustatfs sf = {};
	ASSERT_EQ(d.statfs(ROOT, &sf), 0);
	EXPECT_EQ(std::string(sf.f_fstypename), "nfs4");
	EXPECT_EQ(std::string(sf.f_mntfromname), "192.0.2.2:/export");
	EXPECT_EQ(sf.f_bsize, 512u);
	EXPECT_GT(sf.f_blocks, 0u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// What the client writes is on the server's disk; names made, moved and
// removed through the mount are made, moved and removed there.
TEST(Nfs4Mount, WritesAndNamesReachTheServersDisk)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	write_file(ex + "/old.txt", 5000, 7);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	// A new file, written in pieces past a block and read back.
	std::string data;
	for (int i = 0; i < 30000; i++)
		data.push_back((char)('a' + (i * 7) % 26));
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/new.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0)
	    << slurp(p.console);
	ASSERT_EQ(d.write(fd, data.substr(0, 10000)), 0) << slurp(p.console);
	ASSERT_EQ(d.write(fd, data.substr(10000)), 0);
	d.close(fd);
	EXPECT_EQ(slurp_bytes(ex + "/new.bin"), data);
	struct stat host = {};
	ASSERT_EQ(::stat((ex + "/new.bin").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0644u);
	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/new.bin", &got), 0);
	EXPECT_EQ(got, data);
	// An existing file changed in its middle.
	ASSERT_EQ(d.open_flags(ROOT + "/old.txt", SYS_O_RDWR, 0, &fd), 0) << slurp(p.console);
	ASSERT_EQ(d.pwrite(fd, "MIDDLE", 2000), 0);
	ASSERT_EQ(d.fsync(fd), 0);
	d.close(fd);
	std::string want = slurp_bytes(ex + "/old.txt");
	ASSERT_EQ(want.size(), 5000u);
	EXPECT_EQ(want.substr(2000, 6), "MIDDLE");
	// Truncation by an open that does not write, and a mode change.
	ASSERT_EQ(d.open_flags(ROOT + "/old.txt", SYS_O_WRONLY | SYS_O_TRUNC, 0, &fd), 0) << slurp(p.console);
	d.close(fd);
	EXPECT_EQ(fs::file_size(ex + "/old.txt"), 0u);
	ASSERT_EQ(d.call_path(CALL_chmod, ROOT + "/old.txt", 0600), 0) << slurp(p.console);
	ASSERT_EQ(::stat((ex + "/old.txt").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0600u);
	EXPECT_EQ(d.call_path(CALL_mkdir, ROOT + "/made", 0750), 0) << slurp(p.console);
	EXPECT_TRUE(fs::is_directory(ex + "/made"));
	EXPECT_EQ(d.call_path(CALL_mkdir, ROOT + "/made", 0750), SYS_EEXIST);
	ASSERT_EQ(d.call_paths(CALL_rename, ROOT + "/new.bin", ROOT + "/made/moved.bin"), 0) << slurp(p.console);
	EXPECT_FALSE(fs::exists(ex + "/new.bin"));
	EXPECT_EQ(slurp_bytes(ex + "/made/moved.bin"), data);
	ASSERT_EQ(d.read_all(ROOT + "/made/moved.bin", &got), 0) << slurp(p.console);
	EXPECT_EQ(got, data);
	ustat st = {};
	EXPECT_EQ(d.lstat(ROOT + "/new.bin", &st), SYS_ENOENT);
	EXPECT_EQ(d.call_path(CALL_rmdir, ROOT + "/made"), SYS_ENOTEMPTY);
	// A second name for the file, and a symbolic link to it.
	ASSERT_EQ(d.call_paths(CALL_link, ROOT + "/made/moved.bin", ROOT + "/hard"), 0) << slurp(p.console);
	ASSERT_EQ(::stat((ex + "/hard").c_str(), &host), 0);
	EXPECT_EQ(host.st_nlink, 2u);
	ASSERT_EQ(d.call_paths(CALL_symlink, "made/moved.bin", ROOT + "/sym"), 0) << slurp(p.console);
	EXPECT_EQ(fs::read_symlink(ex + "/sym").string(), "made/moved.bin");
	std::string target;
	ASSERT_EQ(d.readlink(ROOT + "/sym", &target), 0) << slurp(p.console);
	EXPECT_EQ(target, "made/moved.bin");
	ASSERT_EQ(d.read_all(ROOT + "/sym", &got), 0) << slurp(p.console);
	EXPECT_EQ(got, data);
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/sym"), 0);
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/hard"), 0);
	EXPECT_FALSE(fs::exists(ex + "/hard"));
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/made/moved.bin"), 0) << slurp(p.console);
	EXPECT_FALSE(fs::exists(ex + "/made/moved.bin"));
	EXPECT_EQ(d.call_path(CALL_unlink, ROOT + "/made/moved.bin"), SYS_ENOENT);
	ASSERT_EQ(d.call_path(CALL_rmdir, ROOT + "/made"), 0) << slurp(p.console);
	EXPECT_FALSE(fs::exists(ex + "/made"));
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// A directory of more entries than one READDIR brings lists whole, with
// "." and ".." first and every name the server's disk holds.
TEST(Nfs4Mount, ListsALargeDirectory)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	fs::create_directories(ex + "/big");
	for (int i = 0; i < 400; i++)
		write_file(ex + "/big/a-rather-long-entry-name-" + std::to_string(i), 1, 1);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	std::map<std::string, uint32_t> names;
	int32_t before = nfsstats(d.c).c[NFSSTATS_RPCCNT + 16];
	ASSERT_EQ(d.list(ROOT + "/big", &names), 0) << slurp(p.console);
	// Several replies, each block resumed at the cookie its last one left.
	EXPECT_GT(nfsstats(d.c).c[NFSSTATS_RPCCNT + 16] - before, 3);
	EXPECT_EQ(names.size(), 402u);
	EXPECT_EQ(names.count("."), 1u);
	EXPECT_EQ(names.count(".."), 1u);
	for (const auto &e : fs::directory_iterator(ex + "/big")) {
		std::string n = e.path().filename().string();
		ASSERT_EQ(names.count(n), 1u) << n;
		struct stat hs = {};
		::stat(e.path().c_str(), &hs);
		EXPECT_EQ(names[n], (uint32_t)hs.st_ino) << n;
	}
	// The listing again, from the cache, and after a change on the server.
	names.clear();
	ASSERT_EQ(d.list(ROOT + "/big", &names), 0);
	EXPECT_EQ(names.size(), 402u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// A listing read 512 bytes at a time: the client's own "." and ".." lead
// with the directory's and its parent's file numbers, an 8-byte name takes
// a 20-byte record, no record crosses a 512-byte chunk, and a read at the
// known end sends nothing.
TEST(Nfs4Mount, ListingStartsWithTheDotsAndEndsWithoutAsking)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	fs::create_directories(ex + "/sub/inner");
	for (int i = 0; i < 40; i++)
		write_file(ex + "/sub/entry-number-" + std::to_string(i), 1, 1);
	write_file(ex + "/sub/exactly8", 1, 1);
	fs::create_symlink("exactly8", ex + "/sub/link");
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	uint32_t fd;
	ASSERT_EQ(d.open(ROOT + "/sub", &fd), 0) << slurp(p.console);
	struct rec {
		uint32_t fileno;
		uint16_t reclen;
		uint8_t type;
		std::string name;
		uint32_t at;   // in its read
	};
	std::vector<rec> recs;
	uint32_t reads = 0, last = 0;
	for (;;) {
		uint8_t buf[512];
		uint32_t base = 0;
		libsyscall::result r = d.c.call(CALL_getdirentries,
		    {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)), arg::out(&base, 4)});
		ASSERT_EQ(r.error, 0) << slurp(p.console);
		last = r.rv0;
		if (r.rv0 == 0)
			break;
		ASSERT_LE(r.rv0, sizeof(buf));
		reads++;
		for (uint32_t at = 0; at < r.rv0;) {
			rec e;
			e.at = at;
			memcpy(&e.fileno, buf + at, 4);
			memcpy(&e.reclen, buf + at + 4, 2);
			e.type = buf[at + 6];
			ASSERT_GE(e.reclen, sysabi::SYS_DIRENT_HEADER_SIZE + 4u);
			ASSERT_LE(at + e.reclen, r.rv0) << "record crosses a chunk";
			e.name.assign((const char *)buf + at + sysabi::SYS_DIRENT_HEADER_SIZE, buf[at + 7]);
			EXPECT_EQ(buf[at + sysabi::SYS_DIRENT_HEADER_SIZE + buf[at + 7]], 0) << e.name;
			at += e.reclen;
			recs.push_back(e);
		}
		ASSERT_LT(reads, 100u);
	}
	EXPECT_EQ(last, 0u);
	EXPECT_GT(reads, 1u) << "the listing spans several chunks";
	ASSERT_GE(recs.size(), 2u);
	struct stat sub = {}, top = {};
	ASSERT_EQ(::stat((ex + "/sub").c_str(), &sub), 0);
	ASSERT_EQ(::stat(ex.c_str(), &top), 0);
	EXPECT_EQ(recs[0].name, ".");
	EXPECT_EQ(recs[0].fileno, (uint32_t)sub.st_ino);
	EXPECT_EQ(recs[0].type, 4);
	EXPECT_EQ(recs[0].reclen, 12);
	EXPECT_EQ(recs[1].name, "..");
	EXPECT_EQ(recs[1].fileno, (uint32_t)top.st_ino);
	EXPECT_EQ(recs[1].type, 4);
	std::map<std::string, rec> byname;
	for (const rec &e : recs)
		byname[e.name] = e;
	EXPECT_EQ(byname.size(), 2u + 40u + 3u);
	ASSERT_EQ(byname.count("exactly8"), 1u);
	const rec &e8 = byname["exactly8"];
	// 8 bytes of header, 8 of name, the NUL and its pad; more only when
	// stretched to its chunk's end.
	if ((e8.at + e8.reclen) % 512 != 0)
		EXPECT_EQ(e8.reclen, 20);
	else
		EXPECT_GE(e8.reclen, 20);
	EXPECT_EQ(e8.type, 8);
	EXPECT_EQ(byname["inner"].type, 4);
	EXPECT_EQ(byname["link"].type, 10);
	struct stat hs = {};
	ASSERT_EQ(::lstat((ex + "/sub/link").c_str(), &hs), 0);
	EXPECT_EQ(byname["link"].fileno, (uint32_t)hs.st_ino);

	// At the end already known, with nothing changed: no READDIR.
	nfsstats_rec before = nfsstats(d.c);
	uint8_t buf[512];
	uint32_t base = 0;
	libsyscall::result r = d.c.call(CALL_getdirentries,
	    {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)), arg::out(&base, 4)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 0u);
	nfsstats_rec after = nfsstats(d.c);
	EXPECT_EQ(after.c[NFSSTATS_RPCCNT + 16], before.c[NFSSTATS_RPCCNT + 16]);
	EXPECT_EQ(after.c[NFSSTATS_DIREOFHITS], before.c[NFSSTATS_DIREOFHITS] + 1);
	d.close(fd);
	std::string target;
	ASSERT_EQ(d.readlink(ROOT + "/sub/link", &target), 0) << slurp(p.console);
	EXPECT_EQ(target, "exactly8");
	EXPECT_EQ(d.readlink(ROOT + "/sub/exactly8", &target), SYS_EINVAL);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

uint32_t rpc_requests(libsyscall::conn &c)
{
	uint32_t v = 0;
	EXPECT_EQ(tnpe2e::get(c, "kern.rpc.request", v), 0);
	return v;
}

// Idle past several leases with a file open: the client's RENEWs keep its
// state, so the open file still reads afterwards.
TEST(Nfs4Mount, LeaseRenewedWhileIdle)
{
	NFS4_UP(p, srv, tmp, 6);
	std::string ex = tmp.path + "/export";
	write_file(ex + "/kept.bin", 20000, 9);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	uint32_t fd;
	ASSERT_EQ(d.open(ROOT + "/kept.bin", &fd), 0) << slurp(p.console);
	uint32_t before = rpc_requests(d.c);
	// Nothing is asked of the mount meanwhile: only renewals go out.
	wait_until(60000, [&] { return rpc_requests(d.c) >= before + 6; }, 500);
	EXPECT_GE(rpc_requests(d.c), before + 6) << slurp(p.console);
	char buf[20000];
	libsyscall::result r = d.c.call(CALL_read, {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
	ASSERT_EQ(r.error, 0) << slurp(p.console) << srv.log();
	ASSERT_EQ(r.rv0, sizeof(buf));
	EXPECT_EQ(std::string(buf, sizeof(buf)), slurp_bytes(ex + "/kept.bin"));
	d.close(fd);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// Data the server took unstably is committed by fsync (it would be lost
// with the server's memory on a restart), once; a file with nothing left
// to commit, or none written, asks no COMMIT.
TEST(Nfs4Mount, FsyncCommitsWhatTheServerTookUnstably)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	write_file(ex + "/read.bin", 3000, 4);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	// One line a frame: call (0) or reply (1), its operations, their stable_how4.
	tshark_capture cap(p.ns, "k4tap", "-f 'tcp port 2049' -Y nfs -T fields -e rpc.msgtyp -e nfs.opcode -e nfs.stable_how4",
	    tmp.path + "/wire");
	std::string data(70000, 'u');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)('a' + (i * 13) % 26);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/new.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0)
	    << slurp(p.console);
	// In pieces under the mount's commit limit (a larger one goes out
	// stably at once).
	for (size_t at = 0; at < data.size(); at += 4096)
		ASSERT_EQ(d.write(fd, data.substr(at, 4096)), 0) << slurp(p.console);
	nfsstats_rec before = nfsstats(d.c);
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	nfsstats_rec after = nfsstats(d.c);
	EXPECT_EQ(after.c[NFSSTATS_RPC_COMMIT] - before.c[NFSSTATS_RPC_COMMIT], 1);
	EXPECT_EQ(slurp_bytes(ex + "/new.bin"), data);
	// Nothing unstable is left: a second fsync commits nothing.
	before = after;
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	after = nfsstats(d.c);
	EXPECT_EQ(after.c[NFSSTATS_RPC_COMMIT], before.c[NFSSTATS_RPC_COMMIT]);
	d.close(fd);
	// Nor does a file only read.
	ASSERT_EQ(d.open(ROOT + "/read.bin", &fd), 0) << slurp(p.console);
	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/read.bin", &got), 0);
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	EXPECT_EQ(nfsstats(d.c).c[NFSSTATS_RPC_COMMIT], before.c[NFSSTATS_RPC_COMMIT]);
	d.close(fd);
	// Before the capture's wait, which can outlast a session's idle time.
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
	if (cap.on()) {
		// On the wire: the writes were taken unstably (a reply with
		// WRITE (38) and UNSTABLE4 (0)), and a COMMIT (5) was answered.
		auto has = [](const std::vector<std::string> &ls, const char *typ, const std::string &op) {
			for (const std::string &l : ls) {
				std::istringstream in(l);
				std::string t, ops, st;
				std::getline(in, t, '\t');
				std::getline(in, ops, '\t');
				std::getline(in, st, '\t');
				if (t != typ || ("," + ops + ",").find("," + op + ",") == std::string::npos)
					continue;
				if (op != "38" || ("," + st + ",").find(",0,") != std::string::npos)
					return true;
			}
			return false;
		};
		std::vector<std::string> ls =
		    cap.lines_when([&](const std::vector<std::string> &v) { return has(v, "1", "5") && has(v, "1", "38"); });
		std::string all;
		for (const std::string &l : ls)
			all += l + "\n";
		// tshark joins the mount's connection mid-stream: where a slow run's
		// segments leave it no record start to sync on, it decodes nothing.
		if (ls.empty()) {
			std::printf("wire check skipped: the capture decoded no NFS\n");
		} else {
			EXPECT_TRUE(has(ls, "1", "38")) << all;
			EXPECT_TRUE(has(ls, "1", "5")) << all;
		}
	}
}

// A handle the server no longer knows (a file removed there, and the
// server started again) answers ESTALE, after which the name is looked up
// afresh; the new server does not know the client either; a server that goes away fails a soft mount's calls, and the
// mount is still forced off.
TEST(Nfs4Mount, StaleHandlesAndAServerGone)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	write_file(ex + "/doomed", 100, 1);
	write_file(ex + "/other", 100, 2);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4("192.0.2.2:/export", NFSMNT_SOFT | NFSMNT_ACREGMIN | NFSMNT_ACREGMAX | NFSMNT_RETRANS |
	    NFSMNT_TIMEO, [](nfs_args &a) {
		a.acregmin = 0;
		a.acregmax = 0;
		a.retrans = 2;
		a.timeo = 10;
	}), 0) << slurp(p.console) << srv.log();
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/doomed", &st), 0);
	srv.stop();
	fs::remove(ex + "/doomed");
	{
		ganesha_server again{p, ex, tmp.path + "/state"};
		ASSERT_TRUE(again.ok()) << again.log();
		EXPECT_EQ(d.lstat(ROOT + "/doomed", &st), SYS_ESTALE) << slurp(p.console);
		EXPECT_EQ(d.lstat(ROOT + "/doomed", &st), SYS_ENOENT);
		ASSERT_EQ(d.lstat(ROOT + "/other", &st), 0) << slurp(p.console);
		// The client id is the old server's and is not taken again: an
		// open is refused, and nothing is read.
		std::string got;
		EXPECT_NE(d.read_all(ROOT + "/other", &got), 0) << slurp(p.console);
		EXPECT_TRUE(got.empty());
	}
	// Gone for good.
	EXPECT_NE(d.lstat(ROOT + "/other", &st), 0);
	std::string got;
	EXPECT_NE(d.read_all(ROOT + "/other", &got), 0);
	EXPECT_EQ(d.unmount(SYS_MNT_FORCE), 0) << slurp(p.console);
	ustatfs sf = {};
	EXPECT_EQ(d.statfs("/", &sf), 0);
	EXPECT_NE(std::string(sf.f_fstypename), "nfs4");
}

// A mount of a path the server does not export fails whole, and leaves
// nothing mounted.
TEST(Nfs4Mount, MissingPathRefused)
{
	NFS4_UP(p, srv, tmp);
	nfs4_client d(*p.k);
	EXPECT_EQ(d.mount_nfs4("192.0.2.2:/export/none"), SYS_ENOENT) << slurp(p.console);
	EXPECT_EQ(d.mount_nfs4("192.0.2.2:/elsewhere"), SYS_ENOENT) << slurp(p.console);
	ustatfs sf = {};
	ASSERT_EQ(d.statfs("/", &sf), 0);
	EXPECT_NE(std::string(sf.f_fstypename), "nfs4");
	ASSERT_EQ(d.mount_nfs4("192.0.2.2://export/"), 0) << slurp(p.console);
	EXPECT_EQ(d.unmount(), 0);
}

// Device nodes and FIFOs are made by CREATE with their type and numbers;
// an O_EXCL create is exclusive on the server (EXCLUSIVE4 with a verifier,
// the mode and times set after it), a plain one unchecked with its mode.
TEST(Nfs4Mount, MakesNodesAndCreatesExclusively)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	expect_mknod_nodes(d, ex,
	    {{"cdev", SYS_S_IFCHR | 0600, 5u << 8 | 7, S_IFCHR, 5, 7}, {"bdev", SYS_S_IFBLK | 0640, 8u << 8 | 1, S_IFBLK, 8, 1}},
	    [&] { return slurp(p.console) + srv.log(); });
	if (HasFatalFailure())
		return;
	ASSERT_EQ(d.call_path(CALL_mkfifo, ROOT + "/fifo", 0604), 0) << slurp(p.console) << srv.log();
	struct stat host = {};
	ASSERT_EQ(::lstat((ex + "/fifo").c_str(), &host), 0);
	EXPECT_TRUE(S_ISFIFO(host.st_mode));
	EXPECT_EQ(host.st_mode & 07777, 0604u);
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/fifo", &st), 0);
	EXPECT_EQ(st.st_mode, SYS_S_IFIFO | 0604);

	// The OPENs on the wire: the create mode and the verifier.
	tshark_capture cap(p.ns, "k4tap", "-Y 'nfs.createmode4' -T fields -e nfs.createmode4 -e nfs.verifier4",
	    tmp.path + "/open.txt");
	uint32_t fd;
	time_t before = time(nullptr);
	ASSERT_EQ(d.open_flags(ROOT + "/excl", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0640, &fd), 0)
	    << slurp(p.console) << srv.log();
	ASSERT_EQ(d.write(fd, "once"), 0);
	d.close(fd);
	EXPECT_EQ(d.open_flags(ROOT + "/excl", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0640, &fd), SYS_EEXIST);
	ASSERT_EQ(d.open_flags(ROOT + "/plain", SYS_O_WRONLY | SYS_O_CREAT, 0604, &fd), 0) << slurp(p.console);
	d.close(fd);
	ASSERT_EQ(::stat((ex + "/excl").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0640u) << "set after the exclusive create";
	EXPECT_GE(host.st_mtime, before - 5) << "not the verifier";
	EXPECT_LE(host.st_mtime, time(nullptr) + 5) << "not the verifier";
	EXPECT_GE(host.st_atime, before - 5) << "not the verifier";
	EXPECT_EQ(slurp_bytes(ex + "/excl"), "once");
	ASSERT_EQ(::stat((ex + "/plain").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0604u);
	// Before the capture's wait, which can outlast a session's idle time.
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
	if (cap.on() && cap.bound) {
		std::vector<std::string> l = cap.lines_when([](const std::vector<std::string> &v) { return v.size() >= 2; });
		// tshark joins the mount's connection mid-stream: where a slow run's
		// segments leave it no record start to sync on, it decodes no OPEN
		if (l.empty()) {
			std::printf("wire check skipped: the capture decoded no OPEN\n");
		} else {
			EXPECT_EQ(l.size(), 2u) << cap.text();
			EXPECT_EQ(l[0].substr(0, 2), "2\t") << l[0];
			EXPECT_GT(l[0].size(), 4u) << "a verifier: " << l[0];
			if (l.size() >= 2) {
				EXPECT_EQ(l[1].substr(0, 1), "0") << l[1];
			}
		}
	}
}

} // namespace nfs4_test

