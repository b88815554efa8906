// The forwarding-engine addresses a unit message reports: which devices
// an engine serves at all, the address the plane selection gives for the
// port's slot, one per member of a bundle, and the unit message's fields
// that carry them.
#include "platform/ztseries/sys/platform_props.h"
#include "schema/ifl.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

constexpr uint8_t SLOT_RE = 255;

struct pfe_peer_t *engine_at(uint32_t slot, uint32_t addr)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, slot, addr, 1, 0, 0, 0);
	if (p == nullptr)
		return nullptr;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	if (pfe_peer_attach(p, 5, slot) != 0)
		return nullptr;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

void make_dev(struct ifd_t *d, struct ifd_pfe *rec, const char *name, uint16_t porttype, uint8_t slot)
{
	bzero(d, sizeof(*d));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_index = 40;
	d->ifd_media.ifm_porttype = porttype;
	d->ifd_media.ifm_fpc_slot = slot;
	d->ifd_media.ifm_link = 1;
	d->ifd_pfe = rec;
}

uint32_t word_at(const uint8_t *p)
{
	uint32_t w;
	memcpy(&w, p, 4);
	return w;
}

} // namespace

KTEST(IfPfePlatform, OnlyDevicesAnEngineServesHaveAnAddress)
{
	static struct ifd_pfe rec;
	struct dev_case {
		const char *what;
		uint16_t porttype;
		uint8_t slot, link;
		bool record;
		uint32_t len;
	};
	const dev_case cases[] = {
		{ "a port on a line card", 5, 0, 1, true, 4 },
		{ "no port type", 0, 0, 1, true, 0 },
		{ "port type 37", 37, 0, 1, true, 0 },
		{ "a port of the routing engine", 5, SLOT_RE, 1, true, 0 },
		{ "a virtual port of the routing engine", 187, SLOT_RE, 1, true, 4 },
		{ "a port type the engines never serve", 107, 0, 1, true, 0 },
		{ "the same on the routing engine", 184, SLOT_RE, 1, true, 0 },
		{ "no forwarding-engine record", 5, 0, 1, false, 0 },
		{ "link byte 70", 5, 0, 70, true, 0 },
	};
	struct ifd_t d;
	for (const dev_case &c : cases) {
		make_dev(&d, c.record ? &rec : nullptr, "ge-0/0/1", c.porttype, c.slot);
		d.ifd_media.ifm_link = c.link;
		KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(&d), c.len);
		if (if_pfe_get_ifd_pfe_addrlen(&d) != c.len)
			printf("case: %s\n", c.what);
	}
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(nullptr), 0u);
}

KTEST(IfPfePlatform, AddressesComeFromTheEngineAtEachPortsSlot)
{
	pfe_listener_init();
	pfe_peer_init();
	KT_ASSERT_TRUE(engine_at(0, 0x10) != nullptr);
	KT_ASSERT_TRUE(engine_at(2, 0x12) != nullptr);
	static struct ifd_pfe rec;
	static struct ifd_t d;
	static struct ifl_t u;
	make_dev(&d, &rec, "ge-0/0/1", 5, 0);
	bzero(&u, sizeof(u));
	u.ifl_dev = &d;
	uint8_t buf[16] = {};
	uint8_t family = 99;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 1u);
	KT_EXPECT_EQ(word_at(buf), 0x10u);
	KT_EXPECT_EQ(family, 2);   // the board addresses its engines by IPv4
	// A platform that gives chassis-transport addresses instead.
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	const uint8_t saved = wpf->props->flags[0];
	wpf->props->flags[0] &= (uint8_t)~0x80;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 1u);
	KT_EXPECT_EQ(family, 38);
	// No engine at the port's slot: none, and no family.
	d.ifd_media.ifm_fpc_slot = 3;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 0u);
	KT_EXPECT_EQ(family, 0);
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, nullptr, 4, &family), 0u);
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, nullptr), 0u);

	// A bundle unit: one address per member that has an engine, in link
	// order; the member at the slot without an engine is left out.
	static struct ifd_pfe brec;
	static struct ifd_t bdev, mdev[3];
	static struct ifl_t bundle, member[3];
	make_dev(&bdev, &brec, "ae0", 29, 0);
	bzero(&bundle, sizeof(bundle));
	bundle.ifl_dev = &bdev;
	bundle.ifl_index = 300;
	const uint8_t slots[3] = { 2, 3, 0 };
	struct agg_bundle *b = if_pfe_agg_bundle_create(&bundle);
	KT_ASSERT_TRUE(b != nullptr);
	for (int i = 0; i < 3; i++) {
		make_dev(&mdev[i], &rec, "ge-0/0/2", 5, slots[i]);
		bzero(&member[i], sizeof(member[i]));
		member[i].ifl_dev = &mdev[i];
		b->link[i].ifl = &member[i];
	}
	bzero(buf, sizeof(buf));
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&bdev, &bundle, buf, 4, &family), 2u);
	KT_EXPECT_EQ(word_at(buf), 0x12u);
	KT_EXPECT_EQ(word_at(buf + 4), 0x10u);
	KT_EXPECT_EQ(family, 38);
	// Never more than the caller's room.
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&bdev, &bundle, buf, 1, &family), 1u);

	// The bundle unit's message: the first address, the kind byte of a
	// chassis-transport address, and both in the list.
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	KT_ASSERT_TRUE(list != nullptr);
	auto *m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 1);
	KT_ASSERT_EQ(m->pfe_addr.len, 4u);
	KT_EXPECT_EQ(word_at(m->pfe_addr.ptr.get()), 0x12u);
	KT_ASSERT_EQ(m->pfe_addrs.count, 2u);
	KT_EXPECT_EQ(m->pfe_addrs.ptr.get()[0].addr, 0x12u);
	KT_EXPECT_EQ(m->pfe_addrs.ptr.get()[1].addr, 0x10u);
	m_freem(list);
	// With the board's IPv4 addresses the kind byte says so.
	wpf->props->flags[0] = saved;
	list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 2);
	m_freem(list);
	// A unit on a port type whose units are never reported with engines.
	bdev.ifd_media.ifm_porttype = 160;
	list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 0);
	KT_EXPECT_EQ(m->pfe_addr.len, 0u);
	KT_EXPECT_EQ(m->pfe_addrs.count, 0u);
	m_freem(list);
	for (int i = 0; i < 3; i++)
		b->link[i].ifl = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&bundle), 0);
}

