// The cd9660_iconv module: Joliet names converted through the kernel's
// character-set tables for mounts that ask for it ("kiconv", "cs_local",
// "cs_disk").
#include "fs/cd9660/iso.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kiconv.h"
#include "sys/module.h"

static int cd9660_iconv_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		cd9660_iconv = const_cast<struct kiconv_ops *>(&kiconv_functions);
		return 0;
	case MOD_UNLOAD:
		cd9660_iconv = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t cd9660_iconv_mod = {"cd9660_iconv", cd9660_iconv_modevent, nullptr};
DECLARE_MODULE(cd9660_iconv, cd9660_iconv_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
MODULE_VERSION(cd9660_iconv, 1);
