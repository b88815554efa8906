// Packet records of virtual nodes on the test unit's table, marked as a
// virtual-node table whose unit's address is shared: an echo request
// admits one reply, an error quoting a UDP datagram consumes its record,
// the limit, the switch, and ageing.
#include "sys/net/if/if_vnode.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netinet/in_vnode_pkt_rec.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

constexpr uint32_t SHARED = 0xc0000201u, PEER = 0xc6336409u;   // 192.0.2.1, 198.51.100.9

struct sockaddr_in shared_sin;

void make()
{
	arptest::make();
	W.rtb->rtb_flags |= RTBF_VNODE;
	W.dev->ifd_media.ifm_kind = VN_SHARED_IFTYPE;
	shared_sin = {};
	shared_sin.sin_len = sizeof(shared_sin);
	shared_sin.sin_family = AF_INET;
	be32enc(&shared_sin.sin_addr, SHARED);
	static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = reinterpret_cast<const uint8_t *>(&shared_sin);
	vn_initialize_pkt_rec();
	vn_in_ifa_listener(IF_OP_ADD, W.rtb, W.ifa);
}

void done()
{
	vn_un_initialize_pkt_rec();
	W.rtb->rtb_flags &= (uint16_t)~RTBF_VNODE;
}

// An IPv4 packet: ICMP (type, code, id, seq) or UDP (ports in id and seq),
// followed by extra bytes (an error's quote).
struct pkt {
	uint8_t b[128];
	uint32_t len;
};
pkt make_pkt(uint32_t src, uint32_t dst, uint8_t proto, uint8_t type, uint8_t code, uint16_t a, uint16_t b,
    const pkt *quote = nullptr)
{
	pkt p = {};
	p.b[0] = 0x45;
	p.b[8] = 64;
	p.b[9] = proto;
	be32enc(p.b + 12, src);
	be32enc(p.b + 16, dst);
	uint8_t *l4 = p.b + 20;
	if (proto == 1) {
		l4[0] = type;
		l4[1] = code;
		be16enc(l4 + 4, a);
		be16enc(l4 + 6, b);
	} else {
		be16enc(l4, a);
		be16enc(l4 + 2, b);
	}
	p.len = 28;
	if (quote != nullptr) {
		memcpy(p.b + 28, quote->b, 28);
		p.len += 28;
	}
	be16enc(p.b + 2, (uint16_t)p.len);
	return p;
}

struct mbuf *to_mbuf(const pkt &p)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	memcpy(mtod(m, uint8_t *), p.b, p.len);
	m->m_len = m->m_pkthdr.len = (int32_t)p.len;
	return m;
}

int send(const pkt &p)
{
	struct mbuf *m = to_mbuf(p);
	int e = vn_in_create_pkt_record(W.rtb, m);
	m_freem(m);
	return e;
}

int recv(const pkt &p) { return vn_in_match_pkt_rec(W.rtb, W.unit, p.len, p.b); }

} // namespace

KTEST(VnodePktRec, EchoRequestAdmitsOneReply)
{
	make();
	KT_EXPECT_EQ(vn_check_for_shared_addr(W.rtb, shared_sin.sin_addr.s_addr), 1);
	pkt req = make_pkt(SHARED, PEER, 1, 8, 0, 0x1234, 1);
	KT_ASSERT_EQ(send(req), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 1u);
	KT_EXPECT_EQ(send(req), EEXIST);
	pkt reply = make_pkt(PEER, SHARED, 1, 0, 0, 0x1234, 1);
	KT_EXPECT_EQ(recv(reply), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
	uint64_t norec = vnode_pkt_rec_stats.in_no_record;
	KT_EXPECT_EQ(recv(reply), ENOENT);
	KT_EXPECT_EQ(vnode_pkt_rec_stats.in_no_record - norec, 1u);
	// on a virtual-node external port the refusal is a loop
	W.dev->ifd_flags |= IFD_F_VNODE_PATH;
	KT_EXPECT_EQ(recv(reply), ELOOP);
	W.dev->ifd_flags &= ~IFD_F_VNODE_PATH;
	// a reply with another sequence matches nothing; a packet to another
	// address, or a request coming in, is not looked at
	KT_ASSERT_EQ(send(req), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 1, 0, 0, 0x1234, 2)), ENOENT);
	KT_EXPECT_EQ(recv(make_pkt(PEER, rttest::ip(192, 0, 2, 77), 1, 0, 0, 0x1234, 1)), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 1, 8, 0, 0x1234, 1)), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 1u);
	// other protocols pass both ways
	KT_EXPECT_EQ(send(make_pkt(SHARED, PEER, 6, 0, 0, 1000, 22)), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 6, 0, 0, 22, 1000)), 0);
	done();
}

