// Statistics requests: ids from the table, an expectation per kind of
// reply that is satisfied only when every peer of its set has answered,
// waiting (at once when nothing is expected, a time-out otherwise) and
// abort; each ending runs the callbacks it should and no other.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

struct calls {
	int reply, complete, done, destroy;
	uint16_t flags_at_done;
} seen;

void on_reply(struct pfestat_req *, void *) { seen.reply++; }
void on_complete(struct pfestat_req *, void *) { seen.complete++; }
void on_done(struct pfestat_req *r, void *)
{
	seen.done++;
	seen.flags_at_done = r->flags;
}
void on_destroy(struct pfestat_req *, void *) { seen.destroy++; }
const struct pfestat_ops ops = {on_reply, on_complete, on_done, on_destroy};

struct pfestat_req *make(uint16_t cflags)
{
	struct pfestat_info info = {cflags, 0, 101, 1};
	return pfestat_req_create(96, &info, &ops);
}

struct pfestat_mask peers(int a, int b = -1, int c = -1)
{
	struct pfestat_mask m = pfestat_mask_for_peers();
	int v[3] = {a, b, c};
	for (int s : v)
		if (s >= 0)
			pfestat_mask_set(&m, (uint32_t)s);
	return m;
}

// A reply's header: only its type and subtype are read.
const uint8_t *msg_of(uint16_t type, uint16_t subtype)
{
	static uint8_t m[PFE_IPC_HDR_LEN];
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(m);
	h->type = type;
	h->subtype = subtype;
	return m;
}

void begin(void)
{
	mtx_lock(&Giant);
	bzero(&seen, sizeof(seen));
}

} // namespace

KTEST(PfeStat, IdsComeFromTheTableAndLookupsRefuseWhatIsNotActive)
{
	begin();
	uint32_t before = pfestat_stats.in_table;
	struct pfestat_req *a = make(0), *b = make(0);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_NE(a->id, 0);
	KT_EXPECT_EQ(b->id, (uint16_t)(a->id + 1));
	KT_EXPECT_EQ(pfestat_stats.in_table, before + 2);
	KT_EXPECT_TRUE(pfestat_req_lookup(a->id) == a);
	struct pfestat_req *got = nullptr;
	KT_EXPECT_EQ(pfestat_req_get(0, &got), EINVAL);
	KT_EXPECT_EQ(pfestat_req_get((uint16_t)(b->id + 5), &got), ENOENT);
	// New (nothing expected yet) is not handed out.
	KT_EXPECT_EQ(pfestat_req_get(a->id, &got), ETIMEDOUT);
	KT_EXPECT_EQ(pfestat_req_expect(a, 6, 30, 1, peers(1)), 0);
	KT_EXPECT_EQ(pfestat_req_get(a->id, &got), 0);
	KT_EXPECT_TRUE(got == a);
	uint16_t ida = a->id;
	pfestat_req_destroy(a);
	KT_EXPECT_TRUE(pfestat_req_lookup(ida) == nullptr);
	KT_EXPECT_EQ(pfestat_req_get(ida, &got), ENOENT);
	KT_EXPECT_EQ(seen.destroy, 1);
	// References: the last unref destroys.
	pfestat_req_ref(b);
	pfestat_req_ref(b);
	pfestat_req_unref(b);
	KT_EXPECT_EQ(seen.destroy, 1);
	pfestat_req_unref(b);
	KT_EXPECT_EQ(seen.destroy, 2);
	KT_EXPECT_EQ(pfestat_stats.in_table, before);
	mtx_unlock(&Giant);
}

