// Flow-aggregation objects on a routing socket: the delete forms and info
// of their ifstate records, malformed requests, and the statistics query
// and its late answer to the asking socket.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/cp/kt_collector.h"

namespace {

struct aggr_msg {
	uint8_t b[2048] = {};
	uint32_t len = 0;
	aggr_msg(uint8_t type, uint8_t op, uint32_t fixlen, uint8_t version = AGGR_VERSION)
	{
		b[RTS_HDR_VERSION] = version;
		b[RTS_HDR_TYPE] = type;
		b[RTS_HDR_OP] = op;
		le32enc(b + RTS_HDR_SEQ, 41);
		le16enc(b + 20, (uint16_t)fixlen);
		len = fixlen;
	}
	aggr_msg &u8(uint32_t off, uint8_t v) { b[off] = v; return *this; }
	aggr_msg &u32(uint32_t off, uint32_t v) { le32enc(b + off, v); return *this; }
	// A part padded to 4.
	aggr_msg &part(const void *p, uint32_t n)
	{
		if (n + 4 > sizeof(b) - len)
			panic("aggr_msg: %u bytes past the test's buffer", n);
		memcpy(b + len, p, n);
		len = (len + n + 3) & ~3u;
		return *this;
	}
	struct mbuf *mbuf(uint32_t total = 0)
	{
		uint32_t n = total != 0 ? total : len;
		le32enc(b + RTS_HDR_LEN, n);
		return kt_rts_mbuf(b, n);
	}
};

aggr_msg hist(uint8_t op, uint32_t id, const char *name)
{
	aggr_msg m(RTS_TYPE_AGGR_HIST, op, AGGR_HIST_LEN);
	m.u32(AGGR_HIST_ID, id).u8(AGGR_HIST_NAMELEN, (uint8_t)(strlen(name) + 1));
	return m.part(name, (uint32_t)strlen(name) + 1);
}

aggr_msg inst(uint8_t op, uint32_t id, const char *name)
{
	aggr_msg m(RTS_TYPE_AGGR_INST, op, AGGR_INST_LEN);
	uint32_t n = (uint32_t)strlen(name) + 1;
	m.u32(AGGR_INST_ID, id).u32(AGGR_INST_NAMELEN, n).u32(AGGR_INST_FSPECLEN, 2).u32(AGGR_INST_FLTLEN, 2);
	return m.part(name, n).part("s", 2).part("t", 2);
}

aggr_msg flt(uint8_t op, uint32_t id, const char *name)
{
	aggr_msg m(RTS_TYPE_AGGR_FLT, op, AGGR_FLT_LEN);
	m.u32(AGGR_FLT_ID, id).u32(AGGR_FLT_NAMELEN, (uint32_t)strlen(name) + 1);
	return m.part(name, (uint32_t)strlen(name) + 1);
}

aggr_msg flft(uint8_t op, uint32_t count)
{
	aggr_msg m(RTS_TYPE_AGGR_FLFT, op, AGGR_FLFT_LEN);
	m.u32(AGGR_FLFT_COUNT, count);
	uint8_t e[16 * AGGR_FLFT_MAX] = {};
	return count ? m.part(e, 16 * count) : m;
}

aggr_msg card(uint8_t op, uint32_t id, const char *name)
{
	aggr_msg m(RTS_TYPE_AGGR_CFG, op, AGGR_CFG_LEN);
	m.u32(AGGR_CFG_ID, id).u32(AGGR_CFG_NAMELEN, (uint32_t)strlen(name) + 1);
	return m.part(name, (uint32_t)strlen(name) + 1);
}

void drain(struct socket *so)
{
	uint8_t b[64];
	while (kt_rts_recv(so, b, sizeof(b)) >= 0) {
	}
}

void close_socket(struct socket *so)
{
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
}

// A daemon reading the chain with the aggregation topic, past what it
// already holds.
struct socket *aggr_stream()
{
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || kt_rts_setflags(so, 1ull << RTS_TOPIC_AGGR) != 0)
		panic("aggr stream socket");
	uint8_t b[2048];
	while (kt_rts_read(so, b, sizeof(b)) > 0) {
	}
	return so;
}

int send(struct socket *so, aggr_msg m, uint32_t total = 0)
{
	int e = kt_rts_send(so, m.mbuf(total));
	drain(so);
	return e;
}

} // namespace

