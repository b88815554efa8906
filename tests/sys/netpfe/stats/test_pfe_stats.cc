// Engine statistics a daemon reads on the routing socket while two
// forwarding engines (a thread of their own) answer the kernel's commands:
// a good answer is the daemon's, spoiled ones before it (short, stale,
// failed, from an engine not asked, twice, a queue out of range) are
// dropped without touching it, and an answer asked for later comes back
// on the socket with the daemon's sequence. Prefix statistics replies that
// answer no prefix read are dropped too.
#include <new>

#include "sys/netpfe/peer/peer_fill.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/sys/sockbuf.h"
#include "sys/netrtsock/cfg/rtsock_sysstats.h"
#include "sys/sys/sysctl.h"
#include "schema/sysstats.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/netpfe/pfe_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace pfet;

namespace {

constexpr int N = 2;

// How the engines spoil engine 0's answer before the good one.
enum spoil { NONE, SHORT, STALE_ID, FAILED, OTHER_ENGINE, TWICE, BAD_QUEUE, UNKNOWN_KIND };

struct engines {
	fe f[N];
	spoil how = NONE;
	uint64_t count = 7;        // engine i's first counter: count (i + 1)
	bool silent = false;
	int sys_asked[N] = {};     // system statistics requests each engine got
	bool stop = false, stopped = false;
};
engines *E;

void send_reply(fe &f, uint16_t subtype, const uint8_t *body, uint32_t len, uint8_t status = 0,
    uint16_t type = IPC_MSG_TYPE_PEER_CTL)
{
	static uint8_t out[4096];
	f.send_raw(out, frame(out, subtype, body, len, 1, type, status));
}

void answer(int i, const msg &g)
{
	const struct pfestats_kind *k = nullptr;
	for (uint8_t kind = 1; kind <= 12 && k == nullptr; kind++) {
		const struct pfestats_kind *c = pfestats_kind_of(kind);
		if (c != nullptr && c->cmd == g.subtype)
			k = c;
	}
	if (k == nullptr || E->silent)
		return;
	static uint8_t b[2100];
	uint32_t len = k->kind >= PFESTATS_MCASTQ && k->kind <= PFESTATS_TAILQ ? PFESTATS_QELEM : k->size;
	bzero(b, sizeof(b));
	uint32_t first = k->id_at == 0 ? 8 : 0;
	be64enc(b + first, E->count * (uint64_t)(i + 1));
	be16enc(b + k->id_at, be16dec(g.body));
	be16enc(b + k->index_at, (uint16_t)i);
	b[k->type_at] = FPC;
	if (i == 0) {
		static uint8_t bad[2100];
		memcpy(bad, b, sizeof(bad));
		be64enc(bad + first, 999);
		switch (E->how) {
		case SHORT: send_reply(E->f[0], k->reply, bad, len - 8); break;
		case STALE_ID:
			be16enc(bad + k->id_at, (uint16_t)(be16dec(g.body) + 1000));
			send_reply(E->f[0], k->reply, bad, len);
			break;
		case FAILED: send_reply(E->f[0], k->reply, bad, len, 5); break;
		case OTHER_ENGINE: send_reply(E->f[1], k->reply, bad, len); break;
		case BAD_QUEUE:
			be16enc(bad + PFESTATS_QCOUNTERS, 9);
			send_reply(E->f[0], k->reply, bad, len);
			break;
		case UNKNOWN_KIND: send_reply(E->f[0], 50, bad, len); break;
		default: break;
		}
	}
	send_reply(E->f[i], k->reply, b, len);
	if (i == 0 && E->how == TWICE) {
		be64enc(b + first, 999);
		send_reply(E->f[0], k->reply, b, len);
	}
}

constexpr uint16_t SYS_TYPE = 46;

// Engine i's answer to a system statistics request: counter c = count
// (i + 1) c, spoiled first as asked.
void answer_sys(int i, const msg &g)
{
	E->sys_asked[i]++;
	if (E->silent)
		return;
	static uint8_t b[224];
	bzero(b, sizeof(b));
	memcpy(b, g.body, 2);
	for (uint32_t c = 0; c < SYSSTATS_COUNTERS; c++)
		be64enc(b + 8 + 8 * c, E->count * (uint64_t)(i + 1) * (c + 1));
	if (i == 0) {
		static uint8_t bad[224];
		memcpy(bad, b, sizeof(bad));
		be64enc(bad + 8, 999);
		switch (E->how) {
		case SHORT: send_reply(E->f[0], g.subtype, bad, 216, 0, SYS_TYPE); break;
		case STALE_ID:
			be16enc(bad, (uint16_t)(be16dec(g.body) + 1000));
			send_reply(E->f[0], g.subtype, bad, sizeof(bad), 0, SYS_TYPE);
			break;
		case FAILED: send_reply(E->f[0], g.subtype, bad, sizeof(bad), 5, SYS_TYPE); break;
		case OTHER_ENGINE: send_reply(E->f[1], g.subtype, bad, sizeof(bad), 0, SYS_TYPE); break;
		case UNKNOWN_KIND: send_reply(E->f[0], (uint16_t)(g.subtype ^ 1), bad, sizeof(bad), 0, SYS_TYPE); break;
		default: break;
		}
	}
	send_reply(E->f[i], g.subtype, b, sizeof(b), 0, SYS_TYPE);
	if (i == 0 && E->how == TWICE)
		send_reply(E->f[0], g.subtype, b, sizeof(b), 0, SYS_TYPE);
}

void engines_run(void *)
{
	while (!E->stop) {
		for (int i = 0; i < N; i++) {
			fe &f = E->f[i];
			f.poll();
			for (int k = 0; k < f.ngot; k++)
				if (f.got[k].type == IPC_MSG_TYPE_PEER_CTL)
					answer(i, f.got[k]);
				else if (f.got[k].type == SYS_TYPE)
					answer_sys(i, f.got[k]);
			f.ngot = 0;
		}
		pause("engines", 1);
	}
	E->stopped = true;
	kthread_exit(0);
}

struct rig {
	struct socket *so = nullptr;
	bool ok = false;
	rig()
	{
		E = new (malloc(sizeof(engines), M_TEMP, M_WAITOK | M_ZERO)) engines();
		if (!listen())
			return;
		so = kt_rts_socket();
		for (int i = 0; i < N; i++)
			if (!bring_up(E->f[i], (uint32_t)i))
				return;
		for (int i = 0; i < N; i++)
			E->f[i].ngot = 0;
		kt_spawn(engines_run, nullptr, curthread->td_priority, "engines");
		ok = true;
	}
	~rig()
	{
		E->stop = true;
		for (int i = 0; i < 100 && !E->stopped && ok; i++)
			run(1);
		if (so != nullptr)
			soclose(so);
		E->~engines();
		free(E, M_TEMP);
		E = nullptr;
	}
};

uint8_t reply[4096];

struct mbuf *engine_msg(uint8_t op, uint8_t kind, uint8_t who, uint8_t index, uint16_t cflags, uint32_t seq,
    int queue = -1)
{
	uint8_t b[RTS_PFESM_HDRLEN + 8] = {};
	uint32_t len = RTS_PFESM_HDRLEN + (queue >= 0 ? 8 : 0);
	kt_rts_plain_hdr(b, RTS_TYPE_PFESM, RTS_PFESM_VERSION, op, len, RTS_PFESM_HDRLEN, seq);
	b[RTS_PFESM_KIND] = kind;
	b[RTS_PFESM_WHO] = who;
	b[RTS_PFESM_TYPE] = FPC;
	b[RTS_PFESM_INDEX] = index;
	le16enc(b + RTS_PFESM_CFLAGS, cflags);
	if (queue >= 0) {
		le16enc(b + RTS_PFESM_DATALEN, 8);
		b[RTS_PFESM_HDRLEN + 4] = (uint8_t)queue;
	}
	return kt_rts_mbuf(b, len);
}

// A read of engine `index`: the error, and the first counter of the
// answer in *c (the one past the id word where the kind leads with it).
int read_engine(struct socket *so, uint8_t kind, uint8_t who, uint8_t index, uint64_t *c, int queue = -1)
{
	*c = 0;
	int error = kt_rts_send(so, engine_msg(PFESTATS_OP_GET, kind, who, index, 0, 9, queue));
	if (error != 0)
		return error;
	int n = kt_rts_recv(so, reply, sizeof(reply));
	const struct pfestats_kind *k = pfestats_kind_of(kind);
	uint32_t at = RTS_PFESM_HDRLEN + (k->id_at == 0 ? 8 : 0);
	if (n < (int)(at + 8) || reply[RTS_HDR_TYPE] != RTS_TYPE_PFESM)
		return -1;
	*c = be64dec(reply + at);
	return 0;
}

} // namespace

