// RDP connections and TNP sockets in one booted kernel: a peer played by
// the test through a captured Ethernet device (segments fed in, replies
// read from the capture), and sockets driven through the system calls,
// over the local loop for connections between two of our own sockets.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/net/if/if_var.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

using namespace tnptest;

constexpr uint32_t SELF = 4, PEER = 5;
constexpr uint16_t PORT = 0x03fe;   // beside the kernel's peer listener (0x03fc)
constexpr int SOL_RDP = 3;   // any level but the socket level reaches RDP

// User memory for the calls' buffers.
uvaddr_t ubase, unext;
uvaddr_t ualloc(size_t n)
{
	if (ubase == 0) {
		if (hosted_user_alloc(256 * 1024, &ubase) != 0)
			panic("ualloc");
		unext = ubase;
	}
	uvaddr_t a = unext;
	unext += (uvaddr_t)((n + 7) & ~(size_t)7);
	return a;
}
uvaddr_t uput(const void *p, size_t n)
{
	uvaddr_t a = ualloc(n);
	if (copyout(p, a, n) != 0)
		panic("uput");
	return a;
}

int rv0;
// One call through the real entry; its first return word in rv0.
template <typename... A>
int sys(int code, A... args)
{
	register_t r = 0;
	int error = kt_sc(code, {(register_t)args...}, &r);
	rv0 = (int)r;
	return error;
}

uvaddr_t tnp_addr(uint32_t addr, uint16_t port)
{
	uint8_t a[8] = { 8, AF_TNP, (uint8_t)(port >> 8), (uint8_t)port };
	memcpy(a + 4, &addr, 4);
	return uput(a, 8);
}

int usock(int type, int proto)
{
	if (sys(SYS_socket, (uint32_t)AF_TNP, (uint32_t)type, (uint32_t)proto) != 0)
		return -1;
	return rv0;
}

int setopt(int s, int level, int name, int v)
{
	return sys(SYS_setsockopt, (uint32_t)s, (uint32_t)level, (uint32_t)name, uput(&v, 4), 4);
}

int getopt(int s, int level, int name, int *v)
{
	uvaddr_t val = ualloc(4), len = uput("\4\0\0\0", 4);
	int error = sys(SYS_getsockopt, (uint32_t)s, (uint32_t)level, (uint32_t)name, val, len);
	copyin(val, v, 4);
	return error;
}

// The local port of a socket, from getsockname.
uint16_t local_port(int s)
{
	uvaddr_t a = ualloc(16), len = uput("\20\0\0\0", 4);
	if (sys(SYS_getsockname, (uint32_t)s, a, len) != 0)
		return 0;
	uint8_t b[8];
	copyin(a, b, 8);
	return be16dec(b + 2);
}

int listener(uint16_t port)
{
	int l = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	if (l < 0 || sys(SYS_bind, (uint32_t)l, tnp_addr(0, port), 8) != 0 || sys(SYS_listen, (uint32_t)l, 5) != 0)
		return -1;
	return l;
}

// An RDP segment from the peer (TNP version 2), checksummed unless bad_sum
// is asked for, in which case the stored sum is off by one.
struct segspec {
	uint8_t flags;
	uint16_t sport, dport;
	uint32_t seq, ack;
	int dlen;
	uint16_t maxout;
	bool bad_sum;
	int len_field = -1;    // data-length field when it should lie
	uint32_t src = PEER;
	uint32_t dst = SELF;
};

struct mbuf *segment(const segspec &s)
{
	int rl = (s.flags & RDP_SYN) ? RDP_SYN_HDR_LEN : RDP_HDR_LEN;
	uint8_t buf[TNP_HDR_LONG + RDP_SYN_HDR_LEN + 256] = {};
	uint8_t *t = buf, *h = buf + TNP_HDR_LONG;
	int plen = rl + s.dlen;
	t[0] = 2 << 4 | TNP_PROTO_RDP;
	be16enc(t + TNP_OFF_LEN, (uint16_t)plen);
	be32enc(t + TNP_OFF_LDST, s.dst);
	be32enc(t + TNP_OFF_LSRC, s.src);
	h[0] = (uint8_t)(s.flags | RDP_VERSION);
	h[1] = (uint8_t)(rl / 2);
	be16enc(h + RDP_OFF_SPORT, s.sport);
	be16enc(h + RDP_OFF_DPORT, s.dport);
	be16enc(h + RDP_OFF_DLEN, (uint16_t)(s.len_field >= 0 ? s.len_field : s.dlen));
	be32enc(h + RDP_OFF_SEQ, s.seq);
	be32enc(h + RDP_OFF_ACK, s.ack);
	if (s.flags & RDP_SYN) {
		be16enc(h + RDP_OFF_MAXOUT, s.maxout);
		be16enc(h + RDP_OFF_MSS, 1500);
		be16enc(h + RDP_OFF_OPTS, 3);
	}
	for (int i = 0; i < s.dlen; i++)
		h[rl + i] = (uint8_t)('a' + i % 26);
	struct mbuf *m = m_devget((char *)buf, TNP_HDR_LONG + plen, 0, 0, nullptr);
	tnp_setsum(TNP_PROTO_RDP, &m, plen);
	if (s.bad_sum) {
		uint8_t *f = mtod(m, uint8_t *) + TNP_HDR_LONG + RDP_OFF_SUM;
		be16enc(f, (uint16_t)(be16dec(f) + 1));
	}
	return m;
}

