// The bundle-name tree: keys with and without their NUL, slots kept once
// per member and bounded by agg_max_links, peers cleared everywhere, and
// the bundle name read only from a bundle family's well-formed record.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/sys/bit_vector.h"
#include "tests/ktest.h"

namespace {

struct ifl_t members[AGG_MAX_LINKS + 1];

struct max_links_guard {
	uint32_t saved = agg_max_links;
	~max_links_guard() { agg_max_links = saved; }
};

} // namespace

KTEST(AggPtree, NamesOf17And18CharactersAreKeyedByTheirOwnRule)
{
	const char *n17 = "abcdefghijklmno.1";    // 17: keyed with its NUL
	const char *n18 = "abcdefghijklmno.12";   // 18: no room for one
	KT_EXPECT_EQ(strlen(n17), 17u);
	KT_EXPECT_EQ(strlen(n18), 18u);
	KT_EXPECT_EQ(agg_ptree_create_bnode(n17), 1);
	KT_EXPECT_EQ(agg_ptree_create_bnode(n18), 1);
	struct agg_bnode *a = agg_get_bnode_from_name(n17), *b = agg_get_bnode_from_name(n18);
	KT_EXPECT_TRUE(a != nullptr && b != nullptr && a != b);
	KT_EXPECT_EQ(a->patnode.length, (uint16_t)((18 - 1) << 8 | 0xff));
	KT_EXPECT_EQ(b->patnode.length, (uint16_t)((18 - 1) << 8 | 0xff));
	KT_EXPECT_EQ(strcmp(b->bn_name, n18), 0);
	// A name too long for a bundle family and a null name are no keys.
	KT_EXPECT_EQ(agg_ptree_create_bnode("abcdefghijklmnop.12"), 0);
	KT_EXPECT_TRUE(agg_get_bnode_from_name("abcdefghijklmnop.12") == nullptr);
	KT_EXPECT_EQ(agg_ptree_create_bnode(nullptr), 0);
	KT_EXPECT_TRUE(agg_get_bnode_from_name(nullptr) == nullptr);
	// Creating again keeps the node.
	KT_EXPECT_EQ(agg_ptree_create_bnode(n17), 1);
	KT_EXPECT_TRUE(agg_get_bnode_from_name(n17) == a);
	KT_EXPECT_EQ(agg_ptree_destroy_bnode(n17), 1);
	KT_EXPECT_TRUE(agg_get_bnode_from_name(n17) == nullptr);
	KT_EXPECT_TRUE(agg_get_bnode_from_name(n18) == b);
	KT_EXPECT_EQ(agg_ptree_destroy_bnode(n18), 1);
	KT_EXPECT_EQ(agg_ptree_destroy_bnode(n18), 1);   // absent: still 1
}

KTEST(AggPtree, LinksAreKeptOnceAndBoundedByMaxLinks)
{
	max_links_guard g;
	agg_max_links = 8;
	const char *name = "ae3.0";
	// A remove before any node exists succeeds and makes none.
	KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[0], AGG_PTREE_DELETE), 1);
	KT_EXPECT_TRUE(agg_get_bnode_from_name(name) == nullptr);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[i], AGG_PTREE_ADD), 1);
	KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[3], AGG_PTREE_ADD), 1);   // again: no new slot
	KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[8], AGG_PTREE_ADD), 0);   // ninth, 64 slots or not
	struct agg_bnode *n = agg_get_bnode_from_name(name);
	KT_EXPECT_TRUE(n != nullptr);
	int used = 0;
	for (const struct agg_blink &l : n->bn_links)
		used += l.bl_ifl != nullptr;
	KT_EXPECT_EQ(used, 8);
	agg_ptree_mark_link_bundled(&members[5], name, 1);
	KT_EXPECT_EQ(n->bn_links[5].bl_attached, 1u);
	// A removed link frees its slot for the next member, unattached.
	KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[5], AGG_PTREE_DELETE), 1);
	KT_EXPECT_TRUE(n->bn_links[5].bl_ifl == nullptr && n->bn_links[5].bl_peers == nullptr);
	KT_EXPECT_EQ(agg_ptree_handle_link(name, &members[8], AGG_PTREE_ADD), 1);
	KT_EXPECT_TRUE(n->bn_links[5].bl_ifl == &members[8]);
	KT_EXPECT_EQ(n->bn_links[5].bl_attached, 0u);
	KT_EXPECT_TRUE(n->bn_links[5].bl_peers != nullptr);
	agg_ptree_mark_link_bundled(&members[9], name, 1);   // no slot: nothing
	agg_ptree_mark_link_bundled(&members[0], "ae9.0", 1);   // no node: nothing
	KT_EXPECT_EQ(agg_ptree_destroy_bnode(name), 1);
}

