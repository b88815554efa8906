// The console description string as the loader hands it over: each input,
// up to its first NUL, is parsed into a system-device description. The
// parse answers 0 or EINVAL; on 0 the address space is io or mm and the
// baud rate one of the kept steps. A crash, a sanitizer report or a panic
// is a finding.
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	char desc[512];
	size_t n = size < sizeof(desc) - 1 ? size : sizeof(desc) - 1;
	memcpy(desc, data, n);
	desc[n] = '\0';
	struct uart_devinfo di = {};
	struct uart_class *uc = &uart_ns8250_class;
	int space = -1;
	bus_addr_t addr = 0;
	int error = uart_parse_desc(desc, &di, &uc, &space, &addr);
	if (error != 0 && error != EINVAL)
		panic("fuzz_uart_devdesc: error %d", error);
	if (error == 0) {
		if (space != 0 && space != 1)
			panic("fuzz_uart_devdesc: space %d", space);
		int b = di.baudrate;
		bool kept = b == 0 || (b >= 19200 && b % 19200 == 0) || (b >= 1200 && b < 19200 && b % 1200 == 0) ||
		    (b >= 1 && b < 1200 && b % 75 == 0);
		if (!kept)
			panic("fuzz_uart_devdesc: baud %d", b);
		if (uc != &uart_ns8250_class)
			panic("fuzz_uart_devdesc: class");
	}
	return 0;
}
