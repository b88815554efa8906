// Mbuf zones, limits sized from memory, statistics, the failure report, the
// cluster-limit sysctl and the load throttle of waiting allocations.
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

// Runs a sysctl by name on behalf of thread0. No pointer for the returned length is passed, so a
// caller learns the size through oldlen alone, which must hold the room in old on entry. Null for
// old and oldlen makes the call a pure write.
int byname(const char *name, void *old, size_t *oldlen, const void *newp, size_t newlen)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, nullptr, 0);
}

// Limits.

struct limits {
	int clusters;
	int mbufs;
};

// Derives the thresholds again from the two limits and compares them with what start-up computed.
// Products are taken in 64 bits and truncated: 15605 clusters give 14044 for level 1, not 14045.
void expect_limits(struct limits want)
{
	KT_EXPECT_EQ(nmbclusters, want.clusters);
	KT_EXPECT_EQ(nmbufs, want.mbufs);
	KT_EXPECT_EQ(mcl_load_levels.level1, (uint32_t)((int64_t)want.clusters * 90 / 100));
	KT_EXPECT_EQ(mcl_load_levels.level2, (uint32_t)((int64_t)want.clusters * 94 / 100));
	KT_EXPECT_EQ(mcl_load_levels.level3, (uint32_t)((int64_t)want.clusters * 97 / 100));
	KT_EXPECT_EQ(mbuf_load_levels.level1, (uint32_t)((int64_t)want.mbufs * 90 / 100));
	KT_EXPECT_EQ(mbuf_load_levels.level3, (uint32_t)((int64_t)want.mbufs * 97 / 100));
	// The 15% share is truncated first and its percentages are truncated again. For 15605 clusters
	// r is 2340, which gives 2223, 1638 and 702.
	int r = want.clusters * 15 / 100;
	KT_EXPECT_EQ(m_ncl_sys_thresh_low, r * 95 / 100);
	KT_EXPECT_EQ(m_ncl_sys_thresh_medium, r * 70 / 100);
	KT_EXPECT_EQ(m_ncl_sys_thresh_high, r * 30 / 100);
	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(byname("kern.ipc.nmbclusters", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, want.clusters);
	// len is both the room offered and the length returned, so it is set again before the next
	// read.
	len = sizeof(v);
	KT_EXPECT_EQ(byname("kern.ipc.nmbufs", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, want.mbufs);
}

KTEST_BOOT(MbufLimits, HalfGigabyte, { nullptr, { "kern.maxusers=64" }, nullptr, 512 })
{
	// 512 MB adds 10485 clusters to a base of 5120, and the mbuf limit is four times the sum.
	expect_limits({ 15605, 62420 });
	// The worked numbers themselves.
	KT_EXPECT_EQ(mcl_load_levels.level1, 14044u);
	KT_EXPECT_EQ(mcl_load_levels.level2, 14668u);
	KT_EXPECT_EQ(mcl_load_levels.level3, 15136u);
	KT_EXPECT_EQ(m_ncl_sys_thresh_low, 2223);
	KT_EXPECT_EQ(m_ncl_sys_thresh_medium, 1638);
	KT_EXPECT_EQ(m_ncl_sys_thresh_high, 702);
	KT_EXPECT_EQ(mbuf_scale, 0);
	KT_EXPECT_EQ(mbuf_scale_factor, 120);
}

KTEST_BOOT(MbufLimits, HalfGigabyteScaled, { nullptr, { "kern.maxusers=64", "kern.ipc.mbuf_scale=1" }, nullptr, 512 })
{
	// With scaling on, the mbuf limit no longer follows the clusters: it is 13107 instead of
	// 62420. The cluster limit keeps its unscaled value.
	expect_limits({ 15605, 13107 });
}

KTEST_BOOT(MbufLimits, QuarterGigabyteScaled, { nullptr, { "kern.maxusers=64", "kern.ipc.mbuf_scale=1" }, nullptr, 256 })
{
	// Half the memory halves the clusters it adds (10485 to 5242) and the scaled mbuf limit (13107
	// to 6553), while the base of 5120 stays.
	expect_limits({ 5120 + 5242, 6553 });
}

KTEST_BOOT(MbufLimits, QuarterGigabyte, { nullptr, { "kern.maxusers=64" }, nullptr, 256 })
{
	expect_limits({ 10362, 4 * 10362 });
}

KTEST_BOOT(MbufLimits, TunablesAreFloors, { nullptr, { "kern.maxusers=64", "kern.ipc.nmbclusters=1000",
    "kern.ipc.nmbufs=5000" }, nullptr, 512 })
{
	// The tunable replaces the base; memory still adds to it.
	expect_limits({ 1000 + 10485, 5000 });
}

// 1024 MB holds 524288 clusters of 2048 bytes; a factor of 10 allows a tenth of them, 52428.
KTEST_BOOT(MbufLimits, ScaleFactorRaisesBoth, { nullptr, { "kern.maxusers=64", "kern.ipc.mbuf_scale=1",
    "kern.ipc.mbuf_scale_factor=10" }, nullptr, 1024 })
{
	// 20000 caps the memory share of the unscaled count (25120); the scaled
	// rule gives more.
	expect_limits({ 52428, 314572 });
	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(byname("kern.ipc.mbuf_scale_factor", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 10);
	// The factor can be read but not written at run time; any error will do here.
	int nv = 5;
	len = sizeof(v);
	KT_EXPECT_NE(byname("kern.ipc.mbuf_scale_factor", &v, &len, &nv, sizeof(nv)), 0);
}

// A zero factor from the loader would divide by zero; the default stands in.
KTEST_BOOT(MbufLimits, ZeroScaleFactor, { nullptr, { "kern.maxusers=64", "kern.ipc.mbuf_scale=1",
    "kern.ipc.mbuf_scale_factor=0" }, nullptr, 512 })
{
	// The same limits as with scaling on and no factor given, which shows that the default was
	// used.
	expect_limits({ 15605, 13107 });
}

// Statistics.

uint32_t word(const uint8_t *p, int i)
{
	// Assembles the little-endian word byte by byte, so neither the alignment of p nor the host's
	// byte order matters. The casts come before the shifts to keep a high top byte out of the sign
	// bit of an int.
	p += 4 * i;
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

KTEST(Mbstat, ExportFollowsAllocations)
{
	// The buffers are larger than the 72-byte record, so a returned length of 72 is the record's
	// own size and not a truncation.
	uint8_t a[80], b[80];
	size_t len = sizeof(a), got = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbstat", a, &len, nullptr, 0, &got, 0), 0);
	KT_ASSERT_EQ(got, (size_t)72);
	// Pairs of word index and expected value, for fields that do not depend on the load.
	const uint32_t constants[][2] = { { 5, 256 }, { 6, 2048 }, { 7, 197 }, { 8, 232 }, { 9, 196 }, { 11, 0 } };
	for (auto &c : constants)
		KT_EXPECT_EQ(word(a, (int)c[0]), c[1]);
	// Bytes 48 to 51 hold two 16-bit fields, so they are put together here rather than read as one
	// word.
	KT_EXPECT_EQ(a[48] | a[49] << 8, 111);
	KT_EXPECT_EQ(a[50] | a[51] << 8, 0);

	// The first call takes a bare mbuf, the second an mbuf with a cluster: two more mbufs but one
	// more cluster.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	struct mbuf *p = m_getcl(M_WAITOK, MT_DATA, 0);
	len = sizeof(b);
	KT_ASSERT_EQ(byname("kern.ipc.mbstat", b, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(word(b, 0), word(a, 0) + 2);
	KT_EXPECT_EQ(word(b, 1), word(a, 1) + 1);
	m_freem(m);
	m_freem(p);
	len = sizeof(b);
	KT_ASSERT_EQ(byname("kern.ipc.mbstat", b, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(word(b, 0), word(a, 0));
	KT_EXPECT_EQ(word(b, 1), word(a, 1));

	// The encoding is the record's, field by field.
	struct mbstat st = {};
	// Every byte of these values differs from its neighbours, so a swapped byte order or a shifted
	// field would show. Word 17 covers bytes 68 to 71, the end of the record.
	st.m_mbufs = 0x04030201;
	st.m_numtypes = 0x0605;
	st.m_clthrottle = 0xa0b0c0d0;
	uint8_t e[MBSTAT_SIZE];
	mbstat_encode(&st, e);
	KT_EXPECT_EQ(e[0], 1);
	KT_EXPECT_EQ(e[3], 4);
	KT_EXPECT_EQ(e[48], 5);
	KT_EXPECT_EQ(e[49], 6);
	KT_EXPECT_EQ(word(e, 17), 0xa0b0c0d0u);
}

// Zones.

KTEST(MbufZones, PacketCacheHoldsItsClusters)
{
	// Counts are compared with these starting values, since other mbufs may already be in use.
	uint32_t mb0 = mbstat.m_mbufs, cl0 = mbstat.m_mclusts;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0 + 1);
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0 + 1);
	KT_EXPECT_EQ(m->m_flags & (M_EXT | M_PKTHDR), M_EXT | M_PKTHDR);
	KT_EXPECT_EQ(m->m_ext.ext_type, EXT_PACKET);
	KT_EXPECT_EQ(m->m_ext.ext_size, (uint32_t)MCLBYTES);
	KT_EXPECT_TRUE(m->m_ext.ref_cnt == nullptr);
	KT_EXPECT_EQ(m->m_data.get(), m->m_ext.ext_buf.get());
	KT_EXPECT_EQ(m_trailingspace(m), MCLBYTES);
	memset(m->m_data, 0x5a, MCLBYTES);
	m_freem(m);
	// Back in the cache with its cluster: neither counts.
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0);
	// Reclaiming makes the zones give up cached items. The packet was already taken off both
	// counts when it was freed, so tearing it down must not subtract it a second time.
	uma_reclaim();
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
}

KTEST(MbufZones, ClusterSizes)
{
	const struct {
		int size;
		int32_t kind;
	} cases[] = { { MCLBYTES, EXT_CLUSTER }, { MJUMPAGESIZE, EXT_JUMBOP }, { MJUM9BYTES, EXT_JUMBO9 },
		{ MJUM16BYTES, EXT_JUMBO16 } };
	for (auto &c : cases) {
		uint32_t cl0 = mbstat.m_mclusts;
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		// A stale value is planted to show that attaching a cluster clears this header field.
		m->m_pkthdr.fwdidx = 77;
		m_cljget(m, M_WAITOK, c.size);
		KT_ASSERT_TRUE(m->m_flags & M_EXT);
		KT_EXPECT_EQ(m->m_ext.ext_type, c.kind);
		KT_EXPECT_EQ(m->m_ext.ext_size, (uint32_t)c.size);
		KT_EXPECT_EQ(m->m_pkthdr.fwdidx, 0u);
		KT_EXPECT_EQ(m_trailingspace(m), c.size);
		KT_EXPECT_EQ(mbstat.m_mclusts, cl0 + 1);
		memset(m->m_data, 0xa5, (size_t)c.size);
		// The copy below takes its length from m_len, so this must be set first. The copy shares
		// the cluster instead of duplicating it, hence a reference count of 2.
		m->m_len = c.size;
		// A shared jumbo keeps its storage until the last holder goes.
		struct mbuf *n = m_copym(m, 0, M_COPYALL, M_WAITOK);
		KT_ASSERT_TRUE(n != nullptr);
		KT_EXPECT_EQ(*m->m_ext.ref_cnt, 2u);
		m_freem(m);
		KT_EXPECT_EQ(mbstat.m_mclusts, cl0 + 1);
		KT_EXPECT_EQ((uint8_t)n->m_data[c.size - 1], 0xa5);
		m_freem(n);
		KT_EXPECT_EQ(mbstat.m_mclusts, cl0);
	}
	// A size between two classes is not rounded up to the next one; it has no zone.
	KT_EXPECT_TRUE(m_cluster_zone(3000) == nullptr);
}

KTEST(MbufZones, HeaderConstructorKeepsFlowWords)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	// Marks for the constructor to treat differently: rcvidx and proto[0] must come back as zero,
	// while flowid and proto[3] must survive reuse.
	m->m_pkthdr.flowid = 0x1234;
	m->m_pkthdr.proto[0] = 1;
	m->m_pkthdr.proto[3] = 0x77;
	m->m_pkthdr.rcvidx = 9;
	// The item as the zone hands it out again.
	uint32_t mb0 = mbstat.m_mbufs;
	// Destructor and constructor are called directly, so the same item is sure to be reused. One
	// lowers the mbuf count and the other raises it, which leaves it unchanged and keeps the
	// single m_freem at the end balanced.
	mb_dtor_mbuf(m, MSIZE, nullptr);
	struct mb_args args = { (int)M_PKTHDR, 42 };
	KT_ASSERT_EQ(mb_ctor_mbuf(m, MSIZE, &args, M_WAITOK), 0);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
	struct mbuf *n = m;
	KT_EXPECT_EQ(n->m_type, 42);
	KT_EXPECT_EQ(n->m_flags, M_PKTHDR);
	KT_EXPECT_EQ(n->m_pkthdr.rcvidx, 0u);
	KT_EXPECT_EQ(n->m_pkthdr.proto[0], 0u);
	KT_EXPECT_EQ(n->m_pkthdr.flowid, 0x1234u);
	KT_EXPECT_EQ(n->m_pkthdr.proto[3], 0x77u);
	KT_EXPECT_TRUE(n->m_pkthdr.tags == nullptr);
	KT_EXPECT_EQ(n->m_data.get(), n->m_pktdat);
	KT_EXPECT_EQ(((uintptr_t)n) % MSIZE, (uintptr_t)0);
	// The no-init type leaves the mbuf alone and uncounted.
	n->m_len = 33;
	struct mb_args noinit = { 0, MT_NOINIT };
	KT_EXPECT_EQ(mb_ctor_mbuf(n, MSIZE, &noinit, M_WAITOK), 0);
	KT_EXPECT_EQ(n->m_len, 33);
	KT_EXPECT_EQ(n->m_type, 42);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
	m_freem(n);
}

KTEST_BOOT(MbufZones, UnknownClusterSize, { nullptr, {}, "unknown cluster size" })
{
	// 1000 is none of the cluster sizes, so the constructor must panic with the text given above.
	static char buf[64];
	mb_ctor_clust(buf, 1000, nullptr, M_NOWAIT);
}

// The cluster-limit sysctl.

int change_order[4];
// Indexes change_order, which has four slots and no bounds check in the handler. One accepted
// change with two handlers uses two of them.
int change_count;
void on_change(void *arg) { change_order[change_count++] = (int)(intptr_t)arg; }

KTEST(MbufSysctl, ClusterLimitOnlyGrows)
{
	int cur = nmbclusters, v = cur;
	struct mb_load_levels before = mcl_load_levels;
	int low = m_ncl_sys_thresh_low;
	EVENTHANDLER_REGISTER(nmbclusters_change, on_change, (void *)1, 10);
	EVENTHANDLER_REGISTER(nmbclusters_change, on_change, (void *)2, 20);

	size_t len = sizeof(v);
	// Writing the current value is refused just like a smaller one: the new limit must be strictly
	// greater. Refused writes must not run the change handlers either.
	KT_EXPECT_EQ(byname("kern.ipc.nmbclusters", nullptr, nullptr, &v, sizeof(v)), EINVAL);
	v = cur - 1;
	KT_EXPECT_EQ(byname("kern.ipc.nmbclusters", nullptr, nullptr, &v, sizeof(v)), EINVAL);
	KT_EXPECT_EQ(change_count, 0);
	KT_EXPECT_EQ(nmbclusters, cur);
	v = cur + 100;
	KT_EXPECT_EQ(byname("kern.ipc.nmbclusters", nullptr, nullptr, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(nmbclusters, cur + 100);
	KT_ASSERT_EQ(change_count, 2);
	KT_EXPECT_EQ(change_order[0], 1);
	KT_EXPECT_EQ(change_order[1], 2);
	// Thresholds were fixed at start-up.
	KT_EXPECT_EQ(mcl_load_levels.level1, before.level1);
	KT_EXPECT_EQ(mcl_load_levels.level3, before.level3);
	KT_EXPECT_EQ(m_ncl_sys_thresh_low, low);
	len = sizeof(v);
	KT_EXPECT_EQ(byname("kern.ipc.nmbclusters", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, cur + 100);

	// Other limits change only the variable.
	int m = nmbufs;
	uint32_t l1 = mbuf_load_levels.level1;
	v = m * 2;
	KT_EXPECT_EQ(byname("kern.ipc.nmbufs", nullptr, nullptr, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(nmbufs, m * 2);
	KT_EXPECT_EQ(mbuf_load_levels.level1, l1);
	v = 300;
	KT_EXPECT_EQ(byname("kern.ipc.nmbjumbo9", nullptr, nullptr, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(nmbjumbo9, 300);
}

// Failed zone allocations.

KTEST_BOOT(MbufFail, ReportedOnceAMinute, { nullptr, { "kern.ipc.nmbufs=100" } })
{
	// Twice the limit of 100, so the loop below ends by a refused allocation and not by a full
	// array. That refusal is already the first failure counted in the report.
	static struct mbuf *held[200];
	int n = 0;
	int klogfd = kt_klog_open();
	KT_ASSERT_TRUE(klogfd >= 0);
	// Log text is read from this position each time, so the occurrence counts below are totals
	// since here, not since the previous read.
	u_int seq = msgbufp->write_seq;
	while (n < 200 && (held[n] = m_get(M_NOWAIT, MT_DATA)) != nullptr)
		n++;
	KT_ASSERT_TRUE(n >= 100 && n < 200);
	KT_EXPECT_TRUE(m_get(M_NOWAIT, MT_DATA) == nullptr);
	KT_EXPECT_TRUE(m_getcl(M_NOWAIT, MT_DATA, 0) == nullptr);
	char got[512];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_EQ(mbt::occurrences(got, "<3>mbuf zone alloc fail: (count 1)\n"), 1);
	KT_EXPECT_EQ(mbt::occurrences(got, "zone alloc fail"), 1);

	// 59 seconds after the first report a failure is still counted silently. The next pause of 1.1
	// seconds passes the minute. Both zones share one count: the loop's refusal, the two calls
	// after it, the one at 59 seconds and the last make 5.
	pause("ktest", 59 * hz);
	KT_EXPECT_TRUE(m_get(M_NOWAIT, MT_DATA) == nullptr);
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_EQ(mbt::occurrences(got, "zone alloc fail"), 1);
	pause("ktest", hz + hz / 10);
	KT_EXPECT_TRUE(m_getcl(M_NOWAIT, MT_DATA, 0) == nullptr);
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_EQ(mbt::occurrences(got, "<3>mbuf packet zone alloc fail: (count 5)\n"), 1);
	for (int i = 0; i < n; i++)
		m_free(held[i]);
	KT_EXPECT_TRUE(m_get(M_NOWAIT, MT_DATA) != nullptr);
}

// The throttle.

KTEST(MbufThrottle, DelayTable)
{
	// The pause count selects the entry within a level. Level 1 delays once, level 2 delays 150,
	// 100 and 50 ticks and then lets go, and level 3 delays without end. Levels out of range give
	// no delay.
	const struct {
		int pauses, level, ticks;
	} cases[] = {
		{ 0, 0, 0 }, { 5, 0, 0 },
		{ 0, 1, 10 }, { 1, 1, 0 }, { 2, 1, 0 }, { 40, 1, 0 },
		{ 0, 2, 150 }, { 1, 2, 100 }, { 2, 2, 50 }, { 3, 2, 0 }, { 4, 2, 0 }, { 1000, 2, 0 },
		{ 0, 3, 150 }, { 3, 3, 150 }, { 1000, 3, 150 },
		{ 0, 4, 0 }, { 0, -1, 0 },
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(mb_throttle_delay(c.pauses, c.level), c.ticks);
		if (mb_throttle_delay(c.pauses, c.level) != c.ticks)
			printf("    pauses %d level %d\n", c.pauses, c.level);
	}
}

// Loads are real mbufs held here. A waiting request really sleeps; a
// callout changes the load while it does, as other users would.
struct mbuf *held[1000];
int nheld;

// Moves the system-wide mbuf count to the target by taking or freeing mbufs, so those held by
// others count too. M_NOWAIT is essential: this also runs from a callout, which must not sleep,
// and a waiting request would itself be throttled. It stops quietly when held is full or empty.
void set_load(int target)
{
	while ((int)mbstat.m_mbufs < target && nheld < (int)nitems(held))
		held[nheld++] = m_get(M_NOWAIT, MT_DATA);
	while ((int)mbstat.m_mbufs > target && nheld > 0)
		m_free(held[--nheld]);
}

struct step {
	int at;                 // ticks after the request
	int load;
};

struct callout load_callout;
const step *steps;
int nsteps, stepi, t0;

void load_step(void *)
{
	set_load(steps[stepi].load);
	// The next delay is worked out from t0, not from this call, so lateness does not add up. With
	// steps at 5 and 100, the second is armed 95 ticks after the first. After the last step
	// nothing is armed.
	if (++stepi < nsteps)
		callout_reset(&load_callout, t0 + steps[stepi].at - ticks, load_step, nullptr);
}

void run_script(const step *s, int n)
{
	steps = s;
	nsteps = n;
	stepi = 0;
	// Set even for an empty script, because the caller measures its wait from here.
	t0 = ticks;
	if (n > 0)
		callout_reset(&load_callout, s[0].at, load_step, nullptr);
}

// Threads of kernel processes are not throttled, so these flags must be cleared before a waiting
// request can be seen to sleep. The change applies to the whole process.
void as_user_thread(void) { curthread->td_proc->p_flag &= ~(P_KTHREAD | P_SYSTEM); }

struct throttle_case {
	const char *name;
	int load;               // mbufs in use when the request comes
	step script[4];
	int nscript;
	// Levels are looked at again only when a pause ends. From 980, falling to 950 at tick 500,
	// pauses end at 150, 300, 450 and 600; the waiter then finds level 2 with four pauses behind
	// it and goes, so 600.
	int waited;             // ticks until the allocation returns
};

// With nmbufs 1000 the levels start at 900, 940 and 970. A waiter pauses
// 10 ticks at level 1, 150, 100 and 50 at level 2, 150 at a time at level 3;
// once its pause count is past the sequence of the level it finds, it goes.
const struct throttle_case throttle_cases[] = {
	{ "low, steady", 910, {}, 0, 10 },
	{ "medium, steady", 950, {}, 0, 300 },
	{ "high until it drains", 980, { { 400, 500 } }, 1, 450 },
	{ "high falling to medium", 980, { { 500, 950 } }, 1, 600 },
	{ "medium falling to low", 950, { { 200, 910 } }, 1, 250 },
	{ "medium falling to low early", 950, { { 100, 910 } }, 1, 150 },
	{ "low rising to high", 910, { { 5, 980 }, { 100, 500 } }, 2, 160 },
	{ "below the first level", 899, {}, 0, 0 },
};

KTEST_BOOT(MbufThrottle, WaitingUserAllocations, { nullptr, { "kern.ipc.nmbufs=1000" } })
{
	KT_ASSERT_EQ(mbuf_load_levels.level1, 900u);
	KT_ASSERT_EQ(mbuf_load_levels.level2, 940u);
	KT_ASSERT_EQ(mbuf_load_levels.level3, 970u);
	callout_init(&load_callout, 1);
	as_user_thread();
	for (auto &c : throttle_cases) {
		set_load(c.load);
		uint32_t entered = mbstat.m_mbthrottle;
		run_script(c.script, c.nscript);
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		int waited = ticks - t0;
		KT_EXPECT_TRUE(m != nullptr);
		m_free(m);
		if (waited != c.waited)
			ktest_fail(__FILE__, __LINE__, "%s: waited %d ticks, not %d", c.name, waited, c.waited);
		// The counter grows once per throttled request, however many pauses it takes.
		KT_EXPECT_EQ(mbstat.m_mbthrottle - entered, c.load >= 900 ? 1u : 0u);
		// Keeps a step that is still pending from changing the load of the next case.
		callout_stop(&load_callout);
	}
	set_load(0);
}

KTEST_BOOT(MbufThrottle, NoWaitAndKernelPass, { nullptr, { "kern.ipc.nmbufs=1000" } })
{
	// 990 is past level 3, where a waiting user request would sleep; unchanged ticks therefore
	// prove that a request passed straight through.
	set_load(990);
	uint32_t entered = mbstat.m_mbthrottle;

	as_user_thread();
	int start = ticks;
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	KT_EXPECT_TRUE(m != nullptr);
	m_free(m);
	KT_EXPECT_EQ(ticks, start);
	KT_EXPECT_EQ(mbstat.m_mbthrottle, entered);

	// Either flag alone must exempt the thread, so both are cleared again between rounds.
	const int kernel_flags[] = { P_KTHREAD, P_SYSTEM };
	for (int f : kernel_flags) {
		curthread->td_proc->p_flag |= f;
		m = m_get(M_WAITOK, MT_DATA);
		KT_EXPECT_TRUE(m != nullptr);
		m_free(m);
		as_user_thread();
		KT_EXPECT_EQ(ticks, start);
		KT_EXPECT_EQ(mbstat.m_mbthrottle, entered);
	}
	KT_EXPECT_TRUE(mb_thread_is_kernel(nullptr));

	// Switched off, nothing is throttled.
	int off = 0;
	KT_EXPECT_EQ(byname("kern.ipc.mbuf_throttle_enable", nullptr, nullptr, &off, sizeof(off)), 0);
	m = m_get(M_WAITOK, MT_DATA);
	m_free(m);
	KT_EXPECT_EQ(ticks, start);
	KT_EXPECT_EQ(mbstat.m_mbthrottle, entered);
	set_load(0);
}

struct mb_load_levels test_levels;

// Counts a text in the log since seq. As seq is passed by value, repeated calls start from the
// same place and their counts accumulate.
int reports(u_int seq, const char *text)
{
	static char got[4096];
	mbt::log_since(seq, got, sizeof(got));
	return mbt::occurrences(got, text);
}

KTEST_BOOT(MbufThrottle, LevelsAndTheirReports, { nullptr, { "kern.ipc.nmbufs=1000" } })
{
	const struct {
		uint32_t count;
		int level;
	} bounds[] = { { 0, 0 }, { 899, 0 }, { 900, 1 }, { 939, 1 }, { 940, 2 }, { 969, 2 }, { 970, 3 }, { 5000, 3 } };
	struct mb_load_levels *lv = &test_levels;
	*lv = mbuf_load_levels;
	// The levels are a private copy with its own name, so its reports can be told from those of
	// the real mbuf levels. The copied callout is initialised anew before use.
	lv->name = "Test";
	callout_init(&lv->monitor, 0);
	int klogfd = kt_klog_open();
	KT_ASSERT_TRUE(klogfd >= 0);
	u_int seq = msgbufp->write_seq;
	for (auto &b : bounds) {
		// The call both returns the level and stores it in lv. Each bound belongs to the higher
		// level: 899 is 0, 900 is 1.
		KT_EXPECT_EQ(mb_load_level(lv, b.count), b.level);
		KT_EXPECT_EQ(lv->level, b.level);
	}
	// The first change is reported at once; then the re-check is pending.
	KT_EXPECT_EQ(reports(seq, "<4>Test: High Utililization Level: (Low) Throttling low priority requests (10 ms)\n"), 1);
	KT_EXPECT_EQ(reports(seq, "High Utililization"), 1);
	KT_EXPECT_TRUE(callout_pending(&lv->monitor));

	// Each re-check reports the level of then.
	pause("ktest", MB_MONITOR_PERIOD_S * hz + 1);
	KT_EXPECT_EQ(reports(seq, "<1>Test: High Utililization Level: (High) Block low priority requests\n"), 1);
	// A change while the re-check is pending is stored but not logged, so the total stays at 2
	// until the period ends.
	KT_EXPECT_EQ(mb_load_level(lv, 950), 2);
	KT_EXPECT_EQ(reports(seq, "High Utililization"), 2);
	pause("ktest", MB_MONITOR_PERIOD_S * hz + 1);
	KT_EXPECT_EQ(reports(seq, "<2>Test: High Utililization Level: (Medium) Throttle low priority requests (150 ms)\n"), 1);

	// Back to normal: reported once by the next re-check, which then stops.
	KT_EXPECT_EQ(mb_load_level(lv, 10), 0);
	pause("ktest", MB_MONITOR_PERIOD_S * hz + 1);
	KT_EXPECT_EQ(reports(seq, "<6>Test: High Utililization Level: (Normal) No Throttling\n"), 1);
	KT_EXPECT_FALSE(callout_pending(&lv->monitor));
	pause("ktest", 2 * MB_MONITOR_PERIOD_S * hz);
	KT_EXPECT_EQ(reports(seq, "High Utililization"), 4);

	// A level outside 0 to 3, set by hand, must be reported as unknown. The callout is stopped
	// afterwards so that no re-check stays pending.
	lv->level = 7;
	mb_throttle_monitor(lv);
	KT_EXPECT_EQ(reports(seq, "<3>Test: High Utililization Level: Unknown\n"), 1);
	callout_stop(&lv->monitor);
}

// Clusters: a small board keeps the cluster limit within reach.
KTEST_BOOT(MbufThrottle, WaitingClusterAllocations, { nullptr, { "kern.maxusers=32" }, nullptr, 64 })
{
	static struct mbuf *clusters[8000];
	int n = 0;
	// Just inside level 2, where a waiting request pauses 150, 100 and 50 ticks, 300 in all.
	int target = (int)mcl_load_levels.level2 + 5;
	KT_ASSERT_TRUE(target < (int)nitems(clusters));
	while ((int)mbstat.m_mclusts < target && n < (int)nitems(clusters))
		if ((clusters[n] = m_getcl(M_NOWAIT, MT_DATA, 0)) != nullptr)
			n++;
		else
			break;
	KT_ASSERT_EQ((int)mbstat.m_mclusts, target);
	as_user_thread();
	uint32_t entered = mbstat.m_clthrottle, mb_entered = mbstat.m_mbthrottle;
	int start = ticks;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, 0);
	KT_EXPECT_TRUE(m != nullptr);
	KT_EXPECT_EQ(ticks - start, 300);
	KT_EXPECT_EQ(mbstat.m_clthrottle, entered + 1);
	KT_EXPECT_EQ(mbstat.m_mbthrottle, mb_entered);
	// Attaching a cluster to an mbuf takes the same throttle.
	struct mbuf *p = m_get(M_WAITOK, MT_DATA);
	// The m_get before this does not wait, as the mbuf load is low. start is not reset, so 600 is
	// the 300 ticks of m_getcl plus 300 here.
	m_clget(p, M_WAITOK);
	KT_EXPECT_TRUE(p->m_flags & M_EXT);
	KT_EXPECT_EQ(ticks - start, 600);
	KT_EXPECT_EQ(mbstat.m_clthrottle, entered + 2);
	m_freem(m);
	m_freem(p);
	for (int i = 0; i < n; i++)
		m_freem(clusters[i]);
}

} // namespace
