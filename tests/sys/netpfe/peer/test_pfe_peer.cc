// Forwarding engines against the booted kernel over sequenced-packet
// connections: identification, resynchronisation with bracketed records,
// acknowledgements, reconnects, time-outs, duplicate connections and bad
// input.
#include "sys/netpfe/peer/pfe_peer.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/sys/platform_hooks.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sched.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/netpfe/pfe_fixture.h"

using namespace pfet;

KTEST(PfePeer, ResyncBracketsEveryRecordThenOnline)
{
	KT_ASSERT_TRUE(listen());
	setup_records(3, 10);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 1));
	// Each record: bracket open, its message, bracket close; then the ack.
	int at = 0;
	// (The kernel's own route and next-hop records come first; this
	// engine takes none of their messages, so theirs are empty brackets.)
	for (uint32_t id = 10; id < 13; id++) {
		int body = -1;
		for (int i = at; i < f.ngot && body < 0; i++)
			if (f.got[i].type == 3 && f.got[i].subtype == IFM_TEST_SUBTYPE && f.got[i].w(1) == id)
				body = i;
		KT_ASSERT_TRUE(body > 0);
		int open = body - 1;
		KT_EXPECT_EQ(f.got[open].subtype, PFE_MSG_IFSTATE_RECORD);
		KT_EXPECT_EQ(f.got[open].w(0), 1u);
		KT_EXPECT_EQ(f.got[body + 1].subtype, PFE_MSG_IFSTATE_RECORD);
		KT_EXPECT_EQ(f.got[body + 1].w(0), 2u);
		at = body + 2;
	}
	int ack = f.find(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK);
	KT_EXPECT_GT(ack, at - 1);
	KT_EXPECT_EQ(f.got[ack].w(0), FPC);
	KT_EXPECT_EQ(f.got[ack].w(1), 1u);
	KT_EXPECT_EQ(f.got[ack].body[8], 0);
	struct pfe_peer_t *p = peer_of(FPC, 1);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(p->pfe_resync_count, 1u);
	KT_EXPECT_EQ(p->pfe_attach_state, 1u);
	// A change after Online reaches the peer without a request.
	add_record(50);
	int later = f.wait_id(50);
	KT_EXPECT_GT(later, ack);
}

KTEST(PfePeer, AcknowledgedProposalMovesTheCommitPoint)
{
	KT_ASSERT_TRUE(listen());
	setup_records(2);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 2));
	KT_ASSERT_TRUE(f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, 300) >= 0);
	struct pfe_peer_t *p = peer_of(FPC, 2);
	KT_ASSERT_TRUE(p != nullptr);
	for (int i = 0; i < 100 && p->pfe_acks == 0; i++) {
		f.poll();
		run(1);
	}
	KT_EXPECT_GT(p->pfe_acks, 0u);
	KT_EXPECT_EQ(pfe_peer_get_cm_seqno(p), f.last_seq);
}

KTEST(PfePeer, TwoPeersAreServedApart)
{
	KT_ASSERT_TRUE(listen());
	setup_records(2, 100);
	fe a, b;
	KT_ASSERT_TRUE(bring_up(a, 3));
	KT_ASSERT_TRUE(bring_up(b, 4));
	KT_EXPECT_NE(peer_index(peer_of(FPC, 3)), peer_index(peer_of(FPC, 4)));
	fe *both[] = {&a, &b};
	for (fe *f : both) {
		int n = 0;
		// The records' messages; the system configuration's redirect
		// setting reaches every engine too.
		for (int i = 0; i < f->ngot; i++)
			n += f->got[i].type == 3 && f->got[i].subtype != IF_MSG_REDIRECT_CONTROL;
		KT_EXPECT_EQ(n, 2);
	}
}

KTEST(PfePeer, ReconnectWithLastSequenceResumesWithoutReplay)
{
	KT_ASSERT_TRUE(listen());
	setup_records(3, 200);
	fe f;
	struct pfe_peer_t *p = bring_up_acked(f, 5);
	KT_ASSERT_TRUE(p != nullptr);
	uint32_t seq = f.last_seq;
	uint32_t gen = p->pfe_generation;
	f.disconnect();
	KT_ASSERT_TRUE(wait_state(FPC, 5, PFE_MGMT_VALID));
	fe g;
	KT_ASSERT_EQ(reconnect(g, 5, seq), 0);
	KT_EXPECT_TRUE(wait_state(FPC, 5, PFE_MGMT_ONLINE));
	KT_EXPECT_EQ(peer_of(FPC, 5), p);
	KT_EXPECT_EQ(p->pfe_generation, gen + 1);
	run(20);
	g.poll();
	int replayed = 0;
	for (int i = 0; i < g.ngot; i++)
		replayed += g.got[i].type == 3;
	KT_EXPECT_EQ(replayed, 0);
}

