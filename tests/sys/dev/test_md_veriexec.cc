// File-backed memory disks while verified execution enforces: the unit is
// read-only whatever the caller asked, and a caller running a verified
// program opens the file so that no writer may have it (one that has it
// refuses the attach; one that comes later is refused).
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tqvk.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_md.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

void kt_mdw_start(struct bio *bp) { g_io_deliver(bp, EIO); }

struct g_class kt_mdw_class = {
	"KTMDW", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	kt_mdw_start, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
};

struct md_world {
	int ctl = -1;
	struct mount *mp = nullptr;
	struct ktfs_node *file = nullptr;
	struct vnode *prog = nullptr;
	uvaddr_t path = 0;
	md_world()
	{
		if (g_modevent(nullptr, 0, &kt_mdw_class) != 0)
			panic("md_world: class");
		// The control device first: the tests' root has no /dev.
		if (kt_devopen(curthread, "mdctl", FREAD | FWRITE, &ctl) != 0)
			panic("md_world: mdctl");
		ktfs_make_root(&mp);
		file = ktfs_add(mp, ktfs_root_node(mp), "img", VREG);
		file->size = 8192;
		file->data = (char *)malloc(file->size, M_TEMP, M_WAITOK | M_ZERO);
		struct ktfs_node *p = ktfs_add(mp, ktfs_root_node(mp), "prog", VREG);
		if (ktfs_vget(mp, p, 0, &prog) != 0)
			panic("md_world: prog");
		path = kt_umem(8);
		copyout("/img", path, 5);
	}
	~md_world()
	{
		mac_veriexec_state = 0;
		kern_close(curthread, ctl);
	}
	int attach(uint32_t options, md_ioctl *m)
	{
		bzero(m, sizeof(*m));
		m->md_type = MD_TYPE_VNODE;
		m->md_options = options | MDO_AUTOUNIT;
		m->md_file = (uint32_t)path;
		return kt_fd_ioctl(ctl, MDIOCATTACH, m);
	}
	int detach(uint32_t unit)
	{
		md_ioctl m;
		bzero(&m, sizeof(m));
		m.md_unit = unit;
		return kt_fd_ioctl(ctl, MDIOCDETACH, &m);
	}
	uint32_t options(uint32_t unit)
	{
		md_ioctl m;
		bzero(&m, sizeof(m));
		m.md_unit = unit;
		m.md_file = (uint32_t)kt_umem(1024);
		if (kt_fd_ioctl(ctl, MDIOCQUERY, &m) != 0)
			panic("md_world: query");
		return m.md_options;
	}
	// The unit's answer to a consumer asking to write.
	int write_access(uint32_t unit)
	{
		char name[16];
		snprintf(name, sizeof(name), "md%u", unit);
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		if (pp == nullptr) {
			g_topology_unlock();
			return ENOENT;
		}
		struct g_geom *gp = g_new_geomf(&kt_mdw_class, "mdw");
		struct g_consumer *cp = g_new_consumer(gp);
		int error = g_attach(cp, pp);
		if (error == 0) {
			error = g_access(cp, 0, 1, 0);
			if (error == 0)
				(void)g_access(cp, 0, -1, 0);
			g_detach(cp);
		}
		g_destroy_consumer(cp);
		g_destroy_geom(gp);
		g_topology_unlock();
		return error;
	}
	// As a process running a program marked verified, or not.
	void run_verified(bool on)
	{
		struct proc *p = curthread->td_proc;
		static struct vnode *saved;
		if (on) {
			prog->v_vflag |= VV_VERIFIED;
			saved = p->p_textvp;
			p->p_textvp = prog;
		} else {
			p->p_textvp = saved;
		}
	}
};

} // namespace

KTEST(MdVeriexec, FileUnitsAreReadOnlyWhileEnforcing)
{
	md_world w;
	g_waitidle();
	md_ioctl m;
	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, 0u);
	KT_EXPECT_EQ(w.write_access(m.md_unit), 0);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);

	mac_veriexec_state = VERIEXEC_STATE_ENFORCE;
	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, (uint32_t)MDO_READONLY);
	KT_EXPECT_EQ(w.write_access(m.md_unit), EROFS);
	// An untrusted caller's unit keeps no one else from writing the file.
	int error;
	int fd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_EXPECT_GE(fd, 0);
	if (fd >= 0)
		kern_close(curthread, fd);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);
}

KTEST(MdVeriexec, ATrustedCallersFileHasNoWriter)
{
	md_world w;
	g_waitidle();
	mac_veriexec_state = VERIEXEC_STATE_ENFORCE;
	w.run_verified(true);
	int error;
	// A writer there first: the trusted open is refused.
	int wfd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_ASSERT_TRUE(wfd >= 0);
	md_ioctl m;
	KT_EXPECT_EQ(w.attach(0, &m), EPERM);
	kern_close(curthread, wfd);

	KT_ASSERT_EQ(w.attach(0, &m), 0);
	g_waitidle();
	KT_EXPECT_EQ(w.options(m.md_unit) & MDO_READONLY, (uint32_t)MDO_READONLY);
	KT_EXPECT_EQ(w.write_access(m.md_unit), EROFS);
	KT_EXPECT_EQ(kt_vn_openfd("/img", O_RDWR, 0, &error), -1);
	KT_EXPECT_EQ(error, EPERM);
	int rfd = kt_vn_openfd("/img", O_RDONLY, 0, &error);
	KT_EXPECT_GE(rfd, 0);
	if (rfd >= 0)
		kern_close(curthread, rfd);
	KT_EXPECT_EQ(w.detach(m.md_unit), 0);
	// Once the unit is gone, so is the guard.
	wfd = kt_vn_openfd("/img", O_RDWR, 0, &error);
	KT_EXPECT_GE(wfd, 0);
	if (wfd >= 0)
		kern_close(curthread, wfd);
	w.run_verified(false);
}
