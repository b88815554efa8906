// Red zones and the bloat-o-meter as malloc's callers see them: padded
// blocks, the guard reports on free, the thread's history check, the nodes
// and tunables, and the slack marks of the size statistics.
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/redzone.h"
#include "tests/ktest.h"

MALLOC_DEFINE(M_KTESTRZ, "ktestrz", "red zone tests");
MALLOC_DEFINE(M_KTESTBLOAT, "ktestbloat", "size statistics tests");

extern int log_open;

namespace {

int node(const char *name, void *old, size_t *oldlen, const void *newp = nullptr, size_t newlen = 0)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, nullptr, 0);
}

// Unsigned long nodes answer with the system's 32-bit word.
u_long extra_mem(void)
{
	uint32_t v = ~0u;
	size_t len = sizeof(v);
	node("vm.redzone.extra_mem", &v, &len);
	return v;
}

int panic_node(void)
{
	int v = -1;
	size_t len = sizeof(v);
	node("vm.redzone.panic", &v, &len);
	return v;
}

// The kind and format of a node, through the name-to-number and format
// queries a sysctl tool makes.
uint32_t node_kind(const char *name, char *fmt, size_t fmtlen)
{
	int qry[2 + CTL_MAXNAME] = { 0, 3 };
	size_t len = sizeof(int) * CTL_MAXNAME, got = 0;
	if (kernel_sysctl(&thread0, qry, 2, qry + 2, &len, name, strlen(name), &got, 0) != 0)
		return 0;
	qry[1] = 4;
	uint8_t out[64];
	len = sizeof(out);
	if (kernel_sysctl(&thread0, qry, 2 + (u_int)(got / sizeof(int)), out, &len, nullptr, 0, &got, 0) != 0)
		return 0;
	uint32_t kind;
	memcpy(&kind, out, 4);
	strlcpy(fmt, (const char *)out + 4, fmtlen);
	return kind;
}

// Console text written since seq, without the buffer's priority marks at
// the start of each line.
const char *text_since(u_int seq)
{
	static char raw[8192], text[8192];
	int n = 0, r;
	while (n < (int)sizeof(raw) - 1 &&
	    (r = msgbuf_peekbytes(msgbufp, raw + n, (int)sizeof(raw) - 1 - n, &seq)) > 0)
		n += r;
	int o = 0;
	for (int i = 0; i < n; i++) {
		if (raw[i] == '<' && (i == 0 || raw[i - 1] == '\n')) {
			int j = i + 1;
			while (j < n && raw[j] >= '0' && raw[j] <= '9')
				j++;
			if (j < n && j > i + 1 && raw[j] == '>') {
				i = j;
				continue;
			}
		}
		text[o++] = raw[i];
	}
	text[o] = '\0';
	return text;
}

u_int log_mark(void)
{
	printf("\n");
	return msgbufp->write_seq;
}

struct pad_case {
	u_long request;
	u_long front;
	u_long padded;
};

// Small blocks take a power of two of at least 256; a block past one page
// is not rounded.
const pad_case pad_cases[] = {
	{ 0, 128, 256 }, { 1, 128, 256 }, { 100, 128, 256 }, { 112, 128, 256 }, { 113, 128, 512 },
	{ 128, 128, 512 }, { 129, 256, 512 }, { 1000, 1024, 2048 }, { 2032, 2048, 4096 },
	{ 2048, 2048, 4112 }, { 3000, 4096, 7112 }, { 9000, 4096, 13112 },
};

} // namespace

KTEST(Redzone, PaddedSizes)
{
	for (const pad_case &c : pad_cases) {
		printf("request %lu\n", c.request);
		KT_EXPECT_EQ(redzone_roundup(c.request), c.front);
		KT_EXPECT_EQ(redzone_size_ntor(c.request), c.padded);
	}
}

// Switched off, malloc hands out plain class items and the nodes stand at
// their defaults.
KTEST(Redzone, OffByDefault)
{
	char fmt[16];
	uint32_t kind = node_kind("vm.redzone", fmt, sizeof(fmt));
	KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_NODE);
	kind = node_kind("vm.redzone.panic", fmt, sizeof(fmt));
	KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_INT);
	KT_EXPECT_TRUE((kind & CTLFLAG_RW) == CTLFLAG_RW);
	kind = node_kind("vm.redzone.extra_mem", fmt, sizeof(fmt));
	KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_ULONG);
	KT_EXPECT_EQ(kind & CTLFLAG_WR, 0u);
	KT_EXPECT_STREQ(fmt, "LU");
	KT_EXPECT_EQ(panic_node(), 1);
	KT_EXPECT_EQ(extra_mem(), 0ul);

	uint64_t before = malloc_type_inuse(M_KTESTRZ);
	char *p = (char *)malloc(1, M_KTESTRZ, M_WAITOK);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTRZ) - before, 16u);
	p[15] = 1;      // the class's own slack is the caller's to use
	free(p, M_KTESTRZ);
	KT_EXPECT_EQ(extra_mem(), 0ul);
}

