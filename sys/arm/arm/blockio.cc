// Block transfers between memory and one device register (no callers in
// the kernel; modules use them). A halfword register is read and written
// as a 32-bit word.
#include "machine/blockio.h"
#include "sys/libkern.h"

// A register read at a halfword offset (insw's port + 2) is not word
// aligned: taken bytewise rather than as a rotated word.
static inline uint32_t port_read(uintptr_t port)
{
	// An aligned port gets one 32-bit access. The other path makes four byte accesses and puts the
	// lowest address in the low bits.
	if ((port & 3) == 0)
		return *(volatile uint32_t *)port;
	const volatile uint8_t *b = (const volatile uint8_t *)port;
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline void port_write(uintptr_t port, uint32_t v) { *(volatile uint32_t *)port = v; }
static inline uint8_t port_read_1(uintptr_t port) { return *(volatile uint8_t *)port; }
static inline void port_write_1(uintptr_t port, uint8_t v) { *(volatile uint8_t *)port = v; }

static inline uint32_t load_word(const void *p)
{
	// Copying through memcpy avoids alignment and aliasing assumptions about the buffer.
	uint32_t w;
	memcpy(&w, p, sizeof(w));
	return w;
}

static inline void store_word(void *p, uint32_t w) { memcpy(p, &w, sizeof(w)); }

static inline bool word_aligned(const void *p) { return ((uintptr_t)p & 3) == 0; }

void read_multi_1(uintptr_t port, void *dst, int count)
{
	uint8_t *d = static_cast<uint8_t *>(dst);
	// Single bytes are moved until the destination is word aligned. With an address ending in 3
	// and a count of 10, one byte goes here, eight in the word loop and one in the tail. A zero or
	// negative count passes through all three loops untouched.
	while (count > 0 && !word_aligned(d)) {
		*d++ = port_read_1(port);
		count--;
	}
	for (; count >= 4; count -= 4, d += 4) {
		// One port read per byte, in separate statements so that the order is fixed. Bytes 11, 22,
		// 33, 44 (hex) build 0x44332211, which a little-endian store lays out in arrival order.
		uint32_t w = port_read_1(port);
		w |= (uint32_t)port_read_1(port) << 8;
		w |= (uint32_t)port_read_1(port) << 16;
		w |= (uint32_t)port_read_1(port) << 24;
		store_word(d, w);
	}
	for (; count > 0; count--)
		*d++ = port_read_1(port);
}

void write_multi_1(uintptr_t port, const void *src, int count)
{
	const uint8_t *s = static_cast<const uint8_t *>(src);
	while (count > 0 && !word_aligned(s)) {
		port_write_1(port, *s++);
		count--;
	}
	for (; count >= 4; count -= 4, s += 4) {
		uint32_t w = load_word(s);
		// Sends the low byte first and shifts the next one down, which matches the memory order of
		// a little-endian word.
		for (int i = 0; i < 4; i++, w >>= 8)
			port_write_1(port, (uint8_t)w);
	}
	for (; count > 0; count--)
		port_write_1(port, *s++);
}

void insw(uintptr_t port, void *dst, int count)
{
	if (count <= 0)
		return;
	uint8_t *d = static_cast<uint8_t *>(dst);
	// count is in halfwords. An odd count or an unaligned buffer takes the slow path for the whole
	// transfer, so the word loop below can step by two without overrunning.
	if ((count & 1) || !word_aligned(d)) {
		for (; count > 0; count--, d += 2) {
			uint32_t v = port_read(port);
			d[0] = (uint8_t)v;
			d[1] = (uint8_t)(v >> 8);
		}
		return;
	}
	// Two reads a word: the one at port + 2 the low half.
	for (; count > 0; count -= 2, d += 4) {
		// The low half must be read before the high half; two statements keep the reads in that
		// order.
		uint32_t lo = port_read(port + 2) & 0xffff;
		uint32_t hi = port_read(port) << 16;
		store_word(d, lo | hi);
	}
}

void outsw(uintptr_t port, const void *src, int count)
{
	if (count <= 0)
		return;
	const uint8_t *s = static_cast<const uint8_t *>(src);
	if ((count & 1) || !word_aligned(s)) {
		for (; count > 0; count--, s += 2) {
			uint32_t h = (uint32_t)s[0] | (uint32_t)s[1] << 8;
			// The halfword is repeated in both halves of the word: 0x1234 goes out as 0x12341234,
			// so either half of the bus carries it.
			port_write(port, h | h << 16);
		}
		return;
	}
	for (; count > 0; count -= 2, s += 4) {
		uint32_t w = load_word(s);
		// The halfword at the lower address goes first: a loaded word of 0x56781234 is written as
		// 0x12341234 and then 0x56785678.
		uint32_t lo = w & 0xffff, hi = w >> 16;
		port_write(port, lo | lo << 16);
		port_write(port, hi | hi << 16);
	}
}

void insw16(uintptr_t port, void *dst, int count)
{
	if (count <= 0)
		return;
	// Only aligned transfers in multiples of eight halfwords are cut into groups; anything else
	// goes to insw in one call.
	if ((count & 7) || !word_aligned(dst)) {
		insw(port, dst, count);
		return;
	}
	uint8_t *d = static_cast<uint8_t *>(dst);
	for (; count > 0; count -= 8, d += 16)
		insw(port, d, 8);
}

void outsw16(uintptr_t port, const void *src, int count)
{
	if (count <= 0)
		return;
	if ((count & 7) || !word_aligned(src)) {
		outsw(port, src, count);
		return;
	}
	const uint8_t *s = static_cast<const uint8_t *>(src);
	for (; count > 0; count -= 8, s += 16)
		outsw(port, s, 8);
}

// Eight consecutive 32-bit registers at base, the low 16 bits of each: a
// block of n registers read into n halfwords, two to a word.
static void inswm8_block(uintptr_t base, uint8_t *d, int n)
{
	for (int i = 0; i < n; i += 2) {
		uint32_t lo = port_read(base + 4 * (uintptr_t)i) & 0xffff;
		// A single register fills two bytes only. Storing a whole word here would write past the
		// end of the caller's buffer.
		if (n == 1) {
			d[0] = (uint8_t)lo;
			d[1] = (uint8_t)(lo >> 8);
			return;
		}
		uint32_t hi = port_read(base + 4 * (uintptr_t)(i + 1)) & 0xffff;
		store_word(d + 2 * i, lo | hi << 16);
	}
}

static void outswm8_block(uintptr_t base, const uint8_t *s, int n)
{
	for (int i = 0; i < n; i++) {
		uint32_t h = (uint32_t)s[2 * i] | (uint32_t)s[2 * i + 1] << 8;
		// The upper half of the word is zero here, unlike in outsw, which repeats the halfword.
		port_write(base + 4 * (uintptr_t)i, h);
	}
}

void inswm8(uintptr_t base, void *dst, int count)
{
	if (count <= 0)
		return;
	if (!word_aligned(dst)) {
		insw(base, dst, count);
		return;
	}
	uint8_t *d = static_cast<uint8_t *>(dst);
	// Blocks of eight repeat, then 4, 2 and 1 are used at most once each. A count of 21 is moved
	// as 8, 8, 4 and 1. Every block starts again at base, while d moves on by two bytes per
	// register.
	for (int n = 8; n >= 1; n /= 2) {
		while (count >= n) {
			inswm8_block(base, d, n);
			d += 2 * n;
			count -= n;
			if (n < 8)
				break;
		}
	}
}

void outswm8(uintptr_t base, const void *src, int count)
{
	if (count <= 0)
		return;
	if (!word_aligned(src)) {
		outsw(base, src, count);
		return;
	}
	const uint8_t *s = static_cast<const uint8_t *>(src);
	// The same split as in inswm8, so the register sequence for a given count is identical in both
	// directions.
	for (int n = 8; n >= 1; n /= 2) {
		while (count >= n) {
			outswm8_block(base, s, n);
			s += 2 * n;
			count -= n;
			if (n < 8)
				break;
		}
	}
}
