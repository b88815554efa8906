// Console on UART 0, whose line is the host terminal.
#include "host/hostif.h"
#include "sys/cons.h"

static void uart_cnprobe(struct consdev *cp) { cp->cn_pri = CN_NORMAL; }
static void uart_cninit(struct consdev *) {}
static void uart_cnterm(struct consdev *) {}
static void uart_cnputc(struct consdev *, int c) { hostif_console_putc(c); }
static int uart_cncheckc(struct consdev *) { return hostif_console_getc(); }

// Waits for a key only while one can still come; a console without input
// answers -1 at once.
static int uart_cngetc(struct consdev *) { return hostif_console_getc(); }

CONS_DRIVER(uart, uart_cnprobe, uart_cninit, uart_cnterm, uart_cngetc, uart_cncheckc, uart_cnputc, nullptr);
