// Multicast next hops on their own: one per unit list, children sized for
// the multicast extension, the make-before-break replacement with its two
// acknowledgements, changes that arrive while one is under way or
// activating, and a replica's mirrored standby with the master's child
// indexes.
#include "schema/info.h"
#include "schema/rnhmsg.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/nh_fixture.h"

using namespace nhtest;

namespace {

struct bench {
	struct iflist *list = nullptr;
	struct rnh_indr_t indr;
	struct rnh_t *mnh = nullptr;

	// A list of two fresh units and its multicast next hop.
	int make(const char *dev, bool replicated = false, uint32_t index = 0)
	{
		install(replicated);
		memset(&indr, 0, sizeof(indr));
		indr.rnhi_nh.rnh_type = RNH_INDR;
		uint32_t units[2] = { make_unit(1, 2, dev)->ifl_index, make_unit(2, 2, dev)->ifl_index };
		int e = iflt_find(nullptr, units, 2, nullptr, 0, &list, 0);
		if (e != 0)
			return e;
		struct mnh_info info = { list, 0 };
		return mnh_mnhrequest(index, 1, &info, &mnh, 0, mnh_output, AF_INET);
	}
	// The indirect next hop over it, as a daemon's would be.
	void hold() { rnhindr_set_fwdnh(&indr.rnhi_nh, mnh); }
	struct rnh_t *fwd() { return indr.rnhi_fwdnh; }
	uint16_t state(struct rnh_t *nh) { return mnh_of(nh)->mnh_state; }
	bool alive(uint32_t index) { return nhid_lookup_idx(index) != nullptr; }
	// Lets the indirect next hop go, and with it the last record.
	void done()
	{
		struct rnh_t *f = rnhindr_set_fwdnh(&indr.rnhi_nh, nullptr);
		if (mnh_get_indr_nh(f) == &indr.rnhi_nh)
			mnh_set_active(f, nullptr);
		rnh_ref_drop(f);
		iflt_free(list, 0);
	}
};

} // namespace

KTEST(Mnh, OneRecordPerListAndChildrenForTheExtension)
{
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/0"), 0);
	KT_EXPECT_EQ(b.mnh->rnh_type, RNH_MULTIRT);
	KT_EXPECT_EQ(b.state(b.mnh), MNH_ACTIVE);
	KT_EXPECT_EQ(mnh_of(b.mnh)->mnh_nchildren, 0);   // no aggregates, no extension
	KT_EXPECT_EQ(mnh_getmnh(b.list->index, AF_INET, 0), b.mnh);
	KT_EXPECT_EQ(mnh_getmnh(b.list->index, AF_INET, 2), b.mnh);
	KT_EXPECT_EQ(mnh_getmnh(b.list->index, AF_INET, 1), nullptr);
	KT_EXPECT_EQ(b.list->refcount, 2u);
	// The same list again is the same record on a master.
	struct mnh_info info = { b.list, 0 };
	struct rnh_t *again = nullptr;
	KT_ASSERT_EQ(mnh_mnhrequest(0, 1, &info, &again, 0, mnh_output, AF_INET), 0);
	KT_EXPECT_EQ(again, b.mnh);
	// By index: only a multicast next hop of the same output.
	KT_EXPECT_EQ(mnh_mnhrequest(b.mnh->rnh_index, 0, nullptr, &again, 0, mnh_output, AF_INET), 0);
	KT_EXPECT_EQ(again, b.mnh);
	KT_EXPECT_EQ(mnh_mnhrequest(b.mnh->rnh_index, 0, nullptr, &again, 0, discard_output, AF_INET), EDESTADDRREQ);
	KT_EXPECT_EQ(mnh_mnhrequest(0, 0, nullptr, &again, 0, mnh_output, AF_INET), EINVAL);
	KT_EXPECT_EQ(mnh_mnhrequest(0, 3, &info, &again, 0, mnh_output, AF_INET), EINVAL);
	// A list of another kind than the table's is refused.
	KT_EXPECT_EQ(mnh_mnhrequest(0, 1, &info, &again, 0, mnh_output, AF_INET6), EINVAL);
	uint32_t index = b.mnh->rnh_index;
	const auto list_index = b.list->index;   // the list goes with done()
	b.hold();
	b.done();
	KT_EXPECT_FALSE(b.alive(index));
	KT_EXPECT_EQ(mnh_getmnh(list_index, AF_INET, 0), nullptr);

	// With the multicast extension a list without aggregates gets two
	// children, which go with their parent.
	platform_has_mcast_ext = 1;
	bench c;
	int e = c.make("mn-0/0/1");
	platform_has_mcast_ext = 0;
	KT_ASSERT_EQ(e, 0);
	const struct rnh_mnh_t *m = mnh_of(c.mnh);
	KT_ASSERT_EQ(m->mnh_nchildren, 2);
	uint32_t kids[2] = { m->mnh_children[0]->rnh_index, m->mnh_children[1]->rnh_index };
	KT_EXPECT_EQ(m->mnh_children[0]->rnh_type, RNH_MNH_CHILD);
	KT_EXPECT_NE(kids[0], 0u);
	KT_EXPECT_NE(kids[0], kids[1]);
	c.hold();
	c.done();
	KT_EXPECT_FALSE(c.alive(kids[0]));
	KT_EXPECT_FALSE(c.alive(kids[1]));
}

