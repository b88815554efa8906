// PPP keepalives and link state of the units the daemon negotiates: where
// keepalives run, the link going down and up on their results, flag
// changes, Terminate-Request when a unit goes, and the MRU rules.
#include <initializer_list>
#include <utility>

#include "sys/mbuf.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t IFL_CHG_FLAGS = 0x01;
// Passed to ifd_change, or returned by uppp_ifl_reset_ka. The IFL_CHG_ bits go to ifl_change
// instead.
constexpr uint32_t IFD_CHG_FLAGS = 0x02;
constexpr uint32_t IFL_CHG_KA = 0x10;
// An interval of 10 s with a down count of 18 gives 180 and still qualifies; a count of 19 gives
// 190 and does not.
constexpr uint32_t KA_LIMIT_S = 180;   // inline keepalives: down count x interval at most this

// Both ends of a range are included, so { 120, 123 } matches 120, 121, 122 and 123.
bool in_list(uint32_t v, std::initializer_list<uint32_t> one, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
	for (uint32_t x : one)
		if (v == x)
			return true;
	for (auto r : ranges)
		if (v >= r.first && v <= r.second)
			return true;
	return false;
}

// Product types whose forwarding engines run keepalives, and that run wpppd.
bool distka_platform(uint32_t pt)
{
	return in_list(pt, { 21, 33, 48, 88, 89, 128, 137, 138, 166, 170 }, { { 120, 123 }, { 149, 152 } });
}
// The distka_platform list plus 12 and 20, so those two types run the daemon without engine
// keepalives.
bool wpppd_platform(uint32_t pt)
{
	return in_list(pt, { 12, 20, 21, 33, 48, 88, 89, 128, 137, 138, 166, 170 }, { { 120, 123 }, { 149, 152 } });
}
// The wpppd_platform list without 12, 20, 21 and 33. On those four an ATM unit that is not stacked
// is turned down by is_ifl_supported_in_wpppd.
bool atm_outright(uint32_t pt)
{
	return in_list(pt, { 48, 88, 89, 128, 137, 138, 166, 170 }, { { 120, 123 }, { 149, 152 } });
}

// A unit without a device counts as being deleted, so code past this test may use ifl_dev. The
// unit itself is not checked for null; callers look up its PPP record first.
bool deleting(const struct ifl_t *ifl)
{
	return (ifl->ifl_flags & UPPP_DELETING) || ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_flags & UPPP_DELETING);
}

// fn is only the name shown in the log, and it need not be that of the calling function.
void stop_logged(struct ifl_t *ifl, const char *fn)
{
	log(LOG_DEBUG, "%s: stop keepalive\n", fn);
	uppp_ifl_stop_keepalives(ifl);
}

} // namespace

bool is_ifl_supported_in_wpppd(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return false;
	const uint32_t pt = if_platform()->product_type;
	if (!wpppd_platform(pt))
		return false;
	// A stacked unit qualifies on any wpppd platform, whatever its encapsulation.
	if (ifl_is_stacked(ifl))
		return true;
	switch (ifl->ifl_encaps) {
	case 14:
	case 61:
	case 62:
	case UPPP_ENCAPS_PPPOE:
		return true;
	case UPPP_ENCAPS_ATM_VCMUX:
	case UPPP_ENCAPS_ATM_LLC:
		if (atm_outright(pt))
			return true;
		break;
	default:
		break;
	}
	// The PIC's subscriber mark decides the rest; this system's PIC
	// records carry none, so such units stay with the plain daemon.
	return false;
}

// Takes the encapsulation's overhead off the device's media MTU, then lets calculate_ppp_mtu lower
// the result for units the daemon supports. An LLC unit on a device MTU of 4482 starts at 4470; on
// product type 48 with no configured MTU it ends at 4468. Returns 0 when the unit or its device is
// missing.
uint32_t uppp_get_mru(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	const uint32_t mtu = ifd->ifd_media.ifm_mtu;
	uint32_t base;
	switch (ifl->ifl_encaps) {
	case UPPP_ENCAPS_ATM_VCMUX:
		// 4482 is a fixed case: it gives 4470, not the 4476 that the subtraction would.
		base = mtu == 4482 ? 4470 : mtu - 6;
		break;
	case UPPP_ENCAPS_ATM_LLC:
	case UPPP_ENCAPS_ATM_LLC_NLPID:
		base = mtu == 4482 ? 4470 : mtu - 10;
		break;
	case UPPP_ENCAPS_PPP_CCC:
		base = mtu - 6;
		break;
	default:
		// An MTU of 1500 gives 1496; one of 4 or less gives 0 instead of wrapping round.
		base = mtu > 4 ? mtu - 4 : 0;
		break;
	}
	if (is_ifl_supported_in_wpppd(ifl))
		base = calculate_ppp_mtu(ifl, base);
	return base;
}

