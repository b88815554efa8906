// TLV encoding: [u32 id][u32 length][value][zero bytes to a multiple of 4].
#include "lib/libidl/idl_subr.h"

namespace idl {

// Turns records described by a schema into TLV bytes and back, walking a table of fields. Encoding
// runs from tlv_enc_g through enc_field and enc_nested back to tlv_enc_g; offsets keep advancing
// when the buffer is too short, so the same pass writes and measures. Decoding runs from dec_sub
// through dec_record, tlv_dec_field and dec_nested back to dec_sub, sharing one dctx with the
// allocator and depth. An optional map tells the encoder which fields to send and is filled by the
// decoder with those found. The generic entry points bypass a schema's tlv_enc and tlv_dec hooks.
static uint64_t tlv_enc_g(const idl_schema *s, const uint8_t *rec,
    const uint8_t *map, uint8_t *buf, uint64_t L, uint32_t depth, bool gen);

static inline uint64_t pad(uint8_t *buf, uint64_t p, uint64_t L) { return tlv_pad(buf, p, L); }

static inline void put_hdr(uint8_t *buf, uint64_t p, uint32_t id, uint32_t n, bool net)
{
	tlv_put_hdr(buf, p, id, n, net);
}

// One element holding a nested encoding; the header is written when it fits.
static uint64_t enc_nested(const idl_schema *sub, uint32_t id,
    const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t p,
    uint64_t L, bool net, uint32_t depth, bool gen)
{
	uint64_t r;
	if (p + 8 <= L) {
		// The value goes first, behind a gap of 8 bytes, because the header's length is only known
		// from its result. A nested record with a single U8 gives r = 12 (8 + 1, padded), so the
		// element ends at p + 20.
		r = tlv_enc_g(sub, rec, map, buf + p + 8, L - p - 8, depth + 1, gen);
		put_hdr(buf, p, id, (uint32_t)r, net);
	} else {
		// No room even for the header: the value is still walked with an empty buffer, so that the
		// returned offset counts it.
		r = tlv_enc_g(sub, rec, map, nullptr, 0, depth + 1, gen);
	}
	return pad(buf, p + 8 + r, L);
}

// Appends one field at p and returns the offset behind its padding. Bytes are written only when
// header and value fit whole, but the offset advances either way. An absent optional field returns
// p unchanged. The header carries the unpadded length: a U8 at p = 0 has length 1 and ends at 12.
static uint64_t enc_field(const idl_schema *s, const idl_field *f,
    const uint8_t *rec, const uint8_t *map, uint8_t *buf, uint64_t p,
    uint64_t L, uint32_t depth, bool gen)
{
	bool net = s->netorder;
	uint64_t n;

	switch (f->kind) {
	case IDL_K_U8:
	case IDL_K_U16:
	case IDL_K_U32:
	case IDL_K_U64:
	case IDL_K_ANY16:
	case IDL_K_ANY32:
	case IDL_K_ANY64:
		n = scalar_size(f->kind);
		if (p + 8 + n <= L) {
			put_hdr(buf, p, f->id, (uint32_t)n, net);
			uint8_t *v = buf + p + 8;
			switch (n) {
			case 1:
				*v = rd8(rec, f->off);
				break;
			case 2:
				wst16(v, rd16(rec, f->off), net);
				break;
			case 4:
				wst32(v, rd32(rec, f->off), net);
				break;
			default:
				wst64(v, rd64(rec, f->off), net);
				break;
			}
		}
		return pad(buf, p + 8 + n, L);
	case IDL_K_BITS:
		n = bits_wire(f);
		if (p + 8 + n <= L) {
			put_hdr(buf, p, f->id, (uint32_t)n, net);
			if (n == 1)
				buf[p + 8] = (uint8_t)bits_rd(rec, f);
			else
				wst32(buf + p + 8, bits_rd(rec, f), net);
		}
		return pad(buf, p + 8 + n, L);
	case IDL_K_BYTEARR:
		n = f->count;
		if (p + 8 + n <= L) {
			put_hdr(buf, p, f->id, (uint32_t)n, net);
			// A null record stands for zeros here, so the element keeps its declared size.
			if (rec != nullptr)
				copy(buf + p + 8, rec + f->off, n);
			else
				zero(buf + p + 8, n);
		}
		return pad(buf, p + 8 + n, L);
	case IDL_K_U32ARR:
		n = 4 * (uint64_t)f->count;
		if (p + 8 + n <= L) {
			put_hdr(buf, p, f->id, (uint32_t)n, net);
			for (uint32_t i = 0; i < f->count; i++)
				wst32(buf + p + 8 + 4 * i, rd32(rec, f->off + 4 * i), net);
		}
		return pad(buf, p + 8 + n, L);
	case IDL_K_OPTU8: {
		const uint8_t *v = rdptr(rec, f->off);
		// A null pointer means the field is absent: no header goes out, and the decoder leaves the
		// pointer word zero.
		if (v == nullptr)
			return p;
		if (p + 9 <= L) {
			put_hdr(buf, p, f->id, 1, net);
			buf[p + 8] = *v;
		}
		return pad(buf, p + 9, L);
	}
	case IDL_K_BYTES:
	case IDL_K_U16VEC:
	case IDL_K_U64VEC:
	case IDL_K_U32VEC:
		return tlv_enc_vec(buf, p, L, rec, f->off, f->id, vec_width(f->kind), net);
	case IDL_K_NESTED:
		return enc_nested(f->sub, f->id, sub(rec, f->off),
		    map ? map + f->map_off : nullptr, buf, p, L, net, depth, gen);
	case IDL_K_OPTREC: {
		const uint8_t *v = rdptr(rec, f->off);
		if (v == nullptr)
			return p;
		// The record lies behind a pointer, but its map is embedded in the parent's map, just as
		// for IDL_K_NESTED.
		return enc_nested(f->sub, f->id, v, map ? map + f->map_off : nullptr, buf, p, L, net, depth, gen);
	}
	case IDL_K_RECARR:
		// There is no array header: elements are written one after another under the same id, and
		// dec_run gathers them again by that id.
		for (uint32_t i = 0; i < f->count; i++)
			p = enc_nested(f->sub, f->id,
			    sub(rec, f->off + i * f->sub->rec_size),
			    map ? map + f->map_off + i * f->sub->map_size : nullptr,
			    buf, p, L, net, depth, gen);
		return p;
	case IDL_K_LIST:
	case IDL_K_PTRLIST: {
		const uint8_t *arr = rdptr(rec, f->off);
		// A list is two 32-bit words in the record, the pointer and then the count. With a null
		// pointer the count is ignored and nothing is written.
		uint32_t cnt = rd32(rec, f->off + 4);
		if (arr == nullptr)
			return p;
		// Element maps sit in an array of their own, reached through a pointer word in the
		// parent's map. If that word is null, the elements are encoded without a map, that is,
		// with their fields unfiltered.
		const uint8_t *maps = map ? ptrat(map, f->map_off) : nullptr;
		const idl_schema *es = f->sub;
		for (uint32_t i = 0; i < cnt; i++) {
			const uint8_t *e;
			if (f->kind == IDL_K_PTRLIST) {
				e = ptrat(arr, 4 * i);
				// Null entries vanish from the encoding, so a decoded list can be shorter. The map
				// index below still uses i, which keeps each map paired with its array slot.
				if (e == nullptr)
					continue;
			} else {
				e = arr + (uint64_t)i * es->rec_size;
			}
			p = enc_nested(es, f->id, e,
			    maps ? maps + (uint64_t)i * es->map_size : nullptr,
			    buf, p, L, net, depth, gen);
		}
		return p;
	}
	}
	return p;
}

// Writes a 12-byte head (magic, member length, selector) and then the member. An unknown selector,
// or a null pointer to a by-reference member, still produces the head, with length 0 and the
// selector kept. A member of 8 bytes gives 20.
static uint64_t enc_union(const idl_schema *s, const uint8_t *rec,
    const uint8_t *map, uint8_t *buf, uint64_t L, uint32_t depth, bool gen)
{
	uint32_t sel = rd32(rec, 0);
	const idl_member *m = find_member(s, sel);
	const uint8_t *mrec = nullptr, *mmap = nullptr;
	if (m != nullptr) {
		if (m->byref) {
			mrec = rdptr(rec, s->storage_off);
			// A by-reference member has its map behind a pointer too, in the first word of the
			// union's map; an inline member uses the union's map directly.
			mmap = map ? ptrat(map, 0) : nullptr;
			if (mrec == nullptr)
				m = nullptr;
		} else {
			mrec = sub(rec, s->storage_off);
			mmap = map;
		}
	}
	uint64_t r = 0;
	if (L >= 12) {
		if (m != nullptr)
			r = tlv_enc_g(m->schema, mrec, mmap, buf + 12, L - 12, depth + 1, gen);
		// Written after the member because r is its length. If the member did not fit, the head
		// still states the full length.
		wst32(buf, s->magic_tlv, s->netorder);
		wst32(buf + 4, (uint32_t)r, s->netorder);
		wst32(buf + 8, sel, s->netorder);
	} else if (m != nullptr) {
		r = tlv_enc_g(m->schema, mrec, mmap, nullptr, 0, depth + 1, gen);
	}
	return 12 + r;
}

// gen: hand schemas with a generated encoder to it.
static uint64_t tlv_enc_g(const idl_schema *s, const uint8_t *rec,
    const uint8_t *map, uint8_t *buf, uint64_t L, uint32_t depth, bool gen)
{
	// Only a record that points back into itself nests this deep; cut it
	// off rather than run off the stack.
	if (depth > IDL_MAX_DEPTH)
		return 0;
	if (gen && s->tlv_enc != nullptr)
		return s->tlv_enc(rec, map, buf, L, depth);
	if (s->kind == IDL_S_EXTERN) {
		if (rec == nullptr)
			return 0;
		// The external codec takes a 32-bit length, so a larger buffer is clamped; a plain cast
		// could turn 0x100000000 into 0.
		return s->ext->tlv_encode(rec, map, buf,
		    L > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)L);
	}
	if (s->kind != IDL_S_RECORD)
		return enc_union(s, rec, map, buf, L, depth, gen);
	uint64_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		// With a map, only flagged fields are sent. Without one, no field is filtered out, though
		// null pointers still drop out in enc_field.
		if (map != nullptr && !flag_isset(map, f))
			continue;
		p = enc_field(s, f, rec, map, buf, p, L, depth, gen);
	}
	return p;
}

