// Capture taps: random packets, cut into mbufs where the input says, tapped
// on a device of the host-packet path (whose chassis-transport and
// host-packet headers the tap reads) or on the management device "ms0"
// (whose received packets are widened to the link header the packet
// header's second protocol word names, a random place in front of the
// data), with random direction flags and unit indexes, for one listener
// without filter on each. Every record a listener keeps must lie inside its
// buffer, and the tapped chain must come back as it was.
//
// Input: [dir][rcvidx pick, bit 7: ms0][fwdidx pick; ms0: bytes in front
// of the data][first cut][second cut; ms0: how far before the data the
// link header is said to begin][packet...]
#include "sys/event.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t MAX_PACKET = 2048, BUFSIZE = 4096;

struct ifd_t *fz_ifd;
struct bpfdesc *fz_d;
struct ifd_t *fz_ms0;
struct bpfdesc *fz_ms0_d;
uint32_t fz_units[2];

struct bpfdesc *fz_listener(struct ifd_t *d)
{
	auto *b = static_cast<struct bpfdesc *>(malloc(sizeof(struct bpfdesc), M_BPF, M_WAITOK | M_ZERO));
	b->bd_bufsize = BUFSIZE;
	b->bd_seesent = 1;
	b->bd_sbuf = static_cast<uint8_t *>(malloc(BUFSIZE, M_BPF, M_WAITOK));
	b->bd_fbuf = static_cast<uint8_t *>(malloc(BUFSIZE, M_BPF, M_WAITOK));
	mtx_init(&b->bd_mtx, "fzbpf", "bpf cdev lock", MTX_DEF);
	callout_init(&b->bd_callout, 0);
	knlist_init(&b->bd_sel.si_note, &b->bd_mtx, nullptr, nullptr, nullptr);
	struct bpf_if *bp = bpfifdattach(d);
	if (bp == nullptr)
		panic("fuzz_bpf_tap: no attachment");
	bpf_attachd(b, bp);
	return b;
}

struct ifd_t *fz_device(const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_kind = 3;
	d->ifd_media.ifm_type = 3;
	d->ifd_media.ifm_hdrlen = 14;
	return d;
}

void fz_setup(void)
{
	struct ifd_t *d = fz_device("fzbpf0");
	// A device index of the host-packet path.
	static const uint16_t idx[] = { 2, 3, 7, 8 };
	for (uint16_t i : idx)
		if (ifd_get_by_index(i) == nullptr) {
			d->ifd_index = i;
			break;
		}
	if (ifd_attach(d) != 0)
		panic("fuzz_bpf_tap: no device");
	for (int u = 0; u < 2; u++) {
		auto *l = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_TEMP, M_WAITOK | M_ZERO));
		l->ifl_subunit = (uint32_t)u * 3;
		if (ifl_attach(d, l, 0, 1) != 0)
			panic("fuzz_bpf_tap: no unit");
		fz_units[u] = l->ifl_index;
	}
	fz_ifd = d;
	fz_d = fz_listener(d);
	struct ifd_t *ms = fz_device("ms0");
	ms->ifd_media.ifm_porttype = 102;
	if (ifd_attach(ms) != 0)
		panic("fuzz_bpf_tap: no management device");
	fz_ms0 = ms;
	fz_ms0_d = fz_listener(ms);
}

uint32_t pick(uint8_t v)
{
	switch (v & 3) {
	case 0: return 0;
	case 1: return fz_units[0];
	case 2: return fz_units[1];
	default: return 0x01000000u | v;
	}
}

// lead: bytes left free in front of the first mbuf's data.
struct mbuf *fz_chain(const uint8_t *p, uint32_t len, uint32_t cut1, uint32_t cut2, uint32_t lead)
{
	struct mbuf *head = m_gethdr(M_WAITOK, MT_DATA), *m = head;
	head->m_pkthdr.len = (int32_t)len;
	head->m_data += (ptrdiff_t)lead;
	uint32_t first = (uint32_t)MHLEN - lead;
	uint32_t room = cut1 < first ? cut1 : first;
	for (int i = 0;; i++) {
		uint32_t n = room < len ? room : len;
		memcpy(mtod(m, uint8_t *), p, n);
		m->m_len = (int32_t)n;
		p += n;
		len -= n;
		if (len == 0)
			break;
		struct mbuf *next = m_get(M_WAITOK, MT_DATA);
		m->m_next = next;
		m = next;
		room = i == 0 ? (cut2 ? cut2 : 1) : (uint32_t)MLEN;
	}
	return head;
}

// Every record inside the buffer's bytes.
void fz_check(const uint8_t *buf, int32_t len)
{
	for (uint32_t off = 0; off < (uint32_t)len;) {
		struct bpf_hdr h;
		if (off + sizeof(h) > (uint32_t)len)
			panic("fuzz_bpf_tap: a record head past the buffer");
		memcpy(&h, buf + off, sizeof(h));
		if (h.bh_caplen > h.bh_datalen || off + h.bh_hdrlen + h.bh_caplen > (uint32_t)len)
			panic("fuzz_bpf_tap: a record past the buffer");
		off = bpf_wordalign(off + h.bh_hdrlen + h.bh_caplen);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 5)
		return 0;
	if (fz_ifd == nullptr)
		fz_setup();
	uint16_t dir = data[0];
	uint32_t rcv = pick(data[1]), fwd = pick(data[2]);
	uint32_t cut1 = data[3] % (MHLEN + 1), cut2 = data[4] % (MLEN + 1);
	const uint8_t *pkt = data + 5;
	uint32_t len = (uint32_t)(size - 5);
	if (len > MAX_PACKET)
		len = MAX_PACKET;
	if (len == 0)
		return 0;
	bool ms = (data[1] & 0x80) != 0;
	uint32_t lead = ms ? data[2] & 0x3f : 0;
	struct mbuf *m = fz_chain(pkt, len, cut1, cut2, lead);
	m->m_pkthdr.rcvidx = rcv;
	m->m_pkthdr.fwdidx = fwd;
	// The link header is said to begin anywhere up to 127 bytes before the
	// data, inside the mbuf's storage or not.
	if (ms)
		m->m_pkthdr.proto[1] = (uint32_t)((uintptr_t)mtod(m, uint8_t *) - (data[4] & 0x7f));
	struct ifd_t *ifd = ms ? fz_ms0 : fz_ifd;
	mtx_lock(&Giant);
	bpf_ifdmtap(ifd, m, dir);
	bpf_ifdtap(ifd, pkt, len, dir);
	mtx_unlock(&Giant);
	if (mtod(m, char *) != m_storage(m) + lead)
		panic("fuzz_bpf_tap: the tapped chain's data moved");
	uint8_t *back = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
	if (m->m_pkthdr.len != (int32_t)len)
		panic("fuzz_bpf_tap: the tapped chain changed length");
	m_copydata(m, 0, (int)len, back);
	if (memcmp(back, pkt, len) != 0)
		panic("fuzz_bpf_tap: the tapped chain changed");
	free(back, M_TEMP);
	m_freem(m);

	struct bpfdesc *const listeners[] = { fz_d, fz_ms0_d };
	for (struct bpfdesc *d : listeners) {
		mtx_lock(&d->bd_mtx);
		fz_check(d->bd_sbuf, d->bd_slen);
		if (d->bd_hbuf != nullptr)
			fz_check(d->bd_hbuf, d->bd_hlen);
		reset_d(d);
		mtx_unlock(&d->bd_mtx);
	}
	return 0;
}
