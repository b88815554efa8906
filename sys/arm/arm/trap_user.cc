// ARM programs: exec lays an embedded ELF image out in the process's space,
// and the thread's user mode runs on the CPU emulator over the pages the
// physical map gives it. Each stop of the emulator is an exception entry:
// the registers go into a trap frame, the software interrupt into the
// system-call path, an abort or undefined instruction into its signal, and
// the return to user mode loads the frame back.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vm/vm_map.h"

static constexpr uint32_t PSR_FLAGS = 0xf8000000;     // N, Z, C, V, Q
// The virtual clock's charge for a slice of the emulator's instructions:
// about what the emulator takes for them on the host, one clock tick, so
// that a program sees its timers and limits after as much of its own work
// on either clock.
static constexpr uint64_t UCPU_SLICE_NS = 1000000;
// A run the emulator ends early, at a call, an abort or an undefined
// instruction, did at most a slice of work; a thousand of them (about a
// hundred instructions each, with the kernel's part) pass a slice's time
// too, so that a program doing nothing but calls still sees time move.
static constexpr uint32_t UCPU_STOPS_PER_SLICE = 1000;

// Fields of the little-endian image, by their place in the records.
#define EH16(f) le16dec(image + offsetof(Elf32_Ehdr, f))
#define EH32(f) le32dec(image + offsetof(Elf32_Ehdr, f))
#define PH32(ph, f) le32dec((ph) + offsetof(Elf32_Phdr, f))

static bool range_in_user(uint32_t va, uint32_t len)
{
	return va >= VM_MIN_ADDRESS && va <= VM_MAXUSER_ADDRESS && len <= VM_MAXUSER_ADDRESS - va;
}

// The header an ARM executable of this system has: 0, or ENOEXEC.
static int arm_check_header(const uint8_t *image, size_t size)
{
	if (size < sizeof(Elf32_Ehdr))
		return ENOEXEC;
	const uint8_t *id = image + offsetof(Elf32_Ehdr, e_ident);
	uint32_t phoff = EH32(e_phoff), phnum = EH16(e_phnum);
	if (id[0] != 0x7f || id[1] != 'E' || id[2] != 'L' || id[3] != 'F' || id[4] != ELFCLASS32 ||
		id[5] != ELFDATA2LSB || id[6] != EV_CURRENT || EH32(e_version) != EV_CURRENT ||
		EH16(e_type) != ET_EXEC || EH16(e_machine) != EM_ARM || EH16(e_phentsize) != sizeof(Elf32_Phdr))
		return ENOEXEC;
	// The program headers lie in the first page, and in the file.
	if (phoff > PAGE_SIZE || phnum * sizeof(Elf32_Phdr) > PAGE_SIZE - phoff ||
		phoff + phnum * sizeof(Elf32_Phdr) > size)
		return ENOEXEC;
	return 0;
}

// Where exec puts the program's loadable segments, what the auxiliary
// vector tells it about them, and its entry.
struct arm_image_layout {
	uint32_t entry;
	uint32_t phdr;             // program headers' address, or 0
	uint32_t phnum;
	uint32_t base;             // the interpreter's, or 0
};

// Every loadable segment checked before the old space goes, and the
// sizes against the process's limits: user pages are resident from the
// start, so a segment claiming more memory than the limits allow is
// refused before any of it is taken.
static int arm_check_segments(struct proc *p, const uint8_t *image, size_t size, struct arm_image_layout *l)
{
	uint32_t phoff = EH32(e_phoff), entry = EH32(e_entry);
	uint64_t text = 0, data = 0, total = 0;
	l->phnum = EH16(e_phnum);
	l->phdr = 0;
	l->entry = 0;
	for (uint32_t i = 0; i < l->phnum; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		uint32_t type = PH32(ph, p_type);
		if (type == PT_PHDR)
			l->phdr = PH32(ph, p_vaddr);
		if (type != PT_LOAD)
			continue;
		uint32_t off = PH32(ph, p_offset), filesz = PH32(ph, p_filesz), memsz = PH32(ph, p_memsz);
		uint32_t va = PH32(ph, p_vaddr);
		if (filesz > memsz || off > size || filesz > size - off || !range_in_user(va, memsz) ||
			!range_in_user(va, memsz + (va & PAGE_MASK)) || memsz == 0 ||
			(uint64_t)va + memsz > USRSTACK - USER_STACK_SIZE)
			return ENOEXEC;
		if (off == 0 && filesz >= phoff + l->phnum * sizeof(Elf32_Phdr) && l->phdr == 0)
			l->phdr = va + phoff;
		uint64_t pages = round_page((uint64_t)va + memsz) - trunc_page(va);
		if (entry >= va && entry - va < memsz) {
			l->entry = entry;
			text = pages;
		} else {
			data = pages;
		}
		total += pages;
	}
	if (data == 0)
		data = text;
	PROC_LOCK(p);
	bool over = data > (uint64_t)lim_cur(p, RLIMIT_DATA) || text > maxtsiz ||
		total > (uint64_t)lim_cur(p, RLIMIT_VMEM);
	PROC_UNLOCK(p);
	if (over)
		return ENOMEM;
	// An entry outside the text starts at 0, which faults.
	if (l->entry & 3)
		return ENOEXEC;
	return 0;
}

