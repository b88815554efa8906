// The RPC client over a connected pair of local-domain sockets whose other
// end a kernel thread serves: the call header and transaction ids, replies
// matched and decoded, a lost datagram sent again by the timer's mark, a
// soft client giving up, junk and foreign replies passed over, replies for
// another requester handed to it, stream records.
#include "rpc/rpcclnt.h"

#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "tests/ktest.h"

namespace {

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

// What the server answers to each call.
enum reply_kind {
	ECHO,          // accepted, success, the call's body echoed
	DENY_VERS,     // denied: version mismatch 2..3
	DENY_AUTH,     // denied: authentication error 5
	PROG_MISMATCH, // accepted: program version mismatch 4..4
	GARBAGE_ARGS,  // accepted: status 4
	JUNK_FIRST,    // a short reply, a call, an unknown id, then the echo
	SILENT,        // nothing
	SWAP_PAIR,     // holds the first call, answers the second, then the first
};

struct server {
	struct socket *so = nullptr;
	bool stream = false;
	reply_kind kind = ECHO;
	int drop = 0;             // calls to leave unanswered first
	int calls = 0;
	volatile bool stop = false;
	volatile bool done = false;
	uint8_t held[512];
	uint32_t heldlen = 0;
	uint8_t last_call[512];
	uint32_t last_len = 0;
};

int srv_recv(server *s, uint8_t *buf, uint32_t room, uint32_t *len)
{
	struct thread *td = curthread;
	if (s->stream) {
		uint8_t mark[4];
		struct iovec iov = {mark, 4};
		struct uio uio = {&iov, 1, 0, 4, UIO_SYSSPACE, UIO_READ, td};
		int flags = MSG_WAITALL;
		int error = soreceive(s->so, nullptr, &uio, nullptr, nullptr, &flags);
		if (error != 0 || uio.uio_resid != 0)
			return error != 0 ? error : EPIPE;
		uint32_t n = be32(mark) & 0x7fffffffu;
		if (n > room)
			return EMSGSIZE;
		struct iovec iov2 = {buf, n};
		struct uio uio2 = {&iov2, 1, 0, (int32_t)n, UIO_SYSSPACE, UIO_READ, td};
		flags = MSG_WAITALL;
		error = soreceive(s->so, nullptr, &uio2, nullptr, nullptr, &flags);
		*len = n - (uint32_t)uio2.uio_resid;
		return error;
	}
	struct iovec iov = {buf, room};
	struct uio uio = {&iov, 1, 0, (int32_t)room, UIO_SYSSPACE, UIO_READ, td};
	int flags = 0;
	int error = soreceive(s->so, nullptr, &uio, nullptr, nullptr, &flags);
	*len = room - (uint32_t)uio.uio_resid;
	return error;
}

void srv_send(server *s, const uint8_t *b, uint32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	if (s->stream) {
		uint8_t mark[4];
		put32(mark, 0x80000000u | len);
		m_append(m, 4, mark);
	}
	m_append(m, (int)len, b);
	(void)sosend(s->so, nullptr, nullptr, m, nullptr, 0, curthread);
}

// The reply to call (len bytes) of the given kind into out.
uint32_t srv_reply(reply_kind kind, const uint8_t *call, uint32_t len, uint8_t *out)
{
	uint32_t k = 0;
	auto w = [&](uint32_t v) {
		put32(out + k, v);
		k += 4;
	};
	w(be32(call));
	w(1);
	switch (kind) {
	case DENY_VERS:
		w(1), w(0), w(2), w(3);
		return k;
	case DENY_AUTH:
		w(1), w(1), w(5);
		return k;
	default:
		break;
	}
	w(0);
	w(0), w(0);   // verifier
	if (kind == PROG_MISMATCH) {
		w(2), w(4), w(4);
		return k;
	}
	if (kind == GARBAGE_ARGS) {
		w(4);
		return k;
	}
	w(0);
	// The body follows the header: 6 words, the credential, the verifier.
	uint32_t credlen = be32(call + 28);
	uint32_t body = 24 + 8 + ((credlen + 3) & ~3u) + 8;
	if (body < len) {
		memcpy(out + k, call + body, len - body);
		k += len - body;
	}
	return k;
}

void srv_main(void *arg)
{
	server *s = (server *)arg;
	uint8_t call[512], out[600];
	while (!s->stop) {
		uint32_t len = 0;
		int error = srv_recv(s, call, sizeof(call), &len);
		if (error == EWOULDBLOCK)
			continue;
		if (error != 0 || len < 40)
			break;
		s->calls++;
		memcpy(s->last_call, call, len);
		s->last_len = len;
		if (s->drop > 0) {
			s->drop--;
			continue;
		}
		if (s->kind == SILENT)
			continue;
		if (s->kind == SWAP_PAIR && s->heldlen == 0) {
			memcpy(s->held, call, len);
			s->heldlen = len;
			continue;
		}
		if (s->kind == JUNK_FIRST) {
			static const uint8_t shortone[4] = {1, 2, 3, 4};
			srv_send(s, shortone, 4);
			uint8_t asks[8];
			memcpy(asks, call, 4);
			put32(asks + 4, 0);   // a call, not a reply
			srv_send(s, asks, 8);
			uint32_t n = srv_reply(ECHO, call, len, out);
			put32(out, be32(call) ^ 0x5a5a5a5a);   // nobody's
			srv_send(s, out, n);
		}
		uint32_t n = srv_reply(s->kind == JUNK_FIRST || s->kind == SWAP_PAIR ? ECHO : s->kind, call, len, out);
		srv_send(s, out, n);
		if (s->kind == SWAP_PAIR && s->heldlen > 0) {
			n = srv_reply(ECHO, s->held, s->heldlen, out);
			srv_send(s, out, n);
			s->heldlen = 0;
			s->kind = ECHO;
		}
	}
	s->done = true;
	wakeup(s);
	kthread_exit(0);
}

struct rpc_program prog = {100003, 4, "NFSv4"};
struct rpc_auth unix_auth = {RPCAUTH_UNIX};

// A client whose socket is one end of a connected local pair; the other
// end is served by a kernel thread.
struct fixture {
	struct rpcclnt rpc = {};
	struct sockaddr name = {};
	server srv;
	bool ok = false;

