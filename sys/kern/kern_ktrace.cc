// Kernel tracing: records of what traced processes do at the kernel
// boundary, appended to the trace file ktrace(2) named for them.
//
// Record descriptors come from a preallocated pool, so a record without a
// buffer needs no allocation; records built where sleeping is not allowed
// (signals, switches) wait on the process's queue until its next record is
// written, its return to user mode or its exit.
#include "sys/ktrace.h"

#include "sys/libkern.h"

#include "sys/condvar.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Builds records of traced events and appends them to the vnode each traced process holds.
// Builders that may sleep prepare their buffer, take a descriptor with ktr_getrequest and pass it
// to ktr_submitrequest, which writes the process's queued records first so that the file keeps
// their order; ktrpsig and ktrcsw only queue. TDP_INKTR marks a thread that is inside tracing, so
// that tracing does not trace itself. Where both are needed, ktrace_sx is taken before ktrace_mtx.
// sys_ktrace attaches and detaches the file, with a separate vnode and credential reference for
// each process.
static MALLOC_DEFINE(M_KTRACE, "KTRACE", "KTRACE");

// The data part of any record type; the largest is the signal's.
union ktr_data {
	struct ktr_syscall syscall;
	struct ktr_sysret sysret;
	struct ktr_genio genio;
	struct ktr_psig psig;
	struct ktr_csw csw;
};
// The signal's part has three 4-byte fields and a 16-byte mask, 28 bytes together.
// ktr_writerequest sizes its stack buffer from this union, so a larger part must be a member here.
static_assert(sizeof(union ktr_data) == 28, "room for the largest data part");

struct ktr_request {
	struct ktr_header ktr_header;   // host order until written
	void *ktr_buffer;               // M_KTRACE, or null
	union ktr_data ktr_data;
	// One link serves both the free pool and a process's queue, so a request can be on only one of
	// them at a time.
	STAILQ_ENTRY(ktr_request) ktr_list;
};

// The data part's size by type (0: none).
static const size_t data_lengths[KTR_MAXTYPE + 1] = {
	0,
	sizeof(struct ktr_syscall),
	sizeof(struct ktr_sysret),
	0,
	sizeof(struct ktr_genio),
	sizeof(struct ktr_psig),
	sizeof(struct ktr_csw),
	0,
	0,
	0,
};

static STAILQ_HEAD(, ktr_request) ktr_free = STAILQ_HEAD_INITIALIZER(ktr_free);

// Counts the descriptors that exist, free or in use; it is not the length of ktr_free.
static u_int ktr_requestpool = 100;
// Longer transfers are cut to this many bytes. ktrgenio reads it without a lock, so a change
// applies from the next record.
static u_int ktr_geniosize = PAGE_SIZE;
// Limits the shortage message to one: ktr_getrequest clears it when it prints, and resizing the
// pool sets it again.
static int print_message = 1;

// Guards the pool and every process's trace fields and queue; a process
// lock is taken before it.
static struct mtx ktrace_mtx;
// Serialises the writing of records.
static struct sx ktrace_sx;
static struct cv ktrace_cv;

static u_int ktrace_resize_pool(u_int newsize);

static void ktrace_init(void *)
{
	mtx_init(&ktrace_mtx, "ktrace", nullptr, MTX_DEF | MTX_QUIET);
	sx_init(&ktrace_sx, "ktrace_sx");
	cv_init(&ktrace_cv, "ktrace");
	for (u_int i = 0; i < ktr_requestpool; i++) {
		// M_WAITOK sleeps until memory is there, so the list really holds ktr_requestpool entries
		// when the loop ends.
		auto *req = (struct ktr_request *)malloc(sizeof(struct ktr_request), M_KTRACE, M_WAITOK);
		STAILQ_INSERT_HEAD(&ktr_free, req, ktr_list);
	}
}
SYSINIT(ktrace_init, SI_SUB_KTRACE, SI_ORDER_ANY, ktrace_init, nullptr);

// A read returns the pool size; a write resizes and returns the old size. Only growth that fell
// short gives ENOSPC. Shrinking stops when no descriptor is free: going from 100 to 20 with 30
// free ends at 70 and still returns 0.
static int sysctl_kern_ktrace_request_pool(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, &ktr_requestpool, sizeof(u_int));
	u_int wantsize;
	int error = SYSCTL_IN(req, &wantsize, sizeof(u_int));
	if (error != 0)
		return error;
	struct thread *td = curthread;
	// A trace point reached during the resize sees the mark and gives up at once. Without it,
	// ktr_getrequest would try to take ktrace_mtx while this thread holds it.
	td->td_pflags |= TDP_INKTR;
	mtx_lock(&ktrace_mtx);
	u_int oldsize = ktr_requestpool;
	u_int newsize = ktrace_resize_pool(wantsize);
	mtx_unlock(&ktrace_mtx);
	td->td_pflags &= ~TDP_INKTR;
	error = SYSCTL_OUT(req, &oldsize, sizeof(u_int));
	if (error != 0)
		return error;
	if (wantsize > oldsize && newsize < wantsize)
		return ENOSPC;
	return 0;
}
SYSCTL_NODE(_kern, OID_AUTO, ktrace, CTLFLAG_RD, 0, "KTRACE options");
SYSCTL_PROC(_kern_ktrace, OID_AUTO, request_pool, CTLTYPE_UINT | CTLFLAG_RW, &ktr_requestpool, 0,
    sysctl_kern_ktrace_request_pool, "IU", "");