// Lowers an MRU only for the two ATM encapsulations on units the daemon supports; others get
// lower_mru back unchanged. Without a physical device the answer is 0.
uint32_t calculate_ppp_mtu(struct ifl_t *ifl, uint32_t lower_mru)
{
	if (ifl == nullptr || ifl_get_phy_ifd(ifl) == nullptr)
		return 0;
	if (!is_ifl_supported_in_wpppd(ifl))
		return lower_mru;
	struct uppp_ifl *u = ifl->ifl_uppp;
	// The configured MTU counts only when the unit has an options record and its media type is not
	// 17. In other cases cfg is 0, which reads as not configured below.
	const bool applies = u != nullptr && u->common_options != nullptr && ifl->ifl_dev->ifd_media.ifm_type != 17 &&
	    (ifl->ifl_encaps == UPPP_ENCAPS_ATM_VCMUX || ifl->ifl_encaps == UPPP_ENCAPS_ATM_LLC);
	const uint32_t cfg = applies ? u->common_options->mtu_cfg : 0;
	if (ifl->ifl_encaps == UPPP_ENCAPS_ATM_VCMUX || ifl->ifl_encaps == UPPP_ENCAPS_ATM_LLC) {
		const uint32_t l = lower_mru > 2 ? lower_mru - 2 : 0;
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%d:calculate_ppp_mru with lower_mru  (%d) ppp_local_mtu = %d , ppp_cfg_mru = %d \n",
			    ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit, (int)lower_mru, (int)cfg,
			    applies ? (int)u->common_options->mru_cfg : 0);
		// A configured 0 or 1 means no limit of its own. With lower_mru 4470, l is 4468: a
		// configured 1500 gives 1500, and 9000 gives 4468.
		return cfg <= 1 ? l : (cfg < l ? cfg : l);
	}
	return lower_mru;
}

// Copies the unit's PPP MTU to the family. A unit with a bundle_ref, or a family with flag 0x800,
// keeps the MTU it has.
void uppp_setfam_mtu(struct ifl_t *ifl, struct iff_t *iff)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || iff == nullptr || u->bundle_ref != nullptr || (iff->iff_flags & 0x800))
		return;
	iff->iff_mtu = u->ppp_mtu;
}

// Works out afresh whether forwarding engines may run this unit's keepalives. The result depends
// on the interval, down count and disabled flag, so it has to be called again after any of them
// changes. Callers that act on a transition save the old inline bit first.
void uppp_ifl_distka_calculate_flags(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	if (!distka_platform(if_platform()->product_type) || !is_ifl_supported_in_wpppd(ifl)) {
		u->distka_flags = 0;
		return;
	}
	u->distka_flags = (uint8_t)ppp_dist_ka & (UPPP_DISTKA | UPPP_DISTKA_INLINE);
	// Only the inline bit is dropped here; UPPP_DISTKA stays as configured. A count of 3 at 10 s
	// is 30 and keeps inline, while 4 at 60 s is 240 and loses it.
	if ((u->ppp_mflags & PPP_MF_KA_DISABLED) || (uint32_t)u->ka_down_count * u->ka_interval > KA_LIMIT_S ||
	    is_aggregate_ifl(ifl))
		u->distka_flags &= ~UPPP_DISTKA_INLINE;
}

int uppp_ifl_distka_notify_pfe(struct ifl_t *ifl, int)
{
	// The engines of this board run no keepalives: the flags that would
	// ask for them are never set here (no product type of the list).
	return ifl != nullptr ? 0 : EINVAL;
}

// Puts the unit on the software keepalive list. A unit marked inline is logged and left off, so
// the two kinds do not run together.
void uppp_ifl_start_keepalives(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	if (u->distka_flags & UPPP_DISTKA_INLINE) {
		log(LOG_ERR, "%s: Inline ka flag enabled for ifl %s.%u idx %u\n", "uppp_ifl_start_keepalives",
		    ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit, (unsigned)ifl->ifl_index);
		return;
	}
	u->echo_id = 255;
	sppp_addifl_to_list(ifl);
	// PP_ADDED is set only if the list really took the unit. Other code reads it to tell whether
	// software keepalives are running.
	if (sppp_of(ifl) != nullptr && (sppp_of(ifl)->pp_lflags & SPPP_LF_LISTED))
		u->pp_lflags |= PP_ADDED;
}

void uppp_ifl_stop_keepalives(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	sppp_delifl_from_list(ifl);
	u->pp_lflags &= ~PP_ADDED;
}

