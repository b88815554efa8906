// ARP on address, family and layer-2 changes: gratuitous announcements (at once,
// or after grat_arp_delay and five ticks apart, cancelled with their
// address), and a family going down or up retyping its interface and ARP
// host routes, freeing single-use entries when the device itself is down.
#include "tests/sys/netinet/arp_fixture.h"
#include "sys/netinet/in_var.h"

#include <initializer_list>

namespace {

using namespace arptest;

struct local_addr {
	struct sockaddr_in sin;
	struct rnh_t *nh;
};

void make_local(local_addr &l, uint32_t a)
{
	memset(&l.sin, 0, sizeof(l.sin));
	l.sin.sin_len = sizeof(l.sin);
	l.sin.sin_family = AF_INET_FAMILY;
	be32enc(&l.sin.sin_addr, a);
	l.nh = rttest::plain_nh(IN_NH_LOCAL);
	l.nh->rnh_iff = W.iff;
	l.nh->rnh_addr = reinterpret_cast<const uint8_t *>(&l.sin);
}

// The senders of the gratuitous requests seen so far, in order.
int gratuitous(uint32_t *out, int max)
{
	int n = 0;
	for (int i = 0; i < W.nframes && n < max; i++) {
		const frame &f = W.frames[i];
		if (f.len >= 42 && be16dec(f.b + 12) == ETHERTYPE_ARP && be16dec(f.b + 20) == 1 &&
		    be32dec(f.b + 28) == be32dec(f.b + 38))
			out[n++] = be32dec(f.b + 28);
	}
	return n;
}

KTEST(ArpAnnounce, AtOnceThenAfterTheDelayFiveTicksApart)
{
	make();
	local_addr l[4];
	for (int i = 0; i < 4; i++)
		make_local(l[i], ip(192, 0, 2, 11 + i));
	uint32_t seen[8];
	// No delay ever written: sent at once, from the family's MAC.
	arp_announce_nh(l[0].nh, W.iff);
	KT_ASSERT_EQ(gratuitous(seen, 8), 1);
	KT_EXPECT_EQ(seen[0], ip(192, 0, 2, 11));
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 22, our_mac, 6), 0);

	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.grat_arp_delay", 2), 0);
	KT_EXPECT_EQ(grat_arp_delay_ticks, 2 * hz);
	W.nframes = 0;
	for (int i = 1; i < 4; i++)
		arp_announce_nh(l[i].nh, W.iff);
	arp_announce_nh(l[2].nh, W.iff);   // already pending: nothing more
	KT_EXPECT_EQ(grat_arp_count, 3);
	KT_EXPECT_EQ(grat_arp_delay_adjusted, 2 * hz + 15);
	KT_EXPECT_EQ(gratuitous(seen, 8), 0);
	KT_EXPECT_TRUE(wait_for([] { uint32_t s[8]; return gratuitous(s, 8) == 3; }, 100));
	KT_ASSERT_EQ(gratuitous(seen, 8), 3);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(seen[i], ip(192, 0, 2, 12 + i));
	KT_EXPECT_EQ(grat_arp_count, 0);
	KT_EXPECT_EQ(grat_arp_delay_adjusted, 2 * hz);

	// A cancelled announcement never goes out and gives its reference back.
	uint32_t refs = l[1].nh->rnh_refcnt;
	arp_announce_nh(l[1].nh, W.iff);
	KT_EXPECT_EQ(l[1].nh->rnh_refcnt, refs + 1);
	arp_cancel_announce(l[1].nh, W.iff);
	KT_EXPECT_EQ(grat_arp_count, 0);
	KT_EXPECT_EQ(l[1].nh->rnh_refcnt, refs);
	W.nframes = 0;
	pause("kt_arp", 3 * hz);
	KT_EXPECT_EQ(gratuitous(seen, 8), 0);

	// grat_arp_on_ifup only ever turns on.
	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.grat_arp_on_ifup", 1), 0);
	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.grat_arp_on_ifup", 0), 0);
	int v = 0;
	KT_ASSERT_EQ(sysctl_get("net.link.ether.inet.grat_arp_on_ifup", &v), 0);
	KT_EXPECT_EQ(v, 1);
	KT_EXPECT_NE(sysctl_set("net.link.ether.inet.grat_arp_delay", -1), 0);
	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.grat_arp_delay", 0), 0);
}

