// Pipes: a pair of connected ends, each with its own buffer, so that data
// written on one end is read from the other. Small writes go through the
// buffer; large blocking writes hold the writer's pages and the reader
// copies straight out of them. Buffers come from a bounded pipe space
// (kern.ipc.maxpipekva) and grow and shrink with demand and pressure.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pipe.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "vm/uma.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

// Moves bytes between two joined ends that live in one allocation and share one mutex. A write on
// one end fills the buffer of its peer, and a read drains the buffer of the end it names, so each
// direction has a ring of its own. The pair mutex guards the state and is dropped around user
// copies, while the end lock, a flag in pipe_state, stays held across them and keeps offsets and
// buffer steady. Closing marks both ends EOF and waits for busy callers, and the end finalized
// last frees the pair.
MALLOC_DEFINE(M_PIPE, "pipe", "pipe buffers");

inline constexpr u_int SMALL_PIPE_SIZE = 4096;
inline constexpr u_int PIPE_SIZE = 16384;
inline constexpr u_int BIG_PIPE_SIZE = 65536;
inline constexpr u_int PIPE_MINDIRECT = 8192;
// Writes up to this size go in whole or wait. Poll and the write filter ask for this much room
// before they call an end writable, so their report covers such a write.
inline constexpr u_int PIPE_BUF = 512;
// The extra page covers a block that does not start on a page boundary: with 4096-byte pages,
// 65536 bytes starting at offset 100 of a page touch 17 pages, not 16.
inline constexpr u_int PIPE_MAXPAGES = BIG_PIPE_SIZE / PAGE_SIZE + 1;

// End state bits.
inline constexpr u_int PIPE_ASYNC = 0x004;
inline constexpr u_int PIPE_WANTR = 0x008;
inline constexpr u_int PIPE_WANTW = 0x010;
// Set by pipeclose while it waits for pipe_busy to reach zero; the last caller out sees it and
// wakes the closer.
inline constexpr u_int PIPE_WANT = 0x020;
inline constexpr u_int PIPE_SEL = 0x040;
inline constexpr u_int PIPE_EOF = 0x080;
inline constexpr u_int PIPE_LOCKFL = 0x100;
inline constexpr u_int PIPE_LWANT = 0x200;
// Set when a direct write begins. The reader clears it on taking the last byte, the writer when
// its pages cannot be held or its sleep is interrupted. The buffer is not resized while it is set.
inline constexpr u_int PIPE_DIRECTW = 0x400;
inline constexpr u_int PIPE_DIRECTOK = 0x800;

// An end moves only forward through these. CLOSING means its buffer is gone, FINALIZED that its
// knotes are gone too and the pair may be freed from the other side.
enum pipe_present : int { PIPE_ACTIVE = 1, PIPE_CLOSING = 2, PIPE_FINALIZED = 3 };

// A ring: in is where the next byte goes, out where the next one comes from. The offsets can agree
// both when the ring is empty and when it is full, so cnt decides which.
struct pipebuf {
	u_int cnt;
	u_int in;
	u_int out;
	u_int size;
	char *buffer;
};

// The writer's held pages during a direct write.
struct pipemapping {
	// Bytes the reader has yet to take; pos is their offset from the start of ms[0] and runs past
	// the first page as the reader advances. npages stays as built, so that the holds can be
	// dropped at the end.
	u_int cnt;
	u_int pos;
	int npages;
	struct vm_page *ms[PIPE_MAXPAGES];
};

struct pipepair;

struct pipe {
	struct pipebuf pipe_buffer;
	struct pipemapping pipe_map;
	struct selinfo pipe_sel;
	struct timespec pipe_atime;
	struct timespec pipe_mtime;
	struct timespec pipe_ctime;
	struct sigio *pipe_sigio;
	struct pipe *pipe_peer;
	struct pipepair *pipe_pair;
	u_int pipe_state;
	// Reads and writes now inside this end. A write counts on the end it fills, not on the one its
	// descriptor names.
	int pipe_busy;
	int pipe_present;
};

struct pipepair {
	struct pipe pp_rpipe;
	struct pipe pp_wpipe;
	struct mtx pp_mtx;
	struct label *pp_label;
};

struct pipepair *pipe_file_pair(struct file *fp) { return ((struct pipe *)fp->data)->pipe_pair; }
struct mtx *pipepair_mtx(struct pipepair *pp) { return &pp->pp_mtx; }
struct label **pipepair_label(struct pipepair *pp) { return &pp->pp_label; }

// Both ends map to the same mutex, so unlocking through wpipe what was locked through rpipe, as
// pipe_write does, is balanced.
#define PIPE_MTX(pipe) (&(pipe)->pipe_pair->pp_mtx)
#define PIPE_LOCK(pipe) mtx_lock(PIPE_MTX(pipe))
#define PIPE_UNLOCK(pipe) mtx_unlock(PIPE_MTX(pipe))
#define PIPE_LOCK_ASSERT(pipe) mtx_assert(PIPE_MTX(pipe), MA_OWNED)

extern long maxpipekva;
// Changed atomically but read without a lock in the pressure tests, which act on an approximate
// figure. Above half of maxpipekva new pipes start small and writes stop growing buffers; above
// three quarters, buffers with little in them shrink.
static long amountpipekva;
static int pipes;
static int pipefragretry;
static int pipeallocfail;
static int piperesizefail;
// The tests compare with exactly 1, so another value turns resizing off. An end that has no buffer
// still gets its first one.
static int piperesizeallowed = 1;

SYSCTL_DECL(_kern_ipc);
SYSCTL_LONG(_kern_ipc, OID_AUTO, maxpipekva, CTLFLAG_RD, &maxpipekva, 0, "Pipe KVA limit");
SYSCTL_LONG(_kern_ipc, OID_AUTO, pipekva, CTLFLAG_RD, &amountpipekva, 0, "Pipe KVA usage");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipes, CTLFLAG_RD, &pipes, 0, "Current # of pipes");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipefragretry, CTLFLAG_RD, &pipefragretry, 0,
    "Pipe allocation retries due to fragmentation");
