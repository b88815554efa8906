// Forwarding labels: the page layout of each space, the five-second hold
// before a freed label comes back, the node roles' spaces and high bits,
// the fixed labels off the fabric, lookups back to the next hop, and the
// two console reports.
#include "sys/msgbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/dev/flabel.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

// A next hop of a kind and family on a device of a port type.
struct fake_nh {
	struct ifd_t ifd;
	struct ifl_t ifl;
	struct iff_t iff;
	struct rnh_t nh;
	fake_nh() { set(RNH_UNICAST, 2); }
	fake_nh(uint8_t kind, uint8_t af, uint16_t port = 3, uint8_t fpc = 0, uint32_t index = 0x100)
	{
		set(kind, af, port, fpc, index);
	}
	void set(uint8_t kind, uint8_t af, uint16_t port = 3, uint8_t fpc = 0, uint32_t index = 0x100)
	{
		bzero(&ifd, sizeof(ifd));
		bzero(&ifl, sizeof(ifl));
		bzero(&iff, sizeof(iff));
		bzero(&nh, sizeof(nh));
		ifd.ifd_index = 40;
		ifd.ifd_media.ifm_porttype = port;
		ifd.ifd_media.ifm_fpc_slot = fpc;
		ifl.ifl_dev = &ifd;
		iff.iff_ifl = &ifl;
		iff.iff_af = af;
		nh.rnh_type = kind;
		nh.rnh_iff = &iff;
		nh.rnh_index = index;
	}
	int alloc()
	{
		uint32_t l = 0;
		int e = flabel_alloc(&nh, &l);
		if (e == 0)
			nh.rnh_flabel = l;
		return e;
	}
};

constexpr uint8_t INET = 2, INET6 = 28, MPLS = 37, BRIDGE = 55;

uint32_t page_of(uint32_t label) { return (label >> FLABEL_PAGE_SHIFT) & FLABEL_PAGE_MASK; }

void fabric(uint32_t role, uint8_t idx = 0)
{
	zvf_ine_type = role;
	zvf_ine_idx = idx;
	flabel_init_category(ZVF_CATEGORY_FABRIC);
}

} // namespace

KTEST(Flabel, PagesHandOutEveryStrideAndMapBack)
{
	fabric(ZVF_INE_SERVER);
	static fake_nh store[22];
	fake_nh *v4[22];
	for (int i = 0; i < 22; i++) {
		v4[i] = &store[i];
		v4[i]->set(RNH_UNICAST, INET);
		KT_ASSERT_EQ(v4[i]->alloc(), 0);
	}
	// Stride 3 in the L3 space: 21 entries 0, 3, ..., 60 on one page at or
	// above the space's base, the 22nd on the next page.
	for (int i = 0; i < 21; i++) {
		KT_EXPECT_EQ(v4[i]->nh.rnh_flabel & FLABEL_OFFSET_MASK, (uint32_t)(3 * i));
		KT_EXPECT_EQ(page_of(v4[i]->nh.rnh_flabel), page_of(v4[0]->nh.rnh_flabel));
		KT_EXPECT_TRUE(flabel_to_rnh(v4[i]->nh.rnh_flabel) == &v4[i]->nh);
	}
	KT_EXPECT_TRUE(page_of(v4[0]->nh.rnh_flabel) >= 4096);
	KT_EXPECT_NE(page_of(v4[21]->nh.rnh_flabel), page_of(v4[0]->nh.rnh_flabel));
	// Stride 2 in the L2 space, below the L3 base.
	fake_nh br(RNH_UNICAST, BRIDGE), br2(RNH_UNICAST, BRIDGE);
	KT_ASSERT_EQ(br.alloc(), 0);
	KT_ASSERT_EQ(br2.alloc(), 0);
	KT_EXPECT_EQ(br2.nh.rnh_flabel - br.nh.rnh_flabel, 2u);
	KT_EXPECT_TRUE(page_of(br.nh.rnh_flabel) < 4096);
	KT_EXPECT_TRUE(flabel_to_rnh(br2.nh.rnh_flabel) == &br2.nh);
	KT_EXPECT_EQ(fl_stats[FL_SPACE_L3].in_use, 22u);
	for (fake_nh *n : v4) {
		KT_EXPECT_EQ(flabel_free(&n->nh), 0);
		KT_EXPECT_TRUE(flabel_to_rnh(n->nh.rnh_flabel) == nullptr);
	}
	KT_EXPECT_EQ(flabel_free(&v4[0]->nh), ENOENT);   // freed twice
	KT_EXPECT_EQ(fl_stats[FL_SPACE_L3].in_use, 0u);
}