KTEST(PfeStats, SpoiledRepliesAreDroppedTheGoodOneAnswers)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	pfestat_timo_lifetime = 30;
	struct {
		spoil how;
		uint8_t kind;
		uint32_t dropped;      // replies counted as dropped
	} cases[] = {
		{ NONE, PFESTATS_TRAFFIC, 0 },
		{ SHORT, PFESTATS_TRAFFIC, 1 },
		{ SHORT, PFESTATS_ICMP, 1 },
		{ STALE_ID, PFESTATS_TRAFFIC, 1 },
		{ STALE_ID, PFESTATS_FABRIC, 1 },
		{ FAILED, PFESTATS_ICMP6, 0 },
		{ OTHER_ENGINE, PFESTATS_TRAFFIC, 1 },
		{ TWICE, PFESTATS_IPOPT, 1 },
		{ BAD_QUEUE, PFESTATS_TAILQ, 0 },
		{ UNKNOWN_KIND, PFESTATS_TRAFFIC, 0 },
	};
	for (const auto &c : cases) {
		E->how = c.how;
		E->count++;
		uint32_t before = pfe_stats_replies_dropped;
		uint64_t got = 0;
		KT_EXPECT_EQ(read_engine(r.so, c.kind, PFESTATS_WHO_REMOTE, 0, &got, c.kind == PFESTATS_TAILQ ? 0 : -1), 0);
		KT_EXPECT_EQ(got, E->count);
		// A spoiled reply may come in after the good one ended the read.
		for (int t = 0; t < 500 && pfe_stats_replies_dropped - before < c.dropped; t++)
			run(1);
		KT_EXPECT_EQ(pfe_stats_replies_dropped - before, c.dropped);
		// Engine 1's own answer is its own.
		E->how = NONE;
		KT_EXPECT_EQ(read_engine(r.so, c.kind, PFESTATS_WHO_REMOTE, 1, &got, c.kind == PFESTATS_TAILQ ? 0 : -1), 0);
		KT_EXPECT_EQ(got, 2 * E->count);
	}
	// The kernel's copy is the good answer, not the spoiled ones.
	uint64_t got = 0;
	KT_EXPECT_EQ(read_engine(r.so, PFESTATS_IPOPT, PFESTATS_WHO_LOCAL, 0, &got), 0);
	KT_EXPECT_EQ(got, 7u + 8u);
}

