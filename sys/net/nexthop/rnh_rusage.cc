// Next-hop resource usage: a count of the kinds that hold resources while
// unresolved (the hold next hop) and the random early refusal of new ones
// between two thresholds; plus the next-hop dump sysctl.
#include "sys/net/nexthop/rnh_rusage.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps a running count per tracked next-hop kind and decides from it whether one more may be
// made. The life-cycle hook feeds rnh_rusage_update, which moves the count and at once refreshes
// the average in the record's red state; rnh_rusage_red_mark later reads that average and answers
// 1 to refuse. rnh_rusage_init must run first: it makes the one record, for RNH_HOLD, and installs
// the hook. A null slot means the kind is neither counted nor refused.
struct rnh_rusage_t *rnh_rusage[RNH_RUSAGE_KINDS];
int rnh_rusage_enable = 1;
uint32_t rnh_rusage_hold_max_threshold = RNH_RUSAGE_HOLD_MAX;
// A right shift that gives the lower threshold: with a maximum of 4000, factor 1 lets refusals
// start at 2000, factor 2 at 1000.
int rnh_rusage_hold_drop_factor = 1;

namespace {

constexpr uint32_t HOLD_WEIGHT = 1, HOLD_INVP = 16;

uint32_t log2_floor(uint32_t v)
{
	return v ? 31u - (uint32_t)__builtin_clz(v) : 0;
}

uint32_t red_random_draw()
{
	return arc4random();
}

uint32_t lower_threshold(uint32_t max, int factor)
{
	// A result of 0 does not last: factor 12 turns 4000 into 0, and red_init then uses max >> 4,
	// here 250.
	return factor >= 32 ? 0 : (uint32_t)((int64_t)max >> factor);
}

int hold_red_init(struct rnh_rusage_t *u)
{
	return red_init(&u->red, &u->count, lower_threshold(rnh_rusage_hold_max_threshold,
	    rnh_rusage_hold_drop_factor), rnh_rusage_hold_max_threshold, HOLD_WEIGHT, HOLD_INVP, 0);
}

void count_up(struct rnh_rusage_t *u)
{
	if (u == nullptr)
		return;
	u->count++;
	red_avg(&u->red);
}

void count_down(struct rnh_rusage_t *u, const char *underflow)
{
	if (u == nullptr)
		return;
	// Held at zero, since a wrap to 4294967295 would lift the average past the upper threshold and
	// make red_mark refuse every request.
	if (u->count == 0)
		log(LOG_ERR, "%s", underflow);
	else
		u->count--;
	red_avg(&u->red);
}

void usage_hook(struct rnh_t *nh, int op)
{
	rnh_rusage_update(op, nh);
}

int sysctl_rnh_hold_drop_profile(SYSCTL_HANDLER_ARGS)
{
	int factor = rnh_rusage_hold_drop_factor;
	int error = sysctl_handle_int(oidp, &factor, 0, req);
	if (error || req->newptr == nullptr)
		return error;
	rnh_rusage_hold_drop_factor = factor;
	// A negative factor is stored but the running profile stays as it is; a shift by a negative
	// amount is undefined.
	if (factor < 0)
		return 0;
	if (struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD])
		(void)hold_red_init(u);
	return 0;
}

int sysctl_rnh_dump(SYSCTL_HANDLER_ARGS)
{
	int index = 0;
	int error = sysctl_handle_int(oidp, &index, 0, req);
	if (error || req->newptr == nullptr)
		return error;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx((uint32_t)index));
	if (nh == nullptr)
		return EINVAL;
	printf("\n");
	printf("rnh_iff af      = %u\n", nh->rnh_iff ? (unsigned)nh->rnh_iff->iff_af : 0u);
	printf("rnh_addr af     = %u\n", nh->rnh_addr ? (unsigned)nh->rnh_addr[1] : 0u);
	printf("rnh_af          = %u\n", (unsigned)nh->rnh_af);
	printf("rnh_refcnt      = %u\n", nh->rnh_refcnt);
	printf("rnh_index       = %u\n", nh->rnh_index);
	printf("rnh_type        = %u\n", (unsigned)nh->rnh_type);
	printf("rnh_pfe         = %u\n", (unsigned)nh->rnh_pfe);
	printf("rnh_flags       = 0x%x\n", (unsigned)nh->rnh_flags);
	printf("rnh_kflags      = 0x%x\n", nh->rnh_kflags);
	printf("rnh_uflags      = 0x%x\n", nh->rnh_uflags);
	printf("rnh_subnh_index = %u\n", nh->rnh_subnh_index);
	printf("rnh_hw_id       = %u\n", nh->rnh_hw_id);
	printf("\n");
	return 0;
}

} // namespace

SYSCTL_INT(_net, OID_AUTO, rnh_rusage_enable, CTLFLAG_RW, &rnh_rusage_enable, 0,
    "Enable nexthop resource monitoring");
