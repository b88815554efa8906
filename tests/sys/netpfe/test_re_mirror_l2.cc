// The backup's mirror writes the master's layer-2 object messages into
// its routing socket: spanning tree, mesh groups, analyzers, bridge
// domains, bindings and fabric multicast groups, and only those subtypes.
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/re_mirror.h"
#include "sys/netpfe/re_re_msg.h"
#include "sys/netpfe/rt_pfe_fmgrp.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"

namespace {

int applied;

int count_apply(void *, const uint8_t *, uint32_t) { return ++applied, 0; }

// One record holding one unfragmented message of the type and subtype.
uint32_t record(uint8_t *rec, uint16_t type, uint16_t subtype)
{
	const uint32_t body = 8;
	memset(rec, 0, PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + body);
	be16enc(rec, IPC_MSG_TYPE_HEADER);
	be16enc(rec + 4, (uint16_t)(RE_IPC_HDR_LEN + body));
	uint8_t *h = rec + PFE_IPC_FRAME_HDR_LEN;
	be16enc(h, type);
	be16enc(h + 2, subtype);
	be16enc(h + 4, (uint16_t)(RE_IPC_HDR_LEN - PFE_IPC_HDR_LEN + body));
	be32enc(h + 12, body);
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
