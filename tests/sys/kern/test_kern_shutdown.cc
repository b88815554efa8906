// Panic and shutdown: the dump header, the dump device, the full dump's
// layout, backtraces and the uptime line; a panic that dumps.
#include "machine/machdep.h"
#include "sys/backtrace.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/shutdown.h"
#include "sys/sys/endian.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page_dump.h"
#include "tests/ktest.h"

int format_uptime(char *buf, size_t size, time_t secs);

KTEST(KernShutdown, DumpHeaderFieldsAndParity)
{
	struct kerneldumpheader kdh;
	mkdumpheader(&kdh, KERNELDUMP_ARM_VERSION, 0x123456789ull, 512, KERNELDUMPMAGIC, 1);
	const uint8_t *h = kdh.kdh_bytes;
	KT_EXPECT_STREQ((const char *)h + KDH_MAGIC, "Velmora Kernel Dump");
	KT_EXPECT_STREQ((const char *)h + KDH_ARCH, "arm");
	KT_EXPECT_EQ(be32dec(h + KDH_VERSION), 1u);
	KT_EXPECT_EQ(be32dec(h + KDH_ARCHVER), 1u);
	KT_EXPECT_EQ(be64dec(h + KDH_DUMPLEN), 0x123456789ull);
	KT_EXPECT_EQ((int64_t)be64dec(h + KDH_DUMPTIME), (int64_t)time_second);
	KT_EXPECT_EQ(be32dec(h + KDH_BLOCKSIZE), 512u);
	KT_EXPECT_EQ(h[KDH_HOSTNAME], 0);
	KT_EXPECT_EQ(strncmp((const char *)h + KDH_VERSIONSTR, version, 20), 0);
	KT_EXPECT_EQ(h[KDH_VERSIONSTR + KDH_VERSIONSTR_LEN - 1], 0);
	KT_EXPECT_STREQ((const char *)h + KDH_PANICSTR, "Talvo Live Dump");
	KT_EXPECT_EQ(kerneldump_parity(&kdh), 0u);
	KT_EXPECT_NE(be32dec(h + KDH_PARITY), 0u);

	mkdumpheader(&kdh, KERNELDUMP_ARM_VERSION, 1, 512, KERNELDUMPMAGIC, 0);
	KT_EXPECT_STREQ((const char *)kdh.kdh_bytes + KDH_PANICSTR, "Talvo Normal Shutdown");
	KT_EXPECT_EQ(kerneldump_parity(&kdh), 0u);
	// One flipped bit breaks the parity.
	kdh.kdh_bytes[100] ^= 0x10;
	KT_EXPECT_NE(kerneldump_parity(&kdh), 0u);
}

// A dump device in memory: keeps the first and last header blocks, the
// ELF header block, and checks every write against the partition.
struct memdump {
	off_t size;
	int writes;
	int ended;
	int out_of_range;
	off_t first, last;
	uint8_t head[512], tail[512], elf[512];
	struct dumperinfo *forward;   // another device to pass the writes on to
};
static struct memdump md;

static int memdump_write(void *, void *va, vm_paddr_t pa, off_t off, size_t len)
{
	if (va == nullptr && pa == 0 && off == 0 && len == 0)
		md.ended++;
	else {
		if (md.writes == 0)
			md.first = off;
		if (off < 0 || off + (off_t)len > md.size)
			md.out_of_range++;
		const uint8_t *src = (const uint8_t *)va;
		if (md.writes == 0 && len == 512)
			memcpy(md.head, src, 512);
		if (md.writes == 1 && len == 512)
			memcpy(md.elf, src, 512);
		if (len == 512)
			memcpy(md.tail, src, 512);
		md.last = off + (off_t)len;
		md.writes++;
	}
	if (md.forward != nullptr)
		return md.forward->dumper(md.forward->priv, va, pa, off, len);
	return 0;
}

static uint64_t full_dump_length(void) { return 4096 + (uint64_t)dump_avail[1]; }

// A 64 MB machine's minidump: the header page, the 32 KB message buffer, one
// bitmap page, a page-table block per megabyte and every page of RAM.
static constexpr uint64_t MINIDUMP_64MB_LENGTH = 4096 + 32768 + 4096 + 64 * 1024 + (64ull << 20);

static int select_minidump(int on)
{
	return kernel_sysctlbyname(&thread0, "machdep.do_minidump", nullptr, nullptr, &on, sizeof(on), nullptr, 0);
}

