// RPC replies from a server: each input is the run of replies a client's
// requests get over one end of a connected local-domain pair (datagrams or
// a stream), written by the harness, which reads each call from the other
// end and answers it with the input's next records. Three requests are made
// by a soft client from a kernel thread, which gives up on a request whose
// answers ran out. Every request must come back as 0 or an errno a damaged
// reply or a refusing server may give, the window must be empty and no
// request queued after the input; a crash, a sanitizer report, a panic or
// a request that never ends is a finding.
//
// Input: [1 byte: bit 0 stream] then records of [1 byte: form][2 bytes:
//        length, big-endian][bytes]. Form bit 0 set: the record's first 4
//        bytes are replaced by the call's transaction id; bit 1 set (on a
//        stream): the bytes go out as they are, record mark and all; bit 2
//        set: the record answers the same call as the one before it.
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
#include "sys/uio.h"

namespace {

struct rpc_program fz_prog = {100003, 4, "NFSv4"};
struct rpc_auth fz_auth = {RPCAUTH_UNIX};

struct fz_state {
	struct rpcclnt rpc;
	struct sockaddr name;
	volatile bool done;
	int errors[3];
};

const int fz_ok[] = {0, EBADRPC, EOPNOTSUPP, EACCES, EPROTONOSUPPORT, EINTR, EPIPE, EFBIG, ENOENT, ECONNREFUSED,
	ENOTCONN, EINVAL, EAFNOSUPPORT, EPROTOTYPE, EMSGSIZE, ENOBUFS};

void fz_requester(void *arg)
{
	fz_state *st = (fz_state *)arg;
	static const char *bodies[3] = {"one", "second call", ""};
	for (int i = 0; i < 3; i++) {
		struct rpc_reply_info ri;
		st->errors[i] = rpcclnt_request(&st->rpc, (const uint8_t *)bodies[i], (uint32_t)strlen(bodies[i]), 1 + i,
		    curthread, nullptr, &ri);
		if (ri.mrep.buf != nullptr && st->errors[i] == 0 && ri.result_pos > ri.mrep.len)
			panic("fuzz_rpc_reply: results past the reply's end");
		rpcclnt_reply_free(&ri);
	}
	st->done = true;
	wakeup(st);
	kthread_exit(0);
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// One call from the client's end, its transaction id; false when none came.
bool fz_read_call(struct socket *so, bool stream, uint32_t *xid)
{
	uint8_t buf[512];
	struct iovec iov = {buf, stream ? 4u : (uint32_t)sizeof(buf)};
	struct uio uio = {&iov, 1, 0, (int32_t)iov.iov_len, UIO_SYSSPACE, UIO_READ, curthread};
	int flags = stream ? MSG_WAITALL : 0;
	if (soreceive(so, nullptr, &uio, nullptr, nullptr, &flags) != 0)
		return false;
	uint32_t got = iov.iov_len - (uint32_t)uio.uio_resid;
	if (stream) {
		if (got != 4)
			return false;
		uint32_t n = be32(buf) & 0x7fffffffu;
		if (n < 4 || n > sizeof(buf))
			return false;
		struct iovec iov2 = {buf, n};
		struct uio uio2 = {&iov2, 1, 0, (int32_t)n, UIO_SYSSPACE, UIO_READ, curthread};
		flags = MSG_WAITALL;
		if (soreceive(so, nullptr, &uio2, nullptr, nullptr, &flags) != 0 || uio2.uio_resid != 0)
			return false;
		got = n;
	}
	if (got < 4)
		return false;
	*xid = be32(buf);
	return true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	rpcclnt_init();
	bool stream = data[0] & 1;
	int type = stream ? SOCK_STREAM : SOCK_DGRAM;
	struct thread *td = curthread;
	static fz_state st;
	st = {};
	st.name.sa_len = sizeof(st.name);
	st.name.sa_family = AF_LOCAL;
	if (rpcclnt_setup(&st.rpc, &fz_prog, &st.name, type, 0, &fz_auth, 8192, 8192, RPCCLNT_SOFT) != 0)
		panic("fuzz_rpc_reply: set-up");
	struct socket *a, *b;
	if (socreate(PF_LOCAL, &a, type, 0, td->td_ucred, td) != 0 || socreate(PF_LOCAL, &b, type, 0, td->td_ucred, td) != 0)
		panic("fuzz_rpc_reply: sockets");
	if (soconnect2(a, b) != 0 || (!stream && soconnect2(b, a) != 0))
		panic("fuzz_rpc_reply: pair");
	struct socket *both[2] = {a, b};
	for (struct socket *so : both) {
		SOCKBUF_LOCK(&so->so_rcv);
		so->so_rcv.sb_timeo = hz / 10;
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	st.rpc.rc_so = a;
	st.rpc.rc_soflags = a->so_proto->pr_flags;
	for (int i = 0; i < 4; i++)
		st.rpc.rc_srtt[i] = (hz / rpcclnt_ticks) * 8;
	st.rpc.rc_cwnd = 4096;
	st.rpc.rc_timeo = 2;
	st.rpc.rc_retry = 1;
	st.rpc.rc_deadthresh = 0;
	struct proc *p;
	if (kthread_create(fz_requester, &st, &p, 0, 0, "fzrpc") != 0)
		panic("fuzz_rpc_reply: requester");
	size_t at = 1;
	uint32_t xid = 0;
	bool have_call = false;
	while (!st.done) {
		bool again = at + 3 <= size && (data[at] & 4) && have_call;
		if (!again) {
			have_call = fz_read_call(b, stream, &xid);
			if (!have_call)
				continue;
		}
		if (at + 3 > size)
			continue;   // answers ran out: the soft client gives up
		uint8_t form = data[at];
		uint32_t len = (uint32_t)data[at + 1] << 8 | data[at + 2];
		at += 3;
		if (len > size - at)
			len = (uint32_t)(size - at);
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 0;
		uint8_t head[4];
		if (stream && !(form & 2)) {
			uint32_t mark = 0x80000000u | len;
			head[0] = (uint8_t)(mark >> 24), head[1] = (uint8_t)(mark >> 16), head[2] = (uint8_t)(mark >> 8),
			head[3] = (uint8_t)mark;
			m_append(m, 4, head);
		}
		if ((form & 1) && len >= 4) {
			head[0] = (uint8_t)(xid >> 24), head[1] = (uint8_t)(xid >> 16), head[2] = (uint8_t)(xid >> 8),
			head[3] = (uint8_t)xid;
			m_append(m, 4, head);
			m_append(m, (int)len - 4, data + at + 4);
		} else if (len > 0)
			m_append(m, (int)len, data + at);
		at += len;
		if (m->m_pkthdr.len > 0)
			(void)sosend(b, nullptr, nullptr, m, nullptr, 0, td);
		else
			m_freem(m);
	}
	for (int e : st.errors) {
		bool ok = false;
		for (int k : fz_ok)
			ok = ok || k == e;
		if (!ok)
			panic("fuzz_rpc_reply: a request answered %d", e);
	}
	if (st.rpc.rc_sent != 0)
		panic("fuzz_rpc_reply: %d left in the window", st.rpc.rc_sent);
	rpcclnt_disconnect(&st.rpc);
	soclose(b);
	if (!TAILQ_EMPTY(&rpctask_q))
		panic("fuzz_rpc_reply: a request left queued");
	return 0;
}
