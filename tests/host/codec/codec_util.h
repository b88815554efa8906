#ifndef _TESTS_HOST_CODEC_CODEC_UTIL_H_
#define _TESTS_HOST_CODEC_CODEC_UTIL_H_

// Schema-generic drivers of the codecs for the host tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libidl/idl_schema.h"
#include "tests/host/codec/golden_vectors.h"
#include "tests/host/codec/low_arena.h"

static inline int32_t codec_decode(const idl_schema *s, gv_form form, void *rec, void *map,
    const void *in, uint32_t len, low_arena *arena)
{
	idl_alloc_fn a = arena ? low_arena::alloc_cb : nullptr;
	if (form == GV_TLV)
		return idl_tlv_decode(s, rec, map, in, len, a, arena);
	return idl_idr_decode(s, rec, in, len, a, arena);
}

static inline uint32_t codec_encode(const idl_schema *s, gv_form form, const void *rec,
    const void *map, void *buf, uint32_t len)
{
	if (form == GV_TLV)
		return idl_tlv_encode(s, rec, map, buf, len);
	return idl_idr_encode(s, rec, buf, len);
}

static inline void codec_release(const idl_schema *s, gv_form form, void *rec, void *map,
    low_arena *arena)
{
	if (form == GV_TLV)
		idl_tlv_release(s, rec, map, low_arena::free_cb, arena);
	else
		idl_idr_release(s, rec, low_arena::free_cb, arena);
}

// The generic codecs alone, never a generated one.
static inline uint32_t codec_encode_generic(const idl_schema *s, gv_form form, const void *rec,
    const void *map, uint8_t *buf, uint32_t len)
{
	return form == GV_TLV ? idl_tlv_encode_generic(s, rec, map, buf, len) :
	    idl_idr_encode_generic(s, rec, buf, len);
}

// Record and map storage of a schema, filled with garbage as a caller's
// would be: the decoders must zero what they use.
class any_record {
public:
	explicit any_record(const idl_schema *s)
	    : rec_((s->rec_size + 7) / 8 + 1), map_((s->map_size + 7) / 8 + 1)
	{
		memset(rec_.data(), 0x5A, rec_.size() * 8);
		memset(map_.data(), 0x5A, map_.size() * 8);
	}
	void *rec() { return rec_.data(); }
	void *map() { return map_.data(); }
	void *map_for(gv_form f) { return f == GV_TLV ? map() : nullptr; }

private:
	std::vector<uint64_t> rec_;
	std::vector<uint64_t> map_;
};

// Bytes as two hex digits each, a space after every fourth. The round trips
// hex every record they build: no formatted print a byte.
static inline std::string hex(const void *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	s.reserve(n * 2 + n / 4);
	for (size_t i = 0; i < n; i++) {
		uint8_t c = ((const uint8_t *)p)[i];
		s += d[c >> 4];
		s += d[c & 15];
		if (i % 4 == 3)
			s += ' ';
	}
	return s;
}

// Copies bytes into the arena and returns them, for pointers in records.
static inline uint8_t *low_copy(low_arena &a, const void *p, uint32_t n)
{
	uint8_t *d = (uint8_t *)a.alloc(n ? n : 1);
	memcpy(d, p, n);
	return d;
}

// The generated decoders and the generic one on the same bytes: the same
// result and, failed or not, records that encode alike (a failure leaves
// the fields before it; a length it stored may announce more than the
// record holds, which is not encoded here). The generated result.
static inline int32_t expect_decoders_agree(const idl_schema *s, gv_form form, const uint8_t *in, uint32_t len,
    bool with_map, low_arena *arena, const std::string &what)
{
	any_record a(s), b(s);
	void *am = with_map ? a.map() : nullptr, *bm = with_map ? b.map() : nullptr;
	int32_t ra, rb;
	if (form == GV_TLV) {
		ra = idl_tlv_decode(s, a.rec(), am, in, len, low_arena::alloc_cb, arena);
		rb = idl_tlv_decode_generic(s, b.rec(), bm, in, len, low_arena::alloc_cb, arena);
	} else {
		ra = idl_idr_decode(s, a.rec(), in, len, low_arena::alloc_cb, arena);
		rb = idl_idr_decode_generic(s, b.rec(), in, len, low_arena::alloc_cb, arena);
	}
	EXPECT_EQ(ra, rb) << what << ": " << hex(in, len);
	uint32_t n = codec_encode_generic(s, form, a.rec(), am, nullptr, 0);
	EXPECT_EQ(codec_encode_generic(s, form, b.rec(), bm, nullptr, 0), n) << what;
	if (ra >= 0 || n <= 1u << 16) {
		std::vector<uint8_t> ea(n), eb(n);
		codec_encode_generic(s, form, a.rec(), am, ea.data(), n);
		codec_encode_generic(s, form, b.rec(), bm, eb.data(), n);
		EXPECT_EQ(ea, eb) << what << ": " << hex(in, len);
	}
	codec_release(s, form, a.rec(), am, arena);
	codec_release(s, form, b.rec(), bm, arena);
	return ra;
}

#endif
