// Link protection of aggregated-Ethernet bundles. Pair protection: of a
// primary and a backup member one is active; the backup waits 10 seconds
// for the primary before it takes over alone. Subgroup protection: of two
// named groups of members the selection makes one active, every member in
// it active. A member that is not active gets the bundle's backup
// treatment (accept data, discard data, or held down). Only active members
// count for the bundle and carry its host packets.
//
// Locks: Giant (the interface model); the active timer runs under it.
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"

#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/pfe_opts.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The value 0x0b covers three flag bits, 0x1, 0x2 and 0x8. A hold sets 0x3 of them in
// if_pfe_set_backup_link_state, release_hold clears all three, and ae_get_active_link takes a
// member for up when none of them is set.
constexpr uint32_t MEMBER_DOWN_BITS = 0x0b;
constexpr uint32_t LP_CHANGE = 0x2001;   // flags and the member's link-protection state

bool rep(void) { return if_platform()->is_rep != 0; }

bool active(const struct ae_cifd_t *p) { return (p->lp_flags & AEC_LP_ACTIVE) != 0; }
void set_active(struct ae_cifd_t *p, bool on)
{
	// Other bits of lp_flags, such as AEC_LP_CD_TO_ATTACHED, must survive, so one bit is changed
	// in place. The bit alone reports nothing: the caller follows up with ifd_change where the
	// change has to be told.
	p->lp_flags = on ? (uint8_t)(p->lp_flags | AEC_LP_ACTIVE) : (uint8_t)(p->lp_flags & ~AEC_LP_ACTIVE);
}

// The member table has empty slots, and loops over it pass their entries here unchecked. A null
// answer covers an empty slot, a port without a link record and a link without an interface alike,
// so one test of the result is enough before port->link is used.
struct ifd_t *member_of(const struct ae_cifd_t *p) { return p != nullptr && p->link != nullptr ? p->link->aec_ifd : nullptr; }

struct ae_ifd *bundle_of_port(const struct ae_cifd_t *p)
{
	return p != nullptr && p->aggr != nullptr ? ae_ifd_of(p->aggr->ifd) : nullptr;
}

bool port_link_up(struct ae_cifd_t *p)
{
	struct ifd_t *md = member_of(p);
	return md != nullptr && ae_check_if_link_up(md);
}

// The member's Ethernet record keeps whether its received traffic is taken.
void set_rcv_accept(struct ifd_t *md, bool accept)
{
	// A member without an Ethernet record is passed over silently. The stored byte is the inverse
	// of the argument, so accept=true gives 0. Nothing is reported from here; callers call
	// ifd_change themselves.
	if (struct if_pfe_ge_softc *sc = md != nullptr ? if_pfe_ge_softc_of(md) : nullptr)
		sc->lp_rcv_discard = accept ? 0 : 1;
}

// Held down as a backup while its link is up.
bool held_down(const struct ae_cifd_t *p)
{
	// Both bits matter. With LAGC_HELD_DOWN and LAGC_DCD_DOWN set together the link itself is
	// down, the answer is false, and nobody clears the member's down bits on the strength of
	// lifting a hold. The port must have a link record.
	const uint8_t f = p->link->lagc_link_flags;
	return (f & LAGC_HELD_DOWN) != 0 && (f & LAGC_DCD_DOWN) == 0;
}

// Forgets the hold and clears the down bits it caused. Call it only when held_down() is true,
// since it would otherwise wipe the down bits of a link that really is down. The caller reports
// the change with 0x2 among the ifd_change bits.
void release_hold(struct ae_cifd_t *p, struct ifd_t *md)
{
	p->link->lagc_link_flags &= (uint8_t)~LAGC_HELD_DOWN;
	md->ifd_flags &= ~MEMBER_DOWN_BITS;
}

// Every member unit's bundle family goes to the engines again.
void send_iffchg(struct ifd_t *md) { ae_walk_units(md, if_pfe_ae_send_iffchg); }

void send_mnh_chg(struct ifd_t *bundle) { ae_walk_units(bundle, if_pfe_ae_send_mnh_chg); }

} // namespace

const char *link_prot_state_to_str(uint32_t state)
{
	switch (state) {
	case LINK_PROT_STATE_WAIT_FOR_PRIMARY:
		return "LINK_PROT_STATE_WAIT_FOR_PRIMARY";
	case LINK_PROT_STATE_PRIMARY_ACTIVE:
		return "LINK_PROT_STATE_PRIMARY_ACTIVE";
	case LINK_PROT_STATE_BACKUP_ACTIVE:
		return "LINK_PROT_STATE_BACKUP_ACTIVE";
	case LINK_PROT_STATE_NONE_ACTIVE:
		return "LINK_PROT_STATE_NONE_ACTIVE";
	default:
		return "INVALID";
	}
}

const char *ae_evid_to_name(int event)
{
	switch (event) {
	case AE_EV_RESET:
		return "";
	case AE_CIFF_ADD:
		return "AE_CIFF_ADD";
	case AE_CIFD_UP:
		return "AE_CIFD_UP";
	case AE_CIFD_DOWN:
		return "AE_CIFD_DOWN";
	case AE_CIFD_DELETE:
		return "AE_CIFD_DELETE";
	case AE_CIFF_DELETE:
		return "AE_CIFF_DELETE";
	case AE_REQUEST_SWITCH:
		return "AE_REQUEST_SWITCH";
	case AE_REQUEST_REVERT:
		return "AE_REQUEST_REVERT";
	case AE_CIFD_ADD:
		return "AE_CIFD_ADD";
	default:
		return "UNKNOWN";
	}
}

bool ae_subgroups_active(const struct ae_ifd *d)
{
	// Slot 0 alone decides between subgroup mode and pair mode. That holds because
	// ae_activate_link_protection_subgroup leaves both slots filled or both empty.
	return d != nullptr && d->aeifd_lp_subgroups[0] != nullptr;
}

// Run this after the active bits and the protection state have been settled. The bundle is
// recomputed first, then its units, and the units' next hops are checked last.
void ae_lp_reevaluate(struct ifd_t *bundle)
{
	ae_bundlestate_ifd_change(bundle);
	ae_walk_units(bundle, [](struct ifl_t *u) { ae_bundlestate_ifl_change(nullptr, u); });
	ae_walk_units(bundle, if_pfe_ae_chk_nexthops);
}

// Gives slots in lacp.member, with -1 for a role nobody has; both are set to -1 before the bundle
// is looked at, so callers can test them even after the error return. If two members carry the
// same role the later slot wins: primaries in slots 1 and 4 give 4.
void get_primary_backup_ind(struct ifd_t *bundle, int *primary, int *backup)
{
	*primary = *backup = -1;
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr) {
		log(LOG_ERR, "%s: agg_ifd NULL!!\n", __func__);
		return;
	}
	for (uint32_t i = 0; i < LACP_MAX_LINKS; i++) {
		const struct ae_cifd_t *p = d->lacp.member[i];
		if (p == nullptr)
			continue;
		if (p->lp_role == AE_LP_ROLE_PRIMARY)
			*primary = (int)i;
		else if (p->lp_role == AE_LP_ROLE_BACKUP)
			*backup = (int)i;
	}
}

