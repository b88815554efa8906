// The commit-proposal message (type 49): its image, what the master puts in
// it from a peer and its proposal, and what the backup's handler refuses or
// hands to the mirrored peers.
#include "schema/info.h"
#include "schema/pfe_rcv.h"
#include "schema/rts_commit.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace kta;

namespace {

standin fe;

rts_commit_msg_rec *member_of(struct mbuf *chain)
{
	return static_cast<rts_commit_msg_rec *>(rts_idl_head(chain)->msg.member.get());
}

// What the mirrored-peer registration points were handed.
struct seen_t {
	int calls;
	uint32_t type, index, addr, addr2, seq, flags;
	uint16_t vks, key;
	bool relay;
	uint32_t relay_flags;
	uint32_t rcv_member_mask;
} seen;

int fake_attach(uint32_t type, uint32_t index, uint32_t addr, uint32_t addr2, const struct rts_pseudo_peer_info *info)
{
	seen = {1, type, index, addr, addr2, info->seq, info->flags, info->vksid, info->peer_key, info->relay != nullptr,
	    info->relay != nullptr ? info->relay->flags : 0, info->rcv_info->member_mask};
	return 0;
}

int fake_change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay)
{
	seen = {2, type, index, 0, 0, seq, flags, vks, 0, relay != nullptr, relay != nullptr ? relay->flags : 0, 0};
	return 0;
}

int fake_detach(uint32_t type, uint32_t index, uint16_t vks)
{
	seen = {3, type, index, 0, 0, 0, 0, vks, 0, false, 0, 0};
	return 0;
}

int fake_detach_all(uint16_t vks)
{
	seen = {7, 0, 0, 0, 0, 0, 0, vks, 0, false, 0, 0};
	return 0;
}

// The commit message is larger than a route request: its own buffer.
int send_commit(struct socket *so, rts_commit_msg_rec *member)
{
	rts_msg_rec msg = {};
	msg.rts_msg_type = 49;
	msg.member.set(member);
	static uint8_t buf[8192];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		return -1;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	return kt_rts_send(so, m);
}

} // namespace

KTEST(AckMsg, ImagesOfAnEmptyMessageAndRelayItem)
{
	static rts_commit_msg_rec m;
	memset(&m, 0, sizeof(m));
	static uint8_t buf[4200];
	KT_EXPECT_EQ(idr_encode_rts_commit_msg_0(&m, buf, sizeof(buf)), 4088u);
	m.cm_seq = 0x01020304;
	m.cm_flags = 0x09;
	m.vksid = 1;
	m.peer_key = 0xabcd;
	KT_ASSERT_EQ(idr_encode_rts_commit_msg_0(&m, buf, sizeof(buf)), 4088u);
	uint32_t seq;
	memcpy(&seq, buf + 28 + 36 + 4004, 4);
	KT_EXPECT_EQ(seq, 0x01020304u);
	KT_EXPECT_EQ(buf[28 + 40 + 4004], 0x09);
	uint16_t key;
	memcpy(&key, buf + 28 + 52 + 4004, 2);
	KT_EXPECT_EQ(key, 0xabcd);
	rts_commit_relay_conn_tlv_rec r = {};
	r.flags = 2;
	r.merge_source = 5;
	uint8_t rb[32] = {};
	KT_ASSERT_EQ(idr_encode_rts_commit_relay_conn_tlv_0(&r, rb, sizeof(rb)), 12u);
	uint32_t w[3];
	memcpy(w, rb, 12);
	KT_EXPECT_EQ(w[0], 0u);
	KT_EXPECT_EQ(w[1], 2u);
	KT_EXPECT_EQ(w[2], 5u);
}

