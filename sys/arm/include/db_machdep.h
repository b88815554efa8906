#ifndef _MACHINE_DB_MACHDEP_H_
#define _MACHINE_DB_MACHDEP_H_

// The debugger's run control on this machine: the trap instruction a
// breakpoint plants, stepping, the instruction classes stepping needs, and
// the protection of watched memory.
#include "sys/types.h"

struct trapframe;

// Trap types the machine layer hands kdb_trap.
inline constexpr int T_BREAKPOINT = 1;  // a trap instruction (kdb_enter's stop counts as one)
inline constexpr int T_TRACE = 2;       // one traced instruction ran
inline constexpr int T_WATCHPOINT = 3;  // a write to a watched range, before it happens

inline constexpr size_t BKPT_MAX = 4;   // bytes of the largest trap instruction

// The machine layer's start: 0 when this host can trap, trace and resume.
int db_md_init(void);
// Non-zero when breakpoints, stepping and watchpoints can work here.
int db_md_run_control(void);
// The trap instruction: its size, its bytes in buf.
size_t db_md_bkpt_inst(uint8_t buf[BKPT_MAX]);
// Non-zero when the current stop came through a host trap, whose frame
// resumes where its pc says; kdb_enter's stop is a call and returns.
int db_md_trapped(void);
// Trace the next instruction when the kernel resumes (the trace flag);
// zero when this machine steps with temporary breakpoints instead.
int db_md_hw_step(void);
void db_md_set_step(int on);
// After kdb_enter's stop: start the trace it asked for.
void db_md_resume(void);

// A switched-out thread's saved frame pointer and resume address; -1
// when it has none.
struct thread;
int db_md_thread_frame(struct thread *td, uintptr_t *fp, uintptr_t *pc);
// A thread's trace of up to count frames (-1 all): the stopped or calling
// context for the current thread, the last switch's for any other; 0.
int db_trace_thread(struct thread *td, int count);

// The machine part of "show pcpu".
struct pcpu;
void db_show_mdpcpu(struct pcpu *pc);

// Non-zero when the code at addr is ARM code the disassembler can show.
int db_md_arm_code(uint32_t addr);

// Instruction classes of the instruction at pc.
int inst_call(uint32_t pc);
int inst_return(uint32_t pc);
int inst_branch(uint32_t pc);
// Where a branch or call at pc goes (the processor's own form reads the
// stopped registers; see db_fetch_reg).
uint32_t branch_taken(uint32_t inst, uint32_t pc);
uint32_t db_fetch_reg(int reg);

// Watched memory: read-only pages while on; -1 when a page of the range
// cannot be watched (not writable memory).
int db_md_watch_protect(uint32_t addr, uint32_t size, int on);
// The debugger's answer to a watched page's write: non-zero when addr lies
// in a watched range (provided by the debugger).
int db_find_watchpoint(uint32_t addr);

// Hardware watchpoints: this processor has none.
int db_md_set_watchpoint(uint32_t addr, uint32_t size);
int db_md_clr_watchpoint(uint32_t addr, uint32_t size);
void db_md_list_watchpoints(void);

#endif
