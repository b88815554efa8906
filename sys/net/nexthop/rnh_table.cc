// Table next hops that daemons request, and the localized VPN state of
// each family and route table (see rnh_table.h).
#include "sys/net/nexthop/rnh_table.h"

#include "schema/rnh_info.h"
#include "schema/rnhmember.h"
#include "sys/net/hook_noop.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps, for families 2 and 28, one rnh_lvr state per route table, found through the slot tables
// declared here; its three inner tables are keyed by engine id, aggregated device index and bridge
// domain index. An add for a plain unit makes or reuses the scalar table next hop of its engine,
// while an IRB or aggregated unit gets an indirect next hop over a unilist of such scalars. Two
// counts tie this together: lvr_count frees a state left without entries, and lvs_unilist_refs
// frees a scalar that unilists no longer use. Interface member changes rebuild the indirect next
// hops in place, and rebuilds refused with EBUSY wait in a pending list. On a replicated kernel
// the engine choice and the indirect next hops come from the master's messages instead.
struct itable16 *rnh_table_loc_vpn_rtb_table[2];

namespace {
// Without the bridging and aggregation code: no bridge domains, no IRB
// units, no member links.
bool no_bd(uint16_t, struct rnh_bd_info *) { return false; }
// With this hook an add for an IRB unit ends in EDEADLK, since the unit has no bridge domain to
// key its entry by.
uint16_t no_irb_bd(struct ifl_t *) { return RNH_BD_NONE; }
// Zero links is not an error to collect_unit: it adds no children and returns 0.
uint32_t no_agg_links(struct ifl_t *, struct ifl_t **, uint32_t) { return 0; }
constexpr struct rnh_table_nbr_ops rnh_table_nbr_noops = {no_bd, no_irb_bd, no_agg_links};
} // namespace

// The code below calls these hooks without testing them for null, so each member must point to a
// function at all times.
struct rnh_table_nbr_ops rnh_table_nbr_hooks = rnh_table_nbr_noops;

// Passing null puts the no-op hooks back, which is how a provider withdraws.
void rnh_table_nbr_ops_register(const struct rnh_table_nbr_ops *ops)
{
	// The work is done on a local copy, so the live hooks change in one assignment, after
	// hooks_or_noops has gone over the three members.
	struct rnh_table_nbr_ops h = ops != nullptr ? *ops : rnh_table_nbr_noops;
	hooks_or_noops(h, rnh_table_nbr_noops, &rnh_table_nbr_ops::bd_lookup_index, &rnh_table_nbr_ops::irb_bd_index,
	    &rnh_table_nbr_ops::agg_links);
	rnh_table_nbr_hooks = h;
}

