// The buffer cache: headers and their free queues, finding and recycling
// buffers, their memory (malloc blocks, kernel pages, VM object pages),
// reads, writes, completion, the dirty-buffer throttles and the buffer
// daemon.
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/shutdown.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vnode_pager.h"

// allocbuf compares the running process with this one, so that the page daemon does not wake
// itself when it takes a page off the cache queue.
extern struct proc *pageproc;

MALLOC_DEFINE(M_BIOBUF, "BIO buffer", "BIO buffer");

struct buf *buf;
struct buf *swbuf;
int nswbuf;
struct vm_page *bogus_page;
struct bio_ops bioops;
struct proc *bufdaemonproc;
int (*buf_sync_devices)(int waitfor);

// bufspace is the sum of b_kvasize over the headers that hold a range: getnewbuf adds to it and
// bfreekva subtracts. The other three are thresholds on that sum, with lobufspace below hibufspace
// below maxbufspace.
int bufspace, maxbufspace, hibufspace, lobufspace;
int bufmallocspace, maxbufmallocspace;
// numfreebuffers covers queued headers except those holding valid delayed writes. It is changed by
// atomic adds, some of them outside bqlock, so readers get a momentary figure and loops must test
// it again.
int numfreebuffers, lofreebuffers, hifreebuffers;
// numdirtybuffers counts buffers with B_DELWRI set, each once: bdirty raises it when the flag goes
// on, bundirty and brelse lower it when the flag comes off.
int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
int dirtybufferflushes, altbufferflushes, recursiveflushes, flushwithdeps;
// runningbufspace is the bytes of writes bufwrite has started and runningbufwakeup has not yet
// given back. Each buffer remembers its own share in b_runningspace, so the two sides match even
// if b_bufsize changes.
int runningbufspace, lorunningspace, hirunningspace;
int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls, getnewbufrestarts;
// A mask of NEED_ bits guarded by nblock, and also the address all those waiters sleep on. A waker
// clears the bits it has satisfied before calling wakeup; a sleeper whose condition still fails
// must set its bit again before it sleeps again.
int needsbuffer;
static int runningbufreq;
// Set when the daemon has been asked to run and cleared by the daemon itself when it starts a
// round, so that repeated requests in between cost no further wakeup. It is also the daemon's
// sleep address.
static int bd_request;
// Set by getnewbuf once bufspace reaches hibufspace and cleared only below lobufspace. The gap
// makes reclaiming of address space go on for a while instead of switching on and off around one
// limit.
static int flushingbufs;

SYSCTL_INT(_vfs, OID_AUTO, vmiodirenable, CTLFLAG_RW, &vmiodirenable, 0, "Use the VM system for directory writes");
SYSCTL_INT(_vfs, OID_AUTO, runningbufspace, CTLFLAG_RD, &runningbufspace, 0,
    "Amount of presently outstanding async buffer io");
SYSCTL_INT(_vfs, OID_AUTO, bufspace, CTLFLAG_RD, &bufspace, 0, "KVA memory used for bufs");
SYSCTL_INT(_vfs, OID_AUTO, maxbufspace, CTLFLAG_RD, &maxbufspace, 0,
    "Maximum allowed value of bufspace (including buf_daemon)");
SYSCTL_INT(_vfs, OID_AUTO, bufmallocspace, CTLFLAG_RD, &bufmallocspace, 0, "Amount of malloced memory for buffers");
SYSCTL_INT(_vfs, OID_AUTO, maxmallocbufspace, CTLFLAG_RW, &maxbufmallocspace, 0,
    "Maximum amount of malloced memory for buffers");
SYSCTL_INT(_vfs, OID_AUTO, lobufspace, CTLFLAG_RD, &lobufspace, 0, "Minimum amount of buffers we want to have");
SYSCTL_INT(_vfs, OID_AUTO, hibufspace, CTLFLAG_RD, &hibufspace, 0,
    "Maximum allowed value of bufspace (excluding buf_daemon)");
SYSCTL_INT(_vfs, OID_AUTO, lorunningspace, CTLFLAG_RW, &lorunningspace, 0,
    "Minimum preferred space used for in-progress I/O");
SYSCTL_INT(_vfs, OID_AUTO, hirunningspace, CTLFLAG_RW, &hirunningspace, 0,
    "Maximum amount of space to use for in-progress I/O");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufferflushes, CTLFLAG_RW, &dirtybufferflushes, 0,
    "Number of bdwrite to bawrite conversions to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, altbufferflushes, CTLFLAG_RW, &altbufferflushes, 0,
    "Number of fsync flushes to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, recursiveflushes, CTLFLAG_RW, &recursiveflushes, 0,
    "Number of flushes skipped due to being recursive");
SYSCTL_INT(_vfs, OID_AUTO, numdirtybuffers, CTLFLAG_RD, &numdirtybuffers, 0,
    "Number of buffers that are dirty (has unwritten changes) at the moment");
SYSCTL_INT(_vfs, OID_AUTO, lodirtybuffers, CTLFLAG_RW, &lodirtybuffers, 0,
    "How many buffers we want to have free before bufdaemon can sleep");
SYSCTL_INT(_vfs, OID_AUTO, hidirtybuffers, CTLFLAG_RW, &hidirtybuffers, 0,
    "When the number of dirty buffers is considered severe");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufthresh, CTLFLAG_RW, &dirtybufthresh, 0,
    "Number of bdwrite to bawrite conversions to clear dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, numfreebuffers, CTLFLAG_RD, &numfreebuffers, 0, "Number of free buffers");
SYSCTL_INT(_vfs, OID_AUTO, lofreebuffers, CTLFLAG_RW, &lofreebuffers, 0, "XXX Unused");
SYSCTL_INT(_vfs, OID_AUTO, hifreebuffers, CTLFLAG_RW, &hifreebuffers, 0, "XXX Complicatedly unused");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufcalls, CTLFLAG_RW, &getnewbufcalls, 0, "Number of calls to getnewbuf");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufrestarts, CTLFLAG_RW, &getnewbufrestarts, 0,
    "Number of times getnewbuf has had to restart a buffer aquisition");
SYSCTL_INT(_vfs, OID_AUTO, flushwithdeps, CTLFLAG_RW, &flushwithdeps, 0,
    "Number of buffers flushed with dependecies that require rollbacks");
SYSCTL_INT(_vfs, OID_AUTO, bufdefragcnt, CTLFLAG_RW, &bufdefragcnt, 0,
    "Number of times we have had to repeat buffer allocation to defragment");
SYSCTL_INT(_vfs, OID_AUTO, buffreekvacnt, CTLFLAG_RW, &buffreekvacnt, 0,
    "Number of times we have freed the KVA space from some buffer");
SYSCTL_INT(_vfs, OID_AUTO, bufreusecnt, CTLFLAG_RW, &bufreusecnt, 0, "Number of times we have reused a buffer");

// bqlock guards the free queues and b_queue. getnewbuf takes nblock while holding bqlock, and
// bwillwrite reaches bdlock while holding nblock, so the order is bqlock, nblock, bdlock; taking
// them the other way round could deadlock.
static struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
static TAILQ_HEAD(bqueues, buf) bufqueues[BUFFER_QUEUES];
static const char buf_wmesg[] = "bufwait";

// ---- The buffers' kernel address space.
//
// A header's range in the buffer map names where its data lives; these two
// calls are the only places that take and give the space back. Kernel
// memory has only the window's addresses, so the bytes under a range are a
// physically contiguous run of wired pages, taken when the buffer first
// needs pages (buf_run).
static vm_offset_t bufkva_alloc(struct buf *, int size)
{
	// Zero means no range could be had, which getnewbuf answers by defragmenting. Without a buffer
	// map the result is zero as well.
	return buffer_map != nullptr ? kmem_alloc_nofault(buffer_map, (vm_size_t)size) : 0;
}

static void bufkva_free(vm_offset_t addr, int size)
{
	if (addr != 0 && size > 0)
		kmem_free(buffer_map, addr, (vm_size_t)size);
}

static char *buf_run(struct buf *bp)
{
	// The run covers the whole of b_kvasize from the start, so a buffer can grow inside its range
	// without its data moving. The first call may sleep for memory; the copies made under the page
	// queue lock run after the run already exists, so they do not allocate there.
	if (bp->b_run == 0)
		bp->b_run = kmem_malloc(kernel_map, (vm_size_t)bp->b_kvasize, M_WAITOK);
	return (char *)bp->b_run;
}

static void buf_run_free(struct buf *bp)
{
	if (bp->b_run == 0)
		return;
	// The length comes from b_kvasize, so the run must go back before that field is cleared or
	// changed; bfreekva keeps this order.
	kmem_free(kernel_map, bp->b_run, (vm_size_t)bp->b_kvasize);
	bp->b_run = 0;
}

static inline struct vm_page *kva_page(vm_offset_t va)
{
	return PHYS_TO_VM_PAGE(vtophys_direct(va));
}

// ---- Buffer locks.

void BUF_LOCKINIT(struct buf *bp)
{
	lockinit(&bp->b_buflock, PRIBUF, buf_wmesg, 0, 0);
}

int BUF_LOCK(struct buf *bp, u_int locktype, struct mtx *interlock)
{
	// The message and priority are set on each call because BUF_TIMELOCK leaves its own priority
	// in the shared lock record.
	bp->b_buflock.lk_wmesg = buf_wmesg;
	bp->b_buflock.lk_prio = PRIBUF;
	return lockmgr(&bp->b_buflock, locktype, interlock, curthread);
}

int BUF_TIMELOCK(struct buf *bp, u_int locktype, struct mtx *interlock, int catch_pri, int timo)
{
	bp->b_buflock.lk_wmesg = buf_wmesg;
	// The caller's sleep flag, such as getblk's slpflag, is added to the priority, which is how an
	// interruptible sleep is asked for.
	bp->b_buflock.lk_prio = (int16_t)(PRIBUF + catch_pri);
	bp->b_buflock.lk_timo = timo;
	int error = lockmgr(&bp->b_buflock, locktype | LK_TIMELOCK, interlock, curthread);
	// The timeout lives in the lock itself, so it is put back to zero on success and failure
	// alike; otherwise the next plain BUF_LOCK would inherit it.
	bp->b_buflock.lk_timo = 0;
	return error;
}

void BUF_UNLOCK(struct buf *bp)
{
	lockmgr(&bp->b_buflock, LK_RELEASE, nullptr, curthread);
}

int BUF_ISLOCKED(struct buf *bp)
{
	return lockcount(&bp->b_buflock) != 0;
}

int BUF_REFCNT(struct buf *bp)
{
	return lockcount(&bp->b_buflock);
}

void BUF_KERNPROC(struct buf *bp)
{
	// Passes ownership of the lock from the running thread to the kernel. Asynchronous reads and
	// writes need this before they start, since the completion releases the buffer and may run in
	// another thread.
	if (bp->b_buflock.lk_lockholder != LK_KERNPROC)
		bp->b_buflock.lk_lockholder = LK_KERNPROC;
}

int BUF_LOCKWAITERS(struct buf *bp)
{
	return lockwaiters(&bp->b_buflock);
}

// ---- Start-up.

static constexpr int NBUF_MIN = 16;

void kern_vfs_bio_buffer_size(long physmem_est)
{
	// A value of nbuf set beforehand skips the formula. Worked for 1 GB, 1048576 KB: 50, plus 1024
	// (the first step gives 16320 but is capped), plus (2097152 - 131072) / 320 = 6144, makes 7218
	// headers before the maxbcache limit.
	if (nbuf == 0) {
		long kbytes = physmem_est * (PAGE_SIZE / 1024);
		nbuf = 50;
		if (kbytes > 4096)
			nbuf += (int)imin((int)((kbytes - 4096) / 64), 1024);
		if (kbytes > 65536)
			nbuf += (int)((kbytes * 2 - 131072) / 320);
		// Keeps nbuf times BKVASIZE within maxbcache, when that is set.
		if (maxbcache != 0 && maxbcache / BKVASIZE < nbuf)
			nbuf = (int)(maxbcache / BKVASIZE);
	}
	// A handful of buffers is the least the file systems work with (the
	// ceiling is the kernel map's, applied where the clean map is carved).
	if (nbuf < NBUF_MIN) {
		printf("kern.nbuf %d is less than the kernel needs, using %d\n", nbuf, NBUF_MIN);
		nbuf = NBUF_MIN;
	}
	// Between 16 and 256 pager buffers: 50 headers would give 12 and so get 16, while 7218 would
	// give 1804 and get 256.
	nswbuf = imax(imin(nbuf / 4, 256), 16);
}

vm_offset_t kern_vfs_bio_buffer_alloc(vm_offset_t v, long physmem_est)
{
	// Lays the two arrays one after the other from v, pager buffers first, and returns the end.
	// With v zero the return value is simply the size needed; the pointers set by such a call mean
	// nothing until a second call with the real base replaces them.
	kern_vfs_bio_buffer_size(physmem_est);
	swbuf = (struct buf *)v;
	v += (vm_offset_t)nswbuf * sizeof(struct buf);
	buf = (struct buf *)v;
	v += (vm_offset_t)nbuf * sizeof(struct buf);
	return v;
}

