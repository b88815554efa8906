#ifndef _DEV_UART_UART_BUS_H_
#define _DEV_UART_UART_BUS_H_
// Serial ports: the hardware-independent port record every UART class
// extends, the class record and its methods, and the system devices
// (console, debug port) a port can be bound to.
#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/kobj.h"
#include "sys/mutex.h"

struct tty;
struct uart_softc;

// Register access: register n at offset n << regshft.
struct uart_bas {
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	u_int chan;
	u_int rclk;
	u_int regshft;
};

// Registers that take a whole bus word each are read and written as words:
// a narrower store would read the word first, and a read of a UART
// register is not free of effects (it takes a character, clears a status).
static inline uint8_t uart_getreg(const struct uart_bas *bas, int reg)
{
	bus_size_t off = (bus_size_t)reg << bas->regshft;
	if (bas->regshft >= 2)
		return (uint8_t)bus_space_read_4(bas->bst, bas->bsh, off);
	return bus_space_read_1(bas->bst, bas->bsh, off);
}
static inline void uart_setreg(const struct uart_bas *bas, int reg, uint8_t v)
{
	bus_size_t off = (bus_size_t)reg << bas->regshft;
	if (bas->regshft >= 2)
		bus_space_write_4(bas->bst, bas->bsh, off, v);
	else
		bus_space_write_1(bas->bst, bas->bsh, off, v);
}
static inline void uart_barrier(const struct uart_bas *) {}

// Low-level console operations of a class.
struct uart_ops {
	int (*probe)(struct uart_bas *);
	void (*init)(struct uart_bas *, int, int, int, int);
	void (*term)(struct uart_bas *);
	void (*putc)(struct uart_bas *, int);
	int (*poll)(struct uart_bas *);
	int (*getc)(struct uart_bas *, struct mtx *);
};

struct uart_class {
	struct kobj_class cls;
	struct uart_ops *uc_ops;
	u_int uc_range;            // register window, bytes
	u_int uc_rclk;             // default reference clock
};

// Parity codes.
inline constexpr int UART_PARITY_NONE = 0;
inline constexpr int UART_PARITY_ODD = 1;
inline constexpr int UART_PARITY_EVEN = 3;
inline constexpr int UART_PARITY_MARK = 5;
inline constexpr int UART_PARITY_SPACE = 7;

inline constexpr int UART_DEV_CONSOLE = 0;
inline constexpr int UART_DEV_DBGPORT = 1;
inline constexpr int UART_DEV_KEYB = 2;

struct uart_devinfo {
	struct uart_devinfo *next;
	struct uart_ops *ops;
	struct uart_bas bas;
	int baudrate;              // 0: keep the hardware's, -1: reading it failed
	int databits;
	int stopbits;
	int parity;
	int type;
	int (*attach)(struct uart_softc *);
	int (*detach)(struct uart_softc *);
	void *cookie;
	struct mtx *hwmtx;
};

// Signal word.
inline constexpr int SER_DTR = 0x01;
inline constexpr int SER_RTS = 0x02;
inline constexpr int SER_CTS = 0x10;
inline constexpr int SER_DCD = 0x20;
inline constexpr int SER_RI = 0x40;
inline constexpr int SER_DSR = 0x80;
inline constexpr int SER_MASK_STATE = 0xff;
inline constexpr int SER_DELTA(int s) { return s << 8; }
inline constexpr int SER_MASK_DELTA = 0xff00;

// Interrupt bits of the pending word.
inline constexpr int SER_INT_OVERRUN = 0x010000;
inline constexpr int SER_INT_BREAK = 0x020000;
inline constexpr int SER_INT_RXREADY = 0x040000;
inline constexpr int SER_INT_SIGCHG = 0x080000;
inline constexpr int SER_INT_TXIDLE = 0x100000;
inline constexpr int SER_INT_MASK = 0xff0000;

// Receive buffer entries.
inline constexpr int UART_STAT_FRAMERR = 0x200;
inline constexpr int UART_STAT_OVERRUN = 0x400;
inline constexpr int UART_STAT_PARERR = 0x800;

