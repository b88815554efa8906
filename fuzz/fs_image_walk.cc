/*
 * Serves a fuzz input as a memory-backed GEOM disk, walks the file system mounted from it and
 * panics when an answer is not an errno the target allows. Attaching copies the input into media,
 * and the disk's requests come back to the strategy routine here. The walk alternates between
 * looking a path up and reading a directory, which builds the paths of its children. The image
 * description, the buffer and the read_only flag are file statics, so one image is handled at a
 * time, and attaching or binding it must come before the other helpers.
 */
#include "fuzz/fs_image_walk.h"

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
const struct fz_image *img;
char *media;
int unit;
int names_seen;
bool read_only; // the mount may not write, nor the changes meet ok_rw

// Requests other than reads and writes complete without touching media, unless never_written makes
// them a panic.
void fz_strategy(struct bio *bp)
{
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, media + bp->bio_offset, bp->bio_bcount);
	else if (img->never_written)
		panic("%s: a read-only file system wrote", img->target);
	else if (bp->bio_cmd == BIO_WRITE) {
		if (read_only)
			panic("%s: a read-only mount wrote", img->target);
		memcpy(media + bp->bio_offset, bp->bio_data, bp->bio_bcount);
	}
	bp->bio_resid = 0;
	biodone(bp);
}

// The list ends at its first 0; a null list matches nothing.
bool fz_listed(const int *list, int error)
{
	for (; list != nullptr && *list != 0; list++)
		if (*list == error)
			return true;
	return false;
}

fz_pick fz_pick_named(const struct dirent *dp)
{
	bool dots = (dp->d_namlen == 1 && dp->d_name[0] == '.') ||
	    (dp->d_namlen == 2 && dp->d_name[0] == '.' && dp->d_name[1] == '.');
	return dp->d_fileno != 0 && !dots ? FZ_WALK : FZ_SKIP;
}

void fz_walk(const char *path, int depth);

