#ifndef _NET_RNH_H_
#define _NET_RNH_H_

// Next hops: the common record (rnh_t), its index space, its life cycle,
// the shared processing of next hops that several daemons add, and the
// request entry that daemons reach through the routing socket.
//
// Locks: none of its own. Every field is guarded by the routing-socket
// request serialisation or Giant; reference counts that adders change are
// updated with interrupts disabled because packet paths read them.
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_RTNEXTHOP);
MALLOC_DECLARE(M_NH_IDX_TRACKING);
MALLOC_DECLARE(M_RNH_IFF_LIST);

// Next-hop kinds (rnh_type).
#define NH_KIND(name, value) inline constexpr uint8_t name = value;
#include "sys/sys/abi/nexthop.def"

// rnh_kflags
inline constexpr uint32_t RNHKF_PRIVATE = 0x1;
inline constexpr uint32_t RNHKF_HOME_CHECK = 0x2;
inline constexpr uint32_t RNHKF_MASTER_DELETED = 0x4;
inline constexpr uint32_t RNHKF_REP_ADD_OK = 0x8;
inline constexpr uint32_t RNHKF_RTB_REF = 0x10;
inline constexpr uint32_t RNHKF_IS_TAG = 0x20;
inline constexpr uint32_t RNHKF_OWNER_DELETED = 0x40;
inline constexpr uint32_t RNHKF_MC_COMP_EXEMPT = 0x80;
inline constexpr uint32_t RNHKF_AF_FIXED = 0x100;
inline constexpr uint32_t RNHKF_ADDERS = 0x200;
// Made by each engine itself (derived next hops): the master never sends
// it to the backup, so a replica never parks it for a delete that will not
// come.
inline constexpr uint32_t RNHKF_NEVER_PARK = 0x800;
inline constexpr uint32_t RNHKF_DERIVED_ASSOC = 0x40000;
inline constexpr uint32_t RNHKF_COMP_PENDING = 0x80000;
inline constexpr uint32_t RNHKF_TAG_KEEP_IFF = 0x100000;
inline constexpr uint32_t RNHKF_CHASSIS_LOCAL = 0x1000000;
inline constexpr uint32_t RNHKF_TOKEN_ASSOC = 0x2000000;
inline constexpr uint32_t RNHKF_DEL_SETS_RELEASED = 0x8000000;
inline constexpr uint32_t RNHKF_DUP_QUEUED = 0x20000000;

// rnh_flags
inline constexpr uint16_t RNHF_NO_IFF_RELEASE = 0x2;
inline constexpr uint16_t RNHF_RELEASED = 0x4;
// A discard or container next hop (kinds 0 and 8) that stands for the
// unit its route's value word names: that unit, or with 0x10 its family.
inline constexpr uint16_t RNHF_ROUTE_UNIT = 0x8;
inline constexpr uint16_t RNHF_ROUTE_FAMILY = 0x10;
inline constexpr uint16_t RNHF_DETACHED = 7;

// rnh_uflags
inline constexpr uint32_t RNHUF_AF_FIXED = 0x8;
inline constexpr uint32_t RNHUF_IGNORE_HINTS = 0x20;

// Scopes (rnh_alloc2) and range kinds (index space).
inline constexpr int RNH_SCOPE_PUBLIC = 0;
inline constexpr int RNH_SCOPE_PRIVATE = 1;
inline constexpr int RNH_SCOPE_CHASSIS_LOCAL = 2;
inline constexpr int RNH_SCOPE_PRIVATE_IRI = 3;

inline constexpr uint8_t NHID_RANGE_RESERVED = 1;
inline constexpr uint8_t NHID_RANGE_PRIVATE = 2;
inline constexpr uint8_t NHID_RANGE_REGULAR = 4;
inline constexpr uint8_t NHID_RANGE_EXTENDED = 8;
inline constexpr uint8_t NHID_RANGE_PUBLIC = 12;
inline constexpr uint8_t NHID_RANGE_CHASSIS_LOCAL = 16;
inline constexpr uint8_t NHID_RANGE_ANY = 31;
inline constexpr uint8_t NHID_RANGE_PRIVATE_IRI = 32;
inline constexpr uint8_t NHID_RANGE_NONE = 255;

// Invalid markers: 0x3fffff00 | reason.
inline constexpr uint32_t NHID_INVALID_BASE = 0x3fffff00;
inline constexpr uint8_t NHID_INV_EXT_TOP = 1;
inline constexpr uint8_t NHID_INV_DELETED = 2;
inline constexpr uint8_t NHID_INV_COMP_TOKEN = 3;
inline constexpr uint8_t NHID_INV_RE_MSG = 4;
inline constexpr uint8_t NHID_INV_CONT_CHILD = 5;
inline constexpr uint8_t NHID_INV_APP = 6;
inline constexpr uint8_t NHID_INV_FIB_LOC = 7;

