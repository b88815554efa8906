#ifndef _NETRTSOCK_RTSOCK_SYSCONF_H_
#define _NETRTSOCK_RTSOCK_SYSCONF_H_

// The system configuration (message type 48, ifstate type 21): one object
// whose items are settings of other subsystems (sys/net/sysconf.h).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate;
struct rts_ifstate_client;

inline constexpr uint8_t IFS_TYPE_SYSCONF = 21;
inline constexpr uint8_t RTS_TYPE_SYSCONF = 48;
inline constexpr uint8_t RTS_SYSCONF_VERSION = 99;
inline constexpr uint32_t RTS_SYSCONF_RECSIZE = 100;

struct rts_sysconfig {
	struct rts_ifstate *sc_ifstate;
};
extern struct rts_sysconfig sysconfig;

// The message of the whole set, for the backup routing engine.
int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **list);
int rts_sysconfmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
// Marks the items (SYSCONF_* bits) changed on the record.
void rts_sysconf_ifstate_change(uint32_t items);
// The items a client has still to be told of.
uint32_t rts_sysconf_changed_items(struct rts_ifstate_client *client);

#endif
