// RDP input: finding the connection of a segment (spawning one for a SYN
// to a listener), the reset for segments without one, and the per-state
// processing with the sequence acceptance test.
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// What input needs of a segment's header, decoded once.
struct seg {
	uint8_t flags;        // the whole first byte
	uint16_t sport, dport;   // network order
	uint16_t len;
	uint32_t seq, ack;
	uint16_t maxout, mss, opts;   // SYN only
	int hlen;             // header bytes: 24 for a SYN, else 20
};

void decode(const uint8_t *h, bool syn_fields, struct seg *s)
{
	s->flags = h[RDP_OFF_FLAGS];
	memcpy(&s->sport, h + RDP_OFF_SPORT, 2);
	memcpy(&s->dport, h + RDP_OFF_DPORT, 2);
	s->len = be16dec(h + RDP_OFF_DLEN);
	s->seq = be32dec(h + RDP_OFF_SEQ);
	s->ack = be32dec(h + RDP_OFF_ACK);
	s->maxout = be16dec(h + RDP_OFF_MAXOUT);
	s->mss = syn_fields ? be16dec(h + RDP_OFF_MSS) : 0;
	s->opts = syn_fields ? be16dec(h + RDP_OFF_OPTS) : 0;
	// The header-length byte is not examined: the SYN flag says which header it is.
	s->hlen = (s->flags & RDP_SYN) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN;
}

bool has(const struct seg &s, uint8_t f) { return (s.flags & f) != 0; }

struct rdp_conn *spawn(struct tcb *lt, const struct seg &s, uint32_t src, uint32_t dst)
{
	struct socket *head = lt->tcb_socket;
	if ((head->so_options & SO_ACCEPTCONN) == 0)
		return nullptr;
	struct socket *so = sonewconn(head, 0);
	if (so == nullptr || sotcb(so) == nullptr)
		return nullptr;
	struct tcb *tp = sotcb(so);
	struct rdp_conn *lc = lt->tcb_conn;
	struct rdp_conn *rc = tp->tcb_conn;
	tp->tcb_local.stnp_len = SOCKADDR_TNP_LEN;
	tp->tcb_local.stnp_family = AF_TNP;
	tp->tcb_local.stnp_addr = dst;
	tp->tcb_local.stnp_port = lt->tcb_local.stnp_port;
	tp->tcb_remote.stnp_len = SOCKADDR_TNP_LEN;
	tp->tcb_remote.stnp_family = AF_TNP;
	tp->tcb_remote.stnp_addr = src;
	tp->tcb_remote.stnp_port = s.sport;
	rc->rdp_conn_state = RDPS_LISTEN;
	rc->rc_lport = tp->tcb_local.stnp_port;
	rc->rc_rport = tp->tcb_remote.stnp_port;
	uint32_t iss = rdp_new_iss();
	rc->snd_iss = iss;
	rc->snd_nxt = iss + 1;
	rc->snd_una = iss;
	rc->rcv_max = lc->rcv_max;
	rc->rc_own_mss = lc->rc_own_mss;
	rc->rc_ka_timeout = lc->rc_ka_timeout;
	rc->rc_ka_interval = lc->rc_ka_interval;
	rc->rc_rexmt_timer = 0;
	rc->rc_idle = 0;
	rc->rc_peer_opts = 0;
	return rc;
}

struct rdp_conn *rdp_pcblookup(const struct seg &s, uint32_t src, uint32_t dst)
{
	struct tcb *tp = tnp_tcblookup(s.dport, src, s.sport, TNP_PROTO_RDP, 0);
	// A segment from address 0 and port 0 would match a listener exactly
	// and turn it into a connection: a listener takes only SYNs, below.
	if (tp != nullptr && (tp->tcb_socket->so_options & SO_ACCEPTCONN) == 0)
		return tp->tcb_conn;
	if (!has(s, RDP_SYN))
		return nullptr;
	tp = tnp_tcblookup(s.dport, 0, 0, TNP_PROTO_RDP, 1);
	if (tp == nullptr || tp->tcb_conn == nullptr)
		return nullptr;
	return spawn(tp, s, src, dst);
}

