// Listings and checks of VM objects, maps and address spaces for the
// kernel debugger.
#include <cstdarg>

#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

// Whether o is obj or leads to it through its backing objects.
static bool chain_holds(const struct vm_object *o, const struct vm_object *obj)
{
	// A null start gives false, so callers may pass the object of an entry that has none. The walk
	// ends at the first object without a backing object and so relies on a chain without cycles.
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
		// The entries form a ring through vm_header, which is a sentinel and not a mapping: the
		// walk ends on coming back to it, and an empty map is skipped at once.
		for (const struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next)
			if (chain_holds(e->object, obj))
				return true;
	}
	// The kernel map gets the same chain test through the callback, and only once no process has
	// matched.
	return vm_kern_map_holds(kernel_map, obj, chain_holds);
}

// Objects with a handle are passed over, since they can be found by it without being mapped. The
// two tests are independent and the result counts messages: an object with no references that is
// also in no map prints two lines and adds 2.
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

static void iprintf(int indent, const char *fmt, ...)
{
	for (int i = 0; i < indent; i++)
		printf(" ");
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

static void object_print(const struct vm_object *obj, bool full, int indent)
{
	iprintf(indent, "Object %p: type=%d, size=0x%jx, res=%d, ref=%d, flags=0x%x\n", (const void *)obj, obj->type,
	    (uintmax_t)obj->size, obj->resident_page_count, obj->ref_count, obj->flags);
	const struct vm_object *b = obj->backing_object;
	// A missing backing object shows as count 0 and a null pointer. The offset is kept in pages
	// and shown in bytes, so 3 pages print as 0x3000 with 4 KB pages; the size on the line above
	// stays in pages.
	iprintf(indent, " sref=%d, backing_object(%d)=(%p)+0x%jx\n", obj->shadow_count, b != nullptr ? b->ref_count : 0,
	    (const void *)b, (uintmax_t)(obj->backing_object_offset << PAGE_SHIFT));
	if (!full)
		return;
	// Pages already on the current row, six at most. The seventh page finds 6, opens a new row and
	// leaves count at 1. It is 0 after the loop only when there were no pages, so the closing
	// newline depends on it.
	int count = 0;
	for (const struct vm_page *m = obj->memq_first; m != nullptr; m = m->listq_next) {
		if (count == 0)
			iprintf(indent + 2, "memory:=");
		else if (count == 6) {
			printf("\n");
			iprintf(indent + 2, " ...");
			count = 0;
		} else
			printf(",");
		count++;
		printf("(off=0x%jx,page=0x%jx)", (uintmax_t)m->pindex, (uintmax_t)VM_PAGE_TO_PHYS(m));
	}
	if (count != 0)
		printf("\n");
}

// Only records the system knows are read: an address typed by mistake
// prints nothing instead of faulting the kernel.
static bool object_known(const struct vm_object *obj)
{
	// Matched by its own pointer, so it can be printed whether or not it is on the list.
	if (obj == kmem_object)
		return true;
	const struct vm_object *o;
	TAILQ_FOREACH(o, &vm_object_list, object_list)
		if (o == obj)
			return true;
	return false;
}

void vm_object_print(struct vm_object *obj, bool full)
{
	if (obj != nullptr && object_known(obj))
		object_print(obj, full, 0);
}

// Indexed by an entry's inheritance value, so the order matters; a fifth name also needs the bound
// in inheritance_name raised, or it prints as "?".
static const char *const inheritance_names[] = {"share", "copy", "none", "donate_copy"};

static const char *inheritance_name(uint8_t inh) { return inh < 4 ? inheritance_names[inh] : "?"; }

// The start of an entry's lines; its object or submap follows.
static void entry_print(const struct vm_map_entry *e, int indent)
{
	iprintf(indent, "map entry %p: start=%p, end=%p\n", (const void *)e, (void *)(uintptr_t)e->start,
	    (void *)(uintptr_t)e->end);
	// The line is left open here: both callers go on with the object or submap and end it
	// themselves.
	iprintf(indent, " prot=%x/%x/%s", e->protection, e->max_protection, inheritance_name(e->inheritance));
	if (e->wired_count != 0)
		printf(", wired");
}

// Each entry's object follows nested unless the entry before maps the
// same one; nested maps stop at their first line without the full form.
static void kernel_map_print(struct vm_map *map, bool full, int indent)
{
	iprintf(indent, "Task map %p: pmap=%p, nentries=%d, version=%u\n", (void *)map, (void *)kernel_pmap,
	    vm_map_nentries(map), vm_map_timestamp(map));
	// The outermost call passes indent 0, so an indent above 0 means a nested map.
	if (!full && indent > 0)
		return;
	indent += 2;
	const struct vm_map_entry *prev = nullptr;
	for (struct vm_map_entry *e = vm_map_first_entry(map); !vm_map_is_header(map, e); prev = e, e = e->next) {
		entry_print(e, indent);
		if (e->eflags & MAP_ENTRY_IS_SUB_MAP) {
			printf(", share=%p, offset=0x%jx\n", (void *)e->sub_map, (uintmax_t)e->offset);
			// Only the entry just before is remembered: entries for submaps A, A, B, A print A, B
			// and A again.
			if (prev == nullptr || !(prev->eflags & MAP_ENTRY_IS_SUB_MAP) || prev->sub_map != e->sub_map)
				kernel_map_print(e->sub_map, full, indent + 2);
			// The loop's step still makes this entry prev, which is how the next one sees a
			// repeated submap.
			continue;
		}
		printf(", object=%p, offset=0x%jx", (void *)e->object, (uintmax_t)e->offset);
		if (e->eflags & MAP_ENTRY_COW)
			printf(", copy (%s)", (e->eflags & MAP_ENTRY_NEEDS_COPY) ? "needed" : "done");
		printf("\n");
		if (e->object != nullptr && (prev == nullptr || prev->object != e->object))
			object_print(e->object, full, indent + 2);
	}
}

// Same layout as kernel_map_print, but the entries hang off the vmspace itself, whose address
// therefore stands for the map, and no entry is treated as a submap.
static void space_map_print(struct vmspace *vm, bool full, int indent)
{
	// A process's map has no lock and so no version.
	iprintf(indent, "Task map %p: pmap=%p, nentries=%d, version=%u\n", (void *)vm, (void *)&vm->vm_pmap,
	    vm->vm_nentries, 0u);
	if (!full && indent > 0)
		return;
	indent += 2;
	const struct vm_map_entry *prev = nullptr;
	for (const struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; prev = e, e = e->next) {
		entry_print(e, indent);
		printf(", object=%p, offset=0x%jx", (void *)e->object, (uintmax_t)(e->offset << PAGE_SHIFT));
		if (e->eflags & MAP_ENTRY_COW)
			printf(", copy (%s)", (e->eflags & MAP_ENTRY_NEEDS_COPY) ? "needed" : "done");
		printf("\n");
		if (e->object != nullptr && (prev == nullptr || prev->object != e->object))
			object_print(e->object, full, indent + 2);
	}
}

// Compares pointers and never reads through vm. A process without a space would match a null vm,
// so callers test for null first.
static bool space_known(const struct vmspace *vm)
{
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
		if (p->p_vmspace == vm)
			return true;
	return false;
}

void vm_map_print(void *map, bool full)
{
	// The pointer is cast only after a lookup has told which kind of record it is; one that
	// matches neither kind prints nothing.
	if (vm_map_is_kernel_record(map))
		kernel_map_print((struct vm_map *)map, full, 0);
	else if (map != nullptr && space_known((struct vmspace *)map))
		space_map_print((struct vmspace *)map, full, 0);
}

static bool proc_known(const struct proc *p)
{
	const struct proc *q;
	LIST_FOREACH(q, &allproc, p_list)
		if (q == p)
			return true;
	return false;
}

void procvm(struct proc *p)
{
	// The lookup comes before p_vmspace is read, so a stale or mistyped p is never followed.
	if (p == nullptr || !proc_known(p))
		return;
	struct vmspace *vm = p->p_vmspace;
	printf("p = %p, vmspace = %p, map = %p, pmap = %p\n", (void *)p, (void *)vm, (void *)vm,
	    vm != nullptr ? (void *)&vm->vm_pmap : nullptr);
	if (vm != nullptr)
		space_map_print(vm, true, 0);
}

// The space's resident and wired pages.
static void vms_print(struct vmspace *vm, u_long *resp, u_long *wiredp)
{
	// Both counts are in pages and are multiplied for the byte column: 3 pages show as 12288 with
	// 4 KB pages.
	u_long res = vmspace_resident_count(vm), wired = vmspace_wired_count(vm);
	printf("    vmspace=%p:\n", (void *)vm);
	printf("\tresident=%10lu (%6lu pages)\n", res * PAGE_SIZE, res);
	printf("\twired   =%10lu (%6lu pages)\n", wired * PAGE_SIZE, wired);
	printf("\ttext    =%10lu (%6ju pages); start =%p\n", (u_long)vm->vm_tsize * PAGE_SIZE, (uintmax_t)vm->vm_tsize,
	    (void *)(uintptr_t)vm->vm_taddr);
	printf("\tdata    =%10lu (%6ju pages); start =%p\n", (u_long)vm->vm_dsize * PAGE_SIZE, (uintmax_t)vm->vm_dsize,
	    (void *)(uintptr_t)vm->vm_daddr);
	printf("\tstack   =%10lu (%6ju pages); bottom=%p\n", (u_long)vm->vm_ssize * PAGE_SIZE, (uintmax_t)vm->vm_ssize,
	    (void *)(uintptr_t)vm->vm_maxsaddr);
	// Only resp is tested, so a caller passes both totals or neither. They add up in pages.
	if (resp != nullptr) {
		*resp += res;
		*wiredp += wired;
	}
}

void vms(struct vmspace *vm)
{
	if (vm != nullptr && space_known(vm))
		vms_print(vm, nullptr, nullptr);
}

void allvms(void)
{
	u_long res = 0, wired = 0;
	struct proc *p;
	// Kernel processes have no space of their own here; exiting ones
	// park on process 0's.
	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_vmspace == nullptr || p->p_vmspace == &vmspace0)
			continue;
		printf("%d: %s\n", (int)p->p_pid, p->p_comm);
		vms_print(p->p_vmspace, &res, &wired);
	}
	if (res != 0 || wired != 0) {
		printf("Total resident=%10lu (%6lu pages)\n", res * PAGE_SIZE, res);
		printf("Total wired   =%10lu (%6lu pages)\n", wired * PAGE_SIZE, wired);
	}
}

