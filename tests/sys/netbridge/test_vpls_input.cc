// VPLS receive processing inside the kernel: the queue's limits and run
// budget, which IPv6 packets the intercept serves (MLD behind a
// hop-by-hop header of any length; no echo, no bare ICMPv6), host-path
// frames dropped, and the tag records a socket asked for.
#include "sys/net/if/if.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

constexpr uint16_t TID = 12;
struct ifl_t *port;

void make_world()
{
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-in", 0), 0);
	struct ifd_t *d = iftest::new_ifd("ge-0/2/0", 0);
	d->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	port = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, port, 0, 0), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(port, TID, &f), 0);
}

struct socket *vsock(int af, int proto)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_EXPECT_EQ(socreate(AF_VPLS, &so, SOCK_RAW, 0, td->td_ucred, td), 0);
	if (so == nullptr)
		return nullptr;
	int32_t v[3] = { af, proto, TID };
	const int names[3] = { 25, 26, 24 };
	for (int i = 0; i < 3; i++) {
		struct sockopt o = { SOPT_SET, 1000, names[i], &v[i], sizeof(v[i]), nullptr };
		KT_EXPECT_EQ(sosetopt(so, &o), 0);
	}
	return so;
}

int setopt(struct socket *so, int name, int32_t v)
{
	struct sockopt o = { SOPT_SET, 1000, name, &v, sizeof(v), nullptr };
	return sosetopt(so, &o);
}

// A frame of the port: link header of ethertype etype, then body.
struct mbuf *frame(uint16_t etype, const uint8_t *body, int len)
{
	uint8_t b[1600] = { 0x33, 0x33, 0, 0, 0, 0x16, 0x02, 0, 0, 0, 0, 0x31 };
	be16enc(b + 12, etype);
	memcpy(b + 14, body, len);
	struct mbuf *m = m_devget((char *)b, 14 + len, 0, 0, nullptr);
	m->m_pkthdr.rcvidx = port->ifl_index;
	return m;
}

// An IPv6 packet: hop-by-hop header of hbh bytes (0: none, next header
// `first`) followed by an ICMPv6 header of the type.
int ip6(uint8_t *b, int hbh, uint8_t first, uint8_t type)
{
	memset(b, 0, 40 + hbh + 8);
	b[0] = 0x60;
	be16enc(b + 4, (uint16_t)(hbh + 8));
	b[6] = hbh ? 0 : first;
	b[7] = 1;
	if (hbh) {
		b[40] = 58;
		b[41] = (uint8_t)(hbh / 8 - 1);
	}
	b[40 + hbh] = type;
	return 40 + hbh + 8;
}

// A UDP packet from 192.0.2.10 to 192.0.2.20, from the source port to port
// 3503, with its header checksum.
void udp4(uint8_t ip[28], uint16_t sport = 3503)
{
	const uint8_t p[28] = { 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 10, 192, 0, 2, 20,
		0, 0, 0x0d, 0xaf, 0, 8, 0, 0 };
	memcpy(ip, p, sizeof(p));
	be16enc(ip + 20, sport);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)ip[i] << 8 | ip[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	be16enc(ip + 10, (uint16_t)~sum);
}

int queued(struct socket *so)
{
	int n = 0;
	for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt)
		n++;
	return n;
}

void run_queue() { vpls_intr(nullptr); }

} // namespace

KTEST(VplsInput, Ipv6KeysOfTheInterceptAndHostPathFrames)
{
	mtx_lock(&Giant);
	make_world();
	struct socket *mld = vsock(28, 58), *udp = vsock(28, 17);
	KT_ASSERT_TRUE(mld != nullptr && udp != nullptr);
	uint8_t b[400];
	uint64_t bad = vpls_stat.c[vs_bad_proto];
	// MLDv2 reports behind 8- and 128-byte hop-by-hop headers: delivered
	vpls_recv_input(frame(0x86dd, b, ip6(b, 8, 0, 143)));
	vpls_recv_input(frame(0x86dd, b, ip6(b, 128, 0, 143)));
	// an echo request behind one, and a bare MLD query: not served
	vpls_recv_input(frame(0x86dd, b, ip6(b, 8, 0, 128)));
	vpls_recv_input(frame(0x86dd, b, ip6(b, 0, 58, 130)));
	// UDP straight after the header
	vpls_recv_input(frame(0x86dd, b, ip6(b, 0, 17, 0)));
	// a hop-by-hop header that says it runs past the packet
	int n = ip6(b, 8, 0, 143);
	b[41] = 40;
	vpls_recv_input(frame(0x86dd, b, n));
	// a host-path frame: dropped and logged
	vpls_recv_input(frame(0x8850, b, 40));
	run_queue();
	KT_EXPECT_EQ(queued(mld), 2);
	KT_EXPECT_EQ(queued(udp), 1);
	KT_EXPECT_TRUE(vpls_stat.c[vs_bad_proto] >= bad + 2);
	soclose(mld);
	soclose(udp);
	mtx_unlock(&Giant);
}

