// Kernel malloc over the zones: size classes, accounting by type, realloc,
// large allocations and the reports.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/sx.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/uma_int.h"
#include "tests/ktest.h"
#include "sys/sys/endian.h"

MALLOC_DEFINE(M_KTESTMEM, "ktestmem", "malloc tests");
MALLOC_DEFINE(M_KTESTLEAK, "ktestleak", "malloc leak test");
MALLOC_DEFINE(M_KTESTWIDE, "ktestwidetype", "malloc report width test");
MALLOC_DEFINE(M_KTESTOTHER, "ktestother", "malloc test: freed under another type");

namespace {

struct class_case {
	size_t request;
	uint64_t item;
};

const class_case class_cases[] = {
	{ 0, 16 }, { 1, 16 }, { 16, 16 }, { 17, 32 }, { 96, 96 }, { 97, 120 }, { 112, 120 },
	{ 113, 128 }, { 144, 160 }, { 200, 208 }, { 241, 256 }, { 248, 256 }, { 256, 256 },
	{ 257, 296 }, { 300, 512 }, { 513, 1024 }, { 2049, 4096 }, { 4096, 4096 },
	{ 4097, 8192 }, { 12289, 16384 },
};

KTEST(Malloc, SizeClassesAccountedToType)
{
	for (const class_case &c : class_cases) {
		uint64_t before = malloc_type_inuse(M_KTESTMEM);
		void *p = malloc(c.request, M_KTESTMEM, M_WAITOK);
		KT_ASSERT_TRUE(p != nullptr);
		printf("request %zu\n", c.request);
		KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM) - before, c.item);
		KT_EXPECT_EQ((uint64_t)malloc_size_in_bucket(c.request), c.request == 0 ? 16 : c.item);
		memset(p, 0x33, c.request);
		free(p, M_KTESTMEM);
		KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM), before);
	}
	KT_EXPECT_EQ(malloc_size_in_bucket(248), 256ul);
}

KTEST(Malloc, ZeroedAndNoWait)
{
	char *p = (char *)malloc(100, M_KTESTMEM, M_WAITOK);
	memset(p, 0x77, 100);
	free(p, M_KTESTMEM);
	char *q = (char *)malloc(100, M_KTESTMEM, M_NOWAIT | M_ZERO);
	KT_ASSERT_TRUE(q != nullptr);
	for (int i = 0; i < 100; i++)
		KT_ASSERT_EQ(q[i], 0);
	free(q, M_KTESTMEM);
	char *big = (char *)malloc(3 * 4096 + 1, M_KTESTMEM, M_WAITOK | M_ZERO);
	for (int i = 0; i < 4 * 4096; i++)
		KT_ASSERT_EQ(big[i], 0);
	free(big, M_KTESTMEM);
	free(nullptr, M_KTESTMEM);
}

KTEST(Malloc, Realloc)
{
	char *p = (char *)malloc(64, M_KTESTMEM, M_WAITOK);
	memcpy(p, "abcdefgh", 8);
	KT_EXPECT_EQ(realloc(p, 40, M_KTESTMEM, M_WAITOK), (void *)p);     // more than half used
	char *q = (char *)realloc(p, 30, M_KTESTMEM, M_WAITOK);
	KT_EXPECT_NE(q, p);
	KT_EXPECT_EQ(memcmp(q, "abcdefgh", 8), 0);
	uint64_t inuse = malloc_type_inuse(M_KTESTMEM);
	char *r = (char *)malloc(16, M_KTESTMEM, M_WAITOK);
	KT_EXPECT_EQ(realloc(r, 1, M_KTESTMEM, M_WAITOK), (void *)r);      // the smallest class stays
	char *s = (char *)realloc(r, 5000, M_KTESTMEM, M_WAITOK);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM) - inuse, 8192u);
	free(s, M_KTESTMEM);
	free(q, M_KTESTMEM);
	KT_EXPECT_TRUE(realloc(nullptr, 10, M_KTESTMEM, M_WAITOK) != nullptr);
}

// The zone of a size class, by its name.
const char *zone_wanted;
uma_zone_t zone_found;
void zone_match(uma_zone_t z)
{
	if (zone_found == nullptr && strcmp(z->uz_name, zone_wanted) == 0)
		zone_found = z;
}

uma_zone_t class_zone(const char *name)
{
	zone_wanted = name;
	zone_found = nullptr;
	zone_foreach(zone_match);
	return zone_found;
}

