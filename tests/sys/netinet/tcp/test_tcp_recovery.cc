// SACK recovery on a connection fed segments as IPv4 input gives them: an
// acknowledgement that both advances and reports a block out of order
// fills the scoreboard (it is no case for header prediction); an ACK
// without data is a duplicate at the window already held or, with SACK,
// when it SACKs data not SACKed before, and the third, or three segments
// SACKed above the hole, starts a recovery that resends the hole first;
// partial ACKs open the
// window by one or two segments, the full ACK leaves what is in flight
// plus one; the blocks reported for data that arrive out of order, and
// which data a receiver answers at once.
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

// The peer's port the helpers below speak from.
uint16_t peer_port = FPORT;

// A segment from the peer with the blocks (none when n is 0) as SACK
// option and dlen bytes of data.
void ack_data(tcp_seq rcv, tcp_seq a, uint16_t win, const blk *blocks, int n, int dlen)
{
	static const uint8_t data[1000] = {};
	uint8_t opt[36] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, (uint8_t)(2 + 8 * n) };
	for (int i = 0; i < n && i < 4; i++) {
		be32enc(opt + 4 + 8 * i, blocks[i].s);
		be32enc(opt + 8 + 8 * i, blocks[i].e);
	}
	input(segment(TH_ACK, rcv, a, win, opt, n > 0 ? 4 + 8 * n : 0, peer_port, data, dlen));
}

// An ACK from the peer with the blocks (none when n is 0) as SACK option.
void ack(tcp_seq rcv, tcp_seq a, uint16_t win, const blk *blocks = nullptr, int n = 0)
{
	ack_data(rcv, a, win, blocks, n, 0);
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

// An established connection from the peer's port `port` with MSS 500,
// SACK permitted (unless sack is false) and window win, our side given
// segs segments to send; u
// is our first sequence number of data. The listener is made when *ls is
// null, else the one there takes the connection; the helpers above speak
// from that port from then on.
struct tcpcb *established(struct socket **ls, uint16_t win, int segs, tcp_seq *u, uint16_t port = FPORT,
    bool sack = true)
{
	if (*ls == nullptr && (*ls = listener()) == nullptr)
		return nullptr;
	peer_port = port;
	const uint8_t syn_opts[8] = { TCPOPT_MAXSEG, TCPOLEN_MAXSEG, 0x01, 0xf4, TCPOPT_SACK_PERMITTED, 2, TCPOPT_NOP,
		TCPOPT_NOP };
	input(segment(TH_SYN, 1000, 0, win, syn_opts, sack ? 8 : 4, port));
	struct tcpcb *ltp = sototcpcb(*ls);
	if (ltp->t_synq == nullptr)
		return nullptr;
	*u = ltp->t_synq->sc_iss + 1;
	input(segment(TH_ACK, 1001, *u, win, nullptr, 0, port));
	struct tcpcb *tp = connection(port);
	if (tp == nullptr || tp->t_state != TCPS_ESTABLISHED || (tp->sack_enable != 0) != sack || segs > 32)
		return nullptr;
	static char data[32 * 500];
	memset(data, 'd', sizeof(data));
	struct mbuf *d = m_devget(data, (int)(segs * tp->t_maxseg), 0, 0, nullptr);
	if (d == nullptr || sosend(tp->t_inpcb->inp_socket, nullptr, nullptr, d, nullptr, 0, curthread) != 0)
		return nullptr;
	return tp;
}

// Our side sends what its window of n segments allows, all at once.
void send_window(struct tcpcb *tp, int n)
{
	INP_WLOCK(tp->t_inpcb);
	tp->snd_cwnd = (uint32_t)n * tp->t_maxseg;
	(void)tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
}

} // namespace

