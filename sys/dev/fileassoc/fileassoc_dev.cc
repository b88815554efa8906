// The "fileassoc" device: the association loader names a file by path and
// an association by name (or alias) and adds, replaces, reads or removes
// its value; it also creates the table of a file's mount.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fileassoc.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

static_assert(FAIOC_ADD_LOCKED == _IOW('S', 1, sizeof(struct fileassoc_request)) &&
    FAIOC_GET == _IOWR('S', 2, sizeof(struct fileassoc_request)) &&
    FAIOC_DEBUG_LEVEL == _IOWR('S', 3, sizeof(int)) && FAIOC_DEBUG_CLEAR == _IO('S', 4) &&
    FAIOC_ADD == _IOW('S', 5, sizeof(struct fileassoc_request)) &&
    FAIOC_TABLE_ADD == _IOW('S', 6, sizeof(struct fileassoc_table_request)) &&
    FAIOC_DELETE == _IOW('S', 7, sizeof(struct fileassoc_request)) &&
    FAIOC_REPLACE == _IOW('S', 8, sizeof(struct fileassoc_request)));

namespace {

bool text_ok(const char *field, size_t len) { return memchr(field, '\0', len) != nullptr; }

// The file named by a record's path, referenced (and locked when asked).
int lookup_path(const char *path, bool lock, struct thread *td, struct vnode **vpp)
{
	if (!text_ok(path, FILEASSOC_PATHLEN))
		return EINVAL;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | (lock ? LOCKRESULT : 0), UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	*vpp = nd.ni_vp;
	return 0;
}

// The association a record names; ENOATTR when it is not registered.
int record_id(struct fileassoc_request *req, int *id)
{
	if (!text_ok(req->name, sizeof(req->name)))
		return ENOATTR;
	*id = fileassoc_lookup_id(req->name);
	return *id < 0 ? ENOATTR : 0;
}

void *copy_value(const struct fileassoc_request *req)
{
	void *v = malloc(req->length, M_TEMP, M_WAITOK);
	memcpy(v, req->value, req->length);
	return v;
}

int fa_add(struct fileassoc_request *req, struct thread *td)
{
	int id;
	int error = record_id(req, &id);
	if (error != 0)
		return error;
	if (req->length > FILEASSOC_VALUELEN)
		return EINVAL;
	struct vnode *vp;
	if ((error = lookup_path(req->path, false, td, &vp)) != 0)
		return error;
	if (req->length == 0)
		error = fileassoc_clear(vp, id);
	else
		error = fileassoc_add(vp, id, copy_value(req), req->length);
	vrele(vp);
	return error;
}

int fa_get(struct fileassoc_request *req, struct thread *td)
{
	int id;
	int error = record_id(req, &id);
	if (error != 0)
		return error;
	struct vnode *vp;
	if ((error = lookup_path(req->path, false, td, &vp)) != 0)
		return error;
	size_t len;
	void *v = fileassoc_lookup(vp, id, &len);
	if (v == nullptr)
		error = ENOENT;
	else {
		memcpy(req->value, v, MIN(len, (size_t)FILEASSOC_VALUELEN));
		req->length = (uint32_t)len;
	}
	vrele(vp);
	return error;
}

int fa_delete(struct fileassoc_request *req, struct thread *td)
{
	int id;
	int error = record_id(req, &id);
	if (error != 0)
		return error;
	struct vnode *vp;
	if ((error = lookup_path(req->path, true, td, &vp)) != 0)
		return error;
	VOP_UNLOCK(vp, 0, td);
	error = fileassoc_file_delete(vp);
	vrele(vp);
	return error;
}

int fa_replace(struct fileassoc_request *req, struct thread *td)
{
	if (req->length > FILEASSOC_VALUELEN)
		return EINVAL;
	int id;
	int error = record_id(req, &id);
	if (error != 0)
		return error;
	struct vnode *vp;
	if ((error = lookup_path(req->path, false, td, &vp)) != 0)
		return error;
	error = fileassoc_clear(vp, id);
	if (error == 0 || error == ENOENT)
		// An empty value is refused by the add, the old one cleared.
		error = fileassoc_add(vp, id, req->length != 0 ? copy_value(req) : nullptr, req->length);
	vrele(vp);
	return error;
}

int fa_table_add(struct fileassoc_table_request *req, struct thread *td)
{
	struct vnode *vp;
	int error = lookup_path(req->path, false, td, &vp);
	if (error != 0)
		return error;
	error = fileassoc_table_add(vp->v_mount, req->size);
	vrele(vp);
	return error;
}

int fileassoc_command(u_long cmd, void *data, struct thread *td)
{
	switch ((uint32_t)cmd) {
	case FAIOC_ADD_LOCKED:
		if (securelevel_gt(td->td_ucred, 0) != 0)
			return EPERM;
		return fa_add((struct fileassoc_request *)data, td);
	case FAIOC_ADD:
		return fa_add((struct fileassoc_request *)data, td);
	case FAIOC_GET:
		return fa_get((struct fileassoc_request *)data, td);
	case FAIOC_DELETE:
		return fa_delete((struct fileassoc_request *)data, td);
	case FAIOC_REPLACE:
		return fa_replace((struct fileassoc_request *)data, td);
	case FAIOC_TABLE_ADD:
		return fa_table_add((struct fileassoc_table_request *)data, td);
	case FAIOC_DEBUG_LEVEL: {
		int *level = (int *)data;
		fileassoc_debug++;
		if (*level > 0)
			fileassoc_debug = *level;
		*level = fileassoc_debug;
		return 0;
	}
	case FAIOC_DEBUG_CLEAR:
		fileassoc_debug = 0;
		return 0;
	default:
		return ENODEV;
	}
}

int fileassocioctl(struct cdev *, u_long cmd, void *data, int, struct thread *td)
{
	mtx_lock(&Giant);
	int error = fileassoc_command(cmd, data, td);
	mtx_unlock(&Giant);
	return error;
}

int fileassocopen(struct cdev *, int, int, struct thread *) { return 0; }
int fileassocclose(struct cdev *, int, int, struct thread *) { return 0; }

struct cdevsw fileassoc_cdevsw = {D_VERSION, SW_PSEUDO, "fileassoc", fileassocopen, fileassocclose, nullptr, nullptr,
    fileassocioctl, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

void fileassoc_unmount(void *, struct mount *mp, struct thread *)
{
	mtx_lock(&Giant);
	(void)fileassoc_table_delete(mp);
	mtx_unlock(&Giant);
}

void fileassoc_drvinit(void *)
{
	make_dev(&fileassoc_cdevsw, 0, 0, 0, 0600, "fileassoc");
	eventhandler_register(nullptr, "vfs_unmounted", (eventhandler_fn_t)fileassoc_unmount, nullptr,
	    EVENTHANDLER_PRI_FIRST);
}

} // namespace

void fileassocattach(void *) {}

SYSINIT(fileassoc, SI_SUB_PSEUDO, SI_ORDER_ANY, fileassoc_drvinit, nullptr);
