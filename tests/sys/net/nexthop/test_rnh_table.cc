// Localized table next hops through rnh_request: one scalar next hop per
// engine and table, the indirect next hops of aggregated and IRB units over
// unilists of them, their member changes, the refusals, and a replicated
// kernel's engine id and mirror of the master's indirect next hops.
#include "schema/rnhmember.h"
#include "schema/rnh_info.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/nh_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace nhtest;

namespace {

constexpr uint16_t AGG_PORT = 29;   // aggregated Ethernet

// Bridge domains and bundles of the tests.
struct nbr {
	uint16_t irb_bd;                 // the bridge domain of every IRB unit
	uint16_t bd;                     // the one bridge domain that exists
	uint32_t irb, nmembers, members[20];
	struct ifl_t *links[20];         // the links of every aggregated unit
	uint32_t nlinks;
};
nbr nb;
struct rnh_table_nbr_ops saved_nbr;

void install_table(bool replicated = false)
{
	struct rnh_kind_ops boot = rnh_kind_hooks;
	install(replicated);
	rnh_table_loc_vpn_init();
	// The fixture's ifstate records are not the routing socket's: a
	// replaced forwarding next hop goes at once.
	rnhindr_delay_unref = nullptr;
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.kind_request[RNH_INDR] = rnhindr_request;
	// The kinds' member walks, as at start-up.
	k.members_walk = boot.members_walk;
	memcpy(k.members_walk_kind, boot.members_walk_kind, sizeof(k.members_walk_kind));
	rnh_kind_ops_register(&k);
	memset(&nb, 0, sizeof(nb));
	nb.irb_bd = RNH_BD_NONE;
	saved_nbr = rnh_table_nbr_hooks;
	static const struct rnh_table_nbr_ops ops = {
		.bd_lookup_index = [](uint16_t bd, struct rnh_bd_info *out) {
			if (bd != nb.bd || bd == RNH_BD_NONE)
				return false;
			*out = { nb.irb, nb.nmembers, nb.members };
			return true;
		},
		.irb_bd_index = [](struct ifl_t *) { return nb.irb_bd; },
		.agg_links = [](struct ifl_t *, struct ifl_t **out, uint32_t max) {
			for (uint32_t i = 0; i < nb.nlinks && i < max; i++)
				out[i] = nb.links[i];
			return nb.nlinks;
		},
	};
	rnh_table_nbr_ops_register(&ops);
}

void restore_nbr()
{
	rnh_table_nbr_ops_register(&saved_nbr);
}

// A unit on a device of its own on card slot `slot`, with family 2 in table
// `rtb` when given.
struct ifl_t *unit(const char *name, uint8_t slot, uint16_t porttype = 0, struct rtb *rtb = nullptr)
{
	struct ifd_t *d = iftest::new_ifd(name, porttype, slot);
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	ifl_attach(d, l, 0, 0);
	if (rtb != nullptr) {
		struct iff_t *f = iftest::new_iff(2);
		f->iff_rtbid = rtb->rtb_id;
		iff_attach(l, f);
	}
	return l;
}

struct rnh_req_t table_req(int op, uint32_t ifl, struct rnh_t **out, uint32_t adder = 1, uint32_t index = 0)
{
	struct rnh_req_t r = req(op, RNH_TABLE, index, out);
	r.rnh_req_ifl_index = ifl;
	r.rnh_req_uflags = RNHUF_LOC_VPN;
	r.rnh_req_adder = adder;
	return r;
}

uint16_t pfe_of(const struct rnh_t *nh)
{
	return reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_pfe;
}

// The engines of a unilist's members, in order.
uint32_t engines(struct rnh_t *ul, uint16_t *out, uint32_t max)
{
	struct rnh_list_t *l = rnhlist_of(ul);
	uint32_t n = 0;
	for (uint32_t i = 0; l != nullptr && i < l->rnhl_nhops && n < max; i++)
		out[n++] = pfe_of(rnhlist_members(l)[i].nh);
	return n;
}

uint32_t lvs_refs(struct rnh_lvr *lvr, uint16_t pfe)
{
	auto *lvs = static_cast<struct rnh_lvs *>(itable16_lookup(lvr->lvr_scalar, &pfe));
	return lvs != nullptr ? lvs->lvs_unilist_refs : 0xffffffff;
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

// One scalar next hop per engine and table; a second adder shares it; it
// goes with its last adder, and its table's state with it.
KTEST(RnhTable, ScalarNextHopPerEngine)
{
	install_table();
	struct rtb *vpn = rttest::new_table("lv-scalar", 2);
	KT_ASSERT_TRUE(vpn != nullptr);
	uint32_t refs = vpn->rtb_refcnt;
	struct ifl_t *a = unit("ts-1/0/0", 1, 0, vpn), *b = unit("ts-2/0/0", 2, 0, vpn), *a2 = unit("ts-1/0/1", 1, 0, vpn);
	struct rnh_t *na, *nb2, *na2;
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, a->ifl_index, &na)), 0);
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, b->ifl_index, &nb2)), 0);
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, a2->ifl_index, &na2, 2)), 0);
	KT_ASSERT_TRUE(na != nullptr && nb2 != nullptr);
	KT_EXPECT_TRUE(na2 == na);
	KT_EXPECT_TRUE(na != nb2);
	KT_EXPECT_EQ(na->rnh_type, RNH_TABLE);
	KT_EXPECT_EQ(pfe_of(na), 256);
	KT_EXPECT_EQ(pfe_of(nb2), 512);
	KT_EXPECT_EQ(na->rnh_flags, RNHF_RELEASED);
	KT_EXPECT_EQ(na->rnh_kflags & 0x210u, 0x210u);
	KT_EXPECT_EQ(na->rnh_rtb_index, vpn->rtb_id);
	KT_EXPECT_TRUE(rnh_table_target(na) == vpn);
	KT_EXPECT_TRUE(na->rnh_iff == iff_find(ifl_local_find(vpn->rtb_id), 2));
	KT_EXPECT_TRUE(is_nh_adder(na, 1) && is_nh_adder(na, 2));
	KT_EXPECT_EQ(na->rnh_refcnt, 2u);
	KT_EXPECT_EQ(vpn->rtb_refcnt, refs + 2);
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id);
	KT_ASSERT_TRUE(lvr != nullptr);
	KT_EXPECT_EQ(lvr->lvr_count, 2);
	uint32_t found = 0;
	KT_EXPECT_TRUE(rnh_table_loc_vpn_find_nh_index_for_iff(iff_find(b, 2), &found));
	KT_EXPECT_EQ(found, nb2->rnh_index);

	// A change with nothing to apply leaves it; a delete by an adder
	// that does not hold it is refused.
	struct rnh_t *out;
	KT_EXPECT_EQ(run(table_req(RNH_OP_CHANGE, a->ifl_index, &out, 1, na->rnh_index)), 0);
	KT_EXPECT_EQ(run(table_req(RNH_OP_DELETE, 0, &out, 3, na->rnh_index)), EPERM);
	KT_EXPECT_EQ(run(table_req(RNH_OP_DELETE, 0, &out, 1, na->rnh_index)), 0);
	KT_EXPECT_EQ(run(table_req(RNH_OP_DELETE, 0, &out, 2, na->rnh_index)), 0);
	KT_EXPECT_EQ(lvr->lvr_count, 1);
	KT_EXPECT_EQ(run(table_req(RNH_OP_DELETE, 0, &out, 1, nb2->rnh_index)), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	KT_EXPECT_EQ(vpn->rtb_refcnt, refs);
	// A later request makes the state anew.
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, a->ifl_index, &na)), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) != nullptr);
	KT_EXPECT_EQ(run(table_req(RNH_OP_DELETE, 0, &out, 1, na->rnh_index)), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	restore_nbr();
}

