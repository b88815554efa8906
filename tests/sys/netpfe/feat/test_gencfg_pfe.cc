// Configuration blobs to the engines and cards (message type 27): which
// peer a peer mask names, the fragment size, the peer a blob's entries
// choose, the flood blobs' first word, and an engine's resync without a
// walker for the Resync blobs.
#include "schema/gencfg.h"
#include "sys/netpfe/feat/gencfg_pfe.h"
#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

MALLOC_DECLARE(M_GENCFG);

using namespace pfecap;
using namespace ifmsgtest;

namespace {

// A peer of the class at the index (an engine's index is its FPC slot,
// a card's FPC x 4 + PIC) taking every blob subtype that names its slot.
struct pfe_peer_t *peer_at(uint32_t pclass, uint32_t index)
{
	struct pfe_peer_t *p = capture_peer(index, {});
	p->pfe_class = pclass;
	p->pfe_slot = pclass == PFE_PEER_CLASS_PFE ? index : index / 4;
	for (uint32_t st = 0; st < PFE_RCV_NSUBTYPES; st++)
		p->pfe_rcv.pfe_rcv_modes[GENCFG_PFE_MSG_TYPE][st] = 2;   // its slot, or any when none is named
	return p;
}

// A blob held as the store holds it, not linked into the store.
struct blob {
	gencfg_t n = {};
	gencfg_peerinfo_rec peers[2] = {};
	blob(uint16_t major, const uint8_t *data, uint32_t len)
	{
		n.gc_major = major;
		n.gc_minor = 1;
		n.gc_kernel_id = 0x1234;
		n.gc_bloblen = len;
		n.gc_mem_mgr = &default_mem_mgr;
		if (len != 0)
			KT_EXPECT_EQ(default_mem_mgr.write(data, &n.gc_blob, len, M_GENCFG), 0);
		n.gc_peerinfo = peers;
	}
	~blob()
	{
		if (n.gc_blob != nullptr)
			default_mem_mgr.del(n.gc_blob, n.gc_bloblen, M_GENCFG, &default_mem_mgr);
	}
	void mask(uint32_t fpc, uint32_t member)
	{
		gencfg_peerinfo_rec &e = peers[n.gc_npeers++];
		e.index.sel = GENCFG_TYPE_PEER_MASK;
		e.index.u.gencfg_type_peer_mask.mask[5 * fpc / 30] |= 1u << (5 * fpc % 30 + member);
	}
	void ifd(uint16_t index)
	{
		gencfg_peerinfo_rec &e = peers[n.gc_npeers++];
		e.kind = GENCFG_PEER_IFD;
		e.index.sel = GENCFG_TYPE_IFD;
		e.index.u.gencfg_type_ifd.ifd_index = index;
	}
};

int send(const blob &b, struct pfe_peer_t *p, int op = RTM_ADD)
{
	cap.n = 0;
	mtx_lock(&Giant);
	int e = gencfg_send_update(op, &b.n, p, 0, -1);
	peer_flush(p);
	mtx_unlock(&Giant);
	return e;
}

} // namespace

KTEST(GencfgPfe, PeerMaskBitsNameTheirEngineAndCards)
{
	struct row {
		uint32_t fpc, member;   // member 0 the engine, 1 + p card p
		uint32_t pclass, fpc_asked, pic_asked;
		int decoded;
	};
	const row rows[] = {
		{ 3, 0, PFE_PEER_CLASS_PFE, 3, 0, 3 },
		{ 3, 0, PFE_PEER_CLASS_PIC, 3, 0, -1 },    // the engine's bit is no card's
		{ 3, 3, PFE_PEER_CLASS_PIC, 3, 2, 14 },
		{ 3, 3, PFE_PEER_CLASS_PFE, 3, 0, -1 },
		{ 6, 0, PFE_PEER_CLASS_PFE, 6, 0, 6 },     // the next word's first group
		{ 5, 4, PFE_PEER_CLASS_PIC, 5, 3, 23 },    // bit 29: the word's last used bit
		{ 23, 1, PFE_PEER_CLASS_PIC, 23, 0, 92 },
		{ 3, 0, PFE_PEER_CLASS_RE, 3, 0, -1 },
	};
	for (const row &r : rows) {
		uint32_t m[4] = {};
		m[5 * r.fpc / 30] |= 1u << (5 * r.fpc % 30 + r.member);
		KT_EXPECT_EQ(gencfg_decode_peer_mask(m, r.pclass, r.fpc_asked, r.pic_asked), r.decoded);
		uint32_t index = r.pclass == PFE_PEER_CLASS_PIC ? r.fpc_asked * 4 + r.pic_asked : r.fpc_asked;
		KT_EXPECT_EQ(gencfg_is_peer_present_in_peer_mask(m, r.pclass, index), r.decoded >= 0);
	}
	// Bits 30 and 31 of a word belong to no FPC.
	const uint32_t top[4] = { 0xc0000000u, 0, 0, 0 };
	for (uint32_t f = 0; f < 24; f++)
		for (uint32_t p = 0; p < 4; p++)
			KT_EXPECT_EQ(gencfg_decode_peer_mask(top, PFE_PEER_CLASS_PIC, f, p), -1);
	KT_EXPECT_EQ(gencfg_frag_size(PFE_MAX_IPC_SEND), 12288u);
	KT_EXPECT_EQ(gencfg_frag_size(8000), 4096u);
}

