// IDR encoding: the record laid out field after field, no ids, lengths only
// for variable parts, padded to a multiple of 4.
#include "lib/libidl/idl_subr.h"

namespace idl {

static uint64_t idr_enc_g(const idl_schema *s, const uint8_t *rec, uint8_t *buf,
    uint64_t L, uint32_t depth, bool gen);

static inline uint64_t align_to(uint8_t *buf, uint64_t p, uint64_t L,
    uint32_t a)
{
	uint64_t q = roundup(p, a);
	if (q > p && q <= L)
		zero(buf + p, q - p);
	return q;
}

// Nested image at p, or only its size when p is past the buffer.
static inline uint64_t enc_sub(const idl_schema *s, const uint8_t *rec,
    uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth, bool gen)
{
	if (p > L)
		return idr_enc_g(s, rec, nullptr, 0, depth + 1, gen);
	return idr_enc_g(s, rec, buf + p, L - p, depth + 1, gen);
}

static uint64_t enc_field(const idl_schema *s, const idl_field *f,
    const uint8_t *rec, uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth, bool gen)
{
	bool net = s->netorder;
	uint64_t n;

	switch (f->kind) {
	case IDL_K_U8:
		if (p + 1 <= L)
			buf[p] = rd8(rec, f->off);
		return p + 1;
	case IDL_K_U16:
	case IDL_K_ANY16:
		if (p + 2 <= L)
			wst16(buf + p, rd16(rec, f->off), net);
		return p + 2;
	case IDL_K_U32:
	case IDL_K_ANY32:
		if (p + 4 <= L)
			wst32(buf + p, rd32(rec, f->off), net);
		return p + 4;
	case IDL_K_U64:
	case IDL_K_ANY64:
		if (p + 8 <= L)
			wst64(buf + p, rd64(rec, f->off), net);
		return p + 8;
	case IDL_K_BITS:
		n = bits_wire(f);
		if (p + n <= L) {
			if (n == 1)
				buf[p] = (uint8_t)bits_rd(rec, f);
			else
				wst32(buf + p, bits_rd(rec, f), net);
		}
		return p + n;
	case IDL_K_BYTEARR:
		n = f->count;
		if (p + n <= L) {
			if (rec != nullptr)
				copy(buf + p, rec + f->off, n);
			else
				zero(buf + p, n);
		}
		return p + n;
	case IDL_K_U32ARR:
		n = 4 * (uint64_t)f->count;
		if (p + n <= L)
			for (uint32_t i = 0; i < f->count; i++)
				wst32(buf + p + 4 * i, rd32(rec, f->off + 4 * i), net);
		return p + n;
	case IDL_K_OPTU8: {
		const uint8_t *v = rdptr(rec, f->off);
		if (p + 1 <= L)
			buf[p] = v ? *v : 0;
		return p + 1;
	}
	case IDL_K_BYTES:
	case IDL_K_U16VEC:
	case IDL_K_U64VEC:
	case IDL_K_U32VEC:
		return idr_vec_enc(buf, p, L, sub(rec, f->off), vec_width(f->kind), net);
	case IDL_K_NESTED:
		return p + enc_sub(f->sub, sub(rec, f->off), buf, p, L, depth, gen);
	case IDL_K_OPTREC:
		// No mark for none: an absent member stands as the zero record.
		return p + enc_sub(f->sub, rdptr(rec, f->off), buf, p, L, depth, gen);
	case IDL_K_RECARR:
		for (uint32_t i = 0; i < f->count; i++)
			p += enc_sub(f->sub, sub(rec, f->off + i * f->sub->rec_size),
			    buf, p, L, depth, gen);
		return p;
	case IDL_K_LIST:
	case IDL_K_PTRLIST: {
		const uint8_t *arr = rdptr(rec, f->off);
		uint32_t cnt = arr ? rd32(rec, f->off + 4) : 0;
		if (p + 4 <= L)
			wst32(buf + p, cnt, net);
		p += 4;
		const idl_schema *es = f->sub;
		for (uint32_t i = 0; i < cnt; i++) {
			// A null entry of a pointer list is written as an empty
			// record, so the image still holds the count it announces.
			const uint8_t *e = f->kind == IDL_K_PTRLIST ?
			    ptrat(arr, 4 * i) : arr + (uint64_t)i * es->rec_size;
			p += enc_sub(es, e, buf, p, L, depth, gen);
		}
		return p;
	}
	}
	return p;
}

static uint64_t enc_union(const idl_schema *s, const uint8_t *rec,
    uint8_t *buf, uint64_t L, uint32_t depth, bool gen)
{
	uint32_t sel = rd32(rec, 0);
	const idl_member *m = find_member(s, sel);
	const uint8_t *mrec = nullptr;
	if (m != nullptr) {
		if (m->byref) {
			mrec = rdptr(rec, s->storage_off);
			if (mrec == nullptr)
				m = nullptr;
		} else {
			mrec = sub(rec, s->storage_off);
		}
	}
	uint32_t magic = s->kind == IDL_S_ENVELOPE ? s->magic_idr : 0;
	uint64_t r = 0;
	if (L >= 12) {
		if (m != nullptr)
			r = idr_enc_g(m->schema, mrec, buf + 12, L - 12, depth + 1, gen);
		wst32(buf, magic, s->netorder);
		wst32(buf + 4, (uint32_t)r, s->netorder);
		wst32(buf + 8, sel, s->netorder);
	} else if (m != nullptr) {
		r = idr_enc_g(m->schema, mrec, nullptr, 0, depth + 1, gen);
	}
	return 12 + r;
}

// The fields of a record from field k on, the first at p (before its
// alignment), and the image's final padding.
static uint64_t enc_fields(const idl_schema *s, const uint8_t *rec, uint8_t *buf,
    uint64_t L, uint64_t p, uint32_t k, uint32_t depth, bool gen)
{
	for (uint32_t i = k; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		p = align_to(buf, p, L, f->idr_align);
		p = enc_field(s, f, rec, buf, p, L, depth, gen);
	}
	return align_to(buf, p, L, 4);
}

// gen: hand schemas with a generated encoder to it.
static uint64_t idr_enc_g(const idl_schema *s, const uint8_t *rec, uint8_t *buf,
    uint64_t L, uint32_t depth, bool gen)
{
	if (depth > IDL_MAX_DEPTH)
		return 0;
	if (gen && s->idr_enc != nullptr)
		return s->idr_enc(rec, buf, L, depth);
	if (s->kind == IDL_S_EXTERN) {
		if (rec == nullptr)
			return 0;
		return s->ext->idr_encode(rec, buf,
		    L > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)L);
	}
	if (s->kind != IDL_S_RECORD)
		return enc_union(s, rec, buf, L, depth, gen);
	return enc_fields(s, rec, buf, L, 0, 0, depth, gen);
}

