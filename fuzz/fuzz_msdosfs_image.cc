// FAT images from outside: each input is a whole disk image (the seeds are
// small FAT12, FAT16 and FAT32 images mkfs.fat made and mtools filled, with
// long and short names, files over several clusters and a directory of
// several clusters), behind a test disk driver. It is mounted read-only
// over the root with long names and walked: every name listed is looked
// up, its attributes read, a file read to its end. Every answer must be 0
// or an errno the file system gives for damage or refusal; a crash, a
// sanitizer report, a panic, another errno or a walk that never ends (the
// fuzzer's time-out) is a finding. When the image takes a read-write mount
// the same walk runs and then files and directories are made, written,
// grown, cut, renamed and removed, each answering 0 or an errno of damage,
// refusal or a full disk. The file system is unmounted and the disk taken
// away again; writes land in a private copy of the input.
//
// Input: the first part of an image (at most 1 MiB); the disk is 4 MiB,
// zeros past the input, so that a FAT16 volume (4085 clusters and more)
// fits behind a short input.
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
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
constexpr size_t DISK_SIZE = 4 << 20;
constexpr int MAX_DEPTH = 6;
constexpr int MAX_NAMES = 400;
char *media;
int unit;
int names_seen;
bool read_only;

void fz_strategy(struct bio *bp)
{
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, media + bp->bio_offset, bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE) {
		if (read_only)
			panic("fuzz_msdosfs_image: a read-only mount wrote");
		memcpy(media + bp->bio_offset, bp->bio_data, bp->bio_bcount);
	}
	bp->bio_resid = 0;
	biodone(bp);
}

void fz_settle()
{
	for (int i = 0; i < 4; i++) {
		g_waitidle();
		pause("fzfat", 1);
	}
}

void fz_expect(int error, const char *what, const char *path)
{
	switch (error) {
	case 0: case EIO: case ENOENT: case ENOTDIR: case EINVAL: case EFBIG: case ENAMETOOLONG: case EISDIR:
	case EOPNOTSUPP: case EACCES: case EPERM:
		return;
	// What the changes of the write phase may meet on a damaged or full disk.
	case ENOSPC: case EEXIST: case ENOTEMPTY:
		if (!read_only)
			return;
		break;
	default:
		panic("fuzz_msdosfs_image: %s of %s answered %d", what, path, error);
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
				panic("fuzz_msdosfs_image: readdir of %s handed out a bad record at %d", path, at);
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
	}
	free(buf, M_TEMP);
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type == VDIR)
		fz_readdir(vp, path, depth);
	vrele(vp);
}

// Writes n bytes of a pattern at off into the file at path.
void fz_write(const char *path, off_t off, int n)
{
	struct thread *td = curthread;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	fz_expect(error, "lookup for writing", path);
	if (error != 0)
		return;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type == VREG) {
		char *buf = (char *)malloc((size_t)n, M_TEMP, M_WAITOK);
		for (int i = 0; i < n; i++)
			buf[i] = (char)(i * 7 + off);
		int resid = 0;
		error = vn_rdwr(UIO_WRITE, vp, buf, n, off, UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT, td->td_ucred, nullptr,
		    &resid, td);
		fz_expect(error, "write", path);
		free(buf, M_TEMP);
	}
	vput(vp);
}

void fz_truncate(const char *path, off_t len)
{
	struct thread *td = curthread;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	fz_expect(error, "lookup for truncation", path);
	if (error != 0)
		return;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type == VREG) {
		struct vattr va;
		vattr_null(&va);
		va.va_size = (uint64_t)len;
		fz_expect(VOP_SETATTR(vp, &va, td->td_ucred, td), "truncate", path);
	}
	vput(vp);
}

void fz_create(const char *path)
{
	struct thread *td = curthread;
	int error = kern_open(td, path, UIO_SYSSPACE, O_WRONLY | O_CREAT, 0644);
	fz_expect(error, "create", path);
	if (error == 0)
		kern_close(td, (int)td->td_retval[0]);
}

