#ifndef _NET_RNH_COMP_H_
#define _NET_RNH_COMP_H_

// Composite next hops (kind 24): an ordered list of component next hops
// joined by a composition function. The record (the common part, then the
// composite part), its accessors and member walks, the requests that make
// and delete composites, and the forwarding-engine body they are sent as.
//
// Locks: every field of a composite is guarded by Giant (routing-socket
// requests); accessors take no lock.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

// Composition functions the kernel tells apart.
inline constexpr uint16_t NHC_FUNC_PLATFORM1 = 1;
inline constexpr uint16_t NHC_FUNC_PLATFORM2 = 2;
inline constexpr uint16_t NHC_FUNC_KERNEL3 = 3;
inline constexpr uint16_t NHC_FUNC_KERNEL4 = 4;
inline constexpr uint16_t NHC_FUNC_CHAIN = 5;
inline constexpr uint16_t NHC_FUNC_MCAST = 9;
inline constexpr uint16_t NHC_FUNC_ZVF_FORWARD = 10;
inline constexpr uint16_t NHC_FUNC_PLATFORM11 = 11;
inline constexpr uint16_t NHC_FUNC_VXLAN = 14;
inline constexpr uint16_t NHC_FUNC_VMHOST = 15;
inline constexpr uint16_t NHC_FUNC_NO_OUTPUT = 16;

inline constexpr uint32_t NHC_MAX_POLICERS = 8;
inline constexpr uint32_t NHC_POLICER_SIZE = 7;      // bw (32), bw_hi, action, class
inline constexpr uint32_t NHC_EVH_REWRITE_SIZE = 20;
// The VXLAN record, host order: the route-table index in the low half of
// word 0, source (word 1), destination (word 2), a fourth word, the
// remote-VTEP unit index (word 4) and a halfword at byte 20.
inline constexpr uint32_t NHC_VXLAN_SIZE = 24;
inline constexpr uint32_t NHC_VXLAN_SIP = 4;
inline constexpr uint32_t NHC_VXLAN_DIP = 8;
inline constexpr uint32_t NHC_VXLAN_WORD3 = 12;
inline constexpr uint32_t NHC_VXLAN_RVTEP = 16;
inline constexpr uint32_t NHC_VXLAN_HALF = 20;
// The value of the engines' VXLAN TLV: five words and the halfword.
inline constexpr uint32_t NHC_TLV_VXLAN_LEN = 22;
inline constexpr uint32_t NHC_MAX_NHS = 255;          // the item count of one list

// rnh_kflags of composites.
inline constexpr uint32_t RNHKF_COMP_PAIRED = 0x20000;

// Information items of a composite request (namespace 4).
inline constexpr uint32_t NHC_ITEM_NH_LIST = 0x4000001;
inline constexpr uint32_t NHC_ITEM_FUNC = 0x4000002;
inline constexpr uint32_t NHC_ITEM_DERIVED = 0x4000003;
inline constexpr uint32_t NHC_ITEM_OPAQUE = 0x4000004;
inline constexpr uint32_t NHC_ITEM_FILTER = 0x4000005;
inline constexpr uint32_t NHC_ITEM_TAGP = 0x4000007;
inline constexpr uint32_t NHC_ITEM_MSG_TAGP = 0x4000008;
inline constexpr uint32_t NHC_ITEM_POLICER = 0x4000009;
inline constexpr uint32_t NHC_ITEM_LINKED = 0x400000a;
inline constexpr uint32_t NHC_ITEM_TOKEN_LIST = 0x400000c;
inline constexpr uint32_t NHC_ITEM_TOK_PENDING = 0x400000d;
inline constexpr uint32_t NHC_ITEM_PFE_LIST = 0x400000e;
inline constexpr uint32_t NHC_ITEM_PROTECTED = 0x400000f;
inline constexpr uint32_t NHC_ITEM_DERIVED_TOKENS = 0x4000010;
inline constexpr uint32_t NHC_ITEM_IFL = 0x4000011;
inline constexpr uint32_t NHC_ITEM_LABEL_SPACE = 0x4000013;
inline constexpr uint32_t NHC_ITEM_HKEY = 0x4000014;
inline constexpr uint32_t NHC_ITEM_DERIVED_PENDING = 0x4000015;
inline constexpr uint32_t NHC_ITEM_EVH_REWRITE = 0x4000016;
inline constexpr uint32_t NHC_ITEM_VXLAN = 0x4000017;
inline constexpr uint32_t NHC_ITEM_VXLAN_LBNH = 0x4000018;

