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
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/if/if_ioctl.h"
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
#include "tests/sys/net/kt_bpf.h"

namespace {

using iftest::new_ifd;
using iftest::new_ifl;

using namespace ktbpf;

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

KTEST(Bpf, ManagementDeviceIsCapturedFromItsLinkHeader)
{
	struct ifd_t *ms = device("ms0", 3, 3, {});
	ms->ifd_media.ifm_porttype = 102;
	struct ifd_t *other = device("ms1", 3, 3, {});
	other->ifd_media.ifm_porttype = 102;
	int fd[2];
	const char *names[] = { "/dev/bpf8", "/dev/bpf9" };
	const char *ifs[] = { "ms0", "ms1" };
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(bpf_open(names[i], &fd[i]), 0);
		KT_ASSERT_EQ(ioc_u32(fd[i], BIOCSBLEN, 4096), 0);
		KT_ASSERT_EQ(set_if(fd[i], ifs[i]), 0);
		KT_ASSERT_EQ(ioc_u32(fd[i], BIOCIMMEDIATE, 1), 0);
	}
	// The driver took the 14-byte link header off; the second protocol
	// word still points at it.
	auto received = [](uint8_t fill, uint32_t link) {
		struct mbuf *m = frame(78, fill);
		memset(mtod(m, uint8_t *), 0x77, 14);
		m_adj(m, 14);
		m->m_pkthdr.proto[1] = link == 0 ? (uint32_t)(uintptr_t)(mtod(m, uint8_t *) - 14) : link;
		return m;
	};
	struct {
		int fd;
		struct ifd_t *ifd;
		uint16_t dir;
		int link;           // 0: the header; 1: past the data; 2: in another buffer
		uint32_t want;      // bytes after the extension header
		uint8_t first;
	} cases[] = {
		{ 0, ms, BPF_DIR_IN, 0, 78, 0x77 },
		{ 0, ms, 0, 0, 64, 0x3c },           // sent packets stay as they are
		{ 1, other, BPF_DIR_IN, 0, 64, 0x3c },   // another name
		{ 0, ms, BPF_DIR_IN, 1, 64, 0x3c },  // a word that names no place in front of the data
		{ 0, ms, BPF_DIR_IN, 2, 64, 0x3c },
	};
	uint8_t elsewhere[32];
	for (const auto &c : cases) {
		struct mbuf *m = received(0x3c, 0);
		if (c.link == 1)
			m->m_pkthdr.proto[1] = (uint32_t)(uintptr_t)(mtod(m, uint8_t *) + 4);
		else if (c.link == 2)
			m->m_pkthdr.proto[1] = (uint32_t)(uintptr_t)elsewhere;
		char *data = mtod(m, char *);
		bpf_ifdmtap(c.ifd, m, c.dir);
		// The caller's packet is left as it was.
		KT_EXPECT_EQ(mtod(m, char *), data);
		KT_EXPECT_EQ(m->m_len, 64);
		KT_EXPECT_EQ(m->m_pkthdr.len, 64);
		m_freem(m);
		uint8_t buf[4096];
		const uint8_t *p = nullptr;
		uint32_t len = 0;
		KT_ASSERT_EQ(read_first(fd[c.fd], buf, sizeof(buf), &p, &len), 0);
		// No unit: items 3, 6 (52, the management device's) and 1;
		// another device has no item 6.
		uint32_t ext = 6 + be16dec(p + 4);
		if (c.ifd == ms) {
			KT_EXPECT_EQ(ext, 16u);
			KT_EXPECT_EQ(p[9], 6);
			KT_EXPECT_EQ(p[11], 52);
		} else
			KT_EXPECT_EQ(ext, 13u);
		KT_EXPECT_EQ(len, ext + c.want);
		KT_EXPECT_EQ(p[ext], c.first);
		struct bpf_hdr h;
		memcpy(&h, buf, sizeof(h));
		KT_EXPECT_EQ(h.bh_datalen, ext + c.want);
	}
	for (int f : fd)
		bpf_close(f);
}