inline constexpr int UART_FLUSH_RECEIVER = 1;
inline constexpr int UART_FLUSH_TRANSMITTER = 2;

inline constexpr int UART_IOCTL_BREAK = 1;
inline constexpr int UART_IOCTL_IFLOW = 2;
inline constexpr int UART_IOCTL_OFLOW = 3;
inline constexpr int UART_IOCTL_BAUD = 4;

inline constexpr int UART_RXBUFSZ = 384;

// Port flags.
inline constexpr uint8_t UART_F_FASTINTR = 0x02;
inline constexpr uint8_t UART_F_HWIFLOW = 0x04;
inline constexpr uint8_t UART_F_HWOFLOW = 0x08;
inline constexpr uint8_t UART_F_LEAVING = 0x10;
inline constexpr uint8_t UART_F_OPENED = 0x20;
inline constexpr uint8_t UART_F_POLLED = 0x40;
inline constexpr uint8_t UART_F_TXBUSY = 0x80;

struct uart_softc {
	struct kobj sc_obj;
	struct uart_class *sc_class;
	struct uart_bas sc_bas;
	device_t sc_dev;
	struct mtx sc_hwmtx_s;
	struct mtx *sc_hwmtx;
	struct resource *sc_rres;
	int sc_rrid;
	int sc_rtype;
	struct resource *sc_ires;
	int sc_irid;
	void *sc_icookie;
	uint8_t sc_flags;
	struct uart_devinfo *sc_sysdev;
	int sc_altbrk;
	int sc_hwsig;
	uint16_t *sc_rxbuf;
	int sc_rxbufsz;
	int sc_rxput;
	int sc_rxget;
	int sc_rxfifosz;
	uint8_t *sc_txbuf;
	int sc_txdatasz;
	int sc_txfifosz;
	void *sc_softih;
	volatile uint32_t sc_ttypend;
	struct tty *sc_tty;
	// Modem-signal storm back-off.
	int sc_me_storm;
	int sc_me_start;
	int sc_me_holdoff;
	int sc_me_threshold;
	int sc_me_count;
	struct callout sc_me_timer;
	u_int sc_fe_count;         // framing errors
	u_int sc_pe_count;         // parity errors
	u_int sc_oe_count;         // overrun errors
	// Framing-error storm back-off (run by the class).
	int sc_fe_threshold;
	u_int sc_fe_start_count;
	int sc_fe_start;
	int sc_fe_holdoff;
	int sc_fe_storm;
	struct callout sc_fe_timer;
};

static inline bool uart_rx_empty(struct uart_softc *sc) { return sc->sc_rxget == sc->sc_rxput; }
static inline bool uart_rx_full(struct uart_softc *sc)
{
	return sc->sc_rxput + 1 < sc->sc_rxbufsz ? sc->sc_rxput + 1 == sc->sc_rxget : sc->sc_rxget == 0;
}
int uart_rx_get(struct uart_softc *sc);
int uart_rx_put(struct uart_softc *sc, int xc);
int uart_rx_peek(struct uart_softc *sc);

