// The board devices as a program sees them, on whatever board it boots:
// the system logic's registers and fields, reset lines by device type,
// the PoE manager's requests, replies, lock and refusals, the watchdog
// knob, and last the front-panel button (a press from outside). Sections
// that the board lacks are skipped. "boarddev: ok" at the end. With
// "boarddev.action" in the loader's environment it does only that: "reset"
// pulses the system reset line, "hang" simulates a hang for the watchdog,
// "freeze" reboots as a frozen board does.
#include <string.h>

#include "checks.h"
#include "files.h"

int __sys_kenv(int what, const char *name, char *value, int len);
// An ioctl command word such as 0xc0105001 is above INT_MAX, more than a plain C enumerator holds,
// so the commands become uint32_t constants and only the small numbers become enums.
#define BOARD_IOCTL(name, value) static const uint32_t name = (value);
#define BOARD_CONST(name, value) enum { name = (value) };
#include "boarddev.def"
#undef BOARD_IOCTL
#undef BOARD_CONST

// Both halves are needed: errno keeps its value after later successful calls, so it counts only
// when the result is -1. The call is an argument and has finished before errno is read here, and
// where two of these are joined by && each sees its own call's errno.
static int fails(int r, int err) { return r == -1 && errno == err; }

// Device nodes of the board drivers: root's, group 0, mode 0600.
static void node_mode(const char *path)
{
	struct ustat st;
	// The suffix takes 26 characters and the terminator one, which leaves 37 for the path; the
	// longest one passed, "/dev/syspld", has 11.
	char what[64];
	strcpy(what, path);
	strcat(what, ": root, group 0, mode 0600");
	// The mask 07777 drops the file type but keeps the set-id and sticky bits, so those must be
	// clear too.
	check(__sys_stat(path, &st) == 0 && st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0600, what);
}

// Returns 0 only when the variable cannot be read, and main then runs the tests. A value that
// matches no action still returns 1, so nothing is tested and main ends without a verdict.
static int action(void)
{
	char v[16];
	memset(v, 0, sizeof v);
	if (__sys_kenv(0, "boarddev.action", v, sizeof v - 1) < 0)
		return 0;
	// The same three words as struct rst_arg: type, operation, state.
	uint32_t a[3] = {0x33, RSTDEV_OP_PULSE, 0};
	if (strcmp(v, "reset") == 0) {
		int fd = __sys_open("/dev/rstdev", O_RDWR);
		say("boarddev: pulsing the system reset");
		__sys_ioctl(fd, RSTDEV_IOC_RESET, a);
		// Reached only if the ioctl comes back, so this line on the console tells that the pulse
		// did not reset the board. The lines after the hang and the reboot serve the same way.
		say("boarddev: still running after the reset");
	} else if (strcmp(v, "hang") == 0) {
		int one = 1;
		say("boarddev: hanging");
		sysctl_name("debug.induce_watchdog_timeout", 0, 0, &one, sizeof one);
		say("boarddev: still running after the hang");
	} else if (strcmp(v, "freeze") == 0) {
		say("boarddev: rebooting frozen");
		__sys_reboot(0x2000000);
		say("boarddev: still running after the reboot");
	}
	return 1;
}

// The -1 for a failed sysctl lies in none of main's type ranges, so such a board is tested as one
// without system logic, PoE or button.
static int re_type(void)
{
	int t = 0;
	size_t len = sizeof t;
	if (sysctl_name("hw.re.type", &t, &len, 0, 0) != 0)
		return -1;
	return t;
}

// One record for both commands: a read takes the id and hands back value, a field write takes all
// four words.
struct pld_arg {
	uint32_t id, shift, width, value;
};

static int pld_read(int fd, uint32_t id, uint32_t *v)
{
	// The preset 0xdead does not fit in a byte, so a read that succeeds without storing a value
	// cannot pass for an expected register value. The caller's word is overwritten even when the
	// call fails.
	struct pld_arg a = {id, 0, 0, 0xdead};
	int r = __sys_ioctl(fd, SYSPLD_IOC_READ, &a);
	*v = a.value;
	return r;
}

static int pld_field(int fd, uint32_t id, uint32_t shift, uint32_t width, uint32_t value)
{
	struct pld_arg a = {id, shift, width, value};
	return __sys_ioctl(fd, SYSPLD_IOC_SET_FIELD, &a);
}

