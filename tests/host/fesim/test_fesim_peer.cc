// Peer message framing of the simulated forwarding engine: writes with
// several inner messages, padding, the limits, and the peer-control bodies.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_peer.h"
#include "tools/fesim/fesim_state.h"

namespace {

using namespace fesim;

TEST(FesimPeer, FrameRoundTripPadsBodies)
{
	std::vector<ipc_msg> in = {ipc_make(3, 23, std::vector<uint8_t>(5, 0xaa)), ipc_make(10, 12, {}),
		ipc_make(6, 1, std::vector<uint8_t>(1208, 1))};
	std::vector<uint8_t> f = ipc_frame(in);
	ASSERT_EQ(f.size(), 8u + (8 + 8) + 8 + (8 + 1208));
	EXPECT_EQ(be16dec(&f[0]), IPC_MSG_TYPE_HEADER);
	EXPECT_EQ(be16dec(&f[4]), f.size() - 8);
	EXPECT_EQ(be16dec(&f[8 + 4]), 8) << "a body of 5 is sent as 8";
	EXPECT_EQ(f[8 + 6], IPC_FLAGS);
	EXPECT_EQ(f[8 + 8 + 5], 0) << "padding is zero";
	std::vector<ipc_msg> out;
	ASSERT_EQ(ipc_parse(f.data(), f.size(), out), 0);
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(out[0].type, 3);
	EXPECT_EQ(out[0].subtype, 23);
	EXPECT_EQ(out[0].length, 8);
	EXPECT_EQ(out[0].body.size(), 8u);
	EXPECT_EQ(out[0].body[4], 0xaa);
	EXPECT_EQ(out[1].length, 0);
	EXPECT_EQ(out[2].body.size(), 1208u);
	// Bytes past the outer length are not messages.
	f.push_back(0);
	f.push_back(0);
	out.clear();
	EXPECT_EQ(ipc_parse(f.data(), f.size(), out), 0);
	EXPECT_EQ(out.size(), 3u);
}

TEST(FesimPeer, MalformedFramesAreRefused)
{
	std::vector<uint8_t> good = ipc_frame({ipc_make(10, 13, std::vector<uint8_t>(24, 0))});
	struct {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> mangle;
		int err;
		size_t kept;
	} cases[] = {
		{"outer type 2", [](std::vector<uint8_t> &f) { be16enc(&f[0], 2); }, EINVAL, 0},
		{"outer length past the frame", [](std::vector<uint8_t> &f) { be16enc(&f[4], 100); }, EINVAL, 0},
		{"inner length past the outer", [](std::vector<uint8_t> &f) { be16enc(&f[12], 28); }, EINVAL, 0},
		{"inner message too large", [](std::vector<uint8_t> &f) { be16enc(&f[12], 16377); }, EMSGSIZE, 0},
		{"runt header behind a message",
			[](std::vector<uint8_t> &f) {
				f.insert(f.end(), 4, 0);
				be16enc(&f[4], (uint16_t)(f.size() - 8));
			},
			EINVAL, 1},
		{"shorter than the outer header", [](std::vector<uint8_t> &f) { f.resize(7); }, EINVAL, 0},
	};
	for (auto &c : cases) {
		std::vector<uint8_t> f = good;
		c.mangle(f);
		std::vector<ipc_msg> out;
		std::string why;
		EXPECT_EQ(ipc_parse(f.data(), f.size(), out, &why), c.err) << c.what;
		EXPECT_EQ(out.size(), c.kept) << c.what;
		EXPECT_FALSE(why.empty()) << c.what;
	}
}

TEST(FesimPeer, OversizedMessagesAreNotFramed)
{
	EXPECT_FALSE(ipc_frame({ipc_make(3, 3, std::vector<uint8_t>(16376, 0))}).empty());
	EXPECT_TRUE(ipc_frame({ipc_make(3, 3, std::vector<uint8_t>(16377, 0))}).empty());
}

TEST(FesimPeer, PeerInformationLayout)
{
	peer_info pi;
	pi.uptime_ms = 0x0102030405060708ull;
	pi.type = 5;
	pi.index = 3;
	pi.slot = 3;
	pi.record_acks = 1;
	pi.reconnect_seq = 0x00050007;
	pi.vks = 1;
	pi.flags = 0x01;
	pi.slot_mask = 1u << 3;
	pi.want_everything();
	std::vector<uint8_t> b = peer_info_encode(pi);
	ASSERT_EQ(b.size(), 3912u);
	EXPECT_EQ(be64dec(&b[0]), 0x0102030405060708ull);
	EXPECT_EQ(be32dec(&b[16]), 5u);
	EXPECT_EQ(be32dec(&b[20]), 3u);
	EXPECT_EQ(be32dec(&b[32]), 1u);
	EXPECT_EQ(be32dec(&b[36]), 0x00050007u);
	EXPECT_EQ(be16dec(&b[46]), 1);
	EXPECT_EQ(be32dec(&b[52]), 1u);
	EXPECT_EQ(be64dec(&b[56]), ~0ull);
	EXPECT_EQ(be32dec(&b[64]), 8u);
	EXPECT_EQ(b[68 + 10 * 73 + 13], RCV_MODE_ALWAYS) << "type 10, subtype 13";
	EXPECT_EQ(b[56 + 3589 + 265], RCV_MODE_ALWAYS) << "IF-management subtype 265";
	EXPECT_EQ(b[56 + 3855], 0) << "reserved";
	peer_info back;
	ASSERT_TRUE(peer_info_decode(b.data(), b.size(), back));
	EXPECT_EQ(back.reconnect_seq, pi.reconnect_seq);
	EXPECT_EQ(back.slot_mask, pi.slot_mask);
	EXPECT_FALSE(peer_info_decode(b.data(), b.size() - 1, back));
	// With its headers it is one write larger than one Ethernet frame.
	std::vector<uint8_t> f = ipc_frame({ipc_make(IPC_TYPE_PEER, PEER_INFO, b)});
	EXPECT_EQ(f.size(), 3928u);
}

TEST(FesimPeer, AcknowledgementEchoesTheRequest)
{
	peer_ack a;
	a.handle = 0xdeadbeef;
	a.seq = 0x00010002;
	a.handle64 = 0x12345678deadbeefull;
	std::vector<uint8_t> b = peer_ack_encode(a);
	ASSERT_EQ(b.size(), 24u);
	EXPECT_EQ(be32dec(&b[8]), 0x00010002u);
	EXPECT_EQ(be32dec(&b[12]), 0u);
	peer_ack back;
	ASSERT_TRUE(peer_ack_decode(b.data(), b.size(), back));
	EXPECT_EQ(back.handle, a.handle);
	EXPECT_EQ(back.handle64, a.handle64);
	EXPECT_FALSE(peer_ack_decode(b.data(), 23, back));
	std::vector<uint8_t> r = resync_request(5, 7);
	EXPECT_EQ(be32dec(&r[0]), 5u);
	EXPECT_EQ(be32dec(&r[4]), 7u);
}

// 3000 writes of four messages, each with a few bytes changed and a third
// of them cut short, handed to each(write, round).
template <typename Each> void mangled_writes(uint32_t x, Each each)
{
	std::vector<uint8_t> good = ipc_frame({ipc_make(3, 3, std::vector<uint8_t>(136, 1)),
		ipc_make(9, 1, std::vector<uint8_t>(40, 2)), ipc_make(6, 1, std::vector<uint8_t>(1208, 3)),
		ipc_make(10, 13, std::vector<uint8_t>(24, 4))});
	auto next = [&] {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		return x;
	};
	for (int round = 0; round < 3000; round++) {
		std::vector<uint8_t> f = good;
		for (int k = 0; k < 1 + (int)(next() % 4); k++)
			f[next() % f.size()] = (uint8_t)next();
		if (next() % 3 == 0)
			f.resize(next() % f.size());
		each(f, round);
		if (::testing::Test::HasFatalFailure())
			return;
	}
}

// Mangled writes: whatever parses stays inside the outer length, and every
// message decodes and prints without reading past its body.
TEST(FesimPeer, MangledFramesNeverReachPastTheirLength)
{
	mangled_writes(12345, [](const std::vector<uint8_t> &f, int round) {
		std::vector<ipc_msg> out;
		ipc_parse(f.data(), f.size(), out);
		size_t used = 0;
		for (const ipc_msg &m : out) {
			used += IPC_HDR + m.length;
			EXPECT_EQ(m.body.size(), m.length);
			fe_state st;
			st.add(m);
			EXPECT_FALSE(st.text().empty());
		}
		ASSERT_LE(used, f.size() >= IPC_HDR ? f.size() - IPC_HDR : 0) << "round " << round;
	});
}

// Parsing into kept buffers reads the same messages, and refuses the same
// writes for the same reasons, as parsing afresh; what an earlier, longer
// write left in the buffers is not read.
TEST(FesimPeer, ParsingIntoKeptBuffersReadsWhatParsingAfreshReads)
{
	std::vector<ipc_msg> kept;
	mangled_writes(777, [&](const std::vector<uint8_t> &f, int round) {
		std::vector<ipc_msg> fresh;
		std::string why_fresh, why_kept;
		int e = ipc_parse(f.data(), f.size(), fresh, &why_fresh);
		size_t n = 99;
		ASSERT_EQ(ipc_parse_into(f.data(), f.size(), kept, n, &why_kept), e) << round;
		EXPECT_EQ(why_kept, why_fresh) << round;
		ASSERT_EQ(n, fresh.size()) << round;
		ASSERT_GE(kept.size(), n);
		for (size_t i = 0; i < n; i++) {
			EXPECT_EQ(kept[i].type, fresh[i].type);
			EXPECT_EQ(kept[i].subtype, fresh[i].subtype);
			EXPECT_EQ(kept[i].length, fresh[i].length);
			EXPECT_EQ(kept[i].flags, fresh[i].flags);
			EXPECT_EQ(kept[i].status, fresh[i].status);
			ASSERT_EQ(kept[i].body, fresh[i].body) << round << " " << i;
		}
	});
}

} // namespace

