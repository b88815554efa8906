/*
 * Ties a file system's code to the rest of the kernel through tables of function pointers. A
 * caller's VOP_ function packs its arguments into a record, and dispatch picks the routine from
 * the vnode's v_op vector, falling back to the vector's default. One operation list generates the
 * vector's slots, the descriptors and the dispatch declarations, so those three cannot drift
 * apart. Around this sit the vnode's shared state, split between an interlock for short updates
 * and a lock held across operations, and the calls that count references, recycle vnodes, hash
 * them, cache their names and schedule their dirty buffers for writing.
 */
#ifndef _SYS_VNODE_H_
#define _SYS_VNODE_H_
// Vnodes: the in-memory handles on file-system objects, their operation
// vectors and the argument records every vnode operation is called with.
#include "sys/abi/stat.h"
#include "sys/dirent.h"
#include "sys/event.h"
#include "sys/ioflag.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/types.h"

struct buf;
struct componentname;
struct knote;
struct mount;
struct label;
struct thread;
struct ucred;
struct uio;
struct vnode;
struct cache_entry;
struct cdev;
struct socket;
struct fifo_pair;
struct fileops;
struct malloc_type;
struct proc;

// VNON is 0, so zero-filled memory reads as a vnode or attribute record with no type yet. The type
// also decides which arm of the vnode's v_un union may be read. The fixed 32-bit base type keeps
// the size of structures that embed it predictable.
enum vtype : uint32_t { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD, VMARKER };
extern const char *const typename_vtype[];
// The vnode type of a mode's file-type bits (mode >> 12).
extern const enum vtype iftovt_tab[16];
// Masking with 15 keeps the index inside the 16-entry table even when the mode is wider than 16
// bits or was sign-extended. A directory of mode 0040755 gives index 4, and a regular file of mode
// 0100644 gives index 8.
#define IFTOVT(mode) (iftovt_tab[((mode) >> 12) & 15])

// iflag (interlock).
inline constexpr uint32_t VI_MOUNTING = 0x20;
// These bits share one word, so setting one is a read-modify-write of all the others. Two threads
// changing different flags without the interlock could lose one of the updates.
inline constexpr uint32_t VI_DOOMED = 0x80;
inline constexpr uint32_t VI_FREE = 0x100;
inline constexpr uint32_t VI_PAGESDIRTY = 0x400;
inline constexpr uint32_t VI_INACTIVATING = 0x800;
inline constexpr uint32_t VI_INACTIVEDUE = 0x1000;

// vflag (vnode lock).
inline constexpr uint32_t VV_ROOT = 0x1;
// The numbers overlap those of the VI_ flags: VV_SYSTEM and VI_DOOMED are both 0x80. A flag tested
// against the wrong word still compiles, so match the prefix to v_vflag or v_iflag.
inline constexpr uint32_t VV_TERMINAL = 0x2;
inline constexpr uint32_t VV_SKIPSYNC = 0x4;
inline constexpr uint32_t VV_TEXT = 0x20;
inline constexpr uint32_t VV_COWCHECK = 0x40;
inline constexpr uint32_t VV_SYSTEM = 0x80;
inline constexpr uint32_t VV_PROCDEP = 0x100;   // a pseudo file system's node that follows a process
inline constexpr uint32_t VV_NOEVENTS = 0x200;
inline constexpr uint32_t VV_VERIFIED = 0x800;
// Marks verified execution sets from a file's fingerprint entry; never
// cleared. A trusted file is the verified one the file flags test for.
inline constexpr uint32_t VNODE_NO_DEBUG = 0x400;
// An alias, not a second bit: setting or clearing either name changes both. The VNODE_ marks are
// numbered in the gaps of the VV_ values, so a new flag must avoid 0x400, 0x800 and 0x1000 as
// well.
inline constexpr uint32_t VNODE_TRUSTED = VV_VERIFIED;
inline constexpr uint32_t VNODE_NO_FIPS = 0x1000;
inline constexpr uint32_t VV_WRITEGUARD = 0x2000;

// Lock requests beyond the lock manager's own.
inline constexpr uint32_t LK_RETRY = 0x1000;

// Plain numbers rather than bits, carried in the waitfor argument of sync and fsync. As 3 is 1 |
// 2, testing with & would confuse it with other values; compare for equality.
inline constexpr int MNT_LAZY = 3;
inline constexpr int MNT_SUSPEND = 4;

// Kernel events posted on vnodes (NOTE_WRITE, ...) are in sys/event.h.

struct bufv {
	// An empty tail queue head points at itself, so a zero-filled one is not a valid empty list
	// and a copied one points into the old structure. Initialise it in place and leave it there.
	TAILQ_HEAD(, buf) bv_hd;
	struct buf *bv_root;
	int32_t bv_cnt;
};

