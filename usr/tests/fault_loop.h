#ifndef _USR_TESTS_FAULT_LOOP_H_
#define _USR_TESTS_FAULT_LOOP_H_
// The touch loop the fault benchmark times, the same source for the
// kernel's ARM program (usr/tests/faults.c) and the host's process
// (bench/faults_bench.cc): one store a page, so that the time is the
// faults'.
#include <stdint.h>

enum { FAULT_PAGE = 4096, FAULT_PAGES = 256, FAULT_ROUNDS = 8 };

static inline void fault_touch(volatile uint8_t *mem, uint32_t npages, uint8_t v)
{
	for (uint32_t i = 0; i < npages; i++)
		mem[i * FAULT_PAGE + 8] = v;
}

#endif
