// The NFS version 3 client of build/kernel against the test's own server
// (tests/peers/nfs_server.py) in a namespace: the root handle comes from
// the server's MOUNT service, the mount goes through nmount with
// "nfs_args", and the tree reads back as the server's directory over
// datagrams and streams.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sys/sys/abi/kinfo_proc.h"
#include "tests/e2e/nfs_test.h"

namespace nfsclient_test {

using namespace nfs_test;
using namespace ufs_test;
namespace fs = std::filesystem;

#define VFS_MODE(name, value) constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/vfs.def"
#undef VFS_MODE

void make_tree(const std::string &d)
{
	fs::create_directories(d + "/sub/deeper");
	write_file(d + "/empty", 0, 1);
	write_file(d + "/small.txt", 100, 2);
	write_file(d + "/sub/big.bin", 100000 + 333, 3);
	write_file(d + "/sub/deeper/exact", 16384, 4);
	for (int i = 0; i < 150; i++)
		write_file(d + "/sub/name-of-entry-" + std::to_string(i), (size_t)i, 5);
	fs::create_symlink("sub/big.bin", d + "/link");
	chmod((d + "/small.txt").c_str(), 0640);
}

// The server's MOUNT answer for a path, through its port mapper.
std::string mount_handle(const inet_peer &p, const std::string &path)
{
	std::string out = run_out("(ip netns exec " + p.ns + " " PYTHON3 " " SOURCE_DIR
				  "/tests/peers/nfs_server.py mnt 192.0.2.2 " + path + " 2>&1)");
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

#define NFS_UP(p, srv, tmp)                                                 \
	INET_PEER_UP(p);                                                    \
	ASSERT_EQ(p.exec("ip link set lo up"), 0);                          \
	temp_dir tmp{"nfs-e2e"};                                             \
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add); \
	make_tree(tmp.path);                                                \
	nfs_server srv{p, tmp.path};                                        \
	ASSERT_TRUE(srv.ok())

class NfsRead : public ::testing::TestWithParam<int> {};

// Every file reads back as the server has it, names list whole, a link
// reads its target, and attributes are the server's.
TEST_P(NfsRead, TreeReadsBack)
{
	NFS_UP(p, srv, tmp);
	std::string fh = mount_handle(p, "/export");
	ASSERT_EQ(fh, srv.rootfh);
	EXPECT_EQ(mount_handle(p, "/elsewhere"), "error 2");
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(fh), GetParam(), 0), 0) << slurp(p.console);
	for (const char *f : {"empty", "small.txt", "sub/big.bin", "sub/deeper/exact"}) {
		std::string got;
		ASSERT_EQ(d.read_all(ROOT + "/" + f, &got), 0) << f << slurp(p.console);
		EXPECT_EQ(got, slurp_bytes(tmp.path + "/" + f)) << f;
	}
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
	struct stat host = {};
	ASSERT_EQ(::lstat((tmp.path + "/small.txt").c_str(), &host), 0);
	EXPECT_EQ(st.st_size, 100);
	EXPECT_EQ(st.st_mode, 0100640);
	EXPECT_EQ(st.st_uid, host.st_uid);
	EXPECT_EQ(st.st_mtim.tv_sec, host.st_mtim.tv_sec);
	EXPECT_EQ(st.st_ino, (uint32_t)host.st_ino);
	ASSERT_EQ(d.lstat(ROOT + "/sub", &st), 0);
	EXPECT_EQ(st.st_mode & 0170000, 0040000);
	ASSERT_EQ(d.lstat(ROOT + "/link", &st), 0);
	EXPECT_EQ(st.st_mode & 0170000, 0120000);
	std::string target;
	ASSERT_EQ(d.readlink(ROOT + "/link", &target), 0);
	EXPECT_EQ(target, "sub/big.bin");
	EXPECT_EQ(d.lstat(ROOT + "/missing", &st), SYS_ENOENT);
	EXPECT_EQ(d.lstat(ROOT + "/small.txt/x", &st), SYS_ENOTDIR);

	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT + "/sub", &names), 0);
	std::map<std::string, uint32_t> want = {{".", 0}, {"..", 0}};
	for (const auto &e : fs::directory_iterator(tmp.path + "/sub"))
		want[e.path().filename().string()] = 0;
	EXPECT_EQ(names.size(), want.size());
	for (const auto &w : want)
		EXPECT_EQ(names.count(w.first), 1u) << w.first;
	struct stat big = {};
	ASSERT_EQ(::lstat((tmp.path + "/sub/big.bin").c_str(), &big), 0);
	EXPECT_EQ(names["big.bin"], (uint32_t)big.st_ino);

	ustatfs sf = {};
	ASSERT_EQ(d.statfs(ROOT, &sf), 0);
	EXPECT_EQ(std::string(sf.f_fstypename), "nfs");
	EXPECT_EQ(std::string(sf.f_mntfromname), "192.0.2.2:/export");
	EXPECT_EQ(sf.f_bsize, 512u);
	EXPECT_GT(sf.f_blocks, 0u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

INSTANTIATE_TEST_SUITE_P(Transports, NfsRead, ::testing::Values(SOCK_DGRAM_, SOCK_STREAM_),
    [](const ::testing::TestParamInfo<int> &i) { return i.param == SOCK_DGRAM_ ? "udp" : "tcp"; });

// Arguments the mount refuses before it sends anything.
TEST(NfsMount, BadArgumentsRefused)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	std::vector<uint8_t> fh = unhex(srv.rootfh);
	struct bad {
		const char *what;
		std::function<void(nfs_args &)> edit;
		int error;
	} cases[] = {
		{"version", [](nfs_args &a) { a.version = 2; }, SYS_EPROGMISMATCH},
		{"handle too long", [](nfs_args &a) { a.fhsize = 65; }, SYS_EINVAL},
		{"no handle", [](nfs_args &a) { a.fhsize = 0; }, SYS_EINVAL},
		{"address size", [](nfs_args &a) { a.addrlen = 8; }, SYS_EINVAL},
		{"socket type", [](nfs_args &a) { a.sotype = 5; }, SYS_EINVAL},
		{"address pointer", [](nfs_args &a) { a.addr = 0x7ff00000; }, SYS_EFAULT},
	};
	for (const bad &b : cases)
		EXPECT_EQ(d.mount_nfs(fh, SOCK_DGRAM_, 0, b.edit), b.error) << b.what;
	// A handle the server does not know fails the mount.
	std::vector<uint8_t> stale(fh.size(), 0x5a);
	EXPECT_EQ(d.mount_nfs(stale, SOCK_DGRAM_, 0), SYS_ESTALE) << slurp(p.console);
	EXPECT_EQ(d.mount_nfs(fh, SOCK_DGRAM_, 0), 0) << slurp(p.console);
	EXPECT_EQ(d.unmount(), 0);
}

// The mount's own control requests through vfs.ctl: the server answers
// (the query's not-responding bit clear), the delay before "not
// responding" reads back, and any other operation is not supported.
TEST(NfsMount, ControlRequestsAnswerForTheMount)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
	ustatfs sf = {};
	ASSERT_EQ(d.statfs(ROOT, &sf), 0);
	int error = 0;
	std::vector<uint8_t> oid = bridge_sysctl_oid(d.c, "vfs.ctl", &error);
	ASSERT_EQ(error, 0);
	auto ctl = [&](int32_t op, void *out, uint32_t size, uint32_t *got) {
		// The request: version, file-system id, type name, operation,
		// new value's place and length, spare words.
		uint8_t req[88] = {};
		le32enc(req, (uint32_t)SYS_VFS_CTL_VERS1);
		memcpy(req + 4, &sf.f_fsid, 8);
		memcpy(req + 12, "*", 2);
		le32enc(req + 28, (uint32_t)op);
		uint8_t vlen[4];
		le32enc(vlen, size);
		libsyscall::result r = d.c.call(CALL___sysctl, {arg::in(oid.data(), (uint32_t)oid.size()),
			arg::value_of((uint32_t)oid.size() / 4u), arg::out(out, size), arg::inout(vlen, 4),
			arg::in(req, sizeof(req)), arg::value_of((uint32_t)sizeof(req))});
		*got = le32dec(vlen);
		return r.error;
	};
	uint8_t vq[128];
	memset(vq, 0xff, sizeof(vq));
	uint32_t got = 0;
	ASSERT_EQ(ctl(SYS_VFS_CTL_QUERY, vq, sizeof(vq), &got), 0);
	EXPECT_EQ(got, 128u);
	EXPECT_EQ(le32dec(vq) & (uint32_t)SYS_VQ_NOTRESP, 0u);
	uint8_t delay[4] = {};
	ASSERT_EQ(ctl(SYS_VFS_CTL_TIMEO, delay, sizeof(delay), &got), 0);
	EXPECT_EQ(got, 4u);
	EXPECT_EQ((int32_t)le32dec(delay), sysctl_int(d.c, "vfs.nfs.downdelayinitial"));
	EXPECT_EQ(ctl(0x00010003, delay, sizeof(delay), &got), SYS_EOPNOTSUPP);
	EXPECT_EQ(d.unmount(), 0);
}

