// ATM input: the circuit and unit of what a port passes up, their
// counters, the hand-off of cells to the OAM and ILMI queues and of frames
// by the unit's encapsulation; the ILMI queue's service; the counts of
// what the routing engine itself sends on a circuit.
//
// Locks: the port driver's receive context; only the target queue's
// mutex is taken ("atm_ilmi_q", the others their owners').
#include "machine/cpufunc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/netisr.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

int atm_max_intr_pkts = 50;
struct ifqueue atm_ilmi_q;
bool atm_ilmi_ready;
void (*atm_ilmi_deliver_hook)(struct ifd_t *ifd, struct mbuf *m, uint32_t vpci, uint32_t selector);

namespace {

struct netisr_handler atm_drv_nh;

// The longest front a decision reads: the driver's header and the bridged
// Ethernet header with its EtherType.
constexpr int PEEK = ATM_RXHDR_MAX + 32;
constexpr uint8_t SNAP_HDR[6] = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00 };
constexpr uint8_t EOA_HDR_A[8] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07 };
constexpr uint8_t EOA_HDR_B[8] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x01 };
constexpr int EOA_HDR_LEN = 24;   // LLC, OUI, PID, pad and the Ethernet header
constexpr uint16_t PPP_IP = 0x0021, PPP_OSI = 0x0023, PPP_IPV6 = 0x0057, PPP_MPLS = 0x0281,
		   PPP_MPLS_MC = 0x0283, PPP_IPCP = 0x8021, PPP_OSINLCP = 0x8023, PPP_IPV6CP = 0x8057,
		   PPP_MPLSCP = 0x8281, PPP_LCP = 0xc021, PPP_PAP = 0xc023, PPP_CHAP = 0xc223;

// Counters: 64-bit input bytes, output bytes, input packets and output
// packets at the front of both the unit's and the circuit's block.
void add_counts(void *block, bool output, int64_t bytes, int64_t packets)
{
	if (block == nullptr)
		return;
	auto *c = static_cast<uint8_t *>(block);
	uint8_t *b = c + (output ? IFC_OBYTES : IFC_IBYTES) * sizeof(uint64_t);
	uint8_t *p = c + (output ? IFC_OPACKETS : IFC_IPACKETS) * sizeof(uint64_t);
	he64enc(b, he64dec(b) + (uint64_t)bytes);
	he64enc(p, he64dec(p) + (uint64_t)packets);
}

struct rx {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	struct mbuf *m;
	int len;                       // as counted
};

void count_in(const rx &r, int sign)
{
	add_counts(r.ifl->ifl_stats[IFL_ST_CUR], false, sign * (int64_t)r.len, sign);
	add_counts(r.vc != nullptr ? r.vc->dn_vc.ifvc_stats[0] : nullptr, false, sign * (int64_t)r.len, sign);
}

// A frame that no family here takes: the counts go back, the port counts
// it as undelivered.
int drop(rx &r, int result = 0)
{
	count_in(r, -1);
	r.ifd->ifd_atm->aifd_unknown_proto++;
	m_freem(r.m);
	r.m = nullptr;
	return result;
}

// The front of the frame as it stands now (zeros past its end).
int peek(struct mbuf *m, uint8_t *out, int n)
{
	memset(out, 0, (size_t)n);
	const int have = m->m_pkthdr.len < n ? m->m_pkthdr.len : n;
	if (have > 0)
		m_copydata(m, 0, have, reinterpret_cast<char *>(out));
	return have;
}

void strip(struct mbuf *m, int n)
{
	if (n > 0)
		m_adj(m, n);
}

int enqueue(rx &r, struct ifqueue *q, uint32_t isr)
{
	IF_LOCK(q);
	if (ifq_full(q)) {
		IF_DROP(q);
		IF_UNLOCK(q);
		count_in(r, -1);
		m_freem(r.m);
		r.m = nullptr;
		return ENOBUFS;
	}
	ifq_enqueue_locked(q, r.m);
	IF_UNLOCK(q);
	netisr_dispatch(isr, r.m);
	r.m = nullptr;
	return 0;
}

