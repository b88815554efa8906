// The bridge forwarding database inside the kernel: the MAC event
// messages the switching daemon reads on raw-interface protocol 13, the
// learn request a VLAN's resolve route makes for an unknown source MAC,
// and the next hop a VLAN interface uses to reach a MAC.
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t mac_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 };

KTEST(BridgeFdb, LearnAndAgeMessages)
{
	make_ports();
	mtx_lock(&Giant);
	struct socket *so = open_raw(RAWIF_PROTO_MAC_EVENT);
	KT_ASSERT_TRUE(so != nullptr);
	uint16_t v = vlan("v", 100, VLAN_F_NO_LEARN), mg = vlan("mgmt", 200, VLAN_F_NO_LEARN | VLAN_F_MGMT);
	KT_ASSERT_TRUE(v != 0 && mg != 0);
	uint32_t idx = W.p[1].unit->ifl_index;
	struct {
		bool age;
		uint16_t vidx, key_len;
		int want_err;
		uint32_t want_kind, want_flags, want_token;
	} cases[] = {
		{ false, v, 64, 0, FDBMSG_LEARN, 0, 100 },
		{ true, v, 64, 0, FDBMSG_AGE, FDBENT_AGE_NOW, 100 },
		{ false, mg, 64, 0, FDBMSG_LEARN, FDBENT_MGMT_VLAN, 200 },
		{ true, mg, 64, 0, FDBMSG_AGE, FDBENT_AGE_NOW | FDBENT_MGMT_VLAN, 200 },
		{ false, v, 7, EINVAL, 0, 0, 0 },       // shorter than a VLAN index
		{ false, 999, 64, EINVAL, 0, 0, 0 },    // no such VLAN, so no token
	};
	for (auto &c : cases) {
		uint8_t key[8];
		be16enc(key, c.vidx);
		memcpy(key + 2, mac_a, 6);
		uint64_t learnt = bridge_stat.c[bs_learn_msgs];
		int e = c.age ? bridge_send_immediate_mac_age(key, c.key_len, idx) : bridge_send_l2addr_learn_msg(key, c.key_len, idx);
		KT_EXPECT_EQ(e, c.want_err);
		mac_event ev;
		bool got = next_event(so, &ev);
		KT_EXPECT_EQ(got, c.want_err == 0);
		KT_EXPECT_EQ(bridge_stat.c[bs_learn_msgs], learnt + (c.want_err == 0 && !c.age ? 1 : 0));
		if (!got)
			continue;
		KT_EXPECT_EQ(ev.kind, c.want_kind);
		KT_EXPECT_EQ(ev.count, 1u);
		KT_EXPECT_EQ(ev.flags, c.want_flags);
		KT_EXPECT_EQ(ev.ifl_index, idx);
		KT_EXPECT_EQ(ev.token, c.want_token);
		KT_EXPECT_EQ(memcmp(ev.mac, mac_a, 6), 0);
	}
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

// The platform's token methods of a route follow a daemon's adds,
// changes and deletes; a refusal fails the request and leaves the VLAN's
// reference count as it was.
KTEST(BridgeFdb, RouteTokenMethodsFollowTheRoutes)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t v = vlan("tok", 130, VLAN_F_NO_LEARN);
	KT_ASSERT_TRUE(v != 0);
	struct vlan_entry *ve = vlan_lookup(v);
	struct rnh_t *p0 = port_nh(0), *p1 = port_nh(1);
	KT_ASSERT_TRUE(p0 != nullptr && p1 != nullptr);
	rnh_ref_take(p0);
	rnh_ref_take(p1);
	static int calls[3], refuse;
	memset(calls, 0, sizeof(calls));
	refuse = 0;
	static struct hw_token_procs_t t;
	memset(&t, 0, sizeof(t));
	t.fabric_mc_grp_alloc = [](void *, struct rnh_t *) { calls[0]++; return refuse; };
	t.fabric_mc_grp_change = [](void *, void *) { calls[1]++; return refuse; };
	t.fabric_mc_grp_free = [](void *, struct rnh_t *) { calls[2]++; return 0; };
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &t;

	const int32_t refs = ve->ve_refcnt;
	refuse = EAGAIN;
	KT_EXPECT_EQ(mac_request(RT_OP_ADD, v, mac_a, p0), EAGAIN);
	KT_EXPECT_EQ(ve->ve_refcnt, refs);
	refuse = 0;
	KT_ASSERT_EQ(mac_request(RT_OP_ADD, v, mac_a, p0), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, refs + 1);
	refuse = EAGAIN;
	KT_EXPECT_EQ(mac_request(RT_OP_CHANGE, v, mac_a, p1), EAGAIN);
	KT_EXPECT_EQ(ve->ve_refcnt, refs + 1);
	refuse = 0;
	KT_EXPECT_EQ(mac_request(RT_OP_CHANGE, v, mac_a, p1), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, refs + 1);
	KT_EXPECT_EQ(mac_request(RT_OP_DELETE, v, mac_a, nullptr), 0);
	KT_EXPECT_EQ(ve->ve_refcnt, refs);
	KT_EXPECT_EQ(calls[0], 2);
	KT_EXPECT_EQ(calls[1], 2);
	KT_EXPECT_EQ(calls[2], 1);
	hw_token_procs = saved;
	rnh_ref_drop(p0);
	rnh_ref_drop(p1);
	mtx_unlock(&Giant);
}

