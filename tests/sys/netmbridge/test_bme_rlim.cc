// The management path's rate limiter on a counter the test moves: the
// buckets' figures, the classifier's queues, the TTP fragment table, the
// throttle under load and the net.bme settings.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/netmbridge/bme_rlim.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/netmbridge/bmeb_fixture.h"

using namespace bmebtest;

namespace {

constexpr uint64_t FREQ = 1000000;   // counter ticks per second
uint64_t fake_now = 5 * FREQ;
uint64_t fake_ticks(void) { return fake_now; }
uint64_t fake_freq(void) { return FREQ; }

// The limiter on the test's counter, set up anew.
void on_fake_clock()
{
	bme_rlim_ticks = fake_ticks;
	bme_rlim_freq = fake_freq;
	struct mbuf *m = frame(mac(2, 0, 0, 0, 0, 1), mac(2, 0, 0, 0, 0, 2)).type(0x0806).pad(60).mbuf();
	uint8_t q;
	bme_rlim_process(&m, nullptr, &q);   // the first frame sets the buckets up
	m_freem(m);
	for (auto &b : bme_re_rate_limits) {
		b.init_rate = 0;
		b.init_limit = 0;
	}
	bme_lb_init();
}

int classify(const frame &f, uint8_t *q)
{
	struct mbuf *m = f.mbuf();
	int rc = bme_rlim_process(&m, nullptr, q);
	if (m != nullptr)
		m_freem(m);
	return rc;
}

// A TTP packet over IPv4 from `src` with the flags-and-offset word `frag`
// and the TTP queue byte `tq`.
frame ttp_ip(uint32_t src, uint16_t frag, uint8_t tq, const uint8_t *dst = nullptr)
{
	frame f(dst != nullptr ? dst : (const uint8_t *)mac(2, 0, 0, 0, 0, 1), mac(2, 0, 0, 0, 0, 2));
	f.type(0x0800).bytes({ 0x45, 0, 0, 60, 0, 0, (uint8_t)(frag >> 8), (uint8_t)frag, 64, 84, 0, 0,
	    (uint8_t)(src >> 24), (uint8_t)(src >> 16), (uint8_t)(src >> 8), (uint8_t)src, 192, 0, 2, 9 });
	f.bytes({ 0, 0, 0, tq }).pad(80);
	return f;
}

} // namespace

KTEST(BmeRlim, StartUpInstallsTheHookAndTheDefaults)
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	KT_EXPECT_TRUE(wpf->props->bme_rlim_hook == bme_rlim_process);
	static const int64_t rate[9] = { 16000, 8000, 8000, 4000, 12000, 48000, 8000, 32000, 200000 };
	for (int i = 0; i < 9; i++) {
		KT_EXPECT_EQ(bme_re_rate_limits[i].init_rate, rate[i]);
		KT_EXPECT_EQ(bme_re_rate_limits[i].eff_rate, rate[i] * 1000);
		KT_EXPECT_EQ(bme_re_rate_limits[i].init_limit, i == 8 ? 16384 : 1024);
	}
	KT_EXPECT_EQ(bme_max_pkts_rate, 4000u);
}

KTEST(BmeRlim, OnePacketASecondWithADepthOfOne)
{
	on_fake_clock();
	struct leaky_bucket *b = &bme_re_rate_limits[0];
	b->init_rate = 1;
	b->init_limit = 1;
	bme_lb_init();
	uint64_t t0 = fake_now + 10;
	fake_now = t0;
	KT_EXPECT_EQ(leaky_bucket_check(b, 1), 1);
	leaky_bucket_add(b, 1, 0);
	fake_now = t0 + FREQ / 1000;   // 1 ms later
	KT_EXPECT_EQ(leaky_bucket_check(b, 1), 0);
	fake_now = t0 + FREQ;          // 1 s after the first
	KT_EXPECT_EQ(leaky_bucket_check(b, 1), 1);
	leaky_bucket_add(b, 1, 1);
	KT_EXPECT_EQ(b->pkts, 2u);
	KT_EXPECT_EQ(b->bytes, 1u);
	// At the reading of the last stored update the bucket counts as empty.
	KT_EXPECT_EQ(leaky_bucket_check(b, 1), 1);
	// An amount above the depth never passes.
	fake_now += 10 * FREQ;
	KT_EXPECT_EQ(leaky_bucket_check(b, 2), 0);
	KT_EXPECT_EQ(b->max_req, 2u);
	// The classifier counts the refusals.
	b->init_rate = 1;
	b->init_limit = 1;
	bme_lb_init();
	frame other(mac(2, 0, 0, 0, 0, 1), mac(2, 0, 0, 0, 0, 2));
	other.type(0x9000).pad(60);
	uint8_t q = 99;
	fake_now += 5;
	KT_EXPECT_EQ(classify(other, &q), 0);
	KT_EXPECT_EQ(q, 0);
	fake_now += 5;
	KT_EXPECT_EQ(classify(other, &q), 69);
	KT_EXPECT_EQ(b->discards, 1u);
}

