@ Process entry: the kernel leaves sp at argc, argv and the environment
@ above it. main's result is the exit status.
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
	bl	main
	bl	_exit
1:	b	1b
	.size _start, . - _start

@ A failed call: r0 holds the error number.
	.global __cerror
	.type __cerror, %function
__cerror:
	ldr	r1, =__sys_errno
	str	r0, [r1]
	mvn	r0, #0
	mvn	r1, #0
	bx	lr
	.size __cerror, . - __cerror

	.bss
	.p2align 2
	.global __sys_errno
__sys_errno:
	.space	4
	.section .note.GNU-stack,"",%progbits
