// VLAN devices inside the kernel: what a device add accepts, the attach
// values of the three kinds, the station address moving in the filter
// list, the binding of a unit to its VLAN, and the frames a VLAN unit
// takes from the bridge.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/mcae.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netpfe/ifmedia/if_pfe_vlan.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "schema/ether_info.h"
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t dev_mac[6] = { 0x02, 0x5e, 0, 0, 1, 0x64 }, new_mac[6] = { 0x02, 0x5e, 0, 0, 1, 0x65 },
	      lldp[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E }, other[6] = { 0x02, 0x77, 0, 0, 0, 9 },
	      host[6] = { 0x02, 0x01, 0, 0, 0, 1 },
	      bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// A link-level record {length, family, ..., name length, address length,
// ..., address at byte 12}.
struct sdl_rec {
	uint8_t b[18];
	explicit sdl_rec(const uint8_t *mac, uint8_t family = 18)
	{
		memset(b, 0, sizeof(b));
		b[0] = 18;
		b[1] = family;
		b[10] = 6;
		memcpy(b + 12, mac, 6);
	}
};

int add_dev(const char *name, const uint8_t *sdl, struct ifd_t **out, bool attrs = true)
{
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	r.attrs = attrs ? &a : nullptr;
	return vlan_ifdconf(nullptr, IFR_ADD, name ? (uint32_t)strlen(name) : 0, name, &r, out);
}

struct ifl_t *add_unit(struct ifd_t *d, uint32_t unit)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	return d->ifd_iflconfig(d, nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

// A "vlan" device whose unit 100 is the layer-3 unit of VLAN "v100", named
// by the VLAN's add as a daemon's request does.
struct bound {
	struct ifd_t *d = nullptr;
	struct ifl_t *u = nullptr;
	struct vlan_req r;
	uint16_t v = 0;
	bool make()
	{
		sdl_rec s(dev_mac);
		if (add_dev("vlan", s.b, &d) != 0 || (u = add_unit(d, 100)) == nullptr)
			return false;
		r = vreq("v100", 100);
		r.vr_l3_ifl_index = u->ifl_index;
		struct vlan_entry *ve = nullptr;
		if (vlan_add_req(&r, &ve) != 0)
			return false;
		v = ve->ve_index;
		return true;
	}
};

} // namespace

// Names need one of the three prefixes (a short name is compared over its
// own length) and at most 59 characters; the request needs its interface
// record and a link-level address; nothing is kept of a refused add.
KTEST(VlanDevice, AnAddChecksTheNameAndTheLinkAddress)
{
	mtx_lock(&Giant);
	sdl_rec good(dev_mac), bad_family(dev_mac, 2);
	char long_name[64];
	memset(long_name, 'x', sizeof(long_name));
	memcpy(long_name, "vlan", 4);
	long_name[60] = 0;
	struct {
		const char *name;
		const uint8_t *sdl;
		bool attrs;
		int err;
	} cases[] = {
		{ nullptr, good.b, true, EINVAL },
		{ "ge-0/0/9", good.b, true, EINVAL },
		{ "irbx", good.b, true, EINVAL },
		{ long_name, good.b, true, EINVAL },
		{ "vlan", nullptr, true, EINVAL },
		{ "vlan", bad_family.b, true, EINVAL },
		{ "vlan", good.b, false, EINVAL },
		{ "vl", good.b, true, 0 },
	};
	for (auto &c : cases) {
		struct ifd_t *d = reinterpret_cast<struct ifd_t *>(1);
		KT_EXPECT_EQ(add_dev(c.name, c.sdl, &d, c.attrs), c.err);
		if (c.err != 0) {
			KT_EXPECT_TRUE(d == nullptr);
			KT_EXPECT_TRUE(c.name == nullptr || ifd_find(c.name, (uint32_t)strlen(c.name)) == nullptr);
		} else {
			KT_EXPECT_TRUE(d != nullptr && vlan_is_vlan_ifd(d));
		}
	}
	mtx_unlock(&Giant);
}

