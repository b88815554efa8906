// Virtual-node tables: their records follow the table flag through add,
// change and delete requests; a shared VLAN belongs to one table; the
// attributes travel through the table's attribute procedure.
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

struct rtb *vnode_table(const char *name, uint8_t *attrs = nullptr, int nattrs = 0)
{
	struct rt_table_req r = table_req(2, name);
	r.flags = RTBRQ_VNODE;
	r.attrs = attrs;
	r.nattrs = nattrs;
	struct rtb *t = nullptr;
	return rt_table_request(IF_OP_ADD, &r, &t, nullptr) == 0 ? t : nullptr;
}

void attr(uint8_t *e, uint32_t type, uint32_t value)
{
	memset(e, 0, RTB_TLV_SIZE);
	le32enc(e, type);
	if (type == VN_TLV_SHARED_VLAN)
		le16enc(e + 4, (uint16_t)value);
	else
		le32enc(e + 4, value);
}

// A change request carrying attributes (and, with flip, the flag change).
int change(struct rtb *t, uint8_t *attrs, int nattrs, int flags = -1)
{
	struct rt_table_req r = table_req(2, t->rtb_name);
	r.attrs = attrs;
	r.nattrs = nattrs;
	if (flags >= 0) {
		r.flags = (uint16_t)flags;
		r.change_mask = RTBCM_VNODE;
	}
	struct rtb *out = nullptr;
	return rt_table_request(IF_OP_CHANGE, &r, &out, nullptr);
}

uint16_t shared_vlan(struct rtb *t, int *error, int quiet = 0, uint16_t start = 0xbeef)
{
	uint16_t v = start;
	*error = vn_get_shared_vlan(t, &v, quiet);
	return v;
}

} // namespace

KTEST(RtVnode, SharedVlanBelongsToOneTable)
{
	install();
	uint8_t a[RTB_TLV_SIZE];
	attr(a, VN_TLV_SHARED_VLAN, 100);
	struct rtb *one = vnode_table("vn-one", a, 1);
	struct rtb *two = vnode_table("vn-two");
	KT_ASSERT_TRUE(one != nullptr && two != nullptr);
	KT_EXPECT_TRUE(one->rtb_flags & RTBF_VNODE);
	int e;
	KT_EXPECT_EQ(shared_vlan(one, &e), 100);
	KT_EXPECT_EQ(e, 0);

	// The second table cannot have 100; the first keeps it.
	const uint64_t taken = vnode_stats.vlan_taken;
	KT_EXPECT_EQ(change(two, a, 1), EOPNOTSUPP);
	KT_EXPECT_EQ(vnode_stats.vlan_taken, taken + 1);
	shared_vlan(two, &e);
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_EQ(shared_vlan(one, &e), 100);
	// Nor may the first take its own VLAN again.
	KT_EXPECT_EQ(change(one, a, 1), EOPNOTSUPP);

	// Moving the first to 200 frees 100.
	uint8_t b[RTB_TLV_SIZE];
	attr(b, VN_TLV_SHARED_VLAN, 200);
	KT_EXPECT_EQ(change(one, b, 1), 0);
	KT_EXPECT_EQ(change(two, a, 1), 0);
	KT_EXPECT_EQ(shared_vlan(one, &e), 200);
	KT_EXPECT_EQ(shared_vlan(two, &e), 100);
	KT_EXPECT_EQ(vnode_stats.vlan_count, 2u);

	// A deleted table's VLAN goes with its record.
	KT_EXPECT_EQ(delete_table(one), 0);
	KT_EXPECT_EQ(change(two, b, 1), 0);
	KT_EXPECT_EQ(shared_vlan(two, &e), 200);
	KT_EXPECT_EQ(delete_table(two), 0);
	KT_EXPECT_EQ(vnode_stats.vlan_count, 0u);
	KT_EXPECT_EQ(vnode_stats.rtb_aux_count, 0u);
}

KTEST(RtVnode, SharedVlanAnswers)
{
	install();
	struct rtb *plain = new_table("vn-plain");
	struct rtb *bare = vnode_table("vn-bare");
	uint8_t a[RTB_TLV_SIZE];
	attr(a, VN_TLV_SHARED_VLAN, 7);
	struct rtb *set = vnode_table("vn-set", a, 1);
	KT_ASSERT_TRUE(plain && bare && set);
	struct {
		struct rtb *t;
		int quiet;
		int error;
		uint16_t vlan;
	} cases[] = {
		{ plain, 0, EOPNOTSUPP, 0xbeef },
		{ plain, 1, EOPNOTSUPP, 0xbeef },
		{ bare, 0, EINVAL, 0xbeef },
		{ bare, 1, 0, 0xbeef },      // quiet: no error, output untouched
		{ set, 0, 0, 7 },
		{ set, 1, 0, 7 },
	};
	for (auto &c : cases) {
		int e;
		KT_EXPECT_EQ(shared_vlan(c.t, &e, c.quiet), c.vlan);
		KT_EXPECT_EQ(e, c.error);
	}
	// A table carrying the flag without its record.
	struct rtb fake;
	memset(&fake, 0, sizeof(fake));
	fake.rtb_af = 2;
	fake.rtb_id = 4321;
	fake.rtb_flags = RTBF_VNODE;
	int e;
	shared_vlan(&fake, &e);
	KT_EXPECT_EQ(e, ENOENT);
	KT_EXPECT_EQ(vn_rtb_aux_op(set, 9), EINVAL);
}