// Ends the backup treatment of a member. Received traffic is accepted again in either case, but 1
// is returned only if a hold was lifted, and callers then add 0x2 to their ifd_change. Nothing is
// reported here.
int if_pfe_reset_backup_link_state(struct ae_cifd_t *port)
{
	struct ifd_t *md = member_of(port);
	if (md == nullptr)
		return 0;
	set_rcv_accept(md, true);
	if (!held_down(port))
		return 0;
	log(LOG_DEBUG, "%s: reset bkp link down state for ifd=%s\n", __func__, md->ifd_name);
	release_hold(port, md);
	return 1;
}

// Applies the bundle's configured treatment to a member that is not active, and reports it. It
// does not look at the active bit itself, so callers must choose the port. It may be called
// repeatedly for the same port.
void if_pfe_set_backup_link_state(struct ae_cifd_t *port)
{
	struct ae_ifd *d = bundle_of_port(port);
	struct ifd_t *md = member_of(port);
	if (d == nullptr || md == nullptr)
		return;
	switch (d->lp_backup_state) {
	case AE_LP_BKP_DISCARD: {
		log(LOG_DEBUG, "%s: discard-data knob set for bkp, drop rcv chnl traffic for ifd=%s\n", __func__,
		    md->ifd_name);
		set_rcv_accept(md, false);
		// A member may still be held from an earlier down setting. Discarding needs the link up,
		// so the hold is lifted, and the report is 3 instead of 1 because the down bits changed
		// along with the receive setting.
		const bool released = held_down(port);
		if (released)
			release_hold(port, md);
		ifd_change(md, released ? 3 : 1);
		break;
	}
	case AE_LP_BKP_DOWN:
		log(LOG_DEBUG, "%s: down knob set for bkp, mark link down for ifd=%s\n", __func__, md->ifd_name);
		// The down bits are set and reported once: a link already down, or a member already marked
		// by an earlier call, is left as it is.
		if ((port->link->lagc_link_flags & LAGC_DCD_DOWN) == 0 && (md->ifd_flags & 0x1) == 0) {
			md->ifd_flags |= 0x3;
			ifd_change(md, 2);
		}
		// The hold is noted even when the link is already down. When that link later comes up,
		// ae_lp_member_link_change finds the bit and keeps the member down.
		port->link->lagc_link_flags |= LAGC_HELD_DOWN;
		break;
	case AE_LP_BKP_ACCEPT: {
		log(LOG_DEBUG, "%s: accept-data knob set for bkp, accept rcv chnl traffic for ifd=%s\n", __func__,
		    md->ifd_name);
		const int released = if_pfe_reset_backup_link_state(port);
		ifd_change(md, released ? 3 : 1);
		break;
	}
	default:
		break;
	}
}

// Brings the members that are not active in line with a changed backup setting. Active members
// keep carrying untouched.
void if_pfe_ae_handle_bkp_state_change(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr && member_of(p) != nullptr && !active(p))
			if_pfe_set_backup_link_state(p);
}

// Takes the active bit from the partner of the given port and gives the partner the backup
// treatment. The protection state is compared but not changed, so it must already name the given
// port's role. Without both a primary and a backup in the table nothing happens.
void if_pfe_ae_deactivate_o_link(struct ifd_t *bundle, struct ae_cifd_t *port)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || port == nullptr)
		return;
	const bool traced = (if_pfe_trace_flags(bundle) & IF_PFE_TRACE_CONFIG) != 0;
	int pi = -1, bi = -1;
	get_primary_backup_ind(bundle, &pi, &bi);
	if (pi == -1 || bi == -1) {
		if (traced)
			log(LOG_DEBUG, "%s: Neither primary nor backup found!!\n", __func__);
		return;
	}
	const bool primary = port->lp_role == AE_LP_ROLE_PRIMARY;
	if (!primary && port->lp_role != AE_LP_ROLE_BACKUP)
		return;
	struct ae_cifd_t *o = d->lacp.member[primary ? bi : pi];
	if (o == nullptr || o == port || member_of(o) == nullptr)
		return;
	set_active(o, false);
	if_pfe_set_backup_link_state(o);
	if (traced) {
		if (primary)
			log(LOG_DEBUG, "%s: DEACTIVATED link  state %s\n", __func__, link_prot_state_to_str(d->aeifd_lp_state));
		else
			log(LOG_DEBUG, "%s: DEACTIVATED link %s state \n", __func__, link_prot_state_to_str(d->aeifd_lp_state));
	}
	const uint8_t want = primary ? LINK_PROT_STATE_PRIMARY_ACTIVE : LINK_PROT_STATE_BACKUP_ACTIVE;
	if (d->aeifd_lp_state != want)
		log(LOG_ERR, "%s: STATE %s MISMATCH with active link!!!!\n", __func__,
		    link_prot_state_to_str(d->aeifd_lp_state));
}

// ---- the active timer ----

void if_pfe_ae_lp_start_active_timer(struct ifd_t *bundle)
{
	// Arms the wait for the primary. The state must already be LINK_PROT_STATE_WAIT_FOR_PRIMARY,
	// or subgroups must exist, otherwise the call does nothing; callers therefore set the state
	// first.
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || d->link_protect == 0 ||
	    (d->aeifd_lp_state != LINK_PROT_STATE_WAIT_FOR_PRIMARY && !ae_subgroups_active(d)))
		return;
	// A running timer is cancelled first, because the next assignment overwrites the handle that
	// untimeout needs. The wait then starts again at its full length.
	if (d->aeifd_lp_timer_armed)
		if_pfe_ae_lp_stop_active_timer(bundle, 1);
	// timeout() counts in ticks, so seconds are multiplied by hz: 10 seconds at hz 1000 are 10000
	// ticks.
	d->aeifd_lp_timer = timeout(if_pfe_active_link_timeout, d, (int)(AE_LP_ACTIVE_SECS * (uint32_t)hz));
	d->aeifd_lp_timer_armed = true;
	log(LOG_DEBUG, "%s Starting timer on %s\n", __func__, bundle->ifd_name);
}

void if_pfe_ae_lp_stop_active_timer(struct ifd_t *bundle, int force)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || !d->aeifd_lp_timer_armed)
		return;
	// Without force the timer is stopped only while waiting for the primary or with subgroups
	// present. A caller about to change the state or free the subgroups must therefore stop the
	// timer before it does so.
	if (force == 0 && d->aeifd_lp_state != LINK_PROT_STATE_WAIT_FOR_PRIMARY && !ae_subgroups_active(d))
		return;
	untimeout(if_pfe_active_link_timeout, d, d->aeifd_lp_timer);
	d->aeifd_lp_timer_armed = false;
	log(LOG_DEBUG, "%s Stopping timer on %s\n", __func__, bundle->ifd_name);
}

