// Next-hop download: the update slot of next-hop records (ifstate type 6)
// that picks, for each operation and next-hop kind, the message a peer is
// sent, the protocol code of next-hop messages, and the has-next-hop masks
// that say which peers already hold a next hop.
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// ---- Has-next-hop masks ----
//
// One bit per listener slot, whatever their number: a mask lives in a
// hash by next-hop index beside the next hop and is keyed by the next
// hop's generation, so an index that is reused starts clean. The hash
// doubles as the masks come to twice its buckets: a resynchronisation
// asks for every next hop's mask, and 256 fixed buckets made that a walk
// of chains growing with the table. Guarded by Giant (written only by the
// slot).

namespace {

// Starting size of the bucket array, which is static so that the first lookups need no allocation.
// It has to be a power of two, because mask_bucket takes the base-two logarithm of the size.
constexpr uint32_t MASK_BUCKETS_FIRST = 256;

// One allocation holds the header and the bit words behind it. The struct is linked into one hash
// chain through next, and it belongs to the table until mask_free unlinks it.
struct nh_mask {
	struct nh_mask *next;
	// The index alone picks the chain. The generation is compared only in mask_get, so code that
	// goes through mask_slot directly sees a mask whatever its generation.
	uint32_t index, gen;
	// Fixed when the mask is created from the listener limit of that moment. A slot beyond it has
	// no bit, so readers and writers compare s / 32 with this before they touch words.
	uint32_t nwords;
	uint32_t words[];
};

struct nh_mask *mask_first[MASK_BUCKETS_FIRST];      // Giant
struct nh_mask **mask_buckets = mask_first;           // Giant
uint32_t mask_nbuckets = MASK_BUCKETS_FIRST;          // Giant: a power of two
uint32_t mask_count;                                  // Giant

// Multiplicative hash that keeps the top bits of the 32-bit product. With 256 buckets the shift is
// 24, so index 1 gives 0x9e3779b1 >> 24 = 158; with 512 buckets the shift is 23 and the same index
// gives 316. A table of one bucket would make the shift 32, which is undefined.
uint32_t mask_bucket(uint32_t index, uint32_t n) { return (index * 0x9e3779b1u) >> (32 - __builtin_ctz(n)); }

// Twice the buckets; with no memory for them the chains stay longer.
void mask_grow(void)
{
	const uint32_t n = mask_nbuckets * 2;
	// The allocation may not sleep, so it can fail; nothing has been changed by then and the old
	// table stays in use.
	auto *b = static_cast<struct nh_mask **>(malloc(n * sizeof(struct nh_mask *), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return;
	// Relinks the existing masks instead of copying them, so pointers to masks stay valid across a
	// growth. Pointers to links, such as the result of mask_slot, do not.
	for (uint32_t i = 0; i < mask_nbuckets; i++)
		while (struct nh_mask *m = mask_buckets[i]) {
			// The old bucket must step past the mask before its next pointer is rewritten for the
			// new chain, or the rest of the old chain would be lost.
			mask_buckets[i] = m->next;
			struct nh_mask **to = &b[mask_bucket(m->index, n)];
			m->next = *to;
			*to = m;
		}
	// The first array is static storage and must not be handed to free; only arrays from an
	// earlier growth are.
	if (mask_buckets != mask_first)
		free(mask_buckets, M_RTNEXTHOP);
	mask_buckets = b;
	mask_nbuckets = n;
}

// Returns the link that points to the mask, or the null link at the chain's end when there is
// none. A caller can therefore both unlink through it and append through it without walking the
// chain again.
struct nh_mask **mask_slot(uint32_t index)
{
	struct nh_mask **pp = &mask_buckets[mask_bucket(index, mask_nbuckets)];
	while (*pp != nullptr && (*pp)->index != index)
		pp = &(*pp)->next;
	return pp;
}

// Takes the link from mask_slot, which must not be null inside. Afterwards the same link holds the
// successor in the chain, not the end of it.
void mask_free(struct nh_mask **pp)
{
	struct nh_mask *m = *pp;
	*pp = m->next;
	free(m, M_RTNEXTHOP);
	mask_count--;
}

// Finds the next hop's mask and, when create is set, makes an empty one. Even a plain lookup can
// free memory: a mask of another generation is dropped first, so its old bits are never read for
// the new next hop. Returns null when there is no mask and none was asked for, or when memory ran
// out.
struct nh_mask *mask_get(const struct rnh_t *nh, bool create)
{
	struct nh_mask **pp = mask_slot(nh->rnh_index);
	if (*pp != nullptr && (*pp)->gen != nh->rnh_gen)
		mask_free(pp);   // a new next hop under an old index
	if (*pp != nullptr || !create)
		return *pp;
	// Grows at an average of two masks per bucket: with 256 buckets, 512 masks are held before the
	// next creation doubles the table to 512. The upper bound keeps the doubled count within 32
	// bits.
	if (mask_count >= 2 * mask_nbuckets && mask_nbuckets < (1u << 30)) {
		mask_grow();
		// The growth moved the chains and may have freed the array that pp pointed into, so the
		// link has to be looked up again even if the growth failed.
		pp = mask_slot(nh->rnh_index);
	}
	// Rounds up to whole words: 32 listeners need one word, 33 need two. A limit of zero still
	// gets one word.
	uint32_t nwords = (max_listeners + 31) / 32;
	if (nwords == 0)
		nwords = 1;
	// Zeroed memory matters twice: the bits start clear, and next is null, which is right because
	// the mask is appended at the end of its chain.
	auto *m = static_cast<struct nh_mask *>(
	    malloc(sizeof(struct nh_mask) + 4 * nwords, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (m == nullptr)
		return nullptr;
	m->index = nh->rnh_index;
	m->gen = nh->rnh_gen;
	m->nwords = nwords;
	*pp = m;
	mask_count++;
	return m;
}

// Turns a peer into its bit number. Returns false and leaves *slot untouched for a peer with a
// negative index, which has no bit.
bool slot_of(const struct pfe_peer_t *peer, uint32_t *slot)
{
	int s = peer_index(peer);
	if (s < 0)
		return false;
	*slot = (uint32_t)s;
	return true;
}

// The peer's bit is cleared when it is sent the delete; the mask goes
// with the last bit.
void mask_clear(const struct pfe_peer_t *peer, uint32_t index)
{
	uint32_t s;
	// Looks up by index alone, since on a delete the next hop itself may be gone and only its
	// index is known.
	struct nh_mask **pp = mask_slot(index);
	if (*pp == nullptr || !slot_of(peer, &s) || s / 32 >= (*pp)->nwords)
		return;
	(*pp)->words[s / 32] &= ~(1u << (s % 32));
	// The mask may be freed only when no other peer's bit is left in any word.
	for (uint32_t i = 0; i < (*pp)->nwords; i++)
		if ((*pp)->words[i] != 0)
			return;
	mask_free(pp);
}

} // namespace

namespace {

// Reads one slot's bit without creating a mask; no mask and a slot past the mask's end both read
// as not held. Slot 37, for instance, is bit 5 of word 1.
bool mask_test(const struct rnh_t *nh, uint32_t s)
{
	struct nh_mask *m = mask_get(nh, false);
	return m != nullptr && s / 32 < m->nwords && (m->words[s / 32] & (1u << (s % 32))) != 0;
}

void mask_set(const struct rnh_t *nh, uint32_t s)
{
	// Creates the mask on first use. If that fails, or the slot lies past the end of an older
	// mask, the bit is not recorded and only the log tells of it, since there is no return value.
	struct nh_mask *m = mask_get(nh, true);
	if (m == nullptr || s / 32 >= m->nwords) {
		log(LOG_ERR, "%s: no has-next-hop mask for nh %u peer slot %u\n", "rt_pfe_set_has_nh", nh->rnh_index, s);
		return;
	}
	m->words[s / 32] |= 1u << (s % 32);
}

} // namespace

bool rt_pfe_has_nh(const struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	uint32_t s;
	return slot_of(peer, &s) && mask_test(nh, s);
}

// Records that the peer holds the next hop, which lets container() send a later update as a change
// rather than an add. It also marks the next hop's ifstate record as relay dependent when relaying
// is on.
void rt_pfe_set_has_nh(const struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	uint32_t s;
	if (!slot_of(peer, &s))
		return;
	mask_set(nh, s);
	rt_pfe_mark_relayg_dep(&nh->rnh_ifstate);
}

void rt_pfe_mark_relayg_dep(void *const *field)
{
	if (!pfe_relay_enabled() || field == nullptr || *field == nullptr)
		return;
	// Only a record that names this field as its owner's: without an
	// ifstate layer the field holds a mark of its own.
	auto *r = static_cast<struct rts_ifstate *>(*field);
	// The record is trusted to be an ifstate only if its back pointer leads to this very field;
	// the flag is written only then.
	if (r->rts_ifs_ptr == reinterpret_cast<struct rts_ifstate **>(const_cast<void **>(field)))
		r->rts_ifs_ident.ifs_flags |= IFS_F_RELAYG_DEP;
}

// Drops the whole mask for an index, with the bits of all peers, whatever generation it was made
// for. An index without a mask is a no-op.
void rt_pfe_nh_mask_forget(uint32_t index)
{
	struct nh_mask **pp = mask_slot(index);
	if (*pp != nullptr)
		mask_free(pp);
}

uint32_t rt_pfe_nh_mask_count(void) { return mask_count; }

// ---- Protocol codes ----

namespace {

// Builds a set of five tag operations as a bit word, for example 2, 3, 4, 10 and 11 give 0xc1c.
// Each operation must be below 32.
constexpr uint32_t ops_mask(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e)
{
	return 1u << a | 1u << b | 1u << c | 1u << d | 1u << e;
}

// The range test comes first because the operation is a raw byte from the tag, and shifting by 32
// or more would be undefined.
bool tag_op_in(uint8_t op, uint32_t mask) { return op < 32 && (mask & (1u << op)) != 0; }

} // namespace

// Chooses the protocol code from the message's family, the interface family and the tag operation.
// A null tag, or an operation outside 2 to 13, counts as untagged. For family 2, no tag gives 2,
// operation 3 gives 4 and operation 9 gives 1. Families found nowhere get 1.
uint8_t rt_pfe_nh_af_to_proto(uint8_t af, uint8_t iff_af, const uint8_t *tag, const struct rnh_t *)
{
	uint8_t op = tag != nullptr ? tag[RNH_TAG_OP] : 0;
	bool tagged = op >= 2 && op <= 13;
	bool push = tag_op_in(op, ops_mask(2, 3, 4, 10, 11));
	switch (af) {
	case 2: return !tagged ? 2 : push ? 4 : 1;
	case 7: return tagged ? 32 : 10;
	case 28: return !tagged ? 6 : push ? 8 : 1;
	// The interface family is tested before the tag, so over families 47, 50 and 40 the tag has no
	// effect. Otherwise untagged gives 5, operation 3 gives 19, operation 6 gives 5, operation 9
	// gives 18 and operation 8 gives 1.
	case 37:
		if (iff_af == 47) return 24;
		if (iff_af == 50) return 28;
		if (iff_af == 40) return 15;
		if (!tagged) return 5;
		if (push) return 19;
		if (tag_op_in(op, ops_mask(5, 6, 7, 12, 13))) return 5;
		return op == 9 ? 18 : 1;
	case 40: return tagged ? 16 : 14;
	case 43: return 20;
	case 47: return tagged ? 25 : 23;
	case 50: return !tagged ? 27 : (op == 8 || op == 9) ? 28 : 29;
	default: break;
	}
	static constexpr uint8_t more[][2] = {{55, 35}, {56, 40}, {57, 45}, {60, 41}, {61, 44}, {63, 49}, {64, 50},
		{65, 46}, {66, 47}, {67, 51}, {69, 52}, {74, 55}, {75, 54}, {80, 56}};
	for (const auto &m : more)
		if (m[0] == af)
			return m[1];
	return 1;
}

int (*rt_nh_mif_getrewrite_func)(const struct rnh_t *nh, uint8_t *buf, uint32_t cap);

namespace {

constexpr uint16_t RNHF_L2TP_DECAPS = 0x8;   // rnh_flags: an L2TP decapsulation next hop
constexpr uint16_t RNHF_CONT_USABLE = 0x10;  // rnh_flags: a container next hop's child may carry traffic
constexpr uint32_t CONT_CHILD_DOWN = 0x3;

} // namespace

// ---- The slot ----

namespace {

// Recovers the next hop from its ifstate record. The record points back at the rnh_ifstate field
// inside its owner, so subtracting the field's offset yields the owner. Null means the owner is
// gone, and callers then work from the record's delete identity.
struct rnh_t *live_nh(struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr)
		return nullptr;
	return reinterpret_cast<struct rnh_t *>(reinterpret_cast<uint8_t *>(ifs->rts_ifs_ptr.get()) -
	    offsetof(struct rnh_t, rnh_ifstate));
}

const struct ifl_t *ifl_of(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

} // namespace

// The unit a container next hop's route is owned by.
struct ifl_t *cont_route_ifl(const struct rnh_t *nh)
{
	return nh->rnh_rt != nullptr ? ifl_get_by_index(nh->rnh_rt->rt_owner) : nullptr;
}

namespace {

// The family's link rewrite, or 0 bytes.
uint32_t rewrite_of(const struct rnh_t *nh, uint8_t *buf, uint32_t cap)
{
	// Unicast next hops with either of these two user flags take their rewrite from the hook when
	// one is installed; without a hook they use the family's own procedure like the rest. Flag
	// 0x100 suppresses the rewrite on both paths.
	if (nh->rnh_type == RNH_UNICAST && (nh->rnh_uflags & 0x2020000) != 0 && (nh->rnh_uflags & 0x100) == 0 &&
	    rt_nh_mif_getrewrite_func != nullptr) {
		int n = rt_nh_mif_getrewrite_func(nh, buf, cap);
		return n > 0 ? ((uint32_t)n < cap ? (uint32_t)n : cap) : 0;
	}
	struct iff_t *iff = nh->rnh_iff;
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->slot[IFF_PROC_GETREWRITE] == nullptr ||
	    (nh->rnh_uflags & 0x100) != 0)
		return 0;
	struct iff_rewrite_args a = {nh, buf, cap};
	int n = iff->iff_procs->slot[IFF_PROC_GETREWRITE](iff, &a, 2);
	// A negative or zero result counts as no rewrite, and a length above the buffer size is cut to
	// it, so callers never read past the buffer.
	return n > 0 ? ((uint32_t)n < cap ? (uint32_t)n : cap) : 0;
}

// Sends a unicast next hop as an add or change. It first gathers labels, flags and rewrite, then
// lets special kinds replace some of them, and last picks the message by the unit underneath. The
// peer's bit is set only after a message was accepted without error.
int unicast(struct pfe_peer_t *peer, int op, const struct rnh_t *nh, uint8_t proto)
{
	const struct ifl_t *ifl = ifl_of(nh);
	// This check comes before anything is built or sent; a nonzero result ends the call and is
	// returned unchanged.
	int error = rt_pfe_nh_home_fpc_check(peer, nh, ifl != nullptr ? ifl->ifl_dev : nullptr);
	if (error != 0)
		return error;
	struct rt_msg_nh_label labels[RT_PFE_NH_LABELS];
	uint32_t nlabels = 0;
	// Must start at zero, because rt_pfe_gen_tags only ORs bits into the flags.
	uint64_t flags = 0;
	bzero(labels, sizeof(labels));
	if (rnh_has_valid_tag(nh))
		rt_pfe_gen_tags(rnh_get_tag(nh), labels, &nlabels, &flags);
	// 255 bytes is the largest length that still fits the uint8_t length passed to the container
	// and aggregate senders below.
	uint8_t rw[255];
	uint32_t rwlen = rewrite_of(nh, rw, sizeof(rw));
	// An add under protocol code 1 goes out bare, without labels, flags or rewrite, and returns
	// before the peer's bit is recorded.
	if (op == 1 && proto == 1)
		return rt_msg_add_nh(peer, 1, nh, nh->rnh_type, ifl, 0, nullptr);
	uint32_t lo = (uint32_t)flags, hi = (uint32_t)(flags >> 32);
	uint8_t limd[sizeof(rw) + RT_PFE_LIMD_EXTRA];
	const uint8_t *rwp = rw;
	if (nh->rnh_type == RNH_LIMD) {
		error = rt_pfe_nh_get_limd_rewrite(nh, nh->rnh_af, rw, rwlen, limd, RT_PFE_LINK_MAX, &rwlen, &lo);
		if (error != 0)
			return error;
		rwp = limd;
	}
	if (op == 1 && ifl != nullptr && (nh->rnh_flags & RNHF_L2TP_DECAPS) != 0) {
		// An L2TP decapsulation next hop: the engine decapsulates, no link data.
		log(LOG_DEBUG, "%s setting the proto to proto_decapsand flags to RNHF_DECAPS for L2TP nexthop... \n",
		    "rt_pfe_nh_update_add");
		proto = 17;
		lo = 8;
		hi = 0;
		rwlen = 0;
	}
	// A next hop on a container unit or a bundle goes with its children;
	// a child goes by its member link with its parent's rewrite.
	struct ifl_t *under = rt_pfe_nh_get_underlying_ifl(nh);
	bool child = rt_pfe_agg_child_nh(nh) != 0;
	if (child) {
		uint8_t clen = 0;
		const uint8_t *crw = nullptr;
		// If no member link is found, the child keeps its own unit and the rewrite worked out
		// above.
		if (const struct ifl_t *m = rt_pfe_get_cifl(nh, &clen, &crw)) {
			ifl = m;
			rwlen = clen;
			rwp = crw;
		}
	}
	if (rt_pfe_nh_is_cont_unit(under))
		error = rt_pfe_nh_cont_ifstate_ucast_op(peer, proto, (uint8_t)rwlen, rwp, const_cast<struct rnh_t *>(nh),
		    under, labels, (uint8_t)nlabels, lo, hi, op);
	else if (!child && use_agg_nh != 0 && if_pfe_nh_agg_nh_supported(under) && is_aggregate_ifl(under) &&
	    !is_container_ifl(under))
		error = op == 1 ? rt_pfe_nh_agg_ifstate_ucast_add(peer, proto, (uint8_t)rwlen, rwp,
				      const_cast<struct rnh_t *>(nh), under, labels, (uint8_t)nlabels, lo, hi)
				: rt_pfe_nh_agg_ifstate_ucast_change(peer, proto, (uint8_t)rwlen, rwp,
				      const_cast<struct rnh_t *>(nh), under, labels, (uint8_t)nlabels, lo, hi);
	else
		error = op == 1 ? rt_msg_add_l2_nh(peer, proto, rwlen, rwp, nh, ifl, labels, nlabels, lo, hi, 0, nullptr)
				: rt_msg_change_l2_nh(peer, proto, rwlen, rwp, nh, ifl, labels, nlabels, lo, hi, 0, nullptr, 0);
	if (error == 0)
		rt_pfe_set_has_nh(peer, nh);
	return error;
}

// A container next hop goes by the unit its route names. A unit of the
// kind that carries both IP families, when it may take traffic, goes with
// its family's rewrite, and over a bundle with the bundle's children;
// any other next hop of the kind is a plain next hop on that unit.
constexpr uint8_t CONT_CHILD_BOTH_FAMILIES = 36, CONT_CHILD_OWN_IFF = 18;
constexpr uint8_t AF_INET_FAMILY = 2, AF_INET6_FAMILY = 28;

// Sends a container next hop. When rt_pfe_nh_cont_used_child yields a unit of one of the two known
// link types, the message goes to that unit with its family's rewrite; otherwise it goes to the
// unit that owns the route, with a rewrite if there is one and as a plain next hop if not.
int container(struct pfe_peer_t *peer, int op, struct rnh_t *nh, uint8_t af)
{
	uint8_t iff_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	const uint8_t *tag = rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr;
	uint8_t proto = rt_pfe_nh_af_to_proto(af, iff_af, tag, nh);
	// Without a route there is no unit to decapsulate on, so nothing is sent. The result counts as
	// success, but the peer's bit stays clear.
	if (nh->rnh_rt == nullptr && (nh->rnh_flags & RNHF_L2TP_DECAPS) != 0)
		return 0;
	const struct ifl_t *looked = nh->rnh_rt != nullptr ? cont_route_ifl(nh) : ifl_of(nh);
	struct ifl_t *child = rt_pfe_nh_cont_used_child(nh);
	const bool had = rt_pfe_has_nh(peer, nh);
	// A change for a next hop the peer does not hold yet becomes an add. This must be read before
	// the send, since a successful send sets the bit.
	const bool change = op != 1 && had;
	struct rt_msg_nh_label labels[RT_PFE_NH_LABELS];
	uint32_t nlabels = 0;
	uint64_t flags = 0;
	bzero(labels, sizeof(labels));
	if (tag != nullptr)
		rt_pfe_gen_tags(tag, labels, &nlabels, &flags);
	const uint32_t lo = (uint32_t)flags, hi = (uint32_t)(flags >> 32);
	uint8_t rw[255];
	int error;
	if (child != nullptr &&
	    (child->ifl_linktype == CONT_CHILD_OWN_IFF || child->ifl_linktype == CONT_CHILD_BOTH_FAMILIES)) {
		struct iff_t *fam = nh->rnh_iff;
		// Units of this type come only from the L2TP flag, because rt_pfe_nh_cont_used_child
		// otherwise returns just the both-families type. They keep the next hop's own family for
		// the rewrite.
		if (child->ifl_linktype == CONT_CHILD_OWN_IFF) {
			proto = 22;
		} else if (iff_af == AF_INET6_FAMILY) {
			// The rewrite must come from the child's family, not from the next hop's own
			// interface. If the child lacks that family, the message goes out with an empty
			// rewrite.
			fam = iff_find(child, AF_INET6_FAMILY);
			proto = 38;
		} else {
			fam = iff_find(child, AF_INET_FAMILY);
			proto = 37;
		}
		uint32_t rwlen = 0;
		if (fam != nullptr && fam->iff_procs != nullptr && fam->iff_procs->slot[IFF_PROC_GETREWRITE] != nullptr &&
		    (nh->rnh_uflags & 0x100) == 0) {
			struct iff_rewrite_args a = {nh, rw, sizeof(rw)};
			int n = fam->iff_procs->slot[IFF_PROC_GETREWRITE](fam, &a, 2);
			rwlen = n > 0 ? ((uint32_t)n < sizeof(rw) ? (uint32_t)n : (uint32_t)sizeof(rw)) : 0;
		}
		if (!is_aggregate_ifl(child))
			error = change ? rt_msg_change_l2_nh(peer, proto, rwlen, rw, nh, child, labels, nlabels, lo, hi, 0,
					     nullptr, 0)
				       : rt_msg_add_l2_nh(peer, proto, rwlen, rw, nh, child, labels, nlabels, lo, hi, 0, nullptr);
		else if (!(rt_pfe_nh_is_cont_unit(child) || (use_agg_nh == 0 && rt_pfe_nh_agg_supported())))
			// As for unicast next hops, a container unit goes with its
			// children whatever the platform says of aggregate next hops.
			error = !rt_pfe_nh_agg_supported() ? 0
				: change ? rt_pfe_nh_agg_ifstate_ucast_change(peer, proto, (uint8_t)rwlen, rw, nh, child,
					       labels, (uint8_t)nlabels, lo, hi)
					 : rt_pfe_nh_agg_ifstate_ucast_add(peer, proto, (uint8_t)rwlen, rw, nh, child, labels,
					       (uint8_t)nlabels, lo, hi);
		else if (is_lag_enhanced_ifl(child))
			error = op != 1 ? rt_msg_change_l2_nh(peer, proto, rwlen, rw, nh, child, labels, nlabels, lo, hi, 0,
					      nullptr, 0)
					: rt_msg_add_l2_nh(peer, proto, rwlen, rw, nh, child, labels, nlabels, lo, hi, 0, nullptr);
		else
			error = rt_pfe_nh_cont_ifstate_ucast_op(peer, proto, (uint8_t)rwlen, rw, nh, child, labels,
			    (uint8_t)nlabels, lo, hi, change ? 2 : 1);
	} else {
		if (child != nullptr && child->ifl_dev != nullptr && child->ifl_dev->ifd_media.ifm_porttype != 0)
			proto = 17;
		uint32_t rwlen = rewrite_of(nh, rw, sizeof(rw));
		if (rwlen != 0)
			error = change ? rt_msg_change_l2_nh(peer, proto, rwlen, rw, nh, looked, labels, nlabels, lo, hi, 0,
					     nullptr, 0)
				       : rt_msg_add_l2_nh(peer, proto, rwlen, rw, nh, looked, labels, nlabels, lo, hi, 0,
					     nullptr);
		else
			error = change ? rt_msg_change_nh(peer, proto, nh, RNH_CONTAINER, looked, 0, nullptr)
				       : rt_msg_add_nh(peer, proto, nh, RNH_CONTAINER, looked, 0, nullptr);
	}
	if (error == 0)
		rt_pfe_set_has_nh(peer, nh);
	return error;
}

// A unilist's protocol code is its family's only where the platform says
// so; a larger list than engines take is cut to its first 64 members.
int unilist_add(struct pfe_peer_t *peer, struct rnh_t *nh, uint8_t af)
{
	const struct rnh_list_t *l = rnhlist_of(nh);
	// The platform data may be absent; the code then stays at 2 unless the location VPN flag
	// decides it.
	const struct platform_props *pp = wpf != nullptr ? wpf->props : nullptr;
	uint8_t proto = 2;
	if (nh->rnh_uflags & RNHUF_LOC_VPN)
		proto = rnh_table_loc_vpn_derive_unilist_proto(nh);
	else if (nh->rnh_iff != nullptr && pp != nullptr && (pp->flags[6] & 0x8))
		proto = rt_pfe_nh_af_to_proto(af, nh->rnh_iff->iff_af, nullptr, nh);
	uint32_t count = l->rnhl_nhops;
	// Only the count sent is cut; the next hop's own list is left as it is. 70 members go out as
	// 64, with a warning.
	if (count > RT_MSG_UNILIST_MAX) {
		log(LOG_WARNING, "Unilist nexthop with %d nexthops: truncating to %d.", (int)count, (int)RT_MSG_UNILIST_MAX);
		count = RT_MSG_UNILIST_MAX;
	}
	return rt_msg_add_unilist_nh(peer, proto, nh->rnh_index, l->rnhl_key.sec_ifl, count, nh);
}

int idxd_add(struct pfe_peer_t *peer, struct rnh_t *nh)
{
	uint32_t count = rnhidxd_of(nh)->rnhx_count;
	if (count > RT_MSG_IDXD_MAX) {
		log(LOG_WARNING, "indexed nexthop with %d nexthops: truncating to %d.", (int)count, (int)RT_MSG_IDXD_MAX);
		count = RT_MSG_IDXD_MAX;
	}
	return rt_msg_add_idxd_nh(peer, nh->rnh_index, count, nh);
}

int sample_add(struct pfe_peer_t *peer, struct rnh_t *nh, uint8_t proto)
{
	uint32_t count = rnh_sample_of(nh)->rnhs_count;
	if (count > RT_MSG_SAMPLE_MAX) {
		log(LOG_WARNING, "Sampling nexthop with %u nexthops: truncating to %u.", (unsigned)count,
		    (unsigned)RT_MSG_SAMPLE_MAX);
		count = RT_MSG_SAMPLE_MAX;
	}
	return rt_msg_add_sample_nh(peer, proto, nh->rnh_index, count, nh);
}

int iflist_add_change(struct pfe_peer_t *peer, int op, const struct rnh_t *nh)
{
	const struct iflist *l = rnh_iflt_list(nh);
	// A next hop without a list gets the no-type value, which the check below turns into EINVAL. A
	// change for a list with neither owner flag returns success before that check is reached.
	uint16_t type = l != nullptr ? rt_pfe_iflist_to_ifllist_type(l->kind) : RT_PFE_NO_LIST_TYPE;
	// A change goes out only for the lists that daemons give their next hops.
	if (op != 1 && !(nh->rnh_uflags & (RNH_UF_IFLIST_OWN | RNH_UF_IFLIST_FRR)))
		return 0;
	if (type == RT_PFE_NO_LIST_TYPE)
		return EINVAL;
	return op == 1 ? rt_msg_add_ifl_list(peer, l, nh, type) : rt_msg_change_ifl_list(peer, l, nh, type);
}

// The engines' list type of a multicast next hop's list.
uint16_t multirt_list_type(uint8_t af, bool l2)
{
	if (af == AF_INET)
		return l2 ? 5 : 2;
	if (af == AF_INET6)
		return 3;
	return RT_PFE_NO_LIST_TYPE;
}

// A multicast next hop: its list first on an add, then the next hop. A
// standby goes out as a change of what the engines hold.
int multirt_update(struct pfe_peer_t *peer, int op, struct rnh_t *nh, uint8_t af)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		return EINVAL;
	// Flushes the peer before the list and next-hop messages of this update are queued.
	peer_flush(peer);
	// Treating a standby as a change also skips the list message below, which is sent only for an
	// add.
	if (m->mnh_state & MNH_STANDBY)
		op = 2;
	bool l2 = (m->mnh_state & MNH_L2) != 0;
	uint16_t type = multirt_list_type(af, l2);
	if (type == RT_PFE_NO_LIST_TYPE)
		log(LOG_ERR, "%s(): RNH_MULTIRT with af = %d", "rt_pfe_multirt_nh_update", (int)af);
	uint8_t iff_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	uint16_t proto = af == AF_INET && l2 ? 35 : rt_pfe_nh_af_to_proto(af, iff_af, nullptr, nh);
	if (op == 1) {
		// The next-hop message refers to the list, so a failure to send the list ends the update
		// before the next hop goes out.
		int error = rt_msg_add_ifl_list(peer, m->mnh_list, nh, type);
		if (error != 0)
			return error;
	}
	return rt_msg_add_mcast_nh(peer, op, nh, proto);
}

// Picks the sender by next-hop type. Kinds that cannot be changed in place return 0 for a change,
// which the caller counts as done although nothing was sent; an error makes the caller report
// failure.
int add_or_change(struct pfe_peer_t *peer, int op, struct rnh_t *nh, uint8_t af)
{
	uint8_t iff_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	const uint8_t *tag = rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr;
	uint8_t proto = rt_pfe_nh_af_to_proto(af, iff_af, nullptr, nh);
	const struct ifl_t *ifl = ifl_of(nh);
	switch (nh->rnh_type) {
	case RNH_DISCARD: case RNH_LOCAL: case RNH_HOLD: case 9: case RNH_PLATFORM: case 12: case 14: case 28: case 30: {
		// Without an interface the code is 0, except that types 28 and 30 use 36 and find their
		// unit by the next hop's stored index instead.
		uint8_t p = nh->rnh_iff != nullptr ? proto : (nh->rnh_type == 28 || nh->rnh_type == 30) ? 36 : 0;
		if (nh->rnh_iff == nullptr && (nh->rnh_type == 28 || nh->rnh_type == 30))
			ifl = ifl_get_by_index(nh->rnh_ifl_index);
		int error = op == 1 ? rt_msg_add_nh(peer, p, nh, nh->rnh_type, ifl, 0, nullptr)
				    : rt_msg_change_nh(peer, p, nh, nh->rnh_type, ifl, 0, nullptr);
		return error;
	}
	case RNH_UNICAST: case 29:
		return unicast(peer, op, nh, rt_pfe_nh_af_to_proto(af, iff_af, tag, nh));
	case RNH_INDR: {
		uint8_t p = nh->rnh_iff != nullptr ? proto : 0;
		// The version is optional; 0 is sent when the next hop has none.
		const uint32_t *vid = get_version_id_from_rnh(nh);
		uint32_t version = vid != nullptr ? *vid : 0;
		return op == 1 ? rt_msg_add_indirect_nh(peer, nh->rnh_index, nh->rnh_subnh_index, nh->rnh_flags,
				     nh->rnh_kind_words[0], p, (uint16_t)nh->rnh_kind_words[1], nh->rnh_hw_id, 0, version)
			       : rt_msg_change_indirect_nh(peer, nh->rnh_index, nh->rnh_subnh_index, nh->rnh_flags,
				     nh->rnh_kind_words[0], p, nh->rnh_hw_id, 0, version);
	}
	case RNH_RESOLVE:
		if (op != 1 || nh->rnh_rt == nullptr)
			return 0;
		return rt_msg_add_resolve_nh(peer, nh->rnh_iff != nullptr ? proto : 0, nh->rnh_rt, nh);
	case RNH_TABLE:
		return op == 1 ? rt_msg_add_table_nh(peer, nh) : rt_msg_change_table_nh(peer, nh);
	case RNH_COMPOSITE: {
		int error = rt_msg_send_comp_nh(peer, op, nh);
		if (error == 0)
			rt_pfe_set_has_nh(peer, nh);
		return error;
	}
	case RNH_LE:
		return rt_msg_send_le_nh(peer, op, nh);
	case RNH_UNILIST:
		return op == 1 ? unilist_add(peer, nh, af) : 0;
	case RNH_INDEXED:
		return op == 1 ? idxd_add(peer, nh) : 0;
	case RNH_SAMPLE:
		return op == 1 ? sample_add(peer, nh, proto) : EOPNOTSUPP;
	case RNH_SERVICE:
		return op == 1 ? rt_msg_send_service_nh(peer, proto, 1, nh) : 0;
	case RNH_IFLIST:
		return iflist_add_change(peer, op, nh);
	case RNH_MULTIRT:
		// A change is sent as an add, list included; only the standby state turns it into a
		// change, inside multirt_update.
		return multirt_update(peer, 1, nh, af);
	case RNH_CONTAINER:
		return container(peer, op, nh, af);
	case RNH_MGROUP: {
		if (op != 1 && nh->rnh_rt == nullptr)
			return 0;
		uint32_t group = rnh_mgroup_group_nh != nullptr ? rnh_mgroup_group_nh(nh) : 0;
		uint8_t p = rt_pfe_nh_af_to_proto(nh->rnh_af, iff_af, tag, nh);
		return op == 1 ? rt_msg_add_mgroup_nh(peer, p, nh, ifl, group) : rt_msg_change_mgroup_nh(peer, p, nh, ifl, group);
	}
	case RNH_CRYPTO:
		// Only an add has a message. A change falls through, is logged and returns EINVAL.
		if (op == 1)
			return rt_msg_add_crypto_nh(peer, nh->rnh_index, nh);
		[[fallthrough]];
	default:
		log(LOG_ERR, op == 1 ? "%s(): unknown nh type %u" : "%s: unknown nh type %u",
		    op == 1 ? "rt_pfe_nh_update_add" : "rt_pfe_nh_update_change", (unsigned)nh->rnh_type);
		return EINVAL;
	}
}

// The delete of an le next hop carries its device word and the engine's
// delete flag, from the next hop or its delete identity.
int le_delete(struct pfe_peer_t *peer, const struct rnh_t *nh, const struct rts_rnh_ifstate *rec, uint32_t index)
{
	const struct rnh_le_t *le = rnh_le_of(nh);
	// The live next hop is preferred, then the record's delete identity, and with neither the word
	// is 0.
	uint32_t word = le != nullptr ? le->rnhle_dev_gen : rec != nullptr && rec->del != nullptr ? rec->del->le_word : 0;
	uint32_t uflags = nh != nullptr ? nh->rnh_uflags : rec != nullptr && rec->del != nullptr ? rec->del->uflags : 0;
	return rt_msg_delete_lenh(peer, index, word, (uflags & RNH_LE_UF_DELETE) ? 4 : 0);
}

// An interface-list next hop's delete is the delete of its list; one
// without a list the engines know sends nothing.
int iflist_delete(struct pfe_peer_t *peer, const struct rnh_t *nh, const struct rts_rnh_ifstate *rec, uint32_t index)
{
	uint32_t id;
	uint16_t kind;
	// The list's id and kind come from the live list if there is one, otherwise from the copy kept
	// in the delete identity.
	if (const struct iflist *l = rnh_iflt_list(nh)) {
		id = l->index;
		kind = l->kind;
	} else if (rec != nullptr && rec->del != nullptr) {
		id = rec->del->list_id;
		kind = rec->del->list_kind;
	} else {
		return 0;
	}
	uint16_t type = rt_pfe_iflist_to_ifllist_type(kind);
	return type == RT_PFE_NO_LIST_TYPE ? 0 : rt_msg_delete_ifl_list(peer, 0, index, id, type);
}

// A multicast next hop's list goes with it.
int multirt_list_delete(struct pfe_peer_t *peer, const struct rts_rnh_ifstate *rec, uint32_t index, uint8_t af)
{
	if (rec == nullptr || rec->del == nullptr || rec->del->list_kind == RTS_RNH_NO_LIST)
		return 0;
	// The delete identity keeps the layer-two mark in its user flags, because the multicast state
	// that held it on the add may be gone by now.
	uint16_t type = multirt_list_type(af, (rec->del->uflags & MNH_UF_L2) != 0);
	return type == RT_PFE_NO_LIST_TYPE ? 0 : rt_msg_delete_ifl_list(peer, 0x80, index, rec->del->list_id, type);
}

// The last child of an aggregate parent went: the engines hold the parent
// without children until its own change arrives.
int discard_parent(struct pfe_peer_t *peer, uint32_t index, uint8_t af)
{
	auto *parent = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	// The order of the tests matters: setting the parent to discard changes the parent, and this
	// happens even when the peer does not hold it. The last test only decides whether this peer is
	// told.
	if (parent == nullptr || parent->rnh_index != index || !rt_pfe_agg_set_parent_nh2discard(parent) ||
	    !rt_pfe_has_nh(peer, parent))
		return 0;
	uint8_t iff_af = parent->rnh_iff != nullptr ? parent->rnh_iff->iff_af : 0;
	return rt_msg_change_nh(peer, rt_pfe_nh_af_to_proto(af, iff_af, nullptr, parent), parent, 0, ifl_of(parent), 0,
	    nullptr);
}

} // namespace

namespace {

int callback_set_ack_required(void *cookie, struct rts_substruct_node *, int)
{
	peer_set_ack_required(static_cast<struct pfe_peer_t *>(cookie));
	return 0;
}

} // namespace

// The peer's next acknowledgement also answers for the record's pending
// sub-structures of the kinds that ride on route, next-hop and family
// records.
void peer_substruct_set_ack_required(struct pfe_peer_t *peer, struct rts_ifstate_ident *ident)
{
	if (peer == nullptr || peer->pfe_ifclient == nullptr || ident == nullptr)
		return;
	static const struct {
		uint8_t type;
		uint8_t kinds[2];
	} table[] = {
		{ IFS_TYPE_ROUTE, { 13, 27 } },
		{ IFS_TYPE_NEXTHOP, { 15, 10 } },
		{ IFS_TYPE_IFF, { 10, 0 } },
	};
	// Steps from the identity to the record around it, so the identity must be the one embedded in
	// an rts_ifstate and not a copy.
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	for (const auto &t : table) {
		if (t.type != ident->ifs_type)
			continue;
		for (uint8_t kind : t.kinds)
			if (kind != 0)
				rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, kind, callback_set_ack_required);
	}
}

// Entry for one next-hop record: op 1 adds, 2 changes and 3 deletes. Works from the live next hop,
// or from the delete identity when the owner is gone, and panics if there is neither. Returns 1
// when the update is finished, including when it is skipped, and 0 when sending failed.
int rt_pfe_nh_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *rec = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	struct rnh_t *nh = live_nh(ifs);
	uint8_t kind, af, pfe;
	uint32_t index;
	if (nh != nullptr) {
		kind = nh->rnh_type;
		// A next hop without a family of its own takes that of its interface, and 0 if it has
		// none; 0 passes the family filter below.
		af = nh->rnh_af != 0 ? nh->rnh_af : nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
		pfe = nh->rnh_pfe;
		index = nh->rnh_index;
	} else {
		if (rec == nullptr || rec->del == nullptr)
			panic("Assertion %s failed!", "rnh || rnh_ident->del_ident");
		kind = rec->del->kind;
		af = rec->del->af;
		pfe = rec->del->pfe;
		index = rec->del->index;
	}
	uint32_t client = peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
	// A delete that is about to be skipped still asks for an acknowledgement, so this must stay
	// ahead of the skip test.
	if (op == 3 && pfe == 0)
		peer_set_ack_required(peer);
	peer_substruct_set_ack_required(peer, ident);
	if ((af != 0 && (af > 80 || !rt_pfe_af_interesting(af))) || kind == 16 || pfe == 0) {
		rts_ifstate_log_consumer(client, ident, "%s: op %d Skip", "rt_pfe_nh_update", op);
		return 1;
	}
	int error = 0;
	switch (op) {
	case 1:
	case 2:
		// An add or change whose next hop has already gone sends nothing and counts as done.
		if (nh != nullptr)
			error = add_or_change(peer, op, nh, af);
		break;
	case 3:
		// The parent's change goes out before the child's delete, so the engines stop using the
		// child before it disappears. If it fails, the delete is not sent.
		if (rec != nullptr && rec->discard_parent != 0)
			error = discard_parent(peer, rec->discard_parent, af);
		if (error != 0)
			break;
		if (kind == RNH_LE)
			error = le_delete(peer, nh, rec, index);
		else if (kind == RNH_IFLIST)
			error = iflist_delete(peer, nh, rec, index);
		else
			error = rt_msg_delete_nh(peer, index);
		if (error == 0 && kind == RNH_MULTIRT)
			error = multirt_list_delete(peer, rec, index, af);
		// The bit is cleared only once the deletes were sent without error; after a failure the
		// peer still counts as holding the next hop.
		if (error == 0)
			mask_clear(peer, index);
		break;
	default:
		break;
	}
	rts_ifstate_log_consumer(client, ident, "%s: op %d error %d", "rt_pfe_nh_update", op, error);
	return error == 0 ? 1 : 0;
}

