// The timers' side of the guards against peers that hold a connection
// open: what one more persist or keepalive expiry does to a guarded
// connection's counts, and the interval the keepalive is re-armed with.
#include "sys/sys/errno.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

// Fires one timer of the connection a tick from now and waits until the
// counter moved (or 5 s passed); whether it did.
bool fire(struct tcpcb *tp, int which, const uint32_t *counter)
{
	uint32_t before = *counter;
	INP_WLOCK(tp->t_inpcb);
	tcp_timer_arm(tp, which, 1);
	INP_WUNLOCK(tp->t_inpcb);
	for (int start = ticks; *counter == before && ticks - start < 5 * hz;)
		pause("kt_tcpg", 1);
	return *counter != before;
}

void stop_all(struct tcpcb *tp)
{
	INP_WLOCK(tp->t_inpcb);
	for (int i = 0; i < TT_NTIMERS; i++)
		tcp_timer_stop(tp, i);
	INP_WUNLOCK(tp->t_inpcb);
}

// Ends the peer's connection, if it still stands, for the next case's
// handshake, and closes the listener.
void finish(struct socket *ls)
{
	struct tcpcb *tp = connection();
	if (tp != nullptr) {
		stop_all(tp);
		INP_INFO_WLOCK(&tcbinfo);
		INP_WLOCK(tp->t_inpcb);
		struct inpcb *inp = tp->t_inpcb;
		if (tcp_drop(tp, ECONNABORTED) != nullptr)
			INP_WUNLOCK(inp);
		INP_INFO_WUNLOCK(&tcbinfo);
	}
	soclose(ls);
}

} // namespace

// Under the zero-window guard the keepalive count is reset only while the
// probes are within the first limit; past it, a connection the system
// tolerates keeps both counts, and past the second limit it is dropped.
KTEST(TcpTimerGuard, PersistExpiryUnderTheZeroWindowGuard)
{
	struct {
		int32_t zerowinad;
		uint32_t zwin, ka;
		uint32_t want_ka;
		bool attacked, dropped;
	} cases[] = {
		{ 1, 1, 5, 0, false, false },    // 2nd probe, within 3
		{ 1, 2, 1, 1, false, false },    // a single keepalive probe is kept
		{ 1, 3, 5, 5, false, false },    // 4th: past 3, within 10
		{ 1, 9, 5, 5, false, false },    // 10th
		{ 1, 10, 5, 0, false, true },    // 11th: past 10
		{ 2, 12, 5, 0, false, false },   // 13th, within 13
		{ 2, 13, 5, 5, false, false },   // 14th: past 13, within 20
		{ 2, 20, 5, 0, false, true },    // 21st
		{ 1, 2, 5, 0, true, false },     // attacked: the 3rd probe is kept
		{ 1, 3, 5, 0, true, true },      // and the 4th dropped
		{ 2, 13, 5, 0, true, true },     // 14th
	};
	int attack_cnt = system_tcp_attack_cnt, attacked = system_attacked;
	bool fresh = true;
	for (auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = accepted(&ls, fresh);
		fresh = false;
		KT_ASSERT_NE(tp, nullptr);
		stop_all(tp);
		INP_WLOCK(tp->t_inpcb);
		tp->t_zerowinad = c.zerowinad;
		tp->t_zwin_probes = c.zwin;
		tp->t_ka_probes = c.ka;
		INP_WUNLOCK(tp->t_inpcb);
		// Counted as one guarded connection of a system far from attacked,
		// or as one at the threshold.
		const int cnt = c.attacked ? sysctl_system_tcp_attack_cnt : 1;
		system_tcp_attack_cnt = cnt;
		system_attacked = 0;
		uint32_t drops = tcpstat.c[TCPS_PERSISTDROP];
		KT_EXPECT_TRUE(fire(tp, TT_PERSIST, &tcpstat.c[TCPS_PERSISTTIMEO]));
		if (c.dropped) {
			KT_EXPECT_EQ(tcpstat.c[TCPS_PERSISTDROP] - drops, 1u);
			KT_EXPECT_EQ(connection(), nullptr);
			KT_EXPECT_EQ(system_tcp_attack_cnt, cnt - 1);
			KT_EXPECT_EQ(system_attacked, c.attacked ? 1 : 0);
		} else {
			KT_ASSERT_EQ(connection(), tp);
			if (tp->t_ka_probes != c.want_ka)
				printf("persist guard %d/%u: keepalive count %u, not %u\n", c.zerowinad, c.zwin, tp->t_ka_probes,
				    c.want_ka);
			KT_EXPECT_EQ(tp->t_zwin_probes, c.zwin + 1);
			KT_EXPECT_EQ(tp->t_ka_probes, c.want_ka);
			KT_EXPECT_TRUE(tcp_timer_pending(tp, TT_PERSIST));
			KT_EXPECT_EQ(tcpstat.c[TCPS_PERSISTDROP], drops);
		}
		finish(ls);
	}
	system_tcp_attack_cnt = attack_cnt;
	system_attacked = attacked;
}