KTEST(VnodePktRec, ErrorsConsumeTheRecordTheyQuote)
{
	make();
	pkt dgram = make_pkt(SHARED, PEER, 17, 0, 0, 5000, 53);
	// an unrequested datagram to the shared address is refused
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 17, 0, 0, 53, 5000)), ENOENT);
	KT_ASSERT_EQ(send(dgram), 0);
	pkt unreach = make_pkt(PEER, SHARED, 1, 3, 3, 0, 0, &dgram);
	KT_EXPECT_EQ(recv(unreach), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
	// the answer itself would have consumed it as well
	KT_ASSERT_EQ(send(dgram), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 17, 0, 0, 53, 5000)), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
	// a time exceeded quoting an echo request
	pkt echo = make_pkt(SHARED, PEER, 1, 8, 0, 7, 9);
	KT_ASSERT_EQ(send(echo), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 1, 11, 0, 0, 0, &echo)), 0);
	// errors of other kinds, or quoting TCP or nothing, are refused as unsupported
	pkt tcp = make_pkt(SHARED, PEER, 6, 0, 0, 1, 2);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 1, 3, 3, 0, 0, &tcp)), EOPNOTSUPP);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 1, 3, 3, 0, 0)), EOPNOTSUPP);
	// bytes that are not an IPv4 header at all
	uint8_t junk[3] = { 0x45, 0, 0 };
	KT_EXPECT_EQ(vn_in_match_pkt_rec(W.rtb, W.unit, sizeof(junk), junk), EOPNOTSUPP);
	done();
}

KTEST(VnodePktRec, LimitSwitchAndAgeing)
{
	make();
	unsigned max = vnode_max_pkt_rec_timers, secs = vnode_icmp_timeout_sec;
	vnode_max_pkt_rec_timers = 1;
	KT_ASSERT_EQ(send(make_pkt(SHARED, PEER, 1, 8, 0, 1, 1)), 0);
	uint32_t refused = vnode_pkt_rec_stats.refused_at_limit;
	KT_EXPECT_EQ(send(make_pkt(SHARED, PEER, 1, 8, 0, 1, 2)), ETOOMANYREFS);
	KT_EXPECT_EQ(send(make_pkt(SHARED, PEER, 6, 0, 0, 1, 2)), ETOOMANYREFS);
	KT_EXPECT_EQ(vnode_pkt_rec_stats.refused_at_limit - refused, 2u);
	vnode_max_pkt_rec_timers = max;
	// switched off: everything passes and nothing is recorded
	vnode_match_pkt_records = 0;
	KT_EXPECT_EQ(send(make_pkt(SHARED, PEER, 1, 8, 0, 1, 3)), 0);
	KT_EXPECT_EQ(recv(make_pkt(PEER, SHARED, 17, 0, 0, 1, 1)), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 1u);
	vnode_match_pkt_records = 1;
	// the record ages out
	vnode_icmp_timeout_sec = 1;
	uint64_t expired = vnode_pkt_rec_stats.icmp_expired;
	KT_ASSERT_EQ(send(make_pkt(SHARED, PEER, 1, 8, 0, 1, 4)), 0);
	for (int i = 0; i < 5000 && vnode_pkt_rec_stats.icmp_expired - expired < 2; i++)
		kt_settle();
	KT_EXPECT_EQ(vnode_pkt_rec_stats.icmp_expired - expired, 2u);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
	vnode_icmp_timeout_sec = secs;
	// records still live when the last table goes are freed with it
	KT_ASSERT_EQ(send(make_pkt(SHARED, PEER, 1, 8, 0, 1, 5)), 0);
	done();
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
}