KTEST(Mnh, ReplacementWaitsForBothAcknowledgements)
{
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/2"), 0);
	struct rnh_t *old = b.mnh;
	uint32_t old_index = old->rnh_index;
	// Without an indirect next hop nothing is replaced.
	mnh_change(old_index);
	KT_EXPECT_EQ(mnh_of(old)->mnh_linked, nullptr);
	b.hold();
	mnh_change(old_index);
	struct rnh_t *s = mnh_of(old)->mnh_linked;
	KT_ASSERT_NE(s, nullptr);
	KT_EXPECT_EQ(b.state(old), MNH_ACTIVE | MNH_CHANGE_UNDER_WAY);
	KT_EXPECT_EQ(b.state(s), MNH_STANDBY | MNH_ACK_EXPECTED);
	KT_EXPECT_NE(s->rnh_kflags & MNH_KF_NOT_FORWARDING, 0u);
	KT_EXPECT_EQ(s->rnh_pfe, 1);
	KT_EXPECT_TRUE(mnh_is_mbb_in_progress(old));
	// An acknowledgement of the indirect kind does nothing yet: the old
	// record still forwards and stays.
	mnh_ifstate_nh_ack(s, 1);
	KT_EXPECT_EQ(b.fwd(), old);
	KT_EXPECT_EQ(b.state(s), MNH_STANDBY | MNH_ACK_EXPECTED);
	KT_EXPECT_TRUE(b.alive(old_index));
	// The standby is acknowledged: the indirect next hop moves to it, the
	// old record keeps its reference until the switch is acknowledged.
	mnh_ifstate_nh_ack(s, 0);
	KT_EXPECT_EQ(b.fwd(), s);
	KT_EXPECT_EQ(b.state(old), MNH_STANDBY);
	KT_EXPECT_EQ(b.state(s), MNH_ACTIVATING | MNH_ACK_EXPECTED);
	KT_EXPECT_EQ(mnh_getmnh(b.list->index, AF_INET, 0), s);
	KT_EXPECT_TRUE(b.alive(old_index));
	mnh_ifstate_nh_ack(s, 1);
	KT_EXPECT_EQ(b.state(s), MNH_ACTIVE);
	KT_EXPECT_FALSE(b.alive(old_index));
	KT_EXPECT_FALSE(mnh_is_mbb_in_progress(s));
	KT_EXPECT_EQ(mnh_get_indr_nh(s), &b.indr.rnhi_nh);
	b.done();
}

KTEST(Mnh, ChangesDuringAReplacementWaitTheirTurn)
{
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/3"), 0);
	b.hold();
	struct rnh_t *old = b.mnh;
	// A second change before the standby is acknowledged: that standby
	// is discarded at its acknowledgement and a new one is built.
	mnh_change(old->rnh_index);
	struct rnh_t *s1 = mnh_of(old)->mnh_linked;
	KT_ASSERT_NE(s1, nullptr);
	uint32_t s1_index = s1->rnh_index;
	mnh_change(old->rnh_index);
	KT_EXPECT_NE(b.state(old) & MNH_CHANGE_PENDING, 0);
	mnh_change(old->rnh_index);   // already pending: counted, nothing else
	mnh_ifstate_nh_ack(s1, 0);
	KT_EXPECT_FALSE(b.alive(s1_index));
	KT_EXPECT_EQ(b.fwd(), old);
	struct rnh_t *s2 = mnh_of(old)->mnh_linked;
	KT_ASSERT_NE(s2, nullptr);
	KT_EXPECT_NE(s2, s1);
	KT_EXPECT_EQ(b.state(old), MNH_ACTIVE | MNH_CHANGE_UNDER_WAY);

	// A change while the new record is activating waits for the switch's
	// acknowledgement and then starts from the new record.
	mnh_ifstate_nh_ack(s2, 0);
	KT_EXPECT_EQ(b.fwd(), s2);
	mnh_change(old->rnh_index);
	KT_EXPECT_NE(b.state(s2) & MNH_CHANGE_PENDING, 0);
	mnh_ifstate_nh_ack(s2, 1);
	KT_EXPECT_EQ(b.state(s2), MNH_ACTIVE | MNH_CHANGE_UNDER_WAY);
	struct rnh_t *s3 = mnh_of(s2)->mnh_linked;
	KT_ASSERT_NE(s3, nullptr);
	KT_EXPECT_EQ(b.state(s3), MNH_STANDBY | MNH_ACK_EXPECTED);
	mnh_ifstate_nh_ack(s3, 0);
	mnh_ifstate_nh_ack(s3, 1);
	KT_EXPECT_EQ(b.fwd(), s3);
	KT_EXPECT_EQ(b.state(s3), MNH_ACTIVE);
	b.done();
}

