// The relays of prefix, class-of-service, firewall, circuit and next-hop
// statistics requests to line-card chassis' routing engines: the copied
// ones stamp the daemon's message at their positions, the encoded ones
// stamp the decoded request and encode it again; only those engines are
// sent to, and the request then awaits each one's close. The close itself:
// a relay request that got all its replies tells the master (one that timed
// out does not), and the master counts a close against its request.
#include "schema/cos_qstats.h"
#include "schema/ifvc.h"
#include "schema/rnhmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/nettnp/rdp.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netpfe/pfe_fixture.h"

using namespace pfecap;

namespace {

struct kind {
	uint16_t type, subtype;
};
constexpr kind KINDS[] = {
	{ PFE_MSG_TYPE_RT, RT_MSG_RE_PREFIX_STATS }, { COS_MSG_TYPE, COS_MSG_RE_POLICY },
	{ COS_MSG_TYPE, COS_MSG_RE_RED_DROP }, { COS_MSG_TYPE, COS_MSG_RE_FQSTATS },
	{ COS_MSG_TYPE, COS_MSG_RE_VOQSTATS }, { IPC_MSG_TYPE_DFW, DFW_MSG_RE_RT_CLASS },
	{ IPC_MSG_TYPE_DFW, DFW_MSG_RE_FWLOG }, { IPC_MSG_TYPE_DFW, DFW_MSG_RE_FWSTATS },
	{ PFE_MSG_TYPE_NHDB, NH_MSG_RE_STATS },
};

void takes_all(struct pfe_peer_t *p)
{
	for (const kind &k : KINDS)
		p->pfe_rcv.pfe_rcv_modes[k.type][k.subtype] = 4;
	p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_IFVC_LCC_STATS] = 4;
	p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_IFVP_LCC_STATS] = 4;
}

// A line-card chassis' routing engine at `index`, taking every relay.
struct pfe_peer_t *lcc_re(uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_LCC_RE, index, 0x300 + index, 1, 0, 0, 0);
	p->pfe_type = PFE_PEER_TYPE_LCC_RE;
	p->pfe_index = index;
	p->pfe_class = PFE_PEER_CLASS_RE;
	p->pfe_xmit = cap_xmit;
	takes_all(p);
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

// The daemon's request: n bytes counting up, of the given type and op.
struct mbuf *request(uint8_t type, uint8_t op, uint32_t n)
{
	static uint8_t b[512];
	for (uint32_t i = 0; i < n; i++)
		b[i] = (uint8_t)(i + 1);
	b[RTS_HDR_TYPE] = type;
	b[RTS_HDR_OP] = op;
	le32enc(b + RTS_HDR_LEN, n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, b);
	return m;
}

// A relay called inside a routing-socket request (raw message m, decoded
// message idl).
template <typename F>
int in_request(struct mbuf *m, struct mbuf *idl, F call)
{
	routecb_t cb;
	bzero(&cb, sizeof(cb));
	cb.rtcb_request = m;
	cb.rtcb_idl_msg = idl != nullptr ? &rts_idl_head(idl)->msg : nullptr;
	routecb_t *saved = current_rtcb;
	current_rtcb = &cb;
	int e = call();
	current_rtcb = saved;
	return e;
}

struct pfestat_req *new_req(void)
{
	struct pfestat_info info = { 0, 0, RTS_TYPE_IFDS, 0 };
	return pfestat_req_create(sizeof(struct pfestat_req), &info, nullptr);
}

// A decoded request with a zeroed member of that type.
template <typename Rec>
struct mbuf *decoded(uint32_t member_type, Rec **rec)
{
	struct mbuf *chain = rts_idl_chain_new();
	struct mbuf *arg = chain;
	*rec = static_cast<Rec *>(rts_idl_alloc(sizeof(Rec), &arg));
	bzero(*rec, sizeof(Rec));
	rts_idl_head(chain)->msg.rts_msg_type = member_type;
	rts_idl_head(chain)->msg.member.set(*rec);
	return chain;
}

