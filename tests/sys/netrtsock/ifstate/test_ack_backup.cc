// The backup routing engine's acknowledgements with a stand-in backup:
// compressed resource and slave-ack acknowledgements, out-of-band
// forwarding of an engine's acknowledged proposal, the receive timers that
// give a silent backup up, and the uncompressed slave-ack pointer.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"

using namespace kta;

namespace {

standin backup, fe;

int open_backup(int compressed = 1)
{
	return peer_open(&backup, PFE_PEER_SLAVE, 0, IFSTATE_CLIENT_RE_PEER, compressed);
}

int ack_resource() { return rts_slave_ack_handler(&backup.peer, backup.cookie, backup.seq, 1, 1); }
int ack_seen() { return rts_slave_ack_handler(&backup.peer, backup.sack_cookie, backup.sack_seq, 1, 0); }

bool in_chain(rts_ifstate *r) { return r != nullptr && r->rts_ifs_prev != nullptr; }

// Both backup proposals acknowledged and proposed again after what is in
// the chain now.
void backup_round()
{
	proxy(&backup);
	if (in_chain(backup.peer.pfe_slave_ack_proposal_ifstate))
		ack_seen();
	if (in_chain(backup.peer.pfe_commit_proposal_ifstate))
		ack_resource();
	run_ticks(hz / 10);
	proxy(&backup);
}

} // namespace

KTEST(AckBackup, ResourceAckReleasesSlaveAckOnlyMarksSeen)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(), 0);
	robj *o = add(1);
	rts_ifstate *r = o->ifs;
	proxy(&backup);
	del(o);   // the delete moves the record to the tail
	backup_round();   // the new proposals stand after it
	KT_ASSERT_TRUE(in_chain(backup.peer.pfe_commit_proposal_ifstate));
	KT_ASSERT_TRUE(in_chain(backup.peer.pfe_slave_ack_proposal_ifstate));
	KT_EXPECT_TRUE(owes(r, &backup));
	KT_EXPECT_FALSE(rts_slave_has_seen(r));
	// Each pair counts in its own ring of the minute.
	pfe_rate_ring &res = backup.peer.pfe_rate_ring2, &seen = backup.peer.pfe_rate_ring3;
	uint32_t res_n = res.bucket[res.idx], seen_n = seen.bucket[seen.idx];
	KT_ASSERT_EQ(ack_seen(), 0);
	KT_EXPECT_EQ(seen.bucket[seen.idx], seen_n + 1);
	KT_EXPECT_EQ(res.bucket[res.idx], res_n);
	// Seen, not released; only the slave-ack marker moved.
	KT_EXPECT_TRUE(rts_slave_has_seen(r));
	KT_EXPECT_TRUE(owes(r, &backup));
	KT_EXPECT_EQ(rts_cm(backup.peer.pfe_slave_ack_ifstate)->seq, backup.sack_seq);
	KT_EXPECT_NE(rts_cm(backup.peer.pfe_commit_ifstate)->seq, backup.seq);
	KT_EXPECT_EQ(freed, 0);
	uint32_t before = backup.peer.pfe_resource_acks;
	KT_ASSERT_EQ(ack_resource(), 0);
	KT_EXPECT_EQ(backup.peer.pfe_resource_acks, before + 1);
	KT_EXPECT_EQ(res.bucket[res.idx], res_n + 1);
	KT_EXPECT_EQ(freed, 1);
	KT_EXPECT_EQ(rts_cm(backup.peer.pfe_commit_ifstate)->seq, backup.seq);
	KT_EXPECT_FALSE(in_chain(backup.peer.pfe_commit_proposal_ifstate));
	// Again for the same cycle: the proposal is out, nothing changes.
	before = rts_cp_ack_stats.not_in_chain;
	KT_EXPECT_EQ(ack_resource(), EALREADY);
	KT_EXPECT_EQ(rts_cp_ack_stats.not_in_chain, before + 1);
	KT_EXPECT_EQ(freed_twice, 0);
	peer_close(&backup);
}