uint64_t idr_enc(const idl_schema *s, const uint8_t *rec, uint8_t *buf, uint64_t L,
    uint32_t depth)
{
	return idr_enc_g(s, rec, buf, L, depth, true);
}

uint64_t idr_enc_from(const idl_schema *s, const uint8_t *rec, uint8_t *buf, uint64_t L,
    uint64_t p, uint32_t k, uint32_t depth)
{
	// A union has no fields: its generic step whole.
	if (s->kind != IDL_S_RECORD)
		return enc_union(s, rec, buf, L, depth, true);
	return enc_fields(s, rec, buf, L, p, k, depth, true);
}

uint64_t idr_enc_field(const idl_schema *s, const idl_field *f, const uint8_t *rec,
    uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth)
{
	return enc_field(s, f, rec, buf, p, L, depth, true);
}

// --- decoding ---

static int32_t dec_field(const idl_schema *s, const idl_field *f, uint8_t *rec,
    const uint8_t *in, uint32_t L, uint64_t *pp, dctx *c)
{
	bool net = s->netorder;
	uint64_t p = *pp;
	uint8_t *fp = rec + f->off;
	uint32_t w;
	uint64_t n;

	switch (f->kind) {
	case IDL_K_U8:
		if (p + 1 > L)
			return IDL_EMALFORMED;
		*fp = in[p];
		*pp = p + 1;
		return 0;
	case IDL_K_U16:
	case IDL_K_ANY16:
		if (p + 2 > L)
			return IDL_EMALFORMED;
		he16enc(fp, wld16(in + p, net));
		*pp = p + 2;
		return 0;
	case IDL_K_U32:
	case IDL_K_ANY32:
		if (p + 4 > L)
			return IDL_EMALFORMED;
		he32enc(fp, wld32(in + p, net));
		*pp = p + 4;
		return 0;
	case IDL_K_U64:
	case IDL_K_ANY64:
		if (p + 8 > L)
			return IDL_EMALFORMED;
		he64enc(fp, wld64(in + p, net));
		*pp = p + 8;
		return 0;
	case IDL_K_BITS:
		n = bits_wire(f);
		if (p + n > L)
			return IDL_EMALFORMED;
		idl_bits_set(rec, f->off, f->map_off, f->count, n == 1 ? in[p] : wld32(in + p, net));
		*pp = p + n;
		return 0;
	case IDL_K_BYTEARR:
		n = f->count;
		if (p + n > L)
			return IDL_EMALFORMED;
		copy(fp, in + p, n);
		*pp = p + n;
		return 0;
	case IDL_K_U32ARR:
		n = 4 * (uint64_t)f->count;
		if (p + n > L)
			return IDL_EMALFORMED;
		for (uint32_t i = 0; i < f->count; i++)
			he32enc(fp + 4 * i, wld32(in + p + 4 * i, net));
		*pp = p + n;
		return 0;
	case IDL_K_OPTU8: {
		if (p + 1 > L)
			return IDL_EMALFORMED;
		if (c->alloc == nullptr)
			return IDL_ENOMEM;
		uint8_t *b = xalloc(c, 1, &w);
		if (b == nullptr)
			return IDL_ENOMEM;
		*b = in[p];
		he32enc(fp, w);
		*pp = p + 1;
		return 0;
	}
	case IDL_K_BYTES:
	case IDL_K_U16VEC:
	case IDL_K_U64VEC:
	case IDL_K_U32VEC:
		return idr_vec_dec(fp, in, L, pp, vec_width(f->kind), net, c);
	case IDL_K_NESTED: {
		int32_t r = idr_dec(f->sub, fp, in + p, (uint32_t)(L - p), c);
		if (r < 0)
			return r;
		*pp = p + (uint32_t)r;
		return 0;
	}
	case IDL_K_OPTREC: {
		if (p >= L)
			return IDL_EMALFORMED;
		uint8_t *b = xalloc(c, f->sub->rec_size, &w);
		if (b == nullptr)
			return IDL_ENOMEM;
		zero(b, f->sub->rec_size);
		he32enc(fp, w);
		int32_t r = idr_dec(f->sub, b, in + p, (uint32_t)(L - p), c);
		if (r < 0)
			return r;
		*pp = p + (uint32_t)r;
		return 0;
	}
	case IDL_K_RECARR:
		for (uint32_t i = 0; i < f->count; i++) {
			int32_t r = idr_dec(f->sub, fp + i * f->sub->rec_size,
			    in + p, (uint32_t)(L - p), c);
			if (r < 0)
				return r;
			p += (uint32_t)r;
		}
		*pp = p;
		return 0;
	case IDL_K_LIST:
	case IDL_K_PTRLIST:
		return idr_dec_list(f, net, nullptr, 0, f->sub->rec_size, rec, in, L, pp, c);
	}
	return 0;
}

