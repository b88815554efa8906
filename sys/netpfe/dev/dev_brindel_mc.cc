// Zelm fabric multicast groups: which forwarding-engine devices a flood or
// multicast next hop reaches across the fabric, the multicast tokens that
// name those groups, the aggregated-Ethernet bookkeeping that keeps them in
// step with member links, spanning-tree instance indexes, the all-device
// groups and the clean-up at a mastership change. The group records are the
// fabric group store's; this file decides when they come and go.
#include "sys/netpfe/dev/dev_brindel.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sysconf.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/sysconf.h"
#include "sys/netbridge/vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

MALLOC_DEFINE(M_AE_IFLNH_HBT, "ae_ifl-nh_hbt", "aggregate unit and next-hop pairs");
MALLOC_DEFINE(M_MSTI_HBT, "msti_hbt", "spanning-tree instance indexes");

// Generation number of the member walks: each top-level walk adds one, and pairs stamped with the
// current value are the ones that walk saw.
uint32_t zelm_marker_val;
int zelm_10g_ae_lb;
int ae_lb_debug;
// Both trees index the same pair objects, one ordered by ifl then next hop, the other the reverse.
// An object must be in both or neither, because a drop unlinks it from both and frees it once.
struct hbt_node *zelm_ifl_nh_hbt_root, *zelm_nh_ifl_hbt_root;
struct hbt_node *msti_hbt_root;
// One use count per device number, fmg_devices() entries long. It stays null until the first
// active device is added on a platform that uses it.
uint32_t *zt27xx_active_pfes;
// Maps a next-hop index to its counted link list. The table's entry owns the list, which
// zelm_mc_delete_ae_links_list frees.
struct itable32 *zelm_ae_links_itable;
struct itable32 *zelm_derived_token_itable;

