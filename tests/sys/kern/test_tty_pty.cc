// Pseudo-terminal pairs through open, read, write, ioctl and poll: the
// master's names, units and exclusive use, console redirection, the
// console list. (The line discipline seen from the master, the master's
// requests, packet mode, the hang-up, a raw line's flow, /dev/tty and the
// slave's owner as a program sees them are usr/tests/ptys's.)
#include <initializer_list>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/cons.h"
#include "tests/native/hosted_program.h"
#include "sys/kernel.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// The test process leads a session whose controlling terminal is the
// slave of the pair named by x and y; the job-control signals are caught
// so that they stay pending for the test to see.
struct pty_fixture {
	uvaddr_t um = 0;
	int master = -1, slave = -1;
	char x, y;

	explicit pty_fixture(char px = 'p', char py = '0', bool ctty = true, int mflags = O_RDWR | O_NONBLOCK)
	    : x(px), y(py)
	{
		um = kt_umem(16384);
		kt_sc(SYS_setsid, {});
		for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGINFO}) {
			struct sigaction_k act = {};
			act.sa_handler = (uint32_t)um;
			kern_sigaction(curthread, sig, &act, nullptr);
		}
		master = open('p', mflags);
		if (master >= 0)
			slave = open('t');
		if (slave >= 0 && ctty)
			ioctl(slave, TIOCSCTTY);
	}
	// Opens "/dev/ptyXY" (side 'p') or "/dev/ttyXY" (side 't'); the
	// descriptor or -1 with the error in *error.
	int open(char side, int flags = O_RDWR | O_NONBLOCK, int *error = nullptr)
	{
		char path[16];
		snprintf(path, sizeof(path), side == 'p' ? "/dev/pty%c%c" : "/dev/tty%c%c", x, y);
		return open_path(path, flags, error);
	}
	int open_path(const char *path, int flags = O_RDWR | O_NONBLOCK, int *error = nullptr)
	{
		copyout(path, um, strlen(path) + 1);
		register_t r = -1;
		int e = kt_sc(SYS_open, {(register_t)um, flags}, &r);
		if (error != nullptr)
			*error = e;
		return e == 0 ? (int)r : -1;
	}
	int close(int fd) { return kt_sc(SYS_close, {fd}); }
	int ioctl(int fd, uint32_t cmd, void *arg = nullptr, size_t len = 0)
	{
		uvaddr_t a = um + 1024;
		if (len != 0)
			copyout(arg, a, len);
		int e = kt_sc(SYS_ioctl, {fd, (register_t)cmd, (register_t)a});
		if (len != 0 && e == 0)
			copyin(a, arg, len);
		return e;
	}
	int ioctl_int(int fd, uint32_t cmd, int v) { return ioctl(fd, cmd, &v, sizeof(v)); }
	// A request whose argument word is the value.
	int ioctl_word(int fd, uint32_t cmd, int v) { return kt_sc(SYS_ioctl, {fd, (register_t)cmd, v}); }
	// Reads up to n bytes into buf; the error, the count in *got.
	int read(int fd, uint8_t *buf, int n, int *got)
	{
		register_t r = 0;
		int e = kt_sc(SYS_read, {fd, (register_t)(um + 4096), n}, &r);
		*got = e == 0 ? (int)r : 0;
		copyin(um + 4096, buf, (size_t)*got);
		return e;
	}
	// What a read of fd gives, as a string ("" for none or an error).
	const char *take(int fd)
	{
		static char s[2048];
		int got = 0;
		read(fd, (uint8_t *)s, (int)sizeof(s) - 1, &got);
		s[got] = '\0';
		return s;
	}
	int write(int fd, const char *s, int n = -1, int *done = nullptr)
	{
		if (n < 0)
			n = (int)strlen(s);
		copyout(s, um + 8192, (size_t)n);
		register_t r = 0;
		int e = kt_sc(SYS_write, {fd, (register_t)(um + 8192), n}, &r);
		if (done != nullptr)
			*done = (int)r;
		return e;
	}
	int poll(int fd, int events) { return kt_poll1(um + 12288, fd, events); }
	struct termios getattr()
	{
		struct termios t = {};
		ioctl(slave, TIOCGETA, &t, sizeof(t));
		return t;
	}
	~pty_fixture()
	{
		if (slave >= 0)
			close(slave);
		if (master >= 0)
			close(master);
	}
};

} // namespace

