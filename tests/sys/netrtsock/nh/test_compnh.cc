// Composite next hops through the routing socket (message type 83): the
// requests a composite refuses, the references it holds on its members,
// the reply of an add-and-get, and the forwarding-engine body with the turn
// of its TLVs to network order.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhcmsg.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/nettag/tag.h"
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_compnh.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

using namespace ktcomp;

// Requests a composite refuses, each with its error and nothing made.
KTEST(CompNh, BadRequestsAreRefused)
{
	fixture f = setup();
	uint32_t ok2[] = {f.a, f.b};
	uint32_t missing[] = {f.a, 0xFFFF0u};
	static uint32_t many[256];
	for (uint32_t &x : many)
		x = f.a;
	enum shape { NONE, NO_FUNC, MISSING, MCAST, POLICERS9, TOO_MANY, LABEL, EMPTY_LIST };
	struct bad_case {
		const char *what;
		shape s;
		int error;
	} cases[] = {
		{"no items", NONE, EINVAL},
		{"no function", NO_FUNC, EINVAL},
		{"a member that does not exist", MISSING, ENOENT},
		{"multicast composite of a family without multicast", MCAST, EINVAL},
		{"nine policers", POLICERS9, EOPNOTSUPP},
		{"256 members", TOO_MANY, EINVAL},
		{"a label push the unit's family cannot carry", LABEL, EINVAL},
		{"an empty member list", EMPTY_LIST, EINVAL},
	};
	for (const bad_case &c : cases) {
		comp_req *r = req_new(RTM_ADD);
		unit(r, f.ifl);
		switch (c.s) {
		case NONE:
			r->n = 0;
			r->m.hdr.info.count = 0;
			break;
		case NO_FUNC:
			members(r, ok2, 2);
			break;
		case MISSING:
			func(r, NHC_FUNC_CHAIN);
			members(r, missing, 2);
			break;
		case MCAST:
			func(r, NHC_FUNC_MCAST);
			members(r, ok2, 2);
			r->m.af = 37;
			break;
		case POLICERS9: {
			func(r, NHC_FUNC_CHAIN);
			members(r, ok2, 2);
			auto &l = item(r, NHC_ITEM_POLICER)->u.nh_comp_auto_policer_idl.policers;
			for (uint32_t i = 0; i < 9; i++)
				r->policers[i] = {1000, 0, 1, (uint8_t)(i % 8)};
			l.ptr.set(r->policers);
			l.count = 9;
			break;
		}
		case TOO_MANY:
			func(r, NHC_FUNC_CHAIN);
			members(r, many, 256);
			break;
		case LABEL:
			func(r, NHC_FUNC_CHAIN);
			members(r, ok2, 2);
			item(r, NHC_ITEM_TAGP)->u.tagp.tag.tagt_opcode = 2;
			break;
		case EMPTY_LIST:
			func(r, NHC_FUNC_CHAIN);
			members(r, ok2, 0);
			break;
		}
		int e = send(f.so, r);
		if (e != c.error || last_composite() != 0)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.error);
		KT_EXPECT_EQ(last_composite(), 0u);
		KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	}
	// Operations and indexes a composite message cannot take.
	struct op_case {
		uint8_t op;
		uint32_t index;
		int error;
	} ops[] = {
		{RTM_DELETE, 0, EINVAL},          // no index
		{RTM_GET, 0, EINVAL},
		{RTM_DELETE, f.a, EINVAL},        // not a composite: the unicast stays
		{RTM_CHANGE, f.a, EINVAL},
		{RTM_DELETE, 0xFFFF0u, ENOENT},   // nothing there
		{6, 1, EOPNOTSUPP},
	};
	for (const op_case &c : ops)
	{
		int e = send(f.so, req_new(c.op, c.index));
		if (e != c.error)
			printf("case: op %d index %u\n", (int)c.op, c.index);
		KT_EXPECT_EQ(e, c.error);
	}
	KT_EXPECT_TRUE(nh_at(f.a) != nullptr && nh_at(f.a)->rnh_type == RNH_UNICAST);
	soclose(f.so);
}

// A composite references each member once for as long as it lives; the
// requester's delete releases it once, and a second delete finds nothing.
KTEST(CompNh, MembersAreReferencedWhileTheCompositeLives)
{
	fixture f = setup();
	uint32_t ids[] = {f.a, f.b, f.a};
	comp_req *r = req_new(RTM_ADDGET);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, ids, 3);
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t comp = last_composite();
	KT_ASSERT_TRUE(comp != 0);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 3u);   // its daemon's and two as a member
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 2u);
	KT_EXPECT_EQ(nh_at(comp)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(rnh_comp_get_nth_component(nh_at(comp), 2), nh_at(f.a));
	KT_EXPECT_TRUE(rnh_comp_get_nth_component(nh_at(comp), 3) == nullptr);

	// The add-and-get reply keeps its operation and carries the items.
	uint8_t buf[2048];
	void *mv;
	struct mbuf *chain = ktidl::decode(buf, kt_rts_recv(f.so, buf, sizeof(buf)), &mv, 83);
	KT_ASSERT_TRUE(chain != nullptr);
	auto *m = static_cast<rnhc_msg_rec *>(mv);
	KT_EXPECT_EQ(m->hdr.op, RTM_ADDGET);
	KT_EXPECT_EQ(m->hdr.version, 99);
	KT_EXPECT_EQ(m->hdr.seq, 5u);
	KT_EXPECT_EQ(m->nh_index.index, comp);
	KT_EXPECT_EQ(m->refcnt, 1u);
	const rts_msg_info_rec *fi = ktnh::item(m, NHC_ITEM_FUNC), *li = ktnh::item(m, NHC_ITEM_NH_LIST);
	KT_ASSERT_TRUE(fi != nullptr && li != nullptr);
	KT_EXPECT_EQ(fi->u.nh_comp_func.func, NHC_FUNC_CHAIN);
	KT_ASSERT_EQ(li->u.nh_comp_nh_list_idl.nh_ids.count, 3u);
	KT_EXPECT_EQ(li->u.nh_comp_nh_list_idl.nh_ids.ptr.get()[1].index, f.b);
	m_freem(chain);

	// A member's daemon lets go: the member lives on for the composite.
	ktnh::req d;
	ktnh::req_init(&d, RTM_DELETE, f.b, f.ifl, ktnh::GW2);
	KT_ASSERT_EQ(ktnh::send(f.so, &d), 0);
	KT_ASSERT_TRUE(nh_at(f.b) != nullptr);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 1u);

	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, comp)), 0);
	KT_EXPECT_TRUE(nh_at(comp) == nullptr || nh_at(comp)->rnh_type != RNH_COMPOSITE);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	// The member only the composite held went with it.
	KT_EXPECT_TRUE(nh_at(f.b) == nullptr);
	KT_EXPECT_EQ(send(f.so, req_new(RTM_DELETE, comp)), ENOENT);
	soclose(f.so);
}

