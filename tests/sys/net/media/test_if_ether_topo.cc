// A family's topology tree: entries kept whole and found by the key at
// their front, the header made with the first and gone with the last, and
// the refusals that leave the tree as it was.
#include "sys/net/media/if_ether.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

constexpr uint16_t TYPE = 282;
constexpr uint32_t KEY = 12;

// A 32-byte entry: key (unit, circuit, remote) then a status word.
struct entry {
	uint32_t ifl, vc, remote, local, la, pa, oper;
	uint8_t action, pad[3];
};
static_assert(sizeof(entry) == IFF_TOPO_VALUE_MAX);

entry make(uint32_t ifl, uint32_t vc, uint32_t la)
{
	entry e = {};
	e.ifl = ifl;
	e.vc = vc;
	e.remote = 0x010200c0; // 192.0.2.1 as its bytes
	e.la = la;
	return e;
}

int act(struct iff_topo_hdr **slot, const entry &e, int op, int *changed)
{
	*changed = 0;
	return iff_topology_do_action(nullptr, slot, TYPE, &e, KEY, &e, sizeof(e), op, changed);
}

// The la words of the tree's entries in its order, as "a,b,c".
struct la_text {
	char s[512];
};
la_text las(const struct iff_topo_hdr *h)
{
	la_text t = {};
	size_t at = 0;
	for (const struct iff_topo_node *n = iff_topo_next(h, nullptr); n != nullptr && at + 16 < sizeof(t.s);
	    n = iff_topo_next(h, n)) {
		entry e;
		memcpy(&e, n->tn_value, sizeof(e));
		at += (size_t)snprintf(t.s + at, sizeof(t.s) - at, "%s%u", at ? "," : "", e.la);
	}
	return t;
}
bool same(const la_text &t, const char *want) { return strcmp(t.s, want) == 0; }

} // namespace

KTEST(IffTopology, AddUpdateDeleteAndTheHeaderGoesWithTheLastNode)
{
	const uint64_t before = malloc_type_inuse(M_IFFAMILY);
	struct iff_topo_hdr *slot = nullptr;
	int changed = 0;
	KT_ASSERT_EQ(act(&slot, make(7, 2, 20), IFF_TOPO_ADD, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_ASSERT_TRUE(slot != nullptr);
	KT_EXPECT_EQ(slot->topo_type, TYPE);
	KT_EXPECT_EQ(slot->topo_key_len, KEY);
	KT_ASSERT_EQ(act(&slot, make(7, 1, 10), IFF_TOPO_ADD, &changed), 0);
	KT_ASSERT_EQ(act(&slot, make(3, 9, 30), IFF_TOPO_UPDATE, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_EQ(slot->topo_node_count, 3u);
	// key order (keys compare as bytes): unit 3, then unit 7's circuits 1 and 2
	KT_EXPECT_TRUE(same(las(slot), "30,10,20"));

	// an add of a present key keeps the old entry; an update replaces it
	KT_EXPECT_EQ(act(&slot, make(7, 1, 11), IFF_TOPO_ADD, &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	KT_EXPECT_TRUE(same(las(slot), "30,10,20"));
	KT_EXPECT_EQ(act(&slot, make(7, 1, 12), IFF_TOPO_UPDATE, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_TRUE(same(las(slot), "30,12,20"));
	// the same value again changes nothing
	KT_EXPECT_EQ(act(&slot, make(7, 1, 12), IFF_TOPO_UPDATE, &changed), 0);
	KT_EXPECT_EQ(changed, 0);
	KT_EXPECT_EQ(slot->topo_node_count, 3u);

	// a delete finds by key alone: the rest of the value does not matter
	KT_EXPECT_EQ(act(&slot, make(7, 2, 999), IFF_TOPO_DELETE, &changed), 0);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_EQ(act(&slot, make(7, 2, 20), IFF_TOPO_DELETE, &changed), ENOENT);
	KT_EXPECT_EQ(changed, 0);
	KT_EXPECT_EQ(act(&slot, make(7, 1, 0), IFF_TOPO_DELETE, &changed), 0);
	KT_EXPECT_EQ(act(&slot, make(3, 9, 0), IFF_TOPO_DELETE, &changed), 0);
	KT_EXPECT_TRUE(slot == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFFAMILY), before);
	// an empty tree has nothing to delete
	KT_EXPECT_EQ(act(&slot, make(3, 9, 0), IFF_TOPO_DELETE, &changed), EINVAL);
}

KTEST(IffTopology, RefusalsLeaveTheTreeAsItWas)
{
	const uint64_t before = malloc_type_inuse(M_IFFAMILY);
	struct iff_topo_hdr *slot = nullptr;
	int changed = 0;
	const entry e = make(1, 1, 1);
	entry other = make(2, 2, 2);
	// nothing made for a refused first entry
	KT_EXPECT_EQ(act(&slot, e, 5, &changed), EOPNOTSUPP);
	KT_EXPECT_EQ(act(&slot, e, 3, &changed), EOPNOTSUPP);
	KT_EXPECT_TRUE(slot == nullptr);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, TYPE, &other, KEY, &e, sizeof(e), 0, &changed), EINVAL);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, TYPE, &e, KEY, &e, IFF_TOPO_VALUE_MAX + 1, 0, &changed),
	    EINVAL);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, TYPE, &e, KEY, &e, KEY - 1, 0, &changed), EINVAL);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, TYPE, &e, 0, &e, sizeof(e), 0, &changed), EINVAL);
	KT_EXPECT_TRUE(slot == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFFAMILY), before);

	KT_ASSERT_EQ(act(&slot, e, IFF_TOPO_ADD, &changed), 0);
	changed = 0;
	// a slot holds one type with one key length
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, 281, &other, KEY, &other, sizeof(other), 0, &changed),
	    EINVAL);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, TYPE, &other, 8, &other, sizeof(other), 0, &changed),
	    EINVAL);
	KT_EXPECT_EQ(iff_topology_do_action(nullptr, &slot, 281, &e, KEY, &e, sizeof(e), 1, &changed), EINVAL);
	KT_EXPECT_EQ(changed, 0);
	KT_ASSERT_TRUE(slot != nullptr);
	KT_EXPECT_EQ(slot->topo_node_count, 1u);
	KT_EXPECT_EQ(slot->topo_type, TYPE);

	// the whole tree goes at once
	for (uint32_t i = 0; i < 40; i++)
		KT_ASSERT_EQ(act(&slot, make(100 + i, i, i), IFF_TOPO_ADD, &changed), 0);
	KT_EXPECT_EQ(slot->topo_node_count, 41u);
	uint32_t walked = 0;
	for (const struct iff_topo_node *n = iff_topo_next(slot, nullptr); n != nullptr; n = iff_topo_next(slot, n))
		walked++;
	KT_EXPECT_EQ(walked, 41u);
	iff_topo_patricia_tree_delete(&slot);
	KT_EXPECT_TRUE(slot == nullptr);
	iff_topo_patricia_tree_delete(&slot);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFFAMILY), before);
}
