// The debugger framework: picks a backend at start-up, stops the kernel in
// it with the state saved, tells the rest of the kernel through three
// events, and gives backends threads to look at and a recovery point.
#include "sys/kdb.h"

#include "machine/cpufunc.h"
#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct kdb_dbbe *kdb_dbbe;
struct trapframe *kdb_frame;
struct thread *kdb_thread;
struct trapframe *kdb_thrctx;
void (*wsr_kdb_callback)(int);

static struct trapframe kdb_pcb;
static jmp_buf *kdb_jmpbufp;

struct kdb_dbbe null_dbbe = {"null", nullptr, nullptr, nullptr, nullptr, -1};
DATA_SET(kdb_dbbe_set, null_dbbe);

SET_DECLARE(kdb_dbbe_set, struct kdb_dbbe);

void kdb_init(void)
{
	struct kdb_dbbe **iter, *best = nullptr;
	int best_pri = -1;
	SET_FOREACH(iter, kdb_dbbe_set) {
		struct kdb_dbbe *be = *iter;
		int pri = be->dbbe_init != nullptr ? be->dbbe_init() : -1;
		be->dbbe_active = pri < 0 ? -1 : 0;
		if (pri > best_pri) {
			best_pri = pri;
			best = be;
		}
	}
	kdb_dbbe = best;
	if (best == nullptr)
		return;
	printf("KDB: debugger backends:");
	SET_FOREACH(iter, kdb_dbbe_set)
		if ((*iter)->dbbe_active == 0)
			printf(" %s", (*iter)->dbbe_name);
	printf("\n");
	printf("KDB: current backend: %s\n", best->dbbe_name);
}

int kdb_dbbe_select(const char *name)
{
	struct kdb_dbbe **iter;
	SET_FOREACH(iter, kdb_dbbe_set) {
		if ((*iter)->dbbe_active == 0 && strcmp((*iter)->dbbe_name, name) == 0) {
			kdb_dbbe = *iter;
			return 0;
		}
	}
	return EINVAL;
}

void kdb_backtrace(void)
{
	if (kdb_dbbe != nullptr && kdb_dbbe->dbbe_trace != nullptr) {
		printf("KDB: stack backtrace:\n");
		kdb_dbbe->dbbe_trace();
	}
}

void kdb_reenter(void)
{
	if (kdb_active && kdb_jmpbufp != nullptr)
		longjmp(*kdb_jmpbufp, 1);
}

jmp_buf *kdb_jmpbuf(jmp_buf *buf)
{
	jmp_buf *old = kdb_jmpbufp;
	kdb_jmpbufp = buf;
	return old;
}

static bool kdb_current_is(const char *name)
{
	return kdb_dbbe != nullptr && strcmp(kdb_dbbe->dbbe_name, name) == 0;
}

int kdb_alt_break(int key, int *state)
{
	int brk = 0;
	switch (key) {
	case '\r':
		*state = '~';
		break;
	case '~':
		*state = *state == '~' ? 2 : 0;
		break;
	case 2:
		brk = *state == 2;
		*state = 0;
		break;
	case 3:
		if (kdb_current_is("gdb")) {
			*state = 0;
			brk = 1;
		}
		break;
	default:
		*state = 0;
		break;
	}
	return brk;
}

// The stop is the trap a breakpoint word would raise, with the caller as
// the pc; it returns rather than resuming a trap frame.
__attribute__((noinline)) void kdb_enter(const char *why)
{
	if (kdb_dbbe == nullptr || kdb_active)
		return;
	EVENTHANDLER_INVOKE(kern_debug_start, 0, 0, (struct trapframe *)nullptr);
	if (why != nullptr)
		printf("KDB: enter: %s\n", why);
	struct trapframe tf = {};
	tf.tf_pc = (uint32_t)(uintptr_t)__builtin_return_address(0);
	tf.tf_spsr = get_cpsr();
	(void)kdb_trap(T_BREAKPOINT, 0, &tf);
	EVENTHANDLER_INVOKE(kern_debug_finish, 0, 0, (struct trapframe *)nullptr);
	// A step asked for here starts in the code the stop returns to.
	db_md_resume();
}

void makectx(struct trapframe *tf, struct trapframe *ctx) { *ctx = *tf; }

int kdb_trap(int type, int code, struct trapframe *tf)
{
	if (kdb_dbbe == nullptr || kdb_dbbe->dbbe_trap == nullptr || kdb_active)
		return 0;
	critical_enter();
	kdb_active++;
	EVENTHANDLER_INVOKE(kern_debug_trap, type, code, tf);
	kdb_frame = tf;
	// What the debugger reads of memory is what the kernel wrote.
	if (cpufuncs.cf_idcache_wbinv_all != nullptr)
		cpufuncs.cf_idcache_wbinv_all();
	makectx(tf, &kdb_pcb);
	kdb_thr_select(curthread);
	int handled = kdb_dbbe->dbbe_trap(type, code);
	// Still active for the finish: a trap may have stopped the kernel
	// inside a spin lock, and the event list's lock is taken all the same.
	EVENTHANDLER_INVOKE(kern_debug_finish, type, code, tf);
	// The frame lives only as long as the stop: the register variables
	// must not reach it afterwards.
	kdb_frame = nullptr;
	kdb_active--;
	critical_exit();
	return handled;
}

