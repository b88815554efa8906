// The VXLAN data path of tunnel-endpoint units: the outer IPv4, UDP and
// VXLAN header a frame of an IRB's bridge domain takes towards a remote
// endpoint, the layer-3 unit that leads there, and the output that
// completes the outer lengths and hands the packet to the engines.
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/irb.h"
#include "sys/net/media/if_ether.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/syslog.h"
#include "schema/fc_fabric.h"

namespace {

constexpr uint32_t VTEP_TTP_PROTO = 2;   // the engines route it as IPv4
constexpr uint8_t RNH_TYPE_IFACE = 7;
constexpr uint16_t VTEP_PT = 192, VTEP_PT_LITE = 204;
constexpr uint32_t VNI_NONE = 0x00FFFFFF;
constexpr int VXLAN_UDP_HDR = 16;   // UDP and VXLAN headers behind the outer IPv4 one
constexpr uint16_t ETYPE_VLAN = 0x8100, VLAN_ID_UNTAGGED = 0xffff;
constexpr int IP_HDR_MAX = 60;

#define VLOG(...)                                     \
	do {                                          \
		if (vtep_log_enabled())               \
			log(LOG_ERR, __VA_ARGS__);   \
	} while (0)

bool bd_is_vxlan(const struct bridge_domain *bd)
{
	return bd != nullptr && bd->bd_deleted == 0 && bd->bd_vxlan_vni != VNI_NONE && bd->bd_vxlan_udp_port != 0;
}

// A VPLS table's VXLAN domain: its own default domain when that has VXLAN
// settings, else its first explicit domain that has them.
const struct bridge_domain *table_vxlan_bd(uint32_t rtt)
{
	if (rtt > 0xFFFF)
		return nullptr;
	struct rtb *rtb = rt_table_get(AF_VPLS, (uint16_t)rtt);
	const struct vpls_rtb_aux *a = rtb != nullptr ? vpls_rtb_aux_of(rtb) : nullptr;
	if (a != nullptr && a->rtb_vpls_default_bd != VPLS_BD_NONE)
		if (const struct bridge_domain *bd = bd_lookup_index(a->rtb_vpls_default_bd); bd_is_vxlan(bd))
			return bd;
	for (struct bridge_domain *bd = bd_getnext_by_key((uint16_t)rtt, ""); bd != nullptr && bd->bd_rtb_id == rtt;
	     bd = bd_getnext_by_key((uint16_t)rtt, bd->bd_name))
		if (bd_is_vxlan(bd))
			return bd;
	return nullptr;
}

// The domain whose VXLAN settings an IRB unit's frames take to an
// endpoint: the one at the IRB unit's bridge-domain index when it has
// them. The VLAN bridge keeps no domains of its own, so else the VXLAN
// domain of the endpoint unit's layer-2 table.
const struct bridge_domain *vtep_irb_bd(struct ifl_t *vtep, struct ifl_t *irb)
{
	const struct bridge_domain *bd = bd_lookup_index(irb_ifl_get_bd(irb));
	if (bd_is_vxlan(bd))
		return bd;
	const struct if_vtep_options_rec *o = vtep_ifl_options(vtep);
	const struct bridge_domain *t = o != nullptr ? table_vxlan_bd(o->vtep_l2_rtt) : nullptr;
	return t != nullptr ? t : bd;
}

// A next hop on an endpoint device: following it would bring the frame
// back to the endpoint's own output.
bool on_endpoint(const struct rnh_t *nh)
{
	const struct ifl_t *l = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	const uint16_t pt = l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_media.ifm_porttype : 0;
	return pt == VTEP_PT || pt == VTEP_PT_LITE;
}

// A port the routing engine drives itself: no engine behind it does the
// VXLAN work, so the kernel does.
bool own_port(struct ifd_t *d) { return d != nullptr && d->ifd_output == nullptr && ether_dev_of(d) != nullptr; }

struct rnh_t *fwd_nh_by_route(const struct if_vtep_options_rec *o)
{
	struct rtb *rtb = rt_table_get(AF_INET, (uint16_t)o->vtep_l3_rtt);
	if (rtb == nullptr) {
		VLOG("%s:%d !rtb\n", "vtep_ifl_validate_for_underlying_l3ifl", 656);
		return nullptr;
	}
	struct in_addr dst;
	be32enc(&dst.s_addr, o->vtep_ip);
	struct rtentry *rt = ip_rtmatch(IP_MATCH_ANY, dst, 0, rtb);
	if (rt == nullptr) {
		VLOG("%s:%d !rt\n", "vtep_ifl_validate_for_underlying_l3ifl", 662);
		return nullptr;
	}
	if (rt->rt_nh == nullptr) {
		VLOG("%s:%d !rt->rt_nh\n", "vtep_ifl_validate_for_underlying_l3ifl", 666);
		return nullptr;
	}
	if (rt->rt_nh->rnh_type == RNH_TYPE_IFACE)
		return rt->rt_nh;
	struct rnh_t *nh = rnh_get_forwarding_nh(rt->rt_nh, 0);
	if (nh == nullptr)
		VLOG("%s:%d !fwd_nh, rnh_type: %d\n", "vtep_ifl_validate_for_underlying_l3ifl", 679, (int)rt->rt_nh->rnh_type);
	return nh;
}


struct ifl_t *underlying_l3(struct ifl_t *ifl, struct ifl_t **l2_out, struct rnh_t **nh_out)
{
	if (l2_out != nullptr)
		*l2_out = nullptr;
	const struct if_vtep_options_rec *o = vtep_ifl_options(ifl);
	if (o == nullptr)
		return nullptr;
	struct rnh_t *venh = nullptr;
	if (vpls_iff_get_vtep_venh(ifl->ifl_index, &venh) != 0)
		VLOG("%s: FWD NH is not found for VTEP interface: %d\n", "vtep_get_forwarding_nh", (int)ifl->ifl_index);
	if (venh == nullptr) {
		VLOG("%s:%d !rnh\n", "vtep_ifl_validate_for_underlying_l3ifl", 641);
		return nullptr;
	}
	struct rnh_t *nh = rnh_get_forwarding_nh(venh, 0);
	// the endpoint's own next hop says nothing of the underlay: route
	if (nh != nullptr && on_endpoint(nh))
		nh = nullptr;
	if (nh == nullptr && (nh = fwd_nh_by_route(o)) == nullptr)
		return nullptr;
	if (on_endpoint(nh)) {
		VLOG("%s:%d !l3_ifl\n", "vtep_ifl_validate_for_underlying_l3ifl", 700);
		return nullptr;
	}
	// the engines know no private next hop; a port the routing engine
	// drives itself needs none of theirs
	const struct ifl_t *via = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (rnh_is_private(nh) && (via == nullptr || !own_port(via->ifl_dev))) {
		VLOG("%s:%d fwd_nh idx : %d is private\n", "vtep_ifl_validate_for_underlying_l3ifl", 689, (int)nh->rnh_index);
		return nullptr;
	}
	if (nh->rnh_iff == nullptr) {
		VLOG("%s:%d !fwd_nh->rnh_iff\n", "vtep_ifl_validate_for_underlying_l3ifl", 694);
		return nullptr;
	}
	struct ifl_t *l3 = nh->rnh_iff->iff_ifl;
	if (l3 == nullptr) {
		VLOG("%s:%d !l3_ifl\n", "vtep_ifl_validate_for_underlying_l3ifl", 700);
		return nullptr;
	}
	if (l3->ifl_dev == nullptr) {
		VLOG("%s:%d !l3_ifd\n", "vtep_ifl_validate_for_underlying_l3ifl", 706);
		return nullptr;
	}
	if (l3->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE && nh->rnh_sec_ifl_index != 0 && l2_out != nullptr)
		*l2_out = ifl_get_by_index(nh->rnh_sec_ifl_index);
	*nh_out = nh;
	return l3;
}

} // namespace