SYSCTL_UINT(_kern_ktrace, OID_AUTO, genio_size, CTLFLAG_RW, &ktr_geniosize, 0,
    "Maximum size of genio event payload");

// Under ktrace_mtx, dropped around each allocation and free.
static u_int ktrace_resize_pool(u_int newsize)
{
	mtx_assert(&ktrace_mtx, MA_OWNED);
	print_message = 1;
	while (ktr_requestpool > newsize) {
		// Only free descriptors can go. Those in use stay counted and return to the pool later.
		struct ktr_request *req = STAILQ_FIRST(&ktr_free);
		if (req == nullptr)
			break;
		STAILQ_REMOVE_HEAD(&ktr_free, ktr_list);
		ktr_requestpool--;
		// The count is already lowered, so another thread sees a consistent pool while the mutex
		// is down. The loop condition is read afresh once it is held again.
		mtx_unlock(&ktrace_mtx);
		free(req, M_KTRACE);
		mtx_lock(&ktrace_mtx);
	}
	while (ktr_requestpool < newsize) {
		mtx_unlock(&ktrace_mtx);
		// Not M_WAITOK: an outsized request ends short (ENOSPC) rather
		// than waiting for memory that never comes.
		auto *req = (struct ktr_request *)malloc(sizeof(struct ktr_request), M_KTRACE, M_NOWAIT);
		mtx_lock(&ktrace_mtx);
		if (req == nullptr)
			break;
		STAILQ_INSERT_HEAD(&ktr_free, req, ktr_list);
		ktr_requestpool++;
	}
	return ktr_requestpool;
}

// A request for the calling thread's process, or null (then the thread is
// not left marked). On success the thread is marked inside tracing until
// the request is submitted or queued.
static struct ktr_request *ktr_getrequest(int type)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	// Leaves the mark alone, since it belongs to an outer call on this thread that will clear it.
	if (td->td_pflags & TDP_INKTR)
		return nullptr;
	td->td_pflags |= TDP_INKTR;
	mtx_lock(&ktrace_mtx);
	// Facility bits are numbered by record type, so type 4 tests bit 0x10. The test is made under
	// the mutex because another process may be changing the flags.
	if (!(p->p_traceflag & (1 << type))) {
		mtx_unlock(&ktrace_mtx);
		td->td_pflags &= ~TDP_INKTR;
		return nullptr;
	}
	struct ktr_request *req = STAILQ_FIRST(&ktr_free);
	if (req == nullptr) {
		// Remembers on the process that a record was lost, so that the next one obtained can say
		// so.
		p->p_traceflag |= (int)KTRFAC_DROP;
		// The flag is read and cleared under the mutex, so one thread prints, and the printing
		// itself waits until the mutex is dropped.
		int pm = print_message;
		print_message = 0;
		mtx_unlock(&ktrace_mtx);
		if (pm)
			printf("Out of ktrace request objects.\n");
		td->td_pflags &= ~TDP_INKTR;
		return nullptr;
	}
	STAILQ_REMOVE_HEAD(&ktr_free, ktr_list);
	uint16_t t = (uint16_t)type;
	// The mark moves from the process to this record's type. One flagged record stands for the
	// whole gap, however many records were lost.
	if (p->p_traceflag & (int)KTRFAC_DROP) {
		p->p_traceflag &= ~(int)KTRFAC_DROP;
		t |= KTR_DROP;
	}
	mtx_unlock(&ktrace_mtx);

	struct ktr_header *kth = &req->ktr_header;
	// Descriptors are reused, so the old header must go. A zero ktr_len also tells the writer that
	// there is no buffer, which record types without one rely on.
	memset(kth, 0, sizeof(*kth));
	kth->ktr_type = t;
	struct timeval tv;
	// The time is taken here and not at the write, so a queued record carries the time of its
	// event.
	microtime(&tv);
	kth->ktr_sec = (uint32_t)tv.tv_sec;
	kth->ktr_usec = (uint32_t)tv.tv_usec;
	kth->ktr_pid = p->p_pid;
	kth->ktr_tid = td->td_tid;
	static_assert(sizeof(kth->ktr_comm) == sizeof(p->p_comm), "the command name field is copied whole");
	memcpy(kth->ktr_comm, p->p_comm, sizeof(kth->ktr_comm));
	// A pointer left from the last use would be freed a second time by ktr_freerequest.
	req->ktr_buffer = nullptr;
	memset(&req->ktr_data, 0, sizeof(req->ktr_data));
	return req;
}

// Frees the buffer along with the request. Once a builder has submitted its request it must touch
// neither.
static void ktr_freerequest(struct ktr_request *req)
{
	if (req->ktr_buffer != nullptr)
		free(req->ktr_buffer, M_KTRACE);
	mtx_lock(&ktrace_mtx);
	STAILQ_INSERT_HEAD(&ktr_free, req, ktr_list);
	mtx_unlock(&ktrace_mtx);
}

