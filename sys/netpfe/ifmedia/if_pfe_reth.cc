// Redundant-Ethernet bundles ("reth" followed by the bundle number): an
// aggregated-Ethernet bundle of a two-chassis cluster whose members sit on
// both chassis and of which only those of the chassis its redundancy
// state names carry. When the active side loses a member while the other
// chassis is present, the bundle holds its old members for 11 seconds
// (the hold timer) before letting them go.
//
// Locks: Giant (the interface requests, the member link reports and the
// hold timer's callout).
#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_reth.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/net/ifreq/if_req.h"
#include "schema/info.h"

namespace {

struct reth_ifd {
	struct ae_ifd ae;
	uint8_t reth_enable;        // the chassis rules apply
	uint8_t reth_vsd_num;       // redundancy group (item 197)
	uint8_t reth_state;         // active chassis: 1, 2, 0 none (item 198)
	uint8_t reth_state_valid;   // an item 198 arrived
	struct callout_handle reth_hold_timer;
	bool reth_hold_armed;
};

// A bundle unit's record: the plain one, then the unit's group and state
// (the master's, on a replica).
struct reth_ifl_config {
	struct agg_bundle agg;
	uint8_t reth_ifl_vsd_num;
	uint8_t reth_ifl_state;
};

constexpr uint32_t RETH_HOLD_SECS = 11;
constexpr uint8_t AEC_LP_HELD = 0x04;

} // namespace

extern const struct ae_ifd_ops reth_ae_ifd_ops;

namespace {

struct reth_ifd *reth_of(struct ifd_t *ifd)
{
	struct ae_ifd *d = ae_ifd_of(ifd);
	return d != nullptr && (d->aeifd_flavour & AE_FLAVOUR_RETH) != 0 && d->aeops == &reth_ae_ifd_ops
	    ? reinterpret_cast<struct reth_ifd *>(d)
	    : nullptr;
}

bool rep() { return if_platform()->is_rep != 0; }

// The unit's record, when it was made as a redundant-Ethernet one.
struct reth_ifl_config *reth_unit_of(struct ifl_t *unit)
{
	struct agg_bundle *b = unit != nullptr ? if_pfe_agg_get_bundle(unit) : nullptr;
	return b != nullptr && b->rec_len >= sizeof(struct reth_ifl_config) ? reinterpret_cast<struct reth_ifl_config *>(b)
									     : nullptr;
}

const char *event_name(int event)
{
	switch (event) {
	case AE_CIFF_ADD:
		return "AE_CIFF_ADD";
	case AE_CIFD_UP:
		return "AE_CIFD_UP";
	case AE_CIFD_DOWN:
		return "AE_CIFD_DOWN";
	case AE_CIFF_DELETE:
		return "AE_CIFF_DELETE";
	case RETH_EV_STATE:
		return "RETH_EV_STATE";
	case RETH_EV_HOLD_EXPIRED:
		return "RETH_EV_HOLD_EXPIRED";
	default:
		return "UNKNOWN";
	}
}

// The cluster chassis of a member: that of the FPC its name gives.
int reth_chassis(struct ifd_t *member) { return nmchassis_global_fpc_slot_to_chassis_id(reth_get_fpc(member)); }

// Whether a chassis other than this one is present (bit n-1 for chassis n).
bool other_chassis_present()
{
	const int local = nmchassis_get_local_chassis_id();
	uint64_t mask = nmchassis_get_chassis_presence_mask();
	if (local >= 1 && local <= 64)
		mask &= ~(1ull << (local - 1));
	return mask != 0;
}

// The member's activity by the bundle's state: active when its chassis is
// the one the state names and its link may carry. False when the state is
// none the bundle knows.
bool reth_activate(struct reth_ifd *r, struct ae_cifd_t *port, struct ifd_t *member, int chassis)
{
	port->lp_flags &= (uint8_t)~AEC_LP_ACTIVE;
	switch (r->reth_state) {
	case 0:
		return true;
	case 1:
	case 2:
		if (chassis == r->reth_state && ae_check_if_link_up(member))
			port->lp_flags |= AEC_LP_ACTIVE;
		return true;
	default:
		log(LOG_ERR, "%s: %s reth_state is unknown (%d)", __func__, r->ae.ifd.ifd_name, (int)r->reth_state);
		return false;
	}
}

void hold_timeout(void *arg) { if_pfe_reth_hold_timeout(static_cast<struct ifd_t *>(arg)); }

// Parked records (members that left while the bundle held) go with the hold.
void reth_release_parked(struct reth_ifd *r)
{
	for (struct ae_cifd_t *&p : r->ae.lacp.member)
		if (p != nullptr && p->link->aec_ifd == nullptr)
			lacp_member_remove(p);
}

} // namespace

