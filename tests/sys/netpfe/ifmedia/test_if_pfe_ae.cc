// Host packets of an aggregated-Ethernet bundle: made through the device
// request, the bundle sends its units' packets on a member link as TTP
// (an ARP request of the bundle's family among them) and takes frames the
// engines received on a member link as its own.
#include <initializer_list>

#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/platform_hooks.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/mbuf.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/media/if_ether.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

constexpr int AE_TAG_MEMBER = 106;

// ae0 with unit 0 made by the device and unit requests; bme0 of the TNP
// fixture, a port of FPC 0 whose host packets go to engine 5, is its
// member link; host packets flow.
struct ae_rig {
	tnptest::node n;
	ifreqtest::ctx_fixture f;
	struct ifd_t *ae = nullptr;
	struct ifl_t *unit = nullptr;
	void *pfe = nullptr;
	uint32_t saved_addr = ttp_output_addr;
	uint32_t saved_master = qzv_kernel_caps[QZV_CAP_MASTER2];
	uint8_t saved_props = wpf->props->flags[TNP_PROP_BME_TNP.byte];
	int error = 0;
	ae_rig()
	{
		wpf->props->flags[TNP_PROP_BME_TNP.byte] &= (uint8_t)~TNP_PROP_BME_TNP.mask;
		qzv_kernel_caps[QZV_CAP_MASTER2] = 1;
		ttp_output_addr = 5;
		if ((error = n.setup_error) != 0)
			return;
		n.ifd->ifd_media.ifm_fpc_slot = 0;
		n.ifd->ifd_media.ifm_speed = 1000000000ull;
		pfe = malloc(256, M_TEMP, M_WAITOK | M_ZERO);
		n.ifd->ifd_pfe = static_cast<struct ifd_pfe *>(pfe);
		uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
		struct ifd_req r = f.dev("ae0");
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 29;
		a.lladdr = sdl;
		r.attrs = &a;
		if ((error = ifd_request(IFR_ADD, &r, &ae)) != 0)
			return;
		unit = f.add_unit(ae, 0);
		error = unit == nullptr ? ENOMEM : if_pfe_agg_link_add(unit, 0, n.ifl);
		// the member's record, as a member family's join makes it
		if (error == 0)
			(void)lag_add_cifd_to_pifd(ae, n.ifl);
		ae_bundlestate_ifd_change(ae);
		// the unit, down from its add without members, follows its member
		if (unit != nullptr)
			ae_bundlestate_ifl_change(nullptr, unit);
		tnptest::cap.n = 0;
	}
	~ae_rig()
	{
		uint32_t *list = nullptr;
		if (unit != nullptr) {
			if (if_pfe_agg_link_remove(unit, n.ifl, &list) == 0 && list != nullptr)
				free(list, M_TEMP);
			struct ifd_req r = f.dev(nullptr, ae->ifd_index);
			struct ifl_req l = {};
			l.unit = 0;
			struct ifl_t *u = unit;
			ifl_request(IFR_DELETE, &r, &l, &u);
		}
		if (ae != nullptr) {
			struct ifd_req r = f.dev("ae0");
			ifd_request(IFR_DELETE, &r, &ae);
		}
		if (n.ifd != nullptr)
			n.ifd->ifd_pfe = nullptr;
		free(pfe, M_TEMP);
		ttp_output_addr = saved_addr;
		qzv_kernel_caps[QZV_CAP_MASTER2] = saved_master;
		wpf->props->flags[TNP_PROP_BME_TNP.byte] = saved_props;
	}
	// A packet of the bundle unit: an IPv4 header's worth of bytes.
	struct mbuf *packet(uint32_t flags, uint32_t fwdidx) const
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		memset(mtod(m, uint8_t *), 0, 20);
		mtod(m, uint8_t *)[0] = 0x45;
		m->m_flags |= flags;
		m->m_pkthdr.fwdidx = fwdidx;
		return m;
	}
	// The TTP header of the frame the engine got.
	const uint8_t *sent(int i) const { return tnptest::cap.f[i] + ETHER_HDR_LEN + TNP_HDR_LONG; }
};

void tag(struct mbuf *m, int type, const void *data, int len)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_WAITOK);
	memcpy(m_tag_data(t), data, (size_t)len);
	m_tag_prepend(m, t);
}

} // namespace