	fixture(int type, reply_kind kind, int flags = 0)
	{
		struct thread *td = curthread;
		name.sa_len = sizeof(name);
		name.sa_family = AF_LOCAL;
		if (rpcclnt_setup(&rpc, &prog, &name, type, 0, &unix_auth, 8192, 8192, flags) != 0)
			return;
		struct socket *a, *b;
		if (socreate(PF_LOCAL, &a, type, 0, td->td_ucred, td) != 0)
			return;
		if (socreate(PF_LOCAL, &b, type, 0, td->td_ucred, td) != 0)
			return;
		if (soconnect2(a, b) != 0 || (type == SOCK_DGRAM && soconnect2(b, a) != 0))
			return;
		struct socket *both[2] = {a, b};
		for (struct socket *so : both) {
			SOCKBUF_LOCK(&so->so_rcv);
			so->so_rcv.sb_timeo = hz / 10;
			SOCKBUF_UNLOCK(&so->so_rcv);
		}
		rpc.rc_so = a;
		rpc.rc_soflags = a->so_proto->pr_flags;
		for (int i = 0; i < 4; i++)
			rpc.rc_srtt[i] = (hz / rpcclnt_ticks) * 8;
		rpc.rc_cwnd = 4096;
		rpc.rc_timeo = 10;
		rpc.rc_retry = 2;
		rpc.rc_deadthresh = 100;
		srv.so = b;
		srv.stream = type == SOCK_STREAM;
		srv.kind = kind;
		struct proc *p;
		ok = kthread_create(srv_main, &srv, &p, 0, 0, "rpcsrv") == 0;
	}
	~fixture()
	{
		srv.stop = true;
		if (srv.so != nullptr)
			soshutdown(srv.so, SHUT_RDWR);
		while (ok && !srv.done)
			tsleep(&srv, PZERO, "rpcsrvx", hz / 10);
		rpcclnt_disconnect(&rpc);
		if (srv.so != nullptr)
			soclose(srv.so);
	}
	int call(const char *body, struct rpc_reply_info *ri, struct ucred *cred = nullptr)
	{
		return rpcclnt_request(&rpc, (const uint8_t *)body, (uint32_t)strlen(body), 7, curthread, cred, ri);
	}
};

bool echoed(const struct rpc_reply_info &ri, const char *body)
{
	size_t n = strlen(body);
	return ri.mrep.buf != nullptr && ri.result_pos + n == ri.mrep.len &&
	    memcmp(ri.mrep.buf + ri.result_pos, body, n) == 0;
}

} // namespace

