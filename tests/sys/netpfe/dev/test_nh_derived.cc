// Derived next hops of composites: how many each chipset makes, that each
// is a one-member composite naming its parent and held once by it, what a
// replica takes from the master's list, and that nothing outlives the
// composite or a failed add.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/netpfe/dev/nh_pfe_platform.h"
#include "sys/sys/errno.h"
#include "sys/sys/platform_hooks.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_compnh.h"

using namespace ktcomp;

namespace {

void comp_delete(struct rnh_t *nh)
{
	struct rnh_t *out = nullptr;
	struct rnh_req_t del = {};
	del.rnh_req_op = RNH_OP_DELETE;
	del.rnh_req_result = &out;
	rnh_comp_request(&del, nh);
}

const struct rnh_comp_block *derived_of(struct rnh_t *nh)
{
	return rnh_comp_get_variable_loc_start(nh)->rnh_comp_derived_nh_list;
}

// Every derived next hop is a composite of the given function with the
// parent as its one member, held once, with no derived next hops itself.
void expect_derived(struct rnh_t *parent, uint32_t count, uint16_t fn)
{
	const struct rnh_comp_block *d = derived_of(parent);
	KT_ASSERT_TRUE(d != nullptr);
	KT_ASSERT_EQ(d->count, count);
	for (uint32_t i = 0; i < count; i++) {
		struct rnh_t *x = nh_at(rnh_comp_ids(d)[i]);
		KT_ASSERT_TRUE(x != nullptr);
		KT_EXPECT_EQ(x->rnh_type, RNH_COMPOSITE);
		KT_EXPECT_EQ(rnh_comp_get_func(x), fn);
		KT_EXPECT_EQ(x->rnh_refcnt, 1u);
		KT_EXPECT_TRUE((x->rnh_kflags & RNHKF_NEVER_PARK) != 0);
		KT_EXPECT_TRUE(x->rnh_iff == parent->rnh_iff);
		const struct rnh_comp_block *m = rnh_comp_get_variable_loc_start(x)->rnh_comp_nh_list;
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->count, 1u);
		KT_EXPECT_EQ(rnh_comp_ids(m)[0], parent->rnh_index);
		int present = 9;
		KT_EXPECT_EQ(rnh_comp_fabric_distr_nh_alloc(RNH_OP_ADD, x, nullptr, &present, 0), EINVAL);
		KT_EXPECT_EQ(rnh_comp_alloc_derived_nh(RNH_OP_ADD, x, nullptr, &present, 0), 0);
		KT_EXPECT_EQ(present, 0);
		KT_EXPECT_TRUE(derived_of(x) == nullptr);
	}
}

// A change as the kernel's adder (or a replica's mirror) writes it: the
// function, the members, and the master's derived list when given.
int comp_change(struct rnh_t *nh, uint16_t fn, const uint32_t *ids, uint32_t n, const uint32_t *derived = nullptr,
    uint32_t nderived = 0, const struct rnh_msg_item *extra = nullptr)
{
	struct rnh_msg_item items[4] = {{NHC_ITEM_FUNC, 0, fn, 0, nullptr}, {NHC_ITEM_NH_LIST, 8, 0, n, ids}};
	uint8_t k = 2;
	if (derived != nullptr)
		items[k++] = {NHC_ITEM_DERIVED, 8, 0, nderived, derived};
	if (extra != nullptr)
		items[k++] = *extra;
	struct rnh_msg msg = {0, RNH_MSGF_REPL, k, items};
	struct rnh_t *out = nullptr;
	struct rnh_req_t req = {};
	req.rnh_req_op = RNH_OP_CHANGE;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_index = nh->rnh_index;
	req.rnh_req_af = AF_INET;
	req.rnh_req_adder = 1;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = &out;
	return rnh_comp_request(&req, nh);
}

// A derived list as it stood.
struct id_list {
	uint32_t v[8];
	uint32_t n;
	bool operator==(const id_list &o) const
	{
		if (n != o.n)
			return false;
		for (uint32_t i = 0; i < n; i++)
			if (v[i] != o.v[i])
				return false;
		return true;
	}
	uint32_t size() const { return n; }
};

id_list list_of(const uint32_t *ids, uint32_t n)
{
	id_list l = {};
	for (uint32_t i = 0; i < n && i < 8; i++)
		l.v[l.n++] = ids[i];
	return l;
}

id_list derived_ids(struct rnh_t *nh)
{
	const struct rnh_comp_block *d = derived_of(nh);
	return d != nullptr ? list_of(rnh_comp_ids(d), d->count) : id_list{};
}

bool all_gone(const id_list &ids)
{
	for (uint32_t i = 0; i < ids.n; i++)
		if (nh_at(ids.v[i]) != nullptr)
			return false;
	return true;
}