// The captured message's tail against the decoded request encoded with
// the stamps the relay should have made (put on a copy of the member, the
// daemon's own left as it is).
template <typename Rec, typename F>
bool sent_as_encoded(const cmsg &c, struct mbuf *idl, Rec *rec, F stamps)
{
	static uint8_t want[1600];
	Rec was = *rec;
	stamps(rec);
	uint32_t n = idr_encode_rts_msg_0(&rts_idl_head(idl)->msg, want, sizeof(want));
	*rec = was;
	return n != 0 && c.length >= n && memcmp(c.body + (c.length - n), want, n) == 0;
}

} // namespace

KTEST(PfestatLcc, CopiedRelaysStampTheDaemonsMessageForTheLineCardEnginesAlone)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, {});
	takes_all(fpc);
	struct pfe_peer_t *re = lcc_re(1);
	struct ifd_t *ifd = iftest::new_ifd("ge-0/0/5");
	KT_ASSERT_EQ(ifd_attach(ifd), 0);
	ifd->ifd_devflags |= 1;       // present
	struct rtentry rt;
	bzero(&rt, sizeof(rt));
	struct relay {
		const char *name;
		int (*call)(struct pfestat_req *, uint16_t);
		uint16_t type, subtype;
		struct pfestat_lcc_stamp at;
	} cases[] = {
		{ "prefix", [](struct pfestat_req *r, uint16_t) { static struct rtentry e; return rt_re_prefix_get_stats(r, &e); },
		    PFE_MSG_TYPE_RT, RT_MSG_RE_PREFIX_STATS, LCC_STAMP_PREFIX },
		{ "policy", [](struct pfestat_req *r, uint16_t dev) { return cos_msg_policy_req_to_lcc(r, dev); },
		    COS_MSG_TYPE, COS_MSG_RE_POLICY, LCC_STAMP_COS_POLICY },
		{ "red drop", [](struct pfestat_req *r, uint16_t) { return cos_msg_red_drop_req_to_lcc(r); }, COS_MSG_TYPE,
		    COS_MSG_RE_RED_DROP, LCC_STAMP_COS_RED_DROP },
		{ "route class", [](struct pfestat_req *r, uint16_t) { return dfw_re_rt_class_stats_get(r, nullptr, nullptr); },
		    IPC_MSG_TYPE_DFW, DFW_MSG_RE_RT_CLASS, LCC_STAMP_RT_CLASS },
		{ "fwlog", [](struct pfestat_req *r, uint16_t) { return dfw_re_fwlog_get(r, nullptr); }, IPC_MSG_TYPE_DFW,
		    DFW_MSG_RE_FWLOG, LCC_STAMP_FWLOG },
		{ "fwstats", [](struct pfestat_req *r, uint16_t) { return dfw_re_fwstats_get(r, nullptr); }, IPC_MSG_TYPE_DFW,
		    DFW_MSG_RE_FWSTATS, LCC_STAMP_FWSTATS },
	};
	const uint32_t len = 200;
	for (const relay &c : cases) {
		cap.n = 0;
		struct pfestat_req *req = new_req();
		KT_ASSERT_TRUE(req != nullptr);
		struct mbuf *m = request(RTS_TYPE_IFDS, RTM_CLEAR, len);
		uint8_t want[512];
		m_copydata(m, 0, (int)len, want);
		KT_EXPECT_EQ(in_request(m, nullptr, [&] { return c.call(req, ifd->ifd_index); }), 0);
		m_freem(m);
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].slot, peer_index(re));
		KT_EXPECT_EQ(cap.m[0].type, c.type);
		KT_EXPECT_EQ(cap.m[0].subtype, c.subtype);
		KT_ASSERT_TRUE(cap.m[0].length >= len);
		le16enc(want + c.at.id_at, req->id);
		le16enc(want + c.at.flags_at, 3);
		// A copied request keeps its operation.
		KT_EXPECT_EQ(memcmp(cap.m[0].body + (cap.m[0].length - len), want, len), 0);
		KT_EXPECT_TRUE(pfestat_req_owes(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, (uint32_t)peer_index(re)));
		KT_EXPECT_FALSE(pfestat_req_owes(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, (uint32_t)peer_index(fpc)));
		pfestat_req_destroy(req);
	}
	mtx_unlock(&Giant);
}

