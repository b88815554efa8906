// The backup routing engine as a peer of the booted master: devices,
// units and families written on the routing socket reach it as the
// routing-socket messages that describe them, with the master's indexes;
// forwarding engines are held back until the backup acknowledged what it
// holds; and malformed or unexpected control messages from it are refused
// while the master keeps serving it.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "schema/mgrmsg.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netpfe/re_peer_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ret;

namespace {

struct rig {
	struct socket *so = nullptr;
	rig()
	{
		ifmsgtest::setup();
		so = kt_rts_socket();
	}
	~rig() { soclose(so); }
	uint16_t add_dev(const char *name)
	{
		if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADDGET, name)) != 0)
			return 0;
		ifmsgtest::msg r;
		if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFD)
			return 0;
		return ((ifdev_msg_rec *)r.member)->devidx;
	}
	uint32_t add_unit(const char *dev, uint32_t unit)
	{
		if (ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_ADDGET, dev, unit)) != 0)
			return 0;
		ifmsgtest::msg r;
		if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFL)
			return 0;
		return ((ifl_msg_rec *)r.member)->ifl_index.index;
	}
	int add_family(uint32_t ifl_index, uint8_t af)
	{
		return ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ifl_index, af));
	}
	int del_dev(const char *name) { return ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, name)); }
};

// The first IF Management device add of devidx, or -1.
int find_ifd_add(fe &f, uint16_t devidx)
{
	f.poll();
	for (int k = 0; k < f.ngot; k++)
		if (f.got[k].type == 3 && f.got[k].subtype == IF_MSG_IFD_ADD && f.got[k].w(4) == devidx)
			return k;
	return -1;
}

// A public next hop of the master with the given kind and kernel flags.
struct rnh_t *master_nh(uint8_t kind, uint32_t kflags, struct iff_t *iff)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_table_t), 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = kind;
	nh->rnh_kflags |= kflags;
	nh->rnh_iff = iff;
	if (iff != nullptr)
		nh->rnh_af = iff->iff_af;
	nh->rnh_output = ifoutput_discard;
	rnh_attach(nh);
	return nh;
}

} // namespace

// What the master sends of its next hops: one each engine makes itself
// (kernel flag 0x800) never; one daemons hold, yes; one the master marks
// for a replica's add (0x08) goes as the unicast next hop the backup then
// resolves itself; one the family makes and frees on both engines, no.
KTEST(ReplicaPeer, OnlyNextHopsTheBackupCannotMakeAreSent)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	KT_ASSERT_NE(r.add_dev("ge-0/0/22"), 0);
	uint32_t unit = r.add_unit("ge-0/0/22", 0);
	KT_ASSERT_NE(unit, 0u);
	KT_ASSERT_EQ(r.add_family(unit, AF_INET), 0);
	struct iff_t *iff = iff_get_by_index(AF_INET, unit);
	KT_ASSERT_TRUE(iff != nullptr);
	struct rnh_t *own = master_nh(RNH_UNICAST, RNHKF_ADDERS | RNHKF_NEVER_PARK, nullptr);
	struct rnh_t *family = master_nh(RNH_HOLD, 0, iff);
	struct rnh_t *marked = master_nh(RNH_HOLD, RNHKF_REP_ADD_OK, iff);
	struct rnh_t *held = master_nh(RNH_UNICAST, RNHKF_ADDERS, nullptr);
	KT_ASSERT_TRUE(own != nullptr && family != nullptr && marked != nullptr && held != nullptr);
	int h = b.wait(6, RE_MSG_RNH, RTM_ADD, held->rnh_index);
	KT_ASSERT_TRUE(h >= 0);
	int m = b.find(6, RE_MSG_RNH, RTM_ADD, marked->rnh_index);
	KT_ASSERT_TRUE(m >= 0);
	KT_EXPECT_EQ(b.got[m].index2, (uint32_t)RNH_UNICAST);
	KT_EXPECT_EQ(b.find(6, RE_MSG_RNH, -1, own->rnh_index), -1);
	KT_EXPECT_EQ(b.find(6, RE_MSG_RNH, -1, family->rnh_index), -1);
}

