// Byte-range locks of NFS files on build/kernel: a bridge client serves as
// the lock daemon on "/dev/nfslock", reading the requests another client's
// fcntl calls queue and writing the answers they return.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "sys/sys/abi/nfslock.h"
#include "tests/e2e/nfs_test.h"

namespace {

using namespace nfs_test;
using namespace ufs_test;
namespace fs = std::filesystem;

struct nfslock_fixture {
	nfs_client &d;       // the daemon
	uint32_t dfd;

	lockd_msg read_msg(int *error)
	{
		lockd_msg m = {};
		*error = d.c.call(CALL_read, { arg::value_of(dfd), arg::out(&m, sizeof(m)), arg::value_of(sizeof(m)) }).error;
		return m;
	}
	int answer(const lockd_msg &m, int32_t seq, int32_t result, int32_t set_pid = 0, int32_t pid = 0,
		uint32_t version = LOCKD_ANS_VERSION, int32_t to = 0)
	{
		lockd_ans a = {};
		a.la_version = version;
		a.la_pid = to != 0 ? to : m.lm_pid;
		a.la_start = m.lm_start;
		a.la_seq = seq;
		a.la_errno = result;
		a.la_set_getlk_pid = set_pid;
		a.la_getlk_pid = pid;
		return d.c.call(CALL_write, { arg::value_of(dfd), arg::in(&a, sizeof(a)), arg::value_of(sizeof(a)) }).error;
	}
};

// The client's fcntl on fd, its error and the record it leaves.
int nfslock_fcntl(nfs_client &u, uint32_t fd, int cmd, lockd_flock *fl)
{
	return u.c.call(CALL_fcntl, { arg::value_of(fd), arg::value_of((uint32_t)cmd), arg::inout(fl, sizeof(*fl)) }).error;
}

lockd_flock nfslock_range(int16_t type, int64_t start, int64_t len, int16_t whence = SYS_SEEK_SET)
{
	lockd_flock fl = {};
	fl.l_start = start;
	fl.l_len = len;
	fl.l_type = type;
	fl.l_whence = whence;
	return fl;
}

} // namespace

