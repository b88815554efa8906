#ifndef _SYS_PROC_H_
#define _SYS_PROC_H_

// Processes, thread groups and threads.
#include "machine/proc.h"
#include "sys/abi/acct.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/queue.h"
#include "sys/resource.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/time.h"
#include "sys/types.h"

struct filedesc;
struct kse;
struct kse_upcall;
struct ksegrp;
struct pcb;
struct pgrp;
struct plimit;
struct label;
struct proc;
struct pstats;
struct nlminfo;
struct rusage;
struct session;
struct sigacts;
struct sleepqueue;
struct thread;
struct trapframe;
struct turnstile;
struct ucred;
struct selinfo;
struct pargs;
struct hosted_image;
struct nosys_args;

TAILQ_HEAD(threadqueue, thread);

// The scheduler's record of a thread, embedded in it.
// Locks: (j) sched_lock; (c) set when the thread is made.
struct kse {
	TAILQ_ENTRY(kse) ke_procq;        // (j) link in one run-queue bucket
	struct thread *ke_thread;         // (c)
	fixpt_t ke_pctcpu;                // (j) decayed share of the processor, 11 fraction bits
	uint8_t ke_rqindex;               // (j) bucket index, priority / 4
	int ke_state;                     // (j) KES_*
	int ke_cpticks;                   // (j) statistics ticks since the last recomputation
	struct runq *ke_runq;             // (j)
};
inline constexpr int KES_THREAD = 0;     // follows the thread's state
inline constexpr int KES_ONRUNQ = 1;

// Thread states.
inline constexpr int TDS_INACTIVE = 0;
inline constexpr int TDS_INHIBITED = 1;
inline constexpr int TDS_CAN_RUN = 2;
inline constexpr int TDS_RUNQ = 3;
inline constexpr int TDS_RUNNING = 4;

// Inhibitors.
inline constexpr int TDI_SUSPENDED = 0x01;
inline constexpr int TDI_SLEEPING = 0x02;
inline constexpr int TDI_SWAPPED = 0x04;
inline constexpr int TDI_LOCK = 0x08;
inline constexpr int TDI_IWAIT = 0x10;

// td_flags.
inline constexpr int TDF_BORROWING = 0x00000001;   // running on a lent priority
inline constexpr int TDF_INPANIC = 0x00000002;
inline constexpr int TDF_SINTR = 0x00000008;       // the sleep is interruptible
inline constexpr int TDF_TIMEOUT = 0x00000010;     // the sleep timed out
inline constexpr int TDF_IDLETD = 0x00000020;
inline constexpr int TDF_SELECT = 0x00000040;     // selecting; cleared by a wake-up of its records
inline constexpr int TDF_SLEEPABORT = 0x00000080;
inline constexpr int TDF_TSNOBLOCK = 0x00000100;   // woken before it could block
inline constexpr int TDF_BOUNDARY = 0x00000400;    // suspended at the user boundary
inline constexpr int TDF_ASTPENDING = 0x00000800;
inline constexpr int TDF_TIMOFAIL = 0x00001000;    // the time-out callout has run
inline constexpr int TDF_INTERRUPT = 0x00002000;   // td_intrval holds the error
inline constexpr int TDF_NEEDRESCHED = 0x00010000;
inline constexpr int TDF_NEEDSIGCHK = 0x00020000;
inline constexpr int TDF_DIDRUN = 0x01000000;
inline constexpr int TDF_DBSUSPEND = 0x00200000;  // suspended by a debugger
inline constexpr int TDF_XSIG = 0x00040000;       // holds a signal for the debugger
inline constexpr int TDF_THRWAKEUP = 0x00100000;  // a thr_wake waits for the next thr_suspend
inline constexpr int TDF_BOUNDCPU = 0x00800000;   // asked to run on td_bound_cpu
inline constexpr int TDF_BOUND = 0x04000000;

// td_pflags.
inline constexpr int TDP_SA = 0x00000080;          // upcall-threaded
inline constexpr int TDP_UPCALLING = 0x00000008;   // on its way to the upcall function
inline constexpr int TDP_CAN_UNBIND = 0x00000800;  // only temporarily bound to an upcall
inline constexpr int TDP_OLDMASK = 0x00000001;     // td_oldsigmask is valid
inline constexpr int TDP_INKTR = 0x00000004;
inline constexpr int TDP_ALTSTACK = 0x00000020;    // has an alternate signal stack
inline constexpr int TDP_DEADLKTREAT = 0x00000040;
inline constexpr int TDP_NOSLEEPING = 0x00000100;
inline constexpr int TDP_OWEUPC = 0x00000200;     // a profiling tick waits for the return to user mode
inline constexpr int TDP_ITHREAD = 0x00000400;
inline constexpr int TDP_GEOM = 0x00010000;
inline constexpr int TDP_COWINPROGRESS = 0x00000010;  // inside a copy-on-write of a snapshot
inline constexpr int TDP_SOFTDEP = 0x00020000;        // already doing soft-update work
inline constexpr int TDP_NORUNNINGBUF = 0x00040000;   // its writes skip the running-space wait
inline constexpr int TDP_INBDFLUSH = 0x00080000;      // flushing for bdwrite: no recursion
inline constexpr int TDP_LIVELOCK = 0x20000000;
inline constexpr int TDP_RTS_SYNCUPD = 0x02000000;  // in a routing-socket write: push to peers synchronously

