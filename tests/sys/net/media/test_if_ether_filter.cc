// The 802 filter list of a device: reference counts, kind flags, coverage
// by prefixes, and whether a change changed what the device must accept.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

// DEV and UNI differ only in the last octet and have the group bit (the low bit of the first
// octet) clear. GRP has it set, so the 24-bit prefix 00:00:5e covers UNI but not GRP.
const uint8_t DEV[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
const uint8_t UNI[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x02 };
const uint8_t GRP[6] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
const uint8_t BC[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// Gives each scope its own list, already holding DEV and the broadcast address, and frees it at
// the end of the scope. A guard declared inside a loop body therefore starts each table row
// afresh.
struct list_guard {
	struct i802_filter l = {};
	uint64_t before;
	list_guard() : before(malloc_type_inuse(M_IFMADDR)) { KT_ASSERT_EQ(i802_filter_init(&l, DEV, M_WAITOK), 0); }
	~list_guard() { i802_filter_free(&l); }
};

// Counts entries, not references: an address added twice without a kind is still one entry here.
int entries(const struct i802_filter *l)
{
	int n = 0;
	for (const struct i802_filter_entry *e = l->root; e != nullptr; e = e->next)
		n++;
	return n;
}

} // namespace

KTEST(I802Filter, InitHoldsDeviceAddressAndBroadcastAndRefusesAGroupAddress)
{
	list_guard g;
	KT_EXPECT_EQ(entries(&g.l), 2);
	KT_EXPECT_EQ(g.l.full_ind, 1);
	KT_EXPECT_EQ(g.l.full_grp, 1);
	KT_EXPECT_EQ(g.l.dev_count, 1);
	KT_EXPECT_EQ(g.l.summary, 0);
	KT_EXPECT_TRUE(i802_filter_match(&g.l, DEV) != nullptr);
	KT_EXPECT_TRUE(i802_filter_match(&g.l, BC) != nullptr);
	KT_EXPECT_TRUE(i802_filter_match(&g.l, UNI) == nullptr);
	struct i802_filter bad = {};
	// Sampled after g has allocated its own entries, so the comparison below measures the refused
	// init alone. That init must leave nothing behind, as bad is not freed here.
	uint64_t before = malloc_type_inuse(M_IFMADDR);
	KT_EXPECT_EQ(i802_filter_init(&bad, GRP, M_WAITOK), EINVAL);
	KT_EXPECT_TRUE(bad.root == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFMADDR), before);
}

KTEST(I802Filter, OrdinaryAddsAreCountedAndOnlyTheFirstIsNewlyVisible)
{
	list_guard g;
	bool vis = true;
	struct i802_filter_entry *e = nullptr;
	KT_ASSERT_EQ(i802_filter_add(&g.l, 48, GRP, 0, M_WAITOK, &vis, &e, nullptr), 0);
	KT_EXPECT_TRUE(vis);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->flags, I802FF_MCAST);
	KT_EXPECT_EQ(e->index, I802_NO_INDEX);
	// The repeated add only takes a reference. e still points at the entry from the first add, so
	// the null below shows that the call clears it when no entry is created.
	KT_ASSERT_EQ(i802_filter_add(&g.l, 48, GRP, 0, M_WAITOK, &vis, &e, nullptr), 0);
	KT_EXPECT_FALSE(vis);
	KT_EXPECT_TRUE(e == nullptr);
	bool gone = true;
	int16_t idx = 0;
	// Two adds need two removes. The first succeeds but leaves the address matched, the second
	// drops the entry, and a third finds nothing.
	KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, GRP, 0, &gone, &idx, nullptr), 0);
	KT_EXPECT_FALSE(gone);
	KT_EXPECT_TRUE(i802_filter_match(&g.l, GRP) != nullptr);
	KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, GRP, 0, &gone, &idx, nullptr), 0);
	KT_EXPECT_TRUE(gone);
	KT_EXPECT_EQ(idx, I802_NO_INDEX);
	KT_EXPECT_TRUE(i802_filter_match(&g.l, GRP) == nullptr);
	KT_EXPECT_EQ(i802_filter_remove(&g.l, 48, GRP, 0, &gone, &idx, nullptr), ENOENT);
	KT_EXPECT_EQ(g.l.full_grp, 1);
}

