// Sockets: life cycle through the test protocol family, listener queues,
// close and abort, the socket limit and its settings, the listing record,
// the close-on-disconnect list and accept filters.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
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
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/ktest_proto.h"
#include "sys/sys/endian.h"

namespace {

int kt_bind(struct socket *so, uint16_t port)
{
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	return sobind(so, &sa, curthread);
}

int kt_connect(struct socket *so, uint16_t port)
{
	struct sockaddr sa;
	ktproto_addr(&sa, port);
	return soconnect(so, &sa, curthread);
}

int kt_send(struct socket *so, const void *buf, int len, int flags)
{
	struct iovec iov = { (void *)buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return sosend(so, nullptr, &uio, nullptr, nullptr, flags, curthread);
}

int kt_recv(struct socket *so, void *buf, int len, int *got)
{
	struct iovec iov = { buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread };
	int flags = MSG_DONTWAIT;
	int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	*got = len - uio.uio_resid;
	return error;
}

struct socket *kt_listener(uint16_t port, int backlog)
{
	struct socket *l = kt_socket(SOCK_STREAM);
	if (kt_bind(l, port) != 0 || solisten(l, backlog, curthread) != 0)
		panic("kt_listener");
	return l;
}

KTEST(Socket, StreamLifeCycle)
{
	uint32_t base = numopensockets;
	struct socket *l = kt_listener(7000, 5);
	KT_EXPECT_EQ(l->so_qlimit, 5);
	KT_EXPECT_TRUE((l->so_options & SO_ACCEPTCONN) != 0);
	KT_EXPECT_EQ(l->so_trace, SOTR_CREATED | SOTR_SOCREATE | SOTR_BOUND);
	KT_EXPECT_EQ(l->so_count, 1);
	KT_EXPECT_EQ(l->so_lrid, LOGICAL_ROUTER_ID_UNSPEC);
	KT_EXPECT_TRUE(l->so_creator == curthread->td_proc);
	KT_EXPECT_EQ(l->so_creator_pid, (uint16_t)curthread->td_proc->p_pid);
	KT_EXPECT_EQ(strncmp(l->so_creator_comm, curthread->td_proc->p_comm, 17), 0);

	struct socket *c = kt_socket(SOCK_STREAM);
	KT_EXPECT_EQ(kt_bind(c, 7001), 0);
	KT_EXPECT_EQ(kt_bind(c, 7002), EINVAL);           // already bound
	struct socket *c2 = kt_socket(SOCK_STREAM);
	KT_EXPECT_EQ(kt_bind(c2, 7001), EADDRINUSE);
	KT_EXPECT_EQ(kt_connect(c2, 7999), ECONNREFUSED);   // nobody there
	KT_EXPECT_EQ(sodisconnect(c2), ENOTCONN);
	KT_EXPECT_EQ(soclose(c2), 0);

	KT_ASSERT_EQ(kt_connect(c, 7000), 0);
	KT_EXPECT_TRUE((c->so_state & SS_ISCONNECTED) != 0);
	KT_EXPECT_EQ(l->so_qlen, 1);
	KT_EXPECT_EQ(kt_connect(c, 7000), EISCONN);
	KT_EXPECT_EQ(kt_connect(l, 7001), EOPNOTSUPP);      // a listener never connects
	SOCK_LOCK(c);
	KT_EXPECT_EQ(solisten_proto_check(c), EINVAL);
	SOCK_UNLOCK(c);

	struct socket *a = nullptr;
	struct sockaddr *peer = nullptr;
	KT_ASSERT_EQ(ktproto_accept(l, &a, &peer), 0);
	KT_EXPECT_EQ(l->so_qlen, 0);
	KT_EXPECT_EQ(a->so_count, 1);
	KT_EXPECT_EQ(a->so_state & (SS_NOFDREF | SS_ISCONNECTED), SS_ISCONNECTED);
	KT_EXPECT_TRUE(a->so_head == nullptr && a->so_qstate == 0);
	KT_EXPECT_EQ(a->so_options & SO_ACCEPTCONN, 0u);    // not inherited
	KT_ASSERT_TRUE(peer != nullptr);
	KT_EXPECT_EQ(ktproto_port(peer), 7001);
	free(peer, M_SONAME);

	// Both directions, then a half close.
	int got;
	char buf[16];
	KT_EXPECT_EQ(kt_send(c, "hello", 5, 0), 0);
	KT_EXPECT_EQ(kt_recv(a, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 5);
	KT_EXPECT_EQ(memcmp(buf, "hello", 5), 0);
	KT_EXPECT_EQ(kt_send(a, "back", 4, 0), 0);
	KT_EXPECT_EQ(kt_recv(c, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 4);
	KT_EXPECT_EQ(soshutdown(c, SHUT_WR), 0);
	KT_EXPECT_EQ(kt_send(c, "x", 1, 0), EPIPE);
	KT_EXPECT_EQ(kt_recv(a, buf, sizeof(buf), &got), 0);  // end of file
	KT_EXPECT_EQ(got, 0);
	KT_EXPECT_EQ(soshutdown(c, 3), EINVAL);

	uint32_t detaches = ktproto_stats.detaches;
	KT_EXPECT_EQ(soclose(c), 0);
	KT_EXPECT_TRUE((a->so_state & SS_ISDISCONNECTED) != 0);
	KT_EXPECT_TRUE((a->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	KT_EXPECT_EQ(soclose(a), 0);
	KT_EXPECT_EQ(soclose(l), 0);
	KT_EXPECT_EQ(ktproto_stats.detaches, detaches + 3);
	KT_EXPECT_EQ(numopensockets, base);
}

KTEST(Socket, CreateErrors)
{
	struct socket *so = nullptr;
	struct ucred *cred = curthread->td_ucred;
	KT_EXPECT_EQ(socreate(AF_KTPROTO, &so, SOCK_RAW, 0, cred, curthread), EPROTONOSUPPORT);
	KT_EXPECT_EQ(socreate(AF_KTPROTO, &so, SOCK_DGRAM, 77, cred, curthread), EPROTONOSUPPORT);
	KT_EXPECT_EQ(socreate(97, &so, SOCK_DGRAM, 0, cred, curthread), EPROTONOSUPPORT);
	KT_EXPECT_TRUE(so == nullptr);
	// A jailed creator is kept to local, IPv4 and routing sockets.
	struct ucred *jcred = crget();
	KT_ASSERT_EQ(prison_create("/", "jail", 0, &jcred->cr_prison), 0);
	KT_EXPECT_EQ(socreate(AF_KTPROTO, &so, SOCK_DGRAM, 0, jcred, curthread), EPROTONOSUPPORT);
	jail_socket_unixiproute_only = 0;
	KT_EXPECT_EQ(socreate(AF_KTPROTO, &so, SOCK_DGRAM, 0, jcred, curthread), 0);
	jail_socket_unixiproute_only = 1;
	KT_ASSERT_TRUE(so != nullptr);
	KT_EXPECT_TRUE(so->so_cred == jcred);
	KT_EXPECT_EQ(jcred->cr_ref, 2u);
	soclose(so);
	KT_EXPECT_EQ(jcred->cr_ref, 1u);
	crfree(jcred);
	KT_EXPECT_EQ(prisoncount, 0);
}

KTEST(Socket, BacklogLimits)
{
	// Queue limit 2: four complete connections wait, the fifth is refused.
	struct socket *l = kt_listener(7100, 2);
	struct socket *c[5];
	for (int i = 0; i < 5; i++) {
		c[i] = kt_socket(SOCK_STREAM);
		KT_EXPECT_EQ(kt_connect(c[i], 7100), i < 4 ? 0 : ECONNREFUSED);
	}
	KT_EXPECT_EQ(l->so_qlen, 4);
	int n = 0;
	for (struct socket *sp = TAILQ_FIRST(&l->so_comp); sp != nullptr; sp = TAILQ_NEXT(sp, so_list)) {
		KT_EXPECT_TRUE(sp->so_head == l && sp->so_qstate == SQ_COMP);
		KT_EXPECT_EQ(sp->so_count, 0);
		KT_EXPECT_TRUE((sp->so_state & SS_NOFDREF) != 0);
		n++;
	}
	KT_EXPECT_EQ(n, 4);

	// Closing the listener aborts what waits; the clients see the
	// disconnect.
	uint32_t aborts = ktproto_stats.aborts;
	uint32_t open = numopensockets;
	KT_EXPECT_EQ(soclose(l), 0);
	KT_EXPECT_EQ(ktproto_stats.aborts, aborts + 4);
	KT_EXPECT_EQ(numopensockets, open - 5);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_TRUE((c[i]->so_state & SS_ISDISCONNECTED) != 0);
	for (auto *s : c)
		soclose(s);

	// Out-of-range back-logs take somaxconn.
	struct { int backlog; int want; } cases[] = { { -1, 128 }, { 100000, 128 }, { 0, 0 }, { 128, 128 } };
	for (auto &tc : cases) {
		struct socket *s = kt_socket(SOCK_STREAM);
		KT_EXPECT_EQ(solisten(s, tc.backlog, curthread), 0);
		KT_EXPECT_EQ(s->so_qlimit, tc.want);
		soclose(s);
	}
}

KTEST(Socket, IncompleteQueue)
{
	struct socket *l = kt_listener(7200, 1);
	uint32_t open = numopensockets;
	uint32_t aborts = ktproto_stats.aborts;
	struct socket *s1 = sonewconn(l, 0);
	struct socket *s2 = sonewconn(l, 0);
	KT_ASSERT_TRUE(s1 != nullptr && s2 != nullptr);
	KT_EXPECT_EQ(l->so_incqlen, 2);
	KT_EXPECT_TRUE(s1->so_qstate == SQ_INCOMP && s1->so_head == l);
	KT_EXPECT_EQ(s1->so_rcv.sb_hiwat, l->so_rcv.sb_hiwat);   // reserved like the listener
	// A third makes room by aborting the oldest.
	struct socket *s3 = sonewconn(l, 0);
	KT_ASSERT_TRUE(s3 != nullptr);
	KT_EXPECT_EQ(l->so_incqlen, 2);
	KT_EXPECT_EQ(ktproto_stats.aborts, aborts + 1);
	KT_EXPECT_TRUE(TAILQ_FIRST(&l->so_incomp) == s2);
	KT_EXPECT_EQ(numopensockets, open + 2);
	// Completing one moves it to the complete queue.
	soisconnected(s3);
	KT_EXPECT_EQ(l->so_incqlen, 1);
	KT_EXPECT_EQ(l->so_qlen, 1);
	KT_EXPECT_EQ(s3->so_qstate, SQ_COMP);
	// Closing the listener aborts both kinds.
	soclose(l);
	KT_EXPECT_EQ(ktproto_stats.aborts, aborts + 3);
	KT_EXPECT_EQ(numopensockets, open - 1);
}

KTEST(Socket, Linger)
{
	// A linger time of 0 does not wait; a disconnect that completes at
	// once ends the wait at once.
	const int lingers[] = { 0, 3 };
	for (int secs : lingers) {
		struct socket *a, *b;
		KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
		a->so_options |= SO_LINGER;
		a->so_linger = (int16_t)secs;
		int before = ticks;
		KT_EXPECT_EQ(soclose(a), 0);
		KT_EXPECT_EQ(ticks, before);
		KT_EXPECT_TRUE((b->so_state & SS_ISDISCONNECTED) != 0);
		soclose(b);
	}
}

KTEST_BOOT(Socket, ReleaseUnreferencedPanics, { nullptr, {}, "sorele" })
{
	struct socket *so = kt_socket(SOCK_DGRAM);
	so->so_count = 0;
	soclose(so);
}

// A creator that may sleep, spawned while the socket zone is at its limit.
struct limit_waiter {
	struct socket *so;
	int error;
	int done;
};

void limit_waiter_main(void *arg)
{
	auto *w = (struct limit_waiter *)arg;
	w->error = ktproto_socket(SOCK_DGRAM, &w->so);
	w->done = 1;
	kthread_exit(0);
}

// At the limit of the socket zone a creation waits on "zonelimit" until a
// close gives a record back, then succeeds; a listener's new connection,
// which may not sleep, is refused meanwhile.
KTEST(Socket, SocketLimit)
{
	struct socket *closer = kt_socket(SOCK_DGRAM);
	struct socket *l = kt_socket(SOCK_STREAM);
	KT_ASSERT_EQ(kt_bind(l, 7300), 0);
	KT_ASSERT_EQ(solisten(l, 5, curthread), 0);

	// Hold the limit at the pages the zone has now and take every free
	// record, cached or in a slab.
	uma_keg_t keg = socket_zone->uz_keg;
	uma_zone_set_max(socket_zone, (int)(keg->uk_pages * keg->uk_ipers));
	constexpr int NHELD = 4096;
	void **held = (void **)malloc(sizeof(void *) * NHELD, M_TEMP, M_WAITOK);
	int nheld = 0;
	while (nheld < NHELD && (held[nheld] = uma_zalloc(socket_zone, M_NOWAIT)) != nullptr)
		nheld++;
	KT_ASSERT_TRUE(nheld < NHELD);
	KT_EXPECT_TRUE((keg->uk_flags & UMAZ_FULL) != 0);
	KT_EXPECT_TRUE(sonewconn(l, SS_ISCONNECTED) == nullptr);

	struct limit_waiter w = { nullptr, -1, 0 };
	struct thread *td = kt_spawn(limit_waiter_main, &w, PVM, "limitwait");
	kt_settle();
	KT_EXPECT_EQ(w.done, 0);
	KT_EXPECT_TRUE(TD_ON_SLEEPQ(td) && strcmp(td->td_wmesg, "zonelimit") == 0);

	soclose(closer);
	for (int i = 0; i < 100 && !w.done; i++)
		pause("limitw", 1);
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.error, 0);
	KT_EXPECT_TRUE(w.so != nullptr);

	while (nheld > 0)
		uma_zfree(socket_zone, held[--nheld]);
	free(held, M_TEMP);
	uma_zone_set_max(socket_zone, maxsockets);
	if (w.so != nullptr)
		soclose(w.so);
	soclose(l);
}

int sysctl_int(const char *name, int *old, const int *nv)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(&thread0, name, old, old != nullptr ? &len : nullptr, (void *)nv,
	    nv != nullptr ? sizeof(int) : 0, nullptr, 0);
}

KTEST(Socket, LimitSettings)
{
	KT_EXPECT_GE(maxsockets, maxfiles);
	KT_EXPECT_GE(maxsockets, nmbclusters);
	int v = 0;
	KT_EXPECT_EQ(sysctl_int("kern.ipc.maxsockets", &v, nullptr), 0);
	KT_EXPECT_EQ(v, maxsockets);
	KT_EXPECT_EQ(sysctl_int("kern.ipc.maxsockets", nullptr, &v), EINVAL);   // only grows
	int smaller = v - 1;
	KT_EXPECT_EQ(sysctl_int("kern.ipc.maxsockets", nullptr, &smaller), EINVAL);
	int bigger = (maxfiles / 4) * 3 + maxfiles;   // past three quarters of maxfiles
	if (bigger <= maxsockets)
		bigger = maxsockets + 1000;
	KT_EXPECT_EQ(sysctl_int("kern.ipc.maxsockets", nullptr, &bigger), 0);
	KT_EXPECT_EQ(maxsockets, bigger);
	KT_EXPECT_EQ(maxfiles, bigger * 5 / 4);
	KT_EXPECT_EQ(maxfilesperproc, maxfiles * 9 / 10);

	KT_EXPECT_EQ(sysctl_int("kern.ipc.somaxconn", &v, nullptr), 0);
	KT_EXPECT_EQ(v, 128);
	const struct { int value; int error; } cases[] = { { 0, EINVAL }, { 65536, EINVAL }, { 1, 0 }, { 65535, 0 } };
	for (auto &tc : cases) {
		KT_EXPECT_EQ(sysctl_int("kern.ipc.somaxconn", nullptr, &tc.value), tc.error);
		if (tc.error == 0)
			KT_EXPECT_EQ(somaxconn, tc.value);
	}
	KT_EXPECT_EQ(sysctl_int("kern.ipc.numopensockets", &v, nullptr), 0);
	KT_EXPECT_EQ((uint32_t)v, numopensockets);
}

KTEST_BOOT(Socket, LimitTunable, { nullptr, { "kern.ipc.maxsockets=5000000" } })
{
	KT_EXPECT_EQ(maxsockets, 5000000);
}

KTEST(Socket, ListingRecord)
{
	struct socket *l = kt_listener(7400, 7);
	struct socket *c = kt_socket(SOCK_STREAM);
	KT_ASSERT_EQ(kt_connect(c, 7400), 0);
	l->so_error = 0x1234;
	struct xsocket x;
	sotoxsocket(l, &x);
	const uint8_t *p = x.xso_bytes;
	KT_EXPECT_EQ(le32dec(p + 0), 108u);
	KT_EXPECT_EQ(le32dec(p + 4), (uint32_t)(uintptr_t)l);
	KT_EXPECT_EQ(le16dec(p + 8), SOCK_STREAM);
	KT_EXPECT_EQ(le16dec(p + 10), l->so_options & 0xffff);
	KT_EXPECT_EQ(le16dec(p + 14), l->so_state);
	KT_EXPECT_EQ(le32dec(p + 16), (uint32_t)(uintptr_t)l->so_pcb);
	KT_EXPECT_EQ(le32dec(p + 20), (uint32_t)KTPROTO_STREAM);
	KT_EXPECT_EQ(le32dec(p + 24), (uint32_t)AF_KTPROTO);
	KT_EXPECT_EQ(le16dec(p + 28), 1);          // complete count
	KT_EXPECT_EQ(le16dec(p + 30), 0);
	KT_EXPECT_EQ(le16dec(p + 32), 7);
	KT_EXPECT_EQ(le16dec(p + 36), 0x1234);
	KT_EXPECT_EQ(le32dec(p + 40), 0u);
	KT_EXPECT_EQ(le32dec(p + 48 + 4), l->so_rcv.sb_hiwat);   // receive summary
	KT_EXPECT_EQ(le32dec(p + 76 + 4), l->so_snd.sb_hiwat);   // send summary
	KT_EXPECT_EQ(le32dec(p + 104), l->so_cred->cr_uid);
	l->so_error = 0;
	soclose(c);
	soclose(l);
}

bool on_cod_list(struct socket *so)
{
	struct socket *sp;
	LIST_FOREACH(sp, &close_on_disconnect_list, so_codlist)
		if (sp == so)
			return true;
	return false;
}

KTEST(Socket, CloseOnDisconnect)
{
	struct socket *a, *b, *c, *d;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &c, &d), 0);
	int on = 1, off = 0;
	KT_EXPECT_EQ(so_setsockopt(a, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);
	KT_EXPECT_EQ(so_setsockopt(a, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);   // once on the list
	KT_EXPECT_EQ(so_setsockopt(c, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);
	KT_EXPECT_EQ(so_setsockopt(d, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);
	KT_EXPECT_EQ(so_setsockopt(d, SOL_SOCKET, SO_CLOSEONDISCONNECT, &off, sizeof(off)), 0);
	KT_EXPECT_TRUE(on_cod_list(a) && on_cod_list(c) && !on_cod_list(d));
	int n = 0;
	struct socket *sp;
	LIST_FOREACH(sp, &close_on_disconnect_list, so_codlist)
		n++;
	KT_EXPECT_EQ(n, 2);

	close_re_sockets();
	struct socket *shut[] = { a, c };
	for (struct socket *s : shut) {
		KT_EXPECT_TRUE((s->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
		KT_EXPECT_TRUE((s->so_snd.sb_state & SS_CANTSENDMORE) != 0);
	}
	// The peers only hear of the shut send sides.
	KT_EXPECT_TRUE((d->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	KT_EXPECT_EQ(b->so_snd.sb_state & SS_CANTSENDMORE, 0);
	KT_EXPECT_EQ(d->so_snd.sb_state & SS_CANTSENDMORE, 0);
	// A freed socket leaves the list.
	soclose(a);
	KT_EXPECT_TRUE(!on_cod_list(a) && on_cod_list(c));
	soclose(b);
	soclose(c);
	soclose(d);
	KT_EXPECT_TRUE(LIST_EMPTY(&close_on_disconnect_list));

	// Connections of a listener with the option inherit it, list and all.
	struct socket *l = kt_listener(7600, 5);
	KT_EXPECT_EQ(so_setsockopt(l, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);
	struct socket *cl = kt_socket(SOCK_STREAM), *acc = nullptr;
	KT_ASSERT_EQ(kt_connect(cl, 7600), 0);
	struct socket *queued = TAILQ_FIRST(&l->so_comp);
	KT_ASSERT_TRUE(queued != nullptr);
	KT_EXPECT_TRUE(on_cod_list(queued));
	KT_ASSERT_EQ(ktproto_accept(l, &acc, nullptr), 0);
	close_re_sockets();
	KT_EXPECT_TRUE((acc->so_snd.sb_state & SS_CANTSENDMORE) != 0);
	KT_EXPECT_TRUE((cl->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	soclose(acc);
	soclose(cl);
	soclose(l);
	KT_EXPECT_TRUE(LIST_EMPTY(&close_on_disconnect_list));
}

namespace {

struct socket *cod_close_victim;
int cod_shutdowns;
int cod_victim_refs = -1;

// Stands for another thread closing the descriptor while the walk has the
// global mutex dropped: the socket's last reference goes inside its shutdown.
void cod_close_during_shutdown(struct socket *so)
{
	cod_shutdowns++;
	if (so == cod_close_victim) {
		cod_close_victim = nullptr;
		soclose(so);
		cod_victim_refs = so->so_count;   // still held by the walk
	}
}

} // namespace

// The mass shutdown holds each socket across the dropped mutex: one closed
// during its own shutdown is freed only after the walk has stepped past it,
// and every socket after it is still shut down.
KTEST(Socket, CloseOnDisconnectSurvivesCloseDuringWalk)
{
	struct socket *a, *b, *c, *d, *e, *f;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &c, &d), 0);
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &e, &f), 0);
	int on = 1;
	struct socket *listed[] = { a, c, e };
	for (struct socket *s : listed)
		KT_ASSERT_EQ(so_setsockopt(s, SOL_SOCKET, SO_CLOSEONDISCONNECT, &on, sizeof(on)), 0);
	// The list is newest first: e, c, a. Close the middle one mid-walk.
	KT_ASSERT_EQ(LIST_FIRST(&close_on_disconnect_list), e);
	cod_close_victim = c;
	cod_shutdowns = 0;
	ktproto_shutdown_hook = cod_close_during_shutdown;
	close_re_sockets();
	ktproto_shutdown_hook = nullptr;
	KT_EXPECT_EQ(cod_shutdowns, 3);
	KT_EXPECT_TRUE(cod_close_victim == nullptr);
	KT_EXPECT_EQ(cod_victim_refs, 1);
	KT_EXPECT_TRUE(on_cod_list(a) && on_cod_list(e));
	KT_EXPECT_EQ(LIST_NEXT(e, so_codlist), a);   // c was freed and unlinked
	KT_EXPECT_TRUE((a->so_snd.sb_state & SS_CANTSENDMORE) != 0);
	KT_EXPECT_TRUE((d->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	// Held by the list walk and then released: nothing else refers to them.
	KT_EXPECT_EQ(a->so_count, 1);
	KT_EXPECT_EQ(e->so_count, 1);
	soclose(a);
	soclose(b);
	soclose(d);
	soclose(e);
	soclose(f);
	KT_EXPECT_TRUE(LIST_EMPTY(&close_on_disconnect_list));
}

KTEST(Socket, ShutdownReadFlushes)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_STREAM, &a, &b), 0);
	KT_EXPECT_EQ(kt_send(a, "data", 4, 0), 0);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 4u);
	uint32_t hiwat = b->so_rcv.sb_hiwat;
	KT_EXPECT_EQ(soshutdown(b, SHUT_RD), 0);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);
	KT_EXPECT_TRUE((b->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	// The protocol's shutdown was not called: the peer may still read.
	KT_EXPECT_EQ(b->so_snd.sb_state & SS_CANTSENDMORE, 0);
	KT_EXPECT_EQ(a->so_rcv.sb_state & SS_CANTRCVMORE, 0);
	KT_EXPECT_NE(hiwat, 0u);
	soclose(a);
	soclose(b);
}

// An accept filter that holds connections until told.
int filt_calls;
struct socket *filt_last;
void kt_filt_cb(struct socket *so, void *arg, int)
{
	filt_calls++;
	filt_last = so;
	KT_EXPECT_TRUE(arg == (void *)&filt_calls);
}
void *kt_filt_create(struct socket *, char *arg) { return arg[0] == 'n' ? nullptr : (void *)&filt_calls; }
int filt_destroys;
void kt_filt_destroy(struct socket *) { filt_destroys++; }

KTEST(Socket, AcceptFilter)
{
	struct accept_filter *f = (struct accept_filter *)malloc(sizeof(*f), M_ACCF, M_WAITOK | M_ZERO);
	strlcpy(f->accf_name, "ktfilt", sizeof(f->accf_name));
	f->accf_callback = kt_filt_cb;
	f->accf_create = kt_filt_create;
	f->accf_destroy = kt_filt_destroy;
	KT_ASSERT_EQ(accept_filt_add(f), 0);

	struct socket *l = kt_listener(7500, 5);
	struct accept_filter_arg afa;
	bzero(&afa, sizeof(afa));
	strlcpy(afa.af_name, "nosuch", sizeof(afa.af_name));
	KT_EXPECT_EQ(so_setsockopt(l, SOL_SOCKET, SO_ACCEPTFILTER, &afa, sizeof(afa)), ENOENT);
	strlcpy(afa.af_name, "ktfilt", sizeof(afa.af_name));
	strlcpy(afa.af_arg, "no", sizeof(afa.af_arg));
	KT_EXPECT_EQ(so_setsockopt(l, SOL_SOCKET, SO_ACCEPTFILTER, &afa, sizeof(afa)), EINVAL);  // create refused
	strlcpy(afa.af_arg, "yes", sizeof(afa.af_arg));
	KT_ASSERT_EQ(so_setsockopt(l, SOL_SOCKET, SO_ACCEPTFILTER, &afa, sizeof(afa)), 0);
	KT_EXPECT_TRUE((l->so_options & SO_ACCEPTFILTER) != 0);
	KT_EXPECT_EQ(so_setsockopt(l, SOL_SOCKET, SO_ACCEPTFILTER, &afa, sizeof(afa)), EINVAL);  // one only

	struct accept_filter_arg got;
	bzero(&got, sizeof(got));
	struct sockopt sopt = { SOPT_GET, SOL_SOCKET, SO_ACCEPTFILTER, &got, sizeof(got), nullptr };
	KT_EXPECT_EQ(sogetopt(l, &sopt), 0);
	KT_EXPECT_STREQ(got.af_name, "ktfilt");
	KT_EXPECT_STREQ(got.af_arg, "ktfilt");

	// The connection is held back: the filter's upcall runs once.
	struct socket *c = kt_socket(SOCK_STREAM);
	KT_ASSERT_EQ(kt_connect(c, 7500), 0);
	KT_EXPECT_EQ(filt_calls, 1);
	KT_EXPECT_EQ(l->so_qlen, 0);
	KT_EXPECT_EQ(l->so_incqlen, 1);
	KT_ASSERT_TRUE(filt_last != nullptr);
	KT_EXPECT_TRUE(filt_last->so_upcall == kt_filt_cb);
	KT_EXPECT_TRUE((filt_last->so_rcv.sb_flags & SB_UPCALL) != 0);
	KT_EXPECT_EQ(filt_last->so_options & SO_ACCEPTFILTER, 0u);

	// A filter removed meanwhile holds nothing back any more.
	KT_EXPECT_EQ(accept_filt_del("ktfilt"), 0);
	struct socket *c2 = kt_socket(SOCK_STREAM);
	KT_ASSERT_EQ(kt_connect(c2, 7500), 0);
	KT_EXPECT_EQ(filt_calls, 1);
	KT_EXPECT_EQ(l->so_qlen, 1);

	// Removal through the option.
	sopt = { SOPT_SET, SOL_SOCKET, SO_ACCEPTFILTER, nullptr, 0, nullptr };
	KT_EXPECT_EQ(sosetopt(l, &sopt), 0);
	KT_EXPECT_EQ(filt_destroys, 1);
	KT_EXPECT_EQ(l->so_options & SO_ACCEPTFILTER, 0u);
	KT_EXPECT_TRUE(l->so_accf == nullptr);
	soclose(c);
	soclose(c2);
	soclose(l);
}

} // namespace
