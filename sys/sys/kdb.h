#ifndef _SYS_KDB_H_
#define _SYS_KDB_H_

// The debugger framework: the backends, the stop and the recovery point.
#include "machine/setjmp.h"

#include "sys/eventhandler.h"
#include "sys/linker_set.h"
#include "sys/types.h"

struct thread;
struct trapframe;

struct kdb_dbbe {
	const char *dbbe_name;
	int (*dbbe_init)(void);                     // priority, negative when unusable
	void (*dbbe_trace)(void);
	int (*dbbe_trap)(int type, int code);
	int (*dbbe_brkpnt)(const char *what, int set);
	int dbbe_active;                            // 0 usable, -1 not
};

// A backend's record, collected in the section set_kdb_dbbe_set.
#define KDB_BACKEND(name, init, trace, trap, brkpnt)                           \
	struct kdb_dbbe name##_dbbe = {#name, init, trace, trap, brkpnt, 0};  \
	DATA_SET(kdb_dbbe_set, name##_dbbe)

// The backends: the command interpreter, the remote stub and the one that
// is never usable.
extern struct kdb_dbbe ddb_dbbe;
extern struct kdb_dbbe gdb_dbbe;
extern struct kdb_dbbe null_dbbe;

// A debug port of the remote stub (set gdb_dbgport_set).
struct gdb_dbgport {
	const char *gdb_name;
	int (*gdb_checkc)(void);                    // -1 when nothing waits
	int (*gdb_getc)(void);                      // waits; -1 when the line is gone
	void (*gdb_init)(void);
	int (*gdb_probe)(void);                     // priority, negative when unusable
	void (*gdb_putc)(int c);
	void (*gdb_term)(void);
	int gdb_active;                             // 0 usable, -1 not
};

#define GDB_DBGPORT(name, probe, init, term, checkc, getc, putc)               \
	static struct gdb_dbgport name##_gdb_dbgport = {#name, checkc, getc, init, probe, putc, term, 0}; \
	DATA_SET(gdb_dbgport_set, name##_gdb_dbgport)

// The debugger's events: (argument, type, code, trap frame); kdb_enter's
// start notice and its finish carry zeros.
typedef void (*kdb_event_fn)(void *, int, int, struct trapframe *);
EVENTHANDLER_DECLARE(kern_debug_start, kdb_event_fn);
EVENTHANDLER_DECLARE(kern_debug_trap, kdb_event_fn);
EVENTHANDLER_DECLARE(kern_debug_finish, kdb_event_fn);

extern int kdb_active;
extern struct kdb_dbbe *kdb_dbbe;
extern struct trapframe *kdb_frame;
extern struct thread *kdb_thread;
extern struct trapframe *kdb_thrctx;
extern void (*wsr_kdb_callback)(int);

// The machine layer's copies of the kernel's memory: 0, or -1 on a fault.
int db_read_bytes(uint32_t addr, size_t size, char *data);
int db_write_bytes(uint32_t addr, size_t size, const char *data);

void kdb_init(void);
void kdb_enter(const char *why);
int kdb_trap(int type, int code, struct trapframe *tf);
void kdb_backtrace(void);
void kdb_reenter(void);
jmp_buf *kdb_jmpbuf(jmp_buf *buf);
int kdb_dbbe_select(const char *name);
int kdb_alt_break(int key, int *state);

struct thread *kdb_thr_first(void);
struct thread *kdb_thr_next(struct thread *td);
struct thread *kdb_thr_from_pid(pid_t pid);
struct thread *kdb_thr_lookup(lwpid_t tid);
struct trapframe *kdb_thr_ctx(struct thread *td);
int kdb_thr_select(struct thread *td);

// The saved context of a stop, from its trap frame: this machine's saved
// context is the frame's register set.
void makectx(struct trapframe *tf, struct trapframe *ctx);

#endif
