// What a connection in TIME_WAIT does with the segments it still gets: a
// FIN sent again restarts the wait and is acknowledged, a pure duplicate
// ACK is not answered, a SYN beyond what it received ends the wait and
// reaches the listener; a block whose wait ended before its socket closed
// goes with the socket; and the record limit's sysctl.
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

bool frames_reach(int n)
{
	for (int i = 0; i < 40 && arptest::W.nframes < n; i++)
		pause("kt_tcptw", hz / 20);
	return arptest::W.nframes >= n;
}

struct inpcb *time_wait_pcb(void)
{
	INP_INFO_RLOCK(&tcbinfo);
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(ME) };
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, f, htobe16_k(FPORT), l, htobe16_k(LPORT), 0, 0);
	INP_INFO_RUNLOCK(&tcbinfo);
	return inp != nullptr && (inp->inp_vflag & INP_TIMEWAIT) ? inp : nullptr;
}

} // namespace

KTEST(TcpTimeWait, SegmentsInTimeWait)
{
	enum { KEPT, REQUEUED, CLOSED };
	struct {
		const char *what;
		uint8_t flags;
		int32_t seq;   // from the peer's FIN (1001)
		bool answered;
		int outcome;
	} cases[] = {
		{ "FIN sent again", TH_FIN | TH_ACK, 0, true, REQUEUED },
		{ "pure duplicate ACK", TH_ACK, 1, false, KEPT },
		{ "ACK out of sequence", TH_ACK, 500, true, KEPT },
		{ "RST", TH_RST | TH_ACK, 1, false, KEPT },
		{ "no ACK", TH_PUSH, 1, false, KEPT },
		{ "SYN at what it received", TH_SYN, 1, false, KEPT },
		{ "SYN below what it received", TH_SYN, -100, false, KEPT },
		{ "SYN beyond what it received", TH_SYN, 5000, true, CLOSED },
	};
	bool fresh = true;
	for (auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = accepted(&ls, fresh);
		fresh = false;
		KT_ASSERT_NE(tp, nullptr);
		struct socket *so = tp->t_inpcb->inp_socket;
		KT_ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
		const uint32_t fin_end = tp->snd_max;
		input(segment(TH_FIN | TH_ACK, 1001, fin_end, 65535));
		struct inpcb *inp = time_wait_pcb();
		KT_ASSERT_NE(inp, nullptr);
		auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb);
		KT_ASSERT_NE(tw, nullptr);
		KT_EXPECT_EQ(tw->rcv_nxt, 1002u);
		// A later requeue lands on a later tick.
		pause("kt_tcptw", 2);
		frames_reach(1);
		const int32_t expiry = tw->tw_time;
		arptest::W.nframes = 0;
		input(segment(c.flags, (uint32_t)(1001 + c.seq), (c.flags & TH_ACK) ? fin_end : 0, 65535));
		if (c.answered)
			KT_EXPECT_TRUE(frames_reach(1));
		else
			pause("kt_tcptw", hz / 5);
		if ((arptest::W.nframes > 0) != c.answered)
			printf("TIME_WAIT, %s: %d frames\n", c.what, arptest::W.nframes);
		KT_EXPECT_EQ(arptest::W.nframes > 0, c.answered);
		struct inpcb *now = time_wait_pcb();
		if (c.outcome == CLOSED) {
			KT_EXPECT_EQ(now, nullptr);
			// The SYN went on to the listener, which answered it.
			struct tcpcb *ltp = sototcpcb(ls);
			KT_EXPECT_NE(ltp->t_synq, nullptr);
			if (arptest::W.nframes > 0) {
				const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
				KT_EXPECT_EQ(th[13], TH_SYN | TH_ACK);
				KT_EXPECT_EQ(be32dec(th + 8), 1001u + 5000u + 1u);
			}
		} else {
			KT_ASSERT_EQ(now, inp);
			if (c.outcome == REQUEUED)
				KT_EXPECT_GT(tw->tw_time - expiry, 0);
			else
				KT_EXPECT_EQ(tw->tw_time, expiry);
			if (c.answered && arptest::W.nframes > 0) {
				const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
				KT_EXPECT_EQ(th[13], TH_ACK);
				KT_EXPECT_EQ(be32dec(th + 4), fin_end);
				KT_EXPECT_EQ(be32dec(th + 8), 1002u);
			}
			INP_INFO_WLOCK(&tcbinfo);
			INP_WLOCK(inp);
			tcp_twclose(tw, 0);
			INP_INFO_WUNLOCK(&tcbinfo);
		}
		soclose(ls);
	}
}

