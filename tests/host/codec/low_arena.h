#ifndef _TESTS_HOST_CODEC_LOW_ARENA_H_
#define _TESTS_HOST_CODEC_LOW_ARENA_H_

// Allocation callbacks for host code that drives the codecs. Decoded records
// hold pointers in 32-bit words, so their memory must lie below 4 GiB: the
// arena is one MAP_32BIT mapping. It checks what the codecs do with it: every
// block is fenced by a poisoned red zone under AddressSanitizer, a block
// given back twice or never allocated aborts, and the live count tells a
// test whether a release handed back everything a decode took. It can also
// refuse the n-th allocation, to drive the out-of-memory paths.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOW_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LOW_ARENA_ASAN 1
#endif
// A runner object built without the sanitizers in a tree that has them
// defines LOW_ARENA_ASAN itself: its arenas still fence their blocks for
// the codecs, which are built with them.
#ifdef LOW_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define LOW_ARENA_POISON(p, n) __asan_poison_memory_region(p, n)
#define LOW_ARENA_UNPOISON(p, n) __asan_unpoison_memory_region(p, n)
#else
#define LOW_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define LOW_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

class low_arena {
public:
	explicit low_arena(size_t size = 64u << 20) : size_(size)
	{
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED) {
			perror("low_arena: mmap");
			abort();
		}
		base_ = (uint8_t *)p;
		top_ = size_;
		reset();
	}
	~low_arena() { munmap(base_, size_); }
	low_arena(const low_arena &) = delete;
	low_arena &operator=(const low_arena &) = delete;

	// Forgets every block; what was handed out is poisoned again.
	void reset()
	{
		LOW_ARENA_POISON(base_, top_);
		top_ = 0;
		live_ = 0;
		calls_ = 0;
		fail_at_ = 0;
		refused_ = 0;
	}

	// Refuse the n-th allocation from now on (1 = the next one); 0: never.
	void fail_at(unsigned n) { fail_at_ = n ? calls_ + n : 0; }

	void *alloc(uint32_t n)
	{
		calls_++;
		if (fail_at_ != 0 && calls_ >= fail_at_) {
			refused_++;
			return nullptr;
		}
		size_t need = sizeof(hdr) + ((size_t)n + 15) / 16 * 16 + kRedzone;
		if (top_ + need > size_)
			return nullptr;
		hdr *h = (hdr *)(base_ + top_);
		LOW_ARENA_UNPOISON(h, sizeof(hdr) + n);
		h->magic = kLive;
		h->size = n;
		top_ += need;
		live_++;
		// Fresh memory is garbage, as a real allocator's would be.
		memset(h + 1, 0xA5, n);
		return h + 1;
	}

	void release(void *p)
	{
		uint8_t *b = (uint8_t *)p;
		if (b < base_ + sizeof(hdr) || b >= base_ + top_) {
			fprintf(stderr, "low_arena: free of %p, not from the arena\n", p);
			abort();
		}
		hdr *h = (hdr *)b - 1;
		LOW_ARENA_UNPOISON(h, sizeof(hdr));
		if (h->magic != kLive) {
			fprintf(stderr, "low_arena: %p freed twice or never allocated\n", p);
			abort();
		}
		h->magic = kFreed;
		live_--;
		LOW_ARENA_POISON(h, sizeof(hdr) + h->size);
	}

	bool owns(const void *p) const
	{
		return (const uint8_t *)p >= base_ && (const uint8_t *)p < base_ + top_;
	}
	// Size asked for a live block.
	uint32_t size_of(const void *p) const { return ((const hdr *)p - 1)->size; }
	unsigned live() const { return live_; }
	unsigned calls() const { return calls_; }
	unsigned refused() const { return refused_; }

	static void *alloc_cb(uint32_t n, void *arg) { return ((low_arena *)arg)->alloc(n); }
	static void free_cb(void *p, void *arg) { ((low_arena *)arg)->release(p); }

private:
	struct hdr {
		uint32_t magic;
		uint32_t size;
		uint64_t pad;
	};
	static constexpr uint32_t kLive = 0x11ceb10c;
	static constexpr uint32_t kFreed = 0xdeadf4ee;
	static constexpr size_t kRedzone = 16;

	uint8_t *base_;
	size_t size_;
	size_t top_;
	unsigned live_;
	unsigned calls_;
	unsigned fail_at_;
	unsigned refused_;
};

#endif
