#ifndef _VM_SWAP_PAGER_H_
#define _VM_SWAP_PAGER_H_

// The swap pager: anonymous objects whose pages may have copies on swap
// devices, the map from page index to swap block (32-page windows in one
// hash), the swap devices concatenated into one block space, and paging
// I/O to them through the storage graph.
#include "sys/types.h"

struct vm_object;
struct vm_page;
struct vmspace;
struct vnode;
struct thread;

typedef int64_t daddr_t_swap;

// No block: the first value past the 31-bit block range.
inline constexpr int64_t SWAPBLK_NONE = 0x80000000ll;
inline constexpr int SWAP_META_PAGES = 32;
inline constexpr int SWAP_META_MASK = SWAP_META_PAGES - 1;

// Operations of swp_pager_meta_ctl.
inline constexpr int SWM_LOOKUP = 0;
inline constexpr int SWM_FREE = 2;
inline constexpr int SWM_POP = 4;

// Pager results.
inline constexpr int VM_PAGER_OK = 0;
inline constexpr int VM_PAGER_BAD = 1;
inline constexpr int VM_PAGER_FAIL = 2;
inline constexpr int VM_PAGER_PEND = 3;
inline constexpr int VM_PAGER_ERROR = 4;
inline constexpr int VM_PAGER_AGAIN = 5;

// Put flags.
inline constexpr int VM_PAGER_PUT_SYNC = 0x1;
inline constexpr int VM_PAGER_PUT_INVAL = 0x2;
inline constexpr int VM_PAGER_IGNORE_CLEANCHK = 0x4;
inline constexpr int VM_PAGER_CLUSTER_OK = 0x8;

struct swap_meta_block {
	struct swap_meta_block *swb_hnext;
	struct vm_object *swb_object;
	uint64_t swb_index;
	int swb_count;
	int64_t swb_pages[SWAP_META_PAGES];
};

// One swap device, in order of addition.
struct swap_device {
	int sw_flags;                 // SW_CLOSING
	int sw_nblks;                 // pages
	int sw_used;
	uint32_t sw_dev;
	struct vnode *sw_vp;
	void *sw_id;                  // the storage consumer, or a file's vnode; null once the disk went
	int32_t sw_first;
	int32_t sw_end;
	uint32_t *sw_bitmap;          // 1 = free
	uint32_t sw_cursor;           // next bit to look at
	struct swap_device *sw_next;
	int (*sw_strategy)(struct swap_device *sp, int cmd, int64_t blk, struct vm_page **pages, int n);
	void (*sw_close)(struct swap_device *sp);
};
inline constexpr int SW_CLOSING = 0x4;

// Per-device record of vm.swap_info.
struct xswdev {
	uint32_t xsw_version;
	uint32_t xsw_dev;
	int32_t xsw_flags;
	int32_t xsw_nblks;
	int32_t xsw_used;
};
static_assert(sizeof(struct xswdev) == 20, "xswdev: five 32-bit words");
inline constexpr uint32_t XSWDEV_VERSION = 1;
// The device number of a swap file: it has none.
inline constexpr uint32_t NODEV_SWAP = 0xffffffff;

extern int swap_pager_full;
extern int swap_pager_almost_full;
extern int swap_pager_avail;
extern int nswapdev;
extern int cur_swap_used, peak_swap_used;
extern int swap_async_max;
extern int nsw_wcount_async, nsw_wcount_async_max;
extern struct swap_device *swtailq;

void swap_pager_init(void);
void swap_pager_swap_init(void);
struct vm_object *swap_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void swap_pager_dealloc(struct vm_object *object);
bool swap_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);
void swap_pager_unswapped(struct vm_page *m);
void swap_pager_freespace(struct vm_object *object, uint64_t start, uint64_t size);
void swap_pager_copy(struct vm_object *src, struct vm_object *dst, uint64_t offset, bool destroysource);
int swap_pager_reserve(struct vm_object *object, uint64_t start, uint64_t size);
int swap_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void swap_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
void swap_pager_status(int *total, int *used);
int swap_pager_isswapped(struct vm_object *object, struct swap_device *sp);
long vmspace_swap_count(struct vmspace *vm);
// Frees every block of an object (its last reference went).
void swp_pager_meta_free_all(struct vm_object *object);

void swp_pager_meta_build(struct vm_object *object, uint64_t pindex, int64_t blk);
void swp_pager_meta_free(struct vm_object *object, uint64_t index, uint64_t count);
int64_t swp_pager_meta_ctl(struct vm_object *object, uint64_t pindex, int flags);
int64_t swp_pager_getswapspace(int npages);
void swp_pager_freeswapspace(int64_t blk, int npages);
bool swp_pager_isondev(int64_t blk, struct swap_device *sp);

// Adds a device of nblks 512-byte blocks whose I/O goes through strategy
// (an errno) and which close ends; id names its disk.
struct swap_device *swaponsomething(struct vnode *vp, void *id, u_long nblks,
    int (*strategy)(struct swap_device *, int, int64_t, struct vm_page **, int), void (*close)(struct swap_device *),
    uint32_t dev);
// Removes a device, every page of it read back first: ENOMEM when memory
// cannot hold its contents.
int swapoff_device(struct swap_device *sp);

// The device list and every device's counters.
void swap_dev_lock(void);
void swap_dev_unlock(void);
// Whether the metadata zone exists (swapon refuses before).
bool swap_zone_ready(void);

// Filled by the storage graph: attaches the disk of a device vnode as a
// swap device (EBUSY when one already uses it).
struct swap_disk_hooks {
	int (*attach)(struct vnode *vp);
	// Swapoff of the disk of that name (EINVAL when it is no swap device).
	int (*detach_name)(const char *name);
};
extern struct swap_disk_hooks swap_disk_hooks;

struct swapon_args {
	uvaddr_t name;
};
struct swapoff_args {
	uvaddr_t name;
};
int sys_swapon(struct thread *td, struct swapon_args *uap);
int sys_swapoff(struct thread *td, struct swapoff_args *uap);

#endif
