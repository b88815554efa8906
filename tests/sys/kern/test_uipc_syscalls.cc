// The socket system calls and socket descriptors, driven through the real
// system-call entry with every buffer in the process's user space (the
// 32-bit machine's records: message header 28 bytes, old header 24, iovec
// 8, control header 12, lengths 4), on sockets of the test family.
#include <initializer_list>

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signalvar.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"
#include "tests/sys/kern/ktest_proto.h"

namespace {

constexpr uvaddr_t BADADDR = 0x00f00000;    // nothing mapped there

// A bump allocator over one region of the process's user memory.
struct umem {
	uvaddr_t base = 0, next = 0;
	void init()
	{
		KT_ASSERT_EQ(hosted_user_alloc(64 * 1024, &base), 0);
		next = base;
	}
	uvaddr_t alloc(size_t n)
	{
		uvaddr_t a = next;
		next += (uvaddr_t)((n + 7) & ~(size_t)7);
		return a;
	}
};
umem um;

uvaddr_t uput(const void *p, size_t n)
{
	uvaddr_t a = um.alloc(n);
	if (copyout(p, a, n) != 0)
		panic("uput");
	return a;
}
uvaddr_t uzero(size_t n)
{
	uvaddr_t a = um.alloc(n);
	for (size_t i = 0; i < n; i++)
		subyte(a + (uvaddr_t)i, 0);
	return a;
}
void uget(uvaddr_t a, void *p, size_t n)
{
	if (copyin(a, p, n) != 0)
		panic("uget");
}
uint32_t uget32(uvaddr_t a) { return (uint32_t)fuword32(a); }
uvaddr_t ulen(int32_t v) { return uput(&v, 4); }

int rv0;
int sys(int code, std::initializer_list<uint32_t> args)
{
	register_t w[SYS_MAXARGS] = {};
	int n = 0;
	for (uint32_t a : args)
		w[n++] = (register_t)a;
	register_t rv[2] = {0, 0};
	int error = syscall_enter(code, w, n, rv);
	rv0 = rv[0];
	return error;
}

void setup() { um.init(); }

int usock(int type)
{
	int proto = type == SOCK_DGRAM ? KTPROTO_DGRAM : type == SOCK_STREAM ? KTPROTO_STREAM : KTPROTO_SEQPACKET;
	if (sys(SYS_socket, {(uint32_t)AF_KTPROTO, (uint32_t)type, (uint32_t)proto}) != 0)
		return -1;
	return rv0;
}

uvaddr_t uaddr(uint16_t port)
{
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	return uput(&sa, sizeof(sa));
}

int ubind(int s, uint16_t port) { return sys(SYS_bind, {(uint32_t)s, uaddr(port), 16}); }

struct socket *sock_of(int fd) { return (struct socket *)kt_file(fd)->data; }

// A listener on port and a connected pair through it: *c the connecting
// end, *a the accepted one.
void stream_pair(uint16_t port, int *l, int *c, int *a)
{
	*l = usock(SOCK_STREAM);
	KT_ASSERT_EQ(ubind(*l, port), 0);
	KT_ASSERT_EQ(sys(SYS_listen, {(uint32_t)*l, 5}), 0);
	*c = usock(SOCK_STREAM);
	KT_ASSERT_EQ(sys(SYS_connect, {(uint32_t)*c, uaddr(port), 16}), 0);
	KT_ASSERT_EQ(sys(SYS_accept, {(uint32_t)*l, 0, 0}), 0);
	*a = rv0;
}

// A user message header; fields as the 32-bit machine lays them out.
uvaddr_t umsghdr(uvaddr_t name, uint32_t namelen, uvaddr_t iov, uint32_t iovlen, uvaddr_t ctl, uint32_t ctllen,
    uint32_t flags = 0)
{
	uint32_t w[7] = {name, namelen, iov, iovlen, ctl, ctllen, flags};
	return uput(w, sizeof(w));
}
uvaddr_t uomsghdr(uvaddr_t name, uint32_t namelen, uvaddr_t iov, uint32_t iovlen, uvaddr_t rights, uint32_t rlen)
{
	uint32_t w[6] = {name, namelen, iov, iovlen, rights, rlen};
	return uput(w, sizeof(w));
}
uvaddr_t uiov1(uvaddr_t base, uint32_t len)
{
	uint32_t w[2] = {base, len};
	return uput(w, sizeof(w));
}

// A recording trusted channel.
struct tc_rec {
	int calls;
	uint8_t family;
	uint8_t data0;
	int flag;
	int answer;
} tcr;
int tc_on(void) { return 1; }
int tc_check_rec(struct socket *so, struct sockaddr *sa, int flag)
{
	KT_EXPECT_TRUE(SOCK_OWNED(so));
	tcr.calls++;
	tcr.family = sa->sa_family;
	tcr.data0 = (uint8_t)sa->sa_data[0];
	tcr.flag = flag;
	return tcr.answer;
}
const struct sock_trusted_channel tc_rec_ops = {tc_on, tc_check_rec};

// The peer of a test-family socket reported as an IPv4 address.
int peer_as_inet(struct socket *, struct sockaddr **nam)
{
	struct sockaddr sa = {};
	sa.sa_len = 16;
	sa.sa_family = AF_INET;
	sa.sa_data[0] = 0x42;
	*nam = sodupsockaddr(&sa, M_WAITOK);
	return 0;
}

// A connect that stays in progress.
int connect_pending(struct socket *so, struct sockaddr *, struct thread *)
{
	soisconnecting(so);
	return 0;
}

} // namespace

