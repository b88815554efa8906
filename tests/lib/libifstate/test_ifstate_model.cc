// Random interleavings of changes and consumption by several clients,
// checked against a model: each client is told every object it takes,
// with its latest state, parents before dependents, and nothing of objects
// it never learnt of; records are freed once everyone has consumed them.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/lib/libifstate/ifs_test_type.h"

using namespace ifst;

namespace {

constexpr int MAX_IDS = 1200;
constexpr int NCLIENTS = 4;

struct truth_t {
	obj *o[MAX_IDS];        // live objects by id
	uint32_t type[MAX_IDS];
	int parent[MAX_IDS];    // id of the parent, 0 for none
	int next_id;
};

struct view_t {
	int version[MAX_IDS];   // what the client was told; 0: not known
};

truth_t truth;
view_t views[NCLIENTS];
tclient tcs[NCLIENTS];
int checked[NCLIENTS];
constexpr uint64_t interests[NCLIENTS] = {bit(T_DEV) | bit(T_UNIT) | bit(T_ROUTE) | bit(T_NH), bit(T_DEV) | bit(T_UNIT),
    bit(T_ROUTE) | bit(T_NH), bit(T_DEV) | bit(T_ROUTE) | bit(T_NH)};

// The chain's links agree, and each record is in it once.
bool chain_ok()
{
	klink32<rts_ifstate> *prev = &rts_ifstate_head;
	int n = 0;
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next, n++) {
		if (r->rts_ifs_prev != prev || n > 100000)
			return false;
		prev = &r->rts_ifs_next;
	}
	return rts_ifstate_tail == prev;
}

bool takes(int c, uint32_t type) { return (interests[c] >> type) & 1; }

int pick_live(rng &r, uint32_t type)
{
	int candidates[MAX_IDS], n = 0;
	for (int id = 1; id < truth.next_id; id++)
		if (truth.o[id] != nullptr && (type == 99 || truth.type[id] == type))
			candidates[n++] = id;
	return n == 0 ? 0 : candidates[r.below((uint32_t)n)];
}

bool has_live_child(int id)
{
	for (int c = 1; c < truth.next_id; c++)
		if (truth.o[c] != nullptr && truth.parent[c] == id)
			return true;
	return false;
}

// Checks what the client was told since the last check against the truth
// of now (nothing changed since it was told).
bool check_events(int c)
{
	tclient &tc = tcs[c];
	for (; checked[c] < tc.nevents; checked[c]++) {
		const event &e = tc.events[checked[c] % 512];
		int *seen = &views[c].version[e.id];
		if (!takes(c, truth.type[e.id])) {
			printf("client %d told of id %d of a type it does not take\n", c, e.id);
			return false;
		}
		if (e.op == 3) {
			if (truth.o[e.id] != nullptr || *seen == 0) {
				printf("client %d: bad delete of id %d (live %d, known %d)\n", c, e.id,
				    truth.o[e.id] != nullptr, *seen);
				return false;
			}
			*seen = 0;
			continue;
		}
		if (truth.o[e.id] == nullptr || e.version != truth.o[e.id]->version || (e.op == 1) != (*seen == 0)) {
			printf("client %d: bad op %d of id %d version %d (known %d)\n", c, e.op, e.id, e.version, *seen);
			return false;
		}
		int p = truth.parent[e.id];
		if (p != 0 && takes(c, truth.type[p]) && views[c].version[p] != truth.o[p]->version) {
			printf("client %d told of id %d before its parent %d\n", c, e.id, p);
			return false;
		}
		*seen = e.version;
	}
	return true;
}

bool view_matches(int c)
{
	for (int id = 1; id < truth.next_id; id++) {
		int want = truth.o[id] != nullptr && takes(c, truth.type[id]) ? truth.o[id]->version : 0;
		if (views[c].version[id] != want) {
			printf("client %d: id %d known as %d, is %d\n", c, id, views[c].version[id], want);
			return false;
		}
	}
	return true;
}

