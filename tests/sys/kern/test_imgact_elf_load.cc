// The ELF activator on a file: what it refuses before the old space goes
// leaves that space as it was, what it refuses after leaves the exec
// nothing to return to, and what it takes is laid out with the strings,
// the auxiliary vector and the argument count where the program looks.
#include <cstddef>
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/sys/endian.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vnode_pager.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/kern/kt_exec.h"
#include "tests/sys/kern/kt_testfs.h"

namespace {

// A header and one loadable segment at 0x10000 holding the entry, then a
// page of code.
struct image {
	uint8_t b[2 * PAGE_SIZE + 64];
	size_t size = sizeof(b);
	image()
	{
		bzero(b, sizeof(b));
		const uint8_t id[8] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT, 9};
		memcpy(b, id, sizeof(id));
		eh16(offsetof(Elf32_Ehdr, e_type), ET_EXEC);
		eh16(offsetof(Elf32_Ehdr, e_machine), EM_ARM);
		eh32(offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
		eh32(offsetof(Elf32_Ehdr, e_entry), 0x10000 + PAGE_SIZE);
		eh32(offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Ehdr));
		eh16(offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
		eh16(offsetof(Elf32_Ehdr, e_phnum), 1);
		ph32(0, offsetof(Elf32_Phdr, p_type), PT_LOAD);
		ph32(0, offsetof(Elf32_Phdr, p_vaddr), 0x10000);
		ph32(0, offsetof(Elf32_Phdr, p_filesz), 2 * PAGE_SIZE);
		ph32(0, offsetof(Elf32_Phdr, p_memsz), 2 * PAGE_SIZE);
		ph32(0, offsetof(Elf32_Phdr, p_flags), PF_R | PF_X);
		le32enc(b + PAGE_SIZE, 0xe3a0002a);
	}
	void eh16(size_t at, uint16_t v) { le16enc(b + at, v); }
	void eh32(size_t at, uint32_t v) { le32enc(b + at, v); }
	void ph32(int i, size_t at, uint32_t v) { le32enc(b + sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr) + at, v); }
};

struct mount *elf_mp;
struct ktfs_node *elf_prog;

struct exec_result {
	int error;
	bool destroyed;
	uint32_t entry;
	uvaddr_t sp;      // 0 unless taken
};

// The bytes as the file /prog, through the activator and, when it takes
// them, the strings' copy and the fix-up, as exec does.
exec_result exec(const image &im)
{
	if (elf_mp == nullptr) {
		ktfs_make_root(&elf_mp);
		elf_prog = ktfs_add(elf_mp, ktfs_root_node(elf_mp), "prog", VREG);
	}
	struct vnode *vp;
	exec_result r = {};
	if (kt_namei("/prog", NAMEI_LOOKUP, 0, &vp) != 0) {
		r.error = ENOENT;
		return r;
	}
	vnode_pager_setsize(vp, 0);
	if (elf_prog->data != nullptr)
		free(elf_prog->data, M_TEMP);
	elf_prog->data = (char *)malloc(im.size, M_TEMP, M_WAITOK);
	memcpy(elf_prog->data, im.b, im.size);
	elf_prog->size = im.size;
	vnode_pager_setsize(vp, (int64_t)im.size);
	// An open gives the vnode its object.
	int fd = kt_vn_openfd("/prog", O_RDONLY, 0);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	static char strings[] = "/t\0A=1";
	static struct kt_exec x;
	kt_exec_init(&x, vp, im.b, im.size, strings, sizeof(strings), 3);
	struct image_params &img = x.img;
	r.error = VOP_GETATTR(vp, &x.va, curthread->td_ucred, curthread);
	if (r.error == 0)
		r.error = exec_elf32_imgact(&img);
	if (r.error == 0)
		r.error = exec_copyout_strings(&img, &r.sp);
	if (r.error == 0)
		r.error = elf32_velmora_fixup(&r.sp, &img);
	if (img.auxargs != nullptr)
		free(img.auxargs, M_TEMP);
	VOP_UNLOCK(vp, 0, curthread);
	if (fd >= 0)
		kern_close(curthread, fd);
	vrele(vp);
	r.destroyed = img.vmspace_destroyed != 0;
	r.entry = img.entry_addr;
	return r;
}

} // namespace

