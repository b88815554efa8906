// The MPLS family on PPPoE session units, through the PPPoE device's own
// family hook: its record, flags and MTU, its information item, the
// session rewrite it keeps with the MPLS protocol, label next hops over the
// session's inet next hop and the frames they send out of the underlying
// Ethernet unit, and labelled session frames handed to label input.
#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettag/tag.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/net/media/pppoe_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

using namespace arptest;
using namespace pppoe_fixture;

// The session's Ethernet and PPPoE headers for session 0x1234.
const uint8_t SESSION_HDR[20] = { 0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0x64, 0x11, 0x00, 0x12, 0x34,
	0, 0 };

// An IPv4 packet of len bytes from 203.0.113.9 to 198.51.100.7.
struct mbuf *v4_packet(int len)
{
	static uint8_t b[256];
	memset(b, 0, sizeof(b));
	b[0] = 0x45;
	be16enc(b + 2, (uint16_t)len);
	b[8] = 64;
	b[9] = 1;
	be32enc(b + 12, 0xcb007109);
	be32enc(b + 16, 0xc6336407);
	be16enc(b + 10, in_cksum_buf(b, 20));
	return m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
}

} // namespace

// The family record: the PPPoE table, family 37, the kernel's down bit on
// a master, and the session's MTU less the labels' room (unless an MTU is
// configured); a change of item 293 alone is announced; other ops refused.
KTEST(TagPppoe, FamilyRecordAndMtu)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	const struct {
		uint32_t mtu;
		uint64_t flags;
		int labels;
		uint32_t want_mtu, want_labels;
	} cases[] = {
		{ 0, 0, -1, 1500 - 22 - 12, 3 },           // the session's room less three labels
		{ 0, 0, 5, 1500 - 22 - 20, 5 },
		{ 1400, TAG_IFF_F_MTU_SET, -1, 1400, 3 },  // configured: as asked
		{ 1490, TAG_IFF_F_MTU_SET, -1, 1478, 3 },  // capped at the session's room
	};
	for (const auto &c : cases) {
		int e = -1;
		struct iff_t *f = w.family(37, IFR_ADD, nullptr, c.mtu, c.flags, c.labels, &e);
		KT_ASSERT_EQ(e, 0);
		KT_ASSERT_TRUE(f != nullptr);
		KT_EXPECT_TRUE(f->iff_procs == &tag_pppoe_procs);
		KT_EXPECT_EQ(f->iff_af, 37);
		KT_EXPECT_EQ(f->iff_mtu, c.want_mtu);
		KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);
		KT_EXPECT_EQ(iff_tag_get_max_labels(f), c.want_labels);
		KT_EXPECT_TRUE(iff_find(w.unit, 37) == f);
		KT_EXPECT_EQ(pppoe_iffconfig(w.pp, f, IFR_DELETE, nullptr), 0);
		KT_EXPECT_TRUE(iff_find(w.unit, 37) == nullptr);
	}

	struct iff_t *f = w.family(37);
	KT_ASSERT_TRUE(f != nullptr);
	int e = -1;
	KT_EXPECT_TRUE(w.family(37, IFR_CHANGE, f, 0, 0, 3, &e) == f);
	KT_EXPECT_EQ(e, 0);
	KT_EXPECT_TRUE(w.family(37, IFR_CHANGE, f, 0, 0, 4, &e) == f);
	KT_EXPECT_EQ(e, 0);
	KT_EXPECT_EQ(iff_tag_get_max_labels(f), 4u);
	KT_EXPECT_EQ(f->iff_mtu, 1500u - 22 - 16);
	KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);   // the kernel's bit kept
	KT_EXPECT_TRUE(w.family(37, 9, f, 0, 0, -1, &e) == nullptr);
	KT_EXPECT_EQ(e, EOPNOTSUPP);
}

// A configured MTU above what PPPoE frames carry is refused on add (and
// logged), and nothing is left on the unit.
KTEST(TagPppoe, MtuRefusedLeavesNothing)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	w.pp->ifd_media.ifm_mtu = 9000;
	struct ifd_t *phy = W.dev;
	phy->ifd_media.ifm_mtu = 0;   // no device room to cap at
	int e = 0;
	KT_EXPECT_TRUE(w.family(37, IFR_ADD, nullptr, 70000, TAG_IFF_F_MTU_SET, -1, &e) == nullptr);
	KT_EXPECT_EQ(e, E2BIG);
	KT_EXPECT_TRUE(iff_find(w.unit, 37) == nullptr);
	KT_EXPECT_TRUE(w.logged("tag_pppoe_iffconfig: Check MTU failed 7"));
}

