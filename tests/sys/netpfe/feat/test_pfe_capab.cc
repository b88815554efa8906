// The engines' unit-index capabilities as kernel blobs (major type 38):
// one engine's table (minor 0) made at the blob's add, clamped to the
// largest an engine may keep, and removed at its delete; the common table
// (minor 1) grown at its add and left at its delete; changes refused.
#include "schema/gencfg.h"
#include "schema/opaque.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/feat/pfe_capab.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"

namespace {

constexpr uint32_t LARGEST = IFL_IDX_DEFAULT_WIDTH;   // 2 to the 14th

// A manager whose engines keep their own tables of at most LARGEST.
struct ifl_idx_mgr_t *own_manager(bool engine_local)
{
	if_platform()->engine_local_ifl = engine_local ? 1 : 0;
	itable_params p = { 1, 16, 0, 1, 0 };
	itable_params q = { 0, 0, 0, 1, 0 };
	ifl_idx_mgr = ifl_index_mgr_init(0x20000, LARGEST, itable32_create(&p), itable32_create(&q), 16);
	return ifl_idx_mgr;
}

struct blob {
	gencfg_msg_rec m = {};
	uint8_t key[2];
	uint8_t data[64];
	blob(uint16_t pfe_id)
	{
		m.gm_major = GENCFG_MAJOR_KERNEL;
		m.gm_flags = GENCFG_F_KEYED;
		memcpy(key, &pfe_id, 2);
		m.gm_key.ptr.set(key);
		m.gm_key.len = 2;
	}
	blob &capab(uint8_t slot, uint8_t num, uint32_t width)
	{
		pfe_capab_data_rec r = { slot, num, 0, width };
		pfe_capab_data_map map = {};
		map.flags0 = 0xf;
		m.gm_blob.len = tlv_encode_pfe_capab_data_0(&r, &map, data, sizeof(data));
		m.gm_blob.ptr.set(data);
		return *this;
	}
	blob &common(uint32_t width)
	{
		chassis_capab_data_rec r = { width };
		chassis_capab_data_map map = {};
		map.flags0 = 0x1;
		m.gm_blob.len = tlv_encode_chassis_capab_data_0(&r, &map, data, sizeof(data));
		m.gm_blob.ptr.set(data);
		return *this;
	}
};

uint32_t table_of(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id)
{
	for (struct pfe_map_t *p = mgr->pfe_maps; p != nullptr; p = p->next)
		if (p->pfe_id == pfe_id)
			return p->map->size;
	return 0;
}

} // namespace

KTEST(PfeCapab, AnEnginesTableIsMadeClampedAndRemoved)
{
	struct ifl_idx_mgr_t *mgr = own_manager(true);
	KT_ASSERT_TRUE(mgr != nullptr);
	blob b(0x01);
	KT_ASSERT_TRUE(b.capab(3, 0, 14).m.gm_blob.len != 0);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &b.m, 0), 0);
	KT_EXPECT_EQ(table_of(mgr, 0x01), 16384u);
	// Fifteen bits is more than an engine may keep: clamped.
	blob c(0x02);
	c.capab(4, 0, 15);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &c.m, 0), 0);
	KT_EXPECT_EQ(table_of(mgr, 0x02), LARGEST);
	// A width no table could have is clamped too, not shifted past 32 bits.
	blob d(0x03);
	d.capab(5, 0, 40);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &d.m, 0), 0);
	KT_EXPECT_EQ(table_of(mgr, 0x03), LARGEST);
	// Changes are refused and change nothing.
	b.capab(3, 0, 15);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_CHANGE, &b.m, 0), EOPNOTSUPP);
	KT_EXPECT_EQ(table_of(mgr, 0x01), 16384u);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_DELETE, &b.m, 0), 0);
	KT_EXPECT_EQ(table_of(mgr, 0x01), 0u);
	// A blob without data, and one without the engine's id.
	blob bad(0x04);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &bad.m, 0), EINVAL);
	blob nokey(0x05);
	nokey.capab(7, 0, 14);
	nokey.m.gm_flags = 0;
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &nokey.m, 0), -1);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, nullptr, 0), -1);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_GET, &c.m, 0), EINVAL);
}

KTEST(PfeCapab, TheCommonTableGrowsAndStays)
{
	struct ifl_idx_mgr_t *mgr = own_manager(true);
	KT_ASSERT_TRUE(mgr != nullptr && mgr->all_pfe_map != nullptr);
	blob b(0);
	b.common(16);
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_ADD, &b.m, 1), 0);
	KT_EXPECT_EQ(mgr->all_pfe_map->size, 65536u);
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_DELETE, &b.m, 1), 0);
	KT_EXPECT_EQ(mgr->all_pfe_map->size, 65536u);
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_CHANGE, &b.m, 1), EOPNOTSUPP);
	b.common(15);   // smaller than it is: the manager refuses on a master
	if_platform()->master = 1;
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_ADD, &b.m, 1), EINVAL);
	b.common(32);
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_ADD, &b.m, 1), EINVAL);
	KT_EXPECT_EQ(mgr->all_pfe_map->size, 65536u);
}

KTEST(PfeCapab, WithoutEngineTablesEveryBlobIsAccepted)
{
	struct ifl_idx_mgr_t *mgr = own_manager(false);
	KT_ASSERT_TRUE(mgr != nullptr);
	blob b(0x01);
	b.capab(3, 0, 14);
	KT_EXPECT_EQ(kern_gencfg_pfe_capab_handler(RTM_ADD, &b.m, 0), 0);
	KT_EXPECT_EQ(table_of(mgr, 0x01), 0u);
	blob c(0);
	c.common(15);
	KT_EXPECT_EQ(kern_gencfg_adj_all_pfe_map_handler(RTM_ADD, &c.m, 1), 0);
}
