#ifndef _NETRTSOCK_RTSOCK_ASYNC_OPAQUE_H_
#define _NETRTSOCK_RTSOCK_ASYNC_OPAQUE_H_

// Message type 79: daemons' opaque queries to the engine that owns a
// device (answered through the engines' query code, which fills the query
// hook), the kernel's own handlers by subtype, and events of engines and
// drivers to the subscribers of topic 35. Message type 80 (socket
// replication) has stubs only. Giant guards the tables.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_async_opaque_wire.h"

struct mbuf;
struct ifd_t;

int rts_async_opaqueproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// The engines' query code (sys/netpfe): the request message (len bytes,
// its data checked to lie inside), for a waiting sender the reply in *out;
// 0, an errno, or -1 when *out holds the answer. Null: the queries answer
// EOPNOTSUPP.
extern int (*async_opaque_query_hook)(uint8_t type, uint8_t subtype, struct ifd_t *ifd, uint8_t *msg, uint32_t len,
    struct mbuf **out);
// Whether a subtype is a query the owning engine answers.
bool async_opaque_is_query(uint8_t subtype);

typedef void async_opaque_kernel_fn(void *data, uint32_t len, uint8_t subtype);
int rts_async_opaque_kernel_handler_register(uint32_t subtype, async_opaque_kernel_fn *handler);
void rts_async_opaque_kernel_handler(uint32_t subtype, void *data, uint32_t len);

typedef int rts_async_opaque_listener_fn(void *arg, int op, uint8_t subtype, const uint8_t *data, uint32_t len);
int rts_async_opaque_register(int remove, rts_async_opaque_listener_fn *cb, void *arg);
void rts_async_opaque_report(int op, uint8_t subtype, const uint8_t *data, uint32_t len);
int rts_async_opaque_reporter(void *list, int op, uint8_t subtype, const uint8_t *data, uint32_t len);
extern int rts_async_opaque_listeners;
uint32_t rts_async_opaque_eventmlen(uint32_t len);
uint32_t rts_async_opaque_eventmput(int op, uint8_t subtype, const uint8_t *data, uint32_t len, uint8_t *msg);

// A query's collected replies: each engine's status and data, the newest
// first; total counts their data, each padded to a word.
struct async_opaque_reply {
	struct async_opaque_reply *next;
	uint8_t status;
	uint16_t len;
	uint8_t data[];
};
struct async_opaque_replies {
	struct async_opaque_reply *head;
	uint32_t total;
};
// Keeps one engine's reply (its data of len bytes after the opaque head).
void rts_async_opaque_pfe_msg_reply(struct async_opaque_replies *q, const uint8_t *reply, uint32_t len);
void rts_async_opaque_replies_free(struct async_opaque_replies *q);
// The daemon's reply: header, opaque head with the combined status, every
// reply's data; returns the bytes written (32 + 12 + total).
uint32_t rts_async_opaque_reply_list_mput(uint8_t *msg, uint8_t op, uint32_t seq, uint8_t subtype,
    const struct async_opaque_replies *q);

// Message type 80: stubs.
int rts_wsrmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_wsrregister(int remove, void *cb, void *arg);
void rts_wsrreport(void);
void rts_wsrreporter(void);
int rts_wsrsetevents(void);

#endif
