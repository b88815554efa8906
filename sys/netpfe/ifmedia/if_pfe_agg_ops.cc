// The generic aggregate entry points: they find a member's bundle, fetch
// the bundle flavour's table and call its slot, or do what the slot's
// caller does when it is empty. A member unit joins or leaves the bundle
// its bundle family names; one whose bundle unit does not exist yet waits
// in the bundle-name tree until the unit is made.
//
// Locks: Giant (interface configuration, media link state and the peer
// message handler serialise). The join and leave logs share one limiter.
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

extern int debug_aggr;

namespace {

constexpr uint8_t ENCAPS_AGG = 35;
constexpr uint16_t PORTTYPE_RLT = 190;

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?";
}

const struct lag_ifd_ops *ops_of_unit(const struct ifl_t *unit)
{
	return unit != nullptr ? agg_lag_ops_of(unit->ifl_dev) : nullptr;
}

const char *err_text(int e)
{
	const char *t = sysabi::errno_text(e);
	return t != nullptr ? t : "unknown error";
}

// The device types that carry generic bundle units.
bool bundle_type(uint16_t t)
{
	static const uint16_t types[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142, 153, 160,
		162, 163, 164, 184, 187, 190, 192, 204 };
	for (uint16_t x : types)
		if (x == t)
			return true;
	return false;
}

// The joins and leaves a traced bundle logs, shared by both.
bool join_log_allowed()
{
	static int last, pps;
	return ppsratecheck(&last, &pps, 10) != 0;
}

void log_membership(struct ifl_t *member, struct ifl_t *unit, const char *name, bool join)
{
	if (unit == nullptr || (if_pfe_trace_flags(unit->ifl_dev) & IF_PFE_TRACE_CONFIG) == 0 || !join_log_allowed())
		return;
	log(LOG_WARNING, join ? "%s.%d joins %s\n" : "%s.%d leaves %s\n", dev_name(member), (int)member->ifl_subunit, name);
}


} // namespace

struct ifl_t *agg_find_pifl(struct ifl_t *member, const char *name)
{
	char own[AGG_BNAME_MAX + 1];
	if (name == nullptr) {
		if (!agg_copy_bundle_name(member, own))
			return nullptr;
		name = own;
	}
	return ifunit(name, (uint32_t)strlen(name));
}

int agg_link_op(struct ifl_t *member, const char *name, int op, int skip_tree, void *arg)
{
	if (member == nullptr || member->ifl_family == nullptr)
		return ENXIO;
	char bname[AGG_BNAME_MAX + 1];
	if (name != nullptr) {
		if (strlcpy(bname, name, sizeof(bname)) >= sizeof(bname))
			return EINVAL;
	} else if (!agg_copy_bundle_name(member, bname)) {
		return ENXIO;
	}
	struct ifl_t *unit = ifunit(bname, (uint32_t)strlen(bname));
	const bool unstacked = unit != nullptr && !ifl_is_stacked(unit);
	if ((unit == nullptr || unstacked) && skip_tree == 0 && op != AGG_LINK_DELETE) {
		if (agg_ptree_handle_link(bname, member, op) == 0) {
			log(LOG_ERR, "%s.%d: bundle %s cannot record the link\n", dev_name(member), (int)member->ifl_subunit,
			    bname);
			return ENOSPC;
		}
	}
	if (unit == nullptr || unit->ifl_dev == nullptr)
		return 0;
	const struct lag_ifd_ops *ops = agg_lag_ops_of(unit->ifl_dev);
	int e = 0;
	switch (op) {
	case AGG_LINK_ADD:
		if (ops != nullptr && ops->link_op != nullptr)
			e = ops->link_op(member, name, AGG_LINK_ADD, arg);
		if (e == ENXIO)
			return e;
		if (e != 0) {
			log(LOG_CRIT, "%s.%d: error %d <%s> adding link to %s\n", dev_name(member), (int)member->ifl_subunit, e,
			    err_text(e), bname);
			return e;
		}
		if (unstacked)
			agg_ptree_mark_link_bundled(member, bname, 1);
		// the member table told the local-VPN tables of the join
		log_membership(member, unit, bname, true);
		// A backup's member takes children only as its master named them.
		if (use_agg_nh != 0 && if_platform()->is_rep)
			if (int be = rt_pfe_nh_agg_add_ifl_backup(member, 0); be != 0 && be != 1)   // 1: a container link
				log(LOG_ERR, "%s.%d: backup join to %s failed (error %d)\n", dev_name(member),
				    (int)member->ifl_subunit, bname, be);
		return 0;
	case AGG_LINK_DELETE:
		if (ops != nullptr && ops->link_op != nullptr)
			e = ops->link_op(member, name, AGG_LINK_DELETE, arg);
		if (e != 0) {
			log(LOG_CRIT, "%s.%d: error %d <%s> deleting link from %s\n", dev_name(member), (int)member->ifl_subunit,
			    e, err_text(e), bname);
			return e;
		}
		if (unstacked)
			agg_ptree_mark_link_bundled(member, bname, 0);
		log_membership(member, unit, bname, false);
		return 0;
	default:
		return 0;
	}
}

