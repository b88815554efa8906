// Descriptor tables: what process creation and exit need until the file
// layer brings descriptors.
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_FILEDESC, "filedesc", "Open file descriptor table");

struct filedesc *fdinit(struct filedesc *)
{
	struct filedesc *fdp = (struct filedesc *)malloc(sizeof(*fdp), M_FILEDESC, M_WAITOK | M_ZERO);
	fdp->fd_refcnt = 1;
	mtx_init(&fdp->fd_mtx, "filedesc structure", nullptr, MTX_DEF);
	return fdp;
}

struct filedesc *fdcopy(struct filedesc *fdp)
{
	if (fdp == nullptr)
		return nullptr;
	struct filedesc *newfdp = fdinit(fdp);
	newfdp->fd_nfiles = fdp->fd_nfiles;
	return newfdp;
}

struct filedesc *fdshare(struct filedesc *fdp)
{
	mtx_lock(&fdp->fd_mtx);
	fdp->fd_refcnt++;
	mtx_unlock(&fdp->fd_mtx);
	return fdp;
}

void fdfree(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	if (fdp == nullptr)
		return;
	mtx_lock(&fdp->fd_mtx);
	int left = --fdp->fd_refcnt;
	mtx_unlock(&fdp->fd_mtx);
	PROC_LOCK(p);
	p->p_fd = nullptr;
	PROC_UNLOCK(p);
	if (left == 0) {
		mtx_destroy(&fdp->fd_mtx);
		free(fdp, M_FILEDESC);
	}
}
