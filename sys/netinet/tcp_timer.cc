// The five timers of a connection (retransmit, persist, keepalive, 2MSL
// and delayed ACK) and TIME_WAIT, which keeps the connection's block
// until twice the segment lifetime has passed.
#include "sys/netinet/tcp_var.h"

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// Each handler runs from its callout, enters through timer_enter, which takes the tcbinfo lock and
// then the PCB lock, and leaves through timer_leave, which drops them. In between it sends through
// tcp_output or tcp_respond, rearms a callout, or ends the connection. Because tcp_drop and
// tcp_close may return null, handlers carry their result on to timer_leave. The functions after
// the namespace set up, arm, stop and query the callouts through the same TT_ index that selects
// the handler.
const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = { 1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64 };
int tcp_always_keepalive = 1;

namespace {

// Indexed by t_rxtshift, which is at least 1 when read, so the first four SYN timeouts do not back
// off.
const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1] = { 1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64 };
const int tcp_backoff_aggr[TCP_MAXRXTSHIFT + 1] = { 1, 2, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16, 16 };
uint32_t tcp_timer_race;

// The common entry: both locks taken and the callout still the one that
// fired; the block, or null with nothing held.
struct tcpcb *timer_enter(struct tcpcb *tp, int which)
{
	INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = tp->t_inpcb;
	// A callout can fire after the block has lost its PCB; without a PCB there is no second lock
	// to take.
	if (inp == nullptr) {
		tcp_timer_race++;
		INP_INFO_WUNLOCK(&tcbinfo);
		return nullptr;
	}
	INP_WLOCK(inp);
	struct callout *c = &tp->t_callouts[which];
	// While this handler waited for the locks, another thread may have rearmed the callout
	// (pending) or stopped it (not active). Either way this firing is stale and must do nothing.
	if ((inp->inp_vflag & INP_DROPPED) || callout_pending(c) || !callout_active(c)) {
		INP_WUNLOCK(inp);
		INP_INFO_WUNLOCK(&tcbinfo);
		return nullptr;
	}
	callout_deactivate(c);
	return tp;
}

// Pass null once the block is gone: then only the tcbinfo lock is released here.
void timer_leave(struct tcpcb *tp)
{
	if (tp != nullptr)
		INP_WUNLOCK(tp->t_inpcb);
	INP_INFO_WUNLOCK(&tcbinfo);
}

int rexmtval(const struct tcpcb *tp)
{
	// t_srtt is kept times 32 and t_rttvar times 16, so this is the mean plus four deviations in
	// ticks. With t_srtt 3200 and t_rttvar 160: (400 + 160) >> 2 = 140, that is 100 + 4 * 10.
	int base = ((tp->t_srtt >> 3) + tp->t_rttvar) >> 2;
	return base > (int)tp->t_rttmin ? base : (int)tp->t_rttmin;
}

void tcp_timer_delack(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_DELACK)) == nullptr)
		return;
	tp->t_flags |= TF_ACKNOW;
	tcpstat.c[TCPS_DELACK]++;
	(void)tcp_output(tp);
	timer_leave(tp);
}

