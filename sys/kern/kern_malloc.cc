// Kernel memory by named type: power-of-two buckets carved from pages, and
// whole pages for large requests. A stand-in until the zone allocator lands;
// the interface (malloc/free/realloc with a type and flags) is the final one.
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/arm/include/vmparam.h"
#include "sys/vm/vm_kern.h"

MALLOC_DEFINE(M_CACHE, "cache", "Various Dynamically allocated caches");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");

static struct malloc_type *kmemstatistics;

static constexpr int KMEM_MINSHIFT = 4;        // 16 bytes
static constexpr int KMEM_MAXSHIFT = 11;       // 2048 bytes
static constexpr int NBUCKETS = KMEM_MAXSHIFT - KMEM_MINSHIFT + 1;

struct freechunk {
	struct freechunk *next;
};
static struct freechunk *bucket_free[NBUCKETS];

// Per page: 0 not ours, 1..NBUCKETS a bucket page, else a large run whose
// page count is stored as value - NBUCKETS - 1 in the first page.
static constexpr u_int MAXPAGES = (1024u << 20) / PAGE_SIZE;
static uint32_t page_kind[MAXPAGES];

static inline u_int va_page(vm_offset_t va) { return (u_int)((va - KERNBASE) / PAGE_SIZE); }

void malloc_init(void *data)
{
	struct malloc_type *mtp = (struct malloc_type *)data;
	if (mtp->ks_magic != M_MAGIC)
		panic("malloc_init: bad malloc type magic");
	mtp->ks_next = kmemstatistics;
	kmemstatistics = mtp;
}

void malloc_uninit(void *data)
{
	struct malloc_type *mtp = (struct malloc_type *)data;
	for (struct malloc_type **pp = &kmemstatistics; *pp; pp = &(*pp)->ks_next) {
		if (*pp == mtp) {
			*pp = mtp->ks_next;
			break;
		}
	}
}

static int bucket_of(size_t size)
{
	int b = 0;
	while (((size_t)1 << (b + KMEM_MINSHIFT)) < size)
		b++;
	return b;
}

static size_t alloc_size(void *addr)
{
	u_int pg = va_page((vm_offset_t)addr);
	uint32_t kind = page_kind[pg];
	if (kind >= 1 && kind <= (uint32_t)NBUCKETS)
		return (size_t)1 << (kind - 1 + KMEM_MINSHIFT);
	return (size_t)(kind - NBUCKETS - 1) * PAGE_SIZE;
}

void *malloc(size_t size, struct malloc_type *mtp, int flags)
{
	void *va;
	if (size == 0)
		size = 1;
	if (size <= ((size_t)1 << KMEM_MAXSHIFT)) {
		int b = bucket_of(size);
		if (bucket_free[b] == nullptr) {
			vm_offset_t page = kmem_malloc(kmem_map, PAGE_SIZE, flags & ~M_ZERO);
			if (page == 0)
				goto fail;
			page_kind[va_page(page)] = (uint32_t)b + 1;
			size_t csize = (size_t)1 << (b + KMEM_MINSHIFT);
			for (size_t off = PAGE_SIZE; off >= csize; off -= csize) {
				struct freechunk *c = (struct freechunk *)(page + off - csize);
				c->next = bucket_free[b];
				bucket_free[b] = c;
			}
		}
		va = bucket_free[b];
		bucket_free[b] = bucket_free[b]->next;
	} else {
		vm_offset_t run = kmem_malloc(kmem_map, round_page(size), flags & ~M_ZERO);
		if (run == 0)
			goto fail;
		page_kind[va_page(run)] = (uint32_t)(round_page(size) / PAGE_SIZE) + NBUCKETS + 1;
		va = (void *)run;
	}
	if (flags & M_ZERO)
		bzero(va, size);
	mtp->ks_memuse += alloc_size(va);
	mtp->ks_calls++;
	return va;
fail:
	if (flags & M_NOWAIT)
		return nullptr;
	panic("malloc(%zu, %s): out of memory", size, mtp->ks_shortdesc);
}

void free(void *addr, struct malloc_type *mtp)
{
	if (addr == nullptr)
		return;
	vm_offset_t va = (vm_offset_t)addr;
	u_int pg = va_page(va);
	if (va < KERNBASE || pg >= MAXPAGES || page_kind[pg] == 0)
		panic("free: address %p(%p) has not been allocated", addr, (void *)trunc_page(va));
	size_t size = alloc_size(addr);
	mtp->ks_memuse -= size;
	uint32_t kind = page_kind[pg];
	if (kind <= (uint32_t)NBUCKETS) {
		struct freechunk *c = (struct freechunk *)addr;
		c->next = bucket_free[kind - 1];
		bucket_free[kind - 1] = c;
	} else {
		page_kind[pg] = 0;
		kmem_free(kmem_map, va, size);
	}
}

void *realloc(void *addr, size_t size, struct malloc_type *mtp, int flags)
{
	if (addr == nullptr)
		return malloc(size, mtp, flags);
	size_t old = alloc_size(addr);
	if (size <= old && (size > old / 2 || old <= ((size_t)1 << KMEM_MINSHIFT)))
		return addr;
	void *n = malloc(size, mtp, flags);
	if (n == nullptr)
		return nullptr;
	memcpy(n, addr, old < size ? old : size);
	free(addr, mtp);
	return n;
}

void *reallocf(void *addr, size_t size, struct malloc_type *mtp, int flags)
{
	void *n = realloc(addr, size, mtp, flags);
	if (n == nullptr)
		free(addr, mtp);
	return n;
}
