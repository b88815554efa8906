#ifndef _SYS_ASAN_POISON_H_
#define _SYS_ASAN_POISON_H_

// Marking kernel memory unusable or usable again for AddressSanitizer: the
// kernel's own allocators hand it none of their memory, so what must be
// caught is poisoned by hand. Nothing without the sanitizer.
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_HAS_ASAN 1
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif
#endif

inline void asan_poison(const volatile void *p, size_t n)
{
#ifdef KERNEL_HAS_ASAN
	__asan_poison_memory_region(p, n);
#else
	(void)p;
	(void)n;
#endif
}

inline void asan_unpoison(const volatile void *p, size_t n)
{
#ifdef KERNEL_HAS_ASAN
	__asan_unpoison_memory_region(p, n);
#else
	(void)p;
	(void)n;
#endif
}

#endif