int if_pfe_agg_ifl_rep_info(struct ifl_t *unit, struct if_obj_entry *out)
{
	*out = { AGG_REP_INFO_TYPE, AGG_ADDI_MNH, (unit->ifl_kflags & IFL_KF_MNH_CHANGE) != 0 ? 1u : 0u };
	return 1;
}

void if_pfe_agg_rep_membership_change(struct ifl_t *unit)
{
	const struct if_req_ctx *c = if_req_current();
	if (unit == nullptr || !if_platform()->is_rep || c == nullptr || c->addi == nullptr || !c->addi_valid)
		return;
	if (c->addi_type != IF_OBJ_IFL)
		panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 6");
	// a master that sent no word has no change under way
	uint32_t word = 0;
	if (AGG_ADDI_MNH < c->addi_count && c->addi[AGG_ADDI_MNH].type == AGG_REP_INFO_TYPE &&
	    c->addi[AGG_ADDI_MNH].id == AGG_ADDI_MNH)
		word = c->addi[AGG_ADDI_MNH].value != 0 ? 1u : 0u;
	(void)(use_agg_nh != 0 ? rt_pfe_nh_agg_membership_change(unit, word, 0)
			       : rt_pfe_nh_cont_membership_change(unit, word, 0));
}

void agg_bundle_assoc_links(struct ifd_t *bundle, struct ifl_t *unit, int op)
{
	if (unit == nullptr)
		return;
	if (unit->ifl_encaps == ENCAPS_AGG && unit->ifl_dev != nullptr &&
	    unit->ifl_dev->ifd_media.ifm_porttype == PORTTYPE_RLT) {
		(void)rlt_ifl_op(unit->ifl_dev, unit, op);
		return;
	}
	if (bundle == nullptr || ifl_is_stacked(unit) || !bundle_type(bundle->ifd_media.ifm_porttype))
		return;
	char name[AGG_BNAME_MAX + 8];
	snprintf(name, sizeof(name), "%s.%d", bundle->ifd_name, (int)unit->ifl_subunit);
	struct agg_bnode *node = agg_get_bnode_from_name(name);
	if (node == nullptr)
		return;
	// an aggregated-Ethernet device is the 802.3ad link aggregate
	if (if_platform()->is_rep && node->bn_lp_pending != 0)
		if (struct ae_ifd *d = ae_ifd_of(bundle))
			d->aeifd_lp_state = node->bn_lp_pending;
	const uint32_t max = agg_max_links < AGG_MAX_LINKS ? agg_max_links : AGG_MAX_LINKS;
	for (uint32_t i = 0; i < max; i++) {
		// a link may leave the node as it leaves the bundle
		struct ifl_t *m = node->bn_links[i].bl_ifl;
		if (m == nullptr || (op == AGG_LINK_ADD && node->bn_links[i].bl_attached != 0))
			continue;
		if (op != AGG_LINK_ADD && op != AGG_LINK_DELETE)
			continue;
		(void)agg_link_op(m, name, op, 1, nullptr);
	}
}

