// The ACL system calls: by path (following a final link or not) or by
// descriptor, each converts the user's record, old or current, and asks the
// file system, which may keep no ACLs at all.
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vfs_stat.h"
#include "sys/vnode.h"

// The old types name the old record; the file system sees the new names.
static int acl_type_unold(int type)
{
	// Types other than the two old ones, unknown values included, pass through unchanged, so
	// judging them is left to the file system.
	switch (type) {
	case ACLTYPE_OLD_ACCESS: return ACL_TYPE_ACCESS;
	case ACLTYPE_OLD_DEFAULT: return ACL_TYPE_DEFAULT;
	default: return type;
	}
}

static bool acl_type_old(int type) { return type == ACLTYPE_OLD_ACCESS || type == ACLTYPE_OLD_DEFAULT; }

// Fills kaclp completely on success, whichever record the user passed, so the caller need not zero
// the allocation first.
static int acl_copyin(uvaddr_t uaclp, struct acl *kaclp, int type)
{
	int error;
	if (acl_type_old(type)) {
		struct old_acl old;
		if ((error = copyin(uaclp, &old, sizeof(old))) != 0)
			return error;
		// The count is signed in the old record, so both ends are tested before it is widened to
		// unsigned and used to index entries.
		if (old.entry_count < 0 || old.entry_count > OLDACL_MAX_ENTRIES)
			return EINVAL;
		// Entries past the count stay zero. An old record with 3 entries fills slots 0 to 2, and
		// max_entries is set here because only the current layout is checked for it.
		bzero(kaclp, sizeof(*kaclp));
		kaclp->max_entries = ACL_MAX_ENTRIES;
		kaclp->entry_count = (uint32_t)old.entry_count;
		for (int i = 0; i < old.entry_count; i++) {
			kaclp->entries[i].ae_tag = old.entries[i].ae_tag;
			kaclp->entries[i].ae_id = old.entries[i].ae_id;
			kaclp->entries[i].ae_perm = old.entries[i].ae_perm;
		}
		return 0;
	}
	if ((error = copyin(uaclp, kaclp, sizeof(*kaclp))) != 0)
		return error;
	// The current record must declare the capacity this kernel uses; any other value is refused
	// with EINVAL.
	return kaclp->max_entries == (uint32_t)ACL_MAX_ENTRIES ? 0 : EINVAL;
}

static int acl_copyout(const struct acl *kaclp, uvaddr_t uaclp, int type)
{
	int error;
	if (acl_type_old(type)) {
		// An ACL too long for the old record fails whole instead of being cut short, since a
		// truncated list would misstate the permissions.
		if (kaclp->entry_count > (uint32_t)OLDACL_MAX_ENTRIES)
			return EINVAL;
		struct old_acl old;
		// The whole structure is copied out, so unused entries and any padding must be cleared or
		// they would carry stale kernel stack bytes to the user.
		bzero(&old, sizeof(old));
		old.entry_count = (int32_t)kaclp->entry_count;
		for (uint32_t i = 0; i < kaclp->entry_count; i++) {
			old.entries[i].ae_tag = kaclp->entries[i].ae_tag;
			old.entries[i].ae_id = kaclp->entries[i].ae_id;
			old.entries[i].ae_perm = (uint16_t)kaclp->entries[i].ae_perm;
		}
		return copyout(&old, uaclp, sizeof(old));
	}
	uint32_t max;
	// Even for a get, the caller must set the leading word of its buffer to ACL_MAX_ENTRIES
	// beforehand; it is read before anything is written there.
	if ((error = copyin(uaclp, &max, sizeof(max))) != 0)
		return error;
	if (max != (uint32_t)ACL_MAX_ENTRIES)
		return EINVAL;
	// A file system's answer beyond the record's room is not handed out.
	if (kaclp->entry_count > (uint32_t)ACL_MAX_ENTRIES)
		return EINVAL;
	return copyout(kaclp, uaclp, sizeof(*kaclp));
}

enum acl_op { ACL_OP_GET, ACL_OP_SET, ACL_OP_DELETE, ACL_OP_CHECK };