// Requests carry the process, the range, the server and the handle; the
// answers decide the result, queries take the holder's pid or come back
// unlocked, unlocks do not wait, and answers that do not fit are refused.
TEST(NfsLock, DaemonAnswersTheRequests)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{ "nfs-e2e" };
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	write_file(tmp.path + "/locked", 1000, 7);
	nfs_server srv{ p, tmp.path };
	ASSERT_TRUE(srv.ok());

	nfs_client daemon(*p.k), u(*p.k);
	nfslock_fixture f{ daemon, 0 };
	ASSERT_EQ(daemon.open_flags("/dev/nfslock", SYS_O_RDWR, 0, &f.dfd), 0);
	uint32_t second;
	EXPECT_EQ(u.open_flags("/dev/nfslock", SYS_O_RDWR, 0, &second), SYS_EOPNOTSUPP);

	ASSERT_EQ(u.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);
	uint32_t fd;
	ASSERT_EQ(u.open_flags(ROOT + "/locked", SYS_O_RDWR, 0, &fd), 0);
	uint32_t upid = u.c.call(CALL_getpid, {}).rv0;

	// The wrong sizes are refused.
	uint8_t junk[405] = {};
	EXPECT_EQ(daemon.c.call(CALL_read, { arg::value_of(f.dfd), arg::out(junk, 403), arg::value_of(403) }).error,
		SYS_EOPNOTSUPP);
	EXPECT_EQ(daemon.c.call(CALL_read, { arg::value_of(f.dfd), arg::out(junk, 405), arg::value_of(405) }).error,
		SYS_EOPNOTSUPP);
	EXPECT_EQ(daemon.c.call(CALL_write, { arg::value_of(f.dfd), arg::in(junk, 31), arg::value_of(31) }).error,
		SYS_EOPNOTSUPP);

	// A waiting write lock: the request in full, then a granted answer.
	lockd_flock fl = nfslock_range(SYS_F_WRLCK, 10, 20);
	auto waiter = std::async(std::launch::async, [&] { return nfslock_fcntl(u, fd, SYS_F_SETLKW, &fl); });
	int error;
	lockd_msg m = f.read_msg(&error);
	ASSERT_EQ(error, 0);
	EXPECT_EQ(m.lm_version, LOCKD_MSG_VERSION);
	EXPECT_EQ(m.lm_reserved, 0u);
	EXPECT_EQ((uint32_t)m.lm_pid, upid);
	EXPECT_GT(m.lm_start.tv_sec, 0);
	EXPECT_EQ(m.lm_seq, 1);
	EXPECT_EQ(m.lm_fl.l_start, 10);
	EXPECT_EQ(m.lm_fl.l_len, 20);
	EXPECT_EQ(m.lm_fl.l_type, SYS_F_WRLCK);
	EXPECT_EQ(m.lm_fl.l_whence, SYS_SEEK_SET);
	EXPECT_EQ(m.lm_wait, LOCKD_MSG_WAIT);
	EXPECT_EQ(m.lm_getlk, 0u);
	sin4 srvaddr = sin_of("192.0.2.2", 2049);
	EXPECT_EQ(memcmp(m.lm_addr, &srvaddr, sizeof(srvaddr)), 0);
	EXPECT_EQ(m.lm_nfsv3, LOCKD_MSG_NFSV3);
	EXPECT_GT(m.lm_fh_len, 0u);
	EXPECT_LE(m.lm_fh_len, 64u);
	EXPECT_EQ(le32dec(m.lm_cred), 0u);        // exported credential version
	EXPECT_EQ(le32dec(m.lm_cred + 4), 0u);    // the super-user
	// Answers that do not fit the waiting request are refused; it waits on.
	EXPECT_EQ(f.answer(m, m.lm_seq + 5, 0), SYS_EPIPE);
	lockd_msg later = m;
	later.lm_start.tv_usec ^= 1;
	EXPECT_EQ(f.answer(later, m.lm_seq, 0), SYS_EPIPE);
	EXPECT_EQ(f.answer(m, m.lm_seq, 0, 0, 0, 2), SYS_EINVAL);
	EXPECT_EQ(f.answer(m, m.lm_seq, 0, 0, 0, LOCKD_ANS_VERSION, 99999), SYS_ESRCH);
	EXPECT_EQ(f.answer(m, m.lm_seq, 0, 0, 0, LOCKD_ANS_VERSION, (int32_t)daemon.c.call(CALL_getpid, {}).rv0),
		SYS_EPIPE);   // a process that asked for no lock
	EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
	ASSERT_EQ(f.answer(m, m.lm_seq, 0), 0);
	EXPECT_EQ(waiter.get(), 0);

	// The daemon's errors are the caller's; -1 answers whatever is waited for.
	struct {
		int cmd;
		lockd_flock fl;
		int32_t seq_delta;   // 0: the request's own; else -1 as sequence
		int32_t result, set_pid, pid;
		int want_error;
		int16_t want_type;
		int32_t want_pid;
	} cases[] = {
		{ SYS_F_SETLK, nfslock_range(SYS_F_RDLCK, 0, 0), 0, SYS_EAGAIN, 0, 0, SYS_EAGAIN, SYS_F_RDLCK, 0 },
		{ SYS_F_SETLK, nfslock_range(SYS_F_WRLCK, 0, 1), 1, 0, 0, 0, 0, SYS_F_WRLCK, 0 },
		{ SYS_F_GETLK, nfslock_range(SYS_F_WRLCK, 0, 100), 0, 0, 1, 4242, 0, SYS_F_WRLCK, 4242 },
		{ SYS_F_GETLK, nfslock_range(SYS_F_WRLCK, 0, 100), 0, 0, 0, 4242, 0, SYS_F_UNLCK, 0 },
		{ SYS_F_SETLK, nfslock_range(SYS_F_WRLCK, INT64_MAX, 1), 0, 0, 0, 0, 0, SYS_F_WRLCK, 0 },
		{ SYS_F_SETLK, nfslock_range(SYS_F_WRLCK, -5, 5, SYS_SEEK_END), 0, 0, 0, 0, 0, SYS_F_WRLCK, 0 },
	};
	int32_t seq = m.lm_seq;
	for (auto &c : cases) {
		lockd_flock got = c.fl;
		auto call = std::async(std::launch::async, [&] { return nfslock_fcntl(u, fd, c.cmd, &got); });
		lockd_msg r = f.read_msg(&error);
		ASSERT_EQ(error, 0);
		EXPECT_EQ(r.lm_seq, ++seq);
		EXPECT_EQ(r.lm_getlk, c.cmd == SYS_F_GETLK ? 1u : 0u);
		EXPECT_EQ(r.lm_wait, 0u);
		EXPECT_EQ(r.lm_fl.l_start, c.fl.l_start);   // an end-relative start unchanged
		EXPECT_EQ(r.lm_fl.l_whence, c.fl.l_whence);
		ASSERT_EQ(f.answer(r, c.seq_delta ? -1 : r.lm_seq, c.result, c.set_pid, c.pid), 0);
		EXPECT_EQ(call.get(), c.want_error) << seq;
		if (c.cmd == SYS_F_GETLK) {
			EXPECT_EQ(got.l_type, c.want_type) << seq;
			EXPECT_EQ(got.l_pid, c.want_pid) << seq;
		}
	}

	// Unlocks are queued and return at once; a later error changes nothing.
	lockd_flock un = nfslock_range(SYS_F_UNLCK, 0, 0);
	EXPECT_EQ(nfslock_fcntl(u, fd, SYS_F_SETLK, &un), 0);
	m = f.read_msg(&error);
	ASSERT_EQ(error, 0);
	EXPECT_EQ(m.lm_fl.l_type, SYS_F_UNLCK);
	EXPECT_EQ(f.answer(m, m.lm_seq, SYS_EIO), 0);

	// Ranges are checked before anything is queued.
	struct {
		lockd_flock fl;
		int want;
	} bad[] = {
		{ nfslock_range(SYS_F_WRLCK, -1, 1), SYS_EINVAL },
		{ nfslock_range(SYS_F_WRLCK, 0, -1), SYS_EINVAL },
		{ nfslock_range(SYS_F_WRLCK, 5, -6), SYS_EINVAL },
		{ nfslock_range(SYS_F_WRLCK, INT64_MAX, 2), SYS_EOVERFLOW },
	};
	for (auto &b : bad) {
		lockd_flock got = b.fl;
		EXPECT_EQ(nfslock_fcntl(u, fd, SYS_F_SETLK, &got), b.want) << b.fl.l_start << " " << b.fl.l_len;
	}

	// Without a daemon the lock is not supported.
	ASSERT_EQ(daemon.c.call(CALL_close, { arg::value_of(f.dfd) }).error, 0);
	lockd_flock none = nfslock_range(SYS_F_WRLCK, 0, 1);
	EXPECT_EQ(nfslock_fcntl(u, fd, SYS_F_SETLK, &none), SYS_EOPNOTSUPP);
	EXPECT_EQ(u.c.call(CALL_close, { arg::value_of(fd) }).error, 0);
	EXPECT_EQ(u.unmount(), 0);
}

