// The output of a VPLS family's next hop: out of its unit, not while the
// unit cannot send. VPLS flooding to the members of a bridge domain: nothing back to the
// member a frame came in on, the VLAN tags fitted to each member (a tag
// added for a one-tag member, removed for an untagged one, a second one in
// front of an 802.1ad tag), nothing to a member that cannot send; and the
// link header of VPLS OAM packets.
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

constexpr uint32_t UNIT_DOWN = 0x2;

const uint8_t dst[6] = { 0x02, 0xbb, 0, 0, 0, 9 }, src[6] = { 0x02, 0xcc, 0, 0, 0, 1 };

// A member of kind 1 for port i.
ifbd_t member(int i, struct bridge_domain *bd, uint8_t kind = 1)
{
	ifbd_t b = {};
	uint32_t idx = W.p[i].unit->ifl_index;
	memcpy(b.ifbd_key.index, &idx, 4);
	b.ifbd_key.kind = kind;
	b.ifbd_bd = bd;
	return b;
}

// Port i's unit carries n VLAN tags, its outer one vid.
struct ether_vtag vtags[PORTS];
void tag_unit(int i, uint16_t n, uint16_t vid)
{
	memset(&vtags[i], 0, sizeof(vtags[i]));
	be16enc(vtags[i].tag_count, n);
	be16enc(vtags[i].outer_vid, vid);
	W.p[i].unit->ifl_vtag = reinterpret_cast<uint8_t *>(&vtags[i]);
}

// What port i sent last: its TPID and tag at 12 and 14, the word at 16.
struct seen {
	uint16_t w12, w14, w16;
	int len;
};
seen last(int i)
{
	seen s = {};
	if (W.p[i].nsent == 0)
		return s;
	struct mbuf *m = W.p[i].sent[W.p[i].nsent - 1];
	uint8_t b[18] = {};
	m_copydata(m, 0, 18, b);
	s = { be16dec(b + 12), be16dec(b + 14), be16dec(b + 16), m->m_pkthdr.len };
	return s;
}

struct mbuf *in_on(int i, struct mbuf *m)
{
	m->m_pkthdr.rcvidx = W.p[i].unit->ifl_index;
	return m;
}

} // namespace

