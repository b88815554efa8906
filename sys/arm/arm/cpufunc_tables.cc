// The processor function table and the two cores' tables, the simulated
// core's control, extra-features, domain and table-base registers, and the
// cache geometry. The host's caches are coherent, so data and L2 cache
// maintenance has nothing to do; what the hosted processor does cache is
// the user-mode emulator's translated code and its page view, which the
// instruction-cache and TLB operations make it drop.
#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "sys/systm.h"

struct cpu_functions cpufuncs;
uint32_t cputype;
int cpu_reset_needs_v4_MMU_disable;
uint32_t cpu_reset_address;
uint32_t ctrl;

int arm_pcache_type, arm_pcache_unified;
int arm_picache_size, arm_picache_line_size, arm_picache_ways;
int arm_pdcache_size, arm_pdcache_line_size, arm_pdcache_ways;
int arm_dcache_align, arm_dcache_align_mask;
int arm_dcache_l2_assoc, arm_dcache_l2_linesize, arm_dcache_l2_nsets;

uint32_t arm_icache_gen;
struct cpufunc_cache_log cpufunc_cache_log;
struct arm_tlb_log arm_tlb_log;
uint32_t arm_mmu_loads;

void cpufunc_nullop(void) {}
void cpufunc_nullop(uint32_t) {}
void cpufunc_nullop(uint32_t, uint32_t) {}
void cpufunc_nullop(int) {}

// One row's action on the control value when its option is given.
uint32_t parse_cpu_options(char *args, const struct cpu_option *optlist, uint32_t cpuctrl)
{
	for (; optlist->co_name != nullptr; optlist++) {
		int integer;
		if (get_bootconf_option(args, optlist->co_name, BOOTOPT_TYPE_BOOLEAN, &integer) == 0)
			continue;
		int action = integer ? optlist->co_trueop : optlist->co_falseop;
		if (action == CPU_OPT_OR)
			cpuctrl |= optlist->co_value;
		else if (action == CPU_OPT_BIC)
			cpuctrl &= ~optlist->co_value;
	}
	return cpuctrl;
}

// The banked stack pointers of the processor's modes, by mode number.
namespace {
uint32_t banked_sp[32];
}

void set_stackptr(u_int mode, uint32_t sp) { banked_sp[mode & PSR_MODE] = sp; }
uint32_t get_stackptr(u_int mode) { return banked_sp[mode & PSR_MODE]; }

// The cores this kernel runs on store their pc plus 8.
int get_pc_str_offset(void)
{
#if defined(__arm__)
	uint32_t stored, at;
	__asm__ __volatile__("sub sp, sp, #8\n"
			     "1: str pc, [sp]\n"
			     "adr %1, 1b\n"
			     "ldr %0, [sp]\n"
			     "add sp, sp, #8\n"
			     : "=r"(stored), "=r"(at)
			     :
			     : "memory");
	return (int)(stored - at);
#else
	return 8;
#endif
}

