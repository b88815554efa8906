// The plain request path of the routing socket driven through the socket
// send call: the order of its checks and their errors, dispatch, echo of a
// handler's reply, input listeners and their topic-53 copies, the veto,
// statistics and the requester seen by handlers.
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// What the test handler and listener saw.
struct seen_t {
	int calls;
	routecb_t *rtcb;
	routecb_t *current;
	int first_len;            // bytes in the first buffer
	int total_len;
	bool data_ok;             // payload bytes arrived in order
	uint8_t flags;
	int result;               // what the handler answers
	int listener_calls;
	int listener_encoded;
	uint8_t listener_op;
	int sync_calls;
	routecb_t *sync_current;
	bool sync_flag;
} seen;

int test_handler(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	seen.calls++;
	seen.rtcb = rtcb;
	seen.current = current_rtcb;
	seen.first_len = m->m_len;
	seen.total_len = m_length(m, nullptr);
	seen.flags = mtod(m, uint8_t *)[RTS_HDR_FLAGS];
	seen.data_ok = true;
	for (int i = RTS_HDRLEN; i < seen.total_len && i < 4096; i++) {
		uint8_t b;
		m_copydata(m, i, 1, &b);
		if (b != (uint8_t)i)
			seen.data_ok = false;
	}
	if (seen.result < 0) {
		uint8_t w[4];
		le32enc(w, 0xabcd1234);
		m_copyback(*mp, 20, 4, w);
	}
	return seen.result;
}

void test_listener(void *arg, struct mbuf *m, routecb_t *rtcb, int encoded)
{
	seen.listener_calls++;
	seen.listener_encoded = encoded;
	seen.listener_op = mtod(m, uint8_t *)[RTS_HDR_OP];
}

void test_sync(uint8_t)
{
	seen.sync_calls++;
	seen.sync_current = current_rtcb;
	seen.sync_flag = (curthread->td_pflags & TDP_RTS_SYNCUPD) != 0;
}

// Types whose slots the tests fill: 17 (flags 0), 20 (no permission
// check), 59 (long requests allowed).
void install_handlers(void)
{
	seen = {};
	rts_msgproc_register(17, test_handler);
	rts_msgproc_register(20, test_handler);
	rts_msgproc_register(59, test_handler);
	rts_inputregister(0, test_listener, nullptr);
	rts_services.peer_update_synchronous_all = test_sync;
}

} // namespace

