// A loadable kernel file that depends on kldtest version 1: loading it
// loads kldtest first, and its load event calls into kldtest.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

extern "C" {

int kldtest_answer(int x);

static int kldtestdep_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		printf("kldtestdep: kldtest answered %d\n", kldtest_answer(20));
		return 0;
	case MOD_UNLOAD:
		printf("kldtestdep: unloaded\n");
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t kldtestdep_mod = {"kldtestdep", kldtestdep_modevent, nullptr};

} // extern "C"

DECLARE_MODULE(kldtestdep, kldtestdep_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(kldtestdep, 1);
MODULE_DEPEND(kldtestdep, kldtest, 1, 1, 1);
