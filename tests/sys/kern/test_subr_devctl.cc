// The device event channel through /dev/devctl: attach, detach, no-match
// and notifications, poll, non-blocking reads, SIGIO and the disable
// switch, for events the test makes in the kernel. (The start-up's lines,
// one event a read, and the one reader are usr/tests/devctl's.)
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/libkern.h"
#include "sys/poll.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// The calling test's user memory and its descriptor of /dev/devctl.
struct devctl_reader {
	uvaddr_t um = kt_umem(8192);
	int fd = -1;
	int open_error = 0;

	devctl_reader() { open_error = open(&fd); }
	~devctl_reader()
	{
		if (fd >= 0)
			kt_sc(SYS_close, {fd});
	}
	int open(int *fdp)
	{
		copyout("/dev/devctl", um, 12);
		register_t r = -1;
		int e = kt_sc(SYS_open, {(register_t)um, O_RDONLY}, &r);
		*fdp = (int)r;
		return e;
	}
	// One read of at most n bytes: the text, or the error as "errno N".
	const char *read(int n = 1024)
	{
		static char s[1100];
		register_t r = 0;
		int e = kt_sc(SYS_read, {fd, (register_t)(um + 4096), n}, &r);
		if (e != 0) {
			snprintf(s, sizeof s, "errno %d", e);
			return s;
		}
		copyin(um + 4096, s, (size_t)r);
		s[r] = '\0';
		return s;
	}
	int ioctl_int(uint32_t cmd, int v)
	{
		suword(um + 1024, v);
		return kt_sc(SYS_ioctl, {fd, (register_t)cmd, (register_t)(um + 1024)});
	}
	int poll(int events) { return kt_poll1(um + 2048, fd, events); }
	// Reads until the queue is empty (non-blocking from here on).
	int drain()
	{
		ioctl_int(FIONBIO, 1);
		int n = 0;
		while (strncmp(read(), "errno", 5) != 0)
			n++;
		return n;
	}
};

int kt_probe(device_t) { return 0; }
int kt_ok(device_t) { return 0; }
kobj_method_entry ktev_methods[] = {
	KOBJMETHOD(device_probe, kt_probe), KOBJMETHOD(device_attach, kt_ok), KOBJMETHOD(device_detach, kt_ok),
	KOBJMETHOD_END};
driver_t ktev_driver = {"ktev", ktev_methods, 0, nullptr, 0, nullptr};

} // namespace

KTEST(Devctl, AttachDetachNoMatchAndNotify)
{
	devctl_reader d;
	KT_ASSERT_EQ(d.open_error, 0);
	// The start-up's events: the PCI buses', the USB controller's, its bus
	// device's and root hub's, and the I2C bus's (the board's logic on it)
	// among them.
	KT_EXPECT_EQ(d.drain(), 24);
	KT_EXPECT_EQ(d.poll(POLLIN | POLLRDNORM), 0);

	device_t bus = device_add_child(root_bus, "ktevbus", -1);
	KT_ASSERT_TRUE(bus != nullptr);
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &ktev_driver), 0);
	device_t child = device_add_child(bus, "ktev", -1);
	device_t stray = device_add_child(bus, "ktstray", -1);
	KT_ASSERT_EQ(device_probe_and_attach(child), 0);
	KT_EXPECT_EQ(device_probe_and_attach(stray), ENXIO);
	KT_EXPECT_EQ(device_probe_and_attach(stray), ENXIO);     // reported once
	KT_EXPECT_EQ(d.poll(POLLIN | POLLRDNORM | POLLOUT), POLLIN | POLLRDNORM);
	KT_EXPECT_EQ(d.poll(POLLRDNORM), POLLRDNORM);
	KT_EXPECT_EQ(d.poll(POLLOUT), 0);
	KT_EXPECT_STREQ(d.read(), "+ktev0  at   on ktevbus0\n");
	KT_EXPECT_STREQ(d.read(), "? at   on ktevbus0\n");
	KT_EXPECT_STREQ(d.read(), "errno 35");
	KT_EXPECT_EQ(device_detach(child), 0);
	KT_EXPECT_STREQ(d.read(), "-ktev0  at   on ktevbus0\n");

	devctl_notify("kt", "devctl", "ping", "x=1");
	devctl_notify("kt", "devctl", "bare", nullptr);
	devctl_notify("kt", "devctl", nullptr, "lost");
	devctl_notify(nullptr, "devctl", "lost", nullptr);
	KT_EXPECT_STREQ(d.read(), "!system=kt subsystem=devctl type=ping x=1\n");
	KT_EXPECT_STREQ(d.read(), "!system=kt subsystem=devctl type=bare\n");
	KT_EXPECT_STREQ(d.read(), "errno 35");
}

