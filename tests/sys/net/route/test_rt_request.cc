// Daemon route requests: type and flag checks, the next hop chosen by
// type (a unicast gateway resolved through the interface route that covers
// it), replacement, deletion, and statistics.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"
#include "schema/ifa.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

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
	nh->rnh_af = iff->iff_af;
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

// An interface route of the unit that the family makes (type RTT_IF, or
// another interface type), or null.
struct rtentry *if_route(const setup &s, uint32_t net, uint16_t plen, uint8_t type = RTT_IF)
{
	struct rt_req r = route(net, plen, type, RNH_RESOLVE);
	r.nh_ifl_index = s.unit->ifl_index;
	struct rtentry *out = nullptr;
	return rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr) == 0 ? out : nullptr;
}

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
	const uint32_t pub1_index = pub1->rnh_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &a, nullptr, nullptr, nullptr), 0);
	r.nh_index = pub2->rnh_index;
	int reports = rec.rtreports;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_CHANGE, &r, nullptr, &b, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(b != a && b->rt_nh == pub2);
	KT_EXPECT_EQ(rec.rtreports, reports + 1);
	KT_EXPECT_EQ(rec.last_op, RT_OP_CHANGE);
	KT_EXPECT_TRUE(find(s.t, ip(10, 20, 0, 0), 16) == b);
	// Its last reference gone, the old next hop is gone too.
	KT_EXPECT_TRUE(nhid_lookup_idx(pub1_index) != pub1);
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

namespace {

// The control block of the request being served, and what the family saw
// of its request information while it made the next hop.
struct rnh_rtcb test_cb;
struct {
	bool present;
	struct rtcb_addi_entry e5, e6, e9, e73, e0;
	uint32_t tok_index, tok_len, hint_word;
	uint8_t hint_val;
} seen;

int fam_nhrequest_seeing(struct iff_t *iff, void *arg, uint32_t x)
{
	memset(&seen, 0, sizeof(seen));
	seen.present = test_cb.rtcb_addi_present && test_cb.rtcb_addi != nullptr;
	if (seen.present) {
		seen.e0 = test_cb.rtcb_addi[0];
		seen.e5 = test_cb.rtcb_addi[5];
		seen.e6 = test_cb.rtcb_addi[6];
		seen.e9 = test_cb.rtcb_addi[9];
		seen.e73 = test_cb.rtcb_addi[73];
	}
	seen.tok_index = test_cb.rtcb_tok_index;
	seen.tok_len = test_cb.rtcb_tok_len;
	seen.hint_word = test_cb.rtcb_tok_hint_word;
	seen.hint_val = test_cb.rtcb_tok_hint_val;
	return fam_nhrequest(iff, arg, x);
}

struct rnh_rtcb *current_test_cb() { return &test_cb; }

} // namespace