// Kernel-managed functions (3 and 4) take their members as given: they
// need not exist and are never referenced.
KTEST(CompNh, KernelManagedFunctionsReferenceNothing)
{
	fixture f = setup();
	uint32_t ids[] = {f.a, 0xFFFF0u};
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_KERNEL3);
	members(r, ids, 2);
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t comp = last_composite();
	KT_ASSERT_TRUE(comp != 0);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	// Nor may a daemon delete it.
	KT_EXPECT_EQ(send(f.so, req_new(RTM_DELETE, comp)), EINVAL);
	soclose(f.so);
}

namespace {

// A host-order body: header, then TLVs as {type, value length, value}.
struct body {
	uint8_t b[512];
	uint32_t len = 20;
	body() { memset(b, 0, sizeof(b)); }
	uint8_t *tlv(uint16_t type, uint16_t vlen)
	{
		le16enc(b + len, type);
		le16enc(b + len + 2, vlen);
		uint8_t *v = b + len + 4;
		len += 4 + ((vlen + 3u) & ~3u);
		return v;
	}
};

} // namespace

// Each TLV's fields are turned by its type's rule; a repeated type, an
// unknown one or a TLV past the end refuses the body; turning back gives
// the host-order body again.
KTEST(CompNh, TlvsTurnToNetworkOrderByType)
{
	body h;
	uint8_t *v = h.tlv(NHC_TLV_FUNC, 2);
	le16enc(v, 5);
	v = h.tlv(NHC_TLV_NH_LIST, 12);
	le16enc(v, 2);
	le32enc(v + 4, 0x01020304);
	le32enc(v + 8, 0x0a0b0c0d);
	v = h.tlv(NHC_TLV_OPAQUE, 6);   // 4 + 8 bytes in the walk
	le16enc(v, 4);
	memcpy(v + 2, "\x11\x22\x33\x44", 4);
	v = h.tlv(NHC_TLV_POLICER, 64);
	le32enc(v + 8, 0x00abcdef);
	v[12] = 7, v[13] = 2;
	v = h.tlv(NHC_TLV_HKEY, 4);
	le32enc(v, 0xdeadbeef);
	uint8_t host[256];
	memcpy(host, h.b, sizeof(host));
	KT_ASSERT_EQ(h.len, 20u + 8 + 16 + 12 + 68 + 8);
	KT_ASSERT_EQ(rt_pfe_comp_turn_tlvs(h.b, h.len, true), 0);
	const uint8_t *n = h.b + 20;
	KT_EXPECT_EQ(be16dec(n), 2), KT_EXPECT_EQ(be16dec(n + 2), 2), KT_EXPECT_EQ(be16dec(n + 4), 5);
	n += 8;
	KT_EXPECT_EQ(be16dec(n), 1), KT_EXPECT_EQ(be16dec(n + 4), 2);
	KT_EXPECT_EQ(be32dec(n + 8), 0x01020304u), KT_EXPECT_EQ(be32dec(n + 12), 0x0a0b0c0du);
	n += 16;
	KT_EXPECT_EQ(be16dec(n + 2), 6), KT_EXPECT_EQ(be16dec(n + 4), 4);
	KT_EXPECT_EQ(memcmp(n + 6, "\x11\x22\x33\x44", 4), 0);   // bytes stay
	n += 12;
	KT_EXPECT_EQ(be32dec(n + 4 + 8), 0x00abcdefu);
	KT_EXPECT_EQ(n[4 + 12], 7), KT_EXPECT_EQ(n[4 + 13], 2);
	n += 68;
	KT_EXPECT_EQ(be32dec(n + 4), 0xdeadbeefu);
	KT_ASSERT_EQ(rt_pfe_comp_turn_tlvs(h.b, h.len, false), 0);
	KT_EXPECT_EQ(memcmp(h.b, host, h.len), 0);

	struct bad {
		const char *what;
		uint16_t t1, t2, vlen2;
		int error;
	} bads[] = {
		{"two member lists", NHC_TLV_NH_LIST, NHC_TLV_NH_LIST, 4, EEXIST},
		{"type 7", NHC_TLV_FUNC, 7, 4, EINVAL},
		{"type 25", NHC_TLV_FUNC, 25, 4, EINVAL},
		{"a value past the end", NHC_TLV_FUNC, NHC_TLV_HKEY, 40, EINVAL},
	};
	for (const bad &c : bads) {
		body x;
		le16enc(x.tlv(c.t1, 4), 0);
		x.tlv(c.t2, 4);
		le16enc(x.b + x.len - 6, c.vlen2);   // the second TLV's length as the case says
		int e = rt_pfe_comp_turn_tlvs(x.b, x.len, true);
		if (e != c.error)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.error);
	}
	// A body of the header alone has nothing to turn.
	body empty;
	KT_EXPECT_EQ(rt_pfe_comp_turn_tlvs(empty.b, 20, true), 0);
}

namespace {

// Host-order words 0x<seed>0..0x<seed>3 into each 32-bit slot of n bytes.
void words(uint8_t *v, uint32_t n, uint8_t seed)
{
	for (uint32_t i = 0; i + 4 <= n; i += 4)
		le32enc(v + i, (uint32_t)seed << 24 | (uint32_t)(seed + 1) << 16 | (uint32_t)(seed + 2) << 8 | (seed + i / 4));
}

int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

} // namespace

