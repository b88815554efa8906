// Logical tunnel units inside the kernel: the unit header towards the
// forwarding engines, the 48-bit address arithmetic, the pool's capacity
// and instances, and the input of a frame for a unit that is gone.
#include <initializer_list>

#include "schema/info.h"
#include "schema/ksync.h"
#include "schema/vpls_iff.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netccc/ccc.h"
#include "sys/netiso/iso.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace lt_ktest {

struct lt_fixture : ifreqtest::ctx_fixture {
	uint8_t lladdr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0xff };
	uint8_t linkparams[8] = {};
	struct ifd_t *d = nullptr;
	lt_fixture()
	{
		attrs.media.ifm_porttype = 30;
		attrs.lladdr = lladdr;
		d = add_dev("lt-0/0/5");
	}
	struct ifl_t *unit(uint32_t n, uint8_t encaps, uint32_t peer, const uint8_t *la = nullptr)
	{
		ltif_peer_ifl_subunit_struct_rec pr = { peer };
		struct if_info_item it = { LT_INFO_PEER, &pr, 4, sizeof(pr) };
		struct ifd_req r = dev(nullptr, d->ifd_index);
		r.items = &it;
		r.nitems = 1;
		struct ifl_req l = {};
		l.unit = n;
		l.lladdr = la;
		linkparams[5] = encaps;
		l.linkparams = linkparams;
		l.linkparams_len = sizeof(linkparams);
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
	}
	uint16_t offset(struct ifl_t *u) { return reinterpret_cast<struct lt_ifl *>(u)->lt_mac_offset; }
	int del_family(uint32_t unit, uint8_t af)
	{
		struct ifl_t *u = ifl_find(d, unit);
		if (u == nullptr)
			return ENOENT;
		struct iff_req fr = {};
		fr.af = af;
		struct iff_t *out = nullptr;
		return iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out);
	}
};

} // namespace lt_ktest

using lt_ktest::lt_fixture;

// A unit's header addresses its peer: the unit's encapsulation cookie
// (the peer's own), 0x80, the microcode code of the peer's encapsulation;
// a next hop flagged 0x10 marks an Ethernet code, and L2 bytes follow.
KTEST(LtUnits, UnitHeaderAddressesThePeer)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	struct ifl_t *a = f.unit(1, 14, 2), *b = f.unit(2, 39, 1), *c = f.unit(3, 14, 4), *e = f.unit(4, 57, 3);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
	const uint16_t bdec = reinterpret_cast<struct lt_ifl *>(b)->tun.iftun_decap_cookie;
	KT_EXPECT_NE(bdec, 0);
	uint8_t out[16] = {};
	KT_EXPECT_EQ(lt_ifl_l2hdr_compute(a, nullptr, nullptr, 0, out), 4u);
	KT_EXPECT_EQ(out[0], (uint8_t)(bdec >> 8));
	KT_EXPECT_EQ(out[1], (uint8_t)bdec);
	KT_EXPECT_EQ(out[2], 0x80);
	KT_EXPECT_EQ(out[3], 5);
	struct rnh_t nh = {};
	nh.rnh_flags = 0x10;
	KT_EXPECT_EQ(lt_ifl_l2hdr_compute(a, &nh, nullptr, 0, out), 4u);
	KT_EXPECT_EQ(out[3], 5);   // only Ethernet codes take the mark
	// unit 4 of encapsulation 57 without a VLAN was refused
	KT_EXPECT_TRUE(e == nullptr);
	struct ifl_t *g = f.unit(4, 14, 3);
	KT_ASSERT_TRUE(g != nullptr);
	const uint8_t l2[3] = { 0xaa, 0xbb, 0xcc };
	KT_EXPECT_EQ(lt_ifl_l2hdr_compute(c, &nh, l2, 3, out), 7u);
	KT_EXPECT_EQ(out[3], 0x13);
	KT_EXPECT_EQ(out[4], 0xaa);
	KT_EXPECT_EQ(out[6], 0xcc);
	KT_EXPECT_EQ(lt_ifl_encaps_to_ucode_encaps(57), 11);
	KT_EXPECT_EQ(lt_ifl_encaps_to_ucode_encaps(13), 2);
	KT_EXPECT_EQ(lt_ifl_encaps_to_ucode_encaps(71), 0);
}

