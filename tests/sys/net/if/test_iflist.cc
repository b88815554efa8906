// Interface lists: sharing by members whatever their order, duplicates on
// both sort paths, distinct lists that share a prefix, nonexistent members
// on a master and on a replica, indexes kept while a next hop uses them,
// the RPF shortcut, member references and fast-reroute lists.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/net/route/route.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

using namespace iftest;

namespace {

// Units whose indexes the lists name, on one device.
struct units {
	uint32_t idx[48];
	void make(const char *dev, int n)
	{
		struct ifd_t *d = new_ifd(dev);
		if (ifd_attach(d) != 0)
			panic("test device");
		for (int i = 0; i < n; i++) {
			struct ifl_t *l = new_ifl((uint32_t)i);
			if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
				panic("test unit");
			idx[i] = l->ifl_index;
		}
	}
};

uint32_t in_use_index;
bool in_use(uint16_t, uint32_t index) { return index == in_use_index; }

uint32_t refs_of(uint32_t idx)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	return (uint32_t)((uintptr_t)itable32_lookup(mgr->ifl_refs, &idx) >> 2);
}

} // namespace

KTEST(IfList, SameMembersShareOneList)
{
	units u;
	u.make("ls-0/0/0", 10);
	uint32_t a[] = { u.idx[5], u.idx[3], u.idx[9] }, b[] = { u.idx[3], u.idx[9], u.idx[5] };
	struct iflist *x = nullptr, *y = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, a, 3, nullptr, 3, &x, 0), 0);
	KT_ASSERT_EQ(iflt_find(nullptr, b, 3, nullptr, 3, &y, 0), 0);
	KT_EXPECT_EQ(x, y);
	KT_EXPECT_EQ(x->refcount, 2u);
	KT_EXPECT_NE(x->index, 0u);
	KT_EXPECT_EQ(x->members[0], u.idx[3]);
	KT_EXPECT_EQ(x->members[2], u.idx[9]);
	KT_EXPECT_EQ(iflt_lookup(3, x->index), x);
	KT_EXPECT_EQ(refs_of(u.idx[5]), 1u);
	// Another kind, the same members: another list.
	struct iflist *z = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, a, 3, nullptr, 4, &z, 0), 0);
	KT_EXPECT_NE(z, x);
	KT_EXPECT_EQ(refs_of(u.idx[5]), 2u);
	// {3} and {3, 4} are distinct.
	uint32_t one[] = { u.idx[3] }, two[] = { u.idx[3], u.idx[4] };
	struct iflist *p = nullptr, *q = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, one, 1, nullptr, 3, &p, 0), 0);
	KT_ASSERT_EQ(iflt_find(nullptr, two, 2, nullptr, 3, &q, 0), 0);
	KT_EXPECT_NE(p, q);
	KT_EXPECT_NE(p, x);
	KT_EXPECT_EQ(q->count, 2);
	// Released under another kind: it still leaves its own kind's tree,
	// so the same members make a fresh list there.
	uint32_t pi = p->index;
	iflt_free(p, 4);
	KT_EXPECT_EQ(iflt_lookup(3, pi), nullptr);
	KT_ASSERT_EQ(iflt_find(nullptr, one, 1, nullptr, 3, &p, 0), 0);
	KT_EXPECT_EQ(p->refcount, 1u);
	// A private list handed back as a shared kind is freed as what it is,
	// with its member references.
	struct iflist *priv = nullptr;
	uint32_t before = refs_of(u.idx[4]);
	KT_ASSERT_EQ(iflt_find(nullptr, two, 2, nullptr, IFLT_PRIVATE, &priv, 0), 0);
	KT_EXPECT_EQ(priv->index, 0u);
	KT_EXPECT_EQ(refs_of(u.idx[4]), before + 1);
	iflt_free(priv, 3);
	KT_EXPECT_EQ(refs_of(u.idx[4]), before);
	// References go with the last release.
	iflt_free(x, 3);
	KT_EXPECT_EQ(x->refcount, 1u);
	uint32_t xi = x->index;
	iflt_free(x, 3);
	KT_EXPECT_EQ(iflt_lookup(3, xi), nullptr);
	KT_EXPECT_EQ(refs_of(u.idx[5]), 1u);
	iflt_free(z, 4);
	KT_EXPECT_EQ(refs_of(u.idx[5]), 0u);
	// From a chain at an offset; past the chain's end is refused.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint32_t words[] = { 0xdead, u.idx[7], u.idx[6] };
	memcpy(mtod(m, uint8_t *), words, sizeof(words));
	m->m_len = m->m_pkthdr.len = sizeof(words);
	uint32_t off = 4;
	struct iflist *c = nullptr;
	KT_ASSERT_EQ(iflt_find(m, nullptr, 8, &off, 3, &c, 0), 0);
	KT_EXPECT_EQ(c->members[0], u.idx[6]);
	off = 8;
	KT_EXPECT_EQ(iflt_find(m, nullptr, 8, &off, 3, &c, 0), EINVAL);
	m_freem(m);
}

