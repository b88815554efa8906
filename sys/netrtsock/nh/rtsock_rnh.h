#ifndef _NETRTSOCK_RTSOCK_RNH_H_
#define _NETRTSOCK_RTSOCK_RNH_H_

// Next hops on the routing socket: the request handler of message type 10,
// the next-hop message builder, the two next-hop topics, the dump of next
// hops by adder and the next-hop ifstate type (6).
//
// Everything runs under Giant in the caller's thread.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/rnhmsg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_msg_info_rec;
struct rts_ifstate;
struct rts_ifstate_client;
struct rts_dump_args;
struct rtentry;

inline constexpr uint8_t RTS_RNH_VERSION = 109;
inline constexpr uint16_t RTS_RNH_RECSIZE = 716;

// Information items of the next-hop namespace that these files use.
inline constexpr uint32_t RNH_TLV_OPAQUE = 0x2000001;
inline constexpr uint32_t RNH_TLV_AF = 0x2000003;
inline constexpr uint32_t RNH_TLV_IFL = 0x2000004;
inline constexpr uint32_t RNH_TLV_ADDERS = 0x2000005;
inline constexpr uint32_t RNH_TLV_CONT_CNH = 0x2000008;
inline constexpr uint32_t RNH_TLV_CONT_CIFL = 0x2000009;
inline constexpr uint32_t RNH_TLV_SEC_IFL = 0x200000a;
inline constexpr uint32_t RNH_TLV_GEN = 0x200000c;
inline constexpr uint32_t RNH_TLV_NH_FLAGS = 0x200000d;
inline constexpr uint32_t RNH_TLV_IFADDR = 0x200000e;
inline constexpr uint32_t RNH_TLV_SEQ_NO = 0x200000b;
inline constexpr uint32_t RNH_TLV_PIP_INDEX = 0x2000010;
inline constexpr uint32_t RNH_TLV_PIP_GEN = 0x2000011;
inline constexpr uint32_t RNH_TLV_KEY_FLAGS = 0x2000012;
inline constexpr uint32_t RNH_TLV_VID = 0x2000019;
inline constexpr uint32_t RNH_TLV_OAM = 0x200001e;
inline constexpr uint32_t RTS_TLV_OBJ_ARRAY = 104;

// The next-hop view of the control block while a next-hop request runs:
// routecb.rtcb_addi points here and rtcb_type is 2.
struct rts_rnh_req_ctx {
	struct rnh_rtcb nh;
	routecb_t *rtcb;
};
struct rts_rnh_req_ctx *rts_rnh_req_ctx_of(routecb_t *rtcb);
// A next-hop request of the socket begins (its block becomes current, the
// block that was is returned) and ends (the block reset, the one before
// current again).
routecb_t *rts_rnh_req_enter(routecb_t *rtcb, struct rts_rnh_req_ctx *ctx, uint8_t op);
void rts_rnh_req_leave(routecb_t *rtcb, struct rts_rnh_req_ctx *ctx, routecb_t *saved);
// A request that wants an acknowledgement marks the block for it; ENOENT
// when the requesting process has no acknowledgement area with a free entry.
int rts_rnh_req_want_ack(routecb_t *rtcb, uint8_t hdr_flags, uint8_t obj_type);

// The scope of a next hop's record (0 public, 1 private, 2 local to this
// stack member) as its flag bits; vksid, when given, says whether it is 2.
int set_scope_and_vksid_from_rnh(const struct rnh_t *nh, uint16_t *flags, uint16_t *vksid);

// Handler (rtsock_rnh_msg.cc).
int rts_rnhmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
// The interface-address item (info type 0x0200000e) of the next-hop
// request being handled: 1 with the item in out, else 0. A neighbour a
// replica is given under a local address is made as learnt on it.
struct rt_tlv_ifaddr_rec;
int rts_rnh_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr_rec **out);
// The request's link-layer rewrite bytes (their count; 0 without).
uint32_t rts_rnh_get_rewrite_from_rtcb(const uint8_t **out);
// Lawful-intercept next hops (kinds 28 to 30): their details go only to
// a privileged socket's own request.
bool rts_rnh_is_li(const struct rnh_t *nh);