KTEST(Flabel, FreedLabelsWaitFiveSecondsBeforeTheyComeBack)
{
	fabric(ZVF_INE_SERVER);
	static fake_nh store[21];
	fake_nh *n[21];
	for (int i = 0; i < 21; i++) {
		n[i] = &store[i];
		n[i]->set(RNH_UNICAST, INET);
		KT_ASSERT_EQ(n[i]->alloc(), 0);
	}
	uint32_t freed = n[4]->nh.rnh_flabel, freed2 = n[9]->nh.rnh_flabel;
	KT_ASSERT_EQ(flabel_free(&n[4]->nh), 0);
	KT_ASSERT_EQ(flabel_free(&n[9]->nh), 0);
	// Held down: a new page is taken instead.
	fake_nh soon(RNH_UNICAST, INET);
	KT_ASSERT_EQ(soon.alloc(), 0);
	KT_EXPECT_NE(page_of(soon.nh.rnh_flabel), page_of(freed));
	KT_ASSERT_EQ(flabel_free(&soon.nh), 0);
	pause("flabel", 6 * hz);
	// After the hold the part-free page comes back, at its lowest free entry.
	fake_nh later(RNH_UNICAST, INET), next(RNH_UNICAST, INET);
	KT_ASSERT_EQ(later.alloc(), 0);
	KT_ASSERT_EQ(next.alloc(), 0);
	KT_EXPECT_EQ(later.nh.rnh_flabel, freed);
	KT_EXPECT_EQ(next.nh.rnh_flabel, freed2);
	for (int i = 0; i < 21; i++)
		if (i != 4 && i != 9)
			flabel_free(&n[i]->nh);
	flabel_free(&later.nh);
	flabel_free(&next.nh);
}

KTEST(Flabel, NetworkNodeSpacesCarryTheirHighBits)
{
	fabric(ZVF_INE_NETWORK, 3);
	fake_nh lag(RNH_UNICAST, BRIDGE, 29);
	KT_ASSERT_EQ(lag.alloc(), 0);
	KT_EXPECT_EQ((lag.nh.rnh_flabel >> FLABEL_BLK_SHIFT) & 0xf, 4u);
	KT_EXPECT_TRUE(flabel_to_rnh(lag.nh.rnh_flabel) == &lag.nh);
	// Per-PFE: refused until the engine's table exists.
	fake_nh pfe(RNH_UNICAST, BRIDGE, 7, 9);
	KT_EXPECT_EQ(pfe.alloc(), EINVAL);
	KT_EXPECT_EQ(flabel_per_pfe_table_init(9), 0);
	KT_EXPECT_EQ(flabel_per_pfe_table_init(9), -1);
	KT_EXPECT_EQ(flabel_per_pfe_table_init(128), -1);
	KT_ASSERT_EQ(pfe.alloc(), 0);
	KT_EXPECT_EQ(pfe.nh.rnh_flabel >> FLABEL_PFE_SHIFT, 9u);
	KT_EXPECT_TRUE(flabel_to_rnh(pfe.nh.rnh_flabel) == &pfe.nh);
	KT_EXPECT_TRUE(flabel_to_rnh(pfe.nh.rnh_flabel | 0x80000000u) == nullptr);
	// IPv4 elsewhere: the Global space, stride 3 from page 8192.
	fake_nh g(RNH_UNICAST, INET), g2(RNH_UNICAST, INET);
	KT_ASSERT_EQ(g.alloc(), 0);
	KT_ASSERT_EQ(g2.alloc(), 0);
	KT_EXPECT_TRUE(page_of(g.nh.rnh_flabel) >= 8192 && page_of(g.nh.rnh_flabel) < 8208);
	KT_EXPECT_EQ(g2.nh.rnh_flabel - g.nh.rnh_flabel, 3u);
	// A change keeps the label on a fabric member.
	uint32_t l = 0;
	KT_EXPECT_EQ(flabel_change(&g.nh, &l), 0);
	KT_EXPECT_EQ(l, g.nh.rnh_flabel);
	fake_nh *all[] = { &lag, &pfe, &g, &g2 };
	for (fake_nh *n : all)
		KT_EXPECT_EQ(flabel_free(&n->nh), 0);
	zvf_ine_type = ZVF_INE_SERVER;
	zvf_ine_idx = 0;
}

