// Executing hosted stand-in programs: while the bootstrap device file
// system is the root (no files to run), the table of programs by path
// stands in for it, and a process that executes one runs the program's
// native code as its user side. A root of files turns the table off.
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscall_hosted.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_HOSTEXEC, "hostexec", "hosted program images");

static struct mtx hosted_ref_mtx;
MTX_SYSINIT(hosted_ref, &hosted_ref_mtx, "hosted image refs", MTX_DEF);

struct hosted_image *hosted_image_hold(struct hosted_image *img)
{
	if (img == nullptr)
		return nullptr;
	mtx_lock(&hosted_ref_mtx);
	img->hi_refs++;
	mtx_unlock(&hosted_ref_mtx);
	return img;
}

void hosted_image_drop(struct hosted_image *img)
{
	if (img == nullptr)
		return;
	mtx_lock(&hosted_ref_mtx);
	KASSERT(img->hi_refs > 0, ("hosted_image_drop: %p has no references", (void *)img));
	u_int left = --img->hi_refs;
	mtx_unlock(&hosted_ref_mtx);
	if (left == 0) {
		free(img, M_HOSTEXEC);
	}
}

static int root_mounted;

void hosted_mountroot(void)
{
	if (root_mounted)
		return;
	if (bootverbose)
		printf("Stand-in programs for the bootstrap root (%d programs)\n", SET_COUNT(hosted_program_set));
	root_mounted = 1;
}

static const struct hosted_program *hosted_lookup(const char *path)
{
	struct hosted_program **pp;
	SET_FOREACH(pp, hosted_program_set)
		if (strcmp((*pp)->hp_path, path) == 0)
			return *pp;
	return nullptr;
}

// A program of the table, native code. Its arguments must fit the record's
// small block.
int hosted_execve_standin(struct thread *td, const char *path, struct image_args *args)
{
	struct proc *p = td->td_proc;
	if (!root_mounted)
		return ENOENT;
	const struct hosted_program *prog = hosted_lookup(path);
	if (prog == nullptr)
		return ENOENT;
	size_t used = (size_t)(args->begin_envv - args->begin_argv);
	if (args->argc > HOSTED_MAXARGS || used > sizeof(((struct hosted_image *)nullptr)->hi_strings))
		return E2BIG;

	struct hosted_image *img = (struct hosted_image *)malloc(sizeof(*img), M_HOSTEXEC, M_WAITOK | M_ZERO);
	img->hi_prog = prog;
	img->hi_refs = 1;
	bcopy(args->begin_argv, img->hi_strings, used);
	char *s = img->hi_strings;
	for (uint32_t i = 0; i < args->argc; i++) {
		img->hi_argv[i] = s;
		s += strlen(s) + 1;
	}
	img->hi_argc = (int)args->argc;
	img->hi_argv[args->argc] = nullptr;

	// The argument block a process listing shows.
	struct pargs *pa = nullptr;
	if (ps_arg_cache_limit >= used + 12) {
		pa = pargs_alloc((int)used);
		bcopy(img->hi_strings, pa->ar_args, used);
	}

	const char *base = path;
	for (const char *c = path; *c != '\0'; c++)
		if (*c == '/')
			base = c + 1;
	PROC_LOCK(p);
	struct hosted_image *old = p->p_image;
	struct pargs *oldpa = p->p_args;
	p->p_image = img;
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

// Programs read from files: ARM code the emulator runs from entry.
static const uint8_t hosted_file_marker[1] = {0};
static const struct hosted_program hosted_file_program = {"", nullptr, hosted_file_marker};

struct hosted_image *hosted_file_image(uint32_t entry, uint32_t sp)
{
	struct hosted_image *img = (struct hosted_image *)malloc(sizeof(*img), M_HOSTEXEC, M_WAITOK | M_ZERO);
	img->hi_prog = &hosted_file_program;
	img->hi_refs = 1;
	img->hi_entry = entry;
	img->hi_sp = sp;
	return img;
}

void hosted_exec_return(struct thread *td)
{
	struct hosted_image *img = td->td_proc->p_image;
	// An ARM caller goes on in its own loop from the new registers;
	// anything else starts the new program here.
	if (td->td_frame != nullptr && arm_user_active(td) && img->hi_prog->hp_elf != nullptr) {
		arm_user_exec(td, img->hi_entry, img->hi_sp);
		return;
	}
	hosted_user_mode(td);
}

void hosted_exec_release(struct proc *p)
{
	PROC_LOCK(p);
	struct hosted_image *img = p->p_image;
	p->p_image = nullptr;
	PROC_UNLOCK(p);
	hosted_image_drop(img);
	if (curthread->td_proc == p)
		arm_user_release(curthread);
}

int hosted_fork(int number, int rfflags, int (*child)(void *), void *arg, pid_t *pidp)
{
	struct thread *td = curthread;
	td->td_ucont = child;
	td->td_ucont_arg = arg;
	register_t args[1] = {(register_t)rfflags}, rv[2] = {0, 0};
	int error = syscall_enter(number, args, number == SYS_rfork ? 1 : 0, rv);
	td->td_ucont = nullptr;
	td->td_ucont_arg = nullptr;
	if (error == 0 && pidp != nullptr)
		*pidp = (pid_t)rv[0];
	return error;
}

void hosted_user_mode(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct hosted_image *img = p->p_image;
	register_t rv[2];
	register_t status = 0;
	int (*cont)(void *) = td->td_ucont;
	if (cont != nullptr) {
		// A forked stand-in: the child's side of hosted_fork.
		void *arg = td->td_ucont_arg;
		td->td_ucont = nullptr;
		td->td_ucont_arg = nullptr;
		sched_userret(td);
		status = cont(arg);
	} else if (img != nullptr && img->hi_prog->hp_elf != nullptr && arm_user_forked(td)) {
		sched_userret(td);
		arm_user_fork_return(td);
	} else if (img != nullptr && img->hi_prog->hp_elf != nullptr && !(p->p_acflag & AFORK)) {
		sched_userret(td);
		arm_user_mode(td, img->hi_entry, img->hi_sp);
	} else if (img != nullptr && !(p->p_acflag & AFORK)) {
		// A program just executed starts at its beginning; a child
		// forked without a function has no code of its own to run.
		sched_userret(td);
		status = img->hi_prog->hp_main(img->hi_argc, img->hi_argv);
	}
	syscall_enter(SYS_exit, &status, 1, rv);
	panic("hosted_user_mode: exit returned");
}
