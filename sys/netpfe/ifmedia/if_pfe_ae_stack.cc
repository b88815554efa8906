// Stacked bundle units: a unit of a bundle device bound by unit item 298 to
// chosen member units, each with an optional weight (a targeted unit sends
// on its lightest member). The stacked unit's member table is a bundle
// record of its own, so its members join and leave its container next
// hops like those of any bundle unit.
//
// Locks: Giant; sab_mtx guards every base bundle's list of stacked records.
#include "sys/netpfe/ifmedia/if_pfe_agg.h"

#include "schema/pfe_opts.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_AGGSTACK, "aggstackbndl", "stacked bundle units");

namespace {

constexpr uint32_t IFL_CHANGE_STACK = 0x11;
constexpr uint32_t IFF_STATE_KIND_LINKS = 2;

struct mtx sab_mtx;
bool sab_ready;

void sab_lock(void)
{
	if (!sab_ready) {
		mtx_init(&sab_mtx, "agg_stacked_bundle ifl list serializer.", nullptr, MTX_DEF);
		sab_ready = true;
	}
	mtx_lock(&sab_mtx);
}

void sab_unlock(void) { mtx_unlock(&sab_mtx); }

bool traced(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0;
}

const char *dev_name(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }
const char *dev_name(const struct ifd_t *ifd) { return ifd->ifd_name; }

uint64_t bit(uint32_t link) { return 1ull << link; }

// A member that leaves hands its children back once the leave is out.
void leave(struct ifl_t *unit, struct agg_stack_bundle *sb, uint32_t link)
{
	struct ifl_t *member = agg_get_member(sb->bundle, link);
	if (member == nullptr)
		return;
	uint32_t *list = nullptr;
	if (if_pfe_agg_link_remove(unit, member, &list) == 0) {
		if (list != nullptr)
			rt_pfe_nh_container_cifl_remove_done(unit, nullptr, list);
		ifl_decrement_uifl_count(member);
	}
	uint64_t m = ~bit(link);
	sb->member_set &= m;
	sb->channel_set &= m;
	sb->drvcfg_set &= m;
	sb->weight_set &= m;
	sb->aggbndl_link_ifs_subs_refcnt[link] = 0;
}

uint32_t free_link(const struct agg_stack_bundle *sb)
{
	uint32_t max = ae_max_links < AGG_MAX_LINKS ? ae_max_links : AGG_MAX_LINKS;
	for (uint32_t i = 0; i < max; i++)
		if (agg_get_member(sb->bundle, i) == nullptr)
			return i;
	return AGG_MAX_LINKS;
}

// The record of a stacked unit, made with its stack entry; the base bundle
// of the device's internal unit takes it in its list.
int create(struct ifd_t *ifd, struct ifl_t *unit, struct agg_stack_bundle **out)
{
	struct ifl_t *base = nullptr;
	if (is_aggregate_ifd(ifd)) {
		base = ifl_find(ifd, AGG_BASE_UNIT);
		if (base == nullptr)
			return EFAULT;
		unit->ifl_under = base->ifl_index;
	}
	int error = ifl_stack_add_entry(unit, IFL_STACK_ID_AGGREGATE, AGG_STACK_BUNDLE_LEN);
	if (error != 0)
		return error;
	uint8_t *entry = static_cast<uint8_t *>(ifl_get_stack_entry(unit, IFL_STACK_ID_AGGREGATE));
	if (entry == nullptr)
		return ENOMEM;
	auto *sb = static_cast<struct agg_stack_bundle *>(
	    malloc(sizeof(struct agg_stack_bundle), M_AGGSTACK, M_NOWAIT | M_ZERO));
	struct agg_bundle *b = sb != nullptr ? if_pfe_agg_bundle_create(unit) : nullptr;
	if (b == nullptr) {
		free(sb, M_AGGSTACK);
		ifl_stack_delete_entry(unit, IFL_STACK_ID_AGGREGATE);
		return ENOMEM;
	}
	sb->bundle = b;
	sb->ifl_index = unit->ifl_index;
	memcpy(entry, &sb, sizeof(sb));
	if ((sb->base = base != nullptr ? if_pfe_agg_get_bundle(base) : nullptr) != nullptr) {
		sab_lock();
		sb->next = sb->base->stack_list;
		if (sb->next != nullptr)
			sb->next->prevp = &sb->next;
		sb->prevp = &sb->base->stack_list;
		sb->base->stack_list = sb;
		sab_unlock();
	}
	*out = sb;
	return 0;
}

// One list entry: the member joins, or its weight is taken. -1 when the
// walk goes on past a member that could not join.
int bind_entry(struct ifl_t *unit, const char *uname, struct agg_stack_bundle *sb, struct ifl_t *member,
    uint16_t weight, void *drvcfg, uint64_t *seen, bool *weights_changed, bool *new_slot)
{
	static const char fn[] = "if_pfe_ae_if_options_proc";
	uint32_t link = agg_get_ifl_link_index(unit, member);
	if (link < AGG_MAX_LINKS) {
		bool stored = (sb->weight_set & bit(link)) != 0;
		uint16_t old = stored ? sb->aggstackbndl_cifl_weight[link] : AE_INTF_WEIGHT_DEFAULT;
		if (!stored)
			log(LOG_DEBUG, "%s(): cifl not found, assume %d, error %d, ifl idx %d, link_j %d\n", fn,
			    AE_INTF_WEIGHT_DEFAULT, ENOENT, (int)unit->ifl_index, (int)link);
		if (old != weight)
			log(LOG_DEBUG, "%s(): %d: targeted wt chg, link %s  %d to %d\n", fn, 7467, uname, old, weight);
		if (!(stored && old == weight)) {
			sb->aggstackbndl_cifl_weight[link] = weight;
			sb->weight_set |= bit(link);
			*weights_changed = true;
		}
		*seen |= bit(link);
		return 0;
	}
	link = free_link(sb);
	if (link == AGG_MAX_LINKS) {
		log(LOG_ERR, "%s: Failed to bind ifl %s.%d with link %s.%d\n", fn, dev_name(unit), (int)unit->ifl_subunit,
		    dev_name(member), (int)member->ifl_subunit);
		return -1;
	}
	*new_slot = true;
	if (weight != AE_INTF_WEIGHT_DEFAULT)
		log(LOG_DEBUG, "%s(): %d: adding targeted link %s, wt %d\n", fn, 7528, dev_name(member), weight);
	int error = if_pfe_agg_link_add(unit, link, member);
	if (error != 0) {
		log(LOG_ERR, "%s: Failed to bind ifl %s.%d with link %s.%d\n", fn, dev_name(unit), (int)unit->ifl_subunit,
		    dev_name(member), (int)member->ifl_subunit);
		return -1;
	}
	if (agg_get_ifl_link_index(unit, member) != link) {
		log(LOG_ERR, "%s: Failed to add link_ifl %s.%d to bundle %s\n", fn, dev_name(member),
		    (int)member->ifl_subunit, uname);
		return -1;
	}
	// Untagged members carry the stacked unit on their own channel 0.
	sb->member_set |= bit(link);
	sb->aggstackbndl_cifl_channel[link] = 0;
	sb->channel_set |= bit(link);
	sb->aggstackbndl_cifl_drvcfg[link] = drvcfg;
	sb->drvcfg_set |= bit(link);
	sb->aggstackbndl_cifl_weight[link] = weight;
	sb->weight_set |= bit(link);
	*seen |= bit(link);
	if (traced(unit))
		log(LOG_WARNING, "%s: Added link_ifl %s.%d to bundle %s => link=%d Got chan=%d\n", fn, dev_name(member),
		    (int)member->ifl_subunit, uname, (int)link, 0);
	ifl_increment_uifl_count(member);
	return 0;
}

} // namespace

