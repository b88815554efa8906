#ifndef _SYS_FILEDESC_H_
#define _SYS_FILEDESC_H_

// Descriptor tables: the per-process array of open files indexed by
// descriptor, with a bitmap of used slots and a sleepable table lock.
#include "sys/abi/stat.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/queue.h"
#include "sys/types.h"

struct file;
struct kqueue;
struct proc;
struct thread;
struct vnode;

// Slots a new table carries inside its own allocation; growth then goes by
// whole map words.
inline constexpr int NDFILE = 20;
inline constexpr int NDENTRIES = 32;     // slots per map word
typedef uint32_t NDSLOTTYPE;

static inline constexpr int NDSLOTS(int n) { return (n + NDENTRIES - 1) / NDENTRIES; }
static inline constexpr int NDSLOT(int fd) { return fd / NDENTRIES; }
static inline constexpr NDSLOTTYPE NDBIT(int fd) { return (NDSLOTTYPE)1 << (fd % NDENTRIES); }

// Descriptor flag bits (file_flags).
inline constexpr uint8_t UF_EXCLOSE = 0x01;   // close-on-exec

// lock_state.
inline constexpr int32_t FDLOCK_FREE = 0;
inline constexpr int32_t FDLOCK_FAST = 1;     // held with mtx kept
inline constexpr int32_t FDLOCK_LONG = 2;     // held with mtx released

// Locks: (f) the table lock, FILEDESC_LOCK (either form); (m) mtx itself,
// "filedesc structure", which also guards the lock state; (d) fdesc_mtx;
// (c) set when the table is made.
struct filedesc {
	struct file **files;          // (f) nfiles pointers, null for a free slot
	uint8_t *file_flags;          // (f) nfiles flag bytes, UF_*
	struct vnode *cur_dir;        // (f)
	struct vnode *root_dir;       // (f)
	struct vnode *jail_dir;       // (f)
	int32_t nfiles;               // (f)
	NDSLOTTYPE *map;              // (f) used slots
	int32_t last_file;            // (f) highest allocated slot, -1 none
	int32_t free_hint;            // (f) no slot below it is free
	uint16_t cmask;               // (f)
	uint16_t share_count;         // (f) processes using the table
	uint16_t hold_count;          // (d) references keeping the record alive; under fdesc_mtx
	struct mtx mtx;               // (c) "filedesc structure"
	int32_t lock_state;           // (m) FDLOCK_*
	int32_t lock_waiters;         // (m)
	LIST_HEAD(, kqueue) kq_list;  // (f) event queues opened through this table
	int32_t held_leaders;         // (f) closes in progress that need the leader ring
	int32_t held_leaders_wakeup;  // (f) exit waits for held_leaders to drain
};

// A table and its built-in storage, in one allocation.
struct filedesc0 {
	struct filedesc fd;
	struct file *dfiles[NDFILE];
	uint8_t dfileflags[NDFILE];
	NDSLOTTYPE dmap[NDSLOTS(NDFILE)];
};

// Ties a shared table to each process-group leader using it, so a close
// releases the record locks of every such leader.
// Locks: (f) the table lock of the table it ties; (c) set when made.
struct filedesc_to_leader {
	int32_t fdl_refcount;           // (f)
	int32_t fdl_holdcount;          // (f)
	int32_t fdl_wakeup;             // (f)
	struct proc *fdl_leader;        // (c)
	struct filedesc_to_leader *fdl_prev; // (f)
	struct filedesc_to_leader *fdl_next; // (f)
};

// The table lock. The long form may sleep while held; the short form
// keeps the mutex and must not.
void filedesc_lock(struct filedesc *fdp);
void filedesc_unlock(struct filedesc *fdp);
void filedesc_lock_fast(struct filedesc *fdp);
void filedesc_unlock_fast(struct filedesc *fdp);
#define FILEDESC_LOCK(fdp) filedesc_lock(fdp)
#define FILEDESC_UNLOCK(fdp) filedesc_unlock(fdp)
#define FILEDESC_LOCK_FAST(fdp) filedesc_lock_fast(fdp)
#define FILEDESC_UNLOCK_FAST(fdp) filedesc_unlock_fast(fdp)

extern struct mtx fdesc_mtx;

// The per-process descriptor limit: the smaller of the soft RLIMIT_NOFILE
// limit and maxfilesperproc. Takes the process lock.
int getmaxfd(struct thread *td);

int fdalloc(struct thread *td, int minfd, int *result);
int fdavail(struct thread *td, int n);
void fdused(struct filedesc *fdp, int fd);
void fdunused(struct filedesc *fdp, int fd);
int fdisused(struct filedesc *fdp, int fd);
void fdclose(struct filedesc *fdp, struct file *fp, int idx, struct thread *td);

struct filedesc *fdhold(struct proc *p);
void fddrop(struct filedesc *fdp);

// Whole tables at start-up, fork, exec and exit.
struct filedesc *fdinit(struct filedesc *fdp);
struct filedesc *fdcopy(struct filedesc *fdp);
struct filedesc *fdshare(struct filedesc *fdp);
void fdunshare(struct proc *p, struct thread *td);
void fdfree(struct thread *td);
void mountcheckdirs(struct vnode *olddp, struct vnode *newdp);
void fdcloseexec(struct thread *td);
struct filedesc_to_leader *filedesc_to_leader_alloc(struct filedesc_to_leader *old, struct filedesc *fdp,
    struct proc *leader);

// Descriptor calls as kernel functions; results in td->td_retval[0].
int kern_close(struct thread *td, int fd);
int do_dup(struct thread *td, int type, int old, int newfd, register_t *retval);
inline constexpr int DUP_VARIABLE = 0;   // lowest free at or above the target
inline constexpr int DUP_FIXED = 1;      // exactly the target (dup2)
int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg);
// The open path's half of the descriptor devices; mode is in open-file
// flags (FREAD, FWRITE).
int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd, int mode, int error);

// The descriptor system calls; argument records are the call's 32-bit words.
struct close_args {
	register_t fd;
};
struct dup_args {
	register_t fd;
};
struct dup2_args {
	register_t from;
	register_t to;
};
struct fcntl_args {
	register_t fd;
	register_t cmd;
	register_t arg;
};
struct getdtablesize_args {};
struct flock_args {
	register_t fd;
	register_t how;
};
struct fpathconf_args {
	register_t fd;
	register_t name;
};
struct fstat_args {
	register_t fd;
	uvaddr_t sb;
};
struct nfstat_args {
	register_t fd;
	uvaddr_t sb;
};
struct ofstat_args {
	register_t fd;
	uvaddr_t sb;
};
// Status records at the user: 96 bytes (fstat, nfstat), 64 (ofstat).
inline constexpr size_t STAT32_SIZE = sizeof(struct ustat);
inline constexpr size_t OSTAT32_SIZE = sizeof(struct uostat);
int sys_close(struct thread *td, struct close_args *uap);
int sys_fstat(struct thread *td, struct fstat_args *uap);
int sys_nfstat(struct thread *td, struct nfstat_args *uap);
int sys_ofstat(struct thread *td, struct ofstat_args *uap);
int sys_dup(struct thread *td, struct dup_args *uap);
int sys_dup2(struct thread *td, struct dup2_args *uap);
int sys_fcntl(struct thread *td, struct fcntl_args *uap);
int sys_getdtablesize(struct thread *td, struct getdtablesize_args *uap);
int sys_flock(struct thread *td, struct flock_args *uap);
int sys_fpathconf(struct thread *td, struct fpathconf_args *uap);

extern int async_io_version;

#endif
