// The console multiplexer: up to four console drivers at once, the first
// listed one selected; kernel output goes to each, input is polled from
// them in order, and /dev/console forwards to the selected one.
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "sys/vnode.h"

struct cn_device {
	TAILQ_ENTRY(cn_device) cnd_next;
	struct vnode *cnd_vp;       // the driver's opened device node, or null
	struct consdev *cnd_cn;     // null: a free slot
};

static struct cn_device cn_devtab[CNDEVTAB_SIZE];
static TAILQ_HEAD(, cn_device) cn_devlist = TAILQ_HEAD_INITIALIZER(cn_devlist);
static uint32_t cons_avail_mask;    // bit i: slot i holds an available device

int cn_mute;
static int openflag;                // the flags /dev/console was opened with
static int cn_is_open;
static int console_pausing;
static struct cdev *cn_dev;         // /dev/console

static bool cn_skip(const struct consdev *cn) { return kdb_active && (cn->cn_flags & CN_FLAG_NODEBUG) != 0; }

static struct cn_device *cn_find(const struct consdev *cn)
{
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		if (cnd->cnd_cn == cn)
			return cnd;
	return nullptr;
}

int cnadd(struct consdev *cn)
{
	if (cn_find(cn) != nullptr)
		return 0;
	int i;
	for (i = 0; i < CNDEVTAB_SIZE; i++)
		if (cn_devtab[i].cnd_cn == nullptr)
			break;
	if (i == CNDEVTAB_SIZE)
		return ENOMEM;
	struct cn_device *cnd = &cn_devtab[i];
	cnd->cnd_cn = cn;
	cnd->cnd_vp = nullptr;
	if (cn->cn_name[0] == '\0')
		printf("WARNING: console at %p has no name\n", cn);
	TAILQ_INSERT_TAIL(&cn_devlist, cnd, cnd_next);
	if ((cn->cn_flags & CN_FLAG_NOAVAIL) == 0)
		cons_avail_mask |= 1u << i;
	return 0;
}

static void cn_devclose(struct cn_device *cnd, struct thread *td)
{
	struct vnode *vp = cnd->cnd_vp;
	if (vp == nullptr)
		return;
	cnd->cnd_vp = nullptr;
	vn_close(vp, openflag, td->td_ucred, td);
}

void cnremove(struct consdev *cn)
{
	struct cn_device *cnd = cn_find(cn);
	if (cnd == nullptr)
		return;
	TAILQ_REMOVE(&cn_devlist, cnd, cnd_next);
	cn_devclose(cnd, curthread);
	cnd->cnd_cn = nullptr;
	cons_avail_mask &= ~(1u << (cnd - cn_devtab));
}

void cnselect(struct consdev *cn)
{
	struct cn_device *cnd = cn_find(cn);
	if (cnd == nullptr || cnd == TAILQ_FIRST(&cn_devlist))
		return;
	TAILQ_REMOVE(&cn_devlist, cnd, cnd_next);
	TAILQ_INSERT_HEAD(&cn_devlist, cnd, cnd_next);
}

void cnavailable(struct consdev *cn, int available)
{
	for (int i = 0; i < CNDEVTAB_SIZE; i++) {
		if (cn_devtab[i].cnd_cn != cn)
			continue;
		if (available) {
			cons_avail_mask |= 1u << i;
			cn->cn_flags &= ~CN_FLAG_NOAVAIL;
		} else {
			cons_avail_mask &= ~(1u << i);
			cn->cn_flags |= CN_FLAG_NOAVAIL;
		}
		return;
	}
}

int cnunavailable(void) { return cons_avail_mask == 0; }

void cninit(void)
{
	struct consdev **list, *best = nullptr;
	if ((boothowto & RB_MUTE) != 0 && (boothowto & (RB_VERBOSE | RB_SINGLE | RB_ASKNAME)) == 0)
		cn_mute = 1;
	SET_FOREACH(list, cons_set) {
		struct consdev *cn = *list;
		cnremove(cn);
		if (cn->cn_probe == nullptr)
			continue;
		cn->cn_probe(cn);
		if (cn->cn_pri == CN_DEAD)
			continue;
		if (best == nullptr || cn->cn_pri > best->cn_pri)
			best = cn;
		if (boothowto & RB_MULTIPLE) {
			cn->cn_init(cn);
			cnadd(cn);
		}
	}
	if (best == nullptr)
		return;
	if ((boothowto & RB_MULTIPLE) == 0) {
		best->cn_init(best);
		cnadd(best);
	}
	if (boothowto & RB_PAUSE)
		console_pausing = 1;
	cnselect(best);
}