KTEST_BOOT(KernShutdown, FullDumpLayout, {nullptr, {}, nullptr, 64, nullptr})
{
	KT_ASSERT_EQ(select_minidump(0), 0);
	md = {};
	md.size = (off_t)full_dump_length() + 66560;
	struct dumperinfo di = {memdump_write, nullptr, 512, 0, md.size};
	KT_ASSERT_EQ(set_dumper(&di), 0);
	KT_EXPECT_EQ(set_dumper(&di), EBUSY);
	KT_EXPECT_TRUE(pre_dump_checks());
	doadump(get_dumper(), 1);
	// Just fits: ends at the partition's end, its first 64 KB untouched.
	KT_EXPECT_EQ(md.ended, 1);
	KT_EXPECT_EQ(md.out_of_range, 0);
	KT_EXPECT_EQ(md.last, md.size);
	KT_EXPECT_EQ(md.first, 65536);
	KT_EXPECT_EQ(memcmp(md.head, md.tail, 512), 0);
	struct kerneldumpheader kdh;
	memcpy(kdh.kdh_bytes, md.head, 512);
	KT_EXPECT_EQ(kerneldump_parity(&kdh), 0u);
	KT_EXPECT_EQ(be64dec(md.head + KDH_DUMPLEN), full_dump_length());
	KT_EXPECT_STREQ((const char *)md.head + KDH_PANICSTR, "Talvo Live Dump");
	// ELF core: one program header for the one memory range, data at 4096.
	KT_EXPECT_EQ(memcmp(md.elf, "\x7f" "ELF", 4), 0);
	KT_EXPECT_EQ(md.elf[7], 0xff);
	KT_EXPECT_EQ(md.elf[16], 4);
	KT_EXPECT_EQ(md.elf[18], 40);
	KT_EXPECT_EQ(md.elf[44], 1);
	const uint8_t *ph = md.elf + 52;
	KT_EXPECT_EQ(le32dec(ph + 0), 1u);
	KT_EXPECT_EQ(le32dec(ph + 4), 4096u);
	KT_EXPECT_EQ(le32dec(ph + 8), 0u);
	KT_EXPECT_EQ(le32dec(ph + 16), (uint32_t)dump_avail[1]);
	KT_EXPECT_EQ(le32dec(ph + 28), 4096u);

	// One byte less does not fit: nothing is written.
	set_dumper(nullptr);
	KT_EXPECT_FALSE(pre_dump_checks());
	md = {};
	md.size = (off_t)full_dump_length() + 66560 - 1;
	di.mediasize = md.size;
	KT_ASSERT_EQ(set_dumper(&di), 0);
	doadump(get_dumper(), 1);
	KT_EXPECT_EQ(md.writes, 0);
	KT_EXPECT_EQ(md.ended, 0);
	set_dumper(nullptr);
}

KTEST(KernShutdown, NoDumpDevice)
{
	set_dumper(nullptr);
	doadump(get_dumper(), 1);       // prints that there is none
	KT_EXPECT_EQ(dumping, 0);
}

KTEST(KernShutdown, UptimeLine)
{
	struct {
		time_t secs;
		const char *text;
	} cases[] = {
		{0, "0s"}, {59, "59s"}, {60, "1m0s"}, {3600, "1h0s"}, {3661, "1h1m1s"},
		{86400, "1d0s"}, {90061, "1d1h1m1s"}, {86460, "1d1m0s"},
	};
	for (auto &c : cases) {
		char buf[32];
		format_uptime(buf, sizeof(buf), c.secs);
		KT_EXPECT_STREQ(buf, c.text);
	}
}

__attribute__((noinline)) static void trace_here(uint32_t *a, int n)
{
	get_stack_trace(n, a);
	__asm__ volatile("" ::: "memory");
}

