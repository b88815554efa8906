// Layer-2 control frames on send: the output routines of the control
// protocols' raw interface sockets. The frame names its unit by index; it
// leaves with the marks the forwarding engines look for.
#include "sys/mbuf.h"
#include "sys/net/bpf/bpf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/raw_if.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netbridge/irb.h"
#include "sys/net/if/if_vnode.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

const uint8_t kccp_dst_mac_addr[6] = { 0x00, 0x01, 0x01, 0x01, 0x01, 0x02 };
const uint8_t kccp_src_mac_addr[6] = { 0x00, 0x01, 0x01, 0x01, 0x01, 0x01 };
// A stack port on an 802.1Q VLAN speaks to the stack's group address.
const uint8_t kccp_vlan_dst_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x14 };

namespace {

// n bytes of tags after the frame's two addresses; the frame, or null (it
// was released).
struct mbuf *insert_after_macs(struct mbuf *m, const uint8_t *tags, int n)
{
	const int macs = 2 * ETHER_ADDR_LEN;
	if (m->m_len < macs && (m = m_pullup(m, macs)) == nullptr)
		return nullptr;
	if (m_leadingspace(m) >= n) {
		m->m_data -= n;
		m->m_len += n;
	} else if ((m = m_prepend(m, n, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += n;
	if (m->m_len < macs + n && (m = m_pullup(m, macs + n)) == nullptr)
		return nullptr;
	uint8_t *h = mtod(m, uint8_t *);
	memmove(h, h + n, macs);
	memcpy(h + macs, tags, (size_t)n);
	return m;
}

} // namespace

struct mbuf *ether_header_to_ether_vlan_header(uint16_t vid, struct mbuf *m)
{
	if (m == nullptr)
		return nullptr;
	uint8_t tag[ETHER_VLAN_ENCAP_LEN];
	be16enc(tag, ETHERTYPE_VLAN);
	be16enc(tag + 2, (uint16_t)(vid & 0x0FFF));
	return insert_after_macs(m, tag, sizeof(tag));
}

namespace {

// Spanning-tree and stacking frames also carry the platform's control mark
// where the platform asks for it, when a tag can be had.
void platform_mark(struct mbuf *m)
{
	if (wpf == nullptr || wpf->props == nullptr || !(wpf->props->l2out_byte & WPF_L2OUT_CTL_MARK))
		return;
	if (struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PLATFORM_CTL, 0, M_NOWAIT))
		m_tag_prepend(m, t);
}

// A unit on an 802.1Q VLAN (its tag blob a link-level record of family 18
// and interface type 135), or null.
const struct ether_vtag *dot1q_blob(const struct ifl_t *ifl)
{
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	return vt != nullptr && vt->family == 18 && vt->if_type == 135 ? vt : nullptr;
}

// The unit the frame's record named; none releases the frame.
struct ifl_t *unit_of(struct mbuf *m, const char *who)
{
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: Invalid ifl index %d\n", who, (int)m->m_pkthdr.fwdidx);
		m_freem(m);
	}
	return ifl;
}

bool mark(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, 0, M_NOWAIT);
	if (t == nullptr)
		return false;
	m_tag_prepend(m, t);
	return true;
}

// Out of the unit's device: no device, no way out (nodev).
int send(struct ifl_t *ifl, struct mbuf *m, int nodev, bool ae_stats)
{
	if (ifl->ifl_dev == nullptr) {
		m_freem(m);
		return nodev;
	}
	return raw_if_output_frame(ifl, m, ae_stats);
}

bool is_ethernet(const struct ifd_t *ifd) { return ifd->ifd_media.ifm_type == 3 || ifd->ifd_media.ifm_type == 39; }

// A frame an IRB unit sends into its bridge domain.
inline constexpr uint32_t M_IRB_L2 = M_PROTO5;

// A device whose stacking frames stay untagged whatever its unit's VLAN.
inline constexpr uint32_t IFD_F_NO_VLAN_KCCP = 0x2000;

} // namespace

int stp_proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = unit_of(m, "stp_proto_output");
	if (ifl == nullptr)
		return ENOENT;
	if (!mark(m, PACKET_TAG_L2_CTL_FRAME)) {
		m_freem(m);
		return ENOMEM;
	}
	m->m_flags |= M_CONTROL;
	platform_mark(m);
	return send(ifl, m, ENOENT, true);
}