// The names that make nothing, the nodes' modes and owners and the
// master's exclusive use are usr/tests/ttylines's; the unit both nodes
// carry is the kernel's record.
KTEST(Pty, MasterAndSlaveCarryTheUnit)
{
	pty_fixture f('q', '5', false);
	KT_ASSERT_TRUE(f.master >= 0);
	KT_ASSERT_TRUE(f.slave >= 0);
	// The unit is 32 times the letter's place plus the second's.
	for (int fd : {f.master, f.slave}) {
		struct file *fp = nullptr;
		KT_ASSERT_EQ(fget(curthread, fd, &fp), 0);
		KT_EXPECT_EQ(dev2unit((struct cdev *)fp->data), 37);
		fdrop(fp, curthread);
	}
}

// Two descriptors on the slave at once: the line stays open while one
// is left and closes (its record's open reference given back) after both.
KTEST(Pty, SlaveClosesAfterTwoDescriptors)
{
	pty_fixture f('q', '6', false);
	KT_ASSERT_TRUE(f.slave >= 0);
	struct file *fp = nullptr;
	KT_ASSERT_EQ(fget(curthread, f.slave, &fp), 0);
	struct tty *tp = (struct tty *)((struct cdev *)fp->data)->si_drv1;
	fdrop(fp, curthread);
	KT_ASSERT_TRUE(tp != nullptr);
	int refs = tp->t_refcnt;
	int second = f.open('t');
	KT_ASSERT_TRUE(second >= 0);
	KT_EXPECT_EQ(f.close(f.slave), 0);
	f.slave = -1;
	KT_EXPECT_TRUE(ISSET(tp->t_state, TS_ISOPEN));
	KT_EXPECT_EQ(f.close(second), 0);
	KT_EXPECT_FALSE(ISSET(tp->t_state, TS_ISOPEN));
	KT_EXPECT_EQ(tp->t_refcnt, refs - 1);
	// A new open finds a line as fresh as the first did.
	f.slave = f.open('t');
	KT_ASSERT_TRUE(f.slave >= 0);
	KT_EXPECT_TRUE(ISSET(tp->t_state, TS_ISOPEN));
	KT_EXPECT_EQ(tp->t_refcnt, refs);
}

namespace {

// What the master of f reads until it holds want (or 30 s pass).
bool master_reads(pty_fixture &f, const char *want)
{
	static char acc[4096];
	size_t n = 0;
	acc[0] = '\0';
	for (int i = 0; i < 30 * hz; i++) {
		const char *s = f.take(f.master);
		size_t l = strlen(s);
		if (n + l < sizeof(acc)) {
			memcpy(acc + n, s, l + 1);
			n += l;
		}
		if (strstr(acc, want) != nullptr)
			return true;
		pause("ptycon", 1);
	}
	return false;
}

bool waited_for_no_constty()
{
	for (int i = 0; i < 30 * hz && constty != nullptr; i++)
		pause("ptycon", 1);
	return constty == nullptr;
}

} // namespace