SYSCTL_INT(_kern_ipc, OID_AUTO, pipeallocfail, CTLFLAG_RD, &pipeallocfail, 0, "Pipe allocation failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizefail, CTLFLAG_RD, &piperesizefail, 0, "Pipe resize failures");
SYSCTL_INT(_kern_ipc, OID_AUTO, piperesizeallowed, CTLFLAG_RW, &piperesizeallowed, 0, "Pipe resizing allowed");

static uma_zone_t pipe_zone;

static fo_rdwr_t pipe_read;
static fo_rdwr_t pipe_write;
static fo_ioctl_t pipe_ioctl;
static fo_poll_t pipe_poll;
static fo_kqfilter_t pipe_kqfilter;
static fo_stat_t pipe_stat;
static fo_close_t pipe_close;

static struct fileops pipeops = {
	pipe_read, pipe_write, pipe_ioctl, pipe_poll, pipe_kqfilter, pipe_stat, pipe_close, DFLAG_PASSABLE,
};

static void filt_pipedetach(struct knote *kn);
static int filt_piperead(struct knote *kn, long hint);
static int filt_pipewrite(struct knote *kn, long hint);
static const struct filterops pipe_rfiltops = {1, nullptr, filt_pipedetach, filt_piperead};
static const struct filterops pipe_wfiltops = {1, nullptr, filt_pipedetach, filt_pipewrite};

static void pipeclose(struct pipe *cpipe);

// The pipe space: buffers are ranges of the pipe submap (maxpipekva
// bytes); an allocation that does not fit fails.
static char *pipe_kva_alloc(u_int size)
{
	// Reserve first, test afterwards: two callers racing for the last bytes see each other's
	// share, so they cannot both be granted them. A failed request, over the limit or refused by
	// the map, gives its share back.
	long now = __atomic_add_fetch(&amountpipekva, (long)size, __ATOMIC_SEQ_CST);
	char *p = now > maxpipekva ? nullptr : (char *)kmem_alloc(pipe_map, size);
	if (p == nullptr)
		__atomic_sub_fetch(&amountpipekva, (long)size, __ATOMIC_SEQ_CST);
	return p;
}

static void pipe_kva_free(char *p, u_int size)
{
	kmem_free(pipe_map, (vm_offset_t)p, size);
	__atomic_sub_fetch(&amountpipekva, (long)size, __ATOMIC_SEQ_CST);
}

// Zone.

static int pipe_zone_ctor(void *mem, int, void *, int)
{
	struct pipepair *pp = (struct pipepair *)mem;
	struct timespec now;
	getnanotime(&now);
	struct pipe *ends[2] = {&pp->pp_rpipe, &pp->pp_wpipe};
	for (struct pipe *p : ends) {
		// The item may have held an earlier pair, so each end is wiped. The mutex lies outside the
		// ends and survives, since pipe_zone_init sets it up once for the item.
		memset(p, 0, sizeof(*p));
		p->pipe_atime = p->pipe_mtime = p->pipe_ctime = now;
		p->pipe_pair = pp;
		p->pipe_present = PIPE_ACTIVE;
	}
	pp->pp_rpipe.pipe_peer = &pp->pp_wpipe;
	pp->pp_wpipe.pipe_peer = &pp->pp_rpipe;
	__atomic_add_fetch(&pipes, 2, __ATOMIC_SEQ_CST);
	return 0;
}

static void pipe_zone_dtor(void *, int, void *) { __atomic_sub_fetch(&pipes, 2, __ATOMIC_SEQ_CST); }

static int pipe_zone_init(void *mem, int, int)
{
	struct pipepair *pp = (struct pipepair *)mem;
	mtx_init(&pp->pp_mtx, "pipe mutex", nullptr, MTX_DEF | MTX_RECURSE);
	return 0;
}

static void pipe_zone_fini(void *mem, int)
{
	struct pipepair *pp = (struct pipepair *)mem;
	mtx_destroy(&pp->pp_mtx);
}

static void pipeinit(void *)
{
	pipe_zone = uma_zcreate("PIPE", sizeof(struct pipepair), pipe_zone_ctor, pipe_zone_dtor, pipe_zone_init,
	    pipe_zone_fini, UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_ANY, pipeinit, nullptr);

// Buffers, with the pair mutex not held and no direct write in progress.
static int pipespace_new(struct pipe *cpipe, u_int size)
{
	static struct timeval lastfail;
	static const struct timeval onesec = {1, 0};
	// A resize must not lose data: with 10000 bytes held, a request for 4096 becomes 10000 and,
	// with 4096-byte pages, is rounded up to 12288.
	u_int cnt = cpipe->pipe_buffer.cnt;
	if (cnt > size)
		size = cnt;
	size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	char *buffer;
again:
	buffer = pipe_kva_alloc(size);
	if (buffer == nullptr) {
		if (cpipe->pipe_buffer.buffer == nullptr && size > SMALL_PIPE_SIZE) {
			__atomic_add_fetch(&pipefragretry, 1, __ATOMIC_SEQ_CST);
			size = SMALL_PIPE_SIZE;
			goto again;
		}
		if (cpipe->pipe_buffer.buffer == nullptr) {
			__atomic_add_fetch(&pipeallocfail, 1, __ATOMIC_SEQ_CST);
			if (ratecheck(&lastfail, &onesec))
				printf("kern.ipc.maxpipekva exceeded; see tuning(7)\n");
		} else
			__atomic_add_fetch(&piperesizefail, 1, __ATOMIC_SEQ_CST);
		return ENOMEM;
	}
	// The held bytes move over in order.
	if (cnt > 0) {
		struct pipebuf *b = &cpipe->pipe_buffer;
		// With data present, in at or below out means the bytes wrap: the tail of the old ring
		// goes first, then its start. With size 16384, out 12000 and in 3000, that is 4384 bytes
		// and then 3000.
		if (b->in <= b->out) {
			u_int firstseg = b->size - b->out;
			memcpy(buffer, b->buffer + b->out, firstseg);
			if (cnt - firstseg > 0)
				memcpy(buffer + firstseg, b->buffer, b->in);
		} else
			memcpy(buffer, b->buffer + b->out, cnt);
	}
	if (cpipe->pipe_buffer.buffer != nullptr)
		pipe_kva_free(cpipe->pipe_buffer.buffer, cpipe->pipe_buffer.size);
	cpipe->pipe_buffer.buffer = buffer;
	cpipe->pipe_buffer.size = size;
	// When the data fills the new buffer, in equals size. The next write then copies nothing at
	// the end of the ring and carries on at offset 0.
	cpipe->pipe_buffer.in = cnt;
	cpipe->pipe_buffer.out = 0;
	cpipe->pipe_buffer.cnt = cnt;
	return 0;
}

static int pipespace(struct pipe *cpipe, u_int size)
{
	// A direct write sizes its block by the present buffer, and an interrupted one puts the
	// remainder there; a smaller buffer swapped in between could not hold it.
	KASSERT((cpipe->pipe_state & PIPE_DIRECTW) == 0, ("pipespace: resize during a direct write"));
	return pipespace_new(cpipe, size);
}

static void pipe_free_kmem(struct pipe *cpipe)
{
	if (cpipe->pipe_buffer.buffer != nullptr) {
		pipe_kva_free(cpipe->pipe_buffer.buffer, cpipe->pipe_buffer.size);
		cpipe->pipe_buffer.buffer = nullptr;
	}
	cpipe->pipe_map.cnt = 0;
	cpipe->pipe_map.pos = 0;
	cpipe->pipe_map.npages = 0;
}

// The end lock, under the pair mutex.
static int pipelock(struct pipe *cpipe, int catch_sig)
{
	PIPE_LOCK_ASSERT(cpipe);
	// Sleepers for the lock, for data, for room and for a close all use the end's address, so a
	// wakeup may be meant for another and the flag is tested again. A failed sleep returns without
	// the end lock.
	while (cpipe->pipe_state & PIPE_LOCKFL) {
		cpipe->pipe_state |= PIPE_LWANT;
		int error = msleep(cpipe, PIPE_MTX(cpipe), catch_sig ? (PRIBIO | PCATCH) : PRIBIO, "pipelk", 0);
		if (error != 0)
			return error;
	}
	cpipe->pipe_state |= PIPE_LOCKFL;
	return 0;
}

static void pipeunlock(struct pipe *cpipe)
{
	PIPE_LOCK_ASSERT(cpipe);
	cpipe->pipe_state &= ~PIPE_LOCKFL;
	if (cpipe->pipe_state & PIPE_LWANT) {
		cpipe->pipe_state &= ~PIPE_LWANT;
		wakeup(cpipe);
	}
}

static void pipeselwakeup(struct pipe *cpipe)
{
	PIPE_LOCK_ASSERT(cpipe);
	if (cpipe->pipe_state & PIPE_SEL) {
		cpipe->pipe_state &= ~PIPE_SEL;
		selwakeuppri(&cpipe->pipe_sel, PSOCK);
	}
	if ((cpipe->pipe_state & PIPE_ASYNC) && cpipe->pipe_sigio != nullptr)
		pgsigio(&cpipe->pipe_sigio, SIGIO, 0);
	KNOTE_LOCKED(&cpipe->pipe_sel.si_note, 0);
}

static bool pipe_peer_gone(struct pipe *p)
{
	return p == nullptr || p->pipe_present != PIPE_ACTIVE || (p->pipe_state & PIPE_EOF);
}

// Wakes a reader waiting on the end.
static void pipe_wake_reader(struct pipe *wpipe)
{
	if (wpipe->pipe_state & PIPE_WANTR) {
		wpipe->pipe_state &= ~PIPE_WANTR;
		wakeup(wpipe);
	}
}

// A writer waits for the reader: wake it, give up the end and sleep.
static int pipe_writer_wait(struct pipe *wpipe, const char *wmesg)
{
	// The reader has to hear about the data before the writer sleeps, or each could end up waiting
	// for the other.
	pipe_wake_reader(wpipe);
	pipeselwakeup(wpipe);
	// The bit goes up before msleep lets go of the mutex, so a reader cannot miss it. On return
	// the mutex is held again but the end lock is not, and callers start their checks over.
	wpipe->pipe_state |= PIPE_WANTW;
	pipeunlock(wpipe);
	return msleep(wpipe, PIPE_MTX(wpipe), PRIBIO | PCATCH, wmesg, 0);
}

// The pipe call.

static void pipe_mtx_lock(void *arg) { mtx_lock((struct mtx *)arg); }
static void pipe_mtx_unlock(void *arg) { mtx_unlock((struct mtx *)arg); }
static int pipe_mtx_locked(void *arg) { return mtx_owned((struct mtx *)arg); }

int kern_pipe(struct thread *td, int fildes[2])
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct pipepair *pp = (struct pipepair *)uma_zalloc(pipe_zone, M_WAITOK);
	mac_init_pipe(pp);
	mac_create_pipe(td->td_ucred, pp);
	struct pipe *rpipe = &pp->pp_rpipe, *wpipe = &pp->pp_wpipe;
	knlist_init(&rpipe->pipe_sel.si_note, &pp->pp_mtx, pipe_mtx_lock, pipe_mtx_unlock, pipe_mtx_locked);
	knlist_init(&wpipe->pipe_sel.si_note, &pp->pp_mtx, pipe_mtx_lock, pipe_mtx_unlock, pipe_mtx_locked);

	// Only the forward direction gets a buffer now.
	u_int size = amountpipekva > maxpipekva / 2 ? SMALL_PIPE_SIZE : PIPE_SIZE;
	// On failure both ends are closed: the first call leaves the pair in place, and the second,
	// finding its peer finalized, frees it. Neither pointer is valid afterwards.
	if (pipespace_new(rpipe, size) != 0) {
		pipeclose(rpipe);
		pipeclose(wpipe);
		return ENOMEM;
	}
	rpipe->pipe_state |= PIPE_DIRECTOK;
	wpipe->pipe_state |= PIPE_DIRECTOK;

	struct file *rf, *wf;
	int fd, error = falloc(td, &rf, &fd);
	if (error != 0) {
		pipeclose(rpipe);
		pipeclose(wpipe);
		return error;
	}
	fildes[0] = fd;
	FILE_LOCK(rf);
	rf->flags = FREAD | FWRITE;
	rf->type = DTYPE_PIPE;
	rf->data = rpipe;
	rf->ops = &pipeops;
	FILE_UNLOCK(rf);
	error = falloc(td, &wf, &fd);
	if (error != 0) {
		// The first file already owns rpipe, so undoing it goes through fdclose and fdrop, whose
		// last release runs pipe_close. Only wpipe, which no file names yet, is closed by hand.
		fdclose(fdp, rf, fildes[0], td);
		fdrop(rf, td);
		pipeclose(wpipe);
		return error;
	}
	FILE_LOCK(wf);
	wf->flags = FREAD | FWRITE;
	wf->type = DTYPE_PIPE;
	wf->data = wpipe;
	wf->ops = &pipeops;
	FILE_UNLOCK(wf);
	fildes[1] = fd;
	fdrop(rf, td);
	fdrop(wf, td);
	return 0;
}

int sys_pipe(struct thread *td, struct pipe_args *)
{
	int fildes[2];
	int error = kern_pipe(td, fildes);
	if (error != 0)
		return error;
	td->td_retval[0] = fildes[0];
	td->td_retval[1] = fildes[1];
	return 0;
}

// Read.

static int pipe_read(struct file *fp, struct uio *uio, struct ucred *active_cred, int, struct thread *)
{
	struct pipe *rpipe = (struct pipe *)fp->data;
	int error, nread = 0;
	u_int size;

	PIPE_LOCK(rpipe);
	if ((error = mac_check_pipe_read(active_cred, rpipe->pipe_pair)) != 0) {
		PIPE_UNLOCK(rpipe);
		return error;
	}
	// Counted before the first sleep, so a close that begins meanwhile waits for this call instead
	// of freeing the end under it.
	++rpipe->pipe_busy;
	error = pipelock(rpipe, 1);
	if (error)
		goto unlocked_error;

	if (amountpipekva > (3 * maxpipekva) / 4) {
		// Under pressure a buffer is cut back once what it holds fits in 4096 bytes. Failure is
		// ignored because the old buffer still serves.
		if ((rpipe->pipe_state & PIPE_DIRECTW) == 0 && rpipe->pipe_buffer.size > SMALL_PIPE_SIZE &&
		    rpipe->pipe_buffer.cnt <= SMALL_PIPE_SIZE && piperesizeallowed == 1) {
			PIPE_UNLOCK(rpipe);
			pipespace(rpipe, SMALL_PIPE_SIZE);
			PIPE_LOCK(rpipe);
		}
	}

	while (uio->uio_resid) {
		if (rpipe->pipe_buffer.cnt > 0) {
			// Take the contiguous run only; the next pass picks up a wrapped remainder. With size
			// 16384, out 16000 and cnt 1000, the first pass copies up to 384 bytes and the next up
			// to 616.
			size = rpipe->pipe_buffer.size - rpipe->pipe_buffer.out;
			if (size > rpipe->pipe_buffer.cnt)
				size = rpipe->pipe_buffer.cnt;
			if (size > (u_int)uio->uio_resid)
				size = (u_int)uio->uio_resid;
			// The copy can fault and sleep, so the mutex is released; the end lock keeps writers
			// and other readers from moving the offsets.
			PIPE_UNLOCK(rpipe);
			error = uiomove(&rpipe->pipe_buffer.buffer[rpipe->pipe_buffer.out], (int)size, uio);
			PIPE_LOCK(rpipe);
			if (error)
				break;
			rpipe->pipe_buffer.out += size;
			if (rpipe->pipe_buffer.out >= rpipe->pipe_buffer.size)
				rpipe->pipe_buffer.out = 0;
			rpipe->pipe_buffer.cnt -= size;
			if (rpipe->pipe_buffer.cnt == 0) {
				rpipe->pipe_buffer.in = 0;
				rpipe->pipe_buffer.out = 0;
			}
			nread += size;
		} else if ((rpipe->pipe_state & PIPE_DIRECTW) && rpipe->pipe_map.cnt > 0) {
			// Straight out of the writer's held pages.
			size = rpipe->pipe_map.cnt;
			if (size > (u_int)uio->uio_resid)
				size = (u_int)uio->uio_resid;
			PIPE_UNLOCK(rpipe);
			error = uiomove_fromphys(rpipe->pipe_map.ms, rpipe->pipe_map.pos, (int)size, uio);
			PIPE_LOCK(rpipe);
			if (error)
				break;
			rpipe->pipe_map.pos += size;
			rpipe->pipe_map.cnt -= size;
			nread += size;
			if (rpipe->pipe_map.cnt == 0) {
				// The last byte is out: clearing the flag tells the writer asleep in
				// pipe_direct_write that it may let go of its pages.
				rpipe->pipe_state &= ~PIPE_DIRECTW;
				wakeup(rpipe);
			}
		} else {
			// EOF is looked at only when buffer and held pages have nothing to give, so data
			// written before the close is still delivered. A read that finds none returns 0 bytes.
			if (rpipe->pipe_state & PIPE_EOF)
				break;
			if (rpipe->pipe_state & PIPE_WANTW) {
				rpipe->pipe_state &= ~PIPE_WANTW;
				wakeup(rpipe);
			}
			if (nread > 0)
				break;
			pipeunlock(rpipe);
			if (fp->flags & FNONBLOCK) {
				error = EAGAIN;
			} else {
				rpipe->pipe_state |= PIPE_WANTR;
				if ((error = msleep(rpipe, PIPE_MTX(rpipe), PRIBIO | PCATCH, "piperd", 0)) == 0)
					error = pipelock(rpipe, 1);
			}
			if (error)
				goto unlocked_error;
		}
	}
	pipeunlock(rpipe);
	if (error == 0)
		getnanotime(&rpipe->pipe_atime);
unlocked_error:
	--rpipe->pipe_busy;
	// The last caller out wakes a waiting close. Otherwise a writer is woken only below PIPE_SIZE
	// / 3, or 5461 bytes: with 6000 left it sleeps on, with 5000 it runs.
	if (rpipe->pipe_busy == 0 && (rpipe->pipe_state & PIPE_WANT)) {
		rpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTW);
		wakeup(rpipe);
	} else if (rpipe->pipe_buffer.cnt < PIPE_SIZE / 3 && (rpipe->pipe_state & PIPE_WANTW)) {
		rpipe->pipe_state &= ~PIPE_WANTW;
		wakeup(rpipe);
	}
	if (rpipe->pipe_buffer.size - rpipe->pipe_buffer.cnt >= PIPE_BUF)
		pipeselwakeup(rpipe);
	PIPE_UNLOCK(rpipe);
	return error;
}

