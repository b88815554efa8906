#ifndef _LIBIDL_IDL_SUBR_H_
#define _LIBIDL_IDL_SUBR_H_

// Helpers private to the codec runtime. Records, maps and buffers are
// reached byte-wise, so nothing here depends on their alignment.
#include "lib/libidl/idl_schema.h"
#include "sys/sys/endian.h"

// The decoders' helpers are forced inline where the code is optimised (the
// big generated files keep the compiler from doing it itself); unoptimised
// builds leave them calls: forced into each list loop there, every copy keeps
// its own stack slots and a decode of a long list needs over 100 KB of stack.
#ifdef __OPTIMIZE__
#define IDL_FORCE_INLINE __attribute__((always_inline))
#else
#define IDL_FORCE_INLINE
#endif

namespace idl {

// Wire words: host order, or big-endian for the network-order family.
static inline uint16_t wld16(const uint8_t *p, bool net) { return net ? be16dec(p) : he16dec(p); }
static inline uint32_t wld32(const uint8_t *p, bool net) { return net ? be32dec(p) : he32dec(p); }
static inline uint64_t wld64(const uint8_t *p, bool net) { return net ? be64dec(p) : he64dec(p); }

static inline void wst16(uint8_t *p, uint16_t v, bool net)
{
	if (net)
		be16enc(p, v);
	else
		he16enc(p, v);
}

static inline void wst32(uint8_t *p, uint32_t v, bool net)
{
	if (net)
		be32enc(p, v);
	else
		he32enc(p, v);
}

static inline void wst64(uint8_t *p, uint64_t v, bool net)
{
	if (net)
		be64enc(p, v);
	else
		he64enc(p, v);
}

// n bytes, W <= n <= 2W, as the first W and the last W: two moves that may
// overlap, both loaded before either is stored.
template <unsigned W>
static inline void ends_copy(uint8_t *d, const uint8_t *s, uint64_t n)
{
	uint8_t a[W], b[W];
	__builtin_memcpy(a, s, W);
	__builtin_memcpy(b, s + n - W, W);
	__builtin_memcpy(d, a, W);
	__builtin_memcpy(d + n - W, b, W);
}

// Up to 32 bytes of a size known only at run time, without the call.
static inline IDL_FORCE_INLINE void short_copy(uint8_t *d, const uint8_t *s, uint64_t n)
{
	if (n >= 16)
		ends_copy<16>(d, s, n);
	else if (n >= 8)
		ends_copy<8>(d, s, n);
	else if (n >= 4)
		ends_copy<4>(d, s, n);
	else
		for (uint64_t i = 0; i < n; i++)
			d[i] = s[i];
}

static inline IDL_FORCE_INLINE void zero(void *p, uint64_t n)
{
	if (n == 0)
		return;
	if (__builtin_constant_p(n) && n <= 64) {
		__builtin_memset(p, 0, (size_t)n);
		return;
	}
	// Up to 256 bytes of known size (an entry of a list of unions): a
	// few wide stores, cheaper than the call.
	if (__builtin_constant_p(n) && n <= 256) {
		uint8_t *d = (uint8_t *)p;
		if (n >= 64)
			__builtin_memset(d, 0, 64);
		if (n >= 128)
			__builtin_memset(d + 64, 0, 64);
		if (n >= 192)
			__builtin_memset(d + 128, 0, 64);
		if (n % 64 != 0)
			__builtin_memset(d + (n & ~(uint64_t)63), 0, (size_t)(n % 64));
		else if (n == 256)
			__builtin_memset(d + 192, 0, 64);
		return;
	}
	// A few bytes of a size known only now (a short list's array or maps):
	// two overlapping stores, not the call.
	if (!__builtin_constant_p(n) && n <= 32) {
		uint8_t *d = (uint8_t *)p;
		if (n >= 16) {
			__builtin_memset(d, 0, 16);
			__builtin_memset(d + n - 16, 0, 16);
		} else if (n >= 8) {
			__builtin_memset(d, 0, 8);
			__builtin_memset(d + n - 8, 0, 8);
		} else if (n >= 4) {
			__builtin_memset(d, 0, 4);
			__builtin_memset(d + n - 4, 0, 4);
		} else
			for (uint64_t i = 0; i < n; i++)
				d[i] = 0;
		return;
	}
	// A larger record goes to memset even when its size is known here:
	// the string instruction the compiler would inline costs more than
	// the call at these sizes.
	size_t m = (size_t)n;
	__asm__("" : "+r"(m));
	__builtin_memset(p, 0, m);
}

// Zeroes a secret about to be freed: the barrier keeps the stores from
// being dropped as dead.
static inline void wipe(void *p, uint64_t n)
{
	zero(p, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

static inline IDL_FORCE_INLINE void copy(void *d, const void *s, uint64_t n)
{
	if (n == 0)
		return;
	if (__builtin_constant_p(n) && n <= 64) {
		__builtin_memcpy(d, s, (size_t)n);
		return;
	}
	// As zero: a few bytes by two overlapping loads and stores, a larger
	// copy as a call rather than inlined.
	if (!__builtin_constant_p(n) && n <= 32) {
		short_copy((uint8_t *)d, (const uint8_t *)s, n);
		return;
	}
	size_t m = (size_t)n;
	__asm__("" : "+r"(m));
	__builtin_memcpy(d, s, m);
}

// The loop after it reads and writes no memory it also writes otherwise.
#if defined(__clang__)
#define IDL_NO_ALIAS_LOOP _Pragma("clang loop vectorize(assume_safety)")
#else
#define IDL_NO_ALIAS_LOOP _Pragma("GCC ivdep")
#endif

// count entries of stride bytes (a multiple of 4) from s to d, a buffer
// apart from s, each byte that keep (stride bytes) does not mark 0xff
// cleared: a word of every entry at a time, so that the compiler may take
// several entries at once.
static inline IDL_FORCE_INLINE void copy_masked(uint8_t *d, const uint8_t *s,
    const uint8_t *keep, uint32_t count, uint32_t stride)
{
	if (stride % 8 == 0) {
		for (uint32_t j = 0; j < stride; j += 8) {
			uint64_t k = he64dec(keep + j);
			IDL_NO_ALIAS_LOOP
			for (uint32_t i = 0; i < count; i++)
				he64enc(d + (uint64_t)i * stride + j, he64dec(s + (uint64_t)i * stride + j) & k);
		}
		return;
	}
	for (uint32_t j = 0; j < stride; j += 4) {
		uint32_t k = he32dec(keep + j);
		IDL_NO_ALIAS_LOOP
		for (uint32_t i = 0; i < count; i++)
			he32enc(d + (uint64_t)i * stride + j, he32dec(s + (uint64_t)i * stride + j) & k);
	}
}

static inline uint64_t roundup4(uint64_t v) { return (v + 3) & ~(uint64_t)3; }

static inline uint64_t roundup(uint64_t v, uint32_t a)
{
	return (v + a - 1) / a * a;
}

// Record words holding pointers.
static inline uint8_t *ptrat(const uint8_t *rec, uint32_t off)
{
	return (uint8_t *)(uintptr_t)he32dec(rec + off);
}

static inline IDL_FORCE_INLINE bool ptrword(const void *p, uint32_t *w)
{
	uintptr_t v = (uintptr_t)p;
	*w = (uint32_t)v;
	return (uintptr_t)*w == v;
}

// Encoders read a null record as an all-zero one.
static inline uint8_t rd8(const uint8_t *rec, uint32_t off) { return rec ? rec[off] : 0; }
static inline uint16_t rd16(const uint8_t *rec, uint32_t off) { return rec ? he16dec(rec + off) : 0; }
static inline uint32_t rd32(const uint8_t *rec, uint32_t off) { return rec ? he32dec(rec + off) : 0; }
static inline uint64_t rd64(const uint8_t *rec, uint32_t off) { return rec ? he64dec(rec + off) : 0; }
static inline const uint8_t *sub(const uint8_t *rec, uint32_t off) { return rec ? rec + off : nullptr; }
static inline uint8_t *rdptr(const uint8_t *rec, uint32_t off) { return rec ? ptrat(rec, off) : nullptr; }
static inline void rdcopy(uint8_t *d, const uint8_t *rec, uint32_t off, uint64_t n)
{
	if (rec != nullptr)
		copy(d, rec + off, n);
	else
		zero(d, n);
}

// Decoding state passed down the nesting.
struct dctx {
	idl_alloc_fn alloc;
	void *arg;
	uint32_t depth;
	bool generic;             // pass by the generated decoders
};

// The checks every top-level decode makes of its arguments: results are
// signed 32-bit byte counts.
static inline bool decode_args_ok(const void *rec, const void *in, uint32_t len)
{
	return len <= 0x7FFFFFFFu && rec != nullptr && (in != nullptr || len == 0);
}

// A top-level decode by fn, a generated decoder, called straight rather
// than through its schema: the same checks and depth as that dispatch.
static inline int32_t tlv_decode_entry(idl_tlv_dec_fn fn, void *rec, void *map, const void *in,
    uint32_t len, idl_alloc_fn alloc, void *arg)
{
	if (!decode_args_ok(rec, in, len))
		return IDL_EMALFORMED;
	dctx c = { alloc, arg, 1, false };
	return fn((uint8_t *)rec, (uint8_t *)map, (const uint8_t *)in, len, &c);
}

static inline int32_t idr_decode_entry(idl_idr_dec_fn fn, void *rec, const void *in, uint32_t len,
    idl_alloc_fn alloc, void *arg)
{
	if (!decode_args_ok(rec, in, len))
		return IDL_EMALFORMED;
	dctx c = { alloc, arg, 1, false };
	return fn((uint8_t *)rec, (const uint8_t *)in, len, &c);
}

// A top-level encode by fn, a generated encoder, called straight: the
// dispatch's result for the same record (a null buffer measures).
static inline uint32_t tlv_encode_entry(idl_tlv_enc_fn fn, const void *rec, const void *map, void *buf,
    uint32_t len)
{
	uint64_t r = fn((const uint8_t *)rec, (const uint8_t *)map, (uint8_t *)buf, buf != nullptr ? len : 0, 0);
	return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)r;
}

static inline uint32_t idr_encode_entry(idl_idr_enc_fn fn, const void *rec, void *buf, uint32_t len)
{
	uint64_t r = fn((const uint8_t *)rec, (uint8_t *)buf, buf != nullptr ? len : 0, 0);
	return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)r;
}

// Allocates size bytes that a 32-bit record word can hold; null when the
// callback is missing, fails, or hands back memory the word cannot reach.
static inline IDL_FORCE_INLINE uint8_t *xalloc(dctx *c, uint64_t size, uint32_t *word)
{
	idl_alloc_fn fn = c->alloc;
	void *arg = c->arg;
	if (fn == idl_arena_alloc) {
		idl_arena *a = (idl_arena *)arg;
		uint64_t need = (size + 7) & ~(uint64_t)7;
		if (__builtin_expect((int64_t)a->size - (int64_t)a->top >= (int64_t)need, 1)) {
			uint8_t *p = a->base + a->top;
			a->top += (uint32_t)need;
			return ptrword(p, word) ? p : nullptr;
		}
		fn = a->more;
		arg = a->more_arg;
	}
	if (fn == nullptr || size > 0xFFFFFFFFu)
		return nullptr;
	void *p = fn((uint32_t)size, arg);
	if (p == nullptr || !ptrword(p, word))
		return nullptr;
	return (uint8_t *)p;
}

// need bytes (a multiple of 8) straight from the caller's arena when it has
// them all below 4 GiB, for parts that would each be its own block in turn:
// null otherwise (no arena, or too little room), and the caller takes them
// one by one as before. An arena is dropped whole, so nothing reads how its
// blocks were cut.
static inline IDL_FORCE_INLINE uint8_t *arena_take(dctx *c, uint64_t need)
{
	if (c->alloc != idl_arena_alloc)
		return nullptr;
	idl_arena *a = (idl_arena *)c->arg;
	if ((int64_t)a->size - (int64_t)a->top < (int64_t)need)
		return nullptr;
	uint8_t *p = a->base + a->top;
	if ((uint64_t)(uintptr_t)p + need > 0x100000000ull)
		return nullptr;
	a->top += (uint32_t)need;
	return p;
}

static inline uint64_t round8(uint64_t n) { return (n + 7) & ~(uint64_t)7; }

// The zeroed record of size bytes that a by-reference member's pointer
// word slot is set to: null (the word zero) when no memory is left.
static inline IDL_FORCE_INLINE uint8_t *byref_record(uint8_t *slot, uint32_t size, dctx *c)
{
	he32enc(slot, 0);
	uint32_t w;
	uint8_t *mrec = xalloc(c, size, &w);
	if (mrec == nullptr)
		return nullptr;
	zero(mrec, size);
	he32enc(slot, w);
	return mrec;
}

static inline bool flag_isset(const uint8_t *map, const idl_field *f)
{
	return (he32dec(map + f->flag_word) & f->flag_mask) != 0;
}

static inline void flag_set(uint8_t *map, const idl_field *f)
{
	he32enc(map + f->flag_word, he32dec(map + f->flag_word) | f->flag_mask);
}

// TLV encoding steps the generated encoders share with the generic one.
// Zero bytes from p up to the next multiple of 4, when they fit.
static inline uint64_t tlv_pad(uint8_t *buf, uint64_t p, uint64_t L)
{
	uint64_t q = roundup4(p);
	// At most three bytes: stores, not a memset call.
	if (q != p && q <= L) {
		buf[p] = 0;
		if (q - p > 1)
			buf[p + 1] = 0;
		if (q - p > 2)
			buf[p + 2] = 0;
	}
	return q;
}

static inline void tlv_put_hdr(uint8_t *buf, uint64_t p, uint32_t id, uint32_t n, bool net)
{
	wst32(buf + p, id, net);
	wst32(buf + p + 4, n, net);
}

// Any schema's encoding (a generated encoder where there is one), and one
// field of a record by the generic encoder.
uint64_t tlv_enc(const idl_schema *s, const uint8_t *rec, const uint8_t *map, uint8_t *buf,
    uint64_t L, uint32_t depth);
uint64_t tlv_enc_field(const idl_schema *s, const idl_field *f, const uint8_t *rec,
    const uint8_t *map, uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth);

// Any schema's decoding (depth checked, a generated decoder where there is
// one), and the element at p (value of n bytes, end *e) for field f of a
// record by the generic decoder.
int32_t tlv_dec(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t L, dctx *c);
// The same for a nested value of n bytes: 0 when it took all of them.
static inline int32_t tlv_dec_sub(const idl_schema *s, uint8_t *rec, uint8_t *map,
    const uint8_t *v, uint32_t n, dctx *c)
{
	int32_t r = tlv_dec(s, rec, map, v, n, c);
	if (r < 0)
		return r;
	return (uint32_t)r == n ? 0 : IDL_EMALFORMED;
}
int32_t tlv_dec_field(const idl_schema *s, const idl_field *f, uint8_t *rec,
    uint8_t *map, const uint8_t *in, uint32_t L, uint64_t p, uint32_t n,
    uint64_t *e, dctx *c);

// The value of an integer typed (any width): 1, 2, 4 or 8 bytes, else 0.
static inline uint64_t tlv_any_value(const uint8_t *v, uint32_t n, bool net)
{
	switch (n) {
	case 1:
		return v[0];
	case 2:
		return wld16(v, net);
	case 4:
		return wld32(v, net);
	case 8:
		return wld64(v, net);
	default:
		return 0;
	}
}

const idl_field *find_field(const idl_schema *s, uint32_t id);
const idl_member *find_member(const idl_schema *s, uint32_t sel);

// The 12-byte head {magic, member length, selector} that both encodings put
// before a union's member. Stores "no member" and then the selector in rec.
// Returns 1 with *mb (null for an unknown selector) and *mlen when the head
// and member are all there, 0 when the input is too short, or a negative code.
int32_t union_head(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L, uint32_t magic,
    const idl_member **mb, uint32_t *mlen);
// The head alone: the selector is left in rec for the caller to look up.
// The generated decoders pass the schema's byte order and kind as they
// know them, not read from the schema at each union.
static inline IDL_FORCE_INLINE int32_t union_hdr_of(bool net, bool envelope, uint8_t *rec,
    const uint8_t *in, uint32_t L, uint32_t magic, uint32_t *mlen)
{
	he32enc(rec, IDL_NO_MEMBER);
	if (L < 12)
		return 0;
	if (envelope && wld32(in, net) != magic)
		return IDL_EMAGIC;
	uint32_t m = wld32(in + 4, net);
	uint32_t sel = wld32(in + 8, net);
	if (m > 0xFFFFFFFFu - 12)
		return IDL_EMALFORMED;
	if (L < 12 + m)
		return 0;
	he32enc(rec, sel);
	*mlen = m;
	return 1;
}

static inline IDL_FORCE_INLINE int32_t union_hdr(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L, uint32_t magic,
    uint32_t *mlen)
{
	return union_hdr_of(s->netorder, s->kind == IDL_S_ENVELOPE, rec, in, L, magic, mlen);
}

// A TLV union's member mb of m bytes after the head (null: none known).
int32_t tlv_dec_member(const idl_schema *s, const idl_member *mb, uint8_t *rec, uint8_t *map,
    const uint8_t *in, uint32_t m, dctx *c);

// A generated union decoder's member in place at mrec, right after the
// selector word, that the depth limit keeps from being decoded: the union
// is left without a member, so that a release reads none of the storage.
static inline IDL_FORCE_INLINE int32_t member_too_deep(uint8_t *mrec)
{
	he32enc(mrec - 4, IDL_NO_MEMBER);
	return IDL_EMALFORMED;
}

// A TLV union's member at mrec whose decoder is fn, a generated one; a
// member in place (inplace) sits right after the selector.
static inline IDL_FORCE_INLINE int32_t tlv_dec_member_fn(idl_tlv_dec_fn fn, uint8_t *mrec, uint8_t *map,
    const uint8_t *in, uint32_t m, dctx *c, bool inplace)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return inplace ? member_too_deep(mrec) : IDL_EMALFORMED;
	c->depth++;
	int32_t r = fn(mrec, map, in + 12, m, c);
	c->depth--;
	if (r < 0)
		return r;
	return (uint32_t)r == m ? (int32_t)(12 + m) : IDL_EMALFORMED;
}

