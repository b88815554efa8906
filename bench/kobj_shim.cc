// Kernel side of bench_kobj: n calls of a device method through a node's
// compiled class, behind names of its own.
#include "sys/bus.h"
#include "sys/systm.h"

namespace {

int counted;
int kb_probe(device_t) { return ++counted, 0; }

kobj_method_entry kb_methods[] = {KOBJMETHOD(device_probe, kb_probe), KOBJMETHOD_END};
driver_t kb_driver = {"kbench", kb_methods, 0, nullptr, 0, nullptr};
struct device kb_dev;

} // namespace

extern "C" {
void kbench_kobj_setup(void)
{
	kobj_init(reinterpret_cast<kobj_t>(&kb_dev), &kb_driver);
	DEVICE_PROBE(&kb_dev);     // warms the slot
}

int kbench_kobj_run(int n)
{
	device_t dev = &kb_dev;
	for (int i = 0; i < n; i++)
		DEVICE_PROBE(dev);
	return counted;
}
}