// Takes only the mutex and does no I/O, so it suits places where ktr_submitrequest could not
// sleep. Adding at the tail keeps the order of events, and the mark is cleared because the request
// now belongs to the process.
static void ktr_enqueuerequest(struct thread *td, struct ktr_request *req)
{
	mtx_lock(&ktrace_mtx);
	STAILQ_INSERT_TAIL(&td->td_proc->p_ktr, req, ktr_list);
	mtx_unlock(&ktrace_mtx);
	td->td_pflags &= ~TDP_INKTR;
}

// The header and data part as the file has them.
static size_t ktr_encode(const struct ktr_request *req, uint8_t *out, size_t buflen)
{
	const struct ktr_header *kth = &req->ktr_header;
	// The drop flag is removed only to choose the layout; the type written to the file keeps it.
	int type = kth->ktr_type & ~KTR_DROP;
	size_t datalen = type >= 0 && type <= KTR_MAXTYPE ? data_lengths[type] : 0;
	// Zeroed first, so padding and fields that are not set reach the file as zeros and not as
	// stack contents. The data parts below are built the same way.
	struct ktr_header h = {};
	// The length covers what follows the header: a data part of 8 bytes with a 100-byte buffer
	// gives 108.
	le32enc(&h.ktr_len, (uint32_t)(datalen + buflen));
	le16enc(&h.ktr_type, kth->ktr_type);
	le32enc(&h.ktr_pid, (uint32_t)kth->ktr_pid);
	memcpy(h.ktr_comm, kth->ktr_comm, sizeof(h.ktr_comm));
	le32enc(&h.ktr_sec, kth->ktr_sec);
	le32enc(&h.ktr_usec, kth->ktr_usec);
	le32enc(&h.ktr_tid, (uint32_t)kth->ktr_tid);
	memcpy(out, &h, sizeof(h));
	uint8_t *d = out + sizeof(h);
	const union ktr_data &kd = req->ktr_data;
	switch (type) {
	case KTR_SYSCALL: {
		struct ktr_syscall s = {};
		le16enc(&s.ktr_code, kd.syscall.ktr_code);
		le16enc(&s.ktr_narg, kd.syscall.ktr_narg);
		memcpy(d, &s, sizeof(s));
		break;
	}
	case KTR_SYSRET: {
		struct ktr_sysret s = {};
		le16enc(&s.ktr_code, kd.sysret.ktr_code);
		le32enc(&s.ktr_error, (uint32_t)kd.sysret.ktr_error);
		le32enc(&s.ktr_retval, (uint32_t)kd.sysret.ktr_retval);
		memcpy(d, &s, sizeof(s));
		break;
	}
	case KTR_GENIO: {
		struct ktr_genio s = {};
		le32enc(&s.ktr_fd, (uint32_t)kd.genio.ktr_fd);
		le32enc(&s.ktr_rw, (uint32_t)kd.genio.ktr_rw);
		memcpy(d, &s, sizeof(s));
		break;
	}
	case KTR_PSIG: {
		struct ktr_psig s = {};
		le32enc(&s.signo, (uint32_t)kd.psig.signo);
		le32enc(&s.action, kd.psig.action);
		le32enc(&s.code, (uint32_t)kd.psig.code);
		for (int i = 0; i < 4; i++)
			le32enc(&s.mask[i], kd.psig.mask[i]);
		memcpy(d, &s, sizeof(s));
		break;
	}
	case KTR_CSW: {
		struct ktr_csw s = {};
		le32enc(&s.out, (uint32_t)kd.csw.out);
		le32enc(&s.user, (uint32_t)kd.csw.user);
		memcpy(d, &s, sizeof(s));
		break;
	}
	// Types without a fixed data part have datalen 0, so only the header is produced and the
	// buffer follows it directly.
	default:
		break;
	}
	return sizeof(h) + datalen;
}

// Dropping the last reference can lead into the file system, so Giant is taken when the mount
// requires it. Call it without a mutex or process lock held.
static void ktrace_vrele(struct vnode *vp)
{
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	vrele(vp);
	VFS_UNLOCK_GIANT(vfslocked);
}

// The buffer's length travels in the request's header length until the
// record is written.
static uint32_t ktr_buflen(const struct ktr_request *req) { return req->ktr_header.ktr_len; }

