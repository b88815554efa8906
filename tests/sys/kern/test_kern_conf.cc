// The character-device switch: a switch readied at its first device (its
// defaults, a wrong version refused), minor and unit numbers, names,
// aliases and dependants going with their device, the clone lists, the
// cheap-clone mark and the purge of threads inside a driver.
#include <initializer_list>

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_uio.h"

namespace {

int kt_conf_read(struct cdev *, struct uio *uio, int)
{
	uio->uio_resid = 0;
	return 0;
}

bool kt_printed_since(u_int seq, const char *text)
{
	static char buf[4096];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

int kt_read_of(struct cdev *dev)
{
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr)
		return -1;
	char b[4];
	struct iovec iov;
	struct uio uio;
	kt_sysuio(&uio, &iov, b, sizeof(b), UIO_READ);
	int error = csw->d_read(dev, &uio, 0);
	dev_relthread(dev);
	return error;
}

} // namespace

KTEST(Cdevsw, MinorAndUnitNumbers)
{
	struct {
		int unit;
		uint32_t minor;
	} rows[] = {{0, 0}, {7, 7}, {255, 0xff}, {256, 0x10000}, {300, 0x1002c}, {0xffffff, 0xffff00ff}};
	for (auto &r : rows) {
		KT_EXPECT_EQ(unit2minor(r.unit), r.minor);
		KT_EXPECT_EQ(minor2unit(r.minor), r.unit);
		KT_EXPECT_EQ(unit2minor(r.unit) & 0xff00u, 0u);
	}
	KT_EXPECT_EQ(dev2unit(nullptr), -1);
	KT_EXPECT_EQ(minor(nullptr), ~0u);
}

KTEST(Cdevsw, StdClone)
{
	struct {
		const char *name;
		int ret, unit;
		const char *rest;
	} rows[] = {
		{"tun12", 1, 12, ""}, {"tun012", 0, -1, nullptr}, {"tun12a", 2, 12, "a"}, {"tun0", 1, 0, ""},
		{"tun", 0, -1, nullptr}, {"tunx", 0, -1, nullptr}, {"tap1", 0, -1, nullptr},
		{"tun16777215", 1, 0xffffff, ""}, {"tun16777216", 0, -1, nullptr},
	};
	for (auto &r : rows) {
		int unit = -1;
		const char *rest = nullptr;
		KT_EXPECT_EQ(dev_stdclone(r.name, &rest, "tun", &unit), r.ret);
		KT_EXPECT_EQ(unit, r.unit);
		if (r.rest != nullptr)
			KT_EXPECT_STREQ(rest, r.rest);
	}
}

// Missing entries get their defaults at the first device.
KTEST(Cdevsw, DefaultsAndNoPoll)
{
	static struct cdevsw sw = {D_VERSION, 0, "ktdflt", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr, nullptr, nullptr, {}};
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "ktdflt");
	KT_EXPECT_TRUE((sw.d_flags & SW_INIT) != 0);
	KT_EXPECT_EQ(sw.d_open(dev, FREAD, 0, curthread), 0);
	KT_EXPECT_EQ(sw.d_close(dev, FREAD, 0, curthread), 0);
	KT_EXPECT_EQ(kt_read_of(dev), ENODEV);
	KT_EXPECT_EQ(sw.d_ioctl(dev, 0, nullptr, 0, curthread), ENODEV);
	KT_EXPECT_EQ(sw.d_kqfilter(dev, nullptr), ENODEV);
	KT_EXPECT_EQ(sw.d_poll(dev, POLLIN | POLLOUT, curthread), POLLIN | POLLOUT);
	KT_EXPECT_EQ(sw.d_poll(dev, POLLIN | POLLPRI, curthread), POLLIN);
	KT_EXPECT_EQ(sw.d_poll(dev, POLLIN | 0x200, curthread), POLLNVAL);
	// The last device gone, the switch is readied afresh next time.
	destroy_dev(dev);
	KT_EXPECT_EQ(sw.d_flags & SW_INIT, 0u);
	sw.d_read = kt_conf_read;
	dev = make_dev(&sw, 0, 0, 0, 0600, "ktdflt");
	KT_EXPECT_EQ(kt_read_of(dev), 0);
	destroy_dev(dev);
}

