// MAC counters, learned MAC entries and device types on a routing socket:
// the plain requests' length, op and relay checks, the replies in place of
// the request, and what the device's MAC operations are handed.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

using namespace iftest;

namespace {

// Sends hand-built requests through a routing socket and compares the errno, the reply bytes and
// what reached the device. The MAC tests attach a unit whose device operations are the stubs here;
// the stubs write what they were handed into the shared record seen, which the tests read after
// the send. A test clears seen before a request and sets the entry count only after that, because
// clearing zeroes the count too. The device type test needs no unit: it registers three named
// types and looks them up. Replies land in one shared buffer that is not cleared between receives.
uint8_t reply[4096];

// What the device's MAC operations saw, and what they give.
struct mac_seen {
	// The two reading operations share calls and the two clearing ones share clears, so a test can
	// tell that a clear never ran a read.
	int calls, clears;
	uint32_t ifl_index;
	uint8_t kind;
	uint8_t preset[RTS_MACSM_PRESET];
	uint32_t iflags, a, b, c;
	int whole;
	uint32_t entries;   // how many MAC entries the database gives
	// Serves only as a yes or no: tests compare it with null and never follow it, since the relay
	// state need not outlive the request.
	const void *relay_type;
} seen;

// Like the other stubs it returns 0 whatever it is given, so an errno seen by a test does not come
// from here.
int macstats(struct ifd_t *, int, struct ifl_t *ifl, uint8_t kind, void *buf)
{
	seen.calls++;
	seen.ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
	seen.kind = kind;
	// The caller's leading bytes are saved before the fill below, which starts after them and so
	// leaves them to come back in the reply.
	memcpy(seen.preset, buf, sizeof(seen.preset));
	auto *c = static_cast<uint8_t *>(buf);
	for (uint32_t i = RTS_MACSM_PRESET; i < RTS_MACSM_COUNTER_LEN; i++)
		c[i] = (uint8_t)(i * 3);
	auto *relay = static_cast<const struct pfestat_info *>(current_rtcb->rtcb_pfestati);
	// Relay id 9 is fixed here and must match the id the reply test sends; a request with another
	// id leaves this null.
	seen.relay_type = relay != nullptr && relay->type == RTS_TYPE_MACSM && relay->relay_id == 9 ? relay : nullptr;
	return 0;
}

// A null unit is recorded as index 0, which is how a clear of the whole device is told from a
// clear of one unit.
int macstatsclear(struct ifd_t *, struct ifl_t *ifl, int whole)
{
	seen.clears++;
	seen.ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
	seen.whole = whole;
	return 0;
}

int macdb(struct ifd_t *, int, struct ifl_t *, uint8_t kind, void *query)
{
	auto *h = static_cast<struct ifd_macdb_holder *>(query);
	seen.calls++;
	seen.kind = kind;
	seen.iflags = h->iflags;
	// The count is passed on as the test set it, even past RTS_MACDB_MAX, while the loop below
	// stays within the arrays. Refusing a bad count is therefore left to the caller.
	h->count = seen.entries;
	for (uint32_t e = 0; e < RTS_MACDB_MAX; e++)
		for (uint32_t i = 0; i < RTS_MACDB_HALF; i++) {
			// Entry 0 holds 1 and 0x80, entry 11 holds 12 and 0x8b, so a swapped half or a shifted
			// entry shows in the reply.
			h->first[e][i] = (uint8_t)(e + 1);
			h->second[e][i] = (uint8_t)(0x80 + e);
		}
	return 0;
}

int macdbclear(struct ifd_t *, struct ifl_t *, uint32_t a, uint32_t b, uint32_t c, int whole)
{
	seen.clears++;
	seen.a = a;
	seen.b = b;
	seen.c = c;
	seen.whole = whole;
	return 0;
}

// Attaches a device with the four stubs and one unit 0 on it. The result is null when either
// attach fails, so callers assert on it first.
struct ifl_t *mac_unit(const char *name)
{
	struct ifd_t *d = new_ifd(name);
	// Copies at most IFD_NAMELEN bytes and no terminator, so the longest test name fills the
	// device's name field completely.
	memcpy(d->ifd_name, name, strnlen(name, IFD_NAMELEN));
	d->ifd_macstatsop = macstats;
	d->ifd_macstatsclear = macstatsclear;
	d->ifd_macdbop = macdb;
	d->ifd_macdbclear = macdbclear;
	if (ifd_attach(d) != 0)
		return nullptr;
	struct ifl_t *l = new_ifl(0);
	return ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) == 0 ? l : nullptr;
}

