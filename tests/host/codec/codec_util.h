#ifndef _TESTS_HOST_CODEC_CODEC_UTIL_H_
#define _TESTS_HOST_CODEC_CODEC_UTIL_H_

// Schema-generic drivers of the codecs for the host tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

#endif