KTEST(Flabel, OffTheFabricLabelsAreFixed)
{
	flabel_init_category(1);
	struct {
		uint8_t kind, af;
		uint16_t port;
		int error;
		uint32_t label;
	} cases[] = {
		{ RNH_UNICAST, INET, 3, 0, 5 },
		{ RNH_UNICAST, INET6, 3, 0, 5 },
		{ RNH_UNICAST, BRIDGE, 3, 0, 0x123 },   // the next hop's own index
		{ RNH_UNICAST, MPLS, 3, EINVAL, 0 },
		{ RNH_UNICAST, INET, 106, 0, 6 },        // no unicast sub next hop
		{ RNH_RESOLVE, INET6, 3, 0, 1 },
		{ RNH_RESOLVE, BRIDGE, 3, 0, 0 },
		{ RNH_INDR, INET, 3, 0, 0 },
		{ RNH_INDR, MPLS, 3, 0, 0 },
		{ RNH_INDR, INET6, 3, EINVAL, 0 },
		{ RNH_PLATFORM, INET, 3, 0, 3 },
		{ RNH_PLATFORM, INET6, 3, EINVAL, 0 },
		{ RNH_DISCARD, INET, 3, EINVAL, 0 },
		{ RNH_UNICAST, 99, 3, EINVAL, 0 },       // not a family of labels
	};
	for (const auto &c : cases) {
		fake_nh n(c.kind, c.af, c.port, 0, 0x123);
		uint32_t l = 0xdead;
		KT_EXPECT_EQ(flabel_alloc(&n.nh, &l), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(l, c.label);
	}
	// Off the fabric a label is a next-hop index.
	KT_EXPECT_TRUE(flabel_to_rnh(0x7fffff00u) == nullptr);
	// A change derives the label again.
	fake_nh u(RNH_UNICAST, INET);
	KT_ASSERT_EQ(u.alloc(), 0);
	uint32_t before = fl_debug_stats.change_ok, l = 0;
	KT_EXPECT_EQ(flabel_change(&u.nh, &l), 0);
	KT_EXPECT_EQ(l, 5u);
	KT_EXPECT_EQ(fl_debug_stats.change_ok, before + 1);
	KT_EXPECT_EQ(flabel_free(&u.nh), 0);
}

KTEST(Flabel, ReportsGoToTheConsole)
{
	fabric(ZVF_INE_SERVER);
	fake_nh n(RNH_UNICAST, INET);
	KT_ASSERT_EQ(n.alloc(), 0);
	KT_ASSERT_EQ(flabel_free(&n.nh), 0);
	u_int seq = msgbufp->write_seq;
	int one = 1, three = 3;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.pfe.zvf.flabel.stats", nullptr, nullptr, &one, sizeof(one),
	    nullptr, 0), 0);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.pfe.zvf.flabel.debug_log", nullptr, nullptr, &three,
	    sizeof(three), nullptr, 0), 0);
	static char got[16384];
	int len = 0, k;
	while (len < (int)sizeof(got) - 1 && (k = msgbuf_peekbytes(msgbufp, got + len, sizeof(got) - 1 - len, &seq)) > 0)
		len += k;
	got[len] = '\0';
	// Lines reach the message buffer each with its priority mark.
	KT_EXPECT_TRUE(strstr(got, "Flabel Statistics\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "L2:\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "L3:\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "Per-PFE:\n") == nullptr);   // a server node's spaces only
	KT_EXPECT_TRUE(strstr(got, "Num of Flabel free succeded       : 1\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "Total L3 Allocation requests            : ") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "Flabel debug info:\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "op = FREED flabel = ") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "op = ALLOCATED flabel = ") != nullptr);
}

