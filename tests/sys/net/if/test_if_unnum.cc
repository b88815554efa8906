// Unnumbered families: donor records, flags and borrowers, the borrower's
// next-hop table, and the source addresses of borrower next hops that
// follow the donor's address changes.
#include "schema/iff.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/nh_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace iftest;

namespace {

struct cb_calls {
	int dependents, insert, remove, cleanup, route_add, route_delete;
	int insert_error;
} cc;

int cb_dependents(struct unnum_donor *rec)
{
	cc.dependents++;
	return unnum_create_donor_ifa_dependents_table(rec);
}
int cb_insert(struct unnum_donor *rec, struct iff_t *b, int *inserted)
{
	cc.insert++;
	return cc.insert_error != 0 ? cc.insert_error : donor_ifa_dependent_table_insert(rec, b, inserted);
}
int cb_remove(struct unnum_donor *rec, struct iff_t *b, struct unnum_af_callbacks *)
{
	cc.remove++;
	return donor_ifa_dependent_table_remove(rec, b);
}
int cb_cleanup(struct rnh_t *)
{
	cc.cleanup++;
	return 0;
}
int cb_route_add(struct iff_t *, struct ifa_t *, int)
{
	cc.route_add++;
	return 0;
}
int cb_route_delete(struct iff_t *, struct ifa_t *)
{
	cc.route_delete++;
	return 0;
}

void register_callbacks()
{
	cc = {};
	static const struct unnum_af_callbacks cb = {
		.unnum_attach = nullptr,
		.unnum_detach = nullptr,
		.route_add = cb_route_add,
		.route_delete = cb_route_delete,
		.rnh_cleanup = cb_cleanup,
		.unnum_iffinfo = nullptr,
		.change_state = nullptr,
		.dependents_table = cb_dependents,
		.table_insert = cb_insert,
		.table_remove = cb_remove,
	};
	iff_unnum_af_register_cb(&cb, 2);
}

struct ifl_t *unit_with_inet(struct ifd_t *d, uint32_t n)
{
	struct ifl_t *l = new_ifl(n);
	if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
		return nullptr;
	return iff_attach(l, new_iff(2)) == 0 ? l : nullptr;
}

struct iff_t *inet(struct ifl_t *l) { return iff_find(l, 2); }

// A borrower's state: unnumbered on the donor unit.
struct iff_t *borrower(struct ifl_t *l, struct ifl_t *donor)
{
	struct iff_t *f = inet(l);
	auto *un = static_cast<struct iff_un *>(malloc(sizeof(struct iff_un), M_TEMP, M_WAITOK | M_ZERO));
	un->iff_un_donor_idx = donor->ifl_index;
	f->iff_unnum = un;
	f->iff_flags |= IFF_F_UNNUMBERED;
	return f;
}

// An address of the family: its local next hop on the address's host
// route in the family's table.
struct ifa_t *address(struct iff_t *f, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t flags)
{
	struct rtb *rtb = rt_table_get(2, f->iff_rtbid);
	if (rtb == nullptr)
		return nullptr;
	auto *ifa = static_cast<struct ifa_t *>(malloc(sizeof(struct ifa_t), M_TEMP, M_WAITOK | M_ZERO));
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_LOCAL;
	nh->rnh_af = 2;
	const uint8_t key[4] = { a, b, c, d };
	nh->rnh_rt = rt_add(rtb, 32, key, 0, RTT_IFDEST, f->iff_ifl->ifl_index, 0, nh, nullptr);
	if (nh->rnh_rt == nullptr)
		return nullptr;
	ifa->ifa_nh[IFA_NH_LOCAL] = nh;
	ifa->ifa_iff = f;
	ifa->ifa_flags = flags;
	ifa->ifa_next = f->iff_addrs;
	f->iff_addrs = ifa;
	return ifa;
}

// A next hop built on the borrower with a source address.
struct rnh_t *borrower_nh(struct iff_t *b, struct ifa_t *src)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = 2;
	nh->rnh_iff = b;
	nh->rnh_llinfo = src;
	if (rnh_attach(nh) != 0)
		return nullptr;
	return iff_unnum_nh_table_op(1, nh, b) == 0 ? nh : nullptr;
}