// Stores new keepalive parameters and moves the unit between software and inline keepalives if
// they call for it. Both output pointers may be null. changed_out speaks of the interval and
// down_out of the down count; a new up count is applied but not reported through either.
void uppp_ifl_keepalive_config(struct ifl_t *ifl, const struct uppp_ka_params *params, bool *changed_out,
    bool *down_out)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	bool changed = false, down_changed = false;
	if (u == nullptr || deleting(ifl)) {
		if (changed_out)
			*changed_out = false;
		if (down_out)
			*down_out = false;
		return;
	}
	bool up_changed = false;
	if (params == nullptr || (params->interval == 0 && params->up_count == 0 && params->down_count == 0)) {
		// Null or all-zero parameters restore the defaults. An explicit all-zero request counts as
		// changed even if the interval was already the default, so a listed unit is restarted; a
		// null one counts only if the interval differed.
		changed = u->ka_interval != SPPP_KA_INTERVAL || params != nullptr;
		u->ka_interval = SPPP_KA_INTERVAL;
		u->ka_up_count = SPPP_KA_UP;
		u->ka_down_count = SPPP_KA_DOWN;
		// Always true here, so a reset never takes the early return below.
		down_changed = true;
	} else {
		// The interval is read as signed: 0 and values above 32767 give the default. For example,
		// 40000 reads as -25536. Each zero count gets its own default.
		const uint16_t iv = (int16_t)params->interval < 1 ? SPPP_KA_INTERVAL : params->interval;
		const uint8_t up = params->up_count == 0 ? SPPP_KA_UP : params->up_count;
		const uint8_t down = params->down_count == 0 ? SPPP_KA_DOWN : params->down_count;
		changed = iv != u->ka_interval;
		up_changed = up != u->ka_up_count;
		down_changed = down != u->ka_down_count;
		u->ka_interval = iv;
		u->ka_up_count = up;
		u->ka_down_count = down;
	}
	if (changed_out)
		*changed_out = changed;
	if (down_out)
		*down_out = down_changed;
	if (!changed && !down_changed && !up_changed)
		return;
	// Saved first because the recalculation overwrites distka_flags.
	const bool was_inline = (u->distka_flags & UPPP_DISTKA_INLINE) != 0;
	uppp_ifl_distka_calculate_flags(ifl);
	const bool now_inline = (u->distka_flags & UPPP_DISTKA_INLINE) != 0;
	if (was_inline && now_inline)
		return;
	if (was_inline)
		(void)uppp_ifl_distka_notify_pfe(ifl, 2);
	// The unit moved to inline, so its software keepalives stop before the engine is notified. The
	// notice waits for LCP to be open unless ppp_ka_paranoid is set.
	if (!was_inline && now_inline) {
		stop_logged(ifl, "uppp_ifl_keepalive_config");
		if (ppp_ka_paranoid || u->lcp_state == UPPP_STATE_OPENED)
			(void)uppp_ifl_distka_notify_pfe(ifl, 2);
		return;
	}
	// Only a new interval restarts a listed unit; new counts take effect without one. A unit not
	// on the list is not started here: uppp_ifl_handle_keepalives does that once LCP is open.
	if (changed && (u->pp_lflags & PP_ADDED)) {
		stop_logged(ifl, "uppp_ifl_keepalive_config");
		if (!(u->ppp_mflags & PPP_MF_KA_DISABLED)) {
			log(LOG_DEBUG, "%s: start keepalive\n", "uppp_ifl_keepalive_config");
			uppp_ifl_start_keepalives(ifl);
		}
	}
}

// Brings keepalives into line with the LCP state: running while it is open, stopped otherwise.
// While the device suspends them or the unit has them disabled, nothing is touched, not even a
// running list entry.
void uppp_ifl_handle_keepalives(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || (ifl->ifl_dev->ifd_flags & UPPP_IFD_KA_SUSPEND) || (u->ppp_mflags & PPP_MF_KA_DISABLED))
		return;
	if (u->lcp_state == UPPP_STATE_OPENED) {
		const bool was_inline = (u->distka_flags & UPPP_DISTKA_INLINE) != 0;
		uppp_ifl_distka_calculate_flags(ifl);
		const bool now_inline = (u->distka_flags & UPPP_DISTKA_INLINE) != 0;
		if (was_inline && now_inline)
			return;
		if (was_inline) {
			if (ppp_debug)
				log(LOG_DEBUG, "%s, %d\n", "uppp_ifl_handle_keepalives", __LINE__);
			(void)uppp_ifl_distka_notify_pfe(ifl, 2);
		} else if (now_inline) {
			// Inline keepalives replace the software ones, so the return skips the start below.
			log(LOG_DEBUG, "%s, %d. KA update\n", "uppp_ifl_handle_keepalives", __LINE__);
			(void)uppp_ifl_distka_notify_pfe(ifl, 2);
			return;
		}
		const uint32_t dev = ifl->ifl_dev->ifd_flags;
		// PP_ADDED keeps a unit from being listed twice. LINKDOWN is not tested, so a unit whose
		// link failed its keepalives can still start them.
		if (!(u->pp_lflags & PP_ADDED) && !(ifl->ifl_flags & UPPP_IFL_DOWN) &&
		    !(dev & (UPPP_IFL_DOWN | UPPP_IFL_HARDDOWN))) {
			if (ppp_debug)
				log(LOG_DEBUG, "%s.%d, starting keepalives\n", ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
			uppp_ifl_start_keepalives(ifl);
		}
		return;
	}
	if (u->pp_lflags & PP_ADDED) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%d, stopping keepalives\n", ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
		uppp_ifl_stop_keepalives(ifl);
	}
	// The unsigned subtraction leaves out subunits 0x40000000 to 0x4003fffe. A smaller number
	// wraps to a large value and passes: subunit 0 becomes 0xc0000000.
	if (ppp_ka_paranoid && (u->distka_flags & UPPP_DISTKA_INLINE) && ifl->ifl_subunit - 0x40000000u > 0x3fffeu)
		(void)uppp_ifl_distka_notify_pfe(ifl, 3);
}

