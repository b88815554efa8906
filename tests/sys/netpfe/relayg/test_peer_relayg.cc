// Relay groups in the booted kernel: members joining and leaving through
// relay messages, the group acknowledging its commit proposal only for
// all its members, the merged receive table, the identification of relay
// connections, bad relay input, the relay sysctls and the veto's release.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "tests/sys/netbridge/kt_stp.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/libkern.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netpfe/pfe_fixture.h"
#include "schema/info.h"
#include "schema/rts_commit.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netrtsock/kt_acks.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

constexpr uint32_t FPC_TYPE = 5;

int int_sysctl(const char *name, int *old, const int *val)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(&thread0, name, old, old != nullptr ? &len : nullptr, const_cast<int *>(val),
	    val != nullptr ? sizeof(int) : 0, nullptr, 0);
}

struct socket *dgram(void)
{
	struct socket *so = nullptr;
	return ktproto_socket(SOCK_SEQPACKET, &so) == 0 ? so : nullptr;
}

// The relay instances' ends of the connections a test makes next; the
// group gets the other ends.
struct socket *relay_end[RELAYG_MAX_CONNS + 1];
int relay_ends;

struct socket *relay_conn(void)
{
	struct socket *a = nullptr, *b = nullptr;
	if (ktproto_pair(SOCK_SEQPACKET, &a, &b) != 0)
		return nullptr;
	relay_end[relay_ends < (int)RELAYG_MAX_CONNS ? relay_ends++ : RELAYG_MAX_CONNS] = b;
	return a;
}

// One frame a relay instance received, or 0 bytes.
uint32_t relay_recv(struct socket *so, uint8_t *buf, uint32_t size)
{
	int len = 0;
	return pfet::recv_record(so, buf, size, &len) == 0 ? (uint32_t)len : 0;
}

// A relay instance's control connection: the group's end, its own in *relay.
struct socket *control_conn(struct socket **relay)
{
	struct socket *a = nullptr;
	*relay = nullptr;
	return ktproto_pair(SOCK_SEQPACKET, &a, relay) == 0 ? a : nullptr;
}

// One relay message (type 43) as the dispatcher hands it on: host-order
// header, then the body.
// (On the heap: kernel stacks are small.)
struct relay_msg {
	static constexpr uint32_t SIZE = PFE_IPC_HDR_LEN + RELAY_MEMBER_ATTACH_HDR_LEN + PFE_PEER_INFO_LEN + 64;
	uint8_t *b;
	uint32_t len = 0;
	relay_msg(const relay_msg &o) : b(static_cast<uint8_t *>(malloc(SIZE, M_TEMP, M_WAITOK))), len(o.len)
	{
		memcpy(b, o.b, SIZE);
	}
	relay_msg &operator=(const relay_msg &) = delete;
	~relay_msg() { free(b, M_TEMP); }
	relay_msg(uint16_t type, uint16_t subtype, uint32_t body_len)
	    : b(static_cast<uint8_t *>(malloc(SIZE, M_TEMP, M_WAITOK | M_ZERO)))
	{
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(b);
		h->type = type;
		h->subtype = subtype;
		h->length = (uint16_t)body_len;
		len = body_len;
	}
	uint8_t *body() { return b + PFE_IPC_HDR_LEN; }
};

// A member-attach body: member index, address, then the member's own
// peer information (big-endian, as a relay instance sends it).
relay_msg member_attach(uint32_t member_idx, uint32_t type, uint32_t index, uint32_t seq = 0)
{
	relay_msg m(IPC_MSG_TYPE_RELAY, RELAY_MSG_MEMBER_ATTACH, RELAY_MEMBER_ATTACH_HDR_LEN + PFE_PEER_INFO_LEN);
	uint8_t *p = m.body();
	be32enc(p, member_idx);
	be32enc(p + 4, 0x200u + index);
	uint8_t *info = p + RELAY_MEMBER_ATTACH_HDR_LEN;
	be32enc(info + 16, type);
	be32enc(info + 20, index);
	be32enc(info + 24, index);     // slot
	be32enc(info + 28, PFE_PEER_CLASS_PFE);
	be32enc(info + 32, 1);         // record acks
	be32enc(info + 36, seq);
	pfet::modes_all(info + 56);
	return m;
}

relay_msg member_class(relay_msg m, uint32_t pclass)
{
	be32enc(m.body() + RELAY_MEMBER_ATTACH_HDR_LEN + 28, pclass);
	return m;
}

relay_msg member_detach(uint32_t type, uint32_t index, uint16_t member_idx)
{
	relay_msg m(IPC_MSG_TYPE_RELAY, RELAY_MSG_MEMBER_DETACH, sizeof(struct relay_member_detach_wire));
	be32enc(m.body(), type);
	be32enc(m.body() + 4, index);
	be16enc(m.body() + 8, member_idx);
	return m;
}

relay_msg peer_ack(uint32_t cookie, uint32_t seq)
{
	relay_msg m(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, PFE_MSG_PEER_ACK_LEN);
	be32enc(m.body(), cookie);
	be32enc(m.body() + 8, seq);
	return m;
}

// A group of type 31 with connections whose sockets stand for relay
// instances; it is an ifstate client with a commit proposal in the chain.
struct group {
	struct pfe_peer_t *peer = nullptr;
	struct socket *so[RELAYG_MAX_CONNS] = {};
	int nconn = 0;

	bool paired = false;
	uint32_t type = PFE_PEER_TYPE_PFE_RELAY;

	bool make(uint32_t index, uint32_t first_conn_id, bool client = true)
	{
		so[0] = paired ? relay_conn() : dgram();
		peer = pfe_peer_alloc(nullptr, type, index, 0x100u + index, 0, 0, 1, VKS_GLOBAL);
		if (so[0] == nullptr || peer == nullptr) {
			printf("make: socket %p peer %p listeners %p\n", so[0], peer, pfe_listeners);
			return false;
		}
		// As if it had its relay socket: a group without one waits for its
		// relays to come back.
		pfe_peer_update_mgmt_state(peer, PFE_MGMT_OPENING);
		if (int e = peer_create_relayg(peer, type, first_conn_id, so[0], 1); e != 0) {
			printf("make: group %d\n", e);
			return false;
		}
		nconn = 1;
		if (!client)
			return true;
		static struct pfe_rcv_info table;
		static uint8_t wire[PFE_RCV_INFO_LEN];
		pfet::modes_all(wire);
		pfe_peer_info_rcv_decode(wire, &table);
		if (int e = peer_relayg_ifstate_client_setup(peer, &table, 0, 1); e != 0 || peer->pfe_commit_proposal_ifstate == nullptr) {
			printf("make: client %d cp %p\n", e, peer->pfe_commit_proposal_ifstate);
			return false;
		}
		if (peer->pfe_commit_proposal_ifstate->rts_ifs_prev == nullptr)
			rts_commit_proposal_reinsert(peer, 1);
		return peer->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr;
	}
	int add_conn(uint32_t id)
	{
		struct socket *s = paired ? relay_conn() : dgram();
		int e = peer_relayg_attach_new_socket(peer, s, id, VKS_GLOBAL);
		if (e != 0) {
			soclose(s);
			return e;
		}
		so[nconn++] = s;
		return 0;
	}
	// The relay instance behind connection k sends a message.
	int from(int k, relay_msg &m)
	{
		peer->pfe_input_so = so[k];
		return pfe_peer_msg_handler(peer, m.b);
	}
	struct peer_relayg *g() { return peer->pfe_prg_relayg; }
	struct rts_commit_proposal *cp() { return rts_cp(peer->pfe_commit_proposal_ifstate); }
	void close()
	{
		if (peer == nullptr)
			return;
		peer->pfe_close_reason = PFE_CLOSE_GENERIC;
		pfe_peer_close(peer);
		peer = nullptr;
	}
};

// The kernel log open (log text reaches the message buffer only then),
// Giant held as the peer manager's threads hold it; the kernel booted
// relaying (RELAY_KTEST).
struct relay_on {
	int klog = -1;
	relay_on()
	{
		klog = kt_klog_open();
		mtx_lock(&Giant);
	}
	~relay_on()
	{
		mtx_unlock(&Giant);
		if (klog >= 0)
			kt_klog_close(klog);
	}
};

#define RELAY_KTEST(name) KTEST_BOOT(RelayGroup, name, {nullptr, {"net.pfe.ipc_relay=1"}})

// The member-attach answers its connection gets.
int ack_from(group &gr, int k, struct pfe_peer_t *member, uint32_t seq)
{
	relay_msg a = peer_ack(gr.cp()->cookie, seq);
	// A member's own messages reach the dispatcher as if it had sent them.
	(void)k;
	return pfe_peer_msg_handler(member, a.b);
}

} // namespace

RELAY_KTEST(GroupAcknowledgesOnlyWhenEveryMemberHas)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(1, 0x10001));
	KT_ASSERT_EQ(gr.add_conn(0x20001), 0);
	relay_msg a = member_attach(3, FPC_TYPE, 1), b = member_attach(7, FPC_TYPE, 2);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(1, b), 0);
	struct pfe_peer_t *ma = peer_relayg_get_member(gr.peer, gr.so[0], 3);
	struct pfe_peer_t *mb = peer_relayg_get_member(gr.peer, gr.so[1], 7);
	KT_ASSERT_TRUE(ma != nullptr && mb != nullptr);
	KT_EXPECT_TRUE(peer_is_relayg_member(ma));
	KT_EXPECT_EQ(peer_relayg_from_member(ma), gr.peer);
	KT_EXPECT_EQ(ma->prg_conn_idx, 0u);
	KT_EXPECT_EQ(mb->prg_conn_idx, 1u);
	KT_EXPECT_GE(peer_index(ma), (int)max_peer_listeners);
	KT_EXPECT_EQ(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 1), ma);
	// A new proposal expects both.
	rts_relayg_set_member_ack_expected(gr.g());
	uint32_t seq = gr.cp()->seq, acks = gr.peer->pfe_acks;

	ack_from(gr, 0, ma, seq);
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks);          // b still owes it
	ack_from(gr, 0, ma, seq);                        // a repeated ack settles nothing
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks);
	ack_from(gr, 1, mb, seq + 1);                    // the wrong proposal is refused
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks);
	KT_EXPECT_EQ(mb->pfe_ack_mismatch, 1u);
	ack_from(gr, 1, mb, seq);
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks + 1);       // the group acknowledges once
	KT_EXPECT_EQ(gr.peer->pfe_ack_mismatch, 0u);
	gr.close();
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 1) == nullptr);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 2) == nullptr);
}

RELAY_KTEST(DepartedMemberDoesNotHoldTheGroupBack)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(2, 0x10002));
	relay_msg a = member_attach(0, FPC_TYPE, 3), b = member_attach(1, FPC_TYPE, 4);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(0, b), 0);
	struct pfe_peer_t *ma = peer_relayg_get_member(gr.peer, gr.so[0], 0);
	KT_ASSERT_TRUE(ma != nullptr);
	rts_relayg_set_member_ack_expected(gr.g());
	uint32_t seq = gr.cp()->seq, acks = gr.peer->pfe_acks;
	ack_from(gr, 0, ma, seq);
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks);
	// The other member leaves: the group must not wait for it.
	relay_msg d = member_detach(FPC_TYPE, 4, 1);
	KT_EXPECT_EQ(gr.from(0, d), 0);
	KT_EXPECT_TRUE(peer_relayg_get_member(gr.peer, gr.so[0], 1) == nullptr);
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks + 1);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 4) == nullptr);
	// The connection stays for the member it still carries.
	KT_EXPECT_EQ(gr.g()->prg_conn_info[0].prg_conn_socket, gr.so[0]);
	// Next proposal: only the one left is owed.
	rts_relayg_set_member_ack_expected(gr.g());
	int bit = peer_relayg_member_cp_ack_bit(ma);
	KT_ASSERT_TRUE(bit >= 0);
	for (uint32_t w = 0; w < RELAYG_MEMBER_BITS / 64; w++)
		KT_EXPECT_EQ(gr.g()->prg_ack_expected[w], w == (uint32_t)bit / 64 ? 1ull << (bit % 64) : 0ull);
	gr.close();
}

RELAY_KTEST(LastMemberDetachClosesTheGroup)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(3, 0x10003, false));
	relay_msg a = member_attach(5, FPC_TYPE, 5);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	int groups = peer_relayg_count;
	u_int seq = msgbufp->write_seq;
	relay_msg d = member_detach(FPC_TYPE, 5, 5);
	KT_EXPECT_EQ(gr.from(0, d), 0);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "detached from relay group") != nullptr);
	KT_EXPECT_EQ(peer_relayg_count, groups - 1);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 5) == nullptr);
	gr.peer = nullptr;   // gone with its last member
}

RELAY_KTEST(BadMemberOnTheLastUsableConnectionClosesTheGroup)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(11, 0x1000b, false));
	int groups = peer_relayg_count;
	u_int seq = msgbufp->write_seq;
	relay_msg bad = member_attach(64, FPC_TYPE, 14);
	KT_EXPECT_EQ(gr.from(0, bad), EINVAL);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "generic relay error") != nullptr);
	KT_EXPECT_EQ(peer_relayg_count, groups - 1);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 14) == nullptr);
	gr.peer = nullptr;
}

RELAY_KTEST(BadRelayInputIsRefusedWithoutHarm)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(4, 0x10004, false));
	KT_ASSERT_EQ(gr.add_conn(0x20004), 0);
	KT_ASSERT_EQ(gr.add_conn(0x30004), 0);
	relay_msg first = member_attach(2, FPC_TYPE, 6);
	KT_ASSERT_EQ(gr.from(0, first), 0);
	// The relays acknowledge the group: their connections are online.
	relay_msg done(IPC_MSG_TYPE_RELAY, RELAY_MSG_GROUP_FORM_ACK, 0);
	for (int k = 0; k < 3; k++)
		KT_ASSERT_EQ(gr.from(k, done), 0);
	KT_ASSERT_EQ(peer_relayg_num_online_conns(gr.g()), 3);
	struct {
		const char *what;
		relay_msg m;
		int conn, error;
		bool conn_kept;
		const char *log;
	} cases[] = {
		{"index taken", member_attach(2, FPC_TYPE, 7), 0, EEXIST, true, "overlap"},
		{"short attach", relay_msg(IPC_MSG_TYPE_RELAY, RELAY_MSG_MEMBER_ATTACH, 12), 0, EINVAL, true, "member attach of"},
		{"unknown detach", member_detach(FPC_TYPE, 6, 9), 0, EINVAL, true, "not found"},
		{"detach of another peer", member_detach(FPC_TYPE, 99, 2), 0, EINVAL, true, "mismatch"},
		{"survivor not there", member_attach(9, FPC_TYPE, 8, 0x20002), 0, ENOENT, true, "not found after reconnect"},
		{"survivor index out of range", member_attach(200, FPC_TYPE, 8, 0x20002), 0, ENOENT, true, "not found"},
		{"survivor that is another peer", member_attach(2, FPC_TYPE, 8, 0x20002), 0, EINVAL, true, "Member 2 is peer"},
		{"unknown subtype", relay_msg(IPC_MSG_TYPE_RELAY, 77, 0), 0, 0, true, "Unknown subtype"},
		{"relay group member type", member_attach(4, PFE_PEER_TYPE_PIC_RELAY, 3), 1, EAGAIN, true, "unable to add member"},
		{"backup routing engine member", member_attach(4, PFE_PEER_TYPE_SLAVE_RE, 0), 1, EAGAIN, true, "unable to add member"},
		{"unregistered member type", member_attach(4, 33, 1), 1, EAGAIN, true, "unable to add member"},
		{"member of no class", member_class(member_attach(4, FPC_TYPE, 11), 9), 1, EINVAL, true, "of class 9"},
		{"member index 64", member_attach(64, FPC_TYPE, 9), 2, EINVAL, false, "Failed to add member"},
	};
	for (auto &c : cases) {
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(gr.from(c.conn, c.m), c.error);
		static char got[8192];
		mbt::log_since(seq, got, sizeof(got));
		if (strstr(got, c.log) == nullptr)
			printf("case %s: no \"%s\" in the log\n", c.what, c.log);
		KT_EXPECT_TRUE(strstr(got, c.log) != nullptr);
		KT_EXPECT_EQ(gr.g()->prg_conn_info[c.conn].prg_conn_socket != nullptr, c.conn_kept);
	}
	// The member already there is untouched by all of it.
	struct pfe_peer_t *m = peer_relayg_get_member(gr.peer, gr.so[0], 2);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(m->pfe_index, 6u);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 7) == nullptr);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 9) == nullptr);
	// A relay message for a peer that is no group.
	relay_msg stray = member_attach(1, FPC_TYPE, 10);
	KT_EXPECT_EQ(relay_pfe_msg_handler(stray.b, peer_index(m)), EINVAL);
	gr.close();
}

RELAY_KTEST(MemberUpdateStopsAtTheFirstShortMessage)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(5, 0x10005));
	relay_msg a = member_attach(1, FPC_TYPE, 11), b = member_attach(2, FPC_TYPE, 12);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(0, b), 0);
	rts_relayg_set_member_ack_expected(gr.g());
	uint32_t seq = gr.cp()->seq, acks = gr.peer->pfe_acks;
	// Member 1's acknowledgement, then a message that claims more than came.
	relay_msg up(IPC_MSG_TYPE_RELAY, RELAY_MSG_MEMBER_UPDATE, 4 + 8 + PFE_MSG_PEER_ACK_LEN + 8 + 4);
	uint8_t *p = up.body();
	be32enc(p, 1);
	be16enc(p + 4, IPC_MSG_TYPE_PEER_CTL);
	be16enc(p + 6, PFE_MSG_PEER_ACK);
	be16enc(p + 8, PFE_MSG_PEER_ACK_LEN);
	be32enc(p + 12, gr.cp()->cookie);
	be32enc(p + 20, seq);
	uint8_t *q = p + 12 + PFE_MSG_PEER_ACK_LEN;
	be16enc(q, IPC_MSG_TYPE_PEER_CTL);
	be16enc(q + 2, PFE_MSG_PEER_ACK);
	be16enc(q + 4, 400);
	u_int at = msgbufp->write_seq;
	KT_EXPECT_EQ(gr.from(0, up), 0);
	static char got[8192];
	mbt::log_since(at, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "Length mismatch") != nullptr);
	struct pfe_peer_t *m1 = peer_relayg_get_member(gr.peer, gr.so[0], 1);
	int bit = peer_relayg_member_cp_ack_bit(m1);
	KT_ASSERT_TRUE(bit >= 0);
	KT_EXPECT_EQ(gr.g()->prg_ack_expected[bit / 64] & (1ull << (bit % 64)), 0ull);   // delivered
	KT_EXPECT_EQ(gr.peer->pfe_acks, acks);                                          // member 2 owes
	// An update for a member index that is not there.
	be32enc(p, 9);
	KT_EXPECT_EQ(gr.from(0, up), EINVAL);
	gr.close();
}

