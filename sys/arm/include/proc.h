#ifndef _MACHINE_PROC_H_
#define _MACHINE_PROC_H_

#include "sys/types.h"

// Machine-dependent part of a thread.
struct mdthread {
	int md_spinlock_count;        // spin-lock nesting
	uint32_t md_saved_cspr;       // status word at the outermost entry
	// Single-stepping: the emulator runs one instruction at the next
	// return to user mode, then the thread takes SIGTRAP.
	bool md_sstep;
	uint32_t md_tp;               // thread pointer
	uint32_t md_ras_start;
	uint32_t md_ras_end;
	// A forked child of an ARM program: the user registers (r0-r15,
	// status word) it starts with.
	bool md_fork_user;
	void *md_ucpu;                // the emulated processor of its user mode
	uint32_t md_ucpu_gen;         // pmap_user_gen its pages were last checked at
	uint32_t md_tlb_count;        // arm_tlb_log.count its pages were last checked at
	uint32_t md_icache_gen;       // arm_icache_gen its translated code is of
	uint32_t md_ucpu_stops;       // calls and traps since the virtual clock last moved for them
	bool md_ras_rewound;          // the latest entry sent the pc back to a sequence's start
	bool md_trap_signalled;       // the latest fault was answered with a signal
	uint32_t md_fork_regs[17];
};

// Machine-dependent part of a process.
struct mdproc {
	uint32_t md_words[2];
};

#endif
