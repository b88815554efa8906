// Reading the VPLS instances: their aux records in table-id order, the
// walk of an instance's families by the side they face, and the bridge
// tag an instance's table options make visible.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/net/ifreq/if_req.h"
#include "schema/info.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"

namespace {

struct ifl_t *ether_unit(const char *name)
{
	struct ifd_t *d = iftest::new_ifd(name, 0);
	d->ifd_media.ifm_type = 3;
	KT_EXPECT_EQ(ifd_attach(d), 0);
	struct ifl_t *l = iftest::new_ifl(0);
	KT_EXPECT_EQ(ifl_attach(d, l, 0, 0), 0);
	return l;
}

int seen;
uint32_t last_seen;

int count_unit(struct ifl_t *ifl, void *stop)
{
	seen++;
	last_seen = ifl->ifl_index;
	return stop != nullptr ? 1 : 0;
}

} // namespace

KTEST(VplsInstances, AuxRecordsInTableIdOrder)
{
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(vpls_get_rtb_aux_least() == nullptr);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 40, "vpls-40", 0), 0);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 12, "vpls-12", 0), 0);
	struct vpls_rtb_aux *a = vpls_get_rtb_aux_least();
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->vpls_rtb->rtb_id, 12);
	a = vpls_get_rtb_aux_next(a);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->vpls_rtb->rtb_id, 40);
	KT_EXPECT_TRUE(vpls_get_rtb_aux_next(a) == nullptr);
	KT_EXPECT_TRUE(vpls_get_rtb_aux_next(nullptr) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(VplsInstances, WalkTheFamiliesBySide)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 7, "vpls-7", 0), 0);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 8, "vpls-8", 0), 0);
	struct ifl_t *ce = ether_unit("ge-0/4/0"), *ve = ether_unit("ge-0/4/1"), *other = ether_unit("ge-0/4/2");
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(kt_vpls_family(ce, 7, 0, &f), 0);
	KT_ASSERT_EQ(kt_vpls_family(ve, 7, VPLS_IFF_VE, &f), 0);
	KT_ASSERT_EQ(kt_vpls_family(other, 8, 0, &f), 0);
	static const struct {
		int which;
		int count;
		uint32_t last;
	} cases[] = { { VPLS_WALK_CE, 1, 0 }, { VPLS_WALK_VE, 1, 1 }, { VPLS_WALK_CE | VPLS_WALK_VE, 2, 2 }, { 0, 0, 3 } };
	for (const auto &c : cases) {
		seen = 0;
		last_seen = 0;
		KT_EXPECT_EQ(vpls_walk_rt_inst_ifls(7, c.which, count_unit, nullptr), 0);
		KT_EXPECT_EQ(seen, c.count);
		if (c.last == 0)
			KT_EXPECT_EQ(last_seen, ce->ifl_index);
		else if (c.last == 1)
			KT_EXPECT_EQ(last_seen, ve->ifl_index);
	}
	// a non-zero result stops the walk
	seen = 0;
	KT_EXPECT_EQ(vpls_walk_rt_inst_ifls(7, VPLS_WALK_CE | VPLS_WALK_VE, count_unit, &seen), 1);
	KT_EXPECT_EQ(seen, 1);
	KT_EXPECT_EQ(vpls_walk_rt_inst_ifls(99, VPLS_WALK_CE, count_unit, nullptr), -1);
	mtx_unlock(&Giant);
}

KTEST(VplsInstances, BridgeTagByTheTablesTagKind)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 9, "vpls-9", 0), 0);
	struct rtb *t = rt_table_get(AF_VPLS, 9);
	KT_ASSERT_TRUE(t != nullptr);
	struct ifl_t *u = ether_unit("ge-0/4/3");
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(kt_vpls_family(u, 9, 0, &f), 0);
	int kind = -1;
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_rtb(t, &kind) == nullptr);
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_iff(f, &kind) == nullptr);
	static const struct {
		uint32_t option;
		int kind;
	} cases[] = { { RTB_OPT_VTAG_KIND1, 1 }, { RTB_OPT_VTAG_KIND2, 2 }, { RTB_OPT_VTAG_KIND1 | RTB_OPT_VTAG_KIND2, 1 } };
	const uint32_t keep = t->rtb_options;
	for (const auto &c : cases) {
		t->rtb_options = keep | c.option;
		const uint16_t *v = vpls_get_bridge_vtag_from_rtb(t, &kind);
		KT_ASSERT_TRUE(v != nullptr);
		KT_EXPECT_EQ(kind, c.kind);
		KT_EXPECT_EQ(v[0], 4095);
		KT_EXPECT_EQ(v[1], 4095);
		KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_iff(f, &kind) == v);
	}
	t->rtb_options = keep;
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_rtb(rt_table_get(AF_INET, 0), &kind) == nullptr);
	// not an IRB unit: no bridge domain to read
	KT_EXPECT_TRUE(vpls_get_vxlan_vlan_insertion_from_irb(u) == nullptr);
	mtx_unlock(&Giant);
}