inline constexpr uint8_t NOCPU = 0xff;

// Locks of a thread's fields:
//  (j) sched_lock, the thread lock
//  (q) the sleep-queue chain lock of td_wchan
//  (t) the turnstile chain lock; the contested lists under "td_contested"
//  (p) the process lock of td_proc
//  (e) sellock
//  (k) only the thread itself (curthread) touches it
//  (c) set when the thread is made, constant afterwards
struct alignas(16) thread {
	struct proc *td_proc;                 // (c)
	struct ksegrp *td_ksegrp;             // (c)
	TAILQ_ENTRY(thread) td_plist;     // (j) in the process's threads
	TAILQ_ENTRY(thread) td_kglist;    // (j) in the group's threads
	TAILQ_ENTRY(thread) td_runq;      // (j) group run queue, suspended or zombie list
	TAILQ_ENTRY(thread) td_slpq;      // (q) in a sleep queue
	TAILQ_ENTRY(thread) td_lockq;     // (t) in a turnstile queue
	LIST_HEAD(, turnstile) td_contested;  // (t) turnstiles of the locks it owns

	// Sleeping and blocking.
	struct sleepqueue *td_sleepqueue;     // (q) its own, while awake
	struct turnstile *td_turnstile;       // (t) its own, while not blocked
	struct umtx_q *td_umtxq;              // (c) its user-mutex wait record
	struct turnstile *td_blocked;         // (j) the one it is blocked on
	const char *td_lockname;              // (j)
	const void *td_wchan;                 // (q)
	const char *td_wmesg;                 // (q)
	int td_sqqueue;                       // (q) sleep-queue index
	uint8_t td_tsqueue;                   // (j) turnstile queue index
	int td_intrval;                       // (j) error of an interrupted sleep
	int td_slptick;                       // (q) tick at which the sleep began
	int td_slptimo;                       // (q) its time-out in ticks, 0 none
	struct callout td_slpcallout;         // (q)

	int td_flags;                         // (j) TDF_*
	int td_xsig;                          // (p) the signal stopped with, then the debugger's answer
	int td_inhibitors;                    // (j) TDI_*
	int td_pflags;                        // (k) TDP_*
	int td_state;                         // (j) TDS_*
	lwpid_t td_tid;                       // (c)
	uint8_t td_lastcpu;                   // (j)
	uint8_t td_oncpu;                     // (j)
	uint8_t td_base_pri;                  // (j)
	uint8_t td_priority;                  // (j)
	u_int td_critnest;                    // (k) critical-section nesting
	uint8_t td_owepreempt;                // (k)
	uint16_t td_locks;                    // (k) sleep locks held (bookkeeping only)
	uint8_t td_nheld;                     // (k) entries of td_held
	uint8_t td_rank_off;                  // (k) lock_rank_suspend nesting
	uint16_t td_rank_top;                 // (k) highest rank in td_held, 0 when none
	struct lock_held td_held[LOCK_HELD_MAX];  // (k) ranked locks held, innermost last
	uintptr_t td_leaf;                    // (k) the leaf spin lock held: its site and mask bits (sys/lock_rank.h); 0: none
	int td_intr_nesting_level;            // (k)
	int td_rqstamp;                       // (j) tick at which it was made runnable
	int td_runstart;                      // (j) tick at which it last started to run
	int td_swtick;                        // (j) tick of the last switch-out
	u_int td_generation;                  // (j) switches
	uint64_t td_sticks;                   // (j)
	uint64_t td_uticks;                   // (j) user ticks of an upcall-threaded process
	register_t td_retval[2];              // (k)
	int td_dupfd;                         // (k) the descriptor a device's open asks the open path to copy, -1 none
	struct ucred *td_ucred;               // (k)
	sigset_t td_sigmask;                  // (p)
	sigset_t td_siglist;                  // (p)
	struct kse td_kse;                    // (j)
	LIST_HEAD(, selinfo) td_selq;          // (e) select records naming this thread

