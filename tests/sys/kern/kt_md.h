#ifndef _TESTS_SYS_KERN_KT_MD_H_
#define _TESTS_SYS_KERN_KT_MD_H_

// A malloc memory disk opened by a file system of the tests (and the
// benchmarks): its device vnode's buffers go to the unit through the VFS
// class.
#include "sys/buf.h"
#include "tests/sys/kern/kt_devopen.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_vfs.h"
#include "sys/libkern.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"

struct kt_md {
	int unit;
	int devfd;
	struct cdev *dev;
	struct vnode *vp;
	struct g_consumer *cp;
};

static inline int kt_fd_ioctl(int fd, uint32_t cmd, void *data)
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

// Attaches a unit of mediasize bytes and opens it. vmio: the device vnode
// keeps its vnode object, which the VFS class gives it; without, its buffers have
// memory of their own. 0 or the error of the step that failed.
static inline int kt_md_setup(kt_md &d, off_t mediasize, bool vmio, uint32_t sectorsize = 512)
{
	d = kt_md{};
	struct thread *td = curthread;
	int ctl;
	int error = kt_devopen(td, "mdctl", FREAD | FWRITE, &ctl);
	if (error != 0)
		return error;
	struct md_control_request mdio;
	bzero(&mdio, sizeof(mdio));
	mdio.md_type = MD_TYPE_MALLOC;
	mdio.md_options = MDO_AUTOUNIT;
	mdio.md_mediasize = mediasize;
	mdio.md_sectorsize = sectorsize;
	error = kt_fd_ioctl(ctl, MD_IOC_ATTACH, &mdio);
	kern_close(td, ctl);
	if (error != 0)
		return error;
	d.unit = (int)mdio.md_unit;
	g_waitidle();
	char name[16];
	snprintf(name, sizeof(name), "md%d", d.unit);
	// Read only: the file system's own open is the writer. The node comes
	// once the graph's threads have tasted the unit.
	for (int i = 0; i < 600; i++) {
		if ((error = kt_devopen(td, name, FREAD, &d.devfd)) != ENOENT)
			break;
		pause("ktmd", hz / 10 > 0 ? hz / 10 : 1);
	}
	if (error != 0)
		return error;
	struct file *fp;
	if ((error = fget(td, d.devfd, &fp)) != 0)
		return error;
	d.dev = (struct cdev *)fp->data;
	fdrop(fp, td);
	if ((error = getnewvnode("ktdev", nullptr, &default_vnodeops, &d.vp)) != 0)
		return error;
	d.vp->v_type = VCHR;
	d.vp->v_rdev = d.dev;
	g_topology_lock();
	error = g_vfs_open(d.vp, &d.cp, "ktfs", 1);
	g_topology_unlock();
	if (error != 0)
		return error;
	if (!vmio) {
		vnode_destroy_vobject(d.vp);
		d.vp->v_bufobj.bo_object = nullptr;
	}
	return 0;
}

#endif
