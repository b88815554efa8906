#ifndef _NET_ITABLE_H_
#define _NET_ITABLE_H_

// Index tables: small integer index -> entry word. An entry is one 32-bit
// word (a kernel record address, or a count in a reference table): 0 is
// empty, a word matching the invalid marker under invalid_mask holds its
// index without being found by lookups.
#include "sys/sys/malloc.h"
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

#endif