KTEST(AckMsg, MasterBuildsFromThePeerAndItsProposal)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&fe, 10, 3), 0);
	static pfe_peer_rcv_info_rec rcv;
	rcv.member_mask = 0x55;
	fe.peer.pfe_rcv_info = &rcv;
	fe.peer.pfe_addr = 0x80000010;
	fe.peer.pfe_addr2 = 7;
	fe.peer.pfe_attr = 9;
	fe.peer.pfe_key = 0x1234;
	rts_ifstate *cp = fe.peer.pfe_commit_proposal_ifstate;
	rts_cp(cp)->flags = RTS_COMMIT_ADVANCE_MARKER | RTS_CP_NOT_ZVLT_READY | RTS_CP_RESYNC_SEQ;
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_commit_proposalmput(RTM_CHANGE, 42, &fe.peer, cp, &list), 0);
	KT_ASSERT_NE(list, nullptr);
	rts_commit_msg_rec *m = member_of(list);
	KT_EXPECT_EQ(m->hdr.version, 99);
	KT_EXPECT_EQ(m->hdr.type, 49);
	KT_EXPECT_EQ(m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(m->hdr.seq, 42u);
	KT_EXPECT_EQ(m->hdr.msglen, 3952u);
	KT_EXPECT_EQ(m->peer_type, 10u);
	KT_EXPECT_EQ(m->peer_index, 3u);
	KT_EXPECT_EQ(m->peer_addr, 0x80000010u);
	KT_EXPECT_EQ(m->peer_addr2, 7u);
	KT_EXPECT_EQ(m->peer_attr, 9u);
	KT_EXPECT_EQ(m->peer_key, 0x1234);
	KT_EXPECT_EQ(m->peer_af, 38u);   // no socket address
	KT_EXPECT_EQ(m->rcv_info.member_mask, 0x55u);
	KT_EXPECT_EQ(m->cm_seq, rts_cp(cp)->seq);
	KT_EXPECT_EQ(m->cm_flags, 0x01 | 0x10 | 0x20 | 0x08);
	rts_free_mbuf_pktlist(list);
	// A proposal of another VKS than its peer's: nothing, and no error.
	list = nullptr;
	rts_cp(cp)->vksid = 1;
	KT_EXPECT_EQ(rts_commit_proposalmput(RTM_CHANGE, 1, &fe.peer, cp, &list), 0);
	KT_EXPECT_EQ(list, nullptr);
	rts_cp(cp)->vksid = fe.peer.pfe_vksid;
	// Deletes: a slave-ack proposal carries no commit flag.
	struct {
		uint32_t kind;
		uint8_t flags;
	} dels[] = {{0, 0x08}, {1, 0}, {0x100, 0x08}};
	for (auto &d : dels) {
		list = nullptr;
		KT_ASSERT_EQ(rts_commit_proposaldelmput(7, 2, 1, d.kind, &list), 0);
		m = member_of(list);
		KT_EXPECT_EQ(m->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(m->hdr.seq, 0u);
		KT_EXPECT_EQ(m->cm_flags, d.flags);
		KT_EXPECT_EQ(m->vksid, 1u);
		rts_free_mbuf_pktlist(list);
	}
	fe.peer.pfe_rcv_info = nullptr;
	peer_close(&fe);
}

KTEST(AckMsg, BackupHandlerRefusesOrDrivesTheMirroredPeers)
{
	giant_held g;
	static rts_commit_msg_rec m;
	memset(&m, 0, sizeof(m));
	m.peer_type = 10;
	m.peer_index = 4;
	m.peer_addr = 0x11;
	m.peer_addr2 = 0x22;
	m.vksid = 0;
	m.peer_key = 3;
	m.cm_seq = 99;
	m.cm_flags = 0x0b;
	m.rcv_info.member_mask = 0x77;
	rts_re_roles_t saved = rts_re_roles;
	rts_pseudo_peer_ops saved_hooks = rts_pseudo_peer_hooks;
	rts_pseudo_peer_hooks = {fake_attach, fake_change, fake_detach, fake_detach_all};

	// On the master every add and change is refused.
	rts_re_roles = {1, 0, 0, 1};
	const uint8_t ops[] = {RTM_ADD, RTM_CHANGE, RTM_DELETE, RTM_DELETEALL, 4};
	for (uint8_t op : ops) {
		m.hdr.op = op;
		seen = {};
		KT_EXPECT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), EOPNOTSUPP);
		KT_EXPECT_EQ(seen.calls, 0);
	}
	rts_re_roles = {0, 0, 1, 0};
	// The backup itself is never mirrored.
	m.peer_type = PFE_PEER_SLAVE;
	m.hdr.op = RTM_ADD;
	seen = {};
	KT_EXPECT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(seen.calls, 0);
	m.peer_type = 10;

	KT_ASSERT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.type, 10u);
	KT_EXPECT_EQ(seen.index, 4u);
	KT_EXPECT_EQ(seen.addr, 0x11u);
	KT_EXPECT_EQ(seen.addr2, 0x22u);
	KT_EXPECT_EQ(seen.seq, 99u);
	KT_EXPECT_EQ(seen.flags, 0x0bu);
	KT_EXPECT_EQ(seen.key, 3);
	KT_EXPECT_EQ(seen.rcv_member_mask, 0x77u);
	KT_EXPECT_FALSE(seen.relay);

	// A relay item in the header's info list reaches the change.
	static rts_msg_info_rec item;
	memset(&item, 0, sizeof(item));
	item.sel = 0xa000001;
	item.u.rts_commit_relay_conn_tlv.flags = 4;
	static idl_ptr<rts_msg_info_rec> items[1];
	KT_ASSERT_TRUE(items[0].set(&item));
	KT_ASSERT_TRUE(m.hdr.info.ptr.set(items));
	m.hdr.info.count = 1;
	m.hdr.op = RTM_CHANGE;
	KT_ASSERT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(seen.calls, 2);
	KT_EXPECT_TRUE(seen.relay);
	KT_EXPECT_EQ(seen.relay_flags, 4u);
	m.hdr.info.count = 0;

	m.hdr.op = RTM_DELETE;
	KT_ASSERT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(seen.calls, 3);
	m.hdr.op = RTM_DELETEALL;
	KT_ASSERT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), 0);
	KT_EXPECT_EQ(seen.calls, 7);

	// Without a peer manager the mirrored peers are not there.
	rts_pseudo_peer_hooks = {};
	m.hdr.op = RTM_ADD;
	KT_EXPECT_EQ(rts_commit_proposalmproc(&m, nullptr, nullptr), EOPNOTSUPP);
	rts_pseudo_peer_hooks = saved_hooks;
	rts_re_roles = saved;
}