void tcp_timer_rexmt(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_REXMT)) == nullptr)
		return;
	// Twelve timeouts retransmit; the thirteenth drops the connection, reporting a recorded soft
	// error in preference to ETIMEDOUT.
	if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
		tp->t_rxtshift = TCP_MAXRXTSHIFT;
		tcpstat.c[TCPS_TIMEOUTDROP]++;
		tp = tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
		timer_leave(tp);
		return;
	}
	// Saved on the first timeout only, since later ones would store the already collapsed window.
	// t_badrxtwin ends half a smoothed round trip from now (3200 >> 6 = 50 ticks).
	if (tp->t_rxtshift == 1) {
		tp->snd_cwnd_prev = tp->snd_cwnd;
		tp->snd_ssthresh_prev = tp->snd_ssthresh;
		tp->snd_recover_prev = tp->snd_recover;
		if (tp->t_flags & TF_FASTRECOVERY)
			tp->t_flags |= TF_WASFRECOVERY;
		else
			tp->t_flags &= ~TF_WASFRECOVERY;
		tp->t_badrxtwin = (uint32_t)ticks + (uint32_t)(tp->t_srtt >> 6);
	}
	tcpstat.c[TCPS_REXMTTIMEO]++;
	const int *table = tp->t_state == TCPS_SYN_SENT ? tcp_syn_backoff :
	    (tp->t_flags & TF_AGGR_BACKOFF)		    ? tcp_backoff_aggr :
							      tcp_backoff;
	int rxt = rexmtval(tp) * table[tp->t_rxtshift] + tcp_rexmit_slop;
	if (rxt < (int)tp->t_rttmin)
		rxt = (int)tp->t_rttmin;
	if (rxt > 64 * hz)
		rxt = 64 * hz;
	tp->t_rxtcur = rxt;
	if (tp->t_state == TCPS_SYN_SENT && tp->t_rxtshift == 3)
		tp->t_flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
	// The interval above already used the old estimate. With t_srtt zeroed, a further timeout adds
	// nothing more to t_rttvar unless a new sample arrives.
	if (tp->t_rxtshift > 3) {
		tp->t_rttvar += tp->t_srtt >> 5;
		tp->t_srtt = 0;
	}
	// Go back to the oldest unacknowledged byte. Clearing t_rtttime below abandons the running
	// measurement, as an ACK of resent data is ambiguous.
	tp->snd_nxt = tp->snd_una;
	tp->snd_recover = tp->snd_max;
	tp->t_flags |= TF_ACKNOW | TF_REXMT_BUMP;
	tp->t_rtttime = 0;
	uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
	// Half the window in whole segments, at least two: a window of 20000 with 1460-byte segments
	// gives 6, so the threshold is 8760.
	uint32_t segs = win / 2 / tp->t_maxseg;
	tp->snd_ssthresh = (segs < 2 ? 2 : segs) * tp->t_maxseg;
	tp->snd_cwnd = tp->t_maxseg;
	tp->t_dupacks = 0;
	tp->t_flags &= ~TF_FASTRECOVERY;
	(void)tcp_output(tp);
	timer_leave(tp);
}

void tcp_timer_persist(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_PERSIST)) == nullptr)
		return;
	tcpstat.c[TCPS_PERSISTTIMEO]++;
	// Unsigned subtraction keeps the idle time right when ticks wraps.
	uint32_t idle = (uint32_t)ticks - tp->t_rcvtime;
	if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
	    (idle >= (uint32_t)tcp_maxpersistidle || idle >= (uint32_t)rexmtval(tp) * 2559)) {
		tcpstat.c[TCPS_PERSISTDROP]++;
		tp = tcp_drop(tp, ETIMEDOUT);
		timer_leave(tp);
		return;
	}
	tcp_setpersist(tp);
	// Set only around this one tcp_output call, so ordinary sends are unaffected.
	tp->t_flags |= TF_FORCEDATA;
	(void)tcp_output(tp);
	tp->t_flags &= ~TF_FORCEDATA;
	timer_leave(tp);
}

