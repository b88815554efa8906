// The loopback terminal of kt_ttyloop.h.
#include "tests/sys/kern/kt_ttyloop.h"

#include "sys/malloc.h"
#include "sys/systm.h"

// Output moves from the terminal's queue onto the wire buffer in the start routine, which the
// discipline calls through t_oproc and ttyloop_drain calls directly. Held or stopped output stays
// queued, as does output beyond the wire's free room. Typed bytes go the other way, into
// ttyld_rint. Typing and draining take Giant around the terminal calls.
static void ttyloop_start(struct tty *tp)
{
	struct ttyloop *l = (struct ttyloop *)tp->t_sc;
	if (l->hold || ISSET(tp->t_state, TS_TTSTOP))
		return;
	int room = (int)sizeof(l->wire) - l->wired;
	l->wired += q_to_b(&tp->t_outq, l->wire + l->wired, room);
	ttwwakeup(tp);
}

static void ttyloop_stop(struct tty *tp, int rw)
{
	struct ttyloop *l = (struct ttyloop *)tp->t_sc;
	if (rw == 0)
		l->stops++;
}

static int ttyloop_modem(struct tty *tp, int set, int clear)
{
	struct ttyloop *l = (struct ttyloop *)tp->t_sc;
	// Clear is applied after set, so a bit in both ends up off; 0x20 with set 0x1 gives 0x21, and
	// zero for both just reads the word.
	l->modem = (l->modem | set) & ~clear;
	return l->modem;
}

static struct cdevsw ttyloop_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT | SW_TTY,
	.d_name = "ttyl",
	.d_open = ttyopen,
	.d_close = ttyclose,
	.d_read = ttyread,
	.d_write = ttywrite,
	.d_ioctl = ttyioctl,
	.d_poll = ttypoll,
	.d_kqfilter = ttykqfilter,
};

struct ttyloop *ttyloop_create(int unit)
{
	struct ttyloop *l = (struct ttyloop *)malloc(sizeof(*l), M_TEMP, M_WAITOK | M_ZERO);
	l->tp = ttyalloc();
	l->tp->t_sc = l;
	l->tp->t_oproc = ttyloop_start;
	l->tp->t_stop = ttyloop_stop;
	l->tp->t_modem = ttyloop_modem;
	l->modem = 0x20;   // carrier present
	l->dev = make_dev(&ttyloop_cdevsw, unit, 0, 0, 0666, "ttyl%d", unit);
	l->dev->si_drv1 = l->tp;
	l->tp->t_mdev = l->dev;
	return l;
}

void ttyloop_type(struct ttyloop *l, const char *s, int n)
{
	if (n < 0)
		n = (int)strlen(s);
	mtx_lock(&Giant);
	// The cast keeps bytes from 0x80 up from turning negative.
	for (int i = 0; i < n; i++)
		ttyld_rint(l->tp, (uint8_t)s[i]);
	mtx_unlock(&Giant);
}

void ttyloop_drain(struct ttyloop *l)
{
	mtx_lock(&Giant);
	ttyloop_start(l->tp);
	mtx_unlock(&Giant);
}

int ttyloop_take(struct ttyloop *l, char *buf, int len)
{
	ttyloop_drain(l);
	int n = l->wired < len - 1 ? l->wired : len - 1;
	bcopy(l->wire, buf, (size_t)n);
	buf[n] = '\0';
	// Bytes beyond len - 1 are discarded too.
	l->wired = 0;
	return n;
}
