@ The run-time linker of the system's own programs, /libexec/ld-elf.so.1:
@ a shared object the kernel loads above the program's data room for any
@ program that names it. The programs here are static and need no
@ relocation, so it finds the program's entry and its own base in the
@ auxiliary vector, says where it was loaded, and starts the program with
@ the stack as the kernel left it. Position independent: it runs at
@ whatever base the kernel chose.
#define ARM_CONST(name, value) .equ name, value
#include "armuser.def"
#undef ARM_CONST
#define SYSCALL(name, number) .equ SYS_##name, number
#include "syscalls.def"
#undef SYSCALL
#define FCNTL_CONST(name, value) .equ name, value
#define FILE_IOCTL(name, value)
#include "fcntl.def"
#undef FCNTL_CONST
#undef FILE_IOCTL
	.syntax unified
	.arm
	.text
	.global _rtld_start
	.type _rtld_start, %function
_rtld_start:
	mov	r4, sp			@ argc, the argument pointers, ...
	ldr	r0, [r4]
	add	r1, r4, #4
	add	r1, r1, r0, lsl #2
	add	r1, r1, #4		@ the environment pointers
1:	ldr	r2, [r1], #4
	cmp	r2, #0
	bne	1b			@ r1: the auxiliary vector
	mov	r5, #0			@ AT_ENTRY
	mov	r6, #0			@ AT_BASE
2:	ldr	r2, [r1], #4
	ldr	r3, [r1], #4
	cmp	r2, #AT_ENTRY
	moveq	r5, r3
	cmp	r2, #AT_BASE
	moveq	r6, r3
	cmp	r2, #AT_NULL
	bne	2b
	@ Only a base under this code is ours.
	adr	r7, _rtld_start
	cmp	r6, #0
	beq	9f
	cmp	r7, r6
	blo	9f
	sub	r8, r7, r6
	cmp	r8, #0x1000
	bhs	9f
	adr	r0, console
	mov	r1, #O_WRONLY
	swi	#SYS_open
	bcs	3f
	mov	r9, r0
	adr	r1, loaded
	mov	r2, #loaded_end - loaded
	swi	#SYS_write
	mov	r0, r9
	swi	#SYS_close
3:	cmp	r5, #0
	beq	9f
	mov	sp, r4
	bx	r5
9:	mov	r0, #127
	swi	#SYS_exit
console:
	.asciz	"/dev/console"
loaded:
	.ascii	"ld-elf.so.1: loaded at its base, starting the program\n"
loaded_end:
	.size	_rtld_start, . - _rtld_start
	.section .note.GNU-stack,"",%progbits
