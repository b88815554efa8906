// Exports of mounted file systems for network file service, and the
// public file system. An export keeps its default entry only: entries for
// particular addresses are accepted and not stored, so the check answers
// through the default entry alone.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

MALLOC_DECLARE(M_MOUNT);

struct nfs_public nfs_pub;

// Guards nfs_pub's fields; the root vnode and the index-file copy are got
// before it is taken, so it is never held across a sleep.
static struct mtx nfs_pub_mtx;
MTX_SYSINIT(nfs_pub, &nfs_pub_mtx, "nfs_pub", MTX_DEF);

static void vfs_clear_public_locked(char **oldindex)
{
	*oldindex = nullptr;
	if (nfs_pub.np_valid) {
		nfs_pub.np_valid = 0;
		*oldindex = nfs_pub.np_index;
		nfs_pub.np_index = nullptr;
		nfs_pub.np_mount = nullptr;
	}
}

int vfs_setpublicfs(struct mount *mp, struct netexport *, struct export_args *argp)
{
	char *oldindex;
	if (mp == nullptr) {
		mtx_lock(&nfs_pub_mtx);
		vfs_clear_public_locked(&oldindex);
		mtx_unlock(&nfs_pub_mtx);
		free(oldindex, M_TEMP);
		return 0;
	}
	mtx_lock(&nfs_pub_mtx);
	bool busy = nfs_pub.np_valid && nfs_pub.np_mount != mp;
	mtx_unlock(&nfs_pub_mtx);
	if (busy)
		return EBUSY;

	// Build the handle and the name aside: a failure changes nothing.
	struct fhandle fh;
	bzero(&fh, sizeof(fh));
	fh.fh_fsid = mp->mnt_stat.f_fsid;
	struct thread *td = curthread;
	struct vnode *rvp;
	int error = VFS_ROOT(mp, (int)LK_EXCLUSIVE, &rvp, td);
	if (error != 0)
		return error;
	error = VFS_VPTOFH(rvp, &fh.fh_fid);
	vput(rvp);
	if (error != 0)
		return error;
	char *index = nullptr;
	if (argp != nullptr && argp->ex_indexfile != 0) {
		index = (char *)malloc(EXPORT_INDEX_MAX + 1, M_TEMP, M_WAITOK | M_ZERO);
		error = copyinstr((uvaddr_t)argp->ex_indexfile, index, EXPORT_INDEX_MAX, nullptr);
		if (error == 0 && strchr(index, '/') != nullptr)
			error = EINVAL;
		if (error != 0) {
			free(index, M_TEMP);
			return error;
		}
	}

	mtx_lock(&nfs_pub_mtx);
	if (nfs_pub.np_valid && nfs_pub.np_mount != mp) {
		// Another mount went public while this one slept.
		mtx_unlock(&nfs_pub_mtx);
		free(index, M_TEMP);
		return EBUSY;
	}
	oldindex = nfs_pub.np_index;
	nfs_pub.np_handle = fh;
	nfs_pub.np_index = index;
	nfs_pub.np_mount = mp;
	nfs_pub.np_valid = 1;
	mtx_unlock(&nfs_pub_mtx);
	free(oldindex, M_TEMP);
	return 0;
}

void vfs_unexport_public(struct mount *mp)
{
	char *oldindex = nullptr;
	mtx_lock(&nfs_pub_mtx);
	if (nfs_pub.np_valid && nfs_pub.np_mount == mp)
		vfs_clear_public_locked(&oldindex);
	mtx_unlock(&nfs_pub_mtx);
	free(oldindex, M_TEMP);
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_EXPUBLIC;
	MNT_IUNLOCK(mp);
}

void vfs_free_export(struct mount *mp)
{
	struct netexport *nep = (struct netexport *)mp->mnt_export;
	if (nep == nullptr)
		return;
	mp->mnt_export = nullptr;
	if (nep->ne_defexported.netc_anon != nullptr)
		crfree(nep->ne_defexported.netc_anon);
	free(nep, M_MOUNT);
}

// The anonymous credential and the address length come from a user
// program: both are checked before anything changes.
static int vfs_export_check(const struct export_args *argp)
{
	if (argp->ex_anon.cr_version != XUCRED_VERSION)
		return EINVAL;
	if (argp->ex_anon.cr_ngroups < 0 || argp->ex_anon.cr_ngroups > NGROUPS)
		return EINVAL;
	if (argp->ex_addrlen > EXPORT_ADDR_MAX)
		return EINVAL;
	return 0;
}

int vfs_export(struct mount *mp, struct export_args *argp)
{
	uint32_t exflags = (uint32_t)argp->ex_flags;
	// Checked before the delete too: a failed update puts the mount's old
	// flags back, which must still describe its export.
	int error;
	if ((exflags & MF_EXPORTED) && (error = vfs_export_check(argp)) != 0)
		return error;
	if (exflags & MF_DELEXPORT) {
		if (mp->mnt_export == nullptr)
			return ENOENT;
		if (mp->mnt_flag & MF_EXPUBLIC)
			vfs_unexport_public(mp);
		vfs_free_export(mp);
		MNT_ILOCK(mp);
		mp->mnt_flag &= ~(MF_EXPORTED | MF_DEFEXPORTED);
		MNT_IUNLOCK(mp);
	}
	if ((exflags & MF_EXPORTED) == 0)
		return 0;
	struct netexport *nep = (struct netexport *)mp->mnt_export;
	if (nep == nullptr) {
		nep = (struct netexport *)malloc(sizeof(*nep), M_MOUNT, M_WAITOK | M_ZERO);
		mp->mnt_export = nep;
	}
	if (exflags & MF_EXPUBLIC) {
		if ((error = vfs_setpublicfs(mp, nep, argp)) != 0)
			return error;
		MNT_ILOCK(mp);
		mp->mnt_flag |= MF_EXPUBLIC;
		MNT_IUNLOCK(mp);
	}
	if (argp->ex_addrlen == 0) {
		struct ucred *cr = crget();
		cr->cr_uid = argp->ex_anon.cr_uid;
		cr->cr_ngroups = argp->ex_anon.cr_ngroups;
		for (int i = 0; i < NGROUPS; i++)
			cr->cr_groups[i] = argp->ex_anon.cr_groups[i];
		struct ucred *old = nep->ne_defexported.netc_anon;
		nep->ne_defexported.netc_exflags = argp->ex_flags;
		nep->ne_defexported.netc_anon = cr;
		if (old != nullptr)
			crfree(old);
		MNT_ILOCK(mp);
		mp->mnt_flag |= MF_DEFEXPORTED;
		MNT_IUNLOCK(mp);
	}
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_EXPORTED;
	MNT_IUNLOCK(mp);
	return 0;
}