// The defaults make a well-formed get, so a case spells out only what it changes.
struct macsm_req {
	uint8_t op = RTM_GET, version = RTS_MACSM_VERSION;
	uint32_t hdrlen = RTS_MACSM_HDRLEN;
	uint32_t index = 0;
	const char *name = nullptr;
	uint8_t namelen = 0;   // 0: the name's own
	int32_t cut = 0;       // bytes taken off the end
	uint16_t cflags = 0, relay_id = 0;
};

struct mbuf *macsm_msg(const macsm_req &r)
{
	uint8_t b[RTS_MACSM_HDRLEN + 64] = {};
	uint32_t n = r.name != nullptr ? (uint32_t)strlen(r.name) + 1 : 0;
	// The name is padded to a multiple of four, then cut is taken off. A negative cut lengthens
	// the message: header length 20 with cut -4 gives 24 bytes in all, so the stated header length
	// is wrong but the message is not too short for it.
	uint32_t len = r.hdrlen + ((n + 3) & ~3u) - r.cut;
	kt_rts_plain_hdr(b, RTS_TYPE_MACSM, r.version, r.op, len, r.hdrlen, 0x33);
	le32enc(b + RTS_MACSM_INDEX, r.index);
	b[RTS_MACSM_KIND] = 2;
	b[RTS_MACSM_NAMELEN] = r.namelen != 0 ? r.namelen : (uint8_t)n;
	memcpy(b + RTS_MACSM_COUNTERS, "presetXY", RTS_MACSM_PRESET);
	// A shortened header gets no relay fields; writing them could put bytes where the name goes or
	// past the end of the message.
	if (r.hdrlen >= RTS_MACSM_HDRLEN) {
		le16enc(b + RTS_MACSM_RELAY_ID, r.relay_id);
		le16enc(b + RTS_MACSM_RELAY_FLAGS, r.cflags);
	}
	if (n != 0)
		memcpy(b + r.hdrlen, r.name, n);
	return kt_rts_mbuf(b, len);
}

struct macdb_req {
	uint8_t op = RTM_GET, version = RTS_MACDB_VERSION;
	uint32_t hdrlen = RTS_MACDB_HDRLEN;
	uint16_t iflags = 0, index = 0;
	uint32_t ifl_index = 0;
	const char *name = nullptr;
	// Only the length is declared; the bytes it covers stay zero from the buffer's initializer.
	uint16_t piece = 0;    // the first request piece's length
	int32_t cut = 0;
	uint32_t cflags = 0;
	uint16_t relay_id = 0;
};

struct mbuf *macdb_msg(const macdb_req &r)
{
	uint8_t b[RTS_MACDB_HDRLEN + 256] = {};
	uint32_t n = r.name != nullptr ? (uint32_t)strlen(r.name) + 1 : 0;
	// Name and piece are padded separately. With no name and a piece of 100 the length is 64 + 100
	// = 164, and a cut of 4 leaves 160, short of what the header promises.
	uint32_t len = r.hdrlen + ((n + 3) & ~3u) + ((r.piece + 3u) & ~3u) - r.cut;
	kt_rts_plain_hdr(b, RTS_TYPE_MACDB, r.version, r.op, len, r.hdrlen, 0x44);
	b[RTS_MACDB_KIND] = 1;
	b[RTS_MACDB_NAMELEN] = (uint8_t)n;
	le16enc(b + RTS_MACDB_IFLAGS, r.iflags);
	le16enc(b + RTS_MACDB_INDEX, r.index);
	le32enc(b + RTS_MACDB_IFL_INDEX, r.ifl_index);
	le16enc(b + RTS_MACDB_PIECE, r.piece);
	le16enc(b + RTS_MACDB_RELAY_ID, r.relay_id);
	le32enc(b + RTS_MACDB_RELAY_FLAGS, r.cflags);
	le16enc(b + RTS_MACDB_CLR_VALUE, 0);
	// These clear values differ from one another so that the clear test can see which one arrives
	// in which argument.
	b[RTS_MACDB_CLR_BYTES] = 9;
	b[RTS_MACDB_CLR_BYTES + 1] = 1;
	le32enc(b + RTS_MACDB_CLR_WORDS, 0x11);
	le32enc(b + RTS_MACDB_CLR_WORDS + 4, 0x22);
	if (n != 0)
		memcpy(b + r.hdrlen, r.name, n);
	return kt_rts_mbuf(b, len);
}

} // namespace

