// The processor function table as start-up filled it for the board's core,
// the cache geometry parse and its report, the emulator-facing cache and
// TLB operations, and the status word.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/test_mbuf_util.h"

KTEST(Cpufunc, TheBoardsCoreAndItsRegisters)
{
	// The Feroceon 88FR131, revision 1: the Sheeva table, its extra
	// features set, the control value of the setup routine with high
	// vectors, no cache type register.
	KT_EXPECT_EQ(cpufuncs.cf_id(), 0x56251311u);
	KT_EXPECT_EQ(cputype, 0x56251310u);
	KT_EXPECT_EQ(sheeva_control_ext(0, 0), 0x30420000u);
	KT_EXPECT_EQ(ctrl, 0x390fu);
	KT_EXPECT_EQ(cpufuncs.cf_control(0, 0), ctrl);
	KT_EXPECT_EQ(cpu_reset_needs_v4_MMU_disable, 1);
	KT_EXPECT_EQ(arm_pdcache_line_size, 0);
	KT_EXPECT_EQ(arm_dcache_align, 0);
	KT_EXPECT_EQ(arm_dcache_align_mask, 0);
	KT_EXPECT_EQ(cpufuncs.cf_dataabt_fixup(nullptr), 0);
	// Read-modify-write: new = (old & ~mask) ^ value, the old one back.
	uint32_t old = cpufunc_control(0x1000, 0);
	KT_EXPECT_EQ(old, ctrl);
	KT_EXPECT_EQ(cpufunc_control(0, 0x1004), ctrl & ~0x1000u);
	KT_EXPECT_EQ(cpufunc_control(0xffffffff, ctrl), (ctrl & ~0x1000u) ^ 0x1004u);
	KT_EXPECT_EQ(cpufunc_control(0, 0), ctrl);
}

KTEST(Cpufunc, CacheTypeRegisterAndTheReport)
{
	struct gcase {
		uint32_t ctype;
		int isize, iline, iways, dsize, dline, dways, l2assoc, l2line, l2sets;
		const char *report;  // the cache lines of the boot report
	};
	static const gcase cases[] = {
	    // Split, write-back-locking-C: 16 KB, 32-byte lines, 4 ways each.
	    {0x1d152152, 16384, 32, 4, 16384, 32, 4, 2, 5, 7,
		"  16KB/32B 4-way Instruction cache\n  16KB/32B 4-way write-back-locking-C Data cache\n"},
	    // Unified (bit 24 clear), policy 3: 8 KB, 64-byte lines, 2 ways.
	    {0x0610b000, 0, 0, 0, 8192, 64, 2, 1, 6, 6, "  8KB/64B 2-way **unknown 3** unified cache\n"},
	    // Split, both absent (no ways, multiplier bit set): no report.
	    {0x01004004, 768, 0, 0, 768, 0, 0, 1, 3, 6, ""},
	};
	int *g[] = {&arm_pcache_type, &arm_pcache_unified, &arm_picache_size, &arm_picache_line_size,
	    &arm_picache_ways, &arm_pdcache_size, &arm_pdcache_line_size, &arm_pdcache_ways, &arm_dcache_align,
	    &arm_dcache_l2_assoc, &arm_dcache_l2_linesize, &arm_dcache_l2_nsets};
	int saved[12];
	for (int i = 0; i < 12; i++)
		saved[i] = *g[i];
	for (const gcase &c : cases) {
		for (int *p : g)
			*p = 0;
		arm_cache_geometry(c.ctype);
		KT_EXPECT_EQ(arm_picache_size, c.isize);
		KT_EXPECT_EQ(arm_picache_line_size, c.iline);
		KT_EXPECT_EQ(arm_picache_ways, c.iways);
		KT_EXPECT_EQ(arm_pdcache_size, c.dsize);
		KT_EXPECT_EQ(arm_pdcache_line_size, c.dline);
		KT_EXPECT_EQ(arm_pdcache_ways, c.dways);
		KT_EXPECT_EQ(arm_dcache_align, c.dline);
		KT_EXPECT_EQ(arm_dcache_l2_assoc, c.l2assoc);
		KT_EXPECT_EQ(arm_dcache_l2_linesize, c.l2line);
		KT_EXPECT_EQ(arm_dcache_l2_nsets, c.l2sets);
		u_int seq = msgbufp->write_seq;
		identify_arm_cpu();
		char log[512];
		mbt::log_since(seq, log, sizeof(log));
		const char *lines = strstr(log, "branch prediction enabled\n");
		KT_ASSERT_TRUE(lines != nullptr);
		lines += strlen("branch prediction enabled\n");
		// The report's lines carry the message buffer's priority marks.
		char want[256] = "";
		for (const char *p = c.report; *p != '\0';) {
			const char *nl = strchr(p, '\n');
			strlcat(want, "<2>", sizeof(want));
			size_t n = strlen(want);
			snprintf(want + n, sizeof(want) - n, "%.*s", (int)(nl - p + 1), p);
			p = nl + 1;
		}
		KT_EXPECT_STREQ(lines, want);
	}
	for (int i = 0; i < 12; i++)
		*g[i] = saved[i];
}

