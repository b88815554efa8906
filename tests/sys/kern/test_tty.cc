// The termios discipline on a loopback line, driven through open, read,
// write and ioctl: editing, job control, flow control, timed reads, water
// marks, the old requests and kern.ttys; the character lists beneath.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/uio.h"
#include "sys/imgact_hosted.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_ttyloop.h"
#include "tests/sys/kern/kt_user.h"

namespace {

constexpr size_t UMEM = 16384;

// A session on a loopback line: the test process leads it, the line is
// its controlling terminal, and the job-control signals are caught (so a
// signal is left pending for the test to see).
struct tty_fixture {
	struct ttyloop *l = nullptr;
	struct tty *tp = nullptr;
	int fd = -1;
	uvaddr_t um = 0;

	explicit tty_fixture(int unit = 0, bool open_now = true, bool sess = true)
	{
		um = kt_umem(UMEM);
		if (sess)
			kt_sc(SYS_setsid, {});
		for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGINFO, SIGWINCH}) {
			struct sigaction_k act = {};
			act.sa_handler = (uint32_t)um;
			kern_sigaction(curthread, sig, &act, nullptr);
		}
		l = ttyloop_create(unit);
		tp = l->tp;
		if (open_now)
			fd = open(unit);
		if (fd >= 0 && sess)
			ioctl(TIOCSCTTY);
	}
	int open(int unit, int flags = O_RDWR, int *error = nullptr)
	{
		char path[32];
		snprintf(path, sizeof(path), "/dev/ttyl%d", unit);
		copyout(path, um, strlen(path) + 1);
		register_t r = -1;
		int e = kt_sc(SYS_open, {(register_t)um, flags}, &r);
		if (error != nullptr)
			*error = e;
		return e == 0 ? (int)r : -1;
	}
	// A request with an argument of len bytes at arg (copied both ways).
	int ioctl(uint32_t cmd, void *arg = nullptr, size_t len = 0, int on = -1)
	{
		uvaddr_t a = um + 1024;
		if (len != 0)
			copyout(arg, a, len);
		int e = kt_sc(SYS_ioctl, {on >= 0 ? on : fd, (register_t)cmd, (register_t)a});
		if (len != 0 && e == 0)
			copyin(a, arg, len);
		return e;
	}
	int ioctl_int(uint32_t cmd, int *v) { return ioctl(cmd, v, sizeof(*v)); }
	struct termios getattr()
	{
		struct termios t = {};
		ioctl(TIOCGETA, &t, sizeof(t));
		return t;
	}
	int setattr(struct termios t, uint32_t cmd = TIOCSETA) { return ioctl(cmd, &t, sizeof(t)); }
	// Reads up to n bytes into buf (NUL-terminated); the error.
	int read(char *buf, int n, int *got, int on = -1)
	{
		register_t r = 0;
		int e = kt_sc(SYS_read, {on >= 0 ? on : fd, (register_t)(um + 4096), n}, &r);
		*got = e == 0 ? (int)r : 0;
		copyin(um + 4096, buf, (size_t)*got);
		buf[*got] = '\0';
		return e;
	}
	int write(const char *s, int *done = nullptr)
	{
		int n = (int)strlen(s);
		copyout(s, um + 8192, (size_t)n);
		register_t r = 0;
		int e = kt_sc(SYS_write, {fd, (register_t)(um + 8192), n}, &r);
		if (done != nullptr)
			*done = (int)r;
		return e;
	}
	void lflag(tcflag_t set, tcflag_t clear)
	{
		struct termios t = getattr();
		t.c_lflag = (t.c_lflag | set) & ~clear;
		setattr(t);
	}
};

} // namespace

KTEST(Tty, NewRecordDefaults)
{
	struct tty *tp = ttyalloc();
	KT_EXPECT_EQ(tp->t_termios.c_iflag, 0x6b02u);
	KT_EXPECT_EQ(tp->t_termios.c_oflag, 0x3u);
	KT_EXPECT_EQ(tp->t_termios.c_cflag, 0x4b00u);
	KT_EXPECT_EQ(tp->t_termios.c_lflag, 0x580u);
	KT_EXPECT_EQ(tp->t_termios.c_ispeed, 9600u);
	KT_EXPECT_EQ(tp->t_termios.c_ospeed, 9600u);
	KT_EXPECT_EQ(tp->t_termios.c_cc[VERASE], 127);
	KT_EXPECT_EQ(tp->t_termios.c_cc[VERASE2], 8);
	KT_EXPECT_EQ(tp->t_timeout, -1);
	KT_EXPECT_EQ(ttymalloc(tp), tp);
	KT_EXPECT_EQ(ttyrel(tp), 0);
}

