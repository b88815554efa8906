// Kernel side of bench_ufs: a malloc memory disk filled with a UFS2 image
// the host made, mounted read-only over the root, and a file of it read
// 64 KiB at a time through the vnode read (the buffer cache warm after the
// first pass, as the host's page cache is).
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_devopen.h"

namespace {
int ufs_setup_error = -1;
const char *ufs_image;
size_t ufs_image_len;
struct vnode *ufs_file;
char *ufs_buf;

int ufs_fd_call(int fd, uint32_t cmd, void *data)
{
	struct thread *td = curthread;
	struct file *fp;
	int error = fget(td, fd, &fp);
	if (error != 0)
		return error;
	error = fo_ioctl(fp, cmd, data, td->td_ucred, td);
	fdrop(fp, td);
	return error;
}

// The image into a new unit through its node, then the mount.
int ufs_setup(void)
{
	struct thread *td = curthread;
	int ctl;
	int error = kt_devopen(td, "mdctl", FREAD | FWRITE, &ctl);
	if (error != 0)
		return error;
	struct md_control_request mdio;
	bzero(&mdio, sizeof(mdio));
	mdio.md_type = MD_TYPE_MALLOC;
	mdio.md_options = MDO_AUTOUNIT;
	mdio.md_mediasize = (int64_t)ufs_image_len;
	mdio.md_sectorsize = 512;
	error = ufs_fd_call(ctl, MD_IOC_ATTACH, &mdio);
	kern_close(td, ctl);
	if (error != 0) {
		printf("bench_ufs: attach: %d\n", error);
		return error;
	}
	char name[16];
	snprintf(name, sizeof(name), "md%u", mdio.md_unit);
	int fd = -1;
	for (int i = 0; i < 600; i++) {
		if ((error = kt_devopen(td, name, FREAD | FWRITE, &fd)) != ENOENT)
			break;
		pause("kbufs", hz / 10 > 0 ? hz / 10 : 1);
	}
	if (error != 0)
		return error;
	struct file *fp;
	if ((error = fget(td, fd, &fp)) != 0)
		return error;
	for (size_t off = 0; off < ufs_image_len && error == 0; off += 65536) {
		size_t n = ufs_image_len - off < 65536 ? ufs_image_len - off : 65536;
		struct iovec iov = {(void *)(ufs_image + off), (uint32_t)n};
		struct uio uio = {};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_offset = (int64_t)off;
		uio.uio_resid = (ssize_t)n;
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_WRITE;
		uio.uio_td = td;
		error = fo_write(fp, &uio, td->td_ucred, FOF_OFFSET, td);
	}
	fdrop(fp, td);
	kern_close(td, fd);
	if (error != 0)
		return error;
	char from[24];
	snprintf(from, sizeof(from), "/dev/%s", name);
	struct mount_arg_list *ma = nullptr;
	ma = mount_arg(ma, "fstype", "ufs", -1);
	ma = mount_arg(ma, "fspath", "/", -1);
	ma = mount_arg(ma, "from", from, -1);
	if ((error = kernel_mount(ma, MF_RDONLY)) != 0) {
		printf("bench_ufs: mount of %s: %d\n", from, error);
		return error;
	}
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, "/./big", td);
	if ((error = namei(&nd)) != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	ufs_file = nd.ni_vp;
	ufs_buf = (char *)malloc(65536, M_TEMP, M_WAITOK);
	return 0;
}

// From a kernel process of its own: the start-up's thread holds what the
// storage graph's threads wait for.
void ufs_setup_proc(void *)
{
	ufs_setup_error = ufs_setup();
	wakeup(&ufs_setup_error);
	kthread_exit(0);
}
} // namespace

extern "C" {
int kbench_ufs_setup(const char *image, size_t len)
{
	ufs_image = image;
	ufs_image_len = len;
	if (kthread_create(ufs_setup_proc, nullptr, nullptr, 0, 0, "kbenchufs") != 0)
		return ENOMEM;
	while (ufs_setup_error < 0)
		tsleep(&ufs_setup_error, 0, "kbufs", hz);
	return ufs_setup_error;
}

// Reads the 64 KiB at block blk of the file; the sum of a few of its bytes.
int kbench_ufs_read(unsigned blk)
{
	struct thread *td = curthread;
	int resid;
	int error = vn_rdwr(UIO_READ, ufs_file, ufs_buf, 65536, (int64_t)blk * 65536, UIO_SYSSPACE, 0, td->td_ucred,
	    nullptr, &resid, td);
	return error == 0 && resid == 0 ? ufs_buf[0] + ufs_buf[65535] : -1;
}
}