SYSCTL_PROC(_net, OID_AUTO, rnh_hold_drop_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_rnh_hold_drop_profile, "I", "Hold nexthop drop profile");
SYSCTL_PROC(_net, OID_AUTO, rnh_dump, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_rnh_dump, "I",
    "Dump a next hop by index");

int red_init(struct red_state *red, const uint32_t *counter, uint32_t min, uint32_t max, uint32_t weight,
    uint32_t invp, uint8_t flag)
{
	if (max < min || counter == nullptr)
		return EINVAL;
	memset(red, 0, sizeof(*red));
	if (weight == 0)
		weight = 1;
	if (invp == 0)
		invp = 8;
	if (min == 0)
		min = max >> 4;
	red->red_counter = counter;
	red->red_min = min;
	red->red_max = max;
	red->red_flag = flag;
	red->red_wshift = (uint8_t)(weight >= 2 ? log2_floor(weight) : 0);
	const uint32_t product = invp * (max - min);
	red->red_pshift = (uint8_t)(product > 1 ? log2_floor(product) : 0);
	return 0;
}

void red_avg(struct red_state *red)
{
	// With shift 0, as for the hold kind, this sets the average to the count itself; when the
	// count falls the unsigned difference wraps and the sum still comes out right.
	red->red_avg += (*red->red_counter - red->red_avg) >> red->red_wshift;
}

int red_mark(struct red_state *red)
{
	if (red->red_avg >= red->red_max) {
		red->red_count = -1;
		return 1;
	}
	if (red->red_avg < red->red_min) {
		red->red_count = -1;
		return 0;
	}
	const int32_t n = red->red_count + 1;
	const uint32_t shift = 32u - red->red_pshift;
	// With red_pshift 14 and an average of 3000 over a minimum of 2000, v is 1000 << 18 and k is
	// 27, so random >> k lies in 0 to 31. At 3999 k is 28 and the range halves to 0 to 15:
	// refusals come closer together as the average rises.
	const uint32_t v = shift >= 32 ? 0 : (red->red_avg - red->red_min) << shift;
	const uint32_t k = v > 1 ? log2_floor(v) : 0;
	if (red->red_count == -1) {
		red->red_random = red_random_draw();
		red->red_count = 0;
		return 0;
	}
	// If random >> k is 5, calls 1 to 4 pass and the fifth is refused, provided the average stays
	// put.
	if ((uint32_t)n < (red->red_random >> k)) {
		red->red_count = n;
		return 0;
	}
	red->red_random = red_random_draw();
	red->red_count = 0;
	return 1;
}

void rnh_rusage_init(void)
{
	memset(rnh_rusage, 0, sizeof(rnh_rusage));
	if (rnh_rusage_enable) {
		const uint32_t prop = wpf && wpf->props ? wpf->props->hold_nh_threshold : 0;
		rnh_rusage_hold_max_threshold = prop ? prop : RNH_RUSAGE_HOLD_MAX;
		auto *u = static_cast<struct rnh_rusage_t *>(malloc(sizeof(struct rnh_rusage_t), M_RTNEXTHOP,
		    M_NOWAIT | M_ZERO));
		if (u != nullptr && hold_red_init(u) == 0)
			rnh_rusage[RNH_HOLD] = u;
		else if (u != nullptr)
			free(u, M_RTNEXTHOP);
	}
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.rnh_rusage_update = usage_hook;
	rnh_kind_ops_register(&k);
}

void rnh_rusage_update(int op, struct rnh_t *nh)
{
	if (nh->rnh_type >= RNH_RUSAGE_KINDS || nh->rnh_type_reported >= RNH_RUSAGE_KINDS) {
		log(LOG_ERR, "%s: rnh type %d/%d unexpected\n", "rnh_rusage_update", nh->rnh_type,
		    nh->rnh_type_reported);
		return;
	}
	switch (op) {
	case 1:
		count_up(rnh_rusage[nh->rnh_type]);
		return;
	case 3:
		count_down(rnh_rusage[nh->rnh_type], "Hold rnh count is Wrong \n");
		return;
	case 2:
		// A resolved hold next hop comes here with two different types: the hold count falls, and
		// a new kind without a record is skipped by count_up.
		if (nh->rnh_type == nh->rnh_type_reported)
			return;
		count_up(rnh_rusage[nh->rnh_type]);
		count_down(rnh_rusage[nh->rnh_type_reported], "Hold nh ref count is Wrong \n");
		return;
	default:
		log(LOG_ERR, "%s: op %d invalid\n", "rnh_rusage_update", op);
		return;
	}
}

int rnh_rusage_red_mark(uint32_t kind)
{
	// Clearing the enable flag stops refusals at once while counting goes on, so the count still
	// holds when the flag is set again.
	if (kind >= RNH_RUSAGE_KINDS || rnh_rusage[kind] == nullptr || !rnh_rusage_enable)
		return 0;
	return red_mark(&rnh_rusage[kind]->red);
}