KTEST_BOOT(Redzone, GuardedBlocks, { nullptr, { "debug.redzone=1" } })
{
	u_long extra = extra_mem();
	uint64_t before = malloc_type_inuse(M_KTESTRZ);
	uint8_t *p = (uint8_t *)malloc(1, M_KTESTRZ, M_WAITOK);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTRZ) - before, 256u);
	KT_EXPECT_EQ(extra_mem() - extra, 255ul);
	KT_EXPECT_EQ((uintptr_t)p % 256, 128u);       // 128 bytes into its 256-byte item
	KT_EXPECT_EQ(p[0], 0x77);
	uint32_t n;
	memcpy(&n, p - 20, 4);
	KT_EXPECT_EQ(n, 1u);
	int32_t depth;
	memcpy(&depth, p - 96, 4);
	KT_EXPECT_GT(depth, 1);
	for (int i = 1; i <= 16; i++) {
		KT_EXPECT_EQ(p[-i], 0x42);
		KT_EXPECT_EQ(p[i], 0x42);
	}

	uint8_t *z = (uint8_t *)malloc(100, M_KTESTRZ, M_WAITOK | M_ZERO);
	for (int i = 0; i < 100; i++)
		KT_ASSERT_EQ(z[i], 0);
	KT_EXPECT_EQ(z[100], 0x42);

	uint64_t mid = malloc_type_inuse(M_KTESTRZ);
	uint8_t *big = (uint8_t *)malloc(3000, M_KTESTRZ, M_WAITOK);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTRZ) - mid, 8192u);
	KT_EXPECT_EQ(extra_mem() - extra, 255ul + 156ul + 4112ul);
	memset(big, 0xee, 3000);                       // every requested byte is the caller's

	// realloc always moves the block, keeping the smaller size's bytes.
	memcpy(z, "guarded", 8);
	uint8_t *r = (uint8_t *)realloc(z, 90, M_KTESTRZ, M_WAITOK);
	KT_EXPECT_NE(r, z);
	KT_EXPECT_EQ(memcmp(r, "guarded", 8), 0);
	memcpy(&n, r - 20, 4);
	KT_EXPECT_EQ(n, 90u);

	u_int seq = log_mark();
	free(big, M_KTESTRZ);
	free(r, M_KTESTRZ);
	free(p, M_KTESTRZ);
	KT_EXPECT_TRUE(strstr(text_since(seq), "REDZONE") == nullptr);
	KT_EXPECT_EQ(extra_mem(), extra);
	KT_EXPECT_EQ(malloc_type_inuse(M_KTESTRZ), before);
}

KTEST_BOOT(Redzone, OverflowPanicsOnFree, { nullptr, { "debug.redzone=1" }, "Stopping here.", 0,
    "REDZONE: Buffer overflow detected. 1 byte corrupted after 0x" })
{
	char *p = (char *)malloc(10, M_KTESTRZ, M_WAITOK);
	p[10] = 0;
	free(p, M_KTESTRZ);
}

KTEST_BOOT(Redzone, UnderflowPanicsOnFree, { nullptr, { "debug.redzone=1" }, "Stopping here.", 0,
    "REDZONE: Buffer underflow detected. 3 bytes corrupted before 0x" })
{
	char *p = (char *)malloc(5000, M_KTESTRZ, M_WAITOK);
	memset(p - 3, 0, 3);
	free(p, M_KTESTRZ);
}

// With the panic switched off by its tunable, both guards are reported with
// both traces and the system goes on.
KTEST_BOOT(Redzone, ReportsWithoutPanic, { nullptr, { "debug.redzone=1", "vm.redzone.panic=0" } })
{
	KT_EXPECT_EQ(panic_node(), 0);
	u_long extra = extra_mem();
	char *p = (char *)malloc(40, M_KTESTRZ, M_WAITOK);
	p[-1] = 0;
	p[40] = 0;
	p[55] = 0;
	u_int seq = log_mark();
	free(p, M_KTESTRZ);
	const char *text = text_since(seq);
	char want[160];
	snprintf(want, sizeof(want),
	    "REDZONE: Buffer underflow detected. 1 byte corrupted before %p (40 bytes allocated).\n"
	    "Allocation backtrace:\n#0 0x", (void *)p);
	KT_EXPECT_TRUE(strstr(text, want) != nullptr);
	snprintf(want, sizeof(want),
	    "REDZONE: Buffer overflow detected. 2 bytes corrupted after %p (40 bytes allocated).\n"
	    "Allocation backtrace:\n#0 0x", (void *)(p + 40));
	KT_EXPECT_TRUE(strstr(text, want) != nullptr);
	const char *fb = strstr(text, "Free backtrace:\n#0 0x");
	KT_EXPECT_TRUE(fb != nullptr);
	KT_EXPECT_TRUE(fb != nullptr && strstr(fb + 1, "Free backtrace:\n#0 0x") != nullptr);
	KT_EXPECT_EQ(extra_mem(), extra);

	// A size record overwritten from below would send the checks and the
	// release outside the block: it is reported and the block kept.
	char *q = (char *)malloc(40, M_KTESTRZ, M_WAITOK);
	uint32_t wild = 0x7fff0000;
	memcpy(q - 20, &wild, 4);
	seq = log_mark();
	free(q, M_KTESTRZ);
	snprintf(want, sizeof(want), "REDZONE: Size record corrupted before %p (%lu bytes recorded).\n",
	    (void *)q, (u_long)wild);
	KT_EXPECT_TRUE(strstr(text_since(seq), want) != nullptr);

	// The node is writable.
	int one = 1;
	size_t len = sizeof(one);
	KT_EXPECT_EQ(node("vm.redzone.panic", nullptr, nullptr, &one, len), 0);
	KT_EXPECT_EQ(panic_node(), 1);
}

