// Route and next-hop download on peers whose connection is a capturing
// transport: the wire forms of route and next-hop messages, the next-hop
// and route slots, the has-next-hop masks past 32 peers, the veto, and
// malformed next-hop messages from the engines.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include <initializer_list>

#include "sys/nettnp/tnp_var.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/netpfe/ifmedia/if_pfe_fpc.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/dev/nh_pfe_platform.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/sys/platform_hooks.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/netbridge/vpls_l2addr_wire.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "schema/rtbmsg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/net/tree/itable.h"
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "sys/net/if/if_startup.h"
#include "sys/sys/sysctl.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "tests/sys/net/kt_info_reply.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netpfe/pfe_golden_bodies.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

using namespace pfecap;

// An Online peer in a listener slot that takes every route and next-hop
// message and writes into `cap`.
struct pfe_peer_t *peer_at(uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, index, 0x100 + index, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = index;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = cap_xmit;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_NHDB][s] = p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][s] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

struct pfe_peer_t *setup(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	cap.n = 0;
	return peer_at(1);
}

void flush(struct pfe_peer_t *p)
{
	peer_flush(p);
}

// A next hop with an ifstate record of its own (the record's owner field
// is the next hop's), as the next-hop layer makes them.
struct test_nh {
	struct rnh_t nh;
	struct rts_rnh_ifstate rec;
	uint8_t sa[28];
};

void make_nh(test_nh *t, uint32_t index, uint8_t type, uint8_t af)
{
	bzero(t, sizeof(*t));
	t->nh.rnh_index = index;
	t->nh.rnh_type = type;
	t->nh.rnh_af = af;
	t->nh.rnh_pfe = 1;
	t->nh.rnh_gen = 7;
	t->nh.rnh_ifstate = &t->rec.base;
	t->rec.base.rts_ifs_ptr = reinterpret_cast<struct rts_ifstate **>(&t->nh.rnh_ifstate);
}

void ipv4_gateway(test_nh *t, uint32_t a)
{
	t->sa[0] = 16;
	t->sa[1] = 2;
	be32enc(t->sa + 4, a);
	t->nh.rnh_addr = t->sa;
}

// A family whose link rewrite is four fixed bytes.
int rewrite4(struct iff_t *, void *arg, uint32_t how)
{
	auto *a = static_cast<struct iff_rewrite_args *>(arg);
	if (how != 2 || a->cap < 4)
		return -1;
	static const uint8_t rw[4] = {0xde, 0xad, 0xbe, 0xef};
	memcpy(a->buf, rw, 4);
	return 4;
}

} // namespace

KTEST(RtPfeMsg, GeneralNextHopMessageLayout)
{
	struct pfe_peer_t *p = setup();
	static test_nh t;
	make_nh(&t, 1234, RNH_UNICAST, 2);
	ipv4_gateway(&t, 0x0a000001);
	t.nh.rnh_rtb_index = 9;
	t.nh.rnh_hw_id = 0x55;
	static struct ifl_t ifl;
	ifl.ifl_index = 77;
	static struct iff_t iff;
	static struct iff_procs_t procs;
	procs.slot[IFF_PROC_GETREWRITE] = rewrite4;
	iff.iff_ifl = &ifl;
	iff.iff_af = 2;
	iff.iff_procs = &procs;
	t.nh.rnh_iff = &iff;
	// The slot sends an add through the layer-2 builder with the rewrite.
	KT_EXPECT_EQ(rt_pfe_nh_update(p, 1, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
	flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	const cmsg &c = cap.m[0];
	KT_EXPECT_EQ(c.type, PFE_MSG_TYPE_NHDB);
	KT_EXPECT_EQ(c.subtype, NH_MSG_ADD);
	KT_EXPECT_EQ(c.length, RT_MSG_NH_FIXED + 4);
	KT_EXPECT_EQ(be32dec(c.body), 0x0a000001u);   // gateway, then its following zero byte
	KT_EXPECT_EQ(c.body[4], 0);
	KT_EXPECT_EQ(be16dec(c.body + 1188), 32);
	KT_EXPECT_EQ(be32dec(c.body + 32), 1234u);
	KT_EXPECT_EQ(be32dec(c.body + 40), 77u);
	KT_EXPECT_EQ(be16dec(c.body + 66), 9);
	KT_EXPECT_EQ(be32dec(c.body + 84), 0x55u);
	KT_EXPECT_EQ(c.body[1190], RNH_UNICAST);
	KT_EXPECT_EQ(c.body[1191], 2);                  // IPv4, untagged
	KT_EXPECT_EQ(c.body[1192], 4);
	KT_EXPECT_EQ(be32dec(c.body + 1204), 0xdeadbeefu);
	KT_EXPECT_TRUE(rt_pfe_has_nh(p, &t.nh));
	// A change of a next hop the peer has is a change; without a unit
	// the unit index is 0, and an IPv6 gateway takes 17 bytes.
	cap.n = 0;
	t.nh.rnh_iff = nullptr;
	bzero(t.sa, sizeof(t.sa));
	t.sa[0] = 28;
	t.sa[1] = 28;
	for (int i = 0; i < 16; i++)
		t.sa[8 + i] = (uint8_t)(i + 1);
	KT_EXPECT_EQ(rt_pfe_nh_update(p, 2, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
	flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, NH_MSG_CHANGE);
	KT_EXPECT_EQ(be16dec(cap.m[0].body + 1188), 128);
	KT_EXPECT_EQ(cap.m[0].body[15], 16);
	KT_EXPECT_EQ(cap.m[0].body[16], 0);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 40), 0u);
	KT_EXPECT_EQ(cap.m[0].body[1192], 0);
	mtx_unlock(&Giant);
}

KTEST(RtPfeMsg, SmallNextHopAndRouteMessages)
{
	struct pfe_peer_t *p = setup();
	static test_nh hold;
	make_nh(&hold, 88, RNH_HOLD, 2);
	uint8_t prefix[4] = {192, 168, 7, 0};
	static uint8_t rtbuf[sizeof(struct rtentry) + 16];
	auto *rt = reinterpret_cast<struct rtentry *>(rtbuf);
	bzero(rtbuf, sizeof(rtbuf));
	rt->rt_plen = 25;
	memcpy(rt->rt_prefix, prefix, 4);
	rt->rt_nh = &hold.nh;
	static struct rt_extra extra;
	extra = {};
	extra.rx_value = 3;
	rt->rt_extra = &extra;
	rt->rt_type = 1;
	rt->rt_proto = 2;
	rt->rt_flags = RTF_PFE | 0x1;
	rt->rt_aux1 = 0x1111;
	struct {
		const char *what;
		int (*send)(struct pfe_peer_t *, struct rtentry *, struct rnh_t *);
		uint16_t type, subtype, length;
		uint32_t off, word;
	} cases[] = {
		{"delete", [](struct pfe_peer_t *q, struct rtentry *, struct rnh_t *) { return rt_msg_delete_nh(q, 4242); },
		    6, 11, 4, 0, 4242},
		{"hold to forward",
		    [](struct pfe_peer_t *q, struct rtentry *, struct rnh_t *n) { return rt_msg_hold_to_forward(q, n); }, 6, 16,
		    4, 0, 88},
		{"resolve to hold",
		    [](struct pfe_peer_t *q, struct rtentry *r, struct rnh_t *n) {
			    return rt_msg_resolve_to_hold(q, r->rt_plen, rt_key(r), n, 99);
		    },
		    6, 15, 16, 4, 88},
		{"resolve to forward",
		    [](struct pfe_peer_t *q, struct rtentry *r, struct rnh_t *) {
			    return rt_msg_resolve_to_forward(q, r->rt_plen, rt_key(r), 99);
		    },
		    6, 17, 12, 6, 0xc0a80700},
		{"prefix add",
		    [](struct pfe_peer_t *q, struct rtentry *r, struct rnh_t *n) { return rt_msg_prefix_add(q, 2, r, n, 5); },
		    9, 1, 40, 36, 0xc0a80700},
		{"prefix delete",
		    [](struct pfe_peer_t *q, struct rtentry *r, struct rnh_t *) { return rt_msg_prefix_delete(q, 2, r, 5); }, 9,
		    2, 24, 20, 0xc0a80700},
	};
	for (auto &c : cases) {
		cap.n = 0;
		KT_EXPECT_EQ(c.send(p, rt, &hold.nh), 0);
		flush(p);
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].type, c.type);
		KT_EXPECT_EQ(cap.m[0].subtype, c.subtype);
		KT_EXPECT_EQ(cap.m[0].length, c.length);
		KT_EXPECT_EQ(be32dec(cap.m[0].body + c.off), c.word);
		if (cap.m[0].subtype != c.subtype || be32dec(cap.m[0].body + c.off) != c.word)
			printf("case: %s\n", c.what);
	}
	// The prefix add: next hop, subkey, flags without the kernel's own
	// bits, length, table, aux word, type and protocol.
	cap.n = 0;
	KT_EXPECT_EQ(rt_msg_prefix_add(p, 2, rt, &hold.nh, 5), 0);
	flush(p);
	const uint8_t *b = cap.m[0].body;
	KT_EXPECT_EQ(be32dec(b), 88u);
	KT_EXPECT_EQ(be32dec(b + 4), 3u);
	KT_EXPECT_EQ(be32dec(b + 12), 1u);
	KT_EXPECT_EQ(be16dec(b + 18), 25);
	KT_EXPECT_EQ(be16dec(b + 20), 5);
	KT_EXPECT_EQ(be16dec(b + 22), 0x1111);
	KT_EXPECT_EQ(b[27], 1);
	KT_EXPECT_EQ(b[28], 2);
	// A prefix of length 0 sends no prefix bytes.
	cap.n = 0;
	rt->rt_plen = 0;
	KT_EXPECT_EQ(rt_msg_prefix_delete(p, 2, rt, 5), 0);
	flush(p);
	KT_EXPECT_EQ(cap.m[0].length, 20);
	// A peer that does not take a message is sent nothing, and that is
	// not a failure.
	cap.n = 0;
	p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_NHDB][NH_MSG_DELETE] = 0;
	KT_EXPECT_EQ(rt_msg_delete_nh(p, 1), 0);
	flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
}

// Table next hops name the table they send into (and, localized, their
// engine); le next hops carry their record and device; the le delete its
// device word and delete flag.
// A VPLS instance's table messages carry its learning limit, sequence,
// mesh-group limit, default bridge domain, PBB peer and PBBN id, and its
// add the default bridge domain's VXLAN settings (attribute 25).
KTEST(RtPfeMsg, VplsTableMessagesCarryTheInstanceAndItsBridgeDomain)
{
	struct pfe_peer_t *p = setup();
	mtx_lock(&Giant);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 21;
	r.type = 12;
	r.name = "vs-msg";
	r.namelen = 7;
	struct rtb *rtb = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &rtb, nullptr), 0);
	struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	KT_ASSERT_TRUE(a != nullptr && a->rtb_vpls_default_bd != VPLS_BD_NONE);
	struct rttable_tlvs_rec t;
	memset(&t, 0, sizeof(t));
	t.sel = 25;
	t.u.rtb_def_bd_vxlan_cfg.vnid = 0x123456;
	t.u.rtb_def_bd_vxlan_cfg.l3_rtt = 7;
	const uint8_t group[4] = { 239, 1, 2, 3 }, source[4] = { 192, 0, 2, 9 };
	memcpy(&t.u.rtb_def_bd_vxlan_cfg.mc_group_ip, group, 4);
	memcpy(&t.u.rtb_def_bd_vxlan_cfg.svtep_ip, source, 4);
	t.u.rtb_def_bd_vxlan_cfg.encap_vlan = 1;
	t.u.rtb_def_bd_vxlan_cfg.decap_accept_vlan = 2;
	t.u.rtb_def_bd_vxlan_cfg.vxlan_aging_timer = 0x300;
	t.u.rtb_def_bd_vxlan_cfg.dest_udp_port = 4789;
	uint8_t in[RTB_TLV_SIZE];
	memcpy(in, &t, sizeof(in));
	KT_ASSERT_EQ(rtb->rtb_procs->tlv_info(1, rtb, in, 1), 1);
	a->vpls_rtb_aux_max_learnt = 0x1000;
	a->vpls_rtb_aux_seq = 0x22;
	a->rtb_vpls_max_mesh_group_index = 0x33;
	a->rtb_vpls_pbbn_id = 0x44;

	cap.n = 0;
	KT_EXPECT_EQ(rt_msg_table_add(p, 27, rtb), 0);
	KT_EXPECT_EQ(rt_msg_table_change(p, 27, rtb), 0);
	flush(p);
	KT_ASSERT_EQ(cap.n, 2);
	const uint8_t *b = cap.m[0].body;
	KT_EXPECT_EQ(be32dec(b + 16), 0x1000u);
	KT_EXPECT_EQ(be16dec(b + 46), 0x22);
	KT_EXPECT_EQ(be16dec(b + 212), 0x33);
	KT_EXPECT_EQ(be16dec(b + 214), a->rtb_vpls_default_bd);
	KT_EXPECT_EQ(be16dec(b + 218), 0xffff);   // no PBB peer
	KT_EXPECT_EQ(b[220], 0x44);
	KT_EXPECT_EQ(be32dec(b + 224), 0x123456u);
	KT_EXPECT_EQ(be32dec(b + 228), 7u);
	KT_EXPECT_TRUE(b[232] == 1 && b[233] == 2);
	KT_EXPECT_EQ(be32dec(b + 236), 0x300u);
	KT_EXPECT_EQ(memcmp(b + 240, group, 4), 0);
	KT_EXPECT_EQ(memcmp(b + 256, source, 4), 0);
	KT_EXPECT_TRUE(be32dec(b + 272) == 4 && be32dec(b + 276) == 4);
	KT_EXPECT_EQ(be16dec(b + 280), 4789);
	const uint8_t *c = cap.m[1].body;
	KT_EXPECT_EQ(be32dec(c + 12), 0x1000u);
	KT_EXPECT_EQ(be16dec(c + 40), 0x22);
	KT_EXPECT_EQ(be16dec(c + 62), 0xffff);
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 21;
	(void)rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
	mtx_unlock(&Giant);
}

KTEST(RtPfeMsg, TableAndLeNextHopMessages)
{
	struct pfe_peer_t *p = setup();
	static struct rtb target;
	bzero(&target, sizeof(target));
	target.rtb_id = 9;
	static struct rnh_table_t t;
	bzero(&t, sizeof(t));
	t.common.rnh_type = RNH_TABLE;
	t.common.rnh_index = 77;
	t.common.rnh_af = 2;
	t.common.rnh_size = sizeof(t);
	t.rnht_rtb = &target;
	t.rnht_pfe = 3;
	struct {
		uint32_t uflags;
		uint16_t engine;
	} tables[] = {{0, 0xffff}, {0x400000, 3}};
	for (const auto &c : tables) {
		t.common.rnh_uflags = c.uflags;
		cap.n = 0;
		KT_EXPECT_EQ(rt_msg_add_table_nh(p, &t.common), 0);
		flush(p);
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].subtype, NH_MSG_ADD_TABLE);
		KT_EXPECT_EQ(be32dec(cap.m[0].body), 77u);
		KT_EXPECT_EQ(be16dec(cap.m[0].body + 4), 9);
		KT_EXPECT_EQ(be16dec(cap.m[0].body + 6), c.engine);
		KT_EXPECT_EQ(cap.m[0].body[8], rt_pfe_af_to_proto(2));
	}
	static struct rnh_le_t le;
	bzero(&le, sizeof(le));
	le.rnhle_nh.rnh_type = RNH_LE;
	le.rnhle_nh.rnh_index = 0x9005;
	le.rnhle_nh.rnh_rtb_index = 4;
	le.rnhle_nh.rnh_af = 2;
	le.rnhle_nh.rnh_uflags = RNH_LE_UF_DELETE;
	const uint8_t image[8] = {8, 18, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
	memcpy(le.rnhle_addr, image, sizeof(image));
	le.rnhle_seq = 10;
	le.rnhle_value = 0x77;
	le.rnhle_dev_index = 3;
	le.rnhle_dev_gen = 5;
	uint8_t want[RT_MSG_LE_LEN] = {0, 0, 0x90, 0x05, 0, 4, 0, rt_pfe_af_to_proto(2), 0, 0, 0, 10, 0, 0, 0, 0x77, 0, 0,
		0, 3, 0, 0, 0, 5, 0, 0, 0, 4, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0, 0};
	const uint16_t subtypes[] = {NH_MSG_ADD_LE, NH_MSG_CHANGE_LE};
	for (int op = 1; op <= 2; op++) {
		cap.n = 0;
		KT_EXPECT_EQ(rt_msg_send_le_nh(p, op, &le.rnhle_nh), 0);
		flush(p);
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].subtype, subtypes[op - 1]);
		KT_EXPECT_EQ(cap.m[0].length, RT_MSG_LE_LEN);
		KT_EXPECT_EQ(memcmp(cap.m[0].body, want, sizeof(want)), 0);
	}
	cap.n = 0;
	KT_EXPECT_EQ(rt_msg_send_le_nh(p, 3, &le.rnhle_nh), 0);
	flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(rt_msg_delete_lenh(p, 0x9005, 5, 4), 0);
	flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, NH_MSG_DELETE_LE);
	KT_EXPECT_EQ(cap.m[0].length, 12);
	KT_EXPECT_EQ(be32dec(cap.m[0].body), 0x9005u);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 4), 5u);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 8), 4u);
	mtx_unlock(&Giant);
}