KTEST(RnhTable, RefusedRequests)
{
	install_table();
	struct rtb *vpn = rttest::new_table("lv-refused", 2);
	KT_ASSERT_TRUE(vpn != nullptr);
	struct ifl_t *a = unit("tr-1/0/0", 1, 0, vpn), *bare = unit("tr-1/0/1", 1);
	struct ifl_t *irb = unit("irb-r", 1, RNH_IRB_PORTTYPE, vpn);
	struct rnh_t *plain = rttest::plain_nh();
	struct rnh_t *own = rt_table_get(2, 0)->rtb_table_nh;
	KT_ASSERT_TRUE(own != nullptr);
	int fd = kt_klog_open();
	struct {
		int op;
		uint8_t af;
		uint32_t ifl, index, uflags;
		int error;
		const char *line;
	} cases[] = {
		{ RNH_OP_ADD, 7, a->ifl_index, 0, RNHUF_LOC_VPN, EINVAL, "rnh_table_loc_vpn_add: unsupported family (7)" },
		{ RNH_OP_ADD, 2, a->ifl_index, 0, 0, EINVAL, nullptr },
		{ RNH_OP_ADD, 2, 999999, 0, RNHUF_LOC_VPN, ENOENT, "no matching IFL found for index 999999" },
		{ RNH_OP_ADD, 2, bare->ifl_index, 0, RNHUF_LOC_VPN, ENOENT, "no matching route table found for IFL index" },
		{ RNH_OP_ADD, 28, a->ifl_index, 0, RNHUF_LOC_VPN, ENOENT, "no matching route table found for IFL index" },
		// An IRB unit without a bridge domain.
		{ RNH_OP_ADD, 2, irb->ifl_index, 0, RNHUF_LOC_VPN, EDEADLK, nullptr },
		{ RNH_OP_CHANGE, 2, 0, plain->rnh_index, RNHUF_LOC_VPN, EINVAL, nullptr },
		{ RNH_OP_CHANGE, 2, 0, 999999, RNHUF_LOC_VPN, ENOENT, nullptr },
		// The route table's own table next hop is not a daemon's to delete.
		{ RNH_OP_DELETE, 2, 0, own->rnh_index, 0, EOPNOTSUPP, nullptr },
	};
	for (const auto &c : cases) {
		struct rnh_t *out;
		u_int seq = msgbufp->write_seq;
		struct rnh_req_t r = table_req(c.op, c.ifl, &out, 1, c.index);
		r.rnh_req_af = c.af;
		r.rnh_req_uflags = c.uflags;
		KT_EXPECT_EQ(run(r), c.error);
		if (c.line != nullptr)
			KT_EXPECT_TRUE(log_has(seq, c.line));
	}
	KT_EXPECT_TRUE(own == rt_table_get(2, 0)->rtb_table_nh);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	// Operations the kind does not know.
	struct rnh_table_req tr = {};
	tr.op = 7;
	int out_flag = 0;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rnh_table_request(&tr, &out_flag), EOPNOTSUPP);
	KT_EXPECT_TRUE(log_has(seq, "rnh_table_request: unsupported operation (7)"));
	if (fd >= 0)
		kt_klog_close(fd);
	restore_nbr();
}

