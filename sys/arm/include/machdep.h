#ifndef _MACHINE_MACHDEP_H_
#define _MACHINE_MACHDEP_H_

// Machine start-up state shared with the rest of the kernel.
#include "machine/vmparam.h"
#include "sys/types.h"

struct mem_region {
	uint32_t mr_start;
	uint32_t mr_size;
};

extern vm_paddr_t phys_avail[10];
extern vm_paddr_t dump_avail[4];
extern struct mem_region availmem_regions[8];
extern int availmem_regions_sz;
extern vm_paddr_t phys_kernbase, phys_kernend;
extern int physmem;            // pages given to the system
extern int Maxmem;
extern int realmem;
extern uint32_t ticks_per_sec;
extern uint32_t iomem_size, iomem_physaddr, iomem_virtaddr;
extern vm_offset_t ksym_start, ksym_end;
extern void *bootinfo;
extern int hosted_halt_after_boot;
extern vm_offset_t virtual_avail;

// The virtual address that maps physical 0.
extern const vm_offset_t kernbase;

// The start-up map: {1 MB sections, byte offset into the first-level
// table, first section descriptor}, ended by a count of 0; built at
// Lstartup_pagetable before the kernel's own tables exist.
struct mmu_init_entry {
	uint32_t count;
	uint32_t offset;
	uint32_t desc;
};
extern const struct mmu_init_entry mmu_init_table[];
inline constexpr vm_paddr_t Lstartup_pagetable = 0x00100000;
void startup_pagetable_build(uint32_t *l1, const struct mmu_init_entry *table);

// The board's device windows and the end of the kernel space the physical
// map is handed (platform_pmap_init sets both; 0 is success).
struct pmap_devmap;
extern const struct pmap_devmap *pmap_devmap_bootstrap_table;
extern vm_offset_t pmap_bootstrap_lastaddr;
int platform_pmap_init(void);

void *initarm(void *arg);
void *fake_preload_metadata(void);
void *bootinfo_mr(void);
// Entropy the board can give at start-up (the hosted board: the host's);
// returns the bytes filled, 0 when it has none.
size_t cpu_boot_entropy(void *buf, size_t len);
// Tests only: plug (non-zero) or unplug the device at the board's USB
// socket (the hosted board's simulated device behind the root port).
void board_usb_set_present(int present);

// Boot allocation record.
struct pv_addr {
	struct pv_addr *pv_next;
	vm_offset_t pv_va;
	vm_paddr_t pv_pa;
};
extern struct pv_addr kernelstack, msgbufpv, systempage, irqstack, abtstack, undstack;

#endif