// Deleted objects reach a reading daemon as their delete form: the kind's
// fixed header with the id, and the name with its NUL after it, unpadded.
KTEST(AggrIfstate, DeletesCarryTheIdAndTheName)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, hist(RTM_ADD, 1, "ab")), 0);
	KT_ASSERT_EQ(send(so, flft(RTM_ADD, 2)), 0);
	KT_ASSERT_EQ(send(so, flt(RTM_ADD, 0, "flt-x")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "inst-a")), 0);
	KT_ASSERT_EQ(send(so, card(RTM_ADD, 7, "sp-0/0/0")), 0);
	uint32_t fid = 0, iid = 0;
	for (struct aggr_inst_t *i = aggr_inst_next(0); i != nullptr; i = aggr_inst_next(i->b.id))
		if (strcmp(i->b.name, "inst-a") == 0)
			iid = i->b.id;
	uint32_t out = 0, none = 0;
	for (void *f = itable32_getnext(aggr_flt_table, nullptr, &out, ITABLE_MASK_ALL); f != nullptr;
	     f = itable32_getnext(aggr_flt_table, &out, &out, ITABLE_MASK_ALL))
		if (strcmp(static_cast<aggr_flt_t *>(f)->b.name, "flt-x") == 0)
			fid = out;
	KT_ASSERT_NE(iid, 0u);
	KT_ASSERT_NE(fid, 0u);
	(void)none;
	struct rts_ifstate *filter_rec = aggr_flt_find(fid)->ifs;
	struct socket *st = aggr_stream();
	struct step {
		aggr_msg m;
		uint8_t type;
		uint32_t len, id, namelen_at, namelen;
		const char *name;
	};
	const step steps[] = {
		{ hist(RTM_DELETE, 1, "zz"), RTS_TYPE_AGGR_HIST, 47, 1, AGGR_HIST_NAMELEN, 3, "ab" },
		{ flft(RTM_DELETE, 0), RTS_TYPE_AGGR_FLFT, 36, 0, 0, 0, "" },
		{ flt(RTM_DELETE, fid, "-"), RTS_TYPE_AGGR_FLT, AGGR_FLT_LEN + 6, fid, AGGR_FLT_NAMELEN, 6, "flt-x" },
		{ inst(RTM_DELETE, iid, "-"), RTS_TYPE_AGGR_INST, AGGR_INST_LEN + 7, iid, AGGR_INST_NAMELEN, 7, "inst-a" },
		{ card(RTM_DELETE, 7, "-"), RTS_TYPE_AGGR_CFG, AGGR_CFG_LEN + 9, 7, AGGR_CFG_NAMELEN, 9, "sp-0/0/0" },
	};
	uint8_t b[2048];
	bool info_checked = false;
	for (const step &s : steps) {
		KT_ASSERT_EQ(send(so, s.m), 0);
		if (s.type == RTS_TYPE_AGGR_FLT) {
			// Until the reader takes the delete, the record tells the
			// deleted filter's id and name from its identity.
			uint8_t info[64] = {};
			KT_EXPECT_EQ(rts_ifstate_info(filter_rec, info), 16 + 6);
			KT_EXPECT_EQ(le32dec(info), fid);
			KT_EXPECT_EQ(strcmp(reinterpret_cast<char *>(info + 16), "flt-x"), 0);
			info_checked = true;
		}
		int n = kt_rts_read(st, b, sizeof(b));
		KT_ASSERT_EQ(n, (int)s.len);
		KT_EXPECT_EQ(b[RTS_HDR_TYPE], s.type);
		KT_EXPECT_EQ(b[RTS_HDR_OP], RTM_DELETE);
		KT_EXPECT_EQ(b[RTS_HDR_VERSION], AGGR_VERSION);
		KT_EXPECT_EQ(le32dec(b + RTS_HDR_LEN), s.len);
		if (s.namelen_at == 0)
			continue;
		KT_EXPECT_EQ(le32dec(b + 32), s.id);
		uint32_t nl = s.type == RTS_TYPE_AGGR_HIST ? b[s.namelen_at] : le32dec(b + s.namelen_at);
		KT_EXPECT_EQ(nl, s.namelen);
		KT_EXPECT_EQ(memcmp(b + s.len - s.namelen, s.name, s.namelen), 0);
		KT_EXPECT_TRUE(kt_rts_read(st, b, sizeof(b)) <= 0);
	}
	KT_EXPECT_TRUE(info_checked);
	close_socket(st);
	close_socket(so);
}