	// What the first run calls (fork_exit).
	void (*td_fork_func)(void *);         // (c)
	void *td_fork_arg;                    // (c)

	char td_name[MAXCOMLEN + 1];          // (c)
	uintptr_t td_profil_addr;             // the owed profiling tick's pc (TDP_OWEUPC)
	u_int td_profil_ticks;                // and its ticks
	uint8_t td_exec_reason;               // CPU-hog entry reason (1 system call, 2 trap, 0 other)
	uint32_t td_exec_code;                // its system-call number or trap code
	vm_offset_t td_kstack;                // (c) kernel stack base
	int td_kstack_pages;                  // (c)
	struct pcb *td_pcb;                   // (c)
	struct trapframe *td_frame;           // (k)
	struct mdthread td_md;                // (k)

	// Signal state (kern_sig.cc), the thread's own (k).
	sigset_t td_oldsigmask;               // the mask to restore (TDP_OLDMASK)
	uint8_t td_bound_cpu;                 // (j) with TDF_BOUNDCPU
	// Upcall threading (kern_kse.cc).
	uvaddr_t td_mailbox;                  // (k) the user thread's mailbox, 0 none
	struct kse_upcall *td_upcall;         // (j) the upcall it owns
	struct thread *td_standin;            // (k) the spare that becomes an upcall thread
	uint64_t td_usticks;                  // (j) system ticks for the mailbox
	int td_upcall_waits;                  // (p) TDW_*: why it sleeps in kse_release
	struct sigaltstack td_sigstk;         // alternate signal stack (TDP_ALTSTACK)
	// Routing socket: the control block whose request this thread works
	// out (current_rtcb), and its request number when it has none.
	struct routecb *td_rtcb;
	uint32_t td_rts_global_seq;
};

static inline bool TD_ON_SLEEPQ(const struct thread *td) { return td->td_wchan != nullptr; }
static inline bool TD_IS_SLEEPING(const struct thread *td) { return td->td_inhibitors & TDI_SLEEPING; }
static inline bool TD_IS_SUSPENDED(const struct thread *td) { return td->td_inhibitors & TDI_SUSPENDED; }
static inline bool TD_IS_SWAPPED(const struct thread *td) { return td->td_inhibitors & TDI_SWAPPED; }
static inline bool TD_ON_LOCK(const struct thread *td) { return td->td_inhibitors & TDI_LOCK; }
static inline bool TD_IS_INHIBITED(const struct thread *td) { return td->td_state == TDS_INHIBITED; }
static inline bool TD_IS_RUNNING(const struct thread *td) { return td->td_state == TDS_RUNNING; }
static inline bool TD_ON_RUNQ(const struct thread *td) { return td->td_state == TDS_RUNQ; }
static inline bool TD_CAN_RUN(const struct thread *td) { return td->td_state == TDS_CAN_RUN; }
static inline void TD_SET_RUNNING(struct thread *td) { td->td_state = TDS_RUNNING; }
static inline void TD_SET_RUNQ(struct thread *td) { td->td_state = TDS_RUNQ; }
static inline void TD_SET_CAN_RUN(struct thread *td) { td->td_state = TDS_CAN_RUN; }
static inline void TD_SET_INHIB(struct thread *td, int ind)
{
	td->td_state = TDS_INHIBITED;
	td->td_inhibitors |= ind;
}
static inline void TD_CLR_INHIB(struct thread *td, int ind)
{
	td->td_inhibitors &= ~ind;
	if (td->td_inhibitors == 0 && td->td_state == TDS_INHIBITED)
		td->td_state = TDS_CAN_RUN;
}
static inline void TD_SET_SLEEPING(struct thread *td) { TD_SET_INHIB(td, TDI_SLEEPING); }
static inline void TD_CLR_SLEEPING(struct thread *td) { TD_CLR_INHIB(td, TDI_SLEEPING); }
static inline void TD_SET_LOCK(struct thread *td) { TD_SET_INHIB(td, TDI_LOCK); }
static inline void TD_CLR_LOCK(struct thread *td) { TD_CLR_INHIB(td, TDI_LOCK); }
static inline void TD_SET_SUSPENDED(struct thread *td) { TD_SET_INHIB(td, TDI_SUSPENDED); }
static inline void TD_CLR_SUSPENDED(struct thread *td) { TD_CLR_INHIB(td, TDI_SUSPENDED); }

// The thread as a lock word owner: thread records live below 4 GiB.
static inline uint32_t td_lockword(const struct thread *td) { return (uint32_t)(uintptr_t)td; }

