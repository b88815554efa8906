// The IPv4 dispatch protocol as the kernel registers it: a rate-limited
// protocol, so a burst of host-bound packets beyond one run's budget goes
// to the network daemon instead of holding the software interrupt.
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/ip_var.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

KTEST(IpDispatch, BurstBeyondTheBudgetGoesToTheDaemon)
{
	kt_without_giant bare;
	// Packets of no unit and no next hop: the handler counts and frees them.
	KT_ASSERT_TRUE(nhid_lookup_idx(0) == nullptr);
	kt_settle();
	const struct netisr_work *nw = &nws[0].nws_work[NETISR_IP];
	const uint64_t handled = nw->nw_handled;
	const int calls = netdaemon_stats.calls[NETISR_IP];
	const uint32_t notre = ipstat.c[IPS_NOTRE];
	for (int i = 0; i < 600; i++) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		memset(mtod(m, uint8_t *), 0, 20);
		KT_ASSERT_EQ(netisr_dispatch(NETISR_IP, m), 0);
	}
	// The software interrupt outranks this thread and takes one budget.
	kt_yield();
	KT_EXPECT_EQ(nw->nw_handled - handled, 500u);
	KT_EXPECT_TRUE(netratelimit & (1u << NETISR_IP));
	for (int i = 0; i < 50 && nw->nw_handled - handled < 600; i++)
		kt_settle();
	KT_EXPECT_EQ(nw->nw_handled - handled, 600u);
	KT_EXPECT_EQ(netdaemon_stats.calls[NETISR_IP], calls + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_NOTRE], notre + 600);
	KT_EXPECT_EQ(netratelimit & (1u << NETISR_IP), 0u);
}
