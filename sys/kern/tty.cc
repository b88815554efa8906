// The termios line discipline: input processing and editing, job-control
// reactions, flow control and carrier, reads, output processing and
// writes, water marks, drain and flush, open and close, selection and
// kernel events; the terminal records and kern.ttys.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/unr.h"
#include "sys/platform_hooks.h"

MALLOC_DEFINE(M_TTYS, "ttys", "tty data structures");

long tk_nin, tk_nout, tk_rawcc, tk_cancc;
SYSCTL_LONG(_kern, OID_AUTO, tty_nin, CTLFLAG_RD, &tk_nin, 0, "Total TTY in characters");
SYSCTL_LONG(_kern, OID_AUTO, tty_nout, CTLFLAG_RD, &tk_nout, 0, "Total TTY out characters");
int drainwait = 300;
SYSCTL_INT(_kern, OID_AUTO, drainwait, CTLFLAG_RW, &drainwait, 0, "Output drain timeout in seconds");
int ttydebug;
SYSCTL_INT(_debug, OID_AUTO, ttydebug, CTLFLAG_RW, &ttydebug, 0, "");
int logoff_console_on_disconnect;
SYSCTL_INT(_hw_re, OID_AUTO, logoff_console_on_disconnect, CTLFLAG_RW, &logoff_console_on_disconnect, 0, "");

int (*tty_console_check)(struct tty *tp);
void (*tty_constty_release)(struct tty *tp);

const cc_t ttydefchars[20] = {
	4, _POSIX_VDISABLE, _POSIX_VDISABLE, 127, 23, 21, 18, 8, 3, 28,
	26, 25, 17, 19, 22, 15, 1, 0, 20, _POSIX_VDISABLE,
};

// Character classes: class in the low bits, CCLASS_ALPHA for the
// alternate word erase.
static constexpr uint8_t char_class(int c)
{
	uint8_t cls = ORDINARY;
	if (c == 8)
		cls = BACKSPACE;
	else if (c == 9)
		cls = TAB;
	else if (c == 10)
		cls = NEWLINE;
	else if (c == 12)
		cls = VTAB;
	else if (c == 13)
		cls = RETURN;
	else if (c < 32 || c == 127)
		cls = CONTROL;
	bool alpha = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || c >= 128;
	return (uint8_t)(cls | (alpha ? CCLASS_ALPHA : 0));
}
const uint8_t char_type[256] = {
#define C8(b) char_class(b), char_class(b + 1), char_class(b + 2), char_class(b + 3), char_class(b + 4), \
	char_class(b + 5), char_class(b + 6), char_class(b + 7)
#define C64(b) C8(b), C8(b + 8), C8(b + 16), C8(b + 24), C8(b + 32), C8(b + 40), C8(b + 48), C8(b + 56)
	C64(0), C64(64), C64(128), C64(192)
#undef C64
#undef C8
};

// ---- Records, modes and the global list.

static struct mtx tty_list_mutex;
static TAILQ_HEAD(, tty) tty_list = TAILQ_HEAD_INITIALIZER(tty_list);
static int tty_list_ready;
static int tty_nrecords;

static void tty_list_init(void)
{
	if (!tty_list_ready) {
		mtx_init(&tty_list_mutex, "ttylist", nullptr, MTX_DEF);
		tty_list_ready = 1;
	}
}

void termioschars(struct termios *t) { bcopy(ttydefchars, t->c_cc, sizeof(t->c_cc)); }
void ttychars(struct tty *tp) { termioschars(&tp->t_termios); }

void ttyinitmode(struct tty *tp, int echo, int speed)
{
	if (speed == 0)
		speed = TTYDEF_SPEED;
	struct termios *t = &tp->t_init_in;
	t->c_iflag = TTYDEF_IFLAG;
	t->c_oflag = TTYDEF_OFLAG;
	t->c_cflag = TTYDEF_CFLAG;
	t->c_lflag = echo ? TTYDEF_LFLAG_ECHO : TTYDEF_LFLAG_NOECHO;
	t->c_ispeed = t->c_ospeed = (speed_t)speed;
	termioschars(t);
	tp->t_init_out = *t;
	tp->t_termios = *t;
}

void ttyconsolemode(struct tty *tp, int speed)
{
	ttyinitmode(tp, 1, speed);
	tp->t_init_in.c_cflag |= CLOCAL;
	tp->t_init_out.c_cflag |= CLOCAL;
	tp->t_termios.c_cflag |= CLOCAL;
	tp->t_lock_out.c_cflag = tp->t_lock_in.c_cflag = CLOCAL;
	tp->t_lock_out.c_ispeed = tp->t_lock_in.c_ispeed = (speed_t)speed;
	tp->t_lock_out.c_ospeed = tp->t_lock_in.c_ospeed = (speed_t)speed;
	if (speed == 0)
		tp->t_lock_out.c_ispeed = tp->t_lock_in.c_ispeed = tp->t_lock_out.c_ospeed = tp->t_lock_in.c_ospeed =
		    TTYDEF_SPEED;
}

static void tty_dtrwait_end(void *arg);

struct tty *ttymalloc(struct tty *tp)
{
	if (tp != nullptr)
		return tp;
	tty_list_init();
	tp = (struct tty *)malloc(sizeof(*tp), M_TTYS, M_WAITOK | M_ZERO);
	mtx_init(&tp->t_mtx, "tty", nullptr, MTX_DEF);
	tp->t_refcnt = 1;
	tp->t_timeout = -1;
	tp->t_dtr_wait = 3 * hz;
	callout_init(&tp->t_dtrwait_callout, 0);
	ttyinitmode(tp, 0, 0);
	knlist_init(&tp->t_rsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
	knlist_init(&tp->t_wsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
	mtx_lock(&tty_list_mutex);
	TAILQ_INSERT_TAIL(&tty_list, tp, t_list);
	tty_nrecords++;
	mtx_unlock(&tty_list_mutex);
	return tp;
}

struct tty *ttyalloc(void) { return ttymalloc(nullptr); }

int ttyref(struct tty *tp)
{
	mtx_lock(&tp->t_mtx);
	int i = ++tp->t_refcnt;
	mtx_unlock(&tp->t_mtx);
	return i;
}

int ttyrel(struct tty *tp)
{
	mtx_lock(&tty_list_mutex);
	mtx_lock(&tp->t_mtx);
	if (tp->t_refcnt <= 0)
		panic("ttyrel(): tp->t_refcnt <= 0");
	int i = --tp->t_refcnt;
	if (i != 0) {
		mtx_unlock(&tp->t_mtx);
		mtx_unlock(&tty_list_mutex);
		return i;
	}
	TAILQ_REMOVE(&tty_list, tp, t_list);
	tty_nrecords--;
	mtx_unlock(&tp->t_mtx);
	mtx_unlock(&tty_list_mutex);
	callout_stop(&tp->t_dtrwait_callout);
	knlist_destroy(&tp->t_rsel.si_note);
	knlist_destroy(&tp->t_wsel.si_note);
	mtx_destroy(&tp->t_mtx);
	free(tp, M_TTYS);
	return 0;
}

int tty_count(void)
{
	tty_list_init();
	mtx_lock(&tty_list_mutex);
	int n = tty_nrecords;
	mtx_unlock(&tty_list_mutex);
	return n;
}

void ttygone(struct tty *tp)
{
	tp->t_state |= TS_GONE;
	wakeup(&tp->t_dtr_wait);
	wakeup(&tp->t_rawq);
	wakeup(&tp->t_outq);
	wakeup(&tp->t_outq.c_cf);
	wakeup(&tp->t_actout);
	wakeup(tp);
	ttwakeup(tp);
	ttwwakeup(tp);
	if (tp->t_purge != nullptr)
		tp->t_purge(tp);
}

// ---- Helpers.

static bool isctty(struct proc *p, struct tty *tp)
{
	return p->p_pgrp != nullptr && p->p_pgrp->pg_session == tp->t_session && (p->p_flag & P_CONTROLT);
}

static bool isbackground(struct proc *p, struct tty *tp)
{
	return isctty(p, tp) && p->p_pgrp != tp->t_pgrp;
}

// Sends sig to the terminal's foreground group.
void tty_pgsignal(struct tty *tp, int sig, int checkctty)
{
	struct pgrp *pg = tp->t_pgrp;
	if (pg == nullptr)
		return;
	mtx_lock(&pg->pg_mtx);
	pgsignal(pg, sig, checkctty);
	mtx_unlock(&pg->pg_mtx);
}

static void proc_group_signal(struct proc *p, int sig)
{
	struct pgrp *pg = p->p_pgrp;
	mtx_lock(&pg->pg_mtx);
	pgsignal(pg, sig, 1);
	mtx_unlock(&pg->pg_mtx);
}

// The calling thread ignores or blocks sig.
static bool sig_ignored_or_blocked(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	bool r = SIGISMEMBER(p->p_sigacts->ps_sigignore, sig) || SIGISMEMBER(td->td_sigmask, sig);
	PROC_UNLOCK(p);
	return r;
}

// The background rule shared by reads, writes and the setting ioctls:
// 0 to go on, EIO when the process may not be stopped, or the sleep's
// error; *again when the caller must check once more.
int tty_bgstop(struct tty *tp, int sig, const char *wmesg, bool *again)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	*again = false;
	if (!isbackground(p, tp))
		return 0;
	if ((p->p_flag & P_PPWAIT) || sig_ignored_or_blocked(td, sig))
		return sig == SIGTTIN ? EIO : 0;
	if (p->p_pgrp->pg_jobc == 0)
		return EIO;
	proc_group_signal(p, sig);
	int error = ttysleep(tp, &tp->t_gen /* lbolt stand-in */, TTIPRI | PCATCH, wmesg, hz);
	if (error != 0 && error != EWOULDBLOCK)
		return error;
	*again = true;
	return 0;
}

int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo)
{
	int gen = tp->t_gen;
	int error = tsleep(chan, pri, wmesg, timo);
	if (tty_gone(tp))
		return ENXIO;
	if (error != 0)
		return error;
	return tp->t_gen == gen ? 0 : ERESTART;
}