// One record to the process's trace file; ktrace_sx held exclusively. A
// failed write ends tracing to that file for every process.
static void ktr_writerequest(struct thread *td, struct ktr_request *req)
{
	struct proc *p = td->td_proc;
	// The references are taken under the mutex because the write runs without it. A concurrent
	// clear may then drop the process's own references without pulling the vnode or credential
	// away.
	mtx_lock(&ktrace_mtx);
	struct vnode *vp = p->p_tracevp;
	if (vp != nullptr)
		vref(vp);
	struct ucred *cred = p->p_tracecred;
	if (cred != nullptr)
		crhold(cred);
	mtx_unlock(&ktrace_mtx);
	// With no file attached the record is dropped silently; the caller still frees the request.
	if (vp == nullptr) {
		if (cred != nullptr)
			crfree(cred);
		return;
	}
	if (cred == nullptr) {
		ktrace_vrele(vp);
		return;
	}

	uint8_t head[sizeof(struct ktr_header) + sizeof(union ktr_data)];
	uint32_t buflen = ktr_buflen(req);
	size_t headlen = ktr_encode(req, head, buflen);
	struct iovec iov[2] = {{head, (uint32_t)headlen}, {req->ktr_buffer, buflen}};
	struct uio auio = {};
	auio.uio_iov = iov;
	auio.uio_iovcnt = buflen != 0 && req->ktr_buffer != nullptr ? 2 : 1;
	// The offset does not matter, since IO_APPEND puts each record at the end of the file.
	auio.uio_offset = 0;
	auio.uio_resid = (int32_t)(headlen + (auio.uio_iovcnt == 2 ? buflen : 0));
	auio.uio_segflg = UIO_SYSSPACE;
	auio.uio_rw = UIO_WRITE;
	auio.uio_td = td;

	// Giant only for a file system that needs it: a trace point may be
	// reached with locks held that rank above it.
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	struct mount *mp = nullptr;
	int error = vn_start_write(vp, &mp, V_WAIT);
	if (error == 0) {
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		(void)VOP_LEASE(vp, td, cred, LEASE_WRITE);
		// The check and the write use the credential stored when tracing was set, not the traced
		// process's present one, so a change of identity does not alter the right to write.
		error = mac_check_vnode_write(cred, nullptr, vp);
		if (error == 0)
			error = VOP_WRITE(vp, &auio, IO_UNIT | IO_APPEND, cred);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	VFS_UNLOCK_GIANT(vfslocked);
	crfree(cred);
	if (error == 0) {
		ktrace_vrele(vp);
		return;
	}

	log(LOG_NOTICE, "ktrace write failed, errno %d, tracing stopped\n", error);
	// The vnode references are only counted in the loop and released after allproc_lock is
	// dropped, because releasing one may sleep.
	int count = 0;
	sx_slock(&allproc_lock);
	struct proc *q;
	LIST_FOREACH(q, &allproc, p_list) {
		PROC_LOCK(q);
		struct ucred *qcred = nullptr;
		mtx_lock(&ktrace_mtx);
		// This write's own reference keeps vp alive, so its address cannot come to mean another
		// file here. Processes that trace to a different file are left as they are.
		if (q->p_tracevp == vp) {
			q->p_traceflag = 0;
			q->p_tracevp = nullptr;
			qcred = q->p_tracecred;
			q->p_tracecred = nullptr;
			count++;
		}
		mtx_unlock(&ktrace_mtx);
		PROC_UNLOCK(q);
		if (qcred != nullptr)
			crfree(qcred);
	}
	sx_sunlock(&allproc_lock);
	// One reference per process that traced to it, and this write's.
	while (count-- > 0)
		ktrace_vrele(vp);
	ktrace_vrele(vp);
}

// The process's queue, emptied; ktrace_mtx held. The records stay linked.
static struct ktr_request *ktr_takequeue(struct proc *p)
{
	mtx_assert(&ktrace_mtx, MA_OWNED);
	struct ktr_request *first = STAILQ_FIRST(&p->p_ktr);
	// Resets head and tail, so new records start a fresh list while the caller walks the old chain
	// without the mutex.
	STAILQ_INIT(&p->p_ktr);
	return first;
}

// The process's queued records, in order; ktrace_sx held exclusively.
static void ktr_drain(struct thread *td)
{
	struct proc *p = td->td_proc;
	mtx_lock(&ktrace_mtx);
	struct ktr_request *req = ktr_takequeue(p);
	mtx_unlock(&ktrace_mtx);
	while (req != nullptr) {
		// Read before the request is freed, because ktr_freerequest reuses the same link for the
		// pool.
		struct ktr_request *next = STAILQ_NEXT(req, ktr_list);
		ktr_writerequest(td, req);
		ktr_freerequest(req);
		req = next;
	}
}

static void ktr_submitrequest(struct thread *td, struct ktr_request *req)
{
	// Held over the drain and the write together, so no other thread's record comes between the
	// queued ones and this one.
	sx_xlock(&ktrace_sx);
	ktr_drain(td);
	ktr_writerequest(td, req);
	sx_xunlock(&ktrace_sx);
	ktr_freerequest(req);
	td->td_pflags &= ~TDP_INKTR;
}

void ktruserret(struct thread *td)
{
	struct proc *p = td->td_proc;
	// A look without the lock keeps the usual return to user mode cheap. A record missed here
	// stays queued for a later submission, return or exit.
	if (__atomic_load_n(&p->p_ktr.stqh_first, __ATOMIC_RELAXED) == nullptr || (td->td_pflags & TDP_INKTR))
		return;
	td->td_pflags |= TDP_INKTR;
	sx_xlock(&ktrace_sx);
	ktr_drain(td);
	sx_xunlock(&ktrace_sx);
	td->td_pflags &= ~TDP_INKTR;
}

void ktrprocexit(struct thread *td)
{
	struct proc *p = td->td_proc;
	td->td_pflags |= TDP_INKTR;
	sx_xlock(&ktrace_sx);
	// Written while the file is still attached. The second take of the queue further down only
	// frees what was added in between.
	ktr_drain(td);
	sx_xunlock(&ktrace_sx);
	// Tracing ends here: whatever is queued from now on has no file.
	PROC_LOCK(p);
	mtx_lock(&ktrace_mtx);
	p->p_traceflag = 0;
	struct vnode *vp = p->p_tracevp;
	p->p_tracevp = nullptr;
	struct ucred *cred = p->p_tracecred;
	p->p_tracecred = nullptr;
	struct ktr_request *req = ktr_takequeue(p);
	mtx_unlock(&ktrace_mtx);
	PROC_UNLOCK(p);
	while (req != nullptr) {
		struct ktr_request *next = STAILQ_NEXT(req, ktr_list);
		ktr_freerequest(req);
		req = next;
	}
	ktrace_release(vp, cred);
	td->td_pflags &= ~TDP_INKTR;
}

// Accepts null for either argument. Call it with ktrace_mtx and process locks released, since
// giving up the vnode may sleep or take Giant.
void ktrace_release(struct vnode *vp, struct ucred *cred)
{
	if (vp != nullptr)
		ktrace_vrele(vp);
	if (cred != nullptr)
		crfree(cred);
}

int ktrace_isroot(struct proc *p)
{
	mtx_lock(&ktrace_mtx);
	int root = (p->p_traceflag & (int)KTRFAC_ROOT) != 0;
	mtx_unlock(&ktrace_mtx);
	return root;
}

void ktrace_fork(struct proc *p1, struct proc *p2)
{
	mtx_lock(&ktrace_mtx);
	if (p1->p_traceflag & (int)KTRFAC_INHERIT) {
		// The drop mark is left out because the gap is in the parent's records. Without
		// KTRFAC_INHERIT the child's trace fields are not touched at all.
		p2->p_traceflag = p1->p_traceflag & ~(int)KTRFAC_DROP;
		if ((p2->p_tracevp = p1->p_tracevp) != nullptr)
			vref(p2->p_tracevp);
		if ((p2->p_tracecred = p1->p_tracecred) != nullptr)
			crhold(p2->p_tracecred);
	}
	mtx_unlock(&ktrace_mtx);
}

// Hands the references to the caller instead of dropping them, because the process lock is held
// here; the caller releases them, as ktrace_release does, once it is unlocked. Both results are
// null when tracing goes on, which is the case if root set it or the process's credential is still
// privileged.
void ktrace_setid_clear(struct proc *p, struct vnode **vpp, struct ucred **credp)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	*vpp = nullptr;
	*credp = nullptr;
	mtx_lock(&ktrace_mtx);
	if (p->p_tracevp != nullptr && !(p->p_traceflag & (int)KTRFAC_ROOT) &&
	    suser_cred(p->p_ucred, PRIV_ALLOWJAIL) != 0) {
		p->p_traceflag = 0;
		*vpp = p->p_tracevp;
		p->p_tracevp = nullptr;
		*credp = p->p_tracecred;
		p->p_tracecred = nullptr;
	}
	mtx_unlock(&ktrace_mtx);
}

