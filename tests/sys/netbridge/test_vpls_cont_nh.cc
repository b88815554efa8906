// A backup's VPLS next hop on a container unit of a hardware-learning
// instance: the master's child map that the request carries is held for
// the next hop's index before the next hop is made; a map the backup
// cannot place fails the request and makes no next hop; an instance that
// learns in software keeps no map. The master's family information
// carries the map of a hardware-learning instance's next hop.
#include "tests/ktest.h"

#include "schema/rnhinfo.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_info_reply.h"

namespace {

struct rnh_rtcb served;
struct rnh_rtcb *serving() { return &served; }

struct cont_nh_info *active(uint32_t index)
{
	return rnhconttable != nullptr ? static_cast<struct cont_nh_info *>(itable32_lookup(rnhconttable, &index))
				       : nullptr;
}

struct cont_nh_info *pending(uint32_t index)
{
	return rnh_cont_pend_table != nullptr
	    ? static_cast<struct cont_nh_info *>(itable32_lookup(rnh_cont_pend_table, &index))
	    : nullptr;
}

uint32_t free_index(uint32_t from)
{
	uint32_t i = from;
	while (nhid_lookup_idx_exact(i) != 0)
		i++;
	return i;
}

} // namespace

KTEST(VplsContNh, AHardwareLearningInstanceHoldsTheMastersMapForItsContainerUnit)
{
	mtx_lock(&Giant);
	uint8_t saved_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	int saved_agg = use_agg_nh;
	use_agg_nh = 0;
	struct rnh_rtcb *(*saved_current)(void) = rnh_rts_hooks.current;
	rnh_rts_hooks.current = serving;

	struct ifd_t *cd = iftest::new_ifd("ci5", 129), *md = iftest::new_ifd("ge-0/3/0");
	KT_ASSERT_EQ(ifd_attach(cd), 0);
	KT_ASSERT_EQ(ifd_attach(md), 0);
	struct ifl_t *unit = iftest::new_ifl(0), *lone = iftest::new_ifl(1), *member = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(cd, unit, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(cd, lone, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(md, member, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(iff_attach(member, iftest::new_iff(AF_AE_MEMBER)), 0);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(unit) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(unit, 2, member), 0);

	constexpr uint16_t TID = 23;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-cont", 0), 0);
	struct vpls_rtb_aux *inst = get_vpls_rtb_aux(TID);
	KT_ASSERT_TRUE(inst != nullptr);
	struct rtb *rtb = rt_table_get(AF_VPLS, TID);

	// The master's map: child kid at its link 2, where the member goes.
	const uint32_t kid = free_index(0x7fff00);
	uint32_t kids[3] = { 0, 0, kid }, units[3] = { 0, 0, member->ifl_index };
	struct rnh_msg_item items[2] = {
		{ RNH_TLV_CONT_CNH, sizeof(kids), 0, 0, kids },
		{ RNH_TLV_CONT_CIFL, sizeof(units), 0, 0, units },
	};
	struct rnh_msg msg = { 0, RNH_MSGF_REPL | RNH_MSGF_CONT, 2, items };
	memset(&served, 0, sizeof(served));
	served.rtcb_type = RTCB_TYPE_NH;
	served.rtcb_info = &msg;

	auto ask = [&](struct iff_t *f, uint32_t index, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = { rtb, RNH_UNICAST, 0, 0, nullptr, index, f->iff_ifl->ifl_index, 0,
			nullptr, nullptr, out };
		// the backup serves the master's request; the families were made beforehand
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		*out = nullptr;
		int e = f->iff_procs->slot[IFFP_NHREQUEST](f, &a, 0);
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
		return e;
	};
	struct iff_t *f = nullptr, *g = nullptr, *gone = nullptr;
	struct rnh_t *nh = nullptr;
	inst->rtb_vpls_flags &= ~RTB_VPLS_HW_LEARNING;
	KT_ASSERT_EQ(vpls_family_add(lone, TID, &g), 0);

	// Learning in software: a unit with no bundle gets its next hop, and
	// no map is held.
	const uint32_t soft = free_index(kid + 1);
	KT_ASSERT_EQ(ask(g, soft, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_index, soft);
	KT_EXPECT_TRUE(pending(soft) == nullptr && active(soft) == nullptr);
	KT_EXPECT_EQ(vpls_ether_iffconfig(lone, g, IF_OP_DELETE, nullptr, &gone), 0);
	g = nullptr;
	KT_ASSERT_EQ(vpls_family_add(lone, TID, &g), 0);
	KT_ASSERT_EQ(vpls_family_add(unit, TID, &f), 0);
	KT_ASSERT_TRUE(f->iff_nh == nullptr && g->iff_nh == nullptr);
	inst->rtb_vpls_flags |= RTB_VPLS_HW_LEARNING;

	// Learning in hardware: the map waits for the next hop's index and the
	// next hop, made at that index, claims the master's child at the
	// member's link.
	const uint32_t hard = free_index(soft + 1);
	KT_ASSERT_EQ(ask(f, hard, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh == f->iff_nh);
	KT_EXPECT_EQ(nh->rnh_index, hard);
	struct cont_nh_info *rec = active(hard);
	KT_ASSERT_TRUE(rec != nullptr);
	KT_EXPECT_TRUE(pending(hard) == nullptr && rec->cont_rnh == nh);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 2), kid);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 0), 0u);
	KT_EXPECT_TRUE(nhid_lookup_idx_exact(kid) != 0);

	// The family's information on the master carries that map; a backup's,
	// or one of an instance learning in software, does not.
	struct {
		uint8_t rep;
		bool hw, map;
	} info_cases[] = { { 0, true, true }, { 1, true, false }, { 0, false, false } };
	for (const auto &c : info_cases) {
		static kt_info_reply rep;
		rep = {};
		struct iff_info_builder b = rep.builder();
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.rep;
		if (!c.hw)
			inst->rtb_vpls_flags &= ~RTB_VPLS_HW_LEARNING;
		KT_EXPECT_EQ(vpls_ether_iffinfo(IF_OP_ADD, f, &b), 0);
		inst->rtb_vpls_flags |= RTB_VPLS_HW_LEARNING;
		qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
		const rts_msg_info_rec *cnh = rep.find(RNH_TLV_CONT_CNH), *cifl = rep.find(RNH_TLV_CONT_CIFL);
		KT_EXPECT_EQ(cnh != nullptr, c.map);
		KT_EXPECT_EQ(cifl != nullptr, c.map);
		if (cnh == nullptr || cifl == nullptr)
			continue;
		const idl_list<idx_rec> &k = cnh->u.rnhtlv_cont_cnh_indices.cnh_indexes;
		const idl_list<idx_rec> &u = cifl->u.rnhtlv_cont_cifl_indices.cifl_indexes;
		KT_ASSERT_EQ(k.count, 64u);
		KT_ASSERT_EQ(u.count, 64u);
		KT_EXPECT_EQ(k.ptr.get()[2].index, kid);
		KT_EXPECT_EQ(u.ptr.get()[2].index, member->ifl_index);
		KT_EXPECT_EQ(k.ptr.get()[0].index, 0u);
	}

	// A container unit with no bundle cannot place the map: the request
	// fails with that error and leaves no next hop behind.
	const uint32_t orphan = free_index(hard + 1);
	KT_EXPECT_EQ(ask(g, orphan, &nh), EINVAL);
	KT_EXPECT_TRUE(nh == nullptr && g->iff_nh == nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(orphan) == nullptr);
	KT_EXPECT_TRUE(pending(orphan) == nullptr);

	// A request without items holds nothing and makes its next hop.
	served.rtcb_info = nullptr;
	const uint32_t bare = free_index(orphan + 1);
	KT_EXPECT_EQ(ask(g, bare, &nh), 0);
	KT_EXPECT_TRUE(nh != nullptr && nh->rnh_index == bare);
	KT_EXPECT_TRUE(pending(bare) == nullptr && active(bare) == nullptr);

	KT_EXPECT_EQ(vpls_ether_iffconfig(lone, g, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_EQ(vpls_ether_iffconfig(unit, f, IF_OP_DELETE, nullptr, &gone), 0);
	rnh_rts_hooks.current = saved_current;
	use_agg_nh = saved_agg;
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved_rep;
	mtx_unlock(&Giant);
}