// A bundle unit's layer-3 packet leaves on the member under the bundle
// unit's index; an ARP request of the bundle's family leaves as a frame
// of the member device, broadcast, from the bundle's address.
KTEST(AeHostPackets, BundlePacketsLeaveOnAMemberLink)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	KT_ASSERT_TRUE(ether_dev_of(r.ae) != nullptr);
	KT_EXPECT_EQ(ae_get_forwarding_link(r.ae), r.n.ifd);
	KT_EXPECT_EQ(lag_get_first_link(r.ae), r.n.ifd);

	KT_ASSERT_EQ(if_pfe_ae_ttp_output(r.ae, r.packet(TTP_MF_L3, r.unit->ifl_index)), 0);
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	KT_EXPECT_EQ(r.sent(0)[0], TTP_TYPE_L3_OUT);
	KT_EXPECT_EQ(r.sent(0)[2], TTP_PROTO_IPV4);
	KT_EXPECT_EQ(be32dec(r.sent(0) + 4), r.unit->ifl_index);

	struct iff_t *inet = r.f.add_family(r.unit, AF_INET);
	KT_ASSERT_TRUE(inet != nullptr);
	const uint8_t sha[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
	const uint8_t spa[4] = { 192, 0, 2, 2 }, tpa[4] = { 192, 0, 2, 1 };
	tnptest::cap.n = 0;
	KT_ASSERT_EQ(arp_send_request(inet, sha, spa, tpa), 0);
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	const uint8_t *t = r.sent(0);
	KT_EXPECT_EQ(t[0], TTP_TYPE_L2_OUT);
	KT_EXPECT_EQ(be32dec(t + 4), (uint32_t)r.n.ifd->ifd_index);
	const uint8_t *eh = t + TTP_HDR_LEN;
	const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	KT_EXPECT_EQ(memcmp(eh, bcast, 6), 0);
	KT_EXPECT_EQ(memcmp(eh + 6, sha, 6), 0);
	KT_EXPECT_EQ(be16dec(eh + 12), 0x0806);
	KT_EXPECT_EQ(memcmp(eh + ETHER_HDR_LEN + 24, tpa, 4), 0);
	iff_request(IFR_DELETE, r.unit->ifl_index, 0, 0, nullptr, 0, nullptr, nullptr, &inet);
}

// The member a packet names must be the bundle's; without an up member
// only a frame marked to go whatever the link state leaves (on the first
// link); a packet of no bundle unit is not the bundle's to send. What left
// is counted on its member link.
KTEST(AeHostPackets, MemberChoiceAndRefusals)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ifd_t *other = r.f.add_dev("ge-0/0/9");
	KT_ASSERT_TRUE(other != nullptr);
	struct row {
		const char *what;
		int tag_index;        // -1 none, 0 the member, 1 the other device, 2 no device
		uint32_t member_flags;
		uint32_t m_flags;
		bool tags_40_38;
		bool bundle_unit;
		int error;
		bool freed;
	};
	const row rows[] = {
		{ "the member named", 0, 0, TTP_MF_L3, false, true, 0, true },
		{ "a device of no bundle named", 1, 0, TTP_MF_L3, false, true, EINVAL, false },
		{ "no such device named", 2, 0, TTP_MF_L3, false, true, ENODEV, false },
		{ "the member down", -1, 0x1, TTP_MF_L3, false, true, ENETDOWN, true },
		{ "down, a frame with both tags", -1, 0x1, TTP_MF_FRAME, true, true, 0, true },
		{ "down, a frame without them", -1, 0x1, TTP_MF_FRAME, false, true, ENETDOWN, true },
		{ "no unit of the bundle", -1, 0, TTP_MF_L3, false, false, EOPNOTSUPP, false },
	};
	for (const row &c : rows) {
		uint32_t flags = r.n.ifd->ifd_flags;
		r.n.ifd->ifd_flags |= c.member_flags;
		struct mbuf *m = r.packet(c.m_flags, c.bundle_unit ? r.unit->ifl_index : 0);
		if (c.tag_index >= 0) {
			uint16_t idx = c.tag_index == 0 ? r.n.ifd->ifd_index : c.tag_index == 1 ? other->ifd_index : 0xfff0;
			tag(m, AE_TAG_MEMBER, &idx, 2);
		}
		if (c.tags_40_38) {
			tag(m, 40, "", 0);
			tag(m, 38, "", 0);
		}
		tnptest::cap.n = 0;
		int error = if_pfe_ae_ttp_output(r.ae, m);
		r.n.ifd->ifd_flags = flags;
		if (error != c.error)
			printf("%s\n", c.what);
		KT_EXPECT_EQ(error, c.error);
		KT_EXPECT_EQ(tnptest::cap.n, c.error == 0 ? 1 : 0);
		if (!c.freed)
			m_freem(m);
	}
	// The two packets that left count as this kernel's own on their link;
	// the refused ones do not.
	const struct ae_agcls *sent = if_pfe_get_alloc_agcls_by_cidx(r.unit, 0);
	KT_ASSERT_TRUE(sent != nullptr);
	KT_EXPECT_EQ(sent->packets, 2u);
	KT_EXPECT_EQ(sent->bytes, 40u);
	struct ifd_req q = r.f.dev("ge-0/0/9");
	ifd_request(IFR_DELETE, &q, &other);
}