// The fields of a record from field k on, the first at p (before its
// alignment), into a record zeroed before field k.
static int32_t dec_fields(const idl_schema *s, uint8_t *rec, const uint8_t *in,
    uint32_t L, uint64_t p, uint32_t k, dctx *c)
{
	for (uint32_t i = k; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		p = roundup(p, f->idr_align);
		if (p > L)
			return IDL_EMALFORMED;
		int32_t r = dec_field(s, f, rec, in, L, &p, c);
		if (r < 0)
			return r;
	}
	p = roundup4(p);
	if (p > L)
		return IDL_EMALFORMED;
	return (int32_t)p;
}

static int32_t dec_record(const idl_schema *s, uint8_t *rec, const uint8_t *in,
    uint32_t L, dctx *c)
{
	zero(rec, s->rec_size);
	return dec_fields(s, rec, in, L, 0, 0, c);
}

static int32_t dec_union(const idl_schema *s, uint8_t *rec, const uint8_t *in,
    uint32_t L, dctx *c)
{
	const idl_member *mb = nullptr;
	uint32_t m = 0;
	int32_t h = union_head(s, rec, in, L, s->magic_idr, &mb, &m);
	if (h <= 0)
		return h;
	return idr_dec_member(s, mb, rec, in, m, c);
}

