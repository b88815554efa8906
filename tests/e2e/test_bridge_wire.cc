// The bridge's frames at their limits: what the encoder writes the decoder
// takes back whole, and one step past a limit is refused.
#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/sys/endian.h"

namespace {

std::vector<uint8_t> encode(const sb_request &rq)
{
	std::vector<uint8_t> f(sb_request_size(&rq));
	if (!f.empty()) {
		EXPECT_EQ(sb_encode_request(&rq, f.data(), f.size()), f.size());
	}
	return f;
}

sb_request with_segments(std::vector<std::pair<uint32_t, uint32_t>> segs, const uint8_t *data)
{
	sb_request rq = {};
	rq.seq = 5;
	rq.number = 202;
	for (auto &[dir, len] : segs) {
		rq.argkind[rq.nargs] = SB_ARG_BUFFER;
		rq.argval[rq.nargs++] = rq.nbufs;
		rq.buf[rq.nbufs++] = {dir, len, (dir & SB_BUF_IN) ? data : nullptr};
	}
	return rq;
}

} // namespace

TEST(BridgeWire, RequestRoundTrip)
{
	uint8_t in[5] = {1, 2, 3, 4, 5};
	sb_request rq = with_segments({{SB_BUF_IN, 5}, {SB_BUF_OUT, 64}, {SB_BUF_INOUT, 3}}, in);
	rq.argkind[rq.nargs] = SB_ARG_VALUE;
	rq.argval[rq.nargs++] = 0xdeadbeef;
	std::vector<uint8_t> f = encode(rq);
	// Header, 4 arguments, 3 segment descriptors, 5 + 3 bytes of data.
	ASSERT_EQ(f.size(), SB_HDRLEN + 4 * 8 + 3 * 8 + 8u);
	EXPECT_EQ(f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24, (int)f.size() - 4);
	sb_request back;
	ASSERT_TRUE(sb_decode_request(f.data(), f.size(), &back));
	EXPECT_EQ(back.seq, 5u);
	EXPECT_EQ(back.number, 202u);
	EXPECT_EQ(back.nargs, 4);
	EXPECT_EQ(back.argval[3], 0xdeadbeefu);
	EXPECT_EQ(back.buf[1].len, 64u);
	EXPECT_EQ(back.buf[1].data, nullptr);
	EXPECT_EQ(back.buf[2].data[2], 3);
	// Every prefix of the frame is refused.
	for (size_t n = 0; n < f.size(); n++)
		EXPECT_FALSE(sb_decode_request(f.data(), n, &back)) << n;
}

TEST(BridgeWire, Limits)
{
	static uint8_t big[SB_MAXBUFBYTES];
	struct {
		const char *what;
		std::vector<std::pair<uint32_t, uint32_t>> segs;
		bool ok;
	} cases[] = {
		{"one segment of the whole limit", {{SB_BUF_IN, SB_MAXBUFBYTES}}, true},
		{"one byte more", {{SB_BUF_IN, SB_MAXBUFBYTES + 1}}, false},
		{"two segments over the limit together", {{SB_BUF_OUT, SB_MAXBUFBYTES / 2 + 1}, {SB_BUF_OUT, SB_MAXBUFBYTES / 2}}, false},
		{"eight segments", std::vector<std::pair<uint32_t, uint32_t>>(8, {SB_BUF_OUT, 1}), true},
		{"wrapping lengths", {{SB_BUF_OUT, 0xffffffff}, {SB_BUF_OUT, 2}}, false},
	};
	for (auto &c : cases) {
		sb_request rq = with_segments(c.segs, big);
		std::vector<uint8_t> f = encode(rq);
		EXPECT_EQ(!f.empty(), c.ok) << c.what;
		if (f.empty())
			continue;
		sb_request back;
		EXPECT_TRUE(sb_decode_request(f.data(), f.size(), &back)) << c.what;
		uint32_t total;
		EXPECT_EQ(sb_frame_check(f.data(), f.size(), &total), sb_frame_status::ok) << c.what;
		EXPECT_EQ(total, f.size());
	}
	// Nine arguments or segments cannot be encoded.
	sb_request rq = {};
	rq.nargs = 9;
	EXPECT_EQ(sb_request_size(&rq), 0u);
	rq.nargs = 0;
	rq.nbufs = 9;
	EXPECT_EQ(sb_request_size(&rq), 0u);

	// Length words: below the header, at and above the largest frame.
	uint8_t w[4];
	uint32_t total;
	struct {
		uint32_t len;
		sb_frame_status st;
	} words[] = {{15, sb_frame_status::bad}, {16, sb_frame_status::ok}, {SB_MAXFRAME - 4, sb_frame_status::ok},
		{SB_MAXFRAME - 3, sb_frame_status::bad}, {0xffffffff, sb_frame_status::bad}};
	for (auto &c : words) {
		le32enc(w, c.len);

		EXPECT_EQ(sb_frame_check(w, 4, &total), c.st) << c.len;
	}
	EXPECT_EQ(sb_frame_check(w, 3, &total), sb_frame_status::need_more);
}

