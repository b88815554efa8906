// Generic bundle devices (the redundant logical-tunnel flavour): the
// device is up while enough usable members carry enough bandwidth, each
// transition waiting out the device's hold time; host packets leave
// through the member that carries the bundle; a member's device change
// moves the bundle and its units' aggregate next hops.
//
// Locks: Giant (configuration, the engines' link reports and the hold
// callout, which runs with Giant).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_DEVBUF);

namespace {

constexpr uint32_t AGG_DOWN = 0x1;                   // the bundle's own down bit
constexpr uint32_t AGG_MEMBER_UNUSABLE = 0x1000b;    // a member device that cannot carry
constexpr uint32_t AGG_MEMBER_IFL_DOWN = 0x0b;
constexpr uint32_t AGG_ANY_HARD_DOWN = 0x10000;
constexpr uint16_t AGG_DEVFLAG_PRESENT = 0x1;        // the device is at the forwarding side
constexpr uint16_t AGG_NO_REPORT_TYPE_A = 64, AGG_NO_REPORT_TYPE_B = 73;

bool rep(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

int ticks_of(uint32_t ms)
{
	const uint64_t t = (uint64_t)ms * (uint64_t)hz / 1000;
	return t == 0 ? 1 : t > 0x7fffffff ? 0x7fffffff : (int)t;
}

void hold_expire(void *arg) { agg_bundlestate_ifd_hold_timeout(static_cast<struct ifd_t *>(arg)); }

void hold_arm(struct ifd_t *bundle, struct agg_gen_ifd *g, uint32_t ms)
{
	g->agg_hold_running = 1;
	callout_reset(g->agg_hold_callout, ticks_of(ms), hold_expire, bundle);
}

// A transition the thresholds ask for: at once without a hold time or
// once the timer expired; else the timer starts (unless it runs).
bool transition_due(struct ifd_t *bundle, struct agg_gen_ifd *g, bool up)
{
	if (g->agg_hold_expired) {
		log(LOG_ERR, up ? "bundle %s: hold timer expired, now UP\n" : "bundle %s: hold timer expired, going DOWN\n",
		    bundle->ifd_name);
		return true;
	}
	const uint32_t hold = bundle->ifd_media.ifm_hold[up ? 0 : 1];
	if (hold == 0)
		return true;
	if (!g->agg_hold_running)
		hold_arm(bundle, g, hold);
	return false;
}

// These media tell their engines the speed again though it is unchanged.
bool media_resends_speed(const struct ifd_t *bundle)
{
	const uint8_t t = bundle->ifd_media.ifm_type;
	return t == 22 || t == 8 || t == 33 || t == 46;
}

// A member the flavour leaves out, or that cannot carry.
bool member_counts(struct ifd_t *bundle, const struct lag_ifd_ops *ops, struct ifd_t *md)
{
	if (md == nullptr || (md->ifd_flags & AGG_MEMBER_UNUSABLE) != 0)
		return false;
	return ops == nullptr || ops->ignore_link == nullptr || ops->ignore_link(bundle, md) == 0;
}

// The bundle unit a member unit is attached to, or null.
struct ifl_t *bundle_unit_of(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = member != nullptr ? if_pfe_agg_bundle_of_member(member, &link) : nullptr;
	return b != nullptr ? b->ifl : nullptr;
}

} // namespace

int agg_hold_alloc(struct agg_gen_ifd *g)
{
	g->agg_hold_callout = static_cast<struct callout *>(malloc(sizeof(struct callout), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (g->agg_hold_callout == nullptr)
		return ENOMEM;
	callout_init(g->agg_hold_callout, 0);
	return 0;
}

void agg_hold_release(struct agg_gen_ifd *g)
{
	if (g->agg_hold_callout == nullptr)
		return;
	// Giant is held here: an expiry waiting for it is skipped, and a drain
	// would wait for it for ever.
	callout_stop(g->agg_hold_callout);
	free(g->agg_hold_callout, M_DEVBUF);
	g->agg_hold_callout = nullptr;
	g->agg_hold_running = 0;
}

void agg_bundlestate_ifd_change(struct ifd_t *bundle)
{
	struct agg_gen_ifd *g = agg_gen_of(bundle);
	if (g == nullptr)
		return;
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	uint8_t count = 0;
	uint64_t sum = 0;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (!member_counts(bundle, ops, md))
			return;
		count++;
		sum += md->ifd_media.ifm_speed;
	});
	const bool met = count >= g->min_links && sum >= g->min_bandwidth;
	const bool down = (bundle->ifd_flags & AGG_DOWN) != 0;
	// down and met, or up and not: a transition
	const bool change = down == met && transition_due(bundle, g, down);
	// the members recovered while going down: the expiry finds nothing to do
	if (!down && met && g->agg_hold_running)
		hold_arm(bundle, g, bundle->ifd_media.ifm_hold[1]);
	if (!change) {
		g->agg_hold_expired = 0;
		if (!down && met && sum != bundle->ifd_media.ifm_speed) {
			bundle->ifd_media.ifm_speed = sum;
			ifd_change(bundle, 4);
		} else if (sum == bundle->ifd_media.ifm_speed && media_resends_speed(bundle)) {
			ifd_change(bundle, 4);
		}
		return;
	}
	if (down) {
		bundle->ifd_flags &= ~AGG_DOWN;
		bundle->ifd_media.ifm_speed = sum;
	} else {
		bundle->ifd_flags |= AGG_DOWN;
		bundle->ifd_media.ifm_speed = 0;
	}
	peer_set_ifd_mstate_peer(bundle, nullptr, 0);
	g->agg_hold_expired = 0;
	ifd_change(bundle, 7);
	if (traced(bundle))
		log(LOG_WARNING, "bundle %s: bundle IFD state changed to %s\n", bundle->ifd_name, down ? "UP" : "DOWN");
}

void agg_bundlestate_ifd_hold_timeout(struct ifd_t *bundle)
{
	struct agg_gen_ifd *g = agg_gen_of(bundle);
	if (g == nullptr)
		return;
	g->agg_hold_running = 0;
	g->agg_hold_expired = 1;
	agg_bundlestate_ifd_change(bundle);
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		agg_bundlestate_ifl_change(nullptr, u);
}

void agg_bundlestate_ifl_change(void *notify, struct ifl_t *unit)
{
	struct ifd_t *bundle = unit != nullptr ? unit->ifl_dev : nullptr;
	struct agg_gen_ifd *g = bundle != nullptr ? agg_gen_of(bundle) : nullptr;
	struct agg_bundle *b = g != nullptr ? if_pfe_agg_get_bundle(unit) : nullptr;
	if (b == nullptr)
		return;
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	const bool tracking = ops == nullptr || ops->ifl_track_bandwidth == nullptr || ops->ifl_track_bandwidth(unit) != 0;
	uint8_t count = 0;
	uint64_t sum = 0;
	for (const struct agg_member &m : b->link) {
		const struct ifl_t *mu = m.ifl;
		if (mu == nullptr || (mu->ifl_flags & 0x3) != 0 || mu->ifl_dev == nullptr ||
		    (mu->ifl_dev->ifd_flags & AGG_MEMBER_UNUSABLE) != 0)
			continue;
		count++;
		sum += mu->ifl_bandwidth;
	}
	const bool met = count >= g->min_links && sum >= g->min_bandwidth;
	const bool down = (unit->ifl_flags & 0x1) != 0;
	// the device's hold timer decides first
	if (!g->agg_hold_running && down == met) {
		if (down)
			unit->ifl_flags &= ~0x1u;
		else
			unit->ifl_flags |= 0x1u;
		if (tracking)
			unit->ifl_bandwidth = down ? sum : 0;
		ifl_change(unit, tracking ? 0x51 : 0x11);
		if (traced(bundle))
			log(LOG_WARNING, "bundle %s.%d: bundle IFL state changed to %s\n", bundle->ifd_name,
			    (int)unit->ifl_subunit, down ? "UP" : "DOWN");
		return;
	}
	if (tracking && !down && sum != unit->ifl_bandwidth) {
		unit->ifl_bandwidth = sum;
		ifl_change(unit, 0x40);
	} else if (notify != nullptr || (is_container_ifl(unit) && media_resends_speed(bundle))) {
		ifl_change(unit, 0x10);
	}
}

void agg_linkstate_nh_change(struct ifl_t *member)
{
	struct ifl_t *unit = bundle_unit_of(member);
	struct ifd_t *md = member != nullptr ? member->ifl_dev : nullptr;
	if (unit == nullptr || md == nullptr || agg_bundle_of_member_ifd(md) != unit->ifl_dev)
		return;
	const bool add = (md->ifd_flags & AGG_MEMBER_IFL_DOWN) == 0;
	int error = 0;
	// a container unit's children are the container next hops' own
	if (!is_container_ifl(unit)) {
		if (!add)
			error = rt_pfe_nh_agg_remove_ifl(unit, member);
		else if (!rep())
			error = rt_pfe_nh_agg_add_ifl(unit, member);
	}
	if (md->ifd_media.ifm_porttype != AGG_NO_REPORT_TYPE_A && md->ifd_media.ifm_porttype != AGG_NO_REPORT_TYPE_B)
		rt_pfe_nh_agg_report_membership_change(unit);
	if (error != 0)
		log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", add ? "Add" : "Remove",
		    md->ifd_name, (int)member->ifl_subunit, unit->ifl_dev->ifd_name, (int)unit->ifl_subunit, error);
}

