// The zone allocator: zones, kegs and slabs; the allocation and release
// paths with their per-processor buckets; page limits, large allocations
// and reference counts; draining and hash growth.
#include "machine/cpufunc.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"

// Allocation first tries a per-processor bucket without the zone lock, then swaps or refills
// buckets under that lock, and at last takes single items from a keg's partial, free or full slab
// lists, making a new slab when the keg has no free item. Release runs the same path backwards,
// and draining returns wholly free slabs to their page source. Zones that share a keg share its
// lock, while uma_mtx guards the list of kegs and is taken before a zone lock. Start-up must run
// in order: uma_startup builds the allocator's own zones from boot pages, uma_startup2 permits
// ordinary page allocation and buckets, and uma_startup3 starts the periodic hash growth.
MALLOC_DEFINE(M_UMAHASH, "UMAHash", "UMA Hash Buckets");

// The two static zones and the keg of the keg zone.
static struct uma_keg masterkeg;
// Static because zones and kegs are themselves items of zones: these two must exist before the
// first uma_zalloc_internal from either can work.
static struct uma_zone masterzone_k;
static struct uma_zone masterzone_z;
static uma_zone_t kegs = &masterzone_k;
static uma_zone_t zones = &masterzone_z;

// Source of off-page slab headers, and of the headers that describe large allocations. slabrefzone
// is its counterpart for kegs with UMAZ_REFCNT, whose headers hold a count per item.
static uma_zone_t slabzone;
static uma_zone_t slabrefzone;
// Holds hash tables of the initial size only. Larger ones come from malloc, and hash_free tells
// the two apart by uh_hashsize.
static uma_zone_t hashzone;

static LIST_HEAD(, uma_keg) uma_kegs = LIST_HEAD_INITIALIZER(uma_kegs);
// Guards uma_kegs and is held for the whole of zone_foreach, so a callback given to that function
// must not create or destroy a zone.
static struct mtx uma_mtx;
static struct callout uma_callout;

static uint32_t uma_boot_pages;          // list of unused boot pages (slab headers)
static struct mtx uma_boot_pages_mtx;
static int booted;

// Item counts that size the off-page header zones. uma_startup computes them before it creates
// slabzone and slabrefzone.
int uma_max_ipers;
int uma_max_ipers_ref;
// Starts at 1, so bucket_alloc gives nothing during start-up and allocations fall through to the
// slabs. bucket_enable recomputes it later from the free page count.
int bucketdisable = 1;
// While nonzero, uma_zalloc_arg turns waiting requests into M_NOWAIT ones, so even callers that
// asked to wait can get null.
int nosleepwithlocks;

struct uma_bucket_zone {
	uma_zone_t ubz_zone;
	const char *ubz_name;
	int ubz_entries;
};

// Must stay in ascending order of ubz_entries and end with the zero entry: bucket_init fills
// bucket_size in one upward pass, and the loops over the table stop at zero.
static struct uma_bucket_zone bucket_zones[] = {
	{ nullptr, "16 Bucket", 16 },
	{ nullptr, "32 Bucket", 32 },
	{ nullptr, "64 Bucket", 64 },
	{ nullptr, "128 Bucket", 128 },
	{ nullptr, nullptr, 0 },
};
// Maps a bucket request, in units of 16 entries rounded up, to an index in bucket_zones. After
// bucket_init, slots 0 and 1 hold 0, slot 2 holds 1, slots 3 and 4 hold 2, and slots 5 to 8 hold
// 3.
static uint8_t bucket_size[UMA_BUCKET_MAX / 16 + 1];

// Travels as udata through uma_zalloc_internal(zones, ...) to zone_ctor. The caller's copy may
// live on its stack, because the constructor has finished with it by the time the allocation
// returns.
struct uma_zctor_args {
	const char *name;
	size_t size;
	uma_ctor ctor;
	uma_dtor dtor;
	uma_init uminit;
	uma_fini fini;
	// Null makes the zone get a keg of its own. Otherwise it is the keg to share, or, without
	// UMAZ_SECONDARY, static storage that keg_ctor initialises in place.
	uma_keg_t keg;
	int align;
	uint32_t flags;
};

// Carries the keg half of a zone's creation to keg_ctor, which also writes the new keg back into
// the zone named here.
struct uma_kctor_args {
	uma_zone_t zone;
	size_t size;
	uma_init uminit;
	uma_fini fini;
	int align;
	uint32_t flags;
};

static void *page_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait);
static void *startup_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait);
static void page_free(void *mem, int size, uint8_t flags);
static int zone_ctor(void *mem, int size, void *udata, int flags);
static void zone_dtor(void *arg, int size, void *udata);
static int keg_ctor(void *mem, int size, void *udata, int flags);
static void keg_dtor(void *arg, int size, void *udata);
static uma_slab_t uma_zone_slab(uma_zone_t zone, int flags);
static void *uma_slab_alloc(uma_zone_t zone, uma_slab_t slab);
static void bucket_cache_drain(uma_zone_t zone);
static uma_bucket_t bucket_alloc(int entries, int bflags);
static void bucket_free(uma_bucket_t bucket);
static void bucket_drain(uma_zone_t zone, uma_bucket_t bucket);

// Slab lists threaded through the headers' 32-bit links.
static void slab_insert_head(uint32_t *head, uma_slab_t slab)
{
	// us_link[0] is the address of the next header, and us_link[1] the address of the 32-bit word
	// that points to this one, be it the list head or the previous us_link[0]. That lets
	// slab_remove unlink without knowing which list the slab is on.
	slab->us_link[0] = *head;
	if (*head != 0)
		uma_ptr<struct uma_slab>(*head)->us_link[1] = uma_addr32(&slab->us_link[0]);
	*head = uma_addr32(slab);
	slab->us_link[1] = uma_addr32(head);
}

// Leaves the removed slab's own links as they were, so the slab must be inserted elsewhere or
// dropped before anything follows them.
static void slab_remove(uma_slab_t slab)
{
	if (slab->us_link[0] != 0)
		uma_ptr<struct uma_slab>(slab->us_link[0])->us_link[1] = slab->us_link[1];
	*uma_ptr<uint32_t>(slab->us_link[1]) = slab->us_link[0];
}

static inline uma_keg_t slab_keg(uma_slab_t slab) { return uma_ptr<struct uma_keg>(slab->us_keg); }
static inline void *slab_data(uma_slab_t slab) { return uma_ptr<void>(slab->us_data); }

// Page tags: the page records of a slab's pages point to its header, and
// those of a malloc keg's slab to the zone free gives its items to.
void vsetslab(vm_offset_t va, uma_slab_t slab, uma_zone_t zone)
{
	struct vm_page *p = PHYS_TO_VM_PAGE(pmap_kextract(va));
	// The slab pointer takes the place of the page's object, so the object has to be put back with
	// vsetobj before the page is released.
	p->object = (struct vm_object *)slab;
	p->zone = uma_addr32(zone);
	p->flags |= PG_SLAB;
}

void vsetobj(vm_offset_t va, struct vm_object *obj)
{
	struct vm_page *p = PHYS_TO_VM_PAGE(pmap_kextract(va));
	p->object = obj;
	p->zone = 0;
	p->flags &= (uint16_t)~PG_SLAB;
}

// The zone that free gives a malloc keg's items to: its first (master).
static uma_zone_t slab_tag_zone(uma_keg_t keg)
{
	// Depends on the master staying first in uk_zones, which is why zone_ctor appends secondary
	// zones at the tail. Kegs tagged only for reference counts get a null zone.
	return (keg->uk_flags & UMAZ_PAGETAG) ? LIST_FIRST(&keg->uk_zones) : nullptr;
}

static void slab_tag(uma_keg_t keg, uma_slab_t slab)
{
	uma_zone_t zone = slab_tag_zone(keg);
	for (int i = 0; i < keg->uk_ppera; i++)
		vsetslab((vm_offset_t)slab_data(slab) + (vm_offset_t)i * PAGE_SIZE, slab, zone);
}

static void slab_untag(uma_keg_t keg, uma_slab_t slab)
{
	// Pages from kmem_malloc go back to kmem_object, while pages from other sources are left with
	// no object. The header's us_flags decides this, so it must still be valid here.
	for (int i = 0; i < keg->uk_ppera; i++)
		vsetobj((vm_offset_t)slab_data(slab) + (vm_offset_t)i * PAGE_SIZE,
		    (slab->us_flags & UMAS_KMEM) ? kmem_object : nullptr);
}

// Free-list entries of ordinary and reference-counted slabs.
static inline uint8_t slab_next(uma_keg_t keg, uma_slab_t slab, int i)
{
	// In reference-counted slabs the free index sits beside the count of the item, so the two
	// header layouts need different access. Code that walks a free list has to go through this
	// pair of helpers.
	if (keg->uk_flags & UMAZ_REFCNT)
		return slab_refcnt_list(slab)[i].us_item;
	return slab->us_freelist[i];
}

static inline void slab_set_next(uma_keg_t keg, uma_slab_t slab, int i, uint8_t next)
{
	if (keg->uk_flags & UMAZ_REFCNT)
		slab_refcnt_list(slab)[i].us_item = next;
	else
		slab->us_freelist[i] = next;
}

