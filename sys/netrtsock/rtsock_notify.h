#ifndef _NETRTSOCK_RTSOCK_NOTIFY_H_
#define _NETRTSOCK_RTSOCK_NOTIFY_H_

// Notify records (ifstate type 52): one-off notifications carried through
// the chain only until the clients that take them have taken them. They
// have no object behind them.
//
// Everything here runs under Giant (requests and peer handlers).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/tree/patricia.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

inline constexpr uint32_t RTS_NOTIFY_PFE_BROADCAST = 1;
inline constexpr uint32_t RTS_NOTIFY_NH_A = 2;
inline constexpr uint32_t RTS_NOTIFY_NH_B = 3;
inline constexpr uint32_t RTS_NOTIFY_NH_NAMED = 4;
inline constexpr uint32_t RTS_NOTIFY_ENTRY = 276;     // bytes of one next-hop entry
inline constexpr uint32_t RTS_NOTIFY_NAME_MAX = 255;

// The payloads (host order). A broadcast: its head, then the data. Next
// hops: the count, then that many entries of RTS_NOTIFY_ENTRY bytes, pairs
// or named entries by subtype. The info puts a word before the payload:
// 1 for a broadcast, else the subtype.
struct __attribute__((packed)) rts_notify_broadcast_head {
	uint32_t word;
	uint32_t len;
};
struct __attribute__((packed)) rts_notify_pair_entry {
	uint32_t a, b;
	uint8_t pad[RTS_NOTIFY_ENTRY - 8];
};
static_assert(sizeof(struct rts_notify_pair_entry) == RTS_NOTIFY_ENTRY);
struct __attribute__((packed)) rts_notify_named_entry {
	uint32_t v0;
	char name[RTS_NOTIFY_NAME_MAX + 1];
	uint16_t name_len;
	uint8_t pad0[2];
	uint32_t v264;
	uint8_t pad1[4];
	uint32_t v272;
};
static_assert(sizeof(struct rts_notify_named_entry) == RTS_NOTIFY_ENTRY);

struct rts_notify_ifstate {
	struct rts_ifstate base;
	uint32_t subtype;
	union rts_client_mask ack;
	struct rts_notify_ifstate *next;      // notify_ifstate_ident_head, in creation order
	struct rts_notify_ifstate **prev;
	uint32_t len;                         // bytes of payload
	uint8_t payload[];
};

// What the two senders hand in.
struct rts_notify_broadcast_src {         // subtype 1
	uint32_t word;
	uint32_t len;
	const uint8_t *data;
};
struct rts_notify_nh_pair {               // subtypes 2 and 3
	uint32_t a, b;
};
struct rts_notify_nh_named {              // subtype 4
	uint32_t v0;
	const char *name;
	uint32_t name_len;
	uint32_t v264;
	uint32_t ignored;
	uint32_t v272;
};
struct rts_notify_nh_src {
	const void *array;                    // pairs or named entries by subtype
	uint32_t count;
};

void rts_notify_ifstate_init(void);
int rts_notify_ifstate_attach(const void *src, uint32_t subtype);
// A subtype's builder: the record with its payload, the client types that
// take it and its add mode; 0, EINVAL or ENOMEM.
typedef int rts_notify_builder_t(struct rts_notify_ifstate **out, const void *src, uint32_t *mask, uint16_t *mode,
    uint32_t subtype);
rts_notify_builder_t rts_notify_pfe_broadcast_ifstate_attach, rts_notify_nh_ifstate_attach;
extern rts_notify_builder_t *const rts_notify_ifstate_subtype_attach[RTS_NOTIFY_NH_NAMED + 1];
// The type's methods.
int rts_notifyasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
void rts_notify_ifstate_free(struct rts_ifstate *ifs);
int rts_notify_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *out);
void *rts_notify_get_handle(struct rts_ifstate *ifs, int which);
void rts_notify_ifstate_try_delete(struct rts_notify_ifstate *ifs, int force);
void rts_notify_ifstate_detach_all(void);
int rts_notify_ifstate_count(void);
extern struct rts_notify_ifstate *notify_ifstate_ident_head;

