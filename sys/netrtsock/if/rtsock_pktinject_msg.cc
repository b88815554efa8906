// Packet injection (message type 96): a daemon hands the kernel an ARP
// frame or an IGMP packet to be received as if it had arrived on a unit
// (or, for IGMP, on a bridge domain's routing interface).
#include "schema/pktinject.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/ip_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_pktinject.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint32_t (*pktinject_bd_routing_ifl)(uint16_t bd_index);   // Giant

namespace {

constexpr uint32_t ACTION_DATA_LEN = 12;
static_assert(sizeof(arp_data_rec) == ACTION_DATA_LEN && sizeof(igmp_data_rec) == ACTION_DATA_LEN);

int arp_push_action(const uint8_t *data, uint32_t dlen, struct mbuf *m, uint32_t)
{
	if (data == nullptr || dlen < ACTION_DATA_LEN) {
		m_freem(m);
		return ENETDOWN;
	}
	arp_data_rec a;
	memcpy(&a, data, sizeof(a));
	struct m_tag *t = m_tag_find(m, PACKET_TAG_INJECT_L2, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_INJECT_L2, (int)ACTION_DATA_LEN, M_NOWAIT);
		if (t == nullptr) {
			m_freem(m);
			return ENOMEM;
		}
		memset(t + 1, 0, ACTION_DATA_LEN);
		m_tag_prepend(m, t);
	}
	memcpy(t + 1, &a.l2_ifl.index, 4);
	m->m_pkthdr.rcvidx = a.rcv_ifl.index;
	struct m_tag *inj = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_INJECTED_ARP, 0, M_NOWAIT);
	if (inj == nullptr) {
		m_freem(m);
		return ENOMEM;
	}
	m_tag_prepend(m, inj);
	if (a.flags & PKTINJECT_ARP_MARK) {
		struct m_tag *mark = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_INJECT_MARK, 0, M_NOWAIT);
		if (mark == nullptr) {
			m_freem(m);
			return ENOMEM;
		}
		m_tag_prepend(m, mark);
	}
	// The ARP queue: a full queue drops and counts the frame.
	int32_t drops = arpintrq.ifq_drops;
	arp_enqueue(m);
	log(LOG_DEBUG, arpintrq.ifq_drops != drops ? "IF QFULL error : ARP packet Dropped \n" : "Injected ARP Packet Enqued \n");
	return 0;
}

int igmp_push_action(const uint8_t *data, uint32_t dlen, struct mbuf *m, uint32_t)
{
	if (data == nullptr || dlen < ACTION_DATA_LEN) {
		m_freem(m);
		return ENETDOWN;
	}
	igmp_data_rec g;
	memcpy(&g, data, sizeof(g));
	uint32_t rcv = g.rcv_ifl.index;
	if (rcv == 0)
		rcv = pktinject_bd_routing_ifl != nullptr ? pktinject_bd_routing_ifl(g.bd_index) : 0;
	if (rcv == 0) {
		m_freem(m);
		return ENETDOWN;
	}
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_INJECTED_IGMP, 0, M_NOWAIT);
	if (t == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	m_tag_prepend(m, t);
	m->m_pkthdr.rcvidx = rcv;
	ip_recv_input(m);
	return 0;
}

typedef int pkt_inject_fn(const uint8_t *data, uint32_t dlen, struct mbuf *m, uint32_t len);
pkt_inject_fn *const pkt_inject_action[] = { arp_push_action, igmp_push_action };

} // namespace

struct mbuf *make_mbuf_pkt(const uint8_t *bytes, uint32_t len)
{
	if (len > 0x7fffffff)
		return nullptr;
	struct mbuf *m = (int)len > MHLEN ? m_getcl(M_WAITOK, MT_DATA, M_PKTHDR) : m_gethdr(M_WAITOK, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m->m_len = m->m_pkthdr.len = 0;
	if (len != 0 && !m_append(m, (int)len, bytes)) {
		m_freem(m);
		return nullptr;
	}
	m->m_pkthdr.len = (int)len;
	return m;
}

int rts_pktinjectmproc(void *member, struct mbuf **, routecb_t *)
{
	auto *msg = static_cast<const pktinject_msg_rec *>(member);
	if (msg == nullptr)
		return EINVAL;
	if (msg->hdr.op != RTM_ADD && msg->hdr.op != RTM_ADDGET)
		return EOPNOTSUPP;
	if (msg->action >= sizeof(pkt_inject_action) / sizeof(pkt_inject_action[0]))
		return EINVAL;
	const uint8_t *pkt = msg->packet.ptr.get();
	if (msg->packet.len != 0 && pkt == nullptr)
		return EINVAL;
	struct mbuf *m = make_mbuf_pkt(pkt, msg->packet.len);
	if (m == nullptr)
		return ENOMEM;
	const uint8_t *data = msg->params.ptr.get();
	uint32_t dlen = data != nullptr ? msg->params.len : 0;
	return pkt_inject_action[msg->action](data, dlen, m, msg->packet.len);
}

namespace {

void rts_pktinject_init(void *) { rts_msgproc_idl_register(RTS_TYPE_PKTINJECT, rts_pktinjectmproc); }

} // namespace

SYSINIT(rts_pktinject, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_pktinject_init, nullptr);
