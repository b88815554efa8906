// The compact network-order TLV form of the configuration blobs: records of
// scalars, fixed and variable byte strings, u32 arrays and nested records,
// each field one item [u16 id][u16 length][value] with every number
// big-endian and each item padded to a multiple of 4.
#include "lib/libidl/idl_subr.h"

using namespace idl;

namespace {

constexpr uint32_t CTLV_HDR = 4;

// Value length of a field other than a nested record, or IDL_CTLV_TOOBIG.
uint32_t value_len(const idl_field *f, const uint8_t *rec)
{
	switch (f->kind) {
	case IDL_K_U8:
		return 1;
	case IDL_K_U16:
		return 2;
	case IDL_K_U32:
		return 4;
	case IDL_K_U64:
		return 8;
	case IDL_K_BYTEARR:
		return f->count;
	case IDL_K_BYTES: {
		uint32_t n = rd32(rec, f->off + 4);
		return n > IDL_CTLV_MAXLEN ? IDL_CTLV_TOOBIG : n;
	}
	case IDL_K_U32VEC: {
		uint32_t n = rd32(rec, f->off + 4);
		return n > IDL_CTLV_MAXELEMS ? IDL_CTLV_TOOBIG : 4 * n;
	}
	}
	return 0;
}

void put_value(uint8_t *v, const idl_field *f, const uint8_t *rec)
{
	switch (f->kind) {
	case IDL_K_U8:
		v[0] = rd8(rec, f->off);
		break;
	case IDL_K_U16:
		be16enc(v, rd16(rec, f->off));
		break;
	case IDL_K_U32:
		be32enc(v, rd32(rec, f->off));
		break;
	case IDL_K_U64:
		be64enc(v, rd64(rec, f->off));
		break;
	case IDL_K_BYTEARR:
		if (rec != nullptr)
			copy(v, rec + f->off, f->count);
		else
			zero(v, f->count);
		break;
	case IDL_K_BYTES: {
		uint32_t n = rd32(rec, f->off + 4);
		if (n != 0)
			copy(v, rdptr(rec, f->off), n);
		break;
	}
	case IDL_K_U32VEC: {
		uint32_t n = rd32(rec, f->off + 4);
		const uint8_t *e = rdptr(rec, f->off);
		for (uint32_t i = 0; i < n; i++)
			be32enc(v + 4 * i, he32dec(e + 4 * i));
		break;
	}
	}
}

// The whole encoding's length, writing what fits of it into buf[0, cap).
uint64_t encode(const idl_schema *s, const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t cap)
{
	uint64_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		if (map != nullptr && !flag_isset(map, f))
			continue;
		uint64_t L;
		if (f->kind == IDL_K_NESTED) {
			const uint8_t *nmap = map != nullptr ? map + f->map_off : nullptr;
			bool room = buf != nullptr && cap >= p + CTLV_HDR;
			L = encode(f->sub, sub(rec, f->off), nmap, room ? buf + p + CTLV_HDR : nullptr,
			    room ? cap - p - CTLV_HDR : 0);
			if (L > IDL_CTLV_MAXLEN)
				return IDL_CTLV_TOOBIG;
			if (room) {
				be16enc(buf + p, (uint16_t)f->id);
				be16enc(buf + p + 2, (uint16_t)L);
			}
		} else {
			L = value_len(f, rec);
			if (L == IDL_CTLV_TOOBIG)
				return IDL_CTLV_TOOBIG;
			if (buf != nullptr && cap >= p + CTLV_HDR + L) {
				be16enc(buf + p, (uint16_t)f->id);
				be16enc(buf + p + 2, (uint16_t)L);
				put_value(buf + p + CTLV_HDR, f, rec);
			}
		}
		uint64_t e = p + CTLV_HDR + L;
		p = roundup4(e);
		if (buf != nullptr && cap >= p)
			zero(buf + e, p - e);
	}
	return p;
}

// Whether a decoded record holds storage of its own.
bool owns_storage(const idl_schema *s, const uint8_t *rec)
{
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		if ((f->kind == IDL_K_BYTES || f->kind == IDL_K_U32VEC) && he32dec(rec + f->off) != 0)
			return true;
		if (f->kind == IDL_K_NESTED && f->sub->owns && owns_storage(f->sub, rec + f->off))
			return true;
	}
	return false;
}

int32_t decode(const idl_schema *s, uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t n,
    idl_alloc_fn alloc, void *arg);