// The offset is added as to a 48-bit big-endian number: the base ending
// in ff plus 1 carries into the fifth byte (and through a run of ff).
KTEST(LtUnits, MacOffsetCarries)
{
	uint8_t m[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0xff };
	lt_mac_add_offset(m, 1);
	const uint8_t want[6] = { 0x00, 0x11, 0x22, 0x33, 0x45, 0x00 };
	KT_EXPECT_EQ(memcmp(m, want, 6), 0);
	uint8_t n[6] = { 0x00, 0x00, 0x5e, 0xff, 0xff, 0xfe };
	lt_mac_add_offset(n, 3);
	const uint8_t want2[6] = { 0x00, 0x00, 0x5f, 0x00, 0x00, 0x01 };
	KT_EXPECT_EQ(memcmp(n, want2, 6), 0);
	// the paired unit of a device whose base ends in ff
	lt_fixture f;
	struct ifl_t *a = f.unit(1, 14, 2), *b = f.unit(2, 14, 1);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	const uint8_t *mb = reinterpret_cast<struct lt_ifl *>(b)->lt_mac_sdl.mac;
	KT_EXPECT_EQ(mb[4], 0x54);
	KT_EXPECT_EQ(mb[5], 0x00);
}

// A pool hands out as many offsets as the device's capacity: with 32 the
// 33rd unit stays without an address (hard down); with 64 it takes offset
// 32 of the second word. Releasing one of two offsets keeps the instance,
// releasing the last removes it.
KTEST(LtUnits, PoolCapacityAndInstances)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	struct lt_ifd *ld = lt_dev(f.d);
	KT_ASSERT_TRUE(ld != nullptr);
	KT_EXPECT_EQ(ld->lt_mac_capacity, 32);
	struct ifl_t *eth[34] = {};
	for (uint32_t i = 0; i < 34; i++) {
		const uint32_t e = 100 + 2 * i, c = e + 1;
		eth[i] = f.unit(e, 14, c);
		KT_ASSERT_TRUE(eth[i] != nullptr);
		KT_ASSERT_TRUE(f.unit(c, 39, e) != nullptr);
		if (i == 32)
			ld->lt_mac_capacity = 64;
		KT_ASSERT_TRUE(f.add_family(ifl_find(f.d, c), 40) != nullptr);
		if (i < 32)
			KT_EXPECT_EQ(f.offset(eth[i]), i);
	}
	// the 33rd was taken with capacity 64; before that, one more would fail
	KT_EXPECT_EQ(f.offset(eth[32]), 32);
	KT_EXPECT_EQ(f.offset(eth[33]), 33);
	KT_EXPECT_EQ(eth[33]->ifl_flags & LT_IFF_HARDDOWN, 0u);
	ld->lt_mac_capacity = 32;
	struct ifl_t *x = f.unit(300, 14, 301);
	KT_ASSERT_TRUE(x != nullptr && f.unit(301, 39, 300) != nullptr);
	// offsets 32 and 33 are in use but no longer below the capacity; the
	// first word is full
	KT_EXPECT_TRUE(f.add_family(ifl_find(f.d, 301), 40) != nullptr);
	KT_EXPECT_EQ(f.offset(x), LT_NO_MAC);
	KT_EXPECT_EQ(x->ifl_flags & LT_IFF_HARDDOWN, LT_IFF_HARDDOWN);
	ld->lt_mac_capacity = 64;
	KT_EXPECT_FALSE(patricia_isempty(&ld->lt_mac_tree));
	KT_ASSERT_EQ(f.del_family(301, 40), 0);
	for (uint32_t i = 0; i < 34; i++) {
		KT_ASSERT_EQ(f.del_family(101 + 2 * i, 40), 0);
		KT_EXPECT_EQ(f.offset(eth[i]), LT_NO_MAC);
		// one offset of the instance is still held until the last goes
		KT_EXPECT_EQ(patricia_isempty(&ld->lt_mac_tree), i == 33);
	}
	KT_EXPECT_TRUE(patricia_isempty(&ld->lt_mac_tree));
}

// A removed family leaves the unit's list: it is not found again (a second
// removal answers ENOENT rather than freeing it twice) and the family can
// be added anew.
KTEST(LtUnits, RemovedFamilyLeavesTheUnit)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	struct ifl_t *a = f.unit(11, 14, 12), *b = f.unit(12, 39, 11);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	for (int round = 0; round < 2; round++) {
		KT_ASSERT_TRUE(f.add_family(b, 40) != nullptr);
		KT_ASSERT_TRUE(b->ifl_family != nullptr);
		KT_ASSERT_EQ(f.del_family(12, 40), 0);
		KT_EXPECT_TRUE(b->ifl_family == nullptr);
		KT_EXPECT_TRUE(iff_find(b, 40) == nullptr);
		KT_EXPECT_EQ(f.del_family(12, 40), ENOENT);
	}
}

// A frame for a unit index that is not there is dropped with ENETDOWN.
KTEST(LtUnits, InputForAGoneUnit)
{
	lt_fixture f;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.rcvidx = 0x7ffff;
	KT_EXPECT_EQ(lt_input(f.d, m), ENETDOWN);
}