namespace {

// The adder a scalar next hop made for a unilist child is recorded under.
constexpr uint32_t CHILD_ADDER = 1;
// The adder whose localized unilists take their family from a child.
constexpr uint32_t ADDER_CHILD_FAMILY = 5;

// Non-zero while this code's own indirect request runs: it counts the new
// children itself and gives the old unilist's uses back after. Giant.
int own_request;

// The distinct scalar next hops gathered for one indirect next hop. Each entry stands for one
// counted use in lvs_unilist_refs, which must end up either with the new unilist or be given back
// by child_list_release.
struct child_list {
	uint32_t n;
	struct rnh_t *nh[RNH_LOC_VPN_MAX_CHILDREN];
	// The unit that first brought in the next hop at the same position; later units on the same
	// engine leave no trace here.
	uint32_t ifl[RNH_LOC_VPN_MAX_CHILDREN];
};

// The two families that have a slot table. Callers test this before slot_table, which panics on
// any other value.
bool af_ok(uint8_t af)
{
	return af == 2 || af == 28;
}

// Family 2 maps to slot 0 and family 28 to slot 1. The result is null until rnh_table_loc_vpn_init
// has made the tables.
struct itable16 *slot_table(uint8_t af)
{
	if (!af_ok(af))
		panic("assertion \"0\" failed");
	return rnh_table_loc_vpn_rtb_table[af == 2 ? 0 : 1];
}

// A next hop's family: its own, else its family record's.
uint8_t nh_af(const struct rnh_t *nh)
{
	return nh->rnh_af != 0 ? nh->rnh_af : nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
}

// The size test matters because callers go on to cast to rnh_table_t: a next hop of the right type
// but allocated smaller would be read past its end.
bool is_loc_vpn_table_nh(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_TABLE && (nh->rnh_uflags & RNHUF_LOC_VPN) &&
	    nh->rnh_size >= sizeof(struct rnh_table_t);
}

// A unit without a device counts as not IRB.
bool is_irb_ifl(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == RNH_IRB_PORTTYPE;
}

// Requires a next hop that passed is_loc_vpn_table_nh, or one known to be allocated as
// rnh_table_t; the cast is not checked here.
uint16_t table_pfe(const struct rnh_t *nh)
{
	return reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_pfe;
}

// Lets callers treat a missing message like a message without the item.
const struct rnh_msg_item *msg_item(const struct rnh_msg *msg, uint32_t id)
{
	return msg != nullptr ? rnh_msg_find(msg, id) : nullptr;
}

// The route table of a unit's family, as the localized tables key it.
struct rtb *unit_table(const struct iff_t *iff)
{
	if (iff->iff_rtbid != RTB_ID_NONE)
		return rt_table_get(iff->iff_af, iff->iff_rtbid);
	return lr_get_default_rtb(iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_lrid : 0, iff->iff_af);
}

// Returns the existing state if there is one, so callers need not look first. A new state starts
// with lvr_count 0; a caller that then fails to add an entry has to pass it to
// lvr_release_if_empty, or it would stay behind empty.
struct rnh_lvr *lvr_create(uint8_t af, uint16_t rtb)
{
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(af, rtb);
	if (lvr != nullptr)
		return lvr;
	struct itable16 *slots = slot_table(af);
	if (slots == nullptr)
		return nullptr;
	lvr = static_cast<struct rnh_lvr *>(malloc(sizeof(*lvr), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (lvr == nullptr)
		return nullptr;
	struct itable_params p = { 0, 0, 0, 1, 0 };
	lvr->lvr_af = af;
	lvr->lvr_rtb = rtb;
	lvr->lvr_scalar = itable16_create(&p);
	lvr->lvr_agg = itable16_create(&p);
	lvr->lvr_irb = itable16_create(&p);
	// All or nothing: the state becomes visible in the slot table only when its three inner tables
	// exist, so a lookup never returns one that is half built.
	if (lvr->lvr_scalar == nullptr || lvr->lvr_agg == nullptr || lvr->lvr_irb == nullptr ||
	    itable16_insert(slots, lvr, &rtb) != 0) {
		itable16_destroy(lvr->lvr_scalar);
		itable16_destroy(lvr->lvr_agg);
		itable16_destroy(lvr->lvr_irb);
		free(lvr, M_RTNEXTHOP);
		return nullptr;
	}
	return lvr;
}

// An LVR left without entries goes.
void lvr_release_if_empty(struct rnh_lvr *lvr)
{
	// lvr_count is the sum of entries in the scalar, aggregate and IRB tables. Each insert and
	// remove must adjust it, or the state is freed under live entries or never freed.
	if (lvr == nullptr || lvr->lvr_count > 0)
		return;
	// Unlinked before its tables are destroyed, and keyed by the state's own field, so this must
	// come before the free.
	itable16_remove(slot_table(lvr->lvr_af), &lvr->lvr_rtb);
	itable16_destroy(lvr->lvr_scalar);
	itable16_destroy(lvr->lvr_agg);
	itable16_destroy(lvr->lvr_irb);
	free(lvr, M_RTNEXTHOP);
}

// Clients hear of public next hops only; other scopes change without notice.
void announce(struct rnh_t *nh)
{
	if (rnh_get_scope(nh) == RNH_SCOPE_PUBLIC)
		rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
}

// The adder's hold on a next hop; a hold it has already counts as taken.
int add_adder(struct rnh_t *nh, uint32_t adder, const struct rnh_msg *msg)
{
	// On a replica the set of adders is the master's, carried in the message, so it is copied
	// whole and no reference is taken for a single adder. Without a message, or without the item
	// in it, nothing changes.
	if (rnh_is_replicated() && rnh_get_scope(nh) == RNH_SCOPE_PUBLIC) {
		uint64_t adders;
		if (msg != nullptr && get_nh_adders(&adders, msg)) {
			nh->rnh_kflags |= RNHKF_ADDERS;
			update_nh_adders(nh, adders, 1);
		}
		return 0;
	}
	// Adders are kept as bits of a 64-bit set, so 63 is the highest number that fits.
	if (adder > 63)
		return EINVAL;
	if (is_nh_adder(nh, adder))
		return 0;
	// One reference per adder bit: the early return above keeps a repeated add from taking a
	// second one, which drop_adder could never give back.
	rnh_ref_take(nh);
	set_nh_adder(nh, adder, 1);
	nh->rnh_kflags |= RNHKF_ADDERS;
	announce(nh);
	return 0;
}

// The adder's hold goes; the next hop with the last hold.
void drop_adder(struct rnh_t *nh, uint32_t adder)
{
	// Dropping a hold that was never taken does nothing, which keeps the reference count in step
	// with the bits.
	if (!is_nh_adder(nh, adder))
		return;
	clear_nh_adder(nh, adder, 1);
	// Announced before the reference goes, because dropping the last one frees the next hop.
	announce(nh);
	rnh_ref_drop(nh);
}

// Finds the scalar's entry from the next hop's own family, route table and engine. These three
// fields are therefore its key and must not change while the entry exists.
struct rnh_lvs *lvs_of(const struct rnh_t *nh)
{
	if (!is_loc_vpn_table_nh(nh) || !af_ok(nh->rnh_af))
		return nullptr;
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(nh->rnh_af, nh->rnh_rtb_index);
	if (lvr == nullptr)
		return nullptr;
	uint16_t pfe = table_pfe(nh);
	auto *lvs = static_cast<struct rnh_lvs *>(itable16_lookup(lvr->lvr_scalar, &pfe));
	// The slot may belong to another next hop of the same engine, so the entry counts only if it
	// points back at this one.
	return lvs != nullptr && lvs->lvs_nh == nh ? lvs : nullptr;
}

// Counts one unilist's use of a scalar next hop, or gives it back; on the
// master a scalar next hop no unilist uses loses the hold its children had.
int lvs_ref(struct rnh_t *child, int delta)
{
	if (!is_loc_vpn_table_nh(child)) {
		log(LOG_ERR, "%s: child nexthop %u has wrong type (%u) or user flags (%08x)\n", "rnh_table_loc_vpn_unilist_ref",
		    child != nullptr ? child->rnh_index : 0, child != nullptr ? child->rnh_type : 0,
		    child != nullptr ? child->rnh_uflags : 0);
		return EINVAL;
	}
	struct rnh_lvs *lvs = lvs_of(child);
	if (lvs == nullptr) {
		log(LOG_ERR, "%s: unable to find state for nh %u\n", "rnh_table_loc_vpn_unilist_ref", child->rnh_index);
		return ENOENT;
	}
	if (delta > 0) {
		lvs->lvs_unilist_refs++;
		return 0;
	}
	// A count already at zero is reported and left alone, since decrementing it would wrap to a
	// huge value and the scalar would never be released.
	if (lvs->lvs_unilist_refs == 0) {
		log(LOG_ERR, "%s: inconsistent unilist ref for nh %u\n", "rnh_table_loc_vpn_unilist_ref", child->rnh_index);
		return EINVAL;
	}
	// Example: a scalar used by two unilists goes 2, 1, 0, and the last step drops the CHILD_ADDER
	// hold. It survives that if a daemon also asked for it, since that adder has its own hold. A
	// replica only counts, as add_adder takes no such hold for it there.
	if (--lvs->lvs_unilist_refs == 0 && !rnh_is_replicated())
		drop_adder(child, CHILD_ADDER);
	return 0;
}

bool is_loc_vpn_unilist(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_UNILIST && (nh->rnh_uflags & RNHUF_LOC_VPN);
}

// Every child of a localized unilist counted once more or once less. The
// unilist holds its children, so none goes while the walk runs.
int unilist_refs(struct rnh_t *ul, int delta)
{
	struct rnh_list_t *l = rnhlist_of(ul);
	// Anything that is not a localized unilist, null included, counts as having no children to
	// adjust, so callers can pass a forwarding next hop unchecked.
	if (l == nullptr || !is_loc_vpn_unilist(ul))
		return 0;
	int first = 0;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		int r = lvs_ref(rnhlist_members(l)[i].nh, delta);
		// The walk goes on past a failing child so the others stay counted correctly; the first
		// error is the one returned.
		if (r != 0 && first == 0)
			first = r;
	}
	return first;
}

// Gives back the uses taken while collecting, for a request that failed before a unilist took them
// over. A scalar made just for this list is freed here, and the route table's state may go with
// it, so neither may be used afterwards through old pointers.
void child_list_release(struct child_list *c)
{
	if (c->n > RNH_LOC_VPN_MAX_CHILDREN) {
		log(LOG_ERR, "%s: invalid parameters\n", "rnh_table_loc_vpn_decr_child_list");
		return;
	}
	for (uint32_t i = 0; i < c->n; i++)
		lvs_ref(c->nh[i], -1);
	// Emptying the list keeps a second release from giving the same uses back twice.
	c->n = 0;
}

int rnh_table_loc_vpn_add_for_scalar_ifl(struct rnh_table_req *req, struct ifl_t *ifl, uint16_t rtb, bool child, struct rnh_t **out);

// A member unit's scalar next hop joins the list once.
int rnh_table_loc_vpn_update_child_list(struct rnh_table_req *req, struct ifl_t *member, uint16_t rtb, struct child_list *c)
{
	struct rnh_t *nh = nullptr;
	int error = rnh_table_loc_vpn_add_for_scalar_ifl(req, member, rtb, true, &nh);
	if (error != 0)
		return error;
	// The duplicate test comes before the limit test, so a full list still accepts units whose
	// engine it already covers.
	for (uint32_t i = 0; i < c->n; i++)
		if (c->nh[i] == nh)
			return 0;
	if (c->n == RNH_LOC_VPN_MAX_CHILDREN) {
		log(LOG_ERR, "%s: number of required chile nexthops exceeds limit (%d)\n", "rnh_table_loc_vpn_update_child_list",
		    (int)RNH_LOC_VPN_MAX_CHILDREN);
		// A scalar next hop made only for this child goes again.
		struct rnh_lvs *lvs = lvs_of(nh);
		// A count above zero means another unilist relies on the scalar, so its child hold has to
		// stay.
		if (lvs != nullptr && lvs->lvs_unilist_refs == 0)
			drop_adder(nh, CHILD_ADDER);
		return EINVAL;
	}
	c->nh[c->n] = nh;
	c->ifl[c->n] = member->ifl_index;
	c->n++;
	// The use is counted right away, before any unilist exists, so that the scalar cannot lose its
	// child hold while the remaining members are collected.
	return lvs_ref(nh, 1);
}

// The member links of an aggregated unit, or the unit itself.
int collect_unit(struct rnh_table_req *req, struct ifl_t *unit, uint16_t rtb, struct child_list *c)
{
	if (!is_aggregate_ifl(unit))
		return rnh_table_loc_vpn_update_child_list(req, unit, rtb, c);
	struct ifl_t *links[RNH_LOC_VPN_MAX_LINKS];
	uint32_t n = rnh_table_nbr_hooks.agg_links(unit, links, RNH_LOC_VPN_MAX_LINKS);
	// The hook can report more links than the array holds, so the count is checked before any link
	// is read.
	if (n > RNH_LOC_VPN_MAX_LINKS) {
		log(LOG_ERR, "%s: number of links (%d) exceeds limit (%d)\n", "rnh_table_loc_vpn_collect_links", (int)n,
		    (int)RNH_LOC_VPN_MAX_LINKS);
		return EINVAL;
	}
	for (uint32_t i = 0; i < n; i++) {
		int error = rnh_table_loc_vpn_update_child_list(req, links[i], rtb, c);
		if (error != 0)
			return error;
	}
	return 0;
}

// The indirect next hop over a unilist of the children, made or changed
// through the indirect request as a daemon's would be.
int rnh_table_loc_vpn_make_indr_request(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_lvr *lvr, struct child_list *c,
    struct rnh_t *existing, struct rnh_t **out)
{
	*out = nullptr;
	if (req == nullptr || ifl == nullptr || lvr == nullptr || c == nullptr) {
		log(LOG_ERR, "%s: missing required parameter\n", "rnh_table_loc_vpn_make_indr_request");
		return EINVAL;
	}
	if (req->op == RNH_OP_CHANGE && existing == nullptr) {
		log(LOG_ERR, "%s: no indirect passed for change operation\n", "rnh_table_loc_vpn_make_indr_request");
		return EINVAL;
	}
	auto *recs = static_cast<rnhlist_info_rec *>(
	    malloc((c->n ? c->n : 1) * sizeof(rnhlist_info_rec), M_TEMP, M_NOWAIT | M_ZERO));
	if (recs == nullptr) {
		log(LOG_ERR, "%s: error allocating message space\n", "rnh_table_loc_vpn_make_indr_request");
		return ENOMEM;
	}
	for (uint32_t i = 0; i < c->n; i++) {
		recs[i].rnhi_len = RNHLIST_INFO_SIZE;
		recs[i].rnhi_nh_type = RNH_TABLE;
		// The record names the scalar by index and pairs it with the unit that first brought it
		// in.
		recs[i].rnhi_nh_index.index = c->nh[i]->rnh_index;
		recs[i].rnhi_ifl_index.index = c->ifl[i];
	}
	struct rnh_t *result = nullptr;
	struct rnh_req_t r;
	memset(&r, 0, sizeof(r));
	r.rnh_req_op = req->op == RNH_OP_CHANGE ? RNH_OP_CHANGE : RNH_OP_ADD;
	// A change names the existing indirect next hop; an add passes 0.
	r.rnh_req_index = existing != nullptr ? existing->rnh_index : 0;
	r.rnh_req_ifl_index = ifl->ifl_index;
	r.rnh_req_af = lvr->lvr_af;
	r.rnh_req_type = RNH_INDR;
	// The flag marks the request as localized; is_loc_vpn_unilist relies on the same flag on the
	// unilist to decide whether its children are counted.
	r.rnh_req_uflags = req->uflags | RNHUF_LOC_VPN;
	r.rnh_req_rtb_index = lvr->lvr_rtb;
	r.rnh_req_fwd_type = RNH_UNILIST;
	r.rnh_req_info = recs;
	r.rnh_req_info_sel = 3;
	r.rnh_req_info_len = (uint16_t)(c->n * RNHLIST_INFO_SIZE);
	r.rnh_req_adder = req->adder;
	r.rnh_req_result = &result;
	r.rnh_req_pfe = 1;
	// The previous forwarding unilist stays while its uses are counted off.
	struct rnh_t *old = existing != nullptr ? rnhindr_get_fwdnh(existing) : nullptr;
	// Without this extra reference the request could free the old unilist, and the walk over its
	// children further down would read freed memory.
	if (old != nullptr)
		rnh_ref_take(old);
	// While this is non-zero rnh_table_loc_vpn_indirect_fwd_replaced returns early. Otherwise a
	// change would count the new children twice and take the old ones off twice.
	own_request++;
	int error = rnhindr_request(&r, existing);
	own_request--;
	free(recs, M_TEMP);
	if (error != 0) {
		log(LOG_ERR, "%s: rnhindr_request() failed with error %d\n", "rnh_table_loc_vpn_make_indr_request", error);
	} else if (result == nullptr) {
		log(LOG_ERR, "%s: indirect nexthop not set\n", "rnh_table_loc_vpn_make_indr_request");
		error = EINVAL;
	} else if (rnhindr_get_fwdnh(result) == nullptr) {
		log(LOG_ERR, "%s: forwarding nexthop not set\n", "rnh_table_loc_vpn_make_indr_request");
		error = EINVAL;
	}
	if (error == 0) {
		if (req->op != RNH_OP_CHANGE) {
			// The adder's hold replaces the creation reference.
			add_adder(result, req->adder, req->msg);
			rnh_ref_drop(result);
		} else if (old != nullptr) {
			// The old uses go after the new ones were counted, so a child in both unilists goes
			// from 1 to 2 and back to 1 and never touches zero, which would drop its hold.
			unilist_refs(old, -1);
		}
		// Gives the unilist a family of its own, which nh_af prefers over the family record;
		// rnh_table_loc_vpn_derive_unilist_proto reads it that way.
		rnhindr_get_fwdnh(result)->rnh_af = lvr->lvr_af;
		*out = result;
	}
	if (old != nullptr)
		rnh_ref_drop(old);
	return error;
}

// Null can mean that the unit lacks the family, has no route table, or that the table has no state
// yet. Once a table is found its id is stored even if the state is missing, so an add can create
// it.
struct rnh_lvr *lvr_for_unit(struct rnh_table_req *req, struct ifl_t *ifl, uint16_t *rtb_id)
{
	struct iff_t *iff = iff_find(ifl, req->af);
	struct rtb *rtb = iff != nullptr ? unit_table(iff) : nullptr;
	if (rtb == nullptr)
		return nullptr;
	*rtb_id = rtb->rtb_id;
	return rnh_table_loc_vpn_lvr_get(req->af, rtb->rtb_id);
}

// Shared steps of the IRB and aggregate add and change: the collected
// children, the indirect request and the entry of the new one.
int build_indirect(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_lvr *lvr, struct itable16 *tab,
    uint16_t key, struct child_list *c, struct rnh_t *existing, void (*free_fn)(struct rnh_t *), const char *what)
{
	struct rnh_t *nh = nullptr;
	int error = rnh_table_loc_vpn_make_indr_request(req, ifl, lvr, c, existing, &nh);
	if (error != 0) {
		// The request did not take the children over, so their uses go back. After this point the
		// uses belong to the unilist, and the failure path below gives them back through it
		// instead.
		child_list_release(c);
		return error;
	}
	// A change keeps the same indirect next hop under the same key, so the table entry, the count
	// and the free routine already fit.
	if (req->op != RNH_OP_CHANGE) {
		nh->rnh_nhfree = free_fn;
		// The key has to match what the lookups use: the bridge domain index for an IRB unit, the
		// device index for an aggregated one.
		if ((error = itable16_insert(tab, nh, &key)) != 0) {
			log(LOG_ERR, "%s: error adding %s state (%d)\n", "rnh_table_loc_vpn_build_indirect", what, error);
			// Its free routine finds no entry now, so the plain one.
			nh->rnh_nhfree = rnhindr_free;
			unilist_refs(rnhindr_get_fwdnh(nh), -1);
			drop_adder(nh, req->adder);
			return error;
		}
		lvr->lvr_count++;
	}
	if (req->result != nullptr)
		*req->result = nh;
	return 0;
}

// An add must come without an existing next hop and a change must have both the next hop and its
// table state. Any other operation is turned away here, so the steps that follow treat whatever is
// not a change as an add.
int check_op(struct rnh_table_req *req, struct rnh_lvr *lvr, struct rnh_t *existing, const char *who, const char *what)
{
	if (req->op == RNH_OP_ADD) {
		if (existing != nullptr) {
			log(LOG_ERR, "%s: Add operation with non-NULL LVR or %s\n", who, what);
			return EINVAL;
		}
		return 0;
	}
	if (req->op == RNH_OP_CHANGE) {
		if (lvr == nullptr || existing == nullptr) {
			log(LOG_ERR, "%s: Change operation with NULL LVR or %s\n", who, what);
			return EINVAL;
		}
		return 0;
	}
	log(LOG_ERR, "%s: unexpected operation (%u)\n", who, (unsigned)req->op);
	return EOPNOTSUPP;
}

// The unit's table state, and the operation's check against it.
int begin_indirect(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_t *existing, const char *who,
    const char *what, struct rnh_lvr **lvr, uint16_t *rtb)
{
	*lvr = lvr_for_unit(req, ifl, rtb);
	return check_op(req, *lvr, existing, who, what);
}

// An add finds the entry of its key, else the state the new one goes
// into: -1 when the entry was handed back, 0 to go on, or an errno.
int find_or_make_lvr(struct rnh_table_req *req, struct rnh_lvr **lvr, uint16_t rtb, bool irb, uint16_t key,
    const char *who)
{
	// A change already has its state, which check_op made sure of.
	if (req->op != RNH_OP_ADD)
		return 0;
	if (*lvr != nullptr) {
		// A second add for the same key is answered with the next hop already there and builds
		// nothing.
		auto *nh = static_cast<struct rnh_t *>(itable16_lookup(irb ? (*lvr)->lvr_irb : (*lvr)->lvr_agg, &key));
		if (nh == nullptr)
			return 0;
		if (req->result != nullptr)
			*req->result = nh;
		return -1;
	}
	if ((*lvr = lvr_create(req->af, rtb)) == nullptr) {
		log(LOG_ERR, "%s: unable to create LVR state\n", who);
		return ENOMEM;
	}
	return 0;
}

// The indirect request over the collected children, or their release.
int finish_indirect(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_lvr *lvr, bool irb, uint16_t key,
    struct child_list *c, struct rnh_t *existing, int error)
{
	// Releasing the children can release their table state with the last
	// of them, so the state is looked up again afterwards.
	const uint8_t af = lvr->lvr_af;
	const uint16_t rtb = lvr->lvr_rtb;
	// A collection error skips the indirect request and gives back what was gathered, so a list
	// cut short by an error never becomes a unilist.
	if (error == 0)
		error = build_indirect(req, ifl, lvr, irb ? lvr->lvr_irb : lvr->lvr_agg, key, c, existing,
		    irb ? rnh_table_loc_vpn_irb_indirect_free : rnh_table_loc_vpn_agg_indirect_free, irb ? "LVI" : "LVA");
	else
		child_list_release(c);
	lvr_release_if_empty(rnh_table_loc_vpn_lvr_get(af, rtb));
	return error;
}

// Flattens the bridge domain into one child list: plain member units add their own scalar and
// aggregated members add one per link, with engines shared between members merged. With an
// existing next hop and the change operation, it swaps in the member set as it is now.
int rnh_table_loc_vpn_add_or_change_for_irb_ifl(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_t *existing)
{
	const char *who = "rnh_table_loc_vpn_add_or_change_for_irb_ifl";
	uint16_t rtb = 0;
	struct rnh_lvr *lvr = nullptr;
	int error = begin_indirect(req, ifl, existing, who, "LVI", &lvr, &rtb);
	if (error != 0)
		return error;
	// The bridge domain index is both the source of the members and the key of the entry, so a
	// unit outside any bridge domain cannot be handled.
	uint16_t bd = rnh_table_nbr_hooks.irb_bd_index(ifl);
	if (bd == RNH_BD_NONE)
		return EDEADLK;
	struct rnh_bd_info info = {};
	if (!rnh_table_nbr_hooks.bd_lookup_index(bd, &info)) {
		log(LOG_ERR, "%s: no bridge domain found for BD index %u (from IFL %u)\n", who, bd, ifl->ifl_index);
		return EINVAL;
	}
	// A negative value means the answer is already in the result, which is success for the caller;
	// it must not leak out as an errno.
	if ((error = find_or_make_lvr(req, &lvr, rtb, true, bd, who)) != 0)
		return error < 0 ? 0 : error;
	struct child_list c = {};
	for (uint32_t i = 0; i < info.nmembers && info.members != nullptr; i++) {
		struct ifl_t *m = ifl_get_by_index(info.members[i]);
		if (m == nullptr) {
			log(LOG_ERR, "%s: no matching IFL found for index %u\n", who, info.members[i]);
			break;
		}
		if ((error = collect_unit(req, m, rtb, &c)) != 0)
			break;
	}
	return finish_indirect(req, ifl, lvr, true, bd, &c, existing, error);
}

// The same steps as for an IRB unit, with the unit's own links as members and the device index as
// key.
int rnh_table_loc_vpn_add_or_change_for_agg_ifl(struct rnh_table_req *req, struct ifl_t *ifl, struct rnh_t *existing)
{
	const char *who = "rnh_table_loc_vpn_add_or_change_for_agg_ifl";
	uint16_t rtb = 0;
	struct rnh_lvr *lvr = nullptr;
	int error = begin_indirect(req, ifl, existing, who, "LVA", &lvr, &rtb);
	if (error != 0)
		return error;
	if (ifl->ifl_dev == nullptr) {
		log(LOG_ERR, "%s: no IFD for IFL index %u\n", who, ifl->ifl_index);
		return EINVAL;
	}
	// agg_member_change, indirect_of and rnh_table_loc_vpn_find_nh_index_for_iff look the entry up
	// by this device index, so the key must change in all of them or in none.
	uint16_t dev = ifl->ifl_dev->ifd_index;
	if ((error = find_or_make_lvr(req, &lvr, rtb, false, dev, who)) != 0)
		return error < 0 ? 0 : error;
	struct child_list c = {};
	error = collect_unit(req, ifl, rtb, &c);
	return finish_indirect(req, ifl, lvr, false, dev, &c, existing, error);
}

// Returns the one scalar next hop for this family, route table and engine, making it on first use,
// and records the adder's hold on it. With child set the hold is CHILD_ADDER and the message plays
// no part, since the scalar was not itself requested.
int rnh_table_loc_vpn_add_for_scalar_ifl(struct rnh_table_req *req, struct ifl_t *ifl, uint16_t rtb, bool child, struct rnh_t **out)
{
	const char *who = "rnh_table_loc_vpn_add_for_scalar_ifl";
	*out = nullptr;
	uint16_t pfe = 0;
	int error;
	// A directly requested scalar on a replica takes the engine id from the message. In the other
	// cases it is worked out from the unit's device.
	if (rnh_is_replicated() && !child) {
		pfe = (uint16_t)msg_item(req->msg, RNH_ITEM_PFE_ID)->value;   // checked by the add
	} else if ((error = get_pfe_id_from_ifl_index(ifl->ifl_index, &pfe)) != 0) {
		log(LOG_ERR, "%s: error (%d) getting PFE ID\n", who, error);
		return error;
	}
	uint32_t adder = child ? CHILD_ADDER : req->adder;
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(req->af, rtb);
	struct rnh_lvs *lvs = lvr != nullptr ? static_cast<struct rnh_lvs *>(itable16_lookup(lvr->lvr_scalar, &pfe)) : nullptr;
	if (lvs != nullptr) {
		// Reuse adds another holder to the same next hop. The index in the request is not applied
		// then, so the caller has to read the result to learn which next hop it got.
		if ((error = add_adder(lvs->lvs_nh, adder, child ? nullptr : req->msg)) != 0)
			return error;
		*out = lvs->lvs_nh;
		return 0;
	}
	struct rtb *target = rt_table_get(req->af, rtb);
	if (target == nullptr)
		return ENOENT;
	if (lvr == nullptr && (lvr = lvr_create(req->af, rtb)) == nullptr)
		return ENOMEM;
	// The next hop hangs on the family record of the unit that ifd_local has under the route
	// table's number, not on the unit named in the request, because several units share this
	// scalar.
	struct ifl_t *local = ifd_local != nullptr ? ifl_find(ifd_local, rtb) : nullptr;
	struct iff_t *iff = local != nullptr ? iff_find(local, req->af) : nullptr;
	if (iff == nullptr) {
		log(LOG_ERR, "%s: no local IFF found for AF %u\n", who, req->af);
		lvr_release_if_empty(lvr);
		return EINVAL;
	}
	lvs = static_cast<struct rnh_lvs *>(malloc(sizeof(*lvs), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	// A child passes index 0: the request's index is for a next hop asked for directly, and one
	// request can create several children that could not share it.
	struct rnh_t *nh = lvs != nullptr ? rnh_alloc2(sizeof(struct rnh_table_t), child ? 0 : req->index, RNH_SCOPE_PUBLIC)
					  : nullptr;
	if (nh == nullptr) {
		if (lvs != nullptr)
			free(lvs, M_RTNEXTHOP);
		lvr_release_if_empty(lvr);
		return ENOMEM;
	}
	auto *t = reinterpret_cast<struct rnh_table_t *>(nh);
	nh->rnh_type = RNH_TABLE;
	nh->rnh_output = discard_output;
	// This free routine undoes the entry, the count and the table reference set up below, so it
	// must be cleared if any of them was not put in place.
	nh->rnh_nhfree = rnh_table_loc_vpn_rnht_free;
	nh->rnh_iff = iff;
	nh->rnh_af = req->af;
	nh->rnh_flags = RNHF_RELEASED;
	nh->rnh_kflags = RNHKF_ADDERS | RNHKF_RTB_REF;
	nh->rnh_uflags = req->uflags | RNHUF_LOC_VPN;
	nh->rnh_rtb_index = rtb;
	nh->rnh_lr_id = req->msg != nullptr ? req->msg->lr_id : 0;
	t->rnht_rtb = target;
	t->rnht_pfe = pfe;
	// Keeps the route table from going away while the next hop points at it. RNHKF_RTB_REF records
	// that this reference is held, and the free routine gives it back only when the flag is set.
	target->rtb_refcnt++;
	lvs->lvs_nh = nh;
	if ((error = itable16_insert(lvr->lvr_scalar, lvs, &pfe)) != 0) {
		log(LOG_ERR, "%s: error inserting entry (%d)\n", who, error);
		free(lvs, M_RTNEXTHOP);
		// There is no entry for the free routine to remove, so it is disarmed and the table
		// reference is undone by hand before the plain free.
		nh->rnh_nhfree = nullptr;
		nh->rnh_kflags &= ~RNHKF_RTB_REF;
		target->rtb_refcnt--;
		rnh_free(nh);
		lvr_release_if_empty(lvr);
		return error;
	}
	lvr->lvr_count++;
	rnh_mark_pfe(nh);
	rnh_attach(nh);
	add_adder(nh, adder, child ? nullptr : req->msg);
	*out = nh;
	return 0;
}

// Looks the next hop up by the index in the request and checks no more than that; the callers test
// the type.
struct rnh_t *find_table_nh(struct rnh_table_req *req, const char *who)
{
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(req->index));
	if (nh == nullptr) {
		log(LOG_ERR, "%s: nexthop %u not found\n", who, req->index);
		return nullptr;
	}
	return nh;
}

// The indirect next hop entry of a table: its key, or false.
bool find_indirect(struct itable16 *tab, const struct rnh_t *nh, uint16_t *out)
{
	*out = 0;
	if (tab == nullptr || nh == nullptr)
		return false;
	uint16_t key = 0, next;
	const uint16_t *prev = nullptr;
	while (void *e = itable16_getnext(tab, prev, &next, ITABLE_MASK_ALL)) {
		if (e == nh) {
			*out = next;
			return true;
		}
		// The previous key is copied out because the next call overwrites next while still reading
		// the position through prev.
		key = next;
		prev = &key;
	}
	return false;
}

// Undoes build_indirect or mirror_add, then hands over to the indirect layer's own free. A missing
// state or entry is logged, and the next hop is freed all the same.
void indirect_free(struct rnh_t *nh, bool irb)
{
	const char *who = irb ? "rnh_table_loc_vpn_irb_indirect_free" : "rnh_table_loc_vpn_agg_indirect_free";
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(nh_af(nh), nh->rnh_rtb_index);
	uint16_t key = 0;
	struct itable16 *tab = lvr != nullptr ? (irb ? lvr->lvr_irb : lvr->lvr_agg) : nullptr;
	if (lvr == nullptr) {
		log(LOG_ERR, "%s: no state found for nexthop %u\n", who, nh->rnh_index);
	} else if (!find_indirect(tab, nh, &key)) {
		log(LOG_ERR, irb ? "%s: no LVI found for nexthop %u\n" : "%s: no state found for nexthop %u\n", who,
		    nh->rnh_index);
	} else {
		itable16_remove(tab, &key);
		lvr->lvr_count--;
		// This must precede rnhindr_free, as the forwarding unilist is reached through the next
		// hop. On a replica the uses are not given back here;
		// rnh_table_loc_vpn_process_indirect_delete is the routine for that.
		if (!rnh_is_replicated())
			unilist_refs(rnhindr_get_fwdnh(nh), -1);
		lvr_release_if_empty(lvr);
	}
	rnhindr_free(nh);
}

// The family's route table of a unit, with its LVR.
struct rnh_lvr *unit_lvr(struct ifl_t *ifl, uint8_t af)
{
	struct iff_t *iff = iff_find(ifl, af);
	struct rtb *rtb = iff != nullptr ? unit_table(iff) : nullptr;
	return rtb != nullptr ? rnh_table_loc_vpn_lvr_get(af, rtb->rtb_id) : nullptr;
}

// Member changes the unilist layer refused for now (EBUSY: the unilist
// the new member set needs is still being deleted). Each is made again
// once a deleted unilist has gone. Giant.
struct pending_rebuild {
	// Interface indexes can be used again, so the generation tells whether the unit found at retry
	// time is still the one that was queued.
	uint32_t ifl_index, ifl_gen;
	uint8_t af;
	bool irb;
};
constexpr uint32_t MAX_PENDING_REBUILDS = 64;
struct pending_rebuild pending[MAX_PENDING_REBUILDS];
uint32_t npending;
struct callout retry_callout;
bool retry_ready;

// One entry per unit, family and kind is enough, since a retry reads the members afresh. A repeat
// merely refreshes the generation.
void pending_add(struct ifl_t *ifl, uint8_t af, bool irb)
{
	for (uint32_t i = 0; i < npending; i++)
		if (pending[i].ifl_index == ifl->ifl_index && pending[i].af == af && pending[i].irb == irb) {
			pending[i].ifl_gen = ifl->ifl_gen;
			return;
		}
	// With 64 entries waiting a further one is logged and dropped; the indirect next hop then
	// keeps its old member set until another change rebuilds it.
	if (npending == MAX_PENDING_REBUILDS) {
		log(LOG_ERR, "%s: no room to retry the %s of IFL %u\n", "rnh_table_loc_vpn_member_change", irb ? "LVI" : "LVA",
		    ifl->ifl_index);
		return;
	}
	pending[npending++] = { ifl->ifl_index, ifl->ifl_gen, af, irb };
}

// Runs the normal change path with a request made up from the existing next hop. There is no
// message and no result pointer, and the user flags are carried over so the change does not lose
// them.
int rebuild(struct ifl_t *ifl, uint8_t af, struct rnh_t *indr, bool irb)
{
	struct rnh_table_req r = {};
	r.op = RNH_OP_CHANGE;
	r.ifl_index = ifl->ifl_index;
	r.af = af;
	r.uflags = indr->rnh_uflags;
	r.index = indr->rnh_index;
	return irb ? rnh_table_loc_vpn_add_or_change_for_irb_ifl(&r, ifl, indr) : rnh_table_loc_vpn_add_or_change_for_agg_ifl(&r, ifl, indr);
}

// False covers both an unknown bridge domain and one without the unit, so a caller that cares has
// to look the domain up again. On true, info describes the domain.
bool bd_has_unit(uint16_t bd, uint32_t ifl_index, struct rnh_bd_info *info)
{
	if (!rnh_table_nbr_hooks.bd_lookup_index(bd, info))
		return false;
	for (uint32_t i = 0; i < info->nmembers && info->members != nullptr; i++)
		if (info->members[i] == ifl_index)
			return true;
	return false;
}

// Every LVI whose bridge domain has the aggregated unit as member.
void rebuild_lvis_with(struct rnh_lvr *lvr, struct ifl_t *agg)
{
	const char *who = "rnh_table_loc_vpn_handle_agg_member_change";
	uint16_t key = 0, bd;
	const uint16_t *prev = nullptr;
	while (auto *indr = static_cast<struct rnh_t *>(itable16_getnext(lvr->lvr_irb, prev, &bd, ITABLE_MASK_ALL))) {
		key = bd;
		prev = &key;
		struct rnh_bd_info info = {};
		if (!bd_has_unit(bd, agg->ifl_index, &info)) {
			if (!rnh_table_nbr_hooks.bd_lookup_index(bd, &info))
				log(LOG_ERR, "%s: no bridge domain found for BD index %u\n", who, bd);
			continue;
		}
		struct ifl_t *irb = ifl_get_by_index(info.irb_ifl_index);
		if (irb == nullptr) {
			log(LOG_ERR, "%s: no IRB IFL found for BD index %u (expected IFL %u)\n", who, bd, info.irb_ifl_index);
			continue;
		}
		int error = rebuild(irb, lvr->lvr_af, indr, true);
		if (error == EBUSY)
			pending_add(irb, lvr->lvr_af, true);
		else if (error != 0)
			log(LOG_ERR, "%s: error updating LVI for BD %u\n", who, bd);
	}
}

// Engines, not links, are compared, because a unilist has one child per engine however many links
// sit on it.
bool unilist_has_pfe(const struct rnh_t *ul, uint16_t pfe)
{
	const struct rnh_list_t *l = rnhlist_of(ul);
	for (uint32_t i = 0; l != nullptr && i < l->rnhl_nhops; i++) {
		const struct rnh_t *m = rnhlist_members(l)[i].nh;
		if (is_loc_vpn_table_nh(m) && table_pfe(m) == pfe)
			return true;
	}
	return false;
}

// Works per family and rebuilds only when the set of engines changes. Example: the unilist covers
// engines 1 and 3; adding a link on 3 changes nothing, adding one on 4 rebuilds, and deleting a
// link on 3 rebuilds only if no other link is on 3.
void agg_member_change(struct ifl_t *member, struct ifl_t *agg, bool add)
{
	const char *who = add ? "rnh_table_loc_vpn_handle_agg_member_add" : "rnh_table_loc_vpn_handle_agg_member_delete";
	// A replica does nothing here, since its indirect next hops follow the master's requests.
	if (rnh_is_replicated() || member == nullptr || agg == nullptr || agg->ifl_dev == nullptr)
		return;
	static const uint8_t afs[2] = { 2, 28 };
	for (uint8_t af : afs) {
		struct rnh_lvr *lvr = unit_lvr(agg, af);
		if (lvr == nullptr)
			continue;
		uint16_t dev = agg->ifl_dev->ifd_index;
		auto *lva = static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_agg, &dev));
		bool change = lva != nullptr;
		if (lva != nullptr) {
			struct rnh_t *fwd = rnhindr_get_fwdnh(lva);
			uint16_t pfe = 0;
			int error = get_pfe_id_from_ifl_index(member->ifl_index, &pfe);
			if (fwd == nullptr) {
				log(LOG_ERR, "%s: missing forwarding nh for %s\n", who,
				    agg->ifl_dev->ifd_name[0] ? agg->ifl_dev->ifd_name : "NONE");
				change = false;
			} else if (error != 0) {
				log(LOG_ERR, "%s: error (%d) getting PFE ID for comparison\n", who, error);
				change = false;
			} else if (add) {
				change = !unilist_has_pfe(fwd, pfe);
			} else {
				if (!unilist_has_pfe(fwd, pfe)) {
					log(LOG_ERR, "%s: no matching LVS found in delete case for %s.%u\n", who,
					    member->ifl_dev != nullptr ? member->ifl_dev->ifd_name : "NONE", member->ifl_subunit);
					change = false;
				} else {
					struct ifl_t *links[RNH_LOC_VPN_MAX_LINKS];
					uint32_t n = rnh_table_nbr_hooks.agg_links
					    ? rnh_table_nbr_hooks.agg_links(agg, links, RNH_LOC_VPN_MAX_LINKS)
					    : 0;
					for (uint32_t i = 0; i < n && i < RNH_LOC_VPN_MAX_LINKS && change; i++) {
						uint16_t other = 0;
						// The departing link is skipped, whether or not the hook still lists it,
						// so it cannot keep its own engine alive. A link whose engine cannot be
						// found does not count as a reason to keep the child.
						if (links[i] != member && get_pfe_id_from_ifl_index(links[i]->ifl_index, &other) == 0 &&
						    other == pfe)
							change = false;
					}
				}
			}
		}
		if (!change)
			continue;
		if (rebuild(agg, af, lva, false) == EBUSY)
			pending_add(agg, af, false);
		// Runs whether the rebuild above worked, was queued or failed, because each LVI collects
		// its children from the links and not from the LVA.
		rebuild_lvis_with(lvr, agg);
	}
}

// The LVA of an aggregated unit, or the LVI of an IRB unit's bridge domain.
struct rnh_t *indirect_of(struct ifl_t *ifl, uint8_t af, bool irb, struct rnh_lvr **lvr_out)
{
	struct rnh_lvr *lvr = unit_lvr(ifl, af);
	*lvr_out = lvr;
	if (lvr == nullptr)
		return nullptr;
	if (!irb) {
		if (ifl->ifl_dev == nullptr)
			return nullptr;
		uint16_t dev = ifl->ifl_dev->ifd_index;
		return static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_agg, &dev));
	}
	uint16_t bd = rnh_table_nbr_hooks.irb_bd_index(ifl);
	return bd != RNH_BD_NONE ? static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_irb, &bd)) : nullptr;
}