// A switch built for another version is refused with a warning, its
// device answering ENXIO.
KTEST(Cdevsw, WrongVersionIsDisabled)
{
	static struct cdevsw sw = {0x12345678, 0, "ktoldver", nullptr, nullptr, kt_conf_read, nullptr, nullptr,
		nullptr, nullptr, nullptr, nullptr, {}};
	u_int seq = msgbufp->write_seq;
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "ktoldver");
	KT_EXPECT_TRUE(kt_printed_since(seq,
	    "WARNING: Device driver \"ktoldver\" has wrong version and is disabled.  Recompile KLD module.\n"));
	KT_EXPECT_EQ(kt_read_of(dev), ENXIO);
	KT_EXPECT_EQ(sw.d_open(dev, FREAD, 0, curthread), ENXIO);
	KT_EXPECT_EQ(sw.d_poll(dev, POLLIN, curthread), ENODEV);
	int fd;
	KT_EXPECT_EQ(kt_devopen(curthread, "ktoldver", FREAD, &fd), ENXIO);
	destroy_dev(dev);
}

// Names: a long one is cut with a warning; a record without one shows its
// switch and minor.
KTEST(Cdevsw, Names)
{
	static struct cdevsw sw = {D_VERSION, 0, "ktname", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr, nullptr, nullptr, {}};
	u_int seq = msgbufp->write_seq;
	char longname[80];
	memset(longname, 'n', sizeof(longname) - 1);
	longname[sizeof(longname) - 1] = '\0';
	struct cdev *dev = make_dev(&sw, 1, 0, 0, 0600, "%s", longname);
	KT_EXPECT_EQ(strlen(devtoname(dev)), (size_t)SPECNAMELEN);
	KT_EXPECT_TRUE(kt_printed_since(seq, "WARNING: Device name truncated! (nnnn"));
	destroy_dev(dev);
	struct clonedevs *clones = nullptr;
	clone_setup(&clones);
	for (int unit : {7, 300}) {
		int u = unit;
		struct cdev *d;
		KT_ASSERT_EQ(clone_create(&clones, &sw, &u, &d, 0), 1);
		KT_EXPECT_STREQ(devtoname(d), unit == 7 ? "(ktname)/7" : "(ktname)/0x1002c");
	}
	clone_cleanup(&clones);
	KT_EXPECT_TRUE(clones == nullptr);
	KT_EXPECT_EQ(sw.d_flags & SW_INIT, 0u);
}

// Clone lists stay in unit order; -1 takes the lowest free unit.
KTEST(Cdevsw, CloneUnits)
{
	static struct cdevsw sw = {D_VERSION, 0, "ktclone", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr, nullptr, nullptr, {}};
	struct clonedevs *clones = nullptr;
	clone_setup(&clones);
	struct cdev *d, *first[4] = {};
	for (int unit : {3, 0, 1}) {
		int u = unit;
		KT_ASSERT_EQ(clone_create(&clones, &sw, &u, &d, 0), 1);
		KT_EXPECT_EQ(u, unit);
		KT_EXPECT_EQ(dev2unit(d), unit);
		first[unit] = d;
	}
	struct {
		int ask, ret, unit;
	} rows[] = {{-1, 1, 2}, {-1, 1, 4}, {3, 0, 3}, {1, 0, 1}, {-1, 1, 5}, {9, 1, 9}, {-1, 1, 6}};
	for (auto &r : rows) {
		int u = r.ask;
		KT_EXPECT_EQ(clone_create(&clones, &sw, &u, &d, 0), r.ret);
		KT_EXPECT_EQ(u, r.unit);
		KT_EXPECT_EQ(dev2unit(d), r.unit);
		if (r.ret == 0)
			KT_EXPECT_TRUE(d == first[r.unit]);
	}
	// Named, a clone unit is a node like any other.
	int u = 2;
	KT_ASSERT_EQ(clone_create(&clones, &sw, &u, &d, 0), 0);
	KT_EXPECT_TRUE(make_dev(&sw, (int)unit2minor(2), 0, 0, 0600, "ktclone2") == d);
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "ktclone2", FREAD, &fd), 0);
	kern_close(curthread, fd);
	// A wildcard with bits above the unit starts its search there.
	u = -1;
	KT_EXPECT_EQ(clone_create(&clones, &sw, &u, &d, 0x100), 1);
	KT_EXPECT_EQ(u, 0x100);
	KT_EXPECT_EQ(dev2unit(d), 0x100);
	clone_cleanup(&clones);
	KT_EXPECT_TRUE(clones == nullptr);
	int error;
	KT_EXPECT_EQ(kt_devopen(curthread, "ktclone2", FREAD, &fd), ENOENT);
	(void)error;
	// An empty list cleans up to nothing.
	clone_cleanup(&clones);
}