KTEST(VplsFlood, EachMemberGetsItsCopyWithItsOwnTags)
{
	make_ports();
	mtx_lock(&Giant);
	struct bridge_domain bd = {};
	tag_unit(1, 1, 200);
	tag_unit(3, 2, 300);
	ifbd_t m0 = member(0, &bd), m1 = member(1, &bd), m2 = member(2, &bd), m3 = member(3, &bd);

	// Untagged in on port 0: not back to it; port 1 gains its tag, port 2
	// (no VLAN data) and port 3 (two tags) send it as it is.
	struct mbuf *f = in_on(0, frame(dst, src, 0, 0));
	ifbd_t *all[] = { &m0, &m1, &m2, &m3 };
	for (ifbd_t *b : all)
		KT_EXPECT_EQ(bridge_broadcast(b, f), 0);
	KT_EXPECT_EQ(W.p[0].nsent, 0);
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(last(1).w12, 0x8100);
	KT_EXPECT_EQ(last(1).w14, 200);
	KT_EXPECT_EQ(last(1).w16, 0x0800);
	KT_EXPECT_EQ(last(1).len, 68);
	KT_EXPECT_EQ(last(2).w12, 0x0800);
	KT_EXPECT_EQ(last(2).len, 64);
	KT_EXPECT_EQ(last(3).w12, 0x0800);
	m_freem(f);
	clear();

	// Tagged 0x8100 in on port 1: the untagged member gets it without the
	// tag, its ethertype kept; the one-tag member of port 1 is skipped.
	f = in_on(1, frame(dst, src, 0x8100, 200));
	KT_EXPECT_EQ(bridge_broadcast(&m1, f), 0);
	KT_EXPECT_EQ(bridge_broadcast(&m2, f), 0);
	KT_EXPECT_EQ(W.p[1].nsent, 0);
	KT_EXPECT_EQ(last(2).w12, 0x0800);
	KT_EXPECT_EQ(last(2).len, 60);
	m_freem(f);
	clear();

	// 802.1ad-tagged: a one-tag member puts its 0x8100 tag in front.
	f = in_on(2, frame(dst, src, 0x88a8, 7));
	KT_EXPECT_EQ(bridge_broadcast(&m1, f), 0);
	KT_EXPECT_EQ(last(1).w12, 0x8100);
	KT_EXPECT_EQ(last(1).w14, 200);
	KT_EXPECT_EQ(last(1).w16, 0x88a8);
	m_freem(f);
	clear();

	// The bridge domain leaves tags to the ports (flag 0x100): nobody adds
	// or removes one. A member of another kind, or on a port that is down,
	// gets nothing (the port counts its drop).
	bd.bd_cfg_flags = BD_CFG_NO_VTAG;
	f = in_on(0, frame(dst, src, 0, 0));
	KT_EXPECT_EQ(bridge_broadcast(&m1, f), 0);
	KT_EXPECT_EQ(last(1).w12, 0x0800);
	ifbd_t other = member(2, &bd, 3);
	KT_EXPECT_EQ(bridge_broadcast(&other, f), 0);
	KT_EXPECT_EQ(W.p[2].nsent, 0);
	uint64_t drops = W.p[2].ed.ed_odrops;
	W.p[2].unit->ifl_flags |= UNIT_DOWN;
	KT_EXPECT_EQ(bridge_broadcast(&m2, f), 0);
	KT_EXPECT_EQ(W.p[2].nsent, 0);
	KT_EXPECT_EQ(W.p[2].ed.ed_odrops, drops + 1);
	W.p[2].unit->ifl_flags &= ~UNIT_DOWN;
	m_freem(f);
	clear();
	for (int i = 0; i < PORTS; i++)
		W.p[i].unit->ifl_vtag = nullptr;
	mtx_unlock(&Giant);
}

KTEST(VplsFlood, OamHeadersCarryTheDomainsTags)
{
	struct bridge_domain bd = {};
	bd.bd_vtag.bv_tpid = 0x88a8;
	bd.bd_vtag.bv_outer = 100;
	bd.bd_vtag.bv_inner = 7;
	uint8_t h[22];
	struct {
		int kind, len;
		uint16_t words[5];
	} cases[] = {
		{ 0, 14, { 0x0800 } },
		{ 1, 18, { 0x88a8, 100, 0x0800 } },
		{ 2, 22, { 0x88a8, 100, 0x8100, 7, 0x0800 } },
	};
	for (const auto &c : cases) {
		memset(h, 0, sizeof(h));
		KT_EXPECT_EQ(vpls_oam_build_header(h, &bd, dst, c.kind), c.len);
		KT_EXPECT_EQ(memcmp(h, dst, 6), 0);
		KT_EXPECT_EQ(memcmp(h + 6, lacp_system_mac, 6), 0);
		for (int w = 0; 12 + 2 * w < c.len; w++)
			KT_EXPECT_EQ(be16dec(h + 12 + 2 * w), c.words[w]);
	}
	KT_EXPECT_EQ(vpls_oam_build_header(h, &bd, dst, 3), 0);
}

