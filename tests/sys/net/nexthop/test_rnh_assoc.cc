// The association engine: parents per event and owner, the two passes,
// callbacks, and the clean-up of events that lose their last parent.
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

struct call {
	void *parent, *owner;
	uint32_t type, value;
};
call calls[8];
uint32_t ncalls;

int record(void *parent, void *owner, uint32_t type, uint32_t value)
{
	if (ncalls < 8)
		calls[ncalls] = { parent, owner, type, value };
	ncalls++;
	return 0;
}

int other(void *, void *, uint32_t, uint32_t)
{
	return 0;
}

uint32_t parents_of(const struct assoc_event_t *ev)
{
	uint32_t n = 0;
	for (uint32_t i = 0; ev != nullptr && i < ev->hash_size; i++)
		for (const struct assoc_parent_t *p = ev->hash[i]; p != nullptr; p = p->next)
			n++;
	return n;
}

} // namespace

KTEST(RnhAssoc, AParentOnceAndTheLastParentTakesItsEvent)
{
	struct assoc_event_t *head = nullptr;
	int owner, a, b;
	struct assoc_event_t *ev = nullptr;
	struct assoc_arg_t commit = {};
	// A commit pass without buffers still works (it allocates directly).
	KT_ASSERT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, &a, nullptr, record, 0, 0, &ev, &commit, 4), 0);
	KT_ASSERT_TRUE(ev != nullptr && ev == head);
	// The same parent again with the same callback: no second entry; with
	// another callback: refused.
	KT_EXPECT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, &a, nullptr, record, 0, 0, nullptr, &commit, 4), 0);
	KT_EXPECT_EQ(parents_of(ev), 1u);
	KT_EXPECT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, &a, nullptr, other, 0, 0, nullptr, &commit, 4),
	    EEXIST);
	KT_EXPECT_EQ(parents_of(ev), 1u);
	KT_EXPECT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, &b, nullptr, record, 0, 0, nullptr, &commit, 4), 0);
	KT_EXPECT_EQ(parents_of(ev), 2u);

	// Callbacks get the parent, the owner, the type and the value.
	ev->value = 5;
	ncalls = 0;
	KT_EXPECT_EQ(assoc_callback(&head, ASSOC_EVENT_TOKENS), 0);
	KT_ASSERT_EQ(ncalls, 2u);
	for (uint32_t i = 0; i < 2; i++) {
		KT_EXPECT_TRUE(calls[i].owner == &owner);
		KT_EXPECT_EQ(calls[i].type, ASSOC_EVENT_TOKENS);
		KT_EXPECT_EQ(calls[i].value, 5u);
	}
	KT_EXPECT_TRUE((calls[0].parent == &a && calls[1].parent == &b) ||
	    (calls[0].parent == &b && calls[1].parent == &a));
	// Another type has no event: no calls.
	ncalls = 0;
	KT_EXPECT_EQ(assoc_callback(&head, ASSOC_EVENT_DERIVED_NHS), 0);
	KT_EXPECT_EQ(ncalls, 0u);

	// Moving a parent away (old parent told) keeps the event while it has
	// parents; the last one takes it.
	ncalls = 0;
	KT_EXPECT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, nullptr, &a, record, 0, 1, nullptr, &commit, 4), 0);
	KT_EXPECT_EQ(ncalls, 1u);
	KT_ASSERT_TRUE(head == ev);
	KT_EXPECT_EQ(parents_of(ev), 1u);
	KT_EXPECT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_TOKENS, nullptr, &b, record, 0, 0, nullptr, &commit, 4), 0);
	KT_EXPECT_TRUE(head == nullptr);
	KT_EXPECT_TRUE(assoc_lookup_event(&head, ASSOC_EVENT_TOKENS) == nullptr);
	// A null head is refused.
	KT_EXPECT_EQ(assoc_attach(nullptr, &owner, 1, &a, nullptr, record, 0, 0, nullptr, &commit, 4), EINVAL);
}