void if_pfe_active_link_timeout(void *arg)
{
	auto *d = static_cast<struct ae_ifd *>(arg);
	if (d == nullptr)
		return;
	// The callout has fired, so its handle is spent. Clearing the mark first keeps a later start
	// or stop in this same pass from calling untimeout on it.
	d->aeifd_lp_timer_armed = false;
	// An expiry after protection was switched off ends here and leaves the state alone.
	if (d->link_protect == 0)
		return;
	struct ifd_t *bundle = &d->ifd;
	// LINK_PROT_STATE_NONE_ACTIVE is what lets the forced up event below activate the backup; in
	// the waiting state a forced backup event would change nothing.
	d->aeifd_lp_state = LINK_PROT_STATE_NONE_ACTIVE;
	if (rep())
		return;
	if (ae_subgroups_active(d)) {
		log(LOG_DEBUG, "%s: Active timer expired on %s, re-run the AE link-protection subgrp algo\n", __func__,
		    bundle->ifd_name);
		// The wait cannot start over here: the selection set the primary subgroup's state to 1
		// when it armed the timer, and it waits only while that state is 0.
		ae_algo_select_active_subgroup(bundle);
		return;
	}
	log(LOG_DEBUG, "%s Timer expired on %s\n", __func__, bundle->ifd_name);
	int pi = -1, bi = -1;
	get_primary_backup_ind(bundle, &pi, &bi);
	struct ae_cifd_t *p = pi >= 0 ? d->lacp.member[pi] : nullptr;
	struct ae_cifd_t *b = bi >= 0 ? d->lacp.member[bi] : nullptr;
	// The primary is still preferred if it is up by now. The last argument, forced, lets the
	// backup take over without another wait.
	if (p != nullptr && port_link_up(p))
		if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_UP, 1);
	else if (b != nullptr && port_link_up(b))
		if_pfe_ae_handle_port_event(bundle, b, AE_CIFD_UP, 1);
}

// ---- the pair machine ----

namespace {

bool up_event(int e) { return e == AE_CIFF_ADD || e == AE_CIFD_UP || e == AE_CIFD_ADD; }
// A range test, so it depends on the numeric order of the event codes. Switch and revert requests
// fall inside it: they are handled as if the active member had gone down, which hands the traffic
// to its partner.
bool down_event(int e) { return e >= AE_CIFD_DOWN && e <= AE_REQUEST_REVERT; }

// Link protection switched off: every member active again, the
// remembered one re-sent last.
void lp_reset(struct ae_ifd *d)
{
	struct ae_cifd_t *remembered = nullptr, *first = nullptr;
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = member_of(p);
		if (md == nullptr)
			continue;
		if (first == nullptr)
			first = p;
		// Members that were not active are reported here, and the last of them is reported once
		// more after the loop. If every member was active, the first one is reported instead, so a
		// bundle with members sends at least one report.
		if (!active(p)) {
			ifd_change(md, LP_CHANGE);
			remembered = p;
		}
		// The bit is cleared, not set. With link_protect at 0 ae_lp_member_flag answers 1 for a
		// member whatever its bit says.
		set_active(p, false);
		// A backup held down carries again.
		if (if_pfe_reset_backup_link_state(p))
			ifd_change(md, 2);
	}
	if (remembered == nullptr)
		remembered = first;
	if (remembered != nullptr)
		ifd_change(member_of(remembered), LP_CHANGE);
	d->aeifd_lp_state = rep() ? LINK_PROT_STATE_NONE_ACTIVE : LINK_PROT_STATE_WAIT_FOR_PRIMARY;
}

} // namespace

// Runs one event of a port through the pair's states. It settles the active bits, the state and
// the backup treatment first, and reports to members, units and bundle only if the state changed.
// The return value is 0 on every path; forced matters only for a backup coming up.
int if_pfe_ae_handle_port_event(struct ifd_t *bundle, struct ae_cifd_t *port, int event, int forced)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || port == nullptr)
		return 0;
	struct ifd_t *md = member_of(port);
	if (md == nullptr) {
		log(LOG_ERR, "%s: Error!!, aec_ifd not set!!, ifd %s, aggifd %s\n", __func__, "NONE", bundle->ifd_name);
		return 0;
	}
	int pi = -1, bi = -1;
	get_primary_backup_ind(bundle, &pi, &bi);
	if (pi == -1 && bi == -1)
		return 0;
	const bool is_primary = port->lp_role == AE_LP_ROLE_PRIMARY;
	const bool is_backup = port->lp_role == AE_LP_ROLE_BACKUP;
	struct ae_cifd_t *other = nullptr;
	// The partner is the member with the opposite role. With no partner in the table other stays
	// null and the port is handled alone; a port with neither role also gets no partner.
	const int oi = is_primary ? bi : is_backup ? pi : -1;
	if (oi != -1) {
		other = d->lacp.member[oi];
		if (other == nullptr || other == port || member_of(other) == nullptr)
			return 0;
	}
	struct ifd_t *omd = member_of(other);
	const uint8_t old = d->aeifd_lp_state;
	uint32_t extra = 0, o_extra = 0;
	if (up_event(event)) {
		// There is no preemption. If the backup is active and the primary comes up, the primary
		// gets the backup treatment and the state stays; traffic returns when the backup goes down
		// or a revert is requested.
		if (old == LINK_PROT_STATE_PRIMARY_ACTIVE || old == LINK_PROT_STATE_BACKUP_ACTIVE) {
			if (!active(port))
				if_pfe_set_backup_link_state(port);
		} else if (ae_check_if_link_up(md)) {
			if (is_primary) {
				// The timer is stopped before the state moves on: an unforced stop is ignored once
				// the state is LINK_PROT_STATE_PRIMARY_ACTIVE.
				if (old == LINK_PROT_STATE_WAIT_FOR_PRIMARY && !rep())
					if_pfe_ae_lp_stop_active_timer(bundle, 0);
				d->aeifd_lp_state = LINK_PROT_STATE_PRIMARY_ACTIVE;
				set_active(port, true);
				if (other != nullptr)
					if_pfe_set_backup_link_state(other);
			} else if (is_backup) {
				if (!forced && !rep() &&
				    (old == LINK_PROT_STATE_WAIT_FOR_PRIMARY || old == LINK_PROT_STATE_NONE_ACTIVE)) {
					// The state is set before the start call, which refuses any other state in
					// pair mode. A backup that comes up while the state is already waiting
					// restarts the timer, and the function then returns without reports because
					// the state did not change.
					d->aeifd_lp_state = LINK_PROT_STATE_WAIT_FOR_PRIMARY;
					if_pfe_ae_lp_start_active_timer(bundle);
				} else if (old == LINK_PROT_STATE_NONE_ACTIVE) {
					// Reached with forced set or on a replica, and only from
					// LINK_PROT_STATE_NONE_ACTIVE. The expired timer leads here: it sets that
					// state and then sends the backup's up event with forced at 1.
					d->aeifd_lp_state = LINK_PROT_STATE_BACKUP_ACTIVE;
					set_active(port, true);
				}
				if (active(port)) {
					if (if_pfe_reset_backup_link_state(port))
						extra |= 0x2;
					if (other != nullptr)
						if_pfe_set_backup_link_state(other);
				}
			}
			if (active(port) && other != nullptr)
				set_active(other, false);
		}
	} else if (down_event(event)) {
		// Only the loss of the active member moves the state. A backup going down while the
		// primary is active falls through without any change.
		if (active(port)) {
			set_active(port, false);
			// This stands if the partner is missing or down: nobody is active and the next primary
			// to come up takes over at once. With the partner up, the state is overwritten below,
			// so for example primary active becomes backup active without the wait.
			d->aeifd_lp_state = LINK_PROT_STATE_WAIT_FOR_PRIMARY;
			if (other != nullptr) {
				// The hold is lifted before the link test, because a held member carries down bits
				// that do not come from its link. If the hold was lifted, 0x2 joins the partner's
				// report further down.
				if (if_pfe_reset_backup_link_state(other))
					o_extra |= 0x2;
				if (ae_check_if_link_up(omd)) {
					set_active(other, true);
					if (other->lp_role == AE_LP_ROLE_PRIMARY)
						d->aeifd_lp_state = LINK_PROT_STATE_PRIMARY_ACTIVE;
					else if (other->lp_role == AE_LP_ROLE_BACKUP)
						d->aeifd_lp_state = LINK_PROT_STATE_BACKUP_ACTIVE;
					else
						set_active(other, false);
					// The member that stepped down becomes the backup, unless it is leaving the
					// bundle, where ae_lp_member_leave undoes any backup treatment.
					if (event != AE_CIFF_DELETE)
						if_pfe_set_backup_link_state(port);
				}
			}
		}
	} else {
		log(LOG_ERR, "%s: Unrecognized event %d\n", __func__, event);
		return 0;
	}
	log(LOG_DEBUG, "ifd %s (P %d, A %d), o_cifd %p\n  event %s, old_state %s, new_state %s\n", md->ifd_name,
	    is_primary ? 1 : 0, active(port) ? 1 : 0, static_cast<void *>(other), ae_evid_to_name(event),
	    link_prot_state_to_str(old), link_prot_state_to_str(d->aeifd_lp_state));
	if (other != nullptr)
		log(LOG_DEBUG, "o_cifd %s (A %d)\n", omd->ifd_name, active(other) ? 1 : 0);
	// Without a state change no member is reported and the bundle is not evaluated again. The
	// backup treatment applied above has already sent its own reports.
	if (d->aeifd_lp_state == old)
		return 0;
	ifd_change(md, LP_CHANGE | extra);
	if (omd != nullptr)
		ifd_change(omd, LP_CHANGE | o_extra);
	// The member that may now carry has its units' bundle family sent: the port itself on an up
	// event, its partner on a switch or revert. The requests also send the bundle's next hops, as
	// both links stay in the bundle.
	if (up_event(event)) {
		send_iffchg(md);
	} else if (omd != nullptr && (event == AE_REQUEST_SWITCH || event == AE_REQUEST_REVERT)) {
		send_iffchg(omd);
		send_mnh_chg(bundle);
	}
	ae_lp_reevaluate(bundle);
	return 0;
}

