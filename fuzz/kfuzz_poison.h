#ifndef _FUZZ_KFUZZ_POISON_H_
#define _FUZZ_KFUZZ_POISON_H_

// Poisoning for the kernel fuzz targets: the kernel's allocator keeps no
// red zones of the sanitizer's, so a target that wants reads past a
// buffer caught poisons the bytes after it. Nothing without the sanitizer.
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#define FZ_POISON(p, n) __asan_poison_memory_region((p), (n))
#define FZ_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#endif
#endif
#ifndef FZ_POISON
#define FZ_POISON(p, n) ((void)0)
#define FZ_UNPOISON(p, n) ((void)0)
#endif

#endif
