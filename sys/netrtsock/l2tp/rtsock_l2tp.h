#ifndef _NETRTSOCK_L2TP_RTSOCK_L2TP_H_
#define _NETRTSOCK_L2TP_RTSOCK_L2TP_H_

// The L2TP daemon's configuration tree (message type 56): one global
// record per services card, tunnel groups under it, tunnels under a group
// and sessions under a tunnel. Each record keeps an opaque configuration
// the kernel stores, replicates through the ifstate chain (types 36, 32,
// 30, 31) and returns, but never reads.
#include <cstddef>
#include <cstdint>

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp_wire.h"
#include "sys/net/tree/patricia.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_L2TP);

struct mbuf;
struct rts_ifstate;
struct rts_ifstate_client;
struct rtentry;
struct rtb;
struct iff_t;
struct rnh_t;

struct l2tp_tun_group_cfg;
struct l2tp_tun_cfg;

// The ifstate record of every L2TP record: the chain's part, then the
// delete record set at delete (freed with the block).
struct l2tp_ifstate {
	struct rts_ifstate ifs;
	void *del;
};

struct l2tp_global_cfg {
	struct patnode l2tp_global_node;
	uint16_t pic_id;                   // the key
	struct patroot *l2tp_global_tun_group_cfg_root;
	uint16_t n_groups;
	uint16_t cfg_len;
	uint8_t *cfg;
	struct rts_ifstate *ifstate;
};

struct l2tp_tun_group_cfg {
	struct patnode l2tp_tun_group_node;
	uint16_t tun_grp_id;               // the key
	uint16_t pic_id;
	struct patroot *l2tp_tun_cfg_root;
	uint16_t n_tunnels;
	uint16_t cfg_len;
	uint8_t *cfg;
	struct rts_ifstate *ifstate;
	struct l2tp_global_cfg *global;
};

struct l2tp_rt_priv;

// The tunnel's key: local address (host order), tunnel id, 2 zero bytes.
struct __attribute__((packed)) l2tp_tun_key {
	uint32_t local_addr;
	uint16_t tun_id;
	uint16_t zero;
};
static_assert(sizeof(struct l2tp_tun_key) == 8);

struct l2tp_tun_cfg {
	struct patnode l2tp_tun_node;
	struct l2tp_tun_key key;
	uint16_t local_port;
	uint32_t remote_addr;
	uint16_t remote_port;
	struct l2tp_rt_priv *route;
	uint32_t cfg_len;
	uint8_t *cfg;
	struct patroot l2tp_tun_session_root;
	uint16_t n_sessions;
	uint8_t af;
	struct rts_ifstate *ifstate;
	struct l2tp_tun_group_cfg *group;
};

struct l2tp_ses_cfg {
	struct patnode l2tp_ses_node;
	uint16_t sess_id;                  // the key
	uint32_t cfg_len;
	uint8_t *cfg;
	struct rts_ifstate *ifstate;
	struct l2tp_tun_cfg *tunnel;
};

// A tunnel route shared by the tunnels of the same addresses and port.
inline constexpr uint32_t L2TP_TUN_PREFIX_LEN = 11, L2TP_TUN_PREFIX_BITS = 88;
struct l2tp_rt_priv {
	struct rtentry *rt;
	uint16_t marker;                   // 8
	uint16_t refcnt;
	struct rtb *rtb;
	uint8_t prefix[L2TP_TUN_PREFIX_LEN];
	struct l2tp_rt_priv *next;         // every tunnel route, for the lookup by prefix
};

// Delete records: a deleted object's identity and the delete request's
// configuration, for the peers that consume the deletion later.
struct l2tp_global_del {
	uint16_t pic_id;
	uint16_t cfg_len;
	uint8_t *cfg;
};
struct l2tp_tun_group_del {
	uint16_t tun_grp_id, pic_id;
	uint16_t cfg_len;
	uint8_t *cfg;
};
struct l2tp_tun_del {
	uint16_t tun_grp_id, tun_id;
	uint32_t local_addr;
	uint16_t pic_id;
	uint16_t cfg_len;
	uint8_t *cfg;
};
struct l2tp_ses_del {
	uint16_t tun_grp_id, sess_id, tun_id;
	uint32_t local_addr;
	uint16_t pic_id;
	uint16_t cfg_len;
	uint8_t *cfg;
};