// Ageing queries: host-order entries go out in network order, one
// message to each engine asked; a query longer than the transport takes
// goes as several messages, none reaching its maximum; the engine list of
// a unit is bounded by the array it is given.
KTEST(RtPfeMsg, AgeingQueriesToEngines)
{
	struct pfe_peer_t *p1 = setup();
	struct pfe_peer_t *p2 = peer_at(2);
	alignas(4) uint8_t e1[16] = {}, e2[12] = {};
	auto *a = reinterpret_cast<struct vpls_l2addr_entry *>(e1);
	a->vle_ifl_index = 0x01020304;
	a->vle_addr_len = 6;
	a->vle_op = VLE_OP_QUERY;
	const uint8_t mac[6] = {0x02, 0, 0x5e, 0, 0x53, 0x01};
	memcpy(a->vle_addr, mac, 6);
	auto *b = reinterpret_cast<struct vpls_l2addr_entry *>(e2);
	b->vle_ifl_index = 77;
	b->vle_addr_len = 2;
	b->vle_op = VLE_OP_QUERY;
	b->vle_addr[0] = 0xaa;
	b->vle_addr[1] = 0xbb;
	struct vpls_l2addr_entry *entries[2] = {a, b};
	struct pfe_peer_t *engines[2] = {p1, p2};
	KT_EXPECT_EQ(vpls_query_pfe_peers(engines, 2, entries, 2), 0);
	flush(p1);
	flush(p2);
	KT_ASSERT_EQ(cap.n, 2);
	const uint8_t want[32] = {0, 2, 0, 0, 1, 2, 3, 4, 0, 6, 3, 0, 0x02, 0, 0x5e, 0, 0x53, 0x01, 0, 0,
		0, 0, 0, 77, 0, 2, 3, 0, 0xaa, 0xbb, 0, 0};
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(cap.m[i].type, PFE_MSG_TYPE_NHDB);
		KT_EXPECT_EQ(cap.m[i].subtype, NH_MSG_L2ADDR);
		KT_EXPECT_EQ(cap.m[i].length, sizeof(want));
		KT_EXPECT_EQ(memcmp(cap.m[i].body, want, sizeof(want)), 0);
	}
	// five entries of 4000 address bytes: four fit below the maximum
	constexpr int N = 5;
	struct vpls_l2addr_entry *big[N];
	for (int i = 0; i < N; i++) {
		big[i] = static_cast<struct vpls_l2addr_entry *>(malloc(vle_size(4000), M_TEMP, M_WAITOK | M_ZERO));
		big[i]->vle_ifl_index = (uint32_t)i;
		big[i]->vle_addr_len = 4000;
		big[i]->vle_op = VLE_OP_QUERY;
	}
	int sent = -1;
	cap.n = 0;
	KT_EXPECT_EQ(rt_msg_send_l2addr_nhmsg(p1, big, N, &sent), 0);
	KT_EXPECT_EQ(sent, 4);
	flush(p1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].length, 4 + 4 * vle_size(4000));
	KT_EXPECT_TRUE(cap.m[0].length < pfe_ipc_max_size());
	KT_EXPECT_EQ(be16dec(cap.m[0].body), 4);
	cap.n = 0;
	KT_EXPECT_EQ(vpls_query_pfe_peers(engines, 1, big, N), 0);
	flush(p1);
	KT_ASSERT_EQ(cap.n, 2);
	KT_EXPECT_EQ(be16dec(cap.m[0].body), 4);
	KT_EXPECT_EQ(be16dec(cap.m[1].body), 1);
	KT_EXPECT_EQ(cap.m[1].length, 4 + vle_size(4000));
	KT_EXPECT_EQ(be32dec(cap.m[1].body + 4), 4u);
	// The first error ends the query: the engines after it are not asked.
	cap.n = 0;
	struct pfe_peer_t *broken[2] = {nullptr, p1};
	KT_EXPECT_EQ(vpls_query_pfe_peers(broken, 2, entries, 2), EINVAL);
	// Nothing to send sends nothing.
	KT_EXPECT_EQ(vpls_query_pfe_peers(engines, 2, entries, 0), 0);
	KT_EXPECT_EQ(vpls_query_pfe_peers(engines, 2, entries, -1), 0);
	flush(p1);
	flush(p2);
	KT_EXPECT_EQ(cap.n, 0);
	// An entry no message can hold ends that engine's query, not the next one's.
	auto *huge = static_cast<struct vpls_l2addr_entry *>(malloc(vle_size(65000), M_TEMP, M_WAITOK | M_ZERO));
	huge->vle_addr_len = 65000;
	struct vpls_l2addr_entry *stuck[2] = {huge, a};
	KT_EXPECT_EQ(vpls_query_pfe_peers(engines, 2, stuck, 2), 0);
	flush(p1);
	flush(p2);
	KT_EXPECT_TRUE(cap.n <= 2);
	for (int i = 0; i < cap.n; i++)
		KT_EXPECT_EQ(be16dec(cap.m[i].body), 0);
	free(huge, M_TEMP);
	for (auto *e : big)
		free(e, M_TEMP);
	KT_EXPECT_EQ(rt_msg_send_l2addr_nhmsg(nullptr, entries, 2, &sent), EINVAL);
	// the engines of a unit: as many as the array holds
	struct ifl_t unit;
	bzero(&unit, sizeof(unit));
	struct pfe_peer_t *list[4] = {};
	int n = -1;
	KT_EXPECT_TRUE(vpls_pfe_fill_peer_array(&unit, list, &n, 2) == list);
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_TRUE((list[0] == p1 && list[1] == p2) || (list[0] == p2 && list[1] == p1));
	KT_EXPECT_TRUE(vpls_pfe_fill_peer_array(&unit, list, &n, 1) == list);
	KT_EXPECT_EQ(n, 1);
	KT_EXPECT_TRUE(vpls_pfe_fill_peer_array(nullptr, list, &n, 2) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNh, SlotSkipsWhatTheEnginesDoNotHoldAndDeletesWhatTheyDo)
{
	struct pfe_peer_t *p = setup();
	static test_nh t;
	struct {
		const char *what;
		uint8_t type, af, pfe;
		int op;
		int sent;
		uint16_t subtype;
	} cases[] = {
		{"not of interest", RNH_UNICAST, 2, 0, 1, 0, 0},
		{"family above 80", RNH_UNICAST, 81, 1, 1, 0, 0},
		{"family not downloaded", RNH_UNICAST, 38, 1, 1, 0, 0},
		{"kind 16", 16, 2, 1, 1, 0, 0},
		{"discard", RNH_DISCARD, 2, 1, 1, 1, NH_MSG_ADD},
		{"resolve change", RNH_RESOLVE, 2, 1, 2, 0, 0},
		{"table", RNH_TABLE, 2, 1, 1, 1, NH_MSG_ADD_TABLE},
		{"indirect change", RNH_INDR, 2, 1, 2, 1, NH_MSG_CHANGE_INDIRECT},
		{"delete", RNH_UNICAST, 2, 1, 3, 1, NH_MSG_DELETE},
	};
	for (auto &c : cases) {
		make_nh(&t, 500, c.type, c.af);
		t.nh.rnh_pfe = c.pfe;
		cap.n = 0;
		KT_EXPECT_EQ(rt_pfe_nh_update(p, c.op, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
		flush(p);
		KT_EXPECT_EQ(cap.n, c.sent);
		if (cap.n != c.sent || (c.sent && cap.m[0].subtype != c.subtype))
			printf("case: %s\n", c.what);
	}
	// A next hop that is gone is deleted from its delete identity.
	static struct rts_rnh_del_ident del;
	bzero(&del, sizeof(del));
	del.kind = RNH_UNICAST;
	del.af = 2;
	del.pfe = 1;
	del.index = 501;
	make_nh(&t, 501, RNH_UNICAST, 2);
	t.rec.base.rts_ifs_ptr = nullptr;
	t.rec.del = &del;
	cap.n = 0;
	KT_EXPECT_EQ(rt_pfe_nh_update(p, 3, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
	flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(be32dec(cap.m[0].body), 501u);
	mtx_unlock(&Giant);
}

// Multicast-group next hops go out as general next hops resolving to their
// group's next hop (a change only with a route); crypto next hops as their
// own add with the secondary next hop and the name (a change is unknown); a
// sample next hop is never changed.
KTEST(RtDlNh, GroupCryptoAndSampleKinds)
{
	struct pfe_peer_t *p = setup();
	static test_nh t;
	static uint8_t rtbuf[sizeof(struct rtentry) + 16];
	auto *rt = reinterpret_cast<struct rtentry *>(rtbuf);
	bzero(rtbuf, sizeof(rtbuf));
	rnh_mgroup_group_nh = [](const struct rnh_t *) -> uint32_t { return 777; };
	rnh_crypto_name = [](const struct rnh_t *) -> const char * { return "sa-one"; };
	struct {
		const char *what;
		uint8_t type;
		int op;
		bool route;
		int done, sent;
		uint16_t subtype;
	} cases[] = {
		{"group add", RNH_MGROUP, 1, false, 1, 1, NH_MSG_ADD},
		{"group change with a route", RNH_MGROUP, 2, true, 1, 1, NH_MSG_CHANGE},
		{"group change without a route", RNH_MGROUP, 2, false, 1, 0, 0},
		{"crypto add", RNH_CRYPTO, 1, false, 1, 1, NH_MSG_ADD_CRYPTO},
		{"crypto change", RNH_CRYPTO, 2, false, 0, 0, 0},
		{"sample change", RNH_SAMPLE, 2, false, 0, 0, 0},
	};
	for (auto &c : cases) {
		make_nh(&t, 600, c.type, 2);
		t.nh.rnh_subnh_index = 601;
		t.nh.rnh_rt = c.route ? rt : nullptr;
		cap.n = 0;
		int done = rt_pfe_nh_update(p, c.op, &t.rec.base.rts_ifs_ident, &t.rec.base);
		flush(p);
		KT_EXPECT_EQ(done, c.done);
		KT_EXPECT_EQ(cap.n, c.sent);
		if (done != c.done || cap.n != c.sent || (c.sent && cap.m[0].subtype != c.subtype)) {
			printf("case: %s\n", c.what);
			continue;
		}
		if (c.sent == 0)
			continue;
		const uint8_t *b = cap.m[0].body;
		if (c.type == RNH_MGROUP) {
			KT_EXPECT_EQ(be32dec(b + 32), 600u);
			KT_EXPECT_EQ(be32dec(b + 36), 777u);
			KT_EXPECT_EQ(b[1190], RNH_MGROUP);
		} else {
			// index, secondary, length with the zero, the name
			KT_EXPECT_EQ(cap.m[0].length, 20);
			KT_EXPECT_EQ(be32dec(b), 600u);
			KT_EXPECT_EQ(be32dec(b + 4), 601u);
			KT_EXPECT_EQ(b[8], 7);
			KT_EXPECT_EQ(memcmp(b + 12, "sa-one", 7), 0);
		}
	}
	// The group's next hop is 0 without its owner's record.
	rnh_mgroup_group_nh = nullptr;
	make_nh(&t, 602, RNH_MGROUP, 2);
	cap.n = 0;
	KT_EXPECT_EQ(rt_pfe_nh_update(p, 1, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
	flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 36), 0u);
	rnh_crypto_name = nullptr;
	mtx_unlock(&Giant);
}

KTEST(RtPfeNh, HasNextHopMaskCoversEveryListenerSlot)
{
	struct pfe_peer_t *first = setup();
	struct pfe_peer_t *peers[48];
	for (uint32_t i = 0; i < 48; i++)
		peers[i] = i == 0 ? first : peer_at(10 + i);
	KT_ASSERT_TRUE(peer_index(peers[47]) >= 40);
	static test_nh t;
	make_nh(&t, 900, RNH_UNICAST, 2);
	for (struct pfe_peer_t *p : peers)
		KT_EXPECT_FALSE(rt_pfe_has_nh(p, &t.nh));
	rt_pfe_set_has_nh(peers[47], &t.nh);
	rt_pfe_set_has_nh(peers[3], &t.nh);
	KT_EXPECT_TRUE(rt_pfe_has_nh(peers[47], &t.nh));
	KT_EXPECT_TRUE(rt_pfe_has_nh(peers[3], &t.nh));
	KT_EXPECT_FALSE(rt_pfe_has_nh(peers[46], &t.nh));
	// Slot n + 32 is not slot n.
	for (struct pfe_peer_t *p : peers)
		if (p != peers[47] && p != peers[3] && peer_index(p) % 32 == peer_index(peers[47]) % 32)
			KT_EXPECT_FALSE(rt_pfe_has_nh(p, &t.nh));
	// A new next hop under the same index starts with no peer.
	uint32_t before = rt_pfe_nh_mask_count();
	t.nh.rnh_gen++;
	KT_EXPECT_FALSE(rt_pfe_has_nh(peers[47], &t.nh));
	KT_EXPECT_EQ(rt_pfe_nh_mask_count(), before - 1);
	// The deletes sent to both holders drop the mask.
	t.nh.rnh_gen--;
	rt_pfe_set_has_nh(peers[47], &t.nh);
	rt_pfe_set_has_nh(peers[3], &t.nh);
	before = rt_pfe_nh_mask_count();
	struct pfe_peer_t *holders[2] = {peers[3], peers[47]};
	for (struct pfe_peer_t *p : holders)
		KT_EXPECT_EQ(rt_pfe_nh_update(p, 3, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
	KT_EXPECT_EQ(rt_pfe_nh_mask_count(), before - 1);
	mtx_unlock(&Giant);
}

// Thousands of next hops each keep their own holders while the masks' hash
// grows under them, a reused index starts clean, and forgetting them
// takes every mask away.
KTEST(RtPfeNh, HasNextHopMasksOfThousandsOfNextHops)
{
	struct pfe_peer_t *a = setup(), *b = peer_at(11);
	constexpr uint32_t N = 5000;
	static struct rnh_t nhs[N];
	const uint32_t before = rt_pfe_nh_mask_count();
	for (uint32_t i = 0; i < N; i++) {
		bzero(&nhs[i], sizeof(nhs[i]));
		nhs[i].rnh_index = 20000 + 7 * i;
		nhs[i].rnh_gen = 3;
		rt_pfe_set_has_nh(i % 3 == 0 ? b : a, &nhs[i]);
	}
	KT_EXPECT_EQ(rt_pfe_nh_mask_count(), before + N);
	for (uint32_t i = 0; i < N; i++) {
		KT_ASSERT_EQ(rt_pfe_has_nh(a, &nhs[i]), i % 3 != 0);
		KT_ASSERT_EQ(rt_pfe_has_nh(b, &nhs[i]), i % 3 == 0);
	}
	nhs[10].rnh_gen++;
	KT_EXPECT_FALSE(rt_pfe_has_nh(a, &nhs[10]));
	KT_EXPECT_EQ(rt_pfe_nh_mask_count(), before + N - 1);
	for (uint32_t i = 0; i < N; i++)
		rt_pfe_nh_mask_forget(nhs[i].rnh_index);
	KT_EXPECT_EQ(rt_pfe_nh_mask_count(), before);
	mtx_unlock(&Giant);
}

// A unilist of n members (index 1000 + i, weight i, value 2i, flags i & 1)
// with an ifstate record of its own.
struct test_list {
	alignas(8) uint8_t store[sizeof(struct rnh_list_t) + 101 * sizeof(struct rnhlist_member)];
	struct rts_rnh_ifstate rec;
	struct rnh_t members[100];
};

struct rnh_t *make_list(test_list *t, uint32_t index, uint32_t n)
{
	bzero(t, sizeof(*t));
	auto *l = reinterpret_cast<struct rnh_list_t *>(t->store);
	struct rnh_t *nh = &l->rnhl_nh;
	nh->rnh_index = index;
	nh->rnh_type = RNH_UNILIST;
	nh->rnh_af = 2;
	nh->rnh_pfe = 1;
	nh->rnh_rtb_index = 3;
	nh->rnh_fwd_flags = RNHLIST_FWDF_PAIR;
	nh->rnh_ifstate = &t->rec.base;
	t->rec.base.rts_ifs_ptr = reinterpret_cast<struct rts_ifstate **>(&nh->rnh_ifstate);
	l->rnhl_key.sec_ifl = 77;
	for (uint32_t i = 0; i < n; i++) {
		t->members[i].rnh_index = 1000 + i;
		rnhlist_members(l)[i] = { &t->members[i], (uint16_t)i, (uint16_t)(2 * i), (uint8_t)(i & 1), {} };
	}
	l->rnhl_nhops = (uint16_t)n;
	return nh;
}

KTEST(RtPfeNh, UnilistsAreSentWithAtMost64Members)
{
	struct pfe_peer_t *p = setup();
	static test_list t;
	struct {
		uint32_t n, sent;
		int op;
		int messages;
	} cases[] = {
		{3, 3, 1, 1}, {64, 64, 1, 1}, {100, 64, 1, 1},
		{3, 0, 2, 0},   // a unilist does not change at the engines
	};
	for (const auto &c : cases) {
		make_list(&t, 600, c.n);
		cap.n = 0;
		KT_EXPECT_EQ(rt_pfe_nh_update(p, c.op, &t.rec.base.rts_ifs_ident, &t.rec.base), 1);
		flush(p);
		KT_ASSERT_EQ(cap.n, c.messages);
		if (c.messages == 0)
			continue;
		const uint8_t *b = cap.m[0].body;
		KT_EXPECT_EQ(cap.m[0].subtype, NH_MSG_ADD_UNILIST);
		KT_EXPECT_EQ(cap.m[0].length, 24 + 12 * c.sent);
		KT_EXPECT_EQ(be32dec(b), 600u);
		KT_EXPECT_EQ(be32dec(b + 4), 77u);
		KT_EXPECT_EQ(be64dec(b + 8), RNHLIST_FWDF_PAIR);
		KT_EXPECT_EQ(be16dec(b + 16), c.sent);
		KT_EXPECT_EQ(be16dec(b + 18), 3u);
		KT_EXPECT_EQ(b[20], 2u);
		for (uint32_t i = 0; i < c.sent; i++) {
			const uint8_t *e = b + 24 + 12 * i;
			KT_EXPECT_EQ(be32dec(e), 1000 + i);
			KT_EXPECT_EQ(be16dec(e + 4), i);
			KT_EXPECT_EQ(be16dec(e + 6), 2 * i);
			KT_EXPECT_EQ(e[8], i & 1);
		}
	}
	mtx_unlock(&Giant);
}

KTEST(RtPfeVeto, RouteMaximumAndOneLogPerFiveSeconds)
{
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(rts_veto == rt_pfe_veto);
	KT_EXPECT_TRUE(rt_pfe_veto_max_routes > 0);
	uint8_t hdr[64];
	bzero(hdr, sizeof(hdr));
	hdr[5] = 2;   // route
	hdr[6] = 1;   // add
	uint32_t live = rts_ifs_stats.owned_per_type != nullptr ? rts_ifs_stats.owned_per_type[IFS_TYPE_ROUTE] : 0;
	unsigned long saved = rt_pfe_veto_max_routes;
	rt_pfe_veto_max_routes = live;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), 0);   // at the maximum: one more may come
	if (live > 0) {
		rt_pfe_veto_max_routes = live - 1;
		uint32_t logs = rt_pfe_veto_logs;
		KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
		KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
		KT_EXPECT_EQ(rt_pfe_veto_logs, logs + 1);
		// A change or a get is not an add.
		hdr[6] = 2;
		KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), 0);
		hdr[6] = 8;
		KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
		hdr[6] = 1;
		rt_pfe_veto_warn_time -= 5;
		KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
		KT_EXPECT_EQ(rt_pfe_veto_logs, logs + 2);
	}
	// Next hops are not counted against the route maximum.
	hdr[5] = 10;
	rt_pfe_veto_max_routes = 0;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), 0);
	// Kernel memory short: every write is refused, adds with ENOMEM first.
	unsigned int free_saved = vm_kmem_map_free;
	// Above the floor of every write, below the floor of adds.
	vm_kmem_map_free = (unsigned int)(vm_kmem_size / 32 < 0xa00000ul ? vm_kmem_size / 32 : 0xa00000ul);
	hdr[6] = 2;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), 0);
	hdr[6] = 1;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOMEM);
	vm_kmem_map_free = 0;
	hdr[6] = 4;
	KT_EXPECT_EQ(rt_pfe_veto(hdr, nullptr), ENOBUFS);
	vm_kmem_map_free = free_saved;
	rt_pfe_veto_max_routes = saved;
	mtx_unlock(&Giant);
}

KTEST(RtPfeMod, FamiliesAndProtocolCodes)
{
	struct {
		int af;
		int interesting;
		uint8_t proto;
		const char *name;
	} cases[] = {
		{2, 1, 2, "IPv4"}, {28, 1, 6, "IPv6"}, {37, 1, 5, "MPLS"}, {38, 0, 1, "TNP"}, {50, 1, 27, "VPLS"},
		{7, 0, 10, "ISO"}, {81, 0, 1, "Unknown"}, {0x102, 1, 2, "IPv4"}, {47, 1, 23, "Unknown"},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(rt_pfe_af_interesting(c.af), c.interesting);
		KT_EXPECT_EQ(rt_pfe_af_to_proto(c.af), c.proto);
		KT_EXPECT_STREQ(rt_pfe_af_to_string(c.af), c.name);
	}
	KT_EXPECT_EQ(rt_pfe_modevent(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(rt_pfe_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
	// A next hop whose interest byte is already set keeps it.
	static struct rnh_t nh;
	bzero(&nh, sizeof(nh));
	nh.rnh_pfe = 3;
	rt_pfe_set_rnh_interesting(&nh, 0);
	KT_EXPECT_EQ(nh.rnh_pfe, 3);
	nh.rnh_pfe = 0;
	nh.rnh_type = RNH_TABLE;
	rt_pfe_set_rnh_interesting(&nh, 0);
	KT_EXPECT_EQ(nh.rnh_pfe, 1);
	KT_EXPECT_STREQ(rt_nh_ipc_get_subtype_string(12), "Undefined");
	KT_EXPECT_STREQ(rt_nh_ipc_get_subtype_string(14), "RESOLVE ADDR");
	KT_EXPECT_STREQ(rt_ipc_get_subtype_string(9), "Undefined");
}

namespace {

// A resolve route of the route layer: 10.9.9.0/24, host routes of 32 bits,
// no resolver; null when it could not be made.
struct rtentry *resolve_subnet(struct rtb *t)
{
	static struct iff_t iff;
	iff.iff_af = 2;
	const uint8_t params[RTR_PARAMS_LEN] = {32, 0, 2, 30};
	struct rnh_t *nh = rtr_nhalloc(t, &iff, nullptr, 0, 4, params, nullptr, nullptr);
	const uint8_t net[4] = {10, 9, 9, 0};
	return nh != nullptr ? rt_add(t, 24, net, 0, RTT_USER, 0, 0, nh, nullptr) : nullptr;
}

} // namespace

KTEST(RtPfeNhMsg, MalformedMessagesFromPeersAreRefused)
{
	struct pfe_peer_t *p = setup();
	int slot = peer_index(p);
	static test_nh res;
	make_nh(&res, 4000, RNH_RESOLVE, 2);
	KT_ASSERT_EQ(nhid_insert_idx(&res.nh, 4000), 0);
	// A resolve route of the route layer: 10.9.9.0/24, host routes of 32.
	struct rtb *t = rt_table_get(2, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct rtentry *subnet = resolve_subnet(t);
	KT_ASSERT_TRUE(subnet != nullptr);
	struct rnh_t *real = subnet->rt_nh;
	constexpr uint32_t REAL = 0xffff0001;
	uint32_t mc_gone = rtr_stats[0], mc_all = rtr_stats[1];
	static uint8_t msg[2048];
	struct {
		const char *what;
		uint16_t type, subtype, length;
		uint8_t status;
		uint32_t w0;
		uint16_t bits;
		uint8_t proto;
		uint32_t addr;
		int result;
	} cases[] = {
		{"another major type", 9, 14, 16, 0, 4000, 32, 2, 0, EOPNOTSUPP},
		{"resolve shorter than its header", 6, 14, 8, 0, 4000, 32, 2, 0, EINVAL},
		{"resolve longer address than body", 6, 14, 12, 0, 4000, 32, 2, 0, EINVAL},
		{"resolve address over 128 bits", 6, 14, 64, 0, 4000, 200, 2, 0, EINVAL},
		{"resolve of a next hop that is gone", 6, 14, 16, 0, 4001, 32, 2, 0, ENOENT},
		{"resolve of broadcast through a next hop that is gone", 6, 14, 16, 0, 4001, 32, 2, 0xffffffff, ENOENT},
		{"resolve of a next hop that is no resolve", 6, 14, 16, 0, 1, 32, 2, 0, ENOENT},
		{"resolve through a record the route layer did not make", 6, 14, 16, 0, 4000, 32, 99, 0, 0},
		{"resolve with another length than the host routes'", 6, 14, 16, 0, REAL, 24, 2, 0x0a090905, 0},
		{"resolve of an address outside the subnet", 6, 14, 16, 0, REAL, 32, 2, 0x0b000001, 0},
		{"resolve of an address of the subnet", 6, 14, 16, 0, REAL, 32, 2, 0x0a090905, 0},
		{"statistics reply shorter than its header", 6, 30, 16, 0, 0, 0, 0, 0, EINVAL},
		{"statistics reply with more entries than bytes", 6, 30, 56, 0, 0x00050000, 0, 0, 0, EINVAL},
		{"statistics reply that fits, for no request", 6, 30, 56, 0, 0x00010000, 0, 0, 0, ENOENT},
		{"failure reply of a short add", 6, 1, 4, 3, 0, 0, 0, 0, 0},
		{"failure reply of a short composite", 6, 40, 0, 3, 0, 0, 0, 0, 0},
		{"unexpected subtype", 6, 200, 0, 0, 0, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		bzero(msg, sizeof(msg));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = c.type;
		h->subtype = c.subtype;
		h->length = c.length;
		h->status = c.status;
		uint8_t *b = msg + PFE_IPC_HDR_LEN;
		be32enc(b, c.w0 == REAL ? real->rnh_index : c.w0);
		be16enc(b + 8, c.bits);
		b[10] = c.proto;
		be32enc(b + 12, c.addr);
		int r = c.type == PFE_MSG_TYPE_NHDB ? pfe_peer_msg_handler(p, msg) : rt_pfe_nh_msg_handler(msg, slot);
		KT_EXPECT_EQ(r, c.result);
		if (r != c.result)
			printf("case: %s (got %d)\n", c.what, r);
	}
	// Only the request of the subnet's address with the host length made a
	// hold; the broadcast through a gone next hop was counted.
	uint8_t a5[4] = {10, 9, 9, 5}, a11[4] = {11, 0, 0, 1};
	struct rtentry *host = t->rtb_ops->rn_find(t, 32, a5, 0, 0, 0, 0);
	KT_ASSERT_TRUE(host != nullptr);
	KT_EXPECT_EQ(host->rt_nh->rnh_type, RNH_HOLD);
	KT_EXPECT_TRUE(t->rtb_ops->rn_find(t, 24, a5, 0, 0, 0, 0) != nullptr);
	KT_EXPECT_TRUE(t->rtb_ops->rn_find(t, 32, a11, 0, 0, 0, 0) == nullptr);
	KT_EXPECT_EQ(rtr_stats[0], mc_gone + 1);
	KT_EXPECT_EQ(rtr_stats[1], mc_all + 1);
	rtr_delete_before_timeout(nullptr, host);
	nhid_remove_idx(4000);
	mtx_unlock(&Giant);
}

namespace {

// Delivers every record the peer still has, as its proxy does.
void drain(struct pfe_peer_t *p)
{
	struct rts_ifstate *rec = nullptr;
	for (int i = 0; i < 10000 && peer_updatable(p, &rec, 0); i++) {
		struct rts_ifstate_client *cl = p->pfe_ifclient;
		rts_ifstate_increment_client_refcount(rec);
		int handled = peer_deliver_msg(p, rec, 0);
		if (handled)
			rts_ifstate_dispose(rec, cl);
		rts_ifstate_decrement_client_refcount(rec);
		if (!handled)
			break;
	}
	peer_flush(p);
}

struct pfe_peer_t *client_peer(uint32_t index)
{
	struct pfe_peer_t *p = peer_at(index);
	p->pfe_rcv.pfe_ifs_types = 1ull << 4 | 1ull << IFS_TYPE_ROUTE | 1ull << IFS_TYPE_NEXTHOP;
	peer_register_as_ifclient(p);
	return p;
}

int find_msg(int slot, uint16_t type, uint16_t subtype, uint32_t off, uint32_t word, int *count)
{
	int at = -1;
	*count = 0;
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].slot == slot && cap.m[i].type == type && cap.m[i].subtype == subtype &&
		    be32dec(cap.m[i].body + off) == word) {
			if (at < 0)
				at = i;
			(*count)++;
		}
	return at;
}

// An attached unicast next hop to gateway sa on unit 77, released with
// its last route; null when it could not be made.
struct rnh_t *unicast_nh(const uint8_t *sa)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	static struct ifl_t ifl;
	ifl.ifl_index = 77;
	static struct iff_t iff;
	iff.iff_ifl = &ifl;
	iff.iff_af = 2;
	nh->rnh_iff = &iff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = sa;
	nh->rnh_output = ifoutput_discard;
	if (rnh_attach(nh) != 0)
		return nullptr;
	nh->rnh_flags |= RNHF_RELEASED;
	return nh;
}

} // namespace

KTEST(RtPfeDownload, NextHopReachesEveryPeerBeforeItsRouteAndEachRouteOnce)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *peers[2] = {client_peer(1), client_peer(2)};
	for (struct pfe_peer_t *p : peers) {
		KT_ASSERT_TRUE(p->pfe_ifclient != nullptr);
		drain(p);   // what the kernel made at boot
	}
	cap.n = 0;
	static uint8_t sa[16] = {16, 2, 0, 0, 10, 1, 2, 3};
	struct rnh_t *nh = unicast_nh(sa);
	KT_ASSERT_TRUE(nh != nullptr);
	struct rtb *rtb = rt_table_get(2, 0);
	KT_ASSERT_TRUE(rtb != nullptr);
	uint8_t prefix[4] = {10, 9, 8, 0};
	struct rtentry *rt = rt_add(rtb, 24, prefix, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE((rt->rt_flags & RTF_PFE) != 0);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	for (struct pfe_peer_t *p : peers) {
		int slot = peer_index(p), nnh = 0, nrt = 0;
		int at_nh = find_msg(slot, PFE_MSG_TYPE_NHDB, NH_MSG_ADD, 32, nh->rnh_index, &nnh);
		int at_rt = find_msg(slot, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_ADD, 0, nh->rnh_index, &nrt);
		KT_EXPECT_EQ(nnh, 1);
		KT_EXPECT_EQ(nrt, 1);
		KT_EXPECT_TRUE(at_nh >= 0 && at_rt > at_nh);
		if (at_rt >= 0)
			KT_EXPECT_EQ(be32dec(cap.m[at_rt].body + 36), 0x0a090800u);
		KT_EXPECT_TRUE(rt_pfe_has_nh(p, nh));
	}
	// The route's delete reaches both peers once.
	cap.n = 0;
	// (the next hop may go with its route)
	const uint32_t nh_index = nh->rnh_index;
	rt_delete(rtb, rt);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	for (struct pfe_peer_t *p : peers) {
		int n = 0;
		find_msg(peer_index(p), PFE_MSG_TYPE_RT, RT_MSG_PREFIX_DELETE, 0, nh_index, &n);
		KT_EXPECT_EQ(n, 1);
	}
	mtx_unlock(&Giant);
}

// A table made and deleted before an engine has read its permanent routes:
// their adds are dropped with them (the kernel stopped here on a check that
// no pending add may outlive its route), and nothing of them is sent.
KTEST(RtPfeDownload, TableDeletedBeforeTheEngineReadsItsRoutes)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = client_peer(1);
	KT_ASSERT_TRUE(p->pfe_ifclient != nullptr);
	drain(p);
	cap.n = 0;
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = 2;
	r.id = RTB_ID_NONE;
	r.type = 4;
	r.name = "dl-gone";
	r.namelen = 8;
	struct rtb *t = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), 0);
	KT_ASSERT_TRUE(t != nullptr);
	uint16_t id = t->rtb_id;
	struct rt_table_req d;
	memset(&d, 0, sizeof(d));
	d.af = 2;
	d.id = id;
	d.type = 4;
	KT_EXPECT_EQ(rt_table_request(IF_OP_DELETE, &d, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(rt_table_get(2, id) == nullptr);
	drain(p);
	int adds = 0, dels = 0;
	for (int i = 0; i < cap.n; i++) {
		adds += cap.m[i].type == PFE_MSG_TYPE_RT && cap.m[i].subtype == RT_MSG_PREFIX_ADD;
		dels += cap.m[i].type == PFE_MSG_TYPE_RT && cap.m[i].subtype == RT_MSG_PREFIX_DELETE;
	}
	KT_EXPECT_EQ(adds, 0);
	KT_EXPECT_EQ(dels, 0);
	mtx_unlock(&Giant);
}

// A localized table's routes reach only the engine slots its bitmap names.
KTEST(RtPfeDownload, LocalizedTableRoutesOnlyReachItsSlots)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *peers[2] = {client_peer(1), client_peer(2)};
	peers[0]->pfe_slot = 1;
	peers[1]->pfe_slot = 2;
	for (struct pfe_peer_t *p : peers)
		drain(p);
	uint32_t product = qzv_product_type;
	qzv_product_type = 21;
	struct rtb *rtb = rt_table_get(2, 0);
	KT_ASSERT_TRUE(rtb != nullptr);
	uint32_t bitmap[2] = {rtb->rtb_localization_fpc_bitmap[0], rtb->rtb_localization_fpc_bitmap[1]};
	rtb->rtb_localization_fpc_bitmap[0] = 1u << 2;
	rtb->rtb_localization_fpc_bitmap[1] = 0;
	cap.n = 0;
	static uint8_t sa[16] = {16, 2, 0, 0, 10, 1, 2, 4};
	struct rnh_t *nh = unicast_nh(sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t prefix[4] = {10, 9, 7, 0};
	struct rtentry *rt = rt_add(rtb, 24, prefix, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	const int want[2] = {0, 1};
	for (int i = 0; i < 2; i++) {
		int n = 0;
		find_msg(peer_index(peers[i]), PFE_MSG_TYPE_RT, RT_MSG_PREFIX_ADD, 0, nh->rnh_index, &n);
		KT_EXPECT_EQ(n, want[i]);
	}
	cap.n = 0;
	const uint32_t nh_index = nh->rnh_index;
	rt_delete(rtb, rt);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	for (int i = 0; i < 2; i++) {
		int n = 0;
		find_msg(peer_index(peers[i]), PFE_MSG_TYPE_RT, RT_MSG_PREFIX_DELETE, 0, nh_index, &n);
		KT_EXPECT_EQ(n, want[i]);
	}
	rtb->rtb_localization_fpc_bitmap[0] = bitmap[0];
	rtb->rtb_localization_fpc_bitmap[1] = bitmap[1];
	qzv_product_type = product;
	mtx_unlock(&Giant);
}

// ---- Home forwarding engines, the backup slot, labels ----

namespace {

// A unicast next hop on a unit of a device in FPC slot 3, needing a home
// check, and peers of a type that honours home engines.
struct home_nh {
	test_nh t;
	struct ifd_t ifd;
	struct ifl_t ifl;
	struct iff_t iff;
};

void make_home_nh(home_nh *h, uint32_t index)
{
	bzero(h, sizeof(*h));
	make_nh(&h->t, index, RNH_UNICAST, 2);
	ipv4_gateway(&h->t, 0x0a000001);
	h->ifd.ifd_media.ifm_fpc_slot = 3;
	h->ifl.ifl_dev = &h->ifd;
	h->iff.iff_ifl = &h->ifl;
	h->iff.iff_af = 2;
	h->t.nh.rnh_iff = &h->iff;
	h->t.nh.rnh_kflags |= RNHKF_HOME_CHECK;
}

struct peertype_attr home_attr;

void honour_home(uint32_t type)
{
	if (peertype_info[type].attributes != nullptr)
		home_attr = *peertype_info[type].attributes;
	home_attr.capabilities |= PEERTYPE_CAP_NH_HOME;
	peertype_info[type].attributes = &home_attr;
}

// The home engine of slot 3 for each test.
struct pfe_peer_t *home_of_slot3;
struct pfe_peer_t *home_hook(uint32_t, uint32_t slot, uint16_t) { return slot == 3 ? home_of_slot3 : nullptr; }

int sent_by(const struct pfe_peer_t *p)
{
	int n = 0;
	for (int i = 0; i < cap.n; i++)
		n += cap.m[i].slot == peer_index(p);
	return n;
}

int update(struct pfe_peer_t *p, home_nh *h, int op = 1)
{
	int r = rt_pfe_nh_update(p, op, &h->t.rec.base.rts_ifs_ident, &h->t.rec.base);
	flush(p);
	return r;
}

} // namespace

KTEST(RtPfeNhHome, PeerWaitsForItsHomeEngineAndRetries)
{
	struct pfe_peer_t *a = setup();
	struct pfe_peer_t *home = peer_at(2);
	honour_home(5);
	rt_pfe_nh_home_peer = home_hook;
	home_of_slot3 = home;
	static home_nh h;
	make_home_nh(&h, 610);
	// The home lacks it: the peer waits, nothing is sent, the retry is armed.
	KT_EXPECT_EQ(update(a, &h), 0);
	KT_EXPECT_EQ(sent_by(a), 0);
	KT_EXPECT_EQ(a->pfe_nh_wait, home);
	KT_EXPECT_EQ(a->pfe_pause_retry, 1);
	KT_EXPECT_EQ(a->pfe_pause_ticks, (uint32_t)rnh_ucast_pause_int);
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, &h.t.nh, &h.ifd), EWOULDBLOCK);
	// The home itself proceeds; then the peer does.
	KT_EXPECT_EQ(update(home, &h), 1);
	KT_EXPECT_EQ(sent_by(home), 1);
	KT_EXPECT_EQ(update(a, &h), 1);
	KT_EXPECT_EQ(sent_by(a), 1);
	KT_EXPECT_EQ(a->pfe_nh_wait, nullptr);
	// A next hop that needs no home check, or a slot beyond the chassis, never waits.
	static home_nh other;
	make_home_nh(&other, 611);
	other.t.nh.rnh_kflags &= ~RNHKF_HOME_CHECK;
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, &other.t.nh, &other.ifd), 0);
	make_home_nh(&other, 612);
	other.ifd.ifd_media.ifm_fpc_slot = 200;
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, &other.t.nh, &other.ifd), 0);
	rt_pfe_nh_home_peer = nullptr;
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhHome, ClosedHomeOrNoHookProceeds)
{
	struct pfe_peer_t *a = setup();
	struct pfe_peer_t *home = peer_at(2);
	honour_home(5);
	static home_nh h;
	make_home_nh(&h, 620);
	// No module names home engines: nothing to wait for.
	KT_EXPECT_EQ(update(a, &h), 1);
	rt_pfe_nh_home_peer = home_hook;
	home_of_slot3 = home;
	make_home_nh(&h, 621);
	pfe_peer_update_mgmt_state(home, PFE_MGMT_CLOSED);
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, &h.t.nh, &h.ifd), 0);
	KT_EXPECT_EQ(a->pfe_nh_wait, nullptr);
	rt_pfe_nh_home_peer = nullptr;
	mtx_unlock(&Giant);
}

