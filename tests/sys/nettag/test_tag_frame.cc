// Label next hops of Frame Relay units: the DLCI's header made to carry
// labels from the inet next hop's (SNAP on the plain encapsulation, the
// Ethertype on 70, the inet one for a request
// that sends none), one next hop per key, the resolver's checks, and the
// frames that leave: labels behind that header, counted on the unit. Over
// inet6 next hops, pops only, sent by the engines from the inet6 header.
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/frame_log.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

#include <initializer_list>

namespace {

frame_log<8, 96> tagfr_sent;

int tagfr_keep(struct ifd_t *, struct mbuf *m)
{
	tagfr_sent.keep(m);
	return 0;
}

// A Frame Relay device whose frames the test keeps, its units and families.
struct tagfr_dev {
	struct ifd_t *ifd;
	tagfr_dev()
	{
		ifd = frtest::make("demux6", tagfr_keep);
		tagfr_sent = {};
	}
	~tagfr_dev()
	{
		frtest::destroy(ifd);
	}
	// A point-to-point unit on the DLCI address given.
	struct ifl_t *unit(uint32_t n, std::initializer_list<uint8_t> addr, uint8_t encaps = 0)
	{
		return frtest::unit(ifd, n, 0x10, addr, encaps);
	}
	struct iff_t *family(struct ifl_t *l, uint8_t af, int *err = nullptr)
	{
		struct iff_req r = {};
		r.af = af;
		struct iff_config_arg a = { &r, l, nullptr, nullptr };
		const int e = fr_iffconfig(ifd, nullptr, IFR_ADD, &a);
		if (err != nullptr)
			*err = e;
		return e == 0 ? a.result : nullptr;
	}
};

// The family's one next hop, with the label request when one is given.
int request(struct iff_t *f, const uint8_t *tag, struct rnh_t **out)
{
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.tag = tag;
	a.out = out;
	return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
}

// A header as a test expects it.
struct hdr {
	uint8_t n;
	uint8_t b[14];
	hdr(std::initializer_list<uint8_t> l) : n(0), b{}
	{
		for (uint8_t x : l)
			b[n++] = x;
	}
};

bool same(const struct tag_fr_rewrite *rw, const hdr &want)
{
	return rw != nullptr && rw->len == want.n && memcmp(rw->header, want.b, want.n) == 0;
}

} // namespace

// The header a label next hop sends with, from the inet next hop's: SNAP
// behind the address and control byte (a 3-byte address's pad goes with the
// NLPID's place), the Ethertype of encapsulation 70; a request that sends no label keeps the inet header.
KTEST(TagFrame, RewriteOfTheDlcisHeader)
{
	const struct {
		std::initializer_list<uint8_t> addr;
		uint8_t encaps, op;
		hdr want;
	} cases[] = {
		{ { 0x18, 0x41 }, 0, TAG_OUTPUT_PUSH1, { 0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 } },
		{ { 0x18, 0x41 }, 0, TAG_OUTPUT_IP, { 0x18, 0x41, 0x03, 0xcc } },
		{ { 0x04, 0x00, 0x03 }, 0, TAG_OUTPUT_SWAP, { 0x04, 0x00, 0x03, 0x03, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 } },
		{ { 0x04, 0x00, 0x02, 0x01 }, 0, TAG_OUTPUT_PUSH2,
		    { 0x04, 0x00, 0x02, 0x01, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 } },
		{ { 0x18, 0x41 }, 70, TAG_OUTPUT_PUSH1, { 0x18, 0x41, 0x88, 0x47 } },
		{ { 0x18, 0x41 }, 70, TAG_OUTPUT_IP, { 0x18, 0x41, 0x08, 0x00 } },
	};
	for (const auto &c : cases) {
		// a device takes one address length
		tagfr_dev d;
		struct ifl_t *u = d.unit(1, c.addr, c.encaps);
		KT_ASSERT_TRUE(u != nullptr);
		struct iff_t *in = d.family(u, 2);
		KT_ASSERT_TRUE(in != nullptr);
		struct rnh_t *ip = nullptr;
		KT_ASSERT_EQ(request(in, nullptr, &ip), 0);
		uint8_t *tag = tagtest::request(c.op, { { 700 }, { 701 } });
		struct tag_fr_rewrite rw = {};
		KT_EXPECT_EQ(tag_frame_get_rewr_info(ip, reinterpret_cast<struct tagt *>(tag), &rw), 0);
		KT_EXPECT_TRUE(same(&rw, c.want));
		KT_EXPECT_EQ(tag_frame_get_rewr_info(ip, nullptr, &rw), -1);
		free(tag, M_TEMP);
	}
}