KTEST(IfList, BadMembersAreRefused)
{
	units u;
	u.make("lb-0/0/0", 45);
	struct iflist *l = nullptr;
	uint32_t dup[] = { u.idx[3], u.idx[3] };
	KT_EXPECT_EQ(iflt_find(nullptr, dup, 2, nullptr, 3, &l, 0), EINVAL);
	uint32_t late_dup[] = { u.idx[4], u.idx[2], u.idx[4] };
	KT_EXPECT_EQ(iflt_find(nullptr, late_dup, 3, nullptr, 3, &l, 0), EINVAL);
	// Forty members, one twice, out of order: the long sort finds it.
	uint32_t many[40];
	for (int i = 0; i < 40; i++)
		many[i] = u.idx[39 - i];
	many[20] = many[5];
	KT_EXPECT_EQ(iflt_find(nullptr, many, 40, nullptr, 3, &l, 0), EINVAL);
	many[20] = u.idx[44];
	KT_ASSERT_EQ(iflt_find(nullptr, many, 40, nullptr, 3, &l, 0), 0);
	for (int i = 1; i < 40; i++)
		KT_EXPECT_TRUE(l->members[i] > l->members[i - 1]);
	KT_EXPECT_EQ(iflt_find(nullptr, many, 0, nullptr, 3, &l, 0), EINVAL);
	KT_EXPECT_EQ(iflt_find(nullptr, many, 3, nullptr, 7, &l, 0), -1);
	// A unit index that does not exist: refused on a master, kept on a
	// replica.
	uint32_t ghost[] = { u.idx[1], 0x7ffff0 };
	KT_EXPECT_EQ(iflt_find(nullptr, ghost, 2, nullptr, 3, &l, 0), EINVAL);
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(iflt_find(nullptr, ghost, 2, nullptr, 3, &l, 0), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	// A requested index already taken.
	uint32_t one[] = { u.idx[42] }, other[] = { u.idx[41] };
	struct iflist *a = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, one, 1, nullptr, 0, &a, 77), 0);
	KT_EXPECT_EQ(a->index, 77u);
	KT_EXPECT_EQ(iflt_find(nullptr, other, 1, nullptr, 0, &l, 77), EEXIST);
	KT_EXPECT_EQ(refs_of(u.idx[41]), 0u);
	KT_EXPECT_EQ(refs_of(u.idx[42]), 1u);
}

KTEST(IfList, IndexInUseIsNotReused)
{
	units u;
	u.make("lu-0/0/0", 4);
	static const struct iflist_nh_ops ops = { in_use, nullptr };
	iflist_nh_ops_register(&ops);
	uint32_t a[] = { u.idx[1] }, b[] = { u.idx[2] };
	struct iflist *x = nullptr, *y = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, a, 1, nullptr, 3, &x, 0), 0);
	uint32_t xi = x->index;
	in_use_index = xi;
	iflt_free(x, 3);
	KT_EXPECT_EQ(iflt_lookup(3, xi), nullptr);
	KT_ASSERT_EQ(iflt_find(nullptr, b, 1, nullptr, 3, &y, 0), 0);
	KT_EXPECT_NE(y->index, xi);
	iflist_nh_ops_register(nullptr);
}