namespace {

// What ifinit_platform chooses, saved and put back around a case.
struct platform_choices {
	uint32_t product;
	struct platform_props props;
	int transit, collisions, mcast_ext;
	uint32_t ae, agg;
	uint32_t (*unique)(uint32_t);
	uint32_t (*per_lcc)(void);
	int (*resolve)(uint16_t, uint32_t *, uint32_t *);
	struct pfe_peer_t *(*home)(uint32_t, uint32_t, uint16_t);
	struct pfe_peer_t *(*home_lcc)(uint32_t, uint32_t, uint16_t);
	uint32_t ifl_max, nh_max;

	void save()
	{
		product = qzv_product_type;
		props = *wpf->props;
		transit = rt_pfe_transit_host;
		collisions = tnp_detect_collisions;
		mcast_ext = platform_has_mcast_ext;
		ae = ae_max_links;
		agg = agg_max_links;
		unique = list_idx_to_unique_idx;
		per_lcc = sys_platform_max_pfe_per_lcc;
		resolve = pfe_get_platform_resolve;
		home = rt_pfe_nh_home_peer;
		home_lcc = rt_pfe_nh_home_peer_lcc;
		ifl_max = iftable[0]->maxindex;
		nh_max = nhid_get_rnhtable_maxindex();
	}
	void restore()
	{
		qzv_product_type = product;
		*wpf->props = props;
		rt_pfe_transit_host = transit;
		tnp_detect_collisions = collisions;
		platform_has_mcast_ext = mcast_ext;
		ae_max_links = ae;
		agg_max_links = agg;
		list_idx_to_unique_idx = unique;
		sys_platform_max_pfe_per_lcc = per_lcc;
		pfe_get_platform_resolve = resolve;
		rt_pfe_nh_home_peer = home;
		rt_pfe_nh_home_peer_lcc = home_lcc;
		itable32_set_maxindex(iftable[0], ifl_max);
		nhid_set_maxidx(nh_max);
	}
};

} // namespace

// The product type picks the hooks, the link limits and the index limits:
// from the property block, fixed, or raised for the products with big
// next-hop tables.
KTEST(IfPfePlatform, StartUpChoicesFollowTheProductType)
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr && iftable[0] != nullptr);
	platform_choices saved;
	saved.save();
	wpf->props->ifl_index_limit = 9000;
	wpf->props->nh_index_limit = 0x20000;
	const struct platform_props base = *wpf->props;
	struct {
		uint32_t product;
		int transit;
		uint32_t links;   // 0: left as they were
		bool morlek;
		uint32_t per_lcc;   // 0: no hook
		uint32_t ifl_max, nh_max;
	} cases[] = {
		{0, 0, 0, false, 0, 9000, 0x20000},
		{84, 1, 0, false, 0, 9000, 0x20000},
		{23, 1, 0, false, 0, 16382, 262142},
		{47, 0, 16, true, 1, 16382, 1048574},
		{45, -1, 12, false, 0, 9000, 0x20000},
		{142, -1, 0, false, 10, 9000, 0x20000},
		{160, -1, 0, false, 10, 9000, 0x20000},
		{75, -1, 0, false, 0, 9000, 0x20000},   // this board's products: the block's limits
	};
	for (auto &c : cases) {
		*wpf->props = base;
		rt_pfe_transit_host = -1;
		ae_max_links = agg_max_links = 8;
		sys_platform_max_pfe_per_lcc = nullptr;
		pfe_get_platform_resolve = nullptr;
		rt_pfe_nh_home_peer = nullptr;
		qzv_product_type = c.product;
		ifinit_platform();
		KT_EXPECT_EQ(rt_pfe_transit_host, c.transit);
		KT_EXPECT_EQ(ae_max_links, c.links != 0 ? c.links : 8u);
		KT_EXPECT_EQ(agg_max_links, c.links != 0 ? c.links : 8u);
		KT_EXPECT_EQ(list_idx_to_unique_idx == list_idx_to_unique_idx_morlek, c.morlek);
		KT_EXPECT_EQ(pfe_get_platform_resolve != nullptr, c.morlek);
		KT_EXPECT_EQ(rt_pfe_nh_home_peer != nullptr, c.morlek);
		KT_EXPECT_EQ(sys_platform_max_pfe_per_lcc != nullptr ? sys_platform_max_pfe_per_lcc() : 0u, c.per_lcc);
		KT_EXPECT_EQ(iftable[0]->maxindex, c.ifl_max);
		KT_EXPECT_EQ(nhid_get_rnhtable_maxindex(), c.nh_max);
	}
	saved.restore();
}

