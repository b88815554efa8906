#ifndef _NETRTSOCK_RTSOCK_NOTIFY_MSG_H_
#define _NETRTSOCK_RTSOCK_NOTIFY_MSG_H_

// The notify message (type 98) and its topic (subscription bit 54): the
// request handler, the builder of a notify record's message, and the
// topic's listeners.
#include "sys/netrtsock/rtsock.h"

struct rts_notify_ifstate;

inline constexpr uint8_t RTS_TYPE_NOTIFY = 98;
inline constexpr uint8_t RTS_NOTIFY_VERSION = 98;
inline constexpr uint32_t RTS_TOPIC_NOTIFY = 54;
inline constexpr uint32_t RTS_NOTIFY_MAX_ENTRIES = 1024;   // per request

int rts_notifymproc(void *member, struct mbuf **replies, routecb_t *rtcb);
// The message of a notify record, linked at the end of *list: 0 or ENOBUFS.
int rts_notifymput(const struct rts_notify_ifstate *n, struct mbuf **list);

typedef void rts_notify_listener_fn(void *arg, struct rts_notify_ifstate *n);
int rts_notify_register(int unregister, rts_notify_listener_fn *cb, void *arg);
void rts_notify_report(struct rts_notify_ifstate *n);
void rts_notify_reporter(void *list, struct rts_notify_ifstate *n);

#endif