int ttstart(struct tty *tp)
{
	if (tp->t_oproc != nullptr)
		tp->t_oproc(tp);
	return 0;
}

void nottystop(struct tty *, int) {}

static int ttyrestart(struct tty *tp)
{
	tp->t_state &= ~TS_TTSTOP;
	tp->t_termios.c_lflag &= ~FLUSHO;
	ttstart(tp);
	return 0;
}

static int tty_rawpluscan(const struct tty *tp) { return tp->t_rawq.c_cc + tp->t_canq.c_cc; }

// ---- Input.

static void tty_overflow_bell(struct tty *tp)
{
	if (ISSET(tp->t_termios.c_iflag, IMAXBEL) && tp->t_outq.c_cc < tp->t_ohiwat)
		ttyoutput(7, tp);
}

static int ttyinput_end(int c, struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	if (ISSET(tp->t_state, TS_TTSTOP) && !ISSET(t->c_iflag, IXANY) && t->c_cc[VSTART] != t->c_cc[VSTOP])
		return 0;
	(void)c;
	return ttyrestart(tp);
}

// The raw fast path of a line that may bypass the discipline
// (TS_CAN_BYPASS_L_RINT: no editing, echo, signals, flow characters or
// input mapping): the characters go onto the raw queue as they are, with
// one wake-up for all of them. The caller keeps within TTYHOG; what the
// queue could not take is not counted.
int ttyinput_raw(struct tty *tp, const uint8_t *buf, int len)
{
	KASSERT(ISSET(tp->t_state, TS_CAN_BYPASS_L_RINT), ("ttyinput_raw: %p may not bypass", tp));
	if (len <= 0)
		return 0;
	if (tty_rawpluscan(tp) + len > tp->t_ihiwat - 3 &&
	    (ISSET(tp->t_termios.c_cflag, CRTS_IFLOW) || ISSET(tp->t_termios.c_iflag, IXOFF)) &&
	    !ISSET(tp->t_state, TS_TBLOCK))
		ttyblock(tp);
	int n = len - b_to_q(buf, len, &tp->t_rawq);
	tk_rawcc += n;
	tp->t_rawcc += n;
	tk_nin += n;
	ttwakeup(tp);
	ttyinput_end(0, tp);
	return n;
}

