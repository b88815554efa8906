// The Ethernet receive path behind the unit the driver or the tag lookup
// found: the link header's length, control frames, micro-BFD, the cluster
// shortage rule and the hand-off by type to exactly one consumer.
//
// Locks: none of its own; runs in the receiving driver's context. The
// queues it feeds lock themselves.
#include "sys/net/media/if_ether.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/raw_if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/random.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"

struct ifl_t *(*ether_ae_bundle_unit)(struct ifl_t *member);
int mbfd_debug;

SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, mbfd_log, CTLFLAG_RW, &mbfd_debug, 0, "micro BFD input log");

namespace {

constexpr uint16_t ETHERTYPE_MPLS_MCAST = 0x8848;
constexpr uint16_t ETHERTYPE_JUMBO_LLC = 0x8870;
constexpr uint8_t ETHER_MEDIA_44 = 44;
constexpr uint8_t ETHER_MEDIA_PS = 90;
constexpr uint8_t PS_LINKTYPE_PLAIN = 60, PS_LINKTYPE_TAGGED = 61;
constexpr uint16_t PORTTYPE_AE_LACP_VLAN = 24;
constexpr uint16_t LACP_VLAN = 4094;
constexpr uint32_t UNIT_DOWN = 0x1 | 0x2;
constexpr uint32_t UNIT_DOWN_OR_DISABLED = UNIT_DOWN | 0x8;
constexpr uint32_t DEVICE_UNIT = 32767;
// Host frames the engines mark: tags 90 and 95 are refused unless 70 or 92
// clears them (the host tag-filter platforms only).
constexpr int TAG_HOST_FILTER_A = 90, TAG_HOST_FILTER_B = 95, TAG_HOST_PASS_A = 70, TAG_HOST_PASS_B = 92;
constexpr uint8_t MBFD_MAC[6] = { 0x01, 0x00, 0x5E, 0x90, 0x00, 0x01 };
constexpr uint8_t SLOW_OAM = 3, SLOW_ESMC = 10;

const char *name_of(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "unknown"; }

bool ae_member(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_family != nullptr && ifl->ifl_family->iff_af == AF_AE_MEMBER;
}

uint32_t vtag_count(const struct ifl_t *ifl)
{
	if (ifl->ifl_vtag == nullptr || ifl->ifl_vtag[0] < sizeof(struct ether_vtag))
		return 0;
	return be16dec(reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag)->tag_count);
}

bool host_tag_filter(void)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->ether_in_byte & WPF_ETHER_IN_HOST_TAG_FILTER);
}

bool per_unit_bd(void)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->ether_in_byte & WPF_ETHER_IN_PER_UNIT_BD);
}

bool has_tag(struct mbuf *m, int type) { return m_tag_find(m, type, nullptr) != nullptr; }

// Free clusters under the system's low threshold. The clusters in use are
// the allocator's own count, read without the zone's lock: this runs for
// every frame, and a count a frame old decides as well.
bool clusters_short(void)
{
	if (nmbclusters <= 0)
		return false;
	return (int64_t)nmbclusters - (int64_t)mbstat.m_mclusts < (int64_t)m_ncl_sys_thresh_low;
}

// The main instance's IP traffic and the chassis protocol still pass while
// clusters are short.
bool passes_shortage(struct ifl_t *ifl, uint16_t type)
{
	if (type == ETHERTYPE_TNP)
		return true;
	struct iff_t *f = type == ETHERTYPE_IP ? iff_find(ifl, AF_INET_FAMILY)
	    : type == ETHERTYPE_IPV6          ? iff_find(ifl, AF_INET6_FAMILY)
					      : nullptr;
	return f != nullptr && f->iff_rtbid == 0;
}

// The platform bridges in the kernel.
bool kernel_bridging(void)
{
	return (qzv_yseries_simulation() & 1) ||
	    (wpf != nullptr && wpf->props != nullptr && (wpf->props->ether_in_byte & WPF_ETHER_IN_KERNEL_BRIDGING));
}

// The label-switched and virtual-tunnel devices, and the engines' tunnel
// device, whose frames the bridging products bridge.
constexpr uint8_t MEDIA_LSI = 20, MEDIA_VT = 31;
constexpr int TAG_BRIDGED = 38;