// An alias and a dependant go with their device, first.
KTEST(Cdevsw, AliasesAndDependantsGoFirst)
{
	static struct cdevsw sw = {D_VERSION, 0, "ktalias", nullptr, nullptr, kt_conf_read, nullptr, nullptr,
		nullptr, nullptr, nullptr, nullptr, {}};
	struct cdev *dev = make_dev(&sw, 4, 0, 0, 0600, "ktmain");
	struct cdev *alias = make_dev_alias(dev, "ktalias");
	struct cdev *child = make_dev(&sw, 5, 0, 0, 0600, "ktchild");
	dev_depends(dev, child);
	KT_EXPECT_TRUE((alias->si_flags & (SI_ALIAS | SI_NAMED | SI_CHILD)) == (SI_ALIAS | SI_NAMED | SI_CHILD));
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "ktalias", FREAD, &fd), 0);
	kern_close(curthread, fd);
	dev_ref(alias);
	dev_ref(child);
	destroy_dev(dev);
	for (const char *name : {"ktmain", "ktalias", "ktchild"})
		KT_EXPECT_EQ(kt_devopen(curthread, name, FREAD, &fd), ENOENT);
	KT_EXPECT_EQ(alias->si_flags & (SI_NAMED | SI_ALIAS | SI_CHILD), 0u);
	KT_EXPECT_EQ(kt_read_of(child), -1);
	dev_rel(alias);
	dev_rel(child);
	KT_EXPECT_EQ(sw.d_flags & SW_INIT, 0u);
}

// A record marked a cheap clone is found again, not made again: two
// look-ups of one new pseudo-terminal name make one node.
KTEST(Cdevsw, CheapCloneIsFoundAgain)
{
	using dev_clone_fn = void (*)(void *, struct ucred *, const char *, int, struct cdev **);
	struct cdev *a = nullptr, *b = nullptr;
	eventhandler_invoke<dev_clone_fn>("dev_clone", curthread->td_ucred, "ptyr5", 5, &a);
	eventhandler_invoke<dev_clone_fn>("dev_clone", curthread->td_ucred, "ptyr5", 5, &b);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(a == b);
	KT_EXPECT_EQ(dev2unit(a), 2 * 32 + 5);
	KT_EXPECT_TRUE((a->si_flags & SI_CHEAPCLONE) != 0);
	// The same for bpf units, past 255 too.
	a = b = nullptr;
	eventhandler_invoke<dev_clone_fn>("dev_clone", curthread->td_ucred, "bpf300", 6, &a);
	eventhandler_invoke<dev_clone_fn>("dev_clone", curthread->td_ucred, "bpf300", 6, &b);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(a == b);
	KT_EXPECT_EQ(dev2unit(a), 300);
	KT_EXPECT_STREQ(devtoname(a), "bpf300");
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "bpf300", FREAD, &fd), 0);
	kern_close(curthread, fd);
}

