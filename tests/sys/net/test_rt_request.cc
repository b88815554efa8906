// Daemon route requests: type and flag checks, the next hop chosen by
// type (a unicast gateway resolved through the interface route that covers
// it), replacement, deletion, and statistics.
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

// The IPv4 family on a unit, as far as route requests call on it: the
// interface route of a subnet (with a resolve next hop), resolution of a
// gateway below it into a unicast next hop, and the table's permanent
// next hops by type.
struct fam {
	struct rnh_t *resolved[8];
	uint32_t gw[8];
	int nresolved;
	int route_calls;
};
fam F;

struct rnh_t *unicast_for(struct iff_t *iff, uint32_t gw)
{
	for (int i = 0; i < F.nresolved; i++)
		if (F.gw[i] == gw)
			return F.resolved[i];
	struct rnh_t *nh = plain_nh(RNH_UNICAST);
	nh->rnh_iff = iff;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	F.gw[F.nresolved] = gw;
	F.resolved[F.nresolved++] = nh;
	return nh;
}

int fam_resolve(struct iff_t *, void *arg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(arg);
	*a->out = unicast_for(a->nh->rnh_iff, be32dec(a->addr));
	return 0;
}

int fam_nhrequest(struct iff_t *iff, void *arg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(arg);
	if (a->type == RNH_UNICAST)
		return a->gateway ? (*a->out = unicast_for(iff, be32dec(a->gateway + 4)), 0) : EINVAL;
	if (a->type == RNH_TABLE) {
		*a->out = a->rtb->rtb_table_nh;
		return 0;
	}
	return rt_table_getnh(a->rtb, a->type, a->out);
}

int fam_route(struct iff_t *iff, void *arg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(arg);
	F.route_calls++;
	if (a->op != RT_OP_ADD)
		return EOPNOTSUPP;
	struct rnh_t *res = plain_nh(RNH_RESOLVE);
	res->rnh_iff = iff;
	*a->out = rt_add(a->rtb, a->plen, a->prefix, 0, a->type, a->ifl_index, 0, res, nullptr);
	return *a->out ? 0 : ENOMEM;
}

struct iff_procs_t procs;

struct setup {
	struct rtb *t;
	struct ifl_t *unit;
	struct iff_t *iff;
};

setup make()
{
	install();
	memset(&F, 0, sizeof(F));
	memset(&procs, 0, sizeof(procs));
	procs.slot[IFF_PROC_RESOLVE] = fam_resolve;
	procs.slot[IFF_PROC_NHREQUEST] = fam_nhrequest;
	procs.slot[IFF_PROC_RTREQUEST] = fam_route;
	setup s;
	s.t = rt_table_get(2, 0);
	struct ifd_t *d = iftest::new_ifd("ge-0/0/0");
	ifd_attach(d);
	s.unit = iftest::new_ifl(3);
	ifl_attach(d, s.unit, 0, 0);
	s.iff = iftest::new_iff(2);
	s.iff->iff_procs = &procs;
	s.iff->iff_rtbid = 0;
	iff_attach(s.unit, s.iff);
	return s;
}

struct rt_req route(uint32_t dst, uint16_t plen, uint8_t type, uint8_t nh_type)
{
	static uint8_t pfx[4];
	v4 p(dst);
	memcpy(pfx, p.b, 4);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = plen;
	r.prefix = pfx;
	r.type = type;
	r.nh_type = nh_type;
	return r;
}

// A socket address of an IPv4 gateway: length, family, port, address.
struct gwaddr {
	uint8_t b[8];
	gwaddr(uint32_t a)
	{
		memset(b, 0, sizeof(b));
		b[0] = 8;
		b[1] = 2;
		be32enc(b + 4, a);
	}
};

} // namespace

