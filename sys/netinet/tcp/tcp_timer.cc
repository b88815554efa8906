// The five timers of a connection (retransmit, persist, keepalive, 2MSL
// and delayed ACK) with the guards against peers that hold connections
// open with a zero window or bare keepalives, and TIME_WAIT, where a small
// record replaces the connection's block until twice the segment lifetime
// has passed.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/vm/uma.h"

// Multipliers for the retransmit timeout, indexed by t_rxtshift. tcp_timer_rexmt raises the shift
// before the lookup, so a first timeout reads entry 1 and waits twice the base value.
const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = { 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512 };
int tcp_always_keepalive = 1;
int tcp_ignore_ka_failures;
int tcp_iri_debug_mode;
int sysctl_tcp_prevent_zwin_attack = 1;
int sysctl_tcp_prevent_ka_attack = 1;
// Compared by guard_step with sysctl_system_tcp_attack_cnt and lowered by guard_released;
// system_attacked is set when a count passes its first limit under that load and cleared once this
// falls to 0.
int system_tcp_attack_cnt;
int system_attacked;
int sysctl_system_tcp_attack_cnt = 500;
int tcp_attack_ka_intvl, tcp_attack_keepidle, tcp_attack_zwin_intvl;

namespace {

// Used in SYN_SENT: the first four timeouts stay at the base interval, the fifth doubles it.
const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1] = { 1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64 };
// Chosen by TF_AGGR_BACKOFF. It grows later than tcp_backoff: at shift 5 it multiplies by 8, not
// 32.
const int tcp_backoff_aggr[TCP_MAXRXTSHIFT + 1] = { 1, 1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512 };
uint32_t tcp_timer_race;

// The common entry: both locks taken and the callout still the one that
// fired; the block, or null with nothing held.
struct tcpcb *timer_enter(struct tcpcb *tp, int which)
{
	// The table lock comes before the block's lock, as in tcp_slowtimo; taking them the other way
	// round could deadlock.
	INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = tp->t_inpcb;
	if (inp == nullptr) {
		tcp_timer_race++;
		INP_INFO_WUNLOCK(&tcbinfo);
		return nullptr;
	}
	INP_WLOCK(inp);
	// The 2MSL timer gives up the scoreboard whatever the checks find.
	if (which == TT_2MSL)
		tcp_free_sackholes(tp);
	struct callout *c = &tp->t_callouts[which];
	// Pending means the timer was armed again while this handler waited for the locks, inactive
	// means it was stopped. Either way this expiry is stale and must not act.
	if ((inp->inp_vflag & INP_DROPPED) || callout_pending(c) || !callout_active(c)) {
		INP_WUNLOCK(inp);
		INP_INFO_WUNLOCK(&tcbinfo);
		return nullptr;
	}
	// Marks this expiry as taken. The timer stays off unless the handler, or something it calls,
	// arms it again.
	callout_deactivate(c);
	return tp;
}

// Takes what tcp_drop or tcp_close returned: on null the block's lock is no longer ours to
// release, so only the table lock is given up.
void timer_leave(struct tcpcb *tp)
{
	if (tp != nullptr)
		INP_WUNLOCK(tp->t_inpcb);
	INP_INFO_WUNLOCK(&tcbinfo);
}

// The delayed ACK's entry: the block's lock alone. Without the table lock
// the block may be discarded between the read and the lock, so the link
// is read again under the lock.
struct tcpcb *delack_enter(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	if (inp == nullptr) {
		tcp_timer_race++;
		return nullptr;
	}
	INP_WLOCK(inp);
	if (tp->t_inpcb != inp) {
		tcp_timer_race++;
		INP_WUNLOCK(inp);
		return nullptr;
	}
	struct callout *c = &tp->t_callouts[TT_DELACK];
	if ((inp->inp_vflag & INP_DROPPED) || callout_pending(c) || !callout_active(c)) {
		INP_WUNLOCK(inp);
		return nullptr;
	}
	callout_deactivate(c);
	return tp;
}

bool in_table_one(const struct inpcb *inp)
{
	return (inp->inp_flags3 & INP_RTBL_SET) && inp->inp_rtbl_idx == 1;
}

// A guarded connection's count after one more expiry: 0 keeps it
// open (re-armed), 1 past the first limit and kept, 2 drops it. Crossing
// the first limit only drops when the system counts as attacked.
int guard_step(uint32_t *probes, int32_t zerowinad)
{
	// With zerowinad at 0 or 1, counts up to 3 return 0, 4 to 10 return 1 and 11 returns 2. With a
	// larger zerowinad the same steps end at 13 and 20.
	uint32_t limit1 = zerowinad <= 1 ? 3 : 13, limit2 = zerowinad <= 1 ? 10 : 20;
	uint32_t n = ++*probes;
	if (n <= limit1)
		return 0;
	// Under load the grace range between the two limits is gone: a count of 4 with limits 3 and 10
	// drops at once instead of lasting until 11.
	if (system_tcp_attack_cnt >= sysctl_system_tcp_attack_cnt) {
		system_attacked = 1;
		return 2;
	}
	return n <= limit2 ? 1 : 2;
}