namespace {

// The core's registers. At reset the MMU and caches are off.
uint32_t cp15_control = 0x00000078;
uint32_t cp15_ext_features;
uint32_t cp15_domains;
uint32_t cp15_ttb;

// Range operations of the ARMv5 cores give way to whole-cache ones here.
constexpr uint32_t ARMV5_WHOLE_CACHE_LEN = 0x4000;

const struct cpu_option arm10_options[] = {
	{"cpu.cache", CPU_OPT_BIC, CPU_OPT_OR, 0x1004},
	{"cpu.nocache", CPU_OPT_OR, CPU_OPT_BIC, 0x1004},
	{"arm10.cache", CPU_OPT_BIC, CPU_OPT_OR, 0x1004},
	{"arm10.icache", CPU_OPT_BIC, CPU_OPT_OR, 0x1000},
	{"arm10.dcache", CPU_OPT_BIC, CPU_OPT_OR, 0x0004},
	{nullptr, CPU_OPT_IGN, CPU_OPT_IGN, 0},
};

int cpufunc_null_fixup(void *) { return 0; }

void cpufunc_domains(uint32_t value)
{
	cp15_domains = value;
	arm_mmu_loads++;
}
// What the core latched at the last abort (the hosted entries set it).
uint32_t cp15_fsr, cp15_far;
uint32_t cpufunc_faultstatus(void) { return cp15_fsr; }
uint32_t cpufunc_faultaddress(void) { return cp15_far; }

// The whole TLB gone: every emulator checks the pages it holds again.
void armv4_tlb_flushID(void) { pmap_user_gen++; }
void armv4_tlb_flushI(void) { pmap_user_gen++; }
void armv4_tlb_flushD(void) { pmap_user_gen++; }

// One entry gone: an emulator holding that user page drops it. Kernel
// pages (the copy windows at every page copy) are none of its business.
void tlb_note_page(uint32_t va)
{
	if (va >= KERNVIRTADDR_MIN)
		return;
	arm_tlb_log.va[arm_tlb_log.count % ARM_TLB_LOG] = va & ~(uint32_t)PAGE_MASK;
	arm_tlb_log.count++;
}

void arm10_tlb_flushID_SE(uint32_t va) { tlb_note_page(va); }
void arm10_tlb_flushI_SE(uint32_t va) { tlb_note_page(va); }
void armv4_tlb_flushD_SE(uint32_t va) { tlb_note_page(va); }

// What the cache operations did, for the tests: the host's caches are
// coherent, so the walks treat no real line.
void cache_note(int op, bool whole, uint32_t first, uint32_t last, uint32_t lines)
{
	struct cpufunc_cache_op *r = &cpufunc_cache_log.ops[cpufunc_cache_log.count % CPUFUNC_CACHE_LOG];
	*r = {op, whole, first, last, lines};
	cpufunc_cache_log.count++;
}

void armv4_drain_writebuf(void) { cpufunc_cache_log.drains++; }

// The test-and-clean loops: until the cache reports itself clean.
void armv5_ec_dcache_wbinv_all(void)
{
	cache_note(CACHE_OP_WBINV, true, 0, 0, 0);
	armv4_drain_writebuf();
}

void armv5_ec_icache_sync_all(void)
{
	arm_icache_gen++;
	cache_note(CACHE_OP_SYNC, true, 0, 0, 0);
	armv4_drain_writebuf();
}

// Both caches written back and invalidated go with a table switch, an exit
// or a mapping's removal: no instruction changed, and an emulator's
// translations of a page (kept by physical page) go with the page when the
// TLB drops it. Only a synchronisation says code was written.
void armv5_ec_idcache_wbinv_all(void)
{
	cache_note(CACHE_OP_IDWBINV, true, 0, 0, 0);
	armv4_drain_writebuf();
}

// A line walk from the line holding va to the one holding va + len - 1.
// Without a known line size there is no cache to walk.
void armv5_ec_range(int op, uint32_t va, uint32_t len)
{
	if (len >= ARMV5_WHOLE_CACHE_LEN) {
		if (op == CACHE_OP_SYNC)
			arm_icache_gen++;
		cache_note(op, true, 0, 0, 0);
	} else if (len > 0 && arm_pdcache_line_size > 0) {
		uint64_t line = (uint64_t)arm_pdcache_line_size;
		uint64_t first = va & ~(line - 1), last = ((uint64_t)va + len - 1) & ~(line - 1);
		if (op == CACHE_OP_SYNC)
			arm_icache_gen++;
		// A range past the top of the address space stops there.
		if (last > UINT32_MAX)
			last = UINT32_MAX & ~(line - 1);
		cache_note(op, false, (uint32_t)first, (uint32_t)last, (uint32_t)((last - first) / line + 1));
	} else if (op == CACHE_OP_SYNC)
		arm_icache_gen++;
	armv4_drain_writebuf();
}

void armv5_ec_icache_sync_range(uint32_t va, uint32_t len) { armv5_ec_range(CACHE_OP_SYNC, va, len); }
void armv5_ec_dcache_wb_range(uint32_t va, uint32_t len) { armv5_ec_range(CACHE_OP_WB, va, len); }
void armv5_ec_dcache_wbinv_range(uint32_t va, uint32_t len) { armv5_ec_range(CACHE_OP_WBINV, va, len); }
void armv5_ec_dcache_inv_range(uint32_t va, uint32_t len) { armv5_ec_range(CACHE_OP_INV, va, len); }
void armv5_ec_idcache_wbinv_range(uint32_t va, uint32_t len) { armv5_ec_range(CACHE_OP_IDWBINV, va, len); }

// The Sheeva range registers take a start and an inclusive end within one
// page; masked so an interrupt cannot issue a range of its own between the
// two writes. No whole-cache fallback.
void sheeva_range(int op, uint32_t va, uint32_t len)
{
	uint32_t line = arm_pdcache_line_size > 0 ? (uint32_t)arm_pdcache_line_size : 32;
	if (len > 0) {
		uint64_t start = va & ~(line - 1);
		uint64_t end = ((uint64_t)va + len + line - 1) & ~(uint64_t)(line - 1);
		if (end > (uint64_t)UINT32_MAX + 1)
			end = (uint64_t)UINT32_MAX + 1;
		while (start < end) {
			uint64_t next = (start | PAGE_MASK) + 1;
			if (next > end)
				next = end;
			uint32_t s = disable_interrupts(I32_bit | F32_bit);
			cache_note(op, false, (uint32_t)start, (uint32_t)(next - 1), (uint32_t)((next - start) / line));
			restore_interrupts(s);
			start = next;
		}
	}
	armv4_drain_writebuf();
}

void sheeva_dcache_wbinv_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_WBINV, va, len); }
void sheeva_dcache_inv_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_INV, va, len); }
void sheeva_dcache_wb_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_WB, va, len); }
void sheeva_idcache_wbinv_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_IDWBINV, va, len); }
// The combined L2 operation cleans, then invalidates.
void sheeva_l2cache_wbinv_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_L2_WBINV, va, len); }
void sheeva_l2cache_inv_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_L2_INV, va, len); }
void sheeva_l2cache_wb_range(uint32_t va, uint32_t len) { sheeva_range(CACHE_OP_L2_WB, va, len); }
void sheeva_l2cache_wbinv_all(void)
{
	cache_note(CACHE_OP_L2_WBINV, true, 0, 0, 0);
	armv4_drain_writebuf();
}