int l2_mrp_proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	const struct vpls_iff_aux *a = iff_find(ifl, AF_VPLS) != nullptr ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr;
	struct m_tag *bd = a != nullptr && !a->viff_has_default_bd ? m_tag_find(m, PACKET_TAG_VPLS_BD_INDEX, nullptr)
	                                                           : nullptr;
	if (bd != nullptr) {
		struct m_tag *t = bd->m_tag_len >= 2 ? m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_MRP_BD_INDEX, 2, M_NOWAIT)
		                                      : nullptr;
		if (t == nullptr) {
			m_freem(m);
			return ENOENT;
		}
		memcpy(m_tag_data(t), m_tag_data(bd), 2);
		m_tag_prepend(m, t);
	} else if (!mark(m, PACKET_TAG_L2_CTL_FRAME)) {
		m_freem(m);
		return ENOMEM;
	}
	return send(ifl, m, ENETDOWN, true);
}

int l2proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = unit_of(m, "l2proto_output");
	return ifl != nullptr ? send(ifl, m, ENETDOWN, true) : ENOENT;
}

int ptp_proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = unit_of(m, "ptp_proto_output");
	return ifl != nullptr ? send(ifl, m, ENOENT, false) : ENOENT;
}

int vrrp_proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = unit_of(m, "vrrp_proto_output");
	if (ifl == nullptr)
		return ENOENT;
	// A logical-tunnel unit's frames carry its tunnel header in front.
	if (ifl->ifl_linktype == IFL_LT_LT) {
		uint8_t hdr[sizeof(struct lt_unit_hdr)];
		const uint32_t n = lt_ifl_l2hdr_compute(ifl, nullptr, nullptr, 4, hdr);
		if (n != 0) {
			if ((m = m_prepend(m, (int)n, M_NOWAIT)) == nullptr)
				return ENOBUFS;
			m->m_pkthdr.len += (int)n;
			memcpy(mtod(m, uint8_t *), hdr, n);
		}
	}
	const struct ifd_t *ifd = ifl->ifl_dev;
	const uint16_t porttype = ifd != nullptr ? ifd->ifd_media.ifm_porttype : 0;
	uint8_t tags[2 * ETHER_VLAN_ENCAP_LEN];
	int n = 0;
	if (porttype == IRB_PORTTYPE) {
		// an IRB's advertisement goes into its bridge domain with the
		// domain's tags
		m->m_flags |= M_IRB_L2;
		int count = 0;
		const struct bridge_vtag *bv = vpls_get_bridge_vtag_from_irb(ifl, &count);
		if (bv != nullptr && (count == 1 || count == 2)) {
			be16enc(tags, bv->bv_tpid != 0 ? bv->bv_tpid : ETHERTYPE_VLAN);
			be16enc(tags + 2, bv->bv_outer);
			be16enc(tags + 4, ETHERTYPE_VLAN);
			be16enc(tags + 6, bv->bv_inner);
			n = count * ETHER_VLAN_ENCAP_LEN;
		}
	} else if (porttype == 116 && ifl->ifl_vtag != nullptr) {
		const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
		memcpy(tags, vt->outer_tpid, 2);
		memcpy(tags + 2, vt->outer_vid, 2);
		n = ETHER_VLAN_ENCAP_LEN;
	}
	if (n != 0 && (m = insert_after_macs(m, tags, n)) == nullptr)
		return ENOBUFS;
	m->m_flags |= M_CONTROL;
	return send(ifl, m, ENETDOWN, false);
}