KTEST(ElfImage, RefusedBeforeTheSpaceGoesLeavesIt)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uvaddr_t mark;
	KT_ASSERT_EQ(hosted_user_alloc(PAGE_SIZE, &mark), 0);
	KT_ASSERT_EQ(suword(mark, 0x5a5a1234), 0);
	struct {
		const char *what;
		void (*spoil)(image &);
		int error;
	} rows[] = {
		{"magic", [](image &im) { im.b[1] = 'X'; }, -1},
		{"identification version", [](image &im) { im.b[6] = 0; }, -1},
		{"file version", [](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_version), 2); }, -1},
		{"entry size", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_phentsize), 31); }, -1},
		{"machine", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_machine), 3); }, -1},
		{"relocatable", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_type), 1); }, -1},
		// Brand 9 takes no shared objects.
		{"shared object", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_type), ET_DYN); }, ENOEXEC},
		{"headers past the first page",
			[](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_phoff), PAGE_SIZE - 16); }, ENOEXEC},
		{"127 headers", [](image &im) { im.eh16(offsetof(Elf32_Ehdr, e_phnum), 127); }, ENOEXEC},
		{"interpreter of 1,025 bytes",
			[](image &im) {
				im.eh16(offsetof(Elf32_Ehdr, e_phnum), 2);
				im.ph32(1, offsetof(Elf32_Phdr, p_type), PT_INTERP);
				im.ph32(1, offsetof(Elf32_Phdr, p_filesz), 1025);
			},
			ENOEXEC},
		// No brand by OS/ABI, string or interpreter, and the fallback
		// names none.
		{"unknown brand",
			[](image &im) {
				im.b[EI_OSABI] = 0;
				im.b[EI_BRAND] = 'X';
			},
			-2},
	};
	for (const auto &r : rows) {
		image im;
		r.spoil(im);
		int fallback = 9;
		if (r.error == -2) {
			size_t len = sizeof(fallback);
			int none = 77;
			KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.elf32.fallback_brand", &fallback, &len, &none,
				sizeof(none), nullptr, 0), 0);
		}
		exec_result x = exec(im);
		if (r.error == -2) {
			KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.elf32.fallback_brand", nullptr, nullptr, &fallback,
				sizeof(fallback), nullptr, 0), 0);
			KT_EXPECT_EQ(x.error, ENOEXEC);
		} else
			KT_EXPECT_EQ(x.error, r.error);
		KT_EXPECT_FALSE(x.destroyed);
		KT_EXPECT_EQ(fuword(mark), 0x5a5a1234);
		if (x.destroyed || fuword(mark) != 0x5a5a1234) {
			printf("  after: %s\n", r.what);
			return;
		}
	}
	// OS/ABI 0 falls back to brand 9.
	image im;
	im.b[EI_OSABI] = 0;
	KT_EXPECT_EQ(exec(im).error, 0);
}