// A peer whose catch-up from its commit point could not be made at the
// loss (its marks gone, its rewalk mark left) is caught up when it comes
// back: it resumes, and what followed its commit point reaches it again.
KTEST(PfePeer, ReconnectAfterAFailedCatchUpIsCaughtUpThenResumes)
{
	KT_ASSERT_TRUE(listen());
	setup_records(2, 400);
	fe f;
	struct pfe_peer_t *p = bring_up_acked(f, 8);
	KT_ASSERT_TRUE(p != nullptr);
	const uint32_t seq = f.last_seq;
	f.acks = false;
	add_record(410);
	KT_ASSERT_TRUE(f.wait_id(410) >= 0);   // read, never acknowledged
	f.disconnect();
	KT_ASSERT_TRUE(wait_state(FPC, 8, PFE_MGMT_VALID));
	mtx_lock(&Giant);
	KT_ASSERT_TRUE(p->pfe_commit_ifstate != nullptr && p->pfe_ifclient != nullptr);
	for (struct rts_ifstate *r = p->pfe_commit_ifstate; r != nullptr; r = r->rts_ifs_next)
		rts_ifstate_clear_ops(r, p->pfe_ifclient);
	p->pfe_flags |= PFE_F_REWALK;
	mtx_unlock(&Giant);
	fe g;
	KT_ASSERT_EQ(reconnect(g, 8, seq), 0);
	KT_EXPECT_TRUE(wait_state(FPC, 8, PFE_MGMT_ONLINE));
	KT_EXPECT_EQ(p->pfe_flags & PFE_F_REWALK, 0);
	KT_EXPECT_TRUE(g.wait_id(410) >= 0);
}

KTEST(PfePeer, ReconnectWithUnknownSequenceIsToldToResync)
{
	KT_ASSERT_TRUE(listen());
	setup_records(1, 300);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 6));
	f.disconnect();
	KT_ASSERT_TRUE(wait_state(FPC, 6, PFE_MGMT_VALID));
	fe g;
	g.index = 6;
	g.reconnect_seq = 0x7777;
	KT_ASSERT_EQ(g.connect(2106), 0);
	KT_ASSERT_EQ(g.send_info(), 0);
	int ack = g.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK);
	KT_ASSERT_TRUE(ack >= 0);
	KT_EXPECT_EQ(g.got[ack].body[8], ENOENT);
	KT_EXPECT_TRUE(wait_state(FPC, 6, PFE_MGMT_OPENING));
	// Its resync request replays the whole chain again.
	KT_ASSERT_EQ(g.send_resync(), 0);
	KT_ASSERT_TRUE(g.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK, 200, ack + 1) >= 0);
	KT_EXPECT_GE(g.find(3, IFM_TEST_SUBTYPE), 0);
}

KTEST(PfePeer, LostPeerIsClosedWhenTheReconnectTimeRunsOut)
{
	KT_ASSERT_TRUE(listen());
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 7));
	f.disconnect();
	KT_ASSERT_TRUE(wait_state(FPC, 7, PFE_MGMT_VALID));
	run(14 * hz);
	KT_EXPECT_EQ(state_of(FPC, 7), PFE_MGMT_VALID);
	run(2 * hz);
	KT_EXPECT_EQ(state_of(FPC, 7), PFE_MGMT_CLOSED);
	KT_EXPECT_EQ(peer_of(FPC, 7)->pfe_close_reason, PFE_CLOSE_RECONNECT_TIMEOUT);
}

KTEST(PfePeer, SilentConnectionIsClosedAfterTheOpenTime)
{
	KT_ASSERT_TRUE(listen());
	uint32_t failures = if_pfe_tnp_listener_stats.failures;
	fe f;
	KT_ASSERT_EQ(f.connect(2200), 0);
	run(299 * hz);
	f.poll();
	KT_EXPECT_FALSE(f.eof);
	KT_EXPECT_TRUE(f.wait_eof(3 * hz));
	KT_EXPECT_EQ(if_pfe_tnp_listener_stats.failures, failures + 1);
}

