// The board's console and debug port: the loader's description, else the
// system-on-chip's first UART.
#include "sys/arm/mv/mvvar.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"

static constexpr bus_addr_t MV_UART0_BASE = 0xf1012000;

int uart_cpu_getdev(int type, struct uart_devinfo *di)
{
	uart_bus_space_mem = obio_tag;
	uart_bus_space_io = nullptr;              // no I/O space on this board
	struct uart_class *uc = &uart_ns8250_class;
	if (uart_getenv(type, di, uc) == 0)
		return 0;
	di->ops = uart_getops(uc);
	di->bas.chan = 0;
	di->bas.bst = obio_tag;
	di->bas.regshft = 2;
	di->bas.rclk = get_tclk();
	di->baudrate = 0;
	di->databits = 8;
	di->stopbits = 1;
	di->parity = UART_PARITY_NONE;
	return bus_space_map(di->bas.bst, MV_UART0_BASE, (bus_size_t)uart_getrange(uc), 0, &di->bas.bsh);
}