// The first segment lost and one ACK reporting the three after it: the
// hole counts as lost at once, and the recovery's first segment is its
// resend; more duplicates open the window for data past the recovery
// point without resending the hole again. The ACK of everything leaves
// what is then in flight plus one segment: one segment.
KTEST(TcpRecovery, ThreeSegmentsSackedAboveTheHoleStartTheRecoveryAtOnce)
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
	KT_EXPECT_EQ(tp->t_dupacks, 1);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_RECOVERY_EPISODE] - episodes, 1u);
	KT_ASSERT_TRUE(tp->t_flags & TF_FASTRECOVERY);
	KT_ASSERT_TRUE(sent_at(from, u) >= 0);
	// The window of one segment the recovery starts with goes to the hole.
	KT_EXPECT_EQ(sent_at(from, u), first_data_at(from));
	KT_EXPECT_EQ(tp->snd_cwnd, m);
	const uint32_t ssthresh = tp->snd_ssthresh;
	KT_EXPECT_GE(ssthresh, 2 * m);

	from = arptest::W.nframes;
	for (int i = 0; i < 4 && tp->snd_max == top; i++)
		ack(1001, u, WIN, { { u + m, top } });
	KT_ASSERT_TRUE(SEQ_GT(tp->snd_max, top));
	KT_EXPECT_EQ(sent_at(from, u), -1);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_RECOVERY_EPISODE] - episodes, 1u);

	ack(1001, tp->snd_max, WIN);
	KT_EXPECT_FALSE(tp->t_flags & TF_FASTRECOVERY);
	KT_EXPECT_EQ(tp->snd_numholes, 0);
	KT_EXPECT_EQ(tp->snd_cwnd, m);
	soclose(ls);
}

// Where a recovery starts: at the third duplicate, or at the duplicate
// after which the scoreboard holds three segments' worth SACKed above the
// first hole, however many blocks that takes; two and a half segments
// are not enough. Each case on a connection of its own, the first
// segment lost, the ACKs at the window held.
KTEST(TcpRecovery, RecoveryStartsAtTheThirdDuplicateOrOnceTheHoleIsLost)
{
	struct socket *ls = nullptr;
	constexpr uint16_t WIN = 8000;
	struct {
		const char *what;
		int n;               // duplicates
		uint32_t ends[4];    // each one's block [1, end), in half segments
		uint32_t gap;        // half segments from 4 on not SACKed (0: none)
		int starts;          // the duplicate that starts it (0: none)
	} cases[] = {
		{ "three segments in one", 1, { 8 }, 0, 1 },
		{ "one, two, three segments", 3, { 4, 6, 8 }, 0, 3 },
		{ "two segments three times", 3, { 6, 6, 6 }, 0, 3 },
		{ "two, then three", 2, { 6, 8 }, 0, 2 },
		{ "two and a half, twice", 2, { 7, 7 }, 0, 0 },
		{ "three in two blocks, a second hole between", 1, { 10 }, 2, 1 },
		{ "two and a half in two blocks", 1, { 9 }, 2, 0 },
	};
	uint16_t port = FPORT;
	for (const auto &c : cases) {
		arptest::W.nframes = 0;   // the log keeps only the first frames
		tcp_seq u = 0;
		struct tcpcb *tp = established(&ls, WIN, 16, &u, port++);
		KT_ASSERT_NE(tp, nullptr);
		const uint32_t m = tp->t_maxseg;
		send_window(tp, 16);
		int started = 0;
		for (int i = 0; i < c.n; i++) {
			const tcp_seq end = u + c.ends[i] * m / 2;
			const int from = arptest::W.nframes;
			if (c.gap != 0) {
				const blk b[] = { { u + 2 * m + c.gap * m / 2, end }, { u + m, u + 2 * m } };
				ack(1001, u, WIN, b, 2);
			} else {
				ack(1001, u, WIN, { { u + m, end } });
			}
			if (started == 0 && (tp->t_flags & TF_FASTRECOVERY)) {
				started = i + 1;
				// The hole goes first.
				if (sent_at(from, u) < 0 || sent_at(from, u) != first_data_at(from))
					ktest_fail(__FILE__, __LINE__, "%s: the hole not resent first", c.what);
			}
		}
		if (started != c.starts)
			ktest_fail(__FILE__, __LINE__, "%s: started at duplicate %d, wanted %d", c.what, started, c.starts);
	}
	soclose(ls);
}