// Request information is attached while a route request runs (object
// arrays by entry id; the request's own values as entries 6 and 73) and
// detached when it returns, whatever the result.
KTEST(RtRequest, RequestInformationLivesForTheRequest)
{
	setup s = make();
	memset(&test_cb, 0, sizeof(test_cb));
	struct rnh_rtcb *(*saved_current)(void) = rnh_rts_hooks.current;
	rnh_rts_hooks.current = current_test_cb;
	procs.slot[IFF_PROC_NHREQUEST] = fam_nhrequest_seeing;
	const struct rtcb_addi_entry entries[] = {
		{ 2, 5, 77 },
		{ 0, 0, 0 },          // skipped
		{ 2, 144, 1 },        // ends this list
		{ 2, 9, 99 },         // not taken
	};
	const struct rnh_env_item item = { ENV_ITEM_OBJ_ARRAY, 4, entries };
	const struct rnh_envelope env = { 1, &item };
	struct rt_req r = route(ip(10, 40, 0, 0), 16, RTT_USER, RNH_DISCARD);
	r.nh_ifl_index = s.unit->ifl_index;
	r.aux_value = 9;
	r.hw_value = 0x55;
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, &env), 0);
	KT_EXPECT_TRUE(seen.present);
	KT_EXPECT_EQ(seen.e5.value, 77u);
	KT_EXPECT_EQ(seen.e9.value, 0u);
	KT_EXPECT_EQ(seen.e6.type, (uint32_t)RTCB_TYPE_ROUTE);
	KT_EXPECT_EQ(seen.e6.value, 9u);
	KT_EXPECT_EQ(seen.e73.value, 0x55u);
	KT_EXPECT_EQ(seen.e0.value, 0u);      // the master records no next-hop index
	KT_EXPECT_TRUE(test_cb.rtcb_addi == nullptr);
	KT_EXPECT_EQ(test_cb.rtcb_addi_present, 0);
	// What a request leaves in the store (or a next-hop request, which
	// fills the store itself) is never read by the next: one that carries
	// nothing reads zeros, one with a single value reads that alone.
	memset(test_cb.rtcb_addi_store, 0xa5, sizeof(test_cb.rtcb_addi_store));
	struct rt_req bare = route(ip(10, 42, 0, 0), 16, RTT_USER, RNH_DISCARD);
	bare.nh_ifl_index = s.unit->ifl_index;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &bare, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(seen.present);
	const struct rtcb_addi_entry read[] = { seen.e0, seen.e5, seen.e6, seen.e9, seen.e73 };
	for (const struct rtcb_addi_entry &e : read) {
		KT_EXPECT_EQ(e.type, 0u);
		KT_EXPECT_EQ(e.id, 0u);
		KT_EXPECT_EQ(e.value, 0u);
	}
	KT_EXPECT_TRUE(test_cb.rtcb_addi == nullptr);
	memset(test_cb.rtcb_addi_store, 0xa5, sizeof(test_cb.rtcb_addi_store));
	struct rt_req one = route(ip(10, 43, 0, 0), 16, RTT_USER, RNH_DISCARD);
	one.nh_ifl_index = s.unit->ifl_index;
	one.hw_value = 0x66;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &one, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(seen.e73.value, 0x66u);
	KT_EXPECT_EQ(seen.e5.value, 0u);
	KT_EXPECT_EQ(seen.e6.type, 0u);
	KT_EXPECT_EQ(seen.e9.value, 0u);
	KT_EXPECT_TRUE(test_cb.rtcb_addi == nullptr);
	// A failing request detaches it as well; a get never attaches it.
	r.nh_ifl_index = 999;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, &env), ENOENT);
	KT_EXPECT_TRUE(test_cb.rtcb_addi == nullptr);
	struct rt_req g = route(ip(10, 40, 0, 0), 16, 0, 0);
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_GET, &g, nullptr, &out, nullptr, nullptr, &env), 0);
	KT_EXPECT_EQ(test_cb.rtcb_addi_present, 0);

	// A mirroring engine also records the master's next-hop index and takes
	// the request's tokens and token hint; both are gone afterwards.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	static const uint8_t tok[4] = { 1, 2, 3, 4 };
	struct rnh_msg_item hint = { RT_OBJ_TOKEN_HINT, 0, 0x1234, 7, nullptr };
	struct rnh_msg msg = { 0, 0, 1, &hint };
	struct rt_req m = route(ip(10, 41, 0, 0), 16, RTT_USER, RNH_DISCARD);
	m.nh_ifl_index = s.unit->ifl_index;
	m.nh_index = 0x4321;
	m.tok = tok;
	m.tok_len = sizeof(tok);
	m.objects = &msg;
	rt_request(s.t, RT_OP_ADD, &m, nullptr, &out, nullptr, nullptr, nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(seen.e0.value, 0x4321u);
	KT_EXPECT_EQ(seen.tok_index, 0x4321u);
	KT_EXPECT_EQ(seen.tok_len, 4u);
	KT_EXPECT_EQ(seen.hint_word, 0x1234u);
	KT_EXPECT_EQ(seen.hint_val, 7);
	KT_EXPECT_TRUE(test_cb.rtcb_addi == nullptr);
	KT_EXPECT_EQ(test_cb.rtcb_tok_len, 0u);
	KT_EXPECT_TRUE(test_cb.rtcb_tok == nullptr);
	rnh_rts_hooks.current = saved_current;
}