// The member side of a redundant bundle: the bundle unit's outcomes reach
// every member, a member takes the bundle unit's state and address, and
// its channel is its pair's cookie. (The bundle device is made here from a
// logical tunnel device: the framework that makes them is not built.)
KTEST(LtUnits, BundleMembersFollowTheirBundleUnit)
{
	lt_fixture f;
	struct ifl_t *m = f.unit(1, 39, 2), *p = f.unit(2, 14, 1);
	KT_ASSERT_TRUE(m != nullptr && p != nullptr);
	KT_ASSERT_TRUE(f.add_family(m, 40) != nullptr);
	f.lladdr[17] = 0x40;
	struct ifd_t *rd = f.add_dev("lt-0/0/6");
	KT_ASSERT_TRUE(rd != nullptr);
	lt_fixture &g = f;
	g.d = rd;
	struct ifl_t *u = g.unit(1, 14, 1);
	KT_ASSERT_TRUE(u != nullptr);
	// a daemon cannot make a bundle device; the test turns one into it
	rd->ifd_media.ifm_porttype = IFDP_RLT;
	rd->ifd_media.ifm_link = 0;
	KT_EXPECT_TRUE(lt_is_rlt_ifl(u));
	KT_EXPECT_TRUE(lt_is_member_ifl(m));
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(u) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(u, 0, m, false), 0);

	lt_ifl_update_all_flags(u, true, true);
	KT_EXPECT_EQ(m->ifl_flags & (LT_IFF_HARDDOWN | LT_IFF_LINKDOWN), LT_IFF_HARDDOWN | LT_IFF_LINKDOWN);
	lt_ifl_update_all_flags(u, false, false);
	KT_EXPECT_EQ(m->ifl_flags & (LT_IFF_HARDDOWN | LT_IFF_LINKDOWN), 0u);

	// a cross-connect member takes the bundle unit's cross-connect state
	u->ifl_flags |= LT_IFF_CCCDOWN | LT_IFF_LINKDOWN;
	m->ifl_flags |= LT_IFF_HARDDOWN | LT_IFF_LINKDOWN;
	lt_agg_ifl_update_state(m, p);
	KT_EXPECT_EQ(m->ifl_flags & (LT_IFF_HARDDOWN | LT_IFF_LINKDOWN | LT_IFF_CCCDOWN), LT_IFF_CCCDOWN);
	KT_EXPECT_EQ(u->ifl_flags & LT_IFF_LINKDOWN, 0u);
	// with the bundle unit down the member goes down too
	u->ifl_flags |= LT_IFF_DOWN;
	lt_agg_ifl_update_state(m, p);
	KT_EXPECT_EQ(m->ifl_flags & LT_IFF_DOWN, LT_IFF_DOWN);

	// the member's channel is its encapsulation cookie (its peer's own)
	uint8_t ch[2] = {};
	lt_ifl_update_channel(m, ch);
	const uint16_t pc = reinterpret_cast<struct lt_ifl *>(p)->tun.iftun_decap_cookie;
	KT_EXPECT_EQ(ch[0], (uint8_t)(pc >> 8));
	KT_EXPECT_EQ(ch[1], (uint8_t)pc);
	uint8_t none[2] = { 0xee, 0xee };
	lt_ifl_update_channel(u, none);
	KT_EXPECT_EQ(none[0], 0xee);

	// the member answers to the bundle unit's address
	KT_EXPECT_EQ(lt_aggr_pre_op(u, m), 0);
	KT_EXPECT_EQ(memcmp(reinterpret_cast<struct lt_ifl *>(m)->lt_mac_sdl.mac,
	    reinterpret_cast<struct lt_ifl *>(u)->lt_mac_sdl.mac, 6), 0);
	KT_EXPECT_EQ(reinterpret_cast<struct lt_ifl *>(m)->lt_mac_sdl.mac[5], 0x41);
	// the bundle unit's header uses the forwarding member's unit of its number
	uint8_t out[8] = {};
	KT_EXPECT_EQ(lt_ifl_l2hdr_compute(u, nullptr, nullptr, 0, out), 4u);
	KT_EXPECT_EQ(out[0], (uint8_t)(pc >> 8));
	KT_EXPECT_EQ(out[1], (uint8_t)pc);
	lt_cifl_change(u, 0x1);
	rd->ifd_media.ifm_porttype = 30;
	rd->ifd_media.ifm_link = LT_IFD_ENCAPS;
}

// A daemon's "lt-" device of the bundle port type is refused.
KTEST(LtUnits, NoBundleDeviceFromADaemon)
{
	lt_fixture f;
	f.attrs.media.ifm_porttype = IFDP_RLT;
	KT_EXPECT_TRUE(f.add_dev("lt-0/0/7") == nullptr);
}

