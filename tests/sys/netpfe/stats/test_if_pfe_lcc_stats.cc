// The line-card chassis relays of a daemon's statistics request: the
// request as the daemon wrote it, to the line-card chassis' routing engines
// only, stamped with the waiting request's id and the relay flags (a clear
// turned into a get where the relay says so), and the request then waits
// for each one's close message. Without such an engine nothing is sent.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"

using namespace pfecap;

namespace {

constexpr uint16_t SUBTYPES[] = { 136, 137, 228, 203, 144, 143 };

// A line-card chassis' routing engine at `index`, taking every relay.
struct pfe_peer_t *lcc_re(uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_LCC_RE, index, 0x300 + index, 1, 0, 0, 0);
	p->pfe_type = PFE_PEER_TYPE_LCC_RE;
	p->pfe_index = index;
	p->pfe_class = PFE_PEER_CLASS_RE;
	p->pfe_xmit = cap_xmit;
	for (uint16_t st : SUBTYPES)
		p->pfe_rcv.pfe_rcv_modes_ifm[st] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

// The request a daemon wrote: n bytes counting up from the header on,
// of the given type and operation.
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

// A relay called inside a routing-socket request for m.
template <typename F>
int in_request(struct mbuf *m, F call)
{
	routecb_t cb;
	bzero(&cb, sizeof(cb));
	cb.rtcb_request = m;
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

struct objects {
	struct ifd_t ifd;
	struct ifl_t ifl;
	struct iff_t iff;
	objects()
	{
		bzero(this, sizeof(*this));
		strlcpy(ifd.ifd_name, "ge-0/0/3", sizeof(ifd.ifd_name));
		ifd.ifd_index = 33;
		ifd.ifd_devflags = 1;     // present
		ifl.ifl_dev = &ifd;
		ifl.ifl_index = 77;
		iff.iff_ifl = &ifl;
		iff.iff_af = 50;
	}
};

} // namespace

KTEST(IfPfeLccStats, EachRelayStampsTheRequestForTheLineCardEngines)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *fpc = capture_peer(0, { 136, 137, 228, 203, 144, 143 });
	struct pfe_peer_t *re = lcc_re(1);
	objects o;
	struct relay {
		int (*call)(objects &, struct pfestat_req *);
		uint8_t type, op;
		uint32_t len;
		uint16_t subtype;
		uint32_t id_at, flags_at;
		bool flags32;
		uint8_t op_sent;
	} cases[] = {
		{ [](objects &x, struct pfestat_req *r) { return if_msg_ifd_lcc_stats(&x.ifd, r); }, RTS_TYPE_IFDS, RTM_CLEAR,
		    RTS_IFDSM_HDRLEN, 136, RTS_IFDSM_RELAY_ID, RTS_IFDSM_RELAY_FLAGS, false, RTM_GET },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_ifd_lcc_stats(&x.ifd, r); }, RTS_TYPE_IFDALM, RTM_CLEAR,
		    RTS_IFDALM_HDRLEN, 203, RTS_IFDALM_RELAY_ID, RTS_IFDALM_RELAY_FLAGS, false, RTM_CLEAR },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_ifdalarm_lcc_stats(&x.ifd, r); }, RTS_TYPE_IFDALM,
		    RTM_GET, RTS_IFDALM_HDRLEN, 203, RTS_IFDALM_RELAY_ID, RTS_IFDALM_RELAY_FLAGS, false, RTM_GET },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_ifl_lcc_stats(&x.ifl, r); }, RTS_TYPE_IFLS, RTM_CLEAR,
		    RTS_IFLSM_HDRLEN, 137, RTS_IFLSM_RELAY_ID, RTS_IFLSM_RELAY_FLAGS, false, RTM_GET },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_iff_lcc_stats(&x.iff, r); }, RTS_TYPE_IFFS, RTM_CLEAR,
		    RTS_IFFSM_HDRLEN, 228, RTS_IFFSM_RELAY_ID, RTS_IFFSM_RELAY_FLAGS, false, RTM_GET },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_macstats_lcc_stats(&x.ifd, r); }, RTS_TYPE_MACSM, RTM_CLEAR,
		    RTS_MACSM_RELAY_FLAGS + 2, 144, RTS_MACSM_RELAY_ID, RTS_MACSM_RELAY_FLAGS, false, RTM_CLEAR },
		{ [](objects &x, struct pfestat_req *r) { return if_msg_macdb_lcc_stats(&x.ifd, r); }, RTS_TYPE_MACDB,
		    RTM_CLEAR, RTS_MACDB_HDRLEN, 143, RTS_MACDB_RELAY_ID, RTS_MACDB_RELAY_FLAGS, true, RTM_CLEAR },
	};
	for (const relay &c : cases) {
		cap.n = 0;
		struct pfestat_req *req = new_req();
		KT_ASSERT_TRUE(req != nullptr);
		struct mbuf *m = request(c.type, c.op, c.len);
		uint8_t want[512];
		m_copydata(m, 0, (int)c.len, want);
		KT_EXPECT_EQ(in_request(m, [&] { return c.call(o, req); }), 0);
		m_freem(m);
		// The line-card engine alone is sent it, and owes its close.
		KT_ASSERT_EQ(cap.n, 1);
		KT_EXPECT_EQ(cap.m[0].slot, peer_index(re));
		KT_EXPECT_EQ(cap.m[0].type, IPC_MSG_TYPE_IFM);
		KT_EXPECT_EQ(cap.m[0].subtype, c.subtype);
		// The routing engine's messages may carry the peer layer's own
		// head: the request is the message's tail.
		KT_ASSERT_TRUE(cap.m[0].length >= c.len);
		const uint8_t *got = cap.m[0].body + (cap.m[0].length - c.len);
		le16enc(want + c.id_at, req->id);
		if (c.flags32)
			le32enc(want + c.flags_at, 3);
		else
			le16enc(want + c.flags_at, 3);
		want[RTS_HDR_OP] = c.op_sent;
		if (c.subtype == 143)
			be32enc(want + RTS_MACDB_IFL_INDEX, le32dec(want + RTS_MACDB_IFL_INDEX));
		KT_EXPECT_EQ(memcmp(got, want, c.len), 0);
		KT_EXPECT_TRUE(pfestat_req_owes(req, 20, 7, 0, (uint32_t)peer_index(re)));
		KT_EXPECT_FALSE(pfestat_req_owes(req, 20, 7, 0, (uint32_t)peer_index(fpc)));
		pfestat_req_destroy(req);
	}
	mtx_unlock(&Giant);
}