// A donor device and a port, attached, with the IPv4 callbacks and the
// next-hop recorder in place.
bool donor_and_port(const char *lo_name, const char *ge_name, struct ifd_t **lo, struct ifd_t **ge)
{
	register_callbacks();
	nhtest::install();
	*lo = new_ifd(lo_name);
	*ge = new_ifd(ge_name);
	return ifd_attach(*lo) == 0 && ifd_attach(*ge) == 0;
}

} // namespace

KTEST(IfUnnum, DonorFlagsAndRecordFollowBorrowers)
{
	register_callbacks();
	struct ifd_t *lo = new_ifd("lo-9");
	struct ifd_t *ge = new_ifd("ge-0/0/7");
	KT_ASSERT_EQ(ifd_attach(lo), 0);
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(lo, 0), *b1 = unit_with_inet(ge, 1), *b2 = unit_with_inet(ge, 2);
	KT_ASSERT_NE(b2, nullptr);
	struct iff_t *df = inet(d);
	struct ifa_t *a1 = address(df, 192, 0, 2, 1, IFAF_CURRENT_PRIMARY);
	struct ifa_t *a2 = address(df, 192, 0, 2, 2, 0);
	KT_ASSERT_NE(a2, nullptr);
	KT_ASSERT_NE(a1, nullptr);
	struct rtentry *own1 = static_cast<struct rnh_t *>(a1->ifa_nh[IFA_NH_LOCAL])->rnh_rt;

	// First borrower: the record with its dependents, a route callback per
	// donor address, flag "another unit borrows".
	KT_ASSERT_EQ(iff_unnum_attach(borrower(b1, d), iff_unnum_handle_donor_ifa_update), 0);
	struct unnum_donor *rec = iff_unnum_donor_of(df);
	KT_ASSERT_NE(rec, nullptr);
	KT_EXPECT_EQ(rec->count, 1u);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_OTHER);
	KT_EXPECT_EQ(cc.dependents, 1);
	KT_EXPECT_EQ(cc.route_add, 2);
	KT_EXPECT_EQ(cc.insert, 1);
	// A second borrower adds no route; the donor's own unit borrowing sets
	// the self flag.
	KT_ASSERT_EQ(iff_unnum_attach(borrower(b2, d), iff_unnum_handle_donor_ifa_update), 0);
	KT_EXPECT_EQ(cc.route_add, 2);
	KT_EXPECT_EQ(rec->count, 2u);

	// Detaching both removes the record; the address's own host route
	// stays.
	KT_ASSERT_EQ(iff_unnum_detach(inet(b1)), 0);
	KT_EXPECT_EQ(iff_unnum_donor_of(df), rec);
	KT_EXPECT_EQ(df->iff_kflags & IFF_UNNUM_DONOR_OTHER, IFF_UNNUM_DONOR_OTHER);
	KT_ASSERT_EQ(iff_unnum_detach(inet(b2)), 0);
	KT_EXPECT_EQ(iff_unnum_donor_of(df), nullptr);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, 0);
	KT_EXPECT_EQ(cc.route_delete, 2);
	KT_EXPECT_EQ(cc.remove, 2);
	struct rtb *rtb = rt_table_get(2, 0);
	const uint8_t key[4] = { 192, 0, 2, 1 };
	KT_EXPECT_EQ(rtb->rtb_ops->rn_find(rtb, 32, key, 0, d->ifl_index, 0, 0), own1);
	KT_EXPECT_EQ(iff_unnum_detach(inet(b2)), EINVAL);    // the donor is no donor any more
}