// Lengths the message does not hold, counts above the records' room and
// short headers are refused, and nothing is kept.
KTEST(AggrMsg, MalformedRequestsAreRefused)
{
	struct socket *so = kt_rts_socket();
	aggr_msg longname = card(RTM_ADD, 3, "c");
	longname.u32(AGGR_CFG_NAMELEN, 0xfffffff0u);
	aggr_msg bytes = inst(RTM_ADD, 0, "i");
	bytes.u32(AGGR_INST_NBYTES, 3);
	aggr_msg fspec = inst(RTM_ADD, 0, "i");
	fspec.u32(AGGR_INST_FSPECLEN, 4000);
	aggr_msg buckets = hist(RTM_ADD, 0, "h");
	buckets.u8(AGGR_HIST_BKTLEN, 248);
	aggr_msg oldhdr = card(RTM_ADD, 3, "c");
	oldhdr.u8(RTS_HDR_VERSION, 98);
	le16enc(oldhdr.b + 20, 20);
	aggr_msg stats(RTS_TYPE_AGGR_STATS, RTM_GET, AGGR_STATS_LEN, AGGR_STATS_VERSION);
	stats.u32(AGGR_STATS_DEVLEN, 100);
	struct {
		const char *what;
		aggr_msg m;
		uint32_t total;
		int error;
	} cases[] = {
		{ "name past the end", longname, 0, EMSGSIZE },
		{ "three bytes", bytes, 0, EINVAL },
		{ "flow-spec past the end", fspec, 0, EMSGSIZE },
		{ "buckets past the end", buckets, 0, EMSGSIZE },
		{ "fast filter of 33", flft(RTM_ADD, 0).u32(AGGR_FLFT_COUNT, 33), 0, EINVAL },
		{ "fast filter entries past the end", flft(RTM_ADD, 0).u32(AGGR_FLFT_COUNT, 2), 0, EMSGSIZE },
		{ "total below the header", card(RTM_ADD, 3, "c"), 30, EMSGSIZE },
		{ "old header below 24", oldhdr, 0, EINVAL },
		{ "device name past the end", stats, 0, EMSGSIZE },
		{ "instance op 6", inst(6, 0, "i"), 0, EOPNOTSUPP },
		{ "histogram id 2", hist(RTM_GET, 2, "h"), 0, EINVAL },
	};
	for (auto &c : cases) {
		int e = send(so, c.m, c.total);
		if (e != c.error)
			printf("%s: %d\n", c.what, e);
		KT_EXPECT_EQ(e, c.error);
	}
	KT_EXPECT_TRUE(aggr_cfg_find(3) == nullptr);
	KT_EXPECT_EQ(aggr_hist_table[0].present, 0u);
	KT_EXPECT_EQ(aggr_flft_params.present, 0u);
	close_socket(so);
}

namespace {

struct query_seen {
	int calls;
	struct ifd_t *ifd;
	struct socket *so;
	uint32_t inst_id;
	uint8_t op;
} seen;

int fake_query(struct ifd_t *ifd, struct socket *so, const uint8_t *req, uint32_t, const struct aggr_inst_t *i)
{
	seen.calls++;
	seen.ifd = ifd;
	seen.so = so;
	seen.inst_id = i->b.id;
	seen.op = req[RTS_HDR_OP];
	return 0;
}

aggr_msg stats(uint8_t op, uint32_t flags, uint32_t id, const char *name)
{
	aggr_msg m(RTS_TYPE_AGGR_STATS, op, AGGR_STATS_LEN, AGGR_STATS_VERSION);
	m.u32(AGGR_STATS_FLAGS, flags).u32(AGGR_STATS_INST_ID, id);
	if (name != nullptr)
		m.u32(AGGR_STATS_NAMELEN, (uint32_t)strlen(name) + 1).part(name, (uint32_t)strlen(name) + 1);
	return m;
}

} // namespace

