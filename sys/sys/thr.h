#ifndef _SYS_THR_H_
#define _SYS_THR_H_
// The thread system calls and the user-context calls (kern_thr.cc), and
// the user records they read and write.
#include <cstddef>

#include "sys/types.h"

#define THR_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/thr.def"
#undef THR_CONST

struct thread;

// thr_new's parameter record as user memory holds it (little-endian words).
struct thr_param_rec {
	uint32_t start_func;
	uint32_t arg;
	uint32_t stack_base;
	uint32_t stack_size;
	uint32_t tls_base;
	uint32_t tls_size;
	uint32_t child_tid;
	uint32_t parent_tid;
	uint32_t flags;
	uint32_t cpu;
	uint8_t spare[16];
};
static_assert(sizeof(thr_param_rec) == THR_PARAM_LEN);
static_assert(offsetof(thr_param_rec, start_func) == THR_P_START);
static_assert(offsetof(thr_param_rec, arg) == THR_P_ARG);
static_assert(offsetof(thr_param_rec, stack_base) == THR_P_STACK_BASE);
static_assert(offsetof(thr_param_rec, stack_size) == THR_P_STACK_SIZE);
static_assert(offsetof(thr_param_rec, tls_base) == THR_P_TLS_BASE);
static_assert(offsetof(thr_param_rec, tls_size) == THR_P_TLS_SIZE);
static_assert(offsetof(thr_param_rec, child_tid) == THR_P_CHILD_TID);
static_assert(offsetof(thr_param_rec, parent_tid) == THR_P_PARENT_TID);
static_assert(offsetof(thr_param_rec, flags) == THR_P_FLAGS);
static_assert(offsetof(thr_param_rec, cpu) == THR_P_CPU);

// The user context: mask, machine context, then what only user code reads.
struct ucontext_rec {
	uint32_t uc_sigmask[4];
	uint32_t uc_gregs[17];
	uint8_t uc_fpspare[MCONTEXT_LEN - MC_GREGS_LEN];
	uint32_t uc_link;
	uint32_t uc_stack[3];
	uint32_t uc_flags;
	uint8_t uc_spare[16];
};
static_assert(sizeof(ucontext_rec) == UCONTEXT_LEN);
static_assert(offsetof(ucontext_rec, uc_gregs) == UC_MCONTEXT);
static_assert(offsetof(ucontext_rec, uc_link) == UC_COPY_LEN);

struct getcontext_args {
	uvaddr_t ucp;
};
struct setcontext_args {
	uvaddr_t ucp;
};
struct swapcontext_args {
	uvaddr_t oucp;
	uvaddr_t ucp;
};
struct thr_create_args {
	uvaddr_t ctx;
	uvaddr_t id;
	register_t flags;
};
struct thr_exit_args {
	uvaddr_t state;
};
struct thr_self_args {
	uvaddr_t id;
};
struct thr_kill_args {
	register_t id;
	register_t sig;
};
struct thr_suspend_args {
	uvaddr_t timeout;
};
struct thr_wake_args {
	register_t id;
};
struct thr_new_args {
	uvaddr_t param;
	register_t param_size;
};

int sys_getcontext(struct thread *td, struct getcontext_args *uap);
int sys_setcontext(struct thread *td, struct setcontext_args *uap);
int sys_swapcontext(struct thread *td, struct swapcontext_args *uap);
int sys_thr_create(struct thread *td, struct thr_create_args *uap);
int sys_thr_exit(struct thread *td, struct thr_exit_args *uap);
int sys_thr_self(struct thread *td, struct thr_self_args *uap);
int sys_thr_kill(struct thread *td, struct thr_kill_args *uap);
int sys_thr_suspend(struct thread *td, struct thr_suspend_args *uap);
int sys_thr_wake(struct thread *td, struct thr_wake_args *uap);
int sys_thr_new(struct thread *td, struct thr_new_args *uap);

struct timespec;
// In-kernel forms: the parameter record already copied in; a timeout or
// null for none.
int kern_thr_new(struct thread *td, const struct thr_param_rec *param);
int kern_thr_suspend(struct thread *td, const struct timespec *timeout);

// A new thread's or group's per-run part cleared, the group's inherited
// scheduling parameters copied (shared with the upcall calls).
struct ksegrp;
void thread_zero_run(struct thread *td);
void ksegrp_prepare(struct ksegrp *kg, const struct ksegrp *from);

// The limits of kern.threads (kern_thread.cc).
extern int max_threads_per_proc;
extern int max_groups_per_proc;
extern int max_threads_hits;
extern int kse_virtual_cpu;

#endif
