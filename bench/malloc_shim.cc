// Kernel side of bench_malloc: the zone and malloc paths the host benchmark
// drives.
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"

MALLOC_DEFINE(M_BENCH, "bench", "benchmark memory");

extern "C" {
void *kbench_zone_create(unsigned size)
{
	return uma_zcreate("bench", size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}

void *kbench_zalloc(void *zone) { return uma_zalloc((uma_zone_t)zone, M_WAITOK); }
void kbench_zfree(void *zone, void *item) { uma_zfree((uma_zone_t)zone, item); }
void *kbench_malloc(unsigned size) { return malloc(size, M_BENCH, M_WAITOK); }
void kbench_free(void *p) { free(p, M_BENCH); }
}
