// The ASIC access device as the forwarding-engine manager sees it: the
// chip's identity, its register window mapped into the program and the
// kernel's register access agreeing with it, bulk reads and writes, the
// refusals of bad arguments, an interrupt the chip raises reaching a poll
// and a read filter, and a child's exit stopping the DMA it asked to stop
// at its last close. "mpfedev: ok" at the end.
#include <string.h>

#include "checks.h"
#include "mpfeio.h"
// A C enumerator has to fit an int, and a command number of 0x80000000 or more doesn't as an
// unsigned value, hence the cast.
#define MPFE_IOCTL(name, value) enum { name = (int)value };
#include "mpfeio.def"
#undef MPFE_IOCTL

enum { PAGE = 4096 };

// The chip's registers used here (window offsets, completion lane 0).
enum { REG_VENDOR = 0x50, REG_CAUSE = 0x30, REG_MASK = 0x34, REG_DMAQ = 0x2868, SCRATCH = 0x100 };
// The receive event's cause bit on this chip.
enum { RX_CAUSE = 1u << 20 };

// errno is looked at only after a result of -1, so callers needn't clear it first.
static int fails(int r, int err) { return r == -1 && errno == err; }

// Reads a register through the kernel. A failed call gives 0xdeadbeef, which no check here
// expects; its low byte 0xef also fails both DMA queue tests, the one for 0xff and the one for 0.
static uint32_t peek(int fd, uint32_t addr)
{
	struct mpfe_peek_poke pp = {addr, 0};
	if (__sys_ioctl(fd, MPFE_IOCTL_PEEK, &pp) != 0)
		return 0xdeadbeef;
	return pp.value;
}

static int poke(int fd, uint32_t addr, uint32_t value)
{
	struct mpfe_peek_poke pp = {addr, value};
	return __sys_ioctl(fd, MPFE_IOCTL_POKE, &pp);
}

// Gives the events found, 0 when ms milliseconds pass without one, or -1 on an error.
static int poll_in(int fd, int ms)
{
	struct {
		int fd;
		short events, revents;
	} pfd = {fd, POLLIN | POLLRDNORM, 0};
	int n = __sys_poll(&pfd, 1, ms);
	return n == 1 ? pfd.revents : n;
}

// A failed read gives 0xffffffff. If both reads around an interrupt fail, before + 1 wraps to 0
// and doesn't match, so the check still fails.
static uint32_t rx_count(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (sysctl_name("dev.mpfe.0.mpfe_rcv_intr_cnt", &v, &len, NULL, 0) != 0)
		return 0xffffffff;
	return v;
}

static void identity(int fd)
{
	uint32_t klass = 0;
	check(__sys_ioctl(fd, MPFE_IOCTL_CHIP_CLASS, &klass) == 0 && klass == MPFE_CLASS_VARNEL,
	    "the chip's class: 1");
	struct mpfe_devinfo di;
	// Filled with ones so that the zeros checked next must come from the driver.
	memset(&di, 0xff, sizeof di);
	check(__sys_ioctl(fd, MPFE_IOCTL_DEVINFO, &di) == 0 && di.unit == 0 && di.core == 0 && di.devnum == 0,
	    "unit 0, core 0, device 0");
	uint32_t addr = 0;
	check(__sys_ioctl(fd, MPFE_IOCTL_GET_REG_ADDR, &addr) == 0 && addr != 0, "the register window's address");
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_GET_MEM_ADDR, &addr), ENXIO), "no second window: ENXIO");
}