// Item 293 in the family's information, not in a delete's nor in a reply
// of another kind.
KTEST(TagPppoe, InformationItem)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	struct iff_t *f = w.family(37, IFR_ADD, nullptr, 0, 0, 2);
	KT_ASSERT_TRUE(f != nullptr);
	kt_info_reply r;
	struct iff_info_builder b = r.builder();
	KT_EXPECT_EQ(w.pp->ifd_iffinfo(IFR_ADD, f, &b), 0);
	const rts_msg_info_rec *it = r.find(293);
	KT_ASSERT_TRUE(it != nullptr);
	KT_EXPECT_EQ(it->u.if_mpls_max_labels_info.max_labels, 2);
	kt_info_reply d;
	struct iff_info_builder db = d.builder();
	KT_EXPECT_EQ(w.pp->ifd_iffinfo(IFR_DELETE, f, &db), 0);
	KT_EXPECT_EQ(d.n, 0u);
	db.kind = 1;
	KT_EXPECT_EQ(w.pp->ifd_iffinfo(IFR_ADD, f, &db), 0);
	KT_EXPECT_EQ(d.n, 0u);
	KT_EXPECT_EQ(tag_pppoe_iffinfo(IFR_ADD, nullptr, &b), 0);
}

// The rewrite the family keeps: empty before discovery, the session's
// headers with protocol 0x0281 once the session's addressing is told
// (change bit 0x2); handed to the engines for kinds 0 and 2 only.
KTEST(TagPppoe, RewriteFollowsTheSession)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	struct iff_t *in = w.family(2);
	struct iff_t *f = w.family(37);
	KT_ASSERT_TRUE(in != nullptr && f != nullptr);
	KT_EXPECT_EQ(tag_pppoe_media_of(f)->rewrite[40], 0);
	w.establish(0x1234);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, nullptr, 0x8), 0);
	KT_EXPECT_EQ(tag_pppoe_media_of(f)->rewrite[40], 0);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, nullptr, 0x2), 0);
	const uint8_t *rw = tag_pppoe_media_of(f)->rewrite;
	KT_ASSERT_EQ(rw[40], 22);
	KT_EXPECT_EQ(memcmp(rw, SESSION_HDR, 20), 0);
	KT_EXPECT_EQ(rw[20], 0x02);
	KT_EXPECT_EQ(rw[21], 0x81);

	struct rnh_t *ip = nullptr;
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.out = &ip;
	KT_ASSERT_EQ(iffp_slot(in, IFFP_NHREQUEST)(in, &q, 0), 0);
	uint8_t buf[64] = {};
	struct iff_rewrite_args a = { ip, buf, sizeof(buf) };
	for (uint32_t kind : { 0u, 2u }) {
		memset(buf, 0, sizeof(buf));
		KT_EXPECT_EQ(tag_pppoe_getrewrite(f, &a, kind), 22);
		KT_EXPECT_EQ(memcmp(buf, rw, 22), 0);
	}
	KT_EXPECT_EQ(tag_pppoe_getrewrite(f, &a, 1), 0);
	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(tag_pppoe_getrewrite(f, &a, 3), 0);
	KT_EXPECT_EQ(buf[0], 0);
	KT_EXPECT_TRUE(w.logged("tag_pppoe_getrewrite IFFP_GETREPLICATION not implemented!"));
}

