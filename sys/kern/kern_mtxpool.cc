// Mutex pools: objects that keep no mutex of their own borrow one, round
// robin or by a hash of their address.
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"

// Hands out mutexes from fixed arrays to code that has none of its own. mtx_pool_find maps an
// address to the same mutex each time, while mtx_pool_alloc walks the array in turn; either way
// unrelated users can share a mutex. Two pools are set up at boot: a static one that needs no
// allocator, and later one built by mtx_pool_create.
MALLOC_DEFINE(M_MTXPOOL, "mtx_pool", "mutex pool");

struct mtx_pool_header {
	int mtxpool_size;        // a power of two
	int mtxpool_mask;
	int mtxpool_shift;       // 32 - log2(size)
	int mtxpool_next;
};

struct mtx_pool {
	struct mtx_pool_header mtx_pool_header;
	// Declared with one element; mtx_pool_create allocates size - 1 more behind it.
	struct mtx mtx_pool_ary[1];
};

static constexpr int MTX_POOL_LOCKBUILDER_SIZE = 128;
static constexpr int MTX_POOL_SLEEP_SIZE = 128;

// Begins with the same members as struct mtx_pool, because it is cast to that type when it is set
// up.
static struct mtx_pool_lockbuilder {
	struct mtx_pool_header mtx_pool_header;
	struct mtx mtx_pool_ary[MTX_POOL_LOCKBUILDER_SIZE];
} lockbuilder_pool;

struct mtx_pool *mtxpool_lockbuilder;
struct mtx_pool *mtxpool_sleep;

static constexpr uint32_t POINTER_MULT = 0x9e3779b9u;    // 2^32 x (sqrt(5) - 1) / 2

struct mtx *mtx_pool_find(struct mtx_pool *pool, const void *ptr)
{
	// The multiplication mixes the address into the high bits, and the shift keeps those. For 128
	// mutexes the shift is 25, which leaves 7 bits, an index from 0 to 127.
	uint32_t p = (uint32_t)(uintptr_t)ptr * POINTER_MULT;
	int i = (int)((p >> pool->mtx_pool_header.mtxpool_shift) &
	    (uint32_t)pool->mtx_pool_header.mtxpool_mask);
	return &pool->mtx_pool_ary[i];
}

void mtx_pool_initialize(struct mtx_pool *pool, const char *name, int size, int opts)
{
	pool->mtx_pool_header.mtxpool_size = size;
	pool->mtx_pool_header.mtxpool_mask = size - 1;
	int shift = 32;
	// 128 is halved seven times before it reaches 1, so shift ends at 25.
	for (int n = size; n > 1; n >>= 1)
		shift--;
	pool->mtx_pool_header.mtxpool_shift = shift;
	pool->mtx_pool_header.mtxpool_next = 0;
	for (int i = 0; i < size; i++)
		mtx_init(&pool->mtx_pool_ary[i], name, nullptr, opts);
}

struct mtx_pool *mtx_pool_create(const char *name, int size, int opts)
{
	if (size <= 0 || !powerof2(size)) {
		printf("WARNING: %s pool size is not a power of 2.\n", name);
		size = 128;
	}
	struct mtx_pool *pool = (struct mtx_pool *)malloc(
	    sizeof(struct mtx_pool) + (size_t)(size - 1) * sizeof(struct mtx), M_MTXPOOL, M_WAITOK | M_ZERO);
	mtx_pool_initialize(pool, name, size, opts);
	return pool;
}

// For pools from mtx_pool_create only, since the memory goes back to malloc; the caller's pointer
// is cleared.
void mtx_pool_destroy(struct mtx_pool **poolp)
{
	struct mtx_pool *pool = *poolp;
	for (int i = pool->mtx_pool_header.mtxpool_size - 1; i >= 0; --i)
		mtx_destroy(&pool->mtx_pool_ary[i]);
	free(pool, M_MTXPOOL);
	*poolp = nullptr;
}

struct mtx *mtx_pool_alloc(struct mtx_pool *pool)
{
	int i = pool->mtx_pool_header.mtxpool_next;
	// The mask wraps the index: after 127 in a pool of 128 comes 128 & 127 = 0.
	pool->mtx_pool_header.mtxpool_next = (i + 1) & pool->mtx_pool_header.mtxpool_mask;
	return &pool->mtx_pool_ary[i];
}

static void mtx_pool_setup_static(void *)
{
	mtx_pool_initialize((struct mtx_pool *)&lockbuilder_pool, "lockbuilder mtxpool",
	    MTX_POOL_LOCKBUILDER_SIZE, MTX_QUIET | MTX_NOWITNESS);
	mtxpool_lockbuilder = (struct mtx_pool *)&lockbuilder_pool;
}
SYSINIT(mtxpooli1, SI_SUB_MTX_POOL_STATIC, SI_ORDER_FIRST, mtx_pool_setup_static, nullptr);

static void mtx_pool_setup_dynamic(void *)
{
	mtxpool_sleep = mtx_pool_create("sleep mtxpool", MTX_POOL_SLEEP_SIZE, 0);
}
SYSINIT(mtxpooli2, SI_SUB_MTX_POOL_DYNAMIC, SI_ORDER_FIRST, mtx_pool_setup_dynamic, nullptr);