// Tells the client everything pending, checking as it goes (the event log
// is a ring).
bool drain_checked(int c)
{
	while (drain(&tcs[c], 100) > 0)
		if (!check_events(c))
			return false;
	return check_events(c);
}

void open_client(int c, uint8_t retrospect)
{
	tcs[c].nevents = 0;
	tcs[c].events[0] = {};
	checked[c] = 0;
	memset(&views[c], 0, sizeof(views[c]));
	KT_ASSERT_EQ(open(&tcs[c], interests[c], retrospect), 0);
}

void run(uint64_t seed, int shared, int steps)
{
	setup(shared);
	memset(&truth, 0, sizeof(truth));
	truth.next_id = 1;
	for (int c = 0; c < NCLIENTS; c++)
		open_client(c, 0);
	rng r = {seed};
	for (int step = 0; step < steps; step++) {
		uint32_t what = r.below(100);
		if (what < 30 && truth.next_id < MAX_IDS) {
			uint32_t type = (uint32_t[]){T_DEV, T_UNIT, T_ROUTE, T_NH}[r.below(4)];
			int parent = type == T_UNIT ? pick_live(r, T_DEV) : type == T_ROUTE ? pick_live(r, T_NH) : 0;
			if ((type == T_UNIT || type == T_ROUTE) && parent == 0)
				continue;
			int id = truth.next_id++;
			obj *o = make(type, id, parent != 0 ? truth.o[parent] : nullptr);
			KT_ASSERT_EQ(add(o), 0);
			truth.o[id] = o;
			truth.type[id] = type;
			truth.parent[id] = parent;
		} else if (what < 55) {
			if (int id = pick_live(r, 99))
				KT_ASSERT_EQ(change(truth.o[id]), 0);
		} else if (what < 70) {
			int id = pick_live(r, 99);
			if (id != 0 && !has_live_child(id)) {
				KT_ASSERT_EQ(del(truth.o[id]), 0);
				truth.o[id] = nullptr;
			}
		} else if (what < 97) {
			int c = (int)r.below(NCLIENTS);
			drain(&tcs[c], 1 + (int)r.below(6));
			KT_ASSERT_TRUE(check_events(c));
		} else {
			// The last client goes away and comes back caught up.
			rts_ifstate_client_close(tcs[3].cl);
			open_client(3, 1);
		}
	}
	KT_ASSERT_TRUE(chain_ok());
	for (int c = 0; c < NCLIENTS; c++) {
		KT_ASSERT_TRUE(drain_checked(c));
		KT_ASSERT_TRUE(view_matches(c));
	}
	// Everything goes; once told, nothing is left.
	for (int pass = 0; pass < 3; pass++)
		for (int id = 1; id < truth.next_id; id++)
			if (truth.o[id] != nullptr && !has_live_child(id)) {
				KT_ASSERT_EQ(del(truth.o[id]), 0);
				truth.o[id] = nullptr;
				KT_ASSERT_TRUE(chain_ok());
			}
	for (int c = 0; c < NCLIENTS; c++) {
		KT_ASSERT_TRUE(drain_checked(c));
		KT_ASSERT_TRUE(view_matches(c));
	}
	KT_EXPECT_EQ(chain_length(), 0);
	KT_EXPECT_EQ(records_freed, records_made);
	KT_EXPECT_EQ(rts_ifs_stats.owned + rts_ifs_stats.orphans, 0u);
}

} // namespace

KTEST(IfstateModel, RandomArrays)
{
	for (uint64_t seed = 1; seed <= 6; seed++)
		run(seed * 0x9e3779b97f4a7c15ull, 0, 3000);
}

KTEST(IfstateModel, RandomShared)
{
	for (uint64_t seed = 1; seed <= 6; seed++)
		run(seed * 0x2545f4914f6cdd1dull, 1, 3000);
}
