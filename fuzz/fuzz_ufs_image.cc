// UFS images from outside: each input is a whole disk image (the seeds are
// small UFS1 and UFS2 images makefs made, with files reached through direct
// and indirect blocks, directories of several blocks, short and long
// symbolic links), behind a test disk driver. It is mounted read-only over
// the root and walked: every name listed is looked up, its attributes read,
// a file read to its end, a link read. Every answer must be 0 or an errno
// the file system gives for damage (EIO, and what lookup and reads say);
// a crash, a sanitizer report, a panic, another errno or a walk that never
// ends (the fuzzer's time-out) is a finding. When the image takes a
// read-write mount (forced past the clean flag) the same walk runs and then
// files and directories are made, written, grown, cut, renamed and removed,
// each answering 0 or an errno of damage or of a full disk, and two
// snapshots are taken, read whole, kept up to date while files change,
// made active again by a change to read-only and back, and removed. The file system
// is unmounted and the disk taken away again; writes land in a private copy
// of the input.
//
// Input: the image (at most 1 MiB; the disk is the input rounded up to
// whole sectors).
#include "fuzz/fs_image_walk.h"

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

namespace {

const int ufs_ok[] = {EIO, ENOENT, ENOTDIR, EINVAL, EFBIG, EOVERFLOW, ENAMETOOLONG, ELOOP, EISDIR, EOPNOTSUPP, EACCES, 0};
// What the changes of the write phase may meet on a damaged or full disk.
const int ufs_ok_rw[] = {ENOSPC, EEXIST, ENOTEMPTY, EMLINK, EPERM, 0};

// The same bytes read again from inside a record, once plainly and once
// asking for cookies (which start at the block's start): each cookie lies
// past the one before, within what was read.
void fz_readdir_inside(struct vnode *vp, const char *path, off_t off)
{
	struct thread *td = curthread;
	char *buf = (char *)malloc(4096, M_TEMP, M_WAITOK);
	for (int withcookies = 0; withcookies < 2; withcookies++) {
		off_t from = off + 5;
		struct iovec iov = {buf, 4096};
		struct uio uio = {&iov, 1, from, 4096, UIO_SYSSPACE, UIO_READ, td};
		int eof = 0, ncookies = 0;
		u_long *cookies = nullptr;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		struct vop_readdir_args a = {&vop_readdir_desc, vp, &uio, td->td_ucred, &eof,
			withcookies ? &ncookies : nullptr, withcookies ? &cookies : nullptr};
		int error = VOP_READDIR_APV(vp->v_op, &a);
		VOP_UNLOCK(vp, 0, td);
		fz_expect(error, "readdir inside a record", path);
		off_t start = withcookies ? from & ~(off_t)511 : from;
		if (error == 0 && uio.uio_offset - start != 4096 - uio.uio_resid)
			panic("fuzz_ufs_image: readdir of %s moved %jd for %d bytes", path, (intmax_t)(uio.uio_offset - start),
			    4096 - uio.uio_resid);
		off_t prev = start;
		for (int i = 0; i < ncookies; i++) {
			if ((off_t)cookies[i] <= prev || (off_t)cookies[i] > uio.uio_offset)
				panic("fuzz_ufs_image: readdir of %s gave cookie %lu after %jd", path, cookies[i], (intmax_t)prev);
			prev = (off_t)cookies[i];
		}
		if (cookies != nullptr)
			free(cookies, M_TEMP);
	}
	free(buf, M_TEMP);
}

// Changes of every kind on the mounted image.
void fz_changes()
{
	struct thread *td = curthread;
	fz_grow_and_cut("/./w");
	fz_expect(kern_mkdir(td, "/./wd", UIO_SYSSPACE, 0755), "mkdir", "/./wd");
	fz_create("/./wd/x");
	fz_write("/./wd/x", 0, 9000);
	fz_expect(kern_link(td, "/./wd/x", "/./wd/y", UIO_SYSSPACE), "link", "/./wd/y");
	fz_expect(kern_rename(td, "/./wd/x", "/./wx", UIO_SYSSPACE), "rename", "/./wd/x");
	fz_expect(kern_rename(td, "/./wd", "/./d/wd", UIO_SYSSPACE), "rename", "/./wd");
	fz_expect(kern_symlink(td, "a/short/target", "/./ws", UIO_SYSSPACE), "symlink", "/./ws");
	char longt[300];
	memset(longt, 'l', sizeof(longt) - 1);
	longt[sizeof(longt) - 1] = '\0';
	fz_expect(kern_symlink(td, longt, "/./wl", UIO_SYSSPACE), "symlink", "/./wl");
	fz_expect(kern_mkfifo(td, "/./wp", UIO_SYSSPACE, 0600), "mkfifo", "/./wp");
	fz_expect(kern_unlink(td, "/./wx", UIO_SYSSPACE), "unlink", "/./wx");
	fz_expect(kern_unlink(td, "/./d/wd/y", UIO_SYSSPACE), "unlink", "/./d/wd/y");
	fz_expect(kern_unlink(td, "/./wd/y", UIO_SYSSPACE), "unlink", "/./wd/y");
	fz_expect(kern_rmdir(td, "/./d/wd", UIO_SYSSPACE), "rmdir", "/./d/wd");
	fz_expect(kern_rmdir(td, "/./wd", UIO_SYSSPACE), "rmdir", "/./wd");
	// Two gaps of one directory block packed for a longer name, then the
	// directory shrunk by a create once its last block is empty.
	fz_expect(kern_unlink(td, "/./d/e/name_of_entry_3", UIO_SYSSPACE), "unlink", "/./d/e/name_of_entry_3");
	fz_expect(kern_unlink(td, "/./d/e/name_of_entry_5", UIO_SYSSPACE), "unlink", "/./d/e/name_of_entry_5");
	fz_create("/./d/e/a_name_that_needs_both_gaps_of_the_block");
	for (int i = 20; i <= 40; i++) {
		char name[64];
		snprintf(name, sizeof(name), "/./d/e/name_of_entry_%d", i);
		fz_expect(kern_unlink(td, name, UIO_SYSSPACE), "unlink", name);
	}
	fz_create("/./d/e/n");
	fz_expect(kern_unlink(td, "/./w", UIO_SYSSPACE), "unlink", "/./w");
	// Two snapshots of what the image holds now (the second leaving the
	// first out of its view), read back whole by the walk and given back.
	static const char *const snaps[] = {"/./snapf", "/./snapg"};
	for (const char *snap : snaps) {
		int error = kernel_vmount(MF_UPDATE | MF_SNAPSHOT, "fstype", "ufs", "fspath", "/", "from", snap, nullptr);
		fz_expect(error == EBUSY ? 0 : error, "snapshot", snap);
	}
	fz_walk_root();
	// Live blocks rewritten and freed under the snapshots, which copy or
	// take them; then the snapshots made active again from the disk by a
	// change to read-only and back, and the same once more.
	fz_create("/./cw");
	fz_write("/./cw", 0, 20000);
	fz_write("/./d/e/n", 0, 3000);
	fz_expect(kern_unlink(td, "/./cw", UIO_SYSSPACE), "unlink", "/./cw");
	int error = kernel_vmount(MF_UPDATE | MF_RDONLY, "fstype", "ufs", "fspath", "/", nullptr);
	fz_expect(error == EBUSY ? 0 : error, "downgrade", "/");
	if (error == 0) {
		error = kernel_vmount(MF_UPDATE | MF_FORCE, "fstype", "ufs", "fspath", "/", "rw", "", nullptr);
		fz_expect(error, "upgrade", "/");
	}
	// Not read-write again: the unmount gives the snapshots back.
	if (error != 0)
		return;
	fz_write("/./d/e/n", 0, 5000);
	fz_walk_root();
	fz_expect(kern_unlink(td, "/./snapf", UIO_SYSSPACE), "unlink", "/./snapf");
	fz_expect(kern_unlink(td, "/./snapg", UIO_SYSSPACE), "unlink", "/./snapg");
}

const struct fz_image ufs_image = {
	.target = "fuzz_ufs_image",
	.fstype = "ufs",
	.disk = "fzufs",
	.ok = ufs_ok,
	.ok_rw = ufs_ok_rw,
	.round = fz_readdir_inside,
};

int fz_mount(const char *from, bool rw)
{
	// Read-write forced past the clean flag; clustered, so that the block
	// map's runs drive the transfers.
	return rw ? kernel_vmount(MF_FORCE, "fstype", "ufs", "fspath", "/", "from", from, "clusterr", "", "clusterw", "",
			nullptr)
		  : kernel_vmount(MF_RDONLY, "fstype", "ufs", "fspath", "/", "from", from, "clusterr", "", nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	return fz_image_ro_rw(&ufs_image, data, size, fz_mount, fz_changes);
}
