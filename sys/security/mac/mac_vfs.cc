// Vnodes, mounts and device-file-system entries: their labels, relabelling
// through extended attributes, and the file-system checks.
#include "fs/devfs/devfs.h"
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/mac.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// "Warning: transactions not supported in EA write." once per boot.
static int ea_warn_once;

// Prints on the first call only; later calls find the flag set and do nothing. mac_openextattr and
// vop_stdsetlabel_ea call it when a file system answers EOPNOTSUPP to the transaction open.
static void mac_ea_warn(void)
{
	if (ea_warn_once == 0) {
		printf("Warning: transactions not supported in EA write.\n");
		ea_warn_once = 1;
	}
}

// Runs the policies' init_vnode_label on the new label. The caller owns the result and gives it
// back through mac_vnode_label_free.
struct label *mac_vnode_label_alloc(void) { return MAC_LABEL_ALLOC(init_vnode_label); }

void mac_vnode_label_free(struct label *label) { MAC_LABEL_FREE(destroy_vnode_label, label); }

// Has to run before any routine here that passes vp->v_label to the policies. A second call
// without mac_destroy_vnode between would overwrite the pointer and lose the first label.
void mac_init_vnode(struct vnode *vp) { vp->v_label = mac_vnode_label_alloc(); }

void mac_destroy_vnode(struct vnode *vp)
{
	mac_vnode_label_free(vp->v_label);
	// With the pointer cleared, a late user finds null instead of a freed label.
	vp->v_label = nullptr;
}

// Both labels must already be allocated, because policies write into the slots of dest and do not
// replace the label itself.
void mac_copy_vnode_label(struct label *src, struct label *dest) { MAC_PERFORM(copy_vnode_label, src, dest); }

// A mount carries two labels with separate init and destroy entries: mac_check_mount_stat reads
// mnt_mntlabel, while the vnode association and creation calls pass mnt_fslabel.
void mac_init_mount(struct mount *mp)
{
	mp->mnt_mntlabel = MAC_LABEL_ALLOC(init_mount_label);
	mp->mnt_fslabel = MAC_LABEL_ALLOC(init_mount_fs_label);
}

void mac_destroy_mount(struct mount *mp)
{
	// Labels go in the reverse order of mac_init_mount, each through the destroy entry that pairs
	// with its init entry.
	MAC_LABEL_FREE(destroy_mount_fs_label, mp->mnt_fslabel);
	mp->mnt_fslabel = nullptr;
	MAC_LABEL_FREE(destroy_mount_label, mp->mnt_mntlabel);
	mp->mnt_mntlabel = nullptr;
}

void mac_init_devfsdirent(struct devfs_dirent *de) { de->de_label = MAC_LABEL_ALLOC(init_devfsdirent_label); }

void mac_destroy_devfsdirent(struct devfs_dirent *de)
{
	MAC_LABEL_FREE(destroy_devfsdirent_label, de->de_label);
	de->de_label = nullptr;
}

// Generates the routines that turn vnode labels into text and back, using the two policy entries
// named here.
MAC_TEXT_ROUTINES(vnode, externalize_vnode_label, internalize_vnode_label)

void mac_create_mount(struct ucred *cred, struct mount *mp)
{
	// Both labels of the mount are handed over for the policies to fill in. MAC_PERFORM gives no
	// verdict, so a policy cannot refuse the mount here.
	MAC_PERFORM(create_mount, cred, mp, mp->mnt_mntlabel, mp->mnt_fslabel);
}

void mac_create_devfs_device(struct ucred *cred, struct mount *mp, struct cdev *dev, struct devfs_dirent *de)
{
	MAC_PERFORM(create_devfs_device, cred, mp, dev, de, de->de_label);
}

void mac_create_devfs_directory(struct mount *mp, const char *dirname, int dirnamelen, struct devfs_dirent *de)
{
	// No credential is passed, unlike for devices and symlinks, so a policy has only the mount and
	// the name to go by.
	MAC_PERFORM(create_devfs_directory, mp, dirname, dirnamelen, de, de->de_label);
}

void mac_create_devfs_symlink(struct ucred *cred, struct mount *mp, struct devfs_dirent *dd,
    struct devfs_dirent *de)
{
	// The parent dd and its label go along with the new entry, so a policy can derive the label of
	// the link from its directory.
	MAC_PERFORM(create_devfs_symlink, cred, mp, dd, dd->de_label, de, de->de_label);
}

void mac_associate_vnode_devfs(struct mount *mp, struct devfs_dirent *de, struct vnode *vp)
{
	// The label given to the entry at creation serves here as a source for the label of the vnode,
	// next to that of the mount.
	MAC_PERFORM(associate_vnode_devfs, mp, mp->mnt_fslabel, de, de->de_label, vp, vp->v_label);
}

