// ISO 9660 images from outside: each input is a whole disc image (the
// seeds are small genisoimage and xorriso images: plain ISO 9660, Joliet,
// Rock Ridge with long names, symbolic links, a FIFO, directories relocated
// from below the eighth level and a directory of several blocks), behind a
// test disk driver. It is mounted as "cd9660", once as the image asks and
// once without Rock Ridge, with extended attributes and version numbers,
// and once without Rock Ridge converting Joliet names to UTF-8, and walked: every name listed (with cookies) is looked up, its
// attributes read, a file read to its end, a link read, its file handle
// turned back into a node, and the number readdir gave asked for as a
// node. Every answer must be 0 or an errno the file system gives for
// damage; a crash, a sanitizer report, a panic, another errno or a walk
// that never ends (the fuzzer's time-out) is a finding. The disk is never
// written.
//
// Input: the image (at most 1 MiB; the disk is the input rounded up to
// whole sectors).
#include "fuzz/fs_image_walk.h"

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

namespace {

const int cd9660_ok[] = {EIO, ENOENT, ENOTDIR, EINVAL, ESTALE, EOPNOTSUPP, EROFS, ENAMETOOLONG, ELOOP, EACCES, ENXIO,
	EISDIR, 0};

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

// Every record's number asked for, unlocked: it may be the directory's own.
void fz_record(struct vnode *dvp, const struct dirent *dp, const char *path)
{
	fz_numbers(dvp->v_mount, dvp, dp->d_fileno, path);
}

// The dots count as names seen; a name no path can carry is left.
fz_pick fz_pick_iso(const struct dirent *dp)
{
	if (dp->d_namlen == 0 || memchr(dp->d_name, '/', dp->d_namlen) != nullptr ||
	    memchr(dp->d_name, 0, dp->d_namlen) != nullptr)
		return FZ_SKIP;
	bool dots = (dp->d_namlen == 1 && dp->d_name[0] == '.') ||
	    (dp->d_namlen == 2 && dp->d_name[0] == '.' && dp->d_name[1] == '.');
	return dots ? FZ_COUNT : FZ_WALK;
}

const struct fz_image cd9660_image = {
	.target = "fuzz_cd9660_image",
	.fstype = "cd9660",
	.disk = "fzcd",
	.max_depth = 8,
	.max_names = 300,
	.dirbuf = 2048,
	.cookies = true,
	.never_written = true,
	.ok = cd9660_ok,
	.pick = fz_pick_iso,
	.record = fz_record,
};

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	char from[32];
	struct disk *dp = fz_disk_attach(&cd9660_image, data, size, from, sizeof(from));
	if (dp == nullptr)
		return 0;
	for (int pass = 0; pass < 3; pass++) {
		int error = pass == 0 ? kernel_vmount(MF_RDONLY, "fstype", "cd9660", "fspath", "/", "from", from, nullptr)
		    : pass == 1	      ? kernel_vmount(MF_RDONLY, "fstype", "cd9660", "fspath", "/", "from", from, "norrip", "",
			       "extatt", "", "gens", "", "brokenjoliet", "", nullptr)
				      : kernel_vmount(MF_RDONLY, "fstype", "cd9660", "fspath", "/", "from", from, "norrip", "",
					    "kiconv", "", "cs_local", "UTF-8", "cs_disk", "UTF-16BE", nullptr);
		fz_expect(error, "mount", from);
		if (error != 0)
			continue;
		fz_walk_root();
		fz_unmount();
		fz_settle();
	}
	fz_disk_detach(dp);
	return 0;
}
