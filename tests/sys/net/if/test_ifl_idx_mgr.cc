// Logical-unit index manager: indexes from the unit table's ranges, and
// engine-local and global indexes where forwarding engines keep their own
// unit tables.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

using namespace iftest;

namespace {

constexpr uint32_t MAXIDX = 0x10000;
constexpr uint32_t W = 0x4000;
constexpr uint32_t NRES = 1, NPRIV = 16;
constexpr uint32_t PUB = NRES + NPRIV;   // first public index, and res_glb_base

struct fixture {
	struct itable32 *store, *refs;
	struct ifl_idx_mgr_t *mgr;
	struct ifd_t *dev[3];    // on FPC slots 1 and 2, and a routing-engine device
};

fixture make(bool engine_local)
{
	if_platform()->engine_local_ifl = engine_local ? 1 : 0;
	fixture f = {};
	itable_params p = { NRES, NPRIV, 0, 1, 0 };
	f.store = itable32_create(&p);
	itable_params q = { 0, 0, 0, 1, 0 };
	f.refs = itable32_create(&q);
	f.mgr = ifl_index_mgr_init(MAXIDX, W, f.store, f.refs, 16);
	f.dev[0] = new_ifd("ge-1/0/0", 0, 1);
	f.dev[1] = new_ifd("ge-2/0/0", 0, 2);
	f.dev[2] = new_ifd("lt-0/0/0", 67, 255);
	return f;
}

struct ifl_t *unit_on(struct ifd_t *d, uint32_t n)
{
	struct ifl_t *l = new_ifl(n);
	l->ifl_dev = d;
	return l;
}

} // namespace

// Without engine-local indexes, units number from the table's ranges, and
// an index still named by an interface list is never handed out.
KTEST(IflIdxMgr, RangesWithoutEngineLocal)
{
	fixture f = make(false);
	KT_ASSERT_TRUE(f.mgr != nullptr);
	KT_EXPECT_EQ(f.mgr->pfe_local_indices, 0);
	struct ifl_t *pub = unit_on(f.dev[0], 0), *priv = unit_on(f.dev[0], 1);
	priv->ifl_kflags = IFL_KF_PRIVATE;
	uint32_t a, b, c;
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, pub, IFL_PFE_ID_UNKNOWN, &a, 0), 0);
	KT_EXPECT_EQ(a, PUB);
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, priv, IFL_PFE_ID_UNKNOWN, &b, 0), 0);
	KT_EXPECT_GE(b, NRES);
	KT_EXPECT_LT(b, PUB);
	uint32_t named = PUB + 1;
	KT_ASSERT_EQ(itable32_reference_dep(f.refs, &named), 0);
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, pub, IFL_PFE_ID_UNKNOWN, &c, 0), 0);
	KT_EXPECT_EQ(c, PUB + 2);
	KT_EXPECT_EQ(f.mgr->global_count, 3);
	// A known index already present: EEXIST, the entry untouched.
	struct ifl_t *other = unit_on(f.dev[1], 9);
	KT_EXPECT_EQ(ifl_index_insert(f.mgr, other, IFL_PFE_ID_UNKNOWN, a, 0), EEXIST);
	KT_EXPECT_EQ(itable32_lookup(f.store, &a), pub);
	ifl_index_free(f.mgr, IFL_PFE_ID_UNKNOWN, a, 0);
	KT_EXPECT_EQ(itable32_lookup(f.store, &a), nullptr);
	KT_EXPECT_EQ(f.mgr->global_count, 2);
}

