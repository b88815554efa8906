// A terminal's device nodes from ttycreate: the main, init and lock nodes
// of both sides, opened and asked through the system-call entry; the
// initial state each side takes at its first open, the locked fields, the
// call-out side's own open rules, and the nodes and unit given back.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// A line without carrier whose output is dropped; its init and lock
// nodes' own request answers 7.
constexpr u_long LINE_OWN_REQUEST = _IOR('L', 1, sizeof(int));

void line_start(struct tty *tp)
{
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	ttwwakeup(tp);
}
int line_modem(struct tty *, int, int) { return 0; }
int line_ioctl(struct tty *, u_long cmd, void *data, int, struct thread *)
{
	if (cmd != LINE_OWN_REQUEST)
		return ENOIOCTL;
	*(int *)data = 7;
	return 0;
}

struct line {
	struct tty *tp;
	uvaddr_t um;
	line(int flags = TTYCREATE_CALLOUT, int unitname = 33)
	{
		um = kt_umem(8192);
		tp = ttyalloc();
		tp->t_oproc = line_start;
		tp->t_modem = line_modem;
		tp->t_ioctl = line_ioctl;
		KT_ASSERT_EQ(ttycreate(tp, nullptr, 0, flags, "k%r", unitname), 0);
	}
	~line()
	{
		ttyfree(tp);
		ttyrel(tp);
	}
	int open(const char *node, int flags, int *fd)
	{
		char path[80];
		snprintf(path, sizeof(path), "/dev/%s", node);
		copyout(path, um, strlen(path) + 1);
		register_t r = -1;
		int e = kt_sc(SYS_open, {(register_t)um, flags}, &r);
		*fd = e == 0 ? (int)r : -1;
		return e;
	}
	int ioctl(int fd, u_long cmd, void *arg, size_t len)
	{
		uvaddr_t a = um + 1024;
		copyout(arg, a, len);
		int e = kt_sc(SYS_ioctl, {fd, (register_t)cmd, (register_t)a});
		if (e == 0)
			copyin(a, arg, len);
		return e;
	}
	int close(int fd) { return kt_sc(SYS_close, {fd}); }
};

struct node_case {
	const char *name;
	uid_t uid;
	gid_t gid;
	mode_t mode;
	uint32_t minor_bits;   // over the unit's minor
};

} // namespace

// Unit 33 names itself "11" in radix 32; every node has its owner, mode and
// minor, the state nodes depend on the main node, and all go with it.
KTEST(TtyNodes, CreateMakesBothSidesNodes)
{
	const node_case cases[] = {
	    {"ttyk11", 0, 0, 0600, 0},
	    {"ttyk11.init", 0, 0, 0600, (uint32_t)MINOR_INIT},
	    {"ttyk11.lock", 0, 0, 0600, (uint32_t)MINOR_LOCK},
	    {"cuak11", UID_UUCP, GID_DIALER, 0660, (uint32_t)MINOR_CALLOUT},
	    {"cuak11.init", UID_UUCP, GID_DIALER, 0660, 0xc0000000u},
	    {"cuak11.lock", UID_UUCP, GID_DIALER, 0660, 0xa0000000u},
	};
	struct line *l = new line();
	struct cdev *main_node = l->tp->t_mdev;
	KT_ASSERT_TRUE(main_node != nullptr);
	KT_EXPECT_EQ(main_node->si_devsw, &tty_cdevsw);
	KT_EXPECT_EQ(strcmp(tty_cdevsw.d_name, "ttydrv"), 0);
	KT_EXPECT_EQ(tty_cdevsw.d_purge, &ttypurge);
	uint32_t unit_minor = unit2minor((int)l->tp->t_devunit);
	for (const node_case &c : cases) {
		struct cdev *found = strcmp(main_node->si_name, c.name) == 0 ? main_node : nullptr;
		struct cdev *child;
		LIST_FOREACH(child, &main_node->si_children, si_siblings)
			if (strcmp(child->si_name, c.name) == 0)
				found = child;
		KT_EXPECT_TRUE(found != nullptr);
		if (found == nullptr)
			continue;
		KT_EXPECT_EQ(found->si_uid, c.uid);
		KT_EXPECT_EQ(found->si_gid, c.gid);
		KT_EXPECT_EQ(found->si_mode, c.mode);
		KT_EXPECT_EQ(found->si_drv0, unit_minor | c.minor_bits);
		KT_EXPECT_EQ(found->si_drv1, (void *)l->tp);
		KT_EXPECT_EQ(found->si_devsw, strchr(c.name, '.') != nullptr ? &ttys_cdevsw : &tty_cdevsw);
		int fd;
		KT_EXPECT_EQ(l->open(c.name, O_RDWR | O_NONBLOCK, &fd), 0);
		if (fd >= 0)
			l->close(fd);
	}
	u_int unit = l->tp->t_devunit;
	delete l;
	// The nodes are gone from /dev and the unit is free again.
	struct line *again = new line(0);
	KT_EXPECT_EQ(again->tp->t_devunit, unit);
	int fd;
	KT_EXPECT_EQ(again->open("cuak11", O_RDWR | O_NONBLOCK, &fd), ENOENT);
	KT_EXPECT_EQ(again->open("ttyk11.lock", O_RDWR, &fd), 0);
	again->close(fd);
	delete again;
}

