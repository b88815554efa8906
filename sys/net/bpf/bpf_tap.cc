// Capture taps: interface code hands its packets to the listeners of the
// device's or the unit's attachment. Packets tapped as mbuf chains are seen
// behind the capture extension header, which names the device and unit
// (and, for host packets over the chassis transport, the interface the
// packet really belongs to).
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int16_t MT_BPF_EXT = 98;
constexpr uint16_t DEVTYPE_IRB = 80, DEVTYPE_MS = 102, DEVTYPE_RCVIDX = 116;
constexpr uint8_t MEDIA_STRIP4 = 44, MEDIA_STRIP4_B = 77;
constexpr uint8_t TNP_PROTO_HOSTPKT = 5;
constexpr uint32_t TTP_MIN = 20;   // host-packet header bytes read

uint16_t devtype(const struct ifd_t *ifd) { return ifd->ifd_media.ifm_porttype; }

uint8_t media_item(uint8_t media) { return media == 71 || media == 72 ? 1 : media; }

void plain_copy(const void *src, void *dst, uint32_t len) { bcopy(src, dst, len); }

uint32_t chain_len(const struct mbuf *m)
{
	uint32_t n = 0;
	for (; m != nullptr; m = m->m_next)
		n += (uint32_t)m->m_len;
	return n;
}

// The unit of a packet's index; the null index names none.
struct ifl_t *unit_of(uint32_t index) { return index != null_ifl_idx ? ifl_get_by_index(index) : nullptr; }

struct ifl_t *default_ifl(struct ifd_t *ifd) { return ifd != nullptr ? ifl_find(ifd, 0) : nullptr; }

bool is_host_path_ifd(uint16_t index) { return index == 0 || index == 2 || index == 3 || index == 7 || index == 8; }

bool is_ms0(const struct ifd_t *ifd) { return devtype(ifd) == DEVTYPE_MS && strcmp(ifd->ifd_name, "ms0") == 0; }

// The management device's received packets begin past their link header,
// which the packet header's second protocol word points at: the bytes a
// capture is widened by, 0 when the word names no place in front of the
// data of the first mbuf's own storage.
uint32_t ms0_widening(struct mbuf *m)
{
	if (!(m->m_flags & M_PKTHDR))
		return 0;
	uintptr_t link = m->m_pkthdr.proto[1];
	uintptr_t data = (uintptr_t)mtod(m, char *), start = (uintptr_t)m_storage(m);
	if (link == 0 || link < start || link >= data)
		return 0;
	return (uint32_t)(data - link);
}

// Items 7 and 8 for a host packet over the chassis transport; the copy the
// capture must use in *pkt when the headers had to be made contiguous.
// False when no copy could be had: nothing is captured then.
bool host_items(struct ifd_t **ifd, struct mbuf **pkt, struct mbuf **copy, uint8_t *area, uint32_t *pos)
{
	struct mbuf *m = *pkt;
	if (m->m_len <= ETHER_HDR_LEN)
		return true;
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t type = be16dec(p + ETHER_OFF_TYPE);
	if (type != ETHERTYPE_TNP) {
		log(LOG_DEBUG, "%s(): no TNP found (0x%04x)\n", "bpf_mtap", type);
		return true;
	}
	if (m->m_len < ETHER_HDR_LEN + 2)
		return true;
	uint8_t t0 = p[ETHER_HDR_LEN], t1 = p[ETHER_HDR_LEN + 1];
	if ((t0 & 0x0f) != TNP_PROTO_HOSTPKT || (t1 & 0x7f) != 0)
		return true;
	uint32_t ver = (t0 >> 4) & 0x3;
	uint32_t hlen = ver == 1 ? 8 : ver >= 2 ? 16 : 0;
	uint32_t need = ETHER_HDR_LEN + hlen + TTP_MIN;
	if ((uint32_t)m->m_len < need) {
		// A packet too short for the headers carries no more items.
		if (chain_len(m) < need)
			return true;
		struct mbuf *n = m_dup(m, M_NOWAIT);
		if (n != nullptr)
			n = m_pullup(n, (int)need);
		if (n == nullptr) {
			log(LOG_WARNING, "%s(): couldn't obtain mbuf for creating a writable copy\n", "bpf_mtap");
			return false;
		}
		if (*copy != nullptr)
			m_freem(*copy);
		*copy = *pkt = m = n;
		p = mtod(m, const uint8_t *);
	}
	const uint8_t *h = p + ETHER_HDR_LEN + hlen;
	struct ifd_t *hd = nullptr;
	struct ifl_t *hl = nullptr;
	if (h[0] == 2) {
		hd = static_cast<struct ifd_t *>(ift_lookup(&ifdevtable, be16dec(h + 6)));
		hl = default_ifl(hd);
	} else {
		hl = unit_of(be32dec(h + 4));
		hd = hl != nullptr ? hl->ifl_dev : nullptr;
	}
	if (hd == nullptr)
		return true;
	uint8_t v = hd->ifd_media.ifm_type;
	*pos = gen_wbe_tlv(BPF_EXT_TTP_IFD_MEDIATYPE, 1, &v, area, *pos);
	if (hl != nullptr) {
		v = hl->ifl_encaps;
		*pos = gen_wbe_tlv(BPF_EXT_TTP_IFL_ENCAPS, 1, &v, area, *pos);
	}
	*ifd = hd;
	return true;
}

} // namespace

