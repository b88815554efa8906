#ifndef _NETTAG_TAG_H_
#define _NETTAG_TAG_H_

// MPLS label forwarding: the label request of label next hops, the label
// stack entry of the wire, the MPLS domain's queues, knobs and counters,
// and the routines the link layers, the route layer and the IP families
// call.
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_TAGNH);

// ---- Label request (host byte order, copied whole into each label next
// hop; its bytes are part of the label key). ----
struct __attribute__((packed)) tagt {
	uint32_t tagt_flags;
	uint32_t tagt_selfID;
	uint32_t tagt_parentID;
	uint32_t tagt_mtu;
	uint8_t tagt_opcode;
	uint8_t tagt_offset;
	uint8_t tagt_counts;               // labels low nibble, policers high nibble
	uint32_t tagt_entries;             // the entries (kernel memory lies below 4 GiB)
};
static_assert(sizeof(struct tagt) == RNH_TAG_SIZE, "label request is 23 bytes");
static_assert(__builtin_offsetof(struct tagt, tagt_opcode) == RNH_TAG_OP);
static_assert(__builtin_offsetof(struct tagt, tagt_counts) == RNH_TAG_COUNTS);
static_assert(__builtin_offsetof(struct tagt, tagt_entries) == RNH_TAG_DATA_PTR);

inline constexpr uint32_t TAGT_F_AUTO_POLICER = 0x2;
inline constexpr uint32_t TAGT_F_COMPOSITE = 0x200;

// One label entry of a request.
struct __attribute__((packed)) tag_label {
	uint32_t word;                     // cos action 0-3, cos value 4-11, label 12-31
	uint8_t ttl_proto;                 // ttl action 0-2, proto 3-7
	uint8_t attributes;                // bits 0-4
	uint8_t pad[2];
};
static_assert(sizeof(struct tag_label) == 8, "label entry is 8 bytes");

// One auto-policer entry of a request.
struct __attribute__((packed)) tag_policer {
	uint32_t param;
	uint8_t param2;
	uint8_t action;                    // 0 to 3
	uint8_t cls;                       // 0 to 7: its slot in the key
};
static_assert(sizeof(struct tag_policer) == 7, "auto-policer entry is 7 bytes");

inline constexpr uint32_t TAG_MAX_LABELS = 5;
inline constexpr uint32_t TAG_MAX_POLICERS = 8;

static inline uint32_t tag_label_value(const struct tag_label *l) { return l->word >> 12; }
static inline uint32_t tag_label_cos_action(const struct tag_label *l) { return l->word & 0xf; }
static inline uint32_t tag_label_cos_value(const struct tag_label *l) { return (l->word >> 4) & 0xff; }
static inline uint32_t tag_label_ttl_action(const struct tag_label *l) { return l->ttl_proto & 0x7; }

static inline uint32_t tagt_label_count(const struct tagt *t) { return t->tagt_counts & 0xf; }
static inline uint32_t tagt_policer_count(const struct tagt *t) { return t->tagt_counts >> 4; }
static inline const struct tag_label *tagt_labels(const struct tagt *t)
{
	return reinterpret_cast<const struct tag_label *>((uintptr_t)t->tagt_entries);
}
static inline const struct tag_policer *tagt_policers(const struct tagt *t)
{
	return reinterpret_cast<const struct tag_policer *>((uintptr_t)t->tagt_entries +
	    sizeof(struct tag_label) * tagt_label_count(t));
}
static inline uint32_t tagt_entries_len(const struct tagt *t)
{
	return (uint32_t)sizeof(struct tag_label) * tagt_label_count(t) +
	    (uint32_t)sizeof(struct tag_policer) * tagt_policer_count(t);
}
static inline const struct tagt *rnh_tagt(const struct rnh_t *nh)
{
	return reinterpret_cast<const struct tagt *>(rnh_get_tag(nh));
}