// Class methods (interface "uart").
typedef int uart_attach_t(struct uart_softc *);
typedef int uart_detach_t(struct uart_softc *);
typedef int uart_flush_t(struct uart_softc *, int);
typedef int uart_getsig_t(struct uart_softc *);
typedef int uart_ioctl_t(struct uart_softc *, int, intptr_t);
typedef int uart_ipend_t(struct uart_softc *);
typedef int uart_param_t(struct uart_softc *, int, int, int, int);
typedef int uart_probe_t(struct uart_softc *);
typedef int uart_receive_t(struct uart_softc *);
typedef int uart_setsig_t(struct uart_softc *, int);
typedef int uart_transmit_t(struct uart_softc *);
KOBJ_DECLARE_METHOD(uart_attach);
KOBJ_DECLARE_METHOD(uart_detach);
KOBJ_DECLARE_METHOD(uart_flush);
KOBJ_DECLARE_METHOD(uart_getsig);
KOBJ_DECLARE_METHOD(uart_ioctl);
KOBJ_DECLARE_METHOD(uart_ipend);
KOBJ_DECLARE_METHOD(uart_param);
KOBJ_DECLARE_METHOD(uart_probe);
KOBJ_DECLARE_METHOD(uart_receive);
KOBJ_DECLARE_METHOD(uart_setsig);
KOBJ_DECLARE_METHOD(uart_transmit);
#define UART_ATTACH(sc) KOBJ_CALL(uart_attach, sc)(sc)
#define UART_DETACH(sc) KOBJ_CALL(uart_detach, sc)(sc)
#define UART_FLUSH(sc, w) KOBJ_CALL(uart_flush, sc)(sc, w)
#define UART_GETSIG(sc) KOBJ_CALL(uart_getsig, sc)(sc)
#define UART_IOCTL(sc, r, d) KOBJ_CALL(uart_ioctl, sc)(sc, r, d)
#define UART_IPEND(sc) KOBJ_CALL(uart_ipend, sc)(sc)
#define UART_PARAM(sc, b, d, s, p) KOBJ_CALL(uart_param, sc)(sc, b, d, s, p)
#define UART_PROBE(sc) KOBJ_CALL(uart_probe, sc)(sc)
#define UART_RECEIVE(sc) KOBJ_CALL(uart_receive, sc)(sc)
#define UART_SETSIG(sc, s) KOBJ_CALL(uart_setsig, sc)(sc, s)
#define UART_TRANSMIT(sc) KOBJ_CALL(uart_transmit, sc)(sc)

extern struct uart_class uart_ns8250_class;
extern struct uart_ops uart_ns8250_ops;
extern struct uart_class *uart_classes[4];
extern devclass_t uart_devclass;
extern const char uart_driver_name[];
extern struct uart_devinfo *uart_sysdevs;
extern int console_state;

int uart_bus_probe(device_t dev, int regshft, int rclk, int rid, int chan);
int uart_bus_attach(device_t dev);
int uart_bus_detach(device_t dev);
int uart_bus_ipend(device_t dev);
int uart_bus_sysdev(device_t dev);
void uart_intr(void *arg);
void uart_ext_dcd_change(int unit, int sig);
typedef int (*uart_ihand_t)(struct uart_softc *);
uart_ihand_t uart_bus_ihand(device_t dev, int ipend);
const char *uart_getname(struct uart_class *uc);
struct uart_ops *uart_getops(struct uart_class *uc);
int uart_getrange(struct uart_class *uc);
void uart_sched_softih(struct uart_softc *sc, uint32_t ipend);
void uart_add_sysdev(struct uart_devinfo *di);

// The console description ("hw.uart.console", "hw.uart.dbgport"): the
// tags of its "io" and "mm" addresses are the board's.
extern bus_space_tag_t uart_bus_space_io;
extern bus_space_tag_t uart_bus_space_mem;
int uart_parse_long(const char **p, long *vp);
int uart_parse_addr(const char **p, bus_addr_t *ap);
// The string's items into di (the class may change; space 0 io, 1 mm);
// nothing is mapped.
int uart_parse_desc(const char *desc, struct uart_devinfo *di, struct uart_class **classp, int *spacep,
    bus_addr_t *addrp);
int uart_getenv(int type, struct uart_devinfo *di, struct uart_class *uc);
// The board's description of its console or debug port.
int uart_cpu_getdev(int type, struct uart_devinfo *di);
// The description the console and debug port use (the board's own line
// where the loader describes none).
int uart_cpu_sysdev(int type, struct uart_devinfo *di);
extern struct uart_ops uart_hostline_ops;
extern struct uart_devinfo uart_console;
extern struct uart_devinfo uart_dbgport;
int uart_cpu_eqres(struct uart_bas *b1, struct uart_bas *b2);

// The terminal glue.
int uart_tty_attach(struct uart_softc *sc);
int uart_tty_detach(struct uart_softc *sc);
void uart_tty_intr(void *arg);

// The console switch of the ns8250 class.
void ns8250_console_switch(int state);
void ns8250_flush_console_txbuf(void);

extern u_int uart_fe_storm_timeout;
#endif
