// CLNP segmentation of datagrams too long for a unit, and reassembly of
// the segments addressed to this system.
#include "sys/netiso/clnp.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/ip_var.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace {

// The segmentation part of a header whose addresses were checked by the
// caller; -1 when the header has none.
int segpart_offset(const uint8_t *h, int hlen)
{
	// Steps over both address fields, checking that each length byte lies in the header before
	// using it. With two 20-byte addresses the part starts at 9 + 21 + 21 = 51 and needs a header
	// of at least 57 bytes.
	int off = CLNP_FIXED_LEN;
	if (off >= hlen || off + 1 + h[off] >= hlen)
		return -1;
	off += 1 + h[off];
	if (off + 1 + h[off] > hlen)
		return -1;
	off += 1 + h[off];
	return off + (int)sizeof(struct clnp_segment) <= hlen ? off : -1;
}

void put16(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

uint16_t get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

void free_frames(struct mbuf *f)
{
	while (f != nullptr) {
		struct mbuf *n = f->m_nextpkt;
		f->m_nextpkt = nullptr;
		m_freem(f);
		f = n;
	}
}

} // namespace

int clnp_fragment(struct mbuf *m, int flags, int mtu, int l2len, const uint8_t *l2hdr, struct mbuf **out)
{
	*out = nullptr;
	// m_pullup frees the chain when it fails, so there is nothing left to free here.
	if (m->m_len < CLNP_FIXED_LEN && (m = m_pullup(m, CLNP_FIXED_LEN)) == nullptr) {
		clnp_stat[CNS_ODROPPED]++;
		return ENOBUFS;
	}
	const int hlen = mtod(m, const struct clnp_fixed *)->cnf_hdr_len;
	if (hlen < CLNP_HDR_MIN || (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		clnp_stat[CNS_ODROPPED]++;
		return ENOBUFS;
	}
	uint8_t hdr[CLNP_HDR_MAX];
	memcpy(hdr, mtod(m, const uint8_t *), (size_t)hlen);
	// Data per segment, rounded down to a multiple of 8 so that the following offsets stay on
	// 8-byte steps. An MTU of 1492 and a 57-byte header leave 1435, cut to 1432.
	const int size = mtu > hlen ? ((mtu - hlen) / 8) * 8 : 0;
	const int segoff = segpart_offset(hdr, hlen);
	if (!(hdr[4] & CNF_SEG_OK) || segoff < 0 || size < 8 || l2len < 0 || l2len + hlen > MCLBYTES) {
		clnp_stat[CNS_CANTFRAG]++;
		clnp_discard(m, GEN_SEGNEEDED);
		return EMSGSIZE;
	}
	const int data = m_datalen(m) - hlen;
	// m may itself be a segment. Its own offset is added to each new one, and its more-segments
	// flag is passed to the last piece: 800 bytes at offset 1440 cut by 400 give offsets 1440 and
	// 1840, both flagged when m was.
	const uint16_t base = get16(hdr + segoff + 2);
	const uint8_t more = hdr[4] & CNF_MORE_SEGS;
	struct mbuf *first = nullptr, *prevf = nullptr;
	// The second condition lets a datagram without data through once, giving a single frame of
	// headers only.
	for (int done = 0; done < data || done == 0; done += size) {
		const int k = data - done < size ? data - done : size;
		const bool last = done + k >= data;
		// Link header and CLNP header must be contiguous in the first mbuf, so a cluster is taken
		// when they don't fit a plain header mbuf.
		struct mbuf *f = l2len + hlen > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR)
						       : m_gethdr(M_NOWAIT, MT_DATA);
		if (f != nullptr && !m_dup_pkthdr(f, m, M_NOWAIT)) {
			m_freem(f);
			f = nullptr;
		}
		// Starts behind the original header, because each frame gets its own edited copy of it.
		struct mbuf *d = f != nullptr && k > 0 ? m_copym(m, hlen + done, k, M_NOWAIT) : nullptr;
		if (f == nullptr || (k > 0 && d == nullptr)) {
			if (f != nullptr)
				m_freem(f);
			// All or nothing: the frames built so far go too, since the receiver could not
			// complete the datagram from a part of them.
			free_frames(first);
			m_freem(m);
			clnp_stat[CNS_CANTFRAG]++;
			return ENOBUFS;
		}
		uint8_t *p = mtod(f, uint8_t *);
		if (l2len > 0)
			memcpy(p, l2hdr, (size_t)l2len);
		uint8_t *h = p + l2len;
		memcpy(h, hdr, (size_t)hlen);
		h[4] = (uint8_t)((h[4] & ~CNF_MORE_SEGS) | (last ? more : CNF_MORE_SEGS));
		put16(h + 5, (uint32_t)(hlen + k));
		put16(h + segoff + 2, (uint32_t)(base + done));
		f->m_len = l2len + hlen;
		f->m_next = d;
		f->m_pkthdr.len = l2len + hlen + k;
		if (!(flags & CLNP_NO_CKSUM)) {
			// The checksum routine expects the CLNP header at the start of the mbuf's data, so the
			// link header is hidden for the call and uncovered afterwards.
			f->m_data += l2len;
			f->m_len -= l2len;
			iso_gen_csum(f, CLNP_CKSUM_OFF, hlen);
			f->m_data -= l2len;
			f->m_len += l2len;
		}
		clnp_stat[CNS_FRAGMENTS]++;
		if (prevf != nullptr)
			prevf->m_nextpkt = f;
		else
			first = f;
		prevf = f;
		if (last)
			break;
	}
	m_freem(m);
	clnp_stat[CNS_FRAGMENTED]++;
	*out = first;
	return 0;
}

