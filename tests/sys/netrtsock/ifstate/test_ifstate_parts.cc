// The per-type parts of ifstate records as the chain reaches them: which
// parts each type keeps, that they lie inside the record (or, for a type
// keeping them aside, come for a write and go when empty) and are well
// formed, and that a live record's logical-router id is its object's.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ifmsgtest;

namespace {

// The argument is the address of an object's own ifstate pointer field, so stepping back by that
// field's offset gives the object's start. Nothing checks the pairing: T and offset must belong to
// the type of the record the field came from.
template <typename T> T *owner_of(struct rts_ifstate **field, size_t offset)
{
	return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(field) - offset);
}

const uint8_t *unit_lrid(struct rts_ifstate **field) { return &rts_ifs_ifl(field)->ifl_lrid; }
const uint8_t *family_lrid(struct rts_ifstate **field)
{
	// A family not tied to a unit has no id to point at, so the expected answer is null. The
	// address case below climbs one step more and needs both links.
	struct iff_t *iff = rts_ifs_iff(field);
	return iff->iff_ifl != nullptr ? &iff->iff_ifl->ifl_lrid : nullptr;
}
const uint8_t *address_lrid(struct rts_ifstate **field)
{
	struct ifa_t *ifa = rts_ifs_ifa(field);
	return ifa->ifa_iff != nullptr && ifa->ifa_iff->iff_ifl != nullptr ? &ifa->ifa_iff->iff_ifl->ifl_lrid : nullptr;
}
const uint8_t *table_lrid(struct rts_ifstate **field)
{
	return &owner_of<struct rtb>(field, offsetof(struct rtb, rtb_ifstate))->rtb_lrid;
}
const uint8_t *route_lrid(struct rts_ifstate **field)
{
	return &owner_of<struct rtentry>(field, offsetof(struct rtentry, rt_ifstate))->rt_lrid;
}
const uint8_t *nexthop_lrid(struct rts_ifstate **field)
{
	return &owner_of<struct rnh_t>(field, offsetof(struct rnh_t, rnh_ifstate))->rnh_lr_id;
}

// What one record type is expected to answer. The lrid function returns the address of the id
// inside the owning object, so the test compares pointers and a mere copy of the value would fail.
struct type_parts {
	uint8_t type;
	bool flags, subs, ack;
	const uint8_t *(*lrid)(struct rts_ifstate **field);   // null: the type keeps none
	bool aside = false;   // the list and the mask are kept aside, taken for a write
};

constexpr uint8_t NTBL_TYPE = 8;

// A row here is also a demand: the test ends by requiring that a record of each listed type was
// met, so a new row needs an object of that type on the chain.
const type_parts cases[] = {
	{IFS_TYPE_IFD, true, true, true, nullptr},
	{IFS_TYPE_IFL, false, true, true, unit_lrid},
	{IFS_TYPE_IFF, false, true, true, family_lrid},
	{IFS_TYPE_IFA, false, false, true, address_lrid},
	{4, false, true, true, table_lrid},
	{IFS_TYPE_ROUTE, false, true, true, route_lrid, true},
	{IFS_TYPE_NEXTHOP, false, true, true, nexthop_lrid},
	{NTBL_TYPE, false, false, true, nullptr},
};

const type_parts *case_of(uint8_t type)
{
	for (const type_parts &c : cases)
		if (c.type == type)
			return &c;
	return nullptr;
}

// Bytes from the record's start to p when p lies in the record's own part.
bool in_record(const struct rts_ifstate *ifs, const void *p)
{
	// The subtraction is unsigned, so a pointer below the record wraps to a huge offset and fails
	// the upper bound. Offsets inside the common header fail the lower one.
	uintptr_t off = (uintptr_t)p - (uintptr_t)ifs;
	return p != nullptr && off >= sizeof(struct rts_ifstate) && off < 512;
}

bool well_formed(const struct rts_substruct_head *l)
{
	// The walk keeps the address of the link, not the node, because last must equal the address of
	// the final null link. For an empty list that is the address of first. A looped list stops at
	// the cap with a non-null link and is reported as malformed.
	const klink32<struct rts_substruct_node> *link = &l->first;
	for (int n = 0; *link != nullptr && n < 100000; n++)
		link = &(*link)->next;
	return *link == nullptr && l->last == link;
}

} // namespace

