// Owner names of the version 4 client of build/kernel against nfs-ganesha
// sending "name@localdomain" strings: the id-mapping daemon usr/tests/idmapd,
// process 1, answers the kernel's upcalls on "/dev/nfs4"; and a bridge
// client in the daemon's place driving the device's ioctls and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "sys/sys/abi/nfs4dev.h"
#include "tests/e2e/ganesha_test.h"

namespace nfs4_idmap_test {

using namespace ganesha_test;
using namespace ufs_test;
namespace fs = std::filesystem;

constexpr uint32_t NOBODY = 4294967294u;

bool have_idmapd() { return access((std::string(BUILD_DIR) + "/usr/tests/idmapd").c_str(), R_OK) == 0; }

// The kernel's count of upcalls made (requests of "NFS4 dev" memory) and
// of id-mapping entries it holds ("idmap" memory in use).
struct upcall_counts {
	long upcalls = -1, entries = 0;
	bool operator==(const upcall_counts &) const = default;
};

upcall_counts counts(const inet_peer &p)
{
	std::string out = run_out(std::string(BUILD_DIR) + "/tools/sysctl --socket " + p.sock + " kern.malloc");
	upcall_counts c;
	auto field = [&](const std::string &type, int n) {
		size_t at = out.find(" " + type + " ");
		if (at == std::string::npos)
			return 0L;
		std::istringstream in(out.substr(at + type.size() + 2));
		std::string w;
		for (int i = 0; i < n; i++)
			in >> w;
		return strtol(w.c_str(), nullptr, 10);
	};
	c.upcalls = field("NFS4 dev", 4);
	c.entries = field("idmap", 1);
	return c;
}

// The kernel with the daemon as process 1 and its tables in the loader's
// environment; the host's names for ids 0 to 2 (root, daemon, bin).
#define IDMAP_UP(p, srv, tmp)                                                                              \
	if (!have_idmapd())                                                                                \
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)"; \
	INET_PEER_UP(p, "", "",                                                                            \
	    std::vector<std::string>{"--env", "init_path=/usr/tests/idmapd", "--env",                      \
		"idmapd.domain=localdomain", "--env", "idmapd.users=root:0,daemon:1,bin:2", "--env",      \
		"idmapd.groups=root:0,daemon:1,bin:2"});                                                    \
	ASSERT_EQ(p.exec("ip link set lo up"), 0);                                                         \
	ASSERT_TRUE(wait_until(60000, [&] { return slurp(p.console).find("idmapd: ready") != std::string::npos; })) \
	    << slurp(p.console);                                                                           \
	temp_dir tmp{"nfs4-idmap"};                                                                        \
	fs::create_directories(tmp.path + "/export");                                                      \
	fs::permissions(tmp.path + "/export", fs::perms::all, fs::perm_options::add);                      \
	ganesha_server srv{p, tmp.path + "/export", tmp.path + "/state", 20, true};                     \
	ASSERT_TRUE(srv.ok()) << srv.log()

int chown_(nfs4_client &d, const std::string &path, uint32_t uid, uint32_t gid)
{
	return d.c.call(CALL_chown, {d.path_arg(path), arg::value_of(uid), arg::value_of(gid)}).error;
}

} // namespace nfs4_idmap_test

using namespace nfs4_idmap_test;

