// A card's own peer connection: the card learns of it when the engine
// identifies itself as serving the card, forgets it when the connection
// closes or stops serving it, and closes it when the card is deleted. A
// card served by one peer is not taken over by another.
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_fixture.h"

using namespace pfet;

namespace {

// A generic card at (fpc, pic); null on failure.
struct pic *add_card(uint16_t fpc, uint16_t pic_num)
{
	struct pic_req req = {};
	req.fpc_slot = fpc;
	req.pic_slot = pic_num;
	req.type = 600;
	struct pic *p = nullptr;
	mtx_lock(&Giant);
	int error = pic_pfe_add(&req, &p);
	mtx_unlock(&Giant);
	return error == 0 ? p : nullptr;
}

int delete_card(struct pic *p)
{
	mtx_lock(&Giant);
	int error = p->pic_config(3, p, nullptr);
	mtx_unlock(&Giant);
	return error;
}

struct pfe_peer_t *card_peer(uint16_t fpc, uint16_t pic_num)
{
	mtx_lock(&Giant);
	struct pic *p = pic_find(fpc, pic_num);
	struct pfe_peer_t *peer = p != nullptr ? p->pic_pfe_peer : nullptr;
	mtx_unlock(&Giant);
	return peer;
}

void peer_op(struct pfe_peer_t *peer, uint32_t key, int attach)
{
	mtx_lock(&Giant);
	pic_pfe_peer_op(peer, key, attach);
	mtx_unlock(&Giant);
}

} // namespace

// Index 5 is FPC 1, PIC 1. The card names the peer while it is up; once
// the peer is closed the card names none (a closed record is reused for
// the next connection, so a stale name would point at another session).
KTEST(PicPeer, CardNamesItsPeerUntilThePeerCloses)
{
	KT_ASSERT_TRUE(listen());
	struct pic *p = add_card(1, 1);
	KT_ASSERT_NE(p, nullptr);
	fe f;
	f.pic = 1;
	KT_ASSERT_TRUE(bring_up(f, 5));
	struct pfe_peer_t *peer = peer_of(FPC, 5);
	KT_ASSERT_NE(peer, nullptr);
	KT_EXPECT_EQ(card_peer(1, 1), peer);
	KT_EXPECT_EQ(card_peer(1, 0), nullptr);

	mtx_lock(&Giant);
	pfe_peer_close_index_vks(5, VKS_GLOBAL, PFE_CLOSE_GENERIC);
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(wait_state(FPC, 5, PFE_MGMT_CLOSED));
	KT_EXPECT_EQ(card_peer(1, 1), nullptr);
	KT_EXPECT_EQ(peer->pfe_pic_peer, 0);
	KT_EXPECT_EQ(delete_card(p), 0);
}

// An engine that does not serve a card leaves the card in its slot alone.
KTEST(PicPeer, EngineNotServingTheCardIsNotNamed)
{
	KT_ASSERT_TRUE(listen());
	struct pic *p = add_card(1, 2);
	KT_ASSERT_NE(p, nullptr);
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 6));
	KT_EXPECT_EQ(card_peer(1, 2), nullptr);
	KT_EXPECT_EQ(delete_card(p), 0);
	// Its connection is left up.
	KT_EXPECT_EQ(state_of(FPC, 6), PFE_MGMT_ONLINE);
}

// Deleting the card closes its peer's connection with reason 5; the engine
// sees its connection end.
KTEST(PicPeer, DeletedCardClosesItsPeer)
{
	KT_ASSERT_TRUE(listen());
	struct pic *p = add_card(2, 0);
	KT_ASSERT_NE(p, nullptr);
	fe f;
	f.pic = 1;
	KT_ASSERT_TRUE(bring_up(f, 8));
	struct pfe_peer_t *peer = peer_of(FPC, 8);
	KT_ASSERT_EQ(card_peer(2, 0), peer);
	KT_EXPECT_EQ(delete_card(p), 0);
	KT_EXPECT_EQ(pic_find(2, 0), nullptr);
	KT_ASSERT_TRUE(wait_state(FPC, 8, PFE_MGMT_CLOSED));
	KT_EXPECT_EQ(peer->pfe_close_reason, PFE_CLOSE_SOCKET_ERROR);
	KT_EXPECT_TRUE(f.wait_eof());
	// The same card made again starts without a peer.
	struct pic *q = add_card(2, 0);
	KT_ASSERT_NE(q, nullptr);
	KT_EXPECT_EQ(card_peer(2, 0), nullptr);
	KT_EXPECT_EQ(delete_card(q), 0);
}