void guard_released(void)
{
	// The attacked mark is lifted at zero, not on falling below the threshold, so it does not
	// flicker around the limit. The test for a positive count keeps it from going negative.
	if (system_tcp_attack_cnt > 0 && --system_tcp_attack_cnt == 0)
		system_attacked = 0;
}

int rexmtval(const struct tcpcb *tp)
{
	// Smoothed time and variance carry different scales, which the shifts bring together: t_srtt
	// 320 and t_rttvar 32 give (40 + 32) >> 2 = 18 ticks, raised to t_rttmin if that is larger.
	int base = ((tp->t_srtt >> 3) + tp->t_rttvar) >> 2;
	return base > (int)tp->t_rttmin ? base : (int)tp->t_rttmin;
}

void tcp_timer_delack(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = delack_enter(tp)) == nullptr)
		return;
	// Without this flag tcp_output could find nothing worth sending and the ACK would stay
	// delayed.
	tp->t_flags |= TF_ACKNOW;
	tcpstat.c[TCPS_DELACK]++;
	(void)tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
}

void tcp_timer_rexmt(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_REXMT)) == nullptr)
		return;
	tcp_free_sackholes(tp);
	// Past the last backoff step the connection is given up. The shift is put back in range
	// because it indexes the backoff tables, and a soft error noted earlier is reported in
	// preference to a plain timeout.
	if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
		tp->t_rxtshift = TCP_MAXRXTSHIFT;
		tcpstat.c[TCPS_TIMEOUTDROP]++;
		int error = tp->t_softerror ? tp->t_softerror : ETIMEDOUT;
		if (in_table_one(tp->t_inpcb))
			log(LOG_NOTICE, "%s: Dropping socket connection due to error: %d\n", "tcp_timer_rexmt", error);
		// tcp_drop runs with both locks held and may return null, which timer_leave accepts; tp
		// must not be used afterwards except through that result.
		tp = tcp_drop(tp, error);
		timer_leave(tp);
		return;
	}
	// Not dropping: the rest needs only the block's lock.
	INP_INFO_WUNLOCK(&tcbinfo);
	// Saves the congestion state so that a retransmit found to be needless can be undone. Only the
	// first timeout of a run may do this: a second would save the window already cut to one
	// segment.
	if (tp->t_rxtshift == 1) {
		tp->snd_cwnd_prev = tp->snd_cwnd;
		tp->snd_ssthresh_prev = tp->snd_ssthresh;
		tp->snd_recover_prev = tp->snd_recover;
		if (tp->t_flags & TF_FASTRECOVERY)
			tp->t_flags |= TF_WASFRECOVERY;
		else
			tp->t_flags &= ~TF_WASFRECOVERY;
		// The limit is now plus t_srtt / 64, so a t_srtt of 320 sets it 5 ticks ahead.
		tp->t_badrxtwin = (uint32_t)ticks + (uint32_t)(tp->t_srtt >> 6);
	}
	tcpstat.c[TCPS_REXMTTIMEO]++;
	const int *table = tp->t_state == TCPS_SYN_SENT ? tcp_syn_backoff :
	    (tp->t_flags & TF_AGGR_BACKOFF)		    ? tcp_backoff_aggr :
							      tcp_backoff;
	// With a base of 100 ticks and shift 3, tcp_backoff gives 800 plus the slop. The ceiling of 64
	// seconds is applied after the floor, so it wins if the two conflict.
	int rxt = rexmtval(tp) * table[tp->t_rxtshift] + tcp_rexmit_slop;
	if (rxt < (int)tp->t_rttmin)
		rxt = (int)tp->t_rttmin;
	if (rxt > 64 * hz)
		rxt = 64 * hz;
	tp->t_rxtcur = rxt;
	// On the third unanswered SYN the window scale and timestamp requests are left out, in case
	// the peer or something on the path discards SYNs with those options.
	if (tp->t_state == TCPS_SYN_SENT && tp->t_rxtshift == 3)
		tp->t_flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
	// After repeated loss the old round-trip estimate is no longer trusted. A share of it moves
	// into the variance and it is zeroed, so further timeouts add nothing more. This comes after
	// t_rxtcur was computed and affects later values only.
	if (tp->t_rxtshift > 3) {
		tp->t_rttvar += tp->t_srtt >> 5;
		tp->t_srtt = 0;
	}
	// Goes back to the oldest unacknowledged byte; tcp_output below then sends from there.
	tp->snd_nxt = tp->snd_una;
	tp->snd_recover = tp->snd_max;
	tp->t_flags |= TF_ACKNOW | TF_REXMT_BUMP;
	// Stops any round-trip measurement in progress: an ACK arriving now could belong to either the
	// first copy or the resent one.
	tp->t_rtttime = 0;
	// Half the usable window, in whole segments and at least two, computed before snd_cwnd is cut.
	// With a window of 14600 and segments of 1460 it is 5 segments, so the threshold becomes 7300
	// and slow start begins again from one segment.
	uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
	uint32_t segs = win / 2 / tp->t_maxseg;
	tp->snd_ssthresh = (segs < 2 ? 2 : segs) * tp->t_maxseg;
	tp->snd_cwnd = tp->t_maxseg;
	tp->t_dupacks = 0;
	tp->t_flags &= ~TF_FASTRECOVERY;
	(void)tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
}