void feed(node &n, const segspec &s) { tnp_receive(n.frame(segment(s))); }

// The RDP header of captured frame i.
const uint8_t *cap_rdp(int i) { return cap.f[i] + ETHER_HDR_LEN + TNP_HDR_LONG; }

// A peer's connection to our listener on PORT, brought to Open by hand.
struct peer_conn {
	node n{SELF, PEER};
	int l = -1, a = -1;
	uint32_t our_iss = 0, peer_seq = 5000;
	uint16_t peer_port = 2000;

	bool open()
	{
		if (n.setup_error != 0 || (l = listener(PORT)) < 0)
			return false;
		feed(n, {RDP_SYN, peer_port, PORT, peer_seq, 0, 0, 16, false});
		if (cap.n != 1 || cap_rdp(0)[0] != (RDP_SYN | RDP_ACK | RDP_VERSION))
			return false;
		our_iss = be32dec(cap_rdp(0) + RDP_OFF_SEQ);
		feed(n, {RDP_ACK, peer_port, PORT, peer_seq + 1, our_iss, 0, 0, false});
		if (sys(SYS_accept, (uint32_t)l, 0, 0) != 0)
			return false;
		a = rv0;
		cap.n = 0;
		return true;
	}
	void data(uint32_t seq, int len) { feed(n, {RDP_ACK, peer_port, PORT, seq, our_iss, len, 0, false}); }
	// k records of ours sent at once, each captured as a segment.
	bool send_records(int k)
	{
		for (int i = 0; i < k; i++)
			if (sys(SYS_sendto, (uint32_t)a, uput("rec", 3), 3, 0, 0, 0) != 0)
				return false;
		return cap.n == k;
	}
};

} // namespace

KTEST(Rdp, SynToClosedPortIsReset)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	feed(n, {RDP_SYN, 1111, 77, 1000, 0, 0, 16, false});
	KT_ASSERT_EQ(cap.n, 1);
	const uint8_t *h = cap_rdp(0);
	KT_EXPECT_EQ(h[0], 0x52);
	KT_EXPECT_EQ(h[1], 10);
	KT_EXPECT_EQ(be16dec(h + RDP_OFF_SPORT), 77);
	KT_EXPECT_EQ(be16dec(h + RDP_OFF_DPORT), 1111);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_SEQ), 0u);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_ACK), 1001u);
	KT_EXPECT_EQ(be32dec(cap.f[0] + ETHER_HDR_LEN + TNP_OFF_LDST), PEER);
	KT_EXPECT_EQ(rdpstat[RDPS_NOCONN], 1u);
	// A reset to a closed port is not answered.
	feed(n, {RDP_RST, 1111, 77, 1000, 0, 0, 0, false});
	KT_EXPECT_EQ(cap.n, 1);
	KT_EXPECT_EQ(rdpstat[RDPS_NOCONN], 2u);
	// A SYN sent to all is answered from our own address.
	segspec all = {RDP_SYN, 1111, 77, 1000, 0, 0, 16, false};
	all.dst = TNP_BROADCAST;
	feed(n, all);
	KT_ASSERT_EQ(cap.n, 2);
	KT_EXPECT_EQ(be32dec(cap.f[1] + ETHER_HDR_LEN + TNP_OFF_LSRC), SELF);
}

KTEST(Rdp, PassiveOpenDeliversInOrderAndAcknowledges)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	KT_EXPECT_EQ(rdpstat[RDPS_CONNECTS], 1u);
	p.data(p.peer_seq + 1, 5);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap_rdp(0)[0], RDP_ACK | RDP_VERSION);
	KT_EXPECT_EQ(be32dec(cap_rdp(0) + RDP_OFF_ACK), p.peer_seq + 1);
	uvaddr_t buf = ualloc(64);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, 0, 0, 0), 0);
	KT_EXPECT_EQ(rv0, 5);
	char got[6] = {};
	copyin(buf, got, 5);
	KT_EXPECT_EQ(strcmp(got, "abcde"), 0);
	// What we send carries the next sequence number and needs the peer's acknowledgement.
	uvaddr_t rec = uput("record", 6);
	KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)p.a, rec, 6, 0, 0, 0), 0);
	KT_ASSERT_EQ(cap.n, 2);
	const uint8_t *h = cap_rdp(1);
	KT_EXPECT_EQ(h[0], RDP_ACK | RDP_VERSION);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_SEQ), p.our_iss + 1);
	KT_EXPECT_EQ(be16dec(h + RDP_OFF_DLEN), 6);
	KT_EXPECT_EQ(memcmp(h + RDP_HDR_LEN, "record", 6), 0);
	struct socket *so = nullptr;
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next)
		if (tp->tcb_remote.stnp_port == htobe16_k(p.peer_port))
			so = tp->tcb_socket;
	KT_ASSERT_TRUE(so != nullptr);
	KT_EXPECT_TRUE(so->so_snd.sb_mb != nullptr);
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 2, p.our_iss + 1, 0, 0, false});
	KT_EXPECT_TRUE(so->so_snd.sb_mb == nullptr);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVACK], 1u);
}

