// OAM session ids of next hops: binding by explicit id and by key id,
// reference counts, release with the next hop's ifstate record, and the
// disabled facility that stores nothing.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/rt_oam.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

void enable_oam()
{
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	wpf->props->oam_session_ids = 1;
	oamtable_init();
	KT_ASSERT_TRUE(oam_sessid_enabled());
}

struct rnh_t *attached_nh()
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_output = ifoutput_discard;
	rnh_attach(nh);
	return nh;
}

// A message with one session item: explicit id, or key id with the
// master's id and generation.
struct one_item {
	struct rnh_msg_item item;
	struct rnh_msg msg;
};

void sid_msg(one_item *m, uint32_t sid)
{
	memset(m, 0, sizeof(*m));
	m->item.id = RNH_ITEM_OAM_SID;
	m->item.value = sid;
	m->msg.nitems = 1;
	m->msg.items = &m->item;
}

void key_msg(one_item *m, const void *key, uint32_t len, uint32_t sid = 0, uint32_t gen = 0)
{
	memset(m, 0, sizeof(*m));
	m->item.id = RNH_ITEM_OAM_KEYID;
	m->item.data = key;
	m->item.len = len;
	m->item.value = sid;
	m->item.aux = gen;
	m->msg.nitems = 1;
	m->msg.items = &m->item;
}

int sysctl_int(const char *name, const int *set)
{
	size_t out = 0;
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, set, sizeof(int), &out, 0);
}

} // namespace

KTEST(RtOam, DisabledStoresNothing)
{
	KT_EXPECT_FALSE(oam_sessid_enabled());
	KT_EXPECT_TRUE(oamtable == nullptr);
	struct rnh_t *nh = attached_nh();
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, nh, 7, 1, 0, 0), 0);
	KT_EXPECT_EQ(get_oam_id(nh), 0u);
	one_item m;
	sid_msg(&m, 7);
	uint32_t sid = 0;
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 0);
	key_msg(&m, "path-a", 6);
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 0);
	KT_EXPECT_EQ(generate_sid(reinterpret_cast<const uint8_t *>("k"), 1, &sid, 0), 0);
	KT_EXPECT_EQ(sid, 0u);
	KT_EXPECT_TRUE(patricia_isempty(&oam_sessid_patroot));
	KT_EXPECT_EQ(rnh_sessid_unref(7, nh->rnh_index), 0);
}

KTEST(RtOam, BindingByExplicitId)
{
	enable_oam();
	struct rnh_t *nh = attached_nh();
	struct {
		int op;
		uint32_t sid;
		int error;
		uint32_t bound;
	} steps[] = {
		{ RNH_OP_ADD, 7, 0, 7 },
		{ RNH_OP_ADD, 7, 0, 7 },            // the same id again: ignored
		{ RNH_OP_CHANGE, 8, EEXIST, 7 },
		{ RNH_OP_DELETE, 7, 0, 7 },         // accepted, the binding stays
		{ 9, 8, EINVAL, 7 },
		{ RNH_OP_CHANGE, 0, 0, 7 },
	};
	for (auto &s : steps) {
		KT_EXPECT_EQ(rnh_sid_handler(s.op, nh, s.sid, 1, 0, 0), s.error);
		KT_EXPECT_EQ(get_oam_id(nh), s.bound);
	}
	KT_ASSERT_TRUE(get_oam_id_attrib(nh) != nullptr);
	KT_EXPECT_EQ(get_oam_id_attrib(nh)->os_refcnt, 1u);
	// A next hop without its ifstate record is refused unless asked not to care.
	struct rnh_t *bare = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, bare, 7, 1, 0, 0), EINVAL);
	KT_EXPECT_EQ(get_oam_id(bare), 0u);
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, bare, 7, 1, 0, 1), 0);
	KT_EXPECT_EQ(get_oam_id_attrib(nh)->os_refcnt, 2u);
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, nullptr, 7, 1, 0, 0), EINVAL);

	// Releases: the session lives until its last next hop goes, even
	// without a key id behind it.
	KT_EXPECT_EQ(rnh_sessid_unref(7, bare->rnh_index), 0);
	KT_EXPECT_EQ(get_oam_id(bare), 0u);
	KT_EXPECT_EQ(get_oam_id(nh), 7u);
	KT_EXPECT_EQ(rnh_sessid_unref(7, nh->rnh_index), 0);
	KT_EXPECT_EQ(get_oam_id(nh), 0u);
	KT_EXPECT_TRUE(patricia_isempty(&oam_sessid_patroot));
	KT_EXPECT_EQ(rnh_sessid_unref(7, nh->rnh_index), ENOENT);
	KT_EXPECT_EQ(rnh_sessid_unref(0, nh->rnh_index), 0);
}