KTEST(RelayGroup, ReceiveTablesMergeByPrecedence)
{
	struct pfe_peer_t *member = static_cast<struct pfe_peer_t *>(malloc(sizeof(struct pfe_peer_t), M_TEMP, M_WAITOK | M_ZERO));
	auto *table = static_cast<struct pfe_rcv_info *>(malloc(sizeof(struct pfe_rcv_info), M_TEMP, M_WAITOK | M_ZERO));
	// member mode, group mode before, group mode after, slot mask after
	// (member slot 3, its own slot set 0x30, the group's 0x100).
	struct {
		uint8_t m, g, want;
		uint32_t mask;
	} cases[] = {
		{0, 0, 0, 0x100}, {0, 4, 4, 0x100},
		{1, 0, 1, 0x108}, {1, 2, 2, 0x100}, {1, 4, 4, 0x100}, {1, 3, 3, 0x108},
		{2, 0, 2, 0x100}, {2, 1, 2, 0x100}, {2, 3, 2, 0x100}, {2, 4, 4, 0x100},
		{3, 0, 3, 0x130}, {3, 1, 3, 0x130}, {3, 2, 2, 0x100}, {3, 4, 4, 0x100},
		{4, 0, 4, 0x100}, {4, 2, 4, 0x100},
	};
	for (auto &c : cases) {
		bzero(member, sizeof(*member));
		bzero(table, sizeof(*table));
		member->pfe_slot = 3;
		member->pfe_rcv.pfe_slot_mask = 0x30;
		member->pfe_rcv.pfe_ifs_types = 0x6;
		member->pfe_rcv.pfe_rcv_modes[20][5] = c.m;
		member->pfe_rcv.pfe_rcv_modes_ifm[200] = c.m;
		table->pfe_slot_mask = 0x100;
		table->pfe_ifs_types = 0x1;
		table->pfe_rcv_modes[20][5] = c.g;
		table->pfe_rcv_modes_ifm[200] = c.g;
		KT_EXPECT_EQ(peer_relayg_update_rcv_info(table, member), 0);
		KT_EXPECT_EQ(table->pfe_rcv_modes[20][5], c.want);
		KT_EXPECT_EQ(table->pfe_rcv_modes_ifm[200], c.want);
		KT_EXPECT_EQ(table->pfe_slot_mask, c.mask);
		KT_EXPECT_EQ(table->pfe_ifs_types, 0x7ull);
	}
	// A mode no member may have, and a slot set from an interface card,
	// are refused and change nothing.
	struct {
		uint8_t m;
		uint32_t pclass;
	} bad[] = {{5, PFE_PEER_CLASS_PFE}, {255, PFE_PEER_CLASS_PFE}, {3, PFE_PEER_CLASS_PIC}};
	for (auto &c : bad) {
		bzero(member, sizeof(*member));
		bzero(table, sizeof(*table));
		member->pfe_class = c.pclass;
		member->pfe_rcv.pfe_ifs_types = 0x6;
		member->pfe_rcv.pfe_rcv_modes[1][0] = 4;
		member->pfe_rcv.pfe_rcv_modes[40][70] = c.m;
		KT_EXPECT_EQ(peer_relayg_update_rcv_info(table, member), EINVAL);
		KT_EXPECT_EQ(table->pfe_rcv_modes[1][0], 0);
		KT_EXPECT_EQ(table->pfe_ifs_types, 0ull);
	}
	// A list folds every member in and passes over empty entries.
	bzero(member, sizeof(*member));
	bzero(table, sizeof(*table));
	member->pfe_rcv.pfe_rcv_modes[7][7] = 2;
	struct pfe_peer_t *list[3] = {nullptr, member, nullptr};
	KT_EXPECT_EQ(pfe_peers_create_rcv_info(table, list, 3), 0);
	KT_EXPECT_EQ(table->pfe_rcv_modes[7][7], 2);
	free(table, M_TEMP);
	free(member, M_TEMP);
}

RELAY_KTEST(RelayConnectionsAreIdentified)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(6, 0x40006));
	struct pfe_peer_info info;
	struct pfe_peer_t *g = nullptr;
	uint32_t cp = pfe_peer_get_cp_seqno(gr.peer);
	KT_ASSERT_NE(cp, 0u);
	struct {
		uint32_t type, index, seq, flags;
		int want;
		bool to_group;
	} cases[] = {
		{FPC_TYPE, 1, 0, 0, 1, false},                                 // no relay
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, 0, PFE_INFO_F_RELAY_CONTROL, 0, false},
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, cp, PFE_INFO_F_RELAY_FAKE, 1, false},
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, cp, PFE_INFO_F_RELAY_SPLIT_DEST, 1, false},
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, 0, 0, 1, false},            // nothing forming
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, cp, 0, 0, true},            // reconnects by its proposal
		{PFE_PEER_TYPE_PFE_RELAY, 0x40006, cp + 7, 0, 0, true},        // mismatch: told to restart, still joins
		{PFE_PEER_TYPE_PFE_RELAY, 0x50006, cp, 0, 1, false},           // no group has that connection
		{PFE_PEER_TYPE_PIC_RELAY, 0x40006, cp, 0, 1, false},           // another type
	};
	for (auto &c : cases) {
		bzero(&info, sizeof(info));
		info.type = c.type;
		info.index = c.index;
		info.reconnect_seq = c.seq;
		info.flags = c.flags;
		g = reinterpret_cast<struct pfe_peer_t *>(1);
		KT_EXPECT_EQ(peer_relayg_need_alloc(&info, &g), c.want);
		KT_EXPECT_EQ(g, c.to_group ? gr.peer : nullptr);
	}
	// A forming group takes the next connection of its type and VKS.
	peer_relayg_pending_list[VKS_GLOBAL][PFE_PEER_TYPE_PFE_RELAY] = gr.g();
	bzero(&info, sizeof(info));
	info.type = PFE_PEER_TYPE_PFE_RELAY;
	KT_EXPECT_EQ(peer_relayg_need_alloc(&info, &g), 0);
	KT_EXPECT_EQ(g, gr.peer);
	gr.close();
	KT_EXPECT_TRUE(peer_relayg_pending(VKS_GLOBAL, PFE_PEER_TYPE_PFE_RELAY) == nullptr);
}

RELAY_KTEST(SixteenConnectionsAtMost)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(7, 0x10007, false));
	for (uint32_t k = 1; k < RELAYG_MAX_CONNS; k++)
		KT_ASSERT_EQ(gr.add_conn(0x10007 + (k << 16)), 0);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(gr.add_conn(0x7f0007), ENOENT);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "Too many connections in relay group") != nullptr);
	KT_EXPECT_EQ(gr.g()->prg_conn_info[15].prg_conn_id, 0x10007u + (15u << 16));
	KT_EXPECT_TRUE(relayg_conn_id_to_conn_info(gr.g(), 0x7f0007) == nullptr);
	// Control sockets: sixteen relay instances.
	KT_EXPECT_EQ(peer_relayg_set_control_socket(nullptr, 16), EINVAL);
	KT_EXPECT_TRUE(peer_relayg_get_control_socket(16) == nullptr);
	// A second control connection of an instance replaces the first, which
	// is closed (its relay end sees the end), not left open.
	struct socket *first_relay = nullptr, *first = control_conn(&first_relay);
	KT_ASSERT_TRUE(first != nullptr);
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(nullptr, first, 3u << 16, VKS_GLOBAL), 0);
	// Closing the last connection of an instance closes its control socket.
	struct socket *ctl_relay = nullptr, *ctl = control_conn(&ctl_relay);
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(nullptr, ctl, 3u << 16, VKS_GLOBAL), 0);
	KT_EXPECT_EQ(peer_relayg_get_control_socket(3), ctl);
	KT_EXPECT_NE(first_relay->so_rcv.sb_state & SS_CANTRCVMORE, 0);
	soclose(first_relay);
	soclose(ctl_relay);
	KT_ASSERT_EQ(peer_relayg_get_rinst_id(gr.g()->prg_conn_info[2].prg_conn_id), 3u);
	peer_relayg_close_conn_info(gr.g(), &gr.g()->prg_conn_info[2]);
	KT_EXPECT_TRUE(peer_relayg_get_control_socket(3) == nullptr);
	KT_EXPECT_EQ(gr.g()->prg_conn_info[2].prg_conn_state, PRG_CONN_FREE);
	gr.close();
}

KTEST(RelayGroup, TunablesWithoutRelaying)
{
	int old = 0, v = 90, back = -1;
	KT_ASSERT_EQ(int_sysctl("net.pfe.peer_relayg_reconnect_time", &old, &v), 0);
	KT_EXPECT_EQ(old, 60);
	KT_EXPECT_EQ(peer_relayg_reconnect_time, 90);
	KT_ASSERT_EQ(int_sysctl("net.pfe.peer_relayg_reconnect_time", nullptr, &back), 0);
	KT_EXPECT_EQ(peer_relayg_reconnect_time, 60);
	// Merging is only for a kernel that relays, and relaying is chosen at
	// start-up.
	int one = 1;
	KT_EXPECT_EQ(int_sysctl("net.pfe.relayg_merge_enabled", nullptr, &one), EOPNOTSUPP);
	KT_EXPECT_EQ(relayg_merge_enabled, 0);
	KT_EXPECT_EQ(int_sysctl("net.pfe.ipc_relay", nullptr, &one), EBUSY);
	KT_EXPECT_FALSE(pfe_relay_enabled());
	KT_EXPECT_EQ(max_relayg_member_listeners, 0u);
	static char buf[256];
	size_t len = sizeof(buf);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.pfe.relayg_dump", buf, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(buf[0], '\0');
}

KTEST_BOOT(RelayGroup, ReconnectTimeFromTheLoader, {nullptr, {"net.pfe.peer_relayg_reconnect_time=25"}})
{
	KT_EXPECT_EQ(peer_relayg_reconnect_time, 25);
	int v = 7, back = -1;
	KT_ASSERT_EQ(int_sysctl("net.pfe.peer_relayg_reconnect_time", nullptr, &v), 0);
	KT_ASSERT_EQ(int_sysctl("net.pfe.peer_relayg_reconnect_time", nullptr, &back), 0);
	KT_EXPECT_EQ(peer_relayg_reconnect_time, 25);
}

RELAY_KTEST(DumpShowsGroupsConnectionsAndMembers)
{
	KT_EXPECT_GT(max_relayg_member_listeners, 0u);
	int one = 1, off = 0;
	KT_EXPECT_EQ(int_sysctl("net.pfe.relayg_merge_enabled", nullptr, &one), 0);
	KT_EXPECT_EQ(int_sysctl("net.pfe.relayg_merge_enabled", nullptr, &off), 0);
	static char buf[4096];
	size_t len;
	relay_on on;
	int groups = peer_relayg_count;
	group gr;
	KT_ASSERT_TRUE(gr.make(8, 0x60008, false));
	relay_msg a = member_attach(4, FPC_TYPE, 13);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	mtx_unlock(&Giant);
	len = sizeof(buf);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.pfe.relayg_dump", buf, &len, nullptr, 0, nullptr, 0), 0);
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(strstr(buf, "type 31 idx") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "conn_id 0x60008") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "type 5 idx 13 conn_idx 0 memb_idx 4") != nullptr);
	KT_EXPECT_EQ(peer_relayg_count, groups + 1);
	gr.close();
	KT_EXPECT_EQ(peer_relayg_count, groups);
}

RELAY_KTEST(VetoIsLiftedOnlyBelowTheThreshold)
{
	KT_EXPECT_EQ(peer_relayg_count < 2 ? rts_relayg_activate_rtsock_veto() : EINVAL, EINVAL);
	relay_on on;
	group a, b;
	KT_ASSERT_TRUE(a.make(9, 0x10009, false));
	KT_ASSERT_TRUE(b.make(10, 0x1000a, false));
	int was_merge = relayg_merge_enabled, was_threshold = relayg_rts_veto_threshold;
	relayg_merge_enabled = 1;
	relayg_rts_veto_threshold = 1;
	relayg_rts_veto = 1;
	rts_relayg_undo_rts_veto();
	KT_EXPECT_EQ(relayg_rts_veto, 1);        // two groups, one allowed
	a.close();
	KT_EXPECT_EQ(relayg_rts_veto, 0);        // freeing a group lifts it
	relayg_merge_enabled = was_merge;
	relayg_rts_veto_threshold = was_threshold;
	b.close();
}

namespace {

// A formed group: n connections online, member i on connection i, the
// group peer Online as after its resynchronisation.
bool formed(group &gr, uint32_t index, int n, uint32_t first_member)
{
	if (!gr.make(index, 0x10000u | index))
		return false;
	for (int k = 1; k < n; k++)
		if (gr.add_conn(((uint32_t)(k + 1) << 16) | index) != 0)
			return false;
	for (int k = 0; k < n; k++) {
		relay_msg a = member_attach((uint32_t)k, FPC_TYPE, first_member + (uint32_t)k);
		relay_msg done(IPC_MSG_TYPE_RELAY, RELAY_MSG_GROUP_FORM_ACK, 0);
		if (gr.from(k, a) != 0 || gr.from(k, done) != 0)
			return false;
	}
	pfe_peer_update_mgmt_state(gr.peer, PFE_MGMT_ONLINE);
	peer_relayg_set_mgmt_state(gr.peer);
	return peer_relayg_num_online_conns(gr.g()) == n;
}

relay_msg resync_request(void)
{
	relay_msg m(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_CMD, 8);
	be32enc(m.body(), PFE_PEER_TYPE_PFE_RELAY);
	return m;
}

// The reconnect time shortened to a second for the test's span.
struct short_reconnect {
	int was = peer_relayg_reconnect_time;
	short_reconnect() { peer_relayg_reconnect_time = 1; }
	~short_reconnect() { peer_relayg_reconnect_time = was; }
};

// Runs the kernel (a second at a time, for up to 100) until done() holds.
template <class F> bool run_until(F done)
{
	for (int i = 0; i < 100 && !done(); i++) {
		mtx_unlock(&Giant);
		pfet::run(hz);
		mtx_lock(&Giant);
	}
	return done();
}

} // namespace

RELAY_KTEST(SoftRestartWaitsForTheRelayAndResumes)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(formed(gr, 12, 2, 1));
	struct pfe_peer_t *m0 = peer_relayg_get_member(gr.peer, gr.so[0], 0);
	KT_ASSERT_TRUE(m0 != nullptr);
	// Connection 0's relay goes away: the group keeps its members and waits.
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[0], 1), 1);
	struct prg_conn_info *c0 = &gr.g()->prg_conn_info[0];
	KT_EXPECT_EQ(c0->prg_conn_state, PRG_CONN_DOWN);
	KT_EXPECT_TRUE(c0->prg_conn_socket == nullptr);
	KT_EXPECT_TRUE(c0->prg_conn_timeout != nullptr);
	KT_EXPECT_EQ(c0->prg_conn_members[0], m0);
	KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_VALID);
	KT_EXPECT_EQ(m0->pfe_mgmt_state, PFE_MGMT_VALID);
	// The same relay instance comes back on a new socket and asks to resync.
	struct socket *back = dgram();
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(gr.peer, back, 0x1000c, VKS_GLOBAL), 0);
	gr.so[0] = back;
	KT_EXPECT_EQ(c0->prg_conn_state, PRG_CONN_ONLINE);
	relay_msg rs = resync_request();
	KT_EXPECT_EQ(gr.from(0, rs), 0);
	KT_EXPECT_TRUE(c0->prg_conn_timeout == nullptr);
	// Reopened by its proposal's number: the group resumes where it was.
	KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(m0->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(peer_relayg_get_member(gr.peer, back, 0), m0);
	// A resync request of a group that is not waiting: all into Resync.
	KT_EXPECT_EQ(gr.from(0, rs), 0);
	KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_RESYNC);
	KT_EXPECT_EQ(m0->pfe_mgmt_state, PFE_MGMT_RESYNC);
	gr.close();
}

RELAY_KTEST(ReopensOnlyWhenNoReconnectTimerIsLeft)
{
	relay_on on;
	short_reconnect quick;
	group gr;
	KT_ASSERT_TRUE(formed(gr, 13, 2, 3));
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[0], 1), 1);
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[1], 1), 1);
	struct socket *back = dgram();
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(gr.peer, back, 0x1000d, VKS_GLOBAL), 0);
	gr.so[0] = back;
	u_int seq = msgbufp->write_seq;
	relay_msg rs = resync_request();
	KT_EXPECT_EQ(gr.from(0, rs), 0);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "waiting for timeouts") != nullptr);
	KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_VALID);
	// Connection 1's relay never returns: it goes with its member, and the
	// group reopens with the one that came back.
	KT_ASSERT_TRUE(run_until([&] { return gr.g()->prg_conn_info[1].prg_conn_timeout == nullptr; }));
	KT_EXPECT_EQ(gr.g()->prg_conn_info[1].prg_conn_state, PRG_CONN_FREE);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 4) == nullptr);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 3) != nullptr);
	KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 3)->pfe_mgmt_state, PFE_MGMT_ONLINE);
	gr.close();
}

RELAY_KTEST(NoRelayBackClosesTheGroupWithReconnectTimeout)
{
	relay_on on;
	short_reconnect quick;
	group gr;
	KT_ASSERT_TRUE(formed(gr, 14, 1, 5));
	int groups = peer_relayg_count;
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[0], 1), 1);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_TRUE(run_until([&] { return peer_relayg_count == groups - 1; }));
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "reconnect timeout") != nullptr);
	KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 5) == nullptr);
	gr.peer = nullptr;
}