// Sets up the PPP side of a new unit. A unit already being deleted returns success without any
// keepalive setup.
int uppp_ifl_add(struct ifl_t *ifl, uint32_t flags, const struct uppp_ka_params *params)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return EINVAL;
	if (deleting(ifl)) {
		u->lcp_state = UPPP_STATE_OPENED;
		return 0;
	}
	// Only an unset state becomes closed. A unit whose LCP is already open keeps that and may
	// start keepalives below.
	if (u->lcp_state == 0)
		u->lcp_state = UPPP_STATE_CLOSED;
	if (if_platform()->is_rep && !(flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)))
		ifl->ifl_flags &= ~UPPP_IFL_HARDDOWN;
	// Serial devices are ready as they come; the other device classes
	// named for readiness carry no PPP units here.
	u->ready_flags |= UPPP_L1READY;
	// The parameters go in first, because the next call judges inline keepalives by the interval
	// and down count.
	uppp_ifl_keepalive_config(ifl, params, nullptr, nullptr);
	uppp_ifl_handle_keepalives(ifl);
	return 0;
}

// Records the link as up or down on the unit or on its device, depending on where the PPP state
// lives, and announces the change. ka_failed matters only when up is 0. The bundle is told last,
// once the flags are in place.
void uppp_ifl_set_linkup(struct ifl_t *ifl, int up, int ka_failed)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (uppp_state_on_unit(ifl)) {
		// Collects the reasons so that listeners get at most one ifl_change per call.
		uint32_t report = 0;
		const bool had_failure = (u->ready_flags & UPPP_PPP_KA_FAILURE) != 0;
		if (up) {
			ifl->ifl_flags &= ~UPPP_IFL_LINKDOWN;
			u->ready_flags &= ~UPPP_PPP_KA_FAILURE;
			if (!(ifl->ifl_flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)))
				report |= IFL_CHG_FLAGS;
		} else {
			// LINKDOWN is tested before it is set, so a repeated down reports no flag change. A
			// unit that is already down for another reason reports none either.
			if (!(ifl->ifl_flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN | UPPP_IFL_LINKDOWN)))
				report |= IFL_CHG_FLAGS;
			ifl->ifl_flags |= UPPP_IFL_LINKDOWN;
			if (ka_failed)
				u->ready_flags |= UPPP_PPP_KA_FAILURE;
			else
				u->ready_flags &= ~UPPP_PPP_KA_FAILURE;
		}
		// Reported when the failure mark changes in either direction, even if the unit is down and
		// its flags are not reported.
		if (had_failure != ((u->ready_flags & UPPP_PPP_KA_FAILURE) != 0))
			report |= IFL_CHG_KA;
		if (report != 0)
			ifl_change(ifl, report);
	} else {
		const uint32_t was = ifd->ifd_flags;
		if (up)
			ifd->ifd_flags &= ~UPPP_IFL_LINKDOWN;
		else
			ifd->ifd_flags |= UPPP_IFL_LINKDOWN;
		u->ready_flags = (uint8_t)((u->ready_flags & ~UPPP_PPP_KA_FAILURE) | (up || !ka_failed ? 0 : UPPP_PPP_KA_FAILURE));
		// Compares with the flags from before the update, so only a real change on a device that
		// was not down is announced.
		if (was != ifd->ifd_flags && !(was & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)))
			ifd_change(ifd, IFD_CHG_FLAGS);
	}
	// uppp_linkstate_op takes the opposite sense, hence the negation. It ignores a state the
	// bundle already has, so repeats are harmless.
	if (u->pp_lflags & PP_BUNDLED)
		uppp_linkstate_op(ifl, !up);
}

// Clears the keepalive counts, a UPPP_KA_FAILED mark in ka_missed included, and then declares the
// link up, since the failure they recorded no longer stands.
void uppp_ifl_reset_ka_state(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	u->ka_missed = 0;
	u->ka_pending = 0;
	u->ka_up_replies = 0;
	u->ka_time = 0;
	uppp_ifl_set_linkup(ifl, 1, 0);
}