// A thread re-checks the blocks it allocated lately: the last 50 of any
// thread, so a block 50 allocations back is no longer checked.
KTEST_BOOT(Redzone, HistoryCheck, { nullptr, { "debug.redzone=1", "vm.redzone.panic=0" } })
{
	char *a = (char *)malloc(24, M_KTESTRZ, M_WAITOK);
	a[24] = 0;
	static char *later[50];
	for (int i = 0; i < 49; i++)
		later[i] = (char *)malloc(8, M_KTESTRZ, M_WAITOK);
	char want[128];
	snprintf(want, sizeof(want), "REDZONE: Buffer overflow detected. 1 byte corrupted after %p", (void *)(a + 24));
	u_int seq = log_mark();
	redzone_mem_check();
	KT_EXPECT_TRUE(strstr(text_since(seq), want) != nullptr);
	later[49] = (char *)malloc(8, M_KTESTRZ, M_WAITOK);
	seq = log_mark();
	redzone_mem_check();
	KT_EXPECT_TRUE(strstr(text_since(seq), "REDZONE") == nullptr);
	a[24] = 0x42;
	// A freed block leaves the history.
	later[49][8] = 0;
	later[49][8] = 0x42;
	for (char *b : later)
		free(b, M_KTESTRZ);
	seq = log_mark();
	redzone_mem_check();
	free(a, M_KTESTRZ);
	KT_EXPECT_TRUE(strstr(text_since(seq), "REDZONE") == nullptr);
}

namespace {

uint32_t word(const void *p, int off)
{
	uint32_t w;
	memcpy(&w, (const char *)p + off, 4);
	return w;
}

} // namespace

KTEST_BOOT(Bloat, SlackMarkedAndChecked, { nullptr, { "debug.bloatometer=1" } })
{
	// 20 bytes from the 32-byte class above the 16-byte one: 12 bytes of
	// slack, a low-use item, the mark at 20 and 28 and the fill between.
	char *p = (char *)malloc(20, M_KTESTBLOAT, M_WAITOK);
	KT_ASSERT_TRUE(M_KTESTBLOAT->ks_bloat_slot >= 0);
	struct bloat_row *row = &stats[M_KTESTBLOAT->ks_bloat_slot];
	KT_EXPECT_STREQ(row->name, "ktestbloat");
	struct bloat_bucket *b32 = &row->bucket[1];
	KT_EXPECT_EQ(word(p, 20), 0xcafe0014u);
	KT_EXPECT_EQ(word(p, 24), 0xc01dc0feu);
	KT_EXPECT_EQ(word(p, 28), 0xcafe0014u);
	KT_EXPECT_EQ(b32->allocs, 1u);
	KT_EXPECT_EQ(b32->inuse, 1u);
	KT_EXPECT_EQ(b32->lowuse, 1u);
	KT_EXPECT_EQ(b32->slack, 12u);

	// An item filled exactly carries no mark.
	char *full = (char *)malloc(32, M_KTESTBLOAT, M_WAITOK);
	KT_EXPECT_EQ(word(full, 28), 0u);
	KT_EXPECT_EQ(b32->slack, 12u);
	KT_EXPECT_EQ(b32->lowuse, 1u);
	memset(full, 0xab, 32);

	// The smallest class only counts.
	char *small = (char *)malloc(3, M_KTESTBLOAT, M_WAITOK);
	KT_EXPECT_EQ(row->bucket[0].allocs, 1u);
	KT_EXPECT_EQ(row->bucket[0].slack, 0u);

	int saved_open = log_open;
	log_open = 1;
	u_int seq = log_mark();
	free(full, M_KTESTBLOAT);
	free(small, M_KTESTBLOAT);
	free(p, M_KTESTBLOAT);
	KT_EXPECT_EQ(b32->inuse, 0u);
	KT_EXPECT_EQ(b32->slack, 0u);
	KT_EXPECT_EQ(row->bucket[0].inuse, 0u);
	KT_EXPECT_TRUE(strstr(text_since(seq), "Bloat-o-Meter") == nullptr);

	// A write past the requested size is caught on release.
	char *q = (char *)malloc(100, M_KTESTBLOAT, M_WAITOK);      // the 120 class
	q[100] = 'x';
	seq = log_mark();
	free(q, M_KTESTBLOAT);
	KT_EXPECT_TRUE(strstr(text_since(seq), "\nBloat-o-Meter: Overflow Detected. size 78 \n") != nullptr);
	log_open = saved_open;
}
