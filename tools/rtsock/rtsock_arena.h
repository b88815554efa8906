#ifndef _TOOLS_RTSOCK_RTSOCK_ARENA_H_
#define _TOOLS_RTSOCK_RTSOCK_ARENA_H_

// Memory for the records the tool builds and decodes. Records hold their
// pointers in 32-bit words, so everything they point at must lie below
// 4 GiB: one MAP_32BIT mapping, handed out front to back and reset between
// messages (a message's records live until the next reset).
#include <cstddef>
#include <cstdint>

class rts_arena {
public:
	explicit rts_arena(size_t size = 16u << 20);
	~rts_arena();
	rts_arena(const rts_arena &) = delete;
	rts_arena &operator=(const rts_arena &) = delete;

	// Zeroed, 8-byte aligned; null when the arena is full.
	void *alloc(uint32_t n);
	template <typename T> T *make() { return static_cast<T *>(alloc(sizeof(T))); }
	// A copy of n bytes; null when full.
	uint8_t *copy(const void *p, uint32_t n);
	void reset() { top_ = 0; }
	bool ok() const { return base_ != nullptr; }

	// The codecs' allocation callback, the arena as its argument.
	static void *alloc_cb(uint32_t n, void *arg) { return static_cast<rts_arena *>(arg)->alloc(n); }
	// Blocks go back with the whole arena.
	static void free_cb(void *, void *) {}

private:
	uint8_t *base_ = nullptr;
	size_t size_ = 0;
	size_t top_ = 0;
};

#endif