KTEST(Tty, CharacterLists)
{
	struct clist cl = {};
	// A list without reservation takes nothing.
	KT_EXPECT_EQ(putc('x', &cl), -1);
	KT_EXPECT_EQ(cl.c_cc, 0);
	KT_EXPECT_EQ(b_to_q((const uint8_t *)"ab", 2, &cl), 2);
	clist_alloc_cblocks(&cl, 8192, 512);
	KT_EXPECT_EQ(cl.c_cbmax, 77);
	KT_EXPECT_EQ(cl.c_cbreserved, 6);
	KT_EXPECT_EQ(unputc(&cl), -1);
	KT_EXPECT_EQ(getc(&cl), -1);
	uint8_t buf[300];
	for (int i = 0; i < 300; i++)
		buf[i] = (uint8_t)('a' + i % 26);
	KT_EXPECT_EQ(b_to_q(buf, 108, &cl), 0);
	KT_EXPECT_EQ(cl.c_cbcount, 1);
	KT_EXPECT_EQ(putc('!' | TTY_QUOTE, &cl), 0);
	KT_EXPECT_EQ(cl.c_cbcount, 2);
	KT_EXPECT_EQ(unputc(&cl), '!' | TTY_QUOTE);
	KT_EXPECT_EQ(cl.c_cbcount, 1);
	KT_EXPECT_EQ(putc('q' | TTY_QUOTE, &cl), 0);
	KT_EXPECT_EQ(b_to_q(buf, 150, &cl), 0);
	KT_EXPECT_EQ(cl.c_cc, 259);
	// Walk and drain: contents and quote bits survive block boundaries.
	int n = 0, c = 0;
	for (uint8_t *cp = cl.c_cf; cp != nullptr; cp = nextc(&cl, cp, &c))
		n++;
	KT_EXPECT_EQ(n, 259);
	uint8_t out[300];
	KT_EXPECT_EQ(q_to_b(&cl, out, 100), 100);
	KT_EXPECT_EQ(memcmp(out, buf, 100), 0);
	ndflush(&cl, 8);
	KT_EXPECT_EQ(getc(&cl), 'q' | TTY_QUOTE);
	KT_EXPECT_EQ(getc(&cl), 'a');
	// Moved as a whole onto an empty list, then drained.
	struct clist to = {};
	clist_alloc_cblocks(&to, 8192, 512);
	catq(&cl, &to);
	KT_EXPECT_EQ(cl.c_cc, 0);
	KT_EXPECT_EQ(to.c_cc, 149);
	ndflush(&to, to.c_cc);
	KT_EXPECT_EQ(to.c_cbcount, 0);
	clist_free_cblocks(&cl);
	clist_free_cblocks(&to);
	struct cblock_pool_stats st;
	cblock_pool_stats(&st);
	KT_EXPECT_EQ(st.free_chars, st.total * CBSIZE);
}

// A chain moved whole onto a list of a smaller reservation (a long line
// going to the canonical queue) leaves the first list its reserved blocks.
KTEST(Tty, WholeChainMovesKeepReservations)
{
	struct clist raw = {}, can = {};
	clist_alloc_cblocks(&raw, 8192, 8192);
	clist_alloc_cblocks(&can, 8192, 512);
	static uint8_t buf[108 * 70];
	memset(buf, 'x', sizeof(buf));
	for (int round = 0; round < 2; round++) {
		KT_ASSERT_EQ(b_to_q(buf, (int)sizeof(buf), &raw), 0);
		catq(&raw, &can);
		KT_EXPECT_EQ(raw.c_cc, 0);
		KT_EXPECT_EQ(can.c_cc, (int)sizeof(buf));
		// The raw queue takes its whole reservation again.
		KT_ASSERT_EQ(b_to_q(buf, (int)sizeof(buf), &raw), 0);
		KT_EXPECT_EQ(raw.c_cbcount, 70);
		ndflush(&raw, raw.c_cc);
		ndflush(&can, can.c_cc);
	}
	// A detached chain returns its blocks as it is read.
	KT_ASSERT_EQ(b_to_q(buf, (int)sizeof(buf), &raw), 0);
	struct clist tq;
	clist_detach(&raw, &tq);
	KT_ASSERT_EQ(b_to_q(buf, (int)sizeof(buf), &raw), 0);
	KT_EXPECT_EQ(q_to_b(&tq, buf, (int)sizeof(buf)), (int)sizeof(buf));
	KT_EXPECT_EQ(tq.c_cbcount, 0);
	ndflush(&raw, raw.c_cc);
	clist_free_cblocks(&raw);
	clist_free_cblocks(&can);
	struct cblock_pool_stats st;
	cblock_pool_stats(&st);
	KT_EXPECT_EQ(st.free_chars, st.total * CBSIZE);
	KT_EXPECT_GE(st.slush, 50);
}