struct ifl_t *vtep_ifl_validate_for_underlying_l3ifl(struct ifl_t *ifl, struct ifl_t **l2_out)
{
	struct rnh_t *nh = nullptr;
	return underlying_l3(ifl, l2_out, &nh);
}

uint32_t vtep_ifl_l2hdr_compute(struct ifl_t *vtep, struct ifl_t *irb, void *, const uint8_t *inner,
    uint32_t inner_len, uint8_t *buf, uint32_t plen)
{
	if (irb == nullptr || irb->ifl_dev == nullptr || irb->ifl_dev->ifd_media.ifm_porttype != IRB_PORTTYPE) {
		VLOG("%s:%d !irb_ifl\n", "vtep_ifl_l2hdr_compute", 546);
		return 0;
	}
	const struct if_vtep_options_rec *o = vtep_ifl_options(vtep);
	if (o == nullptr) {
		VLOG("%s:%d !vtep_ifl\n", "vtep_ifl_l2hdr_compute", 551);
		return 0;
	}
	const struct bridge_domain *bd = vtep_irb_bd(vtep, irb);
	if (bd == nullptr) {
		VLOG("%s:%d !bd\n", "vtep_ifl_l2hdr_compute", 557);
		return 0;
	}
	const uint32_t v = bd_get_vxlan_vlan_insertion(bd) ? 1 : 0;
	auto *h = reinterpret_cast<struct vtep_outer_hdr *>(buf);
	memset(h, 0, sizeof(*h));
	h->vh_vhl = 0x45;
	be16enc(&h->vh_len, (uint16_t)(plen + (v ? 54 : 50)));
	be16enc(&h->vh_off, 0x4000);
	h->vh_ttl = 64;
	h->vh_proto = 17;
	memcpy(h->vh_src, bd->bd_vxlan_addr2, 4);
	be32enc(h->vh_dst, o->vtep_ip);
	be16enc(&h->vh_dport, bd_get_vxlan_dest_udp_port(bd));
	be16enc(&h->vh_ulen, (uint16_t)(plen + (v ? 34 : 30)));
	h->vh_flags = VXLAN_FLAG_VNI;
	h->vh_vni[0] = (uint8_t)(bd->bd_vxlan_vni >> 16);
	h->vh_vni[1] = (uint8_t)(bd->bd_vxlan_vni >> 8);
	h->vh_vni[2] = (uint8_t)bd->bd_vxlan_vni;
	be16enc(&h->vh_sum, in_cksum_buf(h, 20));
	if (inner == nullptr || inner_len == 0)
		return sizeof(*h);
	memcpy(buf + sizeof(*h), inner, inner_len);
	return sizeof(*h) + inner_len;
}