// A request that outlives a whole turn of the id counter is passed over:
// the requests made meanwhile take every other id, the one after it
// included, and none fails. Only a table holding every id refuses one.
KTEST(PfeStat, ARequestThatOutlivesTheCounterIsPassedOver)
{
	begin();
	struct pfestat_req *held = make(0);
	KT_ASSERT_TRUE(held != nullptr);
	uint16_t after = held->id == 0xffff ? 1 : (uint16_t)(held->id + 1);
	int failed = 0, took_held = 0;
	// Each one ends once the next is made, as reads overlap.
	struct pfestat_req *prev = nullptr;
	for (uint32_t i = 0; i < 0xffff; i++) {
		struct pfestat_req *r = make(0);
		if (r == nullptr) {
			failed++;
			continue;
		}
		took_held += r->id == held->id;
		if (prev != nullptr)
			pfestat_req_destroy(prev);
		prev = r;
	}
	pfestat_req_destroy(prev);
	KT_EXPECT_EQ(failed, 0);
	KT_EXPECT_EQ(took_held, 0);
	struct pfestat_req *next = make(0);
	KT_ASSERT_TRUE(next != nullptr);
	KT_EXPECT_EQ(next->id, (uint16_t)(after + 1 == 0 ? 1 : after + 1));
	pfestat_req_destroy(next);

	// Every id held: the next request is refused.
	static struct pfestat_req *all[0xffff];
	uint32_t n = 0;
	all[n++] = held;
	while (n < 0xffff && (all[n] = make(0)) != nullptr)
		n++;
	KT_EXPECT_EQ(n, 0xffffu);
	KT_EXPECT_TRUE(make(0) == nullptr);
	for (uint32_t i = 0; i < n; i++)
		pfestat_req_destroy(all[i]);
	mtx_unlock(&Giant);
}

KTEST(PfeStat, MasksCompareMergeAndSubtract)
{
	begin();
	struct pfestat_mask a = peers(1, 3), b = peers(3), c = peers(1, 3);
	KT_EXPECT_TRUE(pfestat_mask_is_equal(a, c));
	KT_EXPECT_FALSE(pfestat_mask_is_equal(a, b));
	KT_EXPECT_TRUE(pfestat_mask_is_overlap(a, &b));
	pfestat_mask_mask_clear(&a, &b);
	KT_EXPECT_TRUE(pfestat_mask_test(&a, 1));
	KT_EXPECT_FALSE(pfestat_mask_test(&a, 3));
	KT_EXPECT_FALSE(pfestat_mask_is_overlap(a, &b));
	pfestat_mask_mask_clear(&a, &a);
	KT_EXPECT_TRUE(pfestat_mask_is_clear(a));
	KT_EXPECT_GE(pfestat_mask_for_peers().nbits, 64u);
	mtx_unlock(&Giant);
}

KTEST(PfeStat, ARequestCompletesOnlyWhenEveryPeerOfEveryKindAnswered)
{
	begin();
	struct pfestat_req *r = make(0);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(pfestat_req_expect(r, 6, 30, 1, peers(1, 2)), 0);
	KT_EXPECT_EQ(pfestat_req_expect(r, 6, 30, 2, peers(1)), 0);
	// An overlapping set of the same kind merges.
	KT_EXPECT_EQ(pfestat_req_expect(r, 6, 30, 1, peers(2, 4)), 0);
	KT_EXPECT_EQ(r->sendmask_inuse, 2);
	const uint8_t *m = msg_of(6, 30);
	int beyond = (int)pfestat_mask_for_peers().nbits;
	struct {
		const char *what;
		uint32_t uniq;
		int slot, result;
		bool done;
	} steps[] = {
		{"peer 1, fragment 1", 1, 1, 0, false},
		{"peer 1 again: it owes nothing", 1, 1, ENOENT, false},
		{"a slot beyond the set", 1, beyond, EINVAL, false},
		{"a fragment nobody asked", 3, 2, ENOENT, false},
		{"peer 2, fragment 1", 1, 2, 0, false},
		{"peer 4, fragment 1", 1, 4, 0, false},
		{"peer 1, fragment 2: the last", 2, 1, 0, true},
		{"after the end", 2, 1, ENOENT, true},
	};
	for (auto &s : steps) {
		int got = pfestat_req_receive(r, s.uniq, m, s.slot);
		KT_EXPECT_EQ(got, s.result);
		KT_EXPECT_EQ(seen.complete == 1, s.done);
		if (got != s.result || (seen.complete == 1) != s.done)
			printf("step: %s (got %d)\n", s.what, got);
	}
	KT_EXPECT_EQ(seen.complete, 1);
	KT_EXPECT_EQ(seen.done, 1);
	KT_EXPECT_TRUE((r->flags & PFESTAT_F_DONE) != 0);
	KT_EXPECT_EQ(pfestat_req_wait(r), 0);
	KT_EXPECT_EQ(seen.destroy, 0);   // a blocking request is the caller's to release
	pfestat_req_destroy(r);
	KT_EXPECT_EQ(seen.destroy, 1);
	mtx_unlock(&Giant);
}

