#ifndef _MACHINE_CPUFUNC_H_
#define _MACHINE_CPUFUNC_H_

// Processor status and interrupt masking of the simulated core.
#include "sys/types.h"

inline constexpr uint32_t I32_bit = 0x80;    // IRQ disable
inline constexpr uint32_t F32_bit = 0x40;    // FIQ disable
inline constexpr uint32_t PSR_MODE = 0x1f;
inline constexpr uint32_t PSR_USR32_MODE = 0x10;
inline constexpr uint32_t PSR_IRQ32_MODE = 0x12;
inline constexpr uint32_t PSR_SVC32_MODE = 0x13;
inline constexpr uint32_t PSR_ABT32_MODE = 0x17;
inline constexpr uint32_t PSR_UND32_MODE = 0x1b;

// The interrupt window: called wherever interrupts may be taken.
void arm_irq_window(void);
// The same with the interrupted code's own frame: user mode taking its
// interrupts, which the clock then charges to the program.
struct trapframe;
void arm_irq_window_frame(struct trapframe *tf);

// The core's status word. Masking and unmasking are inline: every spin
// lock and atomic operation does both, and a window is looked at only when
// the mask comes off. Each is a compiler barrier, as the instructions are.
extern uint32_t arm_cpsr;

#define ARM_CPSR_BARRIER() __asm__ __volatile__("" ::: "memory")

// The machine's word that is non-zero while the IRQ line is known to stay
// low, and the count of windows it lets pass before one must look (on the
// real clock the look reads the clock every so many windows). Unmasking
// looks at both inline and calls the window only when one must look.
extern volatile uint32_t *const arm_irq_quiet;
extern uint32_t *const arm_irq_skips;

// Whether a window must look at the line.
static inline bool arm_irq_must_look(void)
{
	if (*arm_irq_quiet == 0)
		return true;
	uint32_t n = *arm_irq_skips;
	if (n == 0)
		return true;
	*arm_irq_skips = n - 1;
	return false;
}

static inline void arm_irq_window_unmasked(void)
{
	if (!(arm_cpsr & I32_bit) && arm_irq_must_look())
		arm_irq_window();
}

static inline uint32_t get_cpsr(void) { return arm_cpsr; }