int reth_get_fpc(struct ifd_t *member)
{
	if (member == nullptr)
		return -1;
	char digits[IFD_NAMELEN];
	uint32_t n = 0;
	const char *name = member->ifd_name;
	const size_t len = strnlen(name, IFD_NAMELEN);
	for (size_t i = 3; i < len && name[i] != '/'; i++) {
		if (i >= 59) {
			log(LOG_ERR, "Something wrong with the fpc number in theinterface name %s\n", name);
			return -1;
		}
		digits[n++] = name[i];
	}
	digits[n] = 0;
	return (int)strtol(digits, nullptr, 10);
}

namespace {
int reth_port_event(struct reth_ifd *r, struct ae_cifd_t *port, struct ifd_t *member, int event);
} // namespace

int if_pfe_reth_handle_event(struct ifd_t *member, int event)
{
	if (member == nullptr) {
		log(LOG_ERR, "%s: ifd NULL, event %s\n", __func__, event_name(event));
		return 0;
	}
	struct ifd_t *bundle = ae_parent_of(member);
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr) {
		log(LOG_DEBUG, "%s: ifd %s is not part of aggr ifd, event %s\n", __func__, member->ifd_name, event_name(event));
		return 0;
	}
	struct ae_cifd_t *port = lacp_member_find(&r->ae.lacp, member);
	if (port == nullptr)
		return 0;
	return reth_port_event(r, port, member, event);
}

namespace {

int reth_port_event(struct reth_ifd *r, struct ae_cifd_t *port, struct ifd_t *member, int event)
{
	struct ifd_t *bundle = &r->ae.ifd;
	switch (event) {
	case AE_CIFF_ADD:
	case AE_CIFD_UP: {
		const int chassis = reth_chassis(member);
		if (chassis > 2) {
			log(LOG_ERR, " Wrong chassis %d for interface based on fpc %s", chassis, member->ifd_name);
			return 0;
		}
		reth_activate(r, port, member, chassis);
		break;
	}
	case AE_CIFD_DOWN:
	case AE_CIFF_DELETE:
		if (!ae_cifd_active(port))
			break;
		port->lp_flags &= (uint8_t)~AEC_LP_ACTIVE;
		if (!other_chassis_present())
			return 0;
		port->lp_flags |= AEC_LP_HELD;
		if (!r->reth_hold_armed) {
			if (rep() || r->reth_enable == 0)
				return 0;
			r->reth_hold_timer = timeout(hold_timeout, bundle, (int)(RETH_HOLD_SECS * (uint32_t)hz));
			r->reth_hold_armed = true;
		}
		break;
	default:
		log(LOG_ERR, "%s: Unrecognized event %d\n", __func__, event);
		break;
	}
	if (!r->reth_hold_armed)
		return 0;
	// Held: the member's units follow its link now; members that cannot
	// carry leave the aggregate next hops only when the hold ends.
	if (use_agg_nh != 0 && event != AE_CIFF_DELETE)
		ae_walk_units(member, ae_linkstate_nh_change);
	ae_walk_units(bundle, if_pfe_ae_chk_nexthops);
	return -1;
}

} // namespace