// Label descriptor of the label layer, carried right after the common
// part of a tagged next hop.
inline constexpr uint32_t RNH_TAG_SIZE = 23;
inline constexpr uint32_t RNH_TAG_OP = 16;
inline constexpr uint32_t RNH_TAG_COUNTS = 18;
inline constexpr uint32_t RNH_TAG_DATA_PTR = 19;
// What the label layer keeps behind the common part of a tagged next hop:
// the descriptor and its key fields. A kind's own part follows it.
inline constexpr uint32_t RNH_TAG_PART_SIZE = 48;

struct rtentry;
struct rnh_token_list;
struct rnh_opaque;
struct rnh_t;

// A next hop's output routine (next hop, packet, flags): it consumes the
// packet. Flags bit 0 (RNH_OUT_FORWARD) marks a packet being forwarded, so
// that the link's output applies the forwarding checks (a packet too big
// to fragment is answered to its sender); chained next hops hand the flags
// on unchanged.
using rnh_output_t = int (*)(struct rnh_t *, void *, int);
inline constexpr int RNH_OUT_FORWARD = 0x1;
inline constexpr int RNH_OUT_LOCAL = 0x2;    // a packet of this engine's own, or held and sent later

struct rnh_t {
	struct rtentry *rnh_rt;
	rnh_output_t rnh_output;
	void (*rnh_nhfree)(struct rnh_t *);
	uint32_t rnh_kind_word0;
	struct iff_t *rnh_iff;
	const uint8_t *rnh_addr;           // socket address; byte 1 is the family
	void *rnh_llinfo;
	uint32_t rnh_refcnt;
	uint32_t rnh_index;
	uint32_t rnh_gen;
	uint8_t rnh_type;
	uint8_t rnh_type_reported;
	uint16_t rnh_flags;
	uint8_t rnh_af;
	uint8_t rnh_pad0;
	uint8_t rnh_pfe;
	uint8_t rnh_lr_id;
	void *rnh_ifstate;
	uint32_t rnh_kind_words[3];
	uint16_t rnh_rtb_index;
	uint16_t rnh_adder_pattern;
	uint64_t rnh_fwd_flags;
	uint32_t rnh_kflags;
	uint32_t rnh_size;                 // bytes allocated (bounds the label data)
	uint32_t rnh_subnh_index;
	uint32_t rnh_msg_words[2];
	uint32_t rnh_ifl_index;
	uint32_t rnh_sec_ifl_index;
	uint32_t rnh_hw_id;
	uint32_t rnh_uflags;
	uint32_t rnh_flabel;               // forwarding label, set by the label allocator's callers
	uint32_t rnh_filter_index;         // the daemon's firewall filter for it, 0 none (not the LI kinds')
	struct rnh_opaque *rnh_opaque;
	void *rnh_assoc;
	struct rnh_token_list *rnh_token_list;
	// What the next hop sent: as a member of a sample next hop or of an
	// IPv6 next-hop list, and the routing engine's own IPv6 packets.
	uint32_t rnh_pkts;
	uint64_t rnh_bytes;
};

// Opaque record: type, length, a reserved word, then the data.
struct rnh_opaque {
	uint16_t type;                     // 0 daemon data, 2 saved discard record
	uint16_t len;
	uint32_t reserved;
	// data follows
};
inline constexpr uint16_t RNH_OPAQUE_DAEMON = 0;
inline constexpr uint16_t RNH_OPAQUE_DISCARD = 2;
inline constexpr uint32_t RNH_OPAQUE_MAX = 1024;

// The saved discard record of a detached next hop.
struct rnh_saved_discard {
	struct rnh_opaque hdr;
	struct ifl_t *ifl;
	struct iff_t *iff;
	void *llinfo;
	rnh_output_t output;
	const uint8_t *addr;
	const struct iff_procs_t *procs;
	uint32_t ifl_index;
	uint32_t ifl_word;
	uint32_t iff_word;
	uint16_t prev_opaque;
	uint8_t af;
	uint8_t type;
	char ifd_name[IFD_NAMELEN];
};

// Forwarding-engine hint record.
struct rnh_pfe_info {
	uint32_t reserved0;
	uint8_t af;
	uint32_t ifl_index;
	uint8_t pfe;
	uint32_t reserved1;
};

// Decoded next-hop message as the message layer hands it over.
struct rnh_msg_item {
	uint32_t id;
	uint32_t len;                      // bytes at data
	uint64_t value;                    // scalar value of the item
	uint32_t aux;                      // second scalar (hint byte, sub-next-hop index)
	const void *data;
};

struct rnh_msg {
	uint8_t lr_id;
	uint32_t flags;                    // 0x200 replicated add/change, 0x2000 container
	uint8_t nitems;
	const struct rnh_msg_item *items;
};

inline constexpr uint32_t RNH_MSGF_REPL = 0x200;
inline constexpr uint32_t RNH_MSGF_CONT = 0x2000;
inline constexpr uint32_t RNH_MSGF_0X8 = 0x8;