bool bridging_product(void)
{
	switch (qzv_product_type) {
	case 2: case 3: case 4: case 5: case 6: case 9: case 12: case 14: case 15: case 20: return true;
	default: return false;
	}
}

// Header lengths by the encapsulation of a unit of media type 44: 0 drop,
// -1 ordinary classification.
int media44_hdrlen(uint8_t encaps)
{
	switch (encaps) {
	case 14: case 39: case 45: return ETHER_HDR_LEN;
	case 27: case 46: case 57: return ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	case 49: case 50: {
		if (kernel_bridging())
			return -1;
		return encaps == 49 ? ETHER_HDR_LEN : ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	}
	default: return 0;
	}
}

// A pseudo-service unit's header length: 0 drop, -1 ordinary
// classification.
int ps_hdrlen(struct ifl_t *ifl)
{
	const char *dev = name_of(ifl->ifl_dev);
	if (ifl->ifl_encaps == 39)
		return ETHER_HDR_LEN;
	if (ifl->ifl_encaps != 14) {
		log(LOG_ERR, "%s ps ifl %s.%d  of unkown encaps %d \n", __func__, dev, (int)ifl->ifl_subunit,
		    (int)ifl->ifl_encaps);
		return 0;
	}
	if (ifl->ifl_linktype == PS_LINKTYPE_PLAIN)
		return ETHER_HDR_LEN;
	if (ifl->ifl_linktype != PS_LINKTYPE_TAGGED) {
		log(LOG_ERR, "%s ps ifl %s.%d  unknown ifl type %d \n", __func__, dev, (int)ifl->ifl_subunit,
		    (int)ifl->ifl_linktype);
		return -1;
	}
	if (ifl->ifl_vtag == nullptr || ifl->ifl_vtag[0] < sizeof(struct ether_vtag)) {
		log(LOG_ERR, "%s ps ifl %s.%d had no address \n", __func__, dev, (int)ifl->ifl_subunit);
		return ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	}
	return vtag_count(ifl) == 2 ? ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN : ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
}

// A tagged frame of a unit with a receive index: the unit's tag blob
// says how many tags its header has.
int tagged_hdrlen(struct ifl_t *ifl, uint16_t type12)
{
	if (type12 != ETHERTYPE_VLAN && type12 != ETHERTYPE_QINQ)
		return ETHER_HDR_LEN;
	struct ifl_t *l2 = ifl_get_l2ifl(ifl);
	uint32_t n = l2 != nullptr ? vtag_count(l2) : 0;
	if (n == 2)
		return ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN;
	if (n == 1 || type12 == ETHERTYPE_VLAN)
		return ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	return ETHER_HDR_LEN;
}

// The len bytes at off, when the frame holds them.
bool peek(struct mbuf *m, int off, uint8_t *buf, int len)
{
	if (m->m_pkthdr.len < off + len)
		return false;
	m_copydata(m, off, len, reinterpret_cast<char *>(buf));
	return true;
}

void strip(struct mbuf *m, int hdrlen)
{
	if (m->m_len > hdrlen) {
		m->m_data += hdrlen;
		m->m_len -= hdrlen;
		m->m_pkthdr.len -= hdrlen;
	} else
		m_adj(m, hdrlen);
}

