#ifndef _VM_UMA_DBG_H_
#define _VM_UMA_DBG_H_

// Debugging aids of the zone allocator: fill freed items with a pattern and
// check it, and slab-level double-free checks. Not wired into the paths.
#include "sys/vm/uma.h"

inline constexpr uint32_t uma_junk = 0xdeadc0de;

int trash_ctor(void *mem, int size, void *arg, int flags);
void trash_dtor(void *mem, int size, void *arg);
int trash_init(void *mem, int size, int flags);
void trash_fini(void *mem, int size);
int mtrash_ctor(void *mem, int size, void *arg, int flags);
void mtrash_dtor(void *mem, int size, void *arg);
int mtrash_init(void *mem, int size, int flags);
void mtrash_fini(void *mem, int size);

uma_slab_t uma_dbg_getslab(uma_zone_t zone, void *item);
void uma_dbg_alloc(uma_zone_t zone, uma_slab_t slab, void *item);
void uma_dbg_free(uma_zone_t zone, uma_slab_t slab, void *item);

#endif