// Direct write of one segment: hold the writer's pages.
static int pipe_build_write_buffer(struct pipe *wpipe, struct uio *uio)
{
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	// One call holds at most a buffer's worth, so that the remainder fits there if the write is
	// interrupted; pipe_write comes back for the rest.
	u_int size = uio->uio_iov->iov_len;
	if (size > wpipe->pipe_buffer.size)
		size = wpipe->pipe_buffer.size;
	uvaddr_t base = (uvaddr_t)(uintptr_t)uio->uio_iov->iov_base;
	uvaddr_t first = base & ~(PAGE_SIZE - 1), last = (base + size - 1) & ~(PAGE_SIZE - 1);
	int i = 0;
	if (vm == nullptr)
		return EFAULT;
	for (uvaddr_t va = first; va <= last; va += PAGE_SIZE, i++) {
		struct vm_page *m = nullptr;
		// The page can be taken away between the fault and the hold, hence a second try. Read
		// access is enough, since the reader only copies out of it.
		for (int tries = 0; m == nullptr && tries < 2; tries++) {
			if (vm_fault_quick(va < base ? base : va, VM_PROT_READ) < 0)
				break;
			m = pmap_extract_and_hold(&vm->vm_pmap, va, VM_PROT_READ);
		}
		if (m == nullptr) {
			for (int j = 0; j < i; j++)
				vm_page_unhold(wpipe->pipe_map.ms[j]);
			return EFAULT;
		}
		wpipe->pipe_map.ms[i] = m;
		if (va == last)
			break;
	}
	wpipe->pipe_map.npages = i + 1;
	wpipe->pipe_map.pos = base & (PAGE_SIZE - 1);
	wpipe->pipe_map.cnt = size;

	// The uio advances now, before the reader has copied a byte. From here on the held pages stand
	// for the data, and the caller's count treats it as written.
	uio->uio_iov->iov_len -= size;
	uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base + size;
	if (uio->uio_iov->iov_len == 0) {
		uio->uio_iov++;
		uio->uio_iovcnt--;
	}
	uio->uio_resid -= (int32_t)size;
	if (uio->uio_offset != -1)
		uio->uio_offset += size;
	return 0;
}

