// The MAC address filter module over an 802 filter list: which changes
// reach the hook, shared group-address indexes, synchronisation with
// configured lists and the item lengths.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_filter.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

// The low bit of the first byte sets the kind of address: GRP begins with 0x01 and is a group
// address, the others begin with 0x00 and are individual ones. DEV is the address each list is
// initialised with.
const uint8_t DEV[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
const uint8_t GRP[6] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
const uint8_t SA1[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x11 };
const uint8_t SA2[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x12 };
const uint8_t UNI[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x21 };

// The hook as an engine driver: counts the calls and gives indexes.
struct recorder {
	int adds = 0, dels = 0;
	// Only ever counts up, so an index given back by a delete is not given out again.
	int16_t next = 10;
	// While nonzero, adds and deletes alike return this before anything is counted or an index is
	// taken.
	int fail = 0;
};

int record(void *arg, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	auto *r = static_cast<recorder *>(arg);
	if (r->fail)
		return r->fail;
	if (req->op == MFILTER_OP_ADD) {
		r->adds++;
		entry->index = r->next++;
	} else {
		r->dels++;
	}
	return 0;
}

// The list holds its device and broadcast entries from the start; they were made without the
// recorder, so its counts cover only what a test changes itself.
struct list_fixture {
	struct i802_filter l = {};
	recorder rec;
	list_fixture() { KT_ASSERT_EQ(i802_filter_init(&l, DEV, M_WAITOK), 0); }
	~list_fixture() { i802_filter_free(&l); }
	// A length of 0 stands for a whole address here: entries added this way are found again under
	// 48 bits.
	int mod(int op, uint8_t flags, const uint8_t *mac) { return filter_mod(&l, op, flags, mac, 0, 0, record, &rec); }
};

} // namespace

KTEST(MacFilterModule, OnlyEffectiveChangesReachTheHook)
{
	list_fixture f;
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, 0, GRP), 0);
	// The second add only takes a reference, so two deletes are needed before the hook hears of
	// one.
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, 0, GRP), 0);
	KT_EXPECT_EQ(f.rec.adds, 1);
	KT_ASSERT_EQ(f.mod(MFILTER_OP_DELETE, 0, GRP), 0);
	KT_EXPECT_EQ(f.rec.dels, 0);
	KT_ASSERT_EQ(f.mod(MFILTER_OP_DELETE, 0, GRP), 0);
	KT_EXPECT_EQ(f.rec.dels, 1);
	KT_EXPECT_EQ(f.mod(MFILTER_OP_DELETE, 0, GRP), 0);   // not there: nothing to do
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER, UNI), 0);
	// A user entry is not reference counted like the group address above: adding it twice is an
	// error.
	KT_EXPECT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER, UNI), EEXIST);
	KT_EXPECT_EQ(f.mod(2, 0, UNI), EINVAL);
	// A hook that refuses leaves nothing behind, whatever kind was asked.
	f.rec.fail = ENOSPC;
	KT_EXPECT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER | I802FF_SA, SA1), ENOSPC);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA1) == nullptr);
	// The recorder is still set to fail, so a result of 0 shows that a null list succeeds without
	// the hook's verdict.
	KT_EXPECT_EQ(filter_mod(nullptr, MFILTER_OP_ADD, 0, GRP, 0, 0, record, &f.rec), 0);
}

KTEST(MacFilterModule, GroupAddressesShareOneIndexUntilTheLastGoes)
{
	struct bit_vector *bm = bit_vector_init(0);
	KT_ASSERT_TRUE(bm != nullptr);
	struct mfilter_request r = {};
	r.mac = GRP;
	int16_t a = filter_idx_alloc(&bm, &r, I802FF_MCAST);
	int16_t b = filter_idx_alloc(&bm, &r, I802FF_MCAST);
	KT_EXPECT_TRUE(a >= 0);
	KT_EXPECT_EQ(a, b);
	r.mac = UNI;
	int16_t u = filter_idx_alloc(&bm, &r, 0);
	KT_EXPECT_NE(u, a);
	// Broadcast and device indexes are fixed and follow from the flag alone; the request still
	// carries UNI.
	KT_EXPECT_EQ(filter_idx_alloc(&bm, &r, I802FF_BCAST), MFILTER_IDX_BCAST);
	KT_EXPECT_EQ(filter_idx_alloc(&bm, &r, I802FF_DEVICE), MFILTER_IDX_DEVICE);
	// Two allocations were made for GRP, so the first release must leave the bit set and the
	// second clears it.
	KT_EXPECT_EQ(filter_idx_dealloc(&bm, I802FF_MCAST, GRP, a), 0);
	KT_EXPECT_TRUE(bit_vector_isset(bm, (uint32_t)a));
	KT_EXPECT_EQ(filter_idx_dealloc(&bm, I802FF_MCAST, GRP, a), 0);
	KT_EXPECT_FALSE(bit_vector_isset(bm, (uint32_t)a));
	// The reserved index is recognised by its value, as neither flags nor address say broadcast;
	// the release succeeds but the bit stays.
	KT_EXPECT_EQ(filter_idx_dealloc(&bm, 0, UNI, MFILTER_IDX_BCAST), 0);
	KT_EXPECT_TRUE(bit_vector_isset(bm, (uint32_t)MFILTER_IDX_BCAST));
	bit_vector_free(bm);
}

