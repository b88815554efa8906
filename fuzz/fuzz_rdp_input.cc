// RDP input against the booted kernel with a connection open: "bme0" has
// TNP address 4 and neighbour 5; a listener on port 0x03fc has accepted a
// connection from 5, and every input is a run of segments from 5 built
// around that connection's sequence numbers, so that the fuzzer reaches
// every state's processing, not only the reset of unknown ports. A segment
// must be dropped, answered or delivered with the connection's numbers
// staying sound; a crash, a panic or a sanitizer report is a finding.
//
// Input: segments, each
//   [flags][ctl][seq delta 2][ack delta 2][length delta][n][n data bytes]
//   ctl bit 0: ports from the next 4 input bytes (else the connection's)
//   ctl bit 1: checksum from the next 2 input bytes (else computed)
//   ctl bit 2: short TNP header (version 1)
//   ctl bit 3: SYN option words in the header even without the flag
// The deltas (big-endian, signed) are taken from the next expected
// sequence number and from the oldest unacknowledged one.
#include "sys/mbuf.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

constexpr uint32_t SELF = 4, PEER = 5;
constexpr uint16_t PORT = 0x03fc;

tnptest::node *fz_node;
struct socket *fz_listener;
uint16_t fz_peer_port = 2000;

void fz_drop_udp(struct mbuf *m) { m_freem(m); }
void fz_drop_raw(struct mbuf *m, uint32_t, int) { m_freem(m); }

// A segment from the peer; len bytes of data from p.
struct mbuf *fz_segment(uint8_t flags, uint8_t ctl, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
    int dlen_field, const uint8_t *p, int len, const uint8_t *sum)
{
	uint8_t buf[TNP_HDR_LONG + RDP_SYN_HDR_LEN + 256] = {};
	bool longh = (ctl & 4) == 0;
	int tl = longh ? TNP_HDR_LONG : TNP_HDR_SHORT;
	int rl = ((flags & RDP_SYN) || (ctl & 8)) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN;
	uint8_t *t = buf, *h = buf + tl;
	t[0] = (uint8_t)((longh ? 2 : 1) << 4 | TNP_PROTO_RDP);
	be16enc(t + TNP_OFF_LEN, (uint16_t)(rl + len));
	if (longh) {
		be32enc(t + TNP_OFF_LDST, SELF);
		be32enc(t + TNP_OFF_LSRC, PEER);
	} else {
		t[TNP_OFF_SDST] = SELF;
		t[TNP_OFF_SSRC] = PEER;
	}
	h[0] = flags;
	h[1] = (uint8_t)(rl / 2);
	be16enc(h + RDP_OFF_SPORT, sport);
	be16enc(h + RDP_OFF_DPORT, dport);
	be16enc(h + RDP_OFF_DLEN, (uint16_t)dlen_field);
	be32enc(h + RDP_OFF_SEQ, seq);
	be32enc(h + RDP_OFF_ACK, ack);
	if (rl == RDP_SYN_HDR_LEN) {
		be16enc(h + RDP_OFF_MAXOUT, 16);
		be16enc(h + RDP_OFF_MSS, 1500);
		be16enc(h + RDP_OFF_OPTS, 3);
	}
	memcpy(h + rl, p, (size_t)len);
	struct mbuf *m = m_devget((char *)buf, tl + rl + len, 0, 0, nullptr);
	if (m == nullptr)
		return nullptr;
	if (sum != nullptr)
		m_copyback(m, tl + RDP_OFF_SUM, 2, sum);
	else if (tnp_setsum(TNP_PROTO_RDP, &m, rl + len) != 0)
		return nullptr;
	return m;
}

void fz_feed(struct mbuf *m)
{
	if (m != nullptr)
		tnp_receive(fz_node->frame(m));
}

struct tcb *fz_conn(void)
{
	return tnp_tcblookup(htobe16_k(PORT), PEER, htobe16_k(fz_peer_port), TNP_PROTO_RDP, 0);
}

// Takes a finished connection off the listener's queue, as an accept and
// a close would, so that the queue never fills.
void fz_release(void)
{
	struct socket *so;
	ACCEPT_LOCK();
	while ((so = TAILQ_FIRST(&fz_listener->so_comp)) != nullptr) {
		TAILQ_REMOVE(&fz_listener->so_comp, so, so_list);
		fz_listener->so_qlen--;
		so->so_qstate &= ~SQ_COMP;
		so->so_head = nullptr;
		ACCEPT_UNLOCK();
		soabort(so);
		ACCEPT_LOCK();
	}
	ACCEPT_UNLOCK();
}

