// Services-card configuration (type 53): refusals, the blob to and from
// the daemon's memory, the key walk, the ifstate stream's adds and delete
// blobs, and the topics' subscribers (configuration and IPsec events).
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/aggr/rtsock_asp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// The daemon's memory: blobs and get buffers.
struct umem {
	uvaddr_t at = 0;
	explicit umem(size_t n) { hosted_user_alloc(n, &at); }
	void put(const void *b, size_t n, size_t off = 0) { copyout(b, at + off, n); }
	void get(void *b, size_t n, size_t off = 0) { copyin(at + off, b, n); }
};

struct aspm req(uint8_t op, uint16_t kind, uint16_t id, uint32_t blob_len = 0, uvaddr_t ptr = 0)
{
	struct aspm m = {};
	m.version = ASP_VERSION;
	m.type = RTS_TYPE_ASP;
	m.op = op;
	m.len = ASPM_LEN;
	m.seq = 61;
	m.hdrlen = ASPM_LEN;
	m.kind = kind;
	m.id = id;
	m.blob_len = blob_len;
	m.blob_ptr = (uint32_t)ptr;
	return m;
}

// The message cut to len bytes (0: whole), its length word saying so.
int send(struct socket *so, struct aspm m, uint32_t len = 0)
{
	if (len != 0)
		m.len = len;
	return kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&m), m.len));
}

// A get's reply, or a zeroed one when none came.
struct aspm reply(struct socket *so)
{
	struct aspm r = {};
	uint8_t b[128];
	if (kt_rts_recv(so, b, sizeof(b)) == (int)ASPM_LEN)
		memcpy(&r, b, sizeof(r));
	return r;
}

void drain(struct socket *so)
{
	uint8_t b[128];
	while (kt_rts_recv(so, b, sizeof(b)) >= 0) {
	}
}

void read_all(struct socket *st)
{
	uint8_t b[256];
	while (kt_rts_read(st, b, sizeof(b)) > 0) {
	}
}

void clear(struct socket *so)
{
	while (asp_cfg_patroot != nullptr && !patricia_isempty(asp_cfg_patroot)) {
		auto *n = __containerof(patricia_find_next(asp_cfg_patroot, nullptr), struct asp_node, asp_patnode);
		if (send(so, req(RTM_DELETE, n->kind, n->id)) != 0)
			panic("asp test: clear");
	}
	drain(so);
}

// An ifstate reader, its stream read up to now; subscribed to the
// configuration topic when flags name it.
struct socket *stream_reader(uint64_t flags)
{
	struct socket *st = kt_rts_socket();
	if (kt_rts_setopt32(st, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || (flags != 0 && kt_rts_setflags(st, flags) != 0))
		panic("asp test: stream reader");
	read_all(st);
	return st;
}

int engine_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

// A forwarding engine online as an ifstate client of type 28, its
// messages dropped.
struct pfe_peer_t *asp_engine(uint32_t index)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, index, 0x400 + index, 1, 0, 0, 0);
	if (p != nullptr) {
		p->pfe_type = 5;
		p->pfe_index = index;
		p->pfe_class = PFE_PEER_CLASS_PFE;
		p->pfe_xmit = engine_drop;
		p->pfe_ifs_record_acks = 0;
		p->pfe_rcv.pfe_ifs_types = 1ull << IFS_TYPE_ASP_CFG;
		pfe_peer_update_mgmt_state(p, PFE_MGMT_OPENING);
		if (peer_register_as_ifclient(p) != 0)
			panic("asp test: the engine is no ifstate client");
		pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	}
	mtx_unlock(&Giant);
	return p;
}

// The engine takes every record it still has.
void engine_reads(struct pfe_peer_t *p)
{
	mtx_lock(&Giant);
	p->pfe_sync_pending = 1;
	(void)peer_update_synchronous(p, 2, ticks);
	mtx_unlock(&Giant);
}

} // namespace