KTEST(Bpf, UnitsOfMedia56TakeTheirTypeFromTheUnderlyingName)
{
	struct ifd_t *d = device("vt-0/0/0", 3, 56, { 0, 1, 2, 3, 4, 5 });
	struct ifl_encaps_opts opts[5] = {};
	const char *under[] = { "at-1/0/0", "ge-0/0/3", "xe-0/0/1", "so-2/0/0", "a" };
	for (int i = 0; i < 5; i++) {
		strlcpy(opts[i].underlying, under[i], sizeof(opts[i].underlying));
		ifl_find(d, (uint32_t)i + 1)->ifl_encaps_opts = &opts[i];
	}
	struct {
		const char *name;
		uint32_t dlt;
	} cases[] = {
		{ "vt-0/0/0", 167 },
		{ "vt-0/0/0.1", 168 },
		{ "vt-0/0/0.2", 167 },
		{ "vt-0/0/0.3", 167 },
		{ "vt-0/0/0.4", 178 },   // another name: the attach table's type stays
		{ "vt-0/0/0.5", 178 },
		{ "vt-0/0/0.0", 178 },   // no options
	};
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf10", &fd), 0);
	for (const auto &c : cases) {
		KT_ASSERT_EQ(set_if(fd, c.name), 0);
		uint32_t dlt = 0;
		KT_EXPECT_EQ(ioc_u32(fd, BIOCGDLT, 0, &dlt), 0);
		KT_EXPECT_EQ(dlt, c.dlt);
		if (dlt != c.dlt)
			printf("%s\n", c.name);
	}
	for (int i = 0; i < 5; i++)
		ifl_find(d, (uint32_t)i + 1)->ifl_encaps_opts = nullptr;
	bpf_close(fd);
}

KTEST(Bpf, WordTapsAndStackControlFrames)
{
	struct ifd_t *ge = device("ge-0/0/9", 3, 3, { 0, 4 });
	struct ifl_t *u4 = ifl_find(ge, 4);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf11", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "ge-0/0/9.4"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);

	// A packet behind a word: the word in host order, then the packet;
	// the caller's chain is left whole.
	struct mbuf *m = frame(40, 0x5e);
	bpf_mtap_word(bpf_if_of(u4, ge), m, 0x01020304, BPF_DIR_IN | BPF_DIR_NOL2, "test");
	KT_EXPECT_EQ(m->m_pkthdr.len, 40);
	KT_EXPECT_EQ(m->m_len, 40);
	m_freem(m);
	uint8_t buf[4096];
	word_capture wc;
	KT_ASSERT_EQ(read_word_capture(fd, buf, sizeof(buf), &wc), 0);
	KT_EXPECT_EQ(wc.flags, 0x83);
	KT_EXPECT_EQ(wc.word, 0x01020304u);
	KT_ASSERT_EQ(wc.len, 40u);
	KT_EXPECT_EQ(wc.after[0], 0x5e);
	const uint8_t *p = nullptr;
	uint32_t len = 0, ext = 0;
	// A null attachment taps nothing.
	m = frame(40, 0);
	bpf_mtap_word(nullptr, m, 2, BPF_DIR_IN, "test");
	m_freem(m);

	// Stack-control frames of the unit reach its listener before the
	// raw sockets.
	m = frame(64, 0x42);
	m->m_pkthdr.rcvidx = u4->ifl_index;
	KT_ASSERT_EQ(kccp_proto_input(m), 0);
	int error = EAGAIN;
	for (int i = 0; i < 500 && error == EAGAIN; i++) {
		error = read_first(fd, buf, sizeof(buf), &p, &len);
		if (error == EAGAIN)
			kt_settle();
	}
	KT_ASSERT_EQ(error, 0);
	ext = 6 + be16dec(p + 4);
	KT_EXPECT_EQ(p[3], 0x81);
	KT_EXPECT_EQ(len, ext + 64);
	KT_EXPECT_EQ(p[ext], 0x42);
	bpf_close(fd);
}