// For AE_EV_RESET the interface is the bundle itself; for the other events it is a member, and the
// bundle is found as its parent. A member missing from the table becomes a null port, which the
// pair machine ignores.
int if_pfe_ae_handle_event(struct ifd_t *ifd, int event, int forced)
{
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: ifd NULL, event %s\n", __func__, ae_evid_to_name(event));
		return 0;
	}
	if (event == AE_EV_RESET) {
		if (struct ae_ifd *d = ae_ifd_of(ifd)) {
			lp_reset(d);
			ae_lp_reevaluate(ifd);
		}
		return 0;
	}
	struct ifd_t *bundle = ae_parent_of(ifd);
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr) {
		log(LOG_DEBUG, "%s: ifd %s is not part of aggr ifd, event %s\n", __func__, ifd->ifd_name,
		    ae_evid_to_name(event));
		return 0;
	}
	return if_pfe_ae_handle_port_event(bundle, lacp_member_find(&d->lacp, ifd), event, forced);
}

// ---- subgroups ----

namespace {

// An empty first name matches nothing, so an unnamed second subgroup does not collect members
// whose name is empty too.
bool names_equal(const char *a, const char *b) { return a[0] != 0 && strncmp(a, b, 65) == 0; }

struct lp_subgrp *subgroup_named(struct ae_ifd *d, const char *name)
{
	for (struct lp_subgrp *g : d->aeifd_lp_subgroups)
		if (g != nullptr && names_equal(g->name, name))
			return g;
	return nullptr;
}

// Index 0 means counted nowhere, so a subgroup's index is its slot plus one. Callers make sure the
// port is not already counted in this subgroup, otherwise its link and weight would be added
// twice.
void count_in(struct lp_subgrp *g, struct ae_cifd_t *p)
{
	p->lp_sg.index = g->index;
	g->uplinks++;
	g->weight = (uint16_t)(g->weight + p->lp_weight);
}

} // namespace

// Frees both subgroups and marks the members as counted nowhere. The members' active bits and the
// timer are not touched. It also serves as the way back when an allocation fails halfway.
void ae_deactivate_link_protection_subgroup(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	for (struct lp_subgrp *&g : d->aeifd_lp_subgroups) {
		if (g != nullptr)
			free(g, M_DEVBUF);
		g = nullptr;
	}
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr)
			p->lp_sg.state = p->lp_sg.index = 0;
	log(LOG_DEBUG, "Clean AE link-protection subgrp \n");
}

// Builds the two subgroups from the stored configuration, or reuses existing ones, and counts the
// members from scratch. State 0 marks a subgroup not chosen yet, so the next selection is treated
// as the first.
void ae_activate_link_protection_subgroup(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	for (uint32_t i = 0; i < 2; i++) {
		struct lp_subgrp *&g = d->aeifd_lp_subgroups[i];
		if (g == nullptr) {
			g = static_cast<struct lp_subgrp *>(malloc(sizeof(*g), M_DEVBUF, M_NOWAIT | M_ZERO));
			if (g == nullptr) {
				// Both or neither: a lone first subgroup would count half the members.
				ae_deactivate_link_protection_subgroup(bundle);
				return;
			}
		}
		memcpy(g->name, d->lp_cfg[i].name, sizeof(g->name));
		g->name[sizeof(g->name) - 1] = 0;
		g->type = (int8_t)d->lp_cfg[i].type;
		g->index = (uint8_t)(i + 1);
		g->uplinks = 0;
		g->weight = 0;
		g->state = 0;
		log(LOG_DEBUG, "Init AE link-protection subgrp, subgrp name : %s, index: %d, Type:%d, Uplink count:%d, wgt:%d \n",
		    g->name, (int)g->index, (int)g->type, (int)g->uplinks, (int)g->weight);
	}
	bool counted = false;
	for (struct ae_cifd_t *p : d->lacp.member) {
		if (p == nullptr)
			continue;
		// The counters were just zeroed, so an index from an earlier count must go too; a member
		// that is down or belongs to no subgroup stays at 0 and is skipped by the selection.
		p->lp_sg.index = 0;
		struct lp_subgrp *g = p->lp_sg.set ? subgroup_named(d, p->lp_sg.name) : nullptr;
		struct ifd_t *md = member_of(p);
		if (g == nullptr || md == nullptr || !ae_check_if_link_up(md))
			continue;
		count_in(g, p);
		counted = true;
		log(LOG_DEBUG,
		    "Add link to AE link-protection subgrp, ifd name: %s Subgrp: %s, Type:%d, Uplink count:%d, wgt:%d \n",
		    md->ifd_name, g->name, (int)g->type, (int)g->uplinks, (int)g->weight);
	}
	if (counted)
		ae_algo_select_active_subgroup(bundle);
}