void bufinit_limits(void)
{
	maxbufspace = nbuf * BKVASIZE;
	// The reserve between hibufspace and maxbufspace is a quarter of the total but at most 655360
	// bytes, as the larger of the two results is taken.
	hibufspace = imax(3 * maxbufspace / 4, maxbufspace - 655360);
	lobufspace = hibufspace - 65536;
	lorunningspace = 524288;
	hirunningspace = 1048576;
	maxbufmallocspace = hibufspace / 20;
	// For 1000 headers this starts at 270, which puts dirtybufthresh at 243. The loop below may
	// then halve hidirtybuffers, and lodirtybuffers is half of what remains.
	hidirtybuffers = nbuf / 4 + 20;
	dirtybufthresh = hidirtybuffers * 9 / 10;
	numdirtybuffers = 0;
	// Even if each dirty buffer held BKVASIZE bytes, the dirty ones together may take at most
	// three quarters of hibufspace, so that clean buffers are left to recycle. The products are
	// computed as long because they could overflow an int.
	while ((long)hidirtybuffers * BKVASIZE > 3L * hibufspace / 4)
		hidirtybuffers >>= 1;
	lodirtybuffers = hidirtybuffers / 2;
	lofreebuffers = nbuf / 18 + 5;
	hifreebuffers = 2 * lofreebuffers;
	// Matches bufinit, which has just put all nbuf headers on the empty queue.
	numfreebuffers = nbuf;
}

void bufinit(void)
{
	mtx_init(&bqlock, "buf queue lock", nullptr, MTX_DEF);
	mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
	mtx_init(&nblock, "needsbuffer lock", nullptr, MTX_DEF);
	mtx_init(&bdlock, "buffer daemon lock", nullptr, MTX_DEF);
	mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
	for (int i = 0; i < BUFFER_QUEUES; i++)
		TAILQ_INIT(&bufqueues[i]);
	for (int i = 0; i < nbuf; i++) {
		struct buf *bp = &buf[i];
		bzero(bp, sizeof(*bp));
		// A fresh header is invalid, has no address range and sits on BQ_EMPTY. The offset of -1
		// marks it as standing for no place in a file.
		bp->b_flags = B_INVAL;
		bp->b_fileoffset = -1;
		bp->b_queue = BQ_EMPTY;
		LIST_INIT(&bp->b_deps);
		BUF_LOCKINIT(bp);
		TAILQ_INSERT_TAIL(&bufqueues[BQ_EMPTY], bp, b_queuelink);
	}
	bufinit_limits();
	// One wired page that belongs to no object. vfs_busy_pages puts it in b_pages in place of a
	// page that is already valid, so that a read does not overwrite that page; completion swaps
	// the real page back.
	bogus_page = vm_page_alloc(nullptr, 0, VM_ALLOC_NOOBJ | VM_ALLOC_WIRED | VM_ALLOC_SYSTEM | VM_ALLOC_RETRY);
}

static void bufinit_sysinit(void *)
{
	// Memory beyond what the kernel map can address is no reason for more buffers, so the smaller
	// figure is used. If the map's size yields nothing, physmem alone decides.
	long pages = imin(physmem, (int)(vm_map_size(kernel_map) / PAGE_SIZE));
	if (pages <= 0)
		pages = physmem;
	// Sized once, then carved from memory of the size the first call gave.
	vm_offset_t end = kern_vfs_bio_buffer_alloc(0, pages);
	// bufinit and the pager zero each record they take
	vm_offset_t base = (vm_offset_t)malloc((size_t)end, M_BIOBUF, M_WAITOK);
	// nbuf is nonzero after the first call, so this one keeps it and derives the same nswbuf. A
	// different end would mean the arrays run past the allocation.
	if (kern_vfs_bio_buffer_alloc(base, pages) != base + end)
		panic("bufinit: buffer sizes changed");
	bufinit();
	vm_pager_bufferinit();
}
SYSINIT(bufinit, SI_SUB_VFS, SI_ORDER_FIRST, bufinit_sysinit, nullptr);

// ---- Raw I/O mapping.
//
// The user pages under a pager buffer's transfer are held and entered in
// its window. The window has no bytes in the hosted machine, so the device
// reaches the pages at their own address when they are consecutive frames,
// else through a run of kernel memory they are copied into before a write
// and out of after a read.
static inline char *page_addr(struct vm_page *m);

// Copies the transfer's bytes between its user pages and the bounce run;
// only the transfer's own: the rest of its first and last pages is the
// process's, possibly changed meanwhile.
static void rawbuf_bounce(struct buf *bp, size_t off, bool to_pages)
{
	// Offsets are counted from the start of the first page. With 4096-byte pages, off 512 and a
	// size of 8192 cover 512 to 8704: 3584 bytes in page 0, 4096 in page 1 and 512 in page 2.
	size_t from = off, to = off + (size_t)bp->b_bufsize;
	for (int i = 0; i < bp->b_npages; i++) {
		size_t lo = (size_t)i * PAGE_SIZE, hi = lo + PAGE_SIZE;
		size_t a = from > lo ? from : lo, b = to < hi ? to : hi;
		if (a >= b)
			continue;
		char *pg = page_addr(bp->b_pages[i]) + (a - lo), *run = (char *)bp->b_run + a;
		if (to_pages)
			memcpy(pg, run, b - a);
		else
			memcpy(run, pg, b - a);
	}
}

int vmapbuf(struct buf *bp)
{
	// On entry b_data is the user address and b_savedata the kernel window. On success b_data is
	// where the device transfers, b_savedata keeps the user address and b_kvaaddr the window,
	// which is what vunmapbuf expects. A return of -1 leaves no page held.
	if (bp->b_bufsize < 0)
		return -1;
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = p != nullptr ? p->p_vmspace : nullptr;
	uint64_t uva = (uint64_t)(uintptr_t)bp->b_data;
	uint64_t end = uva + (uint64_t)bp->b_bufsize;
	if (vm == nullptr || end > VM_MAXUSER_ADDRESS)
		return -1;
	// The device stores into the pages of a read.
	int prot = bp->b_iocmd == BIO_IOCMD_READ ? VM_PROT_WRITE : VM_PROT_READ;
	int n = 0;
	for (uint64_t va = trunc_page(uva); va < end; va += PAGE_SIZE, n++) {
		// b_pages has room for BUF_MAXPAGES entries, so a longer transfer has to stop before the
		// store below.
		if (n >= BUF_MAXPAGES)
			panic("vmapbuf: mapped more than MAXPHYS");
		struct vm_page *m = nullptr;
		// The page can be taken away between the fault that brings it in and the hold that pins
		// it, so the pair is tried a second time before giving up.
		for (int tries = 0; m == nullptr && tries < 2; tries++) {
			if (vm_fault_quick((uvaddr_t)(va < uva ? uva : va), prot) < 0)
				break;
			m = pmap_extract_and_hold(&vm->vm_pmap, (pmap_va_t)va, prot);
		}
		if (m == nullptr) {
			mtx_lock(&vm_page_queue_mtx);
			// Drops the holds taken so far, counting n back down to zero.
			while (n > 0)
				vm_page_unhold(bp->b_pages[--n]);
			mtx_unlock(&vm_page_queue_mtx);
			return -1;
		}
		bp->b_pages[n] = m;
	}
	// The window must be read before b_savedata is overwritten with the user address a few lines
	// down.
	vm_offset_t window = (vm_offset_t)(uintptr_t)bp->b_savedata;
	pmap_qenter((pmap_va_t)window, bp->b_pages, n);
	bp->b_npages = n;
	bp->b_savedata = bp->b_data;
	size_t off = (size_t)(uva & PAGE_MASK);
	bool contiguous = true;
	for (int i = 1; i < n; i++)
		if (bp->b_pages[i]->phys_addr != bp->b_pages[0]->phys_addr + (vm_paddr_t)i * PAGE_SIZE)
			contiguous = false;
	bp->b_kvaaddr = window;
	// Consecutive frames need no bounce run, and b_run of zero is how vunmapbuf knows it. With no
	// pages b_data is left alone.
	if (n == 0 || contiguous) {
		bp->b_run = 0;
		bp->b_data = n > 0 ? page_addr(bp->b_pages[0]) + off : bp->b_data;
		return 0;
	}
	bp->b_run = kmem_malloc(kernel_map, (vm_size_t)n * PAGE_SIZE, M_WAITOK);
	bp->b_data = (char *)bp->b_run + off;
	// A write needs the user's bytes in the run before the device starts. For a read the run is
	// filled by the device and copied out by vunmapbuf.
	if (bp->b_iocmd == BIO_IOCMD_WRITE)
		rawbuf_bounce(bp, off, false);
	return 0;
}

void vunmapbuf(struct buf *bp)
{
	int n = bp->b_npages;
	// The device stored into the pages behind the kernel's copies: a watch
	// of the space learns of them here.
	if (bp->b_iocmd == BIO_IOCMD_READ && curthread->td_proc != nullptr)
		vm_note_write(curthread->td_proc->p_vmspace, (uvaddr_t)(uintptr_t)bp->b_savedata, (size_t)bp->b_bufsize);
	if (bp->b_run != 0) {
		// The bytes go out to the user pages while the run still exists and the pages are still
		// held, so this comes before the free and the unholds. The offset is found again from the
		// user address saved by vmapbuf.
		if (bp->b_iocmd == BIO_IOCMD_READ)
			rawbuf_bounce(bp, (size_t)((uintptr_t)bp->b_savedata & PAGE_MASK), true);
		kmem_free(kernel_map, bp->b_run, (vm_size_t)n * PAGE_SIZE);
		bp->b_run = 0;
	}
	pmap_qremove((pmap_va_t)bp->b_kvaaddr, n);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < n; i++)
		vm_page_unhold(bp->b_pages[i]);
	mtx_unlock(&vm_page_queue_mtx);
	bp->b_npages = 0;
	bp->b_data = bp->b_savedata;
}

// ---- Wake-ups.

static void bufspacewakeup(void)
{
	mtx_lock(&nblock);
	// Clearing the bit along with the wakeup lets all space waiters go at once; later releases
	// then do nothing until somebody sets it again.
	if (needsbuffer & NEED_BUFSPACE) {
		needsbuffer &= ~NEED_BUFSPACE;
		wakeup(&needsbuffer);
	}
	mtx_unlock(&nblock);
}

static void bufcountwakeup(void)
{
	__atomic_add_fetch(&numfreebuffers, 1, __ATOMIC_RELAXED);
	mtx_lock(&nblock);
	if (needsbuffer) {
		needsbuffer &= ~NEED_ANYBUF;
		// Waiters for any buffer are let go by a single free one, but NEED_FREEBUFS stays set
		// until hifreebuffers are free. The wakeup reaches all sleepers on needsbuffer, so those
		// whose bit remains must go back to sleep.
		if (numfreebuffers >= hifreebuffers)
			needsbuffer &= ~NEED_FREEBUFS;
		wakeup(&needsbuffer);
	}
	mtx_unlock(&nblock);
}

static void numdirtywakeup(int level)
{
	// The count is first looked at without a lock, which keeps the common case cheap. Threads
	// woken here sleep in bwillwrite, which tests the count again for itself.
	if (numdirtybuffers <= level) {
		mtx_lock(&nblock);
		if (needsbuffer & NEED_DIRTYFLUSH) {
			needsbuffer &= ~NEED_DIRTYFLUSH;
			wakeup(&needsbuffer);
		}
		mtx_unlock(&nblock);
	}
}

void bd_wakeup(int dirtybuflevel)
{
	mtx_lock(&bdlock);
	// The daemon is asked once; while bd_request is still set a further call does nothing.
	if (bd_request == 0 && numdirtybuffers >= dirtybuflevel) {
		bd_request = 1;
		wakeup(&bd_request);
	}
	mtx_unlock(&bdlock);
}

static void bd_speedup_any(void);

static inline void bd_speedup_dirty(void)
{
	// Halfway between the two marks: with 135 and 270 the daemon is woken from 202 dirty buffers
	// on, well before bwillwrite starts to block writers.
	bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
}

void runningbufwakeup(struct buf *bp)
{
	// Zero means nothing was charged, as for a read, or that the charge was already returned. That
	// makes a second call harmless, and several completion paths call this without checking.
	if (bp->b_runningspace == 0)
		return;
	__atomic_sub_fetch(&runningbufspace, (int)bp->b_runningspace, __ATOMIC_RELAXED);
	bp->b_runningspace = 0;
	mtx_lock(&rbreqlock);
	// Writers stop above hirunningspace but are woken only at lorunningspace, so with the start-up
	// values 1048576 bytes must drain to 524288 before they continue in a batch.
	if (runningbufreq && runningbufspace <= lorunningspace) {
		runningbufreq = 0;
		wakeup(&runningbufreq);
	}
	mtx_unlock(&rbreqlock);
}

void waitrunningbufspace(void)
{
	mtx_lock(&rbreqlock);
	while (runningbufspace > hirunningspace) {
		// Set again on each turn, since the waker clears it; without it the next completion would
		// see nobody waiting.
		runningbufreq = 1;
		msleep(&runningbufreq, &rbreqlock, PVM, "wdrain", 0);
	}
	mtx_unlock(&rbreqlock);
}

int buf_dirty_count_severe(void)
{
	return numdirtybuffers >= hidirtybuffers;
}

void bwillwrite(void)
{
	// Call this before locking a vnode or buffer: flushbufqueues skips what it cannot lock at
	// once, so a thread sleeping here with such locks would hold back the very flush it waits for.
	if (numdirtybuffers >= hidirtybuffers) {
		mtx_lock(&nblock);
		while (numdirtybuffers >= hidirtybuffers) {
			bd_wakeup(1);
			// The waker has cleared this bit, so it is set again before each sleep. nblock is held
			// from here into msleep, which keeps a wakeup from slipping in between.
			needsbuffer |= NEED_DIRTYFLUSH;
			msleep(&needsbuffer, &nblock, PRIBUF, "flswai", 0);
		}
		mtx_unlock(&nblock);
	}
}

