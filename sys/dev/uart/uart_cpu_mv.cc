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

// The system device of a console or debug port: the loader's description
// of a UART, else the host terminal's line (the hosted board's own
// terminal, which no port of the tree is).
int uart_cpu_sysdev(int type, struct uart_devinfo *di)
{
	uart_bus_space_mem = obio_tag;
	uart_bus_space_io = nullptr;
	if (uart_getenv(type, di, &uart_ns8250_class) == 0)
		return 0;
	if (type != UART_DEV_CONSOLE && type != UART_DEV_DBGPORT)
		return ENXIO;
	// Only the description: a device listed already keeps its link,
	// cookie and mutex.
	di->ops = &uart_hostline_ops;
	di->bas = {};
	di->baudrate = 0;
	di->databits = 8;
	di->stopbits = 1;
	di->parity = UART_PARITY_NONE;
	return 0;
}

// Two descriptions name the same port when they reach the same registers.
int uart_cpu_eqres(struct uart_bas *b1, struct uart_bas *b2)
{
	return b1->bst != nullptr && b1->bst == b2->bst && b1->bsh == b2->bsh ? 1 : 0;
}