// Down and up: the subnet route and the ARP host routes follow; with the
// device down as well, an entry nothing else uses goes and a shared one
// stays. The family's bit 63 is copied into its broadcast next hops.
KTEST(ArpFamily, DownAndUpRetypeRoutes)
{
	make();
	W.ifa->ifa_nh[IFA_NH_DEST] = W.resolve_nh;
	W.resolve_nh->rnh_rt = W.subnet;
	const uint32_t single = ip(192, 0, 2, 20), shared = ip(192, 0, 2, 21);
	uint8_t k[4];
	be32enc(k, single);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(arp_nhresolve(W.rtb, W.resolve_nh, 32, k, &nh, nullptr), 0);
	struct arpnh *s = routed_entry(shared);
	KT_ASSERT_TRUE(s != nullptr && entry(single) != nullptr);
	const uint64_t up = W.iff->iff_flags, down = up | 0x8;
	struct {
		uint64_t flags;
		uint32_t dev_flags;
		uint8_t subnet_type, host_type;
		bool single_stays;
	} steps[] = {
		{ down, 0, RTT_IF_DOWN, RTT_IFDEST_DOWN, true },
		{ up, 0, RTT_IF, RTT_IFDEST, true },
		{ down, 0x1, RTT_IF_DOWN, RTT_IFDEST_DOWN, false },
		{ up, 0x1, RTT_IF, RTT_IFDEST, false },
	};
	for (const auto &st : steps) {
		W.dev->ifd_flags = st.dev_flags;
		KT_EXPECT_EQ(arp_iffchange(W.iff, 1400, st.flags), 0);
		KT_EXPECT_EQ(W.iff->iff_flags, st.flags);
		KT_EXPECT_EQ(W.iff->iff_mtu, 1400u);
		KT_EXPECT_EQ(W.subnet->rt_type, st.subnet_type);
		KT_ASSERT_TRUE(host_route(shared) != nullptr);
		KT_EXPECT_EQ(host_route(shared)->rt_type, st.host_type);
		KT_EXPECT_EQ(host_route(single) != nullptr, st.single_stays);
		if (st.single_stays)
			KT_EXPECT_EQ(host_route(single)->rt_type, st.host_type);
	}
	KT_EXPECT_TRUE(entry(shared) == s);
	// The family's bit 63 is mirrored into its broadcast next hops.
	struct rnh_t *bcast = rttest::plain_nh(IN_NH_BCAST);
	W.ifa->ifa_nh[IFA_NH_BCAST] = bcast;
	W.dev->ifd_flags = 0;
	KT_EXPECT_EQ(arp_iffchange(W.iff, 1400, up | (1ull << 63)), 0);
	KT_EXPECT_EQ(bcast->rnh_fwd_flags & (1ull << 22), 1ull << 22);
	KT_EXPECT_EQ(W.subnet->rt_type, RTT_IF);
	KT_EXPECT_EQ(arp_iffchange(W.iff, 1400, up), 0);
	KT_EXPECT_EQ(bcast->rnh_fwd_flags & (1ull << 22), 0u);
	W.ifa->ifa_nh[IFA_NH_BCAST] = nullptr;
	KT_EXPECT_EQ(route_delete(ip(198, 51, 100, 0), 24), 0);
}

} // namespace

namespace {

// A layer-2 unit of an IRB family going down: every TIMO entry learned
// through it is due 0.3 or 0.4 s later and the expire callout is armed for
// the earliest, so the neighbours are asked for again at once; permanent
// entries are left alone.
KTEST(ArpIrb, Layer2DownPullsDeadlinesIn)
{
	make();
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x0c, 0x01 };
	sdl l2(mac);
	const uint32_t a[2] = { ip(192, 0, 2, 150), ip(192, 0, 2, 151) }, perm = ip(192, 0, 2, 152);
	for (uint32_t x : a)
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, x, l2.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, perm, l2.b, ARPF_PERM), 0);
	W.dev->ifd_media.ifm_type = 80;   // an IRB device
	struct arpnh *p = entry(perm);
	KT_ASSERT_TRUE(p != nullptr);
	p->an_rnh.rnh_sec_ifl_index = 77;
	KT_EXPECT_EQ(arp_process_l2ifl_down(p, 1), 1);
	KT_EXPECT_EQ(arp_process_l2ifl_up(p), 1);
	KT_EXPECT_EQ(p->an_rnh.rnh_sec_ifl_index, 77u);
	p->an_rnh.rnh_sec_ifl_index = 0;
	uint32_t now = arp_time(), earliest = 0;
	for (uint32_t x : a) {
		struct arpnh *an = entry(x);
		KT_ASSERT_TRUE(an != nullptr && an->an_onq == ARPT_Q_TIMO);
		KT_EXPECT_GT(an->an_expire, now + 100);
		an->an_rnh.rnh_sec_ifl_index = 77;
		KT_EXPECT_EQ(arp_process_l2ifl_up(an), 0);
		KT_EXPECT_EQ(arp_process_l2ifl_down(an, 1), 0);
		KT_EXPECT_EQ(an->an_rnh.rnh_sec_ifl_index, 0u);
		KT_EXPECT_EQ(an->an_onq, ARPT_Q_TIMO);
		KT_EXPECT_GE(an->an_expire, now + 3);
		KT_EXPECT_LE(an->an_expire, arp_time() + 4);
		earliest = earliest == 0 || an->an_expire < earliest ? an->an_expire : earliest;
	}
	arp_l2ifl_down_post_process();
	KT_EXPECT_EQ(arpt_expire_time, earliest);
	KT_EXPECT_TRUE(wait_for([&] { return requests_for(a[0]) >= 1 && requests_for(a[1]) >= 1; }, 30));
	KT_EXPECT_EQ(requests_for(perm), 0);
	W.dev->ifd_media.ifm_type = 3;
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, perm, nullptr), 0);
}

} // namespace

