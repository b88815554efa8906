// The kernel-synchronisation state (message type 69) under the roles the
// board's kernel never takes on its own: the system-state words decide
// what a request does, an advance report reaches the topic's listeners
// and queues a commit proposal where the roles ask for one, and the
// replication connection grants the engines' permission to connect and
// takes it away when it closes.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ksync.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ifmsgtest;

namespace {

int proposals, resets, reports;
uint16_t last_extra;

void count_cp(int) { proposals++; }
void count_reset(void) { resets++; }
void listener(void *, int, uint16_t extra, const struct ksync_state *)
{
	reports++;
	last_extra = extra;
}

// The roles and hooks of one test, put back after it.
struct roles {
	uint32_t saved[QZV_CAP_WORDS];
	struct ksync_peer_ops hooks;
	struct ksync_state state;
	struct socket *so = kt_rts_socket();
	roles(uint32_t mc_global, uint32_t master, uint32_t local_master, uint32_t local_backup, uint32_t window,
	    uint32_t global_chassis)
	{
		memcpy(saved, qzv_kernel_caps, sizeof(saved));
		hooks = ksync_peer_hooks;
		state = ksync_state;
		qzv_kernel_caps[QZV_CAP_MC_GLOB_MASTER] = mc_global;
		qzv_kernel_caps[QZV_CAP_MASTER] = master;
		qzv_kernel_caps[QZV_CAP_MASTER2] = local_master;
		qzv_kernel_caps[QZV_CAP_LOCAL_BACKUP] = local_backup;
		qzv_kernel_caps[QZV_CAP_NO_FAILOVER] = window;
		qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = global_chassis;
		ksync_peer_hooks = { count_reset, count_reset, count_cp };
		proposals = resets = reports = 0;
		rts_ksync_register(0, listener, nullptr);
	}
	~roles()
	{
		rts_ksync_register(1, listener, nullptr);
		soclose(so);
		memcpy(qzv_kernel_caps, saved, sizeof(saved));
		ksync_peer_hooks = hooks;
		ksync_state.flags = state.flags;
		ksync_state.seqno = state.seqno;
		ksync_state.cp_cookie = state.cp_cookie;
	}
	int send(uint8_t op, uint16_t flags, uint32_t seqno, uint64_t cookie)
	{
		auto *m = new_rec<ksync_msg_rec>(RTS_TYPE_KSYNC, op, RTS_KSYNC_VERSION);
		m->flags = flags;
		m->seqno = seqno;
		m->cp_cookie = cookie;
		return ktidl::send(so, RTS_TYPE_KSYNC, m);
	}
};

} // namespace

KTEST(KsyncMsg, TheRolesDecideWhatARequestDoes)
{
	{
		roles r(1, 1, 1, 0, 1, 1);   // the master of a multichassis system takes none
		KT_EXPECT_EQ(r.send(RTM_GET, 0, 0, 0), EOPNOTSUPP);
		KT_EXPECT_EQ(r.send(RTM_CHANGE, 0, 5, 0), EOPNOTSUPP);
		KT_EXPECT_EQ(reports, 0);
	}
	{
		roles r(0, 1, 1, 0, 1, 1);   // a master: no add, no delete; a report queues a proposal
		KT_EXPECT_EQ(r.send(RTM_ADD, 0, 5, 0), EOPNOTSUPP);
		KT_EXPECT_EQ(r.send(RTM_DELETE, 0, 5, 0), EOPNOTSUPP);
		KT_EXPECT_EQ(r.send(RTM_CHANGE, 0x4, 6, 9), 0);
		KT_EXPECT_EQ(ksync_state.seqno, 6u);
		KT_EXPECT_EQ(ksync_state.cp_cookie, 9u);
		KT_EXPECT_EQ(ksync_state.flags & KSYNCM_FLAGS_FORCE_TRACK, 0);
		KT_EXPECT_TRUE(reports >= 1);
		KT_EXPECT_EQ(proposals, 1);
	}
	{
		roles r(0, 0, 0, 1, 0, 0);   // a backup of a local chassis: an add is a report
		KT_EXPECT_EQ(r.send(RTM_ADD, 0, 7, 0), 0);
		KT_EXPECT_EQ(ksync_state.seqno, 7u);
		KT_EXPECT_EQ(proposals, 0);   // not tracked without the request
		KT_EXPECT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_FORCE_TRACK, 8, 0), 0);
		KT_EXPECT_EQ(proposals, 1);   // tracked, and outside the global chassis proposed
	}
}