// The builders.

void ktrsyscall(int code, int narg, const register_t args[])
{
	if (narg < 0)
		narg = 0;
	// Each argument takes 4 bytes in the file, so three arguments make a 12-byte buffer; a wider
	// register value is cut to its low 32 bits.
	size_t buflen = (size_t)narg * 4;
	uint8_t *buf = nullptr;
	if (buflen > 0) {
		// The buffer comes before the request because this allocation may sleep, and a descriptor
		// should not be held meanwhile. The price is that the buffer must be freed when no request
		// is given.
		buf = (uint8_t *)malloc(buflen, M_KTRACE, M_WAITOK);
		for (int i = 0; i < narg; i++)
			le32enc(buf + 4 * i, (uint32_t)args[i]);
	}
	struct ktr_request *req = ktr_getrequest(KTR_SYSCALL);
	if (req == nullptr) {
		if (buf != nullptr)
			free(buf, M_KTRACE);
		return;
	}
	req->ktr_data.syscall.ktr_code = (uint16_t)code;
	req->ktr_data.syscall.ktr_narg = (uint16_t)narg;
	req->ktr_buffer = buf;
	req->ktr_header.ktr_len = (uint32_t)buflen;
	ktr_submitrequest(curthread, req);
}

void ktrsysret(int code, int error, register_t retval)
{
	struct ktr_request *req = ktr_getrequest(KTR_SYSRET);
	if (req == nullptr)
		return;
	req->ktr_data.sysret.ktr_code = (uint16_t)code;
	req->ktr_data.sysret.ktr_eosys = 0;
	req->ktr_data.sysret.ktr_error = error;
	req->ktr_data.sysret.ktr_retval = retval;
	ktr_submitrequest(curthread, req);
}