void agg_link_remove_notify(struct ifl_t *member)
{
	if (member == nullptr || !if_platform()->is_rep || ifl_get_uifl_count(member) == 0)
		return;
	struct iff_t *family = member->ifl_family;
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	struct ifl_t *unit = b != nullptr ? b->ifl : agg_find_pifl(member, nullptr);
	const struct lag_ifd_ops *ops = ops_of_unit(unit);
	if (ops != nullptr && ops->link_remove_notify != nullptr)
		ops->link_remove_notify(member, family);
}

int agg_check_link_speed(struct ifl_t *member, struct ifl_t *unit)
{
	struct ifd_t *bundle = unit != nullptr ? unit->ifl_dev : nullptr;
	if (member == nullptr || member->ifl_dev == nullptr || bundle == nullptr)
		return 0;
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	if (ops != nullptr && ops->check_link_speed != nullptr && ops->check_link_speed(member) == 0)
		return 0;
	const uint64_t speed = ae_ifd_of(bundle) != nullptr ? ae_link_speed(bundle) : rlt_link_speed(bundle);
	return speed != 0 && speed != member->ifl_dev->ifd_media.ifm_speed ? 1 : 0;
}

uint32_t agg_num_child_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd)
{
	struct ifd_t *dev = unit != nullptr ? ifl_get_phy_ifd(unit) : nullptr;
	const struct lag_ifd_ops *ops = dev != nullptr ? agg_lag_ops_of(dev) : nullptr;
	if (ops != nullptr && ops->num_child_links != nullptr)
		return ops->num_child_links(unit, up, mask, fwd);
	// A bundle of no flavour's table: its members, none counted up.
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return 0;
	uint32_t n = 0;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl != nullptr)
			n++;
	if (up != nullptr)
		*up = 0;
	if (mask != nullptr)
		*mask = 0;
	if (fwd != nullptr)
		*fwd = 0;
	return n;
}

namespace {

constexpr uint32_t MEMBER_IFD_UNUSABLE = 0x1000b;
constexpr uint32_t MEMBER_IFL_UNUSABLE = 0x0b;

// The count both flavours share: every member present; up ones when the
// member device and unit can carry (and the flavour's test agrees);
// activated ones by the family's enhanced-LAG mark.
template <typename Up, typename Fam>
uint32_t count_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd, bool mask_all_up, Up &&is_up,
    Fam &&family_of)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return 0;
	uint32_t n = 0, nup = 0, nfwd = 0;
	uint64_t bits = 0;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr)
			continue;
		n++;
		struct ifd_t *md = m->ifl_dev;
		if (md == nullptr || (md->ifd_flags & MEMBER_IFD_UNUSABLE) != 0 || (m->ifl_flags & MEMBER_IFL_UNUSABLE) != 0 ||
		    !is_up(md))
			continue;
		nup++;
		struct iff_t *f = family_of(m);
		if (f != nullptr && (f->iff_flags & IFF_F_LAG_ACTIVATED) != 0) {
			nfwd++;
			bits |= 1ull << i;
		} else if (mask_all_up) {
			bits |= 1ull << i;
		}
	}
	if (up != nullptr)
		*up = nup;
	if (mask != nullptr)
		*mask = bits;
	if (fwd != nullptr)
		*fwd = nfwd;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: links=%d up_links=%d up_bits=0x%llx\n", dev_name(unit), (int)n, (int)nup,
		    (unsigned long long)bits);
	return n;
}

} // namespace

uint32_t ae_num_child_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd)
{
	struct ifd_t *bundle = unit != nullptr ? unit->ifl_dev : nullptr;
	return count_links(
	    unit, up, mask, fwd, use_agg_nh != 0, [&](struct ifd_t *md) { return ae_ignore_link(bundle, md) == 0; },
	    [](struct ifl_t *m) { return ae_member_family(m); });
}

uint32_t aggr_num_child_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd)
{
	return count_links(
	    unit, up, mask, fwd, false, [](struct ifd_t *) { return true; },
	    [](struct ifl_t *m) { return m->ifl_family; });
}