// The emulator keeps translated code and a view of each space's pages: the
// instruction-cache operations make it translate anew, the TLB ones make it
// check its pages again; the data and L2 ones have nothing to do.
KTEST(Cpufunc, CacheAndTlbOperationsReachTheEmulator)
{
	struct ocase {
		void (*op)(void);
		bool icache, tlb;
	};
	static const ocase cases[] = {
	    {[] { cpufuncs.cf_icache_sync_all(); }, true, false},
	    {[] { cpufuncs.cf_icache_sync_range(0x8000, 0x4000); }, true, false},
	    {[] { cpufuncs.cf_icache_sync_range(0x8001, 0x3fff); }, true, false},
	    // Written back and invalidated, no instruction changed: the
	    // emulator's translations go with their pages, by the TLB.
	    {[] { cpufuncs.cf_idcache_wbinv_all(); }, false, false},
	    {[] { cpufuncs.cf_idcache_wbinv_range(0x8fe0, 64); }, false, false},
	    {[] { cpufuncs.cf_tlb_flushID(); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushID_SE(0x8000); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushI_SE(0x8000); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushD(); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushD_SE(0x9000); }, false, true},
	    // The emulator holds no kernel page: the copy windows' flushes
	    // are not its business.
	    {[] { cpufuncs.cf_tlb_flushD_SE(0xc0001000); }, false, false},
	    {[] { cpufuncs.cf_context_switch(0x4000); }, false, true},
	    {[] { cpufuncs.cf_dcache_wbinv_range(0x8fe0, 64); }, false, false},
	    {[] { cpufuncs.cf_l2cache_wbinv_all(); }, false, false},
	    {[] { cpufuncs.cf_drain_writebuf(); }, false, false},
	};
	for (const ocase &c : cases) {
		uint32_t ig = arm_icache_gen, tg = pmap_user_gen, tc = arm_tlb_log.count;
		c.op();
		KT_EXPECT_EQ(arm_icache_gen != ig, c.icache);
		KT_EXPECT_EQ(pmap_user_gen != tg || arm_tlb_log.count != tc, c.tlb);
	}
	// The table switch drops the TLB.
	uint32_t tg = pmap_user_gen;
	cpufuncs.cf_setttb(0x4000);
	KT_EXPECT_NE(pmap_user_gen, tg);
}

KTEST(Cpufunc, StatusWord)
{
	uint32_t s = GetCPSR();
	KT_EXPECT_EQ(s, get_cpsr());
	// Value bits outside the mask toggle: the new word is an XOR.
	KT_EXPECT_EQ(SetCPSR(0, F32_bit), s);
	KT_EXPECT_EQ(GetCPSR(), s ^ F32_bit);
	KT_EXPECT_EQ(SetCPSR(F32_bit, s & F32_bit), s ^ F32_bit);
	KT_EXPECT_EQ(GetCPSR(), s);
}

namespace {

// The last operation the cache record holds, n back.
const struct cpufunc_cache_op &cache_op_back(uint32_t n)
{
	return cpufunc_cache_log.ops[(cpufunc_cache_log.count - 1 - n) % CPUFUNC_CACHE_LOG];
}

} // namespace