void ae_config_update_link_protection_subgroup(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	// With unchanged names the members' assignment and the counts still hold, so only the types
	// are compared and a selection follows if one differs. Any change of name rebuilds both
	// subgroups, which resets their states.
	if (ae_subgroups_active(d) && d->aeifd_lp_subgroups[1] != nullptr &&
	    strncmp(d->aeifd_lp_subgroups[0]->name, d->lp_cfg[0].name, 65) == 0 &&
	    strncmp(d->aeifd_lp_subgroups[1]->name, d->lp_cfg[1].name, 65) == 0) {
		bool changed = false;
		for (uint32_t i = 0; i < 2; i++) {
			struct lp_subgrp *g = d->aeifd_lp_subgroups[i];
			if (g->type != (int8_t)d->lp_cfg[i].type) {
				g->type = (int8_t)d->lp_cfg[i].type;
				changed = true;
			}
		}
		if (changed)
			ae_algo_select_active_subgroup(bundle);
		return;
	}
	ae_activate_link_protection_subgroup(bundle);
}

// Counts a member into or out of the subgroup it names. With run at 0 the selection is left to the
// caller, as in ae_lp_lacp_mode_switched, which runs it itself after updating the member.
void ae_update_link_protection_subgroup(struct ifd_t *bundle, struct ifd_t *member, int event, int run)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (member == nullptr)
		return;
	if (d == nullptr) {
		log(LOG_DEBUG, "%s: ifd %s is not part of aggr ifd, event %s\n", __func__, member->ifd_name,
		    ae_evid_to_name(event));
		return;
	}
	struct ae_cifd_t *p = lacp_member_find(&d->lacp, member);
	if (p == nullptr) {
		log(LOG_ERR, "%s: Error!!, cifd not set!!, ifd %s, aggifd %s\n", __func__, member->ifd_name,
		    bundle->ifd_name);
		return;
	}
	if (member_of(p) == nullptr) {
		log(LOG_ERR, "%s: Error!!, lagcifd not set!!, ifd %s, aggifd %s\n", __func__, member->ifd_name,
		    bundle->ifd_name);
		return;
	}
	if (!p->lp_sg.set) {
		log(LOG_DEBUG, "%s: Link %s is not part of AE link-protection subgrp\n", __func__, member->ifd_name);
		return;
	}
	if (d->aeifd_lp_subgroups[0] == nullptr) {
		log(LOG_ERR, "%s: Error!! Sub group is empty\n", __func__);
		return;
	}
	struct lp_subgrp *g = subgroup_named(d, p->lp_sg.name);
	if (g == nullptr)
		return;
	if (up_event(event)) {
		// The index test makes repeated up events harmless: a member already counted in this
		// subgroup is not counted again.
		if (p->lp_sg.index != g->index && ae_check_if_link_up(member)) {
			count_in(g, p);
			log(LOG_DEBUG,
			    "Add link to AE link-protection subgrp, ifd name: %s sub_grp: %s, Type:%d, Uplink count:%d, wgt:%d \n",
			    member->ifd_name, g->name, (int)g->type, (int)g->uplinks, (int)g->weight);
			if (run)
				ae_algo_select_active_subgroup(bundle);
		}
	} else if (event == AE_CIFD_DOWN || event == AE_CIFD_DELETE || event == AE_CIFF_DELETE) {
		// Counted in this subgroup (also while the selection has not yet
		// chosen: a member counted in must be counted out again).
		if (p->lp_sg.index == g->index) {
			if (active(p)) {
				set_active(p, false);
				if (!rep()) {
					ifd_change(member, LP_CHANGE);
					log(LOG_DEBUG, "Deactivate the primary link : %s in AE link-protection subgrp\n",
					    member->ifd_name);
				}
			}
			p->lp_sg.state = p->lp_sg.index = 0;
			if (g->uplinks > 0)
				g->uplinks--;
			// Takes back what count_in added: weights 100 and 200 give 300, and 200 remain when
			// the first leaves. The arithmetic stays in 16 bits.
			g->weight = (uint16_t)(g->weight - p->lp_weight);
			log(LOG_DEBUG,
			    "Delete link from AE link-protection subgrp, ifd name: %s Sub_grp: %s, Type:%d, Uplink count:%d, wgt:%d \n",
			    member->ifd_name, g->name, (int)g->type, (int)g->uplinks, (int)g->weight);
			if (run)
				ae_algo_select_active_subgroup(bundle);
		}
	}
}

// Chooses the active subgroup and sets the members' active bits to match. Subgroup states are 0
// for not chosen yet, 1 for active and 2 for backup. It needs both subgroups and may run
// repeatedly; members are reported only when their own state changes.
void ae_algo_select_active_subgroup(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || d->aeifd_lp_subgroups[0] == nullptr || d->aeifd_lp_subgroups[1] == nullptr)
		return;
	struct lp_subgrp *g0 = d->aeifd_lp_subgroups[0], *g1 = d->aeifd_lp_subgroups[1];
	struct lp_subgrp *primary = nullptr, *backup = nullptr;
	for (struct lp_subgrp *g : d->aeifd_lp_subgroups) {
		// Type 1 is the primary and type 2 the backup. If both subgroups have the same type or
		// none, one pointer stays null and the choice falls to the link counts and weights below.
		if (g->type == 1 && primary == nullptr) {
			primary = g;
			if (d->aeifd_lp_timer_armed && g->uplinks > 0) {
				log(LOG_DEBUG, "Stop the active timer running for AE link-protection subgrp\n");
				if_pfe_ae_lp_stop_active_timer(bundle, 0);
			}
		} else if (g->type == 2 && backup == nullptr) {
			backup = g;
		}
	}
	struct lp_subgrp *chosen = nullptr;
	if (primary != nullptr && backup != nullptr) {
		if (primary->state == 0 && primary->uplinks == 0 && backup->uplinks > 0) {
			// The primary gets the active time to come up.
			primary->state = 1;
			if (!rep()) {
				log(LOG_DEBUG, "Start the active timer for AE link-protection subgrp \n");
				if_pfe_ae_lp_start_active_timer(bundle);
			}
			return;
		}
		chosen = primary;
		// The backup wins if it alone reaches min_links, or if the primary has no link at all.
		// With min_links 2, one primary and three backup links choose the backup; one link on each
		// side keeps the primary.
		if ((primary->uplinks < d->min_links && backup->uplinks >= d->min_links) ||
		    (primary->uplinks == 0 && backup->uplinks > 0))
			chosen = backup;
	} else if (g0->uplinks != g1->uplinks) {
		chosen = g0->uplinks > g1->uplinks ? g0 : g1;
	} else {
		// With equal link counts the lower weight wins, and a full tie goes to the first subgroup.
		chosen = g1->weight < g0->weight ? g1 : g0;
	}
	struct lp_subgrp *other = chosen == g0 ? g1 : g0;
	// Both values are taken before the states are overwritten. After a wait the primary has state
	// 1 but the backup still 0, so the choice is logged as the first one and not as a change.
	const bool first = chosen->state == 0 || other->state == 0;
	const bool moved = chosen->state != 1;
	chosen->state = 1;
	other->state = 2;
	if (first)
		log(LOG_ERR, "AE link-protection active subgroup for interface %s Primary: %s Backup: %s\n", bundle->ifd_name,
		    chosen->name, other->name);
	else if (moved)
		log(LOG_ERR, "AE link-protection active subgroup for interface %s changed from %s to %s\n", bundle->ifd_name,
		    other->name, chosen->name);
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = member_of(p);
		// Index 0 means the member is down or in no subgroup; its active bit is not touched here.
		if (md == nullptr || p->lp_sg.index == 0)
			continue;
		const uint8_t was = p->lp_sg.state;
		const bool in = p->lp_sg.index == chosen->index;
		if (!in && p->lp_sg.index != other->index)
			continue;
		set_active(p, in);
		p->lp_sg.state = in ? 1 : 2;
		if (p->lp_sg.state != was && !rep()) {
			ifd_change(md, LP_CHANGE);
			log(LOG_DEBUG, in ? "Activate the primary link : %s in AE link-protection subgrp\n"
					  : "Deactivate the backup link : %s in AE link-protection subgrp\n",
			    md->ifd_name);
		}
	}
	ae_lp_reevaluate(bundle);
}