// Write, strategy and sync routines of a buffer object's buffers; the
// buffer cache fills them.
struct bufobj;
// A buffer object reaches these through bo_ops, so one table can serve many objects. The strategy
// and sync routines are therefore handed the object they are to work on.
struct buf_ops {
	const char *bop_name;
	int (*bop_write)(struct buf *bp);
	void (*bop_strategy)(struct bufobj *bo, struct buf *bp);
	int (*bop_sync)(struct bufobj *bo, int waitfor, struct thread *td);
};
extern struct buf_ops buf_ops_bio;

// Embedded in the vnode as v_bufobj, so it shares the vnode's lifetime; bo_vnode leads back for
// code that was given just the buffer object.
struct bufobj {
	// A pointer, so that buffer code can lock without knowing about vnodes. A thread that already
	// did VI_LOCK on the owner holds this same mutex and must not lock it again through here.
	struct mtx *bo_mtx;           // the owning vnode's interlock
	struct bufv bo_clean;
	struct bufv bo_dirty;
	int32_t bo_numoutput;         // writes in flight
	int32_t bo_flag;
	struct buf_ops *bo_ops;
	int32_t bo_bsize;
	void *bo_object;              // VM object, null until made
	// The two list entries are separate, which lets one object be on the syncer's list and the
	// storage graph's list at once.
	LIST_ENTRY(bufobj) bo_synclist;
	LIST_ENTRY(bufobj) bo_vfslink;   // on the storage graph's list of file-system devices
	void *bo_private;
	struct vnode *bo_vnode;
};
// Tells whether bo_synclist is linked. Test it before unlinking, because removing an entry that is
// on no list writes through stale pointers.
inline constexpr int32_t BO_ONSYNCLIST = 0x1;
inline constexpr int32_t BO_WWAIT = 0x2;

// Poll and kernel-event record of a vnode, made on first use.
struct vpollinfo {
	// Has its own mutex, so recording a poll does not have to hold the vnode's interlock.
	struct mtx vpi_lock;
	struct selinfo vpi_selinfo;
	// Narrower than the int events argument of the poll operation: bits above the low 16 do not
	// fit here.
	short vpi_events;
	short vpi_revents;
};

struct vop_vector;
struct vm_object;
struct vm_page;

// The fixed part that every file system shares. v_op supplies behaviour and v_data carries the
// file system's own per-file state, whose type is known to that file system's routines alone.
struct vnode {
	enum vtype v_type;
	const char *v_tag;
	struct vop_vector *v_op;
	void *v_data;
	struct mount *v_mount;
	TAILQ_ENTRY(vnode) v_nmntvnodes;
	// One pointer's worth of storage with four meanings: a directory's covering mount, a socket, a
	// device or a FIFO's state. Check v_type first. On a device vnode vu_mountedhere would read
	// the cdev pointer and look like a mount.
	union {
		struct mount *vu_mountedhere;
		struct socket *vu_socket;
		struct cdev *vu_cdev;
		struct fifo_pair *vu_fifoinfo;
	} v_un;
	LIST_ENTRY(vnode) v_hashlist;
	uint32_t v_hash;
	// An entry is linked both from its directory and from the vnode it names. A purge of either
	// one can then find its entries without scanning the whole cache.
	LIST_HEAD(, cache_entry) v_cache_src;       // entries whose directory this is
	TAILQ_HEAD(, cache_entry) v_cache_dst;      // entries naming this vnode
	// A hint that a later rename can make stale, so it does not prove where the directory is now.
	struct vnode *v_dd;                         // parent as last learnt
	int64_t v_cstart, v_lasta, v_lastw;
	int32_t v_clen;
	struct lockmgr_lock v_lock;
	struct mtx v_interlock;
	// Points at the lock in force, which lets stacked vnodes share one. Code that went straight to
	// v_lock could lock something no one else is looking at.
	struct lockmgr_lock *v_vnlock;
	// Two counts for two promises. A hold (vhold, vdrop) keeps the structure in memory; a use
	// reference (vref, vrele) says someone is using the file. A vnode that is merely held can
	// still lose its file, so look at VI_DOOMED once it is locked.
	int32_t v_holdcnt;
	int32_t v_usecount;
	uint32_t v_iflag;
	uint32_t v_vflag;
	int32_t v_writecount;
	TAILQ_ENTRY(vnode) v_freelist;
	struct bufobj v_bufobj;
	// A separate field from v_bufobj.bo_object: storing to one leaves the other unchanged.
	struct vm_object *v_object;                 // its pages, while open
	struct vpollinfo *v_pollinfo;
	struct label *v_label;
};
// Textual shorthands, so vp->v_mountedhere becomes vp->v_un.vu_mountedhere. They check no type.
// v_rdev is a device pointer, unlike va_rdev in the attributes, which is a 32-bit number.
#define v_mountedhere v_un.vu_mountedhere
#define v_rdev v_un.vu_cdev

