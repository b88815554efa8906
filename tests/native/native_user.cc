// The test kernels' native user side: the table of native programs that
// stand in for files under the bootstrap root, their exec, and the start
// of a process whose user side is native code (a program of the table, or
// the child of hosted_fork).
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "tests/native/hosted_program.h"
#include "tests/native/native_thread.h"
#include "tests/native/syscall_hosted.h"

static const struct hosted_program *hosted_lookup(const char *path)
{
	struct hosted_program **pp;
	SET_FOREACH(pp, hosted_program_set)
		if (strcmp((*pp)->hp_path, path) == 0)
			return *pp;
	return nullptr;
}

// A program of the table. Its arguments must fit the record's small block.
static int native_exec(struct thread *td, const char *path, struct image_args *args)
{
	struct proc *p = td->td_proc;
	if (!vfs_root_bootstrap)
		return ENOENT;
	const struct hosted_program *prog = hosted_lookup(path);
	if (prog == nullptr)
		return ENOENT;
	size_t used = (size_t)(args->begin_envv - args->begin_argv);
	if (args->argc > HOSTED_MAXARGS || used > sizeof(((struct native_image *)nullptr)->ni_strings))
		return E2BIG;

	auto *ni = (struct native_image *)malloc(sizeof(struct native_image), M_HOSTEXEC, M_WAITOK | M_ZERO);
	ni->ni_img.hi_refs = 1;
	ni->ni_img.hi_native = true;
	ni->ni_prog = prog;
	bcopy(args->begin_argv, ni->ni_strings, used);
	char *s = ni->ni_strings;
	for (uint32_t i = 0; i < args->argc; i++) {
		ni->ni_argv[i] = s;
		s += strlen(s) + 1;
	}
	ni->ni_argc = (int)args->argc;
	ni->ni_argv[args->argc] = nullptr;

	// The argument block a process listing shows.
	struct pargs *pa = nullptr;
	if (ps_arg_cache_limit >= used + 12) {
		pa = pargs_alloc((int)used);
		bcopy(ni->ni_strings, pa->ar_args, used);
	}

	const char *base = path;
	for (const char *c = path; *c != '\0'; c++)
		if (*c == '/')
			base = c + 1;
	PROC_LOCK(p);
	struct hosted_image *old = p->p_image;
	struct pargs *oldpa = p->p_args;
	p->p_image = &ni->ni_img;
	p->p_args = pa;
	p->p_acflag &= ~AFORK;
	p->p_flag |= P_EXEC;
	p->p_flag &= ~P_INEXEC;
	// The new program has none of the old one's handlers.
	execsigs(p);
	KNOTE_LOCKED(&p->p_klist, NOTE_EXEC);
	bzero(p->p_comm, sizeof(p->p_comm));
	strlcpy(p->p_comm, base, sizeof(p->p_comm));
	strlcpy(td->td_name, p->p_comm, sizeof(td->td_name));
	// A vfork parent waits no longer.
	if (p->p_flag & P_PPWAIT) {
		p->p_flag &= ~P_PPWAIT;
		wakeup(p->p_pptr);
	}
	PROC_UNLOCK(p);
	pargs_drop(oldpa);
	hosted_image_drop(old);
	return 0;
}

int hosted_fork(int number, int rfflags, int (*child)(void *), void *arg, pid_t *pidp)
{
	struct thread *td = curthread;
	native_td_set_ucont(td, child, arg);
	register_t args[1] = {(register_t)rfflags}, rv[2] = {0, 0};
	int error = syscall_enter(number, args, number == SYS_rfork ? 1 : 0, rv);
	native_td_set_ucont(td, nullptr, nullptr);
	if (error == 0 && pidp != nullptr)
		*pidp = (pid_t)rv[0];
	return error;
}

// A forked child of native code runs its function; a native program just
// executed starts at its beginning. Anything else is the kernel's to run.
static void native_user_mode(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct native_image *ni = native_image_of(p->p_image);
	register_t rv[2];
	register_t status = 0;
	void *arg = nullptr;
	int (*cont)(void *) = native_td_take_ucont(td, &arg);
	if (cont != nullptr) {
		sched_userret(td);
		status = cont(arg);
	} else if (ni != nullptr && !(p->p_acflag & AFORK)) {
		sched_userret(td);
		status = ni->ni_prog->hp_main(ni->ni_argc, ni->ni_argv);
	} else {
		return;
	}
	syscall_enter(SYS_exit, &status, 1, rv);
	panic("native_user_mode: exit returned");
}

static const struct hosted_native_ops native_user_ops = {native_exec, native_user_mode};

static void native_user_init(void *)
{
	hosted_native = &native_user_ops;
	if (bootverbose)
		printf("Native stand-in programs for the bootstrap root (%d programs)\n", SET_COUNT(hosted_program_set));
}
SYSINIT(native_user, SI_SUB_EXEC, SI_ORDER_ANY, native_user_init, nullptr);