// The three kinds: "vme" is made down and takes LLDP's group address, all
// have the VLAN port type, an 18-byte header and the default MTU.
KTEST(VlanDevice, TheThreeKindsAttachAsTheirPrefixSays)
{
	mtx_lock(&Giant);
	sdl_rec s(dev_mac);
	struct {
		const char *name;
		uint8_t kind, media;
		bool down, lldp;
	} cases[] = {
		{ "vlan", VLAN_DEV_KIND, VLAN_MEDIA_TYPE, false, false },
		{ "vme", VME_DEV_KIND, VME_MEDIA_TYPE, true, true },
		{ "wsrv", VLAN_DEV_KIND, VLAN_MEDIA_TYPE, false, false },
	};
	for (auto &c : cases) {
		struct ifd_t *d = nullptr;
		KT_ASSERT_EQ(add_dev(c.name, s.b, &d), 0);
		KT_EXPECT_EQ(d->ifd_media.ifm_kind, c.kind);
		KT_EXPECT_EQ(d->ifd_media.ifm_type, c.media);
		KT_EXPECT_EQ(d->ifd_media.ifm_porttype, IFDP_VLAN);
		KT_EXPECT_EQ(d->ifd_media.ifm_hdrlen, VLAN_HDR_LEN);
		KT_EXPECT_EQ(d->ifd_media.ifm_mtu, VLAN_MTU_DEFAULT);
		KT_EXPECT_EQ((d->ifd_flags & 0x3) == 0x3, c.down);
		KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, I802_FULL_LEN, lldp) != nullptr, c.lldp);
		KT_EXPECT_TRUE(i802_filter_match(&d->ifd_filter, dev_mac) != nullptr);
		KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
		KT_EXPECT_TRUE(ifd_find(c.name, (uint32_t)strlen(c.name)) == nullptr);
	}
	mtx_unlock(&Giant);
}

namespace {

// What a MAC change tells the engines of a unit's list and its families.
int mf_adds, mf_dels, fam_changes;
uint32_t fam_bits;
int count_mfilter(struct ifd_t *, struct mfilter_request *r, struct i802_filter_entry *)
{
	if (r->ifl != nullptr && memcmp(r->mac, r->op == MFILTER_OP_ADD ? new_mac : dev_mac, 6) == 0)
		(r->op == MFILTER_OP_ADD ? mf_adds : mf_dels)++;
	return 0;
}
int count_ifchange(struct iff_t *, void *arg, uint32_t)
{
	fam_changes++;
	fam_bits = static_cast<struct iffp_ifchange_args *>(arg)->dev_bits;
	return 0;
}

} // namespace

// A new station address leaves exactly one device entry in the filter
// list, the new one, also on a replicating engine; a master's unit lists
// move to it with the engines told, a replica's wait for its master;
// every unit's families hear of the change either way.
KTEST(VlanDevice, AMacChangeKeepsOneDeviceEntry)
{
	mtx_lock(&Giant);
	for (int replica = 0; replica < 2; replica++) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = (uint8_t)replica;
		sdl_rec s(dev_mac), n(new_mac), bad(new_mac, 2);
		struct ifd_t *d = nullptr;
		KT_ASSERT_EQ(add_dev("vlan", s.b, &d), 0);
		struct ifl_t *u = add_unit(d, 5);
		KT_ASSERT_TRUE(u != nullptr);
		auto saved_mfilter = d->ifd_mfilter;
		d->ifd_mfilter = count_mfilter;
		static struct iff_procs_t procs = {};
		procs.slot[IFFP_IFCHANGE] = count_ifchange;
		struct iff_t fam = {};
		fam.iff_ifl = u;
		fam.iff_procs = &procs;
		u->ifl_family = &fam;
		mf_adds = mf_dels = fam_changes = 0;
		fam_bits = 0;
		struct ifd_attrs a = {};
		struct ifd_req r = {};
		r.attrs = &a;
		a.lladdr = bad.b;
		KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_CHANGE, &r), EINVAL);
		a.lladdr = n.b;
		KT_ASSERT_EQ(vlan_ifdconfig(d, IFR_CHANGE, &r), 0);
		KT_EXPECT_EQ(memcmp(ether_dev_of(d)->ed_mac, new_mac, 6), 0);
		KT_EXPECT_EQ(d->ifd_filter.dev_count, 1);
		struct i802_filter_entry *e = i802_filter_find(&d->ifd_filter, I802_FULL_LEN, new_mac);
		KT_EXPECT_TRUE(e != nullptr && (e->flags & I802FF_DEVICE));
		KT_EXPECT_TRUE(i802_filter_find(&d->ifd_filter, I802_FULL_LEN, dev_mac) == nullptr);
		KT_ASSERT_EQ(vlan_ifdconfig(d, IFR_CHANGE, &r), 0);   // the same again changes nothing
		KT_EXPECT_EQ(d->ifd_filter.dev_count, 1);
		// the unit's own list follows on a master; a replica's follows its master
		struct i802_filter *ul = vlan_ifl_filter(u);
		KT_ASSERT_TRUE(ul != nullptr);
		KT_EXPECT_EQ(i802_filter_find(ul, I802_FULL_LEN, new_mac) != nullptr, replica == 0);
		KT_EXPECT_EQ(i802_filter_find(ul, I802_FULL_LEN, dev_mac) != nullptr, replica != 0);
		KT_EXPECT_EQ(mf_adds, replica == 0 ? 1 : 0);
		KT_EXPECT_EQ(mf_dels, replica == 0 ? 1 : 0);
		KT_EXPECT_EQ(fam_changes, 1);
		KT_EXPECT_TRUE((fam_bits & 0x8) != 0);
		u->ifl_family = nullptr;
		d->ifd_mfilter = saved_mfilter;
		KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
		KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	mtx_unlock(&Giant);
}

