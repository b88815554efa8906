// Label next hops: made unique by their label key in tag_nhroot, grouped
// by aggregate-statistics ids, listed per interface family so that a
// family's removal takes its label next hops along, and told of the life
// events of the IP next hops under them.
#include "sys/nettag/tag.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"

#include "sys/net/tree/itable.h"
#include "sys/net/tree/patricia.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Indexed by the CS_ constants below, whose last one, CS_NOMEM, is 6; a new constant needs a
// longer array.
uint32_t tag_control_stats[7];

namespace {

constexpr uint32_t NULL_NH_IDX = 0;
// make_key writes the last word at offset 126, and 126 + 4 gives the 130 bytes.
constexpr uint16_t KEY_LEN = 130;
constexpr uint16_t NHF_NO_IPNH = 0x2;

enum { CS_ENTRY_ADD, CS_ENTRY_FREE, CS_REC_ADD, CS_REC_FREE, CS_NO_REC, CS_NO_ENTRY, CS_NOMEM };

// The expression is evaluated in each build, and some callers put real work in it, such as
// patricia_add and itable32_insert, so this must not be turned into a macro that drops its
// argument.
#define TAG_ASSERT(e)                                                                              \
	do {                                                                                       \
		if (!(e))                                                                          \
			panic("Assertion %s (file %s, line %d) failed!", #e, "sys/nettag/tag", __LINE__); \
	} while (0)

struct tag_aggregate_parent;

} // namespace

// One entry of tag_nhroot. The key has to follow the patnode directly because the roots are set up
// with key offset 0. The node refers to its next hop but does not own it: tag_nhdelete frees the
// node and leaves Tnh alone.
struct tag_node {
	struct patnode node;
	uint8_t key[KEY_LEN];
	struct rnh_t *Tnh;
	struct tag_node *agg_next;
	// Address of the pointer that points at this node, either the aggregate's head or the previous
	// node's agg_next, so that unlinking needs no special case for the first node.
	struct tag_node **agg_prevp;
	struct tag_aggregate_parent *agg;
};

namespace {

struct tag_aggregate_self;
// One pair of statistics ids with the list of nodes that carry it. It exists while the list has a
// node; agg_unlink frees it together with its twin when the last one leaves.
struct tag_aggregate_parent {
	struct patnode node;
	uint8_t key[8];                    // parent id, self id
	struct tag_node *head;
	struct tag_aggregate_self *twin;
};
// The same pair keyed the other way round, so that a walk can start from the self id. It has no
// list of its own and reaches the nodes through twin->head.
struct tag_aggregate_self {
	struct patnode node;
	uint8_t key[8];                    // self id, parent id
	struct tag_aggregate_parent *twin;
};

struct tag_nh_iff_node {
	struct rnh_t *nh;
	// Whether the unit had an MPLS family when the next hop was listed. It is not updated later,
	// and tag_nh_iff_record_delete_iff picks the dependent entries by it.
	uint8_t had_mpls;
	struct tag_nh_iff_node *next, *prev;
};
// One per family that has listed label next hops. A record is never left empty: it is made with
// its first entry and freed with its last, which tag_nh_iff_record_allocation asserts.
struct tag_nh_iff_record {
	struct patnode tag_nh_iff_record_patnode;
	uint8_t key[8];                    // unit index, family, three zero bytes
	struct tag_nh_iff_node *tag_nh_iff_record_nexthops;
};

PATNODE_TO_STRUCT(node_of, struct tag_node, node)
PATNODE_TO_STRUCT(aggp_of, struct tag_aggregate_parent, node)
PATNODE_TO_STRUCT(aggs_of, struct tag_aggregate_self, node)
PATNODE_TO_STRUCT(rec_of, struct tag_nh_iff_record, tag_nh_iff_record_patnode)

struct patroot tag_nhroot, tag_aggregate_stats_parent_tree, tag_aggregate_stats_self_tree;
struct patroot tag_nh_creator_iff_root;
// Finds a list entry by next-hop index, so an index must not change while its next hop is listed.
struct itable32 *tag_nh_iff_rec_itable;
bool tag_nhroot_inited;

// Layout: parent at 0, the first 16 bytes of the request at 4, opcode and offset at 20 and 21,
// labels from 24, policers from 64, filter id at 120, the two composite words at 122 and 126. The
// parent leads so that the label next hops over one IP next hop lie side by side in the tree,
// which the walkers depend on.
void make_key(uint8_t *key, const struct tagt *t, uint32_t parent, uint16_t filter_id, uint32_t comp1,
    uint32_t comp2)
{
	// Gaps and unused label or policer places must be zero, since the tree compares the whole 130
	// bytes.
	memset(key, 0, KEY_LEN);
	he32enc(key, parent);
	memcpy(key + 4, t, 16);
	key[20] = t->tagt_opcode;
	key[21] = t->tagt_offset;
	// The count is capped so that the copy stays within the label area; tag_nhalloc2 has already
	// refused larger counts.
	const uint32_t nl = tagt_label_count(t) < TAG_MAX_LABELS ? tagt_label_count(t) : TAG_MAX_LABELS;
	if (nl != 0)
		memcpy(key + 24, tagt_labels(t), 8 * nl);
	const struct tag_policer *p = tagt_policers(t);
	// A policer's place follows from its class, not from its position in the request, so the same
	// policers in another order give the same key. Class 2 goes to 64 + 7 * 2 = 78 and fills bytes
	// 78 to 83.
	for (uint32_t i = 0; i < tagt_policer_count(t); i++)
		if (p[i].cls < TAG_MAX_POLICERS)
			memcpy(key + 64 + 7 * p[i].cls, &p[i], 6);
	memcpy(key + 120, &filter_id, 2);
	he32enc(key + 122, comp1);
	he32enc(key + 126, comp2);
}

// Serves both aggregate trees: the parent tree passes the parent id first, the self tree the self
// id first.
void agg_key(uint8_t *k, uint32_t a, uint32_t b)
{
	he32enc(k, a);
	he32enc(k + 4, b);
}

// A family without a unit is keyed with unit index 0. Unit 5 with family 2 gives 5 in the first
// four bytes and 2 in the fifth; the memset keeps the other three zero for the comparison.
void iff_key(uint8_t *k, const struct iff_t *iff)
{
	memset(k, 0, 8);
	he32enc(k, iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
	k[4] = iff->iff_af;
}

struct tag_nh_iff_record *record_find(const struct iff_t *iff)
{
	uint8_t k[8];
	iff_key(k, iff);
	return rec_of(patricia_get(&tag_nh_creator_iff_root, 8, k));
}

struct iff_t *mpls_family_of(const struct ifl_t *ifl)
{
	return ifl != nullptr ? iff_get_by_index(AF_MPLS_FAMILY, ifl->ifl_index) : nullptr;
}

// Takes the node off its aggregate's list and, if the list is then empty, removes both twins from
// their trees. A node that was never linked has a null agg and is left as it is.
void agg_unlink(struct tag_node *n)
{
	struct tag_aggregate_parent *ap = n->agg;
	if (ap == nullptr)
		return;
	*n->agg_prevp = n->agg_next;
	if (n->agg_next != nullptr)
		n->agg_next->agg_prevp = n->agg_prevp;
	// Cleared before the aggregate may be freed, so the node keeps no pointer to it.
	n->agg = nullptr;
	if (ap->head != nullptr)
		return;
	if (!patricia_delete(&tag_aggregate_stats_parent_tree, &ap->node))
		panic("tag_nhdelete - aggregate");
	if (ap->twin != nullptr) {
		if (!patricia_delete(&tag_aggregate_stats_self_tree, &ap->twin->node))
			panic("tag_nhdelete - aggregate-self");
		free(ap->twin, M_TAGNH);
	}
	free(ap, M_TAGNH);
}

// Puts the node on the list of its id pair and makes the pair on first use. Running out of memory
// is not reported: the node stays valid with a null agg, and the statistics walks do not see it.
void agg_link(struct tag_node *n, uint32_t parent_id, uint32_t self_id)
{
	uint8_t k[8];
	agg_key(k, parent_id, self_id);
	struct tag_aggregate_parent *ap = aggp_of(patricia_get(&tag_aggregate_stats_parent_tree, 8, k));
	if (ap == nullptr) {
		ap = static_cast<struct tag_aggregate_parent *>(malloc(sizeof(struct tag_aggregate_parent), M_TAGNH, M_NOWAIT | M_ZERO));
		if (ap == nullptr)
			return;
		auto *as = static_cast<struct tag_aggregate_self *>(malloc(sizeof(struct tag_aggregate_self), M_TAGNH, M_NOWAIT | M_ZERO));
		if (as == nullptr) {
			// without its twin the pair could not be taken apart again
			free(ap, M_TAGNH);
			return;
		}
		memcpy(ap->key, k, 8);
		patricia_node_init_length(&ap->node, 8);
		if (!patricia_add(&tag_aggregate_stats_parent_tree, &ap->node))
			panic("tag_nhinsert - aggregate");
		// The ids are swapped here, which is what makes this the tree ordered by self id.
		agg_key(as->key, self_id, parent_id);
		patricia_node_init_length(&as->node, 8);
		if (!patricia_add(&tag_aggregate_stats_self_tree, &as->node))
			panic("tag_nhinsert - aggregate-self");
		ap->twin = as;
		as->twin = ap;
	}
	n->agg = ap;
	n->agg_next = ap->head;
	// The old first node is now reached through the new node's agg_next, so its back pointer moves
	// there before head is overwritten.
	if (ap->head != nullptr)
		ap->head->agg_prevp = &n->agg_next;
	ap->head = n;
	n->agg_prevp = &ap->head;
}

// Finds the node by building its key again from what the next hop stores. The caller supplies the
// parent because a composite is keyed by its first member while its part->parent is 0. Plain label
// next hops are keyed with zero composite words, as tag_nhalloc passes them.
struct tag_node *node_of_nh(const struct rnh_t *nh, uint32_t parent)
{
	const struct tag_nh_part *p = tag_part(nh);
	const bool comp = nh->rnh_type == RNH_COMPOSITE;
	return tag_nhfind(rnh_tagt(nh), parent, p->filter_id, comp ? p->comp[0] : 0, comp ? p->comp[1] : 0);
}

// The release of a label next hop nothing refers to any more.
void tag_nh_release(struct rnh_t *nh)
{
	struct tag_node *n = node_of_nh(nh, tag_part(nh)->parent);
	// After a replacement in tag_nhalloc2 the same key can belong to a newer next hop, whose node
	// must stay. The comparison keeps the old one's release from deleting it.
	if (n != nullptr && n->Tnh == nh) {
		tag_nh_iff_record_delete_nh(nh);
		tag_nhdelete(n);
	}
	rnh_free(nh);
}

// The hook has no result, so a failure to list the next hop is dropped here; lack of memory still
// shows in the CS_NOMEM counter.
void hook_allocation(struct rnh_t *nh) { (void)tag_nh_iff_record_allocation(nh); }
void hook_delete(struct rnh_t *nh) { (void)tag_nh_iff_record_delete_nh(nh); }

// Counts the next hops under an id, going down wherever a self id is itself the parent of other
// pairs. With one node at (7,0), two at (7,9) and one at (9,0), id 7 gives 1 + 1 + 2 = 4. The
// count goes on past max while *stored stops there, so a caller can learn the size it needs; a
// null out just counts.
uint32_t collect(uint32_t id, uint32_t *out, uint32_t max, uint32_t *stored, int depth)
{
	// The outer call starts at depth 1, so ten levels are followed. This also ends the recursion
	// when the ids form a ring.
	if (depth > 10)
		return 0;
	uint32_t count = 0;
	uint8_t k[8];
	agg_key(k, id, 0);
	// The walk starts at (id, 0), the lowest key with this parent, and ends at the first key with
	// another one.
	for (struct patnode *p = patricia_getnext(&tag_aggregate_stats_parent_tree, 8, k, true); p != nullptr;
	     p = patricia_find_next(&tag_aggregate_stats_parent_tree, p)) {
		struct tag_aggregate_parent *ap = aggp_of(p);
		uint32_t pid, sid;
		memcpy(&pid, ap->key, 4);
		memcpy(&sid, ap->key + 4, 4);
		if (pid != id)
			break;
		if (sid != 0) {
			if (ap->head == nullptr)
				continue;
			count += collect(sid, out, max, stored, depth + 1);
		}
		for (struct tag_node *n = ap->head; n != nullptr; n = n->agg_next) {
			if (n->Tnh == nullptr)
				continue;
			if (out != nullptr && *stored < max)
				out[(*stored)++] = n->Tnh->rnh_index;
			count++;
		}
	}
	return count;
}

} // namespace

struct rnh_t *tag_node_nh(const struct tag_node *node) { return node != nullptr ? node->Tnh : nullptr; }

// The next hop underneath, not necessarily the key's parent: for a composite this is 0 although
// the key names its first member.
uint32_t tag_nh_parent(const struct rnh_t *nh) { return tag_part(nh)->parent; }

uint32_t tag_op_labels_written(uint8_t op)
{
	// Indexed by opcode: 4 gives 3, and 14 or above gives 0 without reading the table.
	static const uint8_t n[14] = { 0, 0, 1, 2, 3, 1, 2, 3, 0, 0, 4, 5, 4, 5 };
	return op < 14 ? n[op] : 0;
}

bool tag_op_is_push(uint8_t op)
{
	return op == TAG_OUTPUT_PUSH1 || op == TAG_OUTPUT_PUSH2 || op == TAG_OUTPUT_PUSH3 || op == TAG_OUTPUT_PUSH4 ||
	    op == TAG_OUTPUT_PUSH5;
}

bool tag_op_is_swap(uint8_t op)
{
	return op == TAG_OUTPUT_SWAP || op == TAG_OUTPUT_SWAP_PUSH1 || op == TAG_OUTPUT_SWAP_PUSH2 ||
	    op == TAG_OUTPUT_SWAP_PUSH3 || op == TAG_OUTPUT_SWAP_PUSH4;
}

// Has to run before a next hop is looked up or made. A repeated call returns at once, so the trees
// are not reset under live nodes.
void tag_nhinit(void)
{
	if (tag_nhroot_inited)
		return;
	tag_nhroot_inited = true;
	patricia_root_init(&tag_nhroot, false, KEY_LEN, 0);
	patricia_root_init(&tag_aggregate_stats_parent_tree, false, 8, 0);
	patricia_root_init(&tag_aggregate_stats_self_tree, false, 8, 0);
	if (patricia_root_init(&tag_nh_creator_iff_root, false, 8, 0) == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "tag_nh_creator_iff_root", "sys/nettag/tag", __LINE__);
	struct itable_params p = {};
	p.grow = 64;
	tag_nh_iff_rec_itable = itable32_create(&p);
	if (tag_nh_iff_rec_itable == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "tag_nh_iff_rec_itable", "sys/nettag/tag", __LINE__);
	// Starts from a copy of the current hooks so that registering changes these two and keeps the
	// others.
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.tag_nh_iff_record_allocation = hook_allocation;
	k.tag_nh_iff_record_delete_nh = hook_delete;
	rnh_kind_ops_register(&k);
}

// ---- Checks ----

int tag_valid_pe_ce_op(const struct tagt *t)
{
	// These opcode checks return 0 for an accepted opcode and an errno otherwise, unlike
	// tag_policer_check and tag_mtu_check, which return 1 for success.
	return t->tagt_opcode == TAG_OUTPUT_REMOVE || t->tagt_opcode == TAG_OUTPUT_REMOVE_TAG ? 0 : EOPNOTSUPP;
}

int tag_valid_uhp_op(const struct tagt *t) { return tag_valid_pe_ce_op(t); }

int tag_valid_vt_op(const struct tagt *t)
{
	uint8_t op = t->tagt_opcode;
	return op == TAG_OUTPUT_SWAP || op == TAG_OUTPUT_REMOVE || op == TAG_OUTPUT_REMOVE_TAG ? 0 : EOPNOTSUPP;
}

int tag_iff_mpls_check_required(const struct tagt *t)
{
	uint8_t op = t->tagt_opcode;
	return op == TAG_OUTPUT_IP || op == TAG_OUTPUT_REMOVE || op == TAG_OUTPUT_REMOVE_TAG ? 0 : 1;
}

// Asks the family's own table for its limit. An empty slot panics, so the caller must pass a
// family whose table fills IFFP_GET_MAX_LABELS.
uint32_t iff_tag_get_max_labels(struct iff_t *iff)
{
	iff_proc_t p = iffp_slot(iff, IFFP_GET_MAX_LABELS);
	TAG_ASSERT(p != nullptr);
	return (uint32_t)p(iff, nullptr, 0);
}

// Accepts any family of the unit, since the limit is read from the MPLS family of the same unit.
// No such family gives ENOENT, and too many labels give EOPNOTSUPP: with a limit of 3, three
// labels pass and four do not.
int tag_invalid_no_of_label(struct iff_t *iff, const struct tagt *t)
{
	if (iff == nullptr)
		return ENOENT;
	struct iff_t *mpls = mpls_family_of(iff->iff_ifl);
	if (mpls == nullptr)
		return ENOENT;
	const uint32_t max = iff_tag_get_max_labels(mpls);
	if (tagt_label_count(t) <= max)
		return 0;
	const struct ifd_t *d = iff->iff_ifl->ifl_dev;
	log(LOG_ERR, "%s: %s tag labels (%d) exceeds mpls family limit (%d)\n", "tag_invalid_no_of_label",
	    d != nullptr ? d->ifd_name : "", (int)tagt_label_count(t), (int)max);
	return EOPNOTSUPP;
}

// Returns 1 if the policers are acceptable and 0 if not. Without TAGT_F_AUTO_POLICER there must be
// none; with it the filter id may be neither 0 nor 0xffff, and actions run from 0 to 3.
int tag_policer_check(const struct tagt *t, uint16_t filter_id)
{
	const uint32_t n = tagt_policer_count(t);
	if (!(t->tagt_flags & TAGT_F_AUTO_POLICER)) {
		if (n != 0) {
			log(LOG_ERR, "%s: tag auto policer unconfigured but params non-zero\n", "tag_policer_check");
			return 0;
		}
		return 1;
	}
	if (filter_id == 0 || filter_id == 0xffff) {
		log(LOG_ERR, "%s: tag auto policer filter id %d invalid\n", "tag_policer_check", (int)filter_id);
		return 0;
	}
	const struct tag_policer *p = tagt_policers(t);
	for (uint32_t i = 0; i < n; i++)
		if (p[i].action > 3) {
			log(LOG_ERR, "%s: tag auto policer class %d: action %d invalid\n", "tag_policer_check",
			    (int)p[i].cls, (int)p[i].action);
			return 0;
		}
	return 1;
}

// Returns 1 if the requested MTU fits. It may change the request, so tag_nhalloc2 calls it on its
// own copy, and before the key is made, so that key and stored tag agree.
int tag_mtu_check(struct tagt *t, struct iff_t *iff)
{
	if (t->tagt_mtu == 0)
		return 1;
	const uint8_t op = t->tagt_opcode;
	// An operation that adds no label has no use for an MTU of its own; the field is cleared
	// instead of being checked.
	if (tag_op_labels_written(op) == 0 || op == TAG_OUTPUT_SWAP) {
		t->tagt_mtu = 0;
		return 1;
	}
	// With the 0x800 flag clear, four bytes per possible label are added: an interface MTU of 1500
	// and a limit of 3 labels allow 1512, and 1513 is refused. The sum is kept in 64 bits so that
	// it cannot wrap.
	uint64_t limit = iff->iff_mtu;
	if (!(iff->iff_flags & 0x800))
		limit += 4ull * iff_tag_get_max_labels(iff);
	if (limit < t->tagt_mtu) {
		log(LOG_ERR, "%s: tagt_mtu = %d, iff mtu = %d\n", "tag_mtu_check", (int)t->tagt_mtu, (int)iff->iff_mtu);
		return 0;
	}
	return 1;
}

// ---- The key tree ----

struct tag_node *tag_nhinsert(const struct tagt *t, uint32_t parent, uint16_t filter_id, uint32_t comp1,
    uint32_t comp2)
{
	// Returns null only when memory runs out. A key already in the tree panics, so callers look it
	// up or delete the old node first. Tnh is still null on return and the caller sets it.
	auto *n = static_cast<struct tag_node *>(malloc(sizeof(struct tag_node), M_TAGNH, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	make_key(n->key, t, parent, filter_id, comp1, comp2);
	patricia_node_init_length(&n->node, KEY_LEN);
	if (!patricia_add(&tag_nhroot, &n->node))
		panic("tag_nhinsert");
	// Failing to join the aggregate does not fail the insert.
	if (t->tagt_parentID != 0 || t->tagt_selfID != 0)
		agg_link(n, t->tagt_parentID, t->tagt_selfID);
	return n;
}

struct tag_node *tag_nhfind(const struct tagt *t, uint32_t parent, uint16_t filter_id, uint32_t comp1, uint32_t comp2)
{
	uint8_t key[KEY_LEN];
	make_key(key, t, parent, filter_id, comp1, comp2);
	return node_of(patricia_get(&tag_nhroot, KEY_LEN, key));
}

// Frees the node but not its next hop. A caller that still needs Tnh must fetch it beforehand.
void tag_nhdelete(struct tag_node *n)
{
	if (!patricia_delete(&tag_nhroot, &n->node))
		panic("tag_nhdelete");
	agg_unlink(n);
	free(n, M_TAGNH);
}

// ---- Creation ----

int tag_nhalloc2(struct rnh_t *in_rnh, const struct tagt *tagt_in, uint16_t flags, uint32_t option_word,
    uint32_t size, struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff, uint32_t key_parent,
    uint32_t comp1, uint32_t comp2)
{
	*out_existing = nullptr;
	*out_new = nullptr;
	const uint32_t parent = in_rnh != nullptr ? in_rnh->rnh_index : NULL_NH_IDX;
	// A smaller size would wrap the subtraction in the allocation length below.
	if (tagt_in == nullptr || size < TAG_NH_MIN_SIZE)
		return EINVAL;
	// The request as the key and the next hop keep it.
	struct tagt t;
	// A private copy, because tag_mtu_check may clear a field and the key and the stored tag must
	// both come from the result.
	memcpy(&t, tagt_in, sizeof(t));
	if (tagt_label_count(&t) > TAG_MAX_LABELS)
		return EINVAL;
	const struct tag_policer *pol = tagt_policers(&t);
	for (uint32_t i = 0; i < tagt_policer_count(&t); i++)
		if (pol[i].cls >= TAG_MAX_POLICERS)
			return EINVAL;
	const uint8_t op = t.tagt_opcode;
	if (op < 1 || op > 13)
		return EINVAL;
	// A family given by the caller wins. Otherwise it comes from the next hop underneath: its own
	// family when labels are removed, the MPLS family of its unit for the other operations.
	struct iff_t *fam = iff;
	if (in_rnh != nullptr) {
		// Label next hops are not stacked on each other; the one underneath must carry no tag.
		TAG_ASSERT(!rnh_has_valid_tag(in_rnh));
		if (fam == nullptr) {
			struct ifl_t *ifl = in_rnh->rnh_iff != nullptr ? in_rnh->rnh_iff->iff_ifl : nullptr;
			fam = op != TAG_OUTPUT_REMOVE && op != TAG_OUTPUT_REMOVE_TAG ? mpls_family_of(ifl) : in_rnh->rnh_iff;
		}
		if (fam == nullptr)
			return ENOENT;
	} else {
		// With nothing underneath there is no unit to derive a family from, so the caller must
		// name it.
		if (fam == nullptr)
			return EINVAL;
		if (fam->iff_af != AF_MPLS_FAMILY && op != TAG_OUTPUT_REMOVE)
			return EINVAL;
	}
	if (tag_iff_mpls_check_required(&t))
		if (int e = tag_invalid_no_of_label(fam, &t); e != 0)
			return e;
	if (!tag_mtu_check(&t, fam))
		return EINVAL;
	const uint16_t filter_id = 0;
	if (!tag_policer_check(&t, filter_id))
		return EINVAL;
	uint32_t want = 0;
	(void)rnh_addi_get_nhindex(nullptr, &want);
	// An explicit key parent replaces the real one in the key alone; composites use this to be
	// keyed by their first member.
	const uint32_t kparent = key_parent != 0 ? key_parent : parent;
	if (struct tag_node *n = tag_nhfind(&t, kparent, filter_id, comp1, comp2); n != nullptr) {
		// An existing next hop answers the request unless replication asks for another index. If
		// 700 is wanted, one with index 700 is returned, while one with 650 is replaced.
		if (!rnh_is_replicated() || want == 0 || n->Tnh->rnh_index == want) {
			*out_existing = n->Tnh;
			return 0;
		}
		tag_rnh_tree_replace++;
		n->Tnh->rnh_kflags |= RNHKF_TAG_REPLACED;
		// The pointer is saved because tag_nhdelete frees the node. The old key must be gone
		// before tag_nhinsert below, which would panic on a duplicate.
		struct rnh_t *old = n->Tnh;
		tag_nhdelete(n);
		rnh_detach(old);
	}
	const uint32_t entries = tagt_entries_len(&t);
	// The order is the fixed part, the caller's extra room, then the tag entries. A size of
	// TAG_NH_MIN_SIZE + 28 puts 28 bytes at TAG_NH_SIZE and the tag right behind them, which is
	// the alloc - entries offset given to rnh_set_tag.
	const uint32_t alloc = TAG_NH_SIZE + (size - TAG_NH_MIN_SIZE) + entries;
	const bool extended = in_rnh == nullptr && (option_word & 0x2) != 0;
	struct rnh_t *nh =
	    rnh_alloc2_with_tag(alloc, want, in_rnh != nullptr ? rnh_get_scope(in_rnh) : RNH_SCOPE_PUBLIC, extended);
	if (nh == nullptr)
		return ENOMEM;
	struct tag_node *n = tag_nhinsert(&t, kparent, filter_id, comp1, comp2);
	if (n == nullptr) {
		rnh_free(nh);
		return ENOMEM;
	}
	n->Tnh = nh;
	// It discards packets until the caller sets an output or tag_rnh_resolve switches it to
	// tag_output.
	nh->rnh_output = discard_output;
	nh->rnh_nhfree = tag_nh_release;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = fam;
	nh->rnh_af = fam->iff_af;
	nh->rnh_ifl_index = fam->iff_ifl != nullptr ? fam->iff_ifl->ifl_index : 0;
	struct tag_nh_part *part = tag_part(nh);
	// The real next hop underneath is kept here, even when the key was made with another parent.
	part->parent = parent;
	part->filter_id = filter_id;
	part->option_word = option_word;
	part->comp[0] = comp1;
	part->comp[1] = comp2;
	if (rnh_set_tag(nh, reinterpret_cast<const uint8_t *>(&t), alloc - entries) != 0) {
		// The node already points at the next hop, so it has to leave the tree before the next hop
		// is freed.
		tag_nhdelete(n);
		rnh_free(nh);
		return EINVAL;
	}
	nh->rnh_flags = (uint16_t)(flags | 0x5);
	*out_new = nh;
	// The new next hop is in the key tree but not yet attached; tag_label_chain_nhalloc and
	// tag_label_nh_publish do that for their callers.
	return 0;
}

int tag_nhalloc(struct rnh_t *in_rnh, const struct tagt *t, uint16_t flags, uint32_t option_word, uint32_t size,
    struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff, uint32_t key_parent)
{
	return tag_nhalloc2(in_rnh, t, flags, option_word, size, out_existing, out_new, iff, key_parent, 0, 0);
}

int tag_label_chain_nhalloc(struct rnh_t *in_rnh, const struct tagt *t, uint16_t flags, uint32_t option_word,
    uint32_t size, struct rnh_t **out_existing, struct rnh_t **out_new, struct iff_t *iff)
{
	if (iff == nullptr)
		return ENOENT;
	// Label chains are accepted only on a unit whose device has index 0.
	if (iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr || iff->iff_ifl->ifl_dev->ifd_index != 0)
		return EOPNOTSUPP;
	// Results go to locals first, and just one of the two out pointers is written on success. That
	// lets tag_nhrequest pass the same variable for both.
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	int e = tag_nhalloc(in_rnh, t, flags, option_word, size, &old_nh, &new_nh, iff, NULL_NH_IDX);
	if (e != 0)
		return e;
	if (old_nh != nullptr) {
		*out_existing = old_nh;
		return 0;
	}
	TAG_ASSERT(old_nh || new_nh);
	new_nh->rnh_output = discard_output;
	new_nh->rnh_type = RNH_UNICAST;
	if (int a = rnh_attach(new_nh); a != 0) {
		// A next hop that could not be attached is still in the key tree, so the full release is
		// needed here.
		tag_nh_release(new_nh);
		return a;
	}
	*out_new = new_nh;
	return 0;
}

// ---- Tagged composites ----

namespace {

// Composite keys name the first component; without one, no parent.
uint32_t comp_key_parent(uint32_t first) { return first != 0 ? first : NULL_NH_IDX; }

// A composite keeps no family entry: a family's delete would detach it as
// a label next hop (a discarding record its daemon could no longer
// delete, its members held) and could not find its key, whose parent is
// its first member. It goes with its own delete, like any composite.
int comp_alloc(const uint8_t *tag, uint32_t uflags, struct iff_t *iff, uint32_t first, uint64_t label_space,
    uint32_t comp_size, struct rnh_t **existing, struct rnh_t **nh)
{
	// The 64-bit label space becomes two key words, low half first: 0x100000002 is passed as 2 and
	// 1. comp_label_space joins them again.
	int e = tag_nhalloc2(nullptr, reinterpret_cast<const struct tagt *>(tag), 0, uflags, TAG_NH_MIN_SIZE + comp_size,
	    existing, nh, iff, comp_key_parent(first), (uint32_t)label_space, (uint32_t)(label_space >> 32));
	if (e == 0 && *nh != nullptr)
		(void)tag_nh_iff_record_delete_nh(*nh);
	return e;
}

// The first member must be the one given at allocation, or the key is not found and the node stays
// in the tree.
void comp_release(struct rnh_t *nh, uint32_t first) { tag_compnh_free(nh, comp_key_parent(first)); }

uint64_t comp_label_space(const struct rnh_t *nh)
{
	const struct tag_nh_part *p = tag_part(nh);
	return (uint64_t)p->comp[1] << 32 | p->comp[0];
}

} // namespace

void tag_comp_procs_init(void)
{
	rnh_comp_tag_procs.alloc = comp_alloc;
	rnh_comp_tag_procs.release = comp_release;
	rnh_comp_tag_procs.label_space = comp_label_space;
}

// ---- Release ----

void tag_nhfree1(struct rnh_t *nh)
{
	if (!rnh_has_valid_tag(nh))
		panic("tag_nhfree");
	// While others hold it, one reference is dropped. The last holder releases the next hop
	// directly, which removes its list entry and key too.
	if (nh->rnh_refcnt > 1) {
		rnh_ref_drop(nh);
		return;
	}
	tag_nh_release(nh);
}

int tag_resolve_args_check(struct rt_iff_resolve_args *a)
{
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->tag == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || rnh_has_valid_tag(a->nh))
		return EINVAL;
	// The prefix must be a full host address or length 0: for IPv4, 32 and 0 pass and 24 is
	// refused. Length 0 needs no address.
	const uint16_t full = a->nh->rnh_af == AF_INET6_FAMILY ? 128 : 32;
	if ((a->plen != full && a->plen != 0) || (a->plen != 0 && a->addr == nullptr))
		return EINVAL;
	return 0;
}

// Attaches a finished next hop, storing its gateway address if there is one. room must lie inside
// the next hop and hold sa[0] bytes, because rnh_addr keeps pointing there.
int tag_label_nh_publish(struct rnh_t *nh, uint8_t *room, const uint8_t *sa, struct rnh_t **out)
{
	if (sa != nullptr) {
		memcpy(room, sa, sa[0]);
		nh->rnh_addr = room;
	}
	if (int e = rnh_attach(nh); e != 0) {
		// The next hop is given up on failure, so the caller must not touch it after an error.
		tag_nhfree1(nh);
		return e;
	}
	*out = nh;
	return 0;
}

int tag_label_nh_publish_addr(struct rnh_t *nh, uint8_t *room, const uint8_t *addr, bool v6, struct rnh_t **out)
{
	if (addr == nullptr)
		return tag_label_nh_publish(nh, room, nullptr, out);
	// Builds the socket address with its length in byte 0 and family in byte 1. The address
	// follows at offset 8 for IPv6 and at 4 for IPv4, so room must take 28 or 16 bytes.
	uint8_t sa[28] = {};
	sa[0] = v6 ? 28 : 16;
	sa[1] = v6 ? AF_INET6_FAMILY : AF_INET_FAMILY;
	memcpy(sa + (v6 ? 8 : 4), addr, v6 ? 16 : 4);
	return tag_label_nh_publish(nh, room, sa, out);
}

// Calls fn for the next hops keyed under parent, including composites whose first member it is.
// The next node is looked up after fn returns, so fn must not delete the node it is called for;
// tag_rnh_walker is built for that.
void tag_nh_foreach_child(uint32_t parent, void (*fn)(struct rnh_t *, void *), void *arg)
{
	if (!tag_nhroot_inited)
		return;
	uint8_t key[KEY_LEN] = {};
	he32enc(key, parent);
	for (struct patnode *p = patricia_getnext(&tag_nhroot, KEY_LEN, key, true); p != nullptr;
	     p = patricia_find_next(&tag_nhroot, p)) {
		struct tag_node *n = node_of(p);
		if (memcmp(n->key, key, 4) != 0)
			break;
		if (n->Tnh != nullptr)
			fn(n->Tnh, arg);
	}
}

// Removes the key and any list entry but does not free the next hop, unlike tag_nh_release. parent
// is the key's parent, meaning the first member for a composite.
void tag_compnh_free(struct rnh_t *nh, uint32_t parent)
{
	struct tag_node *n = node_of_nh(nh, parent);
	if (n != nullptr && n->Tnh == nh) {
		tag_nh_iff_record_delete_nh(nh);
		tag_nhdelete(n);
	}
}

int tag_nhfree(struct iff_t *, void *arg, uint32_t)
{
	TAG_DEBUG("tag_nhfree");
	auto *nh = static_cast<struct rnh_t *>(arg);
	if (nh == nullptr)
		return 0;
	switch (nh->rnh_type) {
	case RNH_UNICAST:
		tag_nhfree1(nh);
		return 0;
	case RNH_TABLE:
		rnh_table_free(nh);
		return 0;
	// A label next hop put into RNH_HOLD by a timeout also comes this way and is released through
	// its rnh_nhfree.
	default:
		if (nh->rnh_nhfree != nullptr)
			nh->rnh_nhfree(nh);
		else
			rnh_free(nh);
		return 0;
	}
}

// ---- Per-family records ----

int tag_nh_iff_record_allocation(struct rnh_t *nh)
{
	TAG_ASSERT(nh->rnh_kflags & RNHKF_IS_TAG);
	if (nh->rnh_iff == nullptr)
		return ENOENT;
	struct tag_nh_iff_record *r = record_find(nh->rnh_iff);
	// The entry is allocated before a missing record, so that lack of memory cannot leave an empty
	// record in the tree.
	auto *e = static_cast<struct tag_nh_iff_node *>(malloc(sizeof(struct tag_nh_iff_node), M_TAGNH, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		tag_control_stats[CS_NOMEM]++;
		return ENOMEM;
	}
	if (r != nullptr) {
		TAG_ASSERT(r->tag_nh_iff_record_nexthops != nullptr);
	} else {
		r = static_cast<struct tag_nh_iff_record *>(malloc(sizeof(struct tag_nh_iff_record), M_TAGNH, M_NOWAIT | M_ZERO));
		if (r == nullptr) {
			free(e, M_TAGNH);
			tag_control_stats[CS_NOMEM]++;
			return ENOMEM;
		}
		iff_key(r->key, nh->rnh_iff);
		patricia_node_init_length(&r->tag_nh_iff_record_patnode, 8);
		TAG_ASSERT(patricia_add(&tag_nh_creator_iff_root, &r->tag_nh_iff_record_patnode));
		tag_control_stats[CS_REC_ADD]++;
	}
	e->nh = nh;
	e->had_mpls = mpls_family_of(nh->rnh_iff->iff_ifl) != nullptr ? 1 : 0;
	e->next = r->tag_nh_iff_record_nexthops;
	if (r->tag_nh_iff_record_nexthops != nullptr)
		r->tag_nh_iff_record_nexthops->prev = e;
	r->tag_nh_iff_record_nexthops = e;
	TAG_ASSERT(itable32_insert(tag_nh_iff_rec_itable, e, &nh->rnh_index) == 0);
	tag_control_stats[CS_ENTRY_ADD]++;
	return 0;
}

namespace {

// Only relinks the neighbours. The caller frees the entry, and the record as well if this was the
// last one.
void entry_unlink(struct tag_nh_iff_record *r, struct tag_nh_iff_node *e)
{
	if (e->prev != nullptr)
		e->prev->next = e->next;
	else
		r->tag_nh_iff_record_nexthops = e->next;
	if (e->next != nullptr)
		e->next->prev = e->prev;
}

void record_free(struct tag_nh_iff_record *r)
{
	patricia_delete(&tag_nh_creator_iff_root, &r->tag_nh_iff_record_patnode);
	free(r, M_TAGNH);
	tag_control_stats[CS_REC_FREE]++;
}

} // namespace

int tag_nh_iff_record_delete_nh(struct rnh_t *nh)
{
	// The flag makes a second call harmless, as when a next hop unlinked earlier is later detached
	// or released.
	if (nh->rnh_kflags & RNHKF_TAG_UNLINKED)
		return 0;
	TAG_ASSERT(nh->rnh_kflags & RNHKF_IS_TAG);
	if (nh->rnh_iff == nullptr) {
		tag_control_stats[CS_NO_REC]++;
		TAG_DEBUG("%s(): iff is NULL for NH %u n", "tag_nh_iff_record_delete_nh", nh->rnh_index);
		return ENOENT;
	}
	struct tag_nh_iff_record *r = record_find(nh->rnh_iff);
	auto *e = static_cast<struct tag_nh_iff_node *>(itable32_lookup(tag_nh_iff_rec_itable, &nh->rnh_index));
	// The index table is keyed by number alone, so the entry must also point at this very next hop
	// before it is taken off.
	if (r == nullptr || e == nullptr || e->nh != nh) {
		tag_control_stats[CS_NO_ENTRY]++;
		TAG_DEBUG("%s(): no nh iff record for NH %u (iff AF %u, ifl %u)\n", "tag_nh_iff_record_delete_nh",
		    nh->rnh_index, nh->rnh_iff->iff_af, nh->rnh_iff->iff_ifl ? nh->rnh_iff->iff_ifl->ifl_index : 0);
		return ENOENT;
	}
	entry_unlink(r, e);
	itable32_remove(tag_nh_iff_rec_itable, &nh->rnh_index);
	free(e, M_TAGNH);
	tag_control_stats[CS_ENTRY_FREE]++;
	if (r->tag_nh_iff_record_nexthops == nullptr)
		record_free(r);
	nh->rnh_kflags |= RNHKF_TAG_UNLINKED;
	return 0;
}

// Takes a family's label next hops out of the key tree, the index table and the list, and then
// detaches them. With only_dependent, entries listed while the unit had no MPLS family stay, along
// with their record.
int tag_nh_iff_record_delete_iff(struct iff_t *iff, bool only_dependent)
{
	struct tag_nh_iff_record *r = record_find(iff);
	if (r == nullptr) {
		tag_control_stats[CS_NO_REC]++;
		TAG_DEBUG("%s(): no iff record for iff AF %u, ifl %u\n", "tag_nh_iff_record_delete_iff", iff->iff_af,
		    iff->iff_ifl ? iff->iff_ifl->ifl_index : 0);
		return ENOENT;
	}
	for (struct tag_nh_iff_node *e = r->tag_nh_iff_record_nexthops, *next; e != nullptr; e = next) {
		// Read ahead because the entry is freed further down.
		next = e->next;
		if (only_dependent && e->had_mpls == 0)
			continue;
		struct rnh_t *nh = e->nh;
		TAG_ASSERT(nh->rnh_kflags & RNHKF_IS_TAG);
		if (struct tag_node *n = node_of_nh(nh, tag_part(nh)->parent); n != nullptr) {
			TAG_ASSERT(n->Tnh == nh);
			tag_nhdelete(n);
		}
		// The flag is set before rnh_detach, so a later tag_nh_iff_record_delete_nh does not look
		// for an entry that is gone.
		if (!(nh->rnh_kflags & RNHKF_TAG_UNLINKED)) {
			itable32_remove(tag_nh_iff_rec_itable, &nh->rnh_index);
			nh->rnh_kflags |= RNHKF_TAG_UNLINKED;
		}
		entry_unlink(r, e);
		free(e, M_TAGNH);
		tag_control_stats[CS_ENTRY_FREE]++;
		// The family's routes hold it no more; what still refers to it
		// keeps a discarding next hop until it lets go.
		nh->rnh_output = discard_output;
		// Key and list entry are already removed, so the final release has nothing left to do for
		// tag_nh_release.
		nh->rnh_nhfree = nullptr;
		rnh_detach(nh);
	}
	// Skipped entries keep their record.
	if (r->tag_nh_iff_record_nexthops == nullptr)
		record_free(r);
	return 0;
}

// Removing a family other than MPLS takes its whole list. Removing the MPLS family takes the
// entries that were listed with one present, from its own list and from two other families of the
// same unit.
void tag_iff_nhdelete(struct iff_t *iff)
{
	const bool mpls = iff->iff_af == AF_MPLS_FAMILY;
	(void)tag_nh_iff_record_delete_iff(iff, mpls);
	if (!mpls || iff->iff_ifl == nullptr)
		return;
	// Each family is checked for a record first, so that one without label next hops does not
	// raise the CS_NO_REC counter.
	static const uint8_t afs[2] = { 2, 28 };
	for (uint8_t af : afs)
		if (struct iff_t *f = iff_find(iff->iff_ifl, af); f != nullptr && record_find(f) != nullptr)
			(void)tag_nh_iff_record_delete_iff(f, true);
}

// ---- IP next-hop events ----

void tag_rnh_walker(uint32_t index, void (*fn)(struct rnh_t *), bool del)
{
	// Visits the label next hops keyed under one IP next hop. Index goes into the leading four
	// bytes and the rest stays zero, which is where their range begins.
	uint8_t k[KEY_LEN] = {};
	he32enc(k, index);
	struct patnode *p = patricia_getnext(&tag_nhroot, KEY_LEN, k, true);
	while (p != nullptr) {
		struct tag_node *n = node_of(p);
		uint32_t lead;
		memcpy(&lead, n->key, 4);
		if (lead != index)
			break;
		// Taken before the node may be deleted and before fn runs, since both can remove the
		// current entry.
		struct patnode *next = patricia_find_next(&tag_nhroot, p);
		struct rnh_t *nh = n->Tnh;
		// A tagged composite is keyed by its first member, which it
		// holds: that member's events are not its own.
		if (nh != nullptr && nh->rnh_type == RNH_COMPOSITE) {
			p = next;
			continue;
		}
		// The key goes first, so that a new request made from here on cannot find a next hop that
		// is being detached; nh was saved above.
		if (del)
			tag_nhdelete(n);
		if (fn != nullptr && nh != nullptr)
			fn(nh);
		p = next;
	}
}

namespace {

// Runs after the walker has deleted the node, so the release hook is cleared. The list entry must
// go before the detach, while the next hop still names its family.
void detach_one(struct rnh_t *nh)
{
	nh->rnh_output = discard_output;
	nh->rnh_nhfree = nullptr;
	tag_nh_iff_record_delete_nh(nh);
	rnh_detach(nh);
}

void resolve_one(struct rnh_t *nh)
{
	// RNH_UNICAST is accepted as well as RNH_HOLD because a new label next hop starts as unicast
	// with a discarding output.
	if (nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_UNICAST) {
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_output = tag_output;
		rnh_selective_change(nh, ifstate_all_clients_mask);
	}
}

void timeout_one(struct rnh_t *nh)
{
	// One already on hold is left alone, which spares the clients a second change message.
	// tag_rnh_resolve can bring it back later.
	if (nh->rnh_type != RNH_UNICAST)
		return;
	nh->rnh_type = RNH_HOLD;
	nh->rnh_output = discard_output;
	rnh_selective_change(nh, ifstate_all_clients_mask);
}

} // namespace

void tag_rnh_detach(uint32_t index) { tag_rnh_walker(index, detach_one, true); }

void tag_rnh_resolve(uint32_t index)
{
	// An index that no longer names a next hop must not set its label next hops forwarding.
	if (nhid_lookup_idx(index) == nullptr)
		return;
	tag_rnh_walker(index, resolve_one, false);
}

void tag_rnh_resolve_timeout(uint32_t index) { tag_rnh_walker(index, timeout_one, false); }

// Returns the IP next hop under a label next hop, or null if it has no tag, is flagged as having
// none, or was made with parent 0.
struct rnh_t *tag_ipnhfind(struct rnh_t *nh)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh) || (nh->rnh_flags & NHF_NO_IPNH))
		return nullptr;
	uint32_t parent = tag_part(nh)->parent;
	return parent != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(parent)) : nullptr;
}