// Prefixes: what each covers, the summary flag it sets, and that an
// address under a shorter prefix is not newly visible.
KTEST(I802Filter, PrefixesCoverTheirAddressesAndSetSummaryFlags)
{
	struct row {
		uint32_t plen;
		uint8_t key[6];
		uint16_t summary;
		const uint8_t *covered;
		const uint8_t *not_covered;
	};
	const uint8_t other_grp[6] = { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 };
	const uint8_t in_oui[6] = { 0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfe };
	const uint8_t above_oui[6] = { 0x01, 0x00, 0x5e, 0x80, 0x00, 0x00 };
	// In the one-bit row the bit compared is the group bit: 0x33 has it set and is covered, 0x00
	// is not. In the 25-bit row the last bit is the top bit of the fourth octet, so 0x7f falls
	// inside and 0x80 outside. Length 0 covers everything, hence no counterexample.
	const row rows[] = {
		{ 0, {}, I802_SUM_ALL, UNI, nullptr },
		{ 1, { 0x01 }, I802_SUM_GROUPS, other_grp, UNI },
		{ 25, { 0x01, 0x00, 0x5e }, 0, in_oui, above_oui },
		{ 24, { 0x00, 0x00, 0x5e }, I802_SUM_IND_PREFIX, UNI, GRP },
	};
	for (const row &r : rows) {
		list_guard g;
		bool vis = false;
		struct i802_filter_entry *e = nullptr;
		KT_ASSERT_EQ(i802_filter_add(&g.l, r.plen, r.key, 0, M_WAITOK, &vis, &e, nullptr), 0);
		KT_EXPECT_TRUE(vis);
		KT_EXPECT_EQ(g.l.summary, r.summary);
		KT_EXPECT_TRUE(i802_filter_match(&g.l, r.covered) != nullptr);
		if (r.not_covered != nullptr)
			KT_EXPECT_TRUE(i802_filter_match(&g.l, r.not_covered) == nullptr);
		// A full address under the prefix changes nothing the device accepts.
		KT_ASSERT_EQ(i802_filter_add(&g.l, 48, r.covered, 0, M_WAITOK, &vis, &e, nullptr), 0);
		// An entry is created even though nothing new is accepted; e and vis answer different
		// questions.
		KT_EXPECT_TRUE(e != nullptr);
		KT_EXPECT_FALSE(vis);
		bool gone = false;
		// The full address goes first, while the prefix still covers it, so its entry is removed
		// but gone stays false. Only removing the prefix then changes what is accepted.
		KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, r.covered, 0, &gone, nullptr, nullptr), 0);
		KT_EXPECT_FALSE(gone);
		KT_ASSERT_EQ(i802_filter_remove(&g.l, r.plen, r.key, 0, &gone, nullptr, nullptr), 0);
		KT_EXPECT_TRUE(gone);
		KT_EXPECT_EQ(g.l.summary, 0);
		KT_EXPECT_EQ(g.l.prefix_ind + g.l.prefix_grp, 0);
	}
}

// Kind flags: held once, removed by their holder only, and the permanent
// entries stay whatever is removed.
KTEST(I802Filter, KindFlagsAndPermanentEntries)
{
	// A kinds value of 0 is an ordinary remove and I802FF_KINDS a forced one. A result of 0 does
	// not mean the entry went, so stays is checked separately.
	struct row {
		const char *what;
		const uint8_t *mac;
		uint8_t kinds;
		int result;
		bool stays;
	};
	const row rows[] = {
		{ "kind not set", UNI, I802FF_SA, ENOENT, true },
		{ "device address, ordinary remove", DEV, 0, 0, true },
		{ "last device address by its kind", DEV, I802FF_DEVICE, 0, true },
		{ "broadcast, ordinary remove", BC, 0, 0, true },
		{ "broadcast, forced", BC, I802FF_KINDS, 0, true },
		{ "user entry by its kind", UNI, I802FF_USER, 0, false },
		{ "last device address, forced", DEV, I802FF_KINDS, 0, false },
	};
	for (const row &r : rows) {
		list_guard g;
		KT_ASSERT_EQ(i802_filter_add(&g.l, 48, UNI, I802FF_USER, M_WAITOK, nullptr, nullptr, nullptr), 0);
		// Unlike ordinary adds, a kind is not counted: setting it again on the same address is an
		// error.
		KT_EXPECT_EQ(i802_filter_add(&g.l, 48, UNI, I802FF_USER, M_WAITOK, nullptr, nullptr, nullptr), EEXIST);
		KT_EXPECT_EQ(i802_filter_remove(&g.l, 48, r.mac, r.kinds, nullptr, nullptr, nullptr), r.result);
		KT_EXPECT_EQ(i802_filter_find(&g.l, 48, r.mac) != nullptr, r.stays);
		KT_EXPECT_TRUE(i802_filter_find(&g.l, 48, BC) != nullptr);
	}
}

