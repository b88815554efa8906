#ifndef _MACHINE_PMAP_H_
#define _MACHINE_PMAP_H_

// The physical map: ARMv5 two-level translation tables, first-level tables
// shared by up to 15 address spaces through the processor's domains, the
// mapping records of managed pages and the emulation of referenced and
// modified state.
//
// Addresses in these calls are the 32-bit machine's (pmap_va_t): user
// addresses below 0xc0000000, kernel ones above. The hosted kernel's own
// pointers stay in the memory window (physical p at KERNBASE + p); a
// kernel mapping at a machine address of the physical map's choosing (the
// page-copy windows, kernel second-level tables) is reached from host code
// by translating it through the kernel's table (pmap_kaddr).
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/types.h"

struct vm_page;
struct thread;
struct pcb;
struct pv_addr;

typedef uint32_t pmap_va_t;
typedef uint32_t pd_entry_t;
typedef uint32_t pt_entry_t;

inline constexpr pmap_va_t KERNVIRTADDR_MIN = 0xc0000000;   // first kernel address
inline constexpr pmap_va_t ARM_VECTORS_HIGH = 0xffff0000;
inline constexpr pmap_va_t KERNEL_VM_END = 0xf0000000;      // kernel space handed to the physical map

// First-level descriptors.
inline constexpr uint32_t L1_S_SIZE = 0x100000;
inline constexpr uint32_t L1_S_SHIFT = 20;
inline constexpr uint32_t L1_S_OFFSET = L1_S_SIZE - 1;
inline constexpr uint32_t L1_S_FRAME = ~L1_S_OFFSET;
inline constexpr uint32_t L1_SUP_FRAME = 0xff000000;
inline constexpr uint32_t L1_SUP_OFFSET = 0x00ffffff;
inline constexpr uint32_t L1_TYPE_INV = 0x0;
inline constexpr uint32_t L1_TYPE_C = 0x1;
inline constexpr uint32_t L1_TYPE_S = 0x2;
inline constexpr uint32_t L1_TYPE_MASK = 0x3;
inline constexpr uint32_t L1_S_B = 0x4;
inline constexpr uint32_t L1_S_C = 0x8;
inline constexpr uint32_t L1_IMP = 0x10;
inline constexpr uint32_t L1_S_AP_KRW = 0x400;
inline constexpr uint32_t L1_S_SUPERSEC = 0x40000;
inline constexpr uint32_t L1_C_ADDR_MASK = 0xfffffc00;
inline constexpr uint32_t L1_C_DOM_MASK = 0x1e0;
static constexpr inline uint32_t L1_C_DOM(uint32_t d) { return (d & 0xf) << 5; }
static constexpr inline uint32_t L1_IDX(uint32_t va) { return va >> L1_S_SHIFT; }
inline constexpr uint32_t L1_TABLE_SIZE = 0x4000;
inline constexpr uint32_t L1_ENTRIES = 4096;

// Second-level descriptors.
inline constexpr uint32_t L2_TYPE_INV = 0x0;
inline constexpr uint32_t L2_TYPE_L = 0x1;
inline constexpr uint32_t L2_TYPE_S = 0x2;
inline constexpr uint32_t L2_TYPE_MASK = 0x3;
inline constexpr uint32_t L2_B = 0x4;
inline constexpr uint32_t L2_C = 0x8;
inline constexpr uint32_t L2_S_FRAME = 0xfffff000;
inline constexpr uint32_t L2_S_OFFSET = 0xfff;
inline constexpr uint32_t L2_L_FRAME = 0xffff0000;
inline constexpr uint32_t L2_L_OFFSET = 0xffff;
inline constexpr uint32_t L2_L_SIZE = 0x10000;
inline constexpr uint32_t L2_ENTRIES = 256;
inline constexpr uint32_t L2_TABLE_SIZE_REAL = 1024;
inline constexpr uint32_t L2_AP_KR = 0x000;
inline constexpr uint32_t L2_AP_KRW = 0x550;        // the write bits
inline constexpr uint32_t L2_AP_U = 0xaa0;          // the user bits
inline constexpr uint32_t L2_AP_URW = 0xff0;
static constexpr inline uint32_t l2pte_index(uint32_t va) { return (va >> 12) & (L2_ENTRIES - 1); }