// A frame an engine received on the member link reaches the Ethernet
// input of the bundle unit, not the member's.
KTEST(AeHostPackets, FramesOfAMemberAreTheBundles)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ether_dev *bundle = ether_dev_of(r.ae);
	const uint64_t in_bundle = bundle->ed_ipackets, in_member = r.n.ed.ed_ipackets;
	uint8_t w[TTP_HDR_LEN + ETHER_HDR_LEN + 4] = {};
	w[0] = TTP_TYPE_L2_IN;
	be32enc(w + 4, r.n.ifl->ifl_index);
	be16enc(w + 8, ETHER_HDR_LEN + 4);
	uint8_t *eh = w + TTP_HDR_LEN;
	memcpy(eh, bundle->ed_mac, 6);
	be16enc(eh + 12, 0x88b5);   // a local experimental type: no layer takes it
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = (int)sizeof(w);
	memcpy(mtod(m, uint8_t *), w, sizeof(w));
	if_pfe_ttp_input(m, 5);
	KT_EXPECT_EQ(bundle->ed_ipackets, in_bundle + 1);
	KT_EXPECT_EQ(r.n.ed.ed_ipackets, in_member);
	KT_EXPECT_EQ(if_pfe_ae_input_unit(r.n.ifl), r.unit);
	KT_EXPECT_EQ(if_pfe_ae_input_unit(r.unit), r.unit);
}

// A member's link change moves the bundle device and raises a down bundle
// unit, whose bandwidth is the bundle's speed; the device that is no
// member moves nothing.
KTEST(AeHostPackets, MemberLinkChangesMoveTheBundle)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	KT_ASSERT_EQ(r.ae->ifd_flags & 0x1, 0u);   // its member is up
	KT_EXPECT_EQ(r.ae->ifd_media.ifm_speed, 1000000000ull);
	struct row {
		const char *what;
		uint32_t member_flags;
		bool bundle_down;
		uint64_t speed;
	};
	const row rows[] = {
		{ "link down", 0x8, true, 0 },
		{ "up", 0, false, 1000000000ull },
		{ "hard down", 0x1, true, 0 },
		{ "up again", 0, false, 1000000000ull },
		{ "ASIC error", 0x2, true, 0 },
		{ "data units down only", 0x20000, false, 1000000000ull },
	};
	r.unit->ifl_flags |= 0x1;
	r.unit->ifl_bandwidth = 0;
	for (const row &c : rows) {
		r.n.ifd->ifd_flags = c.member_flags;
		agg_linkstate_ifd_change(r.n.ifd);
		if (((r.ae->ifd_flags & 0x1) != 0) != c.bundle_down)
			printf("%s\n", c.what);
		KT_EXPECT_EQ((r.ae->ifd_flags & 0x1) != 0, c.bundle_down);
		KT_EXPECT_EQ(r.ae->ifd_media.ifm_speed, c.speed);
		KT_EXPECT_EQ(r.unit->ifl_bandwidth, c.speed);
		if (!c.bundle_down)
			KT_EXPECT_EQ(r.unit->ifl_flags & 0x1, 0u);   // raised with its member
	}
	// A member link change never takes the unit down.
	r.n.ifd->ifd_flags = 0x1;
	agg_linkstate_ifd_change(r.n.ifd);
	KT_EXPECT_EQ(r.unit->ifl_flags & 0x1, 0u);
	// A device of no bundle: nothing happens.
	struct ifd_t *other = r.f.add_dev("ge-0/0/9");
	KT_ASSERT_TRUE(other != nullptr);
	r.n.ifd->ifd_flags = 0;
	agg_linkstate_ifd_change(other);
	agg_linkstate_ifd_change(nullptr);
	KT_EXPECT_NE(r.ae->ifd_flags & 0x1, 0u);
	struct ifd_req q = r.f.dev("ge-0/0/9");
	ifd_request(IFR_DELETE, &q, &other);
}