KTEST(PfeStats, AnswerAskedForLaterComesOnTheSocket)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	E->count = 40;
	KT_ASSERT_EQ(kt_rts_send(r.so, engine_msg(PFESTATS_OP_GET, PFESTATS_ICMP, PFESTATS_WHO_REMOTE, 1,
	                                  PFESTAT_CF_ASYNC, 0x77)),
	    0);
	for (int i = 0; i < 500 && kt_rts_records(r.so) == 0; i++)
		run(1);
	int n = kt_rts_recv(r.so, reply, sizeof(reply));
	KT_ASSERT_EQ(n, (int)(RTS_PFESM_HDRLEN + 168));
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x77u);
	KT_EXPECT_EQ(reply[RTS_PFESM_KIND], PFESTATS_ICMP);
	KT_EXPECT_EQ(reply[RTS_PFESM_INDEX], 1);
	KT_EXPECT_EQ(le16dec(reply + RTS_PFESM_DATALEN), 168);
	KT_EXPECT_EQ(be64dec(reply + RTS_PFESM_HDRLEN + 8), 80u);

	// A silent engine: a read that waits times out; one asked for later
	// never answers and leaves nothing behind.
	E->silent = true;
	pfestat_timo_lifetime = 1;
	uint64_t got;
	KT_EXPECT_EQ(read_engine(r.so, PFESTATS_TRAFFIC, PFESTATS_WHO_REMOTE, 0, &got), ETIMEDOUT);
	KT_ASSERT_EQ(kt_rts_send(r.so, engine_msg(PFESTATS_OP_GET, PFESTATS_ICMP, PFESTATS_WHO_REMOTE, 1,
	                                  PFESTAT_CF_ASYNC, 0x78)),
	    0);
	run(3 * hz);
	KT_EXPECT_EQ(kt_rts_records(r.so), 0);
	pfestat_timo_lifetime = 30;
}