// The refused member changes again, from the members as they are now.
void retry_pending(void *)
{
	struct pending_rebuild todo[MAX_PENDING_REBUILDS];
	uint32_t n = npending;
	// Works from a copy with the list reset, because a rebuild that is refused again calls
	// pending_add, which would otherwise change the list under the loop.
	memcpy(todo, pending, n * sizeof(todo[0]));
	npending = 0;
	for (uint32_t i = 0; i < n; i++) {
		struct ifl_t *ifl = ifl_get_by_index(todo[i].ifl_index);
		// The unit went away, or its index now belongs to another unit; either way the queued
		// change no longer applies.
		if (ifl == nullptr || ifl->ifl_gen != todo[i].ifl_gen)
			continue;
		struct rnh_lvr *lvr = nullptr;
		struct rnh_t *indr = indirect_of(ifl, todo[i].af, todo[i].irb, &lvr);
		if (indr == nullptr)
			continue;
		int error = rebuild(ifl, todo[i].af, indr, todo[i].irb);
		// Queued again with no timer of its own: the next try waits for
		// rnh_table_loc_vpn_unilist_gone.
		if (error == EBUSY)
			pending_add(ifl, todo[i].af, todo[i].irb);
		else if (error == 0 && !todo[i].irb)
			rebuild_lvis_with(lvr, ifl);
	}
}

