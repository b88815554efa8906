// Listings and checks of VM objects for the kernel debugger.
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

// Whether o is obj or leads to it through its backing objects.
static bool chain_holds(const struct vm_object *o, const struct vm_object *obj)
{
	for (; o != nullptr; o = o->backing_object)
		if (o == obj)
			return true;
	return false;
}

// Whether a process's map or a kernel map (with its submaps) reaches obj.
static bool _vm_object_in_map(const struct vm_object *obj)
{
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		struct vmspace *vm = p->p_vmspace;
		if (vm == nullptr)
			continue;
		for (const struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next)
			if (chain_holds(e->object, obj))
				return true;
	}
	return vm_kern_map_holds(kernel_map, obj, chain_holds);
}

int vm_object_check(void)
{
	int reported = 0;
	struct vm_object *obj;
	TAILQ_FOREACH(obj, &vm_object_list, object_list) {
		if (obj->handle != nullptr || (obj->type != OBJT_DEFAULT && obj->type != OBJT_SWAP))
			continue;
		if (obj->ref_count == 0) {
			printf("vmochk: internal obj has zero ref count: %ld\n", (long)obj->size);
			reported++;
		}
		if (!_vm_object_in_map(obj)) {
			printf("vmochk: internal obj is not in a map: ref: %d, size: %lu: 0x%lx, backing_object: %p\n",
			    obj->ref_count, (u_long)obj->size, (u_long)obj->size, (void *)obj->backing_object);
			reported++;
		}
	}
	return reported;
}

void vm_object_print(struct vm_object *obj, bool full)
{
	if (obj == nullptr)
		return;
	printf("Object %p: type=%d, size=0x%jx, res=%d, ref=%d, flags=0x%x\n", (void *)obj, obj->type,
	    (uintmax_t)obj->size, obj->resident_page_count, obj->ref_count, obj->flags);
	const struct vm_object *b = obj->backing_object;
	printf(" sref=%d, backing_object(%d)=(%p)+0x%jx\n", obj->shadow_count, b != nullptr ? b->ref_count : 0,
	    (const void *)b, (uintmax_t)(obj->backing_object_offset << PAGE_SHIFT));
	if (!full)
		return;
	int count = 0;
	for (const struct vm_page *m = obj->memq_first; m != nullptr; m = m->listq_next) {
		if (count == 0)
			printf("  memory:=");
		else if (count == 6) {
			printf("\n   ...");
			count = 0;
		} else
			printf(",");
		count++;
		printf("(off=0x%jx,page=0x%jx)", (uintmax_t)m->pindex, (uintmax_t)VM_PAGE_TO_PHYS(m));
	}
	if (count != 0)
		printf("\n");
}

void vm_object_print_pages(bool (*more)(void))
{
	int lines = 0;
	// After each screenful the reader says whether to go on.
	auto line_done = [&]() {
		if (++lines < 18)
			return true;
		lines = 0;
		return more == nullptr || more();
	};
	struct vm_object *obj;
	TAILQ_FOREACH(obj, &vm_object_list, object_list) {
		printf("new object: %p\n", (void *)obj);
		if (!line_done())
			return;
		uint64_t n = obj->size < 128 ? obj->size : 128;
		int rcount = 0;
		uint64_t fidx = 0;
		vm_paddr_t pa = 0, start_pa = 0;
		for (uint64_t idx = 0; idx < n; idx++) {
			const struct vm_page *m = vm_page_lookup(obj, idx);
			if (m == nullptr) {
				if (rcount != 0) {
					printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx, rcount, (u_long)start_pa);
					if (!line_done())
						return;
					rcount = 0;
				}
				continue;
			}
			vm_paddr_t mpa = VM_PAGE_TO_PHYS(m);
			if (rcount != 0 && mpa == pa + PAGE_SIZE) {
				pa = mpa;
				rcount++;
				continue;
			}
			if (rcount != 0) {
				long pd = (long)(((pa + PAGE_SIZE - mpa) >> PAGE_SHIFT) & PQ_COLORMASK);
				if (pd != 0) {
					printf(" index(%ld)run(%d)pa(0x%lx)", (long)fidx, rcount, (u_long)start_pa);
					printf("pd(%ld)\n", pd);
				} else
					printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx, rcount, (u_long)start_pa);
				if (!line_done())
					return;
			}
			fidx = idx;
			start_pa = pa = mpa;
			rcount = 1;
		}
		if (rcount != 0) {
			printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx, rcount, (u_long)start_pa);
			if (!line_done())
				return;
		}
	}
}