KTEST(VplsInput, QueueLimitsAndRunBudget)
{
	mtx_lock(&Giant);
	make_world();
	int32_t drops = vpls_intrq.q.ifq_drops;
	uint8_t b[60] = {};
	for (int i = 0; i < 201; i++)
		vpls_recv_input(frame(0x88b5, b, sizeof(b)));
	KT_EXPECT_EQ(vpls_intrq.q.ifq_pkts, 200u);
	KT_EXPECT_EQ(vpls_intrq.q.ifq_drops, drops + 1);
	run_queue();
	KT_EXPECT_EQ(vpls_intrq.q.ifq_pkts, 149u);
	KT_EXPECT_TRUE((netratelimit & (1u << NETISR_VPLS)) != 0);
	// a frame of a unit without a VPLS family never reaches the queue
	uint64_t noiff = vpls_stat.c[vs_no_iff];
	struct mbuf *m = frame(0x88b5, b, sizeof(b));
	m->m_pkthdr.rcvidx = 0x7ff1;
	vpls_recv_input(m);
	KT_EXPECT_EQ(vpls_stat.c[vs_no_iff], noiff + 1);
	KT_EXPECT_EQ(vpls_intrq.q.ifq_pkts, 149u);
	mtx_unlock(&Giant);
}

KTEST(VplsInput, TagRecordsASocketAskedFor)
{
	mtx_lock(&Giant);
	make_world();
	struct socket *only32 = vsock(2, 17), *both = vsock(2, 17);
	KT_ASSERT_TRUE(only32 != nullptr && both != nullptr);
	KT_EXPECT_EQ(setopt(only32, 32, 1), 0);
	KT_EXPECT_EQ(setopt(both, 31, 1), 0);
	KT_EXPECT_EQ(setopt(both, 32, 1), 0);
	KT_EXPECT_EQ(setopt(both, 29, 1), EINVAL);
	uint8_t ip[28];
	udp4(ip);
	struct mbuf *m = frame(0x0800, ip, sizeof(ip));
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VPLS_VAL97, 1, M_NOWAIT);
	*static_cast<uint8_t *>(m_tag_data(t)) = 0x5a;
	m_tag_prepend(m, t);
	t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VPLS_BD_INDEX, 2, M_NOWAIT);
	*static_cast<uint16_t *>(m_tag_data(t)) = 0x1234;
	m_tag_prepend(m, t);
	vpls_recv_input(m);
	run_queue();
	struct mbuf *c = only32->so_rcv.sb_mb;
	KT_ASSERT_TRUE(c != nullptr && c->m_type == MT_CONTROL);
	KT_EXPECT_EQ(c->m_len, 16);
	KT_EXPECT_EQ(le32dec(mtod(c, uint8_t *)), 13u);
	KT_EXPECT_EQ(le32dec(mtod(c, uint8_t *) + 8), 32u);
	KT_EXPECT_EQ(mtod(c, uint8_t *)[12], 0x5a);
	c = both->so_rcv.sb_mb;
	KT_ASSERT_TRUE(c != nullptr && c->m_type == MT_CONTROL);
	KT_EXPECT_EQ(c->m_len, 32);
	KT_EXPECT_EQ(le32dec(mtod(c, uint8_t *)), 14u);
	KT_EXPECT_EQ(le32dec(mtod(c, uint8_t *) + 8), 31u);
	KT_EXPECT_EQ(le16dec(mtod(c, uint8_t *) + 12), 0x1234);
	KT_EXPECT_EQ(le32dec(mtod(c, uint8_t *) + 24), 32u);
	soclose(only32);
	soclose(both);
	mtx_unlock(&Giant);
}