int kccp_proto_output(struct mbuf *m, struct socket *)
{
	struct ifl_t *ifl = unit_of(m, "kccp_proto_output");
	if (ifl == nullptr)
		return ENOENT;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// the stack ports' own kinds take the frame as the daemon wrote it
	if (ifd->ifd_media.ifm_porttype == 105 || ifd->ifd_media.ifm_type == 70)
		return send(ifl, m, ENETDOWN, false);
	platform_mark(m);
	if (!is_ethernet(ifd)) {
		log(LOG_ERR, "%s: KCCP not supported %d\n", "kccp_proto_output", (int)ifd->ifd_media.ifm_type);
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	m = m_prepend(m, ETHER_HDR_LEN, M_NOWAIT);
	if (m == nullptr) {
		if (struct ether_dev *ed = ether_dev_of(ifd))
			ed->ed_odrops++;
		return ENOBUFS;
	}
	m->m_pkthdr.len += ETHER_HDR_LEN;
	uint8_t *h = mtod(m, uint8_t *);
	memcpy(h, kccp_dst_mac_addr, 6);
	memcpy(h + 6, kccp_src_mac_addr, 6);
	be16enc(h + 12, ETHERTYPE_KCCP);
	if (const struct ether_vtag *vt = !(ifd->ifd_flags & IFD_F_NO_VLAN_KCCP) ? dot1q_blob(ifl) : nullptr) {
		memcpy(h, kccp_vlan_dst_mac_addr, 6);
		memcpy(h + 6, vnode_hw_addr, 6);
		if ((m = ether_header_to_ether_vlan_header(be16dec(vt->outer_vid), m)) == nullptr) {
			if (struct ether_dev *ed = ether_dev_of(ifd))
				ed->ed_odrops++;
			return ENOBUFS;
		}
	}
	bpf_iflmtap(ifl, m, 0);
	m->m_flags |= M_CONTROL;
	return send(ifl, m, ENETDOWN, false);
}

// ---- DHCP snooping ----

uint64_t dhcpl2_tx_pkt_total, dhcpl2_tx_pkt_sent, dhcpl2_tx_pkt_drop, dhcpl2_pkt_flood_sent, dhcpl2_pkt_flood_drop;

namespace {

constexpr uint32_t M_FLOOD_REQ = M_PROTO5;    // the sender asked for a flood (tag 41)
constexpr uint32_t M_FLOOD_SERVED = M_PROTO4;
constexpr int PACKET_TAG_FLOOD_REQ_INFO = 40;
constexpr uint16_t DHCPL2_BD_NONE = 0x8000;
constexpr uint8_t MEDIA_LSI_DEV = 20, MEDIA_VT_DEV = 31;
constexpr uint16_t DHCPL2_FLOOD_ID_LEN = 7;   // a flood id's 3 bytes and 4 the engines keep

// The engines' flood information (tag 40), network order.
struct __attribute__((packed)) dhcpl2_flood_info {
	uint8_t ifl_index[4];
	uint8_t id_low[2];                // the flood id's low 16 bits
	uint8_t id_top;                   // its bits 16-18 in bits 5-7
	uint8_t zero0[2];
	uint8_t bd_index[2];
	uint8_t zero1;
};
static_assert(sizeof(struct dhcpl2_flood_info) == 12);

// A VPLS unit's frame into its bridge domain (tag 58).
struct dhcpl2_bridge_hint {
	uint8_t flags;                    // bit 0 set
	uint8_t pad0[3];
	uint32_t marker;                  // 0 for a family with a default bridge domain
	uint16_t bd_index;
	uint8_t pad1[6];
};
static_assert(sizeof(struct dhcpl2_bridge_hint) == 16);

uint16_t bd_tag(struct mbuf *m, bool *have)
{
	struct m_tag *t = m_tag_find(m, PACKET_TAG_VPLS_BD_INDEX, nullptr);
	*have = t != nullptr && t->m_tag_len >= 2;
	return *have ? le16dec(m_tag_data(t)) : 0;
}

bool tag_with(struct mbuf *m, int type, const void *data, int len, int how)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, how);
	if (t == nullptr)
		return false;
	memcpy(m_tag_data(t), data, (size_t)len);
	m_tag_prepend(m, t);
	return true;
}

