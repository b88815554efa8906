// MPLS on the booted kernel: the family-37 table made at start-up, label
// next hops made by route requests with a label request over a neighbour's
// ARP entry, labelled frames received on an Ethernet unit switched, popped
// or delivered, IPv4 packets pushed into a path, and the errors of the path
// (TTL expiry with the label stack in the ICMP extension, rejects, budget).
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/if/iflist.h"
#include "sys/net/netisr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettag/tag.h"
#include "sys/netiso/clnp.h"
#include "sys/sys/domain.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/ucred.h"
#include <initializer_list>
#include <utility>
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace arptest;
using namespace tagtest;

namespace {

// The last frame the device was given, whole.
uint8_t last_frame[2048];
int last_len;
int keep_whole(struct ether_dev *, struct mbuf *m)
{
	last_len = m->m_pkthdr.len < (int)sizeof(last_frame) ? m->m_pkthdr.len : (int)sizeof(last_frame);
	m_copydata(m, 0, last_len, last_frame);
	W.keep(m);
	return 0;
}

// The world of the ARP fixture, an MPLS family on its unit, the neighbour
// 192.0.2.2 resolved, and forwarding on.
struct mpls_world {
	struct rtb *mt;
	struct iff_t *mpls;
	int fwd;
	mpls_world()
	{
		make();
		W.ed.ed_output = keep_whole;
		fwd = ipforwarding;
		ipforwarding = 1;
		mt = rt_table_get(AF_MPLS_FAMILY, 0);
		mpls = nullptr;
		(void)tag_ether_iffconfig(W.unit, nullptr, IFR_ADD, 0, 0, 0, nullptr, 0, &mpls);
		sdl l2(nbr_mac);
		(void)arp_req(RT_OP_ADD, NBR, l2.b);
		memset(tagstat, 0, sizeof(tagstat));
		W.nframes = 0;
	}
	~mpls_world() { ipforwarding = fwd; }
};

void ip_header(uint8_t *h, int total, uint8_t ttl, uint8_t tos, uint32_t src, uint32_t dst, uint8_t proto = 1)
{
	h[0] = 0x45;
	h[1] = tos;
	be16enc(h + 2, (uint16_t)total);
	h[8] = ttl;
	h[9] = proto;
	be32enc(h + 12, src);
	be32enc(h + 16, dst);
	be16enc(h + 10, in_cksum_buf(h, 20));
}

// A frame to us of type 0x8847: the stack (label, TTL) top first, then an
// IPv4 packet of 28 bytes from 203.0.113.9 to 198.51.100.7.
struct mbuf *mpls_frame(std::initializer_list<std::pair<uint32_t, uint8_t>> stack, uint8_t ip_ttl = 64,
    bool badsum = false, int payload = 28)
{
	static uint8_t b[2048];
	memset(b, 0, sizeof(b));
	memcpy(b, our_mac, 6);
	memcpy(b + 6, nbr_mac, 6);
	be16enc(b + 12, 0x8847);
	int off = 14, i = 0;
	for (auto [label, ttl] : stack) {
		shim_set(reinterpret_cast<struct tag_shim *>(b + off), label, 0, ++i == (int)stack.size(), ttl);
		off += 4;
	}
	ip_header(b + off, payload, ip_ttl, 0, 0xcb007109, 0xc6336407);
	if (badsum)
		b[off + 10] ^= 0x11;
	return m_devget(reinterpret_cast<char *>(b), off + payload, 0, W.unit->ifl_index, nullptr);
}

// Hands a frame to the unit and runs the MPLS queues dry.
void receive(struct mbuf *m)
{
	ether_input_internal(W.unit, m);
	for (int i = 0; i < 4; i++)
		tagintr(nullptr);
}

// Waits until the device was given n frames (the IPv4 paths run in their
// own software interrupts).
bool frames_reach(int n)
{
	for (int i = 0; i < 500 && W.nframes < n; i++)
		pause("tagt", 1);
	return W.nframes >= n;
}

// A label-switched unit of logical router 0 for the label, or null.
struct ifl_t *lsi_unit(uint32_t unit, uint32_t label)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.label = label;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	return lsi_iflconfig(get_lsi_ifd(), nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
}

const struct tag_shim *shim_at(const frame &f, int i)
{
	return reinterpret_cast<const struct tag_shim *>(f.b + 14 + 4 * i);
}

} // namespace

KTEST(TagDomain, DefaultTableAtStartUp)
{
	struct rtb *t = rt_table_get(AF_MPLS_FAMILY, 0);
	KT_ASSERT_NE(t, nullptr);
	KT_EXPECT_EQ(strcmp(t->rtb_name, "default"), 0);
	KT_ASSERT_NE(t->rtb_discard_nh, nullptr);
	KT_ASSERT_NE(t->rtb_reject_nh, nullptr);
	KT_ASSERT_NE(t->rtb_recv_nh, nullptr);
	KT_EXPECT_EQ(t->rtb_discard_nh->rnh_output, tag_discard_output);
	KT_EXPECT_EQ(t->rtb_reject_nh->rnh_output, tag_reject_output);
	KT_EXPECT_EQ(t->rtb_recv_nh->rnh_output, tag_recv_output);
	struct iff_t *local = iff_find(ifl_local_find(0), AF_MPLS_FAMILY);
	KT_ASSERT_NE(local, nullptr);
	KT_EXPECT_EQ(local->iff_procs, &tagnull_procs);
	// only the default route, to the discard next hop
	uint8_t key[8];
	tag_encodekey(key, 7, 20100);
	struct rtentry *rt = tag_lookup(key, 7, t);
	KT_ASSERT_NE(rt, nullptr);
	KT_EXPECT_EQ(rt->rt_plen, 0);
	KT_EXPECT_EQ(rt->rt_nh, t->rtb_discard_nh);
	KT_EXPECT_EQ(tagintrQ.ifq_maxpkts, 200u);
	KT_EXPECT_EQ(tagttlQ.ifq_maxlen, 200000u);
	// the table goes only while it holds nothing but its default route
	KT_EXPECT_EQ(tag_rttable_op(t, IF_OP_CHANGE, 0, 0), EOPNOTSUPP);
}