// Owners read as the daemon names them, each name asked once; a name of
// another domain is nobody; a chown reaches the server's disk as the
// server's own ids for the names the daemon gave.
TEST(Nfs4Idmap, DaemonNamesTheOwners)
{
	IDMAP_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	write_file(ex + "/d1", 10, 1);
	write_file(ex + "/d2", 10, 2);
	write_file(ex + "/b", 10, 3);
	write_file(ex + "/numeric", 10, 4);
	ASSERT_EQ(::chown((ex + "/d1").c_str(), 1, 1), 0);
	ASSERT_EQ(::chown((ex + "/d2").c_str(), 1, 1), 0);
	ASSERT_EQ(::chown((ex + "/b").c_str(), 2, 0), 0);
	// No name on the host: the server sends the number.
	ASSERT_EQ(::chown((ex + "/numeric").c_str(), 4242, 4243), 0);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();

	struct want {
		const char *file;
		uint32_t uid, gid;
	};
	for (const want &w : {want{"d1", 1, 1}, want{"d2", 1, 1}, want{"b", 2, 0}, want{"numeric", 4242, 4243}}) {
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/" + w.file, &st), 0) << w.file << slurp(p.console);
		EXPECT_EQ(st.st_uid, w.uid) << w.file << slurp(p.console);
		EXPECT_EQ(st.st_gid, w.gid) << w.file;
	}
	// Each name was asked once: root, daemon, bin and 4242 as users, root,
	// daemon and 4243 as groups.
	upcall_counts c = counts(p);
	EXPECT_EQ(c.entries, 7) << c.upcalls;

	// The kernel names ids for the server: the host sees its own ids.
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/made", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << slurp(p.console);
	d.close(fd);
	ASSERT_EQ(chown_(d, ROOT + "/made", 2, 1), 0) << slurp(p.console) << srv.log();
	struct stat host = {};
	ASSERT_EQ(::stat((ex + "/made").c_str(), &host), 0);
	EXPECT_EQ(host.st_uid, 2u);
	EXPECT_EQ(host.st_gid, 1u);
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/made", &st), 0);
	EXPECT_EQ(st.st_uid, 2u);
	EXPECT_EQ(st.st_gid, 1u);
	// The names learnt for bin and daemon serve their ids too.
	upcall_counts named = counts(p);
	EXPECT_EQ(named, c);
	// Asked again, the cache answers: the daemon hears nothing more.
	ASSERT_EQ(chown_(d, ROOT + "/made", 2, 1), 0);
	ASSERT_EQ(chown_(d, ROOT + "/b", 2, 1), 0) << slurp(p.console);
	for (const char *f : {"d1", "d2", "b", "numeric", "made"})
		ASSERT_EQ(d.lstat(ROOT + "/" + f, &st), 0) << f;
	EXPECT_EQ(counts(p), named);
	// Ids not seen yet are asked for; one the daemon has no name for goes
	// as its number, which the server takes.
	ASSERT_EQ(chown_(d, ROOT + "/made", 777, 778), 0) << slurp(p.console) << srv.log();
	EXPECT_EQ(counts(p).upcalls, named.upcalls + 2);
	ASSERT_EQ(::stat((ex + "/made").c_str(), &host), 0);
	EXPECT_EQ(host.st_uid, 777u);
	EXPECT_EQ(host.st_gid, 778u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

namespace nfs4_idmap_test {

// A bridge client in the daemon's place on "/dev/nfs4".
struct fake_daemon {
	nfs4_client &d;
	uint32_t fd = 0;
	int take(nfs4dev_record *m)
	{
		*m = {};
		return d.c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(NFS4DEVIOCGET), arg::out(m, sizeof(*m))}).error;
	}
	// The next request, waiting for it to come (false when none does).
	bool next(nfs4dev_record *m, idmap_request *r)
	{
		int error = SYS_EAGAIN;
		wait_until(30000, [&] { return (error = take(m)) != SYS_EAGAIN; });
		if (error != 0)
			return false;
		memcpy(r, m->msg_data, sizeof(*r));
		return true;
	}
	// The events poll(2) gives for the device, whatever is asked.
	int events()
	{
		uint8_t pfd[8] = {};
		memcpy(pfd, &fd, 4);
		pfd[4] = (uint8_t)SYS_POLLIN;   // asked for input only
		if (d.c.call(CALL_poll, {arg::inout(pfd, sizeof(pfd)), arg::value_of(1u), arg::value_of(0u)}).error != 0)
			return -1;
		return pfd[6] | pfd[7] << 8;
	}
	int give(const nfs4dev_record &m)
	{
		return d.c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(NFS4DEVIOCPUT), arg::in(&m, sizeof(m))}).error;
	}
	// The answer to m: r completed, len bytes.
	int answer(const nfs4dev_record &m, const idmap_request &r, uint32_t len = sizeof(idmap_request),
	    uint32_t error = 0)
	{
		nfs4dev_record a = m;
		a.msg_error = error;
		a.msg_len = len;
		memcpy(a.msg_data, &r, sizeof(r));
		return give(a);
	}
	int answer_id(const nfs4dev_record &m, idmap_request r, uint32_t id)
	{
		r.id_id = id;
		return answer(m, r);
	}
	// Answers what comes with act until done is ready: the requests seen.
	template <typename F, typename A> std::vector<std::string> serve(F &done, const A &act)
	{
		std::vector<std::string> seen;
		while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
			nfs4dev_record m;
			if (take(&m) != 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				continue;
			}
			idmap_request r;
			memcpy(&r, m.msg_data, sizeof(r));
			std::string name(r.id_name, r.id_namelen < IDMAP_NAMESZ ? r.id_namelen : 0);
			seen.push_back((r.id_type == IDMAP_TYPE_USER ? "user " : "group ") + name);
			act(m, r, name);
		}
		return seen;
	}
};