int ttyinput(int c, struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	tcflag_t iflag = t->c_iflag, lflag = t->c_lflag;
	cc_t *cc = t->c_cc;
	int i, err;

	random_harvest(&c, sizeof(c), 1, 0, RANDOM_KEYBOARD);
	if (ISSET(lflag, PENDIN))
		ttypend(tp);
	if (ISSET(lflag, ICANON)) {
		++tk_cancc;
		++tp->t_cancc;
	} else {
		++tk_rawcc;
		++tp->t_rawcc;
	}
	++tk_nin;

	// Input flow control: block before the queues are full.
	if (tty_rawpluscan(tp) > tp->t_ihiwat - 3 && (!ISSET(lflag, ICANON) || tp->t_canq.c_cc != 0) &&
	    (ISSET(t->c_cflag, CRTS_IFLOW) || ISSET(iflag, IXOFF)) && !ISSET(tp->t_state, TS_TBLOCK))
		ttyblock(tp);

	err = c & TTY_ERRORMASK;
	if (err) {
		c &= ~TTY_ERRORMASK;
		bool mark = false;
		if (err & TTY_BI) {
			if (ISSET(iflag, IGNBRK))
				return 0;
			if (ISSET(iflag, BRKINT)) {
				ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
				tty_pgsignal(tp, SIGINT, 1);
				return ttyinput_end(c, tp);
			}
			if (ISSET(iflag, PARMRK))
				mark = true;
		} else if (((err & TTY_PE) && ISSET(iflag, INPCK)) || (err & TTY_FE)) {
			if (ISSET(iflag, IGNPAR))
				return 0;
			if (ISSET(iflag, PARMRK))
				mark = true;
			else
				c = 0;
		}
		if (mark) {
			if (tty_rawpluscan(tp) > TTYHOG - 3) {
				tty_overflow_bell(tp);
				return ttyinput_end(c, tp);
			}
			putc(0377 | TTY_QUOTE, &tp->t_rawq);
			putc(0 | TTY_QUOTE, &tp->t_rawq);
			putc(c | TTY_QUOTE, &tp->t_rawq);
			return ttyinput_end(c, tp);
		}
	}

	if (!ISSET(tp->t_state, TS_TYPEN) && ISSET(iflag, ISTRIP))
		c &= ~0x80;
	if (!ISSET(lflag, EXTPROC)) {
		if (ISSET(tp->t_state, TS_LNCH)) {
			c |= TTY_QUOTE;
			tp->t_state &= ~TS_LNCH;
		}
		if (ISSET(lflag, IEXTEN)) {
			if (CCEQ(cc[VLNEXT], c)) {
				if (ISSET(lflag, ECHO)) {
					if (ISSET(lflag, ECHOE)) {
						ttyoutput('^', tp);
						ttyoutput('\b', tp);
					} else {
						ttyecho(c, tp);
					}
				}
				tp->t_state |= TS_LNCH;
				return ttyinput_end(c, tp);
			}
			if (CCEQ(cc[VDISCARD], c)) {
				if (ISSET(lflag, FLUSHO)) {
					t->c_lflag &= ~FLUSHO;
				} else {
					ttyflush(tp, FWRITE_FLUSH);
					ttyecho(c, tp);
					if (tp->t_rawq.c_cc + tp->t_canq.c_cc)
						ttyretype(tp);
					t->c_lflag |= FLUSHO;
				}
				ttstart(tp);
				return 0;
			}
		}
		if (ISSET(lflag, ISIG)) {
			if (CCEQ(cc[VINTR], c) || CCEQ(cc[VQUIT], c)) {
				if (!ISSET(lflag, NOFLSH))
					ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
				ttyecho(c, tp);
				tty_pgsignal(tp, CCEQ(cc[VINTR], c) ? SIGINT : SIGQUIT, 1);
				return ttyinput_end(c, tp);
			}
			if (CCEQ(cc[VSUSP], c)) {
				if (!ISSET(lflag, NOFLSH))
					ttyflush(tp, FREAD_FLUSH);
				ttyecho(c, tp);
				tty_pgsignal(tp, SIGTSTP, 1);
				return ttyinput_end(c, tp);
			}
		}
		if (ISSET(iflag, IXON)) {
			if (CCEQ(cc[VSTOP], c)) {
				if (!ISSET(tp->t_state, TS_TTSTOP)) {
					tp->t_state |= TS_TTSTOP;
					if (tp->t_stop != nullptr)
						tp->t_stop(tp, 0);
					return 0;
				}
				if (!CCEQ(cc[VSTART], c))
					return 0;
				// VSTART equal to VSTOP: toggles.
				return ttyinput_end(c, tp);
			}
			if (CCEQ(cc[VSTART], c))
				return ttyrestart(tp);
		}
		if (c == '\r') {
			if (ISSET(iflag, IGNCR))
				return 0;
			if (ISSET(iflag, ICRNL))
				c = '\n';
		} else if (c == '\n' && ISSET(iflag, INLCR)) {
			c = '\r';
		}
	}

	if (!ISSET(lflag, EXTPROC) && ISSET(lflag, ICANON)) {
		bool anyerase = ISSET(iflag, IANYERASE) && (c == 8 || c == 127);
		if (CCEQ(cc[VERASE], c) || CCEQ(cc[VERASE2], c) ||
		    (anyerase && ((cc[VERASE] == 8 || cc[VERASE] == 127) || (cc[VERASE2] == 8 || cc[VERASE2] == 127)))) {
			if (tp->t_rawq.c_cc)
				ttyrub(unputc(&tp->t_rawq), tp);
			return ttyinput_end(c, tp);
		}
		if (CCEQ(cc[VKILL], c)) {
			if (ISSET(lflag, ECHOKE) && tp->t_rawq.c_cc == tp->t_rocount && !ISSET(lflag, ECHOPRT)) {
				while (tp->t_rawq.c_cc)
					ttyrub(unputc(&tp->t_rawq), tp);
			} else {
				ttyecho(c, tp);
				if (ISSET(lflag, ECHOK) || ISSET(lflag, ECHOKE))
					ttyecho('\n', tp);
				ndflush(&tp->t_rawq, tp->t_rawq.c_cc);
				tp->t_rocount = 0;
			}
			tp->t_state &= ~TS_LOCAL;
			return ttyinput_end(c, tp);
		}
		if (CCEQ(cc[VWERASE], c) && ISSET(lflag, IEXTEN)) {
			int ctype;
			// Trailing blanks and tabs first.
			while ((c = unputc(&tp->t_rawq)) == ' ' || c == '\t')
				ttyrub(c, tp);
			if (c == -1)
				return ttyinput_end(c, tp);
			// The last character of the word.
			ttyrub(c, tp);
			c = unputc(&tp->t_rawq);
			if (c == -1)
				return ttyinput_end(c, tp);
			if (c == ' ' || c == '\t') {
				putc(c, &tp->t_rawq);
				return ttyinput_end(c, tp);
			}
			ctype = ISALPHA(c);
			do {
				ttyrub(c, tp);
				c = unputc(&tp->t_rawq);
				if (c == -1)
					return ttyinput_end(c, tp);
			} while (c != ' ' && c != '\t' && (!ISSET(lflag, ALTWERASE) || ISALPHA(c) == ctype));
			putc(c, &tp->t_rawq);
			return ttyinput_end(c, tp);
		}
		if (CCEQ(cc[VREPRINT], c) && ISSET(lflag, IEXTEN)) {
			ttyretype(tp);
			return ttyinput_end(c, tp);
		}
		if (CCEQ(cc[VSTATUS], c) && ISSET(lflag, IEXTEN)) {
			if (ISSET(lflag, ISIG))
				tty_pgsignal(tp, SIGINFO, 1);
			if (!ISSET(lflag, NOKERNINFO))
				ttyinfo(tp);
			return ttyinput_end(c, tp);
		}
	}

	// Store it. A marked 0377 takes two places: with one left it is an
	// overflow, or the reader would get a lone mark.
	bool doubled = c == 0377 && ISSET(iflag, PARMRK) && !ISSET(iflag, ISTRIP) &&
	    (iflag & (IGNBRK | IGNPAR)) != (IGNBRK | IGNPAR);
	if (tty_rawpluscan(tp) >= TTYHOG - (doubled ? 1 : 0)) {
		tty_overflow_bell(tp);
		return ttyinput_end(c, tp);
	}
	if (doubled)
		putc(0377 | TTY_QUOTE, &tp->t_rawq);
	if (putc(c, &tp->t_rawq) >= 0) {
		if (!ISSET(lflag, ICANON)) {
			ttwakeup(tp);
			ttyecho(c, tp);
			return ttyinput_end(c, tp);
		}
		bool brk = c == '\n' || CCEQ(cc[VEOF], c) || CCEQ(cc[VEOL], c) || (CCEQ(cc[VEOL2], c) && ISSET(lflag, IEXTEN));
		if (brk) {
			tp->t_rocount = 0;
			catq(&tp->t_rawq, &tp->t_canq);
			ttwakeup(tp);
		} else if (tp->t_rocount++ == 0) {
			tp->t_rocol = tp->t_column;
		}
		if (ISSET(tp->t_state, TS_ERASE)) {
			// The closing slash of a printed erase.
			tp->t_state &= ~TS_ERASE;
			ttyoutput('/', tp);
		}
		i = tp->t_column;
		ttyecho(c, tp);
		if (CCEQ(cc[VEOF], c) && ISSET(lflag, ECHO)) {
			// Back over the echo of the end-of-file character.
			i = tp->t_column - i;
			if (i > 2)
				i = 2;
			while (i-- > 0)
				ttyoutput('\b', tp);
		}
	}
	return ttyinput_end(c, tp);
}

void ttyecho(int c, struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	if (!ISSET(tp->t_state, TS_CNTTB))
		t->c_lflag &= ~FLUSHO;
	if ((!ISSET(t->c_lflag, ECHO) && (c != '\n' || !ISSET(t->c_lflag, ECHONL))) || ISSET(t->c_lflag, EXTPROC))
		return;
	if (ISSET(t->c_lflag, ECHOCTL) &&
	    ((((c & TTY_CHARMASK) <= 037) && c != '\t' && c != '\n') || (c & TTY_CHARMASK) == 0177)) {
		ttyoutput('^', tp);
		c &= TTY_CHARMASK;
		if (c == 0177)
			c = '?';
		else
			c += 'A' - 1;
	}
	ttyoutput(c, tp);
}

void ttyrubo(struct tty *tp, int cnt)
{
	while (cnt-- > 0) {
		ttyoutput('\b', tp);
		ttyoutput(' ', tp);
		ttyoutput('\b', tp);
	}
}

void ttyrub(int c, struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	if (!ISSET(t->c_lflag, ECHO) || ISSET(t->c_lflag, EXTPROC))
		return;
	t->c_lflag &= ~FLUSHO;
	if (ISSET(t->c_lflag, ECHOE)) {
		if (tp->t_rocount == 0) {
			// Output went on since the line began: retype it.
			ttyretype(tp);
			return;
		}
		if (c == ('\t' | TTY_QUOTE) || c == ('\n' | TTY_QUOTE)) {
			ttyrubo(tp, 2);
		} else {
			int cls = CCLASS(c &= TTY_CHARMASK);
			switch (cls) {
			case ORDINARY:
				ttyrubo(tp, 1);
				break;
			case BACKSPACE:
			case CONTROL:
			case NEWLINE:
			case RETURN:
			case VTAB:
				if (ISSET(t->c_lflag, ECHOCTL))
					ttyrubo(tp, 2);
				break;
			case TAB: {
				if (tp->t_rocount < tp->t_rawq.c_cc) {
					ttyretype(tp);
					return;
				}
				// The column the line reaches without the tab:
				// echo it silently from where the echo began.
				int savecol = tp->t_column;
				tp->t_state |= TS_CNTTB;
				t->c_lflag |= FLUSHO;
				tp->t_column = tp->t_rocol;
				uint8_t *cp = tp->t_rawq.c_cf;
				int tabc = cp != nullptr ? *cp : 0;
				for (; cp != nullptr; cp = nextc(&tp->t_rawq, cp, &tabc))
					ttyecho(tabc, tp);
				t->c_lflag &= ~FLUSHO;
				tp->t_state &= ~TS_CNTTB;
				savecol -= tp->t_column;
				tp->t_column += savecol;
				if (savecol > 8)
					savecol = 8;
				while (--savecol >= 0)
					ttyoutput('\b', tp);
				break;
			}
			default:
				printf("ttyrub: would panic c = %d, val = %d\n", c, cls);
				break;
			}
		}
	} else if (ISSET(t->c_lflag, ECHOPRT)) {
		if (!ISSET(tp->t_state, TS_ERASE)) {
			tp->t_state |= TS_ERASE;
			ttyoutput('\\', tp);
		}
		ttyecho(c, tp);
	} else {
		ttyecho(t->c_cc[VERASE], tp);
	}
	--tp->t_rocount;
}

void ttyretype(struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	if (t->c_cc[VREPRINT] != _POSIX_VDISABLE)
		ttyecho(t->c_cc[VREPRINT], tp);
	ttyoutput('\n', tp);
	int c;
	uint8_t *cp = tp->t_canq.c_cf;
	for (c = cp != nullptr ? *cp : 0; cp != nullptr; cp = nextc(&tp->t_canq, cp, &c))
		ttyecho(c, tp);
	cp = tp->t_rawq.c_cf;
	for (c = cp != nullptr ? *cp : 0; cp != nullptr; cp = nextc(&tp->t_rawq, cp, &c))
		ttyecho(c, tp);
	tp->t_state &= ~TS_ERASE;
	tp->t_rocount = tp->t_rawq.c_cc;
	tp->t_rocol = 0;
}