struct agg_stack_bundle *if_pfe_agg_get_stack_bundle(struct ifl_t *unit)
{
	if (!ifl_is_stacked(unit))
		return nullptr;
	const uint8_t *entry = static_cast<const uint8_t *>(ifl_get_stack_entry(unit, IFL_STACK_ID_AGGREGATE));
	if (entry == nullptr)
		return nullptr;
	struct agg_stack_bundle *sb;
	memcpy(&sb, entry, sizeof(sb));
	return sb;
}

int if_pfe_ifl_send_targeting_info(struct ifl_t *unit, struct pfe_peer_t *peer)
{
	static const char fn[] = "if_pfe_ifl_send_targeting_info";
	struct ifd_t *phy = unit != nullptr ? ifl_get_phy_ifd(unit) : nullptr;
	if (phy == nullptr || !ifl_is_stacked(unit) ||
	    (phy->ifd_media.ifm_porttype != 187 && phy->ifd_media.ifm_porttype != 29) || phy->ifd_agg_enh != 0)
		return 0;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(unit);
	if (b == nullptr || sb == nullptr || !peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFL_TARGETING, 255, 0, 0))
		return 0;
	auto *m = static_cast<struct if_msg_targeting_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFL_TARGETING, sizeof(struct if_msg_targeting_body)));
	if (m == nullptr)
		return ENOMEM;
	bzero(m, sizeof(*m));
	for (auto &e : m->entry)
		be16enc(e.weight, AE_INTF_WEIGHT_DEFAULT);
	uint32_t n = 0;
	for (uint32_t link = 0; link < AGG_MAX_LINKS; link++) {
		struct ifl_t *member = agg_get_member(b, link);
		if (member == nullptr)
			continue;
		if ((sb->weight_set & bit(link)) == 0) {
			log(LOG_DEBUG, "%s: cifl not found, assume AE_INTF_WEIGHT_DEFAULT, error %d, ifl idx %d, bundle_index %d\n",
			    fn, ENOENT, (int)member->ifl_index, (int)unit->ifl_index);
			continue;
		}
		uint16_t wt = sb->aggstackbndl_cifl_weight[link];
		if (wt == 0)
			panic("Assertion %s failed!", "wt != 0");
		if (wt == AE_INTF_WEIGHT_DEFAULT)
			continue;
		if (n == IF_MSG_TARGETED_MAX) {
			log(LOG_ERR, "%s: Too many targeted weights specified: %d, max %d, ifl idx %d\n", fn,
			    (int)IF_MSG_TARGETED_MAX, (int)IF_MSG_TARGETED_MAX, (int)unit->ifl_index);
			break;
		}
		be32enc(m->entry[n].member, member->ifl_index);
		be16enc(m->entry[n].weight, wt);
		n++;
	}
	be32enc(m->unit, unit->ifl_index);
	be32enc(m->count, n);
	return peer_send(peer, m);
}

