#ifndef _LIBIDL_IDL_H_
#define _LIBIDL_IDL_H_

// Message codec contract shared by every generated schema.
//
// The codecs are world-neutral: they compile in the kernel and on the host,
// keep no state, and get memory only through the caller's callbacks. Decoded
// records have the layout of the modelled 32-bit machine, so a pointer in a
// record or presence map is a 32-bit word: whatever the allocation callback
// returns must lie below 4 GiB (kernel memory always does; host tools hand the
// codecs a low arena).
#include <cstddef>
#include <cstdint>

// (size, argument) -> at least size writable bytes, or null.
typedef void *(*idl_alloc_fn)(uint32_t size, void *arg);
// Gives back one block that the matching idl_alloc_fn returned.
typedef void (*idl_free_fn)(void *ptr, void *arg);

// A region that a decode carves its parts from in order, each on an 8-byte
// boundary, for a caller that drops them all at once rather than releasing
// them: pass idl_arena_alloc with the arena as its argument. The decoders
// take such a region's blocks without a call. What does not fit goes to
// more (with more_arg), when there is one; without it the decode has no
// memory. base + size must stay below 4 GiB, as any allocator's memory for
// the codecs must.
struct idl_arena {
	uint8_t *base;
	uint32_t top;             // bytes given out so far
	uint32_t size;
	idl_alloc_fn more;
	void *more_arg;
};
void *idl_arena_alloc(uint32_t size, void *arena);

// Decoder results below zero.
inline constexpr int32_t IDL_EMALFORMED = -1;   // malformed input
inline constexpr int32_t IDL_ENOMEM = -2;       // no callback, or it gave null
inline constexpr int32_t IDL_EMAGIC = -3;       // envelope with a wrong first word

// What a compact encoder gives for a record it cannot carry: a string or a
// nested encoding over 65535 bytes, an array over 16383 elements. Larger
// than any buffer, so a caller that compares never takes it for a fit.
inline constexpr uint32_t IDL_CTLV_TOOBIG = 0xFFFFFFFFu;
inline constexpr uint32_t IDL_CTLV_MAXLEN = 0xFFFFu;
inline constexpr uint32_t IDL_CTLV_MAXELEMS = IDL_CTLV_MAXLEN / 4;

// Selector of a union that holds no member.
inline constexpr uint32_t IDL_NO_MEMBER = 0xFFFFFFFFu;

// Nesting that a decoder follows before it calls the input malformed; the
// schema generator keeps every schema's own nesting well inside it.
inline constexpr uint32_t IDL_MAX_DEPTH = 16;

// A pointer held in a 32-bit record word.
template <typename T> struct idl_ptr {
	uint32_t addr;

	T *get() const { return (T *)(uintptr_t)addr; }
	T *operator->() const { return get(); }
	explicit operator bool() const { return addr != 0; }
	// False when the pointer does not fit the word (the word is then 0).
	bool set(T *p)
	{
		uintptr_t v = (uintptr_t)p;
		addr = (uint32_t)v;
		if ((uintptr_t)addr != v) {
			addr = 0;
			return false;
		}
		return true;
	}
};

// Variable byte string: pointer first, then the length in bytes.
struct idl_bytes {
	idl_ptr<uint8_t> ptr;
	uint32_t len;
};

// Variable array or list: pointer to the entries, then their count.
template <typename T> struct idl_list {
	idl_ptr<T> ptr;
	uint32_t count;
};

// 64-bit scalars of host-order records sit on 4-byte boundaries.
typedef uint64_t idl_u64 __attribute__((aligned(4)));
typedef int64_t idl_s64 __attribute__((aligned(4)));
// An entry of a variable u64 array, on a 4-byte boundary as well.
struct idl_u64_ent {
	idl_u64 v;
};

// A bit field of a record: width bits from bit shift of the little-endian
// bytes at off.
static inline uint32_t idl_bits_get(const void *rec, uint32_t off, uint32_t shift,
    uint32_t width)
{
	const uint8_t *p = (const uint8_t *)rec + off;
	uint64_t w = 0;
	for (uint32_t i = 0; i < (shift + width + 7) / 8; i++)
		w |= (uint64_t)p[i] << (8 * i);
	return (uint32_t)((w >> shift) & ((1ull << width) - 1));
}

static inline void idl_bits_set(void *rec, uint32_t off, uint32_t shift, uint32_t width,
    uint32_t v)
{
	uint8_t *p = (uint8_t *)rec + off;
	uint32_t n = (shift + width + 7) / 8;
	uint64_t w = 0;
	for (uint32_t i = 0; i < n; i++)
		w |= (uint64_t)p[i] << (8 * i);
	uint64_t mask = ((1ull << width) - 1) << shift;
	w = (w & ~mask) | (((uint64_t)v << shift) & mask);
	for (uint32_t i = 0; i < n; i++)
		p[i] = (uint8_t)(w >> (8 * i));
}

// One presence flag: byte offset of its word in the map and its bit.
struct idl_flag {
	uint32_t word;
	uint32_t mask;
};

static inline void idl_map_set(void *map, idl_flag f)
{
	uint32_t *w = (uint32_t *)((uint8_t *)map + f.word);
	*w |= f.mask;
}

static inline void idl_map_clear(void *map, idl_flag f)
{
	uint32_t *w = (uint32_t *)((uint8_t *)map + f.word);
	*w &= ~f.mask;
}

static inline bool idl_map_isset(const void *map, idl_flag f)
{
	const uint32_t *w = (const uint32_t *)((const uint8_t *)map + f.word);
	return (*w & f.mask) != 0;
}

#endif