void tcp_timer_persist(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_PERSIST)) == nullptr)
		return;
	tcpstat.c[TCPS_PERSISTTIMEO]++;
	// Unsigned subtraction keeps the idle time right when the tick counter wraps.
	uint32_t idle = (uint32_t)ticks - tp->t_rcvtime;
	// A nonzero count marks a guarded connection. While it is kept, its expiry only counts and
	// re-arms; no window probe is sent from here.
	if (tp->t_zwin_probes != 0 && sysctl_tcp_prevent_zwin_attack) {
		int step = guard_step(&tp->t_zwin_probes, tp->t_zerowinad);
		if (step != 2) {
			if (step == 0 && tp->t_ka_probes > 1)
				tp->t_ka_probes = 0;
			tcp_setpersist(tp);
			timer_leave(tp);
			return;
		}
		guard_released();
		goto dropit;
	}
	// An unguarded connection must have reached the last backoff step and also been silent long
	// enough, by either the fixed limit or the one scaled from its own timeout. A peer that still
	// answers probes keeps t_rcvtime fresh and is kept.
	if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
	    (idle >= (uint32_t)tcp_maxpersistidle || idle >= (uint32_t)rexmtval(tp) * tcp_totbackoff))
		goto dropit;
	tcp_setpersist(tp);
	// Makes tcp_output send into a closed window. It is cleared right after the call so that
	// ordinary output respects the window again.
	tp->t_flags |= TF_FORCEDATA;
	(void)tcp_output(tp);
	tp->t_flags &= ~TF_FORCEDATA;
	timer_leave(tp);
	return;
dropit:
	tcpstat.c[TCPS_PERSISTDROP]++;
	if (in_table_one(tp->t_inpcb))
		log(LOG_NOTICE, "%s: Dropping socket connection due to persist timer expiration\n", "tcp_timer_persist");
	tp = tcp_drop(tp, ETIMEDOUT);
	timer_leave(tp);
}

void tcp_timer_keep(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_KEEP)) == nullptr)
		return;
	tcpstat.c[TCPS_KEEPTIMEO]++;
	struct socket *so = tp->t_inpcb->inp_socket;
	// Before the connection is established this timer serves as the limit on the handshake, so its
	// expiry ends the attempt without any probe.
	if (tp->t_state <= TCPS_SYN_RECEIVED)
		goto dropit;
	if ((tcp_always_keepalive || (so != nullptr && (so->so_options & SO_KEEPALIVE))) &&
	    tp->t_state <= TCPS_CLOSING) {
		// For a guarded connection the count replaces both the idle test and the probe below, so a
		// peer that stays alive by bare keepalives still runs out of expiries.
		if (tp->t_ka_probes != 0 && sysctl_tcp_prevent_ka_attack) {
			if (guard_step(&tp->t_ka_probes, tp->t_zerowinad) == 2) {
				guard_released();
				goto dropit;
			}
			tcp_timer_arm(tp, TT_KEEP, tcp_attack_ka_intvl);
			timer_leave(tp);
			return;
		}
		// With t_keepidle 1000 and t_maxidle 400, probing goes on until 1400 ticks have passed
		// without a segment from the peer.
		if ((uint32_t)ticks - tp->t_rcvtime >= (uint32_t)(tp->t_keepidle + tp->t_maxidle))
			goto dropit;
		tcpstat.c[TCPS_KEEPPROBE]++;
		struct mbuf *t = tcpip_maketemplate(tp->t_inpcb);
		if (t != nullptr) {
			// The template holds 40 bytes of network header with the TCP header behind it;
			// tcp_respond gets a separate copy of the first part.
			uint8_t hdr[40];
			memcpy(hdr, mtod(t, uint8_t *), 40);
			auto *th = reinterpret_cast<struct tcphdr *>(mtod(t, uint8_t *) + 40);
			// The sequence number lies one before snd_una, a byte the peer has already
			// acknowledged, so a live peer answers with an ACK and no new data is used up.
			if (tcp_respond(tp, hdr, th, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0) == 0) {
				// The probe also carried rcv_nxt, so once sent it counts as a successful ACK and
				// clears an earlier send failure.
				tp->is_ack_send_failed = 0;
				tp->err_last_ack_sent = 0;
				tp->last_ack_sent = tp->rcv_nxt;
			}
			m_freem(t);
		}
		// A guarded connection whose guard is off still probes at the
		// attack interval.
		tcp_timer_arm(tp, TT_KEEP, tp->t_ka_probes != 0 ? tcp_attack_ka_intvl : tp->t_keepintvl);
	} else {
		// Keepalives are off or the state is past CLOSING: no probe now, but the timer keeps
		// running so that a later change of the option takes effect.
		tcp_timer_arm(tp, TT_KEEP, tp->t_keepidle);
	}
	timer_leave(tp);
	return;