// A unit bound to a VLAN takes the VLAN's bridged frames to the device's
// address and broadcast, and drops those to other addresses, those
// without the VLAN index, and all of them while it is down.
KTEST(VlanDevice, AUnitTakesItsVlansFramesToItsAddress)
{
	make_ports();
	mtx_lock(&Giant);
	bound b;
	KT_ASSERT_TRUE(b.make());
	struct ifd_t *d = b.d;
	struct ifl_t *u = b.u;
	struct vlan_req r = b.r;
	uint16_t v = b.v;
	KT_EXPECT_EQ(vlan_ifl_vidx(u), v);
	KT_EXPECT_TRUE(vlan_get_ifl(v) == u);
	const struct vlan_ifl_counters *st = vlan_ifl_counters_of(u);
	struct ether_dev *ed = ether_dev_of(d);

	auto give = [&](const uint8_t *dst, bool with_vidx) {
		struct mbuf *m = frame(dst, host, 0, 0, 0x88b5);
		m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
		if (with_vidx)
			bridge_pkthdr_set_vidx(m, v);
		vlan_input(d, m);
	};
	uint64_t errs = ed->ed_ierrors;
	give(dev_mac, true);
	KT_EXPECT_EQ(st->ipackets, 1u);
	give(bcast, true);
	KT_EXPECT_EQ(st->ipackets, 2u);
	KT_EXPECT_EQ(st->imcasts, 1u);
	uint64_t after_group = st->ipackets;
	give(other, true);
	KT_EXPECT_EQ(st->ipackets, after_group);
	KT_EXPECT_EQ(ed->ed_ierrors, errs + 1);
	give(dev_mac, false);
	KT_EXPECT_EQ(st->ipackets, after_group);
	KT_EXPECT_EQ(ed->ed_ierrors, errs + 2);
	struct ifl_req lr = {};
	lr.ifl_flags = 0x2;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	KT_ASSERT_EQ(d->ifd_iflconfig(d, u, IFR_CHANGE, &la), 0);
	give(dev_mac, true);
	KT_EXPECT_EQ(st->ipackets, after_group);

	// the VLAN lets it go; its delete then needs no VLAN step
	r.vr_index = v;
	r.vr_l3_ifl_index = 0;
	KT_EXPECT_EQ(vlan_change_req(&r, nullptr), 0);
	KT_EXPECT_EQ(vlan_ifl_vidx(u), VLAN_INVAL_IDX);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}

// The link header of a frame: plain, one tag, two tags.
KTEST(VlanDevice, LinkHeaderLengths)
{
	struct {
		uint16_t tpid, inner;
		int len;
	} cases[] = { { 0, 0, 14 }, { 0x8100, 0x0800, 18 }, { 0x8100, 0x8100, 22 }, { 0x88a8, 0x8100, 14 } };
	for (auto &c : cases) {
		struct mbuf *m = frame(dev_mac, host, c.tpid, 7, c.inner ? c.inner : 0x0800);
		KT_EXPECT_EQ(es_get_l2len(m), c.len);
		m_freem(m);
	}
}

