// Route tables: the built-in tables and their permanent next hops at
// start-up, tables made, named and deleted per family, default tables of
// logical routers, unit bindings, attributes and table next hops.
#include "sys/netbridge/vlan.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

KTEST(RtTable, ReservedTablesAtStartUp)
{
	static const char *const names[3] = { "default", "__corvant_private1__", "__corvant_private2__" };
	static const uint8_t afs[2] = { 2, 28 };
	for (uint8_t af : afs) {
		for (uint16_t id = 0; id < 3; id++) {
			struct rtb *t = rt_table_get(af, id);
			KT_ASSERT_TRUE(t != nullptr);
			KT_EXPECT_STREQ(t->rtb_name, names[id]);
			KT_EXPECT_TRUE(rt_table_name_find(af, 0, names[id]) == t);
			KT_EXPECT_EQ(t->rtb_kflags & RTB_KF_PRIVATE, id == 0 ? 0 : 1);
			KT_EXPECT_TRUE(t->rtb_discard_nh && t->rtb_reject_nh && t->rtb_recv_nh);
			KT_EXPECT_EQ(t->rtb_bcast_nh != nullptr, af == 2);
			// The layout fixes the indexes of the built-in tables' next hops.
			for (int k = 0; k < RTB_PERM_NHS; k++) {
				struct rnh_t *nh = *rtb_perm_nh_slot(t, k);
				if (nh) {
					KT_EXPECT_EQ(nh->rnh_index, rt_reserved_nh_perm_alloc(k, af, id));
					KT_EXPECT_EQ(nh->rnh_type, rtb_perm_nh_types[k]);
					KT_EXPECT_TRUE(nhid_lookup_idx(nh->rnh_index) == nh);
				}
			}
			KT_ASSERT_TRUE(t->rtb_table_nh != nullptr);
			KT_EXPECT_EQ(t->rtb_table_nh->rnh_index, rt_reserved_nh_table_idx_alloc(af, id));
			KT_EXPECT_TRUE(ifl_local_find(id) != nullptr);
			// An empty table answers its discard next hop (a packet of the
			// table's own family: an IPv6 key is longer).
			if (af == 2) {
				KT_EXPECT_TRUE(lookup(t, 0x01020304)->rt_nh == t->rtb_discard_nh);
			} else {
				uint8_t h6[40] = { 0x60 };
				h6[24] = 0x20;
				struct rtentry *rt = nullptr;
				rt_lookup_internal(t, h6, &rt);
				KT_EXPECT_TRUE(rt != nullptr && rt->rt_nh == t->rtb_discard_nh);
			}
		}
		KT_EXPECT_TRUE(lr_get_default_rtb(0, af) == rt_table_get(af, 0));
	}
	// Reserved ids do not go through the name index.
	KT_EXPECT_EQ(rt_table_name_index_lookup("default"), RTB_ID_NONE);
	KT_EXPECT_TRUE(ifd_local != nullptr && ifd_local->ifd_index == 0);
	KT_EXPECT_STREQ(ifd_local->ifd_name, ".local.");
	// The layout itself: ten families, range {1, 0, 3}.
	KT_EXPECT_EQ(rt_reserved_nh_table_idx_alloc(28, 2), 22u);
	KT_EXPECT_EQ(rt_reserved_nh_perm_alloc(5, 2, 0), 36u);
	KT_EXPECT_EQ(rt_reserved_nh_link_local_alloc(1, 1), 274u);
	KT_EXPECT_EQ(rt_table_id_reserved(36735), 0);   // three reserved ids in use
	// Multicast permanent routes of the IPv4 tables; none from the table kind.
	struct rtb *t0 = rt_table_get(2, 0);
	struct rtentry *mc = find(t0, ip(224, 0, 0, 0), 4);
	KT_ASSERT_TRUE(mc != nullptr);
	KT_EXPECT_TRUE(mc->rt_nh == t0->rtb_mdiscard_nh);
	KT_EXPECT_EQ(mc->rt_type, RTT_PERM);
	struct rnh_t *nh = nullptr;
	KT_EXPECT_EQ(rt_table_getnh(t0, RNH_TABLE, &nh), EOPNOTSUPP);
	KT_EXPECT_TRUE(nh == nullptr);
}

