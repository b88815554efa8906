// Module images against the ELF linker class on the booted kernel: each
// input is a kernel file's bytes behind a vnode of this target's own, whose
// reads come from the input, handed to the class's loader as kldload would
// after the open (headers, program headers, segments into the image, the
// dynamic section and its tables, the local relocations, the dependencies
// the file declares, the symbol relocations, the full symbol table). The
// modules' own code never runs: nothing is registered. A file the class
// takes is looked into (names, addresses, sets, the function walk) and
// unloaded; either way the file list is as before. A crash, a panic or a
// sanitizer report is a finding.
//
// Input: the file (at most 64 KiB).
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_memfile.h"

namespace {

constexpr size_t MAX_INPUT = 64 * 1024;

int count_files(linker_file_t, void *ctx)
{
	++*static_cast<int *>(ctx);
	return 0;
}

int walk_name(const char *name, void *ctx)
{
	*static_cast<size_t *>(ctx) += strlen(name);
	return 0;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size == 0 || size > MAX_INPUT)
		return 0;
	struct thread *td = curthread;
	struct vnode *fz_vp = kt_memfile_vnode(data, size);
	int before = 0;
	linker_file_foreach(count_files, &before);

	linker_file_t lf = nullptr;
	vn_lock(fz_vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = link_elf_load_vnode(&link_elf_class, "/fuzz/fuzz.ko", fz_vp, &lf, td);
	VOP_UNLOCK(fz_vp, 0, td);
	if (error == 0) {
		if (lf == nullptr || lf->size == 0)
			panic("fuzz_link_elf: a file without an image");
		(void)linker_file_lookup_symbol(lf, "kldtest_answer", 1);
		(void)linker_file_lookup_symbol(lf, "no_such_symbol_here", 0);
		void **start, **stop;
		int count;
		if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop, &count) == 0 &&
		    ((caddr_t)start < lf->address || (caddr_t)stop > lf->address + lf->size || count < 0))
			panic("fuzz_link_elf: a set outside the image");
		char name[64];
		long off;
		(void)linker_search_symbol_name(lf->address + lf->size / 2, name, sizeof(name), &off);
		size_t total = 0;
		(void)LINKER_EACH_FUNCTION_NAME(lf, walk_name, &total);
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}
	int after = 0;
	linker_file_foreach(count_files, &after);
	if (after != before)
		panic("fuzz_link_elf: %d files before, %d after (error %d)", before, after, error);
	return 0;
}
