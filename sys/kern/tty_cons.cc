// The console: the best console driver found at start-up.
#include "sys/cons.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/uio.h"

static struct consdev *cn_tab;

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

int cncheckc(void)
{
	if (cn_tab == nullptr)
		return -1;
	return cn_tab->cn_checkc(cn_tab);
}

// /dev/console: what a program writes goes out on the console, as the
// kernel's own messages do; it reads nothing.
static int cn_dev_open(struct cdev *, int, int, struct thread *) { return 0; }
static int cn_dev_close(struct cdev *, int, int, struct thread *) { return 0; }
static int cn_dev_read(struct cdev *, struct uio *, int) { return 0; }

static int cn_dev_write(struct cdev *, struct uio *uio, int)
{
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

static struct cdevsw cn_cdevsw = {
	.d_flags = 0,
	.d_name = "console",
	.d_open = cn_dev_open,
	.d_close = cn_dev_close,
	.d_read = cn_dev_read,
	.d_write = cn_dev_write,
};

static void cn_drvinit(void *) { make_dev(&cn_cdevsw, 0, 0, 0, 0600, "console"); }
SYSINIT(cndev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cn_drvinit, nullptr);
