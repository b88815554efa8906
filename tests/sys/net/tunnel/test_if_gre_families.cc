// The families of GRE units: the inet6 family beside the inet one (its
// MTU under the tunnel's, the family MTU floor, its token), the families
// GRE units refuse, and the inet family that takes only multicast inner
// packets, counting what it drops on the device.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/tunnel/gre_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

uint64_t input_drops(struct ifl_t *ifl) { return reinterpret_cast<struct gre_ifd *>(ifl->ifl_dev)->ierr_hdr; }

// An inner IPv4 packet to dst received on the unit.
struct mbuf *inner_to(struct ifl_t *ifl, uint32_t dst)
{
	struct mbuf *m = arptest::ip_packet(dst, 40);
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	return m;
}

} // namespace

// A unit carries inet and inet6 together; a family MTU of 67 is refused
// and 68 taken, and without one configured the inet6 family's MTU is the
// tunnel's less the 24-byte template like the inet one's. Its token reads
// 0 (no token table here). ISO and any unknown family stay refused.
KTEST(GreFamilies, Inet6BesideInet)
{
	arptest::make();
	struct ifl_t *ifl = gretest::unit(60);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct iff_t *in4 = gretest::inet(ifl);
	KT_ASSERT_TRUE(in4 != nullptr);
	struct iff_t *in6 = nullptr;
	KT_EXPECT_EQ(gretest::family(ifl, AF_INET6_FAMILY, &in6, 67), EINVAL);
	KT_EXPECT_TRUE(iff_find(ifl, AF_INET6_FAMILY) == nullptr);
	KT_ASSERT_EQ(gretest::family(ifl, AF_INET6_FAMILY, &in6, 68), 0);
	KT_ASSERT_TRUE(in6 != nullptr);
	KT_EXPECT_TRUE(iff_find(ifl, AF_INET6_FAMILY) == in6);
	const struct gre_ifl *u = gre_unit(ifl);
	KT_EXPECT_EQ(u->hdrlen, 24u);
	KT_EXPECT_EQ(in6->iff_mtu, u->unit_mtu - 24);
	KT_EXPECT_EQ(in6->iff_mtu, in4->iff_mtu);
	uint32_t token = 5;
	KT_EXPECT_EQ(gre_get_iff_hwtoken(in6, &token), 0);
	KT_EXPECT_EQ(token, 0u);
	struct iff_t *other = nullptr;
	// the ISO family's MTU is the inet family's, under the same outer header
	KT_EXPECT_EQ(gretest::family(ifl, 7, &other), 0);
	KT_ASSERT_TRUE(other != nullptr);
	KT_EXPECT_EQ(other->iff_mtu, in4->iff_mtu);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), other, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(gretest::family(ifl, 99, &other), EPROTONOSUPPORT);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), in6, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(ifl, AF_INET6_FAMILY) == nullptr);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), in4, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(gre_iflconfig(gre_default_device(), ifl, IFR_DELETE, nullptr), 0);
}