// Opens a connection from a fresh peer port, as the peer would.
struct tcb *fz_open(void)
{
	fz_release();
	// A port of the peer's that no block holds (segments of earlier inputs
	// may have opened connections from any port).
	do
		fz_peer_port++;
	while (fz_peer_port < 1000 || fz_conn() != nullptr);
	tnptest::cap.n = 0;
	fz_feed(fz_segment(RDP_SYN | RDP_VERSION, 0, fz_peer_port, PORT, 1000, 0, 0, nullptr, 0, nullptr));
	// The SYN+ACK; a reset of an older half-open connection that the
	// listener's full queue dropped may come with it.
	int i = 0;
	while (i < tnptest::cap.n && tnptest::cap.f[i][ETHER_HDR_LEN + TNP_HDR_LONG] != (RDP_SYN | RDP_ACK | RDP_VERSION))
		i++;
	if (i == tnptest::cap.n) {
		printf("fuzz_rdp_input: no SYN+ACK among %d replies from port %d\n", tnptest::cap.n, fz_peer_port);
		return nullptr;
	}
	uint32_t iss = be32dec(tnptest::cap.f[i] + ETHER_HDR_LEN + TNP_HDR_LONG + RDP_OFF_SEQ);
	fz_feed(fz_segment(RDP_ACK | RDP_VERSION, 0, fz_peer_port, PORT, 1001, iss, 0, nullptr, 0, nullptr));
	struct tcb *tp = fz_conn();
	if (tp == nullptr || tp->tcb_conn->rdp_conn_state != RDPS_OPEN) {
		printf("fuzz_rdp_input: connection from port %d %s\n", fz_peer_port, tp == nullptr ? "gone" : "not open");
		return nullptr;
	}
	return tp;
}

void fz_setup(void)
{
	static tnptest::node n(SELF, PEER, 2, 1500);
	if (n.setup_error != 0)
		panic("fuzz_rdp_input: no TNP unit (%d)", n.setup_error);
	fz_node = &n;
	tnp_disable_hello = 1;
	tnp_upper.udp_input = fz_drop_udp;
	tnp_upper.rawinput = fz_drop_raw;
	struct ucred *cr = kt_cred(0);
	int error = socreate(AF_TNP, &fz_listener, SOCK_SEQPACKET, TNP_PROTO_RDP, cr, curthread);
	crfree(cr);
	if (error != 0)
		panic("fuzz_rdp_input: socket %d", error);
	uint8_t a[16] = { 8, AF_TNP, PORT >> 8, PORT & 0xff };
	if ((error = sobind(fz_listener, (struct sockaddr *)a, curthread)) != 0 ||
	    (error = solisten(fz_listener, 64, curthread)) != 0)
		panic("fuzz_rdp_input: listener %d", error);
}

void fz_check(const struct tcb *tp)
{
	const struct rdp_conn *rc = tp->tcb_conn;
	if (rc->rdp_conn_state > RDPS_CLOSE_WAIT)
		panic("fuzz_rdp_input: state %d", rc->rdp_conn_state);
	if (rc->rdp_conn_state == RDPS_OPEN && rdp_seq_lt(rc->snd_nxt, rc->snd_una))
		panic("fuzz_rdp_input: snd_una %u after snd_nxt %u", rc->snd_una, rc->snd_nxt);
}

int16_t s16(const uint8_t *p) { return (int16_t)be16dec(p); }

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_node == nullptr)
		fz_setup();
	if (size > 65536)
		return 0;
	struct tcb *tp = fz_conn();
	if (tp == nullptr || tp->tcb_conn->rdp_conn_state != RDPS_OPEN)
		tp = fz_open();
	if (tp == nullptr)
		panic("fuzz_rdp_input: no connection opens");
	struct socket *so = tp->tcb_socket;
	sbflush(&so->so_rcv);
	// Records of ours outstanding, for the acknowledgements to take.
	for (int i = 0; i < 4 && so->so_snd.sb_cc < 4096; i++) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m_append(m, 32, (const void *)"0123456789abcdef0123456789abcdef");
		so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, curthread);
	}
	while (size >= 8) {
		uint8_t flags = data[0], ctl = data[1];
		int16_t dseq = s16(data + 2), dack = s16(data + 4);
		int8_t dlen = (int8_t)data[6];
		size_t n = data[7];
		data += 8;
		size -= 8;
		uint16_t sport = fz_peer_port, dport = PORT;
		if ((ctl & 1) && size >= 4) {
			sport = be16dec(data);
			dport = be16dec(data + 2);
			data += 4;
			size -= 4;
		}
		const uint8_t *sum = nullptr;
		if ((ctl & 2) && size >= 2) {
			sum = data;
			data += 2;
			size -= 2;
		}
		if (n > size)
			n = size;
		// The connection may have gone by the last segment; its numbers too.
		struct tcb *cur = fz_conn();
		uint32_t seq = 1000, ack = 0;
		if (cur != nullptr) {
			seq = cur->tcb_conn->rcv_cur + 1 + (uint32_t)(int32_t)dseq;
			ack = cur->tcb_conn->snd_una + (uint32_t)(int32_t)dack;
		}
		fz_feed(fz_segment(flags, ctl, sport, dport, seq, ack, (int)n + dlen, data, (int)n, sum));
		data += n;
		size -= n;
		if ((cur = fz_conn()) != nullptr)
			fz_check(cur);
		tnptest::cap.n = 0;
	}
	if ((tp = fz_conn()) != nullptr)
		sbflush(&tp->tcb_socket->so_rcv);
	return 0;
}
