// Temporary single-page kernel mappings (sf_buf): a window of nsfbufs
// kernel pages reserved at start-up, each buffer one window page. Buffers
// are found by page in a hash of active buffers; a freed buffer goes to the
// tail of the free list still mapped, so the least recently freed one is
// reused first and a page mapped again soon needs no new mapping.
#include "machine/pmap.h"
#include "machine/sf_buf.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

int nsfbufs;
int nsfbufsused;
int nsfbufspeak;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufs, CTLFLAG_RD, &nsfbufs, 0, "Maximum number of sendfile(2) sf_bufs available");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufsused, CTLFLAG_RD, &nsfbufsused, 0, "Number of sendfile(2) sf_bufs in use");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufspeak, CTLFLAG_RD, &nsfbufspeak, 0, "Number of sendfile(2) sf_bufs at peak usage");

namespace {

LIST_HEAD(sf_head, sf_buf);

struct sf_head *sf_buf_active;
u_long sf_buf_hashmask;
TAILQ_HEAD(sf_freelist, sf_buf) sf_buf_freelist = TAILQ_HEAD_INITIALIZER(sf_buf_freelist);
int sf_buf_alloc_want;
struct mtx sf_buf_lock;

// One buffer is all any caller holds at a time.
constexpr quad_t NSFBUFS_MIN = 1;

// The loader's count, bounded by what the kernel map and memory can give.
void sf_buf_size(void)
{
	quad_t want = (quad_t)maxusers * 16 + 512;
	getenv_quad("kern.ipc.nsfbufs", &want);
	// half the kernel map's largest run, as the other windows take
	quad_t most = (quad_t)(vm_map_largest_free(kernel_map) / 2 / PAGE_SIZE);
	if (want < NSFBUFS_MIN) {
		printf("kern.ipc.nsfbufs %lld is less than the kernel needs, using %lld\n", (long long)want,
		    (long long)NSFBUFS_MIN);
		want = NSFBUFS_MIN;
	} else if (want > most) {
		printf("kern.ipc.nsfbufs %lld is more than the kernel map can hold, using %lld\n", (long long)want,
		    (long long)most);
		want = most;
	}
	nsfbufs = (int)want;
}

void sf_buf_init(void *)
{
	sf_buf_size();
	vm_offset_t window = 0;
	struct sf_buf *bufs = nullptr;
	// Records are taken without sleeping; when memory cannot hold them,
	// fewer buffers, logged.
	for (int n = nsfbufs;; n /= 2) {
		window = kmem_alloc_nofault(kernel_map, (vm_size_t)n * PAGE_SIZE);
		bufs = window != 0 ? (struct sf_buf *)malloc((size_t)n * sizeof(*bufs), M_TEMP, M_NOWAIT | M_ZERO) : nullptr;
		if (bufs != nullptr) {
			if (n != nsfbufs)
				printf("kern.ipc.nsfbufs %d is more than kernel memory can hold, using %d\n", nsfbufs, n);
			nsfbufs = n;
			break;
		}
		if (window != 0)
			kmem_free(kernel_map, window, (vm_size_t)n * PAGE_SIZE);
		if (n <= NSFBUFS_MIN)
			panic("sf_buf_init: no memory for %d buffers", n);
	}
	sf_buf_active = (struct sf_head *)hashinit(nsfbufs, M_TEMP, &sf_buf_hashmask);
	TAILQ_INIT(&sf_buf_freelist);
	for (int i = 0; i < nsfbufs; i++) {
		bufs[i].kva = (pmap_va_t)(window + (vm_offset_t)i * PAGE_SIZE);
		TAILQ_INSERT_TAIL(&sf_buf_freelist, &bufs[i], free_entry);
	}
	sf_buf_alloc_want = 0;
	mtx_init(&sf_buf_lock, "sf_buf", nullptr, MTX_DEF);
}

SYSINIT(sock_sf, SI_SUB_MBUF, SI_ORDER_ANY, sf_buf_init, nullptr);

void sf_buf_used(void)
{
	nsfbufsused++;
	if (nsfbufsused > nsfbufspeak)
		nsfbufspeak = nsfbufsused;
}

} // namespace

struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags)
{
	struct sf_head *bucket = &sf_buf_active[(u_long)(m - vm_page_array) & sf_buf_hashmask];
	struct sf_buf *sf;
	mtx_lock(&sf_buf_lock);
	LIST_FOREACH(sf, bucket, list_entry) {
		if (sf->m == m) {
			sf->ref_count++;
			if (sf->ref_count == 1) {
				TAILQ_REMOVE(&sf_buf_freelist, sf, free_entry);
				sf_buf_used();
			}
			mtx_unlock(&sf_buf_lock);
			return sf;
		}
	}
	while ((sf = TAILQ_FIRST(&sf_buf_freelist)) == nullptr) {
		if (flags & SFB_NOWAIT)
			break;
		sf_buf_alloc_want++;
		mbstat.sf_allocwait++;
		int error = msleep(&sf_buf_freelist, &sf_buf_lock, PVM | ((flags & SFB_CATCH) ? PCATCH : 0), "sfbufa", 0);
		sf_buf_alloc_want--;
		if (error != 0)
			break;
	}
	if (sf != nullptr) {
		TAILQ_REMOVE(&sf_buf_freelist, sf, free_entry);
		if (sf->m != nullptr)
			LIST_REMOVE(sf, list_entry);
		LIST_INSERT_HEAD(bucket, sf, list_entry);
		sf->ref_count = 1;
		sf->m = m;
		sf_buf_used();
		pmap_kenter(sf->kva, VM_PAGE_TO_PHYS(m));
	}
	mtx_unlock(&sf_buf_lock);
	return sf;
}

void sf_buf_free(struct sf_buf *sf)
{
	mtx_lock(&sf_buf_lock);
	sf->ref_count--;
	if (sf->ref_count == 0) {
		TAILQ_INSERT_TAIL(&sf_buf_freelist, sf, free_entry);
		nsfbufsused--;
		if (sf_buf_alloc_want > 0)
			wakeup_one(&sf_buf_freelist);
	}
	mtx_unlock(&sf_buf_lock);
}

int uiomove_fromphys(struct vm_page *ma[], vm_offset_t offset, int n, struct uio *uio)
{
	struct thread *td = curthread;
	int save = td->td_pflags & TDP_DEADLKTREAT;
	int error = 0;
	td->td_pflags |= TDP_DEADLKTREAT;
	for (u_int cnt; (cnt = uio_next_piece(uio, n)) != 0; n -= (int)cnt) {
		u_int page_offset = (u_int)(offset & PAGE_MASK);
		if (cnt > PAGE_SIZE - page_offset)
			cnt = PAGE_SIZE - page_offset;
		struct sf_buf *sf = sf_buf_alloc(ma[offset >> PAGE_SHIFT], 0);
		error = uiomove_piece(sf_buf_data(sf) + page_offset, cnt, uio);
		sf_buf_free(sf);
		if (error != 0)
			break;
		offset += cnt;
	}
	if (!save)
		td->td_pflags &= ~TDP_DEADLKTREAT;
	return error;
}
