#ifndef _NET_IF_VAR_H_
#define _NET_IF_VAR_H_

// Packet queues of interfaces and of protocols that keep their own input
// queue: a list linked through m_nextpkt with byte and packet counts and
// limits, a drop counter and a mutex. The byte count is ifq_len.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/types.h"

struct ifqueue {
	struct mbuf *ifq_head;
	struct mbuf *ifq_tail;
	int32_t ifq_len;          // queued bytes
	int32_t ifq_drops;
	uint32_t ifq_pkts;        // queued packets
	uint32_t ifq_maxlen;      // byte limit
	uint32_t ifq_maxpkts;     // packet limit
	struct mtx ifq_mtx;
};

#define IF_LOCK(ifq) mtx_lock(&(ifq)->ifq_mtx)
#define IF_UNLOCK(ifq) mtx_unlock(&(ifq)->ifq_mtx)

static inline bool ifq_full(const struct ifqueue *ifq)
{
	return ifq->ifq_len >= 0 &&
	    ((uint32_t)ifq->ifq_len >= ifq->ifq_maxlen || ifq->ifq_pkts >= ifq->ifq_maxpkts);
}

static inline void ifq_enqueue_locked(struct ifqueue *ifq, struct mbuf *m)
{
	m->m_nextpkt = nullptr;
	if (ifq->ifq_tail == nullptr)
		ifq->ifq_head = m;
	else
		ifq->ifq_tail->m_nextpkt = m;
	ifq->ifq_tail = m;
	ifq->ifq_len += m->m_pkthdr.len;
	ifq->ifq_pkts++;
}

// A byte count driven below zero is reported; the packet goes out all
// the same.
static inline struct mbuf *ifq_dequeue_locked(struct ifqueue *ifq)
{
	struct mbuf *m = ifq->ifq_head;
	if (m == nullptr)
		return nullptr;
	ifq->ifq_head = m->m_nextpkt;
	if (ifq->ifq_head == nullptr)
		ifq->ifq_tail = nullptr;
	m->m_nextpkt = nullptr;
	ifq->ifq_len -= m->m_pkthdr.len;
	if (ifq->ifq_len < 0)
		printf("ifq_len? %d", ifq->ifq_len);
	ifq->ifq_pkts--;
	return m;
}

#define _IF_QFULL(ifq) ifq_full(ifq)
#define _IF_DROP(ifq) ((ifq)->ifq_drops++)
#define IF_DROP(ifq) _IF_DROP(ifq)
#define _IF_ENQUEUE(ifq, m) ifq_enqueue_locked((ifq), (m))
#define _IF_DEQUEUE(ifq, m) ((m) = ifq_dequeue_locked(ifq))
#define IF_ENQUEUE(ifq, m)                                                     \
	do {                                                                   \
		IF_LOCK(ifq);                                                  \
		_IF_ENQUEUE(ifq, m);                                           \
		IF_UNLOCK(ifq);                                                \
	} while (0)
#define IF_DEQUEUE(ifq, m)                                                     \
	do {                                                                   \
		IF_LOCK(ifq);                                                  \
		_IF_DEQUEUE(ifq, m);                                           \
		IF_UNLOCK(ifq);                                                \
	} while (0)

#endif
