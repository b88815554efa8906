// Next-hop index space: range kinds and their tables, the extended table,
// the private cap, invalid markers, application reservations, the sysctl
// nodes and the tracking ring.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

uint32_t objs[512];
void *obj(uint32_t i) { return &objs[i % 512]; }

// Fresh tables: 16 reserved, npriv private, base maxindex 0x1fffe.
void fresh(uint32_t npriv = 192, uint32_t maxidx = 0x1fffe)
{
	nhid_init(16, npriv);
	nhid_set_maxidx(maxidx);
	private_range_rnhs = 0;
	allowed_non_iri_priv_nhs_percent = 100;
}

int sysctl_rw(const char *name, void *old, size_t *oldlen, const void *nv, size_t nlen)
{
	return kernel_sysctlbyname(curthread, name, old, oldlen, const_cast<void *>(nv), nlen, oldlen, 0);
}

} // namespace

// Each kind lands in its part of the base table; the extended kind in the
// extended table, named by its global value.
KTEST(NhIndex, KindsAndTables)
{
	fresh();
	struct { uint8_t kind; uint32_t lo, hi; } cases[] = {
		{ NHID_RANGE_PRIVATE, 16, 16 + 192 },
		{ NHID_RANGE_PRIVATE_IRI, 16, 16 + 192 },
		{ NHID_RANGE_REGULAR, 16 + 192, 0x1fffe },
		{ NHID_RANGE_PUBLIC, 16 + 192, 0x1fffe },
		{ NHID_RANGE_EXTENDED, 0x1fffe, 0xfffffc },
	};
	for (auto &c : cases) {
		uint32_t idx = 0;
		KT_ASSERT_EQ(nhid_alloc_idx(obj(c.kind), &idx, c.kind), 0);
		KT_EXPECT_GE(idx, c.lo);
		KT_EXPECT_LT(idx, c.hi);
		KT_EXPECT_TRUE(nhid_lookup_idx(idx) == obj(c.kind));
	}
	KT_EXPECT_EQ(nhid_get_public_base(), 16u + 192u);
	KT_EXPECT_EQ(nhid_get_extended_base(), 0x1fffeu);
	// The extended base itself is slot 0 of the extended table.
	KT_EXPECT_TRUE(nhid_lookup_idx(0x1fffe) == obj(NHID_RANGE_EXTENDED));
	KT_EXPECT_EQ(private_range_rnhs, 2u);
	KT_EXPECT_EQ(nhid_alloc_idx(obj(0), nullptr, NHID_RANGE_PUBLIC), EINVAL);
	KT_EXPECT_STREQ(nhid_range_to_string(NHID_RANGE_CHASSIS_LOCAL), "chassis-local");
	KT_EXPECT_STREQ(nhid_range_to_string(77), "unknown");
	// Walks: public kinds continue from the base table into the extended one.
	uint32_t at = 0, prev = 16 + 192;
	KT_EXPECT_TRUE(nhid_getnext_idx(&prev, &at, NHID_RANGE_PUBLIC) != nullptr);
	prev = at;
	KT_EXPECT_TRUE(nhid_getnext_idx(&prev, &at, NHID_RANGE_PUBLIC) == obj(NHID_RANGE_EXTENDED));
	KT_EXPECT_EQ(at, 0x1fffeu);
	prev = 15;
	KT_EXPECT_TRUE(nhid_getnext_idx(&prev, &at, NHID_RANGE_PRIVATE) != nullptr);
	KT_EXPECT_LT(at, 16u + 192u);
}

// An allocation in the base table that yields the extended base is undone.
KTEST(NhIndex, BaseAllocationAtExtendedBaseFails)
{
	fresh(192, 300);
	// Public part of the base table: 208..300; fill up to 299.
	uint32_t idx = 0;
	for (uint32_t i = 208; i < 300; i++)
		KT_ASSERT_EQ(nhid_insert_idx(obj(i), i), 0);
	KT_EXPECT_EQ(nhid_alloc_idx(obj(1), &idx, NHID_RANGE_PUBLIC), ENOMEM);
	KT_EXPECT_EQ(idx, 300u);
	KT_EXPECT_TRUE(nhid_lookup_idx(300) == nullptr);
}