namespace {

// As a hardware id this means that the next hop has no group. Its high half, 65535, lies outside
// the three index ranges, so the range tests reject it too.
constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr uint16_t RNHF_DELETE_MARK = 0x2;     // rnh_flags: marked for deletion
constexpr uint16_t RNHF_L2_FLOOD = 0x40;       // rnh_flags: layer-2 flood composite
// Marks the low half of a layer-2 token and is masked off to get the bitmap position back.
// Positions end at 4093, below 0x1000, so the mark never collides with one.
constexpr uint32_t MC_BIT = 0x1000;            // a layer-2 token's low half carries it

bool re80(void) { return qzv_re_type == 80; }

// Members of groups are device numbers; type 80 numbers ten times as many.
uint32_t fmg_devices(void) { return re80() ? 10 * zelm_all_devices() : zelm_all_devices(); }

// Null as soon as one link of the chain is missing. A non-null result therefore proves that
// rnh_iff and iff_ifl are set, and callers rely on that when they read the ifl index without a new
// check.
struct ifd_t *port_of(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return nullptr;
	return nh->rnh_iff->iff_ifl->ifl_dev;
}

struct rnh_t *nh_of(uint32_t index) { return static_cast<struct rnh_t *>(nhid_lookup_idx(index)); }

bool live_component(const struct rnh_t *c) { return c != nullptr && !(c->rnh_flags & RNHF_DELETE_MARK); }

// A next hop not yet on the ifstate chain is sent whole when it gets there.
void selective_change(struct rnh_t *nh)
{
	if (nh->rnh_ifstate != nullptr)
		(void)rnh_selective_change(nh, ifstate_all_clients_mask);
}

// ---- interface and next-hop pairs ----

struct zelm_pair {
	// The two embedded nodes put one allocation into both trees. of_ifl and of_nh get back from a
	// node to its pair, and each must only be given nodes of its own tree.
	struct hbt_node in_ifl;
	struct hbt_node in_nh;
	uint32_t ifl_index;
	uint32_t nh_index;
	uint32_t marker;
};
// The three words take 12 bytes, which leaves 16 for the two tree nodes. A change of the node's
// size stops the build here.
static_assert(sizeof(struct zelm_pair) == 28);

// The fields follow the order of the tree being searched: (ifl, next hop) for the first tree,
// (next hop, ifl) for the second. Swapping them compiles but finds the wrong entries.
struct pair_key {
	uint32_t first, second;
};

// Subtracts the member's offset from the node address. Going through an integer also drops the
// const, so the pair can be restamped or freed.
struct zelm_pair *of_ifl(const struct hbt_node *n)
{
	return reinterpret_cast<struct zelm_pair *>(reinterpret_cast<uintptr_t>(n) - offsetof(struct zelm_pair, in_ifl));
}
struct zelm_pair *of_nh(const struct hbt_node *n)
{
	return reinterpret_cast<struct zelm_pair *>(reinterpret_cast<uintptr_t>(n) - offsetof(struct zelm_pair, in_nh));
}

// Orders pairs by the first word, then the second: (3, 9) sorts before (4, 1). It compares instead
// of subtracting because a difference of unsigned 32-bit values does not fit a signed result.
int cmp2(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2)
{
	if (a1 != b1)
		return a1 < b1 ? -1 : 1;
	return a2 < b2 ? -1 : a2 > b2 ? 1 : 0;
}

// The two comparators that take a pair_key serve lookups. The two that take a node serve insert
// and delete, and they must give the same order or lookups would miss inserted pairs.
int zelm_ifl_nh_cmp(const void *key, const struct hbt_node *n)
{
	const auto *k = static_cast<const struct pair_key *>(key);
	return cmp2(k->first, k->second, of_ifl(n)->ifl_index, of_ifl(n)->nh_index);
}
int zelm_nh_ifl_cmp(const void *key, const struct hbt_node *n)
{
	const auto *k = static_cast<const struct pair_key *>(key);
	return cmp2(k->first, k->second, of_nh(n)->nh_index, of_nh(n)->ifl_index);
}
int ifl_node_cmp(const void *key, const struct hbt_node *n)
{
	const struct zelm_pair *p = of_ifl(static_cast<const struct hbt_node *>(key));
	return cmp2(p->ifl_index, p->nh_index, of_ifl(n)->ifl_index, of_ifl(n)->nh_index);
}
int nh_node_cmp(const void *key, const struct hbt_node *n)
{
	const struct zelm_pair *p = of_nh(static_cast<const struct hbt_node *>(key));
	return cmp2(p->nh_index, p->ifl_index, of_nh(n)->nh_index, of_nh(n)->ifl_index);
}

// Records that a next hop depends on a bundle unit, or refreshes the stamp if the pair is known.
// Calling it again for the same pair is harmless.
void zelm_pair_add(uint32_t ifl_index, uint32_t nh_index)
{
	struct pair_key k = {ifl_index, nh_index};
	struct hbt_node *n = hbt_lookup(zelm_ifl_nh_hbt_root, &k, zelm_ifl_nh_cmp);
	if (n != nullptr) {
		// Refreshing the stamp is what saves a pair that still applies from the sweep at the end
		// of the member walk.
		of_ifl(n)->marker = zelm_marker_val;
		return;
	}
	auto *p = static_cast<struct zelm_pair *>(malloc(sizeof(struct zelm_pair), M_AE_IFLNH_HBT, M_WAITOK | M_ZERO));
	p->ifl_index = ifl_index;
	p->nh_index = nh_index;
	p->marker = zelm_marker_val;
	if (hbt_insert(&zelm_ifl_nh_hbt_root, &p->in_ifl, ifl_node_cmp) == 0) {
		log(LOG_ERR, "%s: node with NH %u, IFL %u exists in ifl-nh HBT\r\n", __func__, nh_index, ifl_index);
		free(p, M_AE_IFLNH_HBT);
		return;
	}
	if (hbt_insert(&zelm_nh_ifl_hbt_root, &p->in_nh, nh_node_cmp) == 0) {
		log(LOG_ERR, "%s: node with NH %u, IFL %u exists in nh-ifl HBT\r\n", __func__, nh_index, ifl_index);
		// The pair is already in the first tree, so it has to be unlinked there before it is
		// freed, or that tree would keep a node in released memory.
		hbt_delete(&zelm_ifl_nh_hbt_root, &p->in_ifl, ifl_node_cmp);
		free(p, M_AE_IFLNH_HBT);
	}
}

// Drop the pairs of a next hop: all of them, or (sweep) those the last
// member walk did not touch.
void zelm_pairs_drop(uint32_t nh_index, bool sweep_only)
{
	// Index 0 is the lowest possible second word, so the search lands on the next hop's first
	// pair, or on a later next hop if it has none, which ends the loop at once.
	struct pair_key k = {nh_index, 0};
	struct hbt_node *n = hbt_getnext_or_equal(zelm_nh_ifl_hbt_root, &k, zelm_nh_ifl_cmp);
	while (n != nullptr && of_nh(n)->nh_index == nh_index) {
		struct zelm_pair *p = of_nh(n);
		k.second = p->ifl_index;
		// The successor is fetched before the current pair can be freed. The search goes by key
		// values copied into k, so it does not depend on the node that is about to vanish.
		n = hbt_getnext(zelm_nh_ifl_hbt_root, &k, zelm_nh_ifl_cmp);
		if (sweep_only && p->marker == zelm_marker_val)
			continue;
		// Both deletes read the pair's index words to find their place, so they must come before
		// the free.
		hbt_delete(&zelm_nh_ifl_hbt_root, &p->in_nh, nh_node_cmp);
		hbt_delete(&zelm_ifl_nh_hbt_root, &p->in_ifl, ifl_node_cmp);
		free(p, M_AE_IFLNH_HBT);
	}
}

void pair_tree_dump(struct hbt_node *root, bool by_ifl)
{
	printf(by_ifl ? "\n IFL-NH hbt: " : "\n NH-IFL hbt: ");
	printf("\n ifl_index rnh_index  marker_val");
	printf("\n --------- ---------- ----------");
	for (struct hbt_node *n = hbt_iterate_next(root, nullptr); n != nullptr; n = hbt_iterate_next(root, n)) {
		const struct zelm_pair *p = by_ifl ? of_ifl(n) : of_nh(n);
		printf("\n %-8u %-10u %-10u", p->ifl_index, p->nh_index, p->marker);
	}
}

// ---- member sets ----

// The bundle unit under a component, when its port is a bundle.
struct agg_bundle *bundle_of(const struct rnh_t *c)
{
	if (c->rnh_iff == nullptr || c->rnh_iff->iff_ifl == nullptr)
		return nullptr;
	return if_pfe_agg_get_bundle(c->rnh_iff->iff_ifl);
}

// A link counts only if it has a device, the low four bits of ifd_devflags are clear and neither
// bit of 0x1008 is set in ifd_flags.
bool member_usable(const struct ifl_t *m)
{
	return m != nullptr && m->ifl_dev != nullptr && (m->ifl_dev->ifd_devflags & 0xf) == 0 &&
	    (m->ifl_dev->ifd_flags & 0x1008) == 0;
}

// Returns 1 only when the device was not in the set before, so the sum over a walk equals the
// number of bits it added. Numbers out of range and duplicates add 0, and so does a failed set.
int add_dev(struct bit_vector **set, uint32_t dev)
{
	if (dev >= fmg_devices() || bit_vector_isset(*set, dev))
		return 0;
	return bit_vector_set(set, dev) == 0 ? 1 : 0;
}

// Adds the devices behind a composite's live components to the set and returns how many were new.
// Plain ports add their own device, bundles the devices of their usable links, and L2SUB ports
// recurse into the paired composite. On the way it records bundle pairs, which later let a link
// change find the next hops it affects.
int zelm_comp2devnum_cnt_walk(struct rnh_t *cnh, struct rnh_t *parent, int type, struct bit_vector **set, int depth)
{
	if (cnh->rnh_type != RNH_COMPOSITE)
		panic("%s:%d NH %u is type %d \r\n", "zelm_comp2devnum_cnt", __LINE__, cnh->rnh_index, cnh->rnh_type);
	// Only the top-level call starts a new generation. Nested calls keep it, so pairs they record
	// for the parent still carry the current stamp when the parent is swept.
	if (parent == nullptr)
		zelm_marker_val++;
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(cnh);
	uint32_t n = l != nullptr ? l->count : 0;
	const uint32_t *ids = l != nullptr ? rnh_comp_ids(l) : nullptr;
	// A layer-3 multicast list has two halves: components first, then the composites that go with
	// them. With 6 entries the loop visits 0 to 2 only; entries 3 to 5 are reached through their
	// partners.
	uint32_t used = type == ZELM_FMG_L3MC ? n / 2 : n;
	int added = 0;
	for (uint32_t i = 0; i < used; i++) {
		struct rnh_t *c = nh_of(ids[i]);
		if (!live_component(c) || c->rnh_type == RNH_DISCARD)
			continue;
		struct ifd_t *port = port_of(c);
		uint8_t media = port != nullptr ? port->ifd_media.ifm_type : 0;
		if (media == IFM_MEDIA_L2SUB) {
			// The partner sits half a list further on: with 6 entries, component 1 pairs with
			// entry 4. The test against n guards the other types, whose loop runs over the whole
			// list.
			uint32_t j = n / 2 + i;
			struct rnh_t *sub = j < n ? nh_of(ids[j]) : nullptr;
			// Components may name composites; a cycle must not recurse for ever.
			if (sub != nullptr && sub->rnh_type == RNH_COMPOSITE && depth < 8)
				added += zelm_comp2devnum_cnt_walk(sub, cnh, fmgrp_idx2fmgrp_type(sub->rnh_hw_id >> 16), set,
				    depth + 1);
		} else if (media == IFM_MEDIA_AE) {
			// The device numbers of the links go into the set, not that of the bundle. Two links
			// on the same device count once, because add_dev ignores the second.
			struct agg_bundle *b = bundle_of(c);
			if (b != nullptr)
				for (uint32_t k = 0; k < AGG_MAX_LINKS; k++)
					if (member_usable(b->link[k].ifl) && b->link[k].ifl->ifl_dev != nullptr)
						added += add_dev(set, zelm_ifd_devnum(b->link[k].ifl->ifl_dev));
			// This chain needs no null checks: the media type came from port_of, which returned a
			// port only because rnh_iff and iff_ifl were set.
			uint32_t bundle_ifl = c->rnh_iff->iff_ifl->ifl_index;
			// The pair is recorded even when no link is usable at present. Without it, a link that
			// comes up later would not lead back to this next hop.
			zelm_pair_add(bundle_ifl, cnh->rnh_index);
			if (parent != nullptr)
				zelm_pair_add(bundle_ifl, parent->rnh_index);
		} else if (port != nullptr && port->ifd_media.ifm_fpc_slot != 255) {
			added += add_dev(set, zelm_ifd_devnum(port));
		}
	}
	// Pairs from an earlier walk that this one did not restamp belong to bundles no longer in the
	// composite, so they go now.
	zelm_pairs_drop(cnh->rnh_index, true);
	return added;
}

void free_lists(uint16_t *sorted, uint16_t *unsorted)
{
	if (sorted != nullptr)
		free(sorted, M_FAB_MC_GRP);
	if (unsorted != nullptr)
		free(unsorted, M_FAB_MC_GRP);
}

// A set of devices as the two member lists of a group.
void set2lists(const struct bit_vector *set, uint32_t count, uint16_t **sorted, uint16_t **unsorted)
{
	*sorted = *unsorted = nullptr;
	// An empty set leaves both lists null with length 0, and the callers pass that on as a group
	// without members.
	if (count == 0)
		return;
	*sorted = static_cast<uint16_t *>(malloc(count * 2, M_FAB_MC_GRP, M_WAITOK | M_ZERO));
	*unsorted = static_cast<uint16_t *>(malloc(count * 2, M_FAB_MC_GRP, M_WAITOK | M_ZERO));
	// Devices are visited in ascending order, so both lists come out sorted and identical. The
	// count has to match the number of bits set: a smaller one cuts the list short, a larger one
	// leaves zero entries, which read as device 0.
	uint32_t k = 0;
	for (uint32_t d = 0; d < fmg_devices() && k < count; d++)
		if (bit_vector_isset(set, d)) {
			(*sorted)[k] = (uint16_t)d;
			(*unsorted)[k] = (uint16_t)d;
			k++;
		}
}

struct bit_vector *devnum_bmap(const char *fn)
{
	struct bit_vector *set = bit_vector_init(fmg_devices());
	if (set == nullptr)
		panic("%s: Could not create devnum_bmap", fn);
	return set;
}

// ---- groups ----

struct fmg_lists {
	// Owns the two lists for one scope. The destructor frees them on success and error alike, so
	// nothing that outlives the scope may keep these pointers.
	uint32_t count = 0;
	uint16_t *sorted = nullptr, *unsorted = nullptr;
	~fmg_lists() { free_lists(sorted, unsorted); }
	// Length in bytes, as the group store calls here take it: 3 members give 6.
	uint16_t len() const { return (uint16_t)(count * 2); }
};

// Computes the member lists of a composite and either creates the group at this index or changes
// the one there. The new group gets one reference for itself; callers add another for the next hop
// that uses it.
int zelm_comp2fmg_set(struct rnh_t *cnh, uint16_t index, bool share, bool add, struct fab_mc_grp **out)
{
	struct fmg_lists l;
	int r = zelm_comp2fmglists(cnh, fmgrp_idx2fmgrp_type(index), &l.count, &l.sorted, &l.unsorted);
	if (r != 0)
		return r;
	struct fab_mc_grp *g = nullptr;
	if (add) {
		// Creating over an existing index is refused, since that group belongs to other users and
		// their reference counts.
		if (fab_mc_grp_get_req(index, &g) == 0) {
			log(LOG_ERR, "%s:%d fmgrp %d exists in HBT\r\n", "zelm_comp2fmg_set", __LINE__, index);
			return EEXIST;
		}
		r = fab_mc_grp_add_req(l.sorted, l.len(), l.unsorted, l.len(), index, share, 0, &g);
		if (r != 0)
			return r;
		// This is the group's own reference, which makes a count of 1 mean that no next hop uses
		// the group any more.
		g->fmg_refcnt++;
	} else {
		if (fab_mc_grp_get_req(index, &g) != 0) {
			log(LOG_ERR, "%s:%d fmgrp %d not in HBT\n", "zelm_comp2fmg_set", __LINE__, index);
			return ENOENT;
		}
		// A change keeps the group's existing flags and sharing mode, whatever the caller passed
		// as share.
		r = fab_mc_grp_change_req(l.sorted, l.len(), l.unsorted, l.len(), index,
		    (g->fmg_flags & FMGRP_F_BY_MEMBERS) != 0, g->fmg_flags, &g);
		if (r != 0)
			return r;
	}
	if (out != nullptr)
		*out = g;
	return 0;
}

int zelm_comp2fmg_add(struct rnh_t *cnh, uint16_t index, bool share, struct fab_mc_grp **out)
{
	int r = zelm_comp2fmg_set(cnh, index, share, true, out);
	// Building the lists already recorded bundle pairs for this next hop. If the group could not
	// be made they must go, or link events would keep leading to a next hop without one.
	if (r != 0)
		zelm_pairs_drop(cnh->rnh_index, false);
	return r;
}

int zelm_comp2fmg_change(struct rnh_t *cnh, uint16_t index, struct fab_mc_grp **out)
{
	int r = zelm_comp2fmg_set(cnh, index, false, false, out);
	if (r != 0 && zelm_fmgrp_idx_vlan(index))
		zelm_pairs_drop(cnh->rnh_index, false);
	return r;
}

// Drop one user's reference; the group goes with its last user (a master
// keeps the group's own reference, a replica waits for its delete message).
void zelm_fmg_unref(uint32_t index, uint32_t nh_index, const char *fn)
{
	struct fab_mc_grp *g;
	// Drops one reference, then decides whether the group can go. On a master 2 falls to 1, the
	// group's own reference, and it is deleted. On a replica the count must reach 0 and the group
	// must also carry FMGRP_F_DEAD.
	int r = fab_mc_grp_get_req((uint16_t)index, &g);
	if (r != 0) {
		log(LOG_ERR, "%s: lookup error %d for fmgrp %u, rnh %u\r\n", fn, r, index, nh_index);
		return;
	}
	// Decrementing a zero count would wrap to a huge value and keep the group for ever, so a lost
	// reference stops the system here.
	if (g->fmg_refcnt == 0)
		panic("%s: no refcnt for fmgrp index %u\n", fn, index);
	g->fmg_refcnt--;
	bool gone = pfe_is_replica() ? g->fmg_refcnt == 0 && (g->fmg_flags & FMGRP_F_DEAD) : g->fmg_refcnt <= 1;
	if (gone && (r = fab_mc_grp_delete_req((uint16_t)index)) != 0)
		log(LOG_ERR, "%s: Error %d while deleting fmgrp index %u\r\n", fn, r, index);
}

void zelm_fmg_free(uint32_t index, uint32_t nh_index) { zelm_fmg_unref(index, nh_index, "zelm_fmg_free"); }

// A token holds the group index in its upper 16 bits and a per-type value in the lower: 0x10640064
// is group 4196 with value 100.
uint32_t low(uint32_t t) { return t & 0xffff; }
uint32_t high(uint32_t t) { return t >> 16; }

// ---- multicast tokens ----

int zelm_mc_hw_token_alloc(void *nhreq, struct rnh_t *nh)
{
	// Composites with the NHC_FUNC_MCAST function are left alone here, and so are requests without
	// the token flag. Both return 0, so the caller sees no error.
	if (nh == nullptr || rnh_comp_get_func(nh) == NHC_FUNC_MCAST)
		return 0;
	const auto *req = static_cast<const struct hw_mc_req *>(nhreq);
	if (req == nullptr || !(req->flags & HW_MC_F_TOKEN))
		return 0;
	struct fab_mc_grp *g;
	if (!pfe_is_replica()) {
		// A master picks the position itself and claims it before it builds the group. Position 5
		// gives group 8197 and token 0x20051005. The limit, 4093, keeps the index within the
		// layer-2 range.
		uint32_t m = bit_vector_ffr(mc_hw_idx_bmap);
		if (m > ZELM_FMG_L2MC_HI - ZELM_FMG_L2MC_BASE)
			return ENOMEM;
		int r = bit_vector_set(&mc_hw_idx_bmap, m);
		if (r != 0)
			return ENOMEM;
		uint32_t index = ZELM_FMG_L2MC_BASE + m;
		r = zelm_comp2fmg_add(nh, (uint16_t)index, false, &g);
		if (r != 0) {
			// The position was claimed first, so each failure after that has to give it back.
			bit_vector_reset(&mc_hw_idx_bmap, m);
			return r;
		}
		nh->rnh_hw_id = index << 16 | m | MC_BIT;
		// The second reference stands for the next hop; the first was taken when the group was
		// created.
		g->fmg_refcnt++;
		return 0;
	}
	// A replica chooses nothing: the token is already in the next hop and the group must exist. It
	// only takes a reference and marks the same position, so its bitmap agrees with the token.
	uint32_t t = nh->rnh_hw_id, index = high(t);
	if (!zelm_fmgrp_idx_l2mc(index)) {
		log(LOG_ERR, "%s: fmgrp_idx %u not L2MC, rnh-index %u\n", __func__, index, nh->rnh_index);
		return EINVAL;
	}
	int r = fab_mc_grp_get_req((uint16_t)index, &g);
	if (r != 0) {
		log(LOG_ERR, "%s: cant find %u, err %d for rnh-index %u\n", __func__, index, r, nh->rnh_index);
		return r;
	}
	g->fmg_refcnt++;
	if (bit_vector_set(&mc_hw_idx_bmap, low(t) & ~MC_BIT) != 0) {
		// The reference was taken just above, and without the bitmap position the allocation fails
		// as a whole, so it is handed back.
		g->fmg_refcnt--;
		return ENOMEM;
	}
	return 0;
}

int zelm_mc_hw_token_change(void *nhreq, struct rnh_t *nh)
{
	if (nh == nullptr || rnh_comp_get_func(nh) == NHC_FUNC_MCAST)
		return 0;
	uint32_t cur = high(nh->rnh_hw_id);
	struct fab_mc_grp *g, *ng;
	// A master recomputes VLAN and layer-2 groups in place, so their token stays the same. Layer-3
	// groups may be shared, so changing one here could alter other next hops; zelm_l3mc_fmg_recalc
	// handles them.
	if (!pfe_is_replica()) {
		if (cur == 0)
			return 0;
		int r = fab_mc_grp_get_req((uint16_t)cur, &g);
		if (r != 0) {
			log(LOG_ERR, "%s: cant find idx %u \r\n", __func__, cur);
			return r;
		}
		if (zelm_fmgrp_idx_vlan(cur) || zelm_fmgrp_idx_l2mc(cur))
			return zelm_comp2fmg_change(nh, (uint16_t)cur, nullptr);
		return 0;
	}
	// On a replica only layer-3 next hops can move to another group, the one named in the
	// request's token. The same index as before means nothing to do.
	const auto *req = static_cast<const struct hw_mc_req *>(nhreq);
	if (req == nullptr || nh->rnh_refcnt == 1 || !zelm_fmgrp_idx_l3mc(cur))
		return 0;
	uint32_t next = high(req->mc_token);
	if (next == cur)
		return 0;
	int r = fab_mc_grp_get_req((uint16_t)cur, &g);
	if (r != 0) {
		log(LOG_ERR, "%s:%d cant find current fmgrp idx %u \n", __func__, __LINE__, cur);
		return r;
	}
	if ((r = fab_mc_grp_get_req((uint16_t)next, &ng)) != 0) {
		log(LOG_ERR, "%s:%d cant find new fmgrp idx %u \n", __func__, __LINE__, next);
		return r;
	}
	// The new index is checked and marked before the next hop changes, so a failure leaves it on
	// its old group with its counts untouched.
	if (!zelm_fmgrp_idx_l3mc(next) || bit_vector_set(&l3mc_hw_idx_bmap, next) != 0)
		return EINVAL;
	// The new group is referenced before the old one is released, so the next hop always names a
	// group that it holds a reference on.
	ng->fmg_refcnt++;
	nh->rnh_hw_id = req->mc_token;
	zelm_fmg_unref(cur, nh->rnh_index, __func__);
	return 0;
}

int zelm_l2mc_fmg_free(uint32_t nh_index, uint32_t token)
{
	int r = bit_vector_reset(&mc_hw_idx_bmap, low(token) & ~MC_BIT);
	if (r != 0)
		log(LOG_ERR, "%s: bit_vector_reset err %d for nh %u\n", __func__, r, nh_index);
	// The pairs go before the group so that no later link event finds a next hop whose group has
	// been released.
	zelm_pairs_drop(nh_index, false);
	zelm_fmg_free(high(token), nh_index);
	return 0;
}

int zelm_l3mc_fmg_free(uint32_t nh_index, uint32_t token)
{
	// A zero low half means that no list index was taken. The group's own index bit is not cleared
	// here, because other next hops may share the group; zelm_fmgrp_ifstate_free clears it.
	if (low(token) != 0)
		bit_vector_reset(&l3mc_mll_idx_bmap, low(token));
	zelm_pairs_drop(nh_index, false);
	struct fab_mc_grp *g;
	int r = fab_mc_grp_get_req((uint16_t)high(token), &g);
	if (r != 0) {
		log(LOG_ERR, "%s:%d err %d for fmg %u in rnh %u\n", __func__, __LINE__, r, high(token), nh_index);
		return r;
	}
	zelm_fmg_free(high(token), nh_index);
	return 0;
}

// Sends a token to the free routine of its range. Tokens of VLAN groups fall through and return 0,
// since zelm_fabric_mc_grp_free releases those together with the route.
int zelm_mc_hw_token_free(uint32_t nh_index, uint16_t, uint32_t token)
{
	if (token == ALL_ONES)
		return 0;
	if (zelm_fmgrp_idx_l2mc(high(token)))
		return zelm_l2mc_fmg_free(nh_index, token);
	if (zelm_fmgrp_idx_l3mc(high(token)))
		return zelm_l3mc_fmg_free(nh_index, token);
	return 0;
}

// ---- flood routes ----

bool vlan_flood_route(const struct rtentry *rt) { return rt != nullptr && rt->rt_plen == 16; }

// The key holds the VLAN index high byte first: bytes 0x01 0x2c give 300.
uint16_t vlan_of(const struct rtentry *rt)
{
	const uint8_t *k = rt_key(rt);
	return (uint16_t)(k[0] << 8 | k[1]);
}

int zelm_vlan_flood_fmg_alloc(struct rtentry *rt, struct rnh_t *nh)
{
	struct fab_mc_grp *g;
	if (!pfe_is_replica()) {
		uint32_t t;
		int r = vlanidx2hwtoken(vlan_of(rt), &t);
		if (r != 0) {
			log(LOG_ERR, "%s:%d no vlan idx %d, err %d\n", __func__, __LINE__, vlan_of(rt), r);
			return r;
		}
		// A VLAN without a token, or with one past 4095, has no slot in the VLAN range. The next
		// hop is marked as having no group, which counts as success, and the free path later skips
		// it.
		if (t == HW_TOKEN_VLAN_NONE || t >= ZELM_FMG_VLAN_HI - ZELM_FMG_VLAN_BASE + 1) {
			nh->rnh_hw_id = ALL_ONES;
			selective_change(nh);
			return 0;
		}
		// The VLAN's previous group is still being deleted under the same index. Its mark is
		// cleared by zelm_fmgrp_ifstate_free, and until then the caller gets EBUSY.
		if (bit_vector_isset(vlan_fmg_del_pend_bmap, t))
			return EBUSY;
		// VLAN groups have a fixed index, the base plus the VLAN token. Token 100 gives group 4196
		// and hardware id 0x10640064.
		uint32_t index = ZELM_FMG_VLAN_BASE + t;
		if ((r = zelm_comp2fmg_add(nh, (uint16_t)index, false, &g)) != 0)
			return r;
		nh->rnh_hw_id = index << 16 | t;
		selective_change(nh);
		g->fmg_refcnt++;
		return 0;
	}
	uint32_t index = high(nh->rnh_hw_id);
	if (!zelm_fmgrp_idx_vlan(index)) {
		log(LOG_ERR, "%s: fmgrp_idx %u not vlan, rnh-index %u\n", __func__, index, nh->rnh_index);
		return EINVAL;
	}
	int r = fab_mc_grp_get_req((uint16_t)index, &g);
	if (r != 0) {
		log(LOG_ERR, "%s: fmgrp_idx %u not found, rnh-index %u\n", __func__, index, nh->rnh_index);
		return r;
	}
	g->fmg_refcnt++;
	// A replica does not compute member lists on this path, so it does not go through the walk
	// that records bundle pairs. It records them here from the components instead.
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		struct rnh_t *c = nh_of(rnh_comp_ids(l)[i]);
		struct ifd_t *port = live_component(c) ? port_of(c) : nullptr;
		if (port != nullptr && port->ifd_media.ifm_type == IFM_MEDIA_AE)
			zelm_pair_add(c->rnh_iff->iff_ifl->ifl_index, nh->rnh_index);
	}
	return 0;
}

