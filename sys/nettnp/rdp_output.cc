// RDP output: segment headers, the senders of control segments, data
// output within the peer's window, retransmission, opening and closing.
#include "sys/mbuf.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

// A packet given is consumed when no header can be put in front of it.
static struct mbuf *addhdr_len(struct mbuf *m, uint8_t flags, int hl)
{
	if (m == nullptr) {
		if (mbuf_throttle(M_NOWAIT, MT_DATA) != 0)
			return nullptr;
		m = m_gethdr(M_NOWAIT, MT_DATA);
		if (m == nullptr)
			return nullptr;
		// At the end of the data area, so lower headers go in front in place.
		m->m_data = m->m_pktdat + MHLEN - hl;
		m->m_len = hl;
		m->m_pkthdr.len = hl;
	} else if (m_leadingspace(m) >= hl && m_writable(m)) {
		m->m_data = m->m_data.get() - hl;
		m->m_len += hl;
		m->m_pkthdr.len += hl;
	} else {
		m = m_prepend(m, hl, M_NOWAIT);
		if (m == nullptr)
			return nullptr;
		m->m_pkthdr.len += hl;
	}
	uint8_t *h = mtod(m, uint8_t *);
	memset(h, 0, (size_t)hl);
	h[RDP_OFF_FLAGS] = (uint8_t)(flags | RDP_VERSION);
	h[RDP_OFF_HLEN] = (uint8_t)(hl / 2);
	return m;
}

struct mbuf *rdp_addhdr(struct mbuf *m, uint8_t flags)
{
	return addhdr_len(m, flags, (flags & RDP_SYN) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN);
}

// The control block's local address where it is one of ours, else the default.
static uint32_t source_of(const struct tcb *tp)
{
	uint32_t a = tp->tcb_local.stnp_addr;
	return a != 0 && tnp_is_own_addr(a) ? a : 0;
}

static int to_tnp(struct rdp_conn *rc, struct mbuf *m)
{
	struct tcb *tp = rc->rc_tcb;
	return tnp_output_internal(m, tp->tcb_remote.stnp_addr, source_of(tp), TNP_PROTO_RDP, nullptr, tp, 0);
}

int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int dlen)
{
	uint8_t *h = mtod(m, uint8_t *);
	memcpy(h + RDP_OFF_SPORT, &rc->rc_lport, 2);
	memcpy(h + RDP_OFF_DPORT, &rc->rc_rport, 2);
	be32enc(h + RDP_OFF_SEQ, seq);
	be32enc(h + RDP_OFF_ACK, ack);
	be16enc(h + RDP_OFF_DLEN, (uint16_t)dlen);
	if (dlen != 0) {
		rc->snd_nxt++;
		rc->rc_rexmt_timer = 2;
	}
	rdpstat[RDPS_SNDTOTAL]++;
	return to_tnp(rc, m);
}

static int send_control(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags)
{
	if ((m = rdp_addhdr(m, flags)) == nullptr)
		return ENOBUFS;
	return rdp_send(rc, m, seq, ack, 0);
}

int rdp_send_ack(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack)
{
	rdpstat[RDPS_SNDACK]++;
	return send_control(rc, m, seq, ack, RDP_ACK);
}

int rdp_send_keepalive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack)
{
	rdpstat[RDPS_SNDKEEPALIVE]++;
	return send_control(rc, m, seq, ack, RDP_ACK | RDP_KEEPALIVE);
}

int rdp_send_rst(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags)
{
	return send_control(rc, m, seq, ack, (uint8_t)(RDP_RST | (flags & RDP_ACK)));
}

int rdp_send_nul(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags)
{
	return send_control(rc, m, seq, ack, (uint8_t)(RDP_NUL | (flags & RDP_ACK)));
}

int rdp_send_syn(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags,
    uint16_t maxout, uint16_t mss)
{
	if ((m = rdp_addhdr(m, (uint8_t)(RDP_SYN | (flags & RDP_ACK)))) == nullptr)
		return ENOBUFS;
	uint8_t *h = mtod(m, uint8_t *);
	be16enc(h + RDP_OFF_MAXOUT, maxout);
	be16enc(h + RDP_OFF_MSS, mss);
	be16enc(h + RDP_OFF_OPTS, RDP_OPTS_OUT);
	rc->rc_rexmt_timer = 2;
	return rdp_send(rc, m, seq, ack, 0);
}