// The bundle's host packets leave on the member that has carried longest:
// the one whose device changed first, or with LACP the one that became
// collecting first (its device's change counting when later); a member
// down, not collecting or held by micro-BFD is passed over, and the member
// chosen keeps carrying while it may, whoever is older.
KTEST(AeHostPackets, TheMemberThatCarriedLongestCarries)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ifd_t *m2 = r.f.add_dev("ge-0/0/8");
	KT_ASSERT_TRUE(m2 != nullptr);
	struct ifl_t *u2 = r.f.add_unit(m2, 0);
	KT_ASSERT_TRUE(u2 != nullptr);
	m2->ifd_flags = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 1, u2), 0);
	(void)lag_add_cifd_to_pifd(r.ae, u2);
	struct ifd_t *m1 = r.n.ifd;
	struct ae_ifd *d = ae_ifd_of(r.ae);
	KT_ASSERT_TRUE(d != nullptr);
	struct ae_cifd_t *p1 = lacp_member_find(&d->lacp, m1), *p2 = lacp_member_find(&d->lacp, m2);
	KT_ASSERT_TRUE(p1 != nullptr && p2 != nullptr);
	const uint16_t mode = d->lacp.options.mode;
	const uint32_t f1 = m1->ifd_flags;
	struct row {
		const char *what;
		uint16_t mode;
		int32_t t1, t2;             // the devices' last changes (seconds)
		time_t cd1, cd2;            // collecting since
		uint32_t mux1, mux2, down2;
		struct ifd_t *want;
	};
	const uint32_t CD = LACP_MUX_COLLECTING_DISTRIBUTING, ATT = LACP_MUX_ATTACHED;
	const row rows[] = {
		{ "static: the device that changed first", LACP_MODE_OFF, 200, 100, 0, 0, 0, 0, 0, m2 },
		{ "static: the other one", LACP_MODE_OFF, 100, 200, 0, 0, 0, 0, 0, m1 },
		{ "static: the older one down", LACP_MODE_OFF, 200, 100, 0, 0, 0, 0, 0x8, m1 },
		{ "LACP: the older one not collecting", LACP_MODE_ACTIVE, 200, 100, 0, 0, CD, ATT, 0, m1 },
		{ "LACP: collecting first", LACP_MODE_ACTIVE, 100, 100, 300, 250, CD, CD, 0, m2 },
		{ "LACP: a later device change counts", LACP_MODE_ACTIVE, 100, 400, 300, 250, CD, CD, 0, m1 },
		{ "LACP: none collecting", LACP_MODE_ACTIVE, 100, 100, 0, 0, ATT, ATT, 0, nullptr },
	};
	for (const row &c : rows) {
		d->lacp.options.mode = c.mode;
		m1->ifd_change_time = { c.t1, 0 };
		m2->ifd_change_time = { c.t2, 0 };
		p1->cd_change_time = c.cd1;
		p2->cd_change_time = c.cd2;
		p1->mux_state = c.mux1;
		p2->mux_state = c.mux2;
		m2->ifd_flags = c.down2;
		struct ifd_t *got = ae_upd_oldest_child_link(r.ae);
		if (got != c.want)
			printf("%s\n", c.what);
		KT_EXPECT_TRUE(got == c.want);
		KT_EXPECT_EQ(d->aeifd_oldest_link, c.want == nullptr ? 255 : c.want == m1 ? 0 : 1);
	}
	// The one chosen carries on while it may, though the other is older.
	d->lacp.options.mode = LACP_MODE_OFF;
	m1->ifd_change_time = { 100, 0 };
	m2->ifd_change_time = { 200, 0 };
	m2->ifd_flags = 0;
	KT_EXPECT_TRUE(ae_upd_oldest_child_link(r.ae) == m1);
	m1->ifd_change_time = { 300, 0 };
	KT_EXPECT_TRUE(ae_get_forwarding_link(r.ae) == m1);
	m1->ifd_flags |= 0x8;
	KT_EXPECT_TRUE(ae_get_forwarding_link(r.ae) == m2);
	m1->ifd_flags = f1;
	KT_EXPECT_TRUE(ae_get_forwarding_link(r.ae) == m2);
	// With LACP a member the daemon holds out carries nothing.
	d->lacp.options.mode = LACP_MODE_ACTIVE;
	p1->mux_state = CD;
	p2->mux_state = ATT;
	KT_EXPECT_TRUE(ae_get_forwarding_link(r.ae) == m1);
	d->lacp.options.mode = mode;
	p1->mux_state = p2->mux_state = 0;
	uint32_t *list = nullptr;
	if (if_pfe_agg_link_remove(r.unit, u2, &list) == 0 && list != nullptr)
		free(list, M_TEMP);
}