// A record of type `type` carrying a copy of `len` bytes (none when 0).
static void ktr_submit_bytes(int type, const void *a, size_t alen, const void *b, size_t blen)
{
	size_t buflen = alen + blen;
	uint8_t *buf = nullptr;
	if (buflen > 0) {
		buf = (uint8_t *)malloc(buflen, M_KTRACE, M_WAITOK);
		if (alen > 0)
			memcpy(buf, a, alen);
		if (blen > 0)
			memcpy(buf + alen, b, blen);
	}
	struct ktr_request *req = ktr_getrequest(type);
	if (req == nullptr) {
		if (buf != nullptr)
			free(buf, M_KTRACE);
		return;
	}
	req->ktr_buffer = buf;
	req->ktr_header.ktr_len = (uint32_t)buflen;
	ktr_submitrequest(curthread, req);
}

void ktrnamei(const char *path)
{
	// A null path gives an empty record, with no buffer.
	size_t len = path != nullptr ? strlen(path) : 0;
	ktr_submit_bytes(KTR_NAMEI, path, len, nullptr, 0);
}

void ktrstruct(const char *name, size_t namelen, const void *data, size_t datalen)
{
	static const char nul = '\0';
	// name, NUL, data in one buffer.
	size_t buflen = namelen + datalen + 1;
	uint8_t *buf = (uint8_t *)malloc(buflen, M_KTRACE, M_WAITOK);
	// The first NUL divides the two parts: a name of 4 bytes with 96 bytes of data makes 101
	// bytes, and the data begins at offset 5. The name must therefore not contain a NUL.
	memcpy(buf, name, namelen);
	memcpy(buf + namelen, &nul, 1);
	if (datalen > 0)
		memcpy(buf + namelen + 1, data, datalen);
	struct ktr_request *req = ktr_getrequest(KTR_STRUCT);
	if (req == nullptr) {
		free(buf, M_KTRACE);
		return;
	}
	req->ktr_buffer = buf;
	req->ktr_header.ktr_len = (uint32_t)buflen;
	ktr_submitrequest(curthread, req);
}

void ktrsysctl(const int *name, u_int namelen)
{
	// Two slots of mib are needed for the prefix, so a longer name would overrun the array.
	if (namelen > (u_int)CTL_MAXNAME - 2)
		return;
	int mib[CTL_MAXNAME];
	// The prefix 0, 1 asks sysctl for the text name of the number that follows it.
	mib[0] = 0;
	mib[1] = 1;
	memcpy(mib + 2, name, namelen * sizeof(int));
	char *buf = (char *)malloc(KTR_SYSCTL_MAXLEN, M_KTRACE, M_WAITOK);
	size_t mibnamelen = KTR_SYSCTL_MAXLEN;
	struct thread *td = curthread;
	// The lookup of the name is not itself traced.
	td->td_pflags |= TDP_INKTR;
	int error = kernel_sysctl(td, mib, namelen + 2, buf, &mibnamelen, nullptr, 0, &mibnamelen, 0);
	td->td_pflags &= ~TDP_INKTR;
	if (error != 0 || mibnamelen == 0) {
		free(buf, M_KTRACE);
		return;
	}
	if (mibnamelen > KTR_SYSCTL_MAXLEN)
		mibnamelen = KTR_SYSCTL_MAXLEN;
	// The text without its NUL.
	size_t len = strnlen(buf, mibnamelen);
	// The bytes are copied into the record's own buffer, so the working buffer can be freed right
	// after.
	ktr_submit_bytes(KTR_SYSCTL, buf, len, nullptr, 0);
	free(buf, M_KTRACE);
}

// Takes over uio and frees it on every path, so the caller must not use it afterwards. A failed
// transfer leaves no record.
void ktrgenio(int fd, int rw, struct uio *uio, int error)
{
	if (error != 0 || uio == nullptr) {
		if (uio != nullptr)
			free(uio, M_IOV);
		return;
	}
	// The clone was made before the transfer; the caller set its resid to
	// what moved.
	u_int datalen = uio->uio_resid > 0 ? (u_int)uio->uio_resid : 0;
	u_int limit = __atomic_load_n(&ktr_geniosize, __ATOMIC_RELAXED);
	if (datalen > limit)
		datalen = limit;
	uint8_t *buf = nullptr;
	if (datalen > 0) {
		buf = (uint8_t *)malloc(datalen, M_KTRACE, M_WAITOK);
		// Makes uiomove copy from the described memory into buf, whichever way the original
		// transfer went. The record's direction comes from rw.
		uio->uio_rw = UIO_WRITE;
		// Bounds the copy by the limit: with a limit of 4096, a transfer of 10000 bytes leaves a
		// record of 4096.
		uio->uio_resid = (int32_t)datalen;
		if (uiomove(buf, (int)datalen, uio) != 0) {
			free(buf, M_KTRACE);
			free(uio, M_IOV);
			return;
		}
	}
	free(uio, M_IOV);
	struct ktr_request *req = ktr_getrequest(KTR_GENIO);
	if (req == nullptr) {
		if (buf != nullptr)
			free(buf, M_KTRACE);
		return;
	}
	req->ktr_data.genio.ktr_fd = fd;
	req->ktr_data.genio.ktr_rw = rw;
	req->ktr_buffer = buf;
	req->ktr_header.ktr_len = datalen;
	ktr_submitrequest(curthread, req);
}

