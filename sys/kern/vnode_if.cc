// Vnode operation descriptors, the dispatch along a chain of vectors, and
// the hooks some operations carry around the file system's routine.
#include <cstddef>

#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// The routine that answers an operation: the first vector of the chain with
// the slot or a bypass routine decides.
static vop_t *vop_resolve(struct vop_vector *v, size_t slot)
{
	// In each vector the slot is tried before the bypass, and the bypass before vop_default, so a
	// bypass hides whatever the vectors further down the chain define. A null starting vector, or
	// a chain that ends with neither found, falls out of the loop and panics, so callers can call
	// the result without a null test.
	while (v != nullptr) {
		// The slot is a byte offset made by VOP_SLOTOFF, hence the step through const char *. The
		// entry is read as a generic vop_t pointer, which lets one loop serve operations with
		// different argument records.
		vop_t *fn = *(vop_t *const *)((const char *)v + slot);
		if (fn != nullptr)
			return fn;
		if (v->vop_bypass != nullptr)
			return v->vop_bypass;
		v = v->vop_default;
	}
	// Turns the byte offset back into an index counted from vop_islocked: with 8-byte pointers, an
	// offset 24 bytes past vop_islocked prints as slot 3. The number is right only while the slots
	// are contiguous and vop_islocked is the first of them.
	panic("vop_resolve: no routine for slot %d", (int)((slot - offsetof(struct vop_vector, vop_islocked)) /
	    sizeof(vop_t *)));
}

#define VOP_SLOTOFF(name) offsetof(struct vop_vector, vop_##name)

// Events for watchers of a vnode; nothing when nobody watches.
static bool vop_watched(struct vnode *vp)
{
	// The pointer is tested before its list is touched, as a vnode may have no poll info.
	// VV_NOEVENTS silences a vnode even when its list has watchers.
	struct vpollinfo *pi = vp->v_pollinfo;
	return (vp->v_vflag & VV_NOEVENTS) == 0 && pi != nullptr && !knlist_empty(&pi->vpi_selinfo.si_note);
}

// Accepts a null vnode, and the vop_watched test also guarantees that v_pollinfo can be
// dereferenced for knote. The locked argument is handed on unchanged: the VOP_HOOKED operations
// pass 1, rename passes 0.
static void vop_post(struct vnode *vp, long hint, int locked)
{
	if (vp != nullptr && vop_watched(vp))
		knote(&vp->v_pollinfo->vpi_selinfo.si_note, hint, locked);
}

// Plain dispatch for the operations without hooks.
#define VOP_PLAIN(name, NAME)                                                     \
	int VOP_##NAME##_APV(struct vop_vector *vop, struct vop_##name##_args *a) \
	{                                                                         \
		return vop_resolve(vop, VOP_SLOTOFF(name))(a);                    \
	}
// An operation belongs either here or among the hooked ones below; listing it in both would define
// its _APV function twice. The lower-case name selects the slot and the argument record, the
// upper-case one the function, so X(read, READ) yields VOP_READ_APV, which takes vop_read_args and
// looks up the vop_read slot.
#define VOP_PLAIN_LIST(X)                                                         \
	X(islocked, ISLOCKED) X(cachedlookup, CACHEDLOOKUP) X(whiteout, WHITEOUT) \
	X(open, OPEN) X(close, CLOSE) X(access, ACCESS) X(getattr, GETATTR)       \
	X(read, READ) X(lease, LEASE) X(ioctl, IOCTL) X(poll, POLL)               \
	X(kqfilter, KQFILTER) X(revoke, REVOKE) X(fsync, FSYNC)                   \
	X(readdir, READDIR) X(readlink, READLINK) X(inactive, INACTIVE)           \
	X(reclaim, RECLAIM) X(bmap, BMAP) X(getwritemount, GETWRITEMOUNT)         \
	X(print, PRINT) X(pathconf, PATHCONF) X(advlock, ADVLOCK)                 \
	X(reallocblks, REALLOCBLKS) X(getpages, GETPAGES) X(putpages, PUTPAGES)   \
	X(getacl, GETACL) X(setacl, SETACL) X(aclcheck, ACLCHECK)                 \
	X(closeextattr, CLOSEEXTATTR) X(getextattr, GETEXTATTR)                   \
	X(listextattr, LISTEXTATTR) X(openextattr, OPENEXTATTR)                   \
	X(deleteextattr, DELETEEXTATTR) X(setextattr, SETEXTATTR)                 \
	X(setlabel, SETLABEL)