KTEST(ReplicaPeer, ObjectsReachTheBackupWithTheMastersIndexes)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	uint16_t dev = r.add_dev("ge-0/0/21");
	KT_ASSERT_NE(dev, 0);
	uint32_t unit = r.add_unit("ge-0/0/21", 0);
	KT_ASSERT_NE(unit, 0u);
	KT_ASSERT_EQ(r.add_family(unit, AF_INET), 0);

	// At its resync the backup was told the master's versions and
	// personality, in that order, before the state.
	int rv = b.find(20, RE_MSG_RTS_VERSION, -1, 0), iv = b.find(20, RE_MSG_IPC_VERSION, -1, 0),
	    pv = b.find(20, RE_MSG_PERSONALITY, -1, 0);
	KT_ASSERT_TRUE(rv >= 0 && iv > rv && pv > iv);
	KT_EXPECT_EQ(b.got[rv].total, 112u);
	KT_EXPECT_EQ(b.got[iv].total, 60u);
	KT_EXPECT_EQ(b.got[pv].total, 4u);
	int d = b.wait(3, RE_MSG_IFD, RTM_ADD, dev);
	KT_ASSERT_TRUE(d >= 0);
	KT_EXPECT_GT(d, pv);
	KT_EXPECT_EQ(b.got[d].member_type, (uint32_t)RTS_TYPE_IFD);
	int u = b.wait(3, RE_MSG_IFL, RTM_ADD, unit);
	KT_ASSERT_TRUE(u >= 0);
	KT_EXPECT_GT(u, d);   // a unit never before its device
	int fam = b.wait(3, RE_MSG_IFF, RTM_ADD, unit);
	KT_ASSERT_TRUE(fam >= 0);
	KT_EXPECT_GT(fam, u);
	// The reference word never carries a kernel address.
	for (int i = 0; i < b.ngot; i++)
		if (b.got[i].type == 3)
			KT_EXPECT_LT(b.got[i].ref, 0x10000ull);
	// Its own proposals came, named by their live handles, and were taken.
int cp = b.wait(20, RE_MSG_COMMIT_PROPOSAL, -1, PFE_PEER_TYPE_SLAVE_RE);
	KT_ASSERT_TRUE(cp >= 0);
	KT_EXPECT_NE(b.got[cp].ref, 0ull);
	uint32_t taken = re_msg_stats.slave_acks;
	for (int i = 0; i < 200 && re_msg_stats.slave_acks == taken; i++) {
		b.poll();
		run(1);
	}
	KT_EXPECT_GT(re_msg_stats.slave_acks, taken);

	uint16_t dev2 = r.add_dev("ge-0/0/24");
	KT_ASSERT_NE(dev2, 0);
	KT_ASSERT_TRUE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev2) >= 0);
	int from = b.ngot;
	KT_ASSERT_EQ(r.del_dev("ge-0/0/24"), 0);
	int del = b.wait(3, RE_MSG_IFD, RTM_DELETE, dev2, 400, from);
	KT_ASSERT_TRUE(del >= 0);
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, 1), (uint32_t)PFE_MGMT_ONLINE);
}

// The version information names this engine by its TNP address with, on
// an engine of a protected domain (identifier 1 to 30), the domain's
// identifier where a chassis has its chassis id (the body in host order).
KTEST(ReplicaPeer, VersionInformationNamesTheProtectedDomain)
{
	KT_ASSERT_TRUE(listen());
	const uint8_t qvx = qzv_sd_qvx_id;
	const uint32_t a = tnp_local_addr;
	qzv_sd_qvx_id = 5;
	{
		backup b;
		KT_ASSERT_TRUE(b.bring_up(1));
		int iv = b.wait(20, RE_MSG_IPC_VERSION, -1, 0);
		KT_ASSERT_TRUE(iv >= 0);
		uint32_t addr;
		memcpy(&addr, b.got[iv].body + 56, sizeof(addr));
		KT_EXPECT_EQ(addr, 0x3e000000u | 5u << 8 | (a & 0x00ff0000u) | (a & 0x3fu));
	}
	qzv_sd_qvx_id = qvx;
}