KTEST(IfUnnum, SelfBorrowingAndFailedAttachesLeaveNothing)
{
	register_callbacks();
	struct ifd_t *ge = new_ifd("ge-0/0/8");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(ge, 0), *b = unit_with_inet(ge, 3), *plain = new_ifl(4);
	KT_ASSERT_NE(b, nullptr);
	KT_ASSERT_EQ(ifl_attach(ge, plain, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *df = inet(d);

	// A unit that borrows from itself.
	KT_ASSERT_EQ(iff_unnum_attach(borrower(d, d), iff_unnum_handle_donor_ifa_update), 0);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF);
	KT_ASSERT_EQ(iff_unnum_attach(borrower(b, d), iff_unnum_handle_donor_ifa_update), 0);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF | IFF_UNNUM_DONOR_OTHER);
	KT_ASSERT_EQ(iff_unnum_detach(inet(b)), 0);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF);
	KT_ASSERT_EQ(iff_unnum_detach(df), 0);
	KT_EXPECT_EQ(iff_unnum_donor_of(df), nullptr);

	// A donor unit without an inet family; a callback that fails.
	struct iff_t *bf = inet(b);
	bf->iff_unnum->iff_un_donor_idx = plain->ifl_index;
	KT_EXPECT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), EINVAL);
	bf->iff_unnum->iff_un_donor_idx = d->ifl_index;
	cc.insert_error = ENOMEM;
	KT_EXPECT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), ENOMEM);
	KT_EXPECT_EQ(iff_unnum_donor_of(df), nullptr);
	KT_EXPECT_EQ(df->iff_kflags & 0x7, 0);
	// Families other than IPv4 and IPv6 are refused.
	struct iff_t *other = new_iff(50);
	KT_ASSERT_EQ(iff_attach(plain, other), 0);
	other->iff_unnum = bf->iff_unnum;
	KT_EXPECT_EQ(iff_unnum_attach(other, iff_unnum_handle_donor_ifa_update), EINVAL);
	other->iff_unnum = nullptr;
}

KTEST(IfUnnum, BorrowerNextHopTable)
{
	register_callbacks();
	struct ifd_t *ge = new_ifd("ge-0/0/9");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(ge, 0), *b = unit_with_inet(ge, 1);
	KT_ASSERT_NE(b, nullptr);
	struct iff_t *bf = borrower(b, d);
	KT_ASSERT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), 0);
	struct rnh_t *n[3];
	for (auto &nh : n) {
		nh = borrower_nh(bf, nullptr);
		KT_ASSERT_NE(nh, nullptr);
	}
	KT_EXPECT_EQ(iff_unnum_nh_table_op(1, n[1], bf), EEXIST);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(2, n[1], bf), 0);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(7, n[1], bf), EOPNOTSUPP);
	// From index 0 every next hop, in index order.
	uint32_t idx = 0, last = 0;
	int seen = 0;
	for (struct rnh_t *nh = iff_unnum_rnh_retrieve(bf, &idx, 5); nh != nullptr; nh = iff_unnum_rnh_retrieve(bf, &idx, 5)) {
		KT_EXPECT_EQ(nh->rnh_index, idx);
		KT_EXPECT_TRUE(idx > last);
		last = idx;
		seen++;
	}
	KT_EXPECT_EQ(seen, 3);
	idx = n[2]->rnh_index;
	KT_EXPECT_EQ(iff_unnum_rnh_retrieve(bf, &idx, 4), n[2]);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(3, n[2], bf), 0);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(3, n[2], bf), ENOENT);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(2, n[2], bf), ENOENT);
	KT_EXPECT_EQ(iff_unnum_rnh_delete(bf, n[2]->rnh_index), ENOENT);
	// The clean-up hands each to the family and empties the table.
	KT_EXPECT_EQ(iff_unnum_cleanup_nhs_table(bf), 0);
	KT_EXPECT_EQ(cc.cleanup, 2);
	idx = 0;
	KT_EXPECT_EQ(iff_unnum_rnh_retrieve(bf, &idx, 5), nullptr);
}