inline constexpr uint32_t RNH_ITEM_OPAQUE = 0x2000001;
inline constexpr uint32_t RNH_ITEM_AF = 0x2000003;
inline constexpr uint32_t RNH_ITEM_IFL = 0x2000004;
inline constexpr uint32_t RNH_ITEM_ADDERS = 0x2000005;
inline constexpr uint32_t RNH_ITEM_GEN = 0x200000c;
inline constexpr uint32_t RNH_ITEM_VID = 0x2000019;
inline constexpr uint32_t RNH_ITEM_TOKEN_HINT = 0x200001d;
inline constexpr uint32_t RNH_ITEM_SUBNH = 0x2000007;          // a VLAN next hop's sub-next-hop
inline constexpr uint32_t RNH_ITEM_SUBNH_TOKENS = 0x200001f;

const struct rnh_msg_item *rnh_msg_find(const struct rnh_msg *msg, uint32_t id);
struct rnh_opaque *rnh_opaque_from_item(const struct rnh_msg_item *it, const char *who, int *error);

// Additional information of a request: 144 {type, id, value} entries.
inline constexpr uint32_t RTCB_ADDI_ENTRIES = 144;
struct rtcb_addi_entry {
	uint32_t type;
	uint32_t id;
	uint32_t value;
};

// Envelope items; id 104 carries object arrays.
inline constexpr uint32_t ENV_ITEM_OBJ_ARRAY = 104;
struct rnh_env_item {
	uint32_t id;
	uint32_t count;
	const struct rtcb_addi_entry *entries;
};
struct rnh_envelope {
	uint32_t nitems;
	const struct rnh_env_item *items;
};

// The next-hop fields of the routing-socket control block of the request
// being served (current_rtcb). The routing socket owns the block.
struct rnh_rtcb {
	uint8_t rtcb_type;                 // 2: next-hop request
	uint8_t rtcb_op;
	uint8_t rtcb_addi_present;
	uint8_t rtcb_adder;
	uint32_t rtcb_flags;               // 0x10: validate logical-router ids
	struct rtcb_addi_entry *rtcb_addi;
	struct rtcb_addi_entry rtcb_addi_store[RTCB_ADDI_ENTRIES];
	// replicated tokens of this request
	uint32_t rtcb_tok_index;
	uint32_t rtcb_tok_len;
	const void *rtcb_tok;
	uint32_t rtcb_tok_hint_word;
	uint8_t rtcb_tok_hint_val;
	uint32_t rtcb_subnh_index;
	uint32_t rtcb_subnh_len;
	const void *rtcb_subnh_tok;
	// the information items of the next-hop request being served
	const struct rnh_msg *rtcb_info;
};
inline constexpr uint8_t RTCB_TYPE_NH = 2;
inline constexpr uint32_t RTCB_F_LRID_VALIDATE = 0x10;

inline constexpr uint32_t ADDI_NHINDEX_FIRST = 0;
inline constexpr uint32_t ADDI_NHINDEX_SECOND = 1;
inline constexpr uint32_t ADDI_AUX = 6;
inline constexpr uint32_t ADDI_HW_ID = 73;
inline constexpr uint32_t ADDI_GEN = 74;
inline constexpr uint32_t ADDI_AUX2 = 143;

// Next-hop request record.
struct rnh_req_t {
	int32_t rnh_req_op;
	uint32_t rnh_req_index;
	uint32_t rnh_req_ifl_index;
	uint8_t rnh_req_af;
	uint8_t rnh_req_type;
	uint8_t rnh_req_subtype;
	uint8_t rnh_req_pad0;
	uint16_t rnh_req_flags;
	uint16_t rnh_req_pad1;
	uint32_t rnh_req_uflags;
	uint32_t rnh_req_kflags;
	const uint8_t *rnh_req_gateway;
	uint8_t rnh_req_sample_sel;        // sample name length in 4-byte words
	const void *rnh_req_sample_arg;    // and the name
	uint16_t rnh_req_sample_len;       // bytes at rnh_req_sample_arg
	uint16_t rnh_req_rtb_index;
	void *rnh_req_info;
	uint8_t rnh_req_info_sel;
	uint16_t rnh_req_info_len;
	uint8_t rnh_req_fwd_type;
	const uint8_t *rnh_req_tag;
	uint32_t rnh_req_aux;
	uint32_t rnh_req_agg_index;
	uint32_t rnh_req_agg_member;
	uint32_t rnh_req_sec_ifl;
	uint32_t rnh_req_adder;
	struct rnh_t **rnh_req_result;
	const struct rnh_msg *rnh_req_msg;
	uint8_t rnh_req_allow_composites;
	uint8_t rnh_req_pfe;
	uint8_t rnh_req_af_override;
	uint32_t rnh_req_hw_id;
	uint16_t rnh_req_tgt_rtb_index;
	uint32_t rnh_req_raw_len;
	const void *rnh_req_raw;
	uint32_t rnh_req_tokens_len;
	const void *rnh_req_tokens;
	uint32_t rnh_req_aux2;
	uint32_t rnh_req_fwd_index;   // the master's index of an indirect's forwarding next hop
};

