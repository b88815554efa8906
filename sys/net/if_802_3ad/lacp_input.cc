// Slow-protocol frames of the ports: sorted by subtype, Marker PDUs
// answered at once, LACPDUs through their queue to the kernel's machines
// or the LACP daemon, OAM and ESMC to the OAM queue; and the LACPDUs the
// machines and the daemon send.
#include "sys/net/if_802_3ad/if_802_3ad.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct i802_3ad_ops i802_3ad_hooks;
int lacp_in_userspace = 1;
int lacp_max_intr_pkts = 50;

namespace {

constexpr uint32_t LACP_Q_BYTES = 65000, LACP_Q_FRAMES = 500;
constexpr int RAWIF_PROTO_LACP = 5;
constexpr int PACKET_TAG_LACP_SENT = 39, PACKET_TAG_ESMC_SENT = 75;
constexpr uint32_t LACP_IFL_DEVICE = 32767;
constexpr uint32_t ENCAP_TAGGED_HDRLEN = 18;

struct l2_ctlq lacp_intrq;
struct netisr_handler lacp_nh;
bool lacp_initialized;

// Where the subtype octet is: behind a VLAN tag only on a port whose
// encapsulation carries one.
uint32_t slow_hdrlen(const struct mbuf *m, const struct ifl_t *ifl)
{
	uint8_t type[2] = {};
	if (m_copydata_nopanic(m, ETHER_OFF_TYPE, 2, type) != 0)
		return ETHER_HDR_LEN;
	if (be16dec(type) == ETHERTYPE_VLAN && ifl != nullptr && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_hdrlen == ENCAP_TAGGED_HDRLEN)
		return ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	return ETHER_HDR_LEN;
}

const char *port_name(const struct ae_cifd_t *port) { return port->name; }

// A port's frame-output routine: its controller's, or, for a port of the
// forwarding engines, the host-packet output of its units.
bool port_sends(const struct ifd_t *ifd)
{
	return ifd != nullptr &&
	    (ifd->ifd_rawoutput != nullptr ||
		(ether_dev_of(const_cast<struct ifd_t *>(ifd)) == nullptr && ifd->ifd_output != nullptr));
}

bool any_sdl_type(uint8_t) { return true; }

// Slow-protocol frames go from the port's own hardware address, not the
// bundle's address a member takes while it belongs to one; a port that
// keeps no hardware record sends from its station address.
const uint8_t *port_hw_mac(const struct ifd_t *ifd)
{
	const uint8_t *mac = nullptr;
	if (ifd != nullptr && ifd->ifd_hwaddr != nullptr && ether_sdl_mac(ifd->ifd_hwaddr, any_sdl_type, &mac) == 0)
		return mac;
	return ether_station_mac(ifd);
}

void marker_responder(struct ifl_t *ifl, struct ae_cifd_t *port, struct mbuf *m)
{
	struct agg_cifd_link *l = port->link;
	const uint32_t hdr = slow_hdrlen(m, ifl);
	const uint32_t want = hdr == ETHER_HDR_LEN ? SLOW_FRAME_LEN : SLOW_FRAME_LEN_TAGGED;
	if ((m->m_pkthdr.len < ETHER_HDR_LEN || (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) ||
	    (m->m_pkthdr.len < (int)want || (m = m_pullup(m, (int)want)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		l->illegal_rx++;
		return;
	}
	if ((uint32_t)m->m_pkthdr.len != want) {
		m_freem(m);
		l->illegal_rx++;
		return;
	}
	auto *pdu = reinterpret_cast<struct marker_pdu *>(mtod(m, uint8_t *) + hdr);
	if (pdu->subtype != SLOW_SUBTYPE_MARKER) {
		m_freem(m);
		l->unhandled_rx++;
		return;
	}
	if (pdu->tlv_type != MARKER_TLV_INFO || pdu->info_len != MARKER_INFO_LEN) {
		m_freem(m);
		l->illegal_rx++;
		return;
	}
	l->marker_rx++;
	if (const uint8_t *mac = port_hw_mac(ifl->ifl_dev))
		memcpy(mtod(m, uint8_t *) + ETHER_ADDR_LEN, mac, ETHER_ADDR_LEN);
	pdu->tlv_type = MARKER_TLV_RESPONSE;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (!port_sends(ifl->ifl_dev)) {
		m_freem(m);
		return;
	}
	if (ether_output_frame(ifl, m) == 0)
		l->marker_resp_tx++;
}

// One frame off the queue.
void lacp_deliver(struct mbuf *m)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	struct ae_cifd_t *port = ifl != nullptr ? lacp_member_of(ifl) : nullptr;
	if (port == nullptr) {
		m_freem(m);
		return;
	}
	struct agg_cifd_link *l = port->link;
	const uint32_t hdr = slow_hdrlen(m, ifl);
	const uint32_t want = hdr == ETHER_HDR_LEN ? SLOW_FRAME_LEN : SLOW_FRAME_LEN_TAGGED;
	const int len = m->m_pkthdr.len;
	if (port->aggr->options.mode == LACP_MODE_OFF) {
		m_freem(m);
		return;
	}
	if ((uint32_t)len != want) {
		log(LOG_ERR, "%s: received pdu - length mismatch for lacp : len %d, pdu %d\n", port_name(port), len,
		    (int)want);
		m_freem(m);
		l->illegal_rx++;
		return;
	}
	if ((m = m_pullup(m, (int)want)) == nullptr) {
		l->illegal_rx++;
		return;
	}
	const auto *pdu = reinterpret_cast<const struct lacp_pdu *>(mtod(m, uint8_t *) + hdr);
	if (pdu->subtype != SLOW_SUBTYPE_LACP) {
		log(LOG_ERR, "%s: protocol subtype is not for lacp\n", port_name(port));
		m_freem(m);
		l->unhandled_rx++;
		return;
	}
	l->lacpdu_rx++;
	dump_lacp_details(port, pdu);
	if (lacp_in_userspace != 0) {
		m_adj(m, (int)hdr);
		raw_if_input(m, RAWIF_PROTO_LACP);
		return;
	}
	lacp_process_lacpdu_receive_event(port, pdu);
	m_freem(m);
}

bool add_tag(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, 0, M_NOWAIT);
	if (t == nullptr)
		return false;
	m_tag_prepend(m, t);
	return true;
}

void put_info(struct lacp_pdu_info *i, uint8_t type, uint16_t sys_prio, const uint8_t sys[6], uint16_t key,
    uint16_t port_prio, uint16_t port, uint8_t state)
{
	i->tlv_type = type;
	i->info_len = sizeof(*i);
	be16enc(i->sys_priority, sys_prio);
	memcpy(i->system, sys, 6);
	be16enc(i->key, key);
	be16enc(i->port_priority, port_prio);
	be16enc(i->port, port);
	i->state = state;
}

void lacp_sysinit(void *) { lacp_initialize(); }

} // namespace

void lacp_initialize(void)
{
	if (lacp_initialized)
		return;
	lacp_initialized = true;
	lacp_nh = netisr_legacy_handler("lacp", lacp_softintr, NETISR_LACP, LACP_Q_FRAMES, 0);
	l2_ctlq_init(&lacp_intrq, "lacp_intrq", NETISR_LACP, &lacp_max_intr_pkts, &lacp_nh);
	lacp_intrq.q.ifq_maxlen = LACP_Q_BYTES;
	lacp_intrq.q.ifq_maxpkts = LACP_Q_FRAMES;
}

struct ae_cifd_t *lacp_member_of(struct ifl_t *rcv)
{
	if (rcv == nullptr || rcv->ifl_dev == nullptr || i802_3ad_hooks.bundle_unit_of == nullptr ||
	    i802_3ad_hooks.aggr_of == nullptr)
		return nullptr;
	struct ifl_t *unit = i802_3ad_hooks.bundle_unit_of(rcv);
	struct lacp_aggr *a = unit != nullptr ? i802_3ad_hooks.aggr_of(unit->ifl_dev) : nullptr;
	return a != nullptr ? lacp_member_find(a, rcv->ifl_dev) : nullptr;
}

struct ae_cifd_t *lacp_member_of_port(struct ifd_t *bundle, const struct ifd_t *member)
{
	struct lacp_aggr *a = bundle != nullptr && i802_3ad_hooks.aggr_of != nullptr ? i802_3ad_hooks.aggr_of(bundle) : nullptr;
	return a != nullptr ? lacp_member_find(a, member) : nullptr;
}

int i802_3_slow_recv_input(struct mbuf *m)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return 0;
	}
	const uint32_t hdr = slow_hdrlen(m, ifl);
	uint8_t subtype = 0;
	if (m_copydata_nopanic(m, (int)hdr, 1, &subtype) != 0) {
		m_freem(m);
		return 0;
	}
	if (subtype == SLOW_SUBTYPE_OAM || subtype == SLOW_SUBTYPE_ESMC) {
		if (l2_ctlq_enqueue(&ethoam_lfm_esmc_intrq, m) != 0)
			log(LOG_ERR, "%s:oam/esmc PDU dropped", "i802_3_slow_recv_input");
		return 0;
	}
	struct ae_cifd_t *port = lacp_member_of(ifl);
	if (port == nullptr) {
		m_freem(m);
		return 0;
	}
	switch (subtype) {
	case SLOW_SUBTYPE_LACP:
		if (!lacp_initialized)
			m_freem(m);
		else
			(void)l2_ctlq_enqueue(&lacp_intrq, m);   // a full queue counts its drop
		break;
	case SLOW_SUBTYPE_MARKER:
		marker_responder(ifl, port, m);
		break;
	default:
		port->link->unhandled_rx++;
		m_freem(m);
		break;
	}
	return 0;
}