// A counted block in one allocation: the element pointer points just
// behind the header. Lists of 32-bit indexes, policer entries and opaque
// bytes all take this form.
struct rnh_comp_block {
	void *elems;
	uint32_t count;   // elements (bytes for opaque data)
};
inline const uint32_t *rnh_comp_ids(const struct rnh_comp_block *b)
{
	return static_cast<const uint32_t *>(b->elems);
}

struct comp_token_list;
struct fmbb_blk;

// The VXLAN load-balancing record: three words carried as they come and
// the bytes, which follow the record in the same allocation.
struct rnh_comp_vxlan_lb {
	uint32_t lb_word1;
	uint32_t lb_word2;
	const uint8_t *lb_data;
	uint32_t lb_len;
	uint32_t lb_index;
};
// The bytes a record may carry (the engines' TLV length is 16 bits).
inline constexpr uint32_t NHC_VXLAN_LB_MAX = 1024;

// The composite part of the record.
struct rnh_comp_base {
	uint8_t rnh_comp_subtype;
	struct rnh_comp_block *rnh_comp_nh_list;           // 32-bit indexes
	uint16_t *rnh_comp_func;
	struct rnh_comp_block *rnh_comp_derived_nh_list;   // 32-bit indexes
	struct rnh_comp_block *rnh_comp_derived_tokens;    // 32-bit tokens
	struct rnh_comp_block *rnh_comp_opaque_data;       // bytes
	uint16_t *rnh_comp_filter_idx;
	struct rnh_comp_block *rnh_comp_auto_policer;      // 7-byte entries
	struct rnh_comp_block *rnh_comp_protected_pfe;     // 32-bit ids
	uint32_t *rnh_comp_mc_lag_hkey;
	uint8_t *rnh_comp_evh_rewrite;                     // 20 bytes
	struct fmbb_blk *rnh_comp_fmbb;
	uint8_t *rnh_comp_vxlan;                           // NHC_VXLAN_SIZE bytes
	struct rnh_comp_vxlan_lb *rnh_comp_vxlan_lbnh;
	struct rnh_t *comp_next;
	struct rnh_t *comp_prev;
	struct comp_token_list *rnh_comp_token_list;
	struct rnh_t *tokq_next, *tokq_prev;
	struct rnh_t *derq_next, *derq_prev;
	// Walk steps of the whole member tree (an upper bound: a composite
	// that other composites hold never grows), and how many composites
	// hold this one as a member.
	uint32_t rnh_comp_weight;
	uint32_t rnh_comp_parents;
};

// An untagged composite record.
struct rnh_comp_rec {
	struct rnh_t common;
	struct rnh_comp_base comp;
};

// The decoded items of a request as rnh_comp_setup_parms copies them;
// a null pointer is an absent item.
struct rnh_comp_parms {
	const uint32_t *nh_ids;
	uint32_t num_nhs;
	bool has_nh_list;
	const uint16_t *func;
	const uint32_t *derived;
	uint32_t num_derived;
	bool has_derived;
	const uint32_t *derived_tokens;
	uint32_t num_derived_tokens;
	bool has_derived_tokens;
	const uint8_t *opaque;
	uint32_t opaque_len;
	bool has_opaque;
	const uint16_t *filter_idx;
	const uint8_t *policers;          // 7-byte entries
	uint32_t num_policers;
	bool has_policers;
	const uint32_t *protected_pfe;
	uint32_t num_protected;
	bool has_protected;
	const uint32_t *hkey;
	const uint8_t *evh_rewrite;       // 20 bytes
	const uint8_t *vxlan;             // NHC_VXLAN_SIZE bytes
	const struct rnh_comp_vxlan_lb *vxlan_lb;
};

extern int debug_rnh_comp;
extern int rnh_comp_type;
extern uint32_t comp_tag_nh_reqs;

