// The routing-socket family: sockets of family 17 through the socket
// calls, the control block a socket gets, the requests the family refuses,
// detach and what it releases, the permission model and the sender
// identity of the request under way.
#include "sys/domain.h"
#include "tests/sys/net/if_fixture.h"
#include "sys/malloc.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

// The family has a protocol entry for SOCK_SEQPACKET alone, so socreate finds nothing for datagram
// or stream sockets and returns EPROTONOSUPPORT without making a socket; that is why nothing is
// closed here.
KTEST(RtsockFamily, RegisteredForSequencedPacketsOnly)
{
	struct protosw *pr = pffindtype(PF_ROUTE, SOCK_SEQPACKET);
	KT_ASSERT_TRUE(pr != nullptr);
	KT_EXPECT_STREQ(pr->pr_domain->dom_name, "route");
	KT_EXPECT_EQ(pr->pr_flags, PR_ATOMIC);
	struct socket *so;
	KT_EXPECT_EQ(socreate(PF_ROUTE, &so, SOCK_DGRAM, 0, curthread->td_ucred, curthread), EPROTONOSUPPORT);
	KT_EXPECT_EQ(socreate(PF_ROUTE, &so, SOCK_STREAM, 0, curthread->td_ucred, curthread), EPROTONOSUPPORT);
}

KTEST(RtsockFamily, ControlBlockOfANewSocket)
{
	struct socket *a = kt_rts_socket();
	// The argument becomes rtcb_proto, checked below as 0 for the default socket and 2 for this
	// one.
	struct socket *b = kt_rts_socket(2);
	routecb_t *ra = sotortcb(a), *rb = sotortcb(b);
	KT_ASSERT_TRUE(ra != nullptr && rb != nullptr);
	KT_EXPECT_EQ(ra->rtcb_socket, a);
	KT_EXPECT_EQ(ra->rtcb_pid, curthread->td_proc->p_pid);
	// The privileged flag follows the credential in force at attach: the socket made below under
	// uid 1000 has no flags set.
	KT_EXPECT_EQ(ra->rtcb_flags, RTCB_FLAG_PRIVILEGED);
	KT_EXPECT_EQ(ra->rtcb_sender_id, 3);
	KT_EXPECT_EQ(ra->rtcb_nhlist_attr, 32);
	// The three permission bytes are bit masks: 13 is binary 001101, 63 is 111111 and 60 is
	// 111100. PermissionModel shows which operations each one lets through.
	KT_EXPECT_EQ(ra->rtcb_slave_perms, 13);
	KT_EXPECT_EQ(ra->rtcb_master_perms, 63);
	KT_EXPECT_EQ(ra->rtcb_local_slave_perms, 60);
	KT_EXPECT_EQ(ra->rtcb_max_peers, 64);
	KT_EXPECT_EQ(ra->rtcb_proto, 0);
	KT_EXPECT_EQ(rb->rtcb_proto, 2);
	KT_EXPECT_TRUE(a->so_state & SS_ISCONNECTED);
	KT_EXPECT_EQ(a->so_snd.sb_hiwat, 32768u);
	KT_EXPECT_EQ(a->so_rcv.sb_hiwat, 32768u);
	// In order of attach.
	KT_EXPECT_EQ(TAILQ_FIRST(&routecb_list), ra);
	KT_EXPECT_EQ(TAILQ_NEXT(ra, rtcb_link), rb);
	{
		kt_as_cred as(1000);
		struct socket *u = kt_rts_socket();
		KT_EXPECT_EQ(sotortcb(u)->rtcb_flags, 0u);
		soclose(u);
	}
	soclose(a);
	KT_EXPECT_EQ(TAILQ_FIRST(&routecb_list), rb);
	soclose(b);
	KT_EXPECT_TRUE(TAILQ_EMPTY(&routecb_list));
}