// The family's next-hop slot: one plain next hop (kind 2, flag 0x8) for
// every plain request; a tagged request replaces it with one carrying the
// tag, and an equal tag gets that one back; other kinds are refused.
KTEST(VplsFlood, TheFamilysNextHopSlotKeepsOneNextHopPerOutput)
{
	make_ports();
	mtx_lock(&Giant);
	constexpr uint16_t TID = 15;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-slot", 0), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(W.p[1].unit, TID, &f), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, TID);
	iff_proc_t slot = f->iff_procs->slot[IFFP_NHREQUEST];
	KT_ASSERT_TRUE(slot != nullptr);
	auto ask = [&](uint8_t type, uint8_t kind, const uint8_t *tag, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = { rtb, type, 0, 0, nullptr, 0, W.p[1].unit->ifl_index, kind, nullptr, tag, out };
		return slot(f, &a, 0);
	};
	struct rnh_t *nh = nullptr, *again = nullptr;
	struct {
		uint8_t type, kind;
	} refused[] = { { RNH_DISCARD, 0 }, { RNH_HOLD, 0 }, { RNH_UNICAST, 1 }, { RNH_UNICAST, 6 } };
	for (const auto &c : refused)
		KT_EXPECT_EQ(ask(c.type, c.kind, nullptr, &nh), EINVAL);
	KT_ASSERT_EQ(ask(RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh == f->iff_nh);
	KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(nh->rnh_flags & 0x8, 0x8);
	KT_EXPECT_TRUE(nh->rnh_output == vpls_ether_output);
	KT_EXPECT_EQ(ask(RNH_UNICAST, 7, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == nh);
	struct rnh_t *learnt = nullptr;
	KT_EXPECT_EQ(vpls_iff_nhrequest(f, &learnt, nullptr), 0);
	KT_EXPECT_TRUE(learnt == nh);
	// a label tag of one label: the next hop carries it and drops the label entry on output
	uint8_t label[8] = { 0, 0x01, 0x2c, 0xff };
	uint8_t tag[RNH_TAG_SIZE] = {};
	tag[RNH_TAG_OP] = 2;
	tag[RNH_TAG_COUNTS] = 1;
	le32enc(tag + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)label);
	uint32_t plain_index = nh->rnh_index;
	struct rnh_t *tagged = nullptr;
	KT_ASSERT_EQ(ask(RNH_UNICAST, 0, tag, &tagged), 0);
	// the plain one is let go first, so the new one may take its memory
	KT_ASSERT_TRUE(tagged != nullptr && tagged == f->iff_nh);
	KT_EXPECT_TRUE(tagged->rnh_output == vpls_ether_tag_output);
	KT_EXPECT_EQ(rnh_compare_tag(tagged, tag), 0);
	void *at = nhid_lookup_idx(plain_index);
	KT_EXPECT_TRUE(at == nullptr || at == static_cast<void *>(tagged) || (tagged != nh && (nh->rnh_flags & 0x2) != 0));
	KT_EXPECT_EQ(ask(RNH_UNICAST, 0, tag, &again), 0);
	KT_EXPECT_TRUE(again == tagged);
	KT_EXPECT_EQ(tagged->rnh_output(tagged, frame(dst, src, 0, 0, 0x0800, 68), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[1].sent[0]->m_pkthdr.len, 64);
	clear();
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(W.p[1].unit, f, IF_OP_DELETE, nullptr, &gone), 0);
	mtx_unlock(&Giant);
}

KTEST(VplsFlood, AFamilysNextHopSendsOutOfItsUnitWhileItCan)
{
	make_ports();
	mtx_lock(&Giant);
	constexpr uint16_t TID = 14;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-out", 0), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(W.p[1].unit, TID, &f), 0);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(vpls_iff_nhrequest(f, &nh, nullptr), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh->rnh_output != nullptr);
	KT_EXPECT_EQ(nh->rnh_output(nh, frame(dst, src, 0, 0), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[1].sent[0]->m_pkthdr.fwdidx, W.p[1].unit->ifl_index);
	// the label entry of a tagged next hop goes first
	struct mbuf *lab = frame(dst, src, 0, 0, 0x0800, 68);
	KT_EXPECT_EQ(vpls_ether_tag_output(nh, lab, RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.p[1].nsent, 2);
	KT_EXPECT_EQ(W.p[1].sent[1]->m_pkthdr.len, 64);
	W.p[1].unit->ifl_flags |= UNIT_DOWN;
	KT_EXPECT_EQ(nh->rnh_output(nh, frame(dst, src, 0, 0), RNH_OUT_LOCAL), ENETDOWN);
	KT_EXPECT_EQ(W.p[1].nsent, 2);
	W.p[1].unit->ifl_flags &= ~UNIT_DOWN;
	clear();
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(W.p[1].unit, f, IF_OP_DELETE, nullptr, &gone), 0);
	mtx_unlock(&Giant);
}