// ---- configuration and members ----

void ae_lp_parent_options(struct ifd_t *bundle, const struct agg_parent_options_rec *o)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || o == nullptr)
		return;
	// Copies the new settings over the old ones, so every comparison with the old values has to be
	// made before the call. The names are cut off with a zero byte because strncmp and the log
	// read them as strings.
	auto store = [&] {
		d->link_protect = o->link_protect;
		d->lp_backup_state = o->backup;
		for (uint32_t i = 0; i < 2; i++) {
			memcpy(d->lp_cfg[i].name, o->subgroups[i].name, sizeof(d->lp_cfg[i].name));
			d->lp_cfg[i].name[sizeof(d->lp_cfg[i].name) - 1] = 0;
			d->lp_cfg[i].type = o->subgroups[i].option;
		}
	};
	if (o->link_protect == d->link_protect) {
		const bool on = o->link_protect != 0;
		const bool bkp_changed = o->backup != d->lp_backup_state;
		store();
		// Protection was on and stays on, or stays off. Without a first subgroup name any existing
		// subgroups are dropped.
		if (on && d->lp_cfg[0].name[0] != 0)
			ae_config_update_link_protection_subgroup(bundle);
		else if (ae_subgroups_active(d))
			ae_deactivate_link_protection_subgroup(bundle);
		if (bkp_changed)
			if_pfe_ae_handle_bkp_state_change(bundle);
		return;
	}
	store();
	log(LOG_DEBUG, "%s: Got link_protection as %d\n", "update_link_prot_status", (int)d->link_protect);
	// Pair mode is switched on by replaying each member's link as an event. With the backup in
	// slot 0 and the primary in slot 1, both up, the backup first starts the wait, then the
	// primary stops the timer and becomes active. A replica replays only the down events.
	if (d->link_protect != 0 && d->lp_cfg[0].name[0] == 0) {
		for (struct ae_cifd_t *p : d->lacp.member) {
			struct ifd_t *md = member_of(p);
			if (md == nullptr)
				continue;
			if (ae_check_if_link_up(md)) {
				if (!rep())
					if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_UP, 0);
			} else {
				if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_DOWN, 0);
			}
		}
		ifd_change(bundle, 0x1);
		return;
	}
	if (d->link_protect != 0) {
		ae_activate_link_protection_subgroup(bundle);
	} else {
		// Stopped before the subgroups are freed, since their presence is one of the conditions
		// under which an unforced stop takes effect.
		if (!rep())
			if_pfe_ae_lp_stop_active_timer(bundle, 0);
		lp_reset(d);
		if (ae_subgroups_active(d))
			ae_deactivate_link_protection_subgroup(bundle);
	}
	ae_lp_reevaluate(bundle);
	ifd_change(bundle, 0x1);
	send_mnh_chg(bundle);
}

namespace {

// Offsets in a member's bundle options (agg_opt).
constexpr uint32_t AGG_OPT_LP_ROLE = 19, AGG_OPT_LP_SUBGROUP = 20, AGG_OPT_LP_SUBGROUP_SET = 85, AGG_OPT_LP_WEIGHT = 86;

} // namespace

// Takes over the member's options and brings it into the running protection. The port must already
// have its link record, and be in the member table for its role to be found. Null options keep the
// role, subgroup and weight it had.
void ae_lp_member_join(struct ifd_t *bundle, struct ae_cifd_t *port, const uint8_t *agg_opt)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || port == nullptr)
		return;
	if (agg_opt != nullptr) {
		port->lp_role = agg_opt[AGG_OPT_LP_ROLE];
		port->lp_sg.set = agg_opt[AGG_OPT_LP_SUBGROUP_SET] != 0 ? 1 : 0;
		memcpy(port->lp_sg.name, agg_opt + AGG_OPT_LP_SUBGROUP, sizeof(port->lp_sg.name));
		port->lp_sg.name[sizeof(port->lp_sg.name) - 1] = 0;
		uint16_t w = 0;
		memcpy(&w, agg_opt + AGG_OPT_LP_WEIGHT, sizeof(w));
		port->lp_weight = (int16_t)w;
	}
	port->link->lagc_link_flags = 0;
	if (d->link_protect == 0)
		return;
	struct ifd_t *md = member_of(port);
	if (ae_subgroups_active(d)) {
		ae_update_link_protection_subgroup(bundle, md, AE_CIFF_ADD, 1);
	} else if (rep()) {
		// A replica does not decide: the joining member is active only if the state already names
		// its role, and then its partner gives way.
		const bool on = (port->lp_role == AE_LP_ROLE_PRIMARY && d->aeifd_lp_state == LINK_PROT_STATE_PRIMARY_ACTIVE) ||
		    (port->lp_role == AE_LP_ROLE_BACKUP && d->aeifd_lp_state == LINK_PROT_STATE_BACKUP_ACTIVE);
		set_active(port, on);
		if (on)
			if_pfe_ae_deactivate_o_link(bundle, port);
	} else {
		if_pfe_ae_handle_port_event(bundle, port, AE_CIFF_ADD, 0);
	}
}

// Must run while the port is still in the member table, because the search for its subgroup entry
// and for its partner goes through that table. The event comes first so that the partner can take
// over.
void ae_lp_member_leave(struct ifd_t *bundle, struct ae_cifd_t *port)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	struct ifd_t *md = member_of(port);
	if (d == nullptr || md == nullptr)
		return;
	if (d->link_protect != 0) {
		if (ae_subgroups_active(d))
			ae_update_link_protection_subgroup(bundle, md, AE_CIFF_DELETE, 1);
		else
			if_pfe_ae_handle_port_event(bundle, port, AE_CIFF_DELETE, 0);
	}
	// A port held down as a backup is the bundle's no longer.
	set_rcv_accept(md, true);
	// Only a hold is undone. A member whose link really is down keeps its down bits.
	if (held_down(port)) {
		release_hold(port, md);
		ifd_change(md, 3);
	}
}