void ttypend(struct tty *tp)
{
	tp->t_termios.c_lflag &= ~PENDIN;
	tp->t_state |= TS_TYPEN;
	struct clist tq;
	clist_detach(&tp->t_rawq, &tq);
	int c;
	while ((c = getc(&tq)) >= 0)
		ttyinput(c, tp);
	tp->t_state &= ~TS_TYPEN;
}

void ttyblock(struct tty *tp)
{
	tp->t_state |= TS_TBLOCK;
	cc_t stop = tp->t_termios.c_cc[VSTOP];
	if (ISSET(tp->t_termios.c_iflag, IXOFF) && stop != _POSIX_VDISABLE && putc(stop, &tp->t_outq) != 0)
		tp->t_state &= ~TS_TBLOCK;
	ttstart(tp);
}

void ttyunblock(struct tty *tp)
{
	tp->t_state &= ~TS_TBLOCK;
	cc_t start = tp->t_termios.c_cc[VSTART];
	if (ISSET(tp->t_termios.c_iflag, IXOFF) && start != _POSIX_VDISABLE && putc(start, &tp->t_outq) != 0)
		tp->t_state |= TS_TBLOCK;
	ttstart(tp);
}

int ttymodem(struct tty *tp, int flag)
{
	if (ISSET(tp->t_state, TS_CARR_ON) && ISSET(tp->t_termios.c_cflag, CCAR_OFLOW)) {
		// Carrier as flow control.
		if (flag) {
			tp->t_state &= ~(TS_CAR_OFLOW | TS_TTSTOP);
			ttstart(tp);
		} else if (!ISSET(tp->t_state, TS_CAR_OFLOW)) {
			tp->t_state |= TS_CAR_OFLOW | TS_TTSTOP;
			if (tp->t_stop != nullptr)
				tp->t_stop(tp, 0);
		}
		return 1;
	}
	if (flag) {
		tp->t_state |= TS_CARR_ON;
		if (!ISSET(tp->t_state, TS_ZOMBIE))
			tp->t_state |= TS_CONNECTED;
		wakeup(tp);
		ttwakeup(tp);
		ttwwakeup(tp);
		return 1;
	}
	tp->t_state &= ~TS_CARR_ON;
	bool console = logoff_console_on_disconnect && tty_console_check != nullptr && tty_console_check(tp);
	if (ISSET(tp->t_state, TS_ISOPEN) && (!ISSET(tp->t_termios.c_cflag, CLOCAL) || console)) {
		tp->t_state &= ~TS_CONNECTED;
		tp->t_state |= TS_ZOMBIE;
		if (tp->t_session != nullptr) {
			sx_slock(&proctree_lock);
			struct proc *leader = tp->t_session->s_leader;
			if (leader != nullptr) {
				PROC_LOCK(leader);
				psignal(leader, SIGHUP);
				PROC_UNLOCK(leader);
			}
			sx_sunlock(&proctree_lock);
		}
		ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
		return 0;
	}
	return 1;
}

void ttwakeup(struct tty *tp)
{
	if (tp->t_wakeup_busy)
		return;
	tp->t_wakeup_busy = 1;
	if (SEL_WAITING(&tp->t_rsel))
		selwakeuppri(&tp->t_rsel, TTIPRI);
	if (ISSET(tp->t_state, TS_ASYNC) && tp->t_sigio != nullptr)
		pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
	wakeup(&tp->t_rawq);
	KNOTE_UNLOCKED(&tp->t_rsel.si_note, 0);
	tp->t_wakeup_busy = 0;
}

void ttwwakeup(struct tty *tp)
{
	if (SEL_WAITING(&tp->t_wsel) && tp->t_outq.c_cc <= tp->t_olowat)
		selwakeuppri(&tp->t_wsel, TTOPRI);
	if (ISSET(tp->t_state, TS_ASYNC) && tp->t_sigio != nullptr)
		pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
	if ((tp->t_state & (TS_BUSY | TS_SO_OCOMPLETE)) == TS_SO_OCOMPLETE && tp->t_outq.c_cc == 0) {
		tp->t_state &= ~TS_SO_OCOMPLETE;
		wakeup(&tp->t_outq.c_cf);
	}
	if (ISSET(tp->t_state, TS_SO_OLOWAT) && tp->t_outq.c_cc <= tp->t_olowat) {
		tp->t_state &= ~TS_SO_OLOWAT;
		wakeup(&tp->t_outq);
	}
	KNOTE_UNLOCKED(&tp->t_wsel.si_note, 0);
}

int ttnread(struct tty *tp)
{
	if (ISSET(tp->t_termios.c_lflag, PENDIN))
		ttypend(tp);
	int nread = tp->t_canq.c_cc;
	if (!ISSET(tp->t_termios.c_lflag, ICANON)) {
		nread += tp->t_rawq.c_cc;
		if (nread < tp->t_termios.c_cc[VMIN] && tp->t_termios.c_cc[VTIME] == 0)
			nread = 0;
	}
	return nread;
}

// ---- Reads.

int ttread(struct tty *tp, struct uio *uio, int flag)
{
	struct termios *t = &tp->t_termios;
	struct clist *qp;
	int c, error = 0, first = 1, has_stime = 0, last_cc = 0;
	long slp = 0;
	struct timeval stime = {};
	struct proc *p = curthread->td_proc;

loop:
	tcflag_t lflag = t->c_lflag;
	if (ISSET(lflag, PENDIN)) {
		ttypend(tp);
		lflag = t->c_lflag;
	}
	// A background reader stops.
	if (isbackground(p, tp)) {
		bool again;
		if ((error = tty_bgstop(tp, SIGTTIN, "ttybg2", &again)) != 0)
			return error;
		if (again)
			goto loop;
	}
	if (ISSET(tp->t_state, TS_ZOMBIE))
		return 0;

	qp = ISSET(lflag, ICANON) ? &tp->t_canq : &tp->t_rawq;
	if (flag & IO_NDELAY) {
		if (qp->c_cc > 0)
			goto read;
		if (!ISSET(lflag, ICANON) && t->c_cc[VMIN] == 0)
			return 0;
		return EWOULDBLOCK;
	}
	if (!ISSET(lflag, ICANON)) {
		int m = t->c_cc[VMIN];
		long t_tenths = t->c_cc[VTIME];
		struct timeval timecopy;
		if (t_tenths == 0) {
			if (qp->c_cc < m)
				goto sleep;
			if (qp->c_cc > 0)
				goto read;
			return 0;
		}
		t_tenths *= 100000;   // microseconds
		if (m > 0) {
			if (qp->c_cc <= 0)
				goto sleep;
			if (qp->c_cc >= m)
				goto read;
			getmicrotime(&timecopy);
			if (!has_stime) {
				// The inter-character timer starts at the first character.
				has_stime = 1;
				stime = timecopy;
				slp = t_tenths;
			} else if (qp->c_cc > last_cc) {
				// Restarted whenever the count grew.
				stime = timecopy;
				slp = t_tenths;
			} else {
				slp = t_tenths - ((timecopy.tv_sec - stime.tv_sec) * 1000000L + (timecopy.tv_usec - stime.tv_usec));
				if (slp <= 0)
					goto read;
			}
			last_cc = qp->c_cc;
		} else {
			if (qp->c_cc > 0)
				goto read;
			getmicrotime(&timecopy);
			if (!has_stime) {
				has_stime = 1;
				stime = timecopy;
				slp = t_tenths;
			} else {
				slp = t_tenths - ((timecopy.tv_sec - stime.tv_sec) * 1000000L + (timecopy.tv_usec - stime.tv_usec));
				if (slp <= 0)
					return 0;
			}
		}
		// Ticks, rounded up.
		slp = (slp * hz + 999999) / 1000000;
		if (slp <= 0)
			slp = 1;
		goto sleep;
	}
	if (qp->c_cc <= 0) {
	sleep:
		error = ttysleep(tp, &tp->t_rawq, TTIPRI | PCATCH, ISSET(tp->t_state, TS_CONNECTED) ? "ttyin" : "ttyhup",
		    (int)slp);
		if (error == EWOULDBLOCK)
			error = 0;
		else if (error != 0)
			return error;
		goto loop;
	}

read:
	if (!ISSET(lflag, ICANON) && !ISSET(lflag, ISIG)) {
		// Blocks straight to the caller.
		uint8_t ibuf[IBUFSIZ];
		while (uio->uio_resid > 0 && qp->c_cc > 0) {
			int icc = uio->uio_resid < IBUFSIZ ? uio->uio_resid : IBUFSIZ;
			icc = q_to_b(qp, ibuf, icc);
			if (icc <= 0)
				break;
			error = uiomove(ibuf, icc, uio);
			if (error != 0)
				break;
		}
		goto out;
	}
	while ((c = getc(qp)) >= 0) {
		if (CCEQ(t->c_cc[VDSUSP], c) && ISSET(lflag, IEXTEN) && ISSET(lflag, ISIG)) {
			tty_pgsignal(tp, SIGTSTP, 1);
			if (first) {
				error = ttysleep(tp, &tp->t_gen, TTIPRI | PCATCH, "ttybg3", hz);
				if (error != 0 && error != EWOULDBLOCK)
					break;
				error = 0;
				goto loop;
			}
			break;
		}
		if (CCEQ(t->c_cc[VEOF], c) && ISSET(lflag, ICANON))
			break;
		error = ureadc(c & TTY_CHARMASK, uio);
		if (error != 0)
			break;
		if (uio->uio_resid == 0)
			break;
		if (ISSET(lflag, ICANON) &&
		    (c == '\n' || CCEQ(t->c_cc[VEOL], c) || (CCEQ(t->c_cc[VEOL2], c) && ISSET(lflag, IEXTEN))))
			break;
		first = 0;
	}
out:
	if (ISSET(tp->t_state, TS_TBLOCK) && tty_rawpluscan(tp) <= tp->t_ilowat)
		ttyunblock(tp);
	return error;
}