void armv5_ec_setttb(uint32_t ttb)
{
	armv5_ec_idcache_wbinv_all();
	armv4_drain_writebuf();
	cp15_ttb = ttb;
	arm_mmu_loads++;
	armv4_tlb_flushID();
}

void sheeva_setttb(uint32_t ttb)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	armv5_ec_idcache_wbinv_all();
	sheeva_l2cache_wbinv_all();
	restore_interrupts(s);
	armv4_drain_writebuf();
	cp15_ttb = ttb;
	arm_mmu_loads++;
	armv4_tlb_flushID();
}

void arm10_context_switch(uint32_t ttb)
{
	armv4_drain_writebuf();
	cp15_ttb = ttb;
	arm_mmu_loads++;
	armv4_tlb_flushID();
}

// The control value the kernel runs with: MMU, alignment checking, data
// cache, write buffer, system protection, branch prediction, instruction
// cache; high vectors when the vector page is there. The boot options
// change the cache bits.
void arm10_setup(char *args)
{
	uint32_t value = 0x190f;
	if (args != nullptr)
		value = parse_cpu_options(args, arm10_options, value);
	cpufuncs.cf_idcache_wbinv_all();
	arm_icache_gen++;  // c7, c7, 0: both caches invalidated whole
	if (vector_page == 0xffff0000)
		value |= 0x2000;
	ctrl = value;
	cpufuncs.cf_control(0xffffffff, value);
	cpufuncs.cf_idcache_wbinv_all();
}

} // namespace

// The entry's own register writes, before any table is chosen: the MMU,
// caches, write buffer and branch prediction off; then the start-up map's
// base, both TLBs invalidated, domain 0 a client, only the MMU on.
void arm_startup_mmu_off(void) { cp15_control &= ~(uint32_t)0x180d; }

void arm_startup_mmu_on(uint32_t ttb)
{
	cp15_ttb = ttb;
	pmap_user_gen++;
	cp15_domains = 1;
	cp15_control |= 1;
}

uint32_t cpufunc_ttb(void) { return cp15_ttb; }
uint32_t cpufunc_domains_value(void) { return cp15_domains; }

void arm_fault_set(uint32_t fsr, uint32_t far)
{
	cp15_fsr = fsr;
	cp15_far = far;
}


extern const struct cpu_functions armv5_ec_cpufuncs = {
	cpufunc_id, cpufunc_nullop, cpufunc_control, cpufunc_domains, armv5_ec_setttb, cpufunc_faultstatus,
	cpufunc_faultaddress, armv4_tlb_flushID, arm10_tlb_flushID_SE, armv4_tlb_flushI, arm10_tlb_flushI_SE,
	armv4_tlb_flushD, armv4_tlb_flushD_SE, armv5_ec_icache_sync_all, armv5_ec_icache_sync_range,
	armv5_ec_dcache_wbinv_all, armv5_ec_dcache_wbinv_range, armv5_ec_dcache_inv_range, armv5_ec_dcache_wb_range,
	armv5_ec_idcache_wbinv_all, armv5_ec_idcache_wbinv_range, cpufunc_nullop, cpufunc_nullop, cpufunc_nullop,
	cpufunc_nullop, cpufunc_nullop, armv4_drain_writebuf, cpufunc_nullop, cpufunc_nullop, cpufunc_nullop,
	cpufunc_null_fixup, cpufunc_null_fixup, arm10_context_switch, arm10_setup,
};

