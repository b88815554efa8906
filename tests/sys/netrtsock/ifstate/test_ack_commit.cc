// Commit proposals and forwarding-engine acknowledgements with stand-in
// peers: records outlive consumption while acknowledgements are owed, an
// acknowledged proposal releases its interval, the cycle and its reinsert,
// slow-engine detection on the virtual clock, and refused acknowledgements.
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"

using namespace kta;

namespace {

standin fes[4];

// Runs the cycle until every peer has acknowledged a proposal standing
// after everything added so far.
void cycle_all(standin *peers, int n, int rounds = 3)
{
	for (int round = 0; round < rounds; round++) {
		for (int i = 0; i < n; i++) {
			proxy(&peers[i]);
			if (peers[i].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr &&
			    peers[i].seq == rts_cp(peers[i].peer.pfe_commit_proposal_ifstate)->seq)
				ack(&peers[i]);
		}
		run_ticks(hz / 5);   // the periodic callout puts the proposals back
	}
}

} // namespace

KTEST(AckCommit, RecordOutlivesConsumptionUntilLastAck)
{
	giant_held g;
	setup();
	for (int i = 0; i < 4; i++)
		KT_ASSERT_EQ(peer_open(&fes[i], 10, (uint32_t)i), 0);
	robj *o = add(1);
	rts_ifstate *r = o->ifs;
	for (auto &s : fes)
		proxy(&s);
	for (auto &s : fes)
		KT_EXPECT_TRUE(owes(r, &s));
	// One extra reference for the whole mask, whatever the bits.
	KT_EXPECT_EQ(rts_ifstate_client_refs(r), 1u);
	del(o);
	for (auto &s : fes)
		proxy(&s);
	KT_EXPECT_EQ(freed, 0);   // consumed by all, still owed
	// The first proposals stand before the route: their acknowledgement
	// releases nothing; the next cycle's do, the last one frees it.
	for (int i = 0; i < 3; i++)
		for (int round = 0; round < 3; round++) {
			proxy(&fes[i]);
			if (fes[i].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
				ack(&fes[i]);
			run_ticks(hz / 5);
		}
	KT_EXPECT_EQ(freed, 0);
	KT_EXPECT_FALSE(owes(r, &fes[0]));
	KT_EXPECT_TRUE(owes(r, &fes[3]));
	cycle_all(&fes[3], 1);
	KT_EXPECT_EQ(freed, 1);
	KT_EXPECT_EQ(freed_twice, 0);
	for (auto &s : fes)
		peer_close(&s);
}

KTEST(AckCommit, AcknowledgementReleasesOnlyItsInterval)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	robj *a = add(1);
	proxy(&fes[0]);
	cycle_all(&fes[0], 1);   // a's acknowledgement is in
	KT_EXPECT_FALSE(owes(a->ifs, &fes[0]));
	robj *b = add(2);
	proxy(&fes[0]);
	KT_EXPECT_TRUE(owes(b->ifs, &fes[0]));
	// The proposal now in the chain stands after b: acknowledged, it clears
	// b; a record added after it stays owed.
	run_ticks(hz / 5);
	proxy(&fes[0]);
	robj *c = add(3);
	proxy(&fes[0]);
	KT_ASSERT_TRUE(fes[0].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	KT_EXPECT_FALSE(owes(b->ifs, &fes[0]));
	KT_EXPECT_TRUE(owes(c->ifs, &fes[0]));
	// The marker now stands right after the acknowledged proposal.
	rts_ifstate *cm = fes[0].peer.pfe_commit_ifstate;
	KT_EXPECT_EQ(rts_cm(cm)->seq, fes[0].seq);
	KT_EXPECT_TRUE(cm->rts_ifs_next == c->ifs);
	peer_close(&fes[0]);
}

KTEST(AckCommit, NothingNewKeepsTheProposalOut)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	proxy(&fes[0]);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	rts_ifstate *cp = fes[0].peer.pfe_commit_proposal_ifstate;
	KT_EXPECT_TRUE(cp->rts_ifs_prev == nullptr);
	run_ticks(hz);   // ten periods
	KT_EXPECT_TRUE(cp->rts_ifs_prev == nullptr);
	KT_EXPECT_TRUE(callout_pending(&fes[0].peer.pfe_commit_timeout));
	// New state: the next period proposes again, with a new sequence.
	uint32_t old = fes[0].seq;
	add(1);
	run_ticks(hz / 5);
	KT_EXPECT_TRUE(cp->rts_ifs_prev != nullptr);
	KT_EXPECT_EQ(rts_cp(cp)->seq, old + 1);
	KT_EXPECT_EQ(rts_cp(cp)->seq >> 16, (uint32_t)fes[0].peer.pfe_cp_gen);
	peer_close(&fes[0]);
}