// ---- Output.

int ttyoutput(int c, struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	tcflag_t oflag = t->c_oflag;
	if (!ISSET(oflag, OPOST)) {
		if (ISSET(t->c_lflag, FLUSHO))
			return -1;
		if (putc(c, &tp->t_outq))
			return c;
		tk_nout++;
		tp->t_outcc++;
		return -1;
	}
	c &= TTY_CHARMASK;
	if (c == '\t' && ISSET(oflag, OXTABS) && !ISSET(t->c_lflag, EXTPROC)) {
		int col = tp->t_column;
		int n = 8 - (col & 7);
		if (!ISSET(t->c_lflag, FLUSHO)) {
			static const uint8_t blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
			int notout = b_to_q(blanks, n, &tp->t_outq);
			n -= notout;
			tk_nout += n;
			tp->t_outcc += n;
		}
		tp->t_column += n;
		return n == 0 ? c : -1;
	}
	if (c == 04 && ISSET(oflag, ONOEOT))
		return -1;
	if (c == '\n' && ISSET(oflag, ONLCR)) {
		tk_nout++;
		tp->t_outcc++;
		if (!ISSET(t->c_lflag, FLUSHO) && putc('\r', &tp->t_outq))
			return c;
	} else if (c == '\r' && ISSET(oflag, OCRNL)) {
		c = '\n';
	} else if (c == '\r' && ISSET(oflag, ONOCR) && tp->t_column == 0) {
		return -1;
	}
	tk_nout++;
	tp->t_outcc++;
	if (!ISSET(t->c_lflag, FLUSHO) && putc(c, &tp->t_outq))
		return c;
	int col = tp->t_column;
	switch (CCLASS(c)) {
	case BACKSPACE:
		if (col > 0)
			--col;
		break;
	case CONTROL:
	case VTAB:
		break;
	case NEWLINE:
		if (ISSET(oflag, ONLCR | ONLRET))
			col = 0;
		break;
	case RETURN:
		col = 0;
		break;
	case ORDINARY:
		++col;
		break;
	case TAB:
		col = (col + 8) & ~7;
		break;
	}
	tp->t_column = col;
	return -1;
}

// No block was free for output: start the line and wait a while for one
// (0: try again).
static int ttwait_output_block(struct tty *tp, int flag, const char *wmesg)
{
	ttstart(tp);
	if (flag & IO_NDELAY)
		return EWOULDBLOCK;
	int error = ttysleep(tp, &tp->t_gen, TTOPRI | PCATCH, wmesg, hz);
	return error == EWOULDBLOCK ? 0 : error;
}

int ttwrite(struct tty *tp, struct uio *uio, int flag)
{
	struct termios *t = &tp->t_termios;
	uint8_t obuf[OBUFSIZ];
	uint8_t *cp = nullptr;
	int cc = 0, ce, i, hiwat = tp->t_ohiwat, error = 0;
	int cnt = uio->uio_resid;
	struct proc *p = curthread->td_proc;

loop:
	if (ISSET(tp->t_state, TS_ZOMBIE)) {
		if (uio->uio_resid == cnt)
			error = EIO;
		goto out;
	}
	if (!ISSET(tp->t_state, TS_CONNECTED)) {
		if (flag & IO_NDELAY) {
			error = EWOULDBLOCK;
			goto out;
		}
		error = ttysleep(tp, tp, TTIPRI | PCATCH, "ttywdcd", 0);
		if (error != 0)
			goto out;
		goto loop;
	}
	if (isbackground(p, tp) && ISSET(t->c_lflag, TOSTOP) && !(p->p_flag & P_PPWAIT) &&
	    !sig_ignored_or_blocked(curthread, SIGTTOU)) {
		if (p->p_pgrp->pg_jobc == 0) {
			error = EIO;
			goto out;
		}
		proc_group_signal(p, SIGTTOU);
		error = ttysleep(tp, &tp->t_gen, TTIPRI | PCATCH, "ttybg4", hz);
		if (error != 0 && error != EWOULDBLOCK)
			goto out;
		error = 0;
		goto loop;
	}
	while (uio->uio_resid > 0 || cc > 0) {
		if (ISSET(t->c_lflag, FLUSHO)) {
			uio->uio_resid = 0;
			return 0;
		}
		if (tp->t_outq.c_cc > hiwat)
			goto ovhiwat;
		if (cc == 0) {
			cc = uio->uio_resid < OBUFSIZ ? uio->uio_resid : OBUFSIZ;
			cp = obuf;
			error = uiomove(cp, cc, uio);
			if (error != 0) {
				cc = 0;
				break;
			}
		}
		while (cc > 0) {
			if (!ISSET(t->c_oflag, OPOST)) {
				ce = cc;
			} else {
				ce = 0;
				while (ce < cc && CCLASS(cp[ce]) == ORDINARY)
					ce++;
				if (ce == 0) {
					tp->t_rocount = 0;
					if (ttyoutput(*cp, tp) >= 0) {
						// No block for it.
						error = ttwait_output_block(tp, flag, "ttybf1");
						if (error != 0)
							goto out;
						goto loop;
					}
					cp++;
					cc--;
					if (ISSET(t->c_lflag, FLUSHO) || tp->t_outq.c_cc > hiwat)
						goto ovhiwat;
					continue;
				}
			}
			tp->t_rocount = 0;
			i = b_to_q(cp, ce, &tp->t_outq);
			ce -= i;
			tp->t_column += ce;
			cp += ce;
			cc -= ce;
			tk_nout += ce;
			tp->t_outcc += ce;
			if (i > 0) {
				error = ttwait_output_block(tp, flag, "ttybf2");
				if (error != 0)
					goto out;
				goto loop;
			}
			if (ISSET(t->c_lflag, FLUSHO) || tp->t_outq.c_cc > hiwat)
				break;
		}
		ttstart(tp);
	}
out:
	// What was copied in but not queued goes back to the caller's count.
	uio->uio_resid += cc;
	return error;

ovhiwat:
	ttstart(tp);
	if (tp->t_outq.c_cc <= hiwat)
		goto loop;
	if (flag & IO_NDELAY) {
		uio->uio_resid += cc;
		return uio->uio_resid == cnt ? EWOULDBLOCK : 0;
	}
	tp->t_state |= TS_SO_OLOWAT;
	error = ttysleep(tp, &tp->t_outq, TTOPRI | PCATCH, "ttywri", tp->t_timeout);
	if (error == EWOULDBLOCK)
		error = EIO;
	if (error != 0)
		goto out;
	goto loop;
}

int tputchar(int c, struct tty *tp)
{
	if (!ISSET(tp->t_state, TS_CONNECTED))
		return -1;
	if (c == '\n')
		ttyoutput('\r', tp);
	ttyoutput(c, tp);
	ttstart(tp);
	return 0;
}