// Label operations.
inline constexpr uint8_t TAG_OUTPUT_IP = 1;
inline constexpr uint8_t TAG_OUTPUT_PUSH1 = 2;
inline constexpr uint8_t TAG_OUTPUT_PUSH2 = 3;
inline constexpr uint8_t TAG_OUTPUT_PUSH3 = 4;
inline constexpr uint8_t TAG_OUTPUT_SWAP = 5;
inline constexpr uint8_t TAG_OUTPUT_SWAP_PUSH1 = 6;
inline constexpr uint8_t TAG_OUTPUT_SWAP_PUSH2 = 7;
inline constexpr uint8_t TAG_OUTPUT_REMOVE = 8;
inline constexpr uint8_t TAG_OUTPUT_REMOVE_TAG = 9;
inline constexpr uint8_t TAG_OUTPUT_PUSH4 = 10;
inline constexpr uint8_t TAG_OUTPUT_PUSH5 = 11;
inline constexpr uint8_t TAG_OUTPUT_SWAP_PUSH3 = 12;
inline constexpr uint8_t TAG_OUTPUT_SWAP_PUSH4 = 13;

// Labels an operation writes (0 for plain IP and pops).
uint32_t tag_op_labels_written(uint8_t op);
bool tag_op_is_push(uint8_t op);
bool tag_op_is_swap(uint8_t op);

// ---- Label stack entry of the wire (RFC 3032), network order. ----
struct __attribute__((packed)) tag_shim {
	uint8_t b[4];
};
static_assert(sizeof(struct tag_shim) == 4, "label stack entry is 4 bytes");
static inline uint32_t shim_label(const struct tag_shim *s)
{
	return (uint32_t)s->b[0] << 12 | (uint32_t)s->b[1] << 4 | s->b[2] >> 4;
}
static inline uint32_t shim_exp(const struct tag_shim *s) { return (s->b[2] >> 1) & 7u; }
static inline bool shim_bos(const struct tag_shim *s) { return (s->b[2] & 1u) != 0; }
static inline uint32_t shim_ttl(const struct tag_shim *s) { return s->b[3]; }
static inline void shim_set(struct tag_shim *s, uint32_t label, uint32_t exp, bool bos, uint32_t ttl)
{
	s->b[0] = (uint8_t)(label >> 12);
	s->b[1] = (uint8_t)(label >> 4);
	s->b[2] = (uint8_t)((label & 0xf) << 4 | (exp & 7u) << 1 | (bos ? 1u : 0u));
	s->b[3] = (uint8_t)ttl;
}

// Pseudowire associated channel header (RFC 4385): first nibble 0001.
struct __attribute__((packed)) tag_ach {
	uint8_t ver;                       // 0x10
	uint8_t reserved;
	uint8_t channel[2];                // channel type, network order
};
static_assert(sizeof(struct tag_ach) == 4, "associated channel header is 4 bytes");

inline constexpr uint32_t TAG_LABEL_IPV4_NULL = 0;
inline constexpr uint32_t TAG_LABEL_ROUTER_ALERT = 1;
inline constexpr uint32_t TAG_LABEL_IPV6_NULL = 2;
inline constexpr uint32_t TAG_LABEL_LSI_FIRST = 16;
inline constexpr uint32_t TAG_LABEL_LSI_LAST = 2047;

// ---- Counters and knobs ----
enum tagstat_idx {
	TAGS_RCVD = 0,
	TAGS_SENT = 1,
	TAGS_DROPS = 2,
	TAGS_NOBUFS = 3,
	TAGS_TOOBIG = 4,
	TAGS_V4NULL = 5,
	TAGS_V4NULL_BADSUM = 6,
	TAGS_RTR_ALERT = 7,
	TAGS_V6NULL = 8,
	TAGS_LSP_PING = 9,
	TAGS_TTL_EXPIRED = 10,
	TAGS_BAD_STACK = 11,
	TAGS_NO_ROUTE = 12,
	TAGS_FIRST_USE = 13,
	TAGS_NCOUNTERS = 14,
};
extern uint32_t tagstat[TAGS_NCOUNTERS];

extern int tag_debug;
extern int tag_rnh_tree_replace;
extern int tag_b2_mode;
extern int tag_mpls_ttl_checksum;
extern int tag_icmp_label_switch;
extern int tag_decrement_ttl;
extern int tag_icmpreply;
extern int tag_max_intr_pkts;
extern uint32_t tagqmaxlen;

// The three input queues.
extern struct ifqueue tagintrQ, tagfragQ, tagttlQ;

// Per-family record counters (entries added, freed, records added, freed,
// lookups without family or record, removals without record or entry,
// allocation failures).
extern uint32_t tag_control_stats[7];