// A layer-3 group: one with the same members is shared, else a new index.
int zelm_l3mc_fmg_pick(struct rnh_t *nh, const struct fmg_lists &l, struct fab_mc_grp **out)
{
	// Reusing a group with the same members saves an index. The reference for the next hop is left
	// to the caller in both cases; only a new group gets its own reference here.
	if (fab_mc_grp_get_by_sl(l.sorted, l.len(), out) == 0)
		return 0;
	uint32_t index = bit_vector_ffr(l3mc_hw_idx_bmap);
	// The range test also catches an exhausted range: a position past 4093 is not a layer-3 index
	// and ends as ENOMEM.
	if (!zelm_fmgrp_idx_l3mc(index) || bit_vector_set(&l3mc_hw_idx_bmap, index) != 0)
		return ENOMEM;
	int r = fab_mc_grp_add_req(l.sorted, l.len(), l.unsorted, l.len(), (uint16_t)index, true, 0, out);
	if (r != 0) {
		bit_vector_reset(&l3mc_hw_idx_bmap, index);
		return r;
	}
	(*out)->fmg_refcnt++;
	(void)nh;
	return 0;
}

int zelm_l3mc_fmg_alloc(struct rnh_t *nh)
{
	struct fab_mc_grp *g;
	if (!pfe_is_replica()) {
		// Every layer-3 next hop gets a list index of its own, even when the group is shared. It
		// has to fit the token's low 16 bits.
		uint32_t mll = bit_vector_ffr(l3mc_mll_idx_bmap);
		if (mll > 0xffff || bit_vector_set(&l3mc_mll_idx_bmap, mll) != 0)
			return ENOMEM;
		struct fmg_lists l;
		int r = zelm_comp2fmglists(nh, ZELM_FMG_L3MC, &l.count, &l.sorted, &l.unsorted);
		if (r == 0)
			r = zelm_l3mc_fmg_pick(nh, l, &g);
		if (r != 0) {
			bit_vector_reset(&l3mc_mll_idx_bmap, mll);
			return r;
		}
		// Group 7 with list index 12 gives 0x0007000c. The index is read from the group because it
		// may be an existing shared one.
		nh->rnh_hw_id = (uint32_t)g->fmg_index << 16 | mll;
		g->fmg_refcnt++;
		return 0;
	}
	uint32_t t = nh->rnh_hw_id, index = high(t), mll = low(t);
	if (!zelm_fmgrp_idx_l3mc(index)) {
		log(LOG_ERR, "%s: %u not L3MC, rnh-index %u, mll-index %u\n", __func__, index, nh->rnh_index, mll);
		return EINVAL;
	}
	int r = fab_mc_grp_get_req((uint16_t)index, &g);
	if (r != 0) {
		log(LOG_ERR, "%s: cant find %u, err %d for rnh-index %u\n", __func__, index, r, nh->rnh_index);
		return r;
	}
	g->fmg_refcnt++;
	// The list index is taken before the group index, and a failure of the second step undoes the
	// first and the reference, so a failed call leaves no claim on either.
	if (mll != 0 && (r = bit_vector_set(&l3mc_mll_idx_bmap, mll)) != 0) {
		log(LOG_ERR, "%s: err %d setting mll-index %u for rnh-index %u\n", __func__, r, mll, nh->rnh_index);
		g->fmg_refcnt--;
		return ENOMEM;
	}
	if ((r = bit_vector_set(&l3mc_hw_idx_bmap, index)) != 0) {
		log(LOG_ERR, "%s: err %d setting fmgrp_idx %u for rnh_index %u\n", __func__, r, index, nh->rnh_index);
		if (mll != 0)
			bit_vector_reset(&l3mc_mll_idx_bmap, mll);
		g->fmg_refcnt--;
		return ENOMEM;
	}
	return 0;
}