// An IPv4 packet behind one VLAN tag reaches the sockets whatever the
// tag's TPID (802.1Q, 0x9100 or 802.1ad); behind two 802.1ad tags too.
KTEST(VplsInput, TaggedFramesOfEveryTpidReachTheSockets)
{
	mtx_lock(&Giant);
	make_world();
	struct socket *so = vsock(2, 17);
	KT_ASSERT_NE(so, nullptr);
	uint8_t ip[28];
	udp4(ip);
	const uint16_t tpids[] = { 0x8100, 0x9100, 0x88a8 };
	for (uint16_t tpid : tpids) {
		uint8_t b[4 + sizeof(ip)];
		be16enc(b, 100);
		be16enc(b + 2, 0x0800);
		memcpy(b + 4, ip, sizeof(ip));
		uint64_t bad = vpls_stat.c[vs_l3_bad_hdr];
		int before = queued(so);
		vpls_recv_input(frame(tpid, b, sizeof(b)));
		run_queue();
		KT_EXPECT_EQ(queued(so), before + 1);
		KT_EXPECT_EQ(vpls_stat.c[vs_l3_bad_hdr], bad);
	}
	uint8_t q[8 + sizeof(ip)];
	be16enc(q, 100);
	be16enc(q + 2, 0x88a8);
	be16enc(q + 4, 200);
	be16enc(q + 6, 0x0800);
	memcpy(q + 8, ip, sizeof(ip));
	int before = queued(so);
	vpls_recv_input(frame(0x88a8, q, sizeof(q)));
	run_queue();
	KT_EXPECT_EQ(queued(so), before + 1);
	soclose(so);
	mtx_unlock(&Giant);
}