inline constexpr int RNH_OP_ADD = 1;
inline constexpr int RNH_OP_CHANGE = 2;
inline constexpr int RNH_OP_DELETE = 3;
inline constexpr int RNH_OP_GET = 4;
inline constexpr int RNH_OP_GETNEXT = 5;
inline constexpr uint16_t RNH_REQF_DISCARD = 0x2;
inline constexpr uint16_t RNH_REQF_REPL_DELETE = 0x4;

extern uint32_t ifstate_all_clients_mask;   // the ifstate chain's (lib/libifstate)
inline constexpr int IFF_PROC_SUBNH_CHANGE = IFFP_SUBNH_CHANGE;
bool rnh_iff_has_subnh_change(const struct iff_t *iff);
// A next-hop request's sub-next-hop item (or a replica's withdrawal) moves
// a VLAN unit's next hop to a new sub-next-hop and re-derives its token:
// the kind table's default iff_subnh_change (the bridging code's).
int rnh_subnh_change_request(struct rnh_t *nh, const struct rnh_msg *msg);

// Unicast request arguments.
struct rnh_unicast_args {
	int32_t op;
	uint16_t rtb_index;
	uint8_t af;
	uint32_t index;
	uint32_t ifl_index;
	void *info;
	uint8_t info_sel;
	uint16_t req_flags;
	uint32_t uflags;
	const uint8_t *gateway;
	const uint8_t *tag;
	uint32_t agg_index;
	uint32_t agg_member;
	uint32_t sec_ifl;
	uint8_t lr_id;
	uint32_t adder;
	struct rnh_t *existing;
	struct rnh_t **result;
	const struct rnh_msg *msg;
	struct rnh_req_t *req;
};

inline constexpr uint32_t RNHUF_COPY_400 = 0x400;
inline constexpr uint32_t RNHUF_GROUP = 0x1e0fc000;
inline constexpr uint32_t RNHUF_REPORTED_200 = 0x200;
inline constexpr uint32_t RNHUF_HWID = 0x100;

// ---------------------------------------------------------------------
// Registration points. Every slot may be empty.

// The routing socket and its ifstate records of next hops. The table
// starts as no-ops and registration fills every slot left empty with its
// no-op: the rights slots (op_ok, sync_op_ok, filter_sync) then refuse, as
// a request without a routing socket to vouch for it is not allowed.
// ifstate_held says whether the filler named an ifstate_detach: without
// one no ifstate record holds a deleted next hop for the clients, and it is
// freed at once.
struct rnh_rts_ops {
	struct rnh_rtcb *(*current)(void);
	int (*op_ok)(struct rnh_rtcb *, int scope, int op);                 // non-zero: allowed
	int (*sync_op_ok)(struct rnh_rtcb *, int scope, int op, struct rnh_t *, int filter);
	int (*filter_sync)(struct rnh_rtcb *, struct rnh_t *, int filter);  // non-zero: passes
	int (*read_mode)(struct rnh_rtcb *);
	int (*ifstate_attach)(struct rnh_t *);
	int (*ifstate_change)(struct rnh_t *, uint32_t mask, int mode);     // mode 0: selective change
	void (*ifstate_detach)(struct rnh_t *);
	int (*ifstate_add_with_mode)(struct rnh_t *, int mode, int value);
	int (*ifstate_change_pending)(struct rnh_t *);   // some client still has add/change pending
	int (*ifstate_insert_duplicate)(struct rnh_t *); // duplicate record after the next hop's own
	void (*nhreport)(int op, struct rnh_t *);
	// The interface-address item of the next-hop request (ifaddr_nh) or
	// route request (ifaddr_rt) being handled: 1 with its bytes, else 0.
	int (*ifaddr_nh)(const uint8_t **addr, uint32_t *len);
	int (*ifaddr_rt)(const uint8_t **addr, uint32_t *len);
	// The link-layer rewrite bytes of the next-hop request being handled
	// (their count; 0 without).
	uint32_t (*rewrite_nh)(const uint8_t **bytes);
	// A line for the ifstate trace ring (an event record); a no-op: none kept.
	void (*trace)(const char *text);
	bool ifstate_held;   // set by registration
};
extern struct rnh_rts_ops rnh_rts_hooks;
extern int rts_nhlisteners;
extern int rts_ifstate_dup_nh;
void rnh_rts_ops_register(const struct rnh_rts_ops *ops);