// A connection the guards watch (a keepalive count) is re-armed at the
// attack interval whether or not the keepalive guard is on; only with the
// guard on is the probe itself held back.
KTEST(TcpTimerGuard, KeepaliveRearmInterval)
{
	struct {
		int guard;
		uint32_t ka;
		bool probe;
		int due_s;
	} cases[] = {
		{ 1, 1, false, 5 },
		{ 0, 1, true, 5 },
		{ 0, 0, true, 75 },
		{ 1, 0, true, 75 },
	};
	int saved = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.prevent_ka_attack", &saved), 0);
	bool fresh = true;
	for (auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = accepted(&ls, fresh);
		fresh = false;
		KT_ASSERT_NE(tp, nullptr);
		KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.prevent_ka_attack", c.guard), 0);
		stop_all(tp);
		INP_WLOCK(tp->t_inpcb);
		tp->t_ka_probes = c.ka;
		tp->t_zerowinad = 1;
		tp->t_rcvtime = (uint32_t)ticks;
		INP_WUNLOCK(tp->t_inpcb);
		uint32_t probes = tcpstat.c[TCPS_KEEPPROBE];
		KT_EXPECT_TRUE(fire(tp, TT_KEEP, &tcpstat.c[TCPS_KEEPTIMEO]));
		KT_ASSERT_EQ(connection(), tp);
		// The handler re-arms before it lets the block go.
		INP_WLOCK(tp->t_inpcb);
		int due = tp->t_callouts[TT_KEEP].c_time - ticks;
		bool pending = tcp_timer_pending(tp, TT_KEEP);
		INP_WUNLOCK(tp->t_inpcb);
		if (due > c.due_s * hz || due < c.due_s * hz - hz)
			printf("keepalive guard %d count %u: due in %d ticks, not %d s\n", c.guard, c.ka, due, c.due_s);
		KT_EXPECT_TRUE(pending);
		KT_EXPECT_TRUE(due <= c.due_s * hz && due >= c.due_s * hz - hz);
		KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPPROBE] - probes, c.probe ? 1u : 0u);
		KT_EXPECT_EQ(tp->t_ka_probes, c.guard && c.ka ? c.ka + 1 : c.ka);
		finish(ls);
	}
	KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.prevent_ka_attack", saved), 0);
}

// A keepalive failure ends the connection, unless failures are ignored and
// the connection is bound to table 1: then it is neither counted nor
// probed again.
KTEST(TcpTimerGuard, KeepaliveFailureIgnoredOnlyInTableOne)
{
	struct {
		int ignore;
		bool table_one, kept;
	} cases[] = {
		{ 0, false, false },
		{ 0, true, false },
		{ 1, false, false },
		{ 1, true, true },
	};
	bool fresh = true;
	for (auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = accepted(&ls, fresh);
		fresh = false;
		KT_ASSERT_NE(tp, nullptr);
		KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.ignore_ka_failures", c.ignore), 0);
		stop_all(tp);
		INP_WLOCK(tp->t_inpcb);
		if (c.table_one) {
			tp->t_inpcb->inp_flags3 |= INP_RTBL_SET;
			tp->t_inpcb->inp_rtbl_idx = 1;
		}
		// Idle past the keepalive time and all its probes.
		tp->t_rcvtime = (uint32_t)ticks - (uint32_t)(tp->t_keepidle + tp->t_maxidle) - 1;
		INP_WUNLOCK(tp->t_inpcb);
		const uint32_t timeo = tcpstat.c[TCPS_KEEPTIMEO], drops = tcpstat.c[TCPS_KEEPDROPS];
		if (c.kept) {
			INP_WLOCK(tp->t_inpcb);
			tcp_timer_arm(tp, TT_KEEP, 1);
			INP_WUNLOCK(tp->t_inpcb);
			for (int start = ticks; tcp_timer_pending(tp, TT_KEEP) && ticks - start < 5 * hz;)
				pause("kt_tcpg", 1);
			pause("kt_tcpg", hz / 5);
			// Bound to table 1, the lookup of table 0 does not see it.
			KT_ASSERT_NE(tp->t_inpcb, nullptr);
			KT_EXPECT_EQ(tp->t_inpcb->inp_vflag & INP_DROPPED, 0);
			KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
			KT_EXPECT_FALSE(tcp_timer_pending(tp, TT_KEEP));
			KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPTIMEO], timeo);
			KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPDROPS], drops);
			INP_WLOCK(tp->t_inpcb);
			tp->t_inpcb->inp_flags3 &= ~INP_RTBL_SET;
			tp->t_inpcb->inp_rtbl_idx = 0;
			INP_WUNLOCK(tp->t_inpcb);
		} else {
			KT_EXPECT_TRUE(fire(tp, TT_KEEP, &tcpstat.c[TCPS_KEEPDROPS]));
			KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPDROPS] - drops, 1u);
			KT_EXPECT_EQ(connection(), nullptr);
			KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPTIMEO] - timeo, 1u);
		}
		finish(ls);
	}
	KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.ignore_ka_failures", 0), 0);
}