// Thread group: the scheduling class, user priority and concurrency of its
// threads.
// Locks: (j) sched_lock; (c) set when the group is made.
struct ksegrp {
	struct proc *kg_proc;                 // (c)
	TAILQ_ENTRY(ksegrp) kg_ksegrp;        // (j) in the process's groups
	TAILQ_HEAD(, thread) kg_threads;      // (j)
	struct threadqueue kg_runq;         // (j) runnable threads, in priority order
	int kg_numthreads;                    // (j)
	int kg_flags;                         // (j)
	uint8_t kg_pri_class;                 // (j)
	uint8_t kg_user_pri;                  // (j)
	uint8_t kg_rt_floor;                  // (j) restricted time-share floor, 0 none
	uint32_t kg_rt_stamp;                 // (j)
	u_int kg_estcpu;                      // (j) recent processor use, 0..295
	u_int kg_slptime;                     // (j) whole seconds asleep
	// The scheduler's part.
	struct thread *kg_last_assigned;      // (j)
	int kg_avail_opennings;               // (j) available slots
	int kg_concurrency;                   // (j)
	// Upcall threading (kern_kse.cc).
	TAILQ_HEAD(, kse_upcall) kg_upcalls;  // (j)
	int kg_numupcalls;                    // (j)
	uvaddr_t kg_completed;                // (p) head of the completed thread mailboxes
	int kg_upsleeps;                      // (p) threads asleep in kse_release
	int kg_upquantum;                     // (j) ticks between upcalls, 0 none
	int kg_nextupcall;                    // (j) tick of the next allowed upcall
};

// Process states.
inline constexpr int PRS_NEW = 0;
inline constexpr int PRS_NORMAL = 1;
inline constexpr int PRS_ZOMBIE = 2;

// p_flag.
inline constexpr int P_ADVLOCK = 0x00000001;      // has taken POSIX record locks
inline constexpr int P_CONTROLT = 0x00000002;
inline constexpr int P_KTHREAD = 0x00000004;
inline constexpr int P_NOLOAD = 0x00000008;
inline constexpr int P_PPWAIT = 0x00000010;
inline constexpr int P_PROFIL = 0x00000020;
inline constexpr int P_STOPPROF = 0x00000040;
inline constexpr int P_HADTHREADS = 0x00000080;
inline constexpr int P_SUGID = 0x00000100;
inline constexpr int P_SYSTEM = 0x00000200;
inline constexpr int P_SINGLE_EXIT = 0x00000400;
inline constexpr int P_TRACED = 0x00000800;
inline constexpr int P_WAITED = 0x00001000;
inline constexpr int P_WEXIT = 0x00002000;
inline constexpr int P_SA = 0x00008000;
inline constexpr int P_CONTINUED = 0x00010000;
inline constexpr int P_STOPPED_SIG = 0x00020000;
inline constexpr int P_STOPPED_TRACE = 0x00040000;
inline constexpr int P_STOPPED_SINGLE = 0x00080000;
inline constexpr int P_PROTECTED = 0x00100000;      // not killed for memory (madvise)
inline constexpr int P_SIGEVENT = 0x00200000;      // a signal event for kse_release's waiters
inline constexpr int P_SINGLE_BOUNDARY = 0x00400000;
inline constexpr int P_STATCHILD = 0x08000000;
inline constexpr int P_STOPPED = P_STOPPED_SIG | P_STOPPED_TRACE | P_STOPPED_SINGLE;
// Credentials and permission checks (kern_prot.cc, kern_priv.cc).
inline constexpr int P_EXEC = 0x00004000;          // has executed a program since fork
inline constexpr int P_INEXEC = 0x04000000;        // in the middle of an exec
inline constexpr int PF_LINGER = 0x1;              // p_pfsflags: keep stop events at the last close
inline constexpr int PF_ISUGID = 0x2;              // p_pfsflags: keep stop events across set-id changes
inline constexpr int PF_FORK = 0x4;                // p_pfsflags: a forked child inherits the stop events

// p_flag2.
inline constexpr int P2_TALVO_MARK = 0x00000004;      // set by the multiplexed call, inherited
inline constexpr int P2_POLICY_ENFORCE = 0x00000020;  // policy-engine enforcement

// p_sflag.
inline constexpr int PS_INMEM = 0x00001;
inline constexpr int PS_XCPU = 0x00002;
inline constexpr int PS_ALRMPEND = 0x00020;
inline constexpr int PS_PROFPEND = 0x00040;
inline constexpr int PS_SWAPINREQ = 0x00100;
inline constexpr int PS_SWAPPINGIN = 0x04000;
inline constexpr int PS_MACPEND = 0x08000;
inline constexpr int PS_KILLPEND = 0x10000;

inline constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffLL;