KTEST(PfePeer, SecondConnectionOfAnOpenPeerIsRefused)
{
	KT_ASSERT_TRUE(listen());
	setup_records(1, 400);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 8));
	struct pfe_peer_t *p = peer_of(FPC, 8);
	uint32_t refusals = if_pfe_tnp_listener_stats.refusals;
	fe g;
	g.index = 8;
	KT_ASSERT_EQ(g.connect(2108), 0);
	KT_ASSERT_EQ(g.send_info(), 0);
	KT_EXPECT_TRUE(g.wait_eof());
	KT_EXPECT_EQ(if_pfe_tnp_listener_stats.refusals, refusals + 1);
	KT_EXPECT_EQ(peer_of(FPC, 8), p);
	KT_EXPECT_EQ(p->pfe_mgmt_state, PFE_MGMT_ONLINE);
	add_record(401);
	int k = f.wait_id(401);
	KT_EXPECT_GE(k, 0);
}

// Each bad first frame is refused and counted; the connection closes and
// an Online peer goes on being served.
KTEST(PfePeer, BadIdentificationIsRefusedAndOthersGoOn)
{
	KT_ASSERT_TRUE(listen());
	setup_records(1, 500);
	fe good;
	KT_ASSERT_TRUE(bring_up(good, 9));
	struct bad {
		const char *what;
		uint32_t type, index;
		int size_delta;
		int outer_type;
	} cases[] = {
		{"outer type not 1", FPC, 10, 0, 2},
		{"information one word short", FPC, 10, -4, 1},
		{"information of eight bytes", FPC, 10, 8 - (int)PFE_PEER_INFO_LEN, 1},
		{"index at the type's maximum", FPC, 16, 0, 1},
		{"index far above it", FPC, 0x10000, 0, 1},
		{"unknown type", 9, 1, 0, 1},
		{"type beyond the registry", 200, 1, 0, 1},
	};
	uint32_t id = 501;
	for (const bad &c : cases) {
		uint32_t refusals = if_pfe_tnp_listener_stats.refusals;
		fe f;
		f.type = c.type;
		f.index = c.index;
		KT_ASSERT_EQ(f.connect((uint16_t)(2300 + id)), 0);
		if (c.outer_type != 1) {
			uint8_t b[16];
			bzero(b, sizeof(b));
			uint8_t fr[64];
			KT_ASSERT_EQ(f.send_raw(fr, frame(fr, PFE_MSG_PEER_INFO, b, sizeof(b), c.outer_type)), 0);
		} else {
			KT_ASSERT_EQ(f.send_info(c.size_delta), 0);
		}
		KT_EXPECT_TRUE(f.wait_eof());
		KT_EXPECT_EQ(if_pfe_tnp_listener_stats.refusals, refusals + 1);
		KT_EXPECT_TRUE(peer_of(c.type, c.index) == nullptr);
		add_record(id);
		int k = good.wait_id(id);
		KT_EXPECT_GE(k, 0);
		if (k < 0)
			printf("case: %s\n", c.what);
		id++;
	}
}

