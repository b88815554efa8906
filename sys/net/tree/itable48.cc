// 48-bit index tables: a directory itable16 over bits 32..47 of the index
// whose entries are lower itable32 tables over bits 0..31.
#include "sys/net/tree/itable.h"

#include "sys/sys/malloc.h"

// Supplies the directory operations that itable_wide::wide needs to run a 48-bit table, then
// exposes the result as plain functions. dir48 creates, searches, fills and empties an itable16
// directory whose entries are itable32 tables, and each public function forwards to w48. Indices
// arrive as pointers to 32-bit words, and index_of turns a limit into one value before it is
// passed on.
MALLOC_DEFINE(M_ITABLE48, "itable48", "48-bit index tables");

namespace {

struct dir48 {
	using table = itable48;
	// The upper part of the index has 16 bits, so 0xffff is the last directory slot. Together with
	// a full 32-bit lower half it gives MAXINDEX.
	static constexpr uint32_t LAST = 0xffff;
	static constexpr uint64_t MAXINDEX = 0x0000ffffffffffffull;

	static struct malloc_type *type() { return M_ITABLE48; }

	static bool make_directory(itable48 *t)
	{
		// The directory reserves nothing, since its slots are upper index halves and not indices
		// of the table.
		itable_params p = { 0, 0, 0, t->grow, t->invalid_mask };
		t->directory = itable16_create_with_invalid_mask(&p);
		return t->directory != nullptr;
	}

	static void free_directory(itable48 *t)
	{
		itable16_destroy(t->directory);
		// Clearing the pointer keeps the freed directory from being used again through t.
		t->directory = nullptr;
	}

	static itable32 *lower(const itable48 *t, uint32_t h)
	{
		// The upper half arrives as 32 bits. Without this test a value such as 0x10003 would lie
		// outside the directory.
		if (h > LAST)
			return nullptr;
		uint32_t w = itable16_word(t->directory, h);
		return itable_word_live(t->directory->invalid_mask, w) ? (itable32 *)(uintptr_t)w : nullptr;
	}

	static int enter(itable48 *t, uint32_t h, itable32 *l)
	{
		// The cast drops the upper bits, so h must not exceed LAST: 0x10003 would land in slot 3.
		uint16_t h16 = (uint16_t)h;
		return itable16_insert(t->directory, l, &h16);
	}

	static void drop(itable48 *t, uint32_t h)
	{
		// The same bound on h applies here, or another window's entry would be removed.
		uint16_t h16 = (uint16_t)h;
		itable16_remove(t->directory, &h16);
	}

	static itable32 *next(const itable48 *t, const uint32_t *prev, uint32_t *h)
	{
		uint16_t p16 = prev ? (uint16_t)*prev : 0, o16;
		// A null prev starts at the first window. The 0 put in p16 is then unused, so slot 0 is
		// not skipped.
		void *e = itable16_getnext(t->directory, prev ? &p16 : nullptr, &o16, ITABLE_MASK_ALL);
		// When nothing follows, *h keeps its old value, so callers must test the result first.
		if (e)
			*h = o16;
		return static_cast<itable32 *>(e);
	}

	// The directory's own mark is exact: it is an itable16.
	static bool top(const itable48 *t, uint32_t *h)
	{
		// A mark of 0 means an empty directory, and subtracting one from it would not give a slot.
		if (t->directory->maxentry == 0)
			return false;
		*h = t->directory->maxentry - 1;
		return true;
	}
};

using w48 = itable_wide::wide<dir48>;

} // namespace

struct itable48 *itable48_create(struct itable_params64 *p) { return w48::create(p); }

struct itable48 *itable48_create_with_invalid_mask(struct itable_params64 *p)
{
	return w48::create_with_invalid_mask(p);
}

uint32_t itable48_destroy(struct itable48 *t) { return w48::destroy(t); }

void itable48_set_maxindex(struct itable48 *t, const uint32_t *n)
{
	w48::set_maxindex(t, itable_wide::index_of(n));
}

void itable48_set_max_public_index(struct itable48 *t, const uint32_t *n)
{
	w48::set_max_public_index(t, itable_wide::index_of(n));
}

void itable48_set_packed(struct itable48 *t, uint16_t packed) { w48::set_packed(t, packed); }

int itable48_add_range(struct itable48 *t, const uint32_t *base, const struct itable_params64 *p)
{
	return w48::add_range(t, base, p);
}

int itable48_insert(struct itable48 *t, void *entry, const uint32_t *index)
{
	return w48::insert(t, entry, index);
}

int itable48_invalidate(struct itable48 *t, const uint32_t *index) { return w48::invalidate(t, index); }

void *itable48_replace(struct itable48 *t, const uint32_t *index, void *entry)
{
	return w48::replace(t, index, entry);
}

void itable48_remove(struct itable48 *t, const uint32_t *index) { w48::remove(t, index); }

void *itable48_getnext(struct itable48 *t, const uint32_t *prev, uint32_t *out, uint32_t mask)
{
	return w48::getnext(t, prev, out, mask);
}

int itable48_alloc(struct itable48 *t, void *entry, uint32_t *out, uint8_t category)
{
	// A null dep selects allocation without a dependent table.
	return w48::alloc(t, nullptr, entry, out, category);
}

int itable48_alloc_with_dep(struct itable48 *t, struct itable48 *dep, void *entry, uint32_t *out,
    uint8_t category)
{
	return w48::alloc(t, dep, entry, out, category);
}

int itable48_reference_dep(struct itable48 *t, const uint32_t *index)
{
	return w48::reference_dep(t, index);
}

int itable48_dereference_dep(struct itable48 *t, const uint32_t *index)
{
	return w48::dereference_dep(t, index);
}

struct itable32 *itable48_alloc_lower(struct itable48 *t, uint32_t upper)
{
	return w48::alloc_lower(t, upper);
}