class NfsWrite : public ::testing::TestWithParam<int> {};

// Files made, written past several write sizes, appended, cut, renamed,
// linked and removed through the client are what the server's directory
// then holds; fsync commits what went out unstable.
TEST_P(NfsWrite, ChangesReachTheServer)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), GetParam(), 0), 0) << slurp(p.console);
	std::string data;
	for (int i = 0; i < 70000; i++)
		data.push_back((char)(i * 7 + (i >> 9)));
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/new.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0604, &fd), 0)
	    << slurp(p.console);
	ASSERT_EQ(d.write(fd, data), 0) << slurp(p.console);
	nfsstats_rec before = nfsstats(d.c);
	ASSERT_EQ(d.fsync(fd), 0);
	nfsstats_rec after = nfsstats(d.c);
	EXPECT_GT(after.c[NFSSTATS_RPCCNT + 21], before.c[NFSSTATS_RPCCNT + 21]) << "no COMMIT";
	d.close(fd);
	EXPECT_EQ(slurp_bytes(tmp.path + "/new.bin"), data);
	struct stat st = {};
	ASSERT_EQ(::stat((tmp.path + "/new.bin").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0604u);
	EXPECT_EQ(d.open_flags(ROOT + "/new.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), SYS_EEXIST);

	ASSERT_EQ(d.append(ROOT + "/small.txt", "tail"), 0);
	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/small.txt", &got), 0);
	EXPECT_EQ(got, slurp_bytes(tmp.path + "/small.txt"));
	EXPECT_EQ(got.size(), 104u);
	ASSERT_EQ(d.open_flags(ROOT + "/new.bin", SYS_O_RDWR, 0, &fd), 0);
	ASSERT_EQ(d.pwrite(fd, "XYZ", 5), 0);
	ASSERT_EQ(d.ftruncate(fd, 1000), 0);
	d.close(fd);
	std::string want = data.substr(0, 1000);
	want.replace(5, 3, "XYZ");
	EXPECT_EQ(slurp_bytes(tmp.path + "/new.bin"), want);
	ustat us = {};
	ASSERT_EQ(d.lstat(ROOT + "/new.bin", &us), 0);
	EXPECT_EQ(us.st_size, 1000);

	ASSERT_EQ(d.call_path(CALL_mkdir, ROOT + "/made", 0750), 0) << slurp(p.console);
	EXPECT_TRUE(fs::is_directory(tmp.path + "/made"));
	EXPECT_EQ(d.call_path(CALL_mkdir, ROOT + "/made", 0750), SYS_EEXIST);
	ASSERT_EQ(d.call_paths(CALL_rename, ROOT + "/new.bin", ROOT + "/made/moved.bin"), 0) << slurp(p.console);
	EXPECT_FALSE(fs::exists(tmp.path + "/new.bin"));
	EXPECT_EQ(slurp_bytes(tmp.path + "/made/moved.bin"), want);
	EXPECT_EQ(d.lstat(ROOT + "/new.bin", &us), SYS_ENOENT);
	ASSERT_EQ(d.lstat(ROOT + "/made/moved.bin", &us), 0);
	// Over an existing name.
	ASSERT_EQ(d.call_paths(CALL_rename, ROOT + "/made/moved.bin", ROOT + "/small.txt"), 0);
	EXPECT_EQ(slurp_bytes(tmp.path + "/small.txt"), want);
	ASSERT_EQ(d.call_paths(CALL_symlink, "made/../small.txt", ROOT + "/ln"), 0) << slurp(p.console);
	EXPECT_EQ(fs::read_symlink(tmp.path + "/ln").string(), "made/../small.txt");
	std::string target;
	ASSERT_EQ(d.readlink(ROOT + "/ln", &target), 0);
	EXPECT_EQ(target, "made/../small.txt");
	ASSERT_EQ(d.call_paths(CALL_link, ROOT + "/small.txt", ROOT + "/made/hard"), 0) << slurp(p.console);
	EXPECT_EQ(fs::hard_link_count(tmp.path + "/small.txt"), 2u);

	EXPECT_EQ(d.call_path(CALL_rmdir, ROOT + "/made"), SYS_ENOTEMPTY);
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/made/hard"), 0);
	ASSERT_EQ(d.call_path(CALL_rmdir, ROOT + "/made"), 0) << slurp(p.console);
	EXPECT_FALSE(fs::exists(tmp.path + "/made"));
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/ln"), 0);
	EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tmp.path + "/ln")));
	EXPECT_EQ(d.call_path(CALL_unlink, ROOT + "/ln"), SYS_ENOENT);
	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT, &names), 0);
	EXPECT_EQ(names.count("made"), 0u);
	EXPECT_EQ(names.count("small.txt"), 1u);
	EXPECT_EQ(d.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, NfsWrite, ::testing::Values(SOCK_DGRAM_, SOCK_STREAM_),
    [](const ::testing::TestParamInfo<int> &i) { return i.param == SOCK_DGRAM_ ? "udp" : "tcp"; });

// Within its lifetime a file's attributes come from the cache (a change
// behind the client's back is not seen); with lifetimes of 0 every look
// asks the server.
TEST(NfsAttrCache, LifetimeDecidesWhatIsSeen)
{
	NFS_UP(p, srv, tmp);
	struct lifetimes {
		int32_t min, max;
		bool stale;
	} cases[] = {{3600, 3600, true}, {0, 0, false}};
	for (const lifetimes &l : cases) {
		nfs_client d(*p.k);
		write_file(tmp.path + "/small.txt", 100, 2);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, NFSMNT_ACREGMIN | NFSMNT_ACREGMAX, [&](nfs_args &a) {
			a.acregmin = l.min;
			a.acregmax = l.max;
		}), 0) << slurp(p.console);
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
		EXPECT_EQ(st.st_size, 100);
		write_file(tmp.path + "/small.txt", 250, 2);
		nfsstats_rec before = nfsstats(d.c);
		ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
		nfsstats_rec after = nfsstats(d.c);
		EXPECT_EQ(st.st_size, l.stale ? 100 : 250) << l.min;
		// GETATTR went out only when the cache could not answer.
		EXPECT_EQ(after.c[NFSSTATS_RPCCNT + 1] > before.c[NFSSTATS_RPCCNT + 1], !l.stale) << l.min;
		EXPECT_GT(after.c[NFSSTATS_ATTRHITS] + after.c[NFSSTATS_ATTRMISSES],
		    before.c[NFSSTATS_ATTRHITS] + before.c[NFSSTATS_ATTRMISSES]);
		// An open asks the server whatever the cache holds.
		std::string got;
		ASSERT_EQ(d.read_all(ROOT + "/small.txt", &got), 0);
		EXPECT_EQ(got.size(), 250u) << l.min;
		EXPECT_EQ(d.unmount(), 0);
	}
}

// The server decides access (here it maps the super-user to nobody, so
// mode bits the client sees would let it in); its answer is cached for the
// access-cache lifetime, and with a lifetime of 0 every check asks again
// with only the wanted bits while attributes come by GETATTR.
TEST(NfsAccess, ServerDecidesCacheAnswers)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{"nfs-e2e"};
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	make_tree(tmp.path);
	chmod((tmp.path + "/sub").c_str(), 0755);
	nfs_server srv{p, tmp.path, 600, "squash"};
	ASSERT_TRUE(srv.ok());
	struct lifetime {
		int32_t secs;
		bool cached;
	} cases[] = {{60, true}, {0, false}};
	for (const lifetime &l : cases) {
		nfs_client d(*p.k);
		ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.access_cache_timeout", l.secs), 0);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
		std::string got;
		// 0640 owned by another: the super-user would pass a mode check.
		EXPECT_EQ(d.read_all(ROOT + "/small.txt", &got), EACCES) << l.secs;
		uint32_t fd;
		EXPECT_EQ(d.open_flags(ROOT + "/sub/big.bin", SYS_O_WRONLY, 0, &fd), EACCES) << l.secs;
		ASSERT_EQ(d.read_all(ROOT + "/sub/big.bin", &got), 0) << l.secs;
		EXPECT_EQ(got.size(), 100333u);
		nfsstats_rec before = nfsstats(d.c);
		ASSERT_EQ(d.read_all(ROOT + "/sub/big.bin", &got), 0) << l.secs;
		nfsstats_rec after = nfsstats(d.c);
		int access = after.c[NFSSTATS_RPCCNT + 4] - before.c[NFSSTATS_RPCCNT + 4];
		int getattr = after.c[NFSSTATS_RPCCNT + 1] - before.c[NFSSTATS_RPCCNT + 1];
		int hits = after.c[NFSSTATS_ACCESSHITS] - before.c[NFSSTATS_ACCESSHITS];
		if (l.cached) {
			// The checks of the walk and the open hit; the open's fresh
			// attributes come with an ACCESS instead of a GETATTR.
			EXPECT_GE(hits, 2);
			EXPECT_EQ(getattr, 0);
			EXPECT_GE(access, 1);
		} else {
			EXPECT_EQ(hits, 0);
			EXPECT_GE(getattr, 1);
			// "/", "sub" and the file each asked.
			EXPECT_GE(access, 3);
		}
		EXPECT_EQ(d.unmount(), 0);
	}
}

