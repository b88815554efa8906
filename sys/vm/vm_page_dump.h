#ifndef _VM_VM_PAGE_DUMP_H_
#define _VM_VM_PAGE_DUMP_H_

// The page bitmap of minidumps: one bit per physical page frame from 0 up
// to the end of the last physical range, bit n of word n/32 for frame n.
#include "sys/types.h"

extern uint32_t *vm_page_dump;
extern uint32_t vm_page_dump_size;     // bytes, whole pages

// Set or clear the page's bit; a frame past the bitmap is ignored.
void dump_add_page(vm_paddr_t pa);
void dump_drop_page(vm_paddr_t pa);
bool dump_page_marked(vm_paddr_t pa);

#endif
