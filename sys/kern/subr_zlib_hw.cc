// Compression offload hooks: one table a hardware driver registers, asked
// per call by the deflate step and the gzip writer. Nothing guards the
// table: a driver registers it before its first user and removes it after
// its last.
#include "sys/zlib_hw.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"

struct zlib_hw_handler *zlib_hardware_handler;

void zlib_hardware_register(struct zlib_hw_handler *table) { zlib_hardware_handler = table; }

uintptr_t zlib_attach_hardware(uintptr_t arg, uintptr_t arg2)
{
	struct zlib_hw_handler *h = zlib_hardware_handler;
	return h != nullptr && h->attach != nullptr ? h->attach(arg, arg2) : arg;
}

uintptr_t zlib_detach_hardware(uintptr_t arg, uintptr_t arg2)
{
	struct zlib_hw_handler *h = zlib_hardware_handler;
	return h != nullptr && h->detach != nullptr ? h->detach(arg, arg2) : arg;
}

int zlib_support_hardware_deflate(int *result, int level, struct kdeflate_io *stream, int flush)
{
	struct zlib_hw_handler *h = zlib_hardware_handler;
	if (h == nullptr || h->supported == nullptr || h->deflate == nullptr || !h->supported(level))
		return 0;
	// The driver works on a copy: its word stays as registered.
	uint32_t context = h->context;
	*result = h->deflate(level, stream, flush, &context);
	return 1;
}

int zlib_support_hardware_crc(void)
{
	struct zlib_hw_handler *h = zlib_hardware_handler;
	return h != nullptr && h->supported != nullptr && h->supported(0) != 0;
}

int zlib_deflate_step(struct kdeflate *z, struct kdeflate_io *io, int level, int flush)
{
	int bstate;
	if (zlib_support_hardware_deflate(&bstate, level, io, flush))
		return bstate == ZLIB_BS_FINISH_DONE ? KZ_STREAM_END : KZ_OK;
	return kdeflate_run(z, io, flush);
}

int zlib_modevent(struct module *, int event, void *)
{
	return event == MOD_LOAD || event == MOD_UNLOAD ? 0 : EINVAL;
}

namespace {
moduledata_t zlib_mod = {"zlib", zlib_modevent, nullptr};
}
DECLARE_MODULE(zlib, zlib_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
MODULE_VERSION(zlib, 1);