KTEST(ElfImage, RefusedAfterTheSpaceWentEndsTheExec)
{
	struct {
		const char *what;
		void (*spoil)(image &);
		int error;
	} rows[] = {
		{"more file than memory",
			[](image &im) { im.ph32(0, offsetof(Elf32_Phdr, p_memsz), 2 * PAGE_SIZE - 1); }, ENOEXEC},
		{"file part past the file",
			[](image &im) { im.ph32(0, offsetof(Elf32_Phdr, p_offset), 128); }, ENOEXEC},
		{"segment into the stack",
			[](image &im) { im.ph32(0, offsetof(Elf32_Phdr, p_vaddr), USRSTACK - PAGE_SIZE); }, ENOEXEC},
		{"segment on page 0", [](image &im) { im.ph32(0, offsetof(Elf32_Phdr, p_vaddr), 0); }, ENOEXEC},
		{"segment above user space",
			[](image &im) { im.ph32(0, offsetof(Elf32_Phdr, p_vaddr), 0xfffff000u); }, ENOEXEC},
		{"misaligned entry",
			[](image &im) { im.eh32(offsetof(Elf32_Ehdr, e_entry), 0x10000 + PAGE_SIZE + 2); }, ENOEXEC},
		{"data past the limit",
			[](image &im) {
				im.eh16(offsetof(Elf32_Ehdr, e_phnum), 2);
				im.ph32(1, offsetof(Elf32_Phdr, p_type), PT_LOAD);
				im.ph32(1, offsetof(Elf32_Phdr, p_vaddr), 0x100000);
				im.ph32(1, offsetof(Elf32_Phdr, p_memsz), 0x60000000);
				im.ph32(1, offsetof(Elf32_Phdr, p_flags), PF_R | PF_W);
			},
			ENOMEM},
	};
	for (const auto &r : rows) {
		KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
		image im;
		r.spoil(im);
		exec_result x = exec(im);
		KT_EXPECT_EQ(x.error, r.error);
		KT_EXPECT_TRUE(x.destroyed);
		if (x.error != r.error || !x.destroyed) {
			printf("  case: %s\n", r.what);
			return;
		}
	}
}

// The record at ps_strings, the trampoline below it, the argument count
// at the stack pointer, the vectors over it, the auxiliary vector after
// the environment's null word, and AT_DEBUG first under the trace flag.
KTEST(ElfImage, TakenImageHasItsStackAndAuxiliaryVector)
{
	for (int trace : {0, 1}) {
		KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
		elf32_trace = trace;
		image im;
		exec_result x = exec(im);
		elf32_trace = 0;
		KT_ASSERT_EQ(x.error, 0);
		KT_EXPECT_EQ(x.entry, 0x10000u + PAGE_SIZE);
		uint8_t ps[16];
		KT_ASSERT_EQ(copyin(PS_STRINGS, ps, sizeof(ps)), 0);
		uint32_t argv = le32dec(ps), envv = le32dec(ps + 8);
		KT_EXPECT_EQ(le32dec(ps + 4), 1u);
		KT_EXPECT_EQ(le32dec(ps + 12), 1u);
		KT_EXPECT_EQ(argv, (uint32_t)x.sp + 4);
		KT_EXPECT_EQ(fuword(x.sp), 1);
		KT_EXPECT_EQ(envv, argv + 8);
		char s[8];
		size_t n;
		KT_ASSERT_EQ(copyinstr((uvaddr_t)fuword(argv), s, sizeof(s), &n), 0);
		KT_EXPECT_STREQ(s, "/t");
		KT_ASSERT_EQ(copyinstr((uvaddr_t)fuword(envv), s, sizeof(s), &n), 0);
		KT_EXPECT_STREQ(s, "A=1");
		KT_EXPECT_EQ(fuword(argv + 4), 0);
		KT_EXPECT_EQ(fuword(envv + 4), 0);
		KT_EXPECT_EQ((uint32_t)fuword(PS_STRINGS - szsigcode), sigcode[0]);
		// The program headers lie in the segment that starts the file.
		const uint32_t want[][2] = {{AT_PHDR, 0x10000 + sizeof(Elf32_Ehdr)}, {AT_PHENT, sizeof(Elf32_Phdr)},
			{AT_PHNUM, 1}, {AT_PAGESZ, PAGE_SIZE}, {AT_FLAGS, 0}, {AT_ENTRY, 0x10000 + PAGE_SIZE}};
		uvaddr_t aux = envv + 8;
		if (trace) {
			KT_EXPECT_EQ((uint32_t)fuword(aux), (uint32_t)AT_DEBUG);
			KT_EXPECT_EQ(fuword(aux + 4), 1);
			aux += 8;
		}
		for (const auto &w : want) {
			KT_EXPECT_EQ((uint32_t)fuword(aux), w[0]);
			KT_EXPECT_EQ((uint32_t)fuword(aux + 4), w[1]);
			aux += 8;
		}
		KT_EXPECT_EQ((uint32_t)fuword(aux), (uint32_t)AT_BASE);
		KT_EXPECT_EQ((uint32_t)fuword(aux + 8), (uint32_t)AT_NULL);
		KT_EXPECT_EQ((uint32_t)fuword(0x10000 + PAGE_SIZE), 0xe3a0002au);
		// Text: not writable; the space records it.
		KT_EXPECT_EQ(suword(0x10000, 0), -1);
		KT_EXPECT_EQ(curthread->td_proc->p_vmspace->vm_taddr, 0x10000u);
		KT_EXPECT_EQ(curthread->td_proc->p_vmspace->vm_tsize, 2u);
	}
}

