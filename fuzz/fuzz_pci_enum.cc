// The PCI bus's enumeration over a configuration space the input makes: a
// host bridge below the root answers from the input's functions, a PCI bus
// attaches below it and reads every function (headers, BARs, capability
// lists, bridges to further buses), and then each function's capabilities,
// power states, MSI and BARs are asked for and the listing walked. Whatever
// the space holds, nothing crashes, and once the bus is detached every
// record is freed and every range back with the bridge.
//
// Input: [maxslots][route irq][msi max]
//        ([bus][slot << 3 | func][24 bytes: six BAR answers to all ones]
//         [n][n bytes of configuration space from offset 0])...
//   at most 16 functions; the space past n bytes reads 0.
#include "sys/dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "tests/sys/dev/kt_pcispace.h"

namespace {

constexpr int MAX_FNS = 16;

struct pci_conf_entry fz_ents[40];

size_t fz_take(const uint8_t *&data, size_t &size, void *out, size_t n)
{
	size_t t = size < n ? size : n;
	memcpy(out, data, t);
	data += t, size -= t;
	return t;
}

// What a driver of each function might ask.
void fz_exercise(device_t dev, uint8_t knob)
{
	int reg;
	(void)pci_find_extcap(dev, PCIY_PMG, &reg);
	(void)pci_find_extcap(dev, PCIY_MSI, &reg);
	(void)pci_find_extcap(dev, knob, &reg);
	if (knob & 1) {
		(void)pci_set_powerstate(dev, PCI_POWERSTATE_D1 + ((knob >> 1) & 1));
		(void)pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	}
	(void)pci_get_powerstate(dev);
	int count = pci_msi_count(dev);
	if (count > 0 && (knob & 2)) {
		int n = 1 << ((knob >> 2) & 7);
		if (pci_alloc_msi(dev, &n) == 0 && pci_release_msi(dev) != 0)
			panic("fuzz_pci_enum: MSI without handlers not released");
	}
	for (int i = 0; i < 6; i++) {
		int rid = (int)PCIR_BAR0 + 4 * i;
		int type = (knob >> 5) & 1 ? SYS_RES_IOPORT : SYS_RES_MEMORY;
		struct resource *r = bus_alloc_resource(dev, type, &rid, 0, ~0u, 1, 0);
		if (r != nullptr && resource_list_find(&static_cast<struct pci_devrec *>(device_get_ivars(dev))->resources,
		    type, rid)->res != r)
			panic("fuzz_pci_enum: a BAR's resource not on its list");
	}
	int rid = 0;
	(void)bus_alloc_resource_any(dev, SYS_RES_IRQ, &rid, 0);
	char buf[160];
	bus_child_pnpinfo_str(dev, buf, sizeof buf);
	bus_child_location_str(dev, buf, sizeof buf);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t head[3] = {};
	fz_take(data, size, head, sizeof head);
	kt_pci_reset();
	kt_space.maxslots = head[0] & 31;
	kt_space.route_irq = head[1];
	kt_space.msi_max = head[2] & 63;
	uint8_t knobs[MAX_FNS] = {};
	while (size >= 2 && kt_space.nfns < MAX_FNS) {
		kt_pcifn &fn = kt_space.fns[kt_space.nfns];
		memset(&fn, 0, sizeof fn);
		fn.bus = data[0] & 7;
		fn.slot = data[1] >> 3;
		fn.func = data[1] & 7;
		knobs[kt_space.nfns] = data[0];
		data += 2, size -= 2;
		uint8_t probes[24] = {};
		fz_take(data, size, probes, sizeof probes);
		for (int i = 0; i < 6; i++)
			fn.probe[i] = le32dec(probes + 4 * i);
		uint8_t n = 0;
		fz_take(data, size, &n, 1);
		fz_take(data, size, fn.cfg, n);
		kt_space.nfns++;
	}
	uint32_t numdevs0 = pci_numdevs;
	device_t bridge = nullptr;
	device_t bus = kt_pci_attach(&bridge);
	if (bus != nullptr) {
		struct pci_devrec *d;
		int k = 0;
		STAILQ_FOREACH(d, &pci_devq, pci_links) {
			if (d->cfg.dev == nullptr)
				continue;
			for (device_t p = device_get_parent(d->cfg.dev); p != nullptr; p = device_get_parent(p))
				if (p == bridge) {
					fz_exercise(d->cfg.dev, knobs[k++ % MAX_FNS]);
					break;
				}
		}
		struct pci_getconf_req r = {};
		r.match_buf_len = sizeof fz_ents;
		r.matches = (uint32_t)(uintptr_t)fz_ents;
		if ((uintptr_t)fz_ents <= 0xffffffffu && pci_get_bulk_dev_info(&r) != 0)
			panic("fuzz_pci_enum: the listing failed");
	}
	int error = kt_pci_teardown(bridge, bus);
	if (error != 0)
		panic("fuzz_pci_enum: teardown (%d)", error);
	if (pci_numdevs != numdevs0)
		panic("fuzz_pci_enum: %u records left", pci_numdevs - numdevs0);
	return 0;
}
