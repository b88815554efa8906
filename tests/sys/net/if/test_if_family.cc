// Family filters, the primary family of a table and the statistics blocks
// of a family's flags.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/if/iflist.h"
#include "sys/sys/errno.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/nh_fixture.h"

using namespace iftest;

namespace {

constexpr uint8_t AF_TEST = 37;   // a family number without route tables: the static slot

struct iff_t *family_on(struct ifd_t *d, uint32_t unit, uint32_t ifl_flags, uint64_t iff_flags)
{
	struct ifl_t *l = new_ifl(unit);
	l->ifl_flags = ifl_flags;
	if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
		return nullptr;
	struct iff_t *f = new_iff(AF_TEST);
	f->iff_flags = iff_flags;
	return iff_attach(l, f) == 0 ? f : nullptr;
}

const struct iff_filter_entry *entries(const struct iff_t *f, uint16_t *n)
{
	memcpy(n, f->iff_filters, 2);
	return reinterpret_cast<const struct iff_filter_entry *>(static_cast<const uint8_t *>(f->iff_filters) + 4);
}

} // namespace

KTEST(IfFamily, FilterListsAreRebuiltInOrder)
{
	struct iff_t *f = new_iff(2);
	struct iff_filter_cfg cfg = {};
	// Values of kinds 8 (bit 5), 1 (bit 1), 13 twice (bits 7 and 8) and
	// a count of kind 7 (bit 0); a zero value of kind 2 (bit 3) is left out.
	cfg.flags = (1u << 5) | (1u << 1) | (1u << 7) | (1u << 8) | (1u << 0) | (1u << 3);
	cfg.value[5] = 80;
	cfg.value[1] = 10;
	cfg.value[7] = 131;
	cfg.value[8] = 134;
	cfg.value[0] = 2;
	static const uint8_t blob[] = { 1, 2, 3 };
	cfg.blob = blob;
	cfg.blob_len = sizeof(blob);
	int changed = 0;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	uint16_t n = 0;
	const struct iff_filter_entry *e = entries(f, &n);
	KT_ASSERT_EQ(n, 5);
	const uint8_t kinds[] = { 7, 1, 13, 13, 8 };
	const uint32_t values[] = { 2, 10, 131, 134, 80 };
	for (int i = 0; i < 5; i++) {
		KT_EXPECT_EQ(e[i].kind, kinds[i]);
		KT_EXPECT_EQ(e[i].value, values[i]);
	}
	KT_EXPECT_EQ(f->iff_fblob_len, 3u);
	// The same values and blob again: no change, the same list.
	void *list = f->iff_filters;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	KT_EXPECT_EQ(f->iff_filters, list);
	// Only the blob differs.
	static const uint8_t blob2[] = { 1, 2, 4 };
	cfg.blob = blob2;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_EQ(f->iff_fblob[2], 4);
	// Clearing every value leaves no list.
	for (uint32_t &v : cfg.value)
		v = 0;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(f->iff_filters, nullptr);
	// A list holding a kind this layer does not know is refused unchanged.
	static uint8_t bad[12] = { 1, 0, 0, 0, 99, 0, 0, 0, 5, 0, 0, 0 };
	f->iff_filters = bad;
	KT_EXPECT_EQ(iff_copy_filter(f, &cfg, &changed), EOPNOTSUPP);
	KT_EXPECT_EQ(f->iff_filters, (void *)bad);
	f->iff_filters = nullptr;
	iff_free_filter(f);
	KT_EXPECT_EQ(f->iff_fblob_len, 0u);
}