// The hidden names a removal left in a server directory.
std::vector<std::string> hidden_names(const std::string &dir)
{
	std::vector<std::string> v;
	for (const auto &e : fs::directory_iterator(dir))
		if (e.path().filename().string().rfind(".nfs.", 0) == 0)
			v.push_back(e.path().string());
	return v;
}

std::string read_fd(nfs_client &d, uint32_t fd)
{
	std::string out;
	for (;;) {
		char buf[65536];
		libsyscall::result r = d.c.call(CALL_read, {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
		if (r.error != 0 || r.rv0 == 0)
			return out;
		out.append(buf, r.rv0);
	}
}

// A file removed or renamed over while open stays readable under a hidden
// name on the server until its last close, which removes that name; a file
// nobody holds goes at once.
TEST(NfsSillyRename, OpenFileOutlivesItsName)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
	const std::string sub = tmp.path + "/sub";
	struct gone {
		const char *what;
		const char *name;
		size_t size;
		bool rename;
	} cases[] = {{"unlink", "big.bin", 100333, false}, {"rename over", "name-of-entry-50", 50, true}};
	for (const gone &g : cases) {
		std::string want = slurp(sub + "/" + g.name);
		ASSERT_EQ(want.size(), g.size);
		uint32_t fd;
		ASSERT_EQ(d.open(ROOT + "/sub/" + g.name, &fd), 0) << g.what;
		if (g.rename)
			ASSERT_EQ(d.call_paths(CALL_rename, ROOT + "/small.txt", ROOT + "/sub/" + g.name), 0);
		else
			ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/sub/" + g.name), 0);
		std::vector<std::string> hid = hidden_names(sub);
		ASSERT_EQ(hid.size(), 1u) << g.what;
		EXPECT_EQ(fs::file_size(hid[0]), g.size) << g.what;
		ustat st = {};
		if (g.rename) {
			EXPECT_EQ(fs::file_size(sub + "/" + g.name), 100u);
			EXPECT_FALSE(fs::exists(tmp.path + "/small.txt"));
		} else {
			EXPECT_FALSE(fs::exists(sub + "/" + g.name));
			EXPECT_EQ(d.lstat(ROOT + "/sub/" + g.name, &st), ENOENT);
		}
		// The open file still reads what it held.
		EXPECT_EQ(read_fd(d, fd), want) << g.what;
		d.close(fd);
		EXPECT_TRUE(hidden_names(sub).empty()) << g.what;
	}
	// Nobody holds it: removed by name, nothing hidden.
	ASSERT_EQ(d.call_path(CALL_unlink, ROOT + "/sub/deeper/exact"), 0);
	EXPECT_FALSE(fs::exists(sub + "/deeper/exact"));
	EXPECT_TRUE(hidden_names(sub + "/deeper").empty());
	EXPECT_EQ(d.unmount(), 0);
}

// A mount that asks for READDIRPLUS lists with it: records are typed and
// each entry's node and name come from the listing, so a later look at a
// name sends no LOOKUP. A server without it is asked once, and the mount
// lists with READDIR after.
TEST(NfsReaddirPlus, ListingFillsTheCaches)
{
	for (bool plus : {true, false}) {
		INET_PEER_UP(p);
		ASSERT_EQ(p.exec("ip link set lo up"), 0);
		temp_dir tmp{"nfs-e2e"};
		fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
		make_tree(tmp.path);
		nfs_server srv{p, tmp.path, 600, plus ? "" : "noplus"};
		ASSERT_TRUE(srv.ok());
		nfs_client d(*p.k);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, NFSMNT_RDIRPLUS), 0) << slurp(p.console);
		for (int round = 0; round < 2; round++) {
			// The second listing is of a changed directory, not the cache's.
			if (round == 1)
				write_file(tmp.path + "/sub/added-later", 0, 1);
			nfsstats_rec before = nfsstats(d.c);
			std::map<std::string, uint8_t> types;
			uint32_t fd;
			ASSERT_EQ(d.open(ROOT + "/sub", &fd), 0);
			ASSERT_EQ(bridge_read_dirents<1024>(d.c, fd, [&](uint32_t, uint8_t type, const std::string &name) {
				types[name] = type;
			}), 0);
			d.close(fd);
			nfsstats_rec after = nfsstats(d.c);
			EXPECT_EQ(types.size(), 154u + (size_t)round) << plus;
			int rdplus = after.c[NFSSTATS_RPCCNT + 17] - before.c[NFSSTATS_RPCCNT + 17];
			int rd = after.c[NFSSTATS_RPCCNT + 16] - before.c[NFSSTATS_RPCCNT + 16];
			if (plus) {
				EXPECT_EQ(types["deeper"], SYS_DT_DIR);
				EXPECT_EQ(types[".."], SYS_DT_DIR);
				EXPECT_EQ(types["."], SYS_DT_DIR);
				EXPECT_EQ(types["big.bin"], SYS_DT_REG);
				EXPECT_EQ(types["name-of-entry-149"], SYS_DT_REG);
				EXPECT_GE(rdplus, 1);
				EXPECT_EQ(rd, 0);
			} else {
				EXPECT_EQ(types["deeper"], 0);
				EXPECT_EQ(types["big.bin"], 0);
				// Refused once, never asked again.
				EXPECT_EQ(rdplus, round == 0 ? 1 : 0);
				EXPECT_GE(rd, 1);
			}
		}
		nfsstats_rec before = nfsstats(d.c);
		ustat st = {};
		for (const char *f : {"name-of-entry-7", "big.bin", "deeper"})
			ASSERT_EQ(d.lstat(ROOT + "/sub/" + f, &st), 0) << f;
		EXPECT_EQ(st.st_mode & 0170000, 0040000);
		nfsstats_rec after = nfsstats(d.c);
		int lookups = after.c[NFSSTATS_RPCCNT + 3] - before.c[NFSSTATS_RPCCNT + 3];
		if (plus)
			EXPECT_EQ(lookups, 0);
		else
			EXPECT_EQ(lookups, 3);
		EXPECT_EQ(d.unmount(), 0);
	}
}