// Sets the given mask bits; returns the previous status word.
static inline uint32_t disable_interrupts(uint32_t mask)
{
	ARM_CPSR_BARRIER();
	uint32_t old = arm_cpsr;
	arm_cpsr = old | (mask & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	return old;
}

// Clears the given mask bits; returns the previous status word.
static inline uint32_t enable_interrupts(uint32_t mask)
{
	ARM_CPSR_BARRIER();
	uint32_t old = arm_cpsr;
	arm_cpsr = old & ~(mask & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	arm_irq_window_unmasked();
	return old;
}

// Restores the mask bits of a status word returned by the two above.
static inline uint32_t restore_interrupts(uint32_t old_cpsr)
{
	ARM_CPSR_BARRIER();
	arm_cpsr = (arm_cpsr & ~(I32_bit | F32_bit)) | (old_cpsr & (I32_bit | F32_bit));
	ARM_CPSR_BARRIER();
	arm_irq_window_unmasked();
	return old_cpsr;
}

// The processor runs user code for usec microseconds: clock ticks taken
// meanwhile see user mode (what a user program's own computation costs).
// The processor's identification and control registers, and the boot
// report of them (identcpu.cc).
uint32_t cpufunc_id(void);
uint32_t cpufunc_control_value(void);
void identify_arm_cpu(void);

// Every cache, TLB, table and control-register operation goes through this
// table, filled once by set_cpufuncs for the core the identification
// register names (cpufunc_tables.cc). Slots in the processor's order.
struct cpu_functions {
	uint32_t (*cf_id)(void);
	void (*cf_cpwait)(void);
	uint32_t (*cf_control)(uint32_t mask, uint32_t value);
	void (*cf_domains)(uint32_t value);
	void (*cf_setttb)(uint32_t ttb);
	uint32_t (*cf_faultstatus)(void);
	uint32_t (*cf_faultaddress)(void);
	void (*cf_tlb_flushID)(void);
	void (*cf_tlb_flushID_SE)(uint32_t va);
	void (*cf_tlb_flushI)(void);
	void (*cf_tlb_flushI_SE)(uint32_t va);
	void (*cf_tlb_flushD)(void);
	void (*cf_tlb_flushD_SE)(uint32_t va);
	void (*cf_icache_sync_all)(void);
	void (*cf_icache_sync_range)(uint32_t va, uint32_t len);
	void (*cf_dcache_wbinv_all)(void);
	void (*cf_dcache_wbinv_range)(uint32_t va, uint32_t len);
	void (*cf_dcache_inv_range)(uint32_t va, uint32_t len);
	void (*cf_dcache_wb_range)(uint32_t va, uint32_t len);
	void (*cf_idcache_wbinv_all)(void);
	void (*cf_idcache_wbinv_range)(uint32_t va, uint32_t len);
	void (*cf_l2cache_wbinv_all)(void);
	void (*cf_l2cache_wbinv_range)(uint32_t va, uint32_t len);
	void (*cf_l2cache_inv_range)(uint32_t va, uint32_t len);
	void (*cf_l2cache_wb_range)(uint32_t va, uint32_t len);
	void (*cf_flush_prefetchbuf)(void);
	void (*cf_drain_writebuf)(void);
	void (*cf_flush_brnchtgt_C)(void);
	void (*cf_flush_brnchtgt_E)(uint32_t va);
	void (*cf_sleep)(int mode);
	int (*cf_dataabt_fixup)(void *arg);
	int (*cf_prefetchabt_fixup)(void *arg);
	void (*cf_context_switch)(uint32_t ttb);
	void (*cf_setup)(char *options);
};
static_assert(sizeof(struct cpu_functions) == 34 * sizeof(void (*)(void)));
extern struct cpu_functions cpufuncs;

// The operations by their names, through the table.
static inline void cpu_cp_wait(void) { cpufuncs.cf_cpwait(); }
static inline void cpu_domains(uint32_t value) { cpufuncs.cf_domains(value); }
static inline void cpu_setttb(uint32_t ttb) { cpufuncs.cf_setttb(ttb); }
static inline void cpu_tlb_flushID(void) { cpufuncs.cf_tlb_flushID(); }
static inline void cpu_tlb_flushID_SE(uint32_t va) { cpufuncs.cf_tlb_flushID_SE(va); }
static inline void cpu_tlb_flushD(void) { cpufuncs.cf_tlb_flushD(); }
static inline void cpu_tlb_flushD_SE(uint32_t va) { cpufuncs.cf_tlb_flushD_SE(va); }
static inline void cpu_dcache_wbinv_all(void) { cpufuncs.cf_dcache_wbinv_all(); }
static inline void cpu_dcache_wbinv_range(uint32_t va, uint32_t len) { cpufuncs.cf_dcache_wbinv_range(va, len); }
static inline void cpu_dcache_inv_range(uint32_t va, uint32_t len) { cpufuncs.cf_dcache_inv_range(va, len); }
static inline void cpu_dcache_wb_range(uint32_t va, uint32_t len) { cpufuncs.cf_dcache_wb_range(va, len); }
static inline void cpu_idcache_wbinv_all(void) { cpufuncs.cf_idcache_wbinv_all(); }
static inline void cpu_idcache_wbinv_range(uint32_t va, uint32_t len) { cpufuncs.cf_idcache_wbinv_range(va, len); }
static inline void cpu_l2cache_wbinv_all(void) { cpufuncs.cf_l2cache_wbinv_all(); }
static inline void cpu_l2cache_wbinv_range(uint32_t va, uint32_t len) { cpufuncs.cf_l2cache_wbinv_range(va, len); }
static inline void cpu_l2cache_inv_range(uint32_t va, uint32_t len) { cpufuncs.cf_l2cache_inv_range(va, len); }
static inline void cpu_l2cache_wb_range(uint32_t va, uint32_t len) { cpufuncs.cf_l2cache_wb_range(va, len); }
static inline void cpu_drain_writebuf(void) { cpufuncs.cf_drain_writebuf(); }

// The table's empty routines: a slot holding one does nothing on this core
// (the physical map asks whether the data cache writes back by range).
void cpufunc_nullop(void);
void cpufunc_nullop(uint32_t);
void cpufunc_nullop(uint32_t, uint32_t);
void cpufunc_nullop(int);

// The TLB as the user-mode emulator sees it: a whole flush raises
// pmap_user_gen (every emulator checks its pages again); a flush of one
// user page is noted here, newest last, for each emulator to drop that
// page at its next run. The emulator holds no kernel page.
inline constexpr unsigned ARM_TLB_LOG = 32;
struct arm_tlb_log {
	uint32_t count;              // single-page flushes ever noted
	uint32_t va[ARM_TLB_LOG];    // the page of flush i at va[i % ARM_TLB_LOG]
};
extern struct arm_tlb_log arm_tlb_log;
// Loads of the domain and table-base registers.
extern uint32_t arm_mmu_loads;
// The two cores' tables set_cpufuncs copies from.
extern const struct cpu_functions armv5_ec_cpufuncs, sheeva_cpufuncs;

int set_cpufuncs(void);
uint32_t cpufunc_control(uint32_t mask, uint32_t value);
uint32_t sheeva_control_ext(uint32_t mask, uint32_t value);

extern uint32_t cputype;                 // identification, revision cleared
extern int cpu_reset_needs_v4_MMU_disable;
extern uint32_t cpu_reset_address;
extern uint32_t ctrl;                    // what the setup routine chose

// Cache geometry from the cache type register (0 when the core has none).
extern int arm_pcache_type, arm_pcache_unified;
extern int arm_picache_size, arm_picache_line_size, arm_picache_ways;
extern int arm_pdcache_size, arm_pdcache_line_size, arm_pdcache_ways;
extern int arm_dcache_align, arm_dcache_align_mask;
extern int arm_dcache_l2_assoc, arm_dcache_l2_linesize, arm_dcache_l2_nsets;
// The parse of a cache type register value into the globals above.
void arm_cache_geometry(uint32_t ctype);

// What the cache operations treated, newest last: the hosted board's caches
// are coherent, so this record is all a walk leaves.
enum { CACHE_OP_SYNC, CACHE_OP_WB, CACHE_OP_WBINV, CACHE_OP_INV, CACHE_OP_IDWBINV, CACHE_OP_L2_WB,
	CACHE_OP_L2_INV, CACHE_OP_L2_WBINV };
struct cpufunc_cache_op {
	int op;
	bool whole;              // the whole cache, not a range
	uint32_t first, last;    // first and last line (a Sheeva chunk: its inclusive end)
	uint32_t lines;
};
inline constexpr unsigned CPUFUNC_CACHE_LOG = 16;
struct cpufunc_cache_log {
	struct cpufunc_cache_op ops[CPUFUNC_CACHE_LOG];
	uint32_t count;          // operations ever noted; ops[] holds the last 16
	uint32_t drains;         // write-buffer drains
};
extern struct cpufunc_cache_log cpufunc_cache_log;

// Boot options of the processor setup: rows {name, action when false,
// action when true, control bits}.
enum { CPU_OPT_IGN = 0, CPU_OPT_OR = 1, CPU_OPT_BIC = 2 };
struct cpu_option {
	const char *co_name;
	int co_falseop;
	int co_trueop;
	uint32_t co_value;
};
uint32_t parse_cpu_options(char *args, const struct cpu_option *optlist, uint32_t cpuctrl);

// Boot options written name=value (copyinout.cc's neighbour bootconfig.cc).
enum { BOOTOPT_TYPE_BOOLEAN = 0, BOOTOPT_TYPE_STRING = 1, BOOTOPT_TYPE_INT = 2, BOOTOPT_TYPE_BININT = 3,
	BOOTOPT_TYPE_HEXINT = 4, BOOTOPT_TYPE_MASK = 7 };
int get_bootconf_option(char *string, const char *name, int type, void *result);

// The entry's writes before set_cpufuncs: MMU and caches off; then the
// start-up map's table base loaded and only the MMU turned on.
void arm_startup_mmu_off(void);
void arm_startup_mmu_on(uint32_t ttb);
// The simulated core's table base and domain-access registers.
uint32_t cpufunc_ttb(void);
uint32_t cpufunc_domains_value(void);

// The banked stack pointer of a processor mode (0x12 IRQ, 0x17 abort,
// 0x1b undefined).
void set_stackptr(u_int mode, uint32_t sp);
uint32_t get_stackptr(u_int mode);
// What a store of the pc writes less that instruction's address.
int get_pc_str_offset(void);

// Raised by every instruction-cache synchronisation: the user-mode
// emulator drops the code it translated when it sees a new value.
extern uint32_t arm_icache_gen;

// The status word: new = (old & ~mask) ^ value; the old one back.
uint32_t SetCPSR(uint32_t mask, uint32_t value);
uint32_t GetCPSR(void);
// The clock rate of a processor in Hz: this board has no way to measure it,
// so ENXIO, the rate untouched.
int cpu_est_clockrate(int cpu_id, uint64_t *rate);
void cpu_user_delay(int usec);

void cpu_idle(void);
// cpu_idle when nothing is due for nticks clock ticks: the ticks before
// the last are taken back to back when the processor wakes.
void cpu_idle_ticks(int nticks);
// Idles until an interrupt or the machine clock reaches deadline_ns of
// uptime (on the virtual clock the time jumps there).
void cpu_idle_until(uint64_t deadline_ns);
// Nanoseconds since the machine started.
uint64_t cpu_uptime_ns(void);
// The processor is busy until deadline_ns of uptime, taking no interrupt
// (on the virtual clock the time passes at once).
void cpu_busy_until(uint64_t deadline_ns);
[[noreturn]] void cpu_halt(void);
[[noreturn]] void cpu_reset(void);
// The processor spins with nobody left to reset it.
[[noreturn]] void cpu_spin_forever(void);

#endif