// ---- Free queues.

// Counted off the free buffers unless it is valid dirty data, which never
// counted as free.
static inline bool counts_as_free(const struct buf *bp)
{
	return (bp->b_flags & B_INVAL) || !(bp->b_flags & B_DELWRI);
}

void bremfree(struct buf *bp)
{
	KASSERT(!(bp->b_flags & B_REMFREE), ("bremfree: buffer %p already marked for delayed removal.", bp));
	KASSERT(bp->b_queue != BQ_NONE, ("bremfree: buffer %p not on a queue.", bp));
	// Only marks the buffer, whose lock the caller holds; it stays linked on its queue until
	// bremfreel runs under bqlock. This spares the busy paths the queue lock.
	bp->b_flags |= B_REMFREE;
	if (counts_as_free(bp))
		__atomic_sub_fetch(&numfreebuffers, 1, __ATOMIC_RELAXED);
}

static void bremfreel(struct buf *bp)
{
	// Needs bqlock held, since it unlinks the buffer from a shared queue.
	KASSERT(bp->b_queue != BQ_NONE, ("bremfreel: buffer %p not on a queue.", bp));
	TAILQ_REMOVE(&bufqueues[bp->b_queue], bp, b_queuelink);
	bp->b_queue = BQ_NONE;
	// bremfree already took this buffer off the free count when it set the flag, so counting it
	// here as well would lower numfreebuffers twice.
	if (bp->b_flags & B_REMFREE) {
		bp->b_flags &= ~B_REMFREE;
		return;
	}
	if (counts_as_free(bp))
		__atomic_sub_fetch(&numfreebuffers, 1, __ATOMIC_RELAXED);
}

void bremfreef(struct buf *bp)
{
	mtx_lock(&bqlock);
	bremfreel(bp);
	mtx_unlock(&bqlock);
}

static void bfreekva(struct buf *bp)
{
	if (bp->b_kvasize == 0)
		return;
	__atomic_add_fetch(&buffreekvacnt, 1, __ATOMIC_RELAXED);
	__atomic_sub_fetch(&bufspace, bp->b_kvasize, __ATOMIC_RELAXED);
	// The run and the range are both sized by b_kvasize, so they are given back before it is
	// zeroed. Callers have already taken the buffer's contents away, as b_data is meaningless
	// after this.
	buf_run_free(bp);
	bufkva_free(bp->b_kvaaddr, bp->b_kvasize);
	bp->b_kvaaddr = 0;
	bp->b_kvasize = 0;
	bp->b_data = bp->b_savedata = nullptr;
	bufspacewakeup();
}

// ---- Buffer memory.

static bool buf_pages_direct(const struct buf *bp)
{
	// Consecutive frames are already one run in the window.
	for (int i = 1; i < bp->b_npages; i++)
		if (bp->b_pages[i]->phys_addr != bp->b_pages[0]->phys_addr + (vm_paddr_t)i * PAGE_SIZE)
			return false;
	// No page or a single page also counts as consecutive, as the loop has nothing to compare.
	return true;
}

static inline char *page_addr(struct vm_page *m)
{
	return (char *)phystov_direct(m->phys_addr);
}

// A VM-backed buffer's data sits on its pages: at the first page's own
// address when the pages are consecutive frames, else in the buffer's
// range, copied from and back to the pages (the window has no second
// mapping of a page), with `b_savedata` naming the range meanwhile.
static bool buf_bounced(const struct buf *bp)
{
	// Having a run is not enough: the data is bounced only while b_data points into it. The other
	// cases keep their bytes at the pages' own address.
	return (bp->b_flags & B_VMIO) && bp->b_npages > 0 && bp->b_run != 0 && bp->b_data >= (char *)bp->b_run &&
	    bp->b_data < (char *)bp->b_run + bp->b_kvasize;
}

// Copies the buffer's bounced bytes of page i to the page or back. Only
// the buffer's own bytes go to the page: the rest of it may belong to other
// buffers (a device's fragments share pages), newer than this copy.
static void bounce_copy(struct buf *bp, int i, bool to_page)
{
	struct vm_page *m = bp->b_pages[i];
	// The bogus page holds nobody's data, so it is neither read from nor written to.
	if (m == bogus_page)
		return;
	char *range = buf_run(bp) + (size_t)i * PAGE_SIZE;
	if (!to_page) {
		// Copying in may take the whole page, because the range belongs to this buffer alone.
		memcpy(range, page_addr(m), PAGE_SIZE);
		return;
	}
	// Where the buffer's data starts relative to page i, negative on later pages. For a buffer
	// 1024 bytes into its first 4096-byte page with 6144 bytes, page 0 takes 1024 to 4096, and
	// page 1 has first at -3072 and takes 0 to 3072.
	int64_t first = (bp->b_fileoffset & PAGE_MASK) - (int64_t)i * PAGE_SIZE;
	int64_t from = first > 0 ? first : 0;
	int64_t to = first + bp->b_bufsize < (int64_t)PAGE_SIZE ? first + bp->b_bufsize : (int64_t)PAGE_SIZE;
	if (to > from)
		memcpy(page_addr(m) + from, range + from, (size_t)(to - from));
}

// Writes a bounced buffer's bytes back to its object's pages; an
// invalidated buffer's bytes are not worth keeping and would overwrite what
// others put in the pages since.
static void buf_bounce_flush(struct buf *bp)
{
	// Works from the current b_npages and b_bufsize, so allocbuf and vfs_vmio_release call it
	// before they change either.
	if (!buf_bounced(bp) || (bp->b_flags & B_INVAL))
		return;
	for (int i = 0; i < bp->b_npages; i++)
		bounce_copy(bp, i, true);
}

static void buf_map_pages(struct buf *bp)
{
	int off = (int)(bp->b_fileoffset & PAGE_MASK);
	if (bp->b_npages == 0) {
		bp->b_data = (char *)bp->b_kvaaddr + off;
		return;
	}
	bool was_bounced = buf_bounced(bp);
	// Once a buffer is bounced it stays so, even if its present pages are consecutive, because its
	// bytes are in the run.
	if (buf_pages_direct(bp) && !was_bounced) {
		bp->b_data = page_addr(bp->b_pages[0]) + off;
		return;
	}
	if (!was_bounced) {
		// Leaving the pages' own address: the pages hold the bytes.
		bp->b_data = buf_run(bp) + off;
	}
	// Reloads the run from the pages. Changes that exist only in the run would be lost here, which
	// is why allocbuf flushes them to the pages first.
	for (int i = 0; i < bp->b_npages; i++)
		bounce_copy(bp, i, false);
}

static void vm_hold_load_pages(struct buf *bp, int from, int to)
{
	// The run's own frames are the kernel pages of a page-backed buffer.
	char *run = buf_run(bp);
	// The bounds are whole pages. When a buffer grows this is the same address as before, so the
	// bytes already loaded stay in place and only the new page entries are filled in.
	bp->b_data = run;
	for (int pg = from / (int)PAGE_SIZE; pg < to / (int)PAGE_SIZE; pg++) {
		struct vm_page *m = kva_page((vm_offset_t)run + (vm_offset_t)pg * PAGE_SIZE);
		m->valid = VM_PAGE_BITS_ALL;
		bp->b_pages[pg] = m;
	}
	bp->b_npages = to / (int)PAGE_SIZE;
}

static void vm_hold_free_pages(struct buf *bp, int newsize)
{
	// The pages are frames of one run and cannot go back singly. Shrinking just forgets the
	// entries past the new size, and the run is freed when none is left.
	int from = newsize / PAGE_SIZE;
	for (int pg = from; pg < bp->b_npages; pg++) {
		struct vm_page *m = bp->b_pages[pg];
		if (m != nullptr && (m->flags & PG_BUSY))
			printf("vm_hold_free_pages: blkno: %jd, lblkno: %jd\n", (intmax_t)bp->b_blkno, (intmax_t)bp->b_lblkno);
		bp->b_pages[pg] = nullptr;
	}
	bp->b_npages = from;
	if (from == 0) {
		buf_run_free(bp);
		bp->b_data = (char *)bp->b_kvaaddr;
	}
}

static void buf_malloc_release(struct buf *bp)
{
	// The amount taken off bufmallocspace is b_bufsize, so the caller zeroes that field after this
	// call and not before.
	free(bp->b_data, M_BIOBUF);
	__atomic_sub_fetch(&bufmallocspace, (int)bp->b_bufsize, __ATOMIC_RELAXED);
	bufspacewakeup();
	bp->b_data = (char *)bp->b_kvaaddr;
	bp->b_flags &= ~B_MALLOC;
}

int allocbuf(struct buf *bp, int size)
{
	// The caller must hold the buffer's lock and have a range of at least size bytes, since this
	// changes the memory behind the range but never the range itself. After it b_bcount is the
	// exact size and b_bufsize the rounded space behind it.
	if (BUF_REFCNT(bp) == 0)
		panic("allocbuf: buffer not busy");
	if (bp->b_kvasize < size)
		panic("allocbuf: buffer too small");
	int newbsize;
	if (!(bp->b_flags & B_VMIO)) {
		int mbsize = (size + DEV_BSIZE_BUF - 1) & ~(DEV_BSIZE_BUF - 1);
		newbsize = (bp->b_flags & B_MALLOC) ? mbsize : (int)round_page(size);
		if (newbsize < bp->b_bufsize) {
			if (bp->b_flags & B_MALLOC) {
				// A malloc block is not cut down. It keeps its length, and b_bufsize with it, so
				// that the accounting is still right when the block is freed; only b_bcount
				// shrinks.
				if (newbsize != 0) {
					bp->b_bcount = size;
					return 1;
				}
				buf_malloc_release(bp);
				bp->b_bufsize = 0;
				bp->b_bcount = 0;
				return 1;
			}
			vm_hold_free_pages(bp, newbsize);
		} else if (newbsize > bp->b_bufsize) {
			// Small first allocations, up to half a page, come from malloc so as not to spend a
			// whole run on them, as long as the total of such blocks is under its limit.
			if (bp->b_bufsize == 0 && mbsize <= (int)PAGE_SIZE / 2 && bufmallocspace < maxbufmallocspace) {
				bp->b_data = (char *)malloc((size_t)mbsize, M_BIOBUF, M_WAITOK);
				bp->b_bufsize = mbsize;
				bp->b_bcount = size;
				bp->b_flags |= B_MALLOC;
				__atomic_add_fetch(&bufmallocspace, mbsize, __ATOMIC_RELAXED);
				return 1;
			}
			char *origbuf = nullptr;
			int origbufsize = 0;
			if (bp->b_flags & B_MALLOC) {
				// Into pages: the block is copied in once the pages are there.
				origbuf = bp->b_data;
				origbufsize = (int)bp->b_bufsize;
				bp->b_data = (char *)bp->b_kvaaddr;
				__atomic_sub_fetch(&bufmallocspace, (int)bp->b_bufsize, __ATOMIC_RELAXED);
				bufspacewakeup();
				// With b_bufsize at zero the page load below starts from page 0. newbsize was
				// rounded for a malloc block until now, so it also has to be rounded up to whole
				// pages.
				bp->b_bufsize = 0;
				bp->b_flags &= ~B_MALLOC;
				newbsize = (int)round_page(newbsize);
			}
			vm_hold_load_pages(bp, (int)bp->b_bufsize, newbsize);
			if (origbuf != nullptr) {
				// The old block is freed only after its bytes are in the new pages.
				memcpy(bp->b_data, origbuf, (size_t)origbufsize);
				free(origbuf, M_BIOBUF);
			}
		}
	} else {
		if (bp->b_flags & B_MALLOC)
			panic("allocbuf: VMIO buffer can't be malloced");
		newbsize = (size + DEV_BSIZE_BUF - 1) & ~(DEV_BSIZE_BUF - 1);
		int off = (int)(bp->b_fileoffset & PAGE_MASK);
		// Pages are counted from the page the buffer starts in. With 4096-byte pages, 4096 bytes
		// starting 1024 into a page reach 5120 and so need 2 pages.
		int desiredpages = size == 0 ? 0 : (int)((round_page((vm_offset_t)(off + newbsize))) / PAGE_SIZE);
		// Starts from the assumption that the contents are valid; a new page or an invalid range
		// found below takes B_CACHE away again, and the caller then knows it must read.
		if (size == 0 || bp->b_bufsize == 0)
			bp->b_flags |= B_CACHE;
		struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
		if (newbsize < bp->b_bufsize) {
			buf_bounce_flush(bp);
			mtx_lock(&vm_page_queue_mtx);
			for (int i = desiredpages; i < bp->b_npages; i++) {
				struct vm_page *m = bp->b_pages[i];
				// The lock is dropped around the sleep and the flag tested again afterwards. The
				// buffer's own wiring keeps the page from being freed meanwhile.
				while (m->flags & PG_BUSY) {
					mtx_unlock(&vm_page_queue_mtx);
					vm_page_sleep_if_busy(m, true, "biodep");
					mtx_lock(&vm_page_queue_mtx);
				}
				bp->b_pages[i] = nullptr;
				// Gives up the buffer's wiring only; the page stays in the object with its
				// contents.
				vm_page_unwire(m, 0);
			}
			mtx_unlock(&vm_page_queue_mtx);
			bp->b_npages = desiredpages;
			buf_map_pages(bp);
		} else if (size > bp->b_bcount) {
			buf_bounce_flush(bp);
			uint64_t base = (uint64_t)(bp->b_fileoffset >> PAGE_SHIFT);
			// b_npages counts the pages already wired, so after a sleep the loop repeats the
			// lookup for the same index instead of relying on a page pointer that may have gone
			// stale.
			while (bp->b_npages < desiredpages) {
				uint64_t pi = base + (uint64_t)bp->b_npages;
				mtx_lock(&vm_page_queue_mtx);
				struct vm_page *m = vm_page_lookup(obj, pi);
				if (m == nullptr) {
					mtx_unlock(&vm_page_queue_mtx);
					m = vm_page_alloc(obj, pi, VM_ALLOC_SYSTEM | VM_ALLOC_WIRED | VM_ALLOC_NOBUSY);
					if (m == nullptr) {
						// Tells the page daemon how many more pages this buffer wants, then waits
						// for memory and tries again.
						__atomic_add_fetch(&vm_pageout_deficit, desiredpages - bp->b_npages, __ATOMIC_RELAXED);
						vm_wait();
						continue;
					}
					// A new page holds nothing of the file yet, so the buffer as a whole can no
					// longer count as cached.
					m->valid = 0;
					bp->b_flags &= ~B_CACHE;
					bp->b_pages[bp->b_npages++] = m;
					continue;
				}
				if (m->flags & PG_BUSY) {
					mtx_unlock(&vm_page_queue_mtx);
					vm_page_sleep_if_busy(m, true, "pgtblk");
					continue;
				}
				// Wiring a cache-queue page uses up one that could have been freed, so the page
				// daemon is told when such pages are at their minimum.
				if (curthread->td_proc != pageproc && vm_page_in_cache(m) && vm_page_count_min())
					pagedaemon_wakeup();
				vm_page_wire(m);
				mtx_unlock(&vm_page_queue_mtx);
				bp->b_pages[bp->b_npages++] = m;
			}
			// Still valid only if every new byte already is.
			int64_t toff = bp->b_bcount;
			// Checks from the old b_bcount up to the new size, one page at a time at most, and
			// stops at the first stretch that is not valid.
			while ((bp->b_flags & B_CACHE) && toff < size) {
				int64_t foff = bp->b_fileoffset + toff;
				int pi = (int)((toff + off) >> PAGE_SHIFT);
				int tinc = (int)imin(PAGE_SIZE - (int)(foff & PAGE_MASK), (int)(size - toff));
				if (!vm_page_is_valid(bp->b_pages[pi], (int)(foff & PAGE_MASK), tinc))
					bp->b_flags &= ~B_CACHE;
				toff += tinc;
			}
			buf_map_pages(bp);
		}
	}
	if (newbsize < bp->b_bufsize)
		bufspacewakeup();
	bp->b_bufsize = newbsize;
	bp->b_bcount = size;
	return 1;
}