// Hands the frames to send one by one. After the first error the remaining frames are freed unsent
// and that error is returned; an empty list gives 0. The caller keeps no frame in either case.
int clnp_flush(struct mbuf *frames, int adjust, int (*send)(void *, struct mbuf *), void *arg)
{
	int e = 0;
	while (frames != nullptr) {
		struct mbuf *f = frames;
		frames = f->m_nextpkt;
		// Unlinked before it is handed over, as the frame belongs to send from then on.
		f->m_nextpkt = nullptr;
		if (e != 0) {
			m_freem(f);
			continue;
		}
		if (adjust != 0)
			m_adj(f, adjust);
		e = send(arg, f);
	}
	return e;
}

// Reassembly: one list per datagram, its kept segments ordered by their
// first byte and never overlapping.
namespace {

// Both bounds are inclusive data offsets: 500 bytes at offset 1440 are kept as 1440 to 1939.
struct clnp_frag {
	uint16_t cfr_first, cfr_last;
	struct mbuf *cfr_data;      // data bytes only
	struct clnp_frag *cfr_next;
};

// A datagram being put together, found by its identifier and both addresses. The list owns the
// saved header and the data of its records.
struct clnp_fragl {
	struct iso_nsap cfl_src, cfl_dst;
	uint16_t cfl_id;
	uint8_t cfl_ttl;            // slow-timeout ticks left
	uint16_t cfl_last;          // last data byte of the whole datagram
	struct mbuf *cfl_orighdr;   // the first received segment's header
	struct clnp_frag *cfl_frags;
	struct clnp_fragl *cfl_next;
};

struct clnp_fragl *clnp_frags;

// Drops an unfinished datagram and unlinks it. The counter rises once per kept record and once
// more for the saved header. The next list is returned, read before the free, so that a walk can
// go on from it.
struct clnp_fragl *clnp_freefrags(struct clnp_fragl *cfh)
{
	for (struct clnp_frag *f = cfh->cfl_frags, *n; f != nullptr; f = n) {
		n = f->cfr_next;
		m_freem(f->cfr_data);
		free(f, M_TEMP);
		clnp_stat[CNS_FRAGDROPPED]++;
	}
	m_freem(cfh->cfl_orighdr);
	clnp_stat[CNS_FRAGDROPPED]++;
	for (struct clnp_fragl **pp = &clnp_frags; *pp != nullptr; pp = &(*pp)->cfl_next)
		if (*pp == cfh) {
			*pp = cfh->cfl_next;
			break;
		}
	struct clnp_fragl *next = cfh->cfl_next;
	free(cfh, M_TEMP);
	return next;
}

void drop_frag(struct clnp_frag *f)
{
	m_freem(f->cfr_data);
	free(f, M_TEMP);
}

// Keeps the segment's data in the list; false when nothing of it was new.
bool clnp_insert_frag(struct clnp_fragl *cfh, struct mbuf *m, int hlen, const struct clnp_segpart *seg)
{
	const int dlen = m_datalen(m) - hlen;
	// data past the datagram's end would keep it from ever completing
	int first = seg->off, last = first + dlen - 1;
	if (last > cfh->cfl_last)
		last = cfh->cfl_last;
	// An empty segment, or one that starts behind the datagram's last byte, adds nothing.
	if (dlen <= 0 || first > last) {
		m_freem(m);
		return false;
	}
	struct clnp_frag *prev = nullptr, *next = cfh->cfl_frags;
	bool covered = false;
	// Afterwards prev is the last record starting at or before the new segment and next the first
	// one starting behind it, so only these two need to be compared with its start.
	while (next != nullptr && next->cfr_first <= first) {
		prev = next;
		next = next->cfr_next;
	}
	if (prev != nullptr && prev->cfr_last >= first) {
		if (prev->cfr_last >= last) {
			m_freem(m);
			return false;
		}
		// the new segment wins the overlap; a previous record it covers
		// from its start goes
		if (prev->cfr_first == first) {
			covered = true;
		} else {
			// A negative count trims the tail. With 0 to 799 kept and a new segment from 400, the
			// last 400 bytes go and the record ends at 399.
			m_adj(prev->cfr_data, -(prev->cfr_last - first + 1));
			prev->cfr_last = (uint16_t)(first - 1);
		}
	}
	// Towards the following record the kept bytes stay and the new segment is shortened: 0 to 1439
	// in front of a record starting at 1000 becomes 0 to 999.
	if (next != nullptr && next->cfr_first <= last)
		last = next->cfr_first - 1;
	if (first > last) {
		m_freem(m);
		return false;
	}
	auto *f = static_cast<struct clnp_frag *>(malloc(sizeof(struct clnp_frag), M_TEMP, M_NOWAIT | M_ZERO));
	// Copies only the range left after trimming, without the header; m itself can then go whether
	// or not the copy succeeded.
	struct mbuf *d = f != nullptr ? m_copym(m, hlen, last - first + 1, M_NOWAIT) : nullptr;
	m_freem(m);
	if (d == nullptr) {
		if (f != nullptr)
			free(f, M_TEMP);
		clnp_stat[CNS_FRAGDROPPED]++;
		return false;
	}
	f->cfr_first = (uint16_t)first;
	f->cfr_last = (uint16_t)last;
	f->cfr_data = d;
	f->cfr_next = next;
	// The new record takes prev's place in the chain before prev is freed, so the list never
	// points at freed memory.
	if (covered) {
		struct clnp_frag **pp = &cfh->cfl_frags;
		while (*pp != prev)
			pp = &(*pp)->cfr_next;
		*pp = f;
		drop_frag(prev);
	} else if (prev != nullptr) {
		prev->cfr_next = f;
	} else {
		cfh->cfl_frags = f;
	}
	return true;
}

// Joins neighbouring records and returns the whole datagram once a single record runs from 0 to
// cfl_last; otherwise null, with the joins kept for the next call. The list is unlinked and freed
// on success. Completeness rests on the stored total, not on the more-segments flag.
struct mbuf *clnp_comp_pdu(struct clnp_fragl *cfh)
{
	struct clnp_frag *f = cfh->cfl_frags;
	while (f != nullptr && f->cfr_next != nullptr) {
		struct clnp_frag *n = f->cfr_next;
		// A gap: joining goes on from the record behind it. Records 0 to 1439 and 1440 to 2879
		// have none and become 0 to 2879.
		if (n->cfr_first != f->cfr_last + 1) {
			f = n;
			continue;
		}
		m_cat(f->cfr_data, n->cfr_data);
		f->cfr_last = n->cfr_last;
		f->cfr_next = n->cfr_next;
		// Only the record is freed; its data now hangs on f.
		free(n, M_TEMP);
	}
	f = cfh->cfl_frags;
	if (f == nullptr || f->cfr_first != 0 || f->cfr_last != cfh->cfl_last || f->cfr_next != nullptr)
		return nullptr;
	struct mbuf *h = cfh->cfl_orighdr;
	m_cat(h, f->cfr_data);
	h->m_pkthdr.len = m_datalen(h);
	free(f, M_TEMP);
	cfh->cfl_frags = nullptr;
	cfh->cfl_orighdr = nullptr;
	for (struct clnp_fragl **pp = &clnp_frags; *pp != nullptr; pp = &(*pp)->cfl_next)
		if (*pp == cfh) {
			*pp = cfh->cfl_next;
			break;
		}
	free(cfh, M_TEMP);
	return h;
}

// Starts a list from whichever segment arrives first, which need not be the one at offset 0. m
// stays the caller's on success and on failure.
struct clnp_fragl *clnp_newpkt(struct mbuf *m, int hlen, const struct iso_nsap *src, const struct iso_nsap *dst,
    const struct clnp_segpart *seg)
{
	auto *cfh = static_cast<struct clnp_fragl *>(malloc(sizeof(struct clnp_fragl), M_TEMP, M_NOWAIT | M_ZERO));
	struct mbuf *h = cfh == nullptr ? nullptr
	    : hlen > MHLEN		    ? m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR)
					    : m_gethdr(M_NOWAIT, MT_DATA);
	if (h != nullptr && !m_dup_pkthdr(h, m, M_NOWAIT)) {
		m_freem(h);
		h = nullptr;
	}
	if (h == nullptr) {
		if (cfh != nullptr)
			free(cfh, M_TEMP);
		return nullptr;
	}
	memcpy(mtod(h, uint8_t *), mtod(m, const uint8_t *), (size_t)hlen);
	h->m_len = h->m_pkthdr.len = hlen;
	cfh->cfl_src = *src;
	cfh->cfl_dst = *dst;
	cfh->cfl_id = seg->id;
	cfh->cfl_ttl = mtod(m, const struct clnp_fixed *)->cnf_ttl;
	// A total of 3000 with a 57-byte header makes 2942 the last data byte. clnp_reass has refused
	// totals not above the header length, so this cannot go below zero.
	cfh->cfl_last = (uint16_t)(seg->tot_len - hlen - 1);
	cfh->cfl_orighdr = h;
	cfh->cfl_next = clnp_frags;
	clnp_frags = cfh;
	return cfh;
}

} // namespace

