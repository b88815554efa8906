// The process file system's register files: the first thread's general
// registers, and the floating-point and debug images this processor does
// not have (zeros; writes change nothing).
#include "fs/procfs/procfs.h"
#include "machine/ucontext.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace {

constexpr int REGS_SIZE = 68;
constexpr int FPREGS_SIZE = 100;
constexpr int DBREGS_SIZE = 32;
static_assert(sizeof(struct reg) == REGS_SIZE, "r0-r12, sp, lr, pc, status word");
static_assert(sizeof(struct fpreg) == FPREGS_SIZE, "floating-point image");

enum class image { regs, fpregs, dbregs };

int image_get(struct thread *t, image which, uint8_t *buf)
{
	switch (which) {
	case image::regs:
		return fill_regs(t, (struct reg *)buf);
	case image::fpregs:
		return fill_fpregs(t, (struct fpreg *)buf);
	case image::dbregs:
		bzero(buf, DBREGS_SIZE);
		return 0;
	}
	return EINVAL;
}

int image_set(struct thread *t, image which, const uint8_t *buf)
{
	switch (which) {
	case image::regs:
		return set_regs(t, (const struct reg *)buf);
	case image::fpregs:
		return set_fpregs(t, (const struct fpreg *)buf);
	case image::dbregs:
		return 0;
	}
	return EINVAL;
}

// The image moved between the caller and the first thread at the uio's
// offset; a write stores it back, the general and floating-point registers
// only while the process is stopped.
int procfs_doimage(struct thread *td, struct proc *p, struct uio *uio, image which, int size)
{
	alignas(uint32_t) uint8_t buf[FPREGS_SIZE];
	PROC_LOCK(p);
	if (p_candebug(td, p) != 0) {
		PROC_UNLOCK(p);
		return EPERM;
	}
	struct thread *t = FIRST_THREAD_IN_PROC(p);
	if (!(p->p_sflag & PS_INMEM) || t == nullptr || t->td_frame == nullptr) {
		PROC_UNLOCK(p);
		return EIO;
	}
	int error = image_get(t, which, buf);
	PROC_UNLOCK(p);
	if (error == 0)
		error = uiomove_frombuf(buf, size, uio);
	PROC_LOCK(p);
	if (error == 0 && uio->uio_rw == UIO_WRITE) {
		if (which != image::dbregs && !P_SHOULDSTOP(p))
			error = EBUSY;
		else if (FIRST_THREAD_IN_PROC(p) != t)
			error = EIO;
		else
			error = image_set(t, which, buf);
	}
	PROC_UNLOCK(p);
	uio->uio_offset = 0;
	return error;
}

} // namespace

int procfs_doprocregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio)
{
	return procfs_doimage(td, p, uio, image::regs, REGS_SIZE);
}

int procfs_doprocfpregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio)
{
	return procfs_doimage(td, p, uio, image::fpregs, FPREGS_SIZE);
}

int procfs_doprocdbregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio)
{
	return procfs_doimage(td, p, uio, image::dbregs, DBREGS_SIZE);
}
