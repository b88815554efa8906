#ifndef _SYS_ABI_XTTY_H_
#define _SYS_ABI_XTTY_H_

// The record kern.ttys gives for each terminal, for code of either world:
// little-endian, packed, 32-bit fields but for the termios and window
// size, which are as TIOCGETA and TIOCGWINSZ give them.
#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) xtty_termios {
	uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
	uint8_t c_cc[20];
	uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(xtty_termios) == 44);

struct __attribute__((packed)) xtty_winsize {
	uint16_t ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(xtty_winsize) == 8);

struct __attribute__((packed)) xtty {
	uint32_t xt_size;                 // 136
	int32_t xt_rawcc, xt_cancc, xt_outcc;
	int32_t xt_line;                  // line discipline
	uint32_t xt_dev;                  // the device's number (stat's st_rdev), 0: none
	uint32_t xt_state, xt_flags;
	int32_t xt_timeout;               // drain time-out, ticks
	int32_t xt_pgid, xt_sid;          // 0: none
	struct xtty_termios xt_termios;
	struct xtty_winsize xt_winsize;
	int32_t xt_column, xt_rocount, xt_rocol;
	int32_t xt_ififosize, xt_ihiwat, xt_ilowat, xt_ispeedwat;
	int32_t xt_ohiwat, xt_olowat, xt_ospeedwat;
};
static_assert(offsetof(xtty, xt_termios) == 44 && offsetof(xtty, xt_column) == 96 && sizeof(xtty) == 136);

#endif
