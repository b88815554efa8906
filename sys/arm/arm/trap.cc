// Data and prefetch aborts: the fault-status table and its row handlers,
// the fault of a page through the physical map's fix-up and vm_fault, the
// recovery of a kernel user-access routine, and the probing reads. On the
// hosted board a user abort comes from the CPU emulator (status and
// address latched for it, trap_user.cc), a kernel one from a probing read.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kse.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

static constexpr int FAULT_ERRNO = 14;        // the recovery address's r0

const struct data_abort data_aborts[16] = {
    {dab_fatal, "Vector Exception"},
    {dab_align, "Alignment Fault 1"},
    {dab_fatal, "Terminal Exception"},
    {dab_align, "Alignment Fault 3"},
    {dab_buserr, "External Linefetch Abort (S)"},
    {nullptr, "Translation Fault (S)"},
    {dab_buserr, "External Linefetch Abort (P)"},
    {nullptr, "Translation Fault (P)"},
    {dab_buserr, "External Non-Linefetch Abort (S)"},
    {nullptr, "Domain Fault (S)"},
    {dab_buserr, "External Non-Linefetch Abort (P)"},
    {nullptr, "Domain Fault (P)"},
    {dab_buserr, "External Translation Abort (L1)"},
    {nullptr, "Permission Fault (S)"},
    {dab_buserr, "External Translation Abort (L2)"},
    {nullptr, "Permission Fault (P)"},
};

int allow_unaligned_acc = 1;
SYSCTL_INT(_vm, OID_AUTO, allow_unaligned_acc, CTLFLAG_RW, &allow_unaligned_acc, 0, "Allow unaligned accesses");
uint32_t total_unaligned_acc;

static bool user_frame(const struct trapframe *tf) { return (tf->tf_spsr & PSR_MODE) == PSR_USR32_MODE; }

static uintptr_t onfault(void)
{
	struct pcb *pcb = PCPU_GET(curpcb);
	return pcb != nullptr ? pcb->pcb_onfault : 0;
}

static void recover(struct trapframe *tf, uintptr_t to)
{
	tf->tf_r0 = FAULT_ERRNO;
	tf->tf_pc = (uint32_t)to;
}

// The instruction at the frame's pc: user memory for a user frame, the
// kernel's own otherwise.
static bool fetch_insn(const struct trapframe *tf, uint32_t *insn)
{
	if (user_frame(tf))
		return copyin(tf->tf_pc, insn, sizeof(*insn)) == 0;
	return hostif_mem_read(tf->tf_pc, insn, sizeof(*insn)) == 0;
}

void fusubailout(void) {}

void arm_trapsignal(struct thread *td, struct trapframe *, int sig, u_long code)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	td->td_md.md_trap_signalled = true;
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
	bool caught = SIGISMEMBER(ps->ps_sigcatch, sig) && !SIGISMEMBER(td->td_sigmask, sig);
	mtx_unlock(&ps->ps_mtx);
	// A traced process stops for its debugger first, which may take the
	// signal away (and mend what faulted).
	if (!caught && !(p->p_flag & P_TRACED))
		sigexit(td, sig);
	PROC_UNLOCK(p);
	trapsignal(td, sig, code);
}