// A frame that does not parse is dropped alone and counted: the peer keeps
// its connection, stays Online and is served as before.
KTEST(PfePeer, MalformedFramesAreDroppedAndCounted)
{
	KT_ASSERT_TRUE(listen());
	setup_records(1, 600);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 12));
	struct pfe_peer_t *p = peer_of(FPC, 12);
	struct {
		const char *what;
		uint16_t outer_type, outer_len, inner_len;
		uint32_t bytes;    // of the record
		bool refused;
	} cases[] = {
		{"inner length 200 in an outer frame of 12", 1, 12, 200, 20, true},
		{"an 8-byte message and 4 stray bytes", 1, 20, 0, 28, true},
		{"an outer length beyond the record", 1, 40, 0, 16, true},
		{"an inner message above the largest", 1, 16, 16380, 24, true},
		{"a record shorter than an outer header", 1, 0, 0, 4, true},
		{"an outer header of type 2", 2, 8, 0, 16, false},
	};
	uint32_t id = 601;
	for (auto &c : cases) {
		uint8_t fr[32];
		bzero(fr, sizeof(fr));
		be16enc(fr, c.outer_type);
		be16enc(fr + 4, c.outer_len);
		be16enc(fr + 8, 10);
		be16enc(fr + 10, 99);
		be16enc(fr + 12, c.inner_len);
		uint32_t errors = p->pfe_cnt.frame_errors;
		KT_ASSERT_EQ(f.send_raw(fr, c.bytes), 0);
		// The engine's next frames (its acknowledgements) are still taken.
		uint32_t acks = p->pfe_acks;
		add_record(id);
		int k = f.wait_id(id++);
		for (int i = 0; i < 100 && p->pfe_acks == acks; i++) {
			f.poll();
			run(1);
		}
		bool ok = k >= 0 && !f.eof && p->pfe_mgmt_state == PFE_MGMT_ONLINE && p->pfe_acks > acks &&
		    p->pfe_cnt.frame_errors == errors + (c.refused ? 1 : 0);
		if (!ok)
			printf("case failed: %s\n", c.what);
		KT_EXPECT_TRUE(ok);
	}
	KT_EXPECT_GE(p->pfe_rx_errors, 5u);
}

// A burst of changes reaches an Online peer whole and in order, batched
// into records of the send buffer.
KTEST(PfePeer, BurstOfChangesArrivesWholeAndInOrder)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 13));
	f.ngot = 0;
	for (uint32_t id = 700; id < 764; id++)
		add_record(id);
	uint32_t next = 700;
	for (int i = 0; i < 500 && next < 764; i++) {
		f.poll();
		for (int k = 0; k < f.ngot; k++)
			if (f.got[k].type == 3) {
				KT_EXPECT_EQ(f.got[k].w(1), next);
				next++;
			}
		f.ngot = 0;
		run(1);
	}
	KT_EXPECT_EQ(next, 764u);
}

namespace {

// A thread at the proxies' priority that, each time it runs, looks whether
// a proxy holds the big lock while switched out.
struct giant_probe {
	static constexpr int PROXY_PRI = 88;
	volatile bool stop = false, done = false;
	int samples = 0, held_by_proxy = 0;
};
giant_probe *probe;

void probe_run(void *)
{
	for (int i = 0; i < 200000 && !probe->stop; i++) {
		struct thread *owner = mtx_owner(&Giant);
		if (owner != nullptr && strncmp(owner->td_proc->p_comm, "peerproxy", 9) == 0)
			probe->held_by_proxy++;
		probe->samples++;
		// Alone, it sleeps: the clock moves only while the processor idles.
		if (sched_runnable())
			kt_yield();
		else
			pause("probe", 1);
	}
	probe->done = true;
	kthread_exit(0);
}

} // namespace

// Between records a proxy yields the processor without the big lock: a
// thread that runs meanwhile never finds a proxy holding it, so the other
// proxies and the routing socket's writers are not blocked by one that is
// merely waiting for its turn. Two engines take a burst of records.
KTEST(PfePeer, ProxiesYieldBetweenRecordsWithoutTheBigLock)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f[2];
	for (uint32_t i = 0; i < 2; i++)
		KT_ASSERT_TRUE(bring_up(f[i], 5 + i));
	giant_probe pr;
	probe = &pr;
	kt_spawn(probe_run, nullptr, giant_probe::PROXY_PRI, "giantprobe");
	for (fe &e : f)
		e.ngot = 0;
	constexpr uint32_t FIRST = 900, N = 64;
	for (uint32_t id = FIRST; id < FIRST + N; id++)
		add_record(id);
	uint32_t got[2] = {};
	for (int t = 0; t < 500 && (got[0] < N || got[1] < N); t++) {
		for (int i = 0; i < 2; i++) {
			f[i].poll();
			for (int k = 0; k < f[i].ngot; k++)
				got[i] += f[i].got[k].type == 3;
			f[i].ngot = 0;
		}
		run(1);
	}
	pr.stop = true;
	for (int t = 0; t < 100 && !pr.done; t++)
		run(1);
	KT_EXPECT_EQ(got[0], N);
	KT_EXPECT_EQ(got[1], N);
	KT_EXPECT_TRUE(pr.done);
	KT_EXPECT_GE(pr.samples, (int)N);
	KT_EXPECT_EQ(pr.held_by_proxy, 0);
	probe = nullptr;
}