int ttycheckoutq(struct tty *tp, int wait)
{
	int hiwat = tp->t_ohiwat;
	struct thread *td = curthread;
	sigset_t oldmask = td->td_siglist;
	if (tp->t_outq.c_cc > hiwat + OBUFSIZ + 100) {
		while (tp->t_outq.c_cc > hiwat) {
			ttstart(tp);
			if (tp->t_outq.c_cc <= hiwat)
				break;
			if (!wait || memcmp(&oldmask, &td->td_siglist, sizeof(oldmask)) != 0)
				return 0;
			tp->t_state |= TS_SO_OLOWAT;
			tsleep(&tp->t_outq, PZERO - 1, "ttoutq", hz);
		}
	}
	return 1;
}

int ttywait(struct tty *tp)
{
	int error = 0;
	while ((tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)) && ISSET(tp->t_state, TS_CONNECTED) &&
	    tp->t_oproc != nullptr) {
		tp->t_oproc(tp);
		if ((tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)) && ISSET(tp->t_state, TS_CONNECTED)) {
			tp->t_state |= TS_SO_OCOMPLETE;
			error = ttysleep(tp, &tp->t_outq.c_cf, TTOPRI | PCATCH, "ttywai", tp->t_timeout);
			if (error != 0) {
				if (error == EWOULDBLOCK)
					error = EIO;
				break;
			}
		} else {
			break;
		}
	}
	if (error == 0 && (tp->t_outq.c_cc || ISSET(tp->t_state, TS_BUSY)))
		error = EIO;
	return error;
}

void ttyflush(struct tty *tp, int rw)
{
	if (rw & FWRITE_FLUSH) {
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		tp->t_state &= ~TS_TTSTOP;
	}
	if (tp->t_stop != nullptr)
		tp->t_stop(tp, rw);
	if (rw & FREAD_FLUSH) {
		ndflush(&tp->t_canq, tp->t_canq.c_cc);
		ndflush(&tp->t_rawq, tp->t_rawq.c_cc);
		tp->t_termios.c_lflag &= ~PENDIN;
		tp->t_rocount = 0;
		tp->t_rocol = 0;
		tp->t_state &= ~TS_LOCAL;
		ttwakeup(tp);
		if (ISSET(tp->t_state, TS_TBLOCK)) {
			if (rw & FWRITE_FLUSH)
				ndflush(&tp->t_outq, tp->t_outq.c_cc);
			ttyunblock(tp);
			tp->t_state &= ~TS_TBLOCK;
		}
	}
	if (rw & FWRITE_FLUSH) {
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		ttwwakeup(tp);
	}
}

void ttsetwater(struct tty *tp)
{
	clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);

	// Input.
	if (tp->t_ispeedwat == 0) {
		tp->t_ihiwat = TTYHOG - 512;
		tp->t_ififosize = 512;
	} else {
		speed_t sp = tp->t_ispeedwat == (speed_t)-1 ? tp->t_termios.c_ispeed : tp->t_ispeedwat;
		tp->t_ihiwat = (int)(sp / 10);
		if (tp->t_ififosize == 0)
			tp->t_ififosize = 512;
	}
	tp->t_ilowat = 7 * tp->t_ihiwat / 8;
	int x = tp->t_ihiwat + tp->t_ififosize;
	if (x >= TTYHOG)
		clist_alloc_cblocks(&tp->t_rawq, x, x);
	else
		clist_alloc_cblocks(&tp->t_rawq, TTYHOG, 512);

	// Output.
	int cps, ttmaxhiwat;
	if (tp->t_ospeedwat == 0) {
		cps = (int)(tp->t_termios.c_ospeed / 10);
		ttmaxhiwat = TTMAXHIWAT;
	} else if (tp->t_ospeedwat == (speed_t)-1) {
		cps = (int)(tp->t_termios.c_ospeed / 10);
		ttmaxhiwat = 2 * TTMAXHIWAT;
	} else {
		cps = (int)(tp->t_ospeedwat / 10);
		ttmaxhiwat = 8 * TTMAXHIWAT;
	}
	x = cps > 2 * TTMAXLOWAT + 1 ? TTMAXLOWAT : cps <= 2 * TTMINLOWAT - 1 ? TTMINLOWAT : cps / 2;
	tp->t_olowat = x;
	x += cps;
	if (x > ttmaxhiwat)
		x = ttmaxhiwat;
	if (x < TTMINHIWAT)
		x = TTMINHIWAT;
	x = (x + CBSIZE - 1) / CBSIZE * CBSIZE;
	tp->t_ohiwat = x;
	x = (x > TTMAXHIWAT ? x : TTMAXHIWAT) + OBUFSIZ + 100;
	clist_alloc_cblocks(&tp->t_outq, x, x);
}

int ttylclose(struct tty *tp, int flag)
{
	if ((flag & FNONBLOCK) || ttywait(tp))
		ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
	else
		ttyflush(tp, FREAD_FLUSH);
	return 0;
}

int tty_open(struct cdev *device, struct tty *tp)
{
	tp->t_dev = device;
	tp->t_hotchar = 0;
	if (!ISSET(tp->t_state, TS_ISOPEN)) {
		ttyref(tp);
		tp->t_state |= TS_ISOPEN;
		if (ISSET(tp->t_termios.c_cflag, CLOCAL))
			tp->t_state |= TS_CONNECTED;
		bzero(&tp->t_winsize, sizeof(tp->t_winsize));
	}
	if (tp->t_timeout < 0)
		tp->t_timeout = drainwait * hz;
	ttsetwater(tp);
	return 0;
}

int tty_close(struct tty *tp)
{
	funsetown(&tp->t_sigio);
	if (tty_constty_release != nullptr)
		tty_constty_release(tp);
	ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
	clist_free_cblocks(&tp->t_canq);
	clist_free_cblocks(&tp->t_outq);
	clist_free_cblocks(&tp->t_rawq);
	tp->t_gen++;
	tp->t_line = TTYDISC;
	tp->t_hotchar = 0;
	tp->t_pgrp = nullptr;
	tp->t_session = nullptr;
	uint32_t ostate = tp->t_state;
	tp->t_state = 0;
	knlist_clear(&tp->t_rsel.si_note, 0);
	knlist_clear(&tp->t_wsel.si_note, 0);
	if (ostate & TS_ISOPEN)
		ttyrel(tp);
	return 0;
}

static void tty_dtrwait_end(void *arg)
{
	struct tty *tp = (struct tty *)arg;
	tp->t_state &= ~TS_DTR_WAIT;
	wakeup(&tp->t_dtr_wait);
}

void ttydtrwaitstart(struct tty *tp)
{
	if (tp->t_dtr_wait == 0 || ISSET(tp->t_state, TS_DTR_WAIT))
		return;
	callout_reset(&tp->t_dtrwait_callout, tp->t_dtr_wait, tty_dtrwait_end, tp);
	tp->t_state |= TS_DTR_WAIT;
}

int ttydtrwaitsleep(struct tty *tp)
{
	int error = 0;
	while (error == 0) {
		if (tty_gone(tp))
			return ENXIO;
		if (!ISSET(tp->t_state, TS_DTR_WAIT))
			break;
		error = tsleep(&tp->t_dtr_wait, TTIPRI | PCATCH, "dtrwait", 0);
	}
	return error;
}

int ttspeedtab(int speed, const struct speedtab *table)
{
	for (; table->sp_speed != -1; table++)
		if (table->sp_speed == speed)
			return table->sp_code;
	return -1;
}

// ---- Device entries.