int if_pfe_vtep_ttp_output(struct ifd_t *ifd, struct mbuf *m)
{
	if (!(m->m_flags & TTP_MF_FRAME)) {
		if (m->m_len < (int)sizeof(struct vtep_outer_hdr) &&
		    (m = m_pullup(m, (int)sizeof(struct vtep_outer_hdr))) == nullptr)
			return ENETDOWN;
		uint8_t *p = mtod(m, uint8_t *);
		auto *h = reinterpret_cast<struct vtep_outer_hdr *>(p);
		const int hl = (p[0] & 0x0f) * 4;
		be16enc(&h->vh_len, (uint16_t)m->m_pkthdr.len);
		h->vh_sum = 0;
		if (hl >= 20 && hl <= m->m_len)
			be16enc(&h->vh_sum, in_cksum_buf(p, hl));
		be16enc(&h->vh_ulen, (uint16_t)(m->m_pkthdr.len - 20));
		m->m_flags |= TTP_MF_L3;
	}
	if (ifd != nullptr && ifd->ifd_bpf != nullptr)
		bpf_ifdmtap(ifd, m, 0);
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.fwdidx);
	if (ifl == nullptr) {
		VLOG("%s:%d !ifl\n", "if_pfe_vtep_ttp_output", 784);
		m_freem(m);
		return ENETDOWN;
	}
	struct ifl_t *l2 = nullptr;
	struct rnh_t *nh = nullptr;
	struct ifl_t *l3 = underlying_l3(ifl, &l2, &nh);
	if (l3 == nullptr || l3->ifl_dev == nullptr) {
		if (l3 != nullptr)
			VLOG("%s:%d !l3_ifd\n", "if_pfe_vtep_ttp_output", 796);
		m_freem(m);
		return ENETDOWN;
	}
	struct ifd_t *out = l3->ifl_dev;
	// a port with its own controller (no engine behind it): the next hop
	// adds the link header the engine would
	if (out->ifd_output == nullptr && ether_dev_of(out) != nullptr && !(m->m_flags & TTP_MF_FRAME) &&
	    nh->rnh_output != nullptr) {
		m->m_flags &= ~TTP_MF_L3;
		return nh->rnh_output(nh, m, RNH_OUT_LOCAL);
	}
	usp_add_update_tag_ttp_proto(m, VTEP_TTP_PROTO);
	if (m->m_flags & TTP_MF_FRAME) {
		m->m_pkthdr.fwdidx = l3->ifl_index;
	} else {
		m->m_pkthdr.rcvidx = l3->ifl_index;
		if (l3->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE && l2 != nullptr)
			m->m_pkthdr.fwdidx = l2->ifl_index;
	}
	int e = out->ifd_output != nullptr ? out->ifd_output(out, m) : vtep_out_hooks.engine_output(out, m);
	if (e != 0)
		VLOG("%s: if_pfe_ttp_output failed with error %d\n", "if_pfe_vtep_ttp_output", e);
	return e;
}

