// The backup's mirror writes the master's layer-2 object messages into
// its routing socket: spanning tree, mesh groups, analyzers, bridge
// domains, bindings and fabric multicast groups, and only those subtypes;
// the master's add of a spanning-tree record the backup made itself is
// taken as a change.
#include "schema/stp.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/rtdl/rt_pfe_fmgrp.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace {

int applied;

int count_apply(void *, const uint8_t *, uint32_t) { return ++applied, 0; }

// One record holding one unfragmented message of the type and subtype
// (its body, or 8 zero bytes).
uint32_t record(uint8_t *rec, uint16_t type, uint16_t subtype, const uint8_t *data = nullptr, uint32_t body = 8)
{
	memset(rec, 0, PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + body);
	be16enc(rec, IPC_MSG_TYPE_HEADER);
	be16enc(rec + 4, (uint16_t)(RE_IPC_HDR_LEN + body));
	uint8_t *h = rec + PFE_IPC_FRAME_HDR_LEN;
	be16enc(h, type);
	be16enc(h + 2, subtype);
	be16enc(h + 4, (uint16_t)(RE_IPC_HDR_LEN - PFE_IPC_HDR_LEN + body));
	be32enc(h + 12, body);
	if (data != nullptr)
		memcpy(h + RE_IPC_HDR_LEN, data, body);
	return PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + body;
}

} // namespace

KTEST(ReMirrorL2, LayerTwoObjectsGoToTheRoutingSocket)
{
	mtx_lock(&Giant);
	struct {
		uint16_t type, subtype;
		bool applied;
	} cases[] = {
		{RE_MSG_TYPE_STP, RE_MSG_STP, true},
		{RE_MSG_TYPE_STP, 2, false},
		{RE_MSG_TYPE_RT, RE_MSG_VLAN_ADD, true},
		{RE_MSG_TYPE_RT, RE_MSG_VLAN_CHANGE, true},
		{RE_MSG_TYPE_RT, RE_MSG_VLAN_DELETE, true},
		{RE_MSG_TYPE_RT, RE_MSG_MESH_GROUP, true},
		{RE_MSG_TYPE_RT, 22, false},   // an engine's mesh-group add
		{RE_MSG_TYPE_ANALYZER, RE_MSG_ANALYZER_ADD, true},
		{RE_MSG_TYPE_ANALYZER, RE_MSG_ANALYZER_CHANGE, true},
		{RE_MSG_TYPE_ANALYZER, RE_MSG_ANALYZER_DELETE, true},
		{RE_MSG_TYPE_ANALYZER, 4, false},
		{RE_MSG_TYPE_BD, RE_MSG_BD, true},
		{RE_MSG_TYPE_BD, RE_MSG_IFBD, true},
		{RE_MSG_TYPE_BD, 3, false},
		{PFE_MSG_TYPE_FMGRP, FMGRP_MSG_ADD, true},
		{PFE_MSG_TYPE_FMGRP, FMGRP_MSG_CHANGE, true},
		{PFE_MSG_TYPE_FMGRP, FMGRP_MSG_DELETE, true},
		{PFE_MSG_TYPE_FMGRP, 4, false},
	};
	for (const auto &c : cases) {
		struct re_mirror_state st = {};
		st.apply = count_apply;
		uint8_t rec[64];
		uint32_t n = record(rec, c.type, c.subtype);
		applied = 0;
		uint32_t ignored = re_mirror_stats.ignored;
		KT_EXPECT_EQ(re_mirror_input(&st, rec, n), 0);
		KT_EXPECT_EQ(applied, c.applied ? 1 : 0);
		KT_EXPECT_EQ(re_mirror_stats.ignored - ignored, c.applied ? 0u : 1u);
		re_mirror_reset(&st);
	}
	re_mirror_forget_all();
	mtx_unlock(&Giant);
}

namespace {

// A routing socket that holds the start-up's spanning-tree keys: an add
// is refused as a duplicate key, a change is taken. The operations it saw.
int ops[4], nops;

int duplicate_key(void *, const uint8_t *body, uint32_t len)
{
	struct mbuf *chain = nullptr;
	rts_msg_rec r = {};
	int op = idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) > 0 && r.member.get() != nullptr
	    ? static_cast<rts_hdr_rec *>(r.member.get())->op
	    : -1;
	m_freem(chain);
	if (nops < 4)
		ops[nops] = op;
	nops++;
	return op == RTM_ADD ? EINVAL : 0;
}

} // namespace

// The master's add of a spanning-tree record this engine made itself at
// start-up (same key, same index) is taken as a change; the same key
// under another index, or another key at that index, stays refused.
KTEST(ReMirrorL2, AnOwnSpanningTreeRecordTakesTheMastersState)
{
	mtx_lock(&Giant);
	struct {
		const char *name;
		uint16_t index;
		bool own;
	} cases[] = {
		{"GLOBAL-BLOCKING", STP_IDX_GLOBAL_BLOCKING, true},
		{"GLOBAL-BLOCKING", 5, false},
		{"GLOBAL", STP_IDX_GLOBAL_BLOCKING, false},
	};
	for (const auto &c : cases) {
		auto *m = ifmsgtest::new_rec<stp_msg_rec>(RTS_TYPE_STP, RTM_ADD, RTS_STP_VERSION);
		m->stp_index = c.index;
		m->if_inst_len = RTS_STP_IF_INST_LEN;
		m->state = STP_STATE_FORWARDING;
		strlcpy(reinterpret_cast<char *>(m->if_inst.if_name), c.name, sizeof(m->if_inst.if_name));
		m->if_inst.instance = STP_INSTANCE_PORT;
		rts_msg_rec msg = {};
		msg.rts_msg_type = RTS_TYPE_STP;
		KT_ASSERT_TRUE(msg.member.set(m));
		static uint8_t body[512], rec[600];
		uint32_t n = idr_encode_rts_msg_0(&msg, body, sizeof(body));
		free(m, M_TEMP);
		KT_ASSERT_TRUE(n != 0 && n <= sizeof(body));
		struct re_mirror_state st = {};
		st.apply = duplicate_key;
		nops = 0;
		uint32_t applied = re_mirror_stats.applied, refused = re_mirror_stats.refused;
		KT_EXPECT_EQ(re_mirror_input(&st, rec, record(rec, RE_MSG_TYPE_STP, RE_MSG_STP, body, n)), 0);
		KT_EXPECT_EQ(nops, c.own ? 2 : 1);
		KT_EXPECT_TRUE(!c.own || ops[1] == RTM_CHANGE);
		KT_EXPECT_EQ(re_mirror_stats.applied - applied, c.own ? 1u : 0u);
		KT_EXPECT_EQ(re_mirror_stats.refused - refused, c.own ? 0u : 1u);
		re_mirror_reset(&st);
	}
	re_mirror_forget_all();
	mtx_unlock(&Giant);
}
