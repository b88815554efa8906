#ifndef _MACHINE_GDB_MACHDEP_H_
#define _MACHINE_GDB_MACHDEP_H_

// The remote stub's view of the processor: 26 registers, 0-15 the general
// ones (15 the program counter), 16-23 the floating-point ones (12 bytes,
// none on this processor), 24 their status, 25 the status register.
#include "sys/types.h"

inline constexpr int GDB_NREGS = 26;
inline constexpr int GDB_REG_PC = 15;

// Bytes of register regnum in the protocol.
static inline size_t gdb_cpu_regsz(int regnum) { return regnum >= 16 && regnum <= 23 ? 12 : 4; }
// The stopped context's register (its size in *regsz), or null when the
// processor cannot supply it.
void *gdb_cpu_getreg(int regnum, size_t *regsz);
// Sets a register of the stopped context from val (the register's size);
// one the processor does not keep is left alone.
void gdb_cpu_setreg(int regnum, void *val);
// The signal the debugger is told for a stop of (type, code).
int gdb_cpu_signal(int type, int code);

#endif