KTEST(BmeRlim, ABucketIdleForADayIsEmpty)
{
	on_fake_clock();
	// The fastest setting on a fast counter: the drain over a day does not
	// fit 64 bits.
	struct leaky_bucket *b = &bme_re_rate_limits[8];
	b->init_rate = BME_RLIM_PPS_MAX;
	b->init_limit = 1;
	bme_lb_init();
	b->freq = 200000000;
	fake_now += 10;
	KT_ASSERT_EQ(leaky_bucket_check(b, 1), 1);
	leaky_bucket_add(b, 1, 0);
	fake_now += 86400ull * 200000000;
	KT_EXPECT_EQ(leaky_bucket_check(b, 1), 1);
	KT_EXPECT_EQ(b->level, 0);
}

KTEST(BmeRlim, FramesGoToTheirQueues)
{
	on_fake_clock();
	const macaddr dst = mac(2, 0, 0, 0, 0, 1), src = mac(2, 0, 0, 0, 0, 2);
	frame ttp_tnp(dst, src);
	ttp_tnp.type(0x8850).bytes({ 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }).bytes({ 0, 0, 0, 4 }).pad(80);
	frame mim_ip(dst, src);
	mim_ip.type(0x8852);
	memcpy(mim_ip.b + mim_ip.n, ttp_ip(0xc0000201, 0, 6).b, 80);
	mim_ip.n += 80;
	static const struct {
		const char *what;
		int which;
		uint8_t queue;
	} cases[] = {
		{ "0x8851", 0, 8 }, { "ARP", 1, 8 }, { "tagged ARP", 2, 8 }, { "UDP over IPv4", 3, 8 },
		{ "an unknown type", 4, 0 }, { "TNP that is not TTP", 5, 8 }, { "TTP over TNP", 6, 4 },
		{ "TTP over IPv4", 7, 3 }, { "TTP to the spanning-tree address", 8, 8 }, { "TTP over IPv4 in MAC-in-MAC", 9, 6 },
	};
	const frame frames[] = {
		frame(dst, src).type(0x8851).pad(60),
		frame(dst, src).type(0x0806).pad(60),
		frame(dst, src).tag(0x8100, 5).type(0x0806).pad(60),
		frame(dst, src).type(0x0800).bytes({ 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17 }).pad(60),
		frame(dst, src).type(0x9000).pad(60),
		frame(dst, src).type(0x8850).bytes({ 0x21 }).pad(60),
		ttp_tnp,
		ttp_ip(0xc0000201, 0, 3),
		ttp_ip(0xc0000201, 0, 3, mac(0x01, 0x80, 0xc2, 0, 0, 0)),
		mim_ip,
	};
	for (const auto &c : cases) {
		uint8_t q = 99;
		KT_EXPECT_EQ(classify(frames[c.which], &q), 0);
		KT_EXPECT_EQ(q, c.queue);
		if (q != c.queue)
			printf("case \"%s\": queue %d\n", c.what, q);
	}
	// A frame too short for its headers is consumed with 55.
	struct mbuf *m = frame(dst, src).type(0x0800).pad(20).mbuf();
	uint8_t q;
	KT_EXPECT_EQ(bme_rlim_process(&m, nullptr, &q), 55);
	KT_EXPECT_TRUE(m == nullptr);
}

