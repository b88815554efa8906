// The start-up walk and the first processes.
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

struct sysinit **sysinit, **sysinit_end;
struct sysinit **newsysinit, **newsysinit_end;

int bootverbose;
int cold = 1;
struct proc *initproc;

// A placeholder, so the set is never empty; level 0 is never run.
static void sysinit_placeholder(void *) {}
SYSINIT(placeholder, SI_SUB_DUMMY, SI_ORDER_ANY, sysinit_placeholder, nullptr);

static bool sysinit_before(const struct sysinit *a, const struct sysinit *b)
{
	return a->subsystem < b->subsystem ||
	    (a->subsystem == b->subsystem && a->order < b->order);
}

void sysinit_add(struct sysinit **set, struct sysinit **set_end)
{
	struct sysinit **base, **end;
	if (newsysinit != nullptr) {
		base = newsysinit;
		end = newsysinit_end;
	} else {
		base = sysinit;
		end = sysinit_end;
	}
	size_t count = (size_t)(set_end - set) + (size_t)(end - base);
	struct sysinit **merged = (struct sysinit **)malloc(count * sizeof(*merged), M_TEMP, M_NOWAIT);
	if (merged == nullptr)
		panic("cannot malloc for sysinit");
	struct sysinit **xipp = merged;
	for (struct sysinit **sipp = base; sipp < end; sipp++)
		*xipp++ = *sipp;
	for (struct sysinit **sipp = set; sipp < set_end; sipp++)
		*xipp++ = *sipp;
	if (newsysinit != nullptr)
		free(newsysinit, M_TEMP);
	newsysinit = merged;
	newsysinit_end = merged + count;
}

void mi_startup(void)
{
	if (sysinit == nullptr) {
		sysinit = SET_BEGIN(sysinit_set);
		sysinit_end = SET_LIMIT(sysinit_set);
	}
restart:
	// Exchange sort: equal keys keep the order the exchanges leave them in.
	for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
		for (struct sysinit **xipp = sipp + 1; xipp < sysinit_end; xipp++) {
			if (sysinit_before(*xipp, *sipp)) {
				struct sysinit *save = *sipp;
				*sipp = *xipp;
				*xipp = save;
			}
		}
	}
	for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
		struct sysinit *sip = *sipp;
		if (sip->subsystem == SI_SUB_DUMMY || sip->subsystem == SI_SUB_DONE)
			continue;
		(*sip->func)(sip->udata);
		sip->subsystem = SI_SUB_DONE;
		if (newsysinit != nullptr) {
			if (sysinit != SET_BEGIN(sysinit_set))
				free(sysinit, M_TEMP);
			sysinit = newsysinit;
			sysinit_end = newsysinit_end;
			newsysinit = nullptr;
			newsysinit_end = nullptr;
			goto restart;
		}
	}
	panic("Shouldn't get here!");
}

static void set_boot_verbose(void *)
{
	if (boothowto & RB_VERBOSE)
		bootverbose++;
}
SYSINIT(boot_verbose, SI_SUB_TUNABLES, SI_ORDER_ANY, set_boot_verbose, nullptr);

// The banner.
static void print_caddr_t(void *data) { printf("%s", (const char *)data); }
SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(trademark, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, trademark);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_THIRD, print_caddr_t, version);

// Process 0, the swapper. What needs the process, thread and scheduler
// modules is filled in as those modules arrive.
static void proc0_init(void *)
{
	struct proc *p = &proc0;
	struct thread *td = &thread0;
	p->p_pid = 0;
	strlcpy(p->p_comm, "swapper", sizeof(p->p_comm));
	strlcpy(td->td_name, "swapper", sizeof(td->td_name));
	td->td_priority = 68;
	td->td_base_pri = 160;
}
SYSINIT(p0init, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

static void proc0_post(void *)
{
	// Seeds the kernel's pseudo-random function; the process start times
	// and switch bookkeeping follow with the clocks.
	srandom(1);
}
SYSINIT(p0post, SI_SUB_PROC0_POST, SI_ORDER_FIRST, proc0_post, nullptr);

// Process 1 is created stopped here and released at kick_init; it then runs
// start_init. Both wait for fork and the scheduler.
static void create_init(void *) {}
SYSINIT(init, SI_SUB_CREATE_INIT, SI_ORDER_FIRST, create_init, nullptr);

static void kick_init(void *) {}
SYSINIT(kickinit, SI_SUB_KTHREAD_INIT, SI_ORDER_FIRST, kick_init, nullptr);