TEST(BridgeWire, ReplyRoundTrip)
{
	uint8_t a[4] = {9, 8, 7, 6};
	sb_reply rp = {};
	rp.seq = 77;
	rp.error = 12;
	rp.rv0 = 1;
	rp.rv1 = 0xffffffff;
	rp.nbufs = 2;
	rp.index[0] = 1;
	rp.len[0] = 4;
	rp.data[0] = a;
	rp.index[1] = 3;
	rp.len[1] = 0;
	std::vector<uint8_t> f(sb_reply_size(&rp));
	ASSERT_EQ(f.size(), SB_REPLY_HDRLEN + 16 + 4u);
	ASSERT_EQ(sb_encode_reply(&rp, f.data(), f.size()), f.size());
	sb_reply back;
	ASSERT_TRUE(sb_decode_reply(f.data(), f.size(), &back));
	EXPECT_EQ(back.seq, 77u);
	EXPECT_EQ(back.error, 12u);
	EXPECT_EQ(back.rv1, 0xffffffffu);
	EXPECT_EQ(back.index[1], 3);
	EXPECT_EQ(back.data[0][3], 6);
	// A request is not a reply, and a reply's head alone is short.
	EXPECT_FALSE(sb_decode_reply(f.data(), SB_REPLY_HDRLEN, &back));
	f[6] = SB_KIND_CALL;
	EXPECT_FALSE(sb_decode_reply(f.data(), f.size(), &back));
}

// The segments' copy, wherever the destination lies from the source
// within a page (it takes a different road 1 to 63 bytes past it).
TEST(BridgeWire, SegmentCopyAtEveryDistanceWithinAPage)
{
	std::vector<uint8_t> from(70000), to(70000 + 8192);
	for (size_t i = 0; i < from.size(); i++)
		from[i] = (uint8_t)(i * 13 + 7);
	uintptr_t f = (uintptr_t)from.data();
	for (size_t k : {0u, 1u, 4u, 8u, 63u, 64u, 100u})
		for (size_t n : {0u, 5u, 1023u, 1024u, 4099u, 65464u}) {
			// to + at lies k bytes past from within a page.
			size_t at = (size_t)((f + k - (uintptr_t)to.data()) & 4095);
			std::fill(to.begin(), to.end(), 0xee);
			sb_copy(to.data() + at, from.data(), n);
			EXPECT_TRUE(std::equal(from.begin(), from.begin() + (long)n, to.begin() + (long)at)) << k << " " << n;
			EXPECT_TRUE(std::all_of(to.begin(), to.begin() + (long)at, [](uint8_t b) { return b == 0xee; }));
			EXPECT_TRUE(std::all_of(to.begin() + (long)(at + n), to.end(), [](uint8_t b) { return b == 0xee; }));
		}
}
