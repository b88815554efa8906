#ifndef _NET_ITABLE_H_
#define _NET_ITABLE_H_

// Index tables: small integer index -> entry word. An entry is one 32-bit
// word (a kernel record address, or a count in a reference table): 0 is
// empty, a word matching the invalid marker under invalid_mask holds its
// index without being found by lookups.
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/sys/types.h"

// Index categories (bits, so that a set of them is a mask).
inline constexpr uint8_t ITABLE_RESERVED = 1;
inline constexpr uint8_t ITABLE_PRIVATE = 2;
inline constexpr uint8_t ITABLE_CHASSIS_LOCAL = 4;
inline constexpr uint8_t ITABLE_PUBLIC = 8;
inline constexpr uint32_t ITABLE_MASK_ALL = 15;
inline constexpr uint32_t ITABLE_MASK_PRIVATE = 3;         // reserved + private
inline constexpr uint32_t ITABLE_MASK_CHASSIS_LOCAL = 5;   // reserved + chassis-local

inline constexpr uint32_t ITABLE_INVALID = 0x3fffffff;     // the invalid marker
inline constexpr uint32_t ITABLE_INVALID_MASK_MIN = 0xffffff00;

struct itable_params {
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	uint32_t grow;
	uint32_t invalid_mask;
};

struct itable_range {
	uint32_t base;
	uint32_t nres;
	uint32_t npriv;
	uint32_t nlocal;
	uint32_t max_public;
};

// itable16 storage: 16 top pages -> 64 middle slots -> 64 leaf slots.
inline constexpr uint32_t ITABLE16_SLOTS = 64;
inline constexpr uint32_t ITABLE16_PAGES = 16;
inline constexpr uint32_t ITABLE16_SIZE = 65536;

struct itable16_leaf {
	uint32_t slot[ITABLE16_SLOTS];
};

struct itable16_mid {
	struct itable16_leaf *leaf[ITABLE16_SLOTS];
};

struct itable16 {
	uint32_t invalid_mask;
	uint32_t maxentry;              // one past the highest occupied index
	uint32_t maxindex;              // number of usable indexes
	struct itable_range ranges[2];
	uint32_t cat_maxentry[4];       // reserved, private, chassis-local, public
	uint32_t cat_head[4];
	uint32_t packed;
	uint32_t grow;
	struct itable16_mid *pages[ITABLE16_PAGES];
};

struct itable32 {
	uint32_t invalid_mask;
	uint32_t maxentry;
	uint32_t maxindex;              // highest index accepted (inclusive)
	struct itable_range ranges[2];
	uint16_t packed;
	uint16_t public_hint;
	uint32_t grow;
	struct itable16 *directory;     // upper half -> lower itable16
};

MALLOC_DECLARE(M_ITABLE16);
MALLOC_DECLARE(M_ITABLE32);

// Word classification under a table's invalid mask.
static inline bool itable_word_invalid(uint32_t mask, uint32_t w)
{
	return (w & mask) == (mask & ITABLE_INVALID);
}

static inline bool itable_word_live(uint32_t mask, uint32_t w)
{
	return w != 0 && !itable_word_invalid(mask, w);
}

static inline uint32_t itable16_word(const struct itable16 *t, uint32_t i)
{
	const struct itable16_mid *m = t->pages[(i >> 12) & 15];
	if (m == nullptr)
		return 0;
	const struct itable16_leaf *l = m->leaf[(i >> 6) & 63];
	return l ? l->slot[i & 63] : 0;
}

// The hot lookups: plain loads, no call, no lock.
static inline void *itable16_lookup(const struct itable16 *t, const uint16_t *index)
{
	uint32_t w = itable16_word(t, *index);
	return itable_word_live(t->invalid_mask, w) ? (void *)(uintptr_t)w : nullptr;
}

static inline void *itable16_lookup_including_invalid(const struct itable16 *t, const uint16_t *index)
{
	return (void *)(uintptr_t)itable16_word(t, *index);
}