KTEST(TagDomain, NoLabelSocketCanBeMade)
{
	struct protosw *pr = pffindproto(AF_MPLS_FAMILY, 0, SOCK_RAW);
	KT_ASSERT_NE(pr, nullptr);
	struct socket so;
	memset(&so, 0, sizeof(so));
	struct ucred user;
	memset(&user, 0, sizeof(user));
	user.cr_uid = 1001;
	so.so_cred = &user;
	KT_EXPECT_EQ(pr->pr_usrreqs->pru_attach(&so, 0, nullptr), EACCES);
	user.cr_uid = 0;
	KT_EXPECT_EQ(pr->pr_usrreqs->pru_attach(&so, 0, nullptr), EOPNOTSUPP);
}

KTEST(TagDomain, TableAddChecks)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_MPLS_FAMILY;
	r.id = 5;
	r.type = (int8_t)254;
	r.name = "mpls-vrf";
	r.namelen = 9;
	r.options_present = 1;
	r.def_rt_nh_type = 2;   // not discard, reject, receive or table
	struct rtb *t = nullptr;
	KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), EINVAL);
	KT_EXPECT_EQ(rt_table_get(AF_MPLS_FAMILY, 5), nullptr);
	r.def_rt_nh_type = RNH_LOCAL;   // reject
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), 0);
	KT_ASSERT_NE(t, nullptr);
	uint8_t key[8];
	tag_encodekey(key, 0, 999);
	KT_EXPECT_EQ(tag_lookup_table(key, t)->rt_nh, t->rtb_reject_nh);
}

// A route of the default MPLS table as long as a unit index (32 bits)
// holds a reference on that unit while it is there.
KTEST(TagDomain, AUnitRouteOfTheDefaultTableHoldsItsUnit)
{
	mpls_world w;
	const uint32_t idx = W.unit->ifl_index;
	const uint32_t base = ifl_index_refs(idx);
	uint8_t key[8] = {};
	be32enc(key, idx);
	struct rtentry *rt = rt_add(w.mt, 32, key, 0, RTT_USER, 0, 0, w.mt->rtb_discard_nh, nullptr);
	KT_ASSERT_NE(rt, nullptr);
	KT_EXPECT_EQ(ifl_index_refs(idx), base + 1);
	rt_delete(w.mt, rt);
	KT_EXPECT_EQ(ifl_index_refs(idx), base);
}