KTEST(RtsockFamily, ManyPeersGetAnArray)
{
	// The hook has to be in place before the socket is made, because the peer limit is taken at
	// attach. Without the hook a socket gets 64, as the test above checks.
	rts_services.pfe_stat_get_max_peer = [] { return 200; };
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	KT_EXPECT_EQ(rtcb->rtcb_max_peers, 200);
	KT_ASSERT_TRUE(rtcb->rtcb_peer_set.bytes != nullptr);
	// For 200 peers the set takes 207 / 8 = 25 bytes, so index 24 is the highest one that may be
	// written.
	rtcb->rtcb_peer_set.bytes[24] = 0xff;   // the last of (200 + 7) / 8 bytes
	soclose(so);
	rts_services.pfe_stat_get_max_peer = nullptr;
}

KTEST(RtsockFamily, RefusedRequestsAndNames)
{
	struct socket *so = kt_rts_socket();
	// The length of 2 covers just the length and family bytes; the routing family has no address
	// data behind them, and the names returned below have the same shape.
	struct sockaddr sa = { 2, AF_ROUTE, {} };
	KT_EXPECT_EQ(sobind(so, &sa, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(solisten(so, 5, curthread), EOPNOTSUPP);
	struct sockaddr *name = nullptr;
	// On success the name is allocated for the caller with type M_SONAME, so each of the two calls
	// is paired with its own free.
	KT_ASSERT_EQ(so->so_proto->pr_usrreqs->pru_sockaddr(so, &name), 0);
	KT_EXPECT_EQ(name->sa_len, 2);
	KT_EXPECT_EQ(name->sa_family, AF_ROUTE);
	free(name, M_SONAME);
	KT_ASSERT_EQ(so->so_proto->pr_usrreqs->pru_peeraddr(so, &name), 0);
	free(name, M_SONAME);
	// Control data is refused.
	struct mbuf *control = m_get(M_WAITOK, MT_CONTROL);
	control->m_len = 12;
	// sosend takes over both the message and the control chain even when it fails, so neither is
	// freed here.
	int cerr = sosend(so, nullptr, nullptr, kt_rts_msg(4, 4), control, 0, curthread);
	KT_EXPECT_EQ(cerr, EINVAL);
	// After shutdown nothing more is sent.
	KT_EXPECT_EQ(soshutdown(so, SHUT_WR), 0);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(4, 4)), EPIPE);
	soclose(so);
	// The socket layer disconnects a connected socket before it asks the
	// family to connect, which refuses.
	so = kt_rts_socket();
	KT_EXPECT_EQ(soconnect(so, &sa, curthread), EOPNOTSUPP);
	soclose(so);
}

namespace {

// The hooks installed below are plain function pointers and cannot capture locals, so what they
// record lives at file scope. The counts run on through both halves of the test, and deleted has
// room for four routes.
int closes;
void count_close(struct rtcb_close_cb *) { closes++; }
void *deleted[4];
int ndeleted, ndetached;

} // namespace

