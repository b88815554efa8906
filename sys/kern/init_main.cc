// The start-up walk and the first processes.
#include "sys/mac.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/cpuhog.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "sys/ucred.h"
#include "sys/vm/vm_kern.h"

struct sysinit **sysinit, **sysinit_end;
struct sysinit **newsysinit, **newsysinit_end;

int bootverbose;
int cold = 1;
struct proc *initproc;
struct ksegrp ksegrp0;
int init_started;
static struct session session0;
static struct pgrp pgrp0;

char init_path[MAXPATHLEN] = "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/sysinstall";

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

// Process 0, the swapper, and the modules its set-up starts.
static void proc0_init(void *)
{
	struct proc *p = &proc0;
	struct thread *td = &thread0;
	struct ksegrp *kg = &ksegrp0;

	procinit();
	threadinit();
	schedinit();
	sleepinit();

	LIST_INSERT_HEAD(&allproc, p, p_list);
	LIST_INSERT_HEAD(PIDHASH(0), p, p_hash);
	mtx_init(&pgrp0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
	p->p_pgrp = &pgrp0;
	LIST_INSERT_HEAD(PGRPHASH(0), &pgrp0, pg_hash);
	LIST_INIT(&pgrp0.pg_members);
	LIST_INSERT_HEAD(&pgrp0.pg_members, p, p_pglist);
	pgrp0.pg_session = &session0;
	mtx_init(&session0.s_mtx, "session", nullptr, MTX_DEF);
	session0.s_count = 1;
	session0.s_leader = p;

	p->p_flag = P_SYSTEM;
	p->p_sflag = PS_INMEM;
	p->p_state = PRS_NORMAL;
	td->td_state = TDS_RUNNING;
	kg->kg_pri_class = PRI_TIMESHARE;
	kg->kg_user_pri = PUSER;
	td->td_priority = PVM;
	td->td_base_pri = PUSER;
	td->td_oncpu = 0;
	p->p_nice = 0;
	p->p_cpulimit = RLIM_INFINITY;
	strlcpy(p->p_comm, "swapper", sizeof(p->p_comm));
	strlcpy(td->td_name, "swapper", sizeof(td->td_name));
	callout_init(&p->p_itcallout, 1);
	callout_init(&td->td_slpcallout, 1);

	p->p_ucred = crget();
	p->p_ucred->cr_ngroups = 1;
	p->p_ucred->cr_uidinfo = uifind(0);
	p->p_ucred->cr_ruidinfo = uifind(0);
	p->p_ucred->cr_prison = nullptr;
	mac_create_proc0(p->p_ucred);
	td->td_ucred = crhold(p->p_ucred);

	p->p_sigacts = sigacts_alloc();
	siginit(p);
	p->p_fd = fdinit(nullptr);

	p->p_limit = lim_alloc();
	for (int i = 0; i < RLIM_NLIMITS; i++)
		p->p_limit->pl_rlimit[i].rlim_cur = p->p_limit->pl_rlimit[i].rlim_max = RLIM_INFINITY;
	p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur = p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_max = maxfiles;
	p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur = p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_max = maxproc;
	int64_t mem = (int64_t)cnt.v_free_count * PAGE_SIZE;
	p->p_limit->pl_rlimit[RLIMIT_RSS].rlim_max = mem;
	p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_max = mem;
	p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = mem / 3;

	p->p_stats = pstats_alloc();
	// Process 0's space (vmspace0) and the VM zones of address spaces.
	// Process 0 and kernel processes keep no p_vmspace of their own.
	vm_init2();
	(void)chgproccnt(p->p_ucred->cr_ruidinfo, 1, 0);
}
SYSINIT(p0init, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

static void proc0_post(void *)
{
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		microuptime(&p->p_stats->p_start);
		p->p_rux.rux_runtime.sec = 0;
		p->p_rux.rux_runtime.frac = 0;
	}
	sx_sunlock(&allproc_lock);
	binuptime(PCPU_PTR(switchtime));
	PCPU_SET(switchticks, ticks);
	struct timespec ts;
	nanotime(&ts);
	srandom((u_long)(ts.tv_sec ^ ts.tv_nsec));
}
SYSINIT(p0post, SI_SUB_PROC0_POST, SI_ORDER_FIRST, proc0_post, nullptr);

uint32_t *start_init_args(char *page, const char *path, size_t pathlen, int howto)
{
	char *ucp = page + PAGE_SIZE;
	*--ucp = '\0';
	bool options = false;
	if (howto & RB_SINGLE) {
		*--ucp = 's';
		options = true;
	}
	if (howto & RB_LOADERX) {
		*--ucp = 'x';
		options = true;
	}
	if (howto & RB_UNATTENDED) {
		*--ucp = 'u';
		options = true;
	}
	if (!options)
		*--ucp = '-';
	*--ucp = '-';
	char *arg1 = ucp;
	*--ucp = '\0';
	ucp -= pathlen;
	bcopy(path, ucp, pathlen);
	char *arg0 = ucp;
	uint32_t *uap = (uint32_t *)((uintptr_t)ucp & ~(uintptr_t)3);
	*--uap = 0;
	*--uap = (uint32_t)(uintptr_t)arg1;
	*--uap = (uint32_t)(uintptr_t)arg0;
	return uap;
}

// Process 1's first code: mount root and run the first program found
// along the path list.
static void start_init(void *)
{
	struct thread *td = curthread;
	mtx_lock(&Giant);
	vfs_mountroot();

	// A kernel page stands in for the top page of the user stack.
	char *page = (char *)kmem_malloc(kernel_map, PAGE_SIZE, M_ZERO | M_NOWAIT);
	if (page == nullptr)
		panic("init: couldn't allocate argument space");

	char *var = getenv("init_path");
	if (var != nullptr) {
		strlcpy(init_path, var, sizeof(init_path));
		freeenv(var);
	}
	if (bootverbose)
		printf("Trying... %s\n", init_path);
	const char *next;
	for (const char *path = init_path; *path != '\0'; path = next) {
		while (*path == ':')
			path++;
		if (*path == '\0')
			break;
		for (next = path; *next != '\0' && *next != ':'; next++)
			;
		int len = (int)(next - path);
		if (bootverbose)
			printf("start_init: trying %.*s\n", len, path);
		char name[MAXPATHLEN];
		strlcpy(name, path, (size_t)len + 1 < sizeof(name) ? (size_t)len + 1 : sizeof(name));
		struct execve_args args = {name, start_init_args(page, path, (size_t)len, boothowto), nullptr};
		int error = execve(td, &args);
		if (error == 0) {
			kmem_free(kernel_map, (vm_offset_t)page, PAGE_SIZE);
			mtx_unlock(&Giant);
			init_started = 1;
			wakeup(&init_started);
			return;
		}
		if (error != ENOENT)
			printf("exec %.*s: error %d\n", len, path, error);
	}
	printf("init: not found in path %s\n", init_path);
	if (vfs_root_bootstrap)
		printf("init: no disk root: the bootstrap device file system holds no programs\n");
	panic("no init");
}

// Process 1 is created stopped here and released at kick_init.
static void create_init(void *)
{
	int error = fork1(&thread0, RFFDG | RFPROC | RFSTOPPED, 0, &initproc);
	if (error != 0)
		panic("cannot fork init: %d\n", error);
	PROC_LOCK(initproc);
	initproc->p_flag |= P_SYSTEM;
	struct ucred *oldcred = initproc->p_ucred;
	struct ucred *newcred = crget();
	crcopy(newcred, oldcred);
	mac_create_proc1(newcred);
	initproc->p_ucred = newcred;
	PROC_UNLOCK(initproc);
	crfree(oldcred);
	struct thread *td = FIRST_THREAD_IN_PROC(initproc);
	cred_update_thread(td);
	mtx_lock_spin(&sched_lock);
	initproc->p_sflag |= PS_INMEM;
	mtx_unlock_spin(&sched_lock);
	fork_set_start(td, start_init, nullptr);
}
SYSINIT(init, SI_SUB_CREATE_INIT, SI_ORDER_FIRST, create_init, nullptr);

static void kick_init(void *)
{
	struct thread *td = FIRST_THREAD_IN_PROC(initproc);
	suppress_cpu_hog_detection(0);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
}
SYSINIT(kickinit, SI_SUB_KTHREAD_INIT, SI_ORDER_FIRST, kick_init, nullptr);
