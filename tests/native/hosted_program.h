#ifndef _TESTS_NATIVE_HOSTED_PROGRAM_H_
#define _TESTS_NATIVE_HOSTED_PROGRAM_H_

// Native programs of the test kernels. While the root is the bootstrap
// device file system (the kernel tests', the booted benchmarks' and fuzz
// targets' boots, which have no disk), a table of programs by path stands
// in for files, and executing one makes native code the process's user
// side: it runs on the process's thread and enters the kernel only
// through syscall_enter. build/kernel links none of this: every program
// it runs is read from a file.
//
// The argument block of an exec lives in a kernel page standing in for
// the process's user stack page; its addresses are kernel addresses,
// which the 32-bit argument words hold because kernel memory lies below
// 4 GiB.
#include "sys/imgact_hosted.h"
#include "sys/linker_set.h"
#include "sys/param.h"
#include "sys/types.h"

struct hosted_program {
	const char *hp_path;
	int (*hp_main)(int argc, char **argv);     // its result is the exit status
};

SET_DECLARE(hosted_program_set, struct hosted_program);

#define HOSTED_PROGRAM(name, path, main)                                       \
	static struct hosted_program name##_hosted_program = {(path), (main)}; \
	DATA_SET(hosted_program_set, name##_hosted_program)

inline constexpr int HOSTED_MAXARGS = 16;

// The record of a process running a native program: the kernel's record
// first (hi_native set), then the program and its arguments.
struct native_image {
	struct hosted_image ni_img;
	const struct hosted_program *ni_prog;
	int ni_argc;
	char *ni_argv[HOSTED_MAXARGS + 1];
	char ni_strings[512];
	// Signal handlers: the native code a user handler address stands for
	// (syscall_enter runs it).
	struct native_sighandler {
		uvaddr_t hs_addr;
		void (*hs_func)(int sig, uvaddr_t info, uvaddr_t uc);
	} ni_handlers[8];
};

// The native record of a program record, null for a program from a file.
static inline struct native_image *native_image_of(struct hosted_image *img)
{
	return img != nullptr && img->hi_native ? (struct native_image *)img : nullptr;
}

// Forks the calling native code through system call `number` (SYS_fork,
// SYS_vfork, or SYS_rfork with `rfflags`). A child cannot return into
// its parent's native frames, so it runs child(arg) as its user side and
// exits with the result; a child forked without a function (a raw fork
// call) exits at once with status 0. Returns 0 with the child's id in
// *pidp (0 for rfork without RFPROC), or the call's error.
int hosted_fork(int number, int rfflags, int (*child)(void *), void *arg, pid_t *pidp);

#endif
