#ifndef _SYS_IMGACT_HOSTED_H_
#define _SYS_IMGACT_HOSTED_H_

// The program record of a process. Every program build/kernel runs is
// read from a file: ARM code the CPU emulator runs from its entry.
//
// The test kernels add a user side of native code (tests/native): a test
// body or a stand-in program runs on the process's thread and enters the
// kernel through the real system-call entry. It comes in through
// hosted_native, which build/kernel never sets.
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/types.h"

struct proc;
struct thread;
struct image_args;

struct hosted_image {
	// Processes running it: fork shares the record, exec and exit drop
	// their reference, the last one frees it.
	u_int hi_refs;
	// Set by the test kernels' native user side for a record of its own
	// (a larger block that starts with this one).
	bool hi_native;
	// An ARM program: where exec placed its entry and initial stack.
	uint32_t hi_entry, hi_sp;
};

// The native user side of the test kernels.
struct hosted_native_ops {
	// Exec of a path the file system does not have: 0 with the process
	// moved to a native program, ENOENT when there is none of the path,
	// or the exec's error.
	int (*hn_exec)(struct thread *td, const char *path, struct image_args *args);
	// Runs the thread's native user side when it has one, leaving
	// through exit(2); returns when it has none.
	void (*hn_user_mode)(struct thread *td);
};
extern const struct hosted_native_ops *hosted_native;
// Program records are of this type: the last reference frees any of them.
MALLOC_DECLARE(M_HOSTEXEC);

// The arguments of execve: the path and the argument and environment
// vectors of 32-bit words, each null-terminated.
struct execve_args {
	const char *fname;
	const uint32_t *argv;
	const uint32_t *envv;
};

// exec from the kernel (kern_exec.cc): the file of the path.
int execve(struct thread *td, struct execve_args *uap);
// The record of an ARM program read from a file, started at entry with sp.
struct hosted_image *hosted_file_image(uint32_t entry, uint32_t sp);
// After a successful execve system call: an ARM caller's registers start
// the new program; any other caller runs it from here (no return).
void hosted_exec_return(struct thread *td);
// Enters the process's user side; leaves through the exit system call.
[[noreturn]] void hosted_user_mode(struct thread *td);
// ARM programs (sys/arm/arm/trap_user.cc): the user mode that runs a
// program from entry with the stack pointer sp until the process exits.
// debug.elf32_trace: a program's auxiliary vector then starts with
// AT_DEBUG 1.
extern int elf32_trace;
[[noreturn]] void arm_user_mode(struct thread *td, uint32_t entry, uint32_t sp);
// Whether the thread runs in the emulator's user mode, and the registers
// that start a program it just executed there.
bool arm_user_active(struct thread *td);
void arm_user_exec(struct thread *td, uint32_t entry, uint32_t sp);
// A forked child of an ARM program resumes where its parent called fork.
bool arm_user_forked(struct thread *td);
[[noreturn]] void arm_user_fork_return(struct thread *td);
// Frees the thread's emulated processor.
void arm_user_release(struct thread *td);
// Drops the program of an exiting process.
void hosted_exec_release(struct proc *p);
// Takes a reference on a program record (null passes through).
struct hosted_image *hosted_image_hold(struct hosted_image *img);
void hosted_image_drop(struct hosted_image *img);

// init's argument block, built downwards from the top of the page: the
// option text, the program name, then three words (name, options, null).
// Returns the first word.
uint32_t *start_init_args(char *page, const char *path, size_t pathlen, int howto);
extern char init_path[MAXPATHLEN];

#endif
