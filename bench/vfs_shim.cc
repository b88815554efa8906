// Kernel side of bench_vfs: a six-component path on the tests' memory file
// system, mounted as the root, looked up through namei.
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_testfs.h"

extern "C" {
int kbench_vfs_setup(void)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	struct ktfs_node *n = ktfs_root_node(mp);
	static const char *const names[] = {"usr", "local", "share", "switch", "config"};
	for (const char *name : names)
		n = ktfs_add(mp, n, name, VDIR);
	ktfs_add(mp, n, "routes.conf", VREG);
	struct vnode *vp;
	return kt_namei("/usr/local/share/switch/config/routes.conf", NAMEI_LOOKUP, 0, &vp) == 0 ? (vrele(vp), 0) : -1;
}

int kbench_vfs_lookup(void)
{
	struct vnode *vp;
	int error = kt_namei("/usr/local/share/switch/config/routes.conf", NAMEI_LOOKUP, 0, &vp);
	if (error == 0)
		vrele(vp);
	return error;
}
}