// The bundle's LACP options item (113) in its device information: as
// stored while LACP is off; while it runs, with the kernel's view of the
// aggregator at 13 and 28 to 45, the daemon's own bytes kept elsewhere.
KTEST(AeHostPackets, TheLacpItemCarriesTheKernelsView)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ae_ifd *d = ae_ifd_of(r.ae);
	KT_ASSERT_TRUE(d != nullptr);
	const struct lacp_aggr saved = d->lacp;
	const uint16_t saved_prio = lacp_system_vars.priority;
	auto item113 = [&](uint8_t out[48]) {
		int room = r.ae->ifd_devinfo(r.ae, nullptr);
		if (room <= 0)
			return false;
		static uint8_t area[4096];
		if ((uint32_t)room > sizeof(area))
			return false;
		struct ifd_devinfo_req q = {};
		q.format = IFD_DEVINFO_TLV;
		q.area = area;
		q.area_len = (uint32_t)room;
		if (r.ae->ifd_devinfo(r.ae, &q) != 0)
			return false;
		for (uint32_t at = 0; at + 4 <= (uint32_t)room;) {
			uint16_t type, len;
			memcpy(&type, area + at, 2);
			memcpy(&len, area + at + 2, 2);
			if (len < 4)
				return false;
			if (type == 113 && len >= 4 + 48) {
				memcpy(out, area + at + 4, 48);
				return true;
			}
			at += (len + 3u) & ~3u;
		}
		return false;
	};
	d->lacp.options.system_id[0] = 0x5e;
	d->lacp.options.v46 = 0x1234;
	d->lacp.flag = 1;
	d->lacp.actor_admin_key = 7;
	d->lacp.actor_oper_key = 8;
	d->lacp.partner_system_priority = 9;
	d->lacp.partner_key = 10;
	const uint8_t partner[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x77 };
	memcpy(d->lacp.partner_system, partner, 6);
	lacp_system_vars.priority = 127;
	uint8_t b[48];
	d->lacp.options.mode = LACP_MODE_OFF;
	KT_ASSERT_TRUE(item113(b));
	KT_EXPECT_EQ(le16dec(b), LACP_MODE_OFF);
	KT_EXPECT_EQ(b[22], 0x5e);
	for (uint32_t i : { 13u, 28u, 30u, 32u, 34u, 36u, 42u, 44u })
		KT_EXPECT_EQ(b[i], 0);
	d->lacp.options.mode = LACP_MODE_ACTIVE;
	KT_ASSERT_TRUE(item113(b));
	KT_EXPECT_EQ(le16dec(b), LACP_MODE_ACTIVE);
	const uint8_t mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
	KT_EXPECT_EQ(memcmp(b + 13, mac, 6), 0);
	KT_EXPECT_EQ(b[22], 0x5e);
	KT_EXPECT_EQ(b[28], 1);
	KT_EXPECT_EQ(le16dec(b + 30), 7);
	KT_EXPECT_EQ(le16dec(b + 32), 8);
	KT_EXPECT_EQ(le16dec(b + 34), 9);
	KT_EXPECT_EQ(memcmp(b + 36, partner, 6), 0);
	KT_EXPECT_EQ(le16dec(b + 42), 10);
	KT_EXPECT_EQ(le16dec(b + 44), 127);
	KT_EXPECT_EQ(le16dec(b + 46), 0x1234);
	// the stored options keep what the daemon gave
	KT_EXPECT_EQ(d->lacp.options.pad28[0], 0);
	lacp_system_vars.priority = saved_prio;
	d->lacp.options = saved.options;
	d->lacp.flag = saved.flag;
	d->lacp.actor_admin_key = saved.actor_admin_key;
	d->lacp.actor_oper_key = saved.actor_oper_key;
	d->lacp.partner_system_priority = saved.partner_system_priority;
	d->lacp.partner_key = saved.partner_key;
	memcpy(d->lacp.partner_system, saved.partner_system, 6);
}

// On a stacked switch of the products that check owners, a member whose
// stack member (slot / 12) is not valid counts for no bundle unit; other
// products count it whatever the stack says.
KTEST(AeHostPackets, MembersOfAnAbsentStackMemberDoNotCount)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	const uint32_t saved_vc = qzv_kernel_caps[QZV_CAP_MC_VC], saved_type = qzv_product_type,
		       saved_valid = qzv_vc_get_member_valid();
	auto set_valid = [](uint32_t mask) {
		for (uint32_t m = 0; m < 32; m++)
			qzv_vc_set_member_valid((mask >> m) & 1, m);
	};
	qzv_kernel_caps[QZV_CAP_MC_VC] = 1;
	struct row {
		const char *what;
		uint32_t product, valid;
		bool unit_down;
	};
	const row rows[] = {
		{ "owner absent", 21, 0x2, true },
		{ "owner back", 21, 0x1, false },
		{ "owner absent, product that does not check", 75, 0x2, false },
		{ "owner absent, product in a range", 150, 0x2, true },
	};
	for (const row &c : rows) {
		qzv_product_type = c.product;
		set_valid(c.valid);
		ae_bundlestate_ifl_change(nullptr, r.unit);
		if (((r.unit->ifl_flags & 0x1) != 0) != c.unit_down)
			printf("%s\n", c.what);
		KT_EXPECT_EQ((r.unit->ifl_flags & 0x1) != 0, c.unit_down);
		// Nor does such a member carry the bundle's host packets.
		KT_EXPECT_EQ(ae_get_forwarding_link(r.ae) == nullptr, c.unit_down);
	}
	// The owner by slot: slot 12 is stack member 1's.
	KT_EXPECT_EQ(if_pfe_cont_owner_member_absent(nullptr), 0);
	r.n.ifd->ifd_media.ifm_fpc_slot = 12;
	set_valid(0x2);
	KT_EXPECT_EQ(if_pfe_cont_owner_member_absent(r.n.ifd), 0);
	set_valid(0x1);
	KT_EXPECT_EQ(if_pfe_cont_owner_member_absent(r.n.ifd), 1);
	r.n.ifd->ifd_media.ifm_fpc_slot = 0;
	qzv_kernel_caps[QZV_CAP_MC_VC] = 0;
	qzv_product_type = 21;
	KT_EXPECT_FALSE(owner_check_platform());
	qzv_kernel_caps[QZV_CAP_MC_VC] = saved_vc;
	qzv_product_type = saved_type;
	set_valid(saved_valid);
	ae_bundlestate_ifl_change(nullptr, r.unit);
}