VOP_PLAIN_LIST(VOP_PLAIN)
#undef VOP_PLAIN

// Hook points that do nothing in this system.
static void vop_lookup_pre(void *) {}
// Post hooks run after the routine and get its result as the second argument, so they can tell
// success from failure.
static void vop_lookup_post(void *, int) {}
static void vop_lock_pre(void *) {}
static void vop_lock_post(void *, int) {}
static void vop_unlock_pre(void *) {}
static void vop_unlock_post(void *, int) {}
static void vop_strategy_pre(void *) {}

// The pre and post arguments are pasted in as statements, so both can use a, and post can also
// read rc. The routine is resolved first: when there is none, the panic comes before pre has had
// any effect. The posts used below only read rc, so the caller gets the routine's own result.
#define VOP_HOOKED(name, NAME, pre, post)                                         \
	int VOP_##NAME##_APV(struct vop_vector *vop, struct vop_##name##_args *a) \
	{                                                                         \
		vop_t *fn = vop_resolve(vop, VOP_SLOTOFF(name));                  \
		pre;                                                              \
		int rc = fn(a);                                                   \
		post;                                                             \
		return rc;                                                        \
	}

// The posting hooks in this group test rc == 0, so a failed operation tells watchers nothing. For
// mkdir and rmdir the parent also gets NOTE_LINK, because a subdirectory's ".." entry counts as a
// link to it.
VOP_HOOKED(lookup, LOOKUP, vop_lookup_pre(a), vop_lookup_post(a, rc))
VOP_HOOKED(lock, LOCK, vop_lock_pre(a), vop_lock_post(a, rc))
VOP_HOOKED(unlock, UNLOCK, vop_unlock_pre(a), vop_unlock_post(a, rc))
VOP_HOOKED(strategy, STRATEGY, vop_strategy_pre(a), (void)0)
VOP_HOOKED(create, CREATE, (void)0, if (rc == 0) vop_post(a->a_dvp, NOTE_WRITE, 1))
VOP_HOOKED(mknod, MKNOD, (void)0, if (rc == 0) vop_post(a->a_dvp, NOTE_WRITE, 1))
VOP_HOOKED(symlink, SYMLINK, (void)0, if (rc == 0) vop_post(a->a_dvp, NOTE_WRITE, 1))
VOP_HOOKED(mkdir, MKDIR, (void)0, if (rc == 0) vop_post(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1))
VOP_HOOKED(link, LINK, (void)0, if (rc == 0) {
	// Two vnodes change here: the file gains a link, and the target directory gains a name. Each
	// has its own watcher list, so each needs its own post.
	vop_post(a->a_vp, NOTE_LINK, 1);
	vop_post(a->a_tdvp, NOTE_WRITE, 1);
})
VOP_HOOKED(remove, REMOVE, (void)0, if (rc == 0) {
	// Both vnodes are read after the routine has returned, so this relies on the caller still
	// having its references to them. No holds are taken as they are for rename.
	vop_post(a->a_dvp, NOTE_WRITE, 1);
	vop_post(a->a_vp, NOTE_DELETE, 1);
})
VOP_HOOKED(rmdir, RMDIR, (void)0, if (rc == 0) {
	// The parent loses both a name and a subdirectory's link, so the two bits go out in one post.
	// The removed directory gets its own event.
	vop_post(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
	vop_post(a->a_vp, NOTE_DELETE, 1);
})
VOP_HOOKED(setattr, SETATTR, (void)0, if (rc == 0) vop_post(a->a_vp, NOTE_ATTRIB, 1))

// Rename consumes the caller's references: holds keep the four vnodes'
// memory until the events are posted. The bits say which holds were taken.
enum { RH_FDVP = 1, RH_FVP = 2, RH_TDVP = 4, RH_TVP = 8 };

// Decides which holds are needed, takes them and returns the set, which vop_rename_post needs to
// undo exactly the same ones. A rename within one directory onto a free name gives RH_TDVP |
// RH_FVP = 6; a move to another directory over a different existing file gives 1 + 2 + 4 + 8 = 15.
static int vop_rename_pre(struct vop_rename_args *a)
{
	int held = RH_TDVP;
	// When source and target directory are the same vnode, the hold on a_tdvp already keeps it, so
	// no second one is taken.
	if (a->a_fdvp != a->a_tdvp)
		held |= RH_FDVP;
	// Likewise, when both names lead to the same file, the hold on a_tvp covers a_fvp. A null
	// a_tvp differs from a_fvp, so the source then gets a hold of its own.
	if (a->a_fvp != a->a_tvp)
		held |= RH_FVP;
	if (a->a_tvp != nullptr)
		held |= RH_TVP;
	if (held & RH_FDVP)
		vhold(a->a_fdvp);
	if (held & RH_FVP)
		vhold(a->a_fvp);
	vhold(a->a_tdvp);
	if (held & RH_TVP)
		vhold(a->a_tvp);
	return held;
}

// Runs after the routine has given up the references, so the holds are what keeps the vnodes
// readable here. That is why the posts come before the first vdrop.
static void vop_rename_post(struct vop_rename_args *a, int rc, int held)
{
	if (rc == 0) {
		// Within one directory a_fdvp and a_tdvp are the same vnode, so NOTE_WRITE is posted to it
		// twice.
		vop_post(a->a_fdvp, NOTE_WRITE, 0);
		vop_post(a->a_tdvp, NOTE_WRITE, 0);
		vop_post(a->a_fvp, NOTE_RENAME, 0);
		if (a->a_tvp != nullptr)
			vop_post(a->a_tvp, NOTE_DELETE, 0);
	}
	// The drops stand outside the rc test because the holds were taken before the routine ran, and
	// a failed rename must release them too. Testing the bits set by vop_rename_pre keeps each
	// vhold paired with one vdrop.
	if (held & RH_FDVP)
		vdrop(a->a_fdvp);
	if (held & RH_FVP)
		vdrop(a->a_fvp);
	vdrop(a->a_tdvp);
	if (held & RH_TVP)
		vdrop(a->a_tvp);
}

int VOP_RENAME_APV(struct vop_vector *vop, struct vop_rename_args *a)
{
	vop_t *fn = vop_resolve(vop, VOP_SLOTOFF(rename));
	// The holds must be in place before fn runs, since afterwards the caller's references are
	// gone. The returned bits are kept in a local so that the release does not depend on comparing
	// the vnodes again.
	int held = vop_rename_pre(a);
	int rc = fn(a);
	vop_rename_post(a, rc, held);
	return rc;
}

// A write on a watched file reports whether it moved the offset and
// whether it grew the file.
int VOP_WRITE_APV(struct vop_vector *vop, struct vop_write_args *a)
{
	vop_t *fn = vop_resolve(vop, VOP_SLOTOFF(write));
	struct vnode *vp = a->a_vp;
	int32_t ooffset = 0, osize = 0;
	// Only a vnode with watchers pays for the extra VOP_GETATTR; other writes go straight to the
	// routine.
	bool watched = vp->v_pollinfo != nullptr && !knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note);
	if (watched) {
		struct vattr va;
		// The old size has to be fetched before fn, which may change it. If that fails, the call
		// ends with the error from VOP_GETATTR and fn is not run, so nothing is written.
		int error = VOP_GETATTR(vp, &va, a->a_cred, curthread);
		if (error != 0)
			return error;
		// The transfer advances uio_offset in place, so the starting value is copied now for the
		// comparison after fn.
		ooffset = (int32_t)(uint32_t)a->a_uio->uio_offset;
		osize = (int32_t)(uint32_t)va.va_size;
	}
	int rc = fn(a);
	int32_t noffset = (int32_t)(uint32_t)a->a_uio->uio_offset;
	// The result rc is not consulted: a write that fails after moving the offset still posts. With
	// a start offset of 100 and an old size of 150, ending at 120 gives NOTE_WRITE alone, while
	// ending at 200 adds NOTE_EXTEND. The watch state is tested again because it may have changed
	// while fn ran, and v_pollinfo is about to be dereferenced.
	if (noffset > ooffset && vop_watched(vp))
		knote(&vp->v_pollinfo->vpi_selinfo.si_note, noffset > osize ? NOTE_WRITE | NOTE_EXTEND : NOTE_WRITE, 1);
	return rc;
}