// Next-hop kinds, the route layer and the forwarding-engine download that
// these files call into. Empty kind slots refuse with EOPNOTSUPP. The
// notices (engine interest and pre-operation, resource use, backup indexes,
// association events, table and tag records, token release) and
// rt_pfe_agg_child_nh start as no-ops, and registration fills those left
// empty; the other slots stay empty until their owners fill them, an empty
// one refusing or skipping as its caller says.
struct rnh_kind_ops {
	int (*rt_nhfind_params)(uint16_t rtb, uint8_t af, struct rnh_unicast_args *args);
	int (*get_rt_unicast_request_scope)(uint16_t rtb, uint8_t af, uint32_t ifl_index,
	    const uint8_t *gateway, uint8_t sel, const uint8_t *tag, int *scope);
	int (*rnh_cont_request)(int op, uint32_t ifl, uint32_t index, const struct rnh_msg *,
	    uint32_t sec_ifl);
	int (*rnh_cont_discard_nh_request)(int op, uint32_t index, const struct rnh_msg *, int flag);
	int (*rnhagg_request)(int op, uint32_t index, uint32_t agg_index, uint32_t ifl,
	    uint32_t member);
	int (*get_nh_oam_sid)(uint32_t *sid, const struct rnh_msg *);
	int (*rnh_sid_handler)(int op, struct rnh_t *, uint32_t sid, uint32_t adder);
	int (*rnh_sid_supported)(void);
	int (*rnh_mc_uc_token_alloc_rep)(struct rnh_t *, uint32_t *id);
	// other kinds: (request, existing) -> errno
	int (*kind_request[32])(struct rnh_req_t *, struct rnh_t *existing);
	// table kind on delete: -1 hands the next hop back to the common delete
	// multicast: the existing next hop is a standby
	int (*mnh_is_standby)(struct rnh_t *);
	// composite: whether a daemon may change a multicast composite
	int (*comp_mod_supported)(int op, int hint, struct rnh_t *existing, int replicated_flag);
	// member walk of kinds 3, 4, 5 and 24: fn on each member, stop at non-zero
	int (*members_walk)(struct rnh_t *, int (*fn)(struct rnh_t *, void *), void *arg);
	// the same by kind; a kind's own walk comes before the shared one
	int (*members_walk_kind[32])(struct rnh_t *, int (*fn)(struct rnh_t *, void *), void *arg);
	// forwarding engines
	uint64_t (*rt_pfe_get_nh_flags)(struct rnh_t *, uint32_t ifl_index, uint8_t af);
	void (*rt_pfe_nh_ifstate_pre_op)(struct rnh_t *, int op);
	// the IRB container table: a MAC move of the next hop of that index
	// behind the layer-2 unit seen (on the backup), 1; else 0
	int (*rnh_cont_is_mac_move_detected)(uint32_t l2unit, uint32_t index);
	void (*rt_pfe_set_rnh_interesting)(struct rnh_t *, int on);
	int (*rt_pfe_agg_child_nh)(struct rnh_t *);
	void (*rt_pfe_agg_cnh_set_pfe)(struct rnh_t *, uint8_t pfe);
	void (*rnh_rusage_update)(struct rnh_t *, int op);
	void (*nhack_backup_idx_invalidate)(uint32_t index, int flag);
	void (*nhack_backup_idx_in_use)(uint32_t index);
	// associations, composite pending list and route-table references
	int (*comp_pending_list_remove)(struct rnh_t *);
	int (*derived_nhs_assoc_terminate)(struct rnh_t *);
	int (*token_list_assoc_terminate)(struct rnh_t *);
	void (*assoc_delete_event_all)(struct rnh_t *, int a, int b);
	int (*assoc_terminate_on_detach)(struct rnh_t *);   // member-change event of its unit
	void (*rt_table_unref)(uint16_t rtb_index, uint8_t af);
	// label layer
	void (*tag_nh_iff_record_allocation)(struct rnh_t *);
	void (*tag_nh_iff_record_delete_nh)(struct rnh_t *);
	// version ids of indirect next hops
	uint32_t *(*indr_version_id)(struct rnh_t *);
	// released tokens of a never-attached next hop (hardware token slot 37)
	void (*hw_token_release)(uint32_t index, uint32_t hw_id, int valid_tag);
	// family release slot (iff_procs slot 7) and the call of the sub-next-hop
	// change slot (12) of a family whose procedure table has one
	int (*iff_nh_release)(struct rnh_t *);
	int (*iff_subnh_change)(struct rnh_t *, const struct rnh_msg *);
};
extern struct rnh_kind_ops rnh_kind_hooks;
void rnh_kind_ops_register(const struct rnh_kind_ops *ops);

// Platform values of the next-hop index space and the token hook.
struct rnh_platform_t {
	uint32_t nres;               // reserved next hops
	uint32_t npriv;              // private next hops
	uint32_t maxidx;             // 0: 0x1fffe
	uint32_t extended_base;      // 0: the base table's maxindex
	uint8_t ext_top_guard;       // refuse extended indexes in the top 65536
	int (*token_init)(struct rnh_t *, uint32_t len, const void *data, uint32_t *out,
	    const void *hint);
};
struct rnh_platform_t *rnh_platform(void);

// Neighbouring services (aggregates, bridging, peer manager).
struct rnh_nbr_ops {
	uint32_t (*agg_num_child_links)(struct ifl_t *, uint64_t *links, uint32_t *count, int);
	struct rnh_t *(*bridge_l2nhfind)(struct rnh_t *);
	void (*re_msg_replication_info)(int reason);
	bool aggregates;   // set by registration: the filler counts member links
};
extern struct rnh_nbr_ops rnh_nbr_hooks;
void rnh_nbr_ops_register(const struct rnh_nbr_ops *ops);