// Every byte of one TLV of each type after the turn to network order, as
// the engines read them.
KTEST(CompNh, EveryTlvByteAsTheEnginesReadIt)
{
	body h;
	uint8_t *v = h.tlv(NHC_TLV_NH_LIST, 12);
	words(v, 12, 0x10), le16enc(v, 2);
	le16enc(h.tlv(NHC_TLV_FUNC, 2), 0x0102);
	v = h.tlv(NHC_TLV_DERIVED, 8);
	words(v, 8, 0x20), le16enc(v, 1);
	v = h.tlv(NHC_TLV_OPAQUE, 5);
	le16enc(v, 3), v[2] = 0xa1, v[3] = 0xa2, v[4] = 0xa3;
	le16enc(h.tlv(NHC_TLV_FILTER, 2), 0x0304);
	v = h.tlv(NHC_TLV_WORDS, 12);
	words(v, 12, 0x30), v[0] = 2;
	v = h.tlv(NHC_TLV_POLICER, 16);
	words(v, 16, 0x40);
	v = h.tlv(NHC_TLV_TOKENS, 12);
	words(v, 12, 0x50), le16enc(v + 2, 1);
	v = h.tlv(NHC_TLV_PFE_LIST, 20);
	words(v, 20, 0x60), le16enc(v, 20), v[8] = 4, v[9] = 1;
	v = h.tlv(NHC_TLV_PROTECTED, 8);
	words(v, 8, 0x70), le16enc(v, 1);
	v = h.tlv(NHC_TLV_DERIVED_TOKENS, 8);
	words(v, 8, 0x80), le16enc(v, 1);
	v = h.tlv(NHC_TLV_TAG_INFO, 20);
	words(v, 20, 0x90), v[9] = 1;
	words(h.tlv(NHC_TLV_HKEY, 4), 4, 0xa0);
	words(h.tlv(NHC_TLV_EVH_REWRITE, 20), 20, 0xb0);
	words(h.tlv(NHC_TLV_VXLAN, 20), 20, 0xc0);
	words(h.tlv(NHC_TLV_VXLAN_LBNH, 16), 16, 0xd0);
	KT_ASSERT_EQ(h.len, 276u);
	KT_ASSERT_EQ(rt_pfe_comp_turn_tlvs(h.b, h.len, true), 0);
	static const char want[] =
	    "0000000000000000000000000000000000000000"
	    "0001000c000211101011121110111212"
	    "0002000201020000"
	    "000300080001212020212221"
	    "000400050003a1a2a3000000"
	    "0005000203040000"
	    "0006000c023231303031323130313232"
	    "0009001040414240414241404041424243424140"
	    "000c000c525000015051525150515252"
	    "000e00140014606161626160040160616061626360616264"
	    "000f00080001717070717271"
	    "001000080001818080818281"
	    "001200149091929190919290920191909091929394929190"
	    "00140004a0a1a2a0"
	    "00160014b0b2b1b0b1b2b1b0b2b2b1b0b2b3b0b1b2b4b0b1"
	    "00170014c0c1c2c0c0c1c2c1c0c1c2c2c0c1c2c3c0c1c2c4"
	    "00180010d0d1d2d0d0d1d2d1d0d1d2d2d0d1d2d3";
	char got[2 * 276 + 1];
	for (uint32_t i = 0; i < h.len; i++)
		snprintf(got + 2 * i, 3, "%02x", h.b[i]);
	bool same = strlen(want) == 2 * h.len;
	for (uint32_t i = 0; same && i < h.len; i++)
		same = h.b[i] == (uint8_t)(hexval(want[2 * i]) << 4 | hexval(want[2 * i + 1]));
	if (!same)
		printf("body %s\n", got);
	KT_EXPECT_TRUE(same);
}

// The body the next-hop layer lays out for a composite: its header, the
// function, the members, the filter index and the policers by class.
KTEST(CompNh, ForwardingEngineBodyOfAComposite)
{
	fixture f = setup();
	uint32_t ids[] = {f.b, f.a};
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_PLATFORM1);
	members(r, ids, 2);
	item(r, NHC_ITEM_FILTER)->u.nh_comp_filter_idx.filter_idx = 0x1234;
	auto &l = item(r, NHC_ITEM_POLICER)->u.nh_comp_auto_policer_idl.policers;
	r->policers[0] = {0x1000, 1, 2, 3};
	l.ptr.set(r->policers);
	l.count = 1;
	KT_ASSERT_EQ(send(f.so, r), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t len = 0;
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, nullptr, &len), 0);
	KT_ASSERT_EQ(len, 20u + 8 + 16 + 8 + 68);
	uint8_t b[256];
	uint32_t got = sizeof(b);
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, b, &got), 0);
	KT_EXPECT_EQ(got, len);
	KT_EXPECT_EQ(le32dec(b), nh->rnh_index);
	KT_EXPECT_EQ(b[6], 1), KT_EXPECT_EQ(b[7], 2);   // add, inet
	const uint8_t *t = b + 20;
	KT_EXPECT_EQ(le16dec(t), NHC_TLV_FUNC), KT_EXPECT_EQ(le16dec(t + 4), NHC_FUNC_PLATFORM1);
	t += 8;
	KT_EXPECT_EQ(le16dec(t), NHC_TLV_NH_LIST), KT_EXPECT_EQ(le32dec(t + 8), f.b), KT_EXPECT_EQ(le32dec(t + 12), f.a);
	t += 16;
	KT_EXPECT_EQ(le16dec(t), NHC_TLV_FILTER), KT_EXPECT_EQ(le16dec(t + 4), 0x1234);
	t += 8;
	KT_EXPECT_EQ(le16dec(t), NHC_TLV_POLICER), KT_EXPECT_EQ(le16dec(t + 2), 64);
	KT_EXPECT_EQ(le32dec(t + 4 + 8 * 3), 0x1000u);   // class 3's slot
	KT_EXPECT_EQ(t[4 + 8 * 3 + 4], 1), KT_EXPECT_EQ(t[4 + 8 * 3 + 5], 2);
	KT_EXPECT_EQ(le32dec(t + 4), 0u);                // class 0 has none
	// Not a composite: refused.
	KT_EXPECT_EQ(rnh_comp_prep_ipc(1, nh_at(f.a), nullptr, &len), EINVAL);
	soclose(f.so);
}