// Changes of every kind on the mounted image.
void fz_changes()
{
	struct thread *td = curthread;
	fz_create("/./w");
	fz_write("/./w", 0, 3000);
	fz_write("/./w", 3000, 40000);
	fz_write("/./w", 200000, 100);
	fz_truncate("/./w", 5000);
	fz_truncate("/./w", 70000);
	fz_expect(kern_mkdir(td, "/./a directory with a long name", UIO_SYSSPACE, 0755), "mkdir", "/./wd");
	fz_create("/./a directory with a long name/x");
	fz_write("/./a directory with a long name/x", 0, 9000);
	for (int i = 0; i < 24; i++) {
		char name[96];
		snprintf(name, sizeof(name), "/./a directory with a long name/entry with a long name %d", i);
		fz_create(name);
	}
	fz_create("/./Two Names Alike 1.txt");
	fz_create("/./Two Names Alike 2.txt");
	fz_expect(kern_link(td, "/./w", "/./wl", UIO_SYSSPACE), "link", "/./wl");
	fz_expect(kern_symlink(td, "target", "/./ws", UIO_SYSSPACE), "symlink", "/./ws");
	fz_expect(kern_rename(td, "/./a directory with a long name/x", "/./wx", UIO_SYSSPACE), "rename", "/./wx");
	fz_expect(kern_rename(td, "/./Two Names Alike 2.txt", "/./Two Names Alike 1.txt", UIO_SYSSPACE), "rename",
	    "/./Two Names Alike 1.txt");
	fz_expect(kern_rename(td, "/./a directory with a long name", "/./d/moved", UIO_SYSSPACE), "rename", "/./d/moved");
	fz_expect(kern_rename(td, "/./d", "/./d/moved/into itself", UIO_SYSSPACE), "rename", "/./d");
	fz_expect(kern_unlink(td, "/./wx", UIO_SYSSPACE), "unlink", "/./wx");
	fz_expect(kern_rmdir(td, "/./d/moved", UIO_SYSSPACE), "rmdir", "/./d/moved");
	for (int i = 0; i < 24; i += 2) {
		char name[96];
		snprintf(name, sizeof(name), "/./d/moved/entry with a long name %d", i);
		fz_expect(kern_unlink(td, name, UIO_SYSSPACE), "unlink", name);
	}
	fz_expect(kern_unlink(td, "/./w", UIO_SYSSPACE), "unlink", "/./w");
}

// The last mount, unmounted by force.
void fz_unmount()
{
	struct mount *mp = nullptr;
	mtx_lock(&mountlist_mtx);
	mp = TAILQ_LAST(&mountlist, mntlist);
	mtx_unlock(&mountlist_mtx);
	if (mp == nullptr || strcmp(mp->mnt_vfc->vfc_name, "msdosfs") != 0)
		panic("fuzz_msdosfs_image: the mount is not the last");
	// Forced: the mount moved this process's directories onto its
	// root, and a forced unmount moves them back.
	int error = dounmount(mp, MF_FORCE, curthread);
	if (error != 0)
		panic("fuzz_msdosfs_image: unmount answered %d", error);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > MAX_INPUT)
		size = MAX_INPUT;
	if (size < 512)
		return 0;
	size_t disk = DISK_SIZE;
	if (media == nullptr)
		media = (char *)malloc(DISK_SIZE, M_TEMP, M_WAITOK);
	bzero(media, DISK_SIZE);
	memcpy(media, data, size);
	struct disk *dp = disk_alloc();
	dp->d_name = "fzfat";
	dp->d_unit = (uint32_t)unit++;
	dp->d_strategy = fz_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = disk;
	dp->d_maxsize = 65536;
	disk_create(dp, DISK_VERSION);
	fz_settle();
	char from[32];
	snprintf(from, sizeof(from), "/dev/fzfat%u", dp->d_unit);
	read_only = true;
	int error = kernel_vmount(MF_RDONLY, "fstype", "msdosfs", "fspath", "/", "from", from, "win95", "", nullptr);
	fz_expect(error, "mount", from);
	if (error == 0) {
		names_seen = 0;
		// The new mount covers the device file system's root; "/." crosses.
		fz_walk("/.", 0);
		fz_unmount();
		fz_settle();
		read_only = false;
		error = kernel_vmount(0, "fstype", "msdosfs", "fspath", "/", "from", from, "win95", "", nullptr);
		fz_expect(error, "read-write mount", from);
		if (error == 0) {
			names_seen = 0;
			fz_walk("/.", 0);
			fz_changes();
			names_seen = 0;
			fz_walk("/.", 0);
			fz_unmount();
		}
	}
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
	return 0;
}
