#ifndef _TESTS_NATIVE_SYSCALL_HOSTED_H_
#define _TESTS_NATIVE_SYSCALL_HOSTED_H_

// The system-call entry of native user code in the test kernels (test
// bodies, native stand-in programs): it plays the processor. syscall_enter places the call's software-interrupt
// instruction in the process's user text page, fills a trap frame (r0-r3,
// the rest of the arguments on the user stack) and runs the real entry
// (swi_entry); a call the entry restarts is taken again, and a return into
// a signal handler runs the handler first (hosted_sighandler). Arguments and
// results are 32-bit words, as the system's registers carry them.
//
// The process gets its user space on first use: a text page at
// HOSTED_TEXT_ADDR (user read-only) and a stack of HOSTED_STACK_SIZE bytes
// below USRSTACK. Buffers a program passes to the kernel must live in that
// space: hosted_user_alloc maps zeroed read/write pages for them, and the
// program fills and reads them with copyout/copyin.
#include "sys/syscall.h"
#include "sys/types.h"

struct thread;

inline constexpr uvaddr_t HOSTED_TEXT_ADDR = 0x00010000;
inline constexpr uvaddr_t HOSTED_HEAP_ADDR = 0x00100000;    // where hosted_user_alloc starts looking
inline constexpr size_t HOSTED_STACK_SIZE = 16 * 4096;
// Calls start from the stack below the signal trampoline.
inline constexpr uvaddr_t HOSTED_USER_SP = 0xbff7efe0;
// User addresses that stand for native signal handlers, in the text page.
inline constexpr uvaddr_t HOSTED_HANDLER_ADDR = HOSTED_TEXT_ADDR + 0x100;

// Runs system call `code` for the current thread; returns 0 with the two
// return words in rv, or the errno the call failed with.
int syscall_enter(int code, const register_t *args, int nargs, register_t rv[2]);

// Gives the current process its user space (text page and stack) if it
// lacks them; 0 or ENOMEM.
int hosted_user_setup(struct thread *td);
// Maps len bytes of zeroed read/write user memory in the current process;
// the address in *addrp.
int hosted_user_alloc(size_t len, uvaddr_t *addrp);

// The program computes for usec microseconds in user mode (clock ticks
// meanwhile charge user time and run the virtual interval timer).
void hosted_user_compute(int usec);

// Signal handlers of stand-in programs: the user handler address (for the
// handler word of sigaction) that stands for native function fn, which
// syscall_enter calls with (signal, information address, context address)
// when a call returns into that handler; the handler's return plays the
// trampoline's sigreturn. 0 when the table is full. Addresses are kept in
// the program's image, so a forked child inherits them.
uvaddr_t hosted_sighandler(void (*fn)(int sig, uvaddr_t info, uvaddr_t uc));

#endif
