// Socket send and receive, options, poll and the kernel-event filters,
// driven through the test protocol family.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/ktest_proto.h"

namespace {

// A failed bind panics, so callers use the result unchecked. Each test takes port numbers of its
// own, because a second bind to a port still in use would fail here.
struct socket *kt_dgram(uint16_t port)
{
	struct socket *so = kt_socket(SOCK_DGRAM);
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	if (sobind(so, &sa, curthread) != 0)
		panic("kt_dgram");
	return so;
}

// Port 0 means "no address": sosend then gets a null name and the socket has to be connected
// already. A control chain passes to sosend with the call; the tests here never free one
// afterwards.
int kt_sendto(struct socket *so, const void *buf, int len, uint16_t port, struct mbuf *control, int flags)
{
	// The cast drops const because an iovec serves both directions; with UIO_WRITE the bytes are
	// read from the buffer and not changed.
	struct iovec iov = { (void *)buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	return sosend(so, port != 0 ? &sa : nullptr, &uio, nullptr, control, flags, curthread);
}

int kt_send(struct socket *so, const void *buf, int len, int flags)
{
	return kt_sendto(so, buf, len, 0, nullptr, flags);
}

// Result of one receive. What from and control point to belongs to the caller: the address goes
// back with free(..., M_SONAME), the control chain with m_freem.
struct rx {
	int error;
	int len;
	// Holds the request flags going in and what soreceive reports coming out, such as MSG_TRUNC.
	int flags;
	struct sockaddr *from;
	struct mbuf *control;
};

// Blocks like soreceive unless MSG_DONTWAIT is given. The address and control are passed as null
// unless wanted, so a plain call leaves nothing to free.
rx kt_recv(struct socket *so, void *buf, int len, int flags, bool want_from = false, bool want_control = false)
{
	struct iovec iov = { buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread };
	rx r = {};
	r.flags = flags;
	r.error = soreceive(so, want_from ? &r.from : nullptr, &uio, nullptr, want_control ? &r.control : nullptr,
	    &r.flags);
	// The length is what was asked for less what is left over: 700 bytes read into a 1024-byte
	// buffer leave a residual of 324.
	r.len = len - uio.uio_resid;
	return r;
}

int setint(struct socket *so, int name, int v) { return so_setsockopt(so, SOL_SOCKET, name, &v, sizeof(v)); }

// On entry *len is the room at v, on return the size sogetopt left in the request, also after an
// error. The null thread makes this a kernel caller.
int getopt_(struct socket *so, int name, void *v, size_t *len)
{
	struct sockopt sopt = { SOPT_GET, SOL_SOCKET, name, v, *len, nullptr };
	int error = sogetopt(so, &sopt);
	*len = sopt.sopt_valsize;
	return error;
}

// Folds the error into the value: a refused option comes back as, say, -ENOPROTOOPT. This can be
// told apart only for options whose values are not negative.
int getint(struct socket *so, int name)
{
	// A value no option here returns, so a get that succeeds without writing anything shows up in
	// the comparison.
	int v = -12345;
	size_t len = sizeof(v);
	int error = getopt_(so, name, &v, &len);
	return error != 0 ? -error : v;
}

KTEST(SockIO, DatagramRecordsAddressesControl)
{
	struct socket *a = kt_dgram(100), *b = kt_dgram(200);
	const uint8_t ctl1[5] = { 1, 2, 3, 4, 5 };
	struct mbuf *c = sbcreatecontrol(ctl1, sizeof(ctl1), 7, SOL_SOCKET);
	KT_ASSERT_TRUE(c != nullptr);
	uint8_t payload[700];
	// Neighbouring bytes differ and the pattern repeats only after 256, so a copy that is shifted
	// by a few bytes fails the compare.
	for (int i = 0; i < (int)sizeof(payload); i++)
		payload[i] = (uint8_t)(i * 7 + 3);
	KT_ASSERT_EQ(kt_sendto(a, payload, sizeof(payload), 200, c, 0), 0);
	KT_ASSERT_EQ(kt_sendto(a, "second", 6, 200, nullptr, 0), 0);
	KT_EXPECT_EQ(kt_sendto(a, "x", 1, 999, nullptr, 0), ECONNREFUSED);
	KT_EXPECT_EQ(kt_send(a, "x", 1, 0), EDESTADDRREQ);   // unconnected, no address

	uint8_t buf[1024];
	rx r = kt_recv(b, buf, sizeof(buf), 0, true, true);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.len, (int)sizeof(payload));
	KT_EXPECT_EQ(memcmp(buf, payload, sizeof(payload)), 0);
	KT_EXPECT_EQ(r.flags & (MSG_TRUNC | MSG_CTRUNC | MSG_OOB), 0);
	KT_ASSERT_TRUE(r.from != nullptr);
	KT_EXPECT_EQ(r.from->sa_family, AF_KTPROTO);
	KT_EXPECT_EQ(ktproto_port(r.from), 100);
	free(r.from, M_SONAME);
	KT_ASSERT_TRUE(r.control != nullptr);
	KT_EXPECT_EQ(r.control->m_type, MT_CONTROL);
	// The mbuf is padded but the length in its header is not: 12 header bytes and 5 data bytes
	// rounded up to 8 make m_len 20, while h[0] says 17.
	KT_EXPECT_EQ(r.control->m_len, 12 + 8);
	const int32_t *h = mtod(r.control, const int32_t *);
	KT_EXPECT_EQ(h[0], 12 + 5);
	KT_EXPECT_EQ(h[1], SOL_SOCKET);
	KT_EXPECT_EQ(h[2], 7);
	KT_EXPECT_EQ(memcmp(mtod(r.control, uint8_t *) + 12, ctl1, 5), 0);
	m_freem(r.control);

	// The next record is separate; a short buffer truncates and drops it.
	r = kt_recv(b, buf, 3, 0, true, true);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.len, 3);
	KT_EXPECT_EQ(memcmp(buf, "sec", 3), 0);
	KT_EXPECT_TRUE((r.flags & MSG_TRUNC) != 0);
	KT_EXPECT_TRUE(r.control == nullptr);
	free(r.from, M_SONAME);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);
	// All three pointers must go to null together. A last-record or tail pointer left behind would
	// refer to an mbuf that has been freed.
	KT_EXPECT_TRUE(b->so_rcv.sb_mb == nullptr && b->so_rcv.sb_lastrecord == nullptr && b->so_rcv.sb_mbtail == nullptr);
	// MSG_DONTWAIT is needed on the empty buffer; a blocking read would put the test's own thread
	// to sleep with nobody left to send.
	KT_EXPECT_EQ(kt_recv(b, buf, sizeof(buf), MSG_DONTWAIT).error, EWOULDBLOCK);
	soclose(a);
	soclose(b);
}