KTEST(AspMsg, MalformedRequestsAreRefused)
{
	struct socket *so = kt_rts_socket();
	clear(so);
	umem u(8192);
	struct aspm lowhdr = req(RTM_ADD, 1, 1), oldlow = req(RTM_ADD, 1, 1), oldshort = req(RTM_ADD, 1, 2);
	lowhdr.hdrlen = 40;
	oldlow.version = 101, oldlow.hdrlen = 20;
	oldshort.version = 101, oldshort.hdrlen = 24, oldshort.len = 40;
	const struct {
		const char *what;
		struct aspm m;
		uint32_t len;
		int error;
	} cases[] = {
		{ "new-version message of 43 bytes", req(RTM_ADD, 1, 1), 43, EMSGSIZE },
		{ "new-version header of 40 bytes", lowhdr, 0, EINVAL },
		{ "header below the routing-socket header", oldlow, 0, EINVAL },
		{ "op 6", req(6, 1, 1), 0, EOPNOTSUPP },
		{ "blob one byte over the limit", req(RTM_ADD, 1, 1, ASP_CFG_MAX + 1, u.at), 0, E2BIG },
		{ "blob outside the sender's memory", req(RTM_ADD, 1, 1, 16, 0x10), 0, EFAULT },
		{ "change of a missing key", req(RTM_CHANGE, 1, 1), 0, ENOENT },
		{ "delete of a missing key", req(RTM_DELETE, 1, 1), 0, ENOENT },
		{ "get of a missing key", req(RTM_GET, 1, 1), 0, ENOENT },
	};
	for (const auto &c : cases)
		if (send(so, c.m, c.len) != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: not refused with %d", c.what, c.error);
	KT_EXPECT_TRUE(asp_cfg_patroot == nullptr || patricia_isempty(asp_cfg_patroot));
	// an older sender's 40-byte message: what it lacks (the id, the extra
	// word) reads 0
	KT_EXPECT_EQ(send(so, oldshort, 40), 0);
	KT_EXPECT_TRUE(asp_find(1, 2) == nullptr);
	struct asp_node *n = asp_find(1, 0);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_EQ(n->extra, 0);
	clear(so);
	soclose(so);
}

KTEST(AspMsg, BlobsGoInAndOutOfTheSendersMemory)
{
	struct socket *so = kt_rts_socket();
	clear(so);
	umem u(2 * ASP_CFG_MAX + 8192);
	const uvaddr_t out = u.at + ASP_CFG_MAX + 4096;
	u.put("hello", 5);
	struct aspm a = req(RTM_ADD, 1, 5, 5, u.at);
	a.selector = 3, a.extra = 9;
	KT_ASSERT_EQ(send(so, a), 0);
	KT_EXPECT_EQ(send(so, a), EEXIST);
	// one byte short of the blob: refused, nothing copied
	u.put("-----", 5, ASP_CFG_MAX + 4096);
	KT_EXPECT_EQ(send(so, req(RTM_GET, 1, 5, 4, out)), E2BIG);
	char got[8] = {};
	u.get(got, 5, ASP_CFG_MAX + 4096);
	KT_EXPECT_EQ(memcmp(got, "-----", 5), 0);
	KT_ASSERT_EQ(send(so, req(RTM_GET, 1, 5, 5, out)), 0);
	struct aspm r = reply(so);
	KT_EXPECT_EQ(r.type, RTS_TYPE_ASP);
	KT_EXPECT_EQ(r.version, ASP_VERSION);
	KT_EXPECT_EQ(r.op, RTM_GET);
	KT_EXPECT_EQ(r.seq, 61u);
	KT_EXPECT_EQ(r.blob_len, 5u);
	KT_EXPECT_EQ(r.blob_ptr, 0u);
	KT_EXPECT_EQ(r.selector, 3);
	KT_EXPECT_EQ(r.extra, 9);
	u.get(got, 5, ASP_CFG_MAX + 4096);
	KT_EXPECT_EQ(memcmp(got, "hello", 5), 0);
	// a change keeps the add's extra word
	u.put("bye", 3);
	struct aspm c = req(RTM_CHANGE, 1, 5, 3, u.at);
	c.selector = 4, c.extra = 1;
	KT_ASSERT_EQ(send(so, c), 0);
	KT_ASSERT_EQ(send(so, req(RTM_GET, 1, 5, 64, out)), 0);
	r = reply(so);
	KT_EXPECT_EQ(r.blob_len, 3u);
	KT_EXPECT_EQ(r.selector, 4);
	KT_EXPECT_EQ(r.extra, 9);
	// a bad address on change leaves the node as it was
	KT_EXPECT_EQ(send(so, req(RTM_CHANGE, 1, 5, 8, 0x10)), EFAULT);
	KT_EXPECT_EQ(asp_find(1, 5)->blob_len, 3u);
	// a blob of exactly the limit
	KT_EXPECT_EQ(send(so, req(RTM_ADD, 2, 0, ASP_CFG_MAX, u.at)), 0);
	KT_EXPECT_EQ(asp_find(2, 0)->blob_len, ASP_CFG_MAX);
	// the walk in key order; from kind 0 the first node
	KT_ASSERT_EQ(send(so, req(RTM_ADD, 1, 6)), 0);
	const struct {
		uint16_t kind, id;
		int error;
		uint16_t next_kind, next_id;
	} walk[] = {
		{ 0, 0, 0, 1, 5 }, { 0, 9, 0, 1, 5 }, { 1, 5, 0, 1, 6 }, { 1, 6, 0, 2, 0 }, { 2, 0, ENOENT, 0, 0 },
		{ 1, 7, ENOENT, 0, 0 },
	};
	for (const auto &w : walk) {
		int e = send(so, req(RTM_GETNEXT, w.kind, w.id, ASP_CFG_MAX, out));
		struct aspm n = e == 0 ? reply(so) : aspm{};
		if (e != w.error || (e == 0 && (n.kind != w.next_kind || n.id != w.next_id)))
			ktest_fail(__FILE__, __LINE__, "get-next after (%u,%u): %d, (%u,%u)", w.kind, w.id, e, n.kind, n.id);
	}
	clear(so);
	soclose(so);
}

KTEST(AspIfstate, StreamCarriesAddsAndDeleteBlobs)
{
	struct socket *so = kt_rts_socket();
	clear(so);
	umem u(8192);
	struct socket *st = stream_reader(1ull << RTS_TOPIC_ASP_CFG);
	uint8_t b[256];
	u.put("cfg!", 4);
	struct aspm a = req(RTM_ADD, 7, 8, 4, u.at);
	a.selector = 2;
	KT_ASSERT_EQ(send(so, a), 0);
	KT_ASSERT_EQ(kt_rts_read(st, b, sizeof(b)), (int)ASPM_LEN);
	auto *m = reinterpret_cast<struct aspm *>(b);
	KT_EXPECT_EQ(m->op, RTM_ADD);
	KT_EXPECT_EQ(m->blob_len, 4u);
	// the delete blob stays with the record until every client has it
	u.put("gone", 4, 100);
	KT_ASSERT_EQ(send(so, req(RTM_DELETE, 7, 8, 4, u.at + 100)), 0);
	KT_EXPECT_TRUE(asp_find(7, 8) == nullptr);
	KT_ASSERT_EQ(kt_rts_read(st, b, sizeof(b)), (int)ASPM_LEN);
	KT_EXPECT_EQ(m->op, RTM_DELETE);
	KT_EXPECT_EQ(m->version, ASP_VERSION);
	KT_EXPECT_EQ(m->hdrlen, ASPM_LEN);
	KT_EXPECT_EQ(m->blob_len, 4u);
	KT_EXPECT_EQ(m->selector, 2);
	KT_EXPECT_EQ(m->kind, 7);
	KT_EXPECT_EQ(m->id, 8);
	// a delete without a blob says length 0
	KT_ASSERT_EQ(send(so, a), 0);
	KT_ASSERT_EQ(kt_rts_read(st, b, sizeof(b)), (int)ASPM_LEN);
	KT_ASSERT_EQ(send(so, req(RTM_DELETE, 7, 8)), 0);
	KT_ASSERT_EQ(kt_rts_read(st, b, sizeof(b)), (int)ASPM_LEN);
	KT_EXPECT_EQ(m->op, RTM_DELETE);
	KT_EXPECT_EQ(m->blob_len, 0u);
	// a delete blob the record's 16-bit length cannot name is refused and
	// the node stays
	KT_ASSERT_EQ(send(so, a), 0);
	KT_EXPECT_EQ(send(so, req(RTM_DELETE, 7, 8, 0x10000, u.at)), E2BIG);
	KT_EXPECT_TRUE(asp_find(7, 8) != nullptr);
	mtx_lock(&Giant);
	soclose(st);
	mtx_unlock(&Giant);
	clear(so);
	soclose(so);
}

// A delete record and its blob are held by every client that had the add
// and has not had the delete, an engine as well as a daemon: the daemon's
// read alone frees nothing the engine still owes, and the engine's read
// frees it all.
KTEST(AspIfstate, DeleteBlobLastsUntilEveryClientThatHadTheAddHasTheDelete)
{
	struct socket *so = kt_rts_socket();
	clear(so);
	umem u(8192);
	struct socket *st = stream_reader(0);
	struct pfe_peer_t *fe = asp_engine(9);
	KT_ASSERT_TRUE(fe != nullptr);
	engine_reads(fe);
	const uint64_t base = malloc_type_inuse(M_ASP);
	u.put("cfg!gone", 8);
	// the engine has the add, then the delete comes
	KT_ASSERT_EQ(send(so, req(RTM_ADD, 3, 1, 4, u.at)), 0);
	engine_reads(fe);
	KT_ASSERT_EQ(send(so, req(RTM_DELETE, 3, 1, 4, u.at + 4)), 0);
	read_all(st);
	KT_EXPECT_GT(malloc_type_inuse(M_ASP), base);
	engine_reads(fe);
	KT_EXPECT_EQ(malloc_type_inuse(M_ASP), base);
	// added and deleted before the engine read: no one owes the delete
	KT_ASSERT_EQ(send(so, req(RTM_ADD, 3, 2, 4, u.at)), 0);
	KT_ASSERT_EQ(send(so, req(RTM_DELETE, 3, 2, 4, u.at + 4)), 0);
	read_all(st);
	KT_EXPECT_EQ(malloc_type_inuse(M_ASP), base);
	mtx_lock(&Giant);
	pfe_peer_close(fe);
	soclose(st);
	mtx_unlock(&Giant);
	clear(so);
	soclose(so);
}

KTEST(AspNotify, SubscribersHearChangesAndCardEvents)
{
	struct socket *so = kt_rts_socket();
	clear(so);
	struct socket *sub = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_ASP_CFG | 1ull << RTS_TOPIC_ASP_IPSEC | RTCB_FLAG_OWN_ALL), 0);
	drain(sub);
	uint8_t b[256];
	const uint8_t ops[] = { RTM_ADD, RTM_CHANGE, RTM_DELETE };
	for (uint8_t op : ops) {
		KT_ASSERT_EQ(send(so, req(op, 3, 4)), 0);
		KT_ASSERT_EQ(kt_rts_recv(sub, b, sizeof(b)), (int)ASPM_LEN);
		auto *m = reinterpret_cast<struct aspm *>(b);
		KT_EXPECT_EQ(m->op, op);
		KT_EXPECT_EQ(m->kind, 3);
		KT_EXPECT_EQ(m->id, 4);
	}
	KT_EXPECT_LT(kt_rts_recv(so, b, sizeof(b)), 0);
	// a card's IPsec event: its record after the length, padded to a word
	const uint8_t rec[5] = { 1, 2, 3, 4, 5 };
	KT_EXPECT_EQ(rts_asp_ipsecreport(RTM_ADD, rec, sizeof(rec)), 0);
	KT_ASSERT_EQ(kt_rts_recv(sub, b, sizeof(b)), (int)(ASP_IPSEC_HDRLEN + 8));
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_ASP_IPSEC);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], ASP_IPSEC_VERSION);
	KT_EXPECT_EQ(le32dec(b + ASP_IPSEC_RECLEN), 5u);
	KT_EXPECT_EQ(memcmp(b + ASP_IPSEC_HDRLEN, rec, 5), 0);
	KT_EXPECT_EQ(b[ASP_IPSEC_HDRLEN + 5], 0);
	// only op 1 is passed on
	KT_EXPECT_EQ(rts_asp_ipsecreport(RTM_CHANGE, rec, sizeof(rec)), 0);
	KT_EXPECT_LT(kt_rts_recv(sub, b, sizeof(b)), 0);
	soclose(sub);
	soclose(so);
}