KTEST(Mnh, AReplicaMirrorsTheMastersStandby)
{
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/4", true, 9000), 0);
	b.hold();
	// The master's standby comes with its own index and, with the
	// extension, its children's indexes from the request.
	platform_has_mcast_ext = 1;
	struct rtcb_addi_entry addi[RTCB_ADDI_ENTRIES] = {};
	addi[7].value = 9007;
	addi[8].value = 9008;
	rec.cb.rtcb_addi = addi;
	rec.cb.rtcb_addi_present = 1;
	struct mnh_info info = { b.list, 0 };
	struct rnh_t *s = nullptr;
	int e = mnh_mnhrequest(9001, 1, &info, &s, 0, mnh_output, AF_INET);
	end_request();
	platform_has_mcast_ext = 0;
	KT_ASSERT_EQ(e, 0);
	KT_ASSERT_NE(s, b.mnh);
	KT_EXPECT_EQ(s->rnh_index, 9001u);
	KT_EXPECT_EQ(b.state(s), MNH_STANDBY);
	KT_EXPECT_EQ(mnh_of(s)->mnh_linked, b.mnh);
	KT_EXPECT_EQ(mnh_of(b.mnh)->mnh_linked, s);
	KT_ASSERT_EQ(mnh_of(s)->mnh_nchildren, 2);
	KT_EXPECT_EQ(mnh_of(s)->mnh_children[0]->rnh_index, 9007u);
	KT_EXPECT_EQ(mnh_of(s)->mnh_children[1]->rnh_index, 9008u);
	// The same index again is the same standby.
	struct rnh_t *again = nullptr;
	KT_EXPECT_EQ(mnh_mnhrequest(9001, 1, &info, &again, 0, mnh_output, AF_INET), 0);
	KT_EXPECT_EQ(again, s);
	// The mirrored switch of the indirect next hop activates it.
	struct rnh_t *old = rnhindr_set_fwdnh(&b.indr.rnhi_nh, s);
	KT_EXPECT_EQ(b.state(s), MNH_ACTIVE);
	KT_EXPECT_EQ(b.state(old), MNH_STANDBY);
	KT_EXPECT_EQ(mnh_getmnh(b.list->index, AF_INET, 0), s);
	// Its release waits for the master's delete, as for every replicated
	// next hop.
	rnh_ref_drop(old);
	b.done();
	install(false);
}

KTEST(Mnh, DaemonRequestsOnlyOnAReplica)
{
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/5", true, 9100), 0);
	b.hold();
	struct mnh_info info = { b.list, 0 };
	struct rnh_t *got = nullptr;
	struct {
		bool replicated;
		uint16_t table;
		uint32_t index;
		int error;
	} cases[] = {
		{ false, 0, 9101, EOPNOTSUPP },   // the master makes its own
		{ true, 4000, 9101, ENOENT },     // no such table
		{ true, 0, 9101, 0 },             // the master's standby
	};
	for (const auto &c : cases) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replicated ? 1 : 0;
		struct rnh_req_t r = req(RNH_OP_ADD, RNH_MULTIRT, c.index, &got);
		r.rnh_req_rtb_index = c.table;
		r.rnh_req_info = &info;
		r.rnh_req_info_sel = 1;
		KT_EXPECT_EQ(run(r), c.error);
	}
	KT_ASSERT_NE(got, nullptr);
	KT_EXPECT_EQ(got->rnh_index, 9101u);
	KT_EXPECT_EQ(b.state(got), MNH_STANDBY);
	KT_EXPECT_EQ(mnh_of(got)->mnh_linked, b.mnh);
	rnhindr_set_fwdnh(&b.indr.rnhi_nh, got);
	rnh_ref_drop(b.mnh);
	b.done();
	install(false);
}