// The VLAN test comes first, so a composite reached through a 16-bit route gets the group fixed by
// its VLAN, and only others are considered for a layer-3 group.
int zelm_fabric_mc_grp_alloc(void *rtp, struct rnh_t *nh)
{
	auto *rt = static_cast<struct rtentry *>(rtp);
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return 0;
	if (vlan_flood_route(rt))
		return zelm_vlan_flood_fmg_alloc(rt, nh);
	if (pfe_rnh_is_l3mc(nh))
		return zelm_l3mc_fmg_alloc(nh);
	return 0;
}

int zelm_fabric_mc_grp_change(void *new_rt, void *old_rt)
{
	auto *nrt = static_cast<struct rtentry *>(new_rt);
	auto *ort = static_cast<struct rtentry *>(old_rt);
	if (pfe_is_replica() || nrt == nullptr || ort == nullptr || !vlan_flood_route(nrt))
		return 0;
	struct rnh_t *nnh = nrt->rt_nh, *onh = ort->rt_nh;
	if (nnh == nullptr || onh == nullptr || nnh == onh || nnh->rnh_type != RNH_COMPOSITE ||
	    onh->rnh_type != RNH_COMPOSITE)
		return 0;
	// The group index follows from the VLAN, not from the next hop. When the route moves to
	// another composite the group stays and only its members are recomputed.
	uint32_t index = high(onh->rnh_hw_id);
	if (!zelm_fmgrp_idx_vlan(index) || onh->rnh_hw_id == ALL_ONES)
		return 0;
	int r = zelm_comp2fmg_change(nnh, (uint16_t)index, nullptr);
	if (r != 0) {
		log(LOG_ERR, "%s: err %d for fmg %u in rnh %u, old-rnh %u\n", __func__, r, index, nnh->rnh_index,
		    onh->rnh_index);
		return r;
	}
	// The token and the reference that goes with it pass to the new next hop, so the count stays
	// as it is.
	nnh->rnh_hw_id = onh->rnh_hw_id;
	// Clearing the id keeps the old next hop from releasing the reference again:
	// zelm_fabric_mc_grp_free finds no VLAN index in 0 and returns.
	onh->rnh_hw_id = 0;
	selective_change(nnh);
	zelm_pairs_drop(onh->rnh_index, false);
	return 0;
}

int zelm_fabric_mc_grp_free(void *rtp, struct rnh_t *nh)
{
	auto *rt = static_cast<struct rtentry *>(rtp);
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE || !vlan_flood_route(rt))
		return 0;
	uint32_t index = high(nh->rnh_hw_id);
	if (nh->rnh_hw_id == ALL_ONES || !zelm_fmgrp_idx_vlan(index))
		return 0;
	zelm_pairs_drop(nh->rnh_index, false);
	// The mark has to be set before the group is released. zelm_fmgrp_ifstate_free clears it, and
	// a mark set after that would leave the VLAN at EBUSY.
	bit_vector_set(&vlan_fmg_del_pend_bmap, index - ZELM_FMG_VLAN_BASE);
	zelm_fmg_free(index, nh->rnh_index);
	return 0;
}

int zelm_l3mc_fmg_recalc(struct rnh_t *cnh)
{
	uint32_t cur = high(cnh->rnh_hw_id);
	struct fab_mc_grp *g, *shared;
	int r = fab_mc_grp_get_req((uint16_t)cur, &g);
	if (r != 0) {
		log(LOG_ERR, "%s:%d err %d for fmg %u in rnh %u\n", __func__, __LINE__, r, cur, cnh->rnh_index);
		return r;
	}
	struct fmg_lists l;
	if ((r = zelm_comp2fmglists(cnh, ZELM_FMG_L3MC, &l.count, &l.sorted, &l.unsorted)) != 0)
		return r;
	// The search for a group with the new members comes before the in-place change, so two groups
	// with equal members do not arise here. If the match is the current group, nothing changes.
	if (fab_mc_grp_get_by_sl(l.sorted, l.len(), &shared) == 0) {
		if (shared != g) {
			// Reference the new group, store its index, then release the old one. The low half is
			// kept, because the list index belongs to the next hop and not to the group.
			shared->fmg_refcnt++;
			cnh->rnh_hw_id = (uint32_t)shared->fmg_index << 16 | low(cnh->rnh_hw_id);
			selective_change(cnh);
			zelm_fmg_unref(cur, cnh->rnh_index, __func__);
		}
		return 0;
	}
	// A count of 2 is the group's own reference plus this next hop. As sole user it may alter the
	// members in place and keep its token; with 3 or more that would change the other users'
	// groups.
	if (g->fmg_refcnt == 2)
		return fab_mc_grp_change_req(l.sorted, l.len(), l.unsorted, l.len(), g->fmg_index, true, g->fmg_flags, &g);
	if ((r = zelm_l3mc_fmg_pick(cnh, l, &shared)) != 0) {
		// No new group could be had and the old one no longer fits the members. The list index and
		// the reference are given up, and the next hop is marked as having no group.
		if (low(cnh->rnh_hw_id) != 0)
			bit_vector_reset(&l3mc_mll_idx_bmap, low(cnh->rnh_hw_id));
		zelm_fmg_unref(cur, cnh->rnh_index, __func__);
		cnh->rnh_hw_id = ALL_ONES;
		return r;
	}
	shared->fmg_refcnt++;
	cnh->rnh_hw_id = (uint32_t)shared->fmg_index << 16 | low(cnh->rnh_hw_id);
	selective_change(cnh);
	zelm_fmg_unref(cur, cnh->rnh_index, __func__);
	return 0;
}

int zelm_fabric_mc_grp_recalc(void *, struct rnh_t *cnh)
{
	if (pfe_is_replica() || cnh == nullptr || !zelm_fmgrp_idx_l3mc(high(cnh->rnh_hw_id)) ||
	    cnh->rnh_hw_id == ALL_ONES)
		return 0;
	return zelm_l3mc_fmg_recalc(cnh);
}

void *zelm_fabric_mc_grp_get(struct rnh_t *nh)
{
	struct fab_mc_grp *g;
	if (nh == nullptr || nh->rnh_hw_id == ALL_ONES || fab_mc_grp_get_req((uint16_t)high(nh->rnh_hw_id), &g) != 0)
		return nullptr;
	return g;
}

// Runs for a group index whose record is finished: a layer-3 index becomes free for reuse and a
// VLAN may get a group again. Layer-2 positions are not touched, since they are returned with
// their token.
int zelm_fmgrp_ifstate_free(uint32_t index, void *)
{
	if (zelm_fmgrp_idx_l3mc(index))
		bit_vector_reset(&l3mc_hw_idx_bmap, index);
	else if (zelm_fmgrp_idx_vlan(index))
		bit_vector_reset(&vlan_fmg_del_pend_bmap, index - ZELM_FMG_VLAN_BASE);
	return 0;
}

// ---- aggregated-Ethernet lists ----

bool ae_processing(const struct rnh_t *nh) { return zelm_10g_ae_lb != 0 && pfe_rnh_is_l3mc(nh); }

bool same_ae_list(const uint16_t *a, const uint16_t *b)
{
	// Two missing lists are equal; one missing and one present are not.
	if (a == nullptr || b == nullptr)
		return a == b;
	// Comparing the counts first keeps memcmp inside both blocks. The length includes the count
	// word: 3 entries compare 8 bytes.
	return a[0] == b[0] && memcmp(a, b, (a[0] + 1u) * 2) == 0;
}