static void pipe_destroy_write_buffer(struct pipe *wpipe)
{
	PIPE_LOCK_ASSERT(wpipe);
	for (int i = 0; i < wpipe->pipe_map.npages; i++)
		vm_page_unhold(wpipe->pipe_map.ms[i]);
	wpipe->pipe_map.npages = 0;
}

// An interrupted direct write leaves what the reader has not taken in the
// buffer.
static void pipe_clone_write_buffer(struct pipe *wpipe)
{
	PIPE_LOCK_ASSERT(wpipe);
	u_int size = wpipe->pipe_map.cnt, pos = wpipe->pipe_map.pos;
	// The direct write began on an empty buffer and its flag kept other writers out, so the
	// remainder can start at offset 0.
	wpipe->pipe_buffer.in = size;
	wpipe->pipe_buffer.out = 0;
	wpipe->pipe_buffer.cnt = size;
	wpipe->pipe_state &= ~PIPE_DIRECTW;
	for (u_int done = 0; done < size;) {
		u_int off = pos + done;
		// pos counts from the start of the first held page: at pos 5000 with 4096-byte pages the
		// copy starts in ms[1] at byte 904 and takes at most 3192 bytes there.
		struct vm_page *m = wpipe->pipe_map.ms[off / PAGE_SIZE];
		u_int in_page = off % PAGE_SIZE, n = PAGE_SIZE - in_page;
		if (n > size - done)
			n = size - done;
		memcpy(wpipe->pipe_buffer.buffer + done, (char *)(uintptr_t)phystov_direct(VM_PAGE_TO_PHYS(m)) + in_page, n);
		done += n;
	}
	pipe_destroy_write_buffer(wpipe);
}