int to_ctlq(rx &r, struct l2_ctlq *cq)
{
	// a full queue counts its drop and frees the frame
	struct mbuf *m = r.m;
	r.m = nullptr;
	IF_LOCK(&cq->q);
	const bool full = ifq_full(&cq->q);
	IF_UNLOCK(&cq->q);
	if (full)
		count_in(r, -1);
	return l2_ctlq_enqueue(cq, m) == ENOBUFS ? ENOBUFS : 0;
}

bool has(struct ifl_t *ifl, uint8_t af) { return iff_find(ifl, af) != nullptr; }

int to_ip(rx &r, int n)
{
	strip(r.m, n);
	(void)ip_recv_input(r.m);
	r.m = nullptr;
	return 0;
}

int to_ip6(rx &r, int n)
{
	strip(r.m, n);
	(void)ip6_recv_input(r.m);
	r.m = nullptr;
	return 0;
}

int hdr_len(struct ifd_t *ifd)
{
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	const int n = ops->aifd_hdr_len != nullptr ? ops->aifd_hdr_len(ifd) : 0;
	return n < 0 ? 0 : n > ATM_RXHDR_MAX ? ATM_RXHDR_MAX : n;
}

int bridged_hdr_len(struct ifd_t *ifd, struct ifl_t *ifl)
{
	int n = hdr_len(ifd);
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	int extra = 0;
	if (ops->aifd_rx_hdr_op != nullptr &&
	    ops->aifd_rx_hdr_op(ifd, ifl, 0, 0, ATM_RXHDR_BRIDGED, &extra) != EOPNOTSUPP && extra > 0 &&
	    extra <= ATM_RXHDR_MAX)
		n += extra;
	return n;
}

bool eoa_hdr(const uint8_t *h) { return memcmp(h, EOA_HDR_A, 8) == 0 || memcmp(h, EOA_HDR_B, 8) == 0; }

bool pppoe_blocked(struct ifd_t *ifd) { return (ifd->ifd_flags & 0x3) != 0; }

int snap_input(rx &r)
{
	strip(r.m, hdr_len(r.ifd) - 8);
	uint8_t h[8];
	(void)peek(r.m, h, sizeof(h));
	const int len = r.m->m_pkthdr.len;
	if (len > 8 && memcmp(h, SNAP_HDR, 6) == 0) {
		switch (be16dec(h + 6)) {
		case 0x0800:
			return has(r.ifl, AF_INET_FAMILY) ? to_ip(r, 8) : drop(r);
		case 0x86dd:
			return has(r.ifl, AF_INET6_FAMILY) ? to_ip6(r, 8) : drop(r);
		case 0x0806: {
			struct mbuf *m = r.m;
			r.m = nullptr;
			atm_arp(m, r.ifl, r.vc, r.ifl->ifl_index);
			return 0;
		}
		default:
			// no label input the media may reach
			return drop(r);
		}
	}
	// ISO PDUs behind the LLC header FE FE 03, which the family strips
	if (len > 3 && h[0] == 0xfe && h[1] == 0xfe && h[2] == 0x03 && h[3] >= 0x81 && h[3] <= 0x83 &&
	    has(r.ifl, ATM_AF_ISO) && atm_iso_hooks.input != nullptr) {
		struct mbuf *m = r.m;
		r.m = nullptr;
		m->m_pkthdr.rcvidx = r.ifl->ifl_index;
		return atm_iso_hooks.input(m);
	}
	return drop(r);
}

int nlpid_input(rx &r, int hdr, int min, const uint8_t *llc, int llclen, int skip)
{
	strip(r.m, hdr_len(r.ifd) - hdr);
	uint8_t h[4];
	(void)peek(r.m, h, sizeof(h));
	if (r.m->m_pkthdr.len <= min || memcmp(h, llc, (size_t)llclen) == 0)
		return drop(r);
	switch (h[llclen]) {
	case 0x8e:
		return has(r.ifl, AF_INET6_FAMILY) ? to_ip6(r, skip) : drop(r);
	case 0xcc:
		return has(r.ifl, AF_INET_FAMILY) ? to_ip(r, skip) : drop(r);
	default:
		return drop(r);
	}
}