KTEST(SockIO, PeekLeavesBuffer)
{
	struct socket *a = kt_dgram(101), *b = kt_dgram(201);
	struct mbuf *c = sbcreatecontrol("cc", 2, 9, 0);
	KT_ASSERT_EQ(kt_sendto(a, "peekaboo", 8, 201, c, 0), 0);
	uint32_t cc = b->so_rcv.sb_cc, mbcnt = b->so_rcv.sb_mbcnt;
	char buf[16];
	// The second pass shows that the first took nothing. Each peek hands out an address and
	// control of its own, which are freed while the record stays in the buffer with its counts
	// unchanged.
	for (int i = 0; i < 2; i++) {
		rx r = kt_recv(b, buf, sizeof(buf), MSG_PEEK, true, true);
		KT_EXPECT_EQ(r.error, 0);
		KT_EXPECT_EQ(r.len, 8);
		KT_EXPECT_EQ(memcmp(buf, "peekaboo", 8), 0);
		KT_EXPECT_TRUE(r.control != nullptr && r.from != nullptr);
		m_freem(r.control);
		free(r.from, M_SONAME);
		KT_EXPECT_EQ(b->so_rcv.sb_cc, cc);
		KT_EXPECT_EQ(b->so_rcv.sb_mbcnt, mbcnt);
	}
	// Neither address nor control is asked for here, yet both must leave with the data: sb_ctl and
	// sb_mbcnt would otherwise stay above zero on an empty buffer.
	rx r = kt_recv(b, buf, sizeof(buf), 0);
	KT_EXPECT_EQ(r.len, 8);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);
	KT_EXPECT_EQ(b->so_rcv.sb_ctl, 0u);
	KT_EXPECT_EQ(b->so_rcv.sb_mbcnt, 0u);
	soclose(a);
	soclose(b);
}

KTEST(SockIO, AtomicSendShapes)
{
	struct socket *a = kt_dgram(102), *b = kt_dgram(202);
	// Over the high-water mark: refused whole.
	KT_ASSERT_EQ(setint(a, SO_SNDBUF, 256), 0);
	uint8_t big[300] = {};
	// 300 bytes can never fit a mark of 256 and a datagram is not split, so waiting for room would
	// not help. The unchanged send count shows that the protocol was not called.
	uint32_t sends = ktproto_stats.sends;
	KT_EXPECT_EQ(kt_sendto(a, big, sizeof(big), 202, nullptr, 0), EMSGSIZE);
	KT_EXPECT_EQ(ktproto_stats.sends, sends);
	// A short datagram leaves room for headers in front.
	KT_EXPECT_EQ(kt_sendto(a, big, 100, 202, nullptr, 0), 0);
	// The data starts at offset 96 and not at the front, so a protocol can prepend its headers
	// without another mbuf.
	KT_EXPECT_EQ(ktproto_stats.last_m_off, 96);
	KT_EXPECT_EQ(ktproto_stats.last_m_type, (uint32_t)MT_SOSEND);
	KT_EXPECT_TRUE((ktproto_stats.last_m_flags & M_PKTHDR) != 0);
	KT_EXPECT_EQ(ktproto_stats.last_sendflags, 0u);
	// Negative residual and end-of-record on a stream are refused.
	struct iovec iov = { big, 1 };
	struct uio uio = { &iov, 1, 0, -1, UIO_SYSSPACE, UIO_WRITE, curthread };
	KT_EXPECT_EQ(sosend(a, nullptr, &uio, nullptr, nullptr, 0, curthread), EINVAL);
	struct socket *s1, *s2;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &s1, &s2), 0);
	// A byte stream has no records to end, so MSG_EOR is an error here; the seqpacket test sends
	// with the same flag and succeeds.
	KT_EXPECT_EQ(kt_send(s1, "a", 1, MSG_EOR), EINVAL);
	// A prepared chain is sent as it is, its end-of-record flag set.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	// m_len covers this mbuf and m_pkthdr.len the whole packet; both are needed, since without a
	// uio the chain is the only source of the length. The chain is sosend's after the call.
	m->m_len = m->m_pkthdr.len = 4;
	memcpy(mtod(m, char *), "pkt!", 4);
	struct sockaddr to;
	ktproto_addr(&to, 202);
	KT_EXPECT_EQ(sosend(a, &to, nullptr, m, nullptr, MSG_EOR, curthread), 0);
	KT_EXPECT_TRUE((ktproto_stats.last_m_flags & M_EOR) != 0);
	soclose(s1);
	soclose(s2);
	soclose(a);
	soclose(b);
}