// Closes two sockets that hold routes, first as master and then as replica, and counts which hook
// each route is handed to. The master pass also loads the control block with close callbacks, heap
// buffers and a topic subscription.
KTEST(RtsockFamily, DetachReleasesWhatTheSocketHeld)
{
	rts_services.rtr_delete = [](void *, void *route) { deleted[ndeleted++] = route; };
	rts_services.rtr_detach_nh_ident = [](void *) { ndetached++; };
	// Routes here are bare pointer values that the hooks compare or record but do not follow.
	// 0x2000 stands for the private route, every other value for a shared one.
	rts_services.rt_is_private = [](void *route) { return route == (void *)0x2000; };
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	// A route can be held once per socket: the second add of 0x1000 gives EEXIST, while a null
	// route or a null control block gives EINVAL.
	KT_EXPECT_EQ(rtcb_add_route(rtcb, (void *)0x1000, nullptr), 0);
	KT_EXPECT_EQ(rtcb_add_route(rtcb, (void *)0x1000, nullptr), EEXIST);
	KT_EXPECT_EQ(rtcb_add_route(rtcb, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(rtcb_add_route(nullptr, (void *)0x1000, nullptr), EINVAL);
	KT_EXPECT_EQ(rtcb_add_route(rtcb, (void *)0x2000, nullptr), 0);
	KT_EXPECT_EQ(rtcb_add_route(rtcb, (void *)0x3000, nullptr), 0);
	// Dropping a route by hand does not go through rtr_delete, and dropping one that was not added
	// (0x4000) does nothing. The close therefore finds 0x1000 and 0x2000, which makes the count of
	// 2 below.
	rtcb_delete_route(rtcb, (void *)0x3000);
	rtcb_delete_route(rtcb, (void *)0x4000);
	// The callbacks are linked into the control block's list through their own cc_link fields, so
	// they must stay in place until the close has run them. They are static and count_close does
	// not free them.
	static struct rtcb_close_cb cb1, cb2;
	cb1.cc_fn = cb2.cc_fn = count_close;
	LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &cb1, cc_link);
	LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &cb2, cc_link);
	// From here both buffers belong to the control block; the test does not free them itself.
	rtcb->rtcb_stats = (struct rts_msg_stats *)malloc(sizeof(struct rts_msg_stats), M_RTSSTATS, M_WAITOK | M_ZERO);
	rtcb->rtcb_keep_buf = malloc(8, M_RTSKEEP, M_WAITOK);
	kt_rts_subscribe(so, 7);
	soclose(so);
	// A master deletes every resolved route.
	KT_EXPECT_EQ(ndeleted, 2);
	KT_EXPECT_EQ(closes, 2);
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[7]));
	KT_EXPECT_TRUE(TAILQ_EMPTY(&routecb_list));

	// A replica deletes private ones only and detaches the rest.
	rts_re_state.is_rep[0] = 1;
	so = kt_rts_socket();
	rtcb = sotortcb(so);
	rtcb_add_route(rtcb, (void *)0x1000, nullptr);
	rtcb_add_route(rtcb, (void *)0x2000, nullptr);
	soclose(so);
	// Two deletes from the master pass plus the private 0x2000 make 3, so the new entry is
	// deleted[2]. The shared 0x1000 went to the detach hook instead.
	KT_EXPECT_EQ(ndeleted, 3);
	KT_EXPECT_EQ(deleted[2], (void *)0x2000);
	KT_EXPECT_EQ(ndetached, 1);
	rts_re_state.is_rep[0] = 0;
}