namespace {

struct pfe_peer_t *ring[2];
// Each peer's home is the other one.
struct pfe_peer_t *ring_hook_for;
struct pfe_peer_t *ring_hook(uint32_t, uint32_t, uint16_t) { return ring_hook_for == ring[0] ? ring[1] : ring[0]; }

} // namespace

KTEST(RtPfeNhHome, PeersWaitingForEachOtherAreDetected)
{
	ring[0] = setup();
	ring[1] = peer_at(2);
	honour_home(5);
	rt_pfe_nh_home_peer = ring_hook;
	static home_nh h;
	make_home_nh(&h, 630);
	int klog = kt_klog_open();
	ring_hook_for = ring[0];
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(ring[0], &h.t.nh, &h.ifd), EWOULDBLOCK);
	KT_EXPECT_EQ(ring[0]->pfe_nh_wait, ring[1]);
	// The second would wait for the first, which waits for it: it proceeds.
	u_int seq = msgbufp->write_seq;
	ring_hook_for = ring[1];
	KT_EXPECT_EQ(update(ring[1], &h), 1);
	KT_EXPECT_EQ(sent_by(ring[1]), 1);
	char got[1024];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "rt_pfe_nh_home_fpc_check-1: Not waiting for home peer") != nullptr);
	// With the walk switched off the second waits too.
	static home_nh h2;
	make_home_nh(&h2, 631);
	ring_hook_for = ring[0];
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(ring[0], &h2.t.nh, &h2.ifd), EWOULDBLOCK);
	rnh_home_fpc_deadlock_detect = 0;
	ring_hook_for = ring[1];
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(ring[1], &h2.t.nh, &h2.ifd), EWOULDBLOCK);
	rnh_home_fpc_deadlock_detect = 1;
	// A wait pointer naming a peer that is gone is not followed.
	ring[1]->pfe_nh_wait = reinterpret_cast<struct pfe_peer_t *>(&h2);
	ring_hook_for = ring[0];
	KT_EXPECT_EQ(rt_pfe_nh_home_fpc_check(ring[0], &h2.t.nh, &h2.ifd), EWOULDBLOCK);
	ring[1]->pfe_nh_wait = nullptr;
	rt_pfe_nh_home_peer = nullptr;
	kt_klog_close(klog);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhHome, LineCardChassisPeersTakeOverFromTheirHome)
{
	struct pfe_peer_t *a = setup();
	struct pfe_peer_t *home = peer_at(2);
	a->pfe_type = home->pfe_type = 12;
	rt_pfe_nh_home_peer_lcc = home_hook;
	home_of_slot3 = home;
	static home_nh h;
	make_home_nh(&h, 640);
	// The home lacks it: wait one tick.
	KT_EXPECT_EQ(rt_pfe_nh_home_lcc_check(a, &h.t.nh), EWOULDBLOCK);
	KT_EXPECT_EQ(a->pfe_nh_wait, home);
	KT_EXPECT_EQ(a->pfe_pause_ticks, 1u);
	// The home marks itself; the peer is then marked and pauses once.
	KT_EXPECT_EQ(rt_pfe_nh_home_lcc_check(home, &h.t.nh), 0);
	KT_EXPECT_TRUE(rt_pfe_has_nh(home, &h.t.nh));
	KT_EXPECT_EQ(rt_pfe_nh_home_lcc_check(a, &h.t.nh), EWOULDBLOCK);
	KT_EXPECT_EQ(a->pfe_pause_ticks, (uint32_t)rnh_lcc_ucast_pause_int);
	KT_EXPECT_TRUE(rt_pfe_has_nh(a, &h.t.nh));
	KT_EXPECT_EQ(rt_pfe_nh_home_lcc_check(a, &h.t.nh), 0);
	// Other peer types are not checked.
	a->pfe_type = 5;
	make_home_nh(&h, 641);
	KT_EXPECT_EQ(rt_pfe_nh_home_lcc_check(a, &h.t.nh), 0);
	rt_pfe_nh_home_peer_lcc = nullptr;
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhHome, BackupSlotMarksWithoutSending)
{
	struct pfe_peer_t *p = setup();
	static home_nh h;
	struct {
		uint8_t kind;
		int op;
		uint32_t peer_type;
		bool home_check;
		bool marked;
	} cases[] = {
		{RNH_UNICAST, 1, 5, false, true}, {RNH_CONTAINER, 2, 5, false, true}, {RNH_UNICAST, 3, 5, false, false},
		{RNH_INDR, 1, 5, false, false}, {RNH_UNICAST, 1, 12, false, false}, {RNH_UNICAST, 1, 12, true, true},
	};
	uint32_t index = 650;
	for (auto &c : cases) {
		make_home_nh(&h, index++);
		h.t.nh.rnh_type = c.kind;
		if (!c.home_check)
			h.t.nh.rnh_kflags &= ~RNHKF_HOME_CHECK;
		pfe_peer_set_type(p, c.peer_type);
		cap.n = 0;
		KT_EXPECT_EQ(rnh_slave_re_update(p, c.op, &h.t.rec.base.rts_ifs_ident, &h.t.rec.base), 0);
		flush(p);
		KT_EXPECT_EQ(cap.n, 0);
		KT_EXPECT_EQ(rt_pfe_has_nh(p, &h.t.nh), c.marked);
	}
	// A relay-group split carries the mark to the new slot.
	make_home_nh(&h, 660);
	rt_pfe_set_has_nh(p, &h.t.nh);
	struct pfe_peer_t *moved = peer_at(44);
	KT_EXPECT_FALSE(rt_pfe_has_nh(moved, &h.t.nh));
	rnh_fixup_post_relayg_split(&h.t.rec, (uint32_t)peer_index(p), (uint32_t)peer_index(moved));
	KT_EXPECT_TRUE(rt_pfe_has_nh(moved, &h.t.nh));
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhHome, LabelListOfTaggedNextHops)
{
	// Three label records: labels 100, 200, 300 with traffic class 5 on the first.
	static uint8_t recs[3][8];
	bzero(recs, sizeof(recs));
	le32enc(recs[0], 100u << 12 | 5u << 4);
	recs[0][4] = 0x0b;
	recs[0][5] = 0x3f;
	le32enc(recs[1], 200u << 12);
	le32enc(recs[2], 300u << 12);
	uint8_t tag[RNH_TAG_SIZE];
	struct {
		uint8_t op;
		uint32_t count;
		uint32_t first_word;   // entry 0
		uint32_t last_word;    // last entry
		uint64_t flags;
	} cases[] = {
		{0, 0, 0, 0, 0},
		{1, 0, 0, 0, 0},
		{2, 1, 100u << 12 | 5u << 9 | 0x100 | 255, 100u << 12 | 5u << 9 | 0x100 | 255, 0},
		{3, 2, 200u << 12 | 255, 100u << 12 | 5u << 9 | 0x100 | 255, 0},
		{5, 1, 100u << 12 | 5u << 9 | 255, 100u << 12 | 5u << 9 | 255, 0},
		{9, 1, 100u << 12 | 5u << 9 | 0x100 | 255, 100u << 12 | 5u << 9 | 0x100 | 255, 0x200002},
		// Five entries from three records: the missing two are label 3.
		{11, 5, 0x30ff, 100u << 12 | 5u << 9 | 0x100 | 255, 0},
		{14, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		bzero(tag, sizeof(tag));
		tag[RNH_TAG_OP] = c.op;
		tag[RNH_TAG_COUNTS] = 3;
		le32enc(tag + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)recs);
		struct rt_msg_nh_label labels[RT_PFE_NH_LABELS];
		bzero(labels, sizeof(labels));
		uint32_t n = 99;
		uint64_t flags = 0;
		rt_pfe_gen_tags(tag, labels, &n, &flags);
		KT_EXPECT_EQ(n, c.count);
		KT_EXPECT_EQ(flags, c.flags);
		if (c.count > 0) {
			KT_EXPECT_EQ(labels[0].word, c.first_word);
			KT_EXPECT_EQ(labels[c.count - 1].word, c.last_word);
		}
	}
	// The three bytes after the entry come from the record's bytes 0, 4 and 5.
	struct rt_msg_nh_label e;
	nh_gen_tag_label(recs[0], 1, 255, &e);
	KT_EXPECT_EQ(e.b[0], (uint8_t)((0x0b & 7) << 4 | (recs[0][0] & 0xf)));
	KT_EXPECT_EQ(e.b[1], (uint8_t)(0x0b >> 3));
	KT_EXPECT_EQ(e.b[2], (uint8_t)0x1f);
	// A first record with byte 4 in 32..47 asks for flag 0x40, even with no labels.
	recs[0][4] = 40;
	bzero(tag, sizeof(tag));
	tag[RNH_TAG_OP] = 1;
	tag[RNH_TAG_COUNTS] = 3;
	le32enc(tag + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)recs);
	uint32_t n;
	uint64_t flags = 0;
	struct rt_msg_nh_label labels[RT_PFE_NH_LABELS];
	rt_pfe_gen_tags(tag, labels, &n, &flags);
	KT_EXPECT_EQ(n, 0u);
	KT_EXPECT_EQ(flags, 0x40u);
}

namespace {

int mif_rewrite2(const struct rnh_t *, uint8_t *buf, uint32_t)
{
	buf[0] = 0x11;
	buf[1] = 0x22;
	return 2;
}

} // namespace

KTEST(RtPfeNh, UnicastLinkDataAndDecapsulation)
{
	struct pfe_peer_t *p = setup();
	static home_nh h;
	static struct iff_procs_t procs;
	procs.slot[IFF_PROC_GETREWRITE] = rewrite4;
	struct {
		const char *what;
		uint16_t flags;
		uint32_t uflags;
		bool mif;
		uint8_t proto, rwlen;
		uint64_t flag_word;
	} cases[] = {
		{"plain", 0, 0, false, 2, 4, 0},
		{"no link data asked", 0, 0x100, false, 2, 0, 0},
		{"L2TP decapsulation", 0x8, 0, false, 17, 0, 8},
		{"multicast-interface rewrite", 0, 0x20000, true, 2, 2, 0},
	};
	uint32_t index = 700;
	for (auto &c : cases) {
		make_home_nh(&h, index++);
		h.t.nh.rnh_kflags &= ~RNHKF_HOME_CHECK;
		h.iff.iff_procs = &procs;
		h.t.nh.rnh_flags = c.flags;
		h.t.nh.rnh_uflags = c.uflags;
		rt_nh_mif_getrewrite_func = c.mif ? mif_rewrite2 : nullptr;
		cap.n = 0;
		KT_EXPECT_EQ(update(p, &h), 1);
		KT_ASSERT_EQ(cap.n, 1);
		const uint8_t *b = cap.m[0].body;
		if (b[1191] != c.proto || b[1192] != c.rwlen)
			printf("case %s: proto %u rewrite %u\n", c.what, b[1191], b[1192]);
		KT_EXPECT_EQ(b[1191], c.proto);
		KT_EXPECT_EQ(b[1192], c.rwlen);
		KT_EXPECT_EQ(be64dec(b + 48) & 0xff, c.flag_word);
	}
	rt_nh_mif_getrewrite_func = nullptr;
	mtx_unlock(&Giant);
}