KTEST(SockIO, StreamChainsAndMarks)
{
	// The two sizes are globals shared with the other tests, so they are saved here and put back
	// at the end. They must be raised before the pair is created, as its buffers are sized then.
	uint32_t ss = ktproto_sendspace, rs = ktproto_recvspace;
	ktproto_sendspace = ktproto_recvspace = 65536;
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	static uint8_t data[10000], back[10000];
	// Mixing in the high byte makes the clusters differ from each other: byte 0 is 0 but byte 2048
	// is 8. Clusters delivered in the wrong order therefore fail the compare.
	for (int i = 0; i < (int)sizeof(data); i++)
		data[i] = (uint8_t)(i ^ (i >> 8));

	// 10000 bytes take four full clusters (8192 bytes) and one with the remaining 1808. With
	// chaining the protocol gets all five in one call, without it one call for each.
	const struct { int chain; uint32_t calls; } cases[] = { { 1, 1 }, { 0, 5 } };
	for (auto &tc : cases) {
		mbuf_chain = tc.chain;
		uint32_t sends = ktproto_stats.sends, mbufs = ktproto_stats.send_mbufs;
		// Sender and receiver are the same thread, so the whole 10000 bytes must fit in the
		// buffers; otherwise this send would sleep with no reader to free it.
		KT_EXPECT_EQ(kt_send(a, data, sizeof(data), 0), 0);
		KT_EXPECT_EQ(ktproto_stats.sends - sends, tc.calls);
		KT_EXPECT_EQ(ktproto_stats.send_mbufs - mbufs, 5u);   // clusters of 2048
		rx r = kt_recv(b, back, sizeof(back), MSG_WAITALL);
		KT_EXPECT_EQ(r.error, 0);
		KT_EXPECT_EQ(r.len, (int)sizeof(back));
		KT_EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
	}
	// Leaves chaining on for the sends below and for the tests that follow.
	mbuf_chain = 1;

	// Packet marks: option 0x1020 stamps M_PROTO bits, 0x1023 flag 0x200.
	KT_EXPECT_EQ(setint(a, SO_PKTMARK, 2), 0);
	KT_EXPECT_EQ(getint(a, SO_PKTMARK), 2);
	KT_EXPECT_EQ(kt_send(a, "m", 1, 0), 0);
	// Value 2 selects M_PROTO2; masking with all three bits shows that its neighbours are not set
	// as well.
	KT_EXPECT_EQ(ktproto_stats.last_m_flags & (M_PROTO1 | M_PROTO2 | M_PROTO3), M_PROTO2);
	KT_EXPECT_EQ(setint(a, SO_PKTMARK, 4), EINVAL);
	KT_EXPECT_EQ(setint(a, SO_SNDMARK, 1), 0);
	// The get returns the flag itself and not the 1 that was set.
	KT_EXPECT_EQ(getint(a, SO_SNDMARK), 0x200);
	KT_EXPECT_EQ(kt_send(a, "m", 1, 0), 0);
	KT_EXPECT_TRUE((ktproto_stats.last_m_flags & 0x200) != 0);
	KT_EXPECT_EQ(setint(a, SO_SNDMARK, 0), 0);
	KT_EXPECT_EQ(getint(a, SO_SNDMARK), 0);
	soclose(a);
	soclose(b);
	ktproto_sendspace = ss;
	ktproto_recvspace = rs;
}

KTEST(SockIO, SeqpacketRecords)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_SEQPACKET, &a, &b), 0);
	KT_EXPECT_EQ(kt_send(a, "one", 3, MSG_EOR), 0);
	struct mbuf *c = sbcreatecontrol("\x01\x02\x03\x04", 4, 1, SOL_SOCKET);
	KT_EXPECT_EQ(kt_sendto(a, "two!", 4, 0, c, 0), 0);
	char buf[8];
	// The 8-byte buffer has room for all seven bytes of both sends, so a length of 3 shows that
	// the read ends at the record. The control of the second record is not reported early either.
	rx r = kt_recv(b, buf, sizeof(buf), 0, false, true);
	KT_EXPECT_EQ(r.len, 3);
	KT_EXPECT_TRUE(r.control == nullptr);
	r = kt_recv(b, buf, sizeof(buf), 0, false, true);
	KT_EXPECT_EQ(r.len, 4);
	KT_EXPECT_EQ(memcmp(buf, "two!", 4), 0);
	KT_ASSERT_TRUE(r.control != nullptr);
	KT_EXPECT_EQ(memcmp(mtod(r.control, char *) + 12, "\x01\x02\x03\x04", 4), 0);
	m_freem(r.control);
	// Not connected: refused before anything is built.
	struct socket *u = kt_socket(SOCK_SEQPACKET);
	KT_EXPECT_EQ(kt_send(u, "x", 1, 0), ENOTCONN);
	KT_EXPECT_EQ(kt_recv(u, buf, sizeof(buf), 0).error, ENOTCONN);
	soclose(u);
	soclose(a);
	soclose(b);
}

// Blocking readers and writers.
struct waiter {
	// Shared between a test and the thread it spawns: the test fills in the request before
	// kt_spawn, the thread the outcome.
	struct socket *so;
	char buf[256];
	// At most sizeof(buf), which neither thread function checks.
	int len;
	int flags;
	int result;
	int got;
	// Set after the outcome, so a test that finds it true can read result and got.
	bool done;
};

// Runs one receive and ends through kthread_exit, never by returning.
void reader(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	rx r = kt_recv(w->so, w->buf, w->len, w->flags);
	w->result = r.error;
	w->got = r.len;
	w->done = true;
	kthread_exit(0);
}

// The sending counterpart of reader; it leaves got untouched.
void writer(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	w->result = kt_send(w->so, w->buf, w->len, w->flags);
	w->done = true;
	kthread_exit(0);
}

KTEST(SockIO, BlockingReaderWoken)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	// Static, so that the thread never writes into a dead stack frame if it is still blocked when
	// the test ends. It must be cleared before each reuse, or the old done would pass for the new
	// thread's.
	static struct waiter w;
	w = {};
	w.so = b;
	w.len = 100;
	w.flags = MSG_WAITALL;
	kt_spawn(reader, &w, 60, "reader");
	kt_settle();
	KT_EXPECT_FALSE(w.done);
	// Tells a reader asleep on the buffer from one that has not run yet; done is false in both
	// cases.
	KT_EXPECT_TRUE((b->so_rcv.sb_flags & SB_WAIT) != 0);
	char part[60];
	memset(part, 'p', sizeof(part));
	// 40 bytes wake the reader, but MSG_WAITALL sends it back to sleep until the next 60 complete
	// the 100.
	KT_EXPECT_EQ(kt_send(a, part, 40, 0), 0);
	kt_settle();
	KT_EXPECT_FALSE(w.done);     // waits for all of it
	KT_EXPECT_EQ(kt_send(a, part, 60, 0), 0);
	kt_settle();
	KT_EXPECT_TRUE(w.done);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(w.got, 100);

	// A plain blocking read returns what there is once something comes.
	w = {};
	// Clearing w also cleared MSG_WAITALL, so 7 bytes are enough to end this request for 100.
	w.so = b;
	w.len = 100;
	kt_spawn(reader, &w, 60, "reader2");
	kt_settle();
	KT_EXPECT_FALSE(w.done);
	KT_EXPECT_EQ(kt_send(a, part, 7, 0), 0);
	kt_settle();
	KT_EXPECT_TRUE(w.done);
	KT_EXPECT_EQ(w.got, 7);

	// Closing the writer's end wakes a reader with end of file.
	w = {};
	w.so = b;
	w.len = 100;
	kt_spawn(reader, &w, 60, "reader3");
	kt_settle();
	KT_EXPECT_FALSE(w.done);
	soclose(a);
	kt_settle();
	KT_EXPECT_TRUE(w.done);
	// An orderly close by the peer is end of file, not an error: result 0 with nothing read.
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(w.got, 0);
	soclose(b);
}

