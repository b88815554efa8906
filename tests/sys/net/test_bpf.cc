// Packet capture inside the kernel, through open(2), ioctl(2), read(2) and
// write(2) on capture devices: the requests and their errors, binding to
// devices and units and the link types the tables give, the capture
// extension header of tapped packets, full buffers, the read time-out and
// a device detached under its listener.
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/net/bpfdesc.h"
#include "sys/net/if.h"
#include "sys/net/if_ioctl.h"
#include "sys/pcpu.h"
#include "sys/sys/endian.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/net/if_fixture.h"

namespace {

using iftest::new_ifd;
using iftest::new_ifl;

// A buffer of the current process's user memory.
struct ubuf {
	uvaddr_t a;
	size_t n;
	explicit ubuf(size_t len) : a(kt_umem(len)), n(len) {}
	void put(const void *p, size_t len) { KT_ASSERT_EQ(copyout(p, a, len), 0); }
	void get(void *p, size_t len) const { KT_ASSERT_EQ(copyin(a, p, len), 0); }
};

int bpf_open(const char *name, int *fd, int flags = O_RDWR | O_NONBLOCK)
{
	ubuf path(64);
	path.put(name, strlen(name) + 1);
	register_t r = 0;
	int error = kt_sc(SYS_open, { (register_t)path.a, (register_t)flags, 0 }, &r);
	*fd = (int)r;
	return error;
}

// One request with its argument record in user memory, copied back.
int ioc(int fd, uint32_t cmd, void *data = nullptr, size_t len = 0)
{
	ubuf u(len > 0 ? len : 4);
	if (len > 0)
		u.put(data, len);
	int error = kt_sc(SYS_ioctl, { (register_t)fd, (register_t)cmd, (register_t)u.a });
	if (len > 0)
		u.get(data, len);
	return error;
}

int ioc_u32(int fd, uint32_t cmd, uint32_t v, uint32_t *out = nullptr)
{
	int error = ioc(fd, cmd, &v, 4);
	if (out != nullptr)
		*out = v;
	return error;
}

int set_if(int fd, const char *name)
{
	char req[76] = {};
	strlcpy(req, name, sizeof(req));
	return ioc(fd, BIOCSETIF, req, sizeof(req));
}

int set_filter(int fd, const struct bpf_insn *prog, uint32_t n, uint32_t count)
{
	ubuf insns(n > 0 ? n * 8 : 8);
	if (n > 0)
		insns.put(prog, n * 8);
	struct bpf_program32 p = { count, prog != nullptr ? insns.a : 0 };
	return ioc(fd, BIOCSETF, &p, sizeof(p));
}

// One read of the whole buffer: the bytes in *got.
int bpf_read(int fd, uint32_t size, uint8_t *out, uint32_t *got)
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

int bpf_close(int fd) { return kt_sc(SYS_close, { (register_t)fd }); }

bool logged_since(u_int seq, const char *text)
{
	char raw[2048];
	kt_msgbuf_since(seq, raw, sizeof(raw));
	return strstr(raw, text) != nullptr;
}

// A device of the given class and media with units of the given numbers.
struct ifd_t *device(const char *name, uint8_t cls, uint8_t media, std::initializer_list<uint32_t> units = { 0 })
{
	struct ifd_t *d = new_ifd(name);
	d->ifd_media.ifm_kind = cls;
	d->ifd_media.ifm_type = media;
	d->ifd_media.ifm_hdrlen = 14;
	KT_EXPECT_EQ(ifd_attach(d), 0);
	for (uint32_t u : units) {
		struct ifl_t *l = new_ifl(u);
		l->ifl_encaps = 14;
		KT_EXPECT_EQ(ifl_attach(d, l, 0, 1), 0);
	}
	return d;
}

const struct bpf_insn accept_all[] = { { BPF_RET | BPF_K, 0, 0, 0xffff } };

struct mbuf *frame(uint32_t len, uint8_t fill)
{
	uint8_t b[256];
	memset(b, fill, sizeof(b));
	return m_devget((char *)b, (int)len, 0, 0, nullptr);
}

} // namespace

