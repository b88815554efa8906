// Messages an engine sent here that the master routing engine must handle,
// forwarded unchanged over the registered replication socket.
//
// Locks: Giant, like the rest of the interface download; the send only
// uses the socket layer.
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/nettnp/rdp.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern int (*rt_pfe_forward_to_master)(const uint8_t *msg);

namespace {

constexpr int MT_PFEIPC = 25;

// The frame's outer header, network order like the inner one.
struct __attribute__((packed)) if_pfe_fwd_hdr {
	uint8_t type[2];      // 1
	uint8_t zero[2];
	uint8_t len[2];       // inner body + 8
	uint8_t pad[2];
};
static_assert(sizeof(struct if_pfe_fwd_hdr) == 8);
constexpr uint32_t FWD_HDRS = sizeof(struct if_pfe_fwd_hdr) + sizeof(struct pfe_ipc_hdr);

void count_failure(struct pfe_peer_t *peer)
{
	if (peer != nullptr)
		peer->pfe_cnt.fwd_failures++;
}

int forward(const char *who, struct pfe_peer_t *peer, struct pfe_ipc_hdr *h, const uint8_t *body)
{
	struct socket *so = replication_sock;
	if (so == nullptr) {
		log(LOG_ERR, "%s : No registered socket to forward packets to SCC\n", who);
		count_failure(peer);
		return EINVAL;
	}
	uint32_t blen = h->length;
	struct mbuf *top = m_getcl(M_NOWAIT, MT_PFEIPC, (int)M_PKTHDR);
	if (top == nullptr) {
		log(LOG_ERR, "%s: Could not allocate mbuf header\n", who);
		count_failure(peer);
		return ENOBUFS;
	}
	struct if_pfe_fwd_hdr outer = {};
	be16enc(outer.type, 1);
	be16enc(outer.len, (uint16_t)(blen + sizeof(struct pfe_ipc_hdr)));
	// The inner header goes in network order, in place as the caller gave it.
	be16enc(&h->type, h->type);
	be16enc(&h->subtype, h->subtype);
	be16enc(&h->length, (uint16_t)blen);
	uint8_t *p = mtod(top, uint8_t *);
	memcpy(p, &outer, sizeof(outer));
	memcpy(p + sizeof(outer), h, sizeof(*h));
	uint32_t first = blen < MCLBYTES - FWD_HDRS ? blen : MCLBYTES - FWD_HDRS;
	memcpy(p + FWD_HDRS, body, first);
	top->m_len = (int32_t)(FWD_HDRS + first);
	struct mbuf *last = top;
	for (uint32_t at = first; at < blen;) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_PFEIPC, 0);
		if (m == nullptr) {
			m_freem(top);
			log(LOG_ERR, "%s: failed to get buffers\n", who);
			count_failure(peer);
			return ENOBUFS;
		}
		uint32_t k = blen - at < MCLBYTES ? blen - at : MCLBYTES;
		memcpy(mtod(m, uint8_t *), body + at, k);
		m->m_len = (int32_t)k;
		last->m_next = m;
		last = m;
		at += k;
	}
	top->m_pkthdr.len = (int)(FWD_HDRS + blen);
	int error = wsosend(so, nullptr, nullptr, top, nullptr, MSG_DONTWAIT, curthread);
	if (error != 0) {
		log(LOG_ERR, "%s: sosend failed %d\n", who, error);
		count_failure(peer);
	}
	return error;
}

// The next-hop layer's forward: it hands over a message it built and
// frees afterwards, so the header may be converted in place.
int forward_hook(const uint8_t *msg)
{
	return if_pfe_message_forward_to_master(nullptr, const_cast<uint8_t *>(msg));
}

void if_pfe_fwd_init(void *) { rt_pfe_forward_to_master = forward_hook; }

} // namespace

int if_pfe_message_forward_to_master(struct pfe_peer_t *peer, uint8_t *message)
{
	if (message == nullptr)
		return EINVAL;
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(message);
	return forward("if_pfe_message_forward_to_master", peer, h, message + sizeof(*h));
}

int if_pfe_message_forward_to_scc(struct pfe_peer_t *peer, uint8_t *message)
{
	return if_pfe_message_forward_to_master(peer, message);
}

int if_pfe_message_forward_ipc_data_to_scc(struct pfe_peer_t *peer, uint8_t *body)
{
	return body != nullptr ? if_pfe_message_forward_to_master(peer, body - sizeof(struct pfe_ipc_hdr)) : EINVAL;
}

SYSINIT(if_pfe_fwd, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_fwd_init, nullptr);
