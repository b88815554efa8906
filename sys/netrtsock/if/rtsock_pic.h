#ifndef _NETRTSOCK_RTSOCK_PIC_H_
#define _NETRTSOCK_RTSOCK_PIC_H_

// Interface cards on the routing socket: the card message and the
// listeners told of every card add (1), change (2) and delete (3).
//
// Giant guards the listener table and its count.
#include "sys/sys/types.h"

struct pic;
struct mbuf;

typedef void rts_pic_listener_fn(void *arg, int op, const struct pic *p);
extern int rts_pic_listeners;
// 1 when done, 0 when the table is full or the entry is not there.
int rts_pic_register(int unregister, rts_pic_listener_fn *cb, void *arg);
// Every listener with (its argument, op, card); ops other than 1 to 3 are
// dropped.
void rts_pic_report(int op, const struct pic *p);
// The card's message (72 bytes, its items after) appended to the list:
// 0 or ENOBUFS.
int rts_picmput(int op, uint32_t seq, const struct pic *p, struct mbuf **list);

// The fixed lengths of a card's message and of its delete form (72).
uint32_t rts_picmlen(void);
uint32_t rts_picdelmlen(void);

struct rts_ifstate;
struct rts_ifstate_ident;
// The delete form of a deleted card's record (op 3, sequence 0, its index
// and type id, flags 0): 0, ENOBUFS, or ENOENT without a delete identity.
int rts_picdelmput(struct rts_ifstate_ident *ident, struct mbuf **list);
// The message of a card's ifstate record for an op: the live card's, or
// for a delete the one its delete identity gives. ENOENT when the record
// has neither.
int rts_pic_ifstate_mput(struct rts_ifstate *ifs, int op, struct mbuf **list);

#endif
