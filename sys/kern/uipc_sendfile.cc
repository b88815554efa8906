// sendfile(2): part of a regular file sent over a connected stream socket,
// with header and trailer vectors. There are no file systems yet, so no
// descriptor is a regular file: every call ends at the file check with
// EINVAL (or the descriptor's own error), after its header and trailer
// vectors were read, and reports 0 bytes sent. The socket checks and the
// page loop wait for vnodes and their memory objects.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// The file to send, as a vnode opened for reading: there is none yet.
int fgetvp_read(struct thread *td, int fd)
{
	file_ref fp(td);
	int error = fget_read(td, fd, fp.out());
	if (error != 0)
		return error;
	// Device nodes are the only vnodes, and none is a regular file.
	return EINVAL;
}

} // namespace

int kern_sendfile(struct thread *td, struct sendfile_args *uap, struct uio *, struct uio *)
{
	mtx_lock(&Giant);
	int error = fgetvp_read(td, (int)uap->fd);
	if (error == 0 && (int64_t)((uint64_t)uap->offset_hi << 32 | (uint32_t)uap->offset_lo) < 0)
		error = EINVAL;
	if (uap->sbytes != 0) {
		uint64_t sent = 0;
		copyout(&sent, uap->sbytes, sizeof(sent));
	}
	mtx_unlock(&Giant);
	if (error == ERESTART)
		error = EINTR;
	if (error == 0)
		td->td_retval[0] = 0;
	return error;
}

int sys_sendfile(struct thread *td, struct sendfile_args *uap)
{
	struct uio *hdr = nullptr, *trl = nullptr;
	int error = 0;
	if (uap->hdtr != 0) {
		// {header iovecs, count, trailer iovecs, count}
		uint32_t h[4];
		error = copyin(uap->hdtr, h, sizeof(h));
		if (error == 0 && h[0] != 0)
			error = copyinuio(h[0], h[1], &hdr);
		if (error == 0 && h[2] != 0)
			error = copyinuio(h[2], h[3], &trl);
	}
	if (error == 0)
		error = kern_sendfile(td, uap, hdr, trl);
	free(hdr, M_IOV);
	free(trl, M_IOV);
	return error;
}