// Replicated kernel: the entry of an indirect next hop the master sent.
int mirror_add(struct rnh_lvr *lvr, struct itable16 *tab, struct rnh_t *indr, uint16_t key, const char *what,
    void (*free_fn)(struct rnh_t *))
{
	const char *who = "rnh_table_loc_vpn_process_indirect_add";
	if (itable16_lookup(tab, &key) != nullptr) {
		log(LOG_ERR, "%s: duplicate entry for AF %u, route table %u, %s %u\n", who, lvr->lvr_af, lvr->lvr_rtb, what,
		    key);
		return EEXIST;
	}
	int error = itable16_insert(tab, indr, &key);
	if (error != 0) {
		log(LOG_ERR, "%s: error adding LVI state for AF %u, route table %u, bridge domain %u\n", who, lvr->lvr_af,
		    lvr->lvr_rtb, key);
		return error;
	}
	lvr->lvr_count++;
	// Set only once the entry is in, so a next hop refused above keeps the free routine it came
	// with.
	indr->rnh_nhfree = free_fn;
	// No child list was collected on this side, so the uses of the children are counted from the
	// unilist itself.
	unilist_refs(rnhindr_get_fwdnh(indr), 1);
	return 0;
}

// Adapts the common next-hop request to this code's own form; registered for RNH_TABLE by
// rnh_table_loc_vpn_init. The target of a change or delete is found again by its index, so the
// next hop passed in is not needed.
int table_kind_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	(void)existing;
	struct rnh_table_req r = {};
	r.op = req->rnh_req_op;
	r.index = req->rnh_req_index;
	r.ifl_index = req->rnh_req_ifl_index;
	r.af = req->rnh_req_af;
	r.uflags = req->rnh_req_uflags;
	r.adder = req->rnh_req_adder;
	r.result = req->rnh_req_result;
	r.msg = req->rnh_req_msg;
	int out = 0;
	int error = rnh_table_request(&r, &out);
	// A table next hop this kind does not own goes back to the common delete.
	return r.op == RNH_OP_DELETE && error == 0 && out == 1 ? -1 : error;
}

} // namespace

