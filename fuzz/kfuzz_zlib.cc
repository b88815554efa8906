// zlib's raw deflate decoding, the reference the kernel's decoders are
// compared with (host side: the kernel world has no zlib).
#include <cstddef>
#include <cstdint>

#include <zlib.h>

// 0: the stream ended within cap bytes of output (*outlen of them);
// 1: zlib refuses it or the input ends first; 2: more than cap bytes.
extern "C" int kfuzz_zlib_raw_inflate(const uint8_t *in, size_t inlen, uint8_t *out, size_t cap, size_t *outlen)
{
	z_stream s = {};
	if (inflateInit2(&s, -15) != Z_OK)
		return 1;
	uint8_t spill[1];
	s.next_in = const_cast<uint8_t *>(in);
	s.avail_in = (uInt)inlen;
	s.next_out = out;
	s.avail_out = (uInt)cap;
	int result = 1;
	for (;;) {
		int r = inflate(&s, Z_NO_FLUSH);
		if (r == Z_STREAM_END) {
			result = s.next_out == spill + 1 ? 2 : 0;
			break;
		}
		if (r != Z_OK)
			break;
		if (s.avail_out == 0) {
			if (s.next_out == spill + 1) {
				result = 2;
				break;
			}
			// One byte more shows whether the stream goes on.
			s.next_out = spill;
			s.avail_out = 1;
		}
	}
	*outlen = cap - (s.next_out == spill || s.next_out == spill + 1 ? 0 : s.avail_out);
	inflateEnd(&s);
	return result;
}