KTEST(IfUnnum, SourceAddressesFollowTheDonor)
{
	struct ifd_t *lo, *ge;
	KT_ASSERT_TRUE(donor_and_port("lo-8", "ge-0/1/0", &lo, &ge));
	struct ifl_t *d = unit_with_inet(lo, 0), *b = unit_with_inet(ge, 0);
	KT_ASSERT_NE(b, nullptr);
	struct iff_t *df = inet(d);
	struct ifa_t *p1 = address(df, 198, 51, 100, 1, IFAF_CURRENT_PRIMARY);
	struct ifa_t *p2 = address(df, 198, 51, 100, 2, 0);
	struct ifa_t *lb = address(df, 127, 0, 0, 1, 0);
	KT_ASSERT_NE(lb, nullptr);
	struct iff_t *bf = borrower(b, d);
	KT_ASSERT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), 0);
	struct rnh_t *nh = borrower_nh(bf, p1);
	KT_ASSERT_NE(nh, nullptr);

	// The primary moves to a loopback address: the source stays.
	p1->ifa_flags = 0;
	lb->ifa_flags = IFAF_CURRENT_PRIMARY;
	int changes = nhtest::rec.change;
	KT_EXPECT_EQ(iff_unnum_donor_ifa_op(IF_OP_CHANGE, df, lb), 0);
	KT_EXPECT_EQ(nh->rnh_llinfo, p1);
	KT_EXPECT_EQ(nhtest::rec.change, changes);
	// ... and then to another address: the source follows it, told through
	// the IPv4 family's notice as its address change makes it (a family
	// that lends nothing has nothing to tell).
	lb->ifa_flags = 0;
	p2->ifa_flags = IFAF_CURRENT_PRIMARY;
	KT_EXPECT_EQ(in_unnum_donor_ifa_op(IF_OP_CHANGE, bf, p2), 0);
	KT_EXPECT_EQ(nh->rnh_llinfo, p1);
	KT_EXPECT_EQ(in_unnum_donor_ifa_op(IF_OP_CHANGE, df, p2), 0);
	KT_EXPECT_EQ(nh->rnh_llinfo, p2);
	KT_EXPECT_EQ(nhtest::rec.change, changes + 1);   // told to the ifstate clients
	KT_EXPECT_EQ(iff_unnum_update_rnh(nh, p2, df), 0);   // already there

	// Deleting the borrower's preferred source: 22, the preference goes,
	// and next hops with that source are cleaned up.
	bf->iff_unnum->iff_un_pref_src = p2;
	struct rnh_t *other = borrower_nh(bf, p1);
	KT_ASSERT_NE(other, nullptr);
	cc.cleanup = 0;
	KT_EXPECT_EQ(iff_unnum_donor_ifa_op(IF_OP_DELETE, df, p2), EINVAL);
	KT_EXPECT_EQ(bf->iff_unnum->iff_un_pref_src, nullptr);
	KT_EXPECT_EQ(cc.cleanup, 1);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(2, nh, bf), ENOENT);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(2, other, bf), 0);
	// Deleting another source address moves its next hops to the primary.
	p2->ifa_flags = 0;
	p1->ifa_flags = 0;
	lb->ifa_flags = 0;
	struct ifa_t *p3 = address(df, 198, 51, 100, 3, IFAF_CURRENT_PRIMARY);
	KT_ASSERT_NE(p3, nullptr);
	KT_EXPECT_EQ(iff_unnum_donor_ifa_op(IF_OP_DELETE, df, p1), 0);
	KT_EXPECT_EQ(other->rnh_llinfo, p3);
	KT_EXPECT_EQ(iff_unnum_donor_ifa_op(9, df, p1), EOPNOTSUPP);
	KT_EXPECT_EQ(iff_unnum_has_replication_only_ifas(df), 0);
	KT_EXPECT_EQ(iff_unnum_has_replication_only_ifas(bf), 1);
	iff_unnum_set_donor_opaque(bf, p3);
	KT_EXPECT_EQ(iff_unnum_get_donor_opaque(df), p3);
}