// Opens the node a second time while main still holds its own descriptor, so the driver has to
// allow both. The field checks build on each other: each expects the register as the one before
// left it.
static void syspld_section(int zt14)
{
	int fd = __sys_open("/dev/syspld", O_RDWR);
	check(fd >= 0, "syspld: the node opens");
	if (fd < 0)
		return;
	uint32_t v = 0;
	check(pld_read(fd, 0xbadf, &v) == 0 && v == 0xab, "syspld: the unlock register by id reads the signature");
	check(pld_read(fd, 0x09, &v) == 0 && v == 0xcd, "syspld: raw address 0x09 reads its second byte");
	check(pld_read(fd, 0x18, &v) == 0, "syspld: raw address 0x18 reads");
	if (zt14)
		check(fails(pld_read(fd, 0xbaeb, &v), EINVAL), "syspld: id 0xBAEB is not on this board: EINVAL");
	else
		check(pld_read(fd, 0xbaeb, &v) == 0, "syspld: id 0xBAEB is register 0x18 here");
	check(fails(pld_read(fd, 0xbae3, &v), EINVAL), "syspld: an id in no list: EINVAL");
	// Register 0x13 is outside the reset block: plain writes.
	check(pld_field(fd, 0xbae6, 0, 8, 0x0f) == 0 && pld_read(fd, 0x13, &v) == 0 && v == 0x0f,
	    "syspld: a whole-register field");
	// The register holds 0x0f. Four bits from bit 6 would cover bits 6 to 9, but the register ends
	// at bit 7, so only 0xc0 is added: 0x0f becomes 0xcf.
	check(pld_field(fd, 0x13, 6, 4, 0xff) == 0 && pld_read(fd, 0x13, &v) == 0 && v == 0xcf,
	    "syspld: shift 6 width 4 changes bits 6 and 7 only");
	// Two bits from bit 1 are the mask 0x06, and 0xcf without them is 0xc9.
	check(pld_field(fd, 0x13, 1, 2, 0) == 0 && pld_read(fd, 0x13, &v) == 0 && v == 0xc9,
	    "syspld: a two-bit field cleared");
	check(fails(pld_field(fd, 0x13, 8, 1, 1), EIO), "syspld: shift 8: EIO");
	// The same unknown id gives EINVAL when read and EIO when a field is written.
	check(fails(pld_field(fd, 0xbae3, 0, 1, 1), EIO), "syspld: a field of an unknown id: EIO");
	check(fails(__sys_ioctl(fd, 0xc0107007, &v), ENOTTY), "syspld: another command: ENOTTY");
	__sys_close(fd);
}

struct rst_arg {
	uint32_t type, op, state;
};

// A null state means the caller wants only the result. The preset 0xdead is neither 0 nor 1, so a
// state the driver never stored fails the comparison.
static int rst(int fd, uint32_t type, uint32_t op, uint32_t *state)
{
	struct rst_arg a = {type, op, 0xdead};
	int r = __sys_ioctl(fd, RSTDEV_IOC_RESET, &a);
	if (state != 0)
		*state = a.state;
	return r;
}