// A data segment whose file part ends inside a page: the page's file bytes
// are copied into the zero-filled part, the rest of it is zero, and the
// whole of it writable.
KTEST(ElfImage, DataSegmentsPartialPageIsCopiedAndZeroFilled)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	image im;
	im.size = 2 * PAGE_SIZE + 64;
	im.eh16(offsetof(Elf32_Ehdr, e_phnum), 2);
	im.ph32(1, offsetof(Elf32_Phdr, p_type), PT_LOAD);
	im.ph32(1, offsetof(Elf32_Phdr, p_offset), 2 * PAGE_SIZE);
	im.ph32(1, offsetof(Elf32_Phdr, p_vaddr), 0x20000);
	im.ph32(1, offsetof(Elf32_Phdr, p_filesz), 64);
	im.ph32(1, offsetof(Elf32_Phdr, p_memsz), 64 + 2 * PAGE_SIZE);
	im.ph32(1, offsetof(Elf32_Phdr, p_flags), PF_R | PF_W);
	le32enc(im.b + 2 * PAGE_SIZE, 0x11223344);
	le32enc(im.b + 2 * PAGE_SIZE + 60, 0x55667788);
	exec_result x = exec(im);
	KT_ASSERT_EQ(x.error, 0);
	KT_EXPECT_EQ(fuword(0x20000), 0x11223344);
	KT_EXPECT_EQ(fuword(0x20000 + 60), 0x55667788);
	KT_EXPECT_EQ(fuword(0x20000 + 64), 0);
	KT_EXPECT_EQ(suword(0x20000 + 64 + PAGE_SIZE, 2), 0);
	KT_EXPECT_EQ(fuword(0x20000 + 64 + PAGE_SIZE), 2);
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	KT_EXPECT_EQ(vm->vm_daddr, 0x20000u);
	KT_EXPECT_EQ(vm->vm_dsize, 3u);
}

// kern.ps_strings, kern.usrstack and kern.stackprot answer the caller's own
// ABI vector.
KTEST(ElfImage, StackNodesFollowTheCallersVector)
{
	struct proc *p = curthread->td_proc;
	struct sysentvec *was = p->p_sysent;
	auto read_word = [](const char *name) {
		uint32_t v = 0;
		size_t len = sizeof(v);
		return kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) == 0 ? v : 0xdeadu;
	};
	p->p_sysent = &elf32_velmora_sysvec;
	KT_EXPECT_EQ(read_word("kern.ps_strings"), (uint32_t)PS_STRINGS);
	KT_EXPECT_EQ(read_word("kern.usrstack"), (uint32_t)USRSTACK);
	KT_EXPECT_EQ(read_word("kern.stackprot"), 7u);
	static struct sysentvec other = elf32_velmora_sysvec;
	other.sv_psstrings = 0x7ffffff0;
	other.sv_usrstack = 0x80000000;
	other.sv_stackprot = VM_PROT_RW;
	p->p_sysent = &other;
	KT_EXPECT_EQ(read_word("kern.ps_strings"), 0x7ffffff0u);
	KT_EXPECT_EQ(read_word("kern.usrstack"), 0x80000000u);
	KT_EXPECT_EQ(read_word("kern.stackprot"), 3u);
	p->p_sysent = was;
}
