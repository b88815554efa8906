#ifndef _SYS_IMGACT_H_
#define _SYS_IMGACT_H_

// Program execution: the argument buffer, the state handed to image
// activators, and the activator list (kern_exec.cc; the activators are
// imgact_shell.cc and imgact_elf.cc).
#include "sys/param.h"
#include "sys/types.h"

struct proc;
struct thread;
struct vnode;
struct vattr;
struct sf_buf;
struct label;

inline constexpr size_t ARG_MAX = 65536;            // argument and environment strings
inline constexpr size_t EXEC_PATH_MAX = 1024;       // the path, with its NUL
inline constexpr size_t EXEC_INTERP_MAX = 4096;     // an interpreter's name
inline constexpr size_t EXEC_BUFFER_SIZE = ARG_MAX + EXEC_PATH_MAX + EXEC_INTERP_MAX;

// One exec's strings, back to back with their NULs: arguments, then the
// environment; the path at offset ARG_MAX, an interpreter name after it.
struct image_args {
	char *buf;                  // EXEC_BUFFER_SIZE bytes
	char *begin_argv;
	char *begin_envv;
	char *endp;
	char *fname;
	uint32_t stringspace;       // bytes left of ARG_MAX
	uint32_t argc, envc;
};

struct image_params {
	struct proc *proc;
	struct vnode *vp;
	struct vattr *attr;
	const uint8_t *image_header;      // the file's first page, PAGE_SIZE bytes (zero past its end)
	uint32_t entry_addr;
	uint8_t vmspace_destroyed;        // a failure from here on cannot return to the old program
	uint8_t interpreted;
	char *interpreter_name;           // in the argument buffer
	uint32_t stack;                   // the new stack pointer, once the strings are out
	void *auxargs;                    // the ELF activator's auxiliary values (elf32_auxargs), or null
	uint32_t auxarg_size;             // words reserved for the auxiliary vector (0: 32)
	uint32_t ps_strings;              // handed to an ABI's register routine: 0 here
	struct image_args *args;
	struct sf_buf *firstpage;         // image_header's mapping, or null
	struct label *execlabel;          // the credential label asked for, or null
	struct label *interplabel;        // a script's vnode label when its interpreter runs, or null
};

struct execsw {
	int (*ex_imgact)(struct image_params *imgp);   // -1 not mine, 0 loaded, or an errno
	const char *ex_name;
};

int exec_register(const struct execsw *execsw_arg);
int exec_unregister(const struct execsw *execsw_arg);
// An activator module's event: load registers sw, unload takes it away,
// each printing its message on failure (EINVAL); others EOPNOTSUPP.
int exec_modevent(int what, const struct execsw *sw, const char *loadfail, const char *unloadfail);

// Fills args from a path and argument and environment vectors of 32-bit
// words (user addresses, or kernel ones with segflg 1).
int exec_copyin_args(struct image_args *args, uvaddr_t fname, int segflg, uvaddr_t argv, uvaddr_t envv);
void exec_free_args(struct image_args *args);
// 0 with the new program installed (the registers of an ARM caller set to
// start it), or an errno for the old program; a failure after the old
// space went ends the process with SIGABRT.
struct mac;
int kern_execve(struct thread *td, struct image_args *args, const struct mac *mac_p = nullptr);
int exec_check_permissions(struct image_params *imgp);
// Maps page 0 of imgp->vp's object at image_header, reading it in when it
// is not valid: 0, EACCES without an object, EIO when it cannot be read.
// Nothing follows the page: activators bound their reads by PAGE_SIZE.
int exec_map_first_page(struct image_params *imgp);
void exec_unmap_first_page(struct image_params *imgp);
// The old space goes (the process ends if exec fails from here on): the
// process's own one emptied when no one shares it and it spans sv's user
// range, else a fresh one; then the main stack by sv. 0 or an errno.
struct sysentvec;
int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv);
// The strings, their pointers and the signal trampoline on the new stack
// by the process's ABI; the argument vector's address in *stackp. 0, E2BIG
// when they do not fit the stack's first room, or the copy's error.
int exec_copyout_strings(struct image_params *imgp, uvaddr_t *stackp);
// Words reserved under the strings for an ELF image's auxiliary vector
// when its activator set no size.
inline constexpr uint32_t EXEC_AUXARG_WORDS = 32;
// The page left between the trampoline and the strings.
inline constexpr uint32_t EXEC_SPARE_USRSPACE = 4096;
// Drops a process's reference on its executable's file (null passes).
struct vnode;
void exec_textvp_release(struct vnode *vp);

// The activators.
int exec_shell_imgact(struct image_params *imgp);
int exec_elf32_imgact(struct image_params *imgp);
// 0 for a header this system could run, ENOEXEC otherwise.
int elf32_check_header(const uint8_t *hdr);
// The auxiliary vector under the strings and the argument count under the
// argument vector, which becomes the stack pointer: 0 or the copy's error.
int elf32_velmora_fixup(uvaddr_t *stackp, struct image_params *imgp);
// The ELF activator's auxiliary values (nine words), freed by the fix-up.
struct elf32_auxargs {
	int32_t execfd;           // -1 here
	uint32_t phdr, phent, phnum, pagesz, base, flags, entry, trace;
};
// The machine's registers of a new program: its entry and stack.
void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);

struct sys_execve_args {
	uvaddr_t fname;
	uvaddr_t argv;
	uvaddr_t envv;
};
int sys_execve(struct thread *td, struct sys_execve_args *uap);

extern u_long ps_arg_cache_limit;

#endif
