#ifndef _SYS_IMGACT_HOSTED_H_
#define _SYS_IMGACT_HOSTED_H_

// Hosted stand-in programs. While the root is the bootstrap device file
// system (a kernel booted without a disk root, the kernel-world tests), a
// table of programs by path stands in for the files, and executing one
// makes native code the process's user side: it runs on the process's
// thread and enters the kernel only through syscall_enter. Programs read
// from files are ARM code the emulator runs.
//
// The argument block of an exec lives in a kernel page standing in for the
// process's user stack page; its addresses are kernel addresses, which the
// 32-bit argument words hold because kernel memory lies below 4 GiB.
#include "sys/linker_set.h"
#include "sys/param.h"
#include "sys/types.h"

struct proc;
struct thread;

struct hosted_program {
	const char *hp_path;
	int (*hp_main)(int argc, char **argv);     // its result is the exit status
	// Set (hp_main null) for the record of programs read from files: the
	// user side runs them on the CPU emulator.
	const uint8_t *hp_elf;
};

SET_DECLARE(hosted_program_set, struct hosted_program);

#define HOSTED_PROGRAM(name, path, main)                                       \
	static struct hosted_program name##_hosted_program = {(path), (main)}; \
	DATA_SET(hosted_program_set, name##_hosted_program)

inline constexpr int HOSTED_MAXARGS = 16;

// The program a process runs and its arguments.
struct hosted_image {
	const struct hosted_program *hi_prog;
	int hi_argc;
	char *hi_argv[HOSTED_MAXARGS + 1];
	char hi_strings[512];
	// Processes running it: fork shares the record, exec and exit drop
	// their reference, the last one frees it.
	u_int hi_refs;

	// Signal handlers: the native code a user handler address stands for
	// (syscall_enter runs it).
	struct hosted_sighandler {
		uvaddr_t hs_addr;
		void (*hs_func)(int sig, uvaddr_t info, uvaddr_t uc);
	} hi_handlers[8];
	// An ARM program: where exec placed its entry and initial stack.
	uint32_t hi_entry, hi_sp;
};

// The arguments of execve: the path and the argument and environment
// vectors of 32-bit words, each null-terminated.
struct execve_args {
	const char *fname;
	const uint32_t *argv;
	const uint32_t *envv;
};

// Turns the table of hosted programs on: the root mount kept the bootstrap
// device file system as the root (sys/kern/vfs_mount.cc).
void hosted_mountroot(void);
// exec from the kernel (kern_exec.cc): the file of the path, else, under
// the bootstrap root, the table's program of that name.
int execve(struct thread *td, struct execve_args *uap);
struct image_args;
// The table's program of the path: 0, or ENOENT when none has it, E2BIG
// when the arguments do not fit its record.
int hosted_execve_standin(struct thread *td, const char *path, struct image_args *args);
// The record of an ARM program read from a file, started at entry with sp.
struct hosted_image *hosted_file_image(uint32_t entry, uint32_t sp);
// After a successful execve system call: an ARM caller's registers start
// the new program; any other caller runs it from here (no return).
void hosted_exec_return(struct thread *td);
// Enters the process's user side; leaves through the exit system call.
[[noreturn]] void hosted_user_mode(struct thread *td);
// ARM programs (sys/arm/arm/trap_user.cc): exec of an ELF image into a
// fresh space of the process with its arguments and environment (0,
// ENOEXEC, E2BIG, ENOMEM), and the user mode that runs it from entry with
// the stack pointer sp until the process exits.
int arm_exec_image(struct thread *td, const uint8_t *image, size_t size, int argc, char *const *argv, int envc,
	char *const *envv, uint32_t *entryp, uint32_t *spp);
// The same for a program in a file: header is its first page, size the
// file's; load maps each loadable segment (file offset, address, file and
// memory sizes, VM_PROT_* protection) into the fresh space, its error the
// exec's.
struct vmspace;
typedef int (*arm_segment_loader)(void *arg, struct vmspace *vm, uint32_t off, uint32_t va, uint32_t filesz,
	uint32_t memsz, int prot);
// The program interpreter, when it names one: loaded after the program's
// segments, at base when it is a shared object; its entry (where the
// process starts) and the base it took (the auxiliary vector's AT_BASE).
typedef int (*arm_interp_loader)(void *arg, struct vmspace *vm, uint32_t base, uint32_t *basep, uint32_t *entryp);
int arm_exec_file(struct thread *td, const uint8_t *header, size_t size, arm_segment_loader load, void *arg,
	arm_interp_loader interp, void *iarg, int argc, char *const *argv, int envc, char *const *envv,
	uint32_t *entryp, uint32_t *spp);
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

// Forks the calling stand-in through system call `number` (SYS_fork,
// SYS_vfork, or SYS_rfork with `rfflags`). A child cannot return into
// its parent's native frames, so it runs child(arg) as its user side and
// exits with the result; a child forked without a function (a raw fork
// call) exits at once with status 0. Returns 0 with the child's id in
// *pidp (0 for rfork without RFPROC), or the call's error.
int hosted_fork(int number, int rfflags, int (*child)(void *), void *arg, pid_t *pidp);

// init's argument block, built downwards from the top of the page: the
// option text, the program name, then three words (name, options, null).
// Returns the first word.
uint32_t *start_init_args(char *page, const char *path, size_t pathlen, int howto);
extern char init_path[MAXPATHLEN];

#endif