static inline void *itable32_lookup(const struct itable32 *t, const uint32_t *index)
{
	if (t == nullptr || t->directory == nullptr)
		return nullptr;
	uint32_t i = *index;
	uint32_t d = itable16_word(t->directory, i >> 16);
	if (!itable_word_live(t->directory->invalid_mask, d))
		return nullptr;
	const struct itable16 *lower = (const struct itable16 *)(uintptr_t)d;
	uint32_t w = itable16_word(lower, i & 0xffff);
	return itable_word_live(t->invalid_mask, w) ? (void *)(uintptr_t)w : nullptr;
}

static inline void *itable32_lookup_including_invalid(const struct itable32 *t, const uint32_t *index)
{
	if (t == nullptr || t->directory == nullptr)
		return nullptr;
	uint32_t d = itable16_word(t->directory, *index >> 16);
	if (!itable_word_live(t->directory->invalid_mask, d))
		return nullptr;
	return (void *)(uintptr_t)itable16_word((const struct itable16 *)(uintptr_t)d, *index & 0xffff);
}

struct itable16 *itable16_create(struct itable_params *p);
struct itable16 *itable16_create_with_invalid_mask(struct itable_params *p);
void itable16_init(struct itable16 *t, struct itable_params *p);
void itable16_init_with_invalid_mask(struct itable16 *t, const struct itable_params *p);
uint32_t itable16_destroy(struct itable16 *t);
uint32_t itable16_get_maxindex(const struct itable16 *t);
void itable16_set_maxindex(struct itable16 *t, uint32_t n);
void itable16_set_max_public_index(struct itable16 *t, uint32_t n);
void itable16_set_packed(struct itable16 *t, uint32_t packed);
int itable16_set_chassis_local(struct itable16 *t, uint16_t n);
int itable16_add_range(struct itable16 *t, uint32_t base, const struct itable_params *p);
int itable16_insert(struct itable16 *t, void *entry, const uint16_t *index);
int itable16_invalidate(struct itable16 *t, const uint16_t *index);
void *itable16_replace(struct itable16 *t, const uint16_t *index, void *entry);
void itable16_remove(struct itable16 *t, const uint16_t *index);
void *itable16_getnext(struct itable16 *t, const uint16_t *prev, uint16_t *out, uint32_t mask);
int itable16_alloc(struct itable16 *t, void *entry, uint16_t *out, uint8_t category);
int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *entry, uint16_t *out,
    uint8_t category);
int itable16_reference_dep(struct itable16 *t, const uint16_t *index);
int itable16_dereference_dep(struct itable16 *t, const uint16_t *index);
// Category (ITABLE_*) of an index, 0 for none.
uint8_t itable16_category(const struct itable16 *t, uint32_t index);

struct itable32 *itable32_create(struct itable_params *p);
struct itable32 *itable32_create_with_invalid_mask(struct itable_params *p);
int itable32_init(struct itable32 *t, struct itable_params *p);
uint32_t itable32_destroy(struct itable32 *t);
void itable32_set_maxindex(struct itable32 *t, uint32_t n);
void itable32_set_max_public_index(struct itable32 *t, uint32_t n);
void itable32_set_packed(struct itable32 *t, uint16_t packed);
int itable32_set_chassis_local(struct itable32 *t, uint32_t n);
int itable32_add_range(struct itable32 *t, uint32_t base, const struct itable_params *p);
int itable32_insert(struct itable32 *t, void *entry, const uint32_t *index);
int itable32_invalidate(struct itable32 *t, const uint32_t *index);
void *itable32_replace(struct itable32 *t, const uint32_t *index, void *entry);
void itable32_remove(struct itable32 *t, const uint32_t *index);
void *itable32_getnext(struct itable32 *t, const uint32_t *prev, uint32_t *out, uint32_t mask);
int itable32_alloc(struct itable32 *t, void *entry, uint32_t *out, uint8_t category);
int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *entry, uint32_t *out,
    uint8_t category);
int itable32_reference_dep(struct itable32 *t, const uint32_t *index);
int itable32_dereference_dep(struct itable32 *t, const uint32_t *index);
struct itable16 *itable32_alloc_lower(struct itable32 *t, uint32_t upper);
uint32_t it32_private_max_low_table(const struct itable32 *t);
uint32_t it32_chassis_local_max_low_table(const struct itable32 *t);
uint32_t it32_chassis_local_min_low_table(const struct itable32 *t);