KTEST(Bpf, RequestsAndTheirErrors)
{
	int fd, fd2;
	KT_ASSERT_EQ(bpf_open("/dev/bpf0", &fd), 0);
	KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd2), EBUSY);
	KT_EXPECT_EQ(bpf_open("/dev/bpf", &fd2), ENOENT);
	KT_EXPECT_EQ(bpf_open("/dev/bpf01", &fd2), ENOENT);
	KT_EXPECT_EQ(bpf_open("/etc/bpf0", &fd2), ENOENT);
	KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd2, O_ACCMODE), EINVAL);

	struct {
		const char *what;
		uint32_t cmd, in, want_error, want_out;
	} cases[] = {
		{ "buffer size below the least", BIOCSBLEN, 10, 0, 32 },
		{ "buffer size above the most", BIOCSBLEN, 1000000, 0, 524288 },
		{ "buffer size read back", BIOCGBLEN, 0, 0, 524288 },
		{ "link type unbound", BIOCGDLT, 0, EINVAL, 0 },
		{ "promiscuous unbound", BIOCPROMISC, 0, EINVAL, 0 },
		{ "link type change unbound", BIOCSDLT, 1, EINVAL, 0 },
		{ "signal 31", BIOCSRSIG, 31, 0, 31 },
		{ "signal 32", BIOCSRSIG, 32, EINVAL, 32 },
		{ "signal read back", BIOCGRSIG, 0, 0, 31 },
		{ "see sent", BIOCGSEESENT, 0, 0, 1 },
		{ "header complete any non-zero", BIOCSHDRCMPLT, 7, 0, 7 },
		{ "header complete read back", BIOCGHDRCMPLT, 0, 0, 1 },
		{ "nothing buffered", FIONREAD, 5, 0, 0 },
		{ "unknown request", 0x4004427f, 0, EINVAL, 0 },
	};
	for (const auto &c : cases) {
		uint32_t out = 0;
		KT_EXPECT_EQ(ioc_u32(fd, c.cmd, c.in, &out), (int)c.want_error);
		if (c.want_error == 0)
			KT_EXPECT_EQ(out, c.want_out);
		if (ioc_u32(fd, c.cmd, c.in, &out) != (int)c.want_error)
			ktest_fail(__FILE__, __LINE__, "%s", c.what);
	}
	ioc_u32(fd, BIOCSBLEN, 4096);

	// Filters: validated at attach, too long logged, null removes.
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(set_filter(fd, accept_all, 1, 1025), EINVAL);
	KT_EXPECT_TRUE(logged_since(seq, "filter length exceeded maximum limit"));
	kt_klog_close(klog);
	const struct bpf_insn bad_jump[] = { { BPF_JMP | BPF_JA, 0, 0, 5 }, { BPF_RET | BPF_K, 0, 0, 0 } };
	KT_EXPECT_EQ(set_filter(fd, bad_jump, 2, 2), EINVAL);
	const struct bpf_insn no_return[] = { { BPF_LD | BPF_W | BPF_ABS, 0, 0, 0 } };
	KT_EXPECT_EQ(set_filter(fd, no_return, 1, 1), EINVAL);
	KT_EXPECT_EQ(set_filter(fd, accept_all, 1, 0), EINVAL);
	KT_EXPECT_EQ(set_filter(fd, nullptr, 0, 3), EINVAL);
	KT_EXPECT_EQ(set_filter(fd, accept_all, 1, 1), 0);
	KT_EXPECT_EQ(set_filter(fd, nullptr, 0, 0), 0);

	// Unbound: no read, no write; the interface must exist and be up.
	KT_EXPECT_EQ(bpf_read(fd, 4096, nullptr, nullptr), ENXIO);
	KT_EXPECT_EQ(bpf_read(fd, 100, nullptr, nullptr), EINVAL);
	ubuf w(64);
	KT_EXPECT_EQ(kt_sc(SYS_write, { (register_t)fd, (register_t)w.a, 64 }), ENXIO);
	KT_EXPECT_EQ(set_if(fd, "nosuch0"), ENXIO);
	struct ifd_t *down = device("xe-0/0/9", 3, 3);
	down->ifd_flags |= IFD_F_DOWN;
	KT_EXPECT_EQ(set_if(fd, "xe-0/0/9"), ENETDOWN);
	device("cls5", 5, 3);
	KT_EXPECT_EQ(set_if(fd, "cls5"), ENXIO);
	KT_EXPECT_EQ(set_if(fd, "cls5.x"), EINVAL);

	// Locked: only the listed requests remain.
	KT_ASSERT_EQ(ioc(fd, BIOCLOCK), 0);
	KT_EXPECT_EQ(set_filter(fd, accept_all, 1, 1), EPERM);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCSSEESENT, 0), EPERM);
	struct bpf_stat st = { 9, 9 };
	KT_EXPECT_EQ(ioc(fd, BIOCGSTATS, &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.bs_recv, 0u);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	KT_EXPECT_EQ(bpf_close(fd), 0);
	KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd), 0);
	bpf_close(fd);

	// Capture devices are the superuser's; so are their statistics.
	{
		kt_as_cred user(1000);
		KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd), EACCES);
		KT_EXPECT_EQ(bpf_open("/dev/bpf12", &fd), EACCES);
		size_t len = 0;
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.bpf.stats", nullptr, &len, nullptr, 0, nullptr, 0), EPERM);
	}
}