KTEST(I802Filter, ADeviceAddressChangeKeepsOneDeviceEntry)
{
	list_guard g;
	// A device address must be a full individual address; a group address and a zero-length prefix
	// are both refused.
	KT_EXPECT_EQ(i802_filter_add(&g.l, 48, GRP, I802FF_DEVICE, M_WAITOK, nullptr, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(i802_filter_add(&g.l, 0, UNI, I802FF_DEVICE, M_WAITOK, nullptr, nullptr, nullptr), EINVAL);
	// The new address is added before the old one is removed. With dev_count at 2, DEV is no
	// longer the last device address, which a remove by kind would leave in place.
	KT_ASSERT_EQ(i802_filter_add(&g.l, 48, UNI, I802FF_DEVICE, M_WAITOK, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(g.l.dev_count, 2);
	KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, DEV, I802FF_DEVICE, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(g.l.dev_count, 1);
	KT_EXPECT_TRUE(i802_filter_find(&g.l, 48, DEV) == nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&g.l, 48, UNI) != nullptr);
	KT_EXPECT_EQ(g.l.full_ind, 1);
}

KTEST(I802Filter, OnAReplicaOnlyMarkedEntriesGo)
{
	// Set before the guard is built and cleared after the inner block ends, so init and free also
	// run as on a replica.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	{
		list_guard g;
		int match = 7;
		struct i802_filter_entry *e = nullptr;
		KT_ASSERT_EQ(i802_filter_add(&g.l, 48, UNI, 0, M_WAITOK, nullptr, &e, &match), 0);
		KT_EXPECT_EQ(match, 0);
		KT_ASSERT_TRUE(e != nullptr);
		// The test sets the index itself. The next add, with 7 in match as well, returns 1 there,
		// where the add that created the entry returned 0.
		e->index = 7;
		match = 7;
		KT_ASSERT_EQ(i802_filter_add(&g.l, 48, UNI, 0, M_WAITOK, nullptr, nullptr, &match), 0);
		KT_EXPECT_EQ(match, 1);
		// Still zero after two adds: ordinary adds are not counted on a replica. The remove below
		// therefore succeeds without dropping the entry until the mark is set.
		KT_EXPECT_EQ(e->refcnt, 0);
		KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, UNI, 0, nullptr, nullptr, nullptr), 0);
		KT_EXPECT_TRUE(i802_filter_find(&g.l, 48, UNI) != nullptr);
		e->flags |= filter_entry_mark;
		int16_t idx = 0;
		KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, UNI, 0, nullptr, &idx, nullptr), 0);
		KT_EXPECT_EQ(idx, 7);
		KT_EXPECT_TRUE(i802_filter_find(&g.l, 48, UNI) == nullptr);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

KTEST(I802Filter, ARemovedEntryLetsGoOfItsOwnersRecordAndFreeReleasesEverything)
{
	uint64_t before = malloc_type_inuse(M_IFMADDR);
	{
		list_guard g;
		struct i802_filter_entry *e = nullptr;
		KT_ASSERT_EQ(i802_filter_add(&g.l, 48, GRP, 0, M_WAITOK, nullptr, &e, nullptr), 0);
		// Entry and owner point at each other, and the owner's record lives on this stack, not in
		// the list. Removal must clear owner.entry, or it would point at a freed entry, and hand
		// the record back through subs.
		struct i802_filter_backlink owner = { e };
		e->subs = &owner;
		struct i802_filter_backlink *subs = nullptr;
		KT_ASSERT_EQ(i802_filter_remove(&g.l, 48, GRP, 0, nullptr, nullptr, &subs), 0);
		KT_EXPECT_TRUE(subs == &owner);
		KT_EXPECT_TRUE(owner.entry == nullptr);
		for (uint8_t i = 0; i < 20; i++) {
			uint8_t m[6] = { 0x00, 0x00, 0x5e, 0x00, 0x54, i };
			// Lengths run from 40 to 48 and start again: i = 8 gives 48, i = 9 gives 40. The
			// addresses share five octets, so i = 0, 9 and 18 name the same 40-bit prefix.
			KT_ASSERT_EQ(i802_filter_add(&g.l, 40 + i % 9, m, 0, M_WAITOK, nullptr, nullptr, nullptr), 0);
		}
	}
	// Checked outside the block, once the guard has freed the entries the loop left in the list.
	KT_EXPECT_EQ(malloc_type_inuse(M_IFMADDR), before);
}
