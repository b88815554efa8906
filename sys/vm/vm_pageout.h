#ifndef _VM_VM_PAGEOUT_H_
#define _VM_VM_PAGEOUT_H_

// The page daemon and the memory-pressure reports.
#include "sys/mutex.h"
#include "sys/types.h"

struct vm_page;
struct proc;

extern struct proc *pageproc;
extern int vm_pageout_page_count;     // laundering cluster, pages
extern int vm_max_launder;
extern int low_mem_signal_enabled, low_mem_sig_interval, low_mem_sig_count;
extern int vm_do_kill_bigprocs;

// Hints of the memory filter's events.
inline constexpr long VM_MEM_HINT_LOW = 1;       // memory is low
inline constexpr long VM_MEM_HINT_SCANNED = 2;   // a page-daemon scan finished

int vm_pageout_flush(struct vm_page **mc, int count, int flags);
int vm_pageout_clean(struct vm_page *m);
bool pageout_yield(struct mtx *lock, struct vm_page *m, struct vm_page *marker, struct vm_page **next, int *counter);

// The memory filter's event list.
void vm_pressure_post(long hint);
int vm_pressure_knote_init(void);
int log_vm_page_crunch(void);
int log_kmem_map_crunch(void);
extern int vm_mem_pressure, vm_pressure_count, kmem_pressure, kmem_pressure_count;

// The uncache daemon "vmuncachedaemon".
extern struct proc *vmuncacheproc;
extern int vm_uncache_freepg;
void vmuncachedaemon_wakeup(void);

#endif