int counted_none(struct rnh_t *, uint32_t *out)
{
	*out = 0;
	return 0;
}

int change_calls, change_error;
int fake_platform_change(void *, struct rnh_t *)
{
	change_calls++;
	return change_error;
}

struct saved_platform {
	int (*alloc)(int, struct rnh_t *, const struct rnh_comp_block *, int *, uint32_t) = wpf_derived_nh_alloc;
	uint32_t re = qzv_re_type;
	struct rnh_assoc_ops assoc = rnh_assoc_hooks;
	int (*change)(void *, struct rnh_t *) = rnh_comp_platform_change_fn;
	~saved_platform()
	{
		rnh_assoc_ops_register(&assoc);
		rnh_comp_platform_change_fn = change;
		wpf_derived_nh_alloc = alloc;
		qzv_re_type = re;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	}
};

} // namespace

// On a fabric-distributing chipset the master gives a composite of
// function 1 or 2 two derived next hops (four when more are asked for);
// they go with the composite; chains and other routing engines get none.
KTEST(NhDerived, MasterMakesThemAndTheyGoWithTheComposite)
{
	saved_platform keep;
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	KT_ASSERT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	wpf_derived_nh_alloc = rnh_comp_zchip_derived_nh_alloc;
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &c), 0);
	KT_ASSERT_TRUE(c != nullptr);
	expect_derived(c, 2, NHC_FUNC_KERNEL3);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 2u);
	uint32_t made[2] = {rnh_comp_ids(derived_of(c))[0], rnh_comp_ids(derived_of(c))[1]};

	// An update asking for four replaces the list; the old ones are held
	// until every client has read the change, then go.
	KT_ASSERT_EQ(rnh_comp_update_derived_nhs(c, 4), 0);
	expect_derived(c, 4, NHC_FUNC_KERNEL3);
	KT_EXPECT_TRUE(nh_at(made[0]) == nullptr && nh_at(made[1]) == nullptr);
	uint32_t four[4];
	for (uint32_t i = 0; i < 4; i++)
		four[i] = rnh_comp_ids(derived_of(c))[i];
	comp_delete(c);
	for (uint32_t id : four)
		KT_EXPECT_TRUE(nh_at(id) == nullptr);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);

	// A chain composite needs none; without the chipset's method a routing
	// engine that lists none makes none either.
	struct rnh_t *chain = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_CHAIN, ab, 2, nullptr, 0, &chain), 0);
	KT_EXPECT_TRUE(derived_of(chain) == nullptr);
	comp_delete(chain);
	wpf_derived_nh_alloc = nullptr;
	struct rnh_t *plain = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &plain), 0);
	KT_EXPECT_TRUE(derived_of(plain) == nullptr);
	comp_delete(plain);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	soclose(f.so);
}

// The chipset routines' counts and refusals, on records of their own.
KTEST(NhDerived, CountsByFunctionAndChipset)
{
	saved_platform keep;
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	uint32_t abc[] = {f.a, f.b, f.a};
	struct rnh_t *one = nullptr, *two = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &one), 0);
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM2, abc, 3, nullptr, 0, &two), 0);
	struct {
		const char *what;
		int (*fn)(int, struct rnh_t *, const struct rnh_comp_block *, int *, uint32_t);
		struct rnh_t *nh;
		uint32_t minimum;
		int error, present;
		uint32_t count;
		uint16_t derived_fn;
	} cases[] = {
		{"fabric, function 1", rnh_comp_fabric_distr_nh_alloc, one, 0, 0, 1, 2, NHC_FUNC_KERNEL3},
		{"fabric, minimum 4", rnh_comp_fabric_distr_nh_alloc, one, 4, 0, 1, 4, NHC_FUNC_KERNEL3},
		{"fabric, minimum below 2", rnh_comp_fabric_distr_nh_alloc, one, 1, 0, 1, 2, NHC_FUNC_KERNEL3},
		{"tqrv, function 2", rnh_comp_tqrv_derived_nh_alloc, two, 0, 0, 1, 2, NHC_FUNC_KERNEL3},
		{"zwx, function 1: none", rnh_comp_zwx_derived_nh_alloc, one, 0, 0, 0, 0, 0},
		{"zwx, function 2: one per member", rnh_comp_zwx_derived_nh_alloc, two, 9, 0, 1, 3, NHC_FUNC_KERNEL4},
		{"default: none", default_comp_derived_nh_alloc, one, 0, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		printf("case: %s\n", c.what);
		int present = 7;
		rnh_comp_derived_list_clear(c.nh);
		KT_EXPECT_EQ(c.fn(RNH_OP_ADD, c.nh, nullptr, &present, c.minimum), c.error);
		KT_EXPECT_EQ(present, c.present);
		if (c.count == 0) {
			KT_EXPECT_TRUE(derived_of(c.nh) == nullptr);
			continue;
		}
		expect_derived(c.nh, c.count, c.derived_fn);
		// These tests hand the list back themselves.
		const struct rnh_comp_block *d = derived_of(c.nh);
		KT_EXPECT_EQ(nh_comp_subnh_ref(0, nullptr, d->count, rnh_comp_ids(d)), 0);
		rnh_comp_derived_list_clear(c.nh);
	}
	// A master's own list of another length than it counts is refused.
	uint32_t three[] = {0, 0, 0};
	struct rnh_comp_block master = {three, 3};
	int present = 0;
	KT_EXPECT_EQ(rnh_comp_fabric_distr_nh_alloc(RNH_OP_ADD, one, &master, &present, 0), EINVAL);
	KT_EXPECT_TRUE(derived_of(one) == nullptr);
	KT_EXPECT_EQ(rnh_comp_zwx_derived_nh_alloc(RNH_OP_ADD, two, &master, &present, 0) == 0, true);
	const struct rnh_comp_block *d = derived_of(two);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(nh_comp_subnh_ref(0, nullptr, d->count, rnh_comp_ids(d)), 0);
	rnh_comp_derived_list_clear(two);
	comp_delete(one);
	comp_delete(two);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	soclose(f.so);
}

