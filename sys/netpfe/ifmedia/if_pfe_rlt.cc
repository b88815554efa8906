// Redundant logical-tunnel bundles ("rlt"): a bundle device whose units
// are logical-tunnel units (the unit logic is the logical tunnels') and
// whose members are units of logical-tunnel devices joined through their
// container family (59). One member device is active, the others stand
// by; with link protection the standby members weigh more in the bundle's
// next hops. The member side of the bundle is if_lt_agg.cc.
//
// Locks: Giant (the interface requests).
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Drives the "rlt" bundle from device creation down to the joining of member units. At boot
// rlt_ifd_attach registers the device prefix and hooks the container-family handler into the
// logical-tunnel code; rlt_ifd_add then builds a device and installs the handlers through which
// later requests arrive. A member names its bundle unit in its family record and waits in the
// bundle-name tree until that unit exists, so units and members may be configured in either order.
// rlt_member_join and member_leave move it in and out, and both must keep the unit's link table,
// the family's IFFF_AGG_NOT_IN_BUNDLE flag and the tree mark in step. Link options live in
// lp_opts, with the two values generic bundle code needs mirrored in gen.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_DEVBUF);

namespace {

constexpr uint8_t RLT_NIC = 255;
constexpr uint32_t RLT_MTU = 9192;
constexpr uint32_t RLT_INFO_DRIVER = 4;
// Flag bits a request may set on the device; bits outside the mask keep the device's own value.
// The replica's mask is a superset of the other and includes RLT_DOWN, which 0xe688af06 leaves
// out.
constexpr uint32_t RLT_TAKE_REP = 0xe68baf0f, RLT_TAKE = 0xe688af06;
// The same pair for a unit, applied to the requested flags when the unit is created.
constexpr uint32_t RLT_IFL_TAKE_REP = 0xfbffbd8f, RLT_IFL_TAKE = 0xfb9fad86;
constexpr uint32_t RLT_QLIMIT_MAX = 416;
constexpr uint32_t RLT_BANDWIDTH = 125000;
constexpr int RLT_EBUSY_FAMILY = 56;           // a unit with a family cannot go
constexpr uint32_t RLT_DOWN = 0x1;
// Ceilings for the minimum-links option: the first applies with link protection on, the second
// with it off.
constexpr uint8_t RLT_LP_MIN_LINKS_MAX = 32, RLT_MIN_LINKS_MAX = 2;

const char *fn_add = "rlt_ifd_add";

bool rep(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// Takes null and unnamed devices, so log calls can pass a pointer they have not checked.
const char *name_of(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_name[0] != 0 ? ifd->ifd_name : "NONE"; }

// Declared ahead because rlt_of tells an rlt device by this function's address.
int rlt_ifdconfig(struct ifd_t *ifd, int op, void *request);

// A replica tells the master before it stops on a broken invariant.
[[noreturn]] void rlt_invariant(const char *fmt, const char *a, const char *b)
{
	if (rep())
		(void)re_msg_replication_info(1);
	panic(fmt, a, b);
}

} // namespace

// Recognises the device by its installed handler, not its name, so it returns null until
// rlt_ifd_add has set ifd_ifdconfig. The cast relies on the ifd_t lying at the very start of
// struct rlt_ifd.
struct rlt_ifd *rlt_of(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_ifdconfig == rlt_ifdconfig ? reinterpret_cast<struct rlt_ifd *>(ifd) : nullptr;
}

// Applies one configuration item to the device. EINVAL means the device is no rlt bundle; an
// unknown item type is logged and still returns 0, so it does not fail the request that carried
// it.
int rlt_ifd_config_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	struct rlt_ifd *d = rlt_of(ifd);
	if (d == nullptr)
		return EINVAL;
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	const char *fn = "rlt_ifd_config_tlv";
	switch (type) {
	case RLT_TLV_LP_OPTIONS: {
		if (item != nullptr && item->rec_len != 0)
			len = item->rec_len;
		// The copy stops at RLT_LP_OPTS octets, and a shorter record replaces just the leading
		// ones, leaving the rest as they were configured before.
		if (v != nullptr)
			memcpy(d->lp_opts, v, len < RLT_LP_OPTS ? len : RLT_LP_OPTS);
		const uint8_t lp = d->lp_opts[RLT_LP_PROTECT];
		// A reference into lp_opts, so the corrections below change the stored record and
		// rlt_ifd_devinfo reports the corrected number, not the requested one.
		uint8_t &ml = d->lp_opts[RLT_LP_MIN_LINKS];
		// With protection off a request for 5 links is stored as 2; with it on 5 stands and 40
		// becomes 32. Zero becomes 1 in both cases.
		const uint8_t max = lp ? RLT_LP_MIN_LINKS_MAX : RLT_MIN_LINKS_MAX;
		if (ml == 0) {
			log(LOG_WARNING, "RLT:%s:%s:LP %d. Invalid min_link 0 so changed to 1\n", fn, name_of(ifd), (int)lp);
			ml = 1;
		} else if (ml > max) {
			log(LOG_WARNING, "RLT:%s:%s:LP %d. Invalid min_link %d so changed to %d\n", fn, name_of(ifd), (int)lp,
			    (int)ml, (int)max);
			ml = max;
		}
		// Mirrored into gen, which agg_gen_of hands out, before the bundle's state and weights are
		// worked out again below.
		d->gen.min_links = ml;
		d->gen.link_protection = lp;
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:%s:LP %d. min_link %d\n", fn, name_of(ifd), (int)lp, (int)ml);
		agg_bundlestate_ifd_change(ifd);
		// link protection weighs the standby members
		if_pfe_agg_weights_changed(ifd);
		break;
	}
	case RLT_TLV_STATE:
		// An empty item keeps the old state. The octet is stored for rlt_ifd_devinfo to report; it
		// does not change which member is active.
		if (v != nullptr && len >= 1)
			d->redundancy_state = v[0];
		break;
	default:
		log(LOG_WARNING, "RLT:%s:%s:Unknown TLV type %d\n", fn, name_of(ifd), (int)type);
		break;
	}
	return 0;
}

