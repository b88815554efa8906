// ARM programs: exec lays an embedded ELF image out in the process's space,
// and the thread's user mode runs on the CPU emulator over the pages the
// physical map gives it. Each stop of the emulator is an exception entry:
// the registers go into a trap frame, the software interrupt into the
// system-call path, an abort or undefined instruction into its signal, and
// the return to user mode loads the frame back.
#include "host/hostif.h"
#include "machine/frame.h"
#include "machine/ucontext.h"
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

static constexpr uint32_t USER_STACK_SIZE = 64 * 1024;
static constexpr uint32_t PSR_FLAGS = 0xf8000000;     // N, Z, C, V, Q

// Fields of the little-endian image, by their place in the records.
#define EH16(f) le16dec(image + offsetof(Elf32_Ehdr, f))
#define EH32(f) le32dec(image + offsetof(Elf32_Ehdr, f))
#define PH32(ph, f) le32dec((ph) + offsetof(Elf32_Phdr, f))

static bool range_in_user(uint32_t va, uint32_t len)
{
	return va >= VM_MIN_ADDRESS && len <= VM_MAXUSER_ADDRESS - va;
}

// The file's loadable segments into a fresh space, and the initial stack:
// argc, the argument pointers, a null word, an empty environment, and the
// strings above them. 0, or ENOEXEC for an image this processor cannot run,
// ENOMEM.
int arm_exec_image(struct thread *td, const uint8_t *image, size_t size, int argc, char *const *argv,
	uint32_t *entryp, uint32_t *spp)
{
	struct proc *p = td->td_proc;
	if (size < sizeof(Elf32_Ehdr))
		return ENOEXEC;
	const uint8_t *id = image + offsetof(Elf32_Ehdr, e_ident);
	uint16_t phnum = EH16(e_phnum), phentsize = EH16(e_phentsize);
	uint32_t phoff = EH32(e_phoff);
	if (id[0] != 0x7f || id[1] != 'E' || id[2] != 'L' || id[3] != 'F' || id[4] != ELFCLASS32 ||
		id[5] != ELFDATA2LSB || EH16(e_type) != ET_EXEC || EH16(e_machine) != EM_ARM ||
		phentsize != sizeof(Elf32_Phdr) || phoff > size || (size_t)phnum * sizeof(Elf32_Phdr) > size - phoff)
		return ENOEXEC;
	// Every segment checked before the old space goes.
	for (int i = 0; i < phnum; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_LOAD)
			continue;
		uint32_t off = PH32(ph, p_offset), filesz = PH32(ph, p_filesz), memsz = PH32(ph, p_memsz);
		uint32_t va = PH32(ph, p_vaddr);
		if (filesz > memsz || off > size || filesz > size - off || !range_in_user(va, memsz) ||
			!range_in_user(va, memsz + (va & PAGE_MASK)) || memsz == 0 ||
			va + memsz > USRSTACK - USER_STACK_SIZE)
			return ENOEXEC;
	}
	uint32_t entry = EH32(e_entry);
	if (entry & 3)
		return ENOEXEC;

	int error = vmspace_exec(p, M_WAITOK);
	if (error != 0)
		return error;
	struct vmspace *vm = p->p_vmspace;
	for (int i = 0; i < phnum; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_LOAD)
			continue;
		uint32_t off = PH32(ph, p_offset), filesz = PH32(ph, p_filesz), memsz = PH32(ph, p_memsz);
		uint32_t va = PH32(ph, p_vaddr), flags = PH32(ph, p_flags);
		uint32_t start = va & ~(uint32_t)PAGE_MASK;
		uint32_t len = memsz + (va & PAGE_MASK);
		// Segments may share a page at their boundary.
		error = vm_map_anon(vm, start, len, VM_PROT_RW);
		if (error == EEXIST)
			error = 0;
		if (error == 0)
			error = copyout(image + off, va, filesz);
		if (error == 0 && !(flags & PF_W))
			error = vm_map_protect(vm, start, len, VM_PROT_READ);
		if (error != 0)
			return error == EEXIST ? ENOEXEC : error;
	}

	error = vm_map_anon(vm, USRSTACK - USER_STACK_SIZE, USER_STACK_SIZE, VM_PROT_RW);
	if (error != 0)
		return error;
	uint32_t strings = USRSTACK;
	uint32_t ptrs[HOSTED_MAXARGS + 1];
	for (int i = argc - 1; i >= 0; i--) {
		size_t len = strlen(argv[i]) + 1;
		strings -= (uint32_t)len;
		if ((error = copyout(argv[i], strings, len)) != 0)
			return error;
		ptrs[i] = strings;
	}
	ptrs[argc] = 0;
	// argc, argv[], null, environment null.
	uint32_t nwords = (uint32_t)argc + 3;
	uint32_t sp = (strings - nwords * 4) & ~(uint32_t)7;
	uint8_t words[(HOSTED_MAXARGS + 3) * 4];
	le32enc(words, (uint32_t)argc);
	for (int i = 0; i <= argc; i++)
		le32enc(words + 4 + 4 * i, ptrs[i]);
	le32enc(words + 4 * (argc + 2), 0);
	if ((error = copyout(words, sp, nwords * 4)) != 0)
		return error;
	*entryp = entry;
	*spp = sp;
	return 0;
}