KTEST(PfeStat, WaitingOnNothingEndsAtOnce)
{
	begin();
	struct pfestat_req *r = make(0);
	KT_EXPECT_EQ(pfestat_req_wait(r), 0);
	KT_EXPECT_TRUE((r->flags & PFESTAT_F_DONE) != 0);
	KT_EXPECT_EQ(seen.complete, 1);
	pfestat_req_destroy(r);
	// An empty set expects nothing.
	struct pfestat_req *a = make(PFESTAT_CF_ASYNC);
	uint16_t id = a->id;
	KT_EXPECT_EQ(pfestat_req_expect(a, 6, 30, 1, pfestat_mask_for_peers()), 0);
	KT_EXPECT_EQ(pfestat_req_wait(a), EAGAIN);
	KT_EXPECT_EQ(seen.complete, 2);
	KT_EXPECT_EQ(seen.destroy, 2);   // an asynchronous one is gone
	KT_EXPECT_TRUE(pfestat_req_lookup(id) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(PfeStat, SilentPeersTimeRequestsOut)
{
	begin();
	int lifetime = pfestat_timo_lifetime;
	// Asynchronous: hundredths of a second while pfestat_timeo is set.
	pfestat_timeo = 1;
	struct pfestat_req *a = make(PFESTAT_CF_ASYNC);
	uint16_t id = a->id;
	KT_EXPECT_EQ(pfestat_req_expect(a, 6, 30, 1, peers(1)), 0);
	KT_EXPECT_EQ(pfestat_req_wait(a), EAGAIN);
	KT_EXPECT_EQ(seen.done, 0);
	pause("pfestat", hz / 2);
	KT_EXPECT_EQ(seen.done, 1);
	KT_EXPECT_TRUE((seen.flags_at_done & PFESTAT_F_TIMEDOUT) != 0);
	KT_EXPECT_EQ(seen.complete, 0);
	KT_EXPECT_EQ(seen.destroy, 1);
	KT_EXPECT_TRUE(pfestat_req_lookup(id) == nullptr);
	KT_EXPECT_EQ(pfestat_num_nonblocking_timeo, 1u);
	pfestat_timeo = 0;
	// Blocking: the sleep gives up after the lifetime in seconds.
	pfestat_timo_lifetime = 1;
	struct pfestat_req *b = make(0);
	KT_EXPECT_EQ(pfestat_req_expect(b, 6, 30, 1, peers(1)), 0);
	int start = ticks;
	(void)start;
	KT_EXPECT_EQ(pfestat_req_wait(b), ETIMEDOUT);
	KT_EXPECT_GE(ticks - start, hz - 1);
	KT_EXPECT_EQ(pfestat_num_blocking_timeo, 1u);
	KT_EXPECT_TRUE((b->flags & PFESTAT_F_TIMEDOUT) != 0);
	// A late reply is refused and the record stays the caller's.
	KT_EXPECT_EQ(pfestat_req_receive(b, 1, msg_of(6, 30), 1), ENOENT);
	pfestat_req_destroy(b);
	pfestat_timo_lifetime = lifetime;
	mtx_unlock(&Giant);
}

KTEST(PfeStat, AbortEndsWithoutCompleting)
{
	begin();
	struct pfestat_req *a = make(PFESTAT_CF_ASYNC);
	uint16_t id = a->id;
	KT_EXPECT_EQ(pfestat_req_expect(a, 6, 30, 1, peers(1, 2)), 0);
	KT_EXPECT_EQ(pfestat_req_wait(a), EAGAIN);
	KT_EXPECT_EQ(pfestat_req_receive(a, 1, msg_of(6, 30), 1), 0);
	a->abort(a);
	KT_EXPECT_EQ(seen.done, 1);
	KT_EXPECT_TRUE((seen.flags_at_done & PFESTAT_F_ABORTED) != 0);
	KT_EXPECT_EQ(seen.complete, 0);
	KT_EXPECT_EQ(seen.destroy, 1);
	struct pfestat_req *got = nullptr;
	KT_EXPECT_EQ(pfestat_req_get(id, &got), ENOENT);
	KT_EXPECT_EQ(pfestat_stats.aborted, 1u);
	mtx_unlock(&Giant);
}

KTEST(PfeStat, AsynchronousChainsShareTheHoldersId)
{
	begin();
	struct pfestat_req *anchor = nullptr;
	struct pfestat_info info = {PFESTAT_CF_ASYNC, 0, 101, 1};
	struct pfestat_req *a = async_pfestat_req_create(96, &info, &ops, &anchor);
	struct pfestat_req *b = async_pfestat_req_create(96, &info, &ops, &anchor);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_TRUE(anchor == a);
	uint16_t id = a->id;
	KT_EXPECT_EQ(b->id, id);
	KT_EXPECT_EQ(a->cflags & 0x0c, 0x0c);
	KT_EXPECT_EQ(b->cflags & 0x0c, 0x08);
	KT_EXPECT_TRUE(pfestat_req_lookup(id) == a);
	// Aborting the holder hands the id on; the follower keeps receiving.
	KT_EXPECT_EQ(pfestat_req_expect(b, 6, 30, 1, peers(1, 2)), 0);
	a->abort(a);
	KT_EXPECT_EQ(seen.destroy, 1);
	KT_EXPECT_TRUE(anchor == b);
	KT_EXPECT_TRUE(pfestat_req_lookup(id) == b);
	KT_EXPECT_TRUE((b->cflags & PFESTAT_CF_ASYNC_HOLDER) != 0);
	struct pfestat_req *got = nullptr;
	KT_ASSERT_EQ(pfestat_req_get(id, &got), 0);
	KT_EXPECT_EQ(pfestat_req_receive(got, 1, msg_of(6, 30), 1), 0);
	KT_EXPECT_EQ(pfestat_req_receive(got, 1, msg_of(6, 30), 2), 0);
	// Its end ends the chain.
	KT_EXPECT_EQ(seen.complete, 1);
	KT_EXPECT_EQ(seen.destroy, 2);
	KT_EXPECT_TRUE(anchor == nullptr);
	KT_EXPECT_TRUE(pfestat_req_lookup(id) == nullptr);
	mtx_unlock(&Giant);
}

// A later member of a chain that ends goes alone: the holder keeps the id,
// its expectations and its waiter (waiting on a member that expected
// nothing used to take the whole chain, holder included); the holder's
// own end takes every request still in the chain.
KTEST(PfeStat, ALaterMembersEndLeavesTheHolder)
{
	begin();
	struct pfestat_req *anchor = nullptr;
	struct pfestat_info info = {PFESTAT_CF_ASYNC, 0, 101, 1};
	const uint32_t in_table = pfestat_stats.in_table;
	struct pfestat_req *c = async_pfestat_req_create(96, &info, &ops, &anchor);
	struct pfestat_req *d = async_pfestat_req_create(96, &info, &ops, &anchor);
	struct pfestat_req *e = async_pfestat_req_create(96, &info, &ops, &anchor);
	KT_ASSERT_TRUE(c != nullptr && d != nullptr && e != nullptr);
	const uint16_t cid = c->id;
	KT_ASSERT_EQ(pfestat_req_expect(c, 6, 30, 1, peers(1, 2)), 0);
	KT_EXPECT_EQ(pfestat_req_wait(c), EAGAIN);
	KT_ASSERT_EQ(pfestat_req_expect(e, 6, 31, 1, peers(3)), 0);
	KT_EXPECT_EQ(pfestat_req_wait(e), EAGAIN);
	KT_EXPECT_EQ(pfestat_req_wait(d), EAGAIN);   // nothing expected: done at once, and gone
	KT_EXPECT_EQ(seen.complete, 1);
	KT_EXPECT_EQ(seen.done, 1);
	KT_EXPECT_EQ(seen.destroy, 1);
	KT_EXPECT_TRUE(anchor == c);
	KT_EXPECT_TRUE(c->chain_next == e && e->chain_prev == c);
	struct pfestat_req *got = nullptr;
	KT_ASSERT_EQ(pfestat_req_get(cid, &got), 0);
	KT_EXPECT_TRUE(got == c);
	// The holder's replies still come in; the last ends the chain.
	KT_EXPECT_EQ(pfestat_req_receive(c, 1, msg_of(6, 30), 1), 0);
	KT_EXPECT_EQ(pfestat_req_receive(c, 1, msg_of(6, 30), 2), 0);
	KT_EXPECT_EQ(seen.complete, 2);
	KT_EXPECT_EQ(seen.destroy, 3);
	KT_EXPECT_TRUE(anchor == nullptr);
	KT_EXPECT_TRUE(pfestat_req_lookup(cid) == nullptr);
	KT_EXPECT_EQ(pfestat_stats.in_table, in_table);
	mtx_unlock(&Giant);
}
