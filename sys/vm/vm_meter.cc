// The VM counters and their sysctls: vm.stats, vm.vmtotal, vm.loadavg and
// the kernel maps' summary vm.stats.misc.kvm.
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

// Registers read-only sysctl leaves whose handlers work out their replies at the time of each
// read. The nodes declared first are the parents the leaves hang from. The simple counters share
// one handler, which finds its field through the address registered with the leaf. The thread
// totals, the load averages and the kernel map listing each have a handler that builds its reply
// on the stack and passes it to SYSCTL_OUT. Only the thread totals take locks here, and they drop
// them before the copy out.
SYSCTL_DECL(_vm);
SYSCTL_NODE(_vm, OID_AUTO, stats, CTLFLAG_RW, nullptr, "VM meter stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, sys, CTLFLAG_RW, nullptr, "VM meter sys stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, vm, CTLFLAG_RW, nullptr, "VM meter vm stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, misc, CTLFLAG_RW, nullptr, "VM meter misc stats");

// A counter is the global field plus the processor's own.
static int vcnt(SYSCTL_HANDLER_ARGS)
{
	// arg1 points into cnt, and the same byte offset is then applied to pcpu_cnt, so the two must
	// keep the same field layout. A field at offset 12 of cnt is added to the one at offset 12 of
	// pcpu_cnt; the u_int sum wraps on overflow.
	size_t off = (size_t)((char *)arg1 - (char *)&cnt);
	u_int v = *(u_int *)arg1 + *(u_int *)((char *)&pcpu_cnt + off);
	return SYSCTL_OUT(req, &v, sizeof(v));
}

// var is both the leaf's name and the field of cnt, so renaming a field renames its sysctl. The
// field must be as wide as a u_int, since vcnt reads it through that type.
#define VM_STATS(parent, var, descr) \
	SYSCTL_PROC(parent, OID_AUTO, var, CTLTYPE_UINT | CTLFLAG_RD, &cnt.var, 0, vcnt, "IU", descr)
#define VM_STATS_SYS(var, descr) VM_STATS(_vm_stats_sys, var, descr)
#define VM_STATS_VM(var, descr) VM_STATS(_vm_stats_vm, var, descr)

VM_STATS_SYS(v_swtch, "Context switches");
VM_STATS_SYS(v_trap, "Traps");
VM_STATS_SYS(v_syscall, "Syscalls");
VM_STATS_SYS(v_intr, "Hardware interrupts");
VM_STATS_SYS(v_soft, "Software interrupts");
VM_STATS_VM(v_vm_faults, "VM faults");
VM_STATS_VM(v_cow_faults, "COW faults");
VM_STATS_VM(v_cow_optim, "Optimized COW faults");
VM_STATS_VM(v_zfod, "Zero fill");
VM_STATS_VM(v_ozfod, "Optimized zero fill");
VM_STATS_VM(v_swapin, "Swapin operations");
VM_STATS_VM(v_swapout, "Swapout operations");
VM_STATS_VM(v_swappgsin, "Swapin pages");
VM_STATS_VM(v_swappgsout, "Swapout pages");
VM_STATS_VM(v_vnodein, "Vnodein operations");
VM_STATS_VM(v_vnodeout, "Vnodeout operations");
VM_STATS_VM(v_vnodepgsin, "Vnodein pages");
VM_STATS_VM(v_vnodepgsout, "Vnodeout pages");
VM_STATS_VM(v_intrans, "In transit page blocking");
VM_STATS_VM(v_reactivated, "Reactivated pages");
VM_STATS_VM(v_pdwakeups, "Pagedaemon wakeups");
VM_STATS_VM(v_pdpages, "Pagedaemon page scans");
VM_STATS_VM(v_dfree, "");
VM_STATS_VM(v_pfree, "");
VM_STATS_VM(v_tfree, "");
VM_STATS_VM(v_page_size, "");
VM_STATS_VM(v_page_count, "");
VM_STATS_VM(v_free_reserved, "");
VM_STATS_VM(v_free_target, "");
VM_STATS_VM(v_free_min, "");
VM_STATS_VM(v_free_count, "");
VM_STATS_VM(v_wire_count, "");
VM_STATS_VM(v_active_count, "");
VM_STATS_VM(v_inactive_target, "");
VM_STATS_VM(v_inactive_count, "");
VM_STATS_VM(v_cache_count, "");
VM_STATS_VM(v_cache_min, "");
VM_STATS_VM(v_cache_max, "");
VM_STATS_VM(v_pageout_free_min, "");
VM_STATS_VM(v_interrupt_free_min, "");
VM_STATS_VM(v_forks, "Number of fork() calls");
VM_STATS_VM(v_vforks, "Number of vfork() calls");
VM_STATS_VM(v_rforks, "Number of rfork() calls");
VM_STATS_VM(v_kthreads, "Number of fork() calls by kernel");
VM_STATS_VM(v_forkpages, "VM pages affected by fork()");
VM_STATS_VM(v_vforkpages, "VM pages affected by vfork()");
VM_STATS_VM(v_rforkpages, "VM pages affected by rfork()");
VM_STATS_VM(v_kthreadpages, "VM pages affected by fork() by kernel");

// vm.vmtotal: 48 bytes, little-endian.
struct vmtotal {
	int16_t t_rq, t_dw, t_pw, t_sl, t_sw;
	// Fills the gap after five 16-bit counts (10 bytes) so that the 32-bit fields start at 12;
	// nine of them end the record at 48.
	uint16_t t_pad;
	int32_t t_vm, t_avm, t_rm, t_arm, t_vmshr, t_avmshr, t_rmshr, t_armshr, t_free;
};
static_assert(sizeof(struct vmtotal) == 48, "vmtotal is 48 bytes");


// Counts threads by state, system processes left out. sched_lock is taken afresh for each process
// under a shared allproc_lock, so the totals are not a picture of one instant.
static int vmtotal(SYSCTL_HANDLER_ARGS)
{
	// The struct keyword is required: inside this function the plain name vmtotal means the
	// function.
	struct vmtotal total;
	// Fields not set below, such as t_pw and t_vm, are reported as zero, and the padding carries
	// no stack bytes out.
	bzero(&total, sizeof(total));
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
	{
		if (p->p_flag & P_SYSTEM)
			continue;
		mtx_lock_spin(&sched_lock);
		// The state is read under sched_lock, so this early way out has to release it before
		// moving on.
		if (p->p_state == PRS_NEW) {
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		struct thread *td;
		TAILQ_FOREACH(td, &p->p_threads, td_plist)
		{
			switch (td->td_state) {
			case TDS_INHIBITED:
				// The swapped test is for equality: a thread both swapped and sleeping fails it
				// and is counted by priority below, as t_dw or t_sl.
				if ((td->td_inhibitors & TDI_LOCK) || td->td_inhibitors == TDI_SWAPPED)
					total.t_sw++;
				else if (td->td_inhibitors & (TDI_SLEEPING | TDI_SUSPENDED | TDI_IWAIT)) {
					// A lower number is a stronger priority, so a sleeper at PZERO itself still
					// goes to t_dw.
					if (td->td_priority <= PZERO)
						total.t_dw++;
					else
						total.t_sl++;
				}
				break;
			// Runnable but not on a run queue, so it is kept out of t_rq.
			case TDS_CAN_RUN:
				total.t_sw++;
				break;
			case TDS_RUNQ:
			case TDS_RUNNING:
				total.t_rq++;
				break;
			default:
				break;
			}
		}
		mtx_unlock_spin(&sched_lock);
		// No process holds pages in flight: there are no pagers yet, so
		// no process adds to the paging-wait count, and user memory is
		// anonymous pages outside any object.
	}
	sx_sunlock(&allproc_lock);
	// A count of pages, not bytes.
	total.t_free = (int32_t)(cnt.v_free_count + cnt.v_cache_count);
	return SYSCTL_OUT(req, &total, sizeof(total));
}
SYSCTL_PROC(_vm, OID_AUTO, vmtotal, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, vmtotal, "S,vmtotal",
    "System virtual memory statistics");

// The averages are fixed-point: a reader divides each by the scale, so 3072 with a scale of 2048
// is a load of 1.5. The casts keep the reply at 16 bytes whatever the width of the kernel's own
// fields.
static int sysctl_vm_loadavg(SYSCTL_HANDLER_ARGS)
{
	// The 32-bit machine's record: three load averages and the scale.
	uint32_t rec[4] = {(uint32_t)averunnable.ldavg[0], (uint32_t)averunnable.ldavg[1], (uint32_t)averunnable.ldavg[2],
	    (uint32_t)averunnable.fscale};
	return SYSCTL_OUT(req, rec, sizeof(rec));
}
SYSCTL_PROC(_vm, OID_AUTO, loadavg, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_vm_loadavg, "S,loadavg",
    "Machine loadaverage history");

// One line a kernel map: bounds and bytes in use.
static int vm_kvm_use(SYSCTL_HANDLER_ARGS)
{
	// kmem_map may be the kernel map itself; its slot is then null and skipped below, so one map
	// is not listed twice.
	struct {
		struct vm_map *map;
		const char *name;
	} maps[] = {{kernel_map, "kernel"}, {kmem_map != kernel_map ? kmem_map : nullptr, "kmem"},
	    {clean_map, "clean"}, {buffer_map, "buffer"}, {pager_map, "pager"}, {exec_map, "exec"},
	    {pipe_map, "pipe"}};
	for (auto &m : maps) {
		if (m.map == nullptr)
			continue;
		vm_offset_t start, stop;
		vm_map_bounds(m.map, &start, &stop);
		char line[73];
		int n = snprintf(line, sizeof(line), "0x%0lx 0x%0lx 0x%0lx %s\n", (unsigned long)start, (unsigned long)stop,
		    (unsigned long)vm_map_used(m.map), m.name);
		// snprintf returns the length it wanted, not what it stored, so a cut line is clamped to
		// the 72 characters in the buffer. With 64-bit longs the longest line here is 3 * 18
		// digits and prefixes, 3 spaces, a 6-letter name and the newline, 64 in all; a longer map
		// name could reach the clamp.
		if (n >= (int)sizeof(line))
			n = (int)sizeof(line) - 1;
		// The length leaves out the terminator, so successive lines join into one text.
		int error = SYSCTL_OUT(req, line, (size_t)n);
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_PROC(_vm_stats_misc, OID_AUTO, kvm, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, vm_kvm_use, "A",
    "kernel vm usage summary. format: start, stop, inuse, name");
