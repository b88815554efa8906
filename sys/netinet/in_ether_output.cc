// IPv4 on Ethernet: the link header in front of a packet, fragmentation to
// the family MTU (ip_frag.cc), and the hand-off to the device.
#include "sys/netinet/in_ether_output.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/if/if_vnode.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace {

inline constexpr uint32_t IFD_F_NOBUFS = 0x200;
inline constexpr uint32_t IF_F_DOWN = 0x3;
const uint8_t ether_bcast[ETHER_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

struct ether_hdr {
	uint8_t dst[ETHER_ADDR_LEN];
	uint8_t src[ETHER_ADDR_LEN];
	uint8_t type[2];
};
static_assert(sizeof(struct ether_hdr) == ETHER_HDR_LEN, "an Ethernet header is 14 bytes");

// The checks every output starts with: 0, or the errno after m is freed.
int drop_checks(struct ifl_t *ifl, struct mbuf *m)
{
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ether_dev_of(dev);
	int e = 0;
	if (dev == nullptr)
		e = ENETDOWN;
	else if ((dev->ifd_flags & IFD_F_NOBUFS) || (ed != nullptr && ed->ed_unusable))
		e = ENOBUFS;
	else if ((dev->ifd_flags & IF_F_DOWN) || (ifl->ifl_flags & IF_F_DOWN))
		e = ENETDOWN;
	if (e != 0) {
		if (ed != nullptr)
			ed->ed_odrops++;
		m_freem(m);
	}
	return e;
}

struct ifl_t *ifl_of(struct iff_t *iff)
{
	return iff != nullptr ? iff->iff_ifl : nullptr;
}

// The address the family sends from.
const uint8_t *source_mac(struct iff_t *iff)
{
	if (const uint8_t *a = in_ether_enaddr_of(iff))
		return a;
	struct ether_dev *ed = ether_dev_of(ifl_of(iff) != nullptr ? ifl_of(iff)->ifl_dev : nullptr);
	return ed != nullptr ? ed->ed_mac : ether_bcast;
}

void build_header(uint8_t *hdr, const uint8_t *dst, const uint8_t *src, uint16_t type)
{
	auto *eh = reinterpret_cast<struct ether_hdr *>(hdr);
	memcpy(eh->dst, dst, ETHER_ADDR_LEN);
	memcpy(eh->src, src, ETHER_ADDR_LEN);
	be16enc(eh->type, type);
}

// A group packet's destination: broadcast, or the group's low 23 bits
// behind 01:00:5e; EINVAL (m freed) for a packet shorter than its header.
int group_dest(struct mbuf *m, bool bcast, uint8_t dst[ETHER_ADDR_LEN])
{
	if (bcast) {
		memcpy(dst, ether_bcast, ETHER_ADDR_LEN);
		return 0;
	}
	uint8_t ip[20];
	if (m->m_pkthdr.len < 20) {
		m_freem(m);
		return EINVAL;
	}
	m_copydata(m, 0, 20, ip);
	const uint8_t group[ETHER_ADDR_LEN] = { 0x01, 0x00, 0x5e, (uint8_t)(ip[17] & 0x7f), ip[18], ip[19] };
	memcpy(dst, group, ETHER_ADDR_LEN);
	return 0;
}

int device_out(void *arg, struct mbuf *m)
{
	return ether_output_frame(static_cast<struct ifl_t *>(arg), m);
}

// The common tail: fragments above the MTU, else the header in front;
// then the device. rcvidx, when given, goes in the receive word (a VLAN
// unit's next hop for its VLAN device).
int send(struct iff_t *iff, struct mbuf *m, int frag_flags, int hdrlen, const uint8_t *hdr,
    const uint32_t *rcvidx = nullptr)
{
	struct ifl_t *ifl = ifl_of(iff);
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, frag_flags, &consumed); e != 0 || consumed)
		return e;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (rcvidx != nullptr)
		m->m_pkthdr.rcvidx = *rcvidx;
	if (iff->iff_mtu != 0 && (uint32_t)m->m_pkthdr.len > iff->iff_mtu) {
		struct mbuf *list = nullptr;
		int e = ip_fragment(m, frag_flags, iff->iff_mtu, hdrlen, hdr, &list);
		if (e != 0)
			return e;
		return ip_flush(list, 0, device_out, ifl);
	}
	m = ip_link_prepend(m, hdrlen, hdr);
	if (m == nullptr)
		return ENOBUFS;
	return ether_output_frame(ifl, m);
}

} // namespace