int dab_fatal(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *)
{
	(void)disable_interrupts(I32_bit | F32_bit);
	const char *mode = user_frame(tf) ? "user" : "kernel";
	if (td != nullptr) {
		printf("Fatal %s mode data abort: '%s'\n", mode, data_aborts[fsr & FAULT_TYPE_MASK].desc);
		printf("trapframe: %p\nFSR=%08x, FAR=", (void *)tf, fsr);
		if (fsr & FAULT_IMPRECISE)
			printf("Invalid,  ");
		else
			printf("%08x, ", far);
		printf("spsr=%08x\n", tf->tf_spsr);
	} else {
		printf("Fatal %s mode prefetch abort at 0x%08x\n", mode, far);
		printf("trapframe: %p, spsr=%08x\n", (void *)tf, tf->tf_spsr);
	}
	printf("r0 =%08x, r1 =%08x, r2 =%08x, r3 =%08x\n", tf->tf_r0, tf->tf_r1, tf->tf_r2, tf->tf_r3);
	printf("r4 =%08x, r5 =%08x, r6 =%08x, r7 =%08x\n", tf->tf_r4, tf->tf_r5, tf->tf_r6, tf->tf_r7);
	printf("r8 =%08x, r9 =%08x, r10=%08x, r11=%08x\n", tf->tf_r8, tf->tf_r9, tf->tf_r10, tf->tf_r11);
	printf("r12=%08x, ", tf->tf_r12);
	if (user_frame(tf))
		printf("usp=%08x, ulr=%08x", tf->tf_usr_sp, tf->tf_usr_lr);
	else
		printf("ssp=%08x, slr=%08x", tf->tf_svc_sp, tf->tf_svc_lr);
	printf(", pc =%08x\n\n", tf->tf_pc);
	kdb_trap((int)fsr, 0, tf);
	panic("Fatal abort");
}

int dab_buserr(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig)
{
	uintptr_t to = onfault();
	if (to != 0) {
		recover(tf, to);
		return 0;
	}
	if (!user_frame(tf))
		dab_fatal(tf, fsr, far, td, ksig);
	ksig->signb = SIGBUS;
	ksig->code = 0;
	td->td_frame = tf;
	return 1;
}

static uint32_t *frame_reg(struct trapframe *tf, uint32_t n)
{
	if (n <= 12)
		return &tf->tf_r0 + n;
	return n == 13 ? &tf->tf_usr_sp : n == 14 ? &tf->tf_usr_lr : nullptr;
}

static constexpr uint32_t INSN_CLASS_MASK = 0x0e000000, INSN_LDR_STR_IMM = 0x04000000;
static constexpr uint32_t INSN_P = 1u << 24, INSN_U = 1u << 23, INSN_B = 1u << 22, INSN_W = 1u << 21,
			  INSN_L = 1u << 20;

// The access done bytewise for the program: true when it was.
static bool align_fixup(struct thread *td, struct trapframe *tf, uint32_t far)
{
	uint32_t insn;
	// Inside a restartable sequence the entry moved the pc off the
	// faulting instruction, and a done access could not be run again.
	if (td->td_md.md_ras_rewound || (tf->tf_pc & 3) || (tf->tf_spsr & PSR_T_bit) || !fetch_insn(tf, &insn))
		return false;
	uint32_t rd = (insn >> 12) & 0xf, rn = (insn >> 16) & 0xf;
	if ((insn & INSN_CLASS_MASK) != INSN_LDR_STR_IMM || (insn & INSN_B) || rd > 12)
		return false;
	// Post-indexed and write-back forms move the base as the instruction
	// would: left as it was, a loop walking a buffer would read the same
	// word for ever.
	bool writeback = !(insn & INSN_P) || (insn & INSN_W);
	uint32_t *base = frame_reg(tf, rn);
	if (writeback && (base == nullptr || (rn == rd && (insn & INSN_L))))
		return false;
	uint32_t *reg = frame_reg(tf, rd);
	uint8_t b[4];
	if (insn & INSN_L) {
		if (copyin(far, b, 4) != 0)
			return false;
		*reg = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
	} else {
		for (int i = 0; i < 4; i++)
			b[i] = (uint8_t)(*reg >> (8 * i));
		if (copyout(b, far, 4) != 0)
			return false;
	}
	if (writeback) {
		uint32_t imm = insn & 0xfff;
		*base = (insn & INSN_P) ? far : (insn & INSN_U) ? far + imm : far - imm;
	}
	return true;
}