int if_pfe_ae_if_options_proc(struct ifd_t *ifd, struct ifl_t *unit, const struct if_ae_intf_options_rec *list,
    void *drvcfg)
{
	static const char fn[] = "if_pfe_ae_if_options_proc";
	if (unit == nullptr || ifd == nullptr)
		return EINVAL;
	// The item comes from a daemon: a unit that is not stacked is refused,
	// not trusted.
	if (!ifl_is_stacked(unit)) {
		log(LOG_ERR, "%s: Not a stack ifl %s.%d\n", fn, dev_name(unit), (int)unit->ifl_subunit);
		return EINVAL;
	}
	uint32_t count = list != nullptr ? list->count : 0;
	if (count > AGG_MAX_LINKS) {
		log(LOG_ERR, "%s: %s.%d: %u member links, at most %u\n", fn, dev_name(unit), (int)unit->ifl_subunit,
		    count, AGG_MAX_LINKS);
		return EINVAL;
	}
	// A weight of 0 names no place in the engines' choice: refused before
	// anything binds, as the targeting message could not carry it.
	for (uint32_t i = 0; i < count; i++)
		if (list->members[i].weight == 0) {
			log(LOG_ERR, "%s: %s.%d: member %u has weight 0\n", fn, dev_name(unit), (int)unit->ifl_subunit, i);
			return EINVAL;
		}
	if (traced(unit))
		log(LOG_WARNING, "%s: ifl %s.%d\n", fn, dev_name(unit), (int)unit->ifl_subunit);
	struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(unit);
	bool created = false;
	if (sb == nullptr) {
		int error = create(ifd, unit, &sb);
		if (error != 0)
			return error;
		created = true;
	}
	char uname[IFD_NAMELEN + 16];
	snprintf(uname, sizeof(uname), "%s.%d", dev_name(unit), (int)unit->ifl_subunit);

	int result = 0;
	bool targeted = false, weights_changed = false, new_slot = false;
	uint64_t seen = 0;
	for (uint32_t i = 0; i < count; i++) {
		const if_ae_intf_info_rec &e = list->members[i];
		const char *name = reinterpret_cast<const char *>(e.name.ptr.get());
		uint32_t nlen = name != nullptr ? (uint32_t)strnlen(name, e.name.len) : 0;
		struct ifd_t *mifd = nlen != 0 && nlen < e.name.len ? ifd_find(name, nlen) : nullptr;
		if (mifd == nullptr) {
			log(LOG_ERR, "%s: %.*s (len %d), underlying ifd not found for ifl %s.%d\n", fn, (int)nlen,
			    name != nullptr ? name : "", (int)e.name.len, dev_name(unit), (int)unit->ifl_subunit);
			result = ENODEV;
			break;
		}
		struct ifl_t *member = ifl_find(mifd, e.unit);
		if (member == nullptr || member == unit) {
			log(LOG_ERR, "%s: (%s.%d), underlying ifl not found\n", fn, dev_name(mifd), (int)e.unit);
			result = ENODEV;
			break;
		}
		if (e.weight != AE_INTF_WEIGHT_DEFAULT)
			targeted = true;
		(void)bind_entry(unit, uname, sb, member, e.weight, drvcfg, &seen, &weights_changed, &new_slot);
	}
	// Members the list no longer names leave; after a failed walk too, as
	// the list was meant to replace the old one.
	for (uint32_t link = 0; link < AGG_MAX_LINKS; link++)
		if ((seen & bit(link)) == 0 && agg_get_member(sb->bundle, link) != nullptr)
			leave(unit, sb, link);

	if (result == 0) {
		uint8_t *entry = static_cast<uint8_t *>(ifl_get_stack_entry(unit, IFL_STACK_ID_AGGREGATE));
		entry[IFL_STACK_AGG_TARGETED] = targeted ? 1 : 0;
		if (weights_changed)
			ifl_change(unit, IFL_CHANGE_STACK);
		if (new_slot)
			for (struct iff_t *f = unit->ifl_family; f != nullptr; f = f->iff_next)
				rts_iff_ifstate_change_for_type(f, IFF_STATE_KIND_LINKS);
	} else if (created) {
		if_pfe_ae_destroy_agg_bundle(unit);
	}
	return result;
}