KTEST(MacMsg, StatisticsRequestsAreCheckedBeforeTheDeviceIsAsked)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = mac_unit("mc-0/0/1");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	const uint32_t ix = u->ifl_index;
	// For the relay flags, 0x2 without 0x1 is refused, and 0x3 needs a nonzero relay id; 0x1 alone
	// passes with id 0.
	struct {
		macsm_req r;
		int error;
	} cases[] = {
		{ { .index = ix }, 0 },
		{ { .hdrlen = 351, .index = ix }, EMSGSIZE },              // short, version above 100
		// Older versions may stop after 24 bytes; what is absent is not read.
		{ { .version = 100, .hdrlen = 24, .index = ix }, -1 },
		{ { .version = 100, .hdrlen = 20, .index = ix, .cut = -4 }, EINVAL },
		{ { .index = ix, .name = "mc-0/0/1", .cut = 4 }, EMSGSIZE },   // name past the end
		{ { .index = ix, .name = "mc", .namelen = 200 }, EMSGSIZE },
		{ { .op = RTM_GETNEXT, .index = ix }, EOPNOTSUPP },
		{ { .op = RTM_ADD, .index = ix }, EOPNOTSUPP },
		{ { .index = ix, .cflags = 0x2, .relay_id = 5 }, EINVAL },
		{ { .index = ix, .cflags = 0x3, .relay_id = 0 }, EINVAL },
		{ { .index = ix, .cflags = 0x3, .relay_id = 5 }, 0 },
		{ { .index = ix, .cflags = 0x1 }, 0 },
		{ { .index = 0xfffffff0u }, ENOENT },
	};
	for (const auto &c : cases) {
		seen = {};
		int e = kt_rts_send(so, macsm_msg(c.r));
		// A negative entry accepts any failure, without fixing which errno it is.
		if (c.error < 0)
			KT_EXPECT_NE(e, 0);
		else
			KT_EXPECT_EQ(e, c.error);
		// A refused request must not reach the device at all, and an accepted one must reach it
		// exactly once.
		KT_EXPECT_EQ(seen.calls, c.error == 0 ? 1 : 0);
		if (c.error == 0)
			KT_EXPECT_EQ(kt_rts_recv(so, reply, sizeof(reply)) > 0, true);
		// Checked after the good reply was taken, so it catches both a second reply and a reply
		// queued for a refused request.
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	// The relay state the stub reads during a request must be gone once the request is over.
	KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	soclose(so);
}

KTEST(MacMsg, StatisticsReplyCarriesTheCountersAndName)
{
	ifreqtest::ctx_fixture f;
	// Names that leave the padding a zero byte, fill a word, and fill the
	// device's whole name buffer.
	char longest[IFD_NAMELEN + 1] = {};
	memset(longest, 'm', IFD_NAMELEN);
	memcpy(longest, "mc-1/", 5);
	// Sizes are 352 plus the name and its terminator, rounded up to four: 8 characters take 9,
	// padded to 12, giving 364; 12 characters take 13, padded to 16, giving 368.
	struct {
		const char *name;
		uint32_t size;
	} cases[] = { { "mc-0/0/2", 364 }, { "mc-0/0/23", 364 }, { "mc-0/0/234", 364 }, { "mc-0/0/2345", 364 },
		{ "mc-0/0/23456", 368 }, { longest, 416 } };
	struct socket *so = kt_rts_socket();
	for (const auto &c : cases) {
		struct ifl_t *u = mac_unit(c.name);
		KT_ASSERT_NE(u, nullptr);
		seen = {};
		KT_ASSERT_EQ(kt_rts_send(so, macsm_msg({ .index = u->ifl_index, .cflags = 0x3, .relay_id = 9 })), 0);
		KT_EXPECT_EQ(seen.ifl_index, u->ifl_index);
		KT_EXPECT_EQ(seen.kind, 2);
		KT_EXPECT_EQ(memcmp(seen.preset, "presetXY", RTS_MACSM_PRESET), 0);
		KT_EXPECT_NE(seen.relay_type, nullptr);
		KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), (int)c.size);
		KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_MACSM_VERSION);
		KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_MACSM);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), c.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x33u);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SENDER), 0u);
		KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_MACSM_HDRLEN);
		KT_EXPECT_EQ(reply[RTS_MACSM_KIND], 2);
		KT_EXPECT_EQ(reply[RTS_MACSM_NAMELEN], strlen(c.name) + 1);
		KT_EXPECT_EQ(memcmp(reply + RTS_MACSM_COUNTERS, "presetXY", RTS_MACSM_PRESET), 0);
		// The last counter byte has index 303, and 909 cut to eight bits is 141; a counter block
		// of another length would fail here.
		KT_EXPECT_EQ(reply[RTS_MACSM_COUNTERS + RTS_MACSM_COUNTER_LEN - 1], (uint8_t)(303 * 3));
		KT_EXPECT_EQ(strcmp((const char *)reply + RTS_MACSM_HDRLEN, c.name), 0);
		// Starts at the terminator, not after it, so both it and the padding must be zero: bytes
		// 360 to 363 for the first name.
		for (uint32_t i = RTS_MACSM_HDRLEN + (uint32_t)strlen(c.name); i < c.size; i++)
			KT_EXPECT_EQ(reply[i], 0);
	}
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

