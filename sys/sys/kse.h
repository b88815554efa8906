#ifndef _SYS_KSE_H_
#define _SYS_KSE_H_
// Upcall threading (kern_kse.cc): the upcall records, the calls and the
// hooks the entry, return, clock and switch paths call for upcall-threaded
// threads.
#include "sys/queue.h"
#include "sys/types.h"

#define KSE_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/kse.def"
#undef KSE_CONST

struct ksegrp;
struct thread;
struct proc;
struct trapframe;
struct mtx;

// Guards the zombie lists of threads, groups and upcalls (kern_thread.cc).
extern struct mtx kse_zombie_lock;

// An upcall: what a kernel thread of the group needs to enter the user
// scheduler. Zone "UPCALL".
struct kse_upcall {
	TAILQ_ENTRY(kse_upcall) ku_link;      // in the group's upcalls
	struct ksegrp *ku_ksegrp;
	struct thread *ku_owner;
	int ku_flags;                         // KUF_*
	uvaddr_t ku_mailbox;                  // the scheduler mailbox
	uint32_t ku_stack[3];                 // base, size, flags
	uint32_t ku_func;
	uint32_t ku_mflags;                   // the mailbox's flags at the last entry
};
inline constexpr int KUF_DOUPCALL = 0x1;
inline constexpr int KUF_EXITING = 0x2;

// td_upcall_waits.
inline constexpr int TDW_KSEREL = 0x1;        // kse_release waiting for completions
inline constexpr int TDW_SIGWAIT = 0x2;       // kse_release waiting for signals
inline constexpr int TDW_WAKEUP = 0x4;        // woken by kse_wakeup

struct kse_exit_args {};
struct kse_wakeup_args {
	uvaddr_t mbx;
};
struct kse_create_args {
	uvaddr_t mbx;
	register_t newgroup;
};
struct kse_thr_interrupt_args {
	uvaddr_t tmbx;
	register_t cmd;
	register_t data;
};
struct kse_release_args {
	uvaddr_t timeout;
};
struct kse_switchin_args {
	uvaddr_t tmbx;
	register_t flags;
};
int sys_kse_exit(struct thread *td, struct kse_exit_args *uap);
int sys_kse_wakeup(struct thread *td, struct kse_wakeup_args *uap);
int sys_kse_create(struct thread *td, struct kse_create_args *uap);
int sys_kse_thr_interrupt(struct thread *td, struct kse_thr_interrupt_args *uap);
int sys_kse_release(struct thread *td, struct kse_release_args *uap);
int sys_kse_switchin(struct thread *td, struct kse_switchin_args *uap);

void kseinit(void);
struct kse_upcall *upcall_alloc(void);
void upcall_free(struct kse_upcall *ku);
void upcall_link(struct kse_upcall *ku, struct ksegrp *kg);
void upcall_unlink(struct kse_upcall *ku);
void upcall_remove(struct thread *td);
void upcall_stash(struct kse_upcall *ku);
void kse_GC(void);

void thread_user_enter(struct thread *td);
int thread_userret(struct thread *td, struct trapframe *frame);
void thread_statclock(int user);
struct thread *thread_switchout(struct thread *td, int flags, struct thread *newtd);
int thread_export_context(struct thread *td, int willexit);
struct thread *thread_schedule_upcall(struct thread *td, struct kse_upcall *ku);
void thread_alloc_spare(struct thread *td);

#endif