// With the acknowledgement debug switch each proposal handed to the
// backup is said, with its peer, sequence number and flags; without it
// nothing is.
KTEST(ReplicaPeer, TheDebugSwitchSaysEachProposalForwardedToTheBackup)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	int klog = kt_klog_open();
	const char *line = " commit_proposal_re_update CP ENQUEUE/CP ACK is  forwarded to Slave for Peer (type ";
	const int switches[] = { 0, 1 };
	const char *names[] = { "ge-0/0/25", "ge-0/0/26" };
	rig r;
	for (int i = 0; i < 2; i++) {
		cm_cp_ack_debug_enable = switches[i];
		u_int seq = msgbufp->write_seq;
		uint16_t dev = r.add_dev(names[i]);
		KT_ASSERT_NE(dev, 0);
		KT_ASSERT_TRUE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev) >= 0);
		for (int j = 0; j < 30; j++) {
			b.poll();
			run(1);
		}
		char got[8192];
		mbt::log_since(seq, got, sizeof(got));
		KT_EXPECT_EQ(strstr(got, line) != nullptr, switches[i] != 0);
		if (switches[i] != 0)
			KT_EXPECT_TRUE(strstr(got, " for  OP = ") != nullptr);
		r.del_dev(names[i]);
		run(20);
	}
	cm_cp_ack_debug_enable = 0;
	kt_klog_close(klog);
}

KTEST(ReplicaPeer, EnginesWaitForTheBackupsAcknowledgement)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	backup b;
	b.acks = false;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	uint16_t dev = r.add_dev("ge-0/0/22");
	KT_ASSERT_NE(dev, 0);
	KT_ASSERT_TRUE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev) >= 0);
	// The backup has the device but has not said so: the engine waits.
	for (int i = 0; i < 50; i++) {
		b.poll();
		run(1);
	}
	KT_EXPECT_EQ(find_ifd_add(eng, dev), -1);
	struct pfe_peer_t *p = peer_of(FPC, 0);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_GT(p->pfe_cnt.held_for_slave, 0u);

	// Its acknowledgements of what it holds let the engine on.
	b.acks = true;
	for (int j = 0; j < b.ngot; j++) {
		const re_msg &g = b.got[j];
		if (g.type == 20 && g.subtype == RE_MSG_COMMIT_PROPOSAL && g.index == PFE_PEER_TYPE_SLAVE_RE && g.index2 == 1 &&
		    g.op != RTM_DELETE)
			b.send_slave_ack((uint32_t)g.ref, g.cm_seq, 1u | ((g.cm_flags & CM_COMMIT) ? 2u : 0u));
	}
	int k = -1;
	for (int i = 0; i < 400 && k < 0; i++) {
		b.poll();
		run(1);
		k = find_ifd_add(eng, dev);
	}
	KT_EXPECT_GE(k, 0);   // the engine got the device once the backup had seen it
	r.del_dev("ge-0/0/22");
	run(20);
}

