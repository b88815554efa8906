#ifndef _SYS_EVENT_H_
#define _SYS_EVENT_H_

// Kernel event notes: what a watched object keeps for each interest record
// and the filter operations that decide readiness. Objects post into their
// note list with knote(); the event queues themselves come later.
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/types.h"

struct file;
struct mtx;

// Filter numbers.
inline constexpr int16_t EVFILT_READ = -1;
inline constexpr int16_t EVFILT_WRITE = -2;
inline constexpr int16_t EVFILT_AIO = -3;
inline constexpr int16_t EVFILT_VNODE = -4;
inline constexpr int16_t EVFILT_PROC = -5;
inline constexpr int16_t EVFILT_SIGNAL = -6;
inline constexpr int16_t EVFILT_TIMER = -7;
inline constexpr int EVFILT_SYSCOUNT = 15;

// Action and state flags of a kevent.
inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ENABLE = 0x0004;
inline constexpr uint16_t EV_DISABLE = 0x0008;
inline constexpr uint16_t EV_ONESHOT = 0x0010;
inline constexpr uint16_t EV_CLEAR = 0x0020;
inline constexpr uint16_t EV_SYSFLAGS = 0xF000;
inline constexpr uint16_t EV_FLAG1 = 0x2000;
inline constexpr uint16_t EV_ERROR = 0x4000;
inline constexpr uint16_t EV_EOF = 0x8000;

// Read and write filter flags: data is compared with the note's own
// low-water value (data field) instead of the object's.
inline constexpr uint32_t NOTE_LOWAT = 0x0001;

// The interest record as the caller sees it.
struct kevent {
	uint32_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	int32_t data;
	uint32_t udata;
};

struct knote;

struct filterops {
	int f_isfd;                                 // ident is a descriptor
	int (*f_attach)(struct knote *kn);
	void (*f_detach)(struct knote *kn);
	int (*f_event)(struct knote *kn, long hint);
};

struct kqueue;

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

// Note status.
inline constexpr uint32_t KN_ACTIVE = 0x01;
inline constexpr uint32_t KN_QUEUED = 0x02;
inline constexpr uint32_t KN_DISABLED = 0x04;
inline constexpr uint32_t KN_DETACHED = 0x08;
inline constexpr uint32_t KN_INFLUX = 0x10;
inline constexpr uint32_t KN_MARKER = 0x20;
inline constexpr uint32_t KN_KQUEUE = 0x40;
inline constexpr uint32_t KN_HASKQLOCK = 0x80;

// Note lists. Without a mutex a shared one guards the list.
void knlist_init(struct knlist *knl, struct mtx *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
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

#endif