int in_ether_output(struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	int e = drop_checks(iff->iff_ifl, m);
	if (e != 0)
		return e;
	int hdrlen = 0;
	const uint8_t *hdr = nullptr;
	if (!(m->m_flags & M_L2_HDR_DONE)) {
		if (!arp_is_entry(nh) || arpnh_of(nh)->an_l2len == 0) {
			// nothing to put in front: the neighbour is not resolved
			m_freem(m);
			return EHOSTUNREACH;
		}
		hdrlen = arpnh_of(nh)->an_l2len;
		hdr = arpnh_of(nh)->an_l2rewrite;
	}
	// A virtual-node port: the packet's table names the 802.1Q tag in a
	// header built for this packet alone.
	uint8_t *vn_hdr = nullptr;
	struct rtb *vn_rtb = nullptr;
	if (hdr != nullptr && (iff->iff_ifl->ifl_dev->ifd_flags & IFD_F_VNODE_PATH)) {
		uint32_t len = 0;
		if ((e = vn_get_rewrite(m, nh, hdr, hdrlen, &vn_hdr, &len, &vn_rtb)) != 0) {
			m_freem(m);
			return e;
		}
		hdr = vn_hdr;
		hdrlen = (int)len;
	}
	uint64_t bytes = (uint64_t)m->m_pkthdr.len + (uint64_t)hdrlen;
	e = send(iff, m, flags, hdrlen, hdr);
	if (e == 0)
		sul_output_done(iff->iff_ifl->ifl_dev, bytes, 1);
	if (vn_hdr != nullptr) {
		free(vn_hdr, M_TEMP);
		if (e == 0)
			vn_update_egress_stats(vn_rtb, iff, bytes, 1);
	}
	return e;
}

int in_ether_moutput(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	int e = drop_checks(ifl_of(iff), m);
	if (e != 0)
		return e;
	uint8_t dst[ETHER_ADDR_LEN];
	if (int e = group_dest(m, nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == 11), dst))
		return e;
	uint8_t hdr[ETHER_HDR_LEN];
	build_header(hdr, dst, source_mac(iff), ETHERTYPE_IP);
	m->m_flags |= M_L2_BCAST;
	return send(iff, m, 2, ETHER_HDR_LEN, hdr);
}

int in_ether_rawoutput(struct iff_t *iff, struct mbuf *m, uint32_t list_len, const uint8_t *list)
{
	struct ifl_t *ifl = ifl_of(iff);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	int e = drop_checks(ifl, m);
	if (e != 0)
		return e;
	if (ifl->ifl_encaps == 35) {
		if (struct ether_dev *ed = ether_dev_of(ifl->ifl_dev))
			ed->ed_odrops++;
		m_freem(m);
		return EOPNOTSUPP;
	}
	// One to three whole records, each starting with 1; never read past the list.
	uint32_t n = list_len & 0xff;
	if (n == 0 || list == nullptr || n % IN_RAW_LLREC_LEN != 0 || n / IN_RAW_LLREC_LEN > 3) {
		m_freem(m);
		return EINVAL;
	}
	for (uint32_t off = 0; off < n; off += IN_RAW_LLREC_LEN) {
		uint32_t first;
		memcpy(&first, list + off, sizeof(first));
		if (first != 1) {
			m_freem(m);
			return EINVAL;
		}
	}
	const uint8_t *dst = list + n - IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST;
	struct ether_dev *ed = ether_dev_of(ifl->ifl_dev);
	uint8_t hdr[ETHER_HDR_LEN];
	build_header(hdr, dst, ed != nullptr ? ed->ed_mac : source_mac(iff), ETHERTYPE_IP);
	return send(iff, m, 2, ETHER_HDR_LEN, hdr);
}