void vfs_vmio_release(struct buf *bp)
{
	// The run may hold the newest bytes, so they go to the pages before the pages are let go and
	// the run is freed.
	buf_bounce_flush(bp);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		struct vm_page *m = bp->b_pages[i];
		bp->b_pages[i] = nullptr;
		if (m == nullptr || m == bogus_page)
			continue;
		vm_page_unwire(m, 0);
		// Somebody else still uses the page, through I/O or another wiring, so its fate is left to
		// them.
		if ((m->flags & PG_BUSY) || m->busy != 0 || m->wire_count != 0)
			continue;
		// A page without a valid byte is worth nothing and is freed. Others normally stay in the
		// object, where a later getblk can find them; B_DIRECT or a shortage of memory sends them
		// on sooner.
		if (m->valid == 0 && m->hold_count == 0 && !(bp->b_flags & B_ASYNC))
			vm_page_free(m);
		else if (bp->b_flags & B_DIRECT)
			vm_page_try_to_free(m);
		else if (vm_page_count_min())
			vm_page_try_to_cache(m);
	}
	mtx_unlock(&vm_page_queue_mtx);
	if (bp->b_bufsize != 0)
		bufspacewakeup();
	buf_run_free(bp);
	bp->b_data = (char *)bp->b_kvaaddr;
	bp->b_npages = 0;
	bp->b_bufsize = 0;
	bp->b_flags &= ~B_VMIO;
	// The buffer gives up its block as well, since with B_VMIO gone and no pages it no longer
	// holds any of the data.
	if (bp->b_vp != nullptr)
		brelvp(bp);
}

// The part of page i of a VM-backed buffer inside [foff, the buffer's
// end): marked valid and clean.
static void vfs_page_set_validclean(struct buf *bp, int64_t off, struct vm_page *m)
{
	int64_t soff = off;
	// The end is the next page boundary or the buffer's end, whichever comes first. For a buffer
	// at offset 0 with 6000 bytes, off 4096 covers 4096 to 6000, that is 1904 bytes.
	int64_t eoff = (off + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
	if (eoff > bp->b_fileoffset + bp->b_bcount)
		eoff = bp->b_fileoffset + bp->b_bcount;
	if (eoff > soff)
		vm_page_set_validclean(m, (int)(soff & PAGE_MASK), (int)(eoff - soff));
}

static void vfs_setdirty(struct buf *bp)
{
	// Pages can be written through a mapping without the buffer knowing, so b_dirtylo and
	// b_dirtyhi are widened here to cover them. It must run before the pages are marked clean,
	// which would erase the evidence.
	if (!(bp->b_flags & B_VMIO) || bp->b_bufsize == 0)
		return;
	struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
	if (((obj->flags & OBJ_WRITEABLE) != 0) != ((obj->flags & OBJ_MIGHTBEDIRTY) != 0))
		printf((obj->flags & OBJ_WRITEABLE) ? "Warning: object %p writeable but not mightbedirty\n"
		                                    : "Warning: object %p mightbedirty but not writeable\n",
		    (void *)obj);
	if (!(obj->flags & OBJ_MIGHTBEDIRTY))
		return;
	int i;
	// The first loop finds the first dirty page, the second the last, going down no further than
	// i. With pages 1 and 2 of 4096 bytes dirty and 10000 bytes from offset 0, the range becomes
	// 4096 to 10000, the end being cut from 12288.
	for (i = 0; i < bp->b_npages; i++) {
		vm_page_test_dirty(bp->b_pages[i]);
		if (bp->b_pages[i]->dirty)
			break;
	}
	int j;
	for (j = bp->b_npages - 1; j > i; j--) {
		vm_page_test_dirty(bp->b_pages[j]);
		if (bp->b_pages[j]->dirty)
			break;
	}
	if (i >= bp->b_npages)
		return;
	int boffset = (int)(i * PAGE_SIZE - (bp->b_fileoffset & PAGE_MASK));
	int eoffset = (int)((j + 1) * PAGE_SIZE - (bp->b_fileoffset & PAGE_MASK));
	if (eoffset > bp->b_bcount)
		eoffset = (int)bp->b_bcount;
	if (boffset < eoffset) {
		if (bp->b_dirtylo > boffset)
			bp->b_dirtylo = boffset;
		if (bp->b_dirtyhi < eoffset)
			bp->b_dirtyhi = eoffset;
	}
}

void vfs_busy_pages(struct buf *bp, int clear_modify)
{
	if (!(bp->b_flags & B_VMIO))
		return;
	struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
	int64_t foff = bp->b_fileoffset;
	// Looks at the dirty bits now, because for a write the loop below clears them.
	vfs_setdirty(bp);
	mtx_lock(&vm_page_queue_mtx);
retry:
	for (int i = 0; i < bp->b_npages; i++) {
		struct vm_page *m = bp->b_pages[i];
		if (m != bogus_page && (m->flags & PG_BUSY)) {
			mtx_unlock(&vm_page_queue_mtx);
			vm_page_sleep_if_busy(m, false, "vbpage");
			mtx_lock(&vm_page_queue_mtx);
			// The lock was dropped for the sleep, so pages checked earlier may be busy again. The
			// scan starts over until one pass finds none busy.
			goto retry;
		}
	}
	bool bogus = false;
	for (int i = 0; i < bp->b_npages; i++) {
		struct vm_page *m = bp->b_pages[i];
		if (!(bp->b_flags & B_CLUSTER)) {
			// Each page raises the object's count and its own I/O count; bufdone, or
			// vfs_unbusy_pages when the transfer is abandoned, takes both down again once per
			// page.
			vm_object_pip_add(obj, 1);
			vm_page_io_start(m);
		}
		// A write marks its pages clean before the transfer starts and not after, so that a store
		// made while it runs leaves the page dirty for another write.
		if (clear_modify)
			vfs_page_set_validclean(bp, foff, m);
		else if (m->valid == VM_PAGE_BITS_ALL && !(bp->b_flags & B_CACHE)) {
			// A valid page may be newer than the disk: the read goes
			// around it.
			bp->b_pages[i] = bogus_page;
			bogus = true;
		}
		// Steps to the next page boundary, since the first page may be entered in its middle.
		foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
	}
	mtx_unlock(&vm_page_queue_mtx);
	if (bogus && !buf_bounced(bp)) {
		// The window cannot put another page under these addresses: the
		// read goes to the range and only the pages it may fill take it.
		bp->b_data = buf_run(bp) + (bp->b_fileoffset & PAGE_MASK);
	}
}

// Puts the real pages back where the read had bogus_page; the bounce
// copies hand each real page's bytes to the range.
static void buf_unbogus(struct buf *bp, const char *panicmsg)
{
	struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
	uint64_t base = (uint64_t)(bp->b_fileoffset >> PAGE_SHIFT);
	for (int i = 0; i < bp->b_npages; i++) {
		if (bp->b_pages[i] != bogus_page)
			continue;
		// The lookup has to succeed: the buffer kept its wiring on the real page while bogus_page
		// stood in its slot.
		struct vm_page *m = vm_page_lookup(obj, base + (uint64_t)i);
		if (m == nullptr)
			panic("%s", panicmsg);
		bp->b_pages[i] = m;
		if (buf_bounced(bp))
			bounce_copy(bp, i, false);
	}
}

void vfs_unbusy_pages(struct buf *bp)
{
	// Undoes vfs_busy_pages for a transfer that will not go through bufdone, including any share
	// of running write space.
	runningbufwakeup(bp);
	if (!(bp->b_flags & B_VMIO))
		return;
	struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
	mtx_lock(&vm_page_queue_mtx);
	buf_unbogus(bp, "vfs_unbusy_pages: page missing\n");
	for (int i = 0; i < bp->b_npages; i++) {
		vm_object_pip_wakeup(obj);
		vm_page_io_finish(bp->b_pages[i]);
	}
	mtx_unlock(&vm_page_queue_mtx);
}

void vfs_bio_set_validclean(struct buf *bp, int base, int size)
{
	if (!(bp->b_flags & B_VMIO))
		return;
	// From here base counts from the start of the first page. A buffer 1024 into a 4096-byte page,
	// with base 2048 and size 4096, becomes base 3072: 1024 bytes in page 0, then 3072 in page 1.
	base += (int)(bp->b_fileoffset & PAGE_MASK);
	int n = PAGE_SIZE - (base & PAGE_MASK);
	for (int i = base / PAGE_SIZE; size > 0 && i < bp->b_npages; i++) {
		if (n > size)
			n = size;
		vm_page_set_validclean(bp->b_pages[i], base & PAGE_MASK, n);
		base += n;
		size -= n;
		n = PAGE_SIZE;
	}
}

void vfs_bio_clrbuf(struct buf *bp)
{
	// Without VM pages there are no valid bits to respect, so the whole buffer is zeroed.
	if ((bp->b_flags & (B_VMIO | B_MALLOC)) != B_VMIO) {
		bzero(bp->b_data, (size_t)bp->b_bufsize);
		bp->b_resid = 0;
		return;
	}
	bp->b_flags &= ~B_INVAL;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	if (bp->b_npages == 1 && bp->b_bufsize < (long)PAGE_SIZE && (bp->b_fileoffset & PAGE_MASK) == 0) {
		struct vm_page *m = bp->b_pages[0];
		if (m != bogus_page) {
			// One bit for each DEV_BSIZE_BUF piece of the page: a buffer of two pieces gives mask
			// 3.
			int mask = (1 << (bp->b_bufsize / DEV_BSIZE_BUF)) - 1;
			if ((m->valid & mask) != mask) {
				if ((m->valid & mask) == 0 && !(m->flags & PG_ZERO)) {
					bzero(bp->b_data, (size_t)bp->b_bufsize);
				}
				m->valid |= (uint8_t)mask;
			}
		}
		bp->b_resid = 0;
		return;
	}
	char *sa = bp->b_data;
	for (int i = 0; i < bp->b_npages; i++, sa = (char *)(((uintptr_t)sa + PAGE_SIZE) & ~(uintptr_t)PAGE_MASK)) {
		struct vm_page *m = bp->b_pages[i];
		char *ea = (char *)(((uintptr_t)sa + PAGE_SIZE) & ~(uintptr_t)PAGE_MASK);
		if (ea > bp->b_data + bp->b_bufsize)
			ea = bp->b_data + bp->b_bufsize;
		if (m == bogus_page)
			continue;
		int j = (int)(((uintptr_t)sa & PAGE_MASK) / DEV_BSIZE_BUF);
		// The bits of the pieces this buffer has in the page. Starting two pieces in and covering
		// three gives 7 shifted by 2, that is 28.
		int mask = ((1 << (int)((ea - sa) / DEV_BSIZE_BUF)) - 1) << j;
		if ((m->valid & mask) == mask)
			continue;
		if ((m->valid & mask) == 0) {
			if (!(m->flags & PG_ZERO))
				bzero(sa, (size_t)(ea - sa));
		} else {
			// Part of the page is valid, so the pieces are taken singly and only those without
			// data are zeroed; clearing the lot would destroy the valid ones.
			for (char *p = sa; p < ea; p += DEV_BSIZE_BUF, j++)
				if (!(m->flags & PG_ZERO) && !(m->valid & (1 << j)))
					bzero(p, DEV_BSIZE_BUF);
		}
		m->valid |= (uint8_t)mask;
	}
	bp->b_resid = 0;
}

// ---- Releasing buffers.

bool buf_page_count_severe(void)
{
	return cnt.v_free_severe > cnt.v_free_count + cnt.v_cache_count;
}

static inline bool bo_bkgrd_running(struct buf *bp)
{
	return (bp->b_objflags & BV_BKGRDINPROG) != 0;
}

// Types of network file systems carry this flag.
inline constexpr int VFCF_NETWORK_BUF = 0x00020000;

static inline bool vp_is_network(struct vnode *vp)
{
	return vp != nullptr && vp->v_mount != nullptr && vp->v_mount->mnt_vfc != nullptr &&
	    (vp->v_mount->mnt_vfc->vfc_flags & VFCF_NETWORK_BUF);
}

static inline bool vp_is_disk(struct vnode *vp)
{
	return vp != nullptr && vp->v_type == VCHR;
}

static void buf_deps_fatal(struct buf *bp)
{
	// A buffer about to lose its data still has dependencies attached. The hook is told, and if it
	// returns, the kernel stops here.
	if (bioops.io_deallocate != nullptr)
		bioops.io_deallocate(bp);
	panic("free locked buf");
}

void brelse(struct buf *bp)
{
	KASSERT(!(bp->b_flags & (B_CLUSTER | B_PAGING)), ("brelse: inappropriate B_PAGING or B_CLUSTER bp %p", bp));
	if (bp->b_iocmd == BIO_IOCMD_WRITE && (bp->b_iostatus & BIO_IOERROR) && !(bp->b_flags & B_INVAL)) {
		// The write failed: the data stays dirty rather than being lost.
		bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
		bdirty(bp);
	} else if ((bp->b_flags & (B_NOCACHE | B_INVAL)) || (bp->b_iostatus & BIO_IOERROR) || bp->b_bufsize <= 0) {
		bp->b_flags |= B_INVAL;
		if (!LIST_EMPTY(&bp->b_deps))
			buf_deps_fatal(bp);
		// The buffer is being thrown away, so its place in the dirty count is given back right
		// here and writers waiting for the count to fall may be woken.
		if (bp->b_flags & B_DELWRI) {
			__atomic_sub_fetch(&numdirtybuffers, 1, __ATOMIC_RELAXED);
			numdirtywakeup(lodirtybuffers);
		}
		bp->b_flags &= ~(B_DELWRI | B_CACHE);
		if (!(bp->b_flags & B_VMIO)) {
			if (bp->b_bufsize)
				allocbuf(bp, 0);
			if (bp->b_vp)
				brelvp(bp);
		}
	}
	// Unwritten data must stay in the buffer, so a request to release its pages is dropped. Clean
	// buffers get the opposite when memory is very short, unless a background write still uses
	// them.
	if (bp->b_flags & B_DELWRI)
		bp->b_flags &= ~B_RELBUF;
	else if (buf_page_count_severe() && !bo_bkgrd_running(bp))
		bp->b_flags |= B_RELBUF;

	// A delayed write on a network file system's vnode goes to the next branch instead, so its
	// pages are not marked invalid here.
	if ((bp->b_flags & B_VMIO) &&
	    !(vp_is_network(bp->b_vp) && !vp_is_disk(bp->b_vp) && (bp->b_flags & B_DELWRI))) {
		{
			struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
			uint64_t base = (uint64_t)(bp->b_fileoffset >> PAGE_SHIFT);
			int64_t foff = bp->b_fileoffset;
			int resid = (int)bp->b_bufsize;
			for (int i = 0; i < bp->b_npages; i++) {
				struct vm_page *m = bp->b_pages[i];
				bool was_bogus = false;
				if (m == bogus_page) {
					was_bogus = true;
					m = vm_page_lookup(obj, base + (uint64_t)i);
					if (m == nullptr)
						panic("brelse: page missing\n");
					bp->b_pages[i] = m;
					if (buf_bounced(bp) && !(bp->b_flags & B_INVAL))
						bounce_copy(bp, i, false);
				}
				// After an error or with B_NOCACHE the pages must not pass for cached data. Only
				// the bytes under this buffer lose their valid bits, since the rest of a page may
				// belong to others.
				if ((bp->b_flags & B_NOCACHE) || (bp->b_iostatus & BIO_IOERROR)) {
					int poff = (int)(foff & PAGE_MASK);
					int presid = imin(resid, PAGE_SIZE - poff);
					if (presid > 0) {
						vm_page_set_invalid(m, poff, presid);
						if (was_bogus)
							printf("avoided corruption bug in bogus_page/brelse code\n");
					}
				}
				resid -= PAGE_SIZE - (int)(foff & PAGE_MASK);
				foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
			}
		}
		if (bp->b_flags & (B_INVAL | B_RELBUF))
			vfs_vmio_release(bp);
	} else if (bp->b_flags & B_VMIO) {
		if (bp->b_flags & (B_INVAL | B_RELBUF))
			vfs_vmio_release(bp);
	} else if (bp->b_flags & (B_INVAL | B_RELBUF)) {
		if (bp->b_bufsize != 0)
			allocbuf(bp, 0);
		if (bp->b_vp != nullptr)
			brelvp(bp);
	}

	// The thread holds the lock more than once, so an outer user is still at work: one hold is
	// dropped and the buffer stays off the queues.
	if (BUF_REFCNT(bp) > 1) {
		BUF_UNLOCK(bp);
		return;
	}

	mtx_lock(&bqlock);
	// Finishes a removal that bremfree had only marked; after that the buffer must be on no queue.
	if (bp->b_flags & B_REMFREE)
		bremfreel(bp);
	if (bp->b_queue != BQ_NONE)
		panic("brelse: free buffer onto another queue???");
	// getnewbuf takes headers from the front of a queue, so the position decides how soon one is
	// reused. Headers without contents and invalid ones go to the front, useful ones to the back
	// in order of last use, and B_AGE moves a useful one to the front.
	if (bp->b_bufsize == 0) {
		bp->b_flags |= B_INVAL;
		if (bo_bkgrd_running(bp))
			panic("losing buffer 1");
		bp->b_listflags &= (uint8_t)~(BX_BKGRDWRITE | BX_ALTDATA);
		bp->b_queue = bp->b_kvasize ? BQ_KVAONLY : BQ_EMPTY;
		TAILQ_INSERT_HEAD(&bufqueues[bp->b_queue], bp, b_queuelink);
		bp->b_dirtyhi = bp->b_dirtylo = 0;
	} else if ((bp->b_flags & (B_INVAL | B_NOCACHE | B_RELBUF)) || (bp->b_iostatus & BIO_IOERROR)) {
		bp->b_flags |= B_INVAL;
		if (bo_bkgrd_running(bp))
			panic("losing buffer 2");
		bp->b_listflags &= (uint8_t)~(BX_BKGRDWRITE | BX_ALTDATA);
		bp->b_queue = BQ_CLEAN;
		TAILQ_INSERT_HEAD(&bufqueues[BQ_CLEAN], bp, b_queuelink);
	} else {
		bp->b_queue = (bp->b_flags & B_DELWRI) ? BQ_DIRTY : BQ_CLEAN;
		if (bp->b_flags & B_AGE)
			TAILQ_INSERT_HEAD(&bufqueues[bp->b_queue], bp, b_queuelink);
		else
			TAILQ_INSERT_TAIL(&bufqueues[bp->b_queue], bp, b_queuelink);
	}
	mtx_unlock(&bqlock);

	if ((bp->b_flags & B_INVAL) && (bp->b_flags & B_DELWRI))
		bundirty(bp);
	if ((bp->b_flags & B_INVAL) && bp->b_vp != nullptr)
		brelvp(bp);
	// The counterpart of the decrement in bremfree: a buffer still holding a delayed write does
	// not count as free.
	if (!(bp->b_flags & B_DELWRI))
		bufcountwakeup();
	if (bp->b_bufsize || bp->b_kvasize)
		bufspacewakeup();
	// These flags were orders for this one release, and left set they would govern the next
	// user's.
	bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF | B_DIRECT);
	if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_listflags & BX_VNDIRTY))
		panic("brelse: not dirty");
	// Has to be last, because another thread may take the buffer, or recycle it, as soon as the
	// lock is gone.
	BUF_UNLOCK(bp);
}

