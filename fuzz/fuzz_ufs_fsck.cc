// A checking tool's repairs of a mounted UFS image from outside: the input
// is a few repair records and a disk image. The image is mounted as the
// image target does; on a read-write mount the records go to the vfs.ffs
// repair nodes with a descriptor of a file on it (link and block counts
// moved, fragment ranges and inodes freed, flags and totals changed,
// however wrong for the image), and then files are made, written, cut and
// removed over the maps as the repairs left them, and the image walked.
// A crash, a sanitizer report, a panic or a walk that never ends is a
// finding; the repairs' own answers are whatever they are.
//
// Input: [n][n records of node (1 byte, 1..11 taken modulo), value
// (8 bytes, little-endian), count (8 bytes)][the image].
#include "fuzz/fs_image_walk.h"

#include "sys/abi/fsck.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"

namespace {

const int ufs_ok[] = {EIO, ENOENT, ENOTDIR, EINVAL, EFBIG, EOVERFLOW, ENAMETOOLONG, ELOOP, EISDIR, EOPNOTSUPP, EACCES, 0};
const int ufs_ok_rw[] = {ENOSPC, EEXIST, ENOTEMPTY, EMLINK, EPERM, 0};

constexpr size_t REC = 17, MAXREC = 8;
const uint8_t *recs;
size_t nrecs;

const char *const nodes[] = {"adjrefcnt", "adjblkcnt", "freeblks", "freedirs", "freefiles", "setflags", "adjndir",
	"adjnbfree", "adjnifree", "adjnffree", "adjnumclusters"};

int64_t le64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return (int64_t)v;
}

void fz_repairs()
{
	struct thread *td = curthread;
	fz_create("/./fsck");
	if (kern_open(td, "/./fsck", UIO_SYSSPACE, O_RDONLY, 0) != 0)
		return;
	int fd = (int)td->td_retval[0];
	for (size_t i = 0; i < nrecs; i++) {
		const uint8_t *r = recs + i * REC;
		struct fsck_cmd cmd = {};
		cmd.cmd_version = FSCK_RECORD_VERSION;
		cmd.cmd_fd = fd;
		cmd.cmd_value = le64(r + 1);
		cmd.cmd_count = le64(r + 9);
		char name[48];
		snprintf(name, sizeof(name), "vfs.ffs.%s", nodes[r[0] % 11]);
		(void)kernel_sysctlbyname(td, name, nullptr, nullptr, &cmd, sizeof(cmd), nullptr, 0);
	}
	kern_close(td, fd);
	// The maps as the repairs left them, allocated from and freed into.
	fz_walk_root();
	fz_grow_and_cut("/./w");
	(void)kern_mkdir(td, "/./wd", UIO_SYSSPACE, 0755);
	fz_create("/./wd/x");
	fz_write("/./wd/x", 0, 20000);
	(void)kern_unlink(td, "/./wd/x", UIO_SYSSPACE);
	(void)kern_rmdir(td, "/./wd", UIO_SYSSPACE);
	(void)kern_unlink(td, "/./w", UIO_SYSSPACE);
	(void)kern_unlink(td, "/./fsck", UIO_SYSSPACE);
	fz_walk_root();
}

const struct fz_image ufs_image = {
	.target = "fuzz_ufs_fsck",
	.fstype = "ufs",
	.disk = "fzfsck",
	.ok = ufs_ok,
	.ok_rw = ufs_ok_rw,
};

int fz_mount(const char *from, bool rw)
{
	return rw ? kernel_vmount(MF_FORCE, "fstype", "ufs", "fspath", "/", "from", from, nullptr)
		  : kernel_vmount(MF_RDONLY, "fstype", "ufs", "fspath", "/", "from", from, nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t n = data[0] % (MAXREC + 1);
	if (size < 1 + n * REC)
		return 0;
	recs = data + 1;
	nrecs = n;
	return fz_image_ro_rw(&ufs_image, data + 1 + n * REC, size - 1 - n * REC, fz_mount, fz_repairs);
}