// A label-switched unit's frame belongs to the Ethernet bridging path when
// it carries the bridged tag or the product bridges such units; only
// then does the unit's input take it instead of counting a drop.
KTEST(VplsInput, ALabelSwitchedUnitsBridgedFramesAreEthernetInput)
{
	mtx_lock(&Giant);
	make_world();
	struct ifd_t *lsi = get_lsi_ifd();
	struct ifl_req lr = {};
	lr.unit = 20;
	lr.label = 420;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	KT_ASSERT_EQ(lsi->ifd_iflconfig(lsi, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *unit = la.result;
	uint32_t product = qzv_product_type;
	struct absorb_case {
		bool tag38;
		uint32_t product;
		bool absorbed;
	} cases[] = {
		{ false, 0, false },
		{ true, 0, true },
		{ false, 3, true },
		{ false, 20, true },
		{ false, 7, false },
	};
	uint8_t ip[28];
	udp4(ip, 0x3039);
	for (const absorb_case &c : cases) {
		qzv_product_type = c.product;
		struct mbuf *m = frame(0x0800, ip, sizeof(ip));
		m->m_pkthdr.rcvidx = unit->ifl_index;
		if (c.tag38)
			m_tag_prepend(m, m_tag_alloc(MTAG_ABI_COMPAT, 38, 0, M_WAITOK));
		KT_EXPECT_EQ(ether_vt_lsi_absorb_packet(unit, m), c.absorbed);
		uint64_t drops = lsi_idrops;
		(void)lsi_iflinput(lsi, m);
		KT_EXPECT_EQ(lsi_idrops - drops, c.absorbed ? 0u : 1u);
	}
	qzv_product_type = product;
	mtx_unlock(&Giant);
}

// A UDP packet to the OAM port on a label-switched unit with a VPLS family
// reaches the VPLS sockets; on one without, it does not.
KTEST(VplsInput, OamOnALabelSwitchedUnit)
{
	mtx_lock(&Giant);
	make_world();
	struct ifd_t *lsi = get_lsi_ifd();
	struct ifl_t *units[2];
	for (int i = 0; i < 2; i++) {
		struct ifl_req lr = {};
		lr.unit = (uint32_t)(10 + i);
		lr.label = (uint32_t)(400 + i);
		struct ifl_config_arg la = {};
		la.lreq = &lr;
		KT_ASSERT_EQ(lsi->ifd_iflconfig(lsi, nullptr, IFR_ADD, &la), 0);
		units[i] = la.result;
	}
	struct iff_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.rtbid = TID;
	struct iff_config_arg fa = { &r, units[0], nullptr, nullptr };
	KT_ASSERT_EQ(lsi->ifd_iffconfig(lsi, nullptr, IFR_ADD, &fa), 0);
	struct socket *so = vsock(2, 17);
	KT_ASSERT_TRUE(so != nullptr);
	uint8_t ip[28];
	udp4(ip, 0x3039);
	for (int i = 0; i < 2; i++) {
		struct mbuf *m = frame(0x0800, ip, sizeof(ip));
		m->m_pkthdr.rcvidx = units[i]->ifl_index;
		KT_EXPECT_EQ(lsi_iflinput(lsi, m), 0);
	}
	run_queue();
	KT_EXPECT_EQ(queued(so), 1);
	soclose(so);
	mtx_unlock(&Giant);
}

namespace {

struct cookie_call {
	int calls, kind;
	uint16_t bd;
	uint32_t arg;
	int fail;
	uint32_t len;
	struct mbuf *sent;
} cc;

int fake_cookie(uint16_t bd, struct ifl_t *, int kind, uint8_t *cookie, uint32_t *len, uint32_t arg)
{
	cc.calls++;
	cc.bd = bd;
	cc.kind = kind;
	cc.arg = arg;
	if (cc.fail)
		return EIO;
	for (uint32_t i = 0; i < cc.len && i < VPLS_MCAST_COOKIE_MAX; i++)
		cookie[i] = (uint8_t)(0xc0 + i);
	*len = cc.len;
	return 0;
}

int fake_output(void *m)
{
	m_freem(cc.sent);
	cc.sent = static_cast<struct mbuf *>(m);
	return 0;
}

// A flooded send's record: in from the port, flags, cookie argument.
int flood_send(struct socket *so, uint8_t flags, uint32_t bd, int lead)
{
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	uint8_t *r = mtod(c, uint8_t *);
	memset(r, 0, 40);
	le32enc(r, 40);
	le32enc(r + 8, 21);
	le32enc(r + 16, port->ifl_index);
	r[20] = flags;
	le32enc(r + 28, 0xfeed);
	le32enc(r + 32, bd);
	c->m_len = 40;
	uint8_t b[60] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_data += lead;
	memcpy(mtod(m, uint8_t *), b, sizeof(b));
	m->m_len = m->m_pkthdr.len = sizeof(b);
	return sosend(so, nullptr, nullptr, m, c, 0, curthread);
}

} // namespace

// A flooded send asks the platform for its cookie (the kind by the send
// flags, the record's argument) and carries it in front of the frame, in
// the frame's own leading space or a buffer of its own; a platform that
// fails or oversizes its cookie costs the frame, ENOBUFS.
KTEST(VplsSock, FloodedSendsCarryThePlatformsCookie)
{
	mtx_lock(&Giant);
	make_world();
	const struct vpls_rtb_aux *aux = vpls_rtb_aux_of(rt_table_get(AF_VPLS, TID));
	KT_ASSERT_TRUE(aux != nullptr && aux->rtb_vpls_default_bd != VPLS_BD_NONE);
	const struct vpls_hw_vectors_t saved = vpls_hw_vectors;
	struct vpls_hw_vectors_t hv = saved;
	hv.vhw_mcast_cookie = fake_cookie;
	hv.vhw_output = fake_output;
	vpls_hw_vectors_register(&hv);
	struct socket *so = vsock(2, 2);
	KT_ASSERT_TRUE(so != nullptr);
	struct {
		uint8_t flags;
		int lead, fail;
		uint32_t len;
		int want, kind;
	} cases[] = {
		{ 0x1, 32, 0, 8, 0, 1 },                    // fits in front of the frame
		{ 0x2, 0, 0, 20, 0, 2 },                    // a buffer of its own
		{ 0x1, 0, 0, 0, 0, 1 },                     // no cookie
		{ 0x1, 0, 1, 8, ENOBUFS, 1 },
		{ 0x1, 0, 0, VPLS_MCAST_COOKIE_MAX + 1, ENOBUFS, 1 },
	};
	for (const auto &t : cases) {
		m_freem(cc.sent);
		cc = { 0, 0, 0, 0, t.fail, t.len, nullptr };
		KT_EXPECT_EQ(flood_send(so, t.flags, 0, t.lead), t.want);
		KT_EXPECT_EQ(cc.calls, 1);
		KT_EXPECT_EQ(cc.kind, t.kind);
		KT_EXPECT_EQ(cc.bd, aux->rtb_vpls_default_bd);
		KT_EXPECT_EQ(cc.arg, 0xfeedu);
		if (t.want != 0) {
			KT_EXPECT_TRUE(cc.sent == nullptr);
			continue;
		}
		struct mbuf *m = cc.sent;
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->m_pkthdr.len, (int)(60 + t.len));
		uint8_t got[80];
		m_copydata(m, 0, (int)t.len + 1, (caddr_t)got);
		for (uint32_t i = 0; i < t.len; i++)
			KT_EXPECT_EQ(got[i], (uint8_t)(0xc0 + i));
		KT_EXPECT_EQ(got[t.len], 0xff);
		KT_EXPECT_EQ(m->m_flags & 0x480, 0x480u);
		struct m_tag *ttp = m_tag_find(m, PACKET_TAG_VPLS_TTP, nullptr);
		KT_ASSERT_TRUE(ttp != nullptr);
		KT_EXPECT_EQ(*static_cast<uint32_t *>(m_tag_data(ttp)), 35u);
	}
	// a bridge domain that is not there is asked no cookie
	cc.calls = 0;
	KT_EXPECT_EQ(flood_send(so, 0x1, 0x1234, 0), ENETDOWN);
	KT_EXPECT_EQ(cc.calls, 0);
	m_freem(cc.sent);
	cc.sent = nullptr;
	vpls_hw_vectors_register(&saved);
	soclose(so);
	mtx_unlock(&Giant);
}
