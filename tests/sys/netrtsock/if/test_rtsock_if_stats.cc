// Statistics requests on a routing socket with the kernel's handlers: unit
// replies in one buffer up to 2048 bytes and across a chain above, the
// family's variable block carried whole, the relay record a unit request
// publishes while the forwarding engines are asked, and the asynchronous
// reply queued to the asking socket.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace iftest;

namespace {

// The statistics TLVs the forwarding-engine layer hands out.
uint8_t tlv_buf[4096];
// Each test sets this before it sends. Both hooks report it as the length of tlv_buf, so it must
// stay within 4096.
uint32_t tlv_len;
// Ignores which device is asked about, as give_l_tlv ignores the unit: both hand out the same
// static buffer and the length currently in tlv_len.
uint8_t *give_tlv(struct ifd_t *, uint32_t *len)
{
	*len = tlv_len;
	return tlv_buf;
}
uint8_t *give_l_tlv(struct ifl_t *, uint32_t *len)
{
	*len = tlv_len;
	return tlv_buf;
}
// Does nothing with the pointer it is handed: tlv_buf is static storage shared by both hooks and
// must not be freed.
void keep_tlv(uint8_t *) {}

// Puts the hooks above in place for one scope. The tests declare it after the fixture, so the
// previous hooks are back before the fixture is torn down.
struct tlv_hooks {
	// This initializer runs before the constructor body, so it captures the hooks as they were
	// before the registration there.
	struct if_stats_ops saved = if_stats_hooks;
	tlv_hooks()
	{
		struct if_stats_ops o = { give_tlv, give_l_tlv, keep_tlv, keep_tlv, nullptr };
		if_stats_ops_register(&o);
	}
	~tlv_hooks() { if_stats_ops_register(&saved); }
};

// The tests fill this with positional braces, so the order of the fields is part of its use: dev,
// unit, kind, cflags, relay_id, seq, w0, w1.
struct unit_req {
	const char *dev;
	uint32_t unit;
	uint8_t kind;
	uint16_t cflags, relay_id;
	uint32_t seq, w0, w1;
};

// Builds a complete unit request: the header fields, then the device name. The buffer starts
// zeroed, which supplies the name's NUL and its padding. The 64 bytes after the header hold a name
// of up to 63 characters.
struct mbuf *unit_msg(const unit_req &r)
{
	uint8_t b[RTS_IFLSM_HDRLEN + 64] = {};
	uint32_t n = (uint32_t)strlen(r.dev);
	// Room for the name and at least one NUL, rounded up to 4. The 8 characters of "sm-0/0/0" give
	// (8 + 4) & ~3 = 12, while the name length field below holds 9, counting the NUL but not the
	// padding.
	uint32_t len = RTS_IFLSM_HDRLEN + ((n + 4) & ~3u);
	kt_rts_plain_hdr(b, RTS_TYPE_IFLS, RTS_IFLSM_VERSION, RTM_GET, len, RTS_IFLSM_HDRLEN, r.seq);
	le32enc(b + RTS_IFLSM_UNIT, r.unit);
	b[RTS_IFLSM_KIND] = r.kind;
	b[RTS_IFLSM_NAMELEN] = (uint8_t)(n + 1);
	le16enc(b + RTS_IFLSM_RELAY_ID, r.relay_id);
	le16enc(b + RTS_IFLSM_RELAY_FLAGS, r.cflags);
	le32enc(b + RTS_IFLSM_WORDS, r.w0);
	le32enc(b + RTS_IFLSM_WORDS + 4, r.w1);
	memcpy(b + RTS_IFLSM_HDRLEN, r.dev, n);
	return kt_rts_mbuf(b, len);
}

// Attaches a new device, then its unit 0, since the unit needs the device to attach to. A failure
// of either gives nullptr, which callers must check before they use the unit.
struct ifl_t *device_unit(const char *name)
{
	struct ifd_t *d = new_ifd(name);
	if (ifd_attach(d) != 0)
		return nullptr;
	struct ifl_t *l = new_ifl(0);
	return ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) == 0 ? l : nullptr;
}