RELAY_KTEST(HardLossClosesTheConnection)
{
	relay_on on;
	struct {
		const char *what;
		int soft_tunable, soft, merging;
	} cases[] = {
		{"soft restart off", 0, 1, 0},
		{"a hard close", 1, 0, 0},
		{"a group in a merge", 1, 1, 1},
	};
	uint32_t index = 15;
	for (auto &c : cases) {
		int was = peer_relay_soft_restart_enabled;
		peer_relay_soft_restart_enabled = c.soft_tunable;
		group gr;
		KT_ASSERT_TRUE(formed(gr, index++, 2, 6));
		if (c.merging)
			gr.g()->prg_flags |= PRG_MERGING;
		KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[0], c.soft), 1);   // connection 1 still has its socket
		KT_EXPECT_EQ(gr.g()->prg_conn_info[0].prg_conn_state, PRG_CONN_FREE);
		KT_EXPECT_TRUE(pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 6) == nullptr);
		KT_EXPECT_EQ(gr.peer->pfe_mgmt_state, PFE_MGMT_ONLINE);
		KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, gr.so[1], c.soft), 0);   // none left
		gr.g()->prg_flags &= (uint16_t)~PRG_MERGING;
		peer_relay_soft_restart_enabled = was;
		gr.close();
	}
	// A socket the group does not know is closed and the group carries on.
	group gr;
	KT_ASSERT_TRUE(formed(gr, index, 1, 8));
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, dgram(), 1), 1);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "socket not found in conn list") != nullptr);
	KT_EXPECT_EQ(peer_relayg_num_online_conns(gr.g()), 1);
	gr.close();
}

RELAY_KTEST(LostControlSocketActsOnItsInstancesFirstConnection)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(formed(gr, 20, 2, 9));
	struct socket *ctl_relay = nullptr, *ctl = control_conn(&ctl_relay);
	// Connection 1 belongs to relay instance 2.
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(nullptr, ctl, 2u << 16, VKS_GLOBAL), 0);
	KT_EXPECT_EQ(peer_relayg_conn_close(gr.peer, ctl, 1), 1);
	KT_EXPECT_TRUE(peer_relayg_get_control_socket(2) == nullptr);
	KT_EXPECT_EQ(gr.g()->prg_conn_info[1].prg_conn_state, PRG_CONN_DOWN);
	KT_EXPECT_TRUE(gr.g()->prg_conn_info[1].prg_conn_socket == nullptr);
	KT_EXPECT_EQ(gr.g()->prg_conn_info[0].prg_conn_state, PRG_CONN_ONLINE);
	// Becoming master arms a timer on every down connection.
	peer_relayg_conn_clear_timeout(&gr.g()->prg_conn_info[1]);
	peer_relayg_transition_to_master(gr.peer);
	KT_EXPECT_TRUE(gr.g()->prg_conn_info[1].prg_conn_timeout != nullptr);
	KT_EXPECT_TRUE(gr.g()->prg_conn_info[0].prg_conn_timeout == nullptr);
	gr.close();
	soclose(ctl_relay);
}

RELAY_KTEST(ControlConnectionLearnsTheGroupsWaitingForItsInstance)
{
	relay_on on;
	group waiting, other;
	// Two members on connection 0x1000c (instance 1) and one on 0x2000c
	// (instance 2); instance 1's relay goes away and the group waits.
	KT_ASSERT_TRUE(formed(waiting, 12, 2, 1));
	relay_msg third = member_attach(5, FPC_TYPE, 3);
	KT_ASSERT_EQ(waiting.from(0, third), 0);
	KT_ASSERT_EQ(peer_relayg_conn_close(waiting.peer, waiting.so[0], 1), 1);
	KT_ASSERT_EQ(waiting.peer->pfe_mgmt_state, PFE_MGMT_VALID);
	// A group that is online is not waiting: it is not listed.
	KT_ASSERT_TRUE(formed(other, 20, 1, 9));
	struct socket *relay = nullptr, *ctl = control_conn(&relay);
	KT_ASSERT_TRUE(ctl != nullptr);
	KT_ASSERT_EQ(peer_relayg_attach_new_socket(nullptr, ctl, 1u << 16, VKS_GLOBAL), 0);
	static uint8_t buf[4096];
	uint32_t n = relay_recv(relay, buf, sizeof(buf));
	KT_ASSERT_EQ(n, PFE_IPC_HDR_LEN + (uint32_t)sizeof(struct relay_group_info_wire));
	KT_EXPECT_EQ(be16dec(buf), IPC_MSG_TYPE_RELAY);
	KT_EXPECT_EQ(be16dec(buf + 2), RELAY_MSG_GROUP_INFO);
	KT_EXPECT_EQ(be16dec(buf + 4), (uint16_t)sizeof(struct relay_group_info_wire));
	const uint8_t *b = buf + PFE_IPC_HDR_LEN;
	KT_EXPECT_EQ(b[0], 1);                  // one group entry
	KT_EXPECT_EQ(be16dec(b + 2), 2);        // its two members
	const uint8_t *ge = b + offsetof(struct relay_group_info_wire, groups);
	KT_EXPECT_EQ(be32dec(ge), pfe_peer_get_cp_seqno(waiting.peer));
	KT_EXPECT_EQ(be32dec(ge + 8), pfe_peer_get_cm_seqno(waiting.peer));
	KT_EXPECT_EQ(be16dec(ge + 12), 0x000c);
	KT_EXPECT_EQ(be16dec(ge + 14), PFE_PEER_TYPE_PFE_RELAY);
	const uint8_t *me = b + offsetof(struct relay_group_info_wire, members);
	struct { uint32_t index; uint16_t member_idx; } want[] = {{1, 0}, {3, 5}};
	for (uint32_t i = 0; i < 2; i++) {
		KT_EXPECT_EQ(be32dec(me + 12 * i), FPC_TYPE);
		KT_EXPECT_EQ(be32dec(me + 12 * i + 4), want[i].index);
		KT_EXPECT_EQ(be16dec(me + 12 * i + 8), want[i].member_idx);
		KT_EXPECT_EQ(be16dec(me + 12 * i + 10), 0x000c);
	}
	KT_EXPECT_EQ(peer_relayg_get_control_socket(1), ctl);
	// An instance whose control connection cannot be told is refused.
	struct socket *unconnected = dgram();
	KT_EXPECT_NE(peer_relayg_attach_new_socket(nullptr, unconnected, 4u << 16, VKS_GLOBAL), 0);
	KT_EXPECT_TRUE(peer_relayg_get_control_socket(4) == nullptr);
	soclose(unconnected);
	waiting.close();
	other.close();
	soclose(relay);
}

namespace {

uint64_t mask64(const uint8_t m[8])
{
	uint64_t v = 0;
	for (int b = 0; b < 8; b++)
		v |= (uint64_t)m[b] << (8 * b);
	return v;
}

} // namespace

RELAY_KTEST(FiltersAndPrefixesChooseTheMembers)
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(formed(gr, 21, 2, 1));   // member index 0 of each: engines 1 and 2
	relay_msg more = member_attach(5, FPC_TYPE, 3);
	KT_ASSERT_EQ(gr.from(0, more), 0);      // connection 0, member index 5: engine 3
	struct peer_relayg *g = gr.g();
	struct peer_relay_prefix pre;
	uint8_t m[8];
	struct {
		const char *what;
		uint32_t kind, slot;
		uint16_t type;
		uint64_t conn0, conn1;
	} cases[] = {
		{"what every member takes", PEER_RELAY_FILTER_NONE, 0, IPC_MSG_TYPE_PEER_CTL, 0x21, 0x2},
		{"what no member takes", PEER_RELAY_FILTER_NONE, 0, 11, 0, 0},
		{"a slot, for what all always take", PEER_RELAY_FILTER_SLOT, 3, IPC_MSG_TYPE_PEER_CTL, 0x21, 0x2},
		{"a slot, for what none takes", PEER_RELAY_FILTER_SLOT_ANY, 3, 11, 0, 0},
	};
	for (auto &c : cases) {
		bzero(&pre, sizeof(pre));
		pre.kind = c.kind;
		pre.u.slot.slot = c.slot;
		pre.u.slot.class_mask = 1u << PFE_PEER_CLASS_PFE;
		peer_relayg_conn_member_mask(g, 0, &pre, c.type, 1, m);
		KT_EXPECT_EQ(mask64(m), c.conn0);
		peer_relayg_conn_member_mask(g, 1, &pre, c.type, 1, m);
		if (mask64(m) != c.conn1)
			printf("case %s\n", c.what);
		KT_EXPECT_EQ(mask64(m), c.conn1);
	}
	// A member bit set reaches only that member's connection.
	struct pfe_peer_t *e2 = peer_relayg_get_member(gr.peer, gr.so[1], 1);
	KT_ASSERT_TRUE(e2 != nullptr);
	bzero(&pre, sizeof(pre));
	pre.kind = PEER_RELAY_FILTER_MEMBERS;
	int bit = peer_relayg_member_cp_ack_bit(e2);
	pre.u.members[bit >> 3] |= (uint8_t)(1u << (bit & 7));
	KT_EXPECT_EQ(peer_relayg_conn_member_mask(g, 0, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m), 0);
	KT_EXPECT_EQ(peer_relayg_conn_member_mask(g, 1, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m), 1);
	KT_EXPECT_EQ(mask64(m), 0x2ull);
	// The configuration send marks the member that owns a slot.
	bzero(&pre, sizeof(pre));
	struct pfe_peer_t *owner = nullptr;
	KT_EXPECT_EQ(peer_relayg_slot_owner(3, gr.peer, 0, &owner), 1);
	KT_EXPECT_EQ(owner, peer_relayg_get_member(gr.peer, gr.so[0], 5));
	KT_EXPECT_EQ(peer_relayg_slot_owner(9, gr.peer, 0, &owner), 0);
	KT_EXPECT_EQ(peer_relayg_slot_owner(3, owner, 0, &owner), 0);   // only a group owns slots

	// Filters: a type filter, then an index filter within it.
	pre.kind = PEER_RELAY_FILTER_NONE;
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 0u);
	peer_relayg_filter_start(FPC_TYPE, gr.peer, nullptr, RELAYG_ANY_INDEX);
	peer_relayg_conn_member_mask(g, 0, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m);
	KT_EXPECT_EQ(mask64(m), 0x21ull);
	peer_relayg_filter_start(FPC_TYPE, gr.peer, nullptr, 3);
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 2u);
	peer_relayg_conn_member_mask(g, 0, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m);
	KT_EXPECT_EQ(mask64(m), 0x20ull);
	KT_EXPECT_EQ(peer_relayg_conn_member_mask(g, 1, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m), 0);
	// A callee that leaves its filter open has it ended for it.
	uint32_t noted = peer_relayg_get_filter_depth(gr.peer);
	peer_relayg_check_filter_end(gr.peer, noted);
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 2u);
	peer_relayg_check_filter_end(gr.peer, noted - 1);
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 1u);
	peer_relayg_filter_end(gr.peer);
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 0u);
	// From nothing open too.
	peer_relayg_filter_start(FPC_TYPE, gr.peer, nullptr, 2);
	peer_relayg_check_filter_end(gr.peer, 0);
	KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 0u);
	// A bit set filter, by connection and member index.
	uint8_t bits[RELAYG_MEMBER_BITS / 8] = {};
	bits[(1 * 64 + 1) >> 3] |= 1u << ((1 * 64 + 1) & 7);
	peer_relayg_filter_start(0, gr.peer, bits, RELAYG_ANY_INDEX);
	KT_EXPECT_EQ(peer_relayg_conn_member_mask(g, 0, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m), 0);
	KT_EXPECT_EQ(peer_relayg_conn_member_mask(g, 1, &pre, IPC_MSG_TYPE_PEER_CTL, 1, m), 1);
	KT_EXPECT_EQ(mask64(m), 0x2ull);
	peer_relayg_filter_end(gr.peer);
	gr.close();
}

KTEST_BOOT(RelayGroup, UnendedFilterMisuseStopsTheSystem,
    {nullptr, {"net.pfe.ipc_relay=1"}, "peer_relayg->prg_flags & PRG_FILTER_VALID"})
{
	relay_on on;
	group gr;
	KT_ASSERT_TRUE(gr.make(22, 0x10016, false));
	peer_relayg_filter_end(gr.peer);
}

namespace {

// A message of the group peer, of type 10, with `len` body bytes, for
// the members the prefix kind says (none: what the receive modes say).
int group_send(group &gr, uint32_t len, uint16_t subtype, const uint8_t *members_bits = nullptr)
{
	void *body = peer_build_ipc(gr.peer, IPC_MSG_TYPE_PEER_CTL, subtype, len);
	if (body == nullptr)
		return ENOMEM;
	memset(body, 0x5a, len);
	if (members_bits != nullptr) {
		struct peer_relay_prefix *pre = peer_relay_prefix_of(body);
		pre->kind = PEER_RELAY_FILTER_MEMBERS;
		memcpy(pre->u.members, members_bits, sizeof(pre->u.members));
	}
	return peer_send(gr.peer, body);
}

} // namespace

RELAY_KTEST(FramesCoalesceForTheSameMembers)
{
	relay_on on;
	group gr;
	gr.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(formed(gr, 23, 2, 1));
	relay_msg more = member_attach(5, FPC_TYPE, 3);
	KT_ASSERT_EQ(gr.from(1, more), 0);      // connection 1: member indexes 1 and 5
	static uint8_t f[4096];
	for (int k = 0; k < 2; k++)
		while (relay_recv(relay_end[k], f, sizeof(f)) != 0)
			;   // what formation sent
	uint32_t coalesced = gr.peer->pfe_cnt.relay_coalesced;
	KT_ASSERT_EQ(group_send(gr, 16, 40), 0);
	KT_ASSERT_EQ(group_send(gr, 20, 41), 0);
	KT_EXPECT_EQ(gr.peer->pfe_cnt.relay_coalesced, coalesced + 2);   // one per connection
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), 0u);        // nothing before the flush
	// A message for connection 1's member only: connection 0 owes nothing new.
	struct pfe_peer_t *e2 = peer_relayg_get_member(gr.peer, gr.so[1], 1);
	KT_ASSERT_TRUE(e2 != nullptr);
	uint8_t bits[RELAYG_MEMBER_BITS / 8] = {};
	int bit = peer_relayg_member_cp_ack_bit(e2);
	bits[bit >> 3] |= (uint8_t)(1u << (bit & 7));
	uint32_t none = gr.peer->pfe_cnt.relay_no_member;
	KT_ASSERT_EQ(group_send(gr, 8, 42, bits), 0);
	KT_EXPECT_EQ(gr.peer->pfe_cnt.relay_no_member, none + 1);
	KT_EXPECT_EQ(peer_flush(gr.peer), 0);
	// Connection 0: one frame of both messages, for its member index 0.
	uint32_t n = relay_recv(relay_end[0], f, sizeof(f));
	KT_ASSERT_EQ(n, RELAY_FRAME_HDR_LEN + 8 + 16 + 8 + 20);
	KT_EXPECT_EQ(be16dec(f), IPC_MSG_TYPE_RELAY);
	KT_EXPECT_EQ(be16dec(f + 2), RELAY_MSG_FORWARD);
	KT_EXPECT_EQ(be16dec(f + 4), n - 8);
	KT_EXPECT_EQ(f[8], 0x01);
	KT_EXPECT_EQ(be16dec(f + 16), 1);
	KT_EXPECT_EQ(be16dec(f + 20), n - RELAY_FRAME_HDR_LEN);
	KT_EXPECT_EQ(be16dec(f + 24 + 2), 40);
	KT_EXPECT_EQ(be16dec(f + 24 + 8 + 16 + 2), 41);
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), 0u);
	// Connection 1: the first two for both its members, flushed out when the
	// third came for only one of them, which has a frame of its own.
	n = relay_recv(relay_end[1], f, sizeof(f));
	KT_EXPECT_EQ(n, RELAY_FRAME_HDR_LEN + 8 + 16 + 8 + 20);
	KT_EXPECT_EQ(f[8], 0x22);
	n = relay_recv(relay_end[1], f, sizeof(f));
	KT_EXPECT_EQ(n, RELAY_FRAME_HDR_LEN + 8 + 8);
	KT_EXPECT_EQ(f[8], 0x02);
	KT_EXPECT_EQ(be16dec(f + 24 + 2), 42);
	KT_EXPECT_EQ(relay_recv(relay_end[1], f, sizeof(f)), 0u);
	gr.close();
}

namespace {

// One write to the group's relay socket: outer header, prefix (kind 0),
// then a type-10 message with `len` body bytes; `cut` bytes short.
int relay_socket_write(struct socket *so, uint16_t subtype, uint32_t len, uint32_t cut = 0)
{
	static uint8_t w[PFE_IPC_FRAME_HDR_LEN + PFE_IPC_RELAY_PREFIX_LEN + PFE_IPC_HDR_LEN + 64];
	bzero(w, sizeof(w));
	uint8_t *msg = w + PFE_IPC_FRAME_HDR_LEN + PFE_IPC_RELAY_PREFIX_LEN;
	be16enc(msg, IPC_MSG_TYPE_PEER_CTL);
	be16enc(msg + 2, subtype);
	be16enc(msg + 4, (uint16_t)len);
	uint32_t n = PFE_IPC_FRAME_HDR_LEN + PFE_IPC_RELAY_PREFIX_LEN + PFE_IPC_HDR_LEN + len - cut;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return ENOBUFS;
	m->m_len = 0;
	m_append(m, (int)n, w);
	return sosend(so, nullptr, nullptr, m, nullptr, 0, curthread);
}

} // namespace