void lacp_softintr(struct mbuf *)
{
	if (lacp_initialized)
		l2_ctlq_run(&lacp_intrq, lacp_deliver);
}

int lacp_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	struct ae_cifd_t *port = ifl != nullptr ? lacp_member_of(ifl) : nullptr;
	if (port == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	if (!add_tag(m, PACKET_TAG_LACP_SENT)) {
		m_freem(m);
		return ENOMEM;
	}
	m->m_flags |= M_CONTROL;
	// The platform's control mark where it asks for one; none to be had is no fault.
	if (wpf != nullptr && wpf->props != nullptr && (wpf->props->l2out_byte & WPF_L2OUT_CTL_MARK))
		(void)add_tag(m, PACKET_TAG_PLATFORM_CTL);
	if (!port_sends(ifl->ifl_dev)) {
		m_freem(m);
		return ENETDOWN;
	}
	int e = ether_output_frame(ifl, m);
	if (e == 0)
		port->link->lacpdu_tx++;
	return e;
}

int lacp_pr_output(struct mbuf *m, struct socket *) { return lacp_proto_output(m); }

void i802_3ad_recv_esmc_pdu(struct mbuf *m)
{
	if (m->m_pkthdr.rcvidx == 0 || ifl_get_by_index(m->m_pkthdr.rcvidx) == nullptr) {
		m_freem(m);
		return;
	}
	raw_if_input(m, sysabi::SYS_RAWIF_PROTO_ESMC);
}

