// Next-hop requests through rnh_request: the checks and errors of each
// operation in order, master and replica behaviour, and unicast and
// discard next hops created, changed, read and deleted by adders.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/nh_fixture.h"

using namespace nhtest;

namespace {

const uint8_t gw1[16] = { 16, 2, 0, 0, 10, 0, 0, 1 };
const uint8_t gw2[16] = { 16, 2, 0, 0, 10, 0, 0, 2 };
const uint8_t gw3[16] = { 16, 2, 0, 0, 10, 0, 0, 3 };

struct rnh_req_t ucast(int op, uint32_t index, uint32_t ifl, uint32_t adder, struct rnh_t **out,
    const struct rnh_msg *msg = nullptr, const uint8_t *gw = gw1)
{
	struct rnh_req_t r = req(op, RNH_UNICAST, index, out, msg);
	r.rnh_req_ifl_index = ifl;
	r.rnh_req_gateway = gw;
	r.rnh_req_adder = adder;
	return r;
}

// A kind-3 next hop made by its own kind (not built here), for tests of
// the dispatch and of kind changes.
struct rnh_t *kind_nh(uint8_t kind)
{
	struct rnh_t *nh = rnh_alloc2(0, 0, 0);
	nh->rnh_type = kind;
	rnh_attach(nh);
	return nh;
}

int kind_calls;
int kind_stub(struct rnh_req_t *, struct rnh_t *)
{
	kind_calls++;
	return 0;
}

} // namespace

// The first checks, in order: family, kind, socket rights, information
// items, opaque data.
KTEST(NhRequest, ChecksInOrder)
{
	install();
	struct rnh_t *out;
	struct rnh_req_t r = req(RNH_OP_ADD, RNH_UNICAST, 0, &out);
	r.rnh_req_af = 81;
	out = reinterpret_cast<struct rnh_t *>(1);
	KT_EXPECT_EQ(rnh_request(&r, nullptr), EINVAL);
	KT_EXPECT_TRUE(out == nullptr);
	// Kinds a daemon may not make on the master.
	const uint8_t refused[] = { 1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 21, 23, 25, 26, 27 };
	for (uint8_t k : refused) {
		KT_EXPECT_EQ(run(req(RNH_OP_ADD, k, 0, &out)), EOPNOTSUPP);
	}
	// Discard is refused on the master as well.
	KT_EXPECT_EQ(run(req(RNH_OP_ADD, RNH_DISCARD, 0, &out)), EOPNOTSUPP);
	// Decoupled kinds pass the kind test whatever their flags and reach their
	// kind (here without one: EOPNOTSUPP from the empty slot, not the test).
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.kind_request[RNH_UNILIST] = kind_stub;
	k.kind_request[RNH_TABLE] = kind_stub;
	k.kind_request[29] = kind_stub;
	rnh_kind_ops_register(&k);
	const uint8_t decoupled[] = { RNH_UNILIST, RNH_TABLE, 29 };
	for (uint8_t kind : decoupled)
		KT_EXPECT_EQ(run(req(RNH_OP_ADD, kind, 0, &out)), 0);
	KT_EXPECT_EQ(kind_calls, 3);
	// A socket without the right to the scope gets ENOENT before anything else.
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	KT_EXPECT_EQ(run(req(RNH_OP_ADD, RNH_UNILIST, 0, &out)), ENOENT);
	KT_EXPECT_EQ(kind_calls, 3);
	rec.deny_scope = -1;
	// Without a routing socket behind the request, nothing is allowed.
	rec.no_cb = true;
	rnh_rts_ops_register(nullptr);
	KT_EXPECT_EQ(run(req(RNH_OP_ADD, RNH_UNILIST, 0, &out)), ENOENT);
	install();
	// Operations outside 1 to 5.
	KT_EXPECT_EQ(run(req(9, RNH_UNICAST, 0, &out)), EINVAL);
	// Information items on the master limit the kinds.
	struct rnh_msg_item it = { 0x2000099, 0, 1, 0, nullptr };
	struct rnh_msg m = { 0, 0, 1, &it };
	k = rnh_kind_hooks;
	k.kind_request[RNH_TABLE] = kind_stub;
	rnh_kind_ops_register(&k);
	KT_EXPECT_EQ(run(req(RNH_OP_ADD, RNH_TABLE, 0, &out, &m)), EOPNOTSUPP);
}

