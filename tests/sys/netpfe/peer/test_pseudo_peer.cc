// The backup's mirrored peers, driven by the master's commit-proposal
// reports as its routing socket hands them over: made by an add, their
// proposal queued and their commit point moved in the master's sequence,
// out-of-order reports refused or counted, removed by a delete.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/rts_commit.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

using kta::giant_held;

constexpr uint8_t ADVANCE = 0x01, ENQUEUE = 0x02, NOT_READY = 0x10, COMMIT = 0x08;

struct replica_caps {
	uint32_t saved[2];
	replica_caps(uint32_t rep, uint32_t fe_master)
	{
		saved[0] = qzv_kernel_caps[QZV_CAP_ISREP0];
		saved[1] = qzv_kernel_caps[QZV_CAP_FE_MASTER0];
		qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
		qzv_kernel_caps[QZV_CAP_FE_MASTER0] = fe_master;
	}
	~replica_caps()
	{
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved[0];
		qzv_kernel_caps[QZV_CAP_FE_MASTER0] = saved[1];
	}
};

rts_commit_msg_rec msg;

int report(uint8_t op, uint32_t type, uint32_t index, uint8_t flags, uint32_t seq)
{
	memset(&msg, 0, sizeof(msg));
	msg.hdr.op = op;
	msg.peer_type = type;
	msg.peer_index = index;
	msg.peer_addr = 0x10 + index;
	msg.peer_class = PFE_PEER_CLASS_PFE;
	msg.peer_af = 38;
	msg.cm_flags = flags;
	msg.cm_seq = seq;
	return rts_commit_proposalmproc(&msg, nullptr, nullptr);
}

bool queued(pfe_peer_t *p) { return p->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr; }
uint32_t cp_seq(pfe_peer_t *p) { return rts_cp(p->pfe_commit_proposal_ifstate)->seq; }
uint32_t cm_seq(pfe_peer_t *p) { return rts_cm(p->pfe_commit_ifstate)->seq; }

} // namespace

KTEST(PseudoPeer, ReportsMakeMoveAndRemoveTheMirroredPeer)
{
	giant_held g;
	replica_caps caps(1, 0);
	const uint32_t S = 0x30002;
	pseudo_peer_stats = {};
	// The backup itself is never mirrored; an unknown engine cannot move.
	KT_EXPECT_EQ(report(RTM_ADD, PFE_PEER_TYPE_SLAVE_RE, 1, COMMIT, S), EINVAL);
	KT_EXPECT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ENQUEUE, S + 1), EINVAL);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(0, 5, 3) == nullptr);

	KT_ASSERT_EQ(report(RTM_ADD, 5, 3, COMMIT | NOT_READY, S), 0);
	pfe_peer_t *p = pfe_peer_lookup_vks(0, 5, 3);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_TRUE(p->pfe_so == nullptr);
	KT_EXPECT_EQ(p->pfe_mgmt_state, PFE_MGMT_VALID);
	KT_EXPECT_EQ(p->pfe_mgmt_addr, 0x13u);
	KT_EXPECT_EQ(reinterpret_cast<uint8_t *>(p->pfe_sockaddr)[1], 38);
	KT_ASSERT_TRUE(p->pfe_ifclient != nullptr && p->pfe_commit_proposal_ifstate != nullptr);
	KT_EXPECT_EQ(cp_seq(p), S);
	KT_EXPECT_EQ(cm_seq(p), S);
	KT_EXPECT_FALSE(queued(p));
	KT_EXPECT_EQ(p->pfe_zvlt_not_ready, 1);
	// A second add of a live peer is refused.
	KT_EXPECT_EQ(report(RTM_ADD, 5, 3, COMMIT, S), EINVAL);

	// Enqueue reports in the master's order: only the successor is taken,
	// a repeat is counted, anything else refused.
	KT_EXPECT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ENQUEUE, S + 2), EINVAL);
	KT_EXPECT_FALSE(queued(p));
	KT_ASSERT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ENQUEUE, S + 1), 0);
	KT_EXPECT_TRUE(queued(p));
	KT_EXPECT_EQ(cp_seq(p), S + 1);
	KT_EXPECT_EQ(p->pfe_zvlt_not_ready, 0);
	KT_EXPECT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ENQUEUE, S + 1), 0);
	KT_EXPECT_EQ(p->pfe_dup_enqueue, 1u);

	// The forwarded acknowledgement moves the commit point to the proposal.
	KT_EXPECT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ADVANCE, S), EINVAL);
	KT_EXPECT_TRUE(queued(p));
	KT_ASSERT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ADVANCE, S + 1), 0);
	KT_EXPECT_FALSE(queued(p));
	KT_EXPECT_EQ(cm_seq(p), S + 1);
	KT_EXPECT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ADVANCE, S + 1), 0);
	KT_EXPECT_EQ(p->pfe_dup_advance, 1u);
	// And the next cycle: the step wraps within the epoch past 0xffff.
	KT_ASSERT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ENQUEUE, S + 2), 0);
	KT_ASSERT_EQ(report(RTM_CHANGE, 5, 3, COMMIT | ADVANCE, S + 2), 0);
	KT_EXPECT_EQ(cm_seq(p), S + 2);
	KT_EXPECT_EQ(pseudo_peer_stats.attached, 1u);
	KT_EXPECT_EQ(pseudo_peer_stats.enqueued, 2u);
	KT_EXPECT_EQ(pseudo_peer_stats.advanced, 2u);

	// The master removes it: closed at once, its proposal gone; a second
	// delete finds nothing to do, and a new add makes it again.
	KT_ASSERT_EQ(report(RTM_DELETE, 5, 3, COMMIT, 0), 0);
	KT_EXPECT_EQ(p->pfe_mgmt_state, PFE_MGMT_CLOSED);
	KT_EXPECT_TRUE(p->pfe_commit_proposal_ifstate == nullptr && p->pfe_ifclient == nullptr);
	KT_EXPECT_EQ(report(RTM_DELETE, 5, 3, COMMIT, 0), 0);
	KT_ASSERT_EQ(report(RTM_ADD, 5, 3, COMMIT, 0x40002), 0);
	KT_EXPECT_EQ(cp_seq(pfe_peer_lookup_vks(0, 5, 3)), 0x40002u);
	KT_ASSERT_EQ(report(RTM_DELETEALL, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(pfe_peer_lookup_vks(0, 5, 3)->pfe_mgmt_state, PFE_MGMT_CLOSED);
}

KTEST(PseudoPeer, AMasterOrANonReplicaMirrorsNothing)
{
	giant_held g;
	{
		// Master of the VKS: the routing socket refuses adds and changes.
		replica_caps caps(0, 1);
		KT_EXPECT_EQ(report(RTM_ADD, 5, 4, COMMIT, 0x30002), EOPNOTSUPP);
	}
	{
		// Neither master nor replicating: the peer manager refuses.
		replica_caps caps(0, 0);
		rts_re_roles_t saved = rts_re_roles;
		rts_re_roles = {0, 0, 1, 0};
		KT_EXPECT_EQ(report(RTM_ADD, 5, 4, COMMIT, 0x30002), EINVAL);
		rts_re_roles = saved;
	}
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(0, 5, 4) == nullptr);
}