// Takes m in every case. Null means that the datagram is still incomplete or the segment was
// dropped, so the caller must not touch m again.
struct mbuf *clnp_reass(struct mbuf *m, const struct iso_nsap *src, const struct iso_nsap *dst,
    const struct clnp_segpart *seg)
{
	const int hlen = mtod(m, const struct clnp_fixed *)->cnf_hdr_len;
	// a total that leaves no data cannot be put together
	if (seg->tot_len <= hlen) {
		clnp_stat[CNS_FRAGDROPPED]++;
		m_freem(m);
		return nullptr;
	}
	struct clnp_fragl *cfh = clnp_frags;
	while (cfh != nullptr && !(cfh->cfl_id == seg->id && iso_addrmatch1(&cfh->cfl_src, src) &&
				    iso_addrmatch1(&cfh->cfl_dst, dst)))
		cfh = cfh->cfl_next;
	if (cfh == nullptr && (cfh = clnp_newpkt(m, hlen, src, dst, seg)) == nullptr) {
		clnp_stat[CNS_FRAGDROPPED]++;
		clnp_discard(m, GEN_CONGEST);
		return nullptr;
	}
	if (!clnp_insert_frag(cfh, m, hlen, seg))
		return nullptr;
	struct mbuf *pdu = clnp_comp_pdu(cfh);
	if (pdu == nullptr)
		return nullptr;
	uint8_t *h = mtod(pdu, uint8_t *);
	// The saved header still carries the length of one segment. It gets the full length first, as
	// the checksum made next covers that field.
	put16(h + 5, (uint32_t)pdu->m_pkthdr.len);
	iso_gen_csum(pdu, CLNP_CKSUM_OFF, h[1]);
	return pdu;
}