// A reset has no request: the flags are stamped, the id field stays as the
// daemon wrote it, and nothing is awaited. A request too short for its
// stamps is refused; a request that came in several buffers goes whole.
KTEST(PfestatLcc, AResetWithoutRequestAShortOneAndOneInSeveralBuffers)
{
	mtx_lock(&Giant);
	capture_peer(0, {});
	lcc_re(1);
	const uint32_t len = 64;
	struct mbuf *m = request(RTS_TYPE_IFDS, RTM_CLEAR, len);
	uint8_t want[64];
	m_copydata(m, 0, (int)len, want);
	KT_EXPECT_EQ(in_request(m, nullptr, [] { return dfw_re_fwstats_get(nullptr, nullptr); }), 0);
	KT_ASSERT_EQ(cap.n, 1);
	le16enc(want + LCC_STAMP_FWSTATS.flags_at, 3);
	KT_EXPECT_EQ(memcmp(cap.m[0].body + (cap.m[0].length - len), want, len), 0);
	KT_EXPECT_EQ(le16dec(cap.m[0].body + (cap.m[0].length - len) + LCC_STAMP_FWSTATS.id_at),
	    le16dec(want + LCC_STAMP_FWSTATS.id_at));
	m_freem(m);

	cap.n = 0;
	struct pfestat_req *req = new_req();
	struct mbuf *shortm = request(RTS_TYPE_IFDS, RTM_GET, LCC_STAMP_FWLOG.id_at + 1);
	KT_EXPECT_EQ(in_request(shortm, nullptr, [&] { return dfw_re_fwlog_get(req, nullptr); }), EINVAL);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(req->sendmask_inuse, 0);
	// Without the raw message the firewall relays refuse; a policy relay
	// for a device that does not exist is refused before.
	KT_EXPECT_EQ(in_request(nullptr, nullptr, [&] { return dfw_re_fwlog_get(req, nullptr); }), EINVAL);
	KT_EXPECT_EQ(in_request(nullptr, nullptr, [&] { return cos_msg_red_drop_req_to_lcc(req); }), EINVAL);
	KT_EXPECT_EQ(cos_msg_policy_req_to_lcc(req, 4000), ENOENT);
	KT_EXPECT_EQ(cap.n, 0);

	struct mbuf *chain = request(RTS_TYPE_IFDS, RTM_GET, 20);
	struct mbuf *tail = request(RTS_TYPE_IFDS, RTM_GET, 60);
	m_adj(tail, 20);
	chain->m_next = tail;
	chain->m_pkthdr.len = 60;
	tail->m_flags &= ~M_PKTHDR;
	struct rtentry rt;
	bzero(&rt, sizeof(rt));
	KT_EXPECT_EQ(in_request(chain, nullptr, [&] { return rt_re_prefix_get_stats(req, &rt); }), 0);
	KT_ASSERT_EQ(cap.n, 1);
	const uint8_t *got = cap.m[0].body + (cap.m[0].length - 60);
	KT_EXPECT_EQ(got[30], 31);
	KT_EXPECT_EQ(le16dec(got + LCC_STAMP_PREFIX.id_at), req->id);
	m_freem(chain);
	m_freem(shortm);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// Without a line-card chassis' routing engine nothing is sent, nothing
// awaited, and no routing-socket context is needed.
KTEST(PfestatLcc, WithoutALineCardEngineNothingIsSent)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, {});
	takes_all(fpc);
	struct pfestat_req *req = new_req();
	struct rtentry rt;
	bzero(&rt, sizeof(rt));
	struct ifvc_t vc;
	bzero(&vc, sizeof(vc));
	struct pfestat_mask all = pfestat_mask_for_peers();
	pfestat_mask_set(&all, (uint32_t)peer_index(fpc));
	KT_EXPECT_EQ(rt_re_prefix_get_stats(req, &rt), 0);
	KT_EXPECT_EQ(cos_msg_red_drop_req_to_lcc(req), 0);
	KT_EXPECT_EQ(dfw_re_fwstats_get(nullptr, nullptr), 0);
	KT_EXPECT_EQ(dfw_re_fwlog_get(req, nullptr), 0);
	KT_EXPECT_EQ(dfw_re_rt_class_stats_get(req, nullptr, nullptr), 0);
	KT_EXPECT_EQ(rt_re_nh_get_stats(req, all), 0);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(req->sendmask_inuse, 0);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// The encoded relays: the decoded request stamped and encoded again for