// The packet-header word after the receiving unit carries, on the MPLS
// queues, the next hop a packet goes to.
static inline void tag_m_set_nhidx(struct mbuf *m, uint32_t idx) { m->m_pkthdr.fwdidx = idx; }
static inline uint32_t tag_m_nhidx(const struct mbuf *m) { return m->m_pkthdr.fwdidx; }

// Output flags.
inline constexpr int TAG_OF_LABELLED = 0x01;
inline constexpr int TAG_OF_TTL_DONE = 0x02;
inline constexpr int TAG_OF_FRAGMENT = 0x08;
inline constexpr int TAG_OF_RAW = 0x10;
inline constexpr int TAG_OF_INNER = 0x20;
inline constexpr int TAG_OF_ENCODED = 0x40;
inline constexpr int TAG_OF_RAW_WORD = 0x80;
inline constexpr int TAG_OF_KEEP_TTL = 0x100;

#define TAG_DEBUG(...)                                   \
	do {                                             \
		if (tag_debug)                           \
			log(LOG_DEBUG, __VA_ARGS__);     \
	} while (0)

// ---- Domain and tables ----
void tag_init(void);
int tag_rttable_op(struct rtb *rtb, int op, uint8_t def_flags, uint8_t def_kind);
int tag_getnh(struct rtb *rtb, uint8_t kind, uint32_t nh_index, uint16_t table_id, struct rnh_t **out);
int tag_discard_output(struct rnh_t *nh, void *m, int flags);
int tag_reject_output(struct rnh_t *nh, void *m, int flags);
int tag_reject_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);

// ---- Label next hops ----
void tag_nhinit(void);
int tag_nhalloc2(struct rnh_t *in_rnh, const struct tagt *tagt, uint16_t flags, uint32_t option_word, uint32_t size,
    struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff, uint32_t key_parent, uint32_t comp1,
    uint32_t comp2);
int tag_nhalloc(struct rnh_t *in_rnh, const struct tagt *tagt, uint16_t flags, uint32_t option_word, uint32_t size,
    struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff, uint32_t key_parent);
int tag_label_chain_nhalloc(struct rnh_t *in_rnh, const struct tagt *tagt, uint16_t flags, uint32_t option_word,
    uint32_t size, struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff);
struct tag_node;
struct tag_node *tag_nhinsert(const struct tagt *tagt, uint32_t parent, uint16_t filter_id, uint32_t comp1,
    uint32_t comp2);
struct tag_node *tag_nhfind(const struct tagt *tagt, uint32_t parent, uint16_t filter_id, uint32_t comp1,
    uint32_t comp2);
void tag_nhdelete(struct tag_node *node);
struct rnh_t *tag_node_nh(const struct tag_node *node);
void tag_nhfree1(struct rnh_t *nh);
// A new label next hop's gateway, when there is one (a socket address, or an inet/inet6 address made one, kept in
// the next hop's own room of 28 bytes), then the next hop published; freed on a failure.
// A labelled resolve request over a medium's plain unicast next hop, for a host prefix or none: EINVAL otherwise
// (the answer cleared first).
struct rt_iff_resolve_args;
int tag_resolve_args_check(struct rt_iff_resolve_args *a);
int tag_label_nh_publish(struct rnh_t *nh, uint8_t *room, const uint8_t *sa, struct rnh_t **out);
int tag_label_nh_publish_addr(struct rnh_t *nh, uint8_t *room, const uint8_t *addr, bool v6, struct rnh_t **out);
// Every label next hop made over the next hop of index parent.
void tag_nh_foreach_child(uint32_t parent, void (*fn)(struct rnh_t *, void *), void *arg);
void tag_compnh_free(struct rnh_t *nh, uint32_t parent);
// The composite code's label procedures (rnh_comp_tag_procs).
void tag_comp_procs_init(void);
int tag_nhfree(struct iff_t *iff, void *nh, uint32_t);
int tag_nh_iff_record_allocation(struct rnh_t *nh);
int tag_nh_iff_record_delete_nh(struct rnh_t *nh);
int tag_nh_iff_record_delete_iff(struct iff_t *iff, bool only_dependent);
void tag_iff_nhdelete(struct iff_t *iff);
void tag_rnh_resolve(uint32_t index);
void tag_rnh_resolve_timeout(uint32_t index);
void tag_rnh_walker(uint32_t index, void (*fn)(struct rnh_t *), bool del);
void tag_rnh_detach(uint32_t index);
struct rnh_t *tag_ipnhfind(struct rnh_t *nh);
uint32_t tag_find_aggregate_stats_nhs(uint32_t id, uint32_t *out, uint32_t max, struct rnh_t *self_rnh,
    bool include_self);