KTEST(AckCommit, ReinsertRequestedInChainFollowsTheAck)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	add(1);
	proxy(&fes[0]);
	rts_ifstate *cp = fes[0].peer.pfe_commit_proposal_ifstate;
	rts_commit_proposal_request_reinsert(&fes[0].peer);
	KT_EXPECT_TRUE(rts_cp(cp)->flags & RTS_CP_REINSERT_REQ);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	// Back at the tail at once, not a period later.
	KT_EXPECT_TRUE(cp->rts_ifs_prev != nullptr);
	KT_EXPECT_EQ(rts_cp(cp)->seq, fes[0].seq + 1);
	peer_close(&fes[0]);
}

KTEST(AckCommit, SilentPeerIsSlowAfterTheTimeout)
{
	giant_held g;
	setup();
	rts_slow_pfe_alarm = 1;
	pfe_peer_type_names[10] = "fpc";
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 5), 0);   // silent
	KT_ASSERT_EQ(peer_open(&fes[1], 10, 6), 0);   // acknowledges
	proxy(&fes[1]);
	KT_ASSERT_EQ(ack(&fes[1]), 0);
	run_ticks(359 * hz);
	KT_EXPECT_EQ(fes[0].peer.pfe_slow, 0);
	run_ticks(2 * hz);
	KT_EXPECT_EQ(fes[0].peer.pfe_slow, 1);
	KT_EXPECT_EQ(fes[1].peer.pfe_slow, 0);
	char text[128] = "";
	size_t len = sizeof(text);
	mtx_unlock(&Giant);
	int error = kernel_sysctlbyname(curthread, "net.pfe.slow_pfes", text, &len, nullptr, 0, nullptr, 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_STREQ(text, "fpc(FPC1-PIC1) ");
	// Its late acknowledgement clears the flag.
	proxy(&fes[0]);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	KT_EXPECT_EQ(fes[0].peer.pfe_slow, 0);
	rts_slow_pfe_alarm = 0;
	pfe_peer_type_names[10] = nullptr;
	peer_close(&fes[0]);
	peer_close(&fes[1]);
}

KTEST(AckCommit, TimeoutLevelIsClamped)
{
	struct {
		uint32_t written, read;
	} cases[] = {{7, 3}, {0, 1}, {1, 1}, {3, 3}};
	for (auto &c : cases) {
		uint32_t v = c.written, out = 0;
		size_t len = sizeof(out);
		KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.pfe.ifs_pfe_ack_timeout_level", &out, &len, &v, sizeof(v),
				 nullptr, 0),
		    0);
		len = sizeof(out);
		KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.pfe.ifs_pfe_ack_timeout_level", &out, &len, nullptr, 0,
				 nullptr, 0),
		    0);
		KT_EXPECT_EQ(out, c.read);
	}
}