// A family without a slot table gives null instead of reaching the panic in slot_table. A null
// result is normal and means that nothing is localized in that route table.
struct rnh_lvr *rnh_table_loc_vpn_lvr_get(uint8_t af, uint16_t rtb)
{
	if (!af_ok(af))
		return nullptr;
	struct itable16 *slots = slot_table(af);
	return slots != nullptr ? static_cast<struct rnh_lvr *>(itable16_lookup(slots, &rtb)) : nullptr;
}

// ENOENT means that the unit or its device is missing, EINVAL that the device gives no engine id.
int get_pfe_id_from_ifl_index(uint32_t ifl_index, uint16_t *out)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return ENOENT;
	// A device on no engine has no id to give.
	return get_pfe_id_from_ifl(ifl, out) == 0 ? 0 : EINVAL;
}

// The out value is written on one path alone, the delete of a next hop this code does not own, so
// the caller has to set it to 0 beforehand.
int rnh_table_request(struct rnh_table_req *req, int *out)
{
	switch (req->op) {
	case RNH_OP_ADD:
		return rnh_table_add(req);
	case RNH_OP_CHANGE:
		return rnh_table_change(req);
	case RNH_OP_DELETE:
		return rnh_table_delete(req, out);
	default:
		log(LOG_ERR, "%s: unsupported operation (%u)\n", "rnh_table_request", (unsigned)req->op);
		return EOPNOTSUPP;
	}
}

