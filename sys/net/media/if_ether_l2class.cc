// Layer-2 control frames on receive: the protocol tests, the four queues
// of the control-protocol daemons (autoconfiguration, layer-2 protocols,
// spanning tree, the stack's control protocol) and their handlers.
//
// Locks: each queue's own mutex around enqueue and dequeue; the rate-limit
// word is shared with the dispatcher and changed with interrupts disabled.
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/if/if_stats.h"

#include "machine/cpufunc.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/netisr.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

const uint8_t lldp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E };
const uint8_t lldp_bpdu_non_tpmr_bridge_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x03 };
const uint8_t lldp_bpdu_nearest_customer_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x00 };
const uint8_t elmi_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x07 };
const uint8_t gvrp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x21 };
const uint8_t mvrp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x21 };
const uint8_t pmvrp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x0D };
const uint8_t mmrp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x20 };

struct l2_ctlq autoconf_intrq, l2prot_intrq, stp_intrq, ptp_intrq, kccp_intrq;
struct l2_ctlq *kccp_intrqp;
int autoconf_max_intr_pkts = 50, l2prot_max_intr_pkts = 500, stp_max_intr_pkts = 500, ptp_max_intr_pkts = 500,
    kccp_max_intr_pkts = 500;
rawif_input_t rawif_input_hook;

namespace {

const uint8_t stp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x00 };
const uint8_t pstp_bpdu_mac_addr[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x08 };
const uint8_t pvst_bpdu_mac_addr[6] = { 0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCD };
const uint8_t erp_pdu_mac_addr[6] = { 0x01, 0x19, 0xA7, 0x00, 0x00, 0x01 };

// An LLC header, and the SNAP extension of a per-VLAN spanning-tree BPDU.
struct llc_snap {
	uint8_t dsap, ssap, control;
	uint8_t org[3];
	uint8_t proto[2];
};
static_assert(sizeof(struct llc_snap) == 8, "LLC with SNAP is 8 bytes");
constexpr uint8_t LLC_SAP_BPDU = 0x42, LLC_SAP_SNAP = 0xAA, LLC_UI = 3;
constexpr uint16_t SNAP_PROTO_PVST = 0x010B;

// The opening of an FNP BPDU behind its CFM header offset.
struct fnp_head {
	uint8_t level_version;
	uint8_t opcode;                    // 51
	uint8_t flags;
	uint8_t tlv_offset;
	uint8_t oui[3];                    // 00 0F BB
	uint8_t subtype;                   // 2
};
static_assert(sizeof(struct fnp_head) == 8, "the FNP opening is 8 bytes");
constexpr uint8_t FNP_OPCODE = 51, FNP_SUBTYPE = 2;
constexpr uint8_t FNP_OUI[3] = { 0x00, 0x0F, 0xBB };

bool mac_is(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 6) == 0; }

bool is_vlan_tpid(uint16_t t) { return t == 0x8100 || t == 0x88A8 || t == 0x9100; }

const uint8_t *frame(const struct mbuf *m) { return mtod(m, const uint8_t *); }

// Where the header of type etype starts behind zero to two VLAN tags, as
// far as the first buffer shows; 0 when the frame has another type.
uint32_t ether_pkt_get_hdrlen_for_etype(const struct mbuf *m, uint16_t etype)
{
	const uint8_t *p = frame(m);
	for (uint32_t off = ETHER_OFF_TYPE, tags = 0; off + 2 <= (uint32_t)m->m_len; off += 4, tags++) {
		uint16_t t = be16dec(p + off);
		if (t == etype)
			return off + 2;
		if (!is_vlan_tpid(t) || tags == 2)
			return 0;
	}
	return 0;
}

int deliver_proto(struct mbuf *m, int proto)
{
	if (rawif_input_hook == nullptr) {
		m_freem(m);
		return 0;
	}
	rawif_input_hook(m, proto);
	return 0;
}

int enqueue(struct l2_ctlq *cq, struct mbuf *m)
{
	IF_LOCK(&cq->q);
	if (ifq_full(&cq->q)) {
		IF_DROP(&cq->q);
		IF_UNLOCK(&cq->q);
		m_freem(m);
		return ENOBUFS;
	}
	ifq_enqueue_locked(&cq->q, m);
	IF_UNLOCK(&cq->q);
	netisr_dispatch(cq->netisr, m);
	return 0;
}

