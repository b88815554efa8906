// Unconsumed objects: keys by type, one record per identity with a node per
// delete, the parked re-create handed back when the last delete goes, and
// the re-create refused once while the backup still owes the delete.
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "sys/net/if/if.h"
#include "tests/sys/netrtsock/kt_markers.h"

using namespace kta;

namespace {

standin backup;

} // namespace

KTEST(AckUnconsumed, KeysByType)
{
	struct {
		uint32_t type;
		const char *name;
		uint32_t p, q;
		const char *key;
	} cases[] = {
		{0, "ge-0/0/1", 0, 0, "0ge-0/0/1"},
		{1, "ge-0/0/1", 5, 0, "1ge-0/0/1.5"},
		{2, "ge-0/0/1", 5, 0x102, "2ge-0/0/1.5.2"},
		{27, nullptr, 0x10a, 7, "2710.7"},
		{34, nullptr, 0x12345, 0x103, "9029.3"},
		{9, "x", 0, 0, ""},
	};
	for (auto &c : cases) {
		uint8_t buf[RTS_UNCONSUMED_KEYLEN] = {};
		uint32_t n = rtsock_peer_unconsumed_obj_key_gen(buf, c.type, c.name, c.p, c.q);
		KT_EXPECT_EQ(n, (uint32_t)strlen(c.key));
		KT_EXPECT_EQ(strcmp(reinterpret_cast<char *>(buf), c.key), 0);
	}
	// A blob key counts its raw bytes, NULs and all, within 127 bytes.
	const uint8_t blob[6] = {1, 0, 2, 0, 3, 4};
	uint8_t buf[RTS_UNCONSUMED_KEYLEN] = {};
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_key_gen(buf, 39, blob, sizeof(blob), 0), 2u + 6u);
	KT_EXPECT_EQ(memcmp(buf + 2, blob, 6), 0);
	static uint8_t big[300];
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_key_gen(buf, 39, big, sizeof(big), 0), 127u);
}

KTEST(AckUnconsumed, TwoDeletesOneRecordParkedDataAtTheLast)
{
	giant_held g;
	setup();
	rtsock_peer_unconsumed_obj_init();
	robj *a = add(1), *b = add(2);
	rts_ifstate *ra = a->ifs, *rb = b->ifs;
	rtsock_peer_unconsumed_obj_add(0, "xe-1/0/0", 0, 0, ra);
	rtsock_peer_unconsumed_obj_add(0, "xe-1/0/0", 0, 0, rb);
	rtsock_peer_unconsumed_obj *o = rtsock_peer_unconsumed_obj_find(0, "xe-1/0/0", 0, 0);
	KT_ASSERT_NE(o, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_get_node_list(o)->ifs, ra);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_get_last_node(o)->ifs, rb);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(0, "xe-1/0/1", 0, 0), nullptr);
	rts_ifstate *parked = reinterpret_cast<rts_ifstate *>(&backup);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_update(0, "xe-1/0/0", 0, 0, parked), 0);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_update(0, "xe-1/0/9", 0, 0, parked), -1);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_free(0, "xe-1/0/0", 0, 0, ra), nullptr);
	KT_EXPECT_NE(rtsock_peer_unconsumed_obj_find(0, "xe-1/0/0", 0, 0), nullptr);
	// A node that is not there changes nothing.
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_free(0, "xe-1/0/0", 0, 0, ra), nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_free(0, "xe-1/0/0", 0, 0, rb), parked);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(0, "xe-1/0/0", 0, 0), nullptr);
	// A parked record freed before the last delete is not handed back.
	rtsock_peer_unconsumed_obj_add(0, "xe-1/0/1", 0, 0, ra);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_update(0, "xe-1/0/1", 0, 0, rb), 0);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_free(0, "xe-1/0/1", 0, 0, rb), nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_free(0, "xe-1/0/1", 0, 0, ra), nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(0, "xe-1/0/1", 0, 0), nullptr);
	// Blob keys with NUL bytes find their record.
	const uint8_t blob[4] = {0, 7, 0, 9};
	rtsock_peer_unconsumed_obj_add(39, blob, sizeof(blob), 0, ra);
	KT_EXPECT_NE(rtsock_peer_unconsumed_obj_find(39, blob, sizeof(blob), 0), nullptr);
	const uint8_t other[4] = {0, 7, 0, 8};
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(39, other, sizeof(other), 0), nullptr);
	rtsock_peer_unconsumed_obj_free(39, blob, sizeof(blob), 0, ra);
	del(a);
	del(b);
}