void cninit_finish(void) { console_pausing = 0; }

int cncheckc(void)
{
	if (cn_mute)
		return -1;
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		struct consdev *cn = cnd->cnd_cn;
		if (cn_skip(cn) || cn->cn_checkc == nullptr)
			continue;
		int c = cn->cn_checkc(cn);
		if (c != -1)
			return c;
	}
	return -1;
}

// Polls every console once, then waits on the selected one: its driver
// answers -1 when no key can come (a host console without input).
int cngetc(void)
{
	if (cn_mute)
		return -1;
	int c = cncheckc();
	if (c == -1) {
		struct cn_device *cnd = TAILQ_FIRST(&cn_devlist);
		if (cnd == nullptr || cnd->cnd_cn->cn_getc == nullptr)
			return -1;
		c = cnd->cnd_cn->cn_getc(cnd->cnd_cn);
	}
	return c == '\r' ? '\n' : c;
}

static void cn_putc_all(int c)
{
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		struct consdev *cn = cnd->cnd_cn;
		if (cn_skip(cn))
			continue;
		if (c == '\n')
			cn->cn_putc(cn, '\r');
		cn->cn_putc(cn, c);
	}
}

static void cn_puts_all(const char *s)
{
	while (*s != '\0')
		cn_putc_all(*s++);
}

void cnputc(int c)
{
	static const char cn_pause_text[] = "<pause; press any key to proceed to next line or '.' to end pause mode>";
	if (c == '\0' || cn_mute || TAILQ_EMPTY(&cn_devlist))
		return;
	cn_putc_all(c);
	if (c == '\n' && console_pausing && !kdb_active) {
		cn_puts_all(cn_pause_text);
		if (cngetc() == '.')
			console_pausing = 0;
		cn_putc_all('\r');
		for (size_t i = 0; i < sizeof(cn_pause_text) - 1; i++)
			cn_putc_all(' ');
		cn_putc_all('\r');
	}
}

void cnputs(const char *s)
{
	while (*s)
		cnputc(*s++);
}

void cndbctl(int on)
{
	static int refcount;
	if (!on)
		refcount--;
	if (refcount == 0) {
		struct cn_device *cnd;
		TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
			if (cnd->cnd_cn->cn_dbctl != nullptr)
				cnd->cnd_cn->cn_dbctl(cnd->cnd_cn, on);
	}
	if (on)
		refcount++;
}

// One console line into buf (at most size - 1 characters and a NUL);
// backspace and delete erase. A console without input ends the line.
void gets(char *buf, size_t size, int echo)
{
	char *lp = buf;
	for (;;) {
		int c = cngetc();
		if (c == -1 || c == '\n' || c == '\r') {
			if (echo)
				cnputc('\n');
			*lp = '\0';
			return;
		}
		c &= 0x7f;
		if (c == '\b' || c == 0x7f) {
			if (lp > buf) {
				if (echo)
					printf("%c \b", c);
				lp--;
			}
			continue;
		}
		if ((size_t)(lp - buf) < size - 1) {
			if (echo)
				cnputc(c);
			*lp++ = (char)c;
		}
	}
}

static struct consdev *cn_driver_by_name(const char *name)
{
	struct consdev **list;
	SET_FOREACH(list, cons_set)
		if (strcmp((*list)->cn_name, name) == 0)
			return *list;
	return nullptr;
}

// Listed names, each with a comma, "/", then every driver's name with one.
static size_t cn_list_text(char *buf, size_t size)
{
	size_t n = 0;
	auto add = [&](const char *s) {
		for (; *s != '\0'; s++, n++)
			if (n + 1 < size)
				buf[n] = *s;
	};
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		add(cnd->cnd_cn->cn_name);
		add(",");
	}
	add("/");
	struct consdev **list;
	SET_FOREACH(list, cons_set) {
		add((*list)->cn_name);
		add(",");
	}
	if (size > 0)
		buf[n < size ? n : size - 1] = '\0';
	return n + 1;
}