KTEST(BmeRlim, TtpFragmentsFollowTheirFirstFragment)
{
	on_fake_clock();
	uint8_t q = 0;
	// The first fragment from 192.0.2.1 records its queue; the later ones
	// take it.
	KT_EXPECT_EQ(classify(ttp_ip(0xc0000201, 0x2000, 5), &q), 0);
	KT_EXPECT_EQ(q, 5);
	KT_EXPECT_EQ(classify(ttp_ip(0xc0000201, 0x0010, 1), &q), 0);
	KT_EXPECT_EQ(q, 5);
	// The key is the source with its top bit cleared.
	KT_EXPECT_EQ(bme_rlim_get_first_frag_qid(0xc0000201 & 0x7fffffff), 5);
	// A later fragment of another source has no queue and is dropped.
	KT_EXPECT_EQ(classify(ttp_ip(0xc0000202, 0x0010, 1), &q), 69);
	KT_EXPECT_EQ(q, 255);
	// The don't-fragment bit alone counts as a later fragment.
	KT_EXPECT_EQ(classify(ttp_ip(0xc0000203, 0x4000, 1), &q), 69);
	// The table holds 160 sources; the 161st is not recorded.
	for (uint32_t k = 1; k <= 170; k++)
		bme_rlim_set_first_frag_qid(0x1000 + k, 2);
	KT_EXPECT_EQ(bme_rlim_get_first_frag_qid(0x1000 + 158), 2);
	KT_EXPECT_EQ(bme_rlim_get_first_frag_qid(0x1000 + 170), 255);
	// Setting the buckets up empties the table.
	bme_lb_init();
	KT_EXPECT_EQ(bme_rlim_get_first_frag_qid(0xc0000201 & 0x7fffffff), 255);
}

KTEST(BmeRlim, LoadAboveTheCeilingThrottlesQueuesZeroToSeven)
{
	on_fake_clock();
	// One second of traffic at every queue's default rate.
	auto second_at = [](bool busy) {
		for (int i = 0; i < 9; i++) {
			struct leaky_bucket *b = &bme_re_rate_limits[i];
			b->lrate_time = fake_now;
			b->pkts_since = busy ? bme_default_lb_rate[i] : 0;
		}
		fake_now += FREQ;
		bme_pkt_rate_pass();
	};
	second_at(true);
	KT_EXPECT_EQ(bme_lb_all_qs_rate, 336000u);
	KT_EXPECT_EQ(bme_pkt_discard_en, 1);
	KT_EXPECT_EQ(bme_pkt_discard_cnt, 1);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(bme_re_rate_limits[i].eff_rate, 10 * 1000);
	KT_EXPECT_EQ(bme_re_rate_limits[8].init_rate, 200000);
	// Still busy: no second throttle start.
	second_at(true);
	KT_EXPECT_EQ(bme_pkt_discard_cnt, 1);
	// Quiet: the defaults return.
	second_at(false);
	KT_EXPECT_EQ(bme_pkt_discard_en, 0);
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ((uint64_t)bme_re_rate_limits[i].init_rate, bme_default_lb_rate[i]);
	// Exactly the ceiling is not above it.
	for (auto &b : bme_re_rate_limits)
		b.lrate_time = fake_now, b.pkts_since = 0;
	bme_re_rate_limits[8].pkts_since = 4000;
	fake_now += FREQ;
	bme_pkt_rate_pass();
	KT_EXPECT_EQ(bme_lb_all_qs_rate, 4000u);
	KT_EXPECT_EQ(bme_pkt_discard_en, 0);
}

KTEST(BmeRlim, SettingsAndStatistics)
{
	on_fake_clock();
	auto set = [](const char *name, uint32_t v) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
	};
	KT_EXPECT_EQ(set("net.bme.rlim_q0_set_pps", 300000), 0);
	KT_EXPECT_EQ(bme_re_rate_limits[0].init_rate, 16000);
	KT_EXPECT_EQ(set("net.bme.rlim_q0_set_pps", 500), 0);
	KT_EXPECT_EQ(bme_re_rate_limits[0].init_rate, 500);
	KT_EXPECT_EQ(bme_re_rate_limits[0].eff_rate, 500000);
	KT_EXPECT_EQ(set("net.bme.rlim_q3_set_mbs", 64), 0);
	KT_EXPECT_EQ(bme_re_rate_limits[3].eff_limit, 64000);
	bme_re_rate_limits[2].discards = 7;
	KT_EXPECT_EQ(set("net.bme.rlim_q2_clear", 1), 0);
	KT_EXPECT_EQ(bme_re_rate_limits[2].discards, 0u);
	bme_re_rate_limits[4].discards = 7;
	KT_EXPECT_EQ(set("net.bme.rlim_stats_clear", 1), 0);
	KT_EXPECT_EQ(bme_re_rate_limits[4].discards, 0u);
	static char text[16384];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.bme.rlim_stats", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(contains(text, "\n Current Resource Count From All Queues: 0"));
	KT_EXPECT_TRUE(contains(text, "\n BME_RLIM_Q:0:Initial Rate: 500"));
	KT_EXPECT_TRUE(contains(text, "\n BME_RLIM_Q:8:Effective Resource lim: 16384000"));
	KT_EXPECT_TRUE(contains(text, "\n BME_RLIM_Q:8:delta since last clear: "));
	uint32_t v = 0;
	len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.bme.bme_max_pkts_rate", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 4000u);
}