// The reset for a segment that found no connection.
void reset_unknown(const struct seg &s, uint32_t src, uint32_t dst)
{
	if (mbuf_throttle(M_NOWAIT, MT_DATA) != 0)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	m->m_data = m->m_pktdat + MHLEN - RDP_HDR_LEN;
	m->m_len = m->m_pkthdr.len = RDP_HDR_LEN;
	uint8_t *h = mtod(m, uint8_t *);
	memset(h, 0, RDP_HDR_LEN);
	h[RDP_OFF_FLAGS] = RDP_RST | RDP_ACK | RDP_VERSION;
	h[RDP_OFF_HLEN] = RDP_HDR_LEN / 2;
	memcpy(h + RDP_OFF_SPORT, &s.dport, 2);
	memcpy(h + RDP_OFF_DPORT, &s.sport, 2);
	be32enc(h + RDP_OFF_ACK, s.seq + 1);
	// Never from a broadcast address: a segment sent to all gets the default source.
	tnp_output_internal(m, src, tnp_is_broadcast(dst) ? 0 : dst, TNP_PROTO_RDP, nullptr, nullptr, 0);
}

struct socket *so_of(struct rdp_conn *rc) { return rc->rc_tcb->tcb_socket; }

void set_error(struct rdp_conn *rc, int error) { so_of(rc)->so_error = (uint16_t)error; }

void rst_reply(struct rdp_conn *rc, const struct seg &s) { rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0); }
void ack_reply(struct rdp_conn *rc) { rdp_send_ack(rc, nullptr, rc->snd_nxt, rc->rcv_cur); }

void close_as(struct rdp_conn *rc, uint8_t state)
{
	rdp_conn_set_state(rc, state);
	rdp_close(rc);
}

void count_full(struct rdp_conn *rc)
{
	rdpstat[RDPS_RCVFULL]++;
	if (replication_sock != nullptr && replication_sock == so_of(rc))
		rdpstat[RDPS_RCVFULL_REPL]++;
}

void take_syn(struct rdp_conn *rc, const struct seg &s)
{
	rc->rcv_cur = rc->rcv_irs = s.seq;
	rc->snd_max = s.maxout;
	rc->rc_peer_opts = s.opts;
}

void in_closed(struct rdp_conn *rc, const struct seg &s)
{
	if (has(s, RDP_RST))
		return;
	if (has(s, RDP_ACK | RDP_NUL))
		rst_reply(rc, s);
	else
		rdp_send_rst(rc, nullptr, 0, s.seq, RDP_ACK);
}

void in_listen(struct rdp_conn *rc, const struct seg &s)
{
	if (has(s, RDP_RST) || !has(s, RDP_SYN))
		return;
	take_syn(rc, s);
	rc->rc_peer_mss = s.mss;
	rdp_conn_set_state(rc, RDPS_SYN_RCVD);
	soisconnecting(so_of(rc));
	rdp_send_syn(rc, nullptr, rc->snd_iss, rc->rcv_cur, RDP_ACK, rc->rcv_max, rc->rc_own_mss);
}

void in_syn_sent(struct rdp_conn *rc, const struct seg &s)
{
	if (has(s, RDP_RST)) {
		if (has(s, RDP_ACK)) {
			set_error(rc, ECONNREFUSED);
			close_as(rc, RDPS_CLOSED);
		}
		return;
	}
	if (has(s, RDP_SYN)) {
		take_syn(rc, s);
		rc->rc_own_mss = s.mss;
		if (has(s, RDP_ACK)) {
			rc->snd_una = s.ack + 1;
			rc->rc_rexmt_timer = 0;
			rdp_conn_set_state(rc, RDPS_OPEN);
			soisconnected(so_of(rc));
			ack_reply(rc);
			rdpstat[RDPS_CONNECTS]++;
		} else {
			rdp_send_syn(rc, nullptr, rc->snd_iss, rc->rcv_cur, RDP_ACK, rc->rcv_max, rc->rc_own_mss);
		}
		return;
	}
	if (has(s, RDP_ACK)) {
		if (s.ack != rc->snd_iss)
			rst_reply(rc, s);
		set_error(rc, ECONNABORTED);
		close_as(rc, RDPS_CLOSED);
	}
}

// Delivers an in-order data segment; the caller frees it when this fails.
bool deliver(struct rdp_conn *rc, struct mbuf *m, uint32_t seq)
{
	if (rdp_conn_receive(rc, m, seq) == 0)
		return true;
	count_full(rc);
	return false;
}