// An aggregated unit's next hop is an indirect one over a unilist of the
// scalar next hops of its links' engines; links on an engine it has already
// change nothing, a link on a new engine rebuilds it.
KTEST(RnhTable, AggregateFollowsItsLinksEngines)
{
	install_table();
	struct rtb *vpn = rttest::new_table("lv-agg", 2);
	KT_ASSERT_TRUE(vpn != nullptr);
	struct ifl_t *agg = unit("ae-t0", 0, AGG_PORT, vpn);
	struct ifl_t *l1 = unit("ta-1/0/0", 1), *l1b = unit("ta-1/0/1", 1), *l2 = unit("ta-2/0/0", 2),
		     *l3 = unit("ta-3/0/0", 3);
	nb.links[0] = l1;
	nb.links[1] = l1b;
	nb.links[2] = l2;
	nb.nlinks = 3;
	struct rnh_t *lva;
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, agg->ifl_index, &lva)), 0);
	KT_ASSERT_TRUE(lva != nullptr);
	KT_EXPECT_EQ(lva->rnh_type, RNH_INDR);
	KT_EXPECT_TRUE(lva->rnh_nhfree == rnh_table_loc_vpn_agg_indirect_free);
	struct rnh_t *fwd = rnhindr_get_fwdnh(lva);
	uint16_t e[8];
	KT_ASSERT_EQ(engines(fwd, e, 8), 2u);
	KT_EXPECT_EQ(e[0], 256);
	KT_EXPECT_EQ(e[1], 512);
	KT_EXPECT_EQ(rnh_table_loc_vpn_derive_unilist_proto(fwd), 2);
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id);
	KT_ASSERT_TRUE(lvr != nullptr);
	KT_EXPECT_EQ(lvs_refs(lvr, 256), 1u);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 1u);
	uint16_t dev = 0;
	KT_EXPECT_TRUE(rnh_table_loc_vpn_find_agg_ifd_index_for_indirect(lvr, lva, &dev));
	KT_EXPECT_EQ(dev, agg->ifl_dev->ifd_index);
	KT_EXPECT_FALSE(rnh_table_loc_vpn_find_bd_index_for_indirect(lvr, lva, &dev));
	uint32_t found = 0;
	KT_EXPECT_TRUE(rnh_table_loc_vpn_find_nh_index_for_iff(iff_find(agg, 2), &found));
	KT_EXPECT_EQ(found, lva->rnh_index);
	// The same request again: the same next hop.
	struct rnh_t *again;
	KT_EXPECT_EQ(run(table_req(RNH_OP_ADD, agg->ifl_index, &again)), 0);
	KT_EXPECT_TRUE(again == lva);

	// A link joins on engine 256, which the unilist has: nothing changes.
	nb.links[3] = l1b;
	rnh_table_loc_vpn_handle_agg_member_add(l1b, agg);
	KT_EXPECT_TRUE(rnhindr_get_fwdnh(lva) == fwd);
	// One on a new engine: a unilist of three.
	nb.links[3] = l3;
	nb.nlinks = 4;
	rnh_table_loc_vpn_handle_agg_member_add(l3, agg);
	struct rnh_t *fwd3 = rnhindr_get_fwdnh(lva);
	KT_EXPECT_TRUE(fwd3 != fwd);
	KT_EXPECT_EQ(engines(fwd3, e, 8), 3u);
	KT_EXPECT_EQ(lvs_refs(lvr, 256), 1u);
	KT_EXPECT_EQ(lvs_refs(lvr, 768), 1u);
	// A link leaves whose engine another link still has: nothing changes.
	nb.links[0] = l3;
	nb.nlinks = 3;   // l3, l1b, l2
	rnh_table_loc_vpn_handle_agg_member_delete(l1, agg);
	KT_EXPECT_TRUE(rnhindr_get_fwdnh(lva) == fwd3);
	// The only link of engine 512 leaves: its scalar next hop goes.
	nb.links[2] = nb.links[1];
	nb.nlinks = 2;   // l3, l1b
	rnh_table_loc_vpn_handle_agg_member_delete(l2, agg);
	KT_EXPECT_EQ(engines(rnhindr_get_fwdnh(lva), e, 8), 2u);
	KT_EXPECT_EQ(e[0], 768);
	KT_EXPECT_EQ(e[1], 256);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 0xffffffffu);

	// The daemon's delete: the indirect goes, and with it every entry.
	struct rnh_t *out;
	struct rnh_req_t d = req(RNH_OP_DELETE, RNH_INDR, lva->rnh_index, &out);
	KT_EXPECT_EQ(run(d), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);

	// Seventeen links are refused and leave nothing.
	struct ifl_t *many[17];
	for (uint32_t i = 0; i < 17; i++) {
		char name[16];
		snprintf(name, sizeof(name), "tm-%u/0/0", i);
		many[i] = unit(name, (uint8_t)(i + 1));
		nb.links[i] = many[i];
	}
	nb.nlinks = 17;
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(run(table_req(RNH_OP_ADD, agg->ifl_index, &out)), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "number of links (17) exceeds limit (16)"));
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	if (fd >= 0)
		kt_klog_close(fd);
	restore_nbr();
}