int dab_align(struct trapframe *tf, u_int fsr, u_int far, struct thread *td, struct ksig *ksig)
{
	if (!user_frame(tf)) {
		uintptr_t to = onfault();
		if (td == nullptr || to == 0)
			dab_fatal(tf, fsr, far, td, ksig);
		recover(tf, to);
		return 0;
	}
	uint32_t pc = tf->tf_pc;
	if (allow_unaligned_acc != 0 && align_fixup(td, tf, far)) {
		static struct timeval last;
		static const struct timeval once_a_second = {1, 0};
		tf->tf_pc = pc + 4;
		total_unaligned_acc++;
		if (ratecheck(&last, &once_a_second)) {
			struct proc *p = td->td_proc;
			printf("Unaligned memory access by pid %d [%s] at %x PC[%x]\n", p->p_pid, p->p_comm, far, pc);
		}
		return 0;
	}
	ksig->signb = SIGBUS;
	ksig->code = 0;
	td->td_frame = tf;
	return 1;
}

// A user-mode entry: the thread's frame and credential, as every entry.
static void user_enter(struct thread *td, struct trapframe *tf, bool sa)
{
	td->td_frame = tf;
	if (td->td_ucred != td->td_proc->p_ucred)
		cred_update_thread(td);
	if (sa)
		thread_user_enter(td);
}

// Interrupts as the interrupted code had them, unless a spin lock is held.
static void reenable_interrupts(struct thread *td, const struct trapframe *tf)
{
	if (td != nullptr && td->td_md.md_spinlock_count != 0)
		return;
	if (!(tf->tf_spsr & I32_bit))
		enable_interrupts(I32_bit);
	if (!(tf->tf_spsr & F32_bit))
		enable_interrupts(F32_bit);
}

static int out_of_swap(struct thread *td)
{
	struct proc *p = td->td_proc;
	printf("VM: pid %d (%s), uid %d killed: out of swap\n", p->p_pid, p->p_comm,
	    td->td_ucred != nullptr ? (int)td->td_ucred->cr_uid : -1);
	return SIGKILL;
}

