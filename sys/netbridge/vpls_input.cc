// VPLS receive processing: frames of VPLS families wait on one bounded
// queue; its handler offers the instance's IPv4 and IPv6 control packets,
// still with their link header, to the VPLS sockets.
#include "sys/netbridge/vpls_input.h"

#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct l2_ctlq vpls_intrq;
int vpls_max_intr_pkts = 50;
int (*vpls_platform_floods)(struct ifl_t *ifl);

namespace {

constexpr uint16_t ETYPE_IP = 0x0800, ETYPE_IP6 = 0x86dd, ETYPE_TTP = 0x8850;
constexpr uint16_t TPID_8100 = 0x8100, TPID_9100 = 0x9100, TPID_88A8 = 0x88a8;
constexpr int ETHER_HDR = 14;
constexpr int HDR_ONE_TAG_LOOK = 18;   // made contiguous before the ethertype is read
constexpr int HDR_PULL = 22;           // room for two VLAN tags

struct netisr_handler vpls_nh;

void count(int i) { vpls_stat.c[i]++; }

bool is_tpid(uint16_t t) { return t == TPID_8100 || t == TPID_9100 || t == TPID_88A8; }

// The VPLS family of the unit the frame came in on, and its table.
struct iff_t *frame_iff(const struct mbuf *m, struct rtb **rtbp)
{
	*rtbp = nullptr;
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_VPLS) : nullptr;
	if (iff != nullptr)
		*rtbp = rt_table_get(AF_VPLS, iff->iff_rtbid);
	return iff;
}

// The bridge domain of a frame's unit: its family's one default domain.
struct bridge_domain *frame_bd(const struct mbuf *m)
{
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(m->m_pkthdr.rcvidx);
	return a != nullptr && a->viff_has_default_bd ? bd_lookup_index(a->viff_def_bd_index) : nullptr;
}

// Where the platform asks for it, a frame no socket took goes to every
// member of its unit's bridge domain, but for one to the domain's IRB
// unit's own MAC.
void flood(struct mbuf *m)
{
	struct ifl_t *in = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (vpls_platform_floods == nullptr || in == nullptr || !vpls_platform_floods(in))
		return;
	struct bridge_domain *bd = frame_bd(m);
	if (bd == nullptr || !(bd->bd_cfg_flags & BD_CFG_NO_VTAG))
		return;
	struct ifl_t *irb = bd->bd_irb_ifl_index != 0 ? ifl_get_by_index(bd->bd_irb_ifl_index) : nullptr;
	struct ether_dev *ed = irb != nullptr && irb->ifl_dev != nullptr ? ether_dev_of(irb->ifl_dev) : nullptr;
	if (ed != nullptr && m->m_len >= ETHER_ADDR_LEN && memcmp(mtod(m, const uint8_t *), ed->ed_mac, ETHER_ADDR_LEN) == 0)
		return;
	(void)bd_walk_all_members(bd->bd_index, bridge_broadcast, m);
}

void deliver(struct mbuf *m)
{
	if (m->m_pkthdr.len <= 0) {
		count(vs_short_pkt);
		m_freem(m);
		return;
	}
	int want = m->m_pkthdr.len < HDR_ONE_TAG_LOOK ? m->m_pkthdr.len : HDR_ONE_TAG_LOOK;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		count(vs_short_pkt);
		return;
	}
	if (m->m_pkthdr.len < ETHER_HDR) {
		count(vs_short_pkt);
		m_freem(m);
		return;
	}
	const uint8_t *d = mtod(m, const uint8_t *);
	uint16_t etype = be16dec(d + 12);
	if (is_tpid(etype))
		etype = m->m_len >= 18 ? be16dec(d + 16) : 0;
	struct rtb *rtb;
	if (frame_iff(m, &rtb) == nullptr || rtb == nullptr) {
		count(vs_no_rtb);
		m_freem(m);
		return;
	}
	if (etype == ETYPE_IP || etype == ETYPE_IP6) {
		if (vpls_l3_intercept(etype, m, 0))
			return;
	} else if (etype == ETYPE_TTP) {
		log(LOG_ERR, "%s(): VPLS unexpected ttp received;  dropping pkt from ifl %u for now.\n", "vpls_intr",
		    m->m_pkthdr.rcvidx);
		m_freem(m);
		return;
	}
	// a frame with two VLAN tags
	uint8_t inner[2];
	if (m->m_pkthdr.len >= HDR_PULL) {
		m_copydata(m, 20, 2, inner);
		uint16_t t = be16dec(inner);
		if ((t == ETYPE_IP || t == ETYPE_IP6) && vpls_l3_intercept(t, m, 1))
			return;
	}
	flood(m);
	m_freem(m);
}

