// PPPoE discovery: the frames of Ethertype 0x8863 that the Ethernet input
// hands over are queued for the "pppoe" software interrupt, which gives
// them to the raw interface domain as protocol 1; the daemon's frames go
// back out by the unit they name.
#include "sys/net/media/if_pppoe.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct l2_ctlq pppoe_intrq;
int pppoe_max_intr_pkts = 50;

namespace {

int pppoe_support;
int pppoe_clear_sessions_noconfirm;
bool pppoe_ready;
struct netisr_handler pppoe_nh;

constexpr uint16_t ETHERTYPE_QINQ = 0x88a8;

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

void count_not_served(struct ifl_t *ifl)
{
	if (struct ether_dev *ed = ifl != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr)
		ed->ed_noproto++;
}

void pppoe_sysinit(void *) { pppoe_init(); }

} // namespace

void pppoe_init(void)
{
	if (pppoe_ready)
		return;
	pppoe_ready = true;
	pppoe_nh = netisr_legacy_handler("pppoe", pppoeintr, NETISR_PPPOE, PPPOE_Q_MAXLEN, 0);
	l2_ctlq_init(&pppoe_intrq, "pppoe_intrq", NETISR_PPPOE, &pppoe_max_intr_pkts, &pppoe_nh);
	pppoe_intrq.q.ifq_maxlen = PPPOE_Q_BYTES;
	pppoe_intrq.q.ifq_maxpkts = PPPOE_Q_MAXLEN;
}

uint16_t pppoe_ether_type(const struct mbuf *m, int *hdrlen)
{
	uint8_t h[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	const int have = m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h);
	*hdrlen = 0;
	if (have < ETHER_HDR_LEN)
		return 0;
	m_copydata(m, 0, have, reinterpret_cast<char *>(h));
	int off = 2 * ETHER_ADDR_LEN;
	uint16_t type = be16dec(h + off);
	if (type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) {
		off += ETHER_VLAN_ENCAP_LEN;
		if (off + 2 > have)
			return 0;
		type = be16dec(h + off);
		if (type == ETHERTYPE_VLAN) {
			off += ETHER_VLAN_ENCAP_LEN;
			if (off + 2 > have)
				return 0;
			type = be16dec(h + off);
		}
	}
	*hdrlen = off + 2;
	return type;
}

int pppoe_control_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m->m_pkthdr.len < PPPOE_MIN_FRAME) {
		log(LOG_DEBUG, "%s: packet too small %s.%d %d\n", __func__, dev_name(ifl),
		    ifl != nullptr ? (int)ifl->ifl_subunit : -1, m->m_pkthdr.len);
		m_freem(m);
		return 0;
	}
	int hdrlen;
	if (pppoe_ether_type(m, &hdrlen) != ETHERTYPE_PPPOE_DISC || !pppoe_ready) {
		count_not_served(ifl);
		m_freem(m);
		return 0;
	}
	// a full queue counts the drop and frees the frame
	(void)l2_ctlq_enqueue(&pppoe_intrq, m);
	return 0;
}

void pppoeintr(struct mbuf *)
{
	// through the domain's hook, as the other control queues deliver
	l2_ctlq_run(&pppoe_intrq, [](struct mbuf *m) {
		if (rawif_input_hook == nullptr)
			m_freem(m);
		else
			rawif_input_hook(m, RAWIF_PROTO_PPPOE);
	});
}

int pppoe_proto_output(struct mbuf *m, struct socket *)
{
	if (m == nullptr)
		return ENOBUFS;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	// The daemon builds the Ethernet header itself: nothing is prepended
	// on an Ethernet unit.
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || (ether_dev_of(ifd) == nullptr && ifd->ifd_output == nullptr)) {
		m_freem(m);
		return ENETDOWN;
	}
	return raw_if_output_frame(ifl, m, true);
}

SYSINIT(pppoe_init, SI_SUB_L2PROTO, SI_ORDER_THIRD, pppoe_sysinit, nullptr);

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, pppoe, CTLFLAG_RW, nullptr, "PPPoE");
SYSCTL_INT(_net_pppoe, OID_AUTO, support, CTLFLAG_RW, &pppoe_support, 0, "PPPOE dev-only support");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_clear_sessions_noconfirm, CTLFLAG_RW, &pppoe_clear_sessions_noconfirm, 0, "");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_max_intr_pkts, CTLFLAG_RW, &pppoe_max_intr_pkts, 0, "");
SYSCTL_UINT(_net_pppoe, OID_AUTO, pppoe_Q_maxpackets, CTLFLAG_RW, &pppoe_intrq.q.ifq_maxpkts, 0, "");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_Q_drops, CTLFLAG_RD, &pppoe_intrq.q.ifq_drops, 0, "");