// vm_fault with the process held; the kernel map's memory is wired here,
// so a fault there resolves nothing.
static int fault_map(struct thread *td, bool kernel_map, uint32_t va, int ftype, int flags)
{
	if (kernel_map || va >= VM_MAXUSER_ADDRESS)
		return KERN_INVALID_ADDRESS;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	p->p_lock++;
	PROC_UNLOCK(p);
	int rv = vm_fault(p->p_vmspace, va, ftype, flags);
	PROC_LOCK(p);
	p->p_lock--;
	if (p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
	return rv;
}

void data_abort_handler(struct trapframe *tf)
{
	uint32_t fsr = cpufuncs.cf_faultstatus(), far = cpufuncs.cf_faultaddress();
	struct thread *td = curthread;
	struct ksig ksig = {0, 0};
	pcpu_cnt.v_trap++;
	bool user = user_frame(tf);
	uint64_t sticks = 0;
	if (td == nullptr)
		td = &thread0;
	td->td_md.md_trap_signalled = false;
	if (user) {
		sticks = td->td_sticks;
		user_enter(td, tf, (td->td_pflags & TDP_SA) != 0);
	}
	reenable_interrupts(td, tf);

	const struct data_abort *row = &data_aborts[fsr & FAULT_TYPE_MASK];
	if (row->func != nullptr) {
		if (row->func(tf, fsr, far, td, &ksig) != 0)
			goto deliver;
		goto out;
	}
	{
		uintptr_t to = onfault();
		if (to == (uintptr_t)fusubailout) {
			recover(tf, to);
			return;
		}
		if (tf->tf_pc & 3) {
			if (user) {
				ksig.signb = SIGILL;
				ksig.code = 0;
				goto deliver;
			}
			printf("\ndata_abort_fault: Misaligned Kernel-mode Program Counter\n");
			dab_fatal(tf, fsr, far, td, &ksig);
		}
		uint32_t va = far & ~(uint32_t)PAGE_MASK;
		uint32_t insn = 0;
		bool have_insn = fetch_insn(tf, &insn);
		bool kernel_map = false;
		if (!user && (va >= KERNVIRTADDR_MIN || (vector_page == 0 && va < PAGE_SIZE))) {
			bool translated = to != 0 && have_insn && (insn & 0x05200000) == 0x04200000;
			if (!translated) {
				if ((tf->tf_spsr & PSR_MODE) == PSR_UND32_MODE) {
					ksig.signb = SIGSEGV;
					ksig.code = 0;
					goto deliver;
				}
				kernel_map = true;
			}
		}
		int ftype;
		if ((fsr & FAULT_TYPE_MASK) == FAULT_PERM_S || (fsr & FAULT_TYPE_MASK) == FAULT_PERM_P)
			ftype = VM_PROT_WRITE;
		else if (!have_insn)
			ftype = VM_PROT_READ;
		else if ((insn & 0x0c100000) == 0x04000000 || (insn & 0x0e1000b0) == 0x000000b0 ||
		    (insn & 0x0a100000) == 0x08000000)
			ftype = VM_PROT_WRITE;
		else if ((insn & 0x0fb00ff0) == 0x01000090)
			ftype = VM_PROT_READ | VM_PROT_WRITE;
		else
			ftype = VM_PROT_READ;

		struct pmap *pm = kernel_map ? kernel_pmap : &td->td_proc->p_vmspace->vm_pmap;
		if (!kernel_map && td->td_proc->p_vmspace == nullptr)
			pm = nullptr;
		if (pm != nullptr && pmap_fault_fixup(pm, va, ftype, user))
			goto out;

		struct pcb *pcb = PCPU_GET(curpcb);
		uintptr_t saved = pcb != nullptr ? pcb->pcb_onfault : 0;
		if (pcb != nullptr)
			pcb->pcb_onfault = 0;
		int rv = pm == nullptr ? KERN_INVALID_ADDRESS
				       : fault_map(td, kernel_map, va, ftype, (ftype & VM_PROT_WRITE) ? VM_FAULT_DIRTY : 0);
		if (pcb != nullptr)
			pcb->pcb_onfault = saved;
		if (rv == KERN_SUCCESS)
			goto out;
		if (!user) {
			if (saved != 0) {
				recover(tf, saved);
				return;
			}
			printf("\nvm_fault(%p, %x, %x, 0) -> %x\n", (void *)pm, va, (unsigned)ftype, (unsigned)rv);
			dab_fatal(tf, fsr, far, td, &ksig);
		}
		ksig.signb = rv == KERN_RESOURCE_SHORTAGE ? out_of_swap(td) : SIGSEGV;
		ksig.code = 0;
	}
deliver:
	arm_trapsignal(td, tf, ksig.signb, ksig.code);
out:
	if (user)
		userret(td, tf, sticks);
}

void prefetch_abort_handler(struct trapframe *tf)
{
	struct thread *td = curthread;
	pcpu_cnt.v_trap++;
	if (td == nullptr)
		td = &thread0;
	td->td_md.md_trap_signalled = false;
	if (!user_frame(tf)) {
		struct ksig ksig = {0, 0};
		dab_fatal(tf, 0, tf->tf_pc, nullptr, &ksig);
	}
	uint64_t sticks = td->td_sticks;
	user_enter(td, tf, (td->td_proc->p_flag & P_SA) != 0);
	reenable_interrupts(td, tf);
	uint32_t va = tf->tf_pc & ~(uint32_t)PAGE_MASK;
	int sig = 0;
	if (tf->tf_pc >= KERNVIRTADDR_MIN || (vector_page == 0 && tf->tf_pc < PAGE_SIZE))
		sig = SIGSEGV;
	else if (!pmap_fault_fixup(&td->td_proc->p_vmspace->vm_pmap, va, VM_PROT_READ, 1)) {
		int rv = fault_map(td, false, va, VM_PROT_READ | VM_PROT_EXECUTE, 0);
		if (rv == KERN_RESOURCE_SHORTAGE)
			sig = out_of_swap(td);
		else if (rv != KERN_SUCCESS)
			sig = SIGSEGV;
	}
	if (sig != 0)
		arm_trapsignal(td, tf, sig, 0);
	userret(td, tf, sticks);
}

// Probing reads. A read the hosted machine cannot do (no mapping, no
// register there) is the data abort the board would take, with this
// routine's recovery address set: the handler sends it there with 14.
static const uint32_t badaddr_insns[3] = {
    0xe5d00000,        // ldrb r0, [r0]
    0xe1d000b0,        // ldrh r0, [r0]
    0xe5900000,        // ldr r0, [r0]
};

static void badaddr_recover(void) {}

static bool badaddr_host_read(uint32_t a, void *val, size_t size)
{
	// The register window: word registers, read whole.
	if (a >= 0xf1000000 && a < 0xf1100000) {
		uint32_t w = hostif_reg_read32(a & ~3u);
		w >>= 8 * (a & 3);
		memcpy(val, &w, size);
		return true;
	}
	// Below the kernel's machine range lies the hosted kernel's own
	// memory (its image and the window): the host's copy answers a fault.
	if (a < KERNVIRTADDR_MIN)
		return hostif_mem_read(a, val, size) == 0;
	void *k = a >= KERNVIRTADDR_MIN ? pmap_kaddr(a & ~(uint32_t)PAGE_MASK) : nullptr;
	if (k != nullptr) {
		memcpy(val, (const char *)k + (a & PAGE_MASK), size);
		return true;
	}
	return false;
}

static int badaddr_probe(uint32_t a, void *val, size_t size, int which)
{
	if ((a & (size - 1)) == 0 && badaddr_host_read(a, val, size))
		return 0;
	struct pcb *pcb = PCPU_GET(curpcb);
	uintptr_t saved = pcb->pcb_onfault;
	pcb->pcb_onfault = (uintptr_t)badaddr_recover;
	struct trapframe tf = {};
	tf.tf_spsr = (get_cpsr() & ~PSR_MODE) | PSR_SVC32_MODE;
	tf.tf_r0 = a;
	tf.tf_pc = (uint32_t)(uintptr_t)&badaddr_insns[which];
	bool section = a >= KERNVIRTADDR_MIN && pmap_kaddr(a & ~(uint32_t)PAGE_MASK) == nullptr;
	arm_fault_set((a & (size - 1)) ? FAULT_ALIGN_1 : section ? FAULT_TRANS_S : FAULT_TRANS_P, a);
	arm_exception(ARM_VEC_DATA_ABORT, &tf);
	pcb->pcb_onfault = saved;
	return tf.tf_pc == (uint32_t)(uintptr_t)badaddr_recover ? (int)tf.tf_r0 : EFAULT;
}

int badaddr_read_1(const uint8_t *addr, uint8_t *val)
{
	return badaddr_probe((uint32_t)(uintptr_t)addr, val, 1, 0);
}

int badaddr_read_2(const uint16_t *addr, uint16_t *val)
{
	return badaddr_probe((uint32_t)(uintptr_t)addr, val, 2, 1);
}

int badaddr_read_4(const uint32_t *addr, uint32_t *val)
{
	return badaddr_probe((uint32_t)(uintptr_t)addr, val, 4, 2);
}

int badaddr_read(void *addr, size_t size, void *rptr)
{
	union {
		uint8_t v1;
		uint16_t v2;
		uint32_t v4;
	} u;
	int rv;
	cpufuncs.cf_drain_writebuf();
	switch (size) {
	case 1:
		rv = badaddr_read_1((const uint8_t *)addr, &u.v1);
		if (rv == 0 && rptr != nullptr)
			*(uint8_t *)rptr = u.v1;
		break;
	case 2:
		rv = badaddr_read_2((const uint16_t *)addr, &u.v2);
		if (rv == 0 && rptr != nullptr)
			*(uint16_t *)rptr = u.v2;
		break;
	case 4:
		rv = badaddr_read_4((const uint32_t *)addr, &u.v4);
		if (rv == 0 && rptr != nullptr)
			*(uint32_t *)rptr = u.v4;
		break;
	default:
		panic("badaddr: invalid size (%lu)", (unsigned long)size);
	}
	return rv;
}
