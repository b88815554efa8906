// The line-discipline switch: slot 0 (and 2) the termios discipline,
// the others empty until a module registers one.
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/tty.h"

int l_noopen(struct cdev *, struct tty *) { return ENODEV; }
int l_noclose(struct tty *, int) { return ENODEV; }
int l_noread(struct tty *, struct uio *, int) { return ENODEV; }
int l_nowrite(struct tty *, struct uio *, int) { return ENODEV; }
int l_nullioctl(struct tty *, u_long, void *, int, struct thread *) { return ENOIOCTL; }
int l_norint(int, struct tty *) { return ENODEV; }
int l_nostart(struct tty *) { return ENODEV; }

struct linesw nodisc = {l_noopen, l_noclose, l_noread, l_nowrite, l_nullioctl, l_norint, l_nostart, ttymodem};
struct linesw termios_disc = {tty_open, ttylclose, ttread, ttwrite, l_nullioctl, ttyinput, ttstart, ttymodem};

int nlinesw = NLINESW;
struct linesw *linesw[NLINESW] = {
	&termios_disc, &nodisc, &termios_disc, &nodisc, &nodisc, &nodisc, &nodisc, &nodisc, &nodisc,
};

// Slots a module gets when it names none.
static constexpr int LOADABLE_LDISC = 7;

int ldisc_register(int discipline, struct linesw *entry)
{
	if (discipline == -1) {
		for (int slot = LOADABLE_LDISC; slot < NLINESW; slot++) {
			if (linesw[slot] == &nodisc) {
				discipline = slot;
				break;
			}
		}
		if (discipline == -1)
			return -1;
	}
	if (discipline < 0 || discipline >= NLINESW)
		return -1;
	if (entry != nullptr)
		linesw[discipline] = entry;
	return discipline;
}

int ldisc_deregister(int discipline)
{
	if (discipline >= 0 && discipline < NLINESW)
		linesw[discipline] = &nodisc;
	return discipline;
}