KTEST(ReplicaPeer, MalformedControlMessagesAreRefusedAndServiceGoesOn)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	struct re_msg_stats before = re_msg_stats;
	static const uint8_t junk[] = {0xde, 0xad, 0xbe};
	struct {
		uint16_t subtype;
		const uint8_t *body;
		uint32_t len;
	} cases[] = {
		{ RE_MSG_SLAVE_ACK, junk, sizeof(junk) },   // too short to decode
		{ RE_MSG_SLAVE_ACK, nullptr, 0 },           // no body
		{ 77, junk, sizeof(junk) },                 // no such subtype
		{ RE_MSG_COMMIT_PROPOSAL, junk, sizeof(junk) },   // only the master sends these
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(b.send_re(c.subtype, c.body, c.len), 0);
	// An engine may not speak for the backup.
	uint8_t ack[64];
	re_msg_slave_ack_rec a = {};
	a.flags = 1;
	uint32_t n = idr_encode_re_msg_slave_ack_0(&a, ack, sizeof(ack));
	uint8_t buf[128];
	KT_EXPECT_EQ(eng.send_raw(buf, frame(buf, RE_MSG_SLAVE_ACK, ack, n, 1, 20)), 0);
	for (int i = 0; i < 200 && re_msg_stats.refused < before.refused + 5; i++) {
		b.poll();
		eng.poll();
		run(1);
	}
	KT_EXPECT_EQ(re_msg_stats.refused, before.refused + 5);
	KT_EXPECT_EQ(re_msg_stats.slave_acks, before.slave_acks);
	// Both still served.
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, 1), (uint32_t)PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(state_of(FPC, 0), (uint32_t)PFE_MGMT_ONLINE);
	rig r;
	uint16_t dev = r.add_dev("ge-0/0/23");
	KT_ASSERT_NE(dev, 0);
	KT_EXPECT_GE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev), 0);
	r.del_dev("ge-0/0/23");
	run(20);
}

namespace {

// Records of deleted devices still in the chain (their devices are gone).
int deleted_devices_held()
{
	int n = 0;
	for (struct rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
		if (r->rts_ifs_ident.ifs_type == IFS_TYPE_IFD && r->rts_ifs_ptr == nullptr)
			n++;
	return n;
}

} // namespace

// A deleted device's record stays until the backup's resource
// acknowledgement of a proposal after the delete releases it; its
// slave-has-seen acknowledgement alone does not.
KTEST(ReplicaPeer, ADeleteIsHeldUntilTheBackupReleasesIt)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	uint16_t dev = r.add_dev("ge-0/0/25");
	KT_ASSERT_NE(dev, 0);
	KT_ASSERT_TRUE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev) >= 0);
	// What came before the delete is acknowledged; from here on the
	// backup answers only when told to.
	for (int i = 0; i < 50; i++) {
		b.poll();
		run(1);
	}
	b.acks = false;
	int held = deleted_devices_held();
	int from = b.ngot;
	KT_ASSERT_EQ(r.del_dev("ge-0/0/25"), 0);
	int del = b.wait(3, RE_MSG_IFD, RTM_DELETE, dev, 400, from);
	KT_ASSERT_TRUE(del >= 0);
	// The proposals of both kinds after the delete.
	int res = -1, seen = -1;
	for (int i = 0; i < 400 && (res < 0 || seen < 0); i++) {
		b.poll();
		for (int j = del; j < b.ngot; j++) {
			const re_msg &g = b.got[j];
			if (g.type != 20 || g.subtype != RE_MSG_COMMIT_PROPOSAL || g.index != PFE_PEER_TYPE_SLAVE_RE ||
			    g.index2 != 1 || g.op == RTM_DELETE)
				continue;
			if (g.cm_flags & CM_COMMIT)
				res = res < 0 ? j : res;
			else
				seen = seen < 0 ? j : seen;
		}
		run(1);
	}
	KT_ASSERT_TRUE(res >= 0);
	KT_EXPECT_EQ(deleted_devices_held(), held + 1);
	if (seen >= 0) {
		KT_EXPECT_EQ(b.send_slave_ack((uint32_t)b.got[seen].ref, b.got[seen].cm_seq, 1u), 0);
		for (int i = 0; i < 50; i++) {
			b.poll();
			run(1);
		}
		KT_EXPECT_EQ(deleted_devices_held(), held + 1);
	}
	KT_EXPECT_EQ(b.send_slave_ack((uint32_t)b.got[res].ref, b.got[res].cm_seq, 1u | 2u), 0);
	for (int i = 0; i < 400 && deleted_devices_held() > held; i++) {
		b.poll();
		run(1);
	}
	KT_EXPECT_EQ(deleted_devices_held(), held);
}