// An IRB unit's next hop spans the engines of its bridge domain's members,
// aggregated members by their links; past 16 engines it is refused whole.
KTEST(RnhTable, IrbSpansItsBridgeDomain)
{
	install_table();
	struct rtb *vpn = rttest::new_table("lv-irb", 2);
	KT_ASSERT_TRUE(vpn != nullptr);
	struct ifl_t *irb = unit("irb-t", 0, RNH_IRB_PORTTYPE, vpn);
	struct ifl_t *m1 = unit("ti-1/0/0", 1), *agg = unit("ae-t1", 0, AGG_PORT), *l2 = unit("ti-2/0/0", 2),
		     *l3 = unit("ti-3/0/0", 3);
	nb.links[0] = l2;
	nb.links[1] = l3;
	nb.nlinks = 2;
	nb.irb_bd = 9;
	nb.bd = 9;
	nb.irb = irb->ifl_index;
	nb.members[0] = m1->ifl_index;
	nb.members[1] = agg->ifl_index;
	nb.nmembers = 2;
	struct rnh_t *lvi;
	KT_ASSERT_EQ(run(table_req(RNH_OP_ADD, irb->ifl_index, &lvi)), 0);
	KT_ASSERT_TRUE(lvi != nullptr && lvi->rnh_type == RNH_INDR);
	uint16_t e[8];
	KT_EXPECT_EQ(engines(rnhindr_get_fwdnh(lvi), e, 8), 3u);
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id);
	uint16_t bd = 0;
	KT_EXPECT_TRUE(rnh_table_loc_vpn_find_bd_index_for_indirect(lvr, lvi, &bd));
	KT_EXPECT_EQ(bd, 9);
	// A member leaves the bridge domain.
	nb.nmembers = 1;
	rnh_table_loc_vpn_handle_irb_member_change(irb);
	KT_EXPECT_EQ(engines(rnhindr_get_fwdnh(lvi), e, 8), 1u);
	KT_EXPECT_EQ(e[0], 256);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 0xffffffffu);
	// A link of the aggregated member rebuilds the LVIs it is in.
	nb.nmembers = 2;
	rnh_table_loc_vpn_handle_irb_member_change(irb);
	KT_EXPECT_EQ(engines(rnhindr_get_fwdnh(lvi), e, 8), 3u);
	struct rnh_t *out;
	KT_EXPECT_EQ(run(req(RNH_OP_DELETE, RNH_INDR, lvi->rnh_index, &out)), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);

	// A bridge domain that does not exist; one past 16 engines.
	int fd = kt_klog_open();
	nb.bd = 10;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(run(table_req(RNH_OP_ADD, irb->ifl_index, &out)), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "no bridge domain found for BD index 9"));
	nb.bd = 9;
	for (uint32_t i = 0; i < 17; i++) {
		char name[16];
		snprintf(name, sizeof(name), "tb-%u/0/0", i);
		nb.members[i] = unit(name, (uint8_t)(i + 1))->ifl_index;
	}
	nb.nmembers = 17;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(run(table_req(RNH_OP_ADD, irb->ifl_index, &out)), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "number of required chile nexthops exceeds limit (16)"));
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	if (fd >= 0)
		kt_klog_close(fd);
	restore_nbr();
}

