// Slot 33 of the interface cards on a capturing transport: the bodies of
// each flow-collector record kind as the cards get them, the selector of
// the maps, the deletions from the delete records, and what stays pending.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/feat/cp_pfe.h"
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netpfe/feat/cp_card.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/cp/kt_collector.h"

using namespace cptest;
using pfecap::cap;

namespace {

// Asks for the maps flag so that type 19 messages are accepted too; without it the input-interface
// map checks would have a card not set up for their type.
struct pfe_peer_t *card(uint32_t fpc, uint32_t pic)
{
	return cp_card(fpc, pic, true);
}

// The slot's answer for the record, its messages flushed.
int update(struct pfe_peer_t *p, int op, struct rts_ifstate *ifs)
{
	// Clearing the count makes cap.n and cap.m[0] describe this one call, so a check for zero
	// messages is not upset by an earlier update.
	cap.n = 0;
	int r = cp_cfg_pfe_update(p, op, &ifs->rts_ifs_ident, ifs);
	// The flush comes before the return so that callers can look at the captured messages at once;
	// the result is the one taken before it.
	peer_flush(p);
	return r;
}

// A reader that holds every deleted record until it reads.
struct socket *holder()
{
	struct socket *r = kt_rts_socket();
	if (kt_rts_setopt32(r, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 ||
	    kt_rts_setflags(r, 1ull << RTS_TOPIC_CP_CFG) != 0)
		panic("collector relay test: reader");
	return r;
}

} // namespace

KTEST(CpPfe, ParametersMarkerAndFileSpecsGoToEveryCard)
{
	struct socket *so = writer();
	// Opened before any record is written, and drained only after the last update: the test goes
	// on using ifs after its RTM_DELETE, which needs the deleted record to be held.
	struct socket *r = holder();
	mtx_lock(&Giant);
	struct pfe_peer_t *p = card(1, 2);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(send(so, params(RTM_ADD, 1)), 0);
	struct rts_ifstate *ifs = cp_params[1].ifstate;
	KT_ASSERT_TRUE(ifs != nullptr);
	mtx_lock(&Giant);
	// The op is 1 for add, 2 for change and 3 for delete. A result of 1 means the record is done
	// with for this card, 0 that it stays pending.
	KT_EXPECT_EQ(update(p, 2, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, CP_IPC_TYPE);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_CFG_CHANGE);
	KT_EXPECT_EQ(cap.m[0].length, sizeof(cp_pfe_params));
	auto *b = reinterpret_cast<const cp_pfe_params *>(cap.m[0].body);
	KT_EXPECT_EQ(be32dec(b->word_e), 5u);
	KT_EXPECT_EQ(be32dec(b->key), 1u);
	KT_EXPECT_EQ(be32dec(b->word_j), 9u);
	KT_EXPECT_STREQ(b->text_g, "g");
	KT_EXPECT_STREQ(b->text_d, "text-d");
	KT_EXPECT_EQ(be32dec(b->server[0].value), 11u);
	KT_EXPECT_STREQ(b->server[0].text_c, "server-c0");
	KT_EXPECT_EQ(be32dec(b->server[1].value), 12u);
	KT_EXPECT_STREQ(b->server[1].text_a, "server-a1");

	// the delete: a zero body but the key at 8
	KT_ASSERT_EQ(send(so, params(RTM_DELETE, 1)), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 3, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_CFG_DELETE);
	uint8_t zero[sizeof(cp_pfe_params)] = {};
	be32enc(zero + 8, 1);
	KT_EXPECT_EQ(memcmp(cap.m[0].body, zero, 1600), 0);

	// the marker: add with its word, change refused and pending, delete
	// with subtype 3 and four bytes
	KT_ASSERT_EQ(send(so, params(RTM_ADD, 2, 1)), 0);
	// With the third argument set, the record is found in the marker's slot and not in
	// cp_params[2].
	ifs = cmt_marker[CP_MARKER_SLOT].ifstate;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 1, ifs), 1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_MARKER);
	KT_EXPECT_EQ(cap.m[0].length, 4);
	// The result and the count are both checked, because no message alone does not mean pending: a
	// card that a map does not select also gets none, yet returns 1.
	KT_EXPECT_EQ(update(p, 2, ifs), 0);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(send(so, params(RTM_DELETE, 2, 1)), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 3, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	// The subtype is the one a parameter delete uses, so only the length, 4 against the full body,
	// tells the two apart here.
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_CFG_DELETE);
	KT_EXPECT_EQ(cap.m[0].length, 4);

	// a file format: key, count, entries with their three words
	// turned big-endian; without entries 8 bytes on add and delete
	KT_ASSERT_EQ(send(so, fspec(RTM_ADD, 0, 2 * CP_FSPEC_ENTRY_LEN)), 0);
	ifs = fspec_params[0].ifstate;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 1, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_FSPEC);
	KT_EXPECT_EQ(cap.m[0].length, 8 + 2 * CP_PFE_FSPEC_ENTRY);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 4), 2u);
	// The second entry is compared because it shows both strides: entries lie CP_FSPEC_ENTRY_LEN
	// apart in the record but CP_PFE_FSPEC_ENTRY apart in the message, after its 8-byte head.
	const uint8_t *e1 = fspec_params[0].entries + CP_FSPEC_ENTRY_LEN;
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 8 + CP_PFE_FSPEC_ENTRY), le32dec(e1));
	// The raw compare starts at 12, past the three words whose byte order differs between record
	// and message.
	KT_EXPECT_EQ(memcmp(cap.m[0].body + 8 + CP_PFE_FSPEC_ENTRY + 12, e1 + 12, 512), 0);
	KT_ASSERT_EQ(send(so, fspec(RTM_ADD, 2, 0)), 0);
	ifs = fspec_params[2].ifstate;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 1, ifs), 1);
	KT_EXPECT_EQ(cap.m[0].length, 8);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(send(so, fspec(RTM_DELETE, 2, 0)), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p, 3, ifs), 1);
	KT_EXPECT_EQ(cap.m[0].length, 8);
	KT_EXPECT_EQ(be32dec(cap.m[0].body), 2u);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 4), 0u);
	KT_EXPECT_EQ(update(p, 7, ifs), 0);   // unsupported: pending
	mtx_unlock(&Giant);
	drain(r);
	soclose(r);
	// Clearing the records goes through this socket, so it is closed last.
	clear_all(so);
	soclose(so);
}