static int pipe_direct_write(struct pipe *wpipe, struct uio *uio)
{
	int error;
retry:
	PIPE_LOCK_ASSERT(wpipe);
	error = pipelock(wpipe, 1);
	if (error != 0)
		goto error1;
	if (wpipe->pipe_state & PIPE_EOF) {
		error = EPIPE;
		pipeunlock(wpipe);
		goto error1;
	}
	while (wpipe->pipe_state & PIPE_DIRECTW) {
		error = pipe_writer_wait(wpipe, "pipdww");
		if (error)
			goto error1;
		goto retry;
	}
	// Between raising the flag and filling in the map, FIONREAD and stat can look with the mutex
	// alone; a zero here keeps them from reporting an old count.
	wpipe->pipe_map.cnt = 0;
	// Buffered bytes are older and must be read first, so direct data has to wait for an empty
	// buffer.
	if (wpipe->pipe_buffer.cnt > 0) {
		error = pipe_writer_wait(wpipe, "pipdwc");
		if (error)
			goto error1;
		goto retry;
	}

	// The flag goes up before the mutex is dropped, and the end lock keeps readers off the map
	// until it is complete.
	wpipe->pipe_state |= PIPE_DIRECTW;
	PIPE_UNLOCK(wpipe);
	error = pipe_build_write_buffer(wpipe, uio);
	PIPE_LOCK(wpipe);
	if (error) {
		wpipe->pipe_state &= ~PIPE_DIRECTW;
		pipeunlock(wpipe);
		goto error1;
	}

	error = 0;
	while (!error && (wpipe->pipe_state & PIPE_DIRECTW)) {
		if (wpipe->pipe_state & PIPE_EOF) {
			pipe_destroy_write_buffer(wpipe);
			pipeselwakeup(wpipe);
			pipeunlock(wpipe);
			error = EPIPE;
			goto error1;
		}
		pipe_wake_reader(wpipe);
		pipeselwakeup(wpipe);
		pipeunlock(wpipe);
		error = msleep(wpipe, PIPE_MTX(wpipe), PRIBIO | PCATCH, "pipdwt", 0);
		// Not interruptible: even after a signal the pages still have to be dealt with under the
		// end lock.
		pipelock(wpipe, 0);
	}

	if (wpipe->pipe_state & PIPE_EOF)
		error = EPIPE;
	// With the flag still set the reader has not finished, and the rest moves to the buffer before
	// the pages are released. With it clear the reader took everything.
	if (wpipe->pipe_state & PIPE_DIRECTW)
		pipe_clone_write_buffer(wpipe);
	else
		pipe_destroy_write_buffer(wpipe);
	pipeunlock(wpipe);
	return error;

error1:
	wakeup(wpipe);
	return error;
}