static void registers(int fd, volatile uint32_t *win)
{
	check(win[REG_VENDOR / 4] == MPFE_VENDOR, "the mapped window shows the vendor register");
	win[SCRATCH / 4] = 0x5a5a1234u;
	check(peek(fd, SCRATCH) == 0x5a5a1234u, "a store through the mapping is what the kernel reads");
	check(poke(fd, SCRATCH + 4, 0x0badf00du) == 0 && win[SCRATCH / 4 + 1] == 0x0badf00du,
	    "a kernel write shows in the mapping");
	// win[0] is lane 0's completion register. The kernel has to change it to reach this address,
	// and finding 0 there afterwards shows that it was put back.
	check(poke(fd, 0x0a800400, 0x2403) == 0 && peek(fd, 0x0a800400) == 0x2403 && win[0] == 0,
	    "an address above 16 MB through the completion register, which is restored");

	struct mpfe_addr_completion ac = {1, 0x0a, 0};
	check(__sys_ioctl(fd, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac) == 0 && ac.lane == 1,
	    "completion id 1 sets lane 1");
	// Offset 0x1800000 lies 0x800000 into the second 16 MB quarter, and the register is 0x400
	// further on. Lane 1 supplies the top byte 0x0a, so the access goes to 0x0a000000 + 0x800400 =
	// 0x0a800400, the register poked above.
	volatile uint32_t *q1 = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0,
	    MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x1800000);
	check(q1 != MAP_FAILED && q1[0x400 / 4] == 0x2403, "quarter 1 of the window then reaches that register");
	// Lane 1 goes back to 0 so that later accesses through that quarter aren't redirected.
	ac.value = 0;
	__sys_ioctl(fd, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac);
	if (q1 != MAP_FAILED)
		__sys_munmap((void *)q1, PAGE);

	static struct mpfe_bulk_args b;
	memset(&b, 0, sizeof b);
	b.op = MPFE_OP_WRITE;
	b.count = 4;
	b.address = 0x300;
	for (int i = 0; i < 4; i++)
		b.data[i] = 0x1000u + (uint32_t)i;
	// Four words of 4 bytes take the address from 0x300 to 0x310, and the last word, 0x1003, lands
	// at 0x30c.
	check(__sys_ioctl(fd, MPFE_IOCTL_BULK_WRITE, &b) == 0 && b.address == 0x310 && win[0x30c / 4] == 0x1003,
	    "a bulk write of four words, the address returned advanced");
	// Cleared so that the words compared below come from the chip and not from the write's own
	// buffer.
	memset(&b, 0, sizeof b);
	b.op = MPFE_OP_READ;
	b.count = 4;
	b.address = 0x300;
	check(__sys_ioctl(fd, MPFE_IOCTL_BULK_READ, &b) == 0 && b.data[0] == 0x1000 && b.data[3] == 0x1003,
	    "read back in bulk");
}

static void refusals(int fd)
{
	static struct mpfe_bulk_args b;
	memset(&b, 0, sizeof b);
	b.op = MPFE_OP_READ;
	b.count = 1;
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_BULK_WRITE, &b), EINVAL), "a bulk write with the read op: EINVAL");
	b.op = MPFE_OP_WRITE;
	b.count = MPFE_BULK_MAX + 1;
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_BULK_WRITE, &b), EINVAL), "65 words: EINVAL");
	b.op = MPFE_OP_READ;
	b.count = 2;
	// The first word is the window's last, at 0x3fffffc, and the second would be at 0x4000000. A
	// check of the start address alone would accept this.
	b.address = 0x4000000 - 4;
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_BULK_READ, &b), EINVAL), "words past the window: EINVAL");
	struct mpfe_addr_completion ac = {4, 0, 0};
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac), EINVAL), "completion id 4: EINVAL");
	// Ports count from 0, so MPFE_NPORTS is the first number past the last port.
	struct mpfe_phy_record pr = {MPFE_PHY_STORE, 1, 0, MPFE_NPORTS, 0};
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_PHY_RECORD, &pr), EINVAL), "a PHY record for port 28: EINVAL");
	uint32_t none = 0;
	check(fails(__sys_ioctl(fd, MPFE_IOCTL_EVENT_REGISTER, &none), EINVAL), "no event type: EINVAL");
	check(fails(__sys_ioctl(fd, 0x20007a7f, NULL), ENOTTY), "an unknown command: ENOTTY");
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, 0, MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x4000000) ==
	        MAP_FAILED,
	    "a page past the window is not mapped");
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, 0, MPFE_MMAP_REGION(MPFE_MMAP_MEM)) == MAP_FAILED,
	    "the absent second window is not mapped");
}