KTEST(RtVnode, AttributesSkipUnknownTypes)
{
	install();
	struct rtb *t = vnode_table("vn-attrs");
	KT_ASSERT_TRUE(t != nullptr);
	// Without a VLAN only attribute 23 is read back.
	uint8_t got[8 * RTB_TLV_SIZE];
	KT_EXPECT_EQ(rtb_tlv_info(255, t, nullptr, 0), 7);
	uint8_t a[3 * RTB_TLV_SIZE];
	attr(a, 22, 5);
	attr(a + RTB_TLV_SIZE, VN_TLV_VALUE, 0xa5a5a5a5);
	attr(a + 2 * RTB_TLV_SIZE, VN_TLV_SHARED_VLAN, 300);
	KT_EXPECT_EQ(vn_rtb_set_tlv_info(t, a, 3), 2);
	// The table's own procedure: the hash seed it knows, the rest here.
	attr(a, 10, 0x4242);
	KT_EXPECT_EQ(rtb_tlv_info(1, t, a, 3), 2);   // 300 is held already, by this table too
	attr(a + 2 * RTB_TLV_SIZE, VN_TLV_SHARED_VLAN, 301);
	KT_EXPECT_EQ(rtb_tlv_info(1, t, a, 3), 3);
	KT_EXPECT_EQ(t->rtb_lb_hash_seed, 0x4242);
	KT_EXPECT_EQ(rtb_tlv_info(255, t, nullptr, 0), 8);
	KT_ASSERT_EQ(rtb_tlv_info(255, t, got, 8), 8);
	KT_EXPECT_EQ(le32dec(got + 6 * RTB_TLV_SIZE), VN_TLV_SHARED_VLAN);
	KT_EXPECT_EQ(le16dec(got + 6 * RTB_TLV_SIZE + 4), 301);
	KT_EXPECT_EQ(le32dec(got + 7 * RTB_TLV_SIZE), VN_TLV_VALUE);
	KT_EXPECT_EQ(le32dec(got + 7 * RTB_TLV_SIZE + 4), 0xa5a5a5a5u);
	// Room for one more than the table's own: the VLAN only.
	memset(got, 0, sizeof(got));
	KT_EXPECT_EQ(rtb_tlv_info(255, t, got, 7), 7);
	KT_EXPECT_EQ(le32dec(got + 6 * RTB_TLV_SIZE), VN_TLV_SHARED_VLAN);
	// A plain table offers nothing here.
	struct rtb *plain = new_table("vn-attrs-plain");
	KT_ASSERT_TRUE(plain != nullptr);
	const uint64_t misses = vnode_stats.no_rtb_aux;
	KT_EXPECT_EQ(vn_rtb_set_tlv_info(plain, a, 3), 0);
	KT_EXPECT_EQ(vnode_stats.no_rtb_aux, misses + 1);
	KT_EXPECT_EQ(change(plain, a + RTB_TLV_SIZE, 1), EOPNOTSUPP);
}

// The flag follows change requests; the last record takes the address
// listener with it and the first brings it back.
KTEST(RtVnode, RecordsFollowTheTableFlag)
{
	install();
	KT_EXPECT_FALSE(vn_ifa_watcher_registered());
	struct rtb *t = new_table("vn-flag");
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(change(t, nullptr, 0, RTBRQ_VNODE), 0);
	KT_EXPECT_TRUE(t->rtb_flags & RTBF_VNODE);
	KT_EXPECT_TRUE(get_vnode_rtb_aux(2, t->rtb_id) != nullptr);
	KT_EXPECT_TRUE(vn_ifa_watcher_registered());
	KT_EXPECT_STREQ(get_vnode_rtb_aux(2, t->rtb_id)->vn_rtb_name, "vn-flag");
	uint8_t a[RTB_TLV_SIZE];
	attr(a, VN_TLV_SHARED_VLAN, 55);
	KT_EXPECT_EQ(change(t, a, 1), 0);
	// Same flag again: nothing to change.
	KT_EXPECT_EQ(change(t, nullptr, 0, RTBRQ_VNODE), EOPNOTSUPP);

	KT_EXPECT_EQ(change(t, nullptr, 0, 0), 0);
	KT_EXPECT_FALSE(t->rtb_flags & RTBF_VNODE);
	KT_EXPECT_TRUE(get_vnode_rtb_aux(2, t->rtb_id) == nullptr);
	KT_EXPECT_TRUE(patricia_isempty(&vnode_rtb_aux_root));
	KT_EXPECT_TRUE(patricia_isempty(&vnode_rtb_aux_vlan_id_root));
	KT_EXPECT_FALSE(vn_ifa_watcher_registered());
	KT_EXPECT_EQ(vn_teardown_rtb_aux(t), ENOENT);

	// Back again: a fresh record without the old VLAN.
	KT_EXPECT_EQ(change(t, nullptr, 0, RTBRQ_VNODE), 0);
	KT_EXPECT_TRUE(vn_ifa_watcher_registered());
	int e = 0;
	uint16_t v = 0;
	e = vn_get_shared_vlan(t, &v, 0);
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_EQ(vn_setup_rtb_aux(t), EEXIST);
	const uint64_t used = malloc_type_inuse(M_VIRTUAL_NODE);
	KT_EXPECT_TRUE(used > 0);
	KT_EXPECT_EQ(delete_table(t), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_VIRTUAL_NODE), 0u);
	KT_EXPECT_FALSE(vn_ifa_watcher_registered());
}