void write_wbe_le(const void *value, uint8_t *dst, uint32_t len)
{
	if (len == 2) {
		uint16_t v;
		memcpy(&v, value, 2);
		le16enc(dst, v);
	} else if (len == 4) {
		uint32_t v;
		memcpy(&v, value, 4);
		le32enc(dst, v);
	} else
		memcpy(dst, value, len);
}

uint32_t gen_wbe_tlv(uint8_t type, uint8_t len, const void *value, uint8_t *area, uint32_t pos)
{
	if (pos + 2 + len > BPF_EXT_AREA_MAX)
		return pos;
	area[pos] = type;
	area[pos + 1] = len;
	if (type >= 3 && type <= 8)
		write_wbe_le(value, area + pos + 2, len);
	else
		memcpy(area + pos + 2, value, len);
	return pos + 2 + len;
}

void bpf_mtap(struct bpf_if *bp, struct mbuf *m, uint16_t dir)
{
	struct ifd_t *ifd = bpf_if_ifd(bp);
	struct ifl_t *ifl = bpf_if_ifl(bp);
	if (ifd == nullptr)
		return;
	if (!bp->bif_isifl) {
		if (!(dir & (BPF_DIR_IN | BPF_DIR_NOL2)))
			ifl = unit_of(m->m_pkthdr.fwdidx);
		else if ((dir & BPF_DIR_RCVIDX) || devtype(ifd) == DEVTYPE_RCVIDX)
			ifl = unit_of(m->m_pkthdr.rcvidx);
		if (ifl == nullptr)
			ifl = default_ifl(ifd);
	}

	// Some media put a 4-byte word in front of what they send: listeners
	// see the frame without it, the caller's packet keeps it.
	struct mbuf *pkt = m, *copy = nullptr;
	bool strip = false;
	if (!(dir & BPF_DIR_IN)) {
		uint8_t media = ifd->ifd_media.ifm_type;
		if (media == MEDIA_STRIP4 || media == MEDIA_STRIP4_B)
			strip = true;
		else if (devtype(ifd) == DEVTYPE_IRB) {
			struct ifl_t *r = unit_of(m->m_pkthdr.rcvidx);
			strip = r != nullptr && r->ifl_dev != nullptr && r->ifl_dev->ifd_media.ifm_type == MEDIA_STRIP4;
		}
	}
	if (strip) {
		copy = m_dup(m, M_NOWAIT);
		if (copy == nullptr) {
			log(LOG_WARNING, "%s(): couldn't obtain mbuf for creating a writable copy\n", "bpf_mtap");
			return;
		}
		m_adj(copy, 4);
		pkt = copy;
	}

	uint8_t hdr[BPF_EXT_HDRLEN + BPF_EXT_AREA_MAX];
	uint8_t *area = hdr + BPF_EXT_HDRLEN;
	uint32_t pos = 0;
	struct mbuf *hm = m_get(M_NOWAIT, MT_BPF_EXT);
	if (hm == nullptr)
		log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf extension encapsulation header\n", "bpf_mtap");
	else {
		memcpy(hdr, BPF_EXT_MAGIC, 3);
		hdr[3] = (uint8_t)dir;
		uint8_t v = media_item(ifd->ifd_media.ifm_type);
		pos = gen_wbe_tlv(BPF_EXT_IFD_MEDIATYPE, 1, &v, area, pos);
		if (ifl != nullptr) {
			v = ifl->ifl_encaps;
			pos = gen_wbe_tlv(BPF_EXT_IFL_ENCAPS, 1, &v, area, pos);
			pos = gen_wbe_tlv(BPF_EXT_IFD_IDX, 2, &ifd->ifd_index, area, pos);
			pos = gen_wbe_tlv(BPF_EXT_IFL_IDX, 4, &ifl->ifl_index, area, pos);
			if (ifl->ifl_subunit != 0)
				pos = gen_wbe_tlv(BPF_EXT_IFL_UNIT, 4, &ifl->ifl_subunit, area, pos);
		} else {
			if (is_ms0(ifd)) {
				v = 52;
				pos = gen_wbe_tlv(BPF_EXT_IFL_ENCAPS, 1, &v, area, pos);
			}
			pos = gen_wbe_tlv(BPF_EXT_IFD_IDX, 2, &ifd->ifd_index, area, pos);
		}
		if (is_host_path_ifd(ifd->ifd_index) && !host_items(&ifd, &pkt, &copy, area, &pos)) {
			m_free(hm);
			if (copy != nullptr)
				m_freem(copy);
			return;
		}
		if (pos != 0) {
			be16enc(hdr + 4, (uint16_t)pos);
			hdr[3] |= BPF_EXT_F_ITEMS;
			hm->m_len = (int32_t)(BPF_EXT_HDRLEN + pos);
		} else
			hm->m_len = 4;
		memcpy(mtod(hm, uint8_t *), hdr, (size_t)hm->m_len);
		hm->m_next = pkt;
	}
	struct mbuf *chain = hm != nullptr ? hm : pkt;

	if (!LIST_EMPTY(&bp->bif_dlist)) {
		uint32_t pktlen = chain_len(chain);
		uint32_t widen = (dir & BPF_DIR_IN) && is_ms0(ifd) ? ms0_widening(pkt) : 0;
		mtx_lock(&bp->bif_mtx);
		struct bpfdesc *d;
		LIST_FOREACH(d, &bp->bif_dlist, bd_next) {
			if (!d->bd_seesent && !(dir & BPF_DIR_IN))
				continue;
			mtx_lock(&d->bd_mtx);
			d->bd_rcount++;
			uint32_t slen = bpf_filter(d->bd_rfilter, chain, pktlen, 0);
			if (slen != 0) {
				d->bd_fcount++;
				if (widen != 0) {
					pkt->m_data -= (ptrdiff_t)widen;
					pkt->m_len += (int32_t)widen;
					pkt->m_pkthdr.len += (int32_t)widen;
				}
				uint32_t snap = slen > UINT32_MAX - widen ? UINT32_MAX : slen + widen;
				catchpacket(d, reinterpret_cast<const uint8_t *>(chain), pktlen + widen, snap, bpf_mcopy);
				if (widen != 0) {
					pkt->m_data += (ptrdiff_t)widen;
					pkt->m_len -= (int32_t)widen;
					pkt->m_pkthdr.len -= (int32_t)widen;
				}
			}
			mtx_unlock(&d->bd_mtx);
		}
		mtx_unlock(&bp->bif_mtx);
	}
	if (hm != nullptr) {
		hm->m_next = nullptr;
		m_free(hm);
	}
	if (copy != nullptr)
		m_freem(copy);
}