KTEST(AckBackup, WrongOrUnknownCookies)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(), 0);
	proxy(&backup);
	rts_ifstate *cp = backup.peer.pfe_commit_proposal_ifstate;
	rts_ifstate *cm = backup.peer.pfe_commit_ifstate;
	rts_ifstate *cm_next = cm->rts_ifs_next;
	// Not a live handle: refused, nothing touched.
	uint32_t before = rts_cp_ack_stats.unknown_cookie;
	KT_EXPECT_EQ(rts_slave_ack_handler(&backup.peer, 0xdead00, 0, 1, 1), ENOENT);
	KT_EXPECT_EQ(rts_slave_ack_handler(&backup.peer, 0, 0, 1, 1), ENOENT);
	KT_EXPECT_EQ(rts_cp_ack_stats.unknown_cookie, before + 2);
	KT_EXPECT_TRUE(in_chain(cp));
	KT_EXPECT_TRUE(cm->rts_ifs_next == cm_next);
	// A forwarding engine's acknowledgement path is not the backup's.
	KT_EXPECT_EQ(rts_pfe_ack_handler(&backup.peer, backup.cookie, backup.seq), EINVAL);
	// A live proposal that is not the one acknowledged ends the cycle
	// without releasing anything.
	before = rts_cp_ack_stats.foreign_cookie;
	KT_EXPECT_EQ(rts_slave_ack_handler(&backup.peer, backup.sack_cookie, 0, 1, 1), EINVAL);
	KT_EXPECT_EQ(rts_cp_ack_stats.foreign_cookie, before + 1);
	KT_EXPECT_FALSE(in_chain(cp));
	KT_EXPECT_NE(rts_cm(cm)->seq, rts_cp(cp)->seq);
	// Not the backup: refused.
	KT_ASSERT_EQ(peer_open(&fe, 10, 0), 0);
	KT_EXPECT_EQ(rts_slave_ack_handler(&fe.peer, backup.cookie, 0, 1, 1), EINVAL);
	peer_close(&fe);
	peer_close(&backup);
}

// A record registered as an engine and then identified as the backup (its
// peer information on a reconnect) is the backup from then on: an engine's
// acknowledged proposal waits for the forward to it.
KTEST(AckBackup, ARecordIdentifiedAsTheBackupAfterItRegisteredIsTheBackup)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&backup, 10, 1, IFSTATE_CLIENT_RE_PEER), 0);
	KT_ASSERT_EQ(peer_open(&fe, 10, 0), 0);
	KT_EXPECT_TRUE(slave_peer(0) == nullptr);
	struct pfe_peer_info info = {};
	info.type = PFE_PEER_SLAVE;
	info.pclass = PFE_CLASS_RE;
	info.compressed_ack = 1;
	pfe_peer_update_peerinfo(&backup.peer, &info);
	KT_EXPECT_TRUE(slave_peer(0) == &backup.peer);
	proxy(&fe);
	KT_ASSERT_EQ(ack(&fe), 0);
	KT_EXPECT_TRUE(in_chain(fe.peer.pfe_commit_proposal_ifstate));
	KT_EXPECT_TRUE(rts_get_oob_cp_work_for_slave(0) == fe.peer.pfe_commit_proposal_ifstate);
	peer_close(&fe);
	peer_close(&backup);
}

KTEST(AckBackup, EngineAckIsForwardedOutOfBand)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(), 0);
	KT_ASSERT_EQ(peer_open(&fe, 10, 0), 0);
	proxy(&fe);
	KT_ASSERT_EQ(ack(&fe), 0);
	rts_ifstate *cp = fe.peer.pfe_commit_proposal_ifstate;
	// With a backup, the acknowledged proposal waits for the forward.
	KT_EXPECT_TRUE(in_chain(cp));
	KT_EXPECT_TRUE(rts_ifs_is_periodic_ack(cp));
	KT_EXPECT_EQ(ack(&fe), EALREADY);   // duplicate
	KT_EXPECT_TRUE(rts_get_oob_cp_work_for_slave(0) == cp);
	// Delivered to the backup (the peer manager's delivery stands aside:
	// these peers have no transport).
	static pfe_peer_t *sent_to;
	static rts_ifstate *sent;
	auto saved = peer_deliver_msg_hook;
	peer_deliver_msg_hook = [](pfe_peer_t *slave, rts_ifstate *r, void *) {
		sent_to = slave;
		sent = r;
		return 0;
	};
	int forwarded = rts_forward_oob_ifs_to_slave(cp, nullptr);
	peer_deliver_msg_hook = saved;
	KT_ASSERT_EQ(forwarded, 0);
	KT_EXPECT_TRUE(sent_to == &backup.peer && sent == cp);
	KT_EXPECT_FALSE(in_chain(cp));
	KT_EXPECT_FALSE(rts_ifs_is_periodic_ack(cp));
	KT_EXPECT_TRUE(rts_get_oob_cp_work_for_slave(0) == nullptr);
	KT_EXPECT_TRUE(callout_pending(&fe.peer.pfe_commit_timeout));
	peer_close(&fe);
	peer_close(&backup);
}