static inline IDL_FORCE_INLINE int32_t tlv_dec_inplace(idl_tlv_dec_fn fn, uint8_t *mrec, uint8_t *map,
    const uint8_t *in, uint32_t m, dctx *c)
{
	return tlv_dec_member_fn(fn, mrec, map, in, m, c, true);
}

// The same for a record member held by reference (size bytes, a map of
// msize) whose decoder is fn, a generated one; slot is its pointer word.
static inline IDL_FORCE_INLINE int32_t tlv_dec_byref(idl_tlv_dec_fn fn, uint32_t size, uint32_t msize, uint8_t *slot,
    uint8_t *map, const uint8_t *in, uint32_t m, dctx *c)
{
	if (map != nullptr)
		he32enc(map, 0);
	// Record and map as one cut of an arena: fn, a generated record
	// decoder, clears both before anything else (past the depth limit it
	// is not called, and the blocks are taken and cleared as below).
	bool wantmap = map != nullptr && msize != 0;
	uint8_t *both = c->depth < IDL_MAX_DEPTH ? arena_take(c, round8(size) + (wantmap ? round8(msize) : 0)) : nullptr;
	if (both != nullptr) {
		he32enc(slot, (uint32_t)(uintptr_t)both);
		uint8_t *mmap = wantmap ? both + round8(size) : nullptr;
		if (wantmap)
			he32enc(map, (uint32_t)(uintptr_t)mmap);
		return tlv_dec_member_fn(fn, both, mmap, in, m, c, false);
	}
	uint8_t *mrec = byref_record(slot, size, c);
	if (mrec == nullptr)
		return IDL_ENOMEM;
	uint32_t w;
	uint8_t *mmap = nullptr;
	if (wantmap) {
		mmap = xalloc(c, msize, &w);
		if (mmap == nullptr)
			return IDL_ENOMEM;
		zero(mmap, msize);
		he32enc(map, w);
	}
	return tlv_dec_member_fn(fn, mrec, mmap, in, m, c, false);
}