// Wide tables. Their 64-bit values are pairs of 32-bit words, low word
// first, and so are the indexes passed to them (index[0] low, index[1] high).
struct itable_u64 {
	uint32_t lo;
	uint32_t hi;
};

static inline uint64_t itable_u64_get(const struct itable_u64 &v)
{
	return (uint64_t)v.hi << 32 | v.lo;
}

static inline struct itable_u64 itable_u64_make(uint64_t v)
{
	return { (uint32_t)v, (uint32_t)(v >> 32) };
}

struct itable_range64 {
	struct itable_u64 base;
	struct itable_u64 nres;
	struct itable_u64 npriv;
	struct itable_u64 nlocal;
	struct itable_u64 max_public;
};

// Creation parameters and add_range counts of the wide tables.
struct itable_params64 {
	struct itable_u64 nres;
	struct itable_u64 npriv;
	struct itable_u64 nlocal;
	uint32_t invalid_mask;
};

// 48-bit indexes: a directory itable16 over bits 32..47 whose entries are
// lower itable32 tables over bits 0..31.
struct itable48 {
	uint32_t invalid_mask;
	struct itable_u64 maxentry;     // one past the highest index in use
	struct itable_u64 maxindex;     // highest index accepted (inclusive)
	struct itable_range64 ranges[2];
	uint16_t packed;
	uint16_t public_hint;
	uint32_t grow;
	struct itable16 *directory;
};

// 64-bit indexes: the same over a directory itable32 (bits 32..63).
struct itable64 {
	uint32_t invalid_mask;
	struct itable_u64 maxentry;
	struct itable_u64 maxindex;
	struct itable_range64 ranges[2];
	uint32_t packed;
	uint32_t public_hint;
	uint32_t grow;
	struct itable32 *directory;
};

MALLOC_DECLARE(M_ITABLE48);
MALLOC_DECLARE(M_ITABLE64);

static inline void *itable48_lookup(const struct itable48 *t, const uint32_t *index)
{
	// Upper halves past 16 bits would alias lower ones in the directory.
	if (t == nullptr || t->directory == nullptr || index[1] > 0xffff)
		return nullptr;
	uint32_t d = itable16_word(t->directory, index[1]);
	if (!itable_word_live(t->directory->invalid_mask, d))
		return nullptr;
	return itable32_lookup((const struct itable32 *)(uintptr_t)d, &index[0]);
}

static inline void *itable48_lookup_including_invalid(const struct itable48 *t, const uint32_t *index)
{
	if (t == nullptr || t->directory == nullptr || index[1] > 0xffff)
		return nullptr;
	uint32_t d = itable16_word(t->directory, index[1]);
	if (!itable_word_live(t->directory->invalid_mask, d))
		return nullptr;
	return itable32_lookup_including_invalid((const struct itable32 *)(uintptr_t)d, &index[0]);
}

static inline void *itable64_lookup(const struct itable64 *t, const uint32_t *index)
{
	if (t == nullptr)
		return nullptr;
	const struct itable32 *l = (const struct itable32 *)itable32_lookup(t->directory, &index[1]);
	return itable32_lookup(l, &index[0]);
}

static inline void *itable64_lookup_including_invalid(const struct itable64 *t, const uint32_t *index)
{
	if (t == nullptr)
		return nullptr;
	const struct itable32 *l = (const struct itable32 *)itable32_lookup(t->directory, &index[1]);
	return itable32_lookup_including_invalid(l, &index[0]);
}

struct itable48 *itable48_create(struct itable_params64 *p);
struct itable48 *itable48_create_with_invalid_mask(struct itable_params64 *p);
uint32_t itable48_destroy(struct itable48 *t);
void itable48_set_maxindex(struct itable48 *t, const uint32_t *n);
void itable48_set_max_public_index(struct itable48 *t, const uint32_t *n);
void itable48_set_packed(struct itable48 *t, uint16_t packed);
int itable48_add_range(struct itable48 *t, const uint32_t *base, const struct itable_params64 *p);
int itable48_insert(struct itable48 *t, void *entry, const uint32_t *index);
int itable48_invalidate(struct itable48 *t, const uint32_t *index);
void *itable48_replace(struct itable48 *t, const uint32_t *index, void *entry);
void itable48_remove(struct itable48 *t, const uint32_t *index);
void *itable48_getnext(struct itable48 *t, const uint32_t *prev, uint32_t *out, uint32_t mask);
int itable48_alloc(struct itable48 *t, void *entry, uint32_t *out, uint8_t category);
int itable48_alloc_with_dep(struct itable48 *t, struct itable48 *dep, void *entry, uint32_t *out,
    uint8_t category);