// Localized VPN next hops are the one kind that can be added here; a request without that flag is
// refused.
int rnh_table_add(struct rnh_table_req *req)
{
	return (req->uflags & RNHUF_LOC_VPN) ? rnh_table_loc_vpn_add(req) : EINVAL;
}

int rnh_table_change(struct rnh_table_req *req)
{
	const char *who = "rnh_table_change";
	struct rnh_t *nh = find_table_nh(req, who);
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_type != RNH_TABLE) {
		log(LOG_ERR, "%s: nexthop %u has unexpected type (%u)\n", who, req->index, nh->rnh_type);
		return EINVAL;
	}
	if (!(nh->rnh_uflags & RNHUF_LOC_VPN))
		return EINVAL;
	// The next hop itself stays the same, so the result is simply the one that was looked up.
	int error = rnh_table_loc_vpn_change(req, nh);
	if (error == 0 && req->result != nullptr)
		*req->result = nh;
	return error;
}

int rnh_table_delete(struct rnh_table_req *req, int *out)
{
	const char *who = "rnh_table_delete";
	struct rnh_t *nh = find_table_nh(req, who);
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_type != RNH_TABLE) {
		log(LOG_ERR, "%s: nexthop %u has unexpected type (%u)\n", who, req->index, nh->rnh_type);
		return EINVAL;
	}
	if (nh->rnh_uflags & RNHUF_LOC_VPN)
		return rnh_table_loc_vpn_delete(req, nh);
	// On a replica a table next hop without the localized flag is reported through out with no
	// error, which table_kind_request turns into -1. On the master the same delete is not
	// supported.
	if (rnh_is_replicated()) {
		*out = 1;
		return 0;
	}
	return EOPNOTSUPP;
}