void vpls_input_sysinit(void *)
{
	vpls_nh = netisr_legacy_handler("vpls", vpls_intr, NETISR_VPLS, VPLS_Q_FRAMES, 0);
	l2_ctlq_init(&vpls_intrq, "vpls_inq", NETISR_VPLS, &vpls_max_intr_pkts, &vpls_nh);
	vpls_intrq.q.ifq_maxlen = VPLS_Q_BYTES;
	vpls_intrq.q.ifq_maxpkts = VPLS_Q_FRAMES;
	static constexpr struct ip_vpls_oam_ops oam_ops = {vpls_oam_link_hdr_len, vpls_oam_ip_output};
	ip_vpls_oam_ops_register(&oam_ops);
}

// The length of the link header the intercept strips: one tag of any
// TPID the receive path knows (an 802.1ad tag too: its packet follows the
// tag as an 802.1Q one's does).
int link_hdr_len(const uint8_t *d, int two_tags)
{
	if (two_tags)
		return 22;
	return is_tpid(be16dec(d + 12)) ? 18 : 14;
}

// The IPv6 header's basic checks (version, the payload within the packet).
int ip6_check(struct mbuf **mp)
{
	struct mbuf *m = *mp;
	constexpr int IP6_HDR = 40;
	if (m->m_pkthdr.len < IP6_HDR || (m->m_len < IP6_HDR && (m = *mp = m_pullup(m, IP6_HDR)) == nullptr))
		return 1;
	const uint8_t *h = mtod(m, const uint8_t *);
	if ((h[0] >> 4) != 6 || IP6_HDR + be16dec(h + 4) > m->m_pkthdr.len)
		return 1;
	return 0;
}

} // namespace

int vpls_process_l2_snoop_ttp_tlv(const uint8_t *, int, struct mbuf *m)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VPLS_L2_SNOOP, 0, M_NOWAIT);
	if (t == nullptr)
		return 0;
	m_tag_prepend(m, t);
	return 1;
}

SYSINIT(vpls_input, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, vpls_input_sysinit, nullptr);

void vpls_recv_input(struct mbuf *m)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_VPLS) : nullptr;
	if (iff == nullptr) {
		count(vs_no_iff);
		m_freem(m);
		return;
	}
	if (rt_table_get(AF_VPLS, iff->iff_rtbid) == nullptr) {
		count(vs_no_rtb);
		m_freem(m);
		return;
	}
	(void)l2_ctlq_enqueue(&vpls_intrq, m);
}

void vpls_intr(struct mbuf *) { l2_ctlq_run(&vpls_intrq, deliver); }

int vpls_ether_input(struct ifl_t *ifl, struct mbuf **mp, int copy)
{
	struct mbuf *m = *mp;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_VPLS) : nullptr;
	if (iff == nullptr) {
		count(vs_no_iff);
		m_freem(m);
		*mp = nullptr;
		return 0;
	}
	if (rt_table_get(AF_VPLS, iff->iff_rtbid) == nullptr) {
		count(vs_no_rtb);
		m_freem(m);
		*mp = nullptr;
		return 0;
	}
	int want = m->m_pkthdr.len < HDR_PULL ? m->m_pkthdr.len : HDR_PULL;
	if (m->m_len < want && (m = *mp = m_pullup(m, want)) == nullptr)
		return 0;
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	if (!copy) {
		*mp = nullptr;
		vpls_recv_input(m);
		return 0;
	}
	struct mbuf *n = m_dup(m, M_NOWAIT);
	if (n == nullptr)
		log(LOG_ERR, "%s(): could not copy packet!\n", "vpls_ether_input");
	else
		vpls_recv_input(n);
	return 1;
}