uint8_t reply[4096];

} // namespace

KTEST(IfStatsMsg, UnitRepliesAbove2048BytesGoAcrossAChain)
{
	ifreqtest::ctx_fixture f;
	tlv_hooks h;
	struct ifl_t *u = device_unit("sm-0/0/0");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	for (uint32_t i = 0; i < sizeof(tlv_buf); i++)
		tlv_buf[i] = (uint8_t)(i * 7 + 1);
	// 72 header bytes, 12 of name, the device's 124-byte counters, then the
	// TLVs padded to 4.
	const uint32_t at = RTS_IFLSM_HDRLEN + 12 + RTS_IFLSM_COUNTERS;
	// Without TLVs a reply is 72 + 12 + 124 = 208 bytes. 1840 more make 2048, the last size kept
	// in one buffer; 1841 make 2049, padded to 2052, the first that needs a chain.
	struct {
		uint32_t tlv, size;
		bool one_buffer;
	} cases[] = { { 0, 208, true }, { 1840, 2048, true }, { 1841, 2052, false }, { 1844, 2052, false },
		{ 3000, 3208, false } };
	for (const auto &c : cases) {
		tlv_len = c.tlv;
		KT_ASSERT_EQ(kt_rts_send(so, unit_msg({ "sm-0/0/0", 0, IFSTAT_ALL, 0, 0, 0x51, 0, 0 })), 0);
		// The queued mbuf has to be examined before kt_rts_recv takes the record, because the flat
		// copy in reply no longer shows how it was split.
		struct mbuf *m = so->so_rcv.sb_mb;
		KT_ASSERT_NE(m, nullptr);
		KT_EXPECT_EQ(m->m_next == nullptr, c.one_buffer);
		KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), (int)c.size);
		KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_IFLS);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), c.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x51u);
		KT_EXPECT_EQ(le32dec(reply + RTS_IFLSM_IFL_INDEX), u->ifl_index);
		KT_EXPECT_EQ(reply[RTS_IFLSM_CNTLEN], RTS_IFLSM_COUNTERS);
		// The header gives the TLV length before padding: with 1841 it says 1841, though the
		// message is 2052 bytes long.
		KT_EXPECT_EQ(le16dec(reply + RTS_IFLSM_VARLEN), c.tlv);
		KT_EXPECT_EQ(memcmp(reply + RTS_IFLSM_HDRLEN, "sm-0/0/0\0\0\0\0", 12), 0);
		KT_EXPECT_EQ(memcmp(reply + at, tlv_buf, c.tlv), 0);
		// Padding must be zero and not leftover memory. For 1841 TLV bytes this checks offsets
		// 2049 to 2051; for lengths that are multiples of 4 the loop does not run.
		for (uint32_t i = at + c.tlv; i < c.size; i++)
			KT_EXPECT_EQ(reply[i], 0);

		// Both writers give these bytes.
		struct ifallstats st;
		struct ifl_t *out;
		// One snapshot feeds the length function and both writers, so a difference between their
		// outputs cannot come from different statistics. It is released at the end of each round.
		KT_ASSERT_EQ(ifl_getstats(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, IFSTAT_ALL, &st, &out), 0);
		KT_ASSERT_EQ(rts_iflsmlen(u, &st), c.size);
		static uint8_t flat[4096];
		// The flat writer also runs for the sizes above 2048, so its output is compared with
		// replies that arrived as a chain. The chain writer likewise runs for the small sizes.
		KT_EXPECT_EQ(rts_iflsmput(RTM_GET, 0x51, IFSTAT_ALL, u, 0, &st, flat), (int)c.size);
		KT_EXPECT_EQ(memcmp(flat, reply, c.size), 0);
		struct mbuf *chain = nullptr;
		KT_ASSERT_EQ(rts_iflsmput_chain(RTM_GET, 0x51, IFSTAT_ALL, u, 0, &st, c.size, &chain), 0);
		KT_EXPECT_EQ(m_length(chain, nullptr), (int)c.size);
		m_copydata(chain, 0, (int)c.size, flat);
		KT_EXPECT_EQ(memcmp(flat, reply, c.size), 0);
		m_freem(chain);
		ifl_release_ifallstats(&st);
	}
	soclose(so);
}