// A member's link report reaches the platform's membership hook once for
// the member's unit of each bundle unit; without a hook nothing is called.
struct ifl_t *hook_seen[4];
int hook_calls;
int record_member(void *, struct ifl_t *member)
{
	if (hook_calls < 4)
		hook_seen[hook_calls] = member;
	hook_calls++;
	return 0;
}

KTEST(AeHostPackets, MemberReportsReachTheMembershipHook)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	static struct hw_token_procs_t procs;
	procs.ifl_proc = record_member;
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &procs;
	hook_calls = 0;
	r.n.ifd->ifd_flags = 0x8;
	agg_linkstate_ifd_change(r.n.ifd);
	r.n.ifd->ifd_flags = 0;
	agg_linkstate_ifd_change(r.n.ifd);
	hw_token_procs = saved;
	KT_EXPECT_EQ(hook_calls, 2);
	KT_EXPECT_TRUE(hook_seen[0] == r.n.ifl && hook_seen[1] == r.n.ifl);
	// A device of no bundle reaches no hook.
	hw_token_procs = &procs;
	struct ifd_t *other = r.f.add_dev("ge-0/0/9");
	KT_ASSERT_TRUE(other != nullptr);
	agg_linkstate_ifd_change(other);
	hw_token_procs = saved;
	KT_EXPECT_EQ(hook_calls, 2);
	struct ifd_req q = r.f.dev("ge-0/0/9");
	ifd_request(IFR_DELETE, &q, &other);
}

// With the fast-reroute optimisation a member's down report waits while
// its bundle survives it: the member goes hard down once the hold time has
// run out, an up report in time cancels it, and a down the bundle cannot
// survive is applied at once together with the one waiting.
KTEST(AeHostPackets, HeldBackMemberReports)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ifd_t *m2 = r.f.add_dev("ge-0/0/9");
	KT_ASSERT_TRUE(m2 != nullptr);
	struct ifl_t *u2 = r.f.add_unit(m2, 0);
	KT_ASSERT_TRUE(u2 != nullptr);
	m2->ifd_media.ifm_speed = 1000000000ull;
	m2->ifd_flags = 0;
	m2->ifd_devflags = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 1, u2), 0);
	ae_bundlestate_ifd_change(r.ae);
	struct ifd_t *m1 = r.n.ifd;
	auto event = [](struct ifd_t *d, uint32_t flags) {
		mtx_lock(&Giant);
		int taken = if_pfe_process_ifd_event(d, flags, 0);
		mtx_unlock(&Giant);
		return taken;
	};
	auto hard_down = [](const struct ifd_t *d) { return (d->ifd_flags & 0x1) != 0 && (d->ifd_devflags & 0x8) != 0; };
	auto wait_until = [](auto cond) {
		for (int i = 0; i < 400 && !cond(); i++)
			pause("evq", 5);
		return cond();
	};

	// No optimisation: every report is the caller's.
	KT_EXPECT_EQ(event(m1, 0x2), 0);
	if_pfe_ae_set_frr_optimize(r.ae, 1);
	// A device of no bundle and an up report with no timer running.
	KT_EXPECT_EQ(event(r.f.add_dev("ge-0/0/10"), 0x2), 0);
	KT_EXPECT_EQ(event(m1, 0x1), 0);

	// Held back, then applied when the hold time ran out.
	KT_EXPECT_EQ(event(m1, 0x2), 1);
	KT_EXPECT_FALSE(hard_down(m1));
	KT_EXPECT_EQ(r.ae->ifd_media.ifm_speed, 2000000000ull);
	KT_EXPECT_TRUE(wait_until([&] { return hard_down(m1); }));
	KT_EXPECT_EQ(r.ae->ifd_flags & 0x1, 0u);   // m2 carries it
	KT_EXPECT_EQ(r.ae->ifd_media.ifm_speed, 1000000000ull);

	// Up again (no timer: the caller's), then down and up in time: it stays up.
	m1->ifd_flags &= ~0x1u;
	m1->ifd_devflags &= (uint16_t)~0x8u;
	KT_EXPECT_EQ(event(m1, 0x2), 1);
	KT_EXPECT_EQ(event(m1, 0x1), 1);
	KT_EXPECT_TRUE(wait_until([&] {
		mtx_lock(&Giant);
		int more = if_pfe_process_ifd_event(m2, 0x1, 0);   // an up of an up member: 0 once the queue is done
		mtx_unlock(&Giant);
		return more == 0;
	}));
	KT_EXPECT_FALSE(hard_down(m1));

	// m1 waits; m2's down would leave none: both are applied at once.
	KT_EXPECT_EQ(event(m1, 0x2), 1);
	KT_EXPECT_EQ(event(m2, 0x2), 1);
	KT_EXPECT_TRUE(hard_down(m1));
	KT_EXPECT_TRUE(hard_down(m2));
	KT_EXPECT_NE(r.ae->ifd_flags & 0x1, 0u);

	// A hold time of 0: the caller's, with the reason logged.
	uint32_t hold = if_pfe_frr_timer_value;
	if_pfe_frr_timer_value = 0;
	KT_EXPECT_EQ(event(m1, 0x1), 0);
	if_pfe_frr_timer_value = hold;
	uint32_t *list = nullptr;
	if (if_pfe_agg_link_remove(r.unit, u2, &list) == 0 && list != nullptr)
		free(list, M_TEMP);
}

