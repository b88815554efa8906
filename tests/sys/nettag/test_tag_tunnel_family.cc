// The MPLS family on GRE, IP-IP and IPsec units through the devices' own
// family hooks: the MTU a request asks of the unit, the maximum labels in
// the family's information, and slot 2's fall-back to the unit's inet next
// hop with a label next hop built over it.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/netinet/ip.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/net/tunnel/gre_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

// An IP-IP unit from 192.0.2.1 to 192.0.2.9 on the default device.
struct ifl_t *ipip_unit_made(uint32_t unit)
{
	uint8_t sa[IPIP_SDL_MAX + 8] = {};
	struct ipip_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + 4);
	h.family = 18;
	h.one = 1;
	h.type = IPIP_SDL_IP4;
	h.alen = 20;
	h.slen = 4;
	memcpy(sa, &h, sizeof(h));
	be32enc(sa + sizeof(h) + offsetof(struct ip, ip_src), arptest::ip(192, 0, 2, 1));
	be32enc(sa + sizeof(h) + offsetof(struct ip, ip_dst), arptest::ip(192, 0, 2, 9));
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	return ipip_iflconfig(ipip_default_device(), nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

struct iff_t *ipip_family(struct ifl_t *ifl, uint8_t af, uint32_t mtu, int *err = nullptr)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	const int e = ipip_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa);
	if (err != nullptr)
		*err = e;
	return e == 0 ? fa.result : nullptr;
}

// Slot 2 of the MPLS family with a push of label.
int mpls_request(struct iff_t *mpls, uint32_t label, struct rnh_t **out, uint8_t **tag)
{
	*tag = tagtest::request(TAG_OUTPUT_PUSH1, { { label } });
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.tag = *tag;
	q.out = out;
	return iffp_slot(mpls, IFFP_NHREQUEST)(mpls, &q, 0);
}

// A firewall engine that answers every packet with one verdict.
struct one_verdict {
	static inline int verdict, calls;
	static inline struct dph program;
	static inline struct dfw_filter filter;
	static const struct dfw_filter *lookup(uint32_t index) { return index == 7 ? &filter : nullptr; }
	static int match(uint32_t, struct dph *, int, const uint8_t *, int, const struct dfw_summary *, dfw_police_t,
	    dfw_alert_t, dfw_dialer_t, struct iff_t *, void *, int, struct dfw_result *r)
	{
		calls++;
		*r = { 0, 0, -1, -1 };
		return verdict;
	}
	static constexpr struct dfw_engine_ops ops = { lookup, match };
	static void install(int v)
	{
		verdict = v;
		calls = 0;
		filter.image = &program;
		filter.index = 7;
		dfw_engine = &ops;
	}
};

} // namespace

// A pop through a GRE tunnel meets the output filter of the inet family
// it leaves by: a discard ends the send (1) with the packet gone; without
// a filter nothing is asked.
KTEST(TagTunnelFamily, PopsMeetTheInetOutputFilter)
{
	arptest::make();
	struct ifl_t *gre = gretest::unit(73);
	KT_ASSERT_TRUE(gre != nullptr);
	struct iff_t *in = gretest::inet(gre);
	struct iff_t *mpls = nullptr;
	KT_ASSERT_EQ(gretest::family(gre, AF_MPLS_FAMILY, &mpls), 0);
	KT_ASSERT_TRUE(in != nullptr && mpls != nullptr);
	struct rnh_t *ip = nullptr, *l = nullptr;
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.out = &ip;
	KT_ASSERT_EQ(iffp_slot(in, IFFP_NHREQUEST)(in, &q, 0), 0);
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	KT_ASSERT_EQ(tag_gre_nhrequest(nullptr, ip, &l, pop), 0);
	KT_ASSERT_TRUE(l != nullptr && l->rnh_iff == in);
	uint8_t list[IFF_FILTERS_HDR + 2 * sizeof(struct iff_filter_entry)] = {};
	auto *e = reinterpret_cast<struct iff_filter_entry *>(list + IFF_FILTERS_HDR);
	e[0] = { IFF_FILTER_KIND_INPUT, {}, 3 };
	e[1] = { IFF_FILTER_KIND_OUTPUT, {}, 7 };
	const uint16_t n = 2;
	memcpy(list, &n, 2);
	in->iff_filters = list;
	// label 100 (bottom of stack), then an IPv4 datagram
	auto packet = [] {
		uint8_t b[4 + 28] = { 0x00, 0x06, 0x41, 0x40, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17 };
		return m_devget(reinterpret_cast<char *>(b), (int)sizeof(b), 0, 0, nullptr);
	};
	one_verdict::install(DFW_DISCARD);
	KT_EXPECT_EQ(l->rnh_output(l, packet(), 0), 1);
	KT_EXPECT_EQ(one_verdict::calls, 1);
	one_verdict::install(DFW_ACCEPT);
	KT_EXPECT_NE(l->rnh_output(l, packet(), 0), 1);
	KT_EXPECT_EQ(one_verdict::calls, 1);
	in->iff_filters = nullptr;
	one_verdict::install(DFW_DISCARD);
	KT_EXPECT_NE(l->rnh_output(l, packet(), 0), 1);
	KT_EXPECT_EQ(one_verdict::calls, 0);
	dfw_engine = &dfw_kernel_engine;
	free(pop, M_TEMP);
}