namespace {

// The value of body TLV type in b (after the 20-byte header), or null.
const uint8_t *body_tlv(const uint8_t *b, uint32_t len, uint16_t type, uint16_t *vlen)
{
	for (uint32_t at = NHC_IPC_HDR; at + 4 <= len; at += 4 + rnh_comp_tlv_room(le16dec(b + at + 2)))
		if (le16dec(b + at) == type) {
			*vlen = le16dec(b + at + 2);
			return b + at + 4;
		}
	return nullptr;
}

void vxlan_item(comp_req *r, uint32_t table, uint32_t sip, uint32_t dip, uint32_t rvtep)
{
	auto &v = item(r, NHC_ITEM_VXLAN)->u.nh_comp_vxlan_idl;
	v.table_idx = table, v.sip = sip, v.dip = dip, v.vx_param1 = 7, v.vx_param2 = rvtep, v.vx_param3 = 0x1234;
}

} // namespace

// A VXLAN composite keeps its VXLAN and load-balancing records: the
// engines get them as TLVs 23 and 24, daemons as items 0x4000017 and
// 0x4000018; a change replaces a record it carries and keeps one it does
// not; the kernel's own requests carry them too.
KTEST(CompNh, VxlanRecordsReachTheEnginesAndTheDaemons)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	static uint8_t lb_bytes[] = {0xa1, 0xa2, 0xa3};
	comp_req *r = req_new(RTM_ADDGET);
	unit(r, f.ifl);
	func(r, NHC_FUNC_VXLAN);
	members(r, ab, 2);
	vxlan_item(r, 3, 0xc0000201u, 0xc6336401u, f.ifl);
	auto &lb = item(r, NHC_ITEM_VXLAN_LBNH)->u.nh_comp_vxlan_lbnh_idl;
	lb.lb_word1 = 0x11, lb.lb_word2 = 0x22, lb.lb_index.index = 0x33;
	lb.lb_data.ptr.set(lb_bytes);
	lb.lb_data.len = sizeof(lb_bytes);
	KT_ASSERT_EQ(send(f.so, r), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(rnh_comp_get_vxlan_rvtep_ifl_index(nh), f.ifl);

	uint8_t b[512];
	uint32_t len = sizeof(b);
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, b, &len), 0);
	uint16_t vlen = 0;
	const uint8_t *v = body_tlv(b, len, NHC_TLV_VXLAN, &vlen);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(vlen, 22);
	const uint32_t want_words[] = {0xc0000201u, 0xc6336401u, 3, 7, f.ifl};
	for (uint32_t i = 0; i < 5; i++)
		KT_EXPECT_EQ(le32dec(v + 4 * i), want_words[i]);
	KT_EXPECT_EQ(le16dec(v + 20), 0x1234);
	v = body_tlv(b, len, NHC_TLV_VXLAN_LBNH, &vlen);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(vlen, 16 + 3);
	KT_EXPECT_EQ(le32dec(v), 0x11u), KT_EXPECT_EQ(le32dec(v + 4), 0x22u);
	KT_EXPECT_EQ(le32dec(v + 8), 0x33u), KT_EXPECT_EQ(le32dec(v + 12), 3u);
	KT_EXPECT_EQ(memcmp(v + 16, lb_bytes, 3), 0);
	// The sizing pass agrees with the writing one, and the engines' turn
	// walks the body.
	uint32_t sized = 0;
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, nullptr, &sized), 0);
	KT_EXPECT_EQ(sized, len);
	KT_EXPECT_EQ(rt_pfe_comp_turn_tlvs(b, len, true), 0);

	// The add-and-get reply.
	static uint8_t buf[2048];
	void *mv;
	struct mbuf *chain = ktidl::decode(buf, kt_rts_recv(f.so, buf, sizeof(buf)), &mv, 83);
	KT_ASSERT_TRUE(chain != nullptr);
	auto *m = static_cast<rnhc_msg_rec *>(mv);
	const rts_msg_info_rec *vi = ktnh::item(m, NHC_ITEM_VXLAN), *li = ktnh::item(m, NHC_ITEM_VXLAN_LBNH);
	KT_ASSERT_TRUE(vi != nullptr && li != nullptr);
	KT_EXPECT_EQ(vi->u.nh_comp_vxlan_idl.table_idx, 3u);
	KT_EXPECT_EQ(vi->u.nh_comp_vxlan_idl.sip, 0xc0000201u);
	KT_EXPECT_EQ(vi->u.nh_comp_vxlan_idl.dip, 0xc6336401u);
	KT_EXPECT_EQ(vi->u.nh_comp_vxlan_idl.vx_param2, f.ifl);
	KT_EXPECT_EQ(vi->u.nh_comp_vxlan_idl.vx_param3, 0x1234);
	KT_EXPECT_EQ(li->u.nh_comp_vxlan_lbnh_idl.lb_index.index, 0x33u);
	KT_ASSERT_EQ(li->u.nh_comp_vxlan_lbnh_idl.lb_data.len, 3u);
	KT_EXPECT_EQ(memcmp(li->u.nh_comp_vxlan_lbnh_idl.lb_data.ptr.get(), lb_bytes, 3), 0);
	m_freem(chain);

	// A change with a new VXLAN record replaces it; the load-balancing
	// record it does not carry stays.
	r = req_new(RTM_CHANGE, nh->rnh_index);
	func(r, NHC_FUNC_VXLAN);
	members(r, ab, 2);
	vxlan_item(r, 4, 0xc0000202u, 0xc6336402u, 0);
	KT_ASSERT_EQ(send(f.so, r), 0);
	const struct rnh_comp_base *cb = rnh_comp_get_variable_loc_start(nh);
	KT_ASSERT_TRUE(cb->rnh_comp_vxlan != nullptr && cb->rnh_comp_vxlan_lbnh != nullptr);
	KT_EXPECT_EQ(le32dec(cb->rnh_comp_vxlan + NHC_VXLAN_DIP), 0xc6336402u);
	KT_EXPECT_EQ(rnh_comp_get_vxlan_rvtep_ifl_index(nh), 0u);
	KT_EXPECT_EQ(cb->rnh_comp_vxlan_lbnh->lb_len, 3u);

	// The kernel's own request form of a parameter block carries both.
	struct rnh_comp_parms p = {};
	uint16_t fn = NHC_FUNC_VXLAN;
	p.func = &fn;
	p.vxlan = cb->rnh_comp_vxlan;
	p.vxlan_lb = cb->rnh_comp_vxlan_lbnh;
	struct rnh_msg_item items[RNH_COMP_REQINFO_ITEMS];
	KT_ASSERT_EQ(rnh_comp_prep_tlv_reqinfo(&p, 0, items), 3);
	KT_EXPECT_EQ(items[1].id, NHC_ITEM_VXLAN), KT_EXPECT_EQ(items[1].len, NHC_VXLAN_SIZE);
	KT_EXPECT_EQ(items[2].id, NHC_ITEM_VXLAN_LBNH);
	KT_EXPECT_TRUE(items[2].data == cb->rnh_comp_vxlan_lbnh);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, nh->rnh_index)), 0);

	// Records of the wrong size, or carrying more bytes than the engines'
	// TLV may, are refused and nothing is made.
	uint32_t before = last_composite();
	static uint8_t short_rec[20];
	struct rnh_comp_vxlan_lb big = {1, 2, lb_bytes, NHC_VXLAN_LB_MAX + 1, 3};
	struct rnh_msg_item bad[] = {{NHC_ITEM_VXLAN, 20, 0, 0, short_rec}, {NHC_ITEM_VXLAN_LBNH, sizeof(big), 0, 0, &big}};
	for (const struct rnh_msg_item &x : bad) {
		struct rnh_t *out = nullptr;
		KT_EXPECT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_VXLAN, ab, 2, nullptr, 0, &out, 0, &x), EINVAL);
		KT_EXPECT_EQ(last_composite(), before);
	}
	soclose(f.so);
}

