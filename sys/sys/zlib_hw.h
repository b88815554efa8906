#ifndef _SYS_ZLIB_HW_H_
#define _SYS_ZLIB_HW_H_

// Compression offload: a loadable hardware driver registers one table and
// takes over the deflate step and the gzip CRC; the deflate path and the
// gzip writer ask it on every call.
#include "sys/kdeflate.h"
#include "sys/types.h"

// The state a deflate step leaves its block in.
inline constexpr int ZLIB_BS_NEED_MORE = 0;
inline constexpr int ZLIB_BS_BLOCK_DONE = 1;
inline constexpr int ZLIB_BS_FINISH_STARTED = 2;
inline constexpr int ZLIB_BS_FINISH_DONE = 3;

struct zlib_hw_handler {
	uint32_t context;                           // the driver's, passed by address
	int (*deflate)(int level, struct kdeflate_io *stream, int flush, uint32_t *context);
	uintptr_t (*attach)(uintptr_t arg, uintptr_t arg2);
	uintptr_t (*detach)(uintptr_t arg, uintptr_t arg2);
	int (*supported)(int level);                // non-zero: the hardware does it; 0 asks for the CRC
};

extern struct zlib_hw_handler *zlib_hardware_handler;

// Replaces the table; null removes it.
void zlib_hardware_register(struct zlib_hw_handler *table);
// The driver's attach and detach; without them the first argument.
uintptr_t zlib_attach_hardware(uintptr_t arg, uintptr_t arg2);
uintptr_t zlib_detach_hardware(uintptr_t arg, uintptr_t arg2);
// 1 when the hardware did the deflate step (its block state in *result).
int zlib_support_hardware_deflate(int *result, int level, struct kdeflate_io *stream, int flush);
// 1 when the hardware leaves the input's CRC-32 in the stream's adler.
int zlib_support_hardware_crc(void);

struct module;
int zlib_modevent(struct module *mod, int event, void *arg);

// One deflate step of the kernel's writers: the hardware's when it takes
// the level, else the library's.
int zlib_deflate_step(struct kdeflate *z, struct kdeflate_io *io, int level, int flush);

#endif
