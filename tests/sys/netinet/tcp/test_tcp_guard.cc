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