void mac_associate_vnode_singlelabel(struct mount *mp, struct vnode *vp)
{
	// Only the mount's file-system label is offered as a source, and the call cannot fail, unlike
	// the extended-attribute variant below.
	MAC_PERFORM(associate_vnode_singlelabel, mp, mp->mnt_fslabel, vp, vp->v_label);
}

int mac_associate_vnode_extattr(struct mount *mp, struct vnode *vp)
{
	int error = 0;
	// MAC_CHECK leaves its verdict in the local named error, so a variable of that name must be in
	// scope wherever the macro is used.
	MAC_CHECK(associate_vnode_extattr, mp, mp->mnt_fslabel, vp, vp->v_label);
	return error;
}

void mac_update_devfsdirent(struct mount *mp, struct devfs_dirent *de, struct vnode *vp)
{
	// Works opposite to mac_associate_vnode_devfs: the policies can carry a label from the vnode
	// back to its entry.
	MAC_PERFORM(update_devfsdirent, mp, de, de->de_label, vp, vp->v_label);
}

void mac_relabel_vnode(struct ucred *cred, struct vnode *vp, struct label *newlabel)
{
	// Changes the label in memory only and asks no permission. Callers must have finished the
	// checks and stored the attributes first, as vop_stdsetlabel_ea does.
	MAC_PERFORM(relabel_vnode, cred, vp, vp->v_label, newlabel);
}

static int mac_openextattr(struct vnode *vp, struct ucred *cred)
{
	struct vop_openextattr_args a = {&vop_openextattr_desc, vp, cred, curthread};
	int error = VOP_OPENEXTATTR_AP(&a);
	// A file system without transactions is accepted: the warning is printed once and 0 lets the
	// caller write its attributes anyway. Other errors go back unchanged.
	if (error == EOPNOTSUPP) {
		mac_ea_warn();
		return 0;
	}
	return error;
}

// A commit of 1 keeps the attribute writes made since the open, and 0 abandons them.
static int mac_closeextattr(struct vnode *vp, int commit, struct ucred *cred)
{
	struct vop_closeextattr_args a = {&vop_closeextattr_desc, vp, commit, cred, curthread};
	return VOP_CLOSEEXTATTR_AP(&a);
}

// Opens an attribute transaction, lets the policies label the new vnode and write that label out,
// then commits or abandons the lot.
int mac_create_vnode_extattr(struct ucred *cred, struct mount *mp, struct vnode *dvp, struct vnode *vp,
    struct componentname *cnp)
{
	int error = mac_openextattr(vp, cred);
	if (error != 0)
		return error;
	MAC_CHECK(create_vnode_extattr, cred, mp, mp->mnt_fslabel, dvp, dvp->v_label, vp, vp->v_label, cnp);
	if (error != 0) {
		// The result of the abandoning close is ignored, so that the caller sees the policy's
		// error and not one from the cleanup.
		mac_closeextattr(vp, 0, nullptr);
		return error;
	}
	error = mac_closeextattr(vp, 1, cred);
	// EOPNOTSUPP from the close counts as success, matching mac_openextattr, which let the same
	// answer pass at the start.
	return error == EOPNOTSUPP ? 0 : error;
}

int vop_stdsetlabel_ea(void *ap)
{
	struct vop_setlabel_args *a = (struct vop_setlabel_args *)ap;
	struct vnode *vp = a->a_vp;
	struct label *intlabel = (struct label *)a->a_label;
	// Tests the mount again instead of relying on vn_setlabel. A null mount gives EOPNOTSUPP here,
	// where vn_setlabel gives EBADF.
	if (vp->v_mount == nullptr || !(vp->v_mount->mnt_flag & MF_MULTILABEL))
		return EOPNOTSUPP;
	struct vop_openextattr_args oa = {&vop_openextattr_desc, vp, a->a_cred, a->a_td};
	int error = VOP_OPENEXTATTR_AP(&oa);
	// EOPNOTSUPP only warns and goes on without a transaction; any other failure ends the call
	// before an attribute is touched.
	if (error == EOPNOTSUPP)
		mac_ea_warn();
	else if (error != 0)
		return error;
	// Clears an EOPNOTSUPP left by the open, which would otherwise look like a refusal.
	error = 0;
	MAC_CHECK(setlabel_vnode_extattr, a->a_cred, vp, vp->v_label, intlabel);
	if (error != 0) {
		// A policy refused or failed, so the transaction is closed with commit 0 and the label in
		// memory stays as it was.
		struct vop_closeextattr_args ca = {&vop_closeextattr_desc, vp, 0, nullptr, a->a_td};
		VOP_CLOSEEXTATTR_AP(&ca);
		return error;
	}
	struct vop_closeextattr_args ca = {&vop_closeextattr_desc, vp, 1, a->a_cred, a->a_td};
	error = VOP_CLOSEEXTATTR_AP(&ca);
	if (error != 0 && error != EOPNOTSUPP)
		return error;
	// The label in memory changes last, once the commit has succeeded or reported EOPNOTSUPP.
	// Relabelling earlier would leave memory and stored attributes disagreeing after a failed
	// commit.
	mac_relabel_vnode(a->a_cred, vp, intlabel);
	return 0;
}