int zelm_fmgrp_changing(void *, struct rnh_t *cnh, int *changed)
{
	if (changed == nullptr || cnh == nullptr || cnh->rnh_type != RNH_COMPOSITE)
		return 0;
	*changed = 1;
	// The answer starts as changed, so a failure to build the lists or find the group also reports
	// a change. Building the lists has a side effect: it refreshes the next hop's bundle pairs.
	struct fmg_lists l;
	struct fab_mc_grp *shared;
	uint32_t type = zelm_fmgrp_idx_l3mc(high(cnh->rnh_hw_id)) ? ZELM_FMG_L3MC : fmgrp_idx2fmgrp_type(high(cnh->rnh_hw_id));
	if (zelm_comp2fmglists(cnh, type, &l.count, &l.sorted, &l.unsorted) != 0)
		return 0;
	if (fab_mc_grp_get_by_sl(l.sorted, l.len(), &shared) != 0 || shared->fmg_index != high(cnh->rnh_hw_id))
		return 0;
	*changed = 0;
	// The group can stay the same while the links differ, for instance when a second link on an
	// already included device comes up. With the balancing knob on, the link lists are therefore
	// compared as well.
	if (!ae_processing(cnh))
		return 0;
	uint32_t largest = 0, total = 0;
	// The zeroed table matters: zelm_build_ae_list stops at the first entry without a bundle.
	struct zelm_ae_ent table[ZELM_AE_TABLE] = {};
	if (zelm_get_num_ae_10g_links(cnh, &largest, &total, table) != 0) {
		log(LOG_ERR, "Can not get num of links for rnh %d\n", (int)cnh->rnh_index);
		return 0;
	}
	uint32_t idx = cnh->rnh_index;
	const auto *stored = static_cast<const uint16_t *>(itable32_lookup(zelm_ae_links_itable, &idx));
	uint16_t *fresh = nullptr;
	if (total != 0 && zelm_build_ae_list(total, table, &fresh) != 0) {
		*changed = 1;
		return 0;
	}
	// The comparison is by position, so the same links in another order count as a change.
	if (!same_ae_list(stored, fresh))
		*changed = 1;
	if (fresh != nullptr)
		free(fresh, M_DEVBUF);
	return 0;
}

int zelm_vlan_ifl_proc(uint32_t bundle_ifl, bool bundle_empty)
{
	// The pairs change under the walk: gather the next hops first.
	uint32_t n = 0, cap = 16;
	auto *nhs = static_cast<uint32_t *>(malloc(cap * 4, M_TEMP, M_WAITOK | M_ZERO));
	struct pair_key k = {bundle_ifl, 0};
	for (struct hbt_node *x = hbt_getnext_or_equal(zelm_ifl_nh_hbt_root, &k, zelm_ifl_nh_cmp);
	     x != nullptr && of_ifl(x)->ifl_index == bundle_ifl;) {
		if (n == cap) {
			// Doubles the array: 16 entries take 64 bytes and the new block, cap * 8, has 128.
			auto *more = static_cast<uint32_t *>(malloc(cap * 8, M_TEMP, M_WAITOK | M_ZERO));
			memcpy(more, nhs, cap * 4);
			free(nhs, M_TEMP);
			nhs = more;
			cap *= 2;
		}
		nhs[n++] = of_ifl(x)->nh_index;
		// The walk continues from the key just stored, so only the copied values carry the
		// position.
		k.second = of_ifl(x)->nh_index;
		x = hbt_getnext(zelm_ifl_nh_hbt_root, &k, zelm_ifl_nh_cmp);
	}
	for (uint32_t i = 0; i < n; i++) {
		struct rnh_t *nh = nh_of(nhs[i]);
		// The pairs also lead to layer-2 and layer-3 composites, which this walk passes over; only
		// VLAN groups are recomputed.
		if (nh == nullptr || nh->rnh_hw_id == ALL_ONES || !zelm_fmgrp_idx_vlan(high(nh->rnh_hw_id)))
			continue;
		uint32_t index = high(nh->rnh_hw_id);
		struct fab_mc_grp *g;
		int r = fab_mc_grp_get_req((uint16_t)index, &g);
		if (r != 0) {
			log(LOG_ERR, "%s: Cano not get fmg group %d -  err %d\n", __func__, (int)index, r);
			continue;
		}
		uint16_t old_len = g->fmg_list_len;
		uint16_t *old = nullptr;
		if (old_len != 0) {
			// The current members are copied first, because the change below may replace the list
			// that the group points to. If there is no memory, this next hop is skipped and the
			// loop goes on.
			old = static_cast<uint16_t *>(malloc(old_len, M_TEMP, M_NOWAIT | M_ZERO));
			if (old == nullptr) {
				log(LOG_ERR, "%s: Can not get memory \n", __func__);
				continue;
			}
			memcpy(old, g->fmg_list, old_len);
		}
		if ((r = zelm_comp2fmg_change(nh, (uint16_t)index, &g)) != 0) {
			log(LOG_ERR, "%s:%d err %d for fmg %u in rnh %u\n", __func__, __LINE__, r, index, nh->rnh_index);
		} else if (g->fmg_list_len != old_len || (old_len != 0 && memcmp(old, g->fmg_list, old_len) != 0)) {
			// Clients are told only when the length or the bytes of the list differ, so a link
			// event without effect on the devices causes no update.
			selective_change(nh);
		}
		if (old != nullptr)
			free(old, M_TEMP);
		if (bundle_empty)
			zelm_pairs_drop(nh->rnh_index, false);
	}
	free(nhs, M_TEMP);
	return 0;
}

int zelm_ifl_proc(void *, struct ifl_t *member)
{
	if (pfe_is_replica() || member == nullptr)
		return 0;
	// The argument may be the bundle unit itself or one of its links, so the second lookup runs
	// only if the first finds nothing.
	struct agg_bundle *b = if_pfe_agg_get_bundle(member);
	uint32_t link;
	if (b == nullptr)
		b = if_pfe_agg_bundle_of_member(member, &link);
	if (b == nullptr || b->ifl == nullptr)
		return 0;
	// Empty means that no link is attached at all; a bundle whose links are all down is not empty.
	bool empty = true;
	for (uint32_t k = 0; k < AGG_MAX_LINKS; k++)
		if (b->link[k].ifl != nullptr)
			empty = false;
	return zelm_vlan_ifl_proc(b->ifl->ifl_index, empty);
}

// ---- spanning-tree instance indexes ----

struct msti_node {
	// Must remain the first member: of_msti casts the node address straight to the instance.
	struct hbt_node node;
	uint16_t msti;
	uint16_t vidx;
	// Number of spanning-tree routes that name the instance. The node and its index go when it
	// reaches 0.
	uint32_t refcnt;
};
static_assert(sizeof(struct msti_node) == 16);

struct msti_node *of_msti(const struct hbt_node *n) { return reinterpret_cast<struct msti_node *>(const_cast<struct hbt_node *>(n)); }

int msti_key_cmp(const void *key, const struct hbt_node *n)
{
	uint16_t a = *static_cast<const uint16_t *>(key), b = of_msti(n)->msti;
	return a < b ? -1 : a > b ? 1 : 0;
}
int msti_node_cmp(const void *key, const struct hbt_node *n)
{
	return msti_key_cmp(&of_msti(static_cast<const struct hbt_node *>(key))->msti, n);
}

// The instance of a spanning-tree route: a 32-bit ifl index, then 16 bits.
int span_key(const struct zelm_span_rt *r, uint32_t *ifl, uint16_t *msti)
{
	// The key is exactly 6 bytes, high byte first. Bytes 00 00 01 02 00 05 give ifl 258 and
	// instance 5.
	if (r == nullptr || r->key == nullptr || r->key_bits != 48)
		return EINVAL;
	*ifl = (uint32_t)r->key[0] << 24 | (uint32_t)r->key[1] << 16 | (uint32_t)r->key[2] << 8 | r->key[3];
	*msti = (uint16_t)(r->key[4] << 8 | r->key[5]);
	return 0;
}

bool span_data_ok(const struct zelm_span_rt *r)
{
	// The multicast index takes bytes 18 and 19, so the data must be at least 20 bytes long.
	return r->data != nullptr && r->data_len >= ZELM_SPAN_VIDX_OFF + 2;
}

int zelm_span_add(void *, void *, void *rec)
{
	auto *r = static_cast<struct zelm_span_rt *>(rec);
	uint32_t ifl;
	uint16_t msti;
	if (span_key(r, &ifl, &msti) != 0)
		return EINVAL;
	// The tree is keyed by the instance alone, so routes of different ifls with the same instance
	// share one node and one index.
	struct hbt_node *n = hbt_lookup(msti_hbt_root, &msti, msti_key_cmp);
	if (n != nullptr) {
		of_msti(n)->refcnt++;
		return 0;
	}
	if (!span_data_ok(r))
		return EINVAL;
	uint32_t vidx;
	// A replica must use the master's choice, which arrives in the route data. The position comes
	// from the same bitmap as the layer-2 tokens, so the two uses cannot be given the same one.
	if (pfe_is_replica())
		vidx = (uint32_t)r->data[ZELM_SPAN_VIDX_OFF] << 8 | r->data[ZELM_SPAN_VIDX_OFF + 1];
	else
		vidx = bit_vector_ffr(mc_hw_idx_bmap);
	int e = bit_vector_set(&mc_hw_idx_bmap, vidx);
	if (e != 0)
		return e;
	auto *m = static_cast<struct msti_node *>(malloc(sizeof(struct msti_node), M_MSTI_HBT, M_WAITOK | M_ZERO));
	m->msti = msti;
	m->vidx = (uint16_t)vidx;
	m->refcnt = 1;
	if (hbt_insert(&msti_hbt_root, &m->node, msti_node_cmp) == 0)
		panic("%s: node with msti %d exists in msti HBT\n", __func__, msti);
	if (!pfe_is_replica()) {
		// Writes the chosen index into the route data, where a replica reads it: 300 is stored as
		// 0x01, 0x2c.
		r->data[ZELM_SPAN_VIDX_OFF] = (uint8_t)(vidx >> 8);
		r->data[ZELM_SPAN_VIDX_OFF + 1] = (uint8_t)vidx;
	}
	return 0;
}