int eoa_input(rx &r, bool pppoe_only)
{
	strip(r.m, bridged_hdr_len(r.ifd, r.ifl));
	uint8_t h[EOA_HDR_LEN];
	(void)peek(r.m, h, sizeof(h));
	const bool ok = r.m->m_pkthdr.len > EOA_HDR_LEN && eoa_hdr(h);
	if (pppoe_only) {
		if (!pppoe_blocked(r.ifd) && ok) {
			strip(r.m, 10);
			struct mbuf *m = r.m;
			r.m = nullptr;
			return pppoe_control_input(r.ifl, m);
		}
		log(LOG_DEBUG, "%s: PPPoEoA: Unknown packet\n", __func__);
		return drop(r);
	}
	if (!ok)
		return drop(r);
	switch (be16dec(h + 22)) {
	case 0x0806:
		return has(r.ifl, AF_INET_FAMILY) ? enqueue(r, &arpintrq, NETISR_ARP) : drop(r);
	case 0x0800:
		return has(r.ifl, AF_INET_FAMILY) ? to_ip(r, EOA_HDR_LEN) : drop(r);
	case 0x86dd:
		return has(r.ifl, AF_INET6_FAMILY) ? to_ip6(r, EOA_HDR_LEN) : drop(r);
	case 0x8863:
		if (has(r.ifl, AF_PPPOE_FAMILY) && !pppoe_blocked(r.ifd)) {
			strip(r.m, 10);
			struct mbuf *m = r.m;
			r.m = nullptr;
			return pppoe_control_input(r.ifl, m);
		}
		log(LOG_DEBUG, "%s:%d PPPoEoA discovery: Unknown packet received on ifl (%s.%d)\n", "atm_input", 1050,
		    r.ifd->ifd_name, (int)r.ifl->ifl_subunit);
		return drop(r);
	default:
		log(LOG_DEBUG, "%s: EOA: Unknown EOA packet\n", "atm_input");
		return drop(r);
	}
}

// OSI behind its protocol: up to three zero octets pad the PDU to a word.
int ppp_osi_input(rx &r)
{
	uint8_t h[6];
	const int have = peek(r.m, h, sizeof(h));
	int skip = 2;
	if (have > 2 && h[2] == 0) {
		while (skip < have && skip < 6 && h[skip] == 0)
			skip++;
		if (skip >= have && skip <= 5)
			return drop(r);
		if (skip > 5) {
			if (ppp_debug) {
				struct timeval tv;
				getmicrouptime(&tv);
				log(LOG_ERR, "%3ju.%06ld ", (uintmax_t)(tv.tv_sec % 100), (long)tv.tv_usec);
				log(LOG_ERR, "%s: atmppp ISO inp   : too many pad bytes!\n", r.ifd->ifd_name);
			}
			m_freem(r.m);
			r.m = nullptr;
			return 0;
		}
	}
	if (sppp_input_hooks.iso_input == nullptr)
		return drop(r);
	strip(r.m, skip);
	struct mbuf *m = r.m;
	r.m = nullptr;
	m->m_pkthdr.rcvidx = r.ifl->ifl_index;
	sppp_input_hooks.iso_input(m);
	return 0;
}

// Data of an open network control protocol on a unit whose LCP is open.
int ppp_data_input(rx &r, uint16_t proto)
{
	const struct uppp_ifl *u = uppp_ifl_of(r.ifl);
	if (u == nullptr || u->lcp_state != UPPP_STATE_OPENED)
		return drop(r);
	// a bundled link's data is the bundle's, whose input is not here
	if (r.ifl->ifl_encaps == ATM_ENCAPS_MLPPP && u->ml_bundle[0] != '\0')
		return drop(r);
	const struct ifd_t *up = r.ifd->ifd_parent;
	if ((r.ifd->ifd_flags & 0x8) || (up != nullptr && (up->ifd_flags & 0x8)))
		return drop(r);
	switch (proto) {
	case PPP_IP:
		return u->ncp_inet == UPPP_STATE_OPENED ? to_ip(r, 2) : drop(r);
	case PPP_IPV6:
		return u->ncp_inet6 == UPPP_STATE_OPENED ? to_ip6(r, 2) : drop(r);
	case PPP_OSI:
		return u->ncp_iso == UPPP_STATE_OPENED ? ppp_osi_input(r) : drop(r);
	default:
		if (u->ncp_mpls != UPPP_STATE_OPENED || sppp_input_hooks.tag_input == nullptr)
			return drop(r);
		strip(r.m, 2);
		sppp_input_hooks.tag_input(r.m);
		r.m = nullptr;
		return 0;
	}
}

