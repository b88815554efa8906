// The memory devices: /dev/null's dump-device request and the security
// level's hold on /dev/mem and /dev/kmem through the system calls, their
// transfers, /dev/fido's pats, the configuration hooks and the power
// profile. (What a program reads and writes of /dev/null and /dev/zero is
// usr/tests/memdevs's.)
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kerneldump.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/power.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "sys/vm/vm_kern.h"
#include "sys/watchdog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_user.h"

int memrw(struct cdev *dev, struct uio *uio, int flags);
int memmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int prot);

namespace {

struct user_files {
	uvaddr_t um = kt_umem(64);
	// open(2) of path: the descriptor, or -errno.
	int open(const char *path, int flags)
	{
		copyout(path, um, strlen(path) + 1);
		register_t r = -1;
		int e = kt_sc(SYS_open, {(register_t)um, flags}, &r);
		return e != 0 ? -e : (int)r;
	}
};

} // namespace

namespace {

int kt_dumper(void *, void *, vm_paddr_t, off_t, size_t) { return 0; }

} // namespace

KTEST(MemDev, NullClearsTheDumpDeviceForTheSuperuserOnly)
{
	struct dumperinfo di = {kt_dumper, nullptr, 512, 0, 1 << 20};
	set_dumper(nullptr);
	KT_ASSERT_EQ(set_dumper(&di), 0);
	user_files f;
	int null = f.open("/dev/null", O_RDWR);
	KT_ASSERT_TRUE(null >= 0);
	uvaddr_t arg = kt_umem(4);
	struct ucred *saved = kt_swap_cred(kt_cred(1000));
	KT_EXPECT_EQ(kt_sc(SYS_ioctl, {null, (register_t)DIOCSKERNELDUMP, (register_t)arg}), EPERM);
	crfree(kt_swap_cred(saved));
	KT_EXPECT_TRUE(get_dumper()->dumper == kt_dumper);
	KT_EXPECT_EQ(kt_sc(SYS_ioctl, {null, (register_t)DIOCSKERNELDUMP, (register_t)arg}), 0);
	KT_EXPECT_TRUE(get_dumper()->dumper == nullptr);
	KT_EXPECT_EQ(kt_sc(SYS_ioctl, {null, (register_t)DIOCGMEDIASIZE, (register_t)arg}), ENOTTY);
}

KTEST(MemDev, WritersOfMemoryNeedSecurityLevelZero)
{
	user_files f;
	int fds[4] = {f.open("/dev/mem", O_RDWR), f.open("/dev/kmem", O_RDWR), f.open("/dev/mem", O_RDONLY),
		f.open("/dev/kmem", O_RDONLY)};
	for (int fd : fds)
		KT_EXPECT_GE(fd, 0);
	int one = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.securelevel", nullptr, nullptr, &one, sizeof one, nullptr, 0), 0);
	KT_EXPECT_EQ(f.open("/dev/kmem", O_RDWR), -EPERM);
	KT_EXPECT_EQ(f.open("/dev/mem", O_WRONLY), -EPERM);
	KT_EXPECT_GE(f.open("/dev/mem", O_RDONLY), 0);
	KT_EXPECT_GE(f.open("/dev/kmem", O_RDONLY), 0);
	// Only the superuser may open them at all.
	struct ucred *saved = kt_swap_cred(kt_cred(1000));
	KT_EXPECT_EQ(f.open("/dev/mem", O_RDONLY), -EACCES);
	crfree(kt_swap_cred(saved));
}

namespace {

// A transfer of one kernel piece (or two) at offset, for memrw.
struct kt_transfer {
	struct cdev dev;
	struct iovec iov[2];
	struct uio uio;
	kt_transfer(int minor, off_t offset, void *buf, uint32_t len, enum uio_rw rw = UIO_READ)
	{
		memset(&dev, 0, sizeof dev);
		dev.si_drv0 = (uint32_t)minor;
		iov[0] = {buf, len};
		iov[1] = {nullptr, 0};
		uio = {iov, 1, offset, (int32_t)len, UIO_SYSSPACE, rw, curthread};
	}
	int run() { return memrw(&dev, &uio, 0); }
};

} // namespace

