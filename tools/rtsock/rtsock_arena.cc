#include "tools/rtsock/rtsock_arena.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Mappings that arenas gave back, for the next ones. A batch of requests
// made and dropped an arena a request: each was a mapping, its pages
// faulted in afresh and an unmapping, a fifth of the tool's time.
// Blocks are zeroed as they are handed out, so old bytes never show.
constexpr size_t SPARE_MAX = 4;
std::mutex spare_mtx;
std::vector<std::pair<uint8_t *, size_t>> spare; // under spare_mtx

} // namespace

rts_arena::rts_arena(size_t size)
{
	{
		std::lock_guard<std::mutex> g(spare_mtx);
		for (size_t i = 0; i < spare.size(); i++)
			if (spare[i].second == size) {
				base_ = spare[i].first;
				size_ = size;
				spare.erase(spare.begin() + (long)i);
				return;
			}
	}
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
	    -1, 0);
	if (p == MAP_FAILED)
		return;
	base_ = static_cast<uint8_t *>(p);
	size_ = size;
}

rts_arena::~rts_arena()
{
	if (base_ == nullptr)
		return;
	{
		std::lock_guard<std::mutex> g(spare_mtx);
		if (spare.size() < SPARE_MAX) {
			spare.emplace_back(base_, size_);
			return;
		}
	}
	munmap(base_, size_);
}

void *rts_arena::alloc(uint32_t n)
{
	size_t need = n == 0 ? 8 : ((size_t)n + 7) & ~(size_t)7;
	if (base_ == nullptr || need > size_ - top_)
		return nullptr;
	uint8_t *p = base_ + top_;
	top_ += need;
	memset(p, 0, need);
	return p;
}

uint8_t *rts_arena::copy(const void *p, uint32_t n)
{
	uint8_t *d = static_cast<uint8_t *>(alloc(n));
	if (d != nullptr && n != 0)
		memcpy(d, p, n);
	return d;
}
