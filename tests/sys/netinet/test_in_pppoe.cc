// The inet and inet6 families of PPPoE sessions through the PPPoE
// device's family hook: the record (down on a master until the PPP
// support opens it), the unnumbered next hop and the requests either
// family refuses, the rewrite kinds, a new session header reported
// through every next hop of the family, and host output of both families
// behind the session's headers.
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/media/pppoe_fixture.h"

namespace {

using namespace pppoe_fixture;

const uint8_t SESSION_HDR[18] = { 0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0x64, 0x11, 0x00, 0x12, 0x34 };

struct rnh_t *request(struct iff_t *f, uint8_t type, uint16_t flags, int *err)
{
	struct rnh_t *nh = reinterpret_cast<struct rnh_t *>(1);
	struct rt_iff_nhreq_args q = {};
	q.type = type;
	q.nh_flags = flags;
	q.out = &nh;
	*err = iffp_slot(f, IFFP_NHREQUEST)(f, &q, 0);
	return nh;
}

// The next hops a selective change reported.
struct rnh_t *reported[8];
int nreported;
int count_change(struct rnh_t *nh, uint32_t, int)
{
	if (nreported < 8)
		reported[nreported] = nh;
	nreported++;
	return 0;
}

// len bytes of an IPv4 (203.0.113.9 to 198.51.100.7) or IPv6 packet.
struct mbuf *packet(bool v6, int len)
{
	static uint8_t b[256];
	memset(b, 0, sizeof(b));
	if (v6) {
		b[0] = 0x60;
		be16enc(b + 4, (uint16_t)(len - 40));
		b[6] = 59;
		b[7] = 64;
		b[8] = 0x20;
		b[9] = 0x01;
		b[10] = 0x0d;
		b[11] = 0xb8;
		memcpy(b + 24, b + 8, 4);
		b[23] = 1;
		b[39] = 2;
	} else {
		b[0] = 0x45;
		be16enc(b + 2, (uint16_t)len);
		b[8] = 64;
		b[9] = 17;
		be32enc(b + 12, 0xcb007109);
		be32enc(b + 16, 0xc6336407);
		be16enc(b + 10, in_cksum_buf(b, 20));
	}
	return m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
}

} // namespace

// Each family's table and number; a master's new family waits down; an
// unknown operation is refused; a delete closes the family's protocol.
KTEST(InPppoe, FamilyRecords)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
		struct iff_t *f = w.family(af);
		KT_ASSERT_TRUE(f != nullptr);
		KT_EXPECT_EQ(f->iff_af, af);
		KT_EXPECT_TRUE(f->iff_procs == (af == 2 ? &in_pppoe_procs : &in6_pppoe_procs));
		KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);
		KT_EXPECT_TRUE(iffp_slot(f, IFFP_NHRESOLVE) == nullptr || af == 2);
		int e = 0;
		KT_EXPECT_TRUE(w.family(af, 7, f, 0, 0, -1, &e) == nullptr);
		KT_EXPECT_EQ(e, EOPNOTSUPP);
		KT_EXPECT_TRUE(iff_find(w.unit, af) == f);
	}
	// A delete closes the family's protocol: a new family starts closed.
	w.establish(0x1234, false, true);
	for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
		int e = -1;
		(void)w.family(af, IFR_DELETE, iff_find(w.unit, af), 0, 0, -1, &e);
		KT_EXPECT_EQ(e, 0);
		KT_EXPECT_TRUE(iff_find(w.unit, af) == nullptr);
	}
	KT_EXPECT_EQ(w.unit->ifl_uppp->ncp_inet, 0);
	KT_EXPECT_EQ(w.unit->ifl_uppp->ncp_inet6, 0);
}

// IPv4 answers a request of another type with no next hop, IPv6 refuses
// it; both refuse the flag byte; the first unicast request makes the one
// unnumbered next hop every later request shares.
KTEST(InPppoe, UnnumberedNextHop)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	static const struct {
		uint8_t af, type;
		uint16_t flags;
		int want;
		bool made;
	} cases[] = {
		{ 2, RNH_RECEIVE, 0, 0, false },
		{ 28, RNH_RECEIVE, 0, EPFNOSUPPORT, false },
		{ 2, RNH_UNICAST, 1, EINVAL, false },
		{ 28, RNH_UNICAST, 1, EINVAL, false },
		{ 2, RNH_RECEIVE, 1, EINVAL, false },
		{ 2, RNH_UNICAST, 0, 0, true },
		{ 28, RNH_UNICAST, 0, 0, true },
	};
	for (const auto &c : cases) {
		struct iff_t *f = iff_find(w.unit, c.af) != nullptr ? iff_find(w.unit, c.af) : w.family(c.af);
		KT_ASSERT_TRUE(f != nullptr);
		int e = -1;
		struct rnh_t *nh = request(f, c.type, c.flags, &e);
		KT_EXPECT_EQ(e, c.want);
		if (!c.made) {
			KT_EXPECT_TRUE(nh == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
		KT_EXPECT_TRUE(nh->rnh_iff == f);
		KT_EXPECT_TRUE(nh->rnh_output == (c.af == 2 ? in_pppoe_rnhoutput : in6_pppoe_rnhoutput));
		KT_EXPECT_TRUE(request(f, RNH_UNICAST, 0, &e) == nh);
		KT_EXPECT_EQ(e, 0);
	}
}

// Kinds 0 and 2 answer the session header with the family's protocol;
// kind 3 logs and answers nothing; a next hop of another type nothing.
KTEST(InPppoe, RewriteKinds)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	w.establish(0x1234);
	for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
		struct iff_t *f = w.family(af);
		KT_ASSERT_TRUE(f != nullptr);
		int e = 0;
		struct rnh_t *nh = request(f, RNH_UNICAST, 0, &e);
		KT_ASSERT_TRUE(nh != nullptr);
		uint8_t buf[64];
		struct iff_rewrite_args a = { nh, buf, sizeof(buf) };
		iff_proc_t rw = iffp_slot(f, IFFP_GETREWRITE);
		for (uint32_t kind : { 0u, 2u }) {
			memset(buf, 0, sizeof(buf));
			KT_ASSERT_EQ(rw(f, &a, kind), 22);
			KT_EXPECT_EQ(memcmp(buf, SESSION_HDR, 18), 0);
			KT_EXPECT_EQ(be16dec(buf + 20), af == 2 ? 0x0021 : 0x0057);
		}
		KT_EXPECT_EQ(rw(f, &a, 1), 0);
		memset(buf, 0xee, sizeof(buf));
		KT_EXPECT_EQ(rw(f, &a, 3), 0);
		KT_EXPECT_EQ(buf[0], 0);
		KT_EXPECT_TRUE(w.logged(af == 2 ? "in_pppoe_getrewrite IFFP_GETREPLICATION not implemented!"
		                                : "in6_pppoe_getrewrite IFFP_GETREPLICATION not implemented!"));
		const uint8_t saved = nh->rnh_type;
		nh->rnh_type = RNH_RECEIVE;
		KT_EXPECT_EQ(rw(f, &a, 0), 0);
		nh->rnh_type = saved;
	}
}

