#ifndef _SYS_TTY_H_
#define _SYS_TTY_H_

// Terminals: the character lists, the terminal record every driver fills
// in, the line-discipline switch and the termios discipline's entries.
// A driver allocates a record (ttyalloc), sets its hooks (t_oproc start,
// t_stop, t_param, ...), feeds received characters to its discipline's
// receive entry (ttyld_rint) and serves its device nodes with the tty_*
// device entries, whose si_drv1 is the record.
#include "sys/abi/xtty.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/kptr32.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

struct pgrp;
struct session;
struct sigio;
struct thread;
struct uio;
struct knote;
struct pps_state;

// Character lists: chains of 128-byte blocks from one pool, each
// character with a quote bit.
inline constexpr int CBLOCK = 128;
inline constexpr int CBQSIZE = CBLOCK / 8;
inline constexpr int CBSIZE = CBLOCK - (int)sizeof(uint32_t) - CBQSIZE;   // 108
inline constexpr int CBLOCKMASK = CBLOCK - 1;
inline constexpr int TTY_QUOTE = 0x100;      // the quote bit of a character word
inline constexpr int TTY_CHARMASK = 0xff;
// Error bits of a received character word.
inline constexpr int TTY_FE = 0x01000000;
inline constexpr int TTY_PE = 0x02000000;
inline constexpr int TTY_OE = 0x04000000;
inline constexpr int TTY_BI = 0x08000000;
inline constexpr int TTY_ERRORMASK = 0xff000000;

struct cblock {
	klink32<struct cblock> c_next;
	uint8_t c_quote[CBQSIZE];
	uint8_t c_info[CBSIZE];
};
static_assert(sizeof(struct cblock) == CBLOCK);

struct clist {
	int32_t c_cc;              // characters held
	int32_t c_cbcount;         // blocks in use
	int32_t c_cbmax;           // most blocks it may take
	int32_t c_cbreserved;      // blocks reserved in the pool for it
	klink32<uint8_t> c_cf;     // first character (null: no block)
	klink32<uint8_t> c_cl;     // after the last character
};
static_assert(sizeof(struct clist) == 24);

void clist_alloc_cblocks(struct clist *cl, int ccmax, int ccres);
void clist_free_cblocks(struct clist *cl);
int getc(struct clist *cl);
int putc(int c, struct clist *cl);
int b_to_q(const uint8_t *src, int amount, struct clist *cl);
int q_to_b(struct clist *cl, uint8_t *dest, int amount);
void ndflush(struct clist *cl, int amount);
int unputc(struct clist *cl);
uint8_t *nextc(struct clist *cl, uint8_t *cp, int *c);
void catq(struct clist *from, struct clist *to);
// Detaches from's characters onto to, a list of no reservation that
// returns the blocks to the pool as it is read; from keeps its limits.
void clist_detach(struct clist *from, struct clist *to);
void cbstat(void);
// The pool's counters, for tests and cbstat.
struct cblock_pool_stats {
	int total;       // blocks
	int free_chars;
	int slush;       // spare blocks
};
void cblock_pool_stats(struct cblock_pool_stats *st);

// The terminal record.
struct tty {
	struct clist t_rawq;
	int32_t t_rawcc;                 // characters ever entered raw
	struct clist t_canq;
	int32_t t_cancc;                 // characters ever entered canonical
	struct clist t_outq;
	int32_t t_outcc;                 // characters ever output
	int t_line;                      // discipline index
	struct cdev *t_dev;              // the node it was last opened through
	struct cdev *t_mdev;             // its main node
	u_int t_devunit;
	bool t_hasunit;                  // t_devunit came from ttycreate's allocator
	uint32_t t_state;                // TS_*
	uint32_t t_flags;                // old-style flags word
	int t_timeout;                   // drain time-out in ticks, -1 unset
	struct pgrp *t_pgrp;             // foreground group
	struct session *t_session;
	struct sigio *t_sigio;           // asynchronous-I/O owner
	struct selinfo t_rsel;
	struct selinfo t_wsel;
	struct termios t_termios;
	struct termios t_init_in, t_init_out;   // initial state of dial-in and call-out opens
	struct termios t_lock_in, t_lock_out;   // locked fields (non-zero: unchangeable)
	struct winsize t_winsize;
	void *t_sc;                      // driver private
	int t_column;
	int t_rocount, t_rocol;          // echo count and its start column
	int t_ififosize;
	int t_ihiwat, t_ilowat;
	speed_t t_ispeedwat;             // 0: none, -1: the input speed
	int t_ohiwat, t_olowat;
	speed_t t_ospeedwat;
	TAILQ_ENTRY(tty) t_list;
	int t_actout;                    // call-out side active
	int t_wopeners;                  // opens waiting in the driver
	struct mtx t_mtx;
	int t_refcnt;
	int t_gen;
	int t_dtr_wait;                  // DTR hold-down in ticks
	struct callout t_dtrwait_callout;
	struct pps_state *t_pps;
	int t_hotchar;                   // the driver's hot character (cleared at open)
	// Driver hooks.
	void (*t_oproc)(struct tty *);                       // start output
	void (*t_stop)(struct tty *, int);                   // stop output, flush flags
	int (*t_param)(struct tty *, struct termios *);      // set parameters
	int (*t_modem)(struct tty *, int, int);              // set, clear: the signal word
	void (*t_break)(struct tty *, int);
	int (*t_open)(struct tty *, struct cdev *);
	void (*t_close)(struct tty *);
	void (*t_purge)(struct tty *);
	int (*t_ioctl)(struct tty *, u_long, void *, int, struct thread *);   // the init and lock nodes' requests
	int t_wakeup_busy;               // ttwakeup re-entry guard
};