KTEST(VnodePktRec, LookupsEligibilityAndRecordOp)
{
	make();
	uint32_t shared_n = shared_sin.sin_addr.s_addr, peer_n;
	be32enc(&peer_n, PEER);
	KT_EXPECT_TRUE(vn_get_shared_laddr(W.rtb, shared_n) != nullptr);
	KT_EXPECT_TRUE(vn_get_shared_laddr(W.rtb, peer_n) == nullptr);
	struct {
		uint32_t src, dst;
		uint8_t proto, type;
		int dir, want;
	} cases[] = {
		{ SHARED, PEER, 1, 8, VN_DIR_OUT, 1 },   // echo request out
		{ SHARED, PEER, 1, 0, VN_DIR_OUT, 0 },   // a reply going out is not recorded
		{ PEER, SHARED, 1, 0, VN_DIR_IN, 1 },    // echo reply in
		{ PEER, SHARED, 1, 3, VN_DIR_IN, 1 },
		{ PEER, SHARED, 1, 11, VN_DIR_IN, 1 },
		{ PEER, SHARED, 1, 8, VN_DIR_IN, 0 },
		{ PEER, SHARED, 1, 0, VN_DIR_OUT, 0 },   // source not shared
		{ SHARED, PEER, 17, 0, VN_DIR_OUT, 1 },
		{ PEER, SHARED, 17, 0, VN_DIR_IN, 1 },
		{ SHARED, PEER, 17, 0, VN_DIR_IN, 0 },
	};
	for (auto &c : cases) {
		pkt p = make_pkt(c.src, c.dst, c.proto, c.type, 0, 1, 2);
		int got = c.proto == 1 ? vn_special_icmp(W.rtb, p.b, p.b + 20, c.dir) : vn_special_udp(W.rtb, p.b, p.b + 20, c.dir);
		KT_EXPECT_EQ(got, c.want);
	}
	pkt echo = make_pkt(SHARED, PEER, 1, 8, 0, 3, 4), dgram = make_pkt(SHARED, PEER, 17, 0, 0, 6000, 53);
	KT_ASSERT_EQ(send(echo), 0);
	KT_ASSERT_EQ(send(dgram), 0);
	KT_EXPECT_TRUE(vn_get_icmp_pkt_rec(W.rtb, echo.b, echo.b + 20) != nullptr);
	KT_EXPECT_TRUE(vn_get_udp_pkt_rec(W.rtb, dgram.b, dgram.b + 20) != nullptr);
	KT_EXPECT_TRUE(vn_get_icmp_pkt_rec(W.rtb, dgram.b, dgram.b + 20) == nullptr);
	// a record type that is neither
	KT_EXPECT_EQ(vn_pkt_rec_op(W.rtb, VN_OP_DELETE, echo.b, nullptr, 0, nullptr, 7, false), EINVAL);
	KT_EXPECT_EQ(vn_pkt_rec_op(W.rtb, 2, echo.b, echo.b + 20, 8, nullptr, VN_REC_ICMP, false), EOPNOTSUPP);
	// an error whose quote was cut short is not read past what arrived
	pkt unreach = make_pkt(PEER, SHARED, 1, 3, 3, 0, 0, &dgram);
	KT_EXPECT_EQ(vn_in_match_pkt_rec(W.rtb, W.unit, unreach.len - 1, unreach.b), EOPNOTSUPP);
	KT_EXPECT_EQ(vn_in_match_pkt_rec(W.rtb, W.unit, unreach.len, unreach.b), 0);
	KT_EXPECT_TRUE(vn_get_udp_pkt_rec(W.rtb, dgram.b, dgram.b + 20) == nullptr);
	// a forward delete takes the request's own record
	KT_EXPECT_EQ(vn_pkt_rec_op(W.rtb, VN_OP_DELETE, echo.b, echo.b + 20, 8, nullptr, VN_REC_ICMP, false), 0);
	KT_EXPECT_EQ(vn_pkt_rec_count(), 0u);
	done();
}
