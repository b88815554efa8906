// The retransmission and persist timeouts on the virtual clock, as the
// back-off tables give them for a connection without a round-trip sample
// (base 3 s, persist base 6 s, slop 200 ms, caps 64 s and 60 s).
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

struct socket *tcp_socket(void)
{
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	return so;
}

// Waits for the next expiry of the timer that moves t_rxtshift; the ticks
// it took.
int next_expiry(struct tcpcb *tp)
{
	int shift = tp->t_rxtshift, start = ticks;
	while (tp->t_rxtshift == shift && ticks - start < 200 * hz)
		pause("kt_tcp", hz / 20);
	return ticks - start;
}

bool near_ms(int ticks_taken, int ms) { return ticks_taken * 1000 / hz >= ms - 60 && ticks_taken * 1000 / hz <= ms + 60; }

} // namespace

KTEST(TcpTimer, RetransmitTimeoutsFollowTheirBackoffTable)
{
	struct {
		int state;
		uint32_t flags;
		int ms[6];
	} cases[] = {
		{ TCPS_SYN_SENT, 0, { 3200, 3200, 3200, 3200, 6200, 12200 } },
		{ TCPS_SYN_SENT, TF_AGGR_BACKOFF, { 3200, 3200, 3200, 3200, 6200, 12200 } },
		{ TCPS_ESTABLISHED, TF_AGGR_BACKOFF, { 3200, 3200, 6200, 12200, 24200, 48200 } },
		{ TCPS_ESTABLISHED, 0, { 6200, 12200, 24200, 48200, 64000, 64000 } },
	};
	for (auto &c : cases) {
		struct socket *so = tcp_socket();
		KT_ASSERT_NE(so, nullptr);
		struct tcpcb *tp = sototcpcb(so);
		tp->t_state = c.state;
		tp->t_flags |= c.flags;
		tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
		KT_EXPECT_TRUE(near_ms(next_expiry(tp), 3000));
		for (int i = 0; i < 6; i++) {
			KT_EXPECT_EQ(tp->t_rxtcur * 1000 / hz, c.ms[i]);
			if (!tcp_timer_pending(tp, TT_REXMT))
				tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
			KT_EXPECT_TRUE(near_ms(next_expiry(tp), c.ms[i]));
		}
		tcp_timer_stop(tp, TT_REXMT);
		tp->t_state = TCPS_CLOSED;
		soclose(so);
	}
}

KTEST(TcpTimer, PersistIntervalsDoubleUpToTheirCap)
{
	struct socket *so = tcp_socket();
	KT_ASSERT_NE(so, nullptr);
	struct tcpcb *tp = sototcpcb(so);
	tp->t_state = TCPS_ESTABLISHED;
	// Each arming takes the back-off of the count so far and raises it.
	tcp_setpersist(tp);
	const int ms[] = { 6200, 12200, 24200, 48200, 60000, 60000 };
	for (int want : ms) {
		int t = next_expiry(tp);
		if (!near_ms(t, want))
			printf("persist after %d ms, not %d\n", t * 1000 / hz, want);
		KT_EXPECT_TRUE(near_ms(t, want));
	}
	tcp_timer_stop(tp, TT_PERSIST);
	tp->t_state = TCPS_CLOSED;
	soclose(so);
}

// Input restarts the keepalive for every segment; a restart is an arming
// at ticks + interval whatever the timer held (stopped, due elsewhere, or
// already due at that tick), and leaves it pending with its function.
KTEST(TcpTimer, RestartIsDueWhereAnArmingWouldBe)
{
	struct socket *so = tcp_socket();
	KT_ASSERT_NE(so, nullptr);
	struct tcpcb *tp = sototcpcb(so);
	tp->t_state = TCPS_ESTABLISHED;
	const struct callout *c = &tp->t_callouts[TT_KEEP];
	struct {
		const char *what;
		int before;   // armed first with this many ticks; 0: stopped
		int restart;
	} cases[] = {
		{ "stopped", 0, 50 * hz },
		{ "due at the same tick", 50 * hz, 50 * hz },
		{ "due later", 90 * hz, 50 * hz },
		{ "due sooner", 10 * hz, 50 * hz },
		{ "a zero interval", 0, 0 },
	};
	for (auto &k : cases) {
		// Both the arming and the restart within one tick, or try again.
		for (int tries = 0; tries < 100; tries++) {
			tcp_timer_stop(tp, TT_KEEP);
			int t0 = ticks;
			if (k.before > 0)
				tcp_timer_arm(tp, TT_KEEP, k.before);
			tcp_timer_restart(tp, TT_KEEP, k.restart);
			int due = c->c_time;
			if (ticks != t0)
				continue;
			int want = t0 + (k.restart > 0 ? k.restart : 1);
			if (!tcp_timer_pending(tp, TT_KEEP) || due != want)
				printf("keepalive restart, %s: due %d, not %d\n", k.what, due, want);
			KT_EXPECT_TRUE(tcp_timer_pending(tp, TT_KEEP));
			KT_EXPECT_EQ(due, want);
			break;
		}
	}
	// A tick later the same interval moves the deadline with it.
	tcp_timer_arm(tp, TT_KEEP, 50 * hz);
	int first = c->c_time;
	pause("kt_tcp", 2);
	tcp_timer_restart(tp, TT_KEEP, 50 * hz);
	KT_EXPECT_GT(c->c_time, first);
	tcp_timer_stop(tp, TT_KEEP);
	tp->t_state = TCPS_CLOSED;
	soclose(so);
}