// The bundle blocks' TLVs: the bundle's block, then one per link index up
// to the highest record (empty indexes zero-filled), the end mark, the
// length padded to 4; a buffer too small takes nothing.
KTEST(AeStatsTlv, BlocksByLinkIndexAndTheEndMark)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ae_abs_stats *set = if_pfe_ae_abs_get(r.unit);
	KT_ASSERT_TRUE(set != nullptr);
	static uint8_t buf[AE_ABS_TLV_MAX];
	uint16_t running = 8;
	set->agg.in_packets = 7;
	KT_ASSERT_EQ(if_pfe_tlv_put_agg_stats_abs(set, buf, sizeof(buf), &running), 240u);
	KT_EXPECT_EQ(running, 248);
	uint16_t type, len;
	memcpy(&type, buf, 2);
	memcpy(&len, buf + 2, 2);
	KT_EXPECT_EQ(type, IFTLV_TYPE_AGG_STATS);
	KT_EXPECT_EQ(len, 240);
	uint64_t v;
	memcpy(&v, buf + 4 + 16, 8);
	KT_EXPECT_EQ(v, 7u);
	KT_EXPECT_EQ(buf[4 + 232], if_pfe_tlv_agg_stats_end_mark);

	for (uint32_t link : { 0u, 2u }) {
		struct ae_lstats *l = if_pfe_get_alloc_lstats_abs(r.unit, link);
		KT_ASSERT_TRUE(l != nullptr);
		l->agg.ifl_index = 100 + link;
		l->cagg.ifl_index = 200 + link;
	}
	running = 0;
	KT_ASSERT_EQ(if_pfe_tlv_put_cagg_stats_abs(set, buf, sizeof(buf), &running), 936u);
	memcpy(&type, buf, 2);
	KT_EXPECT_EQ(type, IFTLV_TYPE_CAGG_STATS);
	uint32_t idx[3];
	for (int i = 0; i < 3; i++)
		memcpy(&idx[i], buf + 4 + 232 * (i + 1) + 8, 4);
	KT_EXPECT_EQ(idx[0], 200u);
	KT_EXPECT_EQ(idx[1], 0u);
	KT_EXPECT_EQ(idx[2], 202u);
	KT_EXPECT_EQ(buf[4 + 232 * 4], if_pfe_tlv_agg_stats_end_mark);
	KT_EXPECT_EQ(if_pfe_ae_abs_tlv_len(set), 2 * 936u);
	// Too small a buffer takes nothing and leaves the running length.
	KT_EXPECT_EQ(if_pfe_tlv_put_agg_stats_abs(set, buf, 935, &running), 0u);
	KT_EXPECT_EQ(running, 936);
}