// ---------------------------------------------------------------------
// Engine state.
bool rnh_is_replicated(void);      // IS_REPLICATED
// A neighbour of a public family on a mirroring engine follows the master:
// it is neither asked for nor expired here.
inline bool rnh_replica_owned(const struct iff_t *iff)
{
	return rnh_is_replicated() && !(iff != nullptr && (iff->iff_kflags & IFF_KF_PRIVATE));
}
bool rnh_is_global_master(void);
struct rnh_rtcb *rnh_current_rtcb(void);

// Index space.
extern struct itable32 *rnhtable, *rnhtable_ext, *rnhtable_invalid;
extern uint32_t private_range_rnhs;
extern uint32_t rnhtable_public_entry_start;
extern uint32_t allowed_non_iri_priv_nhs_percent;
extern uint32_t max_nh_idx_tracking_entries;
extern int nh_idx_token_tracking_enabled;

struct nhid_owner {
	uint8_t owner_id;
	void *owner_data;
};

struct nh_idx_tracking_entry {
	int32_t sec;
	int32_t usec;
	uint8_t table;
	uint8_t op;
	uint8_t replicated;
	uint8_t range;
	uint32_t index;
	uint32_t data;
	uintptr_t stack[20];
};
extern struct nh_idx_tracking_entry *nh_idx_tracking_entries;
extern uint32_t nh_idx_tracking_write_index, nh_idx_tracking_wrap_cnt;

void nhid_init(uint32_t nres, uint32_t npriv);
void nhid_set_maxidx(uint32_t maxidx);
int nhid_set_num_chassis_locals(uint32_t n);
int nhid_add_range(uint32_t base, uint32_t nres, uint32_t npriv, uint32_t nlocal);
int nhid_alloc_idx(void *object, uint32_t *out, uint8_t kind);
int nhid_insert_idx(void *object, uint32_t index);
void nhid_remove_idx(uint32_t index);
void nhid_invalidate_idx(uint8_t reason, uint32_t index);
void *nhid_lookup_idx(uint32_t index);
uintptr_t nhid_lookup_idx_exact(uint32_t index);
void *nhid_getnext_idx(const uint32_t *after, uint32_t *out, uint8_t kind);
int nhid_invalid_alloc(struct nhid_owner *owner, uint32_t *index, uint8_t kind);
struct nhid_owner *nhid_invalid_delete(uint32_t index);
uint32_t nhid_get_public_base(void);
uint32_t nhid_get_public_end(void);
uint32_t nhid_get_extended_base(void);
uint32_t nhid_get_rnhtable_maxindex(void);
uint32_t nhid_get_rnhtable_ext_maxindex(void);
uint32_t nhid_get_rnh_maxindex(void);
uint32_t nhid_get_rnh_max_public_entry(void);
void nhid_get_index_range(void (*cb)(void *, int, uint32_t, uint32_t), void *arg, uint8_t kind);
const char *nhid_range_to_string(uint8_t kind);
uint8_t nhid_map_to_itable32_range(uint8_t kind);
void nh_idx_tracking_entry_add(uint8_t table, uint8_t op, uint32_t index, uint8_t range,
    uint32_t data);
void nh_idx_token_tracking_entry_add(uint8_t op, uint32_t index, const struct rnh_token_list *l);
// The two words of net.nhid_table_indexes.
void nhid_table_indexes(uint32_t out[2]);

// The token list as far as the index tracking reads it (its owner fills it).
struct rnh_token_list {
	uint32_t count;
	const uint32_t *tokens;            // network byte order
	uint32_t flags;
	uint32_t token_len;                // bytes in use (the dummy token hooks)
};

// Record and life cycle.
extern uint32_t rnh_generation;
extern int rnh_frozen;
extern struct itable32 *rnhnoreftable;
extern uint32_t rnh_pplb_hashseed;
extern int route_private_rnh;

struct rnh_t *rnh_alloc2(uint32_t size, uint32_t index, int scope);
struct rnh_t *rnh_alloc(uint32_t size);
struct rnh_t *rnh_alloc2_with_tag(uint32_t size, uint32_t index, int scope, int extended);
// A family's own next hop (iff_nh) of the kind and output given, made at
// index (0: a free one) in scope, held by the family for its life: 0 or
// ENOMEM (nothing kept).
int rnh_iff_own_nh(struct iff_t *iff, uint32_t index, int scope, uint8_t type, rnh_output_t output,
    struct rnh_t **out);
// A neighbour family's interface next hop: one unicast next hop standing
// for the family as a whole (it sends nothing itself), made on first ask
// and kept in iff_nh until the family goes; req_flags are the request's,
// kflags and fwd_flags the family's marks on it. 0 with *out, or an errno
// (nothing kept). who names the caller in the log.
int rnh_iff_intf_nh(struct rtb *rtb, struct iff_t *iff, uint16_t req_flags, uint32_t kflags, uint64_t fwd_flags,
    bool hw_id, const char *who, struct rnh_t **out);