KTEST(KernShutdown, StackTraces)
{
	uint32_t a[6];
	trace_here(a, 6);
	// Entry 0 returns into trace_here, entry 1 into this test's body.
	uintptr_t f = (uintptr_t)&trace_here;
	KT_EXPECT_GT((uintptr_t)a[0], f);
	KT_EXPECT_LT((uintptr_t)a[0], f + 64);
	KT_EXPECT_NE(a[1], 0u);
	KT_EXPECT_NE(a[1], a[0]);

	char buf[15];
	stack_trace_printable(buf, sizeof(buf), 6, a);
	KT_EXPECT_EQ(buf[0], '{');
	KT_EXPECT_EQ(buf[strlen(buf) - 1], '}');
	int n = 0;
	for (char *p = buf; *p; p++)
		n += *p == 'x';
	KT_EXPECT_EQ(n, 1);                        // room for one address only
	char big[128];
	uint32_t three[4] = {0x1000, 0x2000, 0, 0x3000};
	stack_trace_printable(big, sizeof(big), 4, three);
	KT_EXPECT_STREQ(big, "{ 0x1000 0x2000 }");
	stack_trace_printable(big, 3, 4, three);
	KT_EXPECT_STREQ(big, "");
	stack_trace_printable(big, sizeof(big), 4, nullptr);
	KT_EXPECT_STREQ(big, "");
	stack_trace_printable(nullptr, 10, 4, three);
}

KTEST(KernShutdown, BacktraceCapturedOnce)
{
	uint8_t info[KERN_BACKTRACE_INFO_SIZE];
	KT_EXPECT_EQ(kern_backtrace_get_info(info), ENOENT);
	kern_backtrace("not armed", 1);
	KT_EXPECT_EQ(kern_backtrace_get_info(info), ENOENT);
	KT_ASSERT_EQ(kern_backtrace_set_state(KBT_ARMED | KBT_LOG), 0);
	KT_EXPECT_EQ(kern_backtrace_state, KBT_ARMED | KBT_LOG);
	kern_backtrace("a_name_longer_than_forty_nine_characters_for_sure_yes", 42);
	KT_EXPECT_EQ(kern_backtrace_state, 0);
	KT_ASSERT_EQ(kern_backtrace_get_info(info), 0);
	KT_EXPECT_NE(le32dec(info), 0u);
	KT_EXPECT_EQ(le32dec(info + 40), 42u);
	KT_EXPECT_EQ(strlen((const char *)info + 44), 49u);
	KT_EXPECT_EQ(kern_backtrace_get_info(info), ENOENT);
	KT_EXPECT_EQ(kern_backtrace_set_state(0), 0);
	KT_EXPECT_EQ(kern_backtrace_get_info(info), ENOENT);
}

// The panic: message, event, dump with sound headers, reset code.
static int panic_event_flags = -1;
static struct dumperinfo previous;

static void on_panic(void *, int flags, const char *what)
{
	if (strcmp(what, "kernel panic") == 0)
		panic_event_flags = flags;
}

static int checking_write(void *priv, void *va, vm_paddr_t pa, off_t off, size_t len)
{
	int error = memdump_write(priv, va, pa, off, len);
	if (md.ended) {
		struct kerneldumpheader h;
		memcpy(h.kdh_bytes, md.tail, 512);
		bool ok = kerneldump_parity(&h) == 0 && memcmp(md.head, md.tail, 512) == 0 &&
		    strcmp((const char *)md.tail + KDH_PANICSTR, "test panic 7") == 0;
		printf("kern_panic 0x%x, dump headers %s\n", panic_event_flags, ok ? "ok" : "BAD");
	}
	return error;
}

KTEST_BOOT(KernShutdown, PanicDumps, {nullptr, {}, "test panic 7", 64, "kern_panic 0x100, dump headers ok"})
{
	EVENTHANDLER_REGISTER(kern_panic, on_panic, nullptr, 0);
	md = {};
	// A dump partition given to the machine stays the target.
	struct dumperinfo *cur = get_dumper();
	if (cur->dumper != nullptr) {
		previous = *cur;
		md.forward = &previous;
		md.size = previous.mediasize;
	} else
		md.size = (off_t)full_dump_length() + 66560;
	static struct dumperinfo di;
	di = {checking_write, nullptr, 512, 0, md.size};
	set_dumper(nullptr);
	set_dumper(&di);
	KT_ASSERT_EQ(select_minidump(0), 0);
	panic("test panic %d", 7);
}