// Returns whether the segment was handed to the socket.
bool in_syn_rcvd(struct rdp_conn *rc, const struct seg &s, struct mbuf *m)
{
	if (has(s, RDP_RST)) {
		set_error(rc, ECONNREFUSED);
		close_as(rc, RDPS_CLOSED);
		return false;
	}
	if (!rdp_rcv_seq_is_valid(rc, s.seq, RDPS_SYN_RCVD)) {
		ack_reply(rc);
		return false;
	}
	if (has(s, RDP_SYN | RDP_EACK)) {
		rst_reply(rc, s);
		return false;
	}
	if (has(s, RDP_ACK)) {
		if (s.ack == rc->snd_iss) {
			rc->snd_una = s.ack + 1;
			rc->rc_rexmt_timer = 0;
			rdp_conn_set_state(rc, RDPS_OPEN);
			soisconnected(so_of(rc));
			rdpstat[RDPS_CONNECTS]++;
		} else {
			rst_reply(rc, s);
			close_as(rc, RDPS_CLOSED);
		}
		return false;
	}
	if (s.len != 0 || s.flags == RDP_NUL)
		return deliver(rc, m, s.seq);
	return false;
}

bool in_open(struct rdp_conn *rc, const struct seg &s, struct mbuf *m)
{
	struct tcb *tp = rc->rc_tcb;
	if (has(s, RDP_RST)) {
		rdpstat[RDPS_RCVRST]++;
		rdp_conn_destroy(rc);
		return false;
	}
	if (!rdp_rcv_seq_is_valid(rc, s.seq, RDPS_OPEN)) {
		rdpstat[RDPS_RCVNOTACCEPT]++;
		ack_reply(rc);
		return false;
	}
	rc->rc_idle = 0;
	if (has(s, RDP_NUL) && s.seq == rc->rcv_cur + 1) {
		rc->rcv_cur = s.seq;
		rdp_send_ack(rc, nullptr, rc->snd_nxt, s.seq);
		return false;
	}
	if (has(s, RDP_SYN)) {
		rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
		soisdisconnected(so_of(rc));
		log(LOG_ERR, "rdp_receive_open(): lost connection\n");
		close_as(rc, RDPS_CLOSED);
		return false;
	}
	if (has(s, RDP_ACK) && rdp_seq_leq(rc->snd_una, s.ack) && rdp_seq_lt(s.ack, rc->snd_nxt)) {
		int n = (int)(s.ack - rc->snd_una + 1);
		rc->snd_una = s.ack + 1;
		rdp_sbdrop(rc, n);
		// The peer may have closed us while the writers woke.
		if (tp->tcb_conn != rc || rc->rdp_conn_state != RDPS_OPEN)
			return false;
		rdp_retransmit(tp);
		rdpstat[RDPS_RCVACK]++;
	}
	if (has(s, RDP_KEEPALIVE)) {
		ack_reply(rc);
		rdpstat[RDPS_RCVKEEPALIVE]++;
		return false;
	}
	if (s.len == 0)
		return false;
	if (s.seq == rc->rcv_cur + 1) {
		if (!deliver(rc, m, s.seq))
			return false;
		rc->rc_ooo_count = 0;
		return true;
	}
	// No queue for segments ahead: the peer sends them again. Only a long
	// run of them is answered, with where this side stands.
	rc->rc_ooo_count++;
	if (rc->rc_ooo_count > RDP_OOO_ANSWER) {
		ack_reply(rc);
		rc->rc_ooo_count = 0;
	}
	return false;
}

void profile(const struct seg &s)
{
	if (!rdp_intr_profile || to_rdp_port == nullptr || from_rdp_port == nullptr)
		return;
	to_rdp_port[be16toh_k(s.dport)]++;
	from_rdp_port[be16toh_k(s.sport)]++;
}

} // namespace

bool rdp_rcv_seq_is_valid(const struct rdp_conn *rc, uint32_t seq, uint8_t state)
{
	uint32_t base;
	if (state == RDPS_SYN_RCVD)
		base = rc->rcv_irs;
	else if (state == RDPS_OPEN)
		base = rc->rcv_cur;
	else
		return false;
	return rdp_seq_lt(base, seq) && (int32_t)(seq - base - 2u * rc->rcv_max) <= 0;
}