// Micro-BFD on a bundle member: the sender's MAC and the member device
// travel with the frame, which then belongs to the bundle's unit.
int mbfd_save_l2_info(struct ifl_t **ifl, struct mbuf *m)
{
	struct ifl_t *member = *ifl;
	struct ifd_t *pifd = member->ifl_dev;
	int err = 0;
	if (!ae_member(member))
		err = EINVAL;
	struct m_tag *mac = err == 0 ? m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_SRC_MAC, ETHER_ADDR_LEN, M_NOWAIT) : nullptr;
	struct m_tag *dev = err == 0 && mac != nullptr ? m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_RAWIF_RECV_IFD, 2, M_NOWAIT) : nullptr;
	if (err == 0 && (mac == nullptr || dev == nullptr)) {
		if (mac != nullptr)
			m_tag_free_default(mac);
		err = ENOMEM;
	}
	if (err == 0) {
		m_copydata(m, ETHER_ADDR_LEN, ETHER_ADDR_LEN, reinterpret_cast<char *>(mac + 1));
		uint16_t idx = pifd != nullptr ? pifd->ifd_index : 0;
		memcpy(dev + 1, &idx, sizeof(idx));
		m_tag_prepend(m, mac);
		m_tag_prepend(m, dev);
		if (!update_mbuf_rcvidx(ifl, m) || *ifl == member)
			err = EINVAL;
	}
	if (err != 0) {
		log(LOG_ERR, "%s: MBFD-I: Failed to save Micro BFD info err %u %s\n", __func__, (unsigned)err,
		    name_of(pifd));
		return err;
	}
	if (mbfd_debug) {
		struct ifd_t *cifd = (*ifl)->ifl_dev;
		log(LOG_DEBUG, "%s: MBFD-I: cifd idx %s(%u), pifd idx %s(%u) pifl %u\n", __func__, name_of(cifd),
		    cifd != nullptr ? (unsigned)cifd->ifd_index : 0u, name_of(pifd),
		    pifd != nullptr ? (unsigned)pifd->ifd_index : 0u, (unsigned)member->ifl_index);
		log(LOG_DEBUG, "%s: MBFD-I: Src MAC %6D\n", __func__, mtod(m, const uint8_t *) + ETHER_ADDR_LEN, ":");
	}
	return 0;
}

} // namespace

bool ether_vt_lsi_absorb_packet(struct ifl_t *ifl, struct mbuf *m)
{
	if (ifl == nullptr || m == nullptr)
		return false;
	if (irb_get_l3ifl_from_mbuf(m) != nullptr)
		return true;
	if (iff_find(ifl, AF_VPLS) != nullptr && kernel_bridging())
		return true;
	const uint8_t media = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_type : 0;
	if (media == MEDIA_LSI && has_tag(m, TAG_BRIDGED))
		return true;
	return bridging_product() && (media == MEDIA_VT || media == MEDIA_LSI);
}

bool update_mbuf_rcvidx(struct ifl_t **ifl, struct mbuf *m)
{
	if (!ae_member(*ifl))
		return true;
	struct ifl_t *bundle = ether_ae_bundle_unit != nullptr ? ether_ae_bundle_unit(*ifl) : nullptr;
	if (bundle == nullptr)
		return false;
	*ifl = bundle;
	m->m_pkthdr.rcvidx = bundle->ifl_index;
	return true;
}

struct ifl_t *ether_tagged_port_slow_ifl(struct ifd_t *ifd, struct mbuf **mp)
{
	struct mbuf *m = *mp;
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t type = be16dec(p + ETHER_OFF_TYPE);
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	if (ifl == nullptr || ifl->ifl_dev != ifd)
		ifl = ifl_find(ifd, DEVICE_UNIT);
	if (type == ETHERTYPE_SLOW) {
		uint8_t subtype = m->m_pkthdr.len > ETHER_HDR_LEN ? p[ETHER_HDR_LEN] : 0;
		if (ifl == nullptr || !(subtype == SLOW_OAM || subtype == SLOW_ESMC || ae_member(ifl)))
			return nullptr;
		return ifl;
	}
	// LACP of a bundle member whose port runs it in VLAN 4094.
	if (type != ETHERTYPE_VLAN || m->m_len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN ||
	    be16dec(p + ETHER_HDR_LEN + 2) != ETHERTYPE_SLOW)
		return nullptr;
	if (ifl == nullptr || !ae_member(ifl) || ifd->ifd_media.ifm_porttype != PORTTYPE_AE_LACP_VLAN ||
	    (be16dec(p + ETHER_HDR_LEN) & 0x0fffu) != LACP_VLAN)
		return nullptr;
	if (me_strip_vhdr(mp) != 0)
		return nullptr;
	return ifl;
}