// The emulator's view of the space: what the MMU would allow user mode.
static void *arm_user_translate(void *arg, uint32_t va, int access)
{
	return pmap_user_translate((const struct vmspace *)arg, va,
		access == HOSTIF_UCPU_WRITE ? VM_PROT_WRITE : VM_PROT_READ);
}

static void frame_to_regs(const struct trapframe *tf, uint32_t *r)
{
	const uint32_t *g = &tf->tf_r0;
	for (int i = 0; i < 13; i++)
		r[i] = g[i];
	r[13] = tf->tf_usr_sp;
	r[14] = tf->tf_usr_lr;
	r[15] = tf->tf_pc;
	r[16] = tf->tf_spsr;
}

static void regs_to_frame(const uint32_t *r, struct trapframe *tf)
{
	uint32_t *g = &tf->tf_r0;
	for (int i = 0; i < 13; i++)
		g[i] = r[i];
	tf->tf_usr_sp = r[13];
	tf->tf_usr_lr = r[14];
	tf->tf_pc = r[15];
	// Only the condition flags are the program's: user mode cannot change
	// its mode or interrupt masks.
	tf->tf_spsr = (r[16] & PSR_FLAGS) | PSR_USR32_MODE;
}

// A fault the program takes: its signal, then whatever the signal does
// (a handler's frame in tf, or the end of the process).
// Taken by nothing (default, ignored or blocked), the signal ends the
// process: the faulting instruction would only fault again, for ever in
// init, whose signals have no default action.
static void arm_user_fault(struct thread *td, struct trapframe *tf, int sig, u_long code)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
	bool caught = SIGISMEMBER(ps->ps_sigcatch, sig) && !SIGISMEMBER(td->td_sigmask, sig);
	mtx_unlock(&ps->ps_mtx);
	if (!caught)
		sigexit(td, sig);
	PROC_UNLOCK(p);
	trapsignal(td, sig, code);
	ast(tf);
}

[[noreturn]] void arm_user_mode(struct thread *td, uint32_t entry, uint32_t sp)
{
	struct proc *p = td->td_proc;
	struct hosted_image *img = p->p_image;
	struct trapframe tf;
	td->td_frame = &tf;
	exec_setregs(td, entry, sp);
	if (img->hi_ucpu == nullptr)
		img->hi_ucpu = hostif_ucpu_create();
	if (img->hi_ucpu == nullptr) {
		printf("pid %d (%s): no processor emulator for user mode (libunicorn)\n", p->p_pid, p->p_comm);
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	void *cpu = img->hi_ucpu;
	for (;;) {
		uint32_t regs[HOSTIF_UCPU_NREGS], far = 0;
		frame_to_regs(&tf, regs);
		int why = hostif_ucpu_run(cpu, regs, arm_user_translate, p->p_vmspace, &far);
		regs_to_frame(regs, &tf);
		switch (why) {
		case HOSTIF_UCPU_SWI:
			swi_entry(&tf);
			// The call may have changed the space.
			hostif_ucpu_flush(cpu);
			break;
		case HOSTIF_UCPU_SLICE_END:
			if (td->td_flags & (TDF_ASTPENDING | TDF_NEEDRESCHED))
				ast(&tf);
			break;
		case HOSTIF_UCPU_PABT:
		case HOSTIF_UCPU_DABT:
			arm_user_fault(td, &tf, SIGSEGV, far);
			hostif_ucpu_flush(cpu);
			break;
		default:
			arm_user_fault(td, &tf, SIGILL, tf.tf_pc);
			hostif_ucpu_flush(cpu);
			break;
		}
	}
}

void arm_user_release(void *ucpu) { hostif_ucpu_destroy(ucpu); }