// A record of the send buffer with an ACK header in front; null when
// either could not be made.
static struct mbuf *segment_of(struct mbuf *rec, int *len)
{
	*len = m_length(rec, nullptr);
	struct mbuf *c = m_copym(rec, 0, M_COPYALL, M_NOWAIT);
	if (c == nullptr)
		return nullptr;
	if ((c->m_flags & M_PKTHDR) == 0) {
		m_freem(c);
		return nullptr;
	}
	c->m_pkthdr.len = *len;
	return rdp_addhdr(c, RDP_ACK);
}

int rdp_output(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	if (rc == nullptr || rc->rdp_conn_state != RDPS_OPEN)
		return 0;
	struct socket *so = tp->tcb_socket;
	uint32_t outstanding = rc->snd_nxt - rc->snd_una;
	while (outstanding < rc->snd_max) {
		struct mbuf *rec = so->so_snd.sb_mb;
		for (uint32_t i = 0; i < outstanding && rec != nullptr; i++)
			rec = rec->m_nextpkt;
		if (rec == nullptr)
			return 0;
		int len;
		struct mbuf *m = segment_of(rec, &len);
		if (m == nullptr)
			return ENOBUFS;
		int error = rdp_send(rc, m, rc->snd_nxt, rc->rcv_cur, len);
		outstanding++;
		if (error != 0)
			return error;
	}
	return 0;
}

// The oldest unacknowledged record, sent again; the timer then sends it
// at every run until it is acknowledged.
int rdp_retransmit(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	struct socket *so = tp->tcb_socket;
	struct mbuf *rec = so->so_snd.sb_mb;
	if (rec == nullptr || so->so_snd.sb_cc == 0 || rc->snd_una == rc->snd_nxt) {
		rc->rc_rexmt_timer = 0;
		return 0;
	}
	int len;
	struct mbuf *m = segment_of(rec, &len);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t *h = mtod(m, uint8_t *);
	memcpy(h + RDP_OFF_SPORT, &rc->rc_lport, 2);
	memcpy(h + RDP_OFF_DPORT, &rc->rc_rport, 2);
	be32enc(h + RDP_OFF_SEQ, rc->snd_una);
	be32enc(h + RDP_OFF_ACK, rc->rcv_cur);
	be16enc(h + RDP_OFF_DLEN, (uint16_t)len);
	rc->rc_rexmt_timer = 1;
	rc->rc_rexmt_count++;
	rdpstat[RDPS_SNDREXMT]++;
	int error = to_tnp(rc, m);
	if (error == 0)
		rdpstat[RDPS_SNDTOTAL]++;
	return error;
}

int rdp_open(struct rdp_conn *rc, uint16_t window, uint16_t mss, bool passive)
{
	uint32_t iss = rdp_new_iss();
	rc->snd_iss = iss;
	rc->snd_nxt = iss + 1;
	rc->snd_una = iss;
	rc->snd_max = window;
	rc->rcv_max = window;
	rc->rc_own_mss = mss;
	if (rc->rc_ka_timeout == 0)
		rc->rc_ka_timeout = RDP_DEFAULT_KA_TIMEOUT;
	if (rc->rc_ka_interval == 0)
		rc->rc_ka_interval = RDP_DEFAULT_KA_INTERVAL;
	if (passive) {
		rdp_conn_set_state(rc, RDPS_LISTEN);
		return 0;
	}
	rc->rc_rexmt_timer = 2;
	rdp_conn_set_state(rc, RDPS_SYN_SENT);
	soisconnecting(rc->rc_tcb->tcb_socket);
	return rdp_send_syn(rc, nullptr, rc->snd_iss, 0, 0, rc->rcv_max, rc->rc_own_mss);
}

void rdp_close(struct rdp_conn *rc)
{
	switch (rc->rdp_conn_state) {
	case RDPS_CLOSED:
	case RDPS_LISTEN:
		rdp_conn_destroy(rc);
		break;
	case RDPS_SYN_SENT:
	case RDPS_SYN_RCVD:
		rdp_send_rst(rc, nullptr, rc->snd_nxt, 0, 0);
		rdp_conn_destroy(rc);
		break;
	case RDPS_OPEN:
		rdp_send_rst(rc, nullptr, rc->snd_nxt, rc->rcv_cur, 0);
		rdp_conn_destroy(rc);
		break;
	default:
		break;
	}
}