void bqrelse(struct buf *bp)
{
	KASSERT(!(bp->b_flags & (B_CLUSTER | B_PAGING)), ("bqrelse: inappropriate B_PAGING or B_CLUSTER bp %p", bp));
	// The quick release keeps contents and pages as they are and only queues the buffer; brelse is
	// for buffers that may have to be torn down.
	if (BUF_REFCNT(bp) > 1) {
		BUF_UNLOCK(bp);
		return;
	}
	mtx_lock(&bqlock);
	if (bp->b_flags & B_REMFREE)
		bremfreel(bp);
	if (bp->b_queue != BQ_NONE)
		panic("bqrelse: free buffer onto another queue???");
	if (bp->b_flags & B_DELWRI) {
		bp->b_queue = BQ_DIRTY;
		TAILQ_INSERT_TAIL(&bufqueues[BQ_DIRTY], bp, b_queuelink);
	} else if (!buf_page_count_severe() || bo_bkgrd_running(bp)) {
		bp->b_queue = BQ_CLEAN;
		TAILQ_INSERT_TAIL(&bufqueues[BQ_CLEAN], bp, b_queuelink);
	} else {
		// Memory is short: give the pages back now.
		mtx_unlock(&bqlock);
		brelse(bp);
		return;
	}
	mtx_unlock(&bqlock);
	if ((bp->b_flags & B_INVAL) || !(bp->b_flags & B_DELWRI))
		bufcountwakeup();
	if (bp->b_bufsize && !(bp->b_flags & B_DELWRI))
		bufspacewakeup();
	bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF);
	if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_listflags & BX_VNDIRTY))
		panic("bqrelse: not dirty");
	BUF_UNLOCK(bp);
}

// ---- Finding and recycling headers.

struct buf *incore(struct bufobj *bo, int64_t blkno)
{
	mtx_lock(bo->bo_mtx);
	// The buffer is returned unlocked and may be recycled once the mutex is dropped. The result
	// says whether the block had a header at that moment and is no licence to use it.
	struct buf *bp = gbincore(bo, blkno);
	mtx_unlock(bo->bo_mtx);
	return bp;
}

static bool bo_has_bkgrd(struct buf *bp)
{
	if (bp->b_bufobj == nullptr)
		return false;
	mtx_lock(bp->b_bufobj->bo_mtx);
	bool running = bo_bkgrd_running(bp);
	mtx_unlock(bp->b_bufobj->bo_mtx);
	return running;
}

