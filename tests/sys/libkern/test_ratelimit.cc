// Rate limiter: bursts and refill, the load mechanism, and long quiet
// periods that keep the configured rate.
#include "sys/sys/ratelimit.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

// Time in microseconds since an arbitrary origin well after 0.
int at(ratelimit_state *rs, uint64_t us)
{
	uint64_t t = 1700000000ull * 1000000 + us;
	return qzv_ratelimit_throttle_allows_at(rs, (uint32_t)(t / 1000000), (uint32_t)(t % 1000000));
}

} // namespace

// One event per second with a burst of ten.
KTEST(Ratelimit, BurstAndRefill)
{
	ratelimit_state rs = {};
	rs.cap = 10000;
	rs.rate = 1;
	KT_EXPECT_EQ(at(&rs, 0), 1);
	KT_EXPECT_EQ(at(&rs, 10000), 0);
	uint64_t t = 10000 + 12000000;
	for (int i = 0; i < 10; i++)
		KT_EXPECT_EQ(at(&rs, t + (uint64_t)i * 50), 1);
	KT_EXPECT_EQ(at(&rs, t + 600), 0);
	// Across a second boundary the microseconds borrow: 1.5 s gives 1500.
	ratelimit_state b = {};
	b.cap = 10000;
	b.rate = 1;
	at(&b, 999000);
	KT_EXPECT_EQ(at(&b, 2499000), 1);
	KT_EXPECT_EQ(b.credit, 500u);

	ratelimit_state open = {};
	for (int i = 0; i < 100; i++)
		KT_EXPECT_EQ(at(&open, (uint64_t)i), 1);
}

// With a load threshold alone, an event passes only while frequent.
KTEST(Ratelimit, LoadThreshold)
{
	ratelimit_state rs = {};
	rs.load_threshold = 3000;
	rs.load_decay = 1;
	at(&rs, 0);
	at(&rs, 100);
	uint64_t t = 60000000;      // a minute later: the load has drained
	static const int want[] = { 0, 0, 0, 1, 1 };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(at(&rs, t + (uint64_t)i * 100), want[i]);
	// Two seconds of quiet drain 2000 of the 5000.
	KT_EXPECT_EQ(at(&rs, t + 400 + 2000000), 1);
	KT_EXPECT_EQ(rs.load, 4000u);
}

// Quiet periods of 4096 s and longer, where seconds scaled by 2^20 in 32
// bits would wrap to nothing, refill the bucket; a clock that went back gives
// no credit; a long run keeps the configured rate exactly.
KTEST(Ratelimit, LongRunsKeepTheRate)
{
	static const uint64_t quiet_s[] = { 4096, 8192, 4097, 100 * 86400, 40000000 };
	for (uint64_t q : quiet_s) {
		ratelimit_state rs = {};
		rs.cap = 10000;
		rs.rate = 1;
		at(&rs, 0);
		for (int i = 0; i < 10; i++)
			at(&rs, 1000 + (uint64_t)i);        // use the burst up
		uint64_t t = q * 1000000 + 5000;
		int allowed = 0;
		for (int i = 0; i < 20; i++)
			allowed += at(&rs, t + (uint64_t)i);
		if (allowed != 10)
			ktest_fail(__FILE__, __LINE__, "after %llu s quiet: %d allowed", (unsigned long long)q, allowed);
	}
	ratelimit_state back = {};
	back.cap = 10000;
	back.rate = 1;
	at(&back, 5000000000ull);
	KT_EXPECT_EQ(at(&back, 1000), 0);            // earlier than the last call
	KT_EXPECT_EQ(back.credit, 0u);

	// A call every 100 ms for 3 hours at one per second: 10800 events.
	ratelimit_state rs = {};
	rs.cap = 1000;
	rs.rate = 1;
	int allowed = 0;
	for (uint64_t i = 0; i <= 108000; i++)
		allowed += at(&rs, i * 100000);
	KT_EXPECT_EQ(allowed, 10801);
}

KTEST(Ratelimit, KernelClock)
{
	ratelimit_state rs = {};
	rs.cap = 1000;
	rs.rate = 1;
	KT_EXPECT_EQ(qzv_ratelimit_throttle_allows(&rs), 1);
	KT_EXPECT_EQ(qzv_ratelimit_throttle_allows(&rs), 0);
}
