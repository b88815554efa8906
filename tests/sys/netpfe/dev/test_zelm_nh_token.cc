// Zelm token buckets seen through their nodes: a device's bucket records
// its kind, slots and last token, moves to its ifl's full list when full
// and back when a slot frees; the tunnel pool's fronts follow its buckets.
#include "sys/netpfe/dev/zelm_nh_token.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"

namespace {

bool on(const struct zelm_link *head, const struct zelm_bucket *b)
{
	for (const struct zelm_link *l = head->next; l != head; l = l->next)
		if (l == &b->link)
			return true;
	return false;
}

} // namespace

KTEST(Zelm, BucketsRecordTheirSlotsAndMoveBetweenTheIflLists)
{
	zelm_pool_reset(&arp_pool);
	uint32_t toks[9];
	for (uint32_t i = 0; i < 9; i++) {
		toks[i] = 0;
		KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &toks[i], ZELM_KIND_UC, 1000 + i, 2, 0), 0);
	}
	struct zelm_dev *d = zelm_nh_token_device_locate(&arp_pool, 2);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->devnum, 2u);
	KT_EXPECT_TRUE(bit_vector_isset(d->bmap, 0));   // reserved at creation
	KT_EXPECT_TRUE(bit_vector_isset(d->bmap, 2048) && bit_vector_isset(d->bmap, 2049));
	struct zelm_bucket *full = zelm_nh_token_bucket_lookup(d, 2048), *open = zelm_nh_token_bucket_lookup(d, 2049);
	KT_ASSERT_TRUE(full != nullptr && open != nullptr);
	KT_EXPECT_TRUE(zelm_nh_token_bucket_lookup(d, 2050) == nullptr);
	KT_EXPECT_EQ(full->mask, 0xffu);
	KT_EXPECT_EQ(full->kind, ZELM_KIND_UC);
	KT_EXPECT_EQ(full->last_token, 16391u);
	KT_EXPECT_EQ(full->slot[5].nh_index, 1005u);
	KT_EXPECT_EQ(full->slot[5].nh_kind, 2u);
	KT_EXPECT_EQ(full->ifl->index, 300u);
	KT_EXPECT_TRUE(on(&full->ifl->full, full));
	KT_EXPECT_TRUE(on(&open->ifl->avail, open));
	KT_EXPECT_EQ(open->mask, 1u);
	// A slot freed: the bucket has room again, its last token the highest
	// still used.
	KT_ASSERT_EQ(zelm_nh_token_dealloc(2, toks[7]), 0);
	KT_EXPECT_EQ(full->mask, 0x7fu);
	KT_EXPECT_EQ(full->last_token, 16390u);
	KT_EXPECT_EQ(full->slot[7].nh_index, 0u);
	KT_EXPECT_TRUE(on(&full->ifl->avail, full));
	KT_EXPECT_FALSE(on(&full->ifl->full, full));
	// The open bucket stays first on the list; the refilled one after it.
	uint32_t again = 0;
	KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &again, ZELM_KIND_UC, 2000, 2, 0), 0);
	KT_EXPECT_EQ(again, 2049u * 8 + 1);
	uint32_t more[7];
	for (uint32_t &t : more) {
		t = 0;
		KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &t, ZELM_KIND_UC, 2001, 2, 0), 0);
	}
	KT_EXPECT_EQ(more[6], toks[7]);
	KT_EXPECT_TRUE(on(&full->ifl->full, full));
	// Multicast-list buckets: from the top, on the multi list.
	uint32_t m = 0;
	KT_ASSERT_EQ(zelm_nh_token_alloc(2, 300, &m, ZELM_KIND_MLL, 3000, 3, 0), 0);
	KT_EXPECT_EQ(m, 7167u * 8);
	struct zelm_bucket *mb = zelm_nh_token_bucket_lookup(d, 7167);
	KT_ASSERT_TRUE(mb != nullptr);
	KT_EXPECT_EQ(mb->kind, ZELM_KIND_MLL);
	KT_EXPECT_TRUE(on(&mb->ifl->multi, mb));
	KT_EXPECT_EQ(arp_pool.flood_front, 7167u);
	for (uint32_t t : toks)
		KT_EXPECT_EQ(zelm_nh_token_dealloc(2, t), 0);
	for (uint32_t t : more)
		if (t != toks[7])
			KT_EXPECT_EQ(zelm_nh_token_dealloc(2, t), 0);
	KT_EXPECT_EQ(zelm_nh_token_dealloc(2, again), 0);
	KT_EXPECT_EQ(zelm_nh_token_dealloc(2, m), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&arp_pool));
}

KTEST(Zelm, TunnelFrontsFollowTheirBuckets)
{
	zelm_pool_reset(&ts_pool);
	KT_EXPECT_EQ(ucast_active_bktid, 16u);
	KT_EXPECT_EQ(flood_active_bktid, 2047u);
	uint32_t t[5] = {};
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(zelm_ts_nh_token_alloc(2, 300, &t[i], ZELM_KIND_TS_UC), 0);
	KT_EXPECT_EQ(t[0], 32u);
	KT_EXPECT_EQ(t[1], 33u);
	KT_EXPECT_EQ(t[2], 34u);   // two tokens a bucket
	KT_EXPECT_EQ(ucast_active_bktid, 17u);
	KT_ASSERT_EQ(zelm_ts_nh_token_alloc(3, 301, &t[3], ZELM_KIND_TS_ALL), 0);
	KT_ASSERT_EQ(zelm_ts_nh_token_alloc(3, 302, &t[4], ZELM_KIND_TS_ALL), 0);
	KT_EXPECT_EQ(t[3], 4094u);
	KT_EXPECT_EQ(t[4], 4092u);   // another ifl, another bucket
	KT_EXPECT_EQ(flood_active_bktid, 2046u);
	struct zelm_dev *d = zelm_ts_nh_token_device_locate(2);
	struct zelm_bucket *b = d != nullptr ? zelm_ts_nh_token_bucket_lookup(d, 16) : nullptr;
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->mask, 3u);
	KT_EXPECT_TRUE(on(&b->ifl->full, b));
	// The front recedes only from its own bucket, and only once empty.
	KT_ASSERT_EQ(zelm_ts_nh_token_dealloc(3, t[3]), 0);
	KT_EXPECT_EQ(flood_active_bktid, 2046u);
	KT_ASSERT_EQ(zelm_ts_nh_token_dealloc(3, t[4]), 0);
	KT_EXPECT_EQ(flood_active_bktid, 2047u);
	KT_ASSERT_EQ(zelm_ts_nh_token_dealloc(2, t[2]), 0);
	KT_EXPECT_EQ(ucast_active_bktid, 16u);
	KT_EXPECT_EQ(zelm_ts_nh_token_dealloc(2, t[2]), ENOENT);
	KT_ASSERT_EQ(zelm_ts_nh_token_dealloc(2, t[0]), 0);
	KT_ASSERT_EQ(zelm_ts_nh_token_dealloc(2, t[1]), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&ts_pool));
}