void tcp_timer_keep(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_KEEP)) == nullptr)
		return;
	tcpstat.c[TCPS_KEEPTIMEO]++;
	struct socket *so = tp->t_inpcb->inp_socket;
	// The handshake did not finish before the timer ran out.
	if (tp->t_state <= TCPS_SYN_RECEIVED)
		goto dropit;
	if ((tcp_always_keepalive || (so != nullptr && (so->so_options & SO_KEEPALIVE))) &&
	    tp->t_state <= TCPS_CLOSING) {
		if ((uint32_t)ticks - tp->t_rcvtime >= (uint32_t)(tp->t_keepidle + tp->t_maxidle))
			goto dropit;
		tcpstat.c[TCPS_KEEPPROBE]++;
		struct mbuf *t = tcpip_maketemplate(tp->t_inpcb);
		if (t != nullptr) {
			uint8_t hdr[40];
			memcpy(hdr, mtod(t, uint8_t *), 40);
			auto *th = reinterpret_cast<struct tcphdr *>(mtod(t, uint8_t *) + 40);
			// The sequence number is one below snd_una, already acknowledged, so a live peer
			// answers with an ACK.
			if (tcp_respond(tp, hdr, th, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0) == 0) {
				tp->is_ack_send_failed = 0;
				tp->err_last_ack_sent = 0;
				tp->last_ack_sent = tp->rcv_nxt;
			}
			m_freem(t);
		}
		tcp_timer_arm(tp, TT_KEEP, tp->t_keepintvl);
	} else {
		tcp_timer_arm(tp, TT_KEEP, tp->t_keepidle);
	}
	timer_leave(tp);
	return;
dropit:
	tcpstat.c[TCPS_KEEPDROPS]++;
	tp = tcp_drop(tp, ETIMEDOUT);
	timer_leave(tp);
}

void tcp_timer_2msl(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_2MSL)) == nullptr)
		return;
	// In TIME_WAIT the wait is over. In another state the block closes only after more than
	// t_maxidle ticks of silence; until then it is checked again every t_keepintvl.
	if (tp->t_state == TCPS_TIME_WAIT || (uint32_t)ticks - tp->t_rcvtime > (uint32_t)tp->t_maxidle)
		tp = tcp_close(tp);
	else
		tcp_timer_arm(tp, TT_2MSL, tp->t_keepintvl);
	timer_leave(tp);
}

// The order must match the TT_ constants, which index this table.
void (*const timer_fns[TT_NTIMERS])(void *) = { tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl,
	tcp_timer_delack };

} // namespace

void tcp_timer_init(struct tcpcb *tp)
{
	for (int i = 0; i < TT_NTIMERS; i++)
		callout_init(&tp->t_callouts[i], CALLOUT_MPSAFE);
	// These pointers refer into the block itself, so a block must not be moved or copied after
	// this.
	tp->t_timer_rexmt = &tp->t_callouts[TT_REXMT];
	tp->t_timer_persist = &tp->t_callouts[TT_PERSIST];
	tp->t_timer_keep = &tp->t_callouts[TT_KEEP];
	tp->t_timer_2msl = &tp->t_callouts[TT_2MSL];
	tp->t_timer_delack = &tp->t_callouts[TT_DELACK];
}

void tcp_timer_arm(struct tcpcb *tp, int which, int to_ticks)
{
	// A delay of zero or less becomes one tick.
	callout_reset(&tp->t_callouts[which], to_ticks > 0 ? to_ticks : 1, timer_fns[which], tp);
}

// This does not wait for a handler already running; the check in timer_enter turns that one away.
void tcp_timer_stop(struct tcpcb *tp, int which) { callout_stop(&tp->t_callouts[which]); }

bool tcp_timer_pending(const struct tcpcb *tp, int which) { return callout_pending(&tp->t_callouts[which]) != 0; }

void tcp_twstart(struct tcpcb *tp)
{
	tp->t_state = TCPS_TIME_WAIT;
	// Must come before the arming below, as the loop stops the 2MSL timer too.
	for (int i = 0; i < TT_NTIMERS; i++)
		tcp_timer_stop(tp, i);
	tcp_timer_arm(tp, TT_2MSL, 2 * tcp_msl);
	// An ACK still owed goes out now.
	if (tp->t_flags & TF_ACKNOW)
		(void)tcp_output(tp);
	if (tp->t_inpcb->inp_socket != nullptr)
		soisdisconnected(tp->t_inpcb->inp_socket);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &tcp_always_keepalive, 0,
    "Assume SO_KEEPALIVE on all TCP connections");
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, timer_race, CTLFLAG_RD, &tcp_timer_race, 0, "Count of t_inpcb races on tcp_discardcb");