static void events(int fd, volatile uint32_t *win)
{
	uint32_t types = MPFE_EV_RX | MPFE_EV_TX;
	check(__sys_ioctl(fd, MPFE_IOCTL_EVENT_REGISTER, &types) == 0, "waiting for receive and transmit");
	// The poll comes first in the condition because it is what arms the event; the mask register
	// is read after it.
	check(poll_in(fd, 0) == 0 && (win[REG_MASK / 4] & RX_CAUSE), "nothing pending: armed, the cause unmasked");
	// Read before the interrupt is raised, so that the count afterwards can be compared exactly.
	uint32_t before = rx_count();
	check(poke(fd, MPFE_SIM_RAISE, RX_CAUSE) == 0, "the chip raises its receive cause");
	int r = poll_in(fd, 5000);
	check(r == (POLLIN | POLLRDNORM), "the poll sees the event");
	check((win[REG_MASK / 4] & RX_CAUSE) == 0, "the fired cause is masked again");
	check(rx_count() == before + 1, "the receive interrupt counted");
	// The program clears the cause itself. Left set, it would still be pending and the next poll
	// would report it again.
	win[REG_CAUSE / 4] = 0;
	check(poll_in(fd, 0) == 0, "the cause cleared: nothing pending");

	int kq = __sys_kqueue();
	struct kevent ch = {(uint32_t)fd, EVFILT_READ, EV_ADD, 0, 0, 0};
	struct kevent ev;
	int32_t zero[2] = {0, 0};
	// With a zero timeout, one call adds the filter and asks for events, so a result of 0 means
	// both that it was accepted and that nothing is pending.
	check(kq >= 0 && __sys_kevent(kq, &ch, 1, &ev, 1, zero) == 0, "a read filter: nothing yet");
	poke(fd, MPFE_SIM_RAISE, RX_CAUSE);
	int32_t five[2] = {5, 0};
	check(__sys_kevent(kq, NULL, 0, &ev, 1, five) == 1 && ev.ident == (uint32_t)fd, "the read filter fires");
	win[REG_CAUSE / 4] = 0;
	__sys_close(kq);
}

// A child asks for the DMA to stop at its last close and exits with the
// queues enabled: its exit closes the device.
static void exit_cleanup(void)
{
	int fd[2];
	int pid = fork_piped(fd);
	if (pid < 0)
		return;
	if (pid == 0) {
		// A new open, not the descriptor inherited from main: the parent still holds that one, so
		// the child's exit would not be its last close.
		int dev = __sys_open("/dev/mpfe0", O_RDWR);
		uint32_t action = 1;
		// Reading 0xff back proves that the queues were on, so the 0 the parent finds later must
		// come from the exit.
		int ok = dev >= 0 && __sys_ioctl(dev, MPFE_IOCTL_DMA_STOP_ON_CLOSE, NULL) == 0 &&
		    __sys_ioctl(dev, MPFE_IOCTL_CLEANUP_REGISTER, &action) == 0 && poke(dev, REG_DMAQ, 0xff) == 0 &&
		    (peek(dev, REG_DMAQ) & 0xff) == 0xff;
		// The result goes through the pipe, as the child exits with 0 either way.
		char c = ok ? 'y' : 'n';
		__sys_write(fd[1], &c, 1);
		_exit(0);
	}
	char c = 0;
	__sys_read(fd[0], &c, 1);
	int status = -1;
	// The child's exit is what closes its device, so it must be over before the register is looked
	// at again.
	__sys_wait4(pid, &status, 0, NULL);
	__sys_close(fd[0]);
	check(c == 'y' && status == 0, "a child enables the DMA queues and exits");
	int dev = __sys_open("/dev/mpfe0", O_RDWR);
	check(dev >= 0 && (peek(dev, REG_DMAQ) & 0xff) == 0, "its exit stopped them");
	__sys_close(dev);
}

int main(void)
{
	int fd = __sys_open("/dev/mpfe0", O_RDWR);
	check(fd >= 0, "/dev/mpfe0 open");
	if (fd < 0)
		return checks_done("mpfedev");
	identity(fd);
	// One page covers offsets below 0x1000, enough for the registers the tests reach through win,
	// the highest at 0x30c. REG_DMAQ at 0x2868 is outside it and goes through peek and poke.
	volatile uint32_t *win = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0,
	    MPFE_MMAP_REGION(MPFE_MMAP_REGS));
	check(win != MAP_FAILED, "the first page of the register window mapped");
	if (win == MAP_FAILED)
		return checks_done("mpfedev");
	registers(fd, win);
	refusals(fd);
	events(fd, win);
	exit_cleanup();
	__sys_close(fd);
	return checks_done("mpfedev");
}