// TIOCCONS: one terminal at a time takes the kernel's console output, for
// a caller that may read the console; it ends on request, at the last
// close, at hang-up, and from /dev/console.
KTEST(Pty, ConsoleRedirection)
{
	pty_fixture f('p', '9', false), g('p', 'a', false);
	// Whatever happens, reports of failures end on the console.
	struct cons_back {
		~cons_back() { constty_clear(); }
	} back;
	KT_ASSERT_TRUE(f.slave >= 0 && g.slave >= 0);
	KT_ASSERT_TRUE(constty == nullptr);
	KT_ASSERT_EQ(f.ioctl_int(f.slave, TIOCCONS, 1), 0);
	printf("console line for ttyp9\n");
	KT_EXPECT_TRUE(master_reads(f, "console line for ttyp9"));
	// Another connected terminal cannot take it, and a request to end it
	// from a terminal that does not hold it changes nothing.
	KT_EXPECT_EQ(g.ioctl_int(g.slave, TIOCCONS, 1), EBUSY);
	KT_EXPECT_EQ(g.ioctl_int(g.slave, TIOCCONS, 0), 0);
	KT_EXPECT_TRUE(constty != nullptr);
	// Asking again on the holder is fine; off ends it.
	KT_EXPECT_EQ(f.ioctl_int(f.slave, TIOCCONS, 1), 0);
	KT_EXPECT_EQ(f.ioctl_int(f.slave, TIOCCONS, 0), 0);
	KT_EXPECT_TRUE(constty == nullptr);
	// A caller that may not read /dev/console may not take it.
	{
		kt_as_cred as(1001);
		KT_EXPECT_EQ(g.ioctl_int(g.slave, TIOCCONS, 1), EACCES);
	}
	KT_EXPECT_TRUE(constty == nullptr);
	// The holder's last close gives it back.
	KT_ASSERT_EQ(f.ioctl_int(f.slave, TIOCCONS, 1), 0);
	KT_EXPECT_EQ(f.close(f.slave), 0);
	f.slave = -1;
	KT_EXPECT_TRUE(constty == nullptr);
	// A hang-up ends it at the next output: the terminal refuses it.
	KT_ASSERT_EQ(g.ioctl_int(g.slave, TIOCCONS, 1), 0);
	KT_EXPECT_EQ(g.close(g.master), 0);
	g.master = -1;
	printf("console line after the hang-up\n");
	KT_EXPECT_TRUE(waited_for_no_constty());
	// A privileged TIOCCONS on /dev/console ends it too.
	f.slave = f.open('t');
	KT_ASSERT_TRUE(f.slave >= 0);
	KT_ASSERT_EQ(f.ioctl_int(f.slave, TIOCCONS, 1), 0);
	int cons = f.open_path("/dev/console", O_WRONLY);
	KT_ASSERT_TRUE(cons >= 0);
	// What a program writes there follows the redirection.
	KT_EXPECT_EQ(f.write(cons, "written to the console\n"), 0);
	KT_EXPECT_TRUE(master_reads(f, "written to the console"));
	KT_EXPECT_EQ(f.ioctl_int(cons, TIOCCONS, 1), 0);
	KT_EXPECT_TRUE(constty == nullptr);
	KT_EXPECT_EQ(f.close(cons), 0);
}

// The console list: drivers made here stand in for the set's, each
// recording what it is given.
namespace {

struct kt_cons {
	struct consdev cn;
	char out[512];
	int nout;
	const char *keys;       // what getc and checkc answer, in turn
	int dbctl[4], ndbctl;
};

kt_cons *kt_cons_of(struct consdev *cn) { return (kt_cons *)cn; }
void kt_cons_putc(struct consdev *cn, int c)
{
	kt_cons *k = kt_cons_of(cn);
	if (k->nout < (int)sizeof(k->out) - 1)
		k->out[k->nout++] = (char)c;
	k->out[k->nout] = '\0';
}
int kt_cons_checkc(struct consdev *cn)
{
	kt_cons *k = kt_cons_of(cn);
	return k->keys != nullptr && *k->keys != '\0' ? *k->keys++ : -1;
}
int kt_cons_getc(struct consdev *cn)
{
	int c = kt_cons_checkc(cn);
	return c == -1 ? '.' : c;
}
void kt_cons_dbctl(struct consdev *cn, int on)
{
	kt_cons *k = kt_cons_of(cn);
	if (k->ndbctl < 4)
		k->dbctl[k->ndbctl++] = on;
}

void kt_cons_make(kt_cons *k, const char *name, int flags = 0)
{
	memset(k, 0, sizeof(*k));
	k->cn.cn_getc = kt_cons_getc;
	k->cn.cn_checkc = kt_cons_checkc;
	k->cn.cn_putc = kt_cons_putc;
	k->cn.cn_dbctl = kt_cons_dbctl;
	k->cn.cn_pri = CN_NORMAL;
	k->cn.cn_flags = flags;
	strlcpy(k->cn.cn_name, name, sizeof(k->cn.cn_name));
}

int console_set(const char *v)
{
	return kernel_sysctlbyname(curthread, "kern.console", nullptr, nullptr, v, strlen(v) + 1, nullptr, 0);
}
const char *console_list()
{
	static char buf[256];
	size_t len = sizeof(buf);
	memset(buf, 0, sizeof(buf));
	if (kernel_sysctlbyname(curthread, "kern.console", buf, &len, nullptr, 0, &len, 0) != 0)
		return "(error)";
	return buf;
}

// Takes the host console off the list for the test and puts it back
// after, whatever the test left.
struct cons_alone {
	kt_cons *made[5];
	int n = 0;
	cons_alone() { console_set("-uart"); }
	void add(kt_cons *k) { made[n++] = k; }
	~cons_alone()
	{
		for (int i = 0; i < n; i++)
			cnremove(&made[i]->cn);
		console_set("uart");
		cn_mute = 0;
	}
};

} // namespace