// One run: at most max_run + 1 frames; what is left reschedules the
// queue under its rate-limit bit.
void run(struct l2_ctlq *cq, void (*deliver)(struct mbuf *))
{
	int n = 0;
	for (;;) {
		IF_LOCK(&cq->q);
		struct mbuf *m = ifq_dequeue_locked(&cq->q);
		IF_UNLOCK(&cq->q);
		if (m == nullptr)
			return;
		deliver(m);
		if (++n > *cq->max_run) {
			IF_LOCK(&cq->q);
			struct mbuf *more = cq->q.ifq_head;
			IF_UNLOCK(&cq->q);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << cq->netisr;
				restore_interrupts(s);
				netisr_dispatch(cq->netisr, more);
			}
			return;
		}
	}
}

void deliver_autoconf(struct mbuf *m)
{
	const int kinds[][2] = { { PACKET_TAG_AUTOCONF_A, RAWIF_PROTO_AUTOCONF_A },
		{ PACKET_TAG_AUTOCONF_B, RAWIF_PROTO_AUTOCONF_B } };
	for (const auto &k : kinds)
		if (struct m_tag *t = m_tag_find(m, k[0], nullptr)) {
			m_tag_delete(m, t);
			deliver_proto(m, k[1]);
			return;
		}
	m_freem(m);
}

void deliver_l2prot(struct mbuf *m)
{
	int proto = l2prot_classify(m);
	if (proto == 0)
		m_freem(m);
	else
		deliver_proto(m, proto);
}

void deliver_stp(struct mbuf *m) { deliver_proto(m, RAWIF_PROTO_STP); }
void deliver_kccp(struct mbuf *m)
{
	// The receiving unit's listeners see stack-control frames first.
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != null_ifl_idx ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	bpf_iflmtap(ifl, m, BPF_DIR_IN);
	deliver_proto(m, RAWIF_PROTO_KCCP);
}


struct netisr_handler autoconf_nh, l2prot_nh, stp_nh, kccp_nh;

void ctlq_init(struct l2_ctlq *cq, const char *mtx_name, uint32_t netisr, int *max_run, struct netisr_handler *h)
{
	cq->q.ifq_maxlen = L2_CTLQ_BYTES;
	cq->q.ifq_maxpkts = L2_CTLQ_FRAMES;
	cq->netisr = netisr;
	cq->max_run = max_run;
	mtx_init(&cq->q.ifq_mtx, mtx_name, nullptr, MTX_DEF);
	if (h != nullptr)
		netisr_register(h);
}

void autoconf_init(void *)
{
	autoconf_nh = netisr_legacy_handler("autoconf", autoconfintr, NETISR_AUTOCONF, L2_CTLQ_FRAMES, 0);
	ctlq_init(&autoconf_intrq, "autoconf_intrq", NETISR_AUTOCONF, &autoconf_max_intr_pkts, &autoconf_nh);
}

void l2prot_init(void *)
{
	l2prot_nh = netisr_legacy_handler("l2prot", l2protintr, NETISR_L2PROT, L2_CTLQ_FRAMES, 0);
	ctlq_init(&l2prot_intrq, "l2prot_intrq", NETISR_L2PROT, &l2prot_max_intr_pkts, &l2prot_nh);
}

void stp_init(void *)
{
	stp_nh = netisr_legacy_handler("stp", stpintr, NETISR_STP, L2_CTLQ_FRAMES, 0);
	ctlq_init(&stp_intrq, "stp_inq", NETISR_STP, &stp_max_intr_pkts, &stp_nh);
}

// Software interrupt 24 is the OAM queue's, whose registration comes later
// and replaces the PTP queue's: the queue is made, its handler never
// registered.
void ptp_init(void *) { ctlq_init(&ptp_intrq, "ptp_inq", NETISR_ETHOAM_LFM, &ptp_max_intr_pkts, nullptr); }