int itable48_reference_dep(struct itable48 *t, const uint32_t *index);
int itable48_dereference_dep(struct itable48 *t, const uint32_t *index);
struct itable32 *itable48_alloc_lower(struct itable48 *t, uint32_t upper);

struct itable64 *itable64_create(struct itable_params64 *p);
struct itable64 *itable64_create_with_invalid_mask(struct itable_params64 *p);
uint32_t itable64_destroy(struct itable64 *t);
void itable64_set_maxindex(struct itable64 *t, const uint32_t *n);
void itable64_set_max_public_index(struct itable64 *t, const uint32_t *n);
void itable64_set_packed(struct itable64 *t, uint32_t packed);
int itable64_add_range(struct itable64 *t, const uint32_t *base, const struct itable_params64 *p);
int itable64_insert(struct itable64 *t, void *entry, const uint32_t *index);
int itable64_invalidate(struct itable64 *t, const uint32_t *index);
void *itable64_replace(struct itable64 *t, const uint32_t *index, void *entry);
void itable64_remove(struct itable64 *t, const uint32_t *index);
void *itable64_getnext(struct itable64 *t, const uint32_t *prev, uint32_t *out, uint32_t mask);
int itable64_alloc(struct itable64 *t, void *entry, uint32_t *out, uint8_t category);
int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *entry, uint32_t *out,
    uint8_t category);
int itable64_reference_dep(struct itable64 *t, const uint32_t *index);
int itable64_dereference_dep(struct itable64 *t, const uint32_t *index);
struct itable32 *itable64_alloc_lower(struct itable64 *t, uint32_t upper);