// The instance's aux record: made once (EEXIST again), only for a VPLS
// table and ops 1 and 3, freed once (ENOENT again), and made anew after.
KTEST(VplsInstances, AuxRecordOps)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 5, "vpls-5", 0), 0);
	struct rtb *t = rt_table_get(AF_VPLS, 5);
	KT_ASSERT_TRUE(t != nullptr);
	struct vpls_rtb_aux *a = get_vpls_rtb_aux(5);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->vpls_rtb_aux_max_learnt, vpls_max_l2addr_learnt_per_table);
	KT_EXPECT_EQ(a->rtb_vpls_pbb_peer, -1);
	KT_EXPECT_EQ(a->rtb_vpls_pbbn_id, 255);
	KT_EXPECT_NE(a->rtb_vpls_default_bd, VPLS_BD_NONE);
	KT_EXPECT_EQ(vpls_rtb_aux_op(t, VPLS_AUX_ADD), EEXIST);
	KT_EXPECT_EQ(vpls_rtb_aux_op(t, 5), EINVAL);
	KT_EXPECT_EQ(vpls_rtb_aux_op(rt_table_get(AF_INET, 0), VPLS_AUX_ADD), EINVAL);
	KT_EXPECT_EQ(vpls_rtb_aux_op(t, VPLS_AUX_DELETE), 0);
	KT_EXPECT_TRUE(get_vpls_rtb_aux(5) == nullptr);
	KT_EXPECT_EQ(vpls_rtb_aux_op(t, VPLS_AUX_DELETE), ENOENT);
	KT_EXPECT_EQ(vpls_rtb_aux_op(t, VPLS_AUX_ADD), 0);
	KT_EXPECT_TRUE(get_vpls_rtb_aux(5) != nullptr);
	mtx_unlock(&Giant);
}

namespace {

struct heard {
	struct rtb *rtb;
	struct iff_t *iff;
	int op;
	void *arg;
	int calls;
} last_heard;

void hear(struct rtb *rtb, struct iff_t *iff, int op, void *arg)
{
	last_heard = { rtb, iff, op, arg, last_heard.calls + 1 };
}
void hear2(struct rtb *, struct iff_t *, int, void *) {}
void hear3(struct rtb *, struct iff_t *, int, void *) {}
void hear4(struct rtb *, struct iff_t *, int, void *) {}

int status_down(struct iff_t *f, uint16_t v)
{
	ifftlv_viff_status_down_rec r = { v };
	struct if_info_item it = { 165, &r, 4, (uint32_t)sizeof(r) };
	int changed = 0;
	return vpls_set_iff_tlv_info(f, &it, 1, &changed);
}

uint32_t list_units(uint16_t tid, uint32_t *out, uint32_t cap)
{
	uint32_t n = 0;
	for (struct vpls_iff_aux *a = get_vpls_rtb_aux(tid)->rtb_vpls_ifl_list; a != nullptr && n < cap; a = a->viff_rtb_next)
		out[n++] = a->viff_ifl_index;
	return n;
}

// Instance tid with a customer-facing family on unit 0 of a new port: the
// family's aux record, or null.
struct vpls_iff_aux *instance_and_family(uint16_t tid, const char *port, struct ifl_t **u, struct iff_t **f)
{
	char name[16];
	snprintf(name, sizeof(name), "vpls-%u", (unsigned)tid);
	if (rt_table_add_builtin(AF_VPLS, tid, name, 0) != 0)
		return nullptr;
	*u = ether_unit(port);
	return kt_vpls_family(*u, tid, 0, f) == 0 ? vpls_iff_aux_lookup((*u)->ifl_index) : nullptr;
}

} // namespace