KTEST(RtTable, OneNameOneIdAcrossFamilies)
{
	install();
	struct rtb *v4t = new_table("blue", 2), *v6t = new_table("blue", 28);
	KT_ASSERT_TRUE(v4t != nullptr && v6t != nullptr);
	KT_EXPECT_EQ(v4t->rtb_id, v6t->rtb_id);
	KT_EXPECT_GE(v4t->rtb_id, 3);
	KT_EXPECT_EQ(rt_table_name_index_refs("blue"), 2u);
	uint16_t id = v4t->rtb_id;
	struct ifl_t *unit = ifl_local_find(id);
	KT_ASSERT_TRUE(unit != nullptr);
	KT_EXPECT_TRUE(iff_find(unit, 2) != nullptr && iff_find(unit, 28) != nullptr);
	KT_ASSERT_EQ(delete_table(v4t), 0);
	KT_EXPECT_TRUE(rt_table_get(2, id) == nullptr);
	KT_EXPECT_EQ(rt_table_name_index_lookup("blue"), id);
	KT_EXPECT_EQ(rt_table_name_index_refs("blue"), 1u);
	KT_EXPECT_TRUE(ifl_local_find(id) == unit);   // IPv6 still uses the unit
	KT_EXPECT_TRUE(iff_find(unit, 2) == nullptr);
	KT_ASSERT_EQ(delete_table(v6t), 0);
	KT_EXPECT_EQ(rt_table_name_index_lookup("blue"), RTB_ID_NONE);
	KT_EXPECT_TRUE(ifl_local_find(id) == nullptr);
	// A new name may take the freed id again.
	struct rtb *again = new_table("green");
	KT_ASSERT_TRUE(again != nullptr);
	KT_EXPECT_EQ(again->rtb_id, id);
	// An explicit id that disagrees with the name's id gives way to it.
	struct rtb *v6g = new_table("green", 28, 77);
	KT_ASSERT_TRUE(v6g != nullptr);
	KT_EXPECT_EQ(v6g->rtb_id, id);
}