// The MPLS family on a label-switched unit through the interface request:
// its MTU is the device's capped at 4470 less the labels' room, an MTU
// within the device's is taken, 1 to 63 is refused, and the family goes
// again with the unit's families.
KTEST(TagDomain, TheFamilyOnALabelSwitchedUnit)
{
	mtx_lock(&Giant);
	struct ifl_t *u = lsi_unit(9, 1900);
	KT_ASSERT_TRUE(u != nullptr);
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	struct iff_req fr = {};
	fr.af = AF_MPLS_FAMILY;
	fr.mtu = 40;
	struct iff_t *fam = nullptr;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), EINVAL);
	fr.mtu = 0;
	KT_ASSERT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_ASSERT_NE(fam, nullptr);
	KT_EXPECT_EQ(fam->iff_af, AF_MPLS_FAMILY);
	KT_EXPECT_EQ(fam->iff_procs, &tag_lsi_procs);
	KT_EXPECT_EQ(fam->iff_mtu, 4470u - 12u);
	KT_EXPECT_EQ(iffp_slot(fam, IFFP_GET_MAX_LABELS)(fam, nullptr, 0), 3);
	fr.mtu = 1500;
	KT_EXPECT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_EXPECT_EQ(iff_find(u, AF_MPLS_FAMILY)->iff_mtu, 1500u);
	KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_EXPECT_EQ(iff_find(u, AF_MPLS_FAMILY), nullptr);
	if_req_leave();
	crfree(ctx.cred);
	KT_EXPECT_EQ(lsi_iflconfig(get_lsi_ifd(), u, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}

KTEST(TagNh, RequestChecks)
{
	mpls_world w;
	struct rnh_t *ipnh = entry(NBR) != nullptr ? &entry(NBR)->an_rnh : nullptr;
	KT_ASSERT_NE(ipnh, nullptr);
	struct rnh_t *old_nh, *new_nh;
	const uint8_t *swap = request(TAG_OUTPUT_SWAP, { { 300 } });
	auto *t = reinterpret_cast<const struct tagt *>(swap);
	KT_EXPECT_EQ(tag_nhalloc(ipnh, t, 0, 0, 147, &old_nh, &new_nh, nullptr, 0), EINVAL);
	KT_ASSERT_EQ(tag_nhalloc(ipnh, t, 0, 0, 148, &old_nh, &new_nh, nullptr, 0), 0);
	KT_ASSERT_NE(new_nh, nullptr);
	KT_EXPECT_EQ(old_nh, nullptr);
	KT_EXPECT_EQ(new_nh->rnh_iff, w.mpls);
	KT_EXPECT_EQ(tag_ipnhfind(new_nh), ipnh);
	// the same request over the same IP next hop finds it
	struct rnh_t *again_old, *again_new;
	KT_ASSERT_EQ(tag_nhalloc(ipnh, t, 0, 0, 148, &again_old, &again_new, nullptr, 0), 0);
	KT_EXPECT_EQ(again_old, new_nh);
	KT_EXPECT_EQ(again_new, nullptr);
	// four labels on a family of three
	const uint8_t *push4 = request(TAG_OUTPUT_PUSH4, { { 1000 }, { 1001 }, { 1002 }, { 1003 } });
	KT_EXPECT_EQ(tag_nhalloc(ipnh, reinterpret_cast<const struct tagt *>(push4), 0, 0, 148, &old_nh, &new_nh,
			 nullptr, 0),
	    EOPNOTSUPP);
	// a path MTU above what the family can carry
	const uint8_t *big = request(TAG_OUTPUT_PUSH1, { { 1000 } }, w.mpls->iff_mtu + 13);
	KT_EXPECT_EQ(tag_nhalloc(ipnh, reinterpret_cast<const struct tagt *>(big), 0, 0, 148, &old_nh, &new_nh, nullptr,
			 0),
	    EINVAL);
	const uint8_t *fits = request(TAG_OUTPUT_PUSH1, { { 1000 } }, w.mpls->iff_mtu + 12);
	KT_EXPECT_EQ(tag_nhalloc(ipnh, reinterpret_cast<const struct tagt *>(fits), 0, 0, 148, &old_nh, &new_nh,
			 nullptr, 0),
	    0);
	// a swap carries no path MTU
	uint8_t *swap_mtu = request(TAG_OUTPUT_SWAP, { { 301 } }, 9000);
	KT_EXPECT_EQ(tag_mtu_check(reinterpret_cast<struct tagt *>(swap_mtu), w.mpls), 1);
	KT_EXPECT_EQ(reinterpret_cast<struct tagt *>(swap_mtu)->tagt_mtu, 0u);
	// auto policers
	uint8_t *pol = request(TAG_OUTPUT_SWAP, {});
	auto *pt = reinterpret_cast<struct tagt *>(pol);
	pt->tagt_flags = TAGT_F_AUTO_POLICER;
	KT_EXPECT_EQ(tag_policer_check(pt, 0), 0);
	KT_EXPECT_EQ(tag_policer_check(pt, 0xffff), 0);
	KT_EXPECT_EQ(tag_policer_check(pt, 7), 1);
}

KTEST(TagNh, FamilyDeleteTakesItsLabelNextHops)
{
	mpls_world w;
	struct rnh_t *ipnh = &entry(NBR)->an_rnh;
	struct rnh_t *old_nh, *new_nh;
	KT_ASSERT_EQ(tag_nhalloc(ipnh, reinterpret_cast<const struct tagt *>(request(TAG_OUTPUT_SWAP, { { 300 } })), 0,
			 0, 148, &old_nh, &new_nh, nullptr, 0),
	    0);
	KT_ASSERT_EQ(rnh_attach(new_nh), 0);
	const uint32_t idx = new_nh->rnh_index;
	const uint32_t freed = tag_control_stats[1];
	struct iff_t *out = nullptr;
	KT_ASSERT_EQ(tag_ether_iffconfig(W.unit, w.mpls, IFR_DELETE, 0, 0, 0, nullptr, 0, &out), 0);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 1);
	KT_EXPECT_EQ(nhid_lookup_idx(idx), nullptr);
	// the same request finds nothing left to reuse
	KT_EXPECT_EQ(tag_nhfind(reinterpret_cast<const struct tagt *>(request(TAG_OUTPUT_SWAP, { { 300 } })),
			 ipnh->rnh_index, 0, 0, 0),
	    nullptr);
}

KTEST(TagNh, AggregateStatistics)
{
	mpls_world w;
	struct rnh_t *ipnh = &entry(NBR)->an_rnh;
	for (uint32_t i = 0; i < 5; i++) {
		uint8_t *r = request(TAG_OUTPUT_SWAP, { { 400 + i } });
		reinterpret_cast<struct tagt *>(r)->tagt_parentID = 77;
		struct rnh_t *old_nh, *new_nh;
		KT_ASSERT_EQ(tag_nhalloc(ipnh, reinterpret_cast<const struct tagt *>(r), 0, 0, 148, &old_nh, &new_nh,
				 nullptr, 0),
		    0);
	}
	uint32_t got[2] = {};
	KT_EXPECT_EQ(tag_find_aggregate_stats_nhs(77, got, 2, nullptr, false), 5u);
	KT_EXPECT_NE(got[0], 0u);
	KT_EXPECT_NE(got[1], 0u);
	KT_EXPECT_EQ(tag_find_aggregate_stats_nhs(78, got, 2, nullptr, false), 0u);
}

// A swap route: the frame leaves to the neighbour with the new label, TTL
// one less, EXP and S as received.
KTEST(TagForward, SwapOnEthernet)
{
	mpls_world w;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(label_route(w.mt, W.unit->ifl_index, 20100, request(TAG_OUTPUT_SWAP, { { 20200 } }), &rt), 0);
	KT_ASSERT_NE(rt, nullptr);
	KT_ASSERT_TRUE(rnh_has_valid_tag(rt->rt_nh));
	KT_EXPECT_EQ(rt->rt_nh->rnh_output, tag_output);
	receive(mpls_frame({ { 20100, 10 } }));
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(memcmp(f.b, nbr_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8847);
	KT_EXPECT_EQ(shim_label(shim_at(f, 0)), 20200u);
	KT_EXPECT_EQ(shim_ttl(shim_at(f, 0)), 9u);
	KT_EXPECT_TRUE(shim_bos(shim_at(f, 0)));
	KT_EXPECT_EQ(f.len, 14 + 4 + 28);
	KT_EXPECT_EQ(tagstat[TAGS_RCVD], 1u);
	KT_EXPECT_EQ(tagstat[TAGS_SENT], 1u);
}

// The unit's label space first, then the platform's.
KTEST(TagForward, PerUnitSpaceBeforePlatformSpace)
{
	mpls_world w;
	KT_ASSERT_EQ(label_route(w.mt, W.unit->ifl_index, 20100, request(TAG_OUTPUT_SWAP, { { 201 } })), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_SWAP, { { 202 } })), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20101, request(TAG_OUTPUT_SWAP, { { 203 } })), 0);
	receive(mpls_frame({ { 20100, 10 } }));
	receive(mpls_frame({ { 20101, 10 } }));
	KT_ASSERT_EQ(W.nframes, 2);
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[0], 0)), 201u);
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[1], 0)), 203u);
}