// The line-card chassis numbering: 5 << 9 | 2 << 5 | 1 listener blocks up.
KTEST(IfPfePlatform, UniqueIndexesOfTheTwoNumberings)
{
	uint32_t addr = tnp_local_addr;
	uint8_t chassis = tnp_chassis_id;
	tnp_local_addr = 5u << 24 | 1u << 8 | 2;
	KT_EXPECT_EQ(list_idx_to_unique_idx_morlek(3), 3 + ((5u << 9) | (2u << 5) | 1u) * max_peer_listeners);
	tnp_chassis_id = 3;
	KT_EXPECT_EQ(list_idx_to_unique_idx_mt(3), 3 + 2 * max_peer_listeners);
	tnp_chassis_id = 0;   // a stand-alone chassis numbers as the first
	KT_EXPECT_EQ(list_idx_to_unique_idx_mt(3), 3u);
	tnp_local_addr = addr;
	tnp_chassis_id = chassis;
}

// The board type may change only where the platform allows it; writing the
// same type again re-tunes nothing, an unknown type is refused with a log.
KTEST(IfPfePlatform, BoardTypeRetunesTheLimitsOnce)
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr && iftable[0] != nullptr);
	platform_choices saved;
	saved.save();
	uint32_t board = qzv_cnh_pfe_type;
	qzv_cnh_pfe_type = 1;
	int v = 3;
	qzv_product_type = 75;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);
	qzv_product_type = 14;
	wpf->props->board_switch_allowed = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(qzv_cnh_pfe_type, 1u);
	wpf->props->board_switch_allowed = 1;
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
		    0);
		KT_EXPECT_EQ(qzv_cnh_pfe_type, 3u);
		KT_EXPECT_EQ(platform_has_mcast_ext, 1);
		KT_EXPECT_EQ(iftable[0]->maxindex, 32766u);
		KT_EXPECT_EQ(wpf->props->nh_index_limit, 1048574u);
	}
	v = 2;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(qzv_cnh_pfe_type, 3u);
	int now = 0;
	size_t len = sizeof(now);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", &now, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(now, 3);
	v = 1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.product.asic_type", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(iftable[0]->maxindex, 16382u);
	KT_EXPECT_EQ(platform_has_mcast_ext, 0);
	qzv_cnh_pfe_type = board;
	saved.restore();
}

// Aggregate next hops follow the platform's property, never over a unit
// whose first family is the bridge family.
KTEST(IfPfePlatform, AggregateNextHopsFollowThePropertyButNotBridgeUnits)
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	const uint8_t was = wpf->props->flags[2];
	static struct ifl_t unit;
	static struct iff_t fam;
	bzero(&unit, sizeof(unit));
	bzero(&fam, sizeof(fam));
	struct {
		uint8_t prop;     // flag byte 2 bit 0x10
		uint8_t af;       // 0: the unit has no family
		int want;
	} cases[] = {
		{ 0x10, 0, 1 }, { 0x10, 2, 1 }, { 0x10, 55, 0 }, { 0, 2, 0 }, { 0, 55, 0 },
	};
	for (const auto &c : cases) {
		wpf->props->flags[2] = (uint8_t)((was & ~0x10) | c.prop);
		fam.iff_af = c.af;
		unit.ifl_family = c.af != 0 ? &fam : nullptr;
		KT_EXPECT_EQ(if_pfe_nh_agg_nh_supported(&unit), c.want);
	}
	wpf->props->flags[2] = (uint8_t)(was | 0x10);
	KT_EXPECT_EQ(if_pfe_nh_agg_nh_supported(nullptr), 1);
	wpf->props->flags[2] = was;
}