// ---- The backup routing engine ----

int rnh_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	struct rnh_t *nh = live_nh(static_cast<struct rts_ifstate *>(object));
	if (nh == nullptr || (op != 1 && op != 2))
		return 0;
	if (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_CONTAINER)
		return 0;
	if (peer->pfe_type == 12 && !rnh_needs_home_check(nh))
		return 0;
	rt_pfe_set_has_nh(peer, nh);
	return 0;
}

// Copies the has-next-hop bit from one peer slot to another. Both index arguments are peer slots,
// not next-hop indexes, and the old slot's bit stays set.
void rnh_fixup_post_relayg_split(struct rts_rnh_ifstate *rec, uint32_t old_index, uint32_t new_index)
{
	struct rnh_t *nh = rec != nullptr ? live_nh(&rec->base) : nullptr;
	if (nh != nullptr && mask_test(nh, old_index))
		mask_set(nh, new_index);
}

// ---- Label list ----

namespace {

// How one tag operation maps to the label list: which records are used, in what order, and which
// flags are added.
struct tag_entries {
	uint8_t n;
	uint8_t pos[5];   // label record positions, first entry first
	bool bottom;      // bottom of stack on record 0
	uint32_t flags;
};

// By tag operation 2..13.
constexpr tag_entries tag_table[] = {
	{1, {0}, true, 0},                       // 2
	{2, {1, 0}, true, 0},                    // 3
	{3, {2, 1, 0}, true, 0},                 // 4
	{1, {0}, false, 0},                      // 5
	{2, {1, 0}, false, 0},                   // 6
	{3, {2, 1, 0}, true, 0},                 // 7
	{1, {0}, true, 0x200000},                // 8
	{1, {0}, true, 0x200002},                // 9
	{4, {3, 2, 1, 0}, true, 0},              // 10
	{5, {4, 3, 2, 1, 0}, true, 0},           // 11
	{4, {3, 2, 1, 0}, true, 0},              // 12
	{5, {4, 3, 2, 1, 0}, true, 0},           // 13
};

// The tag's 8-byte label records, at most 15.
const uint8_t *tag_records(const uint8_t *tag, uint32_t *count)
{
	*count = tag[RNH_TAG_COUNTS] & 0xf;
	// The tag stores the record pointer as a 32-bit little-endian value; a null pointer forces the
	// count to 0 whatever the tag says.
	const uint8_t *p = reinterpret_cast<const uint8_t *>((uintptr_t)le32dec(tag + RNH_TAG_DATA_PTR));
	if (p == nullptr)
		*count = 0;
	return p;
}

} // namespace

