#ifndef _SYS_MALLOC_H_
#define _SYS_MALLOC_H_

// Kernel memory by named type.
#include "sys/kernel.h"
#include "sys/types.h"

// Allocation flags shared with the zone allocator.
inline constexpr int M_NOWAIT = 0x0001;
inline constexpr int M_WAITOK = 0x0002;
inline constexpr int M_ZERO = 0x0100;
inline constexpr int M_NOVMALLOC = 0x0200;
inline constexpr int M_USERESERVE = 0x0400;

inline constexpr uint32_t M_MAGIC = 877983977;

struct malloc_type_internal;

struct malloc_type {
	struct malloc_type *ks_next;      // chain of all types
	uint32_t ks_magic;
	const char *ks_shortdesc;
	struct malloc_type_internal *ks_handle;
	uint64_t ks_memuse;               // live bytes (until per-CPU statistics exist)
	uint64_t ks_calls;
};

void malloc_init(void *type);
void malloc_uninit(void *type);

#define MALLOC_DEFINE(type, shortdesc, longdesc)                               \
	struct malloc_type type[1] = {                                         \
		{ nullptr, M_MAGIC, shortdesc, nullptr, 0, 0 } };              \
	SYSINIT(type##_init, SI_SUB_KMEM, SI_ORDER_SECOND, malloc_init, type)

#define MALLOC_DECLARE(type) extern struct malloc_type type[1]

MALLOC_DECLARE(M_CACHE);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_TEMP);

void *malloc(size_t size, struct malloc_type *type, int flags);
void free(void *addr, struct malloc_type *type);
void *realloc(void *addr, size_t size, struct malloc_type *type, int flags);
void *reallocf(void *addr, size_t size, struct malloc_type *type, int flags);

#endif
