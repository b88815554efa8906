// 64-bit index tables: a directory itable32 over bits 32..63 of the index
// whose entries are lower itable32 tables over bits 0..31.
#include "sys/net/tree/itable.h"

#include "sys/sys/malloc.h"

// Supplies the directory operations that itable_wide::wide needs to run a 64-bit table, then
// exposes the result as plain functions. Here the directory is itself an itable32, so finding a
// lower table takes that table's own two-level lookup first. Each public function forwards to w64,
// and a limit is turned into one value by index_of on the way.
MALLOC_DEFINE(M_ITABLE64, "itable64", "64-bit index tables");

namespace {

struct dir64 {
	using table = itable64;
	// Every 32-bit value is a valid directory slot, so the functions below need no range test on
	// h.
	static constexpr uint32_t LAST = 0xffffffff;
	static constexpr uint64_t MAXINDEX = UINT64_MAX;

	static struct malloc_type *type() { return M_ITABLE64; }

	static bool make_directory(itable64 *t)
	{
		itable_params p = { 0, 0, 0, t->grow, t->invalid_mask };
		// The directory has no reserved or private counts. Creation returns null when memory runs
		// out or when the invalid mask is below the minimum that itable32 accepts.
		t->directory = itable32_create_with_invalid_mask(&p);
		return t->directory != nullptr;
	}

	static void free_directory(itable64 *t)
	{
		// itable32_destroy returns a count, which is dropped here because it concerns the
		// directory's slots.
		itable32_destroy(t->directory);
		t->directory = nullptr;
	}

	static itable32 *lower(const itable64 *t, uint32_t h)
	{
		return static_cast<itable32 *>(itable32_lookup(t->directory, &h));
	}

	// h is a by-value copy, so its address can serve as the index pointer. A nonzero result means
	// that the lower table was not registered.
	static int enter(itable64 *t, uint32_t h, itable32 *l) { return itable32_insert(t->directory, l, &h); }

	// Removing the topmost slot also makes the directory recompute its mark and free its own empty
	// itable16 tables.
	static void drop(itable64 *t, uint32_t h) { itable32_remove(t->directory, &h); }

	static itable32 *next(const itable64 *t, const uint32_t *prev, uint32_t *h)
	{
		// A null prev starts at the lowest window, and a prev of 0xffffffff ends the iteration
		// because nothing can follow it.
		return static_cast<itable32 *>(itable32_getnext(t->directory, prev, h, ITABLE_MASK_ALL));
	}

	// The directory is an itable32, whose own mark saturates at its top.
	static bool top(const itable64 *t, uint32_t *h)
	{
		// The value is 64-bit because one past slot 0xffffffff is 0x100000000, which the
		// directory's 32-bit mark cannot hold. Subtracting one then gives the true top slot.
		uint64_t past = itable_wide::lower_past(t->directory);
		// Zero means that no lower table is registered, and *h is left alone.
		if (past == 0)
			return false;
		*h = (uint32_t)(past - 1);
		return true;
	}
};

using w64 = itable_wide::wide<dir64>;

} // namespace

struct itable64 *itable64_create(struct itable_params64 *p) { return w64::create(p); }

struct itable64 *itable64_create_with_invalid_mask(struct itable_params64 *p)
{
	return w64::create_with_invalid_mask(p);
}

uint32_t itable64_destroy(struct itable64 *t) { return w64::destroy(t); }

void itable64_set_maxindex(struct itable64 *t, const uint32_t *n)
{
	w64::set_maxindex(t, itable_wide::index_of(n));
}

void itable64_set_max_public_index(struct itable64 *t, const uint32_t *n)
{
	w64::set_max_public_index(t, itable_wide::index_of(n));
}

void itable64_set_packed(struct itable64 *t, uint32_t packed) { w64::set_packed(t, packed); }

int itable64_add_range(struct itable64 *t, const uint32_t *base, const struct itable_params64 *p)
{
	return w64::add_range(t, base, p);
}

int itable64_insert(struct itable64 *t, void *entry, const uint32_t *index)
{
	return w64::insert(t, entry, index);
}

int itable64_invalidate(struct itable64 *t, const uint32_t *index) { return w64::invalidate(t, index); }

void *itable64_replace(struct itable64 *t, const uint32_t *index, void *entry)
{
	return w64::replace(t, index, entry);
}

void itable64_remove(struct itable64 *t, const uint32_t *index) { w64::remove(t, index); }

void *itable64_getnext(struct itable64 *t, const uint32_t *prev, uint32_t *out, uint32_t mask)
{
	return w64::getnext(t, prev, out, mask);
}

int itable64_alloc(struct itable64 *t, void *entry, uint32_t *out, uint8_t category)
{
	// A null dep selects allocation without a dependent table.
	return w64::alloc(t, nullptr, entry, out, category);
}

int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *entry, uint32_t *out,
    uint8_t category)
{
	return w64::alloc(t, dep, entry, out, category);
}

int itable64_reference_dep(struct itable64 *t, const uint32_t *index)
{
	return w64::reference_dep(t, index);
}

int itable64_dereference_dep(struct itable64 *t, const uint32_t *index)
{
	return w64::dereference_dep(t, index);
}

struct itable32 *itable64_alloc_lower(struct itable64 *t, uint32_t upper)
{
	return w64::alloc_lower(t, upper);
}
