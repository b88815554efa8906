#ifndef _TESTS_SYS_NET_KT_BPF_H_
#define _TESTS_SYS_NET_KT_BPF_H_

// Capture devices driven through the current process's system calls, for
// kernel tests: open, requests with their records in user memory, binding,
// filters, whole-buffer reads and close; and the first record of a read.
#include "sys/fcntl.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/syscall.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace ktbpf {

// A buffer of the current process's user memory.
struct ubuf {
	uvaddr_t a;
	size_t n;
	explicit ubuf(size_t len) : a(kt_umem(len)), n(len) {}
	void put(const void *p, size_t len) { KT_ASSERT_EQ(copyout(p, a, len), 0); }
	void get(void *p, size_t len) const { KT_ASSERT_EQ(copyin(a, p, len), 0); }
};

inline int bpf_open(const char *name, int *fd, int flags = O_RDWR | O_NONBLOCK)
{
	ubuf path(64);
	path.put(name, strlen(name) + 1);
	register_t r = 0;
	int error = kt_sc(SYS_open, { (register_t)path.a, (register_t)flags, 0 }, &r);
	*fd = (int)r;
	return error;
}

// One request with its argument record in user memory, copied back.
inline int ioc(int fd, uint32_t cmd, void *data = nullptr, size_t len = 0)
{
	ubuf u(len > 0 ? len : 4);
	if (len > 0)
		u.put(data, len);
	int error = kt_sc(SYS_ioctl, { (register_t)fd, (register_t)cmd, (register_t)u.a });
	if (len > 0)
		u.get(data, len);
	return error;
}

inline int ioc_u32(int fd, uint32_t cmd, uint32_t v, uint32_t *out = nullptr)
{
	int error = ioc(fd, cmd, &v, 4);
	if (out != nullptr)
		*out = v;
	return error;
}

inline int set_if(int fd, const char *name)
{
	char req[76] = {};
	strlcpy(req, name, sizeof(req));
	return ioc(fd, BIOCSETIF, req, sizeof(req));
}

inline int set_filter(int fd, const struct bpf_insn *prog, uint32_t n, uint32_t count)
{
	ubuf insns(n > 0 ? n * 8 : 8);
	if (n > 0)
		insns.put(prog, n * 8);
	struct bpf_program32 p = { count, prog != nullptr ? insns.a : 0 };
	return ioc(fd, BIOCSETF, &p, sizeof(p));
}

// One read of the whole buffer: the bytes in *got.
inline int bpf_read(int fd, uint32_t size, uint8_t *out, uint32_t *got)
{
	ubuf u(size);
	register_t r = 0;
	int error = kt_sc(SYS_read, { (register_t)fd, (register_t)u.a, (register_t)size }, &r);
	if (error == 0 && out != nullptr)
		u.get(out, (size_t)r);
	if (got != nullptr)
		*got = (uint32_t)r;
	return error;
}

inline int bpf_close(int fd) { return kt_sc(SYS_close, { (register_t)fd }); }

// The packet of the first record of a read of an immediate listener:
// *len its captured bytes; 0 or the read's error.
inline int read_first(int fd, uint8_t *buf, uint32_t size, const uint8_t **pkt, uint32_t *len)
{
	uint32_t got = 0;
	int error = bpf_read(fd, size, buf, &got);
	if (error != 0)
		return error;
	if (got < sizeof(struct bpf_hdr))
		return EIO;
	struct bpf_hdr h;
	memcpy(&h, buf, sizeof(h));
	*pkt = buf + h.bh_hdrlen;
	*len = h.bh_caplen;
	return 0;
}

// The first record of a read that holds a packet tapped behind a 4-byte
// word: the extension header's flags byte, the word, and the bytes after
// it; 0 or the read's error (EIO for a record too short for the word).
struct word_capture {
	uint8_t flags;
	uint32_t word;
	const uint8_t *after;
	uint32_t len;
};

inline int read_word_capture(int fd, uint8_t *buf, uint32_t size, word_capture *out)
{
	const uint8_t *p = nullptr;
	uint32_t len = 0;
	int error = read_first(fd, buf, size, &p, &len);
	if (error != 0)
		return error;
	uint32_t ext = 6 + ((uint32_t)p[4] << 8 | p[5]);
	if (len < ext + 4)
		return EIO;
	out->flags = p[3];
	memcpy(&out->word, p + ext, 4);
	out->after = p + ext + 4;
	out->len = len - ext - 4;
	return 0;
}

} // namespace ktbpf

#endif