KTEST(Tty, WaterMarks)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	struct tty *tp = f.tp;
	KT_EXPECT_EQ(tp->t_olowat, 256);
	KT_EXPECT_EQ(tp->t_ohiwat, 1296);
	KT_EXPECT_EQ(tp->t_outq.c_cbreserved, (2252 + 214) / 108);
	KT_EXPECT_EQ(tp->t_ihiwat, 7680);
	KT_EXPECT_EQ(tp->t_ilowat, 6720);
	KT_EXPECT_EQ(tp->t_rawq.c_cbmax, (8192 + 214) / 108);
	KT_EXPECT_EQ(tp->t_rawq.c_cbreserved, (8192 + 214) / 108);
	// The queues' blocks go back to the pool at the last close.
	KT_EXPECT_EQ(kt_sc(SYS_close, {f.fd}), 0);
	KT_EXPECT_EQ(tp->t_outq.c_cbreserved, 0);
	KT_EXPECT_EQ(tp->t_rawq.c_cbreserved, 0);
}

// Two descriptors on the line at once, both closed: the line closes after
// the second, with its queues' blocks back in the pool.
KTEST(Tty, LineClosesAfterTwoDescriptors)
{
	tty_fixture f(0, true, false);
	KT_ASSERT_TRUE(f.fd >= 0);
	int second = f.open(0);
	KT_ASSERT_TRUE(second >= 0);
	KT_EXPECT_EQ(kt_sc(SYS_close, {f.fd}), 0);
	KT_EXPECT_TRUE(ISSET(f.tp->t_state, TS_ISOPEN));
	KT_EXPECT_EQ(kt_sc(SYS_close, {second}), 0);
	KT_EXPECT_FALSE(ISSET(f.tp->t_state, TS_ISOPEN));
	KT_EXPECT_EQ(f.tp->t_outq.c_cbreserved, 0);
	KT_EXPECT_EQ(f.tp->t_rawq.c_cbreserved, 0);
}

// Canonical editing, echo and rub-out, the signals typed characters send
// the foreground group (and the flush that comes with them) and timed
// reads are usr/tests/ttylines's, on a pseudo-terminal's slave;
// background members, foreign groups and a foreground group that goes
// away are usr/tests/ttyjobs's.

KTEST(Tty, StopAndStartOutput)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	char buf[64];
	ttyloop_type(f.l, "\023");   // ^S
	KT_EXPECT_TRUE(ISSET(f.tp->t_state, TS_TTSTOP));
	KT_EXPECT_EQ(f.l->stops, 1);
	KT_EXPECT_EQ(f.write("held"), 0);
	ttyloop_take(f.l, buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "");
	// A second ^S changes nothing; other characters do not restart (no IXANY).
	struct termios t = f.getattr();
	t.c_iflag &= ~IXANY;
	f.setattr(t);
	ttyloop_type(f.l, "\023x");
	ttyloop_take(f.l, buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "");
	ttyloop_type(f.l, "\021");   // ^Q
	ttyloop_take(f.l, buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "held");
	// VSTART equal to VSTOP toggles.
	t.c_cc[VSTART] = t.c_cc[VSTOP];
	f.setattr(t);
	ttyloop_type(f.l, "\023");
	KT_EXPECT_TRUE(ISSET(f.tp->t_state, TS_TTSTOP));
	ttyloop_type(f.l, "\023");
	KT_EXPECT_FALSE(ISSET(f.tp->t_state, TS_TTSTOP));
	// TIOCSTOP and TIOCSTART do the same from a program.
	KT_EXPECT_EQ(f.ioctl(TIOCSTOP), 0);
	KT_EXPECT_TRUE(ISSET(f.tp->t_state, TS_TTSTOP));
	KT_EXPECT_EQ(f.ioctl(TIOCSTART), 0);
	KT_EXPECT_FALSE(ISSET(f.tp->t_state, TS_TTSTOP));
}