// A change swaps the members: new ones are referenced, old ones released;
// a change without a list leaves none; an equal list moves nothing; a
// composite may not come to hold itself.
KTEST(CompNh, ChangeSwapsTheMembers)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b}, b_only[] = {f.b};
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t x = last_composite();
	KT_ASSERT_TRUE(x != 0);

	struct step {
		const uint32_t *ids;
		uint32_t n;
		uint32_t ref_a, ref_b;
	} steps[] = {
		{ab, 2, 2, 2},       // the same list: nothing moves
		{b_only, 1, 1, 2},
		{nullptr, 0, 1, 1},  // no list: no members
		{ab, 2, 2, 2},
	};
	for (const step &s : steps) {
		r = req_new(RTM_CHANGE, x);
		func(r, NHC_FUNC_CHAIN);
		if (s.ids != nullptr)
			members(r, s.ids, s.n);
		KT_ASSERT_EQ(send(f.so, r), 0);
		KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, s.ref_a);
		KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, s.ref_b);
		const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh_at(x));
		KT_EXPECT_EQ(l != nullptr ? l->count : 0u, s.n);
	}

	// y holds x; x may not then hold y, nor itself.
	uint32_t just_x[] = {x};
	r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, just_x, 1);
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t y = last_composite();
	KT_ASSERT_TRUE(y != x && y != 0);
	KT_EXPECT_EQ(nh_at(x)->rnh_refcnt, 2u);
	uint32_t loops[][2] = {{f.a, y}, {x, f.a}};
	for (const auto &ids : loops) {
		r = req_new(RTM_CHANGE, x);
		func(r, NHC_FUNC_CHAIN);
		members(r, ids, 2);
		KT_EXPECT_EQ(send(f.so, r), EINVAL);
	}
	KT_EXPECT_EQ(nh_at(y)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 2u);
	// Nor may a change turn it into a kernel-managed or multicast one.
	r = req_new(RTM_CHANGE, x);
	func(r, NHC_FUNC_KERNEL4);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	r = req_new(RTM_CHANGE, x);
	func(r, NHC_FUNC_MCAST);
	KT_EXPECT_EQ(send(f.so, r), EOPNOTSUPP);
	KT_EXPECT_EQ(rnh_comp_get_func(nh_at(x)), NHC_FUNC_CHAIN);
	soclose(f.so);
}

namespace {

int platform_sent;
int platform_output(struct rnh_t *, void *)
{
	platform_sent++;
	return 0;
}

} // namespace

// Packets the engine sends over a composite go where its function says;
// what no sender takes is discarded with the function's code.
KTEST(CompNh, PacketOutputByFunction)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	struct out_case {
		uint16_t func;
		bool hook;
		int result;
		int sent;
	} cases[] = {
		{NHC_FUNC_PLATFORM1, false, EOPNOTSUPP, 0},
		{NHC_FUNC_PLATFORM1, true, 0, 1},
		{NHC_FUNC_ZVF_FORWARD, true, 0, 1},
		{NHC_FUNC_CHAIN, true, 0, 0},   // inet without a label: dropped quietly
		{NHC_FUNC_NO_OUTPUT, true, EOPNOTSUPP, 0},
		{7, true, EOPNOTSUPP, 0},
	};
	for (const out_case &c : cases) {
		comp_req *r = req_new(RTM_ADD);
		unit(r, f.ifl);
		func(r, c.func);
		members(r, ab, 2);
		KT_ASSERT_EQ(send(f.so, r), 0);
		uint32_t x = last_composite();
		struct rnh_t *nh = nh_at(x);
		KT_ASSERT_TRUE(nh != nullptr);
		platform_sent = 0;
		rnh_comp_platform_output = c.hook ? platform_output : nullptr;
		int e = nh->rnh_output(nh, nullptr, RNH_OUT_LOCAL);
		if (e != c.result || platform_sent != c.sent)
			printf("case: func %u hook %d\n", (unsigned)c.func, (int)c.hook);
		KT_EXPECT_EQ(e, c.result);
		KT_EXPECT_EQ(platform_sent, c.sent);
		KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	}
	rnh_comp_platform_output = nullptr;
	KT_EXPECT_EQ(rnh_comp_output(nh_at(f.a), nullptr, RNH_OUT_LOCAL), EINVAL);
	soclose(f.so);
}

