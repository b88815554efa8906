#ifndef _SYS_EVENT_H_
#define _SYS_EVENT_H_

// Kernel event queues: the interest records (knotes) a queue keeps, the
// filter operations that decide readiness, and the note lists watched
// objects keep and post into with knote().
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/types.h"

struct file;
struct mtx;
struct thread;
struct timespec;

#define EVENT_FILTER(name, value) inline constexpr int16_t name = value;
#define EVENT_FLAG(name, value) inline constexpr uint16_t name = value;
#define EVENT_NOTE(name, value) inline constexpr uint32_t name = value;
#define EVENT_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/event.def"
#undef EVENT_FILTER
#undef EVENT_FLAG
#undef EVENT_NOTE
#undef EVENT_CONST

// The interest record as the caller sees it.
#include "sys/abi/kevent.h"
static_assert(sizeof(struct kevent) == KEVENT_LEN, "kevent record");

struct knote;

struct filterops {
	int f_isfd;                                 // ident is a descriptor
	int (*f_attach)(struct knote *kn);
	void (*f_detach)(struct knote *kn);
	int (*f_event)(struct knote *kn, long hint);
};

struct kqueue;

// File-system events (mounts, unmounts), posted by vfs_event_signal.
extern const struct filterops fs_filtops;

struct knote {
	SLIST_ENTRY(knote) kn_link;                 // in the queue's lists
	SLIST_ENTRY(knote) kn_selnext;              // in the object's knlist
	struct knlist *kn_knlist;
	TAILQ_ENTRY(knote) kn_tqe;                  // pending queue
	struct kqueue *kn_kq;
	struct kevent kn_kevent;
	uint32_t kn_status;                         // KN_*
	uint32_t kn_sfflags;                        // saved at EV_ADD
	int32_t kn_sdata;
	union {
		struct file *p_fp;
		struct proc *p_proc;
	} kn_ptr;
	const struct filterops *kn_fop;
	void *kn_hook;
};
#define kn_id kn_kevent.ident
#define kn_filter kn_kevent.filter
#define kn_flags kn_kevent.flags
#define kn_fflags kn_kevent.fflags
#define kn_data kn_kevent.data
#define kn_fp kn_ptr.p_fp
#define kn_proc kn_ptr.p_proc

// Note status.
inline constexpr uint32_t KN_ACTIVE = 0x01;
inline constexpr uint32_t KN_QUEUED = 0x02;
inline constexpr uint32_t KN_DISABLED = 0x04;
inline constexpr uint32_t KN_DETACHED = 0x08;
inline constexpr uint32_t KN_INFLUX = 0x10;
inline constexpr uint32_t KN_MARKER = 0x20;
inline constexpr uint32_t KN_KQUEUE = 0x40;
inline constexpr uint32_t KN_HASKQLOCK = 0x80;

// Note lists. Without a mutex a shared one guards the list; with lock
// routines, lock is their argument.
void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
    int (*kl_locked)(void *));
void knlist_add(struct knlist *knl, struct knote *kn, int islocked);
void knlist_remove(struct knlist *knl, struct knote *kn, int islocked);
void knlist_remove_inevent(struct knlist *knl, struct knote *kn);
int knlist_empty(struct knlist *knl);
void knlist_destroy(struct knlist *knl);
// Runs the event routine of every note on the list; the ones that fire
// become active.
void knote(struct knlist *list, long hint, int islocked);
#define KNOTE_LOCKED(list, hint) knote(list, hint, 1)
#define KNOTE_UNLOCKED(list, hint) knote(list, hint, 0)

// Knotes follow a process's child across fork (NOTE_TRACK).
void knote_fork(struct knlist *list, int pid);
// Removes every note of a list whose object goes away: each is reported
// once more with EV_EOF (kill 0) or dropped at once (kill 1).
void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked, int killkn);
#define knlist_clear(knl, islocked) knlist_cleardel((knl), nullptr, (islocked), 0)
// A descriptor of td's table is being closed: drop its knotes from every
// queue of the table. Called with the table locked.
void knote_fdclose(struct thread *td, int fd);

// Copy routines of kern_kevent: move count records to or from the caller's
// lists, advancing them.
struct kevent_copyops {
	void *arg;
	int (*k_copyout)(void *arg, struct kevent *kevp, int count);
	int (*k_copyin)(void *arg, struct kevent *kevp, int count);
};
int kern_kevent(struct thread *td, int fd, int nchanges, int nevents, struct kevent_copyops *k_ops,
    const struct timespec *timeout);
int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td, int waitok);
int kqueue_add_filteropts(int filt, const struct filterops *filtops);
int kqueue_del_filteropts(int filt);
int kqueue_aquire(struct file *fp, struct kqueue **kqp);
void kqueue_release(struct kqueue *kq, int locked);

struct kqueue_args {};
struct kevent_args {
	register_t fd;
	uvaddr_t changelist;
	register_t nchanges;
	uvaddr_t eventlist;
	register_t nevents;
	uvaddr_t timeout;
};
int sys_kqueue(struct thread *td, struct kqueue_args *uap);
int sys_kevent(struct thread *td, struct kevent_args *uap);

// kern.kq_calloutmax: live timer knotes allowed, plus one.
extern int kq_calloutmax;

#endif
