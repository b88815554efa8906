// The open-file sysctls: the whole file table as fixed records (kern.file)
// and one process's descriptors with their paths and socket addresses
// (kern.proc.filedesc). Readers get whole records only.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Serves two read-only listings from live kernel tables. One handler walks all processes and
// writes a fixed-size record per open descriptor, while the other takes one process and writes
// records cut to the length of their path. Both hold a process's descriptor table with fdhold,
// lock it for the walk and check the room left before each record. The macro turns the entries of
// the included list into constants with a trailing underscore, against which the record layouts
// are asserted.
#define FILE_SYSCTL_CONST(name, value) inline constexpr int name##_ = (value);
#include "sys/sys/abi/filesysctl.def"
#undef FILE_SYSCTL_CONST

namespace {

// Packed so that readers see the same 52 bytes everywhere; where int64_t is aligned to 8 the
// compiler would otherwise pad the record to 56.
struct __attribute__((packed)) xfile {
	uint32_t xf_size;
	int32_t xf_pid;
	uint32_t xf_uid;
	int32_t xf_fd;
	uint32_t xf_file;
	int16_t xf_type;
	uint16_t xf_pad;
	int32_t xf_count;
	int32_t xf_msgcount;
	int64_t xf_offset;
	uint32_t xf_data;
	uint32_t xf_vnode;
	uint32_t xf_flag;
};
static_assert(sizeof(struct xfile) == XFILE_SIZE_);
static_assert(__builtin_offsetof(struct xfile, xf_pid) == XFILE_PID_OFF_);
static_assert(__builtin_offsetof(struct xfile, xf_fd) == XFILE_FD_OFF_);
static_assert(__builtin_offsetof(struct xfile, xf_type) == XFILE_TYPE_OFF_);
static_assert(__builtin_offsetof(struct xfile, xf_count) == XFILE_COUNT_OFF_);

// The path comes last so that desc_out can cut the record off after it. In full the record takes
// 1392 bytes, with the path at offset 368.
struct __attribute__((packed)) kinfo_desc {
	int32_t kd_structsize;
	int32_t kd_type;
	int32_t kd_fd;
	int32_t kd_ref_count;
	int32_t kd_flags;
	int32_t kd_pad0;
	int64_t kd_offset;
	int32_t kd_vnode_type;
	int32_t kd_sock_domain;
	int32_t kd_sock_type;
	int32_t kd_sock_protocol;
	uint8_t kd_sa_local[128];
	uint8_t kd_sa_peer[128];
	uint8_t kd_spare[64];
	char kd_path[1024];
};
static_assert(sizeof(struct kinfo_desc) == KINFO_DESC_MAX_);
static_assert(__builtin_offsetof(struct kinfo_desc, kd_type) == KINFO_DESC_TYPE_OFF_);
static_assert(__builtin_offsetof(struct kinfo_desc, kd_fd) == KINFO_DESC_FD_OFF_);
static_assert(__builtin_offsetof(struct kinfo_desc, kd_flags) == KINFO_DESC_FLAGS_OFF_);
static_assert(__builtin_offsetof(struct kinfo_desc, kd_sock_domain) == KINFO_DESC_FAMILY_OFF_);
static_assert(__builtin_offsetof(struct kinfo_desc, kd_path) == KINFO_DESC_PATH_OFF_);

// A kernel address as the 32-bit records carry it.
uint32_t kaddr(const void *p) { return (uint32_t)(uintptr_t)p; }

// Whether a record of len bytes fits what the reader gave: a record that
// does not fit is not written at all.
bool room_for(struct sysctl_req *req, size_t len)
{
	// A null oldptr asks only for the size, so everything fits. Otherwise the whole record must:
	// at index 100 of a 150-byte buffer, 52 more bytes are refused.
	return req->oldptr == nullptr || req->oldidx + len <= req->oldlen;
}

int sysctl_kern_file(SYSCTL_HANDLER_ARGS)
{
	// Wired up front because the records are copied out with locks held, where a page fault could
	// sleep.
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	if (req->oldptr == nullptr) {
		// An estimate from reference counts, with 16 records to spare for files opened before the
		// real read. Three files with counts 1, 1 and 4 give 22 records, or 1144 bytes.
		int n = 16;
		sx_slock(&filelist_lock);
		struct file *fp;
		LIST_FOREACH(fp, &filehead, file_link)
		n += fp->ref_count;
		sx_sunlock(&filelist_lock);
		return SYSCTL_OUT(req, nullptr, (size_t)n * sizeof(struct xfile));
	}
	struct xfile xf;
	// One record is reused throughout; clearing it keeps stack bytes out of xf_pad.
	memset(&xf, 0, sizeof(xf));
	xf.xf_size = sizeof(xf);
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
	{
		// Fork puts a new process on allproc before giving it a credential, which is read below.
		if (p->p_state == PRS_NEW)
			continue;
		PROC_LOCK(p);
		if (p_cansee(req->td, p) != 0) {
			PROC_UNLOCK(p);
			continue;
		}
		xf.xf_pid = p->p_pid;
		xf.xf_uid = p->p_ucred->cr_uid;
		PROC_UNLOCK(p);
		struct filedesc *fdp = fdhold(p);
		if (fdp == nullptr)
			continue;
		FILEDESC_LOCK_FAST(fdp);
		// The hold keeps the structure in memory but does not mean a process still uses the table,
		// so share_count is tested on each pass.
		for (int n = 0; fdp->share_count > 0 && n < fdp->nfiles; n++) {
			struct file *fp = fdp->files[n];
			if (fp == nullptr)
				continue;
			xf.xf_fd = n;
			xf.xf_file = kaddr(fp);
			xf.xf_data = kaddr(fp->data);
			xf.xf_vnode = kaddr(fp->vnode);
			xf.xf_type = fp->type;
			xf.xf_count = fp->ref_count;
			xf.xf_msgcount = fp->msg_count;
			xf.xf_offset = fp->offset;
			xf.xf_flag = fp->flags;
			// Running out of room is an error here, whereas desc_out ends its listing with
			// success.
			if (!room_for(req, sizeof(xf))) {
				error = ENOMEM;
				break;
			}
			if ((error = SYSCTL_OUT(req, &xf, sizeof(xf))) != 0)
				break;
		}
		FILEDESC_UNLOCK_FAST(fdp);
		fddrop(fdp);
		// Checked only after the table is unlocked and dropped, so that an error leaks neither.
		if (error != 0)
			break;
	}
	sx_sunlock(&allproc_lock);
	return error;
}

int32_t desc_kind(int16_t type)
{
	switch (type) {
	case DTYPE_VNODE:
	case DTYPE_SOCKET:
	case DTYPE_PIPE:
	case DTYPE_FIFO:
	case DTYPE_KQUEUE:
	case DTYPE_CRYPTO:
	case DTYPE_MQUEUE:
	case DTYPE_SEM:
		return type;
	default:
		return 255;
	}
}

// Translates bit by bit and drops bits not in the map: 0xd, made of 0x8, 0x4 and 0x1, becomes 0x4,
// 0x20 and 0x1, together 0x25.
int32_t desc_flags(uint32_t f)
{
	static const struct {
		uint32_t from;
		int32_t to;
	} map[] = {{0x1, 0x1}, {0x2, 0x2}, {0x8, 0x4}, {0x40, 0x8}, {0x80, 0x10}, {0x4, 0x20}, {0x10000, 0x40},
	    {0x4000, 0x80}};
	int32_t out = 0;
	for (const auto &m : map)
		if (f & m.from)
			out |= m.to;
	return out;
}

// The path of a referenced vnode into the record (released here).
void desc_path(struct thread *td, struct vnode *vp, struct kinfo_desc *kd)
{
	char *path = nullptr, *freebuf = nullptr;
	if (vp != nullptr) {
		// This may sleep, so callers let go of the descriptor table lock first.
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		if (vn_fullpath(td, vp, &path, &freebuf) != 0)
			path = nullptr;
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
	}
	// A missing or unresolved path is written as a dash. The copy comes before the free because
	// path points into freebuf.
	strlcpy(kd->kd_path, path != nullptr ? path : "-", sizeof(kd->kd_path));
	if (freebuf != nullptr)
		free(freebuf, M_TEMP);
}

void desc_sockaddr(struct sockaddr *sa, uint8_t *field)
{
	if (sa == nullptr)
		return;
	// The limit is the size of the record's address field. A longer address leaves the field
	// zeroed, and sa is freed either way.
	if (sa->sa_len <= 128)
		memcpy(field, sa, sa->sa_len);
	free(sa, M_SONAME);
}

// Writes the record; the reader's buffer full ends the listing with the
// records that fit.
int desc_out(struct sysctl_req *req, struct kinfo_desc *kd, bool *full)
{
	// Rounded up to 8 so that the next record starts aligned: a sum of 370 becomes 376. Readers
	// step from record to record by kd_structsize.
	size_t size = roundup2(KINFO_DESC_HEAD_ + strlen(kd->kd_path) + 1, (size_t)8);
	kd->kd_structsize = (int32_t)size;
	if (!room_for(req, size)) {
		*full = true;
		return 0;
	}
	return SYSCTL_OUT(req, kd, size);
}

int sysctl_kern_proc_filedesc(SYSCTL_HANDLER_ARGS)
{
	struct proc *p;
	int error = proc_sysctl_target(arg1, arg2, req->td, p_candebug, &p);
	if (error != 0)
		return error;
	struct filedesc *fdp = fdhold(p);
	// The process was returned locked, and from here on only the held table is used.
	PROC_UNLOCK(p);
	if (fdp == nullptr)
		return ENOENT;
	// Wiring may sleep, so it waits until the process lock is released.
	if ((error = sysctl_wire_old_buffer(req, 0)) != 0) {
		fddrop(fdp);
		return error;
	}
	// Allocated before the table lock is taken, since M_WAITOK may sleep. The memory is not
	// zeroed, so the loops clear it for each record.
	struct kinfo_desc *kd = (struct kinfo_desc *)malloc(sizeof(*kd), M_TEMP, M_WAITOK);
	bool full = false;
	FILEDESC_LOCK_FAST(fdp);
	struct vnode *dirs[3] = {fdp->cur_dir, fdp->root_dir, fdp->jail_dir};
	for (int i = 0; i < 3 && error == 0 && !full; i++) {
		struct vnode *vp = dirs[i];
		if (vp == nullptr)
			continue;
		memset(kd, 0, sizeof(*kd));
		kd->kd_type = DTYPE_VNODE;
		kd->kd_vnode_type = 2;
		// Directories get negative numbers, -1 for the current one, -2 for the root and -3 for the
		// jail, so they cannot clash with real descriptors.
		kd->kd_fd = -1 - i;
		kd->kd_ref_count = -1;
		kd->kd_offset = -1;
		// Referenced under the lock so that the vnode outlives the unlock; desc_path gives the
		// reference back.
		vref(vp);
		FILEDESC_UNLOCK_FAST(fdp);
		desc_path(req->td, vp, kd);
		error = desc_out(req, kd, &full);
		FILEDESC_LOCK_FAST(fdp);
	}
	// The limit is read again on each pass because the lock is dropped inside the loop and the
	// table may change size.
	for (int n = 0; error == 0 && !full && n < fdp->nfiles; n++) {
		struct file *fp = fdp->files[n];
		if (fp == nullptr)
			continue;
		memset(kd, 0, sizeof(*kd));
		struct vnode *vp = nullptr;
		FILE_LOCK(fp);
		kd->kd_fd = n;
		kd->kd_type = desc_kind(fp->type);
		kd->kd_ref_count = fp->ref_count;
		kd->kd_flags = desc_flags(fp->flags);
		kd->kd_offset = fp->offset;
		if ((fp->type == DTYPE_VNODE || fp->type == DTYPE_FIFO) && fp->vnode != nullptr) {
			vp = fp->vnode;
			vref(vp);
		}
		FILE_UNLOCK(fp);
		if (vp != nullptr) {
			kd->kd_vnode_type = (int32_t)vp->v_type <= 8 ? (int32_t)vp->v_type : 255;
			FILEDESC_UNLOCK_FAST(fdp);
			desc_path(req->td, vp, kd);
			FILEDESC_LOCK_FAST(fdp);
		} else {
			strlcpy(kd->kd_path, "-", sizeof(kd->kd_path));
		}
		if (fp->type == DTYPE_SOCKET && fp->data != nullptr) {
			struct socket *so = (struct socket *)fp->data;
			struct sockaddr *sa = nullptr;
			if (so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa) != 0)
				sa = nullptr;
			desc_sockaddr(sa, kd->kd_sa_local);
			// The local address was freed by desc_sockaddr, so the pointer is reset before it is
			// used again. A socket without a peer keeps a zeroed field.
			sa = nullptr;
			if (so->so_proto->pr_usrreqs->pru_peeraddr(so, &sa) != 0)
				sa = nullptr;
			desc_sockaddr(sa, kd->kd_sa_peer);
			kd->kd_sock_domain = so->so_proto->pr_domain->dom_family;
			kd->kd_sock_type = so->so_type;
			kd->kd_sock_protocol = so->so_proto->pr_protocol;
		}
		error = desc_out(req, kd, &full);
	}
	FILEDESC_UNLOCK_FAST(fdp);
	fddrop(fdp);
	free(kd, M_TEMP);
	return error;
}

} // namespace

SYSCTL_PROC(_kern, KERN_FILE_, file, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_file, "S,xfile",
    "Entire file table");
SYSCTL_NODE(_kern, KERN_PROC_, proc, CTLFLAG_RD, nullptr, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_ARGS_, args, CTLFLAG_RW | CTLFLAG_ANYBODY, sysctl_kern_proc_args,
    "Process argument list");
// A node with a handler, so the name parts after it, which select the process, reach the handler
// through arg1 and arg2.
SYSCTL_NODE(_kern_proc, KERN_PROC_FILEDESC_, filedesc, CTLFLAG_RD, sysctl_kern_proc_filedesc,
    "Process filedesc entries");