// The donor's family may go first: the borrower's detach then still takes
// it out of the donor's record, so a new donor family starts a fresh one.
KTEST(IfUnnum, BorrowerOutlivingItsDonorFamilyLeavesTheRecord)
{
	register_callbacks();
	struct ifd_t *ge = new_ifd("ge-0/0/6");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(ge, 0), *b = unit_with_inet(ge, 1);
	KT_ASSERT_NE(b, nullptr);
	struct iff_t *df = inet(d), *bf = borrower(b, d);
	KT_ASSERT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), 0);
	iff_remove(df);
	iff_detach(df);
	KT_EXPECT_EQ(iff_unnum_detach(bf), EINVAL);
	uint32_t didx = d->ifl_index;
	KT_EXPECT_EQ(itable32_lookup(iff_donor_table[0], &didx), nullptr);

	struct iff_t *df2 = new_iff(2);
	KT_ASSERT_EQ(iff_attach(d, df2), 0);
	KT_ASSERT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), 0);
	KT_EXPECT_EQ(df2->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_OTHER);
	KT_EXPECT_EQ(iff_unnum_donor_of(df2)->count, 1u);
	KT_ASSERT_EQ(iff_unnum_detach(bf), 0);
	KT_EXPECT_EQ(iff_unnum_donor_of(df2), nullptr);
}

namespace {

// A message builder that keeps the items it hands out.
struct fake_message {
	rts_msg_info_rec items[8];
	uint32_t n = 0;
	uint8_t bytes[64];
	uint32_t used = 0;
	uint32_t room = sizeof(bytes);
	static rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *m = static_cast<fake_message *>(ctx);
		if (m->n == 8)
			return nullptr;
		rts_msg_info_rec *it = &m->items[m->n++];
		bzero(it, sizeof(*it));
		it->sel = type;
		return it;
	}
	static void *alloc(void *ctx, uint32_t len)
	{
		auto *m = static_cast<fake_message *>(ctx);
		if (m->used + len > m->room)
			return nullptr;
		m->used += len;
		return m->bytes + m->used - len;
	}
	struct iff_info_builder builder() { return { IFF_INFO_ITEMS, this, add, alloc }; }
};

} // namespace

KTEST(IfUnnum, FamilyMessagesCarryTheDonorItems)
{
	register_callbacks();
	struct ifd_t *lo = new_ifd("lo-8");
	struct ifd_t *ge = new_ifd("ge-0/0/5");
	KT_ASSERT_EQ(ifd_attach(lo), 0);
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(lo, 3), *b = unit_with_inet(ge, 2);
	KT_ASSERT_NE(b, nullptr);
	struct ifa_t *a = address(inet(d), 198, 51, 100, 7, IFAF_CURRENT_PRIMARY);
	KT_ASSERT_NE(a, nullptr);
	struct iff_t *bf = borrower(b, d);
	bf->iff_unnum->iff_un_pref_src = a;
	bf->iff_unnum->iff_un_arp_any = 1;

	fake_message m;
	struct iff_info_builder bld = m.builder();
	KT_ASSERT_EQ(unnum_ether_iffinfo(IF_OP_ADD, bf, &bld), 0);
	KT_ASSERT_EQ(m.n, 2u);
	const iff_tlv_unnum_info_rec &u = m.items[0].u.iff_tlv_unnum_info;
	KT_EXPECT_EQ(m.items[0].sel, IF_INFO_UNNUM);
	KT_EXPECT_EQ(u.donor_idx.index, d->ifl_index);
	KT_EXPECT_STREQ(u.donor_name, "lo-8.3");
	KT_EXPECT_EQ(u.donor_addr.plen, 32u);
	KT_EXPECT_EQ(u.donor_addr.addr.len, 4u);
	const uint8_t want[4] = { 198, 51, 100, 7 };
	KT_EXPECT_EQ(memcmp(u.donor_addr.addr.ptr.get(), want, 4), 0);
	KT_EXPECT_EQ(m.items[1].sel, IF_INFO_UNNUM_ARP_ANY);
	KT_EXPECT_EQ(m.items[1].u.iff_tlv_unnum_arp_respond_any_local_addr.respond, 1u);

	// What the request side reads back of those items.
	struct if_info_item in[2] = { { IF_INFO_UNNUM, &m.items[0].u, 4 }, { IF_INFO_UNNUM_ARP_ANY, &m.items[1].u, 4 } };
	uint32_t idx = 0, plen = 0, any = 0;
	uint8_t addr[UNNUM_ADDR_MAX];
	KT_ASSERT_EQ(ether_unnum_address(in, 2, &idx, addr, &plen, &any), 0);
	KT_EXPECT_EQ(idx, d->ifl_index);
	KT_EXPECT_EQ(plen, 32u);
	KT_EXPECT_EQ(memcmp(addr, want, 4), 0);
	KT_EXPECT_EQ(any, 1u);

	// No room for the address: the item goes without it; a delete, a
	// numbered family and another builder kind get nothing.
	fake_message full;
	full.room = 0;
	bld = full.builder();
	KT_ASSERT_EQ(unnum_ether_iffinfo(IF_OP_CHANGE, bf, &bld), 0);
	KT_ASSERT_EQ(full.n, 2u);
	KT_EXPECT_EQ(full.items[0].u.iff_tlv_unnum_info.donor_addr.plen, 0u);
	fake_message none;
	bld = none.builder();
	KT_EXPECT_EQ(unnum_ether_iffinfo(IF_OP_DELETE, bf, &bld), 0);
	KT_EXPECT_EQ(unnum_ether_iffinfo(IF_OP_ADD, inet(d), &bld), 0);
	bld.kind = 1;
	KT_EXPECT_EQ(unnum_ether_iffinfo(IF_OP_ADD, bf, &bld), 0);
	KT_EXPECT_EQ(none.n, 0u);
}