// The writable segment is the data, the break's base; the other the text.
static void arm_note_segment(struct vmspace *vm, const uint8_t *ph, uint32_t va, uint32_t end)
{
	uint32_t seg = (uint32_t)trunc_page(va);
	if (PH32(ph, p_flags) & PF_W) {
		vm->vm_daddr = seg;
		vm->vm_dsize = (end - seg) >> PAGE_SHIFT;
	} else {
		vm->vm_taddr = seg;
		vm->vm_tsize = (end - seg) >> PAGE_SHIFT;
	}
}

// The new stack, from the top: the process strings record, the signal
// trampoline, a page's gap, the strings; below them the argument and
// environment pointers with their null words and the auxiliary vector's
// reservation, and the argument count under the argument pointers, where
// the stack pointer starts.
static int arm_copyout_stack(const struct arm_image_layout *l, int argc, char *const *argv, int envc,
	char *const *envv, uint32_t *spp)
{
	uint32_t strlen_total = 0;
	for (int i = 0; i < argc; i++)
		strlen_total += (uint32_t)strlen(argv[i]) + 1;
	for (int i = 0; i < envc; i++)
		strlen_total += (uint32_t)strlen(envv[i]) + 1;
	uint32_t code_addr = PS_STRINGS - szsigcode;
	uint32_t strings = code_addr - PAGE_SIZE - roundup2(strlen_total, 4u);
	uint32_t nvec = (uint32_t)argc + 1 + (uint32_t)envc + 1;
	uint32_t argv_addr = strings - AUXV_WORDS * 4 - nvec * 4;
	uint32_t sp = argv_addr - 4;
	if (sp < USRSTACK - USER_STACK_SIZE)
		return E2BIG;

	// Everything from sp to the top in one local image, copied out once.
	uint32_t len = USRSTACK - sp;
	uint8_t *buf = (uint8_t *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	auto word = [&](uint32_t va, uint32_t v) { le32enc(buf + (va - sp), v); };
	word(sp, (uint32_t)argc);
	uint32_t s = strings;
	for (int i = 0; i < argc + envc; i++) {
		const char *str = i < argc ? argv[i] : envv[i - argc];
		uint32_t n = (uint32_t)strlen(str) + 1;
		bcopy(str, buf + (s - sp), n);
		uint32_t slot = i < argc ? argv_addr + 4 * i : argv_addr + 4 * (i + 1);
		word(slot, s);
		s += n;
	}
	uint32_t envv_addr = argv_addr + 4 * ((uint32_t)argc + 1);
	uint32_t aux = envv_addr + 4 * ((uint32_t)envc + 1);
	const uint32_t auxv[][2] = {{AT_PHDR, l->phdr}, {AT_PHENT, sizeof(Elf32_Phdr)}, {AT_PHNUM, l->phnum},
		{AT_PAGESZ, PAGE_SIZE}, {AT_FLAGS, 0}, {AT_ENTRY, l->entry}, {AT_BASE, l->base}, {AT_NULL, 0}};
	// The run-time linker traces when debug.elf32_trace is set.
	if (elf32_trace != 0) {
		word(aux, AT_DEBUG);
		word(aux + 4, 1);
		aux += 8;
	}
	for (const auto &a : auxv) {
		word(aux, a[0]);
		word(aux + 4, a[1]);
		aux += 8;
	}
	for (uint32_t i = 0; i < szsigcode / 4; i++)
		word(code_addr + 4 * i, sigcode[i]);
	const uint32_t ps[4] = {argv_addr, (uint32_t)argc, envv_addr, (uint32_t)envc};
	for (int i = 0; i < 4; i++)
		word(PS_STRINGS + 4 * i, ps[i]);
	int error = copyout(buf, sp, len);
	free(buf, M_TEMP);
	*spp = sp;
	return error;
}

// The image's loadable segments into a fresh space, and the initial stack.
// 0, or ENOEXEC for an image this processor cannot run, E2BIG, ENOMEM, or
// the loader's error. image holds the headers (the file's first page; size
// is the file's) and the loader maps each segment.
static int arm_exec_layout(struct thread *td, const uint8_t *image, size_t size, arm_segment_loader load,
	void *arg, arm_interp_loader interp, void *iarg, int argc, char *const *argv, int envc, char *const *envv,
	uint32_t *entryp, uint32_t *spp)
{
	struct proc *p = td->td_proc;
	struct arm_image_layout l;
	int error = arm_check_header(image, size);
	if (error == 0)
		error = arm_check_segments(p, image, size, &l);
	if (error != 0)
		return error;

	error = vmspace_exec(p, M_WAITOK);
	if (error != 0)
		return error;
	struct vmspace *vm = p->p_vmspace;
	uint32_t phoff = EH32(e_phoff);
	for (uint32_t i = 0; i < l.phnum && error == 0; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_LOAD)
			continue;
		uint32_t off = PH32(ph, p_offset), filesz = PH32(ph, p_filesz);
		uint32_t va = PH32(ph, p_vaddr), end = (uint32_t)round_page((uint64_t)va + PH32(ph, p_memsz));
		uint32_t flags = PH32(ph, p_flags);
		int prot = ((flags & PF_R) ? VM_PROT_READ : 0) | ((flags & PF_W) ? VM_PROT_WRITE : 0) |
			((flags & PF_X) ? VM_PROT_EXECUTE : 0);
		error = load(arg, vm, off, va, filesz, PH32(ph, p_memsz), prot);
		arm_note_segment(vm, ph, va, end);
	}
	if (error != 0)
		return error;
	// The interpreter above the room the data may grow into.
	uint32_t start = l.entry;
	l.base = 0;
	if (interp != nullptr) {
		PROC_LOCK(p);
		uint64_t dmax = (uint64_t)lim_max(p, RLIMIT_DATA);
		PROC_UNLOCK(p);
		uint64_t base = round_page((uint64_t)vm->vm_daddr + dmax);
		if (base >= USRSTACK - USER_STACK_SIZE)
			return ENOMEM;
		if ((error = interp(iarg, vm, (uint32_t)base, &l.base, &start)) != 0)
			return error;
	}

	// The stack's first piece; faults below it grow it towards maxssiz.
	vm->vm_maxsaddr = (uvaddr_t)(USRSTACK - maxssiz);
	if (vm_map_stack(vm, vm->vm_maxsaddr, maxssiz, VM_PROT_RW, VM_PROT_ALL, MAP_ENTRY_GROWS_DOWN) != KERN_SUCCESS)
		error = ENOMEM;
	else
		vm->vm_ssize = (u_int)((maxssiz < sgrowsiz ? maxssiz : sgrowsiz) >> PAGE_SHIFT);
	if (error == 0)
		error = arm_copyout_stack(&l, argc, argv, envc, envv, spp);
	if (error != 0)
		return error;
	*entryp = start;
	return 0;
}