// Locks of a process's fields:
//  (a) allproc_lock          (t) proctree_lock         (p) p_mtx, the process lock
//  (h) pid_hash_lock         (e) ppeers_lock           (j) sched_lock
//  (g) the process group's pg_mtx                     (i) sigio_lock
//  (c) set by fork (or exec), constant afterwards
struct proc {
	LIST_ENTRY(proc) p_list;              // (a) in allproc or zombproc
	TAILQ_HEAD(, ksegrp) p_ksegrps;       // (j)
	TAILQ_HEAD(, thread) p_threads;       // (j)
	TAILQ_HEAD(, thread) p_suspended;     // (j)
	struct ucred *p_ucred;                // (p)
	struct label *p_label;                // MAC process label
	struct filedesc *p_fd;                // (p)
	struct pstats *p_stats;               // (c)
	struct plimit *p_limit;               // (p)
	struct sigacts *p_sigacts;            // (p)
	int p_flag;                           // (p) P_*
	int p_flag2;                          // (p) the extended flags
	int p_sflag;                          // (j) PS_*
	int p_state;                          // (j) PRS_*
	pid_t p_pid;                          // (c)
	LIST_ENTRY(proc) p_hash;              // (h)
	LIST_ENTRY(proc) p_pglist;            // (g)
	struct proc *p_pptr;                  // (t)
	LIST_ENTRY(proc) p_sibling;           // (t)
	LIST_HEAD(, proc) p_children;         // (t)
	struct mtx p_mtx;                     // (c) "process lock"
	pid_t p_oppid;                        // (t)
	struct sigiolst p_sigiolst;           // (i) objects whose SIGIO owner this is

	struct callout p_itcallout;           // (p) real interval timer
	int64_t p_cpulimit;                   // (p) seconds, RLIM_INFINITY none
	int p_rqdelay_tol;                    // (p) run-queue delay tolerance in ticks, 0 none
	int p_slpdelay_tol;                   // (p) sleep delay tolerance in ticks, 0 none
	u_int p_swtime;                       // (j)
	int p_traceflag;                      // (p, ktrace) KTRFAC_* (kern_ktrace.cc)
	struct vnode *p_tracevp;              // (p, ktrace) trace file, referenced
	struct ucred *p_tracecred;            // (p, ktrace) credential the records are written with
	STAILQ_HEAD(, ktr_request) p_ktr;     // (ktrace) records queued for the next write
	sigset_t p_siglist;                   // (p) pending signals
	uint8_t p_lock;                       // (p) hold count
	int p_sigparent;                      // (p) signal sent to the parent at exit
	struct thread *p_singlethread;        // (j)
	int p_suspcount;                      // (j)
	int p_boundary_count;                 // (j) threads suspended at the user boundary
	struct ksegrp *p_procscopegrp;        // (j) process-scope thread group
	struct thread *p_xthread;             // (p)
	struct timeval p_start;               // (c)
	struct nlminfo *p_nlminfo;            // (p) NFS lock daemon state, from the first remote lock on

	// Copied at fork.
	char p_comm[MAXCOMLEN + 1];           // (c)
	struct pgrp *p_pgrp;                  // (t)
	struct pargs *p_args;                 // (p)
	int8_t p_nice;                        // (j)
	int p_profthreads;                    // (j) threads posting profiling ticks

	uint16_t p_xstat;                     // (p) exit status
	int p_numthreads;                     // (j)
	int p_numksegrps;                     // (j)
	uint16_t p_acflag;                    // (p)
	struct rusage *p_ru;                  // (p) resource usage kept for the zombie
	struct hosted_image *p_image;         // (p) the program it runs (its record, null: none)
	struct vnode *p_textvp;               // (p) the executable's file, referenced (null: none)
	uint32_t p_textkey;                   // (p) its file id: the key of its associations
	struct vmspace *p_vmspace;            // (c) user address space (null: none)
	struct sysentvec *p_sysent;           // (c) system-call vector
	struct mdproc p_md;                   // (p)

	// Run-time accounting (kern_resource.cc): run time and statistics
	// ticks, under sched_lock; of the process and of its reaped children.
	struct cpu_account p_rux;             // (j)
	struct cpu_account p_crux;            // (j)
	int p_dbg_child;                      // (p) children lent to a tracer
	struct proc *p_peers;                 // (e) next peer after this one (from the leader)
	struct proc *p_leader;                // (e) descriptor-table leader (itself without peers)
	// Credentials: the process file system's stop events.
	uint8_t p_pfsflags;                   // (p) PF_*
	u_int p_stops;                        // (p) stop-event mask
	u_int p_stype;                        // (p) the stop event it stopped at
	uint8_t p_step;                       // (p) stopped at a stop event
	// Signal state (kern_sig.cc).
	int p_sig;                            // (p) fatal-signal record of a trap: signal
	u_long p_code;                        // (p) and its code
	struct knlist p_klist;                // (p) kernel events on the process, under p_mtx
	struct knlist p_originklist;          // (p) its origin events' notes, kept apart from p_klist
	// A kernel process serving a host client's user process (a bridge
	// session): the run queue counts its threads as that user's, so
	// livelock prevention sees it wait. Set before it first runs.
	bool p_standin;                       // (c)
};