void kccp_proto_init(void *)
{
	kccp_nh = netisr_legacy_handler("kccp", kccp_proto_intr, NETISR_KCCP, L2_CTLQ_FRAMES, 500);
	ctlq_init(&kccp_intrq, "kccp_inq", NETISR_KCCP, &kccp_max_intr_pkts, &kccp_nh);
}

} // namespace

bool is_packet_lldp_bpdu(const uint8_t *d)
{
	return mac_is(d, lldp_bpdu_mac_addr) || mac_is(d, lldp_bpdu_non_tpmr_bridge_mac_addr) ||
	    mac_is(d, lldp_bpdu_nearest_customer_mac_addr);
}
bool is_packet_dot1x_bpdu(uint16_t type) { return type == ETHERTYPE_DOT1X; }
bool is_packet_elmi_bpdu(const uint8_t *d) { return mac_is(d, elmi_bpdu_mac_addr); }
bool is_packet_gvrp_bpdu(const uint8_t *d) { return mac_is(d, gvrp_bpdu_mac_addr); }
bool is_packet_mvrp_bpdu(const uint8_t *d) { return mac_is(d, mvrp_bpdu_mac_addr) || mac_is(d, pmvrp_bpdu_mac_addr); }
bool is_packet_mrp_bpdu(const uint8_t *d)
{
	return mac_is(d, mmrp_bpdu_mac_addr) || mac_is(d, gvrp_bpdu_mac_addr) || mac_is(d, pmvrp_bpdu_mac_addr);
}
bool is_packet_erp_pdu(const uint8_t *d) { return mac_is(d, erp_pdu_mac_addr); }

bool is_packet_stp_bpdu(const struct mbuf *m, uint16_t type)
{
	const uint8_t *p = frame(m);
	uint32_t len = m->m_len < 0 ? 0 : (uint32_t)m->m_len;
	if (len < ETHER_HDR_LEN)
		return false;
	// The LLC header: behind an untagged length, else behind one tag.
	uint32_t off = ETHER_HDR_LEN;
	if (type > ETHER_MAX_LLC_LEN) {
		if (len < 18)
			return false;
		off = be16dec(p + 16) > ETHER_MAX_LLC_LEN ? 22 : 18;
	}
	const bool pvst = mac_is(p, pvst_bpdu_mac_addr);
	if (len < off + (pvst ? sizeof(struct llc_snap) : 3))
		return false;
	const auto *l = reinterpret_cast<const struct llc_snap *>(p + off);
	if (mac_is(p, stp_bpdu_mac_addr) || mac_is(p, pstp_bpdu_mac_addr))
		return l->dsap == LLC_SAP_BPDU && l->ssap == LLC_SAP_BPDU && l->control == LLC_UI;
	if (pvst)
		return l->dsap == LLC_SAP_SNAP && l->ssap == LLC_SAP_SNAP && l->control == LLC_UI &&
		    be16dec(l->proto) == SNAP_PROTO_PVST;
	return false;
}

bool check_packet_is_bpdu(const struct mbuf *m, uint16_t type) { return is_packet_stp_bpdu(m, type); }

bool is_packet_fnp_bpdu(const struct mbuf *m, uint32_t off)
{
	if (m->m_len < 0 || (uint64_t)m->m_len < (uint64_t)off + sizeof(struct fnp_head))
		return false;
	const auto *f = reinterpret_cast<const struct fnp_head *>(frame(m) + off);
	return f->opcode == FNP_OPCODE && memcmp(f->oui, FNP_OUI, 3) == 0 && f->subtype == FNP_SUBTYPE;
}

int l2prot_classify(const struct mbuf *m)
{
	if (m->m_len < ETHER_HDR_LEN)
		return 0;
	const uint8_t *d = frame(m);
	uint16_t type = be16dec(d + ETHER_OFF_TYPE);
	if (type == ETHERTYPE_MVRP)
		return RAWIF_PROTO_MRP;
	if (is_packet_gvrp_bpdu(d))
		return RAWIF_PROTO_GVRP;
	if (mac_is(d, lldp_bpdu_mac_addr) && type == ETHERTYPE_IEEE_EXT)
		return RAWIF_PROTO_LLDP_EXT;
	if (is_packet_dot1x_bpdu(type))
		return RAWIF_PROTO_DOT1X;
	if (is_packet_lldp_bpdu(d))
		return RAWIF_PROTO_LLDP;
	if (is_packet_elmi_bpdu(d))
		return RAWIF_PROTO_ELMI;
	if (mac_is(d, mmrp_bpdu_mac_addr) || mac_is(d, pmvrp_bpdu_mac_addr))
		return RAWIF_PROTO_MRP;
	uint32_t off = ether_pkt_get_hdrlen_for_etype(m, ETHERTYPE_CFM);
	if (off != 0 && is_packet_fnp_bpdu(m, off))
		return RAWIF_PROTO_FNP;
	return 0;
}

