#ifndef _NETRTSOCK_RTSOCK_PFESTAT_H_
#define _NETRTSOCK_RTSOCK_PFESTAT_H_

// The statistics request record the routing socket shares with the
// engines' statistics service (sys/netpfe/pfestat.h): a handler publishes
// the request's pfestat_info in rtcb_pfestati for the engine layer, and
// answers an asynchronous request from the record once its replies are in.
// Giant guards all of it.
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/callout.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

struct socket;
struct pfestat_req;
struct pfestat_sendmask;

// Creation flags (cflags).
inline constexpr uint16_t PFESTAT_CF_ASYNC = 0x01;       // nobody sleeps; it destroys itself when done
inline constexpr uint16_t PFESTAT_CF_RELAY = 0x02;       // made for the master routing engine
inline constexpr uint16_t PFESTAT_CF_ASYNC_HOLDER = 0x04;
inline constexpr uint16_t PFESTAT_CF_ASYNC_MEMBER = 0x08;

struct pfestat_info {
	uint16_t cflags, relay_id, type, subtype;
};

typedef void (*pfestat_cb_t)(struct pfestat_req *req, void *arg);
struct pfestat_ops {
	pfestat_cb_t reply;                  // every reply that reaches an active request
	pfestat_cb_t complete;               // once, when every reply is in
	pfestat_cb_t done;                   // at every ending
	pfestat_cb_t destroy;                // when the record is released
};

// The common part of every statistics request; users allocate larger
// records and keep their own data behind it.
struct pfestat_req {
	uint16_t id;                         // key in the id table; 0 when not in it
	uint16_t cflags;
	uint16_t flags;
	uint16_t refcnt;
	LIST_HEAD(, pfestat_sendmask) sendmasks;
	uint16_t sendmask_inuse;
	struct callout timeout;
	struct pfestat_ops ops;
	uint16_t type, subtype, relay_id;
	routecb_t *rtcb;                     // the requesting socket's block, while tied
	struct rtcb_close_cb so_link;        // on rtcb's close list while tied
	// An asynchronous chain: requests that share the holder's id, the
	// holder first; the anchor (the user's) points to the holder.
	struct pfestat_req *chain_next, *chain_prev;
	struct pfestat_req **anchor;
	void (*abort)(struct pfestat_req *req);
};

// The routing socket the request is tied to, or null (never tied, or
// closed since).
static inline struct socket *pfestat_req_socket(const struct pfestat_req *r)
{
	return r->rtcb != nullptr ? r->rtcb->rtcb_socket : nullptr;
}

extern int pfestat_log_enabled;          // statistics request trace level

#endif