// Process lock.
#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define PROC_LOCKED(p) mtx_owned(&(p)->p_mtx)
#define PROC_LOCK_ASSERT(p, what) mtx_assert(&(p)->p_mtx, (what))

static inline struct thread *FIRST_THREAD_IN_PROC(struct proc *p) { return TAILQ_FIRST(&p->p_threads); }
static inline struct ksegrp *FIRST_KSEGRP_IN_PROC(struct proc *p) { return TAILQ_FIRST(&p->p_ksegrps); }
static inline bool P_SHOULDSTOP(const struct proc *p) { return (p->p_flag & P_STOPPED) != 0; }

// Process groups and sessions.
// Locks: (m) s_mtx; (t) proctree_lock; (c) constant; the terminal fields
// are Giant's.
struct session {
	int s_count;                    // (m)
	struct proc *s_leader;          // (t)
	struct vnode *s_ttyvp;          // (Giant)
	struct tty *s_ttyp;             // (Giant)
	pid_t s_sid;                    // (c)
	char s_login[68];               // (m)
	struct mtx s_mtx;               // (c)
};

// Locks: (m) pg_mtx; (t) proctree_lock; (i) sigio_lock; (c) constant.
struct pgrp {
	LIST_ENTRY(pgrp) pg_hash;             // (t)
	LIST_HEAD(, proc) pg_members;         // (m)
	struct session *pg_session;           // (c)
	pid_t pg_id;                          // (c)
	int pg_jobc;                          // (t)
	struct sigiolst pg_sigiolst;          // (i) objects whose SIGIO owner this group is
	struct mtx pg_mtx;                    // (c)
};

// The argument block of a process.
struct pargs {
	u_int ar_ref;
	u_int ar_length;
	u_char ar_args[1];
};

// Process tables (kern_proc.cc).
LIST_HEAD(proclist, proc);
LIST_HEAD(pgrphashhead, pgrp);
extern struct proclist allproc;
extern struct proclist zombproc;
extern struct proclist *pidhashtbl;
extern u_long pidhash;
extern struct pgrphashhead *pgrphashtbl;
extern u_long pgrphash;
extern struct sx allproc_lock;
extern struct sx proctree_lock;
extern struct mtx pid_hash_lock;
extern struct mtx ppeers_lock;
extern struct mtx pargs_ref_lock;
extern int nprocs;
extern int lastpid;
static inline struct proclist *PIDHASH(pid_t pid) { return &pidhashtbl[(u_long)pid & pidhash]; }
static inline struct pgrphashhead *PGRPHASH(pid_t pgid) { return &pgrphashtbl[(u_long)pgid & pgrphash]; }

extern struct proc proc0;
extern struct thread thread0;
extern struct ksegrp ksegrp0;
extern struct proc *initproc;
// Set once process 1 runs its program; the hosted machine's halt after
// boot waits for it.
extern int init_started;

void procinit(void);
struct proc *pfind(pid_t pid);
struct proc *pid_exists(pid_t pid);
struct pgrp *pgfind(pid_t pgid);
int inferior(struct proc *p);
int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp, struct session *sess);
int enterthispgrp(struct proc *p, struct pgrp *pgrp);
int leavepgrp(struct proc *p);
void fixjobc(struct proc *p, struct pgrp *pgrp, int entering);
void sessrele(struct session *s);
struct pargs *pargs_alloc(int len);
void pargs_hold(struct pargs *pa);
void pargs_drop(struct pargs *pa);
void pargs_free(struct pargs *pa);
struct sysctl_oid;
struct sysctl_req;
// kern.proc.args: the cached strings, else those in the process's memory;
// a process sets its own (kern_proc.cc).
int sysctl_kern_proc_args(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);
// The process a kern.proc node's one name component names, locked, when
// check allows the caller to look: EINVAL, ESRCH or check's error.
int proc_sysctl_target(const void *arg1, int32_t arg2, struct thread *td,
    int (*check)(struct thread *, struct proc *), struct proc **pp);
