// The system-device description of a UART from the console description
// string (a loader variable, so outside input: read only up to its end and
// every number checked for its terminator).
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

bus_space_tag_t uart_bus_space_io;
// The board code must set both tags before uart_getenv runs; a null tag means that space does not
// exist and gives ENXIO.
bus_space_tag_t uart_bus_space_mem;

static struct uart_class *uart_desc_classes[] = {&uart_ns8250_class};

// A number in C notation (0x, 0 or none); *p moves past it.
static int uart_parse_number(const char **p, unsigned long *vp)
{
	const char *s = *p;
	// strtoul would also accept blanks and a sign, so the first character must be a digit.
	if (!(*s >= '0' && *s <= '9'))
		return EINVAL;
	// Base 0 makes "08" stop after the 0; the 8 left over is then refused by the separator check
	// in uart_parse_desc.
	char *end;
	*vp = strtoul(s, &end, 0);
	*p = end;
	return 0;
}

int uart_parse_long(const char **p, long *vp)
{
	unsigned long v;
	int error = uart_parse_number(p, &v);
	if (error == 0)
		*vp = (long)v;
	return error;
}

int uart_parse_addr(const char **p, bus_addr_t *ap)
{
	unsigned long v;
	int error = uart_parse_number(p, &v);
	if (error == 0)
		*ap = (bus_addr_t)v;
	return error;
}

static int uart_parse_parity(const char **p)
{
	static const struct {
		const char *name;
		int code;
	} names[] = {{"even", UART_PARITY_EVEN}, {"mark", UART_PARITY_MARK}, {"none", UART_PARITY_NONE},
	    {"odd", UART_PARITY_ODD}, {"space", UART_PARITY_SPACE}};
	for (auto &n : names) {
		size_t len = strlen(n.name);
		if (strncmp(*p, n.name, len) == 0) {
			*p += len;
			return n.code;
		}
	}
	// Unknown: the value runs to the next item.
	while (**p != '\0' && **p != ',')
		(*p)++;
	return -1;
}

static struct uart_class *uart_parse_class(const char **p)
{
	for (struct uart_class *uc : uart_desc_classes) {
		const char *name = uart_getname(uc);
		size_t len = strlen(name);
		// Only the prefix is compared; extra letters after the name remain in the string and fail
		// the separator check.
		if (strncmp(*p, name, len) == 0) {
			*p += len;
			return uc;
		}
	}
	return nullptr;
}

// The rate is kept only on the standard steps.
static int uart_keep_baud(long br)
{
	// Beyond this the cast to int would change the value. A rate off its step becomes 0 and is not
	// an error: 57600 is three times 19200 and stays, while 28800 leaves 9600 over and is dropped.
	if (br > 0x7fffffffL)
		return 0;
	if (br >= 19200)
		return br % 19200 == 0 ? (int)br : 0;
	if (br >= 1200)
		return br % 1200 == 0 ? (int)br : 0;
	if (br >= 1)
		return br % 75 == 0 ? (int)br : 0;
	return 0;
}

// Parses comma-separated items of two letters, a colon and a value, as in "mm:0x1000,br:9600". On
// an error di may be partly filled in, but the class, space and address of the caller are written
// only on success.
int uart_parse_desc(const char *desc, struct uart_devinfo *di, struct uart_class **classp, int *spacep,
    bus_addr_t *addrp)
{
	const char *p = desc;
	long v;
	int space = -1;                  // 0 io, 1 mm
	bus_addr_t addr = 0;
	struct uart_class *uc = *classp;
	di->bas.chan = 0;
	di->bas.regshft = 0;
	di->bas.rclk = 0;
	di->baudrate = 0;
	di->databits = 8;
	di->stopbits = 1;
	di->parity = UART_PARITY_NONE;
	while (*p != '\0') {
		// The tests run left to right and stop at the terminator, so a short tail such as "b" is
		// refused without reading past its end.
		if (p[0] == '\0' || p[1] == '\0' || p[2] != ':')
			return EINVAL;
		char k0 = p[0], k1 = p[1];
		p += 3;
		int error = 0;
		if (k0 == 'b' && k1 == 'r') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->baudrate = uart_keep_baud(v);
		} else if (k0 == 'c' && k1 == 'h') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->bas.chan = (u_int)v;
		} else if (k0 == 'd' && k1 == 'b') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->databits = (int)v;
		} else if (k0 == 'd' && k1 == 't') {
			uc = uart_parse_class(&p);
			if (uc == nullptr)
				error = EINVAL;
		} else if (k0 == 'i' && k1 == 'o') {
			space = 0;
			error = uart_parse_addr(&p, &addr);
		} else if (k0 == 'm' && k1 == 'm') {
			space = 1;
			error = uart_parse_addr(&p, &addr);
		} else if (k0 == 'p' && k1 == 'a') {
			di->parity = uart_parse_parity(&p);
		} else if (k0 == 'r' && k1 == 's') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->bas.regshft = (u_int)v;
		} else if (k0 == 's' && k1 == 'b') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->stopbits = (int)v;
		} else if (k0 == 'x' && k1 == 'o') {
			if ((error = uart_parse_long(&p, &v)) == 0)
				di->bas.rclk = (u_int)v;
		} else
			return EINVAL;
		if (error != 0)
			return error;
		// A comma at the very end is accepted, since the loop then finds the terminator.
		if (*p == ',')
			p++;
		else if (*p != '\0')
			return EINVAL;
	}
	// An address is the one required item; the others have defaults.
	if (space < 0)
		return EINVAL;
	*classp = uc;
	*spacep = space;
	*addrp = addr;
	return 0;
}

// Returns 0 only with the registers mapped. The class passed in is the default, which a "dt" item
// replaces.
int uart_getenv(int type, struct uart_devinfo *di, struct uart_class *uc)
{
	if ((type != UART_DEV_CONSOLE && type != UART_DEV_DBGPORT) || uc == nullptr)
		return ENXIO;
	char *desc = getenv(type == UART_DEV_CONSOLE ? "hw.uart.console" : "hw.uart.dbgport");
	if (desc == nullptr)
		return ENXIO;
	int space;
	bus_addr_t addr;
	int error = uart_parse_desc(desc, di, &uc, &space, &addr);
	// The numbers are already copied and the class points to a static table, so nothing refers to
	// the string any more.
	freeenv(desc);
	if (error != 0)
		return error;
	di->ops = uart_getops(uc);
	di->bas.bst = space == 0 ? uart_bus_space_io : uart_bus_space_mem;
	if (di->bas.bst == nullptr)
		return ENXIO;
	return bus_space_map(di->bas.bst, addr, (bus_size_t)uart_getrange(uc), 0, &di->bas.bsh);
}