// A routing-socket table that names only its report leaves no slot empty
// and holds no deleted next hop, and a kind table its notices: requests
// find no socket and are refused, and a next hop is marked attached with no ifstate
// record.
KTEST(NhRequest, PartialRoutingSocketTableFillsEverySlotAndHoldsNothing)
{
	install();
	static int reports;
	reports = 0;
	static const struct rnh_rts_ops only_report = {
		.nhreport = [](int, struct rnh_t *) { reports++; },
	};
	rnh_rts_ops_register(&only_report);
	KT_EXPECT_TRUE(rnh_current_rtcb() == nullptr);
	KT_EXPECT_FALSE(rnh_rts_hooks.ifstate_held);
	const void *filled[] = {(void *)rnh_rts_hooks.ifstate_detach, (void *)rnh_rts_hooks.trace,(void *)rnh_rts_hooks.current, (void *)rnh_rts_hooks.op_ok,
		(void *)rnh_rts_hooks.sync_op_ok, (void *)rnh_rts_hooks.filter_sync, (void *)rnh_rts_hooks.read_mode,
		(void *)rnh_rts_hooks.ifstate_attach, (void *)rnh_rts_hooks.ifstate_change,
		(void *)rnh_rts_hooks.ifstate_add_with_mode, (void *)rnh_rts_hooks.ifstate_change_pending,
		(void *)rnh_rts_hooks.ifstate_insert_duplicate};
	for (const void *slot : filled)
		KT_EXPECT_TRUE(slot != nullptr);
	// The kind table the fixture registered names one procedure; its
	// notices are the no-ops, its other kinds stay empty.
	const void *notices[] = {(void *)rnh_kind_hooks.rt_pfe_nh_ifstate_pre_op,
		(void *)rnh_kind_hooks.rt_pfe_set_rnh_interesting, (void *)rnh_kind_hooks.rt_pfe_agg_child_nh,
		(void *)rnh_kind_hooks.rnh_rusage_update, (void *)rnh_kind_hooks.nhack_backup_idx_invalidate,
		(void *)rnh_kind_hooks.hw_token_release, (void *)rnh_kind_hooks.tag_nh_iff_record_delete_nh};
	for (const void *slot : notices)
		KT_EXPECT_TRUE(slot != nullptr);
	KT_EXPECT_TRUE(rnh_kind_hooks.kind_request[RNH_UNILIST] == nullptr);
	struct rnh_t *out;
	struct rnh_req_t r = ucast(RNH_OP_ADD, 0, 1, 1, &out);
	KT_EXPECT_EQ(rnh_request(&r, nullptr), ENOENT);
	int saved = rts_nhlisteners;
	rts_nhlisteners = 1;
	struct rnh_t *nh = kind_nh(RNH_UNILIST);
	rts_nhlisteners = saved;
	KT_EXPECT_TRUE(nh->rnh_ifstate == nh);
	KT_EXPECT_EQ(reports, 1);
	install();
}

KTEST(NhRequest, OpaqueData)
{
	install();
	struct ifl_t *l = make_unit(1, 2);
	static uint8_t data[1025];
	for (int i = 0; i < 1025; i++)
		data[i] = (uint8_t)i;
	struct rnh_msg_item it = { RNH_ITEM_OPAQUE, 1025, 0, 0, data };
	struct rnh_msg m = { 0, 0, 1, &it };
	struct rnh_t *out;
	KT_EXPECT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &out, &m)), E2BIG);
	KT_EXPECT_EQ(rec.nhfind_calls, 0);   // nothing was made
	it.len = 1024;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &out, &m)), 0);
	KT_ASSERT_TRUE(out != nullptr && out->rnh_opaque != nullptr);
	KT_EXPECT_EQ(out->rnh_opaque->type, RNH_OPAQUE_DAEMON);
	KT_EXPECT_EQ(out->rnh_opaque->len, 1024);
	KT_EXPECT_EQ(memcmp(out->rnh_opaque + 1, data, 1024), 0);
}