void aggr_linkstate_ifd_change(struct ifd_t *member)
{
	struct ifd_t *bundle = agg_bundle_of_member_ifd(member);
	if (bundle == nullptr)
		return;
	agg_bundlestate_ifd_change(bundle);
	for (struct ifl_t *u = ifl_findnext(member, nullptr); u != nullptr; u = ifl_findnext(member, u)) {
		// only the member units follow the link's speed
		if (bundle_unit_of(u) == nullptr)
			continue;
		u->ifl_bandwidth = member->ifd_media.ifm_speed;
	}
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		agg_bundlestate_ifl_change(nullptr, u);
	for (struct ifl_t *u = ifl_findnext(member, nullptr); u != nullptr; u = ifl_findnext(member, u))
		if (bundle_unit_of(u) != nullptr)
			agg_linkstate_nh_change(u);
}

struct ifd_t *agg_get_an_up_link(struct ifd_t *bundle, const uint32_t *unit, int any)
{
	struct ifd_t *found = nullptr;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (found != nullptr)
			return;
		if (any) {
			if ((md->ifd_devflags & AGG_DEVFLAG_PRESENT) != 0 && (md->ifd_flags & AGG_ANY_HARD_DOWN) == 0)
				found = md;
			return;
		}
		if ((md->ifd_flags & AGG_MEMBER_UNUSABLE) != 0)
			return;
		struct ifl_t *u = unit != nullptr ? ifl_find(md, *unit) : ifl_findnext(md, nullptr);
		if (u != nullptr && (u->ifl_flags & AGG_MEMBER_IFL_DOWN) == 0)
			found = md;
	});
	return found;
}

