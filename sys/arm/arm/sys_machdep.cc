// The machine-specific system call and the user-shared page: the running
// thread's thread pointer lives in word 0 of the page (words 1 and 2 are
// the restartable sequence) and in its machine fields while switched out.
#include "machine/sysarch.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

void arm_user_shared_switch(struct thread *old, struct thread *newtd)
{
	uint32_t *w = arm_user_shared_page();
	if (w == nullptr)
		return;
	if (old != nullptr) {
		old->td_md.md_tp = w[0];
		old->td_md.md_ras_start = w[1];
		old->td_md.md_ras_end = w[2];
	}
	w[0] = newtd->td_md.md_tp;
	w[1] = newtd->td_md.md_ras_start;
	w[2] = newtd->td_md.md_ras_end;
}

void arm_user_shared_fork(struct thread *child)
{
	uint32_t *w = arm_user_shared_page();
	child->td_md.md_tp = w != nullptr ? w[0] : curthread->td_md.md_tp;
	child->td_md.md_ras_start = 0;
	child->td_md.md_ras_end = 0xffffffff;
}

void arm_ras_clear(void)
{
	uint32_t *w = arm_user_shared_page();
	if (w != nullptr) {
		w[1] = 0;
		w[2] = 0xffffffff;
	}
}

int sysarch(struct thread *td, struct sysarch_args *uap)
{
	uint32_t *w = arm_user_shared_page();
	switch (uap->op) {
	case ARM_SYNC_ICACHE: {
		// {address, length}; the hosted processor's caches are coherent,
		// so the range needs no synchronisation once it is read.
		uint8_t range[8];
		int error = copyin(uap->parms, range, sizeof(range));
		if (error != 0)
			return error;
		// A range that wraps or leaves user space is no program's.
		uint32_t addr = le32dec(range), len = le32dec(range + 4);
		if (len != 0 && (addr < VM_MIN_ADDRESS || (uint64_t)addr + len > VM_MAXUSER_ADDRESS))
			return EINVAL;
		td->td_retval[0] = 0;
		return 0;
	}
	case ARM_DRAIN_WRITEBUF:
		td->td_retval[0] = 0;
		return 0;
	case ARM_SET_TP:
		td->td_md.md_tp = uap->parms;
		if (w != nullptr)
			w[0] = uap->parms;
		return 0;
	case ARM_GET_TP:
		td->td_retval[0] = (register_t)(w != nullptr ? w[0] : td->td_md.md_tp);
		return 0;
	case ARM_GET_CYCLECOUNT: {
		uint32_t cc = (uint32_t)get_cyclecount();
		uint8_t b[4];
		le32enc(b, cc);

		return copyout(b, uap->parms, sizeof(b));
	}
	default:
		return EINVAL;
	}
}