int vpls_l3_intercept(uint16_t ethertype, struct mbuf *m, int two_tags)
{
	int af;
	if (ethertype == ETYPE_IP)
		af = AF_INET_FAMILY;
	else if (ethertype == ETYPE_IP6)
		af = AF_INET6_FAMILY;
	else
		return 0;
	if (m->m_pkthdr.len < HDR_PULL && (two_tags || m->m_pkthdr.len < ETHER_HDR))
		return 0;
	// the header is read through a copy: the caller keeps the frame as it is
	uint8_t d[HDR_PULL] = {};
	m_copydata(m, 0, m->m_pkthdr.len < HDR_PULL ? m->m_pkthdr.len : HDR_PULL, d);
	int hlen = link_hdr_len(d, two_tags);
	if (m->m_pkthdr.len < hlen)
		return 0;
	struct rtb *rtb;
	if (frame_iff(m, &rtb) == nullptr || rtb == nullptr) {
		count(vs_no_rtb);
		return 0;
	}
	struct ifl_t *local = ifl_local_find(rtb->rtb_id);
	if (rtb->rtb_input_nh == nullptr || local == nullptr) {
		count(vs_l3_no_local);
		return 0;
	}
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VPLS_L3, sizeof(struct vpls_l3_tag), M_NOWAIT);
	if (t == nullptr)
		return 0;
	auto *tag = static_cast<struct vpls_l3_tag *>(m_tag_data(t));
	memset(tag, 0, sizeof(*tag));
	tag->ifl_index = m->m_pkthdr.rcvidx;
	tag->len = two_tags ? 10 : 8;
	tag->one = 1;
	int vlan_bytes = two_tags ? 4 : 2;
	if (two_tags) {
		memcpy(tag->body, d + 14, 2);
		memcpy(tag->body + 2, d + 18, 2);
	} else if (hlen == 18) {
		memcpy(tag->body, d + 14, 2);
	}
	memcpy(tag->body + vlan_bytes, d + 6, 6);
	m_tag_prepend(m, t);

	// The checks run on a copy: the sockets get the frame with its link header.
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	if (c == nullptr)
		return 0;
	c->m_pkthdr.rcvidx = local->ifl_index;
	m_adj(c, hlen);
	struct ip_pkt_key key;
	memset(&key, 0, sizeof(key));
	if (af == AF_INET_FAMILY) {
		int ihl = 0;
		if (ip_check_packet(nullptr, iff_find(local, AF_INET_FAMILY), &c, &key, &ihl) != 0) {
			count(vs_l3_bad_hdr);
			return 0;
		}
	} else {
		if (ip6_check(&c) != 0) {
			if (c != nullptr)
				m_freem(c);
			count(vs_l3_bad_hdr);
			return 0;
		}
		if (!check_and_set_protos_in_v6key(&c, &key)) {
			if (c != nullptr)
				m_freem(c);
			return 0;
		}
	}
	m_freem(c);
	if (key.proto == 103)
		count(vs_l3_pim);
	else if (key.proto == 2)
		count(vs_l3_igmp);
	int took = vpls_proto_input(m, 0, af, &key);
	if (!took)
		count(vs_l3_no_sock);
	return took;
}

int check_and_set_protos_in_v6key(struct mbuf **mp, struct ip_pkt_key *key)
{
	constexpr int IP6_HDR = 40, HBH_FIRST = 42;
	struct mbuf *m = *mp;
	uint8_t nxt = 0;
	m_copydata(m, 6, 1, &nxt);
	if (nxt == 17) {
		key->proto = 17;
		int l4 = m->m_pkthdr.len - IP6_HDR;
		if (l4 > 0)
			m_copydata(m, IP6_HDR, l4 < 4 ? l4 : 4, key->l4);
		return 1;
	}
	if (nxt == 0) {
		if (m->m_pkthdr.len < HBH_FIRST || (m->m_len < HBH_FIRST && (m = *mp = m_pullup(m, HBH_FIRST)) == nullptr)) {
			count(vs_short_pkt);
			return 0;
		}
		const uint8_t *h = mtod(m, const uint8_t *);
		if (h[IP6_HDR] == 58) {
			int off = IP6_HDR + (h[IP6_HDR + 1] + 1) * 8;
			// the ICMPv6 header must be there whole; read through copies
			// so that a long option header needs no contiguous room
			if (m->m_pkthdr.len < off + 8) {
				count(vs_short_pkt);
				return 0;
			}
			key->proto = 58;
			m_copydata(m, off, 4, key->l4);
			return 1;
		}
	}
	count(vs_bad_proto);
	return 0;
}

