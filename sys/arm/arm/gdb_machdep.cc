// The remote stub's registers: the stopped thread's trap frame.
#include "machine/frame.h"
#include "machine/gdb_machdep.h"
#include "sys/kdb.h"
#include "sys/systm.h"

// The frame's word for a register; sp and lr are the kernel mode's.
static uint32_t *gdb_cpu_regp(int regnum)
{
	struct trapframe *tf = kdb_thrctx;
	if (tf == nullptr)
		return nullptr;
	if (regnum >= 0 && regnum <= 12)
		return &(&tf->tf_r0)[regnum];
	switch (regnum) {
	case 13: return &tf->tf_svc_sp;
	case 14: return &tf->tf_svc_lr;
	case GDB_REG_PC: return &tf->tf_pc;
	case 25: return &tf->tf_spsr;
	default: return nullptr;
	}
}

void *gdb_cpu_getreg(int regnum, size_t *regsz)
{
	*regsz = gdb_cpu_regsz(regnum);
	return gdb_cpu_regp(regnum);
}

void gdb_cpu_setreg(int regnum, void *val)
{
	uint32_t *p = gdb_cpu_regp(regnum);
	if (p != nullptr)
		memcpy(p, val, sizeof(*p));
}

// A breakpoint is SIGTRAP, anything else SIGEMT.
int gdb_cpu_signal(int type, int) { return type == 1 ? 5 : 7; }