// Asks the policies first, then the file system for VADMIN access, and only then starts the
// set-label operation. The first error ends the call with nothing changed.
int vn_setlabel(struct vnode *vp, struct label *intlabel, struct ucred *cred)
{
	// Without a mount there are no flags to test. That is expected only of a VNON vnode, so other
	// types are reported on the console; both get EBADF.
	if (vp->v_mount == nullptr) {
		if (vp->v_type != VNON)
			printf("vn_setlabel: null v_mount with non-VNON\n");
		return EBADF;
	}
	// Only multilabel mounts keep a label per file; on others a single vnode cannot be relabelled.
	if (!(vp->v_mount->mnt_flag & MF_MULTILABEL))
		return EOPNOTSUPP;
	int error = 0;
	MAC_CHECK(check_vnode_relabel, cred, vp, vp->v_label, intlabel);
	if (error != 0)
		return error;
	error = VOP_ACCESS(vp, VADMIN, cred, curthread);
	if (error != 0)
		return error;
	struct vop_setlabel_args a = {&vop_setlabel_desc, vp, intlabel, cred, curthread};
	return VOP_SETLABEL_AP(&a);
}

// ---- Checks.

#define FS mac_enforce_fs
// Memory-mapping checks need both switches on: with mac_enforce_fs 1 and mac_enforce_vm 0 this is
// 0. The exec check differs, as either the file-system or the process switch is enough there.
#define VM_FS (mac_enforce_fs && mac_enforce_vm)

// MAC_CHECK_BODY supplies the whole function body: the switch, the policy entry, then its
// arguments. These wrappers read the label through the vnode or mount, so the pointer must not be
// null; only mac_check_vnode_rename_to accepts a null vp, for a target that does not exist, and
// passes a null label.
int mac_check_mount_stat(struct ucred *cred, struct mount *mp)
	MAC_CHECK_BODY(FS, check_mount_stat, cred, mp, mp->mnt_mntlabel)

int mac_check_vnode_access(struct ucred *cred, struct vnode *vp, int acc_mode)
	MAC_CHECK_BODY(FS, check_vnode_access, cred, vp, vp->v_label, acc_mode)

int mac_check_vnode_chdir(struct ucred *cred, struct vnode *dvp)
	MAC_CHECK_BODY(FS, check_vnode_chdir, cred, dvp, dvp->v_label)

int mac_check_vnode_chroot(struct ucred *cred, struct vnode *dvp)
	MAC_CHECK_BODY(FS, check_vnode_chroot, cred, dvp, dvp->v_label)

int mac_check_vnode_create(struct ucred *cred, struct vnode *dvp, struct componentname *cnp, struct vattr *vap)
	MAC_CHECK_BODY(FS, check_vnode_create, cred, dvp, dvp->v_label, cnp, vap)

int mac_check_vnode_delete(struct ucred *cred, struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
	MAC_CHECK_BODY(FS, check_vnode_delete, cred, dvp, dvp->v_label, vp, vp->v_label, cnp)

int mac_check_vnode_deleteacl(struct ucred *cred, struct vnode *vp, int type)
	MAC_CHECK_BODY(FS, check_vnode_deleteacl, cred, vp, vp->v_label, type)

int mac_check_vnode_deleteextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name)
	MAC_CHECK_BODY(FS, check_vnode_deleteextattr, cred, vp, vp->v_label, attrnamespace, name)

int mac_check_vnode_exec(struct ucred *cred, struct vnode *vp, struct image_params *imgp)
	MAC_CHECK_BODY(mac_enforce_fs || mac_enforce_process, check_vnode_exec, cred, vp, vp->v_label, imgp,
	    imgp->execlabel)

int mac_check_vnode_getacl(struct ucred *cred, struct vnode *vp, int type)
	MAC_CHECK_BODY(FS, check_vnode_getacl, cred, vp, vp->v_label, type)

int mac_check_vnode_getextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name,
    struct uio *uio) MAC_CHECK_BODY(FS, check_vnode_getextattr, cred, vp, vp->v_label, attrnamespace, name, uio)

