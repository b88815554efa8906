#ifndef _FUZZ_FUZZ_COMMON_H_
#define _FUZZ_FUZZ_COMMON_H_

// Shared by the codec fuzz targets: the low arena as allocator, and the
// checks run on every input.
//
// An input that decodes must re-encode, decode again to exactly the bytes
// re-encoded, and re-encode to the same bytes; every decode, successful or
// not, must be undone by its release down to the last block. Any breach
// aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/libidl/idl_schema.h"
#include "tests/host/codec/low_arena.h"

struct idl_registry_entry {
	const char *name;
	const idl_schema *schema;
};
extern const idl_registry_entry idl_registry[];
extern const uint32_t idl_registry_count;
extern const idl_registry_entry idl_compact_registry[];
extern const uint32_t idl_compact_registry_count;

// FUZZ_CTLV: the compact network-order form of the configuration blobs.
enum fuzz_form { FUZZ_TLV, FUZZ_IDR, FUZZ_CTLV };

[[noreturn]] static inline void fuzz_fail(const char *what, const idl_schema *s)
{
	fprintf(stderr, "codec fuzz: %s (%s)\n", what, s->name);
	abort();
}

static inline low_arena &fuzz_arena()
{
	static low_arena arena(256u << 20);
	return arena;
}

static inline int32_t fuzz_decode(const idl_schema *s, fuzz_form f, void *rec, void *map,
    const uint8_t *in, uint32_t len, low_arena &a)
{
	if (f == FUZZ_TLV)
		return idl_tlv_decode(s, rec, map, in, len, low_arena::alloc_cb, &a);
	if (f == FUZZ_CTLV)
		return idl_ctlv_decode(s, rec, map, in, len, low_arena::alloc_cb, &a);
	return idl_idr_decode(s, rec, in, len, low_arena::alloc_cb, &a);
}

static inline uint32_t fuzz_encode(const idl_schema *s, fuzz_form f, const void *rec,
    const void *map, uint8_t *buf, uint32_t len)
{
	if (f == FUZZ_TLV)
		return idl_tlv_encode(s, rec, map, buf, len);
	if (f == FUZZ_CTLV)
		return idl_ctlv_encode(s, rec, map, buf, len);
	return idl_idr_encode(s, rec, buf, len);
}

static inline void fuzz_release(const idl_schema *s, fuzz_form f, void *rec, void *map,
    low_arena &a)
{
	if (f == FUZZ_TLV)
		idl_tlv_release(s, rec, map, low_arena::free_cb, &a);
	else if (f == FUZZ_CTLV)
		idl_ctlv_release(s, rec, low_arena::free_cb, &a);
	else
		idl_idr_release(s, rec, low_arena::free_cb, &a);
}

// The generic codecs alone, never a generated one.
static inline uint32_t fuzz_encode_generic(const idl_schema *s, fuzz_form f, const void *rec,
    const void *map, uint8_t *buf, uint32_t len)
{
	if (f == FUZZ_TLV)
		return idl_tlv_encode_generic(s, rec, map, buf, len);
	return idl_idr_encode_generic(s, rec, buf, len);
}

// Two decoded records (with their maps) that the generic encoder must turn
// into the same bytes.
static inline void fuzz_same_records(const idl_schema *s, fuzz_form f, const void *rec, const void *map,
    const void *other, const void *omap, const char *what)
{
	uint32_t n = fuzz_encode_generic(s, f, rec, map, nullptr, 0);
	std::vector<uint8_t> e(n), g(n);
	if (fuzz_encode_generic(s, f, other, omap, nullptr, 0) != n)
		fuzz_fail(what, s);
	fuzz_encode_generic(s, f, rec, map, e.data(), n);
	fuzz_encode_generic(s, f, other, omap, g.data(), n);
	if (e != g)
		fuzz_fail(what, s);
}