// Builder (rtsock_rnh_mput.cc). rts_rnhmput never puts the details of a
// lawful-intercept next hop; rts_rnhmput_detail does when detail is set.
int rts_rnhmput(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list);
// Words of the kind-specific element array of a next hop's message.
uint32_t rts_rnhinfo_scan_nexthops(const struct rnh_t *nh, int repl);
int rts_rnhmput_detail(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list, bool detail);
int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list);
const uint8_t *rts_rnh_good_addr(const struct rnh_t *nh, uint8_t *buf, int repl);
int rts_rnh_put_opaque_tlv(const struct rnh_t *nh, rts_hdr_rec *hdr, struct mbuf **chain, uint32_t *count);
// Pieces of every builder of this family (a new message is
// rts_if_msg_new's): an item appended to the header, a message linked at
// the end of a list.
struct rts_msg_info_rec *rts_rnh_info_add(rts_hdr_rec *hdr, struct mbuf **chain, uint32_t type);
void rts_rnh_msg_push(struct mbuf **list, struct mbuf *chain);
// The header's scope flags of a message about a next hop.
uint8_t rts_rnh_hdr_flags(const struct rnh_t *nh);
// A new decoded message whose record (of the given size, beginning with
// the common header) has its header filled: version, type, op, sequence
// number and both lengths the record size.
void *rts_msg_new_hdr(struct mbuf **chain, uint8_t type, uint8_t version, uint32_t size, uint8_t op, uint32_t seq);
// One socket-address element holding a copy of a kernel address.
int rts_rnh_put_addr(struct mbuf **chain, idl_list<sockaddr_idl_rec> *out, const uint8_t *sa);
// The li and le kinds' part of a next-hop message (rtsock_rnh_li.cc).
int rts_rnh_put_li(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh);
// One label element from the next hop's label record, when it has a valid
// one (next-hop and route messages).
int rts_rnh_put_tag(struct mbuf **chain, idl_list<msg_tagp_rec> *out, const struct rnh_t *nh);
// A tagged next hop's label record in message form, its entries in chain.
int rts_rnh_fill_tag(struct mbuf **chain, msg_tagp_rec *e, const struct rnh_t *nh);

// Topics (rtsock_rnh_topic.cc).
typedef void rts_nh_listener_fn(void *arg, int op, struct rnh_t *nh);
int rts_nhregister(int unregister, rts_nh_listener_fn *cb, void *arg);
int rts_nh_comp_register(int unregister, rts_nh_listener_fn *cb, void *arg);
void rts_nhreporter(void *list, int op, struct rnh_t *nh);
void rts_nh_comp_reporter(void *list, int op, struct rnh_t *nh);
void rts_nhreport(int op, struct rnh_t *nh);
extern int rts_nh_comp_listeners;
// The next-hop dump of net.routetable (kind 6).
struct rts_dump_args;
int rts_rnh_dump(struct rts_dump_args *a);

// Ifstate type 6 (rtsock_rnh_ifstate.cc).
inline constexpr uint16_t RTS_RNH_NO_LIST = 0xffff;
// A next-hop record's info (host order): the next hop, or its delete
// identity (which keeps no reference count, pattern or forwarding flags).
struct __attribute__((packed)) rts_rnh_info {
	uint8_t kind, pfe, af;
	uint8_t pad0;
	uint16_t flags;
	uint8_t pad1[2];
	uint32_t kflags;
	uint32_t index;
	uint32_t msg_word;
	uint32_t refcnt;
	uint64_t pattern;         // of the adders
	uint8_t pad2[4];
	uint64_t fwd_flags;
	uint32_t ifl_index;
	uint8_t lr_id;
	uint8_t pad3[3];
	uint32_t rec_word;
	uint32_t uflags;
};
static_assert(sizeof(struct rts_rnh_info) == 60);
// An indirect next hop's block adds its version id; a multicast and a
// multicast composite next hop's add up to 128 member indexes and the count.
inline constexpr uint32_t RTS_RNH_INFO_MEMBERS = 128;
struct __attribute__((packed)) rts_rnh_info_indr {
	struct rts_rnh_info base;
	uint32_t version;
};
static_assert(sizeof(struct rts_rnh_info_indr) == 64);
struct __attribute__((packed)) rts_rnh_info_members {
	struct rts_rnh_info base;
	uint32_t members[RTS_RNH_INFO_MEMBERS];
	uint32_t count;
};
static_assert(sizeof(struct rts_rnh_info_members) == 576);