KTEST(Bpf, BindingUnitsAndLinkTypes)
{
	struct ifd_t *se = device("se-1/0/0", 6, 5, { 0, 5, 6 });
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf2", &fd), 0);
	KT_ASSERT_EQ(set_if(fd, "se-1/0/0.5"), 0);
	struct ifl_t *u5 = ifl_find(se, 5);
	KT_EXPECT_NE(u5->ifl_bpf, nullptr);
	KT_EXPECT_EQ(se->ifd_bpf, nullptr);
	uint32_t dlt = 0;
	KT_EXPECT_EQ(ioc_u32(fd, BIOCGDLT, 0, &dlt), 0);
	KT_EXPECT_EQ(dlt, 180u);
	char ifr[76] = {};
	KT_EXPECT_EQ(ioc(fd, BIOCGETIF, ifr, sizeof(ifr)), 0);
	KT_EXPECT_STREQ(ifr, "se-1/0/0.5");
	uint32_t size = 0;
	KT_EXPECT_EQ(ioc_u32(fd, BIOCSBLEN, 8192, &size), EINVAL);

	// A unit that does not exist binds the device.
	KT_ASSERT_EQ(set_if(fd, "se-1/0/0.9"), 0);
	KT_EXPECT_EQ(u5->ifl_bpf, nullptr);
	KT_EXPECT_NE(se->ifd_bpf, nullptr);
	KT_EXPECT_EQ(ioc(fd, BIOCGETIF, ifr, sizeof(ifr)), 0);
	KT_EXPECT_STREQ(ifr, "se-1/0/0");

	// The device's media changes: so does its listeners' type.
	se->ifd_media.ifm_type = 6;
	bpfifdchange(se);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCGDLT, 0, &dlt), 0);
	KT_EXPECT_EQ(dlt, 181u);

	// The list: the device's type, then each unit's.
	uint32_t list[8] = {};
	ubuf ul(sizeof(list));
	struct bpf_dltlist32 req = { 8, ul.a };
	KT_EXPECT_EQ(ioc(fd, BIOCGDLTLIST, &req, sizeof(req)), 0);
	KT_EXPECT_EQ(req.bfl_len, 4u);
	ul.get(list, sizeof(list));
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(list[i], 181u);
	req = { 2, ul.a };
	KT_EXPECT_EQ(ioc(fd, BIOCGDLTLIST, &req, sizeof(req)), ENOMEM);
	req = { 8, 0 };
	KT_EXPECT_EQ(ioc(fd, BIOCGDLTLIST, &req, sizeof(req)), 0);
	KT_EXPECT_EQ(req.bfl_len, 0u);

	// A type neither the unit nor the device offers.
	KT_EXPECT_EQ(ioc_u32(fd, BIOCSDLT, 178), EINVAL);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCSDLT, 181), 0);

	// Closing the last listener removes the attachment; binding makes it
	// again with the attach table's type.
	KT_EXPECT_EQ(bpf_close(fd), 0);
	KT_EXPECT_EQ(se->ifd_bpf, nullptr);
	KT_ASSERT_EQ(bpf_open("/dev/bpf2", &fd), 0);
	KT_ASSERT_EQ(set_if(fd, "se-1/0/0"), 0);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCGDLT, 0, &dlt), 0);
	KT_EXPECT_EQ(dlt, 181u);

	// One statistics record per bound listener, named by its device.
	struct xbpf_d x[2] = {};
	size_t len = 0, got = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.bpf.stats", nullptr, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_EQ(got, sizeof(struct xbpf_d));
	len = sizeof(x);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.bpf.stats", x, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_EQ(got, sizeof(struct xbpf_d));
	KT_EXPECT_STREQ(x[0].bd_ifname, "se-1/0/0");
	KT_EXPECT_STREQ(x[0].bd_pcomm, curthread->td_proc->p_comm);
	KT_EXPECT_EQ(x[0].bd_bufsize, 4096);
	KT_EXPECT_EQ(x[0].bd_seesent, 1);

	// Promiscuous mode is counted once per listener and given back.
	KT_EXPECT_EQ(ioc(fd, BIOCPROMISC), 0);
	KT_EXPECT_EQ(ioc(fd, BIOCPROMISC), 0);
	KT_EXPECT_EQ(se->ifd_pcount, 1);
	bpf_close(fd);
	KT_EXPECT_EQ(se->ifd_pcount, 0);
}

