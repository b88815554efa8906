// /dev/fido: a watchdog daemon pats the board's watchdog through it.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/watchdog.h"

// Passes watchdog intervals, from the ioctl on the device node or from a direct call to
// wdog_kern_pat, to the handlers on watchdog_list; the module event makes the node at load and
// destroys it at unload.
static struct cdev *wd_dev;

int wdog_kern_pat(uint32_t u)
{
	if ((u & ~WD_PAT_BITS) != 0 || (u & (WD_ACTIVE | WD_PASSIVE)) == (WD_ACTIVE | WD_PASSIVE))
		return EINVAL;
	// An interval of zero drops the mode bit too, so handlers see a plain 0.
	if ((u & WD_INTERVAL) == 0)
		u = 0;
	// This stays the answer when no handler changes it, so a pat that nobody took is reported as a
	// failure.
	int error = EOPNOTSUPP;
	EVENTHANDLER_INVOKE(watchdog_list, u, &error);
	return error;
}

static int wd_ioctl(struct cdev *, u_long cmd, void *data, int, struct thread *)
{
	if (cmd != WDIOCPATPAT)
		return ENOIOCTL;
	return wdog_kern_pat(*static_cast<uint32_t *>(data));
}

static struct cdevsw wd_cdevsw = {D_VERSION, 0, "watchdog", nullptr, nullptr, nullptr, nullptr, wd_ioctl, nullptr, nullptr, nullptr};

static int watchdog_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		wd_dev = make_dev(&wd_cdevsw, 0, 0, 0, 0600, "fido");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(wd_dev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t watchdog_mod = {"watchdog", watchdog_modevent, nullptr};
DECLARE_MODULE(watchdog, watchdog_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