KTEST(IfUnnum, DonorItemsOfRequestsAreChecked)
{
	static const uint8_t bytes[16] = { 10, 0, 0, 1 };
	struct {
		const char *what;
		uint16_t plen;
		uint32_t len;
		bool with_bytes;
		int err;
	} cases[] = {
		{ "a /32 with its word", 32, 4, true, 0 },
		{ "no prefix", 0, 0, false, 0 },
		{ "a /128", 128, 16, true, 0 },
		{ "longer than any address", 129, 16, true, EINVAL },
		{ "bytes shorter than the length", 32, 3, true, EINVAL },
		{ "a length without bytes", 8, 0, false, EINVAL },
	};
	for (const auto &c : cases) {
		iff_tlv_unnum_info_rec u;
		bzero(&u, sizeof(u));
		u.donor_idx.index = 9;
		u.donor_addr.plen = c.plen;
		u.donor_addr.addr.len = c.len;
		if (c.with_bytes)
			u.donor_addr.addr.ptr.set(const_cast<uint8_t *>(bytes));
		struct if_info_item in = { IF_INFO_UNNUM, &u, 4 };
		uint32_t idx = 77, plen = 77;
		int err = ether_unnum_address(&in, 1, &idx, nullptr, &plen, nullptr);
		// A refused item changes nothing.
		uint32_t want_idx = c.err == 0 ? 9u : 77u, want_plen = c.err == 0 ? c.plen : 77u;
		if (err != c.err || idx != want_idx || plen != want_plen)
			ktest_fail(__FILE__, __LINE__, "%s: error %d index %u length %u", c.what, err, idx, plen);
	}
	// Absent items leave the outputs alone.
	uint32_t idx = 5, any = 6;
	KT_EXPECT_EQ(ether_unnum_address(nullptr, 0, &idx, nullptr, nullptr, &any), 0);
	KT_EXPECT_EQ(idx, 5u);
	KT_EXPECT_EQ(any, 6u);
}

namespace {

struct walked {
	int calls;
	intptr_t state;
	struct rtentry *last;
} WK;

void count_state(void *state, struct rtentry *rt)
{
	WK.calls++;
	WK.state = reinterpret_cast<intptr_t>(state);
	WK.last = rt;
}

} // namespace