// The checks before has_table is tested hold for every board; the rest drive real lines and need
// the rows for type 0x07 and logic_type. Each line is left released.
static void rstdev_section(int has_table, uint32_t logic_type, int pld_fd)
{
	int fd = __sys_open("/dev/rstdev", O_RDWR);
	check(fd >= 0, "rstdev: the node opens");
	if (fd < 0)
		return;
	char c;
	check(fails(__sys_read(fd, &c, 1), EPERM) && fails(__sys_write(fd, &c, 1), EPERM),
	    "rstdev: read and write: EPERM");
	check(fails(__sys_ioctl(fd, 0xc00c5202, &c), ENOTTY), "rstdev: another command: ENOTTY");
	check(fails(rst(fd, 0x99, RSTDEV_OP_READ, 0), EINVAL), "rstdev: a device type in no row: EINVAL");
	if (!has_table) {
		__sys_close(fd);
		return;
	}
	uint32_t s = 9;
	check(fails(rst(fd, 0x07, 4, &s), EINVAL), "rstdev: operation 4: EINVAL");
	// Type 0x07 is GPIO 5, asserted high.
	check(rst(fd, 0x07, RSTDEV_OP_ASSERT, 0) == 0 && rst(fd, 0x07, RSTDEV_OP_READ, &s) == 0 && s == 1,
	    "rstdev: a GPIO line asserted reads 1");
	check(rst(fd, 0x07, RSTDEV_OP_RELEASE, 0) == 0 && rst(fd, 0x07, RSTDEV_OP_READ, &s) == 0 && s == 0,
	    "rstdev: released reads 0");
	// A logic bit: register 0x0A, bit 1, through the reset block.
	struct pld_arg a = {0x0a, 0, 0, 0};
	check(rst(fd, logic_type, RSTDEV_OP_ASSERT, 0) == 0 && rst(fd, logic_type, RSTDEV_OP_READ, &s) == 0 && s == 1,
	    "rstdev: a logic line asserted reads 1");
	// Looks at the same line through the other driver, so it must come between the assert and the
	// release. A pld_fd of -1 fails the check instead of skipping it.
	check(pld_fd >= 0 && __sys_ioctl(pld_fd, SYSPLD_IOC_READ, &a) == 0 && (a.value & 0x02) != 0,
	    "rstdev: its bit is set in the logic");
	check(rst(fd, logic_type, RSTDEV_OP_RELEASE, 0) == 0 && rst(fd, logic_type, RSTDEV_OP_READ, &s) == 0 && s == 0,
	    "rstdev: released reads 0");
	check(rst(fd, logic_type, RSTDEV_OP_PULSE, 0) == 0 && rst(fd, logic_type, RSTDEV_OP_READ, &s) == 0 && s == 0,
	    "rstdev: a pulse ends released");
	__sys_close(fd);
}

// The layout is the driver's: 20 bytes with the padding spelled out, and the buffer's address as a
// 32-bit word, which holds a whole pointer only where pointers are 32 bits wide.
struct poe_arg {
	uint32_t id;
	uint8_t cmd, pad0;
	uint16_t reserved;
	uint8_t option, pad1[3];
	uint32_t buf;
	uint8_t len, status, state, pad2;
};

// Outcomes come at two levels: -1 with errno when the ioctl itself fails, or 0 with the verdict in
// out->status, as for a refused or locked-out request. Callers have to look at both.
static int poe(int fd, uint32_t id, uint8_t cmd, uint8_t option, uint8_t *buf, uint8_t len, struct poe_arg *out)
{
	struct poe_arg a;
	memset(&a, 0, sizeof a);
	a.id = id;
	a.cmd = cmd;
	a.option = option;
	a.buf = (uint32_t)buf;
	a.len = len;
	// A nonzero mark, so that a later check can see the driver clear the word.
	a.reserved = 0x5555;
	int r = __sys_ioctl(fd, POE_IOC_CMD, &a);
	*out = a;
	return r;
}

// Thirteen bytes add up to at most 13 * 255 = 3315, so the sum never wraps. A reply carries it
// high byte first in bytes 13 and 14: 3315 is 0x0c, 0xf3.
static uint16_t sum13(const uint8_t *m)
{
	uint16_t s = 0;
	for (int i = 0; i < 13; i++)
		s = (uint16_t)(s + m[i]);
	return s;
}