// A unit change with bit 0x2 (a new session header) reports the family's
// unnumbered next hop to the ifstate clients; other bits report nothing.
// A unit change request carrying the session item reaches every family.
KTEST(InPppoe, NewSessionHeaderReportsTheNextHops)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	struct iff_t *in = w.family(2), *in6 = w.family(28);
	KT_ASSERT_TRUE(in != nullptr && in6 != nullptr);
	int e = 0;
	struct rnh_t *nh4 = request(in, RNH_UNICAST, 0, &e), *nh6 = request(in6, RNH_UNICAST, 0, &e);
	KT_ASSERT_TRUE(nh4 != nullptr && nh6 != nullptr);
	w.establish(0x1234);
	auto saved = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = count_change;
	nreported = 0;
	KT_EXPECT_EQ(iffp_slot(in, IFFP_IFCHANGE)(in, nullptr, 0x8), 0);
	KT_EXPECT_EQ(nreported, 0);
	KT_EXPECT_EQ(iffp_slot(in, IFFP_IFCHANGE)(in, nullptr, 0x2), 0);
	KT_EXPECT_EQ(iffp_slot(in6, IFFP_IFCHANGE)(in6, nullptr, 0x2), 0);
	KT_EXPECT_EQ(nreported, 2);
	KT_EXPECT_TRUE(reported[0] == nh4 && reported[1] == nh6);
	nreported = 0;
	pppoe_fam_rewrite_changed(w.unit);
	KT_EXPECT_EQ(nreported, 2);
	rnh_rts_hooks.ifstate_change = saved;
}

// Host output: down (ENETDOWN) until the down bit clears and the
// family's protocol is open, ENOBUFS while the device has no buffers;
// then one frame out of the Ethernet unit
// behind the session header with the family's protocol and the PPPoE
// length; the multicast output the same.
KTEST(InPppoe, HostOutputBehindTheSession)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
		const bool v6 = af == 28;
		struct iff_t *f = w.family(af);
		KT_ASSERT_TRUE(f != nullptr);
		int e = 0;
		struct rnh_t *nh = request(f, RNH_UNICAST, 0, &e);
		KT_ASSERT_TRUE(nh != nullptr);
		w.establish(0x1234, false, true);
		W.nframes = 0;
		KT_EXPECT_EQ(nh->rnh_output(nh, packet(v6, 60), 0), ENETDOWN);
		f->iff_flags &= ~0x4ull;
		w.unit->ifl_uppp->ncp_inet6 = 0;
		if (v6)
			KT_EXPECT_EQ(nh->rnh_output(nh, packet(v6, 60), 0), ENETDOWN);
		w.unit->ifl_uppp->ncp_inet6 = UPPP_STATE_OPENED;
		KT_EXPECT_EQ(W.nframes, 0);
		// a device out of buffers refuses before anything is built
		w.pp->ifd_flags |= 0x200;
		KT_EXPECT_EQ(nh->rnh_output(nh, packet(v6, 60), 0), ENOBUFS);
		w.pp->ifd_flags &= ~0x200u;
		KT_ASSERT_EQ(nh->rnh_output(nh, packet(v6, 60), 0), 0);
		struct iffp_moutput_args m = { packet(v6, 80), nullptr };
		KT_ASSERT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &m, 0), 0);
		KT_ASSERT_EQ(W.nframes, 2);
		for (int i = 0; i < 2; i++) {
			const frame &fr = W.frames[i];
			const int len = i == 0 ? 60 : 80;
			KT_ASSERT_EQ(fr.len, 22 + len);
			KT_EXPECT_EQ(memcmp(fr.b, SESSION_HDR, 18), 0);
			KT_EXPECT_EQ(be16dec(fr.b + 18), 2 + len);
			KT_EXPECT_EQ(be16dec(fr.b + 20), v6 ? 0x0057 : 0x0021);
		}
	}
}