namespace {

// A driver whose read stays inside until its purge lets it go.
volatile bool kt_purge_inside, kt_purge_out;
int kt_purged;
int kt_purge_read(struct cdev *, struct uio *, int)
{
	kt_purge_inside = true;
	while (!kt_purge_out)
		pause("ktpurge", 1);
	kt_purge_inside = false;
	return 0;
}
void kt_purge(struct cdev *)
{
	kt_purged++;
	kt_purge_out = true;
}
struct cdevsw kt_purge_sw = {D_VERSION, 0, "ktpurge", nullptr, nullptr, kt_purge_read, nullptr, nullptr, nullptr,
	nullptr, nullptr, kt_purge, {}};

struct kt_purge_reader {
	struct cdev *dev;
	int error = -1;
	volatile bool done = false;
};
void kt_purge_read_thread(void *arg)
{
	kt_purge_reader *r = (kt_purge_reader *)arg;
	r->error = kt_read_of(r->dev);
	r->done = true;
	kthread_exit(0);
}

} // namespace

// Destroying a device whose switch can purge asks it to let the threads
// inside go, and says so.
KTEST(Cdevsw, DestroyPurgesTheThreadsInside)
{
	kt_purge_inside = false;
	kt_purge_out = false;
	kt_purged = 0;
	kt_purge_reader r;
	r.dev = make_dev(&kt_purge_sw, 0, 0, 0, 0600, "ktpurge");
	kt_spawn(kt_purge_read_thread, &r, curthread->td_priority, "ktpurger");
	for (int i = 0; i < 1000 && !kt_purge_inside; i++)
		kt_settle();
	KT_ASSERT_TRUE(kt_purge_inside);
	u_int seq = msgbufp->write_seq;
	destroy_dev(r.dev);
	KT_EXPECT_GE(kt_purged, 1);
	KT_EXPECT_TRUE(kt_printed_since(seq, "Purging 1 threads from ktpurge\n"));
	KT_EXPECT_TRUE(kt_printed_since(seq, "All threads purged from ktpurge\n"));
	for (int i = 0; i < 1000 && !r.done; i++)
		kt_settle();
	KT_EXPECT_TRUE(r.done);
	KT_EXPECT_EQ(r.error, 0);
}

namespace {

// What the driver of a Giant switch saw on its last call.
int kt_giant_calls;
bool kt_giant_held;

int kt_giant_open(struct cdev *, int, int, struct thread *)
{
	kt_giant_calls++;
	kt_giant_held = mtx_owned(&Giant);
	return 0;
}

int kt_giant_read(struct cdev *, struct uio *uio, int)
{
	kt_giant_calls++;
	kt_giant_held = mtx_owned(&Giant);
	uio->uio_resid = 0;
	return 0;
}

int kt_giant_poll(struct cdev *, int events, struct thread *)
{
	kt_giant_calls++;
	kt_giant_held = mtx_owned(&Giant);
	return events & POLLIN;
}

int kt_giant_ioctl(struct cdev *, u_long, void *, int, struct thread *)
{
	kt_giant_calls++;
	kt_giant_held = mtx_owned(&Giant);
	return 0;
}

} // namespace