#define VI_LOCK(vp) mtx_lock(&(vp)->v_interlock)
#define VI_UNLOCK(vp) mtx_unlock(&(vp)->v_interlock)
// Does not wait. The result must be tested, and VI_UNLOCK called just when the lock was obtained.
#define VI_TRYLOCK(vp) mtx_trylock(&(vp)->v_interlock)
// The mutex itself, for routines that take one as an argument, such as the interlkp of vfs_busy.
#define VI_MTX(vp) (&(vp)->v_interlock)

// Carries attributes both ways: filled in by getattr, and read by setattr as a list of requested
// changes. The fields are ordered so that the 64-bit ones fall on 8-byte offsets without holes;
// va_spare brings the total to 104 bytes.
struct vattr {
	enum vtype va_type;
	uint16_t va_mode;
	int16_t va_nlink;
	uint32_t va_uid;
	uint32_t va_gid;
	uint32_t va_fsid;
	uint32_t va_fileid;
	uint64_t va_size;
	uint32_t va_blocksize;
	// The four times share one unnamed type, so they can be assigned to each other, but a struct
	// timespec has to be copied member by member. Seconds are signed 32-bit and end at 2147483647.
	struct { int32_t tv_sec, tv_nsec; } va_atime, va_mtime, va_ctime, va_birthtime;
	uint32_t va_gen;
	uint32_t va_flags;
	uint32_t va_rdev;
	uint64_t va_bytes;
	uint64_t va_filerev;
	uint32_t va_vaflags;
	uint32_t va_spare;
};
// The mark for "not set", 32 bits wide. Cast it to the field's width before comparing: a uint16_t
// va_mode of all ones is 0xffff and does not equal 0xffffffff, while widening the mark to 64 bits
// gives 4294967295, a possible file size.
inline constexpr uint32_t VNOVAL32 = 0xffffffffu;
// These go in va_vaflags and qualify the request. va_flags is a different field, holding the
// file's own flags.
inline constexpr uint32_t VA_UTIMES_NULL = 0x1;
inline constexpr uint32_t VA_EXCLUSIVE = 0x2;
inline constexpr uint32_t VA_MARK_ATIME = 0x4;
// Call this before filling in the few fields a setattr should change. Leftover stack contents in
// the others would be taken as requests.
void vattr_null(struct vattr *vap);
uint64_t init_va_filerev(void);
extern struct vattr va_null;

// The revoke operation's flag: every vnode of the device.
inline constexpr int REVOKEALL = 0x1;

// Access modes of the access operation.
inline constexpr int VREAD = 0400;
// The values are the owner bits of a mode. Shifting right by 3 or 6 gives the group or other bits,
// so VWRITE becomes 020 or 02. VADMIN and VAPPEND lie above the permission and set-id bits, where
// a file's mode keeps its type, so an access mode and a file mode must not be mixed.
inline constexpr int VWRITE = 0200;
inline constexpr int VEXEC = 0100;
inline constexpr int VADMIN = 010000;
inline constexpr int VAPPEND = 040000;
// Seen only by the security policies' open check.
inline constexpr int VOPEN_WRITEGUARD = 0x8000000;
inline constexpr int VOPEN_CREATE = 0x10000000;
inline constexpr int VOPEN_FINGERPRINTED = 0x20000000;
// The same bits as the open checks name them.
inline constexpr int VOPEN_TRUSTED_ONLY = VOPEN_WRITEGUARD;
// Second names for bits already defined: a value built with one set of names can be tested with
// the other.
inline constexpr int VOPEN_CREATED = VOPEN_CREATE;
inline constexpr int VOPEN_VERIFY = VOPEN_FINGERPRINTED;

// Lease kinds.
inline constexpr int LEASE_READ = 1;
inline constexpr int LEASE_WRITE = 2;

// vn_start_write and its kin.
inline constexpr int V_WAIT = 0x1;
// Combinable bits: V_XSLEEP may be or-ed with V_WAIT to wait out a suspension without starting a
// write that would need finishing.
inline constexpr int V_NOWAIT = 0x2;
inline constexpr int V_XSLEEP = 0x4;          // only wait, take no count

// ---- Operation vectors and descriptors.

typedef int vop_t(void *ap);