// Builds one label entry from an 8-byte record. The top 20 bits stay, bits 4 to 6 move to bits 9
// to 11, bit 8 marks the bottom and the low byte is the ttl. A word of 0x64050 at the bottom with
// ttl 255 becomes 0x64bff.
void nh_gen_tag_label(const uint8_t *rec, int bottom, uint8_t ttl, struct rt_msg_nh_label *e)
{
	bzero(e, sizeof(*e));
	uint32_t s = bottom ? 0x100u : 0;
	if (rec == nullptr) {
		// A missing record still yields an entry, with label value 3; at the bottom with ttl 255
		// the word is 0x31ff.
		e->word = 3u << 12 | s | ttl;
		return;
	}
	uint32_t w = le32dec(rec);
	e->word = (w & 0xfffff000u) | ((w >> 4) & 7u) << 9 | s | ttl;
	e->b[0] = (uint8_t)((rec[4] & 7) << 4 | (rec[0] & 0xf));
	e->b[1] = (uint8_t)(rec[4] >> 3);
	e->b[2] = (uint8_t)(rec[5] & 0x1f);
}

// Fills the label list for a tag. The count is reset here, but flags are only added to, so the
// caller must zero them. The labels array needs room for five entries, the longest row of the
// table.
void rt_pfe_gen_tags(const uint8_t *tag, struct rt_msg_nh_label *labels, uint32_t *count, uint64_t *flags)
{
	*count = 0;
	uint8_t op = tag != nullptr ? tag[RNH_TAG_OP] : 0;
	if (op == 0 || op > 13)
		return;
	uint32_t nrec;
	const uint8_t *recs = tag_records(tag, &nrec);
	if ((nrec > 0 && recs[4] >= 32 && recs[4] <= 47) || (tag[0] & 4) != 0)
		*flags |= 0x40;
	// Operation 1 has no row in the table, which starts at 2; it can only contribute the flag
	// above.
	if (op == 1)
		return;
	const tag_entries &t = tag_table[op - 2];
	for (uint32_t i = 0; i < t.n; i++) {
		uint8_t pos = t.pos[i];
		// Positions run from the highest record down to 0, so record 0 comes last and carries the
		// bottom mark. Operation 3 with two records emits record 1, then record 0; with only one
		// record, the first entry is the substitute label.
		nh_gen_tag_label(pos < nrec ? recs + 8 * pos : nullptr, t.bottom && pos == 0, 255, &labels[i]);
	}
	*count = t.n;
	*flags |= t.flags;
}

