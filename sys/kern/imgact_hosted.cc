// Executing hosted stand-in programs: the root file system is the table of
// programs by path, and a process that executes one runs the program's
// native code as its user side.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscall_hosted.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_HOSTEXEC, "hostexec", "hosted program images");

static int root_mounted;

void vfs_mountroot(void)
{
	if (!root_mounted && bootverbose)
		printf("Mounted root from the hosted program table (%d programs)\n", SET_COUNT(hosted_program_set));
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

int execve(struct thread *td, struct execve_args *uap)
{
	struct proc *p = td->td_proc;
	if (!root_mounted)
		return ENOENT;
	const struct hosted_program *prog = hosted_lookup(uap->fname);
	if (prog == nullptr)
		return ENOENT;

	struct hosted_image *img = (struct hosted_image *)malloc(sizeof(*img), M_HOSTEXEC, M_WAITOK | M_ZERO);
	img->hi_prog = prog;
	size_t used = 0;
	int argc = 0;
	for (const uint32_t *ap = uap->argv; ap != nullptr && *ap != 0; ap++) {
		const char *arg = (const char *)(uintptr_t)*ap;
		size_t len = strlen(arg) + 1;
		if (argc == HOSTED_MAXARGS || used + len > sizeof(img->hi_strings)) {
			free(img, M_HOSTEXEC);
			return E2BIG;
		}
		bcopy(arg, img->hi_strings + used, len);
		img->hi_argv[argc++] = img->hi_strings + used;
		used += len;
	}
	img->hi_argc = argc;
	img->hi_argv[argc] = nullptr;

	// The argument block a process listing shows.
	struct pargs *pa = pargs_alloc((int)used);
	bcopy(img->hi_strings, pa->ar_args, used);

	const char *base = uap->fname;
	for (const char *s = uap->fname; *s != '\0'; s++)
		if (*s == '/')
			base = s + 1;
	PROC_LOCK(p);
	struct hosted_image *old = p->p_image;
	struct pargs *oldpa = p->p_args;
	p->p_image = img;
	p->p_args = pa;
	p->p_acflag &= ~AFORK;
	// The new program has none of the old one's handlers.
	execsigs(p);
	strlcpy(p->p_comm, base, sizeof(p->p_comm));
	strlcpy(td->td_name, p->p_comm, sizeof(td->td_name));
	PROC_UNLOCK(p);
	pargs_drop(oldpa);
	if (old != nullptr)
		free(old, M_HOSTEXEC);
	return 0;
}

void hosted_exec_release(struct proc *p)
{
	PROC_LOCK(p);
	struct hosted_image *img = p->p_image;
	p->p_image = nullptr;
	PROC_UNLOCK(p);
	if (img != nullptr)
		free(img, M_HOSTEXEC);
}

void hosted_user_mode(struct thread *td)
{
	struct hosted_image *img = td->td_proc->p_image;
	register_t rv[2];
	register_t status = 0;
	if (img != nullptr) {
		sched_userret(td);
		status = img->hi_prog->hp_main(img->hi_argc, img->hi_argv);
	}
	syscall_enter(SYS_exit, &status, 1, rv);
	panic("hosted_user_mode: exit returned");
}