// With the cap at 50 %, the 97th of 192 private indexes is refused; IRI
// allocations are never refused by the cap but still count.
KTEST(NhIndex, PrivateCap)
{
	fresh();
	allowed_non_iri_priv_nhs_percent = 50;
	uint32_t idx;
	for (int i = 0; i < 96; i++)
		KT_ASSERT_EQ(nhid_alloc_idx(obj(i), &idx, NHID_RANGE_PRIVATE), 0);
	KT_EXPECT_EQ(nhid_alloc_idx(obj(99), &idx, NHID_RANGE_PRIVATE), ENOMEM);
	KT_EXPECT_EQ(nhid_alloc_idx(obj(100), &idx, NHID_RANGE_PRIVATE_IRI), 0);
	KT_EXPECT_EQ(private_range_rnhs, 97u);
	// Removing the first public index does not touch the private count.
	KT_ASSERT_EQ(nhid_insert_idx(obj(3), 208), 0);
	nhid_remove_idx(208);
	KT_EXPECT_EQ(private_range_rnhs, 97u);
	nhid_remove_idx(idx);
	KT_EXPECT_EQ(private_range_rnhs, 96u);
}

// An invalidated index is neither found nor handed out until removed.
KTEST(NhIndex, InvalidMarkers)
{
	fresh(192, 0x1fffe);
	uint32_t idx = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(obj(1), &idx, NHID_RANGE_PUBLIC), 0);
	nhid_invalidate_idx(NHID_INV_DELETED, idx);
	KT_EXPECT_TRUE(nhid_lookup_idx(idx) == nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
	uint32_t other = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(obj(2), &other, NHID_RANGE_PUBLIC), 0);
	KT_EXPECT_NE(other, idx);
	KT_EXPECT_EQ(nhid_insert_idx(obj(3), idx), ENOMEM);
	nhid_remove_idx(idx);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)0);
	uint32_t again = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(obj(4), &again, NHID_RANGE_PUBLIC), 0);
	KT_EXPECT_EQ(again, idx);
	// Extended indexes carry markers the same way.
	uint32_t ext = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(obj(5), &ext, NHID_RANGE_EXTENDED), 0);
	nhid_invalidate_idx(NHID_INV_RE_MSG, ext);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(ext), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_RE_MSG));
}

// Application reservations hold their owner and a marker; a used index is
// refused and left alone.
KTEST(NhIndex, ApplicationReservations)
{
	fresh();
	struct nhid_owner a = { 7, &objs[0] }, b = { 8, &objs[1] };
	uint32_t idx = 500;
	KT_ASSERT_EQ(nhid_invalid_alloc(&a, &idx, NHID_RANGE_PUBLIC), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(500), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_APP));
	KT_ASSERT_EQ(nhid_insert_idx(obj(9), 600), 0);
	uint32_t used = 600;
	KT_EXPECT_EQ(nhid_invalid_alloc(&b, &used, NHID_RANGE_PUBLIC), EEXIST);
	KT_EXPECT_TRUE(nhid_lookup_idx(600) == obj(9));
	uint32_t any = 0;
	KT_ASSERT_EQ(nhid_invalid_alloc(&b, &any, NHID_RANGE_PUBLIC), 0);
	KT_EXPECT_NE(any, 0u);
	KT_EXPECT_EQ(nhid_invalid_alloc(nullptr, &any, NHID_RANGE_PUBLIC), EINVAL);

	char buf[512];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_rw("net.nhid_invalid_table", buf, &len, nullptr, 0), 0);
	KT_EXPECT_TRUE(strstr(buf, "List of all indexes invalidated by application\n") == buf);
	KT_EXPECT_TRUE(strstr(buf, "     500           7") != nullptr);

	KT_EXPECT_TRUE(nhid_invalid_delete(500) == &a);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(500), (uintptr_t)0);
	KT_EXPECT_TRUE(nhid_invalid_delete(500) == nullptr);
	KT_EXPECT_TRUE(nhid_invalid_delete(0) == nullptr);
}