void clnp_slowtimo(void)
{
	for (struct clnp_fragl *cfh = clnp_frags; cfh != nullptr;) {
		// Guarded so that a lifetime that is already 0 does not wrap to 255; such a list expires
		// on this tick.
		if (cfh->cfl_ttl > 0)
			cfh->cfl_ttl--;
		if (cfh->cfl_ttl == 0) {
			clnp_stat[CNS_FRAGTIMEOUT]++;
			cfh = clnp_freefrags(cfh);
		} else {
			cfh = cfh->cfl_next;
		}
	}
}

void clnp_drain(void)
{
	// Ends because clnp_freefrags unlinks the head on each turn.
	while (clnp_frags != nullptr)
		clnp_freefrags(clnp_frags);
}

int clnp_frag_lists(void)
{
	int n = 0;
	for (struct clnp_fragl *cfh = clnp_frags; cfh != nullptr; cfh = cfh->cfl_next)
		n++;
	return n;
}

int iso_p2p_output_gate(struct rnh_t *nh, struct mbuf *m, int flags, uint64_t *(*drops)(struct ifd_t *),
    struct iff_t **iffp)
{
	constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFL_DOWN_BITS = 0x1 | 0x2, IFD_F_QUENCH = 0x200;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	*iffp = iff;
	// A next hop lacking its family, unit or device counts as down. The unit is stored in *iffp
	// before this test, so the caller gets it even on refusal.
	if (d == nullptr || (d->ifd_flags & IFD_DOWN_BITS) || (ifl->ifl_flags & IFL_DOWN_BITS)) {
		m_freem(m);
		return ENETDOWN;
	}
	if (d->ifd_flags & IFD_F_QUENCH) {
		if (uint64_t *n = drops != nullptr ? drops(d) : nullptr)
			(*n)++;
		m_freem(m);
		return ENOBUFS;
	}
	// Comes after the state checks, so a datagram refused above neither loses lifetime nor counts
	// as forwarded.
	if ((flags & RNH_OUT_FORWARD) && clnp_forward(nh, m) == 0)
		return 0;
	return ISO_OUT_SEND;
}

int iso_link_send(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t hl,
    int (*send)(void *, struct mbuf *), void *arg)
{
	struct ifl_t *ifl = iff->iff_ifl;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	m->m_nextpkt = nullptr;
	// The link header is not part of this comparison; the MTU limits the PDU alone.
	if ((uint32_t)m->m_pkthdr.len > iff->iff_mtu) {
		// Only CLNP has a segmentation part, and its first byte tells it from the other PDUs that
		// come this way.
		if (m->m_pkthdr.len < 1 || mtod(m, const uint8_t *)[0] != CLNP_NLPID) {
			m_freem(m);
			return EMSGSIZE;
		}
		struct mbuf *frames = nullptr;
		if (int e = clnp_fragment(m, 0, (int)iff->iff_mtu, (int)hl, hdr, &frames))
			return e;
		for (struct mbuf *p = frames; p != nullptr; p = p->m_nextpkt)
			p->m_pkthdr.fwdidx = ifl->ifl_index;
		return clnp_flush(frames, 0, send, arg);
	}
	// A failed prepend is treated as having used up m.
	if ((m = ip_link_prepend(m, (int)hl, hdr)) == nullptr)
		return ENOBUFS;
	return send(arg, m);
}
