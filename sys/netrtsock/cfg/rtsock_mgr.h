#ifndef _NETRTSOCK_RTSOCK_MGR_H_
#define _NETRTSOCK_RTSOCK_MGR_H_

// Multicast groups (message type 13, subscription bit 10): the group
// routes of a family's table, which daemons add, delete, read and walk and
// whose making and going are told to subscribers.
#include <cstdint>

struct mbuf;
struct routecb;
struct rtentry;

inline constexpr uint8_t RTS_TYPE_MGR = 13;
inline constexpr uint8_t RTS_MGR_VERSION = 99;
inline constexpr uint32_t RTS_TOPIC_MGR = 10;
inline constexpr uint8_t RTCB_TYPE_MGR = 13;
inline constexpr uint32_t RTS_ADDI_TYPE_NH = 9;   // the object-index entry naming the group's next hop

int rts_mgrmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_mgrmput(int op, uint32_t seq, uint8_t af, const struct rtentry *rt, struct mbuf **list);

typedef void rts_mgr_listener_fn(void *arg, int op, uint8_t af, struct rtentry *rt);
int rts_mgrregister(int unregister, rts_mgr_listener_fn *cb, void *arg);
void rts_mgrreport(int op, uint8_t af, struct rtentry *rt);
void rts_mgrreporter(void *list, int op, uint8_t af, struct rtentry *rt);
extern int rts_mgrlisteners;

#endif