// Runs a table of redundancy states and permission bytes through rts_rtcb_op_ok, then checks the
// log lines of two refusals. One control block serves all cases, so each case must set every input
// again.
KTEST(RtsockFamily, PermissionModel)
{
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	int fd = kt_klog_open();
	// A row gives the engine state, the three masks, the fail bits before, the scope and
	// operation, then the expected answer and fail bits after. In rtcb_perm_fail a refused slave
	// check leaves 1 and a refused chassis-local check leaves 2. In the chassis-local rows the
	// local mask decides only when rep1 is set as well: with rep1 clear, an all-zero mask still
	// passes.
	struct perm_case {
		uint8_t rep0, rep1, pmaster, vc;
		uint32_t product;
		uint8_t slave, master, local, fail_before;
		int scope, op;
		bool ok;
		uint8_t fail_after;
	} cases[] = {
		// Primary master: the master bytes decide.
		{ 0, 0, 1, 0, 0, 13, 63, 60, 0, 0, 1, true, 0 },
		{ 0, 0, 1, 0, 0, 13, 17, 60, 0, 0, 1, false, 0 },
		{ 0, 0, 1, 0, 0, 13, 17, 60, 0, 0, 4, true, 0 },
		// A failed slave check remembered with bit 6: the slave table too.
		{ 0, 0, 1, 0, 0, 13 | 0x40, 63, 60, 1, 0, 1, false, 1 },
		{ 0, 0, 1, 0, 0, 15 | 0x40, 63, 60, 1, 0, 1, true, 1 },
		// Replica or no redundancy: reads only with the default bytes.
		{ 1, 0, 0, 0, 0, 13, 63, 60, 0, 0, 4, true, 0 },
		{ 1, 0, 0, 0, 0, 13, 63, 60, 0, 0, 5, true, 0 },
		{ 1, 0, 0, 0, 0, 13, 63, 60, 0, 0, 1, false, 1 },
		{ 0, 0, 0, 0, 0, 13, 63, 60, 0, 0, 2, false, 1 },
		{ 1, 0, 0, 0, 0, 15, 63, 60, 0, 0, 9, true, 0 },
		// Private and scope 3 always pass.
		{ 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, true, 0 },
		{ 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, true, 0 },
		// Chassis-local: only in virtual-chassis mode or on some products.
		{ 1, 1, 0, 0, 0, 13, 63, 60, 0, 2, 4, false, 0 },
		{ 1, 0, 0, 1, 0, 0, 0, 0, 0, 2, 1, true, 0 },
		{ 1, 0, 0, 0, 143, 0, 0, 0, 0, 2, 1, true, 0 },
		{ 1, 1, 0, 1, 0, 13, 63, 60, 0, 2, 1, true, 0 },
		{ 1, 1, 0, 1, 0, 13, 63, 20, 0, 2, 1, false, 2 },
		{ 1, 1, 0, 1, 0, 13, 63, 20, 0, 2, 4, true, 0 },
	};
	for (unsigned i = 0; i < nitems(cases); i++) {
		const perm_case &c = cases[i];
		rts_re_state.is_rep[0] = c.rep0;
		rts_re_state.is_rep[1] = c.rep1;
		rts_re_state.pmaster = c.pmaster;
		rts_re_state.pbackup = 0;
		rts_re_state.vc = c.vc;
		rts_re_state.product_type = c.product;
		rtcb->rtcb_slave_perms = c.slave;
		rtcb->rtcb_master_perms = c.master;
		rtcb->rtcb_local_slave_perms = c.local;
		// The call under test can set fail bits, so they are loaded afresh here; otherwise a
		// refusal in one row would change the outcome of the next.
		rtcb->rtcb_perm_fail = c.fail_before;
		bool ok = rts_rtcb_op_ok(rtcb, c.scope, c.op);
		if (ok != c.ok || rtcb->rtcb_perm_fail != c.fail_after)
			printf("permission case %u: ok %d, fail bits %u\n", i, ok, rtcb->rtcb_perm_fail);
		KT_EXPECT_EQ(ok, c.ok);
		KT_EXPECT_EQ(rtcb->rtcb_perm_fail, c.fail_after);
	}
	// Without a control block there is nothing to check against, and the operation is allowed.
	KT_EXPECT_TRUE(rts_rtcb_op_ok(nullptr, 0, 1));

	// A refused slave check is logged when asked for.
	u_int seq = msgbufp->write_seq;
	rts_rtcb_filter_fail_log = 1;
	rts_re_state = { { 1, 0 }, 0, 0, 0, 0, 0 };
	// Operation 3 needs all of 0xf, while 13 is 0xd and lacks the bit worth 2, so the check fails
	// and the log shows both masks.
	rtcb->rtcb_slave_perms = 13;
	KT_EXPECT_FALSE(rts_rtcb_op_ok(rtcb, 0, 3));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_rtcb_filter_fail:Filter fail for tcb="));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "private=0, op=3, slave_perms=0xd, required=0xf"));
	// The mark is taken again so that the next search covers only what the second refusal logs.
	seq = msgbufp->write_seq;
	KT_EXPECT_FALSE(rts_rtcb_op_ok(rtcb, 2, 4));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_rtcb_op_ok scope CHASSIS_LOCAL is not allowed in non-VC mode"));
	kt_klog_close(fd);
	soclose(so);
}

