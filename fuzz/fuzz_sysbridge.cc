// Decoders of the system-call bridge's frames. Input: [mode][frame bytes];
// mode bit 0: a reply rather than a request; bit 1: the frame's length word
// is made to fit first, so the fuzzer reaches past it; bit 2: a frame of
// the fixed kinds (the client's ring request, the kernel's exit and close),
// which at most one of their decoders takes, and only of the kind it names.
//
// A frame that decodes must encode back to exactly its own bytes, and
// every segment must lie inside the frame. Any breach aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/dev/sysbridge/sysbridge_wire.h"

namespace {

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "sysbridge fuzz: %s\n", what);
	abort();
}

bool inside(const uint8_t *p, uint32_t len, const uint8_t *f, size_t flen)
{
	return len == 0 || (p >= f && p + len <= f + flen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	std::vector<uint8_t> f(data + 1, data + size);
	if ((data[0] & 2) && f.size() >= 4) {
		uint32_t n = (uint32_t)f.size() - 4;
		for (int i = 0; i < 4; i++)
			f[i] = (uint8_t)(n >> (8 * i));
	}
	uint32_t total;
	sb_frame_status st = sb_frame_check(f.data(), f.size(), &total);
	if (st == sb_frame_status::ok && (total < SB_HDRLEN || total > SB_MAXFRAME))
		fail("frame check let a bad length through");
	std::vector<uint8_t> again(f.size() + 16);
	if (data[0] & 4) {
		const uint16_t kind = sb_frame_kind(f.data(), f.size());
		uint32_t seq;
		sb_exit ex;
		sb_close cl;
		const bool is_ring = sb_decode_ring(f.data(), f.size(), &seq);
		const bool is_exit = sb_decode_exit(f.data(), f.size(), &ex);
		const bool is_close = sb_decode_close(f.data(), f.size(), &cl);
		if (is_ring + is_exit + is_close > 1)
			fail("a frame decoded as two kinds");
		if (!is_ring && !is_exit && !is_close)
			return 0;
		if (kind != (is_ring ? SB_KIND_RING : is_exit ? SB_KIND_EXIT : SB_KIND_CLOSE))
			fail("a frame decoded as a kind it does not name");
		if (st != sb_frame_status::ok || total != f.size())
			fail("a fixed frame decoded that the frame check refused");
		size_t n = is_ring ? sb_encode_ring(seq, again.data(), again.size())
		    : is_exit	? sb_encode_exit(&ex, again.data(), again.size())
				: sb_encode_close(&cl, again.data(), again.size());
		if (n != f.size() || memcmp(again.data(), f.data(), n) != 0)
			fail("fixed frame does not encode back to its bytes");
		return 0;
	}
	if (!(data[0] & 1)) {
		sb_request rq;
		if (!sb_decode_request(f.data(), f.size(), &rq))
			return 0;
		if (st != sb_frame_status::ok || total != f.size())
			fail("a request decoded that the frame check refused");
		uint32_t sum = 0;
		for (unsigned i = 0; i < rq.nbufs; i++) {
			sum += rq.buf[i].len;
			if ((rq.buf[i].dir & SB_BUF_IN) && !inside(rq.buf[i].data, rq.buf[i].len, f.data(), f.size()))
				fail("a segment outside the frame");
		}
		if (sum > SB_MAXBUFBYTES)
			fail("segments over the limit");
		size_t n = sb_encode_request(&rq, again.data(), again.size());
		if (n != f.size() || memcmp(again.data(), f.data(), n) != 0)
			fail("request does not encode back to its bytes");
	} else {
		sb_reply rp;
		if (!sb_decode_reply(f.data(), f.size(), &rp))
			return 0;
		for (unsigned i = 0; i < rp.nbufs; i++)
			if (!inside(rp.data[i], rp.len[i], f.data(), f.size()))
				fail("a reply segment outside the frame");
		size_t n = sb_encode_reply(&rp, again.data(), again.size());
		if (n != f.size() || memcmp(again.data(), f.data(), n) != 0)
			fail("reply does not encode back to its bytes");
	}
	return 0;
}