// Ids start anywhere and grow by 1 to 255; the AUTH_UNIX credential holds
// every group after the first group, so the first is sent twice.
KTEST(RpcClnt, HeaderAndTransactionIds)
{
	rpcclnt_init();
	uint32_t prev = rpcclnt_nextxid();
	for (int i = 0; i < 200; i++) {
		uint32_t x = rpcclnt_nextxid();
		uint32_t step = x - prev;
		KT_EXPECT_GE(step, 1u);
		KT_EXPECT_LE(step, 255u);
		prev = x;
	}
	struct rpcclnt rpc = {};
	struct sockaddr name = {};
	KT_ASSERT_EQ(rpcclnt_setup(&rpc, &prog, &name, SOCK_DGRAM, 0, &unix_auth, 8192, 8192, 0), 0);
	struct ucred *cr = crget();
	cr->cr_uid = 1001;
	cr->cr_ngroups = 3;
	cr->cr_groups[0] = 20;
	cr->cr_groups[1] = 5;
	cr->cr_groups[2] = 7;
	uint8_t out[256];
	int error;
	uint32_t n = rpcclnt_buildheader(&rpc, 9, 0x01020304, cr, out, sizeof(out), &error);
	KT_EXPECT_EQ(error, 0);
	const uint32_t want[] = {0x01020304, 0, 2, 100003, 4, 9, 1, 32, 0, 0, 1001, 20, 3, 20, 5, 7, 0, 0};
	KT_ASSERT_EQ(n, (uint32_t)sizeof(want));
	for (size_t i = 0; i < sizeof(want) / 4; i++)
		KT_EXPECT_EQ(be32(out + 4 * i), want[i]);
	struct rpc_auth none = {RPCAUTH_NULL};
	rpc.rc_auth = &none;
	n = rpcclnt_buildheader(&rpc, 9, 1, cr, out, sizeof(out), &error);
	KT_EXPECT_EQ(n, 40u);
	KT_EXPECT_EQ(be32(out + 24), 0u);
	KT_EXPECT_EQ(be32(out + 28), 0u);
	struct rpc_auth des = {3};
	rpc.rc_auth = &des;
	KT_EXPECT_EQ(rpcclnt_buildheader(&rpc, 9, 1, cr, out, sizeof(out), &error), 0u);
	KT_EXPECT_EQ(error, EPROTONOSUPPORT);
	crfree(cr);
	// Set-up refuses what it cannot work with.
	struct rpc_program noname = {1, 1, nullptr};
	KT_EXPECT_EQ(rpcclnt_setup(&rpc, &noname, &name, SOCK_DGRAM, 0, &unix_auth, 1, 1, 0), EFAULT);
	KT_EXPECT_EQ(rpcclnt_setup(&rpc, &prog, nullptr, SOCK_DGRAM, 0, &unix_auth, 1, 1, 0), EFAULT);
	KT_EXPECT_EQ(rpcclnt_setup(nullptr, &prog, &name, SOCK_DGRAM, 0, &unix_auth, 1, 1, 0), EFAULT);
	// The class table answers 0 when absent or too short.
	static const int proct[3] = {0, 3, 1};
	KT_EXPECT_EQ(rpcclnt_proct(&rpc, 1), 0);
	rpc.rc_proct = proct;
	rpc.rc_proctlen = 3;
	KT_EXPECT_EQ(rpcclnt_proct(&rpc, 1), 3);
	KT_EXPECT_EQ(rpcclnt_proct(&rpc, 3), 0);
}

// Datagrams and stream records: the reply's results follow its header;
// every refusal of the server is its errno, with the reply kept.
KTEST(RpcClnt, RepliesDecoded)
{
	rpcclnt_init();
	struct kase {
		int type;
		reply_kind kind;
		int error;
	} cases[] = {
		{SOCK_DGRAM, ECHO, 0},
		{SOCK_STREAM, ECHO, 0},
		{SOCK_DGRAM, DENY_VERS, EOPNOTSUPP},
		{SOCK_DGRAM, DENY_AUTH, EACCES},
		{SOCK_DGRAM, PROG_MISMATCH, EOPNOTSUPP},
		{SOCK_STREAM, GARBAGE_ARGS, EPROTONOSUPPORT},
	};
	for (const kase &k : cases) {
		fixture f(k.type, k.kind);
		KT_ASSERT_TRUE(f.ok);
		uint32_t before = rpcstats.rpcrequests;
		struct rpc_reply_info ri;
		KT_EXPECT_EQ(f.call("body of the call", &ri), k.error);
		KT_EXPECT_EQ(rpcstats.rpcrequests, before + 1);
		KT_EXPECT_TRUE(ri.mrep.buf != nullptr);
		if (k.error == 0)
			KT_EXPECT_TRUE(echoed(ri, "body of the call"));
		if (k.kind == DENY_VERS) {
			KT_EXPECT_EQ(ri.vers_low, 2u);
			KT_EXPECT_EQ(ri.vers_high, 3u);
		}
		if (k.kind == DENY_AUTH)
			KT_EXPECT_EQ(ri.auth_err, 5u);
		rpcclnt_reply_free(&ri);
		// The call reached the server with the program's numbers.
		KT_EXPECT_EQ(be32(f.srv.last_call + 12), 100003u);
		KT_EXPECT_EQ(be32(f.srv.last_call + 16), 4u);
		KT_EXPECT_EQ(be32(f.srv.last_call + 20), 7u);
	}
}