KTEST(RtsockFamily, SenderIdentityOfTheRequestUnderWay)
{
	// With no request under way the sender is id 1 with pid 0, and the global sequence comes from
	// the thread instead of a control block.
	KT_EXPECT_EQ(rts_ifstate_sender_rtsid(), 1u);
	KT_EXPECT_EQ(rts_ifstate_sender_pid(), 0u);
	curthread->td_rts_global_seq = 5;
	KT_EXPECT_EQ(rts_ifstate_sender_global(), 5u);
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	rtcb->rtcb_src_id = 7;
	rtcb->rtcb_global_seq = 11;
	current_rtcb = rtcb;
	KT_EXPECT_EQ(rts_ifstate_sender_pid(), (uint32_t)curthread->td_proc->p_pid);
	KT_EXPECT_EQ(rts_ifstate_sender_global(), 11u);
	// A master reports rtcb_sender_id, which is 3 from attach; a replica, set just below, reports
	// the rtcb_src_id of 7.
	KT_EXPECT_EQ(rts_ifstate_sender_rtsid(), 3u);
	rts_re_state.is_rep[0] = 1;
	KT_EXPECT_EQ(rts_ifstate_sender_rtsid(), 7u);
	KT_EXPECT_EQ(rts_rtcb_read_mode(rtcb), 0);
	// Going from 13 (1101) to 12 (1100) clears the lowest bit, which turns read mode on for a
	// replica. Back on a master the same mask gives 0 again, as the end of the test shows.
	rtcb->rtcb_slave_perms = 12;
	KT_EXPECT_EQ(rts_rtcb_read_mode(rtcb), 1);
	// A sender id of 1 makes the pid read as 0 even though a request is still under way.
	rtcb->rtcb_sender_id = 1;
	KT_EXPECT_EQ(rts_ifstate_sender_pid(), 0u);
	// current_rtcb is global and must be cleared before soclose, or it would point at a released
	// control block.
	current_rtcb = nullptr;
	rts_re_state.is_rep[0] = 0;
	KT_EXPECT_EQ(rts_rtcb_read_mode(rtcb), 0);
	soclose(so);
}

KTEST(RtsockFamily, SequenceBumpsSkipTheRequestersOwnProcess)
{
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket(), *c = kt_rts_socket(5);
	kt_rts_subscribe(a, 3);
	kt_rts_subscribe(b, 3);
	kt_rts_subscribe(c, 3);
	sotortcb(c)->rtcb_seq = 0;
	// The bump goes by the protocol in the listen entry, so that is set to 5 here. Entries left at
	// 0 take bumps of every protocol used here.
	LIST_FIRST(&sotortcb(c)->rtcb_listen)->rl_proto = 5;
	// No requester: everyone of the protocol counts.
	rts_bumpseq(&rts_topics[3], 0, 2);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_seq, 1u);
	KT_EXPECT_EQ(sotortcb(c)->rtcb_seq, 0u);
	// Protocol 5 reaches all three sockets: a and b go from 1 to 2, and c from 0 to 1.
	rts_bumpseq(&rts_topics[3], 5, 2);
	KT_EXPECT_EQ(sotortcb(c)->rtcb_seq, 1u);
	// A request of this same process: only sockets that ask for it.
	current_rtcb = sotortcb(a);
	// All sockets belong to this process, so with a as requester they are skipped unless they opt
	// in. Socket b asks for type 2 and goes from 2 to 3, while a stays at 2.
	sotortcb(b)->rtcb_own_types = 1ull << 2;
	rts_bumpseq(&rts_topics[3], 0, 2);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_seq, 2u);
	KT_EXPECT_EQ(sotortcb(b)->rtcb_seq, 3u);
	// This flag takes own messages of any type, so type 9 moves a to 3; b asked for type 2 alone
	// and stays at 3.
	sotortcb(a)->rtcb_flags |= RTCB_FLAG_OWN_ALL;
	rts_bumpseq(&rts_topics[3], 0, 9);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_seq, 3u);
	KT_EXPECT_EQ(sotortcb(b)->rtcb_seq, 3u);
	current_rtcb = nullptr;
	KT_EXPECT_TRUE(lr_rtcb_match(255, sotortcb(a)));
	a->so_lrid = 4;
	KT_EXPECT_TRUE(lr_rtcb_match(4, sotortcb(a)));
	KT_EXPECT_FALSE(lr_rtcb_match(5, sotortcb(a)));
	b->so_lrid = 6;
	// The last argument limits the bump to sockets whose so_lrid matches: a with 4 goes to 4, b
	// with 6 is passed over.
	rts_bumpseq_lr(&rts_topics[3], 0, 2, 4);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_seq, 4u);
	KT_EXPECT_EQ(sotortcb(b)->rtcb_seq, 3u);
	soclose(a);
	soclose(b);
	soclose(c);
}