// A proxy woken for one record sends it and sleeps: per record it switches
// out once. A yield right after the wake-up, or one between the update and
// the sleep (the record was all it had), would switch it out again for
// nothing.
KTEST(PfePeer, WokenProxySendsThenSleepsAtOnce)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 11));
	struct pfe_peer_t *p = peer_of(FPC, 11);
	KT_ASSERT_TRUE(p != nullptr && p->pfe_proxy_thread != nullptr);
	struct pstats *st = p->pfe_proxy_thread->td_proc->p_stats;
	KT_ASSERT_TRUE(st != nullptr);
	run(10);
	f.poll();
	constexpr uint32_t FIRST = 1100, N = 40;
	long vol0 = st->p_ru.ru_nvcsw;
	uint64_t wakeups0 = p->pfe_cnt.wakeups;
	for (uint32_t id = FIRST; id < FIRST + N; id++) {
		add_record(id);
		KT_ASSERT_TRUE(f.wait_id(id) >= 0);
		f.ngot = 0;
	}
	long vol = st->p_ru.ru_nvcsw - vol0;
	long woken = (long)(p->pfe_cnt.wakeups - wakeups0);
	// At least one wake-up a record (each came alone); one switch for
	// each, with room for the acknowledgements' and timers' own.
	KT_EXPECT_GE(woken, (long)N);
	KT_EXPECT_LE(vol, woken + (long)N / 2);
}

// An idle proxy's wait on the select ends after 15 seconds, counted as a
// time-out; a wait woken early by a record leaves the next wait its own
// full 15 seconds (a time-out left over from the first would end it
// early), and an engine that stays quiet is looked at again every 15.
KTEST(PfePeer, IdleProxyWaitsFifteenSecondsFromEachWaitsStart)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 13));
	struct pfe_peer_t *p = peer_of(FPC, 13);
	KT_ASSERT_TRUE(p != nullptr);
	run(10);
	f.poll();
	uint32_t t0 = p->pfe_cnt.wait_timeouts;
	run(5 * hz);
	add_record(1300);
	KT_ASSERT_TRUE(f.wait_id(1300) >= 0);
	f.ngot = 0;
	KT_EXPECT_EQ(p->pfe_cnt.wait_timeouts, t0);
	run(13 * hz);
	KT_EXPECT_EQ(p->pfe_cnt.wait_timeouts, t0);
	run(3 * hz);
	KT_EXPECT_EQ(p->pfe_cnt.wait_timeouts, t0 + 1);
	run(15 * hz);
	KT_EXPECT_EQ(p->pfe_cnt.wait_timeouts, t0 + 2);
	KT_EXPECT_EQ(p->pfe_mgmt_state, PFE_MGMT_ONLINE);
}

namespace {

int pfe_sysctl(const char *name, int *old, const int *val)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(&thread0, name, old, old != nullptr ? &len : nullptr, const_cast<int *>(val),
	    val != nullptr ? sizeof(int) : 0, nullptr, 0);
}

int type3_count(fe &f)
{
	int n = 0;
	for (int i = 0; i < f.ngot; i++)
		n += f.got[i].type == 3;
	return n;
}

} // namespace