// The port's link as its engine reported it: a backup held down stays down.
void ae_lp_member_link_change(struct ifd_t *bundle, struct ifd_t *member)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	struct ae_cifd_t *p = d != nullptr ? lacp_member_find(&d->lacp, member) : nullptr;
	if (p == nullptr)
		return;
	if ((member->ifd_flags & 0x2) != 0) {
		log(LOG_DEBUG, "%s: DCD Down received for ifd=%s\n", "if_pfe_set_dcd_link_state", member->ifd_name);
		p->link->lagc_link_flags |= LAGC_DCD_DOWN;
	} else {
		// The link is up again but the member is held, so 0x2 is put back and it stays down. Once
		// LAGC_DCD_DOWN is cleared below, held_down() is true and a later takeover can lift the
		// hold.
		if ((p->link->lagc_link_flags & LAGC_HELD_DOWN) != 0)
			member->ifd_flags |= 0x2;
		p->link->lagc_link_flags &= (uint8_t)~LAGC_DCD_DOWN;
		log(LOG_DEBUG, "%s: DCD Up received for ifd=%s\n", "if_pfe_set_dcd_link_state", member->ifd_name);
	}
	if (d->link_protect == 0)
		return;
	const bool up = ae_check_if_link_up(member);
	if (ae_subgroups_active(d))
		ae_update_link_protection_subgroup(bundle, member, up ? AE_CIFD_UP : AE_CIFD_DOWN, 1);
	else if (up && !rep())
		if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_UP, 0);
	else if (!up)
		if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_DOWN, 0);
}

// Command 1 switches from primary to backup and 2 reverts. Each is refused with EINVAL unless the
// state fits and the target link is up. With protection off, on a replica or for command 0 nothing
// happens and 0 is returned.
int ae_lp_redundancy_cmd(struct ifd_t *bundle, uint8_t cmd)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr || rep() || d->link_protect == 0 || cmd == 0)
		return 0;
	if (cmd > 2) {
		log(LOG_ERR, "%s: Error, requesting unknown cmd %d\n", __func__, (int)cmd);
		return EINVAL;
	}
	int pi = -1, bi = -1;
	get_primary_backup_ind(bundle, &pi, &bi);
	if (cmd == 1) {
		struct ae_cifd_t *b = bi >= 0 ? d->lacp.member[bi] : nullptr;
		if (d->aeifd_lp_state != LINK_PROT_STATE_PRIMARY_ACTIVE || b == nullptr || !port_link_up(b)) {
			log(LOG_ERR, "%s: Error, requesting cmd SWITCH state is %s\n", __func__,
			    link_prot_state_to_str(d->aeifd_lp_state));
			return EINVAL;
		}
	} else {
		struct ae_cifd_t *p = pi >= 0 ? d->lacp.member[pi] : nullptr;
		if (d->aeifd_lp_state != LINK_PROT_STATE_BACKUP_ACTIVE || p == nullptr || !port_link_up(p)) {
			log(LOG_ERR, "%s: Error, requesting cmd REVERT, state is %s\n", __func__,
			    link_prot_state_to_str(d->aeifd_lp_state));
			return EINVAL;
		}
	}
	// Both commands send the same event to the active member: it steps down and its partner takes
	// over, whichever direction that is.
	if (struct ifd_t *a = ae_get_active_link(bundle))
		if_pfe_ae_handle_port_event(bundle, lacp_member_find(&d->lacp, a), AE_REQUEST_REVERT, 0);
	return 0;
}

struct ifd_t *ae_get_active_link(struct ifd_t *bundle)
{
	if (bundle == nullptr) {
		log(LOG_ERR, "%s: ifd NULL!!\n", "ae_get_active_link");
		return nullptr;
	}
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return nullptr;
	// On a stack, members whose stack member is gone are passed over, and
	// without an active member the first one up carries.
	const bool owners = owner_check_platform();
	struct ifd_t *first_up = nullptr;
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = member_of(p);
		if (md == nullptr || (owners && if_pfe_cont_owner_member_absent(md) != 0))
			continue;
		// The active bit decides by itself; the link is not tested again here.
		if (active(p))
			return md;
		if (first_up == nullptr && (md->ifd_flags & 0x0b) == 0)
			first_up = md;
	}
	return owners ? first_up : nullptr;
}

bool ae_lp_member_active(struct ifd_t *bundle, const struct ifd_t *member)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	const struct ae_cifd_t *p = d != nullptr ? lacp_member_find(&d->lacp, member) : nullptr;
	return p != nullptr && active(p);
}

// With protection off every member found in its bundle counts as active. An interface that belongs
// to no bundle, or is not in its table, gives 0.
uint32_t ae_lp_member_flag(struct ifd_t *member)
{
	struct ifd_t *bundle = member != nullptr ? ae_parent_of(member) : nullptr;
	struct ae_ifd *d = ae_ifd_of(bundle);
	const struct ae_cifd_t *p = d != nullptr ? lacp_member_find(&d->lacp, member) : nullptr;
	if (p == nullptr)
		return 0;
	return d->link_protect == 0 || active(p) ? 1 : 0;
}

void ae_lp_release(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	// Forced, because the timer holds a pointer to this bundle record and must not fire after it
	// is gone, whatever the state.
	if_pfe_ae_lp_stop_active_timer(bundle, 1);
	for (struct lp_subgrp *&g : d->aeifd_lp_subgroups) {
		if (g != nullptr)
			free(g, M_DEVBUF);
		g = nullptr;
	}
}

// ---- fast failover ----

namespace {

// The notice of a member that left collecting-distributing (M_IFSTATE,
// the node first: the ifstate library frees it).
struct ae_ff_subs {
	struct rts_substruct_node node;
	uint16_t ifd_index;
};

} // namespace

// Called when the notice has been taken by everyone, or directly if there is nobody to wait for.
// The node is not read when deleted is set.
void if_pfe_ae_prepare_fast_failover(struct rts_substruct_node *node, int, int deleted)
{
	const char *fn = "if_pfe_ae_prepare_fast_failover";
	if (deleted) {
		log(LOG_DEBUG, "%s: ifd deleted\n", fn);
		return;
	}
	const auto *n = reinterpret_cast<const struct ae_ff_subs *>(node);
	// The notice carries an index and not a pointer, so the member is looked up again and may by
	// now be gone or in no bundle.
	struct ifd_t *member = ifd_get_by_index(n->ifd_index);
	struct ifd_t *bundle = member != nullptr ? ae_parent_of(member) : nullptr;
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr) {
		log(LOG_DEBUG, "%s: ifd not found or not AE child ifd\n", fn);
		return;
	}
	log(LOG_DEBUG, "%s: inspecting  link %s\n", fn, member->ifd_name);
	if (d->lacp.options.fast_failover == 0) {
		log(LOG_DEBUG, "%s: cifd %s aeifd %s: no fast failover, return.\n", fn, member->ifd_name, bundle->ifd_name);
		return;
	}
	struct ae_cifd_t *p = lacp_member_find(&d->lacp, member);
	if (p == nullptr || (p->lp_flags & AEC_LP_CD_TO_ATTACHED) == 0)
		return;
	log(LOG_DEBUG, "%s: cifd %s acked by all\n", fn, member->ifd_name);
	// Cleared before the hook runs, so that the bundle sees the member without the pending mark. A
	// second notice for the same member then stops at the test above.
	p->lp_flags &= (uint8_t)~AEC_LP_CD_TO_ATTACHED;
	ifd_change(member, 1);
	// It stands by from now on: the bundle counts it again.
	if (i802_3ad_hooks.linkstate_ifd_change != nullptr)
		i802_3ad_hooks.linkstate_ifd_change(p);
}