KTEST(RtsockRequest, BadRequestsInCheckOrder)
{
	install_handlers();
	struct socket *priv = kt_rts_socket();
	struct socket *unpriv;
	{
		kt_as_cred as(1000);
		unpriv = kt_rts_socket();
	}
	KT_ASSERT_TRUE((sotortcb(unpriv)->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0);
	rts_msg_lock(17);

	// Each request also fails every later check: the first one decides.
	struct bad_case {
		bool privileged;
		bool replica;
		uint8_t type, op;
		uint32_t len, hdrlen;
		int error;
		bool listened;
	} cases[] = {
		{ false, true, 104, 1, 28, 24, EINVAL, false },    // length field disagrees
		{ false, true, 104, 0, 24, 0, EOPNOTSUPP, false }, // type out of range
		{ false, true, 0, 1, 24, 0, EOPNOTSUPP, false },   // no handler of the type
		{ false, true, 17, 0, 3000, 0, EOPNOTSUPP, false },// operation 0
		{ false, true, 17, 10, 3000, 0, EOPNOTSUPP, false },
		// Refused requests are not copied to the listeners.
		{ false, true, 17, 1, 3000, 0, EMSGSIZE, false },  // too long for the type
		{ false, true, 17, 1, 100, 0, EPERM, false },      // unprivileged add
		{ true, true, 17, 1, 100, 0, ENOBUFS, false },     // locked type
		// A get is neither locked nor refused by a replica: handled.
		{ true, true, 17, 4, 100, 0, 0, false },
	};

	for (unsigned i = 0; i < nitems(cases); i++) {
		const bad_case &c = cases[i];
		rts_re_state.is_rep[0] = c.replica;
		rts_re_state.pmaster = !c.replica;
		int before = seen.listener_calls, calls = seen.calls;
		int error = kt_rts_send(c.privileged ? priv : unpriv, kt_rts_msg(c.type, c.op, c.len, 0, -1, c.hdrlen));
		KT_EXPECT_EQ(error, c.error);
		KT_EXPECT_EQ(seen.listener_calls - before, c.listened ? 1 : 0);
		KT_EXPECT_EQ(seen.calls - calls, c.error == 0 ? 1 : 0);
	}

	// Unlocked, a replica still refuses a write under the default slave
	// permissions, unless the type skips the check.
	rts_msg_unlock(17);
	rts_re_state.is_rep[0] = 1;
	rts_re_state.pmaster = 0;
	KT_EXPECT_EQ(kt_rts_send(priv, kt_rts_msg(17, 1, 100)), ENOENT);
	KT_EXPECT_TRUE(sotortcb(priv)->rtcb_perm_fail & RTCB_PERM_FAIL_SLAVE);
	int calls = seen.calls;
	KT_EXPECT_EQ(kt_rts_send(priv, kt_rts_msg(20, 1, 100)), 0);
	KT_EXPECT_EQ(seen.calls, calls + 1);

	// A primary master takes it; a type that allows long requests too.
	rts_re_state.is_rep[0] = 0;
	rts_re_state.pmaster = 1;
	KT_EXPECT_EQ(kt_rts_send(priv, kt_rts_msg(17, 1, 100)), 0);
	KT_EXPECT_EQ(kt_rts_send(priv, kt_rts_msg(59, 1, 3000)), 0);
	KT_EXPECT_EQ(seen.total_len, 3000);
	// An unprivileged socket may read any type.
	KT_EXPECT_EQ(kt_rts_send(unpriv, kt_rts_msg(17, 5, 100)), 0);
	// Shorter than a header: the pull-up fails.
	struct mbuf *tiny = m_gethdr(M_WAITOK, MT_DATA);
	tiny->m_len = tiny->m_pkthdr.len = 0;
	m_append(tiny, 10, "0123456789");
	KT_EXPECT_EQ(kt_rts_send(priv, tiny), ENOBUFS);
	soclose(priv);
	soclose(unpriv);
}

KTEST(RtsockRequest, HandlerResultsAndEcho)
{
	install_handlers();
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	rtcb->rtcb_stats = (struct rts_msg_stats *)malloc(sizeof(struct rts_msg_stats), M_RTSSTATS, M_WAITOK | M_ZERO);

	// A positive result is the writer's error, counted as failed, and no
	// peer update follows.
	seen.result = EEXIST;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1, 40)), EEXIST);
	KT_EXPECT_EQ(rtcb->rtcb_stats->s[RTS_STAT_FAILED][17][1].requests, 1u);
	KT_EXPECT_EQ(rtcb->rtcb_stats->s[RTS_STAT_OK][17][1].requests, 1u);
	KT_EXPECT_EQ(seen.sync_calls, 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	// Zero: done, peers updated in the writer's thread with the writer as
	// the requester and the synchronous flag set for a write.
	seen.result = 0;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1, 40)), 0);
	KT_EXPECT_EQ(seen.sync_calls, 1);
	KT_EXPECT_EQ(seen.sync_current, rtcb);
	KT_EXPECT_TRUE(seen.sync_flag);
	KT_EXPECT_EQ(seen.current, rtcb);
	KT_EXPECT_EQ(seen.rtcb, rtcb);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	KT_EXPECT_FALSE(curthread->td_pflags & TDP_RTS_SYNCUPD);
	KT_EXPECT_EQ(rtcb->rtcb_request, nullptr);
	KT_EXPECT_EQ(rtcb->rtcb_src_id, 0x77);
	KT_EXPECT_EQ(rtcb->rtcb_global_seq, rtcb_global);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// A get updates the peers too, without the flag.
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 4, 40)), 0);
	KT_EXPECT_FALSE(seen.sync_flag);

	// Negative: the rewritten message comes back to the writer with its
	// first word zeroed.
	seen.result = -1;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 4, 40)), 0);
	uint8_t buf[64];
	KT_ASSERT_EQ(kt_rts_recv(so, buf, sizeof(buf)), 40);
	KT_EXPECT_EQ(le32dec(buf), 0u);
	KT_EXPECT_EQ(le32dec(buf + 20), 0xabcd1234u);
	KT_EXPECT_EQ(buf[RTS_HDR_TYPE], 17);
	KT_EXPECT_EQ(rtcb->rtcb_stats->s[RTS_STAT_OK][17][4].replies, 1u);
	KT_EXPECT_EQ(rtcb->rtcb_stats->s[RTS_STAT_OK][17][4].max_reply_len, 40u);

	// Until the receive buffer cannot take another echo.
	int error = 0, n = 0;
	while (n < 100 && (error = kt_rts_send(so, kt_rts_msg(17, 4, 2000))) == 0)
		n++;
	KT_EXPECT_EQ(error, ENOBUFS);
	KT_EXPECT_GT(n, 0);
	KT_EXPECT_EQ(kt_rts_records(so), n);
	soclose(so);
}

