// STAND-IN for the options, forwarding and mismatch queues, ICMP errors,
// multicast groups and broadcast and multicast output: ip_init and the permanent next hops of
// every table need these entry points before their own code exists. Each
// is a weak definition, so the real one replaces it when it is linked in;
// until then packets handed to them are dropped and counted nowhere.
#include "sys/net/netisr.h"
#include "sys/net/rnh.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/mbuf.h"

namespace {

int drop(void *m)
{
	if (m)
		m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

void drain(struct ip_inq *q)
{
	mtx_lock(&q->ifq_mtx);
	struct mbuf *m = q->ifq_head;
	q->ifq_head = q->ifq_tail = nullptr;
	q->ifq_len = q->ifq_bytes = 0;
	mtx_unlock(&q->ifq_mtx);
	while (m) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = next;
	}
}

} // namespace

__attribute__((weak)) int in_bmcast_output(struct rnh_t *, void *m) { return drop(m); }
__attribute__((weak)) int in_mdiscard_output(struct rnh_t *, void *m) { return drop(m); }
__attribute__((weak)) void swi_ipmismatch(void *) { drain(&mismatch_Q); }
// without group bookkeeping no group is known to be without members
__attribute__((weak)) bool in_dud_mgroup(const struct rnh_t *) { return false; }
