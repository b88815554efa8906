#ifndef _SYS_INTERRUPT_H_
#define _SYS_INTERRUPT_H_

// Interrupt events and interrupt threads. An event stands for one interrupt
// source, a hardware vector or a software interrupt; handlers attach to it.
// Fast handlers run at once in interrupt context, the others in the
// event's own kernel thread, which the interrupt schedules. Also the
// software interrupts, the storm throttle and livelock prevention.
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/queue.h"
#include "sys/types.h"

struct thread;
struct intr_event;
struct ithd;

typedef void driver_intr_t(void *);

// Handler flags of intr_event_add_handler and the machine layer's
// registration: the interrupt's class (one type bit) and how it runs.
inline constexpr int INTR_TYPE_TTY = 0x01;
inline constexpr int INTR_TYPE_BIO = 0x02;
inline constexpr int INTR_TYPE_NET = 0x04;
inline constexpr int INTR_TYPE_CAM = 0x08;
inline constexpr int INTR_TYPE_MISC = 0x10;
inline constexpr int INTR_TYPE_CLK = 0x20;
inline constexpr int INTR_TYPE_AV = 0x40;
inline constexpr int INTR_FAST = 0x80;          // runs in interrupt context
inline constexpr int INTR_EXCL = 0x100;         // the only handler of its event
inline constexpr int INTR_MPSAFE = 0x200;       // runs without Giant
inline constexpr int INTR_ENTROPY = 0x400;      // a source of entropy

// Thread priorities of the hardware interrupt classes (software
// interrupts from PI_SOFT on).
inline constexpr int PI_REALTIME = 0;           // clock
inline constexpr int PI_AV = 4;
inline constexpr int PI_TTYHIGH = 8;
inline constexpr int PI_TAPE = 12;
inline constexpr int PI_NET = 16;
inline constexpr int PI_DISK = 20;
inline constexpr int PI_TTYLOW = 24;
inline constexpr int PI_DISKLOW = 28;
inline constexpr int PI_DULL = 32;

// Software-interrupt priorities; the thread priority is PI_SOFT + 4 x it.
inline constexpr int SWI_TTY = 1;
inline constexpr int SWI_NET = 2;
inline constexpr int SWI_CAMBIO = 5;
inline constexpr int SWI_VM = 6;
inline constexpr int SWI_CLOCK = 7;
inline constexpr int SWI_TQ_FAST = 8;
inline constexpr int SWI_TQ = 9;
inline constexpr int SWI_TQ_GIANT = 9;

// swi_sched flags.
inline constexpr int SWI_DELAY = 0x2;           // mark only; run at the next scheduling

inline constexpr int INTR_NAME_LEN = 20;        // 19 characters and the terminator

struct intr_handler {
	driver_intr_t *ih_handler;
	void *ih_argument;          // fast handler: null means the frame is passed
	int ih_flags;               // IH_*
	const char *ih_name;
	struct intr_event *ih_event;
	int ih_need;                // a software interrupt was requested for it
	TAILQ_ENTRY(intr_handler) ih_next;
	uint8_t ih_pri;
};

// intr_handler.ih_flags
inline constexpr int IH_FAST = 0x00000001;
inline constexpr int IH_EXCLUSIVE = 0x00000002;
inline constexpr int IH_ENTROPY = 0x00000004;
inline constexpr int IH_DEAD = 0x00000008;      // removal pending
inline constexpr int IH_MPSAFE = (int)0x80000000u;

struct intr_event {
	TAILQ_ENTRY(intr_event) ie_list;
	TAILQ_HEAD(, intr_handler) ie_handlers;        // by priority, lower first
	char ie_name[INTR_NAME_LEN];
	char ie_fullname[INTR_NAME_LEN];               // name and handler names
	struct mtx ie_lock;
	void *ie_source;                               // passed to the enable hook
	struct ithd *ie_thread;
	void (*ie_enable)(void *source);
	void (*ie_disable)(void *source);
	int ie_flags;                                  // IE_*
	int ie_count;                                  // passes since the thread was idle
	int ie_warned;                                 // the storm message was printed
	int ie_vector;
	uint8_t ie_priority;
	int ie_deferred;                               // interrupted before its thread existed
};

// intr_event.ie_flags
inline constexpr int IE_SOFT = 0x000001;
inline constexpr int IE_ENTROPY = 0x000002;
inline constexpr int IE_ADDING_THREAD = 0x000004;

struct ithd {
	struct intr_event *it_event;
	struct thread *it_thread;
	int it_flags;               // IT_*
	volatile int it_need;       // scheduled and not yet served
};

// ithd.it_flags
inline constexpr int IT_DEAD = 0x000001;

// The standard software interrupts.
extern struct intr_event *clk_ithd;
extern void *softclock_ih;
extern void *vm_ih;

extern int intr_storm_threshold;

int intr_event_create(struct intr_event **event, void *source, int flags, int vector,
    void (*enable)(void *), void (*disable)(void *), const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int intr_event_add_handler(struct intr_event *ie, const char *name, driver_intr_t *handler, void *arg,
    uint8_t pri, int flags, void **cookiep);
int intr_event_remove_handler(void *cookie);
int intr_event_destroy(struct intr_event *ie);
int intr_event_handle(struct intr_event *ie, void *frame);
int intr_event_schedule_thread(struct intr_event *ie);
void intr_event_update(struct intr_event *ie);
struct thread *intr_get_ithread(struct intr_event *ie);
int intr_priority(int flags);
int ithread_remove_handler(void *cookie);
int ithread_destroy(struct intr_event *ie);
void ithread_update(struct ithd *ithd);
void ithread_loop(void *arg);

int swi_add(struct intr_event **eventp, const char *name, driver_intr_t *handler, void *arg, int pri,
    int flags, void **cookiep);
void swi_sched(void *cookie, int flags);
int swi_remove(void *cookie);
void swi_vm(void *);

void start_softintr(void *);
void kern_ll_init(void *);

// Debugger show commands "intr" (modifiers "v", "a") and "intrcnt".
void db_dump_intr_event(struct intr_event *ie, int handlers);
void db_show_intr(const char *modif);
void db_show_intrcnt(void);

// Livelock prevention.
extern int kern_ll_en;
extern int kern_ll_ticks;
extern int kern_ll_pct;
extern int kern_ll_sticks;
extern int kern_ll_bticks;
extern int kern_ll_sensed;
extern int kern_ll_sensing;
extern int kern_ll_uticks;
extern int kern_ll_blocked;
extern int kern_ll_blocking;
extern int kern_ll_prevented;
extern void (*kern_intr_ll_block)(void);
extern void (*kern_intr_ll_unblock)(void);
extern struct mtx kern_ll_mtx;

// The sensing step of a context switch to newtd (sched_lock held).
void kern_ll_switch(struct thread *newtd);
// The per-tick step, from hardclock, for the running thread.
void kern_ll_tick(struct thread *td);
// The idle thread's step: nothing else is runnable, so sensing and any
// block end.
void kern_ll_idle(void);

#endif