// A unit's queue request is answered in slices of at most eight queues of
// the unit's device, each naming the device and the unit, carrying the
// request's id and its add bit, queue i counting (i + 1) times the unit's
// out packets; nothing for a short request or a device without queues.
TEST(FesimPeer, UnitQueueRepliesCoverTheDevicesQueues)
{
	// The reply: {u32 device, u32 unit, u32 flags, u16 id, u16 peer, u32
	// member, u16 first, u16 count, two words, the aggregate entry}, then
	// entries of 224 bytes whose counter 1 is the u64 at 96.
	constexpr size_t HEAD = 256, REC = 224, C1 = 96;
	if_counters c;
	c.advance(1);
	uint8_t req[12] = {};
	be32enc(req, 7);
	be32enc(req + 4, 300);
	be16enc(req + 8, 0x1234);
	be16enc(req + 10, 0x800);
	std::vector<std::vector<uint8_t>> out = ifl_qstats_replies(req, sizeof(req), 10, c);
	ASSERT_EQ(out.size(), 2u);
	uint16_t next = 0;
	for (const std::vector<uint8_t> &b : out) {
		ASSERT_GE(b.size(), HEAD);
		const uint16_t n = be16dec(b.data() + 22);
		ASSERT_EQ(b.size(), HEAD + n * REC);
		EXPECT_EQ(be32dec(b.data()), 7u);
		EXPECT_EQ(be32dec(b.data() + 4), 300u);
		EXPECT_EQ(be32dec(b.data() + 8), 0x800u);
		EXPECT_EQ(be16dec(b.data() + 12), 0x1234);
		EXPECT_EQ(be32dec(b.data() + 16), 0xffffu);
		EXPECT_EQ(be16dec(b.data() + 20), next);
		for (uint16_t k = 0; k < n; k++)
			EXPECT_EQ(be64dec(b.data() + HEAD + k * REC + C1), c.opackets * (next + k + 1u));
		next = (uint16_t)(next + n);
	}
	EXPECT_EQ(next, 10);
	EXPECT_TRUE(ifl_qstats_replies(req, 11, 10, c).empty());
	EXPECT_TRUE(ifl_qstats_replies(req, sizeof(req), 0, c).empty());
}