// A nested record or union at a field's first element, so one that owns
// nothing yet, whose decoder is fn, a generated one: 0 when it took the
// whole value of n bytes.
static inline IDL_FORCE_INLINE int32_t tlv_dec_fresh(idl_tlv_dec_fn fn, uint8_t *rec, uint8_t *map,
    const uint8_t *v, uint32_t n, dctx *c)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return IDL_EMALFORMED;
	c->depth++;
	int32_t r = fn(rec, map, v, n, c);
	c->depth--;
	if (r < 0)
		return r;
	return (uint32_t)r == n ? 0 : IDL_EMALFORMED;
}

// The step from one element of a run of id to the next: 1 with *q and *n
// of the next element when one of the id follows the end *e of the one at
// *q (n bytes), 0 at the end of the run, or -1 when it runs past the input.
static inline int32_t tlv_run_next(const uint8_t *in, uint32_t L, bool net, uint32_t id,
    uint64_t *q, uint32_t *n, uint64_t *e)
{
	*e = *q + 8 + *n;
	uint64_t nq = roundup4(*e);
	if (nq + 8 > L || wld32(in + nq, net) != id)
		return 0;
	*n = wld32(in + nq + 4, net);
	if (nq + 8 + *n > L)
		return IDL_EMALFORMED;
	*q = nq;
	return 1;
}