int mac_check_vnode_link(struct ucred *cred, struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
	MAC_CHECK_BODY(FS, check_vnode_link, cred, dvp, dvp->v_label, vp, vp->v_label, cnp)

int mac_check_vnode_listextattr(struct ucred *cred, struct vnode *vp, int attrnamespace)
	MAC_CHECK_BODY(FS, check_vnode_listextattr, cred, vp, vp->v_label, attrnamespace)

int mac_check_vnode_lookup(struct ucred *cred, struct vnode *dvp, struct componentname *cnp)
	MAC_CHECK_BODY(FS, check_vnode_lookup, cred, dvp, dvp->v_label, cnp)

int mac_check_vnode_mmap(struct ucred *cred, struct vnode *vp, int prot, int flags)
	MAC_CHECK_BODY(VM_FS, check_vnode_mmap, cred, vp, vp->v_label, prot, flags)

void mac_check_vnode_mmap_downgrade(struct ucred *cred, struct vnode *vp, int *prot)
{
	// With either switch off *prot keeps the caller's value.
	if (!VM_FS)
		return;
	// Policies work on a local copy, which is written back once they have all run.
	int result = *prot;
	MAC_PERFORM(check_vnode_mmap_downgrade, cred, vp, vp->v_label, &result);
	*prot = result;
}

// Needs the same two switches as mmap, so a protection change after mapping is judged under the
// same setting as the mapping.
int mac_check_vnode_mprotect(struct ucred *cred, struct vnode *vp, int prot)
	MAC_CHECK_BODY(VM_FS, check_vnode_mprotect, cred, vp, vp->v_label, prot)

int mac_check_vnode_open(struct ucred *cred, struct vnode *vp, int acc_mode)
	MAC_CHECK_BODY(FS, check_vnode_open, cred, vp, vp->v_label, acc_mode)

int mac_check_vnode_poll(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_poll, active_cred, file_cred, vp, vp->v_label)

int mac_check_vnode_read(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_read, active_cred, file_cred, vp, vp->v_label)

int mac_check_vnode_readdir(struct ucred *cred, struct vnode *dvp)
	MAC_CHECK_BODY(FS, check_vnode_readdir, cred, dvp, dvp->v_label)

int mac_check_vnode_readlink(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_readlink, cred, vp, vp->v_label)

int mac_check_vnode_rename_from(struct ucred *cred, struct vnode *dvp, struct vnode *vp,
    struct componentname *cnp) MAC_CHECK_BODY(FS, check_vnode_rename_from, cred, dvp, dvp->v_label, vp, vp->v_label, cnp)

int mac_check_vnode_rename_to(struct ucred *cred, struct vnode *dvp, struct vnode *vp, int samedir,
    struct componentname *cnp) MAC_CHECK_BODY(FS, check_vnode_rename_to, cred, dvp, dvp->v_label, vp,
    vp != nullptr ? vp->v_label : nullptr, samedir, cnp)

int mac_check_vnode_revoke(struct ucred *cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_revoke, cred, vp, vp->v_label)

int mac_check_vnode_setacl(struct ucred *cred, struct vnode *vp, int type, struct acl *acl)
	MAC_CHECK_BODY(FS, check_vnode_setacl, cred, vp, vp->v_label, type, acl)

int mac_check_vnode_setextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name,
    struct uio *uio) MAC_CHECK_BODY(FS, check_vnode_setextattr, cred, vp, vp->v_label, attrnamespace, name, uio)

int mac_check_vnode_setflags(struct ucred *cred, struct vnode *vp, u_long flags)
	MAC_CHECK_BODY(FS, check_vnode_setflags, cred, vp, vp->v_label, flags)

int mac_check_vnode_setmode(struct ucred *cred, struct vnode *vp, mode_t mode)
	MAC_CHECK_BODY(FS, check_vnode_setmode, cred, vp, vp->v_label, (uint16_t)mode)

int mac_check_vnode_setowner(struct ucred *cred, struct vnode *vp, uid_t uid, gid_t gid)
	MAC_CHECK_BODY(FS, check_vnode_setowner, cred, vp, vp->v_label, uid, gid)

int mac_check_vnode_setutimes(struct ucred *cred, struct vnode *vp, struct timespec atime, struct timespec mtime)
	MAC_CHECK_BODY(FS, check_vnode_setutimes, cred, vp, vp->v_label, atime, mtime)

int mac_check_vnode_stat(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_stat, active_cred, file_cred, vp, vp->v_label)

int mac_check_vnode_write(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp)
	MAC_CHECK_BODY(FS, check_vnode_write, active_cred, file_cred, vp, vp->v_label)