dropit:
	// Leaves without arming the timer again, so a connection of table 1 stays until something else
	// closes it.
	if ((tcp_ignore_ka_failures || tcp_iri_debug_mode) && in_table_one(tp->t_inpcb)) {
		// Kept for debugging: neither counted nor probed again.
		tcpstat.c[TCPS_KEEPTIMEO]--;
		timer_leave(tp);
		return;
	}
	tcpstat.c[TCPS_KEEPDROPS]++;
	if (in_table_one(tp->t_inpcb)) {
		struct inpcb *inp = tp->t_inpcb;
		char f[16], l[16];
		in_dotted(f, sizeof(f), inp->inp_faddr);
		in_dotted(l, sizeof(l), inp->inp_laddr);
		log(LOG_NOTICE, "%s: Dropping socket connection due to keepalivetimer expiration, idle/intvl/cnt: %d/%d/%d\n",
		    "tcp_timer_keep", tp->t_keepidle, tp->t_keepintvl, tp->t_keepcnt);
		log(LOG_NOTICE, "%s: fport/lport: %d/%d faddr/laddr: %s/", "tcp_timer_keep", be16toh_k(inp->inp_fport),
		    be16toh_k(inp->inp_lport), f);
		log(LOG_NOTICE, "%s\n", l);
	}
	tp = tcp_drop(tp, ETIMEDOUT);
	timer_leave(tp);
}

void tcp_timer_2msl(void *arg)
{
	auto *tp = static_cast<struct tcpcb *>(arg);
	if ((tp = timer_enter(tp, TT_2MSL)) == nullptr)
		return;
	// Outside TIME_WAIT this timer polls: it comes back every t_keepintvl ticks until the peer has
	// been silent for longer than t_maxidle.
	if (tp->t_state == TCPS_TIME_WAIT || (uint32_t)ticks - tp->t_rcvtime > (uint32_t)tp->t_maxidle)
		tp = tcp_close(tp);
	else
		tcp_timer_arm(tp, TT_2MSL, tp->t_keepintvl);
	timer_leave(tp);
}

// Indexed by the TT_ constants, like t_callouts; the order must match them or a timer would run
// another's handler.
void (*const timer_fns[TT_NTIMERS])(void *) = { tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl,
	tcp_timer_delack };

} // namespace

void tcp_timer_init(struct tcpcb *tp)
{
	// The callouts run without the kernel's giant lock, so the handlers take their own locks on
	// entry. The named pointers set below are aliases into the same array.
	for (int i = 0; i < TT_NTIMERS; i++)
		callout_init(&tp->t_callouts[i], CALLOUT_MPSAFE);
	tp->t_timer_rexmt = &tp->t_callouts[TT_REXMT];
	tp->t_timer_persist = &tp->t_callouts[TT_PERSIST];
	tp->t_timer_keep = &tp->t_callouts[TT_KEEP];
	tp->t_timer_2msl = &tp->t_callouts[TT_2MSL];
	tp->t_timer_delack = &tp->t_callouts[TT_DELACK];
}

void tcp_timer_arm(struct tcpcb *tp, int which, int to_ticks)
{
	// Zero or negative delays become one tick, so the handler never runs in the tick that armed
	// it.
	callout_reset(&tp->t_callouts[which], to_ticks > 0 ? to_ticks : 1, timer_fns[which], tp);
}

// Does not wait for a handler already running. One still waiting for the block's lock finds the
// callout inactive and backs out.
void tcp_timer_stop(struct tcpcb *tp, int which) { callout_stop(&tp->t_callouts[which]); }

// A restart that lands on the tick the timer is already due at leaves it
// where it is: input restarts the keepalive for every segment, hundreds a
// tick. Due in the future, it cannot be running meanwhile, and only the
// block's lock holder moves it.
void tcp_timer_restart(struct tcpcb *tp, int which, int to_ticks)
{
	const struct callout *c = &tp->t_callouts[which];
	int due = ticks + (to_ticks > 0 ? to_ticks : 1);
	// At tick 1000 with a delay of 500, every further restart in that tick computes 1500 again and
	// returns here. Handler and argument are compared too, so a callout set up differently is
	// armed anew.
	if ((c->c_flags & CALLOUT_PENDING) && c->c_time == due && c->c_func == timer_fns[which] && c->c_arg == tp)
		return;
	tcp_timer_arm(tp, which, to_ticks);
}