// User buffers that are not there and addresses too long run as
// usr/tests/sockcalls on local sockets.
KTEST(SocketCalls, DatagramSendtoRecvfromWithUserBuffers)
{
	setup();
	int r = usock(SOCK_DGRAM), s = usock(SOCK_DGRAM);
	KT_ASSERT_TRUE(r >= 0 && s >= 0);
	KT_EXPECT_EQ(kt_file(r)->type, DTYPE_SOCKET);
	KT_EXPECT_EQ(kt_file(r)->flags, FREAD | FWRITE);
	KT_EXPECT_TRUE(kt_file(r)->ops == &socketops);
	KT_ASSERT_EQ(ubind(r, 5000), 0);
	KT_ASSERT_EQ(ubind(s, 5001), 0);

	uvaddr_t msg = uput("hello, sockets", 14);
	KT_ASSERT_EQ(sys(SYS_sendto, {(uint32_t)s, msg, 14, 0, uaddr(5000), 16}), 0);
	KT_EXPECT_EQ(rv0, 14);
	uvaddr_t buf = uzero(64), from = uzero(16), fromlen = ulen(16);
	KT_ASSERT_EQ(sys(SYS_recvfrom, {(uint32_t)r, buf, 64, 0, from, fromlen}), 0);
	KT_EXPECT_EQ(rv0, 14);
	char got[15] = {};
	uget(buf, got, 14);
	KT_EXPECT_STREQ(got, "hello, sockets");
	struct sockaddr sa;
	uget(from, &sa, 16);
	KT_EXPECT_EQ(sa.sa_family, AF_KTPROTO);
	KT_EXPECT_EQ(ktproto_port(&sa), 5001);
	KT_EXPECT_EQ(uget32(fromlen), 16u);
}

KTEST(SocketCalls, AddressCopyInRules)
{
	setup();
	struct {
		uint8_t b0, b1;        // the caller's first two bytes
		uint32_t len;
		uint8_t want_len, want_family;
	} cases[] = {
		{16, AF_KTPROTO, 16, 16, AF_KTPROTO},   // new format: length byte replaced
		{99, AF_KTPROTO, 16, 16, AF_KTPROTO},
		{80, 0, 16, 16, 80},                    // old format: 16-bit family 80
		{81, 0, 16, 16, 0},                     // not an old family
		{2, 0, 16, 16, 2},
		{7, 0, 1, 1, 7},                        // one byte: only the length byte came
		{7, 0, 0, 0, 0},                        // nothing copied
	};
	for (auto &c : cases) {
		uint8_t raw[16] = {c.b0, c.b1, 0xaa, 0xbb};
		struct sockaddr *sa;
		KT_ASSERT_EQ(getsockaddr(&sa, uput(raw, 16), c.len), 0);
		KT_EXPECT_EQ(sa->sa_len, c.want_len);
		KT_EXPECT_EQ(sa->sa_family, c.want_family);
		// Short addresses read as zeros past their length.
		KT_EXPECT_EQ((uint8_t)sa->sa_data[0], c.len > 2 ? 0xaa : 0);
		free(sa, M_SONAME);
	}
	struct sockaddr *sa = (struct sockaddr *)1;
	KT_EXPECT_EQ(getsockaddr(&sa, uzero(300), 256), ENAMETOOLONG);
	KT_EXPECT_TRUE(sa == nullptr);
	KT_EXPECT_EQ(getsockaddr(&sa, BADADDR, 16), EFAULT);

	// Argument mbufs: lengths, clusters, faults.
	struct mbuf *m;
	uvaddr_t src = uzero(4096);
	KT_EXPECT_EQ(sockargs(&m, src, -1, MT_CONTROL), EINVAL);
	KT_EXPECT_EQ(sockargs(&m, src, 2049, MT_CONTROL), EINVAL);
	KT_EXPECT_EQ(sockargs(&m, BADADDR, 16, MT_CONTROL), EFAULT);
	KT_ASSERT_EQ(sockargs(&m, src, 232, MT_CONTROL), 0);
	KT_EXPECT_EQ(m->m_flags & M_EXT, 0u);
	KT_EXPECT_EQ(m->m_type, MT_CONTROL);
	m_freem(m);
	KT_ASSERT_EQ(sockargs(&m, src, 2048, MT_CONTROL), 0);
	KT_EXPECT_NE(m->m_flags & M_EXT, 0u);
	KT_EXPECT_EQ(m->m_len, 2048);
	m_freem(m);
	uint8_t oldsa[16] = {80, 0, 1, 2};
	KT_ASSERT_EQ(sockargs(&m, uput(oldsa, 16), 16, MT_SONAME), 0);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[0], 16);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[1], 80);
	m_freem(m);
}

