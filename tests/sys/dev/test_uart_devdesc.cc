// The console description string: each item's value, the baud rates kept,
// the strings refused, and the board's description with and without the
// loader's variable.
#include "machine/bus.h"
#include "sys/cons.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/reboot.h"
#include "sys/systm.h"
#include "tests/ktest.h"

KTEST(UartDevDesc, ItemsBaudRatesAndRefusals)
{
	// Rows with an error need only desc and error to be right. The loop leaves a refused row
	// before comparing the rest, so their -1 and 0 entries are fillers.
	struct {
		const char *desc;
		int error;
		// 0 is what an "io" address yields and 1 what "mm" yields.
		int space;
		// The number's prefix picks its base as in C: 0xf1012000 is hexadecimal, while "mm:010" is
		// octal and gives 8.
		bus_addr_t addr;
		// An unlisted rate or parity word is no error: "br:1000" and "br:38401" parse but leave
		// baud 0, and "pa:bogus" leaves parity -1. With no "pa" item, parity is none.
		int baud, parity;
		u_int regshft, rclk;
	} cases[] = {
	    {"mm:0xf1012000,rs:2,xo:200000000,br:115200,pa:none", 0, 1, 0xf1012000, 115200, UART_PARITY_NONE, 2,
		200000000},
	    {"br:9600,io:0x3f8", 0, 0, 0x3f8, 9600, UART_PARITY_NONE, 0, 0},
	    {"br:9600", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"mm:0xf1012000,br:1000", 0, 1, 0xf1012000, 0, UART_PARITY_NONE, 0, 0},
	    {"mm:0xf1012000,br:150", 0, 1, 0xf1012000, 150, UART_PARITY_NONE, 0, 0},
	    {"mm:0xf1012000,br:2400", 0, 1, 0xf1012000, 2400, UART_PARITY_NONE, 0, 0},
	    {"mm:0xf1012000,br:38401", 0, 1, 0xf1012000, 0, UART_PARITY_NONE, 0, 0},
	    {"mm:0xf1012000,pa:bogus", 0, 1, 0xf1012000, 0, -1, 0, 0},
	    {"mm:0xf1012000,pa:even", 0, 1, 0xf1012000, 0, UART_PARITY_EVEN, 0, 0},
	    {"mm:0xf1012000;br:9600", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"mm:0xf1012000,zz:1", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"mm0xf1012000", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"mm:", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"m", EINVAL, -1, 0, 0, 0, 0, 0},
	    {"dt:ns8250,mm:010", 0, 1, 8, 0, UART_PARITY_NONE, 0, 0},
	    {"dt:z8530,mm:1", EINVAL, -1, 0, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		// Everything the parser writes is set up afresh for each row, so a value left by the row
		// before cannot satisfy a check.
		struct uart_devinfo di = {};
		struct uart_class *uc = &uart_ns8250_class;
		int space = -1;
		bus_addr_t addr = 0;
		int error = uart_parse_desc(c.desc, &di, &uc, &space, &addr);
		KT_EXPECT_EQ(error, c.error);
		if (error != 0)
			continue;
		KT_EXPECT_EQ(space, c.space);
		KT_EXPECT_EQ(addr, c.addr);
		KT_EXPECT_EQ(di.baudrate, c.baud);
		KT_EXPECT_EQ(di.parity, c.parity);
		KT_EXPECT_EQ(di.bas.regshft, c.regshft);
		KT_EXPECT_EQ(di.bas.rclk, c.rclk);
		// No row carries a "db" or "sb" item, so 8 and 1 here are the parser's defaults.
		KT_EXPECT_EQ(di.databits, 8);
		KT_EXPECT_EQ(di.stopbits, 1);
		KT_EXPECT_TRUE(uc == &uart_ns8250_class);
	}
}

KTEST(UartDevDesc, TheBoardsDefaultsWithoutTheVariable)
{
	struct uart_devinfo di = {};
	KT_EXPECT_EQ(uart_getenv(UART_DEV_KEYB, &di, &uart_ns8250_class), ENXIO);
	KT_EXPECT_EQ(uart_getenv(UART_DEV_CONSOLE, &di, nullptr), ENXIO);
	// The lookup still succeeds with no variable to read, because the board's own description
	// stands in.
	KT_ASSERT_EQ(uart_cpu_getdev(UART_DEV_DBGPORT, &di), 0);
	KT_EXPECT_TRUE(di.ops == &uart_ns8250_ops);
	KT_EXPECT_EQ(di.bas.regshft, 2u);
	KT_EXPECT_EQ(di.baudrate, 0);
	KT_EXPECT_EQ(di.databits, 8);
	KT_EXPECT_EQ(di.parity, UART_PARITY_NONE);
}

KTEST(UartDevDesc, TheLoadersVariableDescribesThePort)
{
	struct uart_devinfo di = {};
	KT_ASSERT_EQ(setenv("hw.uart.dbgport", "mm:0xf1012000,rs:2,br:9600,sb:2,db:7,pa:odd"), 0);
	KT_ASSERT_EQ(uart_cpu_getdev(UART_DEV_DBGPORT, &di), 0);
	KT_EXPECT_EQ(di.baudrate, 9600);
	KT_EXPECT_EQ(di.stopbits, 2);
	KT_EXPECT_EQ(di.databits, 7);
	KT_EXPECT_EQ(di.parity, UART_PARITY_ODD);
	// An "io" address on a board without I/O space cannot be mapped.
	KT_ASSERT_EQ(setenv("hw.uart.dbgport", "io:0x3f8,br:9600"), 0);
	KT_EXPECT_EQ(uart_getenv(UART_DEV_DBGPORT, &di, &uart_ns8250_class), ENXIO);
	// A malformed one: the board's defaults instead.
	KT_ASSERT_EQ(setenv("hw.uart.dbgport", "br:9600"), 0);
	// The same string is refused in the table above: it has a rate but no address. EINVAL marks
	// bad text, ENXIO a port that cannot be had.
	KT_EXPECT_EQ(uart_getenv(UART_DEV_DBGPORT, &di, &uart_ns8250_class), EINVAL);
	// di is reused without clearing, so the 0 below also shows that the defaults replace the 9600
	// read earlier.
	KT_ASSERT_EQ(uart_cpu_getdev(UART_DEV_DBGPORT, &di), 0);
	KT_EXPECT_EQ(di.baudrate, 0);
	KT_EXPECT_EQ(di.parity, UART_PARITY_NONE);
	(void)unsetenv("hw.uart.dbgport");
}

// The console's probe: the board's line, at the serial console's priority
// when the boot asks for one.
KTEST(UartDevDesc, TheConsolesProbeAndItsPriority)
{
	struct consdev **list, *cn = nullptr;
	SET_FOREACH(list, cons_set)
		if (strcmp((*list)->cn_name, "uart") == 0)
			cn = *list;
	KT_ASSERT_TRUE(cn != nullptr);
	int saved_how = boothowto, saved_pri = cn->cn_pri;
	struct {
		int how;
		int pri;
	} const rows[] = {{0, CN_NORMAL}, {RB_SERIAL, CN_REMOTE}};
	for (const auto &r : rows) {
		// RB_SERIAL is masked out first, so the first row tests a boot without it even if this
		// kernel was started with it. The other boot flags stay.
		boothowto = (saved_how & ~RB_SERIAL) | r.how;
		cn->cn_probe(cn);
		KT_EXPECT_EQ(cn->cn_pri, r.pri);
		KT_EXPECT_TRUE(cn->cn_arg == &uart_console);
		KT_EXPECT_STREQ(cn->cn_name, "uart");
	}
	boothowto = saved_how;
	cn->cn_pri = (int16_t)saved_pri;
	// The board's own line, listed once however often the console starts.
	int listed = 0;
	// Entries are matched by address. The probe has run twice above, so a count of 1 shows that
	// probing again adds no second entry.
	for (struct uart_devinfo *di = uart_sysdevs; di != nullptr; di = di->next)
		listed += di == &uart_console;
	KT_EXPECT_EQ(listed, 1);
	// The console goes through the host line's operations, unlike the debug port, which gets the
	// ns8250 ones.
	KT_EXPECT_TRUE(uart_console.ops == &uart_hostline_ops);
	KT_EXPECT_EQ(uart_console.type, UART_DEV_CONSOLE);
}