bool tcp_timer_pending(const struct tcpcb *tp, int which) { return callout_pending(&tp->t_callouts[which]) != 0; }

namespace {

uma_zone_t tcptw_zone;
int maxtcptw;
// The TIME_WAIT records in expiry order (each gets now + 2 x MSL).
struct {
	// The last field points at the link to fill next: first while the queue is empty, otherwise
	// the final record's next pointer. Appending therefore needs no special case.
	struct tcptw *first;
	struct tcptw **last;
} twq_2msl = { nullptr, &twq_2msl.first };

int tcptw_auto_size(void)
{
	// Half the ephemeral port range, whichever way round its ends are set, at least 32. For 10000
	// to 65535 that is 27767.
	int h = ipport_firstauto > ipport_lastauto ? ipport_firstauto - ipport_lastauto : ipport_lastauto - ipport_firstauto;
	h /= 2;
	if (h < 32)
		h = 32;
	// The cap comes after the floor and can go below it: maxsockets of 100 gives 20.
	return h < maxsockets / 5 ? h : maxsockets / 5;
}

// The record must be on the queue, since the link before it is written through tw_2msl_prev.
// Removing the tail moves last back to that link.
void twq_unlink(struct tcptw *tw)
{
	if (tw->tw_2msl_next != nullptr)
		tw->tw_2msl_next->tw_2msl_prev = tw->tw_2msl_prev;
	else
		twq_2msl.last = tw->tw_2msl_prev;
	*tw->tw_2msl_prev = tw->tw_2msl_next;
	tw->tw_2msl_next = nullptr;
	tw->tw_2msl_prev = nullptr;
}

// Whether a record's expiry tick has passed, on the wrapping 32-bit tick.
bool tw_expired(int32_t t, int32_t e)
{
	// With equal signs a plain comparison works. It is strict: a record due at tick 500 goes at
	// 501.
	if ((t >= 0) == (e >= 0))
		return t > e && !(e == 0 && t >= 0);
	// The clock is non-negative and the expiry negative: it has passed if it lies within 2^30
	// below zero, as with expiry -5 and clock 3. A more negative one is still ahead, beyond the
	// wrap.
	if (t >= 0)
		return e >= -1073741824;
	// The clock is negative and the expiry is not: near the bottom of the range the clock has just
	// wrapped past it, while at -10 an expiry of 5 is still to come.
	return t <= -1073741825;
}

} // namespace

