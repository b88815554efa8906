// The card rewrite header of host packets and the forwarding-engine tag
// copied into their TTP data.
#include "sys/netpfe/pic/wpic_rewrite.h"

#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int ttp_l3_offset_debug;

SYSCTL_DECL(_net_tnp_ttp);
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, l3_offset_debug, CTLFLAG_RW, &ttp_l3_offset_debug, 0, "");

namespace {

constexpr uint8_t ENCAPS_PPPOE = 63;
constexpr uint8_t LINK_DEVICE_MODE = 39;

template <unsigned N> bool in(uint32_t v, const uint32_t (&set)[N])
{
	for (uint32_t x : set)
		if (x == v)
			return true;
	return false;
}

// Devices whose rewrite names the device itself (and its first unit).
bool device_rewrite(const struct ifd_t *ifd, int device_mode)
{
	if (device_mode != 1 || ifd == nullptr)
		return false;
	uint32_t link = ifd->ifd_media.ifm_link, port = ifd->ifd_media.ifm_porttype;
	static const uint32_t ports[] = { 18, 19, 52, 63, 75, 76, 93, 94, 95, 114, 115, 140 };
	static const uint32_t links[] = { 5, 10, 18, 28, 48, 49, 50 };
	return link == LINK_DEVICE_MODE || (in(port, ports) && in(link, links));
}

void fill(struct wpic_rewrite_hdr *h, uint16_t ifd_index, uint32_t ifl_index, bool device_mode)
{
	be16enc(&h->ifd_index, ifd_index);
	be16enc(&h->ifl_index_lo, (uint16_t)ifl_index);
	be16enc(&h->ifl_index_hi, (uint16_t)(ifl_index >> 16));
	h->flags = device_mode ? WPIC_RW_DEVICE_MODE : 0;
}

} // namespace

int wpic_append_rewrite_info(struct mbuf **mp, struct ifl_t *ifl, struct ifd_t *ifd, int device_mode)
{
	struct mbuf *m = *mp;
	struct wpic_rewrite_hdr h = {};
	if (device_rewrite(ifd, device_mode)) {
		struct ifl_t *first = ifl_findnext(ifd, nullptr);
		if (first == nullptr) {
			m_freem(m);
			*mp = nullptr;
			return EINVAL;
		}
		fill(&h, ifd->ifd_index, first->ifl_index, true);
	} else if (ifl == nullptr) {
		m_freem(m);
		*mp = nullptr;
		return EINVAL;
	} else if (ifl->ifl_encaps == ENCAPS_PPPOE) {
		// No PPPoE layer here finds the underlying unit: a zero header.
		log(LOG_DEBUG, "underlying ifl NULL for PPPoE ifl(%d)\n", (int)ifl->ifl_index);
	} else {
		fill(&h, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0, ifl->ifl_index, device_mode == 1);
	}
	if (m_leadingspace(m) >= (int)sizeof(h)) {
		m->m_data -= sizeof(h);
		m->m_len += sizeof(h);
	} else if ((m = m_prepend(m, sizeof(h), M_NOWAIT)) == nullptr) {
		*mp = nullptr;
		return ENOBUFS;
	}
	m->m_pkthdr.len += sizeof(h);
	memcpy(mtod(m, void *), &h, sizeof(h));
	*mp = m;
	return 0;
}

struct m_tag *tkv_find_pfe_tag_in_mbuf(struct mbuf *m, void *, uint32_t *len)
{
	if (m == nullptr || !(m->m_flags & M_PKTHDR) || m->m_pkthdr.tags == nullptr)
		return nullptr;
	struct m_tag *t = m_tag_find(m, PACKET_TAG_PFE_METADATA, nullptr);
	if (t == nullptr)
		return nullptr;
	auto *d = static_cast<const struct tkv_pfe_tag *>(m_tag_data(t));
	if (t->m_tag_len >= sizeof(struct tkv_pfe_tag) && d->id == TKV_PFE_TAG_ID && len != nullptr)
		*len = d->payload_len + TKV_PFE_TAG_EXTRA;
	return t;
}

int tkv_copy_pfe_tag_to_ttp_data(struct mbuf *m, uint8_t *dst, struct m_tag *tag, uint32_t len, void *,
    uint32_t ttp_len, uint32_t extra)
{
	if (tag == nullptr)
		return 0;
	auto *d = static_cast<struct tkv_pfe_tag *>(m_tag_data(tag));
	// A tag too short for its fields is copied as it is.
	if (tag->m_tag_len >= sizeof(struct tkv_pfe_tag)) {
		uint32_t ip_len = d->l3;
		d->l3 = ttp_len - len - ip_len - extra;
		if (ttp_l3_offset_debug)
			log(LOG_DEBUG,
			    "L3 offset for mbuf_ptr:%p is ttp_len:%u- (ip_len:%u + pfe_tag_len:%u = %u, in_ifl: 0x%x, "
			    "out_ifl:0x%x \n",
			    (void *)m, ttp_len, ip_len, len, d->l3, d->in_ifl, d->out_ifl);
		// Network order: the identifier, the payload length and the seven
		// words from offset 8; the half-word at 6 stays as it is.
		auto *b = reinterpret_cast<uint8_t *>(d);
		be32enc(b, he32dec(b));
		be16enc(b + 4, he16dec(b + 4));
		for (uint32_t off = offsetof(struct tkv_pfe_tag, in_ifl); off < sizeof(struct tkv_pfe_tag); off += 4)
			be32enc(b + off, he32dec(b + off));
	}
	// The copy never reads past the tag; what it lacks is zeros.
	uint32_t have = len < tag->m_tag_len ? len : tag->m_tag_len;
	memcpy(dst, d, have);
	if (have < len)
		bzero(dst + have, len - have);
	m_tag_delete(m, tag);
	return 1;
}