int autoconf_input(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m)
{
	if ((ifl != nullptr && (ifl->ifl_flags & 0x2)) || (ifd != nullptr && (ifd->ifd_flags & 0x2))) {
		m_freem(m);
		return 0;
	}
	uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	if (enqueue(&autoconf_intrq, m) != 0)
		return ENOBUFS;
	ifl_count_traffic(ifl, false, bytes);
	return 0;
}

int l2proto_input(struct mbuf *m)
{
	(void)enqueue(&l2prot_intrq, m);
	return 0;
}

int stp_input(struct mbuf *m)
{
	(void)enqueue(&stp_intrq, m);
	return 0;
}

int kccp_proto_input(struct mbuf *m)
{
	(void)enqueue(&kccp_intrq, m);
	return 0;
}

void autoconfintr(struct mbuf *) { run(&autoconf_intrq, deliver_autoconf); }
void l2protintr(struct mbuf *) { run(&l2prot_intrq, deliver_l2prot); }
void stpintr(struct mbuf *) { run(&stp_intrq, deliver_stp); }
void kccp_proto_intr(struct mbuf *) { run(&kccp_intrq, deliver_kccp); }
void ptpintr(struct mbuf *) { run(&ptp_intrq, [](struct mbuf *m) { (void)ptp_input_process(m); }); }

int ptp_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	if (ifd == nullptr || (ifd->ifd_flags & 0x3)) {
		m_freem(m);
		return EINVAL;
	}
	if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
		return 0;
	if (be16dec(mtod(m, uint8_t *) + 12) == ETHERTYPE_IP) {
		ether_input(ifd, m);
		return 0;
	}
	(void)ptp_input_process(m);
	return 0;
}