namespace {

// The messages of a type and subtype one peer got.
int count_of(int slot, uint16_t type, uint16_t subtype)
{
	int n = 0;
	for (int i = 0; i < cap.n; i++)
		n += cap.m[i].slot == slot && cap.m[i].type == type && cap.m[i].subtype == subtype;
	return n;
}

// The peer asks for an IPv4 address through a resolve next hop.
int ask(struct pfe_peer_t *p, uint32_t index, uint32_t addr)
{
	static uint8_t msg[64];
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_NHDB;
	h->subtype = NH_MSG_RESOLVE_ADDR;
	h->length = 16;
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	be32enc(b, index);
	be16enc(b + 8, 32);
	b[10] = 2;
	be32enc(b + 12, addr);
	return pfe_peer_msg_handler(p, msg);
}

struct rnh_t *hold_of(struct rtb *t, uint32_t addr)
{
	uint8_t k[4];
	be32enc(k, addr);
	struct rtentry *rt = t->rtb_ops->rn_find(t, 32, k, 0, 0, 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_HOLD ? rt->rt_nh : nullptr;
}

} // namespace

// Two engines; one asks for two addresses of a resolve route. Each hold
// reaches both engines with its resolve-to-hold; a second request for a
// held address is answered to the asker alone. Both holds then resolve to
// one next hop before the engines read: each engine gets both holds'
// hold-forwards, each after the route that replaced it.
KTEST(RtPfeResolve, EveryHoldIsToldAndForwardedAtEveryEngine)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *peers[2] = {client_peer(1), client_peer(2)};
	for (struct pfe_peer_t *p : peers)
		drain(p);
	struct rtb *t = rt_table_get(2, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct rtentry *subnet = resolve_subnet(t);
	KT_ASSERT_TRUE(subnet != nullptr);
	struct rnh_t *res = subnet->rt_nh;
	for (struct pfe_peer_t *p : peers)
		drain(p);

	cap.n = 0;
	KT_EXPECT_EQ(ask(peers[0], res->rnh_index, 0x0a090905), 0);
	KT_EXPECT_EQ(ask(peers[0], res->rnh_index, 0x0a090906), 0);
	struct rnh_t *h5 = hold_of(t, 0x0a090905), *h6 = hold_of(t, 0x0a090906);
	KT_ASSERT_TRUE(h5 != nullptr && h6 != nullptr);
	uint32_t i5 = h5->rnh_index, i6 = h6->rnh_index;
	for (struct pfe_peer_t *p : peers)
		drain(p);
	for (struct pfe_peer_t *p : peers)
		KT_EXPECT_EQ(count_of(peer_index(p), PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_TO_HOLD), 2);

	// Asked again once both engines know the hold: the asker is told now,
	// and no entry is left that nothing would consume.
	cap.n = 0;
	uint32_t entries = rts_rnh_resolve_entries;
	KT_EXPECT_EQ(ask(peers[0], res->rnh_index, 0x0a090905), 0);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	KT_EXPECT_EQ(count_of(peer_index(peers[0]), PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_TO_HOLD), 1);
	KT_EXPECT_EQ(count_of(peer_index(peers[1]), PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_TO_HOLD), 0);
	KT_EXPECT_EQ(rts_rnh_resolve_entries, entries);

	// Both addresses learned at one gateway before the engines read.
	static uint8_t sa[16] = {16, 2, 0, 0, 10, 9, 9, 1};
	struct rnh_t *nh = unicast_nh(sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t a5[4] = {10, 9, 9, 5}, a6[4] = {10, 9, 9, 6};
	cap.n = 0;
	struct rtentry *r5 = rt_add(t, 32, a5, 0, RTT_USER, 0, 0, nh, nullptr);
	struct rtentry *r6 = rt_add(t, 32, a6, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(r5 != nullptr && r6 != nullptr);
	KT_EXPECT_TRUE(hold_of(t, 0x0a090905) == nullptr && hold_of(t, 0x0a090906) == nullptr);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	for (struct pfe_peer_t *p : peers) {
		int slot = peer_index(p), n5 = 0, n6 = 0, nr5 = 0, nr6 = 0;
		int at5 = find_msg(slot, PFE_MSG_TYPE_NHDB, NH_MSG_HOLD_FWD, 0, i5, &n5);
		int at6 = find_msg(slot, PFE_MSG_TYPE_NHDB, NH_MSG_HOLD_FWD, 0, i6, &n6);
		KT_EXPECT_EQ(n5, 1);
		KT_EXPECT_EQ(n6, 1);
		int rt5 = find_msg(slot, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_ADD, 36, 0x0a090905, &nr5);
		int rt6 = find_msg(slot, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_ADD, 36, 0x0a090906, &nr6);
		KT_EXPECT_TRUE(rt5 >= 0 && at5 > rt5);
		KT_EXPECT_TRUE(rt6 >= 0 && at6 > rt6);
	}
	rt_delete(t, r5);
	rt_delete(t, r6);
	rtr_delete(t, subnet);
	for (struct pfe_peer_t *p : peers)
		drain(p);
	mtx_unlock(&Giant);
}

namespace {

// An expected body: the length, then runs "offset:hex bytes" of the
// non-zero parts; every other byte is 0.
struct body_case {
	const char *what;
	int (*send)(struct pfe_peer_t *peer);
	uint16_t subtype;
	const char *want;
};

using pfe_golden::body_of;

// The description of a body, as body_of reads it.
void print_body(const uint8_t *b, int len)
{
	printf("\"%d", len);
	for (int i = 0; i < len;) {
		if (b[i] == 0) {
			i++;
			continue;
		}
		printf(" %d:", i);
		for (; i < len && b[i] != 0; i++)
			printf("%02x", b[i]);
	}
	printf("\"\n");
}

struct rtentry *golden_route(void)
{
	static uint8_t rtbuf[sizeof(struct rtentry) + 16];
	static test_nh nh;
	make_nh(&nh, 0x10203, RNH_HOLD, 2);
	auto *rt = reinterpret_cast<struct rtentry *>(rtbuf);
	bzero(rtbuf, sizeof(rtbuf));
	const uint8_t prefix[4] = {198, 51, 100, 128};
	rt->rt_plen = 25;
	memcpy(rt->rt_prefix, prefix, 4);
	rt->rt_nh = &nh.nh;
	static struct rt_extra extra;
	extra = {};
	extra.rx_value = 0x0a0b0c0d;
	extra.rx_aux2 = 0x4344;
	rt->rt_extra = &extra;
	rt->rt_type = 0x21;
	rt->rt_proto = 0x32;
	rt->rt_flags = RTF_PFE | 0x10001;
	rt->rt_aux1 = 0x4142;
	return rt;
}

struct rtb *golden_table(void)
{
	static struct rtb t;
	bzero(&t, sizeof(t));
	strlcpy(t.rtb_name, "golden.inet.0", sizeof(t.rtb_name));
	t.rtb_id = 0x0102;
	t.rtb_lrid = 0x03;
	t.rtb_flags = 0x0405;
	t.rtb_options = 0x06070809;
	for (int i = 0; i < 4; i++) {
		t.rtb_rep_words[i] = 0x11111111u * (uint32_t)(i + 1);
		t.rtb_rep_ext[i] = 0x10101010u * (uint32_t)(i + 5) + 1;
	}
	t.rtb_l3domain = 0x0a0b0c0d;
	t.rtb_lb_hash_seed = 0x5152;
	t.rtb_frr_prio = 0x53;
	t.rtb_localization = 0x54;
	t.rtb_localization_fpc_bitmap[0] = 0x61626364;
	t.rtb_localization_fpc_bitmap[1] = 0x65666768;
	return &t;
}

} // namespace

// Every byte of the route, table and small next-hop bodies, as the
// engines read them.
KTEST(RtPfeMsg, EveryBodyByteAsTheEnginesReadIt)
{
	struct pfe_peer_t *p = setup();
	const body_case cases[] = {
		{"prefix add", [](struct pfe_peer_t *q) { return rt_msg_prefix_add(q, 2, golden_route(), nullptr, 0x0607); },
		    RT_MSG_PREFIX_ADD, pfe_golden::prefix_add},
		{"prefix change",
		    [](struct pfe_peer_t *q) { return rt_msg_prefix_change(q, 2, golden_route(), nullptr, 0x0607); },
		    RT_MSG_PREFIX_CHANGE, pfe_golden::prefix_change},
		{"prefix delete", [](struct pfe_peer_t *q) { return rt_msg_prefix_delete(q, 2, golden_route(), 0x0607); },
		    RT_MSG_PREFIX_DELETE, pfe_golden::prefix_delete},
		{"table add", [](struct pfe_peer_t *q) { return rt_msg_table_add(q, 0x27, golden_table()); },
		    RT_MSG_TABLE_ADD, pfe_golden::table_add},
		{"table change", [](struct pfe_peer_t *q) { return rt_msg_table_change(q, 0x27, golden_table()); },
		    RT_MSG_TABLE_CHANGE, pfe_golden::table_change},
		{"table delete", [](struct pfe_peer_t *q) { return rt_msg_table_delete(q, 0x0102, 2, 0x0a0b0c0d); },
		    RT_MSG_TABLE_DELETE, pfe_golden::table_delete},
		{"table delete without a domain", [](struct pfe_peer_t *q) { return rt_msg_table_delete(q, 0x0102, 2, 0); },
		    RT_MSG_TABLE_DELETE, pfe_golden::table_delete_no_domain},
		{"resolve to forward",
		    [](struct pfe_peer_t *q) {
			    struct rtentry *r = golden_route();
			    return rt_msg_resolve_to_forward(q, r->rt_plen, rt_key(r), 0x31323334);
		    },
		    NH_MSG_RESOLVE_FWD, pfe_golden::resolve_fwd},
		{"resolve to hold",
		    [](struct pfe_peer_t *q) {
			    struct rtentry *r = golden_route();
			    return rt_msg_resolve_to_hold(q, r->rt_plen, rt_key(r), r->rt_nh, 0x31323334);
		    },
		    NH_MSG_RESOLVE_TO_HOLD, pfe_golden::resolve_hold},
		{"add resolve",
		    [](struct pfe_peer_t *q) {
			    struct rtentry *r = golden_route();
			    r->rt_nh->rnh_kind_words[0] = 0x7172;
			    r->rt_nh->rnh_rtb_index = 0x7374;
			    return rt_msg_add_resolve_nh(q, 0x75, r, r->rt_nh);
		    },
		    NH_MSG_ADD_RESOLVE, pfe_golden::add_resolve},
		{"add indirect",
		    [](struct pfe_peer_t *q) {
			    return rt_msg_add_indirect_nh(q, 0x01020304, 0x05060708, 0x80, 0x090a0b0c, 0x0d, 0x0e0f, 0x1112,
			        0x13141516, 0x17181920);
		    },
		    NH_MSG_ADD_INDIRECT, pfe_golden::add_indirect},
		{"change indirect",
		    [](struct pfe_peer_t *q) {
			    return rt_msg_change_indirect_nh(q, 0x01020304, 0x05060708, 0, 0x090a0b0c, 0x0d, 0x1112, 0x13141516,
			        0x17181920);
		    },
		    NH_MSG_CHANGE_INDIRECT, pfe_golden::change_indirect},
	};
	static uint8_t want[1600];
	for (const auto &c : cases) {
		cap.n = 0;
		KT_EXPECT_EQ(c.send(p), 0);
		flush(p);
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].subtype, c.subtype);
		int len = body_of(c.want, want, sizeof(want));
		bool same = len == cap.m[0].length && memcmp(cap.m[0].body, want, len) == 0;
		KT_EXPECT_TRUE(same);
		if (!same) {
			printf("case %s: ", c.what);
			print_body(cap.m[0].body, cap.m[0].length);
		}
	}
	mtx_unlock(&Giant);
}

namespace {

// A next hop with a valid tag behind it (the tag's bytes follow the record).
struct tagged_nh {
	struct rnh_t nh;
	uint8_t tag[RNH_TAG_SIZE];
	struct rts_rnh_ifstate rec;
	uint8_t sa[16];
	uint8_t opaque[sizeof(struct rnh_opaque) + 5];
};

struct rnh_t *golden_nh(void)
{
	static tagged_nh t;
	bzero(&t, sizeof(t));
	t.nh.rnh_index = 0x01020304;
	t.nh.rnh_type = RNH_UNICAST;
	t.nh.rnh_af = 2;
	t.nh.rnh_pfe = 1;
	t.nh.rnh_kflags = RNHKF_IS_TAG;
	t.nh.rnh_flags = 0x40 | 0x200 | 0x4000;
	t.nh.rnh_fwd_flags = 0x00000101;
	t.nh.rnh_sec_ifl_index = 0x05060708;
	t.nh.rnh_rtb_index = 0x090a;
	t.nh.rnh_subnh_index = 0x0b0c0d0e;
	for (int i = 0; i < 14; i++)
		t.tag[i] = (uint8_t)(0x40 + i);
	t.tag[RNH_TAG_OP] = 1;
	t.tag[17] = 0x5f;
	t.sa[0] = 16;
	t.sa[1] = 2;
	be32enc(t.sa + 4, 0xc6336401);
	t.nh.rnh_addr = t.sa;
	auto *o = reinterpret_cast<struct rnh_opaque *>(t.opaque);
	o->type = RNH_OPAQUE_DAEMON;
	o->len = 5;
	memcpy(t.opaque + sizeof(*o), "\x71\x72\x73\x74\x75", 5);
	t.nh.rnh_opaque = o;
	t.nh.rnh_ifstate = &t.rec.base;
	t.rec.base.rts_ifs_ptr = reinterpret_cast<struct rts_ifstate **>(&t.nh.rnh_ifstate);
	return &t.nh;
}

struct ifl_t *golden_ifl(void)
{
	static struct ifd_t d;
	static struct ifl_t l;
	bzero(&d, sizeof(d));
	bzero(&l, sizeof(l));
	strlcpy(d.ifd_name, "ge-1/0/3", sizeof(d.ifd_name));
	d.ifd_index = 0x0102;
	d.ifd_devflags = 1;
	d.ifd_gen = 0x03040506;
	d.ifd_unidir = 1;
	d.ifd_snmp_id = 0x0708090a;
	d.ifd_media.ifm_fpc_slot = 1;
	d.ifd_media.ifm_card_id = 0x0b0c;
	d.ifd_media.ifm_porttype = 0x0d0e;
	d.ifd_media.ifm_speed = 0x1112131415161718ull;
	d.ifd_media.ifm_mtu = 0x191a1b1c;
	d.ifd_media.ifm_link = 0x1d;
	d.ifd_media.ifm_hdrlen = 0x1e;
	l.ifl_dev = &d;
	l.ifl_index = 0x21222324;
	l.ifl_gen = 0x25262728;
	l.ifl_subunit = 0x292a2b2c;
	l.ifl_media_word = 0x2d2e2f30;
	l.ifl_snmp_id = 0x31323334;
	l.ifl_flags = 0x35363738;
	l.ifl_tunnel_token = 0x393a3b3c;
	l.ifl_encaps = 14;
	l.ifl_priv_flags = 0x01 | 0x08;
	return &l;
}

struct iff_t *golden_iff(void)
{
	static struct iff_t f;
	bzero(&f, sizeof(f));
	f.iff_ifl = golden_ifl();
	f.iff_af = 28;
	f.iff_flags = 0x4142434445464748ull;
	return &f;
}

const struct if_pfe_lladdr golden_lladdr = {6, 18, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
const uint8_t golden_local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t golden_dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff};

const struct rt_msg_nh_label golden_labels[2] = {{0x61626364, {0x65, 0x66, 0x67}}, {0x68696a6b, {0x6c, 0x6d, 0x6e}}};
const struct rt_msg_nh_child golden_children[2] = {{0x81828384, 0x85868788, 0x898a, 0x8b8c, {0x8d, 0x8e, 0x8f, 0x90}},
	{0x91929394, 0x95969798, 0x999a, 0x9b9c, {0x9d, 0x9e, 0x9f, 0xa0}}};
const uint8_t golden_rewrite[3] = {0xd1, 0xd2, 0xd3};

void take_ifm(struct pfe_peer_t *p)
{
	for (uint32_t s = 0; s < PFE_RCV_IFM_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes_ifm[s] = 4;
}

bool same_body(const body_case &c, struct pfe_peer_t *p)
{
	static uint8_t want[1600];
	cap.n = 0;
	KT_EXPECT_EQ(c.send(p), 0);
	flush(p);
	if (cap.n != 1) {
		printf("case %s: %d messages\n", c.what, cap.n);
		return false;
	}
	KT_EXPECT_EQ(cap.m[0].subtype, c.subtype);
	int len = body_of(c.want, want, sizeof(want));
	bool same = len == cap.m[0].length && memcmp(cap.m[0].body, want, len) == 0;
	if (!same) {
		printf("case %s: ", c.what);
		print_body(cap.m[0].body, cap.m[0].length);
	}
	return same;
}

} // namespace

// Every byte of the general next-hop bodies and of the device, unit,
// family and address bodies, as the engines read them.
KTEST(RtPfeMsg, EveryNextHopAndInterfaceBodyByteAsTheEnginesReadIt)
{
	struct pfe_peer_t *p = setup();
	take_ifm(p);
	const body_case cases[] = {
		{"add next hop",
		    [](struct pfe_peer_t *q) {
			    return rt_msg_add_nh(q, 0x33, golden_nh(), RNH_UNICAST, golden_ifl(), 2, golden_children);
		    },
		    NH_MSG_ADD, pfe_golden::nh_add},
		{"change layer-2 next hop",
		    [](struct pfe_peer_t *q) {
			    return rt_msg_change_l2_nh(q, 0x34, 3, golden_rewrite, golden_nh(), golden_ifl(), golden_labels, 2,
			        0x00100000, 0x00000002, 0, nullptr, 1);
		    },
		    NH_MSG_CHANGE, pfe_golden::nh_change_l2},
		{"device add", [](struct pfe_peer_t *q) { return if_msg_ifd_add(golden_ifl()->ifl_dev, q, 0xa1a2a3a4, nullptr); },
		    IF_MSG_IFD_ADD, pfe_golden::ifd_add},
		{"device remove", [](struct pfe_peer_t *q) { return if_msg_ifd_remove_peer_slot(q, 0x0102, 1); },
		    IF_MSG_IFD_REMOVE, pfe_golden::ifd_remove},
		{"device up", [](struct pfe_peer_t *q) { return if_msg_ifd_mup_resync(golden_ifl()->ifl_dev, 0, q); },
		    IF_MSG_IFD_MUP, pfe_golden::ifd_up},
		{"device config",
		    [](struct pfe_peer_t *q) { return if_msg_ifd_config(golden_ifl()->ifl_dev, 0xb1b2b3b4, &golden_lladdr, q); },
		    IF_MSG_IFD_CONFIG, pfe_golden::ifd_config},
		{"device flags", [](struct pfe_peer_t *q) { return if_msg_ifd_fconfig(golden_ifl()->ifl_dev, 0xc1c2c3c4, q); },
		    IF_MSG_IFD_FCONFIG, pfe_golden::ifd_fconfig},
		{"device media", [](struct pfe_peer_t *q) { return if_msg_ifd_mconfig(golden_ifl()->ifl_dev, q); },
		    IF_MSG_IFD_MCONFIG, pfe_golden::ifd_mconfig},
		{"device address",
		    [](struct pfe_peer_t *q) { return if_msg_ifd_aconfig(golden_ifl()->ifl_dev, &golden_lladdr, q); },
		    IF_MSG_IFD_ACONFIG, pfe_golden::ifd_aconfig},
		{"device snmp", [](struct pfe_peer_t *q) { return if_msg_ifd_snmp_update(golden_ifl()->ifl_dev, q); },
		    IF_MSG_IFD_SNMP, pfe_golden::ifd_snmp},
		{"device bandwidth",
		    [](struct pfe_peer_t *q) {
			    return if_msg_ifd_bconfig(golden_ifl()->ifl_dev, 0xe1, 0xe2e3, 0xe4e5e6, 0xe7, 0xe8e9, 0xeaebec, q);
		    },
		    IF_MSG_IFD_BCONFIG, pfe_golden::ifd_bconfig},
		{"unit add", [](struct pfe_peer_t *q) { return if_msg_ifl_add(golden_ifl(), q, nullptr); }, IF_MSG_IFL_ADD, pfe_golden::ifl_add},
		{"unit remove", [](struct pfe_peer_t *q) { return if_msg_ifl_remove(0x21222324, 1, 0, q); }, IF_MSG_IFL_REMOVE,
		    pfe_golden::ifl_remove},
		{"unit flags",
		    [](struct pfe_peer_t *q) { return if_msg_ifl_config_flags(golden_ifl(), 0xf1f2f3f4, 0x00010000, q); },
		    IF_MSG_IFL_CONFIG_FLAGS, pfe_golden::ifl_flags},
		{"unit encapsulation",
		    [](struct pfe_peer_t *q) { return if_msg_ifl_config_encap(golden_ifl(), 0x05dc, 0xa5a6, 0xa7, 0xa8, q); },
		    IF_MSG_IFL_CONFIG_ENCAP, pfe_golden::ifl_encap},
		{"unit alias",
		    [](struct pfe_peer_t *q) { return if_msg_ifl_alias_update(0x21222324, 0x51525354, 1, 0, 129, q); }, 129,
		    pfe_golden::ifl_alias},
		{"unit snmp", [](struct pfe_peer_t *q) { return if_msg_ifl_snmp_update(golden_ifl(), q); }, IF_MSG_IFL_SNMP,
		    pfe_golden::ifl_snmp},
		{"unit token", [](struct pfe_peer_t *q) { return if_msg_ifl_hw_token(golden_ifl(), q); }, IF_MSG_IFL_HW_TOKEN,
		    pfe_golden::ifl_token},
		{"unit set index", [](struct pfe_peer_t *q) { return if_msg_ifl_iflset_index_change(golden_ifl(), q); },
		    IF_MSG_IFLSET_INDEX_CHANGE, pfe_golden::ifl_set_index},
		{"family add", [](struct pfe_peer_t *q) { return if_msg_ifl_family_add(golden_iff(), q, nullptr); },
		    IF_MSG_IFL_FAMILY_ADD, pfe_golden::iff_add},
		{"family delete",
		    [](struct pfe_peer_t *q) { return if_msg_ifl_family_delete(0x21222324, 1, 0, q, 28, 0xb5b6); },
		    IF_MSG_IFL_FAMILY_DELETE, pfe_golden::iff_delete},
		{"address add",
		    [](struct pfe_peer_t *q) {
			    return if_msg_ifl_addr_add(golden_ifl(), 28, golden_local, 128, golden_dst, 40, 0xc5c6, q, nullptr);
		    },
		    IF_MSG_IFL_ADDR_ADD, pfe_golden::ifa_add},
		{"address delete",
		    [](struct pfe_peer_t *q) {
			    return if_msg_ifl_addr_delete(0x7fffff01, 1, 0, 28, golden_local, 128, golden_dst, 40, 0xc5c6, q);
		    },
		    IF_MSG_IFL_ADDR_DELETE, pfe_golden::ifa_delete},
	};
	for (const auto &c : cases)
		KT_EXPECT_TRUE(same_body(c, p));
	// The demultiplexing selection goes as one message a family.
	cap.n = 0;
	KT_EXPECT_EQ(if_msg_ifl_demux_enable(golden_ifl(), p, 0, 0), 0);
	flush(p);
	KT_ASSERT_EQ(cap.n, 2);
	const char *const demux[2] = {pfe_golden::ifl_demux_v4, pfe_golden::ifl_demux_v6};
	static uint8_t want[8];
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(body_of(demux[i], want, sizeof(want)), cap.m[i].length);
		KT_EXPECT_EQ(memcmp(cap.m[i].body, want, sizeof(want)), 0);
	}
	mtx_unlock(&Giant);
}

// ---- Container next hops ----

namespace {

// A container bundle unit (device type 129) whose next hops leave by
// member links; the members' first family is the container family.
struct cont_rig {
	struct ifd_t bdev, mdev[3];
	struct ifl_t bundle, member[3];
	struct iff_t biff, miff[3];
	uint8_t sa[16];
};

// A bundle unit at `index` with three members after it, of family `af`,
// and a next-hop address.
template <typename Rig> void make_bundle_rig(Rig *r, const char *name, uint16_t porttype, uint32_t index, uint8_t af,
    uint32_t addr)
{
	// the bundle counts its members as every flavour does, by its table
	static const struct lag_ifd_ops rig_ops = { .num_child_links = aggr_num_child_links };
	strlcpy(r->bdev.ifd_name, name, sizeof(r->bdev.ifd_name));
	r->bdev.ifd_media.ifm_porttype = porttype;
	r->bdev.ifd_lag_ops = &rig_ops;
	r->bundle.ifl_dev = &r->bdev;
	r->bundle.ifl_index = index;
	r->bundle.ifl_family = &r->biff;
	r->biff.iff_ifl = &r->bundle;
	r->biff.iff_af = 2;
	for (int i = 0; i < 3; i++) {
		snprintf(r->mdev[i].ifd_name, sizeof(r->mdev[i].ifd_name), "ge-0/0/%d", i);
		r->member[i].ifl_dev = &r->mdev[i];
		r->member[i].ifl_index = index + 10 + (uint32_t)i;
		r->member[i].ifl_family = &r->miff[i];
		r->miff[i].iff_ifl = &r->member[i];
		r->miff[i].iff_af = af;
	}
	r->sa[0] = 16;
	r->sa[1] = 2;
	be32enc(r->sa + 4, addr);
}

void make_cont_rig(cont_rig *r)
{
	bzero(r, sizeof(*r));
	make_bundle_rig(r, "ci0", 129, 301, 59, 0xc6336401);   // 198.51.100.1
	r->bdev.ifd_kflags = IFD_KF_AGGREGATE;
}

// Giant held, one engine that took what the kernel made at boot, and the
// rig's bundle; null when the bundle could not be made.
struct pfe_peer_t *cont_setup(cont_rig *r)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = client_peer(1);
	drain(p);
	make_cont_rig(r);
	return if_pfe_agg_bundle_create(&r->bundle) != nullptr ? p : nullptr;
}

// An attached unicast next hop on a bundle unit's family.
struct rnh_t *unicast_on(struct iff_t *iff, const uint8_t *sa)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_iff = iff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = sa;
	nh->rnh_output = ifoutput_discard;
	if (rnh_attach(nh) != 0)
		return nullptr;
	return nh;
}

struct rnh_t *cont_parent(cont_rig *r) { return unicast_on(&r->biff, r->sa); }

struct cont_nh_info *cont_rec_of_index(uint32_t index)
{
	return rnhconttable != nullptr ? static_cast<struct cont_nh_info *>(itable32_lookup(rnhconttable, &index))
				       : nullptr;
}

bool reserved_child(uint32_t index)
{
	return index != 0 && nhid_lookup_idx(index) == nullptr &&
	    nhid_lookup_idx_exact(index) == (NHID_INVALID_BASE | NHID_INV_CONT_CHILD);
}

// The 16 bytes of one child entry as the engines read them.
void child_bytes(uint8_t *out, uint32_t child, uint32_t unit, uint16_t weight, uint8_t active)
{
	bzero(out, 16);
	be32enc(out, child);
	be32enc(out + 4, unit);
	be16enc(out + 8, weight);
	out[13] = active;
}

// The last next-hop message of a subtype for this index.
const cmsg *last_nh_msg(uint16_t subtype, uint32_t index)
{
	const cmsg *m = nullptr;
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].type == PFE_MSG_TYPE_NHDB && cap.m[i].subtype == subtype && be32dec(cap.m[i].body + 32) == index)
			m = &cap.m[i];
	return m;
}

} // namespace

// A parent reaches the engine with one entry per member link that has a
// child, in link order, under its own index; a link that joins gives
// every parent a child and is re-announced, but stays inactive until the
// engines acknowledged the parent; a leaving link sends nothing and its
// child index is released only when the leave is done; the parent's
// children go with its record.
KTEST(RtPfeCont, ChildrenReachTheEngineAndAJoiningLinkWaitsForTheAcknowledgement)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[0]), 0);
	struct agg_member *m0 = agg_get_member_state(&r.bundle, &r.member[0]);
	KT_ASSERT_TRUE(m0 != nullptr);
	KT_EXPECT_EQ(m0->ready, 1);   // no parent to wait for
	cap.n = 0;
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	struct cont_nh_info *rec = cont_rec_of_index(nh->rnh_index);
	KT_ASSERT_TRUE(rec != nullptr);
	uint32_t c0 = rt_pfe_nh_get_cni(rec, 2);
	KT_EXPECT_TRUE(reserved_child(c0));
	KT_EXPECT_TRUE((nh->rnh_flags & RNHF_CONT_CHILDREN) != 0);
	drain(p);
	const cmsg *add = last_nh_msg(NH_MSG_ADD, nh->rnh_index);
	KT_ASSERT_TRUE(add != nullptr);
	uint8_t want[2][16];
	child_bytes(want[0], c0, 311, 100, 1);
	KT_EXPECT_EQ(be32dec(add->body + 40), 301u);
	KT_EXPECT_EQ(be16dec(add->body + 70), 1);
	KT_EXPECT_EQ(memcmp(add->body + 92, want[0], 16), 0);

	// A second member joins at link 5: one more child, announced at once,
	// inactive while the acknowledgement is owed.
	cap.n = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 5, &r.member[1]), 0);
	struct agg_member *m1 = agg_get_member_state(&r.bundle, &r.member[1]);
	KT_EXPECT_EQ(m1->pending_nh, 1u);
	KT_EXPECT_EQ(m1->ready, 0);
	// host packets wait for it too
	KT_EXPECT_FALSE(tnp_pfe_hooks.family_ready(&r.member[1]));
	KT_EXPECT_TRUE(tnp_pfe_hooks.family_ready(&r.member[0]));
	uint32_t c1 = rt_pfe_nh_get_cni(rec, 5);
	KT_EXPECT_TRUE(reserved_child(c1));
	KT_EXPECT_TRUE(c1 != c0);
	KT_EXPECT_EQ(rt_pfe_nh_cont_check_cnh(&r.bundle, &r.member[1]), 1);
	drain(p);
	const cmsg *chg = last_nh_msg(NH_MSG_CHANGE, nh->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	child_bytes(want[1], c1, 312, 100, 0);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 2);
	KT_EXPECT_EQ(memcmp(chg->body + 92, want, 32), 0);

	// The engines acknowledge the parent: the link is ready, once.
	KT_EXPECT_EQ(rts_ifstate_ack(static_cast<struct rts_ifstate *>(nh->rnh_ifstate)), 1);
	KT_EXPECT_EQ(m1->pending_nh, 0u);
	KT_EXPECT_EQ(m1->ready, 1);
	KT_EXPECT_TRUE(tnp_pfe_hooks.family_ready(&r.member[1]));
	KT_EXPECT_EQ(rts_ifstate_ack(static_cast<struct rts_ifstate *>(nh->rnh_ifstate)), 1);
	KT_EXPECT_EQ(m1->pending_nh, 0u);

	// The first member leaves: nothing is sent, the child is out of the
	// parent at once and reserved until the leave is done.
	cap.n = 0;
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_ASSERT_TRUE(list != nullptr);
	KT_EXPECT_EQ(list[0], c0);
	KT_EXPECT_EQ(list[1], 0xffffffffu);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 2), 0u);
	drain(p);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_TRUE(reserved_child(c0));
	rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(c0), (uintptr_t)0);

	// The parent goes: its remaining child is released with its record.
	uint32_t index = nh->rnh_index;
	rnh_free(nh);
	drain(p);
	int deletes = 0;
	find_msg(peer_index(p), PFE_MSG_TYPE_NHDB, NH_MSG_DELETE, 0, index, &deletes);
	KT_EXPECT_EQ(deletes, 1);
	KT_EXPECT_TRUE(cont_rec_of_index(index) == nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(c1), (uintptr_t)0);
	uint32_t *none = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &none), 0);
	KT_EXPECT_TRUE(none == nullptr);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// Three parents, one of kind 6: a joining link gets two children and
// waits for two acknowledgements; the kind-6 parent is marked and gets its
// child at its next change as a unicast parent. A parent deleted while
// its acknowledgement is owed settles its share of the count.
KTEST(RtPfeCont, DeferredKindAndDeletedParentsSettleTheLinkCount)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	struct rnh_t *nh[3];
	for (auto &n : nh) {
		n = cont_parent(&r);
		KT_ASSERT_TRUE(n != nullptr);
		KT_ASSERT_TRUE(cont_rec_of_index(n->rnh_index) != nullptr);
	}
	drain(p);
	nh[2]->rnh_type = 6;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	struct agg_member *m = agg_get_member_state(&r.bundle, &r.member[0]);
	KT_EXPECT_EQ(m->pending_nh, 2u);
	struct cont_nh_info *deferred = cont_rec_of_index(nh[2]->rnh_index);
	KT_EXPECT_EQ(deferred->flags & CONT_NH_DEFERRED, CONT_NH_DEFERRED);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(deferred, 0), 0u);
	// The first parent is acknowledged, the second deleted before its
	// acknowledgement: the link is ready.
	KT_EXPECT_EQ(rts_ifstate_ack(static_cast<struct rts_ifstate *>(nh[0]->rnh_ifstate)), 1);
	KT_EXPECT_EQ(m->pending_nh, 1u);
	KT_EXPECT_EQ(m->ready, 0);
	uint32_t gone = nh[1]->rnh_index;
	uint32_t gone_child = rt_pfe_nh_get_cni(cont_rec_of_index(gone), 0);
	rnh_free(nh[1]);
	KT_EXPECT_EQ(m->pending_nh, 0u);
	KT_EXPECT_EQ(m->ready, 1);
	drain(p);
	KT_EXPECT_TRUE(cont_rec_of_index(gone) == nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(gone_child), (uintptr_t)0);
	// Unicast again: the deferred child is made at the change.
	nh[2]->rnh_type = RNH_UNICAST;
	rnh_selective_change(nh[2], ifstate_all_clients_mask);
	KT_EXPECT_EQ(deferred->flags & CONT_NH_DEFERRED, 0);
	KT_EXPECT_TRUE(reserved_child(rt_pfe_nh_get_cni(deferred, 0)));
	cap.n = 0;
	drain(p);
	const cmsg *chg = last_nh_msg(NH_MSG_CHANGE, nh[2]->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 1);
	KT_EXPECT_EQ(be32dec(chg->body + 92), rt_pfe_nh_get_cni(deferred, 0));
	// Members and parents go; so does the bundle.
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	rnh_free(nh[0]);
	rnh_free(nh[2]);
	drain(p);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// A next hop of the container kind goes by the unit its route names.
