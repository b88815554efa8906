// Hosted stand-in programs play the processor: a system call is the
// software-interrupt instruction in the process's text page, the trap frame
// the processor would build, and the real entry. Also the calls the
// stand-ins needed before the descriptor layer: exit, wait4 and a poll
// without descriptors.
#include "sys/arm/include/cpufunc.h"
#include "sys/arm/include/frame.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

static constexpr uint32_t SWI_INSN = 0xef000000;     // swi, always
static constexpr u_int SWI_NUMBER_LIMIT = 1u << 20;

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
	}
	return 0;
}

int hosted_user_alloc(size_t len, uvaddr_t *addrp)
{
	struct thread *td = curthread;
	int error = hosted_user_setup(td);
	if (error != 0)
		return error;
	return vm_map_anon_find(td->td_proc->p_vmspace, HOSTED_HEAP_ADDR, len, VM_PROT_RW, addrp);
}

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

	// The instruction, written the way the loader would place text.
	uint32_t insn = SWI_INSN | number;
	uint8_t *text = (uint8_t *)pmap_user_translate(vm, HOSTED_TEXT_ADDR, VM_PROT_READ);
	for (int i = 0; i < 4; i++)
		text[i] = (uint8_t)(insn >> (8 * i));

	struct trapframe tf;
	bzero(&tf, sizeof(tf));
	tf.tf_spsr = PSR_USR32_MODE | (get_cpsr() & (I32_bit | F32_bit));
	tf.tf_r0 = words[0];
	tf.tf_r1 = words[1];
	tf.tf_r2 = words[2];
	tf.tf_r3 = words[3];
	tf.tf_usr_sp = USRSTACK;
	if (nwords > 4) {
		uint8_t sb[SYS_MAXARGS * 4];
		int extra = nwords - 4;
		for (int i = 0; i < extra; i++)
			for (int j = 0; j < 4; j++)
				sb[i * 4 + j] = (uint8_t)(words[4 + i] >> (8 * j));
		tf.tf_usr_sp = USRSTACK - (uvaddr_t)((extra * 4 + 7) & ~7);
		if ((error = copyout(sb, tf.tf_usr_sp, (size_t)extra * 4)) != 0)
			return error;
	}
	// A restarted call has its pc moved back onto the instruction.
	do {
		tf.tf_pc = HOSTED_TEXT_ADDR + 4;
		swi_entry(&tf);
	} while (tf.tf_pc == HOSTED_TEXT_ADDR);
	if (tf.tf_spsr & PSR_C_bit)
		return (int)tf.tf_r0;
	rv[0] = (register_t)tf.tf_r0;
	rv[1] = (register_t)tf.tf_r1;
	return 0;
}

int sys_exit(struct thread *td, struct sys_exit_args *uap)
{
	exit1(td, (uap->rval & 0xff) << 8);
}

int sys_wait4(struct thread *td, struct wait4_args *uap)
{
	int status = 0;
	struct rusage ru;
	bzero(&ru, sizeof(ru));
	int error = kern_wait(td, uap->pid, &status, uap->options, uap->rusage != 0 ? &ru : nullptr);
	if (error != 0)
		return error;
	if (uap->status != 0) {
		unsigned char b[4] = {(unsigned char)status, (unsigned char)(status >> 8),
			(unsigned char)(status >> 16), (unsigned char)(status >> 24)};
		if ((error = copyout(b, uap->status, sizeof(b))) != 0)
			return error;
	}
	if (uap->rusage != 0) {
		unsigned char b[72];
		rusage_encode(&ru, b);
		error = copyout(b, uap->rusage, sizeof(b));
	}
	return error;
}