// A peek for more than the buffer can hold returns what is there: the
// wait for the rest is for an empty buffer only, so new data never makes
// the peek copy the buffer's front a second time.
KTEST(SockIO, PeekWaitAllPastHighWater)
{
	uint32_t ss = ktproto_sendspace, rs = ktproto_recvspace;
	// The peek below asks for 100 bytes of a buffer that holds 64, so its request can never be met
	// in full.
	ktproto_sendspace = ktproto_recvspace = 64;
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	char part[40];
	for (int i = 0; i < (int)sizeof(part); i++)
		part[i] = (char)('A' + i);
	KT_ASSERT_EQ(kt_send(a, part, 40, 0), 0);
	static struct waiter w;
	w = {};
	w.so = b;
	w.len = 100;
	w.flags = MSG_PEEK | MSG_WAITALL;
	kt_spawn(reader, &w, 60, "peeker");
	kt_settle();
	// Taken before the next send, because that send would also free a reader stuck in its wait and
	// so hide it. The check itself comes after the send.
	bool returned = w.done;
	// A reader still waiting is freed by more data.
	KT_EXPECT_EQ(kt_send(a, part, 20, 0), 0);
	kt_settle();
	KT_EXPECT_TRUE(returned);
	KT_EXPECT_TRUE(w.done);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(w.got, 40);
	KT_EXPECT_EQ(memcmp(w.buf, part, 40), 0);
	// The buffer holds each byte once.
	char back[100];
	rx r = kt_recv(b, back, sizeof(back), MSG_DONTWAIT);
	KT_EXPECT_EQ(r.error, 0);
	// 40 and 20 bytes fit together under the mark of 64, so the second send did not block and both
	// parts are here in order.
	KT_EXPECT_EQ(r.len, 60);
	KT_EXPECT_EQ(memcmp(back, part, 40), 0);
	KT_EXPECT_EQ(memcmp(back + 40, part, 20), 0);
	soclose(a);
	soclose(b);
	ktproto_sendspace = ss;
	ktproto_recvspace = rs;
}

KTEST(SockIO, BlockingWriterWoken)
{
	uint32_t ss = ktproto_sendspace, rs = ktproto_recvspace;
	ktproto_sendspace = ktproto_recvspace = 1024;
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	static uint8_t fill[2048];
	memset(fill, 'f', sizeof(fill));
	// Both buffers full: a non-blocking send refuses.
	KT_EXPECT_EQ(kt_send(a, fill, 2048, 0), 0);
	// The receiver takes 1024 bytes and the other 1024 stay in the sender's buffer. The 2048-byte
	// send therefore completes without sleeping, yet leaves no room for another byte.
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 1024u);
	KT_EXPECT_EQ(a->so_snd.sb_cc, 1024u);
	KT_EXPECT_EQ(kt_send(a, fill, 10, MSG_DONTWAIT), EWOULDBLOCK);
	// The socket's own non-blocking state must refuse just as the flag for a single call does. It
	// is cleared again because the writer below has to sleep.
	a->so_state |= SS_NBIO;
	KT_EXPECT_EQ(kt_send(a, fill, 10, 0), EWOULDBLOCK);
	a->so_state &= ~SS_NBIO;

	static struct waiter w;
	w = {};
	w.so = a;
	w.len = 200;
	memset(w.buf, 'w', sizeof(w.buf));
	kt_spawn(writer, &w, 60, "writer");
	kt_settle();
	KT_EXPECT_FALSE(w.done);
	KT_EXPECT_TRUE((a->so_snd.sb_flags & SB_WAIT) != 0);
	// Reading makes room all along the way.
	static uint8_t sink[4096];
	int total = 0;
	// Each read frees space, and settling lets queued data and the writer move on. The limit of
	// ten rounds turns a missed wakeup into a failed check instead of an endless loop.
	for (int i = 0; i < 10 && total < 2048 + 200; i++) {
		rx r = kt_recv(b, sink + total, (int)sizeof(sink) - total, MSG_DONTWAIT);
		if (r.error == 0)
			total += r.len;
		kt_settle();
	}
	KT_EXPECT_TRUE(w.done);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(total, 2048 + 200);
	// The border between old and new data: 2048 queued bytes end at index 2047, and the blocked
	// writer's bytes follow without overtaking them.
	KT_EXPECT_EQ(sink[2047], 'f');
	KT_EXPECT_EQ(sink[2048], 'w');
	soclose(a);
	soclose(b);
	ktproto_sendspace = ss;
	ktproto_recvspace = rs;
}

KTEST(SockIO, ReceiveTimeout)
{
	struct socket *a = kt_dgram(103);
	int32_t tv[2] = { 0, 50000 };   // 50 ms
	KT_ASSERT_EQ(so_setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)), 0);
	// tick is the length of a clock tick in microseconds; with 1000, the 50 ms become 50 ticks.
	int want = 50000 / tick;
	KT_EXPECT_EQ(a->so_rcv.sb_timeo, want);
	char buf[4];
	int before = ticks;
	rx r = kt_recv(a, buf, sizeof(buf), 0);
	KT_EXPECT_EQ(r.error, EWOULDBLOCK);
	// Only a lower bound, since the thread may be scheduled some time after its timeout has
	// expired.
	KT_EXPECT_GE(ticks - before, want);
	soclose(a);
}

KTEST(SockIO, OutOfBand)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	KT_EXPECT_EQ(kt_send(a, "abc", 3, 0), 0);
	KT_EXPECT_EQ(kt_send(a, "deX", 3, MSG_OOB), 0);
	KT_EXPECT_EQ(ktproto_stats.last_sendflags, (uint32_t)PRUS_OOB);
	// The mark counts the in-band bytes ahead of the urgent one: three from the first send and
	// "de" from the second. The X is kept out of the stream.
	KT_EXPECT_EQ(b->so_oobmark, 5u);
	KT_EXPECT_EQ(sopoll(b, POLLPRI | POLLRDBAND, nullptr, curthread), POLLPRI | POLLRDBAND);
	char buf[16];
	// Reading stops at the mark.
	rx r = kt_recv(b, buf, sizeof(buf), 0);
	KT_EXPECT_EQ(r.len, 5);
	KT_EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
	// The read counted the mark down from 5 to 0; from then on SS_RCVATMARK tells that the reader
	// stands at it.
	KT_EXPECT_EQ(b->so_oobmark, 0u);
	KT_EXPECT_TRUE((b->so_rcv.sb_state & SS_RCVATMARK) != 0);
	// MSG_PEEK leaves the urgent byte for the next call. That call consumes it, so the third finds
	// nothing.
	r = kt_recv(b, buf, sizeof(buf), MSG_OOB | MSG_PEEK);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.len, 1);
	r = kt_recv(b, buf, sizeof(buf), MSG_OOB);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.len, 1);
	KT_EXPECT_EQ(buf[0], 'X');
	KT_EXPECT_EQ(kt_recv(b, buf, sizeof(buf), MSG_OOB).error, EINVAL);   // nothing urgent left
	soclose(a);
	soclose(b);
}