// A label request on the family's next hop gives one label next hop per
// key, over the unit's MPLS family (none there: refused); the resolver
// keeps the gateway and refuses lengths other than 32 and next hops that
// are not unicast.
KTEST(TagFrame, OneLabelNextHopPerKey)
{
	tagfr_dev d;
	struct ifl_t *u = d.unit(1, { 0x18, 0x41 });
	struct iff_t *in = d.family(u, 2);
	KT_ASSERT_TRUE(in != nullptr);
	uint8_t *tag = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *other = tagtest::request(TAG_OUTPUT_PUSH1, { { 800 } });
	struct rnh_t *l1 = nullptr, *l2 = nullptr, *l3 = nullptr, *ip = nullptr;
	KT_EXPECT_EQ(request(in, tag, &l1), ENOENT);
	KT_EXPECT_TRUE(l1 == nullptr);
	KT_ASSERT_TRUE(d.family(u, AF_MPLS_FAMILY) != nullptr);
	KT_ASSERT_EQ(request(in, tag, &l1), 0);
	KT_ASSERT_EQ(request(in, tag, &l2), 0);
	KT_ASSERT_EQ(request(in, other, &l3), 0);
	KT_ASSERT_EQ(request(in, nullptr, &ip), 0);
	KT_EXPECT_TRUE(l1 != nullptr && l1 == l2 && l3 != l1 && l1 != ip);
	KT_EXPECT_TRUE(rnh_has_valid_tag(l1) && !rnh_has_valid_tag(ip));
	KT_EXPECT_EQ(tag_nh_parent(l1), ip->rnh_index);
	KT_EXPECT_TRUE(l1->rnh_output == tag_frame_output);
	KT_EXPECT_TRUE(l1->rnh_addr == nullptr);

	iff_proc_t resolve = iffp_slot(in, IFFP_NHRESOLVE);
	KT_ASSERT_TRUE(resolve != nullptr);
	const uint8_t gw[4] = { 192, 0, 2, 2 };
	uint8_t *third = tagtest::request(TAG_OUTPUT_PUSH1, { { 900 } });
	struct rnh_t *r = nullptr;
	struct rt_iff_resolve_args a = { nullptr, ip, 16, gw, &r, third, 0 };
	KT_EXPECT_EQ(resolve(in, &a, 0), EINVAL);
	a.plen = 32;
	a.tag = nullptr;
	KT_EXPECT_EQ(resolve(in, &a, 0), EINVAL);
	a.tag = third;
	a.nh = l1;
	KT_EXPECT_EQ(resolve(in, &a, 0), EINVAL);
	a.nh = ip;
	KT_ASSERT_EQ(resolve(in, &a, 0), 0);
	KT_ASSERT_TRUE(r != nullptr && r->rnh_addr != nullptr);
	const uint8_t sin[8] = { 16, 2, 0, 0, 192, 0, 2, 2 };
	KT_EXPECT_EQ(memcmp(r->rnh_addr, sin, 8), 0);
	KT_EXPECT_TRUE(same(tag_frame_nh_rewrite(r), { 0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 }));
	free(tag, M_TEMP);
	free(other, M_TEMP);
	free(third, M_TEMP);
}

// A labelled packet leaves behind the DLCI's SNAP header with its label
// stack entry, counted on the unit at its length and 3 bytes more; a unit
// that is down sends nothing.
KTEST(TagFrame, OutputPushesBehindTheDlcisHeader)
{
	tagfr_dev d;
	struct ifl_t *u = d.unit(1, { 0x18, 0x41 });
	struct iff_t *in = d.family(u, 2);
	KT_ASSERT_TRUE(in != nullptr && d.family(u, AF_MPLS_FAMILY) != nullptr);
	uint8_t *tag = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	struct rnh_t *l = nullptr;
	KT_ASSERT_EQ(request(in, tag, &l), 0);
	auto *fu = reinterpret_cast<struct fr_ifl *>(u);
	const uint64_t obytes = fu->fr_obytes, opackets = fu->fr_opackets;
	KT_ASSERT_EQ(l->rnh_output(l, arptest::ip_packet(arptest::ip(203, 0, 113, 9), 100), 0), 0);
	KT_ASSERT_EQ(tagfr_sent.nframes, 1);
	const auto &f = tagfr_sent.frames[0];
	KT_EXPECT_EQ(f.len, 10 + 4 + 100);
	const uint8_t hdr[10] = { 0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 };
	KT_EXPECT_EQ(memcmp(f.b, hdr, 10), 0);
	const auto *shim = reinterpret_cast<const struct tag_shim *>(f.b + 10);
	KT_EXPECT_EQ(shim_label(shim), 700u);
	KT_EXPECT_TRUE(shim_bos(shim));
	KT_EXPECT_EQ(f.b[14], 0x45);
	KT_EXPECT_EQ(fu->fr_opackets, opackets + 1);
	KT_EXPECT_EQ(fu->fr_obytes, obytes + 114 + 3);

	u->ifl_flags |= 0x1;
	KT_EXPECT_EQ(l->rnh_output(l, arptest::ip_packet(arptest::ip(203, 0, 113, 9), 100), 0), ENETDOWN);
	u->ifl_flags &= ~0x1u;
	KT_EXPECT_EQ(tagfr_sent.nframes, 1);
	KT_EXPECT_EQ(fu->fr_opackets, opackets + 1);
	free(tag, M_TEMP);
}

