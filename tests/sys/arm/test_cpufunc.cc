// The processor function table as start-up filled it for the board's core,
// the cache geometry parse and its report, the emulator-facing cache and
// TLB operations, and the status word.
#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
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
	    {[] { cpufuncs.cf_idcache_wbinv_all(); }, true, false},
	    {[] { cpufuncs.cf_idcache_wbinv_range(0x8fe0, 64); }, true, false},
	    {[] { cpufuncs.cf_tlb_flushID(); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushID_SE(0x8000); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushI_SE(0x8000); }, false, true},
	    {[] { cpufuncs.cf_tlb_flushD(); }, false, true},
	    {[] { cpufuncs.cf_context_switch(0x4000); }, false, true},
	    {[] { cpufuncs.cf_dcache_wbinv_range(0x8fe0, 64); }, false, false},
	    {[] { cpufuncs.cf_l2cache_wbinv_all(); }, false, false},
	    {[] { cpufuncs.cf_drain_writebuf(); }, false, false},
	};
	for (const ocase &c : cases) {
		uint32_t ig = arm_icache_gen, tg = pmap_user_gen;
		c.op();
		KT_EXPECT_EQ(arm_icache_gen != ig, c.icache);
		KT_EXPECT_EQ(pmap_user_gen != tg, c.tlb);
	}
	// The table switch flushes both.
	uint32_t ig = arm_icache_gen, tg = pmap_user_gen;
	cpufuncs.cf_setttb(0x4000);
	KT_EXPECT_NE(arm_icache_gen, ig);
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