const struct if_pfe_driver rlt_pfe_driver = { rlt_ifd_config_tlv, if_pfe_agg_ifdstat_ipc, if_pfe_agg_iflstat_ipc };

// Answers in two steps. Format 0 or 255 asks which format to use and gets IFD_DEVINFO_TLV back;
// IFD_DEVINFO_ITEMS then has the records built. A null request and the TLV format itself succeed
// without adding anything.
int rlt_ifd_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct rlt_ifd *d = rlt_of(ifd);
	if (req == nullptr)
		return 0;
	if (req->format == 0 || req->format == 255) {
		req->format = IFD_DEVINFO_TLV;
		return 0;
	}
	if (req->format == IFD_DEVINFO_TLV)
		return 0;
	if (req->format != IFD_DEVINFO_ITEMS)
		return EOPNOTSUPP;
	// The device is checked this late because the format question above can be answered without
	// it.
	if (d == nullptr || ifd->ifd_pfe == nullptr || req->hdr == nullptr || req->chain == nullptr)
		return EINVAL;
	static constexpr uint32_t types[] = { RLT_INFO_DRIVER, RLT_TLV_STATE, RLT_TLV_LP_OPTIONS, RLT_TLV_MODE };
	for (uint32_t type : types) {
		// One zeroed record per type, taken from the request's chain. If an allocation fails part
		// way, the records added before it are already on the header.
		auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
		if (it == nullptr)
			return ENOMEM;
		memset(it, 0, sizeof(*it));
		it->sel = type;
		if (type == RLT_INFO_DRIVER) {
			// Ties the copy to the schema: a change in the record's size stops the build instead
			// of cutting the options short or reading past them.
			static_assert(sizeof(it->u.if_pfe_options) == PFE_OPT_LEN);
			memcpy(&it->u.if_pfe_options, &ifd->ifd_pfe->opts, PFE_OPT_LEN);
		} else if (type == RLT_TLV_STATE) {
			it->u.if_lt_options_tlv.option = d->redundancy_state;
		} else if (type == RLT_TLV_LP_OPTIONS) {
			static_assert(sizeof(it->u.agg_parent_options) == RLT_LP_OPTS);
			memcpy(&it->u.agg_parent_options, d->lp_opts, RLT_LP_OPTS);
		} else {
			it->u.if_pfe_container_options.option = d->mode;
		}
		if (rtsm_info_add(req->hdr, it, req->chain) != 0)
			return ENOMEM;
	}
	return 0;
}

// Gives a member's weight in the bundle's next hops. Standby members get RLT_WEIGHT_BACKUP when
// link protection is on; with protection off active and standby members alike get
// RLT_WEIGHT_ACTIVE. The member must already point to its rlt parent, or the kernel stops.
uint32_t rlt_ifd_get_cifd_weight(struct ifd_t *member)
{
	const char *fn = "rlt_ifd_get_cifd_weight";
	if (member == nullptr)
		rlt_invariant("RLT:%s:cifd is NULL\n", fn, "");
	struct lt_ifd *m = lt_dev(member);
	struct rlt_ifd *d = m != nullptr ? rlt_of(member->ifd_agg_parent) : nullptr;
	// rlt_invariant does not return, so d and m are both non-null from here on.
	if (d == nullptr)
		rlt_invariant("RLT:%s:LT ifd %s does not point to RLT intf\n", fn, name_of(member));
	const uint8_t lp = d->lp_opts[RLT_LP_PROTECT];
	const bool active = m->lt_active_link == 1;
	if (rlt_debug_on)
		log(LOG_ERR, active ? "RLT:%s:%s:LP %d. %s is ACTIVE(%d)\n" : "RLT:%s:%s:LP %d. %s is BACKUP(%d)\n", fn,
		    name_of(&d->lt.ifd), (int)lp, name_of(member), (int)m->lt_active_link);
	return active || lp == 0 ? RLT_WEIGHT_ACTIVE : RLT_WEIGHT_BACKUP;
}

// Finds the member device marked active, or null when there is none, when it is down, or when the
// device is no rlt bundle. Callers must be ready for null even while standby members are up.
struct ifd_t *rlt_get_active_link(struct ifd_t *ifd)
{
	if (rlt_of(ifd) == nullptr)
		return nullptr;
	struct ifd_t *found = nullptr;
	bool done = false;
	agg_walk_member_ifds(ifd, [&](struct ifd_t *md) {
		struct lt_ifd *m = lt_dev(md);
		// The callback has no way to end the walk, so done turns the remaining calls into no-ops.
		if (done || m == nullptr || m->lt_active_link != 1)
			return;
		// Set before the link is tested, so that a second member marked active cannot take the
		// place of a first one that is down.
		done = true;
		// The active member down: nothing carries, a backup does not stand in.
		if ((md->ifd_flags & 0xf) == 0)
			found = md;
	});
	return found;
}

int rlt_ifd_ignore_link(struct ifd_t *, struct ifd_t *) { return 0; }

// The text after the prefix: "rlt12" gives "12". It points into the device's own name, so it must
// not outlive the device, and it is null for names with another prefix.
const char *rlt_agg_get_agg_num(struct ifd_t *bundle)
{
	return bundle != nullptr && strncmp(bundle->ifd_name, "rlt", 3) == 0 ? bundle->ifd_name + 3 : nullptr;
}