// A server that stops answering: a soft mount gives up with ETIMEDOUT
// after its retries, a hard mount waits and goes on once the server is
// back.
TEST(NfsServerAway, SoftGivesUpHardWaits)
{
	NFS_UP(p, srv, tmp);
	for (int sotype : {SOCK_DGRAM_, SOCK_STREAM_}) {
		nfs_client d(*p.k);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), sotype, NFSMNT_SOFT | NFSMNT_RETRANS | NFSMNT_TIMEO,
			      [](nfs_args &a) {
				      a.retrans = 2;
				      a.timeo = 2;
			      }), 0) << slurp(p.console);
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
		srv.signal(SIGUSR1);
		EXPECT_EQ(d.lstat(ROOT + "/sub/big.bin", &st), SYS_ETIMEDOUT) << sotype;
		srv.signal(SIGUSR2);
		EXPECT_EQ(d.lstat(ROOT + "/sub/big.bin", &st), 0) << sotype;
		EXPECT_EQ(d.unmount(), 0);
	}
	for (int sotype : {SOCK_DGRAM_, SOCK_STREAM_}) {
		nfs_client d(*p.k);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), sotype, NFSMNT_TIMEO, [](nfs_args &a) { a.timeo = 2; }), 0);
		srv.signal(SIGUSR1);
		// Back once the client has sent the call again twice.
		nfs_client watcher(*p.k);
		std::thread wake([&] {
			int32_t r0 = nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES];
			for (int i = 0; i < 3000 && nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES] < r0 + 2; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			srv.signal(SIGUSR2);
		});
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/sub/deeper/exact", &st), 0) << sotype;
		EXPECT_EQ(st.st_size, 16384);
		wake.join();
		EXPECT_EQ(d.unmount(), 0);
	}
	// Interruptible: a signal the caller catches ends the wait with EINTR
	// (the session takes it at the call's return); one that is no NFS
	// interrupt (SIGUSR1, caught too) waits for the call's end.
	for (int sotype : {SOCK_DGRAM_, SOCK_STREAM_}) {
		nfs_client d(*p.k);
		uint8_t act[SYS_SIGACTION_LEN] = {};
		le32enc(act, 0x1000);
		for (uint32_t sig : {SYS_SIGINT, SYS_SIGUSR1})
			ASSERT_EQ(d.c.call(CALL_sigaction, {arg::value_of(sig), arg::in(act, sizeof(act)), arg::value_of(0)}).error,
			    0);
		libsyscall::result me = d.c.call(CALL_getpid, {});
		ASSERT_EQ(me.error, 0);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), sotype, NFSMNT_INT | NFSMNT_TIMEO, [](nfs_args &a) { a.timeo = 2; }),
		    0);
		{
			srv.signal(SIGUSR1);
			nfs_client watcher(*p.k);
			std::thread poke([&] {
				int32_t r0 = nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES];
				auto retried = [&](int n) {
					for (int i = 0; i < 3000 && nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES] < r0 + n; i++)
						std::this_thread::sleep_for(std::chrono::milliseconds(10));
				};
				retried(1);
				EXPECT_EQ(watcher.c.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(SYS_SIGUSR1)}).error, 0);
				retried(3);
				srv.signal(SIGUSR2);
			});
			ustat st = {};
			EXPECT_EQ(d.lstat(ROOT + "/sub/name-of-entry-9", &st), 0) << sotype;
			EXPECT_EQ(st.st_size, 9);
			poke.join();
		}
		srv.signal(SIGUSR1);
		nfs_client watcher(*p.k);
		std::thread poke([&] {
			int32_t r0 = nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES];
			for (int i = 0; i < 3000 && nfsstats(watcher.c).c[NFSSTATS_RPCRETRIES] < r0 + 1; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			EXPECT_EQ(watcher.c.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(SYS_SIGINT)}).error, 0);
		});
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/sub/name-of-entry-7", &st), SYS_EINTR) << sotype;
		poke.join();
		srv.signal(SIGUSR2);
		EXPECT_EQ(d.lstat(ROOT + "/sub/name-of-entry-7", &st), 0) << sotype;
		EXPECT_EQ(st.st_size, 7);
		EXPECT_EQ(d.unmount(), 0);
	}
}

// ---- The buffer cache: reads, read-ahead, write-behind, commits, paging.

// The server's calls of each procedure so far (its counts file).
std::map<int, int> server_counts(const std::string &file)
{
	std::map<int, int> m;
	FILE *f = fopen(file.c_str(), "r");
	if (f == nullptr)
		return m;
	int proc, n;
	while (fscanf(f, "%d %d", &proc, &n) == 2)
		m[proc] = n;
	fclose(f);
	return m;
}

#define MMAN_CONST(name, value) constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/mman.def"
#undef MMAN_CONST

constexpr int PROC_READ = 6, PROC_WRITE = 7, PROC_COMMIT = 21;

// Waits (bounded) until the server has seen at least n calls of proc.
int await_calls(const std::string &file, int proc, int n)
{
	int got = 0;
	for (int i = 0; i < 300; i++) {
		got = server_counts(file)[proc];
		if (got >= n)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return got;
}

#define NFS_UP_COUNTED(p, srv, tmp, counts)                                  \
	INET_PEER_UP(p);                                                      \
	ASSERT_EQ(p.exec("ip link set lo up"), 0);                            \
	temp_dir tmp{"nfs-e2e"};                                               \
	temp_dir counts##_dir{"nfs-counts"};                                   \
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);   \
	make_tree(tmp.path);                                                  \
	std::string counts = counts##_dir.path + "/counts";                   \
	nfs_server srv{p, tmp.path, 600, "counts=" + counts};                 \
	ASSERT_TRUE(srv.ok())

std::string nfs_pattern(size_t n, int seed)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s.push_back((char)(i * (size_t)seed + (i >> 11)));
	return s;
}

int pread_n(nfs_client &d, uint32_t fd, int64_t off, uint32_t n, std::string *out)
{
	std::string b(n, '\0');
	libsyscall::result r = d.c.call(CALL_pread, {arg::value_of(fd), arg::out(b.data(), n), arg::value_of(n),
	    arg::value_of(0), arg::value_of((uint32_t)off), arg::value_of((uint32_t)(off >> 32))});
	if (r.error == 0)
		*out = b.substr(0, r.rv0);
	return r.error;
}

// A file read twice is read from the server once; a read at the start of
// a sequentially read file brings the next block in behind it.
TEST(NfsCache, ReadsHitTheCacheAndReadAhead)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string want = slurp_bytes(tmp.path + "/sub/big.bin");
	uint32_t fd;
	ASSERT_EQ(d.open(ROOT + "/sub/big.bin", &fd), 0);
	std::string got;
	ASSERT_EQ(pread_n(d, fd, 0, 100, &got), 0) << slurp(p.console);
	EXPECT_EQ(got, want.substr(0, 100));
	// Block 0 read for the caller, block 1 by a daemon.
	EXPECT_EQ(await_calls(counts, PROC_READ, 2), 2);
	ASSERT_EQ(pread_n(d, fd, 32768 + 5, 100, &got), 0);
	EXPECT_EQ(got, want.substr(32768 + 5, 100));
	EXPECT_EQ(server_counts(counts)[PROC_READ], 2) << "block 1 was not read ahead";
	d.close(fd);

	ASSERT_EQ(d.read_all(ROOT + "/sub/big.bin", &got), 0);
	EXPECT_EQ(got, want);
	int reads = server_counts(counts)[PROC_READ];
	EXPECT_EQ(reads, 4) << "each of the four blocks once";
	ASSERT_EQ(d.read_all(ROOT + "/sub/big.bin", &got), 0);
	EXPECT_EQ(got, want);
	EXPECT_EQ(server_counts(counts)[PROC_READ], reads) << "a cached read went to the server";
	EXPECT_EQ(d.unmount(), 0);
}

// Full blocks go to the server as they fill (unstably, by the daemons),
// the partial last one waits for the close, which commits them all.
TEST(NfsCache, WriteBehindAndCloseFlush)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string data = nfs_pattern(70000, 13);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/wb.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0);
	ASSERT_EQ(d.write(fd, data), 0) << slurp(p.console);
	EXPECT_EQ(await_calls(counts, PROC_WRITE, 2), 2);
	EXPECT_EQ(server_counts(counts)[PROC_COMMIT], 0);
	EXPECT_EQ(slurp_bytes(tmp.path + "/wb.bin").substr(0, 65536), data.substr(0, 65536));
	EXPECT_EQ(slurp_bytes(tmp.path + "/wb.bin").size(), 65536u) << "the partial block went before the close";
	d.close(fd);
	EXPECT_EQ(slurp_bytes(tmp.path + "/wb.bin"), data);
	std::map<int, int> m = server_counts(counts);
	EXPECT_EQ(m[PROC_WRITE], 3);
	EXPECT_EQ(m[PROC_COMMIT], 1);

	// A write into the middle of a block the client does not hold reads
	// the block first; a whole block does not.
	int reads = m[PROC_READ];
	ASSERT_EQ(d.open_flags(ROOT + "/sub/big.bin", SYS_O_RDWR, 0, &fd), 0);
	ASSERT_EQ(d.pwrite(fd, "Q", 40000), 0);
	EXPECT_EQ(server_counts(counts)[PROC_READ], reads + 1);
	ASSERT_EQ(d.pwrite(fd, std::string(32768, 'w'), 65536), 0);
	EXPECT_EQ(server_counts(counts)[PROC_READ], reads + 1);
	ASSERT_EQ(d.fsync(fd), 0);
	d.close(fd);
	std::string big = slurp_bytes(tmp.path + "/sub/big.bin");
	ASSERT_EQ(big.size(), 100333u);
	EXPECT_EQ(big[40000], 'Q');
	EXPECT_EQ(big.substr(65536, 32768), std::string(32768, 'w'));
	EXPECT_EQ(d.unmount(), 0);
}