KTEST(Bpf, ExtensionHeaderOfTappedPackets)
{
	struct ifd_t *ge = device("ge-0/0/1", 3, 3, { 0, 7 });
	struct ifd_t *m72 = device("m72", 3, 72, {});
	struct ifd_t *s44 = device("s44", 3, 44, { 0 });
	int fd[3];
	const char *names[] = { "/dev/bpf4", "/dev/bpf5", "/dev/bpf6" };
	const char *ifs[] = { "ge-0/0/1", "m72", "s44" };
	for (int i = 0; i < 3; i++) {
		KT_ASSERT_EQ(bpf_open(names[i], &fd[i]), 0);
		KT_ASSERT_EQ(ioc_u32(fd[i], BIOCSBLEN, 4096), 0);
		// Media 44 is captured per unit: the device's listener is bound
		// all the same.
		KT_ASSERT_EQ(set_if(fd[i], ifs[i]), i == 2 ? EOPNOTSUPP : 0);
	}
	struct ifl_t *u7 = ifl_find(ge, 7), *u0 = ifl_find(ge, 0);
	struct {
		struct ifd_t *ifd;
		uint32_t fwdidx;
		uint16_t dir;
		uint32_t hdrlen;            // the extension header's
		std::initializer_list<uint8_t> types;
		uint8_t flags, media;
	} cases[] = {
		{ ge, u7->ifl_index, 0, 28, { 3, 6, 1, 4, 5 }, 0x80, 3 },
		{ ge, 0, BPF_DIR_IN, 22, { 3, 6, 1, 4 }, 0x81, 3 },
		{ m72, 0, BPF_DIR_IN, 13, { 3, 1 }, 0x81, 1 },
	};
	int i = 0;
	for (const auto &c : cases) {
		struct mbuf *m = frame(64, 0xa5);
		m->m_pkthdr.fwdidx = c.fwdidx;
		bpf_ifdmtap(c.ifd, m, c.dir);
		m_freem(m);
		int f = c.ifd == ge ? fd[0] : fd[1];
		uint8_t buf[4096];
		uint32_t got = 0;
		KT_ASSERT_EQ(ioc_u32(f, BIOCIMMEDIATE, 1), 0);
		KT_ASSERT_EQ(bpf_read(f, 4096, buf, &got), 0);
		struct bpf_hdr h;
		memcpy(&h, buf, sizeof(h));
		KT_EXPECT_EQ(h.bh_hdrlen, 66);
		KT_EXPECT_EQ(h.bh_caplen, c.hdrlen + 64);
		const uint8_t *p = buf + h.bh_hdrlen;
		KT_EXPECT_EQ(memcmp(p, "MGC", 3), 0);
		KT_EXPECT_EQ(p[3], c.flags);
		KT_EXPECT_EQ(be16dec(p + 4), c.hdrlen - 6);
		uint32_t off = 6;
		for (uint8_t t : c.types) {
			KT_EXPECT_EQ(p[off], t);
			off += 2 + p[off + 1];
		}
		KT_EXPECT_EQ(off, c.hdrlen);
		KT_EXPECT_EQ(p[8], c.media);
		if (c.ifd == ge && c.fwdidx != 0) {
			KT_EXPECT_EQ(le32dec(p + 6 + 3 + 3 + 4 + 2), u7->ifl_index);
			KT_EXPECT_EQ(le32dec(p + 6 + 3 + 3 + 4 + 6 + 2), 7u);
		} else if (c.ifd == ge)
			KT_EXPECT_EQ(le32dec(p + 6 + 3 + 3 + 4 + 2), u0->ifl_index);
		KT_EXPECT_EQ(p[c.hdrlen], 0xa5);
		i++;
	}

	// Media 44 sends a 4-byte word first: listeners see the frame without
	// it, the sender keeps it.
	struct mbuf *m = frame(64, 0x11);
	memset(mtod(m, uint8_t *), 0xee, 4);
	bpf_ifdmtap(s44, m, 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 64);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[0], 0xee);
	m_freem(m);
	uint8_t buf[4096];
	uint32_t got = 0;
	KT_ASSERT_EQ(ioc_u32(fd[2], BIOCIMMEDIATE, 1), 0);
	KT_ASSERT_EQ(bpf_read(fd[2], 4096, buf, &got), 0);
	struct bpf_hdr h;
	memcpy(&h, buf, sizeof(h));
	KT_EXPECT_EQ(h.bh_caplen, 22u + 60u);
	KT_EXPECT_EQ(buf[h.bh_hdrlen + 22], 0x11);

	// See-sent off: outgoing packets are not offered.
	KT_ASSERT_EQ(ioc_u32(fd[0], BIOCSSEESENT, 0), 0);
	m = frame(64, 0);
	bpf_ifdmtap(ge, m, 0);
	bpf_ifdmtap(ge, m, BPF_DIR_IN);
	m_freem(m);
	struct bpf_stat st = {};
	KT_EXPECT_EQ(ioc(fd[0], BIOCGSTATS, &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.bs_recv, 3u);
	for (int k = 0; k < 3; k++)
		bpf_close(fd[k]);
}