int tag_valid_pe_ce_op(const struct tagt *t);
int tag_valid_uhp_op(const struct tagt *t);
int tag_valid_vt_op(const struct tagt *t);
int tag_iff_mpls_check_required(const struct tagt *t);
int tag_invalid_no_of_label(struct iff_t *iff, const struct tagt *t);
int tag_policer_check(const struct tagt *t, uint16_t filter_id);
int tag_mtu_check(struct tagt *t, struct iff_t *iff);
int tag_iffchange(struct iff_t *iff, uint32_t mtu, uint32_t flags_low, uint32_t flags_high);
uint32_t iff_tag_get_max_labels(struct iff_t *iff);
// The label next hop's parent IP next hop index (key field kept in it).
uint32_t tag_nh_parent(const struct rnh_t *nh);
extern const struct iff_procs_t tagnull_procs;
int tag_nhrequest(struct iff_t *iff, void *args, uint32_t);
int tag_nhrequest1(struct iff_t *iff, void *args, uint32_t);
int tagnull_get_max_labels(struct iff_t *iff, void *, uint32_t);
// The MPLS family's address request (EINVAL for a malformed one, ENOENT
// for a look-up, else EOPNOTSUPP), and the slots none of its tables fill,
// which panic when reached.
int tag_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int tag_mfilter(struct iff_t *iff, void *args, uint32_t v);
int tag_getrewrite(struct iff_t *iff, void *args, uint32_t v);
int tag_moutput(struct iff_t *iff, void *args, uint32_t v);
int tag_rtrequest(struct iff_t *iff, void *args, uint32_t v);
int tag_nhresolve(struct iff_t *iff, void *args, uint32_t v);

// The record size of a label next hop: the common part, the label
// request, the kept key fields; media parts follow.
struct tag_nh_part {
	uint8_t tagt[RNH_TAG_SIZE];
	uint8_t pad;
	uint16_t filter_id;
	uint32_t parent;
	uint32_t option_word;
	uint32_t l2_ifl;
	uint32_t comp[2];
};
inline constexpr uint32_t TAG_NH_MIN_SIZE = 148;
// Label next hops' own kernel flags: replaced by a new one of the same key,
// and already taken off its family's list (so that it happens once).
inline constexpr uint32_t RNHKF_TAG_REPLACED = 0x1000;
inline constexpr uint32_t RNHKF_TAG_UNLINKED = RNHKF_TAG_KEEP_IFF;
inline constexpr uint32_t TAG_NH_SIZE = (uint32_t)(sizeof(struct rnh_t) + sizeof(struct tag_nh_part));
static_assert(sizeof(struct tag_nh_part) == RNH_TAG_PART_SIZE, "a kind's part follows the label part");
static_assert(TAG_NH_SIZE % 8 == 0);
static inline struct tag_nh_part *tag_part(struct rnh_t *nh) { return reinterpret_cast<struct tag_nh_part *>(nh + 1); }
static inline const struct tag_nh_part *tag_part(const struct rnh_t *nh)
{
	return reinterpret_cast<const struct tag_nh_part *>(nh + 1);
}

// ---- Input ----
struct mbuf *tag_pullup(struct mbuf *m, int len);
void tag_recv_input(struct mbuf *m);
void tag_NQ(struct mbuf *m, struct ifqueue *q);
void tagintr(struct mbuf *m);
int tag_recv_output(struct rnh_t *nh, void *m, int flags);
int tag_recv_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
void tag_recv_0(struct mbuf *m);
void tag_recv_2(struct mbuf *m);
struct mbuf *tagpkt_get_no_of_labels(struct mbuf *m, uint32_t *count);
bool tag_oam_is_supported_type(uint16_t type);
int tag_oam_is_server_port(uint16_t port);