void ktrpsig(int sig, uint32_t action, const sigset_t *mask, int code)
{
	struct ktr_request *req = ktr_getrequest(KTR_PSIG);
	if (req == nullptr)
		return;
	req->ktr_data.psig.signo = sig;
	req->ktr_data.psig.action = action;
	req->ktr_data.psig.code = code;
	static_assert(sizeof(mask->__bits) == sizeof(req->ktr_data.psig.mask), "a 128-bit signal set");
	memcpy(req->ktr_data.psig.mask, mask->__bits, sizeof(req->ktr_data.psig.mask));
	ktr_enqueuerequest(curthread, req);
}

void ktrcsw(int out, int user)
{
	struct ktr_request *req = ktr_getrequest(KTR_CSW);
	if (req == nullptr)
		return;
	req->ktr_data.csw.out = out;
	req->ktr_data.csw.user = user;
	ktr_enqueuerequest(curthread, req);
}

// ktrace(2) and utrace(2).

// Whether td may change p's tracing; p locked.
static int ktrcanset(struct thread *td, struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	// Tracing set by root can be changed only with privilege, even by a caller who may debug the
	// process.
	if ((p->p_traceflag & (int)KTRFAC_ROOT) && suser_cred(td->td_ucred, PRIV_ALLOWJAIL) != 0)
		return 0;
	if (p_candebug(td, p) != 0)
		return 0;
	return 1;
}

// 0 when refused, else 1.
static int ktrops(struct thread *td, struct proc *p, int ops, int facs, struct vnode *vp)
{
	// The reference is taken before the locks (the vnode's interlock
	// ranks below a process lock) and given back when not kept.
	struct vnode *spare = nullptr;
	if (ops == KTROP_SET) {
		vref(vp);
		spare = vp;
	}
	PROC_LOCK(p);
	if (!ktrcanset(td, p)) {
		PROC_UNLOCK(p);
		ktrace_release(spare, nullptr);
		return 0;
	}
	struct vnode *tracevp = nullptr;
	struct ucred *tracecred = nullptr;
	mtx_lock(&ktrace_mtx);
	if (ops == KTROP_SET) {
		// When the same file is set again the process already has its reference, so spare stays
		// set and the new reference is given back below.
		if (p->p_tracevp != vp) {
			tracevp = p->p_tracevp;
			p->p_tracevp = vp;
			spare = nullptr;
		}
		// The latest caller's credential replaces the old one, so later records are written with
		// that caller's rights.
		if (p->p_tracecred != td->td_ucred) {
			tracecred = p->p_tracecred;
			p->p_tracecred = crhold(td->td_ucred);
		}
		// Facilities are added to those already traced; setting never removes one.
		p->p_traceflag |= facs;
		if (td->td_ucred->cr_uid == 0)
			p->p_traceflag |= (int)KTRFAC_ROOT;
	} else {
		// KTROP_CLEAR
		p->p_traceflag &= ~facs;
		// When the last facility goes, the bits outside the mask, the file and the credential go
		// with it, so no reference stays behind on a process that traces nothing.
		if ((p->p_traceflag & (int)KTRFAC_MASK) == 0) {
			p->p_traceflag = 0;
			tracevp = p->p_tracevp;
			p->p_tracevp = nullptr;
			tracecred = p->p_tracecred;
			p->p_tracecred = nullptr;
		}
	}
	mtx_unlock(&ktrace_mtx);
	PROC_UNLOCK(p);
	// Released only after both locks are dropped, because giving up the old file may sleep.
	ktrace_release(tracevp, tracecred);
	ktrace_release(spare, nullptr);
	return 1;
}

// The target and then its descendants, depth first; proctree_lock held.
static int ktrsetchildren(struct thread *td, struct proc *top, int ops, int facs, struct vnode *vp)
{
	int ret = 0;
	struct proc *p = top;
	for (;;) {
		ret |= ktrops(td, p, ops, facs, vp);
		if (!LIST_EMPTY(&p->p_children)) {
			p = LIST_FIRST(&p->p_children);
			continue;
		}
		for (;;) {
			// Tested before the sibling, so the walk never leaves the subtree of top. If A has
			// children B and C, and B has child D, the order is A, B, D, C. The result is nonzero
			// if at least one process was changed.
			if (p == top)
				return ret;
			if (LIST_NEXT(p, p_sibling) != nullptr) {
				p = LIST_NEXT(p, p_sibling);
				break;
			}
			p = p->p_pptr;
		}
	}
}