// A generated decoder of a record of integers alone for its encoders'
// exact bytes, into a record and map still zero; false for any other bytes.
typedef bool (*idl_tlv_fix_fn)(uint8_t *rec, uint8_t *map, const uint8_t *v, uint32_t n);

// A run of elements of f's id from the element at p (value of n bytes):
// the entries of a fixed array of records that own nothing, decoded by fn,
// a generated decoder, or by fix where the bytes are its encoders' own;
// elements past the last entry are read and dropped. *e becomes the end of
// the last element taken.
static inline IDL_FORCE_INLINE int32_t tlv_dec_recarr(const idl_field *f, bool net, idl_tlv_dec_fn fn, idl_tlv_fix_fn fix,
    uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t L, uint64_t p, uint64_t *e, dctx *c)
{
	const idl_schema *es = f->sub;
	uint64_t q = p;
	uint32_t n = wld32(in + p + 4, net);
	for (uint32_t i = 0;; i++) {
		if (i < f->count) {
			uint8_t *er = rec + f->off + i * es->rec_size;
			uint8_t *em = map ? map + f->map_off + i * es->map_size : nullptr;
			if (fix == nullptr || c->depth >= IDL_MAX_DEPTH || !fix(er, em, in + q + 8, n)) {
				int32_t r = tlv_dec_fresh(fn, er, em, in + q + 8, n, c);
				if (r < 0)
					return r;
			}
		}
		int32_t r = tlv_run_next(in, L, net, f->id, &q, &n, e);
		if (r <= 0)
			return r;
	}
}

// Entry width of a variable array (a byte string's entries are bytes).
static inline uint32_t vec_width(uint8_t kind)
{
	return kind == IDL_K_BYTES ? 1 : kind == IDL_K_U16VEC ? 2 : kind == IDL_K_U64VEC ? 8 : 4;
}

// Entry i of a list's array arr, the record (of esz bytes) of a list of
// pointers allocated and zeroed here: null when no memory is left. A union
// entry that a generated decoder fills (uni) gets only its selector: that
// decoder writes whatever member it stores, and the rest of the storage,
// as large as the largest member (a 220-byte info item for a 4-byte
// index), is never read under another selector.
static inline IDL_FORCE_INLINE uint8_t *list_entry(const idl_field *f, uint32_t esz, uint8_t *arr, uint32_t i, dctx *c,
    bool uni = false)
{
	if (f->kind != IDL_K_PTRLIST)
		return arr + (uint64_t)i * esz;
	uint32_t w;
	uint8_t *er = xalloc(c, esz, &w);
	if (er == nullptr)
		return nullptr;
	if (uni)
		he32enc(er, IDL_NO_MEMBER);
	else
		zero(er, esz);
	he32enc(arr + 4 * i, w);
	return er;
}


// Entries from..cnt of a list's array and maps, cleared.
static inline void list_clear_from(uint8_t *arr, uint8_t *maps, uint32_t from, uint32_t cnt,
    uint32_t esz, uint32_t emsz)
{
	if (from >= cnt)
		return;
	zero(arr + (uint64_t)from * esz, (uint64_t)(cnt - from) * esz);
	if (maps != nullptr)
		zero(maps + (uint64_t)from * emsz, (uint64_t)(cnt - from) * emsz);
}