// On a container unit of both IP families that may carry traffic it is a
// parent with one child per member link, sent on that unit with the
// unit's IPv4 protocol; once its child may not be used it is a plain next
// hop of its kind on that unit, without children.
KTEST(RtPfeCont, ContainerKindGoesWithTheChildrenOfTheUnitItsRouteNames)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	r.bundle.ifl_linktype = 36;
	uint32_t bidx = r.bundle.ifl_index;
	KT_ASSERT_EQ(itable32_insert(iftable[0], &r.bundle, &bidx), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 3, &r.member[0]), 0);
	static struct rtentry rt;
	bzero(&rt, sizeof(rt));
	rt.rt_owner = bidx;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_iff = &r.biff;
	nh->rnh_type = RNH_CONTAINER;
	nh->rnh_pfe = 1;
	nh->rnh_flags = 0x10;
	nh->rnh_addr = r.sa;
	nh->rnh_rt = &rt;
	nh->rnh_output = ifoutput_discard;
	KT_EXPECT_TRUE(rt_pfe_nh_get_underlying_ifl(nh) == &r.bundle);
	cap.n = 0;
	KT_ASSERT_EQ(rnh_attach(nh), 0);
	struct cont_nh_info *rec = cont_rec_of_index(nh->rnh_index);
	KT_ASSERT_TRUE(rec != nullptr);
	uint32_t c0 = rt_pfe_nh_get_cni(rec, 3);
	KT_EXPECT_TRUE(reserved_child(c0));
	drain(p);
	const cmsg *add = last_nh_msg(NH_MSG_ADD, nh->rnh_index);
	KT_ASSERT_TRUE(add != nullptr);
	KT_EXPECT_EQ(add->body[1190], RNH_CONTAINER);
	KT_EXPECT_EQ(add->body[1191], 37);
	KT_EXPECT_EQ(be32dec(add->body + 40), bidx);
	KT_EXPECT_EQ(be16dec(add->body + 70), 1);
	uint8_t want[16];
	child_bytes(want, c0, r.member[0].ifl_index, 100, 1);
	KT_EXPECT_EQ(memcmp(add->body + 92, want, 16), 0);

	// Its child may no longer be used: a plain change on the same unit.
	nh->rnh_flags = 0;
	KT_EXPECT_TRUE(rt_pfe_nh_get_underlying_ifl(nh) == nullptr);
	cap.n = 0;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	drain(p);
	const cmsg *chg = last_nh_msg(NH_MSG_CHANGE, nh->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	KT_EXPECT_EQ(chg->body[1190], RNH_CONTAINER);
	KT_EXPECT_EQ(chg->body[1191], 2);
	KT_EXPECT_EQ(be32dec(chg->body + 40), bidx);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 0);

	// A unit of another kind is never a child: the route's unit is named,
	// with the code of a bundle's units.
	r.bundle.ifl_linktype = 0;
	nh->rnh_flags = 0x10;
	KT_EXPECT_TRUE(rt_pfe_nh_get_underlying_ifl(nh) == nullptr);
	// Asked to try its unit, any unit is taken.
	nh->rnh_flags = 0x8;
	KT_EXPECT_TRUE(rt_pfe_nh_get_underlying_ifl(nh) == &r.bundle);
	cap.n = 0;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	drain(p);
	chg = last_nh_msg(NH_MSG_CHANGE, nh->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	KT_EXPECT_EQ(chg->body[1191], 17);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 0);

	uint32_t index = nh->rnh_index;
	rnh_free(nh);
	drain(p);
	KT_EXPECT_TRUE(cont_rec_of_index(index) == nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(c0), (uintptr_t)0);
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	itable32_remove(iftable[0], &bidx);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// A container's type (its aggregate kind bits) weighs its members: none
// without a type, 10 with one (100 for a member device flagged 0x10000).
// A container of type 3 is no enhanced aggregate: its next hops keep their
// children; only the enhanced bit of the option byte takes them away.
KTEST(RtPfeCont, ContainerTypeWeighsTheMembersAndIsNoEnhancedAggregate)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	r.bdev.ifd_media.ifm_porttype = 108;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[1]), 0);
	r.mdev[1].ifd_flags |= 0x10000;
	cap.n = 0;
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	struct cont_nh_info *rec = cont_rec_of_index(nh->rnh_index);
	KT_ASSERT_TRUE(rec != nullptr);
	drain(p);
	const cmsg *add = last_nh_msg(NH_MSG_ADD, nh->rnh_index);
	KT_ASSERT_TRUE(add != nullptr);
	KT_EXPECT_EQ(be16dec(add->body + 70), 2);
	KT_EXPECT_EQ(be16dec(add->body + 92 + 8), 0);
	KT_EXPECT_EQ(be16dec(add->body + 108 + 8), 0);

	r.bdev.ifd_agg_opts = 3;
	KT_EXPECT_FALSE(is_lag_enhanced_ifl(&r.bundle));
	KT_EXPECT_EQ(get_container_ifl_af(&r.bundle), 46);
	cap.n = 0;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	drain(p);
	const cmsg *chg = last_nh_msg(NH_MSG_CHANGE, nh->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 2);
	KT_EXPECT_EQ(be32dec(chg->body + 92), rt_pfe_nh_get_cni(rec, 1));
	KT_EXPECT_EQ(be16dec(chg->body + 92 + 8), 10);
	KT_EXPECT_EQ(be16dec(chg->body + 108 + 8), 100);

	// The enhanced bit: a new parent gets no children.
	r.bdev.ifd_agg_enh = IFD_AGG_ENHANCED;
	KT_EXPECT_TRUE(is_lag_enhanced_ifl(&r.bundle));
	struct rnh_t *other = cont_parent(&r);
	KT_ASSERT_TRUE(other != nullptr);
	KT_EXPECT_TRUE(cont_rec_of_index(other->rnh_index) == nullptr);
	r.bdev.ifd_agg_enh = 0;

	for (int i = 0; i < 2; i++) {
		uint32_t *list = nullptr;
		KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &list), 0);
		rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	}
	rnh_free(nh);
	rnh_free(other);
	drain(p);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// Membership requests that do not fit the bundle are refused and change
// nothing; acknowledgements and releases that name nothing do nothing.
KTEST(RtPfeCont, BadMembershipIsRefused)
{
	mtx_lock(&Giant);
	static cont_rig r;
	make_cont_rig(&r);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&r.bundle) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 3, &r.member[0]), 0);
	static struct ifl_t nofamily;
	nofamily.ifl_dev = &r.mdev[2];
	nofamily.ifl_index = 399;
	struct {
		const char *what;
		uint32_t link;
		struct ifl_t *member;
		int error;
	} cases[] = {
		{"link index past the table", AGG_MAX_LINKS, &r.member[1], EINVAL},
		{"link index far past", 0xffffffff, &r.member[1], EINVAL},
		{"member already in", 7, &r.member[0], EEXIST},
		{"link taken", 3, &r.member[1], EEXIST},
		{"no member", 4, nullptr, EINVAL},
		{"the bundle itself", 4, &r.bundle, EINVAL},
		{"member without family", 4, &nofamily, EINVAL},
	};
	for (auto &c : cases) {
		int error = if_pfe_agg_link_add(&r.bundle, c.link, c.member);
		if (error != c.error)
			printf("case %s: %d\n", c.what, error);
		KT_EXPECT_EQ(error, c.error);
	}
	KT_EXPECT_EQ(agg_get_ifl_link_index(&r.bundle, &r.member[0]), 3u);
	KT_EXPECT_EQ(agg_get_ifl_link_index(&r.bundle, &r.member[1]), agg_max_links);
	KT_EXPECT_TRUE(agg_get_member(if_pfe_agg_get_bundle(&r.bundle), 4) == nullptr);
	uint32_t *list = reinterpret_cast<uint32_t *>(1);
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &list), ENOENT);
	KT_EXPECT_TRUE(list == nullptr);
	rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, nullptr);
	// A next hop with no record, acknowledged.
	static struct rnh_t stray;
	stray.rnh_index = 0x7fff00;
	stray.rnh_iff = &r.biff;
	stray.rnh_type = RNH_UNICAST;
	rt_pfe_nh_cont_nh_ack(&stray);
	KT_EXPECT_EQ(agg_get_member_state(&r.bundle, &r.member[0])->pending_nh, 0u);
	KT_EXPECT_EQ(rt_pfe_nh_nh_container_alloc_cnh(nullptr, 0, &stray.rnh_index), EINVAL);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), EBUSY);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_EXPECT_TRUE(list == nullptr);   // no parents, no list
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// The purge of pending records counts the children each names; the
// cleanup counters read as one line.
KTEST(RtPfeCont, PurgeCountsPendingChildrenAndCleanupsRead)
{
	mtx_lock(&Giant);
	auto *rec = static_cast<struct cont_nh_info *>(malloc(sizeof(struct cont_nh_info), M_DEVBUF, M_WAITOK | M_ZERO));
	rec->cni_vector[0] = 0x500001;
	rec->cni_vector[9] = 0x500002;
	rec->cni_vector[63] = 0x500003;
	uint32_t index = 0x6000;
	KT_ASSERT_EQ(itable32_insert(rnh_cont_pend_table, rec, &index), 0);
	KT_EXPECT_EQ(rt_pfe_cont_get_num_child_nhs(1, nullptr, index), 3u);
	uint32_t children = tot_purge_pend_child_nhs;
	bool enforce = false;
	KT_EXPECT_EQ(kern_pir_purge_pass(ticks, &enforce), 1u);
	KT_EXPECT_EQ(tot_purge_pend_child_nhs, children + 3);
	KT_EXPECT_TRUE(itable32_lookup(rnh_cont_pend_table, &index) == nullptr);
	char text[128];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.cont_mnh_cleanups", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(strncmp(text, "cont_mnh_cleanups = { ", 22), 0);
	int numbers = 0;
	for (const char *c = text + 22; *c != '\0' && *c != '}'; c++)
		numbers += *c == ' ';
	KT_EXPECT_EQ(numbers, 9);
	KT_EXPECT_EQ(text[strlen(text) - 1], '}');
	mtx_unlock(&Giant);
}

namespace {

// The membership messages one peer got, as (subtype, bundle, member, weight).
struct agg_seen {
	uint16_t subtype;
	uint32_t bundle, member;
	uint16_t pad, weight;
};

int agg_msgs(agg_seen *out, int max)
{
	int n = 0;
	for (int i = 0; i < cap.n && n < max; i++) {
		const cmsg &c = cap.m[i];
		if (c.type != IPC_MSG_TYPE_IFM || (c.subtype != IF_MSG_IFL_AGG_ADD && c.subtype != IF_MSG_IFL_AGG_REMOVE))
			continue;
		if (c.length != sizeof(struct if_msg_agg_body))
			printf("membership message of %u bytes\n", c.length);
		out[n++] = {c.subtype, be32dec(c.body), be32dec(c.body + 4), be16dec(c.body + 8), be16dec(c.body + 10)};
	}
	return n;
}

} // namespace

// A member is announced to a peer once the peer holds both the bundle and
// the member's family, whichever came second; a family marked not to be
// announced never is; a leaving member is withdrawn from the peers told.
KTEST(RtPfeAgg, MembersAreAnnouncedOnceBothEndsReachThePeer)
{
	struct pfe_peer_t *p = setup();
	p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_IFL_AGG_ADD] = p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_IFL_AGG_REMOVE] = 4;
	static cont_rig r;
	make_cont_rig(&r);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&r.bundle) != nullptr);
	for (uint32_t i = 0; i < 3; i++)
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, i, &r.member[i]), 0);
	r.miff[2].iff_flags |= 0x200;
	agg_seen got[8];
	// The first member's family before the bundle: nothing yet.
	KT_EXPECT_EQ(rt_pfe_agg_add(&r.miff[0], p), 0);
	KT_EXPECT_EQ(rt_pfe_agg_add(&r.miff[2], p), 0);
	flush(p);
	KT_EXPECT_EQ(agg_msgs(got, 8), 0);
	// The bundle: the first member is announced, the marked one is not.
	KT_EXPECT_EQ(rt_pfe_agg_join(p, &r.bundle), 0);
	flush(p);
	KT_ASSERT_EQ(agg_msgs(got, 8), 1);
	KT_EXPECT_EQ(got[0].subtype, IF_MSG_IFL_AGG_ADD);
	KT_EXPECT_EQ(got[0].bundle, 301u);
	KT_EXPECT_EQ(got[0].member, 311u);
	KT_EXPECT_EQ(got[0].pad, 0);
	KT_EXPECT_EQ(got[0].weight, 0xffff);
	// The second member's family after the bundle: announced at once.
	cap.n = 0;
	KT_EXPECT_EQ(rt_pfe_agg_add(&r.miff[1], p), 0);
	flush(p);
	KT_ASSERT_EQ(agg_msgs(got, 8), 1);
	KT_EXPECT_EQ(got[0].member, 312u);
	// Not a member family, or not in a bundle: nothing.
	cap.n = 0;
	static struct iff_t inet;
	inet.iff_ifl = &r.member[0];
	inet.iff_af = 2;
	KT_EXPECT_EQ(rt_pfe_agg_add(&inet, p), 0);
	static struct ifl_t loose;
	static struct iff_t loose_family;
	loose_family.iff_ifl = &loose;
	loose_family.iff_af = 59;
	KT_EXPECT_EQ(rt_pfe_agg_add(&loose_family, p), 0);
	// A logical-tunnel member before its bundle: its wait is logged as such.
	static struct ifd_t lt;
	strlcpy(lt.ifd_name, "lt-0/0/1", sizeof(lt.ifd_name));
	loose.ifl_dev = &lt;
	int klog = kt_klog_open();   // a reader: debug lines are kept
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rt_pfe_agg_add(&loose_family, p), 0);
	kt_klog_close(klog);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "LT:rt_pfe_agg_add: ifl lt-0/0/1.0 not added to bundle yet"));
	loose.ifl_dev = nullptr;
	flush(p);
	KT_EXPECT_EQ(agg_msgs(got, 8), 0);
	// Members leave: the announced ones are withdrawn, with weight 0.
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t *list = nullptr;
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &list), 0);
		KT_EXPECT_TRUE(list == nullptr);
	}
	flush(p);
	KT_ASSERT_EQ(agg_msgs(got, 8), 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(got[i].subtype, IF_MSG_IFL_AGG_REMOVE);
		KT_EXPECT_EQ(got[i].bundle, 301u);
		KT_EXPECT_EQ(got[i].member, 311u + (uint32_t)i);
		KT_EXPECT_EQ(got[i].weight, 0);
	}
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

namespace {

// The idx list of an info item of the next-hop message, or null.
const idl_list<idx_rec> *cont_item(const rnh_msg_rec *m, uint32_t type)
{
	for (uint32_t i = 0; i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = m->hdr.info.ptr.get()[i].get();
		if (it->sel == type)
			return type == RNH_TLV_CONT_CNH ? &it->u.rnhtlv_cont_cnh_indices.cnh_indexes
							: &it->u.rnhtlv_cont_cifl_indices.cifl_indexes;
	}
	return nullptr;
}

} // namespace

// A container parent's message to daemons carries its children by link
// and the member unit of each, 64 positions each; a next hop without
// children carries neither list.
KTEST(RtPfeCont, NextHopMessagesCarryTheChildMap)
{
	mtx_lock(&Giant);
	static cont_rig r;
	make_cont_rig(&r);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&r.bundle) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 5, &r.member[1]), 0);
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	struct cont_nh_info *rec = cont_rec_of_index(nh->rnh_index);
	KT_ASSERT_TRUE(rec != nullptr);
	// Asked for on a routing socket, as a daemon reads it.
	struct socket *so = kt_rts_socket();
	ktnh::req q;
	ktnh::req_init(&q, RTM_GET, nh->rnh_index, 0, nullptr);
	KT_ASSERT_EQ(ktnh::send(so, &q), 0);
	rnh_msg_rec *m = nullptr;
	struct mbuf *list = ktnh::recv(so, &m);
	soclose(so);
	KT_ASSERT_TRUE(list != nullptr && m != nullptr);
	KT_EXPECT_EQ(m->nh_index.index, nh->rnh_index);
	const idl_list<idx_rec> *cnh = cont_item(m, RNH_TLV_CONT_CNH), *units = cont_item(m, RNH_TLV_CONT_CIFL);
	KT_ASSERT_TRUE(cnh != nullptr && units != nullptr);
	KT_ASSERT_EQ(cnh->count, 64u);
	KT_ASSERT_EQ(units->count, 64u);
	for (uint32_t i = 0; i < 64; i++) {
		uint32_t want_unit = i == 2 ? 311 : i == 5 ? 312 : 0;
		KT_EXPECT_EQ(cnh->ptr.get()[i].index, rt_pfe_nh_get_cni(rec, (int)i));
		KT_EXPECT_EQ(units->ptr.get()[i].index, want_unit);
	}
	KT_EXPECT_TRUE(cnh->ptr.get()[2].index != 0 && cnh->ptr.get()[5].index != 0);
	m_freem(list);
	// A unicast next hop elsewhere: no lists.
	struct rnh_t *plain = unicast_nh(r.sa);
	KT_ASSERT_TRUE(plain != nullptr);
	list = nullptr;
	KT_ASSERT_EQ(rts_rnhmput(RTM_GET, 1, plain, 0, &list), 0);
	m = static_cast<rnh_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_TRUE(cont_item(m, RNH_TLV_CONT_CNH) == nullptr);
	KT_EXPECT_TRUE(cont_item(m, RNH_TLV_CONT_CIFL) == nullptr);
	m_freem(list);
	rnh_free(nh);
	for (int i = 0; i < 2; i++) {
		uint32_t *l = nullptr;
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &l), 0);
		rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, l);
	}
	mtx_unlock(&Giant);
}

// A family's information carries its next hop's children and their
// member units by link; a reply without room for them fails, as does a
// next hop over a unit without bundle.
KTEST(RtPfeCont, FamilyInformationCarriesTheChildMap)
{
	mtx_lock(&Giant);
	static cont_rig r;
	make_cont_rig(&r);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&r.bundle) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 7, &r.member[2]), 0);
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	struct cont_nh_info *rec = cont_rec_of_index(nh->rnh_index);
	KT_ASSERT_TRUE(rec != nullptr);
	static kt_info_reply rep;
	rep = {};
	struct iff_info_builder b = rep.builder();
	KT_ASSERT_EQ(rnh_cont_append_cnh_tlv(nh, &b), 0);
	KT_ASSERT_EQ(rep.n, 2u);
	KT_EXPECT_EQ(rep.items[0].sel, RNH_TLV_CONT_CNH);
	KT_EXPECT_EQ(rep.items[1].sel, RNH_TLV_CONT_CIFL);
	const idl_list<idx_rec> &cnh = rep.items[0].u.rnhtlv_cont_cnh_indices.cnh_indexes;
	const idl_list<idx_rec> &units = rep.items[1].u.rnhtlv_cont_cifl_indices.cifl_indexes;
	KT_ASSERT_EQ(cnh.count, 64u);
	KT_ASSERT_EQ(units.count, 64u);
	for (uint32_t i = 0; i < 64; i++) {
		KT_EXPECT_EQ(cnh.ptr.get()[i].index, rt_pfe_nh_get_cni(rec, (int)i));
		KT_EXPECT_EQ(units.ptr.get()[i].index, i == 1 ? r.member[0].ifl_index : i == 7 ? r.member[2].ifl_index : 0u);
	}
	KT_EXPECT_TRUE(cnh.ptr.get()[1].index != 0 && cnh.ptr.get()[7].index != 0);
	// no room for the second list
	rep = {};
	rep.max_items = 1;
	b = rep.builder();
	KT_EXPECT_EQ(rnh_cont_append_cnh_tlv(nh, &b), ENOMEM);
	// a next hop over no bundle is refused, no next hop adds nothing
	struct rnh_t *plain = unicast_nh(r.sa);
	KT_ASSERT_TRUE(plain != nullptr);
	rep = {};
	b = rep.builder();
	KT_EXPECT_EQ(rnh_cont_append_cnh_tlv(plain, &b), EINVAL);
	KT_EXPECT_EQ(rnh_cont_append_cnh_tlv(nullptr, &b), 0);
	KT_EXPECT_EQ(rep.n, 0u);
	rnh_free(nh);
	for (int i : { 0, 2 }) {
		uint32_t *l = nullptr;
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &l), 0);
		rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, l);
	}
	mtx_unlock(&Giant);
}

// With tracking on, the ring records a parent's add, a link's child and
// the link's collected children, oldest overwritten; a new size starts a
// new ring, and size 0 records nothing.
KTEST(RtPfeCont, TrackingRingRecordsEventsInOrder)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	cont_nh_track_enabled = 1;
	cont_nh_track_max_entries = 3;
	struct rnh_t *nh = cont_parent(&r);   // event 1
	KT_ASSERT_TRUE(nh != nullptr);
	KT_ASSERT_TRUE(cont_nh_track_table != nullptr);
	KT_EXPECT_EQ(cont_nh_track_write_index, 0);
	KT_EXPECT_EQ(cont_nh_track_wrap_cnt, 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 4, &r.member[0]), 0);   // event 9
	uint32_t child = rt_pfe_nh_get_cni(cont_rec_of_index(nh->rnh_index), 4);
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);   // event 10
	rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);   // event 11, over the first
	KT_EXPECT_EQ(cont_nh_track_write_index, 0);
	KT_EXPECT_EQ(cont_nh_track_wrap_cnt, 1);
	struct {
		int at;
		uint8_t event;
		uint32_t index;
		uint32_t cnh0, cnh4;
	} want[] = {
		{1, CONT_TRACK_LINK_ADD, nh->rnh_index, 0, 0},
		{2, CONT_TRACK_LINK_COLLECT, 0, child, 0},
		{0, CONT_TRACK_COLLECT_FREED, 0, child, 0},
	};
	for (auto &w : want) {
		const struct cont_nh_track_rec *t = &cont_nh_track_table[w.at];
		KT_EXPECT_EQ(t->flags >> 2, w.event);
		KT_EXPECT_EQ(t->index, w.index);
		KT_EXPECT_EQ(t->cnh[0], w.cnh0);
		KT_EXPECT_EQ(t->cnh[4], w.cnh4);
	}
	KT_EXPECT_EQ(cont_nh_track_table[1].values[4], child);   // the new child of the link
	// A new size: a new ring from entry 0.
	cont_nh_track_max_entries = 2;
	rnh_free(nh);
	drain(p);   // event 6 when the record goes
	KT_EXPECT_EQ(cont_nh_track_write_index, 0);
	KT_EXPECT_EQ(cont_nh_track_wrap_cnt, 0);
	KT_EXPECT_EQ(cont_nh_track_table[0].flags >> 2, CONT_TRACK_FREED);
	cont_nh_track_max_entries = 0;
	struct rnh_t *again = cont_parent(&r);
	KT_ASSERT_TRUE(again != nullptr);
	KT_EXPECT_TRUE(cont_nh_track_table == nullptr);
	rnh_free(again);
	drain(p);
	cont_nh_track_enabled = 0;
	cont_nh_track_max_entries = 500000;
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// A member link's first family goes: the link's children leave every
// parent's later messages at once and stay reserved until the family's
// record goes; another family of the member takes nothing.
namespace {

// What counts on a parent's tokens: the announcements it got.
struct token_listener {
	int calls;
	uint32_t value;
};
token_listener tokens_heard;
int hear_tokens(void *, void *, uint32_t type, uint32_t value)
{
	if (type == ASSOC_EVENT_TOKENS) {
		tokens_heard.calls++;
		tokens_heard.value = value;
	}
	return 0;
}

// The parent gets a token-count association: something counts on it.
bool count_tokens_of(struct rnh_t *nh)
{
	static int counter;
	return assoc_attach(reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc), nh, ASSOC_EVENT_TOKENS, &counter,
		   nullptr, hear_tokens, 0, 0, nullptr, nullptr, 4) == 0;
}

} // namespace

// A parent with a token-count association has its count announced again
// when a link joins and gets a child in it, when it first gets a record
// at a change (a hold next hop resolved), and when a member family that
// had a child in it goes on a platform that counts container tokens:
// once, and never for a parent gone since. A traced bundle logs the join.
KTEST(RtPfeCont, TokenCountsOfParentsAreAnnouncedAgain)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	static struct ifd_pfe traced;
	traced.opts.trace_flags = IF_PFE_TRACE_CONFIG;
	r.bdev.ifd_pfe = &traced;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[0]), 0);
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_ASSERT_TRUE(count_tokens_of(nh));
	drain(p);
	tokens_heard = {};
	int fd = kt_klog_open();   // a reader: debug lines are kept
	u_int seq = msgbufp->write_seq;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 4, &r.member[1]), 0);
	kt_klog_close(fd);
	KT_EXPECT_EQ(tokens_heard.calls, 1);
	KT_EXPECT_EQ(tokens_heard.value, rnh_unicast_find_token_num(nh));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rt_pfe_nh_container_cifl_add: ci0.0 link ge-0/0/1.0"));

	// A hold next hop has no record; resolved at a change, it gets one
	// and its count is announced.
	struct rnh_t *held = rnh_alloc2(sizeof(struct rnh_t) + 64, 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(held != nullptr);
	held->rnh_iff = &r.biff;
	held->rnh_type = 6;
	held->rnh_pfe = 1;
	held->rnh_addr = r.sa;
	held->rnh_output = ifoutput_discard;
	KT_ASSERT_EQ(rnh_attach(held), 0);
	KT_EXPECT_TRUE(cont_rec_of_index(held->rnh_index) == nullptr);
	KT_ASSERT_TRUE(count_tokens_of(held));
	tokens_heard = {};
	held->rnh_type = RNH_UNICAST;
	rnh_selective_change(held, ifstate_all_clients_mask);
	KT_EXPECT_TRUE(cont_rec_of_index(held->rnh_index) != nullptr);
	KT_EXPECT_EQ(tokens_heard.calls, 1);
	drain(p);

	// The second member's family goes: with container tokens counted its
	// parents' counts are announced once, at once.
	struct rnh_assoc_ops saved = rnh_assoc_hooks;
	rnh_assoc_hooks.container_tokens = rnh_assoc_hooks.container_token_release = 1;
	struct rts_cont_carry carry;
	rts_cont_iff_ifstate_detach(&r.miff[1], &carry);
	KT_EXPECT_EQ(carry.n, 2u);
	KT_EXPECT_EQ(carry.token_release, 1);
	tokens_heard = {};
	rts_cont_token_release(&carry);
	KT_EXPECT_EQ(tokens_heard.calls, 2);
	KT_EXPECT_EQ(carry.token_release, 0);
	rts_cont_token_release(&carry);
	KT_EXPECT_EQ(tokens_heard.calls, 2);
	// A parent gone before the family's record is not read.
	carry.token_release = 1;
	rnh_free(held);
	drain(p);
	tokens_heard = {};
	rts_cont_token_release(&carry);
	KT_EXPECT_EQ(tokens_heard.calls, 1);
	rnh_assoc_hooks = saved;
	rts_cont_iff_ifstate_free(&carry);

	// Without container tokens the family's record announces nothing.
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[2]), 0);
	rts_cont_iff_ifstate_detach(&r.miff[2], &carry);
	KT_EXPECT_EQ(carry.token_release, 0);
	tokens_heard = {};
	rts_cont_token_release(&carry);
	KT_EXPECT_EQ(tokens_heard.calls, 0);
	rts_cont_iff_ifstate_free(&carry);

	r.bdev.ifd_pfe = nullptr;
	rnh_free(nh);
	drain(p);
	for (int i = 0; i < 3; i++) {
		uint32_t *l = nullptr;
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &l), 0);
		if (l != nullptr)
			rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, l);
	}
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