int vpls_input(struct rnh_t *, void *m, int flags)
{
	// Control packets reach the sockets through the receive queue; one
	// routed to the instance itself has nowhere to go.
	m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

struct mbuf *if_vpls_oam_packet(struct mbuf *m, struct ifl_t *ifl, int *is_oam)
{
	*is_oam = 0;
	if (ifl == nullptr || iff_find(ifl, AF_VPLS) == nullptr)
		return m;
	int want = m->m_pkthdr.len < HDR_PULL ? m->m_pkthdr.len : HDR_PULL;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
		return nullptr;
	if (m->m_pkthdr.len < HDR_PULL)
		return m;
	const uint8_t *d = mtod(m, const uint8_t *);
	int off;
	if (be16dec(d + 12) == ETYPE_IP)
		off = 14;
	else if (be16dec(d + 16) == ETYPE_IP)
		off = 18;
	else if (be16dec(d + 20) == ETYPE_IP)
		off = 22;
	else
		return m;
	uint8_t ip[20];
	if (m->m_pkthdr.len < off + 20)
		return m;
	m_copydata(m, off, 20, ip);
	if ((ip[0] & 0xf0) != 0x40 || ip[9] != 17)
		return m;
	int uoff = off + (ip[0] & 0x0f) * 4;
	uint8_t udp[8];
	if (m->m_pkthdr.len < uoff + 8)
		return m;
	m_copydata(m, uoff, 8, udp);
	if (be16dec(udp) == VPLS_OAM_PORT || be16dec(udp + 2) == VPLS_OAM_PORT)
		*is_oam = 1;
	return m;
}

SYSCTL_DECL(_net_vpls);
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_max_intr_pkts, CTLFLAG_RW, &vpls_max_intr_pkts, 0,
    "frames of the VPLS queue handled in one run");

int bridge_broadcast(struct ifbd *b, void *arg)
{
	auto *m = static_cast<struct mbuf *>(arg);
	if (b == nullptr || b->ifbd_key.kind != 1)
		return 0;
	uint32_t idx;
	memcpy(&idx, b->ifbd_key.index, sizeof(idx));
	struct ifl_t *out = ifl_get_by_index(idx);
	// split horizon: nothing back to where it came in
	if (out == nullptr || out->ifl_dev == nullptr || idx == m->m_pkthdr.rcvidx)
		return 0;
	struct mbuf *c = m_dup(m, M_NOWAIT);
	if (c == nullptr)
		return 0;
	c->m_pkthdr.fwdidx = idx;
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(out->ifl_vtag);
	int tags = 0;
	uint16_t vid = 0;
	if (vt != nullptr && !(b->ifbd_bd != nullptr && (b->ifbd_bd->bd_cfg_flags & BD_CFG_NO_VTAG))) {
		tags = be16dec(vt->tag_count);
		vid = be16dec(vt->outer_vid);
	}
	if (!bridge_ifl_ready_to_send(out)) {
		if (struct ether_dev *ed = ether_dev_of(out->ifl_dev))
			ed->ed_odrops++;
		m_freem(c);
		return 0;
	}
	if (c->m_len < ETHER_HDR && (c = m_pullup(c, ETHER_HDR)) == nullptr) {
		count(vs_short_pkt);
		return 0;
	}
	const uint16_t tpid = be16dec(mtod(c, const uint8_t *) + 12);
	if (tags == 1 && tpid != TPID_8100) {
		if ((c = ether_tag_insert(c, TPID_8100, vid)) == nullptr) {
			count(vs_short_pkt);
			return 0;
		}
	} else if (tags == 0 && tpid == TPID_8100) {
		if ((c = bridge_vlan_tag_remove(c)) == nullptr) {
			count(vs_short_pkt);
			return 0;
		}
	} else if (tags > 2) {
		log(LOG_ERR, "Interface has %d tags\n", tags);
	}
	if (ether_output_frame(out, c) != 0)
		log(LOG_ERR, "Error in sending on %s\n", out->ifl_dev->ifd_name);
	return 0;
}