namespace {

// A route message of `len` body bytes from the peer in slot 0.
int prefix_reply(uint32_t len, uint16_t id, uint8_t status = 0)
{
	static uint8_t msg[PFE_IPC_HDR_LEN + 64];
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_RT;
	h->subtype = RT_MSG_PREFIX_STATS_REPLY;
	h->length = (uint16_t)len;
	h->status = status;
	be64enc(msg + PFE_IPC_HDR_LEN, 5);
	be16enc(msg + PFE_IPC_HDR_LEN + 32, id);
	mtx_lock(&Giant);
	int e = rt_pfe_prefix_msg_handler(msg, 0);
	mtx_unlock(&Giant);
	return e;
}

} // namespace

// Prefix statistics replies that answer no read in flight never reach a
// sum: short ones, unknown ids and the ids of reads of another kind.
KTEST(PfeStats, PrefixRepliesForNoReadAreDropped)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	// An engine read held open: its id is no prefix read's.
	E->silent = true;
	KT_ASSERT_EQ(kt_rts_send(r.so, engine_msg(PFESTATS_OP_GET, PFESTATS_ICMP, PFESTATS_WHO_REMOTE, 1,
	                                  PFESTAT_CF_ASYNC, 0x79)),
	    0);
	uint16_t open_id = 0;
	mtx_lock(&Giant);
	for (uint32_t id = 1; id < 1000 && open_id == 0; id++)
		if (pfestat_req_lookup((uint16_t)id) != nullptr)
			open_id = (uint16_t)id;
	mtx_unlock(&Giant);
	KT_ASSERT_NE(open_id, 0);
	struct {
		uint32_t len;
		uint16_t id;
		int error;
	} cases[] = {
		{ 41, open_id, EINVAL },
		{ 0, 0, EINVAL },
		{ 42, 0, ENOENT },
		{ 42, 999, ENOENT },
		{ 44, open_id, EINVAL },
	};
	for (const auto &c : cases) {
		uint32_t before = rt_pfe_prefix_stats_dropped;
		KT_EXPECT_EQ(prefix_reply(c.len, c.id), c.error);
		KT_EXPECT_EQ(rt_pfe_prefix_stats_dropped - before, 1u);
	}
	// A failed route message is a report, not a reply.
	uint32_t before = rt_pfe_prefix_stats_dropped;
	KT_EXPECT_EQ(prefix_reply(42, open_id, 7), 0);
	KT_EXPECT_EQ(rt_pfe_prefix_stats_dropped, before);
}

// Requests refused before any engine is asked: too short, data past the
// message, an operation or kind that does not exist, no engine there.
KTEST(PfeStats, MalformedRequestsAreRefused)
{
	struct socket *so = kt_rts_socket();
	struct {
		uint32_t len;
		uint16_t hdrlen, datalen;
		uint8_t op, kind, who;
		int error;
	} cases[] = {
		{ 32, 32, 0, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 2, EMSGSIZE },
		{ 36, 32, 0, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 2, EINVAL },
		{ 36, 40, 0, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 2, EINVAL },
		{ 40, 36, 8, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 2, EINVAL },      // data past the message
		{ 44, 36, 8, 3, PFESTATS_TRAFFIC, 2, EOPNOTSUPP },
		{ 36, 36, 0, PFESTATS_OP_GET, 11, 2, EOPNOTSUPP },
		{ 36, 36, 0, PFESTATS_OP_GET, 0, 2, EOPNOTSUPP },
		{ 36, 36, 0, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 2, ENOENT },       // no engine online
		{ 36, 36, 0, PFESTATS_OP_GET, PFESTATS_TRAFFIC, 1, ENOENT },
		{ 36, 36, 0, PFESTATS_OP_CLEAR, PFESTATS_MCASTQ, 2, 0 },          // a clear of nobody answers nothing
	};
	for (const auto &c : cases) {
		uint8_t b[64] = {};
		kt_rts_plain_hdr(b, RTS_TYPE_PFESM, RTS_PFESM_VERSION, c.op, c.len, c.hdrlen, 5);
		b[RTS_PFESM_KIND] = c.kind;
		b[RTS_PFESM_WHO] = c.who;
		b[RTS_PFESM_TYPE] = FPC;
		le16enc(b + RTS_PFESM_DATALEN, c.datalen);
		KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(b, c.len)), c.error);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	}
	soclose(so);
}