// The notify message encoder and the notify listeners' report (the message
// layer's; null: nothing is sent or reported).
struct rts_notify_msg_ops {
	int (*mput)(int op, struct rts_notify_ifstate *ifs, struct rts_ifstate_client *client, struct mbuf **chain);
	void (*report)(struct rts_notify_ifstate *ifs);
};
extern struct rts_notify_msg_ops rts_notify_msg_hooks;
extern int rts_notify_listerners;

// Unconsumed objects (rtsock_notify_unconsumed.cc): for each deleted object
// whose delete some client has not consumed, a record keyed by the object's
// identity, so that a re-created object is ordered after (or briefly waits
// for) its predecessor's delete.
inline constexpr uint32_t RTS_UNCONSUMED_KEYLEN = 128;

struct rtsock_peer_unconsumed_node {
	struct rtsock_peer_unconsumed_node *next;
	struct rts_ifstate *ifs;                    // one deleted instance
};

struct rtsock_peer_unconsumed_obj {
	struct patnode node;
	uint8_t key[RTS_UNCONSUMED_KEYLEN];
	struct rts_ifstate *data;                   // parked ifstate of a re-created object
	struct rtsock_peer_unconsumed_node *nodes;  // in delete order
	uint32_t retries;
};

extern uint32_t ifs_unconsumed_retry_time;   // milliseconds
extern uint32_t ifs_unconsumed_max_retry;
extern int ifstate_unconsumed_obj_debug;   // the interface requests' switch too

void rtsock_peer_unconsumed_obj_init(void);
// The key of an object (p and q: unit, family, PIC slot, blob length by
// type); its length, 0 for a type without a key.
uint32_t rtsock_peer_unconsumed_obj_key_gen(uint8_t *buf, uint32_t type, const void *name, uint32_t p, uint32_t q);
void rtsock_peer_unconsumed_obj_add(uint32_t type, const void *name, uint32_t p, uint32_t q, struct rts_ifstate *ifs);
struct rtsock_peer_unconsumed_obj *rtsock_peer_unconsumed_obj_find(uint32_t type, const void *name, uint32_t p,
    uint32_t q);
int rtsock_peer_unconsumed_obj_update(uint32_t type, const void *name, uint32_t p, uint32_t q,
    struct rts_ifstate *data);
struct rtsock_peer_unconsumed_node *rtsock_peer_unconsumed_get_node_list(struct rtsock_peer_unconsumed_obj *obj);
struct rtsock_peer_unconsumed_node *rtsock_peer_unconsumed_get_last_node(struct rtsock_peer_unconsumed_obj *obj);
struct rts_ifstate *rtsock_peer_unconsumed_obj_get_del_pending(uint32_t type, const void *name, uint32_t p,
    uint32_t q, struct rts_ifstate_client *client);
struct rts_ifstate *rtsock_peer_unconsumed_obj_free(uint32_t type, const void *name, uint32_t p, uint32_t q,
    struct rts_ifstate *ifs);
int rtsock_peer_unconsumed_action(struct rtsock_peer_unconsumed_obj *obj, uint32_t type, const void *name,
    uint32_t p, uint32_t q);
// The check after the brief sleep: EINVAL on a standby replica, EBUSY while
// the backup engine (backup_only) or some client still owes the last
// delete, else 0.
int rtsock_peer_unconsumed_action_retry(uint32_t type, const void *name, uint32_t p, uint32_t q, bool backup_only);

// The interface layer's hooks (kind 0 device, 1 unit, 2 family): a delete
// under a tracked name is recorded; the requests' veto and hand-over go
// through rts_if_req_ops; a freed delete record leaves its entry and clears
// the pending-delete mark of a re-created object parked there.
void rts_if_unconsumed_obj_add(int kind, const char *name, const uint32_t *unit, const uint8_t *af, void *ifstate);
struct if_req_ops;
extern const struct if_req_ops rts_if_req_ops;
// The re-created object's record it unmarked, or null.
struct rts_ifstate *rts_if_unconsumed_release(int kind, const char *name, uint32_t unit, uint8_t af,
    struct rts_ifstate *ifs);

#endif