void tcp_tw_init(void)
{
	tcptw_zone = uma_zcreate("tcptw", sizeof(struct tcptw), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	TUNABLE_INT_FETCH("net.inet.tcp.maxtcptw", &maxtcptw);
	uma_zone_set_max(tcptw_zone, maxtcptw != 0 ? maxtcptw : tcptw_auto_size());
	twq_2msl.first = nullptr;
	twq_2msl.last = &twq_2msl.first;
}

void tcp_tw_zone_change(void)
{
	// A limit set by the tunable or the sysctl stays; only the computed one follows a change of
	// its inputs.
	if (maxtcptw == 0)
		uma_zone_set_max(tcptw_zone, tcptw_auto_size());
}

void tcp_tw_2msl_reset(struct tcptw *tw, int rearm)
{
	// Pass nonzero only for a record already queued. Joining at the tail keeps the queue in expiry
	// order while tcp_msl is unchanged, which tcp_tw_2msl_scan relies on to stop early.
	if (rearm)
		twq_unlink(tw);
	// Expiry 0 reads as never with a non-negative clock: a record due at
	// that tick would hold the whole queue for half the clock's period.
	tw->tw_time = (int32_t)((uint32_t)ticks + 2 * (uint32_t)tcp_msl);
	if (tw->tw_time == 0)
		tw->tw_time = 1;
	tw->tw_2msl_next = nullptr;
	tw->tw_2msl_prev = twq_2msl.last;
	*twq_2msl.last = tw;
	twq_2msl.last = &tw->tw_2msl_next;
}

void tcp_twstart(struct tcpcb *tp)
{
	// Called with the block locked; the lock is given up here, so the caller must not use tp or
	// inp afterwards.
	struct inpcb *inp = tp->t_inpcb;
	auto *tw = static_cast<struct tcptw *>(uma_zalloc(tcptw_zone, M_NOWAIT));
	if (tw == nullptr && tcp_tw_2msl_scan(1) == nullptr) {
		// No record to be had: the connection ends here.
		if ((tp = tcp_close(tp)) != nullptr)
			INP_WUNLOCK(inp);
		return;
	}
	// A bound connection's last answers go through its SAs too; without a
	// copy of its bindings it could only answer in clear, so it ends here.
	tw->tw_sainfo = nullptr;
	if (inp->inp_socket != nullptr && ipsec_so_has_sainfo(inp->inp_socket) &&
	    (tw->tw_sainfo = ipsec_dup_sainfo_tree(inp->inp_socket->so_sainfo)) == nullptr) {
		uma_zfree(tcptw_zone, tw);
		if ((tp = tcp_close(tp)) != nullptr)
			INP_WUNLOCK(inp);
		return;
	}
	tw->tw_inpcb = inp;
	// The window is stored as it goes on the wire: 65536 bytes with scale 3 become 8192. A scale
	// of 32 or more would be an undefined shift.
	tw->last_win = tp->rcv_scale >= 32 ? 0 : (uint16_t)((tp->rcv_adv - tp->rcv_nxt) >> tp->rcv_scale);
	// Zero stands for no timestamps, and tcp_twrespond then leaves the option out.
	tw->t_recent = (tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP) ?
	    tp->ts_recent : 0;
	tw->snd_nxt = tp->snd_nxt;
	tw->rcv_nxt = tp->rcv_nxt;
	tw->iss = tp->iss;
	tw->irs = tp->irs;
	tw->t_starttime = tp->t_starttime;
	tw->tw_time = 0;
	tw->tw_flags = tp->t_flags;
	tw->tw_sa = tp->t_sa != nullptr ? tcp_sigsa_dup(tp->t_sa) : nullptr;
	// Read before tcp_discardcb gives up the control block; the copies above are taken early for
	// the same reason.
	bool acknow = (tp->t_flags & TF_ACKNOW) != 0;
	tcp_discardcb(tp);
	struct socket *so = inp->inp_socket;
	tw->tw_cred = nullptr;
	tw->tw_so_options = 0;
	if (so != nullptr) {
		soisdisconnected(so);
		tw->tw_cred = so->so_cred != nullptr ? crhold(so->so_cred) : nullptr;
		SOCK_LOCK(so);
		tw->tw_so_options = (uint16_t)so->so_options;
		SOCK_UNLOCK(so);
	}
	// The answer reads tw_inpcb, the sequence numbers and tw_so_options, so it must follow their
	// setup.
	if (acknow)
		(void)tcp_twrespond(tw, TH_ACK);
	// From here inp_ppcb holds a tcptw, not a tcpcb. INP_TIMEWAIT tells the two apart and has to
	// change together with the pointer.
	inp->inp_ppcb = tw;
	inp->inp_vflag |= INP_TIMEWAIT;
	tcp_tw_2msl_reset(tw, 0);
	if (so != nullptr && (inp->inp_vflag & INP_SOCKREF))
		tcp_release_socket(inp, so);
	else
		INP_WUNLOCK(inp);
}

void tcp_twclose(struct tcptw *tw, int reuse)
{
	// The caller holds the block's lock. The record leaves the queue and loses its links with the
	// block before the lock goes, so nobody can reach it from either side while its references are
	// released.
	struct inpcb *inp = tw->tw_inpcb;
	tw->tw_inpcb = nullptr;
	twq_unlink(tw);
	inp->inp_ppcb = nullptr;
	in_pcbdrop(inp);
	struct socket *so = inp->inp_socket;
	if (so != nullptr) {
		if (inp->inp_vflag & INP_SOCKREF)
			tcp_release_socket(inp, so);
		else
			INP_WUNLOCK(inp);
	} else {
		in_pcbfree(inp);
	}
	tcpstat.c[TCPS_CLOSED_W]++;
	if (tw->tw_cred != nullptr)
		crfree(tw->tw_cred);
	tw->tw_cred = nullptr;
	if (tw->tw_sa != nullptr)
		tcp_sigsa_free(tw->tw_sa);
	tw->tw_sa = nullptr;
	ipsec_free_sainfo_tree(tw->tw_sainfo);
	tw->tw_sainfo = nullptr;
	// With reuse set the emptied record stays allocated for the caller; its credential, signature
	// and SA references are released in both cases.
	if (!reuse)
		uma_zfree(tcptw_zone, tw);
}

struct tcptw *tcp_tw_2msl_scan(int reuse)
{
	// No live record is recycled, so tcp_twstart closes the connection outright when the zone has
	// none to give.
	if (reuse)
		return nullptr;
	struct tcptw *tw;
	// Stops at the first record not yet due, since those behind it are due later. tcp_twclose
	// unlinks the head, which moves the loop on.
	while ((tw = twq_2msl.first) != nullptr && tw_expired((int32_t)ticks, tw->tw_time)) {
		INP_WLOCK(tw->tw_inpcb);
		tcp_twclose(tw, 0);
	}
	return nullptr;
}

void tcp_slowtimo(void)
{
	INP_INFO_WLOCK(&tcbinfo);
	(void)tcp_tw_2msl_scan(0);
	INP_INFO_WUNLOCK(&tcbinfo);
}

// Returns 1 when the old connection was closed to make way for a new one; the segment is then
// still the caller's. On 0 the segment has been freed and the block unlocked.
int tcp_twcheck(struct inpcb *inp, struct tcp_rcvd_opts *to, struct tcphdr *th, struct mbuf *m, int tlen)
{
	auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb);
	uint8_t thflags = th->th_flags;
	// A reset is ignored, so it cannot cut TIME_WAIT short.
	if (tw == nullptr || (thflags & TH_RST))
		goto drop;
	// A SYN beyond the last sequence number received cannot be an old duplicate, so it may reopen
	// the same address and port pair.
	if ((thflags & TH_SYN) && SEQ_GT(th->th_seq, tw->rcv_nxt)) {
		tcp_twclose(tw, 0);
		return 1;
	}
	if (!(thflags & TH_ACK))
		goto drop;
	if (!tcp_auth_ok(m, mtod(m, void *), th, to, (uint16_t)(th_off_bytes(th) + tlen),
		(uint16_t)(reinterpret_cast<uint8_t *>(th) - mtod(m, uint8_t *) + th_off_bytes(th)), tw->tw_flags, tw->tw_sa)) {
		tcpstat.c[TCPS_BADSIG]++;
		goto drop;
	}
	// The peer repeated its FIN, so our last ACK was probably lost, and the wait starts over. A
	// FIN with sequence 1000 and no data ends at 1001 and matches an rcv_nxt of 1001.
	if ((thflags & TH_FIN) && th->th_seq + (tcp_seq)tlen + ((thflags & TH_SYN) ? 1 : 0) + 1 == tw->rcv_nxt)
		tcp_tw_2msl_reset(tw, 1);
	// A bare ACK with exactly the expected numbers gets no reply; answering it could set both ends
	// acknowledging each other without end.
	if (!(thflags == TH_ACK && tlen == 0 && th->th_seq == tw->rcv_nxt && th->th_ack == tw->snd_nxt))
		(void)tcp_twrespond(tw, TH_ACK);
drop:
	INP_WUNLOCK(inp);
	m_freem(m);
	return 0;
}