// the line-card engines alone; a circuit clear goes as a get, the
// class-of-service relays drop the info items.
KTEST(PfestatLcc, EncodedRelaysStampTheDecodedRequest)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, {});
	takes_all(fpc);
	struct pfe_peer_t *re = lcc_re(1);
	struct ifd_t *ifd = iftest::new_ifd("ge-0/0/7");
	KT_ASSERT_EQ(ifd_attach(ifd), 0);
	ifd->ifd_devflags |= 1;       // present
	struct ifl_t ifl;
	bzero(&ifl, sizeof(ifl));
	ifl.ifl_dev = ifd;
	struct ifvc_t vc;
	bzero(&vc, sizeof(vc));
	vc.ifvc_ifl = &ifl;
	struct ifvp_t vp = { 3, ifd, nullptr };

	struct pfestat_req *req = new_req();
	ifvc_msg_rec *vcm;
	struct mbuf *idl = decoded(RTS_TYPE_IFVC, &vcm);
	vcm->hdr.op = RTM_CLEAR;
	vcm->vpci = 0x12345;
	KT_EXPECT_EQ(in_request(nullptr, idl, [&] { return if_msg_ifvc_lcc_stats(&vc, req); }), 0);
	// The daemon's request is as it was for its own handler.
	KT_EXPECT_EQ(vcm->relay_id, 0);
	KT_EXPECT_EQ(vcm->cflags, 0);
	KT_EXPECT_EQ(vcm->hdr.op, RTM_CLEAR);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].slot, peer_index(re));
	KT_EXPECT_EQ(cap.m[0].subtype, IF_MSG_IFVC_LCC_STATS);
	KT_EXPECT_TRUE(sent_as_encoded(cap.m[0], idl, vcm, [&](ifvc_msg_rec *r) {
		r->relay_id = req->id;
		r->cflags = 3;
		r->hdr.op = RTM_GET;
	}));
	KT_EXPECT_TRUE(pfestat_req_owes(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, (uint32_t)peer_index(re)));
	rts_idl_chain_free(idl);
	pfestat_req_destroy(req);

	// A path of a device not on this chassis is not relayed.
	cap.n = 0;
	req = new_req();
	const int assumed = if_pfe_assume_present;
	if_pfe_assume_present = 0;
	const uint32_t devflags = ifd->ifd_devflags;
	ifd->ifd_devflags = 0;
	KT_EXPECT_EQ(if_msg_ifvp_lcc_stats(&vp, req), 0);
	KT_EXPECT_EQ(cap.n, 0);
	ifd->ifd_devflags = devflags;
	if_pfe_assume_present = assumed;
	pfestat_req_destroy(req);

	cap.n = 0;
	req = new_req();
	rt_cos_fqstats_msg_rec *fq;
	idl = decoded(RTS_TYPE_COS_FQSTATS, &fq);
	fq->fqm_hdr.op = RTM_CLEAR;
	fq->fqm_hdr.info.count = 2;     // the items themselves are never read
	fq->fqm_fpc_a = 4;
	KT_EXPECT_EQ(in_request(nullptr, idl, [&] { return cos_re_msg_fqstats_get(req); }), 0);
	KT_EXPECT_EQ(fq->fqm_relay_id, 0);
	KT_EXPECT_EQ(fq->fqm_hdr.info.count, 2u);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, COS_MSG_TYPE);
	KT_EXPECT_EQ(cap.m[0].subtype, COS_MSG_RE_FQSTATS);
	// Sent without its info items, a clear still a clear.
	KT_EXPECT_TRUE(sent_as_encoded(cap.m[0], idl, fq, [&](rt_cos_fqstats_msg_rec *r) {
		r->fqm_relay_id = req->id;
		r->fqm_cflags = 3;
		r->fqm_hdr.info.count = 0;
	}));
	fq->fqm_hdr.info.count = 0;     // no items behind the count
	// Another member type than the relay's is refused, nothing sent.
	cap.n = 0;
	KT_EXPECT_EQ(in_request(nullptr, idl, [&] { return cos_re_msg_voqstats_get(req); }), EINVAL);
	KT_EXPECT_EQ(cap.n, 0);
	rts_idl_chain_free(idl);
	pfestat_req_destroy(req);

	// The next-hop relay: the closes owed are those of the caller's
	// routing engines that were sent to.
	cap.n = 0;
	req = new_req();
	rnhs_msg_rec *nh;
	idl = decoded(RTS_TYPE_RNHS, &nh);
	struct pfestat_mask res = pfestat_mask_for_peers();
	pfestat_mask_set(&res, (uint32_t)peer_index(re));
	pfestat_mask_set(&res, (uint32_t)peer_index(fpc));
	KT_EXPECT_EQ(in_request(nullptr, idl, [&] { return rt_re_nh_get_stats(req, res); }), 0);
	KT_EXPECT_EQ(nh->relay_id, 0);
	KT_EXPECT_TRUE(sent_as_encoded(cap.m[0], idl, nh, [&](rnhs_msg_rec *r) {
		r->relay_id = req->id;
		r->stat_cflags = 3;
	}));
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].slot, peer_index(re));
	KT_EXPECT_EQ(cap.m[0].type, PFE_MSG_TYPE_NHDB);
	KT_EXPECT_EQ(cap.m[0].subtype, NH_MSG_RE_STATS);
	KT_EXPECT_TRUE(pfestat_req_owes(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, (uint32_t)peer_index(re)));
	KT_EXPECT_FALSE(pfestat_req_owes(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, (uint32_t)peer_index(fpc)));
	rts_idl_chain_free(idl);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