// A family's own next hop, made by its caller, attached and kept in
// iff_nh with the family's reference: 0, or ENOMEM (the record is freed).
int rnh_iff_own_nh_keep(struct iff_t *iff, struct rnh_t *nh, struct rnh_t **out);
// The family lets its own next hop go (its delete, or the family's nhfree).
void rnh_iff_own_nh_release(struct iff_t *iff);
// A family's nhfree of a plain next hop: the family's own one goes with
// the family's reference, any other is detached (null: nothing).
void rnh_iff_nhfree(struct rnh_t *nh);
int rnh_index_alloc(struct rnh_t *nh, uint32_t index, uint8_t range);
// A replica numbers no public next hop itself: index 0 for one of scope
// other than private is refused with EINVAL, logged as who and the unit;
// else 0.
int rnh_replica_index_check(uint32_t index, int scope, const char *who, uint32_t ifl_index);
int rnh_attach(struct rnh_t *nh);
int rnh_selective_change(struct rnh_t *nh, uint32_t mask);
void rnh_detach(struct rnh_t *nh);
void rnh_firstref(struct rnh_t *nh);
void rnh_noref(struct rnh_t *nh);
void rnh_noref_cleanup(void);
void rnh_delete(struct rnh_t *nh);
void rnh_free(struct rnh_t *nh);
// The ifstate layer's notice that a deleted next hop's record is freed:
// the index its invalid marker held is released.
void rnh_ifstate_freed(uint32_t index, const struct rnh_token_list *tokens);
int rnh_alloc_dead_nexthop(uint16_t rtb, uint32_t index, struct rnh_t **out);
int rnh_alloc_dead_nexthop_given_size(uint16_t rtb, uint32_t index, uint32_t size,
    struct rnh_t **out);
void rnh_initailize_dead_next_hop(struct rnh_t *nh, uint16_t rtb);
void rnh_save_discard(struct rnh_t *nh);
void rnh_freeze(void);
void rnh_unfreeze(void);
int rnh_walk(int (*cb)(void *, struct rnh_t *), uint8_t range, void *arg);
int rnh_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *));
// How deep next hops may nest (a next hop without members is 1 deep): lists
// and indirect next hops deeper are refused, and walks stop there.
inline constexpr uint32_t RNH_MAX_NEST = 16;
uint32_t rnh_nest_depth(const struct rnh_t *nh);
// 0, or EINVAL with the reason logged for who when depth is past the bound.
int rnh_nest_check(const char *who, uint32_t depth);
int rnh_ref_take(struct rnh_t *nh);        // one reference, interrupts disabled
void rnh_ref_drop(struct rnh_t *nh);       // and rnh_noref at 0 when released
// The owner's delete of a next hop it made: marked deleted (marked runs
// then, when given) and the creation reference dropped. A second delete is
// ENOENT on the master; on a replica it releases an unreferenced one.
int rnh_owner_delete(struct rnh_t *nh, void (*marked)(struct rnh_t *));
// A next hop a failed request found or made and nothing holds goes
// through the no-reference cleanup.
void rnh_release_unheld(struct rnh_t *nh);
void rnh_release_unheld_all(struct rnh_t *const *nhs, uint32_t n);
int ifoutput_discard(struct rnh_t *nh, void *m, int flags);
// The kind record T of a next hop of the kind whose release routine is
// free_fn (a record of another module's with the same kind byte is not
// one), or null.
template <typename T>
inline T *rnh_kind_record(struct rnh_t *nh, uint8_t kind, void (*free_fn)(struct rnh_t *))
{
	return nh != nullptr && nh->rnh_type == kind && nh->rnh_nhfree == free_fn ? reinterpret_cast<T *>(nh) : nullptr;
}
bool rnh_is_private(const struct rnh_t *nh);
bool rnh_is_chassis_local(const struct rnh_t *nh);
int rnh_get_scope(const struct rnh_t *nh);
uint8_t rnh_get_nhid_range(const struct rnh_t *nh);
bool rnh_needs_home_check(const struct rnh_t *nh);
uint8_t rnh_get_backup_rnh_type(const struct rtentry *rt, const struct rnh_t *nh, int repl);
bool nh_supports_version_id(const struct rnh_t *nh);
bool decoupled_rtnh_supported(uint8_t kind);
uint32_t rnh_pplb_get_hash_seed(void);
struct rnh_t *rnh_get_forwarding_nh(struct rnh_t *nh, int depth);
int rnh_get_af(const struct rnh_t *nh, uint8_t *af);
int rnh_traverse_dup_check(const struct rnh_t *candidate, const struct rnh_t *recorded);
// pre and post: 0 go on, 1 or 4 stop with it, 2 end here (no members, no
// post), 3 skip the members but run post.
int rnh_traversal(struct rnh_t *nh, void *arg, void *out,
    int (*pre)(struct rnh_t *, void *, void *), int (*post)(struct rnh_t *, void *, void *));
uint32_t *get_version_id_from_rnh(struct rnh_t *nh);
bool rnh_subnh_change_req_supported(uint32_t ifl_index, uint8_t af);
bool rnh_subnh_changed(struct rnh_t *nh);
int route_on_private_nh_get(void);
void route_on_private_nh_set(int on);

