#include "tools/rtsock/rtsock_arena.h"

#include <sys/mman.h>

#include <cstring>

rts_arena::rts_arena(size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
	    -1, 0);
	if (p == MAP_FAILED)
		return;
	base_ = static_cast<uint8_t *>(p);
	size_ = size;
}

rts_arena::~rts_arena()
{
	if (base_ != nullptr)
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