// Opaque route data of a receive route: with a kind the data is kept
// whole; without one it must be a record that fits what was given.
KTEST(RtRequest, OpaqueRouteData)
{
	setup s = make();
	const uint8_t blob[] = { 'a', 'b', 'c', 'd', 'e', 'f' };
	const uint8_t rec_ok[12] = { 0x00, 0x11, 0x00, 0x05, 1, 2, 3, 4, 5 };
	struct {
		uint32_t dst;
		uint16_t kind;
		const uint8_t *data;
		uint32_t len;
		int want;
		uint16_t key2;
		uint16_t stored;
	} cases[] = {
		{ ip(10, 50, 0, 0), 7, blob, sizeof(blob), 0, 7, 6 },
		{ ip(10, 51, 0, 0), 0, rec_ok, 12, 0, 0x11, 5 },
		{ ip(10, 52, 0, 0), 0, rec_ok, 11, EINVAL, 0, 0 },   // record runs past the data
		{ ip(10, 53, 0, 0), 0, rec_ok, 3, EINVAL, 0, 0 },    // no room for its header
		{ ip(10, 54, 0, 0), 0, nullptr, 0, EINVAL, 0, 0 },
		{ ip(10, 55, 0, 0), 7, nullptr, 4, EINVAL, 0, 0 },
	};
	for (auto &c : cases) {
		struct rt_req r = route(c.dst, 16, RTT_USER, 9);
		r.nh_ifl_index = s.unit->ifl_index;
		r.key1 = RT_QUAL_OPAQUE;
		r.opaque_kind = c.kind;
		r.opaque = c.data;
		r.opaque_len = c.len;
		struct rtentry *out = nullptr;
		KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), c.want);
		v4 p(c.dst);
		struct rtentry *rt = s.t->rtb_ops->rn_find(s.t, 16, p.b, RTT_USER, 0, RT_QUAL_OPAQUE, c.key2);
		if (c.want) {
			KT_EXPECT_TRUE(out == nullptr && find(s.t, c.dst, 16) == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(rt != nullptr && rt == out);
		auto *q = reinterpret_cast<struct rt_qual_opaque *>(rt->rt_qual.get());
		KT_EXPECT_EQ(q->rqo_len, c.stored);
		KT_EXPECT_EQ(memcmp(rt_qual_opaque_data(q), c.kind ? blob : rec_ok + 4, c.stored), 0);
		// the data goes with the route
		struct rt_req d = route(c.dst, 16, RTT_USER, 0);
		KT_EXPECT_EQ(rt_request(s.t, RT_OP_DELETE, &d, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	}
}

// Routes that keep data are ordered by the data's kind too: a get-next
// after one names its kind (or none: after every kind) and moves on.
KTEST(RtRequest, GetNextMovesPastRoutesThatKeepData)
{
	setup s = make();
	const uint8_t blob[] = { 'a', 'b', 'c', 'd' };
	const struct {
		uint32_t dst;
		uint16_t kind;
	} routes[] = { { ip(10, 70, 0, 0), 7 }, { ip(10, 70, 0, 0), 8 }, { ip(10, 71, 0, 0), 7 } };
	for (auto &a : routes) {
		struct rt_req r = route(a.dst, 16, RTT_USER, 9);
		r.nh_ifl_index = s.unit->ifl_index;
		r.key1 = RT_QUAL_OPAQUE;
		r.opaque_kind = a.kind;
		r.opaque = blob;
		r.opaque_len = sizeof(blob);
		KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	}
	const struct {
		uint32_t after;
		uint16_t kind;   // 0: the request names no kind
		uint32_t want;
		uint16_t want_kind;
	} cases[] = {
		{ ip(10, 70, 0, 0), 7, ip(10, 70, 0, 0), 8 },
		{ ip(10, 70, 0, 0), 8, ip(10, 71, 0, 0), 7 },
		{ ip(10, 70, 0, 0), 0, ip(10, 71, 0, 0), 7 },
		{ ip(10, 71, 0, 0), 7, 0, 0 },
	};
	for (auto &c : cases) {
		struct rt_req r = route(c.after, 16, RTT_USER, 0);
		r.key1 = RT_QUAL_OPAQUE;
		r.opaque_kind = c.kind;
		r.opaque = c.kind ? blob : nullptr;
		r.opaque_len = c.kind ? sizeof(blob) : 0;
		struct rtentry *out = nullptr;
		int e = rt_request(s.t, RT_OP_GETNEXT, &r, nullptr, &out, nullptr, nullptr, nullptr);
		while (e == 0 && out != nullptr && out->rt_type != RTT_USER) {
			// other kernel routes of the table between ours
			out = rt_rtcb_getnext_rt(s.t, out->rt_plen, rt_key(out), out->rt_type, out->rt_owner,
			    out->rt_qual ? out->rt_qual->rq_key1 : 0, out->rt_qual ? out->rt_qual->rq_key2 : 0);
		}
		if (c.want == 0) {
			KT_EXPECT_TRUE(out == nullptr || out->rt_type != RTT_USER);
			continue;
		}
		KT_ASSERT_TRUE(out != nullptr);
		v4 p(c.want);
		KT_EXPECT_EQ(memcmp(rt_key(out), p.b, 2), 0);
		KT_ASSERT_TRUE(out->rt_qual != nullptr);
		KT_EXPECT_EQ(out->rt_qual->rq_key2, c.want_kind);
	}
	for (auto &a : routes) {
		struct rt_req d = route(a.dst, 16, RTT_USER, 0);
		d.key1 = RT_QUAL_OPAQUE;
		d.opaque_kind = a.kind;
		d.opaque = blob;
		d.opaque_len = sizeof(blob);
		rt_request(s.t, RT_OP_DELETE, &d, nullptr, nullptr, nullptr, nullptr, nullptr);
	}
}

// Opaque data for the route's next hop: up to 1024 bytes; more is refused
// with E2BIG and nothing of the request is left behind.
KTEST(RtRequest, NextHopOpaqueData)
{
	setup s = make();
	struct rnh_t *indr = plain_nh(RNH_INDR);
	rnh_ref_take(indr);
	static uint8_t data[1025];
	for (uint32_t i = 0; i < sizeof(data); i++)
		data[i] = (uint8_t)i;
	struct rnh_msg_item it = { RT_OBJ_NH_OPAQUE, 1025, 0, 0, data };
	struct rnh_msg msg = { 0, 0, 1, &it };
	struct rt_req r = route(ip(10, 60, 0, 0), 16, RTT_USER, RNH_INDR);
	r.nh_index = indr->rnh_index;
	r.objects = &msg;
	const uint32_t refs = indr->rnh_refcnt;
	struct rtentry *out = nullptr;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), E2BIG);
	KT_EXPECT_TRUE(out == nullptr && find(s.t, ip(10, 60, 0, 0), 16) == nullptr);
	KT_EXPECT_EQ(indr->rnh_refcnt, refs);
	KT_EXPECT_TRUE(indr->rnh_opaque == nullptr);
	KT_EXPECT_EQ(rec.routes, 0);
	it.len = 1024;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_ASSERT_TRUE(indr->rnh_opaque != nullptr);
	KT_EXPECT_EQ(indr->rnh_opaque->type, RNH_OPAQUE_DAEMON);
	KT_EXPECT_EQ(indr->rnh_opaque->len, 1024);
	KT_EXPECT_EQ(memcmp(indr->rnh_opaque + 1, data, 1024), 0);
	// A saved record of another kind stays.
	struct rnh_t *other = plain_nh(RNH_INDR);
	rnh_ref_take(other);
	auto *keep = static_cast<struct rnh_opaque *>(malloc(sizeof(struct rnh_opaque), M_RTNEXTHOP, M_WAITOK | M_ZERO));
	keep->type = RNH_OPAQUE_DISCARD;
	other->rnh_opaque = keep;
	struct rt_req r2 = route(ip(10, 61, 0, 0), 16, RTT_USER, RNH_INDR);
	r2.nh_index = other->rnh_index;
	r2.objects = &msg;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r2, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(other->rnh_opaque == keep);
}