int rdp_conn_receive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq)
{
	// The header is only stripped once the data is taken: the caller
	// frees the segment whole otherwise.
	struct socket *so = so_of(rc);
	SOCKBUF_LOCK(&so->so_rcv);
	if ((long)(m->m_pkthdr.len - RDP_HDR_LEN) >= sbspace(&so->so_rcv)) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		return ENOBUFS;
	}
	m_adj(m, RDP_HDR_LEN);
	sbappendrecord_locked(&so->so_rcv, m);
	rc->rcv_cur = seq;
	SOCKBUF_UNLOCK(&so->so_rcv);
	rdp_send_ack(rc, nullptr, rc->snd_nxt, seq);
	sorwakeup(so);
	return 0;
}

void rdp_sbdrop(struct rdp_conn *rc, int n)
{
	struct socket *so = so_of(rc);
	SOCKBUF_LOCK(&so->so_snd);
	for (int i = 0; i < n && so->so_snd.sb_mb != nullptr; i++)
		sbdroprecord_locked(&so->so_snd);
	SOCKBUF_UNLOCK(&so->so_snd);
	if (n != 0) {
		sowwakeup(so);
		rdp_output(rc->rc_tcb);
	}
}

void tnp_rdp_input(struct mbuf *m)
{
	if (m->m_pkthdr.len < 1) {
		m_freem(m);
		return;
	}
	uint8_t b0;
	m_copydata(m, 0, 1, &b0);
	int hl = tnp_hdr_len(b0);
	if (m->m_pkthdr.len < hl + RDP_HDR_LEN || (m = m_pullup(m, hl + RDP_HDR_LEN)) == nullptr) {
		if (m != nullptr)
			m_freem(m);
		tnpstat.in[TNPS_RDP_SHORT]++;
		return;
	}
	const uint8_t *th = mtod(m, const uint8_t *);
	uint32_t dst = tnp_hdr_dst(th);
	uint32_t src = tnp_hdr_src(th);
	const uint8_t *h = th + hl;
	rdpstat[RDPS_RCVTOTAL]++;
	// A SYN's segment-size and option words only when the segment has them.
	bool syn_fields = (h[RDP_OFF_FLAGS] & RDP_SYN) && m->m_pkthdr.len >= hl + RDP_SYN_HDR_LEN;
	if (syn_fields && (m = m_pullup(m, hl + RDP_SYN_HDR_LEN)) == nullptr)
		return;
	h = mtod(m, const uint8_t *) + hl;
	struct seg s;
	decode(h, syn_fields, &s);
	profile(s);
	if (be16dec(h + RDP_OFF_SUM) != 0 && tnp_checksum(m) != 0) {
		rdpstat[RDPS_RCVBADSUM]++;
		m_freem(m);
		return;
	}
	// The data length must agree with what came, and a SYN must hold its
	// option words: else the missing bytes would be taken as data.
	int have = m->m_pkthdr.len - hl - s.hlen;
	if ((has(s, RDP_SYN) && !syn_fields) || (!has(s, RDP_SYN) && have != (int)s.len)) {
		rdpstat[RDPS_RCVNOTACCEPT]++;
		m_freem(m);
		return;
	}
	struct rdp_conn *rc = rdp_pcblookup(s, src, dst);
	if (rc == nullptr) {
		rdpstat[RDPS_NOCONN]++;
		if (!has(s, RDP_RST))
			reset_unknown(s, src, dst);
		m_freem(m);
		return;
	}
	m_adj(m, hl);
	bool kept = false;
	switch (rc->rdp_conn_state) {
	case RDPS_NONE:
	case RDPS_CLOSED:
		in_closed(rc, s);
		break;
	case RDPS_LISTEN:
		in_listen(rc, s);
		break;
	case RDPS_SYN_SENT:
		in_syn_sent(rc, s);
		break;
	case RDPS_SYN_RCVD:
		kept = in_syn_rcvd(rc, s, m);
		break;
	case RDPS_OPEN:
		kept = in_open(rc, s, m);
		break;
	default:
		break;
	}
	if (!kept)
		m_freem(m);
}