// Returns the full number found and stores at most max indexes, so a result above max means the
// list was cut short. Id 0 stands for no aggregate and gives 0.
uint32_t tag_find_aggregate_stats_nhs(uint32_t id, uint32_t *out, uint32_t max, struct rnh_t *self_rnh,
    bool include_self)
{
	if (id == 0)
		return 0;
	uint32_t stored = 0;
	uint32_t count = collect(id, out, max, &stored, 1);
	// Adds the nodes whose own self id is id, which collect does not reach from above. For id 9
	// these are the nodes of a pair such as (7,9), found through the self tree and its twin.
	if (include_self) {
		uint8_t k[8];
		agg_key(k, id, 0);
		for (struct patnode *p = patricia_getnext(&tag_aggregate_stats_self_tree, 8, k, true); p != nullptr;
		     p = patricia_find_next(&tag_aggregate_stats_self_tree, p)) {
			struct tag_aggregate_self *as = aggs_of(p);
			uint32_t sid;
			memcpy(&sid, as->key, 4);
			if (sid != id)
				break;
			for (struct tag_node *n = as->twin->head; n != nullptr; n = n->agg_next) {
				if (n->Tnh == nullptr)
					continue;
				if (out != nullptr && stored < max)
					out[stored++] = n->Tnh->rnh_index;
				count++;
			}
		}
	}
	if (self_rnh != nullptr) {
		if (out != nullptr && stored < max)
			out[stored++] = self_rnh->rnh_index;
		count++;
	}
	return count;
}

