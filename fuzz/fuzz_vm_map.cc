// Runs of the memory calls on the booted kernel against a model of a
// 64-page window: mmap (fixed or from a hint; private, shared, reserved,
// stack), munmap, mprotect, minherit, stores and loads through the
// kernel's user copies, fork (up to three spaces) and exit. After each call
// every space's entries must be sorted, disjoint and page-aligned inside
// user space, their count and size what the space says, each object large
// enough for its entries with a chain that ends, and every entry in the
// map's splay tree with its free-space annotations right; the kernel's
// maps, whose entries the calls' objects and tables take, the same. The
// call's result and what the window then holds must be the model's.
// After the input every space goes and every user page with it. A crash,
// a panic or a sanitizer report is a finding.
//
// Input: records of 8 bytes: call, window page, pages (0-8), argument,
// 32-bit value.
#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

namespace {

constexpr uvaddr_t BASE = 0x10000000;
constexpr int NPAGES = 64, NSPACES = 3, WORD = 8;   // the model's word: bytes 8-11 of each page
constexpr int NCELLS = NPAGES * NSPACES * 4;

// A page of the window in one space: its contents are a cell, which
// spaces share when the page is inherited shared.
struct mpage {
	bool mapped;
	uint8_t prot, max, inh;
	int cell;
};
struct mspace {
	struct vmspace *vm;
	struct mpage pg[NPAGES];
};

struct mspace sp[NSPACES];
int nsp, cur;
uint32_t cells[NCELLS];
int ncells;

int new_cell(uint32_t v)
{
	if (ncells == NCELLS) {
		// Renumber: keep the cells some page still uses.
		static int remap[NCELLS];
		static uint32_t keep[NCELLS];
		for (int i = 0; i < NCELLS; i++)
			remap[i] = -1;
		int n = 0;
		for (int s = 0; s < nsp; s++)
			for (struct mpage &p : sp[s].pg)
				if (p.mapped) {
					if (remap[p.cell] < 0) {
						keep[n] = cells[p.cell];
						remap[p.cell] = n++;
					}
					p.cell = remap[p.cell];
				}
		for (int i = 0; i < n; i++)
			cells[i] = keep[i];
		ncells = n;
	}
	cells[ncells] = v;
	return ncells++;
}

void check_space(struct vmspace *vm)
{
	uint64_t size = 0, last = 0;
	u_int n = 0;
	for (struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next) {
		if (e->next->prev != e || (e->start & PAGE_MASK) || (e->end & PAGE_MASK) || e->start >= e->end ||
		    e->start < last || e->start < VM_MIN_ADDRESS || e->end > VM_MAXUSER_ADDRESS)
			panic("fuzz_vm_map: entry [%#x, %#x) after %#jx", e->start, e->end, (uintmax_t)last);
		if (e->object != nullptr) {
			if (e->object->ref_count < 1 || e->offset + ((e->end - e->start) >> PAGE_SHIFT) > e->object->size)
				panic("fuzz_vm_map: entry [%#x, %#x) object refs %d size %ju offset %ju", e->start, e->end,
				    e->object->ref_count, (uintmax_t)e->object->size, (uintmax_t)e->offset);
			int depth = 0;
			for (struct vm_object *o = e->object; o != nullptr; o = o->backing_object)
				if (++depth > 64)
					panic("fuzz_vm_map: a shadow chain without end");
		}
		size += e->end - e->start;
		last = e->end;
		n++;
	}
	const char *why = "";
	if (!vm_map_tree_check(vm, &why))
		panic("fuzz_vm_map: %s", why);
	if (n != vm->vm_nentries || size != vm->vm_size)
		panic("fuzz_vm_map: %u entries of %ju bytes, the space says %u of %ju", n, (uintmax_t)size,
		    vm->vm_nentries, (uintmax_t)vm->vm_size);
}

void check_kernel_maps()
{
	struct vm_map *maps[] = {kernel_map, kmem_map};
	for (struct vm_map *m : maps) {
		const char *why = "";
		vm_map_lock(m);
		bool ok = vm_map_tree_check(m, &why);
		vm_map_unlock(m);
		if (!ok)
			panic("fuzz_vm_map: kernel map: %s", why);
	}
}

void use_space(int i)
{
	cur = i;
	curthread->td_proc->p_vmspace = sp[i].vm;
	// the thread's tables follow its space, as a switch to it would load them
	pmap_activate(curthread);
}

uvaddr_t page_va(int pg) { return BASE + (uvaddr_t)pg * PAGE_SIZE; }

void expect(int got, int want, const char *call)
{
	if (got != want)
		panic("fuzz_vm_map: %s answered %d, the model %d", call, got, want);
}

void map_model(struct mspace &m, int pg, int npg, int prot, int max, int inh)
{
	for (int i = pg; i < pg + npg; i++)
		m.pg[i] = {true, (uint8_t)prot, (uint8_t)max, (uint8_t)inh, new_cell(0)};
}

void op_mmap(const uint8_t *r, bool fixed)
{
	struct thread *td = curthread;
	struct mspace &m = sp[cur];
	int pg = r[1] % NPAGES, npg = r[2] % 9, arg = r[3];
	if (pg + npg > NPAGES)
		npg = NPAGES - pg;
	int prot = arg & PROT_ALL_BITS;
	int flags = MAP_ANON | ((arg & 0x8) ? MAP_SHARED : MAP_PRIVATE) | (fixed ? MAP_FIXED : 0);
	if (arg & 0x10)
		flags |= MAP_RESERVE_ONLY;
	if (arg & 0x20)
		flags |= MAP_STACK;
	struct mmap_args a = {page_va(pg), (u_int)(npg * PAGE_SIZE), prot, flags, -1, 0, 0, 0};
	td->td_retval[0] = 0;
	int error = sys_mmap(td, &a);
	int want = 0;
	if ((flags & MAP_STACK) && (prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE))
		want = EINVAL;
	else if (npg > 0 && (flags & MAP_RESERVE_ONLY) && prot != 0)
		want = EINVAL;
	if (fixed || error != 0) {
		expect(error, want, fixed ? "fixed mmap" : "mmap");
		if (!fixed || error != 0 || npg == 0)
			return;
	}
	uvaddr_t at = (uvaddr_t)td->td_retval[0];
	if (fixed && at != page_va(pg))
		panic("fuzz_vm_map: fixed mmap at %#x gave %#x", page_va(pg), at);
	if (!fixed && (at < page_va(pg) || (at & PAGE_MASK)))
		panic("fuzz_vm_map: mmap from %#x gave %#x", page_va(pg), at);
	bool reserve = flags & MAP_RESERVE_ONLY;
	int mprot = reserve ? 0 : (prot & PROT_READ) ? prot | PROT_EXEC : prot;
	int inh = (flags & MAP_SHARED) ? VM_INHERIT_SHARE : VM_INHERIT_COPY;
	for (int i = 0; i < npg; i++) {
		uint64_t va = (uint64_t)at + (uint64_t)i * PAGE_SIZE;
		if (va >= BASE && va < page_va(NPAGES)) {
			int p = (int)((va - BASE) >> PAGE_SHIFT);
			if (!fixed && m.pg[p].mapped)
				panic("fuzz_vm_map: mmap from a hint over page %d", p);
			map_model(m, p, 1, mprot, reserve ? 0 : PROT_ALL_BITS, inh);
		}
	}
}

void op_range(const uint8_t *r)
{
	struct thread *td = curthread;
	struct mspace &m = sp[cur];
	int pg = r[1] % NPAGES, npg = r[2] % 9, arg = r[3];
	if (pg + npg > NPAGES)
		npg = NPAGES - pg;
	uvaddr_t va = page_va(pg);
	u_int len = (u_int)(npg * PAGE_SIZE);
	switch (r[0] % 10) {
	case 2: {
		bool whole = npg > 0;
		for (int i = pg; i < pg + npg; i++)
			whole &= m.pg[i].mapped;
		struct munmap_args a = {va, len};
		expect(sys_munmap(td, &a), whole ? 0 : EINVAL, "munmap");
		if (whole)
			for (int i = pg; i < pg + npg; i++)
				m.pg[i].mapped = false;
		break;
	}
	case 3: {
		int prot = arg & PROT_ALL_BITS;
		if (prot & PROT_READ)
			prot |= PROT_EXEC;
		bool allowed = true;
		for (int i = pg; i < pg + npg; i++)
			if (m.pg[i].mapped && (prot & ~m.pg[i].max))
				allowed = false;
		struct mprotect_args a = {va, len, arg & PROT_ALL_BITS};
		expect(sys_mprotect(td, &a), allowed ? 0 : EACCES, "mprotect");
		if (allowed)
			for (int i = pg; i < pg + npg; i++)
				m.pg[i].prot = (uint8_t)prot;
		break;
	}
	case 4: {
		int inh = arg % 4;
		struct minherit_args a = {va, len, inh};
		expect(sys_minherit(td, &a), inh == VM_INHERIT_DONATE_COPY ? EINVAL : 0, "minherit");
		if (inh != VM_INHERIT_DONATE_COPY)
			for (int i = pg; i < pg + npg; i++)
				m.pg[i].inh = (uint8_t)inh;
		break;
	}
	}
}

void op_access(const uint8_t *r, bool write)
{
	struct mspace &m = sp[cur];
	int pg = r[1] % NPAGES;
	struct mpage &p = m.pg[pg];
	uint32_t v = (uint32_t)r[4] | (uint32_t)r[5] << 8 | (uint32_t)r[6] << 16 | (uint32_t)r[7] << 24;
	uvaddr_t va = page_va(pg) + WORD;
	if (write) {
		int error = copyout(&v, va, sizeof(v));
		bool can = p.mapped && (p.prot & PROT_WRITE);
		expect(error, can ? 0 : EFAULT, "store");
		if (can)
			cells[p.cell] = v;
		return;
	}
	uint32_t got = 0;
	int error = copyin(va, &got, sizeof(got));
	// A writable page the processor can read anyway: either answer.
	bool maybe = p.mapped && (p.prot & PROT_WRITE) && !(p.prot & PROT_READ);
	if (!maybe)
		expect(error, p.mapped && (p.prot & PROT_READ) ? 0 : EFAULT, "load");
	if (error == 0 && got != cells[p.cell])
		panic("fuzz_vm_map: page %d of space %d holds %#x, the model %#x", pg, cur, got, cells[p.cell]);
}

void op_fork(void)
{
	if (nsp == NSPACES)
		return;
	struct mspace &parent = sp[cur], &child = sp[nsp];
	child.vm = vmspace_fork(parent.vm, M_WAITOK);
	if (child.vm == nullptr)
		panic("fuzz_vm_map: fork failed");
	for (int i = 0; i < NPAGES; i++) {
		struct mpage p = parent.pg[i];
		if (p.mapped && p.inh == VM_INHERIT_NONE)
			p.mapped = false;
		else if (p.mapped && p.inh == VM_INHERIT_COPY)
			p.cell = new_cell(cells[p.cell]);
		child.pg[i] = p;
	}
	nsp++;
}

void op_switch(const uint8_t *r)
{
	if ((r[3] & 1) && nsp > 1) {
		// The current space's process exits.
		vmspace_free(sp[cur].vm);
		sp[cur] = sp[nsp - 1];
		nsp--;
		use_space(0);
		return;
	}
	use_space(r[3] % nsp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	struct proc *p = curthread->td_proc;
	if (vmspace_exec(p, M_WAITOK) != 0)
		panic("fuzz_vm_map: no space");
	u_int queued0 = cnt.v_active_count + cnt.v_inactive_count;
	nsp = 1;
	ncells = 0;
	sp[0].vm = p->p_vmspace;
	for (struct mpage &pg : sp[0].pg)
		pg = {};
	use_space(0);
	for (size_t at = 0; at + 8 <= size; at += 8) {
		const uint8_t *r = data + at;
		switch (r[0] % 10) {
		case 0: op_mmap(r, true); break;
		case 1: op_mmap(r, false); break;
		case 2: case 3: case 4: op_range(r); break;
		case 5: case 6: op_access(r, true); break;
		case 7: op_access(r, false); break;
		case 8: op_fork(); break;
		case 9: op_switch(r); break;
		}
		for (int i = 0; i < nsp; i++)
			check_space(sp[i].vm);
		check_kernel_maps();
	}
	// Every process exits: the pages they held go back.
	for (int i = 1; i < nsp; i++)
		vmspace_free(sp[i].vm);
	use_space(0);
	if (vmspace_exec(p, M_WAITOK) != 0)
		panic("fuzz_vm_map: no space");
	if (cnt.v_active_count + cnt.v_inactive_count != queued0)
		panic("fuzz_vm_map: %u user pages before the input, %u after", queued0,
		    cnt.v_active_count + cnt.v_inactive_count);
	return 0;
}
