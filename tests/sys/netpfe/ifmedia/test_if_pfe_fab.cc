// Fabric bundles: the remote-chassis record of item 202 is kept and
// reported in the device's information of a fab bundle. (Its change
// records need the bundle's ifstate, which only the board's kernel gives
// it: tests/e2e/test_fab_fesim.cc.)
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_fab.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

// The offset of an item in a TLV area, or -1.
static int fab_test_find(const uint8_t *a, uint32_t n, uint16_t type);

namespace fab_test {

struct fab_rig {
	ifreqtest::ctx_fixture f;
	struct ifd_t *fab = nullptr;
	const char *name;
	int error = 0;
	fab_rig(const char *n, uint16_t porttype) : name(n)
	{
		uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x40 };
		struct ifd_req r = f.dev(n);
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = porttype;
		a.lladdr = sdl;
		r.attrs = &a;
		error = ifd_request(IFR_ADD, &r, &fab);
	}
	~fab_rig()
	{
		if (fab != nullptr) {
			struct ifd_req r = f.dev(name);
			ifd_request(IFR_DELETE, &r, &fab);
		}
	}
	int item(const uint8_t (&v)[8])
	{
		struct if_info_item it = {};
		it.type = FAB_ITEM_REMOTE_CHASSIS;
		it.data = v;
		it.rec_len = sizeof(v);
		return fab->ifd_pfe->driver->ifdconfig_tlv(FAB_ITEM_REMOTE_CHASSIS, fab, nullptr, &it);
	}
	// The device's information as its report carries it.
	uint8_t area[1024] = {};
	uint32_t area_len = 0;
	const uint8_t *devinfo()
	{
		int n = fab->ifd_devinfo(fab, nullptr);
		area_len = n > 0 && (uint32_t)n <= sizeof(area) ? (uint32_t)n : 0;
		memset(area, 0, sizeof(area));
		struct ifd_devinfo_req req = { IFD_DEVINFO_TLV, area, area_len, nullptr, nullptr };
		KT_EXPECT_EQ(fab->ifd_devinfo(fab, &req), 0);
		return area;
	}
	// The offset of an item in the information, or -1.
	int find_item(uint16_t type)
	{
		devinfo();
		return fab_test_find(area, area_len, type);
	}
};

} // namespace fab_test

static int fab_test_find(const uint8_t *a, uint32_t n, uint16_t type)
{
	for (size_t at = 0; at + 4 <= n;) {
		uint16_t t, l;
		memcpy(&t, &a[at], 2);
		memcpy(&l, &a[at + 2], 2);
		if (l < 4)
			break;
		if (t == type)
			return (int)at;
		at += (l + 3u) & ~3u;
	}
	return -1;
}

using namespace fab_test;

KTEST(IfPfeFab, RemoteChassisRecordAndItsChanges)
{
	fab_rig r("fab0", 104);
	KT_ASSERT_EQ(r.error, 0);
	const uint8_t zero[8] = {}, one[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	KT_EXPECT_EQ(r.item(zero), 0);
	KT_EXPECT_EQ(memcmp(if_pfe_fab_remote_chassis(r.fab), zero, 8), 0);
	KT_EXPECT_EQ(r.item(one), 0);
	KT_EXPECT_EQ(memcmp(if_pfe_fab_remote_chassis(r.fab), one, 8), 0);
	int at = r.find_item(FAB_ITEM_REMOTE_CHASSIS);
	const uint8_t *a = r.area;
	KT_ASSERT_TRUE(at >= 0);
	uint16_t len;
	memcpy(&len, &a[(size_t)at + 2], 2);
	KT_EXPECT_EQ(len, 12);
	KT_EXPECT_EQ(memcmp(&a[(size_t)at + 4], one, 8), 0);
}

// An swfab bundle keeps the record but leaves it out of its information.
KTEST(IfPfeFab, SwitchFabricKeepsItUnreported)
{
	fab_rig r("swfab0", 162);
	KT_ASSERT_EQ(r.error, 0);
	const uint8_t v[8] = { 9, 9, 9, 9, 9, 9, 9, 9 };
	KT_EXPECT_EQ(r.item(v), 0);
	KT_EXPECT_EQ(memcmp(if_pfe_fab_remote_chassis(r.fab), v, 8), 0);
	KT_EXPECT_EQ(r.find_item(FAB_ITEM_REMOTE_CHASSIS), -1);
}

// A plain bundle has no record and takes no item 202.
KTEST(IfPfeFab, PlainBundlesHaveNone)
{
	fab_rig r("ae0", 29);
	KT_ASSERT_EQ(r.error, 0);
	KT_EXPECT_TRUE(if_pfe_fab_remote_chassis(r.fab) == nullptr);
	const uint8_t v[8] = { 1 };
	KT_EXPECT_EQ(r.item(v), 0);
	KT_EXPECT_EQ(r.find_item(FAB_ITEM_REMOTE_CHASSIS), -1);
}