// With family flag 0x10 an inner packet to 10.0.0.1 is dropped and counted
// on the device, one to 224.0.0.5 goes to the IPv4 input; a packet too
// short to hold a destination is dropped and counted too, whatever lies
// past its end. Without the flag every packet goes to the IPv4 input.
KTEST(GreFamilies, MulticastOnlyInetInput)
{
	arptest::make();
	struct ifl_t *ifl = gretest::unit(61);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(gretest::family(ifl, AF_INET_FAMILY, &f, 0, 0x10), 0);
	KT_ASSERT_TRUE((f->iff_flags & 0x10) != 0);
	uint64_t drops = input_drops(ifl), total = ipstat.c[IPS_TOTAL];
	(void)ingre_input(f, inner_to(ifl, arptest::ip(10, 0, 0, 1)));
	KT_EXPECT_EQ(input_drops(ifl), drops + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total);
	(void)ingre_input(f, inner_to(ifl, arptest::ip(224, 0, 0, 5)));
	KT_EXPECT_EQ(input_drops(ifl), drops + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	// 12 bytes in two buffers, the first one's room past them group-like
	struct mbuf *shorty = m_gethdr(M_WAITOK, MT_DATA);
	memset(mtod(shorty, uint8_t *), 0xe0, 24);
	shorty->m_len = 8;
	shorty->m_next = m_get(M_WAITOK, MT_DATA);
	shorty->m_next->m_len = 4;
	shorty->m_pkthdr.len = 12;
	shorty->m_pkthdr.rcvidx = ifl->ifl_index;
	(void)ingre_input(f, shorty);
	KT_EXPECT_EQ(input_drops(ifl), drops + 2);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), f, IFR_DELETE, nullptr), 0);
	f = gretest::inet(ifl);
	KT_ASSERT_TRUE(f != nullptr);
	(void)ingre_input(f, inner_to(ifl, arptest::ip(10, 0, 0, 1)));
	KT_EXPECT_EQ(input_drops(ifl), drops + 2);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 2);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(gre_iflconfig(gre_default_device(), ifl, IFR_DELETE, nullptr), 0);
}

// On a replica a unit change takes the master's keepalive setting and TOS
// copy setting from the request's items, as the routing socket decoded
// them, the counters from 0.
KTEST(GreFamilies, ReplicaTakesKeepaliveItems)
{
	arptest::make();
	struct ifl_t *ifl = gretest::unit(62);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct gre_ifl *u = gre_unit(ifl);
	u->ka.rx = 7;
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const uint32_t ka[3] = { GRE_KA_ENABLED | GRE_KA_PFE_FLAG, 7, 9 }, tos = 1;
	const struct if_info_item items[] = { { 299, ka, 4, sizeof(ka) }, { 189, &tos, 4, sizeof(tos) } };
	struct ifd_req dreq = {};
	dreq.items = items;
	dreq.nitems = 2;
	struct ifl_req lreq = {};
	lreq.unit = 62;
	lreq.ifl_flags = ifl->ifl_flags;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	const int e = gre_iflconfig(gre_default_device(), ifl, IFR_CHANGE, &la);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	KT_EXPECT_EQ(e, 0);
	KT_EXPECT_EQ(u->ka.flags, GRE_KA_ENABLED | GRE_KA_PFE_FLAG);
	KT_EXPECT_EQ(u->ka.rx, 0u);
	KT_EXPECT_EQ(u->ka.tx, 0u);
	KT_EXPECT_EQ(u->tos_copy, 1u);
	KT_EXPECT_EQ(gre_iflconfig(gre_default_device(), ifl, IFR_DELETE, nullptr), 0);
}