KTEST(RnhAssoc, ThePreparationPassTakesWhatTheCommitPassUses)
{
	struct assoc_event_t *head = nullptr;
	int owner, a, b;
	struct assoc_arg_t arg = {};
	arg.mode = ASSOC_MODE_PREP;
	// Two parents of one event: one event buffer, two parent buffers; a
	// parent named twice is queued once. Nothing changes on the owner.
	void *named[] = { &a, &b, &a };
	for (void *p : named)
		KT_ASSERT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_DERIVED_NHS, p, nullptr, record, 1, 0, nullptr, &arg,
				 ASSOC_HASH_INDIRECT),
		    0);
	KT_EXPECT_TRUE(head == nullptr);
	KT_ASSERT_TRUE(arg.ev_head != nullptr && arg.ev_head == arg.ev_tail);
	KT_ASSERT_TRUE(arg.par_head != nullptr && arg.par_head->next == arg.par_tail && arg.par_tail->next == nullptr);

	// The commit pass consumes them and tells the new parents.
	arg.mode = 0;
	ncalls = 0;
	struct assoc_event_t *ev = nullptr;
	void *two[] = { &a, &b };
	for (void *p : two)
		KT_ASSERT_EQ(assoc_attach(&head, &owner, ASSOC_EVENT_DERIVED_NHS, p, nullptr, record, 1, 0, &ev, &arg,
				 ASSOC_HASH_INDIRECT),
		    0);
	KT_EXPECT_EQ(ncalls, 2u);
	KT_ASSERT_TRUE(head == ev && ev != nullptr);
	KT_EXPECT_EQ(ev->hash_size, ASSOC_HASH_INDIRECT);
	KT_EXPECT_EQ(parents_of(ev), 2u);
	KT_EXPECT_TRUE(arg.ev_head == nullptr && arg.par_head == nullptr);
	assoc_arg_free(&arg);
	assoc_delete_event_all(&head);
	KT_EXPECT_TRUE(head == nullptr);
}

KTEST(RnhAssoc, ParentHashBuckets)
{
	struct {
		uintptr_t key;
		uint32_t size, bucket;
	} cases[] = {
		{ 0x0, 4, 0 },
		{ 0x1, 4, 1 },
		{ 0x10203, 4, (0x1 + 0x102 + 0x10203) & 3 },
		{ 0x12345678, 1024, (0x1234 + 0x123456 + 0x12345678) & 1023 },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(assoc_parent_hash(reinterpret_cast<const void *>(c.key), c.size), c.bucket);
}

namespace {

// A unilist record outside the trees over three unicast members on devices
// of the given port types.
struct token_list {
	alignas(8) uint8_t store[sizeof(struct rnh_list_t) + 4 * sizeof(struct rnhlist_member)];
	struct rnh_t members[3];
	struct iff_t iffs[3];
	struct ifl_t ifls[3];
	struct ifd_t ifds[3];

	explicit token_list(const uint16_t (&porttypes)[3])
	{
		memset(this, 0, sizeof(*this));
		auto *l = reinterpret_cast<struct rnh_list_t *>(store);
		l->rnhl_nh.rnh_type = RNH_UNILIST;
		for (uint32_t i = 0; i < 3; i++) {
			ifds[i].ifd_media.ifm_porttype = porttypes[i];
			ifls[i].ifl_dev = &ifds[i];
			iffs[i].iff_ifl = &ifls[i];
			members[i].rnh_type = RNH_UNICAST;
			members[i].rnh_iff = &iffs[i];
			rnhlist_members(l)[i].nh = &members[i];
		}
		l->rnhl_nhops = 3;
	}
	struct rnh_t *nh() { return &reinterpret_cast<struct rnh_list_t *>(store)->rnhl_nh; }
};

} // namespace

KTEST(RnhAssoc, TokenCountsOverMembers)
{
	struct {
		uint16_t porttypes[3];
		uint32_t own;        // a member that counts its own tokens (0: none)
		uint32_t want;
	} cases[] = {
		{ { 1, 1, 1 }, 0, 3 },
		{ { 1, 0, 2 }, 0, 2 },   // a device without port type takes none
		{ { 0, 0, 0 }, 0, 0 },
		{ { 1, 1, 1 }, 5, 7 },   // the first member counts 5 by its own event
	};
	for (const auto &c : cases) {
		token_list t(c.porttypes);
		struct assoc_arg_t commit = {};
		struct assoc_event_t *ev = nullptr;
		auto **head = reinterpret_cast<struct assoc_event_t **>(&t.members[0].rnh_assoc);
		if (c.own != 0) {
			KT_ASSERT_EQ(assoc_attach(head, &t.members[0], ASSOC_EVENT_TOKENS, t.nh(), nullptr, other, 0, 0, &ev,
					 &commit, ASSOC_HASH_DEFAULT),
			    0);
			ev->value = c.own;
		}
		uint32_t n = 99;
		KT_EXPECT_EQ(rnh_find_token_num(t.nh(), &n), 0);
		KT_EXPECT_EQ(n, c.want);
		assoc_delete_event_all(head);
	}
	// A unicast next hop on its own.
	token_list t({ 3, 0, 0 });
	KT_EXPECT_EQ(rnh_unicast_find_token_num(&t.members[0]), 1u);
	KT_EXPECT_EQ(rnh_unicast_find_token_num(&t.members[1]), 0u);
	KT_EXPECT_EQ(rnh_unicast_find_token_num(t.nh()), 0u);
}

namespace {

// An indirect next hop over a token_list, whose own parent is the test's.
struct chain {
	token_list list;
	struct rnh_indr_t indr;
	int top_parent;
	struct rnh_assoc_ops saved;

	explicit chain(const uint16_t (&porttypes)[3]) : list(porttypes)
	{
		memset(&indr, 0, sizeof(indr));
		indr.rnhi_nh.rnh_type = RNH_INDR;
		indr.rnhi_fwdnh = list.nh();
		saved = rnh_assoc_hooks;
	}
	~chain()
	{
		for (auto &m : list.members)
			assoc_delete_event_all(head(&m));
		for (auto &l : list.ifls)
			assoc_delete_event_all(reinterpret_cast<struct assoc_event_t **>(&l.ifl_assoc));
		assoc_delete_event_all(head(list.nh()));
		assoc_delete_event_all(head(top()));
		rnh_assoc_ops_register(&saved);
	}
	struct rnh_t *top() { return &indr.rnhi_nh; }
	static struct assoc_event_t **head(struct rnh_t *nh)
	{
		return reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc);
	}
	// The top counts under the test's own parent.
	void watch(uint32_t type)
	{
		struct assoc_arg_t commit = {};
		assoc_attach(head(top()), top(), type, &top_parent, nullptr, record, 0, 0, nullptr, &commit,
		    ASSOC_HASH_INDIRECT);
	}
	struct assoc_event_t *event(struct rnh_t *nh, uint32_t type) { return assoc_lookup_event(head(nh), type); }
};

} // namespace