int ttyopen(struct cdev *dev, int flag, int, struct thread *td)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr || tp->t_refcnt == 0)
		return ENXIO;
	bool callout = (minor(dev) & (uint32_t)MINOR_CALLOUT) != 0;
	int error = 0;
	for (;;) {
		if (tty_gone(tp)) {
			error = ENXIO;
			goto out;
		}
		error = ttydtrwaitsleep(tp);
		if (error != 0)
			goto out;
		if (ISSET(tp->t_state, TS_ISOPEN)) {
			if (callout) {
				if (!tp->t_actout) {
					error = EBUSY;
					goto out;
				}
			} else if (tp->t_actout) {
				if (flag & FNONBLOCK) {
					error = EBUSY;
					goto out;
				}
				error = tsleep(&tp->t_actout, TTIPRI | PCATCH, "ttybi", 0);
				if (error != 0 || tty_gone(tp))
					goto out;
				continue;
			}
			if (ISSET(tp->t_state, TS_XCLUDE) && priv_check(td, PRIV_ROOT) != 0) {
				error = EBUSY;
				goto out;
			}
		} else {
			tp->t_termios = callout ? tp->t_init_out : tp->t_init_in;
			int sig = 0;
			if (tp->t_modem != nullptr)
				sig = tp->t_modem(tp, (TIOCM_DTR | TIOCM_RTS) >> 1, 0);
			if (tp->t_param != nullptr) {
				tp->t_wopeners++;
				error = tp->t_param(tp, &tp->t_termios);
				tp->t_wopeners--;
				if (error != 0)
					goto out;
			}
			if (tp->t_open != nullptr) {
				error = tp->t_open(tp, dev);
				if (error != 0)
					goto out;
			}
			// The modem hook's word is shifted by one (TIOCM_*); the
			// carrier bit of the raw signal word is 0x20.
			if (callout || (sig & (TIOCM_CAR >> 1)))
				ttyld_modem(tp, 1);
		}
		if (!ISSET(tp->t_state, TS_CARR_ON) && !callout && !ISSET(tp->t_termios.c_cflag, CLOCAL) &&
		    !(flag & FNONBLOCK)) {
			tp->t_wopeners++;
			error = tsleep(tp, TTIPRI | PCATCH, "ttydcd", 0);
			tp->t_wopeners--;
			if (error != 0 || tty_gone(tp))
				goto out;
			continue;
		}
		break;
	}
	error = ttyld_open(tp, dev);
	ttyldoptim(tp);
	if (callout && error == 0)
		tp->t_actout = 1;
out:
	if (!ISSET(tp->t_state, TS_ISOPEN) && tp->t_wopeners == 0 && tp->t_close != nullptr)
		tp->t_close(tp);
	return error;
}

int ttyclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	// The device layer calls this at the node's last close only (the
	// call-in and call-out nodes exclude each other), so the line closes.
	ttyld_close(tp, flag);
	ttyldoptim(tp);
	if (tp->t_close != nullptr)
		tp->t_close(tp);
	tp->t_actout = 0;
	wakeup(&tp->t_actout);
	tty_close(tp);
	return 0;
}

int ttyread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr || tty_gone(tp))
		return ENODEV;
	return ttyld_read(tp, uio, flag);
}

int ttywrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr || tty_gone(tp))
		return ENODEV;
	return ttyld_write(tp, uio, flag);
}

int ttypoll(struct cdev *dev, int events, struct thread *td)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return (events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)) | POLLHUP;
	int revents = 0;
	if (events & (POLLIN | POLLRDNORM)) {
		if (ISSET(tp->t_state, TS_ZOMBIE))
			revents |= (events & (POLLIN | POLLRDNORM)) | POLLHUP;
		else if (ttnread(tp) > 0)
			revents |= events & (POLLIN | POLLRDNORM);
		else
			selrecord(td, &tp->t_rsel);
	}
	if (events & POLLOUT) {
		if (ISSET(tp->t_state, TS_ZOMBIE))
			revents |= POLLHUP;
		else if (tp->t_outq.c_cc <= tp->t_olowat && ISSET(tp->t_state, TS_CONNECTED))
			revents |= events & POLLOUT;
		else
			selrecord(td, &tp->t_wsel);
	}
	return revents;
}

static void filt_ttyrdetach(struct knote *kn)
{
	struct tty *tp = (struct tty *)((struct cdev *)kn->kn_hook)->si_drv1;
	knlist_remove(&tp->t_rsel.si_note, kn, 0);
}

static int filt_ttyread(struct knote *kn, long)
{
	struct tty *tp = (struct tty *)((struct cdev *)kn->kn_hook)->si_drv1;
	kn->kn_data = ttnread(tp);
	if (ISSET(tp->t_state, TS_ZOMBIE)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_data > 0;
}

static void filt_ttywdetach(struct knote *kn)
{
	struct tty *tp = (struct tty *)((struct cdev *)kn->kn_hook)->si_drv1;
	knlist_remove(&tp->t_wsel.si_note, kn, 0);
}

static int filt_ttywrite(struct knote *kn, long)
{
	struct tty *tp = (struct tty *)((struct cdev *)kn->kn_hook)->si_drv1;
	kn->kn_data = tp->t_outq.c_cc;
	if (ISSET(tp->t_state, TS_ZOMBIE))
		return 1;
	return kn->kn_data <= tp->t_olowat && ISSET(tp->t_state, TS_CONNECTED);
}

static const struct filterops ttyread_filtops = {1, nullptr, filt_ttyrdetach, filt_ttyread};
static const struct filterops ttywrite_filtops = {1, nullptr, filt_ttywdetach, filt_ttywrite};

int tty_knote_attach(struct knote *kn, struct selinfo *rsel, struct selinfo *wsel, const struct filterops *rops,
    const struct filterops *wops, void *hook)
{
	struct knlist *list;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		list = &rsel->si_note;
		kn->kn_fop = rops;
		break;
	case EVFILT_WRITE:
		list = &wsel->si_note;
		kn->kn_fop = wops;
		break;
	default:
		return EINVAL;
	}
	kn->kn_hook = hook;
	knlist_add(list, kn, 0);
	return 0;
}

int ttykqfilter(struct cdev *dev, struct knote *kn)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	return tty_knote_attach(kn, &tp->t_rsel, &tp->t_wsel, &ttyread_filtops, &ttywrite_filtops, dev);
}

// ---- Status line (VSTATUS, TIOCSTAT).

// Whether p is busier than the current choice q.
static bool proc_busier(struct proc *p, struct proc *q)
{
	if (q == nullptr)
		return true;
	struct thread *tp1 = FIRST_THREAD_IN_PROC(p), *tq = FIRST_THREAD_IN_PROC(q);
	bool pr = tp1 != nullptr && (TD_IS_RUNNING(tp1) || TD_ON_RUNQ(tp1));
	bool qr = tq != nullptr && (TD_IS_RUNNING(tq) || TD_ON_RUNQ(tq));
	if (pr != qr)
		return pr;
	if (pr) {
		u_int pe = tp1->td_ksegrp->kg_estcpu, qe = tq->td_ksegrp->kg_estcpu;
		if (pe != qe)
			return pe > qe;
		return p->p_pid > q->p_pid;
	}
	bool pz = p->p_state == PRS_ZOMBIE, qz = q->p_state == PRS_ZOMBIE;
	if (pz != qz)
		return qz;
	return p->p_pid > q->p_pid;
}

void ttyinfo(struct tty *tp)
{
	if (ttycheckoutq(tp, 0) == 0)
		return;
	int load = (int)((averunnable.ldavg[0] * 100 + FSCALE / 2) >> FSHIFT);
	ttyprintf(tp, "load: %d.%02d ", load / 100, load % 100);
	if (tp->t_session == nullptr) {
		ttyprintf(tp, "not a controlling terminal\n");
	} else if (tp->t_pgrp == nullptr) {
		ttyprintf(tp, "no foreground process group\n");
	} else {
		struct pgrp *pg = tp->t_pgrp;
		mtx_lock(&pg->pg_mtx);
		struct proc *pick = nullptr, *p;
		LIST_FOREACH(p, &pg->pg_members, p_pglist)
			if (proc_busier(p, pick))
				pick = p;
		if (pick == nullptr) {
			mtx_unlock(&pg->pg_mtx);
			ttyprintf(tp, "empty foreground process group\n");
		} else {
			PROC_LOCK(pick);
			struct thread *td = FIRST_THREAD_IN_PROC(pick);
			if (td == nullptr) {
				PROC_UNLOCK(pick);
				mtx_unlock(&pg->pg_mtx);
				ttyprintf(tp, "foreground process without thread\n");
			} else {
				const char *state = "unknown", *lock = "";
				mtx_lock_spin(&sched_lock);
				if (TD_IS_RUNNING(td))
					state = "running";
				else if (TD_ON_RUNQ(td) || TD_CAN_RUN(td))
					state = "runnable";
				else if (TD_IS_SLEEPING(td))
					state = TD_ON_SLEEPQ(td) && td->td_wmesg != nullptr ? td->td_wmesg : "sleeping without queue";
				else if (TD_ON_LOCK(td)) {
					state = "*";
					lock = td->td_lockname != nullptr ? td->td_lockname : "";
				} else if (TD_IS_SUSPENDED(td))
					state = "suspended";
				else if (td->td_inhibitors & TDI_IWAIT)
					state = "intrwait";
				int pctcpu = (int)((sched_pctcpu(td) * 10000 + FSCALE / 2) >> FSHIFT);
				mtx_unlock_spin(&sched_lock);
				struct timeval ut, st;
				calcru(pick, &ut, &st);
				long rss = 0;
				char comm[MAXCOMLEN + 1];
				strlcpy(comm, pick->p_comm, sizeof(comm));
				pid_t pid = pick->p_pid;
				PROC_UNLOCK(pick);
				mtx_unlock(&pg->pg_mtx);
				ttyprintf(tp, " cmd: %s %d [%s%s] %ld.%02ldu %ld.%02lds %d%% %ldk\n", comm, pid, state, lock,
				    (long)ut.tv_sec, (long)ut.tv_usec / 10000, (long)st.tv_sec, (long)st.tv_usec / 10000,
				    pctcpu / 100, rss);
			}
		}
	}
	tp->t_rocount = 0;
}