KTEST(RtTable, AddErrors)
{
	install();
	KT_ASSERT_TRUE(new_table("dup") != nullptr);
	struct {
		const char *name;
		uint8_t af;
		int8_t type;
		uint8_t lrid;
		int want;
	} cases[] = {
		{ nullptr, 2, 4, 0, EDESTADDRREQ },
		{ "x1", 2, 4, LOGICAL_ROUTER_ID_UNSPEC, EDESTADDRREQ },
		{ "dup", 2, 4, 0, EEXIST },
		{ "x2", 2, 17, 0, EINVAL },
		{ "x3", 2, -3, 0, EINVAL },
		{ "x4", 2, 1, 0, EINVAL },         // IPv4 takes types 0, -2 and 4
		{ "x5", 0, 4, 0, EINVAL },
		{ "x6", 81, 4, 0, EINVAL },
		{ "x7", 13, 4, 0, EPROTONOSUPPORT }, // no table operations registered
	};
	for (auto &c : cases) {
		struct rt_table_req r = table_req(c.af, c.name);
		r.type = c.type;
		r.lrid = c.lrid;
		struct rtb *t = nullptr;
		KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), c.want);
	}
	// A failed add leaves neither the name nor a new logical router.
	KT_EXPECT_EQ(rt_table_name_index_lookup("x4"), RTB_ID_NONE);
	KT_EXPECT_TRUE(rt_table_name_find(2, 0, "x4") == nullptr);
	struct rt_table_req r = table_req(2, "x8");
	r.type = 9;
	r.lrid = 9;
	KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, nullptr, nullptr), EINVAL);
	KT_EXPECT_TRUE(lr_find(9) == nullptr);
	// Deleting what is not there.
	struct rt_table_req d = table_req(2, nullptr, 999);
	KT_EXPECT_EQ(rt_table_request(IF_OP_DELETE, &d, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(rt_table_request(6, &d, nullptr, nullptr), EOPNOTSUPP);
}

// A refused add gives back all it took: the local unit and family it
// made, the private mark it put on a unit another family's table shares,
// its name and a logical router made for it, also when the refusal comes
// after the family took the table (attributes a family has no use for).
KTEST(RtTable, RefusedAddsGiveBackWhatTheyTook)
{
	install();
	struct rtb *pub = new_table("shared");
	KT_ASSERT_TRUE(pub != nullptr);
	struct ifl_t *unit = ifl_local_find(pub->rtb_id);
	KT_ASSERT_TRUE(unit != nullptr);
	KT_ASSERT_EQ(unit->ifl_kflags & IFL_KF_PRIVATE, 0);
	struct rt_table_req r = table_req(28, "shared");
	r.type = 4;   // not an IPv6 kind
	r.hdr_private = 1;
	KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, nullptr, nullptr), EINVAL);
	KT_EXPECT_TRUE(ifl_local_find(pub->rtb_id) == unit);
	KT_EXPECT_EQ(unit->ifl_kflags & IFL_KF_PRIVATE, 0);
	KT_EXPECT_TRUE(iff_find(unit, 28) == nullptr);
	KT_EXPECT_EQ(rt_table_name_index_refs("shared"), 1u);

	static uint8_t attrs[RTB_TLV_SIZE];
	rtb_tlv_entry(attrs, 0, 10);
	struct {
		uint8_t af;
		int8_t type;
		bool with_attrs;
	} cases[] = {
		{ 2, 9, false },          // refused by the family
		{ 28, 0, false },         // refused half-way: a local default next hop
		{ AF_BRIDGE, 0, true },   // taken, then refused for its attributes
	};
	for (const auto &c : cases) {
		struct rt_table_req q = table_req(c.af, "refused", 40);
		q.type = c.type;
		q.lrid = 6;
		if (c.af == 28)
			q.def_rt_nh_type = 8;
		if (c.with_attrs) {
			q.attrs = attrs;
			q.nattrs = 1;
		}
		KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &q, nullptr, nullptr), EINVAL);
		KT_EXPECT_TRUE(rt_table_get(c.af, 40) == nullptr);
		KT_EXPECT_TRUE(ifl_local_find(40) == nullptr);
		KT_EXPECT_EQ(rt_table_name_index_lookup("refused"), RTB_ID_NONE);
		KT_EXPECT_TRUE(lr_find(6) == nullptr);
	}
}

KTEST(RtTable, DefaultTablesOfLogicalRouters)
{
	install();
	struct rtb *t[3];
	const uint16_t ids[3] = { 100, 50, 200 };
	const char *names[3] = { "lr-a", "lr-b", "lr-c" };
	for (int i = 0; i < 3; i++) {
		struct rt_table_req r = table_req(2, names[i], ids[i]);
		r.lrid = 5;
		KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &t[i], nullptr), 0);
		KT_EXPECT_EQ(t[i]->rtb_id, ids[i]);
	}
	KT_ASSERT_TRUE(lr_find(5) != nullptr);
	KT_EXPECT_EQ(lr_find(5)->lr_references, 3u);
	KT_EXPECT_TRUE(lr_get_default_rtb(5, 2) == t[0]);   // the first one made
	// The role moves upward only: to 200, not to 50.
	KT_ASSERT_EQ(delete_table(t[0]), 0);
	KT_EXPECT_TRUE(lr_get_default_rtb(5, 2) == t[2]);
	KT_EXPECT_EQ(lr_get_default_rtb_id(5, 2), 200);
	KT_ASSERT_EQ(delete_table(t[2]), 0);
	KT_EXPECT_TRUE(lr_find(5)->lr_default[2] == nullptr);
	// Without a default: logical router 0's, except for VPLS.
	KT_EXPECT_TRUE(lr_get_default_rtb(5, 2) == rt_table_get(2, 0));
	KT_EXPECT_TRUE(lr_get_default_rtb(9, 2) == rt_table_get(2, 0));
	KT_EXPECT_TRUE(lr_get_default_rtb(9, 50) == nullptr);
	// The last table of a logical router frees it.
	KT_ASSERT_EQ(delete_table(t[1]), 0);
	KT_EXPECT_TRUE(lr_find(5) == nullptr);
	KT_EXPECT_TRUE(match_lr_index(0, 2, 0, MATCH_RTB_ID, 9));
	KT_EXPECT_FALSE(match_lr_index(LOGICAL_ROUTER_ID_UNSPEC, 2, 0, MATCH_RTB_ID, 0));
	KT_EXPECT_FALSE(match_lr_index(1, 2, 0, MATCH_LR_ID, 2));
}