KTEST(Rdp, BadSegmentsAreDroppedAndCounted)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	uint32_t next = p.peer_seq + 1;
	struct {
		const char *what;
		segspec s;
		int counter;
		bool acked;
	} cases[] = {
		{ "bad checksum", {RDP_ACK, p.peer_port, PORT, next, p.our_iss, 8, 0, true}, RDPS_RCVBADSUM, false },
		{ "far ahead of the window", {RDP_ACK, p.peer_port, PORT, next + 100, p.our_iss, 8, 0, false},
		    RDPS_RCVNOTACCEPT, true },
		{ "already delivered", {RDP_ACK, p.peer_port, PORT, p.peer_seq, p.our_iss, 8, 0, false},
		    RDPS_RCVNOTACCEPT, true },
		{ "data length beyond the segment", {RDP_ACK, p.peer_port, PORT, next, p.our_iss, 8, 0, false, 200},
		    RDPS_RCVNOTACCEPT, false },
		{ "unknown connection", {RDP_ACK, 3333, PORT, next, p.our_iss, 8, 0, false}, RDPS_NOCONN, true },
	};
	for (auto &c : cases) {
		uint64_t before = rdpstat[c.counter];
		int caps = cap.n;
		feed(p.n, c.s);
		bool ok = rdpstat[c.counter] == before + 1 && cap.n == caps + (c.acked ? 1 : 0);
		if (!ok)
			printf("case failed: %s\n", c.what);
		KT_EXPECT_TRUE(ok);
	}
	// Nothing reached the reader and the connection still takes the next segment.
	uvaddr_t buf = ualloc(64);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), EAGAIN);
	p.data(next, 3);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, 0, 0, 0), 0);
	KT_EXPECT_EQ(rv0, 3);
	// A SYN on an open connection resets it.
	int caps = cap.n;
	feed(p.n, {RDP_SYN, p.peer_port, PORT, next + 1, p.our_iss, 0, 16, false});
	KT_ASSERT_EQ(cap.n, caps + 1);
	KT_EXPECT_EQ(cap_rdp(caps)[0], RDP_RST | RDP_VERSION);
	KT_EXPECT_EQ(sys(SYS_sendto, (uint32_t)p.a, uput("x", 1), 1, 0, 0, 0), EPIPE);
}

KTEST(Rdp, SegmentsFromNoAddressLeaveTheListenerListening)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int l = listener(PORT);
	KT_ASSERT_TRUE(l >= 0);
	segspec syn = {RDP_SYN, 0, PORT, 77, 0, 0, 16, false};
	syn.src = 0;
	feed(n, syn);
	segspec ack = {RDP_ACK, 0, PORT, 78, 0, 0, 0, false};
	ack.src = 0;
	feed(n, ack);
	struct tcb *lt = nullptr;
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next)
		if (tp->tcb_socket->so_options & SO_ACCEPTCONN)
			lt = tp;
	KT_ASSERT_TRUE(lt != nullptr);
	KT_EXPECT_EQ(lt->tcb_conn->rdp_conn_state, RDPS_LISTEN);
	// A SYN without its option words is not taken either.
	segspec shortsyn = {RDP_SYN, 2000, PORT, 90, 0, 0, 16, false};
	struct mbuf *m = segment(shortsyn);
	m_adj(m, -4);
	uint8_t *t = mtod(m, uint8_t *);
	be16enc(t + TNP_OFF_LEN, RDP_HDR_LEN);
	be16enc(t + TNP_HDR_LONG + RDP_OFF_SUM, 0);   // sent without a checksum
	uint64_t before = rdpstat[RDPS_RCVNOTACCEPT];
	tnp_receive(n.frame(m));
	KT_EXPECT_EQ(rdpstat[RDPS_RCVNOTACCEPT], before + 1);
	KT_EXPECT_EQ(cap.n, 0);
}