KTEST(IfList, RpfShortcutAndMemberIndexes)
{
	units u;
	u.make("lr-0/0/0", 4);
	uint32_t li = 9, nh = 9;
	KT_EXPECT_EQ(iflt_rpf_ifindex_get(u.idx[1], &li, &nh), ENOENT);
	KT_EXPECT_EQ(li, 0u);
	uint32_t pair[] = { u.idx[1], u.idx[2] }, one[] = { u.idx[2] };
	struct iflist *p = nullptr, *o = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, pair, 2, nullptr, IFLT_RPF, &p, 0), 0);
	KT_EXPECT_EQ(iflt_rpf_ifindex_get(u.idx[1], &li, &nh), ENOENT);   // only in a longer list
	KT_ASSERT_EQ(iflt_find(nullptr, one, 1, nullptr, IFLT_RPF, &o, 0), 0);
	KT_EXPECT_EQ(iflt_rpf_ifindex_get(u.idx[2], &li, &nh), 0);
	KT_EXPECT_EQ(li, o->index);
	KT_EXPECT_EQ(o->refcount, 1u);
	KT_EXPECT_EQ(nh, 0u);

	// A unit removed while a list names it: its index is not handed out
	// again until the list goes.
	struct ifl_t *gone = ifl_get_by_index(u.idx[1]);
	KT_ASSERT_NE(gone, nullptr);
	struct ifd_t *d = gone->ifl_dev;
	ifl_detach(gone, IFL_PFE_ID_UNKNOWN, 0);
	struct ifl_t *fresh = new_ifl(9);
	KT_ASSERT_EQ(ifl_attach(d, fresh, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_NE(fresh->ifl_index, u.idx[1]);
}

KTEST(IfList, FastRerouteLists)
{
	struct iflist_frr_elem e[2] = { { 5, 0, 100, 200, 1, 0x3 }, { 6, 0, 101, 201, 2, 0 } };
	struct iflist *l = nullptr;
	KT_EXPECT_EQ(iflt_alloc_frr_list(nullptr, 7, 2, &l), EINVAL);
	KT_EXPECT_EQ(iflt_alloc_frr_list(e, 7, 0, &l), EINVAL);
	KT_EXPECT_EQ(mofrr_stats.bad_args, 2u);
	KT_ASSERT_EQ(iflt_alloc_frr_list(e, 8, 2, &l), 0);
	KT_EXPECT_EQ(l->count, 2);
	KT_EXPECT_EQ(l->kind, 8);
	KT_EXPECT_EQ(l->refcount, 1u);
	KT_EXPECT_EQ(l->elems[1].inner_label, 201u);
	KT_EXPECT_NE(l->elems, e);
	mofrr_debug = 1;
	iflt_print_rpf_element(&l->elems[0]);
	mofrr_debug = 0;
}

// The release asks each kind's owner: multicast next hops for kinds 0, 5
// and 2 (each its own table), interface-list next hops for 1, 3 and 4. An
// index in use stays reserved (a request for it is refused); a free one
// can be asked for again.
KTEST(IfList, EachKindAsksItsOwnNextHops)
{
	units u;
	u.make("lu-0/0/2", 2);
	uint32_t a[] = { u.idx[0], u.idx[1] };
	struct iflist *l = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, a, 2, nullptr, 0, &l, 0), 0);
	struct mnh_info info = { l, 0 };
	struct rnh_t *mnh = nullptr;
	KT_ASSERT_EQ(mnh_mnhrequest(0, 1, &info, &mnh, 0, mnh_output, AF_INET), 0);
	const uint32_t index = l->index;
	// The same index in the other kinds, where no next hop uses it.
	struct iflist *same[5] = {};
	const uint16_t kinds[5] = { 5, 2, 1, 3, 4 };
	for (int i = 0; i < 5; i++)
		KT_ASSERT_EQ(iflt_find(nullptr, a, 2, nullptr, kinds[i], &same[i], index), 0);
	static const struct iflist_nh_ops ops = { in_use, nullptr };
	iflist_nh_ops_register(&ops);
	in_use_index = index;
	auto reserved = [&](uint16_t kind) {
		struct iflist *x = nullptr;
		int e = iflt_find(nullptr, &u.idx[1], 1, nullptr, kind, &x, index);
		if (e == 0)
			iflt_free(x, kind);
		return e == EEXIST;
	};
	const struct {
		uint16_t kind;
		bool reserved;
	} cases[] = { { 0, true }, { 5, false }, { 2, false }, { 1, true }, { 3, true }, { 4, true } };
	for (const auto &c : cases) {
		iflist_table_index_free(c.kind, index);
		KT_EXPECT_EQ(iflt_lookup(c.kind, index), nullptr);
		KT_EXPECT_EQ(reserved(c.kind), c.reserved);
	}
	iflist_nh_ops_register(nullptr);
	rnh_ref_drop(mnh);
	iflt_free(l, 0);
	for (int i = 0; i < 5; i++)
		iflt_free(same[i], kinds[i]);
	// Once the next hops are gone the index is free in every kind.
	for (const auto &c : cases)
		KT_EXPECT_FALSE(reserved(c.kind));
}