// A borrower's state change retypes its interface route and walks the
// host routes of its next hops with the address family's callback.
KTEST(IfUnnum, StateChangesWalkTheBorrowersRoutes)
{
	static const struct unnum_af_callbacks cb = { .change_state = count_state };
	iff_unnum_af_register_cb(&cb, 2);
	struct ifd_t *ge = new_ifd("ge-0/0/4");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(ge, 0), *b = unit_with_inet(ge, 1);
	KT_ASSERT_NE(b, nullptr);
	struct iff_t *bf = borrower(b, d);
	KT_ASSERT_EQ(iff_unnum_attach(bf, iff_unnum_handle_donor_ifa_update), 0);
	struct rtb *rtb = rt_table_get(2, 0);

	// A neighbour of the borrower: its next hop and host route.
	static struct sockaddr_in sin;
	sin.sin_len = sizeof(sin);
	sin.sin_family = 2;
	const uint8_t host[4] = { 192, 0, 2, 77 };
	memcpy(&sin.sin_addr, host, 4);
	struct rnh_t *nh = borrower_nh(bf, nullptr);
	KT_ASSERT_NE(nh, nullptr);
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&sin);
	nh->rnh_ifl_index = b->ifl_index;
	struct rtentry *hrt = rt_add(rtb, 32, host, 0, RTT_IFDEST, b->ifl_index, 0, nh, nullptr);
	KT_ASSERT_NE(hrt, nullptr);
	// The borrower's interface route.
	const uint8_t net[4] = { 192, 0, 2, 64 };
	struct rnh_t *ifnh = rttest::plain_nh();
	struct rtentry *ifrt = rt_add(rtb, 26, net, 0, RTT_IF, b->ifl_index, 0, ifnh, nullptr);
	KT_ASSERT_NE(ifrt, nullptr);

	WK = {};
	KT_EXPECT_EQ(unnum_walk_host_plen_routes(bf, 3, b->ifl_index, count_state, nullptr), 0);
	KT_EXPECT_GE(WK.calls, 1);
	KT_EXPECT_TRUE(WK.last == hrt);
	KT_EXPECT_EQ(unnum_walk_host_plen_routes(bf, 2, b->ifl_index, count_state, nullptr), EINVAL);
	KT_EXPECT_EQ(unnum_walk_host_plen_routes(inet(d), 3, d->ifl_index, count_state, nullptr), EINVAL);

	// Down: the interface route is retyped and the walks get the down flag;
	// up again: back to an interface route.
	bf->iff_flags |= 0x4;
	WK = {};
	KT_EXPECT_EQ(unnum_non_subnetted_route_update(bf, ifrt), 0);
	KT_EXPECT_EQ(ifrt->rt_type, RTT_IF_DOWN);
	KT_EXPECT_GE(WK.calls, 1);
	KT_EXPECT_EQ(WK.state, 1);
	bf->iff_flags &= ~0x4ull;
	KT_EXPECT_EQ(unnum_non_subnetted_route_update(bf, ifrt), 0);
	KT_EXPECT_EQ(ifrt->rt_type, RTT_IF);
	KT_EXPECT_EQ(WK.state, 0);
	// Not an interface route, not a borrower: refused, nothing changes.
	KT_EXPECT_EQ(unnum_non_subnetted_route_update(bf, hrt), EINVAL);
	KT_EXPECT_EQ(unnum_non_subnetted_route_update(inet(d), ifrt), EINVAL);
	KT_EXPECT_EQ(unnum_non_subnetted_route_update(nullptr, ifrt), EINVAL);

	rt_delete(rtb, hrt);
	rt_delete(rtb, ifrt);
	(void)iff_unnum_rnh_delete(bf, nh->rnh_index);
	KT_EXPECT_EQ(iff_unnum_detach(bf), 0);
}

