// Descriptor calls on device nodes from a bridge client: whole-file and
// record locks are refused as a device node refuses them, and path
// configuration answers for the descriptor.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

TEST(VnodeBridge, LocksOnADeviceNodeAreRefused)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	std::string path = "/dev/bpf0";
	libsyscall::result r =
	    c.call(CALL_open, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(SYS_O_RDWR), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	uint32_t fd = r.rv0;
	EXPECT_EQ(c.call(CALL_flock, {arg::value_of(fd), arg::value_of(SYS_LOCK_EX | SYS_LOCK_NB)}).error, SYS_EOPNOTSUPP);
	EXPECT_EQ(c.call(CALL_flock, {arg::value_of(fd), arg::value_of(SYS_LOCK_UN)}).error, SYS_EOPNOTSUPP);
	EXPECT_EQ(c.call(CALL_flock, {arg::value_of(fd), arg::value_of(SYS_LOCK_NB)}).error, SYS_EBADF);
	uint8_t fl[SYS_FLOCK32_SIZE] = {};
	le16enc(fl + 20, (uint16_t)SYS_F_WRLCK);
	for (int cmd : {SYS_F_SETLK, SYS_F_SETLKW, SYS_F_GETLK})
		EXPECT_EQ(c.call(CALL_fcntl, {arg::value_of(fd), arg::value_of((uint32_t)cmd), arg::inout(fl, (uint32_t)sizeof(fl))}).error,
		    SYS_EINVAL) << cmd;
	// A type no lock has: EINVAL before the device is asked.
	le16enc(fl + 20, 7);
	EXPECT_EQ(c.call(CALL_fcntl, {arg::value_of(fd), arg::value_of((uint32_t)SYS_F_GETLK), arg::inout(fl, (uint32_t)sizeof(fl))}).error,
	    SYS_EINVAL);
	EXPECT_EQ(c.call(CALL_fpathconf, {arg::value_of(fd), arg::value_of((uint32_t)SYS__PC_ASYNC_IO)}).error, 0);
	EXPECT_EQ(c.call(CALL_close, {arg::value_of(fd)}).error, 0);
}

// The attribute calls that need no file: the creation mask, the global
// sync, and a mount listing that counts what it fills.
TEST(VnodeBridge, UmaskSyncAndGetfsstatAnswerAClient)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	libsyscall::result r = c.call(CALL_umask, {arg::value_of(0777077)});
	ASSERT_EQ(r.error, 0);
	r = c.call(CALL_umask, {arg::value_of(022)});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 07077u);
	EXPECT_EQ(c.call(CALL_sync, {}).error, 0);
	r = c.call(CALL_getfsstat, {arg::value_of(0), arg::value_of(0), arg::value_of(MNT_NOWAIT)});
	ASSERT_EQ(r.error, 0);
	uint32_t mounts = r.rv0;
	std::vector<ustatfs> recs(mounts + 1);
	r = c.call(CALL_getfsstat, {arg::out(recs.data(), (uint32_t)(recs.size() * sizeof(ustatfs))),
		arg::value_of((uint32_t)(recs.size() * sizeof(ustatfs))), arg::value_of(MNT_WAIT)});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, mounts);
	for (uint32_t i = 0; i < mounts; i++)
		EXPECT_EQ(recs[i].f_version, STATFS_VERSION);
	// Paths that name nothing.
	std::string none = "/no/such/file";
	uint8_t st[sizeof(ustat)];
	EXPECT_EQ(c.call(CALL_stat, {arg::in(none.c_str(), (uint32_t)none.size() + 1), arg::out(st, sizeof(st))}).error,
	    SYS_ENOENT);
	EXPECT_EQ(c.call(CALL_chmod, {arg::in(none.c_str(), (uint32_t)none.size() + 1), arg::value_of(0600)}).error,
	    SYS_ENOENT);
}