KTEST(CpPfe, MapsGoToTheCardsOfTheirDevice)
{
	struct socket *so = writer();
	struct socket *r = holder();
	add_device(so, "ge-1/2/0", 1, 2);
	add_device(so, "cp-2/1/0", 2, 1);
	add_device(so, "xe-0/0/0", 0, 0);
	mtx_lock(&Giant);
	// The names give the card indexes: 1 x 4 + 2 = 6 and 2 x 4 + 1 = 9. A card already made with
	// the same index is found again, not allocated twice.
	struct pfe_peer_t *p6 = card(1, 2), *p9 = card(2, 1);
	mtx_unlock(&Giant);

	// input-interface map on FPC 1, PIC 2: selector 6
	KT_ASSERT_EQ(send(so, icpmap(RTM_ADD, "ge-1/2/0.3", 2, 44)), 0);
	// The lookup takes all CP_NAME_LEN bytes as the key, so the zero fill after the name is part
	// of it.
	char key[CP_NAME_LEN] = "ge-1/2/0.3";
	auto *t = reinterpret_cast<struct icpmap_table *>(patricia_get(icpmap_root, CP_NAME_LEN, key));
	KT_ASSERT_TRUE(t != nullptr);
	struct rts_ifstate *ifs = t->ifstate;
	const struct ifd_t *ge = ifd_find("ge-1/2/0", 8);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p9, 1, ifs), 1);
	KT_EXPECT_EQ(cap.n, 0);   // not its slot
	KT_EXPECT_EQ(update(p6, 1, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, CP_IPC_ICPMAP_TYPE);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_ICPMAP_SUBTYPE);
	// A 72-byte head and two entries of 128 bytes give 328; the entry count is at offset 4 and the
	// first entry at 72.
	KT_EXPECT_EQ(cap.m[0].length, 72 + 2 * 128);
	const uint8_t *m = cap.m[0].body;
	KT_EXPECT_EQ(be32dec(m), 44u);
	KT_EXPECT_EQ(be32dec(m + 4), 2u);
	KT_EXPECT_EQ(be32dec(m + 8), (uint32_t)ge->ifd_index);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(m + 12), "second");
	KT_EXPECT_EQ(be32dec(m + 72), le32dec(reinterpret_cast<const uint8_t *>(&t->entries[0])));
	// the delete: 72 bytes, the device index only
	KT_ASSERT_EQ(send(so, icpmap(RTM_DELETE, "ge-1/2/0.3")), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p6, 3, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].length, 72);
	// The value 44 and the entry count 2 sent with the add must both be zero again here.
	uint8_t del[72] = {};
	be32enc(del + 8, ge->ifd_index);
	KT_EXPECT_EQ(memcmp(cap.m[0].body, del, sizeof(del)), 0);

	// file-spec map: only a "cp" device with unit 0 selects cards
	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "xe-0/0/0", "ge-0/0/0.0", "spec", 3)), 0);
	uint8_t k[2 * CP_NAME_LEN] = {};
	// The two names are packed with no gap, 8 + 10 = 18 bytes, and the rest of the key stays zero.
	memcpy(k, "xe-0/0/0ge-0/0/0.0", 18);
	auto *x = reinterpret_cast<struct ifsmap_table *>(patricia_get(ifsmap_root, sizeof(k), k));
	KT_ASSERT_TRUE(x != nullptr);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p9, 1, x->ifstate), 1);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(send(so, ifsmap(RTM_ADD, "cp-2/1/0", "anything", "spec", 3)), 0);
	// The shorter key fills only 16 bytes; without the clearing, the ".0" of the previous key
	// would remain at 16 and 17 and the lookup would fail.
	memset(k, 0, sizeof(k));
	memcpy(k, "cp-2/1/0anything", 16);
	x = reinterpret_cast<struct ifsmap_table *>(patricia_get(ifsmap_root, sizeof(k), k));
	KT_ASSERT_TRUE(x != nullptr);
	ifs = x->ifstate;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p9, 1, ifs), 1);
	KT_EXPECT_EQ(cap.n, 0);   // no unit 0 yet
	mtx_unlock(&Giant);
	KT_ASSERT_NE(ifmsgtest::add_unit(so, "cp-2/1/0", 0), 0u);
	drain(so);
	mtx_lock(&Giant);
	// The same record is offered again without being rewritten: the unit is looked for at each
	// update, so adding it is enough to change the outcome for card 9.
	KT_EXPECT_EQ(update(p6, 1, ifs), 1);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(update(p9, 1, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_IFSMAP_ADD);
	KT_EXPECT_EQ(cap.m[0].length, sizeof(cp_pfe_ifsmap));
	auto *f = reinterpret_cast<const cp_pfe_ifsmap *>(cap.m[0].body);
	KT_EXPECT_EQ(be32dec(f->key), 3u);
	KT_EXPECT_STREQ(f->iif_name, "anything");
	KT_EXPECT_STREQ(f->fspec_name, "spec");
	KT_ASSERT_EQ(send(so, ifsmap(RTM_DELETE, "cp-2/1/0", "anything", "spec")), 0);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(update(p9, 3, ifs), 1);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, CP_IPC_IFSMAP_DELETE);
	// f still points into the first captured body, which the delete has overwritten, so this reads
	// the name from the new message.
	KT_EXPECT_STREQ(f->iif_name, "anything");
	drain(r);
	soclose(r);
	clear_all(so);
	soclose(so);
}
