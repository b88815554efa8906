// The input side of the zero-window guard: a connection whose handshake
// ends with a zero window is marked for the guards, and zero-window
// duplicate ACKs while it closes count against it; past the tolerance it
// survives unless the system counts as attacked, when it is reset and
// closed.
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

KTEST(TcpGuard, ZeroWindowConnectionWatchedAndResetWhenAttacked)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	int attacks = system_tcp_attack_cnt;

	input(segment(TH_SYN, 1000, 0, 65535));
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	uint32_t iss = ltp->t_synq->sc_iss;
	input(segment(TH_ACK, 1001, iss + 1, 0));
	struct tcpcb *tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
	KT_EXPECT_EQ(tp->t_zerowinad, 1);
	KT_EXPECT_EQ(tp->t_ka_probes, 1u);
	KT_EXPECT_EQ(tp->t_zwin_probes, 1u);
	KT_EXPECT_EQ(system_tcp_attack_cnt, attacks + 1);

	// The application closes; the peer keeps its window shut.
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(tp->t_inpcb);
	tp = tcp_usrclosed(tp);
	KT_ASSERT_NE(tp, nullptr);
	INP_WUNLOCK(tp->t_inpcb);
	INP_INFO_WUNLOCK(&tcbinfo);
	KT_EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
	// Five duplicates, and more: past the tolerance, a system that is not
	// attacked keeps the connection.
	for (int i = 0; i < 6; i++)
		input(segment(TH_ACK, 1001, iss + 1, 0));
	tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
	KT_EXPECT_EQ(tp->t_zerowinad, 7);
	// With the attack threshold below the count it is reset and closed,
	// and no longer counted.
	int saved = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.ddos_attack_cnt", &saved), 0);
	KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", 0), 0);
	uint32_t rst = tcpstat.c[TCPS_RSTSENT];
	input(segment(TH_ACK, 1001, iss + 1, 0));
	KT_EXPECT_EQ(connection(), nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_RSTSENT] - rst, 1u);
	KT_EXPECT_EQ(system_tcp_attack_cnt, attacks);
	KT_EXPECT_EQ(system_attacked, attacks == 0 ? 0 : system_attacked);
	KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", saved), 0);
	soclose(ls);
}

namespace {

// A connection accepted through ls from the peer's port fport with a zero
// window, closed by the application, that has had as many zero-window
// duplicates as the guard tolerates.
struct tcpcb *zero_window_closing(struct socket *ls, uint16_t fport, int tolerance)
{
	input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, fport));
	struct tcpcb *ltp = sototcpcb(ls);
	if (ltp->t_synq == nullptr)
		return nullptr;
	uint32_t iss = ltp->t_synq->sc_iss;
	input(segment(TH_ACK, 1001, iss + 1, 0, nullptr, 0, fport));
	struct tcpcb *tp = connection(fport);
	if (tp == nullptr)
		return nullptr;
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(tp->t_inpcb);
	tp = tcp_usrclosed(tp);
	if (tp != nullptr)
		INP_WUNLOCK(tp->t_inpcb);
	INP_INFO_WUNLOCK(&tcbinfo);
	for (int i = 0; tp != nullptr && i < tolerance - 1; i++)
		input(segment(TH_ACK, 1001, iss + 1, 0, nullptr, 0, fport));
	return connection(fport);
}

} // namespace

// The attack lasts until the guard's drops bring the count of zero-window
// connections down to none: each drop takes one off, and only reaching 0
// ends the attack, whatever the count stood at.
KTEST(TcpGuard, AttackEndsOnlyWhenTheDropsReachNone)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	int saved = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.ddos_attack_cnt", &saved), 0);
	int tolerance = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.ddos_tolerance", &tolerance), 0);
	const int cnt0 = system_tcp_attack_cnt, attacked0 = system_attacked;
	struct {
		const char *what;
		int count;       // the count when the connection goes past the tolerance
		int threshold;   // net.inet.tcp.ddos_attack_cnt
		int attacked;    // already counted as attacked
		bool dropped;
		int count_after, attacked_after;
	} cases[] = {
		{ "below the threshold, not attacked", 3, 500, 0, false, 3, 0 },
		{ "above the threshold", 3, 2, 0, true, 2, 1 },
		{ "attacked, below the threshold", 3, 500, 1, true, 2, 1 },
		{ "attacked, the last one", 1, 500, 1, true, 0, 0 },
		// the persist and keepalive guards count a system attacked at a
		// threshold of 0 whatever the count
		{ "attacked with none counted", 0, 0, 1, true, -1, 1 },
	};
	uint16_t fport = FPORT + 100;
	for (const auto &c : cases) {
		struct tcpcb *tp = zero_window_closing(ls, ++fport, tolerance);
		KT_ASSERT_NE(tp, nullptr);
		KT_ASSERT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
		KT_ASSERT_EQ(tp->t_zerowinad, tolerance);
		system_tcp_attack_cnt = c.count;
		system_attacked = c.attacked;
		KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", c.threshold), 0);
		input(segment(TH_ACK, 1001, tp->snd_una, 0, nullptr, 0, fport));
		const bool dropped = connection(fport) == nullptr;
		if (dropped != c.dropped || system_tcp_attack_cnt != c.count_after || system_attacked != c.attacked_after)
			ktest_fail(__FILE__, __LINE__, "%s: dropped %d, count %d, attacked %d", c.what, dropped,
			    system_tcp_attack_cnt, system_attacked);
	}
	KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", saved), 0);
	system_tcp_attack_cnt = cnt0;
	system_attacked = attacked0;
	soclose(ls);
}