// A replica makes the derived next hops the master listed, under the
// master's indexes, even when it counts fewer; a routing engine whose
// master makes none only holds the ones the master's messages made; a
// request whose listed derived next hop does not exist adds nothing.
KTEST(NhDerived, ReplicaTakesTheMastersList)
{
	saved_platform keep;
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	wpf_derived_nh_alloc = rnh_comp_zchip_derived_nh_alloc;
	uint32_t listed[] = {0x1F310, 0x1F311, 0x1F312};
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F300, NHC_FUNC_PLATFORM1, ab, 2, listed, 3, &c), 0);
	expect_derived(c, 3, NHC_FUNC_KERNEL3);
	for (uint32_t i = 0; i < 3; i++)
		KT_EXPECT_EQ(rnh_comp_ids(derived_of(c))[i], listed[i]);
	// Without the master's list a replica makes none of its own.
	struct rnh_t *bare = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F301, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &bare), 0);
	KT_EXPECT_TRUE(derived_of(bare) == nullptr);

	// Where the master makes none, the replica holds the listed next hops
	// the master's messages made (here: c's own derived next hops).
	wpf_derived_nh_alloc = nullptr;
	qzv_re_type = 32;
	struct rnh_t *holder = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F302, NHC_FUNC_PLATFORM1, ab, 2, listed, 3, &holder), 0);
	KT_EXPECT_EQ(derived_of(holder)->count, 3u);
	for (uint32_t id : listed)
		KT_EXPECT_EQ(nh_at(id)->rnh_refcnt, 2u);
	uint32_t absent[] = {listed[0], 0x1F3F0};
	struct rnh_t *bad = nullptr;
	KT_EXPECT_EQ(kernel_comp_add(f.ifl, 0x1F303, NHC_FUNC_PLATFORM1, ab, 2, absent, 2, &bad), ENOENT);
	KT_EXPECT_TRUE(nh_at(0x1F303) == nullptr);
	KT_EXPECT_EQ(nh_at(listed[0])->rnh_refcnt, 2u);
	// Elsewhere a listed derived next hop is not held, so not kept.
	qzv_re_type = 200;
	struct rnh_t *other = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F304, NHC_FUNC_PLATFORM1, ab, 2, listed, 3, &other), 0);
	KT_EXPECT_TRUE(derived_of(other) == nullptr);

	// Deleted as the master would (a replica parks what it releases).
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	struct rnh_t *all[] = {other, holder, bare, c};
	for (struct rnh_t *nh : all)
		comp_delete(nh);
	for (uint32_t id : listed)
		KT_EXPECT_TRUE(nh_at(id) == nullptr);
	soclose(f.so);
}