// Threads of in-memory processes, in the process list's order.
static struct thread *first_thread_from(struct proc *p)
{
	for (; p != nullptr; p = LIST_NEXT(p, p_list)) {
		if (!(p->p_sflag & PS_INMEM))
			continue;
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		if (td != nullptr)
			return td;
	}
	return nullptr;
}

struct thread *kdb_thr_first(void) { return first_thread_from(LIST_FIRST(&allproc)); }

struct thread *kdb_thr_next(struct thread *td)
{
	struct thread *next = TAILQ_NEXT(td, td_plist);
	if (next != nullptr)
		return next;
	return td->td_proc != nullptr ? first_thread_from(LIST_NEXT(td->td_proc, p_list)) : nullptr;
}

struct thread *kdb_thr_from_pid(pid_t pid)
{
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
		if ((p->p_sflag & PS_INMEM) && p->p_pid == pid)
			return TAILQ_FIRST(&p->p_threads);
	return nullptr;
}

struct thread *kdb_thr_lookup(lwpid_t tid)
{
	for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td))
		if (td->td_tid == tid)
			return td;
	return nullptr;
}

// Only the stopped thread has a trap frame: the others are host threads
// whose registers the host keeps.
struct trapframe *kdb_thr_ctx(struct thread *td) { return td == curthread ? &kdb_pcb : nullptr; }

int kdb_thr_select(struct thread *td)
{
	if (td == nullptr)
		return EINVAL;
	kdb_thread = td;
	kdb_thrctx = kdb_thr_ctx(td);
	return 0;
}

// The system's own handlers: the watchdog paused and the consoles polled
// while the debugger holds the processor.
static void talvo_kdb_start(void *, int type, int, struct trapframe *)
{
	if (dogreset != nullptr)
		dogreset(0);
	if (type != 0) {
		cndbctl(1);
		if (wsr_kdb_callback != nullptr)
			wsr_kdb_callback(1);
	}
}

static void talvo_kdb_finish(void *, int type, int, struct trapframe *)
{
	if (dogreset != nullptr)
		dogreset(-1);
	if (type != 0) {
		cndbctl(0);
		if (wsr_kdb_callback != nullptr)
			wsr_kdb_callback(0);
	}
}

static void talvo_kdb_init(void *)
{
	EVENTHANDLER_REGISTER(kern_debug_trap, talvo_kdb_start, nullptr, 0);
	EVENTHANDLER_REGISTER(kern_debug_start, talvo_kdb_start, nullptr, 0);
	EVENTHANDLER_REGISTER(kern_debug_finish, talvo_kdb_finish, nullptr, 20000);
}
SYSINIT(talvo_kdb_init, SI_SUB_EVENTHANDLER, SI_ORDER_MIDDLE, talvo_kdb_init, nullptr);

// debug.kdb.
SYSCTL_NODE(_debug, OID_AUTO, kdb, CTLFLAG_RW, nullptr, "KDB nodes");

static int kdb_sysctl_available(SYSCTL_HANDLER_ARGS)
{
	char buf[128];
	size_t len = 0;
	buf[0] = '\0';
	struct kdb_dbbe **iter;
	SET_FOREACH(iter, kdb_dbbe_set) {
		if ((*iter)->dbbe_active != 0)
			continue;
		size_t n = strlen((*iter)->dbbe_name);
		if (len + n + 2 > sizeof(buf))
			break;
		memcpy(buf + len, (*iter)->dbbe_name, n);
		len += n;
		buf[len++] = ' ';
		buf[len] = '\0';
	}
	return sysctl_handle_string(oidp, buf, sizeof(buf), req);
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, available, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, kdb_sysctl_available, "A",
    "list of available KDB backends");

static int kdb_sysctl_current(SYSCTL_HANDLER_ARGS)
{
	char buf[16];
	strlcpy(buf, kdb_dbbe != nullptr ? kdb_dbbe->dbbe_name : "", sizeof(buf));
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (kdb_active)
		return EBUSY;
	return kdb_dbbe_select(buf);
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, current, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, kdb_sysctl_current, "A",
    "currently selected KDB backend");

static int kdb_sysctl_enter(SYSCTL_HANDLER_ARGS)
{
	int i = 0;
	int error = sysctl_handle_int(oidp, &i, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (kdb_active)
		return EBUSY;
	kdb_enter("sysctl debug.kdb.enter");
	return 0;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, enter, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE_LEVEL(1), nullptr, 0,
    kdb_sysctl_enter, "I", "set to enter the debugger");

static int kdb_sysctl_panic(SYSCTL_HANDLER_ARGS)
{
	int i = 0;
	int error = sysctl_handle_int(oidp, &i, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (i == 1)
		panic("kdb_sysctl_panic");
	return 0;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, panic, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE_LEVEL(1), nullptr, 0,
    kdb_sysctl_panic, "I", "set to panic the kernel");