// what is a set of bits: 0x01 is a full reset that ignores the other bits, 0x10 starts keepalives,
// and 0x04 clears link-down and looped marks. A unit's change is announced here, but a device's is
// only returned as IFD_CHG_FLAGS for the caller to handle.
uint32_t uppp_ifl_reset_ka(struct ifl_t *ifl, struct ifd_t *ifd, uint32_t what)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || ifd == nullptr || deleting(ifl))
		return 0;
	uint32_t result = 0;
	if (what & 0x01) {
		stop_logged(ifl, "uppp_ifl_reset_ka");
		u->ka_missed = u->ka_pending = 0;
		u->ka_up_replies = u->ka_flags = 0;
		u->ka_time = u->ka_sent = u->ka_sent_time = 0;
		u->echo_requests_answered = u->echo_requests_counted = u->echo_replies_seen = 0;
		u->last_echo_time = u->ka_cp_not_sent = 0;
		if (ifl->ifl_flags & UPPP_IFL_LINKDOWN) {
			ifl->ifl_flags &= ~UPPP_IFL_LINKDOWN;
			ifl_change(ifl, IFL_CHG_FLAGS);
		}
		if (ifd->ifd_flags & UPPP_IFL_LINKDOWN) {
			ifd->ifd_flags &= ~UPPP_IFL_LINKDOWN;
			result = IFD_CHG_FLAGS;
		}
		return result;
	}
	// Or-ing the two flag words checks unit and device at once: a down bit in either one prevents
	// the start. A unit already inline is skipped.
	if ((what & 0x10) && !(ifd->ifd_flags & UPPP_IFD_KA_SUSPEND) &&
	    !((ifl->ifl_flags | ifd->ifd_flags) & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)) &&
	    !(u->distka_flags & UPPP_DISTKA_INLINE)) {
		uppp_ifl_distka_calculate_flags(ifl);
		if (u->distka_flags & UPPP_DISTKA_INLINE) {
			(void)uppp_ifl_distka_notify_pfe(ifl, 2);
		} else {
			log(LOG_DEBUG, "%s: start keepalive\n", "uppp_ifl_reset_ka");
			uppp_ifl_start_keepalives(ifl);
		}
	}
	if (what & 0x04) {
		if (ifd->ifd_flags & UPPP_IFL_LINKDOWN) {
			ifd->ifd_flags &= ~UPPP_IFL_LINKDOWN;
			result = IFD_CHG_FLAGS;
		}
		stop_logged(ifl, "uppp_ifl_handle_ifd_modifications");
		// The old flags are kept because the loopback mark on the device and the engine notice
		// depend on whether the unit was looped before the clearing.
		const uint32_t was = ifl->ifl_flags;
		ifl->ifl_flags &= ~(UPPP_IFL_LINKDOWN | UPPP_IFL_LOOPED);
		if ((was & UPPP_IFL_LOOPED) && ifd->ifd_sppp != nullptr)
			ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
		if ((was & UPPP_IFL_LOOPED) && uppp_distka(u))
			(void)uppp_ifl_distka_notify_pfe(ifl, 1);
		if (was != ifl->ifl_flags)
			ifl_change(ifl, IFL_CHG_FLAGS);
	}
	return result;
}

// mask names the bits that changed and flags holds their new values. The result is 0 unless
// joining a bundle fails for a reason other than the bundle being absent.
int uppp_ifl_handle_flags(struct ifl_t *ifl, uint32_t mask, uint32_t flags)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return 0;
	struct ifd_t *ifd = ifl->ifl_dev;
	int result = 0;
	if (mask & UPPP_IFL_HARDDOWN) {
		if (flags & UPPP_IFL_HARDDOWN) {
			log(LOG_DEBUG, "%s.%d, HARDDOWN got set\n", ifd->ifd_name, (int)ifl->ifl_subunit);
			if (u->pp_lflags & PP_BUNDLED)
				(void)uppp_link_op(ifl, 3);
			// Units outside the daemon's support, and those already marked as failed, start over
			// with clean counts. Other units keep theirs.
			if (!is_ifl_supported_in_wpppd(ifl) || u->ka_missed == UPPP_KA_FAILED)
				uppp_ifl_reset_ka_state(ifl);
		} else {
			log(LOG_DEBUG, "%s.%d, HARDDOWN got cleared\n", ifd->ifd_name, (int)ifl->ifl_subunit);
			// A link already in its bundle is only marked up there. One that merely names a bundle
			// has to join first.
			if (u->pp_lflags & PP_BUNDLED) {
				uppp_linkstate_op(ifl, 0);
			} else if (u->ml_bundle[0] != '\0') {
				result = uppp_link_op(ifl, 1);
				// A bundle that does not exist yet is no error for the flag change; the link stays
				// unjoined.
				if (result == ENOENT || result == ENXIO)
					result = 0;
				// Read again because a successful join has just set the bit.
				if (u->pp_lflags & PP_BUNDLED)
					uppp_linkstate_op(ifl, 0);
			}
		}
	}
	if ((mask & UPPP_IFL_LINKDOWN) && ppp_debug)
		log(LOG_DEBUG, (flags & UPPP_IFL_LINKDOWN) ? "%s.%d, LINKDOWN got set\n" : "%s.%d, LINKDOWN got cleared\n",
		    ifd->ifd_name, (int)ifl->ifl_subunit);
	if (mask & (UPPP_IFL_ACFC | UPPP_IFL_PFC)) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%d, ACFC/PFC is set (0x%x)\n", ifd->ifd_name, (int)ifl->ifl_subunit,
			    (unsigned)(flags & (UPPP_IFL_ACFC | UPPP_IFL_PFC)));
		sppp_update_rnh(ifl);
	}
	// The new value comes from ifl_flags, not from flags, so the caller must have stored it in the
	// unit beforehand. This applies only where the PPP state lives on the device.
	if ((mask & UPPP_IFL_LOOPED) && !uppp_state_on_unit(ifl) && ifd->ifd_sppp != nullptr) {
		const uint32_t was = ifd->ifd_sppp->flags2;
		if (ifl->ifl_flags & UPPP_IFL_LOOPED)
			ifd->ifd_sppp->flags2 |= SPPP_IFD2_LOOPBACK;
		else
			ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
		if (was != ifd->ifd_sppp->flags2)
			ifd_change(ifd, IFD_CHG_FLAGS);
	}
	return result;
}

