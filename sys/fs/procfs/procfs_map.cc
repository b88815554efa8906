// The process file system's "map": a line for each entry of the process's
// address space, moved to the reader as it is made.
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"

namespace {

constexpr size_t MAP_LINE_MAX = 256;

// Pages of the entry's object with an index in [first, first + count), up
// to limit.
int map_private_count(const struct vm_object *obj, uint64_t first, uint64_t count, int limit)
{
	int n = 0;
	mtx_lock(&vm_page_queue_mtx);
	for (const struct vm_page *m = obj->memq_first; m != nullptr && n < limit; m = m->listq_next)
		if (m->pindex >= first && m->pindex - first < count)
			n++;
	mtx_unlock(&vm_page_queue_mtx);
	return n;
}

// The first entry that ends above va: the space may change while a line
// is moved, so each next entry is found again from the last one's end.
const struct vm_map_entry *map_entry_after(struct vmspace *vm, uvaddr_t va)
{
	for (const struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next)
		if (e->end > va)
			return e;
	return nullptr;
}

// One entry's line into line (MAP_LINE_MAX bytes): its length.
int map_line(struct thread *td, struct vmspace *vm, const struct vm_map_entry *e, char *line)
{
	int resident = 0;
	for (uvaddr_t va = e->start; va < e->end; va += PAGE_SIZE)
		if (pmap_extract(&vm->vm_pmap, (pmap_va_t)va) != 0)
			resident++;
	const struct vm_object *obj = e->object, *lobj = obj;
	int privateresident = 0;
	if (obj != nullptr && (obj->flags & OBJ_ONEMAPPING)) {
		if (obj->ref_count == 1)
			privateresident = obj->resident_page_count;
		else
			privateresident = map_private_count(obj, e->offset, (e->end - e->start) / PAGE_SIZE, resident);
	}
	const char *type = "none";
	struct vnode *vp = nullptr;
	if (obj != nullptr) {
		while (lobj->backing_object != nullptr)
			lobj = lobj->backing_object;
		switch (lobj->type) {
		case OBJT_VNODE:
			type = "vnode";
			vp = (struct vnode *)lobj->handle;
			break;
		case OBJT_DEVICE:
			type = "device";
			break;
		case OBJT_SWAP:
			type = "swap";
			break;
		default:
			type = "default";
			break;
		}
	}
	char *fullpath = nullptr, *freepath = nullptr;
	if (vp != nullptr) {
		vref(vp);
		vn_fullpath(td, vp, &fullpath, &freepath);
		vrele(vp);
	}
	int len = snprintf(line, MAP_LINE_MAX, "0x%lx 0x%lx %d %d %p %s%s%s %d %d 0x%x %s %s %s %s\n",
	    (unsigned long)e->start, (unsigned long)e->end, resident, privateresident, (const void *)obj,
	    (e->protection & VM_PROT_READ) ? "r" : "-", (e->protection & VM_PROT_WRITE) ? "w" : "-",
	    (e->protection & VM_PROT_EXECUTE) ? "x" : "-", obj != nullptr ? obj->ref_count : 0,
	    obj != nullptr ? obj->shadow_count : 0, obj != nullptr ? (unsigned)obj->flags : 0u,
	    (e->eflags & MAP_ENTRY_COW) ? "COW" : "NCOW", (e->eflags & MAP_ENTRY_NEEDS_COPY) ? "NC" : "NNC", type,
	    fullpath != nullptr ? fullpath : "-");
	if (freepath != nullptr)
		free(freepath, M_TEMP);
	// A line longer than the buffer is cut there.
	if (len < 0)
		return 0;
	return (size_t)len < MAP_LINE_MAX ? len : (int)MAP_LINE_MAX - 1;
}

} // namespace

int procfs_doprocmap(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio)
{
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	if (uio->uio_rw != UIO_READ) {
		PROC_UNLOCK(p);
		return EOPNOTSUPP;
	}
	if (uio->uio_offset != 0) {
		PROC_UNLOCK(p);
		return 0;
	}
	struct vmspace *vm = vmspace_acquire_ref(p);
	if (vm == nullptr) {
		PROC_UNLOCK(p);
		return 0;
	}
	PROC_UNLOCK(p);
	char *line = (char *)malloc(MAP_LINE_MAX, M_TEMP, M_WAITOK);
	uvaddr_t last = 0;
	for (const struct vm_map_entry *e = map_entry_after(vm, last); e != nullptr && uio->uio_resid > 0;
	     e = map_entry_after(vm, last)) {
		last = e->end;
		if (e->eflags & MAP_ENTRY_IS_SUB_MAP)
			continue;
		int len = map_line(td, vm, e, line);
		if (len > uio->uio_resid) {
			error = EFBIG;
			break;
		}
		error = uiomove(line, len, uio);
		if (error != 0)
			break;
	}
	free(line, M_TEMP);
	vmspace_free(vm);
	return error;
}