int ether_input_internal(struct ifl_t *ifl, struct mbuf *m)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ifd != nullptr && (ifd->ifd_flags & 0x3)) {
		m_freem(m);
		return 0;
	}
	// A pull-up when the header is already contiguous would cut the first
	// buffer down to it, hiding what the control-frame tests read.
	if (m->m_pkthdr.len < ETHER_HDR_LEN ||
	    (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		if (ed != nullptr)
			ed->ed_ierrors++;
		return 0;
	}
	if (ed != nullptr) {
		ed->ed_ipackets++;
		ed->ed_ibytes += (uint64_t)m->m_pkthdr.len;
	}
	if (ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// The management device joins VPLS on per-unit bridge-domain platforms.
	if (per_unit_bd() && strncmp(ifd->ifd_name, qzv_re_get_mgmt_ifd_name(), strnlen(ifd->ifd_name, IFD_NAMELEN)) == 0)
		for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
			if (iff_find(l, AF_VPLS) != nullptr) {
				ifl = l;
				break;
			}
	uint16_t type12 = be16dec(mtod(m, const uint8_t *) + ETHER_OFF_TYPE);
	int hdrlen = 0;
	const uint8_t media = ifd->ifd_media.ifm_type;
	if (media == ETHER_MEDIA_44 || media == ETHER_MEDIA_PS) {
		if (ifl->ifl_flags & UNIT_DOWN_OR_DISABLED) {
			m_freem(m);
			return ENETDOWN;
		}
		hdrlen = media == ETHER_MEDIA_44 ? media44_hdrlen(ifl->ifl_encaps) : ps_hdrlen(ifl);
		if (hdrlen == 0) {
			m_freem(m);
			return ENETDOWN;
		}
	}
	if (hdrlen <= 0)
		hdrlen = tagged_hdrlen(ifl, type12);
	if (m->m_pkthdr.len < hdrlen || (m->m_len < hdrlen && (m = m_pullup(m, hdrlen)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		if (ed != nullptr)
			ed->ed_ierrors++;
		return 0;
	}
	// The packet buffer's header (its links, data pointer and length)
	// carries a little of the allocator's and the wire's timing.
	static_assert(offsetof(struct mbuf, m_flags) == 16, "the header offered is the buffer's first 16 bytes");
	if (harvest.ethernet)
		random_harvest(m, (u_int)offsetof(struct mbuf, m_flags), 3, 0, RANDOM_NET);
	if (ifl->ifl_flags & UNIT_DOWN) {
		m_freem(m);
		return 0;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t type = be16dec(p + hdrlen - 2);
	ip_nhidx_set(m, 0);
	if (p[0] & 0x01)
		m->m_flags |= M_L2_BCAST;
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	// autoconfiguration frames are counted as their queue takes them
	if (!has_tag(m, PACKET_TAG_AUTOCONF_A) && !has_tag(m, PACKET_TAG_AUTOCONF_B))
		ifl_count_traffic(ifl, false, (uint32_t)m->m_pkthdr.len);
	// a cross-connect unit forwards every frame whole, but for the link's
	// own slow-protocol and CFM frames
	if (ether_ccc_input != nullptr && ether_ifl_is_ccc(ifl) && type != ETHERTYPE_SLOW && type != ETHERTYPE_CFM)
		return ether_ccc_input(ifl, m);
	if (ether_tcc_input != nullptr && ether_ifl_is_tcc(ifl) && type != ETHERTYPE_SLOW)
		return ether_tcc_input(ifl, m);
	if (memcmp(p, MBFD_MAC, ETHER_ADDR_LEN) == 0)
		if (int err = mbfd_save_l2_info(&ifl, m)) {
			m_freem(m);
			return err;
		}
	if (ether_l2_control_input(ifl, m, type12))
		return 0;
	// a bridged unit takes every other frame, tagged or not
	if (struct iff_t *br = iff_find(ifl, AF_BRIDGE)) {
		bridge_input(m, br);
		return 0;
	}
	if (iff_find(ifl, AF_VPLS) != nullptr) {
		return vpls_ether_input(ifl, &m, 0) == 0 ? ENETDOWN : 0;
	}
	if (type <= ETHER_MAX_LLC_LEN || type == ETHERTYPE_JUMBO_LLC) {
		// ISO frames go whole to the ISO queue, the link header in front
		uint8_t llc[3];
		if (ether_iso_input != nullptr && m->m_pkthdr.len >= (int)hdrlen + 3 + 9 &&
		    iff_find(ifl, AF_ISO) != nullptr && peek(m, hdrlen, llc, sizeof(llc)) && llc[0] == 0xfe &&
		    llc[1] == 0xfe && llc[2] == 0x03) {
			ether_iso_input(m);
			return 0;
		}
		// Short LLC frames carry nothing; the others nobody here takes.
		if (ed != nullptr && m->m_pkthdr.len > 16)
			ed->ed_noproto++;
		m_freem(m);
		return 0;
	}
	if (clusters_short() && !passes_shortage(ifl, type)) {
		m_freem(m);
		return 0;
	}
	switch (type) {
	case ETHERTYPE_TNP:
		if (iff_find(ifl, AF_TNP) == nullptr)
			break;
		ip_nhidx_set(m, (uint32_t)hdrlen);
		if_tnp_hooks.input(ifl, m);
		return 0;
	case ETHERTYPE_IP: {
		if (iff_find(ifl, AF_INET_FAMILY) == nullptr)
			break;
		if (host_tag_filter() && (has_tag(m, TAG_HOST_FILTER_A) || has_tag(m, TAG_HOST_FILTER_B)) &&
		    !has_tag(m, TAG_HOST_PASS_A) && !has_tag(m, TAG_HOST_PASS_B))
			break;
		// IGMP from a host without an address yet
		uint8_t ih[20];
		if (peek(m, hdrlen, ih, sizeof(ih)) && ih[9] == IPPROTO_IGMP && be32dec(ih + 12) == 0 &&
		    ether_tag_src_mac_addr(m) != 0) {
			m_freem(m);
			return ENOBUFS;
		}
		strip(m, hdrlen);
		ip_recv_input(m);
		return 0;
	}
	case ETHERTYPE_ARP:
		if (iff_find(ifl, AF_INET_FAMILY) == nullptr || (host_tag_filter() && has_tag(m, TAG_HOST_FILTER_A)))
			break;
		if (hdrlen != ETHER_HDR_LEN) {
			// the ARP queue reads a plain header
			memmove(mtod(m, uint8_t *) + hdrlen - ETHER_HDR_LEN, p, 2 * ETHER_ADDR_LEN);
			strip(m, hdrlen - ETHER_HDR_LEN);
		}
		arp_enqueue(m);
		return 0;
	case ETHERTYPE_IPV6: {
		if (iff_find(ifl, AF_INET6_FAMILY) == nullptr)
			break;
		// MLD from the unspecified address behind a hop-by-hop header
		uint8_t h[42];
		static const uint8_t unspec[16] = {};
		if (peek(m, hdrlen, h, sizeof(h)) && h[6] == IPPROTO_HOPOPTS && memcmp(h + 8, unspec, 16) == 0 &&
		    h[40] == IPPROTO_ICMPV6 && ether_tag_src_mac_addr(m) != 0) {
			m_freem(m);
			return ENOBUFS;
		}
		strip(m, hdrlen);
		ip6_recv_input(m);
		return 0;
	}
	case ETHERTYPE_PPPOE_DISC:
		// a bundle member's discovery belongs to the bundle's unit
		if (!update_mbuf_rcvidx(&ifl, m))
			break;
		return pppoe_control_input(ifl, m);
	case ETHERTYPE_PPPOE_SESS:
		if (!update_mbuf_rcvidx(&ifl, m))
			break;
		return pppoe_session_input(ifl, m);
	case ETHERTYPE_MPLS:
	case ETHERTYPE_MPLS_MCAST:
		if (type == ETHERTYPE_MPLS && (p[0] & 0x01)) {
			m_freem(m);
			return 0;
		}
		if (ether_tag_input == nullptr || iff_find(ifl, AF_MPLS_FAMILY) == nullptr)
			break;
		strip(m, hdrlen);
		ether_tag_input(m);
		return 0;
	default:
		break;
	}
	if (ed != nullptr)
		ed->ed_noproto++;
	m_freem(m);
	return 0;
}