// Bad acknowledgements: each is refused with its reason counted, and the
// chain, the marker and every record are left as they were.
KTEST(AckCommit, BadAcknowledgementsAreRefusedAndCounted)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	KT_ASSERT_EQ(peer_open(&fes[1], 10, 1), 0);
	robj *o = add(1);
	proxy(&fes[0]);
	proxy(&fes[1]);
	del(o);
	proxy(&fes[0]);
	proxy(&fes[1]);
	uint32_t own = fes[0].cookie, other = fes[1].cookie, seq = fes[0].seq;
	struct {
		const char *what;
		uint32_t cookie, seq;
		int error;
		uint32_t rts_cp_ack_stats_t::*counter;
	} cases[] = {
		{"zero cookie", 0, seq, ENOENT, &rts_cp_ack_stats_t::unknown_cookie},
		{"made-up cookie", 0x12345, seq, ENOENT, &rts_cp_ack_stats_t::unknown_cookie},
		{"address-like cookie", (uint32_t)(uintptr_t)fes[0].peer.pfe_commit_proposal_ifstate, seq, ENOENT,
		    &rts_cp_ack_stats_t::unknown_cookie},
		{"another peer's proposal", other, fes[1].seq, EINVAL, &rts_cp_ack_stats_t::foreign_cookie},
		{"old sequence", own, seq - 1, ESTALE, &rts_cp_ack_stats_t::seq_mismatch},
		{"future sequence", own, seq + 7, ESTALE, &rts_cp_ack_stats_t::seq_mismatch},
	};
	rts_ifstate *cm = fes[0].peer.pfe_commit_ifstate;
	rts_ifstate *cm_next = cm->rts_ifs_next;
	for (auto &c : cases) {
		uint32_t before = rts_cp_ack_stats.*c.counter;
		KT_EXPECT_EQ(rts_pfe_ack_handler(&fes[0].peer, c.cookie, c.seq), c.error);
		KT_EXPECT_EQ(rts_cp_ack_stats.*c.counter, before + 1);
		KT_EXPECT_TRUE(cm->rts_ifs_next == cm_next);
		KT_EXPECT_EQ(freed, 0);
	}
	KT_EXPECT_EQ(fes[0].peer.pfe_ack_mismatch, 2u);
	// The good one goes through once; again, the proposal is out: refused.
	KT_ASSERT_EQ(rts_pfe_ack_handler(&fes[0].peer, own, seq), 0);
	uint32_t before = rts_cp_ack_stats.not_in_chain;
	KT_EXPECT_EQ(rts_pfe_ack_handler(&fes[0].peer, own, seq), EALREADY);
	KT_EXPECT_EQ(rts_cp_ack_stats.not_in_chain, before + 1);
	// A detached peer's cookie names nothing any more.
	peer_close(&fes[1]);
	before = rts_cp_ack_stats.unknown_cookie;
	KT_EXPECT_NE(rts_pfe_ack_handler(&fes[0].peer, other, 0), 0);
	KT_EXPECT_EQ(freed_twice, 0);
	peer_close(&fes[0]);
}

KTEST(AckCommit, ProposalGateAsksEachEngineOnlyOfItsOwn)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	KT_ASSERT_EQ(peer_open(&fes[1], 10, 1), 0);
	rts_ifstate *cp0 = fes[0].peer.pfe_commit_proposal_ifstate, *cp1 = fes[1].peer.pfe_commit_proposal_ifstate;
	KT_EXPECT_EQ(rts_check_cp_ifs_peer(fes[0].peer.pfe_ifclient, cp0), 1);
	KT_EXPECT_EQ(rts_check_cp_ifs_peer(fes[0].peer.pfe_ifclient, cp1), 0);
	KT_EXPECT_EQ(rts_check_cp_ifs_peer(fes[1].peer.pfe_ifclient, cp1), 1);
	peer_close(&fes[0]);
	peer_close(&fes[1]);
}

KTEST(AckCommit, ClosedPeerOwesNothing)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	robj *o = add(1);
	proxy(&fes[0]);
	del(o);
	proxy(&fes[0]);
	KT_EXPECT_EQ(freed, 0);
	peer_close(&fes[0]);   // its expectations go with it
	KT_EXPECT_EQ(freed, 1);
	KT_EXPECT_EQ(freed_twice, 0);
}