// Logs and changes nothing; the link table, flags and weights are handled in rlt_member_join, and
// in member_leave for the way out.
void rlt_ifd_add_cifd_to_pifd(struct ifd_t *member, struct ifd_t *bundle)
{
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s:LT ifd %s is added to agg bundle\n", "rlt_ifd_add_cifd_to_pifd", name_of(bundle),
		    name_of(member));
}

void rlt_ifd_del_cifd_to_pifd(struct ifd_t *member, struct ifd_t *bundle)
{
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s:LT ifd %s is removed from agg bundle.\n", "rlt_ifd_del_cifd_to_pifd", name_of(bundle),
		    name_of(member));
}

// Points into the rlt device itself, so the result dies with rlt_free. Null for devices that are
// no rlt bundle.
struct agg_gen_ifd *agg_gen_of(struct ifd_t *bundle)
{
	struct rlt_ifd *d = rlt_of(bundle);
	return d != nullptr ? &d->gen : nullptr;
}

namespace {

// The container family of a member unit, or null.
struct iff_t *cont_family(struct ifl_t *ifl)
{
	for (struct iff_t *f = ifl != nullptr ? ifl->ifl_family : nullptr; f != nullptr; f = f->iff_next)
		if (f->iff_af == RLT_AF_CONT)
			return f;
	return nullptr;
}

} // namespace

// Finds the bundle options inside the member's record. They start sa[9] octets after the fixed
// header, so with sa[9] at 5 they are at RLT_SDL_HDR + 5. The pointer leads into the family's own
// copy and is valid until cont_family_free.
const uint8_t *rlt_member_agg_opt(struct ifl_t *member)
{
	struct iff_t *f = cont_family(member);
	const uint8_t *sa = f != nullptr ? f->iff_lladdr : nullptr;
	struct rlt_member_rec r;
	// the family was made from a record that parsed
	if (sa == nullptr || rlt_member_record_parse(sa, sa[0], &r) != 0)
		return nullptr;
	return sa + RLT_SDL_HDR + sa[9];
}

// The unit the member's record names, looked up afresh on each call because the unit may go and
// come back while the family stays. Null if the device or unit does not exist now. This may differ
// from the unit the member is bound to, which if_pfe_agg_bundle_of_member gives.
struct ifl_t *rlt_member_bundle_unit(struct ifl_t *member)
{
	struct iff_t *f = cont_family(member);
	const uint8_t *sa = f != nullptr ? f->iff_lladdr : nullptr;
	struct rlt_member_rec r;
	if (sa == nullptr || rlt_member_record_parse(sa, sa[0], &r) != 0)
		return nullptr;
	struct ifd_t *d = ifd_find(r.device, r.device_len);
	return d != nullptr ? ifl_find(d, r.unit) : nullptr;
}

namespace {

const char *mname(const struct ifl_t *ifl) { return ifl != nullptr ? name_of(ifl->ifl_dev) : "NONE"; }


// Whether the bundle has taken the member: its slot in the bundle-name
// tree marked so.
void mark_bundled(struct ifl_t *member, uint32_t value)
{
	// Callers pass 1 on joining and 0 on leaving. A member whose bundle name cannot be copied has
	// no slot to mark and is passed over.
	char name[AGG_BNAME_MAX + 1];
	if (agg_copy_bundle_name(member, name))
		agg_ptree_mark_link_bundled(member, name, value);
}

// A member leaves its bundle unit; its family stays, waiting for the unit
// to come back.
void member_leave(struct ifl_t *unit, struct ifl_t *member, bool family_goes)
{
	uint32_t *list = nullptr;
	// Nothing else is touched when the removal fails, so the flag and the tree mark change only
	// for a member that really left the table.
	if (if_pfe_agg_link_remove(unit, member, &list, family_goes) != 0)
		return;
	// The removal may hand back a next-hop list, and the next-hop code has to be told that the
	// removal is done with it.
	if (list != nullptr)
		rt_pfe_nh_container_cifl_remove_done(unit, nullptr, list);
	if (struct iff_t *f = cont_family(member))
		f->iff_flags |= IFFF_AGG_NOT_IN_BUNDLE;
	// Clearing the mark lets rlt_ifl_op take the member in again when the unit is re-created.
	// State and weights follow, worked out without this member.
	mark_bundled(member, 0);
	agg_bundlestate_ifd_change(unit->ifl_dev);
	if_pfe_agg_weights_changed(unit->ifl_dev);
}

} // namespace

// Binds or unbinds a member. It compares two units: the one whose table holds the member now
// (bound) and the one found by name (unit), which can differ after a record or unit has changed.
int aggr_link_op(struct ifl_t *member, const char *name, int op, void *arg)
{
	if (member == nullptr)
		return EINVAL;
	uint32_t link = 0;
	struct agg_bundle *bound = if_pfe_agg_bundle_of_member(member, &link);
	struct ifl_t *unit = agg_find_pifl(member, name);
	if (op == AGG_LINK_DELETE) {
		const auto *a = static_cast<const struct agg_link_arg *>(arg);
		// Without a name the member leaves whatever unit holds it; with one, it leaves only if
		// that is the unit holding it. A member that is not bound is still a success, so a delete
		// may be repeated.
		if (bound != nullptr && bound->ifl != nullptr && (name == nullptr || unit == bound->ifl))
			member_leave(bound->ifl, member, a != nullptr && a->family_goes);
		return 0;
	}
	if (op != AGG_LINK_ADD)
		return EOPNOTSUPP;
	if (name == nullptr && bound != nullptr) {
		log(LOG_CRIT, "Bundle %s is linked to link %s.%d\n", bound->ifl != nullptr ? name_of(bound->ifl->ifl_dev) : "?",
		    mname(member), (int)member->ifl_subunit);
		return EINVAL;
	}
	// A missing unit is not an error: 0 is returned and the member stays out of any table until
	// its unit turns up.
	if (unit == nullptr) {
		log(LOG_WARNING, "%s:%s:Can't find agg bundle. Fail to add %s.%u\n", "aggr_link_op", name != nullptr ? name : "?",
		    mname(member), member->ifl_subunit);
		return 0;
	}
	// the generic bundles other than logical tunnels keep their member
	// tables as the aggregated-Ethernet ones do
	if (rlt_of(unit->ifl_dev) == nullptr)
		return ae_link_op(member, name, op, arg);
	return lt_agg_ifl_add(member, unit);
}

