// Bundle counter arithmetic: each counter of a queue block added, taken out
// (never below the member's value: then left alone) or copied as the table
// says; the walks over per-peer blocks stop at the queues both areas hold
// and touch a bundle's own queues only for a bundle.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

enum op { ADD, SUB, COPY };

void apply(op o, struct if_pfe_q_block *d, const struct if_pfe_q_block *s)
{
	if (o == ADD)
		if_pfe_ifd_add_q_counters(d, s);
	else if (o == SUB)
		if_pfe_ifd_subtract_q_counters(d, s);
	else
		if_pfe_ifd_copy_q_counters(d, s);
}

// The counter a case looks at: q[n] for n < 14, else loss-priority array
// (n - 14) / 4, priority (n - 14) % 4.
uint64_t *counter(struct if_pfe_q_block *b, int n) { return n < 14 ? &b->q[n] : &b->lp[(n - 14) / 4][(n - 14) % 4]; }

constexpr int LP(int a, int p) { return 14 + 4 * a + p; }

struct if_pfe_q_area *area(uint16_t n, uint64_t fill)
{
	auto *a = static_cast<struct if_pfe_q_area *>(
	    malloc(sizeof(struct if_pfe_q_area) + n * sizeof(struct if_pfe_q_block), M_TEMP, M_WAITOK | M_ZERO));
	a->nqueues = n;
	for (uint16_t i = 0; i < n; i++)
		for (int k = 0; k < 14 + 16; k++)
			*counter(&a->q[i], k) = fill;
	return a;
}

} // namespace

KTEST(IfPfeBundleStats, QueueCountersFollowTheTable)
{
	constexpr uint64_t MAX = ~0ull;
	const struct {
		op o;
		int n;
		uint64_t bundle, member, want;
	} cases[] = {
		{ ADD, 3, 5, 7, 12 },
		{ ADD, 0, 0xffffffffull, 1, 0x100000000ull },   // the carry reaches the high word
		{ ADD, 13, MAX, 2, 1 },
		{ ADD, LP(3, 2), 40, 2, 42 },
		{ SUB, 2, 9, 5, 4 },
		{ SUB, 3, 3, 5, 3 },                            // more than the bundle has: left alone
		{ SUB, 7, 5, 5, 0 },
		{ SUB, LP(0, 1), 1, MAX, 1 },
		{ SUB, LP(2, 3), 10, 4, 6 },
		{ COPY, 0, 1, 9, 9 },
		{ COPY, 1, 1, 9, 9 },
		{ COPY, 4, 1, 9, 9 },
		{ COPY, 12, 1, 9, 9 },
		{ COPY, 2, 1, 9, 1 },                           // not a copied counter
		{ COPY, 3, 1, 9, 1 },
		{ COPY, 13, 1, 9, 1 },
		{ COPY, LP(1, 3), 1, 9, 9 },
		{ COPY, LP(2, 0), 1, 9, 1 },
		{ COPY, LP(3, 3), 1, 9, 1 },
	};
	for (const auto &c : cases) {
		struct if_pfe_q_block b = {}, m = {};
		*counter(&b, c.n) = c.bundle;
		*counter(&m, c.n) = c.member;
		memset(b.untouched, 0x5a, sizeof(b.untouched));
		apply(c.o, &b, &m);
		KT_EXPECT_EQ(*counter(&b, c.n), c.want);
		// The counters the member has none of stay as they were.
		for (int k = 0; k < 30; k++)
			if (k != c.n)
				KT_EXPECT_EQ(*counter(&b, k), 0u);
		for (uint8_t u : b.untouched)
			KT_EXPECT_EQ(u, 0x5a);
	}
}