// Write, into the peer of the end the descriptor names.
static int pipe_write(struct file *fp, struct uio *uio, struct ucred *active_cred, int, struct thread *)
{
	int error = 0;
	u_int desiredsize, orig_resid;
	struct pipe *rpipe = (struct pipe *)fp->data, *wpipe = rpipe->pipe_peer;

	PIPE_LOCK(rpipe);
	if ((error = mac_check_pipe_write(active_cred, rpipe->pipe_pair)) != 0) {
		PIPE_UNLOCK(rpipe);
		return error;
	}
	error = pipelock(wpipe, 1);
	if (error) {
		PIPE_UNLOCK(rpipe);
		return error;
	}
	if (wpipe->pipe_present != PIPE_ACTIVE || (wpipe->pipe_state & PIPE_EOF)) {
		pipeunlock(wpipe);
		PIPE_UNLOCK(rpipe);
		return EPIPE;
	}
	++wpipe->pipe_busy;

	// Grow for what is held and wanted, within the pressure rules.
	desiredsize = wpipe->pipe_buffer.size > SMALL_PIPE_SIZE ? wpipe->pipe_buffer.size : SMALL_PIPE_SIZE;
	// For 50000 bytes and an empty 16384-byte buffer the size goes to 32768 and then 65536, where
	// doubling stops. An end without a buffer starts from 4096, which is how the reverse direction
	// gets its first one.
	while (desiredsize < wpipe->pipe_buffer.cnt + (u_int)uio->uio_resid && piperesizeallowed == 1 &&
	    amountpipekva <= maxpipekva / 2 && desiredsize < BIG_PIPE_SIZE)
		desiredsize *= 2;
	if (amountpipekva > (3 * maxpipekva) / 4 && wpipe->pipe_buffer.size > SMALL_PIPE_SIZE &&
	    wpipe->pipe_buffer.cnt <= SMALL_PIPE_SIZE && piperesizeallowed == 1)
		desiredsize = SMALL_PIPE_SIZE;
	// The result is not checked: a failed resize keeps the old buffer, and only an end that still
	// has none, with size 0, leads to ENOMEM.
	if (desiredsize != wpipe->pipe_buffer.size && (wpipe->pipe_state & PIPE_DIRECTW) == 0) {
		PIPE_UNLOCK(wpipe);
		pipespace(wpipe, desiredsize);
		PIPE_LOCK(wpipe);
	}
	if (wpipe->pipe_buffer.size == 0) {
		--wpipe->pipe_busy;
		pipeunlock(wpipe);
		PIPE_UNLOCK(wpipe);
		return ENOMEM;
	}
	pipeunlock(wpipe);

	orig_resid = (u_int)uio->uio_resid;
	while (uio->uio_resid) {
		u_int space;
		pipelock(wpipe, 0);
		if (wpipe->pipe_state & PIPE_EOF) {
			pipeunlock(wpipe);
			error = EPIPE;
			break;
		}
		// Only large blocking writes from user space go direct. The writer sleeps until its pages
		// have been read, which a nonblocking caller may not do, and the pages are looked up by
		// user address.
		if (uio->uio_segflg == UIO_USERSPACE && uio->uio_iov->iov_len >= PIPE_MINDIRECT &&
		    wpipe->pipe_buffer.size >= PIPE_MINDIRECT && (fp->flags & FNONBLOCK) == 0 &&
		    (wpipe->pipe_state & PIPE_DIRECTOK)) {
			pipeunlock(wpipe);
			error = pipe_direct_write(wpipe, uio);
			if (error)
				break;
			continue;
		}

		// Another writer's direct write goes first.
		if (wpipe->pipe_state & PIPE_DIRECTW) {
			error = pipe_writer_wait(wpipe, "pipbww");
			if (error)
				break;
			continue;
		}

		space = wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt;
		// Writes of up to PIPE_BUF bytes are never split.
		if (space < (u_int)uio->uio_resid && orig_resid <= PIPE_BUF)
			space = 0;

		if (space > 0) {
			u_int size = space < (u_int)uio->uio_resid ? space : (u_int)uio->uio_resid;
			// A wrapped write goes in two pieces: with size 16384, in 16000 and 1000 bytes to
			// place, 384 go to the end and 616 to the start, and in becomes 616.
			u_int segsize = wpipe->pipe_buffer.size - wpipe->pipe_buffer.in;
			if (segsize > size)
				segsize = size;
			PIPE_UNLOCK(rpipe);
			error = uiomove(&wpipe->pipe_buffer.buffer[wpipe->pipe_buffer.in], (int)segsize, uio);
			if (error == 0 && segsize < size)
				error = uiomove(&wpipe->pipe_buffer.buffer[0], (int)(size - segsize), uio);
			PIPE_LOCK(rpipe);
			if (error == 0) {
				wpipe->pipe_buffer.in += size;
				if (wpipe->pipe_buffer.in >= wpipe->pipe_buffer.size)
					wpipe->pipe_buffer.in = size - segsize;
				wpipe->pipe_buffer.cnt += size;
			}
			pipeunlock(wpipe);
			if (error != 0)
				break;
		} else {
			if (fp->flags & FNONBLOCK) {
				pipe_wake_reader(wpipe);
				error = EAGAIN;
				pipeunlock(wpipe);
				break;
			}
			error = pipe_writer_wait(wpipe, "pipewr");
			if (error != 0)
				break;
		}
	}

	// The loop is left without the end lock on each of its paths, so it is taken again here.
	pipelock(wpipe, 0);
	--wpipe->pipe_busy;
	if (wpipe->pipe_busy == 0 && (wpipe->pipe_state & PIPE_WANT)) {
		wpipe->pipe_state &= ~(PIPE_WANT | PIPE_WANTR);
		wakeup(wpipe);
	} else if (wpipe->pipe_buffer.cnt > 0)
		pipe_wake_reader(wpipe);
	// Everything was taken before the reader closed.
	if (wpipe->pipe_buffer.cnt == 0 && uio->uio_resid == 0 && error == EPIPE)
		error = 0;
	if (error == 0)
		getnanotime(&wpipe->pipe_mtime);
	if (wpipe->pipe_buffer.cnt)
		pipeselwakeup(wpipe);
	pipeunlock(wpipe);
	PIPE_UNLOCK(rpipe);
	return error;
}

