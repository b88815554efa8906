// The memory drain and the control-block count: out-of-order segments
// held for reassembly go only while the drain is allowed, and the count
// follows the table.
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

KTEST(TcpDrain, ReassemblyFreedOnlyWhileAllowed)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	int count = -1;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.pcbcount", &count), 0);
	KT_EXPECT_EQ((uint32_t)count, tcbinfo.ipi_count);
	KT_EXPECT_GE(count, 2);   // the listener and its connection
	const char data[100] = { 'x' };
	// A hole at 1001: the segment waits for it.
	input(segment(TH_ACK, 1101, tp->snd_max, 65535, nullptr, 0, FPORT, data, sizeof(data)));
	KT_ASSERT_EQ(tp->t_reassq_len, 1);
	KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.do_tcpdrain", 0), 0);
	tcp_drain();
	KT_EXPECT_EQ(tp->t_reassq_len, 1);
	KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.do_tcpdrain", 1), 0);
	tcp_drain();
	KT_EXPECT_EQ(tp->t_reassq_len, 0);
	KT_EXPECT_EQ(tp->t_reassq_bytes, 0u);
	soclose(ls);
}