// Single-update mode through its knobs: a held peer takes nothing until an
// update is let through, then exactly one; ending the mode releases the rest.
KTEST(PfePeer, SingleUpdateModeReleasesOneRecordAtATime)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 14));
	int slot = peer_index(peer_of(FPC, 14));
	KT_ASSERT_TRUE(slot >= 0 && slot < 32);
	int mask = 1 << slot, v = 0;
	KT_ASSERT_EQ(pfe_sysctl("net.pfe.pfe_set_update_single_ifs_mode", nullptr, &mask), 0);
	KT_ASSERT_EQ(pfe_sysctl("net.pfe.pfe_set_update_single_ifs_mode", &v, nullptr), 0);
	KT_EXPECT_EQ(v, mask);
	f.ngot = 0;
	for (uint32_t id = 800; id < 804; id++)
		add_record(id);
	for (int i = 0; i < hz / 10; i++, run(1))
		f.poll();
	KT_EXPECT_EQ(type3_count(f), 0);
	// Each release lets one record through (a commit proposal may be one).
	for (int r = 0; r < 10 && type3_count(f) == 0; r++) {
		KT_ASSERT_EQ(pfe_sysctl("net.pfe.pfe_ifs_send_single_update", nullptr, &slot), 0);
		// Past the 20 ms flush of the send buffer.
		for (int i = 0; i < hz / 10; i++, run(1))
			f.poll();
	}
	KT_EXPECT_EQ(type3_count(f), 1);
	KT_EXPECT_TRUE(f.wait_id(800, 1) >= 0);
	int none = 0;
	KT_ASSERT_EQ(pfe_sysctl("net.pfe.pfe_set_update_single_ifs_mode", nullptr, &none), 0);
	KT_EXPECT_TRUE(f.wait_id(803) >= 0);
	KT_EXPECT_EQ(type3_count(f), 4);
	// An engine that acknowledged its proposal counts as synchronised.
	int synced = 0;
	for (int i = 0; i < 100 && synced == 0; i++, run(1)) {
		f.poll();
		KT_ASSERT_EQ(pfe_sysctl("net.pfe.pfe_peers_state_synced", &synced, nullptr), 0);
	}
	KT_EXPECT_EQ(synced, 1);
}

// With markers in force an engine is asked to acknowledge each
// resource-release marker it passes, by the marker's sequence; its
// acknowledgement moves its commit point on.
KTEST(PfePeer, MarkersAreAcknowledgedBySequence)
{
	mtx_lock(&Giant);
	ifs_marker_enabled = 1;
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(listen());
	setup_records(2, 900);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 15));
	add_record(902);
	// As the end of a routing-socket request that asked for acknowledgements.
	mtx_lock(&Giant);
	peer_update_synchronous_all(1);
	mtx_unlock(&Giant);
	int req = f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, 300);
	KT_ASSERT_TRUE(req >= 0);
	KT_EXPECT_EQ(f.got[req].w(0), f.got[req].w(2));
	KT_EXPECT_NE(f.got[req].w(2), 0u);
	struct pfe_peer_t *p = peer_of(FPC, 15);
	for (int i = 0; i < 100 && p->pfe_rrm_acks == 0; i++, run(1))
		f.poll();
	KT_EXPECT_GT(p->pfe_rrm_acks, 0u);
	// A handle that names no marker is ignored.
	uint32_t acks = p->pfe_rrm_acks;
	KT_ASSERT_EQ(f.send_ack(0x7fffffff, 0x7fffffff), 0);
	run(10);
	KT_EXPECT_EQ(p->pfe_rrm_acks, acks);
	KT_EXPECT_EQ(p->pfe_mgmt_state, PFE_MGMT_ONLINE);
}

// A routing-socket request that wants acknowledgements puts the engines'
// proposals behind its records at once: the engine is asked to acknowledge
// right after the record, and its acknowledgement covers it.
KTEST(PfePeer, RequestWantingAcksProposesAtOnce)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 10));
	struct pfe_peer_t *p = peer_of(FPC, 10);
	for (int i = 0; i < 100 && p->pfe_acks == 0; i++, run(1))
		f.poll();
	KT_ASSERT_TRUE(p->pfe_acks > 0);
	uint32_t acks = p->pfe_acks;
	f.ngot = 0;
	add_record(1100);
	mtx_lock(&Giant);
	KT_ASSERT_TRUE(rts_services.peer_update_synchronous_all == peer_update_synchronous_all);
	rts_services.peer_update_synchronous_all(1);
	mtx_unlock(&Giant);
	int rec = f.wait_id(1100, 20);
	KT_ASSERT_TRUE(rec >= 0);
	int req = f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, 5, rec);
	KT_EXPECT_TRUE(req > rec);
	for (int i = 0; i < 5 && p->pfe_acks == acks; i++, run(1))
		f.poll();
	KT_EXPECT_GT(p->pfe_acks, acks);
	KT_EXPECT_EQ(pfe_peer_get_cm_seqno(p), f.last_seq);
}