int zelm_span_change(void *, void *, void *rec_new, void *rec_old)
{
	if (pfe_is_replica())
		return 0;
	auto *nr = static_cast<struct zelm_span_rt *>(rec_new);
	auto *orr = static_cast<struct zelm_span_rt *>(rec_old);
	if (nr == nullptr || orr == nullptr || !span_data_ok(nr) || orr->data == nullptr) {
		log(LOG_ERR, "%s: invalid parameters\n", __func__);
		return EINVAL;
	}
	uint32_t ifl, ifl2;
	uint16_t msti, msti2;
	if (span_key(nr, &ifl, &msti) != 0 || span_key(orr, &ifl2, &msti2) != 0 || msti != msti2)
		return EINVAL;
	struct hbt_node *n = hbt_lookup(msti_hbt_root, &msti, msti_key_cmp);
	if (n == nullptr) {
		log(LOG_ERR, "%s: cant find node with ifl %u msti %d\n", __func__, ifl, msti);
		return ENOENT;
	}
	// New route data does not carry the index yet, so the one held for the instance is copied in.
	// Otherwise the change would lose it.
	nr->data[ZELM_SPAN_VIDX_OFF] = (uint8_t)(of_msti(n)->vidx >> 8);
	nr->data[ZELM_SPAN_VIDX_OFF + 1] = (uint8_t)of_msti(n)->vidx;
	return 0;
}

int zelm_span_delete(void *, void *rec)
{
	uint32_t ifl;
	uint16_t msti;
	if (span_key(static_cast<struct zelm_span_rt *>(rec), &ifl, &msti) != 0)
		return EINVAL;
	struct hbt_node *n = hbt_lookup(msti_hbt_root, &msti, msti_key_cmp);
	if (n == nullptr) {
		log(LOG_ERR, "%s: cant find node for ifl %u, msti %d\n", __func__, ifl, msti);
		// Deleting an instance that is not known is logged but reported as success.
		return 0;
	}
	struct msti_node *m = of_msti(n);
	if (m->refcnt == 0)
		panic("Assertion %s (file %s, line %d) failed!", "msti_hnode->msti_refcnt", __FILE__, __LINE__);
	// Other routes still use the instance, so its index stays claimed.
	if (--m->refcnt != 0)
		return 0;
	hbt_delete(&msti_hbt_root, &m->node, msti_node_cmp);
	int e = bit_vector_reset(&mc_hw_idx_bmap, m->vidx);
	if (e != 0)
		log(LOG_ERR, "%s: bit_vector_reset err %d for msti %d, vidx %d\n", __func__, e, msti, m->vidx);
	free(m, M_MSTI_HBT);
	return 0;
}

// ---- active devices ----

bool active_pfe_platform(void) { return qzv_re_type == 80 || qzv_re_type == 41 || qzv_re_type == 42; }

// Rebuilds one all-device group from the active counts, creating it on first use. The count array
// must exist by then. The two indexes used, 4094 and 12287, lie outside the ranges that composites
// draw from.
int zelm_alldev_fmg_update(uint16_t index, bool share)
{
	if (pfe_is_replica())
		return 0;
	struct bit_vector *set = devnum_bmap("zelm_alldev_fmg_update");
	uint32_t count = 0;
	for (uint32_t d = 0; d < fmg_devices(); d++)
		if (zt27xx_active_pfes[d] != 0 && bit_vector_set(&set, d) == 0)
			count++;
	struct fmg_lists l;
	l.count = count;
	set2lists(set, count, &l.sorted, &l.unsorted);
	bit_vector_free(set);
	struct fab_mc_grp *g;
	if (fab_mc_grp_get_req(index, &g) != 0) {
		// The all-device flag protects the group from zelm_fmg_cleanup, which would otherwise
		// delete it, as its only reference is its own.
		int r = fab_mc_grp_add_req(l.sorted, l.len(), l.unsorted, l.len(), index, share, ZELM_FMGRP_F_ALLDEV, &g);
		if (r == 0)
			g->fmg_refcnt++;
		return r;
	}
	return fab_mc_grp_change_req(l.sorted, l.len(), l.unsorted, l.len(), index,
	    (g->fmg_flags & FMGRP_F_BY_MEMBERS) != 0, g->fmg_flags | ZELM_FMGRP_F_ALLDEV, &g);
}

void alldev_groups_update(void)
{
	zelm_alldev_fmg_update(ZELM_FMG_ALLDEV_L3, false);
	zelm_alldev_fmg_update(ZELM_FMG_ALLDEV_L2, false);
}

int brindel_add_active_pfe(void *pfe, void *, void *)
{
	const auto *p = static_cast<const struct brindel_pfe *>(pfe);
	if (!active_pfe_platform() || p == nullptr || p->devnum >= fmg_devices())
		return 0;
	if (zt27xx_active_pfes == nullptr) {
		zt27xx_active_pfes = static_cast<uint32_t *>(malloc(fmg_devices() * 4, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (zt27xx_active_pfes == nullptr)
			panic("%s: Could not create zt27xx_active_pfes", __func__);
	}
	// Only a step from 0 to 1 changes the set of active devices, so further engines on the same
	// device leave the groups alone.
	if (zt27xx_active_pfes[p->devnum]++ == 0)
		alldev_groups_update();
	return 0;
}

int brindel_del_active_pfe(void *pfe, void *, void *)
{
	const auto *p = static_cast<const struct brindel_pfe *>(pfe);
	// A device whose count is already 0 is ignored, so an unmatched removal cannot wrap the
	// counter.
	if (!active_pfe_platform() || p == nullptr || p->devnum >= fmg_devices() || zt27xx_active_pfes == nullptr ||
	    zt27xx_active_pfes[p->devnum] == 0)
		return 0;
	if (--zt27xx_active_pfes[p->devnum] != 0)
		return 0;
	bool any = false;
	for (uint32_t d = 0; d < fmg_devices(); d++)
		if (zt27xx_active_pfes[d] != 0)
			any = true;
	if (any) {
		alldev_groups_update();
		return 0;
	}
	// No device is active any more. A master deletes both groups instead of leaving them without
	// members; a replica leaves them in place.
	if (pfe_is_replica())
		return 0;
	static const uint16_t alldev[] = {ZELM_FMG_ALLDEV_L3, ZELM_FMG_ALLDEV_L2};
	for (uint16_t index : alldev) {
		int r = fab_mc_grp_delete_req(index);
		if (r != 0)
			log(LOG_ERR, "%s: failed to delete %u\n", __func__, index);
	}
	return 0;
}

// ---- mastership change ----

void zelm_fmg_cleanup(const char *fn)
{
	struct fab_mc_grp *g;
	// Index 0 is tried on its own, because the walk then continues with the index after the one
	// given.
	int r = fab_mc_grp_get_req(0, &g);
	if (r != 0)
		r = fab_mc_grp_getnext_req(0, &g);
	while (r == 0) {
		// The index is saved before the delete, since the record may be gone afterwards and the
		// walk still has to continue from it.
		uint16_t index = g->fmg_index;
		// A count of 1 or less means that no next hop uses the group.
		if (g->fmg_refcnt <= 1 && !(g->fmg_flags & ZELM_FMGRP_F_ALLDEV)) {
			int e = fab_mc_grp_delete_req(index);
			if (e != 0)
				log(LOG_ERR, "%s: err %d while deleting fmgrp %d\n", fn, e, index);
		}
		r = fab_mc_grp_getnext_req(index, &g);
	}
}

void zelm_switch2master_proc(void) { zelm_fmg_cleanup(__func__); }

void zelm_switch2backup_proc(void)
{
	zelm_in_cleanup_mode = 1;
	// One bit per VLAN token, 0 to 4095. The new vector is made before the old one is freed, and
	// swapping them forgets all pending deletions at once.
	struct bit_vector *fresh = bit_vector_init(4096);
	if (fresh == nullptr)
		panic("%s: Could not create vlan_fmg_del_pend_bmap", __func__);
	bit_vector_free(vlan_fmg_del_pend_bmap);
	vlan_fmg_del_pend_bmap = fresh;
	zelm_fmg_cleanup(__func__);
	zelm_in_cleanup_mode = 0;
}

// ---- knobs ----

int sysctl_zelm_10g_ae_lb(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a read, an error or an unchanged value leaves the knob as it
	// was and announces nothing.
	int v = zelm_10g_ae_lb;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error || req->newptr == nullptr || v == zelm_10g_ae_lb)
		return error;
	zelm_10g_ae_lb = v;
	rts_sysconf_ifstate_change(SYSCONF_10G_AE_LB_KNOB);
	return 0;
}

int sysctl_mc_ifl_nh_hbt(SYSCTL_HANDLER_ARGS)
{
	int on = 0;
	int error = sysctl_handle_int(oidp, &on, 0, req);
	if (error || req->newptr == nullptr || on == 0)
		return error;
	// Both orders are printed, so a pair missing from one tree can be spotted by comparing them.
	pair_tree_dump(zelm_ifl_nh_hbt_root, true);
	pair_tree_dump(zelm_nh_ifl_hbt_root, false);
	printf("\n");
	return 0;
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, zelm_10g_ae_lb, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_zelm_10g_ae_lb, "I",
    "Enable 10g AE LB on zelm");
SYSCTL_INT(_net, OID_AUTO, ae_lb_debug, CTLFLAG_RW, &ae_lb_debug, 0, "Enable ae lb debugging");
SYSCTL_PROC(_debug, OID_AUTO, mc_ifl_nh_hbt, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mc_ifl_nh_hbt, "I",
    "Print the aggregate unit and next-hop pairs");

bool zelm_fmgrp_idx_l3mc(uint32_t index) { return index >= ZELM_FMG_L3MC_LO && index <= ZELM_FMG_L3MC_HI; }
bool zelm_fmgrp_idx_vlan(uint32_t index) { return index >= ZELM_FMG_VLAN_BASE && index <= ZELM_FMG_VLAN_HI; }
// The lower bound is exclusive, unlike in the other two ranges: 8192 itself is not a layer-2
// index.
bool zelm_fmgrp_idx_l2mc(uint32_t index) { return index > ZELM_FMG_L2MC_BASE && index <= ZELM_FMG_L2MC_HI; }

uint32_t fmgrp_idx2fmgrp_type(uint32_t index)
{
	if (zelm_fmgrp_idx_l3mc(index))
		return ZELM_FMG_L3MC;
	if (zelm_fmgrp_idx_vlan(index))
		return ZELM_FMG_VLAN;
	if (zelm_fmgrp_idx_l2mc(index))
		return ZELM_FMG_L2MC;
	// Reached by indexes between or beyond the ranges, such as 0, 4094 and 8192.
	return ZELM_FMG_OTHER;
}

uint32_t zelm_comp2devnum_cnt(struct rnh_t *cnh, struct rnh_t *parent, uint32_t type, struct bit_vector **set)
{
	return (uint32_t)zelm_comp2devnum_cnt_walk(cnh, parent, (int)type, set, 0);
}

int zelm_comp2fmglists(struct rnh_t *cnh, uint32_t type, uint32_t *count, uint16_t **sorted, uint16_t **unsorted)
{
	*count = 0;
	*sorted = *unsorted = nullptr;
	if (cnh->rnh_type != RNH_COMPOSITE)
		panic("%s:%d NH %u is type %d \r\n", "zelm_comp_rnh_check", __LINE__, cnh->rnh_index, cnh->rnh_type);
	// A layer-3 list is read as two halves, so a composite that is not layer-3 multicast must not
	// get that far.
	if (type == ZELM_FMG_L3MC && !pfe_rnh_is_l3mc(cnh))
		return EINVAL;
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(cnh);
	uint32_t n = l != nullptr ? l->count : 0, used = type == ZELM_FMG_L3MC ? n / 2 : n;
	// All components are checked before anything is recorded or allocated, so a composite rejected
	// here leaves its existing pairs as they were. Components marked for deletion are not checked.
	for (uint32_t i = 0; i < used; i++) {
		struct rnh_t *c = nh_of(rnh_comp_ids(l)[i]);
		if (!live_component(c))
			continue;
		struct ifd_t *port = port_of(c);
		if (c->rnh_af != cnh->rnh_af || port == nullptr)
			return EINVAL;
		// These types read the whole list as plain components, and an L2SUB port would need a
		// partner composite from a second half.
		if ((type == ZELM_FMG_VLAN || type == ZELM_FMG_L2MC) && port->ifd_media.ifm_type == IFM_MEDIA_L2SUB)
			return EINVAL;
	}
	struct bit_vector *set = devnum_bmap("zelm_comp2fmglists");
	uint32_t c = zelm_comp2devnum_cnt(cnh, nullptr, type, &set);
	set2lists(set, c, sorted, unsorted);
	bit_vector_free(set);
	*count = c;
	return 0;
}

uint32_t zelm_pair_count(void)
{
	// Counts one tree only, which is enough because each pair is in both.
	uint32_t n = 0;
	for (struct hbt_node *x = hbt_iterate_next(zelm_nh_ifl_hbt_root, nullptr); x != nullptr;
	     x = hbt_iterate_next(zelm_nh_ifl_hbt_root, x))
		n++;
	return n;
}

bool zelm_pair_exists(uint32_t ifl_index, uint32_t nh_index)
{
	struct pair_key k = {ifl_index, nh_index};
	struct pair_key r = {nh_index, ifl_index};
	return hbt_lookup(zelm_ifl_nh_hbt_root, &k, zelm_ifl_nh_cmp) != nullptr &&
	    hbt_lookup(zelm_nh_ifl_hbt_root, &r, zelm_nh_ifl_cmp) != nullptr;
}

// Member links of 10 Gbit/s bundles under a multicast composite.
namespace {
void ae_count(const struct rnh_t *cnh, uint32_t *largest, uint32_t *total, struct zelm_ae_ent *table, uint32_t *nb,
    int depth)
{
	// Goes through the whole list, not only the first half, so the flood composites in the second
	// half are reached as list entries.
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(cnh);
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		struct rnh_t *c = nh_of(rnh_comp_ids(l)[i]);
		if (!live_component(c))
			continue;
		if (c->rnh_type == RNH_COMPOSITE) {
			if ((c->rnh_flags & RNHF_L2_FLOOD) && depth < 8)
				ae_count(c, largest, total, table, nb, depth + 1);
			continue;
		}
		struct ifd_t *port = port_of(c);
		struct agg_bundle *b = port != nullptr && port->ifd_media.ifm_type == IFM_MEDIA_AE ? bundle_of(c) : nullptr;
		if (c->rnh_type != RNH_UNICAST || b == nullptr)
			continue;
		uint32_t links = 0;
		const struct ifl_t *first = nullptr;
		for (uint32_t k = 0; k < AGG_MAX_LINKS; k++)
			if (b->link[k].ifl != nullptr) {
				if (first == nullptr)
					first = b->link[k].ifl;
				links++;
			}
		// The speed of the first attached link decides for the whole bundle. Links are counted
		// when attached, whether usable or not.
		if (first == nullptr || first->ifl_dev == nullptr || first->ifl_dev->ifd_media.ifm_speed != 10000000000ull)
			continue;
		if (links > agg_max_links) {
			log(LOG_ERR, "%s: number of ae links (%d) exceeding the limit %d\n", "zelm_get_num_ae_10g_links",
			    (int)links, (int)agg_max_links);
			links = agg_max_links;
		}
		if (links > *largest)
			*largest = links;
		// Without a table the caller wants only the largest link count, and total stays 0.
		if (table == nullptr)
			continue;
		// A bundle may appear under several components but is entered once, with one slot for
		// itself and one for each link. Bundles of 3 and 2 links give a total of 7 and a largest
		// of 3.
		bool seen = false;
		for (uint32_t k = 0; k < *nb; k++)
			if (table[k].bundle == b)
				seen = true;
		if (!seen && *nb < ZELM_AE_TABLE) {
			table[*nb].dev = port->ifd_index;
			table[(*nb)++].bundle = b;
			*total += links + 1;
		}
	}
}
} // namespace