// The group next hop a multicast next hop of a VLAN unit uses: the
// group's route, else the VLAN's flood route (for IPv6 the VLAN's
// all-groups route first); the discard next hop for units of other
// devices; a next hop without a family is refused.
KTEST(VlanDevice, AVlanUnitsGroupsFindTheirLayer2Composite)
{
	make_ports();
	mtx_lock(&Giant);
	bound b;
	KT_ASSERT_TRUE(b.make());
	struct ifl_t *u = b.u;
	uint16_t v = b.v;
	struct rnh_t *members[2] = { port_nh(0), port_nh(1) };
	struct rnh_t *flood = flood_route(v, members, 2);
	uint8_t k4[6];
	be16enc(k4, v);
	const uint8_t g4[4] = { 224, 0, 0, 22 };
	memcpy(k4 + 2, g4, 4);
	struct rnh_t *grp4 = comp_route(k4, 48, members, 1);
	uint8_t k6[3] = { 0, 0, 0xFF };
	be16enc(k6, v);
	struct rnh_t *all6 = comp_route(k6, 24, members + 1, 1);
	const uint8_t g6[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16 };
	const uint8_t other4[4] = { 224, 0, 0, 99 };

	struct iff_t in4 = {}, in6 = {}, port4 = {};
	in4.iff_ifl = u;
	in4.iff_af = 2;
	in6.iff_ifl = u;
	in6.iff_af = 28;
	port4.iff_ifl = W.p[0].unit;
	port4.iff_af = 2;
	struct rnh_t *discard = nullptr;
	KT_ASSERT_EQ(rt_table_getnh(bridge_rtb(), RNH_DISCARD, &discard), 0);
	struct {
		struct iff_t *iff;
		const uint8_t *group;
		struct rnh_t *want;
	} cases[] = {
		{ &in4, g4, grp4 },
		{ &in4, other4, flood },
		{ &in6, g6, all6 },
		{ &port4, g4, discard },
	};
	for (auto &c : cases) {
		struct rnh_t nh;
		memset(&nh, 0, sizeof(nh));
		nh.rnh_iff = c.iff;
		uint32_t idx = 0;
		int found = 0;
		KT_EXPECT_EQ(bridge_get_layer2_comp(nullptr, c.group, &nh, &idx, &found), 0);
		KT_EXPECT_EQ(found, 1);
		KT_EXPECT_EQ(idx, c.want->rnh_index);
	}
	struct rnh_t bare;
	memset(&bare, 0, sizeof(bare));
	uint32_t idx = 0;
	int found = 0;
	KT_EXPECT_EQ(bridge_get_layer2_comp(nullptr, g4, &bare, &idx, &found), EINVAL);
	KT_EXPECT_EQ(found, 0);
	mtx_unlock(&Giant);
}

namespace {

// A unit change carrying info items.
int unit_items(struct ifd_t *d, struct ifl_t *u, const struct if_info_item *items, uint32_t n)
{
	struct ifd_req r = {};
	r.items = items;
	r.nitems = n;
	struct ifl_req lr = {};
	lr.unit = u->ifl_subunit;
	lr.ifl_flags = u->ifl_flags;
	struct ifl_config_arg la = {};
	la.req = &r;
	la.lreq = &lr;
	return d->ifd_iflconfig(d, u, IFR_CHANGE, &la);
}

} // namespace

