// /dev/mem and /dev/kmem: physical and kernel memory, whose moves are the
// machine layer's.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"

int memrw(struct cdev *dev, struct uio *uio, int flags);
int memmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int prot);
void dev_mem_md_init(void);

inline constexpr int CDEV_MINOR_MEM = 0;
inline constexpr int CDEV_MINOR_KMEM = 1;

static struct cdev *memdev, *kmemdev;

// Writing needs security level 0; no executable of this system carries a
// verified-execution mark, so mem grants no exception.
static int memopen(struct cdev *dev, int flags, int, struct thread *td)
{
	if (!(flags & FWRITE))
		return 0;
	if (dev2unit(dev) == CDEV_MINOR_MEM || dev2unit(dev) == CDEV_MINOR_KMEM)
		return securelevel_gt(td->td_ucred, 0);
	return 0;
}

static struct cdevsw mem_cdevsw = {D_VERSION, SW_MEM | SW_NEEDGIANT, "mem", memopen, nullptr, memrw, memrw, nullptr, nullptr, nullptr, nullptr, nullptr, memmmap};

static int mem_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("mem: <memory>\n");
		dev_mem_md_init();
		memdev = make_dev(&mem_cdevsw, CDEV_MINOR_MEM, 0, 2, 0640, "mem");
		kmemdev = make_dev(&mem_cdevsw, CDEV_MINOR_KMEM, 0, 2, 0640, "kmem");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(memdev);
		destroy_dev(kmemdev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t mem_mod = {"mem", mem_modevent, nullptr};
DECLARE_MODULE(mem, mem_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