// A table that is still bound to a unit stays, deleted, until the binding
// goes; a deleted table takes no new binding.
KTEST(RtTable, BindingsKeepDeletedTables)
{
	install();
	struct rtb *a = new_table("bind-a"), *b = new_table("bind-b");
	KT_ASSERT_TRUE(a && b);
	uint32_t unit = ifl_local_find(0)->ifl_index;
	uint32_t idx = 0;
	struct rtb *out = nullptr;
	KT_ASSERT_EQ(rt_table_if_request(IF_OP_ADD, 2, unit, a->rtb_id, &idx, &out), 0);
	KT_EXPECT_TRUE(out == a);
	KT_EXPECT_EQ(a->rtb_refcnt, 1u);
	uint16_t aid = a->rtb_id;
	int reports = rec.rtbreports;
	// the family reports the reference, the table layer keeps it deleted
	KT_ASSERT_EQ(delete_table(a), EBUSY);
	KT_EXPECT_TRUE(rt_table_get(2, aid) == a);
	KT_EXPECT_TRUE(a->rtb_flags & RTBF_DELETED);
	KT_EXPECT_EQ(rec.rtbreports, reports + 1);
	KT_EXPECT_EQ(rec.last_op, IF_OP_CHANGE);
	struct rt_table_req d = table_req(2, nullptr, aid);
	KT_EXPECT_EQ(rt_table_request(IF_OP_DELETE, &d, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(rt_table_if_request(IF_OP_ADD, 2, unit, aid, &idx, &out), EDESTADDRREQ);
	// Re-binding moves the reference; the deleted table goes with it.
	KT_ASSERT_EQ(rt_table_if_request(IF_OP_CHANGE, 2, unit, b->rtb_id, &idx, &out), 0);
	KT_EXPECT_TRUE(rt_table_get(2, aid) == nullptr);
	KT_EXPECT_EQ(b->rtb_refcnt, 1u);
	KT_ASSERT_EQ(rt_table_if_request(RT_OP_GET, 2, unit, RTB_ID_NONE, &idx, &out), 0);
	KT_EXPECT_TRUE(out == b);
	KT_ASSERT_EQ(rt_table_if_request(IF_OP_DELETE, 2, unit, RTB_ID_NONE, &idx, &out), 0);
	KT_EXPECT_EQ(b->rtb_refcnt, 0u);
	KT_EXPECT_EQ(rt_table_if_request(RT_OP_GET, 2, unit, RTB_ID_NONE, &idx, &out), ENOENT);
	KT_EXPECT_EQ(rt_table_if_request(IF_OP_ADD, 2, 999999, b->rtb_id, &idx, &out), ENOENT);
	KT_EXPECT_EQ(rt_table_if_request(IF_OP_ADD, 0, unit, b->rtb_id, &idx, &out), ENOPROTOOPT);
}

KTEST(RtTable, GetNextChangeAndAttributes)
{
	install();
	KT_ASSERT_TRUE(new_table("zeta") && new_table("alpha"));
	struct rt_table_req r = table_req(2, nullptr);
	struct rtb *out = nullptr;
	KT_ASSERT_EQ(rt_table_request(RT_OP_GETNEXT, &r, &out, nullptr), 0);
	KT_EXPECT_STREQ(out->rtb_name, "__corvant_private1__");   // '_' sorts before 'a'
	r = table_req(2, "__corvant_private2__");
	KT_ASSERT_EQ(rt_table_request(RT_OP_GETNEXT, &r, &out, nullptr), 0);
	KT_EXPECT_STREQ(out->rtb_name, "alpha");
	r = table_req(2, "zeta");
	KT_EXPECT_EQ(rt_table_request(RT_OP_GETNEXT, &r, &out, nullptr), ENOENT);
	r = table_req(2, nullptr, 1);
	KT_ASSERT_EQ(rt_table_request(RT_OP_GETNEXT, &r, &out, nullptr), 0);
	KT_EXPECT_EQ(out->rtb_id, 2);
	// Change: nothing to change gives 45; a missing table with the
	// replicated-values mask is no error.
	struct rtb *z = rt_table_name_find(2, 0, "zeta");
	r = table_req(2, "zeta");
	KT_EXPECT_EQ(rt_table_request(IF_OP_CHANGE, &r, &out, nullptr), EOPNOTSUPP);
	r = table_req(2, nullptr, 4000);
	r.change_mask = RTBCM_REP;
	KT_EXPECT_EQ(rt_table_request(IF_OP_CHANGE, &r, &out, nullptr), 0);
	r.change_mask = 0;
	KT_EXPECT_EQ(rt_table_request(IF_OP_CHANGE, &r, &out, nullptr), ENOENT);
	// Attributes: a hash seed is taken, an unknown number is not.
	uint8_t attrs[2 * RTB_TLV_SIZE] = {};
	le32enc(attrs, 10);
	le16enc(attrs + 4, 0x1234);
	le32enc(attrs + RTB_TLV_SIZE, 99);
	r = table_req(2, "zeta");
	r.attrs = attrs;
	r.nattrs = 2;
	KT_EXPECT_EQ(rt_table_request(IF_OP_CHANGE, &r, &out, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(z->rtb_lb_hash_seed, 0x1234);
	r.nattrs = 1;
	KT_EXPECT_EQ(rt_table_request(IF_OP_CHANGE, &r, &out, nullptr), 0);
	uint8_t got[6 * RTB_TLV_SIZE];
	KT_EXPECT_EQ(rtb_tlv_info(255, z, nullptr, 0), 6);
	KT_EXPECT_EQ(rtb_tlv_info(255, z, got, 6), 6);
	KT_EXPECT_EQ(le32dec(got), 10u);
	KT_EXPECT_EQ(le16dec(got + 4), 0x1234);
	KT_EXPECT_EQ(le32dec(got + 4 * RTB_TLV_SIZE), 26u);
	KT_EXPECT_EQ(le32dec(got + 4 * RTB_TLV_SIZE + 4), 0xffffffffu);
	KT_EXPECT_EQ(rtb_tlv_info(7, z, got, 6), -1);
}

// Table next hops forward into their table; a cycle of them ends in a
// discard next hop instead of looping.
KTEST(RtTable, TableNextHopCyclesEnd)
{
	install();
	struct rtb *t[3];
	const char *names[3] = { "cyc-a", "cyc-b", "cyc-c" };
	for (int i = 0; i < 3; i++) {
		t[i] = new_table(names[i]);
		KT_ASSERT_TRUE(t[i] != nullptr && t[i]->rtb_table_nh != nullptr);
		KT_EXPECT_TRUE(rnh_table_target(t[i]->rtb_table_nh) == t[i]);
	}
	struct rnh_t *uc = plain_nh();
	// a -> b, b has a unicast route: the lookup in a ends at b's route.
	add(t[0], ip(10, 0, 0, 0), 8, t[1]->rtb_table_nh);
	struct rtentry *b_rt = add(t[1], ip(10, 0, 0, 0), 8, uc);
	KT_EXPECT_TRUE(lookup(t[0], ip(10, 9, 9, 9)) == b_rt);
	uint8_t hdr[20] = { 0x45, 0, 0, 20 };
	hdr[16] = 10;
	KT_EXPECT_TRUE(rt_lookup_internal(t[0], hdr, nullptr) == uc);
	// A pair pointing at each other: the second table's discard next hop.
	rt_delete(t[1], b_rt);
	add(t[1], ip(10, 0, 0, 0), 8, t[0]->rtb_table_nh);
	KT_EXPECT_TRUE(rt_lookup_internal(t[0], hdr, nullptr) == t[1]->rtb_discard_nh);
	// Three tables in a ring: ends too, and the drop is counted.
	rt_delete(t[1], find(t[1], ip(10, 0, 0, 0), 8));
	add(t[1], ip(10, 0, 0, 0), 8, t[2]->rtb_table_nh);
	add(t[2], ip(10, 0, 0, 0), 8, t[0]->rtb_table_nh);
	uint32_t drops = table_nh_loop_drop;
	struct rnh_t *nh = rt_lookup_internal(t[0], hdr, nullptr);
	KT_EXPECT_TRUE(nh != nullptr && nh->rnh_type == RNH_DISCARD);
	KT_EXPECT_EQ(table_nh_loop_drop, drops + 1);
	// A table pointing at itself: its own discard next hop.
	struct rtentry *self = add(t[2], ip(11, 0, 0, 0), 8, t[2]->rtb_table_nh);
	KT_ASSERT_TRUE(self != nullptr);
	hdr[16] = 11;
	KT_EXPECT_TRUE(rt_lookup_internal(t[2], hdr, nullptr) == t[2]->rtb_discard_nh);
	// Deleting a table whose next hop routes still use keeps them safe
	// (its own route goes first: a table with routes is busy).
	rt_delete(t[0], find(t[0], ip(10, 0, 0, 0), 8));
	KT_ASSERT_EQ(delete_table(t[0]), 0);
	hdr[16] = 10;
	nh = rt_lookup_internal(t[2], hdr, nullptr);
	KT_EXPECT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(rnh_table_target(nh) == nullptr);
}

// A deleted table's table next hop (detached, so now a discard next hop)
// is released by its own routine with its last route, and no longer names
// the table.
KTEST(RtTable, DetachedTableNextHopIsReleased)
{
	install();
	struct rtb *t = new_table("tnh");
	KT_ASSERT_TRUE(t != nullptr && t->rtb_table_nh != nullptr);
	struct rnh_t *tnh = t->rtb_table_nh;
	struct rtb *def = rt_table_get(2, 0);
	struct rtentry *rt = add(def, ip(10, 70, 0, 0), 16, tnh);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_ASSERT_EQ(delete_table(t), 0);
	KT_EXPECT_TRUE(rt->rt_nh == tnh);
	KT_EXPECT_EQ(tnh->rnh_type, RNH_DISCARD);
	KT_EXPECT_TRUE(rnh_table_target(tnh) == nullptr);
	KT_EXPECT_TRUE(lookup(def, ip(10, 70, 1, 1)) == rt);
	rt_delete(def, rt);   // the last reference: freed without a panic
	KT_EXPECT_TRUE(find(def, ip(10, 70, 0, 0), 16) == nullptr);
	// The same when the detach could not save what the next hop was.
	struct rtb *t2 = new_table("tnh2");
	KT_ASSERT_TRUE(t2 != nullptr);
	struct rnh_t *tnh2 = t2->rtb_table_nh;
	rt = add(def, ip(10, 71, 0, 0), 16, tnh2);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_ASSERT_EQ(delete_table(t2), 0);
	if (tnh2->rnh_opaque) {
		free(tnh2->rnh_opaque, M_RTNEXTHOP);
		tnh2->rnh_opaque = nullptr;
	}
	rt_delete(def, rt);
	KT_EXPECT_TRUE(find(def, ip(10, 71, 0, 0), 16) == nullptr);
}

// A logical router counts its tables and its units apart and lives while
// either is left; a unit that was never counted in cannot free it.
KTEST(RtTable, LogicalRouterCountsUnitsApart)
{
	install();
	struct rt_table_req r = table_req(2, "lr7-a", 300);
	r.lrid = 7;
	struct rtb *t = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), 0);
	struct lr *lr = lr_find(7);
	KT_ASSERT_TRUE(lr != nullptr);
	struct ifl_t unit;
	memset(&unit, 0, sizeof(unit));
	unit.ifl_lrid = 7;
	unit.ifl_index = 4000;
	lr_ifl_ref(&unit);
	KT_EXPECT_EQ(lr->lr_references, 1u);
	KT_EXPECT_EQ(lr->lr_ifl_refs, 1u);
	KT_ASSERT_EQ(delete_table(t), 0);
	KT_EXPECT_TRUE(lr_find(7) == lr);        // its unit keeps it
	lr_ifl_unref(&unit);
	KT_EXPECT_TRUE(lr_find(7) == nullptr);

	// The unit came before its router: it was not counted in.
	struct ifl_t early;
	memset(&early, 0, sizeof(early));
	early.ifl_lrid = 8;
	early.ifl_index = 4001;
	lr_ifl_ref(&early);
	struct rt_table_req r8 = table_req(2, "lr8-a", 301);
	r8.lrid = 8;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r8, &t, nullptr), 0);
	lr_ifl_unref(&early);
	KT_ASSERT_TRUE(lr_find(8) != nullptr);   // the table still names it
	KT_EXPECT_EQ(lr_find(8)->lr_references, 1u);
	KT_EXPECT_TRUE(t->rtb_lrname == lr_find(8)->lr_name);
	KT_ASSERT_EQ(delete_table(t), 0);
	KT_EXPECT_TRUE(lr_find(8) == nullptr);
}