// Prototypes and cache modes, set by pmap_pte_init_generic.
extern uint32_t pte_l1_s_cache_mode, pte_l1_s_cache_mode_pt, pte_l1_s_cache_mask;
extern uint32_t pte_l2_l_cache_mode, pte_l2_l_cache_mode_pt, pte_l2_l_cache_mask;
extern uint32_t pte_l2_s_cache_mode, pte_l2_s_cache_mode_pt, pte_l2_s_cache_mask;
extern uint32_t pte_l2_s_prot_u, pte_l2_s_prot_w, pte_l2_s_prot_mask;
extern uint32_t pte_l1_s_proto, pte_l1_c_proto, pte_l2_s_proto;
extern void (*pmap_copy_page_func)(vm_paddr_t src, vm_paddr_t dst);
extern void (*pmap_zero_page_func)(vm_paddr_t pa, int off, int size);

// Mapping-record flags.
inline constexpr int PV_MOD = 0x01;
inline constexpr int PV_REF = 0x02;
inline constexpr int PV_WIRED = 0x04;
inline constexpr int PV_WRITE = 0x08;
inline constexpr int PV_EXEC = 0x10;
inline constexpr int PV_NC = 0x20;
inline constexpr int PV_MWC = 0x40;

struct l2_bucket {
	pt_entry_t *l2b_kva;       // the 1 KB table (window address), null when absent
	vm_paddr_t l2b_phys;
	uint16_t l2b_l1idx;
	uint16_t l2b_occupancy;
};

struct l2dtable {
	uint32_t l2_occupancy;
	struct l2_bucket l2_bucket[16];
};

struct l1_table {
	struct l1_table *l1_link;                      // l1_list, newest first
	struct l1_table *l1_lru_next, **l1_lru_prev;   // l1_lru_list
	uint32_t l1_domain_use_count;
	uint8_t l1_domain_first;
	uint8_t l1_domain_free[15];
	vm_paddr_t l1_physaddr;
	pd_entry_t *l1_kva;                             // window address
};

struct pv_entry {
	struct pmap *pv_pmap;
	pmap_va_t pv_va;
	struct pv_entry *pv_next, **pv_prev;            // the page's list
	struct pv_entry *pv_plist_next, **pv_plist_prev;   // the map's list
	int pv_flags;
};

struct pmap {
	struct mtx pm_mtx;
	uint8_t pm_domain;
	struct l1_table *pm_l1;
	struct l2dtable *pm_l2[256];
	uint32_t pm_resident_count;
	uint32_t pm_wired_count;
	struct pv_entry *pm_pvlist_first, **pm_pvlist_last;
};
typedef struct pmap *pmap_t;

extern struct pmap kernel_pmap_store;
#define kernel_pmap (&kernel_pmap_store)
static inline struct pmap *pmap_kernel(void) { return &kernel_pmap_store; }

struct pmap_devmap {
	pmap_va_t pd_va;
	vm_paddr_t pd_pa;
	uint32_t pd_size;
	int pd_prot;
	int pd_cache;
};

// Access of a domain in the domain register (two bits a domain).
inline constexpr uint32_t DOMAIN_NOACCESS = 0, DOMAIN_CLIENT = 1, DOMAIN_RESERVED = 2, DOMAIN_MANAGER = 3;

extern pmap_va_t vector_page;
extern int pv_entry_count, pv_entry_max, pv_entry_high_water;
extern pmap_va_t virtual_end, kernel_vm_end, arm_nocache_startaddr;
extern pmap_va_t pmap_kvirtual_avail;
extern pmap_va_t pmap_curmaxkvaddr;     // kernel addresses below have second-level coverage
extern pmap_va_t csrcp, cdstp;
extern pt_entry_t *csrc_pte, *cdst_pte;
extern struct l1_table *l1_list;
extern struct l1_table *l1_lru_first;
extern struct mtx l1_lru_lock;
extern int (*_arm_memcpy)(void *dst, void *src, int len, int flags);
extern int (*_arm_bzero)(void *addr, int len, int flags);
extern int _min_memcpy_size, _min_bzero_size;
extern int pmap_write_allocate;