#define TTY_STATE(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/tty.def"
#undef TTY_STATE

// Device-node minor bits.
inline constexpr int MINOR_CALLOUT = (int)0x80000000u;
inline constexpr int MINOR_INIT = 0x40000000;
inline constexpr int MINOR_LOCK = 0x20000000;

// Sleep priorities of terminal waits.
inline constexpr int TTIPRI = 89;
inline constexpr int TTOPRI = 90;

// The record's water marks and limits.
inline constexpr int TTMAXHIWAT = 2052;     // output high water without override
inline constexpr int TTMINHIWAT = 108;
inline constexpr int TTMAXLOWAT = 256;
inline constexpr int TTMINLOWAT = 32;
inline constexpr int OBUFSIZ = 100;
inline constexpr int IBUFSIZ = 384;

static inline bool ISSET(uint32_t t, uint32_t f) { return (t & f) != 0; }
static inline int tty_gone(const struct tty *tp) { return ISSET(tp->t_state, TS_GONE); }

// kern.ttys: one record per terminal.
static_assert(sizeof(struct xtty) == XTTY_SIZE);
static_assert(sizeof(struct termios) == sizeof(struct xtty_termios) && sizeof(struct winsize) == sizeof(struct xtty_winsize));

// Line disciplines.
typedef int l_open_t(struct cdev *dev, struct tty *tp);
typedef int l_close_t(struct tty *tp, int flag);
typedef int l_rdwr_t(struct tty *tp, struct uio *uio, int flag);
typedef int l_ioctl_t(struct tty *tp, u_long cmd, void *data, int flag, struct thread *td);
typedef int l_rint_t(int c, struct tty *tp);
typedef int l_start_t(struct tty *tp);
typedef int l_modem_t(struct tty *tp, int flag);
struct linesw {
	l_open_t *l_open;
	l_close_t *l_close;
	l_rdwr_t *l_read;
	l_rdwr_t *l_write;
	l_ioctl_t *l_ioctl;
	l_rint_t *l_rint;
	l_start_t *l_start;
	l_modem_t *l_modem;
};
extern struct linesw *linesw[];
extern int nlinesw;
extern struct linesw termios_disc, nodisc;
int ldisc_register(int discipline, struct linesw *entry);
int ldisc_deregister(int discipline);
l_open_t l_noopen;
l_close_t l_noclose;
l_rdwr_t l_noread, l_nowrite;
l_ioctl_t l_nullioctl;
l_rint_t l_norint;
l_start_t l_nostart;

static inline int ttyld_open(struct tty *tp, struct cdev *dev) { return linesw[tp->t_line]->l_open(dev, tp); }
static inline int ttyld_close(struct tty *tp, int flag) { return linesw[tp->t_line]->l_close(tp, flag); }
static inline int ttyld_read(struct tty *tp, struct uio *uio, int flag) { return linesw[tp->t_line]->l_read(tp, uio, flag); }
static inline int ttyld_write(struct tty *tp, struct uio *uio, int flag) { return linesw[tp->t_line]->l_write(tp, uio, flag); }
static inline int ttyld_ioctl(struct tty *tp, u_long cmd, void *data, int flag, struct thread *td)
{
	return linesw[tp->t_line]->l_ioctl(tp, cmd, data, flag, td);
}
static inline int ttyld_rint(struct tty *tp, int c) { return linesw[tp->t_line]->l_rint(c, tp); }
static inline int ttyld_start(struct tty *tp) { return linesw[tp->t_line]->l_start(tp); }
static inline int ttyld_modem(struct tty *tp, int flag) { return linesw[tp->t_line]->l_modem(tp, flag); }

// Character classes.
extern const uint8_t char_type[256];
inline constexpr int CCLASSMASK = 0x3f;
inline constexpr int CCLASS_ALPHA = 0x40;
enum { ORDINARY = 0, CONTROL = 1, BACKSPACE = 2, NEWLINE = 3, TAB = 4, VTAB = 5, RETURN = 6 };
static inline int CCLASS(int c) { return char_type[c & 0xff] & CCLASSMASK; }
static inline bool ISALPHA(int c) { return (char_type[c & 0xff] & CCLASS_ALPHA) != 0; }