// ICMP redirects make, change and remove host routes of type 3, and are
// refused (each with its counter) when they do not fit the route they
// would correct.
KTEST(RtRedirect, HostRoutesFollowRedirects)
{
	setup s = make();
	struct rtentry *out = nullptr;
	KT_ASSERT_TRUE(if_route(s, ip(192, 168, 1, 0), 24) != nullptr);
	gwaddr g1(ip(192, 168, 1, 1)), g9(ip(192, 168, 1, 9)), g10(ip(192, 168, 1, 10));
	gwaddr stranger(ip(192, 168, 1, 77)), far(ip(172, 16, 0, 1));
	struct rt_req r = route(ip(10, 0, 0, 0), 8, RTT_USER, RNH_UNICAST);
	r.nh_ifl_index = s.unit->ifl_index;
	r.gateway = g1.b;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	struct rtentry *net = out;
	struct rnh_t *via1 = net->rt_nh;
	via1->rnh_addr = g1.b;
	memset(redirect_stats, 0, sizeof(redirect_stats));
	v4 dst(ip(10, 1, 1, 1));
	const uint32_t unit = s.unit->ifl_index;

	// Refusals first: nothing is added by any of them.
	rt_redirect(s.t, 32, dst.b, unit, g9.b, stranger.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NOT_GATEWAY], 1u);
	rt_redirect(s.t, 32, dst.b, unit + 1, g9.b, g1.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NO_ROUTE], 1u);
	far.b[1] = 28;                                   // no such family on the unit
	rt_redirect(s.t, 32, dst.b, unit, far.b, g1.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NO_NH], 1u);
	rt_redirect(s.t, 33, dst.b, unit, g9.b, g1.b);   // longer than an address
	rt_redirect(s.t, 32, dst.b, unit, nullptr, g1.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NO_ROUTE], 3u);
	rt_redirect(s.t, 32, dst.b, unit, g1.b, g1.b);   // already the way
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NOTHING_TO_DELETE], 1u);
	KT_EXPECT_TRUE(lookup(s.t, ip(10, 1, 1, 1)) == net);

	// A redirect makes a host route; a second one changes it.
	int adds = rec.rtreports;
	rt_redirect(s.t, 32, dst.b, unit, g9.b, g1.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_ADDED], 1u);
	KT_EXPECT_EQ(rec.rtreports, adds + 1);
	KT_EXPECT_EQ(rec.last_op, RT_OP_ADD);
	struct rtentry *host = lookup(s.t, ip(10, 1, 1, 1));
	KT_ASSERT_TRUE(host != nullptr && host != net);
	KT_EXPECT_EQ(host->rt_type, RTT_REDIRECT);
	KT_EXPECT_EQ(host->rt_plen, 32);
	KT_EXPECT_TRUE(host->rt_nh != via1 && host->rt_nh->rnh_type == RNH_UNICAST);
	KT_EXPECT_TRUE(lookup(s.t, ip(10, 1, 1, 2)) == net);
	rt_redirect(s.t, 32, dst.b, unit, g10.b, nullptr);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_CHANGED], 1u);
	KT_EXPECT_EQ(rec.last_op, RT_OP_CHANGE);
	host = lookup(s.t, ip(10, 1, 1, 1));
	KT_ASSERT_TRUE(host != nullptr && host->rt_type == RTT_REDIRECT);
	KT_EXPECT_TRUE(host->rt_nh == F.resolved[2]);
	// Back to the covering route's gateway: the host route is void.
	rt_redirect(s.t, 32, dst.b, unit, g1.b, nullptr);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_DELETED], 1u);
	KT_EXPECT_EQ(rec.last_op, RT_OP_DELETE);
	KT_EXPECT_TRUE(lookup(s.t, ip(10, 1, 1, 1)) == net);
	KT_EXPECT_TRUE(find(s.t, ip(10, 1, 1, 1), 32) == nullptr);

	// A host route a daemon made is not a redirect's to change.
	struct rt_req h = route(ip(10, 2, 2, 2), 32, RTT_USER, RNH_UNICAST);
	h.nh_ifl_index = unit;
	h.gateway = g1.b;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &h, nullptr, &out, nullptr, nullptr, nullptr), 0);
	v4 d2(ip(10, 2, 2, 2));
	rt_redirect(s.t, 32, d2.b, unit, g9.b, g1.b);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_NOT_REDIRECT], 1u);
	KT_EXPECT_TRUE(find(s.t, ip(10, 2, 2, 2), 32) == out && out->rt_type == RTT_USER);
	KT_EXPECT_EQ(redirect_stats[REDIRECT_RECEIVED], 10u);
}

namespace {

int ifdest_reports;

// The unit's one address, whose destination 192.168.9.1 is an interface
// route of the unit beside its subnet's.
struct dest_setup {
	setup s;
	struct ifa_t *ifa;
	struct rtentry *subnet, *dest;
};

dest_setup make_dest()
{
	dest_setup d;
	d.s = make();
	static struct ifa_t ifa;
	memset(&ifa, 0, sizeof(ifa));
	ifa.ifa_iff = d.s.iff;
	ifa_attached(&ifa);
	d.s.iff->iff_addrs = &ifa;
	d.ifa = &ifa;
	d.subnet = if_route(d.s, ip(192, 168, 1, 0), 24);
	d.dest = if_route(d.s, ip(192, 168, 9, 1), 32, RTT_IFDEST);
	return d;
}

} // namespace

