#ifndef _NETBRIDGE_VPLS_TOKEN_H_
#define _NETBRIDGE_VPLS_TOKEN_H_

// VPLS tokens (unicast and flood spaces with reference counts), line-card
// bridge instances and the mesh groups of a VPLS instance.
//
// Locks: none of their own (serialised callers).
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct rtb;
struct rtentry;
struct rnh_t;
struct iff_t;
struct vpls_iff_aux;
struct itable16;
struct itable32;

inline constexpr int VPLS_TOKEN_CLASS_UCAST = 1;
inline constexpr int VPLS_TOKEN_CLASS_FLOOD = 3;
inline constexpr uint32_t VPLS_RESERVED_UCAST_TOKENS = 97;
inline constexpr uint32_t VPLS_FLOOD_TOKEN_FIRST = 0x30000;
inline constexpr uint32_t VPLS_FLOOD_TOKEN_MAX = 0x7ffff;
inline constexpr uint32_t VPLS_MAX_LC_INSTANCES = 96;

extern struct itable16 *vpls_ucast_tokens;
extern struct itable16 *vpls_ucast_token_refs;
extern struct itable32 *vpls_flood_tokens;
extern struct itable32 *vpls_flood_token_refs;

void vpls_token_init(void);
int vpls_token_alloc(uint32_t *token, void *owner, uint32_t wanted, int cls);
int vpls_token_free(uint32_t token);
int vpls_token_invalidate(uint32_t token);
int vpls_token_insert(uint32_t token, void *owner);
int vpls_token_ref(uint32_t token);
int vpls_token_unref(uint32_t token);
void *vpls_token_owner(uint32_t token);

// The 7-byte key of a token route: bridge domain, mesh group, token << 5.
inline constexpr uint16_t VPLS_TOKEN_RT_PLEN = 51;
void vpls_token_rt_key(uint8_t key[8], uint16_t bd_index, uint16_t mg_index, uint32_t token);

// Flood tokens of configuration blobs of major type 13 (their first word).
inline constexpr uint32_t GENCFG_MAJOR_VPLS_TOKEN = 13;
struct gencfg;
struct gencfg_msg_rec;
struct gencfg_procs_t;
int vpls_token_gencfg_add(struct gencfg *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t);
int vpls_token_gencfg_change(struct gencfg *node, const struct gencfg_msg_rec *m);
int vpls_token_gencfg_delete(struct gencfg *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t,
    int flags);

// The token route of a family (instances learning in hardware): operation
// 1 adds, 2 re-points it at the family's current next hop, 3 deletes it.
int vpls_if_aux_token_ucast_rt_op(struct iff_t *iff, int op);
int vpls_token_ucast_rt_add(struct iff_t *iff, struct rnh_t *nh, uint32_t rt_flags);
int vpls_fix_token_rts_on_iff(struct rtb *rtb, struct iff_t *iff, struct rnh_t *nh, int op, uint32_t rt_flags);

// ---- line-card bridge instances ----
struct instance_to_lc {
	struct iff_t *lc_iff;
	struct rnh_t *lc_nh;
	struct rtentry *lc_rt;
};
extern struct instance_to_lc *instance_to_lc;
int bridge_lc_register(void);
int check_vpls_instance_number(uint32_t index);
int bridge_lc_instance_register(uint32_t index, struct iff_t *iff);
void bridge_lc_instance_unregister(uint32_t index);

// ---- mesh groups ----
inline constexpr uint32_t MESH_GROUP_NAMELEN = 33;
inline constexpr uint32_t MG_F_DELETED = 0x2;
inline constexpr uint16_t MESH_GROUP_DEFAULT_MAX = 128;
struct mesh_group {
	struct patnode mg_node;
	char mg_name[MESH_GROUP_NAMELEN];   // the name tree's key (follows the node)
	uint32_t mg_config;
	uint16_t mg_index;
	uint8_t mg_rtb_byte;
	uint8_t mg_af;
	uint16_t mg_rtb_id;
	uint16_t mg_name_len;
	uint32_t mg_flags;
	uint32_t mg_num_iffs;
	void *mg_ifstate;
};
struct mesh_group_req {
	uint32_t mgr_config;
	uint16_t mgr_name_len;              // including the NUL
	char mgr_name[MESH_GROUP_NAMELEN];
	uint16_t mgr_index;                 // 0xffff: allocate (add), by name (get, get-next)
	uint8_t mgr_af;
	uint16_t mgr_rtb_id;
	uint32_t mgr_flags;
};
// Reports and ifstate records of mesh groups, filled by the routing-socket
// layer; empty slots: nothing reported, no record (its index is then freed
// with the group).
struct mesh_group_rts_ops {
	void (*report)(int op, struct rtb *, struct mesh_group *);
	int (*ifstate_attach)(struct rtb *, struct mesh_group *);
	void (*ifstate_change)(struct rtb *, struct mesh_group *);
	void (*ifstate_detach)(struct rtb *, struct mesh_group *);
};
extern struct mesh_group_rts_ops mesh_group_rts_hooks;
extern const struct mesh_group_rts_ops mesh_group_rts_noops;

int mesh_group_init(struct rtb *rtb);
int mesh_group_delete_default(struct rtb *rtb);
void mesh_group_table_destroy(struct rtb *rtb);
int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req);
int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out);
int mesh_group_delete_one(struct rtb *rtb, struct mesh_group *mg);
void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t index);
int mesh_group_walk(struct rtb *rtb, int (*fn)(struct rtb *, struct mesh_group *, void *), void *arg);
int mesh_group_add_iff(struct vpls_iff_aux *aux, struct iff_t *iff, uint16_t index);
int mesh_group_del_iff(struct vpls_iff_aux *aux, struct iff_t *iff, uint32_t ifl_index);
struct mesh_group *mesh_group_lookup(struct rtb *rtb, uint16_t index);

#endif