// A member registers its immediate parent: the unicast members the unilist,
// the unilist the indirect next hop; a member's new count climbs the chain
// to the top's own parent; termination takes every registration down.
KTEST(RnhAssoc, TokenCountsClimbTheChain)
{
	chain c({ 1, 1, 0 });
	struct rnh_assoc_ops ops = {};
	ops.unicast_tokens = 1;
	rnh_assoc_ops_register(&ops);
	// Without an association of its own the next hop is left alone.
	uint32_t n = 99;
	KT_EXPECT_EQ(rnh_token_list_assoc_create(c.top(), &n), 0);
	KT_EXPECT_EQ(n, 0u);
	KT_EXPECT_TRUE(c.event(c.list.nh(), ASSOC_EVENT_TOKENS) == nullptr);

	c.watch(ASSOC_EVENT_TOKENS);
	KT_ASSERT_EQ(rnh_token_list_assoc_create(c.top(), &n), 0);
	KT_EXPECT_EQ(n, 2u);
	KT_EXPECT_EQ(c.event(c.top(), ASSOC_EVENT_TOKENS)->value, 2u);
	struct assoc_event_t *ul = c.event(c.list.nh(), ASSOC_EVENT_TOKENS);
	KT_ASSERT_TRUE(ul != nullptr);
	KT_EXPECT_EQ(ul->value, 2u);
	KT_EXPECT_TRUE(assoc_lookup_parent(ul, c.top()) != nullptr);
	for (uint32_t i = 0; i < 3; i++) {
		struct assoc_event_t *ev = c.event(&c.list.members[i], ASSOC_EVENT_TOKENS);
		KT_ASSERT_TRUE(ev != nullptr);
		KT_EXPECT_EQ(ev->value, i < 2 ? 1u : 0u);
		KT_EXPECT_TRUE(assoc_lookup_parent(ev, c.list.nh()) != nullptr);
		KT_EXPECT_EQ(parents_of(ev), 1u);
	}
	// A second creation registers nothing twice.
	KT_EXPECT_EQ(rnh_token_list_assoc_create(c.top(), &n), 0);
	KT_EXPECT_EQ(parents_of(c.event(&c.list.members[0], ASSOC_EVENT_TOKENS)), 1u);

	// The first member now takes 4 tokens: the unilist 5, the top 5, and
	// the top's parent hears it.
	ncalls = 0;
	c.event(&c.list.members[0], ASSOC_EVENT_TOKENS)->value = 4;
	KT_EXPECT_EQ(assoc_callback(chain::head(&c.list.members[0]), ASSOC_EVENT_TOKENS), 0);
	KT_EXPECT_EQ(ul->value, 5u);
	KT_EXPECT_EQ(c.event(c.top(), ASSOC_EVENT_TOKENS)->value, 5u);
	KT_ASSERT_EQ(ncalls, 1u);
	KT_EXPECT_TRUE(calls[0].parent == &c.top_parent && calls[0].owner == c.top());
	KT_EXPECT_EQ(calls[0].value, 5u);
	KT_EXPECT_EQ(rnh_token_list_callback(c.list.nh(), nullptr, ASSOC_EVENT_DERIVED_NHS, 0), EINVAL);

	KT_EXPECT_EQ(rnh_token_list_assoc_terminate(c.top()), 0);
	KT_EXPECT_TRUE(c.event(c.list.nh(), ASSOC_EVENT_TOKENS) == nullptr);
	for (auto &m : c.list.members)
		KT_EXPECT_TRUE(c.event(&m, ASSOC_EVENT_TOKENS) == nullptr);
	// The top's own registration is its parent's to end.
	KT_EXPECT_TRUE(c.event(c.top(), ASSOC_EVENT_TOKENS) != nullptr);
}