// Nested composites: the members a composite's walk reaches are bounded,
// and one that others hold may shrink but not grow.
KTEST(CompNh, NestedCompositesStayBounded)
{
	fixture f = setup();
	static uint32_t many[255];
	for (uint32_t &x : many)
		x = f.a;
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_PLATFORM1);
	members(r, many, 255);   // 256 steps
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t inner = last_composite();
	static uint32_t outer_ids[16];
	for (uint32_t &x : outer_ids)
		x = inner;
	struct nest_case {
		uint32_t n;
		int error;
	} cases[] = {{16, EINVAL}, {15, 0}};   // 1 + 16 * 256 > 4096 >= 1 + 15 * 256
	for (const nest_case &c : cases) {
		r = req_new(RTM_ADD);
		unit(r, f.ifl);
		func(r, NHC_FUNC_PLATFORM1);
		members(r, outer_ids, c.n);
		KT_EXPECT_EQ(send(f.so, r), c.error);
	}
	uint32_t outer = last_composite();
	KT_ASSERT_TRUE(outer != inner);
	KT_EXPECT_EQ(nh_at(inner)->rnh_refcnt, 16u);
	// Held by outer: one more member is refused, one fewer is taken.
	r = req_new(RTM_CHANGE, inner);
	func(r, NHC_FUNC_PLATFORM1);
	many[0] = f.b;
	members(r, many, 255);
	KT_EXPECT_EQ(send(f.so, r), 0);   // as many members: no growth
	r = req_new(RTM_CHANGE, inner);
	func(r, NHC_FUNC_PLATFORM1);
	uint32_t ab2[] = {f.a, f.b};
	members(r, ab2, 2);
	KT_EXPECT_EQ(send(f.so, r), 0);
	r = req_new(RTM_CHANGE, inner);
	func(r, NHC_FUNC_PLATFORM1);
	uint32_t three[] = {f.a, f.b, f.a};
	members(r, three, 3);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(nh_at(inner))->count, 2u);
	// Once outer is gone nothing holds inner: it may grow again.
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, outer)), 0);
	r = req_new(RTM_CHANGE, inner);
	func(r, NHC_FUNC_PLATFORM1);
	members(r, three, 3);
	KT_EXPECT_EQ(send(f.so, r), 0);
	soclose(f.so);
}

// Subscribers of composite next hops (bit 39, over the next-hop
// subscribers) are told of them as composite messages: the add with its
// items, and the delete.
KTEST(CompNh, ReportsToSubscribersAsCompositeMessages)
{
	fixture f = setup();
	struct socket *sub = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 6 | 1ull << 39 | RTCB_FLAG_OWN_ALL), 0);
	uint32_t ab[] = {f.a, f.b};
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_PLATFORM2);
	members(r, ab, 2);
	KT_ASSERT_EQ(send(f.so, r), 0);
	uint32_t x = last_composite();
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	uint8_t ops[8] = {};
	int n = 0;
	bool items_seen = false;
	static uint8_t buf[2048];
	for (int got; n < 8 && (got = kt_rts_recv(sub, buf, sizeof(buf))) > 0;) {
		void *mv;
		struct mbuf *chain = ktidl::decode(buf, got, &mv, 83);
		if (chain == nullptr)
			continue;   // not a composite message
		auto *m = static_cast<rnhc_msg_rec *>(mv);
		KT_EXPECT_EQ(m->nh_index.index, x);
		if (m->hdr.op == RTM_ADD) {
			const rts_msg_info_rec *li = ktnh::item(m, NHC_ITEM_NH_LIST);
			items_seen = li != nullptr && li->u.nh_comp_nh_list_idl.nh_ids.count == 2;
		}
		ops[n++] = m->hdr.op;
		m_freem(chain);
	}
	KT_ASSERT_TRUE(n >= 2);
	KT_EXPECT_EQ(ops[0], RTM_ADD);
	KT_EXPECT_EQ(ops[n - 1], RTM_DELETE);
	KT_EXPECT_TRUE(items_seen);
	soclose(sub);
	soclose(f.so);
}

// The kernel flags of a request: only the composite request bits are
// taken, whoever the adder is.
KTEST(CompNh, RequestKernelFlagsAreMasked)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	uint8_t ids[] = {1, 3};
	for (uint8_t id : ids) {
		sotortcb(f.so)->rtcb_sender_id = id;
		comp_req *r = req_new(RTM_ADD);
		r->m.kflags = 0xffffffffu;
		unit(r, f.ifl);
		func(r, NHC_FUNC_PLATFORM1);
		members(r, ab, 2);
		KT_ASSERT_EQ(send(f.so, r), 0);
		struct rnh_t *nh = nh_at(last_composite());
		KT_ASSERT_TRUE(nh != nullptr);
		uint32_t want = id == 1 ? 0x10020080u : 0x20000u;
		KT_EXPECT_EQ(nh->rnh_kflags & ~want & ~(RNHKF_OWNER_DELETED | 0x4000u), 0u);
		KT_EXPECT_EQ(nh->rnh_kflags & want, want);
		KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, nh->rnh_index)), 0);
	}
	soclose(f.so);
}

namespace {

// A label record in message form on r: the operation and one label.
void msg_tag(comp_req *r, uint8_t op, uint32_t label)
{
	static msg_tag_label_rec lab[1];
	lab[0] = {};
	msg_tag_label_set_label(&lab[0], label);
	msg_tag_label_set_label_proto(&lab[0], 2);
	auto &t = item(r, NHC_ITEM_MSG_TAGP)->u.msg_tagp;
	t.tag.tagt_opcode = op;
	t.tag.tagt_offset = 4;
	t.tag.labels.ptr.set(lab);
	t.tag.labels.count = 1;
}

void label_space(comp_req *r, uint64_t v) { item(r, NHC_ITEM_LABEL_SPACE)->u.nh_comp_label_space_id_idl.label_space_id = v; }

comp_req *tagged_req(uint8_t op, uint32_t index, const fixture &f, const uint32_t *ids, uint32_t n, uint32_t label,
    uint64_t space)
{
	comp_req *r = req_new(op, index);
	if (op != RTM_CHANGE)
		unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	if (ids != nullptr)
		members(r, ids, n);
	msg_tag(r, TAG_OUTPUT_REMOVE, label);
	label_space(r, space);
	return r;
}

} // namespace

