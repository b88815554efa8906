#ifndef _TESTS_SYS_VM_KT_SWAP_H_
#define _TESTS_SYS_VM_KT_SWAP_H_

// Swap devices on malloc memory disks for the swap and page-daemon tests.
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/geom/geom_swap.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_md.h"

// The provider of a new malloc unit of npages pages (sparse: sectors take
// memory only once written), or null.
static inline struct g_provider *kt_swap_md(uint64_t npages, uint32_t options = 0)
{
	struct thread *td = curthread;
	int ctl;
	if (kt_devopen(td, "mdctl", FREAD | FWRITE, &ctl) != 0)
		return nullptr;
	struct md_control_request mdio;
	bzero(&mdio, sizeof(mdio));
	mdio.md_type = MD_TYPE_MALLOC;
	mdio.md_options = MDO_AUTOUNIT | options;
	mdio.md_mediasize = (off_t)(npages * PAGE_SIZE);
	mdio.md_sectorsize = 512;
	int error = kt_fd_ioctl(ctl, MD_IOC_ATTACH, &mdio);
	kern_close(td, ctl);
	if (error != 0)
		return nullptr;
	g_waitidle();
	char name[16];
	snprintf(name, sizeof(name), "md%u", mdio.md_unit);
	g_topology_lock();
	struct g_provider *pp = g_provider_by_name(name);
	g_topology_unlock();
	return pp;
}

// A swap device of npages pages; its record, or null.
static inline struct swap_device *kt_swapon(uint64_t npages, uint32_t options = 0)
{
	struct g_provider *pp = kt_swap_md(npages, options);
	if (pp == nullptr || swapongeom_provider(pp, nullptr, 0) != 0)
		return nullptr;
	struct swap_device *sp = swtailq;
	while (sp != nullptr && sp->sw_next != nullptr)
		sp = sp->sw_next;
	return sp;
}

// A private anonymous object of npages pages (the first space brings the
// object zone).
static inline struct vm_object *kt_anon_object(uint64_t npages)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	vmspace_free(vm);
	struct vm_object *obj = vm_object_shared_alloc(npages, false);
	if (obj != nullptr)
		obj->flags = OBJ_ONEMAPPING;
	return obj;
}

// A resident, dirty page of obj at pindex whose words are seed + i.
static inline struct vm_page *kt_filled_page(struct vm_object *obj, uint64_t pindex, uint32_t seed)
{
	struct vm_page *m = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL);
	if (m == nullptr)
		return nullptr;
	uint32_t *w = (uint32_t *)phystov_direct(VM_PAGE_TO_PHYS(m));
	for (u_int i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = seed + i;
	mtx_lock(&vm_page_queue_mtx);
	m->flags &= (uint16_t)~PG_ZERO;
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_dirty(m);
	vm_page_activate(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	return m;
}

static inline bool kt_page_holds(struct vm_page *m, uint32_t seed)
{
	const uint32_t *w = (const uint32_t *)phystov_direct(VM_PAGE_TO_PHYS(m));
	for (u_int i = 0; i < PAGE_SIZE / 4; i++)
		if (w[i] != seed + i)
			return false;
	return true;
}

static inline void kt_page_drop(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

#endif
