// The device event channel as its reader sees it: /dev/devctl holds the
// start-up's events, oldest first, one a read (a short read takes the
// start of an event and discards its rest), the rows no driver claims
// with the USB controller among them, the PCI functions and buses, then the internal buses once their
// children are done, and the host bridge after them when the kernel
// serves one; an empty queue reads EAGAIN
// without waiting, and there is one reader at a time. "devctl: ok" at the
// end.
#include <string.h>

#include "checks.h"

static int ends_with(const char *s, const char *tail)
{
	size_t n = strlen(s), t = strlen(tail);
	return n >= t && strcmp(s + n - t, tail) == 0;
}

// One read of at most n bytes as a string ("" on an error). The USB bus's
// lines come from its explore thread at any point of start-up: skipped.
static const char *next(int fd, int n)
{
	static char s[1100];
	for (;;) {
		int got = __sys_read(fd, s, n);
		s[got > 0 ? got : 0] = '\0';
		if (!ends_with(s, " on usb0\n") && !ends_with(s, " on uhub0\n"))
			return s;
	}
}

int main(void)
{
	// Never waiting: a missing event fails its check instead.
	int fd = __sys_open("/dev/devctl", O_RDONLY), on = 1;
	check(fd >= 0 && __sys_ioctl(fd, FIONBIO, &on) == 0, "/dev/devctl open, without waiting");
	check(strcmp(next(fd, 4), "+ic0") == 0, "a short read: the start of the first event");
	static const char *const attached[] = {"+timer0  at   on mbus0\n", "+rtc0  at   on mbus0\n",
		"+gpio0  at   on mbus0\n", "+uart0  at   on mbus0\n"};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(attached) / sizeof(attached[0]); i++)
		if (strcmp(next(fd, 1024), attached[i]) != 0)
			bad |= 1 << i;
	check(bad == 0, "then the next events whole, oldest first");
	bad = 0;
	// The USB controller attaches among them, after its bus device, the I2C
	// bus with the board's logic and its clock, and the packet-processor ASIC.
	static const char *const rows[] = {"? at   on mbus0\n", "? at   on mbus0\n", "+usb0  at   on ehci0\n",
		"+ehci0  at   on mbus0\n", "+syspld1  at   on i2c0\n", "+i2c_8564_rtc0  at   on i2c0\n",
		"+i2c0  at   on mbus0\n", "+cfi0  at   on mbus0\n", "+mpfe0  at   on mbus0\n", "? at   on mbus0\n"};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		if (strcmp(next(fd, 1024), rows[i]) != 0)
			bad |= 1 << i;
	check(bad == 0, "four rows no driver claims, the USB controller, the I2C bus and the ASIC among them");
	// The PCI Express bridge: the card's two unclaimed functions, then the
	// buses and bridges from the far side in.
	static const char *const pci[] = {"? at slot=0 function=0 ", "? at slot=0 function=1 ", "+pci1  at   on pcib1\n",
		"+pcib1 ", "+pci0  at   on pcib0\n", "+pcib0  at   on mbus0\n"};
	bad = 0;
	for (unsigned i = 0; i < sizeof(pci) / sizeof(pci[0]); i++)
		if (strncmp(next(fd, 1024), pci[i], strlen(pci[i])) != 0)
			bad |= 1 << i;
	check(bad == 0, "then the PCI functions, buses and bridges");
	check(strcmp(next(fd, 1024), "+mbus0  at   on nexus0\n") == 0 &&
		strcmp(next(fd, 1024), "+nexus0  at   on root0\n") == 0, "then the buses");
	// The host bridge, when the kernel serves one, attaches after them.
	const char *last = next(fd, 1024);
	check(last[0] == '\0' || strcmp(last, "+sysbridge0  at   on mbus0\n") == 0, "then at most the host bridge");
	check(next(fd, 1024)[0] == '\0' && errno == EAGAIN, "emptied: EAGAIN without waiting");
	check(__sys_open("/dev/devctl", O_RDONLY) == -1 && errno == EBUSY, "a second reader: EBUSY");
	__sys_close(fd);
	return checks_done("devctl");
}