void vm_object_print_pages(bool (*more)(void))
{
	int lines = 0;
	// After each screenful the reader says whether to go on.
	auto line_done = [&]() {
		// The eighteenth line resets the count and asks; with a null more the listing runs to its
		// end.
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
		// Only the first 128 indexes are looked at, so a page at index 200 is not listed.
		uint64_t n = obj->size < 128 ? obj->size : 128;
		int rcount = 0;
		uint64_t fidx = 0;
		vm_paddr_t pa = 0, start_pa = 0;
		for (uint64_t idx = 0; idx < n; idx++) {
			// The lookup may splay the object's tree, so even this listing can change obj->root
			// and must not run in the middle of another change to the tree.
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
			// An open run is described by fidx and start_pa (its first page), pa (its last page)
			// and rcount (its length, 0 for no run). It grows only while the next index is also
			// the next physical page.
			if (rcount != 0 && mpa == pa + PAGE_SIZE) {
				pa = mpa;
				rcount++;
				continue;
			}
			if (rcount != 0) {
				// How far the new page lies from the one that would have continued the run, in
				// pages modulo the colours. With 4 KB pages, a run ending at 0x5000 followed by
				// 0x3000 gives (0x6000 - 0x3000) >> 12 = 3 before the mask. Zero means the colours
				// still follow on, and pd is left out.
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
		// A run is printed only when something breaks it, so one that reaches the last index is
		// still open here.
		if (rcount != 0) {
			printf(" index(%ld)run(%d)pa(0x%lx)\n", (long)fidx, rcount, (u_long)start_pa);
			if (!line_done())
				return;
		}
	}
}