KTEST(RtsockRequest, VersionMismatchIsLoggedAndHandled)
{
	install_handlers();
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	struct socket *so = kt_rts_socket();
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1, 24, 0, 42)), 0);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_TRUE(kt_rts_logged(seq,
	    "rtsock: received msg 17 with version 42, expected 99, a reboot or upgrade may be required"));
	soclose(so);
	kt_klog_close(fd);
}

KTEST(RtsockRequest, ShortFirstBufferIsGatheredIntoACluster)
{
	install_handlers();
	struct socket *so = kt_rts_socket();
	// Header alone in the first buffer, then ten 200-byte buffers.
	struct mbuf *full = kt_rts_msg(17, 1, 2024);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 24;
	m_copydata(full, 0, 24, mtod(m, char *));
	struct mbuf *tail = m;
	for (int i = 0; i < 10; i++) {
		struct mbuf *n = m_get(M_WAITOK, MT_DATA);
		n->m_len = 200;
		m_copydata(full, 24 + 200 * i, 200, mtod(n, char *));
		tail->m_next = n;
		tail = n;
	}
	m->m_pkthdr.len = 2024;
	m_freem(full);
	KT_EXPECT_EQ(kt_rts_send(so, m), 0);
	KT_EXPECT_GE(seen.first_len, 1024);
	KT_EXPECT_EQ(seen.total_len, 2024);
	KT_EXPECT_TRUE(seen.data_ok);
	soclose(so);
}

KTEST(RtsockRequest, VetoAndKeepBuffer)
{
	install_handlers();
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	rtcb->rtcb_stats = (struct rts_msg_stats *)malloc(sizeof(struct rts_msg_stats), M_RTSSTATS, M_WAITOK | M_ZERO);
	static int veto_result;
	rts_veto = [](const void *hdr, struct socket *) {
		return ((const uint8_t *)hdr)[RTS_HDR_TYPE] == 17 ? veto_result : 0;
	};
	veto_result = ENOBUFS;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), ENOBUFS);
	KT_EXPECT_EQ(rts_global_stats.vetoed, 1u);
	KT_EXPECT_EQ(rtcb->rtcb_stats->s[RTS_STAT_VETOED][17][1].requests, 1u);
	KT_EXPECT_EQ(seen.calls, 0);
	veto_result = EIO;
	rtcb->rtcb_keep_buf = malloc(16, M_RTSKEEP, M_WAITOK);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), EIO);
	KT_EXPECT_EQ(rts_global_stats.veto_other, 1u);
	// A refusal other than a shortage releases the kept buffer.
	KT_EXPECT_EQ(rtcb->rtcb_keep_buf, nullptr);
	rts_veto = nullptr;

	// A later request of another type releases it too.
	rtcb->rtcb_keep_buf = malloc(16, M_RTSKEEP, M_WAITOK);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), 0);
	KT_EXPECT_EQ(rtcb->rtcb_keep_buf, nullptr);
	KT_EXPECT_EQ(seen.calls, 1);
	soclose(so);
}

KTEST(RtsockRequest, InputListeners)
{
	seen = {};
	// Eight fit; unregistering keeps the order of the rest.
	static int order[16], norder;
	auto rec = [](void *arg, struct mbuf *, routecb_t *, int) { order[norder++] = (int)(intptr_t)arg; };
	for (int i = 0; i < RTS_MAX_INPUTLISTENERS; i++)
		KT_EXPECT_EQ(rts_inputregister(0, rec, (void *)(intptr_t)i), 1);
	KT_EXPECT_EQ(rts_inputregister(0, rec, (void *)99), 0);
	KT_EXPECT_EQ(rts_inputregister(1, rec, (void *)3), 1);
	KT_EXPECT_EQ(rts_inputregister(1, rec, (void *)3), 0);
	rts_msgproc_register(17, test_handler);
	struct socket *so = kt_rts_socket();
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), 0);
	int want[] = { 0, 1, 2, 4, 5, 6, 7 };
	KT_ASSERT_EQ(norder, 7);
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(order[i], want[i]);
	// Reads are not shown.
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 4)), 0);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 5)), 0);
	KT_EXPECT_EQ(norder, 7);
	soclose(so);
}