// A replicated kernel takes the engine from the request and mirrors the
// master's indirect next hops by their device or bridge-domain items.
KTEST(RnhTable, ReplicaTakesTheEngineAndMirrors)
{
	install_table();
	// The table and its next hops are the master's, made before.
	struct rtb *vpn = rttest::new_table("lv-rep", 2);
	KT_ASSERT_TRUE(vpn != nullptr);
	struct ifl_t *a = unit("tp-1/0/0", 1, 0, vpn);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	struct rnh_t *out;
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	struct rnh_msg none = {};
	struct rnh_req_t r = table_req(RNH_OP_ADD, a->ifl_index, &out, 1, 4321);
	r.rnh_req_msg = &none;
	KT_EXPECT_EQ(run(r), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "no PFE ID passed to replicated kernel"));
	struct rnh_msg_item it[2] = { { RNH_ITEM_PFE_ID, 0, 0x700, 0, nullptr }, { RNH_ITEM_ADDERS, 0, 0x2, 0, nullptr } };
	struct rnh_msg msg = { 0, 0, 2, it };
	r = table_req(RNH_OP_ADD, a->ifl_index, &out, 1, 4321);
	r.rnh_req_msg = &msg;
	KT_ASSERT_EQ(run(r), 0);
	KT_ASSERT_TRUE(out != nullptr);
	KT_EXPECT_EQ(pfe_of(out), 0x700);
	KT_EXPECT_EQ(out->rnh_index, 4321u);
	KT_EXPECT_TRUE(is_nh_adder(out, 1));
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id);
	KT_ASSERT_TRUE(lvr != nullptr);

	// The master's indirect over it, with its bridge-domain item.
	rnhlist_info_rec el = {};
	el.rnhi_len = RNHLIST_INFO_SIZE;
	el.rnhi_nh_type = RNH_TABLE;
	el.rnhi_nh_index.index = out->rnh_index;
	el.rnhi_ifl_index.index = a->ifl_index;
	struct rnh_msg_item bdi[1] = { { RNH_ITEM_BD_INDEX, 0, 33, 0, nullptr } };
	struct rnh_msg bmsg = { 0, 0, 1, bdi };
	struct rnh_t *indr;
	struct rnh_req_t ir = req(RNH_OP_ADD, RNH_INDR, 5555, &indr, &bmsg);
	ir.rnh_req_uflags = RNHUF_LOC_VPN;
	ir.rnh_req_rtb_index = vpn->rtb_id;
	ir.rnh_req_fwd_type = RNH_UNILIST;
	ir.rnh_req_info = &el;
	ir.rnh_req_info_sel = 3;
	ir.rnh_req_info_len = RNHLIST_INFO_SIZE;
	// The master's index for the unilist beneath it.
	rec.cb.rtcb_type = RTCB_TYPE_NH;
	rec.cb.rtcb_op = RNH_OP_ADD;
	rec.cb.rtcb_addi = rec.cb.rtcb_addi_store;
	rec.cb.rtcb_addi_present = 1;
	KT_ASSERT_EQ(rnh_addi_set_nhindex(5556, 0), 0);
	KT_ASSERT_EQ(rnhindr_request(&ir, nullptr), 0);
	KT_EXPECT_EQ(rnhindr_get_fwdnh(indr)->rnh_index, 5556u);
	end_request();
	KT_ASSERT_TRUE(indr != nullptr);
	uint16_t bd = 0;
	KT_EXPECT_TRUE(rnh_table_loc_vpn_find_bd_index_for_indirect(lvr, indr, &bd));
	KT_EXPECT_EQ(bd, 33);
	KT_EXPECT_TRUE(indr->rnh_nhfree == rnh_table_loc_vpn_irb_indirect_free);
	KT_EXPECT_EQ(lvs_refs(lvr, 0x700), 1u);
	KT_EXPECT_EQ(lvr->lvr_count, 2);
	// Its delete gives the uses back once.
	struct rnh_req_t dr = req(RNH_OP_DELETE, RNH_INDR, indr->rnh_index, &out);
	KT_EXPECT_EQ(rnhindr_request(&dr, indr), 0);
	KT_EXPECT_EQ(lvs_refs(lvr, 0x700), 0u);
	KT_EXPECT_EQ(rnhindr_request(&dr, indr), 0);
	KT_EXPECT_EQ(lvs_refs(lvr, 0x700), 0u);
	end_request();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	if (fd >= 0)
		kt_klog_close(fd);
	restore_nbr();
}