// The fifty operations in slot order: (name, NAME).
#define VOP_OPERATIONS(X)                                                         \
	X(islocked, ISLOCKED) X(lookup, LOOKUP) X(cachedlookup, CACHEDLOOKUP)    \
	X(create, CREATE) X(whiteout, WHITEOUT) X(mknod, MKNOD) X(open, OPEN)    \
	X(close, CLOSE) X(access, ACCESS) X(getattr, GETATTR)                     \
	X(setattr, SETATTR) X(read, READ) X(write, WRITE) X(lease, LEASE)         \
	X(ioctl, IOCTL) X(poll, POLL) X(kqfilter, KQFILTER) X(revoke, REVOKE)     \
	X(fsync, FSYNC) X(remove, REMOVE) X(link, LINK) X(rename, RENAME)         \
	X(mkdir, MKDIR) X(rmdir, RMDIR) X(symlink, SYMLINK) X(readdir, READDIR)   \
	X(readlink, READLINK) X(inactive, INACTIVE) X(reclaim, RECLAIM)           \
	X(lock, LOCK) X(unlock, UNLOCK) X(bmap, BMAP) X(strategy, STRATEGY)       \
	X(getwritemount, GETWRITEMOUNT) X(print, PRINT) X(pathconf, PATHCONF)     \
	X(advlock, ADVLOCK) X(reallocblks, REALLOCBLKS) X(getpages, GETPAGES)     \
	X(putpages, PUTPAGES) X(getacl, GETACL) X(setacl, SETACL)                 \
	X(aclcheck, ACLCHECK) X(closeextattr, CLOSEEXTATTR)                       \
	X(getextattr, GETEXTATTR) X(listextattr, LISTEXTATTR)                     \
	X(openextattr, OPENEXTATTR) X(deleteextattr, DELETEEXTATTR)               \
	X(setextattr, SETEXTATTR) X(setlabel, SETLABEL)

// A null slot means "not provided here", and the search continues in vop_default, so a file system
// lists just what it does differently. Every slot has the same void * signature, so the compiler
// cannot catch a routine put in the wrong one.
struct vop_vector {
	struct vop_vector *vop_default;   // fallback
	vop_t *vop_bypass;
// X(read, READ) expands to vop_t *vop_read. A new entry in the list also creates its descriptor
// and dispatch declarations, but its argument record must be written by hand. Inserting or
// reordering entries moves the later slots, so everything built against this structure must be
// rebuilt.
#define VOP_SLOT(name, NAME) vop_t *vop_##name;
	VOP_OPERATIONS(VOP_SLOT)
#undef VOP_SLOT
};

// Describes an argument record to code that does not know the operation, such as a bypass routine
// that must find and swap the vnodes in it.
struct vnodeop_desc {
	const char *vdesc_name;
	int32_t vdesc_flags;
	vop_t *vdesc_call;
	// Locates the vnode arguments within the record. With 8-byte pointers the four vnodes of
	// vop_rename_args lie at byte offsets 8, 16, 32 and 40. Offset 0 is the descriptor.
	const int *vdesc_vp_offsets;      // ended by -1
	int vdesc_vpp_offset;
	int vdesc_cred_offset;
	int vdesc_thread_offset;
	int vdesc_componentname_offset;
	void *vdesc_reserved;
};
inline constexpr int32_t VDESC_VPP_WILLRELE = 0x200;
inline constexpr int32_t VDESC_NOMAP_VPP = 0x100;
// Says that the operation has no argument of that kind. Test for it before adding an offset to the
// record's address.
inline constexpr int VDESC_NO_OFFSET = -1;

extern struct vnodeop_desc vop_default_desc;
// Pastes the name, so the lookup entry declares vop_lookup_desc.
#define VOP_DESC_DECL(name, NAME) extern struct vnodeop_desc vop_##name##_desc;
VOP_OPERATIONS(VOP_DESC_DECL)
#undef VOP_DESC_DECL