KTEST(Tty, InputOverflow)
{
	for (bool maxbel : {true, false}) {
		tty_fixture f(maxbel ? 0 : 1, true, maxbel);
		KT_ASSERT_TRUE(f.fd >= 0);
		struct termios t = f.getattr();
		t.c_lflag &= ~ECHO;
		if (!maxbel)
			t.c_iflag &= ~IMAXBEL;
		KT_ASSERT_EQ(f.setattr(t), 0);
		static char chunk[1000];
		memset(chunk, 'a', sizeof(chunk));
		// Two complete lines, then an unfinished one past the limit.
		ttyloop_type(f.l, chunk, 999);
		ttyloop_type(f.l, "\n");
		ttyloop_type(f.l, chunk, 999);
		ttyloop_type(f.l, "\n");
		for (int i = 0; i < 8; i++)
			ttyloop_type(f.l, chunk, 1000);
		KT_EXPECT_EQ(f.tp->t_rawq.c_cc + f.tp->t_canq.c_cc, 8192);
		char buf[16];
		ttyloop_take(f.l, buf, sizeof(buf));
		KT_EXPECT_EQ(buf[0] == '\007', maxbel);
	}
}

KTEST(Tty, ParityMarks)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	struct termios t = f.getattr();
	t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	t.c_iflag = PARMRK | INPCK;
	t.c_cc[VMIN] = 1;
	KT_ASSERT_EQ(f.setattr(t), 0);
	mtx_lock(&Giant);
	ttyld_rint(f.tp, 0377);
	ttyld_rint(f.tp, 'c' | TTY_PE);
	mtx_unlock(&Giant);
	char buf[16];
	int got;
	KT_EXPECT_EQ(f.read(buf, 15, &got), 0);
	KT_ASSERT_EQ(got, 5);
	const uint8_t want[5] = {0377, 0377, 0377, 0, 'c'};
	KT_EXPECT_EQ(memcmp(buf, want, 5), 0);
}

// The input speed that follows the output speed, unknown requests, the
// discipline index, the window size and its signal, and a pending line
// read at once when canonical mode ends are usr/tests/ttylines's; a line
// whose output speed is 0, the driver's modem bits and the queues the
// pending line moves between are the kernel's.
KTEST(Tty, SettingRequests)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	struct termios t = f.getattr();
	// Both speeds 0 on a line whose output speed is 0.
	f.tp->t_termios.c_ospeed = 0;
	t.c_ispeed = t.c_ospeed = 0;
	KT_EXPECT_EQ(f.setattr(t), EINVAL);
	f.tp->t_termios.c_ospeed = 9600;
	// Modem bits: DTR and carrier.
	f.l->modem = 0x1 | 0x20;
	int m = 0;
	KT_EXPECT_EQ(f.ioctl_int(TIOCMGET, &m), 0);
	KT_EXPECT_EQ(m, 0x43);
	// Leaving canonical mode moves a pending line to the raw queue.
	ttyloop_type(f.l, "ab\ncd");
	t = f.getattr();
	t.c_lflag &= ~ICANON;
	KT_ASSERT_EQ(f.setattr(t), 0);
	KT_EXPECT_EQ(f.tp->t_rawq.c_cc, 5);
	KT_EXPECT_EQ(f.tp->t_canq.c_cc, 0);
}

KTEST(Tty, LockedFieldsStay)
{
	tty_fixture f(0, false);
	ttyconsolemode(f.tp, 0);
	f.fd = f.open(0);
	KT_ASSERT_TRUE(f.fd >= 0);
	struct termios t = f.getattr();
	KT_EXPECT_TRUE(ISSET(t.c_cflag, CLOCAL));
	t.c_cflag &= ~CLOCAL;
	t.c_ispeed = t.c_ospeed = 19200;
	KT_EXPECT_EQ(f.setattr(t), 0);
	t = f.getattr();
	KT_EXPECT_TRUE(ISSET(t.c_cflag, CLOCAL));
	KT_EXPECT_EQ(t.c_ospeed, 9600u);
	KT_EXPECT_EQ(t.c_ispeed, 9600u);
}