// Only the super-user answers: a daemon that gave up its privilege cannot.
TEST(NfsLock, AnswersNeedPrivilege)
{
	kernel_session k;
	ufs_client d(k);
	uint32_t dfd;
	ASSERT_EQ(d.open_flags("/dev/nfslock", SYS_O_RDWR, 0, &dfd), 0);
	ASSERT_EQ(d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	lockd_ans a = {};
	a.la_version = LOCKD_ANS_VERSION;
	a.la_pid = 1;
	EXPECT_EQ(d.c.call(CALL_write, { arg::value_of(dfd), arg::in(&a, sizeof(a)), arg::value_of(sizeof(a)) }).error,
		SYS_EPERM);
	EXPECT_EQ(k.stop(), 0);
}

// A mount that keeps its locks locally needs no daemon: another process
// sees the holder.
TEST(NfsLock, LocalLocksWithoutTheDaemon)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	temp_dir tmp{ "nfs-e2e" };
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	write_file(tmp.path + "/locked", 1000, 7);
	nfs_server srv{ p, tmp.path };
	ASSERT_TRUE(srv.ok());
	nfs_client u(*p.k), v(*p.k);
	ASSERT_EQ(u.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, NFSMNT_NOLOCKD), 0) << slurp(p.console);
	uint32_t ufd, vfd;
	ASSERT_EQ(u.open_flags(ROOT + "/locked", SYS_O_RDWR, 0, &ufd), 0);
	ASSERT_EQ(v.open_flags(ROOT + "/locked", SYS_O_RDWR, 0, &vfd), 0);
	lockd_flock fl = nfslock_range(SYS_F_WRLCK, 100, 10);
	ASSERT_EQ(nfslock_fcntl(u, ufd, SYS_F_SETLK, &fl), 0);
	lockd_flock q = nfslock_range(SYS_F_WRLCK, 0, 0);
	ASSERT_EQ(nfslock_fcntl(v, vfd, SYS_F_GETLK, &q), 0);
	EXPECT_EQ(q.l_type, SYS_F_WRLCK);
	EXPECT_EQ((uint32_t)q.l_pid, u.c.call(CALL_getpid, {}).rv0);
	EXPECT_EQ(q.l_start, 100);
	lockd_flock w = nfslock_range(SYS_F_WRLCK, 105, 1);
	EXPECT_EQ(nfslock_fcntl(v, vfd, SYS_F_SETLK, &w), SYS_EAGAIN);
	EXPECT_EQ(u.c.call(CALL_close, { arg::value_of(ufd) }).error, 0);
	EXPECT_EQ(nfslock_fcntl(v, vfd, SYS_F_SETLK, &w), 0);
	EXPECT_EQ(v.c.call(CALL_close, { arg::value_of(vfd) }).error, 0);
	EXPECT_EQ(u.unmount(), 0);
}
