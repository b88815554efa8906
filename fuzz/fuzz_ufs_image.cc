// UFS images from outside: each input is a whole disk image (the seeds are
// small UFS1 and UFS2 images makefs made, with files reached through direct
// and indirect blocks, directories of several blocks, short and long
// symbolic links), behind a test disk driver. It is mounted read-only over
// the root and walked: every name listed is looked up, its attributes read,
// a file read to its end, a link read. Every answer must be 0 or an errno
// the file system gives for damage (EIO, and what lookup and reads say);
// a crash, a sanitizer report, a panic, another errno or a walk that never
// ends (the fuzzer's time-out) is a finding. The file system is unmounted
// and the disk taken away again.
//
// Input: the image (at most 1 MiB; the disk is the input rounded up to
// whole sectors).
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_disk.h"
#include "sys/ioflag.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr size_t MAX_INPUT = 1 << 20;
constexpr int MAX_DEPTH = 6;
constexpr int MAX_NAMES = 400;
char *media;
int unit;
int names_seen;

void fz_strategy(struct bio *bp)
{
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, media + bp->bio_offset, bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE)
		panic("fuzz_ufs_image: a read-only mount wrote");
	bp->bio_resid = 0;
	biodone(bp);
}

void fz_settle()
{
	for (int i = 0; i < 4; i++) {
		g_waitidle();
		pause("fzufs", 1);
	}
}

void fz_expect(int error, const char *what, const char *path)
{
	switch (error) {
	case 0: case EIO: case ENOENT: case ENOTDIR: case EINVAL: case EFBIG: case EOVERFLOW: case ENAMETOOLONG:
	case ELOOP: case EISDIR: case EOPNOTSUPP: case EACCES:
		return;
	default:
		panic("fuzz_ufs_image: %s of %s answered %d", what, path, error);
	}
}

void fz_walk(const char *path, int depth);

void fz_readdir(struct vnode *vp, const char *path, int depth)
{
	struct thread *td = curthread;
	char *buf = (char *)malloc(4096, M_TEMP, M_WAITOK);
	off_t off = 0;
	for (int rounds = 0; rounds < 64; rounds++) {
		struct iovec iov = {buf, 4096};
		struct uio uio = {&iov, 1, off, 4096, UIO_SYSSPACE, UIO_READ, td};
		int eof = 0;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		struct vop_readdir_args a = {&vop_readdir_desc, vp, &uio, td->td_ucred, &eof, nullptr, nullptr};
		int error = VOP_READDIR_APV(vp->v_op, &a);
		VOP_UNLOCK(vp, 0, td);
		fz_expect(error, "readdir", path);
		int got = 4096 - uio.uio_resid;
		if (error != 0 || got <= 0 || uio.uio_offset <= off)
			break;
		off = uio.uio_offset;
		// What came back must be records a program can walk.
		for (int at = 0; at < got;) {
			struct dirent *dp = (struct dirent *)(buf + at);
			if (dp->d_reclen < 8 || at + dp->d_reclen > got || dp->d_namlen + 8 > dp->d_reclen)
				panic("fuzz_ufs_image: readdir of %s handed out a bad record at %d", path, at);
			if (dp->d_fileno != 0 && !(dp->d_namlen == 1 && dp->d_name[0] == '.') &&
			    !(dp->d_namlen == 2 && dp->d_name[0] == '.' && dp->d_name[1] == '.') && names_seen < MAX_NAMES &&
			    depth < MAX_DEPTH) {
				char child[MAXPATHLEN];
				char name[256];
				memcpy(name, dp->d_name, dp->d_namlen);
				name[dp->d_namlen] = '\0';
				if (strlen(path) + 1 + strlen(name) < sizeof(child)) {
					snprintf(child, sizeof(child), "%s/%s", path, name);
					fz_walk(child, depth + 1);
				}
			}
			at += dp->d_reclen;
		}
		if (eof)
			break;
	}
	free(buf, M_TEMP);
}

void fz_walk(const char *path, int depth)
{
	struct thread *td = curthread;
	names_seen++;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	fz_expect(error, "lookup", path);
	if (error != 0)
		return;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	struct vattr va;
	fz_expect(VOP_GETATTR(vp, &va, td->td_ucred, td), "getattr", path);
	char *buf = (char *)malloc(65536, M_TEMP, M_WAITOK);
	if (vp->v_type == VREG) {
		for (off_t off = 0; off < 1 << 20; off += 65536) {
			int resid = 0;
			error = vn_rdwr(UIO_READ, vp, buf, 65536, off, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred, nullptr,
			    &resid, td);
			fz_expect(error, "read", path);
			if (error != 0 || resid != 0)
				break;
		}
	} else if (vp->v_type == VLNK) {
		struct iovec iov = {buf, 1024};
		struct uio uio = {&iov, 1, 0, 1024, UIO_SYSSPACE, UIO_READ, td};
		fz_expect(VOP_READLINK(vp, &uio, td->td_ucred), "readlink", path);
	}
	free(buf, M_TEMP);
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type == VDIR)
		fz_readdir(vp, path, depth);
	vrele(vp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > MAX_INPUT)
		size = MAX_INPUT;
	if (size < 512)
		return 0;
	size_t disk = (size + 511) & ~(size_t)511;
	if (media == nullptr)
		media = (char *)malloc(MAX_INPUT, M_TEMP, M_WAITOK);
	bzero(media, MAX_INPUT);
	memcpy(media, data, size);
	struct disk *dp = disk_alloc();
	dp->d_name = "fzufs";
	dp->d_unit = (uint32_t)unit++;
	dp->d_strategy = fz_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = disk;
	dp->d_maxsize = 65536;
	disk_create(dp, DISK_VERSION);
	fz_settle();
	char from[32];
	snprintf(from, sizeof(from), "/dev/fzufs%u", dp->d_unit);
	int error = kernel_vmount(MF_RDONLY, "fstype", "ufs", "fspath", "/", "from", from, nullptr);
	fz_expect(error, "mount", from);
	if (error == 0) {
		names_seen = 0;
		// The new mount covers the device file system's root; "/." crosses.
		fz_walk("/.", 0);
		struct mount *mp = nullptr;
		mtx_lock(&mountlist_mtx);
		mp = TAILQ_LAST(&mountlist, mntlist);
		mtx_unlock(&mountlist_mtx);
		if (mp == nullptr || strcmp(mp->mnt_vfc->vfc_name, "ufs") != 0)
			panic("fuzz_ufs_image: the mount is not the last");
		// Forced: the mount moved this process's directories onto its
		// root, and a forced unmount moves them back.
		error = dounmount(mp, MF_FORCE, curthread);
		if (error != 0)
			panic("fuzz_ufs_image: unmount answered %d", error);
	}
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
	return 0;
}