// A borrower still in the record of a donor family that went: the unit's
// next family takes the record over, and its address changes reach the
// borrowers that came since (a borrowed address that goes is no longer
// named).
KTEST(IfUnnum, NewDonorFamilyTakesOverTheRecord)
{
	register_callbacks();
	struct ifd_t *ge = new_ifd("ge-0/0/3");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	struct ifl_t *d = unit_with_inet(ge, 0), *b1 = unit_with_inet(ge, 1), *b2 = unit_with_inet(ge, 2);
	KT_ASSERT_NE(b2, nullptr);
	struct iff_t *df = inet(d);
	KT_ASSERT_EQ(iff_unnum_attach(borrower(b1, d), iff_unnum_handle_donor_ifa_update), 0);
	iff_remove(df);
	iff_detach(df);

	struct iff_t *df2 = new_iff(2);
	KT_ASSERT_EQ(iff_attach(d, df2), 0);
	struct ifa_t *a = address(df2, 192, 0, 2, 31, IFAF_CURRENT_PRIMARY);
	KT_ASSERT_NE(a, nullptr);
	struct iff_t *bf2 = borrower(b2, d);
	bf2->iff_unnum->iff_un_pref_src = a;
	KT_ASSERT_EQ(iff_unnum_attach(bf2, iff_unnum_handle_donor_ifa_update), 0);
	KT_EXPECT_EQ(df2->iff_kflags & IFF_UNNUM_DONOR, IFF_UNNUM_DONOR);
	KT_EXPECT_EQ(iff_unnum_donor_of(df2)->count, 2u);
	(void)iff_unnum_donor_ifa_op(IF_OP_DELETE, df2, a);
	KT_EXPECT_TRUE(bf2->iff_unnum->iff_un_pref_src == nullptr);
	KT_EXPECT_EQ(iff_unnum_detach(inet(b1)), 0);
	KT_EXPECT_EQ(iff_unnum_detach(bf2), 0);
	KT_EXPECT_EQ(iff_unnum_donor_of(df2), nullptr);
}

// A donor address that two borrowers prefer is deleted: the first one
// answers 22 (its preferred source went), and the second still hears of
// it: neither keeps the deleted address as preferred or next-hop source,
// and the donor's side of the delete (its route callback) still runs.
KTEST(IfUnnum, EveryBorrowerHearsOfADeletedDonorAddress)
{
	struct ifd_t *lo, *ge;
	KT_ASSERT_TRUE(donor_and_port("lo-9", "ge-0/2/0", &lo, &ge));
	struct ifl_t *d = unit_with_inet(lo, 0), *b1 = unit_with_inet(ge, 0), *b2 = unit_with_inet(ge, 1);
	KT_ASSERT_TRUE(d != nullptr && b1 != nullptr && b2 != nullptr);
	KT_ASSERT_TRUE(b1->ifl_index < b2->ifl_index);
	struct iff_t *df = inet(d);
	struct ifa_t *p1 = address(df, 198, 51, 100, 1, 0);
	struct ifa_t *p2 = address(df, 198, 51, 100, 2, IFAF_CURRENT_PRIMARY);
	KT_ASSERT_TRUE(p1 != nullptr && p2 != nullptr);
	struct iff_t *bf1 = borrower(b1, d), *bf2 = borrower(b2, d);
	KT_ASSERT_EQ(iff_unnum_attach(bf1, iff_unnum_handle_donor_ifa_update), 0);
	KT_ASSERT_EQ(iff_unnum_attach(bf2, iff_unnum_handle_donor_ifa_update), 0);
	bf1->iff_unnum->iff_un_pref_src = p1;
	bf2->iff_unnum->iff_un_pref_src = p1;
	struct rnh_t *nh2 = borrower_nh(bf2, p1);
	KT_ASSERT_NE(nh2, nullptr);
	cc.route_delete = 0;
	KT_EXPECT_EQ(iff_unnum_donor_ifa_op(IF_OP_DELETE, df, p1), EINVAL);
	KT_EXPECT_EQ(bf1->iff_unnum->iff_un_pref_src, nullptr);
	KT_EXPECT_EQ(bf2->iff_unnum->iff_un_pref_src, nullptr);
	KT_EXPECT_EQ(iff_unnum_nh_table_op(2, nh2, bf2), ENOENT);
	KT_EXPECT_EQ(cc.route_delete, 1);
}