KTEST(RtPfeCont, DeletedMemberFamilyHoldsItsChildrenUntilItsRecordGoes)
{
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 6, &r.member[1]), 0);
	struct rnh_t *nh[2] = {cont_parent(&r), cont_parent(&r)};
	KT_ASSERT_TRUE(nh[0] != nullptr && nh[1] != nullptr);
	drain(p);
	uint32_t kept[2];
	for (int i = 0; i < 2; i++)
		kept[i] = rt_pfe_nh_get_cni(cont_rec_of_index(nh[i]->rnh_index), 6);
	static struct iff_t second;
	second.iff_ifl = &r.member[1];
	second.iff_af = 2;
	struct rts_cont_carry carry;
	carry.n = 1;
	rt_pfe_nh_cont_store_cnh_indices(&second, &carry);   // not the first family
	KT_EXPECT_EQ(carry.n, 0u);
	KT_EXPECT_TRUE(carry.children == nullptr);
	rts_cont_iff_ifstate_detach(&r.miff[1], &carry);
	KT_ASSERT_EQ(carry.n, 2u);
	KT_ASSERT_TRUE(carry.children != nullptr && carry.parents != nullptr);
	uint32_t *children = carry.children;
	// The list runs in the bundle's order of parents: the newest first,
	// each child beside its parent.
	KT_EXPECT_EQ(children[0], kept[1]);
	KT_EXPECT_EQ(children[1], kept[0]);
	KT_EXPECT_EQ(carry.parents[0], nh[1]->rnh_index);
	KT_EXPECT_EQ(carry.parents[1], nh[0]->rnh_index);
	KT_EXPECT_EQ(carry.token_release, 0);   // this platform counts no container tokens
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(cont_rec_of_index(nh[i]->rnh_index), 6), 0u);
		KT_EXPECT_TRUE(reserved_child(kept[i]));
	}
	// A parent's next message names only the other link.
	cap.n = 0;
	rnh_selective_change(nh[0], ifstate_all_clients_mask);
	drain(p);
	const cmsg *chg = last_nh_msg(NH_MSG_CHANGE, nh[0]->rnh_index);
	KT_ASSERT_TRUE(chg != nullptr);
	KT_EXPECT_EQ(be16dec(chg->body + 70), 1);
	KT_EXPECT_EQ(be32dec(chg->body + 96), 311u);
	rts_cont_iff_ifstate_free(&carry);
	KT_EXPECT_TRUE(carry.children == nullptr && carry.parents == nullptr);
	for (uint32_t k : kept)
		KT_EXPECT_EQ(nhid_lookup_idx_exact(k), (uintptr_t)0);
	for (struct rnh_t *x : nh)
		rnh_free(x);
	drain(p);
	for (int i = 0; i < 2; i++) {
		uint32_t *l = nullptr;
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[i], &l), 0);
		KT_EXPECT_TRUE(l == nullptr);
	}
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

namespace {

// The forwarded form: the TLV encoding of {index, argument, byte, address}.
int ask_issu(struct pfe_peer_t *p, uint32_t index, uint32_t addr, uint32_t addr_len = 4)
{
	static uint8_t msg[128];
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_NHDB;
	h->subtype = NH_MSG_RESOLVE_ISSU;
	uint8_t *b = msg + PFE_IPC_HDR_LEN, *q = b;
	auto field = [&](uint32_t id, const uint8_t *v, uint32_t n) {
		be32enc(q, id);
		be32enc(q + 4, n);
		memcpy(q + 8, v, n);
		q += 8 + ((n + 3) & ~3u);
	};
	uint8_t w[4], a[32] = {};
	be32enc(w, index);
	field(1, w, 4);
	be32enc(w, 0);
	field(2, w, 4);
	uint8_t proto = 2;
	field(3, &proto, 1);
	be32enc(a, addr);
	field(4, a, addr_len);
	h->length = (uint16_t)(q - b);
	return pfe_peer_msg_handler(p, msg);
}

} // namespace

// Only a master resolves what the backup sent on; the address is taken as
// bytes, whatever the plain request counts in bits; one too long for any
// family is dropped.
KTEST(RtPfeResolve, ForwardedRequestIsResolvedOnTheMasterOnly)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = client_peer(1);
	drain(p);
	struct rtb *t = rt_table_get(2, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct rtentry *subnet = resolve_subnet(t);
	KT_ASSERT_TRUE(subnet != nullptr);
	uint32_t master = qzv_kernel_caps[QZV_CAP_MASTER];
	qzv_kernel_caps[QZV_CAP_MASTER] = 0;
	KT_EXPECT_EQ(ask_issu(p, subnet->rt_nh->rnh_index, 0x0a090907), 0);
	KT_EXPECT_TRUE(hold_of(t, 0x0a090907) == nullptr);
	qzv_kernel_caps[QZV_CAP_MASTER] = 1;
	KT_EXPECT_EQ(ask_issu(p, subnet->rt_nh->rnh_index, 0x0a090908, 20), 0);
	KT_EXPECT_TRUE(hold_of(t, 0x0a090908) == nullptr);
	KT_EXPECT_EQ(ask_issu(p, subnet->rt_nh->rnh_index, 0x0a090907), 0);
	KT_EXPECT_TRUE(hold_of(t, 0x0a090907) != nullptr);
	qzv_kernel_caps[QZV_CAP_MASTER] = master;
	drain(p);
	mtx_unlock(&Giant);
}

// ---- Aggregate next hops ----

namespace {

// An aggregated-Ethernet bundle unit (device type 29) with three member
// links whose family is the bundle-member family 45.
struct agg_rig {
	struct ifd_t bdev, mdev[3];
	struct ifl_t bundle, member[3];
	struct iff_t biff, miff[3];
	uint8_t sa[16];
	uint8_t saved_props;
};

struct pfe_peer_t *agg_setup(agg_rig *r)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = client_peer(1);
	drain(p);
	bzero(r, sizeof(*r));
	r->saved_props = wpf->props->flags[2];
	wpf->props->flags[2] |= 0x12;   // aggregate next hops, children by link index
	make_bundle_rig(r, "ae0", 29, 401, 45, 0xc6336402);   // 198.51.100.2
	return if_pfe_agg_bundle_create(&r->bundle) != nullptr ? p : nullptr;
}

void agg_teardown(agg_rig *r)
{
	wpf->props->flags[2] = r->saved_props;
	mtx_unlock(&Giant);
}

// The descriptor's bytes as the engines read them.
uint32_t agg_descriptor_bytes(uint8_t *out, uint32_t ifl, uint32_t parent, uint8_t proto, const uint32_t *children,
    uint32_t n)
{
	bzero(out, 16 + 12 * n);
	be32enc(out, ifl);
	be32enc(out + 4, parent);
	be16enc(out + 12, (uint16_t)n);
	out[14] = proto;
	for (uint32_t i = 0; i < n; i++) {
		be32enc(out + 16 + 12 * i, children[i]);
		be16enc(out + 16 + 12 * i + 6, 1);   // weight 1, balance 0
	}
	return 16 + 12 * n;
}

// The position of the first message of a subtype whose word at `off` is
// `word`, or -1.
int agg_at(uint16_t subtype, uint32_t off, uint32_t word)
{
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].type == PFE_MSG_TYPE_NHDB && cap.m[i].subtype == subtype && be32dec(cap.m[i].body + off) == word)
			return i;
	return -1;
}

} // namespace

// A parent on a bundle gets one child next hop per member link; the
// children reach the engine first, each on its member link, then the
// descriptor naming them in link order, then the parent's link part. A
// joining link adds a child to every parent and re-sends it; a leaving
// link deletes its child, and the last child's delete first turns the
// parent into one without children.
KTEST(RtPfeAgg, ParentsAndChildrenFollowTheMemberLinks)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 3, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[1]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl(&r.bundle, &r.member[1]), 0);   // a second join makes nothing
	cap.n = 0;
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 2u);
	for (int i = 0; i < 2; i++) {
		auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(kids[i]));
		KT_ASSERT_TRUE(c != nullptr);
		KT_EXPECT_EQ(rt_pfe_agg_child_nh(c), 1);
		KT_EXPECT_TRUE((c->rnh_flags & RNHF_AGG_CHILD) != 0);
		KT_EXPECT_EQ(c->rnh_output(c, nullptr, RNH_OUT_LOCAL), EHOSTUNREACH);   // a child transmits nothing
	}
	drain(p);
	// Children: plain adds under their own index on their member link.
	int c0 = agg_at(NH_MSG_ADD, 32, kids[0]), c1 = agg_at(NH_MSG_ADD, 32, kids[1]);
	KT_ASSERT_TRUE(c0 >= 0 && c1 >= 0);
	KT_EXPECT_EQ(be32dec(cap.m[c0].body + 40), 412u);   // the newest member's child first
	KT_EXPECT_EQ(be32dec(cap.m[c1].body + 40), 411u);
	int d = agg_at(NH_MSG_ADD_AGGREGATE, 4, nh->rnh_index);
	KT_ASSERT_TRUE(d > c0 && d > c1);
	uint8_t want[16 + 12 * 3];
	uint8_t proto = cap.m[d].body[14];
	uint32_t len = agg_descriptor_bytes(want, 401, nh->rnh_index, proto, kids, 2);
	KT_EXPECT_EQ(cap.m[d].length, len);
	KT_EXPECT_EQ(memcmp(cap.m[d].body, want, len), 0);
	// The link part: the children's entries (link index in byte 12).
	KT_ASSERT_TRUE(d + 1 < cap.n);
	const cmsg &l2 = cap.m[d + 1];
	KT_EXPECT_EQ(l2.subtype, NH_MSG_CHANGE);
	KT_EXPECT_EQ(be32dec(l2.body + 40), 401u);
	KT_EXPECT_EQ(be16dec(l2.body + 70), 2);
	uint8_t e[2][16];
	bzero(e, sizeof(e));
	be32enc(e[0], kids[0]);
	be32enc(e[0] + 4, 412);
	be16enc(e[0] + 8, 1);
	e[0][12] = 1;
	be32enc(e[1], kids[1]);
	be32enc(e[1] + 4, 411);
	be16enc(e[1] + 8, 1);
	e[1][12] = 3;
	KT_EXPECT_EQ(memcmp(l2.body + 92, e, sizeof(e)), 0);

	// A third member joins at link 0: its child comes first in link order.
	cap.n = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[2]), 0);
	uint32_t now[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, now), 3u);
	uint32_t fresh = now[0];
	drain(p);
	int a = agg_at(NH_MSG_ADD, 32, fresh);
	d = agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index);
	KT_ASSERT_TRUE(a >= 0 && d > a);
	uint32_t order[3] = {fresh, kids[0], kids[1]};
	len = agg_descriptor_bytes(want, 401, nh->rnh_index, proto, order, 3);
	KT_EXPECT_EQ(memcmp(cap.m[d].body, want, len), 0);
	KT_EXPECT_EQ(agg_at(NH_MSG_ADD, 32, kids[0]), -1);   // nothing else re-sent as an add

	// The middle member leaves: its child is deleted, the parent re-sent.
	cap.n = 0;
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &list), 0);
	drain(p);
	int del = agg_at(NH_MSG_DELETE, 0, kids[0]);
	d = agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index);
	KT_ASSERT_TRUE(del >= 0 && d > del);
	KT_EXPECT_EQ(be16dec(cap.m[d].body + 12), 2);
	KT_EXPECT_TRUE(nhid_lookup_idx(kids[0]) == nullptr);

	// The others leave: the last child's delete turns the parent into one
	// without children first; the parent then goes as a plain change.
	cap.n = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[2], &list), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, now), 0u);
	drain(p);
	int last = agg_at(NH_MSG_DELETE, 0, fresh);
	KT_ASSERT_TRUE(last > 0);
	KT_EXPECT_EQ(cap.m[last - 1].subtype, NH_MSG_CHANGE);
	KT_EXPECT_EQ(be32dec(cap.m[last - 1].body + 32), nh->rnh_index);
	KT_EXPECT_EQ(be16dec(cap.m[last - 1].body + 70), 0);
	KT_EXPECT_EQ(agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index), -1);

	// The parent goes, and with no parent left the bundle can go.
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), EBUSY);
	uint32_t index = nh->rnh_index;
	rnh_free(nh);
	drain(p);
	KT_EXPECT_TRUE(agg_at(NH_MSG_DELETE, 0, index) >= 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// After a member's link report: a member whose link went down leaves every
// parent (its child deleted, the parent re-sent without it), one whose link
// came back gets a new child in link order; a member that stays up makes
// no parent go again.
KTEST(RtPfeAgg, MemberLinksFollowTheirLinkState)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[1]), 0);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 2u);
	drain(p);
	uint8_t proto = 0;
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].subtype == NH_MSG_ADD_AGGREGATE)
			proto = cap.m[i].body[14];
	uint32_t old0 = 0;   // member 0's child
	for (uint32_t k : kids)
		if (auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(k)); c != nullptr) {
			uint8_t rl = 0;
			const uint8_t *rw = nullptr;
			if (rt_pfe_get_cifl(c, &rl, &rw) == &r.member[0])
				old0 = k;
		}
	KT_ASSERT_TRUE(old0 != 0);
	const uint32_t keep = kids[0] == old0 ? kids[1] : kids[0];
	uint8_t want[16 + 12 * 2];

	const uint32_t downs[] = { 0x8, 0x1, 0x2 };   // link down, hard down, ASIC error
	for (uint32_t flags : downs) {
		cap.n = 0;
		r.mdev[0].ifd_flags = flags;
		ae_linkstate_nh_change(&r.member[0]);
		uint32_t now[AGG_NH_MAX_CHILDREN];
		KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, now), 1u);
		KT_EXPECT_EQ(now[0], keep);
		drain(p);
		int del = agg_at(NH_MSG_DELETE, 0, old0);
		int d = agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index);
		KT_ASSERT_TRUE(del >= 0 && d > del);
		uint32_t len = agg_descriptor_bytes(want, 401, nh->rnh_index, proto, &keep, 1);
		KT_EXPECT_EQ(cap.m[d].length, len);
		KT_EXPECT_EQ(memcmp(cap.m[d].body, want, len), 0);
		// A second down report finds nothing to take out.
		cap.n = 0;
		ae_linkstate_nh_change(&r.member[0]);
		drain(p);
		KT_EXPECT_EQ(agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index), -1);

		// Up again: a new child at link 0, first in link order.
		cap.n = 0;
		r.mdev[0].ifd_flags = 0;
		ae_linkstate_nh_change(&r.member[0]);
		KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, now), 2u);
		const uint32_t fresh = now[0] == keep ? now[1] : now[0];
		drain(p);
		int a = agg_at(NH_MSG_ADD, 32, fresh);
		d = agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index);
		KT_ASSERT_TRUE(a >= 0 && d > a);
		KT_EXPECT_EQ(be32dec(cap.m[a].body + 40), r.member[0].ifl_index);
		const uint32_t order[2] = { fresh, keep };
		len = agg_descriptor_bytes(want, 401, nh->rnh_index, proto, order, 2);
		KT_EXPECT_EQ(memcmp(cap.m[d].body, want, len), 0);
		old0 = fresh;
	}
	// Up and already in: no parent goes again.
	cap.n = 0;
	ae_linkstate_nh_change(&r.member[1]);
	drain(p);
	KT_EXPECT_EQ(agg_at(NH_MSG_CHANGE_AGGREGATE, 4, nh->rnh_index), -1);
	KT_EXPECT_EQ(agg_at(NH_MSG_ADD, 32, keep), -1);

	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &list), 0);
	rnh_free(nh);
	drain(p);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// Without aggregate next hops a member's link moves its forwarding state:
// forwarding from its join while it may carry, standing by while its link
// is down, forwarding again when it comes back.
KTEST(RtPfeAgg, WithoutAggregatesMembersForwardOrStandBy)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	wpf->props->flags[2] &= (uint8_t)~0x10;
	r.mdev[1].ifd_flags = 0x1;   // joins down: no state yet
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[1]), 0);
	KT_EXPECT_EQ(r.member[0].ifl_fwd_state, IFL_FWD_FORWARDING);
	KT_EXPECT_EQ(r.member[1].ifl_fwd_state, 0u);
	const struct {
		int member;
		uint32_t flags, state;
	} rows[] = {
		{ 1, 0x0, IFL_FWD_FORWARDING }, { 0, 0x8, IFL_FWD_STANDBY }, { 0, 0x0, IFL_FWD_FORWARDING },
		{ 1, 0x2, IFL_FWD_STANDBY },
	};
	for (const auto &c : rows) {
		r.mdev[c.member].ifd_flags = c.flags;
		ae_linkstate_nh_change(&r.member[c.member]);
		KT_EXPECT_EQ(r.member[c.member].ifl_fwd_state, c.state);
	}
	KT_EXPECT_EQ(r.member[0].ifl_fwd_state, IFL_FWD_FORWARDING);
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_EXPECT_EQ(r.member[0].ifl_fwd_state, IFL_FWD_STANDBY);   // a leaving member stands by
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &list), 0);
	drain(p);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// A parent deleted with its children: the children's deletes come first;
// without the platform property nothing is made at all.
KTEST(RtPfeAgg, DeletedParentTakesItsChildrenAndThePropertyGatesEverything)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	drain(p);
	cap.n = 0;
	uint32_t index = nh->rnh_index;
	rnh_free(nh);
	drain(p);
	int c = agg_at(NH_MSG_DELETE, 0, kids[0]), d = agg_at(NH_MSG_DELETE, 0, index);
	KT_ASSERT_TRUE(c >= 0 && d > c);
	KT_EXPECT_TRUE(nhid_lookup_idx(kids[0]) == nullptr);
	uint32_t *list = nullptr;
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);

	// Without the property: a plain next hop on the bundle, no children.
	wpf->props->flags[2] &= (uint8_t)~0x10;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	cap.n = 0;
	nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 0u);
	drain(p);
	KT_EXPECT_EQ(agg_at(NH_MSG_ADD_AGGREGATE, 4, nh->rnh_index), -1);
	rnh_free(nh);
	drain(p);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// On a backup the master names each child's index before the backup makes
// the child: a parent made later takes exactly those indexes, one per
// member it names; a member joining takes its child at the parent's next
// change; deletes by parent and by a leaving member take the child out.
// Without the property nothing is recorded.
KTEST(RtPfeAgg, TheBackupTakesTheMastersChildIndexes)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[1]), 0);
	uint32_t parent = 610000;
	while (nhid_lookup_idx_exact(parent) != 0)
		parent++;
	uint32_t a = parent + 1, b = parent + 2, c = parent + 3;
	while (nhid_lookup_idx_exact(a) != 0 || nhid_lookup_idx_exact(b) != 0 || nhid_lookup_idx_exact(c) != 0)
		a += 3, b += 3, c += 3;
	KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, a, parent, &r.bundle, &r.member[0]), 0);
	KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, b, parent, &r.bundle, &r.member[1]), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(a) == nullptr);   // held, not made

	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, parent, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_iff = &r.biff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = r.sa;
	nh->rnh_output = ifoutput_discard;
	KT_ASSERT_EQ(rnh_attach(nh), 0);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 2u);
	KT_EXPECT_TRUE((kids[0] == a && kids[1] == b) || (kids[0] == b && kids[1] == a));
	KT_EXPECT_TRUE(nhid_lookup_idx(a) != nullptr && nhid_lookup_idx(b) != nullptr);

	// A member joining makes nothing of its own; the master's index for it
	// is taken at the parent's next change.
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[2]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 2u);
	KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, c, parent, &r.bundle, &r.member[2]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl(&r.bundle, &r.member[2]), 0);   // joined already: nothing
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 2u);
	// A bridge-family bundle of a platform that asks it joins the member
	// again at once, with the index the master named.
	const uint8_t saved_b1 = wpf->props->flags[1];
	wpf->props->flags[1] |= 0x4;
	r.biff.iff_af = 50;
	KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl(&r.bundle, &r.member[2]), 0);
	r.biff.iff_af = 2;
	wpf->props->flags[1] = saved_b1;
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 3u);
	KT_EXPECT_TRUE(nhid_lookup_idx(c) != nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_pre_change(nh, &r.bundle, 1), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 3u);
	KT_EXPECT_TRUE(nhid_lookup_idx(c) != nullptr);

	// The master deletes one child by its parent; a member leaves.
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(3, b, parent, &r.bundle, &r.member[1]), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(b) == nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(3, c, 0, &r.bundle, &r.member[2]), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(c) == nullptr);
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	KT_EXPECT_EQ(kids[0], a);
	// A representative of a parent never made goes with its delete.
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(1, c, parent + 100000, &r.bundle, &r.member[2]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(3, c, parent + 100000, &r.bundle, &r.member[2]), 0);
	// The member that left has no place for a later child; the master's
	// delete of the last child leaves the parent to be prepared again.
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(1, c, parent, &r.bundle, &r.member[2]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_pre_change(nh, &r.bundle, 1), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(3, c, parent, &r.bundle, &r.member[2]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_rep_request(3, a, parent, &r.bundle, &r.member[0]), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(a) == nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.bundle, nh), 1);
	rnh_free(nh);
	drain(p);
	KT_EXPECT_TRUE(nhid_lookup_idx(a) == nullptr);

	// The request of units the backup does not know; no property: nothing.
	KT_EXPECT_EQ(rnhagg_request(1, c, parent, 0x7ffffff0, 0x7ffffff1), ENOENT);
	wpf->props->flags[2] &= (uint8_t)~0x10;
	KT_EXPECT_EQ(rnhagg_request(1, c, parent, 0x7ffffff0, 0x7ffffff1), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
	uint32_t *list = nullptr;
	for (auto &m : r.member)
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &m, &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// Balances by member speed and the weight rewrite of node counts.
KTEST(RtPfeAgg, BalancesAndWeightRewrite)
{
	static const struct {
		uint64_t speeds[4];
		uint32_t n;
		uint16_t want[4];
		int unequal;
	} cases[] = {
		{{1, 1, 2}, 3, {16383, 32766, 65535}, 1},
		{{10, 10}, 2, {32767, 65535}, 0},
		{{5}, 1, {65535}, 0},
		{{3, 1, 0, 4}, 4, {24575, 32766, 32766, 65535}, 1},
	};
	for (const auto &c : cases) {
		uint16_t got[4] = {};
		agg_compute_balances(c.speeds, c.n, got);
		for (uint32_t i = 0; i < c.n; i++)
			KT_EXPECT_EQ(got[i], c.want[i]);
		KT_EXPECT_EQ(agg_is_unequal_speed(c.speeds, c.n), c.unequal);
	}
	// Two members on node 1 and one on node 2, node 2 first: node 1 ahead
	// and every high byte 0x12; the low bytes stay with their members.
	struct rt_msg_nh_child e[3] = {};
	uint32_t kids[3] = {7, 8, 9};
	uint16_t w[3] = {0x0105, 0x0006, 0x0007}, b[3] = {};
	agg_sort_nh_and_rewrite_weight(e, kids, w, b, 3);
	uint32_t want_kids[3] = {9, 8, 7};
	uint16_t want_w[3] = {0x1207, 0x1206, 0x1205};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(kids[i], want_kids[i]);
		KT_EXPECT_EQ(w[i], want_w[i]);
		KT_EXPECT_EQ(e[i].h0, want_w[i]);
	}
	// Seventeen on node 1: the two counts overlap in the high byte.
	struct rt_msg_nh_child many[18] = {};
	uint32_t mk[18] = {};
	uint16_t mw[18] = {}, mb[18] = {};
	mw[17] = 0x0100;
	agg_sort_nh_and_rewrite_weight(many, mk, mw, mb, 18);
	KT_EXPECT_EQ(mw[0] >> 8, (17 | 1 << 4) & 0xff);
}