int arm_exec_file(struct thread *td, const uint8_t *header, size_t size, arm_segment_loader load, void *arg,
	arm_interp_loader interp, void *iarg, int argc, char *const *argv, int envc, char *const *envv,
	uint32_t *entryp, uint32_t *spp)
{
	if (load == nullptr)
		return ENOEXEC;
	return arm_exec_layout(td, header, size, load, arg, interp, iarg, argc, argv, envc, envv, entryp, spp);
}

// The emulator's view of the space: what the MMU would allow user mode.
static void *arm_user_translate(void *arg, uint32_t va, int access)
{
	return pmap_user_translate_quick((const struct vmspace *)arg, va,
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
	// Only the condition flags and the instruction set are the program's:
	// user mode cannot change its mode or interrupt masks.
	tf->tf_spsr = (r[16] & (PSR_FLAGS | PSR_T_bit)) | PSR_USR32_MODE;
}

// A user abort the emulator stopped at: the status the processor would
// latch (a permission fault where the page is there but refuses the
// access, else a translation fault) and the abort entry. True when the
// emulator's pages must go: a signal was taken, or the tables already
// allowed the access (the emulator had no room for another page).
static bool arm_user_abort(struct thread *td, struct trapframe *tf, int why, uint32_t far, int access)
{
	struct proc *p = td->td_proc;
	int rw = why != HOSTIF_UCPU_PABT && access == HOSTIF_UCPU_WRITE ? VM_PROT_WRITE : VM_PROT_READ;
	if (pmap_user_translate_quick(p->p_vmspace, far, rw) != nullptr)
		return true;
	uint32_t fsr = FAULT_TRANS_P;
	if (rw == VM_PROT_WRITE && pmap_user_translate_quick(p->p_vmspace, far, VM_PROT_READ) != nullptr)
		fsr = FAULT_PERM_P;
	arm_fault_set(fsr, far);
	arm_exception_dispatch(why == HOSTIF_UCPU_PABT ? ARM_VEC_PREFETCH_ABORT : ARM_VEC_DATA_ABORT, tf);
	return td->td_md.md_trap_signalled;
}

// A stepped instruction has run: the debugger hears of it as SIGTRAP at
// the next instruction. A process no longer traced just goes on.
static void arm_user_step_done(struct thread *td, struct trapframe *tf)
{
	struct proc *p = td->td_proc;
	if (!td->td_md.md_sstep)
		return;
	td->td_md.md_sstep = false;
	PROC_LOCK(p);
	bool traced = (p->p_flag & P_TRACED) != 0;
	PROC_UNLOCK(p);
	if (!traced)
		return;
	trapsignal(td, SIGTRAP, tf->tf_pc);
	ast(tf);
}

// The vector a stop of the emulator raises.
static int arm_user_vector(int why)
{
	switch (why) {
	case HOSTIF_UCPU_SWI: return ARM_VEC_SWI;
	case HOSTIF_UCPU_SLICE_END:
	case HOSTIF_UCPU_AGAIN: return ARM_VEC_IRQ;
	case HOSTIF_UCPU_PABT: return ARM_VEC_PREFETCH_ABORT;
	case HOSTIF_UCPU_ALIGN:
	case HOSTIF_UCPU_DABT: return ARM_VEC_DATA_ABORT;
	default: return ARM_VEC_UNDEFINED;
	}
}

// The emulator's pages as checked now: none of them stale.
static void arm_user_tlb_seen(struct thread *td)
{
	td->td_md.md_ucpu_gen = pmap_user_gen;
	td->td_md.md_tlb_count = arm_tlb_log.count;
}

// The TLB operations since the emulator last looked: after a whole flush
// (or more single ones than the log keeps) every page it holds is checked
// again; after single ones, those pages go.
static void arm_user_tlb_catch_up(struct thread *td, void *cpu, struct vmspace *vm)
{
	uint32_t pages = arm_tlb_log.count - td->td_md.md_tlb_count;
	if (td->td_md.md_ucpu_gen != pmap_user_gen || pages > ARM_TLB_LOG)
		hostif_ucpu_sync(cpu, arm_user_translate, vm);
	else
		for (uint32_t i = td->td_md.md_tlb_count; i != arm_tlb_log.count; i++)
			hostif_ucpu_drop(cpu, arm_tlb_log.va[i % ARM_TLB_LOG]);
	arm_user_tlb_seen(td);
}

// Runs the thread's user mode from tf until the process exits.
[[noreturn]] static void arm_user_run(struct thread *td, struct trapframe *tf)
{
	struct proc *p = td->td_proc;
	if (td->td_md.md_ucpu == nullptr)
		td->td_md.md_ucpu = hostif_ucpu_create();
	if (td->td_md.md_ucpu == nullptr) {
		printf("pid %d (%s): no processor emulator for user mode (libunicorn)\n", p->p_pid, p->p_comm);
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	void *cpu = td->td_md.md_ucpu;
	// Pages of an earlier program of this thread are gone.
	hostif_ucpu_flush(cpu);
	arm_user_tlb_seen(td);
	td->td_md.md_icache_gen = arm_icache_gen;
	for (;;) {
		uint32_t regs[HOSTIF_UCPU_NREGS], far = 0;
		// The instruction cache was synchronised: code written since
		// must not run from an old translation.
		if (td->td_md.md_icache_gen != arm_icache_gen) {
			hostif_ucpu_flush(cpu);
			td->td_md.md_icache_gen = arm_icache_gen;
			arm_user_tlb_seen(td);
		}
		// Another space's fault, fork or exit may have moved, freed or
		// write-protected a page this one maps; the physical map said so
		// with the TLB operations.
		arm_user_tlb_catch_up(td, cpu, p->p_vmspace);
		frame_to_regs(tf, regs);
		// A traced thread's step: one instruction, then its trap.
		bool step = td->td_md.md_sstep;
		int why = hostif_ucpu_run(cpu, regs, arm_user_translate, p->p_vmspace, &far,
		    step ? 1 : HOSTIF_UCPU_SLICE);
		regs_to_frame(regs, tf);
		// Every entry but a call's (which ends the sequence) sends a
		// thread interrupted inside its restartable sequence back to the
		// start before anything here can switch away from it: a fault's
		// sleep or the clock's preemption lets another thread at the
		// word. A step's instruction is not interrupted, only counted.
		int vec = arm_user_vector(why);
		if (why != HOSTIF_UCPU_SWI && !(step && why == HOSTIF_UCPU_SLICE_END))
			arm_exception_enter(vec, tf);
		else
			td->td_md.md_ras_rewound = false;
		if (why != HOSTIF_UCPU_SLICE_END && why != HOSTIF_UCPU_AGAIN && hostif_clock_is_virtual() &&
		    ++td->td_md.md_ucpu_stops >= UCPU_STOPS_PER_SLICE) {
			td->td_md.md_ucpu_stops = 0;
			hostif_busy_wait(hostif_clock_ns() + UCPU_SLICE_NS);
			// Taken with the user frame, as at a slice's end: the
			// clock charges the time to user mode.
			if (*arm_irq_quiet == 0)
				arm_irq_window_frame(tf);
		}
		switch (why) {
		case HOSTIF_UCPU_SWI:
			// What the call changed of the space, the physical map
			// flushed from the TLB: the next run's catch-up drops it.
			arm_exception_dispatch(ARM_VEC_SWI, tf);
			if (step)
				arm_user_step_done(td, tf);
			break;
		case HOSTIF_UCPU_SLICE_END:
			if (step) {
				arm_user_step_done(td, tf);
				break;
			}
			[[fallthrough]];
		case HOSTIF_UCPU_AGAIN:
			// User mode runs with interrupts enabled: the end of a
			// slice is where it takes them. The virtual clock, which
			// moves only when the processor idles or busy-waits,
			// passes the slice's time so that a spinning program
			// still sees its timers and the clock's preemption.
			if (hostif_clock_is_virtual())
				hostif_busy_wait(hostif_clock_ns() + UCPU_SLICE_NS);
			if (*arm_irq_quiet == 0)
				arm_exception_dispatch(ARM_VEC_IRQ, tf);
			else
				exception_exit(tf);
			break;
		case HOSTIF_UCPU_ALIGN:
			// The alignment fault's status: the abort entry does the
			// access for the program (or signals it).
			arm_fault_set(FAULT_ALIGN_1, far);
			arm_exception_dispatch(ARM_VEC_DATA_ABORT, tf);
			if (td->td_md.md_trap_signalled)
				hostif_ucpu_flush(cpu);
			else if (step)
				arm_user_step_done(td, tf);
			break;
		case HOSTIF_UCPU_PABT:
		case HOSTIF_UCPU_DABT:
			if (arm_user_abort(td, tf, why, far, hostif_ucpu_fault_access(cpu)))
				hostif_ucpu_flush(cpu);
			break;
		default:
			// The processor's link value for the undefined entry is
			// the instruction + 4.
			tf->tf_pc += 4;
			arm_exception_dispatch(ARM_VEC_UNDEFINED, tf);
			hostif_ucpu_flush(cpu);
			break;
		}
	}
}

[[noreturn]] void arm_user_mode(struct thread *td, uint32_t entry, uint32_t sp)
{
	struct trapframe tf;
	td->td_frame = &tf;
	exec_setregs(td, entry, sp);
	arm_user_run(td, &tf);
}

bool arm_user_active(struct thread *td) { return td->td_md.md_ucpu != nullptr; }

void arm_user_exec(struct thread *td, uint32_t entry, uint32_t sp)
{
	exec_setregs(td, entry, sp);
	// Nothing of the old program's pages may stay in the emulator.
	hostif_ucpu_flush(td->td_md.md_ucpu);
	arm_user_tlb_seen(td);
}

void cpu_fork(struct thread *td1, struct proc *, struct thread *td2, int flags)
{
	td2->td_md.md_fork_user = false;
	td2->td_md.md_ucpu = nullptr;
	// A step is the stepped thread's alone.
	td2->td_md.md_sstep = false;
	struct hosted_image *img = td1->td_proc->p_image;
	if (!(flags & RFPROC) || img == nullptr || img->hi_native || td1->td_frame == nullptr ||
		td1->td_md.md_ucpu == nullptr)
		return;
	uint32_t *r = td2->td_md.md_fork_regs;
	frame_to_regs(td1->td_frame, r);
	// The child's side of the call's success: r0 = r1 = 0, carry clear.
	r[0] = 0;
	r[1] = 0;
	r[16] &= ~PSR_C_bit;
	td2->td_md.md_fork_user = true;
}

bool arm_user_forked(struct thread *td) { return td->td_md.md_fork_user; }

[[noreturn]] void arm_user_fork_return(struct thread *td)
{
	struct trapframe tf;
	td->td_md.md_fork_user = false;
	regs_to_frame(td->td_md.md_fork_regs, &tf);
	td->td_frame = &tf;
	arm_user_run(td, &tf);
}

void arm_user_release(struct thread *td)
{
	hostif_ucpu_destroy(td->td_md.md_ucpu);
	td->td_md.md_ucpu = nullptr;
}

// A new thread of the process: its user side starts with from's registers
// on an emulator of its own, its thread pointer from's.
bool cpu_set_upcall(struct thread *td, struct thread *from)
{
	td->td_frame = nullptr;
	td->td_md.md_ucpu = nullptr;
	td->td_md.md_fork_user = false;
	td->td_md.md_sstep = false;
	uint32_t *w = from == curthread ? arm_user_shared_page() : nullptr;
	td->td_md.md_tp = w != nullptr ? w[0] : from->td_md.md_tp;
	td->td_md.md_ras_start = 0;
	td->td_md.md_ras_end = 0xffffffff;
	struct hosted_image *img = from->td_proc->p_image;
	if (img == nullptr || img->hi_native || from->td_frame == nullptr || from->td_md.md_ucpu == nullptr)
		return false;
	frame_to_regs(from->td_frame, td->td_md.md_fork_regs);
	td->td_md.md_fork_user = true;
	return true;
}

// The thread enters user mode at func(arg) on the stack's top.
// A thread already in user mode's loop has its frame changed; one not yet
// started, the registers it starts with.
void cpu_set_upcall_kse(struct thread *td, uint32_t func, uint32_t arg, uint32_t stack_base, uint32_t stack_size)
{
	uint32_t r[HOSTIF_UCPU_NREGS] = {};
	r[0] = arg;
	r[13] = (stack_base + stack_size) & ~7u;
	r[15] = func & ~1u;
	r[16] = PSR_USR32_MODE | ((func & 1) ? PSR_T_bit : 0);
	if (td->td_frame != nullptr) {
		regs_to_frame(r, td->td_frame);
		return;
	}
	for (int i = 0; i < HOSTIF_UCPU_NREGS; i++)
		td->td_md.md_fork_regs[i] = r[i];
	td->td_md.md_fork_user = true;
}

int cpu_set_user_tls(struct thread *td, uint32_t base)
{
	td->td_md.md_tp = base;
	if (td == curthread) {
		uint32_t *w = arm_user_shared_page();
		if (w != nullptr)
			w[0] = base;
	}
	return 0;
}

// A thread leaving for good: its emulator goes with it.
void cpu_thread_exit(struct thread *td)
{
	arm_user_release(td);
	td->td_md.md_fork_user = false;
}
