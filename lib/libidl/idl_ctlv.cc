// The compact network-order TLV form of the configuration blobs: records of
// scalars, fixed and variable byte strings, u32 arrays, nested records and
// fixed arrays of records, each field one item [u16 id][u16 length][value]
// (an array of records one item a slot) with every number big-endian and
// each item padded to a multiple of 4.
#include "lib/libidl/idl_subr.h"

using namespace idl;

namespace {

constexpr uint32_t CTLV_HDR = 4;

void put_value(uint8_t *v, const idl_field *f, const uint8_t *rec);

uint32_t scalar_width(uint8_t kind)
{
	switch (kind) {
	case IDL_K_U8:
		return 1;
	case IDL_K_U16:
		return 2;
	case IDL_K_U32:
		return 4;
	case IDL_K_U64:
		return 8;
	}
	return 0;
}

// Records a nested or array field holds.
uint32_t elems(const idl_field *f) { return f->kind == IDL_K_NESTED ? 1 : f->count; }

// A big-endian scalar into the record's host order.
void get_scalar(uint8_t *at, uint8_t kind, const uint8_t *v)
{
	switch (kind) {
	case IDL_K_U8:
		at[0] = v[0];
		break;
	case IDL_K_U16:
		he16enc(at, be16dec(v));
		break;
	case IDL_K_U32:
		he32enc(at, be32dec(v));
		break;
	case IDL_K_U64:
		he64enc(at, be64dec(v));
		break;
	}
}

// The big-endian IDR image of a fixed-size record: its fields at natural
// alignment, nested records on 4 and the whole rounded to 4; a host-order
// record keeps its own IDR image. Writes it to out (zeroed, of the image's
// length) when given; gives the length.
uint32_t image_put(const idl_schema *s, const uint8_t *rec, uint8_t *out)
{
	uint32_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		uint8_t *o = nullptr;
		uint32_t n, w = scalar_width(f->kind);
		if (w != 0) {
			p = (uint32_t)roundup(p, w < 4 ? w : 4);
			if (out != nullptr)
				put_value(out + p, f, rec);
			p += w;
			continue;
		}
		if (f->kind == IDL_K_BYTEARR) {
			if (out != nullptr && rec != nullptr)
				copy(out + p, rec + f->off, f->count);
			p += f->count;
			continue;
		}
		p = (uint32_t)roundup4(p);
		for (uint32_t k = 0; k < elems(f); k++) {
			const uint8_t *r = sub(rec, f->off + k * f->sub->rec_size);
			o = out != nullptr ? out + p : nullptr;
			if (f->sub->compact) {
				n = image_put(f->sub, r, o);
			} else {
				n = idl_idr_encode(f->sub, r, nullptr, 0);
				if (o != nullptr)
					idl_idr_encode(f->sub, r, o, n);
			}
			p += n;
		}
	}
	return (uint32_t)roundup4(p);
}

// Reads an image of the record's length (the caller checked it) into rec.
int32_t image_get(const idl_schema *s, uint8_t *rec, const uint8_t *in)
{
	uint32_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		uint8_t *at = rec + f->off;
		uint32_t w = scalar_width(f->kind);
		if (w != 0) {
			p = (uint32_t)roundup(p, w < 4 ? w : 4);
			get_scalar(at, f->kind, in + p);
			p += w;
			continue;
		}
		if (f->kind == IDL_K_BYTEARR) {
			copy(at, in + p, f->count);
			p += f->count;
			continue;
		}
		p = (uint32_t)roundup4(p);
		for (uint32_t k = 0; k < elems(f); k++) {
			uint8_t *r = at + k * f->sub->rec_size;
			uint32_t n = f->sub->compact ? image_put(f->sub, r, nullptr) : idl_idr_encode(f->sub, r, nullptr, 0);
			int32_t e = f->sub->compact ? image_get(f->sub, r, in + p)
						    : idl_idr_decode(f->sub, r, in + p, n, nullptr, nullptr);
			if (e < 0)
				return IDL_EMALFORMED;
			p += n;
		}
	}
	return 0;
}