KTEST(GencfgPfe, AMaskEntryReachesOnlyThePeerItNames)
{
	const uint8_t data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	blob b(4, data, sizeof(data));
	b.mask(3, 0);
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PFE, 2)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PFE, 3)), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, GENCFG_PFE_MSG_TYPE);
	KT_EXPECT_EQ(cap.m[0].subtype, 4);
	KT_EXPECT_EQ(cap.m[0].length, sizeof(gencfg_ipc_hdr) + 8);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 24), "000400010000000100001234000000080000000800000000");
	KT_EXPECT_STREQ(hex_of(cap.m[0].body + sizeof(gencfg_ipc_hdr), 8), "0102030405060708");

	blob c(4, data, sizeof(data));
	c.mask(3, 1 + 2);
	KT_EXPECT_EQ(send(c, peer_at(PFE_PEER_CLASS_PFE, 3)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(send(c, peer_at(PFE_PEER_CLASS_PIC, 13)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(send(c, peer_at(PFE_PEER_CLASS_PIC, 14)), 0);
	KT_EXPECT_EQ(cap.n, 1);
}

KTEST(GencfgPfe, AnIfdEntryIsForCardsOnly)
{
	const uint8_t data[4] = { 9, 9, 9, 9 };
	blob b(4, data, sizeof(data));
	b.ifd(1);
	// An engine skips the entry: no entry left, nothing sent.
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PFE, 0)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	// A card asks the resolver, which no device of this board answers.
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PIC, 0)), 0);
	KT_EXPECT_EQ(cap.n, 0);
}

KTEST(GencfgPfe, AFloodBlobsFirstWordGoesInNetworkOrderToEnginesOnly)
{
	const uint8_t data[8] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
	blob b(13, data, sizeof(data));
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PFE, 0), RTM_CHANGE), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body + 4, 4), "00000002");
	KT_EXPECT_STREQ(hex_of(cap.m[0].body + sizeof(gencfg_ipc_hdr), 8), "4433221155667788");
	KT_EXPECT_EQ(send(b, peer_at(PFE_PEER_CLASS_PIC, 0), RTM_DELETE), 0);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body + 4, 4), "00000003");
	KT_EXPECT_STREQ(hex_of(cap.m[0].body + sizeof(gencfg_ipc_hdr), 8), "1122334455667788");
}

KTEST(GencfgPfe, AnEngineResyncingWithoutAResyncBlobWalkerIsRefused)
{
	struct pfe_peer_t *p = peer_at(PFE_PEER_CLASS_PFE, 0);
	mtx_lock(&Giant);
	const gencfg_procs_t *saved = gencfg_procs[32];
	KT_EXPECT_EQ(pfe_msg_send_gencfg_on_resync(p), 0);   // no Resync blob: nothing to offer
	gencfg_procs[32] = nullptr;
	KT_EXPECT_EQ(pfe_msg_send_gencfg_on_resync(p), EOPNOTSUPP);
	gencfg_procs[32] = saved;
	mtx_unlock(&Giant);
}

namespace {

int add_blob(struct socket *so, uint16_t major, const char *key, const char *data)
{
	auto *m = new_rec<gencfg_msg_rec>(RTS_TYPE_GENCFG, RTM_ADD, RTS_GENCFG_VERSION);
	m->gm_major = major;
	m->gm_minor = 1;
	m->gm_flags = GENCFG_F_KEYED;
	set_name(&m->gm_key, key, (int32_t)strlen(key));
	set_name(&m->gm_blob, data, (int32_t)strlen(data));
	return ktidl::send(so, RTS_TYPE_GENCFG, m);
}

} // namespace