// The record's life and modes.
struct tty *ttymalloc(struct tty *tp);
struct tty *ttyalloc(void);
int ttyref(struct tty *tp);
int ttyrel(struct tty *tp);
void ttygone(struct tty *tp);
void ttyinitmode(struct tty *tp, int echo, int speed);
void ttyconsolemode(struct tty *tp, int speed);
void termioschars(struct termios *t);
void ttychars(struct tty *tp);
// The count of allocated records (kern.ttys walks them).
int tty_count(void);

// A terminal's device nodes: "tty<name>" and its init and lock nodes, and
// with TTYCREATE_CALLOUT the call-out copies "cua<name>". A null switch is
// tty_cdevsw, whose minors come from the unit allocated here. The name's
// numbers print in radix 32 ("%r").
inline constexpr int TTYCREATE_CALLOUT = 0x1;
extern struct cdevsw tty_cdevsw;
extern struct cdevsw ttys_cdevsw;
int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags, const char *fmt, ...);
// Makes the terminal gone, destroys its nodes and gives back its unit.
void ttyfree(struct tty *tp);
d_purge_t ttypurge;
d_open_t ttysopen;
d_close_t ttysclose;
d_rdwr_t ttysrdwr;
d_ioctl_t ttysioctl;

// The termios discipline.
int ttyinput(int c, struct tty *tp);
// Raw input of a line that may bypass the discipline: the count taken.
int ttyinput_raw(struct tty *tp, const uint8_t *buf, int len);
int ttread(struct tty *tp, struct uio *uio, int flag);
int ttwrite(struct tty *tp, struct uio *uio, int flag);
int ttnread(struct tty *tp);
int ttyoutput(int c, struct tty *tp);
void ttyecho(int c, struct tty *tp);
void ttyrub(int c, struct tty *tp);
void ttyrubo(struct tty *tp, int cnt);
void ttyretype(struct tty *tp);
void ttypend(struct tty *tp);
void ttyblock(struct tty *tp);
void ttyunblock(struct tty *tp);
int ttymodem(struct tty *tp, int on);
void ttwakeup(struct tty *tp);
void ttwwakeup(struct tty *tp);
int ttstart(struct tty *tp);
int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo);
// A background process of the terminal's session is stopped with sig
// (SIGTTIN, SIGTTOU): 0 to go on, EIO when it may not be stopped, or the
// sleep's error; *again when the caller must check once more.
int tty_bgstop(struct tty *tp, int sig, const char *wmesg, bool *again);
// sig to the foreground group (to its members with a controlling
// terminal under checkctty).
void tty_pgsignal(struct tty *tp, int sig, int checkctty);
void ttyinfo(struct tty *tp);
void nottystop(struct tty *tp, int rw);
int tputchar(int c, struct tty *tp);
int ttycheckoutq(struct tty *tp, int wait);
int ttywait(struct tty *tp);
void ttyflush(struct tty *tp, int rw);
int ttylclose(struct tty *tp, int flag);
int tty_open(struct cdev *dev, struct tty *tp);
int tty_close(struct tty *tp);
void ttsetwater(struct tty *tp);
void ttydtrwaitstart(struct tty *tp);
int ttydtrwaitsleep(struct tty *tp);
struct speedtab {
	int sp_speed;
	int sp_code;
};
int ttspeedtab(int speed, const struct speedtab *table);
int ttioctl(struct tty *tp, u_long cmd, void *data, int flag);
void ttyldoptim(struct tty *tp);
int ttcompat(struct tty *tp, u_long cmd, void *data, int flag);
uint32_t ttcompatgetflags(struct tty *tp);

// Device entries of a terminal's main and call-out nodes (si_drv1: the
// record).
d_open_t ttyopen;
d_close_t ttyclose;
// A descriptor's close: true at the line's last, which the caller closes.
d_rdwr_t ttyread;
d_rdwr_t ttywrite;
d_ioctl_t ttyioctl;
d_poll_t ttypoll;
d_kqfilter_t ttykqfilter;
// A reading or writing knote on one of two selection records: EINVAL for
// another filter.
struct filterops;
int tty_knote_attach(struct knote *kn, struct selinfo *rsel, struct selinfo *wsel, const struct filterops *rops,
    const struct filterops *wops, void *hook);

// Where the console multiplexer will hook in: whether the record is a
// console device (the carrier logic logs a console user off), and the
// console redirection target that a last close clears.
extern int (*tty_console_check)(struct tty *tp);
extern void (*tty_constty_release)(struct tty *tp);
// TIOCCONS: on or off for the terminal (ENXIO until a multiplexer hooks in).
extern int (*tty_constty_request)(struct tty *tp, int on, struct thread *td);

// Counters and settings.
extern long tk_nin, tk_nout, tk_rawcc, tk_cancc;
extern int drainwait, ttydebug, logoff_console_on_disconnect;

#endif