KTEST(MacMsg, ClearsReachTheDeviceWithoutAReply)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = mac_unit("mc-0/0/3");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	seen = {};
	// The whole device by its index in the selector.
	uint8_t b[RTS_MACSM_HDRLEN] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_MACSM, RTS_MACSM_VERSION, RTM_CLEAR, sizeof(b), RTS_MACSM_HDRLEN, 1);
	le16enc(b + RTS_MACSM_SELECTOR, u->ifl_dev->ifd_index);
	b[RTS_MACSM_BYTE] = 1;
	KT_ASSERT_EQ(kt_rts_send(so, kt_rts_mbuf(b, sizeof(b))), 0);
	// The record is not cleared between the three requests, so this count climbs 1, 2, 3.
	KT_EXPECT_EQ(seen.clears, 1);
	KT_EXPECT_EQ(seen.whole, 1);
	KT_EXPECT_EQ(seen.ifl_index, 0u);
	// One unit by its index.
	b[RTS_MACSM_BYTE] = 0;
	// The selector still holds the device index from the first request; with the byte now 0 the
	// unit index has to decide.
	le32enc(b + RTS_MACSM_INDEX, u->ifl_index);
	KT_ASSERT_EQ(kt_rts_send(so, kt_rts_mbuf(b, sizeof(b))), 0);
	KT_EXPECT_EQ(seen.clears, 2);
	KT_EXPECT_EQ(seen.ifl_index, u->ifl_index);
	// The database of the unit named, with the two words and a byte.
	KT_ASSERT_EQ(kt_rts_send(so, macdb_msg({ .op = RTM_CLEAR, .name = "mc-0/0/3" })), 0);
	KT_EXPECT_EQ(seen.clears, 3);
	KT_EXPECT_EQ(seen.a, 0x11u);
	KT_EXPECT_EQ(seen.b, 0x22u);
	KT_EXPECT_EQ(seen.c, 9u);
	KT_EXPECT_EQ(seen.whole, 1);
	KT_EXPECT_EQ(seen.calls, 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

KTEST(MacMsg, DatabaseRequestsAreChecked)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = mac_unit("mc-0/0/4");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	const uint16_t dx = u->ifl_dev->ifd_index;
	// Header length 60 shows the order of checks: a 60-byte message is too short and gives
	// EMSGSIZE, while cut -4 makes it 64 bytes and the header length itself gives EINVAL. Unlike
	// the counters, the database also answers get-next.
	struct {
		macdb_req r;
		int error;
	} cases[] = {
		{ { .index = dx }, 0 },
		{ { .op = RTM_GETNEXT, .index = dx }, 0 },
		{ { .hdrlen = 60, .index = dx }, EMSGSIZE },
		{ { .hdrlen = 60, .index = dx, .cut = -4 }, EINVAL },
		{ { .hdrlen = 64, .index = dx, .cut = 1 }, EMSGSIZE },
		{ { .version = 100, .hdrlen = 24 }, ENOENT },
		{ { .version = 100, .hdrlen = 23, .index = dx, .cut = -4 }, EINVAL },
		{ { .index = dx, .piece = 100 }, 0 },
		{ { .index = dx, .piece = 100, .cut = 4 }, EMSGSIZE },
		{ { .index = dx, .name = "mc-0/0/4", .cut = 1 }, EMSGSIZE },
		{ { .op = RTM_CHANGE, .index = dx }, EOPNOTSUPP },
		{ { .op = 7, .index = dx }, EOPNOTSUPP },
		{ { .index = dx, .cflags = 0x10002, .relay_id = 1 }, EINVAL },
		{ { .index = dx, .cflags = 0x3 }, EINVAL },
		{ { .index = dx, .cflags = 0x3, .relay_id = 4 }, 0 },
		{ { .iflags = IFD_MACDB_Q_UNIT, .ifl_index = 0xfffffff0u }, EINVAL },
	};
	for (const auto &c : cases) {
		seen = {};
		KT_EXPECT_EQ(kt_rts_send(so, macdb_msg(c.r)), c.error);
		KT_EXPECT_EQ(seen.calls, c.error == 0 ? 1 : 0);
		// The cleared record gives zero entries, so the reply is the 64-byte header plus the
		// 9-byte name padded to 12.
		if (c.error == 0)
			KT_EXPECT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 76);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	soclose(so);
}