// Derived next hops: only unicast members on aggregated units count, by
// the platform's hook; a member change of the aggregate recounts them.
KTEST(RnhAssoc, DerivedCountsFromAggregateMembers)
{
	chain c({ 29, 1, 29 });   // aggregated Ethernet, a plain port, aggregated Ethernet
	static uint32_t per_nh;
	struct rnh_assoc_ops ops = {};
	ops.num_derived_nhs = [](struct rnh_t *, uint32_t *out) {
		*out = per_nh;
		return 0;
	};
	rnh_assoc_ops_register(&ops);
	per_nh = 3;
	c.watch(ASSOC_EVENT_DERIVED_NHS);
	uint32_t n = 0;
	KT_ASSERT_EQ(rnh_derived_nhs_assoc_create(c.top(), &n), 0);
	KT_EXPECT_EQ(n, 3u);
	KT_EXPECT_TRUE(c.event(&c.list.members[0], ASSOC_EVENT_DERIVED_NHS) != nullptr);
	KT_EXPECT_TRUE(c.event(&c.list.members[1], ASSOC_EVENT_DERIVED_NHS) == nullptr);
	KT_EXPECT_EQ(c.event(c.list.nh(), ASSOC_EVENT_DERIVED_NHS)->value, 3u);
	uint32_t max = 0;
	KT_EXPECT_EQ(rnh_derived_nhs_find_max(c.list.nh(), &max), 0);
	KT_EXPECT_EQ(max, 3u);
	KT_EXPECT_EQ(rnh_find_num_derived_nhs(c.top(), &max), 0);
	KT_EXPECT_EQ(max, 3u);

	// The first member hears its aggregate's member changes.
	auto **unit_head = reinterpret_cast<struct assoc_event_t **>(&c.list.ifls[0].ifl_assoc);
	struct assoc_event_t *mc = assoc_lookup_event(unit_head, ASSOC_EVENT_MEMBER_CHANGE);
	KT_ASSERT_TRUE(mc != nullptr);
	KT_EXPECT_TRUE(assoc_lookup_parent(mc, &c.list.members[0]) != nullptr);
	KT_EXPECT_TRUE(c.list.ifls[1].ifl_assoc == nullptr);

	// The aggregate of the first member grows: its count climbs.
	per_nh = 6;
	ncalls = 0;
	ifl_assoc_member_change(&c.list.ifls[0]);
	KT_EXPECT_EQ(c.event(c.list.nh(), ASSOC_EVENT_DERIVED_NHS)->value, 6u);
	KT_EXPECT_EQ(c.event(c.top(), ASSOC_EVENT_DERIVED_NHS)->value, 6u);
	KT_ASSERT_EQ(ncalls, 1u);
	KT_EXPECT_EQ(calls[0].value, 6u);
	// A member change names unicast next hops only; unknown events are refused.
	KT_EXPECT_EQ(rnh_derived_nhs_callback(c.list.nh(), nullptr, ASSOC_EVENT_MEMBER_CHANGE, 0), EINVAL);
	KT_EXPECT_EQ(rnh_derived_nhs_callback(c.list.nh(), nullptr, 9, 0), EINVAL);
	KT_EXPECT_EQ(rnh_derived_nhs_assoc_terminate(c.top()), 0);
	KT_EXPECT_TRUE(c.event(&c.list.members[0], ASSOC_EVENT_DERIVED_NHS) == nullptr);
	KT_EXPECT_TRUE(c.event(c.list.nh(), ASSOC_EVENT_DERIVED_NHS) == nullptr);
	// It no longer hears the aggregate: the unit's event went with its parent.
	KT_EXPECT_TRUE(c.list.ifls[0].ifl_assoc == nullptr);
	// A detached unicast next hop leaves the event as well.
	KT_ASSERT_EQ(rnh_derived_nhs_assoc_create(c.top(), &n), 0);
	KT_EXPECT_TRUE(c.list.ifls[0].ifl_assoc != nullptr);
	KT_EXPECT_EQ(rnh_assoc_terminate_on_rnh_detach(&c.list.members[0]), 0);
	KT_EXPECT_TRUE(c.list.ifls[0].ifl_assoc == nullptr);
	KT_EXPECT_EQ(rnh_derived_nhs_assoc_terminate(c.top()), 0);
}