uint64_t tlv_enc(const idl_schema *s, const uint8_t *rec, const uint8_t *map, uint8_t *buf,
    uint64_t L, uint32_t depth)
{
	return tlv_enc_g(s, rec, map, buf, L, depth, true);
}

// Encodes a single field at offset p, with the same return rule as enc_field; nested schemas may
// use their tlv_enc hook.
uint64_t tlv_enc_field(const idl_schema *s, const idl_field *f, const uint8_t *rec,
    const uint8_t *map, uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth)
{
	return enc_field(s, f, rec, map, buf, p, L, depth, true);
}

// --- decoding ---

static int32_t dec_record(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c);
static int32_t dec_union(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c);

// The generic decoders, kept out of line so that the dispatch below, run
// for every nested record, saves no more registers than a call needs.
__attribute__((noinline)) static int32_t tlv_dec_generic(const idl_schema *s, uint8_t *rec,
    uint8_t *map, const uint8_t *in, uint32_t L, dctx *c)
{
	// The external decoder receives the allocator but not the dctx, so neither the depth count nor
	// the generic switch reaches it.
	if (s->kind == IDL_S_EXTERN)
		return s->ext->tlv_decode(rec, map, in, L, c->alloc, c->arg);
	if (s->kind == IDL_S_RECORD)
		return dec_record(s, rec, map, in, L, c);
	return dec_union(s, rec, map, in, L, c);
}