// Swap then push: the outer entry leaves with S 0 above the swapped one.
KTEST(TagForward, SwapPushAndPop)
{
	mpls_world w;
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_SWAP_PUSH1, { { 210 }, { 211, 2 } })), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20101, request(TAG_OUTPUT_REMOVE, { { 0xfffff } })), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20102, request(TAG_OUTPUT_REMOVE_TAG, { { 0xfffff } })), 0);
	receive(mpls_frame({ { 20100, 20 } }));
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[0], 0)), 211u);
	KT_EXPECT_FALSE(shim_bos(shim_at(W.frames[0], 0)));
	KT_EXPECT_EQ(shim_ttl(shim_at(W.frames[0], 0)), 255u);   // ttl action 2
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[0], 1)), 210u);
	KT_EXPECT_TRUE(shim_bos(shim_at(W.frames[0], 1)));
	KT_EXPECT_EQ(shim_ttl(shim_at(W.frames[0], 1)), 19u);
	// a bottom-of-stack pop leaves as IPv4 with the label's TTL less one
	receive(mpls_frame({ { 20101, 20 } }));
	KT_ASSERT_EQ(W.nframes, 2);
	const frame &p = W.frames[1];
	KT_EXPECT_EQ(be16dec(p.b + 12), 0x0800);
	KT_EXPECT_EQ(p.b[14 + 8], 19);
	KT_EXPECT_EQ(in_cksum_buf(p.b + 14, 20), 0);
	// a pop of a label that is not the bottom: the next entry takes its TTL
	receive(mpls_frame({ { 20102, 30 }, { 555, 200 } }));
	KT_ASSERT_EQ(W.nframes, 3);
	KT_EXPECT_EQ(be16dec(W.frames[2].b + 12), 0x8847);
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[2], 0)), 555u);
	KT_EXPECT_EQ(shim_ttl(shim_at(W.frames[2], 0)), 29u);
	// the same pop of a bottom entry is a bad stack
	const uint32_t bad = tagstat[TAGS_BAD_STACK];
	receive(mpls_frame({ { 20102, 30 } }));
	KT_EXPECT_EQ(W.nframes, 3);
	KT_EXPECT_EQ(tagstat[TAGS_BAD_STACK], bad + 1);
}

// An IPv4 route whose next hop carries a label request: forwarded packets
// enter the path with the pushed labels (TTL and precedence of the packet).
KTEST(TagForward, PushFromIpv4Forwarding)
{
	mpls_world w;
	static uint8_t pfx[4], gw[8];
	be32enc(pfx, 0xc6336400);
	gw[0] = 8;
	gw[1] = 2;
	be32enc(gw + 4, NBR);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = 24;
	r.prefix = pfx;
	r.type = RTT_USER;
	r.nh_type = RNH_UNICAST;
	r.nh_ifl_index = W.unit->ifl_index;
	r.gateway = gw;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(rt_request(W.rtb, RT_OP_ADD, &r, nullptr, &rt, request(TAG_OUTPUT_PUSH2, { { 700 }, { 701 } }),
			 nullptr, nullptr),
	    0);
	KT_ASSERT_TRUE(rnh_has_valid_tag(rt->rt_nh));
	static uint8_t b[128];
	memset(b, 0, sizeof(b));
	memcpy(b, our_mac, 6);
	memcpy(b + 6, nbr_mac, 6);
	be16enc(b + 12, 0x0800);
	ip_header(b + 14, 28, 64, 0xa0, 0xcb007109, 0xc6336407);
	ether_input_internal(W.unit, m_devget(reinterpret_cast<char *>(b), 14 + 28, 0, W.unit->ifl_index, nullptr));
	KT_ASSERT_TRUE(frames_reach(1));
	KT_EXPECT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8847);
	KT_EXPECT_EQ(f.len, 14 + 8 + 28);
	KT_EXPECT_EQ(shim_label(shim_at(f, 0)), 701u);
	KT_EXPECT_FALSE(shim_bos(shim_at(f, 0)));
	KT_EXPECT_EQ(shim_exp(shim_at(f, 0)), 5u);
	KT_EXPECT_EQ(shim_label(shim_at(f, 1)), 700u);
	KT_EXPECT_TRUE(shim_bos(shim_at(f, 1)));
	KT_EXPECT_EQ(shim_exp(shim_at(f, 1)), 5u);
	KT_EXPECT_EQ(shim_ttl(shim_at(f, 1)), 63u);
}

// Explicit nulls: leading ones go and lend their smaller TTL; IPv4 null
// delivers when the header is sound, drops when not.
KTEST(TagInput, ExplicitNulls)
{
	mpls_world w;
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_SWAP, { { 220 } })), 0);
	receive(mpls_frame({ { 0, 5 }, { 20100, 9 } }));
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(shim_label(shim_at(W.frames[0], 0)), 220u);
	KT_EXPECT_EQ(shim_ttl(shim_at(W.frames[0], 0)), 4u);
	receive(mpls_frame({ { 0, 5 } }, 64, true));
	KT_EXPECT_EQ(tagstat[TAGS_V4NULL_BADSUM], 1u);
	receive(mpls_frame({ { 0, 5 } }));
	KT_EXPECT_EQ(tagstat[TAGS_V4NULL], 1u);
}