// The Global space has a handful of pages: once every entry of every page is
// taken, allocation fails with nothing handed out twice and nothing beyond
// the space's pages; a label freed then comes back after its hold.
KTEST(Flabel, GlobalSpaceRunsOutAndRecovers)
{
	fabric(ZVF_INE_NETWORK, 0);
	constexpr int MAX = 15 * 21 + 5;
	static fake_nh store[MAX];
	int got = 0, error = 0;
	for (; got < MAX; got++) {
		store[got].set(RNH_UNICAST, INET, 3, 0, 0x1000 + got);
		if ((error = store[got].alloc()) != 0)
			break;
	}
	KT_EXPECT_NE(error, 0);
	KT_EXPECT_TRUE(got >= 14 * 21 && got <= 15 * 21);
	KT_EXPECT_EQ(got % 21, 0);
	KT_EXPECT_EQ(fl_stats[FL_SPACE_GLOBAL].in_use, (uint32_t)got);
	for (int i = 0; i < got; i++) {
		uint32_t l = store[i].nh.rnh_flabel;
		KT_EXPECT_TRUE(page_of(l) >= 8192 && page_of(l) < 8208);
		KT_EXPECT_EQ((l & FLABEL_OFFSET_MASK) % 3, 0u);
		KT_EXPECT_TRUE(flabel_to_rnh(l) == &store[i].nh);
		for (int j = 0; j < i; j++)
			KT_ASSERT_NE(store[j].nh.rnh_flabel, l);
	}
	// Still full: every further request fails the same way.
	fake_nh more(RNH_UNICAST, INET);
	KT_EXPECT_EQ(more.alloc(), error);
	uint32_t freed = store[7].nh.rnh_flabel;
	KT_ASSERT_EQ(flabel_free(&store[7].nh), 0);
	pause("flabel", 6 * hz);
	KT_ASSERT_EQ(more.alloc(), 0);
	KT_EXPECT_EQ(more.nh.rnh_flabel, freed);
	KT_EXPECT_EQ(flabel_free(&more.nh), 0);
	for (int i = 0; i < got; i++)
		if (i != 7)
			KT_EXPECT_EQ(flabel_free(&store[i].nh), 0);
	KT_EXPECT_EQ(fl_stats[FL_SPACE_GLOBAL].in_use, 0u);
	zvf_ine_type = ZVF_INE_SERVER;
}

// Keyed page lists: on a network node bridging next hops of one aggregate
// share pages, those of another aggregate (another ifd index) get their own,
// and labels of both map back.
KTEST(Flabel, KeyedPageListsKeepTheirOwnPages)
{
	fabric(ZVF_INE_NETWORK, 1);
	fake_nh a1(RNH_UNICAST, BRIDGE, 29), a2(RNH_UNICAST, BRIDGE, 29), b1(RNH_UNICAST, BRIDGE, 29);
	b1.ifd.ifd_index = 41;
	KT_ASSERT_EQ(a1.alloc(), 0);
	KT_ASSERT_EQ(b1.alloc(), 0);
	KT_ASSERT_EQ(a2.alloc(), 0);
	KT_EXPECT_EQ(page_of(a1.nh.rnh_flabel), page_of(a2.nh.rnh_flabel));
	KT_EXPECT_EQ(a2.nh.rnh_flabel - a1.nh.rnh_flabel, 2u);
	KT_EXPECT_NE(page_of(b1.nh.rnh_flabel), page_of(a1.nh.rnh_flabel));
	KT_EXPECT_EQ(fl_blk(b1.nh.rnh_flabel), 2u);
	KT_EXPECT_EQ(fl_blk(a1.nh.rnh_flabel), 2u);
	fake_nh *all[] = { &a1, &a2, &b1 };
	for (fake_nh *n : all)
		KT_EXPECT_TRUE(flabel_to_rnh(n->nh.rnh_flabel) == &n->nh);
	// Another node's block names no table here.
	KT_EXPECT_TRUE(flabel_to_rnh((a1.nh.rnh_flabel & ~(0xfu << FLABEL_BLK_SHIFT)) | 5u << FLABEL_BLK_SHIFT) ==
	    nullptr);
	for (fake_nh *n : all)
		KT_EXPECT_EQ(flabel_free(&n->nh), 0);
	// A node index past the block's range takes no Per-LAG label.
	fabric(ZVF_INE_NETWORK, 15);
	uint32_t invalid = fl_debug_stats.invalid;
	KT_EXPECT_EQ(a1.alloc(), EINVAL);
	KT_EXPECT_EQ(fl_debug_stats.invalid, invalid + 1);
	zvf_ine_type = ZVF_INE_SERVER;
	zvf_ine_idx = 0;
}

