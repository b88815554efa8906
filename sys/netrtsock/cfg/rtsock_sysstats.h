#ifndef _NETRTSOCK_RTSOCK_SYSSTATS_H_
#define _NETRTSOCK_RTSOCK_SYSSTATS_H_

// System statistics (type 101): the IPv4 and IPv6 totals of the 27
// counters every forwarding engine keeps, read by daemons while
// "net.sysstats_enable" is on. One collection per family is in flight at a
// time; readers that come meanwhile wait for its answer. Giant guards all.
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

inline constexpr uint8_t RTS_TYPE_SYSSTATS = 101;
inline constexpr uint8_t RTS_SYSSTATS_VERSION = 98;
inline constexpr uint32_t SYSSTATS_COUNTERS = 27;
inline constexpr uint32_t SYSSTATS_BLOCK = 8 * SYSSTATS_COUNTERS;   // 216
inline constexpr uint8_t SYSSTATS_KINDS = 2;                        // 0 IPv4, 1 IPv6
inline constexpr uint16_t SYSSTATS_REQ_STATS = 1;
inline constexpr uint16_t SYSSTATS_REQ_ACCOUNTING = 4;

// A reader waiting for its family's collection.
struct sysstats_waiter {
	LIST_ENTRY(sysstats_waiter) link;
	routecb_t *rtcb;
	uint32_t value, val;                 // the request's cookie, echoed
	uint32_t seq;
};
LIST_HEAD(sysstats_waiters, sysstats_waiter);

struct sysst_kind {
	uint64_t *totals;                    // the last complete collection
	uint64_t *acc;                       // the collection in flight
	uint16_t req_id;                     // its request; 0 none
	struct sysstats_waiters waiters;
};
struct sysst_data_t {
	struct sysst_kind kind[SYSSTATS_KINDS];
};
// Null while system statistics are off.
extern struct sysst_data_t *sysst_data;
// Uptime of the last close of a forwarding-engine connection.
extern uint32_t sysstats_last_close[2];

// Answers every waiter of the family with its totals and `result` (0, or
// 60 when the collection did not complete) and releases them.
void rts_sysstats_reply(uint8_t kind, int result);
int rts_sysstatsmproc(void *member, struct mbuf **replies, routecb_t *rtcb);

#endif