namespace {

// vrrp_vmac_in_frame: neighbours resolved through a VRRP master address
// are sent to from 00:00:5e:00:01:group while it is on, from the family's
// MAC otherwise; other entries keep the family's MAC; the family's VRRP
// word follows the setting.
KTEST(ArpVrrp, VirtualMacFollowsTheToggle)
{
	make();
	struct in_ether_media media = {};
	W.iff->iff_media = &media;
	W.iff->iff_state |= IFF_STATE_ETHER;
	const uint8_t nbr[6] = { 0x02, 0, 0, 0, 0x0d, 0x01 };
	sdl l2(nbr);
	const uint32_t vr = ip(192, 0, 2, 160), plain = ip(192, 0, 2, 161);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, vr, l2.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, plain, l2.b), 0);
	struct arpnh *v = entry(vr), *p = entry(plain);
	KT_ASSERT_TRUE(v != nullptr && p != nullptr);
	v->an_vrrp_resolved = 1;
	v->an_vrrp_group = 7;
	ifatoia(W.ifa)->ia_vrrp_state = IN_VRRP_MASTER;
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, 7 };
	auto src = [](struct arpnh *an) { return an->an_l2rewrite + an->an_mac_offset + 6; };
	struct {
		int toggle;
		uint8_t state;
		const uint8_t *want;
		bool vmac_bit;
	} steps[] = {
		{ 1, IN_VRRP_MASTER, vmac, true },
		{ 0, IN_VRRP_MASTER, our_mac, false },
		{ 1, IN_VRRP_BACKUP, our_mac, true },
		{ 0, IN_VRRP_BACKUP, our_mac, false },
	};
	for (const auto &st : steps) {
		ifatoia(W.ifa)->ia_vrrp_state = st.state;
		KT_EXPECT_EQ(sysctl_set("net.link.ether.inet.vrrp_vmac_in_frame", st.toggle), 0);
		KT_EXPECT_EQ(arp_get_vrrp_aware(), st.toggle);
		KT_EXPECT_EQ(memcmp(src(v), st.want, 6), 0);
		KT_EXPECT_EQ(memcmp(src(p), our_mac, 6), 0);
		KT_EXPECT_EQ((media.vrrp_word & IN_ETHER_VRRP_VMAC) != 0, st.vmac_bit);
	}
	// The same value again revisits nothing.
	memcpy(src(v), vmac, 6);
	KT_EXPECT_EQ(sysctl_set("net.link.ether.inet.vrrp_vmac_in_frame", 0), 0);
	KT_EXPECT_EQ(memcmp(src(v), vmac, 6), 0);
	ifatoia(W.ifa)->ia_vrrp_state = IN_VRRP_NONE;
	W.iff->iff_media = nullptr;
}