// The sender's flood request made the engines' flood information; 0 or
// the errno (the caller drops the frame).
int dhcpl2_prepare_flood_request(struct mbuf *m, struct ifl_t *ifl)
{
	struct m_tag *req = m_tag_find(m, PACKET_TAG_FLOOD, nullptr);
	if (req == nullptr || req->m_tag_len < 4) {
		log(LOG_ERR, "ERROR : Prep Flood Req Flood Tag is NULL \n");
		return EOPNOTSUPP;
	}
	const uint8_t *rd = static_cast<const uint8_t *>(m_tag_data(req));
	const uint16_t type = le16dec(rd), len = le16dec(rd + 2);
	bool have_id = false;
	uint32_t id = 0;
	switch (type) {
	case 1:
		if (!((qzv_yseries_simulation() & 1) || wpf_hw_flooding()) || len != DHCPL2_FLOOD_ID_LEN || req->m_tag_len < 4 + len)
			return EOPNOTSUPP;
		id = (((uint32_t)rd[4] << 16) | ((uint32_t)rd[5] << 8) | rd[6]) >> 5;
		have_id = true;
		break;
	case 2:
	case 3:
	case 4:
		break;
	default:
		log(LOG_ERR, "ERROR : invalid flood dtype %d \n", (int)type);
		return EOPNOTSUPP;
	}
	m_tag_delete(m, req);
	m->m_flags |= M_FLOOD_SERVED;
	struct iff_t *vf = iff_find(ifl, AF_VPLS);
	if (vf == nullptr) {
		log(LOG_ERR, "ERROR : No address family for ifl_index  %d \n", (int)ifl->ifl_index);
		return ENOENT;
	}
	if (rt_table_get(AF_VPLS, vf->iff_rtbid) == nullptr) {
		log(LOG_ERR, "ERROR : No RTB for ifl_index  %d \n", (int)ifl->ifl_index);
		return ENOENT;
	}
	struct dhcpl2_flood_info fi = {};
	if (have_id) {
		struct ifl_t *local = ifl_local_find(vf->iff_rtbid);
		if (local == nullptr)
			return ENOENT;
		bool have_bd = false;
		uint16_t bd = bd_tag(m, &have_bd);
		be32enc(fi.ifl_index, local->ifl_index);
		be16enc(fi.id_low, (uint16_t)id);
		fi.id_top = (uint8_t)(((id >> 16) & 0x7) << 5);
		be16enc(fi.bd_index, have_bd ? bd : DHCPL2_BD_NONE);
	} else {
		be32enc(fi.ifl_index, ifl->ifl_index);
		// the instance keeps no flood identifier of its own here: 0
		if (type != 2)
			log(LOG_ERR, "ERROR : invalid flood type %d \n", (int)type);
	}
	if (!tag_with(m, PACKET_TAG_FLOOD_REQ_INFO, &fi, sizeof(fi), M_NOWAIT)) {
		log(LOG_ERR, "ERROR : Cannot get Flood Tag \n");
		return ENOBUFS;
	}
	const uint32_t zero = 0;
	if (!tag_with(m, PACKET_TAG_L2_DHCP, &zero, sizeof(zero), M_NOWAIT) &&
	    !tag_with(m, PACKET_TAG_L2_DHCP, &zero, sizeof(zero), M_WAITOK)) {
		log(LOG_ERR, "%s: Unable to add PACKET_TAG_L2_DHCP mtag\n", "dhcpl2_proto_output");
		return ENOBUFS;
	}
	return 0;
}

int dhcpl2_send(struct ifl_t *ifl, struct mbuf *m)
{
	if (ifl->ifl_dev == nullptr) {
		m_freem(m);
		dhcpl2_tx_pkt_drop++;
		return ENETDOWN;
	}
	int e = raw_if_output_frame(ifl, m, false);
	if (e == 0)
		dhcpl2_tx_pkt_sent++;
	else
		dhcpl2_tx_pkt_drop++;
	return e;
}

} // namespace

int dhcpl2_proto_output(struct mbuf *m, struct socket *)
{
	dhcpl2_tx_pkt_total++;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		dhcpl2_tx_pkt_drop++;
		m_freem(m);
		return ENOENT;
	}
	m->m_flags |= M_CONTROL;
	if (m->m_flags & M_FLOOD_REQ) {
		if (int e = dhcpl2_prepare_flood_request(m, ifl)) {
			dhcpl2_pkt_flood_drop++;
			m_freem(m);
			return e;
		}
		dhcpl2_pkt_flood_sent++;
		return dhcpl2_send(ifl, m);
	}
	if (iff_find(ifl, AF_VPLS) == nullptr)
		return dhcpl2_send(ifl, m);
	bool have_bd = false;
	const uint16_t bd_index = bd_tag(m, &have_bd);
	if (!have_bd) {
		dhcpl2_tx_pkt_drop++;
		m_freem(m);
		return ENOENT;
	}
	const uint8_t media = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_type : 0;
	if (media == MEDIA_LSI_DEV || media == MEDIA_VT_DEV) {
		const struct bridge_domain *bd = bd_lookup_index(bd_index);
		int e = vpls_iff_ve_interface_fwd(ifl->ifl_index, m, 2, ETHER_HDR_LEN,
		    bd != nullptr ? (uint16_t)bd->bd_vlan_token : 0);
		if (e == 0)
			dhcpl2_tx_pkt_sent++;
		else
			dhcpl2_tx_pkt_drop++;
		return e;
	}
	struct dhcpl2_bridge_hint h = {};
	h.flags = 0x1;
	const struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl->ifl_index);
	h.marker = a != nullptr && a->viff_has_default_bd ? 0 : 1;
	h.bd_index = bd_index;
	if (!tag_with(m, PACKET_TAG_VPLS_L2INFO, &h, sizeof(h), M_NOWAIT)) {
		dhcpl2_tx_pkt_drop++;
		m_freem(m);
		return ENOMEM;
	}
	return dhcpl2_send(ifl, m);
}