extern const struct cpu_functions sheeva_cpufuncs = {
	cpufunc_id, cpufunc_nullop, cpufunc_control, cpufunc_domains, sheeva_setttb, cpufunc_faultstatus,
	cpufunc_faultaddress, armv4_tlb_flushID, arm10_tlb_flushID_SE, armv4_tlb_flushI, arm10_tlb_flushI_SE,
	armv4_tlb_flushD, armv4_tlb_flushD_SE, armv5_ec_icache_sync_all, armv5_ec_icache_sync_range,
	armv5_ec_dcache_wbinv_all, sheeva_dcache_wbinv_range, sheeva_dcache_inv_range, sheeva_dcache_wb_range,
	armv5_ec_idcache_wbinv_all, sheeva_idcache_wbinv_range, sheeva_l2cache_wbinv_all, sheeva_l2cache_wbinv_range,
	sheeva_l2cache_inv_range, sheeva_l2cache_wb_range, cpufunc_nullop, armv4_drain_writebuf, cpufunc_nullop,
	cpufunc_nullop, cpufunc_nullop, cpufunc_null_fixup, cpufunc_null_fixup, arm10_context_switch, arm10_setup,
};

namespace {

// The simulated core has no cache type register: reading it gives the
// identification register.
uint32_t cpufunc_cachetype(void) { return cpufunc_id(); }

} // namespace

uint32_t cpufunc_control(uint32_t mask, uint32_t value)
{
	uint32_t old = cp15_control;
	cp15_control = (old & ~mask) ^ value;
	return old;
}

uint32_t sheeva_control_ext(uint32_t mask, uint32_t value)
{
	uint32_t old = cp15_ext_features, v = (old & ~mask) ^ value;
	if (v != old)
		cp15_ext_features = v;
	return old;
}

namespace {

// One cache's field of the register: line size, ways and size; the
// multiplier and the raw fields for the L2-style numbers.
struct cache_field {
	int m, len, assoc, size;
};

cache_field cache_parse(uint32_t f, int *line, int *ways, int *size)
{
	cache_field c = {(f & 4) ? 3 : 2, (int)(f & 3), (int)((f >> 3) & 7), (int)((f >> 6) & 7)};
	*line = 1 << (c.len + 3);
	if (c.assoc == 0) {
		if (f & 4)
			*line = 0;  // absent
		else
			*ways = 1;
	} else
		*ways = c.m << (c.assoc - 1);
	*size = c.m << (c.size + 8);
	return c;
}

} // namespace

void arm_cache_geometry(uint32_t ctype)
{
	arm_pcache_unified = (ctype & (1u << 24)) == 0;
	arm_pcache_type = (int)((ctype >> 25) & 0xf);
	if (!arm_pcache_unified)
		(void)cache_parse(ctype & 0xfff, &arm_picache_line_size, &arm_picache_ways, &arm_picache_size);
	cache_field d = cache_parse((ctype >> 12) & 0xfff, &arm_pdcache_line_size, &arm_pdcache_ways, &arm_pdcache_size);
	arm_dcache_align = arm_pdcache_line_size;
	arm_dcache_l2_assoc = d.assoc + d.m - 2;
	arm_dcache_l2_linesize = d.len + 3;
	arm_dcache_l2_nsets = 6 + d.size - d.assoc - d.len;
}

int set_cpufuncs(void)
{
	uint32_t id = cpufunc_id();
	cputype = id & ~0xfu;
	switch (cputype) {
	case 0x41069260:
	case 0x4106a260: cpufuncs = armv5_ec_cpufuncs; break;
	case 0x56251310:
		cpufuncs = sheeva_cpufuncs;
		sheeva_control_ext(0xffffffff, 0x30420000);
		break;
	case 0x56155710:
	case 0x41159260:
		cpufuncs = sheeva_cpufuncs;
		sheeva_control_ext(0xffffffff, 0x31420000);
		break;
	default: panic("No support for this CPU type (%08x) in kernel", cputype);
	}
	cpu_reset_needs_v4_MMU_disable = 1;
	uint32_t ctype = cpufunc_cachetype();
	if (ctype != id)
		arm_cache_geometry(ctype);
	// No geometry leaves no mask: all ones would align every address to 0.
	arm_dcache_align_mask = arm_dcache_align > 0 ? arm_dcache_align - 1 : 0;
	// The descriptors' cache modes follow the table chosen.
	pmap_pte_init_generic();
	return 0;
}

uint32_t SetCPSR(uint32_t mask, uint32_t value)
{
	ARM_CPSR_BARRIER();
	uint32_t old = arm_cpsr;
	arm_cpsr = (old & ~mask) ^ value;
	ARM_CPSR_BARRIER();
	arm_irq_window_unmasked();
	return old;
}

uint32_t GetCPSR(void) { return arm_cpsr; }