// Argument records: the descriptor first, then the operation's arguments.
struct vop_generic_args { struct vnodeop_desc *a_desc; };
// Keeping a_desc first in each record is what lets generic code treat any of them as
// vop_generic_args and learn from the descriptor which operation it holds.
struct vop_islocked_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct thread *a_td; };
// a_vpp is an output: the routine stores the vnode it found through it, so it has no input vnode
// but the directory.
struct vop_lookup_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; };
struct vop_cachedlookup_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; };
struct vop_create_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_whiteout_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct componentname *a_cnp; int a_flags; };
struct vop_mknod_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_open_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_mode; struct ucred *a_cred; struct thread *a_td; int a_fdidx; };
struct vop_close_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_fflag; struct ucred *a_cred; struct thread *a_td; };
struct vop_access_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_mode; struct ucred *a_cred; struct thread *a_td; };
struct vop_getattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct vattr *a_vap; struct ucred *a_cred; struct thread *a_td; };
struct vop_setattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct vattr *a_vap; struct ucred *a_cred; struct thread *a_td; };
struct vop_read_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct uio *a_uio; int a_ioflag; struct ucred *a_cred; };
struct vop_write_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct uio *a_uio; int a_ioflag; struct ucred *a_cred; };
struct vop_lease_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct thread *a_td; struct ucred *a_cred; int a_flag; };
struct vop_ioctl_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; u_long a_command; void *a_data; int a_fflag; struct ucred *a_cred; struct thread *a_td; };
struct vop_poll_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_events; struct ucred *a_cred; struct thread *a_td; };
struct vop_kqfilter_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct knote *a_kn; };
struct vop_revoke_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_flags; };
struct vop_fsync_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_waitfor; struct thread *a_td; };
struct vop_remove_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode *a_vp; struct componentname *a_cnp; };
struct vop_link_args { struct vnodeop_desc *a_desc; struct vnode *a_tdvp; struct vnode *a_vp; struct componentname *a_cnp; };
// Two directory, vnode and name groups: from and to. a_tvp is null when the target name does not
// exist yet, and both directories may be the same vnode, so do not lock or release them as if they
// were distinct.
struct vop_rename_args { struct vnodeop_desc *a_desc; struct vnode *a_fdvp; struct vnode *a_fvp; struct componentname *a_fcnp; struct vnode *a_tdvp; struct vnode *a_tvp; struct componentname *a_tcnp; };
struct vop_mkdir_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; };
struct vop_rmdir_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode *a_vp; struct componentname *a_cnp; };
struct vop_symlink_args { struct vnodeop_desc *a_desc; struct vnode *a_dvp; struct vnode **a_vpp; struct componentname *a_cnp; struct vattr *a_vap; char *a_target; };
// The cookie arguments matter just when the caller asked for cookies; vfs_read_dirent is the
// helper that fills them along with the entries.
struct vop_readdir_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct uio *a_uio; struct ucred *a_cred; int *a_eofflag; int *a_ncookies; u_long **a_cookies; };
struct vop_readlink_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct uio *a_uio; struct ucred *a_cred; };
struct vop_inactive_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct thread *a_td; };
struct vop_reclaim_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct thread *a_td; };
struct vop_lock_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_flags; struct thread *a_td; };
struct vop_unlock_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_flags; struct thread *a_td; };
struct vop_bmap_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int64_t a_bn; struct bufobj **a_bop; int64_t *a_bnp; int *a_runp; int *a_runb; };
struct vop_strategy_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct buf *a_bp; };
struct vop_getwritemount_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct mount **a_mpp; };
struct vop_print_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; };
struct vop_pathconf_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_name; register_t *a_retval; };
struct vop_advlock_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; void *a_id; int a_op; struct flock *a_fl; int a_flags; };
struct vop_reallocblks_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; void *a_buflist; };
// Pages travel as void ** here but as struct vm_page ** in VOP_GETPAGES, so a routine has to cast
// a_m back before use.
struct vop_getpages_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; void **a_m; int a_count; int a_reqpage; int64_t a_offset; };
struct vop_putpages_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; void **a_m; int a_count; int a_sync; int *a_rtvals; int64_t a_offset; };
struct vop_getacl_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_type; void *a_aclp; struct ucred *a_cred; struct thread *a_td; };
struct vop_setacl_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_type; void *a_aclp; struct ucred *a_cred; struct thread *a_td; };
struct vop_aclcheck_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_type; void *a_aclp; struct ucred *a_cred; struct thread *a_td; };
struct vop_closeextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_commit; struct ucred *a_cred; struct thread *a_td; };
struct vop_getextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_attrnamespace; const char *a_name; struct uio *a_uio; size_t *a_size; struct ucred *a_cred; struct thread *a_td; };
struct vop_listextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_attrnamespace; struct uio *a_uio; size_t *a_size; struct ucred *a_cred; struct thread *a_td; };
struct vop_openextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; struct ucred *a_cred; struct thread *a_td; };
struct vop_deleteextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_attrnamespace; const char *a_name; struct ucred *a_cred; struct thread *a_td; };
struct vop_setextattr_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; int a_attrnamespace; const char *a_name; struct uio *a_uio; struct ucred *a_cred; struct thread *a_td; };
struct vop_setlabel_args { struct vnodeop_desc *a_desc; struct vnode *a_vp; void *a_label; struct ucred *a_cred; struct thread *a_td; };

// Dispatch (VOP_xxx_APV) and call routines (VOP_xxx_AP).
#define VOP_DISPATCH_DECL(name, NAME)                                             \
	int VOP_##NAME##_APV(struct vop_vector *vop, struct vop_##name##_args *a); \
	int VOP_##NAME##_AP(struct vop_##name##_args *a);
// The APV form takes the vector explicitly, which lets a file system pass a record on to another
// vector. The AP form has just the record and must find the vector from the vnode inside it.
VOP_OPERATIONS(VOP_DISPATCH_DECL)
#undef VOP_DISPATCH_DECL

