// The debug port of the remote stub on UART 0, whose line is the host
// terminal, as the console's.
#include "host/hostif.h"
#include "sys/kdb.h"

static int uart_dbg_probe(void) { return 0; }
static void uart_dbg_init(void) {}
static void uart_dbg_term(void) {}
static int uart_dbg_getc(void) { return hostif_console_getc(); }
static void uart_dbg_putc(int c) { hostif_console_putc(c); }

GDB_DBGPORT(uart, uart_dbg_probe, uart_dbg_init, uart_dbg_term, uart_dbg_getc, uart_dbg_getc, uart_dbg_putc);