// The hash of off-page slab headers.
static int hash_alloc(struct uma_hash *hash)
{
	// A zero size means first creation: that table comes from hashzone and may sleep. Growth
	// doubles the size with M_NOWAIT, and on failure the old size is put back while the table
	// pointer stays null. Callers that grow a live hash must therefore pass a copy, as
	// zone_timeout does, or the old table would be lost.
	int oldsize = hash->uh_hashsize;
	if (oldsize != 0) {
		hash->uh_hashsize = oldsize * 2;
		hash->uh_slab_hash = (uint32_t *)malloc(sizeof(uint32_t) * (size_t)hash->uh_hashsize,
		    M_UMAHASH, M_NOWAIT);
	} else {
		hash->uh_hashsize = UMA_HASH_SIZE_INIT;
		hash->uh_slab_hash = (uint32_t *)uma_zalloc_internal(hashzone, nullptr, M_WAITOK);
	}
	if (hash->uh_slab_hash == nullptr) {
		hash->uh_hashsize = oldsize;
		return 0;
	}
	bzero(hash->uh_slab_hash, sizeof(uint32_t) * (size_t)hash->uh_hashsize);
	// The mask works only for a power of two, a property that doubling preserves.
	hash->uh_hashmask = hash->uh_hashsize - 1;
	return 1;
}

static void hash_free(struct uma_hash *hash)
{
	if (hash->uh_slab_hash == nullptr)
		return;
	// The size alone tells where the table came from, so uh_hashsize must still match the table
	// when this runs.
	if (hash->uh_hashsize == UMA_HASH_SIZE_INIT)
		uma_zfree_internal(hashzone, hash->uh_slab_hash, nullptr, SKIP_NONE, ZFREE_STATFREE);
	else
		free(hash->uh_slab_hash, M_UMAHASH);
	hash->uh_slab_hash = nullptr;
}

static void hash_insert(struct uma_hash *hash, uma_slab_t slab)
{
	int b = UMA_HASH(hash, slab->us_data);
	slab->us_hlink = hash->uh_slab_hash[b];
	hash->uh_slab_hash[b] = uma_addr32(slab);
}

static void hash_remove(struct uma_hash *hash, uma_slab_t slab)
{
	// Walks the links by address, so removing the first slab of a chain and removing a later one
	// are the same store. A slab that is not in the chain leaves the hash unchanged.
	uint32_t *pp = &hash->uh_slab_hash[UMA_HASH(hash, slab->us_data)];
	while (*pp != 0) {
		uma_slab_t s = uma_ptr<struct uma_slab>(*pp);
		if (s == slab) {
			*pp = s->us_hlink;
			return;
		}
		pp = &s->us_hlink;
	}
}

// Compares the address of the slab's first page. Keys are slab starts, so an address inside a
// later page of a multi-page slab finds nothing.
static uma_slab_t hash_sfind(struct uma_hash *hash, uint32_t data)
{
	for (uint32_t a = hash->uh_slab_hash[UMA_HASH(hash, data)]; a != 0;) {
		uma_slab_t s = uma_ptr<struct uma_slab>(a);
		if (s->us_data == data)
			return s;
		a = s->us_hlink;
	}
	return nullptr;
}

static void hash_expand(struct uma_hash *oldhash, struct uma_hash *newhash)
{
	for (int i = 0; i < oldhash->uh_hashsize; i++) {
		while (oldhash->uh_slab_hash[i] != 0) {
			uma_slab_t s = uma_ptr<struct uma_slab>(oldhash->uh_slab_hash[i]);
			// The old chain must step past the slab before hash_insert, which overwrites us_hlink
			// with the new chain's link.
			oldhash->uh_slab_hash[i] = s->us_hlink;
			hash_insert(newhash, s);
		}
	}
}

// The slab of an item: page tag, hash or page offset.
uma_slab_t uma_slab_lookup(uma_keg_t keg, void *item)
{
	vm_offset_t page = trunc_page((vm_offset_t)item);
	if (keg->uk_flags & UMAZ_PAGETAG)
		return vtoslab(page);
	if (keg->uk_flags & UMAZ_HASH)
		return hash_sfind(&keg->uk_hash, uma_addr32((void *)page));
	// The header lies in the item's own page at a fixed offset. This works because a keg with
	// in-page headers has one-page slabs; the others are caught by the tag or the hash above.
	return (uma_slab_t)(page + keg->uk_pgoff);
}

int zero_init(void *mem, int size, int flags)
{
	bzero(mem, (size_t)size);
	return 0;
}

// Page sources.
static void *page_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait)
{
	*pflag = UMAS_KMEM;
	// kmem_malloc keeps vm_kmem_map_free.
	return (void *)kmem_malloc(kmem_map, (vm_size_t)bytes, wait);
}

static void page_free(void *mem, int size, uint8_t flags)
{
	// Memory that did not come from kmem_malloc cannot go back to kmem_map. Boot pages carry
	// UMAS_BOOT instead, and zone_drain passes over them for that reason.
	if (!(flags & UMAS_KMEM))
		panic("UMA: page_free used with invalid flags %d\n", flags);
	kmem_free(kmem_map, (vm_offset_t)mem, (vm_size_t)size);
}

// Hands out boot pages while there are some, each described by a header laid over its own first
// bytes. Once they run out and the system is booted, the keg switches to page_alloc for good;
// before that there is no other source, hence the panic.
static void *startup_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int wait)
{
	mtx_lock(&uma_boot_pages_mtx);
	if (uma_boot_pages != 0) {
		uma_slab_t tmps = uma_ptr<struct uma_slab>(uma_boot_pages);
		slab_remove(tmps);
		mtx_unlock(&uma_boot_pages_mtx);
		*pflag = tmps->us_flags;
		// us_data must be read before the bzero, since the header being cleared lies at the start
		// of the very page returned.
		void *mem = slab_data(tmps);
		bzero(mem, sizeof(struct uma_slab));
		return mem;
	}
	mtx_unlock(&uma_boot_pages_mtx);
	if (booted == 0)
		panic("UMA: Increase vm.boot_pages");
	zone->uz_keg->uk_allocf = page_alloc;
	return page_alloc(zone, bytes, pflag, wait);
}

// Makes one slab; entered and left with the zone lock held.
static uma_slab_t slab_zalloc(uma_zone_t zone, int wait)
{
	uma_keg_t keg = zone->uz_keg;
	uma_slab_t slab = nullptr;
	uint8_t flags = 0;

	// The page source and the slab header zone may sleep or take other locks, so the zone lock
	// cannot be held. Keg state may change meanwhile, and callers must look at it afresh
	// afterwards.
	ZONE_UNLOCK(zone);
	if (keg->uk_flags & UMAZ_OFFPAGE) {
		slab = (uma_slab_t)uma_zalloc_internal(keg->uk_slabzone, nullptr, wait);
		if (slab == nullptr) {
			ZONE_LOCK(zone);
			return nullptr;
		}
	}
	// Fresh pages of ordinary kegs are always asked for zeroed. Malloc kegs skip that, because
	// zalloc_item_ready zeroes the single item when its caller passed M_ZERO.
	if (keg->uk_flags & UMAZ_PAGETAG)
		wait &= ~M_ZERO;
	else
		wait |= M_ZERO;
	uint8_t *mem = (uint8_t *)keg->uk_allocf(zone, keg->uk_ppera * UMA_SLAB_SIZE, &flags, wait);
	if (mem == nullptr) {
		if (keg->uk_flags & UMAZ_OFFPAGE)
			uma_zfree_internal(keg->uk_slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFREE);
		ZONE_LOCK(zone);
		return nullptr;
	}
	// The pages may have held poisoned items of another keg.
	UMA_UNPOISON(mem, (size_t)keg->uk_ppera * UMA_SLAB_SIZE);
	// An in-page header can only be located once the page exists; an off-page header was allocated
	// before the pages, so that its failure costs nothing to undo.
	if (!(keg->uk_flags & UMAZ_OFFPAGE))
		slab = (uma_slab_t)(mem + keg->uk_pgoff);
	slab->us_keg = uma_addr32(keg);
	slab->us_data = uma_addr32(mem);
	if (keg->uk_flags & (UMAZ_PAGETAG | UMAZ_REFCNT))
		slab_tag(keg, slab);
	slab->us_freecount = (uint8_t)keg->uk_ipers;
	slab->us_firstfree = 0;
	slab->us_flags = flags;
	slab->us_hlink = 0;
	// Builds the free list as 0 to 1 to 2 and so on. The last entry names uk_ipers, which is no
	// item, but it is never followed: uma_slab_alloc moves the slab to the full list when the
	// count reaches zero.
	for (int i = 0; i < keg->uk_ipers; i++)
		slab_set_next(keg, slab, i, (uint8_t)(i + 1));
	if (keg->uk_flags & UMAZ_REFCNT)
		for (int i = 0; i < keg->uk_ipers; i++)
			slab_refcnt_list(slab)[i].us_refcnt = 0;

	if (keg->uk_init != nullptr) {
		int i;
		// uk_init runs once per item for the life of the slab, not per allocation. Items lie
		// uk_rsize apart, but the callback is told the unrounded uk_size.
		for (i = 0; i < keg->uk_ipers; i++)
			if (keg->uk_init(mem + (size_t)keg->uk_rsize * (size_t)i, (int)keg->uk_size, wait) != 0)
				break;
		if (i != keg->uk_ipers) {
			// Item i itself failed, so only items i - 1 down to 0 are finalised. With a failure at
			// item 3, fini runs on 2, 1 and 0.
			if (keg->uk_fini != nullptr)
				for (i--; i > -1; i--)
					keg->uk_fini(mem + (size_t)keg->uk_rsize * (size_t)i, (int)keg->uk_size);
			if (keg->uk_flags & (UMAZ_PAGETAG | UMAZ_REFCNT))
				slab_untag(keg, slab);
			if (keg->uk_flags & UMAZ_OFFPAGE)
				uma_zfree_internal(keg->uk_slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFREE);
			keg->uk_freef(mem, UMA_SLAB_SIZE * keg->uk_ppera, flags);
			ZONE_LOCK(zone);
			return nullptr;
		}
	}
	for (int i = 0; i < keg->uk_ipers; i++)
		UMA_POISON(mem + (size_t)keg->uk_rsize * (size_t)i, keg->uk_size);
	ZONE_LOCK(zone);
	// The hash and the counters change only under the lock and after nothing more can fail. The
	// slab is on no list yet; the caller decides which one it joins.
	if (keg->uk_flags & UMAZ_HASH)
		hash_insert(&keg->uk_hash, slab);
	keg->uk_pages += keg->uk_ppera;
	keg->uk_free += keg->uk_ipers;
	return slab;
}