// An interface destination marked down takes its unit's interface routes
// down with it, and up again; the address carries the state.
KTEST(RtIfdest, DownAndUpFollowTheUnit)
{
	dest_setup d = make_dest();
	setup &s = d.s;
	struct ifa_t &ifa = *d.ifa;
	struct rtentry *subnet = d.subnet, *dest = d.dest;
	KT_ASSERT_TRUE(subnet != nullptr && dest != nullptr);
	rt_rts_hooks.ifdest_report = [](int, struct iff_t *, struct ifa_t *) { ifdest_reports++; };
	ifdest_reports = 0;
	const uint32_t unit = s.unit->ifl_index;
	v4 far(ip(192, 168, 9, 1));
	struct ifa_t *out = nullptr;

	KT_ASSERT_EQ(rt_ifdest_request(RT_OP_CHANGE, 2, unit, 0, nullptr, 0, 32, far.b, 1, &out), 0);
	KT_EXPECT_TRUE(out == &ifa);
	KT_EXPECT_EQ(dest->rt_type, RTT_IF_DOWN);
	KT_EXPECT_EQ(subnet->rt_type, RTT_IF_DOWN);
	KT_EXPECT_TRUE(ifa.ifa_flags & IFA_F_DEST_DOWN);
	KT_EXPECT_EQ(ifdest_reports, 1);
	KT_ASSERT_EQ(rt_ifdest_request(RT_OP_CHANGE, 2, unit, 0, nullptr, 0, 32, far.b, 0, &out), 0);
	KT_EXPECT_EQ(dest->rt_type, RTT_IF);
	KT_EXPECT_EQ(subnet->rt_type, RTT_IF);
	KT_EXPECT_FALSE(ifa.ifa_flags & IFA_F_DEST_DOWN);
	KT_EXPECT_EQ(ifdest_reports, 2);
	// The same unit named by its device and unit number.
	KT_EXPECT_EQ(rt_ifdest_request(RT_OP_GET, 2, 0, 0, "ge-0/0/0", 3, 32, far.b, 0, &out), 0);
	KT_EXPECT_TRUE(out == &ifa);

	v4 none(ip(192, 168, 9, 2));
	struct {
		int op;
		uint8_t af;
		const char *dev;
		uint32_t unitno;
		uint16_t dlen;
		const uint8_t *dst;
		int want;
	} cases[] = {
		{ RT_OP_GET, 0, nullptr, 0, 32, far.b, EINVAL },
		{ RT_OP_GET, 81, nullptr, 0, 32, far.b, EINVAL },
		{ RT_OP_GET, 2, "xe-9/9/9", 3, 32, far.b, ENOENT },       // no such device
		{ RT_OP_GET, 2, "ge-0/0/0", 4, 32, far.b, EAFNOSUPPORT }, // no such unit
		{ RT_OP_GET, 28, "ge-0/0/0", 3, 32, far.b, EAFNOSUPPORT },// no such family
		{ RT_OP_GET, 2, nullptr, 0, 0, nullptr, EINVAL },          // no destination
		{ RT_OP_GET, 2, nullptr, 0, 32, none.b, ENOENT },
		{ RT_OP_GET, 2, nullptr, 0, 33, far.b, EINVAL },          // longer than the family's
		{ RT_OP_GETNEXT, 2, nullptr, 0, 32, far.b, ENOENT },       // nothing after it
		{ 7, 2, nullptr, 0, 32, far.b, EOPNOTSUPP },
		{ RT_OP_GETNEXT, 2, nullptr, 0, 0, nullptr, 0 },           // the first address
	};
	for (auto &c : cases) {
		out = nullptr;
		KT_EXPECT_EQ(rt_ifdest_request(c.op, c.af, c.dev ? 0 : unit, 0, c.dev, c.unitno, c.dlen, c.dst, 0,
		    &out), c.want);
		KT_EXPECT_TRUE(c.want ? out == nullptr : out == &ifa);
	}
	KT_EXPECT_EQ(ifdest_reports, 2);
	s.iff->iff_addrs = nullptr;
	ifa_detaching(&ifa);
}

namespace {

// An interface-destination request as a daemon writes it.
int ifdest_request(struct socket *so, uint8_t op, uint8_t af, uint32_t ifl_index, const char *dev, uint16_t unit,
    uint16_t dlen, const uint8_t *dst, uint8_t state, int32_t bytes = -1)
{
	using namespace ifmsgtest;
	auto *m = new_rec<ifdest_msg_rec>(RTS_TYPE_IFDEST, op, RTS_IFDEST_VERSION);
	m->af = af;
	m->ifl_index.index = ifl_index;
	m->subunit = unit;
	m->state = state;
	if (dev != nullptr)
		set_name(&m->devname, dev);
	m->dst.plen = dlen;
	uint32_t n = bytes >= 0 ? (uint32_t)bytes : (dlen + 31u) / 32 * 4;
	if (n != 0) {
		auto *p = static_cast<uint8_t *>(mem(n));
		memcpy(p, dst, n < 4 ? n : 4);
		m->dst.addr.ptr.set(p);
		m->dst.addr.len = n;
	}
	return ktidl::send(so, RTS_TYPE_IFDEST, m);
}

struct ifdest_reply {
	struct mbuf *chain = nullptr;
	ifdest_msg_rec *m = nullptr;
	~ifdest_reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[1024];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_IFDEST);
		m = static_cast<ifdest_msg_rec *>(v);
		return chain != nullptr;
	}
};

} // namespace