static int pipe_ioctl(struct file *fp, uint32_t cmd, void *data, struct ucred *active_cred, struct thread *)
{
	struct pipe *mpipe = (struct pipe *)fp->data;
	int error = 0;

	PIPE_LOCK(mpipe);
	if ((error = mac_check_pipe_ioctl(active_cred, mpipe->pipe_pair, cmd, data)) != 0) {
		PIPE_UNLOCK(mpipe);
		return error;
	}
	switch (cmd) {
	case FIONBIO:
		break;
	case FIOASYNC:
		if (*(int *)data)
			mpipe->pipe_state |= PIPE_ASYNC;
		else
			mpipe->pipe_state &= ~PIPE_ASYNC;
		break;
	case FIONREAD:
		// During a direct write the buffer is empty and the bytes are in the held pages, so the
		// map has the count.
		if (mpipe->pipe_state & PIPE_DIRECTW)
			*(int *)data = (int)mpipe->pipe_map.cnt;
		else
			*(int *)data = (int)mpipe->pipe_buffer.cnt;
		break;
	case FIOSETOWN:
		PIPE_UNLOCK(mpipe);
		return fsetown(*(int *)data, &mpipe->pipe_sigio);
	case FIOGETOWN:
		*(int *)data = fgetown(&mpipe->pipe_sigio);
		break;
	case TIOCSPGRP:
		PIPE_UNLOCK(mpipe);
		return fsetown(-(*(int *)data), &mpipe->pipe_sigio);
	case TIOCGPGRP:
		*(int *)data = -fgetown(&mpipe->pipe_sigio);
		break;
	default:
		error = ENOTTY;
		break;
	}
	PIPE_UNLOCK(mpipe);
	return error;
}

static int pipe_poll(struct file *fp, int events, struct ucred *active_cred, struct thread *td)
{
	struct pipe *rpipe = (struct pipe *)fp->data, *wpipe = rpipe->pipe_peer;
	int revents = 0;

	PIPE_LOCK(rpipe);
	// A refusal reports no events, not the errno as event bits.
	if (mac_check_pipe_poll(active_cred, rpipe->pipe_pair) != 0) {
		PIPE_UNLOCK(rpipe);
		return 0;
	}
	if (events & (POLLIN | POLLRDNORM))
		if ((rpipe->pipe_state & PIPE_DIRECTW) || rpipe->pipe_buffer.cnt > 0 || (rpipe->pipe_state & PIPE_EOF))
			revents |= events & (POLLIN | POLLRDNORM);
	if (events & (POLLOUT | POLLWRNORM))
		if (pipe_peer_gone(wpipe) ||
		    ((wpipe->pipe_state & PIPE_DIRECTW) == 0 && wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt >= PIPE_BUF))
			revents |= events & (POLLOUT | POLLWRNORM);
	if ((rpipe->pipe_state & PIPE_EOF) || pipe_peer_gone(wpipe))
		revents |= POLLHUP;
	// Registration happens under the same mutex as the tests, so a change cannot fall between
	// them. Waiting to write registers on the peer, where the room appears.
	if (revents == 0) {
		if (events & (POLLIN | POLLRDNORM)) {
			selrecord(td, &rpipe->pipe_sel);
			rpipe->pipe_state |= PIPE_SEL;
		}
		if (events & (POLLOUT | POLLWRNORM)) {
			selrecord(td, &wpipe->pipe_sel);
			wpipe->pipe_state |= PIPE_SEL;
		}
	}
	PIPE_UNLOCK(rpipe);
	return revents;
}