// The vectors of this layer.
extern struct vop_vector default_vnodeops;
// v_op is a pointer, so a vnode that has lost its file can be switched to this vector while others
// still refer to it; their later calls land here instead of in the old file system.
extern struct vop_vector dead_vnodeops;
// Named pipes (fifo_vnops.cc): the FIFO vectors of file systems default to
// it; an open FIFO's descriptor has fifo_ops_f.
extern struct vop_vector fifo_specops;
extern struct fileops fifo_ops_f;
int fifo_printinfo(struct vnode *vp);

// Default routines.
int vop_eopnotsupp(void *ap);
// The void * parameter matches vop_t, so one routine can fill slots of different operations. Such
// a shared routine can rely on nothing in the record beyond a_desc.
int vop_ebadf(void *ap);
int vop_enotty(void *ap);
int vop_einval(void *ap);
int vop_null(void *ap);
int vop_panic(void *ap);
int vop_nolookup(void *ap);
int vop_stdpathconf(void *ap);
int vop_nopoll(void *ap);
int vop_stdpoll(void *ap);
int vop_stdgetwritemount(void *ap);
int vop_stdbmap(void *ap);
int vop_nostrategy(void *ap);
// Treat lock, unlock and islocked as a set. A vector that replaced one and inherited the others
// could lock one object and unlock or report on another.
int vop_stdlock(void *ap);
int vop_stdunlock(void *ap);
int vop_stdislocked(void *ap);
int vop_stdkqfilter(void *ap);
int vop_stdgetpages(void *ap);
int vop_stdputpages(void *ap);
int vop_stdfsync(void *ap);