// The steps depend on their order: the controller must start idle with no echo used, and each
// check counts on the pending reply, the lock and the echo number left by those before it.
static void poe_section(void)
{
	int fd = __sys_open("/dev/poe", O_RDWR);
	check(fd >= 0, "poe: the node opens");
	if (fd < 0)
		return;
	node_mode("/dev/poe");
	char c;
	check(fails(__sys_read(fd, &c, 1), ENODEV), "poe: read: ENODEV");
	struct poe_arg a;
	uint8_t req[15], rep[15];
	check(poe(fd, POE_ZT11_ID, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a) == 0 && a.status == POE_ST_DONE &&
		a.state == POE_STATE_IDLE,
	    "poe: the controller passed its first check: idle");
	check(fails(poe(fd, 7, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a), ENXIO), "poe: an unknown controller: ENXIO");
	// The size field of this command word says 16 bytes, while the record has 20.
	check(fails(__sys_ioctl(fd, 0xc0105001, &a), EINVAL), "poe: a command word of 16 bytes: EINVAL");
	memset(req, 0, sizeof req);
	req[0] = 2;
	req[2] = 0x11;
	check(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, req, 14, &a) == 0 && a.status == POE_ST_REFUSED,
	    "poe: a send of 14 bytes: refused");
	check(poe(fd, POE_ZT11_ID, POE_CMD_RECV, POE_OPT_OWNER, rep, 15, &a) == 0 && a.status == POE_ST_DONE,
	    "poe: a receive with nothing pending: done");
	check(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, req, 15, &a) == 0 && a.status == POE_ST_DONE &&
		a.reserved == 0,
	    "poe: a request sent, the reserved word cleared");
	check(poe(fd, POE_ZT11_ID, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a) == 0 && a.state == POE_STATE_PENDING,
	    "poe: a reply pending");
	// A receive reports done even with nothing pending, so the status alone does not prove that a
	// reply came. The 0xee fill does: a reply replaces it, and after the second receive it must
	// still be there.
	memset(rep, 0xee, sizeof rep);
	check(poe(fd, POE_ZT11_ID, POE_CMD_RECV, POE_OPT_OWNER, rep, 15, &a) == 0 && a.status == POE_ST_DONE &&
		rep[0] == 3 && rep[1] == 1 && rep[2] == 0x11 && (uint16_t)(rep[13] << 8 | rep[14]) == sum13(rep),
	    "poe: the telemetry reply with echo 1 and a good checksum");
	memset(rep, 0xee, sizeof rep);
	check(poe(fd, POE_ZT11_ID, POE_CMD_RECV, POE_OPT_OWNER, rep, 15, &a) == 0 && a.status == POE_ST_DONE &&
		rep[0] == 0xee,
	    "poe: read once: a second receive copies nothing");
	// Echo numbers run 1 to 254, then 1 again.
	int echoes_ok = 1;
	// Echo 1 went to the request above, so i starts at 2. At 254 the echo is 254, at 255 it is 1
	// and at 256 it is 2. The request's own byte 1 stays 0 throughout.
	for (int i = 2; i <= 256; i++) {
		// The receive overwrites a, so the status tested is the receive's. A failed exchange ends
		// the loop, while a wrong number is only noted.
		if (poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, req, 15, &a) != 0 ||
		    poe(fd, POE_ZT11_ID, POE_CMD_RECV, POE_OPT_OWNER, rep, 15, &a) != 0 || a.status != POE_ST_DONE) {
			echoes_ok = 0;
			break;
		}
		int want = i <= 254 ? i : i - 254;
		if (rep[1] != want)
			echoes_ok = 0;
	}
	check(echoes_ok, "poe: echoes 2 to 254, then 1 and 2");
	req[0] = 3;
	check(fails(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, req, 15, &a), ENODEV),
	    "poe: a send with key 3: ENODEV");
	check(poe(fd, POE_ZT11_ID, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a) == 0 && a.state == POE_STATE_IDLE,
	    "poe: and nothing is pending");
	check(poe(fd, POE_ZT11_ID, POE_CMD_LOCK, POE_OPT_SHARED, 0, 0, &a) == 0 && a.status == POE_ST_REFUSED,
	    "poe: lock without the owner's option: refused");
	check(poe(fd, POE_ZT11_ID, POE_CMD_LOCK, POE_OPT_OWNER, 0, 0, &a) == 0 && a.status == POE_ST_DONE,
	    "poe: locked");
	// Back to the key that was accepted before, so that the lock is what stops the next send, not
	// the key.
	req[0] = 2;
	check(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_SHARED, req, 15, &a) == 0 && a.status == POE_ST_LOCKED,
	    "poe: a shared request while locked: locked out");
	check(poe(fd, POE_ZT11_ID, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a) == 0 && a.state == POE_STATE_IDLE,
	    "poe: it sent nothing");
	check(poe(fd, POE_ZT11_ID, POE_CMD_UNLOCK, POE_OPT_OWNER, 0, 0, &a) == 0 && a.status == POE_ST_DONE,
	    "poe: unlocked");
	check(fails(poe(fd, POE_ZT11_ID, POE_CMD_RAW_WRITE, POE_OPT_OWNER, req, 16, &a), EOVERFLOW),
	    "poe: a raw write of 16 bytes: EOVERFLOW");
	check(fails(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, (uint8_t *)16, 15, &a), EFAULT),
	    "poe: a request at a bad address: EFAULT");
	check(fails(poe(fd, POE_ZT11_ID, 0xcf, POE_OPT_OWNER, 0, 0, &a), ENOTTY), "poe: an unknown command: ENOTTY");
	check(poe(fd, POE_ZT11_ID, POE_CMD_RESET, POE_OPT_OWNER, 0, 0, &a) == 0 && a.status == POE_ST_DONE,
	    "poe: reset");
	check(poe(fd, POE_ZT11_ID, POE_CMD_STATE, POE_OPT_OWNER, 0, 0, &a) == 0 && a.state == POE_STATE_IDLE,
	    "poe: idle after the reset");
	// The loop ended at echo 2, so a 1 here comes from the reset and not from counting on.
	check(poe(fd, POE_ZT11_ID, POE_CMD_SEND, POE_OPT_OWNER, req, 15, &a) == 0 &&
		poe(fd, POE_ZT11_ID, POE_CMD_RECV, POE_OPT_OWNER, rep, 15, &a) == 0 && rep[1] == 1,
	    "poe: the echo starts again at 1");
	__sys_close(fd);
}