// An expired label: ICMP time exceeded to the sender, the received stack
// in an extension object (RFC 4950), the quoted header with the label TTL.
KTEST(TagInput, TtlExpiryAnswersWithTheStack)
{
	mpls_world w;
	// the sender 203.0.113.9 is reached through the neighbour; errors
	// leave from the table's default address
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	KT_ASSERT_EQ(route_via(0xcb007100, 24, NBR), 0);
	receive(mpls_frame({ { 3000, 1 }, { 3001, 7 }, { 3002, 9 } }));
	KT_EXPECT_EQ(tagstat[TAGS_TTL_EXPIRED], 1u);
	KT_ASSERT_TRUE(frames_reach(1));
	KT_EXPECT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x0800);
	const uint8_t *ip = f.b + 14;
	KT_EXPECT_EQ(ip[9], 1);
	KT_EXPECT_EQ(be32dec(ip + 16), 0xcb007109u);
	const uint8_t *icmp = ip + (ip[0] & 0xf) * 4;
	KT_EXPECT_EQ(icmp[0], 11);
	KT_EXPECT_EQ(icmp[8 + 8], 1);   // the quoted header's TTL: the label's
	// a 128-byte quote, then the 20-byte extension: version 2, object of
	// class 1 type 1 with the three entries
	KT_EXPECT_EQ(be16dec(ip + 2), 20 + 8 + 128 + 20);
	KT_EXPECT_EQ(f.len, 14 + 20 + 8 + 128 + 20);
	KT_ASSERT_EQ(last_len, f.len);
	const uint8_t *ext = last_frame + 14 + 20 + 8 + 128;
	KT_EXPECT_EQ(ext[0], 0x20);
	KT_EXPECT_EQ(be16dec(ext + 4), 16);
	KT_EXPECT_EQ(ext[6], 1);
	KT_EXPECT_EQ(ext[7], 1);
	KT_EXPECT_EQ(in_cksum_buf(ext, 20), 0);
	const auto *st = reinterpret_cast<const struct tag_shim *>(ext + 8);
	KT_EXPECT_EQ(shim_label(&st[0]), 3000u);
	KT_EXPECT_EQ(shim_label(&st[2]), 3002u);
	KT_EXPECT_TRUE(shim_bos(&st[2]));
	// with replies off the packet is dropped
	tag_icmpreply = 0;
	receive(mpls_frame({ { 3000, 1 } }));
	tag_icmpreply = 1;
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(tagstat[TAGS_TTL_EXPIRED], 2u);
}

// Where a TTL expiry's error goes: by IP when the path would switch it but
// net.tag.icmp_label_switch is 0, along the path (the received stack back
// in front, every entry with the error's TTL, then swapped) when it is 1,
// and by IP again when the bottom label's route pops to IPv4.
KTEST(TagIcmp, ErrorsGoByIpOrAlongThePath)
{
	mpls_world w;
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	KT_ASSERT_EQ(route_via(0xcb007100, 24, NBR), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_SWAP, { { 20200 } })), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20102, request(TAG_OUTPUT_REMOVE, { { 0xfffff } })), 0);
	const int was = tag_icmp_label_switch;

	tag_icmp_label_switch = 0;
	receive(mpls_frame({ { 20100, 1 } }));
	KT_ASSERT_TRUE(frames_reach(1));
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 12), 0x0800);   // by IP

	tag_icmp_label_switch = 1;
	receive(mpls_frame({ { 20100, 1 } }));
	KT_ASSERT_TRUE(frames_reach(2));
	const frame &f = W.frames[1];
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8847);   // along the path
	KT_EXPECT_EQ(shim_label(shim_at(f, 0)), 20200u);
	KT_EXPECT_TRUE(shim_bos(shim_at(f, 0)));
	// the stack put back with the error's TTL, 255, which the swap decrements
	KT_EXPECT_EQ(shim_ttl(shim_at(f, 0)), 254u);
	const uint8_t *ip = f.b + 18;
	KT_EXPECT_EQ(ip[0], 0x45);
	KT_EXPECT_EQ(ip[8], 255);
	KT_EXPECT_EQ(in_cksum_buf(ip, 20), 0);
	KT_EXPECT_EQ(be32dec(ip + 12), 0xc0000201u);
	KT_EXPECT_EQ(be32dec(ip + 16), 0xcb007109u);
	KT_EXPECT_EQ(ip[20], 11);
	KT_EXPECT_EQ(f.len, 18 + 20 + 8 + 128 + 12);

	// a pop at the bottom of the stack: the error is routed by IP
	receive(mpls_frame({ { 20102, 1 } }));
	KT_ASSERT_TRUE(frames_reach(3));
	KT_EXPECT_EQ(be16dec(W.frames[2].b + 12), 0x0800);
	tag_icmp_label_switch = was;
	KT_EXPECT_EQ(tagstat[TAGS_TTL_EXPIRED], 3u);
}