int ppp_input(rx &r)
{
	const uint8_t e = r.ifl->ifl_encaps;
	strip(r.m, bridged_hdr_len(r.ifd, r.ifl));
	uint8_t h[4];
	(void)peek(r.m, h, sizeof(h));
	if (e != ATM_ENCAPS_PPP_VCMUX) {
		const int len = r.m->m_pkthdr.len;
		if (h[0] == 0x03 && h[1] == 0xcf) {
			if (len <= 4) {
				log(LOG_DEBUG, "%s: atmppp: packet too small (%d).\n", r.ifd->ifd_name, len);
				m_freem(r.m);
				r.m = nullptr;
				return 0;
			}
			strip(r.m, 2);
		} else if (h[0] == 0xfe && h[1] == 0xfe) {
			if (len <= 6) {
				log(LOG_DEBUG, "%s: atmpppllc: packet too small (%d).\n", r.ifd->ifd_name, len);
				m_freem(r.m);
				r.m = nullptr;
				return 0;
			}
			strip(r.m, 4);
		} else {
			log(LOG_DEBUG, "%s: atmppp: invalid packet header (0x%04x).\n", r.ifd->ifd_name,
			    (unsigned)be16dec(h));
			m_freem(r.m);
			r.m = nullptr;
			return 0;
		}
		(void)peek(r.m, h, sizeof(h));
	}
	if (r.m->m_pkthdr.len < 2)
		return drop(r);
	switch (be16dec(h)) {
	case PPP_LCP:
	case PPP_CHAP:
	case PPP_PAP:
	case PPP_IPCP:
	case PPP_OSINLCP:
	case PPP_IPV6CP:
	case PPP_MPLSCP:
		return to_ctlq(r, &sppp_intrq);
	case PPP_IP:
	case PPP_OSI:
	case PPP_IPV6:
	case PPP_MPLS:
	case PPP_MPLS_MC:
		return ppp_data_input(r, be16dec(h));
	default:
		r.ifd->ifd_atm->aifd_unknown_proto++;
		log(LOG_DEBUG, "%s: PPPoA: Unknown packet\n", r.ifd->ifd_name);
		return drop(r);
	}
}

int frame_input(rx &r)
{
	switch (r.ifl->ifl_encaps) {
	case ATM_ENCAPS_SNAP:
		return snap_input(r);
	case ATM_ENCAPS_NLPID: {
		constexpr uint8_t llc[3] = { 0xfe, 0xfe, 0x03 };
		return nlpid_input(r, 4, 4, llc, 3, 4);
	}
	case ATM_ENCAPS_NLPID2: {
		constexpr uint8_t llc[1] = { 0x03 };
		return nlpid_input(r, 4, 2, llc, 1, 2);
	}
	case ATM_ENCAPS_VCMUX:
		if (!has(r.ifl, AF_INET_FAMILY))
			return drop(r);
		return to_ip(r, hdr_len(r.ifd));
	case ATM_ENCAPS_PPP_VCMUX:
	case ATM_ENCAPS_PPP_LLC:
	case ATM_ENCAPS_MLPPP:
		return ppp_input(r);
	case ATM_ENCAPS_ETHER_LLC:
		return eoa_input(r, false);
	case ATM_ENCAPS_PPPOE:
		return eoa_input(r, true);
	case ATM_ENCAPS_CCC_CELL:
		log(LOG_WARNING, "ATM:(%s.%d) received packet on ifl with atm-ccc-cell-relay encaps\n", r.ifd->ifd_name,
		    (int)r.ifl->ifl_subunit);
		m_freem(r.m);
		r.m = nullptr;
		return EPROTONOSUPPORT;
	case ATM_ENCAPS_VLAN_CCC:
		log(LOG_WARNING, "IFL %s.%d received packet with 'vlan-vci-ccc' encapsulation; dropping it.\n",
		    r.ifd->ifd_name, (int)r.ifl->ifl_subunit);
		m_freem(r.m);
		r.m = nullptr;
		return EPROTONOSUPPORT;
	case 9: case 35: case 43: case 56:
		if (atm_ccc_hooks.input == nullptr)
			return drop(r, EPROTONOSUPPORT);
		(void)atm_ccc_hooks.input(r.ifl, r.m);
		r.m = nullptr;
		return 0;
	default:
		// the VPLS input is not here
		return drop(r, EPROTONOSUPPORT);
	}
}