void if_pfe_ae_destroy_agg_bundle(struct ifl_t *unit)
{
	struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(unit);
	if (sb == nullptr)
		return;
	for (uint32_t link = 0; link < AGG_MAX_LINKS; link++)
		leave(unit, sb, link);
	if (sb->prevp != nullptr) {
		sab_lock();
		*sb->prevp = sb->next;
		if (sb->next != nullptr)
			sb->next->prevp = sb->prevp;
		sab_unlock();
	}
	free(sb, M_AGGSTACK);
	// A bundle device's units keep their bundle record until they go;
	// another device's stacked unit had it made here.
	if (!is_aggregate_ifd(unit->ifl_dev))
		(void)if_pfe_agg_bundle_destroy(unit);
	ifl_stack_delete_entry(unit, IFL_STACK_ID_AGGREGATE);
}

// The bundle device's unit post-configuration: the member list of a
// stacked unit, from the unit's add or change request.
int if_pfe_ae_iflpostconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if ((op != IFR_ADD && op != IFR_CHANGE) || arg == nullptr || arg->req == nullptr)
		return 0;
	for (uint32_t i = 0; arg->req->items != nullptr && i < arg->req->nitems; i++) {
		const struct if_info_item *it = &arg->req->items[i];
		if ((it->type & 0xffffff) != IFLITEM_AE_INTF)
			continue;
		// Held by reference: the item's slot is the pointer to the list. A
		// raw item of this type (a plain TLV's bytes) is no pointer.
		if (!it->by_ref || it->data == nullptr) {
			log(LOG_ERR, "%s: %s.%u: member list item %u not in its decoded form: refused\n",
			    "if_pfe_ae_iflpostconfig", ifd != nullptr ? ifd->ifd_name : "?",
			    ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u, (unsigned)IFLITEM_AE_INTF);
			return EINVAL;
		}
		const auto *ref = static_cast<const idl_ptr<if_ae_intf_options_rec> *>(it->data);
		return if_pfe_ae_if_options_proc(ifd, ifl, ref->get(), nullptr);
	}
	return 0;
}