// fsync commits what went unstably; when the server lost it (a reboot
// changed its verifier before the COMMIT) the client sends it again.
TEST(NfsCache, VerifierChangeResendsTheData)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string data = nfs_pattern(65536, 29);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/v.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0);
	ASSERT_EQ(d.write(fd, data), 0) << slurp(p.console);
	ASSERT_EQ(await_calls(counts, PROC_WRITE, 2), 2);
	ASSERT_EQ(slurp_bytes(tmp.path + "/v.bin"), data);
	srv.signal(SIGHUP);
	std::string zeros(65536, '\0');
	for (int i = 0; i < 300 && slurp_bytes(tmp.path + "/v.bin") != zeros; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ASSERT_EQ(slurp_bytes(tmp.path + "/v.bin"), zeros) << "the server did not lose its unstable data";
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	EXPECT_EQ(slurp_bytes(tmp.path + "/v.bin"), data);
	std::map<int, int> m = server_counts(counts);
	EXPECT_EQ(m[PROC_WRITE], 4) << "both blocks again";
	EXPECT_GE(m[PROC_COMMIT], 1);
	d.close(fd);
	EXPECT_EQ(d.unmount(), 0);
}

// A shared mapping of an NFS file reads the server's bytes, and what is
// stored through it reaches the server at msync and at munmap.
TEST(NfsCache, MappedFileReadsAndWrites)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string want = slurp_bytes(tmp.path + "/sub/deeper/exact");
	ASSERT_EQ(want.size(), 16384u);
	uint32_t fd, out, src;
	ASSERT_EQ(d.open_flags(ROOT + "/sub/deeper/exact", SYS_O_RDWR, 0, &fd), 0);
	libsyscall::result m = d.c.call(CALL_mmap, {arg::value_of(0), arg::value_of(16384),
	    arg::value_of(SYS_PROT_READ | SYS_PROT_WRITE), arg::value_of(SYS_MAP_SHARED), arg::value_of(fd),
	    arg::value_of(0), arg::value_of(0), arg::value_of(0)});
	ASSERT_EQ(m.error, 0) << slurp(p.console);
	uint32_t addr = (uint32_t)m.rv0;
	// Out of the mapping into a new file: page-in.
	ASSERT_EQ(d.open_flags(ROOT + "/copy", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &out), 0);
	libsyscall::result w = d.c.call(CALL_write, {arg::value_of(out), arg::value_of(addr), arg::value_of(16384)});
	ASSERT_EQ(w.error, 0) << slurp(p.console);
	EXPECT_EQ(w.rv0, 16384u);
	d.close(out);
	EXPECT_EQ(slurp_bytes(tmp.path + "/copy"), want);
	// Into the mapping from another file, then msync: page-out.
	ASSERT_EQ(d.open(ROOT + "/small.txt", &src), 0);
	libsyscall::result r = d.c.call(CALL_read, {arg::value_of(src), arg::value_of(addr + 100), arg::value_of(50)});
	ASSERT_EQ(r.error, 0) << slurp(p.console);
	EXPECT_EQ(r.rv0, 50u);
	int writes = server_counts(counts)[PROC_WRITE];
	ASSERT_EQ(d.c.call(CALL_msync, {arg::value_of(addr), arg::value_of(16384), arg::value_of(0)}).error, 0);
	EXPECT_GT(server_counts(counts)[PROC_WRITE], writes);
	std::string small = slurp_bytes(tmp.path + "/small.txt");
	want.replace(100, 50, small.substr(0, 50));
	EXPECT_EQ(slurp_bytes(tmp.path + "/sub/deeper/exact"), want);
	// A second store, seen by the server after munmap and close.
	r = d.c.call(CALL_pread, {arg::value_of(src), arg::value_of(addr + 8000), arg::value_of(20), arg::value_of(0),
	    arg::value_of(50), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(d.c.call(CALL_munmap, {arg::value_of(addr), arg::value_of(16384)}).error, 0);
	d.close(src);
	d.close(fd);
	want.replace(8000, 20, small.substr(50, 20));
	EXPECT_EQ(slurp_bytes(tmp.path + "/sub/deeper/exact"), want);
	EXPECT_EQ(d.unmount(), 0);
}

// The running I/O daemons, counted by their names.
int nfsiod_count(libsyscall::conn &c)
{
	int error;
	std::vector<uint8_t> buf(1 << 18);
	uint32_t n = bridge_sysctl_get(c, "kern.proc.proc", buf.data(), (uint32_t)buf.size(), &error);
	EXPECT_EQ(error, 0);
	int count = 0;
	for (uint32_t at = 0; at + sizeof(kinfo_proc) <= n; at += sizeof(kinfo_proc)) {
		kinfo_proc kp;
		memcpy(&kp, &buf[at], sizeof(kp));
		int id;
		char tail;
		if (sscanf(kp.ki_comm, "nfsiod %d%c", &id, &tail) == 1)
			count++;
	}
	return count;
}

int nfsiod_await(libsyscall::conn &c, int want)
{
	int got = -1;
	for (int i = 0; i < 300 && (got = nfsiod_count(c)) != want; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	return got;
}

// With no daemon left, read-ahead makes one for itself (its slot held for
// the request), which does the read and, above the minimum, goes when it
// has been idle for vfs.nfs.iodmaxidle seconds.
TEST(NfsCache, DaemonMadeOnDemandTimesOut)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.iodmaxidle", 1), 0);
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.iodmin", 0), 0);
	// A maximum of 0 sends the idle pool away; the daemons made later are
	// all above the minimum.
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.iodmax", 0), 0);
	ASSERT_EQ(nfsiod_await(d.c, 0), 0);
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.iodmax", 20), 0);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	uint32_t fd;
	ASSERT_EQ(d.open(ROOT + "/sub/big.bin", &fd), 0);
	std::string got;
	ASSERT_EQ(pread_n(d, fd, 0, 100, &got), 0) << slurp(p.console);
	EXPECT_EQ(await_calls(counts, PROC_READ, 2), 2) << "no read-ahead without a daemon";
	EXPECT_EQ(nfsiod_await(d.c, 0), 0) << "the daemon made on demand stayed";
	ASSERT_EQ(pread_n(d, fd, 32768, 100, &got), 0);
	EXPECT_EQ(got, slurp_bytes(tmp.path + "/sub/big.bin").substr(32768, 100));
	EXPECT_EQ(server_counts(counts)[PROC_READ], 2);
	d.close(fd);
	EXPECT_EQ(d.unmount(), 0);
}

// A write leaving a gap to a block's dirty range sends the old range
// first; a write above the uncommitted-data limit is made synchronously,
// or refused with EAGAIN when the caller may not block.
TEST(NfsCache, DirtyRangesAndTheCommitLimit)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, NFSMNT_WCOMMITSIZE,
	              [](nfs_args &a) { a.wcommitsize = 65536; }),
	    0)
	    << slurp(p.console);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/g.bin", SYS_O_RDWR | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0);
	ASSERT_EQ(d.pwrite(fd, "AAAA", 0), 0);
	EXPECT_EQ(slurp_bytes(tmp.path + "/g.bin"), "") << "a partial block went before the close";
	ASSERT_EQ(d.pwrite(fd, "BBBB", 100), 0);
	EXPECT_EQ(slurp_bytes(tmp.path + "/g.bin"), "AAAA");
	d.close(fd);
	EXPECT_EQ(slurp_bytes(tmp.path + "/g.bin"), "AAAA" + std::string(96, '\0') + "BBBB");

	std::string data = nfs_pattern(102400, 31);
	ASSERT_EQ(d.open_flags(ROOT + "/big2.bin", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL | SYS_O_NONBLOCK, 0644, &fd),
	    0);
	EXPECT_EQ(d.c.call(CALL_write, {arg::value_of(fd), arg::in(data.data(), (uint32_t)data.size()),
	                                    arg::value_of((uint32_t)data.size())})
	              .error,
	    SYS_EAGAIN);
	d.close(fd);
	ASSERT_EQ(d.open_flags(ROOT + "/big2.bin", SYS_O_WRONLY, 0, &fd), 0);
	libsyscall::result w = d.c.call(CALL_write, {arg::value_of(fd), arg::in(data.data(), (uint32_t)data.size()),
	    arg::value_of((uint32_t)data.size())});
	ASSERT_EQ(w.error, 0) << slurp(p.console);
	EXPECT_EQ(w.rv0, data.size());
	EXPECT_EQ(slurp_bytes(tmp.path + "/big2.bin"), data) << "not written synchronously";
	d.close(fd);
	EXPECT_EQ(d.unmount(), 0);
}

