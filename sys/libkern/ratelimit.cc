// Rate limiter. Elapsed time is taken in 64 bits from true microseconds, so
// a record keeps its configured rate however long it stays quiet (seconds
// scaled by 2^20 in 32 bits would wrap after about 4096 s and starve it).
#include "sys/sys/ratelimit.h"

#include "sys/sys/kernel.h"

namespace {

uint64_t mul_sat(uint64_t a, uint64_t b)
{
	uint64_t r;
	return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Milliseconds from the previous call; a clock that went back counts as none.
uint64_t elapsed_ms(const ratelimit_state *rs, uint32_t sec, uint32_t usec)
{
	int64_t ds = (int32_t)(sec - rs->last_sec);
	int64_t us = ds * 1000000 + ((int64_t)usec - (int64_t)rs->last_usec);
	return us > 0 ? (uint64_t)us / 1000 : 0;
}

} // namespace

int qzv_ratelimit_throttle_allows_at(struct ratelimit_state *rs, uint32_t sec, uint32_t usec)
{
	bool first = rs->last_sec == 0 && rs->last_usec == 0;
	uint64_t ms = first ? 0 : elapsed_ms(rs, sec, usec);
	if (rs->load_threshold != 0) {
		// Drain for the quiet time first, then count this event: an event
		// after a long pause still counts.
		uint64_t drain = mul_sat(ms, rs->load_decay);
		uint64_t load = rs->load > drain ? rs->load - drain : 0;
		rs->load = add_sat(load, RATELIMIT_EVENT_COST);
	}
	rs->last_sec = sec;
	rs->last_usec = usec;
	if (!first) {
		rs->credit = add_sat(rs->credit, mul_sat(ms, rs->rate));
		if (rs->credit > rs->cap)
			rs->credit = rs->cap;
		if (rs->cap != 0) {
			if (rs->credit < RATELIMIT_EVENT_COST)
				return 0;
			rs->credit -= RATELIMIT_EVENT_COST;
		}
	}
	if (rs->load_threshold != 0)
		return rs->load > rs->load_threshold ? 1 : 0;
	return 1;
}

int qzv_ratelimit_throttle_allows(struct ratelimit_state *rs)
{
	// The kernel tick count stands in for the time of day until the clock
	// interface exists; only differences matter here.
	uint32_t t = (uint32_t)ticks, h = hz > 0 ? (uint32_t)hz : 1000;
	uint32_t sec = t / h, usec = (uint32_t)((uint64_t)(t % h) * 1000000 / h);
	if (sec == 0 && usec == 0)
		usec = 1;      // 0/0 marks a record never called
	return qzv_ratelimit_throttle_allows_at(rs, sec, usec);
}