// No route for the label (the default discards), a reject route, and a
// stack of six labels: all dropped and counted.
KTEST(TagInput, DropsAreCounted)
{
	mpls_world w;
	receive(mpls_frame({ { 4000, 10 } }));
	KT_EXPECT_EQ(tagstat[TAGS_NO_ROUTE], 1u);
	perm_route(w.mt, 0, 4001, w.mt->rtb_reject_nh);
	tag_icmpreply = 0;
	receive(mpls_frame({ { 4001, 10 } }));
	tag_icmpreply = 1;
	KT_EXPECT_EQ(tagstat[TAGS_NO_ROUTE], 2u);
	const uint32_t drops = tagstat[TAGS_DROPS];
	receive(mpls_frame({ { 4002, 10 }, { 4003, 10 }, { 4004, 10 }, { 4005, 10 }, { 4006, 10 }, { 4007, 10 } }));
	KT_EXPECT_EQ(tagstat[TAGS_DROPS], drops + 1);
	KT_EXPECT_EQ(W.nframes, 0);
	// a label of the label-switched interface's range goes to it
	const uint64_t lsi = lsi_idrops;
	KT_ASSERT_EQ(label_route(w.mt, 0, 500, request(TAG_OUTPUT_SWAP, { { 20300 } })), 0);
	receive(mpls_frame({ { 500, 10 } }));
	KT_EXPECT_EQ(lsi_idrops, lsi + 1);
	KT_EXPECT_EQ(W.nframes, 0);
}

namespace {

// A frame of n entries of one label, the last with the bottom of stack,
// over the IPv4 packet of mpls_frame.
struct mbuf *repeated_label_frame(uint32_t label, int n)
{
	static uint8_t b[2048];
	memset(b, 0, sizeof(b));
	memcpy(b, our_mac, 6);
	memcpy(b + 6, nbr_mac, 6);
	be16enc(b + 12, 0x8847);
	int off = 14;
	for (int i = 0; i < n; i++, off += 4)
		shim_set(reinterpret_cast<struct tag_shim *>(b + off), label, 0, i == n - 1, 64);
	ip_header(b + off, 28, 64, 0, 0xcb007109, 0xc6336407);
	return m_devget(reinterpret_cast<char *>(b), off + 28, 0, W.unit->ifl_index, nullptr);
}

} // namespace

// Labels of a label-switched unit over each other: each pass pops one and
// label input takes the next in its own loop; a stack deeper than a label
// lookup takes (the fuzzer's frame: hundreds of the unit's label) is
// dropped and counted on its first pass, not recursed through, which
// overflowed the kernel stack.
KTEST(TagInput, StacksOfLabelSwitchedUnitLabels)
{
	mpls_world w;
	mtx_lock(&Giant);
	struct ifl_t *u = lsi_unit(7, 100);
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(u != nullptr);
	struct lsi_ifl *l = lsi_of(u);
	struct {
		int labels;
		uint64_t popped, unit_drops;   // passes handed back to label input, payloads the unit refused
		uint32_t mpls_drops;
	} cases[] = {
		{ 1, 0, 1, 0 },
		{ (int)TAG_MAX_LABELS, TAG_MAX_LABELS - 1, 1, 0 },
		{ (int)TAG_MAX_LABELS + 1, 0, 0, 1 },
		{ 400, 0, 0, 1 },
		{ 501, 0, 0, 1 },
	};
	for (const auto &c : cases) {
		const uint64_t popped = l->ipackets, unit_drops = l->idrops, lsi_in = lsi_ipackets;
		const uint32_t drops = tagstat[TAGS_DROPS], rcvd = tagstat[TAGS_RCVD];
		receive(repeated_label_frame(100, c.labels));
		KT_EXPECT_EQ(l->ipackets - popped, c.popped);
		// the unit has no IPv4 family: the payload under the last label is its drop
		KT_EXPECT_EQ(l->idrops - unit_drops, c.unit_drops);
		KT_EXPECT_EQ(tagstat[TAGS_DROPS] - drops, c.mpls_drops);
		KT_EXPECT_EQ(lsi_ipackets - lsi_in, c.mpls_drops != 0 ? 0u : (uint64_t)c.labels);
		KT_EXPECT_EQ(tagstat[TAGS_RCVD] - rcvd, c.mpls_drops != 0 ? 1u : (uint32_t)c.labels);
	}
	KT_EXPECT_EQ(W.nframes, 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(lsi_iflconfig(get_lsi_ifd(), u, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}

// A VRF-receive route hands the payload to the instance's IPv4 input; a
// second label under it is a bad stack.
KTEST(TagInput, VrfReceive)
{
	mpls_world w;
	perm_route(w.mt, 0, 5000, w.mt->rtb_recv_nh, RTF_RECV_TAG);
	const uint32_t total = ipstat.c[IPS_TOTAL];
	receive(mpls_frame({ { 5000, 10 } }));
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	receive(mpls_frame({ { 5000, 10 }, { 5001, 10 } }));
	KT_EXPECT_EQ(tagstat[TAGS_BAD_STACK], 1u);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
}

// An ISO payload under a VRF-receive label goes to CLNP input as the
// table's local unit's: CLNP's own header check counts it.
KTEST(TagInput, VrfReceiveHandsIsoToClnp)
{
	mpls_world w;
	perm_route(w.mt, 0, 5000, w.mt->rtb_recv_nh, RTF_RECV_TAG);
	const uint64_t total = clnp_stat[CNS_TOTAL], badhlen = clnp_stat[CNS_BADHLEN];
	const uint32_t noroute = tagstat[TAGS_NO_ROUTE];
	struct mbuf *m = mpls_frame({ { 5000, 10 } });
	KT_ASSERT_TRUE(m->m_len >= 18 + 9);
	const uint8_t clnp[9] = { 0x81, 40, 1, 0x1e, 0x1c, 0, 28, 0, 0 };   // header longer than the datagram
	memcpy(mtod(m, uint8_t *) + 18, clnp, sizeof(clnp));
	receive(m);
	KT_EXPECT_EQ(clnp_stat[CNS_TOTAL], total + 1);
	KT_EXPECT_EQ(clnp_stat[CNS_BADHLEN], badhlen + 1);
	KT_EXPECT_EQ(tagstat[TAGS_NO_ROUTE], noroute);
}

// One run serves at most tag_max_intr_pkts + 1 packets of a queue.
KTEST(TagInput, RunBudget)
{
	mpls_world w;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_SWAP, { { 230 } }), &rt), 0);
	for (int i = 0; i < 60; i++) {
		struct mbuf *m = mpls_frame({ { 20100, 10 } });
		m_adj(m, 14);
		tag_m_set_nhidx(m, rt->rt_nh->rnh_index);
		IF_LOCK(&tagintrQ);
		ifq_enqueue_locked(&tagintrQ, m);
		IF_UNLOCK(&tagintrQ);
	}
	tagintr(nullptr);
	KT_EXPECT_EQ(tagintrQ.ifq_pkts, 9u);
	tagintr(nullptr);
	KT_EXPECT_EQ(tagintrQ.ifq_pkts, 0u);
	KT_EXPECT_EQ(W.nframes, 60);
}