KTEST(NhIndex, PrivatePercentSysctl)
{
	fresh();
	uint32_t v = 40, out = 0;
	size_t len = sizeof(out);
	KT_EXPECT_EQ(sysctl_rw("net.allowed_non_iri_priv_nhs_percent", nullptr, nullptr, &v, sizeof(v)), 0);
	const uint32_t bads[] = { 0, 101 };
	for (uint32_t bad : bads) {
		KT_EXPECT_EQ(sysctl_rw("net.allowed_non_iri_priv_nhs_percent", nullptr, nullptr, &bad,
		    sizeof(bad)), EINVAL);
	}
	KT_ASSERT_EQ(sysctl_rw("net.allowed_non_iri_priv_nhs_percent", &out, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(out, 40u);
}

// The two words of net.nhid_table_indexes, with the top 1536 kept back.
KTEST(NhIndex, TableIndexesSysctl)
{
	struct { uint32_t maxidx, want; } cases[] = { { 131070, 999 }, { 2000, 463 } };
	for (auto &c : cases) {
		fresh(192, c.maxidx);
		KT_ASSERT_EQ(nhid_insert_idx(obj(1), 999), 0);
		uint32_t w[2] = { 0, 0 };
		size_t len = sizeof(w);
		KT_ASSERT_EQ(sysctl_rw("net.nhid_table_indexes", w, &len, nullptr, 0), 0);
		KT_EXPECT_EQ(w[0], c.want);
		KT_EXPECT_EQ(w[1], c.maxidx);
	}
}

// The ring records each operation, wraps, and starts over when resized.
KTEST(NhIndex, TrackingRing)
{
	fresh();
	max_nh_idx_tracking_entries = 3;
	uint32_t idx = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(obj(1), &idx, NHID_RANGE_PUBLIC), 0);
	KT_ASSERT_TRUE(nh_idx_tracking_entries != nullptr);
	KT_EXPECT_EQ(nh_idx_tracking_entries[0].op, 0);
	KT_EXPECT_EQ(nh_idx_tracking_entries[0].index, idx);
	KT_EXPECT_EQ(nh_idx_tracking_entries[0].range, NHID_RANGE_PUBLIC);
	nhid_invalidate_idx(NHID_INV_DELETED, idx);
	nhid_remove_idx(idx);
	KT_EXPECT_EQ(nh_idx_tracking_entries[1].op, 3);
	KT_EXPECT_EQ(nh_idx_tracking_entries[1].data, NHID_INVALID_BASE | NHID_INV_DELETED);
	KT_EXPECT_EQ(nh_idx_tracking_write_index, 0u);
	KT_EXPECT_EQ(nh_idx_tracking_wrap_cnt, 1u);
	struct rnh_token_list tl = { 0, nullptr };
	nh_idx_token_tracking_entry_add(4, idx, &tl);   // no token buffer: nothing
	KT_EXPECT_EQ(nh_idx_tracking_write_index, 0u);
	max_nh_idx_tracking_entries = 8;
	KT_ASSERT_EQ(nhid_insert_idx(obj(2), 900), 0);
	KT_EXPECT_EQ(nh_idx_tracking_write_index, 1u);
	KT_EXPECT_EQ(nh_idx_tracking_wrap_cnt, 0u);
	KT_EXPECT_EQ(nh_idx_tracking_entries[0].op, 1);
	max_nh_idx_tracking_entries = 0;
	nhid_remove_idx(900);
	KT_EXPECT_TRUE(nh_idx_tracking_entries == nullptr);
}