// Keg sizing.
static void zone_small_init(uma_keg_t keg)
{
	uint32_t rsize = keg->uk_size;
	if (rsize < UMA_SMALLEST_UNIT)
		rsize = UMA_SMALLEST_UNIT;
	// uk_align is a mask, so this rounds up to a multiple of mask + 1. With size 20 and mask 7, 20
	// & ~7 is 16, and adding 8 gives 24.
	if (rsize & keg->uk_align)
		rsize = (rsize & ~keg->uk_align) + (keg->uk_align + 1);
	keg->uk_rsize = rsize;
	keg->uk_ppera = 1;

	int hdr = UMA_SLAB_HDRSZ, unit = UMA_SLAB_UNIT;
	if (keg->uk_flags & UMAZ_REFCNT) {
		hdr = UMA_SLAB_REFHDRSZ;
		unit = UMA_SLAB_REFUNIT;
	}
	// Each item costs its rounded size plus one free-list entry in the header, so both are counted
	// against the space left after the fixed part.
	keg->uk_ipers = (uint16_t)((UMA_SLAB_SIZE - hdr) / ((int)rsize + unit));
	// The allocator's own zones keep headers in the page, since slabzone would otherwise need a
	// header from itself to grow. Cache-only kegs are kept out too, so that making their slabs
	// needs no second zone.
	if (!(keg->uk_flags & (UMAZ_INTERNAL | UMAZ_CACHEONLY))) {
		int wastedspace = (UMA_SLAB_SIZE - hdr) - keg->uk_ipers * ((int)rsize + unit);
		// Moving the header out pays only when the waste is large and at least one more item then
		// fits. Malloc kegs find such headers by page tag, and other kegs need the hash.
		if (wastedspace >= UMA_MAX_WASTE && keg->uk_ipers < UMA_SLAB_SIZE / (int)rsize) {
			keg->uk_ipers = (uint16_t)(UMA_SLAB_SIZE / (int)rsize);
			keg->uk_flags |= UMAZ_OFFPAGE;
			if (!(keg->uk_flags & UMAZ_PAGETAG))
				keg->uk_flags |= UMAZ_HASH;
		}
	}
}

static void zone_large_init(uma_keg_t keg)
{
	// One item fills the slab, rounded up to whole pages: an item of two and a half slab sizes
	// takes three pages. The header always lives elsewhere, so the item starts on a page boundary.
	keg->uk_ppera = (uint16_t)howmany(keg->uk_size, (uint32_t)UMA_SLAB_SIZE);
	keg->uk_ipers = 1;
	keg->uk_flags |= UMAZ_OFFPAGE;
	if (!(keg->uk_flags & UMAZ_PAGETAG))
		keg->uk_flags |= UMAZ_HASH;
	keg->uk_rsize = keg->uk_size;
}

static int keg_ctor(void *mem, int size, void *udata, int flags)
{
	struct uma_kctor_args *arg = (struct uma_kctor_args *)udata;
	uma_keg_t keg = (uma_keg_t)mem;
	uma_zone_t zone;

	bzero(keg, (size_t)size);
	keg->uk_size = (uint32_t)arg->size;
	keg->uk_init = arg->uminit;
	keg->uk_fini = arg->fini;
	keg->uk_align = (uint32_t)arg->align;
	keg->uk_flags = arg->flags;
	keg->uk_allocf = page_alloc;
	keg->uk_freef = page_free;
	LIST_INIT(&keg->uk_zones);
	zone = arg->zone;
	// Must be set here, since zone_ctor reads uz_keg right after the keg is made and has no other
	// way to learn its address.
	zone->uz_keg = keg;

	if (keg->uk_flags & UMAZ_VM)
		keg->uk_flags |= UMAZ_CACHEONLY;
	if (keg->uk_flags & UMAZ_ZEROINIT)
		keg->uk_init = zero_init;

	// Small means that at least one item, its free-list entry and the header fit together in one
	// page.
	bool small = (keg->uk_flags & UMAZ_REFCNT)
	    ? keg->uk_size + UMA_SLAB_REFUNIT * 1 <= (uint32_t)(UMA_SLAB_SIZE - UMA_SLAB_REFHDRSZ)
	    : keg->uk_size + UMA_SLAB_UNIT * 1 <= (uint32_t)(UMA_SLAB_SIZE - UMA_SLAB_HDRSZ);
	if (small)
		zone_small_init(keg);
	else
		zone_large_init(keg);
	// uk_ilimit is the number of bytes the items cover, so an offset at or past it belongs to no
	// item. uk_rrecip is 2^64 / uk_rsize rounded up, so the high half of offset times uk_rrecip is
	// the item index: with uk_rsize 48, offset 96 gives 2.
	keg->uk_ilimit = (uint32_t)keg->uk_ipers * keg->uk_rsize;
	keg->uk_rrecip = UINT64_MAX / keg->uk_rsize + 1;

	if (keg->uk_flags & UMAZ_OFFPAGE)
		keg->uk_slabzone = (keg->uk_flags & UMAZ_REFCNT) ? slabrefzone : slabzone;

	// Boot pages are handed out singly, so only one-page kegs can draw on them. Kegs made after
	// uma_startup2 go straight to page_alloc.
	if (keg->uk_ppera == 1 && booted == 0)
		keg->uk_allocf = startup_alloc;

	// The lock belongs to the keg and zones point to it, so locking one zone also excludes the
	// others that share the keg. It takes the zone's name, so uz_name has to be set before this
	// constructor runs.
	zone->uz_lock = &keg->uk_lock;
	mtx_init(&keg->uk_lock, zone->uz_name,
	    (keg->uk_flags & UMAZ_LOCKNAME) ? zone->uz_name : "UMA zone", MTX_DEF | MTX_DUPOK);

	if (!(keg->uk_flags & UMAZ_OFFPAGE)) {
		int totsize = (keg->uk_flags & UMAZ_REFCNT)
		    ? keg->uk_ipers * UMA_SLAB_REFUNIT + UMA_SLAB_REFHDRSZ
		    : keg->uk_ipers * UMA_SLAB_UNIT + UMA_SLAB_HDRSZ;
		totsize = roundup2(totsize, 4);
		// The header sits at the end of the page, with its size rounded up to 4 bytes so that its
		// 32-bit links stay aligned. The check below proves that the items end before it.
		keg->uk_pgoff = (uint16_t)(UMA_SLAB_SIZE - totsize);
		if (keg->uk_pgoff + totsize > UMA_SLAB_SIZE ||
		    (uint32_t)keg->uk_ipers * keg->uk_rsize > keg->uk_pgoff) {
			printf("zone %s ipers %d rsize %d size %d\n", zone->uz_name, keg->uk_ipers,
			    (int)keg->uk_rsize, (int)keg->uk_size);
			panic("UMA slab won't fit.\n");
		}
	}

	if (keg->uk_flags & UMAZ_HASH)
		hash_alloc(&keg->uk_hash);

	LIST_INSERT_HEAD(&keg->uk_zones, zone, uz_link);
	mtx_lock(&uma_mtx);
	LIST_INSERT_HEAD(&uma_kegs, keg, uk_link);
	mtx_unlock(&uma_mtx);
	return 0;
}

static int zone_ctor(void *mem, int size, void *udata, int flags)
{
	struct uma_zctor_args *arg = (struct uma_zctor_args *)udata;
	uma_zone_t zone = (uma_zone_t)mem;
	uma_keg_t keg;

	// Clears as many bytes as the caller states. For items of the zone zone this includes the
	// per-processor caches behind the structure, so they start without buckets.
	bzero(zone, (size_t)size);
	zone->uz_name = arg->name;
	zone->uz_ctor = arg->ctor;
	zone->uz_dtor = arg->dtor;
	LIST_INIT(&zone->uz_full_bucket);
	LIST_INIT(&zone->uz_free_bucket);

	if (arg->flags & UMAZ_SECONDARY) {
		KASSERT(arg->keg != nullptr, ("Secondary zone on zero'd keg"));
		zone->uz_init = arg->uminit;
		zone->uz_fini = arg->fini;
		zone->uz_keg = arg->keg;
		// ZONE_LOCK a few lines on goes through uz_lock, so the pointer must be in place before
		// it.
		zone->uz_lock = &arg->keg->uk_lock;
		mtx_lock(&uma_mtx);
		ZONE_LOCK(zone);
		keg = arg->keg;
		keg->uk_flags |= UMAZ_SECONDARY;
		uma_zone_t z = LIST_FIRST(&keg->uk_zones);
		if (z == nullptr) {
			LIST_INSERT_HEAD(&keg->uk_zones, zone, uz_link);
		} else {
			// Appends at the tail to keep the master first, where slab_tag_zone looks for it.
			while (LIST_NEXT(z, uz_link) != nullptr)
				z = LIST_NEXT(z, uz_link);
			LIST_INSERT_AFTER(z, zone, uz_link);
		}
		ZONE_UNLOCK(zone);
		mtx_unlock(&uma_mtx);
	} else {
		struct uma_kctor_args karg = { zone, arg->size, arg->uminit, arg->fini, arg->align, arg->flags };
		// Static storage is used for the keg zone, which cannot allocate its own keg. Other zones
		// get theirs from that zone, and keg_ctor runs inside the allocation.
		if (arg->keg != nullptr) {
			keg_ctor(arg->keg, sizeof(struct uma_keg), &karg, flags);
		} else if (uma_zalloc_internal(kegs, &karg, M_WAITOK) == nullptr) {
			return ENOMEM;
		}
	}
	keg = zone->uz_keg;
	zone->uz_lock = &keg->uk_lock;

	// uz_count is the number of items aimed for per bucket. It begins at one slab's worth, capped
	// at the bucket maximum, and uma_zalloc_slow raises it by one with each refill.
	if (keg->uk_flags & UMAZ_INTERNAL)
		zone->uz_count = 0;
	else if (keg->uk_flags & UMAZ_MAXBUCKET)
		zone->uz_count = UMA_BUCKET_MAX;
	else
		zone->uz_count = keg->uk_ipers < UMA_BUCKET_MAX ? keg->uk_ipers : UMA_BUCKET_MAX;
	return 0;
}

