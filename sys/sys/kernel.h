#ifndef _SYS_KERNEL_H_
#define _SYS_KERNEL_H_

// Start-up steps (sysinit) and kernel-wide clock variables.
#include "sys/linker_set.h"
#include "sys/types.h"

// Subsystem levels, in running order.
enum sysinit_sub_id : uint32_t {
	SI_SUB_DUMMY = 0x0000000,          // placeholder, never run
	SI_SUB_DONE = 0x0000001,           // step has run
	SI_SUB_TUNABLES = 0x0700000,
	SI_SUB_COPYRIGHT = 0x0800001,
	SI_SUB_SETTINGS = 0x0880000,
	SI_SUB_MTX_POOL_STATIC = 0x0900000,
	SI_SUB_VM = 0x1000000,
	SI_SUB_KMEM = 0x1800000,
	SI_SUB_KVM_RSRC = 0x1a00000,
	SI_SUB_MTX_POOL_DYNAMIC = 0x1ac0000,
	SI_SUB_LOCK = 0x1b00000,
	SI_SUB_EVENTHANDLER = 0x1c00000,
	SI_SUB_UMTX = 0x1c00001,
	SI_SUB_KLD = 0x2000000,
	SI_SUB_CPU = 0x2100000,
	SI_SUB_MAC = 0x2180000,
	SI_SUB_MAC_POLICY = 0x21c0000,
	SI_SUB_MAC_LATE = 0x21d0000,
	SI_SUB_INTRINSIC = 0x2200000,
	SI_SUB_VM_CONF = 0x2300000,
	SI_SUB_RUN_QUEUE = 0x2400000,
	SI_SUB_KTRACE = 0x2480000,
	SI_SUB_CREATE_INIT = 0x2500000,
	SI_SUB_SCHED_IDLE = 0x2600000,
	SI_SUB_MBUF = 0x2700000,
	SI_SUB_SOFTINTR = 0x2800001,
	SI_SUB_DEVFS = 0x2f00000,
	SI_SUB_INIT_IF = 0x3000000,
	SI_SUB_DRIVERS = 0x3100000,
	SI_SUB_IFSTATE = 0x3200000,
	SI_SUB_CONFIGURE = 0x3800000,
	SI_SUB_CONFIGURE_POST = 0x3900000,
	SI_SUB_VFS = 0x4000000,
	SI_SUB_CLOCKS = 0x4800000,
	SI_SUB_CLIST = 0x5800000,
	SI_SUB_SYSV_SHM = 0x6400000,
	SI_SUB_SYSV_SEM = 0x6800000,
	SI_SUB_SYSV_MSG = 0x6c00000,
	SI_SUB_P1003_1B = 0x6e00000,
	SI_SUB_PSEUDO = 0x7000000,
	SI_SUB_EXEC = 0x7400000,
	SI_SUB_L2PROTO = 0x8400000,
	SI_SUB_PROTO_DOMAIN = 0x8800000,
	SI_SUB_PROTO_END = 0x8800001,
	SI_SUB_KPROF = 0x9000000,
	SI_SUB_KICK_SCHEDULER = 0xa000000,
	SI_SUB_INT_CONFIG_HOOKS = 0xa800000,
	SI_SUB_PROC0_POST = 0xd000000,
	SI_SUB_KTHREAD_INIT = 0xe000000,
	SI_SUB_KTHREAD_PAGE = 0xe400000,
	SI_SUB_KTHREAD_VM = 0xe800000,
	SI_SUB_KTHREAD_BUF = 0xea00000,
	SI_SUB_KTHREAD_UPDATE = 0xec00000,
	SI_SUB_KTHREAD_IDLE = 0xed00000,
	SI_SUB_KTHREAD_POST = 0xed10000,
	SI_SUB_NFSIOD = 0xee00000,
	SI_SUB_NETISR_START = 0xf000000,
	SI_SUB_RUN_SCHEDULER = 0xfffffff,
};

// Orders within a level.
enum sysinit_elem_order : uint32_t {
	SI_ORDER_FIRST = 0x0000000,
	SI_ORDER_SECOND = 0x0000001,
	SI_ORDER_THIRD = 0x0000002,
	SI_ORDER_MIDDLE = 0x1000000,
	SI_ORDER_ANY = 0xfffffff,
};

typedef void (*sysinit_cfunc_t)(void *);

// One start-up step: {level, order, function, argument}.
struct sysinit {
	uint32_t subsystem;
	uint32_t order;
	sysinit_cfunc_t func;
	void *udata;
};

#define SYSINIT(uniquifier, subsystem, order, func, ident)                     \
	static struct sysinit uniquifier##_sys_init = {                        \
		(uint32_t)(subsystem), (uint32_t)(order), (func), (void *)(ident) \
	};                                                                     \
	DATA_SET(sysinit_set, uniquifier##_sys_init)

SET_DECLARE(sysinit_set, struct sysinit);

// A loaded file's undo step, run when the file is unloaded (descending).
#define SYSUNINIT(uniquifier, subsystem, order, func, ident)                   \
	static struct sysinit uniquifier##_sys_uninit = {                      \
		(uint32_t)(subsystem), (uint32_t)(order), (func), (void *)(ident) \
	};                                                                     \
	DATA_SET(sysuninit_set, uniquifier##_sys_uninit)
SET_DECLARE(sysuninit_set, struct sysinit);

void mi_startup(void);
void sysinit_add(struct sysinit **set, struct sysinit **set_end);

// The current list of the walk and the pending list of a merge.
extern struct sysinit **sysinit, **sysinit_end;
extern struct sysinit **newsysinit, **newsysinit_end;

extern int cold;                 // non-zero until the start-up walk is done
extern volatile int ticks;
extern int hz;
extern int tick;

// Tunables: start-up steps at SI_SUB_TUNABLES that replace a variable's
// compiled default with the loader environment's value of the same name.
// Numbers take the suffixes k, m, g and t (powers of 1024).
struct tunable_int {
	const char *path;
	int *var;
};
struct tunable_long {
	const char *path;
	long *var;
};
struct tunable_ulong {
	const char *path;
	unsigned long *var;
};
struct tunable_str {
	const char *path;
	char *var;
	int size;
};
void tunable_int_init(void *data);
void tunable_long_init(void *data);
void tunable_ulong_init(void *data);
void tunable_str_init(void *data);

// Two levels so that __LINE__ is expanded before it is pasted.
#define __TUNABLE(kind, line, ...) __TUNABLE1(kind, line, __VA_ARGS__)
#define __TUNABLE1(kind, line, ...)                                            \
	static struct tunable_##kind __tunable_##kind##_##line = { __VA_ARGS__ }; \
	SYSINIT(__Tunable_init_##kind##_##line, SI_SUB_TUNABLES, SI_ORDER_MIDDLE, \
	    tunable_##kind##_init, &__tunable_##kind##_##line)

#define TUNABLE_INT(path, var) __TUNABLE(int, __LINE__, (path), (var))
#define TUNABLE_LONG(path, var) __TUNABLE(long, __LINE__, (path), (var))
#define TUNABLE_ULONG(path, var) __TUNABLE(ulong, __LINE__, (path), (var))
#define TUNABLE_STR(path, var, size) __TUNABLE(str, __LINE__, (path), (var), (size))

#define TUNABLE_INT_FETCH(path, var) getenv_int((path), (var))
#define TUNABLE_LONG_FETCH(path, var) getenv_long((path), (var))
#define TUNABLE_ULONG_FETCH(path, var) getenv_ulong((path), (var))
#define TUNABLE_STR_FETCH(path, var, size) getenv_string((path), (var), (size))

#endif
