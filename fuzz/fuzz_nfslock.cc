// The NFS lock device as a lock daemon drives it: each input is a run of
// answers of any size and content written to /dev/nfslock, unlock requests
// of any range queued by this process through a node of an NFS mount
// (unlocks do not wait for an answer), reads of any size, and the device
// closed and opened again. Every call must come back as 0 or an errno the
// device gives; after the input the device is closed and no request record
// may be left.
//
// Input: records of [1 byte: op][1 byte: length][bytes].
//        op & 3: 0 an answer of the bytes (op bit 2: its pid and start
//        time are this process's, its sequence number the last one);
//        1 an unlock of the range the bytes give (start, length, origin);
//        2 a read of length * 2 bytes (a read of a whole record only when
//        one is queued); 3 close and open again.
#include "fuzz/kfuzz_op_records.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/nfsclient/nfs.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sys/abi/nfslock.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_devopen.h"

MALLOC_DECLARE(M_NFSLOCK);

namespace {

int fz_fd = -1;
int fz_queued;
struct lockd_msg fz_last;
bool fz_have_last;

// A node of an NFS version 3 mount, as much of it as a lock request reads.
struct mount fz_mount;
struct nfsmount fz_nmp;
struct nfsnode fz_np;
struct vnode fz_vp;
struct sockaddr fz_addr = {16, 2, {0x08, 0x01, (char)192, 0, 2, 2}};

void fz_open(void)
{
	int error = kt_devopen(curthread, "nfslock", FREAD | FWRITE, &fz_fd);
	if (error != 0)
		panic("fuzz_nfslock: no /dev/nfslock (%d)", error);
	fz_queued = 0;
}

void fz_close(void)
{
	kern_close(curthread, fz_fd);
	fz_fd = -1;
	if (malloc_type_inuse(M_NFSLOCK) != 0)
		panic("fuzz_nfslock: %ju bytes of requests left after the close",
		    (uintmax_t)malloc_type_inuse(M_NFSLOCK));
}

int fz_rw(bool write, void *buf, int len)
{
	struct iovec iov = {buf, (uint32_t)len};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = -1;
	uio.uio_resid = len;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = write ? UIO_WRITE : UIO_READ;
	uio.uio_td = curthread;
	return write ? kern_writev(curthread, fz_fd, &uio) : kern_readv(curthread, fz_fd, &uio);
}

void fz_setup(void)
{
	fz_mount.mnt_data = &fz_nmp;
	fz_nmp.nm_flags = NFSMNT_NFSV3;
	fz_nmp.nm_addr = &fz_addr;
	static uint8_t fh[40];
	for (int i = 0; i < (int)sizeof(fh); i++)
		fh[i] = (uint8_t)i;
	fz_np.n_fhptr = fh;
	fz_np.n_fhlen = sizeof(fh);
	fz_vp.v_mount = &fz_mount;
	fz_vp.v_data = &fz_np;
	fz_open();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0)
		fz_setup();
	kfuzz_op_records(data, size, SIZE_MAX, [](uint8_t op, const uint8_t *b, size_t len) {
		int error;
		switch (op & 3) {
		case 0: {
			uint8_t ans[256] = {};
			memcpy(ans, b, len);
			if ((op & 4) != 0 && len >= sizeof(struct lockd_ans)) {
				struct lockd_ans a;
				memcpy(&a, ans, sizeof(a));
				a.la_pid = curthread->td_proc->p_pid;
				if (fz_have_last) {
					a.la_start = fz_last.lm_start;
					a.la_seq = fz_last.lm_seq;
				}
				memcpy(ans, &a, sizeof(a));
			}
			error = fz_rw(true, ans, (int)len);
			if (error != 0 && error != EOPNOTSUPP && error != EINVAL && error != ESRCH && error != EPIPE)
				panic("fuzz_nfslock: an answer gave %d", error);
			// A transfer of nothing never reaches the device.
			if (error == 0 && len != 0 && len != sizeof(struct lockd_ans))
				panic("fuzz_nfslock: an answer of %zu bytes taken", len);
			break;
		}
		case 1: {
			uint8_t r[18] = {};
			memcpy(r, b, len < sizeof(r) ? len : sizeof(r));
			struct flock fl = {};
			memcpy(&fl.l_start, r, 8);
			memcpy(&fl.l_len, r + 8, 8);
			fl.l_whence = (int16_t)(r[16] % 4);
			fl.l_type = F_UNLCK;
			struct vop_advlock_args ap = {};
			ap.a_vp = &fz_vp;
			ap.a_op = F_UNLCK;
			ap.a_fl = &fl;
			ap.a_flags = F_POSIX | (r[17] & F_WAIT);
			error = nfs_dolock(&ap);
			if (error == 0)
				fz_queued++;
			else if (error != EINVAL && error != EOVERFLOW && error != EOPNOTSUPP)
				panic("fuzz_nfslock: an unlock gave %d", error);
			if (error == EOPNOTSUPP && fz_fd >= 0)
				panic("fuzz_nfslock: no daemon while the device is open");
			break;
		}
		case 2: {
			int n = (int)(len * 2);
			if (n == (int)sizeof(struct lockd_msg) && fz_queued == 0)
				break;
			uint8_t buf[512];
			error = fz_rw(false, buf, n);
			if (n != (int)sizeof(struct lockd_msg)) {
				if (error != (n == 0 ? 0 : EOPNOTSUPP))
					panic("fuzz_nfslock: a read of %d bytes gave %d", n, error);
				break;
			}
			if (error != 0)
				panic("fuzz_nfslock: a read of a queued request gave %d", error);
			fz_queued--;
			memcpy(&fz_last, buf, sizeof(fz_last));
			fz_have_last = true;
			if (fz_last.lm_version != LOCKD_MSG_VERSION || fz_last.lm_reserved != 0 ||
			    fz_last.lm_fl.l_type != F_UNLCK || fz_last.lm_fh_len != sizeof(uint8_t[40]))
				panic("fuzz_nfslock: a request read back damaged");
			break;
		}
		case 3:
			fz_close();
			fz_open();
			break;
		}
	});
	fz_close();
	fz_open();
	return 0;
}