// Call routines: dispatch on the vector of the first vnode argument.
#define VOP_CALLER(name, NAME)                                                    \
	int VOP_##NAME##_AP(struct vop_##name##_args *a)                          \
	{                                                                         \
		struct vnode *vp = *(struct vnode **)((char *)a + vop_##name##_desc.vdesc_vp_offsets[0]); \
		return VOP_##NAME##_APV(vp->v_op, a);                             \
	}                                                                         \
	static int vop_##name##_call(void *a) { return VOP_##NAME##_AP((struct vop_##name##_args *)a); }
// Each _AP function finds its vnode through the first offset in the operation's descriptor, so the
// place of the vnode in the record does not matter. That vnode must not be null, as its v_op is
// read at once. The _call wrappers take void *, which gives the operations one signature the
// descriptors can store; they are static, so this expansion has to come before the VDESC lines.
VOP_OPERATIONS(VOP_CALLER)
#undef VOP_CALLER

// Descriptors.
#define OFF(name, field) (int)offsetof(struct vop_##name##_args, field)
#define NONE VDESC_NO_OFFSET
#define VDESC(name, flags, vpp, cred, td, cnp, ...)                               \
	static const int vop_##name##_vp_offsets[] = {__VA_ARGS__, -1};          \
	struct vnodeop_desc vop_##name##_desc = {"vop_" #name, (flags), vop_##name##_call, \
		vop_##name##_vp_offsets, (vpp), (cred), (td), (cnp), nullptr};

struct vnodeop_desc vop_default_desc = {"default", 0, vop_panic, nullptr, NONE, NONE, NONE, NONE, nullptr};

// The columns after the flags are the offsets of the result vnode pointer, the credentials, the
// thread and the component name, with NONE for a column left out, followed by one or more vnode
// arguments. The first vnode listed picks the vector in the _AP functions: link goes by the target
// directory a_tdvp, rename by a_fdvp. VDESC appends -1 as an end mark, so a walk over the offsets
// needs no count.
VDESC(islocked, 0, NONE, NONE, OFF(islocked, a_td), NONE, OFF(islocked, a_vp))
VDESC(lookup, 0, OFF(lookup, a_vpp), NONE, NONE, OFF(lookup, a_cnp), OFF(lookup, a_dvp))
VDESC(cachedlookup, 0, OFF(cachedlookup, a_vpp), NONE, NONE, OFF(cachedlookup, a_cnp), OFF(cachedlookup, a_dvp))
VDESC(create, 0, OFF(create, a_vpp), NONE, NONE, OFF(create, a_cnp), OFF(create, a_dvp))
VDESC(whiteout, 0, NONE, NONE, NONE, OFF(whiteout, a_cnp), OFF(whiteout, a_dvp))
VDESC(mknod, 0, OFF(mknod, a_vpp), NONE, NONE, OFF(mknod, a_cnp), OFF(mknod, a_dvp))
VDESC(open, 0, NONE, OFF(open, a_cred), OFF(open, a_td), NONE, OFF(open, a_vp))
VDESC(close, 0, NONE, OFF(close, a_cred), OFF(close, a_td), NONE, OFF(close, a_vp))
VDESC(access, 0, NONE, OFF(access, a_cred), OFF(access, a_td), NONE, OFF(access, a_vp))
VDESC(getattr, 0, NONE, OFF(getattr, a_cred), OFF(getattr, a_td), NONE, OFF(getattr, a_vp))
VDESC(setattr, 0, NONE, OFF(setattr, a_cred), OFF(setattr, a_td), NONE, OFF(setattr, a_vp))
VDESC(read, 0, NONE, OFF(read, a_cred), NONE, NONE, OFF(read, a_vp))
VDESC(write, 0, NONE, OFF(write, a_cred), NONE, NONE, OFF(write, a_vp))
VDESC(lease, 0, NONE, OFF(lease, a_cred), OFF(lease, a_td), NONE, OFF(lease, a_vp))
VDESC(ioctl, 0, NONE, OFF(ioctl, a_cred), OFF(ioctl, a_td), NONE, OFF(ioctl, a_vp))
VDESC(poll, 0, NONE, OFF(poll, a_cred), OFF(poll, a_td), NONE, OFF(poll, a_vp))
VDESC(kqfilter, 0, NONE, NONE, NONE, NONE, OFF(kqfilter, a_vp))
VDESC(revoke, 0, NONE, NONE, NONE, NONE, OFF(revoke, a_vp))
VDESC(fsync, 0, NONE, NONE, OFF(fsync, a_td), NONE, OFF(fsync, a_vp))
VDESC(remove, 0, NONE, NONE, NONE, OFF(remove, a_cnp), OFF(remove, a_dvp), OFF(remove, a_vp))
VDESC(link, 0, NONE, NONE, NONE, OFF(link, a_cnp), OFF(link, a_tdvp), OFF(link, a_vp))
VDESC(rename, 0xf, NONE, NONE, NONE, OFF(rename, a_fcnp), OFF(rename, a_fdvp), OFF(rename, a_fvp),
    OFF(rename, a_tdvp), OFF(rename, a_tvp))
VDESC(mkdir, 0, OFF(mkdir, a_vpp), NONE, NONE, OFF(mkdir, a_cnp), OFF(mkdir, a_dvp))
VDESC(rmdir, 0, NONE, NONE, NONE, OFF(rmdir, a_cnp), OFF(rmdir, a_dvp), OFF(rmdir, a_vp))
VDESC(symlink, 0, OFF(symlink, a_vpp), NONE, NONE, OFF(symlink, a_cnp), OFF(symlink, a_dvp))
VDESC(readdir, 0, NONE, OFF(readdir, a_cred), NONE, NONE, OFF(readdir, a_vp))
VDESC(readlink, 0, NONE, OFF(readlink, a_cred), NONE, NONE, OFF(readlink, a_vp))
VDESC(inactive, 0, NONE, NONE, OFF(inactive, a_td), NONE, OFF(inactive, a_vp))
VDESC(reclaim, 0, NONE, NONE, OFF(reclaim, a_td), NONE, OFF(reclaim, a_vp))
VDESC(lock, 0, NONE, NONE, OFF(lock, a_td), NONE, OFF(lock, a_vp))
VDESC(unlock, 0, NONE, NONE, OFF(unlock, a_td), NONE, OFF(unlock, a_vp))
VDESC(bmap, 0, NONE, NONE, NONE, NONE, OFF(bmap, a_vp))
VDESC(strategy, 0, NONE, NONE, NONE, NONE, OFF(strategy, a_vp))
VDESC(getwritemount, 0, NONE, NONE, NONE, NONE, OFF(getwritemount, a_vp))
VDESC(print, 0, NONE, NONE, NONE, NONE, OFF(print, a_vp))
VDESC(pathconf, 0, NONE, NONE, NONE, NONE, OFF(pathconf, a_vp))
VDESC(advlock, 0, NONE, NONE, NONE, NONE, OFF(advlock, a_vp))
VDESC(reallocblks, 0, NONE, NONE, NONE, NONE, OFF(reallocblks, a_vp))
VDESC(getpages, 0, NONE, NONE, NONE, NONE, OFF(getpages, a_vp))
VDESC(putpages, 0, NONE, NONE, NONE, NONE, OFF(putpages, a_vp))
VDESC(getacl, 0, NONE, OFF(getacl, a_cred), OFF(getacl, a_td), NONE, OFF(getacl, a_vp))
VDESC(setacl, 0, NONE, OFF(setacl, a_cred), OFF(setacl, a_td), NONE, OFF(setacl, a_vp))
VDESC(aclcheck, 0, NONE, OFF(aclcheck, a_cred), OFF(aclcheck, a_td), NONE, OFF(aclcheck, a_vp))
VDESC(closeextattr, 0, NONE, OFF(closeextattr, a_cred), OFF(closeextattr, a_td), NONE, OFF(closeextattr, a_vp))
VDESC(getextattr, 0, NONE, OFF(getextattr, a_cred), OFF(getextattr, a_td), NONE, OFF(getextattr, a_vp))
VDESC(listextattr, 0, NONE, OFF(listextattr, a_cred), OFF(listextattr, a_td), NONE, OFF(listextattr, a_vp))
VDESC(openextattr, 0, NONE, OFF(openextattr, a_cred), OFF(openextattr, a_td), NONE, OFF(openextattr, a_vp))
VDESC(deleteextattr, 0, NONE, OFF(deleteextattr, a_cred), OFF(deleteextattr, a_td), NONE, OFF(deleteextattr, a_vp))
VDESC(setextattr, 0, NONE, OFF(setextattr, a_cred), OFF(setextattr, a_td), NONE, OFF(setextattr, a_vp))
VDESC(setlabel, 0, NONE, OFF(setlabel, a_cred), OFF(setlabel, a_td), NONE, OFF(setlabel, a_vp))

// Short forms.
int VOP_ISLOCKED(struct vnode *vp, struct thread *td)
{
	// The record is filled by position, so the initializers must follow the field order of the
	// struct; the same holds for the other short forms. It lives in this stack frame, so a routine
	// must not keep the pointer after it returns. The descriptor in front lets a bypass routine
	// that serves many operations tell which one was called.
	struct vop_islocked_args a = {&vop_islocked_desc, vp, td};
	return VOP_ISLOCKED_APV(vp->v_op, &a);
}

// Dispatches on the directory, since the vnode being looked for is not known yet; the result comes
// back through vpp.
int VOP_LOOKUP(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	struct vop_lookup_args a = {&vop_lookup_desc, dvp, vpp, cnp};
	return VOP_LOOKUP_APV(dvp->v_op, &a);
}

int VOP_CREATE(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap)
{
	struct vop_create_args a = {&vop_create_desc, dvp, vpp, cnp, vap};
	// This is the hooked variant, so a successful create also posts NOTE_WRITE to the watchers of
	// dvp.
	return VOP_CREATE_APV(dvp->v_op, &a);
}

int VOP_OPEN(struct vnode *vp, int mode, struct ucred *cred, struct thread *td, int fdidx)
{
	struct vop_open_args a = {&vop_open_desc, vp, mode, cred, td, fdidx};
	return VOP_OPEN_APV(vp->v_op, &a);
}

int VOP_CLOSE(struct vnode *vp, int fflag, struct ucred *cred, struct thread *td)
{
	struct vop_close_args a = {&vop_close_desc, vp, fflag, cred, td};
	return VOP_CLOSE_APV(vp->v_op, &a);
}

int VOP_ACCESS(struct vnode *vp, int mode, struct ucred *cred, struct thread *td)
{
	struct vop_access_args a = {&vop_access_desc, vp, mode, cred, td};
	return VOP_ACCESS_APV(vp->v_op, &a);
}

int VOP_GETATTR(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td)
{
	struct vop_getattr_args a = {&vop_getattr_desc, vp, vap, cred, td};
	return VOP_GETATTR_APV(vp->v_op, &a);
}

int VOP_READLINK(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	struct vop_readlink_args a = {&vop_readlink_desc, vp, uio, cred};
	return VOP_READLINK_APV(vp->v_op, &a);
}

int VOP_INACTIVE(struct vnode *vp, struct thread *td)
{
	struct vop_inactive_args a = {&vop_inactive_desc, vp, td};
	return VOP_INACTIVE_APV(vp->v_op, &a);
}

int VOP_RECLAIM(struct vnode *vp, struct thread *td)
{
	struct vop_reclaim_args a = {&vop_reclaim_desc, vp, td};
	return VOP_RECLAIM_APV(vp->v_op, &a);
}

int VOP_LOCK(struct vnode *vp, int flags, struct thread *td)
{
	struct vop_lock_args a = {&vop_lock_desc, vp, flags, td};
	return VOP_LOCK_APV(vp->v_op, &a);
}

int VOP_UNLOCK(struct vnode *vp, int flags, struct thread *td)
{
	struct vop_unlock_args a = {&vop_unlock_desc, vp, flags, td};
	return VOP_UNLOCK_APV(vp->v_op, &a);
}

int VOP_PRINT(struct vnode *vp)
{
	struct vop_print_args a = {&vop_print_desc, vp};
	return VOP_PRINT_APV(vp->v_op, &a);
}

int VOP_ADVLOCK(struct vnode *vp, void *id, int op, struct flock *fl, int flags)
{
	struct vop_advlock_args a = {&vop_advlock_desc, vp, id, op, fl, flags};
	return VOP_ADVLOCK_APV(vp->v_op, &a);
}

int VOP_REVOKE(struct vnode *vp, int flags)
{
	struct vop_revoke_args a = {&vop_revoke_desc, vp, flags};
	return VOP_REVOKE_APV(vp->v_op, &a);
}

int VOP_FSYNC(struct vnode *vp, int waitfor, struct thread *td)
{
	struct vop_fsync_args a = {&vop_fsync_desc, vp, waitfor, td};
	return VOP_FSYNC_APV(vp->v_op, &a);
}

int VOP_READ(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred)
{
	struct vop_read_args a = {&vop_read_desc, vp, uio, ioflag, cred};
	return VOP_READ_APV(vp->v_op, &a);
}

// Besides the routine's own errors, the caller can get one from VOP_GETATTR when the vnode has
// watchers; the write has then not been started.
int VOP_WRITE(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred)
{
	struct vop_write_args a = {&vop_write_desc, vp, uio, ioflag, cred};
	return VOP_WRITE_APV(vp->v_op, &a);
}

int VOP_GETPAGES(struct vnode *vp, struct vm_page **m, int count, int reqpage, int64_t offset)
{
	// The record keeps the page array as void **, so a routine has to cast it back to vm_page
	// pointers before using it. VOP_PUTPAGES does the same.
	struct vop_getpages_args a = {&vop_getpages_desc, vp, (void **)m, count, reqpage, offset};
	return VOP_GETPAGES_APV(vp->v_op, &a);
}

int VOP_PUTPAGES(struct vnode *vp, struct vm_page **m, int count, int sync, int *rtvals, int64_t offset)
{
	struct vop_putpages_args a = {&vop_putpages_desc, vp, (void **)m, count, sync, rtvals, offset};
	return VOP_PUTPAGES_APV(vp->v_op, &a);
}

int VOP_SETATTR(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td)
{
	struct vop_setattr_args a = {&vop_setattr_desc, vp, vap, cred, td};
	// On success the hook posts NOTE_ATTRIB to vp, so callers need not notify watchers themselves.
	return VOP_SETATTR_APV(vp->v_op, &a);
}

int VOP_LEASE(struct vnode *vp, struct thread *td, struct ucred *cred, int flag)
{
	// Here td comes before cred, the reverse of records such as vop_open_args. The two pointer
	// types differ, so a swapped pair would not compile.
	struct vop_lease_args a = {&vop_lease_desc, vp, td, cred, flag};
	return VOP_LEASE_APV(vp->v_op, &a);
}

int VOP_IOCTL(struct vnode *vp, u_long command, void *data, int fflag, struct ucred *cred, struct thread *td)
{
	struct vop_ioctl_args a = {&vop_ioctl_desc, vp, command, data, fflag, cred, td};
	return VOP_IOCTL_APV(vp->v_op, &a);
}

int VOP_POLL(struct vnode *vp, int events, struct ucred *cred, struct thread *td)
{
	struct vop_poll_args a = {&vop_poll_desc, vp, events, cred, td};
	return VOP_POLL_APV(vp->v_op, &a);
}

int VOP_KQFILTER(struct vnode *vp, struct knote *kn)
{
	struct vop_kqfilter_args a = {&vop_kqfilter_desc, vp, kn};
	return VOP_KQFILTER_APV(vp->v_op, &a);
}

int VOP_GETWRITEMOUNT(struct vnode *vp, struct mount **mpp)
{
	struct vop_getwritemount_args a = {&vop_getwritemount_desc, vp, mpp};
	return VOP_GETWRITEMOUNT_APV(vp->v_op, &a);
}

int VOP_PATHCONF(struct vnode *vp, int name, register_t *retval)
{
	// The return value carries only the error status; the answer for name is delivered through
	// retval.
	struct vop_pathconf_args a = {&vop_pathconf_desc, vp, name, retval};
	return VOP_PATHCONF_APV(vp->v_op, &a);
}

int VOP_GETACL(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td)
{
	struct vop_getacl_args a = {&vop_getacl_desc, vp, type, aclp, cred, td};
	return VOP_GETACL_APV(vp->v_op, &a);
}

int VOP_SETACL(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td)
{
	struct vop_setacl_args a = {&vop_setacl_desc, vp, type, aclp, cred, td};
	return VOP_SETACL_APV(vp->v_op, &a);
}

int VOP_ACLCHECK(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td)
{
	struct vop_aclcheck_args a = {&vop_aclcheck_desc, vp, type, aclp, cred, td};
	return VOP_ACLCHECK_APV(vp->v_op, &a);
}

int VOP_GETEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct uio *uio, size_t *size,
    struct ucred *cred, struct thread *td)
{
	// The descriptor's credential and thread offsets come from offsetof, so uio and size can sit
	// between the name and those fields without upsetting it.
	struct vop_getextattr_args a = {&vop_getextattr_desc, vp, attrnamespace, name, uio, size, cred, td};
	return VOP_GETEXTATTR_APV(vp->v_op, &a);
}

int VOP_SETEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct uio *uio, struct ucred *cred,
    struct thread *td)
{
	struct vop_setextattr_args a = {&vop_setextattr_desc, vp, attrnamespace, name, uio, cred, td};
	return VOP_SETEXTATTR_APV(vp->v_op, &a);
}

int VOP_DELETEEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct ucred *cred,
    struct thread *td)
{
	struct vop_deleteextattr_args a = {&vop_deleteextattr_desc, vp, attrnamespace, name, cred, td};
	return VOP_DELETEEXTATTR_APV(vp->v_op, &a);
}

int VOP_LISTEXTATTR(struct vnode *vp, int attrnamespace, struct uio *uio, size_t *size, struct ucred *cred,
    struct thread *td)
{
	// Listing covers a whole namespace, so this record has no name field and uio follows
	// attrnamespace directly.
	struct vop_listextattr_args a = {&vop_listextattr_desc, vp, attrnamespace, uio, size, cred, td};
	return VOP_LISTEXTATTR_APV(vp->v_op, &a);
}