// A fabric bundle's children go in the order of their member devices'
// FPC, PIC and port, whatever their links; a child of a member the link
// table does not hold would carry link 64.
KTEST(RtPfeAgg, FabricChildrenGoInTheirMembersPortOrder)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	r.bdev.ifd_media.ifm_porttype = 104;
	const struct {
		const char *name;
		uint8_t fpc, pic;
	} devs[] = { { "ge-1/0/0", 1, 0 }, { "ge-0/1/7", 0, 1 }, { "ge-0/1/2", 0, 1 } };
	for (int i = 0; i < 3; i++) {
		strlcpy(r.mdev[i].ifd_name, devs[i].name, sizeof(r.mdev[i].ifd_name));
		r.mdev[i].ifd_media.ifm_fpc_slot = devs[i].fpc;
		r.mdev[i].ifd_media.ifm_pic_slot = devs[i].pic;
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, (uint32_t)i, &r.member[i]), 0);
	}
	cap.n = 0;
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	drain(p);
	int d = agg_at(NH_MSG_ADD_AGGREGATE, 4, nh->rnh_index);
	KT_ASSERT_TRUE(d >= 0);
	KT_ASSERT_EQ(be16dec(cap.m[d].body + 12), 3);
	const uint32_t want[3] = { r.member[2].ifl_index, r.member[1].ifl_index, r.member[0].ifl_index };
	KT_ASSERT_TRUE(d + 1 < cap.n);
	const cmsg &l2 = cap.m[d + 1];
	for (uint32_t i = 0; i < 3; i++) {
		KT_EXPECT_EQ(be32dec(l2.body + 92 + 16 * i + 4), want[i]);
		KT_EXPECT_EQ(l2.body[92 + 16 * i + 12], (uint8_t)(2 - i));   // the link moved with its child
		// the descriptor names the same child in the same place
		KT_EXPECT_EQ(be32dec(cap.m[d].body + 16 + 12 * i), be32dec(l2.body + 92 + 16 * i));
	}
	// The sort by itself: equal keys keep their order, keys move along.
	struct rt_msg_nh_child e[3] = {};
	uint32_t kids[3] = { 1, 2, 3 };
	uint16_t w[3] = { 1, 1, 1 }, b[3] = {};
	uint8_t keys[3][3] = { { 0, 2, 0 }, { 0, 1, 9 }, { 0, 1, 9 } };
	agg_sort_nh_info_by_ifd_info(e, kids, w, b, keys, 3);
	KT_EXPECT_EQ(kids[0], 2u);
	KT_EXPECT_EQ(kids[1], 3u);
	KT_EXPECT_EQ(kids[2], 1u);
	KT_EXPECT_EQ(keys[2][1], 2);
	rnh_free(nh);
	drain(p);
	uint32_t *list = nullptr;
	for (auto &m : r.member)
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &m, &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// What the other layers ask of a bundle's parents and children: whether a
// parent still has to be prepared, a child's member family, the bundle's
// bookkeeping; without the property there is nothing to find.
KTEST(RtPfeAgg, LookupsOfPreparedParentsAndTheirChildren)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	struct agg_info *info = nullptr;
	KT_EXPECT_EQ(if_pfe_lag_get_agg_info(&r.bundle, &info), 0);
	KT_EXPECT_TRUE(info != nullptr && info == if_pfe_agg_get_info(&r.bundle));
	KT_EXPECT_EQ(if_pfe_lag_get_agg_info(nullptr, &info), EINVAL);
	KT_EXPECT_EQ(if_pfe_lag_get_agg_info(&r.member[1], &info), EINVAL);   // no bundle record

	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_iff = &r.biff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = r.sa;
	nh->rnh_output = ifoutput_discard;
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.bundle, nh), 1);
	KT_ASSERT_EQ(rnh_attach(nh), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.bundle, nh), 0);
	KT_EXPECT_TRUE(rt_pfe_nh_get(info, nh->rnh_index) != nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.member[0], nh), 0);   // not a bundle unit
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(kids[0]));
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(rt_pfe_nh_get_child_iff(c) == &r.miff[0]);
	KT_EXPECT_TRUE(rt_pfe_nh_get_child_iff(nh) == nullptr);   // a parent is no child
	// a plain next hop's bundle is its own unit
	KT_EXPECT_TRUE(rt_pfe_get_agg_piff(nh) == &r.biff);
	KT_EXPECT_TRUE(rt_pfe_get_agg_pifl(nh) == &r.bundle);
	// Taken apart: to be prepared again.
	KT_EXPECT_EQ(rt_pfe_nh_agg_change(nh, &r.bundle), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.bundle, nh), 1);
	KT_EXPECT_TRUE(nhid_lookup_idx(kids[0]) == nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_agg_pre_change(nh, &r.bundle, 0), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_ucast_needs_change(&r.bundle, nh), 0);
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	c = static_cast<struct rnh_t *>(nhid_lookup_idx(kids[0]));
	wpf->props->flags[2] &= (uint8_t)~0x10;
	KT_EXPECT_TRUE(rt_pfe_nh_get_child_iff(c) == nullptr);
	wpf->props->flags[2] |= 0x10;
	// No member left: a change goes plain, and only for a family the
	// engines take.
	uint32_t *list = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	drain(p);
	const uint8_t af = nh->rnh_af;
	for (uint8_t f : { af, (uint8_t)81 }) {
		nh->rnh_af = f;
		cap.n = 0;
		KT_EXPECT_EQ(rt_pfe_nh_agg_ifstate_ucast_change(p, 0, 0, nullptr, nh, &r.bundle, nullptr, 0, 0, 0), 0);
		peer_flush(p);
		KT_EXPECT_EQ(agg_at(NH_MSG_CHANGE, 32, nh->rnh_index) >= 0, f == af);
	}
	nh->rnh_af = af;
	rnh_free(nh);
	drain(p);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

// Many parents on one bundle: each is found by its index, a member's join
// reaches every one of them in index order, and a parent taken apart in
// the middle leaves the walk whole.
KTEST(RtPfeAgg, ManyParentsOnOneBundle)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	constexpr int N = 16;   // three messages each fit the capture
	static struct rnh_t *nh[N];
	for (auto &n : nh) {
		n = unicast_on(&r.biff, r.sa);
		KT_ASSERT_TRUE(n != nullptr);
	}
	drain(p);
	cap.n = 0;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 1, &r.member[1]), 0);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	for (auto *n : nh)
		KT_EXPECT_EQ(rt_pfe_nh_agg_children(n, &r.bundle, kids), 2u);
	struct agg_info *info = if_pfe_agg_get_info(&r.bundle);
	KT_EXPECT_TRUE(rt_pfe_nh_get(info, nh[N / 2]->rnh_index) != nullptr);
	drain(p);
	uint32_t last = 0, seen = 0;
	for (int i = 0; i < cap.n; i++)
		if (cap.m[i].type == PFE_MSG_TYPE_NHDB && cap.m[i].subtype == NH_MSG_CHANGE_AGGREGATE) {
			uint32_t idx = be32dec(cap.m[i].body + 4);
			KT_EXPECT_TRUE(idx > last);
			last = idx;
			seen++;
		}
	KT_EXPECT_EQ(seen, (uint32_t)N);
	KT_EXPECT_EQ(rt_pfe_nh_agg_change(nh[N / 2], &r.bundle), 0);
	KT_EXPECT_TRUE(rt_pfe_nh_get(info, nh[N / 2]->rnh_index) == nullptr);
	KT_EXPECT_EQ(rt_pfe_agg_active_nh_update(&r.bundle), 0);
	for (auto *n : nh)
		rnh_free(n);
	drain(p);
	uint32_t *list = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[1], &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

namespace {

// A member family request's link-level record naming bundle `name`.
void member_record(uint8_t *sa, const char *name, uint8_t len = 192, uint8_t type = 161)
{
	bzero(sa, 192);
	sa[0] = len;
	sa[8] = type;
	size_t n = strlen(name);
	memcpy(sa + 12, name, n);
	sa[12 + 18] = (uint8_t)n;
}

int member_family(struct ifd_t *d, struct ifl_t *u, int op, struct iff_t *f, const uint8_t *sa, struct iff_t **out)
{
	struct iff_req freq = {};
	freq.af = AF_AE_MEMBER;
	freq.lladdr = sa;
	struct iff_config_arg arg = {&freq, u, nullptr, nullptr};
	int e = ether_iffconfig(d, f, op, &arg);
	if (out != nullptr)
		*out = arg.result;
	return e;
}

} // namespace

// A member family (45) on an Ethernet unit joins the bundle unit its
// link-level record names, at the first free link, and leaves it with the
// family; bad records, a unit with a family and a unit that is no bundle
// are refused, and a bundle not made yet leaves the member out.
KTEST(RtPfeAgg, MemberFamilyJoinsTheBundleItsRecordNames)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	// the bundle comes through its device and unit requests, as a daemon's
	uint8_t bsdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x17 };
	struct ifd_req br = fx.dev("ae7");
	struct ifd_attrs ba = {};
	ba.media.ifm_fpc_slot = 255;
	ba.media.ifm_porttype = 29;
	ba.lladdr = bsdl;
	br.attrs = &ba;
	struct ifd_t *bd = nullptr, *md = fx.add_dev("ge-7/0/0");
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &br, &bd), 0);
	KT_ASSERT_TRUE(md != nullptr);
	struct ifl_t *bu = fx.add_unit(bd, 0), *mu[3];
	KT_ASSERT_TRUE(bu != nullptr);
	for (uint32_t i = 0; i < 3; i++) {
		mu[i] = fx.add_unit(md, i);
		KT_ASSERT_TRUE(mu[i] != nullptr);
	}
	static uint8_t sa[192];
	member_record(sa, "ae7.0");
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(member_family(md, mu[0], IFR_ADD, nullptr, sa, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_af, AF_AE_MEMBER);
	KT_EXPECT_EQ(mu[0]->ifl_family, f);
	uint32_t link = 99;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(mu[0], &link);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifl, bu);
	KT_EXPECT_EQ(link, 0u);
	// the member device has its place in the bundle device
	KT_EXPECT_TRUE(md->ifd_agg_parent == bd);
	KT_EXPECT_EQ(md->ifd_agg_link_index, 0u);
	KT_EXPECT_EQ(md->ifd_agg_num, 7u);
	KT_EXPECT_EQ(bd->ifd_agg_nlinks, 1u);

	static const struct {
		const char *name;
		uint8_t len, type;
		int unit;
		int want;
	} bad[] = {
		{"ae7.0", 120, 161, 1, EINVAL},                // too short
		{"ae7.0", 192, 6, 1, EINVAL},                  // not a link-aggregate record
		{"ae7", 192, 161, 1, EINVAL},                  // no unit
		{"ae7.x", 192, 161, 1, EINVAL},
		{"ge-7/0/0.2", 192, 161, 1, EINVAL},           // no bundle unit
		{"ae7.0", 192, 161, 0, EINVAL},                // the unit has a family
	};
	for (const auto &c : bad) {
		member_record(sa, c.name, c.len, c.type);
		KT_EXPECT_EQ(member_family(md, mu[c.unit], IFR_ADD, nullptr, sa, nullptr), c.want);
	}
	member_record(sa, "ae7.0");
	sa[30] = 19;   // a name longer than the field
	KT_EXPECT_EQ(member_family(md, mu[1], IFR_ADD, nullptr, sa, nullptr), EINVAL);
	KT_EXPECT_TRUE(mu[1]->ifl_family == nullptr);
	// A bundle unit not made yet: the family stays, in no bundle, until
	// the unit is made.
	member_record(sa, "ae8.0");
	struct iff_t *loose = nullptr;
	KT_EXPECT_EQ(member_family(md, mu[2], IFR_ADD, nullptr, sa, &loose), 0);
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[2], &link) == nullptr);
	struct ifd_req br8 = fx.dev("ae8");
	br8.attrs = &ba;
	struct ifd_t *bd8 = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &br8, &bd8), 0);
	struct ifl_t *bu1 = fx.add_unit(bd8, 0);
	KT_ASSERT_TRUE(bu1 != nullptr);
	struct agg_bundle *b1 = if_pfe_agg_bundle_of_member(mu[2], &link);
	KT_ASSERT_TRUE(b1 != nullptr);
	KT_EXPECT_EQ(b1->ifl, bu1);
	KT_EXPECT_EQ(agg_num_child_links(bu1), 1u);
	// the device is a member of both and serves the bundle it joined last
	KT_EXPECT_TRUE(md->ifd_agg_parent == bd8);
	KT_EXPECT_EQ(md->ifd_agg_num, 8u);
	KT_EXPECT_EQ(bd8->ifd_agg_nlinks, 1u);
	KT_EXPECT_EQ(bd->ifd_agg_nlinks, 1u);
	// The second member takes the next link; a change is refused here.
	member_record(sa, "ae7.0");
	KT_ASSERT_EQ(member_family(md, mu[1], IFR_ADD, nullptr, sa, nullptr), 0);
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[1], &link) == b);
	KT_EXPECT_EQ(link, 1u);
	// a second unit of the device adds nothing to the bundle device
	KT_EXPECT_EQ(bd->ifd_agg_nlinks, 1u);
	KT_EXPECT_TRUE(md->ifd_agg_parent == bd8);
	KT_EXPECT_EQ(member_family(md, mu[0], IFR_CHANGE, f, sa, nullptr), EINVAL);

	// The families go: the members leave. Its unit in ae8 gone, the device
	// serves the bundle it is still in.
	KT_EXPECT_EQ(member_family(md, mu[2], IFR_DELETE, loose, sa, nullptr), 0);
	KT_EXPECT_EQ(bd8->ifd_agg_nlinks, 0u);
	KT_EXPECT_TRUE(md->ifd_agg_parent == bd);
	KT_EXPECT_EQ(md->ifd_agg_num, 7u);
	KT_EXPECT_EQ(member_family(md, mu[0], IFR_DELETE, f, sa, nullptr), 0);
	KT_EXPECT_TRUE(mu[0]->ifl_family == nullptr);
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[0], &link) == nullptr);
	KT_EXPECT_TRUE(md->ifd_agg_parent == bd);
	KT_EXPECT_EQ(member_family(md, mu[1], IFR_DELETE, mu[1]->ifl_family, sa, nullptr), 0);
	KT_EXPECT_EQ(bd->ifd_agg_nlinks, 0u);
	KT_EXPECT_TRUE(md->ifd_agg_parent == nullptr);
	KT_EXPECT_EQ(md->ifd_agg_num, 16u);
	mtx_unlock(&Giant);
}

// net.if_pfe_ae_use_agg_nh is 1 by default; at 0 an aggregated-Ethernet
// bundle is a container bundle and its parents get no child next hops.
KTEST(RtPfeAgg, TheSwitchHandsBundlesToTheContainerCode)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	int v = -1, zero = 0, one = 1;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.if_pfe_ae_use_agg_nh", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1);
	KT_EXPECT_FALSE(is_container_ifl(&r.bundle));
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.if_pfe_ae_use_agg_nh", nullptr, nullptr, &zero, sizeof(zero),
	    nullptr, 0), 0);
	KT_EXPECT_EQ(use_agg_nh, 0);
	KT_EXPECT_TRUE(is_container_ifl(&r.bundle));
	struct agg_info *info = nullptr;
	KT_EXPECT_EQ(if_pfe_lag_get_agg_info(&r.bundle, &info), EINVAL);   // a container keeps none
	r.miff[0].iff_af = 59;
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 0u);
	KT_EXPECT_TRUE(cont_rec_of_index(nh->rnh_index) != nullptr);
	rnh_free(nh);
	drain(p);
	uint32_t *list = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &r.member[0], &list), 0);
	if (list != nullptr)
		rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.if_pfe_ae_use_agg_nh", nullptr, nullptr, &one, sizeof(one),
	    nullptr, 0), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	agg_teardown(&r);
}

namespace {

// An aggregated-Ethernet bundle ae6 with unit 0 and two member units on
// ge-6/0/0 and ge-6/0/1, made through the daemon's requests.
struct real_agg {
	struct ifd_t *bd = nullptr, *md[2] = {};
	struct ifl_t *bu = nullptr, *mu[2] = {};
	struct iff_t *mf[2] = {};
};

bool make_real_agg(ifreqtest::ctx_fixture &fx, real_agg *a)
{
	static uint8_t bsdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x16 };
	struct ifd_req br = fx.dev("ae6");
	static struct ifd_attrs ba;
	bzero(&ba, sizeof(ba));
	ba.media.ifm_fpc_slot = 255;
	ba.media.ifm_porttype = 29;
	ba.lladdr = bsdl;
	br.attrs = &ba;
	if (ifd_request(IFR_ADD, &br, &a->bd) != 0 || (a->bu = fx.add_unit(a->bd, 0)) == nullptr)
		return false;
	static uint8_t sa[2][192];
	for (int i = 0; i < 2; i++) {
		char name[16];
		snprintf(name, sizeof(name), "ge-6/0/%d", i);
		if ((a->md[i] = fx.add_dev(name)) == nullptr || (a->mu[i] = fx.add_unit(a->md[i], 0)) == nullptr)
			return false;
		member_record(sa[i], "ae6.0");
		if (member_family(a->md[i], a->mu[i], IFR_ADD, nullptr, sa[i], &a->mf[i]) != 0)
			return false;
	}
	return true;
}

void drop_real_agg(real_agg *a)
{
	for (int i = 0; i < 2; i++)
		if (a->mf[i] != nullptr)
			member_family(a->md[i], a->mu[i], IFR_DELETE, a->mf[i], nullptr, nullptr);
}

} // namespace

// Without aggregate next hops a bundle picks its carrying members by their
// forwarding state: without link protection a standing-by member that may
// carry forwards again; with it the active member forwards and the others
// stand by; a member down or held out by micro-BFD is left as it is.
KTEST(RtPfeAgg, WithoutAggregatesTheActiveMembersForward)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	const uint8_t saved = wpf->props->flags[2];
	wpf->props->flags[2] &= (uint8_t)~0x10;
	static real_agg a;
	a = real_agg();
	KT_ASSERT_TRUE(make_real_agg(fx, &a));
	struct ae_ifd *d = ae_ifd_of(a.bd);
	KT_ASSERT_TRUE(d != nullptr);
	struct ae_cifd_t *p[2] = { lacp_member_find(&d->lacp, a.md[0]), lacp_member_find(&d->lacp, a.md[1]) };
	KT_ASSERT_TRUE(p[0] != nullptr && p[1] != nullptr);
	const uint8_t saved_lp = d->link_protect;
	const struct {
		uint8_t protect, lp0, lp1;      // link protection, the members' active marks
		uint32_t st0, st1;              // states before
		uint32_t dflags0;               // member 0's device flags
		uint32_t want0, want1;
	} rows[] = {
		{ 0, 0, 0, IFL_FWD_STANDBY, IFL_FWD_STANDBY, 0, IFL_FWD_FORWARDING, IFL_FWD_FORWARDING },
		{ 0, 0, 0, IFL_FWD_STANDBY, IFL_FWD_FORWARDING, 0x1, IFL_FWD_STANDBY, IFL_FWD_FORWARDING },   // down: left
		{ 1, AEC_LP_ACTIVE, 0, IFL_FWD_STANDBY, IFL_FWD_FORWARDING, 0, IFL_FWD_FORWARDING, IFL_FWD_STANDBY },
		{ 1, 0, AEC_LP_ACTIVE, IFL_FWD_FORWARDING, IFL_FWD_STANDBY, 0, IFL_FWD_STANDBY, IFL_FWD_FORWARDING },
		{ 1, 0, AEC_LP_ACTIVE, 0, 0, 0x2, 0, IFL_FWD_FORWARDING },
	};
	const uint32_t dflags0 = a.md[0]->ifd_flags;
	for (const auto &c : rows) {
		d->link_protect = c.protect;
		p[0]->lp_flags = (uint8_t)((p[0]->lp_flags & ~AEC_LP_ACTIVE) | c.lp0);
		p[1]->lp_flags = (uint8_t)((p[1]->lp_flags & ~AEC_LP_ACTIVE) | c.lp1);
		a.mu[0]->ifl_fwd_state = c.st0;
		a.mu[1]->ifl_fwd_state = c.st1;
		a.md[0]->ifd_flags = c.dflags0;
		KT_EXPECT_EQ(rt_pfe_agg_active_nh_update(a.bu), 0);
		KT_EXPECT_EQ(a.mu[0]->ifl_fwd_state, c.want0);
		KT_EXPECT_EQ(a.mu[1]->ifl_fwd_state, c.want1);
	}
	a.md[0]->ifd_flags = dflags0;
	d->link_protect = saved_lp;
	p[0]->lp_flags &= (uint8_t)~AEC_LP_ACTIVE;
	p[1]->lp_flags &= (uint8_t)~AEC_LP_ACTIVE;
	// A unit that is no bundle: nothing to choose.
	KT_EXPECT_EQ(rt_pfe_update_cifl(a.mu[0], IFL_FWD_FORWARDING), 0);
	drop_real_agg(&a);
	wpf->props->flags[2] = saved;
	mtx_unlock(&Giant);
}

// A backup's member: its bundle unit is the unit of the same number on the
// bundle device, the bundle name of its family can be hidden and shown
// again, whether it may carry is found by its index, and its own join
// waits for the master to name a child when parents exist.
KTEST(RtPfeAgg, TheBackupsOwnMemberJoin)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	const uint8_t saved = wpf->props->flags[2];
	wpf->props->flags[2] &= (uint8_t)~0x10;   // the members join without children
	static real_agg a;
	a = real_agg();
	KT_ASSERT_TRUE(make_real_agg(fx, &a));
	KT_EXPECT_TRUE(get_pifl_from_cifl(a.mu[0]) == a.bu);
	KT_EXPECT_TRUE(get_pifl_from_cifl(a.bu) == nullptr);   // no bundle above a bundle
	uint8_t n = 0;
	KT_ASSERT_TRUE(agg_get_bundle_name(a.mu[0], &n) != nullptr);
	KT_EXPECT_EQ(n, 5);
	if_pfe_agg_adjust_namelen(a.mu[0], 0);
	KT_EXPECT_TRUE(agg_get_bundle_name(a.mu[0], &n) == nullptr);
	if_pfe_agg_adjust_namelen(a.mu[0], 1);
	KT_ASSERT_TRUE(agg_get_bundle_name(a.mu[0], &n) != nullptr);
	KT_EXPECT_EQ(n, 5);
	KT_EXPECT_EQ(find_ifl_child_elem(a.mu[0]->ifl_index), rt_pfe_safe_to_add_nh(a.mf[0], a.mu[0]));
	KT_EXPECT_EQ(find_ifl_child_elem(0x7ffffff0), 0);
	// Without the property the backup's join is passed by.
	KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl_backup(a.mu[0], 7), 7);

	wpf->props->flags[2] |= 0x10;
	const uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	static struct iff_t bf;
	bzero(&bf, sizeof(bf));
	bf.iff_ifl = a.bu;
	bf.iff_af = 2;
	static uint8_t sa[16] = { 16, 2 };
	uint32_t parent = 630000, child = 630001;
	while (nhid_lookup_idx_exact(parent) != 0 || nhid_lookup_idx_exact(child) != 0)
		parent += 2, child += 2;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, parent, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_iff = &bf;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = sa;
	nh->rnh_output = ifoutput_discard;
	KT_ASSERT_EQ(rnh_attach(nh), 0);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, a.bu, kids), 0u);
	const bool safe = rt_pfe_safe_to_add_nh(a.mf[0], a.mu[0]) != 0;
	KT_EXPECT_TRUE(safe);   // an up member may carry
	// a parent exists and the master named nothing for the member: no join
	if (safe)
		KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl_backup(a.mu[0], 7), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, a.bu, kids), 0u);
	// the master names it: the member joins with the master's index
	KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, child, parent, a.bu, a.mu[0]), 0);
	if (safe) {
		KT_EXPECT_EQ(rt_pfe_nh_agg_add_ifl_backup(a.mu[0], 7), 7);
		KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, a.bu, kids), 1u);
		KT_EXPECT_EQ(kids[0], child);
		KT_EXPECT_TRUE(agg_get_bundle_name(a.mu[0], &n) != nullptr);
		// Leaving on the backup: the child goes, the name is hidden.
		KT_EXPECT_EQ(rt_pfe_nh_agg_remove_ifl(a.bu, a.mu[0]), 0);
		KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, a.bu, kids), 0u);
		KT_EXPECT_TRUE(agg_get_bundle_name(a.mu[0], &n) == nullptr);
		if_pfe_agg_adjust_namelen(a.mu[0], 1);
	}
	rnh_free(nh);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
	wpf->props->flags[2] &= (uint8_t)~0x10;
	drop_real_agg(&a);
	wpf->props->flags[2] = saved;
	mtx_unlock(&Giant);
}

// A backup's member family joining a bundle unit whose parents exist takes
// no child of its own: the child comes when the master names it and the
// member joins again.
KTEST(RtPfeAgg, ABackupsMemberFamilyTakesOnlyTheMastersChildren)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	const uint8_t saved = wpf->props->flags[2];
	const uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	wpf->props->flags[2] |= 0x10;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	static real_agg a;
	a = real_agg();
	KT_ASSERT_TRUE(make_real_agg(fx, &a));
	static struct iff_t bf;
	bzero(&bf, sizeof(bf));
	bf.iff_ifl = a.bu;
	bf.iff_af = 2;
	static uint8_t sa[16] = { 16, 2 };
	uint32_t parent = 640000, child = 640001;
	while (nhid_lookup_idx_exact(parent) != 0 || nhid_lookup_idx_exact(child) != 0)
		parent += 2, child += 2;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, parent, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_iff = &bf;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_pfe = 1;
	nh->rnh_addr = sa;
	nh->rnh_output = ifoutput_discard;
	KT_ASSERT_EQ(rnh_attach(nh), 0);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	const uint32_t before = rt_pfe_nh_agg_children(nh, a.bu, kids);
	// member 0 leaves and joins again: the master named nothing for it
	static uint8_t msa[192];
	member_record(msa, "ae6.0");
	KT_ASSERT_EQ(member_family(a.md[0], a.mu[0], IFR_DELETE, a.mf[0], nullptr, nullptr), 0);
	a.mf[0] = nullptr;
	const uint32_t left = rt_pfe_nh_agg_children(nh, a.bu, kids);
	KT_EXPECT_TRUE(left <= before);
	KT_ASSERT_EQ(member_family(a.md[0], a.mu[0], IFR_ADD, nullptr, msa, &a.mf[0]), 0);
	KT_EXPECT_EQ(rt_pfe_nh_agg_children(nh, a.bu, kids), left);
	// the master names it; its next join takes the master's child
	const bool safe = rt_pfe_safe_to_add_nh(a.mf[0], a.mu[0]) != 0;
	KT_EXPECT_TRUE(safe);
	uint8_t nlen = 0;
	KT_EXPECT_TRUE(agg_get_bundle_name(a.mu[0], &nlen) != nullptr);
	if (safe) {
		KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, child, parent, a.bu, a.mu[0]), 0);
		KT_ASSERT_EQ(member_family(a.md[0], a.mu[0], IFR_DELETE, a.mf[0], nullptr, nullptr), 0);
		a.mf[0] = nullptr;
		KT_ASSERT_EQ(rt_pfe_nh_agg_rep_request(1, child, parent, a.bu, a.mu[0]), 0);
		KT_ASSERT_EQ(member_family(a.md[0], a.mu[0], IFR_ADD, nullptr, msa, &a.mf[0]), 0);
		const uint32_t n = rt_pfe_nh_agg_children(nh, a.bu, kids);
		bool named = false;
		for (uint32_t i = 0; i < n; i++)
			named = named || kids[i] == child;
		KT_EXPECT_TRUE(named);
	}
	rnh_free(nh);
	drop_real_agg(&a);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
	wpf->props->flags[2] = saved;
	mtx_unlock(&Giant);
}

