// Memory managers: the default one keeps a string in one allocation of the
// client's type; the physical one in wired pages of its own physical-memory
// object, a whole page per 4096 bytes and a size-class slot for the rest,
// so that large configuration blobs stay out of the kernel map. Clients
// serialise writes and deletes; page state is changed under the page-queue
// mutex.
#include "sys/mem_mgr.h"

#include "machine/machdep.h"
#include "machine/sf_buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

// ---- The default manager.

static int default_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *type)
{
	if (len == 0)
		return 0;
	void *p = malloc(len, type, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	memcpy(p, src, len);
	*handle = p;
	return 0;
}

static int default_mem_delete(void *handle, uint32_t, struct malloc_type *type, const struct mem_mgr *)
{
	if (handle != nullptr)
		free(handle, type);
	return 0;
}

static uintptr_t default_mem_read_init(void *handle) { return (uintptr_t)handle; }

static int default_mem_read(uintptr_t *cookie, void *dst, uint32_t len)
{
	if (dst == nullptr)
		return EINVAL;
	if (*cookie != 0 && len != 0) {
		memcpy(dst, (const void *)*cookie, len);
		*cookie += len;
	}
	return 0;
}

static uint32_t default_mem_size(uint32_t len) { return len; }

// ---- The physical manager.

struct vm_object *phys_mem_allocator;
struct phys_page_class page_array[PHYS_MEM_NCLASSES];
uint32_t phys_mem_retained;

namespace {

constexpr uint16_t class_sizes[PHYS_MEM_NCLASSES] = {64, 128, 256, 512, 1024, 1312, 2048, 4096};
constexpr int PAGE_CLASS = PHYS_MEM_NCLASSES - 1;      // whole pages

// The class of a length by 16-byte steps, filled as the allocator's table.
uint8_t page_size[PHYS_MEM_PAGE / 16 + 1];

// Pages kept wired for reuse, and records whose page was freed (their
// index is used again before a new one).
struct phys_page_list retained = LIST_HEAD_INITIALIZER(retained);
struct phys_page_list released = LIST_HEAD_INITIALIZER(released);
uint32_t next_index;

// One piece of a stored string: a whole page, or one slot for the rest.
struct phys_piece {
	uint32_t offset;                            // within the page
	struct phys_page_info *page;
	struct phys_piece *next;
};

// The handle: the pieces in data order. A read position has the same form.
struct phys_handle {
	struct phys_piece *first;
	struct phys_piece *tail;
};

struct phys_cookie {
	struct phys_handle *pos;
	uint32_t flags;
};
constexpr uint32_t COOKIE_POS_IS_HANDLE = 0x1;

int class_of(uint32_t r) { return r < 16 ? page_size[0] : page_size[(r + 15) / 16]; }

uint32_t slots_of(int c) { return PHYS_MEM_PAGE / class_sizes[c]; }

uint64_t all_free(int c)
{
	uint32_t n = slots_of(c);
	return n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1;
}

// The lowest free slot, taken: halves of 32, 16, 8, 4, 2 and 1 bits.
uint32_t take_slot(struct phys_page_info *pi)
{
	uint64_t map = pi->freemap;
	uint32_t bit = 0;
	for (uint32_t half = 32; half != 0; half >>= 1) {
		uint64_t low = ((uint64_t)1 << half) - 1;
		if ((map & low) == 0) {
			map >>= half;
			bit += half;
		}
	}
	pi->freemap &= ~((uint64_t)1 << bit);
	return bit;
}

struct vm_page *page_of(struct phys_page_info *pi)
{
	mtx_lock(&vm_page_queue_mtx);
	struct vm_page *m = vm_page_lookup(phys_mem_allocator, pi->index);
	mtx_unlock(&vm_page_queue_mtx);
	return m;
}

enum { ACCESS_WRITE = 0, ACCESS_READ = 1, ACCESS_ZERO = 2 };

// Copies through a temporary kernel mapping with the page busy. The copy
// must lie within the page.
int phys_mem_page_access(struct phys_page_info *pi, void *buf, uint32_t len, uint32_t offset, int kind)
{
	if (pi == nullptr || (buf == nullptr && kind != ACCESS_ZERO))
		return -1;
	if (offset > PHYS_MEM_PAGE || len > PHYS_MEM_PAGE - offset)
		return -1;
	mtx_lock(&vm_page_queue_mtx);
	struct vm_page *m = vm_page_lookup(phys_mem_allocator, pi->index);
	if (m == nullptr) {
		mtx_unlock(&vm_page_queue_mtx);
		return -1;
	}
	vm_page_busy(m);
	mtx_unlock(&vm_page_queue_mtx);
	// One processor: the mapping cannot be used from another meanwhile.
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	char *p = sf_buf_data(sf) + offset;
	if (kind == ACCESS_WRITE)
		memcpy(p, buf, len);
	else if (kind == ACCESS_READ)
		memcpy(buf, p, len);
	else
		memset(p, 0, len);
	sf_buf_free(sf);
	mtx_lock(&vm_page_queue_mtx);
	if (kind != ACCESS_READ)
		vm_page_dirty(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	return 0;
}

struct vm_page *alloc_page_at(uint32_t index)
{
	return vm_page_alloc(phys_mem_allocator, index, VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NOBUSY);
}

void free_page(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(m, 0);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// A page with every slot of class c free, on the class's partial list.
struct phys_page_info *get_free_page(int c)
{
	struct phys_page_info *pi = LIST_FIRST(&retained);
	if (pi != nullptr) {
		if (page_of(pi) == nullptr)
			return nullptr;
		LIST_REMOVE(pi, link);
		phys_mem_retained--;
	} else if ((pi = LIST_FIRST(&released)) != nullptr) {
		if (alloc_page_at(pi->index) == nullptr)
			return nullptr;
		LIST_REMOVE(pi, link);
	} else {
		struct vm_page *m = alloc_page_at(next_index);
		if (m == nullptr)
			return nullptr;
		pi = static_cast<struct phys_page_info *>(malloc(sizeof(*pi), M_TEMP, M_NOWAIT | M_ZERO));
		if (pi == nullptr) {
			free_page(m);
			return nullptr;
		}
		pi->index = next_index++;
	}
	pi->freemap = all_free(c);
	LIST_INSERT_HEAD(&page_array[c].partial, pi, link);
	return pi;
}

// A page no string uses any more: kept wired while the retained pages stay
// under their limit, else wiped and given back.
void release_page(struct phys_page_info *pi)
{
	pi->freemap = 0;
	if ((uint64_t)phys_mem_retained * PHYS_MEM_PAGE <= PHYS_MEM_RETAIN_BYTES) {
		LIST_INSERT_HEAD(&retained, pi, link);
		phys_mem_retained++;
		return;
	}
	(void)phys_mem_page_access(pi, nullptr, PHYS_MEM_PAGE, 0, ACCESS_ZERO);
	struct vm_page *m = page_of(pi);
	if (m == nullptr)
		panic("%s: page with index %d not found\n", "phys_mem_free_page", (int)pi->index);
	free_page(m);
	LIST_INSERT_HEAD(&released, pi, link);
}

// A slot given back; its page goes when it is wholly free, and leaves the
// full list when it was full.
void free_slot(struct phys_piece *pc, int c)
{
	struct phys_page_info *pi = pc->page;
	bool was_full = pi->freemap == 0;
	pi->freemap |= (uint64_t)1 << (pc->offset / class_sizes[c]);
	if (pi->freemap == all_free(c)) {
		LIST_REMOVE(pi, link);
		release_page(pi);
	} else if (was_full) {
		LIST_REMOVE(pi, link);
		LIST_INSERT_HEAD(&page_array[c].partial, pi, link);
	}
}

// Gives back every piece of a handle of len bytes and frees it; -1 when a
// piece had no page.
int undo_handle(struct phys_handle *h, uint32_t len, struct malloc_type *type)
{
	int error = 0;
	uint32_t slot_at = len % PHYS_MEM_PAGE != 0 ? len / PHYS_MEM_PAGE : UINT32_MAX;
	uint32_t i = 0;
	for (struct phys_piece *pc = h->first, *next; pc != nullptr; pc = next, i++) {
		next = pc->next;
		if (pc->page == nullptr)
			error = -1;
		else if (i == slot_at)
			free_slot(pc, class_of(len % PHYS_MEM_PAGE));
		else {
			LIST_REMOVE(pc->page, link);
			release_page(pc->page);
		}
		free(pc, type);
	}
	free(h, type);
	return error;
}

// Takes a slot of class c for the piece, from a page with free slots or a
// new one; the page joins the full list with its last slot.
int place_piece(struct phys_piece *pc, int c)
{
	struct phys_page_info *pi = LIST_FIRST(&page_array[c].partial);
	if (pi == nullptr && (pi = get_free_page(c)) == nullptr)
		return -1;
	pc->page = pi;
	pc->offset = take_slot(pi) * class_sizes[c];
	if (pi->freemap == 0) {
		LIST_REMOVE(pi, link);
		LIST_INSERT_HEAD(&page_array[c].full, pi, link);
	}
	return 0;
}

} // namespace

int phys_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *type)
{
	*handle = nullptr;
	if (phys_mem_allocator == nullptr || src == nullptr || len == 0)
		return 0;
	if ((uint64_t)phys_mem_allocator->resident_page_count + len / PHYS_MEM_PAGE > phys_mem_allocator->size)
		return EDQUOT;
	auto *h = static_cast<struct phys_handle *>(malloc(sizeof(struct phys_handle), type, M_NOWAIT | M_ZERO));
	if (h == nullptr)
		return ENOMEM;
	const char *s = static_cast<const char *>(src);
	uint32_t left = len, stored = 0;
	while (left != 0) {
		uint32_t n = left >= PHYS_MEM_PAGE ? PHYS_MEM_PAGE : left;
		int c = n == PHYS_MEM_PAGE ? PAGE_CLASS : class_of(n);
		auto *pc = static_cast<struct phys_piece *>(malloc(sizeof(struct phys_piece), type, M_NOWAIT | M_ZERO));
		int error = pc == nullptr ? ENOMEM : place_piece(pc, c);
		if (error != 0) {
			free(pc, type);
			(void)undo_handle(h, stored, type);
			return error;
		}
		if (h->tail != nullptr)
			h->tail->next = pc;
		else
			h->first = pc;
		h->tail = pc;
		stored += n;
		if (phys_mem_page_access(pc->page, const_cast<char *>(s), n, pc->offset, ACCESS_WRITE) != 0) {
			(void)undo_handle(h, stored, type);
			return -1;
		}
		s += n;
		left -= n;
	}
	*handle = h;
	return 0;
}

int phys_mem_delete(void *handle, uint32_t len, struct malloc_type *type, const struct mem_mgr *)
{
	if (handle == nullptr)
		return -1;
	return undo_handle(static_cast<struct phys_handle *>(handle), len, type);
}

uintptr_t phys_mem_read_cookie_init(void *handle)
{
	if (handle == nullptr)
		return 0;
	auto *ck = static_cast<struct phys_cookie *>(malloc(sizeof(struct phys_cookie), M_TEMP, M_WAITOK | M_ZERO));
	ck->pos = static_cast<struct phys_handle *>(handle);
	ck->flags = COOKIE_POS_IS_HANDLE;
	return (uintptr_t)ck;
}

// Reads by pieces: a whole page for each 4096 bytes asked, the slot for
// the rest. Reading to the last piece uses the cookie up (it becomes 0).
int phys_mem_read(uintptr_t *cookie, void *dst, uint32_t len)
{
	auto *ck = cookie != nullptr ? reinterpret_cast<struct phys_cookie *>(*cookie) : nullptr;
	if (dst == nullptr || len == 0 || ck == nullptr || ck->pos == nullptr || ck->pos->first == nullptr)
		return EINVAL;
	char *d = static_cast<char *>(dst);
	uint32_t slot_at = len % PHYS_MEM_PAGE != 0 ? len / PHYS_MEM_PAGE : UINT32_MAX;
	uint32_t left = len, i = 0;
	int result = -1;
	struct phys_piece *pc = ck->pos->first;
	for (; pc != nullptr && left != 0; pc = pc->next, i++) {
		uint32_t n = i == slot_at ? len % PHYS_MEM_PAGE : PHYS_MEM_PAGE;
		if (n > left)
			n = left;
		result = phys_mem_page_access(pc->page, d, n, i == slot_at ? pc->offset : 0, ACCESS_READ);
		if (result != 0)
			return result;
		d += n;
		left -= n;
	}
	bool own = !(ck->flags & COOKIE_POS_IS_HANDLE);
	if (pc != nullptr) {
		auto *pos = static_cast<struct phys_handle *>(malloc(sizeof(struct phys_handle), M_TEMP, M_WAITOK));
		pos->first = pc;
		pos->tail = ck->pos->tail;
		if (own)
			free(ck->pos, M_TEMP);
		ck->pos = pos;
		ck->flags &= ~COOKIE_POS_IS_HANDLE;
		return 0;
	}
	if (own)
		free(ck->pos, M_TEMP);
	free(ck, M_TEMP);
	*cookie = 0;
	return 0;
}

uint32_t phys_mem_size(uint32_t len)
{
	uint32_t r = len % PHYS_MEM_PAGE;
	return len / PHYS_MEM_PAGE * PHYS_MEM_PAGE + (r != 0 ? class_sizes[class_of(r)] : 0);
}

// The object's size by the machine's memory: 256 MiB from 3 GiB up, 128 MiB
// from 2 GiB, else 64 MiB.
void phys_mem_alloc_init(void *)
{
	uint64_t mem = (uint64_t)(uint32_t)Maxmem * PHYS_MEM_PAGE;
	uint64_t size = mem >= (3ull << 30) ? 256u << 20 : mem >= (2ull << 30) ? 128u << 20 : 64u << 20;
	phys_mem_allocator = vm_pager_allocate(OBJT_PHYS, nullptr, size, VM_PROT_ALL, 0);
	if (phys_mem_allocator == nullptr)
		log(LOG_ERR, "Failed to create vm object\n");
	phys_mem_retained = 0;
	next_index = 0;
	uint32_t offset = 0;
	for (int c = 0; c < PHYS_MEM_NCLASSES; c++) {
		page_array[c].size = class_sizes[c];
		LIST_INIT(&page_array[c].partial);
		LIST_INIT(&page_array[c].full);
		for (; offset <= class_sizes[c]; offset += 16)
			page_size[offset / 16] = (uint8_t)c;
	}
	LIST_INIT(&retained);
	LIST_INIT(&released);
}
SYSINIT(phys_mem_alloc, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, phys_mem_alloc_init, nullptr);

const struct mem_mgr default_mem_mgr = {default_mem_write, default_mem_delete, default_mem_read_init, default_mem_read,
    default_mem_size};
const struct mem_mgr phys_mem_mgr = {phys_mem_write, phys_mem_delete, phys_mem_read_cookie_init, phys_mem_read,
    phys_mem_size};
const struct mem_mgr *const mem_mgr_table[2] = {&default_mem_mgr, &phys_mem_mgr};