void atm_ilmi_init(void *)
{
	atm_ilmi_q.ifq_maxpkts = ATM_ILMI_Q_PACKETS;
	atm_ilmi_q.ifq_maxlen = ATM_ILMI_Q_BYTES;
	mtx_init(&atm_ilmi_q.ifq_mtx, "atm_ilmi_q", nullptr, MTX_DEF);
	atm_drv_nh = netisr_legacy_handler("atm", atm_intr, NETISR_ATM, 50, 0);
	netisr_register(&atm_drv_nh);
	atm_ilmi_ready = true;
}

} // namespace

int atm_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	if (ifd == nullptr || ifd->ifd_atm == nullptr || (m->m_flags & M_PKTHDR) == 0) {
		m_freem(m);
		return 0;
	}
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	uint8_t front[PEEK];
	(void)peek(m, front, sizeof(front));
	uint32_t key = 0;
	int cell = 0;
	struct ifl_t *ifl = nullptr;
	struct vpci_node *vc = nullptr;
	if (ops->aifd_key_from != nullptr &&
	    ops->aifd_key_from(ifd, nullptr, nullptr, front, ATM_KEY_FROM_RXCELL, &key) == 0) {
		(void)ops->aifd_key_from(ifd, nullptr, nullptr, front, ATM_KEY_FROM_CELLFLAG, &cell);
		uint32_t cookie = 0;
		ifl = atm_vpci_find(ifd, key, &cookie, &vc, 1);
	}
	const uint32_t f = ifl != nullptr ? ifl->ifl_flags : 0;
	const bool ppp = ifl != nullptr && atm_ppp_encaps(ifl->ifl_encaps);
	if (ifl == nullptr || vc == nullptr || (ops->aifd_vc_ready != nullptr && !ops->aifd_vc_ready(ifd, 0, vc)) ||
	    (f & ATM_IFL_DOWN) || ((f & ATM_IFL_NOTREADY) && cell == 0 && !ppp) || ((f & ATM_IFL_CELLS) && !ppp)) {
		m_freem(m);
		return ENETDOWN;
	}
	rx r { ifd, ifl, vc, m, m->m_pkthdr.len };
	count_in(r, 1);
	if (cell != 0) {
		m->m_pkthdr.rcvidx = ifd->ifd_index;
		if (ifl->ifl_subunit == ATM_F4ILMI_UNIT && (vc->dn_vc.ifvc_flags & VC_ILMI)) {
			if (!atm_ilmi_ready) {
				count_in(r, -1);
				m_freem(m);
				return ENOBUFS;
			}
			return enqueue(r, &atm_ilmi_q, NETISR_ATM);
		}
		if (ifl->ifl_encaps == ATM_ENCAPS_VLAN_CCC) {
			m_freem(m);
			return EPROTONOSUPPORT;
		}
		IF_LOCK(&atm_oam_q);
		const bool full = ifq_full(&atm_oam_q);
		IF_UNLOCK(&atm_oam_q);
		if (full || !atm_oaminit_done)
			count_in(r, -1);
		return atm_oam_enqueue(m) == 0 ? 0 : ENOBUFS;
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	m->m_pkthdr.fwdidx = 0;   // the null next hop
	return frame_input(r);
}

