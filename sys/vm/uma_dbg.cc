// Trash patterns and slab checks of the zone allocator.
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vm/uma_dbg.h"
#include "sys/vm/uma_int.h"

// Fills item memory with uma_junk when it is freed or first set up and scans it when the item is
// next constructed or torn down, so a changed word shows a write in between. The trash functions
// cover every whole word and only print; the mtrash ones leave the last pointer alone and panic.
// Separately, uma_dbg_alloc and uma_dbg_free keep marks in the slab's us_freelist, so an item must
// pass through the first before the second accepts it.
static void trash_fill(void *mem, int words)
{
	uint32_t *p = (uint32_t *)mem;
	for (int i = 0; i < words; i++)
		p[i] = uma_junk;
}

// The first word that differs from the pattern, or null.
static uint32_t *trash_check(void *mem, int words)
{
	uint32_t *p = (uint32_t *)mem;
	for (int i = 0; i < words; i++)
		if (p[i] != uma_junk)
			return &p[i];
	return nullptr;
}

int trash_ctor(void *mem, int size, void *, int)
{
	uint32_t *p = trash_check(mem, size / 4);
	if (p != nullptr)
		printf("Memory modified after free %p(%d) val=%x @ %p\n", mem, size, *p, (void *)p);
	return 0;
}

// Bytes past the last whole word are neither filled nor checked: a 10-byte item has two words
// covered.
void trash_dtor(void *mem, int size, void *) { trash_fill(mem, size / 4); }

int trash_init(void *mem, int size, int)
{
	trash_fill(mem, size / 4);
	return 0;
}

void trash_fini(void *mem, int size) { trash_ctor(mem, size, nullptr, 0); }

// malloc zones keep the type that last used an item in its last word.
static struct malloc_type **mtrash_type(void *mem, int size)
{
	// With 8-byte pointers, a 64-byte item has its type at offset 56 and 14 pattern words before
	// it.
	return (struct malloc_type **)((char *)mem + size - (int)sizeof(struct malloc_type *));
}

int mtrash_ctor(void *mem, int size, void *, int)
{
	int words = (size - (int)sizeof(struct malloc_type *)) / 4;
	uint32_t *p = trash_check(mem, words);
	if (p != nullptr) {
		// Neither the fill nor the scan reaches this pointer, so it still holds what was stored
		// there before the free.
		struct malloc_type *ksp = *mtrash_type(mem, size);
		printf("Memory modified after free %p(%d) val=%x @ %p\n", mem,
		    size - (int)sizeof(struct malloc_type *), *p, (void *)p);
		panic("Most recently used by %s\n", ksp != nullptr ? ksp->ks_shortdesc : "none");
	}
	return 0;
}

void mtrash_dtor(void *mem, int size, void *)
{
	trash_fill(mem, (size - (int)sizeof(struct malloc_type *)) / 4);
}

int mtrash_init(void *mem, int size, int)
{
	trash_fill(mem, (size - (int)sizeof(struct malloc_type *)) / 4);
	*mtrash_type(mem, size) = nullptr;
	return 0;
}

void mtrash_fini(void *mem, int size) { mtrash_ctor(mem, size, nullptr, 0); }

// Free-list byte 255 marks an item handed out.
static constexpr uint8_t DBG_ALLOCATED = 255;

uma_slab_t uma_dbg_getslab(uma_zone_t zone, void *item)
{
	return uma_slab_lookup(zone->uz_keg, item);
}

void uma_dbg_alloc(uma_zone_t zone, uma_slab_t slab, void *item)
{
	uma_keg_t keg = zone->uz_keg;
	if (slab == nullptr && (slab = uma_dbg_getslab(zone, item)) == nullptr)
		panic("uma: item %p did not belong to zone %s\n", item, zone->uz_name);
	int freei = (int)(((uintptr_t)item - (uintptr_t)slab->us_data) / keg->uk_rsize);
	slab->us_freelist[freei] = DBG_ALLOCATED;
}

void uma_dbg_free(uma_zone_t zone, uma_slab_t slab, void *item)
{
	uma_keg_t keg = zone->uz_keg;
	if (slab == nullptr && (slab = uma_dbg_getslab(zone, item)) == nullptr)
		panic("uma: Freed item %p did not belong to zone %s\n", item, zone->uz_name);
	int freei = (int)(((uintptr_t)item - (uintptr_t)slab->us_data) / keg->uk_rsize);
	if (freei >= keg->uk_ipers)
		panic("zone: %s(%p) slab %p freelist %d out of range 0-%d\n", zone->uz_name, (void *)zone,
		    (void *)slab, freei, keg->uk_ipers - 1);
	// With 64-byte items, an address 200 bytes in gives index 3, whose item starts at 192; the
	// mismatch exposes a pointer into the middle of an item.
	void *want = (char *)(uintptr_t)slab->us_data + (size_t)freei * keg->uk_rsize;
	if (item != want) {
		printf("zone: %s(%p) slab %p freed address %p unaligned.\n", zone->uz_name, (void *)zone,
		    (void *)slab, item);
		panic("should be %p\n", want);
	}
	// The first free clears the mark, so a second one stops here, as does an item uma_dbg_alloc
	// never marked.
	if (slab->us_freelist[freei] != DBG_ALLOCATED) {
		printf("Slab at %p, freei %d = %d.\n", (void *)slab, freei, slab->us_freelist[freei]);
		panic("Duplicate free of item %p from zone %p(%s)\n", item, (void *)zone, zone->uz_name);
	}
	slab->us_freelist[freei] = 0;
}