// The acceptance path: the family makes the interface route; a daemon's
// route through a gateway below it gets the unicast next hop that the
// family resolves for that gateway; other next-hop types come from their
// own sources.
KTEST(RtRequest, GatewayResolvedAndNextHopByType)
{
	setup s = make();
	struct rtentry *out = nullptr;
	struct rt_req ifr = route(ip(192, 168, 1, 0), 24, RTT_IF, RNH_RESOLVE);
	ifr.nh_ifl_index = s.unit->ifl_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &ifr, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(F.route_calls, 1);
	KT_ASSERT_TRUE(out != nullptr && out->rt_nh->rnh_type == RNH_RESOLVE);

	gwaddr gw(ip(192, 168, 1, 9));
	struct rt_req r = route(ip(10, 0, 0, 0), 8, RTT_USER, RNH_UNICAST);
	r.nh_ifl_index = s.unit->ifl_index;
	r.gateway = gw.b;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_ASSERT_TRUE(out != nullptr && out->rt_nh != nullptr);
	KT_EXPECT_EQ(out->rt_nh->rnh_type, RNH_UNICAST);
	KT_EXPECT_TRUE(out->rt_nh == F.resolved[0] && F.gw[0] == ip(192, 168, 1, 9));
	KT_EXPECT_TRUE(lookup(s.t, ip(10, 1, 2, 3)) == out);
	KT_EXPECT_EQ(rec.routes, 1);
	// The same gateway without a unit: matched in the table itself.
	struct rt_req r2 = route(ip(10, 2, 0, 0), 16, RTT_USER, RNH_UNICAST);
	r2.gateway = gw.b;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r2, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(out->rt_nh == F.resolved[0]);
	// A gateway no interface route covers, on a family that does not
	// resolve, finds nothing.
	gwaddr far(ip(172, 16, 0, 1));
	r2 = route(ip(10, 3, 0, 0), 16, RTT_USER, RNH_UNICAST);
	r2.gateway = far.b;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r2, nullptr, &out, nullptr, nullptr, nullptr), ENOENT);
	// Discard and reject come from the table's permanent next hops.
	struct rt_req d = route(ip(10, 4, 0, 0), 16, RTT_USER, RNH_DISCARD);
	d.nh_ifl_index = s.unit->ifl_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &d, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(out->rt_nh == s.t->rtb_discard_nh);
	// A table next hop into another table is taken; one into this table is not.
	struct rtb *other = new_table("other");
	KT_ASSERT_TRUE(other != nullptr);
	struct rt_req tn = route(ip(10, 5, 0, 0), 16, RTT_USER, RNH_TABLE);
	tn.nh_index = other->rtb_table_nh->rnh_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &tn, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(rnh_table_target(out->rt_nh) == other);
	tn = route(ip(10, 6, 0, 0), 16, RTT_USER, RNH_TABLE);
	tn.nh_index = s.t->rtb_table_nh->rnh_index;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &tn, nullptr, &out, nullptr, nullptr, nullptr), EINVAL);
	// An indirect next hop by index needs the public right.
	struct rnh_t *indr = plain_nh(RNH_INDR);
	struct rt_req in = route(ip(10, 7, 0, 0), 16, RTT_USER, RNH_INDR);
	in.nh_index = indr->rnh_index;
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &in, nullptr, &out, nullptr, nullptr, nullptr), ENOENT);
	rec.deny_scope = -1;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &in, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(out->rt_nh == indr);
	in.nh_index = 0;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &in, nullptr, &out, nullptr, nullptr, nullptr), ENOENT);
	in.nh_index = F.resolved[0]->rnh_index;   // not an indirect next hop
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &in, nullptr, &out, nullptr, nullptr, nullptr), EINVAL);
}

KTEST(RtRequest, TypeAndFlagChecks)
{
	setup s = make();
	struct rnh_t *uc = plain_nh(RNH_UNICAST);
	struct {
		uint8_t type;
		uint8_t nh_type;
		uint32_t flags;
		uint32_t rpf;
		int want;
	} cases[] = {
		{ 0, RNH_DISCARD, 0, 0, EINVAL },
		{ 4, RNH_DISCARD, 0, 0, EINVAL },
		{ RTT_CLONE, RNH_DISCARD, 0, 0, EPERM },
		{ RTT_IFCLONE, RNH_DISCARD, 0, 0, EPERM },
		{ RTT_REDIRECT, RNH_DISCARD, 0, 0, EPERM },
		{ RTT_NOCLONE, RNH_UNICAST, 0, 0, EINVAL },
		{ RTT_USER, 10, 0, 0, EINVAL },
		{ RTT_USER, 17, 0, 0, EINVAL },
		{ RTT_USER, RNH_HOLD, 0, 0, EPERM },
		{ RTT_USER, 13, 0, 0, EPERM },
		{ RTT_USER, 9, RTF_RECV_TAG, 0, EINVAL },
		{ RTT_USER, RNH_DISCARD, RTF_MOFRR, 0, EINVAL },
		{ RTT_USER, RNH_DISCARD, RTF_MOFRR, 1, EINVAL },   // names a unicast next hop
		{ RTT_USER, RNH_DISCARD, RTF_MOFRR | RTF_PIM_BIDIR, 0, EOPNOTSUPP },
	};
	for (auto &c : cases) {
		struct rt_req r = route(ip(10, 9, 0, 0), 16, c.type, c.nh_type);
		r.nh_ifl_index = s.unit->ifl_index;
		r.flags = c.flags;
		r.rpf_index = c.rpf ? uc->rnh_index : 0;
		struct rtentry *out = nullptr;
		KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), c.want);
		KT_EXPECT_TRUE(out == nullptr);
	}
	KT_EXPECT_TRUE(find(s.t, ip(10, 9, 0, 0), 16) == nullptr);
	// IPv6 tables keep route flag 0x200 for neighbour discovery.
	struct rtb *t6 = rt_table_get(28, 0);
	uint8_t p6[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	struct rt_req r6 = route(0, 32, RTT_USER, RNH_DISCARD);
	r6.prefix = p6;
	r6.flags = RTF_NDPROXY;
	KT_EXPECT_EQ(rt_request(t6, RT_OP_ADD, &r6, nullptr, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);
	// Kernel routes are not a daemon's to delete; missing routes give 2.
	struct rt_req del = route(0, 0, RTT_USER, 0);
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_DELETE, &del, nullptr, nullptr, nullptr, nullptr, nullptr), EPERM);
	del = route(ip(10, 99, 0, 0), 16, RTT_USER, 0);
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_DELETE, &del, nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
	// A request the socket may not see or make is refused.
	struct rt_req ok = route(ip(10, 10, 0, 0), 16, RTT_USER, RNH_DISCARD);
	ok.nh_ifl_index = s.unit->ifl_index;
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &ok, nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
	rec.deny_scope = -1;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &ok, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_DELETE, &ok, nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
	rec.deny_scope = -1;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_DELETE, &ok, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(find(s.t, ip(10, 10, 0, 0), 16) == nullptr);
	KT_EXPECT_EQ(rec.routes, 0);
	// Without a routing-socket layer nothing is allowed.
	rt_rts_ops_register(nullptr);
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &ok, nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
}