// A multichassis peer's MAC joins the unit's own filter list (its frames
// are taken) and leaves it again, by a unit change or a point change; the
// source-address filter item brings the list into line with it; a captive-portal unit sends only frames
// that name their VLAN, and those as not the host's own.
KTEST(VlanDevice, UnitItemsAddAPeerMacAndTheCaptivePortal)
{
	make_ports();
	mtx_lock(&Giant);
	bound b;
	KT_ASSERT_TRUE(b.make());
	const struct vlan_ifl_counters *st = vlan_ifl_counters_of(b.u);
	auto give = [&](const uint8_t *dst) {
		struct mbuf *m = frame(dst, host, 0, 0, 0x88b5);
		m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
		bridge_pkthdr_set_vidx(m, b.v);
		vlan_input(b.d, m);
	};
	// The entries as the routing socket decodes item 339.
	mclag_peer_mac_entry_rec peer_add = { 1, {} }, peer_del = { 3, {} };
	memcpy(peer_add.mac, other, 6);
	memcpy(peer_del.mac, other, 6);
	give(other);
	KT_EXPECT_EQ(st->ipackets, 0u);
	struct if_info_item add = { 339, &peer_add, 4, sizeof(peer_add) }, del = { 339, &peer_del, 4, sizeof(peer_del) };
	KT_ASSERT_EQ(unit_items(b.d, b.u, &add, 1), 0);
	give(other);
	KT_EXPECT_EQ(st->ipackets, 1u);
	KT_ASSERT_EQ(unit_items(b.d, b.u, &del, 1), 0);
	give(other);
	KT_EXPECT_EQ(st->ipackets, 1u);
	// the same as a point change of the unit; other TLVs are the generic handler's
	struct if_pc_req pc = {};
	pc.items = &add;
	pc.nitems = 1;
	KT_ASSERT_EQ(b.d->ifd_iflpointchange(b.d, b.u, IFR_CHANGE, &pc), 0);
	give(other);
	KT_EXPECT_EQ(st->ipackets, 2u);
	struct if_info_item odd = { 4321, &peer_add, 4, 0 };
	pc.items = &odd;
	KT_EXPECT_EQ(b.d->ifd_iflpointchange(b.d, b.u, IFR_CHANGE, &pc), EOPNOTSUPP);
	pc.items = &del;
	KT_ASSERT_EQ(b.d->ifd_iflpointchange(b.d, b.u, IFR_CHANGE, &pc), 0);
	give(other);
	KT_EXPECT_EQ(st->ipackets, 2u);

	// source-address filters: the unit's list follows the item
	// (the routing socket's decoded record of item 221)
	static const uint8_t sas[2][6] = { { 0x02, 0x5a, 0, 0, 0, 1 }, { 0x02, 0x5a, 0, 0, 0, 2 } };
	static ether_addr_rec recs[2];
	memcpy(recs[0].addr, sas[0], 6);
	memcpy(recs[1].addr, sas[1], 6);
	sa_filter_rec two = {}, one = {};
	KT_ASSERT_TRUE(two.source_macs.ptr.set(recs) && one.source_macs.ptr.set(recs));
	two.source_macs.count = 2;
	one.source_macs.count = 1;
	struct if_info_item sa = { 221, &two, 0, sizeof(two) };
	KT_ASSERT_EQ(unit_items(b.d, b.u, &sa, 1), 0);
	struct i802_filter *ul = vlan_ifl_filter(b.u);
	struct i802_filter_entry *e0 = i802_filter_find(ul, I802_FULL_LEN, sas[0]), *e1 = i802_filter_find(ul, I802_FULL_LEN, sas[1]);
	KT_EXPECT_TRUE(e0 != nullptr && (e0->flags & I802FF_SA));
	KT_EXPECT_TRUE(e1 != nullptr && (e1->flags & I802FF_SA));
	uint64_t before = st->ipackets;
	give(sas[1]);   // a source filter says nothing of destinations
	KT_EXPECT_EQ(st->ipackets, before);
	sa.data = &one;
	KT_ASSERT_EQ(unit_items(b.d, b.u, &sa, 1), 0);
	KT_EXPECT_TRUE(i802_filter_find(ul, I802_FULL_LEN, sas[0]) != nullptr);
	KT_EXPECT_TRUE(i802_filter_find(ul, I802_FULL_LEN, sas[1]) == nullptr);
	sa.rec_len = 2;   // not the record the module reads
	KT_EXPECT_EQ(unit_items(b.d, b.u, &sa, 1), EINVAL);

	// captive portal: twice is once
	struct if_info_item cp = { 294, nullptr, 0, 0 };
	KT_ASSERT_EQ(unit_items(b.d, b.u, &cp, 1), 0);
	KT_ASSERT_EQ(unit_items(b.d, b.u, &cp, 1), 0);
	struct mbuf *m = frame(other, dev_mac, 0, 0, 0x0800);
	m->m_pkthdr.fwdidx = b.u->ifl_index;
	KT_EXPECT_EQ(vlan_ifoutput(b.d, m), 0);
	KT_EXPECT_EQ(st->opackets, 0u);
	m = frame(other, dev_mac, 0, 0, 0x0800);
	m->m_pkthdr.fwdidx = b.u->ifl_index;
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_CAPTIVE_VIDX, sizeof(uint16_t), M_NOWAIT);
	KT_ASSERT_TRUE(t != nullptr);
	memcpy(m_tag_data(t), &b.v, sizeof(b.v));
	m_tag_prepend(m, t);
	(void)vlan_ifoutput(b.d, m);
	KT_EXPECT_EQ(st->opackets, 1u);
	mtx_unlock(&Giant);
}

