// The msdosfs_iconv module: FAT long and short names converted through
// the kernel's character-set tables for mounts that ask for it ("kiconv",
// "cs_win", "cs_local", "cs_dos").
#include "fs/msdosfs/fat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kiconv.h"
#include "sys/module.h"

static int msdosfs_iconv_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		msdosfs_iconv = const_cast<fat_iconv_ops *>(&kiconv_functions);
		return 0;
	case MOD_UNLOAD:
		msdosfs_iconv = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t msdosfs_iconv_mod = {"msdosfs_iconv", msdosfs_iconv_modevent, nullptr};
DECLARE_MODULE(msdosfs_iconv, msdosfs_iconv_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
MODULE_VERSION(msdosfs_iconv, 1);
