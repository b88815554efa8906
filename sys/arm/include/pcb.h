#ifndef _MACHINE_PCB_H_
#define _MACHINE_PCB_H_

// Per-thread control block at the top of the kernel stack. In the hosted
// machine a switch saves the host's callee-saved registers on the thread's
// own stack, so the block keeps only the stack pointer of the last switch.
#include "sys/types.h"

struct pcb {
	uint32_t pcb_flags;
	uintptr_t pcb_onfault;        // fault-recovery address
	uint32_t pcb_pagedir;         // translation-table base
	uint32_t *pcb_pl1vec;         // first-level entry of the vector page
	uint32_t pcb_l1vec;
	uint32_t pcb_dacr;            // domain access value; 1 = kernel only
	void *pcb_sp;                 // stack pointer saved by the last switch
	uintptr_t pcb_und_sp;
};

inline constexpr uint32_t PCB_SIZE = 264;     // room reserved at the stack top
static_assert(sizeof(struct pcb) <= PCB_SIZE, "pcb does not fit its area");

#endif