// A device query: the plain forms carry nothing, the item form the driver
// context's 40 bytes as item 4; a request without a reply, or of another
// form, is refused. The module loads once and never unloads.
KTEST(VlanDevice, DeviceInformationAndTheModuleEvent)
{
	mtx_lock(&Giant);
	sdl_rec s(dev_mac);
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(add_dev("vlan", s.b, &d), 0);
	KT_ASSERT_TRUE(d->ifd_devinfo != nullptr);
	struct {
		uint8_t format, becomes;
		bool reply;
		int want;
	} cases[] = {
		{ 0, IFD_DEVINFO_TLV, false, 0 }, { 255, IFD_DEVINFO_TLV, false, 0 }, { IFD_DEVINFO_TLV, 1, false, 0 },
		{ IFD_DEVINFO_ITEMS, 3, false, EINVAL }, { 7, 7, true, EOPNOTSUPP }, { IFD_DEVINFO_ITEMS, 3, true, 0 },
	};
	for (auto &c : cases) {
		struct mbuf *chain = nullptr;
		KT_ASSERT_TRUE(rtsm_mbuf_alloc(&chain, 64, RTSM_PKTHDR, 1) != nullptr);
		rts_hdr_rec hdr = {};
		struct ifd_devinfo_req req = { c.format, nullptr, 0, c.reply ? &hdr : nullptr, c.reply ? &chain : nullptr };
		memset(vlan_drv_of(d)->info, 0x5a, sizeof(vlan_drv_of(d)->info));
		KT_EXPECT_EQ(d->ifd_devinfo(d, &req), c.want);
		KT_EXPECT_EQ(req.format, c.becomes);
		KT_EXPECT_EQ(hdr.info.count, c.want == 0 && c.reply ? 1u : 0u);
		if (hdr.info.count == 1) {
			const rts_msg_info_rec *it = hdr.info.ptr.get()[0].get();
			KT_ASSERT_TRUE(it != nullptr);
			KT_EXPECT_EQ(it->sel, IFD_INFO_PFE_OPTIONS);
			KT_EXPECT_EQ(memcmp(&it->u.if_pfe_options, vlan_drv_of(d)->info, 40), 0);
		}
		rtsm_mbuf_free(chain);
	}
	KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(if_vlan_modevent(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(if_vlan_modevent(nullptr, 9, nullptr), EOPNOTSUPP);
	mtx_unlock(&Giant);
}

namespace {

int entries_let_go;
void count_free(struct i802_filter_entry *) { entries_let_go++; }

} // namespace

// A deleted unit's list entries go back to the engines' filter module,
// unless the device's platform keeps them (feature bits 0x21).
KTEST(VlanDevice, ADeletedUnitsEntriesGoBackUnlessThePlatformKeepsThem)
{
	mtx_lock(&Giant);
	auto saved = vlan_pfe_hooks.filter_free;
	vlan_pfe_hooks.filter_free = count_free;
	sdl_rec s(dev_mac);
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(add_dev("vlan", s.b, &d), 0);
	for (uint32_t feat : { 0x0u, 0x1u, 0x20u }) {
		d->ifd_feat_flags = (d->ifd_feat_flags & ~0x21u) | feat;
		struct ifl_t *u = add_unit(d, 7);
		KT_ASSERT_TRUE(u != nullptr);
		int entries = 0;
		for (struct i802_filter_entry *e = vlan_ifl_filter(u)->root; e != nullptr; e = e->next)
			entries++;
		KT_EXPECT_NE(entries, 0);
		entries_let_go = 0;
		KT_ASSERT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
		const int want = feat == 0 ? entries : 0;
		if (entries_let_go != want)
			ktest_fail(__FILE__, __LINE__, "features 0x%x: %d of %d entries let go", feat, entries_let_go, entries);
	}
	KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	vlan_pfe_hooks.filter_free = saved;
	mtx_unlock(&Giant);
}
