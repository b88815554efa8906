@ Process entry: the kernel leaves sp at argc, with the argument pointers,
@ the environment pointers and the auxiliary vector above it. main's
@ result is the exit status.
#define ARM_CONST(name, value) .equ name, value
#include "armuser.def"
	.syntax unified
	.arm
	.text
	.global _start
	.type _start, %function
_start:
	ldr	r0, [sp]
	add	r1, sp, #4
	add	r2, r1, r0, lsl #2
	add	r2, r2, #4
	bic	sp, sp, #7
	bl	__start
1:	b	1b
	.size _start, . - _start

@ The thread pointer: word 0 of the user-shared page. Changes only r0.
	.global __aeabi_read_tp
	.type __aeabi_read_tp, %function
__aeabi_read_tp:
	mov	r0, #ARM_TP_ADDRESS & 0xff000000
	orr	r0, r0, #ARM_TP_ADDRESS & 0x00ff0000
	orr	r0, r0, #ARM_TP_ADDRESS & 0x0000ff00
	ldr	r0, [r0]
	bx	lr
	.size __aeabi_read_tp, . - __aeabi_read_tp
	.section .note.GNU-stack,"",%progbits
