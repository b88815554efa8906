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
// away again; writes land in a private copy of the input. Then the same
// again with names converted ("kiconv": UTF-16BE long names, UTF-8 local
// names, CP850 short names), the changes taking names of several-byte
// characters, long ones over many entries, and bytes no set can read.
//
// Input: the first part of an image (at most 1 MiB); the disk is 4 MiB,
// zeros past the input, so that a FAT16 volume (4085 clusters and more)
// fits behind a short input.
#include "fuzz/fs_image_walk.h"

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"

namespace {

const int msdosfs_ok[] = {EIO, ENOENT, ENOTDIR, EINVAL, EFBIG, ENAMETOOLONG, EISDIR, EOPNOTSUPP, EACCES, EPERM, 0};
// What the changes of the write phase may meet on a damaged or full disk.
const int msdosfs_ok_rw[] = {ENOSPC, EEXIST, ENOTEMPTY, 0};

// Changes of every kind on the mounted image.
void fz_changes()
{
	struct thread *td = curthread;
	fz_grow_and_cut("/./w");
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
	// Names outside ASCII: through the sets on a converting mount, byte
	// by byte on the other.
	const char *cyr = "/./\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0 \xd1\x81 \xd0\xb4\xd0\xbb\xd0\xb8\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xbc "
			  "\xd0\xb8\xd0\xbc\xd0\xb5\xd0\xbd\xd0\xb5\xd0\xbc caf\xc3\xa9 na\xc3\xafve.txt";
	fz_create(cyr);
	fz_write(cyr, 0, 3000);
	fz_expect(kern_rename(td, cyr, "/./\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.TXT", UIO_SYSSPACE), "rename",
	    "/./\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.TXT");
	fz_expect(kern_mkdir(td, "/./\xe6\x97\xa5\xe6\x9c\xac", UIO_SYSSPACE, 0755), "mkdir", "/./nihon");
	fz_create("/./\xe6\x97\xa5\xe6\x9c\xac/\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
	fz_create("/./bad \xff\xfe \x80 \xf0\x9f\x98\x80");
	fz_expect(kern_unlink(td, "/./\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", UIO_SYSSPACE), "unlink", "/./privet");
}

// The second round mounts with names converted.
bool converting;

const struct fz_image msdosfs_image = {
	.target = "fuzz_msdosfs_image",
	.fstype = "msdosfs",
	.disk = "fzfat",
	.disk_size = 4 << 20,
	.ok = msdosfs_ok,
	.ok_rw = msdosfs_ok_rw,
};

int fz_mount(const char *from, bool rw)
{
	if (converting)
		return kernel_vmount(rw ? 0 : MF_RDONLY, "fstype", "msdosfs", "fspath", "/", "from", from, "win95", "", "kiconv",
		    "", "cs_win", "UTF-16BE", "cs_local", "UTF-8", "cs_dos", "CP850", nullptr);
	return rw ? kernel_vmount(0, "fstype", "msdosfs", "fspath", "/", "from", from, "win95", "", nullptr)
		  : kernel_vmount(MF_RDONLY, "fstype", "msdosfs", "fspath", "/", "from", from, "win95", "", nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	converting = false;
	fz_image_ro_rw(&msdosfs_image, data, size, fz_mount, fz_changes);
	converting = true;
	return fz_image_ro_rw(&msdosfs_image, data, size, fz_mount, fz_changes);
}