KTEST(Rdp, ActiveOpenToSilentNodeIsRefusedAfterTwelveSyns)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int s = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_ASSERT_TRUE(s >= 0);
	int start = ticks;
	KT_EXPECT_EQ(sys(SYS_connect, (uint32_t)s, tnp_addr(PEER, PORT), 8), ECONNREFUSED);
	int syns = 0;
	for (int i = 0; i < cap.n; i++)
		if (cap_rdp(i)[0] == (RDP_SYN | RDP_VERSION))
			syns++;
	KT_EXPECT_EQ(syns, 12);
	int ms = (ticks - start) * 1000 / hz;
	KT_EXPECT_GE(ms, 4400);
	KT_EXPECT_LE(ms, 5200);
}

KTEST(Rdp, LoopConnectionCarriesRecordsInOrder)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int l = listener(PORT);
	KT_ASSERT_TRUE(l >= 0);
	int c = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_ASSERT_EQ(sys(SYS_connect, (uint32_t)c, tnp_addr(SELF, PORT), 8), 0);
	KT_ASSERT_EQ(sys(SYS_accept, (uint32_t)l, 0, 0), 0);
	int a = rv0;
	uvaddr_t buf = ualloc(256);
	for (uint32_t i = 0; i < 201; i++) {
		uint32_t rec[4] = { i, ~i, i * 7, 0xabcd };
		KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)c, uput(rec, sizeof(rec)), sizeof(rec), 0, 0, 0), 0);
		if (i % 3 == 2) {
			// Records keep their boundaries and their order.
			for (uint32_t k = i - 2; k <= i; k++) {
				KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)a, buf, 256, 0, 0, 0), 0);
				KT_ASSERT_EQ(rv0, 16);
				uint32_t got[4];
				copyin(buf, got, 16);
				KT_ASSERT_EQ(got[0], k);
				KT_ASSERT_EQ(got[1], ~k);
			}
		}
	}
	// And back the other way.
	KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)a, uput("pong", 4), 4, 0, 0, 0), 0);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)c, buf, 256, 0, 0, 0), 0);
	KT_EXPECT_EQ(rv0, 4);
	// A zero-length record is discarded.
	KT_EXPECT_EQ(sys(SYS_sendto, (uint32_t)c, buf, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(local_port(l), PORT);
	// Closing one end resets the other.
	KT_ASSERT_EQ(sys(SYS_close, (uint32_t)c), 0);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)a, buf, 256, 0, 0, 0), 0);
	KT_EXPECT_EQ(rv0, 0);
}

KTEST(Rdp, OptionsAreCheckedAndInherited)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int s = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_ASSERT_TRUE(s >= 0);
	struct {
		int name, value, error;
	} sets[] = {
		{ RDP_OPT_KEEPALIVE_INTERVAL, 250, EINVAL },
		{ RDP_OPT_KEEPALIVE_INTERVAL, 0, EINVAL },
		{ RDP_OPT_KEEPALIVE_INTERVAL, 1000, 0 },
		{ RDP_OPT_KEEPALIVE_TIMEOUT, 3000, 0 },
		{ RDP_OPT_RCV_WINDOW, 65536, EINVAL },
		{ RDP_OPT_RCV_WINDOW, 32, 0 },
		{ 9, 1, ENOPROTOOPT },
	};
	for (auto &c : sets)
		KT_EXPECT_EQ(setopt(s, SOL_RDP, c.name, c.value), c.error);
	int v = 0;
	KT_EXPECT_EQ(getopt(s, SOL_RDP, RDP_OPT_KEEPALIVE_TIMEOUT, &v), 0);
	KT_EXPECT_EQ(v, 3000);
	KT_EXPECT_TRUE(rdp_fastlist == nullptr);
	KT_EXPECT_EQ(setopt(s, SOL_RDP, RDP_OPT_KEEPALIVE_INTERVAL, 900), 0);
	KT_EXPECT_TRUE(rdp_fastlist != nullptr);
	KT_EXPECT_EQ(setopt(s, SOL_RDP, RDP_OPT_KEEPALIVE_INTERVAL, 1000), 0);
	KT_EXPECT_TRUE(rdp_fastlist == nullptr);
	// Connect announces the configured window; options are refused once Open.
	KT_ASSERT_EQ(sys(SYS_connect, (uint32_t)s, tnp_addr(SELF, PORT + 1), 8), ECONNREFUSED);
	KT_ASSERT_TRUE(cap.n == 0);
	int l = listener(PORT);
	KT_ASSERT_TRUE(l >= 0);
	KT_ASSERT_EQ(setopt(l, SOL_RDP, RDP_OPT_KEEPALIVE_INTERVAL, 800), 0);
	int c = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_ASSERT_EQ(setopt(c, SOL_RDP, RDP_OPT_RCV_WINDOW, 32), 0);
	KT_ASSERT_EQ(sys(SYS_connect, (uint32_t)c, tnp_addr(SELF, PORT), 8), 0);
	KT_ASSERT_EQ(sys(SYS_accept, (uint32_t)l, 0, 0), 0);
	int a = rv0;
	KT_EXPECT_EQ(getopt(a, SOL_RDP, RDP_OPT_KEEPALIVE_INTERVAL, &v), 0);
	KT_EXPECT_EQ(v, 800);
	KT_EXPECT_EQ(setopt(a, SOL_RDP, RDP_OPT_KEEPALIVE_INTERVAL, 1000), EOPNOTSUPP);
	KT_EXPECT_EQ(getopt(c, SOL_SOCKET, SO_RCVBUF, &v), 0);
	KT_EXPECT_EQ(v, 131072);
}

