// The system-on-chip's EHCI controller on the internal bus: its host
// registers lie 0x100 into the unit's window; the USB bus is its child.
#include "machine/bus.h"
#include "machine/bus_dma.h"
#include "sys/bus.h"
#include "sys/dev/usb/ehcivar.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// Offsets 0x100 to 0x1ff of the mapped window are what the shared driver sees; attach cuts them
// out as a subregion, so register 0 for ehci_init is 0x100 here.
constexpr bus_size_t EHCI_MV_HOST_OFFSET = 0x100;
constexpr bus_size_t EHCI_MV_HOST_SIZE = 0x100;

// bus_setup_intr takes a handler that returns nothing, so the int result of ehci_intr is dropped
// here.
void ehci_mbus_intr(void *arg) { (void)ehci_intr(arg); }

int ehci_mbus_probe(device_t self)
{
	// The text is set only for the boot messages; returning 0 is the strongest probe answer, so no
	// other driver is asked to bid higher.
	device_set_desc(self, "Marvell Integrated USB 2.0 controller");
	return 0;
}

// Declared early because attach uses it to unwind each failure after the memory resource is held.
int ehci_mbus_detach(device_t self);

// Acquires in a fixed order: registers, interrupt line, DMA tags, child, handler, controller.
// Detach tests each field before undoing it, and newbus hands over a zeroed softc, so a failure at
// any step can call it with the later fields still null.
int ehci_mbus_attach(device_t self)
{
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(self));
	int rid = 0;
	sc->io_res = bus_alloc_resource_any(self, SYS_RES_MEMORY, &rid, RF_ACTIVE);
	if (sc->io_res == nullptr) {
		device_printf(self, "Could not map memory\n");
		return ENXIO;
	}
	sc->iot = rman_get_bustag(sc->io_res);
	if (bus_space_subregion(sc->iot, rman_get_bushandle(sc->io_res), EHCI_MV_HOST_OFFSET, EHCI_MV_HOST_SIZE,
	    &sc->ioh) != 0) {
		ehci_mbus_detach(self);
		return ENXIO;
	}
	sc->sc_size = EHCI_MV_HOST_SIZE;
	rid = 0;
	sc->irq_res = bus_alloc_resource_any(self, SYS_RES_IRQ, &rid, RF_ACTIVE);
	if (sc->irq_res == nullptr) {
		device_printf(self, "Could not allocate irq\n");
		ehci_mbus_detach(self);
		return ENXIO;
	}
	// The buffer tag is derived from the parent tag and so inherits its limits. Its segments are
	// at most 4096 bytes, the page that one qTD buffer pointer covers.
	if (bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
	    BUS_SPACE_MAXSIZE, 1, BUS_SPACE_MAXSIZE, 0, nullptr, nullptr,
	    &sc->sc_bus.parent_dmatag) != 0 ||
	    bus_dma_tag_create(sc->sc_bus.parent_dmatag, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr,
	    nullptr, 65536 * USB_MAX_DMA_SEGS, USB_MAX_DMA_SEGS, 4096, 0, nullptr, nullptr,
	    &sc->sc_bus.buffer_dmatag) != 0) {
		ehci_mbus_detach(self);
		return ENXIO;
	}
	sc->sc_bus.bdev = device_add_child(self, "usb", -1);
	if (sc->sc_bus.bdev == nullptr) {
		device_printf(self, "Could not add USB device\n");
		ehci_mbus_detach(self);
		return ENOMEM;
	}
	// The child finds its usbd_bus through the ivars, so they must be set before
	// device_probe_and_attach runs.
	device_set_ivars(sc->sc_bus.bdev, &sc->sc_bus);
	strlcpy(sc->sc_vendor, "Marvell", sizeof(sc->sc_vendor));
	sc->sc_id_vendor = 0x1286;
	// A plain assignment, so EHCI_FLAGS_INITED starts out clear; ehci_init must find the other
	// flags already in place.
	sc->sc_flags = EHCI_FLAGS_HOSTMODE | EHCI_FLAGS_PORTSPEED | EHCI_FLAGS_NORESETEND;
	sc->sc_ncomp = 0;
	if (bus_setup_intr(self, sc->irq_res, INTR_TYPE_BIO, ehci_mbus_intr, sc, &sc->ih) != 0) {
		device_printf(self, "Could not setup irq\n");
		// With a null cookie detach skips bus_teardown_intr for a handler that was never
		// installed.
		sc->ih = nullptr;
		ehci_mbus_detach(self);
		return ENXIO;
	}
	uint32_t err = ehci_init(sc);
	if (err != USBD_NORMAL_COMPLETION) {
		device_printf(self, "USB init failed err=%d\n", (int)err);
		ehci_mbus_detach(self);
		return EIO;
	}
	// Set only after ehci_init succeeds. Until then detach leaves out ehci_detach, and shutdown
	// leaves out ehci_shutdown.
	sc->sc_flags |= EHCI_FLAGS_INITED;
	(void)device_probe_and_attach(sc->sc_bus.bdev);
	return 0;
}