namespace {

// The object-index item of a next-hop message: its entries and their
// count (null and 0 without one).
const iftlv_type_id_idx_idl_rec *object_indexes(struct mbuf *list, uint32_t *count)
{
	*count = 0;
	auto *m = static_cast<rnh_msg_rec *>(rts_idl_head(list)->msg.member.get());
	auto *items = m->hdr.info.ptr.get();
	for (uint32_t i = 0; items != nullptr && i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it != nullptr && it->sel == ENV_ITEM_OBJ_ARRAY) {
			*count = it->u.iftlv_type_id_idx_seq.entries.count;
			return it->u.iftlv_type_id_idx_seq.entries.ptr.get();
		}
	}
	return nullptr;
}

} // namespace

// The message of a multicast next hop for the backup carries the indexes
// the master gave it, its list and its children; a backup that is given it
// makes the record and its children at those indexes. The daemons' form
// carries none.
KTEST(Mnh, TheBackupsFormCarriesTheChildrensIndexes)
{
	platform_has_mcast_ext = 1;
	bench b;
	KT_ASSERT_EQ(b.make("mn-0/0/6"), 0);
	const struct rnh_mnh_t *m = mnh_of(b.mnh);
	KT_ASSERT_EQ(m->mnh_nchildren, 2);
	const uint32_t index = b.mnh->rnh_index, kids[2] = { m->mnh_children[0]->rnh_index, m->mnh_children[1]->rnh_index };
	const uint32_t units[2] = { b.list->members[0], b.list->members[1] };
	struct mbuf *daemons = nullptr, *backup = nullptr;
	KT_ASSERT_EQ(rts_rnhmput(RTM_ADD, 0, b.mnh, 0, &daemons), 0);
	KT_ASSERT_EQ(rts_rnhmput(RTM_ADD, 0, b.mnh, 1, &backup), 0);
	uint32_t count = 0;
	KT_EXPECT_TRUE(object_indexes(daemons, &count) == nullptr);
	const iftlv_type_id_idx_idl_rec *raw = object_indexes(backup, &count);
	const uint32_t want[][2] = { { 0, index }, { 1, index }, { 2, b.list->index }, { 7, kids[0] }, { 8, kids[1] } };
	KT_ASSERT_TRUE(raw != nullptr);
	KT_ASSERT_EQ(count, 5u);
	for (uint32_t i = 0; i < count; i++) {
		KT_EXPECT_EQ(raw[i].type, 0u);
		KT_EXPECT_EQ(raw[i].id, want[i][0]);
		KT_EXPECT_EQ(raw[i].index, want[i][1]);
	}
	m_freem(daemons);
	// The master's record goes, and its indexes with it.
	b.hold();
	b.done();
	KT_EXPECT_FALSE(b.alive(index));
	KT_EXPECT_FALSE(b.alive(kids[0]));
	rnh_ifstate_freed(index, nullptr);   // every client has read the delete

	install(true);
	bench c;
	memset(&c.indr, 0, sizeof(c.indr));
	c.indr.rnhi_nh.rnh_type = RNH_INDR;
	KT_ASSERT_EQ(iflt_find(nullptr, units, 2, nullptr, 0, &c.list, 0), 0);
	static_assert(sizeof(iftlv_type_id_idx_idl_rec) == sizeof(struct rtcb_addi_entry));
	const struct rnh_env_item item = { ENV_ITEM_OBJ_ARRAY, count, reinterpret_cast<const struct rtcb_addi_entry *>(raw) };
	const struct rnh_envelope env = { 1, &item };
	struct mnh_info info = { c.list, 0 };
	struct rnh_req_t r = req(RNH_OP_ADD, RNH_MULTIRT, index, &c.mnh);
	r.rnh_req_info = &info;
	r.rnh_req_info_sel = 1;
	int e = run(r, &env);
	platform_has_mcast_ext = 0;
	m_freem(backup);
	KT_ASSERT_EQ(e, 0);
	KT_ASSERT_NE(c.mnh, nullptr);
	KT_EXPECT_EQ(c.mnh->rnh_index, index);
	KT_ASSERT_EQ(mnh_of(c.mnh)->mnh_nchildren, 2);
	KT_EXPECT_EQ(mnh_of(c.mnh)->mnh_children[0]->rnh_index, kids[0]);
	KT_EXPECT_EQ(mnh_of(c.mnh)->mnh_children[1]->rnh_index, kids[1]);
	// as the master's delete would let it go
	c.mnh->rnh_kflags |= RNHKF_MASTER_DELETED;
	c.hold();
	c.done();
	install(false);
}