// The group's relay socket: its own family, send space only, one control
// block; a write is split per connection like the group peer's own.
RELAY_KTEST(TheRelaySocketSplitsWritesPerConnection)
{
	relay_on on;
	group gr;
	gr.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(formed(gr, 23, 2, 1));
	static uint8_t f[4096];
	for (int k = 0; k < 2; k++)
		while (relay_recv(relay_end[k], f, sizeof(f)) != 0)
			;
	struct socket *so = gr.peer->pfe_prg_relayg->prg_relay_socket;
	KT_ASSERT_TRUE(so != nullptr);
	auto *pcb = static_cast<struct peer_relay_pcb *>(so->so_pcb);
	KT_EXPECT_EQ(pcb->prp_family, AF_PEER_RELAY);
	KT_EXPECT_EQ(pcb->prp_protocol, 1);
	KT_EXPECT_TRUE(pcb->prp_relayg == gr.peer->pfe_prg_relayg);
	KT_EXPECT_EQ(so->so_snd.sb_hiwat, peer_relay_sendspace);
	KT_EXPECT_EQ(so->so_rcv.sb_hiwat, 0u);
	KT_EXPECT_EQ(peer_relay_socket_attach(so, 1, nullptr), EISCONN);
	KT_EXPECT_EQ(so->so_proto->pr_usrreqs->pru_bind(so, nullptr, nullptr), EOPNOTSUPP);
	uint32_t coalesced = gr.peer->pfe_cnt.relay_coalesced, none = gr.peer->pfe_cnt.relay_no_member;
	KT_ASSERT_EQ(relay_socket_write(so, 50, 16), 0);
	KT_ASSERT_EQ(relay_socket_write(so, 51, 4), 0);
	KT_EXPECT_EQ(gr.peer->pfe_cnt.relay_coalesced, coalesced + 2);
	// An outer header alone is an empty write; a header cut short is refused.
	KT_EXPECT_EQ(relay_socket_write(so, 52, 0, PFE_IPC_RELAY_PREFIX_LEN + PFE_IPC_HDR_LEN), 0);
	KT_EXPECT_EQ(gr.peer->pfe_cnt.relay_no_member, none + 1);
	KT_EXPECT_EQ(relay_socket_write(so, 53, 0, 4), EINVAL);
	KT_EXPECT_EQ(peer_flush(gr.peer), 0);
	for (int k = 0; k < 2; k++) {
		uint32_t n = relay_recv(relay_end[k], f, sizeof(f));
		KT_EXPECT_EQ(n, RELAY_FRAME_HDR_LEN + 8 + 16 + 8 + 4);
		KT_EXPECT_EQ(be16dec(f + 24 + 2), 50);
		KT_EXPECT_EQ(be16dec(f + 24 + 8 + 16 + 2), 51);
		KT_EXPECT_EQ(relay_recv(relay_end[k], f, sizeof(f)), 0u);
	}
	gr.close();
}

// The listener's sizes and relay hooks with relaying on: member slots for
// each engine's forwarding engine and four cards, a record refused a
// socket unless it is a group.
RELAY_KTEST(ListenerSizesAndRelayHooks)
{
	relay_on on;
	pfe_listener_init();
	uint32_t f = qzv_router_max_fpc_slots > 0 ? (uint32_t)qzv_router_max_fpc_slots : 8;
	uint32_t want = f * max_listeners_per_fpc + 4 * f * max_listeners_per_pic;
	KT_EXPECT_EQ(max_relayg_member_listeners, want < RELAYG_MEMBER_BITS ? want : RELAYG_MEMBER_BITS);
	KT_EXPECT_EQ(max_listeners, max_relayg_member_listeners + max_peer_listeners + max_local_relayg_member_listeners);
	if (qzv_multichassis == 0)
		KT_EXPECT_EQ(max_local_relayg_member_listeners, 0u);
	struct pfe_peer_info info = {};
	info.type = FPC_TYPE;
	struct pfe_peer_t *g = nullptr;
	KT_EXPECT_EQ(pfe_peer_need_alloc(&info, &g), 1);
	group gr;
	KT_ASSERT_TRUE(gr.make(24, 0x10018, false));
	KT_EXPECT_EQ(pfe_peer_attach_new_socket(gr.peer, nullptr, 0x10019, 0), EINVAL);
	struct pfe_peer_t plain = {};
	KT_EXPECT_EQ(pfe_peer_attach_new_socket(&plain, gr.so[0], 0x10019, 0), EINVAL);
	gr.close();
}

// A message for one member goes through its group, framed for that member
// alone, and the group's flush timer writes it; members of other
// connections get nothing.
RELAY_KTEST(AMembersMessageGoesThroughItsGroupToItAlone)
{
	relay_on on;
	group gr;
	gr.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(formed(gr, 26, 2, 1));
	relay_msg more = member_attach(5, FPC_TYPE, 3);
	KT_ASSERT_EQ(gr.from(1, more), 0);      // connection 1: member indexes 1 and 5
	static uint8_t f[4096];
	for (int k = 0; k < 2; k++)
		while (relay_recv(relay_end[k], f, sizeof(f)) != 0)
			;
	struct pfe_peer_t *m = peer_relayg_get_member(gr.peer, gr.so[1], 1);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_TRUE(if_pfe_state_active(m));
	void *body = peer_build_ipc(m, IPC_MSG_TYPE_PEER_CTL, 43, 8);
	KT_ASSERT_TRUE(body != nullptr);
	memset(body, 0x5a, 8);
	KT_ASSERT_EQ(peer_send(m, body), 0);
	KT_EXPECT_EQ(relay_recv(relay_end[1], f, sizeof(f)), 0u);   // held for the timer
	mtx_unlock(&Giant);
	pause("rlyf", hz / 20 + 1);
	mtx_lock(&Giant);
	uint32_t n = relay_recv(relay_end[1], f, sizeof(f));
	KT_ASSERT_EQ(n, RELAY_FRAME_HDR_LEN + 8 + 8);
	KT_EXPECT_EQ(f[8], 0x02);   // member index 1 only
	KT_EXPECT_EQ(be16dec(f + 24 + 2), 43);
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), 0u);
	gr.close();
}

RELAY_KTEST(LargeMessagesTravelAlone)
{
	relay_on on;
	group gr;
	gr.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(formed(gr, 24, 1, 1));
	static uint8_t f[4096];
	while (relay_recv(relay_end[0], f, sizeof(f)) != 0)
		;
	// 588 + 24 + 1436 fills a cluster: kept pending; one more byte is not.
	KT_ASSERT_EQ(group_send(gr, 1436 - 8, 50), 0);
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), 0u);
	KT_ASSERT_EQ(group_send(gr, 1440 - 8, 51), 0);   // bodies are padded to 4
	// The pending frame went first, then the big one at once.
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), RELAY_FRAME_HDR_LEN + 1436);
	KT_EXPECT_EQ(be16dec(f + 24 + 2), 50);
	uint32_t n = relay_recv(relay_end[0], f, sizeof(f));
	KT_EXPECT_EQ(n, RELAY_FRAME_HDR_LEN + 1440);
	KT_EXPECT_EQ(be16dec(f + 24 + 2), 51);
	KT_EXPECT_EQ(be16dec(f + 4), n - 8);
	KT_EXPECT_EQ(be16dec(f + 20), n - RELAY_FRAME_HDR_LEN);
	gr.close();
}

RELAY_KTEST(RelayInstancesAreToldToFormAndToRestart)
{
	relay_on on;
	group gr;
	gr.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(gr.make(25, 0x10019));
	KT_ASSERT_EQ(gr.add_conn(0x20019), 0);
	static uint8_t f[4096];
	peer_relayg_pending_timeout(gr.peer);
	for (int k = 0; k < 2; k++) {
		KT_EXPECT_EQ(relay_recv(relay_end[k], f, sizeof(f)), PFE_IPC_HDR_LEN);
		KT_EXPECT_EQ(be16dec(f), IPC_MSG_TYPE_RELAY);
		KT_EXPECT_EQ(be16dec(f + 2), RELAY_MSG_GROUP_FORM_DONE);
		KT_EXPECT_EQ(f[6], 1);
	}
	pfe_peer_clear_timeout(gr.peer);
	// A relay that reconnects with a number its group does not know.
	struct pfe_peer_info info;
	bzero(&info, sizeof(info));
	info.type = PFE_PEER_TYPE_PFE_RELAY;
	info.index = 0x20019;
	info.reconnect_seq = pfe_peer_get_cp_seqno(gr.peer) + 99;
	struct pfe_peer_t *g = nullptr;
	KT_EXPECT_EQ(peer_relayg_need_alloc(&info, &g), 0);
	uint32_t n = relay_recv(relay_end[1], f, sizeof(f));
	KT_ASSERT_EQ(n, RELAY_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + 12);
	for (int b = 8; b < 16; b++)
		KT_EXPECT_EQ(f[b], 0x01);
	KT_EXPECT_EQ(be16dec(f + 24), IPC_MSG_TYPE_PEER_CTL);
	KT_EXPECT_EQ(be16dec(f + 26), PFE_MSG_RESYNC_ACK);
	KT_EXPECT_EQ(be32dec(f + 32), PFE_PEER_TYPE_PFE_RELAY);
	KT_EXPECT_EQ(be32dec(f + 36), gr.peer->pfe_index);
	KT_EXPECT_EQ(f[40], 1);
	KT_EXPECT_EQ(relay_recv(relay_end[0], f, sizeof(f)), 0u);
	gr.close();
}

namespace {

// An interface-card type of the test's with a pre-filter of its own that
// answers what the test says, noting what the group looked like.
constexpr uint32_t CARD_TYPE = 20;
int card_answer = 1, card_calls = 0;
uint32_t card_subtype_seen = 0, card_depth_seen = 0;

int card_hook(struct pfe_peer_t *peer, int, struct rts_ifstate_ident *, uint32_t, void *, int)
{
	card_calls++;
	card_subtype_seen = peer_relayg_get_update_subtype(peer);
	card_depth_seen = peer_relayg_get_filter_depth(peer);
	return card_answer;
}

constexpr struct peertype_attr card_attr = {0, 16};
const struct peertype_ops card_ops = {&card_attr, "card", 0, 0, 0, 0, 1, 0, nullptr, nullptr, card_hook, nullptr,
	nullptr, nullptr};
int card_init(struct pfe_peer_t *p)
{
	p->pfe_ops = &card_ops;
	return 0;
}

} // namespace

RELAY_KTEST(CardRelayOffersRecordsToEachMemberType)
{
	relay_on on;
	peertype_register(CARD_TYPE, card_init, &card_attr);
	group gr;
	gr.type = PFE_PEER_TYPE_PIC_RELAY;
	KT_ASSERT_TRUE(gr.make(26, 0x1001a, false));
	KT_ASSERT_EQ(gr.add_conn(0x2001a), 0);
	KT_ASSERT_TRUE(gr.peer->pfe_ops != nullptr && gr.peer->pfe_ops->ifs_hook == pic_relay_ifstate_msg_handler);
	// Connection 0: an engine (no pre-filter) at 0 and a card at 1;
	// connection 1: two cards at 0 and 2.
	relay_msg a = member_attach(0, FPC_TYPE, 1), b = member_attach(1, CARD_TYPE, 1);
	relay_msg c = member_attach(0, CARD_TYPE, 2), d = member_attach(2, CARD_TYPE, 3);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(0, b), 0);
	KT_ASSERT_EQ(gr.from(1, c), 0);
	KT_ASSERT_EQ(gr.from(1, d), 0);
	struct peer_relay_prefix none;
	bzero(&none, sizeof(none));
	uint8_t m[8];
	struct {
		int answer, prefilter;
		int want, calls;
		uint64_t conn0, conn1;   // the filter left for the slot
	} cases[] = {
		{1, 1, 2, 1, 0x1, 0},      // the cards' type handled it for all of them
		{2, 1, 2, 3, 0x3, 0x5},    // each card asks for the slot
		{1, 0, 1, 1, 0, 0},        // plain mode: offered once per type
		{7, 1, 7, 1, 0, 0},        // an error ends it at once
	};
	for (auto &cs : cases) {
		card_answer = cs.answer;
		card_calls = 0;
		int r = pic_relay_ifstate_msg_handler(gr.peer, 1, nullptr, 0, nullptr, cs.prefilter);
		KT_EXPECT_EQ(r, cs.want);
		KT_EXPECT_EQ(card_calls, cs.calls);
		KT_EXPECT_EQ(card_subtype_seen, CARD_TYPE);
		KT_EXPECT_EQ(card_depth_seen, 1u);
		KT_EXPECT_EQ(peer_relayg_get_update_subtype(gr.peer), 0u);
		if (r == 2) {
			KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 1u);
			peer_relayg_conn_member_mask(gr.g(), 0, &none, IPC_MSG_TYPE_PEER_CTL, 1, m);
			KT_EXPECT_EQ(mask64(m), cs.conn0);
			peer_relayg_conn_member_mask(gr.g(), 1, &none, IPC_MSG_TYPE_PEER_CTL, 1, m);
			KT_EXPECT_EQ(mask64(m), cs.conn1);
			peer_relayg_filter_end(gr.peer);
		}
		KT_EXPECT_EQ(peer_relayg_get_filter_depth(gr.peer), 0u);
	}
	// Without a connection that has a socket there is nobody to offer it to.
	for (uint32_t k = 0; k < 2; k++)
		peer_relayg_close_conn_info(gr.g(), &gr.g()->prg_conn_info[k]);
	card_calls = 0;
	KT_EXPECT_EQ(pic_relay_ifstate_msg_handler(gr.peer, 1, nullptr, 0, nullptr, 1), 1);
	KT_EXPECT_EQ(card_calls, 0);
	gr.close();
}

