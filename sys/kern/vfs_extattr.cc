// Extended attributes through paths, links and descriptors: the names are
// copied in, the data moves through one request the file system serves.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mac.h"
#include "sys/namei.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vfs_stat.h"
#include "sys/vnode.h"

// Names longer than this fail the copy with ENAMETOOLONG.
static constexpr size_t EXTATTR_MAXNAMELEN = NAME_MAX;

static int extattr_name_in(uvaddr_t uname, char *name)
{
	// The limit is also the size of the callers' arrays and counts the terminating NUL, so a name
	// that arrives whole is terminated. One that does not fit comes back as an error, and the
	// callers go no further.
	return copyinstr(uname, name, EXTATTR_MAXNAMELEN, nullptr);
}

// One user-space request of nbytes at data.
static int extattr_uio(struct uio *auio, struct iovec *aiov, uvaddr_t data, size_t nbytes, enum uio_rw rw,
    struct thread *td)
{
	// uio_resid is a signed 32-bit count, so a larger request would turn negative in the cast
	// below. A size of 0x7fffffff passes and 0x80000000 gets EINVAL, as does a negative count that
	// has become a large unsigned one.
	if (nbytes > (size_t)INT32_MAX)
		return EINVAL;
	aiov->iov_base = (void *)(uintptr_t)data;
	aiov->iov_len = (uint32_t)nbytes;
	*auio = {};
	// The uio only points at aiov, so both must live in the caller's frame until the operation is
	// over.
	auio->uio_iov = aiov;
	auio->uio_iovcnt = 1;
	auio->uio_offset = 0;
	auio->uio_resid = (int32_t)nbytes;
	auio->uio_rw = rw;
	auio->uio_segflg = UIO_USERSPACE;
	auio->uio_td = td;
	return 0;
}

// Get (name) or list (no name): with a buffer the bytes placed, without
// one the size the attribute or list has.
static int extattr_read_vp(struct vnode *vp, int attrnamespace, const char *attrname, uvaddr_t data, size_t nbytes,
    struct thread *td)
{
	VOP_LEASE(vp, td, td->td_ucred, LEASE_READ);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	struct uio auio;
	struct iovec aiov;
	size_t size = 0;
	int error = 0;
	// A zero data address asks for the size alone: nbytes is then ignored and auio stays unset, so
	// everything below must test withbuf before it touches auio.
	bool withbuf = data != 0;
	if (withbuf)
		error = extattr_uio(&auio, &aiov, data, nbytes, UIO_READ, td);
	// The null name tells a list from a get, and each has its own policy check. It runs before the
	// operation, so a refusal leaves the user's buffer untouched.
	if (error == 0 && attrname != nullptr)
		error = mac_check_vnode_getextattr(td->td_ucred, vp, attrnamespace, attrname, withbuf ? &auio : nullptr);
	else if (error == 0)
		error = mac_check_vnode_listextattr(td->td_ucred, vp, attrnamespace);
	if (error == 0) {
		struct uio *uiop = withbuf ? &auio : nullptr;
		size_t *sizep = withbuf ? nullptr : &size;
		error = attrname != nullptr
		    ? VOP_GETEXTATTR(vp, attrnamespace, attrname, uiop, sizep, td->td_ucred, td)
		    : VOP_LISTEXTATTR(vp, attrnamespace, uiop, sizep, td->td_ucred, td);
	}
	// The operation lowers uio_resid by what it moved. With nbytes 100 and 30 bytes placed,
	// uio_resid ends at 70 and the call returns 30.
	if (error == 0)
		td->td_retval[0] = withbuf ? (register_t)(nbytes - (size_t)auio.uio_resid) : (register_t)size;
	VOP_UNLOCK(vp, 0, td);
	return error;
}

int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, uvaddr_t data, size_t nbytes,
    struct thread *td)
{
	// attrname must not be null here, because extattr_read_vp would take that for a list.
	return extattr_read_vp(vp, attrnamespace, attrname, data, nbytes, td);
}