static struct buf *getnewbuf(int slpflag, int slptimeo, int size, int maxsize)
{
	int defrag = 0;
	__atomic_add_fetch(&getnewbufcalls, 1, __ATOMIC_RELAXED);
	// Each pass through restart adds one, the first included, so one is taken off beforehand and a
	// call that succeeds at once leaves the restart count unchanged.
	__atomic_sub_fetch(&getnewbufrestarts, 1, __ATOMIC_RELAXED);
	(void)size;
restart:
	__atomic_add_fetch(&getnewbufrestarts, 1, __ATOMIC_RELAXED);
	mtx_lock(&bqlock);
	int qindex = BQ_NONE;
	// A free header that still has a range is the first choice, as it costs no new address space.
	// Next come clean buffers once bufspace has reached lobufspace, and headers without a range
	// only while the new one would still fit below hibufspace.
	struct buf *nbp = TAILQ_FIRST(&bufqueues[BQ_KVAONLY]);
	if (nbp != nullptr)
		qindex = BQ_KVAONLY;
	else {
		if (defrag || bufspace >= lobufspace) {
			qindex = BQ_CLEAN;
			nbp = TAILQ_FIRST(&bufqueues[BQ_CLEAN]);
		}
		if (nbp == nullptr && defrag == 0 && bufspace + maxsize < hibufspace) {
			qindex = BQ_EMPTY;
			nbp = TAILQ_FIRST(&bufqueues[BQ_EMPTY]);
		}
	}
	struct buf *bp = nullptr;
	while ((bp = nbp) != nullptr) {
		int qi = qindex;
		// The successor is noted before bp is touched, since the skips below go on with it. At the
		// end of a queue the search moves from empty to range-only to clean. Once bqlock has been
		// dropped nbp is no longer used: the code either restarts or leaves the loop.
		if ((nbp = TAILQ_NEXT(bp, b_queuelink)) == nullptr) {
			switch (qindex) {
			case BQ_EMPTY:
				qindex = BQ_KVAONLY;
				if ((nbp = TAILQ_FIRST(&bufqueues[BQ_KVAONLY])) != nullptr)
					break;
				[[fallthrough]];
			case BQ_KVAONLY:
				qindex = BQ_CLEAN;
				if ((nbp = TAILQ_FIRST(&bufqueues[BQ_CLEAN])) != nullptr)
					break;
				[[fallthrough]];
			default:
				break;
			}
		}
		if (defrag && bp->b_kvasize == 0) {
			printf("Warning: defrag empty buffer %p\n", (void *)bp);
			continue;
		}
		// bqlock is held, so there is no waiting for a buffer in use; it is passed over.
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		if (bo_has_bkgrd(bp)) {
			BUF_UNLOCK(bp);
			continue;
		}
		KASSERT(bp->b_queue == qi, ("getnewbuf: inconsistent queue %d bp %p", qi, bp));
		bremfreel(bp);
		mtx_unlock(&bqlock);
		if (qi == BQ_CLEAN) {
			if (bp->b_flags & B_VMIO) {
				// vfs_vmio_release keeps pages without valid bytes when B_ASYNC is set, so the
				// flag goes first to let them be freed.
				bp->b_flags &= ~B_ASYNC;
				vfs_vmio_release(bp);
			}
			if (bp->b_vp != nullptr)
				brelvp(bp);
		}
		if (bp->b_readcred != nullptr) {
			crfree(bp->b_readcred);
			bp->b_readcred = nullptr;
		}
		if (bp->b_writecred != nullptr) {
			crfree(bp->b_writecred);
			bp->b_writecred = nullptr;
		}
		if (!LIST_EMPTY(&bp->b_deps))
			buf_deps_fatal(bp);
		if (bo_bkgrd_running(bp))
			panic("losing buffer 3");
		// Must come before the flags are cleared, since allocbuf needs B_MALLOC to know where the
		// memory came from. The address range is left with the header for reuse.
		if (bp->b_bufsize)
			allocbuf(bp, 0);
		bp->b_flags = 0;
		bp->b_iostatus = 0;
		bp->b_listflags = 0;
		bp->b_objflags = 0;
		bp->b_vp = nullptr;
		bp->b_blkno = bp->b_lblkno = 0;
		bp->b_fileoffset = -1;
		bp->b_donefn = nullptr;
		bp->b_error = 0;
		bp->b_resid = 0;
		bp->b_bcount = 0;
		bp->b_npages = 0;
		bp->b_dirtyhi = bp->b_dirtylo = 0;
		bp->b_bufobj = nullptr;
		LIST_INIT(&bp->b_deps);

		// Earlier no hole was large enough. This header gives up its range, goes back on the empty
		// queue, and the search starts again in the hope that the freed space makes a hole.
		if (defrag) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			defrag = 0;
			goto restart;
		}
		// Threads sleeping on this lock wanted the block the header used to hold. Releasing it
		// wakes them, and LK_SLEEPFAIL makes getblk look the block up again.
		if (qi == BQ_CLEAN && BUF_LOCKWAITERS(bp)) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			goto restart;
		}
		// While flushing is on, each header found with a range is stripped of it and the search
		// repeats. It ends when a header without one turns up and bufspace is back under
		// lobufspace.
		if (bufspace >= hibufspace)
			flushingbufs = 1;
		if (flushingbufs && bp->b_kvasize != 0) {
			bp->b_flags |= B_INVAL;
			bfreekva(bp);
			brelse(bp);
			goto restart;
		}
		if (bufspace < lobufspace)
			flushingbufs = 0;
		break;
	}
	if (bp == nullptr) {
		int flags;
		const char *waitmsg;
		if (defrag) {
			flags = NEED_BUFSPACE;
			waitmsg = "nbufkv";
		} else if (bufspace >= hibufspace) {
			waitmsg = "nbufbs";
			flags = NEED_BUFSPACE;
		} else {
			waitmsg = "newbuf";
			flags = NEED_ANYBUF;
		}
		mtx_lock(&nblock);
		// The bit is set while bqlock is still held. A buffer released after the scan has to be
		// queued under that lock first, so its wakeup clears the bit and the loop below does not
		// sleep through it.
		needsbuffer |= flags;
		mtx_unlock(&nblock);
		mtx_unlock(&bqlock);
		bd_speedup_any();
		mtx_lock(&nblock);
		while (needsbuffer & flags) {
			// PDROP is masked out because nblock must be held again on return: the loop tests
			// needsbuffer and both exits unlock it.
			if (msleep(&needsbuffer, &nblock, (PRIBUF + slpflag) & ~PDROP, waitmsg, slptimeo) != 0) {
				mtx_unlock(&nblock);
				return nullptr;
			}
		}
		mtx_unlock(&nblock);
		// Even after a wakeup nothing has been reserved, so the caller gets null and decides
		// whether to try again; getblk also looks the block up again.
		return nullptr;
	}
	// Rounding ranges to multiples of BKVASIZE limits fragmentation and makes it likely that a
	// recycled header's range has just the right size and can be kept.
	maxsize = (maxsize + BKVAMASK) & ~BKVAMASK;
	if (maxsize != bp->b_kvasize) {
		bfreekva(bp);
		vm_offset_t addr = bufkva_alloc(bp, maxsize);
		if (addr == 0) {
			// No hole of that size: give up one clean header's range.
			__atomic_add_fetch(&bufdefragcnt, 1, __ATOMIC_RELAXED);
			defrag = 1;
			bp->b_flags |= B_INVAL;
			brelse(bp);
			goto restart;
		}
		bp->b_kvaaddr = addr;
		bp->b_kvasize = maxsize;
		__atomic_add_fetch(&bufspace, maxsize, __ATOMIC_RELAXED);
		__atomic_add_fetch(&bufreusecnt, 1, __ATOMIC_RELAXED);
	}
	bp->b_savedata = bp->b_data = (char *)bp->b_kvaaddr;
	return bp;
}

struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags)
{
	if (size > MAXBSIZE)
		panic("getblk: size(%d) > MAXBSIZE(%d)\n", size, MAXBSIZE);
	struct bufobj *bo = &vp->v_bufobj;
	struct buf *bp;
loop:
	if (numfreebuffers == 0) {
		// An idle thread must not sleep, so it goes without a buffer.
		if (curthread->td_flags & TDF_IDLETD)
			return nullptr;
		mtx_lock(&nblock);
		needsbuffer |= NEED_ANYBUF;
		mtx_unlock(&nblock);
	}
	VI_LOCK(vp);
	bp = gbincore(bo, blkno);
	if (bp != nullptr) {
		// LK_INTERLOCK hands the vnode's mutex to the lock code, so the buffer cannot change
		// identity between lookup and lock. LK_SLEEPFAIL turns any sleep into ENOLCK, after which
		// the block is looked up afresh, because the header may by then hold something else.
		u_int lockflags = LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK;
		if (flags & GETBLK_NOWAIT)
			lockflags |= LK_NOWAIT;
		int error = BUF_TIMELOCK(bp, lockflags, VI_MTX(vp), slpflag, slptimeo);
		if (error == ENOLCK)
			goto loop;
		if (error != 0)
			return nullptr;
		// An invalid buffer has to be read again. A valid one outside the VM system is cached by
		// definition, while a VM-backed one keeps the B_CACHE that the state of its pages gave it.
		if (bp->b_flags & B_INVAL)
			bp->b_flags &= ~B_CACHE;
		else if ((bp->b_flags & (B_VMIO | B_INVAL)) == 0)
			bp->b_flags |= B_CACHE;
		bremfree(bp);
		if (bp->b_bcount != size) {
			if (!(bp->b_flags & B_VMIO) || size > bp->b_kvasize) {
				// The old buffer cannot take the new size. If it holds unwritten data it is
				// written first, with B_NOCACHE so that it is discarded afterwards; otherwise it
				// is released at once. The loop then makes a new one.
				if ((bp->b_flags & B_DELWRI) || !LIST_EMPTY(&bp->b_deps)) {
					bp->b_flags |= B_NOCACHE;
					bp->b_bufobj->bo_ops->bop_write(bp);
				} else {
					bp->b_flags |= B_RELBUF;
					brelse(bp);
				}
				goto loop;
			}
			allocbuf(bp, size);
		}
		// Dirty but not wholly valid: the caller would read the block in and overwrite the
		// unwritten part. It is therefore written out and dropped first, and the lookup repeated.
		if ((bp->b_flags & (B_CACHE | B_DELWRI)) == B_DELWRI) {
			bp->b_flags |= B_NOCACHE;
			bp->b_bufobj->bo_ops->bop_write(bp);
			goto loop;
		}
		// A leftover B_DONE would make the next bufwait return before the transfer has finished.
		bp->b_flags &= ~B_DONE;
		return bp;
	}
	VI_UNLOCK(vp);
	if (flags & GETBLK_NOCREATE)
		return nullptr;
	int bsize = bo->bo_bsize > 0 ? bo->bo_bsize : DEV_BSIZE_BUF;
	int64_t offset = blkno * bsize;
	bool vmio = bo->bo_object != nullptr;
	// The range of a VM-backed buffer starts on a page boundary, so the block's offset in its page
	// is added: 8192 bytes starting 1024 into a 4096-byte page ask for 9216.
	int maxsize = vmio ? size + (int)(offset & PAGE_MASK) : size;
	maxsize = imax(maxsize, bsize);
	bp = getnewbuf(slpflag, slptimeo, size, maxsize);
	if (bp == nullptr) {
		// With a sleep flag or timeout the null may mean a signal or an expired wait, so it is
		// passed on. Otherwise it only means that the wait is over and the search can be repeated.
		if (slpflag || slptimeo)
			return nullptr;
		goto loop;
	}
	// getnewbuf may have slept with the vnode unlocked. The second lookup and bgetvp share one
	// hold of the mutex, so two buffers for the same block cannot be entered.
	VI_LOCK(vp);
	if (gbincore(bo, blkno) != nullptr) {
		// Another thread made the block meanwhile: it wins.
		VI_UNLOCK(vp);
		bp->b_flags |= B_INVAL;
		brelse(bp);
		goto loop;
	}
	bp->b_blkno = bp->b_lblkno = blkno;
	bp->b_fileoffset = offset;
	bgetvp(vp, bp);
	VI_UNLOCK(vp);
	if (vmio)
		bp->b_flags |= B_VMIO;
	else
		bp->b_flags &= ~B_VMIO;
	allocbuf(bp, size);
	bp->b_flags &= ~B_DONE;
	return bp;
}

struct buf *geteblk(int size)
{
	struct buf *bp;
	int maxsize = (size + BKVAMASK) & ~BKVAMASK;
	while ((bp = getnewbuf(0, 0, size, maxsize)) == nullptr)
		continue;
	allocbuf(bp, size);
	// The buffer stands for no block of any vnode, so it is marked invalid and the next brelse
	// discards its contents.
	bp->b_flags |= B_INVAL;
	return bp;
}

// ---- Reads.

void count_block(bool out)
{
	struct thread *td = curthread;
	if (td == nullptr || (td->td_flags & TDF_IDLETD) || td->td_proc == nullptr || td->td_proc->p_stats == nullptr)
		return;
	if (out)
		td->td_proc->p_stats->p_ru.ru_oublock++;
	else
		td->td_proc->p_stats->p_ru.ru_inblock++;
}

static void buf_start_read(struct buf *bp, struct ucred *cred)
{
	count_block(false);
	bp->b_iocmd = BIO_IOCMD_READ;
	bp->b_flags &= ~B_INVAL;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	// Takes a reference on the first reader's credential; getnewbuf drops it when the header is
	// recycled.
	if (bp->b_readcred == nullptr && cred != nullptr)
		bp->b_readcred = crhold(cred);
	vfs_busy_pages(bp, 0);
	bp->b_diskoffset = bp->b_blkno * DEV_BSIZE_BUF;
}

// Every piece of the block is already valid in the VM object.
static bool inmem(struct vnode *vp, int64_t blkno)
{
	// A header for the block is enough, whatever its state: somebody is already dealing with it,
	// so read-ahead has nothing to add.
	if (incore(&vp->v_bufobj, blkno) != nullptr)
		return true;
	struct vm_object *obj = (struct vm_object *)vp->v_bufobj.bo_object;
	if (vp->v_mount == nullptr || obj == nullptr)
		return false;
	int size = (int)vp->v_mount->mnt_stat.f_iosize;
	int64_t off = blkno * size;
	mtx_lock(&vm_page_queue_mtx);
	bool all = true;
	for (int toff = 0; toff < size; ) {
		struct vm_page *m = vm_page_lookup(obj, (uint64_t)((off + toff) >> PAGE_SHIFT));
		int poff = (int)((off + toff) & PAGE_MASK);
		int tinc = imin(size - toff, PAGE_SIZE - poff);
		if (m == nullptr || !vm_page_is_valid(m, poff, tinc)) {
			all = false;
			break;
		}
		toff += tinc;
	}
	mtx_unlock(&vm_page_queue_mtx);
	return all;
}

int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno, int *rabsize, int cnt, struct ucred *cred,
    struct buf **bpp)
{
	struct buf *bp = getblk(vp, blkno, size, 0, 0, 0);
	*bpp = bp;
	bool readwait = false;
	if (!(bp->b_flags & B_CACHE)) {
		buf_start_read(bp, cred);
		bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
		readwait = true;
	}
	// Read-ahead starts before the wait for the main block, so the transfers can overlap. Blocks
	// already in memory are skipped, and the others are released by their own completion.
	for (int i = 0; i < cnt; i++, rablkno++, rabsize++) {
		if (inmem(vp, *rablkno))
			continue;
		struct buf *rabp = getblk(vp, *rablkno, *rabsize, 0, 0, 0);
		if (!(rabp->b_flags & B_CACHE)) {
			rabp->b_flags |= B_ASYNC;
			buf_start_read(rabp, cred);
			BUF_KERNPROC(rabp);
			rabp->b_bufobj->bo_ops->bop_strategy(rabp->b_bufobj, rabp);
		} else
			brelse(rabp);
	}
	// Waits only if a read was started here. On an error the buffer is still locked and stored in
	// *bpp, so the caller has to release it in that case too.
	return readwait ? bufwait(bp) : 0;
}