// The six values of kinds 13 and 141 keep their positions across
// rebuilds: a repeated request with a gap changes nothing, and setting a
// later value alone does not copy an earlier one into it.
KTEST(IfFamily, MultiValuedKindsKeepTheirPositions)
{
	struct iff_t *f = new_iff(2);
	struct iff_filter_cfg cfg = {};
	// Kind 13 first value 0 (bit 7), second 134 (bit 8); kind 141 second
	// value 9 (bit 12).
	cfg.flags = (1u << 7) | (1u << 8) | (1u << 12);
	cfg.value[8] = 134;
	cfg.value[12] = 9;
	int changed = 0;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	void *list = f->iff_filters;
	KT_ASSERT_EQ(iff_copy_filter(f, &cfg, &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	KT_EXPECT_EQ(f->iff_filters, list);
	// The second value of kind 13 alone, as it already is.
	struct iff_filter_cfg second = {};
	second.flags = 1u << 8;
	second.value[8] = 134;
	KT_ASSERT_EQ(iff_copy_filter(f, &second, &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	uint16_t n = 0;
	const struct iff_filter_entry *e = entries(f, &n);
	KT_ASSERT_EQ(n, 2);
	KT_EXPECT_EQ(e[0].kind, 141);
	KT_EXPECT_EQ(e[0].value, 9u);
	KT_EXPECT_EQ(e[1].kind, 13);
	KT_EXPECT_EQ(e[1].value, 134u);
	// Now the first value too: two values of kind 13, in position order.
	struct iff_filter_cfg first = {};
	first.flags = 1u << 7;
	first.value[7] = 131;
	KT_ASSERT_EQ(iff_copy_filter(f, &first, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	e = entries(f, &n);
	KT_ASSERT_EQ(n, 3);
	KT_EXPECT_EQ(e[1].value, 131u);
	KT_EXPECT_EQ(e[2].value, 134u);
	iff_free_filter(f);
}

KTEST(IfFamily, PrimaryIsTheBestScoredFamily)
{
	struct ifd_t *d = new_ifd("pf-0/0/0"), *lo = new_ifd("lo-7");
	lo->ifd_devflags = 0x0100;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	KT_ASSERT_EQ(ifd_attach(lo), 0);
	// Scores: 1 + 3 + 2 (+1 on unit 0), 7 with the preference flag; 0 on
	// a loopback device and at detach.
	struct iff_t *low = family_on(d, 5, 0x40 | 0x10, 0);             // 1
	KT_ASSERT_NE(low, nullptr);
	KT_EXPECT_EQ(iff_primary_of(AF_TEST, 0), low);
	KT_EXPECT_EQ(low->iff_flags & IFF_F_PRIMARY, IFF_F_PRIMARY);
	struct iff_t *mid = family_on(d, 6, 0, 0);                       // 6
	KT_EXPECT_EQ(iff_primary_of(AF_TEST, 0), mid);
	KT_EXPECT_EQ(low->iff_flags & IFF_F_PRIMARY, 0u);
	struct iff_t *loop = family_on(lo, 0, 0, IFF_F_PRIMARY_PREF);   // 0
	KT_EXPECT_EQ(iff_primary_score(1, loop), 0);
	KT_EXPECT_EQ(iff_primary_of(AF_TEST, 0), mid);
	struct iff_t *best = family_on(d, 0, 0, IFF_F_PRIMARY_PREF);    // 13
	KT_EXPECT_EQ(iff_primary_score(1, best), IFF_PRIMARY_SCORE_MAX);
	KT_EXPECT_EQ(iff_primary_of(AF_TEST, 0), best);
	KT_EXPECT_EQ(mid->iff_flags & IFF_F_PRIMARY, 0u);
	// Detaching the primary elects the best of the rest (never the
	// loopback), then the next; the last one's detach empties the slot.
	struct iff_t *order[] = { best, mid, low };
	struct iff_t *next[] = { mid, low, nullptr };
	for (int i = 0; i < 3; i++) {
		iff_remove(order[i]);
		iff_detach(order[i]);
		KT_EXPECT_EQ(iff_primary_of(AF_TEST, 0), next[i]);
		if (next[i] != nullptr)
			KT_EXPECT_EQ(next[i]->iff_flags & IFF_F_PRIMARY, IFF_F_PRIMARY);
	}
}

KTEST(IfFamily, StatisticsBlocksFollowTheFlags)
{
	struct ifd_t *d = new_ifd("sb-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct iff_t *f = family_on(d, 1, 0, 0);
	KT_ASSERT_NE(f, nullptr);
	struct ifl_t *l = f->iff_ifl;
	auto blocks = [f]() { return static_cast<void **>(f->iff_class_stats); };
	f->iff_flags = IFF_F_DCU | IFF_F_SCU | IFF_F_RPF;
	KT_ASSERT_EQ(iff_config_change(f, IFR_CHANGE, l, 0, 0), 0);
	KT_ASSERT_NE(f->iff_class_stats, nullptr);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_NE(blocks()[i], nullptr);
	// Turning the RPF bit off frees only its block.
	void *dcu = blocks()[0];
	f->iff_flags = IFF_F_DCU | IFF_F_SCU;
	KT_ASSERT_EQ(iff_config_change(f, IFR_CHANGE, l, (uint32_t)(IFF_F_DCU | IFF_F_SCU | IFF_F_RPF), 0), 0);
	KT_EXPECT_EQ(blocks()[2], nullptr);
	KT_EXPECT_EQ(blocks()[0], dcu);
	KT_EXPECT_NE(blocks()[1], nullptr);
	// Unchanged flags do nothing; all off frees the holder.
	KT_ASSERT_EQ(iff_config_change(f, IFR_CHANGE, l, (uint32_t)(IFF_F_DCU | IFF_F_SCU), 0), 0);
	KT_EXPECT_EQ(blocks()[0], dcu);
	f->iff_flags = 0;
	KT_ASSERT_EQ(iff_config_change(f, IFR_CHANGE, l, (uint32_t)(IFF_F_DCU | IFF_F_SCU), 0), 0);
	KT_EXPECT_EQ(f->iff_class_stats, nullptr);
}

namespace {

int rpf_events[4], rpf_nevents;
void record_rpfcheck(struct iff_t *, int event)
{
	if (rpf_nevents < 4)
		rpf_events[rpf_nevents] = event;
	rpf_nevents++;
}

} // namespace

// On a mirroring engine a family change that keeps the RPF bit registers
// the addresses again (delete, then add) when the master's RPF list index
// differs from the one the unit's list has here; only where both are known.
KTEST(IfFamily, AReplicaFollowsTheMastersRpfList)
{
	nhtest::install(true);
	struct ifd_t *d = new_ifd("rp-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct iff_t *f = family_on(d, 1, 0, IFF_F_RPF);
	KT_ASSERT_NE(f, nullptr);
	struct ifl_t *l = f->iff_ifl;
	struct iflist *list = nullptr;
	uint32_t idx = l->ifl_index;
	KT_ASSERT_EQ(iflt_find(nullptr, &idx, 1, nullptr, IFLT_RPF, &list, 7), 0);
	void (*saved)(struct iff_t *, int) = if_req_svcs.iff_rpfcheck;
	if_req_svcs.iff_rpfcheck = record_rpfcheck;
	struct rnh_rtcb &cb = nhtest::rec.cb;
	cb.rtcb_type = 7;
	cb.rtcb_addi = cb.rtcb_addi_store;
	cb.rtcb_addi_present = 1;
	const struct {
		uint32_t master_list, master_nh;
		bool replicated, rpf_stays;
		int events;
	} cases[] = {
		{ 7, 0, true, true, 0 },     // the same list
		{ 0, 0, true, true, 0 },     // the master named none
		{ 0, 9, true, true, 0 },     // no next hop here to compare
		{ 8, 0, true, true, 2 },     // another list: again under the master's
		{ 8, 0, false, true, 0 },    // a master decides for itself
		{ 8, 0, true, false, 1 },    // the bit turned off: only the removal
	};
	for (const auto &c : cases) {
		nhtest::install(c.replicated);
		cb.rtcb_type = 7;
		cb.rtcb_addi = cb.rtcb_addi_store;
		cb.rtcb_addi_present = 1;
		cb.rtcb_addi_store[3].value = c.master_list;
		cb.rtcb_addi_store[4].value = c.master_nh;
		rpf_nevents = 0;
		uint64_t old = f->iff_flags;
		if (!c.rpf_stays)
			f->iff_flags &= ~IFF_F_RPF;
		KT_EXPECT_EQ(iff_config_change(f, IFR_CHANGE, l, (uint32_t)old, (uint32_t)(old >> 32)), 0);
		KT_EXPECT_EQ(rpf_nevents, c.events);
		if (c.events == 2) {
			KT_EXPECT_EQ(rpf_events[0], 3);
			KT_EXPECT_EQ(rpf_events[1], 1);
		}
		f->iff_flags |= IFF_F_RPF;
	}
	if_req_svcs.iff_rpfcheck = saved;
	nhtest::end_request();
	iflt_free(list, IFLT_RPF);
}