// The protocol code of a localized unilist: its family's, or with adder 5
// its first member's; other next hops give 0.
KTEST(RnhTable, LocalizedUnilistProtocolCode)
{
	alignas(8) static uint8_t store[sizeof(struct rnh_list_t) + 2 * sizeof(struct rnhlist_member)];
	memset(store, 0, sizeof(store));
	auto *l = reinterpret_cast<struct rnh_list_t *>(store);
	struct rnh_t *ul = &l->rnhl_nh;
	static struct rnh_t member;
	memset(&member, 0, sizeof(member));
	member.rnh_type = RNH_TABLE;
	member.rnh_af = 28;
	rnhlist_members(l)[0].nh = &member;
	l->rnhl_nhops = 1;
	ul->rnh_type = RNH_UNILIST;
	ul->rnh_uflags = RNHUF_LOC_VPN;
	struct {
		uint8_t af;
		bool adder5;
		uint8_t want;
	} cases[] = { { 2, false, 2 }, { 28, false, 6 }, { 7, false, 0 }, { 2, true, 6 } };
	for (const auto &c : cases) {
		ul->rnh_af = c.af;
		if (c.adder5)
			KT_ASSERT_EQ(set_nh_adder(ul, 5, 1), 0);
		KT_EXPECT_EQ(rnh_table_loc_vpn_derive_unilist_proto(ul), c.want);
	}
	clear_nh_adder(ul, 5, 1);
	ul->rnh_uflags = 0;
	KT_EXPECT_EQ(rnh_table_loc_vpn_derive_unilist_proto(ul), 0);
	KT_EXPECT_EQ(rnh_table_loc_vpn_derive_unilist_proto(nullptr), 0);
}