// A unicast next hop over its whole life on the master, held by two
// adders; its index keeps the deleted marker until the ifstate record goes.
KTEST(NhRequest, UnicastLifeOnMaster)
{
	install();
	struct ifl_t *l = make_unit(1, 2);
	struct rnh_t *a, *b, *got;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &a)), 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(a->rnh_refcnt, 1u);
	KT_EXPECT_TRUE(is_nh_adder(a, 3));
	uint32_t idx = a->rnh_index;
	KT_EXPECT_GE(idx, nhid_get_public_base());
	// The same adder again: 13, no new hold.
	KT_EXPECT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &b)), EACCES);
	KT_EXPECT_EQ(a->rnh_refcnt, 1u);
	// A second adder shares it.
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 5, &b)), 0);
	KT_EXPECT_TRUE(b == a);
	KT_EXPECT_EQ(a->rnh_refcnt, 2u);
	// An add naming its index is refused on the master.
	KT_EXPECT_EQ(run(ucast(RNH_OP_ADD, idx, l->ifl_index, 6, &b)), EEXIST);
	// Read it back.
	KT_ASSERT_EQ(run(req(RNH_OP_GET, RNH_UNICAST, idx, &got)), 0);
	KT_EXPECT_TRUE(got == a);
	rec.deny_filter = 10;
	KT_EXPECT_EQ(run(req(RNH_OP_GET, RNH_UNICAST, idx, &got)), ENOENT);
	rec.deny_filter = 0;
	KT_EXPECT_EQ(run(req(RNH_OP_GET, RNH_UNICAST, idx + 1000, &got)), ENOENT);
	// Change its flags: the group is merged, 0x400 copied, 0x20 reported.
	a->rnh_uflags = 0x80000;
	int changes = rec.change;
	struct rnh_req_t c = ucast(RNH_OP_CHANGE, idx, l->ifl_index, 3, &got);
	c.rnh_req_uflags = 0x40000 | 0x400 | 0x20 | 0x200;
	KT_ASSERT_EQ(run(c), 0);
	KT_EXPECT_EQ(a->rnh_uflags, 0xc0000u | 0x400 | 0x20 | 0x200);
	KT_EXPECT_EQ(rec.change - changes, 1);
	c.rnh_req_uflags = 0x20;
	changes = rec.change;
	KT_ASSERT_EQ(run(c), 0);
	KT_EXPECT_EQ(a->rnh_uflags, 0x20u);
	KT_EXPECT_EQ(rec.change, changes);
	// A delete by an adder that does not hold it.
	KT_EXPECT_EQ(run(ucast(RNH_OP_DELETE, idx, l->ifl_index, 4, &got)), EPERM);
	KT_EXPECT_EQ(a->rnh_refcnt, 2u);
	KT_ASSERT_EQ(run(ucast(RNH_OP_DELETE, idx, l->ifl_index, 3, &got)), 0);
	KT_EXPECT_EQ(a->rnh_refcnt, 1u);
	KT_EXPECT_TRUE(nhid_lookup_idx(idx) == a);
	KT_ASSERT_EQ(run(ucast(RNH_OP_DELETE, idx, l->ifl_index, 5, &got)), 0);
	KT_EXPECT_EQ(rec.detach, 1);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
	KT_EXPECT_EQ(run(ucast(RNH_OP_DELETE, idx, l->ifl_index, 5, &got)), ENOENT);
	KT_EXPECT_EQ(run(ucast(RNH_OP_CHANGE, idx, l->ifl_index, 5, &got)), ENOENT);
	// Until the ifstate record is freed a new next hop gets another index.
	struct rnh_t *n2;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &n2, nullptr, gw2)), 0);
	KT_EXPECT_NE(n2->rnh_index, idx);
	rnh_ifstate_freed(idx, nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)0);
}

// Adder 1's own hold goes with the last other hold.
KTEST(NhRequest, AdderOneFollowsLastHold)
{
	install();
	struct ifl_t *l = make_unit(1, 2);
	struct rnh_t *a, *got;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 1, &a)), 0);
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &got)), 0);
	uint32_t idx = a->rnh_index;
	KT_EXPECT_EQ(a->rnh_refcnt, 2u);
	KT_ASSERT_EQ(run(ucast(RNH_OP_DELETE, idx, l->ifl_index, 3, &got)), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
}

// Kinds may only change within {discard, local, unicast, hold, service}.
KTEST(NhRequest, KindChanges)
{
	install();
	struct rnh_t *svc = kind_nh(RNH_SERVICE), *list = kind_nh(RNH_UNILIST), *out;
	// 22 -> 2 goes to the unicast kind (which finds nothing to change: 0).
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_UNICAST, svc->rnh_index, &out)), 0);
	// 22 -> 22 passes the kind test but the service kind has no change.
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_SERVICE, svc->rnh_index, &out)), EOPNOTSUPP);
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_UNICAST, list->rnh_index, &out)), EINVAL);
	rec.deny_filter = 10;
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_UNICAST, svc->rnh_index, &out)), ENOENT);
	rec.deny_filter = 0;
	// Change of an index without a next hop on the master.
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_UNICAST, 123456, &out)), ENOENT);
	// An existing next hop on a private scope needs that right too.
	struct rnh_t *priv = rnh_alloc2(0, 0, RNH_SCOPE_PRIVATE);
	priv->rnh_type = RNH_UNICAST;
	rnh_attach(priv);
	rec.deny_scope = RNH_SCOPE_PRIVATE;
	KT_EXPECT_EQ(run(req(RNH_OP_CHANGE, RNH_UNICAST, priv->rnh_index, &out)), ENOENT);
	KT_EXPECT_EQ(run(req(RNH_OP_GET, RNH_UNICAST, priv->rnh_index, &out)), ENOENT);
}