static int sysctl_kern_console(SYSCTL_HANDLER_ARGS)
{
	size_t size = cn_list_text(nullptr, 0);
	// Room for any driver's name written back, "-" before it.
	if (size < sizeof(((struct consdev *)nullptr)->cn_name) + 2)
		size = sizeof(((struct consdev *)nullptr)->cn_name) + 2;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	cn_list_text(buf, size);
	int error = sysctl_handle_string(oidp, buf, (int)size, req);
	if (error == 0 && req->newptr != nullptr) {
		bool remove = buf[0] == '-';
		struct consdev *cn = cn_driver_by_name(remove ? buf + 1 : buf);
		if (cn == nullptr)
			error = ENXIO;
		else if (remove)
			cnremove(cn);
		else if ((error = cnadd(cn)) == 0)
			cnselect(cn);
	}
	free(buf, M_TEMP);
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, console, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_kern_console, "A",
    "Console device control");

static int cn_devopen(struct cn_device *cnd, struct thread *td);

static int sysctl_kern_consmute(SYSCTL_HANDLER_ARGS)
{
	int ocn_mute = cn_mute;
	int error = sysctl_handle_int(oidp, &cn_mute, 0, req);
	if (error != 0 || req->newptr == nullptr || !cn_is_open || ocn_mute == cn_mute)
		return error;
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		if (cn_mute)
			cn_devclose(cnd, req->td);
		else
			cn_devopen(cnd, req->td);
	}
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, consmute, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_consmute, "I",
    "State of the console muting");

static int sysctl_machdep_consdev(SYSCTL_HANDLER_ARGS)
{
	uint32_t none = 0;
	return SYSCTL_OUT(req, &none, sizeof(none));
}
SYSCTL_PROC(_machdep, OID_AUTO, consdev, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_machdep_consdev,
    "T,struct cdev *", "");

// Console redirection (TIOCCONS): while a terminal holds it, the kernel's
// console output gathers in consmsgbuf and a timer moves it to the
// terminal.
struct tty *constty;
static char *consbuf;
static struct callout conscallout;
static int constty_wakeups_per_second = 5;
static int consmsgbuf_size = 8192;
SYSCTL_INT(_kern, OID_AUTO, constty_wakeups_per_second, CTLFLAG_RW, &constty_wakeups_per_second, 0,
    "Times per second to check for console output to a redirected terminal");
SYSCTL_INT(_kern, OID_AUTO, consmsgbuf_size, CTLFLAG_RW, &consmsgbuf_size, 0,
    "Console redirection buffer size");
static MALLOC_DEFINE(M_TTYCONS, "tty console", "console redirection buffer");

static void constty_timeout(void *);

static void constty_drain(void)
{
	int c;
	while (constty != nullptr && (c = msgbuf_getchar(&consmsgbuf)) != -1) {
		if (tputchar(c, constty) < 0) {
			// The terminal went away: what it refused stays on the console.
			cnputc(c);
			constty_clear();
			return;
		}
	}
	if (constty != nullptr) {
		int per = constty_wakeups_per_second > 0 ? constty_wakeups_per_second : 1;
		int ticks = hz / per;
		callout_reset(&conscallout, ticks > 0 ? ticks : 1, constty_timeout, nullptr);
	}
}

static void constty_timeout(void *) { constty_drain(); }

void constty_set(struct tty *tp)
{
	if (consbuf == nullptr) {
		// A size set too small to hold anything falls back to the default.
		int size = consmsgbuf_size > 0 ? consmsgbuf_size : 8192;
		consbuf = (char *)malloc((size_t)size, M_TTYCONS, M_WAITOK);
		msgbuf_init(&consmsgbuf, consbuf, (u_int)size);
		callout_init(&conscallout, 0);
	}
	constty = tp;
	constty_drain();
}