// With SACK, an ACK at or below snd_una without data is a duplicate at
// the window already held, or whatever its window when it SACKs data not
// SACKed before (the window it carries is still taken as a window update
// would take it: a wider one, never a narrower); any other one sets the
// count back to 0. The third starts the recovery with one segment's
// window; later ones open it by a segment only while the data thought in
// flight (sent beyond the highest SACKed, plus the resent) are below the
// threshold. No window here lets limited transmit send.
KTEST(TcpRecovery, DuplicatesCountAtTheWindowHeldOrWithNewSackData)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t W = 8000, NARROWER = 7900, W1 = 8100, W2 = 8200, W3 = 8300, W4 = 8400;
	struct tcpcb *tp = established(&ls, W, 16, &u);
	KT_ASSERT_NE(tp, nullptr);
	const uint32_t m = tp->t_maxseg;
	send_window(tp, 16);
	KT_ASSERT_EQ(tp->snd_max - u, 16 * m);
	struct {
		const char *what;
		uint16_t win;
		tcp_seq seq;
		int dlen;
		uint32_t sacked_to;   // segments 1 to this one's start SACKed
		unsigned counted;
		int dupacks;
		uint32_t snd_wnd;
		bool recovering;
		uint32_t cwnd_segs;   // 0: not checked
	} steps[] = {
		{ "a wider window with a new block", W1, 1001, 0, 2, 1, 1, W1, false, 0 },
		{ "a wider window, nothing new SACKed", W2, 1001, 0, 2, 0, 0, W2, false, 0 },
		{ "a new block", W2, 1001, 0, 3, 1, 1, W2, false, 0 },
		{ "a narrower window, nothing new SACKed", NARROWER, 1001, 0, 3, 0, 0, W2, false, 0 },
		{ "the window held, nothing new SACKed", W2, 1001, 0, 3, 1, 1, W2, false, 0 },
		{ "second", W2, 1001, 0, 3, 1, 2, W2, false, 0 },
		{ "third, two segments SACKed above the hole", W2, 1001, 0, 3, 1, 3, W2, true, 1 },
		{ "fourth, narrower with a new block, 11 segments thought in flight", NARROWER, 1001, 0, 6, 1, 4, W2, true,
		    1 },
		{ "fifth, wider with a new block, 5 in flight", W3, 1001, 0, 12, 1, 5, W3, true, 2 },
		{ "wider, nothing new SACKed", W4, 1001, 0, 12, 0, 0, W4, true, 2 },
		{ "the window held, 2 in flight", W4, 1001, 0, 15, 1, 1, W4, true, 3 },
		{ "data with a new block", W4, 1101, 100, 16, 0, 0, W4, true, 3 },
	};
	for (const auto &st : steps) {
		const uint64_t dups = tcpstat.c[TCPS_RCVDUPACK];
		const blk b[] = { { u + m, u + st.sacked_to * m } };
		ack_data(st.seq, u, st.win, b, 1, st.dlen);
		const bool recovering = (tp->t_flags & TF_FASTRECOVERY) != 0;
		if (tcpstat.c[TCPS_RCVDUPACK] - dups != st.counted || tp->t_dupacks != st.dupacks ||
		    tp->snd_wnd != st.snd_wnd || recovering != st.recovering ||
		    (st.cwnd_segs != 0 && tp->snd_cwnd != st.cwnd_segs * m))
			ktest_fail(__FILE__, __LINE__, "%s: counted %u, t_dupacks %d, snd_wnd %u, recovering %d, cwnd %u",
			    st.what, (unsigned)(tcpstat.c[TCPS_RCVDUPACK] - dups), tp->t_dupacks, tp->snd_wnd, recovering,
			    tp->snd_cwnd);
	}
	KT_EXPECT_EQ(tp->snd_max - u, 16 * m);
	KT_EXPECT_EQ(tp->snd_ssthresh, 8 * m);
	soclose(ls);
}