// ---- Family slots ----

int tag_iffchange(struct iff_t *iff, uint32_t mtu, uint32_t flags_low, uint32_t flags_high)
{
	iff->iff_mtu = mtu;
	// The two halves form one 64-bit word: high 1 and low 0x800 give 0x100000800. Both fields are
	// set before iff_change so that it sees the new values.
	iff->iff_flags = (uint64_t)flags_high << 32 | flags_low;
	iff_change(iff);
	return 0;
}

int tagnull_get_max_labels(struct iff_t *, void *, uint32_t) { return 3; }

// Slot 2 of the MPLS families: the table's own next hops, or a label
// chain on the table's local family.
int tag_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type > 15)
		return EOPNOTSUPP;
	switch (a->type) {
	case RNH_DISCARD:
	case RNH_LOCAL:
	case 9:
	case RNH_TABLE:
		return tag_getnh(a->rtb, a->type, a->index, (uint16_t)a->value, a->out);
	case RNH_UNICAST: {
		if (a->tag == nullptr)
			return EINVAL;
		// One variable serves as both results, since an existing and a new next hop are answered
		// alike; it stays null on an error.
		struct rnh_t *nh = nullptr;
		int e = tag_label_chain_nhalloc(nullptr, reinterpret_cast<const struct tagt *>(a->tag), a->nh_flags, 0,
		    TAG_NH_MIN_SIZE, &nh, &nh, iff);
		*a->out = nh;
		return e;
	}
	default:
		return EOPNOTSUPP;
	}
}