static void keg_dtor(void *arg, int size, void *udata)
{
	uma_keg_t keg = (uma_keg_t)arg;
	mtx_lock(&keg->uk_lock);
	// Counts items still in slabs the drain could not release, such as boot pages or slabs with
	// items in use, and only reports them.
	if (keg->uk_free != 0)
		printf("Freed UMA keg was not empty (%d items).  Lost %d pages of memory.\n",
		    (int)keg->uk_free, (int)keg->uk_pages);
	mtx_unlock(&keg->uk_lock);
	if (keg->uk_flags & UMAZ_HASH)
		hash_free(&keg->uk_hash);
	mtx_destroy(&keg->uk_lock);
}

// A malloc keg's master zone leaves while the keg stays: its pages name
// the zone that is first now.
static void keg_retag(uma_keg_t keg)
{
	// The caller holds the keg lock and has already unlinked the old master, so slab_tag now
	// stores the new first zone. Without this, free would hand items to a destroyed zone.
	const uint32_t heads[] = { keg->uk_part_slab, keg->uk_free_slab, keg->uk_full_slab };
	for (uint32_t head : heads)
		for (uint32_t a = head; a != 0; a = uma_ptr<struct uma_slab>(a)->us_link[0])
			slab_tag(keg, uma_ptr<struct uma_slab>(a));
}

static void zone_dtor(void *arg, int size, void *udata)
{
	uma_zone_t zone = (uma_zone_t)arg;
	uma_keg_t keg = zone->uz_keg;

	// Cached items must return to their slabs before zone_drain, as only slabs with no item out
	// are released. Internal zones have no buckets to empty.
	if (!(keg->uk_flags & UMAZ_INTERNAL)) {
		for (int cpu = 0; cpu <= mp_maxid; cpu++) {
			struct uma_cache *cache = &zone->uz_cpu[cpu];
			if (cache->uc_allocbucket != nullptr) {
				bucket_drain(zone, cache->uc_allocbucket);
				bucket_free(cache->uc_allocbucket);
			}
			if (cache->uc_freebucket != nullptr) {
				bucket_drain(zone, cache->uc_freebucket);
				bucket_free(cache->uc_freebucket);
			}
			cache->uc_allocbucket = cache->uc_freebucket = nullptr;
		}
		ZONE_LOCK(zone);
		bucket_cache_drain(zone);
		ZONE_UNLOCK(zone);
	}

	mtx_lock(&uma_mtx);
	zone_drain(zone);
	// Other zones may still use a shared keg, so only this zone is unlinked. The keg of an
	// unshared zone goes back to the keg zone, whose destructor frees its hash and lock.
	if (keg->uk_flags & UMAZ_SECONDARY) {
		bool master = LIST_FIRST(&keg->uk_zones) == zone;
		LIST_REMOVE(zone, uz_link);
		mtx_lock(&keg->uk_lock);
		if (LIST_EMPTY(&keg->uk_zones))
			keg->uk_flags &= ~UMAZ_SECONDARY;
		if (master && (keg->uk_flags & UMAZ_PAGETAG))
			keg_retag(keg);
		mtx_unlock(&keg->uk_lock);
		mtx_unlock(&uma_mtx);
	} else {
		LIST_REMOVE(keg, uk_link);
		LIST_REMOVE(zone, uz_link);
		mtx_unlock(&uma_mtx);
		uma_zfree_internal(kegs, keg, nullptr, SKIP_NONE, ZFREE_STATFREE);
	}
	zone->uz_keg = nullptr;
}

// Buckets.
static struct uma_bucket_zone *bucket_zone_lookup(int entries)
{
	// Rounds up to the next bucket size: a request for 20 gives slot 2 and so the 32-entry zone,
	// and one for 200 is clamped to the largest.
	int idx = (entries + 15) / 16;
	if (idx > UMA_BUCKET_MAX / 16)
		idx = UMA_BUCKET_MAX / 16;
	return &bucket_zones[bucket_size[idx]];
}

int bucket_zone_entries(int entries) { return bucket_zone_lookup(entries)->ubz_entries; }

static void bucket_init(void)
{
	int i = 0;
	for (struct uma_bucket_zone *ubz = &bucket_zones[0]; ubz->ubz_entries != 0; ubz++) {
		int size = (int)(sizeof(struct uma_bucket) + sizeof(void *) * (size_t)ubz->ubz_entries);
		ubz->ubz_zone = uma_zcreate(ubz->ubz_name, (size_t)size, nullptr, nullptr, nullptr, nullptr,
		    UMA_ALIGN_PTR, UMAZ_INTERNAL);
		// The counter carries on from the previous zone, so a slot keeps the smallest bucket size
		// that covers it.
		for (; i <= ubz->ubz_entries; i += 16)
			bucket_size[i >> 4] = (uint8_t)(ubz - bucket_zones);
	}
}

// Buckets hold items back from their slabs, so no new ones are made while free pages are below the
// minimum. Existing buckets stay in use.
static void bucket_enable(void)
{
	bucketdisable = cnt.v_free_count < vm_page_free_min;
}

static uma_bucket_t bucket_alloc(int entries, int bflags)
{
	// Null is an ordinary answer here, also when memory is short. The allocation and release paths
	// then work on a single item without a bucket.
	if (bucketdisable)
		return nullptr;
	struct uma_bucket_zone *ubz = bucket_zone_lookup(entries);
	uma_bucket_t bucket = (uma_bucket_t)uma_zalloc_internal(ubz->ubz_zone, nullptr, bflags);
	if (bucket != nullptr) {
		bucket->ub_cnt = 0;
		bucket->ub_entries = (int16_t)ubz->ubz_entries;
	}
	return bucket;
}

