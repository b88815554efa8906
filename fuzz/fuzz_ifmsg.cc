// Interface requests against the booted kernel: every input becomes one
// device, unit, family or address message written to a routing socket
// through rts_output, with fields, names and operation from the input, so
// that the handlers, the interface model, the reports to a subscribed
// daemon and the ifstate stream of a reading daemon all run. Objects made
// by one input stay for the next, so later inputs change and delete them.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared; a crash, a panic or a sanitizer report is a
// finding.
//
// The kernel starts each run with an inet family on unit 0 of "ge-0/0/0"
// (an Ethernet port of the board's own driver), so that address messages
// reach the IPv4 family's address request.
//
// Input: [mode][op][fields: 24 bytes][name length][name bytes...]
//        then, for an address: three prefixes (destination, local,
//        broadcast), each [length in bits][4 bytes]
//   mode bits 0-1: message type 5 + n (device, unit, family, address);
//   bit 2: TLV instead of IDR; bit 3: the name is sent as it is (no
//   terminator added); bit 4: the reader drains its stream afterwards;
//   bit 5: header flag 0x08 (generation check); bit 6: a device message
//   carries the bytes after the name as its link-level address (what a
//   point change of the station address reads)
//   fields: device index (2), unit (4), ifl index (4), family (1),
//   generation (4), related device (2), change flags (4), flags (3)
#include "fuzz/kfuzz_rtsock.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/rtsmsg.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

// Socket options of the routing socket (its options header and the
// interface requests' header cannot share a file).
constexpr int FZ_ROUTE_FLAGS = 1, FZ_ROUTE_ASYNC_MODE = 7;
constexpr uint32_t FZ_ASYNC_IFSTATE = 0x1;

struct socket *fz_writer, *fz_watcher, *fz_reader;

struct socket *fz_socket(void)
{
	struct socket *so;
	if (socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_ifmsg: no routing socket");
	return so;
}

int fz_setopt(struct socket *so, int name, const void *val, size_t len) { return kfuzz_rts_setopt(so, name, val, len); }

void fz_setup(void)
{
	ifreqtest::register_types();
	fz_writer = fz_socket();
	// Another daemon subscribed to the four topics.
	fz_watcher = fz_socket();
	sotortcb(fz_watcher)->rtcb_pid += 1000;
	uint8_t flags[8];
	le64enc(flags, 0x3f);
	if (fz_setopt(fz_watcher, FZ_ROUTE_FLAGS, flags, 8) != 0)
		panic("fuzz_ifmsg: subscription");
	// A daemon reading the ifstate stream.
	fz_reader = fz_socket();
	uint8_t mode[4];
	le32enc(mode, FZ_ASYNC_IFSTATE);
	le64enc(flags, 0xf);
	if (fz_setopt(fz_reader, FZ_ROUTE_ASYNC_MODE, mode, 4) != 0 || fz_setopt(fz_reader, FZ_ROUTE_FLAGS, flags, 8) != 0)
		panic("fuzz_ifmsg: stream reader");
}

// Kernel memory for one input's record, released after the send.
uint8_t fz_arena[8192] __attribute__((aligned(8)));
uint32_t fz_used;

void *fz_mem(uint32_t n)
{
	n = (n + 7) & ~7u;
	if (fz_used + n > sizeof(fz_arena))
		return nullptr;
	void *p = fz_arena + fz_used;
	fz_used += n;
	bzero(p, n);
	return p;
}

void fz_name(idl_bytes *b, const uint8_t *name, uint32_t len, bool raw)
{
	uint32_t n = raw ? len : len + 1;
	uint8_t *p = (uint8_t *)fz_mem(n + 1);
	if (p == nullptr || n == 0)
		return;
	memcpy(p, name, len);
	b->ptr.set(p);
	b->len = n;
}

void fz_hdr(rts_hdr_rec *h, uint8_t type, uint8_t op, uint8_t flags, uint8_t version, uint32_t size)
{
	h->version = version;
	h->type = type;
	h->op = op;
	h->flags = flags;
	h->msglen = size;
	h->seq = 1;
}

void fz_drain(struct socket *so) { kfuzz_rts_drain(so); }

// Encodes one message and writes it to the routing socket; the result is
// 0 or an errno, and the request state must be gone after it.
int fz_send(uint8_t type, void *rec, bool tlv)
{
	rts_msg_rec msg = {};
	msg.rts_msg_type = type;
	msg.member.set(rec);
	static uint8_t buf[16384];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, sizeof(buf)) : idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		return EINVAL;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	int error = fz_writer->so_proto->pr_usrreqs->pru_send(fz_writer, 0, m, nullptr, nullptr, curthread);
	if (error < 0 || error > 200)
		panic("fuzz_ifmsg: result %d", error);
	routecb_t *rtcb = sotortcb(fz_writer);
	if (current_rtcb != nullptr || rtcb->rtcb_idl_msg != nullptr || rtcb->rtcb_type != 0 || rtcb->rtcb_op != 0)
		panic("fuzz_ifmsg: request state left behind");
	return error;
}