// A card held by one peer is not taken, nor let go, by another; a key
// beyond 18 bits names the same card; no card, or no peer, changes nothing.
KTEST(PicPeer, AnotherPeerNeitherTakesNorFreesTheCard)
{
	KT_ASSERT_TRUE(listen());
	struct pic *p = add_card(0, 2);
	KT_ASSERT_NE(p, nullptr);
	fe f;
	f.pic = 1;
	KT_ASSERT_TRUE(bring_up(f, 2));
	struct pfe_peer_t *owner = peer_of(FPC, 2);
	KT_ASSERT_EQ(card_peer(0, 2), owner);
	fe g;
	KT_ASSERT_TRUE(bring_up(g, 9));
	struct pfe_peer_t *other = peer_of(FPC, 9);
	KT_ASSERT_NE(other, nullptr);

	struct {
		struct pfe_peer_t *peer;
		uint32_t key;
		int attach;
	} const cases[] = {
		{ other, 2, 1 },
		{ other, 2, 0 },
		{ other, (1u << 18) | 2, 0 },
		{ nullptr, 2, 0 },
		{ other, 3, 1 },            // no card at FPC 0, PIC 3
		{ other, 4000u * 4u, 1 },   // beyond the card table
	};
	for (const auto &c : cases) {
		peer_op(c.peer, c.key, c.attach);
		KT_EXPECT_EQ(card_peer(0, 2), owner);
	}
	KT_EXPECT_EQ(card_peer(0, 3), nullptr);
	// The owner, under a key with high bits set, lets it go.
	peer_op(owner, (1u << 18) | 2, 0);
	KT_EXPECT_EQ(card_peer(0, 2), nullptr);
	peer_op(owner, 2, 1);
	KT_EXPECT_EQ(card_peer(0, 2), owner);
	KT_EXPECT_EQ(delete_card(p), 0);
	KT_ASSERT_TRUE(wait_state(FPC, 2, PFE_MGMT_CLOSED));
	KT_EXPECT_EQ(state_of(FPC, 9), PFE_MGMT_ONLINE);
}

// New peer information that no longer serves the card lets the card go:
// otherwise the card would name a connection that closes without telling
// it.
KTEST(PicPeer, PeerInformationWithoutTheCardLetsItGo)
{
	KT_ASSERT_TRUE(listen());
	struct pic *p = add_card(1, 3);
	KT_ASSERT_NE(p, nullptr);
	fe f;
	f.pic = 1;
	KT_ASSERT_TRUE(bring_up(f, 7));
	struct pfe_peer_t *peer = peer_of(FPC, 7);
	KT_ASSERT_EQ(card_peer(1, 3), peer);
	struct pfe_peer_info info = {};
	info.type = peer->pfe_type;
	info.index = peer->pfe_index;
	info.slot = peer->pfe_slot;
	info.pclass = peer->pfe_class;
	info.record_acks = 1;
	info.pic_peer = 0;
	mtx_lock(&Giant);
	pfe_peer_update_peerinfo(peer, &info);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(card_peer(1, 3), nullptr);
	KT_EXPECT_EQ(peer->pfe_pic_peer, 0);
	info.pic_peer = 1;
	mtx_lock(&Giant);
	pfe_peer_update_peerinfo(peer, &info);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(card_peer(1, 3), peer);
	KT_EXPECT_EQ(delete_card(p), 0);
}