uint64_t zone_frees(uma_zone_t z)
{
	uint64_t frees = 0;
	uma_zone_sumstat(z, nullptr, nullptr, &frees);
	return frees;
}

// Every block goes back to the zone of its own class: one handed to another
// class would be given out again as a block of the wrong size.
KTEST(Malloc, FreeGivesEachBlockToItsClass)
{
	const struct {
		size_t request;
		const char *zone;
	} cases[] = { { 1, "16" }, { 40, "48" }, { 64, "64" }, { 100, "120" }, { 248, "256" }, { 300, "512" },
		{ 2000, "2048" }, { 4096, "4096" } };
	for (const auto &c : cases) {
		uma_zone_t z = class_zone(c.zone);
		KT_ASSERT_TRUE(z != nullptr);
		// Twice: the first may meet an empty or full processor cache.
		for (int round = 0; round < 2; round++) {
			void *p = malloc(c.request, M_KTESTMEM, M_WAITOK);
			KT_ASSERT_TRUE(p != nullptr);
			uint64_t before = zone_frees(z);
			free(p, M_KTESTMEM);
			KT_EXPECT_EQ(zone_frees(z) - before, 1u);
		}
	}
}

// free accounts to the type it is given, which need not be the one the
// block was allocated under; a large block likewise.
KTEST(Malloc, FreeAccountsToTheTypeItNames)
{
	const size_t sizes[] = { 100, 3 * 4096 };
	for (size_t size : sizes) {
		uint64_t mine = malloc_type_inuse(M_KTESTMEM);
		void *p = malloc(size, M_KTESTMEM, M_WAITOK);
		uint64_t grown = malloc_type_inuse(M_KTESTMEM) - mine;
		KT_EXPECT_EQ(grown, (uint64_t)malloc_size_in_bucket(size));
		KT_EXPECT_EQ(M_KTESTOTHER->ks_handle->mti_stats[0].mts_numallocs, 0u);
		uint64_t frees = M_KTESTOTHER->ks_handle->mti_stats[0].mts_numfrees;
		uint64_t freed = M_KTESTOTHER->ks_handle->mti_stats[0].mts_memfreed;
		free(p, M_KTESTOTHER);
		KT_EXPECT_EQ(M_KTESTOTHER->ks_handle->mti_stats[0].mts_numfrees - frees, 1u);
		KT_EXPECT_EQ(M_KTESTOTHER->ks_handle->mti_stats[0].mts_memfreed - freed, grown);
		KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM) - mine, grown);
	}
}

// The kern.malloc line of a type: counts, memory in KiB, requests, classes.
KTEST(Malloc, TextStatistics)
{
	void *a = malloc(100, M_KTESTMEM, M_WAITOK);
	void *b = malloc(100, M_KTESTMEM, M_WAITOK);
	void *c = malloc(100, M_KTESTMEM, M_WAITOK);
	void *d = malloc(3000, M_KTESTMEM, M_WAITOK);
	free(d, M_KTESTMEM);
	static char buf[32768];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.malloc", buf, &len, nullptr, 0, &len, 0), 0);
	const char *header = "\n        Type  InUse MemUse HighUse Requests  Size(s)\n";
	KT_EXPECT_EQ(strncmp(buf, header, strlen(header)), 0);
	char want[128];
	snprintf(want, sizeof(want), "%13s%6lu%6luK       -%9llu  120,4096\n", "ktestmem", 3ul, 1ul, 4ull);
	KT_EXPECT_TRUE(strstr(buf, want) != nullptr);
	if (strstr(buf, want) == nullptr)
		printf("%s", buf);
	// A type that never allocated is not listed.
	KT_EXPECT_TRUE(strstr(buf, "ktestleak") == nullptr);
	int count = 0;
	size_t clen = sizeof(count);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.malloc_count", &count, &clen, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_GT(count, 5);
	free(a, M_KTESTMEM);
	free(b, M_KTESTMEM);
	free(c, M_KTESTMEM);
}