// The query goes to the card only with the instance bit, for the instance
// named (or the id's, or the next one's); the card's answer reaches the
// asking socket as one record with the request's op and sequence, names
// from the card's block bounded, and is dropped when it does not fit.
KTEST(AggrStats, QueriesAndTheirAnswers)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "q-one")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "q-two")), 0);
	uint32_t one = 0, two = 0;
	for (struct aggr_inst_t *i = aggr_inst_next(0); i != nullptr; i = aggr_inst_next(i->b.id)) {
		if (strcmp(i->b.name, "q-one") == 0)
			one = i->b.id;
		if (strcmp(i->b.name, "q-two") == 0)
			two = i->b.id;
	}
	KT_ASSERT_TRUE(one != 0 && two > one);
	auto *saved = aggr_inst_stats_query_proc;
	aggr_inst_stats_query_proc = fake_query;
	seen = {};
	KT_EXPECT_EQ(send(so, stats(RTM_GET, 0, one, nullptr)), 0);
	KT_EXPECT_EQ(seen.calls, 0);
	KT_EXPECT_EQ(send(so, stats(RTM_GET, 1, 0, "q-two")), 0);
	KT_EXPECT_EQ(seen.inst_id, two);
	KT_EXPECT_TRUE(seen.so == so && seen.ifd == nullptr);
	KT_EXPECT_EQ(send(so, stats(RTM_GETNEXT, 1, one, nullptr)), 0);
	KT_EXPECT_EQ(seen.inst_id, two);
	KT_EXPECT_EQ(send(so, stats(RTM_GET, 1, 0, "none")), EINVAL);
	KT_EXPECT_EQ(send(so, stats(RTM_GETNEXT, 1, two, nullptr)), EINVAL);
	KT_EXPECT_EQ(send(so, stats(RTM_ADD, 1, one, nullptr)), EOPNOTSUPP);
	KT_EXPECT_EQ(seen.calls, 2);
	aggr_inst_stats_query_proc = saved;

	// The answer: names cut at their fields' ends even when the card
	// sent them unterminated.
	uint8_t block[AGGR_STATS_BLOCK];
	memset(block, 'x', sizeof(block));
	le64enc(block, 1234);
	auto *req = static_cast<uint8_t *>(malloc(AGGR_STATS_LEN, M_AGGREGATOR, M_WAITOK | M_ZERO));
	req[RTS_HDR_OP] = RTM_GET;
	le32enc(req + RTS_HDR_SEQ, 99);
	aggr_inst_stats_reply(req, so, block);
	uint8_t b[2048];
	int n = kt_rts_recv(so, b, sizeof(b));
	const uint32_t want = AGGR_STATS_LEN + 260 + 64 + AGGR_STATS_BLOCK;
	KT_ASSERT_EQ(n, (int)want);
	KT_EXPECT_EQ(b[RTS_HDR_TYPE], RTS_TYPE_AGGR_STATS);
	KT_EXPECT_EQ(b[RTS_HDR_VERSION], AGGR_STATS_VERSION);
	KT_EXPECT_EQ(b[RTS_HDR_OP], RTM_GET);
	KT_EXPECT_EQ(le32dec(b + RTS_HDR_SEQ), 99u);
	KT_EXPECT_EQ(le32dec(b + AGGR_STATS_NAMELEN), 257u);
	KT_EXPECT_EQ(le32dec(b + AGGR_STATS_DEVLEN), 61u);
	KT_EXPECT_EQ(b[AGGR_STATS_LEN + 256], 0);
	KT_EXPECT_EQ(le64dec(b + AGGR_STATS_LEN + 260 + 64), 1234u);
	KT_EXPECT_EQ(kt_rts_recv(so, b, sizeof(b)), -1);
	// A receive buffer without room drops it.
	struct socket *small = kt_rts_socket();
	soreserve(small, 512, 512);
	req = static_cast<uint8_t *>(malloc(AGGR_STATS_LEN, M_AGGREGATOR, M_WAITOK | M_ZERO));
	aggr_inst_stats_reply(req, small, block);
	KT_EXPECT_EQ(kt_rts_recv(small, b, sizeof(b)), -1);
	close_socket(small);
	KT_ASSERT_EQ(send(so, inst(RTM_DELETE, one, "-")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_DELETE, two, "-")), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_AGGREGATOR), 0u);
	close_socket(so);
}

// The collector's records and the instances wait on each other: an instance
// reaches a reader after the parameter set and the file format of the
// collector's last slot, and the collector's commit marker after the first
// instance the reader still has to take.
namespace {

struct socket *aggr_cp_stream()
{
	struct socket *so = aggr_stream();
	if (kt_rts_setflags(so, 1ull << RTS_TOPIC_AGGR | 1ull << RTS_TOPIC_CP_CFG) != 0)
		panic("aggr+collector stream socket");
	uint8_t b[4096];
	while (kt_rts_read(so, b, sizeof(b)) > 0) {
	}
	return so;
}

// The types the reader now holds, in order.
int read_types(struct socket *so, uint8_t *types, int max)
{
	static uint8_t b[4096];
	int n = 0;
	while (n < max && kt_rts_read(so, b, sizeof(b)) > 0)
		types[n++] = b[RTS_HDR_TYPE];
	return n;
}

uint32_t inst_id(const char *name)
{
	for (struct aggr_inst_t *i = aggr_inst_next(0); i != nullptr; i = aggr_inst_next(i->b.id))
		if (strcmp(i->b.name, name) == 0)
			return i->b.id;
	return 0;
}

} // namespace