int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred, struct buf **bpp)
{
	return breadn(vp, blkno, size, nullptr, nullptr, 0, cred, bpp);
}

// ---- Writes.

int bufwrite(struct buf *bp)
{
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return 0;
	}
	// Kept aside because an asynchronous buffer may be completed, released and reused before the
	// strategy call returns; bp must not be looked at after that.
	uint32_t oldflags = bp->b_flags;
	if (BUF_REFCNT(bp) == 0)
		panic("bufwrite: buffer is not busy???");
	// Taken off the dirty count before the transfer, so that the buffer can be dirtied anew by
	// whatever its completion does, such as brelse after a failed write.
	bundirty(bp);
	bp->b_flags &= ~B_DONE;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	bp->b_flags |= B_CACHE;
	bp->b_iocmd = BIO_IOCMD_WRITE;
	// Counted before the start; bufdone drops it once the write is over, and bufobj_wwait sleeps
	// until the count is zero.
	bufobj_wref(bp->b_bufobj);
	vfs_busy_pages(bp, 1);
	bp->b_runningspace = bp->b_bufsize;
	__atomic_add_fetch(&runningbufspace, (int)bp->b_runningspace, __ATOMIC_RELAXED);
	count_block(true);
	if (oldflags & B_ASYNC)
		BUF_KERNPROC(bp);
	bp->b_diskoffset = bp->b_blkno * DEV_BSIZE_BUF;
	// Changes whose prerequisites are not on disk are held back from this write.
	if (!LIST_EMPTY(&bp->b_deps) && bioops.io_start != nullptr)
		bioops.io_start(bp);
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	if (!(oldflags & B_ASYNC)) {
		int rtval = bufwait(bp);
		brelse(bp);
		return rtval;
	}
	// Asynchronous writers pay for their I/O here by waiting while too much is in flight. The
	// buffer daemon is exempt, because it still holds a vnode lock at this point and does its
	// waiting in flushbufqueues.
	if (!(curthread->td_pflags & TDP_NORUNNINGBUF))
		waitrunningbufspace();
	return 0;
}

int bwrite(struct buf *bp)
{
	return bp->b_bufobj->bo_ops->bop_write(bp);
}

void bawrite(struct buf *bp)
{
	bp->b_flags |= B_ASYNC;
	(void)bwrite(bp);
}

void bdirty(struct buf *bp)
{
	bp->b_flags &= ~B_RELBUF;
	bp->b_iocmd = BIO_IOCMD_WRITE;
	// A buffer that is already dirty is not counted or moved a second time, so repeated calls are
	// harmless.
	if (!(bp->b_flags & B_DELWRI)) {
		bp->b_flags |= B_DELWRI;
		reassignbuf(bp);
		__atomic_add_fetch(&numdirtybuffers, 1, __ATOMIC_RELAXED);
		bd_speedup_dirty();
	}
}

void bundirty(struct buf *bp)
{
	if (bp->b_flags & B_DELWRI) {
		bp->b_flags &= ~B_DELWRI;
		reassignbuf(bp);
		__atomic_sub_fetch(&numdirtybuffers, 1, __ATOMIC_RELAXED);
		numdirtywakeup(lodirtybuffers);
	}
	bp->b_flags &= ~B_DEFERRED;
}

static int buf_countdeps(struct buf *bp)
{
	return bioops.io_countdeps != nullptr && !LIST_EMPTY(&bp->b_deps) ? bioops.io_countdeps(bp, 0) : 0;
}