// A composite with a label record is a tagged composite the label layer
// keys by its record, first member and label space: the accessors read
// it as any other, the engines get its labels (TLV 6) and tag information
// (TLV 18), daemons its record (0x4000008) and label space (0x4000013); a
// second request of the same key finds it; a change may restate the
// record but not change it, its label space or its first member; its
// delete lets the key go.
KTEST(CompNhTag, ATaggedCompositeIsKeyedByItsLabelRecord)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b}, ba[] = {f.b, f.a}, a_only[] = {f.a};
	const uint64_t space = 0x1122334455667788ull;
	const uint32_t live = comp_tag_nh_reqs;
	KT_ASSERT_EQ(send(f.so, tagged_req(RTM_ADDGET, 0, f, ab, 2, 100, space)), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr);
	KT_ASSERT_TRUE(rnh_has_valid_tag(nh));
	KT_EXPECT_EQ(comp_tag_nh_reqs, live + 1);
	const uint8_t *t = rnh_get_tag(nh);
	KT_EXPECT_EQ(t[RNH_TAG_OP], TAG_OUTPUT_REMOVE);
	KT_EXPECT_TRUE((le32dec(t) & NHC_TAGT_F_COMP) != 0);
	KT_EXPECT_EQ(rnh_comp_get_func(nh), NHC_FUNC_CHAIN);
	KT_EXPECT_EQ(rnh_comp_get_nth_component(nh, 1), nh_at(f.b));
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 2u);

	uint8_t b[512];
	uint32_t len = sizeof(b);
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, b, &len), 0);
	uint16_t vlen = 0;
	const uint8_t *v = body_tlv(b, len, NHC_TLV_WORDS, &vlen);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(vlen, 8), KT_EXPECT_EQ(v[0], 1);
	KT_EXPECT_EQ(le32dec(v + 4), 100u << 12);
	v = body_tlv(b, len, NHC_TLV_TAG_INFO, &vlen);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(le64dec(v), space);
	KT_EXPECT_EQ(v[8], 4);   // the layer-3 adjustment
	KT_EXPECT_EQ(vlen, 12u + 8u * v[9]);
	uint32_t sized = 0;
	KT_ASSERT_EQ(rnh_comp_prep_ipc(1, nh, nullptr, &sized), 0);
	KT_EXPECT_EQ(sized, len);
	KT_EXPECT_EQ(rt_pfe_comp_turn_tlvs(b, len, true), 0);

	static uint8_t buf[2048];
	void *mv;
	struct mbuf *chain = ktidl::decode(buf, kt_rts_recv(f.so, buf, sizeof(buf)), &mv, 83);
	KT_ASSERT_TRUE(chain != nullptr);
	auto *m = static_cast<rnhc_msg_rec *>(mv);
	const rts_msg_info_rec *ti = ktnh::item(m, NHC_ITEM_MSG_TAGP), *si = ktnh::item(m, NHC_ITEM_LABEL_SPACE);
	KT_ASSERT_TRUE(ti != nullptr && si != nullptr);
	KT_EXPECT_EQ(ti->u.msg_tagp.tag.tagt_opcode, TAG_OUTPUT_REMOVE);
	KT_ASSERT_EQ(ti->u.msg_tagp.tag.labels.count, 1u);
	KT_EXPECT_EQ(msg_tag_label_label(&ti->u.msg_tagp.tag.labels.ptr.get()[0]), 100u);
	const uint64_t got_space = si->u.nh_comp_label_space_id_idl.label_space_id;
	KT_EXPECT_EQ(got_space, space);
	m_freem(chain);

	// The same key again: the composite there is the answer.
	const uint32_t x = nh->rnh_index;
	KT_ASSERT_EQ(send(f.so, tagged_req(RTM_ADD, 0, f, ab, 2, 100, space)), 0);
	KT_EXPECT_EQ(last_composite(), x);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live + 1);

	// Changes: restating is taken; another label, label space or first
	// member, or dropping the members, is refused and changes nothing.
	KT_EXPECT_EQ(send(f.so, tagged_req(RTM_CHANGE, x, f, ab, 2, 100, space)), 0);
	struct change_case {
		const uint32_t *ids;
		uint32_t n, label;
		uint64_t space;
	} refused[] = {{ab, 2, 101, space}, {ab, 2, 100, space + 1}, {ba, 2, 100, space}, {nullptr, 0, 100, space}};
	for (const change_case &cc : refused)
		KT_EXPECT_EQ(send(f.so, tagged_req(RTM_CHANGE, x, f, cc.ids, cc.n, cc.label, cc.space)), EINVAL);
	KT_EXPECT_EQ(rnh_comp_get_nth_component(nh, 0), nh_at(f.a));
	// Keeping the first member, the rest may change.
	KT_EXPECT_EQ(send(f.so, tagged_req(RTM_CHANGE, x, f, a_only, 1, 100, space)), 0);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(nh)->count, 1u);

	// A composite without a label record takes no label space.
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	KT_ASSERT_EQ(send(f.so, r), 0);
	const uint32_t plain = last_composite();
	r = req_new(RTM_CHANGE, plain);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	label_space(r, space);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, plain)), 0);

	// The delete lets the key go: the same request makes a new one.
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_ASSERT_EQ(send(f.so, tagged_req(RTM_ADD, 0, f, ab, 2, 100, space)), 0);
	const uint32_t y = last_composite();
	KT_ASSERT_TRUE(y != 0 && nh_at(y) != nullptr && rnh_has_valid_tag(nh_at(y)));
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, y)), 0);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live);
	soclose(f.so);
}