int esmc_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	m->m_flags |= M_CONTROL;
	(void)add_tag(m, PACKET_TAG_ESMC_SENT);   // the mark is a hint: none to be had is no fault
	if (!port_sends(ifl->ifl_dev)) {
		m_freem(m);
		return ENETDOWN;
	}
	const uint32_t len = (uint32_t)m->m_pkthdr.len;
	int e = ether_output_frame(ifl, m);
	if (e == 0)
		ifl_count_traffic(ifl, true, len);
	return e;
}

int esmc_pr_output(struct mbuf *m, struct socket *) { return esmc_proto_output(m); }

int lacp_xmit_pdu(struct ae_cifd_t *port)
{
	struct ifd_t *ifd = port->link->aec_ifd;
	if (ifd == nullptr)
		return ENXIO;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	struct ifl_t *out = ifl_find(ifd, LACP_IFL_DEVICE);
	if (out == nullptr)
		out = ifl_findnext(ifd, nullptr);
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, SLOW_FRAME_LEN);
	memcpy(p, I802_SLOW_PROTOCOLS_MULTICAST_ADDR, ETHER_ADDR_LEN);
	if (const uint8_t *mac = port_hw_mac(ifd))
		memcpy(p + ETHER_ADDR_LEN, mac, ETHER_ADDR_LEN);
	be16enc(p + ETHER_OFF_TYPE, ETHERTYPE_SLOW);
	auto *pdu = reinterpret_cast<struct lacp_pdu *>(p + ETHER_HDR_LEN);
	pdu->subtype = SLOW_SUBTYPE_LACP;
	pdu->version = 1;
	put_info(&pdu->actor, 1, lacp_system_vars.priority, lacp_system_vars.mac, port->actor_oper_key,
	    port->actor_oper_port_priority, port->actor_oper_port, port->actor_oper_state);
	const struct lacp_peer_info &po = port->partner_oper;
	put_info(&pdu->partner, 2, po.system_priority, po.system, po.key, po.port_priority, po.port, po.state);
	pdu->collector_tlv_type = 3;
	pdu->collector_info_len = 16;
	be16enc(pdu->collector_max_delay, lacp_system_vars.collector_delay);
	m->m_len = m->m_pkthdr.len = SLOW_FRAME_LEN;
	if (!add_tag(m, PACKET_TAG_LACP_SENT)) {
		m_freem(m);
		return ENOMEM;
	}
	m->m_flags |= M_CONTROL;
	m->m_pkthdr.fwdidx = out != nullptr ? out->ifl_index : 0;
	if (out == nullptr || !port_sends(ifd)) {
		m_freem(m);
		return ENETDOWN;
	}
	struct lacp_pdu copy = *pdu;
	int e = ether_output_frame(out, m);
	if (e == 0)
		port->link->lacpdu_tx++;
	dump_lacp_details(port, &copy);
	return e;
}

