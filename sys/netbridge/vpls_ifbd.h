#ifndef _NETBRIDGE_VPLS_IFBD_H_
#define _NETBRIDGE_VPLS_IFBD_H_

// Interface-bridge-domain bindings of VPLS families: interface bindings
// (kind 1) and ISID bindings of PBB customer instances (kind 3), each hung
// from its family by a 16-byte key, explicit (daemons') or implicit (an
// access family's one binding of its default bridge domain); the PBB
// transmit into the backbone. Bridge domains are found through
// bridge_domain.h.
//
// Locks: none of their own (serialised callers).
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct vpls_iff_aux;
struct bridge_domain;
struct mbuf;

inline constexpr uint8_t IFBD_KIND_IF = 1, IFBD_KIND_NH = 2, IFBD_KIND_ISID = 3;
inline constexpr uint32_t IFBD_KF_IMPLICIT = 0x100;
inline constexpr uint32_t IFBD_KF_VXLAN_TOKEN = 0x200;
// Unit link type of a VXLAN tunnel endpoint.
inline constexpr uint8_t IFL_LINKTYPE_VTEP = 64;   // ifbd_hw_token came from the binding-VXLAN allocator
inline constexpr uint32_t IFBD_KEYLEN = 16;

struct ifbd_key {
	uint8_t word0[4];
	uint8_t index[4];                   // unit index (kinds 1, 3), host order
	uint8_t isid[4];
	uint8_t bd_index[2];                // 0x8000 in get-next: from the first binding
	uint8_t kind;
	uint8_t pad;
};
static_assert(sizeof(struct ifbd_key) == IFBD_KEYLEN);

// Option bits of ifbdp_set / ifbdp_clear.
inline constexpr uint16_t IFBD_OPT_MAX_LEARN = 0x0001, IFBD_OPT_STP = 0x0004, IFBD_OPT_SEQ = 0x0008,
			  IFBD_OPT_PARAM_A = 0x0010, IFBD_OPT_PARAM_B = 0x0020, IFBD_OPT_BDA = 0x0040,
			  IFBD_OPT_VALUE32 = 0x0080, IFBD_OPT_PBN_BD = 0x0100, IFBD_OPT_PARAM_D = 0x0200,
			  IFBD_OPT_FLAG7 = 0x0400, IFBD_OPT_EXTRA = 0x0800;

typedef struct ifbd {
	struct patnode ifbd_node;
	struct ifbd_key ifbd_key;           // the tree key (follows the node)
	uint32_t ifbd_gen;
	uint32_t ifbd_kflags;
	struct bridge_domain *ifbd_bd;
	struct vpls_iff_aux *ifbd_aux;
	void *ifbd_ifstate;
	struct ifbd *ifbd_next;
	struct ifbd **ifbd_prevp;
	// kind 1: on the list of the STP record of its effective index
	struct ifbd *ifbd_stp_next;
	struct ifbd **ifbd_stp_prevp;
	uint16_t ifbd_vlan_id;
	uint8_t ifbd_opt_present;
	uint8_t ifbd_opt_extra;
	uint16_t ifbd_opt_flags16;
	// kind 1
	uint32_t ifbd_opt_flags;
	uint32_t ifbd_max_learn;
	uint16_t ifbd_seq_no;
	uint16_t ifbd_stp_index;
	uint32_t ifbd_param_a;
	uint8_t ifbd_param_b[8];
	uint32_t ifbd_param_c;
	uint8_t ifbd_param_d;
	uint32_t ifbd_irb_ifl;
	uint32_t ifbd_hw_token;
	// kind 3
	uint32_t ifbd_mmrp_token;
	uint16_t ifbd_pbn_bd_index;
	uint8_t ifbd_bda[6];
	// kind 2: the owner, a layer-2 extension next hop's record
	struct vpls_nh_aux *ifbd_nh_aux;
} ifbd_t;

// What a layer-2 extension (le) next hop keeps for its bindings, found by
// the next hop's index.
struct vpls_nh_aux {
	uint32_t vnh_index;
	struct rnh_t *vnh_nh;
	struct patroot vnh_ifbd_root;
	// its unicast token and the token route to the next hop underneath
	// (the index the le next hop carries as its value)
	bool vnh_has_token;
	uint32_t vnh_token;
	struct rtentry *vnh_token_rt;
};

struct ifbdparms {
	uint32_t ifbdp_flag_mask;
	uint32_t ifbdp_flag_values;
	uint16_t ifbdp_set;
	uint16_t ifbdp_clear;
	uint16_t ifbdp_vlan_id;
	struct ifbd_key ifbdp_key;
	uint16_t ifbdp_seq_delta;
	uint32_t ifbdp_max_learn;
	uint16_t ifbdp_stp_index;
	uint32_t ifbdp_generation;
	uint32_t ifbdp_param_a;
	uint8_t ifbdp_param_b[8];
	uint16_t ifbdp_pbn_bd_index;
	uint32_t ifbdp_value32;
	uint8_t ifbdp_bda[6];
	uint8_t ifbdp_param_d;
	uint32_t ifbdp_hw_token;
};

struct ifbd_kern_stats_t {
	uint32_t total, explicit_n, implicit_n;
};
extern struct ifbd_kern_stats_t ifbd_kern_stats;
extern uint32_t ifbd_generation;
extern uint32_t priv_ifbd_generation;
extern int ifbd_kernel_loglevel_debug;

