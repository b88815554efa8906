// The serial console and the remote debugger's port: each a system device
// described by the board (the loader's description string or its
// defaults) and driven through its class's low-level operations until the
// device tree attaches the same UART, which then lends it its mutex.
#include "sys/cons.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/kdb.h"
#include "sys/mutex.h"
#include "sys/reboot.h"
#include "sys/systm.h"

struct uart_devinfo uart_console;
struct uart_devinfo uart_dbgport;

// The port's spin mutex once a port of the tree holds the device; the
// debugger runs with everything else stopped and takes none.
static void uart_lock(struct mtx *hwmtx)
{
	if (hwmtx != nullptr && !kdb_active)
		mtx_lock_spin(hwmtx);
}
static void uart_unlock(struct mtx *hwmtx)
{
	if (hwmtx != nullptr && !kdb_active)
		mtx_unlock_spin(hwmtx);
}

static void uart_sysdev_init(struct uart_devinfo *di)
{
	uart_lock(di->hwmtx);
	di->ops->init(&di->bas, di->baudrate, di->databits, di->stopbits, di->parity);
	uart_unlock(di->hwmtx);
}

static void uart_sysdev_term(struct uart_devinfo *di)
{
	uart_lock(di->hwmtx);
	di->ops->term(&di->bas);
	uart_unlock(di->hwmtx);
}

static void uart_sysdev_putc(struct uart_devinfo *di, int c)
{
	uart_lock(di->hwmtx);
	di->ops->putc(&di->bas, c);
	uart_unlock(di->hwmtx);
}

static int uart_sysdev_poll(struct uart_devinfo *di)
{
	uart_lock(di->hwmtx);
	int c = di->ops->poll(&di->bas);
	uart_unlock(di->hwmtx);
	return c;
}

// The class's getc takes the mutex itself, between its looks, so that a
// wait for a key does not hold off the port's interrupts.
static int uart_sysdev_getc(struct uart_devinfo *di)
{
	return di->ops->getc(&di->bas, kdb_active ? nullptr : di->hwmtx);
}

// A description the board gives and whose class finds the UART there.
static bool uart_sysdev_probe(int type, struct uart_devinfo *di)
{
	if (uart_cpu_sysdev(type, di) != 0 || di->ops == nullptr)
		return false;
	return di->ops->probe(&di->bas) == 0;
}

static void uart_cnprobe(struct consdev *cn)
{
	cn->cn_pri = CN_DEAD;
	if (!uart_sysdev_probe(UART_DEV_CONSOLE, &uart_console))
		return;
	strlcpy(cn->cn_name, "uart", sizeof(cn->cn_name));
	cn->cn_pri = (boothowto & RB_SERIAL) ? CN_REMOTE : CN_NORMAL;
	cn->cn_arg = &uart_console;
}

static void uart_cninit(struct consdev *cn)
{
	auto di = static_cast<struct uart_devinfo *>(cn->cn_arg);
	di->cookie = cn;
	di->type = UART_DEV_CONSOLE;
	uart_add_sysdev(di);
	uart_sysdev_init(di);
}

static void uart_cnterm(struct consdev *cn) { uart_sysdev_term(static_cast<struct uart_devinfo *>(cn->cn_arg)); }

static void uart_cnputc(struct consdev *cn, int c) { uart_sysdev_putc(static_cast<struct uart_devinfo *>(cn->cn_arg), c); }

static int uart_cncheckc(struct consdev *cn) { return uart_sysdev_poll(static_cast<struct uart_devinfo *>(cn->cn_arg)); }

static int uart_cngetc(struct consdev *cn) { return uart_sysdev_getc(static_cast<struct uart_devinfo *>(cn->cn_arg)); }

CONS_DRIVER(uart, uart_cnprobe, uart_cninit, uart_cnterm, uart_cngetc, uart_cncheckc, uart_cnputc, nullptr);

static int uart_dbg_probe(void) { return uart_sysdev_probe(UART_DEV_DBGPORT, &uart_dbgport) ? 0 : -1; }

static void uart_dbg_init(void)
{
	uart_dbgport.type = UART_DEV_DBGPORT;
	uart_add_sysdev(&uart_dbgport);
	uart_sysdev_init(&uart_dbgport);
}

static void uart_dbg_term(void) { uart_sysdev_term(&uart_dbgport); }
static int uart_dbg_checkc(void) { return uart_sysdev_poll(&uart_dbgport); }
static int uart_dbg_getc(void) { return uart_sysdev_getc(&uart_dbgport); }
static void uart_dbg_putc(int c) { uart_sysdev_putc(&uart_dbgport, c); }

GDB_DBGPORT(uart, uart_dbg_probe, uart_dbg_init, uart_dbg_term, uart_dbg_checkc, uart_dbg_getc, uart_dbg_putc);