// A VPLS family on a logical tunnel unit: a request naming the unit takes
// the known-unicast next hop (the family's own), one naming none or asking
// for flooding the second, marked 0x10 (and 0x80); each is kept and given
// again, and both go with the family. The rewrite is the unit's 4-byte
// tunnel header.
KTEST(LtUnits, AVplsFamilyKeepsItsKnownUnicastAndItsOtherNextHop)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 41, "lt-vpls", 0), 0);
	struct ifl_t *a = f.unit(21, 14, 22), *b = f.unit(22, 49, 21);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct iff_t *v = f.add_family(b, AF_VPLS, 41);
	KT_ASSERT_TRUE(v != nullptr);
	KT_ASSERT_TRUE(v->iff_procs == &vpls_lt_procs);
	struct rtb *rtb = rt_table_get(AF_VPLS, 41);
	struct rnh_t *known = nullptr, *other = nullptr, *flood = nullptr, *again = nullptr;
	KT_ASSERT_EQ(vpls_lt_nhrequest(rtb, v, RNH_UNICAST, 0, 0, b->ifl_index, 0, nullptr, nullptr, &known), 0);
	KT_ASSERT_TRUE(known != nullptr && v->iff_nh == known);
	KT_EXPECT_EQ(known->rnh_flags & VPLS_LT_NHF_UNKNOWN, 0);
	KT_ASSERT_EQ(vpls_lt_nhrequest(rtb, v, RNH_UNICAST, 0, 0, 0, 0, nullptr, nullptr, &other), 0);
	KT_ASSERT_TRUE(other != nullptr && other != known);
	KT_EXPECT_EQ(other->rnh_flags & (VPLS_LT_NHF_UNKNOWN | VPLS_LT_NHF_FLOOD), VPLS_LT_NHF_UNKNOWN);
	KT_ASSERT_EQ(vpls_lt_nhrequest(rtb, v, RNH_UNICAST, 0, 0, 0, 0, nullptr, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == other);
	// a flooding request makes the second slot's next hop anew with its mark
	KT_ASSERT_EQ(vpls_lt_nhrequest(rtb, v, RNH_UNICAST, VPLS_LT_REQ_FLOOD, 0, b->ifl_index, 0, nullptr, nullptr, &flood),
	    0);
	KT_EXPECT_TRUE(flood == other);
	KT_EXPECT_EQ(vpls_lt_nhrequest(rtb, v, RNH_RESOLVE, 0, 0, 0, 0, nullptr, nullptr, &again), EINVAL);
	uint8_t rw[8] = {};
	struct iff_rewrite_args ra = { known, rw, sizeof(rw) };
	iff_proc_t gr = iffp_slot(v, IFFP_GETREWRITE);
	KT_ASSERT_TRUE(gr != nullptr);
	KT_EXPECT_EQ(gr(v, &ra, 0), 4);
	KT_EXPECT_EQ(rw[2], LT_HDR_MARKER);
	KT_EXPECT_EQ(gr(v, &ra, 3), 0);
	const uint32_t ki = known->rnh_index, oi = other->rnh_index;
	KT_ASSERT_EQ(f.del_family(22, AF_VPLS), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(ki) == nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(oi) == nullptr);
}

// A VPLS family's information tells the daemon its peer unit's address
// while the kernel learns, nothing otherwise.
KTEST(LtUnits, AVplsFamilyTellsThePeersAddressWhileTheKernelLearns)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 42, "lt-vpls-info", 0), 0);
	struct ifl_t *a = f.unit(31, 14, 32), *b = f.unit(32, 49, 31);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct iff_t *v = f.add_family(b, AF_VPLS, 42);
	KT_ASSERT_TRUE(v != nullptr && f.d->ifd_iffinfo != nullptr);
	const uint8_t *peer = reinterpret_cast<struct lt_ifl *>(a)->lt_mac_sdl.mac;
	int keep = vpls_user_learning_on;
	for (int on : { 0, 1 }) {
		vpls_user_learning_on = on;
		static kt_info_reply m;
		m = {};
		struct iff_info_builder bld = m.builder();
		KT_EXPECT_EQ(f.d->ifd_iffinfo(IF_OP_ADD, v, &bld), 0);
		KT_ASSERT_EQ(m.n, on ? 1u : 0u);
		if (on) {
			KT_EXPECT_EQ(m.items[0].sel, VPLS_LT_INFO_PEER_MAC);
			KT_EXPECT_EQ(memcmp(m.items[0].u.ifftlv_mac_addr.mac_addr, peer, 6), 0);
		}
		// a delete tells nothing
		static kt_info_reply d;
		d = {};
		bld.ctx = &d;
		KT_EXPECT_EQ(f.d->ifd_iffinfo(IF_OP_DELETE, v, &bld), 0);
		KT_EXPECT_EQ(d.n, 0u);
	}
	vpls_user_learning_on = keep;
	KT_ASSERT_EQ(f.del_family(32, AF_VPLS), 0);
}

