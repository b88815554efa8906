#ifndef _NETBRIDGE_RTSOCK_BD_H_
#define _NETBRIDGE_RTSOCK_BD_H_

// Bridge-domain messages (routing-socket type 89) over the bridge-domain
// table, and ifstate type 46, which carries every explicit bridge domain
// to daemons, forwarding engines and the backup routing engine. A deleted
// bridge domain's index is given again only once its record is freed.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct bridge_domain;

inline constexpr uint8_t IFS_TYPE_BD = 46;
inline constexpr uint8_t RTS_BD_VERSION = 98;
inline constexpr uint32_t RTS_BD_RECSIZE = 184;
inline constexpr uint32_t RTS_BD_F_ITEMS_ONLY = 0x1, RTS_BD_F_DELETED = 0x2;

typedef void rts_bd_listener_fn(void *arg, int op, struct bridge_domain *bd);

int rts_bdmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_bdmput(int op, uint32_t seq, const struct bridge_domain *bd, struct mbuf **list);
inline constexpr uint32_t rts_bddelmlen(void) { return RTS_BD_RECSIZE; }

int rts_bd_register(int unregister, rts_bd_listener_fn *cb, void *arg);
void rts_bd_report(int op, struct bridge_domain *bd);
void rts_bd_reporter(void *list, int op, struct bridge_domain *bd);

void rts_bd_ifstate_attach(struct bridge_domain *bd);
void rts_bd_ifstate_change(struct bridge_domain *bd);
void rts_bd_ifstate_detach(struct bridge_domain *bd);
// A change only the clients of the types in typemask (bits by client
// type) are told of: 0, ENOENT without a record, ENOBUFS.
int rts_bd_ifstate_selective_change(struct bridge_domain *bd, uint32_t typemask);

// The message that carries an ifstate change of type 46 (op 1 to 3) to
// a daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or nothing on it when there is nothing to send; ENOENT
// when the object is gone; else the builder's error.
struct rts_ifstate;
int rts_bd_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);
// The bridge domain behind a record (null once gone); after a delete, the
// index its deleted-object record keeps (false without one).
const struct bridge_domain *rts_bd_of(struct rts_ifstate *ifs);
bool rts_bd_deleted_index(struct rts_ifstate *ifs, uint16_t *index);

#endif