// A label request on the inet family's next hop makes one label next hop
// per key over it (slot 2 of either family reaches it; the resolver keeps
// the gateway, refusing other lengths); its packets leave out of the
// Ethernet unit behind the session's headers with protocol 0x0281 and the
// PPPoE length set, only while MPLSCP is open.
KTEST(TagPppoe, LabelledFramesLeaveBehindTheSession)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	struct iff_t *in = w.family(2);
	struct iff_t *f = w.family(37);
	KT_ASSERT_TRUE(in != nullptr && f != nullptr);
	w.establish(0x1234);
	KT_ASSERT_EQ(tag_pppoe_ifchange(f, nullptr, 0x2), 0);
	f->iff_flags &= ~0x4ull;
	uint8_t *tag = tagtest::request(TAG_OUTPUT_PUSH1, { { 1000 } });
	struct rnh_t *l = nullptr, *l2 = nullptr, *ip = nullptr;
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.tag = tag;
	q.out = &l;
	KT_ASSERT_EQ(iffp_slot(in, IFFP_NHREQUEST)(in, &q, 0), 0);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_TRUE(rnh_has_valid_tag(l));
	KT_EXPECT_TRUE(l->rnh_output == tag_output);
	q.out = &l2;
	KT_ASSERT_EQ(iffp_slot(in, IFFP_NHREQUEST)(in, &q, 0), 0);
	KT_EXPECT_TRUE(l2 == l);
	q.tag = nullptr;
	q.out = &ip;
	KT_ASSERT_EQ(iffp_slot(in, IFFP_NHREQUEST)(in, &q, 0), 0);
	struct rnh_t *r = nullptr;
	const uint8_t gw[4] = { 192, 0, 2, 9 };
	uint8_t *tag2 = tagtest::request(TAG_OUTPUT_PUSH1, { { 1001 } });
	struct rt_iff_resolve_args ra = { nullptr, ip, 24, gw, &r, tag2, 0 };
	KT_EXPECT_EQ(tag_pppoe_nhresolve(f, &ra, 0), EINVAL);
	ra.plen = 32;
	KT_EXPECT_EQ(tag_pppoe_nhresolve(f, &ra, 0), 0);
	KT_ASSERT_TRUE(r != nullptr && r != l && rnh_has_valid_tag(r));
	const uint8_t sin[8] = { 16, 2, 0, 0, 192, 0, 2, 9 };
	KT_ASSERT_TRUE(r->rnh_addr != nullptr);
	KT_EXPECT_EQ(memcmp(r->rnh_addr, sin, 8), 0);

	W.nframes = 0;
	KT_ASSERT_EQ(l->rnh_output(l, v4_packet(60), 0), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &fr = W.frames[0];
	KT_ASSERT_EQ(fr.len, 22 + 4 + 60);
	KT_EXPECT_EQ(memcmp(fr.b, SESSION_HDR, 18), 0);
	KT_EXPECT_EQ(be16dec(fr.b + 18), 2 + 4 + 60);   // the PPP frame behind the PPPoE header
	KT_EXPECT_EQ(be16dec(fr.b + 20), 0x0281);
	KT_EXPECT_EQ(be32dec(fr.b + 22) >> 12, 1000u);
	KT_EXPECT_EQ(pppoe_ifl_of(w.unit)->sess->opackets, 1u);

	// MPLSCP closed: nothing leaves.
	w.unit->ifl_uppp->ncp_mpls = 0;
	KT_EXPECT_EQ(l->rnh_output(l, v4_packet(60), 0), ENETDOWN);
	KT_EXPECT_EQ(W.nframes, 1);
	free(tag, M_TEMP);
	free(tag2, M_TEMP);
}

// A labelled session frame reaches label input once MPLSCP is open and
// the family is there; before, it is not taken as data.
KTEST(TagPppoe, LabelledSessionFramesToLabelInput)
{
	pppoe_session_world w;
	KT_ASSERT_TRUE(w.unit != nullptr);
	struct iff_t *f = w.family(37);
	KT_ASSERT_TRUE(f != nullptr);
	w.establish(0x1234, false);
	const uint32_t before = tagstat[TAGS_RCVD];
	auto frame_of = [] {
		uint8_t b[2 + 4 + 20] = { 0x02, 0x81, 0x00, 0x3e, 0x81, 0x40 };
		return m_devget(reinterpret_cast<char *>(b), (int)sizeof(b), 0, 0, nullptr);
	};
	pppoe_sppp_deliver(w.unit, frame_of());
	KT_EXPECT_EQ(tagstat[TAGS_RCVD], before);
	w.unit->ifl_uppp->ncp_mpls = UPPP_STATE_OPENED;
	pppoe_sppp_deliver(w.unit, frame_of());
	KT_EXPECT_EQ(tagstat[TAGS_RCVD], before + 1);
}