// The limit reads as the automatic size until set; values below 32 are
// taken without effect.
KTEST(TcpTimeWait, RecordLimitSysctl)
{
	int automatic = 0, v = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.maxtcptw", &automatic), 0);
	KT_EXPECT_GE(automatic, 1);
	struct {
		int write, read;
	} steps[] = { { 31, automatic }, { 0, automatic }, { 40, 40 }, { 31, 40 }, { 32, 32 } };
	for (auto &s : steps) {
		KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.maxtcptw", s.write), 0);
		KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.maxtcptw", &v), 0);
		KT_EXPECT_EQ(v, s.read);
	}
}

// A connection whose TIME_WAIT ended while its socket was still open: the
// block stays for the socket, and goes when the socket is closed.
KTEST(TcpTimeWait, BlockOutlivingItsWaitGoesWithItsSocket)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	ACCEPT_LOCK();
	struct socket *so = so_comp_take(ls);
	ACCEPT_UNLOCK();
	KT_ASSERT_EQ(so, tp->t_inpcb->inp_socket);
	struct sockaddr *sa = nullptr;
	KT_ASSERT_EQ(soaccept(so, &sa), 0);
	free(sa, M_SONAME);
	KT_ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
	input(segment(TH_FIN | TH_ACK, 1001, tp->snd_max, 65535));
	struct inpcb *inp = time_wait_pcb();
	KT_ASSERT_NE(inp, nullptr);
	// 2 MSL and the slow timeout's scan
	for (int start = ticks; !(inp->inp_vflag & INP_DROPPED) && ticks - start < 70 * hz; pause("kt_tcptw", hz / 10))
		;
	KT_ASSERT_TRUE((inp->inp_vflag & INP_DROPPED) != 0);
	KT_EXPECT_EQ(time_wait_pcb(), nullptr);
	const uint32_t blocks = tcbinfo.ipi_count;
	soclose(so);
	KT_EXPECT_EQ(tcbinfo.ipi_count, blocks - 1);
	soclose(ls);
}

// A record whose expiry falls on tick 0 of the wrapping clock still
// expires: 0 reads as never on a clock at or past 0, and such a record
// would hold up every record queued after it.
KTEST(TcpTimeWait, ExpiryOnTickZeroStillExpires)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	KT_ASSERT_EQ(soshutdown(tp->t_inpcb->inp_socket, SHUT_WR), 0);
	const uint32_t fin_end = tp->snd_max;
	while (ticks % 2 != 0)
		pause("kt_tcptw", 1);
	const int msl = tcp_msl;
	// now + 2 x MSL wraps to exactly 0
	tcp_msl = (int)((0u - (uint32_t)ticks) / 2u);
	input(segment(TH_FIN | TH_ACK, 1001, fin_end, 65535));
	tcp_msl = msl;
	struct inpcb *inp = time_wait_pcb();
	KT_ASSERT_NE(inp, nullptr);
	auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb);
	KT_EXPECT_NE(tw->tw_time, 0);
	pause("kt_tcptw", 2);
	tcp_slowtimo();
	KT_EXPECT_EQ(time_wait_pcb(), nullptr);
	soclose(ls);
}
