// Processor context switch of the hosted machine on ARM (AAPCS, soft
// float): saves the callee-saved registers on the current stack, swaps
// stack pointers, restores them. Ten words keep the stack 8-aligned.
	.syntax unified
	.arm
	.text
	.globl hostif_ctx_raw_switch
	.type hostif_ctx_raw_switch, %function
// void hostif_ctx_raw_switch(void **save_sp /* r0 */, void *new_sp /* r1 */)
hostif_ctx_raw_switch:
	.fnstart
	push {r3-r11, lr}
	str sp, [r0]
	mov sp, r1
	pop {r3-r11, pc}
	.fnend
	.size hostif_ctx_raw_switch, .-hostif_ctx_raw_switch

	.globl hostif_ctx_trampoline
	.type hostif_ctx_trampoline, %function
// First code of a fresh context: r4 = entry, r5 = argument.
hostif_ctx_trampoline:
	.fnstart
	.cantunwind
	mov fp, #0
	mov lr, #0
	mov r0, r5
	mov r1, r4
	bl hostif_ctx_start
	bkpt #0
	.fnend
	.size hostif_ctx_trampoline, .-hostif_ctx_trampoline

	.section .note.GNU-stack,"",%progbits
