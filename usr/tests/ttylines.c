// The termios discipline on a pseudo-terminal's slave, typed at from its
// master: timed reads (VMIN and VTIME, non-blocking, FIONREAD), the
// setting requests (the input speed, unknown requests, the discipline,
// the window size and its signal, a pending line when canonical mode
// ends) and the old requests (speed codes, their characters, the old
// discipline index). Each part runs in a child that leads a session of
// its own with the slave its terminal; the pairs are s0 to s2. A line a
// check, "ttylines: ok" at the end.
#include <string.h>

#include "checks.h"
#include "termios.h"

#define IOC_DIR(name, value) static const uint32_t name = (value);
#include "ioccom.def"
#undef IOC_DIR

int __sys_setsid(void);

static int master = -1, slave = -1;

static int open_side(char side, char unit, int flags)
{
	char path[] = "/dev/ptys0";
	if (side == 't')
		memcpy(path + 5, "tty", 3);
	path[9] = unit;
	return __sys_open(path, flags);
}

static void caught(int sig, void *info, void *ctx)
{
	(void)sig;
	(void)info;
	(void)ctx;
}

// The session and its pair; SIGWINCH, whose default is to discard it, is
// caught and held so that it stays pending.
static void lead(char unit)
{
	__sys_setsid();
	struct sys_sigaction sa = {caught, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGWINCH, &sa, NULL);
	uint32_t held[4] = {sigbit(SIGWINCH) | sigbit(SIGINT) | sigbit(SIGHUP), 0, 0, 0};
	__sys_sigprocmask(SIG_BLOCK, held, NULL);
	master = open_side('p', unit, O_RDWR | O_NONBLOCK);
	slave = master >= 0 ? open_side('t', unit, O_RDWR) : -1;
	check(slave >= 0 && __sys_ioctl(slave, TIOCSCTTY, NULL) == 0, "a session and its pair");
}

static struct kterm getattr(void)
{
	struct kterm t;
	memset(&t, 0, sizeof(t));
	__sys_ioctl(slave, TIOCGETA, &t);
	return t;
}

static int setattr(struct kterm *t) { return __sys_ioctl(slave, TIOCSETA, t); }

static int type(const char *s) { return __sys_write(master, s, strlen(s)) == (int)strlen(s); }

// A read of the slave as a string ("" for nothing or an error).
static const char *take(int fd, int n)
{
	static char s[128];
	int got = __sys_read(fd, s, n);
	s[got > 0 ? got : 0] = '\0';
	return s;
}

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static void timed_reads(void)
{
	lead('0');
	struct kterm t = getattr();
	t.lflag &= ~(ICANON | ECHO);
	t.cc[VMIN] = 0;
	t.cc[VTIME] = 0;
	check(setattr(&t) == 0 && strcmp(take(slave, 10), "") == 0, "VMIN 0, VTIME 0: at once, with nothing there");
	check(type("xy") && strcmp(take(slave, 10), "xy") == 0, "and what was typed");
	t.cc[VMIN] = 3;
	check(setattr(&t) == 0 && type("abcd") && strcmp(take(slave, 10), "abcd") == 0,
	    "VMIN 3: what came, at least three");
	t.cc[VMIN] = 5;
	t.cc[VTIME] = 2;
	uint64_t t0 = now_ns();
	check(setattr(&t) == 0 && type("pq") && strcmp(take(slave, 10), "pq") == 0 && now_ns() - t0 >= 100000000u,
	    "VMIN 5, VTIME 2: the two typed, after the character timer");
	t.cc[VMIN] = 0;
	t.cc[VTIME] = 1;
	t0 = now_ns();
	check(setattr(&t) == 0 && strcmp(take(slave, 10), "") == 0 && now_ns() - t0 >= 50000000u,
	    "VMIN 0, VTIME 1: nothing, after the time-out");
	t.cc[VMIN] = 1;
	t.cc[VTIME] = 0;
	int nb = open_side('t', '0', O_RDWR | O_NONBLOCK);
	char c;
	check(setattr(&t) == 0 && nb >= 0 && fails(__sys_read(nb, &c, 1), EAGAIN),
	    "non-blocking, VMIN 1, nothing there: EAGAIN");
	int avail = -1;
	check(type("123") && __sys_ioctl(slave, FIONREAD, &avail) == 0 && avail == 3, "FIONREAD: what a read takes");
}

struct winsize_u {
	uint16_t row, col, xpixel, ypixel;
};

static int pending(int sig)
{
	uint32_t set[4] = {0, 0, 0, 0};
	return __sys_sigpending(set) == 0 && (set[0] & sigbit(sig)) != 0;
}

