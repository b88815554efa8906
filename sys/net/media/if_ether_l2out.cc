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
#include "sys/netbridge/bridge_domain.h"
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
