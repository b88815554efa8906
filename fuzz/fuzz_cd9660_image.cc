// ISO 9660 images from outside: each input is a whole disc image (the
// seeds are small genisoimage and xorriso images: plain ISO 9660, Joliet,
// Rock Ridge with long names, symbolic links, a FIFO, directories relocated
// from below the eighth level and a directory of several blocks), behind a
// test disk driver. It is mounted as "cd9660", once as the image asks and
// once without Rock Ridge, with extended attributes and version numbers,
// and walked: every name listed (with cookies) is looked up, its
// attributes read, a file read to its end, a link read, its file handle
// turned back into a node, and the number readdir gave asked for as a
// node. Every answer must be 0 or an errno the file system gives for
// damage; a crash, a sanitizer report, a panic, another errno or a walk
// that never ends (the fuzzer's time-out) is a finding. The disk is never
// written.
//
// Input: the image (at most 1 MiB; the disk is the input rounded up to
// whole sectors).
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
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
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

namespace {

constexpr size_t MAX_INPUT = 1 << 20;
constexpr int MAX_DEPTH = 8;
constexpr int MAX_NAMES = 300;
char *media;
size_t media_size;
int unit;
int names_seen;

void fz_strategy(struct bio *bp)
{
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, media + bp->bio_offset, bp->bio_bcount);
	else
		panic("fuzz_cd9660_image: a read-only file system wrote");
	bp->bio_resid = 0;
	biodone(bp);
}

void fz_settle()
{
	for (int i = 0; i < 4; i++) {
		g_waitidle();
		pause("fzcd", 1);
	}
}

void fz_expect(int error, const char *what, const char *path)
{
	switch (error) {
	case 0: case EIO: case ENOENT: case ENOTDIR: case EINVAL: case ESTALE: case EOPNOTSUPP: case EROFS:
	case ENAMETOOLONG: case ELOOP: case EACCES: case ENXIO: case EISDIR:
		return;
	default:
		panic("fuzz_cd9660_image: %s of %s answered %d", what, path, error);
	}
}

void fz_walk(const char *path, int depth);

// A node by the number readdir gave, and back through its file handle.
void fz_numbers(struct mount *mp, struct vnode *vp, uint32_t fileno, const char *path)
{
	struct vnode *nvp;
	int error = mp->mnt_op->vfs_vget(mp, fileno, (int)LK_EXCLUSIVE, &nvp);
	fz_expect(error, "vget", path);
	if (error == 0)
		vput(nvp);
	char fh[64] = {};
	if (VFS_VPTOFH(vp, fh) == 0) {
		error = VFS_FHTOVP(mp, fh, &nvp);
		fz_expect(error, "fhtovp", path);
		if (error == 0)
			vput(nvp);
	}
}

void fz_readdir(struct vnode *vp, const char *path, int depth)
{
	struct thread *td = curthread;
	char *buf = (char *)malloc(2048, M_TEMP, M_WAITOK);
	off_t off = 0;
	for (int rounds = 0; rounds < 64; rounds++) {
		struct iovec iov = {buf, 2048};
		struct uio uio = {&iov, 1, off, 2048, UIO_SYSSPACE, UIO_READ, td};
		int eof = 0, ncookies = 0;
		u_long *cookies = nullptr;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		struct vop_readdir_args a = {&vop_readdir_desc, vp, &uio, td->td_ucred, &eof, &ncookies, &cookies};
		int error = VOP_READDIR_APV(vp->v_op, &a);
		VOP_UNLOCK(vp, 0, td);
		fz_expect(error, "readdir", path);
		if (error == 0 && cookies != nullptr)
			free(cookies, M_TEMP);
		int got = 2048 - uio.uio_resid;
		if (error != 0 || got <= 0 || uio.uio_offset <= off)
			break;
		off = uio.uio_offset;
		for (int at = 0; at < got;) {
			struct dirent *dp = (struct dirent *)(buf + at);
			if (dp->d_reclen < 8 || at + dp->d_reclen > got || dp->d_namlen + 8 > dp->d_reclen)
				panic("fuzz_cd9660_image: readdir of %s handed out a bad record at %d", path, at);
			// Unlocked: the number may be the directory's own.
			fz_numbers(vp->v_mount, vp, dp->d_fileno, path);
			bool dots = (dp->d_namlen == 1 && dp->d_name[0] == '.') ||
			    (dp->d_namlen == 2 && dp->d_name[0] == '.' && dp->d_name[1] == '.');
			if (dp->d_namlen > 0 && names_seen < MAX_NAMES && depth < MAX_DEPTH &&
			    memchr(dp->d_name, '/', dp->d_namlen) == nullptr && memchr(dp->d_name, 0, dp->d_namlen) == nullptr) {
				char child[MAXPATHLEN];
				char name[256];
				memcpy(name, dp->d_name, dp->d_namlen);
				name[dp->d_namlen] = '\0';
				if (strlen(path) + 1 + strlen(name) < sizeof(child)) {
					snprintf(child, sizeof(child), "%s/%s", path, name);
					if (dots)
						names_seen++;
					else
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

void fz_unmount()
{
	struct mount *mp = nullptr;
	mtx_lock(&mountlist_mtx);
	mp = TAILQ_LAST(&mountlist, mntlist);
	mtx_unlock(&mountlist_mtx);
	if (mp == nullptr || strcmp(mp->mnt_vfc->vfc_name, "cd9660") != 0)
		panic("fuzz_cd9660_image: the mount is not the last");
	int error = dounmount(mp, MF_FORCE, curthread);
	if (error != 0)
		panic("fuzz_cd9660_image: unmount answered %d", error);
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
	media_size = disk;
	struct disk *dp = disk_alloc();
	dp->d_name = "fzcd";
	dp->d_unit = (uint32_t)unit++;
	dp->d_strategy = fz_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = disk;
	dp->d_maxsize = 65536;
	disk_create(dp, DISK_VERSION);
	fz_settle();
	char from[32];
	snprintf(from, sizeof(from), "/dev/fzcd%u", dp->d_unit);
	for (int pass = 0; pass < 2; pass++) {
		int error = pass == 0 ? kernel_vmount(MF_RDONLY, "fstype", "cd9660", "fspath", "/", "from", from, nullptr)
				      : kernel_vmount(MF_RDONLY, "fstype", "cd9660", "fspath", "/", "from", from, "norrip", "",
					    "extatt", "", "gens", "", "brokenjoliet", "", nullptr);
		fz_expect(error, "mount", from);
		if (error != 0)
			continue;
		names_seen = 0;
		// The new mount covers the device file system's root; "/." crosses.
		fz_walk("/.", 0);
		fz_unmount();
		fz_settle();
	}
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
	return 0;
}