// An instance's aux record is found by its key {50, 0, id} and keeps the
// table's name; it goes with its table.
KTEST(VplsInstances, AuxRecordKeyAndName)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 300, "vpls-300", 0), 0);
	struct vpls_rtb_aux *a = get_vpls_rtb_aux(300);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(a == vpls_rtb_aux_of(rt_table_get(AF_VPLS, 300)));
	const uint8_t key[4] = { AF_VPLS, 0, 300 >> 8, 300 & 0xff };
	KT_EXPECT_EQ(memcmp(a->vpls_rtb_aux_key, key, sizeof(key)), 0);
	KT_EXPECT_STREQ(a->vpls_rtb_aux_name, "vpls-300");
	KT_EXPECT_TRUE(get_vpls_rtb_aux(301) == nullptr);
	mtx_unlock(&Giant);
}

// The families of an instance that are active (not held down by the daemon)
// are on its list in the order they came; the callbacks of loadable modules
// hear each entry and exit.
KTEST(VplsInstances, ActiveFamiliesListAndCallbacks)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 31, "vpls-31", 0), 0);
	last_heard = {};
	int tag = 0;
	KT_EXPECT_EQ(vpls_register_ifl_record_cb(hear, &tag, VPLS_AUX_ADD), 0);
	struct ifl_t *u1 = ether_unit("ge-0/5/0"), *u2 = ether_unit("ge-0/5/1");
	struct iff_t *f1 = nullptr, *f2 = nullptr;
	KT_ASSERT_EQ(kt_vpls_family(u1, 31, 0, &f1), 0);
	KT_EXPECT_EQ(last_heard.calls, 1);
	KT_EXPECT_TRUE(last_heard.iff == f1 && last_heard.op == VPLS_AUX_ADD && last_heard.arg == &tag);
	KT_EXPECT_TRUE(last_heard.rtb == rt_table_get(AF_VPLS, 31));
	KT_ASSERT_EQ(kt_vpls_family(u2, 31, 0, &f2), 0);
	uint32_t got[4];
	KT_ASSERT_EQ(list_units(31, got, 4), 2u);
	KT_EXPECT_EQ(got[0], u1->ifl_index);
	KT_EXPECT_EQ(got[1], u2->ifl_index);

	// held down: off the list (and out of the walk); up again: at the tail
	KT_EXPECT_EQ(status_down(f1, 1), 0);
	KT_EXPECT_EQ(last_heard.op, VPLS_AUX_DELETE);
	KT_ASSERT_EQ(list_units(31, got, 4), 1u);
	KT_EXPECT_EQ(got[0], u2->ifl_index);
	seen = 0;
	KT_EXPECT_EQ(vpls_walk_rt_inst_ifls(31, VPLS_WALK_CE, count_unit, nullptr), 0);
	KT_EXPECT_EQ(seen, 1);
	KT_EXPECT_EQ(status_down(f1, 0), 0);
	KT_ASSERT_EQ(list_units(31, got, 4), 2u);
	KT_EXPECT_EQ(got[1], u1->ifl_index);

	// a family's delete takes it off
	const int calls = last_heard.calls;
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(u2, f2, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_EQ(last_heard.calls, calls + 1);
	KT_EXPECT_TRUE(last_heard.iff == f2 && last_heard.op == VPLS_AUX_DELETE);
	KT_ASSERT_EQ(list_units(31, got, 4), 1u);
	KT_EXPECT_EQ(got[0], u1->ifl_index);

	// the slots: three, each function once, and only registered ones removed
	static const struct {
		vpls_ifl_record_cb_t fn;
		int op;
		int error;
	} regs[] = { { hear, VPLS_AUX_ADD, EEXIST }, { hear2, VPLS_AUX_ADD, 0 }, { hear3, VPLS_AUX_ADD, 0 },
		{ hear4, VPLS_AUX_ADD, ENOMEM }, { hear4, VPLS_AUX_DELETE, ENOENT }, { hear4, 2, EINVAL },
		{ hear2, VPLS_AUX_DELETE, 0 }, { hear3, VPLS_AUX_DELETE, 0 }, { hear, VPLS_AUX_DELETE, 0 } };
	for (const auto &r : regs)
		KT_EXPECT_EQ(vpls_register_ifl_record_cb(r.fn, nullptr, r.op), r.error);
	KT_EXPECT_EQ(status_down(f1, 1), 0);
	KT_EXPECT_EQ(last_heard.calls, calls + 1);   // nobody listens any more
	mtx_unlock(&Giant);
}