void uppp_ifl_change_flags(struct ifl_t *ifl, uint32_t flags, uint32_t *changed)
{
	if (uppp_ifl_of(ifl) == nullptr)
		return;
	// Runs before the flags are stored: it finds a unit going down by comparing new with old, and
	// its Terminate-Request should leave while the unit is still up.
	uppp_ifl_change_callback(ifl, flags, 0, 0);
	constexpr uint32_t take = 0x4 | UPPP_IFL_DOWN;   // administratively down, down
	const uint32_t was = ifl->ifl_flags;
	// Only these two bits are taken from flags; the unit keeps the rest of its own.
	ifl->ifl_flags = (ifl->ifl_flags & ~take) | (flags & take);
	// The bit is or-ed in and never cleared, so the caller has to initialise *changed.
	if (was != ifl->ifl_flags && changed != nullptr)
		*changed |= IFL_CHG_FLAGS;
}

// True means that no Terminate-Request is sent. That holds for a unit without a PPP record, for
// one with no_term_req set, and for units the daemon supports.
bool uppp_ifl_lcp_no_term_req(struct ifl_t *ifl, bool)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return true;
	// Redundancy pairs and services families are not in this system.
	return u->no_term_req != 0 || is_ifl_supported_in_wpppd(ifl);
}

// Sends a Terminate-Request when a unit or its device is about to go down. It must be called
// before the new flags are stored, or the comparison finds no change.
void uppp_ifl_change_callback(struct ifl_t *ifl, uint32_t new_flags, uint32_t dev_flags, int device_change)
{
	if (uppp_ifl_of(ifl) == nullptr)
		return;
	bool going_down;
	// For a device change, dev_flags acts as a mask: DOWN must be set in both arguments and not
	// yet on the device. For a unit change dev_flags is ignored.
	if (device_change)
		going_down = (new_flags & dev_flags & UPPP_IFL_DOWN) && !(ifl->ifl_dev->ifd_flags & UPPP_IFL_DOWN);
	else
		going_down = (new_flags & UPPP_IFL_DOWN) && !(ifl->ifl_flags & UPPP_IFL_DOWN);
	if (!going_down || uppp_ifl_lcp_no_term_req(ifl, false))
		return;
	if (ppp_debug)
		log(LOG_DEBUG, "%s: Sending LCP_TERM_REQ for %s.%u\n", "uppp_ifl_change_callback", ifl->ifl_dev->ifd_name,
		    (unsigned)ifl->ifl_subunit);
	(void)uppp_cp_send(ifl, PPP_LCP, LCP_TERM_REQ, 1, 0, nullptr, nullptr);
}

// Keepalives stop first, then the peer is told, and the link leaves its bundle last. A unit
// already being deleted is left alone.
void uppp_ifl_delete(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || deleting(ifl))
		return;
	stop_logged(ifl, "uppp_ifl_delete");
	if (!uppp_ifl_lcp_no_term_req(ifl, true)) {
		(void)uppp_cp_send(ifl, PPP_LCP, LCP_TERM_REQ, 1, 0, nullptr, nullptr);
	} else if (ppp_debug) {
		log(LOG_DEBUG, "%s: Skipped sending LCP_TERM_REQ for %s.%u\n", "uppp_ifl_delete", ifl->ifl_dev->ifd_name,
		    (unsigned)ifl->ifl_subunit);
	}
	if (u->pp_lflags & PP_BUNDLED)
		(void)uppp_link_op(ifl, 3);
}

namespace {

struct ifl_t *link_bundle(const struct uppp_ifl *u)
{
	// The length is bounded by the array, so a name that fills it needs no terminating zero.
	return ml_bundle_by_name(u->ml_bundle, (uint32_t)strnlen(u->ml_bundle, sizeof(u->ml_bundle)));
}

} // namespace

// A PPP member link joins (1) or leaves (3) the bundle its multilink
// family names: ENXIO for a unit that names none, ENOENT while the bundle
// is not there. A statically bound link keeps its slot, which its
// binding holds: leaving takes it down there.
int uppp_link_op(struct ifl_t *ifl, int op)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || u->ml_bundle[0] == '\0')
		return ENXIO;
	struct ifl_t *bundle = link_bundle(u);
	if (ml_bundle_of(bundle) == nullptr) {
		// a bundle that went took its slots with it
		if (op == ML_OP_DELETE)
			u->pp_lflags &= uint8_t(~(PP_BUNDLED | PP_BUNDLE_ACTIVE));
		return ENOENT;
	}
	if (op == ML_OP_ADD) {
		if (u->pp_lflags & PP_BUNDLED)
			return 0;
		const int e = ml_link_op(bundle, ifl->ifl_index, ML_OP_ADD);
		// EEXIST counts as joined: the link already has its slot in the bundle.
		if (e != 0 && e != EEXIST)
			return e;
		u->pp_lflags |= PP_BUNDLED;
		(void)mlppp_update_remote_mrru(bundle);
		return 0;
	}
	if (op != ML_OP_DELETE)
		return EINVAL;
	if (!(u->pp_lflags & PP_BUNDLED))
		return 0;
	// Must come before PP_BUNDLED is cleared, because uppp_linkstate_op does nothing for a link
	// without that bit.
	uppp_linkstate_op(ifl, 1);
	u->pp_lflags &= uint8_t(~PP_BUNDLED);
	if (u->pp_lflags & PP_BUNDLE_LINKED)
		return 0;
	return ml_link_op(bundle, ifl->ifl_index, ML_OP_DELETE);
}

