// Bundle records of the next-hop download: the member table of each
// bundle unit and its container information.
#include "sys/netpfe/if_pfe_agg.h"

#include "sys/net/if.h"
#include "sys/net/if_stack.h"
#include "sys/net/rnh_assoc.h"
#include "sys/net/rnh_table.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/syslog.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

// Keeps the bundle records on one linked list and finds them by walking it, whether the search
// starts from a bundle unit or from a member. Lookups by unit first step down from a stacked unit
// to the bundle under it. Adding or removing a link changes the member slot together with the
// next-hop code, the localized VPN tables and the unit's associations, in an order that keeps the
// slot valid as long as it is needed. A record has to be emptied of members, container records and
// aggregate next hops before it can be destroyed.
MALLOC_DEFINE(M_AGGBUNDLE, "aggbundle", "bundle member tables");

// Doubles as the "not a member" result of agg_get_ifl_link_index. Callers compare that result with
// AGG_MAX_LINKS, so a smaller value here would pass for a real slot.
uint32_t agg_max_links = AGG_MAX_LINKS;

namespace {

struct agg_bundle *bundles;   // Giant
struct mtx ci_mtx;            // the container-interface lock
bool ci_mtx_ready;

// The unit whose bundle record a unit uses: a stacked unit's bundle is
// the one under its stack.
struct ifl_t *bundle_unit(struct ifl_t *unit)
{
	struct ifl_t *ae = unit != nullptr ? ifl_get_aeifl(unit) : nullptr;
	return ae != nullptr ? ae : unit;
}

} // namespace

// The mutex is made on the first call, so ci_unlock may only follow a ci_lock. The ready flag has
// no lock of its own and depends on Giant.
void ci_lock(void)
{
	if (!ci_mtx_ready) {
		mtx_init(&ci_mtx, "ci_lock", nullptr, MTX_DEF);
		ci_mtx_ready = true;
	}
	mtx_lock(&ci_mtx);
}

void ci_unlock(void) { mtx_unlock(&ci_mtx); }

void rt_pfe_nh_cont_info_remove(struct cont_info *, struct cont_nh_info *rec)
{
	// prevp points at whichever pointer leads to this record, so the head of the list needs no
	// special case and the container argument is not used. Clearing the fields makes a second
	// removal do nothing; the record itself is not freed.
	ci_lock();
	if (rec->prevp != nullptr) {
		*rec->prevp = rec->next;
		if (rec->next != nullptr)
			rec->next->prevp = rec->prevp;
	}
	rec->next = nullptr;
	rec->prevp = nullptr;
	rec->owner = nullptr;
	ci_unlock();
}

struct agg_bundle *if_pfe_agg_get_bundle(struct ifl_t *unit)
{
	struct ifl_t *u = bundle_unit(unit);
	for (struct agg_bundle *b = bundles; u != nullptr && b != nullptr; b = b->next)
		if (b->ifl == u)
			return b;
	return nullptr;
}

struct cont_info *if_pfe_lag_get_cont_info(struct ifl_t *unit)
{
	struct agg_bundle *b = is_container_ifl(unit) ? if_pfe_agg_get_bundle(unit) : nullptr;
	return b != nullptr ? &b->cont : nullptr;
}

// Calling it again returns the existing record, and a stacked unit gets the record of the bundle
// beneath it.
struct agg_bundle *if_pfe_agg_bundle_create(struct ifl_t *unit)
{
	if (unit == nullptr)
		return nullptr;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b != nullptr)
		return b;
	b = static_cast<struct agg_bundle *>(malloc(sizeof(*b), M_AGGBUNDLE, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return nullptr;
	b->ifl = unit;
	b->next = bundles;
	bundles = b;
	return b;
}

int if_pfe_agg_bundle_destroy(struct ifl_t *unit)
{
	// Compares the unit itself, without stepping down a stack, so a stacked unit gets ENOENT and
	// cannot take away the bundle under it.
	for (struct agg_bundle **pp = &bundles; *pp != nullptr; pp = &(*pp)->next) {
		struct agg_bundle *b = *pp;
		if (b->ifl != unit)
			continue;
		if (b->cont.head != nullptr)
			return EBUSY;
		for (const struct agg_member &m : b->link)
			if (m.ifl != nullptr)
				return EBUSY;
		// Tried after the other checks, because success gives up the aggregate information, which
		// a bundle that stays would still need.
		if (rt_pfe_nh_agg_info_free(b->agg) != 0)
			return EBUSY;
		*pp = b->next;
		bit_vector_free(b->peers);
		free(b, M_AGGBUNDLE);
		return 0;
	}
	return ENOENT;
}

struct ifl_t *agg_get_member(const struct agg_bundle *b, uint32_t link)
{
	return b != nullptr && link < AGG_MAX_LINKS ? b->link[link].ifl : nullptr;
}

uint32_t agg_get_ifl_link_index(struct ifl_t *unit, struct ifl_t *member)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	for (uint32_t i = 0; b != nullptr && member != nullptr && i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl == member)
			return i;
	return agg_max_links;
}