KTEST(IfstateParts, EveryRecordReachesThePartsOfItsType)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADDGET, "ge-0/0/9")), 0);
	msg r;
	KT_ASSERT_TRUE(recv(so, &r));
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_ADDGET, "ge-0/0/9", 0)), 0);
	KT_ASSERT_TRUE(recv(so, &r));
	// The index is taken from the reply, since the family request and the lookup after it name the
	// unit by index.
	uint32_t idx = ((ifl_msg_rec *)r.member)->ifl_index.index;
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	struct iff_t *iff = iff_find(ifl_get_by_index(idx), 2);
	KT_ASSERT_TRUE(iff != nullptr);
	auto *a = static_cast<struct ifa_t *>(mem(sizeof(struct ifa_t)));
	// The address is built by hand and tied to its family before it is announced, so that the id
	// can be reached from it through family and unit.
	a->ifa_iff = iff;
	iff->iff_addrs = a;
	ifa_attached(a);
	char name[NTBL_NAME_MAX + 1] = "parts";
	uint8_t len = (uint8_t)strlen(name), flags = 0;
	uint16_t id = 0, dlen = 0;
	KT_ASSERT_EQ(ntbl_request(1, NTBL_KIND_DST_CLASS, &id, &len, name, &dlen, nullptr, &flags), 0);

	uint32_t seen = 0;
	for (struct rts_ifstate *ifs = rts_ifstate_head; ifs != nullptr; ifs = ifs->rts_ifs_next) {
		const type_parts *c = case_of(ifs->rts_ifs_ident.ifs_type);
		if (c == nullptr)
			continue;
		// One bit per type number, so type 4 sets 0x10. Types must stay below 32 for this to hold.
		seen |= 1u << c->type;
		const struct rts_ifstate_methods *m = rts_ifstate_type_methods(c->type);
		KT_ASSERT_TRUE(m != nullptr && m->get_handle != nullptr);
		// The read selectors are asked before the take selectors. In the other order a part made
		// for the write would look as if it had been there all along.
		void *fl = m->get_handle(ifs, IFS_HANDLE_FLAGS);
		void *subs = m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT);
		void *ack = m->get_handle(ifs, IFS_HANDLE_ACKMASK);
		auto *lrid = static_cast<const uint8_t *>(m->get_handle(ifs, IFS_HANDLE_LRID));
		KT_EXPECT_EQ(in_record(ifs, fl), c->flags);
		// Together with the line above this also catches a pointer outside the record from a type
		// that should keep no flags.
		KT_EXPECT_EQ(fl != nullptr, c->flags);
		void *subs_w = m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT_TAKE);
		void *ack_w = m->get_handle(ifs, IFS_HANDLE_ACKMASK_TAKE);
		// Failure to allocate is a value of its own, distinct from null, so it is ruled out before
		// the pointers are used as parts.
		KT_EXPECT_NE(subs_w, IFS_PART_NOMEM);
		KT_EXPECT_NE(ack_w, IFS_PART_NOMEM);
		if (c->aside) {
			// Outside the record, made for a write, then the same part
			// for a read; given back when it holds nothing.
			KT_EXPECT_TRUE(subs == nullptr || subs == subs_w);
			KT_EXPECT_TRUE(ack == nullptr || ack == ack_w);
			KT_EXPECT_TRUE(subs_w != nullptr && !in_record(ifs, subs_w));
			KT_EXPECT_TRUE(ack_w != nullptr && !in_record(ifs, ack_w));
			KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT), subs_w);
			KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_ACKMASK), ack_w);
			KT_EXPECT_TRUE(!ifs_mask_any(c->type, static_cast<union rts_client_mask *>(ack_w)));
			KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_TRIM), nullptr);
			// Parts that were absent before the takes hold nothing now, so the trim must have
			// removed them. A part that was there earlier may have entries and is not judged here.
			if (subs == nullptr && ack == nullptr) {
				KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT), nullptr);
				KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_ACKMASK), nullptr);
			}
			subs = subs_w;
			ack = ack_w;
		} else {
			KT_EXPECT_EQ(in_record(ifs, subs), c->subs);
			KT_EXPECT_EQ(in_record(ifs, ack), c->ack);
			// For a part inside the record a take has nothing to make, so it must answer the same
			// pointer as the read, null included.
			KT_EXPECT_EQ(subs_w, subs);
			KT_EXPECT_EQ(ack_w, ack);
			KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_TRIM), nullptr);
		}
		KT_EXPECT_EQ(subs != nullptr, c->subs);
		KT_EXPECT_EQ(ack != nullptr, c->ack);
		if (subs != nullptr)
			KT_EXPECT_TRUE(well_formed(static_cast<struct rts_substruct_head *>(subs)));
		if (fl != nullptr && subs != nullptr)
			KT_EXPECT_NE(fl, subs);
		if (ack != nullptr && subs != nullptr)
			KT_EXPECT_NE(ack, subs);
		// Without the back pointer there is no field address to step back from, so such a record's
		// id is not compared.
		if (ifs->rts_ifs_ptr != nullptr)
			KT_EXPECT_EQ(lrid, c->lrid != nullptr ? c->lrid(ifs->rts_ifs_ptr) : nullptr);
		// No selector past the four kinds and their takes names a part.
		KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_TRIM + 1), nullptr);
	}
	for (const type_parts &c : cases)
		KT_EXPECT_TRUE((seen >> c.type) & 1);
	soclose(so);
}