// With vfs.nfs.nfs_directio_enable set, a file opened for direct I/O is
// read from the server at every read, with no read-ahead, and (opened for
// synchronous writes) written to it stably at once; with the setting off
// the same open uses the cache.
TEST(NfsCache, DirectIoBypassesTheCache)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string want = slurp_bytes(tmp.path + "/sub/big.bin");
	uint32_t fd;
	std::string got;
	ASSERT_EQ(d.open_flags(ROOT + "/sub/big.bin", SYS_O_RDONLY | SYS_O_DIRECT, 0, &fd), 0);
	ASSERT_EQ(pread_n(d, fd, 0, 100, &got), 0) << slurp(p.console);
	ASSERT_EQ(pread_n(d, fd, 0, 100, &got), 0);
	EXPECT_EQ(got, want.substr(0, 100));
	EXPECT_EQ(await_calls(counts, PROC_READ, 2), 2);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(server_counts(counts)[PROC_READ], 2) << "the setting off: one block read and one read ahead";
	d.close(fd);

	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.nfs_directio_enable", 1), 0);
	int reads = server_counts(counts)[PROC_READ];
	ASSERT_EQ(d.open_flags(ROOT + "/sub/big.bin", SYS_O_RDWR | SYS_O_DIRECT | SYS_O_SYNC, 0, &fd), 0);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(pread_n(d, fd, 5, 100, &got), 0) << slurp(p.console);
		EXPECT_EQ(got, want.substr(5, 100));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(server_counts(counts)[PROC_READ], reads + 3) << "a direct read was cached or read ahead";
	// A read spanning two blocks is one request of the bytes asked for.
	ASSERT_EQ(pread_n(d, fd, 32760, 20, &got), 0);
	EXPECT_EQ(got, want.substr(32760, 20));

	int writes = server_counts(counts)[PROC_WRITE];
	ASSERT_EQ(d.pwrite(fd, "direct", 40000), 0) << slurp(p.console);
	EXPECT_EQ(slurp_bytes(tmp.path + "/sub/big.bin").substr(40000, 6), "direct") << "not written at once";
	std::map<int, int> m = server_counts(counts);
	EXPECT_EQ(m[PROC_WRITE], writes + 1);
	// Past the end: the file grows on the server and for the client.
	ASSERT_EQ(d.pwrite(fd, "tail", (int64_t)want.size()), 0);
	ASSERT_EQ(pread_n(d, fd, (int64_t)want.size(), 10, &got), 0);
	EXPECT_EQ(got, "tail");
	d.close(fd);
	m = server_counts(counts);
	EXPECT_EQ(m[PROC_COMMIT], 0) << "direct writes are stable";
	std::string after = slurp_bytes(tmp.path + "/sub/big.bin");
	EXPECT_EQ(after.size(), want.size() + 4);
	EXPECT_EQ(after.substr(40000, 6), "direct");
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.nfs_directio_enable", 0), 0);
	EXPECT_EQ(d.unmount(), 0);
}

// Without the synchronous flag a direct write is copied and handed to the
// I/O daemons a write size at a time: the writer goes on while the server
// is stopped, and the daemons' stable WRITEs bring the bytes once it runs.
TEST(NfsCache, AsynchronousDirectWritesGoThroughTheDaemons)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, NFSMNT_WSIZE, [](nfs_args &a) { a.wsize = 8192; }), 0)
	    << slurp(p.console);
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.nfs_directio_enable", 1), 0);
	std::string want = slurp_bytes(tmp.path + "/sub/big.bin");
	ASSERT_GT(want.size(), 30000u);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/sub/big.bin", SYS_O_WRONLY | SYS_O_DIRECT, 0, &fd), 0) << slurp(p.console);
	int writes = server_counts(counts)[PROC_WRITE];
	std::string data = nfs_pattern(20000, 9);
	srv.signal(SIGSTOP);
	// The server answers nothing now: only a write that does not wait for
	// it comes back.
	libsyscall::result w = d.c.call(CALL_pwrite, {arg::value_of(fd), arg::in(data.data(), (uint32_t)data.size()),
	    arg::value_of((uint32_t)data.size()), arg::value_of(0u), arg::value_of(1000u), arg::value_of(0u)});
	srv.signal(SIGCONT);
	ASSERT_EQ(w.error, 0) << slurp(p.console);
	EXPECT_EQ(w.rv0, data.size());
	std::string expect = data + want.substr(1000 + data.size());
	expect = want.substr(0, 1000) + expect;
	EXPECT_TRUE(wait_until(30000, [&] { return slurp_bytes(tmp.path + "/sub/big.bin") == expect; }))
	    << "the daemons' writes never came";
	// Three stable WRITEs of at most 8192 bytes, no COMMIT.
	EXPECT_EQ(await_calls(counts, PROC_WRITE, writes + 3), writes + 3);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	std::map<int, int> m = server_counts(counts);
	EXPECT_EQ(m[PROC_WRITE], writes + 3);
	EXPECT_EQ(m[PROC_COMMIT], 0);
	d.close(fd);
	ASSERT_EQ(bridge_sysctl_set(d.c, "vfs.nfs.nfs_directio_enable", 0), 0);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// A symbolic link is read from the server once and then from its cached
// block, also through a path that follows it.
TEST(NfsCache, LinkReadFromItsCachedBlock)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	constexpr int PROC_READLINK = 5;
	std::string target;
	ASSERT_EQ(d.readlink(ROOT + "/link", &target), 0) << slurp(p.console);
	EXPECT_EQ(target, "sub/big.bin");
	EXPECT_EQ(server_counts(counts)[PROC_READLINK], 1);
	ASSERT_EQ(d.readlink(ROOT + "/link", &target), 0);
	EXPECT_EQ(target, "sub/big.bin");
	uint32_t fd;
	ASSERT_EQ(d.open(ROOT + "/link", &fd), 0);
	std::string got;
	ASSERT_EQ(pread_n(d, fd, 0, 10, &got), 0);
	EXPECT_EQ(got, slurp_bytes(tmp.path + "/sub/big.bin").substr(0, 10));
	d.close(fd);
	EXPECT_EQ(server_counts(counts)[PROC_READLINK], 1) << "a cached link went to the server";
	// A link as long as a path may be: the whole block.
	std::string longer;
	for (int i = 0; longer.size() < 1023; i++)
		longer += "d" + std::to_string(i % 10) + "/";
	longer.resize(1023);
	longer += "x";
	fs::create_symlink(longer, tmp.path + "/long");
	ASSERT_EQ(d.readlink(ROOT + "/long", &target), 0) << slurp(p.console);
	EXPECT_EQ(target, longer);
	EXPECT_EQ(d.unmount(), 0);
}

// fsync commits the range its unstable blocks cover, not the whole file;
// once pages went out unstably (which no block holds) the whole file.
TEST(NfsCache, CommitCoversTheUnstableBlocks)
{
	NFS_UP_COUNTED(p, srv, tmp, counts);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	auto last_commit = [&] {
		std::string log = slurp_bytes(counts + ".commits");
		size_t nl = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
		return nl == std::string::npos ? log : log.substr(nl + 1);
	};
	std::string data = nfs_pattern(65536, 37);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/c.bin", SYS_O_RDWR | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0);
	ASSERT_EQ(d.pwrite(fd, data, 65536), 0) << slurp(p.console);
	ASSERT_EQ(await_calls(counts, PROC_WRITE, 2), 2);
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	EXPECT_EQ(server_counts(counts)[PROC_COMMIT], 1);
	EXPECT_EQ(last_commit(), "65536 65536\n");
	EXPECT_EQ(slurp_bytes(tmp.path + "/c.bin"), std::string(65536, '\0') + data);
	d.close(fd);

	// A page stored through a mapping and put out unstably by msync.
	ASSERT_EQ(d.open_flags(ROOT + "/c.bin", SYS_O_RDWR, 0, &fd), 0);
	libsyscall::result m = d.c.call(CALL_mmap, {arg::value_of(0), arg::value_of(4096),
	    arg::value_of(SYS_PROT_READ | SYS_PROT_WRITE), arg::value_of(SYS_MAP_SHARED), arg::value_of(fd),
	    arg::value_of(0), arg::value_of(0), arg::value_of(0)});
	ASSERT_EQ(m.error, 0) << slurp(p.console);
	uint32_t addr = (uint32_t)m.rv0, src;
	ASSERT_EQ(d.open(ROOT + "/small.txt", &src), 0);
	libsyscall::result r = d.c.call(CALL_read, {arg::value_of(src), arg::value_of(addr + 10), arg::value_of(4)});
	ASSERT_EQ(r.error, 0) << slurp(p.console);
	d.close(src);
	int writes = server_counts(counts)[PROC_WRITE];
	ASSERT_EQ(d.c.call(CALL_msync, {arg::value_of(addr), arg::value_of(4096), arg::value_of(SYS_MS_ASYNC)}).error, 0);
	EXPECT_EQ(await_calls(counts, PROC_WRITE, writes + 1), writes + 1);
	// And a block, which alone would be committed by its range.
	ASSERT_EQ(d.pwrite(fd, data.substr(0, 32768), 65536), 0);
	EXPECT_EQ(await_calls(counts, PROC_WRITE, writes + 2), writes + 2);
	ASSERT_EQ(d.fsync(fd), 0) << slurp(p.console);
	EXPECT_EQ(server_counts(counts)[PROC_COMMIT], 2);
	EXPECT_EQ(last_commit(), "0 0\n");
	EXPECT_EQ(slurp_bytes(tmp.path + "/c.bin").substr(10, 4), slurp_bytes(tmp.path + "/small.txt").substr(0, 4));
	ASSERT_EQ(d.c.call(CALL_munmap, {arg::value_of(addr), arg::value_of(4096)}).error, 0);
	d.close(fd);
	EXPECT_EQ(d.unmount(), 0);
}