// ---- Flag words ----

uint64_t rt_pfe_get_tcc_nh_flags(const struct rnh_t *nh)
{
	uint64_t f = nh->rnh_fwd_flags & ~0xb8ull;
	const struct iff_t *iff = nh->rnh_iff;
	// The family's second flag word is not kept in this kernel: a
	// family-47 unit counts as having none of its bits.
	uint32_t bits = iff == nullptr || iff->iff_af != 47 ? 0xc : 0;
	if ((bits & 0x4) != 0 || iff == nullptr)
		f |= 0x8;
	if ((bits & 0x8) != 0 || (bits & 0x3c) == 0)
		f |= 0x10;
	if ((bits & 0x20) != 0)
		f |= 0x20;
	if ((bits & 0x10) != 0)
		f |= 0x80;
	return f;
}

uint64_t rt_pfe_get_nh_flags(const struct rnh_t *nh, uint32_t ifl_index, uint8_t af)
{
	// The bits that are worked out below are cleared first, so stale values in the stored flags do
	// not reach the message.
	uint64_t f = nh->rnh_fwd_flags & ~0x80b8ull;
	if (nh->rnh_type != RNH_UNICAST)
		return f;
	const struct iff_t *iff = nh->rnh_iff;
	if (af == 47 || (af == 37 && iff != nullptr && iff->iff_af == 47))
		return rt_pfe_get_tcc_nh_flags(nh);
	// For family 40 the interface family comes from the unit passed in, not from the next hop; if
	// that unit has none, the flags are returned without additions.
	if (af == 40) {
		const struct ifl_t *l = ifl_get_by_index(ifl_index);
		iff = nullptr;
		for (const struct iff_t *x = l != nullptr ? l->ifl_family : nullptr; x != nullptr; x = x->iff_next)
			if (x->iff_af == 40)
				iff = x;
	}
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return f;
	uint8_t enc = iff->iff_ifl->ifl_encaps;
	// With encapsulation 13 and only interface flag 0x100000 set, this adds 0x20 and 0x8, that is
	// 0x28.
	if (iff->iff_af == 40 && (enc == 13 || enc == 48)) {
		f |= 0x20;
		if (iff->iff_flags & 0x100000)
			f |= 0x8;
		if (iff->iff_flags & 0x200000)
			f |= 0x10;
	}
	if (enc == 19 && !(iff->iff_flags & 0x400000))
		f |= 0x80;
	return f;
}