namespace {

// The link encapsulations whose inet family makes Frame Relay next hops.
bool frame_link(const struct ifl_t *ifl)
{
	// Reads ifl_dev without a check, so the caller must have made sure that it is set. Link type
	// 44 counts only with encapsulation 10, 11 or 12.
	switch (ifl->ifl_dev->ifd_media.ifm_link) {
	case 5: case 10: case 18: case 28: case 39: case 48: case 49: case 50: case 65: case 66: case 67:
		return true;
	case 44:
		return ifl->ifl_encaps == 10 || ifl->ifl_encaps == 11 || ifl->ifl_encaps == 12;
	default:
		return false;
	}
}

} // namespace

namespace {

// The extra room tag_label_nh_over asks for; it starts at TAG_NH_SIZE, ahead of the tag entries.
struct __attribute__((packed)) label_gw_part {
	uint8_t gw[28];                   // sockaddr_in
};

} // namespace

int tag_label_nh_over(struct rnh_t *ip, const uint8_t *tag, struct iff_t *iff,
    int (*output)(struct rnh_t *, void *, int), const uint8_t *gw, struct rnh_t **out)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (ip == nullptr || tag == nullptr || ip->rnh_type != RNH_UNICAST || rnh_has_valid_tag(ip))
		return EINVAL;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, reinterpret_cast<const struct tagt *>(tag), 0, 0,
		    TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct label_gw_part), &old_nh, &new_nh, iff, 0))
		return e;
	// A next hop found by its key is returned as it stands; the output and gateway of this call
	// are not applied to it.
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	// Replaces the discarding output set by tag_nhalloc2 before the next hop is attached and
	// becomes usable.
	new_nh->rnh_output = output;
	auto *p = reinterpret_cast<struct label_gw_part *>(reinterpret_cast<uint8_t *>(new_nh) + TAG_NH_SIZE);
	return tag_label_nh_publish_addr(new_nh, p->gw, gw, false, out);
}