// The writer's push after a request prods a peer it does not serve and
// clears that peer's push request; a peer left in Resync is one.
KTEST(PfePeer, WritersPushClearsThePushRequestOfAPeerItProds)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 11));
	struct pfe_peer_t *p = peer_of(FPC, 11);
	mtx_lock(&Giant);
	p->pfe_mgmt_state = PFE_MGMT_RESYNC;
	peer_prod(p, 0);
	KT_EXPECT_EQ(p->pfe_sync_pending, 1);
	curthread->td_pflags |= TDP_RTS_SYNCUPD;
	peer_update_synchronous_all(0);
	curthread->td_pflags &= ~TDP_RTS_SYNCUPD;
	KT_EXPECT_EQ(p->pfe_sync_pending, 0);
	p->pfe_mgmt_state = PFE_MGMT_ONLINE;
	mtx_unlock(&Giant);
}

// More records queued for a peer than the limit since its proposal went
// in: the count starts again and the proposal goes in behind the record
// that passed the limit, so the engine is asked to acknowledge at once.
KTEST(PfePeer, RecordsPastTheUnconsumedLimitProposeAtOnce)
{
	KT_ASSERT_TRUE(listen());
	setup_records(0);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 12));
	struct pfe_peer_t *p = peer_of(FPC, 12);
	for (int i = 0; i < 100 && p->pfe_acks == 0; i++, run(1))
		f.poll();
	KT_ASSERT_TRUE(p->pfe_acks > 0);
	int old = 0, limit = 3;
	KT_ASSERT_EQ(pfe_sysctl("net.ifs_unconsumed_max_count", &old, &limit), 0);
	KT_EXPECT_EQ(old, 2000);
	f.ngot = 0;
	mtx_lock(&Giant);
	p->pfe_unconsumed_cnt = 0;
	for (uint32_t id = 1200; id < 1203; id++)
		rtst::add(rtst::make(rtst::T_PARENT, id));
	KT_EXPECT_EQ(p->pfe_unconsumed_cnt, 3u);
	rtst::add(rtst::make(rtst::T_PARENT, 1203));
	KT_EXPECT_EQ(p->pfe_unconsumed_cnt, 0u);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(pfe_sysctl("net.ifs_unconsumed_max_count", nullptr, &old), 0);
	int rec = f.wait_id(1203, 20);
	KT_ASSERT_TRUE(rec >= 0);
	int req = f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, 5, rec);
	KT_EXPECT_TRUE(req > rec);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(p->pfe_flags & PFE_F_CP_OVER, 0);
	mtx_unlock(&Giant);
}

namespace {

const struct peertype_attr fpc2_attr = {PEERTYPE_CAP_FWD_HW | PEERTYPE_CAP_EXPLICIT_RESYNC, 16};
const struct peertype_ops fpc2_ops = {&fpc2_attr, "fpc2", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr};
int fpc2_init(struct pfe_peer_t *peer)
{
	if (peer->pfe_ops == nullptr)
		peer->pfe_ops = &fpc2_ops;
	return 0;
}

} // namespace

// A board of the other replaceable type with the same index takes the old
// board's listener slot; the old record is closed as a generic peer error.
KTEST(PfePeer, ReplacementBoardTakesTheSlot)
{
	KT_ASSERT_TRUE(listen());
	peertype_register(6, fpc2_init, &fpc2_attr);
	setup_records(1, 1200);
	fe a;
	KT_ASSERT_TRUE(bring_up(a, 2));
	int slot = peer_index(peer_of(FPC, 2));
	fe b;
	b.type = 6;
	b.index = 2;
	KT_ASSERT_EQ(b.connect(2302), 0);
	KT_ASSERT_EQ(b.send_info(), 0);
	KT_EXPECT_TRUE(a.wait_eof());
	KT_EXPECT_TRUE(wait_state(6, 2, PFE_MGMT_OPENING));
	KT_EXPECT_EQ(peer_index(peer_of(6, 2)), slot);
	KT_EXPECT_TRUE(peer_of(FPC, 2) == nullptr);
	KT_ASSERT_EQ(b.send_resync(), 0);
	KT_EXPECT_TRUE(b.wait_id(1200) >= 0);
	peertype_unregister(6);
}