// Get-next by composite filter and read mode.
KTEST(NhRequest, GetNext)
{
	install();
	struct rnh_t *u = kind_nh(RNH_UNICAST), *c = kind_nh(RNH_COMPOSITE), *u2 = kind_nh(RNH_UNICAST);
	struct rnh_t *out;
	struct rnh_req_t r = req(RNH_OP_GETNEXT, 0, u->rnh_index, &out);
	KT_ASSERT_EQ(run(r), 0);
	KT_EXPECT_TRUE(out == u2);
	r.rnh_req_allow_composites = 1;
	KT_ASSERT_EQ(run(r), 0);
	KT_EXPECT_TRUE(out == c);
	r.rnh_req_allow_composites = 2;
	r.rnh_req_index = 0;
	KT_ASSERT_EQ(run(r), 0);
	KT_EXPECT_TRUE(out == c);
	r.rnh_req_index = c->rnh_index;
	KT_EXPECT_EQ(run(r), ENOENT);
	// Next hops the socket may not see are skipped.
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	r.rnh_req_allow_composites = 1;
	r.rnh_req_index = nhid_get_public_base() - 1;   // past the start-up's route-table next hops
	KT_EXPECT_EQ(run(r), ENOENT);
}

// The logical-router check of unicast adds.
KTEST(NhRequest, LogicalRouterCheck)
{
	install();
	int fd = kt_klog_open();
	struct ifl_t *l = make_unit(4, 2);
	l->ifl_lrid = 2;
	rec.cb.rtcb_flags = RTCB_F_LRID_VALIDATE;
	struct rnh_msg m = { 1, 0, 0, nullptr };
	struct rnh_t *out;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &out, &m)), ENOENT);
	char got[2048];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "lr_id mismatch passed nh lr_id = 1 existing ifl lr-id = 2 intf = ge-0/0/0.4")
	    != nullptr);
	KT_EXPECT_EQ(rec.nhfind_calls, 0);
	rtnh_lrid_validate = 0;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 0, l->ifl_index, 3, &out, &m)), 0);
	KT_EXPECT_EQ(out->rnh_lr_id, 1);
	if (fd >= 0)
		kt_klog_close(fd);
}

// The unicast and discard kinds called directly.
KTEST(NhRequest, UnicastAndDiscardKinds)
{
	install();
	struct rnh_t *out = nullptr;
	struct rnh_unicast_args a;
	memset(&a, 0, sizeof(a));
	a.op = RNH_OP_CHANGE;
	a.result = &out;
	KT_EXPECT_EQ(rnh_unicast_request(&a), 0);   // nothing to change
	a.op = 7;
	KT_EXPECT_EQ(rnh_unicast_request(&a), EOPNOTSUPP);
	a.op = RNH_OP_DELETE;
	KT_EXPECT_EQ(rnh_unicast_request(&a), 0);
	rec.deny_scope = RNH_SCOPE_PUBLIC;
	KT_EXPECT_EQ(rnh_unicast_request(&a), ENOENT);
	rec.deny_scope = -1;
	struct rnh_msg m = {};
	KT_EXPECT_EQ(rnh_discard_request(RNH_OP_ADD, 0, 2, 3, 0, RNH_REQF_DISCARD, nullptr, &out, &m, 0),
	    EOPNOTSUPP);
	KT_EXPECT_EQ(rnh_discard_request(RNH_OP_CHANGE, 0, 2, 3, 0, RNH_REQF_DISCARD, nullptr, &out, &m,
	    0), EOPNOTSUPP);
	KT_EXPECT_EQ(rnh_discard_request(9, 0, 2, 3, 0, 0, nullptr, &out, &m, 0), EOPNOTSUPP);
	struct rnh_t *u = kind_nh(RNH_UNICAST);
	KT_EXPECT_EQ(rnh_ucast_get_agg_children_count(u), 0u);
}