int sys_ktrace(struct thread *td, struct ktrace_args *uap)
{
	int ops = (int)(uap->ops & KTROP_MASK);
	int descend = uap->ops & KTRFLAG_DESCEND;
	// A caller cannot claim the root mark; ktrops sets it from the caller's uid.
	int facs = (int)((uint32_t)uap->facs & ~KTRFAC_ROOT);
	if (ops != KTROP_CLEARFILE && facs == 0)
		return EINVAL;
	if (ops != KTROP_SET && ops != KTROP_CLEAR && ops != KTROP_CLEARFILE)
		return EINVAL;

	td->td_pflags |= TDP_INKTR;
	struct vnode *vp = nullptr;
	int error = 0, flags = 0;
	if (ops != KTROP_CLEAR) {
		char *path = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
		error = copyinstr(uap->fname, path, MAXPATHLEN, nullptr);
		if (error == 0) {
			mtx_lock(&Giant);
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path, td);
			// Opening for writing lets the open itself check that the caller may write the file.
			// O_NOFOLLOW refuses a symbolic link as the last component.
			flags = FREAD | FWRITE | O_NOFOLLOW;
			error = vn_open(&nd, &flags, 0, -1);
			if (error == 0) {
				NDFREE(&nd, NDFREE_PATHBUFONLY);
				vp = nd.ni_vp;
				// Only the lock is dropped. The open reference keeps vp valid until vn_close at
				// the end, whatever the processes do with theirs.
				VOP_UNLOCK(vp, 0, td);
				if (vp->v_type != VREG) {
					(void)vn_close(vp, flags, td->td_ucred, td);
					vp = nullptr;
					error = EACCES;
				}
			}
			mtx_unlock(&Giant);
		}
		free(path, M_TEMP);
		if (error != 0) {
			td->td_pflags &= ~TDP_INKTR;
			return error;
		}
	}

	if (ops == KTROP_CLEARFILE) {
		int cleared = 0;
		sx_slock(&allproc_lock);
		struct proc *p;
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			if (p->p_tracevp != vp) {
				PROC_UNLOCK(p);
				continue;
			}
			// A refusal is remembered but does not stop the loop, so EPERM may come back although
			// other processes were cleared.
			if (!ktrcanset(td, p)) {
				PROC_UNLOCK(p);
				error = EPERM;
				continue;
			}
			mtx_lock(&ktrace_mtx);
			struct ucred *cred = p->p_tracecred;
			p->p_traceflag = 0;
			p->p_tracevp = nullptr;
			p->p_tracecred = nullptr;
			mtx_unlock(&ktrace_mtx);
			PROC_UNLOCK(p);
			if (cred != nullptr)
				crfree(cred);
			cleared++;
		}
		sx_sunlock(&allproc_lock);
		// Each process held one reference; the open below is closed once.
		while (cleared-- > 0)
			ktrace_vrele(vp);
	} else {
		// Giant before the tree: files given up on the way may need it.
		mtx_lock(&Giant);
		sx_slock(&proctree_lock);
		pid_t pid = (pid_t)uap->pid;
		if (pid < 0) {
			struct pgrp *pg = pgfind(-pid);
			if (pg == nullptr) {
				error = ESRCH;
			} else {
				// The members cannot change under proctree_lock.
				mtx_unlock(&pg->pg_mtx);
				// Partial success counts as success: EPERM means that every visible member
				// refused, ESRCH that none was visible.
				int nfound = 0, ret = 0;
				struct proc *p;
				LIST_FOREACH(p, &pg->pg_members, p_pglist) {
					PROC_LOCK(p);
					if (p->p_state == PRS_NEW || p_cansee(td, p) != 0) {
						PROC_UNLOCK(p);
						continue;
					}
					PROC_UNLOCK(p);
					nfound++;
					if (descend)
						ret |= ktrsetchildren(td, p, ops, facs, vp);
					else
						ret |= ktrops(td, p, ops, facs, vp);
				}
				if (nfound == 0)
					error = ESRCH;
				else if (!ret)
					error = EPERM;
			}
		} else {
			// pfind returns the process locked. It is unlocked before ktrops, which takes the same
			// lock itself.
			struct proc *p = pfind(pid);
			if (p == nullptr) {
				error = ESRCH;
			} else {
				error = p_cansee(td, p);
				PROC_UNLOCK(p);
				if (error == 0) {
					int ret = descend ? ktrsetchildren(td, p, ops, facs, vp) : ktrops(td, p, ops, facs, vp);
					if (!ret)
						error = EPERM;
				}
			}
		}
		sx_sunlock(&proctree_lock);
		mtx_unlock(&Giant);
	}

	// Ends this call's own open. Processes now tracing to the file hold references from ktrops and
	// keep it in use.
	if (vp != nullptr) {
		mtx_lock(&Giant);
		(void)vn_close(vp, flags, td->td_ucred, td);
		mtx_unlock(&Giant);
	}
	td->td_pflags &= ~TDP_INKTR;
	return error;
}

int sys_utrace(struct thread *td, struct utrace_args *uap)
{
	// An untraced process gets success at once, without its length or address being looked at.
	if (!ktrpoint(td, KTR_USER))
		return 0;
	if (uap->len > (u_int)KTR_USER_MAXLEN)
		return EINVAL;
	uint8_t *buf = nullptr;
	if (uap->len > 0) {
		buf = (uint8_t *)malloc(uap->len, M_KTRACE, M_WAITOK);
		int error = copyin(uap->addr, buf, uap->len);
		if (error != 0) {
			free(buf, M_KTRACE);
			return error;
		}
	}
	struct ktr_request *req = ktr_getrequest(KTR_USER);
	if (req == nullptr) {
		if (buf != nullptr)
			free(buf, M_KTRACE);
		return ENOMEM;
	}
	req->ktr_buffer = buf;
	req->ktr_header.ktr_len = uap->len;
	ktr_submitrequest(td, req);
	return 0;
}