KTEST(AggrIfstate, InstancesFollowTheCollectorSlotsTheyUse)
{
	struct socket *so = cptest::writer();
	struct case_ {
		const char *name;
		bool fspec;
		uint32_t slot;
		bool parent_first;   // the slot's record reaches the reader before the instance
	};
	const case_ cases[] = {
		{ "parameter set, slot 2", false, 2, true },
		{ "file format, slot 2", true, 2, true },
		{ "parameter set, slot 1", false, 1, false },
		{ "file format, slot 0", true, 0, false },
	};
	for (const case_ &c : cases) {
		struct socket *st = aggr_cp_stream();
		auto slot_msg = [&](uint8_t op) {
			return c.fspec ? cptest::fspec(op, c.slot, CP_FSPEC_ENTRY_LEN) : cptest::params(op, c.slot);
		};
		KT_ASSERT_EQ(cptest::send(so, slot_msg(RTM_ADD)), 0);
		KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "inst-dep")), 0);
		// the slot's change puts its record behind the instance's
		KT_ASSERT_EQ(cptest::send(so, slot_msg(RTM_CHANGE)), 0);
		uint8_t t[8] = {};
		const uint8_t slot_type = c.fspec ? RTS_TYPE_CP_FSPEC : RTS_TYPE_CP_PARAMS;
		const int n = read_types(st, t, 8);
		if (n != 2 || t[0] != (c.parent_first ? slot_type : RTS_TYPE_AGGR_INST) ||
		    t[1] != (c.parent_first ? RTS_TYPE_AGGR_INST : slot_type))
			ktest_fail(__FILE__, __LINE__, "%s: %d records, types %u then %u", c.name, n, t[0], t[1]);
		uint32_t id = inst_id("inst-dep");
		KT_ASSERT_NE(id, 0u);
		KT_ASSERT_EQ(send(so, inst(RTM_DELETE, id, "-")), 0);
		KT_ASSERT_EQ(cptest::send(so, slot_msg(RTM_DELETE)), 0);
		close_socket(st);
	}
	cptest::clear_all(so);
	close_socket(so);
}

KTEST(AggrIfstate, CommitMarkerFollowsThePendingInstances)
{
	struct socket *so = cptest::writer();
	struct socket *st = aggr_cp_stream();
	KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "inst-a")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_ADD, 0, "inst-b")), 0);
	KT_ASSERT_EQ(cptest::send(so, cptest::params(RTM_ADD, CP_MARKER_SLOT, 1)), 0);
	uint32_t a = inst_id("inst-a"), b = inst_id("inst-b");
	KT_ASSERT_NE(a, 0u);
	KT_ASSERT_NE(b, 0u);
	// Both instances' changes go behind the marker; asked again after each
	// instance it sent, the marker still waits while one is pending, so the
	// reader gets them in the table's order, then the marker.
	KT_ASSERT_EQ(send(so, inst(RTM_CHANGE, b, "inst-b")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_CHANGE, a, "inst-a")), 0);
	static uint8_t m[4096];
	uint32_t seen[3] = {};
	int n = 0;
	while (n < 3 && kt_rts_read(st, m, sizeof(m)) > 0) {
		seen[n] = m[RTS_HDR_TYPE] == RTS_TYPE_AGGR_INST ? le32dec(m + AGGR_INST_ID) : 0;
		if (m[RTS_HDR_TYPE] == RTS_TYPE_CP_PARAMS)
			KT_EXPECT_NE(le32dec(m + offsetof(cp_params_msg, marker)), 0u);
		n++;
	}
	KT_ASSERT_EQ(n, 3);
	KT_EXPECT_EQ(seen[0], a < b ? a : b);   // the table's order, not the chain's
	KT_EXPECT_EQ(seen[1], a < b ? b : a);
	KT_EXPECT_EQ(seen[2], 0u);               // the marker
	KT_EXPECT_TRUE(kt_rts_read(st, m, sizeof(m)) <= 0);
	// With no instance left the marker goes at once.
	KT_ASSERT_EQ(send(so, inst(RTM_DELETE, a, "-")), 0);
	KT_ASSERT_EQ(send(so, inst(RTM_DELETE, b, "-")), 0);
	uint8_t t[4] = {};
	KT_EXPECT_EQ(read_types(st, t, 4), 2);
	KT_ASSERT_EQ(cptest::send(so, cptest::params(RTM_DELETE, CP_MARKER_SLOT, 1)), 0);
	KT_ASSERT_EQ(cptest::send(so, cptest::params(RTM_ADD, CP_MARKER_SLOT, 1)), 0);
	KT_EXPECT_EQ(read_types(st, t, 4), 1);
	KT_EXPECT_EQ(t[0], RTS_TYPE_CP_PARAMS);
	close_socket(st);
	cptest::clear_all(so);
	close_socket(so);
}