// Local indexes: unique low parts on one engine, shared low parts across
// engines; global ones below W with their low part taken everywhere.
KTEST(IflIdxMgr, LocalAndGlobalLowParts)
{
	fixture f = make(true);
	KT_ASSERT_TRUE(f.mgr != nullptr);
	KT_EXPECT_EQ(f.mgr->pfe_local_indices, 1);
	KT_EXPECT_EQ(f.mgr->res_glb_base, PUB);
	KT_ASSERT_EQ(ifl_index_pfe_init(f.mgr, 256, W), 0);
	KT_ASSERT_EQ(ifl_index_pfe_init(f.mgr, 512, W), 0);

	uint32_t g;
	struct ifl_t *gu = unit_on(f.dev[2], 0);
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, gu, IFL_PFE_ID_UNKNOWN, &g, 1), 0);
	KT_EXPECT_LT(g, W);

	constexpr int N = 40;
	uint32_t idx[2][N];
	for (int e = 0; e < 2; e++)
		for (int i = 0; i < N; i++)
			KT_ASSERT_EQ(ifl_index_alloc(f.mgr, unit_on(f.dev[e], (uint32_t)i),
			    IFL_PFE_ID_UNKNOWN, &idx[e][i], 0), 0);
	KT_EXPECT_EQ(f.mgr->local_count, 2 * N);
	bool shared = false;
	for (int e = 0; e < 2; e++) {
		for (int i = 0; i < N; i++) {
			uint32_t lo = idx[e][i] & (W - 1);
			KT_EXPECT_NE(lo, g);
			KT_EXPECT_FALSE(lo >= PUB && lo < PUB + num_res_glb_indices);
			for (int j = 0; j < i; j++)
				KT_EXPECT_NE(lo, idx[e][j] & (W - 1));
			for (int j = 0; j < N; j++)
				shared |= lo == (idx[1 - e][j] & (W - 1));
			for (int j = 0; j < N; j++)
				KT_EXPECT_TRUE(e == 0 || idx[e][i] != idx[0][j]);
		}
	}
	KT_EXPECT_TRUE(shared);
	// Every engine's map holds the global low part.
	for (struct pfe_map_t *p = f.mgr->pfe_maps; p; p = p->next)
		KT_EXPECT_EQ(is_ibitmap_set(p->map, g), 1);
	// A unit on an engine with no map takes a global index.
	struct ifd_t *far = new_ifd("ge-5/0/0", 0, 5);
	uint32_t x;
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, unit_on(far, 0), IFL_PFE_ID_UNKNOWN, &x, 0), 0);
	KT_EXPECT_LT(x, W);

	// Freeing a local index gives its low part back on that engine only
	// once no other local index uses it.
	uint32_t lo0 = idx[0][0] & (W - 1);
	ifl_index_free(f.mgr, 256, idx[0][0], 0);
	struct pfe_map_t *m256 = static_cast<struct pfe_map_t *>(ift_lookup(&f.mgr->pfe_table, 256));
	KT_ASSERT_TRUE(m256 != nullptr);
	KT_EXPECT_EQ(is_ibitmap_set(m256->map, lo0), 0);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->global_map, idx[0][0]), 0);
	KT_EXPECT_EQ(f.mgr->local_count, 2 * N - 1);
}

// When window 0 has no free low part, the reserved global slots are
// released one per failed allocation, then the manager gives up.
KTEST(IflIdxMgr, GlobalReserveFallback)
{
	fixture f = make(true);
	KT_ASSERT_TRUE(f.mgr != nullptr);
	struct ifl_t *u = unit_on(f.dev[2], 0);
	uint32_t idx, n = 0;
	int err;
	while ((err = ifl_index_alloc(f.mgr, u, IFL_PFE_ID_UNKNOWN, &idx, 1)) == 0) {
		KT_ASSERT_TRUE(idx < W);
		n++;
	}
	KT_EXPECT_EQ(err, ENOMEM);
	KT_EXPECT_EQ(n, W - PUB);    // every public low part, reserved ones included
	KT_EXPECT_EQ(f.mgr->global_count, (int32_t)n);
	// A freed reserved low part goes back to the reserve.
	uint32_t r = PUB + 3;
	ifl_index_free(f.mgr, IFL_PFE_ID_UNKNOWN, r, 1);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->all_pfe_map, r), 1);
	KT_EXPECT_EQ(ifl_index_alloc(f.mgr, u, IFL_PFE_ID_UNKNOWN, &idx, 1), 0);
	KT_EXPECT_EQ(idx, r);
}

// Engine maps: the same size again changes nothing, a smaller one is
// refused, a larger one grows the map; unknown engines cannot be deleted.
KTEST(IflIdxMgr, EngineMaps)
{
	fixture f = make(true);
	KT_ASSERT_EQ(ifl_index_pfe_init(f.mgr, 256, W), 0);
	KT_EXPECT_EQ(ifl_index_pfe_init(f.mgr, 256, W), 0);
	KT_EXPECT_EQ(ifl_index_pfe_init(f.mgr, 256, W * 2), 0);
	KT_EXPECT_EQ(f.mgr->pfe_maps->map->size, W * 2);
	KT_EXPECT_EQ(ifl_index_pfe_init(f.mgr, 256, W), EINVAL);
	KT_EXPECT_EQ(ifl_index_pfe_delete(f.mgr, 768), ENOENT);
	KT_EXPECT_EQ(ifl_index_pfe_delete(f.mgr, 256), 0);
	KT_EXPECT_EQ(f.mgr->pfe_maps, nullptr);
	// The all-engine width grows, and never shrinks on the master.
	KT_EXPECT_EQ(ifl_index_adj_all_pfe_map(f.mgr, W * 2), 0);
	KT_EXPECT_EQ(f.mgr->all_pfe_map->size, W * 2);
	qzv_kernel_caps[QZV_CAP_MASTER] = 1;
	KT_EXPECT_EQ(ifl_index_adj_all_pfe_map(f.mgr, W), EINVAL);
	qzv_kernel_caps[QZV_CAP_MASTER] = 0;
	KT_EXPECT_EQ(ifl_index_adj_all_pfe_map(f.mgr, W), 0);
	KT_EXPECT_EQ(f.mgr->all_pfe_map->size, W * 2);
}