namespace {

uint8_t fam_var[2000];
bool fam_no_block;   // the slot gives a length but no block
// Stands in the family's statistics slot. Counter bytes count up from 1, so the first byte of the
// block is 1 and the last equals the block's size, which the test uses to check both ends of the
// copied block.
int fam_stats(struct iff_t *, void *buf, uint32_t op)
{
	if (op != RTM_GET && op != RTM_GETNEXT)
		return EINVAL;
	auto *fs = static_cast<struct iff_allstats *>(buf);
	for (uint32_t i = 0; i < IFF_COUNTERS_BYTES; i++)
		fs->counters[i] = (uint8_t)(i + 1);
	// The length below stays 2000 even when the block is null; that mismatch is the case the flag
	// exists to produce.
	fs->var = fam_no_block ? nullptr : fam_var;
	fs->var_len = sizeof(fam_var);
	return 0;
}

// A family request is just a header: the unit is chosen by index, so no name follows. The sequence
// number is fixed at 9.
struct mbuf *family_msg(uint8_t op, uint32_t ifl_index, uint8_t kind, uint8_t af)
{
	uint8_t b[RTS_IFFSM_HDRLEN] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_IFFS, RTS_IFFSM_VERSION, op, sizeof(b), RTS_IFFSM_HDRLEN, 9);
	le32enc(b + RTS_IFFSM_IFL_INDEX, ifl_index);
	b[RTS_IFFSM_KIND] = kind;
	b[RTS_IFFSM_AF] = af;
	return kt_rts_mbuf(b, sizeof(b));
}

} // namespace

KTEST(IfStatsMsg, FamilyReplyCarriesTheWholeVariableBlock)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = device_unit("sm-0/0/1");
	KT_ASSERT_NE(u, nullptr);
	// Static because the family holds a pointer to it, and the fixture declared earlier is
	// destroyed after the test's other locals.
	static struct iff_procs_t procs = {};
	procs.slot[IFFP_STATS] = fam_stats;
	struct iff_t *iff = new_iff(50);
	iff->iff_procs = &procs;
	KT_ASSERT_EQ(iff_attach(u, iff), 0);
	for (uint32_t i = 0; i < sizeof(fam_var); i++)
		fam_var[i] = (uint8_t)(i ^ 0x5a);
	struct socket *so = kt_rts_socket();

	KT_ASSERT_EQ(kt_rts_send(so, family_msg(RTM_GET, u->ifl_index, IFSTAT_PFE, 50)), 0);
	// Header and counters take 116 bytes and the variable block 2000. The total is above 2048, so
	// the block must survive whole past the one-buffer size too.
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 2116);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), 2116u);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFFSM_IFL_INDEX), u->ifl_index);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFFSM_DEV_INDEX), u->ifl_dev->ifd_index);
	KT_EXPECT_EQ(reply[RTS_IFFSM_CNTLEN], RTS_IFFSM_COUNTERS);
	KT_EXPECT_EQ(reply[RTS_IFFSM_AF], 50);
	KT_EXPECT_EQ(reply[RTS_IFFSM_KIND], IFSTAT_PFE);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFFSM_VARLEN), 2000);
	KT_EXPECT_EQ(reply[RTS_IFFSM_HDRLEN], 1);
	KT_EXPECT_EQ(reply[RTS_IFFSM_HDRLEN + RTS_IFFSM_COUNTERS - 1], RTS_IFFSM_COUNTERS);
	KT_EXPECT_EQ(memcmp(reply + RTS_IFFSM_HDRLEN + RTS_IFFSM_COUNTERS, fam_var, sizeof(fam_var)), 0);

	// A length without a block carries no block.
	fam_no_block = true;
	KT_ASSERT_EQ(kt_rts_send(so, family_msg(RTM_GET, u->ifl_index, IFSTAT_PFE, 50)), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 116);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFFSM_VARLEN), 0);
	// The flag lives at file scope and would otherwise carry over into later family requests.
	fam_no_block = false;

	// Families are read only, and only their forwarding-engine counters.
	KT_EXPECT_EQ(kt_rts_send(so, family_msg(RTM_CLEAR, u->ifl_index, IFSTAT_PFE, 50)), EOPNOTSUPP);
	KT_EXPECT_EQ(kt_rts_send(so, family_msg(RTM_GET, u->ifl_index, IFSTAT_TYPE1, 50)), EOPNOTSUPP);
	// A refusal shows only in the result of the send; nothing is queued to the socket.
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