void atm_intr(struct mbuf *)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&atm_ilmi_q);
		struct mbuf *m = ifq_dequeue_locked(&atm_ilmi_q);
		IF_UNLOCK(&atm_ilmi_q);
		if (m == nullptr)
			return;
		struct ifd_t *ifd = m->m_pkthdr.rcvidx <= 0xffff ? ifd_get_by_index((uint16_t)m->m_pkthdr.rcvidx) : nullptr;
		if (ifd == nullptr || ifd->ifd_atm == nullptr) {
			m_freem(m);
		} else {
			const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
			uint8_t front[PEEK];
			(void)peek(m, front, sizeof(front));
			uint32_t key = 0, cookie = 0;
			struct vpci_node *vc = nullptr;
			struct ifl_t *ifl = nullptr;
			if (ops->aifd_key_from != nullptr &&
			    ops->aifd_key_from(ifd, nullptr, nullptr, front, ATM_KEY_FROM_RXCELL, &key) == 0)
				ifl = atm_vpci_find(ifd, key, &cookie, &vc, 1);
			if (ifl == nullptr || vc == nullptr) {
				ifd->ifd_atm->aifd_no_vc++;
				m_freem(m);
			} else if ((ifl->ifl_flags & ATM_IFL_NOTREADY) || !(ifl->ifl_flags & (ATM_IFL_DOWN | ATM_IFL_CELLS))) {
				int drvhdr = 0;
				if (ops->aifd_rx_hdr_op != nullptr)
					(void)ops->aifd_rx_hdr_op(ifd, ifl, 0, 0, ATM_RXHDR_STRIP, &drvhdr);
				if (drvhdr > 0 && drvhdr <= ATM_RXHDR_MAX)
					m_adj(m, drvhdr);
				if (m->m_pkthdr.len < 4 || (m = m_pullup(m, 4)) == nullptr) {
					if (m != nullptr)
						m_freem(m);
				} else {
					// the daemon learns the port from the cell's first word
					const uint32_t idx = ifd->ifd_index;
					memcpy(mtod(m, uint8_t *), &idx, 4);
					if (atm_ilmi_deliver_hook != nullptr)
						atm_ilmi_deliver_hook(ifd, m, vc->dn_vc.ifvc_vcdlci, 0);
					else
						m_freem(m);
				}
			} else {
				m_freem(m);
			}
		}
		if (++n > atm_max_intr_pkts) {
			IF_LOCK(&atm_ilmi_q);
			struct mbuf *more = atm_ilmi_q.ifq_head;
			IF_UNLOCK(&atm_ilmi_q);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_ATM;
				restore_interrupts(s);
				netisr_dispatch(NETISR_ATM, more);
			}
			return;
		}
	}
}

void atm_incr_local_output_stats(struct ifl_t *ifl, uint32_t cookie, int32_t bytes, int32_t packets)
{
	if (ifl == nullptr)
		return;
	add_counts(ifl->ifl_stats[IFL_ST_CUR], true, (int64_t)bytes, (int64_t)packets);
	struct vpci_node *vc = vpci_node_from_vpci_tree(ifl, cookie);
	if (vc != nullptr) {
		add_counts(vc->dn_vc.ifvc_stats[0], true, (int64_t)bytes, (int64_t)packets);
		return;
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd != nullptr && ifd->ifd_atm != nullptr)
		ifd->ifd_atm->aifd_no_vc++;
	log(LOG_DEBUG, "%s: (%s.%d) cookie 0x%x\n", __func__, ifd != nullptr ? ifd->ifd_name : "?",
	    (int)ifl->ifl_subunit, cookie);
}

SYSINIT(atm_ilmi_init, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, atm_ilmi_init, nullptr);

SYSCTL_DECL(_net_link_atm);
SYSCTL_INT(_net_link_atm, OID_AUTO, atm_max_intr_pkts, CTLFLAG_RW, &atm_max_intr_pkts, 0, "");