// Requests no kernel memory can hold, at and past the sizes that no longer
// fit an int, fail without sleeping and leave every count and every other
// block as it was.
KTEST(Malloc, HugeRequestsFailWithoutWrapping)
{
	const uint64_t gib = (uint64_t)1 << 30;
	const uint64_t sizes[] = { 2 * gib - 4096, 2 * gib - 1, 2 * gib, 2 * gib + 1, 3 * gib, 4 * gib - 4096,
		4 * gib - 1, 4 * gib, 4 * gib + 1, 4 * gib + 4096, 6 * gib };
	uint32_t *canary = (uint32_t *)malloc(8192, M_KTESTMEM, M_WAITOK);
	for (int i = 0; i < 2048; i++)
		canary[i] = 0x5eed0000u + (uint32_t)i;
	uint64_t inuse = malloc_type_inuse(M_KTESTMEM);
	unsigned int map_free = vm_kmem_map_free;
	for (uint64_t size : sizes) {
		if (size > SIZE_MAX)
			continue;                 // no such request on a 32-bit board
		void *p = malloc((size_t)size, M_KTESTMEM, M_NOWAIT);
		KT_EXPECT_TRUE(p == nullptr);
		if (p != nullptr) {
			printf("malloc(%ju) gave %p\n", (uintmax_t)size, p);
			free(p, M_KTESTMEM);
		}
		KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM), inuse);
		KT_EXPECT_EQ(vm_kmem_map_free, map_free);
	}
	int bad = 0;
	for (int i = 0; i < 2048; i++)
		bad += canary[i] != 0x5eed0000u + (uint32_t)i;
	KT_EXPECT_EQ(bad, 0);
	// The allocator still serves ordinary requests.
	void *big = malloc(5 * 4096, M_KTESTMEM, M_NOWAIT);
	KT_EXPECT_TRUE(big != nullptr);
	free(big, M_KTESTMEM);
	free(canary, M_KTESTMEM);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTMEM), inuse - 8192);
}

// More than 99,999 blocks of a type whose name fills its column: every
// column stays apart from its neighbours.
KTEST(Malloc, TextStatisticsKeepWideColumnsApart)
{
	const int n = 100021;
	void **blocks = (void **)malloc(n * sizeof(void *), M_TEMP, M_WAITOK);
	for (int i = 0; i < n; i++)
		blocks[i] = malloc(16, M_KTESTWIDE, M_WAITOK);
	static char buf[65536];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.malloc", buf, &len, nullptr, 0, &len, 0), 0);
	// 100021 blocks of 16 bytes are 1563 KiB, rounded up.
	const char *want = "\nktestwidetype 100021  1563K       -   100021  16\n";
	KT_EXPECT_TRUE(strstr(buf, want) != nullptr);
	if (strstr(buf, want) == nullptr)
		printf("%s", buf);
	for (int i = 0; i < n; i++)
		free(blocks[i], M_KTESTWIDE);
	free(blocks, M_TEMP);
}

KTEST(Malloc, BinaryStatistics)
{
	void *a = malloc(200, M_KTESTMEM, M_WAITOK);
	static uint8_t buf[65536];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.malloc_stats", buf, &len, nullptr, 0, &len, 0), 0);
	uint32_t types = (uint32_t)le64dec(buf + 8) & 0xffffffff;
	KT_EXPECT_EQ((uint32_t)le64dec(buf), 1u);
	KT_EXPECT_EQ(len, 16 + (size_t)types * 96);
	bool found = false;
	for (uint32_t i = 0; i < types; i++) {
		const uint8_t *rec = buf + 16 + i * 96;
		if (strcmp((const char *)rec, "ktestmem") != 0)
			continue;
		found = true;
		KT_EXPECT_EQ(le64dec(rec + 32), 208u);             // bytes allocated
		KT_EXPECT_EQ(le64dec(rec + 48), 1u);               // allocations
		KT_EXPECT_EQ(le64dec(rec + 64), (uint64_t)1 << 10); // the 208 class
	}
	KT_EXPECT_TRUE(found);
	free(a, M_KTESTMEM);
}

KTEST_BOOT(Malloc, LeakWarningOnUninit, { nullptr, {}, nullptr, 0,
    "Warning: memory type ktestleak leaked memory on destroy (1 allocations, 32 bytes leaked).\n" })
{
	void *p = malloc(20, M_KTESTLEAK, M_WAITOK);
	KT_EXPECT_TRUE(p != nullptr);
	malloc_uninit(M_KTESTLEAK);
}

KTEST(Malloc, WatcherLogsOncePerMinute)
{
	unsigned long saved = vm_mem_mt_max;
	vm_mem_mt_max = 1000 * 1024;             // ceiling 1000K, threshold 800K
	void *a = malloc(900 * 1024, M_KTESTMEM, M_WAITOK);
	void *b = malloc(1100 * 1024, M_KTESTLEAK, M_WAITOK);
	KT_EXPECT_FALSE(malloc_type_mem_severe(M_KTESTMEM));
	KT_EXPECT_TRUE(malloc_type_mem_severe(M_KTESTLEAK));
	malloc_check_kmem_types();
	KT_EXPECT_GE(vm_kmem_mt_used_max_percent, 110u);
	KT_EXPECT_GE(M_KTESTLEAK->ks_maxused, 1100u * 1024);
	free(a, M_KTESTMEM);
	free(b, M_KTESTLEAK);
	vm_mem_mt_max = saved;
}