// A family left on the list when its instance goes keeps no link into the
// instance's freed record: its own delete afterwards is safe.
KTEST(VplsInstances, FamilyOutlivesItsInstance)
{
	mtx_lock(&Giant);
	struct ifl_t *u = nullptr;
	struct iff_t *f = nullptr;
	struct vpls_iff_aux *a = instance_and_family(32, "ge-0/5/2", &u, &f);
	KT_ASSERT_TRUE(a != nullptr);
	KT_ASSERT_EQ(vpls_rtb_aux_op(rt_table_get(AF_VPLS, 32), VPLS_AUX_DELETE), 0);
	KT_EXPECT_TRUE(a->viff_rtb_prevp == nullptr && a->viff_rtb_next == nullptr);
	struct iff_t *gone = nullptr;
	KT_EXPECT_EQ(vpls_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
	mtx_unlock(&Giant);
}

// A family's switching information for the engines: the header and one
// entry per set bit, only option 1 filled; a family without options still
// sends the header. Its learning words come from its aux record.
KTEST(VplsInstances, SwitchingInformationAndMessageWords)
{
	mtx_lock(&Giant);
	struct ifl_t *u = nullptr;
	struct iff_t *f = nullptr;
	struct vpls_iff_aux *a = instance_and_family(33, "ge-0/5/3", &u, &f);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(vpls_fillup_eswitching_info(nullptr, nullptr), 0u);
	KT_EXPECT_EQ(vpls_fillup_eswitching_info(a, nullptr), 16u);
	const uint32_t empty = vpls_iff_aux_msg_add(nullptr, 0, f);
	KT_EXPECT_TRUE(empty > 0);

	a->viff_esw_bitmap = (1ull << 1) | (1ull << 3) | (1ull << 40);
	a->viff_esw_iff_flags[0] = 7;
	a->viff_esw_iff_flags[1] = 9;
	KT_ASSERT_EQ(vpls_fillup_eswitching_info(a, nullptr), 16u + 3 * 12);
	uint8_t buf[64];
	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(vpls_fillup_eswitching_info(a, buf), 0u);
	uint32_t w[4 + 9];
	memcpy(w, buf, sizeof(w) - 4);
	KT_EXPECT_EQ(w[0], 0xau);    // bitmap, low word first
	KT_EXPECT_EQ(w[1], 0x100u);
	KT_EXPECT_EQ(w[3], 3u);      // count
	KT_EXPECT_EQ(w[4], 1u);      // bit 1: selector 1 with the two words
	KT_EXPECT_EQ(w[5], 7u);
	KT_EXPECT_EQ(w[6], 9u);
	for (int i = 7; i < 13 - 1; i++)
		KT_EXPECT_EQ(w[i], 0u);   // the other bits' entries stay zero
	const uint32_t full = vpls_iff_aux_msg_add(nullptr, 0, f);
	KT_EXPECT_TRUE(full > empty);
	uint8_t enc[256];
	KT_ASSERT_TRUE(full <= sizeof(enc));
	KT_EXPECT_EQ(vpls_iff_aux_msg_add(enc, sizeof(enc), f), full);
	KT_EXPECT_EQ(vpls_iff_aux_msg_add(enc, full - 1, f), 0u);   // no room: nothing

	a->viff_max_learn = 40;
	a->viff_seq_no = 3;
	a->viff_stp_index = 5;
	a->viff_l2pt_enable = 0x11;
	uint32_t max = 1, l2pt = 1, nh = 1;
	uint16_t seq = 1, stp = 1;
	vpls_iff_msg_attr_add(f, &max, &seq, &stp, &l2pt, &nh);
	KT_EXPECT_EQ(max, 40u);
	KT_EXPECT_EQ(seq, 3);
	KT_EXPECT_EQ(stp, 5);
	KT_EXPECT_EQ(l2pt, 0x11u);
	KT_EXPECT_EQ(nh, 0u);   // no pseudowire next hop
	vpls_iff_msg_attr_add(nullptr, &max, &seq, &stp, &l2pt, &nh);
	KT_EXPECT_TRUE(max == 0 && seq == 0 && stp == 0 && l2pt == 0 && nh == 0);
	// not a pseudowire unit: nothing to report, and nothing breaks
	vpls_pw_membership_changes(u->ifl_index);
	vpls_pw_membership_changes(0);
	mtx_unlock(&Giant);
}