// Accessors.
struct rnh_comp_base *rnh_comp_get_variable_loc_start(const struct rnh_t *nh);
void rnh_comp_get_variable_token_list(const struct rnh_t *nh, struct comp_token_list **out);
uint16_t rnh_comp_get_func(const struct rnh_t *nh);
uint8_t rnh_comp_get_nhsubtype(const struct rnh_t *nh);
struct rnh_comp_block *rnh_comp_get_nh_list(const struct rnh_t *nh);
uint32_t rnh_comp_get_derived_num_nhs(const struct rnh_t *nh);
struct rnh_t *rnh_comp_get_nth_component(const struct rnh_t *nh, uint32_t n);
uint32_t rnh_comp_get_vxlan_rvtep_ifl_index(const struct rnh_t *nh);
bool rnh_is_composition_chain_nh(const struct rnh_t *nh);
// A next hop that sends a packet on: of kind 2 to 7 but not an indirect
// one over a multi-route next hop, or a composition chain.
bool rnh_sends_on(const struct rnh_t *nh);
bool rnh_is_composition_mcast(const struct rnh_t *nh);
bool rnh_is_composite_zvf_forward(const struct rnh_t *nh);
bool rnh_comp_is_kernel_managed(const struct rnh_t *nh);   // functions 3 and 4

// The member walks of one composite visit at most this many next hops.
inline constexpr uint32_t NHC_MAX_WALK = 4096;
uint32_t rnh_comp_walk_weight(uint16_t func, const uint32_t *ids, uint32_t n, const struct rnh_comp_block *derived);
void rnh_comp_parents_adjust(const struct rnh_comp_block *l, int delta);

// Life cycle.
int rnh_comp_setup_parms(int op, struct rnh_t *nh, const struct rnh_comp_parms *parms);
int nh_comp_subnh_ref(uint32_t add_count, const uint32_t *add_ids, uint32_t del_count, const uint32_t *del_ids);
int check_nh_ids(const uint32_t *ids, uint32_t count);
void rnh_comp_free(struct rnh_t *nh);
// Packets the routing engine sends through a composite: to the platform's
// composite output, the label layer's chain sender, or discarded. The
// senders are registration points (null: none).
int rnh_comp_output(struct rnh_t *nh, void *m, int flags);
// The senders of a family's multicast composites (null: discarded).
void rnh_comp_mcast_output_register(uint8_t af, rnh_output_t output);
// Through the sender of family af (discarded, EOPNOTSUPP, without one).
int rnh_comp_mcast_send(uint8_t af, struct rnh_t *nh, void *m);
extern int (*rnh_comp_platform_output)(struct rnh_t *nh, void *m);
extern int (*rnh_comp_tag_send_chain)(struct rnh_t *nh, void *m);
// A composite's layer-2 rewrite as its owner stores it (host order); the
// header it makes is 18 bytes with a VLAN protocol or tag, else 14.
struct cnh_l2rewrite {
	uint8_t dst[6];
	uint8_t src[6];
	uint16_t vlan_proto;
	uint16_t vlan_tag;
	uint16_t ether_type;
};
static_assert(sizeof(struct cnh_l2rewrite) == 18);
// The packet tag (cookie 0) holding the offset of the layer-3 header, a
// 32-bit word.
inline constexpr int MTAG_L3_OFFSET = 50;
uint32_t cnh_l2rewrite_size(const struct cnh_l2rewrite *rw);
// Prepends the header: 0, EINVAL without a rewrite, ENOBUFS with the
// packet freed and *mp null when no room can be had.
struct mbuf;
int cnh_append_l2rewrite(const struct cnh_l2rewrite *rw, struct mbuf **mp);
int rnh_comp_traverse(struct rnh_t *nh, void *arg, int (*fn)(struct rnh_t *, void *));
int rnh_comp_send(uint32_t index, int op);
struct rnh_t *rnh_comp_get_fwding_nh(struct rnh_t *nh, int depth);
int is_diff_nhids(const struct rnh_comp_block *a, const struct rnh_comp_block *b, int type);
uint32_t uniq_nhids(const struct rnh_comp_block *a, const struct rnh_comp_block *b, uint32_t *out, uint32_t cap);

