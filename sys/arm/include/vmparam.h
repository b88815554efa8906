#ifndef _MACHINE_VMPARAM_H_
#define _MACHINE_VMPARAM_H_

#include "sys/types.h"

// Kernel virtual address of physical address 0: the memory window of the
// hosted machine sits at this fixed address, below 2 GiB.
inline constexpr vm_offset_t KERNBASE = 0x20000000;
inline constexpr uint32_t KERNPHYSBASE = 0x01400000;   // physical start of the image
inline constexpr uint32_t MAX_WINDOW_MB = 1024;

// Kernel stacks of the hosted machine are larger than the system's two
// pages: host-compiled code (and sanitizers) need the room.
#ifdef __SANITIZE_ADDRESS__
inline constexpr uint32_t KSTACK_HOST_PAGES = 64;
#else
inline constexpr uint32_t KSTACK_HOST_PAGES = 16;
#endif
inline constexpr uint32_t KSTACK_GUARD_PAGES = 1;

static inline vm_paddr_t vtophys_direct(vm_offset_t va) { return (vm_paddr_t)(va - KERNBASE); }
static inline vm_offset_t phystov_direct(vm_paddr_t pa) { return KERNBASE + pa; }

#endif