// The generated decoders against the generic one on the same input and the
// same refused allocation: the same result and, when it decoded, a record
// that encodes to the same bytes.
static inline void fuzz_against_generic(const idl_schema *s, fuzz_form f, const void *rec,
    const void *map, int32_t r, unsigned fail_at, const uint8_t *in, size_t size, low_arena &a)
{
	std::vector<uint64_t> grec(s->rec_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	std::vector<uint64_t> gmap(s->map_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	void *gm = map != nullptr ? gmap.data() : nullptr;
	a.fail_at(fail_at);
	int32_t gr = f == FUZZ_TLV ?
	    idl_tlv_decode_generic(s, grec.data(), gm, in, (uint32_t)size, low_arena::alloc_cb, &a) :
	    idl_idr_decode_generic(s, grec.data(), in, (uint32_t)size, low_arena::alloc_cb, &a);
	a.fail_at(0);
	if (gr != r)
		fuzz_fail("generated and generic decoders give different results", s);
	if (r >= 0)
		fuzz_same_records(s, f, rec, map, grec.data(), gm, "generated and generic decoders give different records");
	fuzz_release(s, f, grec.data(), gm, a);
}

// The decoders again into an idl_arena, whose blocks they carve without
// the callback, from memory left garbage by the last input: the same
// result and, when it decoded, the same encoding as the callback's record.
static inline void fuzz_against_arena(const idl_schema *s, fuzz_form f, const void *rec,
    const void *map, int32_t r, unsigned fail_at, const uint8_t *in, size_t size)
{
	static low_arena region_mem(80u << 20);
	static idl_arena ia = { (uint8_t *)region_mem.alloc(64u << 20), 0, 64u << 20, nullptr, nullptr };
	memset(ia.base, 0xA5, ia.top);
	ia.top = 0;
	std::vector<uint64_t> arec(s->rec_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	std::vector<uint64_t> amap(s->map_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	void *am = map != nullptr ? amap.data() : nullptr;
	int32_t ar = f == FUZZ_TLV ? idl_tlv_decode(s, arec.data(), am, in, (uint32_t)size, idl_arena_alloc, &ia) :
				     idl_idr_decode(s, arec.data(), in, (uint32_t)size, idl_arena_alloc, &ia);
	if (ar == IDL_ENOMEM || (fail_at != 0 && r == IDL_ENOMEM))
		return;
	if (ar != r)
		fuzz_fail("arena and callback decodes give different results", s);
	if (r >= 0)
		fuzz_same_records(s, f, rec, map, arec.data(), am, "arena and callback decodes give different records");
}

// One input against one schema. fail_at refuses that allocation (0: none).
static inline void fuzz_one(const idl_schema *s, fuzz_form f, bool with_map, unsigned fail_at,
    const uint8_t *in, size_t size)
{
	low_arena &a = fuzz_arena();
	a.reset();
	if (size > 1u << 20)
		return;
	// Record and map storage as a caller has it: uninitialised.
	std::vector<uint64_t> rec(s->rec_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	std::vector<uint64_t> map(s->map_size / 8 + 2, 0x5a5a5a5a5a5a5a5aull);
	void *m = with_map && f != FUZZ_IDR ? map.data() : nullptr;

	a.fail_at(fail_at);
	int32_t r = fuzz_decode(s, f, rec.data(), m, in, (uint32_t)size, a);
	a.fail_at(0);
	if (r > (int32_t)size)
		fuzz_fail("decoder consumed more than its input", s);
	if (r < -3)
		fuzz_fail("decoder result outside the contract", s);
	if (r == IDL_ENOMEM && fail_at == 0 && a.refused() == 0)
		fuzz_fail("no memory reported with memory to spare", s);
	if (f != FUZZ_CTLV) {
		fuzz_against_generic(s, f, rec.data(), m, r, fail_at, in, size, a);
		fuzz_against_arena(s, f, rec.data(), m, r, fail_at, in, size);
	}

	if (r >= 0) {
		uint32_t n = fuzz_encode(s, f, rec.data(), m, nullptr, 0);
		if (n % 4 != 0)
			fuzz_fail("encoding not a multiple of 4", s);
		std::vector<uint8_t> e1(n + 4, 0xEE);
		if (fuzz_encode(s, f, rec.data(), m, e1.data(), n) != n || e1[n] != 0xEE)
			fuzz_fail("encoder wrote other than it measured", s);
		// A short buffer is filled partly, never past its end.
		if (n > 0) {
			std::vector<uint8_t> shortb(n, 0xEE);
			if (fuzz_encode(s, f, rec.data(), m, shortb.data(), n / 2) != n)
				fuzz_fail("short buffer changed the length", s);
			for (uint32_t i = n / 2; i < n; i++)
				if (shortb[i] != 0xEE)
					fuzz_fail("encoder wrote past a short buffer", s);
			// A generated encoder writes the generic one's bytes, whole and cut.
			if (f != FUZZ_CTLV) {
				std::vector<uint8_t> g(n, 0xEE);
				if (fuzz_encode_generic(s, f, rec.data(), m, g.data(), n / 2) != n ||
				    memcmp(g.data(), shortb.data(), n) != 0)
					fuzz_fail("generated and generic encoders differ on a short buffer", s);
				if (fuzz_encode_generic(s, f, rec.data(), m, g.data(), n) != n ||
				    memcmp(g.data(), e1.data(), n) != 0)
					fuzz_fail("generated and generic encoders differ", s);
			}
		}
		std::vector<uint64_t> rec2(s->rec_size / 8 + 2), map2(s->map_size / 8 + 2);
		void *m2 = m ? map2.data() : nullptr;
		int32_t r2 = fuzz_decode(s, f, rec2.data(), m2, e1.data(), n, a);
		if (r2 != (int32_t)n)
			fuzz_fail("re-encoded record does not decode to its length", s);
		std::vector<uint8_t> e2(n + 4, 0xEE);
		if (fuzz_encode(s, f, rec2.data(), m2, e2.data(), n) != n ||
		    memcmp(e1.data(), e2.data(), n) != 0)
			fuzz_fail("second round trip changed the bytes", s);
		fuzz_release(s, f, rec2.data(), m2, a);
	}
	fuzz_release(s, f, rec.data(), m, a);
	if (a.live() != 0)
		fuzz_fail("release left blocks behind", s);
}

// A target of one schema's decoders. Input: [flags][bytes]; flags bit 0:
// IDR, bit 1: TLV with a presence map, bits 4-7: refuse that allocation.
static inline void fuzz_schema_input(const idl_schema *s, const uint8_t *data, size_t size)
{
	if (size < 1)
		return;
	uint8_t f = data[0];
	fuzz_one(s, (f & 1) ? FUZZ_IDR : FUZZ_TLV, (f & 2) != 0, f >> 4, data + 1, size - 1);
}

#endif