// The vectors of a process's strings record: arguments, environment and
// the auxiliary vector after the environment's null word.
inline constexpr int PROC_VEC_ARGV = 0, PROC_VEC_ENVV = 1, PROC_VEC_AUXV = 2;
// Bytes of a space's memory, faulted in as a user access would be: 0 or
// EFAULT.
struct vmspace;
int proc_read_mem(struct vmspace *vm, uvaddr_t va, void *buf, size_t len);
// Outputs the vector of kind read from the locked process's memory (the
// lock released): its strings, or the auxiliary vector's entries up to its
// terminating one. ESRCH without a space, ENOEXEC for implausible vectors.
int proc_sysctl_strings(struct proc *p, int kind, struct sysctl_req *req);
// The argument strings read from the process's memory into sb (unlocked on
// entry): 0, or the error of p_cansee or the read (ESRCH without a space).
struct sbuf;
int proc_getargv(struct thread *td, struct proc *p, struct sbuf *sb);
// The environment strings likewise, after the right to debug (p_candebug).
int proc_getenvv(struct thread *td, struct proc *p, struct sbuf *sb);
// The process table's records (kern_proc_table.cc): the process's part
// (locked), a thread's part (sched_lock held too; own: the thread's own
// processor use), both; one process out to a request (KERN_PROC_NOTHREADS
// in flags: one record, else one a thread), EAGAIN when the pid no longer
// names it afterwards; a zombie by pid, locked.
struct kinfo_proc;
void fill_kinfo_proc_only(struct proc *p, struct kinfo_proc *kp);
void fill_kinfo_thread(struct thread *td, struct kinfo_proc *kp, bool own);
void fill_kinfo_proc(struct proc *p, struct kinfo_proc *kp);
int sysctl_out_proc(struct proc *p, struct sysctl_req *req, int flags);
struct proc *zpfind(pid_t pid);
struct pstats *pstats_alloc(void);
void pstats_free(struct pstats *ps);
void pstats_fork(const struct pstats *src, struct pstats *dst);
struct proc *proc_alloc(void);     // a zone item: one thread group and one thread
void proc_free(struct proc *p);

// Threads and thread groups (kern_thread.cc).
void threadinit(void);
struct thread *thread_alloc(void);
void thread_free(struct thread *td);
struct ksegrp *ksegrp_alloc(void);
void ksegrp_free(struct ksegrp *kg);
void thread_stash(struct thread *td);
void ksegrp_stash(struct ksegrp *kg);
void thread_reap(void);
void thread_wait(struct proc *p);
void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td);
void ksegrp_link(struct ksegrp *kg, struct proc *p);
void ksegrp_unlink(struct ksegrp *kg);
void thread_link(struct thread *td, struct ksegrp *kg);
void thread_unlink(struct thread *td);
struct thread *thread_find(struct proc *p, lwpid_t tid);
[[noreturn]] void thread_exit(void);
int thread_suspend_check(int return_instead);
void thread_suspend_one(struct thread *td);
void thread_unsuspend_one(struct thread *td);
void thread_unsuspend(struct proc *p);
int thread_sleep_check(struct thread *td);
int thread_tid_count(void);
inline constexpr int SINGLE_NO_EXIT = 0;     // the others stay suspended
inline constexpr int SINGLE_EXIT = 1;        // the others exit
inline constexpr int SINGLE_BOUNDARY = 2;    // the others stop at the user boundary
int thread_single(int mode);
void thread_single_end(void);
void thread_unthread(struct thread *td);

// Fork, exit and wait (kern_fork.cc, kern_exit.cc).
#define RF_CONST(name, value) inline constexpr int name = (int)(value##u);
#define WAIT_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/fork.def"
#undef RF_CONST
#undef WAIT_CONST
inline constexpr int PID_MAX = 99999;
extern int randompid;
extern int talvo_proc_overflow_percent;
extern int talvo_hang_on_proc_overflow;
extern int talvo_overflow_count;
void talvo_proc_overflow(uid_t uid, int kind);
int randompid_bound(int value);
inline constexpr int NO_PID = 100000;

int fork1(struct thread *td, int flags, int pages, struct proc **procp);
void fork_exit(void (*callout)(void *), void *arg, struct trapframe *frame);
// Makes the thread's first run call func(arg) through fork_exit.
void fork_set_start(struct thread *td, void (*func)(void *), void *arg);
[[noreturn]] void exit1(struct thread *td, int rv);
int kern_wait(struct thread *td, pid_t pid, int *status, int options, struct rusage *rusage);
void proc_reparent(struct proc *child, struct proc *newparent);
inline constexpr int WLINUXCLONE = (int)0x80000000;
// Flags only the kernel may pass to fork1.
inline constexpr int RFKERNELONLY = RFSTOPPED | RFHIGHPID | RFPPWAIT;