KTEST(IfPfeLccStats, NoLineCardEngineAnAbsentDeviceOrAShortRequestSendNothing)
{
	mtx_lock(&Giant);
	// Forwarding engines that take the subtypes are not relays.
	capture_peer(0, { 136, 137, 228, 203, 144, 143 });
	objects o;
	struct pfestat_req *req = new_req();
	struct mbuf *m = request(RTS_TYPE_IFFS, RTM_GET, RTS_IFFSM_HDRLEN);
	KT_EXPECT_EQ(in_request(m, [&] { return if_msg_iff_lcc_stats(&o.iff, req); }), 0);
	KT_EXPECT_EQ(in_request(m, [&] { return if_msg_ifd_lcc_stats(&o.ifd, req); }), 0);
	// Nor does a caller outside a routing-socket request need one then.
	KT_EXPECT_EQ(if_msg_iff_lcc_stats(&o.iff, req), 0);
	KT_EXPECT_EQ(if_msg_ifd_lcc_stats(&o.ifd, req), 0);
	KT_EXPECT_EQ(cap.n, 0);
	// With one, an absent device is not relayed, and a request too short
	// to carry the stamps is refused.
	struct pfe_peer_t *re = lcc_re(1);
	const int assumed = if_pfe_assume_present;
	if_pfe_assume_present = 0;
	o.ifd.ifd_devflags = 0;
	KT_EXPECT_EQ(in_request(m, [&] { return if_msg_ifl_lcc_stats(&o.ifl, req); }), 0);
	KT_EXPECT_EQ(cap.n, 0);
	o.ifd.ifd_devflags = 1;
	if_pfe_assume_present = assumed;
	struct mbuf *shortm = request(RTS_TYPE_IFLS, RTM_GET, RTS_IFLSM_RELAY_FLAGS + 1);
	KT_EXPECT_EQ(in_request(shortm, [&] { return if_msg_ifl_lcc_stats(&o.ifl, req); }), EINVAL);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_FALSE(pfestat_req_owes(req, 20, 7, 0, (uint32_t)peer_index(re)));
	// A request that came in several buffers goes whole.
	struct mbuf *chain = request(RTS_TYPE_IFFS, RTM_GET, 20);
	struct mbuf *tail = request(RTS_TYPE_IFFS, RTM_GET, RTS_IFFSM_HDRLEN);
	m_adj(tail, 20);
	chain->m_next = tail;
	chain->m_pkthdr.len = (int)RTS_IFFSM_HDRLEN;
	tail->m_flags &= ~M_PKTHDR;
	KT_EXPECT_EQ(in_request(chain, [&] { return if_msg_iff_lcc_stats(&o.iff, req); }), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_ASSERT_TRUE(cap.m[0].length >= RTS_IFFSM_HDRLEN);
	const uint8_t *got = cap.m[0].body + (cap.m[0].length - RTS_IFFSM_HDRLEN);
	KT_EXPECT_EQ(got[30], 31);
	KT_EXPECT_EQ(le16dec(got + RTS_IFFSM_RELAY_ID), req->id);
	m_freem(chain);
	m_freem(shortm);
	m_freem(m);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}

namespace {

// A family 50 on a unit of a device of its own, in a routing-socket request
// for its statistics.
struct iff_t *vpls_family(const char *port)
{
	struct ifd_t *d = iftest::new_ifd(port);
	if (ifd_attach(d) != 0)
		return nullptr;
	struct ifl_t *l = iftest::new_ifl(0);
	if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
		return nullptr;
	struct iff_t *f = iftest::new_iff(50);
	return iff_attach(l, f) == 0 ? f : nullptr;
}

} // namespace

// A VPLS family's read: a read in flight is joined (nothing more is asked
// of the engines) and its sums answer; a get carries the family's
// auxiliary counters as a 16-byte extension, a read of another kind gathers
// and waits but adds nothing.
KTEST(VplsPfeStats, AReadJoinsTheOneInFlightAndAGetCarriesTheExtension)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	capture_peer(0, { IF_MSG_IFF_VPLS_STATS });
	struct iff_t *iff = vpls_family("ge-0/0/6");
	KT_ASSERT_TRUE(iff != nullptr);
	struct mbuf *m = request(RTS_TYPE_IFFS, RTM_GET, RTS_IFFSM_HDRLEN);
	struct pfestat_req *req = nullptr;
	KT_ASSERT_EQ(iff_pfestat_req_alloc(&req, sizeof(struct iff_stats_req), iff), 0);
	reinterpret_cast<struct iff_stats_req *>(req)->acc.c[2] = 4242;
	iff->iff_pfestat_pending = req;
	struct iff_allstats out = {};
	KT_EXPECT_EQ(in_request(m, [&] { return vpls_get_iff_pfe_stats(iff, RTM_GET, &out); }), 0);
	KT_EXPECT_EQ(cap.n, 0);
	struct if_iff_counters c;
	memcpy(&c, out.counters, sizeof(c));
	KT_EXPECT_EQ(c.c[2], 4242u);
	// The last waiter released it.
	KT_EXPECT_TRUE(iff->iff_pfestat_pending == nullptr);
	KT_ASSERT_EQ(out.var_len, sizeof(struct vpls_iff_stats_ext));
	struct vpls_iff_stats_ext ext;
	memcpy(&ext, out.var, sizeof(ext));
	KT_EXPECT_EQ(ext.type, 0);
	KT_EXPECT_EQ(ext.len, 16);
	// No aux record: the three words are zero.
	KT_EXPECT_TRUE(ext.aux[0] == 0 && ext.aux[1] == 0 && ext.aux[2] == 0);

	// A read of its own asks the engine, and one of kind 1 adds nothing.
	struct iff_allstats none = {};
	cap.n = 0;
	const int life = pfestat_timo_lifetime;
	pfestat_timo_lifetime = 1;
	KT_EXPECT_EQ(in_request(m, [&] { return vpls_get_iff_pfe_stats(iff, 1, &none); }), 0);
	pfestat_timo_lifetime = life;
	KT_EXPECT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, IF_MSG_IFF_VPLS_STATS);
	KT_EXPECT_TRUE(none.var == nullptr && none.var_len == 0);
	uint8_t zero[sizeof(none.counters)] = {};
	KT_EXPECT_EQ(memcmp(none.counters, zero, sizeof(zero)), 0);
	m_freem(m);
	mtx_unlock(&Giant);
}