// ---- Device nodes.

struct cdevsw tty_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT | SW_TTY,
	.d_name = "ttydrv",
	.d_open = ttyopen,
	.d_close = ttyclose,
	.d_ioctl = ttyioctl,
	.d_purge = ttypurge,
};

struct cdevsw ttys_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT | SW_TTY,
	.d_name = "TTYS",
	.d_open = ttysopen,
	.d_close = ttysclose,
	.d_read = ttysrdwr,
	.d_write = ttysrdwr,
	.d_ioctl = ttysioctl,
};

static struct unrhdr *tty_unit;

static uint32_t tty_unit_alloc(void)
{
	tty_list_init();
	if (tty_unit == nullptr) {
		// Made outside the list mutex, which the allocation must not
		// sleep under; a second maker's copy is thrown away.
		struct unrhdr *uh = new_unrhdr(0, 0xffff, nullptr);
		mtx_lock(&tty_list_mutex);
		if (tty_unit == nullptr) {
			tty_unit = uh;
			uh = nullptr;
		}
		mtx_unlock(&tty_list_mutex);
		if (uh != nullptr)
			delete_unrhdr(uh);
	}
	return alloc_unr(tty_unit);
}

// An init or lock node of one side, depending on the main node.
static void tty_state_node(struct tty *tp, uint32_t minor_, uid_t uid, gid_t gid, int mode, struct termios *t,
    const char *side, const char *name, const char *kind)
{
	struct cdev *cp = make_dev(&ttys_cdevsw, (int)minor_, uid, gid, mode, "%s%s.%s", side, name, kind);
	dev_depends(tp->t_mdev, cp);
	cp->si_drv1 = tp;
	cp->si_drv2 = t;
}

int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags, const char *fmt, ...)
{
	uint32_t i = tty_unit_alloc();
	// All 65536 units are taken: nothing is made.
	if (i == UNR_NONE)
		return ENOSPC;
	tp->t_devunit = i;
	tp->t_hasunit = true;
	if (csw == nullptr) {
		csw = &tty_cdevsw;
		unit = (int)i;
	}
	if (csw->d_purge == nullptr)
		csw->d_purge = ttypurge;
	char name[60];
	va_list ap;
	va_start(ap, fmt);
	vsnrprintf(name, sizeof(name), 32, fmt, ap);
	va_end(ap);

	uint32_t main_minor = unit2minor(unit), own_minor = unit2minor((int)i);
	struct cdev *cp = make_dev(csw, (int)main_minor, 0, 0, 0600, "tty%s", name);
	tp->t_dev = tp->t_mdev = cp;
	cp->si_drv1 = tp;
	cp->si_drv2 = tp->t_sc;
	tty_state_node(tp, own_minor | MINOR_INIT, 0, 0, 0600, &tp->t_init_in, "tty", name, "init");
	tty_state_node(tp, own_minor | MINOR_LOCK, 0, 0, 0600, &tp->t_lock_in, "tty", name, "lock");
	if (flags & TTYCREATE_CALLOUT) {
		cp = make_dev(csw, (int)(main_minor | (uint32_t)MINOR_CALLOUT), UID_UUCP, GID_DIALER, 0660, "cua%s",
		    name);
		dev_depends(tp->t_mdev, cp);
		cp->si_drv1 = tp;
		cp->si_drv2 = tp->t_sc;
		tty_state_node(tp, own_minor | (uint32_t)MINOR_CALLOUT | MINOR_INIT, UID_UUCP, GID_DIALER, 0660,
		    &tp->t_init_out, "cua", name, "init");
		tty_state_node(tp, own_minor | (uint32_t)MINOR_CALLOUT | MINOR_LOCK, UID_UUCP, GID_DIALER, 0660,
		    &tp->t_lock_out, "cua", name, "lock");
	}
	return 0;
}

void ttypurge(struct cdev *dev)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp != nullptr)
		ttygone(tp);
}

void ttyfree(struct tty *tp)
{
	ttygone(tp);
	struct cdev *cp = tp->t_mdev;
	// The record may outlive its nodes (open descriptors, kern.ttys): it
	// keeps no pointer to them.
	tp->t_dev = tp->t_mdev = nullptr;
	if (cp != nullptr)
		destroy_dev(cp);
	if (tp->t_hasunit) {
		tp->t_hasunit = false;
		free_unr(tty_unit, tp->t_devunit);
	}
}

int ttysopen(struct cdev *dev, int, int, struct thread *)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	return tp == nullptr || tty_gone(tp) ? ENODEV : 0;
}

int ttysclose(struct cdev *, int, int, struct thread *) { return 0; }

int ttysrdwr(struct cdev *, struct uio *, int) { return ENODEV; }

int ttysioctl(struct cdev *dev, u_long cmd, void *data, int flag, struct thread *td)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr || tty_gone(tp))
		return ENODEV;
	struct termios *ct = (struct termios *)dev->si_drv2;
	switch (cmd) {
	case TIOCSETA: {
		int error = priv_check(td, PRIV_ROOT);
		if (error != 0)
			return error;
		*ct = *(struct termios *)data;
		return 0;
	}
	case TIOCGETA:
		*(struct termios *)data = *ct;
		return 0;
	case TIOCGETD:
		*(int *)data = TTYDISC;
		return 0;
	case TIOCGWINSZ:
		bzero(data, sizeof(struct winsize));
		return 0;
	default:
		if (tp->t_ioctl != nullptr) {
			int error = tp->t_ioctl(tp, cmd, data, flag, td);
			if (error != ENOIOCTL)
				return error;
		}
		return ENOTTY;
	}
}

// ---- kern.ttys.

static void tty_export(struct tty *tp, struct xtty *xt)
{
	bzero(xt, sizeof(*xt));
	xt->xt_size = sizeof(*xt);
	xt->xt_rawcc = tp->t_rawq.c_cc;
	xt->xt_cancc = tp->t_canq.c_cc;
	xt->xt_outcc = tp->t_outq.c_cc;
	xt->xt_line = tp->t_line;
	xt->xt_dev = tp->t_dev != nullptr ? dev2udev(tp->t_dev) : 0;
	xt->xt_state = tp->t_state;
	xt->xt_flags = tp->t_flags;
	xt->xt_timeout = tp->t_timeout;
	xt->xt_pgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
	xt->xt_sid = tp->t_session != nullptr ? tp->t_session->s_sid : 0;
	memcpy(&xt->xt_termios, &tp->t_termios, sizeof(xt->xt_termios));
	memcpy(&xt->xt_winsize, &tp->t_winsize, sizeof(xt->xt_winsize));
	xt->xt_column = tp->t_column;
	xt->xt_rocount = tp->t_rocount;
	xt->xt_rocol = tp->t_rocol;
	xt->xt_ififosize = tp->t_ififosize;
	xt->xt_ihiwat = tp->t_ihiwat;
	xt->xt_ilowat = tp->t_ilowat;
	xt->xt_ispeedwat = (int32_t)tp->t_ispeedwat;
	xt->xt_ohiwat = tp->t_ohiwat;
	xt->xt_olowat = tp->t_olowat;
	xt->xt_ospeedwat = (int32_t)tp->t_ospeedwat;
}

// One record per terminal, holding a reference on the one being copied
// (the list mutex only while stepping).
static int sysctl_kern_ttys(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	tty_list_init();
	mtx_lock(&tty_list_mutex);
	struct tty *tp = TAILQ_FIRST(&tty_list);
	if (tp != nullptr)
		ttyref(tp);
	mtx_unlock(&tty_list_mutex);
	while (tp != nullptr) {
		struct xtty xt;
		tty_export(tp, &xt);
		int error = SYSCTL_OUT(req, &xt, sizeof(xt));
		if (error != 0) {
			ttyrel(tp);
			return error;
		}
		mtx_lock(&tty_list_mutex);
		struct tty *next = TAILQ_NEXT(tp, t_list);
		if (next != nullptr)
			ttyref(next);
		mtx_unlock(&tty_list_mutex);
		ttyrel(tp);
		tp = next;
	}
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, ttys, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_ttys, "S,xtty", "All ttys");