// The calls' ENOTSOCK and EBADF run as usr/tests/sockcalls; getsock's
// references are the kernel's.
KTEST(SocketCalls, DescriptorLookup)
{
	setup();
	static struct tobj o;
	int nonsock = kt_open(&o);
	KT_ASSERT_TRUE(nonsock >= 0);
	int s = usock(SOCK_DGRAM);
	struct file *fp;
	struct filedesc *fdp = curthread->td_proc->p_fd;
	KT_EXPECT_EQ(getsock(fdp, nonsock, &fp), ENOTSOCK);
	KT_EXPECT_EQ(getsock(fdp, -1, &fp), EBADF);
	KT_EXPECT_EQ(getsock(fdp, fdp->nfiles, &fp), EBADF);
	KT_EXPECT_EQ(getsock(nullptr, s, &fp), EBADF);
	int32_t before = kt_file(s)->ref_count;
	KT_ASSERT_EQ(getsock(fdp, s, &fp), 0);
	KT_EXPECT_EQ(fp->ref_count, before + 1);
	fdrop(fp, curthread);
	KT_EXPECT_EQ(o.reads + o.writes, 0);
}

// Scattered sends, gathered receives, the header's limits and control
// refused, passed or cut run as usr/tests/sockmsgs on local sockets.

// The old calls' names, rights and sends run as usr/tests/sockmsgs on
// local sockets, which take rights as descriptors; that old rights of
// any length travel whole under a control header needs a protocol that
// does not.
KTEST(SocketCalls, OldRightsOfAnyLengthTravelWhole)
{
	setup();
	int r = usock(SOCK_DGRAM), s = usock(SOCK_DGRAM);
	KT_ASSERT_EQ(ubind(r, 7000), 0);
	KT_ASSERT_EQ(ubind(s, 7001), 0);
	uint8_t rights[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	uvaddr_t one = uiov1(uput("m", 1), 1);
	uvaddr_t oh = uomsghdr(uaddr(7000), 16, one, 1, uput(rights, 11), 11);
	KT_ASSERT_EQ(sys(SYS_osendmsg, {(uint32_t)s, oh, 0}), 0);
	uvaddr_t cbuf = uzero(64);
	uvaddr_t nh = umsghdr(0, 0, uiov1(uzero(4), 4), 1, cbuf, 64);
	KT_ASSERT_EQ(sys(SYS_recvmsg, {(uint32_t)r, nh, 0}), 0);
	KT_EXPECT_EQ(uget32(nh + 20), 23u);
	KT_EXPECT_EQ(uget32(cbuf), 23u);
	KT_EXPECT_EQ(uget32(cbuf + 4), 0xffffu);
	KT_EXPECT_EQ(uget32(cbuf + 8), 1u);
	uint8_t gotr[11];
	uget(cbuf + 12, gotr, 11);
	for (int i = 0; i < 11; i++)
		KT_EXPECT_EQ(gotr[i], rights[i]);
	// orecvmsg hands them back as they came.
	KT_ASSERT_EQ(sys(SYS_osendmsg, {(uint32_t)s, oh, 0}), 0);
	uvaddr_t rbuf = uzero(32);
	uvaddr_t orh = uomsghdr(0, 0, uiov1(uzero(4), 4), 1, rbuf, 32);
	KT_ASSERT_EQ(sys(SYS_orecvmsg, {(uint32_t)r, orh, 0}), 0);
	KT_EXPECT_EQ(uget32(orh + 20), 11u);
	uget(rbuf, gotr, 11);
	KT_EXPECT_EQ(gotr[0], 1);
	KT_EXPECT_EQ(gotr[10], 11);
}

// Accept's length rule, its errors, the descriptors it leaves and the
// peer and socket names run as usr/tests/sockmsgs; the accepted socket
// off the listener's queue and the error an aborted accept leaves are the
// kernel's records.
KTEST(SocketCalls, AcceptTakesTheSocketOffTheQueue)
{
	setup();
	int l, c, a;
	stream_pair(8000, &l, &c, &a);
	KT_ASSERT_TRUE(a >= 0);
	KT_EXPECT_TRUE(kt_file(a)->ops == &socketops);
	KT_EXPECT_EQ(sock_of(a)->so_head, nullptr);
	KT_EXPECT_EQ(sock_of(l)->so_qlen, 0);
	socantrcvmore(sock_of(l));
	KT_EXPECT_EQ(sys(SYS_accept, {(uint32_t)l, 0, 0}), ECONNABORTED);
	KT_EXPECT_EQ(sock_of(l)->so_error, 0);
}

KTEST(SocketCalls, ConnectInProgressAndAlready)
{
	setup();
	int l = usock(SOCK_STREAM);
	KT_ASSERT_EQ(ubind(l, 8100), 0);
	KT_ASSERT_EQ(sys(SYS_listen, {(uint32_t)l, 5}), 0);
	int c = usock(SOCK_STREAM);
	struct pr_usrreqs *pu = sock_of(c)->so_proto->pr_usrreqs;
	auto real = pu->pru_connect;
	pu->pru_connect = connect_pending;
	int one = 1;
	KT_ASSERT_EQ(sys(SYS_ioctl, {(uint32_t)c, FIONBIO, uput(&one, 4)}), 0);
	KT_EXPECT_NE(sock_of(c)->so_state & SS_NBIO, 0);
	KT_EXPECT_EQ(sys(SYS_connect, {(uint32_t)c, uaddr(8100), 16}), EINPROGRESS);
	KT_EXPECT_NE(sock_of(c)->so_state & SS_ISCONNECTING, 0);
	KT_EXPECT_EQ(sys(SYS_connect, {(uint32_t)c, uaddr(8100), 16}), EALREADY);
	pu->pru_connect = real;
	// A protocol refusal clears the connecting state.
	int d = usock(SOCK_STREAM);
	KT_EXPECT_EQ(sys(SYS_connect, {(uint32_t)d, uaddr(8199), 16}), ECONNREFUSED);
	KT_EXPECT_EQ(sock_of(d)->so_state & SS_ISCONNECTING, 0);
}

// The pair's data, its EFAULT, the descriptors it leaves and
// EPROTONOSUPPORT run as usr/tests/sockmsgs; that both sockets are
// detached is the protocol's count.
KTEST(SocketCalls, SocketpairsFailedCopyOutDetachesBoth)
{
	setup();
	uint32_t det = ktproto_stats.detaches;
	KT_EXPECT_EQ(sys(SYS_socketpair, {(uint32_t)AF_KTPROTO, SOCK_STREAM, 0, BADADDR}), EFAULT);
	KT_EXPECT_EQ(ktproto_stats.detaches, det + 2);
}

// The ioctls a socket refuses or answers and its status record run as
// usr/tests/sockmsgs; FIOASYNC's flags on the socket and its buffers,
// and the owner forgotten with the socket, are the kernel's records.
KTEST(SocketCalls, AsyncFlagsAndTheOwnersList)
{
	setup();
	int l, c, a;
	stream_pair(8300, &l, &c, &a);
	int on = 1, off = 0;
	KT_ASSERT_EQ(sys(SYS_ioctl, {(uint32_t)a, FIOASYNC, uput(&on, 4)}), 0);
	struct socket *so = sock_of(a);
	KT_EXPECT_NE(so->so_state & SS_ASYNC, 0);
	KT_EXPECT_NE(so->so_rcv.sb_flags & SB_ASYNC, 0);
	KT_EXPECT_NE(so->so_snd.sb_flags & SB_ASYNC, 0);
	KT_ASSERT_EQ(sys(SYS_ioctl, {(uint32_t)a, FIOASYNC, uput(&off, 4)}), 0);
	KT_EXPECT_EQ(so->so_state & SS_ASYNC, 0);
	KT_EXPECT_EQ(so->so_snd.sb_flags & SB_ASYNC, 0);
	int pid = curthread->td_proc->p_pid;
	KT_ASSERT_EQ(sys(SYS_ioctl, {(uint32_t)a, FIOSETOWN, uput(&pid, 4)}), 0);
	KT_EXPECT_FALSE(SLIST_EMPTY(&curthread->td_proc->p_sigiolst));
	KT_ASSERT_EQ(sys(SYS_close, {(uint32_t)a}), 0);
	KT_EXPECT_TRUE(SLIST_EMPTY(&curthread->td_proc->p_sigiolst));
}

// Options through user buffers run as usr/tests/sockmsgs; kernel
// buffers are the kernel's callers' own.
KTEST(SocketCalls, OptionsIntoKernelBuffers)
{
	setup();
	int s = usock(SOCK_DGRAM);
	int v = 12345;
	KT_ASSERT_EQ(kern_setsockopt(curthread, s, 0xffff, SO_SNDBUF, &v, UIO_SYSSPACE, 4), 0);
	int32_t sz = 4;
	int kv = 0;
	KT_ASSERT_EQ(kern_getsockopt(curthread, s, 0xffff, SO_SNDBUF, &kv, UIO_SYSSPACE, &sz), 0);
	KT_EXPECT_EQ(kv, 12345);
	KT_EXPECT_EQ(sz, 4);
	sz = 4;
	KT_ASSERT_EQ(kern_getsockopt(curthread, s, 0xffff, SO_SNDBUF, nullptr, UIO_SYSSPACE, &sz), 0);
	KT_EXPECT_EQ(sz, 0);
}

KTEST_BOOT(SocketCalls, BadValueSpacePanics, {nullptr, {}, "kern_setsockopt called with bad valseg"})
{
	setup();
	int s = usock(SOCK_DGRAM);
	int v = 1;
	(void)kern_setsockopt(curthread, s, 0xffff, SO_DEBUG, &v, UIO_NOCOPY, 4);
}

KTEST(SocketCalls, TrustedChannelStep)
{
	setup();
	const struct sock_trusted_channel *installed = sock_trusted_channel;
	sock_trusted_channel = nullptr;
	int r = usock(SOCK_DGRAM), s = usock(SOCK_DGRAM);
	KT_ASSERT_EQ(ubind(r, 9000), 0);
	// Off: no call anywhere.
	tcr = {};
	KT_ASSERT_EQ(ubind(s, 9001), 0);
	KT_EXPECT_EQ(tcr.calls, 0);
	sock_trusted_channel = &tc_rec_ops;

	// Binding a family that is neither IPv4 nor IPv6 needs no check.
	int t = usock(SOCK_DGRAM);
	KT_ASSERT_EQ(ubind(t, 9002), 0);
	KT_EXPECT_EQ(tcr.calls, 0);
	// Connect and send to an IPv4 peer are checked first (the protocol
	// then refuses the family); a refusal ends the call.
	struct sockaddr in = {};
	in.sa_len = 16;
	in.sa_family = AF_INET;
	in.sa_data[0] = 0x11;
	uvaddr_t uin = uput(&in, 16);
	KT_EXPECT_EQ(sys(SYS_connect, {(uint32_t)s, uin, 16}), EAFNOSUPPORT);
	KT_EXPECT_EQ(tcr.calls, 1);
	KT_EXPECT_EQ(tcr.flag, 0);
	KT_EXPECT_EQ(tcr.data0, 0x11);
	tcr.answer = EACCES;
	KT_EXPECT_EQ(sys(SYS_sendto, {(uint32_t)s, uput("a", 1), 1, 0, uin, 16}), EACCES);
	KT_EXPECT_EQ(tcr.calls, 2);
	KT_EXPECT_EQ(tcr.flag, 1);
	tcr.answer = 0;

	// Receiving: the caller's name buffer is an output and is not read,
	// even when it holds an IPv4 address.
	KT_ASSERT_EQ(sys(SYS_sendto, {(uint32_t)s, uput("b", 1), 1, 0, uaddr(9000), 16}), 0);
	int before = tcr.calls;
	uvaddr_t name = uput(&in, 16);
	uvaddr_t rh = umsghdr(name, 16, uiov1(uzero(4), 4), 1, 0, 0);
	KT_ASSERT_EQ(sys(SYS_recvmsg, {(uint32_t)r, rh, 0}), 0);
	KT_EXPECT_EQ(tcr.calls, before);
	struct sockaddr sa;
	uget(name, &sa, 16);
	KT_EXPECT_EQ(sa.sa_family, AF_KTPROTO);
	// A connected socket's peer is what the check sees.
	KT_ASSERT_EQ(sys(SYS_connect, {(uint32_t)r, uaddr(9001), 16}), 0);
	struct pr_usrreqs *pu = sock_of(r)->so_proto->pr_usrreqs;
	auto real = pu->pru_peeraddr;
	pu->pru_peeraddr = peer_as_inet;
	KT_ASSERT_EQ(sys(SYS_sendto, {(uint32_t)s, uput("c", 1), 1, 0, uaddr(9000), 16}), 0);
	KT_ASSERT_EQ(sys(SYS_recvmsg, {(uint32_t)r, umsghdr(name, 16, uiov1(uzero(4), 4), 1, 0, 0), 0}), 0);
	KT_EXPECT_EQ(tcr.calls, before + 1);
	KT_EXPECT_EQ(tcr.data0, 0x42);
	KT_EXPECT_EQ(tcr.flag, 1);
	tcr.answer = EPERM;
	KT_EXPECT_EQ(sys(SYS_recvfrom, {(uint32_t)r, uzero(4), 4, 0, 0, 0}), EPERM);
	pu->pru_peeraddr = real;
	sock_trusted_channel = installed;
}

// The SA-binding option and the trusted channel, on IPv4 UDP sockets.
namespace {

int inet_sock(void)
{
	if (sys(SYS_socket, {(uint32_t)AF_INET, (uint32_t)SOCK_DGRAM, 0}) != 0)
		return -1;
	return rv0;
}

struct sockaddr_in sin(uint32_t addr_host, uint16_t port)
{
	struct sockaddr_in a = {};
	a.sin_len = sizeof(a);
	a.sin_family = AF_INET;
	be16enc(&a.sin_port, port);
	be32enc(&a.sin_addr, addr_host);
	return a;
}

int inet_call(int code, int fd, uint32_t addr_host, uint16_t port)
{
	struct sockaddr_in a = sin(addr_host, port);
	return sys(code, {(uint32_t)fd, uput(&a, sizeof(a)), sizeof(a)});
}

const struct ipsec_sainfo_tree *tree(int fd) { return (const struct ipsec_sainfo_tree *)sock_of(fd)->so_sainfo; }

int bindings(int fd)
{
	int n = 0;
	struct patroot *r = (struct patroot *)&tree(fd)->root;
	for (struct patnode *p = patricia_find_next(r, nullptr); p != nullptr; p = patricia_find_next(r, p))
		n++;
	return n;
}

const struct ipsec_sainfo_node *binding(int fd, const struct ipsec_sainfo_key &k)
{
	return ipsec_find_sainfo_node(sock_of(fd)->so_sainfo, &k);
}

int sa_option(int fd, uint16_t op, uint16_t flags, const char *name, uint32_t ifl = 0)
{
	struct ipsec_sainfo_req r = {};
	r.op = op;
	r.flags = flags;
	r.key.ifl_idx = ifl;
	if (name != nullptr)
		strlcpy(r.sa_name, name, sizeof(r.sa_name));
	return sys(SYS_setsockopt, {(uint32_t)fd, SOL_SOCKET, SO_SAINFO, uput(&r, sizeof(r)), sizeof(r)});
}

int exclusion(uint8_t op, std::initializer_list<uint16_t> ports, size_t len = 512)
{
	uint8_t req[512] = {};
	req[0] = op;
	req[1] = (uint8_t)ports.size();
	int i = 0;
	for (uint16_t p : ports) {
		memcpy(req + 2 + 2 * i, &p, 2);
		i++;
	}
	return kernel_sysctlbyname(curthread, "kern.ipc.trusted_channel_port_exclusion", nullptr, nullptr, req, len,
	    nullptr, 0);
}

int channel_switch(void)
{
	int v = -1;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, "kern.ipc.trusted_channel", &v, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return v;
}

} // namespace

KTEST(SaBindings, OptionAddsDeletesAndChecksItsRecord)
{
	setup();
	int s = inet_sock();
	KT_ASSERT_TRUE(s >= 0);
	KT_EXPECT_EQ(tree(s)->flags, 0);
	struct {
		uint16_t op, flags;
		const char *name;
		int want, bindings;
	} cases[] = {
		{0, 0, "a", EINVAL, 0},                             // no such operation
		{4, 0, "a", EINVAL, 0},
		{IPSEC_SAINFO_OP_ADD, 0, "", EINVAL, 0},            // no name
		{IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_EXIST, "a", EINVAL, 0},  // no SA of that name
		{IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_IFL, "a", 0, 1},
		{IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_IFL, "a", 0, 1},  // the same key again: a second reference
		{IPSEC_SAINFO_OP_DELETE, 0, "a", 0, 1},
		{IPSEC_SAINFO_OP_DELETE, 0, "a", 0, 0},
		{IPSEC_SAINFO_OP_DELETE, 0, "a", 0, 0},                // no binding: not an error
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(sa_option(s, c.op, c.flags, c.name), c.want);
		KT_EXPECT_EQ(bindings(s), c.bindings);
		// Every use replaces the flags and marks the socket's SA information in force.
		KT_EXPECT_EQ(tree(s)->flags, c.flags | IPSEC_SAINFO_F_INFORCE);
	}
	KT_ASSERT_EQ(sa_option(s, IPSEC_SAINFO_OP_ADD, 0, "a", 1), 0);
	KT_ASSERT_EQ(sa_option(s, IPSEC_SAINFO_OP_ADD, 0, "b", 2), 0);
	KT_EXPECT_EQ(bindings(s), 2);
	struct ipsec_sainfo_key k = {};
	k.ifl_idx = 2;
	KT_ASSERT_TRUE(binding(s, k) != nullptr);
	KT_EXPECT_EQ(strcmp(binding(s, k)->sa_name, "b"), 0);
	KT_EXPECT_EQ(binding(s, k)->ref_cnt, 1u);
	KT_EXPECT_EQ(sa_option(s, IPSEC_SAINFO_OP_DELETE_ALL, 0, nullptr), 0);
	KT_EXPECT_EQ(bindings(s), 0);
	KT_EXPECT_EQ(tree(s)->flags, IPSEC_SAINFO_F_INFORCE);
	// Short records are refused before they reach the tree.
	KT_EXPECT_EQ(sys(SYS_setsockopt, {(uint32_t)s, SOL_SOCKET, SO_SAINFO, uzero(59), 59}), EINVAL);
	// A socket closed with bindings frees them with its tree.
	KT_ASSERT_EQ(sa_option(s, IPSEC_SAINFO_OP_ADD, 0, "a", 1), 0);
	KT_EXPECT_EQ(sys(SYS_close, {(uint32_t)s}), 0);
}

KTEST(TrustedChannel, ExclusionTableAndTheCheck)
{
	setup();
	const int fips = fips_level;
	KT_ASSERT_EQ(channel_switch(), 0);
	// What a connect gives here without the channel (this kernel may have
	// no route to the peer).
	int base = inet_sock();
	const int plain = inet_call(SYS_connect, base, 0xc0000201, 38);
	KT_EXPECT_NE(plain, EINVAL);
	sys(SYS_close, {(uint32_t)base});
	// Without a table adding or deleting ports fails; a short write and an
	// unknown operation fail; count 0 does nothing.
	KT_EXPECT_EQ(exclusion(1, {22}), ENOENT);
	KT_EXPECT_EQ(exclusion(2, {22}), ENOENT);
	KT_EXPECT_EQ(exclusion(0, {22}, 511), EINVAL);
	KT_EXPECT_EQ(exclusion(7, {22}), EINVAL);
	KT_EXPECT_EQ(exclusion(0, {}), 0);
	KT_EXPECT_EQ(channel_switch(), 0);

	KT_ASSERT_EQ(exclusion(0, {22, 830}), 0);
	KT_EXPECT_EQ(channel_switch(), 1);
	struct ipsec_sainfo_key any = {};
	fips_level = 1;
	struct {
		const char *what;
		int code;
		uint32_t addr;
		uint16_t port;
		int want, bindings;
		uint16_t flags;
	} cases[] = {
		{"bind to an excluded port", SYS_bind, 0, 22, 0, 0, 0},
		{"bind to a port in 22's bucket", SYS_bind, 0, 38, 0, 1, IPSEC_SAINFO_F_RTBL | IPSEC_SAINFO_F_INFORCE},
		// A peer address asks for an SA that exists, and there are none.
		{"connect to a peer", SYS_connect, 0xc0000201, 38, EINVAL, 0,
		    IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_EXIST | IPSEC_SAINFO_F_INFORCE},
		{"connect to an excluded peer port", SYS_connect, 0xc0000201, 830, plain, 0, 0},
	};
	for (auto &c : cases) {
		int s = inet_sock();
		KT_ASSERT_TRUE(s >= 0);
		KT_EXPECT_EQ(inet_call(c.code, s, c.addr, c.port), c.want);
		KT_EXPECT_EQ(bindings(s), c.bindings);
		KT_EXPECT_EQ(tree(s)->flags, c.flags);
		if (c.bindings != 0)
			KT_EXPECT_EQ(strcmp(binding(s, any)->sa_name, "__rzclqfu_zt_ghhpy_dr__"), 0);
		sys(SYS_close, {(uint32_t)s});
	}

	// A send to an address on a socket already bound to the SA does not
	// attach it again.
	int s = inet_sock();
	KT_ASSERT_EQ(inet_call(SYS_bind, s, 0, 40), 0);
	KT_ASSERT_EQ(binding(s, any)->ref_cnt, 1u);
	// (An attachment for this destination would take a second reference.)
	struct sockaddr_in to = sin(0, 40);
	sys(SYS_sendto, {(uint32_t)s, uput("x", 1), 1, 0, uput(&to, sizeof(to)), sizeof(to)});
	KT_EXPECT_EQ(binding(s, any)->ref_cnt, 1u);
	KT_EXPECT_EQ(bindings(s), 1);
	// A fresh socket's send is checked, and refused with its peer's SA missing.
	int f = inet_sock();
	to = sin(0xc0000201, 40);
	KT_EXPECT_EQ(sys(SYS_sendto, {(uint32_t)f, uput("x", 1), 1, 0, uput(&to, sizeof(to)), sizeof(to)}), EINVAL);
	sys(SYS_close, {(uint32_t)f});

	// IPv6 addresses: the first 32 bits decide the flags.
	struct {
		uint8_t first;
		int want;
		uint16_t flags;
	} v6[] = {
		{0x00, 0, IPSEC_SAINFO_F_RTBL | IPSEC_SAINFO_F_INFORCE},
		{0x20, EINVAL, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_EXIST | IPSEC_SAINFO_F_INFORCE},
	};
	for (auto &c : v6) {
		int t = inet_sock();
		struct sockaddr_in6 a = {};
		a.sin6_len = sizeof(a);
		a.sin6_family = AF_INET6;
		be16enc(&a.sin6_port, 41);
		a.sin6_addr.s6_addr[0] = c.first;
		a.sin6_addr.s6_addr[15] = 1;
		struct socket *so = sock_of(t);
		SOCK_LOCK(so);
		int error = set_trusted_channel(so, (struct sockaddr *)&a, 0);
		SOCK_UNLOCK(so);
		KT_EXPECT_EQ(error, c.want);
		KT_EXPECT_EQ(tree(t)->flags, c.flags);
		sys(SYS_close, {(uint32_t)t});
	}
	// An address shorter than its family's record is read as far as it goes.
	{
		int t = inet_sock();
		struct sockaddr_in6 a = {};
		a.sin6_len = 4;
		a.sin6_family = AF_INET6;
		be16enc(&a.sin6_port, 41);
		a.sin6_addr.s6_addr[0] = 0x20;
		struct socket *so = sock_of(t);
		SOCK_LOCK(so);
		KT_EXPECT_EQ(set_trusted_channel(so, (struct sockaddr *)&a, 0), 0);
		SOCK_UNLOCK(so);
		KT_EXPECT_EQ(tree(t)->flags, IPSEC_SAINFO_F_RTBL | IPSEC_SAINFO_F_INFORCE);
		sys(SYS_close, {(uint32_t)t});
	}

	// Deleting 22 makes it checked; outside FIPS mode nothing is checked.
	KT_ASSERT_EQ(exclusion(2, {22}), 0);
	int u = inet_sock();
	KT_EXPECT_EQ(inet_call(SYS_bind, u, 0, 22), 0);
	KT_EXPECT_EQ(bindings(u), 1);
	fips_level = 0;
	int v = inet_sock();
	KT_EXPECT_EQ(inet_call(SYS_connect, v, 0xc0000201, 38), plain);
	KT_EXPECT_EQ(tree(v)->flags, 0);
	fips_level = 1;

	// Destroy needs a port; then the channel is off and nothing is attached.
	KT_EXPECT_EQ(exclusion(3, {}), 0);
	KT_EXPECT_EQ(channel_switch(), 1);
	KT_EXPECT_EQ(exclusion(3, {5}), 0);
	KT_EXPECT_EQ(channel_switch(), 0);
	int w = inet_sock();
	KT_EXPECT_EQ(inet_call(SYS_connect, w, 0xc0000201, 38), plain);
	KT_EXPECT_EQ(tree(w)->flags, 0);
	fips_level = fips;
	for (int fd : {s, u, v, w})
		sys(SYS_close, {(uint32_t)fd});
}