namespace {

// A copy of the record, not a pointer to it, because the socket's pointer is null again once the
// request is over.
struct ifl_pfestat_info seen_relay;
int seen_calls;

// A device type whose forwarding engines answer later.
int pending_statsop(struct ifd_t *, int, struct ifl_t *, uint8_t, struct ifallstats *)
{
	seen_calls++;
	routecb_t *cb = current_rtcb;
	if (cb != nullptr && cb->rtcb_pfestati != nullptr)
		memcpy(&seen_relay, cb->rtcb_pfestati, sizeof(seen_relay));
	// Tells the handler that the answer comes later. The send then succeeds and leaves no record
	// on the socket, as the accepted cases below expect.
	return EAGAIN;
}

} // namespace

KTEST(IfStatsMsg, UnitRequestsPublishTheirRelayRecord)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = device_unit("sm-0/0/2");
	KT_ASSERT_NE(u, nullptr);
	u->ifl_dev->ifd_statsop = pending_statsop;
	struct socket *so = kt_rts_socket();
	// Flag 0x2 needs a nonzero relay_id: 0x3 with 5 passes, while 0x2 or 0x3 with 0 gives EINVAL.
	// The sequence number and words are kept only for 0x1 alone; the other accepted cases must
	// show zeros.
	struct {
		uint16_t cflags, relay_id;
		int result;
		uint32_t kept_seq, kept_w0;
	} cases[] = {
		{ 0x1, 0, 0, 0x77, 11 },   // asynchronous: kept for the later reply
		{ 0x3, 5, 0, 0, 0 },       // relayed: the master keeps them
		{ 0x0, 0, 0, 0, 0 },
		{ 0x2, 0, EINVAL, 0, 0 },
		{ 0x3, 0, EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		// Filled with ones so that an expected zero proves the record was published and cleared,
		// not that the copy was never made.
		memset(&seen_relay, 0xff, sizeof(seen_relay));
		seen_calls = 0;
		int r = kt_rts_send(so, unit_msg({ "sm-0/0/2", 0, IFSTAT_PFE, c.cflags, c.relay_id, 0x77, 11, 22 }));
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		// Flags are checked before the device is asked, so a refused request never reaches
		// pending_statsop and seen_relay still holds its fill.
		KT_EXPECT_EQ(seen_calls, c.result == 0 ? 1 : 0);
		if (c.result != 0)
			continue;
		KT_EXPECT_EQ(seen_relay.info.cflags, c.cflags);
		KT_EXPECT_EQ(seen_relay.info.relay_id, c.relay_id);
		KT_EXPECT_EQ(seen_relay.info.type, RTS_TYPE_IFLS);
		KT_EXPECT_EQ(seen_relay.seq, c.kept_seq);
		KT_EXPECT_EQ(seen_relay.words[0], c.kept_w0);
	}
	// Unpublished once the request is over.
	KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	u->ifl_dev->ifd_statsop = nullptr;
	soclose(so);
}