KTEST(Bpf, HostPacketsNameTheirOwnInterface)
{
	// Device index 2 carries host packets for device 5's default unit.
	struct ifd_t *d5 = device("xe-0/0/5", 3, 9);
	struct ifd_t *host = new_ifd("em1");
	host->ifd_media.ifm_kind = 3;
	host->ifd_media.ifm_type = 3;
	host->ifd_index = 2;
	KT_ASSERT_EQ(ifd_get_by_index(2), nullptr);
	KT_ASSERT_EQ(ifd_attach(host), 0);
	KT_ASSERT_EQ(host->ifd_index, 2);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf7", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "em1"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	uint8_t pkt[80] = {};
	be16enc(pkt + 12, 0x8850);
	pkt[14] = 0x15;                        // version 1, host packets
	pkt[14 + 8] = 2;                       // names a device
	be16enc(pkt + 14 + 8 + 6, d5->ifd_index);
	struct mbuf *m = m_devget((char *)pkt, sizeof(pkt), 0, 0, nullptr);
	bpf_ifdmtap(host, m, 5);
	m_freem(m);
	uint8_t buf[4096];
	uint32_t got = 0;
	KT_ASSERT_EQ(bpf_read(fd, 4096, buf, &got), 0);
	struct bpf_hdr h;
	memcpy(&h, buf, sizeof(h));
	const uint8_t *p = buf + h.bh_hdrlen;
	// No unit of its own: items 3 and 1, then 7 and 8.
	KT_EXPECT_EQ(p[3], 0x85);
	KT_EXPECT_EQ(be16dec(p + 4), 13u);
	KT_EXPECT_EQ(p[6 + 7], 7);
	KT_EXPECT_EQ(p[6 + 9], 9);
	KT_EXPECT_EQ(p[6 + 10], 8);
	KT_EXPECT_EQ(p[6 + 12], 14);
	bpf_close(fd);
}

