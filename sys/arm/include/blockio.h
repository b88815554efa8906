#ifndef _MACHINE_BLOCKIO_H_
#define _MACHINE_BLOCKIO_H_

// Byte and halfword streams between memory and a device register at port;
// nothing is done for a count of 0 or less.
#include "sys/types.h"

void read_multi_1(uintptr_t port, void *dst, int count);
void write_multi_1(uintptr_t port, const void *src, int count);
void insw(uintptr_t port, void *dst, int count);
void outsw(uintptr_t port, const void *src, int count);
void insw16(uintptr_t port, void *dst, int count);
void outsw16(uintptr_t port, const void *src, int count);
// Eight consecutive 32-bit registers at base, the low halfword of each.
void inswm8(uintptr_t base, void *dst, int count);
void outswm8(uintptr_t base, const void *src, int count);

#endif