struct rts_rnh_del_ident {
	uint8_t kind, pfe, af, lr_id;
	uint32_t index;
	uint32_t gen;
	uint32_t msg_words[2];
	uint16_t flags;
	uint32_t kflags;
	uint32_t uflags;
	uint8_t fwd_kind;
	uint32_t ifl_index;
	uint8_t gw[16];
	uint32_t le_index, le_word;
	uint32_t list_id;                 // an interface-list next hop's list
	uint16_t list_kind;               // IFLT kind; RTS_RNH_NO_LIST: none
	struct rnh_t *list;               // a unilist's or indexed record, freed with this one
	uint32_t hw_id;                   // hardware token, returned once the record is freed
	uint8_t hw_tunnel;                // the token is a tunnel's
	uint16_t comp_func;               // a composite's composition function
	uint32_t version;                 // an indirect next hop's version id
	// A multicast next hop's member indexes, a multicast composite's
	// component indexes (M_IFSTATE; null none).
	uint32_t *members;
	uint32_t nmembers;
};
// The record of a next hop: the chain's record, then the type's part.
struct rts_rnh_replace_entry;
struct rts_rnh_resolve_entry;
struct rts_rnh_ifstate {
	struct rts_ifstate base;
	struct rts_rnh_del_ident *del;   // set at detach
	uint32_t rec_word;
	uint32_t word2;
	union rts_client_mask ackmask;
	struct rts_rnh_resolve_entry *resolve_head;
	struct rts_substruct_head substruct;
	struct rts_rnh_replace_entry *replace;   // head of the replace list
	uint32_t discard_parent;   // an aggregate child's parent left without children
};
void rts_rnh_ifstate_init(void);
// Hands the next-hop code its routing-socket hooks (rtsock_rnh_msg.cc).
void rts_rnh_hooks_register(void);
int rts_rnh_ifstate_attach(struct rnh_t *nh);
int rts_rnh_ifstate_selective_change(struct rnh_t *nh, uint32_t mask);
int rts_rnh_ifstate_change_for_type(struct rnh_t *nh, uint32_t cls);
int rts_rnh_ifstate_add_with_mode(struct rnh_t *nh, int type, int typemask);
void rts_rnh_ifstate_detach(struct rnh_t *nh);
// Some client still has an add or change of the next hop to read.
int rts_rnh_ifstate_change_pending(struct rnh_t *nh);
int rts_rnhdelmput(const struct rts_rnh_del_ident *del, struct mbuf **list);
uint32_t rts_rnhdelmlen(const struct rts_rnh_del_ident *del);
// Per-peer notes of the forwarding-engine download on a next hop's record
// (rtsock_rnh_entries.cc): a list, newest first, of replace entries (this
// next hop replaces the next hop of another index, one entry per index:
// several holds may resolve to one next hop before the peers read it) and
// a list, newest first, of resolve entries (a prefix resolves through it),
// each with the peers still to apply it.
struct rts_rnh_replace_entry {
	struct rts_rnh_replace_entry *next;
	uint32_t index;
	union rts_client_mask clients;
	struct rnh_t *held;              // the replaced next hop, kept until the entry goes
	uint16_t plen;                   // the route it was replaced on; RTS_RNH_ANY_ROUTE: any
	uint8_t prefix[16];
};
inline constexpr uint16_t RTS_RNH_ANY_ROUTE = 0xffff;
struct rts_rnh_resolve_entry {
	struct rts_rnh_resolve_entry *next;
	uint32_t index;
	union rts_client_mask clients;
	uint16_t plen;
	uint8_t prefix[];
};
// host_rt: the route on which nh replaced the next hop of index, or null
// when the entry applies to every route of nh.
int rts_rnh_replace_ifstate_attach(struct rnh_t *nh, uint32_t index, const struct rtentry *host_rt);
// Drops one entry of the record's replace list.
void rts_rnh_replace_ident_free(struct rts_ifstate *ifs, struct rts_rnh_replace_entry *e);
// Drops every replace entry of the record.
void rts_rnh_replace_entry_free(struct rts_ifstate *ifs);
// The entry applies to the route.
bool rts_rnh_replace_entry_matches(const struct rts_rnh_replace_entry *e, const struct rtentry *rt);
// client: one peer, or null for every peer that takes next hops.
int rts_rnh_resolve_ifstate_attach(const struct rtentry *prefix_rt, struct rnh_t *nh, uint32_t index,
    struct rts_ifstate_client *client);
void rts_rnh_resolve_ident_free(struct rts_ifstate *ifs, struct rts_rnh_resolve_entry *e);
void rts_rnh_resolve_list_free(struct rts_ifstate *ifs);
extern uint32_t rts_rnh_resolve_entries;   // in existence

// The acknowledgement bookkeeping at a next hop's record release (null
// until it installs itself): whether the index must stay reserved for the
// backup routing engine, and the backup's note that the index is free.
struct rts_rnh_nhack_hooks {
	int (*master_check_in_use)(uint32_t index);
	int (*backup_idx_free)(uint32_t index);
	// The container children of the index, released with it or, while
	// it stays reserved, with the reservation.
	void (*cont_record_freed)(uint32_t index, int deferred);
	// The member units of a bundle unit, in link order (at most max).
	uint32_t (*agg_members)(struct ifl_t *bundle, struct ifl_t **out, uint32_t max);
	// What a next hop over a bundle waits for (a record the client has
	// still to read, else null): by the aggregate next hops' rule (member
	// links, then children) or by the container next hops' (member links).
	struct rts_ifstate *(*agg_dependents)(struct rnh_t *nh, struct rts_ifstate_client *client);
	struct rts_ifstate *(*cont_dependents)(struct rnh_t *nh, struct rts_ifstate_client *client);
};
inline constexpr uint32_t RTS_RNH_AGG_LINKS = 64;
extern struct rts_rnh_nhack_hooks rts_rnh_nhack_hooks;

// The child map of a container next hop, for its messages (null until the
// container next hops install it): 1 with the 64 child indexes and member
// units by link, 0 when the next hop has none to show.
inline constexpr uint32_t RTS_RNH_CONT_LINKS = 64;
extern int (*rts_rnh_cont_child_map)(const struct rnh_t *nh, uint32_t *children, uint32_t *units);
// Adds the two lists (children, then their member units, 64 each) as
// items through the builder: 0, or ENOMEM when one finds no room.
struct iff_info_builder;
int rts_rnh_cont_items(struct iff_info_builder *b, const uint32_t *children, const uint32_t *units);

#endif
