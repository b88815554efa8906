// TNP datagrams (protocol 4): an 8-byte header of ports, length and
// checksum after the TNP header; output from bound or connected sockets,
// input to the socket of the destination port.
#include "sys/mbuf.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

uint32_t tudpstat[TUDPS_COUNT];

// Set by link input on a frame that came as a link broadcast.
static constexpr uint32_t M_LINK_BCAST = M_PROTO5;

int tnp_udp_output(struct mbuf *m, struct tcb *tp)
{
	int plen = m->m_pkthdr.len;
	if (m_leadingspace(m) >= TNP_UDP_HDR_LEN && m_writable(m)) {
		m->m_data = m->m_data.get() - TNP_UDP_HDR_LEN;
		m->m_len += TNP_UDP_HDR_LEN;
	} else if ((m = m_prepend(m, TNP_UDP_HDR_LEN, M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len += TNP_UDP_HDR_LEN;
	if (tp->tcb_local.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(TNP_PROTO_UDP);
		if (p == 0) {
			m_freem(m);
			return EADDRNOTAVAIL;
		}
		tp->tcb_local.stnp_len = SOCKADDR_TNP_LEN;
		tp->tcb_local.stnp_family = AF_TNP;
		tp->tcb_local.stnp_port = htobe16_k(p);
	}
	uint8_t *h = mtod(m, uint8_t *);
	memcpy(h + 0, &tp->tcb_local.stnp_port, 2);
	memcpy(h + 2, &tp->tcb_remote.stnp_port, 2);
	be16enc(h + 4, (uint16_t)plen);
	be16enc(h + 6, 0);
	tudpstat[TUDPS_SENT]++;
	return tnp_output_internal(m, tp->tcb_remote.stnp_addr, 0, TNP_PROTO_UDP, nullptr, tp, 0);
}

void tnp_udp_input(struct mbuf *m)
{
	uint8_t b0;
	if (m->m_pkthdr.len < TNP_HDR_SHORT) {
		tudpstat[TUDPS_SHORT]++;
		m_freem(m);
		return;
	}
	m_copydata(m, 0, 1, &b0);
	int hl = tnp_hdr_len(b0);
	if (m->m_pkthdr.len < hl + TNP_UDP_HDR_LEN) {
		tudpstat[TUDPS_SHORT]++;
		m_freem(m);
		return;
	}
	uint8_t th[TNP_HDR_LONG];
	m_copydata(m, 0, hl, th);
	uint32_t src = tnp_hdr_src(th);
	uint8_t uh[TNP_UDP_HDR_LEN];
	m_copydata(m, hl, TNP_UDP_HDR_LEN, uh);
	if (be16dec(uh + 6) != 0 && tnp_checksum(m) != 0) {
		tudpstat[TUDPS_BADSUM]++;
		m_freem(m);
		return;
	}
	bool bcast = (m->m_flags & M_LINK_BCAST) != 0;
	m_adj(m, hl);
	if ((m = m_pullup(m, TNP_UDP_HDR_LEN)) == nullptr) {
		tudpstat[TUDPS_SHORT]++;
		return;
	}
	uint16_t sport, dport;
	memcpy(&sport, uh + 0, 2);
	memcpy(&dport, uh + 2, 2);
	struct tcb *tp = tnp_tcblookup(dport, src, sport, TNP_PROTO_UDP, 1);
	if (tp == nullptr) {
		tudpstat[bcast ? TUDPS_NOPORT_BCAST : TUDPS_NOPORT]++;
		m_freem(m);
		return;
	}
	m_adj(m, TNP_UDP_HDR_LEN);
	struct socket *so = tp->tcb_socket;
	if (so->so_options & SO_TIMESTAMP) {
		struct timeval tv;
		microtime(&tv);
		uint32_t stamp[2] = { (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec };
		if ((m = m_prepend(m, (int)sizeof(stamp), M_NOWAIT)) == nullptr) {
			tudpstat[TUDPS_FULLSOCK]++;
			return;
		}
		m->m_pkthdr.len += (int)sizeof(stamp);
		memcpy(mtod(m, uint8_t *), stamp, sizeof(stamp));
	}
	struct sockaddr_tnp from = { SOCKADDR_TNP_LEN, AF_TNP, sport, src };
	struct sockaddr sa;
	tnp_sockaddr_put(&from, &sa);
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, &sa, m, nullptr) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		tudpstat[TUDPS_FULLSOCK]++;
		m_freem(m);
	} else {
		tudpstat[TUDPS_DELIVERED]++;
		sorwakeup_locked(so);
	}
}