KTEST(Tnp, DatagramSocketsBindAndReceive)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int r = usock(SOCK_DGRAM, TNP_PROTO_UDP);
	int s = usock(SOCK_DGRAM, TNP_PROTO_UDP);
	KT_ASSERT_TRUE(r >= 0 && s >= 0);
	KT_ASSERT_EQ(sys(SYS_bind, (uint32_t)r, tnp_addr(SELF, 700), 8), 0);
	// The port is taken for another datagram socket, and a foreign address is refused.
	KT_EXPECT_EQ(sys(SYS_bind, (uint32_t)s, tnp_addr(SELF, 700), 8), EADDRNOTAVAIL);
	KT_EXPECT_EQ(sys(SYS_bind, (uint32_t)s, tnp_addr(0x1234, 701), 8), EADDRNOTAVAIL);
	// Port 0 gives ephemeral ports in order.
	KT_ASSERT_EQ(sys(SYS_bind, (uint32_t)s, tnp_addr(SELF, 0), 8), 0);
	uint16_t first = local_port(s);
	KT_EXPECT_TRUE(first >= 1024);
	uvaddr_t msg = uput("datagram", 8);
	KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)s, msg, 8, 0, tnp_addr(SELF, 700), 8), 0);
	uvaddr_t buf = ualloc(64), from = ualloc(16), fromlen = uput("\20\0\0\0", 4);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)r, buf, 64, 0, from, fromlen), 0);
	KT_EXPECT_EQ(rv0, 8);
	uint8_t fa[8];
	copyin(from, fa, 8);
	KT_EXPECT_EQ(fa[1], AF_TNP);
	KT_EXPECT_EQ(be16dec(fa + 2), first);
	uint32_t src;
	memcpy(&src, fa + 4, 4);
	KT_EXPECT_EQ(src, SELF);
	KT_EXPECT_EQ(tudpstat[TUDPS_DELIVERED], 1u);
	// Unconnected without a destination; connected with one.
	KT_EXPECT_EQ(sys(SYS_sendto, (uint32_t)s, msg, 8, 0, 0, 0), EDESTADDRREQ);
	KT_ASSERT_EQ(sys(SYS_connect, (uint32_t)s, tnp_addr(SELF, 700), 8), 0);
	KT_EXPECT_EQ(sys(SYS_sendto, (uint32_t)s, msg, 8, 0, tnp_addr(SELF, 700), 8), EISCONN);
	// A datagram to a port nobody holds is counted; the local loop keeps
	// the order, so the next one to r arrives after it was.
	int o = usock(SOCK_DGRAM, TNP_PROTO_UDP);
	KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)o, msg, 8, 0, tnp_addr(SELF, 999), 8), 0);
	KT_ASSERT_EQ(sys(SYS_sendto, (uint32_t)o, msg, 8, 0, tnp_addr(SELF, 700), 8), 0);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)r, buf, 64, 0, 0, 0), 0);
	KT_EXPECT_EQ(tudpstat[TUDPS_NOPORT], 1u);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)r, buf, 64, MSG_DONTWAIT, 0, 0), EAGAIN);
}

KTEST(Rdp, SequenceComparisonsHoldAcrossTheWrap)
{
	KT_EXPECT_TRUE(rdp_seq_lt(0xfffffff0u, 5));
	KT_EXPECT_FALSE(rdp_seq_lt(5, 0xfffffff0u));
	KT_EXPECT_TRUE(rdp_seq_leq(7, 7));
	struct rdp_conn rc = {};
	rc.rcv_cur = 0xfffffffeu;
	rc.rcv_max = 16;
	KT_EXPECT_TRUE(rdp_rcv_seq_is_valid(&rc, 0xffffffffu, RDPS_OPEN));
	KT_EXPECT_TRUE(rdp_rcv_seq_is_valid(&rc, 30, RDPS_OPEN));
	KT_EXPECT_FALSE(rdp_rcv_seq_is_valid(&rc, 31, RDPS_OPEN));
	KT_EXPECT_FALSE(rdp_rcv_seq_is_valid(&rc, 0xfffffffeu, RDPS_OPEN));
	KT_EXPECT_FALSE(rdp_rcv_seq_is_valid(&rc, 0xffffffffu, RDPS_LISTEN));
}