int32_t idr_dec_member(const idl_schema *s, const idl_member *mb, uint8_t *rec,
    const uint8_t *in, uint32_t m, dctx *c)
{
	if (mb == nullptr)
		return (int32_t)(12 + m);
	uint8_t *mrec;
	if (!mb->byref) {
		// Cleared here: a union entry of a list may come uncleared, and
		// the depth limit can stop the member's own decoder from starting.
		mrec = rec + s->storage_off;
		zero(mrec, mb->schema->rec_size);
	} else {
		uint32_t w;
		he32enc(rec + s->storage_off, 0);
		if (c->alloc == nullptr)
			return IDL_ENOMEM;
		mrec = xalloc(c, mb->schema->rec_size, &w);
		if (mrec == nullptr)
			return IDL_ENOMEM;
		zero(mrec, mb->schema->rec_size);
		he32enc(rec + s->storage_off, w);
	}
	int32_t r = idr_dec(mb->schema, mrec, in + 12, m, c);
	if (r < 0)
		return r;
	if ((uint32_t)r != m)
		return IDL_EMALFORMED;
	return (int32_t)(12 + m);
}

int32_t idr_dec(const idl_schema *s, uint8_t *rec, const uint8_t *in,
    uint32_t L, dctx *c)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return IDL_EMALFORMED;
	c->depth++;
	int32_t r;
	if (s->idr_dec != nullptr && !c->generic)
		r = s->idr_dec(rec, in, L, c);
	else if (s->kind == IDL_S_EXTERN)
		r = s->ext->idr_decode(rec, in, L, c->alloc, c->arg);
	else if (s->kind == IDL_S_RECORD)
		r = dec_record(s, rec, in, L, c);
	else
		r = dec_union(s, rec, in, L, c);
	c->depth--;
	return r;
}

int32_t idr_dec_from(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L,
    uint64_t p, uint32_t k, dctx *c)
{
	return dec_fields(s, rec, in, L, p, k, c);
}

int32_t idr_dec_field(const idl_schema *s, const idl_field *f, uint8_t *rec,
    const uint8_t *in, uint32_t L, uint64_t *pp, dctx *c)
{
	return dec_field(s, f, rec, in, L, pp, c);
}

}  // namespace idl

static uint32_t idr_encode_top(const idl_schema *s, const void *rec, void *buf,
    uint32_t len, bool gen)
{
	if (buf == nullptr)
		len = 0;
	uint64_t r = idl::idr_enc_g(s, (const uint8_t *)rec, (uint8_t *)buf, len, 0, gen);
	return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)r;
}

uint32_t idl_idr_encode(const idl_schema *s, const void *rec, void *buf,
    uint32_t len)
{
	return idr_encode_top(s, rec, buf, len, true);
}

uint32_t idl_idr_encode_generic(const idl_schema *s, const void *rec, void *buf,
    uint32_t len)
{
	return idr_encode_top(s, rec, buf, len, false);
}

static int32_t idr_decode_top(const idl_schema *s, void *rec, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg, bool generic)
{
	if (!idl::decode_args_ok(rec, in, len))
		return IDL_EMALFORMED;
	idl::dctx c = { alloc, arg, 0, generic };
	return idl::idr_dec(s, (uint8_t *)rec, (const uint8_t *)in, len, &c);
}

int32_t idl_idr_decode(const idl_schema *s, void *rec, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg)
{
	return idr_decode_top(s, rec, in, len, alloc, arg, false);
}

int32_t idl_idr_decode_generic(const idl_schema *s, void *rec, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg)
{
	return idr_decode_top(s, rec, in, len, alloc, arg, true);
}