static void settings(void)
{
	lead('1');
	struct kterm t = getattr();
	t.ispeed = 0;
	t.ospeed = 19200;
	check(setattr(&t) == 0 && getattr().ispeed == 19200, "an input speed of 0 follows the output speed");
	check(fails(__sys_ioctl(slave, IOC_VOID | 't' << 8 | 200, NULL), ENOTTY) &&
	    fails(__sys_ioctl(slave, IOC_VOID | 'z' << 8 | 1, NULL), ENOTTY),
	    "unknown requests: ENOTTY");
	int d = 9;
	check(fails(__sys_ioctl(slave, TIOCSETD, &d), ENXIO), "TIOCSETD 9: ENXIO");
	d = -1;
	check(__sys_ioctl(slave, TIOCGETD, &d) == 0 && d == TTYDISC, "TIOCGETD: the termios discipline");
	struct winsize_u ws = {24, 80, 0, 0}, back = {0, 0, 0, 0};
	check(__sys_ioctl(slave, TIOCSWINSZ, &ws) == 0 && pending(SIGWINCH), "TIOCSWINSZ: SIGWINCH to the foreground");
	check(__sys_ioctl(slave, TIOCGWINSZ, &back) == 0 && back.row == 24 && back.col == 80, "TIOCGWINSZ: the size");
	t = getattr();
	t.lflag &= ~ECHO;
	check(setattr(&t) == 0 && type("ab\ncd"), "a line and a half typed");
	t.lflag &= ~ICANON;
	t.cc[VMIN] = 1;
	t.cc[VTIME] = 0;
	int avail = -1;
	check(setattr(&t) == 0 && __sys_ioctl(slave, FIONREAD, &avail) == 0 && avail == 5 &&
	    strcmp(take(slave, 10), "ab\ncd") == 0,
	    "canonical mode ended: the pending line and the rest read at once");
}

struct sgttyb_u {
	int8_t ispeed, ospeed, erase, kill;
	int16_t flags;
};
struct tchars_u {
	int8_t intrc, quitc, startc, stopc, eofc, brkc;
};
struct ltchars_u {
	int8_t suspc, dsuspc, rprntc, flushc, werasc, lnextc;
};
_Static_assert(sizeof(struct sgttyb_u) == TIOCGETP_LEN && sizeof(struct tchars_u) == TIOCGETC_LEN &&
	sizeof(struct ltchars_u) == TIOCGLTC_LEN, "old records");

static void old_requests(void)
{
	lead('2');
	struct sgttyb_u sg;
	memset(&sg, 0, sizeof(sg));
	check(__sys_ioctl(slave, TIOCGETP, &sg) == 0 && sg.ispeed == OLD_B9600 && sg.ospeed == OLD_B9600 &&
	    (uint8_t)sg.erase == 127,
	    "TIOCGETP: 9600's code, the erase character");
	struct kterm t = getattr();
	t.ispeed = t.ospeed = 7200;
	check(setattr(&t) == 0 && __sys_ioctl(slave, TIOCGETP, &sg) == 0 && sg.ospeed == OLD_B4800,
	    "7200 baud: the code of 4800");
	t.ispeed = t.ospeed = 230400;
	check(setattr(&t) == 0 && __sys_ioctl(slave, TIOCGETP, &sg) == 0 && sg.ospeed == OLD_B115200,
	    "230400: the code of 115200");
	check(__sys_ioctl(slave, TIOCSETN, &sg) == 0 && getattr().ospeed == 230400,
	    "TIOCSETN with the current code keeps the speed");
	sg.ispeed = sg.ospeed = OLD_B9600;
	check(__sys_ioctl(slave, TIOCSETN, &sg) == 0 && getattr().ospeed == 9600, "another code sets its speed");
	sg.ospeed = 18;
	check(fails(__sys_ioctl(slave, TIOCSETN, &sg), EINVAL), "a code past the table: EINVAL");
	struct tchars_u tc;
	memset(&tc, 0, sizeof(tc));
	check(__sys_ioctl(slave, TIOCGETC, &tc) == 0 && tc.intrc == 3, "TIOCGETC: ^C interrupts");
	tc.brkc = (int8_t)0xff;
	tc.intrc = 7;
	check(__sys_ioctl(slave, TIOCSETC, &tc) == 0 && getattr().cc[VINTR] == 7, "TIOCSETC: the interrupt character");
	struct ltchars_u ltc;
	memset(&ltc, 0, sizeof(ltc));
	check(__sys_ioctl(slave, TIOCGLTC, &ltc) == 0 && ltc.suspc == 26 && ltc.lnextc == 22,
	    "TIOCGLTC: ^Z suspends, ^V quotes");
	int d = -1;
	check(__sys_ioctl(slave, OTIOCGETD, &d) == 0 && d == 2, "OTIOCGETD: 2 for the termios discipline");
	d = 2;
	check(__sys_ioctl(slave, OTIOCSETD, &d) == 0 && (d = -1, __sys_ioctl(slave, TIOCGETD, &d) == 0) && d == TTYDISC,
	    "OTIOCSETD 2: the termios discipline");
}

int main(void)
{
	checks_in_child(timed_reads);
	checks_in_child(settings);
	checks_in_child(old_requests);
	return checks_done("ttylines");
}