KTEST(GencfgPfe, AResyncOffersTheResyncBlobsAgainAndNoOthers)
{
	struct pfe_peer_t *p = peer_at(PFE_PEER_CLASS_PFE, 0);
	p->pfe_rcv.pfe_ifs_types = 1ull << IFS_TYPE_GENCFG;
	mtx_lock(&Giant);
	KT_ASSERT_EQ(peer_register_as_ifclient(p), 0);
	mtx_unlock(&Giant);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(add_blob(so, 31, "a", "before"), 0);
	KT_ASSERT_EQ(add_blob(so, 32, "a", "first"), 0);
	KT_ASSERT_EQ(add_blob(so, 32, "b", "second"), 0);
	KT_ASSERT_EQ(add_blob(so, 33, "a", "after"), 0);
	mtx_lock(&Giant);
	cap.n = 0;
	KT_EXPECT_EQ(pfe_msg_send_gencfg_on_resync(p), 0);
	peer_flush(p);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(cap.n, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(cap.m[i].subtype, 32);
		KT_EXPECT_EQ(cap.m[i].body[offsetof(gencfg_ipc_hdr, key)], i == 0 ? 'a' : 'b');
	}
	KT_EXPECT_EQ(memcmp(cap.m[0].body + sizeof(gencfg_ipc_hdr), "first", 5), 0);
	mtx_lock(&Giant);
	peer_unregister_ifclient(p);
	mtx_unlock(&Giant);
	soclose(so);
}

namespace {

// An engine's statistics reply for blob 10/1 key "s" (the header in host
// order, the body as the engine sends it), in a buffer of its own length.
struct reply {
	uint8_t b[8 + sizeof(gencfg_stats_reply_msg) + 1100];
	uint32_t len;
	reply(uint16_t id, uint16_t total, uint16_t off, uint16_t n, uint8_t fill)
	{
		memset(b, 0, sizeof(b));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(b);
		h->type = GENCFG_PFE_MSG_TYPE;
		h->subtype = GENCFG_PFE_STATS;
		h->length = (uint16_t)(sizeof(gencfg_stats_reply_msg) + n);
		auto *r = reinterpret_cast<gencfg_stats_reply_msg *>(b + 8);
		be16enc(r->major, 10);
		be16enc(r->minor, 1);
		be32enc(r->flags, GENCFG_F_KEYED);
		be16enc(r->req_id, id);
		be16enc(r->total_len, total);
		be16enc(r->offset, off);
		be16enc(r->chunk_len, n);
		be16enc(r->key_len, 1);
		r->key[0] = 's';
		memset(b + 8 + sizeof(*r), fill, n);
		len = 8 + h->length;
	}
	int to(int peer) const
	{
		auto *m = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
		memcpy(m, b, len);
		int e = gencfg_pfe_msg_handler(m, peer);
		free(m, M_TEMP);
		return e;
	}
};

struct stats_fixture {
	struct socket *so = kt_rts_socket();
	gencfg_t *node = nullptr;
	struct pfestat_req *req = nullptr;
	stats_fixture()
	{
		KT_EXPECT_EQ(add_blob(so, 10, "s", "blob"), 0);
		gencfg_msg_rec m = {};
		m.gm_major = 10;
		m.gm_minor = 1;
		m.gm_flags = GENCFG_F_KEYED;
		static uint8_t key[1] = { 's' };
		m.gm_key.ptr.set(key);
		m.gm_key.len = 1;
		node = gencfg_get(&m);
		const struct pfestat_info info = {};
		mtx_lock(&Giant);
		req = gencfg_stats_req_create(&info);
		struct pfestat_mask mask = pfestat_mask_for_peers();
		pfestat_mask_set(&mask, 1);
		pfestat_mask_set(&mask, 2);
		KT_EXPECT_EQ(pfestat_req_expect(req, GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 1, mask), 0);
	}
	~stats_fixture()
	{
		pfestat_req_destroy(req);
		mtx_unlock(&Giant);
		soclose(so);
	}
	const gencfg_stats_area *area() const { return static_cast<const gencfg_stats_area *>(node->gc_stats); }
	bool owes(int peer) { return pfestat_req_owes(req, GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 1, (uint32_t)peer); }
};

} // namespace

