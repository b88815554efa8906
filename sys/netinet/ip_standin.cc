// STAND-IN for the mismatch queue: ip_init needs its entry point before
// its own code exists. It is a weak definition, so the real one replaces
// it when it is linked in; until then packets handed to it are dropped and
// counted nowhere.
#include "sys/net/netisr.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/mbuf.h"

namespace {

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

__attribute__((weak)) void swi_ipmismatch(void *) { drain(&mismatch_Q); }

