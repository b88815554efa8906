// The ISO family on a VLAN device's unit: the Ethernet family hook hands
// it to the VLAN configuration, which installs the VLAN table (its own
// link-address slot, the Ethernet neighbours, rewrites and outputs); each
// unit walks only its own neighbours, and a family's delete takes them
// and leaves another unit's.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netiso/iso_var.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netiso/iso_ether_fixture.h"

namespace {

int add_vlan_dev(const uint8_t *mac, struct ifd_t **out)
{
	uint8_t sdl[18] = { 18, 18 };
	sdl[10] = 6;
	memcpy(sdl + 12, mac, 6);
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	r.attrs = &a;
	return vlan_ifdconf(nullptr, IFR_ADD, 4, "vlan", &r, out);
}

struct ifl_t *add_unit(struct ifd_t *d, uint32_t unit)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	return d->ifd_iflconfig(d, nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

const uint8_t peer_a[6] = { 0x02, 0x5e, 0, 0, 7, 0x65 }, peer_b[6] = { 0x02, 0x5e, 0, 0, 7, 0x66 };

using isotest::neighbour;

int walked;
void count_node(struct iso_ether_nh_node *) { walked++; }

} // namespace

KTEST(IsoVlan, AVlanUnitTakesTheVlanTable)
{
	mtx_lock(&Giant);
	const uint8_t mac[6] = { 0x02, 0x5e, 0, 0, 7, 0x64 };
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(add_vlan_dev(mac, &d), 0);
	struct ifl_t *u = add_unit(d, 200);
	KT_ASSERT_TRUE(u != nullptr && vlan_is_vlan_ifl(u));
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(ether_iso_iffconfig(u, nullptr, IFR_ADD, 0, 0, 0, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(f->iff_procs == &iso_vlan_linkprocs);
	KT_EXPECT_TRUE(f->iff_procs->slot[ISOFP_SDL] != iso_ether_linkprocs.slot[ISOFP_SDL]);
	KT_EXPECT_TRUE(f->iff_procs->slot[IFFP_NHREQUEST] == iso_ether_linkprocs.slot[IFFP_NHREQUEST]);
	KT_EXPECT_EQ(f->iff_af, AF_ISO_FAMILY);
	KT_EXPECT_GT(f->iff_mtu, 63u);
	// neighbours of two units: each unit walks and takes only its own
	struct ifl_t *u2 = add_unit(d, 201);
	KT_ASSERT_TRUE(u2 != nullptr);
	struct iff_t *f2 = nullptr;
	KT_ASSERT_EQ(ether_iso_iffconfig(u2, nullptr, IFR_ADD, 0, 0, 0, &f2), 0);
	const struct iso_sdl g = isotest::snpa(0, 18, peer_a), g2 = isotest::snpa(0, 18, peer_b);
	struct rnh_t *nh = nullptr, *nh2 = nullptr, *same = nullptr;
	KT_ASSERT_EQ(neighbour(f, g, &nh), 0);
	KT_ASSERT_EQ(neighbour(f, g2, &nh2), 0);
	KT_ASSERT_EQ(neighbour(f2, g, &same), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh2 != nullptr && same != nullptr);
	KT_EXPECT_TRUE(same != nh);   // the same MAC behind another unit
	walked = 0;
	iso_ether_iff_nh_walker(f, count_node);
	KT_EXPECT_EQ(walked, 2);
	walked = 0;
	iso_ether_iff_nh_walker(f2, count_node);
	KT_EXPECT_EQ(walked, 1);
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(u, f, IFR_DELETE, 0, 0, 0, &res), 0);
	KT_EXPECT_TRUE(iso_ether_nhfind(u->ifl_index, &g) == nullptr);
	KT_EXPECT_TRUE(iso_ether_nhfind(u->ifl_index, &g2) == nullptr);
	KT_EXPECT_TRUE(iso_ether_nhfind(u2->ifl_index, &g) != nullptr);
	KT_EXPECT_TRUE(iff_find(u, AF_ISO_FAMILY) == nullptr);
	res = f2;
	KT_ASSERT_EQ(ether_iso_iffconfig(u2, f2, IFR_DELETE, 0, 0, 0, &res), 0);
	KT_EXPECT_TRUE(iso_ether_nhfind(u2->ifl_index, &g) == nullptr);
	mtx_unlock(&Giant);
}