// A change replaces the route in place; one that moves it between private
// and public next hops deletes it and adds the new one.
KTEST(RtRequest, ChangeAndScopeMove)
{
	setup s = make();
	struct rnh_t *pub1 = plain_nh(RNH_INDR), *pub2 = plain_nh(RNH_INDR);
	struct rnh_t *priv = rnh_alloc2(0, 0, RNH_SCOPE_PRIVATE);
	priv->rnh_type = RNH_INDR;
	rnh_attach(priv);
	struct rt_req r = route(ip(10, 20, 0, 0), 16, RTT_USER, RNH_INDR);
	r.nh_index = pub1->rnh_index;
	struct rtentry *a = nullptr, *b = nullptr, *c = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &a, nullptr, nullptr, nullptr), 0);
	r.nh_index = pub2->rnh_index;
	int reports = rec.rtreports;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_CHANGE, &r, nullptr, &b, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(b != a && b->rt_nh == pub2);
	KT_EXPECT_EQ(rec.rtreports, reports + 1);
	KT_EXPECT_EQ(rec.last_op, RT_OP_CHANGE);
	KT_EXPECT_TRUE(find(s.t, ip(10, 20, 0, 0), 16) == b);
	KT_EXPECT_EQ(pub1->rnh_refcnt, 0u);
	KT_EXPECT_EQ(rec.routes, 1);
	r.nh_index = priv->rnh_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_CHANGE, &r, nullptr, &c, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(rec.last_op, RT_OP_ADD);   // deleted, then added
	KT_EXPECT_TRUE(find(s.t, ip(10, 20, 0, 0), 16) == c && c->rt_nh == priv);
	KT_EXPECT_TRUE(rt_is_private(c));
	// Get and get-next.
	struct rtentry *got = nullptr;
	struct rt_req g = route(ip(10, 20, 0, 0), 16, 0, 0);
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_GET, &g, nullptr, &got, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(got == c);
	g = route(ip(10, 0, 0, 0), 8, RTT_USER, 0);
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_GETNEXT, &g, nullptr, &got, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(got == c);
	g = route(ip(10, 20, 0, 0), 16, RTT_USER, 0);
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_GETNEXT, &g, nullptr, &got, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(got == find(s.t, ip(224, 0, 0, 0), 4));   // the multicast permanent route follows
}

// A route with statistics counts the header's length field.
KTEST(RtRequest, RouteStatistics)
{
	setup s = make();
	struct rt_req r = route(ip(10, 30, 0, 0), 16, RTT_USER, RNH_DISCARD);
	r.nh_ifl_index = s.unit->ifl_index;
	r.flags = RTF_STATS;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	uint8_t hdr[20] = { 0x45, 0, 0x05, 0xdc };   // 1500 bytes claimed
	be32enc(hdr + 16, ip(10, 30, 1, 1));
	rt_lookup_internal(s.t, hdr, nullptr);
	rt_lookup_internal(s.t, hdr, nullptr);
	struct rt_stats_reply rep;
	struct rtentry *out = nullptr;
	v4 p(ip(10, 30, 0, 0));
	KT_ASSERT_EQ(rt_getstats(s.t, RT_OP_GET, 16, p.b, 0, 0, 0, 0, 1, &rep, &out), 0);
	KT_EXPECT_TRUE(out == rt);
	KT_EXPECT_EQ(rep.packets, 2u);
	KT_EXPECT_EQ(rep.bytes, 3000u);
	KT_EXPECT_EQ(rep.valid, 1);
	KT_EXPECT_EQ(rep.kind, 3);
	v4 q(ip(10, 31, 0, 0));
	KT_EXPECT_EQ(rt_getstats(s.t, RT_OP_GET, 16, q.b, 0, 0, 0, 0, 1, &rep, &out), ENOENT);
	KT_EXPECT_EQ(rt_getstats(s.t, 7, 16, p.b, 0, 0, 0, 0, 1, &rep, &out), EOPNOTSUPP);
	// A route without statistics has none to give.
	struct rt_req n = route(ip(10, 32, 0, 0), 16, RTT_USER, RNH_DISCARD);
	n.nh_ifl_index = s.unit->ifl_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &n, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	v4 np(ip(10, 32, 0, 0));
	KT_EXPECT_EQ(rt_getstats(s.t, RT_OP_GET, 16, np.b, 0, 0, 0, 0, 1, &rep, &out), EPROTONOSUPPORT);
}