// Daemons read a unit's destination, walk to it and mark it down and up
// through the routing socket (type 18); subscribers of bit 49 hear each
// change with the new state.
KTEST(RtIfdest, ThroughTheRoutingSocket)
{
	dest_setup d = make_dest();
	setup &s = d.s;
	struct ifa_t &ifa = *d.ifa;
	struct rtentry *subnet = d.subnet, *dest = d.dest;
	KT_ASSERT_TRUE(subnet != nullptr && dest != nullptr);
	ifmsgtest::setup();
	// The fixture's route hooks stand in for the routing socket's: its
	// destination reports go to the socket's topic all the same.
	rt_rts_hooks.ifdest_report = rts_ifdest_report;
	// The address knows its destination through the route's next hop.
	dest->rt_nh->rnh_rt = dest;
	ifa.ifa_nh[IFA_NH_DEST] = dest->rt_nh;
	const uint32_t unit = s.unit->ifl_index;
	v4 far(ip(192, 168, 9, 1));
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_IFDEST), 0);

	// A get by index and one by device name and unit number.
	for (int byname = 0; byname < 2; byname++) {
		KT_ASSERT_EQ(ifdest_request(so, RTM_GET, 2, byname ? 0 : unit, byname ? "ge-0/0/0" : nullptr,
				 byname ? 3 : 0, 32, far.b, 0),
		    0);
		ifdest_reply r;
		KT_ASSERT_TRUE(r.take(so));
		KT_EXPECT_EQ(r.m->hdr.version, RTS_IFDEST_VERSION);
		KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
		KT_EXPECT_EQ(r.m->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(r.m->subunit, 3);
		KT_EXPECT_EQ(r.m->ifl_index.index, unit);
		KT_EXPECT_EQ(r.m->devidx, s.unit->ifl_dev->ifd_index);
		KT_EXPECT_EQ(r.m->af, 2);
		KT_EXPECT_EQ(r.m->state, 0);
		KT_EXPECT_TRUE(r.m->devname.ptr.get() != nullptr &&
		    strcmp((const char *)r.m->devname.ptr.get(), "ge-0/0/0") == 0);
		KT_EXPECT_EQ(r.m->dst.plen, 32);
		KT_EXPECT_TRUE(r.m->dst.addr.ptr.get() != nullptr && r.m->dst.addr.len >= 4 &&
		    memcmp(r.m->dst.addr.ptr.get(), far.b, 4) == 0);
	}
	// The walk's start: the family's first destination.
	KT_ASSERT_EQ(ifdest_request(so, RTM_GETNEXT, 2, unit, nullptr, 0, 0, nullptr, 0), 0);
	{
		ifdest_reply r;
		KT_ASSERT_TRUE(r.take(so));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_GETNEXT);
		KT_EXPECT_EQ(r.m->dst.plen, 32);
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);

	// Down, then up: the change answers nothing to its writer and is
	// told to the subscriber with the state the address now carries.
	for (uint8_t down = 1; down <= 1; down--) {
		KT_ASSERT_EQ(ifdest_request(so, RTM_CHANGE, 2, unit, nullptr, 0, 32, far.b, down), 0);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		KT_EXPECT_EQ(dest->rt_type, down ? RTT_IF_DOWN : RTT_IF);
		KT_EXPECT_EQ(subnet->rt_type, down ? RTT_IF_DOWN : RTT_IF);
		ifdest_reply r;
		KT_ASSERT_TRUE(r.take(sub));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_CHANGE);
		KT_EXPECT_EQ(r.m->hdr.seq, down ? 1u : 2u);   // the subscriber's own sequence
		KT_EXPECT_EQ(r.m->state, down);
		KT_EXPECT_EQ(r.m->ifl_index.index, unit);
	}

	// Refusals: the handler's own, then the route layer's.
	v4 none(ip(192, 168, 9, 2));
	struct {
		uint8_t op, af;
		uint16_t dlen;
		const uint8_t *dst;
		int32_t bytes;
		const char *dev;
		int want;
	} cases[] = {
		{ RTM_ADD, 2, 32, far.b, -1, nullptr, EOPNOTSUPP },
		{ RTM_DELETE, 2, 32, far.b, -1, nullptr, EOPNOTSUPP },
		{ RTM_ADDGET, 2, 32, far.b, -1, nullptr, EOPNOTSUPP },
		{ RTM_GET, 2, 32, far.b, 3, nullptr, EINVAL },        // fewer bytes than bits
		{ RTM_GET, 2, 32, nullptr, 0, nullptr, EINVAL },
		{ RTM_GET, 2, 32, far.b, -1, "xe-9/9/9", ENOENT },
		{ RTM_GET, 28, 32, far.b, -1, nullptr, EAFNOSUPPORT },
		{ RTM_GET, 81, 32, far.b, -1, nullptr, EINVAL },
		{ RTM_GET, 2, 32, none.b, -1, nullptr, ENOENT },
		{ RTM_GETNEXT, 2, 32, far.b, -1, nullptr, ENOENT },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(ifdest_request(so, c.op, c.af, c.dev ? 0 : unit, c.dev, 3, c.dlen, c.dst, 0, c.bytes), c.want);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	soclose(so);
	soclose(sub);
	s.iff->iff_addrs = nullptr;
	ifa_detaching(&ifa);
}