KTEST(MacMsg, DatabaseReplyCarriesBothHalvesOfEachEntry)
{
	ifreqtest::ctx_fixture f;
	char longest[IFD_NAMELEN + 1] = {};
	memset(longest, 'd', IFD_NAMELEN);
	memcpy(longest, "mc-2/", 5);
	struct ifl_t *u = mac_unit(longest);
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	// The header and the padded name take 64 bytes each, and an entry adds two halves of 48: 128 +
	// 12 * 96 = 1280.
	struct {
		uint32_t entries, size;
	} cases[] = { { 0, 128 }, { 1, 224 }, { 12, 1280 } };
	for (const auto &c : cases) {
		seen = {};
		seen.entries = c.entries;
		KT_ASSERT_EQ(kt_rts_send(so, macdb_msg({ .iflags = IFD_MACDB_Q_UNIT, .ifl_index = u->ifl_index })), 0);
		KT_EXPECT_EQ(seen.iflags, IFD_MACDB_Q_UNIT);
		KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), (int)c.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), c.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x44u);
		KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_MACDB_VERSION);
		KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_MACDB_HDRLEN);
		KT_EXPECT_EQ(reply[RTS_MACDB_KIND], 1);
		KT_EXPECT_EQ(reply[RTS_MACDB_NAMELEN], IFD_NAMELEN + 1);
		KT_EXPECT_EQ(le16dec(reply + RTS_MACDB_IFLAGS), IFD_MACDB_Q_UNIT);
		KT_EXPECT_EQ(le16dec(reply + RTS_MACDB_INDEX), u->ifl_dev->ifd_index);
		KT_EXPECT_EQ(le16dec(reply + RTS_MACDB_COUNT), c.entries);
		KT_EXPECT_EQ(le16dec(reply + RTS_MACDB_PIECE), c.entries * RTS_MACDB_HALF);
		KT_EXPECT_EQ(le16dec(reply + RTS_MACDB_PIECE + 2), c.entries * RTS_MACDB_HALF);
		KT_EXPECT_EQ(memcmp(reply + RTS_MACDB_HDRLEN, longest, IFD_NAMELEN), 0);
		const uint8_t *first = reply + RTS_MACDB_HDRLEN + 64;
		// All first halves come before all second halves. With 12 entries the first run starts at
		// 128 and the second at 128 + 576 = 704.
		const uint8_t *second = first + c.entries * RTS_MACDB_HALF;
		for (uint32_t e = 0; e < c.entries; e++) {
			KT_EXPECT_EQ(first[e * RTS_MACDB_HALF], e + 1);
			// Reads the last byte of the half, so for the last entry this is the final byte of the
			// reply.
			KT_EXPECT_EQ(second[e * RTS_MACDB_HALF + RTS_MACDB_HALF - 1], 0x80 + e);
		}
	}
	soclose(so);
}

KTEST(MacMsg, DatabaseCountBeyondTheArraysIsRefused)
{
	ifreqtest::ctx_fixture f;
	struct ifl_t *u = mac_unit("mc-0/0/5");
	KT_ASSERT_NE(u, nullptr);
	struct socket *so = kt_rts_socket();
	// 13 is one past the most that is answered, 0x10000 would turn into 0 in the reply's 16-bit
	// count, and 0xffffffff would wrap in 32-bit size arithmetic.
	for (uint32_t entries : (const uint32_t[]) { 13u, 0x10000u, 0xffffffffu }) {
		seen = {};
		seen.entries = entries;
		KT_EXPECT_EQ(kt_rts_send(so, macdb_msg({ .index = u->ifl_dev->ifd_index })), EINVAL);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	// Nothing of the refused replies is left behind: a good count still answers.
	seen = {};
	seen.entries = 2;
	KT_EXPECT_EQ(kt_rts_send(so, macdb_msg({ .index = u->ifl_dev->ifd_index })), 0);
	KT_EXPECT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 64 + 12 + 2 * 2 * 48);
	soclose(so);
}