// The construction itable48 and itable64 share (used by itable48.cc and
// itable64.cc only): a directory of lower itable32 tables, one per window of
// 2^32 indexes. D adapts the directory:
//   table, LAST (highest upper half), MAXINDEX, type(),
//   make_directory(t), free_directory(t), lower(t, h), enter(t, h, l),
//   drop(t, h), next(t, prev or null, out h), top(t, out h).
namespace itable_wide {

inline uint64_t index_of(const uint32_t *w) { return (uint64_t)w[1] << 32 | w[0]; }

inline void put_index(uint32_t *w, uint64_t v)
{
	w[0] = (uint32_t)v;
	w[1] = (uint32_t)(v >> 32);
}

struct range {
	uint64_t base, nres, npriv, nlocal, max_public;
};

inline range get_range(const itable_range64 &r)
{
	return { itable_u64_get(r.base), itable_u64_get(r.nres), itable_u64_get(r.npriv),
		itable_u64_get(r.nlocal), itable_u64_get(r.max_public) };
}

inline void put_range(itable_range64 &r, const range &v)
{
	r = { itable_u64_make(v.base), itable_u64_make(v.nres), itable_u64_make(v.npriv),
		itable_u64_make(v.nlocal), itable_u64_make(v.max_public) };
}

inline bool sum_counts(const itable_params64 *p, uint64_t *sum)
{
	uint64_t s;
	return !__builtin_add_overflow(itable_u64_get(p->nres), itable_u64_get(p->npriv), &s) &&
	    !__builtin_add_overflow(s, itable_u64_get(p->nlocal), sum);
}

// A lower itable32 gives no category to the last index of its window, so a
// non-public part [a, d) must end before that index of the window it is in:
// otherwise the lower table would refuse it, or silently drop it.
inline bool fits_windows(uint64_t a, uint64_t d) { return d <= a || (a | 0xffffffffull) >= d; }

// Size of [a, b) inside window h (never the whole window, see above).
inline uint32_t clip(uint64_t a, uint64_t b, uint32_t h)
{
	uint64_t w0 = (uint64_t)h << 32, wl = w0 | 0xffffffffull;
	if (b <= a)
		return 0;
	uint64_t lo = a > w0 ? a : w0, hi = b - 1 < wl ? b - 1 : wl;
	return hi >= lo ? (uint32_t)(hi - lo + 1) : 0;
}

// Counts of one range set inside window h, and the set's offset there.
inline bool window_counts(const range &r, uint32_t h, uint32_t grow, uint32_t mask, itable_params *q,
    uint32_t *off)
{
	uint64_t a = r.base, b = a + r.nres, c = b + r.npriv, d = c + r.nlocal;
	*q = { clip(a, b, h), clip(b, c, h), clip(c, d, h), grow, mask };
	*off = (a >> 32) == h ? (uint32_t)a : 0;
	return q->nres + q->npriv + q->nlocal != 0;
}

// One past the highest index a lower table holds. Its own maxentry cannot
// say 2^32 (it saturates, and can wrap on removal at the top of its space),
// so this reads its directory and the top lower itable16 instead.
inline uint64_t lower_past(const itable32 *l)
{
	const itable16 *dir = l->directory;
	for (uint32_t h = dir->maxentry; h-- > 0;) {
		uint32_t w = itable16_word(dir, h);
		if (!itable_word_live(dir->invalid_mask, w))
			continue;
		const itable16 *x = (const itable16 *)(uintptr_t)w;
		if (x->maxentry != 0)
			return (uint64_t)h * ITABLE16_SIZE + x->maxentry;
	}
	return 0;
}

// itable32_set_maxindex ignores 0, yet the last window may hold only its
// first index.
inline void lower_set_maxindex(itable32 *l, uint32_t n)
{
	if (n != 0) {
		itable32_set_maxindex(l, n);
		return;
	}
	itable32_set_maxindex(l, 1);
	l->maxindex = 0;
	uint16_t zero = 0;
	itable16 *x = (itable16 *)itable16_lookup(l->directory, &zero);
	if (x)
		itable16_set_maxindex(x, 1);
}

template <class D> struct wide {
	using T = typename D::table;

	static uint64_t maxindex(const T *t) { return itable_u64_get(t->maxindex); }
	static uint32_t window_limit(const T *t) { return (uint32_t)(maxindex(t) >> 32); }
	static bool set_in_use(const itable_range64 &r) { return itable_u64_get(r.max_public) != 0; }

	static uint64_t past_of(uint32_t h, uint64_t lower_past)
	{
		// One past index 2^64 - 1 does not exist: the mark saturates.
		if (h == 0xffffffffu && lower_past > 0xffffffffull)
			return UINT64_MAX;
		return ((uint64_t)h << 32) + lower_past;
	}

	static void raise_maxentry(T *t, uint64_t i)
	{
		uint64_t past = i == UINT64_MAX ? UINT64_MAX : i + 1;
		if (past > itable_u64_get(t->maxentry))
			t->maxentry = itable_u64_make(past);
	}

	// Upper half of the last private (or chassis-local) index.
	static uint32_t nonpublic_max_window(const T *t, bool local)
	{
		range r0 = get_range(t->ranges[0]), r1 = get_range(t->ranges[1]);
		const range &r = r1.max_public ? r1 : r0;
		uint64_t sum = r.base + r.nres + r.npriv + (local ? r.nlocal : 0);
		if (r0.max_public == 0 || sum == 0)
			return D::LAST;
		return (uint32_t)((sum - 1) >> 32);
	}

	static int init(T *t, const itable_params64 *p)
	{
		t->invalid_mask = p->invalid_mask;
		t->maxentry = {};
		t->maxindex = itable_u64_make(D::MAXINDEX);
		t->ranges[0] = { {}, p->nres, p->npriv, p->nlocal, itable_u64_make(D::MAXINDEX) };
		t->ranges[1] = {};
		t->packed = 0;
		t->public_hint = 0;
		// Lower tables grow: a head search that stopped at a block never
		// created would report no free index while a whole window is free
		// below an entry inserted high up.
		t->grow = 1;
		return D::make_directory(t) ? 0 : ENOMEM;
	}

	static T *create_with_invalid_mask(itable_params64 *p)
	{
		VASSERT(p);
		uint64_t sum;
		if (p->invalid_mask < ITABLE_INVALID_MASK_MIN)
			return nullptr;
		if (!sum_counts(p, &sum) || sum > D::MAXINDEX || !fits_windows(0, sum))
			return nullptr;
		T *t = static_cast<T *>(malloc(sizeof(T), D::type(), M_NOWAIT | M_ZERO));
		if (t == nullptr)
			return nullptr;
		if (init(t, p) != 0) {
			free(t, D::type());
			return nullptr;
		}
		return t;
	}

	static T *create(itable_params64 *p)
	{
		VASSERT(p);
		p->invalid_mask = 0xffffffff;
		return create_with_invalid_mask(p);
	}

	static uint32_t destroy(T *t)
	{
		if (t == nullptr)
			return 0;
		uint32_t n = 0;
		if (t->directory) {
			uint32_t h;
			for (itable32 *l = D::next(t, nullptr, &h); l; l = D::next(t, &h, &h))
				n += itable32_destroy(l);
			D::free_directory(t);
		}
		free(t, D::type());
		return n;
	}

	static itable32 *alloc_lower(T *t, uint32_t h)
	{
		if (h > window_limit(t))
			return nullptr;
		itable32 *l = D::lower(t, h);
		if (l)
			return l;
		itable_params zero = { 0, 0, 0, t->grow, t->invalid_mask };
		if (h <= nonpublic_max_window(t, true)) {
			for (int s = 0; s < 2; s++) {
				if (!set_in_use(t->ranges[s]))
					continue;
				itable_params q;
				uint32_t off;
				if (!window_counts(get_range(t->ranges[s]), h, t->grow, t->invalid_mask, &q, &off))
					continue;
				if (l == nullptr) {
					l = itable32_create_with_invalid_mask(off == 0 ? &q : &zero);
					if (l == nullptr)
						return nullptr;
					if (off == 0)
						continue;
				}
				itable32_add_range(l, off, &q);
			}
		}
		if (l == nullptr) {
			l = itable32_create_with_invalid_mask(&zero);
			if (l == nullptr)
				return nullptr;
		}
		if (D::enter(t, h, l) != 0) {
			itable32_destroy(l);
			return nullptr;
		}
		itable32_set_packed(l, t->packed != 0);
		if (h == window_limit(t))
			lower_set_maxindex(l, (uint32_t)maxindex(t));
		return l;
	}

	static int insert(T *t, void *entry, const uint32_t *index)
	{
		uint64_t i = index_of(index);
		if (i > maxindex(t))
			return EINVAL;
		itable32 *l = alloc_lower(t, index[1]);
		if (l == nullptr)
			return ENOMEM;
		int r = itable32_insert(l, entry, &index[0]);
		if (r == 0)
			raise_maxentry(t, i);
		return r;
	}

	static int invalidate(T *t, const uint32_t *index)
	{
		itable32 *l = D::lower(t, index[1]);
		return l ? itable32_invalidate(l, &index[0]) : 0;
	}

	static void *replace(T *t, const uint32_t *index, void *entry)
	{
		itable32 *l = alloc_lower(t, index[1]);
		return l ? itable32_replace(l, &index[0], entry) : nullptr;
	}

	static void remove(T *t, const uint32_t *index)
	{
		uint32_t h = index[1];
		itable32 *l = D::lower(t, h);
		// Nothing stored: a second removal changes nothing at all.
		if (l == nullptr || itable32_lookup_including_invalid(l, &index[0]) == nullptr)
			return;
		itable32_remove(l, &index[0]);
		if (t->public_hint > h)
			t->public_hint = (decltype(t->public_hint))h;
		uint64_t i = index_of(index);
		uint64_t past = i == UINT64_MAX ? UINT64_MAX : i + 1;
		if (past != itable_u64_get(t->maxentry))
			return;
		// Drop the empty lower tables at the top and find the new mark.
		uint64_t m = 0;
		uint32_t top;
		while (D::top(t, &top)) {
			itable32 *x = D::lower(t, top);
			uint64_t lp = x ? lower_past(x) : 0;
			if (lp != 0) {
				m = past_of(top, lp);
				break;
			}
			D::drop(t, top);
			if (x)
				itable32_destroy(x);
		}
		t->maxentry = itable_u64_make(m);
	}

	static void *getnext(T *t, const uint32_t *prev, uint32_t *out, uint32_t mask)
	{
		if (t == nullptr || t->directory == nullptr)
			return nullptr;
		uint32_t hlimit;
		if (mask == ITABLE_MASK_ALL)
			hlimit = D::LAST;
		else if (mask == ITABLE_MASK_PRIVATE)
			hlimit = nonpublic_max_window(t, false);
		else if (mask == ITABLE_MASK_CHASSIS_LOCAL)
			hlimit = nonpublic_max_window(t, true);
		else
			return nullptr;
		uint64_t start = 0;
		if (prev) {
			uint64_t p = index_of(prev);
			if (p == UINT64_MAX)
				return nullptr;
			start = p + 1;
		}
		uint32_t h = (uint32_t)(start >> 32), lo = (uint32_t)start;
		if (h > D::LAST)
			return nullptr;
		itable32 *l = D::lower(t, h);
		bool first = true;
		while (h <= hlimit) {
			if (l) {
				uint32_t p32 = lo - 1, o;
				void *e = itable32_getnext(l, (first && lo) ? &p32 : nullptr, &o, mask);
				if (e) {
					if (out)
						put_index(out, (uint64_t)h << 32 | o);
					return e;
				}
			}
			first = false;
			l = D::next(t, &h, &h);
			if (l == nullptr)
				return nullptr;
		}
		return nullptr;
	}

	// Asks window h (creating the lower tables) for an index of category c.
	static int alloc_in(T *t, T *dep, void *entry, uint32_t *out, uint8_t c, uint32_t h)
	{
		itable32 *l = alloc_lower(t, h);
		if (l == nullptr)
			return ENOMEM;
		uint32_t lo;
		int r;
		if (dep) {
			itable32 *dl = alloc_lower(dep, h);
			if (dl == nullptr)
				return ENOMEM;
			r = itable32_alloc_with_dep(l, dl, entry, &lo, c);
		} else {
			r = itable32_alloc(l, entry, &lo, c);
		}
		if (r != 0)
			return r;
		uint64_t i = (uint64_t)h << 32 | lo;
		put_index(out, i);
		if (t->packed && c == ITABLE_PUBLIC)
			t->public_hint = (decltype(t->public_hint))h;
		raise_maxentry(t, i);
		return 0;
	}

	// Public indexes: the windows from the start (0, or the hint when
	// packed) to the last one, then those below the start; windows past
	// maxindex do not exist, so a start there wraps to 0 instead of failing.
	// Private and chassis-local indexes: only the windows that hold some of
	// the category, in order: asking the others would create lower tables
	// (and their lower tables) for nothing, over up to 2^32 windows.
	static int alloc(T *t, T *dep, void *entry, uint32_t *out, uint8_t c)
	{
		if (c != ITABLE_PRIVATE && c != ITABLE_CHASSIS_LOCAL && c != ITABLE_PUBLIC)
			return EINVAL;
		uint32_t wl = window_limit(t);
		if (dep && window_limit(dep) < wl)
			wl = window_limit(dep);
		uint32_t iv[2][2];
		int n = 0;
		if (c == ITABLE_PUBLIC) {
			uint32_t s = t->packed ? t->public_hint : 0;
			if (s > wl)
				s = 0;
			iv[n][0] = s;
			iv[n++][1] = wl;
			if (s > 0) {
				iv[n][0] = 0;
				iv[n++][1] = s - 1;
			}
		} else {
			for (int s = 0; s < 2; s++) {
				if (!set_in_use(t->ranges[s]))
					continue;
				range r = get_range(t->ranges[s]);
				uint64_t a = r.base + r.nres, e = a + r.npriv;
				if (c == ITABLE_CHASSIS_LOCAL) {
					a = e;
					e = a + r.nlocal;
				}
				if (e <= a || (a >> 32) > wl)
					continue;
				uint32_t last = (uint32_t)((e - 1) >> 32);
				iv[n][0] = (uint32_t)(a >> 32);
				iv[n++][1] = last < wl ? last : wl;
			}
		}
		for (int j = 0; j < n; j++) {
			for (uint32_t h = iv[j][0];; h++) {
				int r = alloc_in(t, dep, entry, out, c, h);
				if (r != ENOMEM)
					return r;
				if (h == iv[j][1])
					break;
			}
		}
		return ENOMEM;
	}

	static void set_max_public_index(T *t, uint64_t n)
	{
		if (t == nullptr || n == 0 || n > D::MAXINDEX)
			return;
		if (set_in_use(t->ranges[1]))
			t->ranges[1].max_public = itable_u64_make(n);
		else if (set_in_use(t->ranges[0]))
			t->ranges[0].max_public = itable_u64_make(n);
	}

	static void set_maxindex(T *t, uint64_t n)
	{
		if (t == nullptr || n == 0 || n > D::MAXINDEX)
			return;
		itable32 *l = D::lower(t, window_limit(t));
		if (l)
			itable32_set_maxindex(l, 0xffffffff);
		t->maxindex = itable_u64_make(n);
		l = D::lower(t, (uint32_t)(n >> 32));
		if (l)
			lower_set_maxindex(l, (uint32_t)n);
		set_max_public_index(t, n);
	}

	static void set_packed(T *t, decltype(T::packed) packed)
	{
		if (t == nullptr || t->packed == packed)
			return;
		t->packed = packed;
		uint32_t h;
		for (itable32 *l = D::next(t, nullptr, &h); l; l = D::next(t, &h, &h))
			itable32_set_packed(l, packed != 0);
	}

	static int add_range(T *t, const uint32_t *base, const itable_params64 *p)
	{
		VASSERT(p);
		uint64_t sum;
		if (itable_u64_get(p->nres) == 0 && itable_u64_get(p->npriv) == 0 &&
		    itable_u64_get(p->nlocal) == 0)
			return 1;
		uint64_t b = index_of(base), me = itable_u64_get(t->maxentry);
		if (me != 0 && me > b)
			return EINVAL;
		if (!sum_counts(p, &sum))
			return EINVAL;
		range r0 = get_range(t->ranges[0]), r1 = get_range(t->ranges[1]);
		range *r;
		if (b == 0 || b == r0.base) {
			r = &r0;
		} else if (r1.max_public && b == r1.base) {
			r = &r1;
		} else if (r1.max_public == 0) {
			if (b <= r0.base || b >= r0.max_public)
				return EINVAL;
			r1 = { b, 0, 0, 0, r0.max_public };
			r0.max_public = b;
			r = &r1;
		} else {
			return 1;
		}
		if (r->nres || r->npriv)
			return EINVAL;
		if (r->max_public < r->base || sum > r->max_public - r->base ||
		    !fits_windows(r->base, r->base + sum))
			return EINVAL;
		r->nres = itable_u64_get(p->nres);
		r->npriv = itable_u64_get(p->npriv);
		r->nlocal = itable_u64_get(p->nlocal);
		put_range(t->ranges[0], r0);
		put_range(t->ranges[1], r1);
		// Push the new ranges into the lower tables already there.
		uint32_t h;
		for (itable32 *l = D::next(t, nullptr, &h); l; l = D::next(t, &h, &h)) {
			itable_params q;
			uint32_t off;
			if (window_counts(*r, h, t->grow, t->invalid_mask, &q, &off)) {
				int err = itable32_add_range(l, off, &q);
				if (err != 0)
					return err;
			}
		}
		return 0;
	}

	static int reference_dep(T *t, const uint32_t *index)
	{
		if (t == nullptr || t->directory == nullptr)
			return ENOENT;
		// A reference into a window without a lower table must still be
		// recorded, or the index could be handed out while referenced.
		itable32 *l = alloc_lower(t, index[1]);
		if (l == nullptr)
			return ENOMEM;
		int r = itable32_reference_dep(l, &index[0]);
		if (r == 0)
			raise_maxentry(t, index_of(index));
		return r;
	}

	static int dereference_dep(T *t, const uint32_t *index)
	{
		if (t == nullptr || t->directory == nullptr)
			return ENOENT;
		itable32 *l = D::lower(t, index[1]);
		if (l == nullptr)
			return ENOENT;   // no reference held: never wrap the count
		if ((uintptr_t)itable32_lookup_including_invalid(l, &index[0]) == 1) {
			remove(t, index);
			return 0;
		}
		return itable32_dereference_dep(l, &index[0]);
	}
};

} // namespace itable_wide

#endif