void dump_lacp_details(const struct ae_cifd_t *port, const struct lacp_pdu *p)
{
	if (port->lacp_trace == 0)
		return;
	const auto sys = [](const uint8_t *s) { return s; };
	log(7, "lacp subtype %x", p->subtype);
	log(7, "lacp version number %x\n", p->version);
	log(7, "first tlv type %x ", p->actor.tlv_type);
	log(7, "actor info len %x\n", p->actor.info_len);
	log(7, "actor sys priority %x ", be16dec(p->actor.sys_priority));
	const uint8_t *a = sys(p->actor.system);
	log(7, "actor sys %x:%x:%x:%x:%x:%x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
	log(7, "actor key %x ", be16dec(p->actor.key));
	log(7, "actor port priority %x ", be16dec(p->actor.port_priority));
	log(7, "actor port %x ", be16dec(p->actor.port));
	log(7, "actor state %x\n", p->actor.state);
	log(7, "second tlv type %x ", p->partner.tlv_type);
	log(7, "partner info len %x\n", p->partner.info_len);
	log(7, "partner sys priority %x ", be16dec(p->partner.sys_priority));
	const uint8_t *b = sys(p->partner.system);
	log(7, "partner sys %x:%x:%x:%x:%x:%x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
	log(7, "partner key %x ", be16dec(p->partner.key));
	log(7, "partner port priority %x ", be16dec(p->partner.port_priority));
	log(7, "partner port %x ", be16dec(p->partner.port));
	log(7, "partner state %x\n", p->partner.state);
	log(7, "third tlv type %x ", p->collector_tlv_type);
	log(7, "collector info len %x ", p->collector_info_len);
	log(7, "collector max del %x ", be16dec(p->collector_max_delay));
	log(7, "fourth tlv type %x ", p->terminator_tlv_type);
	log(7, "terminator len %d\n", p->terminator_len);
}

SYSCTL_DECL(_net_link_ether);
SYSCTL_NODE(_net_link_ether, OID_AUTO, lacp, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, enable_userspace, CTLFLAG_RW, &lacp_in_userspace, 0, "");
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, lacp_max_intr_pkts, CTLFLAG_RW, &lacp_max_intr_pkts, 0, "");

SYSINIT(lacp_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, lacp_sysinit, nullptr);
