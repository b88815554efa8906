// The hosted board's console line: the host terminal itself, below the
// register file of UART 0 (whose receiver serves only a port the tree has
// opened), so the console and the debug port keep their keys from boot on.
#include "host/hostif.h"
#include "sys/dev/uart/uart_bus.h"

static int hostline_probe(struct uart_bas *) { return 0; }
static void hostline_init(struct uart_bas *, int, int, int, int) {}
static void hostline_term(struct uart_bas *) {}
static void hostline_putc(struct uart_bas *, int c) { hostif_console_putc(c); }
static int hostline_poll(struct uart_bas *) { return hostif_console_getc(); }

// Waits for a key only while one can still come: a line whose input has
// ended answers -1 at once rather than hold the kernel for ever.
static int hostline_getc(struct uart_bas *, struct mtx *) { return hostif_console_getc(); }

struct uart_ops uart_hostline_ops = {hostline_probe, hostline_init, hostline_term, hostline_putc, hostline_poll,
    hostline_getc};