// ---- Lookup ----
inline constexpr uint32_t TAG_KEY_BITS = 52;
inline constexpr uint32_t TAG_KEY_LEN = 8;
void tag_encodekey(uint8_t *key, uint32_t ifl_index, uint32_t label);
void tag_encodekey_fromtag(uint8_t *key, uint32_t ifl_index, const struct tag_shim *entry);
struct rtentry *tag_lookup(uint8_t *key, uint32_t ifl_index, struct rtb *rtb);
struct rtentry *tag_lookup_table(const uint8_t *key, struct rtb *rtb);
void tag_rtlookup(uint8_t *key, struct mbuf *m);

// ---- Output ----
int tag_output(struct rnh_t *nh, void *m, int flags);
int tag_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
struct mbuf *tag_generic_output(struct rnh_t *nh, struct mbuf *m, int flags, uint8_t *out_op, int *out_error);
struct mbuf *tag_generic_encode_packet(struct rnh_t *nh, struct iff_t *iff, struct mbuf *m, int flags,
    uint8_t *out_op, int l3_off, uint32_t mtu, bool frag_check, int *out_change, int *out_error);
void tag_fragment(struct mbuf *m, struct rnh_t *nh, uint32_t mtu, int l3_off, int flags);
int tag_send(struct rnh_t *nh, struct mbuf *m, int flags);
int tag_send_nh_chain(struct rnh_t *cnh, void *m);
int tag_send_nh_chain_flags(struct rnh_t *cnh, struct mbuf *m, int flags);
uint32_t tag_mtu_calc(struct iff_t *iff, const struct tagt *t, struct mbuf *m, uint32_t labels);

// ---- ICMP from inside a path ----
void tag_icmp_error(struct mbuf *m);
int tag_icmp_route(struct mbuf *m, struct in_addr dst, struct in_addr src, const uint8_t *ext, int len,
    uint32_t *out_ifl, struct rtentry **out_ip, struct rtentry **out_tag);
int tag_icmp6_route(struct mbuf *m, const struct in6_addr *dst, const uint8_t *ext, int len, uint32_t *out_ifl,
    struct rtentry **out_ip, struct rtentry **out_tag);
void tag_icmp_send(struct mbuf *m, struct rtentry *rt, const uint8_t *ext, int len);
// The traversal state of tag_find_cnh_post: the forwarding next hop
// sought, the parent last met, the chain composite found, 0 / 1 / 2.
struct cnh_find {
	struct rnh_t *target;
	struct rnh_t *parent;
	struct rnh_t *cnh;
	int state;
};
int tag_find_cnh_post(struct rnh_t *nh, void *parent, void *out);

// ---- Label next hops over Frame Relay units ----
// The DLCI's header a label next hop sends with: 14 bytes, its length.
struct __attribute__((packed)) tag_fr_rewrite {
	uint8_t header[14];
	uint8_t len;
};
// The header for the labels of t over an inet next hop of a Frame Relay
// unit: 0, or -1 without a label request or a header to start from.
int tag_frame_get_rewr_info(const struct rnh_t *ip, const struct tagt *t, struct tag_fr_rewrite *out);
// A label next hop over an inet next hop of a Frame Relay unit.
int tag_frame_nhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
int tag_frame_output(struct rnh_t *nh, void *m, int flags);
// The send of both outputs; raw sends (flag 0x10) carry the label socket's
// request, which the encoder refuses while no label socket can be made.
int tag_frame_send(struct rnh_t *nh, struct mbuf *m, int flags);
int tag_frame_raw_output(struct rnh_t *nh, void *m, int flags, const void *raw);
// The header a label next hop made by tag_frame_nhrequest or its resolver
// keeps.
const struct tag_fr_rewrite *tag_frame_nh_rewrite(const struct rnh_t *nh);

// ---- Label next hops over ATM units ----
// The link header a label next hop sends with: the circuit's header and the
// labels' LLC/SNAP (or the inet header for a request that sends none).
struct tag_atm_rewrite {
	uint8_t header[44];
	uint8_t len;
};
// That header over an inet next hop of a point-to-point ATM unit: 0, or
// -1 without a label request or a circuit header.
int tag_atm_get_rewr_info(const struct rnh_t *ip, const struct tagt *t, struct tag_atm_rewrite *out);
int tag_atmnhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
int tag_atm_output(struct rnh_t *nh, void *m, int flags);
int tag_atm_send(struct rnh_t *nh, struct mbuf *m, int flags);
int tag_atm_raw_output(struct rnh_t *nh, void *m, int flags, const void *raw);
extern const struct iff_procs_t tag_atmprocs;