extern struct patroot l2tp_global_root;
extern int global_root_initialized;
extern int ce_l2tp_init_flag;

// The next hop the IPv4 family of a services unit keeps for L2TP; filled
// by the services family. Without it no tunnel route can be made.
extern struct rnh_t *(*l2tp_services_rnh)(struct iff_t *iff);
// The services interfaces' L2TP session state of a unit (1 present).
struct ifl_t;
extern void (*services_set_l2tp_session_state_func)(struct ifl_t *ifl, int state);

int rts_l2tpmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
// The request's debug lines; the endpoints in host order.
void l2tp_dump_l2tpm(const struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote);

// Sessions on the switch's own units (rtsock_l2tp_session.cc), called in
// the request's frame with the endpoints in host order.
int rts_l2tp_lac_sessionmproc(struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    routecb_t *rtcb);
int rts_l2tp_lns_sessionmproc(struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    routecb_t *rtcb);

// L2TP events (type 57) to the listeners of topic 27, the routing
// socket's reporter among them.
typedef int rts_l2tp_listener_fn(void *arg, int op, const uint8_t *data, uint32_t len);
int rts_l2tp_register(int remove, rts_l2tp_listener_fn *cb, void *arg);
void rts_l2tp_report(int op, const uint8_t *data, uint32_t len);
int rts_l2tp_reporter(void *list, int op, const uint8_t *data, uint32_t len);
uint32_t rts_l2tp_eventmlen(uint32_t len);
uint32_t rts_l2tp_eventmput(int op, const uint8_t *data, uint32_t len, uint8_t *msg);
extern int rts_l2tp_listeners;

struct l2tp_global_cfg *l2tp_get_global_node_from_idx(uint16_t pic_id);
struct l2tp_tun_group_cfg *l2tp_get_tunnel_group_node_from_idx(uint16_t pic_id, uint16_t tun_grp_id);
struct l2tp_tun_cfg *l2tp_get_tunnel_node_from_key(struct patroot *root, uint16_t tun_id, uint32_t local_addr);
int l2tp_tun_delete_routes(struct l2tp_tun_cfg *tun);

uint32_t l2tp_global_mlen(const struct l2tp_global_cfg *g);
uint32_t l2tp_tunnel_group_mlen(const struct l2tp_tun_group_cfg *g);
uint32_t l2tp_tunnel_mlen(const struct l2tp_tun_cfg *t);
uint32_t l2tp_session_mlen(const struct l2tp_ses_cfg *s);
uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global_cfg *g, uint8_t *msg);
uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct l2tp_tun_group_cfg *g, uint8_t *msg);
uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tun_cfg *t, uint8_t *msg);
uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_ses_cfg *s, uint8_t *msg);

// Ifstate glue (rtsock_l2tp_ifstate.cc).
void rts_l2tp_global_ifstate_attach(struct l2tp_global_cfg *g);
void rts_l2tp_tun_group_ifstate_attach(struct l2tp_tun_group_cfg *g);
void rts_l2tp_tunnel_ifstate_attach(struct l2tp_tun_cfg *t);
void rts_l2tp_session_ifstate_attach(struct l2tp_ses_cfg *s);
void rts_l2tp_global_ifstate_change(struct l2tp_global_cfg *g);
void rts_l2tp_tun_group_ifstate_change(struct l2tp_tun_group_cfg *g);
void rts_l2tp_tunnel_ifstate_change(struct l2tp_tun_cfg *t);
void rts_l2tp_session_ifstate_change(struct l2tp_ses_cfg *s);
void rts_l2tp_global_ifstate_detach(struct l2tp_global_cfg *g, uint32_t del_len, uint32_t del_ptr);
void rts_l2tp_tun_group_ifstate_detach(struct l2tp_tun_group_cfg *g, uint32_t del_len, uint32_t del_ptr);
void rts_l2tp_tunnel_ifstate_detach(struct l2tp_tun_cfg *t, uint32_t del_len, uint32_t del_ptr);
void rts_l2tp_session_ifstate_detach(struct l2tp_ses_cfg *s, uint32_t del_len, uint32_t del_ptr);

// What the peers' slots read from a record of the chain: the live record
// (null once deleted) and the delete record (null until then).
void *rts_l2tp_ifstate_object(struct rts_ifstate *ifs);
void *rts_l2tp_ifstate_del(struct rts_ifstate *ifs);

#endif