namespace {

// A daemon's system statistics request of a family.
int send_sys(struct socket *so, uint8_t af, uint64_t cookie)
{
	auto *m = ifmsgtest::new_rec<sysstats_msg_rec>(RTS_TYPE_SYSSTATS, RTM_GET, RTS_SYSSTATS_VERSION);
	m->af = af;
	m->kind = SYSSTATS_REQ_STATS;
	m->cookie = cookie;
	return ifmsgtest::send(so, RTS_TYPE_SYSSTATS, m);
}

// The answer that came on the socket, or null.
const sysstats_msg_rec *recv_sys(struct socket *so, ifmsgtest::msg *m, int ticks)
{
	for (int t = 0; t < ticks && kt_rts_records(so) == 0; t++)
		run(1);
	if (!ifmsgtest::recv(so, m) || m->type != RTS_TYPE_SYSSTATS)
		return nullptr;
	return static_cast<const sysstats_msg_rec *>(m->member);
}

} // namespace

// System statistics summed over both engines (both are asked); spoiled
// replies before the good ones (short, stale, failed, for the other
// family) and a second reply are dropped without touching the sums, and a
// silent engine ends the collection with 60.
KTEST(PfeStats, SystemCollectionsSumOnlyWhatIsOwed)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	mtx_lock(&Giant);
	for (int i = 0; i < N; i++)
		for (uint32_t k = 0; k < SYSSTATS_KINDS; k++)
			peer_of(FPC, (uint32_t)i)->pfe_rcv.pfe_rcv_modes[SYS_TYPE][k] = 4;
	mtx_unlock(&Giant);
	u_int on = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.sysstats_enable", nullptr, nullptr, &on, sizeof(on), nullptr, 0),
	    0);
	struct {
		spoil how;
		uint32_t dropped;
	} cases[] = { { NONE, 0 }, { SHORT, 1 }, { STALE_ID, 1 }, { FAILED, 0 }, { TWICE, 1 }, { UNKNOWN_KIND, 1 } };
	for (const auto &c : cases) {
		E->how = c.how;
		E->count++;
		uint32_t before = sysstats_replies_dropped();
		KT_ASSERT_EQ(send_sys(r.so, 0, 0x1234), 0);
		ifmsgtest::msg got;
		const sysstats_msg_rec *m = recv_sys(r.so, &got, 500);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->result, 0u);
		KT_EXPECT_EQ(uint64_t{m->c1}, 3 * E->count);
		KT_EXPECT_EQ(uint64_t{m->c27}, 3 * E->count * 27);
		KT_EXPECT_EQ(uint64_t{m->cookie}, 0x1234u);
		for (int t = 0; t < 500 && sysstats_replies_dropped() - before < c.dropped; t++)
			run(1);
		KT_EXPECT_EQ(sysstats_replies_dropped() - before, c.dropped);
	}
	E->how = NONE;
	E->silent = true;
	pfestat_timo_lifetime = 1;
	// Two readers of one family share one collection: each engine is asked
	// once, both readers get its end.
	struct socket *second = kt_rts_socket();
	int asked[N];
	for (int i = 0; i < N; i++)
		asked[i] = E->sys_asked[i];
	KT_ASSERT_EQ(send_sys(r.so, 1, 1), 0);
	KT_ASSERT_EQ(send_sys(second, 1, 2), 0);
	struct socket *readers[] = { r.so, second };
	for (struct socket *so : readers) {
		ifmsgtest::msg got;
		const sysstats_msg_rec *m = recv_sys(so, &got, 5 * hz);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->result, (uint32_t)ETIMEDOUT);
		KT_EXPECT_EQ(uint64_t{m->cookie}, so == r.so ? 1u : 2u);
	}
	for (int i = 0; i < N; i++)
		KT_EXPECT_EQ(E->sys_asked[i] - asked[i], 1);
	soclose(second);

	// Turned off during a collection, its reader gets 60 at once; turned on
	// again, a new collection is not ended by the old one's time-out, only
	// by its own.
	KT_ASSERT_EQ(send_sys(r.so, 0, 3), 0);
	u_int off = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.sysstats_enable", nullptr, nullptr, &off, sizeof(off), nullptr, 0),
	    0);
	{
		ifmsgtest::msg got;
		const sysstats_msg_rec *m = recv_sys(r.so, &got, 10);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->result, (uint32_t)ETIMEDOUT);
	}
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.sysstats_enable", nullptr, nullptr, &on, sizeof(on), nullptr, 0),
	    0);
	pfestat_timo_lifetime = 5;
	KT_ASSERT_EQ(send_sys(r.so, 0, 4), 0);
	run(2 * hz);   // past the old collection's time-out
	KT_EXPECT_EQ(kt_rts_records(r.so), 0);
	{
		ifmsgtest::msg got;
		const sysstats_msg_rec *m = recv_sys(r.so, &got, 10 * hz);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->result, (uint32_t)ETIMEDOUT);
		KT_EXPECT_EQ(uint64_t{m->cookie}, 4u);
	}
	pfestat_timo_lifetime = 30;
}