// The records' methods: the infos and their sizes, the log lines, and the
// replay that never hands a marker to another client.
KTEST(AckCommit, RecordMethodsDescribeTheirPeer)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 6), 0);
	KT_ASSERT_EQ(peer_open(&fes[1], 10, 7), 0);
	proxy(&fes[0]);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	rts_ifstate *cm = fes[0].peer.pfe_commit_ifstate, *cp = fes[0].peer.pfe_commit_proposal_ifstate;
	KT_EXPECT_EQ(rts_commit_ifstate_info(nullptr, &cm->rts_ifs_ident, nullptr), 16);
	KT_EXPECT_EQ(rts_commit_proposal_ifstate_info(nullptr, &cp->rts_ifs_ident, nullptr), 20);
	rts_commit_info mi{};
	KT_EXPECT_EQ(rts_commit_ifstate_info(nullptr, &cm->rts_ifs_ident, &mi), 16);
	KT_EXPECT_EQ(mi.peer_type, 10u);
	KT_EXPECT_EQ(mi.peer_index, 6u);
	KT_EXPECT_EQ(mi.seq, fes[0].seq);   // moved to the acknowledged proposal
	rts_commit_proposal_info pi{};
	rts_cp(cp)->flags |= RTS_CP_RESYNC_SEQ;
	KT_EXPECT_EQ(rts_commit_proposal_ifstate_info(nullptr, &cp->rts_ifs_ident, &pi), 20);
	KT_EXPECT_EQ(pi.peer_index, 6u);
	KT_EXPECT_EQ(pi.flags, (uint32_t)rts_cp(cp)->flags);
	KT_EXPECT_EQ(pi.seq, rts_cp(cp)->seq);
	char line[128];
	rts_commit_log(cm, "t", line, sizeof(line), 0);
	char want[128];
	snprintf(want, sizeof(want), "t  COMMIT: peer type 10 idx 6 vksid 0 seq no 0x%x\n", fes[0].seq);
	KT_EXPECT_STREQ(line, want);
	rts_commit_proposal_log(cp, "t", line, sizeof(line), 0);
	snprintf(want, sizeof(want), "t  PCOMMIT: peer type 10 idx 6 vksid 0 seq no  0x%x\n", rts_cp(cp)->seq);
	KT_EXPECT_STREQ(line, want);
	// A replay of the marker to the other engine's client: adds and
	// changes leave its bit clear, a delete keeps it.
	rts_ifstate_client *other = fes[1].peer.pfe_ifclient;
	struct {
		int op;
		bool kept;
	} cases[] = {{1, false}, {2, false}, {3, true}};
	for (auto &c : cases) {
		ifs_mask_set(IFS_TYPE_COMMIT, &cm->rts_ifs_ops[IFS_OP_ADD], other->rts_ifcl_num);
		rts_commit_ifstate_retrospect(c.op, nullptr, &cm->rts_ifs_ident, other);
		KT_EXPECT_EQ(ifs_mask_test(IFS_TYPE_COMMIT, &cm->rts_ifs_ops[IFS_OP_ADD], other->rts_ifcl_num) != 0, c.kept);
	}
	ifs_mask_clear(IFS_TYPE_COMMIT, &cm->rts_ifs_ops[IFS_OP_ADD], other->rts_ifcl_num);
	peer_close(&fes[0]);
	peer_close(&fes[1]);
}

// Every 10 s a connected peer's delivery ring moves on a bucket; every
// minute its acknowledgement ring (and the backup's slave-ack ring) does,
// the new bucket empty.
KTEST(AckCommit, RateRingsMoveOnTheirPeriods)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fes[0], 10, 0), 0);
	KT_ASSERT_EQ(peer_open(&fes[1], PFE_PEER_SLAVE, 0, IFSTATE_CLIENT_RE_PEER), 0);
	pfe_peer_t &p = fes[0].peer;
	KT_EXPECT_EQ(p.pfe_rate_ring.size, PFE_RATE_RING_MAX);
	KT_EXPECT_EQ(p.pfe_rate_ring2.size, 10u);
	KT_EXPECT_EQ(p.pfe_rate_ring3.size, 0u);
	KT_EXPECT_EQ(fes[1].peer.pfe_rate_ring3.size, 10u);
	proxy(&fes[0]);
	KT_ASSERT_EQ(ack(&fes[0]), 0);
	KT_EXPECT_EQ(p.pfe_rate_ring2.bucket[p.pfe_rate_ring2.idx], 1u);
	run_ticks(10 * hz);
	KT_EXPECT_EQ(p.pfe_rate_ring.idx, 1u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.idx, 0u);
	run_ticks(50 * hz);
	KT_EXPECT_EQ(p.pfe_rate_ring.idx, 6u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.idx, 1u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.bucket[1], 0u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.bucket[0], 1u);   // the minute before is kept
	KT_EXPECT_EQ(fes[1].peer.pfe_rate_ring3.idx, 1u);
	// Ten minutes wrap the delivery ring back to its first bucket.
	run_ticks(540 * hz);
	KT_EXPECT_EQ(p.pfe_rate_ring.idx, 0u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.idx, 0u);
	KT_EXPECT_EQ(p.pfe_rate_ring2.bucket[0], 0u);
	rts_clear_peer_rate_timer();
	run_ticks(20 * hz);
	KT_EXPECT_EQ(p.pfe_rate_ring.idx, 0u);
	rts_install_peer_rate_timer();
	peer_close(&fes[0]);
	peer_close(&fes[1]);
}