namespace {

struct mbuf *lt_sent;

int keep_frame(struct ifd_t *, struct mbuf *m)
{
	m_freem(lt_sent);
	lt_sent = m;
	return 0;
}

} // namespace

// A VRRP advertisement a daemon sends on a logical-tunnel unit leaves
// with the unit's tunnel header in front of the frame as written.
KTEST(LtUnits, AVrrpAdvertisementCarriesTheUnitHeader)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	struct ifl_t *a = f.unit(1, 14, 2), *b = f.unit(2, 14, 1);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_ASSERT_EQ(a->ifl_linktype, IFL_LT_LT);
	auto *saved = f.d->ifd_output;
	f.d->ifd_output = keep_frame;
	uint8_t hdr[4] = {};
	KT_ASSERT_EQ(lt_ifl_l2hdr_compute(a, nullptr, nullptr, 0, hdr), 4u);
	uint8_t frame[60];
	for (size_t i = 0; i < sizeof(frame); i++)
		frame[i] = (uint8_t)i;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_EQ(m_append(m, (int)sizeof(frame), frame), 1);
	m->m_pkthdr.fwdidx = a->ifl_index;
	lt_sent = nullptr;
	KT_EXPECT_EQ(vrrp_proto_output(m, nullptr), 0);
	f.d->ifd_output = saved;
	KT_ASSERT_NE(lt_sent, nullptr);
	KT_ASSERT_EQ(lt_sent->m_pkthdr.len, (int)(sizeof(hdr) + sizeof(frame)));
	uint8_t out[sizeof(hdr) + sizeof(frame)];
	m_copydata(lt_sent, 0, (int)sizeof(out), out);
	KT_EXPECT_EQ(memcmp(out, hdr, sizeof(hdr)), 0);
	KT_EXPECT_EQ(memcmp(out + sizeof(hdr), frame, sizeof(frame)), 0);
	KT_EXPECT_TRUE((lt_sent->m_flags & M_CONTROL) != 0);
	m_freem(lt_sent);
	lt_sent = nullptr;
}