// A daemon takes engine 1 offline: the engine's connection is closed and
// the subscribers of the engine-information topic get its block.
KTEST(PfeStats, EngineTakenOfflineIsReported)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	struct socket *sub = kt_rts_socket();
	KT_ASSERT_EQ(soreserve(sub, sub->so_snd.sb_hiwat, 4 * RTS_PFEI_LEN), 0);
	KT_ASSERT_EQ(kt_rts_setflags(sub, (1ull << RTS_TOPIC_PFEINFO) | RTCB_FLAG_OWN_ALL), 0);
	uint8_t b[RTS_PFEI_HDRLEN] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_PFEI, RTS_PFEI_VERSION, RTS_PFEI_OP_OFFLINE, sizeof(b), RTS_PFEI_HDRLEN, 8);
	b[RTS_PFEI_TYPE] = FPC;
	b[RTS_PFEI_INDEX] = 1;
	KT_ASSERT_EQ(kt_rts_send(r.so, kt_rts_mbuf(b, sizeof(b))), 0);
	KT_EXPECT_EQ(kt_rts_records(r.so), 0);   // the asker gets no reply of its own
	for (int t = 0; t < 500 && kt_rts_records(sub) == 0; t++)
		run(1);
	static uint8_t got[RTS_PFEI_LEN + 16];
	int n = kt_rts_recv(sub, got, sizeof(got));
	KT_ASSERT_EQ(n, (int)RTS_PFEI_LEN);
	KT_EXPECT_EQ(got[RTS_HDR_OP], RTS_PFEI_OP_OFFLINE);
	KT_EXPECT_EQ(got[RTS_PFEI_INDEX], 1);
	uint16_t idx, type;
	uint32_t attach;
	memcpy(&idx, got + RTS_PFEI_HDRLEN + PFEINFO_INDEX, 2);
	memcpy(&type, got + RTS_PFEI_HDRLEN + PFEINFO_TYPE, 2);
	memcpy(&attach, got + RTS_PFEI_HDRLEN + PFEINFO_ATTACH, 4);
	KT_EXPECT_EQ(idx, 1u);
	KT_EXPECT_EQ(type, (uint16_t)FPC);
	KT_EXPECT_EQ(attach, 1u);
	// The kernel closes the engine's connection.
	for (int t = 0; t < 1000 && state_of(FPC, 1) == PFE_MGMT_ONLINE; t++)
		run(1);
	KT_EXPECT_NE(state_of(FPC, 1), PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(state_of(FPC, 0), PFE_MGMT_ONLINE);
	soclose(sub);
}