KTEST(RtsockRequest, TopicCopiesOfWriteRequests)
{
	install_handlers();
	struct socket *writer = kt_rts_socket();
	struct socket *watcher = kt_rts_socket();
	struct socket *own = kt_rts_socket();
	struct socket *barred = kt_rts_socket();
	kt_rts_subscribe(watcher, 53);
	kt_rts_subscribe(writer, 53);
	kt_rts_subscribe(own, 53);
	kt_rts_subscribe(barred, 53);
	KT_ASSERT_EQ(rts_inputregister(0, rts_inputreporter, &rts_topics[53]), 1);
	// The watchers stand for other daemons; `own` shares the writer's
	// process and asks for its own requests of type 17.
	sotortcb(watcher)->rtcb_pid += 1000;
	sotortcb(barred)->rtcb_pid += 1001;
	sotortcb(own)->rtcb_own_types = 1ull << 17;
	sotortcb(writer)->rtcb_sender_id = 9;
	sotortcb(watcher)->rtcb_seq = 41;
	// A replica where `barred` may not even read.
	rts_re_state.is_rep[0] = 1;
	rts_re_state.pmaster = 0;
	sotortcb(barred)->rtcb_slave_perms = 0;

	KT_EXPECT_EQ(kt_rts_send(writer, kt_rts_msg(20, 1, 32)), 0);
	uint8_t buf[64];
	KT_ASSERT_EQ(kt_rts_recv(watcher, buf, sizeof(buf)), 32);
	KT_EXPECT_EQ(le32dec(buf), 0u);
	KT_EXPECT_EQ(buf[RTS_HDR_FLAGS], RTS_FLAG_INPUT_COPY);
	KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SEQ), 42u);
	KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SENDER), 9u);
	KT_EXPECT_EQ(buf[RTS_HDR_TYPE], 20);
	// The writer's process only where asked for; nothing past the
	// permission check; the handler saw the request unmarked.
	KT_EXPECT_EQ(kt_rts_records(writer), 0);
	KT_EXPECT_EQ(kt_rts_records(barred), 0);
	KT_EXPECT_EQ(sotortcb(barred)->rtcb_seq, 0u);
	KT_EXPECT_EQ(kt_rts_records(own), 0);
	KT_EXPECT_EQ(seen.flags, 0);
	rts_re_state.is_rep[0] = 0;
	rts_re_state.pmaster = 1;
	KT_EXPECT_EQ(kt_rts_send(writer, kt_rts_msg(17, 1, 32)), 0);
	KT_EXPECT_EQ(kt_rts_records(own), 1);
	KT_EXPECT_EQ(kt_rts_records(barred), 1);
	// A refused write is not shown: the copy is made after the writer's
	// own permission check.
	{
		kt_as_cred as(1000);
		struct socket *unpriv = kt_rts_socket();
		KT_EXPECT_EQ(kt_rts_send(unpriv, kt_rts_msg(17, 1, 32)), EPERM);
		soclose(unpriv);
	}
	KT_EXPECT_EQ(kt_rts_records(watcher), 1);
	soclose(writer);
	soclose(watcher);
	soclose(own);
	soclose(barred);
}

namespace {

struct sleeper_t {
	bool in_handler;
	bool done;
	routecb_t *other_saw;
} sleeper;

int sleeping_handler(struct mbuf *, struct mbuf **, routecb_t *rtcb)
{
	sleeper.in_handler = true;
	pause("rtshdl", 5);
	seen.current = current_rtcb;
	return 0;
}

void other_thread(void *)
{
	while (!sleeper.in_handler)
		pause("wait", 1);
	sleeper.other_saw = current_rtcb;
	sleeper.done = true;
	kthread_exit(0);
}

} // namespace

KTEST(RtsockRequest, RequesterFollowsTheThreadThroughSleeps)
{
	seen = {};
	sleeper = {};
	rts_msgproc_register(17, sleeping_handler);
	struct socket *so = kt_rts_socket();
	kt_spawn(other_thread, nullptr, curthread->td_priority, "rtsother");
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_msg(17, 1)), 0);
	while (!sleeper.done)
		pause("join", 1);
	KT_EXPECT_EQ(seen.current, sotortcb(so));
	KT_EXPECT_EQ(sleeper.other_saw, nullptr);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	soclose(so);
}

KTEST(RtsockRequest, MessageLocks)
{
	KT_EXPECT_EQ(rts_msg_locked(40), 0);
	KT_EXPECT_EQ(rts_msg_lock(40), 40);
	KT_EXPECT_EQ(rts_msg_lock(40), 40);
	KT_EXPECT_EQ(rts_msg_locked(40), 1);
	rts_msg_unlock(40);
	KT_EXPECT_EQ(rts_msg_locked(40), 1);
	rts_msg_unlock(40);
	rts_msg_unlock(40);
	KT_EXPECT_EQ(rts_msg_locked(40), 0);
	KT_EXPECT_EQ(rts_msg_lock(104), 104);
	KT_EXPECT_EQ(rts_msg_locked(104), -1);
	KT_EXPECT_EQ(rts_msg_locked(103), 0);
}