// On a services board a unit that clears DF hands the engines its cookie:
// kind 2 of the inet next hop is the encapsulation index and the 8-byte
// cookie, every other kind nothing; elsewhere the same next hop answers the
// indexes and the template.
KTEST(GreFamilies, CookieDeviceRewrite)
{
	arptest::make();
	struct ifd_t *dev = gre_default_device();
	struct ifl_t *ifl = gretest::unit(63);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct iff_t *f = gretest::inet(ifl);
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *nh = iftest::family_nh(f);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t buf[64] = {};
	struct iff_rewrite_args a = { nh, buf, sizeof(buf) };
	iff_proc_t rw = iffp_slot(f, IFFP_GETREWRITE);
	KT_EXPECT_EQ(rw(f, &a, 2), 4 + 24);
	const uint16_t card = dev->ifd_media.ifm_card_id;
	dev->ifd_media.ifm_card_id = 619;
	ifl->ifl_flags |= 0x40000;
	const uint16_t encap = gre_unit(ifl)->tun.iftun_encap_cookie;
	KT_EXPECT_EQ(rw(f, &a, 0), 0);
	KT_EXPECT_EQ(rw(f, &a, 1), 0);
	KT_ASSERT_EQ(rw(f, &a, 2), 10);
	KT_EXPECT_EQ(be16dec(buf), encap);
	KT_EXPECT_EQ(buf[2], 0x43);
	KT_EXPECT_EQ(buf[3], 0xe2);
	KT_EXPECT_EQ(be16dec(buf + 4), 63);
	KT_EXPECT_EQ(be16dec(buf + 8), encap);
	dev->ifd_media.ifm_card_id = card;
	ifl->ifl_flags &= ~0x40000u;
	KT_EXPECT_EQ(gre_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(gre_iflconfig(dev, ifl, IFR_DELETE, nullptr), 0);
}

// On a replica a unit add whose request names no master's index for the
// decapsulation next hop is refused, and no unit is left behind.
KTEST(GreFamilies, AReplicaRefusesAUnitWithoutTheMastersIndex)
{
	arptest::make();
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifl_t *ifl = gretest::unit(63);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	KT_EXPECT_TRUE(ifl == nullptr);
	KT_EXPECT_TRUE(ifl_find(gre_default_device(), 63) == nullptr);
}

// A labelled next-hop request on the inet family is the label layer's
// next hop over the family's own (made on the way); it is released back
// to that layer through slot 7; the family's own next hop let go through
// slot 7, or the family deleted, takes the label next hops over it along. Kinds other than unicast are
// refused with EPFNOSUPPORT.
KTEST(GreFamilies, LabelledRequestsOverTheInetNextHop)
{
	arptest::make();
	struct ifd_t *dev = gre_default_device();
	struct ifl_t *ifl = gretest::unit(64);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct iff_t *f = gretest::inet(ifl);
	KT_ASSERT_TRUE(f != nullptr);
	// a pop: a push would want the unit's MPLS family
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	auto request = [&](uint8_t type, const uint8_t *tag, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = {};
		a.type = type;
		a.ifl_index = ifl->ifl_index;
		a.tag = tag;
		a.out = out;
		return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
	};
	struct rnh_t *lab = nullptr, *plain = nullptr, *lab2 = nullptr;
	KT_EXPECT_EQ(request(1, nullptr, &plain), EPFNOSUPPORT);
	KT_ASSERT_EQ(request(RNH_UNICAST, pop, &lab), 0);
	KT_ASSERT_TRUE(lab != nullptr && f->iff_nh != nullptr && lab != f->iff_nh);
	KT_EXPECT_TRUE(rnh_has_valid_tag(lab));
	KT_ASSERT_EQ(request(RNH_UNICAST, nullptr, &plain), 0);
	KT_EXPECT_TRUE(plain == f->iff_nh && !rnh_has_valid_tag(plain));
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, lab, 0), 0);
	KT_EXPECT_TRUE(f->iff_nh == plain);
	KT_ASSERT_EQ(request(RNH_UNICAST, pop, &lab2), 0);
	KT_EXPECT_TRUE(lab2 != nullptr && lab2 != plain);
	// the family's own next hop let go takes the label next hop over it
	const rnh_output_t lab_out = lab2->rnh_output;
	rnh_ref_take(lab2);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, plain, 0), 0);
	KT_EXPECT_TRUE(f->iff_nh == nullptr);
	KT_EXPECT_TRUE(lab2->rnh_output != lab_out);
	rnh_ref_drop(lab2);
	KT_ASSERT_EQ(request(RNH_UNICAST, pop, &lab2), 0);
	KT_EXPECT_TRUE(lab2 != nullptr && f->iff_nh != nullptr && lab2 != f->iff_nh);
	KT_EXPECT_EQ(gre_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(ifl, AF_INET_FAMILY) == nullptr);
	KT_EXPECT_EQ(gre_iflconfig(dev, ifl, IFR_DELETE, nullptr), 0);
	free(pop, M_TEMP);
}