KTEST(AckBackup, SilentBackupIsClosedWithReason)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(), 0);
	proxy(&backup);   // both proposals sent: both receive timers run
	run_ticks(119 * hz);
	KT_EXPECT_EQ(backup.peer.pfe_close_reason, 0);
	run_ticks(2 * hz);
	KT_EXPECT_EQ(backup.peer.pfe_close_reason, 10);
	peer_close(&backup);
}

KTEST(AckBackup, ResourceTimerAloneGivesUpAfter360s)
{
	giant_held g;
	setup();
	slave_cp_ack_timeout = 0;
	KT_ASSERT_EQ(open_backup(), 0);
	proxy(&backup);
	run_ticks(200 * hz);
	// Every acknowledgement message restarts a pending timer.
	KT_EXPECT_EQ(ack_seen(), 0);
	run_ticks(300 * hz);
	KT_EXPECT_EQ(backup.peer.pfe_close_reason, 0);
	run_ticks(61 * hz);
	KT_EXPECT_EQ(backup.peer.pfe_close_reason, 10);
	slave_cp_ack_timeout = 1;
	peer_close(&backup);
}

KTEST(AckBackup, ResourceTimeoutBlamesTheSlowEngine)
{
	giant_held g;
	setup();
	slave_cp_ack_timeout = 0;
	KT_ASSERT_EQ(peer_open(&fe, 10, 3), 0);   // silent
	KT_ASSERT_EQ(open_backup(), 0);
	proxy(&fe);
	proxy(&backup);
	// The engine was handed the backup's proposal and owes it.
	rts_ifstate *bcp = backup.peer.pfe_commit_proposal_ifstate;
	KT_EXPECT_TRUE(ifs_mask_test(IFS_TYPE_COMMIT_PROPOSAL, rts_ifstate_ack_mask(bcp), fe.peer.pfe_ifclient->rts_ifcl_num));
	run_ticks(361 * hz);
	KT_EXPECT_EQ(backup.peer.pfe_close_reason, 0);
	KT_EXPECT_EQ(fe.peer.pfe_slow, 1);
	slave_cp_ack_timeout = 1;
	peer_close(&backup);
	peer_close(&fe);
}

KTEST(AckBackup, UncompressedPointerMovesToTheNextRecordOwed)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(0), 0);
	KT_EXPECT_TRUE(backup.peer.pfe_slave_ack_ptr == nullptr);
	robj *a = add(1), *b = add(2);
	KT_ASSERT_TRUE(backup.peer.pfe_slave_ack_ptr == a->ifs);
	KT_EXPECT_EQ(is_slave_next_ack_ptr(a->ifs), 1);
	uint32_t first = backup.peer.pfe_slave_ack_cookie;
	KT_ASSERT_EQ(rts_slave_ack_handler(&backup.peer, first, 0, 0, 0), 0);
	KT_EXPECT_TRUE(rts_slave_has_seen(a->ifs));
	// Straight on to b, which is owed: the next acknowledgement is not lost.
	KT_EXPECT_TRUE(backup.peer.pfe_slave_ack_ptr == b->ifs);
	uint32_t before = rts_cp_ack_stats.slave_stale;
	KT_EXPECT_EQ(rts_slave_ack_handler(&backup.peer, first, 0, 0, 0), ESTALE);   // old name
	KT_EXPECT_EQ(rts_cp_ack_stats.slave_stale, before + 1);
	KT_EXPECT_TRUE(backup.peer.pfe_slave_ack_ptr == b->ifs);
	KT_ASSERT_EQ(rts_slave_ack_handler(&backup.peer, backup.peer.pfe_slave_ack_cookie, 0, 0, 0), 0);
	KT_EXPECT_TRUE(rts_slave_has_seen(b->ifs));
	KT_EXPECT_TRUE(backup.peer.pfe_slave_ack_ptr == nullptr);
	// A record leaving the chain while it is the pointer moves it on.
	robj *c = add(3), *d = add(4);
	KT_ASSERT_TRUE(backup.peer.pfe_slave_ack_ptr == c->ifs);
	del(c);
	proxy(&backup);
	KT_EXPECT_TRUE(backup.peer.pfe_slave_ack_ptr != nullptr);
	(void)d;
	peer_close(&backup);
}

