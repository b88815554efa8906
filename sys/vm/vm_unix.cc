// The break: growth and shrinking of the data segment, with a warning when
// a process nears its data limit and one when it tries to pass it.
#include "sys/errno.h"
#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/vm_map.h"

// Shared by every process; a race can log a line twice at worst.
static struct timeval lastfail, lastwarn;
static const struct timeval warn_interval = {300, 0};

int sys_obreak(struct thread *td, struct obreak_args *uap)
{
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	if (vm == nullptr)
		return EINVAL;
	PROC_LOCK(p);
	int64_t datalim = lim_cur(p, RLIMIT_DATA);
	int64_t vmemlim = lim_cur(p, RLIMIT_VMEM);
	PROC_UNLOCK(p);

	uint64_t nw = round_page((uint64_t)uap->nsize);
	uint64_t base = round_page((uint64_t)vm->vm_daddr);
	uint64_t old = base + (uint64_t)vm->vm_dsize * PAGE_SIZE;
	if (nw > base) {
		bool exceed = (int64_t)(nw - base) > datalim;
		if (nw > old && exceed) {
			if (ratecheck(&lastfail, &warn_interval))
				log(LOG_NOTICE,
				    "Process (%d,%s) attempted to exceed RLIMIT_DATA: attempted %ju KB Max %jd KB\n",
				    p->p_pid, p->p_comm, (uintmax_t)((nw - base) / 1024), (intmax_t)(datalim / 1024));
			return ENOMEM;
		}
		if (nw > VM_MAXUSER_ADDRESS)
			return ENOMEM;
	} else if (nw < base) {
		return EINVAL;
	}
	if (nw > old) {
		if ((int64_t)(nw - base) > datalim - (datalim >> 3) && ratecheck(&lastwarn, &warn_interval))
			log(LOG_NOTICE, "Process (%d,%s) has exceeded 85%% of RLIMIT_DATA: used %ju KB Max %jd KB\n",
			    p->p_pid, p->p_comm, (uintmax_t)((nw - base) / 1024), (intmax_t)(datalim / 1024));
		if ((int64_t)(nw - old + vm->vm_size) > vmemlim)
			return ENOMEM;
		uvaddr_t at = (uvaddr_t)old;
		if (vm_map_find(vm, &at, nw - old, false, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
			return ENOMEM;
		vm->vm_dsize += (u_int)((nw - old) >> PAGE_SHIFT);
		// After mlockall's future flag the new data comes wired, the
		// break standing whatever the wiring gives.
		if (vm->vm_wire_future) {
			if (bootverbose)
				printf("obreak: MAP_WIREFUTURE set\n");
			(void)vm_map_wire(vm, at, (uvaddr_t)nw, VM_MAP_WIRE_USER);
		}
	} else if (nw < old) {
		if (vm_map_delete(vm, (uvaddr_t)nw, (uvaddr_t)old) != KERN_SUCCESS)
			return ENOMEM;
		vm->vm_dsize -= (u_int)((old - nw) >> PAGE_SHIFT);
	}
	return 0;
}
