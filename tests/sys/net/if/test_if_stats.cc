// Interface statistics: the kernel copy of a device type without
// statistics, clears into stamped baselines, get-next walks, what a unit
// reports, MAC clears, the alarm scan and the kernel-read counters.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

using namespace iftest;

namespace {

struct stats_calls {
	int get, clear, macclear;
	int clear_result;
} sc;

int statsop(struct ifd_t *, int op, struct ifl_t *, uint8_t, struct ifallstats *)
{
	if (op == IFR_CLEAR) {
		sc.clear++;
		return sc.clear_result;
	}
	sc.get++;
	return 0;
}

int macstatsclear(struct ifd_t *, struct ifl_t *, int)
{
	sc.macclear++;
	return 0;
}

struct ifd_t *device(const char *name)
{
	struct ifd_t *d = new_ifd(name);
	return ifd_attach(d) == 0 ? d : nullptr;
}

struct ifl_t *unit(struct ifd_t *d, uint32_t n)
{
	struct ifl_t *l = new_ifl(n);
	return ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) == 0 ? l : nullptr;
}

struct if_time time_of(const uint8_t *block)
{
	struct if_time t;
	memcpy(&t, block + IFSTAT_TIME_OFF, sizeof(t));
	return t;
}

} // namespace

KTEST(IfStats, DeviceTypeWithoutStatisticsGivesTheKernelCopy)
{
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("st-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	struct ifallstats st;
	struct ifd_t *out = nullptr;
	KT_ASSERT_EQ(ifd_getstats(IFR_GET, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), 0);
	KT_EXPECT_EQ(out, d);
	KT_EXPECT_EQ(st.kernel_copy, 1);
	KT_EXPECT_EQ(st.cur[0], d->ifd_counters);
	KT_EXPECT_EQ(st.cur[1], d->ifd_counters2);
	KT_EXPECT_EQ(st.base[0], nullptr);
	KT_EXPECT_NE(time_of(d->ifd_counters).sec, 0);
	ifd_release_ifallstats(&st);
	// Traffic counters only: the first block.
	KT_ASSERT_EQ(ifd_getstats(IFR_GET, 0, 8, "st-0/0/0", IFSTAT_TRAFFIC, &st, &out), 0);
	KT_EXPECT_EQ(st.cur[1], nullptr);
	KT_EXPECT_EQ(ifd_getstats(IFR_GET, d->ifd_index, 0, nullptr, IFSTAT_PFE, &st, &out), EPROTONOSUPPORT);
	KT_EXPECT_EQ(ifd_getstats(IFR_GET, 0, 8, "st-9/9/9", IFSTAT_ALL, &st, &out), ENOENT);
	KT_EXPECT_EQ(ifd_getstats(IFR_CHANGE, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), EOPNOTSUPP);
	// A device type that keeps statistics is asked.
	d->ifd_statsop = statsop;
	sc = {};
	KT_ASSERT_EQ(ifd_getstats(IFR_GET, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), 0);
	KT_EXPECT_EQ(sc.get, 1);
	KT_EXPECT_EQ(st.kernel_copy, 0);
	KT_EXPECT_EQ(st.cur[0], d->ifd_counters);
	ifd_detach(d);
}

KTEST(IfStats, ClearsKeepTheLastBaseline)
{
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("cl-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	d->ifd_statsop = statsop;
	sc = {};
	// A device type that cannot clear now: no baseline is left behind.
	sc.clear_result = EAGAIN;
	struct ifallstats st;
	struct ifd_t *out = nullptr;
	KT_EXPECT_EQ(ifd_getstats(IFR_CLEAR, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), EAGAIN);
	KT_EXPECT_EQ(d->ifd_stats, nullptr);
	sc.clear_result = 0;

	memset(d->ifd_counters, 1, IFSTAT_TIME_OFF);
	memset(d->ifd_counters3, 3, sizeof(d->ifd_counters3));
	KT_ASSERT_EQ(ifd_getstats(IFR_CLEAR, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), 0);
	auto *base = static_cast<const uint8_t *>(d->ifd_stats);
	KT_ASSERT_NE(base, nullptr);
	struct if_time first = time_of(base);
	KT_EXPECT_NE(first.sec, 0);
	memset(d->ifd_counters, 2, IFSTAT_TIME_OFF);
	KT_ASSERT_EQ(ifd_getstats(IFR_CLEAR, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), 0);
	KT_EXPECT_EQ(d->ifd_stats, base);
	KT_EXPECT_EQ(memcmp(base, d->ifd_counters, IFSTAT_TIME_OFF), 0);
	KT_EXPECT_EQ(base[IFD_COUNTERS_BYTES + IFD_COUNTERS2_BYTES], 3);
	struct if_time second = time_of(base);
	KT_EXPECT_TRUE(second.sec > first.sec || (second.sec == first.sec && second.usec >= first.usec));
	KT_EXPECT_EQ(sc.clear, 3);
	// A failing clear keeps the old baseline.
	memset(d->ifd_counters, 9, IFSTAT_TIME_OFF);
	sc.clear_result = ENOENT;
	KT_EXPECT_EQ(ifd_getstats(IFR_CLEAR, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), ENOENT);
	KT_EXPECT_EQ(d->ifd_stats, base);
	KT_EXPECT_EQ(base[0], 2);
	// A read now points at the baseline as well.
	KT_ASSERT_EQ(ifd_getstats(IFR_GET, d->ifd_index, 0, nullptr, IFSTAT_ALL, &st, &out), 0);
	KT_EXPECT_EQ(st.base[0], base);
	KT_EXPECT_EQ(st.base[2], base + IFD_COUNTERS_BYTES + IFD_COUNTERS2_BYTES);
	ifd_detach(d);
}

KTEST(IfStats, GetNextNeverGivesTheLocalDevice)
{
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("gn-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	struct ifallstats st;
	struct ifd_t *out = nullptr;
	// By name from just before ".local.", and by index from 0.
	KT_ASSERT_EQ(ifd_getstats(IFR_GETNEXT, 0, 2, ".a", IFSTAT_ALL, &st, &out), 0);
	KT_EXPECT_NE(strcmp(out->ifd_name, ".local."), 0);
	int seen = 0, steps = 0;
	uint16_t at = 0;
	while (steps++ < 1000 && ifd_getstats(IFR_GETNEXT, at, 0, nullptr, IFSTAT_ALL, &st, &out) == 0) {
		KT_EXPECT_NE(out->ifd_index, 0);
		KT_EXPECT_TRUE(out->ifd_index > at);
		seen += out == d;
		at = out->ifd_index;
	}
	KT_EXPECT_EQ(seen, 1);
	// Units: the next after the named one on its device, and by index.
	struct ifl_t *u0 = unit(d, 0), *u4 = unit(d, 4);
	KT_ASSERT_NE(u4, nullptr);
	struct ifl_t *l = nullptr;
	KT_ASSERT_EQ(ifl_getstats(IFR_GETNEXT, 0, d->ifd_index, 0, nullptr, 1, IFSTAT_TYPE1, &st, &l), 0);
	KT_EXPECT_EQ(l, u4);
	KT_ASSERT_EQ(ifl_getstats(IFR_GETNEXT, u0->ifl_index, 0, 0, nullptr, 0, IFSTAT_TYPE1, &st, &l), 0);
	KT_EXPECT_NE(l, u0);
	KT_EXPECT_EQ(ifl_getstats(IFR_GETNEXT, 0, d->ifd_index, 0, nullptr, 4, IFSTAT_TYPE1, &st, &l), ENOENT);
}

KTEST(IfStats, UnitReportsItsOwnOrItsDevicesCounters)
{
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("un-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	struct ifl_t *u = unit(d, 1);
	KT_ASSERT_NE(u, nullptr);
	struct ifallstats st;
	struct ifl_t *out = nullptr;
	static const uint8_t zero[IFD_COUNTERS_BYTES] = {};
	struct {
		uint32_t dev_flags;
		uint8_t kflags, link;
		bool own;
		int expect;   // 0 none, 1 device, 2 own, 3 zeros
	} cases[] = {
		{ 0, 0, 0, false, 1 },
		{ IFD_CF_NOT_FOR_UNITS, 0, 0, false, 0 },
		{ 0, IFD_KF_AGGREGATE, 22, false, 3 },
		{ 0, IFD_KF_AGGREGATE, 5, false, 1 },
		{ IFD_CF_NOT_FOR_UNITS, 0, 0, true, 2 },
	};
	for (const auto &t : cases) {
		memcpy(d->ifd_counters + IFD_COUNTERS_FLAGS_OFF, &t.dev_flags, 4);
		d->ifd_kflags = t.kflags;
		d->ifd_media.ifm_link = t.link;
		if (t.own && u->ifl_stats[IFL_ST_CUR] == nullptr)
			u->ifl_stats[IFL_ST_CUR] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_WAITOK | M_ZERO);
		KT_ASSERT_EQ(ifl_getstats(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, IFSTAT_ALL, &st, &out), 0);
		KT_EXPECT_EQ(out, u);
		KT_EXPECT_EQ(st.kernel_copy, 1);
		const uint8_t *want[] = { nullptr, d->ifd_counters, static_cast<uint8_t *>(u->ifl_stats[IFL_ST_CUR]), nullptr };
		if (t.expect == 3)
			KT_EXPECT_EQ(memcmp(st.cur[0], zero, sizeof(zero)), 0);
		else
			KT_EXPECT_EQ(st.cur[0], want[t.expect]);
		ifl_release_ifallstats(&st);
	}
	d->ifd_kflags = 0;
	// By device name and unit number; forwarding-engine counters of a
	// device type without statistics are refused.
	KT_ASSERT_EQ(ifl_getstats(IFR_GET, 0, 0, 8, "un-0/0/0", 1, IFSTAT_TYPE1, &st, &out), 0);
	KT_EXPECT_EQ(out, u);
	KT_EXPECT_EQ(ifl_getstats(IFR_GET, 0, 0, 8, "un-0/0/0", 2, IFSTAT_TYPE1, &st, &out), ENOENT);
	KT_EXPECT_EQ(ifl_getstats(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, IFSTAT_PFE, &st, &out), EPROTONOSUPPORT);

	// Clears: the unit's block into its baseline; a unit without the
	// forwarding-engine block has nothing to clear there.
	memset(u->ifl_stats[IFL_ST_CUR], 5, IFSTAT_TIME_OFF);
	KT_EXPECT_EQ(ifl_clearstats(d, IFR_CLEAR, u, IFSTAT_PFE), EOPNOTSUPP);
	KT_EXPECT_EQ(ifl_clearstats(d, IFR_CLEAR, u, 3), EINVAL);
	KT_EXPECT_EQ(ifl_getstats(IFR_CLEAR, u->ifl_index, 0, 0, nullptr, 0, 7, &st, &out), 0);
	KT_EXPECT_EQ(u->ifl_stats[IFL_ST_BASE], nullptr);
	// Clearing all: the type-1 block, then the forwarding-engine block
	// with the policer block's baseline.
	u->ifl_stats[IFL_ST_PFE] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_WAITOK | M_ZERO);
	u->ifl_stats[IFL_ST_POL] = malloc(IFL_POL_STATS_BYTES, M_IFSTAT, M_WAITOK | M_ZERO);
	memset(u->ifl_stats[IFL_ST_PFE], 6, IFSTAT_TIME_OFF);
	memset(u->ifl_stats[IFL_ST_POL], 7, IFL_POL_STATS_BYTES);
	KT_ASSERT_EQ(ifl_getstats(IFR_CLEAR, u->ifl_index, 0, 0, nullptr, 0, IFSTAT_ALL, &st, &out), 0);
	const uint8_t *base[] = { static_cast<uint8_t *>(u->ifl_stats[IFL_ST_BASE]),
		static_cast<uint8_t *>(u->ifl_stats[IFL_ST_PFE_BASE]), static_cast<uint8_t *>(u->ifl_stats[IFL_ST_POL_BASE]) };
	const uint8_t fill[] = { 5, 6, 7 };
	for (int i = 0; i < 3; i++) {
		KT_ASSERT_NE(base[i], nullptr);
		KT_EXPECT_EQ(base[i][0], fill[i]);
	}
	KT_EXPECT_NE(time_of(base[0]).sec, 0);
	KT_EXPECT_EQ(base[2][IFL_POL_STATS_BYTES - 1], 7);
}

KTEST(IfStats, MacClearsFindTheirTarget)
{
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("mc-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	struct ifl_t *u = unit(d, 2);
	KT_ASSERT_NE(u, nullptr);
	sc = {};
	struct {
		uint16_t dev_index;
		uint32_t ifl_index;
		const char *name;
		uint32_t unit;
		int whole, error;
	} cases[] = {
		{ 0, 0, "mc-0/0/0", 2, 0, 0 },
		{ 0, 0, "mc-0/0/0", 3, 0, ENOENT },
		{ 0, 0, "mc-9/0/0", 0, 1, ENOENT },
		{ d->ifd_index, 0, nullptr, 0, 1, 0 },
		{ 0, u->ifl_index, nullptr, 0, 0, 0 },
		{ 0, 0xfffffff0u, nullptr, 0, 0, ENOENT },
	};
	KT_EXPECT_EQ(ifd_clearmacstats(d->ifd_index, 0, 0, nullptr, 0, 1), EOPNOTSUPP);
	d->ifd_macstatsclear = macstatsclear;
	int ok = 0;
	for (const auto &t : cases) {
		int e = ifd_clearmacstats(t.dev_index, t.ifl_index, t.name ? (uint32_t)strlen(t.name) : 0, t.name, t.unit,
		    t.whole);
		KT_EXPECT_EQ(e, t.error);
		ok += e == 0;
	}
	KT_EXPECT_EQ(sc.macclear, ok);
	KT_EXPECT_EQ(ifd_clearmacdb(0, 0, 8, "mc-0/0/0", 2, 1, 2, 3, 0), EOPNOTSUPP);
	uint32_t q = IFD_MACDB_Q_UNIT;
	struct ifd_t *out;
	KT_EXPECT_EQ(ifd_getmacdb(IFR_GET, 0, 0xfffffff0u, 0, nullptr, 0, &q, &out), EINVAL);
	KT_EXPECT_EQ(ifd_getmacdb(IFR_CLEAR, d->ifd_index, 0, 0, nullptr, 0, &q, &out), EOPNOTSUPP);
	KT_EXPECT_EQ(ifd_getmacstats(IFR_GET, 0xfffffff0u, 0, nullptr, &out), ENOENT);
	KT_EXPECT_EQ(ifd_getmacstats(IFR_GET, u->ifl_index, IFSTAT_PFE, nullptr, &out), EPROTONOSUPPORT);
}

KTEST(IfStats, AlarmScan)
{
	// {type, length with the 4-byte head, value...} little-endian, padded to 4.
	static const uint8_t t311[] = { 55, 1, 8, 0, 9, 0, 0, 0 };
	static const uint8_t stop[] = { 28, 0, 0, 0, 55, 1, 8, 0, 9, 0, 0, 0 };
	static const uint8_t short_head[] = { 28, 0, 3, 0, 55, 1, 8, 0, 9, 0, 0, 0 };
	static const uint8_t skip_then_129[] = { 1, 0, 7, 0, 1, 2, 3, 0, 129, 0, 12, 0, 1, 0, 0, 0, 6, 0, 0, 0 };
	// Type 11: two entries of 208 bytes after the count, the third word of each.
	static uint8_t t11[4 + 4 + 2 * 208];
	t11[0] = 11;
	uint16_t l11 = 4 + 4 + 2 * 208;
	memcpy(t11 + 2, &l11, 2);
	t11[4] = 2;
	t11[8 + 8] = 0x01;
	t11[8 + 208 + 8] = 0x10;
	static const uint8_t past_end[] = { 28, 0, 40, 0, 1, 0, 0, 0 };
	static const uint8_t short_value[] = { 129, 0, 8, 0, 1, 0, 0, 0 };
	struct {
		const uint8_t *tlv;
		uint32_t len, kind, value;
	} cases[] = {
		{ t311, sizeof(t311), 14, 9 },
		{ stop, sizeof(stop), 0, 0 },
		{ short_head, sizeof(short_head), 0, 0 },
		{ skip_then_129, sizeof(skip_then_129), 7, 6 },
		{ t11, sizeof(t11), 1, 0x11 },
		{ t11, sizeof(t11) - 1, 0, 0 },
		{ past_end, sizeof(past_end), 0, 0 },
		{ short_value, sizeof(short_value), 0, 0 },
		{ nullptr, 0, 0, 0 },
	};
	for (const auto &t : cases) {
		uint32_t kind = 99, value = 99;
		ifdalarm_scan(t.tlv, t.len, &kind, &value);
		KT_EXPECT_EQ(kind, t.kind);
		KT_EXPECT_EQ(value, t.value);
	}
	// A device without a statistics buffer has no alarm.
	ifreqtest::ctx_fixture f;
	struct ifd_t *d = device("al-0/0/0");
	KT_ASSERT_NE(d, nullptr);
	uint32_t kind = 9, value = 9;
	struct ifd_t *out;
	KT_EXPECT_EQ(ifdalarm_request(IFR_GET, d->ifd_index, 0, nullptr, &kind, &value, &out), 0);
	KT_EXPECT_EQ(kind, 0u);
	KT_EXPECT_EQ(value, 0u);
	ifd_detach(d);
}

KTEST(IfStats, KernelReadCounters)
{
	uint32_t saved = qzv_product_type;
	struct ifd_t d = {};
	struct ifl_t l = {};
	l.ifl_dev = &d;
	struct {
		uint32_t product;
		uint16_t card, port;
		bool expect;
	} cases[] = {
		{ 96, 0, 79, true },      // no card, port type 79
		{ 7, 629, 0, true },
		{ 7, 577, 0, false },
		{ 96, 629, 0, false },
		{ 145, 629, 0, false },
		{ 21, 684, 0, true },
		{ 150, 577, 0, true },
		{ 21, 2635, 0, true },
		{ 21, 2635, 131, false },
		{ 21, 1, 0, false },
		{ 3, 1, 0, true },
	};
	for (const auto &t : cases) {
		qzv_product_type = t.product;
		d.ifd_media.ifm_card_id = t.card;
		d.ifd_media.ifm_porttype = t.port;
		KT_EXPECT_EQ(ifl_bypass_userspace_stats(&l), t.expect);
	}
	qzv_product_type = saved;
}