struct proc *find_kproc(const char *name)
{
	struct proc *p;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list)
		if (strcmp(p->p_comm, name) == 0)
			break;
	sx_sunlock(&allproc_lock);
	return p;
}

int count_of(const char *text, const char *what)
{
	int n = 0;
	for (const char *q = text; (q = strstr(q, what)) != nullptr; q++)
		n++;
	return n;
}

// The watcher runs on its own, once a second: the first type past 80% of the
// ceiling is logged, a second one within the minute is not; the high-water
// mark and the largest use follow.
KTEST(Malloc, WatcherDaemonLogsOnItsOwn)
{
	struct proc *p = find_kproc("vmkmemdaemon");
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_TRUE(p->p_flag & P_SYSTEM);

	unsigned long saved = vm_mem_mt_max;
	int saved_open = log_open;
	log_open = 1;                             // as with a reader on the log: lines go to the buffer
	vm_mem_mt_max = 16ul << 20;               // ceiling 16M, threshold about 12.8M
	printf("\n");
	u_int seq = msgbufp->write_seq;
	void *a = malloc(15ul << 20, M_KTESTMEM, M_WAITOK);
	KT_ASSERT_TRUE(a != nullptr);
	pause("watch", 3 * hz / 2);
	void *b = malloc(18ul << 20, M_KTESTLEAK, M_WAITOK);
	KT_ASSERT_TRUE(b != nullptr);
	pause("watch", 3 * hz);

	static char text[4096];
	int n = 0, r;
	while (n < (int)sizeof(text) - 1 && (r = msgbuf_peekbytes(msgbufp, text + n, (int)sizeof(text) - 1 - n, &seq)) > 0)
		n += r;
	text[n] = '\0';
	KT_EXPECT_EQ(count_of(text, "kmem type "), 1);
	KT_EXPECT_EQ(count_of(text, "kmem type ktestmem using 15360K, approaching limit 16384K\n"), 1);
	KT_EXPECT_GE(M_KTESTLEAK->ks_maxused, 18u << 20);
	KT_EXPECT_GE(vm_kmem_mt_used_max_percent, 112u);
	free(a, M_KTESTMEM);
	free(b, M_KTESTLEAK);
	vm_mem_mt_max = saved;
	log_open = saved_open;
}

KTEST_BOOT(Malloc, FreeOfForeignAddressPanics,
    { nullptr, {}, "free: address 0x40005010(0x40005000) has not been allocated.\n" })
{
	free((void *)(uintptr_t)0x40005010, M_KTESTMEM);
}

// A pointer into a block is not a block: its tail must not reach a free
// list.
KTEST_BOOT(Malloc, FreeInsideABlockPanics, { nullptr, {}, "free: address *" })
{
	char *p = (char *)malloc(120, M_KTESTMEM, M_WAITOK);
	KT_ASSERT_TRUE(p != nullptr);
	free(p + 8, M_KTESTMEM);
}

KTEST_BOOT(Malloc, FreeInsideALargeBlockPanics, { nullptr, {}, "free: address *" })
{
	char *p = (char *)malloc(3 * 4096, M_KTESTMEM, M_WAITOK);
	KT_ASSERT_TRUE(p != nullptr);
	free(p + 256, M_KTESTMEM);
}

// Past a slab's last item, at a multiple of the item size, lies the slab's
// own header: freed, it would be handed out over the header.
KTEST_BOOT(Malloc, FreePastTheLastItemPanics, { nullptr, {}, "free: address *" })
{
	char *p = (char *)malloc(16, M_KTESTMEM, M_WAITOK);
	KT_ASSERT_TRUE(p != nullptr);
	uma_slab_t slab = vtoslab(trunc_page((vm_offset_t)p));
	KT_ASSERT_TRUE(slab != nullptr);
	uma_keg_t keg = uma_ptr<struct uma_keg>(slab->us_keg);
	KT_ASSERT_EQ(keg->uk_rsize, 16u);
	char *past = uma_ptr<char>(slab->us_data) + (size_t)keg->uk_ipers * keg->uk_rsize;
	KT_ASSERT_TRUE(past < (char *)slab);      // still in the page: the header
	free(past, M_KTESTMEM);
}

} // namespace