int32_t decode_value(const idl_field *f, uint8_t *rec, uint8_t *map, const uint8_t *v, uint32_t L,
    idl_alloc_fn alloc, void *arg)
{
	uint8_t *at = rec + f->off;
	switch (f->kind) {
	case IDL_K_U8:
		if (L < 1)
			return IDL_EMALFORMED;
		at[0] = v[0];
		return 0;
	case IDL_K_U16:
		if (L < 2)
			return IDL_EMALFORMED;
		he16enc(at, be16dec(v));
		return 0;
	case IDL_K_U32:
		if (L < 4)
			return IDL_EMALFORMED;
		he32enc(at, be32dec(v));
		return 0;
	case IDL_K_U64:
		if (L < 8)
			return IDL_EMALFORMED;
		he64enc(at, be64dec(v));
		return 0;
	case IDL_K_BYTEARR:
		copy(at, v, L < f->count ? L : f->count);
		return 0;
	case IDL_K_BYTES:
	case IDL_K_U32VEC: {
		if (he32dec(at) != 0)
			return IDL_EMALFORMED;
		bool vec = f->kind == IDL_K_U32VEC;
		uint32_t cnt = vec ? L / 4 : L, size = vec ? 4 * cnt : L;
		he32enc(at + 4, cnt);
		if (size == 0)
			return 0;
		dctx c = { alloc, arg, 0, false };
		uint32_t word;
		uint8_t *p = xalloc(&c, size, &word);
		if (p == nullptr) {
			he32enc(at + 4, 0);
			return IDL_ENOMEM;
		}
		if (vec) {
			for (uint32_t i = 0; i < cnt; i++)
				he32enc(p + 4 * i, be32dec(v + 4 * i));
		} else {
			copy(p, v, size);
		}
		he32enc(at, word);
		return 0;
	}
	case IDL_K_NESTED: {
		if (f->sub->owns && owns_storage(f->sub, at))
			return IDL_EMALFORMED;
		int32_t r = decode(f->sub, at, map != nullptr ? map + f->map_off : nullptr, v, L, alloc, arg);
		if (r < 0)
			return r;
		return (uint32_t)r == L ? 0 : IDL_EMALFORMED;
	}
	}
	return 0;
}

int32_t decode(const idl_schema *s, uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t n,
    idl_alloc_fn alloc, void *arg)
{
	zero(rec, s->rec_size);
	if (map != nullptr)
		zero(map, s->map_size);
	uint64_t p = 0;
	uint32_t next = 0;      // items mostly come in declaration order
	for (;;) {
		if (p + CTLV_HDR > n)
			return (int32_t)p;
		uint32_t id = be16dec(in + p), L = be16dec(in + p + 2);
		uint64_t e = p + CTLV_HDR + L;
		if (e > n)
			return (int32_t)p;
		const idl_field *f = next < s->nfields && s->fields[next].id == id ? &s->fields[next] : find_field(s, id);
		if (f != nullptr)
			next = (uint32_t)(f - s->fields) + 1;
		if (f != nullptr && !(map != nullptr && flag_isset(map, f))) {
			int32_t r = decode_value(f, rec, map, in + p + CTLV_HDR, L, alloc, arg);
			if (r < 0)
				return r;
			if (map != nullptr)
				flag_set(map, f);
		}
		p = roundup4(e);
		if (p > n)
			return (int32_t)e;
	}
}

void release(const idl_schema *s, uint8_t *rec, idl_free_fn fr, void *arg)
{
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		if (f->kind == IDL_K_NESTED) {
			if (f->sub->owns)
				release(f->sub, rec + f->off, fr, arg);
		} else if (f->kind == IDL_K_BYTES || f->kind == IDL_K_U32VEC) {
			uint8_t *p = ptrat(rec, f->off);
			if (p != nullptr && fr != nullptr)
				fr(p, arg);
		}
	}
}

}  // namespace

uint32_t idl_ctlv_encode(const idl_schema *s, const void *rec, const void *map, void *buf, uint32_t len)
{
	uint64_t r = encode(s, (const uint8_t *)rec, (const uint8_t *)map, (uint8_t *)buf, buf ? len : 0);
	return r > 0xFFFFFFFFu ? IDL_CTLV_TOOBIG : (uint32_t)r;
}

int32_t idl_ctlv_decode(const idl_schema *s, void *rec, void *map, const void *in, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	if (in == nullptr)
		len = 0;
	return decode(s, (uint8_t *)rec, (uint8_t *)map, (const uint8_t *)in, len, alloc, arg);
}

void idl_ctlv_release(const idl_schema *s, void *rec, idl_free_fn fr, void *arg)
{
	if (rec != nullptr)
		release(s, (uint8_t *)rec, fr, arg);
}