// part, a block of an arena's cut, or (no cut) size bytes of their own.
static inline IDL_FORCE_INLINE uint8_t *cut_or_alloc(dctx *c, uint8_t *part, uint64_t size, uint32_t *w)
{
	if (part == nullptr)
		return xalloc(c, size, w);
	*w = (uint32_t)(uintptr_t)part;
	return part;
}

// The array and maps of cnt entries of f, a list in place of a record and
// map that hold nothing yet (entries of esz bytes, maps of emsz), taken as
// tlv_dec_list takes them and set in rec and map: false when memory is
// short (the array then cleared, as a release reads it).
static inline IDL_FORCE_INLINE bool tlv_list_blocks(const idl_field *f, uint32_t cnt, uint32_t esz, uint32_t emsz,
    uint8_t *rec, uint8_t *map, dctx *c, uint8_t **arrp, uint8_t **mapsp)
{
	bool wantmaps = map != nullptr && emsz != 0;
	uint64_t aoff = round8((uint64_t)cnt * esz);
	uint8_t *cut = arena_take(c, aoff + (wantmaps ? round8((uint64_t)cnt * emsz) : 0));
	uint32_t w;
	uint8_t *arr = cut_or_alloc(c, cut, (uint64_t)cnt * esz, &w);
	if (arr == nullptr)
		return false;
	he32enc(rec + f->off, w);
	he32enc(rec + f->off + 4, cnt);
	uint8_t *maps = nullptr;
	if (wantmaps) {
		maps = cut_or_alloc(c, cut != nullptr ? cut + aoff : nullptr, (uint64_t)cnt * emsz, &w);
		if (maps == nullptr) {
			zero(arr, (uint64_t)cnt * esz);
			return false;
		}
		he32enc(map + f->map_off, w);
	}
	*arrp = arr;
	*mapsp = maps;
	return true;
}

// A run of elements of f's id from the element at q (value of n bytes, end
// *e): the entries of a list, counted first, then decoded by fn, a
// generated decoder (null: the entry schema's own dispatch), or by fix
// where the bytes are its encoders' own (fixlen of them, a multiple of 4).
// The entry schema's record and map sizes are esz and emsz; whole: a
// list in place whose entries fn and fix each write whole. *e becomes the
// end of the last.
static inline IDL_FORCE_INLINE int32_t tlv_dec_list(const idl_field *f, bool net, idl_tlv_dec_fn fn, idl_tlv_fix_fn fix,
    uint32_t fixlen, uint32_t esz, uint32_t emsz,
    uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t L, uint64_t q, uint32_t n, uint64_t *e, dctx *c,
    bool whole = false)
{
	const idl_schema *es = f->sub;
	if (ptrat(rec, f->off) != nullptr)
		return IDL_EMALFORMED;
	uint32_t cnt = 1;
	uint64_t end = *e;
	// Entries as their encoders write them sit one stride apart: counted
	// without reading each length; the first other one goes the long way.
	uint64_t fixhdr = net ? (uint64_t)f->id << 32 | fixlen : (uint64_t)fixlen << 32 | f->id;
	if (fix != nullptr && n == fixlen)
		while (end + 8 + fixlen <= L && wld64(in + end, net) == fixhdr) {
			cnt++;
			end += 8 + fixlen;
		}
	// The first fixcnt entries are one stride apart, their heads checked.
	uint32_t fixcnt = fix != nullptr && n == fixlen ? cnt : 0;
	for (;;) {
		uint64_t nq = roundup4(end);
		if (nq + 8 > L || wld32(in + nq, net) != f->id)
			break;
		cnt++;
		end = nq + 8 + wld32(in + nq + 4, net);
		if (end > L)
			break;
	}
	if (c->alloc == nullptr)
		return IDL_ENOMEM;
	uint32_t w;
	uint64_t asz = f->kind == IDL_K_PTRLIST ? 4 : esz;
	// From an arena with room for them all, the array, the maps and (a
	// list of pointers that a generated decoder fills) the entries are one
	// cut, in that order, instead of a block each.
	bool wantmaps = map != nullptr && emsz != 0 && ptrat(map, f->map_off) == nullptr;
	bool cutents = fn != nullptr && f->kind == IDL_K_PTRLIST;
	uint64_t cstride = round8(esz);
	uint64_t aoff = round8((uint64_t)cnt * asz);
	uint64_t moff = aoff + (wantmaps ? round8((uint64_t)cnt * emsz) : 0);
	uint8_t *cut = arena_take(c, moff + (cutents ? cstride * cnt : 0));
	uint8_t *carved = cut != nullptr && cutents ? cut + moff : nullptr;
	uint8_t *arr = cut;
	if (arr != nullptr)
		w = (uint32_t)(uintptr_t)arr;
	else
		arr = xalloc(c, cnt * asz, &w);
	if (arr == nullptr)
		return IDL_ENOMEM;
	// Entries written whole by their decoders (whole: in place, each by
	// fix or fn) are cleared only where a failure leaves them unwritten.
	whole = whole && fn != nullptr && f->kind == IDL_K_LIST;
	if (!whole)
		zero(arr, cnt * asz);
	he32enc(rec + f->off, w);
	he32enc(rec + f->off + 4, cnt);
	// Union entries that a generated decoder fills, each held by its own
	// pointer, get their maps uncleared: a member's decoder clears its own
	// map, and an entry without a member (or never reached, its pointer
	// null) has none that anything reads. 128 bytes an info item.
	bool uni = fn != nullptr && es->kind == IDL_S_UNION && f->kind == IDL_K_PTRLIST;
	uint8_t *maps = nullptr;
	if (map != nullptr) {
		maps = ptrat(map, f->map_off);
		if (maps == nullptr && emsz != 0) {
			if (cut != nullptr) {
				maps = cut + aoff;
				w = (uint32_t)(uintptr_t)maps;
			} else
				maps = xalloc(c, (uint64_t)cnt * emsz, &w);
			if (maps == nullptr) {
				if (whole)
					zero(arr, cnt * asz);
				return IDL_ENOMEM;
			}
			if (!uni && !whole)
				zero(maps, (uint64_t)cnt * emsz);
			he32enc(map + f->map_off, w);
		}
	}
	// The end in a local: stores into records could be its bytes.
	end = *e;
	uint32_t i = 0;
	if (fixcnt != 0 && c->depth < IDL_MAX_DEPTH && f->kind != IDL_K_PTRLIST) {
		const uint8_t *v = in + q + 8;
		for (; i < fixcnt; i++, v += 8 + fixlen) {
			uint8_t *em = maps ? maps + (uint64_t)i * emsz : nullptr;
			if (!fix(arr + (uint64_t)i * esz, em, v, fixlen))
				break;
		}
		if (i > 0) {
			q += (uint64_t)(i - 1) * (8 + fixlen);
			end = q + 8 + fixlen;
		}
	}
	// The entries are a level down: a generated decoder's depth is checked
	// and counted once for the run, not at each entry (the generic one
	// counts its own).
	bool deep = c->depth >= IDL_MAX_DEPTH;
	if (fn != nullptr)
		c->depth++;
	int32_t r = 0;
	for (; i < cnt; i++) {
		if (i > 0) {
			q = roundup4(end);
			n = q + 8 <= L ? wld32(in + q + 4, net) : 0;
			if (q + 8 > L || wld32(in + q, net) != f->id || q + 8 + n > L) {
				r = IDL_EMALFORMED;
				break;
			}
		}
		uint8_t *er;
		if (carved != nullptr) {
			er = carved + (uint64_t)i * cstride;
			if (es->kind == IDL_S_UNION)
				he32enc(er, IDL_NO_MEMBER);
			else
				zero(er, esz);
			he32enc(arr + 4 * i, (uint32_t)(uintptr_t)er);
		} else
			er = list_entry(f, esz, arr, i, c, uni || (fn != nullptr && es->kind == IDL_S_UNION));
		if (er == nullptr) {
			r = IDL_ENOMEM;
			break;
		}
		uint8_t *em = maps ? maps + (uint64_t)i * emsz : nullptr;
		if (fix == nullptr || deep || !fix(er, em, in + q + 8, n)) {
			if (fn == nullptr)
				r = tlv_dec_sub(es, er, em, in + q + 8, n, c);
			else if (deep)
				r = IDL_EMALFORMED;
			else {
				int32_t k = fn(er, em, in + q + 8, n, c);
				r = k < 0 ? k : (uint32_t)k == n ? 0 : IDL_EMALFORMED;
				// fn cleared it first: what it holds is the release's.
				if (r < 0)
					i++;
			}
			if (r < 0)
				break;
		}
		end = q + 8 + n;
	}
	if (fn != nullptr)
		c->depth--;
	if (r < 0) {
		// The entries no decoder wrote, as the release reads them.
		if (whole)
			list_clear_from(arr, maps, i, cnt, esz, emsz);
		return r;
	}
	*e = end;
	return 0;
}