KTEST_BOOT(RelayGroup, CardRelayMaximumIndexFollowsTheSlots, {nullptr, {"net.pfe.ipc_relay=1"}})
{
	// Four cards per FPC slot, and never fewer than the ordinary listener slots.
	KT_EXPECT_GE(pfe_type_max_index(PFE_PEER_TYPE_PIC_RELAY), (uint16_t)(4 * qzv_router_max_fpc_slots));
	KT_EXPECT_GE(pfe_type_max_index(PFE_PEER_TYPE_PFE_RELAY), (uint16_t)127);
	KT_EXPECT_TRUE(peertype_registered(PFE_PEER_TYPE_PFE_RELAY));
	KT_EXPECT_TRUE(peertype_registered(PFE_PEER_TYPE_PIC_RELAY));
	KT_EXPECT_EQ(peertype_pfe_relay_modevent(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(peertype_pic_relay_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

// Each relay type's record carries its own named hooks and attribute
// record; a line-card-chassis system adds the engines of a line-card
// chassis, shared out over the chassis slots when the platform has no
// count of its own.
KTEST_BOOT(RelayGroup, RelayTypesCarryTheirHooksAndCountLineCardChassisEngines, {nullptr, {"net.pfe.ipc_relay=1"}})
{
	mtx_lock(&Giant);
	struct pfe_peer_t *a = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_PFE_RELAY, 30, 0x130, 0, 0, 1, VKS_GLOBAL);
	struct pfe_peer_t *b = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_PIC_RELAY, 31, 0x131, 0, 0, 1, VKS_GLOBAL);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(pfe_relay_peer_init(a), 0);
	KT_EXPECT_EQ(pic_relay_peer_init(b), 0);
	KT_ASSERT_TRUE(a->pfe_ops != nullptr && b->pfe_ops != nullptr);
	KT_EXPECT_TRUE(a->pfe_ops->attributes == &pfe_relay_peer_attrib);
	KT_EXPECT_TRUE(b->pfe_ops->attributes == &pic_relay_peer_attrib);
	KT_EXPECT_TRUE(a->pfe_ops->split_send == pfe_relay_peer_split_send_ok);
	KT_EXPECT_TRUE(b->pfe_ops->split_send == pic_relay_peer_split_send_ok);
	KT_EXPECT_TRUE(a->pfe_ops->close == pfe_relay_peer_close_cleanup);
	KT_EXPECT_TRUE(b->pfe_ops->close == pic_relay_peer_close_cleanup);
	KT_EXPECT_TRUE(a->pfe_ops->resync == pfe_relay_peer_resync_handler);
	KT_EXPECT_TRUE(b->pfe_ops->resync == pic_relay_peer_resync_handler);
	KT_EXPECT_TRUE(a->pfe_ops->ifs_hook == nullptr);
	KT_EXPECT_TRUE(b->pfe_ops->ifs_hook == pic_relay_ifstate_msg_handler);
	pfe_peer_free(a);
	pfe_peer_free(b);

	const int fpc = qzv_router_max_fpc_slots, lcc = qzv_router_max_lcc_slots;
	const uint32_t mc = qzv_kernel_caps[QZV_CAP_MC_CHASSIS];
	uint32_t (*hook)(void) = sys_platform_max_pfe_per_lcc;
	qzv_router_max_fpc_slots = 40;
	qzv_router_max_lcc_slots = 4;
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 1;
	sys_platform_max_pfe_per_lcc = nullptr;
	KT_EXPECT_EQ(peertype_pic_relay_modevent(nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(pfe_type_max_index(PFE_PEER_TYPE_PIC_RELAY), 4 * (40 + 40 / 4));
	KT_EXPECT_EQ(peertype_pfe_relay_modevent(nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(pfe_type_max_index(PFE_PEER_TYPE_PFE_RELAY), 127);   // 50, below the ordinary slots
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 0;
	KT_EXPECT_EQ(peertype_pic_relay_modevent(nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(pfe_type_max_index(PFE_PEER_TYPE_PIC_RELAY), 160);
	qzv_router_max_fpc_slots = fpc;
	qzv_router_max_lcc_slots = lcc;
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = mc;
	sys_platform_max_pfe_per_lcc = hook;
	KT_EXPECT_EQ(peertype_pic_relay_modevent(nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(peertype_pfe_relay_modevent(nullptr, 0, nullptr), 0);
	mtx_unlock(&Giant);
}

namespace {

// Two groups: from, with members at slots 0 and 1 of its first connection,
// and to, where they may move.
struct split_pair {
	group from, to;
	struct pfe_peer_t *ma = nullptr, *mb = nullptr;
	bool make()
	{
		if (!from.make(20, 0x10014) || !to.make(21, 0x20015))
			return false;
		relay_msg a = member_attach(0, FPC_TYPE, 6), b = member_attach(1, FPC_TYPE, 7);
		if (from.from(0, a) != 0 || from.from(0, b) != 0)
			return false;
		ma = peer_relayg_get_member(from.peer, from.so[0], 0);
		mb = peer_relayg_get_member(from.peer, from.so[0], 1);
		return ma != nullptr && mb != nullptr;
	}
};

} // namespace

// Members moved to another group are required by it, and no longer by the
// group they left; the others stay required where they were.
RELAY_KTEST(MovedMembersAckRequirementsGoWithThem)
{
	relay_on on;
	split_pair p;
	KT_ASSERT_TRUE(p.make());
	group &from = p.from, &to = p.to;
	struct pfe_peer_t *ma = p.ma, *mb = p.mb;
	int ba = peer_relayg_member_cp_ack_bit(ma), bb = peer_relayg_member_cp_ack_bit(mb);
	KT_ASSERT_TRUE(ba >= 0 && bb >= 0);
	auto required = [](group &gr, int bit) { return (gr.g()->prg_ack_required[bit / 64] >> (bit % 64)) & 1; };
	KT_ASSERT_EQ(required(from, ba), 1ull);
	KT_ASSERT_EQ(required(from, bb), 1ull);
	struct pfe_peer_t *moving[] = { ma, nullptr };
	rts_relayg_transfer_ack_masks(moving, 2, from.g(), to.g());
	KT_EXPECT_EQ(required(from, ba), 0ull);
	KT_EXPECT_EQ(required(to, ba), 1ull);
	KT_EXPECT_EQ(required(from, bb), 1ull);
	KT_EXPECT_EQ(required(to, bb), 0ull);
	// Moved again, a member the source does not require changes nothing.
	rts_relayg_transfer_ack_masks(moving, 1, from.g(), to.g());
	KT_EXPECT_EQ(required(to, ba), 1ull);
	KT_EXPECT_EQ(required(from, ba), 0ull);
	// Back as it was, so that the members leave with their own group.
	rts_relayg_transfer_ack_masks(moving, 1, to.g(), from.g());
	KT_EXPECT_EQ(required(from, ba), 1ull);
	to.close();
	from.close();
}

namespace {

// Everything the peer's client has still to take, taken.
int drain_client(struct pfe_peer_t *peer)
{
	struct rts_ifstate_client *cl = peer->pfe_ifclient;
	int n = 0;
	for (struct rts_ifstate *r = rts_ifstate_get_next(cl); r != nullptr; r = rts_ifstate_get_next(cl), n++)
		rts_ifstate_dispose(r, cl);
	return n;
}

bool same_ops(struct rts_ifstate *r, uint32_t a, uint32_t b)
{
	for (int row = IFS_OP_ADD; row <= IFS_OP_DEL; row++)
		if ((rts_ifstate_ops_per_client(r, row, a) != 0) != (rts_ifstate_ops_per_client(r, row, b) != 0))
			return false;
	return true;
}

} // namespace

// Members moved to another group: they are its members, it requires their
// acknowledgements, and its peer continues where the source's stands,
// owing what the source owed and nothing it had taken.
RELAY_KTEST(SplitDestinationContinuesWhereTheSourceStands)
{
	relay_on on;
	split_pair p;
	KT_ASSERT_TRUE(p.make());
	group &from = p.from, &to = p.to;
	struct pfe_peer_t *ma = p.ma, *mb = p.mb;
	// New state the source has not taken; the destination is up to date.
	static struct ifd_t dev;
	strlcpy(dev.ifd_name, "ge-0/0/9", sizeof(dev.ifd_name));
	KT_ASSERT_EQ(ifd_attach(&dev), 0);
	ifd_change(&dev, 1);
	drain_client(to.peer);
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient, *cb = to.peer->pfe_ifclient;
	KT_ASSERT_TRUE(ca->rts_ifcl_ifs != nullptr);
	KT_ASSERT_TRUE(cb->rts_ifcl_ifs == nullptr || cb->rts_ifcl_ifs != ca->rts_ifcl_ifs);

	struct pfe_peer_t *moving[] = { ma, nullptr };
	struct prg_conn_info *dest = &to.g()->prg_conn_info[0];
	KT_ASSERT_EQ(peer_relayg_do_split(moving, from.g(), to.g(), 1, dest, 0, nullptr), 0);
	KT_EXPECT_TRUE(peer_relayg_get_member(to.peer, to.so[0], 0) == ma);
	KT_EXPECT_TRUE(peer_relayg_get_member(from.peer, from.so[0], 0) == nullptr);
	KT_EXPECT_TRUE(peer_relayg_get_member(from.peer, from.so[0], 1) == mb);
	KT_EXPECT_TRUE(peer_relayg_from_member(ma) == to.peer);
	int bit = peer_relayg_member_cp_ack_bit(ma);
	KT_EXPECT_EQ((to.g()->prg_ack_required[bit / 64] >> (bit % 64)) & 1, 1ull);
	KT_EXPECT_EQ((from.g()->prg_ack_required[bit / 64] >> (bit % 64)) & 1, 0ull);
	KT_EXPECT_EQ(to.cp()->seq, from.cp()->seq);
	KT_EXPECT_EQ(rts_cm(to.peer->pfe_commit_ifstate)->seq, rts_cm(from.peer->pfe_commit_ifstate)->seq);
	KT_EXPECT_TRUE(from.peer->pfe_commit_ifstate->rts_ifs_next == to.peer->pfe_commit_ifstate);
	KT_EXPECT_TRUE(cb->rts_ifcl_ifs == ca->rts_ifcl_ifs);
	// From the source's place on, the destination owes what it owes.
	int owed = 0;
	for (struct rts_ifstate *r = ca->rts_ifcl_ifs; r != nullptr; r = r->rts_ifs_next) {
		KT_EXPECT_TRUE(same_ops(r, ca->rts_ifcl_num, cb->rts_ifcl_num));
		owed += rts_ifstate_ops_per_client(r, IFS_OP_ADD, ca->rts_ifcl_num) +
		    rts_ifstate_ops_per_client(r, IFS_OP_CHG, ca->rts_ifcl_num);
	}
	KT_EXPECT_TRUE(owed > 0);
	// Both take the same records from here.
	int na = drain_client(from.peer), nb = drain_client(to.peer);
	KT_EXPECT_EQ(na, nb);
	KT_EXPECT_TRUE(na > 0);

	// Refused: nothing to move, a member of another group, a taken slot.
	struct pfe_peer_t *none[] = { nullptr };
	KT_EXPECT_EQ(peer_relayg_do_peer_move(none, from.g(), to.g(), dest, 0), ENOENT);
	KT_EXPECT_EQ(peer_relayg_do_peer_move(moving, from.g(), to.g(), dest, 0), ENOENT);
	struct pfe_peer_t *back[] = { ma, nullptr };
	KT_EXPECT_EQ(peer_relayg_do_peer_move(back, to.g(), from.g(), &from.g()->prg_conn_info[0], 0), 0);
	relay_msg c = member_attach(0, FPC_TYPE, 8);
	KT_ASSERT_EQ(to.from(0, c), 0);
	struct pfe_peer_t *mc = peer_relayg_get_member(to.peer, to.so[0], 0);
	KT_ASSERT_TRUE(mc != nullptr);
	KT_EXPECT_EQ(peer_relayg_do_peer_move(moving, from.g(), to.g(), dest, 0), EEXIST);
	KT_EXPECT_TRUE(peer_relayg_get_member(from.peer, from.so[0], 0) == ma);
	ifd_detach(&dev);
	to.close();
	from.close();
}

namespace {

// A next hop with its own record, as the next-hop layer makes them.
struct dep_nh {
	struct rnh_t nh;
	struct rts_rnh_ifstate rec;
	void make(uint32_t index)
	{
		bzero(this, sizeof(*this));
		nh.rnh_index = index;
		nh.rnh_type = RNH_UNICAST;
		nh.rnh_gen = 3;
		nh.rnh_ifstate = &rec.base;
		rec.base.rts_ifs_ptr = reinterpret_cast<struct rts_ifstate **>(&nh.rnh_ifstate);
		rec.base.rts_ifs_ident.ifs_type = IFS_TYPE_NEXTHOP;
	}
};

} // namespace

// A next hop the source group's peer holds is held by the destination's
// once members split off (a later delete reaches them too); only records
// the download marked as relay-dependent are fixed up.
RELAY_KTEST(SplitCarriesTheSourcesNextHopsToTheDestination)
{
	relay_on on;
	split_pair p;
	KT_ASSERT_TRUE(p.make());
	group &from = p.from, &to = p.to;
	static dep_nh held, unmarked;
	held.make(9001);
	unmarked.make(9002);
	rt_pfe_set_has_nh(from.peer, &held.nh);
	KT_EXPECT_TRUE((held.rec.base.rts_ifs_ident.ifs_flags & IFS_F_RELAYG_DEP) != 0);
	rt_pfe_set_has_nh(from.peer, &unmarked.nh);
	unmarked.rec.base.rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_RELAYG_DEP;
	rts_ifstate_enqueue_at_tail(&held.rec.base);
	rts_ifstate_enqueue_at_tail(&unmarked.rec.base);
	KT_EXPECT_FALSE(rt_pfe_has_nh(to.peer, &held.nh));
	struct pfe_peer_t *moving[] = { p.ma, nullptr };
	KT_ASSERT_EQ(peer_relayg_do_split(moving, from.g(), to.g(), 1, &to.g()->prg_conn_info[0], 0, nullptr), 0);
	KT_EXPECT_TRUE(rt_pfe_has_nh(to.peer, &held.nh));
	KT_EXPECT_TRUE(rt_pfe_has_nh(from.peer, &held.nh));
	KT_EXPECT_FALSE(rt_pfe_has_nh(to.peer, &unmarked.nh));
	rts_ifstate_dequeue(&unmarked.rec.base);
	rts_ifstate_dequeue(&held.rec.base);
	rt_pfe_nh_mask_forget(9001);
	rt_pfe_nh_mask_forget(9002);
	to.close();
	from.close();
}

namespace {

bool member_at(group &gr, int conn, uint32_t idx, struct pfe_peer_t *m)
{
	return gr.g()->prg_conn_info[conn].prg_conn_members[idx] == m;
}

// As if every relay instance had answered the group's forming.
void all_online(group &gr)
{
	for (struct prg_conn_info &c : gr.g()->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			peer_relayg_conn_set_state(gr.peer, &c, PRG_CONN_ONLINE);
}

bool required_bit_of(struct peer_relayg *g, struct pfe_peer_t *m)
{
	int bit = peer_relayg_member_cp_ack_bit(m);
	return bit >= 0 && ((g->prg_ack_required[bit / 64] >> (bit % 64)) & 1) != 0;
}

bool required_bit(group &gr, struct pfe_peer_t *m) { return required_bit_of(gr.g(), m); }

// Two groups with a connection each to relay instance 1, the source with
// a second one to relay instance 3: members a and b on the source's first
// connection, c on the destination's, d on the source's second (member
// indexes as given; engines of indexes first to first + 3).
struct merge_pair {
	group from, to;
	struct pfe_peer_t *ma = nullptr, *mb = nullptr, *mc = nullptr, *md = nullptr;
	bool make(uint32_t index, uint32_t ia, uint32_t ib, uint32_t ic, uint32_t first)
	{
		if (!from.make(index, 0x10000 + index) || !to.make(index + 1, 0x10001 + index) ||
		    from.add_conn(0x30002 + index) != 0)
			return false;
		relay_msg a = member_attach(ia, FPC_TYPE, first), b = member_attach(ib, FPC_TYPE, first + 1);
		relay_msg c = member_attach(ic, FPC_TYPE, first + 2), d = member_attach(0, FPC_TYPE, first + 3);
		int ea = from.from(0, a), eb = from.from(0, b), ec = to.from(0, c), ed = from.from(1, d);
		if (ea != 0 || eb != 0 || ec != 0 || ed != 0) {
			printf("merge_pair: attach %d %d %d %d\n", ea, eb, ec, ed);
			return false;
		}
		ma = peer_relayg_get_member(from.peer, from.so[0], ia);
		mb = peer_relayg_get_member(from.peer, from.so[0], ib);
		mc = peer_relayg_get_member(to.peer, to.so[0], ic);
		md = peer_relayg_get_member(from.peer, from.so[1], 0);
		all_online(from);
		all_online(to);
		return ma != nullptr && mb != nullptr && mc != nullptr && md != nullptr;
	}
};

} // namespace

// A merge moves the source's members to the destination's connection of
// the same relay instance at the same member index, moves a connection
// whose relay instance the destination lacks whole, hands the destination
// the source's acknowledgement requirements, and makes it owe what the
// source owed from where both stood, each record once.
RELAY_KTEST(MergeKeepsMemberIndexesAndEveryOwedRecord)
{
	relay_on on;
	merge_pair p;
	KT_ASSERT_TRUE(p.make(22, 0, 1, 2, 10));
	group &from = p.from, &to = p.to;
	struct pfe_peer_t *ma = p.ma, *mb = p.mb, *mc = p.mc, *md = p.md;
	drain_client(from.peer);
	drain_client(to.peer);
	// Both caught up when the merge starts; then a change both owe.
	static struct ifd_t dev;
	strlcpy(dev.ifd_name, "ge-0/0/8", sizeof(dev.ifd_name));
	KT_ASSERT_EQ(ifd_attach(&dev), 0);
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient, *cb = to.peer->pfe_ifclient;
	struct rts_ifstate *start = ca->rts_ifcl_ifs;
	KT_ASSERT_TRUE(start != nullptr && cb->rts_ifcl_ifs == start);
	uint32_t other = md->prg_conn_idx;
	KT_ASSERT_TRUE(other < RELAYG_MAX_CONNS && from.g()->prg_conn_info[other].prg_conn_id == 0x30018u);

	KT_ASSERT_EQ(rts_relayg_do_merge_common(from.g(), to.g(), start), 0);
	rts_relayg_merge_groups_done_common(from.g(), to.g());
	KT_EXPECT_TRUE(member_at(to, 0, 0, ma));
	KT_EXPECT_TRUE(member_at(to, 0, 1, mb));
	KT_EXPECT_TRUE(member_at(to, 0, 2, mc));
	KT_EXPECT_TRUE(member_at(from, 0, 0, nullptr));
	KT_EXPECT_TRUE(member_at(from, 0, 1, nullptr));
	// The connection to relay instance 3 moved whole into a free one.
	KT_EXPECT_EQ(from.g()->prg_conn_info[other].prg_conn_state, PRG_CONN_FREE);
	KT_EXPECT_TRUE(md->pfe_relay_peer == to.peer);
	KT_ASSERT_TRUE(md->prg_conn_idx < RELAYG_MAX_CONNS);
	struct prg_conn_info *moved = &to.g()->prg_conn_info[md->prg_conn_idx];
	KT_EXPECT_TRUE(moved->prg_conn_relayg == to.g());
	KT_EXPECT_EQ(moved->prg_conn_id, 0x30018u);   // 0x30002 + 22
	KT_EXPECT_TRUE(moved->prg_conn_socket == from.so[1]);
	KT_EXPECT_TRUE(member_at(to, (int)md->prg_conn_idx, 0, md));
	struct pfe_peer_t *all[] = { ma, mb, mc, md };
	for (struct pfe_peer_t *m : all) {
		KT_EXPECT_TRUE(peer_relayg_from_member(m) == to.peer);
		KT_EXPECT_TRUE(required_bit(to, m));
	}
	KT_EXPECT_TRUE((from.g()->prg_flags & PRG_MERGED_AWAY) != 0);
	KT_EXPECT_EQ(to.g()->prg_flags & PRG_MERGE_MASK, 0);
	for (struct rts_ifstate *r = start; r != nullptr; r = r->rts_ifs_next)
		KT_EXPECT_TRUE(same_ops(r, ca->rts_ifcl_num, cb->rts_ifcl_num));
	// The destination takes what the source still had, each record once.
	int na = drain_client(from.peer), nb = drain_client(to.peer);
	KT_EXPECT_TRUE(na > 0);
	KT_EXPECT_EQ(na, nb);
	KT_EXPECT_EQ(drain_client(to.peer), 0);
	ifd_detach(&dev);
	to.close();
	from.close();
}

// A member index taken in both groups on one relay instance would lose a
// member: the merge is refused and nothing moves.
RELAY_KTEST(MergeRefusesAMemberIndexTakenInBoth)
{
	relay_on on;
	merge_pair p;
	KT_ASSERT_TRUE(p.make(24, 0, 3, 3, 1));
	group &from = p.from, &to = p.to;
	struct pfe_peer_t *ma = p.ma, *mb = p.mb, *mc = p.mc, *md = p.md;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rts_relayg_do_merge_common(from.g(), to.g(), nullptr), EEXIST);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "peer_relayg_merge_conn_info: conflict at idx 3") != nullptr);
	KT_EXPECT_TRUE(member_at(from, 0, 0, ma));
	KT_EXPECT_TRUE(member_at(from, 0, 3, mb));
	KT_EXPECT_TRUE(member_at(to, 0, 3, mc));
	KT_EXPECT_TRUE(member_at(from, (int)md->prg_conn_idx, 0, md));
	KT_EXPECT_TRUE(member_at(to, 0, 0, nullptr));
	struct pfe_peer_t *stayed[] = { ma, mb, md };
	for (struct pfe_peer_t *m : stayed)
		KT_EXPECT_TRUE(peer_relayg_from_member(m) == from.peer);
	KT_EXPECT_FALSE(required_bit(to, ma));
	KT_EXPECT_EQ(rts_relayg_do_merge_common(from.g(), from.g(), nullptr), EINVAL);
	to.close();
	from.close();
}

namespace {

// A relay instance that answers the first merge request on its end of a
// source connection (reply: 8 agrees, 9 refuses), on a thread of its own:
// the merging thread sleeps for the answers.
struct merge_answerer {
	struct socket *so = nullptr;
	group *from = nullptr;
	uint16_t reply = RELAY_MSG_MERGE_ACK;
	uint8_t request[sizeof(struct relay_merge_wire)] = {};
	volatile int done = 0;   // 1 answered, 2 no request came
};

void answer_merge(void *arg)
{
	auto *a = static_cast<merge_answerer *>(arg);
	static uint8_t buf[2048];
	for (int i = 0; i < 1200 && a->done == 0; i++) {
		mtx_lock(&Giant);
		uint32_t n = relay_recv(a->so, buf, sizeof(buf));
		if (n >= PFE_IPC_HDR_LEN + sizeof(a->request) && be16dec(buf) == IPC_MSG_TYPE_RELAY &&
		    be16dec(buf + 2) == RELAY_MSG_MERGE_REQ) {
			memcpy(a->request, buf + PFE_IPC_HDR_LEN, sizeof(a->request));
			relay_msg m(IPC_MSG_TYPE_RELAY, a->reply, sizeof(a->request));
			memcpy(m.body(), a->request, sizeof(a->request));
			a->from->from(0, m);
			a->done = 1;
		}
		mtx_unlock(&Giant);
		if (a->done == 0)
			pause("mrgans", hz / 20);
	}
	if (a->done == 0)
		a->done = 2;
	kthread_exit(0);
}

// Two merging groups (merge_pair, relay instance 1 common to both) over
// sockets whose relay ends the test reads; merging on.
struct wire_merge {
	merge_pair p;
	int base = 0;    // relay_end index of the source's first connection
	struct rts_ifstate *mcp = nullptr;
	bool make(uint32_t index, uint32_t first)
	{
		int on = 1;
		if (int e = int_sysctl("net.pfe.relayg_merge_enabled", nullptr, &on); e != 0) {
			printf("wire_merge: merge_enabled %d\n", e);
			return false;
		}
		p.from.paired = p.to.paired = true;
		base = relay_ends;
		if (!p.make(index, 0, 1, 2, first)) {
			printf("wire_merge: groups\n");
			return false;
		}
		drain_client(p.from.peer);
		drain_client(p.to.peer);
		return true;
	}
	struct socket *from_end() { return relay_end[base]; }
	struct socket *to_end() { return relay_end[base + 1]; }
	// Every member acknowledges the merged proposal, the source's last.
	int all_ack()
	{
		struct rts_commit_proposal *cp = rts_cp(mcp);
		struct pfe_peer_t *order[] = { p.mc, p.ma, p.mb, p.md };
		for (struct pfe_peer_t *m : order) {
			relay_msg a = peer_ack(cp->cookie, cp->seq);
			if (int e = pfe_peer_msg_handler(m, a.b); e != 0)
				return e;
		}
		return 0;
	}
	// Runs the destination's merge step with a relay instance answering.
	int step_with_answer(merge_answerer &a, uint16_t reply)
	{
		a.so = from_end();
		a.from = &p.from;
		a.reply = reply;
		struct proc *pp = nullptr;
		if (kthread_create(answer_merge, &a, &pp, 0, 0, "mrgans") != 0)
			return -1;
		int r = peer_relayg_merge_step(p.to.peer);
		for (int i = 0; i < 600 && a.done == 0; i++)
			pause("mrgwait", hz / 20);
		return r;
	}
};

bool only_merged_cp_next(struct pfe_peer_t *peer, struct rts_ifstate *mcp)
{
	return rts_ifstate_get_next(peer->pfe_ifclient) == mcp && peer_relayg_may_deliver(peer, mcp);
}

} // namespace

// A caught-up group merges with another: both stop at one merged proposal,
// the source's last member acknowledgement hands the merge to the
// destination, which asks the common relay instance, takes its agreement,
// confirms it on its own connection and only then takes the members, the
// source's place in the chain and everything it still owed.
RELAY_KTEST(MergeOverTheRelayInstanceAfterEveryMemberAcknowledged)
{
	relay_on on;
	wire_merge w;
	KT_ASSERT_TRUE(w.make(30, 10));
	group &from = w.p.from, &to = w.p.to;
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient, *cb = to.peer->pfe_ifclient;

	struct rts_ifstate *next = nullptr;
	KT_ASSERT_EQ(peer_relayg_try_merge(to.peer, &next), 1);
	struct peer_relayg *pseudo = to.g()->prg_merged_group;
	KT_ASSERT_TRUE(pseudo != nullptr && from.g()->prg_merged_group == pseudo);
	w.mcp = pseudo->prg_merge_cp;
	KT_ASSERT_TRUE(w.mcp != nullptr && next == w.mcp && w.mcp->rts_ifs_prev != nullptr);
	KT_EXPECT_TRUE((rts_cp(w.mcp)->flags & RTS_CP_MERGED) != 0);
	KT_EXPECT_NE(rts_cp(w.mcp)->seq, from.cp()->seq);
	KT_EXPECT_NE(rts_cp(w.mcp)->seq, to.cp()->seq);
	KT_EXPECT_EQ(from.g()->prg_flags & 0x11, 0x11);
	KT_EXPECT_EQ(to.g()->prg_flags & 0x11, 0x11);
	KT_EXPECT_EQ(from.g()->prg_merge_seqno, to.g()->prg_merge_seqno);
	KT_EXPECT_TRUE(from.peer->pfe_commit_proposal_ifstate->rts_ifs_prev == nullptr);
	KT_EXPECT_TRUE(to.peer->pfe_commit_proposal_ifstate->rts_ifs_prev == nullptr);
	// A second merge of either is refused while this one runs.
	KT_EXPECT_EQ(rts_relayg_try_merge_group(from.g(), to.g()), 0);
	// A change after the start: both owe it, neither may send it yet.
	static struct ifd_t dev;
	strlcpy(dev.ifd_name, "ge-0/0/7", sizeof(dev.ifd_name));
	KT_ASSERT_EQ(ifd_attach(&dev), 0);
	KT_EXPECT_TRUE(only_merged_cp_next(from.peer, w.mcp));
	KT_EXPECT_TRUE(only_merged_cp_next(to.peer, w.mcp));
	KT_EXPECT_FALSE(peer_relayg_may_deliver(to.peer, w.mcp->rts_ifs_next));
	rts_ifstate_dispose(w.mcp, ca);
	rts_ifstate_dispose(w.mcp, cb);
	KT_EXPECT_FALSE(peer_relayg_may_deliver(from.peer, rts_ifstate_get_next(ca)));

	// Nothing happens before the source's last member: then the
	// destination is told to continue.
	KT_ASSERT_EQ(w.all_ack(), 0);
	KT_EXPECT_TRUE((pseudo->prg_flags & PRG_MERGE_SRC_ACKED) != 0);
	KT_EXPECT_EQ(peer_relayg_merge_step(from.peer), 0);   // never from the source

	merge_answerer a;
	KT_ASSERT_EQ(w.step_with_answer(a, RELAY_MSG_MERGE_ACK), 2);
	KT_ASSERT_EQ(a.done, 1);
	// The request named both connections of relay instance 1, the
	// source's slot and the merge's number.
	KT_EXPECT_EQ(be32dec(a.request), 0x10000u + 30);
	KT_EXPECT_EQ(be32dec(a.request + 4), 0x10001u + 30);
	KT_EXPECT_EQ(be32dec(a.request + 8), (uint32_t)peer_index(from.peer));
	// The confirmation went on the destination's connection.
	static uint8_t buf[256];
	uint32_t n = relay_recv(w.to_end(), buf, sizeof(buf));
	KT_ASSERT_EQ(n, PFE_IPC_HDR_LEN + 16);
	KT_EXPECT_EQ(be16dec(buf + 2), RELAY_MSG_MERGE_ACK);
	KT_EXPECT_EQ(memcmp(buf + PFE_IPC_HDR_LEN, a.request, 16), 0);

	struct pfe_peer_t *all[] = { w.p.ma, w.p.mb, w.p.mc, w.p.md };
	for (struct pfe_peer_t *m : all) {
		KT_EXPECT_TRUE(peer_relayg_from_member(m) == to.peer);
		KT_EXPECT_TRUE(required_bit(to, m));
	}
	KT_EXPECT_TRUE(member_at(to, 0, 0, w.p.ma));
	KT_EXPECT_TRUE(member_at(to, 0, 1, w.p.mb));
	KT_EXPECT_TRUE((from.g()->prg_flags & PRG_MERGED_AWAY) != 0);
	KT_EXPECT_EQ(to.g()->prg_flags & 0x1f, 0);
	KT_EXPECT_TRUE(to.g()->prg_merged_group == nullptr && from.g()->prg_merged_group == nullptr);
	// The destination's own proposal is back and acknowledged: its commit
	// point stands after it, and it sends again.
	KT_EXPECT_TRUE(to.peer->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr ||
	    callout_active(&to.peer->pfe_commit_timeout));
	KT_EXPECT_EQ(rts_cm(to.peer->pfe_commit_ifstate)->seq, to.cp()->seq);
	KT_EXPECT_TRUE(peer_relayg_may_deliver(to.peer, rts_ifstate_get_next(cb)));
	// The change made meanwhile: owed by the destination as by the source,
	// taken once.
	int na = drain_client(from.peer), nb = drain_client(to.peer);
	KT_EXPECT_TRUE(nb > 0);
	KT_EXPECT_TRUE(na <= nb);
	KT_EXPECT_EQ(drain_client(to.peer), 0);
	ifd_detach(&dev);
	to.close();
	from.close();
}

// A relay instance that refuses aborts the merge: both groups keep their
// members and their own proposals, and nothing moves.
RELAY_KTEST(MergeRefusedByTheRelayInstanceLeavesBothGroups)
{
	relay_on on;
	wire_merge w;
	KT_ASSERT_TRUE(w.make(34, 10));
	group &from = w.p.from, &to = w.p.to;
	KT_ASSERT_EQ(rts_relayg_try_merge_group(to.g(), from.g()), 1);
	w.mcp = to.g()->prg_merged_group->prg_merge_cp;
	KT_ASSERT_EQ(w.all_ack(), 0);
	merge_answerer a;
	KT_ASSERT_EQ(w.step_with_answer(a, RELAY_MSG_MERGE_NACK), 1);
	KT_ASSERT_EQ(a.done, 1);
	KT_EXPECT_TRUE(member_at(from, 0, 0, w.p.ma));
	KT_EXPECT_TRUE(member_at(from, 0, 1, w.p.mb));
	KT_EXPECT_TRUE(member_at(to, 0, 2, w.p.mc));
	KT_EXPECT_TRUE(peer_relayg_from_member(w.p.md) == from.peer);
	KT_EXPECT_EQ(from.g()->prg_flags & 0x11f, 0);
	KT_EXPECT_EQ(to.g()->prg_flags & 0x11f, 0);
	KT_EXPECT_TRUE(from.g()->prg_merged_group == nullptr && to.g()->prg_merged_group == nullptr);
	for (struct prg_conn_info &c : from.g()->prg_conn_info)
		KT_EXPECT_EQ(c.prg_conn_flags & PRG_CONN_MERGE_MASK, 0u);
	// Their own proposals take up the cycle again; nothing was confirmed.
	KT_EXPECT_TRUE(callout_active(&from.peer->pfe_commit_timeout) ||
	    from.peer->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr);
	static uint8_t buf[256];
	KT_EXPECT_EQ(relay_recv(w.to_end(), buf, sizeof(buf)), 0u);
	KT_EXPECT_TRUE(peer_relayg_may_deliver(to.peer, nullptr));
	to.close();
	from.close();
}

// A source connection lost with its request unanswered aborts the merge at
// once; so does a group that goes away in the middle.
RELAY_KTEST(MergeAbortsWhenARequestCanNoLongerBeAnswered)
{
	relay_on on;
	wire_merge w;
	KT_ASSERT_TRUE(w.make(38, 10));
	group &from = w.p.from, &to = w.p.to;
	KT_ASSERT_EQ(rts_relayg_try_merge_group(to.g(), from.g()), 1);
	struct peer_relayg *pseudo = to.g()->prg_merged_group;
	struct prg_conn_info *fc = &from.g()->prg_conn_info[0];
	fc->prg_conn_flags |= PRG_CONN_MERGE_REQ_SENT;
	pseudo->prg_merge_ack_count = 1;
	rts_relayg_conn_merge_cleanup(from.g(), fc);
	KT_EXPECT_TRUE(rts_relayg_merge_aborted(pseudo));
	KT_EXPECT_EQ(pseudo->prg_merge_ack_count, 0u);
	KT_EXPECT_EQ(fc->prg_conn_flags & PRG_CONN_MERGE_MASK, 0u);
	// The next update pass of either group gives the merge up.
	KT_EXPECT_EQ(peer_relayg_merge_step(from.peer), 1);
	KT_EXPECT_EQ(from.g()->prg_flags & 0x1f, 0);
	KT_EXPECT_EQ(to.g()->prg_flags & 0x1f, 0);
	KT_EXPECT_TRUE(peer_relayg_from_member(w.p.ma) == from.peer);

	// Merging again, then the source closes: the destination carries on.
	drain_client(from.peer);
	drain_client(to.peer);
	KT_ASSERT_EQ(rts_relayg_try_merge_group(to.g(), from.g()), 1);
	from.close();
	KT_EXPECT_EQ(peer_relayg_merge_step(to.peer), 1);
	KT_EXPECT_EQ(to.g()->prg_flags & 0x1f, 0);
	KT_EXPECT_TRUE(peer_relayg_from_member(w.p.mc) == to.peer);
	to.close();
}

// Registering a group while more groups exist than the threshold allows
// raises the routing-socket veto; one that cannot be raised (a single
// group) or does not end terminates the group with "excess ifclients".
RELAY_KTEST(RegistrationBeyondTheThresholdWaitsOnTheVeto)
{
	relay_on on;
	int was_merge = relayg_merge_enabled, was_threshold = relayg_rts_veto_threshold;
	relayg_merge_enabled = 1;
	relayg_rts_veto_threshold = 0;
	group one;
	KT_ASSERT_TRUE(one.make(12, 0x1000c, false));
	static struct pfe_rcv_info table;
	static uint8_t wire[PFE_RCV_INFO_LEN];
	pfet::modes_all(wire);
	pfe_peer_info_rcv_decode(wire, &table);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_NE(peer_relayg_ifstate_client_setup(one.peer, &table, 0, 1), 0);
	KT_EXPECT_TRUE(one.peer->pfe_ifclient == nullptr);
	KT_EXPECT_EQ(one.peer->pfe_close_reason, PFE_CLOSE_EXCESS_IFCLIENTS);
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "RELAYG VETO: too many relay groups") != nullptr);
	KT_EXPECT_EQ(relayg_rts_veto, 0);   // one group: never raised

	// Two groups, one allowed: the veto holds for its 5 seconds, then the
	// registering group goes; its end lifts the veto.
	relayg_rts_veto_threshold = 1;
	group two;
	KT_ASSERT_TRUE(two.make(13, 0x1000d, false));
	int t0 = ticks;
	KT_EXPECT_NE(peer_relayg_ifstate_client_setup(two.peer, &table, 0, 1), 0);
	KT_EXPECT_TRUE(ticks - t0 >= 4 * hz);
	KT_EXPECT_EQ(two.peer->pfe_close_reason, PFE_CLOSE_EXCESS_IFCLIENTS);
	KT_EXPECT_EQ(relayg_rts_veto, 1);
	two.close();
	KT_EXPECT_EQ(relayg_rts_veto, 0);
	relayg_merge_enabled = was_merge;
	relayg_rts_veto_threshold = was_threshold;
	one.close();
}

namespace {

// A member move request on connection k of the source (big-endian).
relay_msg move_req(uint32_t from_id, uint32_t to_id, uint32_t n, const uint32_t *idx)
{
	relay_msg m(IPC_MSG_TYPE_RELAY, RELAY_MSG_MOVE_REQ, sizeof(struct relay_member_move_wire) + 4 * (n > 64 ? 64 : n));
	uint8_t *b = m.body();
	be32enc(b, from_id);
	be32enc(b + 4, to_id);
	b[8] = (uint8_t)n;
	for (uint32_t i = 0; i < n && i < 64; i++)
		be32enc(b + 12 + 4 * i, idx[i]);
	return m;
}

// A source group on relay instance 1 with members at indexes 0 and 1, and
// its split destination: a group of its own on the same instance, no
// members yet, caught up.
struct move_pair {
	group from, to;
	struct pfe_peer_t *ma = nullptr, *mb = nullptr;
	int base = 0;
	bool make(uint32_t index, uint32_t first)
	{
		from.paired = to.paired = true;
		relay_ends = 0;
		base = relay_ends;
		if (!from.make(index, 0x10000 + index) || !to.make(index + 1, 0x10001 + index))
			return false;
		relay_msg a = member_attach(0, FPC_TYPE, first), b = member_attach(1, FPC_TYPE, first + 1);
		if (from.from(0, a) != 0 || from.from(0, b) != 0)
			return false;
		ma = peer_relayg_get_member(from.peer, from.so[0], 0);
		mb = peer_relayg_get_member(from.peer, from.so[0], 1);
		all_online(from);
		all_online(to);
		static uint8_t f[4096];
		for (int k = base; k < base + 2; k++)
			while (relay_recv(relay_end[k], f, sizeof(f)) != 0)
				;
		drain_client(to.peer);
		return ma != nullptr && mb != nullptr;
	}
	uint32_t from_id() { return from.g()->prg_conn_info[0].prg_conn_id; }
	uint32_t to_id() { return to.g()->prg_conn_info[0].prg_conn_id; }
	// The answer the relay instance got on the source's connection: its
	// subtype, or 0 for none; its body in body.
	uint16_t answer(uint8_t *body, uint32_t size)
	{
		static uint8_t f[512];
		uint32_t n = relay_recv(relay_end[base], f, sizeof(f));
		if (n < PFE_IPC_HDR_LEN || be16dec(f) != IPC_MSG_TYPE_RELAY)
			return 0;
		memcpy(body, f + PFE_IPC_HDR_LEN, n - PFE_IPC_HDR_LEN < size ? n - PFE_IPC_HDR_LEN : size);
		return be16dec(f + 2);
	}
};

} // namespace

// The relay instance moves a member to its split destination: it is
// answered "ack" with the list, the member belongs to the destination,
// which owes what the source owed and resumes once its connection resyncs.
RELAY_KTEST(MemberMoveRequestSplitsAndIsAcknowledged)
{
	relay_on on;
	move_pair p;
	KT_ASSERT_TRUE(p.make(40, 10));
	group &from = p.from, &to = p.to;
	static struct ifd_t dev;
	strlcpy(dev.ifd_name, "ge-0/0/6", sizeof(dev.ifd_name));
	KT_ASSERT_EQ(ifd_attach(&dev), 0);
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient;
	struct rts_ifstate *owed_from = ca->rts_ifcl_ifs;
	uint32_t idx[] = { 0 };
	relay_msg req = move_req(p.from_id(), p.to_id(), 1, idx);
	KT_ASSERT_EQ(from.from(0, req), 0);
	uint8_t body[64] = {};
	KT_ASSERT_EQ(p.answer(body, sizeof(body)), RELAY_MSG_MOVE_ACK);
	KT_EXPECT_EQ(be32dec(body), p.from_id());
	KT_EXPECT_EQ(be32dec(body + 4), p.to_id());
	KT_EXPECT_EQ(body[8], 1);
	KT_EXPECT_EQ(be32dec(body + 12), 0u);
	KT_EXPECT_TRUE(peer_relayg_from_member(p.ma) == to.peer);
	KT_EXPECT_TRUE(member_at(to, 0, 0, p.ma));
	KT_EXPECT_TRUE(member_at(from, 0, 0, nullptr));
	KT_EXPECT_TRUE(member_at(from, 0, 1, p.mb));
	KT_EXPECT_TRUE(required_bit(to, p.ma));
	KT_EXPECT_FALSE(required_bit(from, p.ma));
	KT_EXPECT_EQ(from.g()->prg_flags & (PRG_UPDATES_SUSPENDED | PRG_SPLITTING), 0);
	KT_EXPECT_EQ(to.g()->prg_flags & (PRG_SPLITTING | PRG_SPLIT_RESYNC), PRG_SPLIT_RESYNC);
	// The destination owes from where the source stood.
	struct rts_ifstate_client *cb = to.peer->pfe_ifclient;
	KT_ASSERT_TRUE(cb != nullptr);
	for (struct rts_ifstate *r = owed_from; r != nullptr; r = r->rts_ifs_next)
		if (r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT_PROPOSAL && r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT)
			KT_EXPECT_TRUE(same_ops(r, ca->rts_ifcl_num, cb->rts_ifcl_num));
	// Both proposals take up their cycle again.
	KT_EXPECT_TRUE(from.peer->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr ||
	    callout_active(&from.peer->pfe_commit_timeout));
	// The destination's resync ends the split.
	relay_msg rs = resync_request();
	KT_ASSERT_EQ(to.from(0, rs), 0);
	KT_EXPECT_EQ(to.g()->prg_flags & (PRG_SPLIT_RESYNC | PRG_UPDATES_SUSPENDED), 0);
	KT_EXPECT_EQ(to.peer->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(p.ma->pfe_mgmt_state, PFE_MGMT_ONLINE);
	ifd_detach(&dev);
	to.close();
	from.close();
}

// Refused moves are answered "nack": the source keeps all its members and
// its split destination is closed with "relay split error"; a request that
// names no group or another connection than its own goes unanswered.
RELAY_KTEST(MemberMoveRequestsRefused)
{
	relay_on on;
	struct bad {
		uint32_t n;
		uint32_t idx[64];   // a request carries at most 64
		bool answered;
	} cases[] = {
		{ 65, { 0 }, true },        // more than a connection holds
		{ 1, { 5 }, true },         // no such member
		{ 2, { 1, 200 }, true },    // an index out of range after a good one
		{ 0, { 0 }, true },         // nothing to move
	};
	uint32_t index = 42;
	for (const bad &c : cases) {
		move_pair p;
		bool made = p.make(index, 10);
		if (!made)
			printf("case n=%u: no groups\n", c.n);
		KT_ASSERT_TRUE(made);
		relay_msg req = move_req(p.from_id(), p.to_id(), c.n, c.idx);
		KT_ASSERT_EQ(p.from.from(0, req), 0);
		uint8_t body[512] = {};
		KT_EXPECT_EQ(p.answer(body, sizeof(body)), RELAY_MSG_MOVE_NACK);
		KT_EXPECT_TRUE(member_at(p.from, 0, 0, p.ma));
		KT_EXPECT_TRUE(member_at(p.from, 0, 1, p.mb));
		KT_EXPECT_TRUE(required_bit(p.from, p.ma));
		KT_EXPECT_EQ(p.from.g()->prg_flags & 0xd0, 0);
		KT_EXPECT_EQ(p.to.peer->pfe_close_reason, PFE_CLOSE_RELAY_SPLIT);
		KT_EXPECT_FALSE(peer_relayg_has_socket(p.to.peer));
		p.to.close();
		p.from.close();
		index += 2;
	}
	// Unknown destination, and a source id that is not the connection's.
	move_pair p;
	KT_ASSERT_TRUE(p.make(index, 12));
	uint32_t one[] = { 0 };
	relay_msg nowhere = move_req(p.from_id(), 0x10077, 1, one), elsewhere = move_req(0x10066, p.to_id(), 1, one);
	KT_ASSERT_EQ(p.from.from(0, nowhere), 0);
	KT_ASSERT_EQ(p.from.from(0, elsewhere), 0);
	uint8_t body[64];
	KT_EXPECT_EQ(p.answer(body, sizeof(body)), 0);
	KT_EXPECT_TRUE(member_at(p.from, 0, 0, p.ma));
	KT_EXPECT_TRUE(peer_relayg_has_socket(p.to.peer));
	// A destination that serves members is not a split destination.
	relay_msg c = member_attach(3, FPC_TYPE, 14);
	KT_ASSERT_EQ(p.to.from(0, c), 0);
	relay_msg busy = move_req(p.from_id(), p.to_id(), 1, one);
	KT_ASSERT_EQ(p.from.from(0, busy), 0);
	KT_EXPECT_EQ(p.answer(body, sizeof(body)), RELAY_MSG_MOVE_NACK);
	KT_EXPECT_TRUE(member_at(p.from, 0, 0, p.ma));
	KT_EXPECT_TRUE(peer_relayg_has_socket(p.to.peer));
	p.to.close();
	p.from.close();
}

namespace {

relay_msg rinst_move_req(uint32_t id)
{
	relay_msg m(IPC_MSG_TYPE_RELAY, RELAY_MSG_RINST_MOVE_REQ, 4);
	be32enc(m.body(), id);
	return m;
}

// A group peer asked to close, gone from its listener slot.
bool close_and_wait(struct pfe_peer_t *p, struct pfe_peer_t **slot)
{
	p->pfe_close_reason = PFE_CLOSE_GENERIC;
	pfe_peer_mark_close(p);
	for (int i = 0; i < 400 && *slot == p; i++)
		pause("rmvcls", hz / 20);
	return *slot != p;
}

} // namespace

// A relay instance takes one connection of a group into a group of its
// own: the connection record (socket, id, members) is the new group's,
// which requires those members' acknowledgements and continues where the
// old group stands; the old group keeps its other connection. The only
// online connection of a group stays where it is.
RELAY_KTEST(RelayInstanceMovesAWholeConnectionIntoAGroupOfItsOwn)
{
	relay_on on;
	group from;
	from.paired = true;
	relay_ends = 0;
	KT_ASSERT_TRUE(from.make(5, 0x10050));
	KT_ASSERT_EQ(from.add_conn(0x20050), 0);
	relay_msg a = member_attach(0, FPC_TYPE, 2), b = member_attach(1, FPC_TYPE, 3), c = member_attach(4, FPC_TYPE, 9);
	KT_ASSERT_EQ(from.from(0, a), 0);
	KT_ASSERT_EQ(from.from(0, b), 0);
	KT_ASSERT_EQ(from.from(1, c), 0);
	struct pfe_peer_t *ma = peer_relayg_get_member(from.peer, from.so[0], 0);
	struct pfe_peer_t *mc = peer_relayg_get_member(from.peer, from.so[1], 4);
	KT_ASSERT_TRUE(ma != nullptr && mc != nullptr);
	all_online(from);
	pfe_peer_update_mgmt_state(from.peer, PFE_MGMT_ONLINE);
	peer_relayg_set_mgmt_state(from.peer);
	static struct ifd_t dev;
	strlcpy(dev.ifd_name, "ge-0/0/7", sizeof(dev.ifd_name));
	KT_ASSERT_EQ(ifd_attach(&dev), 0);
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient;
	struct rts_ifstate *owed_from = ca->rts_ifcl_ifs;
	KT_ASSERT_TRUE(owed_from != nullptr);

	// The id must be the connection's own.
	relay_msg wrong = rinst_move_req(0x10050);
	KT_ASSERT_EQ(from.from(1, wrong), 0);
	KT_EXPECT_TRUE(peer_relayg_from_member(mc) == from.peer);

	relay_msg req = rinst_move_req(0x20050);
	KT_ASSERT_EQ(from.from(1, req), 0);
	struct prg_conn_info *nconn = nullptr;
	struct pfe_peer_t *np = peer_relayg_find_peer(from.type, 0x20050, VKS_GLOBAL, &nconn);
	KT_ASSERT_TRUE(np != nullptr && np != from.peer && nconn != nullptr);
	struct peer_relayg *ng = np->pfe_prg_relayg;
	KT_EXPECT_TRUE(nconn == &ng->prg_conn_info[0]);
	KT_EXPECT_TRUE(nconn->prg_conn_socket == from.so[1]);
	KT_EXPECT_TRUE(nconn->prg_conn_relayg == ng);
	KT_EXPECT_EQ(nconn->prg_conn_state, PRG_CONN_ONLINE);
	KT_EXPECT_TRUE(nconn->prg_conn_members[4] == mc);
	KT_EXPECT_TRUE(peer_relayg_from_member(mc) == np);
	KT_EXPECT_EQ(mc->prg_conn_idx, 0u);
	KT_EXPECT_TRUE(required_bit(from, ma));
	KT_EXPECT_FALSE(required_bit(from, mc));
	KT_EXPECT_TRUE(peer_relayg_from_member(ma) == from.peer);
	KT_EXPECT_EQ(from.g()->prg_conn_info[1].prg_conn_state, PRG_CONN_FREE);
	KT_EXPECT_TRUE(from.g()->prg_conn_info[1].prg_conn_socket == nullptr);
	KT_EXPECT_TRUE(peer_relayg_get_conn_info(from.peer, from.so[1]) == nullptr);
	KT_EXPECT_EQ(from.g()->prg_flags & 0xd0, 0);
	KT_EXPECT_EQ(ng->prg_flags & 0xd0, 0);
	int bit = peer_relayg_member_cp_ack_bit(mc);
	KT_EXPECT_EQ((ng->prg_ack_required[bit / 64] >> (bit % 64)) & 1, 1ull);
	KT_EXPECT_EQ(np->pfe_mgmt_state, PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(rts_cp(np->pfe_commit_proposal_ifstate)->seq & 0xffff0000u, from.cp()->seq & 0xffff0000u);
	// The new group owes what the old one owed when the move came.
	struct rts_ifstate_client *cb = np->pfe_ifclient;
	KT_ASSERT_TRUE(cb != nullptr);
	int owed = 0;
	for (struct rts_ifstate *r = owed_from; r != nullptr; r = r->rts_ifs_next)
		if (r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT_PROPOSAL && r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT) {
			KT_EXPECT_TRUE(same_ops(r, ca->rts_ifcl_num, cb->rts_ifcl_num));
			owed += rts_ifstate_ops_per_client(r, IFS_OP_ADD, cb->rts_ifcl_num) +
			    rts_ifstate_ops_per_client(r, IFS_OP_CHG, cb->rts_ifcl_num);
		}
	KT_EXPECT_TRUE(owed > 0);

	// Now alone on its group, the moved connection stays.
	relay_msg again = rinst_move_req(0x20050);
	np->pfe_input_so = from.so[1];
	KT_ASSERT_EQ(pfe_peer_msg_handler(np, again.b), 0);
	KT_EXPECT_TRUE(peer_relayg_find_peer(from.type, 0x20050, VKS_GLOBAL, &nconn) == np);
	KT_EXPECT_TRUE(peer_relayg_from_member(mc) == np);

	ifd_detach(&dev);
	KT_EXPECT_TRUE(close_and_wait(np, np->pfe_listener));
	from.close();
}

namespace {

// This kernel as the backup routing engine of VKS 0, for as long as it
// lives.
struct as_backup {
	uint32_t caps[2] = { qzv_kernel_caps[QZV_CAP_ISREP0], qzv_kernel_caps[QZV_CAP_FE_MASTER0] };
	uint8_t master = rts_re_roles.master;
	as_backup()
	{
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		qzv_kernel_caps[QZV_CAP_FE_MASTER0] = 0;
		rts_re_roles.master = 0;
	}
	~as_backup()
	{
		qzv_kernel_caps[QZV_CAP_ISREP0] = caps[0];
		qzv_kernel_caps[QZV_CAP_FE_MASTER0] = caps[1];
		rts_re_roles.master = master;
	}
};

// A master's report of a relay group: one connection and its members.
struct group_report {
	relay_member_info_rec mem[4] = {};
	relay_conn_info_rec conn = {};
	rts_commit_relay_conn_tlv_rec rel = {};
	pfe_peer_rcv_info_rec rcv = {};
	rts_pseudo_peer_info info = {};
	void make(uint32_t conn_id, std::initializer_list<relay_member_info_rec> members, uint32_t flags, uint32_t seq)
	{
		uint32_t n = 0;
		for (const relay_member_info_rec &m : members)
			mem[n++] = m;
		conn.conn_id = conn_id;
		conn.members.ptr.set(mem);
		conn.members.count = n;
		rel.conns.ptr.set(&conn);
		rel.conns.count = 1;
		rel.flags = flags;
		rcv.ifs_interests = ~0ull;
		info.peer_class = PFE_PEER_CLASS_PFE;
		info.rcv_info = &rcv;
		info.seq = seq;
		info.af = 2;
		info.relay = &rel;
		info.vksid = VKS_GLOBAL;
	}
	int attach(uint32_t index) { return rts_pseudo_pfe_peer_attach(PFE_PEER_TYPE_PFE_RELAY, index, 0x100 + index, 0, &info); }
};

void close_pseudo(uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_lookup_vks(VKS_GLOBAL, PFE_PEER_TYPE_PFE_RELAY, index);
	if (p != nullptr && p->pfe_mgmt_state != PFE_MGMT_CLOSED) {
		p->pfe_close_reason = PFE_CLOSE_GENERIC;
		pfe_peer_close(p);
	}
}

} // namespace

// The backup routing engine mirrors a relay group from the master's first
// report of it: its connection (down until it takes over) and members. The
// report of a split's destination replays the split: the named member
// moves to the new group, which takes the master's proposal number and
// stands where the source stands; a split naming a member the backup does
// not know is refused.
RELAY_KTEST(BackupMirrorsAGroupAndReplaysItsSplit)
{
	relay_on on;
	as_backup backup;
	static group_report first, split, bad;
	first.make(0x10001, {{FPC_TYPE, 2, 0x12, 0}, {FPC_TYPE, 3, 0x13, 1}}, 0, 0x10005);
	KT_ASSERT_EQ(first.attach(6), 0);
	struct pfe_peer_t *gp = pfe_peer_lookup_vks(VKS_GLOBAL, PFE_PEER_TYPE_PFE_RELAY, 6);
	KT_ASSERT_TRUE(gp != nullptr && gp->pfe_prg_relayg != nullptr);
	struct peer_relayg *from = gp->pfe_prg_relayg;
	KT_EXPECT_EQ(from->prg_conn_info[0].prg_conn_id, 0x10001u);
	KT_EXPECT_EQ(from->prg_conn_info[0].prg_conn_state, PRG_CONN_DOWN);
	struct pfe_peer_t *ma = pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 2), *mb = pfe_peer_lookup_vks(VKS_GLOBAL, FPC_TYPE, 3);
	KT_ASSERT_TRUE(ma != nullptr && mb != nullptr);
	KT_EXPECT_TRUE(from->prg_conn_info[0].prg_conn_members[0] == ma);
	KT_EXPECT_TRUE(from->prg_conn_info[0].prg_conn_members[1] == mb);
	KT_EXPECT_TRUE(peer_relayg_from_member(mb) == gp);
	KT_ASSERT_TRUE(gp->pfe_ifclient != nullptr && gp->pfe_commit_proposal_ifstate != nullptr);

	split.make(0x10002, {{FPC_TYPE, 3, 0x13, 1}}, 4, 0x10009);
	KT_ASSERT_EQ(split.attach(7), 0);
	struct pfe_peer_t *tp = pfe_peer_lookup_vks(VKS_GLOBAL, PFE_PEER_TYPE_PFE_RELAY, 7);
	KT_ASSERT_TRUE(tp != nullptr && tp->pfe_prg_relayg != nullptr);
	struct peer_relayg *to = tp->pfe_prg_relayg;
	KT_EXPECT_TRUE(peer_relayg_from_member(mb) == tp);
	KT_EXPECT_TRUE(to->prg_conn_info[0].prg_conn_members[1] == mb);
	KT_EXPECT_EQ(to->prg_conn_info[0].prg_conn_id, 0x10002u);
	KT_EXPECT_EQ(to->prg_conn_info[0].prg_conn_state, PRG_CONN_DOWN);
	KT_EXPECT_TRUE(from->prg_conn_info[0].prg_conn_members[1] == nullptr);
	KT_EXPECT_TRUE(from->prg_conn_info[0].prg_conn_members[0] == ma);
	KT_EXPECT_TRUE(required_bit_of(to, mb));
	KT_EXPECT_FALSE(required_bit_of(from, mb));
	KT_ASSERT_TRUE(tp->pfe_commit_proposal_ifstate != nullptr);
	KT_EXPECT_EQ(rts_cp(tp->pfe_commit_proposal_ifstate)->seq, 0x10009u);
	KT_EXPECT_TRUE(tp->pfe_commit_proposal_ifstate->rts_ifs_prev == nullptr);
	KT_EXPECT_TRUE(tp->pfe_ifclient->rts_ifcl_ifs == gp->pfe_ifclient->rts_ifcl_ifs);

	bad.make(0x10003, {{FPC_TYPE, 9, 0x19, 2}}, 4, 0x1000a);
	KT_EXPECT_EQ(bad.attach(8), ENOENT);
	struct pfe_peer_t *bp = pfe_peer_lookup_vks(VKS_GLOBAL, PFE_PEER_TYPE_PFE_RELAY, 8);
	KT_EXPECT_TRUE(bp == nullptr || bp->pfe_mgmt_state == PFE_MGMT_CLOSED);
	KT_EXPECT_TRUE(peer_relayg_from_member(ma) == gp);
	close_pseudo(7);
	close_pseudo(6);
}

// The backup routing engine replays a merge the master made: the source's
// members go to the destination, which owes what the source owed from its
// own commit marker on; an index naming no group changes nothing.
RELAY_KTEST(BackupReplaysAMerge)
{
	relay_on on;
	merge_pair p;
	KT_ASSERT_TRUE(p.make(28, 0, 1, 2, 10));
	group &from = p.from, &to = p.to;
	drain_client(to.peer);
	rts_relayg_do_merge_on_backup(to.peer, 99);
	KT_EXPECT_TRUE(peer_relayg_from_member(p.ma) == from.peer);
	// The master's report of the merge's proposal acknowledged completes it.
	uint32_t saved_caps[2] = { qzv_kernel_caps[QZV_CAP_ISREP0], qzv_kernel_caps[QZV_CAP_FE_MASTER0] };
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_FE_MASTER0] = 0;
	struct rts_ifstate *tcp = to.peer->pfe_commit_proposal_ifstate;
	if (tcp->rts_ifs_prev == nullptr)
		rts_ifstate_enqueue(tcp, IFS_OP_CHG, 0, nullptr);
	static rts_commit_relay_conn_tlv_rec merged;
	memset(&merged, 0, sizeof(merged));
	merged.flags = 1;
	merged.merge_source = from.peer->pfe_index;
	KT_EXPECT_EQ(pseudo_peer_change(to.peer->pfe_type, to.peer->pfe_index, to.peer->pfe_vksid, 0x01 | 0x08, to.cp()->seq,
	                 &merged),
	    0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_caps[0];
	qzv_kernel_caps[QZV_CAP_FE_MASTER0] = saved_caps[1];
	struct pfe_peer_t *all[] = { p.ma, p.mb, p.mc, p.md };
	for (struct pfe_peer_t *m : all) {
		KT_EXPECT_TRUE(peer_relayg_from_member(m) == to.peer);
		KT_EXPECT_TRUE(required_bit(to, m));
	}
	KT_EXPECT_TRUE((from.g()->prg_flags & PRG_MERGED_AWAY) != 0);
	struct rts_ifstate_client *ca = from.peer->pfe_ifclient, *cb = to.peer->pfe_ifclient;
	for (struct rts_ifstate *r = to.peer->pfe_commit_ifstate; r != nullptr; r = r->rts_ifs_next)
		if (r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT_PROPOSAL && r->rts_ifs_ident.ifs_type != IFS_TYPE_COMMIT &&
		    rts_ifstate_ops_per_client(r, IFS_OP_ADD, ca->rts_ifcl_num) != 0)
			KT_EXPECT_TRUE(rts_ifstate_ops_per_client(r, IFS_OP_ADD, cb->rts_ifcl_num) != 0);
	to.close();
	from.close();
}

// After a split the destination's proposal is marked for the backup out of
// chain order (it has seen the source's), so its mirrored view learns of
// the new place; without a backup nothing is marked.
RELAY_KTEST(SplitMarksTheDestinationsProposalForTheBackup)
{
	relay_on on;
	for (int with_backup = 1; with_backup >= 0; with_backup--) {
		split_pair p;
		KT_ASSERT_TRUE(p.make());
		group &from = p.from, &to = p.to;
		static kta::standin backup;
		if (with_backup) {
			KT_ASSERT_EQ(kta::peer_open(&backup, PFE_PEER_SLAVE, 1, IFSTATE_CLIENT_RE_PEER), 0);
			kta::proxy(&backup);
		}
		struct pfe_peer_t *moving[] = { p.ma, nullptr };
		struct rts_ifstate *tcp = to.peer->pfe_commit_proposal_ifstate;
		if (tcp->rts_ifs_prev != nullptr)
			rts_ifstate_dequeue(tcp);
		rts_clear_periodic_ack_timer(to.peer);
		to.cp()->flags &= (uint16_t)~RTS_CP_OOB;
		KT_ASSERT_EQ(peer_relayg_do_split(moving, from.g(), to.g(), 1, &to.g()->prg_conn_info[0], 0, nullptr), 0);
		rts_relayg_post_split_processing(from.g(), to.g());
		KT_EXPECT_TRUE(tcp->rts_ifs_prev != nullptr);   // proposed again
		KT_EXPECT_EQ((to.cp()->flags & RTS_CP_OOB) != 0, with_backup != 0);
		KT_EXPECT_EQ(rts_get_oob_cp_work_for_slave(0) == tcp, with_backup != 0);
		if (with_backup)
			kta::peer_close(&backup);
		to.close();
		from.close();
	}
}

// A relay group's commit-proposal report tells the backup its connections
// and members, and what kind of report it is; a merge's proposal names the
// merge's source instead.
RELAY_KTEST(CommitReportCarriesTheGroupsConnectionsAndMembers)
{
	relay_on on;
	split_pair p;
	KT_ASSERT_TRUE(p.make());
	group &from = p.from;
	struct rts_ifstate *cp = from.peer->pfe_commit_proposal_ifstate;
	auto item = [&](struct mbuf *list) -> const rts_commit_relay_conn_tlv_rec * {
		auto *m = static_cast<rts_commit_msg_rec *>(rts_idl_head(list)->msg.member.get());
		const idl_ptr<rts_msg_info_rec> *items = m->hdr.info.ptr.get();
		for (uint32_t i = 0; items != nullptr && i < m->hdr.info.count; i++)
			if (items[i].get()->sel == 0xa000001)
				return &items[i].get()->u.rts_commit_relay_conn_tlv;
		return nullptr;
	};
	const struct { uint16_t cp_flags; uint32_t flags; } kinds[] = {
		{ 0, 0 },
		{ RTS_COMMIT_ADVANCE_MARKER | RTS_CP_MERGE_ACKED, 2 },
		{ RTS_COMMIT_ADVANCE_MARKER | RTS_CP_MERGE_ACKED | RTS_CP_OOB, 4 },
		{ RTS_CP_OOB | RTS_CP_RELAY_FWD, 8 },
	};
	uint16_t saved = from.cp()->flags;
	// Online, as after the group formed (a forming connection is not reported).
	from.g()->prg_conn_info[0].prg_conn_state = PRG_CONN_ONLINE;
	for (const auto &k : kinds) {
		from.cp()->flags = k.cp_flags;
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_commit_proposalmput(RTM_CHANGE, 0, from.peer, cp, &list), 0);
		const rts_commit_relay_conn_tlv_rec *r = item(list);
		KT_ASSERT_TRUE(r != nullptr);
		KT_EXPECT_EQ(r->flags, k.flags);
		KT_ASSERT_EQ(r->conns.count, 1u);
		const relay_conn_info_rec *c = r->conns.ptr.get();
		KT_EXPECT_EQ(c->conn_id, from.g()->prg_conn_info[0].prg_conn_id);
		KT_ASSERT_EQ(c->members.count, 2u);
		const relay_member_info_rec *mi = c->members.ptr.get();
		KT_EXPECT_EQ(mi[0].peer_type, p.ma->pfe_type);
		KT_EXPECT_EQ(mi[0].peer_index, p.ma->pfe_index);
		KT_EXPECT_EQ(mi[0].slot, 0);
		KT_EXPECT_EQ(mi[1].peer_index, p.mb->pfe_index);
		KT_EXPECT_EQ(mi[1].slot, 1);
		rts_free_mbuf_pktlist(list);
	}
	from.cp()->flags = saved;
	// A plain engine's report carries no relay item.
	static kta::standin fe;
	KT_ASSERT_EQ(kta::peer_open(&fe, 10, 2), 0);
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_commit_proposalmput(RTM_CHANGE, 0, &fe.peer, fe.peer.pfe_commit_proposal_ifstate, &list), 0);
	KT_EXPECT_TRUE(item(list) == nullptr);
	rts_free_mbuf_pktlist(list);
	kta::peer_close(&fe);
	p.to.close();
	from.close();
}

// On the backup the master's membership of a group holds: a member it no
// longer lists is freed, a connection left without members or no longer
// listed is closed.
RELAY_KTEST(BackupTakesTheMastersMembership)
{
	relay_on on;
	split_pair p;
	KT_ASSERT_TRUE(p.make());
	group &from = p.from;
	struct prg_conn_info *c = &from.g()->prg_conn_info[0];
	c->prg_conn_state = PRG_CONN_ONLINE;
	static relay_member_info_rec mi[1];
	static relay_conn_info_rec ci[1];
	static rts_commit_relay_conn_tlv_rec mbr;
	memset(&mbr, 0, sizeof(mbr));
	memset(ci, 0, sizeof(ci));
	memset(mi, 0, sizeof(mi));
	mi[0].peer_type = p.ma->pfe_type;
	mi[0].peer_index = p.ma->pfe_index;
	mi[0].slot = 0;
	ci[0].conn_id = c->prg_conn_id;
	KT_ASSERT_TRUE(ci[0].members.ptr.set(mi));
	ci[0].members.count = 1;
	KT_ASSERT_TRUE(mbr.conns.ptr.set(ci));
	mbr.conns.count = 1;
	// Both members listed as before but the second: it goes.
	rts_relayg_handle_mbr_chg_on_backup(from.peer, &mbr);
	KT_EXPECT_TRUE(peer_relayg_get_member(from.peer, from.so[0], 0) == p.ma);
	KT_EXPECT_TRUE(c->prg_conn_members[1] == nullptr);
	KT_EXPECT_EQ(c->prg_conn_state, PRG_CONN_ONLINE);
	// The connection listed without members: closed.
	ci[0].members.count = 0;
	rts_relayg_handle_mbr_chg_on_backup(from.peer, &mbr);
	KT_EXPECT_EQ(c->prg_conn_state, PRG_CONN_FREE);
	KT_EXPECT_TRUE(c->prg_conn_members[0] == nullptr);
	// A connection the master no longer has is closed whatever it holds.
	group &to = p.to;
	relay_msg a = member_attach(0, FPC_TYPE, 9);
	KT_ASSERT_EQ(to.from(0, a), 0);
	to.g()->prg_conn_info[0].prg_conn_state = PRG_CONN_DOWN;
	mbr.conns.count = 0;
	rts_relayg_handle_mbr_chg_on_backup(to.peer, &mbr);
	KT_EXPECT_EQ(to.g()->prg_conn_info[0].prg_conn_state, PRG_CONN_FREE);
	to.close();
	from.close();
}

// A relay group's members are the STP clients, each under its own number
// past the ifstate clients: a Discarding move waits for every member's
// block-complete (not the group's), each acknowledges for itself, and a
// member that leaves, or whose group's client closes, owes nothing more.
RELAY_KTEST(StpMembersAcknowledgeUnderTheirOwnNumbers)
{
	relay_on on;
	stp_simulation(1);
	group gr;
	KT_ASSERT_TRUE(gr.make(5, 0x10005));
	KT_ASSERT_EQ(gr.add_conn(0x20005), 0);
	relay_msg a = member_attach(3, FPC_TYPE, 5), b = member_attach(7, FPC_TYPE, 6);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(1, b), 0);
	struct pfe_peer_t *ma = peer_relayg_get_member(gr.peer, gr.so[0], 3);
	struct pfe_peer_t *mb = peer_relayg_get_member(gr.peer, gr.so[1], 7);
	KT_ASSERT_TRUE(ma != nullptr && mb != nullptr);
	KT_EXPECT_EQ(stp_rg_member_start_index, max_peer_listeners);
	const int na = stp_rg_member_client_num(ma), nb = stp_rg_member_client_num(mb);
	KT_EXPECT_EQ(na, (int)(ifs_max_clients + peer_index(ma) - max_peer_listeners));
	KT_EXPECT_EQ(nb, (int)(ifs_max_clients + peer_index(mb) - max_peer_listeners));
	KT_ASSERT_TRUE(na >= 0 && nb >= 0 && na != nb);
	KT_EXPECT_EQ(stp_rg_member_client_num(gr.peer), -1);
	struct rts_ifstate_client *gc = peer_ifs_client(gr.peer);
	KT_ASSERT_TRUE(gc != nullptr);

	struct stp_forw_state *s = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/9", 4, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), 0);
	const uint16_t idx = s->stp_index;
	struct stp_change_req c = {};
	c.stp_index = idx;
	c.state = STP_STATE_DISCARDING;
	c.seq_no = 9;
	c.tc_tag = STP_TC_TAG_NONE;
	KT_ASSERT_EQ(stp_change_idx(&c), 0);
	KT_EXPECT_TRUE(stp_ack_pending(s, (uint32_t)na));
	KT_EXPECT_TRUE(stp_ack_pending(s, (uint32_t)nb));
	KT_EXPECT_FALSE(stp_ack_pending(s, gc->rts_ifcl_num));

	// The block-complete of member a clears a's bit only.
	relay_msg ack(PFE_MSG_TYPE_STP, STP_MSG_BLOCK_COMPLETE, sizeof(struct stp_msg_block_complete));
	auto *bc = reinterpret_cast<struct stp_msg_block_complete *>(ack.body());
	be16enc(bc->index, idx);
	bc->seq = 9;
	KT_EXPECT_EQ(stp_pfe_msg_handler(ack.b, peer_index(ma)), 0);
	KT_EXPECT_FALSE(stp_ack_pending(s, (uint32_t)na));
	KT_EXPECT_TRUE(stp_ack_pending(s, (uint32_t)nb));

	// b leaves before acknowledging: nothing is owed any more.
	relay_msg d = member_detach(FPC_TYPE, 6, 7);
	KT_EXPECT_EQ(gr.from(1, d), 0);
	KT_EXPECT_FALSE(stp_any_ack_pending(s));

	// The next blocking cycle owes a alone; closing the group clears it.
	c.state = STP_STATE_FORWARDING;
	KT_ASSERT_EQ(stp_change_idx(&c), 0);
	c.state = STP_STATE_DISCARDING;
	c.seq_no = 10;
	KT_ASSERT_EQ(stp_change_idx(&c), 0);
	KT_EXPECT_TRUE(stp_ack_pending(s, (uint32_t)na));
	KT_EXPECT_FALSE(stp_ack_pending(s, (uint32_t)nb));
	// The group's client goes while its member is still attached: what
	// the member owed goes with it.
	peer_unregister_ifclient(gr.peer);
	KT_EXPECT_FALSE(stp_any_ack_pending(s));
	gr.close();
	KT_EXPECT_EQ(stp_delete_idx(idx), 0);
	stp_simulation(0);
}

// A flush opens an epoch owed by each member (not by their group); a
// member's epoch clear settles its own bit; a backup's copied epochs are
// owed by the members too; a released member's bits go with it.
RELAY_KTEST(StpEpochsAreOwedByEachMember)
{
	relay_on on;
	stp_simulation(1);
	group gr;
	KT_ASSERT_TRUE(gr.make(6, 0x10006));
	relay_msg a = member_attach(1, FPC_TYPE, 7), b = member_attach(2, FPC_TYPE, 8);
	KT_ASSERT_EQ(gr.from(0, a), 0);
	KT_ASSERT_EQ(gr.from(0, b), 0);
	struct pfe_peer_t *ma = peer_relayg_get_member(gr.peer, gr.so[0], 1);
	struct pfe_peer_t *mb = peer_relayg_get_member(gr.peer, gr.so[0], 2);
	KT_ASSERT_TRUE(ma != nullptr && mb != nullptr);
	const int na = stp_rg_member_client_num(ma), nb = stp_rg_member_client_num(mb);
	KT_ASSERT_TRUE(na >= 0 && nb >= 0);
	struct rts_ifstate_client *gc = peer_ifs_client(gr.peer);
	KT_ASSERT_TRUE(gc != nullptr);

	struct stp_forw_state *s = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/8", 2, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), 0);
	const uint16_t idx = s->stp_index;
	struct stp_change_req c = {};
	c.stp_index = idx;
	c.state = STP_STATE_DISCARDING;
	c.action = STP_ACTION_FLUSH;
	c.seq_no = 1;
	c.tc_tag = STP_TC_TAG_NONE;
	KT_ASSERT_EQ(stp_change_idx(&c), 0);
	KT_EXPECT_EQ(s->epoch, 1);
	KT_EXPECT_TRUE(stp_epoch_pending(s, 0, (uint32_t)na));
	KT_EXPECT_TRUE(stp_epoch_pending(s, 0, (uint32_t)nb));
	KT_EXPECT_FALSE(stp_epoch_pending(s, 0, gc->rts_ifcl_num));

	relay_msg clr(PFE_MSG_TYPE_STP, STP_MSG_LAST_EPOCH_CLEAR, sizeof(struct stp_msg_epoch));
	auto *e = reinterpret_cast<struct stp_msg_epoch *>(clr.body());
	be16enc(e->index, idx);
	e->from_epoch = 0;
	e->to_epoch = 1;
	KT_EXPECT_EQ(stp_pfe_msg_handler(clr.b, peer_index(ma)), 0);
	KT_EXPECT_FALSE(stp_epoch_pending(s, 0, (uint32_t)na));
	KT_EXPECT_TRUE(stp_epoch_pending(s, 0, (uint32_t)nb));

	// A backup taking new epochs from its master owes them member by member.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	c.state = STP_STATE_DISCARDING;
	c.action = STP_ACTION_NONE;
	c.latest_clear_epoch = 2;
	c.epoch = 3;
	KT_EXPECT_EQ(stp_change_idx(&c), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	for (uint32_t row : {2u, 3u}) {
		KT_EXPECT_TRUE(stp_epoch_pending(s, row, (uint32_t)na));
		KT_EXPECT_TRUE(stp_epoch_pending(s, row, (uint32_t)nb));
		KT_EXPECT_FALSE(stp_epoch_pending(s, row, gc->rts_ifcl_num));
	}
	KT_EXPECT_FALSE(stp_epoch_pending(s, 0, (uint32_t)nb));

	relay_msg d = member_detach(FPC_TYPE, 8, 2);
	KT_EXPECT_EQ(gr.from(0, d), 0);
	KT_EXPECT_FALSE(stp_epoch_pending(s, 2, (uint32_t)nb));
	KT_EXPECT_TRUE(stp_epoch_pending(s, 2, (uint32_t)na));
	gr.close();
	KT_EXPECT_EQ(stp_delete_idx(idx), 0);
	stp_simulation(0);
}
