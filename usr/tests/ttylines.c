// The termios discipline on a pseudo-terminal's slave, typed at from its
// master: timed reads (VMIN and VTIME, non-blocking, FIONREAD), the
// setting requests (the input speed, unknown requests, the discipline,
// the window size and its signal, a pending line when canonical mode
// ends), the old requests (speed codes, their characters, the old
// discipline index), canonical editing, echo and rub-out, and the signals
// a line sends; then the pairs' names and modes. Each part runs in a
// child, the line's parts leading a session of their own with the slave
// their terminal; the pairs are s0 to s4. A line a check, "ttylines: ok"
// at the end.
#include "files.h"
#include "termios.h"

#define IOC_DIR(name, value) static const uint32_t name = (value);
#include "ioccom.def"
#undef IOC_DIR

int __sys_setsid(void);

static int master = -1, slave = -1;

static int open_side(char side, char unit, int flags) { return pty_open('s', side, unit, flags); }

static void caught(int sig, void *info, void *ctx)
{
	(void)sig;
	(void)info;
	(void)ctx;
}

// The signals a line sends its foreground group: caught and held, so that
// each stays pending to be seen (SIGWINCH's and SIGINFO's defaults would
// discard them).
static const int lead_sigs[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGINFO, SIGWINCH};

// The session and its pair, the slave its terminal.
static void lead(char unit)
{
	__sys_setsid();
	struct sys_sigaction sa = {caught, 0, {0, 0, 0, 0}};
	for (size_t i = 0; i < sizeof(lead_sigs) / sizeof(lead_sigs[0]); i++)
		__sys_sigaction(lead_sigs[i], &sa, NULL);
	uint32_t held[4] = {0, 0, 0, 0};
	for (size_t i = 0; i < sizeof(lead_sigs) / sizeof(lead_sigs[0]); i++)
		held[0] |= sigbit(lead_sigs[i]);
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

static int pending(int sig)
{
	uint32_t set[4] = {0, 0, 0, 0};
	return __sys_sigpending(set) == 0 && (set[0] & sigbit(sig)) != 0;
}

// Takes the pending signals: the handler runs for each while the mask is
// open.
static void unpend(void)
{
	uint32_t none[4] = {0, 0, 0, 0}, held[4];
	__sys_sigprocmask(SIG_SETMASK, none, held);
	__sys_sigprocmask(SIG_SETMASK, held, NULL);
}

static const struct {
	const char *name;
	const char *typed;
	const char *line;      // what a canonical read returns
	uint32_t iclear;       // input modes cleared first
	int verase2;           // VERASE2 set to this when >= 0
} edit_cases[] = {
	{"DEL erases", "abc\177d\n", "abd\n", 0, -1},
	{"^H erases", "abc\010d\n", "abd\n", 0, -1},
	{"kill", "abc\025xy\n", "xy\n", 0, -1},
	{"word erase", "ab cd  \027x\n", "ab x\n", 0, -1},
	{"word erase to the start", "abc\027d\n", "d\n", 0, -1},
	{"^V quotes DEL", "a\026\177\n", "a\177\n", 0, -1},
	{"^V quotes ^U", "a\026\025b\n", "a\025b\n", 0, -1},
	{"^V quotes ^C", "a\026\003\n", "a\003\n", 0, -1},
	// Without IANYERASE only the configured characters erase.
	{"^H stored when not VERASE2", "ab\010c\n", "ab\010c\n", IANYERASE, 0xff},
	{"DEL still VERASE", "ab\177c\n", "ac\n", IANYERASE, 0xff},
	// With IANYERASE, ^H erases whenever an erase character is one of the two.
	{"^H with IANYERASE", "ab\010c\n", "ac\n", 0, 0xff},
	{"^R retypes", "ab\022c\n", "abc\n", 0, -1},
};

// Reads what the master has until nothing is left: a setting that waits
// for the output to drain then goes through at once.
static void drain(void)
{
	char b[128];
	while (__sys_read(master, b, sizeof(b)) > 0)
		;
}

static int setattr_flushed(struct kterm *t)
{
	drain();
	return __sys_ioctl(slave, TIOCSETAF, t);
}

static void editing(void)
{
	lead('3');
	struct kterm def = getattr();
	for (size_t i = 0; i < sizeof(edit_cases) / sizeof(edit_cases[0]); i++) {
		struct kterm t = def;
		t.iflag &= ~edit_cases[i].iclear;
		if (edit_cases[i].verase2 >= 0)
			t.cc[VERASE2] = (uint8_t)edit_cases[i].verase2;
		int ok = setattr_flushed(&t) == 0 && type(edit_cases[i].typed) &&
		    strcmp(take(slave, 63), edit_cases[i].line) == 0;
		check(ok, edit_cases[i].name);
	}
	check(!pending(SIGINT) && !pending(SIGTSTP) && !pending(SIGQUIT), "no signal from a quoted ^C");

	// Rubbing out an ordinary character is backspace, blank, backspace;
	// a control character echoed as ^X takes two of them.
	struct kterm t = def;
	t.lflag |= ECHO | ECHOE | ECHOCTL;
	check(setattr_flushed(&t) == 0, "echo, visual erase and ^X echoes");
	check(type("ab\177\001\177") && strcmp(take(master, 127), "ab\b \b^A\b \b\b \b") == 0, "rubbed out");
	check(type("z\r") && strcmp(take(master, 127), "z\r\n") == 0, "the line's end echoed as CR LF");
	check(strcmp(take(slave, 63), "az\n") == 0, "the line read");

	// Interrupt, suspend and quit flush what was typed; status does not.
	t.lflag &= ~ECHO;
	check(setattr_flushed(&t) == 0, "echo off");
	static const struct {
		const char *typed;
		int sig;
		const char *name;
	} sigs[] = {{"\003", SIGINT, "^C: SIGINT"}, {"\032", SIGTSTP, "^Z: SIGTSTP"}, {"\034", SIGQUIT, "^\\: SIGQUIT"},
		{"\024", SIGINFO, "^T: SIGINFO"}};
	for (size_t i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		check(type("pending") && type(sigs[i].typed) && pending(sigs[i].sig), sigs[i].name);
		unpend();
	}
	take(master, 127);
	check(type("\n") && strcmp(take(slave, 63), "pending\n") == 0, "what was typed after the last flush");
	t.lflag &= ~ISIG;
	check(setattr_flushed(&t) == 0 && type("\003\n") && !pending(SIGINT) &&
	    strcmp(take(slave, 63), "\003\n") == 0,
	    "without ISIG: ^C an ordinary character");
}

struct winsize_u {
	uint16_t row, col, xpixel, ypixel;
};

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

// The pair's names: the letters p to s and P to S, a unit of 0 to 9 and a
// to v; the master open once at a time, the slave its opener's.
static void names(void)
{
	static const char *bad[] = {"/dev/ptyx0", "/dev/ptyp", "/dev/ptyp00", "/dev/ptypw", "/dev/ttys7"};
	int ok = 1;
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		ok &= fails(__sys_open(bad[i], O_RDWR), ENOENT);
	check(ok, "names outside the letters or of another length, and a slave without its master: ENOENT");
	master = open_side('p', '4', O_RDWR);
	slave = master >= 0 ? open_side('t', '4', O_RDWR) : -1;
	check(slave >= 0, "the pair s4");
	struct ustat st;
	memset(&st, 0, sizeof(st));
	check(__sys_fstat(master, &st) == 0 && st.st_mode == (S_IFCHR | 0666), "the master: a device anyone may use");
	memset(&st, 0, sizeof(st));
	check(__sys_fstat(slave, &st) == 0 && st.st_mode == (S_IFCHR | 0620) && st.st_uid == (uint32_t)__sys_geteuid() &&
	    st.st_gid == GID_TTY,
	    "the slave: its opener's, the terminals' group may write");
	check(fails(open_side('p', '4', O_RDWR), EIO), "the master opened again: EIO");
}

int main(void)
{
	checks_in_child(timed_reads);
	checks_in_child(settings);
	checks_in_child(old_requests);
	checks_in_child(editing);
	checks_in_child(names);
	return checks_done("ttylines");
}