int extattr_list_vp(struct vnode *vp, int attrnamespace, uvaddr_t data, size_t nbytes, struct thread *td)
{
	return extattr_read_vp(vp, attrnamespace, nullptr, data, nbytes, td);
}

static int extattr_set_vp(struct vnode *vp, int attrnamespace, const char *attrname, uvaddr_t data, size_t nbytes,
    struct thread *td)
{
	struct mount *mp;
	// On failure there is nothing to end; after success every path has to reach vn_change_end with
	// the same mp.
	int error = vn_change_begin(td, vp, td->td_ucred, &mp);
	if (error != 0)
		return error;
	struct uio auio;
	struct iovec aiov;
	// Unlike a get, a set builds the uio even when data is zero, so setting an empty value never
	// looks like the null uio that extattr_delete_vp uses for removal.
	error = extattr_uio(&auio, &aiov, data, nbytes, UIO_WRITE, td);
	if (error == 0)
		error = mac_check_vnode_setextattr(td->td_ucred, vp, attrnamespace, attrname, &auio);
	if (error == 0)
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, td->td_ucred, td);
	if (error == 0)
		td->td_retval[0] = (register_t)(nbytes - (size_t)auio.uio_resid);
	vn_change_end(td, vp, mp);
	return error;
}

static int extattr_delete_vp(struct vnode *vp, int attrnamespace, const char *attrname, struct thread *td)
{
	struct mount *mp;
	int error = vn_change_begin(td, vp, td->td_ucred, &mp);
	if (error != 0)
		return error;
	// This one check covers both ways of removing below; the fallback is not checked again as a
	// set.
	if ((error = mac_check_vnode_deleteextattr(td->td_ucred, vp, attrnamespace, attrname)) != 0) {
		vn_change_end(td, vp, mp);
		return error;
	}
	error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, td->td_ucred, td);
	// The older way: a set with no data removes.
	if (error == EOPNOTSUPP)
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, td->td_ucred, td);
	vn_change_end(td, vp, mp);
	return error;
}

// What one call does once it has the vnode.
enum extattr_op { EA_GET, EA_SET, EA_DELETE, EA_LIST };

static int extattr_vp(struct vnode *vp, enum extattr_op op, int ns, const char *name, uvaddr_t data, size_t nbytes,
    struct thread *td)
{
	switch (op) {
	case EA_GET:
		return extattr_get_vp(vp, ns, name, data, nbytes, td);
	case EA_LIST:
		return extattr_list_vp(vp, ns, data, nbytes, td);
	case EA_SET:
		return extattr_set_vp(vp, ns, name, data, nbytes, td);
	case EA_DELETE:
		return extattr_delete_vp(vp, ns, name, td);
	}
	return EINVAL;
}