// Slot 2 of the ATM and Frame Relay tables: the table's own next hops
// (of no table id), else the inet request of the unit's medium with the
// label request, which comes back through the medium's label request.
int tag_nhrequest1(struct iff_t *iff, void *args, uint32_t v)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	// The first try works on a copy with another value, so that args still carries the caller's
	// own value when it goes to the inet family below.
	struct rt_iff_nhreq_args own = *a;
	own.value = null_ifl_idx;
	// Any failure, not just an unsupported type, falls through to the medium's request, and the
	// result is cleared again first.
	if (tag_nhrequest(iff, &own, v) == 0)
		return 0;
	*a->out = nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct iff_t *in = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (in == nullptr || ifl->ifl_dev == nullptr)
		return EINVAL;
	// ifl_dev was checked just above, which frame_link relies on.
	if (ifl->ifl_dev->ifd_media.ifm_link != 8 && !frame_link(ifl))
		return EINVAL;
	iff_proc_t p = iffp_slot(in, IFFP_NHREQUEST);
	return p != nullptr ? p(in, args, v) : EINVAL;
}

namespace {

int slot_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

} // namespace

// The MPLS family has no addresses: a request carrying the 16-bit word or
// the word is malformed, a look-up finds nothing.
int tag_ifarequest(struct iff_t *, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	const auto *m = arg != nullptr && arg->req != nullptr ? static_cast<const ifa_msg_rec *>(arg->req->addr) : nullptr;
	// Checked before the operation, so a malformed look-up gets EINVAL and not ENOENT.
	if (m != nullptr && (m->v6 != 0 || m->ppp_data.len != 0))
		return EINVAL;
	return op == IFR_GET || op == IFR_GETNEXT ? ENOENT : EOPNOTSUPP;
}

// Slots no MPLS family's table fills: a call is a broken invariant.
int tag_mfilter(struct iff_t *, void *, uint32_t) { panic("tag_mfilter"); }
int tag_getrewrite(struct iff_t *, void *, uint32_t) { panic("tag_getrewrite"); }
int tag_moutput(struct iff_t *, void *, uint32_t) { panic("tag_moutput"); }
int tag_rtrequest(struct iff_t *, void *, uint32_t) { panic("tag_rtrequest"); }
int tag_nhresolve(struct iff_t *, void *, uint32_t) { panic("tag_nhresolve"); }

// IFFP_GET_MAX_LABELS has to be filled for a family that label requests use, because
// iff_tag_get_max_labels panics on an empty slot. The table is constant-initialized, so it is
// ready before any code runs.
constinit const struct iff_procs_t tagnull_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, tag_nhrequest }, { IFFP_NHFREE, slot_nhfree },
	{ IFFP_GET_MAX_LABELS, tagnull_get_max_labels },
});
