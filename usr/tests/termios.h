#ifndef _USR_TESTS_TERMIOS_H_
#define _USR_TESTS_TERMIOS_H_
// Terminals' numbers from the system's list and the termios record the
// setting requests carry (its size is in their request numbers).
#include "sys.h"

#define TTY_IOCTL(name, value) static const uint32_t name = (value);
#define TTY_CC(name, index) enum { name = (index) };
#define TTY_MODE(name, value) static const uint32_t name = (value);
#define TTY_CONST(name, value) enum { name = (value) };
#include "tty.def"
#undef TTY_IOCTL
#undef TTY_CC
#undef TTY_MODE
#undef TTY_CONST

struct kterm {
	uint32_t iflag, oflag, cflag, lflag;
	uint8_t cc[NCCS];
	uint32_t ispeed, ospeed;
} __attribute__((packed));
// Each request's parameter length, from the request's number.
#define TTY_IOCTL(name, value) enum { name##_LEN = (int)(((value) >> 16) & 0x1fff) };
#include "tty.def"
#undef TTY_IOCTL
_Static_assert(sizeof(struct kterm) == TIOCGETA_LEN && sizeof(struct kterm) == TIOCSETA_LEN, "termios record");

// Opens a pseudo-terminal's master ('p') or slave ('t') of the pair with
// the given letter and unit.
static inline int pty_open(char letter, char side, char unit, int flags)
{
	char path[] = "/dev/ptyr0";
	if (side == 't')
		path[5] = 't', path[6] = 't', path[7] = 'y';
	path[8] = letter;
	path[9] = unit;
	return __sys_open(path, flags);
}

#endif