// A joined link came up (down 0) or went down in its bundle.
void uppp_linkstate_op(struct ifl_t *ifl, int down)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || !(u->pp_lflags & PP_BUNDLED))
		return;
	struct ifl_t *bundle = link_bundle(u);
	if (ml_bundle_of(bundle) == nullptr)
		return;
	const bool was = (u->pp_lflags & PP_BUNDLE_ACTIVE) != 0;
	// Returns when the bundle already has this state: for an active link, down 0 gives true ==
	// true. Only transitions reach ml_linkstate_op.
	if (was == !down)
		return;
	if (down)
		u->pp_lflags &= uint8_t(~PP_BUNDLE_ACTIVE);
	else
		u->pp_lflags |= PP_BUNDLE_ACTIVE;
	(void)ml_linkstate_op(bundle, ifl->ifl_index, down ? ML_LINK_DOWN : ML_LINK_UP);
}

// Changes nothing: it tests whether the session could move and logs the inputs with the verdict.
// Null units, or units without redundancy records or devices, give false without a log line.
bool uppp_ifl_can_switchover(struct ifl_t *ifl, struct ifl_t *redundant)
{
	if (ifl == nullptr || redundant == nullptr || ifl->ifl_redundancy == nullptr ||
	    redundant->ifl_redundancy == nullptr || ifl->ifl_dev == nullptr || redundant->ifl_dev == nullptr)
		return false;
	const struct uppp_ifl *r = uppp_ifl_of(redundant);
	const struct uppp_ifl *u = uppp_ifl_of(ifl);
	// The unit must be active and up, and the other one on standby with LCP closed and no active
	// place in a bundle. A missing PPP record on the first unit does not fail the test; it only
	// logs as zeros.
	const bool ok = ifl_redundancy_is_active(ifl) && !ifl_redundancy_is_active(redundant) &&
			!(ifl->ifl_flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN | UPPP_IFL_LINKDOWN)) &&
			!(ifl->ifl_dev->ifd_flags & UPPP_IFL_LINKDOWN) && !(redundant->ifl_dev->ifd_flags & UPPP_IFL_HARDDOWN) &&
			r != nullptr && !(r->pp_lflags & PP_BUNDLE_ACTIVE) && r->lcp_state == UPPP_STATE_CLOSED;
	log(LOG_DEBUG,
	    "%s: ifd_link %d, Local IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, pp_lflags 0x%x, LCP state %d, "
	    "Redundant IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, pp_lflags 0x%x, LCP state %d, result %d\n",
	    __func__, ifl->ifl_dev->ifd_media.ifm_link, ifl->ifl_dev->ifd_name, ifl->ifl_subunit,
	    ifl_redundancy_is_active(ifl) ? 1 : 0, ifl->ifl_flags, ifl->ifl_dev->ifd_flags, u != nullptr ? u->pp_lflags : 0,
	    u != nullptr ? u->lcp_state : 0, redundant->ifl_dev->ifd_name, redundant->ifl_subunit,
	    ifl_redundancy_is_active(redundant) ? 1 : 0, redundant->ifl_flags, redundant->ifl_dev->ifd_flags,
	    r != nullptr ? r->pp_lflags : 0, r != nullptr ? r->lcp_state : 0, ok ? 1 : 0);
	return ok;
}