void fz_readdir(struct vnode *vp, const char *path, int depth)
{
	struct thread *td = curthread;
	const int size = img->dirbuf;
	fz_pick (*pick)(const struct dirent *) = img->pick != nullptr ? img->pick : fz_pick_named;
	char *buf = (char *)malloc((size_t)size, M_TEMP, M_WAITOK);
	off_t off = 0;
	// The round limit, with the check below that the offset advanced, ends the loop on a damaged
	// directory that never reports its end.
	for (int rounds = 0; rounds < 64; rounds++) {
		struct iovec iov = {buf, (uint32_t)size};
		struct uio uio = {&iov, 1, off, size, UIO_SYSSPACE, UIO_READ, td};
		int eof = 0, ncookies = 0;
		u_long *cookies = nullptr;
		// Locked for the readdir call alone: the child walks below start again from the root and
		// need this directory's lock for their own lookups.
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		struct vop_readdir_args a = {&vop_readdir_desc, vp, &uio, td->td_ucred, &eof,
			img->cookies ? &ncookies : nullptr, img->cookies ? &cookies : nullptr};
		int error = VOP_READDIR_APV(vp->v_op, &a);
		VOP_UNLOCK(vp, 0, td);
		fz_expect(error, "readdir", path);
		if (error == 0 && cookies != nullptr)
			free(cookies, M_TEMP);
		int got = size - uio.uio_resid;
		if (error != 0 || got <= 0 || uio.uio_offset <= off)
			break;
		if (img->round != nullptr)
			img->round(vp, path, off);
		off = uio.uio_offset;
		// What came back must be records a program can walk.
		for (int at = 0; at < got;) {
			struct dirent *dp = (struct dirent *)(buf + at);
			// The 8 bytes are the fixed head before the name, so a record of 16 bytes may hold a
			// name of 8 at most. The lower bound also keeps a zero length from stalling this loop.
			if (dp->d_reclen < 8 || at + dp->d_reclen > got || dp->d_namlen + 8 > dp->d_reclen)
				panic("%s: readdir of %s handed out a bad record at %d", img->target, path, at);
			if (img->record != nullptr)
				img->record(vp, dp, path);
			fz_pick p = pick(dp);
			// The root uses one of the names, so a max_names of 400 leaves 399 for the rest. With
			// a max_depth of 6, a directory at depth 6 is still read but its children are not
			// looked up.
			if (p != FZ_SKIP && names_seen < img->max_names && depth < img->max_depth) {
				char child[MAXPATHLEN];
				char name[256];
				memcpy(name, dp->d_name, dp->d_namlen);
				name[dp->d_namlen] = '\0';
				// Strictly less leaves room for the terminating zero; a child whose path does not
				// fit is passed over.
				if (strlen(path) + 1 + strlen(name) < sizeof(child)) {
					snprintf(child, sizeof(child), "%s/%s", path, name);
					// Counted here because no lookup follows; fz_walk counts its own.
					if (p == FZ_COUNT)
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
	// Frees the path buffer and leaves the vnode, still locked and referenced, to this function.
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	struct vattr va;
	fz_expect(VOP_GETATTR(vp, &va, td->td_ucred, td), "getattr", path);
	char *buf = (char *)malloc(65536, M_TEMP, M_WAITOK);
	if (vp->v_type == VREG) {
		// At most 16 reads of 64 KiB, whatever size the inode claims; a short read ends it sooner.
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
	// fz_readdir takes the lock itself. The reference stays until the vrele, so the vnode outlives
	// the walk of its children.
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type == VDIR)
		fz_readdir(vp, path, depth);
	vrele(vp);
}

} // namespace

// The regular file at path, locked, or null (its lookup's answer checked).
struct vnode *fz_lookup_file(const char *path, const char *what)
{
	struct thread *td = curthread;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	fz_expect(error, what, path);
	if (error != 0)
		return nullptr;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	if (nd.ni_vp->v_type != VREG) {
		vput(nd.ni_vp);
		return nullptr;
	}
	return nd.ni_vp;
}

struct disk *fz_disk_attach(const struct fz_image *image, const uint8_t *data, size_t size, char *from, size_t fromlen)
{
	if (size > MAX_INPUT)
		size = MAX_INPUT;
	if (size < 512)
		return nullptr;
	img = image;
	// Rounds up to whole sectors: 513 bytes give 1024, and 512 stay 512.
	size_t disk = img->disk_size != 0 ? img->disk_size : (size + 511) & ~(size_t)511;
	size_t room = img->disk_size != 0 ? img->disk_size : MAX_INPUT;
	if (media == nullptr)
		media = (char *)malloc(room, M_TEMP, M_WAITOK);
	// The buffer is kept between inputs, so clearing it keeps an earlier image's bytes from
	// showing behind a shorter one.
	bzero(media, room);
	memcpy(media, data, size);
	struct disk *dp = disk_alloc();
	dp->d_name = img->disk;
	// A new unit for each attach, so the path never names an earlier input's disk.
	dp->d_unit = (uint32_t)unit++;
	dp->d_strategy = fz_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = disk;
	dp->d_maxsize = 65536;
	// GEOM may read the disk as soon as it exists, so img and media are filled in before this.
	disk_create(dp, DISK_VERSION);
	fz_settle();
	snprintf(from, fromlen, "/dev/%s%u", img->disk, dp->d_unit);
	return dp;
}

void fz_bind_image(const struct fz_image *image)
{
	img = image;
	read_only = false;
}

void fz_disk_detach(struct disk *dp)
{
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
}

// Alternates draining GEOM's events with a one-tick sleep that lets other threads run and queue
// more.
void fz_settle()
{
	for (int i = 0; i < 4; i++) {
		g_waitidle();
		pause(img->disk, 1);
	}
}

void fz_expect(int error, const char *what, const char *path)
{
	// The ok_rw errnos count only while read_only is clear.
	if (error == 0 || fz_listed(img->ok, error) || (!read_only && fz_listed(img->ok_rw, error)))
		return;
	panic("%s: %s of %s answered %d", img->target, what, path, error);
}

void fz_walk_root()
{
	names_seen = 0;
	// Children are then looked up as "/./name", each through the mount again.
	fz_walk("/.", 0);
}

// Writes n bytes of a pattern at off into the file at path.
void fz_write(const char *path, off_t off, int n)
{
	struct thread *td = curthread;
	struct vnode *vp = fz_lookup_file(path, "lookup for writing");
	if (vp == nullptr)
		return;
	char *buf = (char *)malloc((size_t)n, M_TEMP, M_WAITOK);
	// The offset shifts the pattern: a write at 3000 starts with byte 184, one at 0 with 0.
	for (int i = 0; i < n; i++)
		buf[i] = (char)(i * 7 + off);
	int resid = 0;
	int error = vn_rdwr(UIO_WRITE, vp, buf, n, off, UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT, td->td_ucred, nullptr,
	    &resid, td);
	fz_expect(error, "write", path);
	free(buf, M_TEMP);
	vput(vp);
}

void fz_truncate(const char *path, off_t len)
{
	struct thread *td = curthread;
	struct vnode *vp = fz_lookup_file(path, "lookup for truncation");
	if (vp == nullptr)
		return;
	struct vattr va;
	// Marks the attributes as not given, so that the size is the one change asked for.
	vattr_null(&va);
	va.va_size = (uint64_t)len;
	fz_expect(VOP_SETATTR(vp, &va, td->td_ucred, td), "truncate", path);
	vput(vp);
}

void fz_create(const char *path)
{
	struct thread *td = curthread;
	int error = kern_open(td, path, UIO_SYSSPACE, O_WRONLY | O_CREAT, 0644);
	fz_expect(error, "create", path);
	// The new descriptor is in td_retval[0]; closing it keeps the table from filling up over many
	// inputs.
	if (error == 0)
		kern_close(td, (int)td->td_retval[0]);
}

// The first two writes fill bytes 0 to 42999, the third leaves a gap up to 200000. The cut to 5000
// falls inside the second write, and the last call extends the file to 70000 without writing data.
void fz_grow_and_cut(const char *path)
{
	fz_create(path);
	fz_write(path, 0, 3000);
	fz_write(path, 3000, 40000);
	fz_write(path, 200000, 100);
	fz_truncate(path, 5000);
	fz_truncate(path, 70000);
}

void fz_unmount()
{
	struct mount *mp = nullptr;
	mtx_lock(&mountlist_mtx);
	mp = TAILQ_LAST(&mountlist, mntlist);
	mtx_unlock(&mountlist_mtx);
	// Checked by type, so that a failed or missing mount does not lead to unmounting the file
	// system beneath.
	if (mp == nullptr || strcmp(mp->mnt_vfc->vfc_name, img->fstype) != 0)
		panic("%s: the mount is not the last", img->target);
	// Forced: the mount moved this process's directories onto its
	// root, and a forced unmount moves them back.
	int error = dounmount(mp, MF_FORCE, curthread);
	if (error != 0)
		panic("%s: unmount answered %d", img->target, error);
}

int fz_image_ro_rw(const struct fz_image *image, const uint8_t *data, size_t size, int (*mount)(const char *from, bool rw),
    void (*changes)())
{
	char from[32];
	struct disk *dp = fz_disk_attach(image, data, size, from, sizeof(from));
	if (dp == nullptr)
		return 0;
	// Set before mounting, so a write made by the read-only mount itself panics too.
	read_only = true;
	int error = mount(from, false);
	fz_expect(error, "mount", from);
	if (error == 0) {
		fz_walk_root();
		fz_unmount();
		fz_settle();
		// Cleared before the second mount, which may write and may answer from ok_rw.
		read_only = false;
		error = mount(from, true);
		fz_expect(error, "read-write mount", from);
		if (error == 0) {
			fz_walk_root();
			changes();
			fz_walk_root();
			fz_unmount();
		}
	}
	// Reached after failed mounts as well, and after the unmount when one succeeded.
	fz_disk_detach(dp);
	return 0;
}