// Too many dirty buffers on this object: sync it, or write one other
// buffer of it now.
static void bdwrite_limit(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	struct vnode *vp = bp->b_vp;
	mtx_lock(bo->bo_mtx);
	// Above the threshold one other buffer is written; more than 10 above it, the whole vnode is
	// synced without waiting. With a threshold of 243, that means from 244 and from 254 dirty
	// buffers.
	if (bo->bo_dirty.bv_cnt > dirtybufthresh + 10) {
		mtx_unlock(bo->bo_mtx);
		(void)VOP_FSYNC(vp, MNT_NOWAIT, curthread);
		altbufferflushes++;
		return;
	}
	if (bo->bo_dirty.bv_cnt > dirtybufthresh) {
		struct buf *nbp;
		TAILQ_FOREACH(nbp, &bo->bo_dirty.bv_hd, b_objlink) {
			if (bo_bkgrd_running(nbp) || BUF_LOCK(nbp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
				continue;
			if (bp == nbp)
				panic("bdwrite: found ourselves");
			// The mutex is released before the hooks and writes below, which may take it
			// themselves.
			mtx_unlock(bo->bo_mtx);
			if (buf_countdeps(nbp)) {
				BUF_UNLOCK(nbp);
				mtx_lock(bo->bo_mtx);
				continue;
			}
			// vfs_bio_awrite takes the buffer off its queue itself, so bremfree is called only in
			// the other branch.
			if (nbp->b_flags & B_CLUSTEROK)
				vfs_bio_awrite(nbp);
			else {
				bremfree(nbp);
				bawrite(nbp);
			}
			dirtybufferflushes++;
			return;
		}
	}
	mtx_unlock(bo->bo_mtx);
}

void bdwrite(struct buf *bp)
{
	KASSERT(BUF_REFCNT(bp) != 0, ("bdwrite: buffer is not busy"));
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return;
	}
	struct thread *td = curthread;
	// The flushing in bdwrite_limit can itself lead to bdwrite. The flag makes such an inner call
	// skip the limit, so the recursion stops at one level.
	if (!(td->td_pflags & (TDP_COWINPROGRESS | TDP_INBDFLUSH))) {
		td->td_pflags |= TDP_INBDFLUSH;
		bdwrite_limit(bp);
		td->td_pflags &= ~TDP_INBDFLUSH;
	} else
		recursiveflushes++;
	bdirty(bp);
	bp->b_flags |= B_CACHE;
	struct vnode *vp = bp->b_vp;
	// Equal numbers mean the block has not been mapped to the device yet. Doing it now lets
	// neighbours be joined later, as vfs_bio_clusterable refuses buffers whose numbers are still
	// equal.
	if (vp->v_type != VCHR && bp->b_lblkno == bp->b_blkno) {
		int64_t bn;
		struct vop_bmap_args a = {&vop_bmap_desc, vp, bp->b_lblkno, nullptr, &bn, nullptr, nullptr};
		if (VOP_BMAP_AP(&a) == 0)
			bp->b_blkno = bn;
	}
	vfs_setdirty(bp);
	if (bp->b_flags & B_VMIO) {
		// Bounced bytes go to the pages so that mappings of the file see them. The pages are then
		// marked clean: the buffer's B_DELWRI now carries the duty to write, and the pages need
		// not be written on their own.
		buf_bounce_flush(bp);
		mtx_lock(&vm_page_queue_mtx);
		int64_t foff = bp->b_fileoffset;
		for (int i = 0; i < bp->b_npages; i++) {
			vfs_page_set_validclean(bp, foff, bp->b_pages[i]);
			foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	// Releases the lock, so bp may not be used after this.
	bqrelse(bp);
	bd_speedup_dirty();
}

// Block lbn of vp is a delayed write that can go in one transfer with bp,
// lying delta blocks from it on the device.
static bool vfs_bio_clusterable(struct buf *bp, struct vnode *vp, int64_t lbn, int64_t delta, int size)
{
	// The caller holds the vnode's mutex, which gbincore needs, so the buffer lock is only tried
	// and not waited for.
	struct buf *bpa = gbincore(&vp->v_bufobj, lbn);
	if (bpa == nullptr || BUF_LOCK(bpa, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
		return false;
	// The neighbour must be a valid delayed write of full size, mapped, and exactly delta blocks
	// away on the device. With a block of 16 device units, delta -1 requires a b_blkno 16 lower.
	bool ok = (bpa->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL)) == (B_DELWRI | B_CLUSTEROK) &&
	    bpa->b_bufsize == size && bpa->b_blkno != bpa->b_lblkno &&
	    bpa->b_blkno == bp->b_blkno + delta * (size / DEV_BSIZE_BUF);
	// The lock is not kept, so the answer is only advice for sizing the cluster.
	BUF_UNLOCK(bpa);
	return ok;
}

// A delayed write going out now takes its contiguous dirty neighbours
// with it.
int vfs_bio_awrite(struct buf *bp)
{
	struct vnode *vp = bp->b_vp;
	if (vp != nullptr && vp->v_type == VREG && vp->v_mount != nullptr &&
	    (bp->b_flags & (B_CLUSTEROK | B_INVAL)) == B_CLUSTEROK && vp->v_mount->mnt_stat.f_iosize > 0) {
		int size = (int)vp->v_mount->mnt_stat.f_iosize;
		// A cluster is at most 131072 bytes, so 8 blocks of 16384.
		int maxcl = 131072 / size;
		int64_t lblkno = bp->b_lblkno;
		int i, j;
		VI_LOCK(vp);
		for (i = 1; i < maxcl; i++)
			if (!vfs_bio_clusterable(bp, vp, lblkno + i, i, size))
				break;
		for (j = 1; i + j <= maxcl && j <= lblkno; j++)
			if (!vfs_bio_clusterable(bp, vp, lblkno - j, -j, size))
				break;
		VI_UNLOCK(vp);
		// i and j both count bp itself, hence the minus one. Two suitable blocks after bp and one
		// before leave i at 3 and j at 2: 4 blocks starting at lblkno - 1.
		int ncl = i + j - 1;
		if (ncl > 1) {
			// cluster_wbuild works from block numbers and locks the buffers for itself, so bp is
			// let go first.
			BUF_UNLOCK(bp);
			return cluster_wbuild(vp, size, lblkno - j + 1, ncl);
		}
	}
	bremfree(bp);
	bp->b_flags |= B_ASYNC;
	// Read before the write starts, because the buffer may be gone when bwrite returns.
	int nwritten = (int)bp->b_bufsize;
	(void)bwrite(bp);
	return nwritten;
}

// ---- Completion.

void bufdone(struct buf *bp)
{
	KASSERT(BUF_REFCNT(bp) > 0, ("biodone: bp %p not busy %d", bp, BUF_REFCNT(bp)));
	KASSERT(!(bp->b_flags & B_DONE), ("biodone: bp %p already done", bp));
	runningbufwakeup(bp);
	// Saved now, since the buffer may be released and reused before the write is dropped from its
	// object's count.
	struct bufobj *dropobj = bp->b_iocmd == BIO_IOCMD_WRITE ? bp->b_bufobj : nullptr;
	if (bp->b_donefn != nullptr) {
		void (*fn)(struct buf *) = bp->b_donefn;
		// The hook is cleared before the call so that it runs once. It takes over the completion:
		// none of the page and release work below is done for it.
		bp->b_donefn = nullptr;
		fn(bp);
		if (dropobj != nullptr)
			bufobj_wdrop(dropobj);
		return;
	}
	// A cached block is whole or not at all: a transfer the device cut
	// short (at or past its end) fails, so a read never leaves stale bytes
	// cached as the disk's and a write is not taken as done. Paging and
	// raw transfers read the residual themselves.
	if (!(bp->b_flags & B_PAGING) && !(bp->b_iostatus & BIO_IOERROR) && bp->b_resid != 0) {
		bp->b_iostatus |= BIO_IOERROR;
		bp->b_error = EIO;
	}
	if (!LIST_EMPTY(&bp->b_deps) && bioops.io_complete != nullptr)
		bioops.io_complete(bp);
	if (bp->b_flags & B_VMIO) {
		struct vm_object *obj = (struct vm_object *)bp->b_bufobj->bo_object;
		long iosize = bp->b_bcount - bp->b_resid;
		bool isread = bp->b_iocmd == BIO_IOCMD_READ;
		if (isread && !(bp->b_flags & (B_INVAL | B_NOCACHE)) && !(bp->b_iostatus & BIO_IOERROR))
			bp->b_flags |= B_CACHE;
		mtx_lock(&vm_page_queue_mtx);
		uint64_t base = (uint64_t)(bp->b_fileoffset >> PAGE_SHIFT);
		int64_t foff = bp->b_fileoffset;
		for (int i = 0; i < bp->b_npages; i++) {
			// The part of the transfer in this page: with 8192 bytes starting 1024 into a
			// 4096-byte page, the pages get 3072, 4096 and 1024.
			long resid = ((foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK) - foff;
			if (resid > iosize)
				resid = iosize;
			struct vm_page *m = bp->b_pages[i];
			if (m == bogus_page) {
				m = vm_page_lookup(obj, base + (uint64_t)i);
				if (m == nullptr)
					panic("biodone: page disappeared!");
				bp->b_pages[i] = m;
				// The page kept its own, possibly newer, bytes during the read, so they replace
				// what the device put in the range; for the other pages the copy goes from the
				// range to the page.
				if (buf_bounced(bp))
					bounce_copy(bp, i, false);
			} else {
				if (isread && buf_bounced(bp) && !(bp->b_iostatus & BIO_IOERROR))
					bounce_copy(bp, i, true);
				if (isread && resid > 0)
					vfs_page_set_validclean(bp, foff, m);
			}
			if (m->busy == 0) {
				printf("biodone: page busy < 0, pindex: %d, foff: 0x(%x,%x), resid: %d, index: %d\n",
				    (int)m->pindex, (int)(foff >> 32), (int)(foff & 0xffffffff), (int)resid, i);
				if (!vp_is_disk(bp->b_vp))
					printf(" iosize: %jd, lblkno: %jd, flags: 0x%x, npages: %d\n", (intmax_t)bp->b_bcount,
					    (intmax_t)bp->b_lblkno, bp->b_flags, bp->b_npages);
				else
					printf(" VDEV, lblkno: %jd, flags: 0x%x, npages: %d\n", (intmax_t)bp->b_lblkno,
					    bp->b_flags, bp->b_npages);
				printf(" valid: 0x%lx, dirty: 0x%lx, wired: %d\n", (u_long)m->valid, (u_long)m->dirty,
				    m->wire_count);
				panic("biodone: page busy < 0\n");
			}
			// Matches the counts vfs_busy_pages took for this page; the check above stops the
			// kernel before the count could go below zero.
			vm_page_io_finish(m);
			vm_object_pip_wakeup(obj);
			foff = (foff + PAGE_SIZE) & ~(int64_t)PAGE_MASK;
			iosize -= resid;
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	// Nobody waits for an asynchronous transfer, so its completion releases the buffer. In the
	// other case bdone only wakes the waiter, which still owns the buffer and releases it.
	if (bp->b_flags & B_ASYNC) {
		if ((bp->b_flags & (B_NOCACHE | B_INVAL | B_RELBUF)) || (bp->b_iostatus & BIO_IOERROR))
			brelse(bp);
		else
			bqrelse(bp);
	} else
		bdone(bp);
	if (dropobj != nullptr)
		bufobj_wdrop(dropobj);
}

void bdone(struct buf *bp)
{
	mtx_lock(&bdonelock);
	// Set under the same mutex under which bwait tests it, so the wakeup cannot fall between a
	// waiter's test and its sleep.
	bp->b_flags |= B_DONE;
	wakeup(bp);
	mtx_unlock(&bdonelock);
}

void bwait(struct buf *bp, int pri, const char *wchan)
{
	mtx_lock(&bdonelock);
	while (!(bp->b_flags & B_DONE))
		msleep(bp, &bdonelock, pri, wchan, 0);
	mtx_unlock(&bdonelock);
}

int bufwait(struct buf *bp)
{
	bwait(bp, PRIBIO, bp->b_iocmd == BIO_IOCMD_READ ? "biord" : "biowr");
	if (bp->b_flags & B_EINTR) {
		bp->b_flags &= ~B_EINTR;
		return EINTR;
	}
	// An error mark without a number is reported as EIO, so a failed transfer never returns zero
	// here.
	if (bp->b_iostatus & BIO_IOERROR)
		return bp->b_error != 0 ? bp->b_error : EIO;
	return 0;
}

void bufdonebio(struct bio *bip)
{
	struct buf *bp = (struct buf *)bip->bio_caller2;
	bp->b_resid = bip->bio_resid;
	bp->b_iostatus = bip->bio_flags;
	bp->b_error = bip->bio_error;
	// An error number alone is enough to mark the transfer as failed, even if the flags do not say
	// so.
	if (bp->b_error != 0)
		bp->b_iostatus |= BIO_IOERROR;
	bufdone(bp);
	g_destroy_bio(bip);
}

void dev_strategy(struct cdev *dev, struct buf *bp)
{
	if (bp->b_iocmd != BIO_IOCMD_READ && bp->b_iocmd != BIO_IOCMD_WRITE)
		panic("b_iocmd botch");
	struct bio *bip;
	// No bio to be had: try again after a tenth of a second. With hz below 10 the division gives
	// 0, which would mean sleeping without a time limit, so at least one tick is used.
	while ((bip = g_new_bio()) == nullptr)
		tsleep(&bip, PRIBIO, "dev_strat", hz / 10 > 0 ? hz / 10 : 1);
	bip->bio_cmd = bp->b_iocmd;
	bip->bio_offset = bp->b_diskoffset;
	bip->bio_length = bp->b_bcount;
	bip->bio_bcount = (uint32_t)bp->b_bcount;
	bip->bio_data = bp->b_data;
	bip->bio_done = bufdonebio;
	bip->bio_caller2 = bp;
	bip->bio_dev = dev;
	struct cdevsw *csw = dev->si_devsw;
	// A device without a strategy routine still goes through bufdone, so waiters are woken and
	// page and write counts are settled as for any other failure.
	if (csw == nullptr || csw->d_strategy == nullptr) {
		bp->b_error = ENXIO;
		bp->b_iostatus = BIO_IOERROR;
		g_destroy_bio(bip);
		bufdone(bp);
		return;
	}
	csw->d_strategy(bip);
}

void bufstrategy(struct bufobj *bo, struct buf *bp)
{
	struct vnode *vp = (struct vnode *)bo->bo_private;
	struct vop_strategy_args a = {&vop_strategy_desc, vp, bp};
	int error = VOP_STRATEGY_AP(&a);
	if (error != 0 && !(bp->b_flags & B_DONE) && bp->b_iostatus == 0) {
		// A vnode without a strategy never completes the buffer itself.
		bp->b_error = error;
		bp->b_iostatus |= BIO_IOERROR;
		bufdone(bp);
	}
}

int bufsync(struct bufobj *bo, int waitfor, struct thread *td)
{
	return VOP_FSYNC((struct vnode *)bo->bo_private, waitfor, td);
}

// The calls behind bop_write, bop_strategy and bop_sync. bwrite, getblk and the read paths go
// through this table, so a buffer object with another table gets its own behaviour.
struct buf_ops buf_ops_bio = {"buf_ops_bio", bufwrite, bufstrategy, bufsync};

// ---- Writes in flight of a buffer object.

void bufobj_wrefl(struct bufobj *bo)
{
	bo->bo_numoutput++;
}

void bufobj_wref(struct bufobj *bo)
{
	mtx_lock(bo->bo_mtx);
	bufobj_wrefl(bo);
	mtx_unlock(bo->bo_mtx);
}

void bufobj_wdrop(struct bufobj *bo)
{
	mtx_lock(bo->bo_mtx);
	KASSERT(bo->bo_numoutput > 0, ("bufobj_wdrop non-positive count"));
	// Waiters are woken only when the last write is over, and only if bufobj_wwait announced
	// itself with the flag.
	if (--bo->bo_numoutput == 0 && (bo->bo_flag & BO_WWAIT)) {
		bo->bo_flag &= ~BO_WWAIT;
		wakeup(&bo->bo_numoutput);
	}
	mtx_unlock(bo->bo_mtx);
}

int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo)
{
	// The caller holds bo_mtx, which msleep gives up while asleep and takes again. The flag is set
	// on each turn because the waker clears it; a signal or timeout ends the wait with its error
	// while writes are still out.
	while (bo->bo_numoutput) {
		bo->bo_flag |= BO_WWAIT;
		int error = msleep(&bo->bo_numoutput, bo->bo_mtx, slpflag | (PRIBIO + 1), "bo_wwait", timeo);
		if (error != 0)
			return error;
	}
	return 0;
}

// ---- The buffer daemon.

static void bd_speedup_any(void)
{
	if (numdirtybuffers > 0)
		bd_wakeup(1);
}

static int flushbufqueues(int flushdeps)
{
	// The excess over the low mark: 500 dirty buffers with a mark of 135 give 365. A pass that
	// accepts dependencies aims for half, 182, as such writes may have to be repeated.
	int target = numdirtybuffers - lodirtybuffers;
	if (flushdeps && target > 2)
		target /= 2;
	int flushed = 0;
	struct buf sentinel;
	bzero(&sentinel, sizeof(sentinel));
	sentinel.b_queue = BQ_DIRTY;
	mtx_lock(&bqlock);
	// Marks the end of the queue as it is now. Each buffer looked at is moved behind the marker,
	// so a pass sees each one at most once and ends even if none can be written.
	TAILQ_INSERT_TAIL(&bufqueues[BQ_DIRTY], &sentinel, b_queuelink);
	while (flushed != target) {
		struct buf *bp = TAILQ_FIRST(&bufqueues[BQ_DIRTY]);
		if (bp == &sentinel)
			break;
		TAILQ_REMOVE(&bufqueues[BQ_DIRTY], bp, b_queuelink);
		TAILQ_INSERT_TAIL(&bufqueues[BQ_DIRTY], bp, b_queuelink);
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		if (bo_bkgrd_running(bp) || !(bp->b_flags & B_DELWRI)) {
			BUF_UNLOCK(bp);
			continue;
		}
		// Invalid data need not be written; releasing the buffer takes it off the dirty count just
		// the same.
		if (bp->b_flags & B_INVAL) {
			bremfreel(bp);
			mtx_unlock(&bqlock);
			brelse(bp);
			flushed++;
			numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
			mtx_lock(&bqlock);
			continue;
		}
		int hasdeps = 0;
		if (buf_countdeps(bp)) {
			// Writing a buffer with dependencies may cost a rollback and a second write, so it
			// waits for a pass that allows it.
			if (!flushdeps) {
				BUF_UNLOCK(bp);
				continue;
			}
			hasdeps = 1;
		}
		// Kept in a local because bp is gone after the write, when the vnode is unlocked. The
		// vnode lock is normally taken before the buffer's; here the order is reversed, so it may
		// only be tried.
		struct vnode *vp = bp->b_vp;
		// Write suspension comes with the file systems that suspend.
		if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, curthread) != 0) {
			BUF_UNLOCK(bp);
			continue;
		}
		mtx_unlock(&bqlock);
		vfs_bio_awrite(bp);
		VOP_UNLOCK(vp, 0, curthread);
		flushwithdeps += hasdeps;
		flushed++;
		// Done here, after the vnode is unlocked, because the daemon's thread flag makes bufwrite
		// skip this wait.
		waitrunningbufspace();
		numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
		mtx_lock(&bqlock);
	}
	// The marker lives on this function's stack and has to leave the queue before the return.
	TAILQ_REMOVE(&bufqueues[BQ_DIRTY], &sentinel, b_queuelink);
	mtx_unlock(&bqlock);
	return flushed;
}

// Wakes the daemon so that it reaches its suspension point now.
static void buf_daemon_shutdown(void *arg, int howto)
{
	mtx_lock(&bdlock);
	bd_request = 1;
	wakeup(&bd_request);
	mtx_unlock(&bdlock);
	kproc_shutdown(arg, howto);
}

static void buf_daemon(void)
{
	mtx_lock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, buf_daemon_shutdown, &bufdaemonproc, SHUTDOWN_PRI_LAST);
	// Lets bufwrite return without waiting while the daemon holds a vnode lock.
	curthread->td_pflags |= TDP_NORUNNINGBUF;
	mtx_lock(&bdlock);
	for (;;) {
		// Cleared before the work starts, so a request that arrives during the round is recorded
		// anew.
		bd_request = 0;
		mtx_unlock(&bdlock);
		kthread_suspend_check(bufdaemonproc);
		while (numdirtybuffers > lodirtybuffers) {
			// Plain buffers come first. Only when none of them could be written does one pass take
			// those with dependencies, and the daemon then rests whatever it achieved.
			if (flushbufqueues(0) == 0) {
				if (flushbufqueues(1) == 0)
					break;
				// One pass with rollbacks allowed, then rest.
				break;
			}
			kern_yield(curthread);
		}
		mtx_lock(&bdlock);
		// At or under the low mark the daemon sleeps up to a second or until bd_wakeup. Otherwise
		// it could not write enough, and it tries again after a tenth of a second, by when locks
		// may have been released.
		if (numdirtybuffers <= lodirtybuffers) {
			bd_request = 0;
			msleep(&bd_request, &bdlock, PVM, "psleep", hz);
		} else
			msleep(&bd_request, &bdlock, PVM, "qsleep", hz / 10 > 0 ? hz / 10 : 1);
	}
}

static struct kproc_desc buf_kp = {"bufdaemon", buf_daemon, &bufdaemonproc};
KPROC_START(bufdaemon, SI_SUB_KTHREAD_BUF, SI_ORDER_FIRST, &buf_kp);

// ---- The shutdown's count.

int buf_count_busy(int panicking)
{
	int nbusy = 0;
	for (int i = nbuf - 1; i >= 0; i--) {
		struct buf *bp = &buf[i];
		// A valid, non-persistent buffer counts while it is locked, or in any case during a panic.
		// The second test adds unlocked buffers that still hold a delayed write.
		if ((bp->b_flags & (B_INVAL | B_PERSISTENT)) == 0 && (panicking || BUF_REFCNT(bp) > 0))
			nbusy++;
		else if ((bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI)
			nbusy++;
	}
	return nbusy;
}

// ---- The VM object of a buffer object.

void bufobj_vm_pip_wait(struct vm_object *obj, const char *wmesg)
{
	mtx_lock(&vm_page_queue_mtx);
	// The count is changed under this same mutex by vfs_busy_pages and bufdone. It is tested again
	// after each wakeup, since other transfers may still be running.
	while (obj->paging_in_progress > 0)
		msleep(obj, &vm_page_queue_mtx, PVM, wmesg, 0);
	mtx_unlock(&vm_page_queue_mtx);
}

void bufobj_vm_remove_pages(struct vm_object *obj, uint64_t from)
{
	mtx_lock(&vm_page_queue_mtx);
	struct vm_page *next;
	for (struct vm_page *m = obj->memq_first; m != nullptr; m = next) {
		// Read before the page is freed, as its link is no longer valid afterwards.
		next = m->listq_next;
		// Pages wired by a buffer, held by a raw transfer or busy stay behind, so after the call
		// the object may still have pages at or beyond from.
		if (m->pindex < from || m->wire_count != 0 || m->hold_count != 0 || (m->flags & PG_BUSY) || m->busy)
			continue;
		vm_page_free(m);
	}
	mtx_unlock(&vm_page_queue_mtx);
}