// One neighbour after a VRRP change: only entries of the group resolved
// through VRRP are touched; an active group sends from its virtual MAC and
// frees a neighbour that is that virtual MAC (our own address); an inactive
// one sends from the family's MAC; no information clears the mark, and the
// route is marked changed for its clients.
KTEST(ArpVrrp, NeighboursFollowTheirGroupsState)
{
	make();
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, 7 }, nbr[6] = { 0x02, 0, 0, 0, 0x0d, 0x02 };
	sdl l2(nbr), own(vmac);
	const uint32_t a = ip(192, 0, 2, 170), b = ip(192, 0, 2, 171), c = ip(192, 0, 2, 172);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, b, own.b), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, c, l2.b), 0);
	struct arpnh *ea = entry(a), *eb = entry(b), *ec = entry(c);
	KT_ASSERT_TRUE(ea != nullptr && eb != nullptr && ec != nullptr);
	for (struct arpnh *e : { ea, eb, ec }) {
		e->an_vrrp_resolved = 1;
		e->an_vrrp_group = 7;
	}
	ec->an_vrrp_group = 8;
	auto src = [](struct arpnh *an) { return an->an_l2rewrite + an->an_mac_offset + 6; };
	const struct arp_vrrp_info active = { 7, 1 }, backup = { 7, 0 };
	arp_rtchangevrrp(&active, ea->an_rnh.rnh_rt);
	arp_rtchangevrrp(&active, ec->an_rnh.rnh_rt);
	KT_EXPECT_EQ(memcmp(src(ea), vmac, 6), 0);
	KT_EXPECT_EQ(memcmp(src(ec), our_mac, 6), 0);
	arp_rtchangevrrp(&active, eb->an_rnh.rnh_rt);
	KT_EXPECT_TRUE(entry(b) == nullptr);
	arp_rtchangevrrp(&backup, ea->an_rnh.rnh_rt);
	KT_EXPECT_EQ(memcmp(src(ea), our_mac, 6), 0);
	arp_rtchangevrrp(&active, ea->an_rnh.rnh_rt);
	// clearing the mark tells the clients of type 1 of the changed route
	static struct rtentry *marked;
	static uint32_t marked_type, marks;
	marked = nullptr, marked_type = 0, marks = 0;
	const struct rt_rts_ops installed = rt_rts_hooks;
	rt_rts_hooks.rt_ifstate_change_for_type = [](struct rtentry *rt, uint32_t type) {
		marked = rt, marked_type = type, marks++;
		return 0;
	};
	arp_rtchangevrrp(nullptr, ea->an_rnh.rnh_rt);
	rt_rts_hooks = installed;
	KT_EXPECT_EQ(marks, 1u);
	KT_EXPECT_TRUE(marked == ea->an_rnh.rnh_rt);
	KT_EXPECT_EQ(marked_type, 1u);
	KT_EXPECT_EQ(ea->an_vrrp_resolved, 0);
	KT_EXPECT_EQ(ea->an_vrrp_group, 0);
	KT_EXPECT_EQ(memcmp(src(ea), our_mac, 6), 0);
	// Once cleared, a group's change passes it by.
	arp_rtchangevrrp(&active, ea->an_rnh.rnh_rt);
	KT_EXPECT_EQ(memcmp(src(ea), our_mac, 6), 0);
}

} // namespace

namespace {

// After the device's MAC changed: resolved entries send from the new MAC
// (the driver and the clients told), entries not yet resolved keep
// waiting, and the family's own addresses are announced from it.
KTEST(ArpAnnounce, MacChangeRefreshesEntriesAndAnnounces)
{
	make();
	local_addr l;
	make_local(l, ip(192, 0, 2, 1));
	uint8_t k[4];
	be32enc(k, ip(192, 0, 2, 1));
	ifatoia(W.ifa)->ia_ifroute = rt_add(W.rtb, 32, k, 0, RTT_IFDEST, W.unit->ifl_index, 0, l.nh, nullptr);
	KT_ASSERT_TRUE(ifatoia(W.ifa)->ia_ifroute != nullptr);
	const uint8_t nbr[6] = { 0x02, 0, 0, 0, 0x0e, 0x01 };
	sdl l2(nbr);
	const uint32_t r = ip(192, 0, 2, 170), h = ip(192, 0, 2, 171);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, r, l2.b), 0);
	struct rnh_t *hold = nullptr;
	be32enc(k, h);
	KT_ASSERT_EQ(arp_nhresolve(W.rtb, W.resolve_nh, 32, k, &hold, nullptr), 0);
	const uint8_t fresh[6] = { 0x02, 0, 0, 0, 0, 0x99 };
	memcpy(W.ed.ed_mac, fresh, 6);
	W.nframes = 0;
	int changes = W.drv_calls[ARP_DRV_CHANGE];
	arp_ifaddrchange(W.iff);
	struct arpnh *an = entry(r);
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + an->an_mac_offset + 6, fresh, 6), 0);
	KT_EXPECT_EQ(W.drv_calls[ARP_DRV_CHANGE], changes + 1);
	KT_EXPECT_EQ(entry(h)->an_rnh.rnh_type, RNH_HOLD);
	uint32_t seen[8];
	KT_EXPECT_TRUE(wait_for([] { uint32_t s[8]; return gratuitous(s, 8) >= 1; }, 20));
	KT_ASSERT_EQ(gratuitous(seen, 8), 1);
	KT_EXPECT_EQ(seen[0], ip(192, 0, 2, 1));
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 22, fresh, 6), 0);
	rt_delete(W.rtb, ifatoia(W.ifa)->ia_ifroute);
	ifatoia(W.ifa)->ia_ifroute = nullptr;
	memcpy(W.ed.ed_mac, our_mac, 6);
}

} // namespace