// What the init node holds is each first open's state; what the lock node
// holds cannot be changed through that side; the two sides are apart.
KTEST(TtyNodes, InitAndLockStateAppliedPerSide)
{
	line l;
	int ifd, lfd, fd;
	struct termios t = {};
	KT_ASSERT_EQ(l.open("ttyk11.init", O_RDWR, &ifd), 0);
	KT_ASSERT_EQ(l.ioctl(ifd, TIOCGETA, &t, sizeof(t)), 0);
	t.c_ispeed = t.c_ospeed = 19200;
	t.c_lflag &= ~(tcflag_t)ECHO;
	KT_ASSERT_EQ(l.ioctl(ifd, TIOCSETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(l.tp->t_init_in.c_ispeed, 19200u);
	KT_EXPECT_EQ(l.tp->t_init_out.c_ispeed, 9600u);
	int v = -1;
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCGETD, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(v, TTYDISC);
	struct winsize ws = {1, 2, 3, 4};
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCGWINSZ, &ws, sizeof(ws)), 0);
	KT_EXPECT_EQ(ws.ws_row + ws.ws_col + ws.ws_xpixel + ws.ws_ypixel, 0);
	KT_EXPECT_EQ(l.ioctl(ifd, LINE_OWN_REQUEST, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(v, 7);
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCSTOP, &v, 0), ENOTTY);
	char b[4];
	copyout("x", l.um + 4096, 1);
	KT_EXPECT_EQ(kt_sc(SYS_write, {ifd, (register_t)(l.um + 4096), 1}), ENODEV);
	KT_EXPECT_EQ(kt_sc(SYS_read, {ifd, (register_t)(l.um + 4096), 1}), ENODEV);
	(void)b;

	// The speed is locked on the dial-in side.
	KT_ASSERT_EQ(l.open("ttyk11.lock", O_RDWR, &lfd), 0);
	struct termios lk = {};
	lk.c_ispeed = lk.c_ospeed = 1;
	KT_ASSERT_EQ(l.ioctl(lfd, TIOCSETA, &lk, sizeof(lk)), 0);

	// No carrier, no CLOCAL: only a non-blocking open of the dial-in side.
	KT_ASSERT_EQ(l.open("ttyk11", O_RDWR | O_NONBLOCK, &fd), 0);
	KT_ASSERT_EQ(l.ioctl(fd, TIOCGETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(t.c_ispeed, 19200u);
	KT_EXPECT_EQ(t.c_lflag & ECHO, 0u);
	t.c_ispeed = t.c_ospeed = 38400;
	t.c_lflag |= ECHO;
	KT_EXPECT_EQ(l.ioctl(fd, TIOCSETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(l.ioctl(fd, TIOCGETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(t.c_ispeed, 19200u);
	KT_EXPECT_EQ(t.c_lflag & ECHO, (tcflag_t)ECHO);
	l.close(fd);

	// The call-out side starts from its own state and is not locked.
	KT_ASSERT_EQ(l.open("cuak11", O_RDWR | O_NONBLOCK, &fd), 0);
	KT_ASSERT_EQ(l.ioctl(fd, TIOCGETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(t.c_ispeed, 9600u);
	t.c_ispeed = t.c_ospeed = 38400;
	KT_EXPECT_EQ(l.ioctl(fd, TIOCSETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(l.ioctl(fd, TIOCGETA, &t, sizeof(t)), 0);
	KT_EXPECT_EQ(t.c_ispeed, 38400u);
	l.close(fd);

	// Only the superuser sets a state node; anyone may read one.
	struct ucred *old = kt_swap_cred(kt_cred(1001));
	struct termios t2 = {};
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCGETA, &t2, sizeof(t2)), 0);
	KT_EXPECT_EQ(t2.c_ispeed, 19200u);
	t2.c_ispeed = 300;
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCSETA, &t2, sizeof(t2)), EPERM);
	crfree(kt_swap_cred(old));
	KT_EXPECT_EQ(l.tp->t_init_in.c_ispeed, 19200u);
	l.close(ifd);
	l.close(lfd);
}

// The call-out side opens without carrier and holds the line: a dial-in
// open then waits, or is refused when it would not wait.
KTEST(TtyNodes, CallOutSideHoldsTheLine)
{
	line l;
	int cfd, fd;
	KT_ASSERT_EQ(l.open("cuak11", O_RDWR, &cfd), 0);
	KT_EXPECT_EQ(l.tp->t_actout, 1);
	KT_EXPECT_EQ(l.open("ttyk11", O_RDWR | O_NONBLOCK, &fd), EBUSY);
	l.close(cfd);
	KT_EXPECT_EQ(l.tp->t_actout, 0);
	// A dial-in line held open refuses the call-out side.
	KT_ASSERT_EQ(l.open("ttyk11", O_RDWR | O_NONBLOCK, &fd), 0);
	KT_EXPECT_EQ(l.open("cuak11", O_RDWR, &cfd), EBUSY);
	l.close(fd);
}

// A gone terminal's state nodes answer ENODEV; the purge entry makes it
// gone.
KTEST(TtyNodes, GoneTerminalsStateNodes)
{
	line l;
	int ifd;
	KT_ASSERT_EQ(l.open("ttyk11.init", O_RDWR, &ifd), 0);
	ttypurge(l.tp->t_mdev);
	KT_EXPECT_TRUE(tty_gone(l.tp));
	struct termios t = {};
	KT_EXPECT_EQ(l.ioctl(ifd, TIOCGETA, &t, sizeof(t)), ENODEV);
	int fd;
	KT_EXPECT_EQ(l.open("cuak11.init", O_RDWR, &fd), ENODEV);
	l.close(ifd);
}