// ---- ISO next hops over labels ----
// A label next hop over an ISO family's unicast next hop, for the pops the
// provider-edge rule takes; gw, when given, an ISO socket address (its
// first byte its length) the next hop keeps a copy of. It sends nothing
// itself: the engines forward through it.
inline constexpr uint32_t TAG_ISO_GW_MAX = 32;   // an ISO socket address's room
int tag_if_nhrequest_iso(struct iff_t *iso, struct rnh_t *nh, const uint8_t *gw, struct rnh_t **out,
    const uint8_t *tag);

// ---- IPv6 next hops over labels ----
// Pops the provider-edge rule takes over an inet6 unicast next hop, one
// per key; gw, when given, the 16-byte gateway the next hop keeps. They
// send nothing themselves: the engines forward through them.
struct fr_rewrite;
int tag_frame_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out);
int tag_frame_nhresolve_v6(struct iff_t *iff, void *args, uint32_t v);
int tag_frame_nhrequest_v6(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);
// The inet6 family's DLCI header the next hop copied when it was made.
const struct fr_rewrite *tag_frame_nh_rewrite_v6(const struct rnh_t *nh);
int tag_atm_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out);
int tag_atmnhresolve_v6(struct iff_t *iff, void *args, uint32_t v);
int tag_atmnhrequest_v6(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);
// The circuit's header with the inet6 encapsulation, and the circuit's key.
const uint8_t *tag_atm_nh_rewrite_v6(const struct rnh_t *nh, uint32_t *len, uint32_t *vc_key);
int tag_if_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out);
int tag_if_nhresolve_v6(struct iff_t *iff, void *args, uint32_t v);
int tag_if_nhrequest_v6(void *ctx, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag);

// ---- The MPLS family on Ethernet units ----
int tag_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result);
extern const struct iff_procs_t tag_etherprocs;
// What a medium adds to the family's configuration: its procedure table, a
// check of the unit before a record is made (or none) and its MTU rule
// (requested MTU, the settable flags, the maximum labels, whether an add).
struct tag_ether_media {
	uint32_t max_labels;
};
struct tag_family_rules {
	const struct iff_procs_t *procs;
	int (*check)(const struct ifl_t *ifl);
	uint32_t (*mtu)(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool add);
};
int tag_family_iffconfig(const struct tag_family_rules *rules, struct ifl_t *ifl, struct iff_t *iff, int op,
    uint32_t mtu, uint64_t flags, uint16_t rtbid, const void *items, uint32_t nitems, struct iff_t **result);
int tag_common_get_max_labels(struct iff_t *iff, void *, uint32_t);
// The family's label settings (its maximum labels from item 293, 3
// without it) in a fresh tag_ether_media: 0 or ENOMEM.
int tag_common_media_alloc(struct iff_t *iff, const void *items, uint32_t nitems);
// MPLS on aggregated tunnel-services units: unit 0 only, its one
// discarding label next hop made with the family on the master.
extern const struct iff_procs_t tag_ats_procs;
int tag_ats_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result);
// MPLS on services units (tagservices.cc): the services unit's family
// hook hands family 37 to tag_services_iffconfig and its information to
// tag_services_iffinfo; the inet services table's slot 1 is
// tag_services_nhresolve.
extern const struct iff_procs_t tag_services_procs;
// The platform's choice of the 12-byte services header on devices of types
// 102 and 53 (0: the 8-byte one everywhere).
extern int tag_services_long_header;
int tag_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int tag_services_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// Slot 2: the family's unnumbered next hop (flag byte 0, one per family)
// or a new service next hop (flag byte 5).
int tag_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t v);
int tag_services_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_services_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int tag_services_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_services_nhalloc(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out);
int tag_services_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_services_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
int tag_ats_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_ats_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// A family request's label settings (its maximum labels, 3 without the
// item) kept in the family's tag_ether_media; 1 when they changed.
int tag_change_common_max_labels(struct iff_t *iff, const void *items, uint32_t nitems);
int tag_common_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// Labelled routes over a point-to-point tunnel: the label next hop on the
// tunnel family's own next hop, sending with output.
int tag_tunnel_nhresolve(struct iff_t *iff, void *args, int (*output)(struct rnh_t *, void *, int));
// What a tunnel kind gives its MPLS family: its unit's outer header and
// down state (false: not the kind's unit), the send of a packet with that
// header in front (labelled or plain IP), and the family MTU rule.
struct tag_tunnel_kind {
	bool (*outer)(struct ifl_t *ifl, const uint8_t **hdr, uint32_t *len, bool *down);
	int (*send)(struct ifl_t *ifl, struct mbuf *m, bool labelled);
	uint32_t (*mtu)(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool add);
};
// The labels pushed and the outer header put in front: ENOENT without the
// unit or its MPLS family, EHOSTDOWN while the tunnel is down, E2BIG above
// the family's MTU, ENOBUFS; the packet consumed in every case.
int tag_tunnel_output(const struct tag_tunnel_kind *k, struct rnh_t *nh, struct mbuf *m, int flags);
// Slot 10: the family MTU follows the unit's (change bit 0x8000).
int tag_tunnel_ifchange(const struct tag_tunnel_kind *k, struct iff_t *iff, uint32_t bits);
extern const struct iff_procs_t tag_lsi_procs;
// A media's label request (context, inet next hop, out, label request).
typedef int (*tag_media_nhrequest_t)(void *, struct rnh_t *, struct rnh_t **, const uint8_t *);
// A label next hop over a tunnel unit's inet next hop sending through
// output (gw: a 4-byte gateway kept, or none); EINVAL for one that is not
// unicast.
int tag_tunnel_nhrequest(struct rnh_t *ip, const uint8_t *tag, const uint8_t *gw,
    int (*output)(struct rnh_t *, void *, int), struct rnh_t **out);
