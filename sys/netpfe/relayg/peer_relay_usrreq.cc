// The peer-relay socket family: the relay group peer writes each message,
// behind its outer header and relay prefix, to a socket of this family;
// the send splits it into the frames of the group's relay connections.
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern struct domain peer_relaydomain;

u_long peer_relay_sendspace = 65536;

namespace {

struct peer_relay_pcb *sotorelaypcb(struct socket *so) { return static_cast<struct peer_relay_pcb *>(so->so_pcb); }

// One message at a time: sends on relay sockets never run in two threads.
alignas(8) uint8_t relay_scratch[PFE_IPC_HDR_LEN + PFE_MAX_IPC_SEND];

void peer_relay_abort(struct socket *) {}
int peer_relay_unsupported(struct socket *) { return EOPNOTSUPP; }

} // namespace

int peer_relay_socket_attach(struct socket *so, int proto, struct thread *)
{
	if (sotorelaypcb(so) != nullptr)
		return EISCONN;
	auto *pcb = static_cast<struct peer_relay_pcb *>(malloc(sizeof(struct peer_relay_pcb), M_PCB, M_NOWAIT | M_ZERO));
	if (pcb == nullptr)
		return ENOMEM;
	int error = soreserve(so, peer_relay_sendspace, 0);
	if (error != 0) {
		log(LOG_ERR, "Error %d reserving space for relay group socket\n", error);
		free(pcb, M_PCB);
		return error;
	}
	pcb->prp_socket = so;
	so->so_pcb = pcb;
	pcb->prp_family = (uint16_t)(so->so_proto != nullptr && so->so_proto->pr_domain != nullptr ?
	    so->so_proto->pr_domain->dom_family : AF_PEER_RELAY);
	pcb->prp_protocol = (uint16_t)proto;
	// Its writes have one destination, the group's connections.
	soisconnected(so);
	return 0;
}

void peer_relay_socket_detach(struct socket *so)
{
	struct peer_relay_pcb *pcb = sotorelaypcb(so);
	so->so_pcb = nullptr;
	if (pcb == nullptr)
		return;
	if (pcb->prp_relayg != nullptr && pcb->prp_relayg->prg_relay_socket == so)
		pcb->prp_relayg->prg_relay_socket = nullptr;
	free(pcb, M_PCB);
}

int peer_relay_socket_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control,
    struct thread *)
{
	m_freem(control);
	if (!pfe_relay_enabled()) {
		m_freem(m);
		return 0;
	}
	struct peer_relay_pcb *pcb = sotorelaypcb(so);
	struct peer_relayg *g = pcb != nullptr ? pcb->prp_relayg : nullptr;
	if (g == nullptr || g->prg_peer == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (m == nullptr)
		return 0;
	struct pfe_peer_t *peer = g->prg_peer;
	int total = m_length(m, nullptr);
	if (total == 0) {
		m_freem(m);
		return 0;
	}
	if (total <= (int)PFE_IPC_FRAME_HDR_LEN) {
		peer->pfe_cnt.relay_no_member++;
		m_freem(m);
		return 0;
	}
	m_adj(m, (int)PFE_IPC_FRAME_HDR_LEN);
	total -= (int)PFE_IPC_FRAME_HDR_LEN;
	// What lies behind the prefix must hold at least a header and the
	// length it claims: a short or overlong write is the writer's fault.
	uint32_t len = (uint32_t)total - PFE_IPC_RELAY_PREFIX_LEN;
	if (total < (int)(PFE_IPC_RELAY_PREFIX_LEN + PFE_IPC_HDR_LEN) || len > sizeof(relay_scratch)) {
		log(LOG_ERR, "%s: relay write of %d bytes refused\n", "peer_relay_socket_send", total);
		m_freem(m);
		return EINVAL;
	}
	struct peer_relay_prefix pre;
	m_copydata(m, 0, sizeof(pre), &pre);
	m_copydata(m, (int)sizeof(pre), (int)len, relay_scratch);
	// A message that shares its first buffer with the prefix only is in one buffer.
	bool one_buffer = m->m_next == nullptr && m->m_len == total;
	m_freem(m);
	uint16_t type = be16dec(relay_scratch), subtype = be16dec(relay_scratch + 2);
	return peer_relayg_send_msg(peer, &pre, relay_scratch, len, type, subtype, one_buffer);
}

struct pr_usrreqs peer_relay_usrreqs = {
	.pru_leading = {},
	.pru_abort = peer_relay_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = peer_relay_socket_attach,
	.pru_bind = pru_bind_notsupp,
	.pru_connect = pru_connect_notsupp,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = peer_relay_socket_detach,
	.pru_disconnect = pru_disconnect_notsupp,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = pru_peeraddr_notsupp,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = peer_relay_socket_send,
	.pru_sense = pru_sense_null,
	.pru_shutdown = peer_relay_unsupported,
	.pru_sockaddr = pru_sockaddr_notsupp,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

namespace {

struct protosw peer_relay_protosw[] = {
	{ .pr_type = SOCK_RAW, .pr_domain = &peer_relaydomain, .pr_protocol = 1, .pr_flags = PR_ATOMIC,
	    .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
	    .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
	    .pr_drain = nullptr, .pr_usrreqs = &peer_relay_usrreqs },
};

} // namespace

struct domain peer_relaydomain = {
	.dom_family = AF_PEER_RELAY,
	.dom_name = "peer_relay",
	.dom_init = nullptr,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = peer_relay_protosw,
	.dom_protoswNPROTOSW = &peer_relay_protosw[1],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
// Second among the protocol domains.
SYSINIT(domain_peer_relay, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, net_add_domain, &peer_relaydomain);