// A daemon's multicast group is a type-13 route over a group next hop: the
// backup hears of it, and of its delete, as the group message it reads
// (major type 9, subtype 20), never as a route, and with the master's
// next-hop index.
KTEST(ReplicaPeer, GroupsReachTheBackupAsGroupMessages)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	const uint8_t group[4] = { 239, 1, 2, 5 };
	auto group_msg = [&](uint8_t op) {
		auto *m = ifmsgtest::new_rec<mgr_msg_rec>(RTS_TYPE_MGR, op, RTS_MGR_VERSION);
		m->af = AF_INET;
		m->nbits = 32;
		auto *p = static_cast<uint8_t *>(ifmsgtest::mem(4));
		memcpy(p, group, 4);
		m->bitmap.ptr.set(p);
		m->bitmap.len = 4;
		return ktidl::send(r.so, RTS_TYPE_MGR, m);
	};
	int from = b.ngot;
	KT_ASSERT_EQ(group_msg(RTM_ADD), 0);
	int a = b.wait(RE_MSG_TYPE_RT, 20, RTM_ADD, 0, 400, from);
	KT_ASSERT_TRUE(a >= 0);
	KT_EXPECT_EQ(b.got[a].member_type, (uint32_t)RTS_TYPE_MGR);
	KT_EXPECT_EQ(b.got[a].index2, 32u);
	uint32_t nh = b.got[a].index;
	KT_EXPECT_NE(nh, 0u);
	from = b.ngot;
	KT_ASSERT_EQ(group_msg(RTM_DELETE), 0);
	int d = b.wait(RE_MSG_TYPE_RT, 20, RTM_DELETE, nh, 400, from);
	KT_ASSERT_TRUE(d >= 0);
	KT_EXPECT_EQ(b.got[d].member_type, (uint32_t)RTS_TYPE_MGR);
	KT_EXPECT_EQ(b.got[d].index2, 32u);
	for (int i = from; i < b.ngot; i++)
		KT_EXPECT_FALSE(b.got[i].type == RE_MSG_TYPE_RT && b.got[i].subtype == RE_MSG_RT);
}

// Acknowledgements out of order (the same one twice, one naming no
// proposal, one of the form the backup does not use) change nothing; the
// master keeps serving the backup. Its two window profiles count what it
// acknowledged.
KTEST(ReplicaPeer, OutOfOrderAcknowledgementsChangeNothing)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	b.acks = false;
	KT_ASSERT_TRUE(b.bring_up(1));
	rig r;
	uint16_t dev = r.add_dev("ge-0/0/26");
	KT_ASSERT_NE(dev, 0);
	KT_ASSERT_TRUE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev) >= 0);
	int res = -1;
	for (int i = 0; i < 400 && res < 0; i++) {
		b.poll();
		for (int j = 0; j < b.ngot && res < 0; j++) {
			const re_msg &g = b.got[j];
			if (g.type == 20 && g.subtype == RE_MSG_COMMIT_PROPOSAL && g.index == PFE_PEER_TYPE_SLAVE_RE &&
			    g.index2 == 1 && g.op != RTM_DELETE && (g.cm_flags & CM_COMMIT))
				res = j;
		}
		run(1);
	}
	KT_ASSERT_TRUE(res >= 0);
	struct pfe_peer_t *slave = peer_of(PFE_PEER_TYPE_SLAVE_RE, 1);
	KT_ASSERT_TRUE(slave != nullptr);
	KT_ASSERT_TRUE(slave->pfe_win_rtt_profile[0] != nullptr && slave->pfe_win_rtt_profile[1] != nullptr);
	KT_EXPECT_EQ(slave->pfe_win_rtt_profile[1]->kind, 1u);
	uint32_t resource_acks = slave->pfe_win_rtt_profile[1]->acks + slave->pfe_win_rtt_profile[1]->zero_windows;

	struct re_msg_stats before = re_msg_stats;
	uint32_t cookie = (uint32_t)b.got[res].ref, seq = b.got[res].cm_seq;
	struct {
		uint32_t cookie, flags;
	} acks[] = {
		{cookie, 3},        // taken
		{cookie, 3},        // the same again: its cycle is closed
		{0x7ffffff0u, 3},   // no such proposal
		{cookie, 2},        // single, from a backup that acknowledges compressed
	};
	for (auto &a : acks)
		KT_EXPECT_EQ(b.send_slave_ack(a.cookie, seq, a.flags), 0);
	for (int i = 0; i < 200 && re_msg_stats.slave_acks + re_msg_stats.stale + re_msg_stats.ignored <
	         before.slave_acks + before.stale + before.ignored + 4; i++) {
		b.poll();
		run(1);
	}
	KT_EXPECT_EQ(re_msg_stats.slave_acks, before.slave_acks + 1);
	KT_EXPECT_EQ(re_msg_stats.stale, before.stale + 2);
	KT_EXPECT_EQ(re_msg_stats.ignored, before.ignored + 1);
	KT_EXPECT_EQ(re_msg_stats.refused, before.refused);
	KT_EXPECT_GT(slave->pfe_win_rtt_profile[1]->acks + slave->pfe_win_rtt_profile[1]->zero_windows, resource_acks);
	// Still served.
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, 1), (uint32_t)PFE_MGMT_ONLINE);
	b.acks = true;
	uint16_t dev2 = r.add_dev("ge-0/0/27");
	KT_ASSERT_NE(dev2, 0);
	KT_EXPECT_GE(b.wait(3, RE_MSG_IFD, RTM_ADD, dev2), 0);
	r.del_dev("ge-0/0/26");
	r.del_dev("ge-0/0/27");
	run(20);
}

