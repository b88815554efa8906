// Processor context switch of the hosted machine: saves the callee-saved
// registers on the current stack, swaps stack pointers, restores them.
	.text
	.globl hostif_ctx_raw_switch
	.type hostif_ctx_raw_switch, @function
// void hostif_ctx_raw_switch(void **save_sp /* rdi */, void *new_sp /* rsi */)
hostif_ctx_raw_switch:
	.cfi_startproc
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, (%rdi)
	movq %rsi, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.cfi_endproc
	.size hostif_ctx_raw_switch, .-hostif_ctx_raw_switch

	.globl hostif_ctx_trampoline
	.type hostif_ctx_trampoline, @function
// First code of a fresh context: r12 = entry, r13 = argument.
hostif_ctx_trampoline:
	.cfi_startproc
	.cfi_undefined rip
	xorl %ebp, %ebp
	movq %r13, %rdi
	movq %r12, %rsi
	call hostif_ctx_start
	ud2
	.cfi_endproc
	.size hostif_ctx_trampoline, .-hostif_ctx_trampoline

	.section .note.GNU-stack,"",@progbits