KTEST(Devctl, SigioToTheRegisteredProcess)
{
	devctl_reader d;
	KT_ASSERT_EQ(d.open_error, 0);
	d.drain();
	struct sigaction_k act = {};
	act.sa_handler = (uint32_t)d.um;
	kern_sigaction(curthread, SIGIO, &act, nullptr);
	struct proc *p = curthread->td_proc;
	KT_ASSERT_EQ(d.ioctl_int(FIOASYNC, 1), 0);
	KT_EXPECT_FALSE(kt_sigpending(p, SIGIO));
	devctl_notify("kt", "devctl", "wake", nullptr);
	KT_EXPECT_TRUE(kt_sigpending(p, SIGIO));
	kt_unpend(p, SIGIO);
	KT_ASSERT_EQ(d.ioctl_int(FIOASYNC, 0), 0);
	devctl_notify("kt", "devctl", "quiet", nullptr);
	KT_EXPECT_FALSE(kt_sigpending(p, SIGIO));
	KT_EXPECT_EQ(d.ioctl_int(FIONREAD, 0), ENOTTY);
}

KTEST(Devctl, DisableEmptiesTheQueueAndStopsDeviceEvents)
{
	devctl_reader d;
	KT_ASSERT_EQ(d.open_error, 0);
	int one = 1, zero = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "hw.bus.devctl_disable", nullptr, nullptr, &one, sizeof one,
	    nullptr, 0), 0);
	KT_EXPECT_EQ(d.ioctl_int(FIONBIO, 1), 0);
	KT_EXPECT_STREQ(d.read(), "errno 35");
	device_t bus = device_add_child(root_bus, "ktevbus", -1);
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &ktev_driver), 0);
	KT_ASSERT_EQ(device_probe_and_attach(device_add_child(bus, "ktev", -1)), 0);
	devctl_notify("kt", "devctl", "still", nullptr);
	KT_EXPECT_STREQ(d.read(), "!system=kt subsystem=devctl type=still\n");
	KT_EXPECT_STREQ(d.read(), "errno 35");
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "hw.bus.devctl_disable", nullptr, nullptr, &zero, sizeof zero,
	    nullptr, 0), 0);
}

// With no reader the queue keeps the newest 1000 events: the oldest go, so
// an attach/detach storm cannot take the board's memory.
KTEST(Devctl, TheQueueKeepsTheNewestThousand)
{
	devctl_reader d;
	KT_ASSERT_EQ(d.open_error, 0);
	d.drain();
	char what[32];
	for (int i = 0; i < 1005; i++) {
		snprintf(what, sizeof what, "n=%d", i);
		devctl_notify("kt", "devctl", "storm", what);
	}
	KT_EXPECT_STREQ(d.read(), "!system=kt subsystem=devctl type=storm n=5\n");
	KT_EXPECT_EQ(d.drain(), 999);
	devctl_notify("kt", "devctl", "after", nullptr);
	KT_EXPECT_STREQ(d.read(), "!system=kt subsystem=devctl type=after\n");
}