// Short forms for callers: build the record and dispatch on the first
// vnode's vector.
int VOP_ISLOCKED(struct vnode *vp, struct thread *td);
// Dispatches on the directory, since the vnode being looked for is not known until the call
// succeeds.
int VOP_LOOKUP(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
int VOP_CREATE(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap);
int VOP_OPEN(struct vnode *vp, int mode, struct ucred *cred, struct thread *td, int fdidx);
int VOP_CLOSE(struct vnode *vp, int fflag, struct ucred *cred, struct thread *td);
int VOP_ACCESS(struct vnode *vp, int mode, struct ucred *cred, struct thread *td);
int VOP_GETATTR(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
int VOP_READLINK(struct vnode *vp, struct uio *uio, struct ucred *cred);
int VOP_INACTIVE(struct vnode *vp, struct thread *td);
int VOP_RECLAIM(struct vnode *vp, struct thread *td);
int VOP_LOCK(struct vnode *vp, int flags, struct thread *td);
int VOP_UNLOCK(struct vnode *vp, int flags, struct thread *td);
int VOP_PRINT(struct vnode *vp);
int VOP_ADVLOCK(struct vnode *vp, void *id, int op, struct flock *fl, int flags);
int VOP_REVOKE(struct vnode *vp, int flags);
int VOP_FSYNC(struct vnode *vp, int waitfor, struct thread *td);
int VOP_READ(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
int VOP_WRITE(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
int VOP_GETPAGES(struct vnode *vp, struct vm_page **m, int count, int reqpage, int64_t offset);
int VOP_PUTPAGES(struct vnode *vp, struct vm_page **m, int count, int sync, int *rtvals, int64_t offset);
int VOP_SETATTR(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
int VOP_LEASE(struct vnode *vp, struct thread *td, struct ucred *cred, int flag);
int VOP_IOCTL(struct vnode *vp, u_long command, void *data, int fflag, struct ucred *cred, struct thread *td);
int VOP_POLL(struct vnode *vp, int events, struct ucred *cred, struct thread *td);
int VOP_KQFILTER(struct vnode *vp, struct knote *kn);
int VOP_GETWRITEMOUNT(struct vnode *vp, struct mount **mpp);
int VOP_PATHCONF(struct vnode *vp, int name, register_t *retval);
int VOP_GETACL(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td);
int VOP_SETACL(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td);
int VOP_ACLCHECK(struct vnode *vp, int type, void *aclp, struct ucred *cred, struct thread *td);
int VOP_GETEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct uio *uio, size_t *size,
    struct ucred *cred, struct thread *td);
int VOP_SETEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct uio *uio, struct ucred *cred,
    struct thread *td);
int VOP_DELETEEXTATTR(struct vnode *vp, int attrnamespace, const char *name, struct ucred *cred,
    struct thread *td);
int VOP_LISTEXTATTR(struct vnode *vp, int attrnamespace, struct uio *uio, size_t *size, struct ucred *cred,
    struct thread *td);

// ---- Vnodes (allocation, references, recycling, hash).

extern u_long numvnodes, freevnodes, desiredvnodes, wantfreevnodes;
extern int mpsafe_vfs;
extern int vlru_wakeup_flag;

// The result is an error number and the vnode comes back through vpp. The new vnode has no
// identity yet: the file system still has to set its type and v_data and enter it in the hash.
int getnewvnode(const char *tag, struct mount *mp, struct vop_vector *vops, struct vnode **vpp);
void vref(struct vnode *vp);
void vrele(struct vnode *vp);
// Unlocks and then drops the use reference, for a caller that holds both. vrele is for a vnode the
// caller has not locked.
void vput(struct vnode *vp);
// Takes a reference and, as flags ask, the lock. On failure the caller has gained neither and must
// not release the vnode.
int vget(struct vnode *vp, int flags, struct thread *td);
void vhold(struct vnode *vp);
// The forms ending in l expect the interlock to be held already, so a count can change in the same
// critical section as a flag test. The plain forms take it themselves and would lock it twice if
// called that way.
void vholdl(struct vnode *vp);
void vdrop(struct vnode *vp);
void vdropl(struct vnode *vp);
int vrefcnt(struct vnode *vp);
// The use count of the device behind a device vnode: every vnode of the
// device adds its use references to it.
int vcount(struct vnode *vp);
void vgone(struct vnode *vp);
void vgonel(struct vnode *vp);
int vrecycle(struct vnode *vp, struct thread *td);
// rootrefs is the number of references the file system itself holds on its root vnode, so that
// those do not make the mount look busy.
int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td);
// Separate bits that may be combined. This one passes over vnodes marked VV_SYSTEM, which the file
// system must release itself.
inline constexpr int SKIPSYSTEM = 0x1;
inline constexpr int FORCECLOSE = 0x2;
inline constexpr int WRITECLOSE = 0x4;
void vnlru_free(int count);
void vn_printf(struct vnode *vp, const char *fmt, ...);
// Preferred over VOP_LOCK because it also deals with a vnode doomed while the caller slept.
// Without LK_RETRY that is an error; with it the lock is granted anyway, and the caller must be
// ready for a dead vnode.
int vn_lock(struct vnode *vp, int flags, struct thread *td);
int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo);
// v_freelist links join many vnodes, so one vnode's interlock cannot protect them; this global
// mutex does.
extern struct mtx vnode_free_list_mtx;

// Settles hash collisions: different files may share a hash, and arg carries whatever the file
// system needs to tell them apart.
typedef int vfs_hash_cmp_t(struct vnode *vp, void *arg);
// Check both results: an error return means the lookup failed, while success with a null *vpp
// means no such vnode is hashed.
int vfs_hash_get(const struct mount *mp, u_int hash, int flags, struct thread *td, struct vnode **vpp,
    vfs_hash_cmp_t *fn, void *arg);
// Two threads may build a vnode for the same file at once. The insert looks again, and the loser
// gets the existing vnode in *vpp and must use that instead of its own.
int vfs_hash_insert(struct vnode *vp, u_int hash, int flags, struct thread *td, struct vnode **vpp,
    vfs_hash_cmp_t *fn, void *arg);
void vfs_hash_remove(struct vnode *vp);
void vfs_hash_rehash(struct vnode *vp, u_int hash);

// Balance with vfs_unbusy just when this returned 0.
int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td);
void vfs_unbusy(struct mount *mp, struct thread *td);
inline constexpr int MBF_NOWAIT = 0x1;

// The file system currently at the system root, when there is one.
extern struct vnode *rootvnode;

// Vnodes behind descriptors and kernel file I/O (vfs_vnops.cc).
struct file;
struct fileops;
struct nameidata;
struct stat;
// An enum can be declared without its values because the base type is given. The full definition
// must name the same base type or it will not compile.
enum uio_rw : uint32_t;
enum uio_seg : uint32_t;
extern struct fileops vnops;
// flagp is a pointer because the open may change the flags; close with the resulting ones so that
// write accounting balances.
int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx);
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode, struct ucred *cred, int fdidx);
int vn_close(struct vnode *vp, int flags, struct ucred *file_cred, struct thread *td);
int vn_writechk(struct vnode *vp);
int vn_open_flock(struct file *fp, struct vnode *vp, int fmode, struct thread *td);
// Without aresid a short transfer is reported as an error, as the caller could not otherwise learn
// of it. With it, the caller must check the remainder.
int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len, off_t offset, enum uio_seg segflg, int ioflg,
    struct ucred *active_cred, struct ucred *file_cred, int *aresid, struct thread *td);
// For lengths beyond an int. A length of 3221225472 passed to vn_rdwr would arrive as -1073741824.
// The remainder is size_t here too, so the two aresid pointers are not interchangeable.
int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len, off_t offset,
    enum uio_seg segflg, int ioflg, struct ucred *active_cred, struct ucred *file_cred, size_t *aresid,
    struct thread *td);