// A run of elements of id from the element at q (value of n bytes, end
// *e): the entries of f, a list of pointers to unions (storage of esz
// bytes, maps of emsz) that fn, a generated union decoder, fills. Into an
// arena with room for the array, the maps and the entries as one cut, below
// the depth limit and into a list that holds nothing yet, the entries are
// taken in one pass, a pointer each for the entry, its map and its slot;
// anything else goes to the list step, which decodes the same.
static inline IDL_FORCE_INLINE int32_t tlv_dec_unilist(const idl_field *f, bool net, idl_tlv_dec_fn fn,
    uint32_t esz, uint32_t emsz, uint8_t *rec, uint8_t *map, const uint8_t *in, uint32_t L, uint64_t q,
    uint32_t n, uint64_t *e, dctx *c)
{
	bool wantmaps = map != nullptr && emsz != 0;
	if (c->alloc != idl_arena_alloc || c->depth >= IDL_MAX_DEPTH || ptrat(rec, f->off) != nullptr ||
	    (wantmaps && ptrat(map, f->map_off) != nullptr))
		return tlv_dec_list(f, net, fn, nullptr, 0u, esz, emsz, rec, map, in, L, q, n, e, c, false);
	uint32_t cnt = 1;
	uint64_t end = *e;
	for (;;) {
		uint64_t nq = roundup4(end);
		if (nq + 8 > L || wld32(in + nq, net) != f->id)
			break;
		cnt++;
		end = nq + 8 + wld32(in + nq + 4, net);
		if (end > L)
			break;
	}
	uint64_t cstride = round8(esz);
	uint64_t aoff = round8((uint64_t)cnt * 4);
	uint64_t eoff = aoff + (wantmaps ? round8((uint64_t)cnt * emsz) : 0);
	uint8_t *cut = arena_take(c, eoff + cstride * cnt);
	if (cut == nullptr)
		return tlv_dec_list(f, net, fn, nullptr, 0u, esz, emsz, rec, map, in, L, q, n, e, c, false);
	he32enc(rec + f->off, (uint32_t)(uintptr_t)cut);
	he32enc(rec + f->off + 4, cnt);
	uint8_t *em = nullptr;
	if (wantmaps) {
		em = cut + aoff;
		he32enc(map + f->map_off, (uint32_t)(uintptr_t)em);
	}
	uint8_t *slot = cut, *last = cut + 4 * (uint64_t)(cnt - 1);
	uint8_t *er = cut + eoff;
	end = *e;
	int32_t r;
	c->depth++;
	for (;;) {
		he32enc(er, IDL_NO_MEMBER);
		he32enc(slot, (uint32_t)(uintptr_t)er);
		slot += 4;
		int32_t k = fn(er, em, in + q + 8, n, c);
		if (k < 0 || (uint32_t)k != n) {
			r = k < 0 ? k : IDL_EMALFORMED;
			break;
		}
		end = q + 8 + n;
		if (slot > last) {
			r = 0;
			break;
		}
		er += cstride;
		if (em != nullptr)
			em += emsz;
		q = roundup4(end);
		n = q + 8 <= L ? wld32(in + q + 4, net) : 0;
		if (q + 8 > L || wld32(in + q, net) != f->id || q + 8 + n > L) {
			r = IDL_EMALFORMED;
			break;
		}
	}
	c->depth--;
	if (r < 0) {
		// Slots never reached stay null, as the release reads them.
		zero(slot, (uint64_t)(last + 4 - slot));
		return r;
	}
	*e = end;
	return 0;
}

// cnt entries of width w between record memory and the wire.
static inline void vec_put(uint8_t *wire, const uint8_t *v, uint64_t cnt, uint32_t w, bool net)
{
	if (w == 1 || !net)
		copy(wire, v, cnt * w);
	else if (w == 2)
		for (uint64_t i = 0; i < cnt; i++)
			wst16(wire + 2 * i, he16dec(v + 2 * i), net);
	else if (w == 8)
		for (uint64_t i = 0; i < cnt; i++)
			wst64(wire + 8 * i, he64dec(v + 8 * i), net);
	else
		for (uint64_t i = 0; i < cnt; i++)
			wst32(wire + 4 * i, he32dec(v + 4 * i), net);
}

