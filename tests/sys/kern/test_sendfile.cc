// sendfile(2) of what is no regular file (a socket, a device node) or no
// descriptor at all: refused as the file to send, after the header and
// trailer vectors were read, and the sent count says nothing went. The
// file-to-socket paths are the user program usr/tests/sendfile's.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/socket.h"
#include "sys/syscall.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

int sendfile(int fd, int s, uvaddr_t hdtr, uvaddr_t sbytes, int64_t off = 0)
{
	return kt_sc(SYS_sendfile, { (register_t)fd, (register_t)s, (register_t)(uint32_t)off,
				       (register_t)(uint32_t)((uint64_t)off >> 32), 0, (register_t)hdtr, (register_t)sbytes, 0 });
}

} // namespace

KTEST(Sendfile, WhatIsNoRegularFileIsRefused)
{
	register_t s = 0, dev = 0;
	KT_ASSERT_EQ(kt_sc(SYS_socket, { AF_LOCAL, SOCK_STREAM, 0 }, &s), 0);
	uvaddr_t path = kt_umem(16);
	KT_ASSERT_EQ(copyout("/dev/bpf9", path, 10), 0);
	KT_ASSERT_EQ(kt_sc(SYS_open, { (register_t)path, O_RDWR, 0 }, &dev), 0);
	uvaddr_t sbytes = kt_umem(8);
	// Header and trailer vectors: one header of 4 bytes, too many trailers.
	uvaddr_t iov = kt_umem(8), hdtr = kt_umem(16), bad = kt_umem(16);
	uint32_t one[2] = { (uint32_t)path, 4 };
	KT_ASSERT_EQ(copyout(one, iov, sizeof(one)), 0);
	uint32_t h[4] = { (uint32_t)iov, 1, 0, 0 }, b[4] = { (uint32_t)iov, 1, (uint32_t)iov, 1025 };
	KT_ASSERT_EQ(copyout(h, hdtr, sizeof(h)), 0);
	KT_ASSERT_EQ(copyout(b, bad, sizeof(b)), 0);
	struct {
		const char *what;
		int fd;
		uvaddr_t hdtr;
		int64_t off;
		int want;
	} cases[] = {
		{ "no such descriptor", 77, 0, 0, EBADF },
		{ "a socket", (int)s, 0, 0, EINVAL },
		{ "a device node", (int)dev, 0, 0, EINVAL },
		{ "with headers", (int)dev, hdtr, 0, EINVAL },
		{ "a negative offset", (int)dev, 0, -1, EINVAL },
		{ "1025 trailer vectors", (int)dev, bad, 0, EINVAL },
		{ "an unreadable record", (int)dev, 0x7ffffff0, 0, EFAULT },
	};
	for (const auto &c : cases) {
		uint64_t v = ~0ull;
		KT_ASSERT_EQ(copyout(&v, sbytes, 8), 0);
		if (sendfile(c.fd, (int)s, c.hdtr, sbytes, c.off) != c.want)
			ktest_fail(__FILE__, __LINE__, "%s", c.what);
		KT_ASSERT_EQ(copyin(sbytes, &v, 8), 0);
		// The count is written once the call itself runs.
		if (c.hdtr != bad && c.hdtr != 0x7ffffff0)
			KT_EXPECT_EQ(v, 0ull);
	}
}