namespace {

// The sequence numbers of the data segments captured from index `from` on.
int sent_count(int from, uint32_t seq)
{
	int n = 0;
	for (int i = from; i < cap.n; i++)
		if (be16dec(cap_rdp(i) + RDP_OFF_DLEN) != 0 && be32dec(cap_rdp(i) + RDP_OFF_SEQ) == seq)
			n++;
	return n;
}

} // namespace

// An acknowledgement that leaves segments outstanding has the oldest of
// them sent again at once; from then on the timer sends that one, and
// only that one, at every run until it is taken.
KTEST(Rdp, PartialAcknowledgementResendsTheOldestAtOnce)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	KT_ASSERT_TRUE(p.send_records(5));
	uint32_t s1 = p.our_iss + 1;
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 1, s1, 0, 0, false});
	KT_ASSERT_EQ(cap.n, 6);
	KT_EXPECT_EQ(be32dec(cap_rdp(5) + RDP_OFF_SEQ), s1 + 1);
	KT_EXPECT_EQ(be32dec(cap_rdp(5) + RDP_OFF_ACK), p.peer_seq);
	KT_EXPECT_EQ(be16dec(cap_rdp(5) + RDP_OFF_DLEN), 3);
	KT_EXPECT_EQ(rdpstat[RDPS_SNDREXMT], 1u);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVACK], 1u);
	// The same acknowledgement again is nothing new: nothing is sent.
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 1, s1, 0, 0, false});
	KT_EXPECT_EQ(cap.n, 6);
	// Nor is one of a segment never sent.
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 1, s1 + 5, 0, 0, false});
	KT_EXPECT_EQ(cap.n, 6);
	pause("rdprx", hz);
	KT_EXPECT_GE(sent_count(6, s1 + 1), 1);
	for (uint32_t q = s1 + 2; q <= s1 + 4; q++)
		KT_EXPECT_EQ(sent_count(0, q), 1);
	// Two more taken: the next is sent again at once, the one after not.
	int from = cap.n;
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 1, s1 + 2, 0, 0, false});
	KT_EXPECT_EQ(sent_count(from, s1 + 3), 1);
	KT_EXPECT_EQ(sent_count(from, s1 + 4), 0);
	// All taken: the timer stops.
	feed(p.n, {RDP_ACK, p.peer_port, PORT, p.peer_seq + 1, s1 + 4, 0, 0, false});
	int after = cap.n;
	pause("rdprx", hz);
	KT_EXPECT_EQ(cap.n, after);
}

// An extended acknowledgement is never sent, and on input only Syn-Rcvd
// reacts to its flag (with a reset, staying in Syn-Rcvd); in Open the
// segment is taken for its plain acknowledgement.
KTEST(Rdp, ExtendedAcknowledgementFlagCountsOnlyInSynRcvd)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	KT_ASSERT_TRUE(p.send_records(3));
	uint32_t s1 = p.our_iss + 1;
	feed(p.n, {RDP_ACK | RDP_EACK, p.peer_port, PORT, p.peer_seq + 1, s1, 0, 0, false});
	KT_ASSERT_EQ(cap.n, 4);
	KT_EXPECT_EQ(be32dec(cap_rdp(3) + RDP_OFF_SEQ), s1 + 1);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVACK], 1u);
	// A second connection, left in Syn-Rcvd.
	cap.n = 0;
	feed(p.n, {RDP_SYN, 2200, PORT, 7000, 0, 0, 16, false});
	KT_ASSERT_EQ(cap.n, 1);
	uint32_t iss = be32dec(cap_rdp(0) + RDP_OFF_SEQ);
	feed(p.n, {RDP_ACK | RDP_EACK, 2200, PORT, 7001, iss, 0, 0, false});
	KT_ASSERT_EQ(cap.n, 2);
	KT_EXPECT_EQ(cap_rdp(1)[0], RDP_RST | RDP_VERSION);
	KT_EXPECT_EQ(be32dec(cap_rdp(1) + RDP_OFF_SEQ), iss + 1);
	// Still Syn-Rcvd: the handshake's ACK opens it.
	feed(p.n, {RDP_ACK, 2200, PORT, 7001, iss, 0, 0, false});
	KT_EXPECT_EQ(rdpstat[RDPS_CONNECTS], 2u);
	for (int i = 0; i < cap.n; i++)
		KT_EXPECT_EQ(cap_rdp(i)[0] & RDP_EACK, 0);
}