// A family's next-hop scope: its own private or chassis-local flag, and the
// Ethernet-switching family in one of the private reserved tables is
// private whatever its unit's number; a unit numbered like a reserved table
// makes no family private.
KTEST(RtTable, FamilyScopeByTableId)
{
	install();
	struct ifl_t unit = {};
	static const struct {
		uint8_t af, kflags;
		uint16_t rtbid;
		uint32_t subunit;
		int scope;
	} cases[] = {
		{ 55, 0, 1, 0, RNH_SCOPE_PRIVATE },
		{ 55, 0, 2, 7, RNH_SCOPE_PRIVATE },
		{ 55, 0, 36735, 0, RNH_SCOPE_PRIVATE },
		{ 55, 0, 36736, 0, RNH_SCOPE_PRIVATE },
		{ 55, IFF_KF_CHASSIS_LOCAL, 1, 0, RNH_SCOPE_PRIVATE },
		{ 55, 0, 0, 1, RNH_SCOPE_PUBLIC },
		{ 55, 0, 0, 36735, RNH_SCOPE_PUBLIC },
		{ 55, 0, 3, 2, RNH_SCOPE_PUBLIC },
		{ 55, 0, 36734, 0, RNH_SCOPE_PUBLIC },
		{ 55, 0, RTB_ID_NONE, 0, RNH_SCOPE_PUBLIC },
		{ 2, 0, 1, 1, RNH_SCOPE_PUBLIC },
		{ 2, IFF_KF_PRIVATE, 0, 0, RNH_SCOPE_PRIVATE },
		{ 55, IFF_KF_CHASSIS_LOCAL, 0, 0, RNH_SCOPE_CHASSIS_LOCAL },
	};
	for (const auto &c : cases) {
		struct iff_t f = {};
		unit.ifl_subunit = c.subunit;
		f.iff_ifl = &unit;
		f.iff_af = c.af;
		f.iff_kflags = c.kflags;
		f.iff_rtbid = c.rtbid;
		KT_EXPECT_EQ(rt_iff_scope(&f), c.scope);
		// and the table's permanent next hops made for it take that scope
		// (this kernel sets no chassis-local index range up)
		if (c.scope == RNH_SCOPE_CHASSIS_LOCAL)
			continue;
		struct rnh_t *nh = rt_table_rnh_perm_alloc(&f, nullptr, RNH_DISCARD, 0);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(rnh_get_scope(nh), c.scope);
		rnh_detach(nh);
	}
}