int in_ether_arpoutput(struct iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *dst)
{
	struct ifl_t *ifl = ifl_of(iff);
	int e = drop_checks(ifl, m);
	if (e != 0)
		return e;
	bool bcast = dst == nullptr || hdrlen == 0;
	if (hdrlen < ETHER_HDR_LEN)
		hdrlen = ETHER_HDR_LEN;
	// The sender hardware address of the packet is the frame's source.
	uint8_t sha[ETHER_ADDR_LEN];
	if (m->m_pkthdr.len < (int)sizeof(struct arp_hdr)) {
		m_freem(m);
		return EINVAL;
	}
	m_copydata(m, __builtin_offsetof(struct arp_hdr, ar_sha), ETHER_ADDR_LEN, sha);
	// a tagged unit's requests and replies carry its tags
	uint8_t hdr[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	const int hl = (int)in_ether_unit_header(iff, hdr, bcast ? ether_bcast : dst, sha, ETHERTYPE_ARP);
	if (bcast)
		m->m_flags |= M_L2_BCAST;
	m = ip_link_prepend(m, hl, hdr);
	if (m == nullptr)
		return ENOBUFS;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return ether_output_frame(ifl, m);
}

// VLAN units: their device puts the frame into the VLAN, so the header is
// always a plain 14 bytes from the device's address, and the next hop's
// index rides in the receive word.
int in_vlan_output(struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (int e = drop_checks(iff->iff_ifl, m))
		return e;
	int hdrlen = 0;
	const uint8_t *hdr = nullptr;
	if (!(m->m_flags & M_L2_HDR_DONE)) {
		if (!arp_is_entry(nh) || arpnh_of(nh)->an_l2len == 0) {
			if (struct ether_dev *ed = ether_dev_of(iff->iff_ifl->ifl_dev))
				ed->ed_odrops++;
			m_freem(m);
			return EHOSTUNREACH;
		}
		hdrlen = arpnh_of(nh)->an_l2len;
		hdr = arpnh_of(nh)->an_l2rewrite;
	}
	const uint32_t via = nh->rnh_index;
	return send(iff, m, flags, hdrlen, hdr, &via);
}

int in_vlan_moutput(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	if (int e = drop_checks(ifl_of(iff), m))
		return e;
	uint8_t dst[ETHER_ADDR_LEN];
	// only a broadcast next hop floods to all stations
	if (int e = group_dest(m, nh != nullptr && nh->rnh_type == 11, dst))
		return e;
	struct ether_dev *ed = ether_dev_of(ifl_of(iff)->ifl_dev);
	uint8_t hdr[ETHER_HDR_LEN];
	build_header(hdr, dst, ed != nullptr ? ed->ed_mac : source_mac(iff), ETHERTYPE_IP);
	m->m_flags |= M_L2_BCAST;
	const uint32_t via = nh != nullptr ? nh->rnh_index : 0;
	return send(iff, m, 2, ETHER_HDR_LEN, hdr, &via);
}

int in_vlan_rawoutput(struct iff_t *iff, struct mbuf *m, uint32_t list_len, const uint8_t *list)
{
	struct ifl_t *ifl = ifl_of(iff);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (int e = drop_checks(ifl, m))
		return e;
	struct ether_dev *ed = ether_dev_of(ifl->ifl_dev);
	uint32_t n = list_len & 0xff;
	bool ok = n != 0 && list != nullptr && n % IN_RAW_LLREC_LEN == 0 && n / IN_RAW_LLREC_LEN <= 3;
	for (uint32_t off = 0; ok && off < n; off += IN_RAW_LLREC_LEN) {
		uint32_t first;
		memcpy(&first, list + off, sizeof(first));
		ok = first == 1;
	}
	if (!ok) {
		if (ed != nullptr)
			ed->ed_odrops++;
		m_freem(m);
		return EINVAL;
	}
	uint8_t hdr[ETHER_HDR_LEN];
	build_header(hdr, list + n - IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST, ed != nullptr ? ed->ed_mac : source_mac(iff),
	    ETHERTYPE_IP);
	const uint32_t none = 0;
	return send(iff, m, 2, ETHER_HDR_LEN, hdr, &none);
}

int in_vlan_arpoutput(struct iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *dst)
{
	struct ifl_t *ifl = ifl_of(iff);
	if (int e = drop_checks(ifl, m))
		return e;
	const bool bcast = dst == nullptr || hdrlen == 0;
	uint8_t sha[ETHER_ADDR_LEN];
	if (m->m_pkthdr.len < (int)sizeof(struct arp_hdr)) {
		m_freem(m);
		return EINVAL;
	}
	m_copydata(m, __builtin_offsetof(struct arp_hdr, ar_sha), ETHER_ADDR_LEN, sha);
	// the VLAN device's frames carry no tags: its header is 14 bytes
	uint8_t hdr[ETHER_HDR_LEN];
	build_header(hdr, bcast ? ether_bcast : dst, sha, ETHERTYPE_ARP);
	if (bcast)
		m->m_flags |= M_L2_BCAST;
	if ((m = ip_link_prepend(m, ETHER_HDR_LEN, hdr)) == nullptr) {
		if (struct ether_dev *ed = ether_dev_of(ifl->ifl_dev))
			ed->ed_odrops++;
		return ENOBUFS;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	m->m_pkthdr.rcvidx = 0;
	return ether_output_frame(ifl, m);
}

namespace {

// The procedure tables' output slots over each pair's outputs.
template <int (*Out)(struct rnh_t *, struct mbuf *, int)> int output_slot(void *args, uint32_t flags)
{
	auto *a = static_cast<struct iffp_output_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return Out(a->nh, a->m, (int)flags);
}

template <int (*Out)(struct iff_t *, struct mbuf *, struct rnh_t *)> int moutput_slot(struct iff_t *iff, void *args)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return Out(iff, a->m, a->nh);
}

template <int (*Out)(struct iff_t *, struct mbuf *, uint32_t, const uint8_t *)>
int rawoutput_slot(struct iff_t *iff, void *args)
{
	auto *a = static_cast<struct iffp_rawoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return Out(iff, a->m, a->list_len, a->list);
}

template <int (*Out)(struct iff_t *, struct mbuf *, int, const uint8_t *)> int arpoutput_slot(struct iff_t *iff, void *args)
{
	auto *a = static_cast<struct iffp_arpoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return Out(iff, a->m, a->hdrlen, a->dst);
}

} // namespace

int in_vlan_slot_output(struct iff_t *, void *args, uint32_t flags) { return output_slot<in_vlan_output>(args, flags); }
int in_vlan_slot_moutput(struct iff_t *iff, void *args, uint32_t) { return moutput_slot<in_vlan_moutput>(iff, args); }
int in_vlan_slot_rawoutput(struct iff_t *iff, void *args, uint32_t) { return rawoutput_slot<in_vlan_rawoutput>(iff, args); }
int in_vlan_slot_arpoutput(struct iff_t *iff, void *args, uint32_t) { return arpoutput_slot<in_vlan_arpoutput>(iff, args); }
int in_ether_slot_output(struct iff_t *, void *args, uint32_t flags) { return output_slot<in_ether_output>(args, flags); }
int in_ether_slot_moutput(struct iff_t *iff, void *args, uint32_t) { return moutput_slot<in_ether_moutput>(iff, args); }
int in_ether_slot_rawoutput(struct iff_t *iff, void *args, uint32_t)
{
	return rawoutput_slot<in_ether_rawoutput>(iff, args);
}
int in_ether_slot_arpoutput(struct iff_t *iff, void *args, uint32_t)
{
	return arpoutput_slot<in_ether_arpoutput>(iff, args);
}