// A multichassis bundle unit's colour: taken by point change once the
// bundle is multichassis, and type 1 marks the unit as the link between
// the chassis for neighbour discovery.
KTEST(AeMcae, UnitColourTypeOneMarksTheInterChassisLink)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	auto colour = [&](uint8_t type, uint8_t c) {
		const uint8_t v[2] = { type, c };
		struct if_info_item it = { 306, v, sizeof(v), 0 };
		struct if_pc_req pc = {};
		pc.items = &it;
		pc.nitems = 1;
		return r.ae->ifd_iflpointchange(r.ae, r.unit, 0, &pc);
	};
	KT_EXPECT_NE(colour(1, 4), 0);   // not multichassis yet
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(r.unit->ifl_index), 0);
	// The options item with id 0x102, as a raw TLV.
	uint8_t tlv[4 + 20] = { 24, 1, 24, 0, 0, 0, 0, 0, 0x02, 0x01 };
	KT_ASSERT_EQ(if_pfe_driver_ifdconfig_tlv(280, r.ae, tlv, nullptr), 0);
	KT_ASSERT_EQ(colour(1, 4), 0);
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(r.unit->ifl_index), 1);
	KT_ASSERT_EQ(colour(2, 4), 0);
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(r.unit->ifl_index), 0);
	KT_EXPECT_EQ(colour(1, 0), 0);
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(r.unit->ifl_index), 1);
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(0xfffffu), 0);   // no such unit
	// The member (a port of another kind) never reads as coloured.
	KT_EXPECT_EQ(mcae_is_icl_color_set_on_ifl(r.n.ifl->ifl_index), 0);
}

// The aggregated-Ethernet module loads once and cannot be unloaded; other
// events are not its own. Its device type is there from start-up.
KTEST(AeModule, LoadsOnceAndStays)
{
	KT_EXPECT_EQ(if_ae_modevent(nullptr, MOD_LOAD, nullptr), 0);
	KT_EXPECT_EQ(if_ae_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_ae_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(if_ae_modevent(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
	// The first module to register a row names it: the redundant
	// logical tunnels load ahead.
	const struct if_pfe_msg_desc *row = if_pfe_msg_lookup(87);
	KT_ASSERT_TRUE(row != nullptr);
	KT_EXPECT_STREQ(row->name, "rLT add IFL");
	row = if_pfe_msg_lookup(174);
	KT_ASSERT_TRUE(row != nullptr);
	KT_EXPECT_STREQ(row->name, "Fab set remote chassis info");
}

// A bundle's link-level record: family 18 with a 6-byte address that fits
// its length, and nothing past the address.
KTEST(AeModule, LinkLevelRecordsAreChecked)
{
	const struct {
		uint8_t len, family, nlen, alen;
		int want;
	} cases[] = {
		{ 18, 18, 0, 6, 0 },        // the plain record
		{ 20, 18, 2, 6, 0 },        // a name, then the address
		{ 17, 18, 0, 6, EINVAL },   // too short
		{ 18, 2, 0, 6, EINVAL },    // not AF_LINK
		{ 18, 18, 0, 8, EINVAL },   // not an Ethernet address
		{ 18, 18, 2, 6, EINVAL },   // the address runs past the record
		{ 20, 18, 0, 6, EINVAL },   // bytes past the address
	};
	for (const auto &c : cases) {
		uint8_t sdl[32] = {};
		sdl[0] = c.len;
		sdl[1] = c.family;
		sdl[9] = c.nlen;
		sdl[10] = c.alen;
		KT_EXPECT_EQ(ae_validate_sdl(sdl, "ae0", 3), c.want);
	}
	KT_EXPECT_EQ(ae_validate_sdl(nullptr, "ae0", 3), EINVAL);
}

// A member device's record is made once, with its first unit, and carries
// the weight option its weight entries report: 64 until slot 23 sets one
// (its low byte), 64 again as the member leaves.
KTEST(AeModule, AMembersRecordCarriesItsWeightOption)
{
	ae_rig r;
	KT_ASSERT_EQ(r.error, 0);
	struct ae_ifd *d = ae_ifd_of(r.ae);
	KT_ASSERT_TRUE(d != nullptr);
	struct ae_cifd_t *p = lacp_member_find(&d->lacp, r.n.ifd);
	KT_ASSERT_TRUE(p != nullptr);
	// a second unit of the port finds the record there
	KT_EXPECT_EQ(lag_add_cifd_to_pifd(r.ae, r.n.ifl), 0);
	KT_EXPECT_TRUE(lacp_member_find(&d->lacp, r.n.ifd) == p);
	KT_EXPECT_EQ(ae_cifd_weight_option(r.n.ifd), 64u);
	KT_ASSERT_TRUE(r.ae->ifd_lag_ops != nullptr && r.ae->ifd_lag_ops->set_link_index != nullptr);
	r.ae->ifd_lag_ops->set_link_index(r.ae, p->index, 0x105);
	KT_EXPECT_EQ(ae_cifd_weight_option(r.n.ifd), 5u);
	r.ae->ifd_lag_ops->set_link_index(r.ae, p->index + 1, 7);   // no member there
	KT_EXPECT_EQ(ae_cifd_weight_option(r.n.ifd), 5u);
	struct ifd_t *other = r.f.add_dev("ge-0/0/9");
	KT_ASSERT_TRUE(other != nullptr);
	KT_EXPECT_EQ(ae_cifd_weight_option(other), 64u);   // no member
	struct ifd_req q = r.f.dev("ge-0/0/9");
	ifd_request(IFR_DELETE, &q, &other);
}