namespace {

// A chain composite of the MPLS family on the unit over the given members.
struct rnh_t *chain_of(const uint32_t *ids, uint32_t n)
{
	struct rnh_msg_item items[2] = { { NHC_ITEM_FUNC, 0, NHC_FUNC_CHAIN, 0, nullptr }, { NHC_ITEM_NH_LIST, 8, 0, n, ids } };
	struct rnh_msg msg = { 0, 0, 2, items };
	struct rnh_t *out = nullptr;
	struct rnh_req_t req = {};
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_af = AF_MPLS_FAMILY;
	req.rnh_req_ifl_index = W.unit->ifl_index;
	req.rnh_req_adder = 1;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = &out;
	return rnh_comp_request(&req, nullptr) == 0 ? out : nullptr;
}

// A label next hop of no interface (a pure label operation), made on the
// MPLS family of the default table's local unit.
struct rnh_t *label_only(const uint8_t *tag)
{
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	struct iff_t *local = iff_find(ifl_local_find(0), AF_MPLS_FAMILY);
	if (tag_label_chain_nhalloc(nullptr, reinterpret_cast<const struct tagt *>(tag), 0, 0, TAG_NH_MIN_SIZE, &old_nh,
	        &new_nh, local) != 0)
		return nullptr;
	return new_nh != nullptr ? new_nh : old_nh;
}

// An IPv4 packet of len bytes (DF when asked) from 203.0.113.9.
struct mbuf *ipv4_packet(int len, bool df = false)
{
	static uint8_t b[2048];
	memset(b, 0, sizeof(b));
	ip_header(b, len, 64, 0, 0xcb007109, 0xc6336407);
	if (df) {
		be16enc(b + 6, 0x4000);
		b[10] = b[11] = 0;
		be16enc(b + 10, in_cksum_buf(b, 20));
	}
	struct mbuf *m = m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
	return m;
}

} // namespace