void pmap_pte_init_generic(void);
void pmap_page_init(struct vm_page *m);
bool pmap_get_pde_pte(struct pmap *pm, pmap_va_t va, pd_entry_t **pdp, pt_entry_t **ptp);
vm_paddr_t pmap_extract(struct pmap *pm, pmap_va_t va);
// Whether a physical page is memory the host holds and lets the kernel
// touch (not past the board's memory, not a guard page): a device's
// mapping may name it.
bool pmap_phys_mappable(vm_paddr_t pa);
bool pmap_is_current(struct pmap *pm);

// Start-up table building on a first-level table.
void pmap_link_l2pt(pd_entry_t *l1, pmap_va_t va, struct pv_addr *node);
pt_entry_t *kernel_pt_lookup(vm_paddr_t pa);
void pmap_map_section(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, int prot, int cache);
void pmap_map_entry(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, int prot, int cache);
uint32_t pmap_map_chunk(pd_entry_t *l1, pmap_va_t va, vm_paddr_t pa, uint32_t size, int prot, int cache);
void pmap_devmap_bootstrap(pd_entry_t *l1, const struct pmap_devmap *table);
void pmap_devmap_register(const struct pmap_devmap *table);
const struct pmap_devmap *pmap_devmap_find_pa(vm_paddr_t pa, uint32_t size);
const struct pmap_devmap *pmap_devmap_find_va(pmap_va_t va, uint32_t size);
inline constexpr int PTE_CACHE = 1;
inline constexpr int PTE_PAGETABLE = 2;
inline constexpr int PTE_NOCACHE = 0;
// Forgets the start-up tables (tests build their own).
void pmap_kernel_pt_reset(void);

// Bootstrap, zones, growth.
void pmap_bootstrap(pmap_va_t firstaddr, pmap_va_t lastaddr, struct pv_addr *l1pt);
void pmap_alloc_specials(pmap_va_t *availp, int pages, pmap_va_t *vap, pt_entry_t **ptep);
int pmap_set_pt_cache_mode(pd_entry_t *l1, pmap_va_t va);
void pmap_init(void);
// Late set-up once process 0 runs, and the constructor of the "VMSPACE"
// zone: nothing to do on this processor.
void pmap_init2(void);
int pmap_vmspace_zctor(void *mem, int size, void *arg, int flags);
void pmap_growkernel(pmap_va_t addr);
int pmap_shpgperproc(void);
// Gives a zone of the virtual-memory system pages straight from the page
// queues instead of the kernel memory map.
void pmap_zone_pages(struct uma_zone *z);

// First-level tables and address spaces.
void pmap_init_l1(struct l1_table *l1, pd_entry_t *l1pt);
void pmap_postinit(void);
// 1, or 0 when no first-level table has a free domain.
int pmap_pinit(struct pmap *pm);
void pmap_pinit0(struct pmap *pm);
void pmap_release(struct pmap *pm);
void pmap_set_pcb_pagedir(struct pmap *pm, struct pcb *pcb);
void pmap_activate(struct thread *td);
// The context switch's part: td's space loaded (caches written back, TLB
// dropped) when its table or domain value is not the processor's.
void pmap_switch(struct thread *td);
void vector_page_setprot(int prot);

// Kernel mappings.
void pmap_kenter(pmap_va_t va, vm_paddr_t pa);
void pmap_kenter_nocache(pmap_va_t va, vm_paddr_t pa);
void pmap_kenter_user(pmap_va_t va, vm_paddr_t pa);
void pmap_kremove(pmap_va_t va);
void pmap_kenter_section(pmap_va_t va, vm_paddr_t pa, int flags);
pmap_va_t pmap_kenter_temp(vm_paddr_t pa, int i);
pmap_va_t pmap_mapdev(vm_paddr_t pa, vm_size_t size);
// Device mappings are for the kernel's life: unmapping one panics.
void pmap_unmapdev(pmap_va_t va, vm_size_t size);
// One page of kernel space: the window /dev/mem maps physical pages at.
extern pmap_va_t _tmppt;
vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int prot);
// True when [start, end) of physical memory held only zeros as the kernel
// started (the board handed it over so). Only the page allocator's start
// asks, for free memory no one has been given yet.
bool pmap_boot_memory_zeroed(vm_paddr_t start, vm_paddr_t end);
void pmap_qenter(pmap_va_t va, struct vm_page **m, int count);
void pmap_qremove(pmap_va_t va, int count);
// The host address of kernel machine address va, or null when unmapped or
// mapped to a device frame.
void *pmap_kaddr(pmap_va_t va);