void *tcp_tw_sainfo(void *tw) { return static_cast<struct tcptw *>(tw)->tw_sainfo; }

int tcp_twrespond(struct tcptw *tw, int flags)
{
	struct inpcb *inp = tw->tw_inpcb;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	// Leaves space in front for the link header, so that it can be added without another mbuf.
	m->m_data += max_linkhdr;
	bool is6 = tcp_pcb_is6(inp);
	// The connection's IPv4 options (a source route above all) hold for
	// its last segments too.
	const struct ipoption_rec *ipopts = !is6 ? in_pcb_sendopts(inp, nullptr) : nullptr;
	int iphlen = tcp_pcb_iphlen(inp) + (ipopts != nullptr ? ipopts->ipopt_len : 0);
	// Room for the headers and their options (timestamps, a signature).
	if (m_trailingspace(m) < iphlen + (int)sizeof(struct tcphdr) + 2 + TCPOLEN_TIMESTAMP + TCP_MAXOLEN) {
		m_freem(m);
		return ENOBUFS;
	}
	uint8_t *nh = mtod(m, uint8_t *);
	auto *th = reinterpret_cast<struct tcphdr *>(nh + iphlen);
	tcpip_fillheaders(inp, nh, th);
	uint8_t *opt = reinterpret_cast<uint8_t *>(th + 1);
	int optlen = 0;
	// Two NOPs and the 10-byte option make 12 bytes, which keeps the options aligned to 32 bits.
	if (flags == TH_ACK && tw->t_recent != 0) {
		opt[optlen++] = TCPOPT_NOP;
		opt[optlen++] = TCPOPT_NOP;
		opt[optlen++] = TCPOPT_TIMESTAMP;
		opt[optlen++] = TCPOLEN_TIMESTAMP;
		be32enc(opt + optlen, (uint32_t)ticks);
		be32enc(opt + optlen + 4, tw->t_recent);
		optlen += 8;
	}
	int sigoff = -1;
	struct keychain_elem *elem = nullptr;
	if (tw->tw_sa != nullptr) {
		int n = tcp_sigopt_write(tw->tw_sa, opt + optlen, &sigoff, &elem);
		// Without a usable key nothing is sent, rather than an unsigned segment.
		if (n < 0) {
			tcpstat.c[TCPS_NOKEY]++;
			m_freem(m);
			return ENOENT;
		}
		// Turns the offset within the option into one from the start of the packet. This has to
		// precede the addition of n: with a 20-byte IP header and timestamps, the signature option
		// starts at 20 + 20 + 12 = 52.
		if (sigoff >= 0)
			sigoff += iphlen + (int)sizeof(struct tcphdr) + optlen;
		optlen += n;
	}
	int tcplen = (int)sizeof(struct tcphdr) + optlen;
	m->m_len = m->m_pkthdr.len = iphlen + tcplen;
	be32enc(&th->th_seq, tw->snd_nxt);
	be32enc(&th->th_ack, tw->rcv_nxt);
	th_set_off(th, tcplen);
	th->th_flags = (uint8_t)flags;
	be16enc(&th->th_win, tw->last_win);
	if (is6)
		be16enc(reinterpret_cast<struct ip6_hdr *>(nh)->ip6_plen, (uint16_t)tcplen);
	else
		be16enc(&reinterpret_cast<struct ip *>(nh)->ip_len, (uint16_t)m->m_pkthdr.len);
	// The digest covers the header fields, so they are filled in first; the IPv4 checksum below
	// covers the digest and so comes after it.
	if (sigoff >= 0)
		tcp_compute_digest(m, nh, th, (uint16_t)tcplen, (uint16_t)m->m_pkthdr.len, mtod(m, uint8_t *) + sigoff,
		    tw->tw_sa, elem);
	m->m_pkthdr.rcvidx = null_ifl_idx;
	m->m_pkthdr.fwdidx = inp->inp_ifl_idx;
	// Untagged, a bound connection's answer would leave in clear.
	if (!ipsec_set_twso_in_mbuf(m, tw, tw->tw_sainfo)) {
		m_freem(m);
		return ENOMEM;
	}
	struct rtb *rtb = in_rtb_lookup(tcp_pcb_af(inp), inp, inp->inp_ifl_idx, 0, 0);
	int error;
	if (is6) {
		error = tcp6_send(m, inp, tcplen, rtb, tw->tw_so_options & SO_DONTROUTE);
	} else {
		auto *ip = reinterpret_cast<struct ip *>(nh);
		be16enc(&th->th_sum, in_pseudo_cksum(m, iphlen, tcplen, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
		// Options after the sum: it covers the final destination.
		if (ipopts != nullptr)
			(void)in_pcb_putopts(m, ipopts);
		// Written again because inserting the options may have changed the packet length.
		be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
		if (tcp_path_mtu_discovery)
			be16enc(&ip->ip_off, IP_DF);
		error = ip_output(m, rtb, nullptr, tw->tw_so_options & SO_DONTROUTE, inp);
	}
	// Counted whether or not the send succeeded; the error goes back to the caller.
	if (flags & TH_ACK)
		tcpstat.c[TCPS_SNDACKS]++;
	else
		tcpstat.c[TCPS_SNDCTRL]++;
	tcpstat.c[TCPS_SNDTOTAL]++;
	return error;
}

namespace {

int sysctl_maxtcptw(SYSCTL_HANDLER_ARGS)
{
	// A read shows the limit in force, computed if none was set.
	int v = maxtcptw != 0 ? maxtcptw : tcptw_auto_size();
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Smaller values are ignored without an error. An accepted one also stops tcp_tw_zone_change
	// from recomputing the limit.
	if (v >= 32) {
		maxtcptw = v;
		uma_zone_set_max(tcptw_zone, v);
	}
	return 0;
}

} // namespace

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &tcp_always_keepalive, 0,
    "Assume SO_KEEPALIVE on all TCP connections");
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, timer_race, CTLFLAG_RD, &tcp_timer_race, 0, "Count of t_inpcb races on tcp_discardcb");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, ignore_ka_failures, CTLFLAG_RW, &tcp_ignore_ka_failures, 0,
    "Keep connections of table 1 whose keepalives fail");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, debug_mode, CTLFLAG_RW, &tcp_iri_debug_mode, 0,
    "TCP debug during chassis debug");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, prevent_zwin_attack, CTLFLAG_RW, &sysctl_tcp_prevent_zwin_attack, 0,
    "Drop connections held open by a zero window");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, prevent_ka_attack, CTLFLAG_RW, &sysctl_tcp_prevent_ka_attack, 0,
    "Drop connections held open by keepalives alone");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, ddos_attack_cnt, CTLFLAG_RW, &sysctl_system_tcp_attack_cnt, 0,
    "Guarded connections beyond which the system counts as attacked");