// Sends a notice behind the member's change so that its arrival can be confirmed. Until the
// request succeeds the memory belongs to this function, which frees it on failure; afterwards the
// ifstate library owns it.
void ae_lp_fast_failover_request(struct ae_cifd_t *port)
{
	struct ifd_t *md = member_of(port);
	struct ae_ifd *d = bundle_of_port(port);
	if (md == nullptr || d == nullptr)
		return;
	auto *n = static_cast<struct ae_ff_subs *>(malloc(sizeof(struct ae_ff_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (n == nullptr) {
		log(LOG_WARNING, "%s: %s f-f memory alloc issues, traffic loss onnext failover possible\n", d->ifd.ifd_name,
		    md->ifd_name);
		return;
	}
	n->node.kind = AE_FF_SUBS_KIND;
	n->node.live = 1;
	n->node.release_when_live = 1;
	n->node.rts_subs_op_done = if_pfe_ae_prepare_fast_failover;
	n->ifd_index = (uint16_t)md->ifd_index;
	auto *ifs = static_cast<struct rts_ifstate *>(md->ifd_ifstate);
	if (ifs == nullptr) {
		// No engine follows the port: nobody is left to hear of it.
		if_pfe_ae_prepare_fast_failover(&n->node, 1, 0);
		free(n, M_IFSTATE);
		return;
	}
	if (rts_ifstate_substruct_request(ifs, &n->node, 1) != 0) {
		log(LOG_WARNING, "%s: %s f-f memory alloc issues, traffic loss onnext failover possible\n", d->ifd.ifd_name,
		    md->ifd_name);
		free(n, M_IFSTATE);
		return;
	}
	if_pfe_subs_only_peers_wait(ifs, &n->node);
}

int ae_lp_fast_failover_consume(struct ifd_t *member, struct pfe_peer_t *peer)
{
	auto *ifs = member != nullptr ? static_cast<struct rts_ifstate *>(member->ifd_ifstate) : nullptr;
	if (ifs == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	// An error returns at once, and the weights are then not consumed in this call.
	if (int e = rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, AE_FF_SUBS_KIND, nullptr); e != 0)
		return e;
	// and a weight resend notice, with the weights
	return lag_cifd_weights_consume(member, peer);
}

namespace {

constexpr uint32_t GE_OPT_LACP_OFF = 16;   // the member's LACP-off byte in its Ethernet options

// 0 or 1 into the member's LACP-off byte; whether it changed.
bool set_lacp_off_byte(struct ifd_t *md, uint8_t v)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(md);
	// The answer is false for an unchanged byte and for a member without an Ethernet record, so
	// callers can skip a needless report.
	if (sc == nullptr || sc->opts.image[GE_OPT_LACP_OFF] == v)
		return false;
	sc->opts.image[GE_OPT_LACP_OFF] = v;
	return true;
}

} // namespace

void ae_lp_lacp_mode_switched(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	const bool off = d->lacp.options.mode == LACP_MODE_OFF;
	if (d->link_protect != 0) {
		log(LOG_DEBUG, "%s agg_ifd->aeifd_lacp.options.mode is %d\n", "update_child_link_status",
		    (int)d->lacp.options.mode);
		// Turning LACP on starts the pair afresh. The state is reset before the loop, so the
		// members' replayed link events find it undecided. The stop is forced because the timer
		// must go in any state.
		if (!off) {
			if (rep()) {
				d->aeifd_lp_state = LINK_PROT_STATE_NONE_ACTIVE;
			} else {
				if_pfe_ae_lp_stop_active_timer(bundle, 1);
				d->aeifd_lp_state = LINK_PROT_STATE_WAIT_FOR_PRIMARY;
			}
		}
	}
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = member_of(p);
		if (md == nullptr)
			continue;
		if (d->link_protect != 0) {
			const bool up = ae_check_if_link_up(md);
			if (ae_subgroups_active(d))
				ae_update_link_protection_subgroup(bundle, md, up ? AE_CIFD_UP : AE_CIFD_DOWN, 0);
			else if (up && !rep())
				if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_UP, 0);
			else if (!up)
				if_pfe_ae_handle_port_event(bundle, p, AE_CIFD_DOWN, 0);
		}
		// With LACP on the member is always reported: its engine's LACP follows.
		if (set_lacp_off_byte(md, off ? 1 : 0) || !off)
			ifd_change(md, 0x1);
		p->lp_flags &= (uint8_t)~AEC_LP_CD_TO_ATTACHED;
		if (i802_3ad_hooks.linkstate_ifd_change != nullptr)
			i802_3ad_hooks.linkstate_ifd_change(p);
		if (ae_subgroups_active(d))
			ae_algo_select_active_subgroup(bundle);
	}
}

void ae_lp_fast_failover_switched(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_ifd_of(bundle);
	if (d == nullptr)
		return;
	const bool on = d->lacp.options.fast_failover != 0;
	struct ae_cifd_t *first_standby = nullptr;
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = member_of(p);
		if (md == nullptr)
			continue;
		// This covers any member not collecting and distributing, a wider set than the waiting and
		// attached members whose receive setting is changed below.
		if (first_standby == nullptr && p->mux_state != LACP_MUX_COLLECTING_DISTRIBUTING)
			first_standby = p;
		if (p->mux_state != LACP_MUX_WAITING && p->mux_state != LACP_MUX_ATTACHED)
			continue;
		const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(md);
		log(LOG_DEBUG, "%s: ifd %s, old Rx %d", "handle_fast_failover_status_change", md->ifd_name,
		    sc != nullptr ? (int)sc->opts.image[GE_OPT_LACP_OFF] : 0);
		// A standby takes traffic while fast failover may switch to it.
		set_lacp_off_byte(md, on ? 1 : 0);
		// With fast failover off, a standby goes back to discarding what it receives.
		set_rcv_accept(md, on);
		log(LOG_DEBUG, " new Rx %d\n", on ? 1 : 0);
		ifd_change(md, 0x1);
	}
	// Without fast failover every member weighs the same: the engines hear
	// it through the first member not carrying.
	if (!on && first_standby != nullptr) {
		ifd_change(member_of(first_standby), 0x1);
		lag_cifd_resend_weights(bundle, first_standby);
	}
}