// Reports and ifstate records of explicit bindings, filled by the
// routing-socket layer; empty slots report nothing.
// Every slot starts as a no-op; the routing socket's registration fills them.
struct ifbd_rts_ops {
	void (*report)(int op, ifbd_t *);
	int (*ifstate_attach)(ifbd_t *);
	void (*ifstate_detach)(ifbd_t *);
	void (*change)(ifbd_t *);
};
extern struct ifbd_rts_ops ifbd_rts_hooks;
extern const struct ifbd_rts_ops ifbd_rts_noops;

void ifbd_default_key_create(struct ifbd_key *key, uint32_t ifl_index, uint16_t bd_index);
void ifbdparms_set_default_values(struct ifbdparms *p, size_t size);
void ifbd_assign_gen_num(ifbd_t *b, uint32_t generation);
int vpls_ifbd_chg_opt_values(const struct ifbdparms *p, ifbd_t *b);
uint32_t vpls_get_ifbd_flags(const ifbd_t *b);

int ifbd_create_node(struct vpls_iff_aux *aux, const struct ifbdparms *p, struct bridge_domain *bd, ifbd_t **out,
    int is_explicit);
int isidbd_create_node(struct vpls_iff_aux *aux, const struct ifbdparms *p, struct bridge_domain *, ifbd_t **out,
    int is_explicit);
int ifbd_delete_node(ifbd_t *b, int flush);
int isidbd_delete_node(ifbd_t *b, int flush);
int ifbd_destroy(ifbd_t *b, int flush);
void ifbd_flush_tree(struct vpls_iff_aux *aux);

ifbd_t *ifbd_get_by_iff_aux(struct vpls_iff_aux *aux, const struct ifbd_key *key, int op);
ifbd_t *ifbd_isid_get_by_iff_aux(struct vpls_iff_aux *aux, const struct ifbd_key *key, int op);
ifbd_t *ifbd_lookup(const struct ifbd_key *key, int op);
// ifbd_lookup by kind: the binding of the family (kinds 1, 3) or next hop
// (kind 2) the key names; op 4 get, 5 get-next; null when the owner or the
// binding is missing.
ifbd_t *iff_ifbd_lookup(const struct ifbd_key *key, int op);
ifbd_t *isid_ifbd_lookup(const struct ifbd_key *key, int op);
ifbd_t *nh_ifbd_lookup(const struct ifbd_key *key, int op);
// A bridge domain's binding of exactly this key (op 4) or the one after it
// on the domain's list (op 5).
ifbd_t *ifbd_get_by_bd(struct bridge_domain *bd, const struct ifbd_key *key, int op);
// fn on every binding of the bridge domain; the first non-zero result ends
// the walk and is returned; EINVAL without fn or bridge domain.
int vpls_ifbd_bd_list_walk(uint16_t bd_index, int (*fn)(ifbd_t *, void *), void *arg);
int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, struct ifbdparms *p, ifbd_t **out);
int vpls_isidbd_config(struct vpls_iff_aux *aux, int op, struct ifbdparms *p, ifbd_t **out);
int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *, void *), void *arg);

// Next-hop bindings (kind 2) of le next hops: the next hop's record is
// made when the next hop is added (op 1) and goes, with its bindings and
// no delete reports, when it is deleted (op 3).
int vpls_nh_aux_op(struct rnh_t *nh, int op);
struct vpls_nh_aux *vpls_nh_aux_lookup(uint32_t nh_index);
int nhbd_create_node(struct vpls_nh_aux *nx, const struct ifbdparms *p, struct bridge_domain *bd, ifbd_t **out);
int nhbd_delete_node(ifbd_t *b, int flush);
ifbd_t *ifbd_get_by_nh_aux(struct vpls_nh_aux *nx, const struct ifbd_key *key, int op);
int vpls_nhbd_config(struct vpls_nh_aux *nx, int op, struct ifbdparms *p, ifbd_t **out);
int vpls_nhbd_auxtree_walk(struct rnh_t *nh, int (*fn)(ifbd_t *, void *), void *arg);
// The token route of an le next hop: 0, ENOENT (no indirect or unilist
// next hop underneath), EINVAL (no table, or the route could not be made)
// or the token allocation's error.
int nhbd_create_token_route(struct rnh_t *nh);
// Releases a binding's VXLAN token (one its allocator gave it).
void ifbd_vxlan_token_free(uint32_t kflags, uint32_t token);
void nhbd_delete_token_route(struct rnh_t *nh);

// PBB: an I-TAG and a backbone header in front of a customer frame (one
// backbone tag when tpid is not 0); the frame, or null (freed) without
// buffers.
struct mbuf *pbb_encap(struct mbuf *m, uint32_t isid, const uint8_t bda[6], const uint8_t bsa[6], uint16_t tpid,
    uint16_t vlan_id);
// The backbone destination an le next hop carries: its address is a short
// link-level one, its length, the link family, then the MAC. Null for any
// other address.
struct pbb_le_addr {
	uint8_t len;
	uint8_t family;
	uint8_t mac[6];
};
static_assert(sizeof(struct pbb_le_addr) == 8, "an le next hop's backbone address is 8 bytes");
const uint8_t *pbb_le_bda(const struct rnh_t *nh);
// A customer frame of the unit's service instance into the backbone
// towards the le next hop's address: 0, or the errno with the frame gone.
int pbb_interface_fwd(uint32_t ifl_index, uint32_t nh_index, uint16_t bd_index, struct mbuf *m);

#endif
