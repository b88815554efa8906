#ifndef _SYS_TTYCOM_H_
#define _SYS_TTYCOM_H_

// The terminal requests and the window size they carry.
#include "sys/filio.h"
#include "sys/ioccom.h"
#include "sys/termios.h"

#define TTY_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/tty.def"
#undef TTY_IOCTL

struct winsize {
	uint16_t ws_row;
	uint16_t ws_col;
	uint16_t ws_xpixel;
	uint16_t ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

// Old-style requests' records.
struct sgttyb {
	int8_t sg_ispeed;
	int8_t sg_ospeed;
	int8_t sg_erase;
	int8_t sg_kill;
	int16_t sg_flags;
};
struct tchars {
	int8_t t_intrc, t_quitc, t_startc, t_stopc, t_eofc, t_brkc;
};
struct ltchars {
	int8_t t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(struct sgttyb) == 6 && sizeof(struct tchars) == 6 && sizeof(struct ltchars) == 6);

// The listed words are the encodings of sys/ioccom.h with these records.
static_assert(TIOCGETA == _IOR('t', 19, sizeof(struct termios)) && TIOCSETA == _IOW('t', 20, sizeof(struct termios)));
static_assert(TIOCSETAW == _IOW('t', 21, sizeof(struct termios)) && TIOCSETAF == _IOW('t', 22, sizeof(struct termios)));
static_assert(TIOCGWINSZ == _IOR('t', 104, sizeof(struct winsize)) && TIOCSWINSZ == _IOW('t', 103, sizeof(struct winsize)));
static_assert(TIOCGETP == _IOR('t', 8, sizeof(struct sgttyb)) && TIOCSETP == _IOW('t', 9, sizeof(struct sgttyb)));
static_assert(TIOCSETN == _IOW('t', 10, sizeof(struct sgttyb)) && TIOCGETC == _IOR('t', 18, sizeof(struct tchars)));
static_assert(TIOCSETC == _IOW('t', 17, sizeof(struct tchars)) && TIOCGLTC == _IOR('t', 116, sizeof(struct ltchars)));
static_assert(TIOCSLTC == _IOW('t', 117, sizeof(struct ltchars)) && TIOCSTI == _IOW('t', 114, 1));
static_assert(TIOCSCTTY == _IO('t', 97) && TIOCEXCL == _IO('t', 13) && TIOCSETD == _IOW('t', 27, 4));

// Old flags word (sgttyb's flags in the low half, the local-mode word in
// the high half).
inline constexpr uint32_t TANDEM = 0x00000001;
inline constexpr uint32_t CBREAK = 0x00000002;
inline constexpr uint32_t OECHO = 0x00000008;
inline constexpr uint32_t CRMOD = 0x00000010;
inline constexpr uint32_t RAW = 0x00000020;
inline constexpr uint32_t ODDP = 0x00000040;
inline constexpr uint32_t EVENP = 0x00000080;
inline constexpr uint32_t ANYP = ODDP | EVENP;
inline constexpr uint32_t XTABS = 0x00000c00;
inline constexpr uint32_t CRTBS = 0x00010000;
inline constexpr uint32_t PRTERA = 0x00020000;
inline constexpr uint32_t CRTERA = 0x00040000;
inline constexpr uint32_t MDMBUF = 0x00100000;
inline constexpr uint32_t LITOUT = 0x00200000;
inline constexpr uint32_t OTOSTOP = 0x00400000;
inline constexpr uint32_t OFLUSHO = 0x00800000;
inline constexpr uint32_t NOHANG = 0x01000000;
inline constexpr uint32_t CRTKIL = 0x04000000;
inline constexpr uint32_t PASS8 = 0x08000000;
inline constexpr uint32_t CTLECH = 0x10000000;
inline constexpr uint32_t OPENDIN = 0x20000000;
inline constexpr uint32_t DECCTQ = 0x40000000;
inline constexpr uint32_t ONOFLSH = 0x80000000;

#endif
