// TCP output around a connection of the peer's: the statistics word each
// segment without data is counted in, and what a send the network layer
// refuses leaves behind by its error (the acknowledgement-failure pair,
// the timers, the soft error, the debug line).
#include "sys/net/media/if_ether.h"
#include "sys/sys/msgbuf.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

// The errno the device refuses frames with (0: it takes them).
int refuse;
// TCP flags of the segments the device took.
uint8_t taken_flags[arptest::FRAMES];

int device(struct ether_dev *, struct mbuf *m)
{
	if (refuse != 0) {
		m_freem(m);
		return refuse;
	}
	if (arptest::W.nframes < arptest::FRAMES) {
		uint8_t b[14 + 20 + 14] = {};
		m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(b) ? m->m_pkthdr.len : (int)sizeof(b), b);
		taken_flags[arptest::W.nframes] = b[14 + 20 + 13];
	}
	arptest::W.keep(m);
	return 0;
}

// A connection from the peer; fresh: in a new fixture, else in the one
// standing.
struct tcpcb *connected(struct socket **ls, bool fresh = true)
{
	refuse = 0;
	struct tcpcb *tp = accepted(ls, fresh);
	if (tp != nullptr)
		arptest::W.ed.ed_output = device;
	arptest::W.nframes = 0;
	return tp;
}