// The process system calls.
struct rfork_args {
	register_t flags;
};
int sys_fork(struct thread *td, struct nosys_args *uap);
int sys_vfork(struct thread *td, struct nosys_args *uap);
int sys_rfork(struct thread *td, struct rfork_args *uap);
int sys_owait(struct thread *td, struct nosys_args *uap);
void pgrpdump(void);

// Sleep and wakeup (kern_synch.cc).
int msleep(const void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo);
int msleep_spin(const void *ident, struct mtx *mtx, const char *wmesg, int timo);
static inline int tsleep(const void *ident, int priority, const char *wmesg, int timo)
{
	return msleep(ident, nullptr, priority, wmesg, timo);
}
int pause(const char *wmesg, int timo);
void wakeup(const void *ident);
void wakeup_one(const void *ident);
void mi_switch(int flags, struct thread *newtd);
// The return to user mode (sys/kern/subr_trap.cc): ast for a thread with
// asynchronous work pending, userret at the end of every call and trap.
struct trapframe;
void ast(struct trapframe *frame);
void userret(struct thread *td, struct trapframe *frame, uint64_t sticks);
// Work a driver posts for the return to user mode (the routing engine's
// mastership changes): userret calls it first; a no-op until the driver
// installs its own.
extern void (*userret_driver_work)(void);
// The storage graph's wait for its events, for threads that posted one.
extern void (*userret_geom_wait)(void);
// Set to 1 (reboot) or 2 (halt) for the next return to user mode: a failed
// disk on an engine configured to fail over.
extern int qzv_reboot_on_disk_failure;
int setrunnable(struct thread *td);
void sleepinit(void);
void cpu_yield(void);
int kern_yield(struct thread *td);
void mi_switch_register_callout_fn(void (*fn)(struct thread *, struct thread *));
extern int lbolt;
extern int hogticks;
extern int kern_sched_panic_on_delay;

inline constexpr int SW_VOL = 0x0001;
inline constexpr int SW_INVOL = 0x0002;
inline constexpr int SW_PREEMPT = 0x0004;

// Load average.
struct loadavg {
	fixpt_t ldavg[3];
	long fscale;
};
inline constexpr int FSHIFT = 11;
inline constexpr int FSCALE = 1 << FSHIFT;
extern struct loadavg averunnable;
void loadav(void *arg);

// Run queues (kern_switch.cc).
inline constexpr int SRQ_BORING = 0x0000;
inline constexpr int SRQ_YIELDING = 0x0001;
inline constexpr int SRQ_OURSELF = 0x0002;
inline constexpr int SRQ_INTR = 0x0004;
inline constexpr int SRQ_PREEMPTED = 0x0008;
void setrunqueue(struct thread *td, int flags);
void setrunqueue_no_sched(struct thread *td);
void remrunqueue(struct thread *td);
void adjustrunqueue(struct thread *td, int newpri);
struct thread *choosethread(void);
int maybe_preempt(struct thread *td);
void slot_fill(struct ksegrp *kg);
void talvo_rqdelay_message(struct thread *td);
void rqdelay_check_thread(struct thread *td);

// Machine hooks of thread switching.
void cpu_thread_setup(struct thread *td);
void cpu_set_fork_handler(struct thread *td, void (*func)(void *), void *arg);
// A new thread of from's process: its user side starts with from's
// registers (cpu_set_upcall: false when it has no user side to start), or at func(arg) on a stack of its own
// (cpu_set_upcall_kse), with the given thread pointer (cpu_set_user_tls).
bool cpu_set_upcall(struct thread *td, struct thread *from);
void cpu_set_upcall_kse(struct thread *td, uint32_t func, uint32_t arg, uint32_t stack_base, uint32_t stack_size);
int cpu_set_user_tls(struct thread *td, uint32_t base);
// A thread that ends for good (thread_exit): its user side's state goes.
void cpu_thread_exit(struct thread *td);
// The machine's part of a thread's swap, free and clean-up, and of a
// process's exit: nothing on this machine.
void cpu_thread_swapin(struct thread *td);
void cpu_thread_swapout(struct thread *td);
void cpu_thread_free(struct thread *td);
void cpu_thread_clean(struct thread *td);
void cpu_exit(struct thread *td);
// The child thread's machine state from the parent's (flags: fork1's; only
// a new process, RFPROC, takes any).
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags);
void cpu_switch(struct thread *old, struct thread *newtd, struct mtx *lock);
[[noreturn]] void cpu_throw(struct thread *old, struct thread *newtd);
void spinlock_enter(void);
void spinlock_exit(void);
// Kernel stacks with a guard page below (vm_glue.cc).
int vm_thread_new(struct thread *td, int pages);
void vm_thread_dispose(struct thread *td);
void kick_proc0(void);
int cpu_kstack_guard(vm_offset_t va, size_t len, int guard);

#endif