// A bundle unit's information tells the backup whether the unit's
// multicast membership change is under way; the backup's unit change takes
// that word, so the next hops over the unit are replayed after a
// switchover only while the master had them in flight.
KTEST(RtPfeAgg, ABackupsBundleUnitTakesTheMastersMembershipWord)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	const uint8_t saved = wpf->props->flags[2];
	const uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	const int saved_use = use_agg_nh;
	wpf->props->flags[2] |= 0x10;
	use_agg_nh = 1;
	static real_agg a;
	a = real_agg();
	KT_ASSERT_TRUE(make_real_agg(fx, &a));
	KT_ASSERT_TRUE(rt_pfe_nh_agg_info_alloc_and_set(a.bu) != nullptr);
	// the master's word, as its unit information carries it
	struct if_obj_entry word[2];
	a.bu->ifl_kflags |= IFL_KF_MNH_CHANGE;
	KT_ASSERT_EQ(if_pfe_agg_ifl_rep_info(a.bu, &word[1]), 1);
	a.bu->ifl_kflags &= (uint16_t)~IFL_KF_MNH_CHANGE;
	KT_ASSERT_EQ(if_pfe_agg_ifl_rep_info(a.bu, &word[0]), 1);
	KT_EXPECT_EQ(word[1].type, 4u);
	KT_EXPECT_EQ(word[1].id, 25u);
	KT_EXPECT_EQ(word[1].value, 1u);
	KT_EXPECT_EQ(word[0].value, 0u);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	auto change = [&](const struct if_obj_entry *e) {
		struct ifd_req r = fx.dev(nullptr, a.bd->ifd_index);
		struct if_info_item item = { IF_INFO_OBJ_INDEX, e, 1 };
		r.items = e != nullptr ? &item : nullptr;
		r.nitems = e != nullptr ? 1 : 0;
		struct ifl_req l = {};
		l.unit = 0;
		l.index = a.bu->ifl_index;
		l.ifl_flags = a.bu->ifl_flags;
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_CHANGE, &r, &l, &u);
	};
	const struct {
		const struct if_obj_entry *e;
		bool in_flight;
	} rows[] = {
		{ &word[1], true },    // under way: the unit keeps its mark
		{ &word[1], true },    // said again: one mark
		{ &word[0], false },   // done
		{ &word[1], true },
		{ nullptr, false },    // a master that says nothing has none under way
	};
	for (const auto &row : rows) {
		KT_EXPECT_EQ(change(row.e), 0);
		KT_EXPECT_EQ((a.bu->ifl_kflags & IFL_KF_MNH_CHANGE) != 0, row.in_flight);
	}
	// a master ignores the word: its own changes set the mark
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
	KT_EXPECT_EQ(change(&word[1]), 0);
	KT_EXPECT_EQ(a.bu->ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	drop_real_agg(&a);
	use_agg_nh = saved_use;
	wpf->props->flags[2] = saved;
	mtx_unlock(&Giant);
}

// ---- Derived composite next hops per chipset ----

namespace {

struct token_calls {
	int adds, changes, deletes;
	uint32_t index, value, token;
} tcalls;

int fake_mc_alloc(void *, struct rnh_t *)
{
	tcalls.adds++;
	return 0;
}

int fake_mc_change(void *, struct rnh_t *)
{
	tcalls.changes++;
	return 0;
}

int fake_mc_free(uint32_t index, uint16_t value, uint32_t token)
{
	tcalls.deletes++;
	tcalls.index = index;
	tcalls.value = value;
	tcalls.token = token;
	return 7;
}

} // namespace

namespace {

// The end of a test on the rig's bundle with its three members: its two
// next hops freed, the members gone, the bundle destroyed.
void three_members_done(agg_rig *r, struct pfe_peer_t *p, struct rnh_t *a, struct rnh_t *b)
{
	rnh_free(a);
	rnh_free(b);
	drain(p);
	uint32_t *list = nullptr;
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r->bundle, &r->member[i], &list), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r->bundle), 0);
	agg_teardown(r);
}

} // namespace

// A unicast next hop on a bundle needs two derived next hops per member
// link, and only on a platform with the multicast extension; the chosen
// counting routine follows the chipset's next-hop optimisations.
KTEST(RtPfeDerived, CountsFollowTheMembersAndTheChipset)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, (uint32_t)i, &r.member[i]), 0);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	struct rnh_t *plain = unicast_on(&r.miff[0], r.sa);   // on a member link: no bundle
	KT_ASSERT_TRUE(plain != nullptr);
	const int ext = platform_has_mcast_ext;
	struct {
		int ext;
		uint32_t unit_flags;
		struct rnh_t *nh;
		uint32_t fabric, kvq;
	} cases[] = {
		{0, 0, nh, 0, 0},      // no multicast extension: none
		{1, 0, nh, 6, 6},      // three members
		{1, 0x8, nh, 0, 6},    // an unusable bundle unit is not counted, except by kvq
		{1, 0x2, nh, 0, 6},
		{1, 0, plain, 0, 2},   // not on a bundle
	};
	for (const auto &c : cases) {
		platform_has_mcast_ext = c.ext;
		r.bundle.ifl_flags = c.unit_flags;
		uint32_t n = 99;
		KT_EXPECT_EQ(rnh_num_derived_nhs(c.nh, &n), 0);
		KT_EXPECT_EQ(n, c.fabric);
		KT_EXPECT_EQ(rnh_tqrv_num_derived_nhs(c.nh, &n), 0);
		KT_EXPECT_EQ(n, c.fabric);
		KT_EXPECT_EQ(rnh_kvq_num_derived_nhs(c.nh, &n), 0);
		KT_EXPECT_EQ(n, c.kvq);
	}
	r.bundle.ifl_flags = 0;
	platform_has_mcast_ext = 1;
	nh->rnh_type = RNH_HOLD;   // only unicast next hops have them
	uint32_t n = 99;
	KT_EXPECT_EQ(rnh_kvq_num_derived_nhs(nh, &n), 0);
	KT_EXPECT_EQ(n, 0u);
	nh->rnh_type = RNH_UNICAST;

	// No hook: none. Optimisations off: the fabric-distribution count,
	// also for the composites' own counting; on: none again.
	auto saved_hook = rnh_derived_count_hook;
	auto saved_assoc = rnh_assoc_hooks.num_derived_nhs;
	rnh_derived_count_hook = nullptr;
	n = 99;
	KT_EXPECT_EQ(rnh_calc_num_derived_nhs(nh, &n, nullptr), 0);
	KT_EXPECT_EQ(n, 0u);
	KT_ASSERT_TRUE(if_req_svcs.rnh_comp_derived_set_pdk != nullptr);
	if_req_svcs.rnh_comp_derived_set_pdk(0);
	KT_EXPECT_EQ(rnh_calc_num_derived_nhs(nh, &n, nullptr), 0);
	KT_EXPECT_EQ(n, 6u);
	KT_EXPECT_TRUE(rnh_assoc_hooks.num_derived_nhs == rnh_zchip_num_derived_nhs);
	KT_EXPECT_TRUE(rnh_assoc_hooks.derived_counts);
	if_req_svcs.rnh_comp_derived_set_pdk(1);
	KT_EXPECT_EQ(rnh_calc_num_derived_nhs(nh, &n, nullptr), 0);
	KT_EXPECT_EQ(n, 0u);
	KT_EXPECT_FALSE(rnh_assoc_hooks.derived_counts);
	rnh_derived_count_hook = saved_hook;
	struct rnh_assoc_ops ops = rnh_assoc_hooks;
	ops.num_derived_nhs = saved_assoc;
	rnh_assoc_ops_register(&ops);
	platform_has_mcast_ext = ext;

	// No bridge-composite hook on this platform.
	struct rnh_t *out = nullptr;
	KT_EXPECT_EQ(rnh_get_bridge_comp_rnh(0x12345, 1, 2, &out, "bd"), EOPNOTSUPP);
	KT_EXPECT_TRUE(out == nullptr);

	three_members_done(&r, p, nh, plain);
}

// The engines of a next hop's unit: a port's card, or every member link's
// card of a bundle in member order with repeats; devices on no engine and
// too small an array are refused. It is what make-before-break lists ask.
KTEST(RtPfeDerived, EnginesOfANextHopsUnit)
{
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	const uint8_t slots[] = {1, 1, 2};
	for (int i = 0; i < 3; i++) {
		r.mdev[i].ifd_media.ifm_porttype = 1;
		r.mdev[i].ifd_media.ifm_fpc_slot = slots[i];
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, (uint32_t)i, &r.member[i]), 0);
	}
	KT_EXPECT_TRUE(rnh_pfe_id_fn == rnh_get_pfe_id);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	struct rnh_t *port = unicast_on(&r.miff[2], r.sa);
	KT_ASSERT_TRUE(nh != nullptr && port != nullptr);
	uint32_t ids[8] = {}, n = 99;
	KT_EXPECT_EQ(rnh_get_pfe_id(nh, 8, ids, &n), 0);
	KT_EXPECT_EQ(n, 3u);
	KT_EXPECT_EQ(ids[0], 1u), KT_EXPECT_EQ(ids[1], 1u), KT_EXPECT_EQ(ids[2], 2u);
	uint32_t few[2] = {7, 7};
	n = 99;
	KT_EXPECT_EQ(rnh_get_pfe_id(nh, 2, few, &n), EOVERFLOW);
	KT_EXPECT_EQ(few[0], 7u), KT_EXPECT_EQ(n, 99u);
	KT_EXPECT_EQ(rnh_get_pfe_id(port, 1, ids, &n), 0);
	KT_EXPECT_EQ(n, 1u), KT_EXPECT_EQ(ids[0], 2u);
	struct {
		const char *what;
		uint16_t porttype;
		uint8_t slot, link;
	} engineless[] = {
		{"port type 0", 0, 2, 0},
		{"a routing-engine device", 1, 255, 0},
		{"link type 70", 1, 2, 70},
		{"an engine's pseudo device", 144, 2, 0},
	};
	for (const auto &c : engineless) {
		printf("case: %s\n", c.what);
		r.mdev[2].ifd_media.ifm_porttype = c.porttype;
		r.mdev[2].ifd_media.ifm_fpc_slot = c.slot;
		r.mdev[2].ifd_media.ifm_link = c.link;
		KT_EXPECT_EQ(rnh_get_pfe_id(port, 1, ids, &n), EOPNOTSUPP);
	}
	r.mdev[2].ifd_media = {};
	KT_EXPECT_EQ(rnh_get_pfe_id(nullptr, 1, ids, &n), EINVAL);
	KT_EXPECT_EQ(rnh_get_pfe_id(nh, 0, ids, &n), EINVAL);
	KT_EXPECT_EQ(rnh_get_pfe_id(nh, 1, nullptr, &n), EINVAL);
	KT_EXPECT_EQ(rnh_get_pfe_id(nh, 1, ids, nullptr), EINVAL);

	// Per-engine indexes: one per distinct engine (1 and 2), each the
	// inet next hop of that engine's "pfe" device; none yet: ENOENT.
	r.mdev[2].ifd_media.ifm_porttype = 1;
	r.mdev[2].ifd_media.ifm_fpc_slot = 2;
	n = 99;
	KT_EXPECT_EQ(rnh_get_pfe_nh_idx(nh, 8, ids, &n), ENOENT);
	KT_EXPECT_EQ(rnh_get_pfe_nh_idx(nh, 2, few, &n), EOVERFLOW);
	const uint32_t fpcs = platform_attributes.fpc_count;
	platform_attributes.fpc_count = 8;
	struct ifd_t *engine[2] = {};
	struct ifl_t *unit[2] = {};
	struct iff_t *fam[2] = {};
	for (int i = 0; i < 2; i++) {
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = (uint8_t)(i + 1);
		a.media.ifm_porttype = 144;
		a.loc2 = (uint8_t)(i + 1);
		struct ifd_req req = {};
		req.attrs = &a;
		struct ifd_add_arg arg = { &req, nullptr };
		const char *name = i == 0 ? "pfe-1/0/0" : "pfe-2/0/0";
		KT_ASSERT_EQ(if_pfe_fpc_ifd_add(name, 9, &arg), 0);
		engine[i] = arg.ifd;
		struct ifl_req lr = {};
		struct ifl_config_arg la = { nullptr, &lr, nullptr };
		KT_ASSERT_EQ(if_pfe_fpc_iflconfig(engine[i], nullptr, IFR_ADD, &la), 0);
		unit[i] = la.result;
		struct iff_req fr = {};
		fr.af = 2;
		struct iff_config_arg fa = { &fr, unit[i], nullptr, nullptr };
		KT_ASSERT_EQ(if_pfe_fpc_iffconfig(engine[i], nullptr, IFR_ADD, &fa), 0);
		fam[i] = fa.result;
	}
	n = 99;
	KT_EXPECT_EQ(rnh_get_pfe_nh_idx(nh, 8, ids, &n), 0);
	KT_EXPECT_EQ(n, 2u);
	KT_EXPECT_EQ(ids[0], reinterpret_cast<struct iff_fpc *>(fam[0])->fpc_rnh->rnh_index);
	KT_EXPECT_EQ(ids[1], reinterpret_cast<struct iff_fpc *>(fam[1])->fpc_rnh->rnh_index);
	// A member's own next hop is of its bundle family (45): no index.
	n = 99;
	KT_EXPECT_EQ(rnh_get_pfe_nh_idx(port, 1, ids, &n), EINVAL);
	KT_EXPECT_EQ(n, 99u);
	for (int i = 0; i < 2; i++) {
		struct iff_config_arg fa = { nullptr, unit[i], nullptr, nullptr };
		KT_EXPECT_EQ(if_pfe_fpc_iffconfig(engine[i], fam[i], IFR_DELETE, &fa), 0);
		KT_EXPECT_EQ(if_pfe_fpc_iflconfig(engine[i], unit[i], IFR_DELETE, nullptr), 0);
		KT_EXPECT_EQ(if_pfe_fpc_ifdconfig(engine[i], IFR_DELETE, nullptr), 0);
	}
	platform_attributes.fpc_count = fpcs;

	three_members_done(&r, p, nh, port);
}

// The composites' platform hooks reach the token table's multicast
// methods where it has them; the change only on the platforms that ask.
KTEST(RtPfeDerived, CompositeHooksReachTheTokenTable)
{
	const struct hw_token_procs_t *saved = hw_token_procs;
	const uint32_t re = qzv_re_type, product = qzv_product_type;
	hw_token_procs = nullptr;
	KT_EXPECT_EQ(rnh_comp_platform_proc_add(nullptr, nullptr), 0);
	KT_EXPECT_EQ(rnh_comp_platform_proc_delete(1, 2, 3), 0);
	static struct hw_token_procs_t t;
	bzero(&t, sizeof(t));
	hw_token_procs = &t;
	KT_EXPECT_EQ(rnh_comp_platform_proc_delete(1, 2, 3), 0);   // no slot
	t.mc_alloc_hw_token = fake_mc_alloc;
	t.mc_change_hw_token = fake_mc_change;
	t.mc_free_hw_token = fake_mc_free;
	tcalls = {};
	KT_EXPECT_EQ(rnh_comp_platform_proc_add(nullptr, nullptr), 0);
	KT_EXPECT_EQ(tcalls.adds, 1);
	KT_EXPECT_EQ(rnh_comp_platform_proc_delete(4000, 0x12345, 0xabc), 7);
	KT_EXPECT_EQ(tcalls.deletes, 1);
	KT_EXPECT_EQ(tcalls.index, 4000u);
	KT_EXPECT_EQ(tcalls.value, 0x2345u);   // cut to 16 bits
	KT_EXPECT_EQ(tcalls.token, 0xabcu);
	struct {
		uint32_t re, product;
		int forwards;
	} platforms[] = {{32, 0, 1}, {159, 0, 1}, {31, 0, 0}, {75, 0, 0}, {1, 64, 1}, {1, 63, 0}, {1, 164, 1}};
	for (const auto &pl : platforms) {
		qzv_re_type = pl.re;
		qzv_product_type = pl.product;
		tcalls.changes = 0;
		KT_EXPECT_EQ(rnh_comp_platform_proc_change(nullptr, nullptr), 0);
		KT_EXPECT_EQ(tcalls.changes, pl.forwards);
	}
	qzv_re_type = re;
	qzv_product_type = product;
	hw_token_procs = saved;
}

// A container bundle keeps the multicast next hops over it in its
// container information: its attach hook adds, replaces and removes them,
// and its clean-up (and the bundle's end) empties the list.
KTEST(RtPfeCont, TheBundlesMulticastListFollowsItsHook)
{
	static cont_rig r;
	KT_ASSERT_TRUE(cont_setup(&r) != nullptr);
	struct mnh_head *h = &if_pfe_agg_get_bundle(&r.bundle)->cont.mnh;
	static struct rnh_t x, y, z;
	x.rnh_index = 1;
	y.rnh_index = 2;
	z.rnh_index = 3;
	KT_EXPECT_EQ(rt_pfe_nh_cont_mnh_attach(&r.bundle, nullptr, &x, nullptr), 0);
	KT_EXPECT_EQ(rt_pfe_nh_cont_mnh_attach(&r.bundle, nullptr, &y, nullptr), 0);
	KT_EXPECT_EQ(rt_pfe_nh_cont_mnh_attach(&r.bundle, nullptr, &z, &x), 0);
	KT_ASSERT_TRUE(h->first != nullptr && h->first->nh == &y && h->first->next != nullptr);
	KT_EXPECT_EQ(h->first->next->nh, &z);
	KT_EXPECT_EQ(h->owner, &r.bundle);
	// A membership report of members without a family starts nothing.
	KT_EXPECT_EQ(rt_pfe_nh_cont_report_membership_change(&r.bundle), 0);
	KT_EXPECT_EQ(r.bundle.ifl_kflags & IFL_KF_MNH_CHANGE, 0);
	KT_EXPECT_EQ(rt_pfe_cont_mnh_cleanup(&r.bundle), 0);
	KT_EXPECT_EQ(h->first, nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_cont_mnh_attach(&r.bundle, nullptr, &x, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);   // the list goes with it
	mtx_unlock(&Giant);
}

namespace {

// A reader of next hops and, made after it, a unit on its device that is
// to become a member link: their adds are still to be read.
struct late_link {
	struct socket *so;
	struct rts_ifstate_client *cl;
	struct ifd_t *d;
	struct ifl_t *l;
};

bool late_reader(late_link *x)
{
	x->so = kt_rts_socket();
	if (kt_rts_setopt32(x->so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || kt_rts_setflags(x->so, 0xff) != 0 ||
	    (x->cl = sotortcb(x->so)->rtcb_client) == nullptr)
		return false;
	x->cl->rts_ifcl_interest |= 1ull << IFS_TYPE_NEXTHOP;
	x->d = iftest::new_ifd("ge-0/0/7");
	ifd_attach(x->d);
	x->l = iftest::new_ifl(0);
	return ifl_attach(x->d, x->l, 0, 0) == 0;
}

} // namespace

// A next hop over a container bundle waits for the member links that
// joined the bundle after it (their units and devices), by the container
// rule or, with aggregate next hops, by the aggregate rule that hands a
// container's next hops to it; a discard next hop there by the container
// rule, or by the unit its route names.
KTEST(RtPfeCont, NextHopsOverTheBundleWaitForItsMemberLinks)
{
	late_link late;
	KT_ASSERT_TRUE(late_reader(&late));
	auto [so, cl, d, l] = late;
	static cont_rig r;
	struct pfe_peer_t *p = cont_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	struct rnh_t *nh = cont_parent(&r);
	KT_ASSERT_TRUE(nh != nullptr);
	const struct rts_ifstate_methods *nm = rts_ifstate_type_methods(IFS_TYPE_NEXTHOP);
	auto **field = reinterpret_cast<struct rts_ifstate **>(&nh->rnh_ifstate);
	int saved = use_agg_nh;
	use_agg_nh = 0;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 3, l, false), 0);
	auto member = [&](struct rts_ifstate *x) {
		return x != nullptr && (x == late.l->ifl_ifstate || x == late.d->ifd_ifstate);
	};
	KT_EXPECT_TRUE(member(nm->get_parent(cl, field)));
	use_agg_nh = 1;
	KT_EXPECT_TRUE(member(nm->get_parent(cl, field)));
	nh->rnh_type = RNH_DISCARD;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	use_agg_nh = 0;
	KT_EXPECT_TRUE(member(nm->get_parent(cl, field)));
	// With aggregate next hops, a discard next hop waits only for the unit
	// its route names (flag 0x08; 0x10 that unit's family, or the unit
	// when it has none).
	use_agg_nh = 1;
	static struct rtentry rt;
	static struct rt_extra extra;
	extra.rx_value = l->ifl_index;
	rt.rt_extra = &extra;
	nh->rnh_rt = &rt;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	const uint16_t flags[] = {RNHF_ROUTE_UNIT, RNHF_ROUTE_FAMILY};
	for (uint16_t flag : flags) {
		nh->rnh_flags |= flag;
		KT_EXPECT_TRUE(member(nm->get_parent(cl, field)));
		nh->rnh_flags &= (uint16_t)~flag;
	}
	nh->rnh_rt = nullptr;
	nh->rnh_type = RNH_UNICAST;
	use_agg_nh = saved;
	uint32_t *list = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, l, &list), 0);
	if (list != nullptr)
		rt_pfe_nh_container_cifl_remove_done(&r.bundle, nullptr, list);
	rnh_free(nh);
	drain(p);
	mtx_unlock(&Giant);
	soclose(so);
}

// A parent over an aggregated-Ethernet bundle waits for the member links
// that joined after it and for its children, each still to be read.
KTEST(RtPfeAgg, AParentWaitsForItsMemberLinksAndChildren)
{
	late_link late;
	KT_ASSERT_TRUE(late_reader(&late));
	auto [so, cl, d, l] = late;
	static agg_rig r;
	struct pfe_peer_t *p = agg_setup(&r);
	KT_ASSERT_TRUE(p != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 3, &r.member[0]), 0);
	struct rnh_t *nh = unicast_on(&r.biff, r.sa);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t kids[AGG_NH_MAX_CHILDREN];
	KT_ASSERT_EQ(rt_pfe_nh_agg_children(nh, &r.bundle, kids), 1u);
	auto *child = static_cast<struct rnh_t *>(nhid_lookup_idx(kids[0]));
	KT_ASSERT_TRUE(child != nullptr);
	const struct rts_ifstate_methods *nm = rts_ifstate_type_methods(IFS_TYPE_NEXTHOP);
	auto field = [](struct rnh_t *x) { return reinterpret_cast<struct rts_ifstate **>(&x->rnh_ifstate); };
	auto *child_rec = static_cast<struct rts_ifstate *>(child->rnh_ifstate);
	KT_EXPECT_TRUE((rts_ifstate_ops(child_rec, cl) & 1) != 0);
	KT_EXPECT_TRUE(nm->get_parent(cl, field(nh)) == child_rec);
	// A link whose unit and device are still to be read goes first.
	KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 5, l, false), 0);
	struct rts_ifstate *w = nm->get_parent(cl, field(nh));
	KT_EXPECT_TRUE(w != nullptr && (w == l->ifl_ifstate || w == d->ifd_ifstate));
	// A child waits for its member link's family only: none here.
	KT_EXPECT_TRUE(nm->get_parent(cl, field(child)) == nullptr);
	uint32_t *list = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, l, &list), 0);
	rnh_free(nh);
	drain(p);
	agg_teardown(&r);
	soclose(so);
}

// A unit's engine slot and whether its device is a pseudo device; a unit
// that does not exist has neither; label routes naming a unit take its
// circuit family's protocol code.
KTEST(RtDlPrefix, SlotsPseudoDevicesAndCandidates)
{
	mtx_lock(&Giant);
	static struct ifd_t dev[4];
	static struct ifl_t unit[4];
	struct {
		const char *name;
		uint16_t porttype;
		uint8_t slot;
		uint8_t want_slot;
		int pseudo;
	} cases[] = {
		{"ge-0/0/1", 3, 2, 2, 0},
		{"gr-0/0/0", 13, 1, 1, 1},   // type 13 counts by its name
		{"xx-0/0/0", 13, 1, 1, 0},
		{"lo0", 0, 7, 255, 0},       // no device type: no slot
	};
	uint32_t idx[4];
	for (int i = 0; i < 4; i++) {
		bzero(&dev[i], sizeof(dev[i]));
		bzero(&unit[i], sizeof(unit[i]));
		strlcpy(dev[i].ifd_name, cases[i].name, sizeof(dev[i].ifd_name));
		dev[i].ifd_media.ifm_porttype = cases[i].porttype;
		dev[i].ifd_media.ifm_fpc_slot = cases[i].slot;
		unit[i].ifl_dev = &dev[i];
		idx[i] = 0;
		KT_ASSERT_EQ(itable32_insert(iftable[0], &unit[i], &idx[i]), 0);
		unit[i].ifl_index = idx[i];
		KT_EXPECT_EQ(rt_pfe_get_slot_from_ifindex(idx[i]), cases[i].want_slot);
		KT_EXPECT_EQ(rt_pfe_is_device_from_ifindex_pseudo(idx[i]), cases[i].pseudo);
	}
	KT_EXPECT_EQ(rt_pfe_get_slot_from_ifindex(0x7ffffff0), 255);
	KT_EXPECT_EQ(rt_pfe_is_device_from_ifindex_pseudo(0x7ffffff0), 0);

	// A label route of 32 bits names a unit; without a circuit family the
	// code stays.
	uint8_t key[4];
	be32enc(key, idx[0]);
	KT_EXPECT_EQ(rt_msg_set_proto(32, 5, key), 5);
	KT_EXPECT_EQ(rt_msg_set_proto(20, 5, key), 5);
	KT_EXPECT_EQ(rt_msg_set_proto(32, 2, key), 2);
	KT_EXPECT_EQ(is_private_nonlocal_rt(nullptr), 0);
	for (int i = 0; i < 4; i++)
		itable32_remove(iftable[0], &idx[i]);
	mtx_unlock(&Giant);
}