struct ifd_t *agg_get_active_link(struct ifd_t *bundle)
{
	struct agg_gen_ifd *g = agg_gen_of(bundle);
	return g != nullptr && g->agg_bundle_kind == AGG_BUNDLE_KIND_RLT ? rlt_get_active_link(bundle) : nullptr;
}

struct ifd_t *agg_get_forwarding_link(struct ifd_t *bundle, void *, int any)
{
	struct agg_gen_ifd *g = agg_gen_of(bundle);
	if (g != nullptr && g->link_protection != 0)
		if (struct ifd_t *active = agg_get_active_link(bundle))
			return active;
	return agg_get_an_up_link(bundle, nullptr, any);
}

struct ifd_t *agg_get_a_link(struct ifd_t *bundle)
{
	struct ifd_t *first = nullptr;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (first == nullptr)
			first = md;
	});
	return first;
}

int if_pfe_agg_ttp_output(struct ifd_t *bundle, struct mbuf *m)
{
	struct ifd_t *member = agg_get_forwarding_link(bundle, nullptr, 0);
	if (member == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	struct ifl_t *unit = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (unit != nullptr && unit->ifl_dev != bundle)
		unit = nullptr;
	// A frame the Ethernet layer built for the bundle goes out whole.
	if ((m->m_flags & TTP_MF_L3) == 0)
		m->m_flags |= TTP_MF_FRAME;
	const uint32_t bytes = (m->m_flags & M_PKTHDR) != 0 ? (uint32_t)m->m_pkthdr.len : 0;
	int error = if_pfe_ttp_output(member, m);
	if (error == 0 && unit != nullptr && !ifl_is_stacked(unit))
		ae_incr_local_output_stats(unit, member, bytes);
	return error;
}