// A short reply, a call coming back and a reply to nobody are passed over
// and counted; the real reply is taken.
KTEST(RpcClnt, JunkPassedOver)
{
	rpcclnt_init();
	fixture f(SOCK_DGRAM, JUNK_FIRST);
	KT_ASSERT_TRUE(f.ok);
	uint32_t invalid = rpcstats.rpcinvalid, unexpected = rpcstats.rpcunexpected;
	struct rpc_reply_info ri;
	KT_EXPECT_EQ(f.call("abcd", &ri), 0);
	KT_EXPECT_TRUE(echoed(ri, "abcd"));
	rpcclnt_reply_free(&ri);
	KT_EXPECT_EQ(rpcstats.rpcinvalid, invalid + 1);
	KT_EXPECT_EQ(rpcstats.rpcunexpected, unexpected + 1);
}

// A datagram the server lost is sent again once its timeout passes; a
// soft client whose server never answers gives up after its retries.
KTEST(RpcClnt, LostDatagramsSentAgainSoftClientsGiveUp)
{
	rpcclnt_init();
	{
		fixture f(SOCK_DGRAM, ECHO);
		KT_ASSERT_TRUE(f.ok);
		f.srv.drop = 2;
		uint32_t retries = rpcstats.rpcretries;
		struct rpc_reply_info ri;
		KT_EXPECT_EQ(f.call("again", &ri), 0);
		KT_EXPECT_TRUE(echoed(ri, "again"));
		rpcclnt_reply_free(&ri);
		KT_EXPECT_EQ(f.srv.calls, 3);
		KT_EXPECT_GE(rpcstats.rpcretries, retries + 2);
		KT_EXPECT_EQ(f.rpc.rc_sent, 0);
	}
	{
		fixture f(SOCK_DGRAM, SILENT, RPCCLNT_SOFT);
		KT_ASSERT_TRUE(f.ok);
		f.rpc.rc_retry = 2;
		uint32_t timeouts = rpcstats.rpctimeouts;
		struct rpc_reply_info ri;
		KT_EXPECT_EQ(f.call("nobody home", &ri), EINTR);
		KT_EXPECT_TRUE(ri.mrep.buf == nullptr);
		KT_EXPECT_EQ(rpcstats.rpctimeouts, timeouts + 1);
		KT_EXPECT_EQ(f.srv.calls, 3);
		KT_EXPECT_EQ(f.rpc.rc_sent, 0);
	}
	KT_EXPECT_TRUE(TAILQ_EMPTY(&rpctask_q));
}

namespace {

struct second_req {
	fixture *f;
	int error = -1;
	bool good = false;
	volatile bool done = false;
};

void second_main(void *arg)
{
	second_req *r = (second_req *)arg;
	struct rpc_reply_info ri;
	r->error = r->f->call("second", &ri);
	r->good = echoed(ri, "second");
	rpcclnt_reply_free(&ri);
	r->done = true;
	wakeup(r);
	kthread_exit(0);
}

} // namespace

// Two requesters on one client: the server answers the second call first;
// whichever thread receives a reply hands it to its request, and both get
// their own.
KTEST(RpcClnt, RepliesGoToTheirRequesters)
{
	rpcclnt_init();
	const int types[2] = {SOCK_DGRAM, SOCK_STREAM};
	for (int type : types) {
		fixture f(type, SWAP_PAIR);
		KT_ASSERT_TRUE(f.ok);
		second_req r;
		r.f = &f;
		struct proc *p;
		KT_ASSERT_EQ(kthread_create(second_main, &r, &p, 0, 0, "rpcreq2"), 0);
		// The other request goes first, so the server holds it.
		for (int i = 0; i < 100 && f.srv.calls == 0; i++)
			tsleep(&r, PZERO, "rpcwait", hz / 20);
		KT_EXPECT_EQ(f.srv.calls, 1);
		struct rpc_reply_info ri;
		KT_EXPECT_EQ(f.call("first", &ri), 0);
		KT_EXPECT_TRUE(echoed(ri, "first"));
		rpcclnt_reply_free(&ri);
		for (int i = 0; i < 100 && !r.done; i++)
			tsleep(&r, PZERO, "rpcwait", hz / 10);
		KT_EXPECT_TRUE(r.done);
		KT_EXPECT_EQ(r.error, 0);
		KT_EXPECT_TRUE(r.good);
	}
}