// Without SACK only an ACK without data at the window already held is a
// duplicate, whatever blocks it carries, and only the third starts a
// recovery.
KTEST(TcpRecovery, WithoutSackDuplicatesCountOnlyAtTheWindowHeld)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t W = 8000, W1 = 8100, NARROWER = 7900;
	struct tcpcb *tp = established(&ls, W, 16, &u, FPORT, false);
	KT_ASSERT_NE(tp, nullptr);
	const uint32_t m = tp->t_maxseg;
	send_window(tp, 16);
	struct {
		const char *what;
		uint16_t win;
		uint32_t sacked_to;
		int dupacks;
		uint32_t snd_wnd;
		bool recovering;
	} steps[] = {
		{ "a wider window with a block", W1, 2, 0, W1, false },
		{ "the window held, four segments in a block", W1, 6, 1, W1, false },
		{ "a narrower window with a wider block", NARROWER, 8, 0, W1, false },
		{ "the window held", W1, 8, 1, W1, false },
		{ "second", W1, 8, 2, W1, false },
		{ "third", W1, 8, 3, W1, true },
	};
	for (const auto &st : steps) {
		const blk b[] = { { u + m, u + st.sacked_to * m } };
		ack(1001, u, st.win, b, 1);
		const bool recovering = (tp->t_flags & TF_FASTRECOVERY) != 0;
		if (tp->t_dupacks != st.dupacks || tp->snd_wnd != st.snd_wnd || recovering != st.recovering)
			ktest_fail(__FILE__, __LINE__, "%s: t_dupacks %d, snd_wnd %u, recovering %d", st.what, tp->t_dupacks,
			    tp->snd_wnd, recovering);
	}
	KT_EXPECT_EQ(tp->snd_numholes, 0);
	soclose(ls);
}

// The ACK that ends a recovery (at or past its point): the window is what
// is still in flight plus one segment when that is below the threshold
// plus one, else the threshold. Each case on a connection of its own,
// recovering from the first segment's loss with three new segments sent
// during the recovery.
KTEST(TcpRecovery, TheAckThatEndsARecoveryLeavesWhatIsInFlightPlusOne)
{
	struct socket *ls = nullptr;
	struct {
		const char *what;
		bool all;                // the ACK of everything, else of the recovery point
		bool threshold_at_flight;   // the threshold no more than what is left in flight
	} cases[] = {
		{ "nothing left in flight", true, false },
		{ "less in flight than the threshold", false, false },
		{ "the threshold in flight", false, true },
	};
	constexpr uint16_t WIN = 16000;
	uint16_t port = FPORT;
	for (const auto &c : cases) {
		tcp_seq u = 0;
		struct tcpcb *tp = established(&ls, WIN, 32, &u, port++);
		KT_ASSERT_NE(tp, nullptr);
		const uint32_t m = tp->t_maxseg;
		send_window(tp, 16);
		for (uint32_t i = 2; i <= 4; i++)
			ack(1001, u, WIN, { { u + m, u + i * m } });
		KT_ASSERT_TRUE(tp->t_flags & TF_FASTRECOVERY);
		const tcp_seq point = tp->snd_recover;
		KT_ASSERT_EQ(point - u, 18 * m);   // two more by limited transmit
		for (uint32_t i = 18; i <= 20; i++)
			ack(1001, u, WIN, { { u + m, u + i * m } });
		const uint32_t flight = tp->snd_max - point;
		KT_ASSERT_EQ(flight, 3 * m);
		if (c.threshold_at_flight)
			tp->snd_ssthresh = flight;
		const uint32_t ssthresh = tp->snd_ssthresh;
		const tcp_seq top = tp->snd_max, a = c.all ? top : point;
		const uint32_t want = c.threshold_at_flight ? ssthresh : top - a + m;
		ack(1001, a, WIN);
		KT_EXPECT_FALSE(tp->t_flags & TF_FASTRECOVERY);
		if (tp->snd_cwnd != want)
			ktest_fail(__FILE__, __LINE__, "%s: window %u, wanted %u (threshold %u)", c.what, tp->snd_cwnd, want,
			    ssthresh);
	}
	soclose(ls);
}