KTEST(RtsockFamily, WriteHistoryAdvancesEveryTenSeconds)
{
	struct rts_write_history *h = rts_global_stats.history;
	KT_ASSERT_TRUE(h != nullptr);
	KT_EXPECT_EQ(h->size, 60);
	struct socket *so = kt_rts_socket();
	// The stub handler accepts every message, so both sends below succeed and the count depends
	// only on the operation in the message.
	rts_msgproc_register(17, [](struct mbuf *, struct mbuf **, routecb_t *) { return 0; });
	uint16_t slot = h->cur;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), 0);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 4)), 0);
	// Two messages were sent but one is counted: operation 1 is a write, operation 4 a read that
	// the history leaves out.
	KT_EXPECT_EQ(h->count[slot], 1u);
	// Eleven seconds is longer than one ten-second step, so the current slot must have moved on,
	// and the slot it moved to must start from zero.
	pause("hist", 11 * hz);
	KT_EXPECT_NE(h->cur, slot);
	KT_EXPECT_EQ(h->count[h->cur], 0u);
	soclose(so);
}

KTEST(RtsockFamily, SyncSocketDump)
{
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket();
	kt_rts_subscribe(a, 5);
	kt_rts_subscribe(a, 40);
	sotortcb(b)->rtcb_async_mode = 1;   // takes the ifstate stream: not listed
	static char out[1024];
	size_t len = sizeof(out);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.sync_sock_entries", out, &len, nullptr, 0, nullptr, 0), 0);
	char want[256];
	// Topics 5 and 40 give listen bits 0x10000000020, which needs 64-bit shifts. Comparing the
	// whole output also proves that b is not listed.
	snprintf(want, sizeof(want),
	    "\n1>\t process ID: %d\t process name:%s\tcontrol block: %p\tlisten bits:%#llx\n",
	    (int)curthread->td_proc->p_pid, curthread->td_proc->p_comm, (void *)sotortcb(a),
	    (unsigned long long)(1ull << 5 | 1ull << 40));
	KT_EXPECT_STREQ(out, want);
	soclose(a);
	soclose(b);
}

KTEST(RtsockFamily, RouteTableDumpArguments)
{
	iftest::startup_pseudo_devices_detach();   // "no interfaces" below
	// len counts the full name including CTL_NET and PF_ROUTE, so a len of 5 leaves three
	// components and a len of 8 leaves six.
	struct rt_case {
		int name[8];
		u_int len;
		int error;
	} cases[] = {
		{ { CTL_NET, PF_ROUTE, 1, 2, 0 }, 5, EINVAL },              // three components
		{ { CTL_NET, PF_ROUTE, 1, 0, 0, 0 }, 6, ENOPROTOOPT },      // family 0
		{ { CTL_NET, PF_ROUTE, 1, 81, 0, 0 }, 6, ENOPROTOOPT },
		{ { CTL_NET, PF_ROUTE, 1, 2, 0, 0, 4000, 0 }, 8, ENOENT },  // no such table
		{ { CTL_NET, PF_ROUTE, 1, 2, 0, 0, 65535 }, 7, EINVAL },
		{ { CTL_NET, PF_ROUTE, 3, 0, 0, 0 }, 6, 0 },                // no interfaces
		{ { CTL_NET, PF_ROUTE, 3, 0, 0, 0, 255 }, 7, EINVAL },
		{ { CTL_NET, PF_ROUTE, 5, 9, 0, 0 }, 6, 0 },                // a family without tables
		{ { CTL_NET, PF_ROUTE, 5, 0, 0, 0 }, 6, ENOPROTOOPT },
		{ { CTL_NET, PF_ROUTE, 6, 0, 0, 1, 2 }, 7, EINVAL },        // exactly six
		{ { CTL_NET, PF_ROUTE, 6, 0, 0, 1, 128, 0 }, 8, EINVAL },
		{ { CTL_NET, PF_ROUTE, 6, 0, 0, 1, 127, 0 }, 8, 0 },
		{ { CTL_NET, PF_ROUTE, 9, 2, 0, 0 }, 6, EOPNOTSUPP },
	};
	for (unsigned i = 0; i < nitems(cases); i++) {
		char out[64];
		// The sysctl call writes the resulting length back into len, so it is set to the buffer
		// size again for every case.
		size_t len = sizeof(out);
		int error = kernel_sysctl(curthread, cases[i].name, cases[i].len, out, &len, nullptr, 0, nullptr, 0);
		if (error != cases[i].error)
			printf("routetable case %u: %d\n", i, error);
		KT_EXPECT_EQ(error, cases[i].error);
	}
}

