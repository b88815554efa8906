#ifndef _USR_TESTS_COMPUTE_LOOP_H_
#define _USR_TESTS_COMPUTE_LOOP_H_
// The compute loop the emulator benchmark runs, the same source for the
// kernel's ARM program (usr/tests/compute.c) and the Linux build that
// qemu-arm runs (bench/compute_linux.c): a bitwise CRC-32 over a buffer the
// loop keeps rewriting with a xorshift stream, so loads, stores, shifts and
// branches all count. Both print the same check word.
#include <stdint.h>

enum { COMPUTE_BYTES = 4096, COMPUTE_ROUNDS = 160 };

static inline uint32_t compute_rounds(uint8_t *buf, uint32_t len, uint32_t rounds)
{
	uint32_t crc = 0xffffffffu, x = 2463534242u;
	for (uint32_t r = 0; r < rounds; r++) {
		for (uint32_t i = 0; i < len; i++) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			buf[i] ^= (uint8_t)x;
			crc ^= buf[i];
			for (int k = 0; k < 8; k++)
				crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
		}
	}
	return ~crc;
}

#endif