KTEST(Bpf, FullBuffersTimeOutAndDetach)
{
	struct ifd_t *ge = device("ge-0/0/2", 3, 3);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf8", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 512), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/2"), 0);
	// 66 + 22 + 64 = 152 bytes a record: three a buffer; six fill
	// both buffers, the rest are dropped.
	for (int i = 0; i < 10; i++) {
		struct mbuf *m = frame(64, (uint8_t)i);
		bpf_ifdmtap(ge, m, BPF_DIR_IN);
		m_freem(m);
	}
	struct bpf_stat st = {};
	KT_EXPECT_EQ(ioc(fd, BIOCGSTATS, &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.bs_recv, 10u);
	KT_EXPECT_EQ(st.bs_drop, 4u);
	uint32_t n = 0;
	KT_EXPECT_EQ(ioc_u32(fd, FIONREAD, 0, &n), 0);
	KT_EXPECT_EQ(n, 2u * 3u * 152u);
	uint8_t buf[512];
	uint32_t got = 0;
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, &got), 0);
	KT_EXPECT_EQ(got, 3u * 152u);
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, &got), EWOULDBLOCK);
	KT_EXPECT_EQ(ioc(fd, BIOCFLUSH), 0);
	KT_EXPECT_EQ(ioc_u32(fd, FIONREAD, 0, &n), 0);
	KT_EXPECT_EQ(n, 0u);
	bpf_close(fd);

	// The least buffer is smaller than a record's head: packets are
	// dropped, none is written past it.
	KT_ASSERT_EQ(bpf_open("/dev/bpf8", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 10), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/2"), 0);
	struct mbuf *tiny = frame(64, 1);
	bpf_ifdmtap(ge, tiny, BPF_DIR_IN);
	m_freem(tiny);
	KT_EXPECT_EQ(ioc(fd, BIOCGSTATS, &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.bs_drop, 1u);
	KT_EXPECT_EQ(ioc_u32(fd, FIONREAD, 0, &n), 0);
	KT_EXPECT_EQ(n, 0u);

	// A blocking read with a one-second time-out and one small packet
	// returns it after the second.
	bpf_close(fd);
	KT_ASSERT_EQ(bpf_open("/dev/bpf8", &fd, O_RDWR), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 512), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/2"), 0);
	struct bpf_timeval32 tv = { 1, 0 };
	KT_ASSERT_EQ(ioc(fd, BIOCSRTIMEOUT, &tv, sizeof(tv)), 0);
	tv = {};
	KT_EXPECT_EQ(ioc(fd, BIOCGRTIMEOUT, &tv, sizeof(tv)), 0);
	KT_EXPECT_EQ(tv.tv_sec * 1000000 + tv.tv_usec, 1000000);
	struct mbuf *m = frame(64, 0x5a);
	bpf_ifdmtap(ge, m, BPF_DIR_IN);
	m_freem(m);
	int start = ticks;
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, &got), 0);
	KT_EXPECT_EQ(got, 152u);
	KT_EXPECT_GE(ticks - start, hz - 1);

	// The device goes: its listener is unbound, reads fail.
	ifl_detach(ifl_find(ge, 0), 0, 1);
	ifd_detach(ge);
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, &got), ENXIO);
	KT_EXPECT_EQ(ioc_u32(fd, BIOCGDLT, 0), EINVAL);
	KT_EXPECT_EQ(bpf_close(fd), 0);
}

