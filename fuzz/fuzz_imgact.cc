// Program files against exec's activators on the booted kernel: each input
// is a file's bytes behind a vnode of this target's own, whose reads come
// from the input, with a VM object of the input's size that the ELF
// activator maps the segments from (its pages read through the same reads;
// the object goes at the input's end, as at a reclaim). The first page is
// mapped as exec maps it (read in through the pager, zero past the file's
// end) and must hold the file's bytes; the activators then read a copy of
// exactly a page, so a read past it is a sanitizer report: "#!" first, then
// the ELF one (headers, program headers, PT_INTERP, notes, segments). Each must
// answer -1 (not its format), 0 or an errno exec gives for a bad file; a
// script must leave its interpreter's name, and the strings within the
// argument buffer; an ELF program it took is laid out in the fuzzing
// process's space. A crash, a panic or a sanitizer report is a finding.
//
// Input: the file (at most 64 KiB).
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"

namespace {

constexpr size_t MAX_INPUT = 64 * 1024;
const uint8_t *file_data;
size_t file_size;

int fz_read(void *v)
{
	auto *ap = (struct vop_read_args *)v;
	struct uio *uio = ap->a_uio;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset >= file_size)
		return 0;
	size_t n = file_size - (size_t)uio->uio_offset;
	if (n > (size_t)uio->uio_resid)
		n = (size_t)uio->uio_resid;
	return uiomove(const_cast<uint8_t *>(file_data) + uio->uio_offset, (int)n, uio);
}

// No disk under the file: the pager reads its pages one by one.
int fz_bmap(void *) { return EOPNOTSUPP; }

struct vop_vector fz_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_read = fz_read;
	v.vop_bmap = fz_bmap;
	return v;
}();

struct vnode *fz_vp;

bool fz_bad_file_errno(int error)
{
	switch (error) {
	case ENOEXEC: case E2BIG: case ENOMEM: case ENAMETOOLONG: case EIO: case EFAULT: case EINVAL:
	// the interpreter a program names: its lookup and its checks
	case ENOENT: case ENOTDIR: case ELOOP: case EACCES: case ETXTBSY:
		return true;
	}
	return false;
}

// The argument buffer of "/fuzz" with one argument and one environment
// string, in kernel memory (below 4 GiB, as the argument words need).
bool fz_args(struct image_args *args)
{
	static char *block;
	if (block == nullptr)
		block = (char *)malloc(64, M_TEMP, M_WAITOK | M_ZERO);
	strlcpy(block, "/fuzz", 8);
	strlcpy(block + 8, "arg", 8);
	strlcpy(block + 16, "TERM=dumb", 16);
	uint32_t *w = (uint32_t *)(block + 32);
	w[0] = (uint32_t)(uintptr_t)block;
	w[1] = (uint32_t)(uintptr_t)(block + 8);
	w[2] = 0;
	w[3] = (uint32_t)(uintptr_t)(block + 16);
	w[4] = 0;
	return exec_copyin_args(args, (uvaddr_t)(uintptr_t)block, UIO_SYSSPACE, (uvaddr_t)(uintptr_t)&w[0],
		       (uvaddr_t)(uintptr_t)&w[3]) == 0;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size == 0 || size > MAX_INPUT)
		return 0;
	struct thread *td = curthread;
	if (fz_vp == nullptr) {
		if (getnewvnode("fuzz", nullptr, &fz_vnodeops, &fz_vp) != 0)
			panic("fuzz_imgact: no vnode");
		fz_vp->v_type = VREG;
	}
	file_data = data;
	file_size = size;

	struct image_args args;
	if (!fz_args(&args))
		panic("fuzz_imgact: the arguments do not copy in");
	struct vattr attr = {};
	attr.va_size = size;
	attr.va_type = VREG;
	struct image_params img = {};
	img.proc = td->td_proc;
	img.vp = fz_vp;
	img.attr = &attr;
	img.args = &args;
	img.interpreter_name = args.buf + ARG_MAX + EXEC_PATH_MAX;
	img.interpreter_name[0] = '\0';

	vn_lock(fz_vp, LK_EXCLUSIVE | LK_RETRY, td);
	vnode_create_vobject_off(fz_vp, (int64_t)size, td);
	if (fz_vp->v_object == nullptr || fz_vp->v_object->type != OBJT_VNODE)
		panic("fuzz_imgact: no object for the file");
	if (exec_map_first_page(&img) != 0)
		panic("fuzz_imgact: the first page does not map");
	uint8_t *page = (uint8_t *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO);
	memcpy(page, data, size < PAGE_SIZE ? size : PAGE_SIZE);
	if (memcmp(img.image_header, page, PAGE_SIZE) != 0)
		panic("fuzz_imgact: the mapped first page is not the file's");
	exec_unmap_first_page(&img);
	img.image_header = page;
	int error = exec_shell_imgact(&img);
	if (error == 0) {
		size_t n = strnlen(img.interpreter_name, EXEC_INTERP_MAX);
		if (n == 0 || n == EXEC_INTERP_MAX)
			panic("fuzz_imgact: a script's interpreter of %zu bytes", n);
		if (args.endp > args.buf + ARG_MAX || args.begin_envv > args.endp || args.argc < 2 ||
		    args.stringspace > ARG_MAX)
			panic("fuzz_imgact: the script's strings left the buffer");
		// The interpreter is a file too: a script there is refused.
		error = exec_shell_imgact(&img);
		if (error != -1 && error != ENOEXEC)
			panic("fuzz_imgact: a script under a script answered %d", error);
	} else if (error != -1 && !fz_bad_file_errno(error)) {
		panic("fuzz_imgact: the script activator answered %d", error);
	}
	img.interpreted = 0;
	error = exec_elf32_imgact(&img);
	if (error == 0) {
		if ((img.entry_addr & 3) != 0 || img.stack >= USRSTACK)
			panic("fuzz_imgact: entry %#x, stack %#x", img.entry_addr, img.stack);
	} else if (error != -1 && !fz_bad_file_errno(error)) {
		panic("fuzz_imgact: the ELF activator answered %d", error);
	}
	// A program laid out keeps its mappings of the object until the next
	// one replaces them: they hold it dead, as a reclaimed file's.
	vnode_destroy_vobject(fz_vp);
	VOP_UNLOCK(fz_vp, 0, td);
	free(page, M_TEMP);
	exec_free_args(&args);
	return 0;
}
