#ifndef _SYS_CONS_H_
#define _SYS_CONS_H_

// Console drivers, collected in the linker set "cons_set".
#include "sys/linker_set.h"

struct consdev;
typedef void cn_probe_t(struct consdev *);
typedef void cn_init_t(struct consdev *);
typedef void cn_term_t(struct consdev *);
typedef int cn_getc_t(struct consdev *);
typedef int cn_checkc_t(struct consdev *);
typedef void cn_putc_t(struct consdev *, int);

inline constexpr int CN_DEAD = 0;
inline constexpr int CN_LOW = 1;
inline constexpr int CN_NORMAL = 2;
inline constexpr int CN_INTERNAL = 3;
inline constexpr int CN_REMOTE = 4;

struct consdev {
	cn_probe_t *cn_probe;
	cn_init_t *cn_init;
	cn_term_t *cn_term;
	cn_getc_t *cn_getc;
	cn_checkc_t *cn_checkc;
	cn_putc_t *cn_putc;
	const char *cn_name;
	int cn_pri;
	void *cn_arg;
};

#define CONS_DRIVER(name, probe, init, term, getc, checkc, putc)               \
	static struct consdev name##_consdev = { probe, init, term, getc,       \
		checkc, putc, #name, CN_DEAD, nullptr };                        \
	DATA_SET(cons_set, name##_consdev)

SET_DECLARE(cons_set, struct consdev);

void cninit_finish(void);

// Console redirection: the terminal that console output goes to (null: the
// console devices), set and ended by TIOCCONS.
struct tty;
extern struct tty *constty;
void constty_set(struct tty *tp);
void constty_clear(void);
// 1 when the terminal is the console or one of its devices.
int tty_in_console_list(struct tty *tp);

#endif