// The ARMv5 range operations walk the lines that hold the first and last
// byte, and give way to the whole cache from 16 KB; the Sheeva ones cut
// the range at page ends and have no whole-cache form. Each ends with a
// write-buffer drain.
KTEST(Cpufunc, RangeOperationsWalkLinesAndPages)
{
	int saved_line = arm_pdcache_line_size;
	arm_pdcache_line_size = 32;
	struct rcase {
		void (*op)(uint32_t, uint32_t);
		uint32_t va, len;
		int kind;
		bool whole;
		uint32_t first, last, lines;
	};
	const struct cpu_functions &v5 = armv5_ec_cpufuncs;
	const rcase v5cases[] = {
	    {v5.cf_dcache_wb_range, 0x10000, 0x4000, CACHE_OP_WB, true, 0, 0, 0},
	    {v5.cf_dcache_wb_range, 0x10000, 0x3fff, CACHE_OP_WB, false, 0x10000, 0x13fe0, 512},
	    {v5.cf_dcache_inv_range, 0x1001f, 2, CACHE_OP_INV, false, 0x10000, 0x10020, 2},
	    {v5.cf_dcache_wbinv_range, 0x10020, 32, CACHE_OP_WBINV, false, 0x10020, 0x10020, 1},
	    {v5.cf_idcache_wbinv_range, 0x10000, 0x8000, CACHE_OP_IDWBINV, true, 0, 0, 0},
	    {v5.cf_icache_sync_range, 0x10004, 8, CACHE_OP_SYNC, false, 0x10000, 0x10000, 1},
	    // Past the top of the address space: the walk stops at its last line.
	    {v5.cf_dcache_wb_range, 0xffffffe0, 0x40, CACHE_OP_WB, false, 0xffffffe0, 0xffffffe0, 1},
	};
	for (const rcase &c : v5cases) {
		uint32_t n = cpufunc_cache_log.count, d = cpufunc_cache_log.drains;
		c.op(c.va, c.len);
		KT_ASSERT_EQ(cpufunc_cache_log.count, n + 1);
		KT_EXPECT_EQ(cpufunc_cache_log.drains, d + 1);
		const struct cpufunc_cache_op &r = cache_op_back(0);
		KT_EXPECT_EQ(r.op, c.kind);
		KT_EXPECT_EQ(r.whole, c.whole);
		KT_EXPECT_EQ(r.first, c.first);
		KT_EXPECT_EQ(r.last, c.last);
		KT_EXPECT_EQ(r.lines, c.lines);
	}

	// 32 bytes before a page's end, 64 long: one chunk a page, masked.
	const struct cpu_functions &sh = sheeva_cpufuncs;
	struct scase {
		void (*op)(uint32_t, uint32_t);
		uint32_t va, len;
		int kind;
		uint32_t chunks[4][2];
	};
	const scase shcases[] = {
	    {sh.cf_dcache_wbinv_range, 0x10fe0, 64, CACHE_OP_WBINV, {{0x10fe0, 0x10fff}, {0x11000, 0x1101f}}},
	    {sh.cf_dcache_inv_range, 0x10ff1, 0x10, CACHE_OP_INV, {{0x10fe0, 0x10fff}, {0x11000, 0x1101f}}},
	    {sh.cf_dcache_wb_range, 0x10004, 4, CACHE_OP_WB, {{0x10000, 0x1001f}}},
	    {sh.cf_l2cache_wb_range, 0x10000, 0x3000, CACHE_OP_L2_WB, {{0x10000, 0x10fff}, {0x11000, 0x11fff},
		{0x12000, 0x12fff}}},
	    {sh.cf_l2cache_inv_range, 0x10800, 0x1000, CACHE_OP_L2_INV, {{0x10800, 0x10fff}, {0x11000, 0x117ff}}},
	    {sh.cf_l2cache_wbinv_range, 0x10000, 0x4000, CACHE_OP_L2_WBINV, {{0x10000, 0x10fff}, {0x11000, 0x11fff},
		{0x12000, 0x12fff}, {0x13000, 0x13fff}}},
	    {sh.cf_idcache_wbinv_range, 0x10000, 0x20, CACHE_OP_IDWBINV, {{0x10000, 0x1001f}}},
	    {sh.cf_dcache_wb_range, 0xffffffe0, 0x40, CACHE_OP_WB, {{0xffffffe0, 0xffffffff}}},
	};
	for (const scase &c : shcases) {
		uint32_t n = cpufunc_cache_log.count, d = cpufunc_cache_log.drains;
		uint32_t want = 0;
		while (want < 4 && c.chunks[want][1] != 0)
			want++;
		uint32_t ig = arm_icache_gen;
		uint32_t cpsr = get_cpsr();
		c.op(c.va, c.len);
		KT_EXPECT_EQ(get_cpsr(), cpsr);
		KT_ASSERT_EQ(cpufunc_cache_log.count, n + want);
		KT_EXPECT_EQ(cpufunc_cache_log.drains, d + 1);
		for (uint32_t i = 0; i < want; i++) {
			const struct cpufunc_cache_op &r = cache_op_back(want - 1 - i);
			KT_EXPECT_EQ(r.op, c.kind);
			KT_EXPECT_FALSE(r.whole);
			KT_EXPECT_EQ(r.first, c.chunks[i][0]);
			KT_EXPECT_EQ(r.last, c.chunks[i][1]);
			KT_EXPECT_EQ(r.lines, (c.chunks[i][1] + 1 - c.chunks[i][0]) / 32);
		}
		// A write-back-invalidate changes no instruction.
		KT_EXPECT_EQ(arm_icache_gen, ig);
	}
	// No line size known: the ARMv5 walk has no cache to treat.
	arm_pdcache_line_size = 0;
	uint32_t n = cpufunc_cache_log.count;
	v5.cf_dcache_wb_range(0x10000, 64);
	KT_EXPECT_EQ(cpufunc_cache_log.count, n);
	arm_pdcache_line_size = saved_line;
}