// The line-card chassis' side: a relay request that got all its replies
// sends the close (relay id, type) to the master; one that timed out sends
// none. The master's side: the close completes the request it names, a
// short one is refused, a late one dropped.
KTEST(PfestatLcc, ARelayRequestClosesOnlyWhenDoneAndTheMasterCountsTheClose)
{
	struct socket *a = nullptr, *b = nullptr;
	KT_ASSERT_EQ(ktproto_pair(SOCK_SEQPACKET, &a, &b), 0);
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, {});
	struct pfe_peer_t *re = lcc_re(1);
	struct socket *saved = replication_sock;
	replication_sock = a;

	struct pfestat_info relay = { PFESTAT_CF_RELAY, 0x4321, RTS_TYPE_IFDS, 0 };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &relay, nullptr);
	KT_ASSERT_TRUE(req != nullptr);
	struct pfestat_mask one = pfestat_mask_for_peers();
	pfestat_mask_set(&one, (uint32_t)peer_index(fpc));
	KT_ASSERT_EQ(pfestat_req_expect(req, IPC_MSG_TYPE_IFM, 5, 0, one), 0);
	uint8_t reply[8 + 4] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(reply);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = 5;
	h->length = 4;
	KT_EXPECT_EQ(pfestat_req_receive(req, 0, reply, peer_index(fpc)), 0);
	static uint8_t got[256];
	int len = 0;
	KT_ASSERT_EQ(pfet::recv_record(b, got, sizeof(got), &len), 0);
	KT_EXPECT_EQ(len, 16 + 8);
	KT_EXPECT_EQ(be16dec(got + 8), RE_MSG_TYPE);
	KT_EXPECT_EQ(be16dec(got + 10), RE_MSG_PFESTAT_CLOSE);
	KT_EXPECT_EQ(be16dec(got + 16), 0x4321);
	KT_EXPECT_EQ(be16dec(got + 18), 0);
	KT_EXPECT_EQ(be32dec(got + 20), RTS_TYPE_IFDS);
	pfestat_req_destroy(req);

	// Timed out: no close.
	req = pfestat_req_create(sizeof(struct pfestat_req), &relay, nullptr);
	KT_ASSERT_EQ(pfestat_req_expect(req, IPC_MSG_TYPE_IFM, 5, 0, one), 0);
	pfestat_req_timeout_func(req);
	KT_EXPECT_EQ(pfet::recv_record(b, got, sizeof(got), &len), EWOULDBLOCK);
	pfestat_req_destroy(req);
	replication_sock = saved;

	// The master: the close of the routing engine completes its request.
	struct pfestat_req *master = new_req();
	struct pfestat_mask from_re = pfestat_mask_for_peers();
	pfestat_mask_set(&from_re, (uint32_t)peer_index(re));
	KT_ASSERT_EQ(pfestat_req_expect(master, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, from_re), 0);
	uint8_t close[8 + 8] = {};
	h = reinterpret_cast<struct pfe_ipc_hdr *>(close);
	h->type = RE_MSG_TYPE;
	h->subtype = RE_MSG_PFESTAT_CLOSE;
	h->length = 7;
	be16enc(close + 8, master->id);
	KT_EXPECT_EQ(re_msg_handler(close, peer_index(re)), EINVAL);
	KT_EXPECT_EQ(master->flags & PFESTAT_F_DONE, 0);
	h->length = 8;
	// From an engine that is no routing engine: refused.
	KT_EXPECT_EQ(re_msg_handler(close, peer_index(fpc)), EINVAL);
	KT_EXPECT_EQ(re_msg_handler(close, peer_index(re)), 0);
	KT_EXPECT_NE(master->flags & PFESTAT_F_DONE, 0);
	// Late: dropped quietly.
	KT_EXPECT_EQ(re_msg_handler(close, peer_index(re)), 0);
	pfestat_req_destroy(master);
	mtx_unlock(&Giant);
	soclose(a);
	soclose(b);
}