KTEST(KsyncMsg, TheReplicationConnectionGrantsThePermissionUntilItCloses)
{
	roles r(0, 0, 0, 0, 1, 1);
	ksync_state.flags &= (uint16_t)~KSYNCM_FLAGS_PFE_CONNECT_OK;
	// A position with the request, or no connection: refused, nothing changes.
	KT_EXPECT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 3, 0), EINVAL);
	KT_EXPECT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 3), EINVAL);
	struct socket *saved = replication_sock;
	replication_sock = nullptr;
	KT_EXPECT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 0), ENOTCONN);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	KT_EXPECT_EQ(resets, 0);

	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, thread0.td_ucred, &thread0), 0);
	sotoinpcb(so)->inp_flags3 |= INP_REPL_SOCK;
	replication_sock = so;
	KT_ASSERT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 0), 0);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 1);
	KT_EXPECT_EQ(resets, 2);   // the engine and card listeners
	// The connection goes: so does the permission.
	soclose(so);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	KT_EXPECT_EQ(resets, 4);
	replication_sock = saved;

	// Outside the window, and not a local backup in an upgrade: nothing.
	qzv_kernel_caps[QZV_CAP_NO_FAILOVER] = 0;
	KT_EXPECT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 0), 0);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	// The relay setting's announcements end with the permission on.
	struct ksync_callback_arg off = { &ksync_state, 0 }, on = { &ksync_state, 1 };
	rts_ksync_callback(&off);
	KT_EXPECT_EQ(resets, 4);   // already off
	rts_ksync_callback(&on);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 1);
	KT_EXPECT_EQ(resets, 6);
}

namespace {

uint8_t framed_type, framed_op;
void frame_listener(void *, int, uint16_t, const struct ksync_state *)
{
	routecb_t *cb = current_rtcb;
	framed_type = cb != nullptr ? cb->rtcb_type : 0;
	framed_op = cb != nullptr ? cb->rtcb_op : 0;
}

} // namespace

KTEST(KsyncMsg, ARequestRunsInItsFrameWithTheNormalisedOperation)
{
	roles r(0, 0, 0, 1, 0, 0);   // a backup of a local chassis: an add is a change
	rts_ksync_register(0, frame_listener, nullptr);
	framed_type = framed_op = 0;
	KT_EXPECT_EQ(r.send(RTM_ADD, 0, 7, 0), 0);
	rts_ksync_register(1, frame_listener, nullptr);
	KT_EXPECT_EQ(framed_type, RTS_TYPE_KSYNC);
	KT_EXPECT_EQ(framed_op, RTM_CHANGE);
	// Cleared on the way out.
	KT_EXPECT_EQ(sotortcb(r.so)->rtcb_type, 0);
	KT_EXPECT_EQ(sotortcb(r.so)->rtcb_op, 0);
}

// The roles come after the configuration level on the board: the
// permission follows a peer master or backup role, and one the daemon
// gave outlives the role until its connection closes.
KTEST(KsyncMsg, ThePermissionFollowsTheRolesAndOutlivesThemWhenTheDaemonGaveIt)
{
	roles r(0, 0, 0, 0, 1, 1);
	uint32_t pm = qzv_kernel_caps[QZV_CAP_PMASTER], pb = qzv_kernel_caps[QZV_CAP_PBACKUP];
	qzv_kernel_caps[QZV_CAP_PMASTER] = qzv_kernel_caps[QZV_CAP_PBACKUP] = 0;
	rts_ksync_roles_update();
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	int before = resets;
	qzv_kernel_caps[QZV_CAP_PBACKUP] = 1;
	rts_ksync_roles_update();
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 1);
	KT_EXPECT_EQ(resets, before + 2);   // the engine and card listeners
	rts_ksync_roles_update();            // no change of role: nothing
	KT_EXPECT_EQ(resets, before + 2);
	qzv_kernel_caps[QZV_CAP_PBACKUP] = 0;
	rts_ksync_roles_update();
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	KT_EXPECT_EQ(resets, before + 4);

	// The daemon's permission stays when a role comes and goes.
	struct socket *saved = replication_sock, *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, thread0.td_ucred, &thread0), 0);
	sotoinpcb(so)->inp_flags3 |= INP_REPL_SOCK;
	replication_sock = so;
	KT_ASSERT_EQ(r.send(RTM_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 0), 0);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 1);
	qzv_kernel_caps[QZV_CAP_PMASTER] = 1;
	rts_ksync_roles_update();
	qzv_kernel_caps[QZV_CAP_PMASTER] = 0;
	rts_ksync_roles_update();
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 1);
	soclose(so);
	KT_EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
	replication_sock = saved;

	qzv_kernel_caps[QZV_CAP_PMASTER] = pm;
	qzv_kernel_caps[QZV_CAP_PBACKUP] = pb;
	rts_ksync_roles_update();
}