static int pipe_stat(struct file *fp, struct stat *ub, struct ucred *active_cred, struct thread *)
{
	struct pipe *pipe = (struct pipe *)fp->data;
	PIPE_LOCK(pipe);
	int error = mac_check_pipe_stat(active_cred, pipe->pipe_pair);
	PIPE_UNLOCK(pipe);
	if (error != 0)
		return error;
	memset(ub, 0, sizeof(*ub));
	ub->st_mode = S_IFIFO;
	ub->st_blksize = PAGE_SIZE;
	PIPE_LOCK(pipe);
	if (pipe->pipe_state & PIPE_DIRECTW)
		ub->st_size = pipe->pipe_map.cnt;
	else
		ub->st_size = pipe->pipe_buffer.cnt;
	PIPE_UNLOCK(pipe);
	ub->st_blocks = (ub->st_size + ub->st_blksize - 1) / ub->st_blksize;
	ub->st_atimespec = pipe->pipe_atime;
	ub->st_mtimespec = pipe->pipe_mtime;
	ub->st_ctimespec = pipe->pipe_ctime;
	ub->st_uid = fp->cred != nullptr ? fp->cred->cr_uid : 0;
	ub->st_gid = fp->cred != nullptr ? fp->cred->cr_groups[0] : 0;
	(void)active_cred;
	return 0;
}

static int pipe_close(struct file *fp, struct thread *)
{
	struct pipe *cpipe = (struct pipe *)fp->data;
	fp->ops = &badfileops;
	fp->data = nullptr;
	funsetown(&cpipe->pipe_sigio);
	pipeclose(cpipe);
	return 0;
}

static void pipeclose(struct pipe *cpipe)
{
	if (cpipe == nullptr)
		return;
	struct pipepair *pp = cpipe->pipe_pair;
	PIPE_LOCK(cpipe);
	pipelock(cpipe, 0);
	pipeselwakeup(cpipe);
	cpipe->pipe_state |= PIPE_EOF;
	// The end lock is released for the sleep, since the busy callers need it to finish. PIPE_WANT
	// is set again on each turn because the last caller clears it.
	while (cpipe->pipe_busy) {
		wakeup(cpipe);
		cpipe->pipe_state |= PIPE_WANT;
		pipeunlock(cpipe);
		msleep(cpipe, PIPE_MTX(cpipe), PRIBIO, "pipecl", 0);
		pipelock(cpipe, 0);
	}

	struct pipe *ppipe = cpipe->pipe_peer;
	if (ppipe->pipe_present == PIPE_ACTIVE) {
		pipeselwakeup(ppipe);
		ppipe->pipe_state |= PIPE_EOF;
		wakeup(ppipe);
		// pipeselwakeup ran the filters before EOF was set; this second activation lets them see
		// it.
		KNOTE_LOCKED(&ppipe->pipe_sel.si_note, 0);
	}

	PIPE_UNLOCK(cpipe);
	pipe_free_kmem(cpipe);
	PIPE_LOCK(cpipe);
	cpipe->pipe_present = PIPE_CLOSING;
	pipeunlock(cpipe);

	// The pair is freed by the close that finds its peer FINALIZED, so that mark must wait until
	// this end's knotes are gone.
	knlist_clear(&cpipe->pipe_sel.si_note, 1);
	cpipe->pipe_present = PIPE_FINALIZED;
	knlist_destroy(&cpipe->pipe_sel.si_note);

	// Both ends are finished. The mutex is released first because it lives in the memory being
	// returned.
	if (ppipe->pipe_present == PIPE_FINALIZED) {
		PIPE_UNLOCK(cpipe);
		mac_destroy_pipe(pp);
		uma_zfree(pipe_zone, pp);
	} else
		PIPE_UNLOCK(cpipe);
}

// Kernel events.

static int pipe_kqfilter(struct file *fp, struct knote *kn)
{
	struct pipe *cpipe = (struct pipe *)kn->kn_fp->data;
	(void)fp;
	PIPE_LOCK(cpipe);
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = &pipe_rfiltops;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &pipe_wfiltops;
		if (cpipe->pipe_peer->pipe_present != PIPE_ACTIVE) {
			// The other end is gone: nothing can be written.
			PIPE_UNLOCK(cpipe);
			return EPIPE;
		}
		// A write filter belongs on the list of the peer, whose buffer it watches; filt_pipedetach
		// follows the same rule to find it again.
		cpipe = cpipe->pipe_peer;
		break;
	default:
		PIPE_UNLOCK(cpipe);
		return EINVAL;
	}
	knlist_add(&cpipe->pipe_sel.si_note, kn, 1);
	PIPE_UNLOCK(cpipe);
	return 0;
}

static void filt_pipedetach(struct knote *kn)
{
	struct pipe *cpipe = (struct pipe *)kn->kn_fp->data;
	PIPE_LOCK(cpipe);
	if (kn->kn_filter == EVFILT_WRITE)
		cpipe = cpipe->pipe_peer;
	if (kn->kn_knlist != nullptr)
		knlist_remove(&cpipe->pipe_sel.si_note, kn, 1);
	PIPE_UNLOCK(cpipe);
}

static int filt_piperead(struct knote *kn, long)
{
	struct pipe *rpipe = (struct pipe *)kn->kn_fp->data, *wpipe = rpipe->pipe_peer;
	PIPE_LOCK_ASSERT(rpipe);
	kn->kn_data = (int32_t)rpipe->pipe_buffer.cnt;
	if (kn->kn_data == 0 && (rpipe->pipe_state & PIPE_DIRECTW))
		kn->kn_data = (int32_t)rpipe->pipe_map.cnt;
	// The end of the stream fires the filter even with nothing to read; bytes still held stay
	// counted in kn_data.
	if ((rpipe->pipe_state & PIPE_EOF) || pipe_peer_gone(wpipe)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_data > 0;
}

static int filt_pipewrite(struct knote *kn, long)
{
	struct pipe *rpipe = (struct pipe *)kn->kn_fp->data, *wpipe = rpipe->pipe_peer;
	PIPE_LOCK_ASSERT(rpipe);
	if (pipe_peer_gone(wpipe)) {
		kn->kn_data = 0;
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_data = (int32_t)(wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt);
	// Free buffer space is of no use while a direct write is under way, because other writers wait
	// for it.
	if (wpipe->pipe_state & PIPE_DIRECTW)
		kn->kn_data = 0;
	return kn->kn_data >= (int32_t)PIPE_BUF;
}