// The network protocol behind a link header, by its first byte.
KTEST(RtLookup, NetworkProtocolAfterTheLinkHeader)
{
	struct {
		uint8_t first;
		int flag;
		int want_error;
		int want;
	} cases[] = {
		{ 0x45, 0, 0, 2 }, { 0x4f, 1, 0, 2 }, { 0x60, 0, 0, 28 }, { 0x6f, 0, 0, 28 },
		{ 0x81, 0, 0, 7 }, { 0x82, 0, 0, 0 }, { 0x00, 0, 0, 0 }, { 0x45, 2, EINVAL, 0 },
	};
	for (auto &c : cases) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		m->m_len = 20;
		uint8_t *p = mtod(m, uint8_t *);
		memset(p, 0xee, 20);
		p[14] = c.first;
		int proto = -1;
		KT_EXPECT_EQ(get_l3_proto(&m, 14, c.flag, &proto), c.want_error);
		KT_EXPECT_EQ(proto, c.want);
		m_freem(m);
	}
}

// MoFRR requests count what they find, and log it only when asked.
KTEST(RtRequest, MofrrCounters)
{
	setup s = make();
	memset(&mofrr_stats, 0, sizeof(mofrr_stats));
	struct rnh_t *uc = plain_nh(RNH_UNICAST), *iflist = plain_nh(RNH_IFLIST);
	const uint32_t iflist_index = iflist->rnh_index;
	struct rt_req r = route(ip(10, 80, 0, 0), 16, RTT_USER, RNH_DISCARD);
	r.nh_ifl_index = s.unit->ifl_index;
	r.flags = RTF_MOFRR;
	r.rpf_index = 0x7ffff0;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, nullptr, nullptr, nullptr, nullptr), EINVAL);
	r.rpf_index = uc->rnh_index;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, nullptr, nullptr, nullptr, nullptr), EINVAL);
	r.rpf_index = iflist->rnh_index;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_CHANGE, &r, nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(rt_clone_tun_loop_nh_of(out) == iflist);
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_CHANGE, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_DELETE, &r, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(mofrr_stats.rpf_not_found, 1u);
	KT_EXPECT_EQ(mofrr_stats.rpf_bad_type, 1u);
	KT_EXPECT_EQ(mofrr_stats.change_no_old, 1u);
	KT_EXPECT_EQ(mofrr_stats.adds, 1u);
	KT_EXPECT_EQ(mofrr_stats.changes, 1u);
	KT_EXPECT_EQ(mofrr_stats.deletes, 1u);
	KT_EXPECT_TRUE(nhid_lookup_idx(iflist_index) != iflist);
}

// A next hop that no adder holds takes the table's family, or the family
// and unit the message gives (and the route remembers that it had hints).
KTEST(RtRequest, NextHopHints)
{
	setup s = make();
	struct rnh_t *a = plain_nh(RNH_INDR), *b = plain_nh(RNH_INDR);
	rnh_ref_take(a);
	rnh_ref_take(b);
	struct rt_req r = route(ip(10, 90, 0, 0), 16, RTT_USER, RNH_INDR);
	r.nh_index = a->rnh_index;
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(a->rnh_af, 2);
	KT_EXPECT_EQ(out->rt_attr & RTA_NH_HINTS, 0);
	struct rnh_msg_item items[2] = {
		{ RT_OBJ_NH_HINTS, 0, 28, 0, nullptr },
		{ RT_OBJ_NH_HINTS2, 0, s.unit->ifl_index, 0, nullptr },
	};
	struct rnh_msg msg = { 0, 0, 2, items };
	struct rt_req r2 = route(ip(10, 91, 0, 0), 16, RTT_USER, RNH_INDR);
	r2.nh_index = b->rnh_index;
	r2.objects = &msg;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r2, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(b->rnh_af, 28);
	KT_EXPECT_EQ(b->rnh_ifl_index, s.unit->ifl_index);
	KT_EXPECT_TRUE(out->rt_attr & RTA_NH_HINTS);
}

// Only units of the access-concentrator encapsulation mark next hops and
// their 136-bit routes.
KTEST(RtLookup, AccessConcentratorMarks)
{
	setup s = make();
	const uint32_t unit = s.unit->ifl_index;
	KT_EXPECT_EQ(is_lac_nh(unit, 0x8), 0);
	s.unit->ifl_encaps = 63;
	struct {
		uint32_t flags;
		uint16_t plen;
		int nh, rt;
	} cases[] = { { 0x8, 136, 1, 0 }, { 0x800, 136, 0, 1 }, { 0x800, 128, 0, 0 }, { 0x808, 136, 1, 1 },
		{ 0, 136, 0, 0 } };
	for (auto &c : cases) {
		KT_EXPECT_EQ(is_lac_nh(unit, c.flags), c.nh);
		KT_EXPECT_EQ(is_lac_rt(unit, c.flags, c.plen), c.rt);
	}
	KT_EXPECT_EQ(is_lac_nh(unit + 100, 0x8), 0);
}

// A selector is for the family's own next hops: with a gateway to match in
// a table it is refused.
KTEST(RtRequest, SelectorWithGatewayRefused)
{
	setup s = make();
	KT_ASSERT_TRUE(if_route(s, ip(192, 168, 1, 0), 24) != nullptr);
	gwaddr gw(ip(192, 168, 1, 9));
	struct rt_req r = route(ip(10, 95, 0, 0), 16, RTT_USER, RNH_UNICAST);
	r.nh_ifl_index = s.unit->ifl_index;
	r.gateway = gw.b;
	r.selector = 3;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, nullptr, nullptr, nullptr, nullptr), EINVAL);
	KT_EXPECT_TRUE(find(s.t, ip(10, 95, 0, 0), 16) == nullptr);
	r.selector = 0;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