// An indirect next hop whose forwarding next hop is replaced moves its
// token association: the old forwarding next hop loses it as parent, the
// new one gains it, and the count follows.
KTEST(RnhTable, IndirectChangeMovesItsAssociations)
{
	install_table();
	struct rnh_assoc_ops saved = rnh_assoc_hooks, ops = {};
	ops.unicast_tokens = 1;
	rnh_assoc_ops_register(&ops);
	struct ifl_t *ua = unit("tk-1/0/0", 1, 1, rt_table_get(2, 0)), *ub = unit("tk-1/0/1", 1, 0, rt_table_get(2, 0));
	struct rnh_t *a = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC), *b = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct { struct rnh_t *nh; struct ifl_t *ifl; } made[2] = { { a, ua }, { b, ub } };
	for (auto &m : made) {
		m.nh->rnh_type = RNH_UNICAST;
		m.nh->rnh_iff = iff_find(m.ifl, 2);
		m.nh->rnh_flags |= RNHF_RELEASED;
		rnh_attach(m.nh);
		rnh_ref_take(m.nh);   // the test's hold
	}
	nh_idx_rec idx = {};
	nh_idx_list_info_rec list = {};
	list.nh_indexes.ptr.set(&idx);
	list.nh_indexes.count = 1;
	auto indirect = [&](int op, struct rnh_t *fwd, struct rnh_t *existing, struct rnh_t **out) {
		idx.index = fwd->rnh_index;
		struct rnh_req_t r = req(op, RNH_INDR, existing != nullptr ? existing->rnh_index : 0, out);
		r.rnh_req_fwd_type = RNH_UNICAST;
		r.rnh_req_info = &list;
		r.rnh_req_info_sel = 10;
		r.rnh_req_info_len = 4;
		return run(r);
	};
	struct rnh_t *ind = nullptr;
	KT_ASSERT_EQ(indirect(RNH_OP_ADD, a, nullptr, &ind), 0);
	KT_ASSERT_TRUE(ind != nullptr);
	// The test is the indirect next hop's parent.
	static int above;
	struct assoc_arg_t commit = {};
	auto **ih = reinterpret_cast<struct assoc_event_t **>(&ind->rnh_assoc);
	KT_ASSERT_EQ(assoc_attach(ih, ind, ASSOC_EVENT_TOKENS, &above, nullptr, [](void *, void *, uint32_t, uint32_t) { return 0; },
			 0, 0, nullptr, &commit, ASSOC_HASH_INDIRECT),
	    0);
	uint32_t n = 0;
	KT_ASSERT_EQ(rnh_token_list_assoc_create(ind, &n), 0);
	KT_EXPECT_EQ(n, 1u);
	auto event = [](struct rnh_t *nh) {
		return assoc_lookup_event(reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc), ASSOC_EVENT_TOKENS);
	};
	KT_ASSERT_TRUE(event(a) != nullptr);
	KT_EXPECT_TRUE(assoc_lookup_parent(event(a), ind) != nullptr);
	struct rnh_t *out = nullptr;
	KT_ASSERT_EQ(indirect(RNH_OP_CHANGE, b, ind, &out), 0);
	KT_EXPECT_TRUE(rnhindr_get_fwdnh(ind) == b);
	KT_EXPECT_TRUE(event(a) == nullptr);
	KT_ASSERT_TRUE(event(b) != nullptr);
	KT_EXPECT_TRUE(assoc_lookup_parent(event(b), ind) != nullptr);
	KT_EXPECT_EQ(event(ind)->value, 0u);   // b's device has no port type
	KT_EXPECT_EQ(rnh_token_list_assoc_terminate(ind), 0);
	assoc_delete_event_all(ih);
	rnh_assoc_ops_register(&saved);
	restore_nbr();
}

// An aggregated unit in table `tab` (prefix `p`) over two links on
// engines 256 and 512, and its localized indirect next hop (null when
// refused).
struct two_link_agg {
	struct rtb *vpn = nullptr;
	struct ifl_t *agg = nullptr, *l1 = nullptr, *l2 = nullptr;
	struct rnh_t *lva = nullptr;
	two_link_agg(const char *tab, char p)
	{
		char n[4][16];
		snprintf(n[0], sizeof(n[0]), "ae-%c0", p);
		snprintf(n[1], sizeof(n[1]), "t%c-1/0/0", p);
		snprintf(n[2], sizeof(n[2]), "t%c-2/0/0", p);
		vpn = rttest::new_table(tab, 2);
		if (vpn == nullptr)
			return;
		agg = unit(n[0], 0, AGG_PORT, vpn);
		l1 = unit(n[1], 1);
		l2 = unit(n[2], 2);
		nb.links[0] = l1;
		nb.links[1] = l2;
		nb.nlinks = 2;
		if (run(table_req(RNH_OP_ADD, agg->ifl_index, &lva)) != 0)
			lva = nullptr;
	}
};

