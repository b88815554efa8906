// The down-map message of daemons: requests refused before any engine is
// asked, and the answer built on the requesting socket, one 84-byte entry
// a path, the engine's trailing bytes after them.
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// A request: header, then a probe of `varlen` bytes (none past `len`).
struct mbuf *dwnmap_msg(uint32_t len, uint32_t varlen, uint8_t op, uint32_t src)
{
	uint8_t b[256] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_DWNMAP, RTS_DWNMAP_VERSION, op, len, RTS_DWNMAP_HDRLEN, 1);
	le16enc(b + RTS_DWNMAP_VARLEN, (uint16_t)varlen);
	le32enc(b + RTS_DWNMAP_ADDR, 16);
	if (len >= RTS_DWNMAP_SRC_IFL + 4)
		le32enc(b + RTS_DWNMAP_SRC_IFL, src);
	return kt_rts_mbuf(b, len);
}

struct host_reply {
	uint8_t b[4096];
	uint32_t len;
};

// A reply in host order: paths of one id each, then `trailing` bytes.
void make_reply(host_reply &r, const uint32_t *ids, uint16_t count, uint16_t trailing)
{
	bzero(r.b, sizeof(r.b));
	struct pfe_dwn_map_reply h = {};
	h.req_id = 9;
	h.count = count;
	h.h6 = trailing;
	h.words = 1;
	memcpy(r.b, &h, sizeof(h));
	for (uint32_t i = 0; i < count; i++)
		memcpy(r.b + sizeof(h) + 4 * i, ids != nullptr ? &ids[i] : &i, 4);
	for (uint16_t t = 0; t < trailing; t++)
		r.b[sizeof(h) + 4 * count + t] = (uint8_t)('a' + t);
	r.len = (uint32_t)sizeof(h) + 4u * count + trailing;
}

void answer(struct socket *so, uint32_t value, int status, const host_reply *r, int cut = 0)
{
	mtx_lock(&Giant);
	rts_pfe_dwn_map_send_rsp(value, sotortcb(so), status, r != nullptr ? r->b : nullptr,
	    r != nullptr ? r->len - (uint32_t)cut : 0);
	mtx_unlock(&Giant);
}

} // namespace

KTEST(RtsDwnMap, RequestsRefusedBeforeAnyEngine)
{
	struct socket *so = kt_rts_socket();
	struct {
		uint32_t len, varlen;
		uint8_t op;
		uint32_t src;
		int error;
	} cases[] = {
		{ 32, 8, 4, 0, EMSGSIZE },              // shorter than the header
		{ 120, 0, 4, 0, EINVAL },               // no probe
		{ 120, 81, 4, 0, EMSGSIZE },            // a probe longer than the message
		{ 120, 80, 5, 0, EOPNOTSUPP },          // only gets
		{ 120, 80, 4, 0x7ffffff0, EINVAL },     // no such source unit
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_rts_send(so, dwnmap_msg(c.len, c.varlen, c.op, c.src)), c.error);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
}

KTEST(RtsDwnMap, AnswerHasAnEntryAPathAndTheTrailingBytes)
{
	struct socket *so = kt_rts_socket();
	uint8_t got[8192];
	host_reply r;
	const uint32_t ids[2] = { 0x7ffff001, 0x7ffff002 };   // no such next hops
	make_reply(r, ids, 2, 3);
	answer(so, 0xabcd, 0, &r);
	int n = kt_rts_recv(so, got, sizeof(got));
	uint32_t want = RTS_DWNMAP_ENTRIES + 2 * sizeof(struct rts_dwnmap_entry) + 3;
	KT_ASSERT_EQ(n, (int)want);
	KT_EXPECT_EQ(got[RTS_HDR_TYPE], RTS_TYPE_DWNMAP);
	KT_EXPECT_EQ(got[RTS_HDR_VERSION], RTS_DWNMAP_VERSION);
	KT_EXPECT_EQ(got[RTS_HDR_OP], RTS_DWNMAP_OP_GET);
	KT_EXPECT_EQ(le32dec(got + RTS_HDR_LEN), want);
	KT_EXPECT_EQ(le32dec(got + RTS_HDR_SEQ), 0u);
	KT_EXPECT_EQ(le16dec(got + RTS_SM_HDRLEN_OFF), RTS_DWNMAP_HDRLEN);
	KT_EXPECT_EQ(got[RTS_DWNMAP_STATUS], 0);
	KT_EXPECT_EQ(le32dec(got + RTS_DWNMAP_VALUE), 0xabcdu);
	KT_EXPECT_EQ(le16dec(got + RTS_DWNMAP_VARLEN), want - RTS_DWNMAP_HDRLEN);
	KT_EXPECT_EQ(le16dec(got + RTS_DWNMAP_COUNT), 2);
	KT_EXPECT_EQ(le16dec(got + RTS_DWNMAP_TRAILING), 3);
	for (int i = 0; i < 2; i++) {
		struct rts_dwnmap_entry e;
		memcpy(&e, got + RTS_DWNMAP_ENTRIES + sizeof(e) * i, sizeof(e));
		KT_EXPECT_EQ(e.nh_id, ids[i]);
		KT_EXPECT_EQ(e.valid, 0);        // unknown next hop: skipped
		KT_EXPECT_EQ(e.key, 0xffff);
		KT_EXPECT_EQ(e.nlabels, 0);
	}
	KT_EXPECT_EQ(memcmp(got + want - 3, "abc", 3), 0);

	// Without an answer: the bare header with the status.
	answer(so, 7, ETIMEDOUT, nullptr);
	KT_ASSERT_EQ(kt_rts_recv(so, got, sizeof(got)), (int)RTS_DWNMAP_HDRLEN);
	KT_EXPECT_EQ(got[RTS_DWNMAP_STATUS], ETIMEDOUT);
	KT_EXPECT_EQ(le32dec(got + RTS_DWNMAP_VALUE), 7u);
	KT_EXPECT_EQ(le16dec(got + RTS_DWNMAP_VARLEN), 0);

	// A reply whose trailing bytes are not all there answers nothing.
	answer(so, 8, 0, &r, 1);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	// More paths than the 16-bit body length can carry: refused whole,
	// not cut.
	make_reply(r, nullptr, 800, 0);
	answer(so, 9, 0, &r);
	KT_ASSERT_EQ(kt_rts_recv(so, got, sizeof(got)), (int)RTS_DWNMAP_HDRLEN);
	KT_EXPECT_EQ(got[RTS_DWNMAP_STATUS], EMSGSIZE);
	mtx_lock(&Giant);
	soclose(so);
	mtx_unlock(&Giant);
}