// Any schema's decoding, depth checked, inline where records nest.
static inline int32_t dec_sub(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return IDL_EMALFORMED;
	// The count is taken back after success and failure alike, so siblings start from the same
	// depth and only true nesting uses up the limit.
	c->depth++;
	int32_t r;
	if (s->tlv_dec != nullptr && !c->generic)
		r = s->tlv_dec(rec, map, in, L, c);
	else
		r = tlv_dec_generic(s, rec, map, in, L, c);
	c->depth--;
	return r;
}

int32_t tlv_dec(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c)
{
	return dec_sub(s, rec, map, in, L, c);
}

// Frees nothing: tells whether a record already owns variable parts.
static bool owns_memory(const idl_schema *parent, const idl_schema *s,
    uint8_t *rec, uint8_t *map)
{
	if (!s->owns)
		return false;
	int flag = 0;
	// The release walk runs with the parent's mark in the place of the free function and the flag
	// as its argument; a flag still 0 means nothing owned was met.
	release(s, rec, map, parent->mark, &flag);
	return flag != 0;
}

// fresh: the field's first element since its record was zeroed (known
// only with a map), so the record owns nothing and needs no walk.
static int32_t dec_nested(const idl_schema *parent, const idl_schema *s,
    uint8_t *rec, uint8_t *map, const uint8_t *v, uint32_t n, dctx *c, bool fresh)
{
	// dec_record zeroes its target, so decoding a repeated element over a record that owns memory
	// would lose the only pointers to it. Such a repeat is refused instead.
	if (!fresh && owns_memory(parent, s, rec, map))
		return IDL_EMALFORMED;
	int32_t r = dec_sub(s, rec, map, v, n, c);
	if (r < 0)
		return r;
	// The nested decoder must use up exactly the n bytes its header declared. It stops early at an
	// incomplete element, and this comparison is what turns that into an error: 12 used of 14
	// fails.
	return (uint32_t)r == n ? 0 : IDL_EMALFORMED;
}

