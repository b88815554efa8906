#ifndef _SYS_CONS_H_
#define _SYS_CONS_H_

// Console drivers, collected in the linker set "cons_set".
#include "sys/linker_set.h"
#include "sys/types.h"

struct consdev;
typedef void cn_probe_t(struct consdev *);
typedef void cn_init_t(struct consdev *);
typedef void cn_term_t(struct consdev *);
typedef int cn_getc_t(struct consdev *);
typedef int cn_checkc_t(struct consdev *);
typedef void cn_putc_t(struct consdev *, int);
typedef void cn_dbctl_t(struct consdev *, int);

inline constexpr int CN_DEAD = 0;
inline constexpr int CN_LOW = 1;
inline constexpr int CN_NORMAL = 2;
inline constexpr int CN_INTERNAL = 3;
inline constexpr int CN_REMOTE = 4;

inline constexpr int CN_FLAG_NODEBUG = 0x1;    // not used while the debugger is active
inline constexpr int CN_FLAG_NOAVAIL = 0x2;    // not available

inline constexpr int CNDEVTAB_SIZE = 4;        // consoles listed at once
inline constexpr int CNDEVPATHMAX = 32;        // "/dev/" and the driver's name

struct consdev {
	cn_probe_t *cn_probe;
	cn_init_t *cn_init;
	cn_term_t *cn_term;
	cn_getc_t *cn_getc;
	cn_checkc_t *cn_checkc;
	cn_putc_t *cn_putc;
	cn_dbctl_t *cn_dbctl;
	int16_t cn_pri;
	void *cn_arg;
	int cn_flags;
	char cn_name[64];
};

#define CONS_DRIVER(name, probe, init, term, getc, checkc, putc, dbctl)        \
	static struct consdev name##_consdev = { probe, init, term, getc,       \
		checkc, putc, dbctl, CN_DEAD, nullptr, 0, #name };              \
	DATA_SET(cons_set, name##_consdev)

SET_DECLARE(cons_set, struct consdev);

// The console list: up to CNDEVTAB_SIZE drivers, the first one selected.
// cnadd answers ENOMEM when the list is full.
int cnadd(struct consdev *cn);
void cnremove(struct consdev *cn);
void cnselect(struct consdev *cn);
void cnavailable(struct consdev *cn, int available);
// 1 when no listed console is available.
int cnunavailable(void);
// The debugger's entry (on) and exit; only the outermost reach the drivers.
void cndbctl(int on);
void cninit_finish(void);
extern int cn_mute;

// Console redirection: the terminal that console output goes to (null: the
// console devices), set and ended by TIOCCONS.
struct tty;
extern struct tty *constty;
void constty_set(struct tty *tp);
void constty_clear(void);
// 1 when the terminal is the console or one of its devices.
int tty_in_console_list(struct tty *tp);

#endif
