#ifndef _SYS_SYSENT_H_
#define _SYS_SYSENT_H_

// The system-call table and the process's system-call vector.
//
// Handlers: `int sys_xxx(struct thread *td, struct xxx_args *uap)`. The
// argument record is the call's arguments as 32-bit words in order, one
// field per word (register_t for numbers, uvaddr_t for user addresses,
// u_int for unsigned counts; a 64-bit argument takes two fields, low word
// first, after a padding word when it would start at an odd word). A call
// without arguments takes an empty record (`struct nosys_args`). The
// handler returns 0 or an errno (ERESTART: the call runs again;
// EJUSTRETURN: the frame is left as the handler set it) and leaves its
// results in td->td_retval[0..1], which the entry clears before the call.
//
// Table rows (sys/kern/init_sysent.cc, one row per slot, in slot order):
//   SYSENT(sys_xxx, SYF_MPSAFE)   // argument count from the record's size
//   SYSENT(sys_xxx, 0)            // runs under Giant
//   NOSYS, LKMNOSYS, LKMRESSYS     // absent, free dynamic, reserved slots
#include <type_traits>
#include "sys/syscall.h"
#include "sys/types.h"

struct thread;

typedef int sy_call_t(struct thread *td, void *uap);

// Six words, as the system's table has them: argument count with flags,
// handler, audit event and three words kept for tracing.
struct sysent {
	uint32_t sy_narg;              // argument words | SYF_MPSAFE
	sy_call_t *sy_call;
	uint32_t sy_auevent;
	uint32_t sy_entry;
	uint32_t sy_return;
	uint32_t sy_flags;
};

inline constexpr uint32_t SYF_ARGMASK = 0x0000ffff;
inline constexpr uint32_t SYF_MPSAFE = 0x00010000;   // runs without Giant
inline constexpr int SYS_MAXARGS = 8;                // words of the argument buffer

struct image_params;
struct vnode;
struct sigset_t;

// A process's ABI vector: its system-call table, signal delivery, layout of
// the user space and new stack, and what exec does for its programs.
struct sysentvec {
	int sv_size;
	struct sysent *sv_table;
	u_int sv_mask;                // number mask (0: none)
	int sv_sigsize;               // signal translation table, or 0 and null
	const int *sv_sigtbl;
	int sv_errsize;               // errno translation table, or 0 and null
	const int *sv_errtbl;
	int (*sv_transtrap)(int sig, int code);
	// Writes the auxiliary vector under the strings and pushes argc: 0 or
	// the copy's error.
	int (*sv_fixup)(uvaddr_t *stack, struct image_params *imgp);
	void (*sv_sendsig)(uint32_t catcher, int sig, const sigset_t *mask, u_long code);
	const uint32_t *sv_sigcode;   // the signal trampoline, sv_szsigcode bytes
	const uint32_t *sv_szsigcode;
	void (*sv_prepsyscall)(void);
	const char *sv_name;          // the ABI's name (kern.proc.sv_name)
	// The core writer: (thread, open core file, size limit, flags: bit 0
	// compress); 0 or an errno. Null: the ABI writes no cores.
	int (*sv_coredump)(struct thread *td, struct vnode *vp, int64_t limit, int flags);
	int (*sv_imgact_try)(struct image_params *imgp);   // tried before the list
	int sv_minsigstksz;
	int sv_pagesize;
	uvaddr_t sv_minuser, sv_maxuser;
	uvaddr_t sv_usrstack, sv_psstrings;
	int sv_stackprot;
	// The strings, pointers and trampoline on the new stack; the argument
	// vector's address in *stack. 0 or the copy's error.
	int (*sv_copyout_strings)(struct image_params *imgp, uvaddr_t *stack);
	void (*sv_setregs)(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);
	void (*sv_fixlimits)(struct image_params *imgp);
	const u_long *sv_maxssiz;
	u_int sv_flags;
	uvaddr_t sv_maxusermap;       // highest address user mappings may reach
	uvaddr_t sv_kuack_addr, sv_kuack_end;   // the acknowledgement area
};

extern struct sysent sysent[SYS_MAXSYSCALL];
struct thread;
int elf32_coredump(struct thread *td, struct vnode *vp, int64_t limit, int flags);
// The vector of the system's ELF programs (imgact_elf.cc); process 0 and
// the kernel's own processes have it too.
extern struct sysentvec elf32_velmora_sysvec;
extern struct sysentvec &native_sysvec;

struct nosys_args {};

// Absent calls: SIGSYS to the caller's process and ENOSYS.
int nosys(struct thread *td, struct nosys_args *uap);
// A call this kernel does not have: logged with the caller's name, ENOSYS.
int syscall_not_present(struct thread *td, const char *name);
// Free dynamic slots (210-219) and reserved ones behave as absent calls.
int lkmnosys(struct thread *td, struct nosys_args *uap);
int lkmressys(struct thread *td, struct nosys_args *uap);

// Dynamic system calls. syscall_register: slot -1 takes the lowest free
// slot (lkmnosys) and writes it back (ENFILE when none); a slot above 488
// gives EINVAL, a slot in use EEXIST. The old entry is saved whole.
int syscall_register(int *offset, const struct sysent *new_sysent, struct sysent *old_sysent);
int syscall_deregister(const int *offset, const struct sysent *old_sysent);

// The system call of the calling thread's process vector (for tests and the
// bridge): the entry that number `code` dispatches to.
const struct sysent *sysent_lookup(const struct sysentvec *sv, int code);

// Table-row machinery: the record type of a handler, its word count, and a
// call thunk of the uniform type.
template <typename F> struct sysent_handler;
template <typename A> struct sysent_handler<int (*)(struct thread *, A *)> {
	using args = A;
};

template <auto F> constexpr uint32_t sysent_nargs()
{
	using A = typename sysent_handler<decltype(F)>::args;
	if constexpr (std::is_empty_v<A>)
		return 0;
	else {
		static_assert(std::is_trivially_copyable_v<A> && alignof(A) <= 4, "argument records are plain words");
		static_assert(sizeof(A) % 4 == 0 && sizeof(A) <= SYS_MAXARGS * 4, "argument records are 1-8 words");
		return sizeof(A) / 4;
	}
}

// The argument buffer is SYS_MAXARGS aligned words; the record overlays it.
template <auto F> int sysent_call(struct thread *td, void *uap)
{
	using A = typename sysent_handler<decltype(F)>::args;
	return F(td, static_cast<A *>(uap));
}

#define SYSENT(fn, flags) {sysent_nargs<fn>() | (uint32_t)(flags), sysent_call<fn>, 0, 0, 0, 0}
#define NOSYS SYSENT(nosys, 0)
#define LKMNOSYS SYSENT(lkmnosys, 0)
#define LKMRESSYS SYSENT(lkmressys, 0)

#endif
