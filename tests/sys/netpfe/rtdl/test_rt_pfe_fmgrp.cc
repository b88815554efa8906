// The fabric-multicast-group slot of the engines on a capturing transport:
// the add and change bodies of a group, a peer that does not take them,
// and a delete without the deleted group's record.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe_fmgrp.h"
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_capture.h"

using namespace pfecap;

KTEST(RtPfeFmgrp, GroupBodiesAtAnEngine)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_listener_find_by_type(5, 48, 0);
	if (p == nullptr)
		p = pfe_peer_alloc(nullptr, 5, 48, 0x200 + 48, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = 48;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = cap_xmit;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_FMGRP][s] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	KT_EXPECT_TRUE(pfe_peer_update_vector[IFS_TYPE_FMGRP] == fmgrp_pfe_update);
	KT_EXPECT_TRUE(re_peer_update_vector[IFS_TYPE_FMGRP] == fmgrp_re_update);

	static const uint16_t list[] = {3, 1, 2}, sorted[] = {1, 2, 3}, two[] = {4, 5};
	struct fab_mc_grp *g = nullptr;
	KT_ASSERT_EQ(fab_mc_grp_add_req(sorted, 6, list, 6, 0x51, true, 1, &g), 0);
	auto *ifs = static_cast<struct rts_ifstate *>(g->fmg_ifstate);
	KT_ASSERT_TRUE(ifs != nullptr);
	KT_EXPECT_TRUE(rts_fmgrp_of(ifs) == g);

	cap.n = 0;
	KT_EXPECT_EQ(fmgrp_pfe_update(p, 1, &ifs->rts_ifs_ident, ifs), 1);
	peer_flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, PFE_MSG_TYPE_FMGRP);
	KT_EXPECT_EQ(cap.m[0].subtype, FMGRP_MSG_ADD);
	KT_EXPECT_EQ(cap.m[0].length, 16);   // 14 bytes, padded
	const uint8_t add[14] = {0, 0x51, 0, 3, 0, 0, 0, 1, 0, 3, 0, 1, 0, 2};
	KT_EXPECT_EQ(memcmp(cap.m[0].body, add, sizeof(add)), 0);

	KT_ASSERT_EQ(fab_mc_grp_change_req(two, 4, two, 4, 0x51, false, 0, &g), 0);
	cap.n = 0;
	KT_EXPECT_EQ(fmgrp_pfe_update(p, 2, &ifs->rts_ifs_ident, ifs), 1);
	peer_flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, FMGRP_MSG_CHANGE);
	KT_EXPECT_EQ(cap.m[0].length, 12);
	const uint8_t chg[12] = {0, 0x51, 0, 2, 0, 0, 0, 0, 0, 4, 0, 5};
	KT_EXPECT_EQ(memcmp(cap.m[0].body, chg, sizeof(chg)), 0);

	// A delete while the group lives has no deleted record: refused.
	cap.n = 0;
	KT_EXPECT_EQ(fmgrp_pfe_update(p, 3, &ifs->rts_ifs_ident, ifs), 0);
	// A peer that does not take the messages: nothing sent, done.
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_FMGRP][s] = 0;
	KT_EXPECT_EQ(fmgrp_pfe_update(p, 1, &ifs->rts_ifs_ident, ifs), 1);
	KT_EXPECT_EQ(fmgrp_pfe_update(nullptr, 1, &ifs->rts_ifs_ident, ifs), 0);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(fab_mc_grp_delete_req(0x51), 0);
	mtx_unlock(&Giant);
}