namespace {
// A local family's next-hop procedure: the table next hop of its table.
int local_table_nh(struct iff_t *iff, void *arg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(arg);
	struct rtb *t = rt_table_get(iff->iff_af, iff->iff_rtbid);
	if (a->type != RNH_TABLE || t == nullptr)
		return EINVAL;
	*a->out = t->rtb_table_nh;
	return 0;
}
struct iff_procs_t local_procs;
} // namespace

// A table next hop without an index comes from a local family: the one the
// message's family object names on the named local unit (the route then
// says so), else the request's family on this table's local unit.
KTEST(RtRequest, TableNextHopByFamily)
{
	setup s = make();
	struct rtb *other = new_table("by-family");
	KT_ASSERT_TRUE(other != nullptr);
	struct ifl_t *lu = ifl_local_find(other->rtb_id);
	KT_ASSERT_TRUE(lu != nullptr);
	struct iff_t *liff = iff_find(lu, 2);
	KT_ASSERT_TRUE(liff != nullptr);
	memset(&local_procs, 0, sizeof(local_procs));
	local_procs.slot[IFF_PROC_NHREQUEST] = local_table_nh;
	liff->iff_procs = &local_procs;

	struct rnh_msg_item af = { RT_OBJ_TABLE_AF, 0, 2, 0, nullptr };
	struct rnh_msg msg = { 0, 0, 1, &af };
	struct rt_req r = route(ip(10, 96, 0, 0), 16, RTT_USER, RNH_TABLE);
	r.nh_ifl_index = lu->ifl_index;
	r.objects = &msg;
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(rnh_table_target(out->rt_nh) == other);
	KT_EXPECT_TRUE(out->rt_attr & RTA_TABLE_BY_AF);
	// The named unit must be a local one; a family it lacks gives ENOENT.
	r.nh_ifl_index = s.unit->ifl_index;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), ENOENT);
	af.value = 28;
	r.nh_ifl_index = lu->ifl_index;
	KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), ENOENT);
	// By the request's family on the table's own local unit: into itself.
	struct rt_req self = route(ip(10, 97, 0, 0), 16, RTT_USER, RNH_TABLE);
	self.table_af = 2;
	KT_EXPECT_EQ(rt_request(other, RT_OP_ADD, &self, nullptr, &out, nullptr, nullptr, nullptr), EINVAL);
	liff->iff_procs = nullptr;
}

// A container next hop is the one of the gateway's host route in the
// unit's table; the gateway must be there and of the table's family.
KTEST(RtRequest, ContainerNextHopByGateway)
{
	setup s = make();
	struct rnh_t *cont = plain_nh(RNH_CONTAINER);
	KT_ASSERT_TRUE(add(s.t, ip(192, 168, 5, 5), 32, cont) != nullptr);
	gwaddr gw(ip(192, 168, 5, 5)), other(ip(192, 168, 5, 6));
	struct rt_req r = route(ip(10, 98, 0, 0), 16, RTT_USER, RNH_CONTAINER);
	r.nh_ifl_index = s.unit->ifl_index;
	r.gateway = gw.b;
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(rt_request(s.t, RT_OP_ADD, &r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(out->rt_nh == cont);
	struct {
		const uint8_t *gw;
		uint8_t family;
		int want;
	} cases[] = { { nullptr, 2, EINVAL }, { gw.b, 28, EINVAL }, { other.b, 2, ENOENT } };
	for (auto &c : cases) {
		uint8_t g[8];
		if (c.gw) {
			memcpy(g, c.gw, sizeof(g));
			g[1] = c.family;
		}
		struct rt_req x = route(ip(10, 99, 0, 0), 16, RTT_USER, RNH_CONTAINER);
		x.nh_ifl_index = s.unit->ifl_index;
		x.gateway = c.gw ? g : nullptr;
		KT_EXPECT_EQ(rt_request(s.t, RT_OP_ADD, &x, nullptr, nullptr, nullptr, nullptr, nullptr), c.want);
	}
	KT_EXPECT_TRUE(find(s.t, ip(10, 99, 0, 0), 16) == nullptr);
}

// A replica makes a gateway's next hop only under the index the master
// gave: without one the request is refused and the family is not asked
// (it would have to number a public next hop itself).
KTEST(RtRequest, AReplicaRefusesAGatewayNextHopWithoutTheMastersIndex)
{
	setup s = make();
	KT_ASSERT_TRUE(if_route(s, ip(192, 168, 1, 0), 24) != nullptr);
	gwaddr gw(ip(192, 168, 1, 9));
	struct rnh_t *nh = nullptr;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	int error = rt_nhfind(s.t, s.unit->ifl_index, gw.b, 0, 0, &nh);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(error, EINVAL);
	KT_EXPECT_TRUE(nh == nullptr);
	KT_EXPECT_EQ(F.nresolved, 0);
	// On the master the family numbers it.
	KT_ASSERT_EQ(rt_nhfind(s.t, s.unit->ifl_index, gw.b, 0, 0, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_NE(nh->rnh_index, 0u);
}
