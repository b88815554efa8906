// Serial ports on the system-on-chip's internal bus: 16550-compatible,
// registers a word apart, clocked by the core clock.
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/module.h"

static int uart_mbus_probe(device_t dev)
{
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	sc->sc_class = &uart_ns8250_class;
	return uart_bus_probe(dev, 2, (int)get_tclk(), 0, 0);
}

static struct kobj_method_entry uart_mbus_methods[] = {
	KOBJMETHOD(device_probe, uart_mbus_probe),
	KOBJMETHOD(device_attach, uart_bus_attach),
	KOBJMETHOD(device_detach, uart_bus_detach),
	KOBJMETHOD_END,
};

static driver_t uart_mbus_driver = {uart_driver_name, uart_mbus_methods, sizeof(struct uart_softc), nullptr, 0, nullptr};
DRIVER_MODULE(uart, mbus, uart_mbus_driver, uart_devclass, nullptr, nullptr);