uint64_t encode(const idl_schema *s, const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t cap);

// Value length of a field written as one value, or IDL_CTLV_TOOBIG.
uint32_t value_len(const idl_field *f, const uint8_t *rec)
{
	if (scalar_width(f->kind) != 0)
		return scalar_width(f->kind);
	switch (f->kind) {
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
	case IDL_K_NESTED:
	case IDL_K_RECARR: {
		uint64_t n = (uint64_t)elems(f) *
		    image_put(f->sub, sub(rec, f->off), nullptr);
		return n > IDL_CTLV_MAXLEN ? IDL_CTLV_TOOBIG : (uint32_t)n;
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
	case IDL_K_NESTED:
	case IDL_K_RECARR: {
		uint32_t cnt = elems(f);
		uint32_t n = image_put(f->sub, sub(rec, f->off), nullptr);
		zero(v, (uint64_t)cnt * n);
		for (uint32_t k = 0; k < cnt; k++)
			image_put(f->sub, sub(rec, f->off + k * f->sub->rec_size), v + k * n);
		break;
	}
	}
}

// One item holding a nested record's own encoding: compact, or host-order
// TLV for a host-order record. Gives the end of the item's padding.
uint64_t put_nested(const idl_field *f, const uint8_t *rec, const uint8_t *map, uint8_t *buf,
    uint64_t cap, uint64_t p)
{
	bool room = buf != nullptr && cap >= p + CTLV_HDR;
	uint8_t *v = room ? buf + p + CTLV_HDR : nullptr;
	uint64_t vcap = room ? cap - p - CTLV_HDR : 0;
	uint64_t L;
	if (f->sub->compact) {
		L = encode(f->sub, rec, map, v, vcap);
	} else {
		L = idl_tlv_encode(f->sub, rec, map, v, (uint32_t)(vcap > 0xFFFFFFFFu ? 0xFFFFFFFFu : vcap));
		if (v != nullptr && L > vcap)
			room = false;
	}
	if (L > IDL_CTLV_MAXLEN)
		return IDL_CTLV_TOOBIG;
	if (room) {
		be16enc(buf + p, (uint16_t)f->id);
		be16enc(buf + p + 2, (uint16_t)L);
	}
	uint64_t e = p + CTLV_HDR + L;
	uint64_t q = roundup4(e);
	if (buf != nullptr && cap >= q)
		zero(buf + e, q - e);
	return q;
}

// The whole encoding's length, writing what fits of it into buf[0, cap).
uint64_t encode(const idl_schema *s, const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t cap)
{
	uint64_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		if (map != nullptr && !flag_isset(map, f))
			continue;
		if ((f->kind == IDL_K_NESTED || f->kind == IDL_K_RECARR) && !f->image) {
			uint32_t cnt = elems(f);
			for (uint32_t k = 0; k < cnt; k++) {
				const uint8_t *nmap = map != nullptr ? map + f->map_off + k * f->sub->map_size : nullptr;
				p = put_nested(f, sub(rec, f->off + k * f->sub->rec_size), nmap, buf, cap, p);
				if (p == IDL_CTLV_TOOBIG)
					return IDL_CTLV_TOOBIG;
			}
			continue;
		}
		uint64_t L = value_len(f, rec);
		if (L == IDL_CTLV_TOOBIG)
			return IDL_CTLV_TOOBIG;
		if (buf != nullptr && cap >= p + CTLV_HDR + L) {
			be16enc(buf + p, (uint16_t)f->id);
			be16enc(buf + p + 2, (uint16_t)L);
			put_value(buf + p + CTLV_HDR, f, rec);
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
		if ((f->kind == IDL_K_NESTED || f->kind == IDL_K_RECARR) && f->sub->owns) {
			uint32_t cnt = elems(f);
			for (uint32_t k = 0; k < cnt; k++)
				if (owns_storage(f->sub, rec + f->off + k * f->sub->rec_size))
					return true;
		}
	}
	return false;
}

int32_t decode(const idl_schema *s, uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t n,
    idl_alloc_fn alloc, void *arg);

// A nested record from the whole of an item's value.
int32_t decode_nested(const idl_schema *s, uint8_t *at, uint8_t *map, const uint8_t *v, uint32_t L,
    idl_alloc_fn alloc, void *arg)
{
	if (s->owns && owns_storage(s, at))
		return IDL_EMALFORMED;
	int32_t r = s->compact ? decode(s, at, map, v, L, alloc, arg) : idl_tlv_decode(s, at, map, v, L, alloc, arg);
	if (r < 0)
		return r;
	return (uint32_t)r == L ? 0 : IDL_EMALFORMED;
}

// A record's image (exactly), or an array's images: as many as the value
// holds up to the array's size, a short one malformed, the rest zero.
int32_t decode_images(const idl_field *f, uint8_t *at, const uint8_t *v, uint32_t L)
{
	uint32_t n = image_put(f->sub, at, nullptr);
	if (f->kind == IDL_K_NESTED)
		return L == n ? image_get(f->sub, at, v) : IDL_EMALFORMED;
	zero(at, (uint64_t)f->count * f->sub->rec_size);
	uint32_t off = 0;
	for (uint32_t k = 0; off < L && k < f->count; k++, off += n) {
		if (L - off < n)
			return IDL_EMALFORMED;
		int32_t r = image_get(f->sub, at + k * f->sub->rec_size, v + off);
		if (r < 0)
			return r;
	}
	return 0;
}

int32_t decode_value(const idl_field *f, uint8_t *rec, uint8_t *map, const uint8_t *v, uint32_t L,
    idl_alloc_fn alloc, void *arg)
{
	uint8_t *at = rec + f->off;
	switch (f->kind) {
	case IDL_K_U8:
	case IDL_K_U16:
	case IDL_K_U32:
	case IDL_K_U64:
		if (L < scalar_width(f->kind))
			return IDL_EMALFORMED;
		get_scalar(at, f->kind, v);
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
	case IDL_K_NESTED:
	case IDL_K_RECARR:
		if (f->image)
			return decode_images(f, at, v, L);
		return decode_nested(f->sub, at, map != nullptr ? map + f->map_off : nullptr, v, L, alloc, arg);
	}
	return 0;
}

// An array of records an item a slot: the item at p fills slot 0, and each
// item of the same id that starts right at the end of the one before (no
// padding between slots) the next; items past the array are read and
// dropped. *end: the end of the last.
int32_t decode_slots(const idl_field *f, uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t n, uint64_t p,
    uint64_t *end, idl_alloc_fn alloc, void *arg)
{
	const idl_schema *s = f->sub;
	uint8_t *base = rec + f->off;
	for (uint32_t k = 0; s->owns && k < f->count; k++)
		if (owns_storage(s, base + k * s->rec_size))
			return IDL_EMALFORMED;
	zero(base, (uint64_t)f->count * s->rec_size);
	for (uint32_t k = 0;; k++) {
		uint32_t L = be16dec(in + p + 2);
		if (k < f->count) {
			uint8_t *m = map != nullptr ? map + f->map_off + k * s->map_size : nullptr;
			int32_t r = decode_nested(s, base + k * s->rec_size, m, in + p + CTLV_HDR, L, alloc, arg);
			if (r < 0)
				return r;
		}
		*end = p + CTLV_HDR + L;
		p = *end;
		if (p + CTLV_HDR > n || be16dec(in + p) != f->id || p + CTLV_HDR + be16dec(in + p + 2) > n)
			return 0;
	}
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
			int32_t r = f->kind == IDL_K_RECARR && !f->image
			    ? decode_slots(f, rec, map, in, n, p, &e, alloc, arg)
			    : decode_value(f, rec, map, in + p + CTLV_HDR, L, alloc, arg);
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
		if (f->kind == IDL_K_NESTED || f->kind == IDL_K_RECARR) {
			uint32_t cnt = elems(f);
			for (uint32_t k = 0; f->sub->owns && f->sub->compact && k < cnt; k++)
				release(f->sub, rec + f->off + k * f->sub->rec_size, fr, arg);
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