KTEST(SockIO, PendingErrorOnce)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	char buf[4];
	b->so_error = ECONNRESET;
	KT_EXPECT_EQ(kt_recv(b, buf, sizeof(buf), MSG_PEEK).error, ECONNRESET);   // peek keeps it
	KT_EXPECT_EQ(kt_recv(b, buf, sizeof(buf), 0).error, ECONNRESET);
	// The read before has cleared the error, so this one would block without MSG_DONTWAIT.
	KT_EXPECT_EQ(kt_recv(b, buf, sizeof(buf), MSG_DONTWAIT).error, EWOULDBLOCK);
	a->so_error = EHOSTUNREACH;
	KT_EXPECT_EQ(kt_send(a, "x", 1, 0), EHOSTUNREACH);
	KT_EXPECT_EQ(a->so_error, 0);
	a->so_error = ENETDOWN;
	// The pending error is the option's value here and so comes back positive; a failed get would
	// be negative. Reading it also clears it, as the second get shows.
	KT_EXPECT_EQ(getint(a, SO_ERROR), ENETDOWN);
	KT_EXPECT_EQ(getint(a, SO_ERROR), 0);
	soclose(a);
	soclose(b);
}

KTEST(SockIO, FlagOptions)
{
	struct socket *so = kt_dgram(104);
	const int flags[] = { SO_DEBUG, SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE, SO_BROADCAST, SO_USELOOPBACK,
		SO_OOBINLINE, SO_REUSEPORT, SO_TIMESTAMP, SO_NOSIGPIPE, SO_BINTIME, SO_FLAG4000, SO_FLAG80000,
		SO_FLAG200000 };
	for (int f : flags) {
		// Setting 5 and not 1 shows that the value only counts as non-zero: what is stored and
		// read back is the option's own bit.
		KT_EXPECT_EQ(setint(so, f, 5), 0);
		KT_EXPECT_EQ(getint(so, f), f);
		KT_EXPECT_TRUE((so->so_options & (uint32_t)f) != 0);
		KT_EXPECT_EQ(setint(so, f, 0), 0);
		KT_EXPECT_EQ(getint(so, f), 0);
	}
	// This flag can be set but not read, as the list of refused gets below shows, so so_options is
	// looked at directly.
	KT_EXPECT_EQ(setint(so, SO_FLAG100000, 1), 0);
	KT_EXPECT_TRUE((so->so_options & SO_FLAG100000) != 0);
	const int set_refused[] = { SO_ACCEPTCONN, SO_ERROR, SO_TYPE, SO_PEERLABEL, SO_LISTENQLIMIT, SO_LISTENQLEN,
		SO_LISTENINCQLEN, SO_PCBID, 0x7777 };
	for (int o : set_refused)
		KT_EXPECT_EQ(setint(so, o, 1), ENOPROTOOPT);
	const int get_refused[] = { SO_CLOSEONDISCONNECT, SO_FLAG100000, SO_SAINFO, 0x7777 };
	for (int o : get_refused)
		KT_EXPECT_EQ(getint(so, o), -ENOPROTOOPT);
	KT_EXPECT_EQ(getint(so, SO_TYPE), SOCK_DGRAM);
	KT_EXPECT_EQ(getint(so, SO_ACCEPTCONN), 0);
	// Only the low 32 bits of the pcb address fit the option's value.
	KT_EXPECT_EQ(getint(so, SO_PCBID), (int)(uint32_t)(uintptr_t)so->so_pcb);
	// A value shorter than the option's is refused.
	uint16_t shortv = 1;
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &shortv, sizeof(shortv)), EINVAL);
	soclose(so);
}

