// Native code as a process's user side (the test kernels') plays the
// processor: a system call is the software-interrupt instruction in the
// process's text page, the trap frame the processor would build, and the
// real entry; a return into a signal handler runs the handler's native
// code and plays the trampoline.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "tests/native/hosted_program.h"
#include "tests/native/native_thread.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

static constexpr uint32_t SWI_INSN = 0xef000000;     // swi, always
static constexpr u_int SWI_NUMBER_LIMIT = 1u << 20;
static_assert(HOSTED_USER_SP == SIGCODE_ADDR, "calls start below the trampoline");

int hosted_user_setup(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (p->p_vmspace == nullptr) {
		int error = vmspace_exec(p, M_WAITOK);
		if (error != 0)
			return error;
	}
	struct vmspace *vm = p->p_vmspace;
	if (pmap_user_translate(vm, HOSTED_TEXT_ADDR, VM_PROT_READ) == nullptr) {
		int error = vm_map_anon(vm, HOSTED_TEXT_ADDR, PAGE_SIZE, VM_PROT_READ);
		if (error != 0)
			return error;
	}
	uvaddr_t stack = USRSTACK - (uvaddr_t)HOSTED_STACK_SIZE;
	if (pmap_user_translate(vm, USRSTACK - 4, VM_PROT_WRITE) == nullptr) {
		int error = vm_map_anon(vm, stack, HOSTED_STACK_SIZE, VM_PROT_RW);
		if (error != 0)
			return error;
		// The signal trampoline, below the process strings area.
		uint8_t code[szsigcode];
		for (uint32_t i = 0; i < szsigcode; i += 4)
			le32enc(code + i, sigcode[i / 4]);
		if ((error = copyout(code, SIGCODE_ADDR, sizeof(code))) != 0)
			return error;
	}
	return 0;
}

uvaddr_t hosted_sighandler(void (*fn)(int sig, uvaddr_t info, uvaddr_t uc))
{
	struct native_image *img = native_image_of(curthread->td_proc->p_image);
	if (img == nullptr || fn == nullptr)
		return 0;
	int n = (int)(sizeof(img->ni_handlers) / sizeof(img->ni_handlers[0]));
	for (int i = 0; i < n; i++) {
		struct native_image::native_sighandler *h = &img->ni_handlers[i];
		if (h->hs_func == fn)
			return h->hs_addr;
		if (h->hs_func == nullptr) {
			h->hs_addr = HOSTED_HANDLER_ADDR + 4 * (uvaddr_t)i;
			h->hs_func = fn;
			return h->hs_addr;
		}
	}
	return 0;
}

// The frame's pc is neither the call's return nor a restart: the kernel
// sent the program to a signal handler. Runs its native code and plays the
// trampoline's sigreturn; an address no code stands for faults.
static void hosted_run_handler(struct thread *td, struct trapframe *tf)
{
	struct proc *p = td->td_proc;
	struct native_image *img = native_image_of(p->p_image);
	void (*fn)(int, uvaddr_t, uvaddr_t) = nullptr;
	if (img != nullptr)
		for (const auto &h : img->ni_handlers)
			if (h.hs_func != nullptr && h.hs_addr == tf->tf_pc)
				fn = h.hs_func;
	if (fn == nullptr) {
		PROC_LOCK(p);
		sigexit(td, SIGSEGV);
	}
	// Calls the handler makes build their frames below this one.
	uvaddr_t outer = native_td_sigsp(td);
	native_td_set_sigsp(td, tf->tf_usr_sp);
	fn((int)tf->tf_r0, tf->tf_r1, tf->tf_r2);
	native_td_set_sigsp(td, outer);
	// The handler returns to lr, the trampoline: mov r0, sp; swi sigreturn.
	tf->tf_r0 = tf->tf_usr_sp;
	tf->tf_pc = SIGCODE_ADDR + 8;
}

int hosted_user_alloc(size_t len, uvaddr_t *addrp)
{
	struct thread *td = curthread;
	int error = hosted_user_setup(td);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;
	if ((error = vm_map_anon_find(vm, HOSTED_HEAP_ADDR, len, VM_PROT_RW, addrp)) != 0)
		return error;
	// A stand-in's user side is native code that never takes a fault:
	// its memory is resident from the start, as the clock's profiling
	// ticks (which may not fault) expect of memory a program has used.
	if (vm_fault_wire(vm, *addrp, *addrp + (uvaddr_t)len, false) != KERN_SUCCESS) {
		vm_map_unmap(vm, *addrp, len);
		return ENOMEM;
	}
	return 0;
}

void hosted_user_compute(int usec) { cpu_user_delay(usec); }

int syscall_enter(int code, const register_t *args, int nargs, register_t rv[2])
{
	struct thread *td = curthread;
	int error = hosted_user_setup(td);
	if (error != 0)
		return error;
	struct vmspace *vm = td->td_proc->p_vmspace;

	// Numbers the instruction cannot hold go through the indirect call.
	uint32_t words[4 + SYS_MAXARGS] = {};
	int nwords = 0;
	uint32_t number = (uint32_t)code;
	if (number >= SWI_NUMBER_LIMIT) {
		words[nwords++] = number;
		number = SYS_syscall;
	}
	for (int i = 0; i < nargs && nwords < (int)(sizeof(words) / sizeof(words[0])); i++)
		words[nwords++] = (uint32_t)args[i];

	uint32_t insn = SWI_INSN | number;
	uvaddr_t sp = native_td_sigsp(td);
	if (sp == 0)
		sp = HOSTED_USER_SP;

	struct trapframe tf;
	bzero(&tf, sizeof(tf));
	tf.tf_spsr = PSR_USR32_MODE | (get_cpsr() & (I32_bit | F32_bit));
	tf.tf_r0 = words[0];
	tf.tf_r1 = words[1];
	tf.tf_r2 = words[2];
	tf.tf_r3 = words[3];
	tf.tf_usr_sp = sp;
	if (nwords > 4) {
		uint8_t sb[SYS_MAXARGS * 4];
		int extra = nwords - 4;
		for (int i = 0; i < extra; i++)
			le32enc(sb + i * 4, words[4 + i]);
		tf.tf_usr_sp = sp - (uvaddr_t)((extra * 4 + 7) & ~7);
		if ((error = copyout(sb, tf.tf_usr_sp, (size_t)extra * 4)) != 0)
			return error;
	}
	tf.tf_pc = HOSTED_TEXT_ADDR + 4;
	for (;;) {
		if (tf.tf_pc == HOSTED_TEXT_ADDR + 4) {
			// The instruction, written the way the loader would place
			// text (again after a handler's own calls).
			uint8_t *text = (uint8_t *)pmap_user_translate(vm, HOSTED_TEXT_ADDR, VM_PROT_READ);
			le32enc(text, insn);

		}
		swi_entry(&tf);
		if (tf.tf_pc == HOSTED_TEXT_ADDR) {
			// Restarted: the processor takes the instruction again.
			tf.tf_pc = HOSTED_TEXT_ADDR + 4;
		} else if (tf.tf_pc == HOSTED_TEXT_ADDR + 4) {
			break;
		} else if (tf.tf_pc == SIGCODE_ADDR + 8) {
			// sigreturn refused the frame: the trampoline's exit call.
			tf.tf_pc = SIGCODE_ADDR + 12;
		} else {
			hosted_run_handler(td, &tf);
		}
	}
	if (tf.tf_spsr & PSR_C_bit)
		return (int)tf.tf_r0;
	rv[0] = (register_t)tf.tf_r0;
	rv[1] = (register_t)tf.tf_r1;
	return 0;
}