// Reads the configured speed out of the raw option octets. It goes through memcpy because a byte
// array promises no alignment for a 64-bit load. Zero means the device is no rlt bundle or no
// speed is set.
uint64_t rlt_link_speed(struct ifd_t *bundle)
{
	const struct rlt_ifd *d = rlt_of(bundle);
	uint64_t speed = 0;
	static_assert(sizeof(d->lp_opts) == sizeof(agg_parent_options_rec));
	if (d != nullptr)
		memcpy(&speed, d->lp_opts + offsetof(agg_parent_options_rec, v1), sizeof(speed));
	return speed;
}

// Puts a member into the unit's link table. The checks come first, and the flag, the tree mark,
// the state and the weights change only once if_pfe_agg_link_add has succeeded, so a refused
// member still counts as waiting.
int rlt_member_join(struct ifl_t *unit, struct ifl_t *member)
{
	// a member of another speed waits outside the bundle, its family kept
	if (agg_check_link_speed(member, unit) != 0) {
		log(LOG_CRIT, "bundle %s.%d: link %s not added due to speed mismatch\n", name_of(unit->ifl_dev),
		    (int)unit->ifl_subunit, mname(member));
		if (!ifl_is_stacked(unit))
			for (struct iff_t *f = member->ifl_family; f != nullptr; f = f->iff_next)
				f->iff_flags |= IFFF_AGG_NOT_IN_BUNDLE;
		return E_AGG_SPEED_MISMATCH;
	}
	struct agg_bundle *b = if_pfe_agg_bundle_create(unit);
	if (b == nullptr)
		return ENOMEM;
	uint32_t link = 0;
	// Takes the first free slot, so holes left by departed members fill up again: with slots 0 and
	// 2 in use the newcomer gets 1.
	while (link < AGG_MAX_LINKS && b->link[link].ifl != nullptr)
		link++;
	// Two separate limits: agg_max_links is the configured number of members, AGG_MAX_LINKS the
	// size of the table. Without the second test a full table would be indexed one past its end.
	if (agg_num_child_links(unit) >= agg_max_links || link == AGG_MAX_LINKS) {
		log(LOG_CRIT, "bundle %s.%d: can't have more than %d links\n", name_of(unit->ifl_dev), (int)unit->ifl_subunit,
		    (int)agg_max_links);
		return EINVAL;
	}
	(void)lt_aggr_pre_op(unit, member);
	// A logical-tunnel bundle's members take no aggregate children here.
	if (int e = if_pfe_agg_link_add(unit, link, member, false); e != 0)
		return e;
	for (struct iff_t *f = member->ifl_family; f != nullptr; f = f->iff_next)
		if ((f->iff_flags & IFFF_AGG_NOT_IN_BUNDLE) != 0) {
			// Cleared on each family of the member, not just the container one, since the speed
			// refusal above may have set it on all of them.
			f->iff_flags &= ~IFFF_AGG_NOT_IN_BUNDLE;
			log(LOG_CRIT, "%s:%s.%u:Clear IFFF_AGG_NOT_IN_BUNDLE for %s.%u\n", "agg_link_add_to_bundle",
			    name_of(unit->ifl_dev), unit->ifl_subunit, mname(member), member->ifl_subunit);
		}
	// Marked before the state is worked out, so that a later pass of rlt_ifl_op sees the member as
	// attached and does not add it twice.
	mark_bundled(member, 1);
	agg_bundlestate_ifd_change(unit->ifl_dev);
	if_pfe_agg_member_announce(member);
	if_pfe_agg_weights_changed(unit->ifl_dev);
	return 0;
}

// Brings a unit's waiting members in when the unit appears and moves them out when it goes.
int rlt_ifl_op(struct ifd_t *ifd, struct ifl_t *ifl, int op)
{
	const char *fn = "rlt_ifl_op";
	if (op != IFR_ADD && op != IFR_DELETE) {
		log(LOG_ERR, "RLT:%s:Not supported op %d\n", fn, op);
		return EINVAL;
	}
	if (ifl == nullptr || rlt_of(ifd) == nullptr)
		return EINVAL;
	if (op == IFR_ADD) {
		// the members that named the unit wait in its bundle-name node
		char name[AGG_BNAME_MAX + 8];
		// The node's key is the device name and unit number: unit 5 of rlt0 gives "rlt0.5".
		snprintf(name, sizeof(name), "%s.%d", name_of(ifd), (int)ifl->ifl_subunit);
		struct agg_bnode *node = agg_get_bnode_from_name(name);
		// No node means there are no waiting members to take in; the unit is fine without them,
		// hence 0.
		if (node == nullptr) {
			log(LOG_ERR, "RLT:%s:Can't find bundle node for %s.%d\n", fn, name_of(ifd), (int)ifl->ifl_subunit);
			return 0;
		}
		// Bounded by the configured limit and by the node's array. A member that fails to join is
		// left behind and the loop goes on to the next one.
		for (uint32_t i = 0; i < agg_max_links && i < AGG_MAX_LINKS; i++) {
			struct ifl_t *m = node->bn_links[i].bl_ifl;
			if (m == nullptr)
				continue;
			if (node->bn_links[i].bl_attached != 0) {
				log(LOG_WARNING, "RLT:%s:%s.%d is already added. anc_bundled %d\n", fn, mname(m),
				    (int)m->ifl_subunit, (int)node->bn_links[i].bl_attached);
				continue;
			}
			(void)lt_agg_ifl_add(m, ifl);
		}
		return 0;
	}
	// A unit without a bundle record has no members, so the loop is skipped and the delete
	// succeeds.
	struct agg_bundle *b = if_pfe_agg_get_bundle(ifl);
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr)
			continue;
		// The false says that the family stays: the member goes back to waiting for a unit of this
		// name.
		member_leave(ifl, m, false);
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:LT ifl %s.%d is removed from agg_bundle\n", fn, mname(m), (int)m->ifl_subunit);
	}
	return 0;
}