KTEST(MemDev, PhysicalMemoryInsideDumpAvailOnly)
{
	// A page of RAM with known bytes.
	auto page = static_cast<uint8_t *>(malloc(3 * PAGE_SIZE, M_TEMP, M_WAITOK));
	uint8_t *p = reinterpret_cast<uint8_t *>(round_page(page));
	for (uint32_t i = 0; i < 2 * PAGE_SIZE; i++)
		p[i] = (uint8_t)(i * 7 + 3);
	vm_paddr_t pa = vtophys_direct((vm_offset_t)p);

	// 100 bytes before the page's end, across into the next page.
	static uint8_t out[PAGE_SIZE * 3];
	uint8_t *dst = reinterpret_cast<uint8_t *>(round_page(out)) + PAGE_SIZE - 10;
	kt_transfer t(0, (off_t)(pa + PAGE_SIZE - 100), dst, 150);
	KT_ASSERT_EQ(t.run(), 0);
	KT_EXPECT_EQ(t.uio.uio_resid, 0);
	KT_EXPECT_EQ(memcmp(dst, p + PAGE_SIZE - 100, 150), 0);

	// A write through it lands in the page.
	uint8_t word[4] = {1, 2, 3, 4};
	kt_transfer w(0, (off_t)(pa + 8), word, 4, UIO_WRITE);
	KT_ASSERT_EQ(w.run(), 0);
	KT_EXPECT_EQ(memcmp(p + 8, word, 4), 0);

	// Past the board's memory.
	uint8_t b[8];
	kt_transfer past(0, (off_t)dump_avail[1], b, 8);
	KT_EXPECT_EQ(past.run(), EINVAL);
	KT_EXPECT_EQ(past.uio.uio_resid, 8);
	// An offset past 32 bits is no address, not the page 4 GB below it.
	kt_transfer wide(0, (off_t)pa + ((off_t)1 << 32), b, 8);
	KT_EXPECT_EQ(wide.run(), EINVAL);
	KT_EXPECT_EQ(wide.uio.uio_resid, 8);

	// The guard page below a kernel stack is RAM the host cannot touch:
	// a fault, not a crash.
	kt_transfer guard(0, (off_t)vtophys_direct(thread0.td_kstack - PAGE_SIZE), b, 8);
	KT_EXPECT_EQ(guard.run(), EFAULT);
	KT_EXPECT_EQ(guard.uio.uio_resid, 8);

	// An empty element is skipped.
	kt_transfer two(0, (off_t)(pa + 16), b, 8);
	two.iov[1] = two.iov[0];
	two.iov[0] = {b, 0};
	two.uio.uio_iovcnt = 2;
	KT_ASSERT_EQ(two.run(), 0);
	KT_EXPECT_EQ(memcmp(b, p + 16, 8), 0);
	free(page, M_TEMP);
}