KTEST(Tty, ExclusiveOpenAndHangUp)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	KT_EXPECT_EQ(f.ioctl(TIOCEXCL), 0);
	// The superuser may open it again; another user may not.
	int e;
	int fd2 = f.open(0, O_RDWR, &e);
	KT_EXPECT_EQ(e, 0);
	kt_sc(SYS_close, {fd2});
	KT_ASSERT_EQ(kt_sc(SYS_setuid, {1000}), 0);
	KT_EXPECT_EQ(f.open(0, O_RDWR, &e), -1);
	KT_EXPECT_EQ(e, EBUSY);
	// Carrier loss hangs the line up: the leader gets SIGHUP, reads end,
	// writes fail.
	mtx_lock(&Giant);
	KT_EXPECT_EQ(ttyld_modem(f.tp, 0), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(ISSET(f.tp->t_state, TS_ZOMBIE));
	KT_EXPECT_TRUE(kt_sigpending(curthread->td_proc, SIGHUP));
	char buf[8];
	int got = -1;
	KT_EXPECT_EQ(f.read(buf, 7, &got), 0);
	KT_EXPECT_EQ(got, 0);
	KT_EXPECT_EQ(f.write("x"), EIO);
}

// The old speed codes, the characters of tchars and ltchars and the old
// discipline index are usr/tests/ttylines's; the old flag words are not
// in the list the programs build from, and the line's discipline is the
// kernel's record.
KTEST(Tty, OldRequests)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	struct sgttyb sg = {};
	// Raw mode through the old flags.
	KT_EXPECT_EQ(f.ioctl(TIOCGETP, &sg, sizeof(sg)), 0);
	sg.sg_flags = (int16_t)(RAW | OECHO);
	KT_EXPECT_EQ(f.ioctl(TIOCSETP, &sg, sizeof(sg)), 0);
	struct termios t = f.getattr();
	KT_EXPECT_EQ(t.c_iflag & ~IXANY, IGNBRK);
	KT_EXPECT_FALSE(ISSET(t.c_lflag, ICANON | ISIG));
	KT_EXPECT_EQ(t.c_cflag & CSIZE, CS8);
	KT_EXPECT_FALSE(ISSET(t.c_oflag, OPOST));
	int d = 2;
	KT_EXPECT_EQ(f.ioctl_int(OTIOCSETD, &d), 0);
	KT_EXPECT_EQ(f.tp->t_line, 0);
}

KTEST(Tty, DisciplineSwitch)
{
	static struct linesw mine = termios_disc;
	KT_EXPECT_EQ(ldisc_register(-1, &mine), 7);
	KT_EXPECT_EQ(ldisc_register(-1, &mine), 8);
	KT_EXPECT_EQ(ldisc_register(-1, &mine), -1);
	KT_EXPECT_EQ(ldisc_register(9, &mine), -1);
	KT_EXPECT_EQ(ldisc_deregister(7), 7);
	KT_EXPECT_EQ(linesw[7], &nodisc);
	ldisc_deregister(8);
	KT_EXPECT_EQ(nodisc.l_read(nullptr, nullptr, 0), ENODEV);
	KT_EXPECT_EQ(nodisc.l_ioctl(nullptr, 0, nullptr, 0, nullptr), ENOIOCTL);
}

KTEST(Tty, KernTtysRecords)
{
	tty_fixture f;
	KT_ASSERT_TRUE(f.fd >= 0);
	struct tty *idle = ttyalloc();   // never opened, listed all the same
	int n = tty_count();
	KT_ASSERT_TRUE(n >= 2);
	static struct xtty recs[16];
	size_t len = sizeof(recs);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.ttys", recs, &len, nullptr, 0, &len, 0), 0);
	KT_ASSERT_EQ(len, (size_t)n * 136);
	// In allocation order: the fixture's line, then the idle one, last.
	struct xtty *a = &recs[n - 2], *b = &recs[n - 1];
	KT_EXPECT_EQ(a->xt_size, 136u);
	KT_EXPECT_TRUE(ISSET(a->xt_state, TS_ISOPEN));
	KT_EXPECT_EQ(a->xt_sid, curthread->td_proc->p_pid);
	KT_EXPECT_EQ(a->xt_ohiwat, 1296);
	KT_EXPECT_EQ(a->xt_termios.c_ospeed, 9600u);
	KT_EXPECT_EQ(b->xt_state, 0u);
	KT_EXPECT_EQ(b->xt_timeout, -1);
	ttyrel(idle);
}