void if_pfe_reth_handle_bundle_event(struct ifd_t *bundle, int event)
{
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr) {
		log(LOG_ERR, "%s: ae_ifd NULL, event %s\n", __func__, event_name(event));
		return;
	}
	if (event != RETH_EV_STATE && event != RETH_EV_HOLD_EXPIRED) {
		log(LOG_ERR, "%s: Unrecognized event %d\n", __func__, event);
		return;
	}
	// The expiry cleared the armed flag before raising its event: it ends
	// a hold too.
	const bool was_holding = r->reth_hold_armed || event == RETH_EV_HOLD_EXPIRED;
	if (r->reth_hold_armed)
		if_pfe_reth_stop_hold_timer(bundle);
	for (struct ae_cifd_t *p : r->ae.lacp.member) {
		struct ifd_t *md = p != nullptr ? p->link->aec_ifd : nullptr;
		if (md == nullptr)
			continue;
		if (was_holding)
			p->lp_flags &= (uint8_t)~AEC_LP_HELD;
		const int chassis = reth_chassis(md);
		if (chassis > 2) {
			log(LOG_ERR, " Wrong chassis %d for interface %s", chassis, md->ifd_name);
			return;
		}
		if (r->reth_enable != 0)
			reth_activate(r, p, md, chassis);
	}
	ae_bundlestate_ifd_change(bundle);
	// The weights held back while the bundle held go out now.
	if (was_holding)
		if_pfe_agg_weights_changed(bundle);
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		ae_bundlestate_ifl_change(nullptr, u);
	if (!was_holding)
		return;
	// The hold is over: members that cannot carry leave the next hops, and
	// the records of members that left go.
	if (use_agg_nh != 0)
		for (struct ae_cifd_t *p : r->ae.lacp.member) {
			struct ifd_t *md = p != nullptr ? p->link->aec_ifd : nullptr;
			for (struct ifl_t *u = md != nullptr ? ifl_findnext(md, nullptr) : nullptr; u != nullptr;
			     u = ifl_findnext(md, u))
				ae_linkstate_nh_delete(u);
		}
	reth_release_parked(r);
}

void if_pfe_reth_hold_timeout(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr || r->reth_enable == 0)
		return;
	r->reth_hold_armed = false;
	if (!rep())
		if_pfe_reth_handle_bundle_event(bundle, RETH_EV_HOLD_EXPIRED);
}

void if_pfe_reth_stop_hold_timer(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr || r->reth_enable == 0 || !r->reth_hold_armed)
		return;
	untimeout(hold_timeout, bundle, r->reth_hold_timer);
	r->reth_hold_armed = false;
}

bool if_pfe_reth_hold_armed(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	return r != nullptr && r->reth_hold_armed;
}

// A member joined: its record, then its first activity.
int reth_add_cifd_to_pifd(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *member_unit)
{
	if (int e = ae_add_cifd_to_pifd(bundle, member, member_unit))
		return e;
	struct reth_ifd *r = reth_of(bundle);
	if (r != nullptr && r->reth_enable != 0)
		(void)if_pfe_reth_handle_event(member, AE_CIFF_ADD);
	return 0;
}

void if_pfe_reth_ifl_config_add(struct ifl_t *unit)
{
	if (struct reth_ifl_config *c = reth_unit_of(unit)) {
		c->reth_ifl_vsd_num = 0;
		c->reth_ifl_state = 0;
	}
}

uint32_t reth_ifl_config_alloc_add(struct ifd_t *) { return sizeof(struct reth_ifl_config); }

// Items 197 and 198 of a bundle unit's information: the unit's own, or,
// before it has a group, the bundle's.
int reth_agg_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b)
{
	struct reth_ifd *r = reth_of(bundle);
	struct reth_ifl_config *c = reth_unit_of(unit);
	if (r == nullptr || r->reth_enable == 0 || c == nullptr)
		return 0;
	if (c->reth_ifl_vsd_num == 0) {
		c->reth_ifl_vsd_num = r->reth_vsd_num;
		c->reth_ifl_state = r->reth_state;
	}
	rts_msg_info_rec *g = b->add(b->ctx, RETH_ITEM_VSD_NUM);
	if (g == nullptr)
		return ENOMEM;
	g->u.if_pfe_ae_reth_vsd_num.vsd_num = c->reth_ifl_vsd_num;
	rts_msg_info_rec *s = b->add(b->ctx, RETH_ITEM_STATE);
	if (s == nullptr)
		return ENOMEM;
	s->u.if_pfe_ae_reth_state.reth_state = c->reth_ifl_state;
	return 0;
}

bool if_pfe_reth_unit_items(struct ifl_t *unit, uint8_t *vsd_num, uint8_t *state)
{
	struct reth_ifl_config *c = reth_unit_of(unit);
	if (c == nullptr)
		return false;
	*vsd_num = c->reth_ifl_vsd_num;
	*state = c->reth_ifl_state;
	return true;
}