int zelm_get_num_ae_10g_links(const struct rnh_t *cnh, uint32_t *largest, uint32_t *total, struct zelm_ae_ent *table)
{
	*largest = *total = 0;
	if (cnh == nullptr || cnh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	uint32_t nb = 0;
	ae_count(cnh, largest, total, table, &nb, 0);
	return 0;
}

int zelm_build_ae_list(uint32_t total, const struct zelm_ae_ent *table, uint16_t **out)
{
	*out = nullptr;
	// The list's count is a 16-bit word, so larger totals could not be expressed.
	if (total == 0 || total > 0xffff)
		return EINVAL;
	// One word more than the total, for the count at the front.
	auto *list = static_cast<uint16_t *>(malloc((total + 1) * 2, M_DEVBUF, M_WAITOK | M_ZERO));
	uint32_t cnt = 0;
	for (uint32_t i = 0; i < ZELM_AE_TABLE && table[i].bundle != nullptr; i++) {
		struct agg_bundle *b = table[i].bundle;
		if (b->ifl == nullptr || b->ifl->ifl_dev == nullptr)
			panic("No ifd %d\n", table[i].dev);
		if (cnt >= total) {
			log(LOG_ERR, "%s: count = %d, max_ifds = %d\n", __func__, (int)cnt, (int)total);
			free(list, M_DEVBUF);
			return E2BIG;
		}
		// Each bundle's index is followed by those of its usable links. For a bundle at 20 with
		// link 5 up and link 6 down, the total is 3 and the list becomes 2, 20, 5.
		list[1 + cnt++] = table[i].dev;
		for (uint32_t k = 0; k < AGG_MAX_LINKS; k++) {
			struct ifl_t *m = b->link[k].ifl;
			if (!member_usable(m))
				continue;
			// The total was taken earlier, and with the link count limited, so the room is checked
			// before each write.
			if (cnt >= total) {
				log(LOG_ERR, "%s: ae = %d, cnt = %d, max_ifds = %d\n", __func__, table[i].dev, (int)cnt, (int)total);
				free(list, M_DEVBUF);
				return E2BIG;
			}
			list[1 + cnt++] = m->ifl_dev->ifd_index;
		}
	}
	if (cnt < total && ae_lb_debug)
		log(LOG_DEBUG, "%s: ae links count = %d, total count = %d\n", __func__, (int)cnt, (int)total);
	list[0] = (uint16_t)cnt;
	*out = list;
	return 0;
}

int zelm_mc_insert_ae_links_list(struct rnh_t *nh)
{
	if (nh == nullptr || !ae_processing(nh))
		return 0;
	uint32_t largest, total;
	struct zelm_ae_ent table[ZELM_AE_TABLE] = {};
	if (zelm_get_num_ae_10g_links(nh, &largest, &total, table) != 0) {
		log(LOG_ERR, "Can not get num of links for rnh %d\n", (int)nh->rnh_index);
		return EINVAL;
	}
	// The old list goes first, even if no 10 Gbit/s bundle is left, so that a stale list does not
	// remain. If the build fails, the next hop has none.
	zelm_mc_delete_ae_links_list(nh);
	if (total == 0)
		return 0;
	uint16_t *list;
	int r = zelm_build_ae_list(total, table, &list);
	if (r != 0) {
		log(LOG_ERR, "Can not build ae list for rnh %d", (int)nh->rnh_index);
		return r;
	}
	uint32_t idx = nh->rnh_index;
	// On success the table holds the list; on failure nobody does, so it is freed here.
	if ((r = itable32_insert(zelm_ae_links_itable, list, &idx)) != 0)
		free(list, M_DEVBUF);
	return r;
}

int zelm_mc_delete_ae_links_list(struct rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	uint32_t idx = nh->rnh_index;
	void *list = itable32_lookup(zelm_ae_links_itable, &idx);
	if (list == nullptr)
		return 0;
	// Taken out of the table before it is freed, so no lookup can return released memory.
	itable32_remove(zelm_ae_links_itable, &idx);
	free(list, M_DEVBUF);
	return 0;
}

const uint16_t *zelm_ae_links_list(uint32_t nh_index)
{
	// The pointer is borrowed: the next insert or delete for this next hop frees the list.
	return static_cast<const uint16_t *>(itable32_lookup(zelm_ae_links_itable, &nh_index));
}

// The knob travels in the system configuration (its item 6).
int if_pfe_zelm_10g_ae_lb_knob_get(struct rts_sysconf_msg_rec *rec, struct mbuf **)
{
	rec->v13 = (uint32_t)zelm_10g_ae_lb;
	return 0;
}

void if_pfe_zelm_10g_ae_lb_knob_set(const struct rts_sysconf_msg_rec *rec)
{
	// An unchanged value returns early, so it is not announced again.
	if (rec->v13 == (uint32_t)zelm_10g_ae_lb)
		return;
	zelm_10g_ae_lb = (int)rec->v13;
	rts_sysconf_ifstate_change(SYSCONF_10G_AE_LB_KNOB);
}

namespace {
void zelm_sysconf_init(void *)
{
	sysconf_rts_get_vector[ZELM_SYSCONF_SLOT] = if_pfe_zelm_10g_ae_lb_knob_get;
	sysconf_rts_set_vector[ZELM_SYSCONF_SLOT] = if_pfe_zelm_10g_ae_lb_knob_set;
}
} // namespace

SYSINIT(zelm_sysconf, SI_SUB_PSEUDO, SI_ORDER_ANY, zelm_sysconf_init, nullptr);

void zelm_mc_reset(void)
{
	// Each pass removes all pairs of the first next hop from both trees, so emptying one tree
	// empties the other.
	while (zelm_nh_ifl_hbt_root != nullptr)
		zelm_pairs_drop(of_nh(hbt_iterate_next(zelm_nh_ifl_hbt_root, nullptr))->nh_index, false);
	while (msti_hbt_root != nullptr) {
		struct msti_node *m = of_msti(hbt_iterate_next(msti_hbt_root, nullptr));
		hbt_delete(&msti_hbt_root, &m->node, msti_node_cmp);
		free(m, M_MSTI_HBT);
	}
	if (zt27xx_active_pfes != nullptr)
		free(zt27xx_active_pfes, M_DEVBUF);
	zt27xx_active_pfes = nullptr;
	zelm_marker_val = 0;
	zelm_10g_ae_lb = 0;
}

// The zelm slots this file fills.
void zelm_mc_fill(struct hw_token_procs_t *p)
{
	p->mc_alloc_hw_token = zelm_mc_hw_token_alloc;
	p->mc_change_hw_token = zelm_mc_hw_token_change;
	p->mc_free_hw_token = zelm_mc_hw_token_free;
	p->fabric_mc_grp_alloc = zelm_fabric_mc_grp_alloc;
	p->fabric_mc_grp_change = zelm_fabric_mc_grp_change;
	p->fabric_mc_grp_free = zelm_fabric_mc_grp_free;
	p->fabric_mc_grp_recalc = zelm_fabric_mc_grp_recalc;
	p->fabric_mc_grp_get = zelm_fabric_mc_grp_get;
	p->fmgrp_ifstate_free = zelm_fmgrp_ifstate_free;
	p->fmgrp_changing = zelm_fmgrp_changing;
	p->ifl_proc = zelm_ifl_proc;
	p->switch2master_proc = zelm_switch2master_proc;
	p->switch2backup_proc = zelm_switch2backup_proc;
	p->span_add = zelm_span_add;
	p->span_change = zelm_span_change;
	p->span_delete = zelm_span_delete;
	p->add_active_pfe = brindel_add_active_pfe;
	p->del_active_pfe = brindel_del_active_pfe;
}

// ---- derived tokens of multicast composites ----

namespace {

// One allocation holds the header and n token words right behind it, so a single free releases
// both. It does not wait for memory and can return null.
struct rnh_comp_block *derived_list_alloc(uint32_t n)
{
	auto *b = static_cast<struct rnh_comp_block *>(
	    malloc(sizeof(struct rnh_comp_block) + n * 4, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (b != nullptr) {
		b->elems = b + 1;
		b->count = n;
	}
	return b;
}

// A master picks a layer-2 position and forms the token, 0x20071007 for position 7; a replica
// claims the position of the token it was given. No group record is created for a derived token.
int l2_derived_tok(const struct rnh_t *nh, uint32_t *tok)
{
	if (pfe_is_replica()) {
		if (!zelm_fmgrp_idx_l2mc(high(*tok))) {
			log(LOG_ERR, "%s: fmgrp_idx %d is in l2 MC for nh %d\n", "zelm_derived_token_alloc", (int)high(*tok),
			    (int)nh->rnh_index);
			return EINVAL;
		}
		uint32_t m = low(*tok) & ~MC_BIT;
		if (bit_vector_set(&mc_hw_idx_bmap, m) != 0) {
			log(LOG_ERR, "%s: can not set l2 MC vidx %d for nh %d\n", "zelm_derived_token_alloc", (int)m,
			    (int)nh->rnh_index);
			return ENOMEM;
		}
		return 0;
	}
	uint32_t m = bit_vector_ffr(mc_hw_idx_bmap);
	if (m > ZELM_FMG_L2MC_HI - ZELM_FMG_L2MC_BASE || bit_vector_set(&mc_hw_idx_bmap, m) != 0)
		return ENOMEM;
	*tok = (ZELM_FMG_L2MC_BASE + m) << 16 | m | MC_BIT;
	return 0;
}

} // namespace

int zelm_get_l3_derived_toks(struct rnh_t *nh, uint32_t *tok, bool want_mll)
{
	if (!pfe_rnh_is_l3mc(nh))
		return EINVAL;
	const char *fn = "zelm_get_l3_derived_toks";
	if (pfe_is_replica()) {
		uint32_t g = high(*tok), mll = low(*tok);
		if (!zelm_fmgrp_idx_l3mc(g)) {
			log(LOG_ERR, "%s: %u not L3MC, rnh-index %u, mll-index %u\n", fn, g, nh->rnh_index, mll);
			return EINVAL;
		}
		// A replica claims both halves of the given token. If the group index cannot be marked,
		// the list index is returned, so a failed call claims nothing.
		int r;
		if (mll != 0 && (r = bit_vector_set(&l3mc_mll_idx_bmap, mll)) != 0) {
			log(LOG_ERR, "%s: err %d setting mll-index %u for rnh-index %u\n", fn, r, mll, nh->rnh_index);
			return ENOMEM;
		}
		if ((r = bit_vector_set(&l3mc_hw_idx_bmap, g)) != 0) {
			log(LOG_ERR, "%s: err %d setting fmgrp_idx %u for rnh_index %u\n", fn, r, g, nh->rnh_index);
			if (mll != 0)
				bit_vector_reset(&l3mc_mll_idx_bmap, mll);
			return ENOMEM;
		}
		return 0;
	}
	// Zero stands for no list index, and the release path skips it for that reason.
	uint32_t mll = 0;
	if (want_mll) {
		mll = bit_vector_ffr(l3mc_mll_idx_bmap);
		if (mll > 0xffff || bit_vector_set(&l3mc_mll_idx_bmap, mll) != 0) {
			log(LOG_ERR, "%s: can not get mll index\n", fn);
			return ENOMEM;
		}
	}
	uint32_t g = bit_vector_ffr(l3mc_hw_idx_bmap);
	if (!zelm_fmgrp_idx_l3mc(g) || bit_vector_set(&l3mc_hw_idx_bmap, g) != 0) {
		if (mll != 0)
			bit_vector_reset(&l3mc_mll_idx_bmap, mll);
		return ENOMEM;
	}
	*tok = g << 16 | mll;
	return 0;
}

// Returns the index bits behind each token, then frees the block. Only the first count tokens are
// read, so a partly filled list must have its count lowered beforehand.
void zelm_derived_token_release(uint32_t nh_index, struct rnh_comp_block *list)
{
	if (list == nullptr)
		return;
	const uint32_t *t = rnh_comp_ids(list);
	for (uint32_t i = 0; i < list->count; i++) {
		if (zelm_fmgrp_idx_l3mc(high(t[i]))) {
			bit_vector_reset(&l3mc_hw_idx_bmap, high(t[i]));
			if (low(t[i]) != 0)
				bit_vector_reset(&l3mc_mll_idx_bmap, low(t[i]));
		} else if (zelm_fmgrp_idx_l2mc(high(t[i]))) {
			bit_vector_reset(&mc_hw_idx_bmap, low(t[i]) & ~MC_BIT);
		} else {
			log(LOG_ERR, "%s: Shouldn't come here. nh %d\n", "zelm_derived_token_release", (int)nh_index);
		}
	}
	free(list, M_RTNEXTHOP);
}

int zelm_derived_token_free(struct rnh_t *nh, struct rnh_comp_block *list)
{
	zelm_derived_token_release(nh != nullptr ? nh->rnh_index : 0, list);
	return 0;
}

int zelm_derived_token_alloc(struct rnh_t *nh, const uint32_t *passed, uint32_t npassed, struct rnh_comp_block **out)
{
	*out = nullptr;
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return 0;
	bool l3 = pfe_rnh_is_l3mc(nh), flood = (nh->rnh_flags & RNHF_L2_FLOOD) != 0;
	if (!l3 && !flood)
		return 0;
	const char *fn = "zelm_derived_token_alloc";
	uint32_t n;
	if (pfe_is_replica()) {
		// The master's list is outside input: its count bounds what is read.
		if (passed == nullptr || npassed == 0 || npassed > ZELM_DERIVED_MAX) {
			log(LOG_ERR, "%s: ERROR: master did not pass tokens.\n", fn);
			return EINVAL;
		}
		// A replica takes as many tokens as it was sent and does not derive the number from its
		// own links, which may differ from the master's view.
		n = npassed;
	} else {
		uint32_t largest = 0, total = 0;
		zelm_get_num_ae_10g_links(nh, &largest, &total, nullptr);
		// With the largest bundle at 4 links, a flood composite gets 2 tokens and a layer-3 one 8.
		// With fewer than 2 links there is nothing to balance, and one token is enough.
		n = largest < 2 ? 1 : flood ? 2 : 2 * largest;
	}
	struct rnh_comp_block *list = derived_list_alloc(n);
	if (list == nullptr)
		return ENOMEM;
	auto *toks = static_cast<uint32_t *>(list->elems);
	for (uint32_t i = 0; i < n; i++) {
		uint32_t t = 0;
		if (pfe_is_replica()) {
			t = passed[i];
			if (t == 0) {
				log(LOG_ERR, "%s: no hw token passed in for nh %d\n", fn, (int)nh->rnh_index);
				// Tokens 0 to i-1 have been claimed and the rest of the block is still zero, so
				// the count is cut to i before the release.
				list->count = i;
				zelm_derived_token_release(nh->rnh_index, list);
				return ENOMEM;
			}
		}
		// Layer-3 tokens alternate: even entries have no list index, odd ones have their own. With
		// a single token there is therefore no list index.
		int r = l3 ? zelm_get_l3_derived_toks(nh, &t, (i & 1) != 0) : l2_derived_tok(nh, &t);
		if (r != 0) {
			// What the list already holds goes back with it.
			list->count = i;
			zelm_derived_token_release(nh->rnh_index, list);
			// Failures of layer-3 tokens are all reported as ENOMEM; only a layer-2 token outside
			// its range gives EINVAL.
			return r == EINVAL && !l3 ? EINVAL : ENOMEM;
		}
		toks[i] = t;
	}
	if (ae_lb_debug) {
		log(LOG_DEBUG, "%s: cnh %d, tokens = ", fn, (int)nh->rnh_index);
		for (uint32_t i = 0; i < n; i++)
			log(LOG_DEBUG, "0x%x, ", toks[i]);
		log(LOG_DEBUG, "\n");
	}
	*out = list;
	return 0;
}