// A daemon reads engine 1's information record on its routing socket: the
// identity, the receive modes the engine announced and the message counts
// of its connection come back in their places.
KTEST(PfeStats, EngineInformationRecordIsAnswered)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	KT_ASSERT_EQ(soreserve(r.so, r.so->so_snd.sb_hiwat, 4 * RTS_PFEI_LEN), 0);
	uint8_t b[RTS_PFEI_HDRLEN] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_PFEI, RTS_PFEI_VERSION, PFESTATS_OP_GET, sizeof(b), RTS_PFEI_HDRLEN, 8);
	b[RTS_PFEI_TYPE] = FPC;
	b[RTS_PFEI_INDEX] = 1;
	KT_ASSERT_EQ(kt_rts_send(r.so, kt_rts_mbuf(b, sizeof(b))), 0);
	static uint8_t got[RTS_PFEI_LEN + 16];
	int n = kt_rts_recv(r.so, got, sizeof(got));
	KT_ASSERT_EQ(n, (int)RTS_PFEI_LEN);
	const uint8_t *rec = got + RTS_PFEI_HDRLEN;
	struct pfe_peer_t *p = pfe_peer_lookup_vks_any(FPC, 1);
	KT_ASSERT_TRUE(p != nullptr);
	uint16_t idx, type;
	uint32_t attach, state, addr, attaches;
	memcpy(&idx, rec + PFEINFO_INDEX, 2);
	memcpy(&type, rec + PFEINFO_TYPE, 2);
	memcpy(&attach, rec + PFEINFO_ATTACH, 4);
	memcpy(&state, rec + PFEINFO_STATE, 4);
	memcpy(&addr, rec + PFEINFO_ADDR, 4);
	memcpy(&attaches, rec + PFEINFO_COUNTS, 4);
	KT_EXPECT_EQ(idx, 1u);
	KT_EXPECT_EQ(type, (uint16_t)FPC);
	KT_EXPECT_EQ(attach, 1u);
	KT_EXPECT_EQ(state, (uint32_t)PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(addr, p->pfe_mgmt_addr);
	KT_EXPECT_EQ(attaches, p->pfe_attach_count);
	KT_EXPECT_EQ(memcmp(rec + PFEINFO_RCV, &p->pfe_rcv, sizeof(p->pfe_rcv)), 0);
	// Somewhere in the per-type table, the engine's messages were counted.
	uint64_t sum = 0;
	for (uint32_t at = PFEINFO_IPC; at < PFEINFO_COUNTERS; at += 4) {
		uint32_t v;
		memcpy(&v, rec + at, 4);
		sum += v;
	}
	KT_EXPECT_GT(sum, 0u);
	uint32_t rx;
	memcpy(&rx, rec + PFEINFO_COUNTERS + 12, 4);
	KT_EXPECT_EQ(rx, p->pfe_cnt.msgs_received);
	// No such engine.
	b[RTS_PFEI_INDEX] = 200;
	KT_EXPECT_NE(kt_rts_send(r.so, kt_rts_mbuf(b, sizeof(b))), 0);
}

// Engine fpc behind chassis fpc / n answers at its slot in that chassis,
// while the engine that stands for the chassis is ready for host packets.
KTEST(PfeStats, ProxyAddressOfAnEngineBehindItsChassis)
{
	rig r;
	KT_ASSERT_TRUE(r.ok);
	uint32_t n = pfe_peer_pfe_per_lcc();
	KT_ASSERT_NE(n, 0u);
	uint32_t addr = 0;
	KT_EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(FPC, n + 3, &addr), 0);
	KT_EXPECT_EQ(addr, (3u + 16u) | 2u << 24);
	KT_EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(FPC, 2 * n + 3, &addr), ENOENT);
	struct pfe_peer_t *p = pfe_peer_lookup_vks_any(FPC, 1);
	KT_ASSERT_TRUE(p != nullptr);
	uint32_t was = p->pfe_mgmt_state;
	p->pfe_mgmt_state = PFE_MGMT_OPENING;
	KT_EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(FPC, n + 3, &addr), ENOENT);
	p->pfe_mgmt_state = was;
}