struct bpf_if *bpf_if_of(struct ifl_t *ifl, struct ifd_t *ifd)
{
	if (ifl != nullptr && ifl->ifl_bpf != nullptr)
		return ifl->ifl_bpf;
	return ifd != nullptr ? ifd->ifd_bpf : nullptr;
}

void bpf_mtap_word(struct bpf_if *bp, struct mbuf *m, uint32_t word, uint16_t dir, const char *fn)
{
	if (bp == nullptr)
		return;
	struct mbuf *h = m_gethdr(M_NOWAIT, MT_DATA);
	if (h == nullptr) {
		log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf encapsulation header\n", fn);
		return;
	}
	memcpy(mtod(h, uint8_t *), &word, sizeof(word));
	h->m_len = sizeof(word);
	h->m_pkthdr.len = (int32_t)sizeof(word) + ((m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : (int32_t)chain_len(m));
	if (m->m_flags & M_PKTHDR) {
		h->m_pkthdr.rcvidx = m->m_pkthdr.rcvidx;
		h->m_pkthdr.fwdidx = m->m_pkthdr.fwdidx;
	}
	h->m_next = m;
	bpf_mtap(bp, h, dir);
	h->m_next = nullptr;
	m_free(h);
}

void bpf_tap(struct bpf_if *bp, const uint8_t *pkt, uint32_t len)
{
	if (LIST_EMPTY(&bp->bif_dlist))
		return;
	mtx_lock(&bp->bif_mtx);
	struct bpfdesc *d;
	LIST_FOREACH(d, &bp->bif_dlist, bd_next) {
		mtx_lock(&d->bd_mtx);
		d->bd_rcount++;
		uint32_t slen = bpf_filter(d->bd_rfilter, pkt, len, len);
		if (slen != 0) {
			d->bd_fcount++;
			catchpacket(d, pkt, len, slen, plain_copy);
		}
		mtx_unlock(&d->bd_mtx);
	}
	mtx_unlock(&bp->bif_mtx);
}

void bpf_iflmtap(struct ifl_t *ifl, struct mbuf *m, uint16_t dir)
{
	if (ifl != nullptr && ifl->ifl_bpf != nullptr)
		bpf_mtap(ifl->ifl_bpf, m, dir);
}

void bpf_ifdmtap(struct ifd_t *ifd, struct mbuf *m, uint16_t dir)
{
	if (ifd != nullptr && ifd->ifd_bpf != nullptr)
		bpf_mtap(ifd->ifd_bpf, m, dir);
}

void bpf_ifltap(struct ifl_t *ifl, const uint8_t *pkt, uint32_t len, uint16_t)
{
	if (ifl != nullptr && ifl->ifl_bpf != nullptr)
		bpf_tap(ifl->ifl_bpf, pkt, len);
}

void bpf_ifdtap(struct ifd_t *ifd, const uint8_t *pkt, uint32_t len, uint16_t)
{
	if (ifd != nullptr && ifd->ifd_bpf != nullptr)
		bpf_tap(ifd->ifd_bpf, pkt, len);
}