KTEST(AggPtree, DepartedPeerIsClearedInEveryVectorOfEveryNode)
{
	const char *names[] = { "ae0.0", "ae1.7" };
	for (const char *nm : names) {
		KT_EXPECT_EQ(agg_ptree_handle_link(nm, &members[0], AGG_PTREE_ADD), 1);
		KT_EXPECT_EQ(agg_ptree_handle_link(nm, &members[1], AGG_PTREE_ADD), 1);
		struct agg_bnode *n = agg_get_bnode_from_name(nm);
		for (uint32_t peer : { 2u, 5u }) {
			KT_EXPECT_EQ(bit_vector_set(&n->bn_peers, peer), 0);
			for (int i = 0; i < 2; i++)
				KT_EXPECT_EQ(bit_vector_set(&n->bn_links[i].bl_peers, peer), 0);
		}
	}
	agg_ptree_adjust_state(5);
	for (const char *nm : names) {
		struct agg_bnode *n = agg_get_bnode_from_name(nm);
		KT_EXPECT_FALSE(bit_vector_isset(n->bn_peers, 5));
		KT_EXPECT_TRUE(bit_vector_isset(n->bn_peers, 2));
		for (int i = 0; i < 2; i++) {
			KT_EXPECT_FALSE(bit_vector_isset(n->bn_links[i].bl_peers, 5));
			KT_EXPECT_TRUE(bit_vector_isset(n->bn_links[i].bl_peers, 2));
		}
		KT_EXPECT_EQ(agg_ptree_destroy_bnode(nm), 1);
	}
}

KTEST(AggPtree, BundleNameComesOnlyFromABundleFamilysRecord)
{
	// Fixed part of 12 bytes, no device name, then the bundle options:
	// 18 name bytes and the name's length.
	uint8_t rec[12 + 19] = {};
	rec[0] = sizeof(rec);
	memcpy(rec + 12, "ae2.4", 5);
	rec[12 + 18] = 5;
	struct iff_t fam = {};
	fam.iff_lladdr = rec;
	struct ifl_t unit = {};
	unit.ifl_family = &fam;
	struct {
		uint8_t af, rec_len, name_len;
		bool named;
	} cases[] = {
		{ 45, sizeof(rec), 5, true },   // aggregated Ethernet
		{ 59, sizeof(rec), 5, true },   // container
		{ 2, sizeof(rec), 5, false },   // inet names no bundle
		{ 45, sizeof(rec) - 1, 5, false },   // length byte past the record
		{ 45, sizeof(rec), 0, false },
		{ 45, sizeof(rec), 19, false },
	};
	for (const auto &c : cases) {
		fam.iff_af = c.af;
		rec[0] = c.rec_len;
		rec[12 + 18] = c.name_len;
		uint8_t len = 0xaa;
		const char *nm = agg_get_bundle_name(&unit, &len);
		KT_EXPECT_EQ(nm != nullptr, c.named);
		KT_EXPECT_EQ(len, c.named ? c.name_len : 0);
		if (nm != nullptr)
			KT_EXPECT_EQ(memcmp(nm, "ae2.4", 5), 0);
	}
	rec[0] = sizeof(rec);
	rec[9] = 200;   // a device name running past the record
	fam.iff_af = 45;
	KT_EXPECT_TRUE(agg_get_bundle_name_iff(&fam, nullptr) == nullptr);
	KT_EXPECT_TRUE(agg_get_bundle_name(nullptr, nullptr) == nullptr);
}