// IPv4 on a Frame Relay unit with a three-byte address: 6 bytes of header
// under the unit's MTU; hard down until the peer unit has IPv4 too; the
// family next hop's rewrite is the address (mode 0) and, in mode 2, 11
// bytes: the unit's decapsulation cookie, 0x80, its encapsulation's code,
// its encapsulation cookie, 0x80, the peer's code, then the address.
KTEST(LtUnits, FrameRelayIpFamiliesRewriteTheirAddressBehindTheTunnelPrefix)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	const uint8_t la3[15] = { 15, 18, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x18, 0x40, 0x01 };
	struct ifl_t *a = f.unit(1, 11, 2, la3), *b = f.unit(2, 11, 1, la3);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	auto add = [&](struct ifl_t *u, uint8_t af) {
		struct iff_req fr = {};
		fr.af = af;
		struct iff_t *out = nullptr;
		return iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out) == 0 ? out : nullptr;
	};
	struct iff_t *fa = add(a, 2);
	KT_ASSERT_TRUE(fa != nullptr);
	KT_EXPECT_TRUE(fa->iff_procs == &in_lt_fr_procs);
	KT_EXPECT_EQ(fa->iff_mtu, reinterpret_cast<struct lt_ifl *>(a)->lt_linkmtu - 6);
	KT_EXPECT_NE(fa->iff_flags & 0x4, 0u);
	struct iff_t *fb = add(b, 2);
	KT_ASSERT_TRUE(fb != nullptr);
	KT_EXPECT_EQ(fa->iff_flags & 0x4, 0u);
	struct iff_t *f6 = add(a, 28);
	KT_ASSERT_TRUE(f6 != nullptr);
	KT_EXPECT_TRUE(f6->iff_procs == &in6_lt_fr_procs);
	KT_EXPECT_EQ(f6->iff_mtu, fa->iff_mtu);

	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	a->ifl_flags |= 0x10;   // the family next hop is a point-to-point unit's
	KT_ASSERT_EQ(iffp_slot(fa, IFFP_NHREQUEST)(fa, &na, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t buf[16] = {};
	struct iff_rewrite_args ra = { nh, buf, sizeof(buf) };
	KT_EXPECT_EQ(iffp_slot(fa, IFFP_GETREWRITE)(fa, &ra, 0), 3);
	KT_EXPECT_EQ(memcmp(buf, la3 + 12, 3), 0);
	KT_EXPECT_EQ(iffp_slot(fa, IFFP_GETREWRITE)(fa, &ra, 2), 11);
	const struct lt_ifl *u = reinterpret_cast<struct lt_ifl *>(a);
	const uint8_t want[11] = { (uint8_t)(u->tun.iftun_decap_cookie >> 8), (uint8_t)u->tun.iftun_decap_cookie, 0x80,
		lt_ifl_encaps_to_ucode_encaps(11), (uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie,
		0x80, lt_ifl_encaps_to_ucode_encaps(11), 0x18, 0x40, 0x01 };
	KT_EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
	KT_EXPECT_EQ(iffp_slot(fa, IFFP_GETREWRITE)(fa, &ra, 1), 0);

	KT_EXPECT_EQ(f.del_family(2, 2), 0);
	KT_EXPECT_NE(fa->iff_flags & 0x4, 0u);
	KT_EXPECT_EQ(f.del_family(1, 28), 0);
	KT_EXPECT_EQ(f.del_family(1, 2), 0);
	KT_EXPECT_TRUE(a->ifl_family == nullptr);
}

namespace {

uint8_t lt_frame[64];
int lt_frames, lt_frame_len;

int keep_lt_frame(struct ifd_t *, struct mbuf *m)
{
	lt_frames++;
	lt_frame_len = m->m_pkthdr.len;
	m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(lt_frame) ? m->m_pkthdr.len : (int)sizeof(lt_frame), lt_frame);
	m_freem(m);
	return 0;
}

} // namespace

// What the routing engine sends through a Frame Relay unit's family of a
// logical tunnel leaves behind the tunnel's header (the peer's cookie,
// 0x80, the peer's code) and then the DLCI's header; group packets alike
// with the family's.
KTEST(FrameRelayLt, HostPacketsCarryTheTunnelHeaderBeforeTheDlcis)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	const uint8_t la3[15] = { 15, 18, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x18, 0x40, 0x01 };
	struct ifl_t *a = f.unit(1, 11, 2, la3), *b = f.unit(2, 11, 1, la3);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct iff_req fr = {};
	fr.af = 2;
	struct iff_t *fa = nullptr, *fb = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, a->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fa), 0);
	KT_ASSERT_EQ(iff_request(IFR_ADD, b->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fb), 0);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	a->ifl_flags |= 0x10;
	KT_ASSERT_EQ(iffp_slot(fa, IFFP_NHREQUEST)(fa, &na, 0), 0);
	f.d->ifd_output = keep_lt_frame;
	f.d->ifd_flags &= ~0xbu;   // the device and unit up
	a->ifl_flags &= ~0x3u;
	lt_frames = 0;
	uint8_t ip[40] = { 0x45 };
	be16enc(ip + 2, sizeof(ip));
	ip[8] = 64;
	ip[9] = 17;
	be32enc(ip + 12, 0xc0000201);
	be32enc(ip + 16, 0xc0000202);
	KT_ASSERT_EQ(nh->rnh_output(nh, m_devget((char *)ip, sizeof(ip), 0, 0, nullptr), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(lt_frames, 1);
	const struct lt_ifl *u = reinterpret_cast<struct lt_ifl *>(a);
	const uint8_t hdr[10] = { (uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie, 0x80,
		lt_ifl_encaps_to_ucode_encaps(11), 0x18, 0x40, 0x01, 0x03, 0x00, 0xcc };
	KT_EXPECT_EQ(lt_frame_len, (int)(sizeof(hdr) + sizeof(ip)));
	KT_EXPECT_EQ(memcmp(lt_frame, hdr, sizeof(hdr)), 0);
	KT_EXPECT_EQ(lt_frame[sizeof(hdr)], 0x45);
	be32enc(ip + 16, 0xe0000005);
	struct iffp_moutput_args ma = { m_devget((char *)ip, sizeof(ip), 0, 0, nullptr), nullptr };
	KT_ASSERT_EQ(iffp_slot(fa, IFFP_MOUTPUT)(fa, &ma, 0), 0);
	KT_ASSERT_EQ(lt_frames, 2);
	KT_EXPECT_EQ(memcmp(lt_frame, hdr, sizeof(hdr)), 0);
	f.d->ifd_output = nullptr;
	KT_EXPECT_EQ(f.del_family(2, 2), 0);
	KT_EXPECT_EQ(f.del_family(1, 2), 0);
}

// The ISO family of a Frame Relay kind of logical tunnel: one a unit; a
// PDU leaves behind the tunnel's header, the unit's address and the UI
// byte; ES-IS takes the address and UI byte as the unit's link address;
// the family's one next hop goes with it.
KTEST(IsoLtFr, PdusLeaveBehindTheTunnelHeaderAndTheUnitsAddress)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	const uint8_t la[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x04, 0x61 };
	struct ifl_t *a = f.unit(1, 11, 2, la), *b = f.unit(2, 11, 1, la);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct iff_req fr = {};
	fr.af = 7;
	struct iff_t *fa = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, a->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fa), 0);
	KT_ASSERT_TRUE(fa != nullptr);
	struct iff_t *again = nullptr;
	KT_EXPECT_NE(iff_request(IFR_ADD, a->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &again), 0);
	f.d->ifd_output = keep_lt_frame;
	f.d->ifd_flags &= ~0xbu;
	a->ifl_flags &= ~0x3u;
	a->ifl_flags |= 0x10;
	lt_frames = 0;
	const uint8_t pdu[8] = { 0x82, 8, 1, 0, 2, 0, 30, 0 };
	struct iso_output_args oa = { a, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), nullptr };
	KT_ASSERT_EQ(fa->iff_procs->slot[ISOFP_OUTPUT](fa, &oa, 0), 0);
	KT_ASSERT_EQ(lt_frames, 1);
	const struct lt_ifl *u = reinterpret_cast<struct lt_ifl *>(a);
	const uint8_t hdr[7] = { (uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie, 0x80,
		lt_ifl_encaps_to_ucode_encaps(11), 0x04, 0x61, 0x03 };
	KT_EXPECT_EQ(lt_frame_len, (int)(sizeof(hdr) + sizeof(pdu)));
	KT_EXPECT_EQ(memcmp(lt_frame, hdr, sizeof(hdr)), 0);
	KT_EXPECT_EQ(lt_frame[sizeof(hdr)], 0x82);
	struct iso_sdl sdl = {};
	struct iso_sdl_args sa = { nullptr, &sdl };
	KT_EXPECT_EQ(fa->iff_procs->slot[ISOFP_SDL](fa, &sa, 0), 0);
	KT_EXPECT_EQ(sdl.sdl_alen, 3);
	KT_EXPECT_EQ(memcmp(sdl.sdl_data, hdr + 4, 3), 0);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	KT_ASSERT_EQ(iffp_slot(fa, IFFP_NHREQUEST)(fa, &na, 0), 0);
	KT_EXPECT_TRUE(nh != nullptr && fa->iff_nh == nh);
	f.d->ifd_output = nullptr;
	KT_EXPECT_EQ(f.del_family(1, 7), 0);
	KT_EXPECT_TRUE(iff_find(a, 7) == nullptr);
}