// Segments ahead of the next expected one are dropped, not kept: silently
// until the seventeenth in a row, which is answered with where this side
// stands. An in-order segment taken starts the count again.
KTEST(Rdp, SegmentsAheadAreDroppedAndTheSeventeenthIsAnswered)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	uint32_t s1 = p.peer_seq + 1;
	uvaddr_t buf = ualloc(64);
	for (uint32_t i = 1; i <= 10; i++)
		p.data(s1 + i, 4);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), EAGAIN);
	// The gap fills: only that one goes up; the ones after it are gone.
	p.data(s1, 2);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(be32dec(cap_rdp(0) + RDP_OFF_ACK), s1);
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), 0);
	KT_EXPECT_EQ(rv0, 2);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), EAGAIN);
	// Sixteen ahead after it: no answer; the seventeenth: an ACK of s1.
	for (uint32_t i = 2; i <= 17; i++)
		p.data(s1 + i, 4);
	KT_EXPECT_EQ(cap.n, 1);
	p.data(s1 + 18, 4);
	KT_ASSERT_EQ(cap.n, 2);
	const uint8_t *h = cap_rdp(1);
	KT_EXPECT_EQ(h[0], RDP_ACK | RDP_VERSION);
	KT_EXPECT_EQ(h[1], RDP_HDR_LEN / 2);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_SEQ), p.our_iss + 1);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_ACK), s1);
	// The count started again.
	p.data(s1 + 19, 4);
	KT_EXPECT_EQ(cap.n, 2);
	// The peer's resends are then taken in order.
	for (uint32_t i = 1; i <= 3; i++)
		p.data(s1 + i, (int)(10 + i));
	KT_ASSERT_EQ(cap.n, 5);
	KT_EXPECT_EQ(be32dec(cap_rdp(4) + RDP_OFF_ACK), s1 + 3);
	for (int len : {11, 12, 13}) {
		KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), 0);
		KT_EXPECT_EQ(rv0, len);
	}
	KT_EXPECT_EQ(rdpstat[RDPS_RCVNOTACCEPT], 0u);
}

// A connection spawned for a SYN that dies before anyone accepts it leaves
// the listener's queue and is freed with its control block.
KTEST(Rdp, ConnectionDeadBeforeAcceptLeavesTheListenQueue)
{
	node n{SELF, PEER};
	KT_ASSERT_EQ(n.setup_error, 0);
	int l = listener(PORT);
	KT_ASSERT_TRUE(l >= 0);
	struct socket *head = nullptr;
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next)
		if ((tp->tcb_socket->so_options & SO_ACCEPTCONN) && tp->tcb_local.stnp_port == htobe16_k(PORT))
			head = tp->tcb_socket;
	KT_ASSERT_TRUE(head != nullptr);
	struct {
		const char *what;
		bool open;      // the handshake completed first
		uint16_t port;
	} cases[] = {
		{"reset during the handshake", false, 2100},
		{"reset once open", true, 2101},
	};
	for (auto &c : cases) {
		uint32_t sockets = numopensockets;
		cap.n = 0;
		feed(n, {RDP_SYN, c.port, PORT, 7000, 0, 0, 16, false});
		KT_ASSERT_EQ(cap.n, 1);
		uint32_t iss = be32dec(cap_rdp(0) + RDP_OFF_SEQ);
		if (c.open)
			feed(n, {RDP_ACK, c.port, PORT, 7001, iss, 0, 0, false});
		KT_EXPECT_EQ(numopensockets, sockets + 1);
		KT_EXPECT_EQ(head->so_incqlen + head->so_qlen, 1);
		feed(n, {RDP_RST, c.port, PORT, 7001, 0, 0, 0, false});
		pause("rdpdead", 2 * hz);
		bool ok = head->so_incqlen == 0 && head->so_qlen == 0 && numopensockets == sockets;
		if (!ok)
			printf("case failed: %s\n", c.what);
		KT_EXPECT_TRUE(ok);
	}
	// The listener still takes a connection.
	int cs = usock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_ASSERT_EQ(sys(SYS_connect, (uint32_t)cs, tnp_addr(SELF, PORT), 8), 0);
	KT_ASSERT_EQ(sys(SYS_accept, (uint32_t)l, 0, 0), 0);
}

KTEST(Rdp, FullReceiveBufferDropsUnacknowledged)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	int small = 300;
	KT_ASSERT_EQ(setopt(p.a, SOL_SOCKET, SO_RCVBUF, small), 0);
	uint32_t seq = p.peer_seq + 1;
	int acks = 0;
	for (int i = 0; i < 4; i++, seq++) {
		int before = cap.n;
		p.data(seq, 100);
		if (cap.n == before)
			break;
		acks++;
	}
	KT_EXPECT_GE(acks, 1);
	KT_EXPECT_LT(acks, 4);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVFULL], 1u);
	// The reader making room tells the peer nothing, and one behind the
	// dropped one is out of order even with room for it.
	uvaddr_t buf = ualloc(128);
	int before = cap.n;
	KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 128, 0, 0, 0), 0);
	KT_EXPECT_EQ(cap.n, before);
	p.data(seq + 1, 50);
	KT_EXPECT_EQ(cap.n, before);
	// The peer's resends are taken.
	p.data(seq, 100);
	p.data(seq + 1, 50);
	KT_ASSERT_EQ(cap.n, before + 2);
	KT_EXPECT_EQ(be32dec(cap_rdp(before) + RDP_OFF_ACK), seq);
	KT_EXPECT_EQ(be32dec(cap_rdp(before + 1) + RDP_OFF_ACK), seq + 1);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVFULL], 1u);
}