// A run of elements with one id, from the element at p whose end is *e.
// Decodes a list or fixed array of records; *e becomes the end of the last
// element taken.
static int32_t dec_run(const idl_schema *s, const idl_field *f, uint8_t *rec,
    uint8_t *map, const uint8_t *in, uint32_t L, uint64_t p, uint64_t *e,
    dctx *c)
{
	bool net = s->netorder;
	const idl_schema *es = f->sub;
	uint64_t q = p;
	uint32_t n = wld32(in + p + 4, net);

	if (f->kind == IDL_K_RECARR) {
		for (uint32_t i = 0;; i++) {
			// Elements beyond the fixed count are stepped over without being decoded, so a longer
			// array from the sender is cut to fit and not rejected.
			if (i < f->count) {
				int32_t r = dec_nested(s, es,
				    rec + f->off + i * es->rec_size,
				    map ? map + f->map_off + i * es->map_size : nullptr,
				    in + q + 8, n, c, false);
				if (r < 0)
					return r;
			}
			int32_t r = tlv_run_next(in, L, net, f->id, &q, &n, e);
			if (r <= 0)
				return r;
		}
	}

	return tlv_dec_list(f, net, nullptr, nullptr, 0, f->sub->rec_size, f->sub->map_size, rec, map, in, L, q, n, e, c);
}