// A requested MTU is the unit's less its outer header: 1400 asks the
// tunnel for 1420; none leaves the unit's; too small is refused; the
// family reports its maximum labels.
KTEST(TagTunnelFamily, IpipMtuAndInformation)
{
	arptest::make();
	struct ifl_t *ifl = ipip_unit_made(70);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct ipip_ifl *u = ipip_unit(ifl);
	int e = 0;
	KT_EXPECT_TRUE(ipip_family(ifl, AF_MPLS_FAMILY, 67, &e) == nullptr);
	KT_EXPECT_EQ(e, EINVAL);
	struct iff_t *f = ipip_family(ifl, AF_MPLS_FAMILY, 1400, &e);
	KT_ASSERT_EQ(e, 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(u->cfg_mtu, 1420u);
	KT_EXPECT_EQ(u->unit_mtu, 1420u);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	KT_EXPECT_EQ(tag_ipip_config_mtu(ifl, f, 1400), 0);
	KT_EXPECT_EQ(tag_ipip_config_mtu(ifl, f, 1300), 1);
	KT_EXPECT_EQ(u->cfg_mtu, 1320u);
	KT_EXPECT_EQ(f->iff_mtu, 1300u);

	kt_info_reply r;
	struct iff_info_builder b = r.builder();
	KT_ASSERT_EQ(ifl->ifl_dev->ifd_iffinfo(IFR_ADD, f, &b), 0);
	const rts_msg_info_rec *it = r.find(293);
	KT_ASSERT_TRUE(it != nullptr);
	KT_EXPECT_EQ(it->u.if_mpls_max_labels_info.max_labels, 3);
	KT_EXPECT_EQ(ipip_iffconfig(ifl->ifl_dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(ipip_iflconfig(ifl->ifl_dev, ifl, IFR_DELETE, nullptr), 0);
}

// Slot 2 of the MPLS family builds the label next hop over the unit's inet
// next hop, with the tunnel's output; without an inet family it is refused.
KTEST(TagTunnelFamily, SlotTwoOverTheInetNextHop)
{
	arptest::make();
	struct ifl_t *gre = gretest::unit(71);
	struct ifl_t *ipip = ipip_unit_made(72);
	KT_ASSERT_TRUE(gre != nullptr && ipip != nullptr);
	struct iff_t *gre_mpls = nullptr;
	KT_ASSERT_EQ(gretest::family(gre, AF_MPLS_FAMILY, &gre_mpls), 0);
	struct iff_t *ipip_mpls = ipip_family(ipip, AF_MPLS_FAMILY, 0);
	KT_ASSERT_TRUE(gre_mpls != nullptr && ipip_mpls != nullptr);
	struct rnh_t *l = nullptr;
	uint8_t *tag = nullptr;
	KT_EXPECT_EQ(mpls_request(gre_mpls, 3000, &l, &tag), EINVAL);
	free(tag, M_TEMP);

	struct iff_t *gre_in = gretest::inet(gre);
	struct iff_t *ipip_in = ipip_family(ipip, AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(gre_in != nullptr && ipip_in != nullptr);
	const struct {
		struct iff_t *mpls, *in;
	} cases[] = { { gre_mpls, gre_in }, { ipip_mpls, ipip_in } };
	for (const auto &c : cases) {
		struct rnh_t *ip = nullptr, *again = nullptr;
		struct rt_iff_nhreq_args q = {};
		q.type = RNH_UNICAST;
		q.out = &ip;
		KT_ASSERT_EQ(iffp_slot(c.in, IFFP_NHREQUEST)(c.in, &q, 0), 0);
		KT_ASSERT_EQ(mpls_request(c.mpls, 3001, &l, &tag), 0);
		KT_ASSERT_TRUE(l != nullptr && rnh_has_valid_tag(l));
		KT_EXPECT_EQ(tag_nh_parent(l), ip->rnh_index);
		KT_EXPECT_TRUE(l->rnh_output != nullptr && l->rnh_output != discard_output);
		struct rt_iff_nhreq_args q2 = {};
		q2.type = RNH_UNICAST;
		q2.tag = tag;
		q2.out = &again;
		KT_EXPECT_EQ(iffp_slot(c.mpls, IFFP_NHREQUEST)(c.mpls, &q2, 0), 0);
		KT_EXPECT_TRUE(again == l);
		free(tag, M_TEMP);
	}
}

// The IPsec unit's MTU for the family's request: 3900 without one (the
// family 3800), room for the tunnel added up to 3800, a larger one as it
// is (the family 100 below it).
KTEST(TagTunnelFamily, IpsecMtuOfTheRequest)
{
	const struct {
		uint32_t asked, unit, family;
	} cases[] = { { 0, 3900, 3800 }, { 1400, 1500, 1400 }, { 3800, 3900, 3800 }, { 3801, 3801, 3701 } };
	for (const auto &c : cases) {
		struct ipsec_ifl u = {};
		u.ifl.ifl_linktype = IFL_LT_IPSEC;
		u.path_mtu = 9000;
		struct iff_t f = {};
		f.iff_ifl = &u.ifl;
		f.iff_mtu = 0;
		KT_EXPECT_EQ(tag_ipsec_config_mtu(&u.ifl, &f, c.asked), 1);
		KT_EXPECT_EQ(u.unit_mtu, c.unit);
		KT_EXPECT_EQ(f.iff_mtu, c.family);
		KT_EXPECT_EQ(tag_ipsec_config_mtu(&u.ifl, &f, c.asked), 0);
	}
}