static inline void vec_get(uint8_t *v, const uint8_t *wire, uint64_t cnt, uint32_t w, bool net)
{
	if (w == 1 || !net)
		copy(v, wire, cnt * w);
	else if (w == 2)
		for (uint64_t i = 0; i < cnt; i++)
			he16enc(v + 2 * i, wld16(wire + 2 * i, net));
	else if (w == 8)
		for (uint64_t i = 0; i < cnt; i++)
			he64enc(v + 8 * i, wld64(wire + 8 * i, net));
	else
		for (uint64_t i = 0; i < cnt; i++)
			he32enc(v + 4 * i, wld32(wire + 4 * i, net));
}

// The element of id of a variable array whose {pointer, count} words are
// at off in rec (null: an all-zero record), entries of width ew, at p.
static inline uint64_t tlv_enc_vec(uint8_t *buf, uint64_t p, uint64_t L, const uint8_t *rec, uint32_t off,
    uint32_t id, uint32_t ew, bool net)
{
	const uint8_t *v = rdptr(rec, off);
	uint64_t cnt = rd32(rec, off + 4);
	uint64_t n = ew * cnt;
	if (p + 8 + n <= L) {
		tlv_put_hdr(buf, p, id, (uint32_t)n, net);
		if (v == nullptr)
			zero(buf + p + 8, n);
		else
			vec_put(buf + p + 8, v, cnt, ew, net);
	}
	return tlv_pad(buf, p + 8 + n, L);
}

// A variable array's value of n bytes at v into its {pointer, count}
// words at fp; entries of width ew, a partial one dropped.
static inline int32_t tlv_dec_vec(uint8_t *fp, const uint8_t *v, uint32_t n, uint32_t ew, bool net, dctx *c)
{
	if (ptrat(fp, 0) != nullptr)
		return IDL_EMALFORMED;
	uint32_t cnt = n / ew;
	he32enc(fp + 4, cnt);
	if (cnt == 0)
		return 0;
	uint32_t w;
	uint8_t *b = xalloc(c, (uint64_t)ew * cnt, &w);
	if (b == nullptr)
		return IDL_ENOMEM;
	vec_get(b, v, cnt, ew, net);
	he32enc(fp, w);
	return 0;
}

// IDR steps the generated codecs share with the generic one.
// Any schema's image (a generated encoder where there is one); the generic
// steps of a record from field k on, the first at p before its alignment,
// to the end of the image (of a union: its generic step whole); one field
// by the generic step.
uint64_t idr_enc(const idl_schema *s, const uint8_t *rec, uint8_t *buf, uint64_t L,
    uint32_t depth);
uint64_t idr_enc_from(const idl_schema *s, const uint8_t *rec, uint8_t *buf, uint64_t L,
    uint64_t p, uint32_t k, uint32_t depth);
uint64_t idr_enc_field(const idl_schema *s, const idl_field *f, const uint8_t *rec,
    uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth);
// A nested image at p by fn, a generated encoder (null: the schema's own
// dispatch), only measured when p is past the buffer; its length.
static inline uint64_t idr_enc_at(idl_idr_enc_fn fn, const idl_schema *s, const uint8_t *rec,
    uint8_t *buf, uint64_t p, uint64_t L, uint32_t depth)
{
	if (fn == nullptr)
		return p > L ? idr_enc(s, rec, nullptr, 0, depth + 1) : idr_enc(s, rec, buf + p, L - p, depth + 1);
	if (depth + 1 > IDL_MAX_DEPTH)
		return 0;
	return p > L ? fn(rec, nullptr, 0, depth + 1) : fn(rec, buf + p, L - p, depth + 1);
}

// Any schema's decoding (depth checked, a generated decoder where there is
// one); the generic steps of a record from field k on at p, into a record
// zeroed before; one field at *pp; a union's member mb (null: none known)
// of m bytes after its head.
int32_t idr_dec(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L, dctx *c);
int32_t idr_dec_from(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L,
    uint64_t p, uint32_t k, dctx *c);
int32_t idr_dec_field(const idl_schema *s, const idl_field *f, uint8_t *rec,
    const uint8_t *in, uint32_t L, uint64_t *pp, dctx *c);
int32_t idr_dec_member(const idl_schema *s, const idl_member *mb, uint8_t *rec,
    const uint8_t *in, uint32_t m, dctx *c);

// A generated decoder one level down, depth checked as idr_dec does.
static inline IDL_FORCE_INLINE int32_t idr_dec_call(idl_idr_dec_fn fn, uint8_t *rec, const uint8_t *in,
    uint32_t L, dctx *c)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return IDL_EMALFORMED;
	c->depth++;
	int32_t r = fn(rec, in, L, c);
	c->depth--;
	return r;
}

