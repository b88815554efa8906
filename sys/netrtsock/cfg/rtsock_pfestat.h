#ifndef _NETRTSOCK_RTSOCK_PFESTAT_H_
#define _NETRTSOCK_RTSOCK_PFESTAT_H_

// The statistics request record the routing socket shares with the
// engines' statistics service (sys/netpfe/stats/pfestat.h): a handler publishes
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

// One engine's statistics as a read returns them: a header, then entries
// of PFESTATS_ENTRY bytes (u16 peer index, u8 peer type, the counters).
// A local answer lies at the first entry's counters; `data` points there
// (for the stateless kind, at the stored reply behind the header).
inline constexpr uint32_t PFESTATS_ENTRY = 2280;
inline constexpr uint32_t PFESTATS_ENTRY_HDR = 3;
inline constexpr uint32_t PFESTATS_ENTRY_MAX = PFESTATS_ENTRY - PFESTATS_ENTRY_HDR - 1;   // 2276
struct pfestats_reply {
	uint32_t value;                      // the request's value word
	uint16_t pfe_index, peer_type;
	uint16_t size;                       // bytes of one entry's counters
	uint16_t allocation;                 // bytes of the whole block
	uint8_t kind, op, who, count;        // count: entries filled by replies
	// The block's header is 24 bytes on the board too: in an 8-byte slot.
	alignas(8) uint8_t *data;
};
static_assert(sizeof(struct pfestats_reply) == 24);

static inline uint8_t *pfestats_entry(struct pfestats_reply *r, uint32_t i)
{
	return reinterpret_cast<uint8_t *>(r + 1) + (size_t)i * PFESTATS_ENTRY;
}

// The routing-socket answer to a read (rtsock_pfe_msg.cc): a type-25
// reply built from it, always releasing it; 0, 22 (none), 55 or 12.
struct mbuf;
int rts_pfesmputgeneric(struct mbuf **out, struct pfestats_reply *reply);
// An asynchronous read's answer appended to its socket when it fits.
void rts_pfesm_answer(routecb_t *rtcb, struct pfestats_reply *reply);
int rts_pfesmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// Forwarding-engine information (type 24): the handler, the reply of an
// engine's block, and the listeners told of engines taken offline (the
// subscribers of its topic among them). Register: 1 when the table
// changed.
int rts_pfeimproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_pfeimputgeneric(uint8_t op, uint32_t seq, const uint8_t *block, struct mbuf **out);
typedef void rts_pfeinfo_fn(void *arg, uint8_t op, const uint8_t *block);
int rts_pfeinfo_register(int unregister, rts_pfeinfo_fn *cb, void *arg);
void rts_pfeinfo_report(uint8_t op, const uint8_t *block);
extern int rts_pfeinfo_listeners;

// The forwarding-engine down map (type 81, rtsock_dwnmap.cc): the
// handler, and the answer sent to the requesting socket alone (status 0
// with the engine's reply in host order, or 2, 60, 12, 22 with none).
int rts_pfe_dwn_map_proc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
void rts_pfe_dwn_map_send_rsp(uint32_t value, routecb_t *rtcb, int status, const uint8_t *reply, uint32_t len);
// The topic's listeners (the routing-socket core registers one without a
// callback while the topic has subscribers; 1 when the table changed), and
// a socket leaving the topic: its pending probes are dropped unanswered.
typedef void rts_dwnmap_fn(void *arg);
int rts_pfe_dwn_map_register(int unregister, rts_dwnmap_fn *cb, void *arg);
void rts_pfe_dwn_map_delete_listener(routecb_t *rtcb);
extern int rts_pfe_dwn_map_listeners;

extern int pfestat_log_enabled;          // statistics request trace level

#endif