// A line-card chassis' relay request has each reply relayed to the master
// before it is used: a copy whose request id is the master's and whose
// peer field is the engine's chassis-wide index. A request of its own is
// never relayed, and without a master nothing is sent.
KTEST(PfestatLcc, RepliesOfARelayRequestGoToTheMasterWithItsId)
{
	struct socket *a = nullptr, *b = nullptr;
	KT_ASSERT_EQ(ktproto_pair(SOCK_SEQPACKET, &a, &b), 0);
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, {});
	struct socket *saved = replication_sock;
	struct pfestat_info relay = { PFESTAT_CF_RELAY, 0x4321, RTS_TYPE_IFDS, 0 };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &relay, nullptr);
	struct pfestat_req *own = new_req();
	KT_ASSERT_TRUE(req != nullptr && own != nullptr);
	struct pfestat_mask one = pfestat_mask_for_peers();
	pfestat_mask_set(&one, (uint32_t)peer_index(fpc));
	KT_ASSERT_EQ(pfestat_req_expect(req, IPC_MSG_TYPE_IFM, 5, 0, one), 0);
	KT_ASSERT_EQ(pfestat_req_expect(own, IPC_MSG_TYPE_IFM, 5, 0, one), 0);
	// A reply: 12 body bytes, the request id at 4, the peer field at 6.
	uint8_t reply[8 + 12];
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(reply);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = 5;
	h->length = 12;
	h->flags = 0x21;
	h->status = 0;
	for (int i = 0; i < 12; i++)
		reply[8 + i] = (uint8_t)(0xa0 + i);
	static uint8_t got[256];
	int len = 0;
	for (struct socket *master : { (struct socket *)nullptr, a }) {
		replication_sock = master;
		for (struct pfestat_req *r : { req, own }) {
			be16enc(reply + 8 + 4, r->id);
			pfestat_msg_relay(reply + 8 + 4, reply + 8 + 6, peer_index(fpc), reply);
		}
		// The message used here is left as it came.
		KT_EXPECT_EQ(be16dec(reply + 8 + 6), 0xa6a7);
	}
	KT_ASSERT_EQ(pfet::recv_record(b, got, sizeof(got), &len), 0);
	KT_EXPECT_EQ(len, 16 + 12);
	KT_EXPECT_EQ(be16dec(got + 8), IPC_MSG_TYPE_IFM);
	KT_EXPECT_EQ(be16dec(got + 10), 5);
	KT_EXPECT_EQ(be16dec(got + 16 + 4), 0x4321);
	KT_EXPECT_EQ(be16dec(got + 16 + 6), (uint32_t)pfestat_list_idx_to_unique_idx((uint32_t)peer_index(fpc)));
	KT_EXPECT_EQ(got[16 + 11], 0xab);
	// The request of its own went nowhere.
	KT_EXPECT_EQ(pfet::recv_record(b, got, sizeof(got), &len), EWOULDBLOCK);
	replication_sock = saved;
	pfestat_req_destroy(req);
	pfestat_req_destroy(own);
	mtx_unlock(&Giant);
	soclose(a);
	soclose(b);
}