KTEST_BOOT(IfList, AReleaseOfAnUnknownKindPanics, { nullptr, {}, "iflist_table_index_free:Bad iflist table 6\n" })
{
	iflist_table_index_free(6, 1);
}

// The table's largest index comes from the debug knob when a kind's table
// is first made.
KTEST(IfList, TheDebugKnobBoundsANewKindsIndexes)
{
	int v = 2, old = 0;
	size_t len = sizeof(old);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.iflist_max_idx_debug", &old, &len, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(old, 0);
	units u;
	u.make("lu-0/0/3", 3);
	// Index 0 is reserved: two lists fit, the third finds no index and
	// leaves nothing behind.
	struct iflist *l[3] = {};
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(iflt_find(nullptr, &u.idx[i], 1, nullptr, 4, &l[i], 0), 0);
		KT_EXPECT_LE(l[i]->index, 2u);
	}
	KT_EXPECT_NE(iflt_find(nullptr, &u.idx[2], 1, nullptr, 4, &l[2], 0), 0);
	KT_EXPECT_EQ(refs_of(u.idx[2]), 0u);
	iflt_free(l[0], 4);
	KT_EXPECT_EQ(iflt_find(nullptr, &u.idx[2], 1, nullptr, 4, &l[2], 0), 0);
	iflist_max_idx_debug = 0;
}

// A device numbered from the table while the pseudo devices with fixed
// numbers are not yet in it (their start-up order among others of the same
// order is open) takes none of their numbers: a table as it stands part way
// through the start-up, its last number 24, then 9.
KTEST(IfDevices, NumberedDevicesLeaveTheFixedNumbersToTheirOwners)
{
	static uint64_t held[24];
	static const uint16_t lasts[] = { 24, 9 }, fixed[] = { 10, 11, 25, 26 };
	struct itable16 *booted = ifdevtable;
	int n = 0;
	for (uint16_t last : lasts) {
		ifdevtable = nullptr;
		for (uint16_t i = 1; i <= last; i++)
			KT_ASSERT_EQ(ift_insert(&ifdevtable, &held[i - 1], i), 0);
		struct ifd_t *d[3];
		for (int i = 0; i < 3; i++) {
			static char name[6][16];
			snprintf(name[n], sizeof(name[n]), "ls-0/0/%d", n + 1);
			d[i] = new_ifd(name[n++]);
			KT_ASSERT_EQ(ifd_attach(d[i]), 0);
			for (uint16_t f : fixed)
				KT_EXPECT_NE(d[i]->ifd_index, f);
		}
	}
	ifdevtable = booted;
}
