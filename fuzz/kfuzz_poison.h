#ifndef _FUZZ_KFUZZ_POISON_H_
#define _FUZZ_KFUZZ_POISON_H_

// Poisoning for the kernel fuzz targets: the kernel's allocator keeps no
// red zones of the sanitizer's, so a target that wants reads past a
// buffer caught poisons the bytes after it. Nothing without the sanitizer.
#include "sys/asan_poison.h"

#define FZ_POISON(p, n) asan_poison((p), (n))
#define FZ_UNPOISON(p, n) asan_unpoison((p), (n))

#endif