bool if_pfe_reth_lacp_detached(struct ifd_t *member)
{
	struct reth_ifd *r = reth_of(ae_parent_of(member));
	if (r == nullptr || r->reth_state_valid == 0)
		return false;
	if ((member->ifd_flags & 0x0b) != 0)
		return true;
	return if_pfe_reth_handle_event(member, AE_CIFD_DOWN) != 0;
}

bool if_pfe_reth_counts_active_only(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	return r != nullptr && r->reth_enable != 0;
}

uint8_t if_pfe_reth_state(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	return r != nullptr ? r->reth_state : 0;
}

uint8_t if_pfe_reth_vsd_num(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	return r != nullptr ? r->reth_vsd_num : 0;
}

namespace {

// A member's link changed: it is re-activated, or, going down, may start
// the hold.
void reth_linkstate_ifd_change(struct ifd_t *member)
{
	struct reth_ifd *r = reth_of(ae_parent_of(member));
	if (r == nullptr || r->reth_enable == 0)
		return;
	const bool up = (member->ifd_flags & 0x0b) == 0;
	(void)if_pfe_reth_handle_event(member, up ? AE_CIFD_UP : AE_CIFD_DOWN);
}

// A member's record is to go: while the bundle holds, it stays (parked).
int reth_delete_cifd_from_pifd(struct ifd_t *bundle, struct ae_cifd_t *port)
{
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr || r->reth_enable == 0 || port == nullptr || port->link->aec_ifd == nullptr)
		return 0;
	// The member has already left the bundle's units: by its record.
	if (reth_port_event(r, port, port->link->aec_ifd, AE_CIFF_DELETE) != 0)
		return 1;
	return 0;
}

// The member carrying the bundle's host packets: an active one.
struct ifd_t *reth_get_forwarding_link(struct ifd_t *bundle)
{
	struct reth_ifd *r = reth_of(bundle);
	return r != nullptr && r->reth_enable != 0 ? ae_get_active_link(bundle) : nullptr;
}

// The member's activity after the bundle's LACP options changed.
int reth_update_child_link_active_state(struct ifd_t *member)
{
	if (member == nullptr) {
		log(LOG_ERR, "%s: ifd NULL\n", __func__);
		return -1;
	}
	struct ifd_t *bundle = ae_parent_of(member);
	struct reth_ifd *r = reth_of(bundle);
	if (bundle == nullptr) {
		log(LOG_ERR, "%s: ifd %s is not part of aggr ifd\n", __func__, member->ifd_name);
		return -1;
	}
	if (r == nullptr || r->reth_state_valid == 0)
		return 0;
	struct ae_cifd_t *port = lacp_member_find(&r->ae.lacp, member);
	if (port == nullptr) {
		log(LOG_ERR, "%s: Error!!, aec_ifd not set!!, ifd %s, aggifd %s\n", __func__, member->ifd_name,
		    bundle->ifd_name);
		return -1;
	}
	const int chassis = reth_chassis(member);
	if (chassis > 2) {
		log(LOG_ERR, " Wrong chassis %d for interface %s\n", chassis, member->ifd_name);
		return -1;
	}
	const unsigned was = ae_cifd_active(port) ? 1 : 0;
	reth_activate(r, port, member, chassis);
	log(LOG_DEBUG, "---8023ad--%s-:ifd=%s pidf=%s chassis_id=%u aec_active: %u -> %u\n", __func__, member->ifd_name,
	    bundle->ifd_name, (unsigned)chassis, was, ae_cifd_active(port) ? 1u : 0u);
	return 0;
}

// Items 197 (redundancy group) and 198 (active chassis): one octet, then
// three zero octets.
int reth_ifdconfig_tlv(uint32_t type, struct ifd_t *bundle, const uint8_t *tlv, const struct if_info_item *item)
{
	if (type != RETH_ITEM_VSD_NUM && type != RETH_ITEM_STATE)
		return 0;
	struct reth_ifd *r = reth_of(bundle);
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	if (r == nullptr || v == nullptr || len < 1)
		return EINVAL;
	if (type == RETH_ITEM_VSD_NUM) {
		// The units' aggregate next hops follow the new group.
		if (r->reth_vsd_num != v[0]) {
			r->reth_vsd_num = v[0];
			ae_walk_units(bundle, if_pfe_ae_chk_nexthops);
		}
		return 0;
	}
	r->reth_enable = 1;
	r->reth_state = v[0];
	r->reth_state_valid = 1;
	if_pfe_reth_handle_bundle_event(bundle, RETH_EV_STATE);
	return 0;
}