// Changes the member itself, and only ever adds bits. The user flag is looked at only when there
// is no valid tag; a tagged member without tag bit 0 is left as it was.
void rt_pfe_set_unilist_nh_flags(struct rnh_t *member, const struct rnh_t *)
{
	if (rnh_has_valid_tag(member)) {
		if (rnh_get_tag(member)[0] & 1)
			member->rnh_fwd_flags |= 0x100;
	} else if (member->rnh_uflags & 0x10000) {
		member->rnh_fwd_flags |= 0x20000000;
	}
}

// ---- Pre-operation hook and underlying unit ----

int rt_pfe_nh_ifstate_pre_op(int op, struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	// Pseudo-interface next hops are not prepared in this kernel.
	struct ifl_t *under = rt_pfe_nh_get_underlying_ifl(nh);
	// Container units are tested before aggregates, as in unicast(), so a unit that is both is
	// prepared as a container.
	if (rt_pfe_nh_is_cont_unit(under))
		return rt_pfe_nh_cont_ifstate_pre_op(op, nh);
	if (use_agg_nh != 0 && is_aggregate_ifl(under))
		return rt_pfe_nh_agg_ifstate_pre_op(op, nh);
	return 0;
}

// Returns the route's unit if the container next hop may use it, else null. The L2TP flag accepts
// the unit whatever its type or state; otherwise it must be of the both-families type, have
// neither down bit set, and the next hop must be marked usable.
struct ifl_t *rt_pfe_nh_cont_used_child(const struct rnh_t *nh)
{
	struct ifl_t *child = nh != nullptr && nh->rnh_type == RNH_CONTAINER ? cont_route_ifl(nh) : nullptr;
	if (child == nullptr)
		return nullptr;
	if (nh->rnh_flags & RNHF_L2TP_DECAPS)
		return child;
	const bool active = (child->ifl_flags & CONT_CHILD_DOWN) == 0;
	return child->ifl_linktype == CONT_CHILD_BOTH_FAMILIES && active && (nh->rnh_flags & RNHF_CONT_USABLE) != 0
	    ? child
	    : nullptr;
}

// For a container next hop this is the usable child and can be null even with an interface
// present. For other kinds it is the unit beneath a stacked one, falling back to the interface's
// own unit when the lower index no longer resolves.
struct ifl_t *rt_pfe_nh_get_underlying_ifl(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr)
		return nullptr;
	if (nh->rnh_type == RNH_CONTAINER)
		return rt_pfe_nh_cont_used_child(nh);
	struct ifl_t *ifl = nh->rnh_iff->iff_ifl;
	if (ifl != nullptr && ifl->ifl_stack_off != 0 && ifl->ifl_under != 0) {
		struct ifl_t *u = ifl_get_by_index(ifl->ifl_under);
		if (u != nullptr)
			return u;
	}
	return ifl;
}