// ---- Directory listings through the cache: 4096-byte blocks of local
// records, each continuing at the cookie its block starts from.

constexpr int PROC_READDIR = 16;

// One getdirentries of n bytes at the descriptor's offset: the records'
// names, checked for their layout (no record crosses a 512-byte chunk, a
// record is its natural length or reaches its chunk's end).
int read_dirents(nfs_client &d, uint32_t fd, uint32_t n, std::vector<std::string> *names, uint32_t *got)
{
	std::vector<uint8_t> buf(n);
	uint32_t base = 0;
	libsyscall::result r = d.c.call(CALL_getdirentries,
	    {arg::value_of(fd), arg::out(buf.data(), n), arg::value_of(n), arg::out(&base, 4)});
	*got = r.error == 0 ? r.rv0 : 0;
	if (r.error != 0)
		return r.error;
	for (uint32_t at = 0; at < r.rv0;) {
		uint16_t reclen = (uint16_t)(buf[at + 4] | buf[at + 5] << 8);
		uint8_t namlen = buf[at + 7];
		uint32_t natural = (SYS_DIRENT_HEADER_SIZE + namlen + 1 + 3) & ~3u;
		EXPECT_GE(reclen, natural);
		if (reclen != natural) {
			EXPECT_EQ((at + reclen) % 512, 0u) << "stretched record ends inside its chunk";
		}
		EXPECT_EQ(at / 512, (at + reclen - 1) / 512) << "record crosses a chunk";
		if (reclen == 0 || at + reclen > r.rv0)
			return -1;
		names->push_back(std::string((const char *)buf.data() + at + SYS_DIRENT_HEADER_SIZE, namlen));
		at += reclen;
	}
	return 0;
}

int64_t seek(nfs_client &d, uint32_t fd, int64_t off, int whence)
{
	libsyscall::result r = d.c.call(CALL_lseek, {arg::value_of(fd), arg::value_of(0), arg::value_of((uint32_t)off),
	    arg::value_of((uint32_t)((uint64_t)off >> 32)), arg::value_of((uint32_t)whence)});
	return r.error != 0 ? -r.error : (int64_t)((uint64_t)r.rv1 << 32 | r.rv0);
}

std::set<std::string> host_names(const std::string &dir)
{
	std::set<std::string> s = {".", ".."};
	for (const auto &e : fs::directory_iterator(dir))
		s.insert(e.path().filename().string());
	return s;
}

void make_big_dir(const std::string &dir, int n)
{
	fs::create_directories(dir);
	for (int i = 0; i < n; i++) {
		char name[64];
		snprintf(name, sizeof(name), "entry-with-a-longer-name-%04d", i);
		write_file(dir + "/" + name, 0, 1);
	}
	// Names whose records are 16, 16 and 20 bytes.
	for (const char *f : {"abcd", "abcde", "abcdefgh"})
		write_file(dir + "/" + f, 0, 1);
}

// A directory of several blocks, each filled by more than one READDIR:
// listed in small reads, stopped, and resumed at the offset it stopped at
// from a new open, it lists every name once; listed again it comes from
// the cache, and a read at its end asks nothing.
TEST(NfsReaddir, LargeDirectoryResumesAtItsCookies)
{
	for (bool plus : {false, true}) {
		NFS_UP_COUNTED(p, srv, tmp, counts);
		make_big_dir(tmp.path + "/big", 700);
		std::set<std::string> want = host_names(tmp.path + "/big");
		nfs_client d(*p.k);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, NFSMNT_READDIRSIZE | (plus ? NFSMNT_RDIRPLUS : 0),
		    [](nfs_args &a) { a.readdirsize = 1024; }), 0) << slurp(p.console);
		std::vector<std::string> names;
		uint32_t fd, got;
		ASSERT_EQ(d.open(ROOT + "/big", &fd), 0);
		do
			ASSERT_EQ(read_dirents(d, fd, 512, &names, &got), 0) << slurp(p.console);
		while (got > 0 && seek(d, fd, 0, SYS_SEEK_CUR) < 3 * 4096 + 1024);
		int64_t stop = seek(d, fd, 0, SYS_SEEK_CUR);
		EXPECT_EQ(stop % 512, 0);
		d.close(fd);
		ASSERT_EQ(d.open(ROOT + "/big", &fd), 0);
		ASSERT_EQ(seek(d, fd, stop, SYS_SEEK_SET), stop);
		do
			ASSERT_EQ(read_dirents(d, fd, 1024, &names, &got), 0) << slurp(p.console);
		while (got > 0);
		int64_t end = seek(d, fd, 0, SYS_SEEK_CUR);
		d.close(fd);
		std::set<std::string> seen(names.begin(), names.end());
		EXPECT_EQ(names.size(), want.size()) << "a name listed twice or missed";
		EXPECT_EQ(seen, want);
		EXPECT_GT(end, 6 * 4096) << "the listing spans several blocks";
		// More calls than blocks: each block took several replies.
		std::map<int, int> calls = server_counts(counts);
		int listed = calls[PROC_READDIR] + calls[PROC_READDIR + 1];
		EXPECT_GT(listed, (int)(end / 4096) + 1);
		EXPECT_EQ(calls[PROC_READDIR + 1] > 0, plus);

		// Again: every block from the cache, the last read answered by the end.
		nfsstats_rec before = nfsstats(d.c);
		names.clear();
		ASSERT_EQ(d.open(ROOT + "/big", &fd), 0);
		do
			ASSERT_EQ(read_dirents(d, fd, 4096, &names, &got), 0);
		while (got > 0);
		d.close(fd);
		nfsstats_rec after = nfsstats(d.c);
		EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
		calls = server_counts(counts);
		EXPECT_EQ(calls[PROC_READDIR] + calls[PROC_READDIR + 1], listed);
		EXPECT_EQ(after.c[NFSSTATS_DIREOFHITS] - before.c[NFSSTATS_DIREOFHITS], 1);
		EXPECT_GT(after.c[NFSSTATS_DIRREADS], before.c[NFSSTATS_DIRREADS]);
		EXPECT_EQ(after.c[NFSSTATS_DIRIOS], before.c[NFSSTATS_DIRIOS]) << slurp(p.console);
		EXPECT_EQ(d.unmount(), 0);
	}
}

// A listing half read when the directory changes on the server: the next
// block's cookie is refused as stale, the client reads the directory
// again from its first block, and the listing goes on with every name.
TEST(NfsReaddir, StaleCookieStartsTheListingOver)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{"nfs-e2e"};
	temp_dir counts_dir{"nfs-counts"};
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	make_tree(tmp.path);
	make_big_dir(tmp.path + "/big", 600);
	std::string counts = counts_dir.path + "/counts";
	nfs_server srv{p, tmp.path, 600, "verf counts=" + counts};
	ASSERT_TRUE(srv.ok());
	nfs_client d(*p.k);
	// Attributes held for long: the change is seen only by the server's answer.
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_,
	    NFSMNT_ACDIRMIN | NFSMNT_ACDIRMAX | NFSMNT_READAHEAD, [](nfs_args &a) {
		    a.acdirmin = a.acdirmax = 3600;
		    a.readahead = 0;
	    }), 0) << slurp(p.console);
	std::vector<std::string> names;
	uint32_t fd, got;
	ASSERT_EQ(d.open(ROOT + "/big", &fd), 0);
	ASSERT_EQ(read_dirents(d, fd, 4096, &names, &got), 0);
	ASSERT_GT(got, 0u);
	for (int i = 0; i < 40; i++)
		write_file(tmp.path + "/big/zz-new-" + std::to_string(i), 0, 1);
	do
		ASSERT_EQ(read_dirents(d, fd, 4096, &names, &got), 0) << slurp(p.console);
	while (got > 0);
	d.close(fd);
	EXPECT_GE(server_counts(counts)[1000 + PROC_READDIR], 1);
	std::set<std::string> seen(names.begin(), names.end());
	EXPECT_EQ(names.size(), seen.size()) << "a name listed twice";
	EXPECT_EQ(seen, host_names(tmp.path + "/big"));
	EXPECT_EQ(d.unmount(), 0);
}