// The PPP session moves to the redundant unit: its record, flags and
// keepalives; bundle membership and link id stay with each unit.
void uppp_ifl_perform_switchover(struct ifl_t *ifl, struct ifl_t *redundant)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl), *r = uppp_ifl_of(redundant);
	if (u == nullptr || r == nullptr)
		return;
	// Stricter than uppp_ifl_can_switchover, which rejects only an active bundle link. The caller
	// must make sure that the redundant unit is neither joined to a bundle nor on the keepalive
	// list.
	if (r->pp_lflags & PP_BUNDLED)
		panic("Assertion %s failed", "!(redundant_ppp_ifl->pp_lflags & PP_BUNDLED)");
	if (r->pp_lflags & PP_ADDED)
		panic("Assertion %s failed", "!(redundant_ppp_ifl->pp_lflags & PP_ADDED)");
	constexpr uint32_t COMP = 0x200000 | 0x400000;
	// Saved now because the old unit's flags are rewritten near the end, while the redundant unit
	// needs the original values again there.
	const uint32_t carry = ifl->ifl_flags & (UPPP_IFL_HARDDOWN | COMP);
	redundant->ifl_flags = (redundant->ifl_flags & ~(UPPP_IFL_HARDDOWN | COMP)) | carry;
	// Done before the swap, so the redundant unit acts on its own record and may join the bundle
	// it names. An error stops the move while both records are still in place.
	if (int e = uppp_ifl_handle_flags(redundant, UPPP_IFL_HARDDOWN | COMP, redundant->ifl_flags)) {
		log(LOG_CRIT, "%s: Flags change on IFL %s.%u failed with error %d\n", __func__, redundant->ifl_dev->ifd_name,
		    redundant->ifl_subunit, e);
		return;
	}
	if (u->pp_lflags & PP_BUNDLED)
		(void)uppp_link_op(ifl, 3);
	if ((u->ppp_mflags & PPP_MF_KA_DISABLED) != (r->ppp_mflags & PPP_MF_KA_DISABLED)) {
		log(LOG_CRIT,
		    "%s: Keepalive configuration is different on peers - Local IFL %s.%u, ppp_mflags 0x%x, Redundant IFL "
		    "%s.%u, ppp_mflags 0x%x\n",
		    __func__, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, u->ppp_mflags, redundant->ifl_dev->ifd_name,
		    redundant->ifl_subunit, r->ppp_mflags);
		return;
	}
	// The old unit's keepalives stop before the swap, while its record still says whether it is
	// listed.
	if (uppp_distka(u)) {
		(void)uppp_ifl_distka_notify_pfe(ifl, 3);
	} else if (!(u->ppp_mflags & PPP_MF_KA_DISABLED)) {
		log(LOG_DEBUG, "%s: stop keepalive\n", __func__);
		uppp_ifl_stop_keepalives(ifl);
	}
	// Swap the records, then give each unit back what is its own.
	std::swap(ifl->ifl_uppp, redundant->ifl_uppp);
	// Looked up again, since the old pointers still follow the records to their new units.
	u = uppp_ifl_of(ifl);
	r = uppp_ifl_of(redundant);
	// Each of these fields has moved once with its record, so a second swap returns it to its
	// unit. If the old unit held link index 5, the redundant unit's new record shows 5 until this
	// puts it back.
	std::swap(u->bundle_ref, r->bundle_ref);
	std::swap(u->pp_lflags, r->pp_lflags);
	std::swap(u->ml_link_index, r->ml_link_index);
	// With encapsulation 12 the link-down mark travels with the session, so the two units exchange
	// it.
	if (ifl->ifl_encaps == 12) {
		const uint32_t a = ifl->ifl_flags & UPPP_IFL_LINKDOWN, b = redundant->ifl_flags & UPPP_IFL_LINKDOWN;
		ifl->ifl_flags = (ifl->ifl_flags & ~UPPP_IFL_LINKDOWN) | b;
		redundant->ifl_flags = (redundant->ifl_flags & ~UPPP_IFL_LINKDOWN) | a;
	}
	// The session starts on its new unit without the misses counted on the old one.
	r->ka_missed = 0;
	ifl_redundancy_set_state(ifl, IFL_REDUNDANCY_STANDBY);
	ifl_redundancy_set_state(redundant, IFL_REDUNDANCY_ACTIVE);
	redundant->ifl_flags = (redundant->ifl_flags & ~(UPPP_IFL_HARDDOWN | COMP)) | carry;
	// The old unit is held down from here on and gives up the COMP bits, which the redundant unit
	// now carries.
	ifl->ifl_flags = (ifl->ifl_flags & ~COMP) | UPPP_IFL_HARDDOWN;
	// r is now the session's own record, so its settings decide which kind of keepalive starts on
	// the redundant unit.
	if (uppp_distka(r)) {
		(void)uppp_ifl_distka_notify_pfe(redundant, 1);
	} else if (!(r->ppp_mflags & PPP_MF_KA_DISABLED)) {
		log(LOG_DEBUG, "%s: start keepalive\n", __func__);
		uppp_ifl_start_keepalives(redundant);
	}
	// The same value as IFL_CHG_KA.
	ifl_change(redundant, 0x10);
}

// Marks a unit down or up for its cross-connect and announces the change. Nothing happens while
// the unit or its device is down for another reason.
void uppp_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t down)
{
	if (ifd == nullptr || ifl == nullptr || (ifd->ifd_flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)) ||
	    (ifl->ifl_flags & (UPPP_IFL_HARDDOWN | UPPP_IFL_DOWN)))
		return;
	if (down) {
		log(LOG_WARNING, "IFL %s.%u: Setting the TCC down status\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
		ifl->ifl_flags |= UPPP_IFL_CCC_DOWN;
		// A services family speaks for itself; otherwise the peer hears of
		// it, from the synchronous code or by a Terminate-Request.
		const bool services = ifl->ifl_family != nullptr && (ifl->ifl_family->iff_flags & 0x80000) != 0;
		struct uppp_ifl *u = uppp_ifl_of(ifl);
		if (!services && u != nullptr) {
			// The peer gets one signal at most: mode bit 0x80 selects sppp_send_ooseq, and
			// otherwise a PPP unit sends the Terminate-Request. A unit without a PPP record sends
			// neither, but its flag change is still announced.
			if (u->sppp_mode & 0x80)
				sppp_send_ooseq(ifl);
			else if (is_ppp_ifl(ifl))
				(void)uppp_cp_send(ifl, PPP_LCP, LCP_TERM_REQ, 1, 0, nullptr, nullptr);
		}
		// A clear for a unit that was not marked takes neither branch, so it is neither logged nor
		// announced.
		ifl_change(ifl, 0x1);
	} else if (ifl->ifl_flags & UPPP_IFL_CCC_DOWN) {
		log(LOG_WARNING, "IFL %s.%u: Clearing the TCC down status\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
		ifl->ifl_flags &= ~UPPP_IFL_CCC_DOWN;
		ifl_change(ifl, 0x1);
	}
}