static void bucket_free(uma_bucket_t bucket)
{
	// ub_entries is the exact capacity of the zone that made the bucket, so the lookup leads back
	// to that same zone. It must not be altered while the bucket lives.
	struct uma_bucket_zone *ubz = bucket_zone_lookup(bucket->ub_entries);
	uma_zfree_internal(ubz->ubz_zone, bucket, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

static void bucket_zone_drain(void)
{
	for (struct uma_bucket_zone *ubz = &bucket_zones[0]; ubz->ubz_entries != 0; ubz++)
		zone_drain(ubz->ubz_zone);
}

// Start-up.
void uma_startup(void *bootmem, int boot_pages)
{
	mtx_init(&uma_mtx, "UMA lock", nullptr, MTX_DEF);

	// The largest number of items an off-page slab needs room for.
	for (int pass = 0; pass < 2; pass++) {
		int hdr = pass == 0 ? UMA_SLAB_HDRSZ : UMA_SLAB_REFHDRSZ;
		int unit = pass == 0 ? UMA_SLAB_UNIT : UMA_SLAB_REFUNIT;
		int objsize = UMA_SMALLEST_UNIT, totsize, wsize = UMA_SLAB_SIZE - hdr;
		do {
			// Finds the first item size that wastes more than UMA_MAX_WASTE with an in-page
			// header. The loop has already stepped past that size when it ends, hence the
			// decrement afterwards.
			totsize = wsize / (objsize + unit) * (objsize + unit);
			objsize++;
		} while (totsize > wsize - (UMA_MAX_WASTE + 1));
		if (objsize > UMA_SMALLEST_UNIT)
			objsize--;
		if (pass == 0)
			uma_max_ipers = UMA_SLAB_SIZE / objsize;
		else
			uma_max_ipers_ref = UMA_SLAB_SIZE / objsize;
	}

	struct uma_zctor_args args = { "UMA Kegs", sizeof(struct uma_keg), keg_ctor, keg_dtor,
		zero_init, nullptr, &masterkeg, UMA_ALIGN_CACHE, UMAZ_INTERNAL };
	// First, because every later zone takes its keg from this one. Static zone and keg storage let
	// it be built without any allocation.
	zone_ctor(kegs, sizeof(struct uma_zone), &args, M_WAITOK);

	// The boot pages must be listed before the next zone_ctor, whose keg is the first real
	// allocation. UMAS_BOOT stays with the page when it becomes a slab.
	for (int i = 0; i < boot_pages; i++) {
		uma_slab_t slab = (uma_slab_t)((uint8_t *)bootmem + (size_t)i * UMA_SLAB_SIZE);
		slab->us_data = uma_addr32(slab);
		slab->us_flags = UMAS_BOOT;
		slab_insert_head(&uma_boot_pages, slab);
	}
	mtx_init(&uma_boot_pages_mtx, "UMA boot pages", nullptr, MTX_DEF);

	// An item of this zone is the zone structure followed by one cache for each processor number
	// up to mp_maxid.
	args = { "UMA Zones", sizeof(struct uma_zone) + sizeof(struct uma_cache) * (mp_maxid + 1),
		zone_ctor, zone_dtor, zero_init, nullptr, nullptr, UMA_ALIGN_CACHE, UMAZ_INTERNAL };
	zone_ctor(zones, sizeof(struct uma_zone), &args, M_WAITOK);

	slabzone = uma_zcreate("UMA Slabs", (size_t)(UMA_SLAB_HDRSZ + UMA_SLAB_UNIT * uma_max_ipers),
	    nullptr, nullptr, nullptr, nullptr, 3, UMAZ_INTERNAL);
	slabrefzone = uma_zcreate("UMA RCntSlabs",
	    (size_t)(UMA_SLAB_REFHDRSZ + UMA_SLAB_REFUNIT * uma_max_ipers_ref),
	    nullptr, nullptr, nullptr, nullptr, 3, UMAZ_INTERNAL);
	// Must exist before the first keg with UMAZ_HASH is created, as keg_ctor allocates the initial
	// table from here.
	hashzone = uma_zcreate("UMA Hash", sizeof(uint32_t) * UMA_HASH_SIZE_INIT,
	    nullptr, nullptr, nullptr, nullptr, 3, UMAZ_INTERNAL);
	bucket_init();
}

void uma_startup2(void)
{
	// From here on, startup_alloc may fall back to page_alloc instead of panicking, and new kegs
	// use page_alloc directly.
	booted = 1;
	bucket_enable();
}

static constexpr int UMA_TIMEOUT_SECONDS = 20;

void uma_startup3(void)
{
	callout_init(&uma_callout, CALLOUT_MPSAFE);
	callout_reset(&uma_callout, UMA_TIMEOUT_SECONDS * hz, uma_timeout, nullptr);
}
static void uma_startup3_step(void *) { uma_startup3(); }
SYSINIT(uma_startup3, SI_SUB_VM_CONF, SI_ORDER_SECOND, uma_startup3_step, nullptr);

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
    uma_init uminit, uma_fini fini, int align, uint32_t flags)
{
	struct uma_zctor_args args = { name, size, ctor, dtor, uminit, fini, nullptr, align, flags };
	return (uma_zone_t)uma_zalloc_internal(zones, &args, M_WAITOK);
}

uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor,
    uma_init zinit, uma_fini zfini, uma_zone_t master)
{
	uma_keg_t keg = master->uz_keg;
	// Size, alignment and flags are taken from the master's keg, as both zones hand out the same
	// items. zinit and zfini run when items move between the keg and this zone, apart from the
	// keg's own init and fini.
	struct uma_zctor_args args = { name, keg->uk_size, ctor, dtor, zinit, zfini, keg,
		(int)keg->uk_align, keg->uk_flags | UMAZ_SECONDARY };
	return (uma_zone_t)uma_zalloc_internal(zones, &args, M_WAITOK);
}