KTEST(RtsockFamily, ClientMethodsForwardToSpanningTree)
{
	// Static locals can be used by lambdas without a capture, which keeps the lambdas convertible
	// to the plain function pointers in rts_services.
	static void *opened, *closed, *interest_seen;
	rts_services.stp_handle_client_open = [](struct rts_ifstate_client **owner, uint64_t *interest) {
		opened = owner;
		interest_seen = interest;
	};
	rts_services.stp_handle_client_close = [](struct rts_ifstate_client **owner) { closed = owner; };
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	uint64_t interest = 0;
	// The client methods receive the address of the rtcb_client field, not the control block, and
	// must pass that same address on to the spanning-tree hooks.
	rtsock_client_methods.open(&rtcb->rtcb_client, &interest);
	rtsock_client_methods.close(&rtcb->rtcb_client);
	KT_EXPECT_EQ(opened, (void *)&rtcb->rtcb_client);
	KT_EXPECT_EQ(interest_seen, (void *)&interest);
	KT_EXPECT_EQ(closed, (void *)&rtcb->rtcb_client);
	// A wake-up finds the socket behind the owner field.
	rtsock_client_methods.wakeup(&rtcb->rtcb_client);
	soclose(so);
}

KTEST(RtsockFamily, AttachConsultsPolicyAndImplicitFilter)
{
	// The services the engine layers installed are put back at the end.
	const struct rts_services installed = rts_services;
	// A policy that refuses: no socket, nothing left behind.
	static int detaches;
	rts_services.policy_attach = [](routecb_t *, struct thread *) { return EACCES; };
	rts_services.policy_detach = [](routecb_t *) { detaches++; };
	struct socket *so;
	KT_EXPECT_EQ(socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread), EACCES);
	KT_EXPECT_TRUE(TAILQ_EMPTY(&routecb_list));
	// The pointer value only marks that a policy was attached, so that the check below can find it
	// in the control block.
	rts_services.policy_attach = [](routecb_t *rtcb, struct thread *) {
		rtcb->rtcb_policy = (void *)0x1;
		return 0;
	};
	so = kt_rts_socket();
	KT_EXPECT_EQ(sotortcb(so)->rtcb_policy, (void *)0x1);
	soclose(so);
	// Two attaches but one detach: the refused attach left no policy to release.
	KT_EXPECT_EQ(detaches, 1);
	rts_services.policy_attach = nullptr;
	rts_services.policy_detach = nullptr;

	// The platform's implicit filter, unless its hook exempts the process.
	rts_services.ifilter_supported = 1;
	struct socket *a = kt_rts_socket();
	KT_EXPECT_TRUE(sotortcb(a)->rtcb_opts & RTCB_OPT_IFILTER);
	static char name_seen[32];
	// The hook gets the process name and clears *apply to exempt it. Socket a was made before the
	// hook was set and so has the filter option; b does not.
	rts_services.ifilter_proc_hook = [](const char *comm, int *apply) {
		strlcpy(name_seen, comm, sizeof(name_seen));
		*apply = 0;
	};
	struct socket *b = kt_rts_socket();
	KT_EXPECT_FALSE(sotortcb(b)->rtcb_opts & RTCB_OPT_IFILTER);
	KT_EXPECT_STREQ(name_seen, curthread->td_proc->p_comm);
	// Each counter moved once, for a and b; the sockets made before filter support was switched on
	// are in neither.
	KT_EXPECT_EQ(rts_ifilter_set, 1u);
	KT_EXPECT_EQ(rts_ifilter_notset, 1u);
	soclose(a);
	soclose(b);
	// Copying the saved structure back undoes the filter support and its hook together, so later
	// tests see the services as they were.
	rts_services = installed;
}