// Over the inet6 family's next hop only a pop is taken; its next hop keeps
// the family's inet6 header for the engines and sends nothing itself, one
// per key; the resolver takes a 128-bit gateway and refuses 32. They go
// with the family.
KTEST(TagFrame, Inet6NextHopsTakeOnlyPops)
{
	tagfr_dev d;
	struct ifl_t *u = d.unit(1, { 0x18, 0x41 });
	struct iff_t *in6 = d.family(u, 28);
	KT_ASSERT_TRUE(in6 != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	struct rnh_t *l = nullptr, *again = nullptr, *ip = nullptr;
	KT_EXPECT_EQ(request(in6, push, &l), EOPNOTSUPP);
	KT_EXPECT_TRUE(l == nullptr);
	KT_ASSERT_EQ(request(in6, pop, &l), 0);
	KT_ASSERT_EQ(request(in6, pop, &again), 0);
	KT_ASSERT_EQ(request(in6, nullptr, &ip), 0);
	KT_EXPECT_TRUE(l != nullptr && l == again && l != ip);
	KT_EXPECT_TRUE(l->rnh_output == discard_output);
	KT_EXPECT_EQ(tag_nh_parent(l), ip->rnh_index);
	const struct fr_rewrite *rw6 = tag_frame_nh_rewrite_v6(l);
	KT_ASSERT_TRUE(rw6 != nullptr);
	KT_EXPECT_EQ(rw6->len, 4);
	KT_EXPECT_EQ(memcmp(rw6->header, hdr({ 0x18, 0x41, 0x03, 0x8e }).b, 4), 0);

	iff_proc_t resolve = iffp_slot(in6, IFFP_NHRESOLVE);
	KT_ASSERT_TRUE(resolve != nullptr);
	const struct in6_addr gw = tagtest::v6_addr(2);
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	struct rnh_t *r = nullptr;
	struct rt_iff_resolve_args a = { nullptr, ip, 32, gw.s6_addr, &r, pop_tag, 0 };
	KT_EXPECT_EQ(resolve(in6, &a, 0), EINVAL);
	a.plen = 128;
	a.tag = push;
	KT_EXPECT_EQ(resolve(in6, &a, 0), EOPNOTSUPP);
	a.tag = pop_tag;
	KT_ASSERT_EQ(resolve(in6, &a, 0), 0);
	KT_ASSERT_TRUE(r != nullptr && r != l && r->rnh_addr != nullptr);
	KT_EXPECT_EQ(r->rnh_addr[0], 28);
	KT_EXPECT_EQ(r->rnh_addr[1], 28);
	KT_EXPECT_EQ(memcmp(r->rnh_addr + 8, gw.s6_addr, 16), 0);

	// the family goes with the label next hops made over it
	const uint32_t freed = tag_control_stats[1];
	struct iff_config_arg del = { nullptr, u, nullptr, nullptr };
	KT_ASSERT_EQ(fr_iffconfig(d.ifd, in6, IFR_DELETE, &del), 0);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
}

// The resolvers and requests of each medium's IPv6 label next hops, over
// the inet6 next hop of a unit of their own: a resolver asks the label
// request first, a request the next hop first; a gateway of 128 bits is
// kept, 32 refused, none leaves none; one next hop per key (the gateway is
// not part of it); inet next hops are not theirs.
KTEST(TagFrame, Inet6LabelNextHopsOfEachMedium)
{
	using resolve_fn = int (*)(struct iff_t *, void *, uint32_t);
	using request_fn = int (*)(void *, struct rnh_t *, struct rnh_t **, const uint8_t *);
	const struct {
		const char *name;
		resolve_fn resolve;
		request_fn request;
	} media[] = {
		{ "frame", tag_frame_nhresolve_v6, tag_frame_nhrequest_v6 },
		{ "atm", tag_atmnhresolve_v6, tag_atmnhrequest_v6 },
		{ "if", tag_if_nhresolve_v6, tag_if_nhrequest_v6 },
	};
	tagfr_dev d;
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	const struct in6_addr gw = tagtest::v6_addr(2);
	uint32_t n = 1;
	for (const auto &m : media) {
		struct ifl_t *u = d.unit(n, { 0x18, (uint8_t)(0x41 + 0x10 * n) });
		n++;
		struct iff_t *in6 = d.family(u, 28), *in4 = d.family(u, 2);
		KT_ASSERT_TRUE(in6 != nullptr && in4 != nullptr);
		struct rnh_t *ip = nullptr, *ip4 = nullptr, *r = nullptr, *again = nullptr, *q = nullptr;
		KT_ASSERT_EQ(request(in6, nullptr, &ip), 0);
		KT_ASSERT_EQ(request(in4, nullptr, &ip4), 0);

		struct rt_iff_resolve_args a = { nullptr, ip, 32, gw.s6_addr, &r, pop, 0 };
		KT_EXPECT_EQ(m.resolve(in6, &a, 0), EINVAL);
		a.plen = 128;
		KT_ASSERT_EQ(m.resolve(in6, &a, 0), 0);
		KT_ASSERT_TRUE(r != nullptr && r->rnh_addr != nullptr);
		KT_EXPECT_EQ(r->rnh_addr[0], 28);
		KT_EXPECT_EQ(r->rnh_addr[1], 28);
		KT_EXPECT_EQ(memcmp(r->rnh_addr + 8, gw.s6_addr, 16), 0);
		KT_EXPECT_TRUE(r->rnh_output == discard_output && r->rnh_type == RNH_UNICAST);
		KT_EXPECT_EQ(tag_nh_parent(r), ip->rnh_index);
		a.out = &again;
		KT_ASSERT_EQ(m.resolve(in6, &a, 0), 0);
		KT_EXPECT_TRUE(again == r);
		// the label request before the next hop, which is no plain one
		a.nh = r;
		a.tag = push;
		KT_EXPECT_EQ(m.resolve(in6, &a, 0), EOPNOTSUPP);
		a.tag = pop;
		KT_EXPECT_EQ(m.resolve(in6, &a, 0), EINVAL);
		a.nh = ip4;
		KT_EXPECT_EQ(m.resolve(in6, &a, 0), EINVAL);

		// a request: the next hop before the label request, no gateway
		KT_EXPECT_EQ(m.request(nullptr, r, &q, push), EINVAL);
		KT_EXPECT_EQ(m.request(nullptr, ip, &q, push), EOPNOTSUPP);
		KT_EXPECT_EQ(m.request(nullptr, ip4, &q, pop), EINVAL);
		KT_ASSERT_EQ(m.request(nullptr, ip, &q, pop), 0);
		KT_EXPECT_TRUE(q == r);
		KT_ASSERT_EQ(m.request(nullptr, ip, &q, pop_tag), 0);
		KT_EXPECT_TRUE(q != nullptr && q != r && q->rnh_addr == nullptr);
		KT_EXPECT_EQ(tag_nh_parent(q), ip->rnh_index);

		const uint32_t freed = tag_control_stats[1];
		struct iff_config_arg del = { nullptr, u, nullptr, nullptr };
		KT_ASSERT_EQ(fr_iffconfig(d.ifd, in6, IFR_DELETE, &del), 0);
		KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
	}
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
}

// The engines take a label next hop's header from the family's rewrite
// slot: that of the label next hop, not bytes of its label part read as a
// family next hop's.
KTEST(TagFrame, RewriteSlotGivesTheLabelNextHopsHeader)
{
	tagfr_dev d;
	struct ifl_t *u = d.unit(1, { 0x18, 0x41 });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
		struct iff_t *f = d.family(u, af);
		KT_ASSERT_TRUE(f != nullptr);
		struct rnh_t *l = nullptr;
		KT_ASSERT_EQ(request(f, pop, &l), 0);
		uint8_t want[14] = {};
		uint32_t wlen = 0;
		if (af == 28) {
			const struct fr_rewrite *rw = tag_frame_nh_rewrite_v6(l);
			KT_ASSERT_TRUE(rw != nullptr);
			memcpy(want, rw->header, rw->len);
			wlen = rw->len;
		} else {
			const struct tag_fr_rewrite *rw = tag_frame_nh_rewrite(l);
			KT_ASSERT_TRUE(rw != nullptr);
			memcpy(want, rw->header, rw->len);
			wlen = rw->len;
		}
		KT_ASSERT_TRUE(wlen > 0);
		uint8_t got[32] = {};
		struct iff_rewrite_args a = { l, got, sizeof(got) };
		KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &a, 0), (int)wlen);
		KT_EXPECT_EQ(memcmp(got, want, wlen), 0);
		// the address alone, for kind 2
		KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &a, 2), 2);
	}
	free(pop, M_TEMP);
}