int rnh_table_loc_vpn_delete(struct rnh_table_req *req, struct rnh_t *nh)
{
	return rnh_dc_delete_processing(req->adder, nh);
}

// A change updates nothing without a message, and that still counts as success.
int rnh_table_loc_vpn_change(struct rnh_table_req *req, struct rnh_t *nh)
{
	return req->msg != nullptr ? rnh_dc_change_processing(nh, req->msg, 1) : 0;
}

// Picks the route by unit: IRB and aggregated units get an indirect next hop on the master, while
// other units, and all units on a replica, get the scalar of one engine.
int rnh_table_loc_vpn_add(struct rnh_table_req *req)
{
	const char *who = "rnh_table_loc_vpn_add";
	// Cleared first, so a failing add does not leave an old pointer in the caller's result.
	if (req->result != nullptr)
		*req->result = nullptr;
	if (!af_ok(req->af)) {
		log(LOG_ERR, "%s: unsupported family (%u)\n", who, req->af);
		return EINVAL;
	}
	struct ifl_t *ifl = ifl_get_by_index(req->ifl_index);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: no matching IFL found for index %u\n", who, req->ifl_index);
		return ENOENT;
	}
	struct iff_t *iff = iff_find(ifl, req->af);
	struct rtb *rtb = iff != nullptr ? unit_table(iff) : nullptr;
	if (rtb == nullptr) {
		log(LOG_ERR, "%s: no matching route table found for IFL index %u\n", who, req->ifl_index);
		return ENOENT;
	}
	if (rnh_is_replicated()) {
		// This check has to stay ahead of rnh_table_loc_vpn_add_for_scalar_ifl, which reads the
		// item's value on a replica without testing for null.
		if (msg_item(req->msg, RNH_ITEM_PFE_ID) == nullptr) {
			log(LOG_ERR, "%s: no PFE ID passed to replicated kernel\n", who);
			return EINVAL;
		}
		// A replica takes the engine the master chose; its aggregate and
		// IRB state comes with the master's indirect requests.
	} else if (is_irb_ifl(ifl)) {
		return rnh_table_loc_vpn_add_or_change_for_irb_ifl(req, ifl, nullptr);
	} else if (is_aggregate_ifl(ifl)) {
		return rnh_table_loc_vpn_add_or_change_for_agg_ifl(req, ifl, nullptr);
	}
	struct rnh_t *nh = nullptr;
	int error = rnh_table_loc_vpn_add_for_scalar_ifl(req, ifl, rtb->rtb_id, false, &nh);
	if (error == 0 && req->result != nullptr)
		*req->result = nh;
	return error;
}

bool rnh_table_loc_vpn_find_bd_index_for_indirect(struct rnh_lvr *lvr, const struct rnh_t *nh, uint16_t *out)
{
	*out = 0;
	return lvr != nullptr && find_indirect(lvr->lvr_irb, nh, out);
}

bool rnh_table_loc_vpn_find_agg_ifd_index_for_indirect(struct rnh_lvr *lvr, const struct rnh_t *nh, uint16_t *out)
{
	*out = 0;
	return lvr != nullptr && find_indirect(lvr->lvr_agg, nh, out);
}

// The read-only counterpart of the add: it picks the table and key by the kind of unit and creates
// nothing. On false the index is 0.
bool rnh_table_loc_vpn_find_nh_index_for_iff(const struct iff_t *iff, uint32_t *out)
{
	*out = 0;
	if (iff == nullptr || !af_ok(iff->iff_af) || iff->iff_ifl == nullptr)
		return false;
	struct ifl_t *ifl = iff->iff_ifl;
	struct rtb *rtb = unit_table(const_cast<struct iff_t *>(iff));
	struct rnh_lvr *lvr = rtb != nullptr ? rnh_table_loc_vpn_lvr_get(iff->iff_af, rtb->rtb_id) : nullptr;
	if (lvr == nullptr)
		return false;
	struct rnh_t *nh = nullptr;
	if (is_aggregate_ifl(ifl) && ifl->ifl_dev != nullptr) {
		uint16_t dev = ifl->ifl_dev->ifd_index;
		nh = static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_agg, &dev));
	} else if (is_irb_ifl(ifl)) {
		uint16_t bd = rnh_table_nbr_hooks.irb_bd_index(ifl);
		if (bd != RNH_BD_NONE)
			nh = static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_irb, &bd));
	} else {
		uint16_t pfe = 0;
		if (get_pfe_id_from_ifl_index(ifl->ifl_index, &pfe) == 0) {
			auto *lvs = static_cast<struct rnh_lvs *>(itable16_lookup(lvr->lvr_scalar, &pfe));
			nh = lvs != nullptr ? lvs->lvs_nh : nullptr;
		}
	}
	if (nh == nullptr)
		return false;
	*out = nh->rnh_index;
	return true;
}

// Family 2 gives 2 and family 28 gives 6; any other family, a wrong next hop or an empty unilist
// that needs its child gives 0. For unilists held by ADDER_CHILD_FAMILY the first child decides,
// and the unilist's own family is ignored.
uint8_t rnh_table_loc_vpn_derive_unilist_proto(const struct rnh_t *nh)
{
	const char *who = "rnh_table_loc_vpn_derive_unilist_proto";
	if (nh == nullptr) {
		log(LOG_ERR, "%s: NULL rnh\n", who);
		return 0;
	}
	if (!is_loc_vpn_unilist(nh)) {
		log(LOG_ERR, "%s: invalid rnh (type %u, uflags %08x)\n", who, nh->rnh_type, nh->rnh_uflags);
		return 0;
	}
	uint8_t af = nh_af(nh);
	if (is_nh_adder(nh, ADDER_CHILD_FAMILY)) {
		const struct rnh_list_t *l = rnhlist_of(nh);
		if (l->rnhl_nhops == 0)
			return 0;
		const struct rnh_t *c = rnhlist_members(l)[0].nh;
		af = nh_af(c);
	}
	return af == 2 ? 2 : af == 28 ? 6 : 0;
}

// Rebuilds the LVI of the unit's bridge domain for both families, without comparing engines first.
// Families that have no LVI are passed over.
void rnh_table_loc_vpn_handle_irb_member_change(struct ifl_t *irb)
{
	if (rnh_is_replicated() || irb == nullptr || !is_irb_ifl(irb))
		return;
	uint16_t bd = rnh_table_nbr_hooks.irb_bd_index(irb);
	if (bd == RNH_BD_NONE)
		return;
	static const uint8_t afs[2] = { 2, 28 };
	for (uint8_t af : afs) {
		struct rnh_lvr *lvr = unit_lvr(irb, af);
		auto *lvi = lvr != nullptr ? static_cast<struct rnh_t *>(itable16_lookup(lvr->lvr_irb, &bd)) : nullptr;
		int error = lvi != nullptr ? rebuild(irb, af, lvi, true) : 0;
		if (error == EBUSY)
			pending_add(irb, af, true);
		else if (error != 0)
			log(LOG_ERR, "%s: error updating LVI for BD %u\n", "rnh_table_loc_vpn_handle_irb_member_change", bd);
	}
}

void rnh_table_loc_vpn_handle_agg_member_add(struct ifl_t *member, struct ifl_t *agg)
{
	agg_member_change(member, agg, true);
}

void rnh_table_loc_vpn_handle_agg_member_delete(struct ifl_t *member, struct ifl_t *agg)
{
	agg_member_change(member, agg, false);
}

