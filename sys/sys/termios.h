#ifndef _SYS_TERMIOS_H_
#define _SYS_TERMIOS_H_

// A terminal's modes, control characters and speeds, as TIOCGETA and
// TIOCSETA carry them.
#include "sys/types.h"

#define TTY_MODE(name, value) inline constexpr uint32_t name = value;
#define TTY_CC(name, index) inline constexpr int name = index;
#define TTY_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/tty.def"
#undef TTY_MODE
#undef TTY_CC
#undef TTY_CONST

typedef uint32_t tcflag_t;
typedef uint8_t cc_t;
typedef uint32_t speed_t;

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_cc[20];
	speed_t c_ispeed;
	speed_t c_ospeed;
};
static_assert(sizeof(struct termios) == 44);
static_assert(NCCS == 20);

// Speeds are the baud rates themselves.
inline constexpr speed_t B0 = 0;
inline constexpr speed_t B9600 = 9600;
inline constexpr speed_t TTYDEF_SPEED = B9600;

// Default modes of a new line.
inline constexpr tcflag_t TTYDEF_IFLAG = BRKINT | ICRNL | IMAXBEL | IXON | IXANY | IANYERASE;
inline constexpr tcflag_t TTYDEF_OFLAG = OPOST | ONLCR;
inline constexpr tcflag_t TTYDEF_LFLAG_NOECHO = ICANON | ISIG | IEXTEN;
inline constexpr tcflag_t TTYDEF_LFLAG_ECHO = TTYDEF_LFLAG_NOECHO | ECHO | ECHOE | ECHOKE | ECHOCTL;
inline constexpr tcflag_t TTYDEF_CFLAG = CREAD | CS8 | HUPCL;
static_assert(TTYDEF_IFLAG == 0x6b02 && TTYDEF_OFLAG == 0x3 && TTYDEF_CFLAG == 0x4b00);
static_assert(TTYDEF_LFLAG_ECHO == 0x5cb && TTYDEF_LFLAG_NOECHO == 0x580);

// The default control characters, indexed like c_cc.
extern const cc_t ttydefchars[20];

// A control character that matches c (never the disabled value).
static inline bool CCEQ(cc_t v, int c) { return c == v && v != _POSIX_VDISABLE; }

#endif