// A replica takes the master's index and generation, keeps unreferenced
// public next hops parked, and turns a change of a missing next hop marked
// replicated into an add.
KTEST(NhRequest, Replica)
{
	install(true);
	struct ifl_t *l = make_unit(1, 2);
	struct rnh_msg_item items[] = {
		{ RNH_ITEM_ADDERS, 8, (1ull << 3), 0, nullptr },
		{ RNH_ITEM_GEN, 4, 777, 0, nullptr },
	};
	struct rnh_msg m = { 0, 0, 2, items };
	struct rnh_t *a, *got;
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 42000, l->ifl_index, 3, &a, &m)), 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->rnh_index, 42000u);
	KT_EXPECT_EQ(a->rnh_gen, 777u);
	KT_EXPECT_EQ(a->rnh_refcnt, 1u);
	KT_EXPECT_TRUE(is_nh_adder(a, 3));
	// The master's add again, with a second adder: adders updated, success.
	items[0].value = (1ull << 3) | (1ull << 5);
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 42000, l->ifl_index, 5, &got, &m)), 0);
	KT_EXPECT_EQ(a->rnh_refcnt, 2u);
	// Without adders in the message it is a duplicate.
	struct rnh_msg bare = {};
	KT_EXPECT_EQ(run(ucast(RNH_OP_ADD, 42000, l->ifl_index, 5, &got, &bare)), EEXIST);
	// A change for an index the replica lacks, marked replicated: made.
	struct rnh_msg repl = { 0, RNH_MSGF_REPL, 2, items };
	KT_ASSERT_EQ(run(ucast(RNH_OP_CHANGE, 42001, l->ifl_index, 3, &got, &repl, gw2)), 0);
	KT_ASSERT_TRUE(got != nullptr);
	KT_EXPECT_EQ(got->rnh_index, 42001u);
	KT_EXPECT_TRUE(nhid_lookup_idx(42001) == got);
	KT_EXPECT_EQ(run(ucast(RNH_OP_CHANGE, 42002, l->ifl_index, 3, &got, &bare)), ENOENT);
	// The master's delete: adders dropped to none; the next hop goes.
	items[0].value = 0;
	struct rnh_req_t d = ucast(RNH_OP_DELETE, 42000, l->ifl_index, 5, &got, &m);
	KT_ASSERT_EQ(run(d), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(42000), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
	// The replica's markers keep the index from the master's next add until
	// the ifstate record is gone.
	struct rnh_t *again;
	items[0].value = 1ull << 3;
	KT_EXPECT_NE(run(ucast(RNH_OP_ADD, 42000, l->ifl_index, 3, &again, &m, gw3)), 0);
	rnh_ifstate_freed(42000, nullptr);
	KT_ASSERT_EQ(run(ucast(RNH_OP_ADD, 42000, l->ifl_index, 3, &again, &m, gw3)), 0);
	KT_EXPECT_EQ(again->rnh_index, 42000u);
	// A delete for an index the replica lacks is accepted.
	KT_EXPECT_EQ(run(ucast(RNH_OP_DELETE, 42999, l->ifl_index, 3, &got, &bare)), 0);
	// The master's discard next hops are recreated with their index.
	struct rnh_req_t dr = req(RNH_OP_ADD, RNH_DISCARD, 43000, &got, &m);
	dr.rnh_req_flags = RNH_REQF_DISCARD;
	dr.rnh_req_adder = 3;
	KT_EXPECT_EQ(run(dr), EOPNOTSUPP);   // kind 0 is not decoupled; R9 not set
	struct rnh_msg mr = { 0, RNH_MSGF_REPL, 2, items };
	dr.rnh_req_msg = &mr;
	KT_ASSERT_EQ(run(dr), 0);
	KT_ASSERT_TRUE(got != nullptr);
	KT_EXPECT_EQ(got->rnh_index, 43000u);
	KT_EXPECT_EQ(got->rnh_type, RNH_DISCARD);
	KT_EXPECT_EQ(got->rnh_flags, RNHF_DETACHED);
}

// Deletes of kinds that hand the next hop back: the adder must hold it.
KTEST(NhRequest, AdderHeldDelete)
{
	install();
	struct rnh_t *t = kind_nh(RNH_TABLE), *out;
	t->rnh_flags |= RNHF_RELEASED;
	uint32_t idx = t->rnh_index;
	struct rnh_req_t d = req(RNH_OP_DELETE, RNH_TABLE, idx, &out);
	d.rnh_req_adder = 3;
	KT_EXPECT_EQ(run(d), EOPNOTSUPP);   // nobody holds it
	struct rnh_msg none = {};
	KT_ASSERT_EQ(rnh_dc_post_add_processing(3, t, &none, 1), 0);
	d.rnh_req_adder = 4;
	KT_EXPECT_EQ(run(d), EPERM);
	KT_EXPECT_EQ(t->rnh_refcnt, 1u);
	d.rnh_req_adder = 3;
	KT_ASSERT_EQ(run(d), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
}