int ptp_input_process(struct mbuf *m)
{
	if (m->m_len < ETHER_HDR_LEN + PTP_META_LEN && (m = m_pullup(m, ETHER_HDR_LEN + PTP_META_LEN)) == nullptr)
		return 0;
	if (be16dec(mtod(m, uint8_t *) + 12) != ETHERTYPE_PTP) {
		m_freem(m);
		return 0;
	}
	m_adj(m, ETHER_HDR_LEN);
	struct m_tag *t = m_tag_find(m, PACKET_TAG_PTP_META, nullptr);
	if (t != nullptr && t->m_tag_len < PTP_META_LEN) {
		m_tag_delete(m, t);
		t = nullptr;
	}
	if (t == nullptr && (t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PTP_META, PTP_META_LEN, M_NOWAIT)) != nullptr)
		m_tag_prepend(m, t);
	if (t == nullptr) {
		m_freem(m);
		return ENOMEM;
	}
	m_copydata(m, 0, PTP_META_LEN, static_cast<uint8_t *>(m_tag_data(t)));
	m_adj(m, PTP_META_LEN);
	// the IPv4 header and the UDP header behind it, whole
	const int min = (int)sizeof(struct ip) + 8;
	if (m->m_pkthdr.len < min || (m->m_len < min && (m = m_pullup(m, min)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return 0;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	const int hlen = (p[0] & 0x0f) * 4;
	if ((p[0] >> 4) != 4 || p[9] != IPPROTO_UDP || hlen < (int)sizeof(struct ip) || m->m_pkthdr.len < hlen + 8 ||
	    (m->m_len < hlen + 8 && (m = m_pullup(m, hlen + 8)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return 0;
	}
	uint8_t *udp = mtod(m, uint8_t *) + hlen;
	udp[6] = udp[7] = 0;
	return ip_recv_input(m);
}

bool ether_l2_control_input(struct ifl_t *ifl, struct mbuf *m, uint16_t type)
{
	const uint8_t *d = frame(m);
	if (ifl != nullptr)
		m->m_pkthdr.rcvidx = ifl->ifl_index;
	if (m_tag_find(m, PACKET_TAG_AUTOCONF_A, nullptr) != nullptr ||
	    m_tag_find(m, PACKET_TAG_AUTOCONF_B, nullptr) != nullptr) {
		if (ifl == nullptr)
			m_freem(m);
		else
			(void)autoconf_input(ifl->ifl_dev, ifl, m);
		return true;
	}
	if (type == ETHERTYPE_KCCP) {
		// a stacking module's own queue reads the protocol without its
		// link header
		if (struct l2_ctlq *q = kccp_intrqp) {
			m_adj(m, ETHER_HDR_LEN);
			(void)enqueue(q, m);
		} else
			kccp_proto_input(m);
		return true;
	}
	// Frames of a bundle member belong to the bundle's unit; one in no
	// bundle is left to the other consumers.
	struct ifl_t *rcv = ifl;
	if (is_packet_stp_bpdu(m, type) && (ifl == nullptr || update_mbuf_rcvidx(&rcv, m))) {
		stp_input(m);
		return true;
	}
	if (type == ETHERTYPE_CFM && is_packet_erp_pdu(d)) {
		stp_input(m);
		return true;
	}
	bool l2 = is_packet_dot1x_bpdu(type) ||
	    ((type == ETHERTYPE_MVRP || is_packet_lldp_bpdu(d) || is_packet_elmi_bpdu(d) || is_packet_mrp_bpdu(d)) &&
		(ifl == nullptr || update_mbuf_rcvidx(&rcv, m)));
	if (!l2 && type == ETHERTYPE_CFM) {
		uint32_t off = ether_pkt_get_hdrlen_for_etype(m, ETHERTYPE_CFM);
		l2 = off != 0 && is_packet_fnp_bpdu(m, off);
		if (!l2)
			return ethoam_cfm_input(m, off != 0 ? off : ETHER_HDR_LEN, ifl != nullptr ? ifl->ifl_index : 0);
	}
	if (type == ETHERTYPE_SLOW) {
		(void)i802_3_slow_recv_input(m);
		return true;
	}
	if (!l2)
		return false;
	l2proto_input(m);
	return true;
}

int l2_ctlq_enqueue(struct l2_ctlq *cq, struct mbuf *m) { return enqueue(cq, m); }
void l2_ctlq_run(struct l2_ctlq *cq, void (*deliver)(struct mbuf *)) { run(cq, deliver); }
void l2_ctlq_init(struct l2_ctlq *cq, const char *mtx_name, uint32_t netisr, int *max_run, struct netisr_handler *h)
{
	ctlq_init(cq, mtx_name, netisr, max_run, h);
}

SYSINIT(autoconf_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, autoconf_init, nullptr);
SYSINIT(l2prot_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, l2prot_init, nullptr);
SYSINIT(stp_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, stp_init, nullptr);
SYSINIT(ptp_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, ptp_init, nullptr);
SYSINIT(kccp_proto_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, kccp_proto_init, nullptr);

SYSCTL_NODE(_net, OID_AUTO, autoconf, CTLFLAG_RW, nullptr, "interface autoconfiguration");
SYSCTL_INT(_net_autoconf, OID_AUTO, autoconf_max_intr_pkts, CTLFLAG_RW, &autoconf_max_intr_pkts, 0, "");
SYSCTL_DECL(_net_link_ether);
SYSCTL_INT(_net_link_ether, OID_AUTO, l2prot_max_intr_pkts, CTLFLAG_RW, &l2prot_max_intr_pkts, 0,
    "number of bpdu frames processed in a stretch");
SYSCTL_INT(_net_link_ether, OID_AUTO, stp_max_intr_pkts, CTLFLAG_RW, &stp_max_intr_pkts, 0,
    "number of stp bpdu frames processed in a stretch");
SYSCTL_INT(_net_link_ether, OID_AUTO, ptp_max_intr_pkts, CTLFLAG_RW, &ptp_max_intr_pkts, 0,
    "number of PTP frames processed in a stretch");
