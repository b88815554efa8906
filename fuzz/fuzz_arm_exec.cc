// ARM executables against exec's checks on the booted kernel: every input
// is one ELF image laid out into the fuzzing process's space with one
// argument and one environment string by the ELF activator from a file
// "/prog" of a memory file system holding them, its segments mapped from
// the file's object, then its strings and auxiliary vector copied out as
// exec does. It must come back as -1 (not ELF), 0 or ENOEXEC, E2BIG,
// ENOMEM, EINVAL for a segment that cannot be mapped, EIO, or what the
// lookup and checks of the interpreter it names answer; an image it took
// must have left the process strings record and the argument count where
// the program will look for them. A crash, a panic or a sanitizer report is a
// finding.
//
// Input: the image's bytes.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_exec.h"
#include "tests/sys/kern/kt_testfs.cc"

namespace {

struct mount *fz_mp;
struct ktfs_node *fz_prog;

// The new program's stack as exec left it.
void fz_check_stack(uint32_t entry, uint32_t sp)
{
	if ((entry & 3) != 0 || sp >= USRSTACK)
		panic("fuzz_arm_exec: entry %#x, stack %#x", entry, sp);
	uint8_t ps[16], argc[4];
	if (copyin(PS_STRINGS, ps, sizeof(ps)) != 0 || copyin(sp, argc, sizeof(argc)) != 0)
		panic("fuzz_arm_exec: the new stack cannot be read");
	if (le32dec(ps + 4) != 1 || le32dec(argc) != 1 || le32dec(ps) != sp + 4 || le32dec(ps + 12) != 1)
		panic("fuzz_arm_exec: process strings %#x/%u, count %u at %#x", le32dec(ps), le32dec(ps + 4),
		    le32dec(argc), sp);
}

// The bytes as the file /prog, executed through the ELF activator.
void fz_exec_file(const uint8_t *data, size_t size)
{
	if (fz_mp == nullptr) {
		ktfs_make_root(&fz_mp);
		fz_prog = ktfs_add(fz_mp, ktfs_root_node(fz_mp), "prog", VREG);
	}
	struct vnode *vp;
	if (kt_namei("/prog", NAMEI_LOOKUP, 0, &vp) != 0)
		panic("fuzz_arm_exec: no /prog");
	// The file takes the input's bytes; its old pages go with its old size.
	vnode_pager_setsize(vp, 0);
	if (fz_prog->data != nullptr)
		free(fz_prog->data, M_TEMP);
	fz_prog->data = (char *)malloc(size > 0 ? size : 1, M_TEMP, M_WAITOK);
	memcpy(fz_prog->data, data, size);
	fz_prog->size = size;
	vnode_pager_setsize(vp, (int64_t)size);
	int fd = kt_vn_openfd("/prog", O_RDONLY, 0);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	static char strings[] = "/fuzz\0TERM=dumb";
	static struct kt_exec x;
	kt_exec_init(&x, vp, data, size, strings, sizeof(strings), 6);
	struct image_params &img = x.img;
	int error = VOP_GETATTR(vp, &x.va, curthread->td_ucred, curthread);
	if (error == 0)
		error = exec_elf32_imgact(&img);
	VOP_UNLOCK(vp, 0, curthread);
	if (fd >= 0)
		kern_close(curthread, fd);
	vrele(vp);
	if (error == -1 || error == ENOEXEC || error == E2BIG || error == ENOMEM || error == EINVAL || error == EIO)
		return;
	// the interpreter the program names
	if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == ETXTBSY ||
	    error == ENAMETOOLONG || error == EFAULT)
		return;
	if (error != 0)
		panic("fuzz_arm_exec: the file's exec answered %d", error);
	uvaddr_t sp = 0;
	error = exec_copyout_strings(&img, &sp);
	if (error == 0)
		error = elf32_velmora_fixup(&sp, &img);
	if (img.auxargs != nullptr)
		free(img.auxargs, M_TEMP);
	if (error == E2BIG)
		return;
	if (error != 0)
		panic("fuzz_arm_exec: the strings' copy answered %d", error);
	fz_check_stack(img.entry_addr, sp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	fz_exec_file(data, size);
	return 0;
}