// A keep-alive probe is answered with a plain acknowledgement and sends
// nothing again; one that acknowledges something new also has the oldest
// outstanding segment sent again, as any such acknowledgement.
KTEST(Rdp, ProbeIsAnsweredWithAnAcknowledgement)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	KT_ASSERT_TRUE(p.send_records(3));
	uint32_t s1 = p.our_iss + 1;
	uint32_t rseq = p.peer_seq + 1;
	segspec probe = {RDP_ACK | RDP_KEEPALIVE, p.peer_port, PORT, rseq, p.our_iss, 0, 0, false};
	feed(p.n, probe);
	KT_ASSERT_EQ(cap.n, 4);
	const uint8_t *h = cap_rdp(3);
	KT_EXPECT_EQ(h[0], RDP_ACK | RDP_VERSION);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_SEQ), s1 + 3);
	KT_EXPECT_EQ(be32dec(h + RDP_OFF_ACK), p.peer_seq);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVKEEPALIVE], 1u);
	KT_EXPECT_EQ(rdpstat[RDPS_SNDREXMT], 0u);
	probe.ack = s1;
	feed(p.n, probe);
	KT_ASSERT_EQ(cap.n, 6);
	KT_EXPECT_EQ(be32dec(cap_rdp(4) + RDP_OFF_SEQ), s1 + 1);
	KT_EXPECT_EQ(be16dec(cap_rdp(4) + RDP_OFF_DLEN), 3);
	KT_EXPECT_EQ(cap_rdp(5)[0], RDP_ACK | RDP_VERSION);
	KT_EXPECT_EQ(rdpstat[RDPS_RCVKEEPALIVE], 2u);
	KT_EXPECT_EQ(rdpstat[RDPS_SNDREXMT], 1u);
}

// Every segment delivered is acknowledged at once, with its own sequence
// number, also when several come in one run of TNP input.
KTEST(Rdp, EverySegmentDeliveredIsAcknowledgedAtOnce)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	uint32_t seq = p.peer_seq + 1;
	mtx_lock(&Giant);
	for (uint32_t i = 0; i < 3; i++) {
		struct mbuf *m = p.n.frame(segment({RDP_ACK, p.peer_port, PORT, seq + i, p.our_iss, 10 + (int)i, 0, false}));
		IF_LOCK(&tnpintrq);
		ifq_enqueue_locked(&tnpintrq, m);
		IF_UNLOCK(&tnpintrq);
	}
	tnpintr(nullptr);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(cap_rdp(i)[0], RDP_ACK | RDP_VERSION);
		KT_EXPECT_EQ(be32dec(cap_rdp(i) + RDP_OFF_SEQ), p.our_iss + 1);
		KT_EXPECT_EQ(be32dec(cap_rdp(i) + RDP_OFF_ACK), seq + (uint32_t)i);
	}
	KT_EXPECT_EQ(rdpstat[RDPS_SNDACK], 3u);
	uvaddr_t buf = ualloc(64);
	for (int len : {10, 11, 12}) {
		KT_ASSERT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, buf, 64, MSG_DONTWAIT, 0, 0), 0);
		KT_EXPECT_EQ(rv0, len);
	}
}

namespace {

// An Open connection with keep-alives whose peer stays silent for six and
// a half seconds: probed after one, dropped once past five unless the
// debug switch is on.
void silent_peer(int debug)
{
	peer_conn p;
	KT_ASSERT_TRUE(p.open());
	KT_ASSERT_EQ(setopt(p.a, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
	tnp_debug_mode = debug;
	pause("rdpka", hz + hz / 2);
	int probes = 0;
	for (int i = 0; i < cap.n; i++)
		if (cap_rdp(i)[0] == (RDP_ACK | RDP_KEEPALIVE | RDP_VERSION))
			probes++;
	KT_EXPECT_GE(probes, 1);
	pause("rdpka", 5 * hz);
	KT_EXPECT_EQ(sys(SYS_recvfrom, (uint32_t)p.a, ualloc(16), 16, MSG_DONTWAIT, 0, 0), debug ? EAGAIN : EHOSTDOWN);
	tnp_debug_mode = 0;
}

} // namespace

KTEST(Rdp, SilentPeerIsProbedThenDropped) { silent_peer(0); }
KTEST(Rdp, SilentPeerIsNeverDroppedWhileDebugging) { silent_peer(1); }
