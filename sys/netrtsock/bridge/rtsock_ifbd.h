#ifndef _NETBRIDGE_RTSOCK_IFBD_H_
#define _NETBRIDGE_RTSOCK_IFBD_H_

// Interface-bridge-domain binding messages (routing-socket type 90) over
// the bindings of VPLS families, and ifstate type 47, which carries every
// explicit binding to daemons, forwarding engines and the backup routing
// engine.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct ifbd;

inline constexpr uint8_t IFS_TYPE_IFBD = 47;
inline constexpr uint8_t RTS_IFBD_VERSION = 99;
inline constexpr uint32_t RTS_IFBD_RECSIZE = 124;

typedef void rts_ifbd_listener_fn(void *arg, int op, struct ifbd *b);

int rts_ifbdmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_ifbdmput(int op, uint32_t seq, const struct ifbd *b, struct mbuf **list);
// A reply record zeroed up to size, with no STP index of its own (0xffff).
struct ifbd_msg_rec;
void ifbdmsg_set_default_values(struct ifbd_msg_rec *m, size_t size);
inline constexpr uint32_t rts_ifbddelmlen(void) { return RTS_IFBD_RECSIZE; }

int rts_ifbd_register(int unregister, rts_ifbd_listener_fn *cb, void *arg);
void rts_ifbd_report(int op, struct ifbd *b);
void rts_ifbd_reporter(void *list, int op, struct ifbd *b);
// A change of an explicit binding: listeners and its ifstate record.
void rts_ifbd_change(struct ifbd *b);
void rts_ifbd_change_unlocked(struct ifbd *b);

void rts_ifbd_ifstate_attach(struct ifbd *b);
void rts_ifbd_ifstate_change(struct ifbd *b);
void rts_ifbd_ifstate_detach(struct ifbd *b);
// A change only the clients of the types in typemask are told of: 0,
// ENOENT without a record, ENOBUFS.
int rts_ifbd_ifstate_selective_change(struct ifbd *b, uint32_t typemask);

// The message that carries an ifstate change of type 47 (op 1 to 3) to
// a daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or nothing on it when there is nothing to send; ENOENT
// when the object is gone; else the builder's error.
struct rts_ifstate;
int rts_ifbd_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);
// The binding behind a record (null once gone); after a delete, the key,
// generation and VLAN id its deleted-object record keeps (false without).
struct ifbd_key;
const struct ifbd *rts_ifbd_of(struct rts_ifstate *ifs);
bool rts_ifbd_deleted(struct rts_ifstate *ifs, struct ifbd_key *key, uint32_t *generation, uint16_t *vlan_id);

#endif
