#ifndef _SYS_PRIV_H_
#define _SYS_PRIV_H_

// Privilege checks and the checks of one process acting on another. Each
// returns 0 when allowed, else an errno.
#include "sys/types.h"

struct proc;
struct socket;
struct thread;
struct mtx;
struct ucred;

inline constexpr int PRIV_ROOT = 1;            // the generic superuser check
inline constexpr int PRIV_CRED_SETUID = 50;
inline constexpr int PRIV_CRED_SETEUID = 51;
inline constexpr int PRIV_CRED_SETGID = 52;
inline constexpr int PRIV_CRED_SETEGID = 53;
inline constexpr int PRIV_CRED_SETGROUPS = 54;
inline constexpr int PRIV_CRED_SETREUID = 55;
inline constexpr int PRIV_CRED_SETREGID = 56;
inline constexpr int PRIV_CRED_SETRESUID = 57;
inline constexpr int PRIV_CRED_SETRESGID = 58;
inline constexpr int PRIV_SEEOTHERGIDS = 59;
inline constexpr int PRIV_SEEOTHERUIDS = 60;
inline constexpr int PRIV_DEBUG_DIFFCRED = 80;
inline constexpr int PRIV_DEBUG_UNPRIV = 82;
inline constexpr int PRIV_JAIL_ATTACH = 110;
inline constexpr int PRIV_KLD_LOAD = 130;
inline constexpr int PRIV_KLD_UNLOAD = 131;
inline constexpr int PRIV_PROC_SETLOGIN = 161;
inline constexpr int PRIV_SCHED_DIFFCRED = 200;
inline constexpr int PRIV_SIGNAL_DIFFCRED = 230;
inline constexpr int PRIV_SIGNAL_SUGID = 231;
inline constexpr int PRIV_VFS_READ = 310;        // 310-314: vnode access overrides
inline constexpr int PRIV_VFS_WRITE = 311;
inline constexpr int PRIV_VFS_ADMIN = 312;
inline constexpr int PRIV_VFS_EXEC = 313;
inline constexpr int PRIV_VFS_LOOKUP = 314;
inline constexpr int PRIV_VM_MADV_PROTECT = 360;   // madvise: not killed for memory
inline constexpr int PRIV_VM_MLOCK = 361;          // mlock, mlockall
inline constexpr int PRIV_VM_MUNLOCK = 362;        // munlock, munlockall
inline constexpr int PRIV_BPF = 394;
inline constexpr int PRIV_NET_RAW = 395;
inline constexpr int PRIV_NETINET_RESERVEDPORT = 590;
inline constexpr int PRIV_NETINET_RAW = 597;
inline constexpr int PRIV_NET_CONTROL = 598;
inline constexpr int PRIV_CHASSIS_IDENT = 1001;  // record the chassis's serial id

// Flags of a check.
inline constexpr int PRIV_ALLOWJAIL = 0x1;     // accepted; the jail list alone decides
inline constexpr int PRIV_RUID = 0x2;          // the superuser rule looks at the real uid

// The system's secure level (kern.securelevel, guarded by securelevel_mtx);
// a jail's level can only raise it for its members.
extern int securelevel;
extern struct mtx securelevel_mtx;
// The FIPS level, set through the multiplexed system call; above 0 nobody
// may debug any process.
extern int fips_level;

// The security.bsd switches.
extern int suser_enabled;
extern int unprivileged_proc_debug;
extern int conservative_signals;
extern int see_other_gids;
extern int see_other_uids;

// The executable policy engine: it judges the current process when that
// process is enforced (bit P2_POLICY_ENFORCE of p_flag2), and is installed
// here once it exists. priv_grant returns 0 to grant; with no engine an
// enforced process is granted nothing.
struct policy_eng_ops {
	int (*priv_grant)(struct proc *p, int priv);
};
extern const struct policy_eng_ops *policy_eng;

int priv_check_cred(struct ucred *cred, int priv, int flags);
int priv_check(struct thread *td, int priv);
int suser(struct thread *td);
int suser_cred(struct ucred *cred, int flags);
int suser_xxx(struct ucred *cred, struct proc *p, int flags);

int securelevel_gt(struct ucred *cred, int level);
int securelevel_ge(struct ucred *cred, int level);

int cr_seeotheruids(struct ucred *u1, struct ucred *u2);
int cr_seeothergids(struct ucred *u1, struct ucred *u2);
int cr_cansee(struct ucred *u1, struct ucred *u2);
int cr_canseesocket(struct ucred *cred, struct socket *so);
int cr_cansignal(struct ucred *cred, struct proc *p, int sig);
// The target process is locked by the caller.
int p_cansee(struct thread *td, struct proc *p);
int p_cansignal(struct thread *td, struct proc *p, int sig);
int p_cansched(struct thread *td, struct proc *p);
int p_candebug(struct thread *td, struct proc *p);
int p_canwait(struct thread *td, struct proc *p);

#endif