int output_locked(struct tcpcb *tp)
{
	INP_WLOCK(tp->t_inpcb);
	int e = tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
	return e;
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

// Without data: an ACK asked for counts as an ACK, a SYN, FIN or RST as a
// control segment (the RST also as a reset sent), and an RST that goes
// out as the ACK asked for counts as that ACK only.
KTEST(TcpOutput, SegmentsWithoutDataCountedByWhatTheyCarry)
{
	struct {
		const char *what;
		bool acknow, drop;
		uint8_t flags;
		uint64_t acks, ctrl, rst;
	} cases[] = {
		{ "ACK asked for", true, false, TH_ACK, 1, 0, 0 },
		{ "RST of a drop", false, true, TH_RST | TH_ACK, 0, 1, 1 },
		{ "RST of a drop with an ACK asked for", true, true, TH_RST | TH_ACK, 1, 0, 0 },
	};
	for (const auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = connected(&ls, &c == &cases[0]);
		KT_ASSERT_NE(tp, nullptr);
		const uint64_t acks = tcpstat.c[TCPS_SNDACKS], ctrl = tcpstat.c[TCPS_SNDCTRL], rst = tcpstat.c[TCPS_RSTSENT];
		INP_INFO_WLOCK(&tcbinfo);
		INP_WLOCK(tp->t_inpcb);
		if (c.acknow)
			tp->t_flags |= TF_ACKNOW;
		if (c.drop) {
			tp = tcp_drop(tp, ECONNABORTED);
			if (tp != nullptr)
				INP_WUNLOCK(tp->t_inpcb);
		} else {
			(void)tcp_output(tp);
			INP_WUNLOCK(tp->t_inpcb);
		}
		INP_INFO_WUNLOCK(&tcbinfo);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		KT_EXPECT_EQ(taken_flags[0], c.flags);
		if (tcpstat.c[TCPS_SNDACKS] - acks != c.acks || tcpstat.c[TCPS_SNDCTRL] - ctrl != c.ctrl ||
		    tcpstat.c[TCPS_RSTSENT] - rst != c.rst)
			ktest_fail(__FILE__, __LINE__, "%s: acks %llu, control %llu, resets %llu", c.what,
			    (unsigned long long)(tcpstat.c[TCPS_SNDACKS] - acks),
			    (unsigned long long)(tcpstat.c[TCPS_SNDCTRL] - ctrl),
			    (unsigned long long)(tcpstat.c[TCPS_RSTSENT] - rst));
		soclose(ls);
	}
}

// An ACK that would have moved the acknowledgement on and is refused: the
// failure pair keeps the last acknowledgement sent, and the error decides
// the rest; the next send that leaves clears the pair.
KTEST(TcpOutput, RefusedSendByItsError)
{
	struct {
		const char *what;
		int error;
		int ret;
		int softerror;
		bool delack;     // the delayed-ACK timer armed to try again
		uint64_t canceled;
	} cases[] = {
		{ "out of buffers", ENOBUFS, 0, 0, true, 0 },
		{ "too large", EMSGSIZE, 0, 0, false, 0 },
		{ "network down", ENETDOWN, 0, ENETDOWN, false, 0 },
		{ "host unreachable", EHOSTUNREACH, 0, EHOSTUNREACH, false, 0 },
		{ "canceled", ECANCELED, 0, 0, false, 1 },
		{ "anything else", EIO, EIO, 0, false, 0 },
	};
	for (const auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = connected(&ls, &c == &cases[0]);
		KT_ASSERT_NE(tp, nullptr);
		INP_WLOCK(tp->t_inpcb);
		// data came in: the next ACK moves the acknowledgement on
		tp->rcv_nxt += 10;
		tp->rcv_adv += 10;
		const tcp_seq last = tp->last_ack_sent;
		const uint32_t cwnd = tp->snd_cwnd;
		tcp_timer_stop(tp, TT_DELACK);
		INP_WUNLOCK(tp->t_inpcb);
		const uint64_t canceled = tcpstat.c[TCPS_SNDCANCELED];
		refuse = c.error;
		tp->t_flags |= TF_ACKNOW;
		int e = output_locked(tp);
		if (e != c.ret)
			ktest_fail(__FILE__, __LINE__, "%s: returned %d", c.what, e);
		KT_EXPECT_EQ(tp->is_ack_send_failed, 1);
		KT_EXPECT_EQ(tp->err_last_ack_sent, last);
		KT_EXPECT_EQ(tp->last_ack_sent, last);
		KT_EXPECT_EQ(tp->t_softerror, c.softerror);
		KT_EXPECT_EQ(tcpstat.c[TCPS_SNDCANCELED] - canceled, c.canceled);
		if (tcp_timer_pending(tp, TT_DELACK) != c.delack)
			ktest_fail(__FILE__, __LINE__, "%s: delayed-ACK timer pending %d", c.what, !c.delack);
		if (c.delack)
			KT_EXPECT_EQ(tp->t_callouts[TT_DELACK].c_time, ticks + tp->t_rxtcur);
		KT_EXPECT_EQ(tp->snd_cwnd, cwnd);
		KT_EXPECT_TRUE((tp->t_flags & TF_ACKNOW) != 0);
		KT_EXPECT_EQ(arptest::W.nframes, 0);

		refuse = 0;
		KT_EXPECT_EQ(output_locked(tp), 0);
		KT_EXPECT_EQ(arptest::W.nframes, 1);
		KT_EXPECT_EQ(tp->is_ack_send_failed, 0);
		KT_EXPECT_EQ(tp->err_last_ack_sent, 0u);
		KT_EXPECT_EQ(tp->last_ack_sent, tp->rcv_nxt);
		soclose(ls);
	}
}

// net.inet.tcp.tcp_rst_dbg: a refused send logs the segment's header as it
// was built (its urgent flag included), the acknowledgement state and the
// error.
KTEST(TcpOutput, RefusedSendDebugLine)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = connected(&ls);
	KT_ASSERT_NE(tp, nullptr);
	int fd = kt_klog_open();
	const int saved = tcp_rst_dbg;
	tcp_rst_dbg = 1;
	u_int seq = msgbufp->write_seq;
	INP_WLOCK(tp->t_inpcb);
	// urgent data announced: the header gets URG, the output's flags not
	tp->snd_up = tp->snd_una + 1;
	INP_WUNLOCK(tp->t_inpcb);
	refuse = ENOBUFS;
	KT_EXPECT_EQ(output_locked(tp), 0);
	char want[160];
	snprintf(want, sizeof(want), "TCP_RST_DBG: OUTPUT: sport: 7200 dport: 45000 th_seq: %u th_ack: 1001 th_flags: 0x30 ",
	    tp->snd_max);
	KT_EXPECT_TRUE(log_has(seq, want));
	KT_EXPECT_TRUE(log_has(seq, "local: 192.0.2.1:7200 remote: 192.0.2.2:45000 error: 55\n"));
	tcp_rst_dbg = saved;
	refuse = 0;
	if (fd >= 0)
		kt_klog_close(fd);
	soclose(ls);
}