// Slot 2 of a tunnel's table: the table's own next hops, else the unit's
// inet next hop (asked without the label request) and request's label
// next hop over it; EINVAL when there is none.
int tag_tunnel_nhR(struct iff_t *iff, void *args, uint32_t v, tag_media_nhrequest_t request);
int tag_gre_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_gre_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
int tag_gre_nhR(struct iff_t *iff, void *args, uint32_t v);
int tag_gre_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_gre_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int tag_gre_ifchange(struct iff_t *iff, void *, uint32_t bits);
// The family MTU of the unit's rule for the requested one: 1 when it changed.
int tag_gre_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu);
int tag_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu);
int tag_ipsec_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu);
int tag_ipip_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_ipip_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
int tag_ipip_nhR(struct iff_t *iff, void *args, uint32_t v);
int tag_ipip_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_ipip_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int tag_ipip_ifchange(struct iff_t *iff, void *, uint32_t bits);
int tag_vt_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_vt_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag, struct iff_t *mpls);
int tag_vt_nhR(struct iff_t *iff, void *args, uint32_t v);
int tag_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_lsi_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
void tag_lsi_nhfree(struct rnh_t *nh);
// MPLS on PPP and Cisco HDLC units (tagppp.cc); their link headers are
// tag_send's.
extern const struct iff_procs_t tag_pppprocs;
extern const struct iff_procs_t tag_frameprocs;
// MPLS on multilink bundle units (tagml.cc), for the bundle driver to
// install; tag_send hands their packets to its entry points.
extern const struct iff_procs_t tag_mlpppprocs, tag_mfrprocs;
int tag_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int tag_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int tag_mlppp_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_mfr_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_mlppp_nhR(struct iff_t *iff, void *args, uint32_t v);
int tag_mfr_nhR(struct iff_t *iff, void *args, uint32_t v);
int tag_mlppp_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_mfr_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_mlppp_ifchange(struct iff_t *iff, void *, uint32_t bits);
int tag_mfr_ifchange(struct iff_t *iff, void *, uint32_t bits);
int tag_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result);
// ---- What the media's families share ----
inline constexpr uint64_t TAG_IFF_F_MTU_SET = 0x800;   // a configured MTU
// The maximum labels of a request's items (item 293; 3 without it).
uint32_t tag_max_labels_of(const void *items, uint32_t nitems);
// The settable bits of both flag words (bit 2 of the first too on a
// replica, which keeps the master's).
uint64_t tag_iff_flag_mask(void);
// A family record with its media part and filters.
void tag_media_family_free(struct iff_t *f);
// The end of a media family's change once its MTU and flags are known:
// the filters copied, then tag_iffchange unless nothing differs.
struct iffilter_rec;
int tag_family_change_commit(struct iff_t *iff, const struct iffilter_rec *filters, uint32_t indicator,
    bool lchanged, uint32_t mtu, uint64_t flags);