KTEST(DevTypeMsg, RegisteredTypesAreReadByName)
{
	ifreqtest::ctx_fixture f;
	static struct ifd_add_entry t4 = {}, t8 = {}, t12 = {};
	// Names of 4, 8 and 12 characters fill whole words, so the terminator always forces another
	// one: 24 + 8, 24 + 12 and 24 + 16 bytes.
	strlcpy(t4.name, "dtaa", sizeof(t4.name));
	strlcpy(t8.name, "dtbbbbbb", sizeof(t8.name));
	strlcpy(t12.name, "dtcccccccccc", sizeof(t12.name));
	t4.add = t8.add = t12.add = ifreqtest::media_add;
	ifd_add_register(&t4);
	ifd_add_register(&t8);
	ifd_add_register(&t12);
	struct socket *so = kt_rts_socket();
	auto msg = [](uint8_t op, uint8_t version, uint32_t hdrlen, const char *name, int cut) {
		uint8_t b[64] = {};
		uint32_t n = name != nullptr ? (uint32_t)strlen(name) + 1 : 0;
		uint32_t len = hdrlen + ((n + 3) & ~3u) - cut;
		kt_rts_plain_hdr(b, RTS_TYPE_IFDA, version, op, len, hdrlen, 0x66);
		b[RTS_IFDA_NAMELEN] = (uint8_t)n;
		if (n != 0)
			memcpy(b + hdrlen, name, n);
		return kt_rts_mbuf(b, len);
	};
	struct {
		const char *name;
		uint32_t size;
	} gets[] = { { "dtaa", 32 }, { "dtbbbbbb", 36 }, { "dtcccccccccc", 40 } };
	for (const auto &g : gets) {
		KT_ASSERT_EQ(kt_rts_send(so, msg(RTM_GET, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, g.name, 0)), 0);
		KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), (int)g.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), g.size);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x66u);
		KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_IFDA_VERSION);
		KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_IFDA);
		KT_EXPECT_EQ(reply[RTS_IFDA_NAMELEN], strlen(g.name) + 1);
		KT_EXPECT_EQ(strcmp((const char *)reply + RTS_IFDA_HDRLEN, g.name), 0);
	}
	// The next type after one.
	KT_ASSERT_EQ(kt_rts_send(so, msg(RTM_GETNEXT, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, "dtaa", 0)), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 36);
	// Registration order and name order agree for these types, so this does not settle which of
	// them get-next follows.
	KT_EXPECT_EQ(strcmp((const char *)reply + RTS_IFDA_HDRLEN, "dtbbbbbb"), 0);

	// The cut of 1 removes only padding: the message is 31 bytes and the name with its terminator
	// ends at 29, yet it is refused, so padding counts towards the required length.
	struct {
		uint8_t op, version;
		uint32_t hdrlen;
		const char *name;
		int cut, error;
	} bad[] = {
		{ RTM_GET, RTS_IFDA_VERSION, 23, "dtaa", 0, EINVAL },
		{ RTM_GET, 98, 20, nullptr, -4, EINVAL },
		{ RTM_GET, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, "dtaa", 1, EMSGSIZE },
		{ RTM_GET, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, "dtzz", 0, ENOENT },
		{ RTM_GET, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, nullptr, 0, ENOENT },
		{ RTM_ADD, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, "dtaa", 0, EOPNOTSUPP },
		{ RTM_CLEAR, RTS_IFDA_VERSION, RTS_IFDA_HDRLEN, "dtaa", 0, EOPNOTSUPP },
	};
	for (const auto &c : bad) {
		KT_EXPECT_EQ(kt_rts_send(so, msg(c.op, c.version, c.hdrlen, c.name, c.cut)), c.error);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
	}
	soclose(so);
	// The registry is shared with the rest of the kernel under test, so the types are taken out
	// again under the same addresses.
	ifd_add_unregister(&t4);
	ifd_add_unregister(&t8);
	ifd_add_unregister(&t12);
}
