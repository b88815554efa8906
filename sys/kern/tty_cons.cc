// The console: the best console driver found at start-up.
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ttycom.h"
#include "sys/uio.h"

static struct consdev *cn_tab;
static struct cdev *cn_dev;    // /dev/console

void cninit(void)
{
	struct consdev **list, *best = nullptr;
	SET_FOREACH(list, cons_set) {
		struct consdev *cn = *list;
		if (cn->cn_probe == nullptr)
			continue;
		cn->cn_probe(cn);
		if (cn->cn_pri > CN_DEAD && (best == nullptr || cn->cn_pri > best->cn_pri))
			best = cn;
	}
	if (best != nullptr) {
		best->cn_init(best);
		cn_tab = best;
	}
}

void cninit_finish(void) {}

void cnputc(int c)
{
	if (cn_tab == nullptr || c == '\0')
		return;
	if (c == '\n')
		cn_tab->cn_putc(cn_tab, '\r');
	cn_tab->cn_putc(cn_tab, c);
}

void cnputs(const char *s)
{
	while (*s)
		cnputc(*s++);
}

int cngetc(void)
{
	if (cn_tab == nullptr)
		return -1;
	return cn_tab->cn_getc(cn_tab);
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

int cncheckc(void)
{
	if (cn_tab == nullptr)
		return -1;
	return cn_tab->cn_checkc(cn_tab);
}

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
	return cn_tab != nullptr && cn_tab->cn_name != nullptr && strcmp(name, cn_tab->cn_name) == 0;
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

// /dev/console: what a program writes goes out on the console, as the
// kernel's own messages do; it reads nothing.
static int cn_dev_open(struct cdev *, int, int, struct thread *) { return 0; }
static int cn_dev_close(struct cdev *, int, int, struct thread *) { return 0; }
static int cn_dev_read(struct cdev *, struct uio *, int) { return 0; }

// A program's console output follows the kernel's to a redirection target.
static void cn_dev_putc(int c)
{
	if (constty != nullptr && consmsgbuf.magic == MSG_MAGIC)
		msgbuf_addchar(&consmsgbuf, c);
	else
		cnputc(c);
}

static int cn_dev_write(struct cdev *, struct uio *uio, int)
{
	char buf[128];
	while (uio->uio_resid > 0) {
		int n = uio->uio_resid < (int)sizeof(buf) ? uio->uio_resid : (int)sizeof(buf);
		int error = uiomove(buf, n, uio);
		if (error != 0)
			return error;
		for (int i = 0; i < n; i++)
			cn_dev_putc(buf[i]);
	}
	return 0;
}

// TIOCCONS here takes a redirection back to the console.
static int cn_dev_ioctl(struct cdev *, u_long cmd, void *, int, struct thread *td)
{
	if (cmd != TIOCCONS)
		return ENOTTY;
	if (constty == nullptr)
		return 0;
	int error = priv_check(td, PRIV_ROOT);
	if (error == 0)
		constty_clear();
	return error;
}

static struct cdevsw cn_cdevsw = {
	.d_flags = 0,
	.d_name = "console",
	.d_open = cn_dev_open,
	.d_close = cn_dev_close,
	.d_read = cn_dev_read,
	.d_write = cn_dev_write,
	.d_ioctl = cn_dev_ioctl,
};

static void cn_drvinit(void *)
{
	cn_dev = make_dev(&cn_cdevsw, 0, 0, 0, 0600, "console");
	tty_console_check = tty_in_console_list;
	tty_constty_release = constty_release;
	tty_constty_request = constty_request;
}
SYSINIT(cndev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cn_drvinit, nullptr);