// A chain of a pure push and a push over the neighbour: the packet leaves
// once with both labels, the first component's innermost, on the
// neighbour's link typed MPLS.
KTEST(TagChain, ComponentsPushInTurnAndTheLastSends)
{
	mpls_world w;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_PUSH1, { { 200 } }), &rt), 0);
	struct rnh_t *inner = label_only(request(TAG_OUTPUT_PUSH1, { { 100 } }));
	KT_ASSERT_NE(inner, nullptr);
	const uint32_t ids[2] = { inner->rnh_index, rt->rt_nh->rnh_index };
	struct rnh_t *cnh = chain_of(ids, 2);
	KT_ASSERT_NE(cnh, nullptr);
	KT_ASSERT_TRUE(rnh_is_composition_chain_nh(cnh));
	W.nframes = 0;
	KT_EXPECT_EQ(rnh_comp_output(cnh, ipv4_packet(100), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(memcmp(f.b, nbr_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8847);
	KT_EXPECT_EQ(f.len, 14 + 8 + 100);
	KT_EXPECT_EQ(shim_label(shim_at(f, 0)), 200u);
	KT_EXPECT_FALSE(shim_bos(shim_at(f, 0)));
	KT_EXPECT_EQ(shim_label(shim_at(f, 1)), 100u);
	KT_EXPECT_TRUE(shim_bos(shim_at(f, 1)));
	KT_EXPECT_EQ(shim_ttl(shim_at(f, 1)), 64u); // the TTL is the sender's
	KT_EXPECT_EQ(f.b[14 + 8], 0x45);
	KT_EXPECT_EQ(tagstat[TAGS_SENT], 1u);
	// the chain is what an ICMP error about the sender's label finds ahead of it
	struct cnh_find ctx = { rt->rt_nh, nullptr, nullptr, 0 };
	(void)rnh_traversal(cnh, nullptr, &ctx, nullptr, tag_find_cnh_post);
	KT_EXPECT_EQ(ctx.cnh, cnh);
	struct cnh_find none = { cnh, nullptr, nullptr, 0 };
	(void)rnh_traversal(cnh, nullptr, &none, nullptr, tag_find_cnh_post);
	KT_EXPECT_EQ(none.cnh, nullptr);
}

// The chain's one MTU: the interface component's MPLS family MTU; a
// packet longer than it is fragmented (each fragment labelled) or, with
// DF, answered; two interface components, or one that is not last, are
// refused; more labels than the family leaves room for give E2BIG.
KTEST(TagChain, OneMtuForTheChainAndItsRefusals)
{
	mpls_world w;
	struct rtentry *rt = nullptr, *rt2 = nullptr;
	KT_ASSERT_EQ(label_route(w.mt, 0, 20100, request(TAG_OUTPUT_PUSH1, { { 200 } }), &rt), 0);
	KT_ASSERT_EQ(label_route(w.mt, 0, 20101, request(TAG_OUTPUT_PUSH1, { { 201 } }), &rt2), 0);
	struct rnh_t *inner = label_only(request(TAG_OUTPUT_PUSH1, { { 100 } }));
	struct rnh_t *three = label_only(request(TAG_OUTPUT_PUSH3, { { 101 }, { 102 }, { 103 } }));
	KT_ASSERT_NE(inner, nullptr);
	KT_ASSERT_NE(three, nullptr);
	const uint32_t mtu = w.mpls->iff_mtu;
	const uint32_t ids[2] = { inner->rnh_index, rt->rt_nh->rnh_index };
	struct rnh_t *cnh = chain_of(ids, 2);
	KT_ASSERT_NE(cnh, nullptr);
	W.nframes = 0;
	KT_EXPECT_EQ(rnh_comp_output(cnh, ipv4_packet((int)mtu), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(W.nframes, 1);
	W.nframes = 0;
	KT_EXPECT_EQ(rnh_comp_output(cnh, ipv4_packet((int)mtu + 100), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(W.nframes, 0);
	for (int i = 0; i < 4; i++)
		tagintr(nullptr);
	KT_ASSERT_EQ(W.nframes, 2); // two fragments
	int data = 0;
	for (int i = 0; i < 2; i++) {
		const frame &f = W.frames[i];
		KT_EXPECT_EQ(shim_label(shim_at(f, 0)), 200u);
		KT_EXPECT_EQ(shim_label(shim_at(f, 1)), 100u);
		KT_EXPECT_LE(f.len - 14 - 8, (int)mtu);
		// each an IPv4 fragment of its own length, nothing in front of it
		KT_EXPECT_EQ(f.b[22], 0x45);
		KT_EXPECT_EQ((int)be16dec(f.b + 22 + 2), f.len - 22);
		data += f.len - 22 - 20;
	}
	KT_EXPECT_EQ(data, (int)mtu + 100 - 20);
	KT_EXPECT_EQ(tagstat[TAGS_DROPS], 0u);
	W.nframes = 0;
	// with DF nothing is cut: the sender is told (need-fragment) instead
	KT_EXPECT_EQ(rnh_comp_output(cnh, ipv4_packet((int)mtu + 100, true), RNH_OUT_LOCAL), 0);
	for (int i = 0; i < 4; i++)
		tagintr(nullptr);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_EQ(tagfragQ.ifq_pkts, 0u);

	const uint32_t both[2] = { rt->rt_nh->rnh_index, rt2->rt_nh->rnh_index };
	struct rnh_t *two = chain_of(both, 2);
	KT_ASSERT_NE(two, nullptr);
	KT_EXPECT_EQ(rnh_comp_output(two, ipv4_packet(100), RNH_OUT_LOCAL), EINVAL);
	const uint32_t first[2] = { rt->rt_nh->rnh_index, inner->rnh_index };
	struct rnh_t *notlast = chain_of(first, 2);
	KT_ASSERT_NE(notlast, nullptr);
	KT_EXPECT_EQ(rnh_comp_output(notlast, ipv4_packet(100), RNH_OUT_LOCAL), EINVAL);
	// 3 + 1 labels on a family that keeps room for 3
	const uint32_t deep[2] = { three->rnh_index, rt->rt_nh->rnh_index };
	struct rnh_t *toodeep = chain_of(deep, 2);
	KT_ASSERT_NE(toodeep, nullptr);
	KT_EXPECT_EQ(rnh_comp_output(toodeep, ipv4_packet(100), RNH_OUT_LOCAL), E2BIG);
	KT_EXPECT_EQ(W.nframes, 0);
}

// The MTU of a component's label operation: none off an interface or with
// the request's own; else the MPLS family's.
KTEST(TagChain, MtuCalc)
{
	mpls_world w;
	struct mbuf *m = ipv4_packet(100);
	uint8_t *t = request(TAG_OUTPUT_PUSH1, { { 100 } });
	struct tagt *tt = reinterpret_cast<struct tagt *>(t);
	struct iff_t *local = iff_find(ifl_local_find(0), AF_MPLS_FAMILY);
	KT_EXPECT_EQ(tag_mtu_calc(local, tt, m, 1), 0xffffffffu);
	KT_EXPECT_EQ(tag_mtu_calc(w.mpls, tt, m, 1), w.mpls->iff_mtu);
	tt->tagt_mtu = 1000;
	KT_EXPECT_EQ(tag_mtu_calc(w.mpls, tt, m, 1), 0xffffffffu);
	m_freem(m);
}

// The MPLS family keeps no addresses: a request carrying the 16-bit word
// or the word is malformed, a get or get-next finds nothing, anything
// else is not supported.
KTEST(TagFamily, AddressRequestsFindNothing)
{
	uint8_t bytes[4] = { 1, 2, 3, 4 };
	const struct {
		uint16_t word;
		bool data;
		uint32_t op;
		int error;
	} cases[] = {
		{ 0, false, IFR_GET, ENOENT }, { 0, false, IFR_GETNEXT, ENOENT }, { 0, false, IFR_ADD, EOPNOTSUPP },
		{ 0, false, IFR_DELETE, EOPNOTSUPP }, { 0, false, 9, EOPNOTSUPP }, { 8, false, IFR_GET, EINVAL },
		{ 0, true, IFR_ADD, EINVAL },
	};
	for (const auto &c : cases) {
		struct ifa_msg_rec msg = {};
		msg.v6 = c.word;
		if (c.data) {
			msg.ppp_data.len = sizeof(bytes);
			KT_ASSERT_TRUE(msg.ppp_data.ptr.set(bytes));
		}
		struct ifa_req req = {};
		req.addr = &msg;
		struct ifa_op_arg arg = {};
		arg.req = &req;
		KT_EXPECT_EQ(tag_ifarequest(nullptr, &arg, c.op), c.error);
	}
}
