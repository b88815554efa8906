// The process file system's type and tree, its visibility and attribute
// hooks.
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"


int procfs_notsystem(struct thread *, struct proc *p, struct pfs_node *) { return (p->p_flag & P_SYSTEM) == 0; }

int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *)
{
	return (p->p_flag & P_SYSTEM) == 0 && p_candebug(td, p) == 0;
}

int procfs_attr(struct thread *, struct proc *p, struct pfs_node *pn, struct vattr *vap)
{
	const char *n = pn->pn_name;
	if (strcmp(n, "ctl") == 0 || strcmp(n, "note") == 0 || strcmp(n, "notepg") == 0)
		vap->va_mode = 0200;
	else if (strcmp(n, "mem") == 0 || strcmp(n, "regs") == 0 || strcmp(n, "dbregs") == 0 ||
	    strcmp(n, "fpregs") == 0)
		vap->va_mode = 0600;
	// A set-id process's files are no one's to open.
	if ((p->p_flag & P_SUGID) && pn->pn_type != PFST_PROCDIR)
		vap->va_mode = 0;
	vap->va_uid = p->p_ucred->cr_uid;
	vap->va_gid = p->p_ucred->cr_groups[0];
	return 0;
}

static int procfs_init(struct pfs_info *pi, struct vfsconf *)
{
	struct pfs_node *root = pi->pi_root;
	pfs_create_link(root, "curproc", procfs_docurproc, nullptr, nullptr, 0);
	struct pfs_node *dir = pfs_create_dir(root, "pid", procfs_attr, nullptr, PFSF_PROCDEP);
	pfs_create_file(dir, "cmdline", procfs_doproccmdline, nullptr, nullptr, PFSF_RD);
	pfs_create_file(dir, "ctl", procfs_doprocctl, procfs_attr, nullptr, PFSF_WR);
	pfs_create_file(dir, "dbregs", procfs_doprocdbregs, procfs_attr, procfs_candebug, PFSF_RDWR | PFSF_RAW);
	pfs_create_file(dir, "etype", procfs_doproctype, nullptr, nullptr, PFSF_RD);
	pfs_create_file(dir, "fpregs", procfs_doprocfpregs, procfs_attr, procfs_candebug, PFSF_RDWR | PFSF_RAW);
	pfs_create_file(dir, "map", procfs_doprocmap, nullptr, procfs_candebug, PFSF_RD);
	struct pfs_node *mem = pfs_create_file(dir, "mem", procfs_doprocmem, procfs_attr, procfs_candebug,
	    PFSF_RDWR | PFSF_RAW);
	mem->pn_ioctl = procfs_ioctl;
	mem->pn_close = procfs_close;
	pfs_create_file(dir, "note", procfs_doprocnote, procfs_attr, procfs_candebug, PFSF_WR);
	pfs_create_file(dir, "notepg", procfs_doprocnote, procfs_attr, procfs_candebug, PFSF_WR);
	pfs_create_file(dir, "regs", procfs_doprocregs, procfs_attr, procfs_candebug, PFSF_RDWR | PFSF_RAW);
	pfs_create_file(dir, "rlimit", procfs_doprocrlimit, nullptr, nullptr, PFSF_RD);
	pfs_create_file(dir, "status", procfs_doprocstatus, nullptr, nullptr, PFSF_RD);
	pfs_create_link(dir, "file", procfs_doprocfile, nullptr, procfs_notsystem, 0);
	pfs_create_link(dir, "devid", procfs_doprocdevid, nullptr, procfs_providermarked, 0);
	pfs_create_file(dir, "provider-id", procfs_doprocproviderid, nullptr, procfs_providermarked, PFSF_RD);
	pfs_create_link(dir, "devprefix", procfs_doprocdevprefix, nullptr, procfs_providermarked, 0);
	pfs_create_file(dir, "provider-prefix", procfs_doprocproviderprefix, nullptr, procfs_providermarked, PFSF_RD);
	pfs_create_file(dir, "origin-id", procfs_doprocoriginid, nullptr, procfs_originmarked, PFSF_RD);
	return 0;
}

static int procfs_uninit(struct pfs_info *, struct vfsconf *) { return 0; }

static struct pfs_info procfs_info = {"procfs", procfs_init, procfs_uninit, nullptr, {}, nullptr};

static int _procfs_mount(struct mount *mp, struct thread *td) { return pfs_mount(&procfs_info, mp, td); }
static int _procfs_init(struct vfsconf *vfc) { return pfs_init(&procfs_info, vfc); }
static int _procfs_uninit(struct vfsconf *vfc) { return pfs_uninit(&procfs_info, vfc); }

static struct vfsops procfs_vfsops = {
	_procfs_mount, nullptr, pfs_unmount, pfs_root, nullptr, pfs_statfs, nullptr, nullptr, nullptr,
	nullptr, nullptr, _procfs_init, _procfs_uninit, nullptr, nullptr,
};

static struct vfsconf procfs_vfsconf = {VFS_VERSION, "procfs", &procfs_vfsops, -1, 0, TF_SYNTHETIC, nullptr, {}};
static moduledata_t procfs_mod = {"procfs", vfs_modevent, &procfs_vfsconf};
DECLARE_MODULE(procfs, procfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
MODULE_VERSION(procfs, 1);