// A prefix of up to 32 bits from the input.
void fz_prefix(prefix_rec *p, const uint8_t *in)
{
	p->plen = in[0];
	uint8_t *a = (uint8_t *)fz_mem(4);
	if (a == nullptr)
		return;
	memcpy(a, in + 1, 4);
	p->addr.ptr.set(a);
	p->addr.len = 4;
}

// The port, its unit 0 and the unit's inet family, as a daemon makes them.
void fz_inet_port(void)
{
	static const uint8_t port[] = "ge-0/0/0";
	fz_used = 0;
	auto *d = (ifdev_msg_rec *)fz_mem(sizeof(ifdev_msg_rec));
	fz_hdr(&d->hdr, RTS_TYPE_IFD, RTM_ADD, 0, RTS_IFD_VERSION, sizeof(*d));
	fz_name(&d->name, port, sizeof(port) - 1, false);
	// A device is made only with its media record.
	auto *media = (ifmedia_rec *)fz_mem(sizeof(ifmedia_rec));
	if (media != nullptr) {
		d->media.ptr.set(media);
		d->media.count = 1;
	}
	int e1 = fz_send(RTS_TYPE_IFD, d, false);
	fz_used = 0;
	auto *l = (ifl_msg_rec *)fz_mem(sizeof(ifl_msg_rec));
	fz_hdr(&l->hdr, RTS_TYPE_IFL, RTM_ADD, 0, RTS_IFL_VERSION, sizeof(*l));
	fz_name(&l->devname, port, sizeof(port) - 1, false);
	l->v22 = 255;   // no logical router
	int e2 = fz_send(RTS_TYPE_IFL, l, false);
	fz_used = 0;
	auto *f = (iff_msg_rec *)fz_mem(sizeof(iff_msg_rec));
	fz_hdr(&f->hdr, RTS_TYPE_IFF, RTM_ADD, 0, RTS_IFF_VERSION, sizeof(*f));
	fz_name(&f->devname, port, sizeof(port) - 1, false);
	f->af = 2;
	int e3 = fz_send(RTS_TYPE_IFF, f, false);
	if (e1 != 0 || e2 != 0 || e3 != 0)
		panic("fuzz_ifmsg: inet port %d %d %d", e1, e2, e3);
	sbflush(&fz_writer->so_rcv);
	sbflush(&fz_watcher->so_rcv);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_writer == nullptr) {
		fz_setup();
		fz_inet_port();
	}
	if (size < 27 || size > 4096)
		return 0;
	uint8_t mode = data[0], op = data[1];
	const uint8_t *f = data + 2;
	uint32_t namelen = data[26];
	const uint8_t *name = data + 27;
	if (namelen > size - 27)
		namelen = (uint32_t)(size - 27);
	bool raw = (mode & 8) != 0;
	uint8_t hflags = (mode & 0x20) ? 0x08 : 0;
	uint16_t devidx = le16dec(f);
	uint32_t unit = le32dec(f + 2), ifl_index = le32dec(f + 6), gen = le32dec(f + 11);
	uint8_t af = f[10];
	uint16_t rel = le16dec(f + 15);
	uint32_t chg = le32dec(f + 17);
	uint32_t flags = f[21] | (uint32_t)f[22] << 8 | (uint32_t)f[23] << 16;

	fz_used = 0;
	uint8_t type = (uint8_t)(RTS_TYPE_IFD + (mode & 3));
	void *rec = nullptr;
	switch (type) {
	case RTS_TYPE_IFD: {
		auto *m = (ifdev_msg_rec *)fz_mem(sizeof(ifdev_msg_rec));
		fz_hdr(&m->hdr, type, op, hflags, RTS_IFD_VERSION, sizeof(*m));
		m->devidx = devidx;
		m->generation = gen;
		m->rel_devidx = rel;
		m->chg_flags = chg;
		m->pc_flags = flags;
		m->attr = flags;
		fz_name(&m->name, name, namelen, raw);
		const size_t rest = size - 27 - namelen;
		auto *sa = (mode & 0x40) && rest != 0 ? (sockaddr_idl_rec *)fz_mem(sizeof(sockaddr_idl_rec)) : nullptr;
		// the record's own length byte may claim more than the input holds
		auto *bytes = sa != nullptr ? (uint8_t *)fz_mem(256) : nullptr;
		if (bytes != nullptr) {
			memset(bytes, 0, 256);
			memcpy(bytes, name + namelen, rest < 256 ? rest : 256);
			sa->sa.set(bytes);
			m->lladdr1.ptr.set(sa);
			m->lladdr1.count = 1;
		}
		auto *media = (ifmedia_rec *)fz_mem(sizeof(ifmedia_rec));
		if (media != nullptr && (flags & 1) == 0) {
			media->fpc_slot = (uint8_t)(flags >> 8);
			media->porttype = (uint16_t)(flags >> 16);
			m->media.ptr.set(media);
			m->media.count = 1;
		}
		rec = m;
		break;
	}
	case RTS_TYPE_IFL: {
		auto *m = (ifl_msg_rec *)fz_mem(sizeof(ifl_msg_rec));
		fz_hdr(&m->hdr, type, op, hflags, RTS_IFL_VERSION, sizeof(*m));
		m->devidx = devidx;
		m->subunit = unit;
		m->ifl_index.index = ifl_index;
		m->generation = gen;
		m->chg_flags = chg;
		m->flags = flags;
		m->v22 = af;
		fz_name(&m->devname, name, namelen, raw);
		rec = m;
		break;
	}
	case RTS_TYPE_IFF: {
		auto *m = (iff_msg_rec *)fz_mem(sizeof(iff_msg_rec));
		fz_hdr(&m->hdr, type, op, hflags, RTS_IFF_VERSION, sizeof(*m));
		m->devidx = devidx;
		m->subunit = unit;
		m->ifl_index.index = ifl_index;
		m->af = af;
		m->generation = gen;
		m->chg_flags = chg;
		m->rtb_idx = (uint16_t)flags;
		fz_name(&m->devname, name, namelen, raw);
		rec = m;
		break;
	}
	default: {
		auto *m = (ifa_msg_rec *)fz_mem(sizeof(ifa_msg_rec));
		fz_hdr(&m->hdr, type, op, hflags, RTS_IFA_VERSION, sizeof(*m));
		m->devidx = devidx;
		m->subunit = unit;
		m->ifl_index.index = ifl_index;
		m->af = af;
		m->generation = gen;
		m->flags = (uint16_t)flags;
		fz_name(&m->devname, name, namelen, raw);
		const uint8_t *pfx = name + namelen;
		if (size >= (size_t)(pfx - data) + 15) {
			fz_prefix(&m->dst, pfx);
			fz_prefix(&m->local, pfx + 5);
			fz_prefix(&m->bcast, pfx + 10);
		}
		rec = m;
		break;
	}
	}
	(void)fz_send(type, rec, (mode & 4) != 0);
	sbflush(&fz_writer->so_rcv);
	sbflush(&fz_watcher->so_rcv);
	if (mode & 0x10)
		fz_drain(fz_reader);
	return 0;
}