namespace {

// A replication report from the backup as it sends one: TLV, flagged so.
int send_report(backup &b, uint32_t reason)
{
	re_msg_replication_info_rec r = {};
	re_msg_replication_info_map map = {};
	r.reason = reason;
	idl_map_set(&map, re_msg_replication_info_map::has_reason);
	uint8_t body[32] = {};
	uint32_t n = tlv_encode_re_msg_replication_info_0(&r, &map, body, sizeof(body) - 4);
	if (n == 0)
		return EINVAL;
	static uint8_t buf[128];
	uint32_t len = frame(buf, RE_MSG_REPLICATION_INFO, body, n + 4, 1, 20);
	buf[14] |= IPC_FLAGS_TLV;
	return b.f.send_raw(buf, len);
}

} // namespace

// The backup's reports of replication errors are counted and logged and,
// with the threshold clear, leave the master serving; an undecodable one
// is refused. Its request for next-hop indexes is answered with 25
// distinct indexes the master keeps reserved. A resource message from an
// engine, or of an unknown kind, is refused.
KTEST(ReplicaPeer, ReportsIndexRequestsAndResourcesFromTheBackup)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	struct re_msg_stats before = re_msg_stats;
	KT_EXPECT_EQ(send_report(b, 2), 0);
	KT_EXPECT_EQ(send_report(b, 1), 0);   // the threshold is clear: no panic here
	KT_EXPECT_EQ(send_report(b, 7), 0);   // no such reason: ignored
	KT_EXPECT_EQ(b.send_re(RE_MSG_REPLICATION_INFO, nullptr, 0), 0);   // nothing to decode
	for (int i = 0; i < 200 && re_msg_stats.refused < before.refused + 1; i++) {
		b.poll();
		run(1);
	}
	KT_EXPECT_EQ(re_msg_stats.replication_reports, before.replication_reports + 2);
	KT_EXPECT_EQ(re_msg_stats.refused, before.refused + 1);

	int from = b.ngot;
	KT_EXPECT_EQ(b.send_re(RE_MSG_NH_INDEX_REQUEST, nullptr, 0), 0);
	int at = b.wait(20, RE_MSG_NH_INDEX_REPLY, -1, 0, 400, from);
	KT_ASSERT_TRUE(at >= 0);
	KT_EXPECT_EQ(b.got[at].total, 4 * RE_NH_INDEX_REPLY_COUNT);
	uint32_t idx[RE_NH_INDEX_REPLY_COUNT];
	memcpy(idx, b.got[at].body, sizeof(idx));
	for (uint32_t i = 0; i < RE_NH_INDEX_REPLY_COUNT; i++) {
		KT_EXPECT_NE(idx[i], 0u);
		KT_EXPECT_EQ(nhid_lookup_idx_exact(idx[i]), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_RE_MSG));
		for (uint32_t j = 0; j < i; j++)
			KT_EXPECT_NE(idx[i], idx[j]);
	}

	// Resources: an unknown kind from the backup, any kind from an engine.
	re_resource_rec rr = {};
	re_resource_base_rec base = {};
	base.hdr.type = 9;
	rr.re_resource_type = 0;
	rr.member.set(&base);
	uint8_t body[64];
	uint32_t n = idr_encode_re_resource_0(&rr, body, sizeof(body));
	KT_ASSERT_NE(n, 0u);
	before = re_msg_stats;
	KT_EXPECT_EQ(b.send_re(RE_MSG_RESOURCE, body, n), 0);
	uint8_t buf[128];
	KT_EXPECT_EQ(eng.send_raw(buf, frame(buf, RE_MSG_RESOURCE, body, n, 1, 20)), 0);
	for (int i = 0; i < 200 && re_msg_stats.refused < before.refused + 2; i++) {
		b.poll();
		eng.poll();
		run(1);
	}
	KT_EXPECT_EQ(re_msg_stats.refused, before.refused + 2);
	KT_EXPECT_EQ(re_msg_stats.resources, before.resources + 1);
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, 1), (uint32_t)PFE_MGMT_ONLINE);
	for (uint32_t i : idx)
		nhid_remove_idx(i);
	run(20);
}