// A replica's unit takes the master's group and state from the unit's
// items (one octet each); a short item is refused.
int reth_ifl_tlv_config(struct ifd_t *, struct ifl_t *unit, const struct ifd_req *req, int op)
{
	if ((op != IFR_ADD && op != IFR_CHANGE) || !rep() || req == nullptr)
		return 0;
	struct reth_ifl_config *c = reth_unit_of(unit);
	if (c == nullptr)
		return 0;
	bool any = false;
	for (uint32_t i = 0; i < req->nitems; i++) {
		const struct if_info_item *it = &req->items[i];
		if (it->type != RETH_ITEM_VSD_NUM && it->type != RETH_ITEM_STATE)
			continue;
		const uint8_t *v = nullptr;
		uint32_t len = 0;
		if_pfe_tlv_value(nullptr, it, &v, &len);
		if (v == nullptr || len < 1 || it->by_ref)
			return EINVAL;
		(it->type == RETH_ITEM_VSD_NUM ? c->reth_ifl_vsd_num : c->reth_ifl_state) = v[0];
		any = true;
	}
	if (any)
		ifl_change(unit, 16);
	return 0;
}

// Items 197 and 198 of the bundle's device information.
uint32_t reth_devinfo(struct ifd_t *bundle, uint8_t *area)
{
	struct reth_ifd *r = reth_of(bundle);
	if (r == nullptr || r->reth_enable == 0)
		return 0;
	if (area != nullptr) {
		const uint8_t values[2] = { r->reth_vsd_num, r->reth_state };
		const uint16_t types[2] = { RETH_ITEM_VSD_NUM, RETH_ITEM_STATE };
		for (int i = 0; i < 2; i++) {
			struct reth_item_tlv t = {};
			t.type = types[i];
			t.len = sizeof(t);
			t.value = values[i];
			memcpy(area + i * sizeof(t), &t, sizeof(t));
		}
	}
	return 2 * sizeof(struct reth_item_tlv);
}

int reth_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *r = static_cast<struct reth_ifd *>(malloc(sizeof(struct reth_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	callout_handle_init(&r->reth_hold_timer);
	r->ae.ifd.ifd_lag_ops = &reth_lag_ifd_ops;
	r->ae.aeops = &reth_ae_ifd_ops;
	// Set first: the add's own items may carry the bundle's state.
	r->ae.aeifd_flavour = AE_FLAVOUR_RETH;
	r->reth_enable = 1;
	return ae_generic_ifd_add(&r->ae, name, len, varg);
}

struct ifd_add_entry ifd_reth_add;

int reth_initialize(void)
{
	strlcpy(ifd_reth_add.name, "reth", sizeof(ifd_reth_add.name));
	ifd_reth_add.add = reth_ifd_add;
	// The bundles' IF Management rows are the aggregated-Ethernet module's.
	ifd_add_register(&ifd_reth_add);
	return 0;
}

} // namespace

const struct ae_ifd_ops reth_ae_ifd_ops = {
	.ifl_tlv_config = reth_ifl_tlv_config,
	.ifdconfig_tlv = reth_ifdconfig_tlv,
	.devinfo = reth_devinfo,
	.linkstate_ifd_change = reth_linkstate_ifd_change,
	.get_forwarding_link = reth_get_forwarding_link,
	.ifdupdate = nullptr,
	.update_child_link_active_state = reth_update_child_link_active_state,
	.delete_cifd_from_pifd = reth_delete_cifd_from_pifd,
};

int if_reth_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_reth", event, arg); }
moduledata_t if_reth_mod = { "if_reth", if_reth_modevent, reinterpret_cast<void *>(reth_initialize) };
DECLARE_MODULE(if_reth, if_reth_mod, 0x7000000, 0xfffffff);