static int extattr_path(struct thread *td, uvaddr_t path, bool follow, enum extattr_op op, int ns, uvaddr_t uname,
    uvaddr_t data, size_t nbytes)
{
	char name[EXTATTR_MAXNAMELEN];
	// The name is copied in before the lookup, so a bad one returns with no vnode, path buffer or
	// Giant to give back. A list has no name: the array stays unset and a null pointer goes down
	// instead.
	if (op != EA_LIST) {
		int error = extattr_name_in(uname, name);
		if (error != 0)
			return error;
	}
	struct nameidata nd;
	// LOCKRESULT is not asked for, so the vnode comes back referenced but unlocked, as
	// extattr_read_vp takes the lock itself. That is why vrele and not vput ends this.
	NDINIT(&nd, NAMEI_LOOKUP, (follow ? FOLLOWLINK : 0) | MPSAFELOOKUP, 0, (const char *)(uintptr_t)path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	// The lookup may return holding Giant, and this flag says whether it did. Giant is released
	// last, after the vnode reference is dropped.
	int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	error = extattr_vp(nd.ni_vp, op, ns, op != EA_LIST ? name : nullptr, data, nbytes, td);
	vrele(nd.ni_vp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

static int extattr_fd(struct thread *td, int fd, enum extattr_op op, int ns, uvaddr_t uname, uvaddr_t data,
    size_t nbytes)
{
	char name[EXTATTR_MAXNAMELEN];
	if (op != EA_LIST) {
		int error = extattr_name_in(uname, name);
		if (error != 0)
			return error;
	}
	struct file *fp;
	int error = vfs_getvnode_file(td, fd, &fp);
	if (error != 0)
		return error;
	// The reference on fp keeps the vnode in place during the operation, so no separate vnode
	// reference is taken. The result tells the unlock whether Giant was needed for this mount.
	int vfslocked = VFS_LOCK_GIANT(fp->vnode->v_mount);
	error = extattr_vp(fp->vnode, op, ns, op != EA_LIST ? name : nullptr, data, nbytes, td);
	VFS_UNLOCK_GIANT(vfslocked);
	fdrop(fp, td);
	return error;
}

// The expansions differ only in the operation and in whether a final symbolic link is followed.
// The count passes through u_register_t so that widening it to size_t fills with zeros, not with
// the sign.
#define EA_FILE_CALL(fn, op, follow)                                                               \
	int fn(struct thread *td, struct extattr_file_args *uap)                                   \
	{                                                                                          \
		return extattr_path(td, uap->path, follow, op, (int)uap->attrnamespace, uap->attrname, \
		    uap->data, (size_t)(u_register_t)uap->nbytes);                                     \
	}
EA_FILE_CALL(sys_extattr_get_file, EA_GET, true)
EA_FILE_CALL(sys_extattr_get_link, EA_GET, false)
EA_FILE_CALL(sys_extattr_set_file, EA_SET, true)
EA_FILE_CALL(sys_extattr_set_link, EA_SET, false)
#undef EA_FILE_CALL

int sys_extattr_get_fd(struct thread *td, struct extattr_fd_args *uap)
{
	return extattr_fd(td, (int)uap->fd, EA_GET, (int)uap->attrnamespace, uap->attrname, uap->data,
	    (size_t)(u_register_t)uap->nbytes);
}

int sys_extattr_set_fd(struct thread *td, struct extattr_fd_args *uap)
{
	return extattr_fd(td, (int)uap->fd, EA_SET, (int)uap->attrnamespace, uap->attrname, uap->data,
	    (size_t)(u_register_t)uap->nbytes);
}

int sys_extattr_delete_file(struct thread *td, struct extattr_delete_file_args *uap)
{
	// The two zeros stand for data and nbytes, which extattr_delete_vp does not take.
	return extattr_path(td, uap->path, true, EA_DELETE, (int)uap->attrnamespace, uap->attrname, 0, 0);
}

int sys_extattr_delete_link(struct thread *td, struct extattr_delete_file_args *uap)
{
	return extattr_path(td, uap->path, false, EA_DELETE, (int)uap->attrnamespace, uap->attrname, 0, 0);
}

int sys_extattr_delete_fd(struct thread *td, struct extattr_delete_fd_args *uap)
{
	return extattr_fd(td, (int)uap->fd, EA_DELETE, (int)uap->attrnamespace, uap->attrname, 0, 0);
}

int sys_extattr_list_file(struct thread *td, struct extattr_list_file_args *uap)
{
	// The zero in the name's place is never copied in, since EA_LIST skips that step.
	return extattr_path(td, uap->path, true, EA_LIST, (int)uap->attrnamespace, 0, uap->data,
	    (size_t)(u_register_t)uap->nbytes);
}

int sys_extattr_list_link(struct thread *td, struct extattr_list_file_args *uap)
{
	return extattr_path(td, uap->path, false, EA_LIST, (int)uap->attrnamespace, 0, uap->data,
	    (size_t)(u_register_t)uap->nbytes);
}

int sys_extattr_list_fd(struct thread *td, struct extattr_list_fd_args *uap)
{
	return extattr_fd(td, (int)uap->fd, EA_LIST, (int)uap->attrnamespace, 0, uap->data,
	    (size_t)(u_register_t)uap->nbytes);
}