// An engine whose proposal is marked not ready for switchover holds the
// backup not ready (the backup's slave-ack proposal carries the mark) until
// its acknowledgement leaves it nothing new; a second such engine keeps it.
KTEST(AckBackup, SwitchoverReadyOnceNoEngineIsMarked)
{
	giant_held g;
	setup();
	static standin fe2;
	KT_ASSERT_EQ(open_backup(), 0);
	KT_ASSERT_EQ(peer_open(&fe, 10, 0), 0);
	KT_ASSERT_EQ(peer_open(&fe2, 10, 1), 0);
	rts_ifstate *sack = backup.peer.pfe_slave_ack_proposal_ifstate;
	standin *engines[] = {&fe, &fe2};
	for (standin *s : engines)
		rts_cp(s->peer.pfe_commit_proposal_ifstate)->flags |= RTS_CP_NOT_ZVLT_READY;
	slave_check_set_zvlt_ready(0);
	KT_EXPECT_TRUE(rts_cp(sack)->flags & RTS_CP_NOT_ZVLT_READY);
	KT_EXPECT_EQ(get_is_slave_peer_zvlt_ready(), 0);
	for (standin *s : engines) {
		proxy(s);
		KT_ASSERT_EQ(ack(s), 0);
		KT_EXPECT_FALSE(rts_cp(s->peer.pfe_commit_proposal_ifstate)->flags & RTS_CP_NOT_ZVLT_READY);
		bool last = s == &fe2;
		KT_EXPECT_EQ((rts_cp(sack)->flags & RTS_CP_NOT_ZVLT_READY) == 0, last);
		KT_EXPECT_EQ(get_is_slave_peer_zvlt_ready(), last ? 1 : 0);
	}
	peer_close(&fe2);
	peer_close(&fe);
	peer_close(&backup);
}

// The backup's proposal time-out refills the re-insert credit it spends.
KTEST(AckBackup, ProposalTimeoutRefillsTheBackupsCredit)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(open_backup(), 0);
	backup_round();
	KT_ASSERT_TRUE(callout_pending(&backup.peer.pfe_commit_timeout));
	re_ifs_credit = 0;
	run_ticks(3 * hz);
	KT_EXPECT_EQ(re_ifs_credit, re_ifs_tokenrate * re_ifs_bucketsize);
	peer_close(&backup);
}

// Only the backup of VKS 0 or 1 in its resynchronising state counts as
// resynchronising.
KTEST(AckBackup, ResyncingIsTheBackupsOwnStateOnTheFirstTwoVkses)
{
	giant_held g;
	setup();
	KT_EXPECT_EQ(is_slave_resyncing(0), 0);
	KT_ASSERT_EQ(open_backup(), 0);
	const struct { uint32_t state; uint16_t vks; uint16_t peer_vks; int resyncing; } cases[] = {
		{ PFE_MGMT_RESYNC, 0, 0, 1 }, { PFE_MGMT_ONLINE, 0, 0, 0 }, { PFE_MGMT_RESYNC, 1, 1, 1 },
		{ PFE_MGMT_RESYNC, 2, 2, 0 },
	};
	for (auto &c : cases) {
		backup.peer.pfe_mgmt_state = c.state;
		backup.peer.pfe_vksid = c.peer_vks;
		KT_EXPECT_EQ(is_slave_resyncing(c.vks), c.resyncing);
	}
	backup.peer.pfe_vksid = 0;
	peer_close(&backup);
}