// Tagged composites: the label layer makes and keeps their label part.
// alloc: a record of the label part followed by comp_size bytes for the
// composite part, keyed by the label record, the first component and the
// label space; 0 with *nh new (not attached) or *existing a label next hop
// of that key, else an errno. release: the label layer lets go of a
// composite's label part (its key node and family entry). label_space:
// the words stored with it. Null procedures: no label layer, and a tagged
// request is refused.
struct rnh_comp_tag_procs_t {
	int (*alloc)(const uint8_t *tag, uint32_t uflags, struct iff_t *iff, uint32_t first, uint64_t label_space,
	    uint32_t comp_size, struct rnh_t **existing, struct rnh_t **nh);
	void (*release)(struct rnh_t *nh, uint32_t first);
	uint64_t (*label_space)(const struct rnh_t *nh);
};
extern struct rnh_comp_tag_procs_t rnh_comp_tag_procs;
// The tag bit the composite code sets in a label record's flags word.
inline constexpr uint32_t NHC_TAGT_F_COMP = 0x200;
void rnh_comp_tag_delete(struct rnh_t *nh, uint32_t first);
// The engines' label entries of a label record (value and three bytes
// each, at most NHC_MAX_TAG_ENTRIES) and the flags they add; null: the
// engines get no tag information.
struct rnh_comp_tag_entry {
	uint32_t value;
	uint8_t b[3];
};
inline constexpr uint32_t NHC_MAX_TAG_ENTRIES = 5;
extern void (*rnh_comp_gen_tags)(const uint8_t *tag, struct rnh_comp_tag_entry *out, uint32_t *count,
    uint64_t *flags);

// Requests (op 1 add, 2 change, 3 delete; others EOPNOTSUPP).
int rnh_comp_request(struct rnh_req_t *req, struct rnh_t *existing);
// The items of the kernel's own composite request from a parameter block,
// each only when the block has it (function, components, derived list,
// filter, opaque data, policers, the linked next hop when linked is not 0,
// hash key, VXLAN and VXLAN load-balancing records): the count written, at
// most RNH_COMP_REQINFO_ITEMS.
inline constexpr uint8_t RNH_COMP_REQINFO_ITEMS = 10;
uint8_t rnh_comp_prep_tlv_reqinfo(const struct rnh_comp_parms *p, uint32_t linked, struct rnh_msg_item *items);

// The forwarding-engine body (host order: little-endian words): a 20-byte
// header and TLVs {16-bit type, 16-bit value length, value padded to 4}.
// With buf null only *len is set; else at most *len bytes are written and
// *len becomes the bytes written.
int rnh_comp_prep_ipc(int op, const struct rnh_t *nh, uint8_t *buf, uint32_t *len);
uint8_t rnh_comp_af_to_proto(uint8_t af);
// The protocol code of chain composites (the download's family rule);
// null: the plain family table.
extern uint8_t (*rnh_comp_chain_proto)(const struct rnh_t *nh);

// The room a body TLV's value takes: its length padded to 4.
constexpr uint32_t rnh_comp_tlv_room(uint32_t vlen) { return (vlen + 3) & ~3u; }

// Body TLV types.
inline constexpr uint16_t NHC_TLV_NH_LIST = 1;
inline constexpr uint16_t NHC_TLV_FUNC = 2;
inline constexpr uint16_t NHC_TLV_DERIVED = 3;
inline constexpr uint16_t NHC_TLV_OPAQUE = 4;
inline constexpr uint16_t NHC_TLV_FILTER = 5;
inline constexpr uint16_t NHC_TLV_WORDS = 6;
inline constexpr uint16_t NHC_TLV_POLICER = 9;
inline constexpr uint16_t NHC_TLV_TOKENS = 12;
inline constexpr uint16_t NHC_TLV_PFE_LIST = 14;
inline constexpr uint16_t NHC_TLV_PROTECTED = 15;
inline constexpr uint16_t NHC_TLV_DERIVED_TOKENS = 16;
inline constexpr uint16_t NHC_TLV_TAG_INFO = 18;
inline constexpr uint16_t NHC_TLV_HKEY = 20;
inline constexpr uint16_t NHC_TLV_EVH_REWRITE = 22;
inline constexpr uint16_t NHC_TLV_VXLAN = 23;
inline constexpr uint16_t NHC_TLV_VXLAN_LBNH = 24;
inline constexpr uint32_t NHC_IPC_HDR = 20;

#endif