namespace {

struct ifd_t *detach_me;

void detach_device(void *)
{
	mtx_lock(&Giant);
	ifl_detach(ifl_find(detach_me, 0), 0, 1);
	ifd_detach(detach_me);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

} // namespace

KTEST(Bpf, DetachWakesASleepingReader)
{
	detach_me = device("ge-0/0/3", 3, 3);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf10", &fd, O_RDWR), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 512), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/3"), 0);
	// The reader sleeps without a time-out; the device goes under it.
	kt_spawn(detach_device, nullptr, PRI_MIN_KERN, "detacher");
	uint8_t buf[512];
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, nullptr), ENXIO);
	KT_EXPECT_EQ(bpf_close(fd), 0);
}

KTEST(Bpf, KernelEventsReportWhatIsReadable)
{
	struct ifd_t *ge = device("ge-0/0/4", 3, 3);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf11", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 512), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/4"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	struct file *fp = nullptr;
	KT_ASSERT_EQ(fget(curthread, fd, &fp), 0);
	struct knote kn = {};
	kn.kn_filter = EVFILT_WRITE;
	KT_EXPECT_EQ(fo_kqfilter(fp, &kn), 1);
	kn.kn_filter = EVFILT_READ;
	KT_ASSERT_EQ(fo_kqfilter(fp, &kn), 0);
	KT_EXPECT_EQ(kn.kn_status & KN_ACTIVE, 0u);
	struct mbuf *m = frame(64, 3);
	bpf_ifdmtap(ge, m, BPF_DIR_IN);
	m_freem(m);
	KT_EXPECT_NE(kn.kn_status & KN_ACTIVE, 0u);
	KT_EXPECT_EQ(kn.kn_data, 152);
	kn.kn_fop->f_detach(&kn);
	fdrop(fp, curthread);
	KT_EXPECT_EQ(bpf_close(fd), 0);
}

namespace {

struct bpfdesc *flush_me;

void flush_listener(void *)
{
	mtx_lock(&flush_me->bd_mtx);
	reset_d(flush_me);
	mtx_unlock(&flush_me->bd_mtx);
	kthread_exit(0);
}

} // namespace

KTEST(Bpf, AFlushDuringAReadLosesNoBuffer)
{
	struct ifd_t *ge = device("ge-0/0/5", 3, 3);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf13", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 512), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/5"), 0);
	for (int i = 0; i < 4; i++) {
		struct mbuf *m = frame(64, (uint8_t)i);
		bpf_ifdmtap(ge, m, BPF_DIR_IN);
		m_freem(m);
	}
	flush_me = LIST_FIRST(&ge->ifd_bpf->bif_dlist);
	KT_ASSERT_NE(flush_me->bd_hbuf, nullptr);
	// The copy to the reader yields (it looks as if it had run long), and
	// the flush runs then.
	kt_spawn(flush_listener, nullptr, PRI_MIN_KERN, "flusher");
	PCPU_SET(switchticks, ticks - hogticks - 1);
	uint8_t buf[512];
	uint32_t got = 0;
	KT_EXPECT_EQ(bpf_read(fd, 512, buf, &got), 0);
	KT_EXPECT_EQ(flush_me->bd_hbuf, nullptr);
	KT_EXPECT_NE(flush_me->bd_fbuf, nullptr);
	// Both buffers still rotate: six more packets are kept, none dropped.
	for (int i = 0; i < 6; i++) {
		struct mbuf *m = frame(64, (uint8_t)i);
		bpf_ifdmtap(ge, m, BPF_DIR_IN);
		m_freem(m);
	}
	struct bpf_stat st = {};
	KT_EXPECT_EQ(ioc(fd, BIOCGSTATS, &st, sizeof(st)), 0);
	KT_EXPECT_EQ(st.bs_drop, 0u);
	KT_EXPECT_EQ(bpf_close(fd), 0);
}