// A local index freed after its engine's map went: counted, and still
// freed in the global map. One still named by an interface list stays.
KTEST(IflIdxMgr, LateFreesAndNamedIndexes)
{
	fixture f = make(true);
	KT_ASSERT_EQ(ifl_index_pfe_init(f.mgr, 256, W), 0);
	uint32_t a, b;
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, unit_on(f.dev[0], 0), IFL_PFE_ID_UNKNOWN, &a, 0), 0);
	KT_ASSERT_EQ(ifl_index_alloc(f.mgr, unit_on(f.dev[0], 1), IFL_PFE_ID_UNKNOWN, &b, 0), 0);
	KT_ASSERT_EQ(ifl_index_pfe_delete(f.mgr, 256), 0);
	ifl_index_free(f.mgr, 256, a, 0);
	KT_EXPECT_EQ(f.mgr->late_local_frees, 1);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->global_map, a), 0);

	KT_ASSERT_EQ(itable32_reference_dep(f.refs, &b), 0);
	ifl_index_free(f.mgr, 256, b, 0);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->global_map, b), 1);
	KT_EXPECT_EQ(itable32_lookup(f.store, &b), nullptr);
}

// A replicated index enters as global when its engine has no map, and as
// local when it has.
KTEST(IflIdxMgr, InsertKnownIndexes)
{
	fixture f = make(true);
	KT_ASSERT_EQ(ifl_index_pfe_init(f.mgr, 256, W), 0);
	struct ifl_t *l = unit_on(f.dev[0], 0), *g = unit_on(f.dev[1], 0);
	uint32_t li = 3 * W + 700, gi = 900;
	KT_ASSERT_EQ(ifl_index_insert(f.mgr, l, IFL_PFE_ID_UNKNOWN, li, 0), 0);
	KT_EXPECT_EQ(f.mgr->local_count, 1);
	KT_ASSERT_EQ(ifl_index_insert(f.mgr, g, IFL_PFE_ID_UNKNOWN, gi, 0), 0);
	KT_EXPECT_EQ(f.mgr->global_count, 1);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->pfe_maps->map, 900), 1);
	KT_EXPECT_EQ(is_ibitmap_set(f.mgr->pfe_maps->map, 700), 1);
	KT_EXPECT_EQ(ifl_index_insert(f.mgr, g, IFL_PFE_ID_UNKNOWN, li, 0), EEXIST);
	// A reserved low part entered from outside is marked as handed out.
	KT_ASSERT_EQ(ifl_index_insert(f.mgr, g, IFL_PFE_ID_UNKNOWN, PUB + 1, 1), 0);
	KT_EXPECT_TRUE(f.mgr->res_glb_used[0] & 0x2);
}

// The engine of a unit: its PIC's FPC, else its media slot, else (on a
// tunnel-like port) the engine of the unit below.
KTEST(IflIdxMgr, EngineOfUnit)
{
	fixture f = make(false);
	uint16_t id = 0;
	KT_EXPECT_EQ(get_pfe_id_from_ifl(unit_on(f.dev[1], 0), &id), 0);
	KT_EXPECT_EQ(id, 512);
	struct pic p = {};
	p.fpc = 7;
	struct ifd_t *withpic = new_ifd("xe-7/0/0", 0, 1);
	withpic->ifd_pic = &p;
	KT_EXPECT_EQ(get_pfe_id_from_ifl(unit_on(withpic, 0), &id), 0);
	KT_EXPECT_EQ(id, 7 * 256);

	struct ifd_t *phys = new_ifd("ge-3/0/0", 0, 3);
	KT_ASSERT_EQ(ifd_attach(phys), 0);
	struct ifl_t *below = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(phys, below, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct ifl_t *tun = unit_on(f.dev[2], 0);
	KT_EXPECT_EQ(get_pfe_id_from_ifl(tun, &id), -1);
	tun->ifl_under = below->ifl_index;
	KT_EXPECT_EQ(get_pfe_id_from_ifl(tun, &id), 0);
	KT_EXPECT_EQ(id, 3 * 256);
	struct ifl_t orphan = {};
	KT_EXPECT_EQ(get_pfe_id_from_ifl(&orphan, &id), -1);
}