// Key ids name one session; the kernel numbers it above the reserved and
// private parts of its key table.
KTEST(RtOam, KeyIdSessionsAreShared)
{
	enable_oam();
	one_item m;
	key_msg(&m, "path-a", 6);
	uint32_t a = 0, again = 0, b = 0;
	KT_ASSERT_EQ(get_nh_oam_sid(&a, &m.msg), 1);
	KT_EXPECT_TRUE(a >= 64 + 256);
	KT_ASSERT_EQ(get_nh_oam_sid(&again, &m.msg), 1);
	KT_EXPECT_EQ(again, a);
	// A key that is a prefix of another is a key of its own.
	key_msg(&m, "path-ab", 7);
	KT_ASSERT_EQ(get_nh_oam_sid(&b, &m.msg), 1);
	KT_EXPECT_NE(b, a);

	struct rnh_t *x = attached_nh(), *y = attached_nh();
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, x, a, 1, 0, 0), 0);
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, y, a, 1, 1, 0), 0);
	struct oam_sess *s = get_oam_id_attrib(x);
	KT_ASSERT_TRUE(s != nullptr && s == get_oam_id_attrib(y));
	KT_EXPECT_EQ(s->os_refcnt, 2u);
	KT_EXPECT_EQ(s->os_keylen, 6);
	KT_EXPECT_EQ(memcmp(s->os_keyid, "path-a", 6), 0);
	int all = 0, one = 1;
	KT_EXPECT_EQ(sysctl_int("net.dump_oam_pat_tree", &all), 0);
	int sid = (int)a;
	KT_EXPECT_EQ(sysctl_int("net.dump_oam_pat_tree", &sid), 0);
	KT_EXPECT_EQ(sysctl_int("net.dump_oam_keyid_pat_tree", &one), 0);

	// Releasing both next hops removes the session and its key.
	KT_EXPECT_EQ(rnh_sessid_unref(a, x->rnh_index), 0);
	KT_EXPECT_EQ(rnh_sessid_unref(a, y->rnh_index), 0);
	sid = (int)a;
	KT_EXPECT_EQ(sysctl_int("net.dump_oam_pat_tree", &sid), ENOENT);
	KT_EXPECT_TRUE(itable32_lookup(keyid_table, &a) == nullptr);
	key_msg(&m, "path-a", 6);
	uint32_t fresh = 0;
	KT_ASSERT_EQ(get_nh_oam_sid(&fresh, &m.msg), 1);
	struct rnh_t *z = attached_nh();
	KT_EXPECT_EQ(rnh_sid_handler(RNH_OP_ADD, z, fresh, 1, 0, 0), 0);
	KT_EXPECT_EQ(get_oam_id_attrib(z)->os_refcnt, 1u);
}

KTEST(RtOam, ItemsThatNameNoSession)
{
	enable_oam();
	uint8_t big[OAM_KEYID_MAX + 44];
	memset(big, 'k', sizeof(big));
	struct {
		const void *key;
		uint32_t len;
	} cases[] = {
		{ big, OAM_KEYID_MAX + 1 },   // longer than a key id may be
		{ big, sizeof(big) },
		{ nullptr, 4 },
		{ big, 0 },
	};
	for (auto &c : cases) {
		one_item m;
		key_msg(&m, c.key, c.len);
		uint32_t sid = 5;
		KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 0);
	}
	KT_EXPECT_TRUE(patricia_isempty(&oam_sessid_patroot));
	// The longest key id is taken.
	one_item m;
	key_msg(&m, big, OAM_KEYID_MAX);
	uint32_t sid = 0;
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 1);
	// An explicit id is taken as it stands; an empty message names none.
	sid_msg(&m, 77);
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 1);
	KT_EXPECT_EQ(sid, 77u);
	m.msg.nitems = 0;
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, &m.msg), 0);
	KT_EXPECT_EQ(get_nh_oam_sid(&sid, nullptr), 0);
}

// A deleted next hop's binding goes when its ifstate record is freed.
KTEST(RtOam, BindingGoesWithTheNextHop)
{
	enable_oam();
	struct rnh_t *nh = attached_nh();
	const uint32_t index = nh->rnh_index;
	KT_ASSERT_EQ(rnh_sid_handler(RNH_OP_ADD, nh, 4242, 1, 0, 0), 0);
	rnh_ifstate_freed(index, nullptr);
	KT_EXPECT_TRUE(itable32_lookup(oamtable, &index) == nullptr);
	KT_EXPECT_TRUE(patricia_isempty(&oam_sessid_patroot));
}