// A partial ACK in a SACK recovery: the window is what was resent, plus
// the new data sent since the recovery began, plus two segments when the
// ACK took three or more, else one.
KTEST(TcpRecovery, PartialAckOpensByTwoSegmentsAfterThreeOrMore)
{
	struct socket *ls = nullptr;
	struct {
		uint32_t second_lost;   // the segment lost after the first
		uint32_t opened;        // segments the partial ACK leaves
	} cases[] = { { 7, 2 }, { 3, 2 }, { 2, 1 } };
	constexpr uint16_t WIN = 8000;
	uint16_t port = FPORT;
	for (const auto &c : cases) {
		tcp_seq u = 0;
		struct tcpcb *tp = established(&ls, WIN, 16, &u, port++);
		KT_ASSERT_NE(tp, nullptr);
		const uint32_t m = tp->t_maxseg, k = c.second_lost;
		send_window(tp, 16);
		// Two duplicates SACKing one segment, then the third reports all
		// but the lost one: the recovery starts there with the first hole.
		ack(1001, u, WIN, { { u + m, u + 2 * m } });
		ack(1001, u, WIN, { { u + m, u + 2 * m } });
		KT_ASSERT_TRUE(!(tp->t_flags & TF_FASTRECOVERY));
		const blk b[] = { { u + m, u + k * m }, { u + (k + 1) * m, u + (k + 4) * m } };
		ack(1001, u, WIN, b, 2);
		KT_ASSERT_TRUE(tp->t_flags & TF_FASTRECOVERY);
		KT_ASSERT_EQ(tp->snd_numholes, 2);
		const int from = arptest::W.nframes;
		ack(1001, u + k * m, WIN, { { u + (k + 1) * m, u + (k + 4) * m } });
		KT_EXPECT_TRUE(tp->t_flags & TF_FASTRECOVERY);
		if (tp->snd_cwnd != c.opened * m)
			ktest_fail(__FILE__, __LINE__, "partial ACK of %u segments: window %u, wanted %u", k, tp->snd_cwnd,
			    c.opened * m);
		KT_EXPECT_EQ(sent_at(from, u + k * m), first_data_at(from));
	}
	soclose(ls);
}

// Data arriving out of order are reported as they came: a segment whose
// front the queue already held is reported whole, even where the block of
// what it overlaps was pushed out of the six.
KTEST(TcpRecovery, ReportedBlockIsTheSegmentAsItCame)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t WIN = 8000;
	struct tcpcb *tp = established(&ls, WIN, 1, &u);
	KT_ASSERT_NE(tp, nullptr);
	for (int i = 0; i < 7; i++)
		ack_data(1101 + 200 * (tcp_seq)i, u, WIN, nullptr, 0, 100);
	KT_ASSERT_EQ(tp->rcv_numsacks, 6);
	KT_EXPECT_EQ(tp->sackblks[0].start, 2301u);
	KT_EXPECT_EQ(tp->sackblks[5].start, 1301u);
	ack_data(1151, u, WIN, nullptr, 0, 100);
	KT_EXPECT_EQ(tp->rcv_numsacks, 6);
	KT_EXPECT_EQ(tp->sackblks[0].start, 1151u);
	KT_EXPECT_EQ(tp->sackblks[0].end, 1251u);
	KT_EXPECT_EQ(tp->sackblks[1].start, 2301u);
	KT_EXPECT_EQ(tp->t_reassq_len, 8);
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
	send_window(tp, 16);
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