// A list's image at *pp into the {pointer, count} words of field f of rec:
// [u32 count][entries]; each entry decoded by fn, a generated decoder, or
// by its schema's own dispatch when fn is null. copysize: the size of an
// entry whose image is its record's bytes, which fn copies (0: not so);
// rsz: the entry schema's record size.
static inline IDL_FORCE_INLINE int32_t idr_dec_list(const idl_field *f, bool net,
    idl_idr_dec_fn fn, uint32_t copysize, uint32_t rsz, uint8_t *rec, const uint8_t *in, uint32_t L,
    uint64_t *pp, dctx *c)
{
	uint64_t p = *pp;
	uint8_t *fp = rec + f->off;
	if (p + 4 > L)
		return IDL_EMALFORMED;
	uint32_t cnt = wld32(in + p, net);
	he32enc(fp + 4, cnt);
	p += 4;
	if (cnt == 0) {
		*pp = p;
		return 0;
	}
	if (c->alloc == nullptr)
		return IDL_ENOMEM;
	// Every entry image takes at least 4 bytes: a count the input
	// cannot hold is refused before anything is allocated.
	uint64_t esz = f->kind == IDL_K_PTRLIST ? 4 : rsz;
	if (cnt * esz > 0xFFFFFFFFu || cnt > (L - p) / 4)
		return IDL_EMALFORMED;
	uint32_t w;
	uint8_t *arr = xalloc(c, cnt * esz, &w);
	if (arr == nullptr)
		return IDL_ENOMEM;
	he32enc(fp, w);
	// All the entries there, each as fn would copy it: one copy.
	if (copysize != 0 && c->depth < IDL_MAX_DEPTH && cnt * (uint64_t)copysize <= L - p) {
		copy(arr, in + p, cnt * (uint64_t)copysize);
		*pp = p + cnt * (uint64_t)copysize;
		return 0;
	}
	zero(arr, cnt * esz);
	const idl_schema *es = f->sub;
	// As a TLV list's: a generated decoder's depth checked and counted
	// once for the entries.
	bool deep = c->depth >= IDL_MAX_DEPTH;
	if (fn != nullptr)
		c->depth++;
	int32_t r = 0;
	for (uint32_t i = 0; i < cnt; i++) {
		uint8_t *er = list_entry(f, rsz, arr, i, c, fn != nullptr && es->kind == IDL_S_UNION);
		if (er == nullptr) {
			r = IDL_ENOMEM;
			break;
		}
		int32_t k = fn == nullptr ? idr_dec(es, er, in + p, (uint32_t)(L - p), c) :
		    deep ? IDL_EMALFORMED : fn(er, in + p, (uint32_t)(L - p), c);
		if (k < 0) {
			r = k;
			break;
		}
		p += (uint32_t)k;
		if (p > L) {
			r = IDL_EMALFORMED;
			break;
		}
	}
	if (fn != nullptr)
		c->depth--;
	if (r < 0)
		return r;
	*pp = p;
	return 0;
}

// A union's member at mrec whose decoder is fn, after the head; one in
// place (inplace) sits right after the selector.
static inline IDL_FORCE_INLINE int32_t idr_dec_member_fn(idl_idr_dec_fn fn, uint8_t *mrec, const uint8_t *in,
    uint32_t m, dctx *c, bool inplace)
{
	if (c->depth >= IDL_MAX_DEPTH)
		return inplace ? member_too_deep(mrec) : IDL_EMALFORMED;
	c->depth++;
	int32_t r = fn(mrec, in + 12, m, c);
	c->depth--;
	if (r < 0)
		return r;
	return (uint32_t)r == m ? (int32_t)(12 + m) : IDL_EMALFORMED;
}

static inline IDL_FORCE_INLINE int32_t idr_dec_inplace(idl_idr_dec_fn fn, uint8_t *mrec, const uint8_t *in,
    uint32_t m, dctx *c)
{
	return idr_dec_member_fn(fn, mrec, in, m, c, true);
}

// The same for a member whose image is its record's size bytes exactly:
// one copy when the member is that long, else fn, whose result it is.
static inline IDL_FORCE_INLINE int32_t idr_dec_inplace_copy(idl_idr_dec_fn fn, uint32_t size,
    uint8_t *mrec, const uint8_t *in, uint32_t m, dctx *c)
{
	if (m == size && c->depth < IDL_MAX_DEPTH) {
		copy(mrec, in + 12, size);
		return (int32_t)(12 + m);
	}
	return idr_dec_inplace(fn, mrec, in, m, c);
}

// The same for a record member held by reference (size bytes) whose
// decoder is fn, a generated one; slot is its pointer word.
static inline IDL_FORCE_INLINE int32_t idr_dec_byref(idl_idr_dec_fn fn, uint32_t size, uint8_t *slot, const uint8_t *in,
    uint32_t m, dctx *c)
{
	uint8_t *mrec = byref_record(slot, size, c);
	if (mrec == nullptr)
		return IDL_ENOMEM;
	return idr_dec_member_fn(fn, mrec, in, m, c, false);
}

// A variable array's image at p: [u32 count][entries of width ew], from the
// {pointer, count} words at fp (null: an all-zero record). Returns the end.
static inline uint64_t idr_vec_enc(uint8_t *buf, uint64_t p, uint64_t L, const uint8_t *fp,
    uint32_t ew, bool net)
{
	const uint8_t *v = rdptr(fp, 0);
	uint32_t cnt = rd32(fp, 4);
	uint64_t n = (uint64_t)ew * cnt;
	if (p + 4 + n <= L) {
		wst32(buf + p, cnt, net);
		if (v == nullptr)
			zero(buf + p + 4, n);
		else
			vec_put(buf + p + 4, v, cnt, ew, net);
	}
	return p + 4 + n;
}

// The same from the image at *pp into the words at fp.
static inline int32_t idr_vec_dec(uint8_t *fp, const uint8_t *in, uint32_t L, uint64_t *pp,
    uint32_t ew, bool net, dctx *c)
{
	uint64_t p = *pp;
	if (p + 4 > L)
		return IDL_EMALFORMED;
	uint32_t cnt = wld32(in + p, net);
	he32enc(fp + 4, cnt);
	if (cnt == 0) {
		*pp = p + 4;
		return 0;
	}
	uint64_t n = (uint64_t)ew * cnt;
	if (c->alloc == nullptr)
		return IDL_ENOMEM;
	if (p + 4 + n > L)
		return IDL_EMALFORMED;
	uint32_t w;
	uint8_t *b = xalloc(c, n, &w);
	if (b == nullptr)
		return IDL_ENOMEM;
	vec_get(b, in + p + 4, cnt, ew, net);
	he32enc(fp, w);
	*pp = p + 4 + n;
	return 0;
}

// Wire size of a bit field: a byte up to 8 bits, else a word.
static inline uint32_t bits_wire(const idl_field *f)
{
	return f->count <= 8 ? 1 : 4;
}

static inline uint32_t bits_rd(const uint8_t *rec, const idl_field *f)
{
	return rec ? idl_bits_get(rec, f->off, f->map_off, f->count) : 0;
}

// Size of an integer field in the record and in either encoding.
static inline uint32_t scalar_size(uint8_t kind)
{
	switch (kind) {
	case IDL_K_U8:
		return 1;
	case IDL_K_U16:
	case IDL_K_ANY16:
		return 2;
	case IDL_K_U32:
	case IDL_K_ANY32:
		return 4;
	default:
		return 8;
	}
}

void release(const idl_schema *s, uint8_t *rec, uint8_t *map, idl_free_fn fr,
    void *arg);

}  // namespace idl

#endif