// The SACK option behind the timestamps: as many of the report blocks as
// fit below 38 bytes, NOPs in front to a whole number of words, and the
// blocks counted once an option.
KTEST(TcpOutput, SackBlocksFillTheOptionRoom)
{
	struct {
		const char *what;
		bool timestamps;
		int blocks, sent, nops;
		unsigned optlen;
	} cases[] = {
		{ "one block", false, 1, 1, 2, 12 },
		{ "one block after timestamps", true, 1, 1, 2, 24 },
		{ "three blocks after timestamps", true, 3, 3, 2, 40 },
		{ "four reported after timestamps", true, 4, 3, 2, 40 },
		{ "four blocks", false, 4, 4, 2, 36 },
	};
	for (const auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = connected(&ls, &c == &cases[0]);
		KT_ASSERT_NE(tp, nullptr);
		INP_WLOCK(tp->t_inpcb);
		tp->t_flags |= TF_SACK_PERMIT | TF_ACKNOW;
		if (c.timestamps)
			tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
		else
			tp->t_flags &= ~(TF_REQ_TSTMP | TF_RCVD_TSTMP);
		tp->rcv_numsacks = c.blocks;
		for (int i = 0; i < c.blocks; i++)
			tp->sackblks[i] = { tp->rcv_nxt + 1000u * (tcp_seq)(i + 1), tp->rcv_nxt + 1000u * (tcp_seq)(i + 1) + 500u };
		const uint64_t counted = tcpstat.c[TCPS_SACK_SEND_BLOCKS];
		(void)tcp_output(tp);
		INP_WUNLOCK(tp->t_inpcb);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
		const unsigned optlen = (unsigned)((th[12] >> 4) * 4) - 20;
		const uint8_t *o = th + 20;
		unsigned at = c.timestamps ? 12 : 0;
		bool ok = optlen == c.optlen && (!c.timestamps || (o[0] == TCPOPT_NOP && o[1] == TCPOPT_NOP && o[2] == TCPOPT_TIMESTAMP));
		for (int i = 0; ok && i < c.nops; i++)
			ok = o[at++] == TCPOPT_NOP;
		ok = ok && o[at] == TCPOPT_SACK && o[at + 1] == 8 * c.sent + 2;
		for (int i = 0; ok && i < c.sent; i++)
			ok = be32dec(o + at + 2 + 8 * i) == tp->sackblks[i].start && be32dec(o + at + 6 + 8 * i) == tp->sackblks[i].end;
		if (!ok)
			ktest_fail(__FILE__, __LINE__, "%s: %u option bytes, SACK at %u", c.what, optlen, at);
		KT_EXPECT_EQ(tcpstat.c[TCPS_SACK_SEND_BLOCKS] - counted, 1u);
		tp->rcv_numsacks = 0;
		soclose(ls);
	}
}

// A window of 0 is advertised as 1 once the receive side is shut in
// FIN_WAIT_1 or FIN_WAIT_2; the connection records a zero window in each
// case, and a window again once one is open.
KTEST(TcpOutput, ZeroWindowOfAShutReceiverInFinWaitAdvertisedAsOne)
{
	struct {
		const char *what;
		uint8_t state;
		bool shut, open;
		uint16_t win;
		bool zero_sent;
	} cases[] = {
		{ "FIN_WAIT_1, shut", TCPS_FIN_WAIT_1, true, false, 1, true },
		{ "FIN_WAIT_2, shut", TCPS_FIN_WAIT_2, true, false, 1, true },
		{ "FIN_WAIT_1, open", TCPS_FIN_WAIT_1, false, false, 0, true },
		{ "ESTABLISHED, shut", TCPS_ESTABLISHED, true, false, 0, true },
		{ "ESTABLISHED, room again", TCPS_ESTABLISHED, false, true, 0, false },
	};
	for (const auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = connected(&ls, &c == &cases[0]);
		KT_ASSERT_NE(tp, nullptr);
		struct socket *so = tp->t_inpcb->inp_socket;
		INP_WLOCK(tp->t_inpcb);
		tp->t_flags |= TF_ACKNOW | TF_SENTFIN;
		tp->t_state = c.state;
		tp->rcv_adv = tp->rcv_nxt;
		const uint32_t hiwat = so->so_rcv.sb_hiwat;
		if (!c.open) {
			// nothing more fits the receive buffer
			so->so_rcv.sb_hiwat = 0;
			tp->t_flags &= ~TF_RXWIN0SENT;
		} else {
			tp->t_flags |= TF_RXWIN0SENT;
		}
		if (c.shut)
			so->so_rcv.sb_state |= SS_CANTRCVMORE;
		(void)tcp_output(tp);
		so->so_rcv.sb_hiwat = hiwat;
		const bool zero_sent = (tp->t_flags & TF_RXWIN0SENT) != 0;
		INP_WUNLOCK(tp->t_inpcb);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		const uint16_t win = be16dec(arptest::W.frames[0].b + 14 + 20 + 14);
		if ((c.open ? win == 0 : win != c.win) || zero_sent != c.zero_sent)
			ktest_fail(__FILE__, __LINE__, "%s: window %u, zero window recorded %d", c.what, win, zero_sent);
		soclose(ls);
	}
}