// Of two part-free pages the one freed first comes back first.
KTEST(Flabel, ThePageFreedFirstIsReusedFirst)
{
	fabric(ZVF_INE_SERVER);
	static fake_nh store[42];
	for (int i = 0; i < 42; i++) {
		store[i].set(RNH_UNICAST, INET);
		KT_ASSERT_EQ(store[i].alloc(), 0);
	}
	KT_ASSERT_NE(page_of(store[0].nh.rnh_flabel), page_of(store[41].nh.rnh_flabel));
	uint32_t first = store[30].nh.rnh_flabel, second = store[3].nh.rnh_flabel;
	KT_ASSERT_EQ(flabel_free(&store[30].nh), 0);
	KT_ASSERT_EQ(flabel_free(&store[3].nh), 0);
	pause("flabel", 6 * hz);
	fake_nh x(RNH_UNICAST, INET), y(RNH_UNICAST, INET);
	KT_ASSERT_EQ(x.alloc(), 0);
	KT_ASSERT_EQ(y.alloc(), 0);
	KT_EXPECT_EQ(x.nh.rnh_flabel, first);
	KT_EXPECT_EQ(y.nh.rnh_flabel, second);
	for (int i = 0; i < 42; i++)
		if (i != 3 && i != 30)
			KT_EXPECT_EQ(flabel_free(&store[i].nh), 0);
	KT_EXPECT_EQ(flabel_free(&x.nh), 0);
	KT_EXPECT_EQ(flabel_free(&y.nh), 0);
}

// The debug log ends with the rewrite map, an entry a line.
KTEST(Flabel, DebugLogPrintsTheRewriteMap)
{
	struct fl_rw_map_ent e = {};
	e.id_type = 2;
	e.id = 40;
	e.rw[0] = 0xa;
	e.rw[1] = 0x1b;
	e.rw_len = 2;
	e.label = 0x1040;
	e.ref = 3;
	struct fl_rw_map_ent none = {};
	none.label = 0x2080;
	KT_ASSERT_TRUE(fl_rw_map_root == nullptr);
	auto cmp = [](const void *k, const struct hbt_node *n) -> int {
		uint32_t a = reinterpret_cast<const fl_rw_map_ent *>(k)->label;
		uint32_t b = reinterpret_cast<const fl_rw_map_ent *>(n)->label;
		return a < b ? -1 : a > b;
	};
	KT_ASSERT_TRUE(hbt_insert(&fl_rw_map_root, &e.node, cmp));
	KT_ASSERT_TRUE(hbt_insert(&fl_rw_map_root, &none.node, cmp));
	u_int seq = msgbufp->write_seq;
	int one = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.pfe.zvf.flabel.debug_log", nullptr, nullptr, &one, sizeof(one),
	    nullptr, 0), 0);
	fl_rw_map_root = nullptr;
	static char got[4096];
	int len = 0, k;
	while (len < (int)sizeof(got) - 1 && (k = msgbuf_peekbytes(msgbufp, got + len, sizeof(got) - 1 - len, &seq)) > 0)
		len += k;
	got[len] = '\0';
	KT_EXPECT_TRUE(strstr(got, "id type=2(IFD idx): id=40,rw=[a:1b:],fl=1040,ref=3\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "[0],fl=2080,ref=0\n") != nullptr);
}

// This board has no product-category node: the allocator cannot tell its
// role and stops the system rather than guess.
KTEST_BOOT(Flabel, NoProductCategoryStopsTheSystem,
    { nullptr, {}, "Assertion FALSE failed*", 0, "Couldn't find ZVF product category" })
{
	flabel_init();
}
