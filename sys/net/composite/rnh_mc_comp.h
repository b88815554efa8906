#ifndef _NET_RNH_MC_COMP_H_
#define _NET_RNH_MC_COMP_H_

// Multicast composite next hops (kind 24, composition function 9): one
// per (family, component list), shared by every request with that list,
// always beneath an indirect next hop so that it can be replaced
// make-before-break: a standby with a fresh index is requested, the peers
// acknowledge it, the indirect next hop is switched to it, the peers
// acknowledge that, and only then the old one goes.
//
// Locks: none of its own (routing-socket request and ifstate
// acknowledgement paths, Giant). The replaced record's reference is
// dropped with interrupts disabled: packet paths read it.
#include "sys/net/composite/rnh_comp.h"
#include "sys/sys/hbt.h"

// State flags.
inline constexpr uint16_t MCC_ACTIVE = 0x001;
inline constexpr uint16_t MCC_CHANGE_PENDING = 0x002;
inline constexpr uint16_t MCC_CHANGE_UNDER_WAY = 0x004;   // "deactivating"
inline constexpr uint16_t MCC_ACTIVATING = 0x008;
inline constexpr uint16_t MCC_STANDBY = 0x010;
inline constexpr uint16_t MCC_ACK_EXPECTED = 0x020;
inline constexpr uint16_t MCC_IRB_INDR_ACK = 0x080;
inline constexpr uint16_t MCC_DEACTIVATED = 0x100;

inline constexpr uint32_t MCC_KF_STANDBY = 0x80;            // rnh_kflags: not forwarding
inline constexpr uint32_t MCC_KF_DEACTIVATED = 0x10000000;  // a replica does not activate it
inline constexpr uint32_t MCC_UF_NO_LIST = 0x800;           // may lack a list, stays out of the indexes
inline constexpr uint32_t MCC_UF_TOKENS = 0x1;              // token handling asked
inline constexpr uint32_t MCC_UF_HW_ID = 0x100;             // a member that wants a unicast token
inline constexpr uint32_t MCC_UF_L2 = 0x20;                 // built from a layer-2 multicast next hop
inline constexpr uint32_t MAX_MCNH_CHILDREN = 128;

// The components that are replicated locally: container next hops and
// those on PIM-encapsulation units.
struct mc_local_list {
	uint32_t count;
	uint32_t ids[];
};

// The node of a composite in both indexes of its family.
struct rnh_mc_comp_hnode {
	struct hbt_node list_link;
	const struct rnh_comp_block *list;
	struct hbt_node idx_link;
	uint32_t index;
};

// The multicast part, behind the composite part.
struct rnh_mc_comp_part {
	struct mc_local_list *local_list;
	struct rnh_t *indr;            // the indirect next hop forwarding through this one
	uint32_t child_count;
	uint16_t state;
	struct rnh_t *linked;          // the other record of a replacement
	uint32_t acks;
	struct rnh_mc_comp_hnode *hnode;   // while in the indexes
};

struct rnh_mc_comp_rec {
	struct rnh_t common;
	struct rnh_comp_base comp;
	struct rnh_mc_comp_part mc;
};

extern struct hbt_node *v4_rnh_mc_comp_nhlist_hbt_root, *v6_rnh_mc_comp_nhlist_hbt_root;
extern struct hbt_node *v4_rnh_mc_comp_nh_hbt_root, *v6_rnh_mc_comp_nh_hbt_root;
extern int rnh_mc_comp_debug;
// The peers' acknowledgement switch of the routing socket (1: change
// acknowledgements ignored, 2: indirect ones); null: none.
extern const int *rnh_mc_comp_mbb_ack_disable;

// The multicast part of a multicast composite record, else null.
struct rnh_mc_comp_part *rnh_mc_comp_of(const struct rnh_t *nh);

bool is_mc_comp_enabled(void);
void rnh_mc_disable_comp(void);
struct rnh_t *rnh_mc_comp_get(uint8_t af, const struct rnh_comp_parms *parms);
void rnh_mc_insert_cnh_hnode(struct rnh_t *nh);
void rnh_mc_delete_cnh_hnode(struct rnh_t *nh);
// The request's linked active record, else null.
void rnh_mc_setup_state(struct rnh_t *active, struct rnh_t *nh, const struct rnh_req_t *req);
int rnh_mc_comp_proc(struct rnh_t *nh);
int rnh_mc_comp_platform_proc(int op, struct rnh_t *nh);
int rnh_mc_uc_token_alloc_rep(struct rnh_t *nh, uint32_t *out);
void rnh_mc_comp_change(struct rnh_t *nh);
// kind 0: the standby reached every peer; 1: the switch of its indirect
// next hop did.
void rnh_mc_comp_ifstate_nh_ack(struct rnh_t *nh, int kind);
void rnh_mc_comp_set_active(struct rnh_t *nh, struct rnh_t *indr);
void rnh_mc_comp_free(struct rnh_t *nh);
void rnh_mc_comp_release_resource(struct rnh_t *nh);
int rnh_mc_comp_output(struct rnh_t *nh, void *m);
uint32_t rnh_mc_comp_minmtu(struct rnh_t *nh);
struct rnh_t *rnh_mc_comp_minmtu_rnh(struct rnh_t *nh, int *depth);
// fn on each pair's next hop (the paired one when it is indirect, else
// the primary); 2 for a missing entry, else the first non-zero result.
int rnh_mc_comp_paired_list_traversal(const struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg);
bool rnh_mc_comp_is_mbb_in_progress(const struct rnh_t *nh);
bool is_indr_composite_ack(const struct rnh_t *nh);
void set_indr_composite_ack(struct rnh_t *nh, int on);
struct rnh_t *rnh_mc_comp_get_indr_nh(const struct rnh_t *nh);
// Counters (the multicast next hops' block and numbering).
void rnh_mc_comp_count(int which);

#endif