// This and the other entries using sysctl_msec_to_ticks are given in milliseconds, while the
// timers here count in ticks.
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepinit, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepinit, 0, sysctl_msec_to_ticks,
    "I", "time to establish connection");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepidle, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepidle, 0, sysctl_msec_to_ticks,
    "I", "time before keepalive probes begin");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepintvl, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepintvl, 0, sysctl_msec_to_ticks,
    "I", "time between keepalive probes");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, delacktime, CTLTYPE_INT | CTLFLAG_RW, &tcp_delacktime, 0,
    sysctl_msec_to_ticks, "I", "Time before a delayed ACK is sent");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, msl, CTLTYPE_INT | CTLFLAG_RW, &tcp_msl, 0, sysctl_msec_to_ticks, "I",
    "Maximum segment lifetime");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_min, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_min, 0,
    sysctl_msec_to_ticks, "I", "Minimum Retransmission Timeout");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, rexmit_slop, CTLTYPE_INT | CTLFLAG_RW, &tcp_rexmit_slop, 0,
    sysctl_msec_to_ticks, "I", "Retransmission Timer Slop");
// No variable is attached, because the handler reports the computed limit when maxtcptw is 0.
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, maxtcptw, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_maxtcptw, "I",
    "Maximum number of compressed TCP TIME_WAIT entries");
