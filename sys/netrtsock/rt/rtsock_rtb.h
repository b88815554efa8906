#ifndef _NETRTSOCK_RTSOCK_RTB_H_
#define _NETRTSOCK_RTSOCK_RTB_H_

// Route tables on the routing socket: the request handler of message type
// 1, the route-table message, the route-table topic, the table dump of
// net.routetable and the route-table ifstate type (4).
//
// Everything runs under Giant in the caller's thread.
#include "schema/rtbmsg.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_ifstate;

inline constexpr uint8_t RTS_RTB_VERSION = 98;
inline constexpr uint16_t RTS_RTB_RECSIZE = 184;
inline constexpr uint8_t RTS_RT_VERSION_BIND = 104;   // as built; requests carry 98
inline constexpr int RTS_IFRTB_LEN = 36;

// Handler and builders (rtsock_rtb_msg.cc). detail asks for the form sent
// to the backup routing engine.
int rts_rtbmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_rtbmput(int op, uint32_t seq, struct rtb *rtb, int detail, struct mbuf **list);

// Topic.
typedef void rts_rtb_listener_fn(void *arg, int op, struct rtb *rtb);
int rts_rtbregister(int unregister, rts_rtb_listener_fn *cb, void *arg);
void rts_rtbreport(int op, struct rtb *rtb);
void rts_rtbreporter(void *list, int op, struct rtb *rtb);

// Interface-to-table bindings (rtsock_rtb_bind.cc): the plain handler,
// the 36-byte message into buf (its length) and the binding topic.
int rts_ifrtbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_ifrtbmput(int op, uint32_t seq, uint8_t af, uint32_t ifl_index, const struct rtb *rtb, uint8_t *buf);
typedef void rts_ifrtb_listener_fn(void *arg, int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb);
int rts_ifrtbregister(int unregister, rts_ifrtb_listener_fn *cb, void *arg);
void rts_ifrtbreport(int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb);
void rts_ifrtbreporter(void *list, int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb);

// Ifstate type 4 (rtsock_rtb_ifstate.cc).
// A table record's info (host order): the table, or its delete identity.
struct __attribute__((packed)) rts_rtb_info {
	uint16_t id;
	uint16_t flags;
	uint32_t options;
	uint8_t af;
	uint8_t kind;
	uint8_t pad0[2];
	uint32_t word;            // a deleted table's only
	uint16_t lrid;
	char name[RTB_NAMELEN];
	char lrname[RTB_NAMELEN];
	uint8_t pad1[2];
};
static_assert(sizeof(struct rts_rtb_info) == 276);

struct rts_rtb_del_ident {
	uint16_t id;
	uint16_t flags;
	uint32_t options;
	uint8_t af;
	uint8_t kind;
	uint32_t word;
	uint16_t lrid;
	char name[RTB_NAMELEN];
	char lrname[RTB_NAMELEN];
};
int rts_rtbdelmput(const struct rts_rtb_del_ident *del, uint8_t rtsid, struct mbuf **list);
uint32_t rts_rtbdelmlen(const struct rts_rtb_del_ident *del);
void rts_rtb_ifstate_init(void);
// The table of a table record (null once it is gone) and its delete identity.
struct rtb *rts_rtb_ifstate_table(const struct rts_ifstate *ifs);
const struct rts_rtb_del_ident *rts_rtb_ifstate_del_ident(const struct rts_ifstate *ifs);
int rts_rtb_ifstate_attach(struct rtb *rtb);
void rts_rtb_ifstate_change(struct rtb *rtb);
int rts_rtb_ifstate_change_for_type(struct rtb *rtb, uint32_t cls);
void rts_rtb_ifstate_detach(struct rtb *rtb);
// The table's delete identity of size bytes (a family's larger form
// begins with it), filled from the table and hung on its record, the
// sender stamped; null without a record.
struct rts_rtb_del_ident *rts_rtb_del_ident_init(struct rtb *rtb, size_t size);
// Releases a deleted table's identity, acknowledgement mask and record.
void rts_rtb_af_ifstate_free(struct rts_ifstate *ifs);
// The VPLS instances' form: the identity keeps the instance's tokens.
struct rts_rtb_vpls_del_ident {
	struct rts_rtb_del_ident base;
	uint32_t token, mlp_token;
};
void vpls_rts_rtb_ifstate_detach(struct rtb *rtb);
void vpls_rts_rtb_ifstate_free(struct rts_ifstate *ifs);
int set_scope_and_vksid_from_rtb(const struct rtb *rtb, uint16_t *flags, uint16_t *vksid);
uint8_t rts_rtb_sender(const struct rtb *rtb);

#endif
