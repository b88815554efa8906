// The boards' fixed stacking facts, by routing-engine type: port groups,
// global device numbers, egress filters, device maps and the management
// ports outside the TTP path.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/platform_hooks.h"
#include "sys/netdevrt/kchassis_platform.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

// The board facts a case sets, put back after it.
struct board {
	uint32_t re, pm;
	int lc, nw, slot, vc;
	board(uint32_t re_type, uint32_t product = 0, int nw_modules = 0, int lc_slot = 0)
	    : re(qzv_re_type), pm(qzv_product_type), lc(kchassis_lc_slot_id), nw(kchassis_zre_nw_modules),
	      slot(qzv_re_slotid), vc(qzv_vc_enabled)
	{
		qzv_re_type = re_type;
		qzv_product_type = product;
		kchassis_zre_nw_modules = nw_modules;
		kchassis_lc_slot_id = lc_slot;
	}
	~board()
	{
		qzv_re_type = re;
		qzv_product_type = pm;
		kchassis_lc_slot_id = lc;
		kchassis_zre_nw_modules = nw;
		qzv_re_slotid = slot;
		qzv_vc_enabled = vc;
	}
};

} // namespace

KTEST(KchassisPlatform, PortGroupsByBoard)
{
	struct {
		uint32_t re, pm;
		int nw, lc;
		uint32_t groups, devices;
		bool table;
	} cases[] = {
		{ 0, 0, 0, 0, 1, 1, true },     { 33, 0, 0, 0, 0, 1, true },   { 35, 0, 0, 0, 2, 2, true },
		{ 36, 0, 0, 0, 4, 2, true },    { 113, 0, 0, 0, 6, 3, true },  { 41, 0, 0, 0, 1, 1, true },
		{ 41, 140, 0, 0, 0, 1, false }, { 80, 0, 3, 0, 9, 1, true },   { 80, 0, 1, 0, 5, 1, true },
		{ 90, 0, 0, 0, 17, 1, true },   { 91, 0, 0, 4, 2, 2, true },   { 159, 0, 0, 0, 2, 2, true },
		{ 118, 0, 0, 0, 2, 2, true },   { 31, 0, 0, 0, 0, 1, false },
	};
	for (auto &c : cases) {
		board b(c.re, c.pm, c.nw, c.lc);
		const struct kchassis_port_group *g = nullptr;
		uint32_t n = 99, d = 99;
		KT_EXPECT_EQ(kchassis_extract_platform_info(&g, &n, &d), 0);
		KT_EXPECT_EQ(n, c.groups);
		KT_EXPECT_EQ(d, c.devices);
		KT_EXPECT_EQ(g != nullptr, c.table);
	}
	// The control board's first group: trunk 1 of four ports.
	board b(90);
	const struct kchassis_port_group *g;
	uint32_t n, d;
	kchassis_extract_platform_info(&g, &n, &d);
	KT_EXPECT_EQ(g[0].route.port_count, 4);
	KT_EXPECT_EQ(g[0].route.ports[3].port_num, 58u);
	KT_EXPECT_EQ(g[16].route.ports[0].port_num, 4u);
}

KTEST(KchassisPlatform, ReservedTrunksAndGlobalDevices)
{
	{
		board b(36);
		KT_EXPECT_EQ(kchassis_is_reserved_vcp_trunk(0, 1), 1);
		KT_EXPECT_EQ(kchassis_is_reserved_vcp_trunk(0, 3), 0);
		KT_EXPECT_EQ(kchassis_is_reserved_vcp_trunk(0, -1), 0);
		KT_EXPECT_EQ(kchassis_get_global_device_id(2, 1), 7u);
	}
	board b(91);
	KT_EXPECT_EQ(kchassis_get_global_device_id(2, 1), 3u);
}