// The vnode is referenced and unlocked.
static int acl_vp(struct thread *td, struct vnode *vp, enum acl_op op, int type, uvaddr_t uaclp)
{
	// Both forms of the type are needed: vtype goes to the file system, while the original type
	// still selects the user's record layout. ACLTYPE_OLD_ACCESS thus queries ACL_TYPE_ACCESS but
	// copies out an old_acl.
	int vtype = acl_type_unold(type);
	struct acl *kacl = nullptr;
	struct mount *mp;
	int error = 0;
	switch (op) {
	case ACL_OP_GET:
		// Zeroed because the copy to the user covers the full record, including entries the file
		// system leaves unset.
		kacl = acl_alloc(M_WAITOK | M_ZERO);
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		error = VOP_GETACL(vp, vtype, kacl, td->td_ucred, td);
		// Unlocked before the copyout, so a fault on user memory is not taken with the vnode lock
		// held.
		VOP_UNLOCK(vp, 0, td);
		if (error == 0)
			error = acl_copyout(kacl, uaclp, type);
		break;
	case ACL_OP_SET:
		kacl = acl_alloc(M_WAITOK);
		// The user's record is read before the change begins, so a bad address or count leaves
		// nothing to undo.
		if ((error = acl_copyin(uaclp, kacl, type)) != 0)
			break;
		// A failed begin skips vn_change_end; only a successful one is paired with it, whatever
		// VOP_SETACL then returns.
		if ((error = vn_change_begin(td, vp, td->td_ucred, &mp)) != 0)
			break;
		error = VOP_SETACL(vp, vtype, kacl, td->td_ucred, td);
		vn_change_end(td, vp, mp);
		break;
	case ACL_OP_DELETE:
		if ((error = vn_change_begin(td, vp, td->td_ucred, &mp)) != 0)
			break;
		// A null ACL is how removal is asked for, so delete allocates nothing and kacl stays null
		// for the test at the end.
		error = VOP_SETACL(vp, vtype, nullptr, td->td_ucred, td);
		vn_change_end(td, vp, mp);
		break;
	case ACL_OP_CHECK:
		kacl = acl_alloc(M_WAITOK);
		if ((error = acl_copyin(uaclp, kacl, type)) != 0)
			break;
		// A check modifies nothing, so it runs outside vn_change_begin and vn_change_end.
		error = VOP_ACLCHECK(vp, vtype, kacl, td->td_ucred, td);
		break;
	}
	if (kacl != nullptr)
		acl_free(kacl);
	return error;
}

static int acl_path(struct thread *td, uvaddr_t path, bool follow, enum acl_op op, int type, uvaddr_t uaclp)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, (follow ? FOLLOWLINK : 0) | MPSAFELOOKUP, 0, (const char *)(uintptr_t)path, td);
	int error = namei(&nd);
	// Taken from the flags whether or not the lookup succeeded, so the unlock below matches what
	// namei left held on either path.
	int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	if (error == 0) {
		error = acl_vp(td, nd.ni_vp, op, type, uaclp);
		// Releases the lookup's vnode reference and name buffer. It comes before Giant is dropped,
		// as letting go of the last reference can call into the file system.
		NDFREE(&nd, 0);
	}
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

// The descriptor's counterpart of acl_path: the file reference keeps the vnode alive through the
// operation, so fdrop comes last.
static int acl_fd(struct thread *td, int fd, enum acl_op op, int type, uvaddr_t uaclp)
{
	struct file *fp;
	int error = vfs_getvnode_file(td, fd, &fp);
	if (error != 0)
		return error;
	int vfslocked = VFS_LOCK_GIANT(fp->vnode->v_mount);
	error = acl_vp(td, fp->vnode, op, type, uaclp);
	VFS_UNLOCK_GIANT(vfslocked);
	fdrop(fp, td);
	return error;
}

int sys___acl_get_file(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, true, ACL_OP_GET, (int)uap->type, uap->aclp);
}
int sys___acl_get_link(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, false, ACL_OP_GET, (int)uap->type, uap->aclp);
}
int sys___acl_set_file(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, true, ACL_OP_SET, (int)uap->type, uap->aclp);
}
int sys___acl_set_link(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, false, ACL_OP_SET, (int)uap->type, uap->aclp);
}
int sys___acl_aclcheck_file(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, true, ACL_OP_CHECK, (int)uap->type, uap->aclp);
}
int sys___acl_aclcheck_link(struct thread *td, struct __acl_file_args *uap)
{
	return acl_path(td, uap->path, false, ACL_OP_CHECK, (int)uap->type, uap->aclp);
}
int sys___acl_delete_file(struct thread *td, struct __acl_delete_file_args *uap)
{
	// No user record takes part in a delete, so the address is 0 and acl_vp never reads it.
	return acl_path(td, uap->path, true, ACL_OP_DELETE, (int)uap->type, 0);
}
int sys___acl_delete_link(struct thread *td, struct __acl_delete_file_args *uap)
{
	return acl_path(td, uap->path, false, ACL_OP_DELETE, (int)uap->type, 0);
}
int sys___acl_get_fd(struct thread *td, struct __acl_fd_args *uap)
{
	return acl_fd(td, (int)uap->filedes, ACL_OP_GET, (int)uap->type, uap->aclp);
}
int sys___acl_set_fd(struct thread *td, struct __acl_fd_args *uap)
{
	return acl_fd(td, (int)uap->filedes, ACL_OP_SET, (int)uap->type, uap->aclp);
}
int sys___acl_aclcheck_fd(struct thread *td, struct __acl_fd_args *uap)
{
	return acl_fd(td, (int)uap->filedes, ACL_OP_CHECK, (int)uap->type, uap->aclp);
}
int sys___acl_delete_fd(struct thread *td, struct __acl_delete_fd_args *uap)
{
	return acl_fd(td, (int)uap->filedes, ACL_OP_DELETE, (int)uap->type, 0);
}
