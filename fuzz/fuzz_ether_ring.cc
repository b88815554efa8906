// The reader's side of a wire's shared ring, over whatever a writer may
// have left there. Input: [reader's count, 4 bytes][what the writer's tail
// is ahead of it, 4 bytes][ring bytes from the reader's place on]. Every frame handed over must lie inside the ring and be no longer
// than a record may be; afterwards the ring must take and give back a
// frame as written. Any breach aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/ether_ring.h"

namespace {

using namespace ether_ring;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "ether ring fuzz: %s\n", what);
	abort();
}

head *ring()
{
	static head *h = [] {
		void *p = aligned_alloc(4096, MAP_SIZE);
		memset(p, 0, MAP_SIZE);
		return new (p) head();
	}();
	return h;
}

struct seen {
	const uint8_t *lo, *hi;
	size_t n;
	uint8_t last[64];
	uint32_t last_len;
};

void take(void *ctx, const uint8_t *f, uint32_t len)
{
	seen *s = static_cast<seen *>(ctx);
	if (len == 0 || len > FRAME_LIMIT || f < s->lo || f + len > s->hi)
		fail("a frame outside the ring");
	s->n++;
	s->last_len = len;
	memcpy(s->last, f, len < sizeof(s->last) ? len : sizeof(s->last));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 8)
		return 0;
	uint32_t taken32, tail32;
	memcpy(&taken32, data, 4);
	memcpy(&tail32, data + 4, 4);
	data += 8;
	size -= 8;
	head *h = ring();
	uint8_t *d = data_of(h);
	// The reader's own count is always on a record boundary; the bytes
	// follow it, round the ring's end when they reach it.
	uint64_t taken = (uint64_t)(taken32 % (DATA_SIZE / 8)) * 8 + (uint64_t)(taken32 >> 28) * DATA_SIZE;
	memset(d, 0, DATA_SIZE);
	size_t n = size < DATA_SIZE ? size : DATA_SIZE;
	uint64_t off = taken % DATA_SIZE, first = n < DATA_SIZE - off ? n : DATA_SIZE - off;
	memcpy(d + off, data, first);
	memcpy(d, data + first, n - first);
	h->taken.store(taken);
	h->tail.store(taken + tail32);
	seen s = {d, d + DATA_SIZE, 0, {}, 0};
	bool broken;
	drain(h, &taken, take, &s, &broken);
	if (h->taken.load() != taken)
		fail("the ring's copy of the count differs from the reader's");
	// Whatever it held, an emptied or read ring takes a frame and gives it
	// back whole.
	if ((taken & 7) != 0 || h->tail.load() != taken)
		return 0;
	const uint8_t frame[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
	if (put(h, frame, sizeof(frame)) != put_status::ok)
		fail("an empty ring refused a frame");
	seen t = {d, d + DATA_SIZE, 0, {}, 0};
	drain(h, &taken, take, &t, &broken);
	if (broken || t.n != 1 || t.last_len != sizeof(frame) || memcmp(t.last, frame, sizeof(frame)) != 0)
		fail("a frame put did not come back as written");
	return 0;
}