// A connection from an address that is not a known neighbour of the
// transport is closed before it can identify itself.
KTEST(PfePeer, StrangerIsRefusedAtAccept)
{
	KT_ASSERT_TRUE(listen());
	mtx_lock(&Giant);
	pfe_listen_params.neighbor_ok = [](uint32_t addr) { return addr != peer_addr_of_port(2400); };
	mtx_unlock(&Giant);
	fe stranger, friend_;
	KT_ASSERT_EQ(stranger.connect(2400), 0);
	KT_EXPECT_TRUE(stranger.wait_eof());
	KT_ASSERT_TRUE(bring_up(friend_, 3));
	KT_EXPECT_TRUE(peer_of(FPC, 0) == nullptr);
}

// The clean-up after an internal address change: without the engines'
// master word every peer of the VKS is marked for closing; with it a lost
// peer waits for its reconnect again (or closes when it names no stack
// member any more), an engine kept up through an upgrade loses its
// connection and starts afresh, and an Online engine is left alone.
KTEST(PfePeer, AddressChangeWithoutMastershipClosesEveryPeer)
{
	KT_ASSERT_TRUE(listen());
	fe f, g;
	KT_ASSERT_TRUE(bring_up(f, 5));
	KT_ASSERT_TRUE(bring_up(g, 6));
	mtx_lock(&Giant);
	cleanup_peers(0, 0);
	mtx_unlock(&Giant);
	for (uint32_t i = 5; i <= 6; i++) {
		KT_EXPECT_TRUE(wait_state(FPC, i, PFE_MGMT_CLOSED));
		KT_EXPECT_EQ(peer_of(FPC, i)->pfe_close_reason, PFE_CLOSE_SLAVE);
	}
	KT_EXPECT_TRUE(f.wait_eof());
	KT_EXPECT_TRUE(g.wait_eof());
}

KTEST(PfePeer, AddressChangeKeepingMastershipTakesThePeersOver)
{
	KT_ASSERT_TRUE(listen());
	// Two engines that came and went (their records wait in Valid).
	for (uint32_t i = 1; i <= 2; i++) {
		fe gone;
		KT_ASSERT_TRUE(bring_up(gone, i));
	}
	fe issu, online;
	KT_ASSERT_TRUE(bring_up(issu, 3));
	KT_ASSERT_TRUE(bring_up(online, 4));
	KT_ASSERT_TRUE(wait_state(FPC, 1, PFE_MGMT_VALID));
	KT_ASSERT_TRUE(wait_state(FPC, 2, PFE_MGMT_VALID));
	const uint8_t check = wpf->props->vc_check_stack_members;
	const uint32_t valid = qzv_vc_get_member_valid();
	mtx_lock(&Giant);
	struct pfe_peer_t *lp = peer_of(FPC, 1), *sp = peer_of(FPC, 2), *ip = peer_of(FPC, 3),
			  *op = peer_of(FPC, 4);
	pfe_peer_clear_timeout(lp);
	pfe_peer_clear_timeout(sp);
	ip->pfe_issu_peer = 1;
	wpf->props->vc_check_stack_members = 1;
	static const uint32_t members[] = {1, 3, 4};
	for (uint32_t m : members)
		qzv_vc_set_member_valid(1, m);
	qzv_vc_set_member_valid(0, 2);
	cleanup_peers(0, 1);
	KT_EXPECT_TRUE(lp->pfe_timeout_fn == pfe_peer_reconnect_timeout_func);
	KT_EXPECT_EQ(ip->pfe_issu_peer, 0);
	KT_EXPECT_EQ(op->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_TRUE(op->pfe_timeout_fn == nullptr);
	KT_EXPECT_TRUE(op->pfe_so != nullptr);
	wpf->props->vc_check_stack_members = check;
	for (uint32_t m = 0; m < 32; m++)
		qzv_vc_set_member_valid((valid >> m) & 1, m);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(wait_state(FPC, 2, PFE_MGMT_CLOSED));
	KT_EXPECT_EQ(sp->pfe_close_reason, PFE_CLOSE_INVALID_STACK_MEMBER);
	// The upgrade's engine loses its connection and is awaited again.
	KT_EXPECT_TRUE(issu.wait_eof());
	KT_EXPECT_TRUE(wait_state(FPC, 3, PFE_MGMT_VALID));
	KT_EXPECT_TRUE(ip->pfe_timeout_fn == pfe_peer_reconnect_timeout_func);
	KT_EXPECT_EQ(state_of(FPC, 1), PFE_MGMT_VALID);
	KT_EXPECT_EQ(state_of(FPC, 4), PFE_MGMT_ONLINE);
}