KTEST(SockIO, ValueOptions)
{
	struct socket *so = kt_dgram(105);
	// The pair is an on/off value and the seconds to linger.
	int32_t l[2] = { 1, 7 };
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LINGER, l, sizeof(l)), 0);
	int32_t lg[2] = {};
	size_t len = sizeof(lg);
	KT_EXPECT_EQ(getopt_(so, SO_LINGER, lg, &len), 0);
	KT_EXPECT_EQ(len, sizeof(lg));
	// The on/off half comes back as the option's bit, not as the 1 that was set.
	KT_EXPECT_EQ(lg[0], 0x80);
	KT_EXPECT_EQ(lg[1], 7);
	l[0] = 0;
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LINGER, l, sizeof(l)), 0);
	KT_EXPECT_EQ(so->so_options & SO_LINGER, 0u);
	// Four bytes cover only the on/off half of the pair.
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LINGER, l, 4), EINVAL);

	// Buffer sizes: at least 1, at most the largest reservation.
	KT_EXPECT_EQ(setint(so, SO_SNDBUF, 0), EINVAL);
	KT_EXPECT_EQ(setint(so, SO_RCVBUF, -5), EINVAL);
	KT_EXPECT_EQ(setint(so, SO_RCVBUF, (int)sb_max_adj + 1), ENOBUFS);
	KT_EXPECT_EQ(setint(so, SO_RCVBUF, 4096), 0);
	KT_EXPECT_EQ(getint(so, SO_RCVBUF), 4096);
	KT_EXPECT_EQ(setint(so, SO_SNDBUF, 3000), 0);
	KT_EXPECT_EQ(getint(so, SO_SNDBUF), 3000);
	// Low-water marks are kept within the high-water mark.
	KT_EXPECT_EQ(setint(so, SO_RCVLOWAT, 10000), 0);
	// 10000 is accepted but cut to the receive buffer's size, which was set to 4096 above; the
	// order of these calls matters.
	KT_EXPECT_EQ(getint(so, SO_RCVLOWAT), 4096);
	KT_EXPECT_EQ(setint(so, SO_SNDLOWAT, 100), 0);
	KT_EXPECT_EQ(getint(so, SO_SNDLOWAT), 100);
	KT_EXPECT_EQ(setint(so, SO_SNDLOWAT, 0), EINVAL);

	// Timeouts.
	const struct { int32_t sec, usec; int error; int32_t ticks; } tcases[] = {
		{ 0, 1, 0, 1 }, { 2, 0, 0, 2 * hz }, { 0, 0, 0, 0 }, { -1, 0, EDOM, 0 }, { 0, -1, EDOM, 0 },
		{ 0, 1000000, EDOM, 0 }, { INT32_MAX / hz + 1, 0, EDOM, 0 },
	};
	// One microsecond rounds up to a full tick, because 0 is the value for no timeout. The last
	// row is the first count of seconds that overflows in ticks: with hz at 1000, 2147484 seconds
	// make 2147484000, above INT32_MAX.
	for (auto &tc : tcases) {
		int32_t tv[2] = { tc.sec, tc.usec };
		// A marker no accepted case produces: it must survive a refused set and be overwritten by
		// a good one, even by the one that stores 0.
		so->so_snd.sb_timeo = -7;
		KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_SNDTIMEO, tv, sizeof(tv)), tc.error);
		KT_EXPECT_EQ(so->so_snd.sb_timeo, tc.error == 0 ? tc.ticks : -7);
	}
	so->so_rcv.sb_timeo = hz + 3;
	int32_t tv[2] = {};
	len = sizeof(tv);
	KT_EXPECT_EQ(getopt_(so, SO_RCVTIMEO, tv, &len), 0);
	// hz + 3 ticks split into one whole second and three ticks' worth of microseconds.
	KT_EXPECT_EQ(tv[0], 1);
	KT_EXPECT_EQ(tv[1], 3 * tick);

	// Logical router: once, and only real ids.
	KT_EXPECT_EQ(getint(so, SO_LRID), 255);
	// 255 is what a socket without an id reports, so it cannot be chosen as one.
	KT_EXPECT_EQ(setint(so, SO_LRID, 255), EINVAL);
	KT_EXPECT_EQ(setint(so, SO_LRID, -1), EINVAL);
	KT_EXPECT_EQ(setint(so, SO_LRID, 9), 0);
	KT_EXPECT_EQ(getint(so, SO_LRID), 9);
	KT_EXPECT_EQ(setint(so, SO_LRID, 10), EADDRINUSE);
	// A label request names its text by a user address, which a kernel
	// caller has not got: refused, after a value shorter than a request
	// (the label calls from programs are usr/tests/maclabels').
	uint8_t lab[8] = {};
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LABEL, lab, sizeof(lab)), EINVAL);
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LABEL, lab, 4), EINVAL);
	const struct { int name; size_t size; int error; } lcases[] = {
		{ SO_LABEL, 8, EINVAL }, { SO_LABEL, 4, EINVAL },
		{ SO_PEERLABEL, 8, EINVAL }, { SO_PEERLABEL, 4, EINVAL },
	};
	for (auto &tc : lcases) {
		size_t llen = tc.size;
		KT_EXPECT_EQ(getopt_(so, tc.name, lab, &llen), tc.error);
	}
	soclose(so);

	// A listener reports its queues.
	struct socket *ls = kt_socket(SOCK_STREAM);
	KT_EXPECT_EQ(solisten(ls, 3, curthread), 0);
	KT_EXPECT_EQ(getint(ls, SO_ACCEPTCONN), SO_ACCEPTCONN);
	KT_EXPECT_EQ(getint(ls, SO_LISTENQLIMIT), 3);
	// State 0 means not yet connected, so the new socket counts on the incomplete queue only. It
	// is not closed here, since closing the listener disposes of it.
	KT_EXPECT_TRUE(sonewconn(ls, 0) != nullptr);
	KT_EXPECT_EQ(getint(ls, SO_LISTENINCQLEN), 1);
	KT_EXPECT_EQ(getint(ls, SO_LISTENQLEN), 0);
	soclose(ls);
}

KTEST(SockIO, ProtocolLevelOptions)
{
	struct socket *so = kt_dgram(106);
	// The counter runs across tests, so the checks compare against its value at the start.
	uint32_t calls = ktproto_stats.ctloutput;
	int v = 1;
	struct sockopt sopt = { SOPT_SET, 6, 1, &v, sizeof(v), nullptr };
	// An error the socket layer would not give for these calls, which shows when the protocol's
	// answer is passed on and when it is dropped.
	ktproto_stats.ctloutput_error = EPERM;
	KT_EXPECT_EQ(sosetopt(so, &sopt), EPERM);         // other levels: the protocol's answer
	KT_EXPECT_EQ(ktproto_stats.ctloutput, calls + 1);
	// A successful socket-level set is shown to the protocol, whose answer
	// does not count; a failed one is not.
	KT_EXPECT_EQ(setint(so, SO_KEEPALIVE, 1), 0);
	KT_EXPECT_EQ(ktproto_stats.ctloutput, calls + 2);
	KT_EXPECT_EQ(setint(so, SO_SNDBUF, 0), EINVAL);
	KT_EXPECT_EQ(ktproto_stats.ctloutput, calls + 2);
	KT_EXPECT_EQ(getint(so, SO_KEEPALIVE), SO_KEEPALIVE);
	KT_EXPECT_EQ(ktproto_stats.ctloutput, calls + 2);   // gets stay in the socket layer
	ktproto_stats.ctloutput_error = 0;
	soclose(so);
}