int vpls_oam_build_header(uint8_t *buf, const struct bridge_domain *bd, const uint8_t *dst, int kind)
{
	memcpy(buf, dst, ETHER_ADDR_LEN);
	memcpy(buf + ETHER_ADDR_LEN, lacp_system_mac, ETHER_ADDR_LEN);
	const struct bridge_vtag *vt = bd != nullptr ? &bd->bd_vtag : nullptr;
	switch (kind) {
	case 0:
		be16enc(buf + 12, ETYPE_IP);
		return ETHER_HDR;
	case 1:
		if (vt == nullptr)
			return 0;
		be16enc(buf + 12, vt->bv_tpid);
		be16enc(buf + 14, vt->bv_outer);
		be16enc(buf + 16, ETYPE_IP);
		return HDR_ONE_TAG_LOOK;
	case 2:
		if (vt == nullptr)
			return 0;
		be16enc(buf + 12, vt->bv_tpid);
		be16enc(buf + 14, vt->bv_outer);
		be16enc(buf + 16, TPID_8100);
		be16enc(buf + 18, vt->bv_inner);
		be16enc(buf + 20, ETYPE_IP);
		return HDR_PULL;
	default:
		return 0;
	}
}

// ---- Sends out of virtual-Ethernet units ----

int vpls_iff_ve_interface_fwd(uint32_t ifl_index, struct mbuf *chain, int flags, uint32_t hdr_len, uint16_t value)
{
	struct rnh_t *nh = nullptr;
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(ifl_index);
	int e = aux != nullptr ? vpls_iff_get_interface_nh(aux, &nh, nullptr) : ENOENT;
	if (e == 0 && (nh == nullptr || nh->rnh_output == nullptr))
		e = ENOENT;
	if (e != 0) {
		while (chain != nullptr) {
			struct mbuf *n = chain->m_nextpkt;
			chain->m_nextpkt = nullptr;
			m_freem(chain);
			chain = n;
		}
		return e;
	}
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	const auto *vt = ifl != nullptr ? reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag) : nullptr;
	bool tagged = vt != nullptr && be16dec(vt->tag_count) != 0;
	int r = 0;
	while (chain != nullptr) {
		struct mbuf *m = chain;
		chain = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		struct vpls_ve_fwd_tag hint = {};
		hint.hdr_len = hdr_len;
		if (tagged && m_tag_find(m, PACKET_TAG_NO_VE_VTAG, nullptr) == nullptr) {
			hint.flag = 1;
			hint.value = value;
			hint.ifl_index = ifl_index;
		}
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VE_FWD, sizeof(hint), M_NOWAIT);
		if (t == nullptr) {
			m_freem(m);
			r = ENOBUFS;
			continue;
		}
		memcpy(m_tag_data(t), &hint, sizeof(hint));
		m_tag_prepend(m, t);
		// capture sees it on the unit it came in on (or its device)
		if (struct ifl_t *in = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr)
			if (struct bpf_if *bp = bpf_if_of(in, in->ifl_dev))
				bpf_mtap(bp, m, 0);
		r = nh->rnh_output(nh, m, flags);
	}
	return r;
}

namespace {

struct oam_walk {
	uint16_t bd_index;
	struct mbuf *m;
};

int oam_send_one(struct ifl_t *ifl, void *arg)
{
	auto *w = static_cast<struct oam_walk *>(arg);
	// every member qualified has its family: the send keeps the packet
	(void)vpls_oam_send(ifl->ifl_index, w->bd_index, w->m);
	return 0;
}

} // namespace

