// The program records of processes, and the way into a program's user
// side once exec or fork is done.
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

const struct hosted_native_ops *hosted_native;

struct hosted_image *hosted_file_image(uint32_t entry, uint32_t sp)
{
	struct hosted_image *img = (struct hosted_image *)malloc(sizeof(*img), M_HOSTEXEC, M_WAITOK | M_ZERO);
	img->hi_refs = 1;
	img->hi_entry = entry;
	img->hi_sp = sp;
	return img;
}

// The hosted machine's registers of a new program live in its record;
// hosted_exec_return loads them into an ARM caller's frame.
void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t)
{
	struct hosted_image *img = td->td_proc->p_image;
	img->hi_entry = entry;
	img->hi_sp = stack;
}

void hosted_exec_return(struct thread *td)
{
	struct hosted_image *img = td->td_proc->p_image;
	// An ARM caller goes on in its own loop from the new registers;
	// anything else starts the new program here.
	if (td->td_frame != nullptr && arm_user_active(td) && !img->hi_native) {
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

void hosted_user_mode(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (hosted_native != nullptr)
		hosted_native->hn_user_mode(td);
	struct hosted_image *img = p->p_image;
	if (img != nullptr && !img->hi_native && arm_user_forked(td)) {
		sched_userret(td);
		arm_user_fork_return(td);
	} else if (img != nullptr && !img->hi_native && !(p->p_acflag & AFORK)) {
		sched_userret(td);
		arm_user_mode(td, img->hi_entry, img->hi_sp);
	}
	// A child with no code of its own to run (forked by a caller that has
	// no user side) ends at once with status 0.
	exit1(td, 0);
}