KTEST(AckUnconsumed, RecreateRefusedOnceWhileTheBackupOwesTheDelete)
{
	giant_held g;
	setup();
	rtsock_peer_unconsumed_obj_init();
	KT_ASSERT_EQ(peer_open(&backup, PFE_PEER_SLAVE, 0, IFSTATE_CLIENT_RE_PEER), 0);
	robj *o = add(1);
	proxy(&backup);
	rts_ifstate *r = o->ifs;
	del(o);   // the backup has not taken the delete
	rtsock_peer_unconsumed_obj_add(0, "ge-0/0/7", 0, 0, r);
	rtsock_peer_unconsumed_obj *u = rtsock_peer_unconsumed_obj_find(0, "ge-0/0/7", 0, 0);
	KT_ASSERT_NE(u, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_get_del_pending(0, "ge-0/0/7", 0, 0, backup.peer.pfe_ifclient), r);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_action(u, 0, "ge-0/0/7", 0, 0), EBUSY);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_action(u, 0, "ge-0/0/7", 0, 0), 0);   // the next attempt goes ahead
	rtsock_peer_unconsumed_obj_free(0, "ge-0/0/7", 0, 0, r);
	peer_close(&backup);
}

// In marker mode an engine that reconnects while the backup has not taken
// the delete of its old proposal gets a proposal that waits behind it, for
// the backup only; once the backup takes the delete the entry goes.
KTEST(AckUnconsumed, ReturningEngineProposalFollowsTheOneTheBackupOwes)
{
	giant_held g;
	ktm::setup();
	rtsock_peer_unconsumed_obj_init();
	if_platform()->track_unconsumed = 1;
	static ktm::mpeer bk, fe, other;
	KT_ASSERT_EQ(ktm::open(&bk, PFE_PEER_SLAVE, 0), 0);
	KT_ASSERT_EQ(ktm::open(&fe, 10, 3), 0);
	KT_ASSERT_EQ(ktm::open(&other, 10, 4), 0);
	ktm::proxy(&bk);
	ktm::proxy(&fe);
	ktm::proxy(&other);
	rts_ifstate *old = fe.s.peer.pfe_commit_proposal_ifstate;
	KT_ASSERT_NE(old, nullptr);
	kta::peer_close(&fe.s);
	rtsock_peer_unconsumed_obj *u = rtsock_peer_unconsumed_obj_find(IFS_TYPE_COMMIT_PROPOSAL, nullptr, 10, 3);
	KT_ASSERT_NE(u, nullptr);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_get_last_node(u)->ifs, old);

	KT_ASSERT_EQ(ktm::open(&fe, 10, 3), 0);
	rts_ifstate *now = fe.s.peer.pfe_commit_proposal_ifstate;
	KT_ASSERT_NE(now, nullptr);
	KT_EXPECT_EQ(u->data, now);
	KT_EXPECT_TRUE(now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL);
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_COMMIT_PROPOSAL);
	KT_EXPECT_EQ(mt->get_parent(bk.s.peer.pfe_ifclient, now->rts_ifs_ptr), old);
	KT_EXPECT_EQ(mt->get_parent(other.s.peer.pfe_ifclient, now->rts_ifs_ptr), nullptr);
	// Another engine's proposal is not held.
	KT_EXPECT_FALSE(other.s.peer.pfe_commit_proposal_ifstate->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL);

	// The engines' part of the delete is not what holds it.
	ktm::proxy(&other);
	ktm::proxy(&fe);
	KT_EXPECT_NE(rtsock_peer_unconsumed_obj_find(IFS_TYPE_COMMIT_PROPOSAL, nullptr, 10, 3), nullptr);
	ktm::proxy(&bk);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_COMMIT_PROPOSAL, nullptr, 10, 3), nullptr);
	KT_EXPECT_FALSE(now->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL);
	KT_EXPECT_EQ(mt->get_parent(bk.s.peer.pfe_ifclient, now->rts_ifs_ptr), nullptr);

	// Without a backup a departing engine leaves nothing behind.
	kta::peer_close(&bk.s);
	kta::peer_close(&other.s);
	KT_EXPECT_EQ(rtsock_peer_unconsumed_obj_find(IFS_TYPE_COMMIT_PROPOSAL, nullptr, 10, 4), nullptr);
	kta::peer_close(&fe.s);
	ktm::teardown();
}