// A change of members or function makes the derived next hops anew; the
// old ones go with the old members once the clients have read the change;
// a change that restates the composite keeps them; a function without any
// leaves none. With a derived association the master keeps them while
// their count stays.
KTEST(NhDerived, AChangeOfMembersOrFunctionMakesThemAnew)
{
	saved_platform keep;
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b}, b_only[] = {f.b};
	wpf_derived_nh_alloc = rnh_comp_zchip_derived_nh_alloc;
	rnh_comp_platform_change_fn = fake_platform_change;
	change_calls = change_error = 0;
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &c), 0);
	id_list first = derived_ids(c);
	KT_ASSERT_EQ(first.size(), 2u);

	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, ab, 2), 0);
	KT_EXPECT_TRUE(derived_ids(c) == first);
	KT_EXPECT_EQ(change_calls, 1);

	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, b_only, 1), 0);
	id_list second = derived_ids(c);
	KT_ASSERT_EQ(second.size(), 2u);
	expect_derived(c, 2, NHC_FUNC_KERNEL3);
	KT_EXPECT_TRUE(!(second == first));
	KT_EXPECT_TRUE(all_gone(first));
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 2u);

	// A chain has none; back to function 2, two again.
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_CHAIN, b_only, 1), 0);
	KT_EXPECT_TRUE(derived_of(c) == nullptr);
	KT_EXPECT_TRUE(all_gone(second));
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM2, b_only, 1), 0);
	expect_derived(c, 2, NHC_FUNC_KERNEL3);
	id_list third = derived_ids(c);

	// The platform refusing the change undoes it: members, function and
	// derived next hops as they were, nothing left held.
	change_error = EIO;
	KT_EXPECT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, ab, 2), EIO);
	KT_EXPECT_EQ(rnh_comp_get_func(c), NHC_FUNC_PLATFORM2);
	KT_EXPECT_TRUE(derived_ids(c) == third);
	KT_EXPECT_EQ(rnh_comp_get_variable_loc_start(c)->rnh_comp_nh_list->count, 1u);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 2u);
	change_error = 0;
	comp_delete(c);
	KT_EXPECT_TRUE(all_gone(third));

	// Subtype 2 with a counting platform: the association stands for the
	// count, which members on plain units leave at 0: the change keeps
	// the derived next hops.
	struct rnh_assoc_ops ops = rnh_assoc_hooks;
	ops.num_derived_nhs = counted_none;
	rnh_assoc_ops_register(&ops);
	struct rnh_t *s = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &s, 2), 0);
	KT_EXPECT_TRUE((s->rnh_kflags & RNHKF_DERIVED_ASSOC) != 0);
	id_list kept = derived_ids(s);
	KT_ASSERT_EQ(kept.size(), 2u);
	KT_ASSERT_EQ(comp_change(s, NHC_FUNC_PLATFORM1, b_only, 1), 0);
	KT_EXPECT_TRUE(derived_ids(s) == kept);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	comp_delete(s);
	KT_EXPECT_TRUE(all_gone(kept));
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 1u);
	soclose(f.so);
}

// A replica follows the master's derived list: a new list is made under
// the master's indexes and the old one goes, the same list is kept, and
// the master's derived-pending item keeps the composite on the derived
// queue. The master refuses a derived list in a change.
KTEST(NhDerived, AReplicasChangeTakesTheMastersNewList)
{
	saved_platform keep;
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b}, b_only[] = {f.b};
	wpf_derived_nh_alloc = rnh_comp_zchip_derived_nh_alloc;
	struct rnh_t *m = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &m), 0);
	uint32_t listed[] = {0x1F320, 0x1F321};
	KT_EXPECT_EQ(comp_change(m, NHC_FUNC_PLATFORM1, ab, 2, listed, 2), EINVAL);
	comp_delete(m);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0x1F310, NHC_FUNC_PLATFORM1, ab, 2, listed, 2, &c), 0);
	KT_ASSERT_TRUE(derived_ids(c) == list_of(listed, 2));

	// Same derived list, new members: kept.
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, b_only, 1, listed, 2), 0);
	KT_EXPECT_TRUE(derived_ids(c) == list_of(listed, 2));
	KT_EXPECT_EQ(nh_at(listed[0])->rnh_refcnt, 1u);

	// A new list of three: made under its indexes, the old two go.
	uint32_t relisted[] = {0x1F330, 0x1F331, 0x1F332};
	struct rnh_msg_item pending = {NHC_ITEM_DERIVED_PENDING, 1, 1, 0, nullptr};
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, ab, 2, relisted, 3, &pending), 0);
	KT_EXPECT_TRUE(derived_ids(c) == list_of(relisted, 3));
	expect_derived(c, 3, NHC_FUNC_KERNEL3);
	KT_EXPECT_TRUE(all_gone(list_of(listed, 2)));
	KT_EXPECT_TRUE(rnh_comp_queued(&derived_comp_queue, c));
	// Without the item it leaves the queue; without a list it has none.
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, ab, 2, relisted, 3), 0);
	KT_EXPECT_TRUE(!rnh_comp_queued(&derived_comp_queue, c));
	KT_ASSERT_EQ(comp_change(c, NHC_FUNC_PLATFORM1, ab, 2), 0);
	KT_EXPECT_TRUE(derived_of(c) == nullptr);
	KT_EXPECT_TRUE(all_gone(list_of(relisted, 3)));

	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	comp_delete(c);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 1u);
	soclose(f.so);
}
