// The modem class driver's reading of its interrupt endpoint: only a whole
// serial-state notification gives a line state, and it is the
// notification's two data bytes.
#include "sys/dev/usb/umodem.h"
#include "sys/systm.h"
#include "tests/ktest.h"

KTEST(Umodem, OnlyAWholeSerialStateNotificationGivesALineState)
{
	struct {
		const char *what;
		uint8_t b[12];
		uint32_t len;
		bool ok;
		uint16_t state;
	} cases[] = {
		{ "carrier and DSR", { 0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00 }, 10, true, 0x0003 },
		{ "a ring, no carrier", { 0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x0a, 0x00 }, 10, true, 0x000a },
		{ "high byte kept", { 0xa1, 0x20, 0, 0, 1, 0, 2, 0, 0x01, 0x40 }, 10, true, 0x4001 },
		{ "longer read", { 0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x01, 0x00, 0xff, 0xff }, 12, true, 0x0001 },
		{ "cut short", { 0xa1, 0x20, 0, 0, 0, 0, 2, 0, 0x01 }, 9, false, 0 },
		{ "nothing", {}, 0, false, 0 },
		{ "another notification", { 0xa1, 0x2a, 0, 0, 0, 0, 2, 0, 0x01, 0x00 }, 10, false, 0 },
		{ "not a notification", { 0x21, 0x20, 0, 0, 0, 0, 2, 0, 0x01, 0x00 }, 10, false, 0 },
		{ "data length not 2", { 0xa1, 0x20, 0, 0, 0, 0, 4, 0, 0x01, 0x00 }, 10, false, 0 },
	};
	for (const auto &c : cases) {
		uint16_t st = 0x5555;
		bool ok = umodem_serial_state(c.b, c.len, &st);
		const uint16_t want = c.ok ? c.state : (uint16_t)0x5555;   // a refused read leaves it alone
		if (ok != c.ok || st != want)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(ok, c.ok);
		KT_EXPECT_EQ(st, want);
	}
	uint16_t st = 0;
	KT_EXPECT_FALSE(umodem_serial_state(nullptr, 10, &st));
}