int ehci_mbus_detach(device_t self)
{
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(self));
	if (sc->sc_flags & EHCI_FLAGS_INITED) {
		ehci_detach(sc, 0);
		sc->sc_flags &= ~EHCI_FLAGS_INITED;
	}
	if (sc->ih != nullptr) {
		// The handler has to go before irq_res is released further down, since the teardown needs
		// that resource.
		bus_teardown_intr(self, sc->irq_res, sc->ih);
		sc->ih = nullptr;
	}
	if (sc->sc_bus.bdev != nullptr) {
		device_delete_child(self, sc->sc_bus.bdev);
		sc->sc_bus.bdev = nullptr;
	}
	if (sc->irq_res != nullptr) {
		bus_release_resource(self, SYS_RES_IRQ, 0, sc->irq_res);
		sc->irq_res = nullptr;
	}
	if (sc->io_res != nullptr) {
		bus_release_resource(self, SYS_RES_MEMORY, 0, sc->io_res);
		sc->io_res = nullptr;
	}
	return 0;
}

int ehci_mbus_shutdown(device_t self)
{
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(self));
	// Children are shut down while the controller still works; if one refuses, the controller is
	// left running and the error is returned.
	int err = bus_generic_shutdown(self);
	if (err != 0)
		return err;
	if (sc->sc_flags & EHCI_FLAGS_INITED)
		ehci_shutdown(sc);
	return 0;
}

// The children first on the way down, the controller first on the way up.
int ehci_mbus_suspend(device_t self)
{
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(self));
	int err = bus_generic_suspend(self);
	if (err != 0)
		return err;
	// State 1 powers down and 0 powers up. This is not reached when a child refuses to suspend.
	ehci_power(1, sc);
	return 0;
}

int ehci_mbus_resume(device_t self)
{
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(self));
	ehci_power(0, sc);
	return bus_generic_resume(self);
}

struct kobj_method_entry ehci_mbus_methods[] = {
	KOBJMETHOD(device_probe, ehci_mbus_probe),
	KOBJMETHOD(device_attach, ehci_mbus_attach),
	KOBJMETHOD(device_detach, ehci_mbus_detach),
	KOBJMETHOD(device_shutdown, ehci_mbus_shutdown),
	KOBJMETHOD(device_suspend, ehci_mbus_suspend),
	KOBJMETHOD(device_resume, ehci_mbus_resume),
	KOBJMETHOD(bus_print_child, bus_generic_print_child),
	KOBJMETHOD_END,
};

// The softc size makes newbus allocate a whole ehci_softc for each unit.
driver_t ehci_mbus_driver = {"ehci", ehci_mbus_methods, sizeof(struct ehci_softc), nullptr, 0, nullptr};
devclass_t ehci_devclass;

} // namespace

DRIVER_MODULE(ehci, mbus, ehci_mbus_driver, ehci_devclass, nullptr, nullptr);