// Every name the server sends is its number: the daemon's answer is the
// number plus 1000.
constexpr uint32_t PLUS = 1000;

} // namespace nfs4_idmap_test

// The device through a daemon's two ioctls: the records as the kernel
// queues them, the answers it refuses (version, length, transaction id,
// the caller's room, a name not asked), one open at a time, a close that
// fails what was taken, and the cache that keeps what was answered.
TEST(Nfs4Idmap, DeviceRecordsAndRefusals)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{"nfs4-idmap"};
	std::string ex = tmp.path + "/export";
	fs::create_directories(ex);
	fs::permissions(ex, fs::perms::all, fs::perm_options::add);
	ASSERT_EQ(::chown(ex.c_str(), 9, 9), 0);
	ganesha_server srv{p, ex, tmp.path + "/state"};
	ASSERT_TRUE(srv.ok()) << srv.log();
	for (const char *f : {"f", "g", "h", "i", "j", "k"})
		write_file(ex + "/" + f, 10, 1);
	ASSERT_EQ(::chown((ex + "/i").c_str(), 5, 5), 0);
	ASSERT_EQ(::chown((ex + "/k").c_str(), 11, 11), 0);
	ASSERT_EQ(::chown((ex + "/j").c_str(), 6, 6), 0);
	nfs4_client d(*p.k), u(*p.k), other(*p.k);
	// The device first: the mount covers /dev.
	fake_daemon fd{d};
	ASSERT_EQ(d.open_flags("/dev/nfs4", SYS_O_RDWR, 0, &fd.fd), 0) << slurp(p.console);
	uint32_t second;
	EXPECT_EQ(other.open_flags("/dev/nfs4", SYS_O_RDWR, 0, &second), SYS_EBUSY);
	nfs4dev_record m;
	EXPECT_EQ(fd.take(&m), SYS_EAGAIN);
	EXPECT_EQ(fd.events(), 0);
	nfs4dev_record stray = {};
	stray.msg_vers = NFS4DEV_VERSION;
	stray.msg_len = sizeof(idmap_request);
	stray.msg_xid = 12345;
	EXPECT_EQ(fd.give(stray), SYS_EIO) << "no such transaction";

	auto by_number = [&](const nfs4dev_record &q, const idmap_request &r, const std::string &name) {
		EXPECT_EQ(fd.answer_id(q, r, (uint32_t)std::stoul(name) + PLUS), 0);
	};
	// The mount reads the root's owner, as the server names it.
	auto mounted = std::async(std::launch::async, [&] { return u.mount_nfs4(); });
	std::vector<std::string> seen = fd.serve(mounted, by_number);
	ASSERT_EQ(mounted.get(), 0) << slurp(p.console) << srv.log();
	EXPECT_EQ(seen, (std::vector<std::string>{"user 9", "group 9"}));
	ustat st = {};
	ASSERT_EQ(u.lstat(ROOT, &st), 0);
	EXPECT_EQ(st.st_uid, 9 + PLUS);
	EXPECT_EQ(st.st_gid, 9 + PLUS);

	auto look = [&](const char *f) {
		return std::async(std::launch::async, [&u, f] {
			ustat s = {};
			EXPECT_EQ(u.lstat(ROOT + "/" + f, &s), 0) << f;
			return s;
		});
	};
	// The directory's owner is known: the file's owner comes first.
	auto g = look("g");
	idmap_request r;
	ASSERT_TRUE(fd.next(&m, &r)) << slurp(p.console);
	EXPECT_EQ(m.msg_vers, NFS4DEV_VERSION);
	EXPECT_EQ(m.msg_type, 0u);
	EXPECT_EQ(m.msg_error, 0u);
	EXPECT_EQ(m.msg_len, sizeof(idmap_request));
	EXPECT_EQ(r.id_type, IDMAP_TYPE_USER);
	EXPECT_EQ(std::string(r.id_name, r.id_namelen), "0");
	uint32_t xid = m.msg_xid;
	EXPECT_EQ(fd.events(), SYS_POLLOUT) << "one taken, none new";
	nfs4dev_record bad = m;
	bad.msg_vers = NFS4DEV_VERSION + 1;
	bad.msg_len = sizeof(idmap_request);
	EXPECT_EQ(fd.give(bad), SYS_EINVAL) << "version";
	EXPECT_NE(slurp(p.console).find("nfs4dev version mismatch"), std::string::npos);
	EXPECT_EQ(fd.answer(m, r, NFS4DEV_MAXANSWER + 1), SYS_EINVAL) << "351 bytes";
	EXPECT_EQ(fd.answer(m, r, 0), SYS_EINVAL) << "0 bytes";
	// 300 bytes are taken, but the caller has room for 264 only.
	EXPECT_EQ(fd.answer(m, r, 300), SYS_EFAULT);
	EXPECT_EQ(fd.answer(m, r), SYS_EIO) << "answered already";
	ASSERT_TRUE(fd.next(&m, &r)) << slurp(p.console);
	EXPECT_EQ(r.id_type, IDMAP_TYPE_GROUP);
	EXPECT_EQ(std::string(r.id_name, r.id_namelen), "0");
	EXPECT_GE(m.msg_xid - xid, 1u);
	EXPECT_LE(m.msg_xid - xid, 255u);
	by_number(m, r, "0");
	seen = fd.serve(g, by_number);
	EXPECT_TRUE(seen.empty()) << seen.size();
	st = g.get();
	EXPECT_EQ(st.st_uid, NOBODY) << "the failed answer";
	EXPECT_EQ(st.st_gid, PLUS);

	// What was answered is kept: only the failed owner is asked again,
	// and the daemon's error is handed back to it.
	auto h = look("h");
	seen = fd.serve(h, [&](const nfs4dev_record &q, const idmap_request &a, const std::string &) {
		EXPECT_EQ(fd.answer(q, a, sizeof(idmap_request), SYS_ENOENT), SYS_ENOENT);
	});
	EXPECT_EQ(seen, (std::vector<std::string>{"user 0"}));
	st = h.get();
	EXPECT_EQ(st.st_uid, NOBODY);
	EXPECT_EQ(st.st_gid, PLUS);
	EXPECT_EQ(fd.take(&m), SYS_EAGAIN);

	// A name the daemon changed, or one without its NUL, stays out of the
	// cache: nobody.
	auto j = look("j");
	seen = fd.serve(j, [&](const nfs4dev_record &q, const idmap_request &a, const std::string &) {
		idmap_request b = a;
		if (a.id_type == IDMAP_TYPE_USER)
			b.id_name[0] = '7';
		else
			memset(b.id_name, 'x', sizeof(b.id_name));
		EXPECT_EQ(fd.answer_id(q, b, 1), 0);
	});
	EXPECT_EQ(seen, (std::vector<std::string>{"user 6", "group 6"}));
	st = j.get();
	EXPECT_EQ(st.st_uid, NOBODY);
	EXPECT_EQ(st.st_gid, NOBODY);

	uint32_t kfd = 0;
	auto opened = std::async(std::launch::async, [&] { return other.open_flags(ROOT + "/k", SYS_O_RDONLY, 0, &kfd); });
	fd.serve(opened, by_number);
	ASSERT_EQ(opened.get(), 0);

	// A close fails what the daemon took; with no daemon the rest is
	// nobody at once. What it never took is let go when no daemon came
	// back for it.
	auto i = look("i");
	ASSERT_TRUE(fd.next(&m, &r)) << slurp(p.console);
	EXPECT_EQ(std::string(r.id_name, r.id_namelen), "5");
	// A chown through an open file names the new owner (no directory
	// lock held): its request waits, new, beside the taken one.
	auto k = std::async(std::launch::async, [&] {
		return other.c.call(CALL_fchown, {arg::value_of(kfd), arg::value_of(4444u), arg::value_of(4445u)}).error;
	});
	ASSERT_TRUE(wait_until(30000, [&] { return fd.events() == (SYS_POLLIN | SYS_POLLOUT); })) << fd.events();
	d.close(fd.fd);
	st = i.get();
	EXPECT_EQ(st.st_uid, NOBODY);
	EXPECT_EQ(st.st_gid, NOBODY);
	// The new one is let go in time: the owner goes as "nobody".
	EXPECT_EQ(k.get(), 0) << slurp(p.console) << srv.log();
	struct stat host = {};
	ASSERT_EQ(::stat((ex + "/k").c_str(), &host), 0);
	EXPECT_EQ(host.st_uid, 65534u);
	other.close(kfd);
	// The cache outlives the daemon.
	ASSERT_EQ(u.lstat(ROOT + "/f", &st), 0);
	EXPECT_EQ(st.st_uid, NOBODY);
	EXPECT_EQ(st.st_gid, PLUS);
	EXPECT_EQ(u.unmount(), 0) << slurp(p.console);
}
