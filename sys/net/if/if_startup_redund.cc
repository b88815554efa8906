// Redundancy state of units that have a redundant partner unit: which unit
// is the partner, whether this one is standby, and the active-wait timer
// that tells the link's encapsulation when the partner never came.
#include "sys/net/if/if.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

// Keeps an optional record per unit that names its partner by device name and unit number and
// holds its own state. The partner is looked up afresh on each query, so it may appear or vanish
// at any time. A standby unit without a partner can start a timer, whose expiry is passed to a
// hook chosen by link type. ifl_alloc_redundancy_state must come before the setters, which
// otherwise change nothing.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {
void no_switchover_status(struct ifl_t *, uint32_t) {}
} // namespace
// Filled with no-ops from the start, so the timeout can call through it without a null check.
struct ifl_redundancy_ops ifl_redundancy_hooks = {no_switchover_status, no_switchover_status};

// Guarded by Giant, as the unit it hangs from.
struct ifl_redundancy {
	char partner_ifd[IFD_NAMELEN];
	uint32_t partner_unit;
	uint32_t working_status;
	uint32_t state;
	struct callout active_wait;
	uint8_t pending;
};

int ifl_alloc_redundancy_state(struct ifl_t *ifl)
{
	// A second call keeps the existing record, with its partner and timer, and still reports
	// success.
	if (ifl->ifl_redundancy)
		return 0;
	auto *r = static_cast<struct ifl_redundancy *>(
	    malloc(sizeof(struct ifl_redundancy), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	// The zeroed record has an empty partner name and a state other than standby, so a new unit
	// has no partner and counts as active.
	callout_init(&r->active_wait, 0);
	ifl->ifl_redundancy = r;
	return 0;
}

void ifl_free_redundancy_state(struct ifl_t *ifl)
{
	if (ifl->ifl_redundancy == nullptr)
		return;
	// The callout lives inside the record, so the stop has to come before the free.
	ifl_redundancy_stop_active_wait_timer(ifl);
	free(ifl->ifl_redundancy, M_IFLOGICAL);
	ifl->ifl_redundancy = nullptr;
}

int ifl_redundancy_set_partner(struct ifl_t *ifl, const char *ifd_name, uint32_t unit,
    uint32_t state, uint32_t working_status)
{
	struct ifl_redundancy *r = ifl->ifl_redundancy;
	if (r == nullptr)
		return ENOENT;
	// The name needs room for its terminator: IFD_NAMELEN - 1 characters is the longest accepted.
	// A longer one is refused before any field changes, not cut to a name that could match another
	// device.
	if (ifd_name == nullptr || strnlen(ifd_name, IFD_NAMELEN) >= IFD_NAMELEN)
		return EINVAL;
	strlcpy(r->partner_ifd, ifd_name, sizeof(r->partner_ifd));
	r->partner_unit = unit;
	r->state = state;
	r->working_status = working_status;
	return 0;
}

bool ifl_redundancy_is_active(const struct ifl_t *ifl)
{
	// A unit without a record counts as active, so callers need not ask first whether redundancy
	// is configured.
	return ifl->ifl_redundancy == nullptr || ifl->ifl_redundancy->state != IFL_REDUNDANCY_STANDBY;
}

struct ifl_t *ifl_get_redundant_ifl(const struct ifl_t *ifl)
{
	const struct ifl_redundancy *r = ifl->ifl_redundancy;
	if (r == nullptr || r->partner_ifd[0] == 0)
		return nullptr;
	struct ifd_t *ifd = ifd_find(r->partner_ifd, (uint32_t)strnlen(r->partner_ifd, IFD_NAMELEN));
	return ifd ? ifl_find(ifd, r->partner_unit) : nullptr;
}

// A switchover's outcome: the record's state.
void ifl_redundancy_set_state(struct ifl_t *ifl, uint32_t state)
{
	if (ifl != nullptr && ifl->ifl_redundancy != nullptr)
		ifl->ifl_redundancy->state = state;
}

uint32_t ifl_redundancy_get_working_status(const struct ifl_t *ifl)
{
	if (ifl->ifl_redundancy == nullptr)
		return 0;
	struct ifl_t *partner = ifl_get_redundant_ifl(ifl);
	// An active partner outranks the stored status. A partner that has no record of its own also
	// counts as active and yields 2.
	if (partner && ifl_redundancy_is_active(partner))
		return 2;
	return ifl->ifl_redundancy->working_status;
}

// A standby unit whose partner is missing waits ten seconds for it.
void ifl_redundancy_start_active_wait_timer(struct ifl_t *ifl)
{
	struct ifl_redundancy *r = ifl->ifl_redundancy;
	// Nothing is armed on a replicated engine, for an active unit, or when the partner can already
	// be found.
	if (rnh_is_replicated() || r == nullptr || ifl_redundancy_is_active(ifl) || ifl_get_redundant_ifl(ifl))
		return;
	r->pending = 1;
	callout_reset(&r->active_wait, 10 * hz, ifl_redundancy_active_timeout, ifl);
}

void ifl_redundancy_stop_active_wait_timer(struct ifl_t *ifl)
{
	struct ifl_redundancy *r = ifl->ifl_redundancy;
	if (r && r->pending) {
		callout_stop(&r->active_wait);
		r->pending = 0;
	}
}

void ifl_redundancy_deactivate_active_wait_timer(struct ifl_t *ifl)
{
	if (ifl->ifl_redundancy)
		ifl->ifl_redundancy->pending = 0;
}

bool ifl_redundancy_timer_pending(const struct ifl_t *ifl)
{
	return ifl->ifl_redundancy && ifl->ifl_redundancy->pending;
}

void ifl_redundancy_active_timeout(void *arg)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	if (ifl->ifl_redundancy == nullptr)
		return;
	// Cleared before the hook runs, so the hook sees no timer pending. Link types other than 4 and
	// 2 get no report.
	ifl->ifl_redundancy->pending = 0;
	if (ifl->ifl_linktype == 4)
		ifl_redundancy_hooks.mlppp_switchover_status(ifl, IFL_SWITCHOVER_ACTIVE_WAIT);
	else if (ifl->ifl_linktype == 2)
		ifl_redundancy_hooks.mlfr_switchover_status(ifl, IFL_SWITCHOVER_ACTIVE_WAIT);
}