// A switch that needs Giant runs its driver's entries under it through the
// wrappers, keeps the driver's own copy while it has devices, and is the
// driver's again once its last device is gone. One without the flag runs
// its driver without Giant.
KTEST(Cdevsw, GiantSwitchWrapsItsDriver)
{
	static struct cdevsw sw = {D_VERSION, SW_NEEDGIANT, "ktgiant", kt_giant_open, nullptr, kt_giant_read,
		nullptr, kt_giant_ioctl, kt_giant_poll, nullptr, nullptr, nullptr, nullptr, {}};
	static struct cdevsw plain = {D_VERSION, 0, "ktplain", kt_giant_open, nullptr, kt_giant_read, nullptr,
		kt_giant_ioctl, kt_giant_poll, nullptr, nullptr, nullptr, nullptr, {}};
	// Tests start with Giant held: let it go, so that only the wrappers
	// can have taken it.
	int giant = giant_drop();
	for (int round = 0; round < 2; round++) {
		struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "ktgiant");
		struct cdev *dev2 = make_dev(&sw, 1, 0, 0, 0600, "ktgiant1");
		KT_ASSERT_TRUE(sw.d_gianttrick != nullptr);
		KT_EXPECT_TRUE(sw.d_open == giant_open);
		KT_EXPECT_TRUE(sw.d_read == giant_read);
		KT_EXPECT_TRUE(sw.d_poll == giant_poll);
		KT_EXPECT_TRUE(sw.d_mmap != giant_mmap);     // missing: its default, not wrapped
		KT_EXPECT_TRUE(sw.d_gianttrick->d_read == kt_giant_read);
		KT_EXPECT_TRUE(sw.d_gianttrick->d_write == nullptr);
		// Through the file layer: open, read and poll reach the driver
		// under Giant, which the caller did not hold.
		int fd;
		kt_giant_calls = 0;
		KT_ASSERT_EQ(kt_devopen(curthread, "ktgiant", FREAD, &fd), 0);
		KT_EXPECT_EQ(kt_giant_calls, 1);
		KT_EXPECT_TRUE(kt_giant_held);
		kt_giant_held = false;
		KT_EXPECT_EQ(kt_read_of(dev), 0);
		KT_EXPECT_EQ(kt_giant_calls, 2);
		KT_EXPECT_TRUE(kt_giant_held);
		kt_giant_held = false;
		KT_EXPECT_EQ(sw.d_poll(dev, POLLIN | POLLOUT, curthread), POLLIN);
		KT_EXPECT_TRUE(kt_giant_held);
		KT_EXPECT_FALSE(mtx_owned(&Giant));
		kern_close(curthread, fd);
		// One device gone, the other keeps the switch prepared.
		destroy_dev(dev2);
		KT_EXPECT_TRUE(sw.d_read == giant_read);
		// A record still referenced after its destruction answers
		// through the wrappers without reaching the driver.
		dev_ref(dev);
		destroy_dev(dev);
		kt_giant_calls = 0;
		KT_EXPECT_EQ(giant_ioctl(dev, 0, nullptr, 0, curthread), ENXIO);
		KT_EXPECT_EQ(giant_poll(dev, POLLIN, curthread), POLLHUP);
		KT_EXPECT_EQ(kt_giant_calls, 0);
		dev_rel(dev);
		// The last device gone: the driver's own switch is back, to be
		// prepared afresh in the next round.
		KT_EXPECT_TRUE(sw.d_gianttrick == nullptr);
		KT_EXPECT_TRUE(sw.d_read == kt_giant_read);
		KT_EXPECT_TRUE(sw.d_write == nullptr);
		KT_EXPECT_EQ(sw.d_flags, SW_NEEDGIANT);
	}
	struct cdev *dev = make_dev(&plain, 0, 0, 0, 0600, "ktplain");
	KT_EXPECT_TRUE(plain.d_gianttrick == nullptr);
	KT_EXPECT_TRUE(plain.d_read == kt_giant_read);
	kt_giant_held = true;
	KT_EXPECT_EQ(kt_read_of(dev), 0);
	KT_EXPECT_FALSE(kt_giant_held);
	destroy_dev(dev);
	giant_pickup(giant);
}

// A terminal switch gets the terminal's entries for the ones it lacks,
// wrapped when it needs Giant; its own stay its own.
KTEST(Cdevsw, TerminalDefaults)
{
	static struct cdevsw sw = {D_VERSION, SW_TTY | SW_NEEDGIANT, "kttty", kt_giant_open, nullptr, nullptr,
		nullptr, kt_giant_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "kttty");
	KT_ASSERT_TRUE(sw.d_gianttrick != nullptr);
	KT_EXPECT_TRUE(sw.d_gianttrick->d_read == ttyread);
	KT_EXPECT_TRUE(sw.d_gianttrick->d_write == ttywrite);
	KT_EXPECT_TRUE(sw.d_gianttrick->d_poll == ttypoll);
	KT_EXPECT_TRUE(sw.d_gianttrick->d_kqfilter == ttykqfilter);
	KT_EXPECT_TRUE(sw.d_gianttrick->d_ioctl == kt_giant_ioctl);
	KT_EXPECT_TRUE(sw.d_read == giant_read);
	KT_EXPECT_TRUE(sw.d_kqfilter == giant_kqfilter);
	destroy_dev(dev);
	// The driver's switch comes back as the terminal defaults left it.
	KT_EXPECT_TRUE(sw.d_read == ttyread);
	KT_EXPECT_TRUE(sw.d_ioctl == kt_giant_ioctl);
}