struct mbuf *vtep_encap_frame(struct ifl_t *vtep, struct ifl_t *irb, struct mbuf *m)
{
	const struct bridge_domain *bd = irb != nullptr ? vtep_irb_bd(vtep, irb) : nullptr;
	if (bd == nullptr) {
		VLOG("%s:%d !bd\n", "vtep_ifl_l2hdr_compute", 557);
		m_freem(m);
		return nullptr;
	}
	// the domain's tag goes inside when it asks for insertion
	uint32_t ihl = ETHER_HDR_LEN;
	if (bd_get_vxlan_vlan_insertion(bd)) {
		if ((m = ether_tag_insert(m, 0x8100, (uint16_t)(bd->bd_vtag.bv_outer & 0x0fff))) == nullptr)
			return nullptr;
		ihl += 4;
	}
	if (m->m_pkthdr.len < (int)ihl) {
		m_freem(m);
		return nullptr;
	}
	uint8_t hdr[sizeof(struct vtep_outer_hdr)];
	if (vtep_ifl_l2hdr_compute(vtep, irb, nullptr, nullptr, 0, hdr, (uint32_t)m->m_pkthdr.len - ihl) == 0) {
		m_freem(m);
		return nullptr;
	}
	if ((m = m_prepend(m, (int)sizeof(hdr), M_NOWAIT)) == nullptr)
		return nullptr;
	m->m_pkthdr.len += (int)sizeof(hdr);
	if (m->m_len < (int)sizeof(hdr) && (m = m_pullup(m, (int)sizeof(hdr))) == nullptr)
		return nullptr;
	memcpy(mtod(m, uint8_t *), hdr, sizeof(hdr));
	m->m_flags &= ~TTP_MF_FRAME;
	return m;
}

int vtep_bridge_output(struct ifl_t *vtep, uint16_t vidx, struct mbuf *m)
{
	struct ifd_t *ifd = vtep != nullptr ? vtep->ifl_dev : nullptr;
	if (ifd == nullptr || m->m_pkthdr.len < ETHER_HDR_LEN) {
		m_freem(m);
		return ENETDOWN;
	}
	// the domain puts its own tag inside: the VLAN's frames go in bare
	const int look = m->m_pkthdr.len < ETHER_HDR_LEN + 4 ? ETHER_HDR_LEN : ETHER_HDR_LEN + 4;
	if (m->m_len < look && (m = m_pullup(m, look)) == nullptr)
		return ENOBUFS;
	if (look > ETHER_HDR_LEN && be16dec(mtod(m, uint8_t *) + 12) == ETYPE_VLAN &&
	    (m = bridge_vlan_tag_remove(m)) == nullptr)
		return ENOBUFS;
	if ((m = vtep_encap_frame(vtep, vlan_get_ifl(vidx), m)) == nullptr)
		return ENETDOWN;
	m->m_pkthdr.fwdidx = vtep->ifl_index;
	return vtep_out_hooks.output(ifd, m);
}