// A daemon that points an aggregate's localized indirect next hop at a
// next hop of its own gives back the old unilist's uses of the engines'
// scalar next hops: those no other unilist uses go, and the indirect's
// delete later finds nothing more to give back.
KTEST(RnhTable, DaemonsChangeOfALocalizedIndirectGivesItsEnginesBack)
{
	install_table();
	two_link_agg a("lv-chg", 'c');
	KT_ASSERT_TRUE(a.lva != nullptr);
	struct rnh_t *lva = a.lva;
	struct rtb *vpn = a.vpn;
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id);
	KT_ASSERT_TRUE(lvr != nullptr);
	KT_EXPECT_EQ(lvs_refs(lvr, 256), 1u);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 1u);
	// The daemon's own unicast next hop on the first link.
	struct rnh_t *uc = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(uc != nullptr);
	uc->rnh_type = RNH_UNICAST;
	uc->rnh_iff = iff_find(unit("tc-1/0/1", 1, 0, rt_table_get(2, 0)), 2);
	uc->rnh_flags |= RNHF_RELEASED;
	rnh_attach(uc);
	rnh_ref_take(uc);   // the test's hold
	nh_idx_rec idx = {};
	idx.index = uc->rnh_index;
	nh_idx_list_info_rec list = {};
	list.nh_indexes.ptr.set(&idx);
	list.nh_indexes.count = 1;
	struct rnh_t *out = nullptr;
	struct rnh_req_t r = req(RNH_OP_CHANGE, RNH_INDR, lva->rnh_index, &out);
	r.rnh_req_fwd_type = RNH_UNICAST;
	r.rnh_req_info = &list;
	r.rnh_req_info_sel = 10;
	r.rnh_req_info_len = 4;
	KT_ASSERT_EQ(run(r), 0);
	KT_EXPECT_TRUE(rnhindr_get_fwdnh(lva) == uc);
	KT_EXPECT_EQ(lvs_refs(lvr, 256), 0xffffffffu);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 0xffffffffu);
	// The delete: the indirect and the table's state go, with no complaint.
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	struct rnh_req_t d = req(RNH_OP_DELETE, RNH_INDR, lva->rnh_index, &out);
	KT_EXPECT_EQ(run(d), 0);
	KT_EXPECT_TRUE(rnh_table_loc_vpn_lvr_get(2, vpn->rtb_id) == nullptr);
	KT_EXPECT_FALSE(log_has(seq, "inconsistent unilist ref"));
	KT_EXPECT_FALSE(log_has(seq, "wrong type"));
	if (fd >= 0)
		kt_klog_close(fd);
	restore_nbr();
}

// A link of engine 512 that flaps: while the unilist of the members
// without it is still being deleted (its peers have not all let it go),
// the unilist layer refuses a new one of the same members (EBUSY). The
// aggregate's indirect next hop keeps the older set only until that
// unilist has gone; then it is made again from the links as they are.
KTEST(RnhTable, AggregateRefusedWhileItsUnilistIsDeletedFollowsLater)
{
	install_table();
	two_link_agg a("lv-flp", 'f');
	KT_ASSERT_TRUE(a.lva != nullptr);
	uint16_t e[8];
	// The link leaves and comes back: the unilist of engine 256 alone is
	// made and replaced, and waits in the deleted tree.
	nb.nlinks = 1;
	rnh_table_loc_vpn_handle_agg_member_delete(a.l2, a.agg);
	struct rnh_t *alone = rnhindr_get_fwdnh(a.lva);
	KT_ASSERT_EQ(engines(alone, e, 8), 1u);
	nb.nlinks = 2;
	rnh_table_loc_vpn_handle_agg_member_add(a.l2, a.agg);
	KT_ASSERT_EQ(engines(rnhindr_get_fwdnh(a.lva), e, 8), 2u);
	// It leaves again: refused for now.
	nb.nlinks = 1;
	rnh_table_loc_vpn_handle_agg_member_delete(a.l2, a.agg);
	KT_EXPECT_EQ(engines(rnhindr_get_fwdnh(a.lva), e, 8), 2u);
	// Every peer has let the old unilist go (what the ifstate layer does
	// then): the indirect next hop follows the one link left.
	mtx_lock(&Giant);
	rnhlist_rm_node_and_free(alone);
	mtx_unlock(&Giant);
	pause("kt_lvr", hz / 10);
	KT_ASSERT_EQ(engines(rnhindr_get_fwdnh(a.lva), e, 8), 1u);
	KT_EXPECT_EQ(e[0], 256);
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(2, a.vpn->rtb_id);
	KT_ASSERT_TRUE(lvr != nullptr);
	KT_EXPECT_EQ(lvs_refs(lvr, 256), 1u);
	KT_EXPECT_EQ(lvs_refs(lvr, 512), 0xffffffffu);
	restore_nbr();
}