KTEST(MemDev, KernelMemoryChecksEveryPageFirst)
{
	// Two pages of kernel space, the first backed by a page of RAM.
	auto backing = static_cast<uint8_t *>(malloc(2 * PAGE_SIZE, M_TEMP, M_WAITOK));
	uint8_t *p = reinterpret_cast<uint8_t *>(round_page(backing));
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		p[i] = (uint8_t)(i ^ 0x5a);
	vm_offset_t va = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
	KT_ASSERT_TRUE(va != 0);
	pmap_kenter((pmap_va_t)va, vtophys_direct((vm_offset_t)p));

	static uint8_t out[2 * PAGE_SIZE];
	memset(out, 0xee, sizeof out);
	kt_transfer both(1, (off_t)va, out, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(both.run(), EFAULT);
	KT_EXPECT_EQ(both.uio.uio_resid, (int32_t)(2 * PAGE_SIZE));
	KT_EXPECT_EQ(out[0], 0xeeu);

	kt_transfer first(1, (off_t)(va + 100), out, 200);
	KT_ASSERT_EQ(first.run(), 0);
	KT_EXPECT_EQ(memcmp(out, p + 100, 200), 0);

	// A kernel pointer of the window is no address of the kernel's table.
	kt_transfer window(1, (off_t)(uintptr_t)p, out, 16);
	KT_EXPECT_EQ(window.run(), EFAULT);

	pmap_kremove((pmap_va_t)va);
	kmem_free(kernel_map, va, 2 * PAGE_SIZE);
	free(backing, M_TEMP);
}

namespace {

uint32_t seen_pats[8];
int nseen;
void kt_watchdog(void *, unsigned int cmd, int *error)
{
	if (nseen < 8)
		seen_pats[nseen++] = cmd;
	*error = 0;
}

} // namespace

// The pages a mapping of mem or kmem may have: the board's memory and
// mapped kernel pages at their own addresses; past memory, past 32 bits,
// unmapped kernel pages and the host's guard pages are refused.
KTEST(MemDev, MappingsGetOnlyMemoryTheHostHolds)
{
	auto buf = static_cast<uint8_t *>(malloc(2 * PAGE_SIZE, M_TEMP, M_WAITOK));
	uint8_t *p = reinterpret_cast<uint8_t *>(round_page(buf));
	vm_paddr_t pa = vtophys_direct((vm_offset_t)p);
	vm_paddr_t guard = vtophys_direct(thread0.td_kstack - PAGE_SIZE);
	// Kernel space: a page of RAM, the guard page, nothing.
	vm_offset_t va = kmem_alloc_nofault(kernel_map, 3 * PAGE_SIZE);
	KT_ASSERT_TRUE(va != 0);
	pmap_kenter((pmap_va_t)va, pa);
	pmap_kenter((pmap_va_t)(va + PAGE_SIZE), guard);
	struct {
		int minor;
		uint64_t offset;
		int error;
		vm_paddr_t want;
	} cases[] = {
		{0, pa + 12, 0, pa + 12},
		{0, dump_avail[1], EINVAL, 0},
		{0, (uint64_t)pa + (1ull << 32), EINVAL, 0},
		{0, guard, EINVAL, 0},
		{1, va + 8, 0, pa + 8},
		{1, va + PAGE_SIZE, EINVAL, 0},
		{1, va + 2 * PAGE_SIZE, EINVAL, 0},
		{1, (uintptr_t)p, EINVAL, 0},   // a window pointer, no kernel address
	};
	for (const auto &c : cases) {
		struct cdev dev;
		memset(&dev, 0, sizeof dev);
		dev.si_drv0 = (uint32_t)c.minor;
		vm_paddr_t got = 0;
		KT_EXPECT_EQ(memmmap(&dev, (vm_offset_t)c.offset, &got, VM_PROT_READ), c.error);
		KT_EXPECT_EQ(got, c.want);
	}
	pmap_kremove((pmap_va_t)va);
	pmap_kremove((pmap_va_t)(va + PAGE_SIZE));
	kmem_free(kernel_map, va, 3 * PAGE_SIZE);
	free(buf, M_TEMP);
}

KTEST(MemDev, FidoPatsTheWatchdogs)
{
	user_files f;
	int fido = f.open("/dev/fido", O_RDWR);
	KT_ASSERT_TRUE(fido >= 0);
	uvaddr_t arg = kt_umem(4);
	auto pat = [&](uint32_t v) {
		suword(arg, (int32_t)v);
		return kt_sc(SYS_ioctl, {fido, (register_t)WDIOCPATPAT, (register_t)arg});
	};
	// The board's timer takes a timeout that fits its counter (2^34 ns,
	// about 17 s) and arms the reset; a stop disarms it.
	KT_EXPECT_EQ(pat(WD_ACTIVE | 34), 0);
	KT_EXPECT_EQ(mv_get_timer_control() & CPU_TIMER_WD_EN, CPU_TIMER_WD_EN);
	KT_EXPECT_EQ(read_cpu_ctrl(RSTOUTN_MASK) & RSTOUTN_MASK_WD, RSTOUTN_MASK_WD);
	KT_EXPECT_EQ(pat(WD_ACTIVE), EOPNOTSUPP);
	KT_EXPECT_EQ(mv_get_timer_control() & CPU_TIMER_WD_EN, 0u);
	KT_EXPECT_EQ(read_cpu_ctrl(RSTOUTN_MASK) & RSTOUTN_MASK_WD, 0u);
	// 2^40 ns does not fit: nobody takes the pat.
	KT_EXPECT_EQ(pat(WD_ACTIVE | 40), EOPNOTSUPP);

	eventhandler_tag tag = EVENTHANDLER_REGISTER(watchdog_list, kt_watchdog, nullptr, 0);
	nseen = 0;
	struct pcase {
		uint32_t value;
		int error;
		uint32_t seen;      // what the handlers got (~0: nothing)
	};
	static const pcase cases[] = {
		{WD_ACTIVE | 40, 0, WD_ACTIVE | 40},
		{WD_PASSIVE | 40, 0, WD_PASSIVE | 40},
		{WD_ACTIVE, 0, 0},                          // no timeout: stop
		{WD_ACTIVE | WD_PASSIVE | 40, EINVAL, ~0u},
		{WD_ACTIVE | 0x100 | 40, EINVAL, ~0u},
	};
	for (const pcase &c : cases) {
		int before = nseen;
		KT_EXPECT_EQ(pat(c.value), c.error);
		if (c.seen == ~0u) {
			KT_EXPECT_EQ(nseen, before);
		} else {
			KT_ASSERT_EQ(nseen, before + 1);
			KT_EXPECT_EQ(seen_pats[before], c.seen);
		}
	}
	KT_EXPECT_EQ(kt_sc(SYS_ioctl, {fido, (register_t)DIOCGMEDIASIZE, (register_t)arg}), ENOTTY);
	EVENTHANDLER_DEREGISTER(watchdog_list, tag);
}

namespace {

int hook_runs;
struct intr_config_hook hook_a, hook_b;
struct callout hook_callout;

void remove_self(void *arg)
{
	hook_runs++;
	config_intrhook_disestablish(static_cast<struct intr_config_hook *>(arg));
}

void remove_later(void *arg) { config_intrhook_disestablish(static_cast<struct intr_config_hook *>(arg)); }

void stay(void *) { hook_runs++; }

} // namespace

KTEST(ConfigHooks, AfterStartUpTheyRunAtOnceAndTheCallerWaits)
{
	hook_runs = 0;
	hook_a = {{nullptr, nullptr}, remove_self, &hook_a};
	KT_EXPECT_EQ(config_intrhook_establish(&hook_a), 0);
	KT_EXPECT_EQ(hook_runs, 1);

	// A hook that another thread removes two ticks later: the caller
	// sleeps until then.
	hook_b = {{nullptr, nullptr}, stay, &hook_b};
	callout_init(&hook_callout, 0);
	callout_reset(&hook_callout, 2, remove_later, &hook_b);
	int t = ticks;
	KT_EXPECT_EQ(config_intrhook_establish(&hook_b), 0);
	KT_EXPECT_GE(ticks - t, 2);
	KT_EXPECT_EQ(hook_runs, 2);
}

KTEST(ConfigHooks, EstablishingTwiceIsRefused)
{
	// Before the hooks could run: the list as start-up sees it.
	int saved_cold = cold;
	cold = 1;
	hook_a = {{nullptr, nullptr}, stay, &hook_a};
	KT_EXPECT_EQ(config_intrhook_establish(&hook_a), 0);
	KT_EXPECT_EQ(config_intrhook_establish(&hook_a), 1);
	config_intrhook_disestablish(&hook_a);
	cold = saved_cold;
}

namespace {

int profile_changes;
void kt_profile_changed(void *) { profile_changes++; }
int suspends;
int kt_suspend(u_long, void *, ...) { return ++suspends, 0; }

} // namespace

KTEST(Power, BackEndAndProfile)
{
	KT_EXPECT_EQ(power_pm_get_type(), POWER_PM_TYPE_NONE);
	KT_EXPECT_EQ(power_pm_register(1, kt_suspend, nullptr), 0);
	KT_EXPECT_EQ(power_pm_register(2, kt_suspend, nullptr), ENXIO);
	KT_EXPECT_EQ(power_pm_register(1, kt_suspend, nullptr), 0);
	suspends = 0;
	power_pm_suspend(POWER_SLEEP_STATE_SUSPEND);
	power_pm_suspend(3);
	KT_EXPECT_EQ(suspends, 1);

	eventhandler_tag tag = EVENTHANDLER_REGISTER(power_profile_change, kt_profile_changed, nullptr, 0);
	profile_changes = 0;
	power_profile_set_state(POWER_PROFILE_PERFORMANCE);
	KT_EXPECT_EQ(profile_changes, 0);
	power_profile_set_state(POWER_PROFILE_ECONOMY);
	KT_EXPECT_EQ(profile_changes, 1);
	KT_EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_ECONOMY);
	EVENTHANDLER_DEREGISTER(power_profile_change, tag);
}
