#ifndef _NETRTSOCK_SAMPLE_RTSOCK_MONITOR_H_
#define _NETRTSOCK_SAMPLE_RTSOCK_MONITOR_H_

// Traffic-monitoring instances through the routing socket (message type
// 43, topic 20, ifstate type 19) and the engines' monitoring state (type
// 44, topic 23). The instances are the engine relay's
// (sys/netpfe/feat/monitor_pfe.cc), which installs its routines here at
// start-up; this side checks the daemons' messages, builds replies and
// notifications and keeps the chain's records.
#include "sys/net/tree/patricia.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/sample/rtsock_monitor_wire.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_ifstate;

inline constexpr uint8_t IFS_TYPE_MONITOR = 19;

// A monitoring instance, keyed by its output unit (name, unit) and the two
// key words; the options are the daemon's and are only carried.
struct mon_node {
	struct patnode intf_patnode;
	char ifd_name[MON_NAME_MAX];       // the key follows the node directly
	uint16_t unit;
	uint8_t key8;
	uint8_t key_pad;
	uint32_t key32;
	uint32_t ifd_index;                // 0xffff while unresolved
	uint32_t ifl_index;                // 0xffffffff while unresolved
	uint32_t nic, pic_slot;
	uint8_t resolved;
	uint16_t name_len;
	uint32_t opt_g;
	uint32_t addr_count;
	uint8_t addr[MON_MAX_OUT][MON_MASK_BYTES];
	uint16_t addr_bits[MON_MAX_OUT];
	uint16_t addr_opt16[MON_MAX_OUT];
	uint8_t addr_opt8[MON_MAX_OUT];
	uint8_t bitstr[MON_MASK_BYTES];
	char text[MON_TEXT_MAX];
	uint16_t bitstr_len, text_len;
	uint16_t opt16, gi, iat, at, tft, aei;
	uint8_t last_op, opt8, et, eid, key8_copy;
	uint32_t opt_a, opt_b, opt_c, opt_d, opt_e, opt_f;
	struct rts_ifstate *ifstate;
};
static_assert(offsetof(mon_node, ifd_name) == sizeof(struct patnode));
static_assert(offsetof(mon_node, key32) - offsetof(mon_node, ifd_name) + 4 == MON_KEY_LEN);

inline constexpr uint32_t MON_IFD_UNRESOLVED = 0xffff;
inline constexpr uint32_t MON_IFL_UNRESOLVED = 0xffffffff;

// What the relay installs: a checked monitoring message (flat, len bytes)
// applied to the table, with the instance for add, change and reads; the
// fill of a message from an instance (its length without a buffer); and
// the engines' state query or clear.
struct monitor_relay_ops {
	int (*request)(const uint8_t *msg, uint32_t len, struct mon_node **out);
	uint32_t (*get)(uint8_t *msg, const struct mon_node *n);
	int (*state_request)(const uint8_t *msg, uint32_t len, struct socket *so, struct mbuf *req);
};
void rts_monitor_relay_register(const struct monitor_relay_ops *ops);

// Sizes and builders of the full form (from an instance) and the delete
// form (from a frozen identity). The builders return the bytes written.
uint32_t mon_msg_len(const struct mon_node *n);
uint32_t rts_mon_mlen(const struct mon_node *n);
uint32_t rts_mon_mput(int op, uint32_t seq, const struct mon_node *n, uint8_t *buf);
uint32_t rts_mon_delmlen(const struct mon_ident *id);
uint32_t rts_mon_delmput(const struct mon_ident *id, uint8_t *buf);
uint32_t get_monitor_params_from_ident(uint8_t *buf, const struct mon_ident *id);
// The identity of an instance, as its delete freezes it.
void mon_ident_fill(struct mon_ident *id, const struct mon_node *n);

// 0 when the table may take the message (flat, len bytes), else the errno.
int rts_mon_msg_check(const uint8_t *msg, uint32_t len);
int rts_monitormproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_mon_statemproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// The listeners of topics 20 and 23, every operation.
typedef int mon_listener_fn(void *arg, int op, struct mon_node *n);
typedef int mon_state_listener_fn(void *arg, int op, const struct mon_state_body *s);
int rts_mon_report(int op, struct mon_node *n);
int rts_mon_register(int remove, mon_listener_fn *cb, void *arg);
int rts_mon_state_report(int op, const struct mon_state_body *s);
int rts_mon_state_register(int remove, mon_state_listener_fn *cb, void *arg);
extern int rts_mon_listeners, rts_mon_state_listeners;

// The state reply: its length from the body's part flags, the header's
// length and part-length bytes, and the reply itself (its length).
uint32_t mon_state_msg_len(const struct mon_state_body *s);
void mon_state_set_len(uint8_t *buf, const struct mon_state_body *s);
uint32_t rts_mon_state_mput(int op, uint32_t seq, const struct mon_state_body *s, uint8_t *buf);

// The chain's records of type 19.
void rts_monitor_ifstate_attach(struct mon_node *n);
void rts_monitor_ifstate_change(struct mon_node *n);
void rts_monitor_ifstate_detach(struct mon_node *n);
// What a record of type 19 stands for: the live instance (null once
// deleted) and the frozen identity (null while live). False for another type.
bool rts_monitor_ifstate_parts(struct rts_ifstate *record, struct mon_node **live, const struct mon_ident **frozen);

#endif