KTEST(AckMsg, WrittenOnARoutingSocket)
{
	struct socket *so = kt_rts_socket();
	static rts_commit_msg_rec m;
	memset(&m, 0, sizeof(m));
	m.hdr.version = 99;
	m.hdr.type = 49;
	m.hdr.op = RTM_ADD;
	m.hdr.msglen = 3952;
	m.hdr.recsize = 3952;
	m.peer_type = 10;
	m.peer_index = 6;
	m.cm_seq = 17;
	rts_re_roles_t saved = rts_re_roles;
	rts_pseudo_peer_ops saved_hooks = rts_pseudo_peer_hooks;
	rts_pseudo_peer_hooks = {fake_attach, fake_change, fake_detach, fake_detach_all};
	seen = {};
	KT_EXPECT_EQ(send_commit(so, &m), EOPNOTSUPP);   // this engine is the master
	KT_EXPECT_EQ(seen.calls, 0);
	rts_re_roles = {0, 0, 1, 0};
	KT_EXPECT_EQ(send_commit(so, &m), 0);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.index, 6u);
	KT_EXPECT_EQ(seen.seq, 17u);
	rts_pseudo_peer_hooks = saved_hooks;
	rts_re_roles = saved;
	soclose(so);
}

KTEST(AckMsg, RelayMemberTlvLengths)
{
	struct {
		uint32_t id, len;
		int ok;
	} cases[] = {
		{4, 2, 1}, {4, 4, 1},   // the member slot: 2 bytes or more
		{1, 4, 1}, {1, 2, 0},   // words need 4
	};
	for (auto &c : cases) {
		uint8_t buf[32] = {};
		memcpy(buf, &c.id, 4);
		memcpy(buf + 4, &c.len, 4);
		buf[8] = 9;
		relay_member_info_rec rec = {};
		relay_member_info_map map = {};
		int32_t r = tlv_decode_relay_member_info_0(&rec, &map, buf, 8 + ((c.len + 3) & ~3u));
		if (c.ok)
			KT_EXPECT_GT(r, -1);
		else
			KT_EXPECT_EQ(r, -1);
		if (c.ok && c.id == 4)
			KT_EXPECT_EQ(rec.slot, 9);
	}
}