KTEST(IfPfeBundleStats, PeerBlocksWalkTheQueuesBothHoldAndABundlesOwn)
{
	struct ifd_t port = {}, bundle = {};
	bundle.ifd_media.ifm_porttype = 29;
	struct {
		struct ifd_t *ifd;
		bool own_touched;
	} cases[] = { { &port, false }, { &bundle, true } };
	for (const auto &c : cases) {
		struct if_pfe_extra_block be = { { 10, 10, 10 }, 10 }, me = { { 3, 20, 3 }, 3 };
		struct if_pfe_peer_counters b = {}, m = {};
		for (int i = 0; i < 8; i++) {
			b.traffic[i] = 100;
			m.traffic[i] = (uint64_t)i * 60;
		}
		b.extra = &be;
		m.extra = &me;
		b.queues = area(3, 10);
		m.queues = area(2, 4);    // a member with fewer queues
		b.own = area(1, 10);
		m.own = area(1, 4);
		if_pfe_ifd_remove_pfe_counters(&b, &m, c.ifd);
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(b.traffic[i], (uint64_t)i * 60 <= 100 ? 100 - (uint64_t)i * 60 : 100);
		KT_EXPECT_EQ(be.c[0], 7u);
		KT_EXPECT_EQ(be.c[1], 10u);
		KT_EXPECT_EQ(be.d, 7u);
		KT_EXPECT_EQ(b.queues->q[1].q[5], 6u);
		KT_EXPECT_EQ(b.queues->q[2].q[5], 10u);
		KT_EXPECT_EQ(b.own->q[0].q[0], c.own_touched ? 6u : 10u);

		if_pfe_ifd_add_pfe_counters(&b, &m, c.ifd);
		KT_EXPECT_EQ(be.c[0], 10u);
		KT_EXPECT_EQ(b.queues->q[0].lp[3][3], 10u);
		KT_EXPECT_EQ(b.own->q[0].lp[0][0], 10u);
		// Without an extra block on one side the extra counters are skipped.
		m.extra = nullptr;
		if_pfe_ifd_add_pfe_counters(&b, &m, c.ifd);
		KT_EXPECT_EQ(be.c[0], 10u);
		KT_EXPECT_EQ(b.traffic[1], 160u);

		if_pfe_ifd_copy_pfe_counters(&b, &m, c.ifd);
		KT_EXPECT_EQ(b.traffic[1], 60u);
		KT_EXPECT_EQ(b.queues->q[0].q[0], 4u);
		KT_EXPECT_EQ(b.queues->q[0].q[2], 14u);
		for (struct if_pfe_q_area *a : { b.queues, m.queues, b.own, m.own })
			free(a, M_TEMP);
	}
}

KTEST(IfPfeBundleStats, ClassAndVoqBlocks)
{
	auto *b = static_cast<struct if_pfe_fc_block *>(malloc(sizeof(struct if_pfe_fc_block), M_TEMP, M_WAITOK | M_ZERO));
	auto *m = static_cast<struct if_pfe_fc_block *>(malloc(sizeof(struct if_pfe_fc_block), M_TEMP, M_WAITOK | M_ZERO));
	b->cls[15].row[7][4] = 5;
	m->cls[15].row[7][4] = 9;
	b->cls[3].row[0][0] = 9;
	m->cls[3].row[0][0] = 5;
	memset(m->cls[2].untouched, 0xff, sizeof(m->cls[2].untouched));
	if_pfe_ifd_remove_pfe_fc_counters(b, m);
	KT_EXPECT_EQ(b->cls[15].row[7][4], 5u);
	KT_EXPECT_EQ(b->cls[3].row[0][0], 4u);
	if_pfe_ifd_add_pfe_fc_counters(b, m);
	KT_EXPECT_EQ(b->cls[15].row[7][4], 14u);
	KT_EXPECT_EQ(b->cls[2].untouched[0], 0u);
	free(b, M_TEMP);
	free(m, M_TEMP);

	uint32_t sz = sizeof(struct if_pfe_voq_area) + 2 * sizeof(struct if_pfe_voq_part);
	auto *vb = static_cast<struct if_pfe_voq_area *>(malloc(sz, M_TEMP, M_WAITOK | M_ZERO));
	auto *vm = static_cast<struct if_pfe_voq_area *>(malloc(sz, M_TEMP, M_WAITOK | M_ZERO));
	vb->nqueues = 2;
	vm->nqueues = 1;
	vb->q[0].a[7][7] = 1;
	vm->q[0].a[7][7] = 2;
	vm->q[0].b[0][3] = 3;
	vb->q[1].b[0][0] = 8;
	if_pfe_ifd_add_pfe_voq_counters(vb, vm, nullptr);
	KT_EXPECT_EQ(vb->q[0].a[7][7], 3u);
	KT_EXPECT_EQ(vb->q[0].b[0][3], 3u);
	KT_EXPECT_EQ(vb->q[1].b[0][0], 8u);      // beyond the member's queues
	vm->q[0].a[7][7] = 42;
	if_pfe_ifd_copy_pfe_voq_counters(vb, vm, nullptr);
	KT_EXPECT_EQ(vb->q[0].a[7][7], 42u);
	free(vb, M_TEMP);
	free(vm, M_TEMP);
}
