// SACK recovery on a connection fed segments as IPv4 input gives them: an
// acknowledgement that both advances and reports a block out of order
// fills the scoreboard (it is no case for header prediction), and the
// third duplicate starts a recovery that resends the hole first.
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

// The sequence numbers of the TCP segments the device was given from
// frame `from` on.
int sent_at(int from, tcp_seq seq)
{
	for (int i = from; i < arptest::W.nframes; i++) {
		const uint8_t *f = arptest::W.frames[i].b;
		if (be16dec(f + 12) == 0x0800 && f[14 + 9] == IPPROTO_TCP && be32dec(f + 14 + 20 + 4) == seq)
			return i;
	}
	return -1;
}

// The first TCP segment with data the device was given from frame
// `from` on; -1 when there is none.
int first_data_at(int from)
{
	for (int i = from; i < arptest::W.nframes; i++) {
		const uint8_t *f = arptest::W.frames[i].b;
		// Copied out: the IP header sits two bytes off a word in the frame.
		struct ip iph;
		memcpy(&iph, f + 14, sizeof(iph));
		if (be16dec(f + 12) != 0x0800 || iph.ip_p != IPPROTO_TCP)
			continue;
		struct tcphdr th;
		memcpy(&th, f + 14 + ip_hl_bytes(&iph), sizeof(th));
		if (be16dec(&iph.ip_len) > ip_hl_bytes(&iph) + th_off_bytes(&th))
			return i;
	}
	return -1;
}

struct blk {
	tcp_seq s, e;
};

// An ACK from the peer with the blocks (none when n is 0) as SACK option.
void ack(tcp_seq rcv, tcp_seq a, uint16_t win, const blk *blocks = nullptr, int n = 0)
{
	uint8_t opt[36] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, (uint8_t)(2 + 8 * n) };
	for (int i = 0; i < n; i++) {
		be32enc(opt + 4 + 8 * i, blocks[i].s);
		be32enc(opt + 8 + 8 * i, blocks[i].e);
	}
	input(segment(TH_ACK, rcv, a, win, opt, n > 0 ? 4 + 8 * n : 0));
}

template <size_t N> void ack(tcp_seq rcv, tcp_seq a, uint16_t win, const blk (&blocks)[N])
{
	ack(rcv, a, win, blocks, (int)N);
}

} // namespace

KTEST(TcpRecovery, AdvancingAckWithBlocksFillsTheScoreboard)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	// MSS 500 and SACK permitted; a window no larger than the initial
	// congestion window, so that header prediction would otherwise apply.
	const uint8_t syn_opts[8] = { TCPOPT_MAXSEG, TCPOLEN_MAXSEG, 0x01, 0xf4, TCPOPT_SACK_PERMITTED, 2, TCPOPT_NOP,
		TCPOPT_NOP };
	constexpr uint16_t WIN = 2000;
	input(segment(TH_SYN, 1000, 0, WIN, syn_opts, 8));
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	const tcp_seq u = ltp->t_synq->sc_iss + 1;
	input(segment(TH_ACK, 1001, u, WIN));
	struct tcpcb *tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
	KT_ASSERT_TRUE(tp->sack_enable && (tp->t_flags & TF_SACK_PERMIT));
	const uint32_t m = tp->t_maxseg;
	KT_ASSERT_TRUE(tp->snd_cwnd >= WIN);

	static char data[8 * 500];
	memset(data, 'd', sizeof(data));
	struct mbuf *d = m_devget(data, (int)(8 * m), 0, 0, nullptr);
	KT_ASSERT_NE(d, nullptr);
	KT_ASSERT_EQ(sosend(tp->t_inpcb->inp_socket, nullptr, nullptr, d, nullptr, 0, curthread), 0);
	KT_ASSERT_EQ(tp->snd_max - u, 4 * m);

	// The first segment lost its successor: the ACK that takes it reports
	// the third.
	uint64_t predacks = tcpstat.c[TCPS_PREDACK];
	ack(1001, u + m, WIN, { { u + 2 * m, u + 3 * m } });
	KT_EXPECT_EQ(tcpstat.c[TCPS_PREDACK], predacks);
	KT_ASSERT_EQ(tp->snd_numholes, 1);
	KT_EXPECT_EQ(tp->snd_holes->start, u + m);
	KT_EXPECT_EQ(tp->snd_holes->end, u + 2 * m);
	KT_EXPECT_EQ(tp->snd_fack, u + 3 * m);

	// Three duplicates: the third starts a recovery whose first segment is
	// the hole, from the scoreboard (the first two report no more than two
	// segments above it, which leaves it not yet lost).
	const tcp_seq top = tp->snd_max;
	uint64_t episodes = tcpstat.c[TCPS_SACK_RECOVERY_EPISODE], rexmits = tcpstat.c[TCPS_SACK_REXMITS];
	const int from = arptest::W.nframes;
	ack(1001, u + m, WIN, { { u + 2 * m, u + 4 * m } });
	ack(1001, u + m, WIN, { { u + 2 * m, u + 4 * m } });
	KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_RECOVERY_EPISODE], episodes);
	ack(1001, u + m, WIN, { { u + 2 * m, top } });
	KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_RECOVERY_EPISODE] - episodes, 1u);
	KT_EXPECT_TRUE(tp->t_flags & TF_FASTRECOVERY);
	KT_EXPECT_EQ(tp->snd_recover, tp->snd_max);
	KT_EXPECT_GE(tcpstat.c[TCPS_SACK_REXMITS] - rexmits, 1u);
	KT_EXPECT_GE(sent_at(from, u + m), 0);

	// The ACK that covers everything ends it.
	ack(1001, tp->snd_max, WIN);
	KT_EXPECT_FALSE(tp->t_flags & TF_FASTRECOVERY);
	KT_EXPECT_EQ(tp->snd_numholes, 0);
	soclose(ls);
}