// Managed mappings.
void pmap_enter(struct pmap *pm, pmap_va_t va, struct vm_page *m, int prot, bool wired);
void pmap_enter_quick(struct pmap *pm, pmap_va_t va, struct vm_page *m, int prot);
void pmap_remove(struct pmap *pm, pmap_va_t sva, pmap_va_t eva);
void pmap_remove_pages(struct pmap *pm);
void pmap_protect(struct pmap *pm, pmap_va_t sva, pmap_va_t eva, int prot);
void pmap_change_wiring(struct pmap *pm, pmap_va_t va, bool wired);
// Whether m is mapped at va in pm as a wired mapping.
bool pmap_wired_at(struct pmap *pm, pmap_va_t va, struct vm_page *m);
struct vm_page *pmap_extract_and_hold(struct pmap *pm, pmap_va_t va, int prot);
bool pmap_is_prefaultable(struct pmap *pm, pmap_va_t va);
void pmap_copy(struct pmap *dst, struct pmap *src, pmap_va_t dst_addr, uint32_t len, pmap_va_t src_addr);
int pmap_mincore(struct pmap *pm, pmap_va_t addr);
// The address a mapping of size bytes of obj would best start at: this
// processor's caches prefer none, so the caller's.
struct vm_object;
pmap_va_t pmap_addr_hint(struct vm_object *obj, pmap_va_t addr, uint64_t size);
// Would enter a device object's whole range at a new mapping; this
// processor preloads nothing, so a device's pages come by fault, the
// device asked at each.
struct vm_object;
void pmap_object_init_pt(struct pmap *pm, pmap_va_t addr, struct vm_object *obj, uint64_t pindex, uint64_t size);

// Mapping records and page state.
struct pv_entry *pmap_get_pv_entry(void);
void pmap_free_pv_entry(struct pv_entry *pve);
struct pv_entry *pmap_remove_pv(struct vm_page *m, struct pmap *pm, pmap_va_t va);
int pmap_modify_pv(struct vm_page *m, struct pmap *pm, pmap_va_t va, int clear_mask, int set_mask);
int pmap_clearbit(struct vm_page *m, int mask);
bool pmap_is_modified(struct vm_page *m);
void pmap_clear_modify(struct vm_page *m);
void pmap_clear_reference(struct vm_page *m);
int pmap_ts_referenced(struct vm_page *m);
void pmap_remove_write(struct vm_page *m);
void pmap_page_protect(struct vm_page *m, int prot);
void pmap_remove_all(struct vm_page *m);
bool pmap_page_exists_quick(struct pmap *pm, struct vm_page *m);
int pmap_page_wired_mappings(struct vm_page *m);
int pmap_fault_fixup(struct pmap *pm, pmap_va_t va, int access, int user);

// Page copy and zero.
void pmap_copy_page(struct vm_page *src, struct vm_page *dst);
void pmap_zero_page(struct vm_page *m);
void pmap_zero_page_area(struct vm_page *m, int off, int size);
void pmap_zero_page_idle(struct vm_page *m);
void pmap_copy_page_generic(vm_paddr_t src, vm_paddr_t dst);
void pmap_zero_page_generic(vm_paddr_t pa, int off, int size);
void bcopy_page(const void *src, void *dst);
void bzero_page(void *addr);

// The user-access walk: the window address of user address va of pm for
// an access of kind access (VM_PROT_READ or VM_PROT_WRITE), or null when
// the access faults; resolves referenced, modified and domain faults
// through pmap_fault_fixup first, as the abort handler does.
void *pmap_user_access(struct pmap *pm, pmap_va_t va, int access);
// Raised whenever a mapping goes, loses write or changes page, in any
// space: a view kept of a space's pages (the user-mode emulator's) that
// saw another value checks its pages again.
extern uint32_t pmap_user_gen;

#endif
