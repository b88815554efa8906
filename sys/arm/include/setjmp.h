#ifndef _MACHINE_SETJMP_H_
#define _MACHINE_SETJMP_H_

// Non-local return inside the kernel (the debugger's recovery point): the
// compiler's own form, which saves the frame, stack and resume address.
typedef void *jmp_buf[5];

#define setjmp(buf) __builtin_setjmp(buf)
#define longjmp(buf, val) __builtin_longjmp((buf), 1)

#endif