KTEST(Cons, ListOfFourConsoles)
{
	static kt_cons k[5];
	const char *names[5] = {"kta", "ktb", "ktc", "ktd", "kte"};
	KT_EXPECT_STREQ(console_list(), "uart,/uart,");
	cons_alone alone;
	KT_EXPECT_STREQ(console_list(), "/uart,");
	KT_EXPECT_EQ(cnunavailable(), 1);
	for (int i = 0; i < 5; i++) {
		kt_cons_make(&k[i], names[i]);
		alone.add(&k[i]);
	}
	struct {
		const char *what;
		int (*op)();
		int want;
		const char *list;
	} cases[] = {
		{"four fit", [] { return cnadd(&k[0].cn) | cnadd(&k[1].cn) | cnadd(&k[2].cn) | cnadd(&k[3].cn); }, 0,
		    "kta,ktb,ktc,ktd,/uart,"},
		{"a fifth does not", [] { return cnadd(&k[4].cn); }, ENOMEM, "kta,ktb,ktc,ktd,/uart,"},
		{"a listed one again is fine", [] { return cnadd(&k[1].cn); }, 0, "kta,ktb,ktc,ktd,/uart,"},
		{"the set's driver is a fifth too", [] { return console_set("uart"); }, ENOMEM, "kta,ktb,ktc,ktd,/uart,"},
		{"selecting moves it first", [] { cnselect(&k[2].cn); return 0; }, 0, "ktc,kta,ktb,ktd,/uart,"},
		{"removing frees a slot", [] { cnremove(&k[0].cn); return cnadd(&k[4].cn); }, 0, "ktc,ktb,ktd,kte,/uart,"},
		{"the driver is added and selected", [] { cnremove(&k[1].cn); return console_set("uart"); }, 0,
		    "uart,ktc,ktd,kte,/uart,"},
		{"and removed by name", [] { return console_set("-uart"); }, 0, "ktc,ktd,kte,/uart,"},
		{"a name of no driver", [] { return console_set("ktc"); }, ENXIO, "ktc,ktd,kte,/uart,"},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(c.op(), c.want);
		KT_EXPECT_STREQ(console_list(), c.list);
	}
	// Availability: none listed available is cnunavailable.
	KT_EXPECT_EQ(cnunavailable(), 0);
	for (int i : {2, 3, 4})
		cnavailable(&k[i].cn, 0);
	KT_EXPECT_EQ(cnunavailable(), 1);
	KT_EXPECT_TRUE((k[3].cn.cn_flags & CN_FLAG_NOAVAIL) != 0);
	cnavailable(&k[3].cn, 1);
	KT_EXPECT_EQ(cnunavailable(), 0);
	KT_EXPECT_EQ(k[3].cn.cn_flags & CN_FLAG_NOAVAIL, 0);
	// One marked unavailable is listed but not counted available.
	cnremove(&k[3].cn);
	k[3].cn.cn_flags |= CN_FLAG_NOAVAIL;
	KT_EXPECT_EQ(cnadd(&k[3].cn), 0);
	KT_EXPECT_EQ(cnunavailable(), 1);
}