// The element at p (value of n bytes, end *e) for field f.
int32_t tlv_dec_field(const idl_schema *s, const idl_field *f, uint8_t *rec,
    uint8_t *map, const uint8_t *in, uint32_t L, uint64_t p, uint32_t n,
    uint64_t *e, dctx *c)
{
	bool net = s->netorder;
	const uint8_t *v = in + p + 8;
	uint8_t *fp = rec + f->off;
	uint32_t w;

	switch (f->kind) {
	case IDL_K_U8:
		if (n < 1)
			return IDL_EMALFORMED;
		*fp = *v;
		return 0;
	case IDL_K_U16:
		if (n < 2)
			return IDL_EMALFORMED;
		he16enc(fp, wld16(v, net));
		return 0;
	case IDL_K_U32:
		if (n < 4)
			return IDL_EMALFORMED;
		he32enc(fp, wld32(v, net));
		return 0;
	case IDL_K_U64:
		if (n < 8)
			return IDL_EMALFORMED;
		he64enc(fp, wld64(v, net));
		return 0;
	case IDL_K_ANY16:
		// The ANY kinds have no length check here: the value is read at the width it came in and
		// cut to the field's.
		he16enc(fp, (uint16_t)tlv_any_value(v, n, net));
		return 0;
	case IDL_K_BITS:
		if (n < bits_wire(f))
			return IDL_EMALFORMED;
		idl_bits_set(rec, f->off, f->map_off, f->count, bits_wire(f) == 1 ? v[0] : wld32(v, net));
		return 0;
	case IDL_K_ANY32:
		he32enc(fp, (uint32_t)tlv_any_value(v, n, net));
		return 0;
	case IDL_K_ANY64:
		he64enc(fp, tlv_any_value(v, n, net));
		return 0;
	case IDL_K_BYTEARR:
		// A short value fills only the front: with count 6 and n = 4, the last two bytes keep the
		// zeros from dec_record. A long one is truncated.
		copy(fp, v, n < f->count ? n : f->count);
		return 0;
	case IDL_K_U32ARR: {
		// Only whole words count: n = 10 gives two, and the odd bytes are ignored.
		uint32_t k = n / 4 < f->count ? n / 4 : f->count;
		for (uint32_t i = 0; i < k; i++)
			he32enc(fp + 4 * i, wld32(v + 4 * i, net));
		return 0;
	}
	case IDL_K_OPTU8: {
		// A pointer already set means the field came twice; overwriting it would lose the first
		// allocation. This matters without a map, since with one dec_record skips the repeat.
		if (n < 1 || ptrat(rec, f->off) != nullptr)
			return IDL_EMALFORMED;
		uint8_t *b = xalloc(c, 1, &w);
		if (b == nullptr)
			return IDL_ENOMEM;
		*b = *v;
		he32enc(fp, w);
		return 0;
	}
	case IDL_K_BYTES:
	case IDL_K_U16VEC:
	case IDL_K_U64VEC:
	case IDL_K_U32VEC:
		return tlv_dec_vec(fp, v, n, vec_width(f->kind), net, c);
	case IDL_K_NESTED:
		// With a map, dec_record has already skipped repeats, so this must be the first element
		// and the ownership walk can be saved.
		return dec_nested(s, f->sub, fp, map ? map + f->map_off : nullptr,
		    v, n, c, map != nullptr);
	case IDL_K_OPTREC: {
		if (ptrat(rec, f->off) != nullptr)
			return IDL_EMALFORMED;
		uint8_t *b = xalloc(c, f->sub->rec_size, &w);
		if (b == nullptr)
			return IDL_ENOMEM;
		he32enc(fp, w);
		return dec_nested(s, f->sub, b, map ? map + f->map_off : nullptr, v, n, c, true);
	}
	case IDL_K_RECARR:
	case IDL_K_LIST:
	case IDL_K_PTRLIST:
		return dec_run(s, f, rec, map, in, L, p, e, c);
	}
	return 0;
}

// Clears the record and map, then takes elements until the input ends, and returns the bytes used.
// An incomplete element is no error here: the caller compares the result with the length it
// expected. Unknown ids are skipped.
static int32_t dec_record(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c)
{
	bool net = s->netorder;
	zero(rec, s->rec_size);
	if (map != nullptr)
		zero(map, s->map_size);
	uint64_t p = 0;
	// Encoders write the fields in declaration order: the one after the
	// last found is tried before the search.
	uint32_t next = 0;
	for (;;) {
		if (p + 8 > L)
			return (int32_t)p;
		uint32_t id = wld32(in + p, net);
		uint32_t n = wld32(in + p + 4, net);
		// Summed in 64 bits, so a length near 0xFFFFFFFF cannot wrap around and pass the check
		// below.
		uint64_t e = p + 8 + n;
		if (e > L)
			return (int32_t)p;
		const idl_field *f = next < s->nfields && s->fields[next].id == id ? &s->fields[next] : find_field(s, id);
		if (f != nullptr)
			next = (uint32_t)(f - s->fields) + 1;
		// With a map, the first occurrence of a field wins and later ones are skipped. Without
		// one, a repeated scalar overwrites the earlier value.
		if (f != nullptr && !(map != nullptr && flag_isset(map, f))) {
			int32_t r = tlv_dec_field(s, f, rec, map, in, L, p, n, &e, c);
			if (r < 0)
				return r;
			if (map != nullptr)
				flag_set(map, f);
		}
		p = roundup4(e);
		// The last element may lack its padding: a lone U8 with L = 9 ends at 9, rounds up to 12,
		// and 9 is returned, so an exact-length check still holds.
		if (p > L)
			return (int32_t)e;
	}
}