// A backup's index request that runs out of next-hop indexes part way gets
// no reply, gives back what it took and releases its unsent reply whole
// (a routing engine's message body lies 16 bytes further into its block).
KTEST(ReplicaPeer, AnIndexRequestThatRunsOutGivesBackWhatItTook)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	const uint32_t saved_max = nhid_get_rnhtable_maxindex();
	const uint32_t saved_public[2] = { rnhtable->ranges[0].max_public, rnhtable->ranges[1].max_public };
	static uint8_t probe;
	uint32_t first = 0;
	KT_ASSERT_EQ(nhid_alloc_idx(&probe, &first, NHID_RANGE_REGULAR), 0);
	nhid_remove_idx(first);
	// Room for fewer indexes than a reply carries.
	constexpr uint32_t room = RE_NH_INDEX_REPLY_COUNT / 2;
	nhid_set_maxidx(first + room - 1);
	for (int round = 0; round < 3; round++) {
		int from = b.ngot;
		KT_EXPECT_EQ(b.send_re(RE_MSG_NH_INDEX_REQUEST, nullptr, 0), 0);
		KT_EXPECT_LT(b.wait(20, RE_MSG_NH_INDEX_REPLY, -1, 0, 100, from), 0);
		for (uint32_t i = first; i < first + room; i++)
			KT_EXPECT_EQ(nhid_lookup_idx_exact(i), (uintptr_t)0);
	}
	nhid_set_maxidx(saved_max);
	rnhtable->ranges[0].max_public = saved_public[0];
	rnhtable->ranges[1].max_public = saved_public[1];
	// Service goes on: a request now gets its indexes.
	int from = b.ngot;
	KT_EXPECT_EQ(b.send_re(RE_MSG_NH_INDEX_REQUEST, nullptr, 0), 0);
	int at = b.wait(20, RE_MSG_NH_INDEX_REPLY, -1, 0, 400, from);
	KT_ASSERT_TRUE(at >= 0);
	uint32_t idx[RE_NH_INDEX_REPLY_COUNT];
	memcpy(idx, b.got[at].body, sizeof(idx));
	for (uint32_t i : idx)
		nhid_remove_idx(i);
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, 1), (uint32_t)PFE_MGMT_ONLINE);
	run(20);
}