KTEST(Cons, OutputInputDebuggerAndPausing)
{
	static kt_cons a, b;
	cons_alone alone;
	kt_cons_make(&a, "kta");
	kt_cons_make(&b, "ktb", CN_FLAG_NODEBUG);
	alone.add(&a);
	alone.add(&b);
	KT_ASSERT_EQ(cnadd(&a.cn) | cnadd(&b.cn), 0);
	// Every console gets each character, CR before LF; NUL is nothing.
	cnputc('x');
	cnputc('\0');
	cnputc('\n');
	KT_EXPECT_STREQ(a.out, "x\r\n");
	KT_EXPECT_STREQ(b.out, "x\r\n");
	// While the debugger runs, one flagged for it is left out.
	kdb_active = 1;
	cnputc('y');
	kdb_active = 0;
	KT_EXPECT_STREQ(a.out, "x\r\ny");
	KT_EXPECT_STREQ(b.out, "x\r\n");
	// Muted, nothing goes out or comes in.
	b.keys = "q\rz";
	cn_mute = 1;
	cnputc('z');
	KT_EXPECT_EQ(cncheckc(), -1);
	KT_EXPECT_EQ(cngetc(), -1);
	cn_mute = 0;
	KT_EXPECT_STREQ(a.out, "x\r\ny");
	// Input is polled in list order; carriage return reads as newline.
	KT_EXPECT_EQ(cncheckc(), 'q');
	KT_EXPECT_EQ(cngetc(), '\n');
	KT_EXPECT_EQ(cngetc(), 'z');

	// Only the outermost debugger entry and exit reach the drivers.
	cndbctl(1);
	cndbctl(1);
	cndbctl(0);
	cndbctl(0);
	KT_EXPECT_EQ(a.ndbctl, 2);
	KT_EXPECT_EQ(a.dbctl[0], 1);
	KT_EXPECT_EQ(a.dbctl[1], 0);

	// Pausing from a start-up with the pause flag: each newline waits for
	// a key, '.' ends it.
	int howto = boothowto;
	boothowto = (howto | RB_PAUSE) & ~RB_MUTE;
	cninit();
	boothowto = howto;
	KT_EXPECT_STREQ(console_list(), "uart,kta,ktb,/uart,");
	console_set("-uart");
	a.nout = b.nout = 0;
	a.keys = "k.";
	b.keys = nullptr;
	cnputc('\n');
	static const char prompt[] = "<pause; press any key to proceed to next line or '.' to end pause mode>";
	char want[256];
	int n = snprintf(want, sizeof(want), "\r\n%s\r", prompt);
	for (size_t i = 0; i < sizeof(prompt) - 1; i++)
		want[n++] = ' ';
	want[n++] = '\r';
	want[n] = '\0';
	KT_EXPECT_STREQ(a.out, want);
	KT_EXPECT_STREQ(b.out, want);
	cnputc('\n');
	KT_EXPECT_EQ(*a.keys, '\0');
	a.nout = 0;
	cnputc('\n');
	KT_EXPECT_STREQ(a.out, "\r\n");
	cninit_finish();
}

// /dev/console forwards to the selected console's device node: here a
// pseudo-terminal slave stands for it.
KTEST(Cons, ConsoleNodeForwardsToTheSelectedDevice)
{
	pty_fixture f('q', 'b', false);
	KT_ASSERT_TRUE(f.slave >= 0);
	static kt_cons t;
	cons_alone alone;
	kt_cons_make(&t, "ttyqb");
	alone.add(&t);
	// No console listed: reads give nothing, requests are accepted.
	int cons = f.open_path("/dev/console", O_RDWR | O_NONBLOCK);
	KT_ASSERT_TRUE(cons >= 0);
	int got = -1;
	uint8_t buf[64];
	KT_EXPECT_EQ(f.read(cons, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 0);
	struct termios tio = {};
	KT_EXPECT_EQ(f.ioctl(cons, TIOCGETA, &tio, sizeof(tio)), 0);
	KT_EXPECT_EQ(f.close(cons), 0);

	KT_ASSERT_EQ(cnadd(&t.cn), 0);
	cons = f.open_path("/dev/console", O_RDWR | O_NONBLOCK);
	KT_ASSERT_TRUE(cons >= 0);
	KT_EXPECT_EQ(f.write(cons, "to the node\n"), 0);
	KT_EXPECT_TRUE(master_reads(f, "to the node\r\n"));
	// The node's driver took it, not the console driver's putc.
	KT_EXPECT_EQ(t.nout, 0);
	KT_EXPECT_EQ(f.write(f.master, "typed\n"), 0);
	KT_EXPECT_STREQ(f.take(cons), "typed\n");
	KT_EXPECT_EQ(f.ioctl(cons, TIOCGETA, &tio, sizeof(tio)), 0);
	KT_EXPECT_TRUE((tio.c_lflag & ICANON) != 0);
	KT_EXPECT_EQ(f.poll(cons, POLLOUT), POLLOUT);
	// Muting closes the node; writes are dropped, reads empty.
	int one = 1, zero = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.consmute", nullptr, nullptr, &one, sizeof(one), nullptr, 0), 0);
	KT_EXPECT_EQ(f.write(cons, "muted\n"), 0);
	KT_EXPECT_EQ(f.write(f.master, "more\n"), 0);
	KT_EXPECT_EQ(f.read(cons, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 0);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.consmute", nullptr, nullptr, &zero, sizeof(zero), nullptr, 0), 0);
	KT_EXPECT_STREQ(f.take(cons), "more\n");
	KT_EXPECT_EQ(strstr(f.take(f.master), "muted"), nullptr);
	KT_EXPECT_EQ(f.close(cons), 0);
}