// Listings a server breaks fail with EBADRPC, for plain and plus reads,
// and the mount goes on working.
TEST(NfsReaddir, BrokenListingsFail)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{"nfs-e2e"};
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	make_tree(tmp.path);
	for (const char *kind : {"empty", "long", "stall", "short"}) {
		nfs_server srv{p, tmp.path, 600, std::string("dirjunk=") + kind};
		ASSERT_TRUE(srv.ok()) << kind;
		for (bool plus : {false, true}) {
			nfs_client d(*p.k);
			ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, plus ? NFSMNT_RDIRPLUS : 0), 0) << kind;
			std::vector<std::string> names;
			uint32_t fd, got;
			ASSERT_EQ(d.open(ROOT + "/sub", &fd), 0);
			EXPECT_EQ(read_dirents(d, fd, 4096, &names, &got), SYS_EBADRPC) << kind << " " << plus;
			EXPECT_EQ(read_dirents(d, fd, 4096, &names, &got), SYS_EBADRPC) << kind << " " << plus;
			EXPECT_TRUE(names.empty()) << kind;
			d.close(fd);
			ustat st = {};
			EXPECT_EQ(d.lstat(ROOT + "/small.txt", &st), 0) << kind;
			EXPECT_EQ(st.st_size, 100) << kind;
			EXPECT_EQ(d.unmount(), 0);
		}
	}
}

// Device nodes and FIFOs are made by MKNOD with their type and numbers; a
// FIFO's data stays in the kernel (no READ or WRITE goes out), and its
// mode is set through the FIFO vector's setattr.
TEST(NfsNodes, MknodMakesDevicesAndFifos)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
	expect_mknod_nodes(d, tmp.path,
	    {{"cdev", SYS_S_IFCHR | 0600, 5u << 8 | 7, S_IFCHR, 5, 7}, {"bdev", SYS_S_IFBLK | 0640, 8u << 8 | 1, S_IFBLK, 8, 1}},
	    [&] { return slurp(p.console); });
	if (HasFatalFailure())
		return;
	ASSERT_EQ(d.call_path(CALL_mkfifo, ROOT + "/fifo", 0604), 0) << slurp(p.console);
	struct stat host = {};
	ASSERT_EQ(::lstat((tmp.path + "/fifo").c_str(), &host), 0);
	EXPECT_TRUE(S_ISFIFO(host.st_mode));
	EXPECT_EQ(host.st_mode & 07777, 0604u);
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/fifo", &st), 0);
	EXPECT_EQ(st.st_mode, SYS_S_IFIFO | 0604);
	EXPECT_EQ(d.call_path(CALL_mkfifo, ROOT + "/sub/big.bin", 0604), SYS_EEXIST);

	nfsstats_rec before = nfsstats(d.c);
	uint32_t rfd, wfd;
	ASSERT_EQ(d.open_flags(ROOT + "/fifo", SYS_O_RDONLY | SYS_O_NONBLOCK, 0, &rfd), 0) << slurp(p.console);
	ASSERT_EQ(d.open_flags(ROOT + "/fifo", SYS_O_WRONLY, 0, &wfd), 0) << slurp(p.console);
	ASSERT_EQ(d.write(wfd, "through the pipe"), 0);
	char buf[64] = {};
	libsyscall::result r = d.c.call(CALL_read, {arg::value_of(rfd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(std::string(buf, r.rv0), "through the pipe");
	d.close(wfd);
	d.close(rfd);
	nfsstats_rec after = nfsstats(d.c);
	EXPECT_EQ(after.c[NFSSTATS_RPC_READ], before.c[NFSSTATS_RPC_READ]);
	EXPECT_EQ(after.c[NFSSTATS_RPC_WRITE], before.c[NFSSTATS_RPC_WRITE]);
	ASSERT_EQ(::lstat((tmp.path + "/fifo").c_str(), &host), 0);
	EXPECT_EQ(host.st_size, 0);

	ASSERT_EQ(d.call_path(CALL_chmod, ROOT + "/fifo", 0620), 0) << slurp(p.console);
	ASSERT_EQ(::lstat((tmp.path + "/fifo").c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0620u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// chmod, chown and utimes each reach the server's file, and the client's
// next stat shows what the server holds.
TEST(NfsSetattr, ModeOwnerAndTimesReachTheServer)
{
	NFS_UP(p, srv, tmp);
	nfs_client d(*p.k);
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_STREAM_, 0), 0) << slurp(p.console);
	std::string f = ROOT + "/small.txt", hf = tmp.path + "/small.txt";
	ASSERT_EQ(d.call_path(CALL_chmod, f, 0751), 0) << slurp(p.console);
	ASSERT_EQ(pcall1(d, CALL_chown, f, 1234, 567), 0) << slurp(p.console);
	uint8_t tv[16];
	const uint32_t words[4] = {1000000000u, 250000u, 1200000000u, 500000u};
	for (int i = 0; i < 4; i++)
		for (int k = 0; k < 4; k++)
			tv[4 * i + k] = (uint8_t)(words[i] >> (8 * k));
	ASSERT_EQ(d.c.call(CALL_utimes, {d.path_arg(f), arg::in(tv, sizeof(tv))}).error, 0) << slurp(p.console);
	struct stat host = {};
	ASSERT_EQ(::lstat(hf.c_str(), &host), 0);
	EXPECT_EQ(host.st_mode & 07777, 0751u);
	EXPECT_EQ(host.st_uid, 1234u);
	EXPECT_EQ(host.st_gid, 567u);
	EXPECT_EQ(host.st_atim.tv_sec, 1000000000);
	EXPECT_EQ(host.st_atim.tv_nsec, 250000000);
	EXPECT_EQ(host.st_mtim.tv_sec, 1200000000);
	EXPECT_EQ(host.st_mtim.tv_nsec, 500000000);
	EXPECT_EQ(host.st_size, 100) << "no size was sent";
	ustat st = {};
	ASSERT_EQ(d.lstat(f, &st), 0);
	EXPECT_EQ(st.st_mode, 0100751);
	EXPECT_EQ(st.st_uid, 1234u);
	EXPECT_EQ(st.st_gid, 567u);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
	// A directory takes no size; a FIFO's size is nothing and is not sent.
	EXPECT_EQ(d.call_path(CALL_truncate, ROOT + "/sub", 0), SYS_EISDIR);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

// An exclusive create sends a verifier and then the mode and times; a
// server without exclusive creates gets the create again, unchecked.
TEST(NfsCreate, ExclusiveCreateSetsItsAttributesAfter)
{
	for (const char *opts : {"", "noexcl"}) {
		INET_PEER_UP(p);
		ASSERT_EQ(p.exec("ip link set lo up"), 0);
		temp_dir tmp{"nfs-e2e"};
		fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
		make_tree(tmp.path);
		nfs_server srv{p, tmp.path, 600, opts};
		ASSERT_TRUE(srv.ok()) << opts;
		nfs_client d(*p.k);
		ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
		nfsstats_rec before = nfsstats(d.c);
		time_t t0 = time(nullptr);
		uint32_t fd;
		ASSERT_EQ(d.open_flags(ROOT + "/excl", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0640, &fd), 0)
		    << opts << slurp(p.console);
		ASSERT_EQ(d.write(fd, "once"), 0);
		d.close(fd);
		nfsstats_rec after = nfsstats(d.c);
		EXPECT_EQ(after.c[NFSSTATS_RPC_CREATE] - before.c[NFSSTATS_RPC_CREATE],
		    *opts ? 2 : 1) << opts;
		EXPECT_EQ(d.open_flags(ROOT + "/excl", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0640, &fd), SYS_EEXIST)
		    << opts;
		struct stat host = {};
		ASSERT_EQ(::stat((tmp.path + "/excl").c_str(), &host), 0) << opts;
		EXPECT_EQ(host.st_mode & 07777, 0640u) << opts;
		EXPECT_GE(host.st_mtime, t0 - 5) << opts;
		EXPECT_LE(host.st_mtime, time(nullptr) + 5) << opts;
		EXPECT_GE(host.st_atime, t0 - 5) << opts;
		EXPECT_EQ(slurp_bytes(tmp.path + "/excl"), "once") << opts;
		EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
	}
}

} // namespace nfsclient_test