static int32_t dec_union(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c)
{
	const idl_member *mb = nullptr;
	uint32_t m = 0;
	int32_t h = union_head(s, rec, in, L, s->magic_tlv, &mb, &m);
	if (h <= 0)
		return h;
	return tlv_dec_member(s, mb, rec, map, in, m, c);
}

// Decodes the member behind the 12-byte head; in still points at the head and m is the member's
// length. Returns 12 + m, also for an unknown selector, whose bytes are passed over.
int32_t tlv_dec_member(const idl_schema *s, const idl_member *mb, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t m, dctx *c)
{
	if (mb == nullptr)
		return (int32_t)(12 + m);
	uint8_t *mrec, *mmap;
	uint32_t w;
	if (!mb->byref) {
		// Cleared here: a union entry of a list may come uncleared, and
		// the depth limit can stop the member's own decoder from starting.
		mrec = rec + s->storage_off;
		zero(mrec, mb->schema->rec_size);
		// So is its map: a list's union entries come with theirs uncleared.
		if (map != nullptr)
			zero(map, mb->schema->map_size);
		mmap = map;
	} else {
		// Both pointer words are cleared before anything can fail, so an early return leaves null
		// and not stale pointers.
		he32enc(rec + s->storage_off, 0);
		if (map != nullptr)
			he32enc(map, 0);
		if (c->alloc == nullptr)
			return IDL_ENOMEM;
		mrec = xalloc(c, mb->schema->rec_size, &w);
		if (mrec == nullptr)
			return IDL_ENOMEM;
		zero(mrec, mb->schema->rec_size);
		// The member is zeroed before it is linked and linked before its map is allocated. A later
		// failure therefore leaves it reachable from the union, holding no stray pointers.
		he32enc(rec + s->storage_off, w);
		mmap = nullptr;
		if (map != nullptr && mb->schema->map_size != 0) {
			mmap = xalloc(c, mb->schema->map_size, &w);
			if (mmap == nullptr)
				return IDL_ENOMEM;
			zero(mmap, mb->schema->map_size);
			he32enc(map, w);
		}
	}
	int32_t r = dec_sub(mb->schema, mrec, mmap, in + 12, m, c);
	if (r < 0)
		return r;
	if ((uint32_t)r != m)
		return IDL_EMALFORMED;
	return (int32_t)(12 + m);
}

}  // namespace idl

// Returns the size the whole encoding needs, which may exceed len; the caller must compare the two
// to know whether it fitted. A null buf only measures. Sizes beyond 32 bits saturate at
// 0xFFFFFFFF.
uint32_t idl_tlv_encode(const idl_schema *s, const void *rec, const void *map,
    void *buf, uint32_t len)
{
	if (buf == nullptr)
		len = 0;
	uint64_t r = idl::tlv_enc(s, (const uint8_t *)rec, (const uint8_t *)map,
	    (uint8_t *)buf, len, 0);
	return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)r;
}

// Same contract as idl_tlv_encode, but the false passed last travels down to nested schemas, so
// the table walk is used even where a tlv_enc hook exists.
uint32_t idl_tlv_encode_generic(const idl_schema *s, const void *rec, const void *map,
    void *buf, uint32_t len)
{
	if (buf == nullptr)
		len = 0;
	uint64_t r = idl::tlv_enc_g(s, (const uint8_t *)rec, (const uint8_t *)map,
	    (uint8_t *)buf, len, 0, false);
	return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)r;
}

// Starts a fresh dctx at depth 0 for each call. The result is the number of bytes used or a
// negative error, and may be less than len: trailing bytes after a top-level record are not
// rejected here, unlike in dec_nested.
static int32_t tlv_decode_top(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg, bool generic)
{
	if (!idl::decode_args_ok(rec, in, len))
		return IDL_EMALFORMED;
	idl::dctx c = { alloc, arg, 0, generic };
	return idl::tlv_dec(s, (uint8_t *)rec, (uint8_t *)map,
	    (const uint8_t *)in, len, &c);
}

int32_t idl_tlv_decode(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg)
{
	return tlv_decode_top(s, rec, map, in, len, alloc, arg, false);
}

int32_t idl_tlv_decode_generic(const idl_schema *s, void *rec, void *map,
    const void *in, uint32_t len, idl_alloc_fn alloc, void *arg)
{
	return tlv_decode_top(s, rec, map, in, len, alloc, arg, true);
}