namespace {

struct ack_seen {
	tcp_seq ack;
	int blocks;   // SACK blocks it carried
	tcp_seq first_start, first_end;
};

// The segments without data the device was given from frame `from` on:
// how many, the last one in *last.
int acks_at(int from, ack_seen *last)
{
	int n = 0;
	for (int i = from; i < arptest::W.nframes; i++) {
		const uint8_t *f = arptest::W.frames[i].b;
		struct ip iph;
		memcpy(&iph, f + 14, sizeof(iph));
		if (be16dec(f + 12) != 0x0800 || iph.ip_p != IPPROTO_TCP)
			continue;
		const uint8_t *t = f + 14 + ip_hl_bytes(&iph);
		struct tcphdr th;
		memcpy(&th, t, sizeof(th));
		const int hl = th_off_bytes(&th);
		if (be16dec(&iph.ip_len) != ip_hl_bytes(&iph) + hl)
			continue;
		ack_seen a = { be32dec(t + 8), 0, 0, 0 };
		for (int o = 20; o < hl;) {
			if (t[o] == TCPOPT_EOL)
				break;
			if (t[o] == TCPOPT_NOP) {
				o++;
				continue;
			}
			if (o + 1 >= hl || t[o + 1] < 2)
				break;
			if (t[o] == TCPOPT_SACK && t[o + 1] >= 10) {
				a.blocks = (t[o + 1] - 2) / 8;
				a.first_start = be32dec(t + o + 2);
				a.first_end = be32dec(t + o + 6);
			}
			o += t[o + 1];
		}
		*last = a;
		n++;
	}
	return n;
}

} // namespace

// As a receiver: in-order data are acknowledged every second segment (the
// first waits for the delayed-ACK timer); a segment out of order, and the
// one that fills a hole, are answered at once, the first reporting the
// block it made.
KTEST(TcpRecovery, OutOfOrderDataAnsweredAtOnceInOrderEverySecondSegment)
{
	struct socket *ls = nullptr;
	tcp_seq u = 0;
	constexpr uint16_t WIN = 8000;
	struct tcpcb *tp = established(&ls, WIN, 1, &u);
	KT_ASSERT_NE(tp, nullptr);
	const uint32_t m = tp->t_maxseg;
	ack(1001, u + m, WIN);   // nothing of ours outstanding
	KT_ASSERT_EQ(tp->snd_una, tp->snd_max);
	struct {
		const char *what;
		tcp_seq seq;
		int acks;        // ACKs sent at once
		tcp_seq ack;     // the last one's
		int blocks;      // its SACK blocks
		tcp_seq block;   // its first block's start
	} steps[] = {
		{ "first in order", 1001, 0, 0, 0, 0 },
		{ "second in order", 1101, 1, 1201, 0, 0 },
		{ "third in order", 1201, 0, 0, 0, 0 },
		{ "out of order", 1401, 1, 1301, 1, 1401 },
		{ "out of order again", 1601, 1, 1301, 2, 1601 },
		{ "the first hole filled", 1301, 1, 1501, 1, 1601 },
		{ "the second hole filled", 1501, 1, 1701, 0, 0 },
		{ "in order after", 1701, 0, 0, 0, 0 },
		{ "second in order after", 1801, 1, 1901, 0, 0 },
	};
	for (const auto &st : steps) {
		const int from = arptest::W.nframes;
		ack_data(st.seq, u + m, WIN, nullptr, 0, 100);
		ack_seen last = { 0, 0, 0, 0 };
		const int got = acks_at(from, &last);
		if (got != st.acks ||
		    (st.acks > 0 && (last.ack != st.ack || last.blocks != st.blocks ||
					(st.blocks > 0 && (last.first_start != st.block || last.first_end != st.block + 100)))))
			ktest_fail(__FILE__, __LINE__, "%s: %d ACKs, the last %u with %d blocks from %u to %u", st.what, got, (unsigned)last.ack, last.blocks, (unsigned)last.first_start,
			    (unsigned)last.first_end);
	}
	KT_EXPECT_EQ(tp->rcv_nxt, 1901u);
	soclose(ls);
}
