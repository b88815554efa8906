// A loadable kernel file that cannot link: it claims kldtest's version 1,
// which kldtest.ko provides, and depends on a module no file provides.
#include "sys/kernel.h"
#include "sys/module.h"

static moduledata_t kldtestbad_mod = {"kldtestbad", nullptr, nullptr};

DECLARE_MODULE(kldtestbad, kldtestbad_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(kldtest, 1);
MODULE_DEPEND(kldtestbad, nosuchmod, 1, 1, 1);