void constty_clear(void)
{
	int c;
	constty = nullptr;
	if (consbuf == nullptr)
		return;
	callout_stop(&conscallout);
	// Stop gathering before the buffer goes; what it held is not lost.
	consmsgbuf.magic = 0;
	while ((c = msgbuf_getchar(&consmsgbuf)) != -1)
		cnputc(c);
	free(consbuf, M_TTYCONS);
	consbuf = nullptr;
}

int tty_in_console_list(struct tty *tp)
{
	if (tp->t_dev == nullptr)
		return 0;
	const char *name = devtoname(tp->t_dev);
	if (strcmp(name, "console") == 0)
		return 1;
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		if (strcmp(name, cnd->cnd_cn->cn_name) == 0)
			return 1;
	return 0;
}

static void constty_release(struct tty *tp)
{
	if (constty == tp)
		constty_clear();
}

static int constty_request(struct tty *tp, int on, struct thread *td)
{
	if (!on) {
		if (constty == tp)
			constty_clear();
		return 0;
	}
	if (constty != nullptr && constty != tp && ISSET(constty->t_state, TS_CONNECTED))
		return EBUSY;
	// Taking the console needs the right to read it.
	if (cn_dev == nullptr)
		return ENXIO;
	int error = dev_access(cn_dev, td->td_ucred, FREAD);
	if (error != 0)
		return error;
	constty_set(tp);
	return 0;
}

// /dev/console forwards to the selected console's device node, opened
// as "/dev/" and the driver's name. A driver without a node of its own
// (the host's console line) still takes the writes through its putc, so
// what a program writes is not lost.
static bool cn_vp_live(struct vnode *vp) { return vp->v_type == VCHR && vp->v_rdev != nullptr; }

static int cn_devopen(struct cn_device *cnd, struct thread *td)
{
	struct vnode *vp = cnd->cnd_vp;
	if (vp != nullptr) {
		if (cn_vp_live(vp))
			return 0;
		cn_devclose(cnd, td);
	}
	char path[CNDEVPATHMAX];
	if (snprintf(path, sizeof(path), "/dev/%s", cnd->cnd_cn->cn_name) >= (int)sizeof(path))
		return ENAMETOOLONG;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
	int flags = openflag;
	int error = vn_open(&nd, &flags, 0, -1);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	vp = nd.ni_vp;
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type != VCHR) {
		vn_close(vp, openflag, td->td_ucred, td);
		return ENXIO;
	}
	cnd->cnd_vp = vp;
	return 0;
}

// The selected console with its node open, or null: muted, nothing
// listed, or no node.
static struct cn_device *cn_usable(struct thread *td)
{
	struct cn_device *cnd = TAILQ_FIRST(&cn_devlist);
	if (cn_mute || cnd == nullptr || cn_devopen(cnd, td) != 0)
		return nullptr;
	return cnd;
}

static int cnopen(struct cdev *, int flag, int, struct thread *td)
{
	openflag = flag | FWRITE;
	cn_is_open = 1;
	if (!cn_mute) {
		struct cn_device *cnd;
		TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
			cn_devopen(cnd, td);
	}
	return 0;
}

static int cnclose(struct cdev *, int, int, struct thread *td)
{
	struct cn_device *cnd;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		cn_devclose(cnd, td);
	cn_is_open = 0;
	return 0;
}

// The switch and device behind a console's node with a thread counted in
// it, or null (ENXIO) when the device has gone.
static struct cdevsw *cn_refthread(struct cn_device *cnd, struct cdev **devp)
{
	return devvn_refthread(cnd->cnd_vp, devp);
}

static int cnread(struct cdev *, struct uio *uio, int ioflag)
{
	struct cn_device *cnd = cn_usable(curthread);
	if (cnd == nullptr)
		return 0;
	struct cdev *dev;
	struct cdevsw *csw = cn_refthread(cnd, &dev);
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_read != nullptr ? csw->d_read(dev, uio, ioflag) : ENODEV;
	dev_relthread(dev);
	return error;
}