KTEST(GencfgPfe, StatisticsChunksCollectIntoTheBlobUntilTheLastIsIn)
{
	stats_fixture f;
	KT_ASSERT_TRUE(f.node != nullptr && f.req != nullptr);
	const uint16_t id = f.req->id;
	KT_EXPECT_EQ(reply(id, 3000, 0, 1024, 0xa1).to(1), 0);
	KT_EXPECT_TRUE(f.owes(1));   // a chunk in between counts for nothing
	KT_EXPECT_EQ(reply(id, 3000, 1024, 1024, 0xa2).to(1), 0);
	KT_EXPECT_TRUE(f.owes(1));
	// Another engine's chunk in the middle is refused, and counted.
	KT_EXPECT_EQ(reply(id, 3000, 2048, 952, 0xbb).to(2), EINVAL);
	KT_EXPECT_FALSE(f.owes(2));
	KT_EXPECT_EQ(gencfg_stats_req_received(f.req), 2048u);
	KT_EXPECT_EQ(reply(id, 3000, 2048, 952, 0xa3).to(1), 0);
	KT_EXPECT_FALSE(f.owes(1));
	KT_ASSERT_TRUE(f.area() != nullptr);
	KT_ASSERT_EQ(f.area()->stats_len, 3000u);
	KT_EXPECT_EQ(f.area()->stats[0], 0xa1);
	KT_EXPECT_EQ(f.area()->stats[1024], 0xa2);
	KT_EXPECT_EQ(f.area()->stats[2999], 0xa3);
}

KTEST(GencfgPfe, StatisticsRepliesThatDoNotFitAreRefused)
{
	stats_fixture f;
	KT_ASSERT_TRUE(f.node != nullptr && f.req != nullptr);
	const uint16_t id = f.req->id;
	struct row {
		uint16_t id, total, off, n;
		int peer, error;
	};
	const row rows[] = {
		{ (uint16_t)(id + 1), 100, 0, 10, 1, ENOENT },   // no such request
		{ id, 100, 96, 10, 1, EINVAL },                  // ends past the total
		{ id, 100, 10, 10, 1, EINVAL },                  // not where the collection is
	};
	for (const row &r : rows)
		KT_EXPECT_EQ(reply(r.id, r.total, r.off, r.n, 1).to(r.peer), r.error);
	// A chunk longer than the message that carries it.
	reply big(id, 100, 0, 10, 1);
	be16enc(reinterpret_cast<gencfg_stats_reply_msg *>(big.b + 8)->chunk_len, 11);
	KT_EXPECT_EQ(big.to(1), EINVAL);
	// A message shorter than the reply's header.
	reply cut(id, 100, 0, 0, 1);
	reinterpret_cast<struct pfe_ipc_hdr *>(cut.b)->length = sizeof(gencfg_stats_reply_msg) - 1;
	cut.len = 8 + sizeof(gencfg_stats_reply_msg) - 1;
	KT_EXPECT_EQ(cut.to(1), EINVAL);
	// A key length past the header's room.
	reply key(id, 100, 0, 10, 1);
	be16enc(reinterpret_cast<gencfg_stats_reply_msg *>(key.b + 8)->key_len, 251);
	KT_EXPECT_EQ(key.to(2), EINVAL);
	// A new total throws the gathered chunks away: only offset 0 goes on.
	KT_EXPECT_EQ(reply(id, 100, 0, 10, 1).to(1), 0);
	KT_EXPECT_EQ(gencfg_stats_req_received(f.req), 10u);
	KT_EXPECT_EQ(reply(id, 200, 10, 10, 1).to(1), EINVAL);
	KT_EXPECT_EQ(gencfg_stats_req_received(f.req), 0u);
	KT_EXPECT_EQ(f.area()->stats_len, 200u);
	// A major type the store keeps no slot for (below 0x8000, 74 or more).
	for (uint16_t major : { 74, 768, 0x7fff }) {
		reply odd(id, 100, 0, 10, 1);
		be16enc(reinterpret_cast<gencfg_stats_reply_msg *>(odd.b + 8)->major, major);
		KT_EXPECT_EQ(odd.to(1), EOPNOTSUPP);
	}
	// Failures and the peers' other replies are only logged.
	reply failed(id, 100, 0, 10, 1);
	reinterpret_cast<struct pfe_ipc_hdr *>(failed.b)->status = 5;
	KT_EXPECT_EQ(failed.to(1), 0);
	reply other(id, 100, 0, 10, 1);
	reinterpret_cast<struct pfe_ipc_hdr *>(other.b)->subtype = 4;
	KT_EXPECT_EQ(other.to(1), 0);
	reinterpret_cast<struct pfe_ipc_hdr *>(other.b)->subtype = 5;
	KT_EXPECT_EQ(other.to(1), EOPNOTSUPP);
}