// Boot options: name=value tokens; a boolean alone or negated with '!'.
KTEST(Cpufunc, BootOptionsAndTheSetupsCacheBits)
{
	struct bcase {
		const char *string, *name;
		int type;
		int found, value;
	};
	static const bcase cases[] = {
	    {"cpu.cache=0 arm10.icache", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 1, 0},
	    {"cpu.cache=0 arm10.icache", "arm10.icache", BOOTOPT_TYPE_BOOLEAN, 1, 1},
	    {"cpu.cache=0 !arm10.icache", "arm10.icache", BOOTOPT_TYPE_BOOLEAN, 1, 0},
	    {"\tcpu.cache=5", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 1, 1},
	    {"n=101 b=101 h=ff", "n", BOOTOPT_TYPE_INT, 1, 101},
	    {"n=101 b=101 h=ff", "b", BOOTOPT_TYPE_BININT, 1, 5},
	    {"n=101 b=101 h=ff", "h", BOOTOPT_TYPE_HEXINT, 1, 255},
	    {"n=101", "n", 5, 0, -1},
	    {"n 7", "n", BOOTOPT_TYPE_INT, 0, -1},          // no '=': skipped for a number
	    {"", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 0, -1},
	    // Only the whole name matches: not a prefix of it, nor an empty one.
	    {"cpu=1", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 0, -1},
	    {"=1", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 0, -1},
	    {"cpu.cachex=1", "cpu.cache", BOOTOPT_TYPE_BOOLEAN, 0, -1},
	};
	for (const bcase &c : cases) {
		char buf[64];
		strlcpy(buf, c.string, sizeof(buf));
		int value = -1;
		KT_EXPECT_EQ(get_bootconf_option(buf, c.name, c.type, &value), c.found);
		KT_EXPECT_EQ(value, c.value);
	}
	char buf[] = "x s=text y";
	char *str = nullptr;
	KT_EXPECT_EQ(get_bootconf_option(buf, "s", BOOTOPT_TYPE_STRING, &str), 1);
	KT_EXPECT_EQ(str, buf + 4);

	// The setup's rows change the cache bits of the control value.
	struct scase {
		const char *options;
		uint32_t ctrl;
	};
	static const scase setups[] = {
	    {"cpu.nocache", 0x390fu & ~0x1004u},
	    {"cpu.cache=0", 0x390fu & ~0x1004u},
	    {"arm10.icache=0 arm10.dcache", 0x390fu & ~0x1000u},
	    {"!arm10.dcache", 0x390fu & ~0x4u},
	    {"", 0x390fu},
	};
	for (const scase &c : setups) {
		char opts[64];
		strlcpy(opts, c.options, sizeof(opts));
		cpufuncs.cf_setup(opts);
		KT_EXPECT_EQ(ctrl, c.ctrl);
		KT_EXPECT_EQ(cpufuncs.cf_control(0, 0), c.ctrl);
	}
}

// The modes' banked stack pointers start-up set, and the store offset.
KTEST(Cpufunc, ModeStacksAndThePcStoreOffset)
{
	KT_EXPECT_EQ(get_stackptr(PSR_IRQ32_MODE), (uint32_t)(irqstack.pv_va + PAGE_SIZE));
	KT_EXPECT_EQ(get_stackptr(PSR_ABT32_MODE), (uint32_t)(abtstack.pv_va + PAGE_SIZE));
	KT_EXPECT_EQ(get_stackptr(PSR_UND32_MODE), (uint32_t)(undstack.pv_va + PAGE_SIZE));
	uint32_t saved = get_stackptr(PSR_UND32_MODE);
	set_stackptr(PSR_UND32_MODE, 0x1234);
	KT_EXPECT_EQ(get_stackptr(PSR_UND32_MODE), 0x1234u);
	KT_EXPECT_EQ(get_stackptr(PSR_IRQ32_MODE), (uint32_t)(irqstack.pv_va + PAGE_SIZE));
	set_stackptr(PSR_UND32_MODE, saved);
	int off = get_pc_str_offset();
	KT_EXPECT_TRUE(off == 8 || off == 12);
}