// Takes the address of the vector pointer because the first use has to store the new vector there.
int agg_peer_set(struct bit_vector **v, uint32_t slot)
{
	if (*v == nullptr && (*v = bit_vector_init(0)) == nullptr)
		return ENOMEM;
	return bit_vector_set(v, slot) == 0 ? 0 : ENOMEM;
}

bool agg_peer_isset(const struct bit_vector *v, uint32_t slot) { return v != nullptr && bit_vector_isset(v, slot); }

void agg_peer_reset(struct bit_vector **v, uint32_t slot)
{
	if (*v != nullptr)
		bit_vector_reset(v, slot);
}

// Searches every slot of every bundle; *link is written only when the member is found.
struct agg_bundle *if_pfe_agg_bundle_of_member(struct ifl_t *member, uint32_t *link)
{
	for (struct agg_bundle *b = bundles; member != nullptr && b != nullptr; b = b->next)
		for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
			if (b->link[i].ifl == member) {
				*link = i;
				return b;
			}
	return nullptr;
}

// The result points into the bundle's own table, so it must not be used once the link is removed
// or the bundle destroyed.
struct agg_member *agg_get_member_state(struct ifl_t *unit, struct ifl_t *member)
{
	uint32_t i = agg_get_ifl_link_index(unit, member);
	return i < AGG_MAX_LINKS ? &if_pfe_agg_get_bundle(unit)->link[i] : nullptr;
}

int if_pfe_agg_link_add(struct ifl_t *unit, uint32_t link, struct ifl_t *member)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || member == nullptr || link >= AGG_MAX_LINKS || member == unit)
		return EINVAL;
	// Neither a slot nor a member can be used twice: a member at link 3 cannot also join at link
	// 5, and has to leave first.
	if (b->link[link].ifl != nullptr || agg_get_ifl_link_index(unit, member) != agg_max_links)
		return EEXIST;
	bzero(&b->link[link], sizeof(b->link[link]));
	// The slot is filled before the next-hop code hears of the member and is wiped if that code
	// fails, so a failed add leaves the table as it was.
	b->link[link].ifl = member;
	int error = rt_pfe_nh_agg_add_ifl(unit, member);
	if (error != 0)
		bzero(&b->link[link], sizeof(b->link[link]));
	else {
		rnh_table_loc_vpn_handle_agg_member_add(member, b->ifl);
		ifl_assoc_member_change(b->ifl);
	}
	return error;
}

int if_pfe_agg_link_remove(struct ifl_t *unit, struct ifl_t *member, uint32_t **list)
{
	*list = nullptr;
	uint32_t link = agg_get_ifl_link_index(unit, member);
	if (link >= AGG_MAX_LINKS)
		return ENOENT;
	// The next-hop code lets go of the link while the slot is still filled. The slot also holds
	// the peer bits that the loop below needs, so it is cleared only after the messages.
	rt_pfe_nh_container_cifl_remove(unit, link, list);
	rt_pfe_nh_agg_remove_ifl(unit, member);
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	struct agg_member *m = &b->link[link];
	// Every peer told of both the bundle and the member hears it leave.
	for (uint32_t s = 0; m->peers != nullptr && s < max_listeners; s++) {
		struct pfe_peer_t *peer = pfe_listeners[s];
		if (peer == nullptr || !rt_pfe_agg_announced(unit, m) || !agg_peer_isset(m->peers, s) ||
		    !agg_peer_isset(b->peers, s))
			continue;
		// A failed message is logged and the removal goes on, so one peer cannot keep a member in
		// the bundle.
		int error = if_msg_agg_remove(unit, member, peer, unit->ifl_index, member->ifl_index);
		if (error != 0)
			log(LOG_CRIT, "Deletion of child ifl %d from bundle ifl %u failedwith error %d on peer %d\n",
			    (int)member->ifl_index, unit->ifl_index, error, (int)s);
	}
	bit_vector_free(m->peers);
	// Also clears the pointer to the vector just freed. The calls that follow then find the slot
	// empty.
	bzero(m, sizeof(*m));
	rnh_table_loc_vpn_handle_agg_member_delete(member, b->ifl);
	ifl_assoc_member_change(b->ifl);
	return 0;
}

namespace {

// The member links of a bundle for the localized VPN tables.
uint32_t agg_links(struct ifl_t *agg, struct ifl_t **out, uint32_t max)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(agg);
	uint32_t n = 0;
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
		if (b->link[i].ifl == nullptr)
			continue;
		if (n < max)
			out[n] = b->link[i].ifl;
		n++;
	}
	return n;
}

void if_pfe_agg_sysinit(void *)
{
	// Starts from a copy of the current hooks and replaces a single one, so registering does not
	// wipe out the others.
	struct rnh_table_nbr_ops ops = rnh_table_nbr_hooks;
	ops.agg_links = agg_links;
	rnh_table_nbr_ops_register(&ops);
}

} // namespace

SYSINIT(if_pfe_agg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_agg_sysinit, nullptr);