static int cnpoll(struct cdev *, int events, struct thread *td)
{
	struct cn_device *cnd = cn_usable(td);
	if (cnd == nullptr)
		return 0;
	struct cdev *dev;
	struct cdevsw *csw = cn_refthread(cnd, &dev);
	if (csw == nullptr)
		return 0;
	int revents = csw->d_poll != nullptr ? csw->d_poll(dev, events, td) : 0;
	dev_relthread(dev);
	return revents;
}

static int cnkqfilter(struct cdev *, struct knote *kn)
{
	struct cn_device *cnd = cn_usable(curthread);
	if (cnd == nullptr)
		return EINVAL;
	struct cdev *dev;
	struct cdevsw *csw = cn_refthread(cnd, &dev);
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_kqfilter != nullptr ? csw->d_kqfilter(dev, kn) : EINVAL;
	dev_relthread(dev);
	return error;
}

// What a program writes on the console is also kept in the kernel's log.
static void cn_log_write(struct uio *uio)
{
	if (!log_console_output || uio->uio_resid <= 0)
		return;
	struct uio *copy = cloneuio(uio);
	char buf[128];
	int last = '\n';
	while (copy->uio_resid > 0) {
		int n = copy->uio_resid < (int)sizeof(buf) ? copy->uio_resid : (int)sizeof(buf);
		if (uiomove(buf, n, copy) != 0)
			break;
		for (int i = 0; i < n; i++)
			msglogchar((u_char)buf[i], LOG_CONSOLE_PRI);
		last = buf[n - 1];
	}
	if (last != '\n')
		msglogchar('\n', LOG_CONSOLE_PRI);
	msgbuftrigger = 1;
	free(copy, M_IOV);
}

static int cnwrite(struct cdev *, struct uio *uio, int ioflag)
{
	if (cn_mute || TAILQ_EMPTY(&cn_devlist)) {
		uio->uio_resid = 0;
		return 0;
	}
	cn_log_write(uio);
	struct cdev *dev;
	struct cdevsw *csw;
	struct cn_device *cnd;
	if (constty != nullptr && constty->t_dev != nullptr)
		csw = dev_refthread(dev = constty->t_dev);
	else if ((cnd = cn_usable(curthread)) != nullptr)
		csw = cn_refthread(cnd, &dev);
	else {
		char buf[128];
		while (uio->uio_resid > 0) {
			int n = uio->uio_resid < (int)sizeof(buf) ? uio->uio_resid : (int)sizeof(buf);
			int error = uiomove(buf, n, uio);
			if (error != 0)
				return error;
			for (int i = 0; i < n; i++)
				cnputc(buf[i]);
		}
		return 0;
	}
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_write != nullptr ? csw->d_write(dev, uio, ioflag) : ENODEV;
	dev_relthread(dev);
	return error;
}

// TIOCCONS here takes a redirection back to the console; the rest goes to
// the selected console's device.
static int cnioctl(struct cdev *, u_long cmd, void *data, int flag, struct thread *td)
{
	if (cn_mute || TAILQ_EMPTY(&cn_devlist))
		return 0;
	if (cmd == TIOCCONS && constty != nullptr) {
		int error = priv_check(td, PRIV_ROOT);
		if (error == 0)
			constty_clear();
		return error;
	}
	struct cn_device *cnd = cn_usable(td);
	if (cnd == nullptr)
		return cmd == TIOCCONS ? 0 : ENOTTY;
	struct cdev *dev;
	struct cdevsw *csw = cn_refthread(cnd, &dev);
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_ioctl != nullptr ? csw->d_ioctl(dev, cmd, data, flag, td) : ENOTTY;
	dev_relthread(dev);
	return error;
}

// Under Giant: the consoles' own switches may need it.
static struct cdevsw cn_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT,
	.d_name = "console",
	.d_open = cnopen,
	.d_close = cnclose,
	.d_read = cnread,
	.d_write = cnwrite,
	.d_ioctl = cnioctl,
	.d_poll = cnpoll,
	.d_kqfilter = cnkqfilter,
};

static void cn_drvinit(void *)
{
	cn_dev = make_dev(&cn_cdevsw, 0, 0, 0, 0700, "console");
	tty_console_check = tty_in_console_list;
	tty_constty_release = constty_release;
	tty_constty_request = constty_request;
}
SYSINIT(cndev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cn_drvinit, nullptr);