KTEST(IfStatsMsg, AsynchronousReplyGoesToTheAskingSocketWhenItFits)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = device_unit("sm-0/0/3");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	struct pfestat_info info = { 0, 0, RTS_TYPE_IFLS, 0 };
	struct pfestat_ops ops = {};
	// The creator is given the size of the larger unit record but deals in its common part. The
	// cast is valid only while that common part comes first.
	auto *req = reinterpret_cast<struct ifl_pfestat_req *>(pfestat_req_create(sizeof(struct ifl_pfestat_req), &info, &ops));
	KT_ASSERT_NE(req, nullptr);
	// The reply function takes no socket, so this link is how it finds where to queue the reply.
	pfestat_req_track_socket(&req->common, so);
	req->op = RTM_GET;
	req->kind = IFSTAT_TYPE1;
	req->seq = 0x99;
	req->words[0] = 7;
	req->words[1] = 8;
	struct ifallstats st;
	struct ifl_t *out;
	KT_ASSERT_EQ(ifl_getstats(IFR_GET, u->ifl_index, 0, 0, nullptr, 0, IFSTAT_TYPE1, &st, &out), 0);

	async_ifl_pfestat_reply(&req->common, u, &st);
	// 72 header bytes, 12 of name and 124 of counters make 208: no TLVs here, as this test
	// registers no hooks for them.
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 208);
	KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_IFLS);
	KT_EXPECT_EQ(reply[RTS_HDR_OP], RTM_GET);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x99u);
	KT_EXPECT_EQ(reply[RTS_IFLSM_KIND], IFSTAT_TYPE1);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFLSM_WORDS), 7u);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFLSM_WORDS + 4), 8u);

	// No room for the whole reply, or an operation that has none: dropped.
	auto hiwat = so->so_rcv.sb_hiwat;
	// 200 is 8 bytes short of the reply, which must be dropped whole and not cut to fit.
	so->so_rcv.sb_hiwat = 200;
	async_ifl_pfestat_reply(&req->common, u, &st);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// With the room restored, the next drop can only be due to the operation.
	so->so_rcv.sb_hiwat = hiwat;
	req->op = RTM_CLEAR;
	async_ifl_pfestat_reply(&req->common, u, &st);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	async_ifl_pfestat_reply(nullptr, u, &st);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	ifl_release_ifallstats(&st);
	pfestat_req_destroy(&req->common);
	soclose(so);
}

namespace {

// With a null dev no name is sent and the message has the long header's size, whatever hdrlen
// says. The fields for name length and relay are written only when the header is long enough to
// contain them.
struct mbuf *alarm_msg(const char *dev, uint8_t version, uint32_t hdrlen, uint16_t cflags, uint16_t relay_id)
{
	uint8_t b[RTS_IFDALM_HDRLEN + 64] = {};
	uint32_t n = dev != nullptr ? (uint32_t)strlen(dev) : 0;
	// A short header still comes in a message of the long one's size.
	uint32_t len = n != 0 ? hdrlen + ((n + 4) & ~3u) : RTS_IFDALM_HDRLEN;
	kt_rts_plain_hdr(b, RTS_TYPE_IFDALM, version, RTM_GET, len, hdrlen, 0x31);
	if (hdrlen >= RTS_IFDALM_HDRLEN) {
		le16enc(b + RTS_IFDALM_NAMELEN, (uint16_t)(n != 0 ? n + 1 : 0));
		le16enc(b + RTS_IFDALM_RELAY_ID, relay_id);
		le16enc(b + RTS_IFDALM_RELAY_FLAGS, cflags);
	}
	if (n != 0)
		memcpy(b + hdrlen, dev, n);
	return kt_rts_mbuf(b, len);
}

} // namespace