int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred, struct ucred *file_cred,
    struct thread *td);
int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred, struct thread *td);
int vn_closefile(struct file *fp, struct thread *td);
// Call before locking the vnode: a thread that waited out a suspension while holding a vnode lock
// could block the very flush it waits for. Pass the mount from *mpp to vn_finished_write
// afterwards.
int vn_start_write(struct vnode *vp, struct mount **mpp, int flags);
void vn_finished_write(struct mount *mp);
int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags);
void vn_finished_secondary_write(struct mount *mp);
int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags);
// Once this succeeds, writers stay blocked until vfs_write_resume, so each path after it must
// reach the resume.
int vfs_write_suspend(struct mount *mp);
void vfs_write_resume(struct mount *mp);
// buflen is a pointer because it is the buffer's size going in and the attribute's length coming
// out; the set routine takes it by value.
int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen, char *buf,
    struct thread *td);
int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen, char *buf,
    struct thread *td);
int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, struct thread *td);
// Giant around a file system's code when it is not multiprocessor-safe;
// the first answers whether it was taken.
int VFS_LOCK_GIANT(struct mount *mp);
// Takes the answer of VFS_LOCK_GIANT, so callers keep that value and pass it on unconditionally
// instead of asking the mount again.
void VFS_UNLOCK_GIANT(int locked);

// The syncer and the reclamation daemons (vfs_daemons.cc).
extern int filedelay, dirdelay, metadelay;
extern struct proc *vnlruproc, *vnlrumemproc;
// Works on the buffer object, not the vnode, linking it through bo_synclist.
void vn_syncer_add_to_worklist(struct bufobj *bo, int delay);
void vn_syncer_remove_from_worklist(struct bufobj *bo);
int speedup_syncer(void);
int vfs_allocate_syncvnode(struct mount *mp);
void vfs_msync(struct mount *mp, int flags);
void vfs_unmountall(void);
// Visits every mount that can be busied without waiting (Giant held,
// dropped around multiprocessor-safe ones when asked); the sum of fn's
// answers.
int vfs_each_busy_mount(int (*fn)(struct mount *), bool dropgiant);

// Permission checks, poll and kernel events (vfs_vnevent.cc).
void vfs_event_signal(struct fsid32 *fsid, uint32_t event, intptr_t data);
// Takes the type, mode and owners as plain values, so a file system can check an inode directly.
// For mode 0640, a group member asking VREAD | VWRITE (0600) has 0640 << 3, masked to 0400: read
// is granted, write is not, unless privilege supplies it, which privused reports.
int vaccess(enum vtype type, mode_t file_mode, uid_t file_uid, gid_t file_gid, int acc_mode, struct ucred *cred,
    int *privused);
int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred, struct thread *td, int access);
// The return value is a yes or no; the reason for a no goes through errp.
int vn_isdisk(struct vnode *vp, int *errp);
// Copies one directory entry out for a readdir and, when the caller asked
// for cookies, records off as its cookie. ENAMETOOLONG when the record does
// not fit what is left of the request.
int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off);
struct timespec;
void vfs_timestamp(struct timespec *tsp);
void vfs_mark_atime(struct vnode *vp, struct thread *td);
void v_addpollinfo(struct vnode *vp);
// Needs the poll record, which v_addpollinfo creates.
int vn_pollrecord(struct vnode *vp, struct thread *td, int events);
int vfs_kqfilter(void *ap);
extern int timestamp_precision;

// Name cache (vfs_cache.cc).
int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
// A null vp records that the name does not exist, so creating that name later must first clear the
// entry.
void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
// Directory searches of the file systems count two slots of nchstats: a
// search planned in two passes (from a hint, then the head), and a name
// found only in the second pass.
inline constexpr int NCHSTATS_PASS2 = 6;
// Counts the two-pass searches planned, while slot 6 counts those that found the name late. Slot 6
// over slot 7 thus shows how often the hint started past the entry.
inline constexpr int NCHSTATS_2PASSES = 7;
void cache_count_dirsearch(int slot);
void cache_purge(struct vnode *vp);
void cache_purgevfs(struct mount *mp);
int cache_leaf_test(struct vnode *vp);
// Has the vop_t signature so that it can sit in a vector's lookup slot. On a miss it calls the
// cachedlookup slot, where the file system puts its real directory search.
int vfs_cache_lookup(void *ap);
// The path is built from its end backwards, so *retbuf points somewhere inside the allocation.
// Free *freebuf, not *retbuf.
int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf);
int kern___getcwd(struct thread *td, char *buf, int bufseg, u_int buflen);

#endif