// Label next hops over a Frame Relay unit's families, requested and
// resolved through their slots: pops go with the inet or inet6 family
// when it is deleted (a label next hop left over a freed family is used
// after it); pushes want the unit's MPLS family and go with it.
KTEST(LtUnits, FrameRelayFamiliesTakeTheirLabelNextHopsWithThem)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	const uint8_t la2[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41 };
	struct ifl_t *a = f.unit(1, 11, 2, la2), *b = f.unit(2, 11, 1, la2);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	a->ifl_flags |= 0x10;   // point-to-point, as the family next hop wants
	auto add = [&](uint8_t af) {
		struct iff_req fr = {};
		fr.af = af;
		struct iff_t *out = nullptr;
		return iff_request(IFR_ADD, a->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out) == 0 ? out : nullptr;
	};
	struct iff_t *in4 = add(2), *in6 = add(28);
	KT_ASSERT_TRUE(in4 != nullptr && in6 != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *push2 = tagtest::request(TAG_OUTPUT_PUSH1, { { 701 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	KT_EXPECT_EQ(tagtest::label_nhs_over(in4, push, push2), -ENOENT);
	KT_ASSERT_TRUE(add(37) != nullptr);
	KT_ASSERT_EQ(tagtest::label_nhs_over(in4, push, push2), 2);
	KT_ASSERT_EQ(tagtest::label_nhs_over(in4, pop, pop_tag), 2);
	KT_ASSERT_EQ(tagtest::label_nhs_over(in6, pop, pop_tag), 2);
	for (uint8_t af : { 28, 2, 37 }) {
		const uint32_t freed = tag_control_stats[1];
		KT_ASSERT_EQ(f.del_family(1, af), 0);
		KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
		KT_EXPECT_TRUE(iff_find(a, af) == nullptr);
	}
	for (uint8_t *t : { push, push2, pop, pop_tag })
		free(t, M_TEMP);
}

// The cross-connect families of logical tunnel units take the
// cross-connect layer's next hops: on the Ethernet-like kinds an
// unlabelled and a labelled one side by side, each reused for a request
// of its kind; on the Frame Relay kinds one, for 40 and 47 alike. Neither
// has a rewrite, a type other than unicast is refused with the out next
// hop cleared, and the family's delete takes its next hops with it.
KTEST(LtUnits, CrossConnectFamiliesKeepTheCrossConnectNextHops)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	auto request = [](struct iff_t *fam, uint8_t type, const uint8_t *tag, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = {};
		a.type = type;
		a.ifl_index = fam->iff_ifl->ifl_index;
		a.tag = tag;
		a.out = out;
		return iffp_slot(fam, IFFP_NHREQUEST)(fam, &a, 0);
	};
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, { { 300 } });

	struct ifl_t *eth = f.unit(21, 14, 22), *x = f.unit(22, 39, 21);
	KT_ASSERT_TRUE(eth != nullptr && x != nullptr);
	struct iff_t *fx = f.add_family(x, 40);
	KT_ASSERT_TRUE(fx != nullptr);
	KT_EXPECT_TRUE(fx->iff_procs == &ccc_lt_ether_procs);
	struct rnh_t *plain = nullptr, *lab = nullptr, *again = nullptr;
	KT_ASSERT_EQ(request(fx, RNH_UNICAST, nullptr, &plain), 0);
	KT_ASSERT_EQ(request(fx, RNH_UNICAST, pop, &lab), 0);
	KT_ASSERT_TRUE(plain != nullptr && lab != nullptr && plain != lab);
	KT_EXPECT_TRUE(plain->rnh_output == ccc_ether_output);
	KT_EXPECT_TRUE(lab->rnh_output == ccc_ether_tag_output);
	KT_ASSERT_EQ(request(fx, RNH_UNICAST, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == plain);
	KT_ASSERT_EQ(request(fx, RNH_UNICAST, pop, &again), 0);
	KT_EXPECT_TRUE(again == lab);
	again = plain;
	KT_EXPECT_EQ(request(fx, 1, nullptr, &again), EINVAL);
	KT_EXPECT_TRUE(again == nullptr);
	struct iff_rewrite_args ra = { plain, nullptr, 0 };
	KT_EXPECT_EQ(iffp_slot(fx, IFFP_GETREWRITE)(fx, &ra, 0), 0);
	lt_iff_nh_change(fx);
	KT_EXPECT_EQ(f.del_family(22, 40), 0);
	KT_EXPECT_TRUE(x->ifl_family == nullptr);

	const uint8_t la2[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41 };
	struct ifl_t *a = f.unit(31, 11, 32, la2), *b = f.unit(32, 11, 31, la2);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	for (uint8_t af : { 40, 47 }) {
		struct iff_t *fa = f.add_family(a, af);
		KT_ASSERT_TRUE(fa != nullptr);
		KT_EXPECT_TRUE(fa->iff_procs == &ccc_lt_fr_procs);
		KT_EXPECT_EQ(fa->iff_flags & 0x4, 0u);
		struct rnh_t *nh = nullptr, *nh2 = nullptr;
		KT_ASSERT_EQ(request(fa, RNH_UNICAST, nullptr, &nh), 0);
		KT_ASSERT_TRUE(nh != nullptr && fa->iff_nh == nh);
		KT_EXPECT_TRUE(nh->rnh_output == ccc_fr_output);
		KT_ASSERT_EQ(request(fa, RNH_UNICAST, nullptr, &nh2), 0);
		KT_EXPECT_TRUE(nh2 == nh);
		KT_ASSERT_EQ(request(fa, RNH_UNICAST, pop, &nh2), 0);
		KT_EXPECT_TRUE(nh2 != nh && nh2->rnh_output == ccc_fr_tag_output && fa->iff_nh == nh2);
		lt_iff_nh_change(fa);
		KT_EXPECT_EQ(f.del_family(31, af), 0);
		KT_EXPECT_TRUE(a->ifl_family == nullptr);
	}
	free(pop, M_TEMP);
}

namespace {

struct rnh_t *lt_announced[8];
int lt_nannounced;
int lt_count_change(struct rnh_t *nh, uint32_t, int)
{
	if (lt_nannounced < 8)
		lt_announced[lt_nannounced] = nh;
	lt_nannounced++;
	return 0;
}

} // namespace

// A unit binding to its peer re-announces the next hops of the peer's
// families to every ifstate client (the peer's link and cookie moved
// under them); a unit that only waits for its peer announces none.
KTEST(LtUnits, BindingAPeerReannouncesItsFamiliesNextHops)
{
	lt_fixture f;
	KT_ASSERT_TRUE(f.d != nullptr);
	const uint8_t la2[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41 };
	struct ifl_t *a = f.unit(51, 13, 52, la2);
	KT_ASSERT_TRUE(a != nullptr);
	struct iff_t *fa = f.add_family(a, 40);
	KT_ASSERT_TRUE(fa != nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.out = &nh;
	KT_ASSERT_EQ(iffp_slot(fa, IFFP_NHREQUEST)(fa, &q, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	const auto saved = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = lt_count_change;
	lt_nannounced = 0;
	struct ifl_t *b = f.unit(52, 13, 51, la2);
	rnh_rts_hooks.ifstate_change = saved;
	KT_ASSERT_TRUE(b != nullptr);
	int seen = 0;
	for (int i = 0; i < lt_nannounced && i < 8; i++)
		seen += lt_announced[i] == nh;
	KT_EXPECT_EQ(seen, 1);
	KT_EXPECT_EQ(f.del_family(51, 40), 0);
}