// A frame from an unknown source, handed to the VLAN's resolve next hop,
// is held and makes one learn request naming the unit it came in on;
// until the daemon answers, the MAC's next hop is the VLAN's own.
KTEST(BridgeFdb, AnUnknownSourceIsHeldAndLearnt)
{
	make_ports();
	mtx_lock(&Giant);
	struct socket *so = open_raw(RAWIF_PROTO_MAC_EVENT);
	KT_ASSERT_TRUE(so != nullptr);
	uint16_t v = vlan("v", 100);
	KT_ASSERT_TRUE(v != 0);
	struct vlan_entry *ve = vlan_lookup(v);
	struct rnh_t *rnh = static_cast<struct rnh_t *>(nhid_lookup_idx(ve->ve_resolve_nh));
	KT_ASSERT_TRUE(rnh != nullptr);

	uint8_t b[60] = { 0x02, 0xbb, 0, 0, 0, 2 };
	memcpy(b + 6, mac_a, 6);
	struct mbuf *m = m_devget((char *)b, sizeof(b), 0, 0, nullptr);
	m->m_pkthdr.rcvidx = W.p[2].unit->ifl_index;
	KT_ASSERT_EQ(bridge_pkthdr_set_vidx(m, v), 0);
	KT_EXPECT_EQ(rtr_output(rnh, m, 2), 0);
	mac_event ev;
	KT_ASSERT_TRUE(next_event(so, &ev));
	KT_EXPECT_EQ(ev.kind, FDBMSG_LEARN);
	KT_EXPECT_EQ(ev.ifl_index, W.p[2].unit->ifl_index);
	KT_EXPECT_EQ(memcmp(ev.mac, mac_a, 6), 0);

	uint32_t nhidx = 0;
	KT_EXPECT_EQ(bridge_get_subnh(mac_a, 1, v, &nhidx, 1), 0);
	KT_EXPECT_EQ(nhidx, ve->ve_resolve_nh);

	// Once the daemon installs the MAC, that is its next hop.
	struct rnh_t *nh = port_nh(2);
	const uint8_t mac_c[6] = { 0x02, 0xcc, 0, 0, 0, 3 };
	KT_ASSERT_TRUE(mac_route(v, mac_c, nh) != nullptr);
	KT_EXPECT_EQ(bridge_get_subnh(mac_c, 1, v, &nhidx, 1), 0);
	KT_EXPECT_EQ(nhidx, nh->rnh_index);
	KT_EXPECT_EQ(bridge_get_subnh(mac_c, 1, 999, &nhidx, 1), ENOENT);
	KT_EXPECT_EQ(nhidx, 0u);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

// The activity scan reports a MAC when its activity changed since it was
// last reported: not while it stays active, once when it goes quiet, once
// when it is active again; routes marked out of the scan never.
KTEST(BridgeFdb, TheActivityScanReportsChangesOnly)
{
	make_ports();
	mtx_lock(&Giant);
	struct socket *so = open_raw(RAWIF_PROTO_MAC_EVENT);
	KT_ASSERT_TRUE(so != nullptr);
	uint16_t v = vlan("v", 100);
	KT_ASSERT_TRUE(v != 0);
	KT_ASSERT_TRUE(member(W.p[0].unit, 0, v) != nullptr);
	KT_ASSERT_TRUE(member(W.p[1].unit, 0, v) != nullptr);
	const uint8_t a[6] = { 2, 0, 0, 0, 0, 0xa }, b[6] = { 2, 0, 0, 0, 0, 0xb }, c[6] = { 2, 0, 0, 0, 0, 0xc };
	struct rtentry *ra = mac_route(v, a, port_nh(0)), *rb = mac_route(v, b, port_nh(1)),
		       *rc = mac_route(v, c, port_nh(2));
	KT_ASSERT_TRUE(ra && rb && rc);
	rc->rt_flags |= 0x1;
	const uint8_t other[6] = { 2, 0, 0, 0, 0, 0xee };
	struct {
		const uint8_t *hit_src;       // a frame from this MAC before the run
		int port;
		int entries;
		uint8_t mac_last;
		uint32_t flags;
	} runs[] = {
		{ a, 0, 1, 0xb, 0 },             // a stays active; b went quiet
		{ nullptr, 0, 1, 0xa, 0 },       // now a went quiet; b stays quiet
		{ b, 1, 1, 0xb, FDBENT_ACTIVE }, // b is back
		{ nullptr, 0, 1, 0xb, 0 },
		{ nullptr, 0, 0, 0, 0 },         // nothing changed
	};
	for (auto &r : runs) {
		if (r.hit_src)
			rx(r.port, frame(other, r.hit_src, 0, 0));
		clear();
		bridge_timer_fnt(nullptr);
		event_msgs ev = all_events(so);
		KT_EXPECT_EQ(ev.entries, r.entries);
		if (ev.entries != 1)
			continue;
		KT_EXPECT_EQ(ev.kind[0], FDBMSG_AGE);
		KT_EXPECT_EQ(ev.mac_last[0], r.mac_last);
		KT_EXPECT_EQ(ev.flags[0], r.flags);
	}
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

// A scan takes 100 routes a run, in messages of at most 72 entries, and
// resumes where it stopped a second later; a finished pass waits for the
// rest of its minute.
KTEST(BridgeFdb, TheActivityScanGoesInSlices)
{
	make_ports();
	mtx_lock(&Giant);
	struct socket *so = open_raw(RAWIF_PROTO_MAC_EVENT);
	uint16_t v = vlan("v", 100, VLAN_F_NO_LEARN);
	KT_ASSERT_TRUE(so != nullptr && v != 0);
	bridge_timer_fnt(nullptr);   // a pass over what the boot left
	all_events(so);
	for (int i = 0; i < 150; i++) {
		uint8_t m[6] = { 2, 0x33, 0, 0, (uint8_t)(i >> 8), (uint8_t)i };
		KT_ASSERT_TRUE(mac_route(v, m, port_nh(i % 3)) != nullptr);
	}
	bridge_timer_fnt(nullptr);
	event_msgs first = all_events(so);
	KT_EXPECT_EQ(first.entries, 99);   // the default route is one of the 100
	KT_EXPECT_EQ(first.n, 2);
	KT_EXPECT_EQ(first.count[0], 72u);
	KT_EXPECT_EQ(bridge_aging_info.ba_next_delay, 10u);
	bridge_timer_fnt(nullptr);
	event_msgs second = all_events(so);
	KT_EXPECT_EQ(second.entries, 51);
	KT_EXPECT_GT(bridge_aging_info.ba_next_delay, 10u);
	KT_EXPECT_LE(bridge_aging_info.ba_next_delay, BRIDGE_AGING_PASS);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

} // namespace

namespace {

// A card's MAC report: {MAC last byte, kind, token, aux, device index}
// entries behind a count that may claim more than there are.
struct card_entry {
	uint8_t mac_last, kind;
	uint16_t token, aux, ifd_index;
};
uint32_t card_report(uint8_t *buf, const card_entry *e, uint32_t n, uint32_t claimed)
{
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(buf);
	memset(h, 0, sizeof(*h));
	h->type = IPC_MSG_TYPE_PIC;
	h->subtype = PIC_MSG_MAC_INFO;
	h->length = (uint16_t)(4 + 14 * n);
	uint8_t *b = buf + sizeof(*h);
	be32enc(b, claimed);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t *p = b + 4 + 14 * i;
		memset(p, 0, 14);
		p[0] = 0x02;
		p[4] = (uint8_t)(i >> 8);
		p[5] = e[i].mac_last;
		p[6] = e[i].kind;
		be16enc(p + 8, e[i].token);
		be16enc(p + 10, e[i].aux);
		be16enc(p + 12, e[i].ifd_index);
	}
	return sizeof(*h) + h->length;
}

struct event_rec {
	uint32_t kind, count;
	const uint8_t *ents;
};
int read_events(struct socket *so, event_rec *out, int max)
{
	int n = 0;
	for (struct mbuf *rec = so->so_rcv.sb_mb; rec != nullptr && n < max; rec = rec->m_nextpkt) {
		struct mbuf *m = rec;
		while (m != nullptr && m->m_type != MT_DATA)
			m = m->m_next;
		if (m == nullptr)
			continue;
		out[n].kind = be32dec(mtod(m, const uint8_t *));
		out[n].count = be32dec(mtod(m, const uint8_t *) + 4);
		out[n].ents = mtod(m, const uint8_t *) + 8;
		n++;
	}
	return n;
}

} // namespace

// A card's report becomes learn and age messages of the switching daemon:
// 200 learnt MACs in messages no longer than a buffer holds, with the
// card's token and value, the first unit of the device and the card's
// origin; age reports in their own message; entries of unknown devices
// left out, and a count larger than the message read as the message.
KTEST(BridgeFdb, AnInterfaceCardReportBecomesLearnAndAgeMessages)
{
	make_ports();
	mtx_lock(&Giant);
	struct socket *so = open_raw(RAWIF_PROTO_MAC_EVENT);
	KT_ASSERT_TRUE(so != nullptr);
	static card_entry ents[206];
	uint16_t d0 = W.p[0].dev->ifd_index, d1 = W.p[1].dev->ifd_index;
	for (int i = 0; i < 200; i++)
		ents[i] = { (uint8_t)i, 0, 77, 5, d0 };
	for (int i = 200; i < 203; i++)
		ents[i] = { (uint8_t)i, 1, 78, 6, d1 };
	ents[203] = { 0xee, 0, 77, 5, 0x7ff0 };   // no such device
	ents[204] = { 0xef, 1, 77, 5, 0 };
	ents[205] = { 0xf0, 0, 79, 7, d1 };
	static uint8_t buf[8 + 4 + 14 * 206];
	card_report(buf, ents, 206, 206);
	KT_EXPECT_EQ(pic_msg_handler(buf, 1), 0);

	event_rec ev[8];
	int n = read_events(so, ev, 8);
	uint32_t learnt = 0, aged = 0;
	for (int i = 0; i < n; i++) {
		KT_EXPECT_TRUE(ev[i].count <= (MCLBYTES - 8) / 28);
		for (uint32_t k = 0; k < ev[i].count; k++) {
			const uint8_t *e = ev[i].ents + 28 * k;
			uint32_t flags = be32dec(e), ifl = be32dec(e + 4), token = be32dec(e + 8), aux = be32dec(e + 12);
			KT_EXPECT_EQ(e[16], FDBENT_ORIGIN_CARD);
			if (ev[i].kind == FDBMSG_AGE) {
				aged++;
				KT_EXPECT_EQ(flags, FDBENT_AGE_NOW);
				KT_EXPECT_EQ(ifl, W.p[1].unit->ifl_index);
				KT_EXPECT_EQ(token, 78u);
				KT_EXPECT_EQ(aux, 6u);
			} else {
				learnt++;
				KT_EXPECT_EQ(flags, 0u);
				KT_EXPECT_TRUE(e[25] != 0xee);
				KT_EXPECT_EQ(ifl, token == 79 ? W.p[1].unit->ifl_index : W.p[0].unit->ifl_index);
			}
		}
	}
	KT_EXPECT_EQ(learnt, 201u);
	KT_EXPECT_EQ(aged, 3u);
	KT_EXPECT_EQ(n, 4);   // 201 learnt: three messages; the ages: one
	sbflush(&so->so_rcv);

	// a count past the message's end is the message's own
	card_report(buf, ents, 2, 1000);
	KT_EXPECT_EQ(pic_msg_handler(buf, 1), 0);
	n = read_events(so, ev, 8);
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(ev[0].count, 2u);
	soclose(so);
	mtx_unlock(&Giant);
}