namespace {

// ---- The container family of a member unit ----

const struct iff_procs_t rlt_cont_procs = {};

// For families that iff_attach has accepted; before that point the add path frees the two
// allocations by hand. The record goes before the family because its pointer is read from the
// family.
void cont_family_free(struct iff_t *f)
{
	iff_remove(f);
	iff_detach(f);
	free(f->iff_lladdr, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

// The record names the bundle unit in its bundle options; its type is one
// of the container links'.
int cont_record_check(struct ifl_t *ifl, const uint8_t *sa)
{
	struct rlt_member_rec r;
	// The length octet is tested before sa[8] is read, since a record shorter than the header may
	// not reach that far. The two messages tell a wrong type from a wrong length; both end in
	// EINVAL.
	if (sa == nullptr || rlt_member_record_parse(sa, sa[0], &r) != 0) {
		if (sa != nullptr && sa[0] >= RLT_SDL_HDR && sa[8] != 131 && sa[8] != 250 && sa[8] != 155)
			log(LOG_WARNING, "%s: sdl type %d is invalid", mname(ifl), (int)sa[8]);
		else
			log(LOG_WARNING, "%s: sdl address length %d is invalid", mname(ifl), sa != nullptr ? (int)sa[0] : 0);
		return EINVAL;
	}
	return 0;
}

// Adds, changes or deletes the container family of a member unit; the logical-tunnel code reaches
// it through lt_cont_iffconfig. An add that fails at any step undoes the earlier ones, so no
// half-made family stays on the unit.
int rlt_cont_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *lladdr, struct iff_t **result)
{
	const char *fn = "cont_iffconfig";
	if (!lt_is_member_ifl(ifl))
		return EINVAL;
	switch (op) {
	case IFR_ADD: {
		if (int e = cont_record_check(ifl, lladdr); e != 0)
			return e;
		// The container family must be the unit's sole family, so one of any kind already there
		// refuses the add.
		if (ifl->ifl_family != nullptr) {
			log(LOG_WARNING, "%s: %s.%d already has family %d configured!", fn, mname(ifl), (int)ifl->ifl_subunit,
			    (int)ifl->ifl_family->iff_af);
			return EINVAL;
		}
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &rlt_cont_procs;
		f->iff_af = RLT_AF_CONT;
		// a logical-tunnel member waits out of its bundle until it joins
		f->iff_flags = IFFF_AGG_NOT_IN_BUNDLE;
		// A private copy sized by the record's own length octet, which cont_record_check has
		// accepted above; the caller's buffer need not outlive the call.
		f->iff_lladdr = static_cast<uint8_t *>(malloc(lladdr[0], M_IFFAMILY, M_NOWAIT));
		if (f->iff_lladdr == nullptr) {
			free(f, M_IFFAMILY);
			return ENOMEM;
		}
		memcpy(f->iff_lladdr, lladdr, lladdr[0]);
		// Attached before the bundle name is looked up, because those lookups are given just the
		// member unit and its record is reached through the family.
		if (int e = iff_attach(ifl, f); e != 0) {
			free(f->iff_lladdr, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		// the link waits in its bundle's name node until the bundle takes it
		char name[AGG_BNAME_MAX + 1];
		// a unit that is no redundant logical tunnel's takes no member
		struct ifl_t *named = agg_find_pifl(ifl, nullptr);
		// A null named is accepted: the bundle unit may be configured later. A unit that exists
		// must be a redundant logical tunnel's.
		if (!agg_copy_bundle_name(ifl, name) || (named != nullptr && !lt_is_rlt_ifl(named))) {
			cont_family_free(f);
			return EINVAL;
		}
		int e = agg_link_op(ifl, nullptr, AGG_LINK_ADD, 0, nullptr);
		// ENXIO is tolerated and the family kept. On another error the tree entry has to go before
		// the family is freed, or the tree would still hold a member with no record.
		if (e != 0 && e != ENXIO) {
			(void)agg_ptree_handle_link(name, ifl, AGG_PTREE_DELETE);
			cont_family_free(f);
			return e;
		}
		if (result != nullptr)
			*result = f;
		return 0;
	}
	case IFR_CHANGE:
		// On the master a container family cannot be changed in place; it has to be deleted and
		// added. A replica accepts the change and hands back the family as it is.
		if (!rep())
			return EINVAL;
		if (result != nullptr)
			*result = iff;
		return 0;
	case IFR_DELETE: {
		if (iff == nullptr || iff->iff_af != RLT_AF_CONT)
			panic("link IFL not a container link in family delete");
		// Tells member_leave that the family itself is going, unlike the case where the bundle
		// unit is deleted and the family waits.
		const struct agg_link_arg goes = { .family_goes = true };
		(void)agg_link_op(ifl, nullptr, AGG_LINK_DELETE, 0, const_cast<struct agg_link_arg *>(&goes));
		// one bound to a unit its family no longer names leaves it too
		(void)aggr_link_op(ifl, nullptr, AGG_LINK_DELETE, const_cast<struct agg_link_arg *>(&goes));
		char name[AGG_BNAME_MAX + 1];
		// Done after the member has left, since member_leave still marks its slot in this tree,
		// and before the family is freed, since the name comes from the family's record.
		if (agg_copy_bundle_name(ifl, name))
			(void)agg_ptree_handle_link(name, ifl, AGG_PTREE_DELETE);
		cont_family_free(iff);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// ---- Units ----

int rlt_ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	// Builds the unit in a fixed order: common logical-tunnel settings, attach, bundle record,
	// then waiting members. A failure before the attach needs just the free, a later one the
	// detach as well.
	const char *fn = "rlt_ifl_add";
	const struct ifl_req *lr = arg->lreq;
	// the unit's logical-tunnel encapsulation, as on a logical tunnel device
	if (lr->linkparams == nullptr || lr->linkparams_len < 6)
		return EINVAL;
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	auto *u = static_cast<struct lt_ifl *>(malloc(sizeof(struct lt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr) {
		log(LOG_ERR, "RLT:%s:%d:%s:Can't allocate RLT ifl\n", fn, ENOMEM, name_of(ifd));
		return ENOMEM;
	}
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_linktype = IFL_LT_LT;
	// Octet 5 of the link parameters, which is why fewer than 6 octets are refused above.
	ifl->ifl_encaps = lr->linkparams[5];
	ifl->ifl_flags = lr->ifl_flags & (rep() ? RLT_IFL_TAKE_REP : RLT_IFL_TAKE);
	if (!lt_encaps_is_ether(ifl->ifl_encaps))
		ifl->ifl_flags |= LT_IFF_P2P;
	if (int e = lt_iflconfig_common(IFR_ADD, ifd, ifl, arg); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:lt_iflconfig_common() err.\n", fn, e, name_of(ifd));
		free(u, M_IFLOGICAL);
		// Zero cannot get here, and a negative result is turned into ENOMEM, so the caller sees a
		// positive errno.
		return e > 0 ? e : ENOMEM;
	}
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:ifl_attach() err.\n", fn, e, name_of(ifd));
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	// Must exist before agg_bundle_assoc_links below, as members are entered in this record.
	if (if_pfe_agg_bundle_create(ifl) == nullptr) {
		log(LOG_ERR, "RLT:%s:%d:%s:if_pfe_lag_init_lag_ifl() err.\n", fn, ENOMEM, name_of(ifd));
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	if_pfe_agg_rep_membership_change(ifl);
	lt_ifl_peer_update(ifl, IFR_ADD);
	// The result serves the debug message alone; an unchanged MTU is no failure.
	const uint32_t bits = lt_set_mtu(ifl, u->lt_cfg_mtu);
	if (rlt_debug_on)
		log(LOG_ERR, bits != 0 ? "RLT:%s:%s:lt_set_mtu() changed\n" : "RLT:%s:%s:lt_set_mtu() NOT changed\n", fn,
		    name_of(ifd));
	// Comes last, so that waiting members join a unit that is attached and has its record and MTU.
	agg_bundle_assoc_links(ifd, ifl, IFR_ADD);
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s:RLT ifl %s.%u %d successfully created\n", fn, name_of(ifd), name_of(ifd),
		    ifl->ifl_subunit, (int)ifl->ifl_index);
	arg->result = ifl;
	return 0;
}

int rlt_ifl_delete(struct ifd_t *ifd, struct ifl_t *ifl)
{
	// Families have to be deleted first; until then the unit stays untouched.
	if (ifl->ifl_family != nullptr) {
		log(LOG_ERR, "RLT:%s:%d:%s:ifl_family != NULL\n", "rlt_ifl_delete", RLT_EBUSY_FAMILY, name_of(ifd));
		return RLT_EBUSY_FAMILY;
	}
	// Saved for the closing log line, which runs after the unit has been freed.
	const uint32_t unit = ifl->ifl_subunit, index = ifl->ifl_index;
	// Members leave while the bundle record still exists, because that record lists them.
	agg_bundle_assoc_links(ifd, ifl, IFR_DELETE);
	lt_ifl_peer_update(ifl, IFR_DELETE);
	int e = if_pfe_agg_bundle_destroy(ifl);
	// ENOENT means there was no record to destroy, which does not stop the delete.
	if (e != 0 && e != ENOENT)
		return e;
	auto *u = reinterpret_cast<struct lt_ifl *>(ifl);
	u->lt_has_linkaddr = 0;
	ifl->ifl_vtag = nullptr;
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s.%u:RLT ifl %d successfully removed\n", "rlt_ifl_delete", name_of(ifd), unit,
		    (int)index);
	return 0;
}

} // namespace

int rlt_ifl_config(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	// Panics instead of returning an error: rlt_ifd_add installs this handler on rlt devices, so
	// another device here means broken state.
	if (rlt_of(ifd) == nullptr)
		rlt_invariant("RLT:%s:ifd %s is NOT RLT\n", "rlt_ifl_config", name_of(ifd));
	switch (op) {
	case IFR_ADD:
		if (arg == nullptr || arg->lreq == nullptr || arg->req == nullptr)
			return EINVAL;
		return rlt_ifl_add(ifd, arg);
	case IFR_CHANGE:
		if (arg == nullptr || arg->lreq == nullptr || arg->req == nullptr || !lt_is_rlt_ifl(ifl))
			return EINVAL;
		arg->result = ifl;
		if_pfe_agg_rep_membership_change(ifl);
		return lt_iflconfig_common(IFR_CHANGE, ifd, ifl, arg);
	case IFR_DELETE:
		if (!lt_is_rlt_ifl(ifl))
			return EINVAL;
		return rlt_ifl_delete(ifd, ifl);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

// ---- The device ----

// Frames an engine hands up on a bundle unit are the logical tunnel's.
int rlt_ifl_input(struct ifl_t *ifl, struct mbuf *m)
{
	// Units without Ethernet encapsulation have no input path here. The packet is freed, so the
	// caller must not touch m after the error.
	if (ifl != nullptr && lt_encaps_is_ether(ifl->ifl_encaps))
		return ether_input_internal(ifl, m);
	m_freem(m);
	return EOPNOTSUPP;
}

void rlt_free(struct rlt_ifd *d)
{
	// The hold state hangs off gen and must be released before the memory around it. ifd_pfe may
	// be null when the attach failed early. This does not detach the device; callers do that
	// first.
	agg_hold_release(&d->gen);
	if (d->lt.ifd.ifd_pfe != nullptr)
		free(d->lt.ifd.ifd_pfe, M_DEVBUF);
	free(d, M_DEVBUF);
}

int rlt_ifdconfig_change(struct rlt_ifd *d, const struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	struct ifd_t *ifd = &d->lt.ifd;
	// Collects what changed for ifd_change: 0x1 items, 0x2 flags, 0x4 MTU.
	uint32_t what = 0;
	// On the master, with device flags 0x1 and a request of 0x2, the result is 0x3: bit 0x2 is
	// taken and the down bit is kept. A request of 0x1 cannot bring the bundle down, on a replica
	// either, as RLT_DOWN is stripped from it.
	const uint32_t take = rep() ? RLT_TAKE_REP : RLT_TAKE;
	// the down bit is the bundle's own (its members decide it)
	const uint32_t want = (req->dev_flags & take & ~RLT_DOWN) | (ifd->ifd_flags & ~take) | (ifd->ifd_flags & RLT_DOWN);
	if (want != ifd->ifd_flags) {
		ifd->ifd_flags = want;
		what |= 0x2;
	}
	if (const struct ifd_attrs *a = req->attrs) {
		// The attribute's own MTU wins over the media record's. Zero in both means none was given
		// and the current one stands.
		const uint32_t mtu = a->mtu != 0 ? a->mtu : a->media.ifm_mtu;
		if (mtu != 0 && mtu != ifd->ifd_media.ifm_mtu) {
			ifd->ifd_media.ifm_mtu = mtu;
			what |= 0x4;
		}
		// the media record carries the hold times and the minimum bandwidth
		if (const struct ifd_media_blk *blk = a->blk) {
			// These set no bit in what, so on their own they cause no ifd_change call; the bundle
			// state below is worked out in any case.
			memcpy(ifd->ifd_media.ifm_hold, a->media.ifm_hold, sizeof(ifd->ifd_media.ifm_hold));
			d->gen.min_bandwidth = blk->min_bandwidth;
		}
	}
	if (req->items != nullptr && req->nitems != 0) {
		struct if_item_list list = { req->items, req->nitems };
		struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
		if (int e = if_pfe_ifdconfig_tlv(ifd, 0, &info); e != 0)
			return e;
		what |= 0x1;
	}
	if (what != 0)
		ifd_change(ifd, what);
	// Runs even when what is zero, since the minimum bandwidth may have changed.
	agg_bundlestate_ifd_change(ifd);
	return 0;
}

// Handles requests on an existing device, so an add is refused; rlt_ifd_add makes devices.
int rlt_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	struct rlt_ifd *d = rlt_of(ifd);
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_CHANGE:
		return rlt_ifdconfig_change(d, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		int err = if_pfe_ifdconfig_delete(ifd);
		// Freed only once the delete has succeeded; after that the ifd pointer is dead for the
		// caller too.
		if (err == 0)
			rlt_free(d);
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

// Checks the request, builds the device, attaches it, then applies the request's settings as a
// later change would. The out pointer is written on success alone, and each failure releases what
// has been built so far.
int rlt_ifd_add(const char *name, uint32_t len, const struct ifd_req *req, struct ifd_t **out)
{
	if (req == nullptr) {
		log(LOG_ERR, "RLT:%s:%d:Add attempted with no ifdreq structure\n", fn_add, EINVAL);
		return EINVAL;
	}
	const struct ifd_attrs *a = req->attrs;
	char nm[IFD_NAMELEN] = {};
	// The name comes with a length and need not be terminated; the zeroed buffer and the cap at
	// IFD_NAMELEN - 1 supply the closing zero.
	memcpy(nm, name, len < IFD_NAMELEN - 1 ? len : IFD_NAMELEN - 1);
	if (a == nullptr) {
		log(LOG_ERR, "RLT:%s:%d:%s:Can't find media info\n", fn_add, EINVAL, nm);
		return EINVAL;
	}
	if (a->media.ifm_porttype != IFDP_RLT) {
		log(LOG_ERR, "RLT:%s:%s:Invalid port type %d. Only IFDP_RLT is allowed\n", fn_add, nm,
		    (int)a->media.ifm_porttype);
		return EINVAL;
	}
	if (a->media.ifm_fpc_slot != RLT_NIC) {
		log(LOG_ERR, "RLT:%s:%d:%s:Add attempted with bad nic %d\n", fn_add, EINVAL, nm, (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:Add attempted with bad pic %d\n", fn_add, EINVAL, nm, (int)a->pic_slot);
		return EINVAL;
	}
	const uint8_t *la = a->lladdr;
	// The offset of the hardware address within the record, negative when the record is missing or
	// unusable.
	const int mac_at = la != nullptr ? rlt_sdl_mac_at(la, la[0]) : -1;
	if (mac_at < 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:Improper sockaddr_dl\n", fn_add, EINVAL, nm);
		return EINVAL;
	}
	auto *d = static_cast<struct rlt_ifd *>(malloc(sizeof(struct rlt_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr) {
		log(LOG_ERR, "RLT:%s:%d:%s:Can't allocate memory for RLT ifd\n", fn_add, ENOMEM, nm);
		return ENOMEM;
	}
	if (agg_hold_alloc(&d->gen) != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:Can't allocate memory for RLT ifd\n", fn_add, ENOMEM, nm);
		// A plain free, because rlt_free would release hold state that was never allocated.
		free(d, M_DEVBUF);
		return ENOMEM;
	}
	struct ifd_t *ifd = &d->lt.ifd;
	memcpy(ifd->ifd_name, nm, sizeof(ifd->ifd_name) < sizeof(nm) ? sizeof(ifd->ifd_name) : sizeof(nm));
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	// A starting value: rlt_ifdconfig_change below replaces it if the request gives an MTU. A
	// request for 1500 ends at 1500, one with zero stays at 9192.
	ifd->ifd_media.ifm_mtu = RLT_MTU;
	ifd->ifd_media.ifm_speed = 0;
	ifd->ifd_kflags |= IFD_KF_AGGREGATE;
	ifd->ifd_lag_ops = &rlt_ifd_lag_ops;
	ifd->ifd_devflags = 3;
	// A replica takes the flags whole, the down bit included, because later change requests cannot
	// set that bit. Elsewhere the bundle starts down.
	ifd->ifd_flags = rep() ? req->dev_flags : (req->dev_flags & RLT_TAKE) | RLT_DOWN;
	d->param[0] = 24;
	d->param[1] = 131;
	d->octet64 = 64;
	d->gen.agg_bundle_kind = AGG_BUNDLE_KIND_RLT;
	d->bandwidth = RLT_BANDWIDTH;
	// A quarter of the mbufs, capped: 1024 mbufs give 256, and 4096 would give 1024 but are held
	// to 416.
	d->qlimit = (uint32_t)nmbufs / 4 < RLT_QLIMIT_MAX ? (uint32_t)nmbufs / 4 : RLT_QLIMIT_MAX;
	// Both copies of the minimum start at 1, in step as rlt_ifd_config_tlv keeps them; the zeroed
	// options leave link protection off.
	d->gen.min_links = 1;
	d->lp_opts[RLT_LP_MIN_LINKS] = 1;
	d->lt.lt_base_sdl = { 18, 18, 0, 0, {}, 6, 0, 6, 0, {}, {} };
	memcpy(d->lt.lt_base_sdl.mac, la + mac_at, RLT_ADDR_LEN);
	// Both addresses point into the device's own memory, so they need no freeing and end with it.
	ifd->ifd_addr = ifd->ifd_hwaddr = reinterpret_cast<const uint8_t *>(&d->lt.lt_base_sdl);
	d->lt.lt_mac_capacity = RLT_MAC_CAPACITY;
	patricia_root_init(&d->lt.lt_mac_tree, false, 2, 0);
	// From here rlt_of recognises the device. It has to precede the attach and the change below,
	// as rlt_ifd_config_tlv refuses a device that rlt_of does not know.
	ifd->ifd_ifdconfig = rlt_ifdconfig;
	ifd->ifd_iflconfig = rlt_ifl_config;
	ifd->ifd_iffconfig = lt_iffconfig;
	ifd->ifd_iflitems = if_pfe_agg_iflinfo;
	ifd->ifd_iffinfo = lt_iffinfo;
	ifd->ifd_devinfo = rlt_ifd_devinfo;
	ifd->ifd_output = if_pfe_agg_ttp_output;
	ifd->ifd_statsop = if_pfe_agg_stat;
	ifd->ifd_input = rlt_ifl_input;
	if (int e = if_pfe_ifd_attach(ifd, &rlt_pfe_driver); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:Can't allocate memory for pfe ifd\n", fn_add, e, nm);
		rlt_free(d);
		return e;
	}
	if (int e = ifd_attach(ifd); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:ifd_attach() failed\n", fn_add, e, nm);
		rlt_free(d);
		return e > 0 ? e : ENOMEM;
	}
	if (int e = rlt_ifdconfig_change(d, req); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:%s:ifd_ifdconfig() failed\n", fn_add, e, nm);
		// The device is already attached at this point, so it must be detached before its memory
		// goes.
		ifd_detach(ifd);
		rlt_free(d);
		return e;
	}
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s:RLT ifd successfully created\n", fn_add, nm);
	*out = ifd;
	return 0;
}

namespace {

int rlt_ifd_add_entry(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	// Refuses an overlong name here, where rlt_ifd_add would cut it short.
	if (arg == nullptr || len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	return rlt_ifd_add(name, len, arg->req, &arg->ifd);
}

// The module's IF Management rows: it loads before the aggregated-Ethernet
// one, so these name the subtypes.
const struct if_pfe_msg_desc if_pfe_rlt_msg_block[] = {
	{ 87, IF_MSG_KEY_IFL, "rLT add IFL" },
	{ 88, IF_MSG_KEY_IFL, "rLT remove IFL" },
	{ 89, IF_MSG_KEY_IFL, "rLT get info" },
	{ 0, 0, nullptr },
};

struct ifd_add_entry ifd_add_if_pfe_rlt;

void rlt_ifd_attach(void *)
{
	printf(" Loading Redundant LT driver\n");
	// The entry is filled in before it is registered, since an add may look it up by this prefix
	// from then on.
	strlcpy(ifd_add_if_pfe_rlt.name, "rlt", sizeof(ifd_add_if_pfe_rlt.name));
	ifd_add_if_pfe_rlt.add = rlt_ifd_add_entry;
	ifd_add_register(&ifd_add_if_pfe_rlt);
	if_pfe_msg_register(if_pfe_rlt_msg_block);
	// Routes container-family requests on logical-tunnel units to the handler above.
	lt_cont_iffconfig = rlt_cont_iffconfig;
}

} // namespace

// With the other flavour modules, ahead of them.
SYSINIT(if_pfe_rlt, SI_SUB_PSEUDO, SI_ORDER_MIDDLE, rlt_ifd_attach, nullptr);