static void watchdog_section(void)
{
	int v = 0;
	check(sysctl_name("machdep.watchdog", 0, 0, &v, sizeof v) == 0, "watchdog: machdep.watchdog 0 is taken");
}

// Blocks until someone presses the button, which is why main calls it last.
static void button_section(void)
{
	int fd = __sys_open("/dev/button", O_RDONLY);
	check(fd >= 0, "button: the node opens");
	if (fd < 0)
		return;
	node_mode("/dev/button");
	// Holds only while fd stays open.
	check(fails(__sys_open("/dev/button", O_RDONLY), EBUSY), "button: a second open: EBUSY");
	int kq = __sys_kqueue();
	struct kevent ch = {(uint32_t)fd, EVFILT_READ, EV_ADD, 0, 0, 0};
	// With no room for events the call only registers the filter and does not wait.
	check(kq >= 0 && __sys_kevent(kq, &ch, 1, 0, 0, 0) == 0, "button: a read filter attached");
	say("button: waiting for a press");
	// No time limit: on the virtual clock an idle minute passes at once.
	struct kevent ev;
	int n = __sys_kevent(kq, 0, 0, &ev, 1, 0);
	check(n == 1 && ev.ident == (uint32_t)fd, "button: the press made it readable");
	char key = 0;
	check(__sys_read(fd, &key, 1) == 1 && key == BUTTON_KEY, "button: one byte, the key");
	// Seconds and nanoseconds: 0.3 s. The key has been read by now, so the wait must time out with
	// 0 events.
	int32_t none[2] = {0, 300000000};
	check(__sys_kevent(kq, 0, 0, &ev, 1, none) == 0, "button: one press, one report");
	__sys_close(kq);
	__sys_close(fd);
}

// The RE type picks the sections. Type 68 gets all of them; 122 gets the logic and the button, but
// only the table-free reset checks and no PoE node; 116 gets everything but the button.
int main(void)
{
	if (action())
		return 1;
	int t = re_type();
	say("boarddev: RE type %d", t);
	node_mode("/dev/rstdev");
	int zt11 = (t >= 67 && t <= 70) || t == 121;
	int zt11_12p = t == 122 || t == 123;
	int zt14 = t >= 115 && t <= 120;
	// Stays open across rstdev_section, which reads the logic through it.
	int pld = zt11 || zt11_12p || zt14 ? __sys_open("/dev/syspld", O_RDWR) : -1;
	if (pld >= 0) {
		node_mode("/dev/syspld");
		syspld_section(zt14);
	}
	// The 12-port boards' table has neither line the section drives.
	rstdev_section(zt11 || zt14, 0x32, pld);
	if (pld >= 0)
		__sys_close(pld);
	if (t == 68 || t == 70 || t == 116 || t == 118 || t == 123)
		poe_section();
	else
		check(fails(__sys_open("/dev/poe", O_RDWR), ENOENT), "poe: no node on this board");
	watchdog_section();
	if (zt11 || zt11_12p)
		button_section();
	return checks_done("boarddev");
}