// Records an indirect next hop received from the master. Exactly one key is used: the aggregated
// device index if the message has it, else the bridge domain index.
int rnh_table_loc_vpn_process_indirect_add(struct rnh_t *indr, const struct rnh_msg *msg)
{
	const char *who = "rnh_table_loc_vpn_process_indirect_add";
	if (!rnh_is_replicated()) {
		log(LOG_ERR, "%s: called on non-replicated RE\n", who);
		return EINVAL;
	}
	if (indr == nullptr || indr->rnh_type != RNH_INDR || !(indr->rnh_uflags & RNHUF_LOC_VPN) || !af_ok(nh_af(indr))) {
		log(LOG_ERR, "%s: invalid rnh (type %u, uflags %08x, af %u)\n", who, indr != nullptr ? indr->rnh_type : 0,
		    indr != nullptr ? indr->rnh_uflags : 0, indr != nullptr ? nh_af(indr) : 0);
		return EINVAL;
	}
	if (msg == nullptr) {
		log(LOG_ERR, "%s: no reqinfo\n", who);
		return EINVAL;
	}
	// May return a state made just now, which is why the release at the end runs on success and
	// failure alike: it removes the state if no entry went in.
	struct rnh_lvr *lvr = lvr_create(nh_af(indr), indr->rnh_rtb_index);
	if (lvr == nullptr) {
		log(LOG_ERR, "%s: unable to create state\n", who);
		return ENOMEM;
	}
	int error;
	if (const struct rnh_msg_item *dev = msg_item(msg, RNH_ITEM_AGG_IFD)) {
		uint16_t key = (uint16_t)dev->value;
		// The device must be known on this kernel too; a bridge domain index is taken as it comes.
		if (ifd_get_by_index(key) == nullptr) {
			log(LOG_ERR, "%s: no IFD found for index %u\n", who, key);
			error = ENOENT;
		} else {
			error = mirror_add(lvr, lvr->lvr_agg, indr, key, "agg IFD", rnh_table_loc_vpn_agg_indirect_free);
		}
	} else if (const struct rnh_msg_item *bd = msg_item(msg, RNH_ITEM_BD_INDEX)) {
		error = mirror_add(lvr, lvr->lvr_irb, indr, (uint16_t)bd->value, "bridge domain",
		    rnh_table_loc_vpn_irb_indirect_free);
	} else {
		log(LOG_ERR, "%s: no IFD index TLV or bridge domain index TLV\n", who);
		error = EINVAL;
	}
	lvr_release_if_empty(lvr);
	return error;
}

// Moves the use counts from the old forwarding unilist to the new one. The table entry stays, as
// the indirect next hop and its key are the same.
int rnh_table_loc_vpn_process_indirect_change(struct rnh_t *indr, struct rnh_t *old_fwd)
{
	const char *who = "rnh_table_loc_vpn_process_indirect_change";
	struct rnh_t *fwd = rnhindr_get_fwdnh(indr);
	if (fwd == nullptr) {
		log(LOG_ERR, "%s: indirect %u has a NULL forwarding nexthop\n", who, indr != nullptr ? indr->rnh_index : 0);
		return EINVAL;
	}
	if (!af_ok(nh_af(indr))) {
		log(LOG_ERR, "%s: unsupported family (%u)\n", who, nh_af(indr));
		return EINVAL;
	}
	if (rnh_table_loc_vpn_lvr_get(nh_af(indr), indr->rnh_rtb_index) == nullptr) {
		log(LOG_ERR, "%s: unable to find state for route table %u\n", who, indr->rnh_rtb_index);
		return ENOENT;
	}
	// The same unilist still has its uses counted, so counting again would leave them too high.
	if (fwd == old_fwd)
		return 0;
	// New children first, then the old ones, so a child in both keeps a count above zero
	// throughout.
	int error = unilist_refs(fwd, 1);
	if (old_fwd != nullptr)
		unilist_refs(old_fwd, -1);
	return error;
}

// Keeps the counts right when something other than this code replaces the unilist under a
// localized indirect next hop. The replica's path adds checks of family and state before counting.
int rnh_table_loc_vpn_indirect_fwd_replaced(struct rnh_t *indr, struct rnh_t *old_fwd)
{
	if (rnh_is_replicated())
		return rnh_table_loc_vpn_process_indirect_change(indr, old_fwd);
	struct rnh_t *fwd = rnhindr_get_fwdnh(indr);
	if (own_request != 0 || fwd == old_fwd)
		return 0;
	int error = unilist_refs(fwd, 1);
	if (old_fwd != nullptr)
		unilist_refs(old_fwd, -1);
	return error;
}

int rnh_table_loc_vpn_process_indirect_delete(struct rnh_t *indr)
{
	return unilist_refs(rnhindr_get_fwdnh(indr), -1);
}

// Runs when the last hold on a scalar has gone: it removes the entry, then returns the route table
// reference, then frees the memory. Problems with the entry are logged and do not stop the later
// steps.
void rnh_table_loc_vpn_rnht_free(struct rnh_t *nh)
{
	const char *who = "rnh_table_loc_vpn_rnht_free";
	if (!is_loc_vpn_table_nh(nh)) {
		log(LOG_ERR, "%s: nexthop %u has wrong type (%u) or user flags (%08x)\n", who, nh->rnh_index, nh->rnh_type,
		    nh->rnh_uflags);
	} else {
		struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(nh->rnh_af, nh->rnh_rtb_index);
		uint16_t pfe = table_pfe(nh);
		auto *lvs = lvr != nullptr ? static_cast<struct rnh_lvs *>(itable16_lookup(lvr->lvr_scalar, &pfe)) : nullptr;
		if (lvr == nullptr) {
			log(LOG_ERR, "%s: no LVR found for nexthop %u\n", who, nh->rnh_index);
		} else if (lvs == nullptr || lvs->lvs_nh != nh) {
			log(LOG_ERR, "%s: no LVS found for nexthop %u\n", who, nh->rnh_index);
		} else {
			itable16_remove(lvr->lvr_scalar, &pfe);
			free(lvs, M_RTNEXTHOP);
			lvr->lvr_count--;
			lvr_release_if_empty(lvr);
		}
	}
	// The table reference is this kind's own to give back.
	if (nh->rnh_size >= sizeof(struct rnh_table_t) && (nh->rnh_kflags & RNHKF_RTB_REF)) {
		auto *t = reinterpret_cast<struct rnh_table_t *>(nh);
		struct rtb *rtb = t->rnht_rtb;
		// Cleared together with the pointer before the table can go, so nothing later gives the
		// same reference back again.
		nh->rnh_kflags &= ~RNHKF_RTB_REF;
		t->rnht_rtb = nullptr;
		// The table is released only when this was its last reference and it is marked deleted but
		// not held. A table still in use, or one held elsewhere, merely has its count lowered.
		if (rtb != nullptr && rtb->rtb_refcnt != 0 && --rtb->rtb_refcnt == 0 &&
		    (rtb->rtb_flags & (RTBF_DELETED | RTBF_HELD)) == RTBF_DELETED)
			rt_table_unref(rtb);
	}
	rnh_free(nh);
}

void rnh_table_loc_vpn_irb_indirect_free(struct rnh_t *nh)
{
	indirect_free(nh, true);
}

void rnh_table_loc_vpn_agg_indirect_free(struct rnh_t *nh)
{
	indirect_free(nh, false);
}

// Hands the retry to a callout one tick later, so the rebuild does not run inside the deletion
// that reports here. Several deletions in the same tick just rearm the one callout.
void rnh_table_loc_vpn_unilist_gone(void)
{
	if (npending != 0 && retry_ready)
		callout_reset(&retry_callout, 1, retry_pending, nullptr);
}

void rnh_table_loc_vpn_init(void)
{
	// Calling this again is harmless: the callout is set up once and tables that exist are kept.
	if (!retry_ready) {
		callout_init(&retry_callout, 0);
		retry_ready = true;
	}
	for (auto &t : rnh_table_loc_vpn_rtb_table) {
		if (t != nullptr)
			continue;
		struct itable_params p = { 0, 0, 0, 1, 0 };
		t = itable16_create(&p);
		// Boot cannot go on without these tables, as rnh_table_loc_vpn_lvr_get would report no
		// state for any route table.
		if (t == nullptr)
			panic("Could not create localized VPN itable");
	}
	// Done last, so requests of this kind arrive only after the slot tables are in place.
	rnh_kind_hooks.kind_request[RNH_TABLE] = table_kind_request;
}

namespace {

void rnh_table_sysinit(void *)
{
	rnh_table_loc_vpn_init();
}

} // namespace

SYSINIT(rnh_table, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, rnh_table_sysinit, nullptr);
