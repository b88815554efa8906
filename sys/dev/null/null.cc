// /dev/null and /dev/zero.
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

inline constexpr int ZERO_REGION_SIZE = 4096;

static struct cdev *null_dev, *zero_dev;
static void *zbuf;

static int nullop(struct cdev *, struct uio *, int) { return 0; }

static int null_write(struct cdev *, struct uio *uio, int)
{
	uio->uio_resid = 0;
	return 0;
}

static int null_ioctl(struct cdev *, u_long cmd, void *, int, struct thread *td)
{
	if (cmd != DIOCSKERNELDUMP)
		return ENOIOCTL;
	int error = suser(td);
	if (error != 0)
		return error;
	return set_dumper(nullptr);
}

static int zero_read(struct cdev *, struct uio *uio, int)
{
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		int len = uio->uio_resid < ZERO_REGION_SIZE ? uio->uio_resid : ZERO_REGION_SIZE;
		error = uiomove(zbuf, len, uio);
	}
	return error;
}

static struct cdevsw null_cdevsw = {D_VERSION, 0, "null", nullptr, nullptr, nullop, null_write, null_ioctl, nullptr, nullptr, nullptr};
static struct cdevsw zero_cdevsw = {D_VERSION, SW_MMAP_ANON, "zero", nullptr, nullptr, zero_read, null_write, nullptr, nullptr, nullptr, nullptr};

static int null_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("null: <null device, zero device>\n");
		zbuf = malloc(ZERO_REGION_SIZE, M_TEMP, M_WAITOK | M_ZERO);
		null_dev = make_dev(&null_cdevsw, 2, 0, 0, 0666, "null");
		zero_dev = make_dev(&zero_cdevsw, 12, 0, 0, 0666, "zero");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(null_dev);
		destroy_dev(zero_dev);
		free(zbuf, M_TEMP);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t null_mod = {"null", null_modevent, nullptr};
DECLARE_MODULE(null, null_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