int vpls_oam_send(uint32_t target, uint16_t bd_index, struct mbuf *m)
{
	struct bridge_domain *bd = bd_lookup_index(bd_index);
	if (bd == nullptr) {
		log(LOG_ERR, "BD index lookup failed for index %d\n", (int)bd_index);
		m_freem(m);
		return ENETDOWN;
	}
	struct ifl_t *ifl = ifl_get_by_index(target);
	if (ifl == nullptr || iff_find(ifl, AF_VPLS) == nullptr) {
		log(LOG_ERR, "IFF lookup failed for index %d\n", (int)target);
		m_freem(m);
		return ENOENT;
	}
	int tags = 0;
	(void)bd_get_bridge_vtag(bd, &tags);
	struct mbuf *c = m_dup(m, M_NOWAIT);
	if (c == nullptr)
		return 0;
	uint32_t hdr = tags == 0 ? ETHER_HDR : tags == 1 ? HDR_ONE_TAG_LOOK : HDR_PULL;
	(void)vpls_iff_ve_interface_fwd(target, c, 2, hdr, bd_index);
	return 0;
}

int vpls_oam_xmit(uint16_t bd_index, uint32_t target, struct mbuf *m)
{
	// the sends take copies; what is left is this routine's to free
	if (target != 0) {
		int e = vpls_oam_send(target, bd_index, m);
		if (e == 0)
			m_freem(m);
		return e;
	}
	if (bd_lookup_index(bd_index) != nullptr) {
		struct oam_walk w = { bd_index, m };
		(void)bd_walk_all_ve(bd_index, oam_send_one, &w);
	}
	m_freem(m);
	return 0;
}

int vpls_oam_link_hdr_len(uint16_t bd_index)
{
	const struct bridge_domain *bd = bd_lookup_index(bd_index);
	if (bd == nullptr)
		return -1;
	int tags = 0;
	(void)bd_get_bridge_vtag(bd, &tags);
	return tags == 0 ? ETHER_HDR : tags == 1 ? HDR_ONE_TAG_LOOK : HDR_PULL;
}

int vpls_oam_ip_output(struct mbuf *m, uint32_t out_ifl, uint16_t bd_index, const uint8_t *dst)
{
	constexpr uint8_t MEDIA_LSI = 20, MEDIA_VT = 31;
	// a domain that does not exist takes nothing: the sender hears so
	struct bridge_domain *bd = bd_lookup_index(bd_index);
	if (bd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	int tags = 0;
	(void)bd_get_bridge_vtag(bd, &tags);
	if (out_ifl != 0) {
		struct ifl_t *ifl = ifl_get_by_index(out_ifl);
		if (ifl == nullptr || ifl->ifl_dev == nullptr) {
			log(LOG_NOTICE, "Egress ifl NOT found for index %d \n", (int)out_ifl);
			m_freem(m);
			return ENETDOWN;
		}
		uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
		if (media != MEDIA_LSI && media != MEDIA_VT) {
			log(LOG_NOTICE, "Cannot send vpls oam packet on local ifl %d \n", (int)out_ifl);
			m_freem(m);
			return EOPNOTSUPP;
		}
	}
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr)
		return ENOBUFS;
	// the header is complete before the link header goes in front of it
	struct ip *ip = mtod(m, struct ip *);
	int hlen = (ip->ip_vhl & 0xf) << 2;
	if (hlen < (int)sizeof(struct ip) || hlen > m->m_len) {
		m_freem(m);
		return EINVAL;
	}
	if (ip->ip_id == 0)
		be16enc(&ip->ip_id, ip_next_id());
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, hlen));
	int room = tags == 0 ? ETHER_HDR : tags == 1 ? HDR_ONE_TAG_LOOK : HDR_PULL;
	uint8_t h[HDR_PULL];
	if (vpls_oam_build_header(h, bd, dst, tags) != room) {
		m_freem(m);
		return EINVAL;
	}
	if ((m = ip_link_prepend(m, room, h)) == nullptr)
		return ENOBUFS;
	return vpls_oam_xmit(bd_index, out_ifl, m);
}