KTEST(IfStatsMsg, DeviceAlarmsAreReadAndReported)
{
	// The routing socket hears the interface model's alarm changes.
	KT_EXPECT_EQ(if_rts_hooks.ifdalmreport, rts_ifdalmreport);
	ifreqtest::ctx_fixture f;
	tlv_hooks h;
	struct ifl_t *u = device_unit("sm-0/0/4");
	KT_ASSERT_NE(u, nullptr);
	struct ifd_t *d = u->ifl_dev;
	// One alarm TLV of type 34 (kind 3) with its word: 8 bytes with its head.
	memset(tlv_buf, 0, sizeof(tlv_buf));
	// Type, then length, where 8 counts this 4-byte head and the 4-byte word. Both parts are
	// stored in host byte order, unlike the reply, whose fields are read as little-endian.
	uint16_t t[2] = { 34, 8 };
	uint32_t word = 0xa1b2c3d4;
	memcpy(tlv_buf, t, 4);
	memcpy(tlv_buf + 4, &word, 4);
	tlv_len = 8;
	struct socket *so = kt_rts_socket();

	KT_ASSERT_EQ(kt_rts_send(so, alarm_msg("sm-0/0/4", RTS_IFDALM_VERSION, RTS_IFDALM_HDRLEN, 0, 0)), 0);
	// 48 header bytes, the 12-byte name, the 132-byte parameter block.
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 192);
	KT_ASSERT_EQ(rts_ifdalmlen(d), 192u);
	KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_IFDALM_VERSION);
	KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_IFDALM);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), 192u);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x31u);
	KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_IFDALM_HDRLEN);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFDALM_INDEX), d->ifd_index);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFDALM_KIND), 3);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFDALM_VALUE), word);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFDALM_VALUE2), 0u);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFDALM_NAMELEN), 9);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFDALM_BITMAP), RTS_IFDALM_MEDIA);
	KT_EXPECT_EQ(memcmp(reply + RTS_IFDALM_HDRLEN, "sm-0/0/4\0\0\0\0", 12), 0);

	// The relay rule of alarms, and the short header of older versions.
	struct {
		uint8_t version;
		uint32_t hdrlen;
		uint16_t cflags, relay_id;
		// An errno the send must return, or -1 for a request that is accepted and queues one
		// reply. Unlike unit requests, alarms refuse 0x1 alone, and 0x2 alone even with a
		// relay_id; 0x3 with 7 passes.
		int result;
	} cases[] = {
		{ RTS_IFDALM_VERSION, RTS_IFDALM_HDRLEN, 0x1, 0, EINVAL },
		{ RTS_IFDALM_VERSION, RTS_IFDALM_HDRLEN, 0x3, 0, EINVAL },
		{ RTS_IFDALM_VERSION, RTS_IFDALM_HDRLEN, 0x2, 7, EINVAL },
		{ RTS_IFDALM_VERSION, RTS_IFDALM_HDRLEN, 0x3, 7, -1 },
		{ RTS_IFDALM_VERSION, 24, 0, 0, EINVAL },
		// Accepted, but without the name it asks for no device.
		{ 100, 24, 0, 0, ENOENT },
	};
	for (const auto &c : cases) {
		int r = kt_rts_send(so, alarm_msg(c.hdrlen == 24 ? nullptr : "sm-0/0/4", c.version, c.hdrlen, c.cflags,
		    c.relay_id));
		KT_EXPECT_EQ(r, c.result < 0 ? 0 : c.result);
		KT_EXPECT_EQ(kt_rts_records(so), c.result < 0 ? 1 : 0);
		// Removes the reply of an accepted case, so that the next case counts its records from
		// zero.
		sbflush(&so->so_rcv);
	}

	// A change is reported to the alarm topic's subscribers with both words.
	auto saved = if_rts_hooks.ifdalmreport;
	if_rts_hooks.ifdalmreport = rts_ifdalmreport;
	struct socket *sub = kt_rts_socket();
	// Gives the subscriber a pid different from the one it was opened with, so it does not share
	// that of the asking socket.
	sotortcb(sub)->rtcb_pid += 1000;
	// Topics are a 64-bit mask with one bit each, hence the 1ull in the shift. Setting the mask to
	// 0 further down ends the subscription.
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_IFDALM), 0);
	ifdalarm_change(d, 5, 0x55, 0x66);
	KT_ASSERT_EQ(kt_rts_recv(sub, reply, sizeof(reply)), 192);
	KT_EXPECT_EQ(reply[RTS_HDR_OP], RTM_CHANGE);
	KT_EXPECT_EQ(le16dec(reply + RTS_IFDALM_KIND), 5);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFDALM_VALUE), 0x55u);
	KT_EXPECT_EQ(le32dec(reply + RTS_IFDALM_VALUE2), 0x66u);
	// The first socket asked for alarms but never subscribed to the topic, so the change must not
	// reach it.
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	ifdalarm_change(d, 5, 0x55, 0x66);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	if_rts_hooks.ifdalmreport = saved;
	soclose(sub);
	soclose(so);
}