// A label next hop over ip sending through output, checked against iff
// (null: the unit's MPLS family), gw (a 4-byte inet address) kept when
// given: the one of the key, or a new one; EINVAL for an ip that is not a
// plain unicast next hop.
int tag_label_nh_over(struct rnh_t *ip, const uint8_t *tag, struct iff_t *iff,
    int (*output)(struct rnh_t *, void *, int), const uint8_t *gw, struct rnh_t **out);
// The unit's inet family's own next hop, asked without the label request.
int tag_tunnel_inet_nh(struct iff_t *iff, void *args, uint32_t v, struct rnh_t **ip);
// The item-293 media part and the settable flags of a PPP kind's record.
int tag_uppp_media_alloc(struct iff_t *f, const struct iff_req *r);
uint64_t tag_uppp_add_flags(uint64_t requested);
void tag_iff_nhdelete(struct iff_t *iff);
// The MPLS family's steps on a kind of PPP unit: the record down until
// MPLSCP opens, its label next hops released before it goes.
constexpr struct uppp_fam_ops tag_uppp_fam_ops(bool (*ppp_unit)(struct ifl_t *),
    const struct iff_procs_t *(*procs)(struct ifl_t *), void (*add_mtu)(struct iff_t *, struct ifl_t *, uint32_t),
    int (*change)(struct ifl_t *, struct iff_t *, const struct iff_req *, const struct iffilter_rec *, uint32_t))
{
	struct uppp_fam_ops o = {};
	o.af = 37;
	o.starts_down = true;
	o.ppp_unit = ppp_unit;
	o.media_alloc = tag_uppp_media_alloc;
	o.procs = procs;
	o.add_flags = tag_uppp_add_flags;
	o.add_mtu = add_mtu;
	o.change = change;
	o.release = tag_iff_nhdelete;
	o.free = tag_media_family_free;
	return o;
}
void tag_iffadd(struct iff_t *iff);
void tag_iffdelete(struct iff_t *iff);
// The request's maximum labels stored; *changed 1 when they differed.
struct iff_req;
int tag_change_max_labels_req(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_atm_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_frame_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_ppp_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_pppoe_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_mlppp_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
int tag_change_ipip_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed);
// Slot 13 of each medium's table.
int tag_atm_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_frame_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_ppp_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_pppoe_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_mlppp_get_max_labels(struct iff_t *iff, void *, uint32_t);
int tag_ipip_get_max_labels(struct iff_t *iff, void *, uint32_t);
// Information replies: item 293 with the maximum labels.
int tag_atm_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int tag_fr_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int tag_sppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int tag_pppoe_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int tag_mlppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int tag_ipip_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

// ---- Point-to-point media: label next hops over the inet family's one
// next hop, sent by tag_output ----
int tag_pppnhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
int tag_pppoenhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
int tag_mfr_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
// Slot 1 of point-to-point media: a label next hop over the unit's next
// hop sending through tag_output, the gateway (32 bits, or none) kept.
int tag_p2p_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_pppnhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_pppnhR(struct iff_t *iff, void *args, uint32_t v);
int tag_ppp_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);

// ---- The MPLS family on PPPoE session units (tagpppoe.cc) ----
// The session's Ethernet and PPPoE headers with the MPLS protocol (its
// length at 40, the PPPoE length field's offset at 44, as the session's
// rewrite builder lays them out).
inline constexpr uint32_t TAG_PPPOE_RW_BUF = 48;
struct tag_pppoe_media {
	struct tag_ether_media common;
	uint8_t rewrite[TAG_PPPOE_RW_BUF];
};
extern const struct iff_procs_t tag_pppoe_procs;
int tag_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int tag_pppoe_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int tag_pppoenhR(struct iff_t *iff, void *args, uint32_t v);
int tag_pppoe_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int tag_pppoe_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int tag_pppoe_ifchange(struct iff_t *iff, void *, uint32_t bits);
// The MPLS family's media part, or null when iff is not a PPPoE MPLS family.
const struct tag_pppoe_media *tag_pppoe_media_of(struct iff_t *iff);

int tag_arp_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out, const uint8_t *tag, uint32_t index);
int tag_nd6_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out, const uint8_t *tag, uint32_t index);

#endif