namespace {

// An established connection from the peer with MSS 500, SACK permitted
// and window win, our side given segs segments to send; u is our first
// sequence number of data.
struct tcpcb *established(struct socket **ls, uint16_t win, int segs, tcp_seq *u)
{
	*ls = listener();
	if (*ls == nullptr)
		return nullptr;
	const uint8_t syn_opts[8] = { TCPOPT_MAXSEG, TCPOLEN_MAXSEG, 0x01, 0xf4, TCPOPT_SACK_PERMITTED, 2, TCPOPT_NOP,
		TCPOPT_NOP };
	input(segment(TH_SYN, 1000, 0, win, syn_opts, 8));
	struct tcpcb *ltp = sototcpcb(*ls);
	if (ltp->t_synq == nullptr)
		return nullptr;
	*u = ltp->t_synq->sc_iss + 1;
	input(segment(TH_ACK, 1001, *u, win));
	struct tcpcb *tp = connection();
	if (tp == nullptr || tp->t_state != TCPS_ESTABLISHED || !(tp->t_flags & TF_SACK_PERMIT))
		return nullptr;
	static char data[16 * 500];
	memset(data, 'd', sizeof(data));
	struct mbuf *d = m_devget(data, (int)(segs * tp->t_maxseg), 0, 0, nullptr);
	if (d == nullptr || sosend(tp->t_inpcb->inp_socket, nullptr, nullptr, d, nullptr, 0, curthread) != 0)
		return nullptr;
	return tp;
}

} // namespace

// The first segment lost and one ACK reporting the three after it (the
// duplicates before it lost, or the peer acknowledging several segments
// at a time): the hole is lost by what the peer holds above it, so the
// recovery starts at once rather than waiting for two more duplicates
// that a window this small may never bring. The ACK that ends the
// recovery leaves the window at the threshold the loss set, not at the
// one segment a full ACK leaves in flight.
KTEST(TcpRecovery, LossesFoundFromWhatThePeerHolds)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t WIN = 8000;
	struct tcpcb *tp = established(&ls, WIN, 16, &u);
	KT_ASSERT_NE(tp, nullptr);
	const uint32_t m = tp->t_maxseg;
	const tcp_seq top = tp->snd_max;
	KT_ASSERT_TRUE(top - u >= 4 * m);

	uint64_t episodes = tcpstat.c[TCPS_SACK_RECOVERY_EPISODE];
	int from = arptest::W.nframes;
	ack(1001, u, WIN, { { u + m, u + 4 * m } });
	KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_RECOVERY_EPISODE] - episodes, 1u);
	KT_ASSERT_TRUE(tp->t_flags & TF_FASTRECOVERY);
	KT_ASSERT_TRUE(sent_at(from, u) >= 0);
	// The window of one segment the recovery starts with goes to the hole.
	KT_EXPECT_EQ(sent_at(from, u), first_data_at(from));
	const uint32_t ssthresh = tp->snd_ssthresh;
	KT_EXPECT_GE(ssthresh, 2 * m);

	// More duplicates open the window for data past the recovery point;
	// the resend is not repeated.
	from = arptest::W.nframes;
	for (int i = 0; i < 4 && tp->snd_max == top; i++)
		ack(1001, u, WIN, { { u + m, top } });
	KT_ASSERT_TRUE(SEQ_GT(tp->snd_max, top));
	KT_EXPECT_EQ(sent_at(from, u), -1);

	// The ACK of everything ends the recovery with the threshold's window.
	ack(1001, tp->snd_max, WIN);
	KT_EXPECT_FALSE(tp->t_flags & TF_FASTRECOVERY);
	KT_EXPECT_EQ(tp->snd_numholes, 0);
	KT_EXPECT_EQ(tp->snd_cwnd, tp->snd_ssthresh);
	KT_EXPECT_GE(tp->snd_cwnd, 2 * m);
	soclose(ls);
}

// Two segments lost a window apart: the ACK that the first one's resend
// brings acknowledges up to the second hole, and that partial ACK
// resends the second hole before any new data.
KTEST(TcpRecovery, PartialAckResendsTheNextHole)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t WIN = 8000;
	struct tcpcb *tp = established(&ls, WIN, 16, &u);
	KT_ASSERT_NE(tp, nullptr);
	const uint32_t m = tp->t_maxseg;
	INP_WLOCK(tp->t_inpcb);
	tp->snd_cwnd = WIN;
	(void)tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
	KT_ASSERT_EQ(tp->snd_max - u, 16 * m);

	// Segments 0 and 7 lost.
	ack(1001, u, WIN, { { u + m, u + 2 * m } });
	ack(1001, u, WIN, { { u + m, u + 3 * m } });
	ack(1001, u, WIN, { { u + m, u + 4 * m } });
	KT_ASSERT_TRUE(tp->t_flags & TF_FASTRECOVERY);
	ack(1001, u, WIN, { { u + 8 * m, u + 9 * m }, { u + m, u + 7 * m } });
	KT_ASSERT_EQ(tp->snd_numholes, 2);
	KT_EXPECT_EQ(tp->snd_holes->next->start, u + 7 * m);

	const int from = arptest::W.nframes;
	ack(1001, u + 7 * m, WIN, { { u + 8 * m, u + 9 * m } });
	KT_EXPECT_TRUE(tp->t_flags & TF_FASTRECOVERY);
	KT_EXPECT_GE(sent_at(from, u + 7 * m), 0);
	KT_EXPECT_EQ(sent_at(from, u + 7 * m), first_data_at(from));
	soclose(ls);
}
