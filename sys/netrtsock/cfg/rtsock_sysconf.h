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

// The items' owners' routines by item index: a set routine stores what
// the message says and marks its item when that changed it; a get routine
// fills its member (variable parts carved from the chain). Empty slots are
// skipped; owners of other layers fill theirs at start-up.
struct rts_sysconf_msg_rec;
typedef void sysconf_set_fn(const struct rts_sysconf_msg_rec *m);
typedef int sysconf_get_fn(struct rts_sysconf_msg_rec *m, struct mbuf **chain);
inline constexpr uint32_t RTS_SYSCONF_SLOTS = 10;
extern sysconf_set_fn *sysconf_rts_set_vector[RTS_SYSCONF_SLOTS];
extern sysconf_get_fn *sysconf_rts_get_vector[RTS_SYSCONF_SLOTS];

// The message of the whole set, for the backup routing engine.
int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **list);
int rts_sysconfmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
// Marks the items (SYSCONF_* bits) changed on the record.
void rts_sysconf_ifstate_change(uint32_t items);
// The items a client has still to be told of.
uint32_t rts_sysconf_changed_items(struct rts_ifstate_client *client);

#endif