KTEST(SockIO, PrivilegedOptions)
{
	struct socket *so = kt_dgram(107);
	struct ucred *saved = curthread->td_ucred;
	struct ucred *user = crget();
	user->cr_uid = 1000;
	uint8_t sa[60] = {};
	int v = 3;

	// From here to the restore the thread acts as uid 1000. Naming curthread in the requests is
	// what makes the privilege check apply; setint and so_setsockopt name no thread.
	curthread->td_ucred = user;
	struct sockopt s1 = { SOPT_SET, SOL_SOCKET, SO_SAINFO, sa, sizeof(sa), curthread };
	KT_EXPECT_EQ(sosetopt(so, &s1), EPERM);
	struct sockopt s2 = { SOPT_SET, SOL_SOCKET, SO_LRID, &v, sizeof(v), curthread };
	KT_EXPECT_EQ(sosetopt(so, &s2), EPERM);
	KT_EXPECT_EQ(so->so_lrid, LOGICAL_ROUTER_ID_UNSPEC);
	curthread->td_ucred = saved;

	// The superuser gets past the check, to the value's size.
	KT_ASSERT_EQ(saved->cr_uid, 0u);
	// An empty value tells the two checks apart: EINVAL instead of EPERM means that the privilege
	// check was passed and the size was looked at next.
	s1.sopt_val = nullptr;
	s1.sopt_valsize = 0;
	KT_EXPECT_EQ(sosetopt(so, &s1), EINVAL);
	s2.sopt_val = nullptr;
	s2.sopt_valsize = 0;
	KT_EXPECT_EQ(sosetopt(so, &s2), EINVAL);
	// Kernel callers need no check; there is no association to attach.
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_SAINFO, sa, sizeof(sa)), EINVAL);
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_SAINFO, sa, 59), EINVAL);
	KT_EXPECT_EQ(so_setsockopt(so, SOL_SOCKET, SO_LRID, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(so->so_lrid, 3);

	// Dropped only after the thread has its saved credential back, so td_ucred never points to a
	// freed one.
	crfree(user);
	soclose(so);
}

KTEST(SockIO, OptionChains)
{
	static uint8_t val[300], out[300];
	for (int i = 0; i < 300; i++)
		val[i] = (uint8_t)(255 - i);
	// 232 bytes still fit in a plain mbuf with a packet header; 300 need a cluster, but still only
	// one mbuf.
	const struct { size_t size; int mbufs; bool cluster; } cases[] = { { 100, 1, false }, { 232, 1, false },
		{ 300, 1, true } };
	for (auto &tc : cases) {
		struct sockopt sopt = { SOPT_SET, 41, 1, val, tc.size, nullptr };
		struct mbuf *m = nullptr;
		// soopt_getm only builds a chain of the right length; the value gets into it with
		// soopt_mcopyin below.
		KT_ASSERT_EQ(soopt_getm(&sopt, &m), 0);
		int n = 0;
		for (struct mbuf *x = m; x != nullptr; x = x->m_next)
			n++;
		KT_EXPECT_EQ(n, tc.mbufs);
		KT_EXPECT_EQ((m->m_flags & M_EXT) != 0, tc.cluster);
		KT_EXPECT_EQ(m_length(m, nullptr), (int)tc.size);
		KT_ASSERT_EQ(soopt_mcopyin(&sopt, m), 0);
		struct sockopt gopt = { SOPT_GET, 41, 1, out, sizeof(out), nullptr };
		// Removes what the case before copied, so a copy-out that does nothing cannot pass.
		bzero(out, sizeof(out));
		KT_EXPECT_EQ(soopt_mcopyout(&gopt, m), 0);
		// The request offers 300 bytes of room and comes back with the number copied.
		KT_EXPECT_EQ(gopt.sopt_valsize, tc.size);
		KT_EXPECT_EQ(memcmp(out, val, tc.size), 0);
		m_freem(m);
	}
	// An mbuf that does not fit the caller's buffer: refused, chain freed.
	struct sockopt sopt = { SOPT_SET, 41, 1, val, 100, nullptr };
	struct mbuf *m = nullptr;
	KT_ASSERT_EQ(soopt_getm(&sopt, &m), 0);
	struct sockopt gopt = { SOPT_GET, 41, 1, out, 50, nullptr };
	// Here 100 bytes meet room for 50. Since the failure has already freed the chain, an m_freem
	// as in the loop above would free it twice.
	KT_EXPECT_EQ(soopt_mcopyout(&gopt, m), EINVAL);
}

KTEST(SockIO, Poll)
{
	struct socket *a = kt_dgram(108), *b = kt_dgram(208);
	const int rd = POLLIN | POLLRDNORM;
	KT_EXPECT_EQ(sopoll(b, rd | POLLOUT, nullptr, curthread), POLLOUT);
	KT_EXPECT_EQ(kt_sendto(a, "x", 1, 208, nullptr, 0), 0);
	KT_EXPECT_EQ(sopoll(b, rd | 0x2000, nullptr, curthread), rd | 0x2000);
	char buf[4];
	// Drains the datagram so that the next poll finds nothing ready.
	kt_recv(b, buf, sizeof(buf), 0);
	// Nothing ready: the poller is recorded on the buffers asked about.
	KT_EXPECT_EQ(sopoll(b, rd, nullptr, curthread), 0);
	KT_EXPECT_TRUE((b->so_rcv.sb_flags & SB_SEL) != 0);
	KT_EXPECT_TRUE(b->so_rcv.sb_sel.si_thread == curthread);
	KT_EXPECT_EQ(b->so_snd.sb_flags & SB_SEL, 0);
	// The thread does not go on to sleep in a poll, so its record on the buffers has to be taken
	// off by hand.
	clear_selinfo_list(curthread);
	// A shut receive side reads as ready, but not for 0x2000.
	socantrcvmore(b);
	KT_EXPECT_EQ(sopoll(b, rd | 0x2000, nullptr, curthread), rd);
	clear_selinfo_list(curthread);

	// Connection-oriented: not writable until connected.
	struct socket *s = kt_socket(SOCK_STREAM);
	KT_EXPECT_EQ(sopoll(s, POLLOUT, nullptr, curthread), 0);
	clear_selinfo_list(curthread);
	// The flag outlives the call above, which removes the thread's record but not the buffer's
	// SB_SEL.
	KT_EXPECT_TRUE((s->so_snd.sb_flags & SB_SEL) != 0);
	// A listener is readable with a connection waiting.
	struct socket *l = kt_socket(SOCK_STREAM);
	KT_EXPECT_EQ(solisten(l, 5, curthread), 0);
	KT_EXPECT_EQ(sopoll(l, rd, nullptr, nullptr), 0);
	struct sockaddr *name = nullptr;
	// The listener was never bound to a chosen port, so its address is asked of the protocol. The
	// result is the caller's to free.
	KT_ASSERT_EQ(l->so_proto->pr_usrreqs->pru_sockaddr(l, &name), 0);
	KT_EXPECT_EQ(soconnect(s, name, curthread), 0);
	free(name, M_SONAME);
	KT_EXPECT_EQ(sopoll(l, rd, nullptr, nullptr), rd);
	KT_EXPECT_EQ(sopoll(s, POLLOUT, nullptr, nullptr), POLLOUT);
	// A pending error makes everything ready.
	s->so_error = EPIPE;
	KT_EXPECT_EQ(sopoll(s, rd | POLLOUT | 0x2000, nullptr, nullptr), rd | POLLOUT | 0x2000);
	s->so_error = 0;
	soclose(s);
	soclose(l);
	soclose(a);
	soclose(b);
}

// Global because the hook is handed only a socket; the test changes it between two calls of the
// same note.
int ifstate_ready;
int fake_ifstate(struct socket *) { return ifstate_ready; }

KTEST(SockIO, EventFilters)
{
	struct socket *a = kt_dgram(109), *b = kt_dgram(209);
	// Only data is filled in, as it leads from the file to the socket. fp is reused for other
	// sockets below, each time after the earlier notes have been detached.
	struct file fp = {};
	fp.data = b;
	struct knote rk = {}, wk = {}, bad = {};
	rk.kn_filter = EVFILT_READ;
	wk.kn_filter = EVFILT_WRITE;
	bad.kn_filter = EVFILT_PROC;
	KT_EXPECT_EQ(soo_kqfilter(&fp, &bad), EINVAL);
	KT_ASSERT_EQ(soo_kqfilter(&fp, &rk), 0);
	KT_ASSERT_EQ(soo_kqfilter(&fp, &wk), 0);
	KT_EXPECT_TRUE((b->so_rcv.sb_flags & SB_KNOTE) != 0 && (b->so_snd.sb_flags & SB_KNOTE) != 0);
	KT_EXPECT_EQ(rk.kn_status & KN_ACTIVE, 0u);

	// Data arriving posts the read note with the data byte count.
	struct mbuf *c = sbcreatecontrol("zz", 2, 1, 0);
	KT_EXPECT_EQ(kt_sendto(a, "12345", 5, 209, c, 0), 0);
	KT_EXPECT_TRUE((rk.kn_status & KN_ACTIVE) != 0);
	KT_EXPECT_EQ(rk.kn_data, 5);   // address and control bytes are not data
	// Asking for more than is there holds the note back.
	rk.kn_status = 0;
	// With NOTE_LOWAT the note's own threshold applies: 5 bytes are there, 1000 are asked for.
	rk.kn_sfflags = NOTE_LOWAT;
	rk.kn_sdata = 1000;
	// Calling f_event by hand means taking the buffer lock that it expects to be held.
	SOCKBUF_LOCK(&b->so_rcv);
	KT_EXPECT_EQ(rk.kn_fop->f_event(&rk, 0), 0);
	SOCKBUF_UNLOCK(&b->so_rcv);
	// The write note reports the free space.
	SOCKBUF_LOCK(&b->so_snd);
	KT_EXPECT_EQ(wk.kn_fop->f_event(&wk, 0), 1);
	KT_EXPECT_EQ(wk.kn_data, (int32_t)sbspace(&b->so_snd));
	SOCKBUF_UNLOCK(&b->so_snd);
	// Shutting the sides sets end of file with the pending error.
	b->so_error = 0;
	socantrcvmore(b);
	// End of file is flagged although the threshold of 1000 is still set and not met.
	KT_EXPECT_TRUE((rk.kn_flags & EV_EOF) != 0);
	// Detach empties the lists.
	rk.kn_fop->f_detach(&rk);
	wk.kn_fop->f_detach(&wk);
	// Each buffer carried a single note, so removing it also clears the flag.
	KT_EXPECT_EQ(b->so_rcv.sb_flags & SB_KNOTE, 0);
	KT_EXPECT_EQ(b->so_snd.sb_flags & SB_KNOTE, 0);

	// Readiness from the routing socket's ifstate chain: the note only.
	struct socket *r = kt_dgram(309);
	r->so_options |= SO_IFSTATE_READ;
	rts_ifstate_ready_hook = fake_ifstate;
	fp.data = r;
	struct knote ik = {};
	ik.kn_filter = EVFILT_READ;
	KT_ASSERT_EQ(soo_kqfilter(&fp, &ik), 0);
	SOCKBUF_LOCK(&r->so_rcv);
	KT_EXPECT_EQ(ik.kn_fop->f_event(&ik, 0), 0);
	// No data arrives between the two calls; the hook's answer alone turns the note ready.
	ifstate_ready = 1;
	KT_EXPECT_EQ(ik.kn_fop->f_event(&ik, 0), 1);
	SOCKBUF_UNLOCK(&r->so_rcv);
	KT_EXPECT_EQ(sopoll(r, POLLIN, nullptr, nullptr), 0);
	ik.kn_fop->f_detach(&ik);
	// The hook is global and would otherwise be asked about the sockets of later tests.
	rts_ifstate_ready_hook = nullptr;

	// A connection-oriented socket is never writable unconnected; a
	// listener's read note counts waiting connections.
	struct socket *s = kt_socket(SOCK_STREAM);
	fp.data = s;
	struct knote swk = {};
	swk.kn_filter = EVFILT_WRITE;
	KT_ASSERT_EQ(soo_kqfilter(&fp, &swk), 0);
	SOCKBUF_LOCK(&s->so_snd);
	KT_EXPECT_EQ(swk.kn_fop->f_event(&swk, 0), 0);
	// The free space is reported even though the note is not ready, so kn_data alone does not mean
	// writable.
	KT_EXPECT_GT(swk.kn_data, 0);
	SOCKBUF_UNLOCK(&s->so_snd);
	swk.kn_fop->f_detach(&swk);
	KT_EXPECT_EQ(solisten(s, 5, curthread), 0);
	struct knote lk = {};
	lk.kn_filter = EVFILT_READ;
	KT_ASSERT_EQ(soo_kqfilter(&fp, &lk), 0);
	// SS_ISCONNECTED puts the new socket straight on the complete queue, which is what the read
	// note counts.
	KT_EXPECT_TRUE(sonewconn(s, SS_ISCONNECTED) != nullptr);
	KT_EXPECT_TRUE((lk.kn_status & KN_ACTIVE) != 0);
	KT_EXPECT_EQ(lk.kn_data, 1);
	// The note lives on this stack frame and is linked into the socket's buffer, so it must be
	// detached before the socket is closed and the function returns.
	lk.kn_fop->f_detach(&lk);
	soclose(s);
	soclose(r);
	soclose(a);
	soclose(b);
}

} // namespace