KTEST(KchassisPlatform, EgressFiltersAndDeviceMaps)
{
	const struct kchassis_egress_filter_entry *e = nullptr;
	uint8_t n = 0;
	{
		board b(90);
		KT_ASSERT_EQ(kchassis_extract_egress_filter_table(&e, &n), 0);
		KT_EXPECT_EQ(n, 20);
		KT_EXPECT_EQ(e[8].mask_lo, 0x04000001u);
		KT_EXPECT_EQ(e[8].mask_hi, 0x00010400u);
		KT_EXPECT_EQ(e[9].mask_lo | e[9].mask_hi, 0u);
		KT_EXPECT_EQ(e[12].mask_lo & e[12].mask_hi, 0xffffffffu);
		const struct kchassis_devmap_entry *m = nullptr;
		uint32_t mn = 0;
		KT_ASSERT_EQ(kchassis_extract_platform_devmap(&m, &mn), 0);
		KT_EXPECT_EQ(mn, 20u);
		KT_EXPECT_TRUE(m[0].kind == 0 && m[0].target == 52 && m[0].reserved == 0xff);
		KT_EXPECT_TRUE(m[9].kind == 1 && m[9].target == 2);
		KT_EXPECT_TRUE(m[19].kind == 0 && m[19].target == 4);
	}
	{
		board b(92);
		KT_ASSERT_EQ(kchassis_extract_egress_filter_table(&e, &n), 0);
		KT_EXPECT_EQ(n, 40);
		KT_EXPECT_TRUE(e[39].device == 1 && e[39].port == 19 && e[39].mask_lo == 0x00ffffffu && e[39].mask_hi == 0);
		const struct kchassis_devmap_entry *m = nullptr;
		uint32_t mn = 0;
		KT_ASSERT_EQ(kchassis_extract_platform_devmap(&m, &mn), 0);
		KT_EXPECT_TRUE(mn == 40 && m[20].device == 1 && m[20].kind == 1 && m[20].target == 1);
	}
	{
		board b(36);
		e = nullptr;
		n = 7;
		KT_EXPECT_EQ(kchassis_extract_egress_filter_table(&e, &n), -1);
		KT_EXPECT_TRUE(e == nullptr && n == 7);   // left as they were
		const struct kchassis_devmap_entry *m = nullptr;
		uint32_t mn = 5;
		KT_EXPECT_EQ(kchassis_extract_platform_devmap(&m, &mn), 1);
		KT_EXPECT_TRUE(m == nullptr && mn == 0);
	}
	struct {
		int kind;
		uint8_t count;
		uint32_t first_port;
	} mods[] = { { 0, 4, 8 }, { 1, 2, 10 }, { 2, 2, 8 } };
	for (auto &c : mods) {
		e = nullptr;
		n = 0;
		KT_EXPECT_EQ(kchassis_extract_egress_filter_modify_entry(&e, &n, c.kind), 0);
		KT_EXPECT_EQ(n, c.count);
		KT_EXPECT_TRUE(e != nullptr && e[0].port == c.first_port);
	}
	e = nullptr;
	n = 3;
	kchassis_extract_egress_filter_modify_entry(&e, &n, 3);
	KT_EXPECT_TRUE(e == nullptr && n == 3);
}

KTEST(KchassisPlatform, ManagementPortsOutsideTtp)
{
	const struct kchassis_nonttp_port *t = nullptr;
	{
		board b(80, 0, 1);
		KT_EXPECT_EQ(kchassis_extract_nonttp_ports(&t), 5);
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_real_ifd("em12") == nullptr);
		const struct kchassis_nonttp_port *p = kchassis_get_nonttp_from_real_ifd("em3");
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_TRUE(p->module == 1 && p->slot == 0);
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_picport(1, 3) == &t[4]);
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_picport(2, 0) == nullptr);
	}
	{
		board b(80, 0, 2);
		KT_EXPECT_EQ(kchassis_extract_nonttp_ports(&t), 9);
		KT_EXPECT_TRUE(t[5].unit == 7 && t[5].module == 2);
	}
	{
		board b(41);
		qzv_re_slotid = 1;
		KT_EXPECT_EQ(kchassis_extract_nonttp_ports(&t), 1);
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_picport(0, 1) == t);   // 255: this engine's own slot
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_picport(0, 255) == nullptr);
		KT_EXPECT_TRUE(kchassis_get_nonttp_from_real_ifd("me0") == t);
	}
	{
		board b(41, 140);
		t = nullptr;
		KT_EXPECT_EQ(kchassis_extract_nonttp_ports(&t), 0);
		KT_EXPECT_TRUE(t == nullptr);
	}
	board b(36);
	KT_EXPECT_EQ(kchassis_extract_nonttp_ports(&t), 0);
	KT_EXPECT_TRUE(kchassis_get_nonttp_from_real_ifd("em0") == nullptr);
}

KTEST(KchassisPlatform, DefaultRoutesOfAnUnstackedLineCard)
{
	const struct kchassis_devrt_entry *e = nullptr;
	uint32_t n = 0;
	{
		board b(90);
		qzv_vc_enabled = 0;
		KT_EXPECT_EQ(kchassis_extract_devrt_entries(&e, &n), 0);
		KT_ASSERT_EQ(n, 2u);
		KT_EXPECT_EQ(e[0].info.member_mode, 1);
		KT_EXPECT_TRUE(e[1].key.remote_id == 255 && e[1].info.is_marker == 1);
		qzv_vc_enabled = 1;
		KT_EXPECT_EQ(kchassis_extract_devrt_entries(&e, &n), 0);
		KT_EXPECT_TRUE(e == nullptr && n == 0);
	}
}