// Family next-hop lists. A listed next hop keeps this at the start of its
// kind part.
struct rnh_iff_link {
	void (*deleted)(struct rnh_t *);   // the family went away
	struct rnh_t *next;
	struct rnh_t **prevp;
};
struct rnh_iff_node;
int rnh_iff_add_nh(struct rnh_t *nh);
void rnh_iff_delete_nh(struct rnh_t *nh);
void rnh_iff_delete_notify(struct iff_t *iff);
struct rnh_iff_node *rnh_iff_find_list(uint32_t ifl_index, uint8_t af);
struct rnh_t *rnh_iff_list_head(const struct rnh_iff_node *node);

// Adders, label tags, version ids.
extern struct patroot *nh_adders_patroot;
extern struct itable16 *nh_adders_itable;
void rnh_adders_lookup_init(void);
uint64_t rnh_get_pattern_from_idx(uint16_t index);
int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *out, int may_sleep);
int rnh_update_adder_pattern_refcnt(uint16_t index, int delta);
uint32_t rnh_adder_pattern_refcnt(uint16_t index);
int set_nh_adder(struct rnh_t *nh, uint32_t adder, int may_sleep);
int clear_nh_adder(struct rnh_t *nh, uint32_t adder, int may_sleep);
bool is_nh_adder(const struct rnh_t *nh, uint32_t adder);
uint32_t count_nh_adders_in_pattern(uint64_t pattern);
uint32_t count_nh_adders(const struct rnh_t *nh);
int get_nh_adders(uint64_t *pattern, const struct rnh_msg *msg);
void update_nh_adders(struct rnh_t *nh, uint64_t pattern, int may_sleep);
extern const uint8_t null_tag[RNH_TAG_SIZE];
int rnh_set_tag(struct rnh_t *nh, const uint8_t *tag, uint32_t offset);
int rnh_compare_tag(const struct rnh_t *nh, const uint8_t *tag);
const uint8_t *rnh_get_tag(const struct rnh_t *nh);
bool rnh_has_valid_tag(const struct rnh_t *nh);
int rnh_vid_processing(struct rnh_t *nh, uint32_t vid, int flag, int unchanged);
extern int nh_oam_id_debug;

// Shared processing of decoupled next hops.
int rnh_dc_post_add_processing(uint32_t adder, struct rnh_t *nh, const struct rnh_msg *msg,
    int fixup);
int rnh_dc_change_processing(struct rnh_t *nh, const struct rnh_msg *msg, int fixup);
int rnh_dc_delete_processing(uint32_t adder, struct rnh_t *nh);
// The request of a kind several daemons share (unilist, indexed): a change
// only on a replicated engine, a delete drops the adder's hold, an add
// finds or makes the next hop with add and records the adder's hold.
int rnh_dc_kind_request(struct rnh_req_t *req, struct rnh_t *existing,
    int (*add)(struct rnh_req_t *, struct rnh_t **));
int fixup_nh_af_iflidx_and_pfe_idl(struct rnh_t *nh, const struct rnh_msg_item *items,
    uint32_t count, uint32_t af_id, uint32_t ifl_id, uint8_t pfe, int fixup);
int rnh_set_af_flags_and_pfe(struct rnh_t *nh, void *hint);
int rnh_set_pfe(struct rnh_t *nh, const struct rnh_pfe_info *hint);

// Requests.
int rnh_request(struct rnh_req_t *req, const struct rnh_envelope *env);
int rnh_mod_request_supported(int op, int hint, uint8_t kind, uint8_t subtype, uint32_t flags,
    struct rnh_t *existing, int replicated_flag);
struct rnh_t *rnh_rtcb_getnext_rnh(uint32_t index);
int extract_nh_version_id_from_msg(uint32_t *out, const struct rnh_msg *msg);
int rnh_addi_set_nhindex(uint32_t first, uint32_t second);
int rnh_addi_get_nhindex(uint32_t *second, uint32_t *first);
// The request whose additional information a replica's nested next hops
// take their indexes from, or null outside one.
struct rnh_rtcb *rnh_addi_current(void);
// A replica's container next hop towards an address destination on a
// container unit: the master's child map rides on the request's items.
// Nothing without items; replicas only.
int rnh_cont_ifa_dest_req(const struct rnh_msg *info, uint32_t unit, uint32_t index);
// The same for a request of any type.
struct rnh_rtcb *rnh_addi_request(void);

// Unicast and discard next hops.
extern int rtnh_lrid_validate;
int rnh_unicast_request(struct rnh_unicast_args *args);
int rnh_discard_request(int op, uint16_t rtb, uint8_t af, uint32_t adder, uint32_t index,
    uint16_t req_flags, struct rnh_t *existing, struct rnh_t **result, const struct rnh_msg *msg,
    int cont_discard);
uint32_t rnh_ucast_get_agg_children_count(struct rnh_t *nh);

// Start-up of the next-hop tables (index space, adder patterns, parked
// next hops).
void rnh_tables_init(void);

// Delayed next-hop releases allowed to wait ("net.rt_nh_max_delayed_unrefs"; 0: no bound).
extern uint32_t rt_nh_max_delayed_unrefs;

#endif