int vtep_frame_input(struct ifl_t *vtep, struct mbuf *m)
{
	if (m->m_pkthdr.len < ETHER_HDR_LEN + 4 ||
	    (m->m_len < ETHER_HDR_LEN + 4 && (m = m_pullup(m, ETHER_HDR_LEN + 4)) == nullptr)) {
		m_freem(m);
		return 0;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	const bool tagged = be16dec(p + 12) == ETYPE_VLAN;
	const uint16_t vlan_id = tagged ? (uint16_t)(be16dec(p + 14) & 0x0fff) : VLAN_ID_UNTAGGED;
	// an endpoint unit has no bridge family: its memberships are the
	// default instance's
	uint16_t vidx = 0;
	(void)vmember_get_rt_info(vmember_lookup_rt(rt_table_get(AF_VMEMBER, 0), vtep->ifl_index, vlan_id, p + 6), &vidx,
	    nullptr, nullptr);
	if (vidx == 0 || vlan_lookup(vidx) == nullptr) {
		VLOG("%s: no VLAN for %s.%u vlan %d\n", "vtep_frame_input", vtep->ifl_dev->ifd_name, vtep->ifl_subunit,
		    (int)vlan_id);
		m_freem(m);
		return 0;
	}
	if (tagged && (m = bridge_vlan_tag_remove(m)) == nullptr)
		return 0;
	return bridge_vtep_input(vtep, vidx, m);
}

namespace {

struct vx_match {
	uint32_t src, dst;   // host order
	uint16_t port;
	uint32_t vni;
	struct ifl_t *hit;
};

int match_unit(struct ifl_t *ifl, void *arg)
{
	auto *x = static_cast<struct vx_match *>(arg);
	const struct if_vtep_options_rec *o = vtep_ifl_options(ifl);
	if (o == nullptr || o->vtep_ip != x->src)
		return 0;
	const struct bridge_domain *bd = table_vxlan_bd(o->vtep_l2_rtt);
	if (bd == nullptr || bd->bd_vxlan_vni != x->vni || bd->bd_vxlan_udp_port != x->port ||
	    bd->bd_vxlan_addr2_len != 4 || be32dec(bd->bd_vxlan_addr2) != x->dst)
		return 0;
	x->hit = ifl;
	return 1;
}

} // namespace

int vtep_udp_input(struct mbuf *m, int off)
{
	if (get_vtep_ifd() == nullptr)
		return 0;
	struct ifl_t *in = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (in == nullptr || !own_port(in->ifl_dev))
		return 0;
	const int hdr = off + VXLAN_UDP_HDR;
	if (off < 20 || off > IP_HDR_MAX || m->m_pkthdr.len < hdr + ETHER_HDR_LEN)
		return 0;
	uint8_t h[IP_HDR_MAX + VXLAN_UDP_HDR];
	m_copydata(m, 0, hdr, h);
	struct vx_match x = { be32dec(h + 12), be32dec(h + 16), be16dec(h + off + 2),
		(uint32_t)h[off + 12] << 16 | (uint32_t)h[off + 13] << 8 | h[off + 14], nullptr };
	if (vtep_ifl_walk(match_unit, &x) == 0)
		return 0;
	// without the identifier flag the header names no network
	if (!(h[off + 8] & VXLAN_FLAG_VNI)) {
		VLOG("%s: flags %#x from %#x\n", "vtep_udp_input", (unsigned)h[off + 8], x.src);
		m_freem(m);
		return 1;
	}
	m_adj(m, hdr);
	m->m_pkthdr.rcvidx = x.hit->ifl_index;
	m->m_pkthdr.fwdidx = 0;
	if (struct ifd_t *d = x.hit->ifl_dev; d != nullptr && d->ifd_bpf != nullptr)
		bpf_ifdmtap(d, m, 0);
	// the bridge takes it from its own queue, as a port's frames
	(void)bridge_input(m, nullptr);
	return 1;
}

namespace {
void vtep_encap_sysinit(void *)
{
	vtep_out_hooks.output = if_pfe_vtep_ttp_output;
	udp_tunnel_input = vtep_udp_input;
}
} // namespace

SYSINIT(vtep_encap, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, vtep_encap_sysinit, nullptr);