void uma_zdestroy(uma_zone_t zone)
{
	// The work is done by zone_dtor, run as the destructor of the zone zone.
	uma_zfree_internal(zones, zone, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

// Finds or makes a slab with a free item; zone lock held. At the keg's
// page limit a caller that may sleep waits on the keg for a release.
static uma_slab_t uma_zone_slab(uma_zone_t zone, int flags)
{
	uma_keg_t keg = zone->uz_keg;

	// slab_zalloc drops the lock, so the page source may come back here for the same keg. Refusing
	// stops that recursion, and bucket callers can cope with null. The header zones are exempt,
	// because a slab cannot be made without its header.
	if ((keg->uk_flags & UMAZ_INTERNAL) && keg->uk_recurse != 0 &&
	    zone != slabzone && zone != slabrefzone)
		return nullptr;
	for (;;) {
		if (keg->uk_free > 0) {
			uma_slab_t slab = uma_ptr<struct uma_slab>(keg->uk_part_slab);
			// Partial slabs go first, which leaves free ones whole for zone_drain. Since uk_free
			// is above zero, a free slab must exist when there is no partial one.
			if (slab == nullptr) {
				slab = uma_ptr<struct uma_slab>(keg->uk_free_slab);
				slab_remove(slab);
				slab_insert_head(&keg->uk_part_slab, slab);
			}
			return slab;
		}
		// The caller forbids going to the page source, so only items already in the keg could have
		// served it.
		if (flags & M_NOVMALLOC)
			return nullptr;
		if (keg->uk_maxpages != 0 && keg->uk_pages >= keg->uk_maxpages) {
			// Sends releases down the path that wakes sleepers, past the per-processor buckets.
			keg->uk_flags |= UMAZ_FULL;
			if (flags & M_NOWAIT)
				return nullptr;
			// msleep gives up the keg lock while asleep, and another thread may take the released
			// item first, so the whole test is repeated.
			msleep(keg, &keg->uk_lock, PVM, "zonelimit", 0);
			continue;
		}
		keg->uk_recurse++;
		uma_slab_t slab = slab_zalloc(zone, flags);
		keg->uk_recurse--;
		if (slab != nullptr) {
			slab_insert_head(&keg->uk_part_slab, slab);
			return slab;
		}
		// A waiting page source gives nothing only when it never can.
		if ((flags & M_NOWAIT) == 0)
			return nullptr;
		// The lock was dropped during the attempt, so someone may have released an item meanwhile.
		// One more pass looks for it but will not ask for pages again.
		flags |= M_NOVMALLOC;
	}
}

static void *uma_slab_alloc(uma_zone_t zone, uma_slab_t slab)
{
	uma_keg_t keg = zone->uz_keg;
	// The caller holds the lock and passes a slab with at least one free item. Item k begins k
	// times uk_rsize into the slab's data.
	int freei = slab->us_firstfree;
	slab->us_firstfree = slab_next(keg, slab, freei);
	void *item = (uint8_t *)slab_data(slab) + (size_t)keg->uk_rsize * (size_t)freei;
	slab->us_freecount--;
	keg->uk_free--;
	if (slab->us_freecount == 0) {
		slab_remove(slab);
		slab_insert_head(&keg->uk_full_slab, slab);
	}
	return item;
}

// A taken item made ready: its constructor, then zeroing when asked.
static inline void *zalloc_item_ready(uma_zone_t zone, void *item, void *udata, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	UMA_UNPOISON(item, keg->uk_size);
	if (zone->uz_ctor != nullptr && zone->uz_ctor(item, (int)keg->uk_size, udata, flags) != 0) {
		// The destructor is skipped since construction failed, but the zone's fini still runs, as
		// the item had passed its init.
		uma_zfree_internal(zone, item, udata, SKIP_DTOR, ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	if (flags & M_ZERO)
		bzero(item, keg->uk_size);
	return item;
}

// Takes one item directly from a slab, bypassing the buckets. It serves the allocator's own zones
// and is the last resort of the cached path.
void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	uma_slab_t slab = uma_zone_slab(zone, flags);
	if (slab == nullptr) {
		zone->uz_fails++;
		ZONE_UNLOCK(zone);
		return nullptr;
	}
	void *item = uma_slab_alloc(zone, slab);
	zone->uz_allocs++;
	ZONE_UNLOCK(zone);
	UMA_UNPOISON(item, keg->uk_size);

	if (zone->uz_init != nullptr && zone->uz_init(item, (int)keg->uk_size, flags) != 0) {
		// The zone's init failed, so neither its destructor nor its fini may see the item.
		uma_zfree_internal(zone, item, udata, SKIP_FINI, ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	return zalloc_item_ready(zone, item, udata, flags);
}

// Fills a bucket from the keg; zone lock held, dropped around zinit.
static void uma_zalloc_bucket_fill(uma_zone_t zone, uma_bucket_t bucket, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	// Limited both by the room in the bucket and by uz_count, so a young zone does not hoard a
	// whole large bucket.
	int max = bucket->ub_entries < zone->uz_count ? bucket->ub_entries : zone->uz_count;
	// Items below this position were in the bucket before and have already been through the zone's
	// init.
	int saved = bucket->ub_cnt;
	uma_slab_t slab;

	zone->uz_fills++;
	while (bucket->ub_cnt < max && (slab = uma_zone_slab(zone, flags)) != nullptr) {
		while (slab->us_freecount != 0 && bucket->ub_cnt < max) {
			void *item = uma_slab_alloc(zone, slab);
			UMA_UNPOISON(item, keg->uk_size);
			bucket->ub_bucket[bucket->ub_cnt++] = item;
		}
		// Only the first slab of a fill may wait.
		flags |= M_NOWAIT;
	}
	if (zone->uz_init != nullptr) {
		ZONE_UNLOCK(zone);
		int i;
		for (i = saved; i < bucket->ub_cnt; i++)
			if (zone->uz_init(bucket->ub_bucket[i], (int)keg->uk_size, flags) != 0)
				break;
		if (i < bucket->ub_cnt) {
			// Item i failed and those after it were never initialised, so all of them skip fini.
			// The flags are 0 because items in a bucket were never counted as allocated.
			for (int j = i; j < bucket->ub_cnt; j++)
				uma_zfree_internal(zone, bucket->ub_bucket[j], nullptr, SKIP_FINI, 0);
			bucket->ub_cnt = (int16_t)i;
		}
		ZONE_LOCK(zone);
	}
	for (int i = saved; i < bucket->ub_cnt; i++)
		UMA_POISON(bucket->ub_bucket[i], keg->uk_size);
	zone->uz_fills--;
}

// Bucket exchange, refill from the zone and the keg: out of line, so the
// cached path below saves and restores no registers for it.
[[gnu::noinline]] static void *uma_zalloc_slow(uma_zone_t zone, void *udata, int flags)
{
	uma_keg_t keg = zone->uz_keg;
	struct uma_cache *cache;
	uma_bucket_t bucket;

zalloc_restart:
	uma_critical_enter();
	cache = &zone->uz_cpu[curcpu];
zalloc_start:
	if (void *item = uma_cache_take(cache); item != nullptr) {
		uma_critical_exit();
		return zalloc_item_ready(zone, item, udata, flags);
	}
	bucket = cache->uc_allocbucket;
	// The allocation bucket is empty but the release bucket has items, so exchanging them serves
	// the request without the zone lock.
	if (cache->uc_freebucket != nullptr && cache->uc_freebucket->ub_cnt > 0) {
		cache->uc_allocbucket = cache->uc_freebucket;
		cache->uc_freebucket = bucket;
		goto zalloc_start;
	}
	critical_exit();

	// The allocator's own zones have no buckets.
	if (keg->uk_flags & UMAZ_INTERNAL)
		return uma_zalloc_internal(zone, udata, flags);

	// The critical section was left before taking the lock, so the thread may now be on another
	// processor or the cache may have changed. The cache is looked up and tested again before it
	// is altered.
	ZONE_LOCK(zone);
	critical_enter();
	cache = &zone->uz_cpu[curcpu];
	bucket = cache->uc_allocbucket;
	if (bucket != nullptr && (bucket->ub_cnt > 0 ||
	    (cache->uc_freebucket != nullptr && cache->uc_freebucket->ub_cnt > 0))) {
		ZONE_UNLOCK(zone);
		goto zalloc_start;
	}
	// The lock is held anyway, so this is the moment to fold the processor's counts into the
	// zone's totals. uma_zone_used sees only what has been folded.
	zone->uz_allocs += cache->uc_allocs;
	cache->uc_allocs = 0;
	zone->uz_frees += cache->uc_frees;
	cache->uc_frees = 0;
	if (bucket != nullptr) {
		// uz_free_bucket holds empty buckets and uz_full_bucket those with items to hand out. The
		// empty one must leave the cache before a filled one takes its place.
		LIST_INSERT_HEAD(&zone->uz_free_bucket, bucket, ub_link);
		cache->uc_allocbucket = nullptr;
	}
	if ((bucket = LIST_FIRST(&zone->uz_full_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		cache->uc_allocbucket = bucket;
		ZONE_UNLOCK(zone);
		goto zalloc_start;
	}
	critical_exit();

	// Each trip to this point means the caches were too small for the demand, so the target grows
	// by one, up to the maximum.
	if (zone->uz_count < UMA_BUCKET_MAX)
		zone->uz_count++;
	if ((bucket = LIST_FIRST(&zone->uz_free_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
	} else {
		// A bucket needs no zeroing, as bucket_alloc resets its count. For cache-only zones it
		// must come from items already in the bucket zone, so that the VM system is not entered
		// again.
		int bflags = flags & ~M_ZERO;
		if (keg->uk_flags & UMAZ_CACHEONLY)
			bflags |= M_NOVMALLOC;
		ZONE_UNLOCK(zone);
		bucket = bucket_alloc(zone->uz_count, bflags);
		ZONE_LOCK(zone);
	}
	if (bucket != nullptr) {
		uma_zalloc_bucket_fill(zone, bucket, flags);
		if (bucket->ub_cnt > 0) {
			// The filled bucket goes through the zone's list, so another processor may take it
			// first. The restart then simply refills once more.
			LIST_INSERT_HEAD(&zone->uz_full_bucket, bucket, ub_link);
			ZONE_UNLOCK(zone);
			goto zalloc_restart;
		}
		bucket_free(bucket);
	}
	ZONE_UNLOCK(zone);
	return uma_zalloc_internal(zone, udata, flags);
}

// The cached allocation's tail when the cache was empty, or the item wants
// its constructor or zeroing: out of line, so the cached path needs no
// stack frame.
[[gnu::noinline]] static void *uma_zalloc_tail(uma_zone_t zone, void *item, void *udata, int flags)
{
	if (item == nullptr)
		return uma_zalloc_slow(zone, udata, flags);
	UMA_UNPOISON(item, zone->uz_keg->uk_size);
	if (zone->uz_ctor != nullptr || (flags & M_ZERO))
		return zalloc_item_ready(zone, item, udata, flags);
	return item;
}

void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags)
{
	if (!(flags & M_NOWAIT) && __predict_false(nosleepwithlocks))
		flags = (flags & ~M_WAITOK) | M_NOWAIT;
	void *item = uma_cache_take(&zone->uz_cpu[curcpu]);
	// One test covers the uncommon cases, so a plain cached item leaves with no further work.
	if (__predict_false(item == nullptr || UMA_POISONING || zone->uz_ctor != nullptr || (flags & M_ZERO)))
		return uma_zalloc_tail(zone, item, udata, flags);
	return item;
}

void uma_zfree_internal(uma_zone_t zone, void *item, void *udata, int skip, int flags)
{
	uma_keg_t keg = zone->uz_keg;

	UMA_UNPOISON(item, keg->uk_size);
	// The skip levels are ordered: SKIP_NONE runs both callbacks, SKIP_DTOR only fini, and
	// SKIP_FINI neither. Both run before the lock is taken.
	if (skip < SKIP_DTOR && zone->uz_dtor != nullptr)
		zone->uz_dtor(item, (int)keg->uk_size, udata);
	if (skip < SKIP_FINI && zone->uz_fini != nullptr)
		zone->uz_fini(item, (int)keg->uk_size);

	ZONE_LOCK(zone);
	if (flags & ZFREE_STATFAIL)
		zone->uz_fails++;
	if (flags & ZFREE_STATFREE)
		zone->uz_frees++;

	// Page-tagged kegs: the page record names the slab, whatever the caller
	// passes along.
	uma_slab_t slab = uma_slab_lookup(keg, item);
	KASSERT(slab != nullptr, ("uma_zfree_internal: no slab for %p in %s", item, zone->uz_name));

	// This must be tested before the full-slab case: with one item per slab, the count goes from 0
	// straight to uk_ipers, and the slab belongs on the free list, not the partial one.
	if (slab->us_freecount + 1 == keg->uk_ipers) {
		slab_remove(slab);
		slab_insert_head(&keg->uk_free_slab, slab);
	} else if (slab->us_freecount == 0) {
		slab_remove(slab);
		slab_insert_head(&keg->uk_part_slab, slab);
	}
	// The released item becomes the head of the slab's free list and is the next one handed out.
	// With uk_rsize 48, an item 96 bytes into the data has index 2.
	uint8_t freei = (uint8_t)(((uintptr_t)item - (uintptr_t)slab_data(slab)) / keg->uk_rsize);
	slab_set_next(keg, slab, freei, slab->us_firstfree);
	slab->us_firstfree = freei;
	slab->us_freecount++;
	keg->uk_free++;
	UMA_POISON(item, keg->uk_size);

	if (keg->uk_flags & UMAZ_FULL) {
		if (keg->uk_pages < keg->uk_maxpages)
			keg->uk_flags &= ~UMAZ_FULL;
		// The item just given back is there for one sleeper on the limit.
		wakeup_one(keg);
	}
	ZONE_UNLOCK(zone);
}

// The free bucket full or missing: exchange, a bucket from the zone, or the
// item straight back to its slab; out of line as on the allocation side.
[[gnu::noinline]] static void uma_zfree_slow(uma_zone_t zone, void *item, void *udata)
{
	uma_keg_t keg = zone->uz_keg;
	struct uma_cache *cache;
	uma_bucket_t bucket;

	// Caching the item would hide it from threads asleep on the page limit, so it goes straight to
	// the slab, where the release wakes one.
	if (__predict_false(keg->uk_flags & UMAZ_FULL))
		goto zfree_internal;
zfree_restart:
	uma_critical_enter();
	cache = &zone->uz_cpu[curcpu];
zfree_start:
	if (uma_cache_put(cache, item)) {
		uma_critical_exit();
		return;
	}
	bucket = cache->uc_freebucket;
	if (bucket != nullptr) {
		// Exchanges the buckets only when the allocation bucket holds fewer items, so the retry is
		// sure to find more room.
		if (cache->uc_allocbucket != nullptr && cache->uc_allocbucket->ub_cnt < bucket->ub_cnt) {
			cache->uc_freebucket = cache->uc_allocbucket;
			cache->uc_allocbucket = bucket;
			goto zfree_start;
		}
	}
	critical_exit();

	if (keg->uk_flags & UMAZ_INTERNAL)
		goto zfree_internal;

	ZONE_LOCK(zone);
	critical_enter();
	cache = &zone->uz_cpu[curcpu];
	bucket = cache->uc_freebucket;
	// As on allocation, the cache may be another processor's by now, so both conditions are tested
	// again under the lock.
	if (bucket != nullptr && (bucket->ub_cnt < bucket->ub_entries ||
	    (cache->uc_allocbucket != nullptr && cache->uc_allocbucket->ub_cnt < bucket->ub_cnt))) {
		ZONE_UNLOCK(zone);
		goto zfree_start;
	}
	zone->uz_allocs += cache->uc_allocs;
	cache->uc_allocs = 0;
	zone->uz_frees += cache->uc_frees;
	cache->uc_frees = 0;
	if (bucket != nullptr) {
		// The full bucket becomes stock for allocations on any processor.
		LIST_INSERT_HEAD(&zone->uz_full_bucket, bucket, ub_link);
		cache->uc_freebucket = nullptr;
	}
	if ((bucket = LIST_FIRST(&zone->uz_free_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		cache->uc_freebucket = bucket;
		ZONE_UNLOCK(zone);
		goto zfree_start;
	}
	critical_exit();
	ZONE_UNLOCK(zone);
	{
		// A release must not sleep, so the bucket is requested with M_NOWAIT, and failing that the
		// item returns to its slab.
		int bflags = M_NOWAIT;
		if (keg->uk_flags & UMAZ_CACHEONLY)
			bflags |= M_NOVMALLOC;
		bucket = bucket_alloc(zone->uz_count, bflags);
	}
	if (bucket != nullptr) {
		ZONE_LOCK(zone);
		LIST_INSERT_HEAD(&zone->uz_free_bucket, bucket, ub_link);
		ZONE_UNLOCK(zone);
		goto zfree_restart;
	}
zfree_internal:
	// uma_zfree_arg has already run the destructor, so only fini remains.
	uma_zfree_internal(zone, item, udata, SKIP_DTOR, ZFREE_STATFREE);
}

static inline void uma_zfree_cached(uma_zone_t zone, void *item, void *udata)
{
	UMA_POISON(item, zone->uz_keg->uk_size);
	// Sleepers at the zone's limit are owed the item: the slow path.
	if (__predict_false(zone->uz_keg->uk_flags & UMAZ_FULL))
		return uma_zfree_slow(zone, item, udata);
	if (__predict_false(!uma_cache_put(&zone->uz_cpu[curcpu], item)))
		uma_zfree_slow(zone, item, udata);
}

[[gnu::noinline]] static void uma_zfree_dtor(uma_zone_t zone, void *item, void *udata)
{
	zone->uz_dtor(item, (int)zone->uz_keg->uk_size, udata);
	uma_zfree_cached(zone, item, udata);
}

void uma_zfree_arg(uma_zone_t zone, void *item, void *udata)
{
	if (zone->uz_dtor != nullptr)
		return uma_zfree_dtor(zone, item, udata);
	uma_zfree_cached(zone, item, udata);
}

// Setters.
void uma_zone_set_max(uma_zone_t zone, int nitems)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	// Turns items into pages, rounding up. With 100 items and 30 per page, 100 / 30 is 3 pages for
	// only 90 items, so the check below makes it 4 and the zone can then hold 120.
	if (keg->uk_ppera > 1)
		keg->uk_maxpages = (uint32_t)nitems * keg->uk_ppera;
	else
		keg->uk_maxpages = (uint32_t)nitems / keg->uk_ipers;
	if (keg->uk_maxpages * keg->uk_ipers < (uint32_t)nitems)
		keg->uk_maxpages++;
	ZONE_UNLOCK(zone);
}

int uma_zone_get_cur(uma_zone_t zone)
{
	ZONE_LOCK(zone);
	int64_t nitems = (int64_t)zone->uz_allocs - (int64_t)zone->uz_frees;
	// Adds the counts that are still in the processor caches. They are read while other processors
	// may be changing them, so a momentarily negative sum is reported as zero.
	if (!(zone->uz_keg->uk_flags & UMAZ_INTERNAL))
		for (int cpu = 0; cpu <= mp_maxid; cpu++)
			nitems += (int64_t)zone->uz_cpu[cpu].uc_allocs - (int64_t)zone->uz_cpu[cpu].uc_frees;
	ZONE_UNLOCK(zone);
	return nitems < 0 ? 0 : (int)nitems;
}

uint32_t uma_zone_used(uma_zone_t zone) { return (uint32_t)(zone->uz_allocs - zone->uz_frees); }

void uma_zone_set_init(uma_zone_t zone, uma_init uminit)
{
	// Affects slabs made from now on; items of existing slabs are not initialised again.
	ZONE_LOCK(zone);
	zone->uz_keg->uk_init = uminit;
	ZONE_UNLOCK(zone);
}

void uma_zone_set_fini(uma_zone_t zone, uma_fini fini)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_fini = fini;
	ZONE_UNLOCK(zone);
}

void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit)
{
	ZONE_LOCK(zone);
	zone->uz_init = zinit;
	ZONE_UNLOCK(zone);
}

void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini)
{
	ZONE_LOCK(zone);
	zone->uz_fini = zfini;
	ZONE_UNLOCK(zone);
}

void uma_zone_set_freef(uma_zone_t zone, uma_free freef)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_freef = freef;
	ZONE_UNLOCK(zone);
}

void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf)
{
	ZONE_LOCK(zone);
	zone->uz_keg->uk_flags |= UMAZ_PRIVALLOC;
	zone->uz_keg->uk_allocf = allocf;
	ZONE_UNLOCK(zone);
}

void uma_prealloc(uma_zone_t zone, int items)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	// The slab count is rounded up, and the new slabs join the free list since none of their items
	// is out. The loop stops early when the page source gives nothing.
	int slabs = items / keg->uk_ipers;
	if (slabs * keg->uk_ipers < items)
		slabs++;
	while (slabs > 0) {
		uma_slab_t slab = slab_zalloc(zone, M_WAITOK);
		if (slab == nullptr)
			break;
		slab_insert_head(&keg->uk_free_slab, slab);
		slabs--;
	}
	ZONE_UNLOCK(zone);
}

// Pages of an object-backed keg: wired pages of its object at the next
// indexes, entered at the keg's reserved range. Never sleeps. The slab is
// one page (uma_zone_set_obj takes no other), reached through the window.
static void *obj_alloc(uma_zone_t zone, int bytes, uint8_t *pflag, int)
{
	uma_keg_t keg = zone->uz_keg;
	auto *obj = (struct vm_object *)keg->uk_obj;
	int pages = bytes / PAGE_SIZE;
	// Pages are taken in index order, so the last page in the object shows how far the range is
	// used. If that page has index 4, the next is 5, mapped 5 pages into the reserved range; an
	// object of size 5 is then exhausted and null results.
	uint64_t first = obj->memq_last != nullptr ? obj->memq_last->pindex + 1 : 0;
	struct vm_page *m[1];
	if (pages != 1 || first >= obj->size)
		return nullptr;
	m[0] = vm_page_alloc(obj, first, VM_ALLOC_INTERRUPT | VM_ALLOC_WIRED);
	if (m[0] == nullptr)
		return nullptr;
	pmap_qenter(keg->uk_kva + (vm_offset_t)(first * PAGE_SIZE), m, 1);
	*pflag = UMAS_PRIV;
	return (void *)phystov_direct(m[0]->phys_addr);
}

int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int count)
{
	uma_keg_t keg = zone->uz_keg;
	if (keg->uk_ppera != 1 || count <= 0)
		return 0;
	// Rounded up as in uma_zone_set_max. The same figure sizes the address range, the object and
	// the page limit, so the three always agree.
	int pages = count / keg->uk_ipers;
	if (pages * keg->uk_ipers < count)
		pages++;
	vm_offset_t kva = kmem_alloc_nofault(kernel_map, (vm_size_t)pages * PAGE_SIZE);
	if (kva == 0)
		return 0;
	if (obj == nullptr)
		obj = vm_object_allocate((uint64_t)pages);
	else
		_vm_object_allocate(OBJT_DEFAULT, (uint64_t)pages, obj);
	if (obj == nullptr) {
		// The address range was reserved first and has to be given back when there is no object to
		// fill it.
		kmem_free(kernel_map, kva, (vm_size_t)pages * PAGE_SIZE);
		return 0;
	}
	ZONE_LOCK(zone);
	keg->uk_kva = kva;
	keg->uk_obj = obj;
	keg->uk_maxpages = (uint32_t)pages;
	keg->uk_allocf = obj_alloc;
	// UMAZ_NOFREE keeps zone_drain away from these pages, whose indexes obj_alloc would not hand
	// out again.
	keg->uk_flags |= UMAZ_NOFREE | UMAZ_PRIVALLOC;
	ZONE_UNLOCK(zone);
	return 1;
}

uint32_t *uma_find_refcnt(uma_zone_t zone, void *item)
{
	// Relies on the page tag that slab_zalloc sets for kegs with UMAZ_REFCNT. The keg is taken
	// from the slab, so the zone passed in plays no part.
	uma_slab_t slab = vtoslab(trunc_page((vm_offset_t)item));
	KASSERT(slab != nullptr, ("uma_find_refcnt: %p has no slab", item));
	uma_keg_t keg = slab_keg(slab);
	int idx = (int)(((uintptr_t)item - (uintptr_t)slab_data(slab)) / keg->uk_rsize);
	return &slab_refcnt_list(slab)[idx].us_refcnt;
}

// Large allocations.
void *uma_large_malloc(int size, int wait)
{
	uma_slab_t slab = (uma_slab_t)uma_zalloc_internal(slabzone, nullptr, wait);
	if (slab == nullptr)
		return nullptr;
	uint8_t flags;
	void *mem = page_alloc(nullptr, size, &flags, wait);
	if (mem == nullptr) {
		uma_zfree_internal(slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFAIL | ZFREE_STATFREE);
		return nullptr;
	}
	UMA_UNPOISON(mem, (size_t)size);
	// Only the first page is tagged, so a large block can be looked up by its starting address
	// alone.
	vsetslab((vm_offset_t)mem, slab, nullptr);
	slab->us_keg = 0;
	slab->us_data = uma_addr32(mem);
	slab->us_flags = flags | UMAS_LARGE;
	// A large block is on no slab list, which leaves the link word free to hold its size in bytes.
	slab->us_link[0] = (uint32_t)size;
	return mem;
}

void uma_large_free(uma_slab_t slab)
{
	// The page gets its object back before it is released, and the header goes last because the
	// address, size and flags are read from it.
	vsetobj((vm_offset_t)slab_data(slab), kmem_object);
	page_free(slab_data(slab), (int)slab_size(slab), slab->us_flags);
	uma_zfree_internal(slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

// Draining.
static void bucket_drain(uma_zone_t zone, uma_bucket_t bucket)
{
	if (bucket == nullptr)
		return;
	while (bucket->ub_cnt > 0) {
		void *item = bucket->ub_bucket[--bucket->ub_cnt];
		uma_slab_t slab = (zone->uz_keg->uk_flags & UMAZ_PAGETAG)
		    ? vtoslab(trunc_page((vm_offset_t)item)) : nullptr;
		// The destructor already ran when the item was released into the bucket, and the release
		// was counted then, so only fini is left and no statistics are touched.
		uma_zfree_internal(zone, item, slab, SKIP_DTOR, 0);
	}
}

static void bucket_cache_drain(uma_zone_t zone)
{
	uma_bucket_t bucket;
	while ((bucket = LIST_FIRST(&zone->uz_full_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		// bucket_drain takes the zone lock itself for each item, so it has to be dropped here. The
		// list may change meanwhile, which is why each round starts again at its head.
		ZONE_UNLOCK(zone);
		bucket_drain(zone, bucket);
		bucket_free(bucket);
		ZONE_LOCK(zone);
	}
	while ((bucket = LIST_FIRST(&zone->uz_free_bucket)) != nullptr) {
		LIST_REMOVE(bucket, ub_link);
		bucket_free(bucket);
	}
}

// Works in two stages: wholly free slabs are unlinked and uncounted under the lock, then finalised
// and released without it. Once off the lists they can no longer be found by an allocation.
void zone_drain(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	uint32_t freeslabs = 0;

	if ((keg->uk_flags & UMAZ_NOFREE) || keg->uk_freef == nullptr)
		return;
	ZONE_LOCK(zone);
	bucket_cache_drain(zone);
	if (keg->uk_free != 0) {
		uint32_t a = keg->uk_free_slab;
		while (a != 0) {
			uma_slab_t slab = uma_ptr<struct uma_slab>(a);
			a = slab->us_link[0];
			if (slab->us_flags & UMAS_BOOT)
				continue;
			slab_remove(slab);
			keg->uk_free -= keg->uk_ipers;
			keg->uk_pages -= keg->uk_ppera;
			if (keg->uk_flags & UMAZ_HASH)
				hash_remove(&keg->uk_hash, slab);
			// The hash is finished with this slab, so its hash link can chain the slabs awaiting
			// release.
			slab->us_hlink = freeslabs;
			freeslabs = uma_addr32(slab);
		}
	}
	ZONE_UNLOCK(zone);

	while (freeslabs != 0) {
		uma_slab_t slab = uma_ptr<struct uma_slab>(freeslabs);
		freeslabs = slab->us_hlink;
		// Copied out first, because the header may be freed before the pages are.
		uint8_t *data = (uint8_t *)slab_data(slab);
		uint8_t flags = slab->us_flags;
		UMA_UNPOISON(data, (size_t)keg->uk_ppera * UMA_SLAB_SIZE);
		if (keg->uk_fini != nullptr)
			for (int i = 0; i < keg->uk_ipers; i++)
				keg->uk_fini(data + (size_t)keg->uk_rsize * (size_t)i, (int)keg->uk_size);
		if (keg->uk_flags & (UMAZ_PAGETAG | UMAZ_REFCNT))
			slab_untag(keg, slab);
		if (keg->uk_flags & UMAZ_OFFPAGE)
			uma_zfree_internal(keg->uk_slabzone, slab, nullptr, SKIP_NONE, ZFREE_STATFREE);
		keg->uk_freef(data, UMA_SLAB_SIZE * keg->uk_ppera, flags);
	}
}

void zone_foreach(void (*zfunc)(uma_zone_t))
{
	uma_keg_t keg;
	uma_zone_t zone;
	mtx_lock(&uma_mtx);
	// Visits a shared keg once for each of its zones, so a callback has to tolerate repeated work
	// on the same keg.
	LIST_FOREACH(keg, &uma_kegs, uk_link)
		LIST_FOREACH(zone, &keg->uk_zones, uz_link)
			zfunc(zone);
	mtx_unlock(&uma_mtx);
}

void uma_reclaim(void)
{
	// Recomputed first, so that while memory is short the drained caches are not refilled with new
	// buckets.
	bucket_enable();
	zone_foreach(zone_drain);
	// Headers and buckets freed by the first pass go back too.
	zone_drain(slabzone);
	zone_drain(slabrefzone);
	bucket_zone_drain();
}

// Doubles a hashed keg's slab hash once it holds as many slabs as buckets.
static void zone_timeout(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	ZONE_LOCK(zone);
	// Compares slabs with buckets: 96 pages at 3 pages per slab are 32 slabs, so a table of 32 is
	// doubled to 64 and chains stay about one slab long.
	if ((keg->uk_flags & UMAZ_HASH) &&
	    keg->uk_pages / keg->uk_ppera >= (uint32_t)keg->uk_hash.uh_hashsize) {
		// Growth works on a copy, since the lock must be dropped to allocate and lookups go on
		// using the old table meanwhile.
		struct uma_hash newhash = keg->uk_hash;
		struct uma_hash oldhash;
		ZONE_UNLOCK(zone);
		int ret = hash_alloc(&newhash);
		ZONE_LOCK(zone);
		// Another thread may have grown the hash while the lock was free. The new table is
		// installed only if still larger; otherwise it is the one freed below.
		if (ret && keg->uk_hash.uh_hashsize < newhash.uh_hashsize) {
			hash_expand(&keg->uk_hash, &newhash);
			oldhash = keg->uk_hash;
			keg->uk_hash = newhash;
		} else {
			oldhash = newhash;
			if (!ret)
				oldhash.uh_slab_hash = nullptr;
		}
		ZONE_UNLOCK(zone);
		hash_free(&oldhash);
		return;
	}
	ZONE_UNLOCK(zone);
}

void uma_timeout(void *)
{
	bucket_enable();
	zone_foreach(zone_timeout);
	// The callout fires once, so the handler has to arm it again to keep the interval going.
	callout_reset(&uma_callout, UMA_TIMEOUT_SECONDS * hz, uma_timeout, nullptr);
}

// Statistics.
void uma_zone_sumstat(uma_zone_t z, int *cachefreep, uint64_t *allocsp, uint64_t *freesp)
{
	// Takes no lock itself, so the totals are a snapshot that running processors may already have
	// outdated. Null result pointers are skipped.
	uint64_t allocs = 0, frees = 0;
	int cachefree = 0;
	for (int cpu = 0; cpu <= mp_maxid; cpu++) {
		struct uma_cache *cache = &z->uz_cpu[cpu];
		if (cache->uc_allocbucket != nullptr)
			cachefree += cache->uc_allocbucket->ub_cnt;
		if (cache->uc_freebucket != nullptr)
			cachefree += cache->uc_freebucket->ub_cnt;
		allocs += cache->uc_allocs;
		frees += cache->uc_frees;
	}
	allocs += z->uz_allocs;
	frees += z->uz_frees;
	if (cachefreep != nullptr)
		*cachefreep = cachefree;
	if (allocsp != nullptr)
		*allocsp = allocs;
	if (freesp != nullptr)
		*freesp = frees;
}

void slab_print(uma_slab_t slab)
{
	printf("slab: keg %p, data %p, freecount %d, firstfree %d\n", (void *)slab_keg(slab),
	    slab_data(slab), slab->us_freecount, slab->us_firstfree);
}

static void slab_list_print(uint32_t head)
{
	for (uint32_t a = head; a != 0; a = uma_ptr<struct uma_slab>(a)->us_link[0])
		slab_print(uma_ptr<struct uma_slab>(a));
}

void uma_print_zone(uma_zone_t zone)
{
	uma_keg_t keg = zone->uz_keg;
	printf("%s(%p) size %d(%d) flags %d ipers %d ppera %d out %d free %d\n", zone->uz_name,
	    (void *)zone, (int)keg->uk_size, (int)keg->uk_rsize, (int)keg->uk_flags, keg->uk_ipers,
	    keg->uk_ppera, (int)(keg->uk_ipers * keg->uk_pages - keg->uk_free), (int)keg->uk_free);
	printf("Part slabs:\n");
	slab_list_print(keg->uk_part_slab);
	printf("Free slabs:\n");
	slab_list_print(keg->uk_free_slab);
	printf("Full slabs:\n");
	slab_list_print(keg->uk_full_slab);
	// Internal zones have no buckets, so there are no caches to show.
	if (keg->uk_flags & UMAZ_INTERNAL)
		return;
	for (int cpu = 0; cpu <= mp_maxid; cpu++) {
		struct uma_cache *cache = &zone->uz_cpu[cpu];
		printf("CPU %d Cache:\n", cpu);
		printf("alloc: %p(%d), free: %p(%d)\n", (void *)cache->uc_allocbucket,
		    cache->uc_allocbucket ? cache->uc_allocbucket->ub_cnt : 0,
		    (void *)cache->uc_freebucket, cache->uc_freebucket ? cache->uc_freebucket->ub_cnt : 0);
	}
}

void uma_print_stats(void) { zone_foreach(uma_print_zone); }
