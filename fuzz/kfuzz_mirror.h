#ifndef _FUZZ_KFUZZ_MIRROR_H_
#define _FUZZ_KFUZZ_MIRROR_H_

// The backup's mirror as the mirror targets drive it: a routing socket with
// the backup's rights that it writes into (records framed by kt_re_record).
#include "sys/mbuf.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netpfe/mirror/kt_re_record.h"

static inline struct socket *kfuzz_mirror_socket(const char *who)
{
	struct socket *so = nullptr;
	if (socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("%s: no routing socket", who);
	uint8_t perms[4];
	le32enc(perms, 15);   // the backup's reads and writes on a replica
	if (so_setsockopt(so, AF_ROUTE, ROUTE_SLAVE_PERMS, perms, sizeof(perms)) != 0)
		panic("%s: no backup rights", who);
	return so;
}

// What the mirror writes, into the socket arg names; its answers dropped.
static inline int kfuzz_mirror_apply(void *arg, const uint8_t *body, uint32_t len)
{
	auto *so = static_cast<struct socket *>(arg);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, (int)len, body))
		panic("kfuzz_mirror_apply: no buffers");
	int error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, curthread);
	if (error < 0 || error > 200)
		panic("kfuzz_mirror_apply: result %d", error);
	sbflush(&so->so_rcv);
	return error;
}

static inline int kfuzz_mirror_send(void *, const uint8_t *, uint32_t) { return 0; }

// One record through the mirror writing into so, then `after` (what the
// target does with the mirror's memory); the record must be taken, and
// neither request state nor a buffer may be left behind.
static inline void kfuzz_mirror_input(struct re_mirror_state *st, struct socket *so, const uint8_t *rec, uint32_t len,
    const char *who, void (*after)(struct re_mirror_state *))
{
	st->index = 1;
	st->apply = kfuzz_mirror_apply;
	st->arg = so;
	st->send = kfuzz_mirror_send;
	routecb_t *rtcb = sotortcb(so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	if (re_mirror_input(st, rec, len) != 0)
		panic("%s: a well-framed record refused", who);
	re_mirror_reset(st);
	after(st);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("%s: request state left behind", who);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("%s: buffers leaked (%u/%u mbufs, %u/%u clusters)", who, mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
}

#endif