// The fixed label form (operation 8: its one label all ones) makes the
// same kind of record; a label operation the composite's family cannot
// carry without an MPLS family is refused with nothing kept.
KTEST(CompNhTag, TheFixedFormAndRefusedOperations)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	const uint32_t live = comp_tag_nh_reqs;
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	auto &tp = item(r, NHC_ITEM_TAGP)->u.tagp;
	tp.tag.tagt_opcode = TAG_OUTPUT_REMOVE;
	KT_ASSERT_EQ(send(f.so, r), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr && rnh_has_valid_tag(nh));
	const uint8_t *t = rnh_get_tag(nh);
	KT_ASSERT_EQ(t[RNH_TAG_COUNTS] & 0xf, 1);
	const uint8_t *e = reinterpret_cast<const uint8_t *>((uintptr_t)le32dec(t + RNH_TAG_DATA_PTR));
	KT_EXPECT_EQ(le32dec(e) >> 12, 0xfffffu);
	const uint32_t x = nh->rnh_index;

	// A push on an inet unit: refused, nothing made, nothing counted.
	r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_CHAIN);
	members(r, ab, 2);
	msg_tag(r, 2, 200);
	KT_EXPECT_EQ(send(f.so, r), EINVAL);
	KT_EXPECT_EQ(last_composite(), x);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live + 1);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live);
	soclose(f.so);
}

// A change of a VM host composite (function 15) on the master takes its
// member from the route of its VXLAN record's destination and source in
// the record's IPv4 table when the change names none; it needs the
// record; without such a route it takes none.
KTEST(CompNh, AVmHostCompositeTakesItsRoutesNextHop)
{
	fixture f = setup();
	uint32_t b_only[] = {f.b};
	comp_req *r = req_new(RTM_ADD);
	unit(r, f.ifl);
	func(r, NHC_FUNC_VMHOST);
	members(r, b_only, 1);
	KT_ASSERT_EQ(send(f.so, r), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr);
	const uint32_t sip = 0xc0000209u, dip = 0xc6336409u;
	uint8_t key[8];
	be32enc(key, dip);
	be32enc(key + 4, sip);
	struct rt_req rq;
	memset(&rq, 0, sizeof(rq));
	rq.plen = 64;
	rq.prefix = key;
	rq.type = RTT_USER;
	rq.nh_type = nh_at(f.a)->rnh_type;
	rq.nh_index = f.a;
	struct rtb *t = rt_table_get(AF_INET, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(rt_request(t, RT_OP_ADD, &rq, nullptr, &rt, nullptr, nullptr, nullptr), 0);

	struct step {
		bool record;
		uint32_t dip;
		const uint32_t *ids;
		int error;
		uint32_t member;   // 0: none
	} steps[] = {
		{true, dip, nullptr, 0, f.a},       // the route's next hop
		{false, dip, nullptr, EINVAL, f.a},  // no record: refused, unchanged
		{true, dip, b_only, 0, f.b},        // named members stand
		{true, dip + 1, nullptr, 0, 0},     // no route: none
	};
	for (const step &s : steps) {
		r = req_new(RTM_CHANGE, nh->rnh_index);
		func(r, NHC_FUNC_VMHOST);
		if (s.ids != nullptr)
			members(r, s.ids, 1);
		if (s.record)
			vxlan_item(r, 0, sip, s.dip, 0);
		KT_EXPECT_EQ(send(f.so, r), s.error);
		struct rnh_t *m = rnh_comp_get_nth_component(nh, 0);
		KT_EXPECT_EQ(m != nullptr ? m->rnh_index : 0u, s.member);
	}
	KT_ASSERT_EQ(rt_request(t, RT_OP_DELETE, &rq, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, nh->rnh_index)), 0);
	soclose(f.so);
}

// The label layer's family delete and its first member's events leave a
// tagged composite alone (it keeps no family entry; the events are the
// member's): the composite still forwards as one, and its own delete
// releases its members and its key.
KTEST(CompNhTag, AFamilyDeleteLeavesATaggedCompositeToItsOwnDelete)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	const uint32_t live = comp_tag_nh_reqs;
	KT_ASSERT_EQ(send(f.so, tagged_req(RTM_ADD, 0, f, ab, 2, 100, 7)), 0);
	struct rnh_t *nh = nh_at(last_composite());
	KT_ASSERT_TRUE(nh != nullptr && rnh_has_valid_tag(nh));
	KT_ASSERT_TRUE(nh->rnh_iff != nullptr);
	tag_iff_nhdelete(nh->rnh_iff);
	// Nor do its first member's events, whose index leads its key.
	tag_rnh_detach(f.a);
	tag_rnh_resolve_timeout(f.a);
	KT_EXPECT_EQ(nh->rnh_type, RNH_COMPOSITE);
	KT_EXPECT_TRUE(nh->rnh_output == rnh_comp_output);
	const uint32_t x = nh->rnh_index;
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, x)), 0);
	KT_EXPECT_EQ(comp_tag_nh_reqs, live);
	KT_EXPECT_EQ(nh_at(f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(f.b)->rnh_refcnt, 1u);
	// The key went with it: the same request makes a new composite.
	KT_ASSERT_EQ(send(f.so, tagged_req(RTM_ADD, 0, f, ab, 2, 100, 7)), 0);
	const uint32_t y = last_composite();
	KT_ASSERT_TRUE(y != 0 && nh_at(y) != nullptr && nh_at(y)->rnh_type == RNH_COMPOSITE);
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, y)), 0);
	soclose(f.so);
}

// On a replica a tagged composite takes the index the master's request
// names.
KTEST(CompNhTag, AReplicaTakesTheMastersIndex)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	const uint32_t want = 0x1F600;
	int e = send(f.so, tagged_req(RTM_ADD, want, f, ab, 2, 100, 9));
	struct rnh_t *nh = nh_at(want);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	KT_ASSERT_EQ(e, 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_type, RNH_COMPOSITE);
	KT_EXPECT_TRUE(rnh_has_valid_tag(nh));
	KT_ASSERT_EQ(send(f.so, req_new(RTM_DELETE, want)), 0);
	soclose(f.so);
}