KTEST_BOOT(KernShutdown, MinidumpFitsThePartition, {nullptr, {}, nullptr, 64, nullptr})
{
	int on = -1;
	size_t len = sizeof(on);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "machdep.do_minidump", &on, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(on, 1);

	md = {};
	md.size = (off_t)MINIDUMP_64MB_LENGTH + 66560;
	struct dumperinfo di = {memdump_write, nullptr, 512, 0, md.size};
	KT_ASSERT_EQ(set_dumper(&di), 0);
	doadump(get_dumper(), 1);
	// Just fits: ends at the partition's end, its first 64 KB untouched.
	KT_EXPECT_EQ(md.ended, 1);
	KT_EXPECT_EQ(md.out_of_range, 0);
	KT_EXPECT_EQ(md.first, 65536);
	KT_EXPECT_EQ(md.last, md.size);
	KT_EXPECT_EQ(memcmp(md.head, md.tail, 512), 0);
	KT_EXPECT_EQ(be64dec(md.head + KDH_DUMPLEN), MINIDUMP_64MB_LENGTH);
	KT_EXPECT_STREQ((const char *)md.head + KDH_PANICSTR, "Talvo Live Dump");

	set_dumper(nullptr);
	md = {};
	md.size = (off_t)MINIDUMP_64MB_LENGTH + 66560 - 1;
	di.mediasize = md.size;
	KT_ASSERT_EQ(set_dumper(&di), 0);
	doadump(get_dumper(), 1);
	KT_EXPECT_EQ(md.writes, 0);
	KT_EXPECT_EQ(md.ended, 0);
	set_dumper(nullptr);
}

static int marked_pages(void)
{
	int n = 0;
	for (uint32_t w = 0; w < vm_page_dump_size / 4; w++)
		n += __builtin_popcount(vm_page_dump[w]);
	return n;
}

KTEST(KernShutdown, MinidumpMarksSecondLevelPages)
{
	KT_ASSERT_EQ(marked_pages(), 0);
	// A large page at 1 MB, directly followed by a small page at 3 MB; an
	// invalid entry and a page outside the dumpable ranges mark nothing.
	static uint32_t l2[L2_ENTRIES];
	for (int i = 0; i < 16; i++)
		l2[i] = 0x00100000 | L2_TYPE_L;
	l2[16] = 0x00300000 | L2_TYPE_S;
	l2[17] = 0x00301000 | L2_TYPE_INV;
	l2[18] = 0xf0000000 | L2_TYPE_S;
	minidump_mark_l2(l2);
	KT_EXPECT_EQ(marked_pages(), 17);
	for (vm_paddr_t pa = 0x00100000; pa < 0x00110000; pa += PAGE_SIZE)
		KT_EXPECT_TRUE(dump_page_marked(pa));
	KT_EXPECT_TRUE(dump_page_marked(0x00300000));
	KT_EXPECT_FALSE(dump_page_marked(0x00301000));
	KT_EXPECT_FALSE(is_dumpable(0xf0000000));

	// A frame past the bitmap is no bit of it.
	dump_add_page(0xfffff000);
	KT_EXPECT_FALSE(dump_page_marked(0xfffff000));
	KT_EXPECT_EQ(marked_pages(), 17);
	dump_drop_page(0x00300000);
	KT_EXPECT_EQ(marked_pages(), 16);
}

// A panic writes a minidump; a page filled here must come back from it (the
// host test reads the dump file). The panic message names the page.
static int counting_write(void *priv, void *va, vm_paddr_t pa, off_t off, size_t len)
{
	int error = memdump_write(priv, va, pa, off, len);
	if (md.ended)
		printf("minidump %s\n", md.out_of_range == 0 && memcmp(md.head, md.tail, 512) == 0 ? "ok" : "BAD");
	return error;
}

static void panic_with_marked_page(void)
{
	md = {};
	struct dumperinfo *cur = get_dumper();
	if (cur->dumper != nullptr) {
		previous = *cur;
		md.forward = &previous;
		md.size = previous.mediasize;
	} else
		md.size = (off_t)physmem * PAGE_SIZE + (2 << 20);
	static struct dumperinfo di;
	di = {counting_write, nullptr, 512, 0, md.size};
	set_dumper(nullptr);
	set_dumper(&di);

	uint8_t *page = (uint8_t *)kmem_malloc(kernel_map, PAGE_SIZE, M_WAITOK);
	KT_ASSERT_TRUE(page != nullptr);
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		page[i] = (uint8_t)(i * 7 + 3);
	panic("minidump marker %#x", (u_int)vtophys_direct((vm_offset_t)page));
}

KTEST_BOOT(KernShutdown, PanicMinidumps, {nullptr, {}, "minidump marker *", 64, "Dump complete"})
{
	panic_with_marked_page();
}

// The largest window: its page tables take a megabyte of the partition.
KTEST_BOOT(KernShutdown, PanicMinidumpsLargest, {nullptr, {}, "minidump marker *", 1024, "Dump complete"})
{
	panic_with_marked_page();
}