KTEST(MacFilterModule, SourceListRefusesAGroupAddressAfterTheOnesBeforeIt)
{
	list_fixture f;
	const uint8_t macs[3][6] = { { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x11 }, { 0x01, 0x00, 0x5e, 0, 0, 1 },
		{ 0x00, 0x00, 0x5e, 0x00, 0x53, 0x12 } };
	struct sa_filter item = { macs, 3 };
	// The list is worked through in order without undoing: SA1 is already in when the group
	// address stops it, and SA2 is never reached.
	KT_EXPECT_EQ(filter_sa_proc(&f.l, &item, record, &f.rec), EINVAL);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA1) != nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA2) == nullptr);
	// Starting at the third address makes a list of SA2 alone, so synchronising adds it and
	// removes SA1.
	struct sa_filter one = { macs + 2, 1 };
	KT_ASSERT_EQ(filter_sa_proc(&f.l, &one, record, &f.rec), 0);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA1) == nullptr);
	uint32_t n = 0;
	// 8 bytes of header and 6 for the one address.
	KT_EXPECT_EQ(filter_sa_cntlen(&f.l, &n), 14u);
	KT_EXPECT_EQ(n, 1u);
}

KTEST(MacFilterModule, EmptyListKeepsOnlyPermanentDeviceAndUserEntries)
{
	list_fixture f;
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER | I802FF_SA, SA1), 0);
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER | I802FF_SA, SA2), 0);
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, 0, GRP), 0);
	uint16_t nsa = 0, nother = 0;
	// 12 bytes of header and 10 for each of the 5 entries.
	KT_EXPECT_EQ(filter_ea_cntlen(&f.l, &nsa, &nother), 62u);   // 2 source; device, broadcast, group
	KT_EXPECT_EQ(nsa, 2);
	KT_EXPECT_EQ(nother, 3);
	KT_ASSERT_EQ(f.mod(MFILTER_OP_ADD, I802FF_USER, UNI), 0);
	// The group address loses the reference it had: only then may it go.
	struct i802_filter_entry *g = i802_filter_find(&f.l, 48, GRP);
	KT_ASSERT_TRUE(g != nullptr);
	g->refcnt = 0;
	struct ea_filter none = { 0, 0, nullptr, 0 };
	KT_ASSERT_EQ(filter_ea_proc(&f.l, &none, record, &f.rec), 0);
	// SA1 and SA2 were user entries too, but the source flag makes them follow the list; UNI,
	// without it, stays.
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA1) == nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, SA2) == nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, GRP) == nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, UNI) != nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&f.l, 48, DEV) != nullptr);
	KT_EXPECT_TRUE(i802_filter_match(&f.l, (const uint8_t[]){ 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }) != nullptr);
	// Without a list only the header lengths remain, and the count pointers may be null.
	KT_EXPECT_EQ(filter_sa_cntlen(nullptr, nullptr), 8u);
	KT_EXPECT_EQ(filter_ea_cntlen(nullptr, nullptr, nullptr), 12u);
}

KTEST(MacFilterModule, DumpOfAUnitThatIsNotThereIsRefused)
{
	int v = 0x7fffff;
	size_t len = sizeof(v);
	// The number goes in as the new value, with no old value asked for; the unit dump refuses one
	// it cannot find, while the device dump accepts the same number.
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.dump_ifl_filters", nullptr, nullptr, &v, len, nullptr, 0),
	    ENOENT);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.dump_ifd_filters", nullptr, nullptr, &v, len, nullptr, 0), 0);
}
