// The simulated machine: memory window, clocks, the register window and the
// interrupt line, console, dump partition and exit. Host device threads
// only change register-model state and wake the processor.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/bridge.h"
#include "host/ether.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

uintptr_t window_base;
size_t window_size;
// What the loader wrote into the window freshly mapped for this boot.
uintptr_t window_loaded_lo, window_loaded_hi;
bool window_fresh;
bool clock_virtual;
// The fixed entropy stream of a run that must replay: its state, and
// whether it stands in for getrandom.
bool entropy_fixed;
uint64_t entropy_state;
bool halt_after_boot;
uint64_t real_epoch_ns;          // host monotonic time at boot
uint64_t wall_epoch_ns;          // host wall clock at boot
std::atomic<uint64_t> virtual_ns;

// The register models belong to the processor's thread; device threads
// change only their atomic inputs (host_soc_set_device_irq), so a register
// access takes no lock. The idle processor sleeps on a futex word that
// device threads bump after changing an input: one host system call per
// idle wait. The processor reads the word before it looks at the models,
// so a change it did not see makes its wait return at once.
struct processor_wakeup {
	std::atomic<uint32_t> seq{0};
	std::atomic<int> sleeping{0};

	void notify_all()
	{
		seq.fetch_add(1);
		// After the bump: a window that marked the line quiet meanwhile
		// either sees the new word or has its mark cleared here. Stored
		// only when set: the processor reads it at every unmasking.
		if (__atomic_load_n(&hostif_irq_quiet, __ATOMIC_SEQ_CST) != 0)
			__atomic_store_n(&hostif_irq_quiet, 0, __ATOMIC_SEQ_CST);
		if (sleeping.load() != 0)
			syscall(SYS_futex, &seq, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
	}

	// Sleeps while seq still holds seen, until deadline_ns of the host's
	// monotonic clock (UINT64_MAX: no deadline).
	void wait(uint32_t seen, uint64_t deadline_ns)
	{
		struct timespec ts, *tsp = nullptr;
		if (deadline_ns != UINT64_MAX) {
			ts.tv_sec = (time_t)(deadline_ns / 1000000000u);
			ts.tv_nsec = (long)(deadline_ns % 1000000000u);
			tsp = &ts;
		}
		sleeping.store(1);
		syscall(SYS_futex, &seq, FUTEX_WAIT_BITSET_PRIVATE, seen, tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
		sleeping.store(0);
	}
};

processor_wakeup irq_cv;

int dump_fd = -1;
uint64_t dump_size;

bool console_is_tty;
char console_buf[4096];
size_t console_len;

uint64_t host_mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t host_wall_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void console_flush()
{
	size_t off = 0;
	while (off < console_len) {
		ssize_t n = write(STDOUT_FILENO, console_buf + off, console_len - off);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		off += (size_t)n;
	}
	console_len = 0;
}

// Ctrl-C (and SIGTERM) become a halt request on the interrupt line. A
// signal the kernel's starter ignored stays ignored, as for any program: a
// shell without job control starts a background command with SIGINT
// ignored, so that a Ctrl-C meant for the foreground does not reach it (a
// blocked signal is delivered to sigwait whatever its disposition).
sigset_t power_button_signals;

void power_button_thread()
{
	for (;;) {
		int sig;
		if (sigwait(&power_button_signals, &sig) != 0)
			continue;
		// SIGUSR1 is the front-panel push button, the others the halt button.
		if (sig == SIGUSR1)
			host_boardlogic_press_button();
		else
			host_press_power_button();
	}
}

// On the real clock every atomic operation of the kernel opens a window,
// and a host clock read in each was a large share of a busy processor's
// time. A watch thread instead sleeps until the next timer event and then
// says it is due; the windows read the clock only every LINE_CLOCK_EVERY
// times besides, so a watch thread kept from running by a loaded host
// delays the event by a few windows at most.
constexpr uint32_t LINE_CLOCK_EVERY = 32;
std::atomic<uint32_t> line_due{0};       // the watched event's time came
std::atomic<uint32_t> line_windows{0};   // windows since the last clock read
std::atomic<uint64_t> watch_until{0};    // host monotonic ns, 0: nothing to watch
bool watch_started;

// The processor never wakes the thread (a futex wake-up is a costly host
// call, and the next event changes with every tick): the thread looks for
// a new event at least every WATCH_LOOK_NS (but after one marked due,
// below). One it marked due just as the processor set the next costs a
// window one more clock read.
constexpr uint64_t WATCH_LOOK_NS = 500000;

// A sleeping processor's own wait ends at its next event: the thread's
// looks are then wasted, and on an idle kernel they were half its host
// processor time (two wake-ups a millisecond). It sleeps while the
// processor does; the processor wakes it only once it has been busy
// WATCH_PARK_NS, from a window that reads the clock anyway, so a kernel
// that only takes its ticks wakes it never. Meanwhile the windows read the
// clock every LINE_CLOCK_EVERY times, as with a thread kept from running.
constexpr uint64_t WATCH_PARK_NS = 500000;
std::atomic<uint32_t> cpu_asleep{0};     // the processor waits for an interrupt
std::atomic<uint64_t> cpu_woke_ns{0};    // clock time its last wait ended
std::atomic<uint32_t> watch_parked{0};   // the futex word the thread sleeps on

void line_watch_park()
{
	watch_parked.store(1);
	if (cpu_asleep.load())
		syscall(SYS_futex, &watch_parked, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
	watch_parked.store(0);
}

// From a window that read the clock: now is hostif_clock_ns().
void line_watch_unpark(uint64_t now)
{
	if (cpu_asleep.load(std::memory_order_relaxed) ||
	    now - cpu_woke_ns.load(std::memory_order_relaxed) < WATCH_PARK_NS)
		return;
	if (watch_parked.exchange(0) != 0)
		syscall(SYS_futex, &watch_parked, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// An event marked due leaves the next unknown until the processor takes
// it: the thread then sleeps until the next is likely, one period of the
// last two on (the clock's tick), not WATCH_LOOK_NS. A 1 ms tick woke it
// twice a millisecond, once to find the next event and once for it, each
// wake-up a host processor taken from the kernel or its clients. An event
// set sooner meanwhile is the windows' own clock reads' to see.
constexpr uint64_t WATCH_PERIOD_MAX_NS = 4 * WATCH_LOOK_NS;

void line_watch_thread()
{
	prctl(PR_SET_TIMERSLACK, 1UL);
	uint64_t last_due = 0, period = 0;      // the event marked due last, and its gap to the one before
	for (;;) {
		if (cpu_asleep.load()) {
			line_watch_park();
			continue;
		}
		uint64_t until = watch_until.load();
		uint64_t now = host_mono_ns();
		if (until != 0 && now >= until && line_due.load() == 0) {
			line_due.store(1);
			// After the mark: a window that armed the skips meanwhile
			// sees it or has its arming cleared here.
			if (__atomic_load_n(&hostif_irq_quiet, __ATOMIC_SEQ_CST) != 0)
				__atomic_store_n(&hostif_irq_quiet, 0, __ATOMIC_SEQ_CST);
			period = until > last_due ? until - last_due : 0;
			last_due = until;
			continue;
		}
		uint64_t wake = now + WATCH_LOOK_NS;
		if (until != 0 && line_due.load() == 0 && until < wake)
			wake = until;
		else if (line_due.load() != 0 && until == last_due && period != 0 && period <= WATCH_PERIOD_MAX_NS &&
		    last_due + period > now)
			wake = last_due + period;
		struct timespec ts = {(time_t)(wake / 1000000000u), (long)(wake % 1000000000u)};
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
	}
}

} // namespace

// The memory window's fixed address must stay clear of the host heap, which
// address-space randomization may start anywhere in the gigabyte after the
// executable: run without randomization, re-executing once if needed.
void host_fix_address_space(int argc, char **argv)
{
	(void)argc;
	int pers = personality(0xffffffff);
	if (pers == -1 || (pers & ADDR_NO_RANDOMIZE))
		return;
	if (personality((unsigned long)pers | ADDR_NO_RANDOMIZE) == -1)
		return;
	execv("/proc/self/exe", argv);
	// Could not re-execute: carry on and hope the window's place is free.
}

void host_set_device_irq(int irq, bool level)
{
	host_soc_set_device_irq(irq, level);
	irq_cv.notify_all();
}

void host_press_power_button(void)
{
	host_soc_power_button();
	irq_cv.notify_all();
}

#if defined(__arm__)
// The image holds the window's addresses (host/window_arm.S): a user-mode
// emulator would otherwise put its stack at 1 GiB and its signal page
// just below it, inside the window.
extern "C" char host_window_reserve[];
inline constexpr size_t HOST_WINDOW_RESERVED = (size_t)1 << 30;
#endif

bool host_machine_init(const host_machine_config &cfg, std::string &err)
{
	window_size = (size_t)cfg.memory_mb << 20;
	int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
#if defined(__arm__)
	if ((uintptr_t)host_window_reserve == HOST_WINDOW_BASE && window_size <= HOST_WINDOW_RESERVED)
		flags = (flags & ~MAP_FIXED_NOREPLACE) | MAP_FIXED;
#endif
	void *p = mmap((void *)HOST_WINDOW_BASE, window_size, PROT_READ | PROT_WRITE, flags, -1, 0);
	if (p == MAP_FAILED || (uintptr_t)p != HOST_WINDOW_BASE) {
		err = std::string("cannot map the memory window: ") + strerror(errno);
		FILE *maps = fopen("/proc/self/maps", "r");
		char line[256];
		while (maps != nullptr && fgets(line, sizeof(line), maps) != nullptr) {
			uintptr_t lo = strtoul(line, nullptr, 16);
			if (lo < HOST_WINDOW_BASE + window_size && lo + 0x10000000 > HOST_WINDOW_BASE)
				err += std::string("\n  in the way: ") + line;
		}
		if (maps != nullptr)
			fclose(maps);
		return false;
	}
	// A boot writes the page array and the zone allocator's pages across
	// the window: in 4 KB pages their faults were a third of a boot's
	// processor time. Where the host has no such pages, a no-op.
	madvise(p, window_size, MADV_HUGEPAGE);
	window_base = (uintptr_t)p;
	// anonymous memory just mapped: zeros but for what the loader says it
	// wrote (nothing is known zero until it says)
	window_fresh = false;
	clock_virtual = cfg.virtual_clock;
	entropy_fixed = cfg.entropy_seed.has_value();
	entropy_state = cfg.entropy_seed.value_or(0);
	halt_after_boot = cfg.halt_after_boot;
	real_epoch_ns = host_mono_ns();
	wall_epoch_ns = host_wall_ns();
	virtual_ns = 0;
	console_is_tty = isatty(STDOUT_FILENO);
	host_soc_init(0, (int64_t)(wall_epoch_ns / 1000000000u), cfg.memory_mb, cfg.asic_device);
	if (!host_i2c_init(cfg.eeprom_path, (int64_t)(wall_epoch_ns / 1000000000u), err) ||
	    !host_spi_flash_init(cfg.flash_path, err))
		return false;

	// The dump partition: the file keeps earlier dumps until overwritten,
	// and is grown (sparsely) to hold a full dump of RAM with its headers,
	// or a minidump with its page tables (a kilobyte per megabyte).
	if (!cfg.dump_path.empty()) {
		dump_fd = open(cfg.dump_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (dump_fd < 0) {
			err = "cannot open the dump file " + cfg.dump_path + ": " + strerror(errno);
			return false;
		}
		dump_size = (uint64_t)window_size + (1u << 20) + window_size / 1024;
		struct stat st;
		if (fstat(dump_fd, &st) == 0 && (uint64_t)st.st_size < dump_size &&
		    ftruncate(dump_fd, (off_t)dump_size) != 0) {
			err = "cannot size the dump file " + cfg.dump_path + ": " + strerror(errno);
			return false;
		}
	}

	// Signals go to the power-button thread only.
	sigemptyset(&power_button_signals);
	for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
		struct sigaction sa;
		if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
			sigaddset(&power_button_signals, sig);
	}
	pthread_sigmask(SIG_BLOCK, &power_button_signals, nullptr);
	if (!sigisemptyset(&power_button_signals))
		std::thread(power_button_thread).detach();
	if (!clock_virtual) {
		watch_started = true;
		std::thread(line_watch_thread).detach();
	}
	return true;
}

// The console's input: a file read a byte at a time, nothing after its end.
static int console_in_fd = -1;

bool host_console_input(const std::string &path, std::string &err)
{
	console_in_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (console_in_fd < 0) {
		err = "--console-input " + path + ": " + strerror(errno);
		return false;
	}
	return true;
}

void host_window_loaded(uintptr_t lo, uintptr_t hi)
{
	window_loaded_lo = lo;
	window_loaded_hi = hi;
	window_fresh = true;
}

extern "C" {

// Away from the device threads' words: every unmasking reads it.
alignas(64) volatile uint32_t hostif_irq_quiet;
uint32_t hostif_irq_skips;

uint64_t hostif_clock_ns(void)
{
	if (clock_virtual)
		return virtual_ns.load(std::memory_order_relaxed);
	return host_mono_ns() - real_epoch_ns;
}

int hostif_clock_is_virtual(void) { return clock_virtual; }

uint64_t hostif_wallclock_ns(void) { return wall_epoch_ns + hostif_clock_ns(); }

size_t hostif_entropy(void *buf, size_t len)
{
	if (entropy_fixed) {
		// splitmix64: the same bytes for the same seed, nothing secret
		uint8_t *p = (uint8_t *)buf;
		for (size_t i = 0; i < len; i++) {
			if (i % 8 == 0)
				entropy_state += 0x9e3779b97f4a7c15ull;
			uint64_t z = entropy_state;
			z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
			z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
			z ^= z >> 31;
			p[i] = (uint8_t)(z >> (8 * (i % 8)));
		}
		return len;
	}
	size_t got = 0;
	while (got < len) {
		ssize_t n = getrandom((char *)buf + got, len - got, GRND_NONBLOCK);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	return got;
}

// The board resets itself (watchdog, soft reset): the process ends.
static void check_reset(void)
{
	if (!host_soc_reset_pending() && !host_boardlogic_reset_pending())
		return;
	console_flush();
	host_bridge_cleanup();
	host_ether_cleanup();
	fprintf(stderr, "kernel: the board was reset by its watchdog\n");
	_exit(HOSTIF_EXIT_WATCHDOG);
}

// A low line rises only at the models' next timer event, after a register
// write, or with a device thread's change (which bumps irq_cv.seq): until
// one of those, the interrupt windows learn it is low without the lock.
static std::atomic<uint64_t> line_low_until{0};
static std::atomic<uint32_t> line_low_seq{0};

// From the processor, which alone reads both words besides the device
// threads' clearing of the mark: plain stores (a locked exchange cost every
// register write two), and none while the mark is already clear.
static void line_not_quiet()
{
	if (__atomic_load_n(&hostif_irq_quiet, __ATOMIC_RELAXED) != 0)
		__atomic_store_n(&hostif_irq_quiet, 0, __ATOMIC_RELAXED);
}

// The next event the watch thread waits for (0: none).
static void line_watch(uint64_t until)
{
	if (clock_virtual || !watch_started)
		return;
	uint64_t at = until == UINT64_MAX || until == 0 ? 0 : real_epoch_ns + until;
	if (at == watch_until.load(std::memory_order_relaxed) && line_due.load() == 0)
		return;
	line_due.store(0);
	watch_until.store(at);
}

// On the real clock, with the line known low after a clock read: the next
// LINE_CLOCK_EVERY - 1 windows pass inline without a call, as the look
// below would pass them without the clock, until a device's change, a
// register write or the watch thread's due mark clears the word. The look
// counts the windows passed so (the count left against skips_set), so the
// one after them reads the clock, and so does a direct look among them
// only when it is due. Armed, then checked against a change or a mark that
// came in between (each clears the word after its own store).
static uint32_t skips_set;

static void line_quiet_arm()
{
	if (clock_virtual || !watch_started)
		return;
	uint32_t seen = line_low_seq.load(std::memory_order_relaxed);
	hostif_irq_skips = skips_set = LINE_CLOCK_EVERY - 1;
	line_windows.store(0, std::memory_order_relaxed);
	__atomic_store_n(&hostif_irq_quiet, 1, __ATOMIC_SEQ_CST);
	if (irq_cv.seq.load() != seen || line_due.load() != 0)
		line_not_quiet();
}

// The window's look without the lock or, mostly, the clock.
static bool line_known_low()
{
	if (irq_cv.seq.load() != line_low_seq.load(std::memory_order_relaxed))
		return false;
	uint64_t until = line_low_until.load(std::memory_order_acquire);
	if (until == 0)
		return false;
	if (!clock_virtual && watch_started) {
		uint32_t passed = skips_set - hostif_irq_skips;
		skips_set = hostif_irq_skips;
		uint32_t w = line_windows.load(std::memory_order_relaxed) + passed + 1;
		if (w < LINE_CLOCK_EVERY && line_due.load(std::memory_order_relaxed) == 0) {
			line_windows.store(w, std::memory_order_relaxed);
			return true;
		}
		line_windows.store(0, std::memory_order_relaxed);
		uint64_t now = hostif_clock_ns();
		if (watch_parked.load(std::memory_order_relaxed) != 0)
			line_watch_unpark(now);
		if (now >= until)
			return false;
		line_quiet_arm();
		return true;
	}
	return hostif_clock_ns() < until;
}

uint32_t hostif_reg_read32(uint32_t pa)
{
	// The management controller's registers, read a few times a frame,
	// need no clock and cannot reset the board.
	if (host_mge_owns(pa))
		return host_mge_read(pa & ~3u);
	uint32_t v = host_soc_read(pa & ~3u, hostif_clock_ns());
	check_reset();
	return v;
}

void hostif_reg_write32(uint32_t pa, uint32_t value)
{
	// The management controller's doorbells and acknowledgements, a few a
	// frame, raise no line: the windows' look that the line is low holds
	// (forgetting it cost each window after them a clock read).
	if (host_mge_owns(pa)) {
		if (host_mge_write(pa & ~3u, value)) {
			line_low_until.store(0, std::memory_order_relaxed);
			line_not_quiet();
		}
		return;
	}
	line_low_until.store(0, std::memory_order_relaxed);
	line_not_quiet();
	host_soc_write(pa & ~3u, value, hostif_clock_ns());
	check_reset();
}

uint32_t hostif_asic_read32(uint32_t off) { return host_mpfe_read(off); }

void hostif_asic_write32(uint32_t off, uint32_t value)
{
	// A cause or mask may have changed: the line is looked at again.
	line_low_until.store(0, std::memory_order_relaxed);
	line_not_quiet();
	host_mpfe_write(off, value);
	host_soc_asic_changed();
}

void *hostif_asic_page(uint32_t off) { return host_mpfe_page(off); }

void hostif_usb_set_present(int present)
{
	line_low_until.store(0, std::memory_order_relaxed);
	line_not_quiet();
	host_ehci_set_present(present != 0, hostif_clock_ns());
}

uint32_t hostif_irq_line(void)
{
	if (line_known_low())
		return 0;
	uint32_t seen = irq_cv.seq.load();
	uint64_t now = hostif_clock_ns();
	if (watch_parked.load(std::memory_order_relaxed) != 0)
		line_watch_unpark(now);
	// A processor that stays busy still sends its frames a tick late at most.
	host_ether_doorbell();
	bool line = host_soc_line(now);
	check_reset();
	if (line) {
		line_low_until.store(0, std::memory_order_relaxed);
		line_not_quiet();
	} else {
		uint64_t next = host_soc_next_event(now);
		line_low_seq.store(seen, std::memory_order_relaxed);
		// An event already due is looked at by every window.
		line_low_until.store(next > now ? next : 0, std::memory_order_release);
		line_watch(next > now ? next : 0);
		if (next > now)
			line_quiet_arm();
		// The virtual clock stands still while the processor runs: the
		// line stays low until a device's change or the processor's own
		// register write or wait. Marked, then checked against a change
		// that came in between (notify_all clears the mark after its bump).
		if (clock_virtual && next > now) {
			hostif_irq_skips = UINT32_MAX;
			__atomic_store_n(&hostif_irq_quiet, 1, __ATOMIC_SEQ_CST);
			if (irq_cv.seq.load() != seen)
				line_not_quiet();
		}
	}
	return line;
}

// quiet_ticks > 1: the idle processor may let that many clock ticks pass
// before it must run (the machine delivers the ones it slept through back
// to back when it wakes, at the last of them or with any other interrupt).
static void wait_for_interrupt(uint64_t deadline_ns, uint32_t quiet_ticks)
{
	console_flush();
	host_ether_doorbell_idle();
	// The virtual clock keeps its tick-by-tick jumps: the kernel tests
	// step through every tick.
	uint64_t quiet_until = 0;
	if (!clock_virtual && quiet_ticks > 1)
		quiet_until = host_soc_tick_skip(hostif_clock_ns(), quiet_ticks);
	for (;;) {
		// Before the look at the models: a device change after it
		// bumps the word, and the wait below returns at once.
		uint32_t seen = irq_cv.seq.load();
		uint64_t now = hostif_clock_ns();
		if (host_soc_line(now, quiet_until)) {
			// The windows look at once, not at their next clock read.
			line_low_until.store(0, std::memory_order_relaxed);
			line_not_quiet();
			break;
		}
		check_reset();
		uint64_t until = host_soc_next_event(now, quiet_until);
		if (deadline_ns < until)
			until = deadline_ns;
		if (now >= until)
			break;
		if (clock_virtual && until != UINT64_MAX) {
			// Idle: virtual time jumps to the next event.
			line_not_quiet();
			virtual_ns.store(until);
			host_soc_line(until);
			break;
		}
		// Woken by a device thread, the deadline or the next timer
		// expiry; the models are looked at again in any case.
		host_ether_cpu_sleeps();
		host_bridge_cpu_sleeps();
		cpu_asleep.store(1, std::memory_order_relaxed);
		irq_cv.wait(seen, clock_virtual || until == UINT64_MAX ? UINT64_MAX : real_epoch_ns + until);
		cpu_asleep.store(0, std::memory_order_relaxed);
		cpu_woke_ns.store(hostif_clock_ns(), std::memory_order_relaxed);
	}
	// The clock moved on: the next window looks.
	line_not_quiet();
	check_reset();
}

void hostif_wait_for_interrupt(uint64_t deadline_ns) { wait_for_interrupt(deadline_ns, 0); }

void hostif_idle_ticks(uint32_t nticks) { wait_for_interrupt(UINT64_MAX, nticks); }

constexpr uint64_t BUSY_SLEEP_NS = 120000;
constexpr uint64_t BUSY_SPIN_NS = 60000;

void hostif_busy_wait(uint64_t deadline_ns)
{
	if (clock_virtual) {
		uint64_t now = virtual_ns.load();
		if (now < deadline_ns) {
			line_not_quiet();
			virtual_ns.store(deadline_ns);
		}
		return;
	}
	// A busy processor does nothing the host could see: a long wait
	// (the shutdown's pauses of a tenth of a second and more, at every
	// halt) sleeps to just before its end and spins only the last stretch,
	// a host sleep's slack and wake-up.
	uint64_t now = hostif_clock_ns();
	if (deadline_ns > now + BUSY_SLEEP_NS) {
		uint64_t wake = real_epoch_ns + deadline_ns - BUSY_SPIN_NS;
		struct timespec ts = {(time_t)(wake / 1000000000u), (long)(wake % 1000000000u)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
			;
	}
	while (hostif_clock_ns() < deadline_ns)
		;
	line_not_quiet();
}

void hostif_console_putc(int c)
{
	if (c == '\r' && !console_is_tty)
		return;
	console_buf[console_len++] = (char)c;
	if (c == '\n' || console_len == sizeof(console_buf))
		console_flush();
}

// Where the host has no process_vm_readv (qemu-user), the bytes pass
// through a pipe: the system call answers EFAULT for memory that is not
// there, as the host's own copy does.
static int mem_pipe_copy(void *dst, const void *src, size_t len)
{
	static int fds[2] = {-1, -1};
	if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
		fds[0] = -1;
		return -1;
	}
	char *d = (char *)dst;
	const char *s = (const char *)src;
	while (len > 0) {
		size_t n = len < 4096 ? len : 4096;
		ssize_t w = write(fds[1], s, n);
		if (w <= 0)
			return -1;
		ssize_t r = read(fds[0], d, (size_t)w);
		if (r != w) {
			char junk[4096];
			while (read(fds[0], junk, sizeof(junk)) > 0)
				;
			return -1;
		}
		d += w;
		s += w;
		len -= (size_t)w;
	}
	return 0;
}

int hostif_mem_read(uintptr_t addr, void *buf, size_t len)
{
	struct iovec local = {buf, len}, remote = {(void *)addr, len};
	if (len == 0)
		return 0;
	ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	if (n < 0 && errno == ENOSYS)
		return mem_pipe_copy(buf, (const void *)addr, len);
	return n == (ssize_t)len ? 0 : -1;
}

int hostif_mem_write(uintptr_t addr, const void *buf, size_t len)
{
	struct iovec local = {const_cast<void *>(buf), len}, remote = {(void *)addr, len};
	if (len == 0)
		return 0;
	ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
	if (n < 0 && errno == ENOSYS)
		return mem_pipe_copy((void *)addr, buf, len);
	return n == (ssize_t)len ? 0 : -1;
}

int hostif_console_getc(void)
{
	unsigned char c;
	if (console_in_fd < 0)
		return -1;
	ssize_t n;
	while ((n = read(console_in_fd, &c, 1)) < 0 && errno == EINTR)
		;
	if (n == 1)
		return c;
	close(console_in_fd);
	console_in_fd = -1;
	return -1;
}

int hostif_console_input_ended(void) { return console_in_fd < 0 ? 1 : 0; }

uintptr_t hostif_window_base(void) { return window_base; }

size_t hostif_window_size(void) { return window_size; }

// The guard pages, one bit a window page; only the processor's thread
// changes or reads them.
static std::vector<bool> window_guards;

int hostif_window_guard(uintptr_t addr, size_t len, int guard)
{
	if (addr < window_base || addr + len > window_base + window_size)
		return -1;
	int rv = mprotect((void *)addr, len, guard ? PROT_NONE : PROT_READ | PROT_WRITE);
	if (rv == 0) {
		if (window_guards.size() != window_size / 4096)
			window_guards.assign(window_size / 4096, false);
		for (uintptr_t a = addr & ~(uintptr_t)4095; a < addr + len; a += 4096)
			window_guards[(a - window_base) / 4096] = guard != 0;
	}
	return rv;
}

int hostif_window_exec(uintptr_t addr, size_t len, int exec)
{
	if ((addr & 4095) != 0 || addr < window_base || len > window_size || addr - window_base > window_size - len)
		return -1;
	return mprotect((void *)addr, len, exec ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ | PROT_WRITE);
}

int hostif_window_guarded(uintptr_t addr, size_t len)
{
	if (addr < window_base || len > window_size || addr - window_base > window_size - len)
		return 1;
	if (window_guards.empty())
		return 0;
	for (uintptr_t a = addr & ~(uintptr_t)4095; a < addr + len; a += 4096)
		if (window_guards[(a - window_base) / 4096])
			return 1;
	return 0;
}

int hostif_window_zeroed(uintptr_t addr, size_t len)
{
	if (!window_fresh || addr < window_base || len > window_size || addr - window_base > window_size - len)
		return 0;
	return addr >= window_loaded_hi || addr + len <= window_loaded_lo;
}

int hostif_halt_after_boot(void) { return halt_after_boot; }

uint64_t hostif_dump_size(void) { return dump_fd >= 0 ? dump_size : 0; }

int hostif_dump_write(uint64_t offset, const void *buf, size_t len)
{
	if (dump_fd < 0 || offset > dump_size || len > dump_size - offset)
		return -1;
	static const unsigned char zero_page[4096] = {};
	uint64_t hole_ends = 0;     // the file is a hole from offset to here
	const unsigned char *p = (const unsigned char *)buf;
	while (len > 0) {
		size_t n = len < 4096 ? len : 4096;
		// Copied through the kernel so that an inaccessible page (a
		// guard page of a kernel stack) reads as zeros, not as a fault.
		unsigned char page[4096];
		struct iovec local = {page, n}, remote = {(void *)p, n};
		if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)n)
			memset(page, 0, n);
		bool zero = memcmp(page, zero_page, n) == 0;
		bool skip = false;
		if (zero && hole_ends <= offset) {
			// Where the file's next data starts: every page before it is
			// a hole, and reading holes (a whole window of them in a
			// fresh partition) only zero-filled buffers.
			off_t d = lseek(dump_fd, (off_t)offset, SEEK_DATA);
			hole_ends = d >= 0 ? (uint64_t)d : errno == ENXIO ? dump_size : offset;
		}
		if (zero && offset + n <= hole_ends)
			skip = true;
		else if (zero) {
			// Zero pages stay holes unless an older dump is there.
			unsigned char old[4096];
			ssize_t r = pread(dump_fd, old, n, (off_t)offset);
			skip = r == (ssize_t)n && memcmp(old, zero_page, n) == 0;
		}
		for (size_t done = 0; !skip && done < n;) {
			ssize_t w = pwrite(dump_fd, page + done, n - done, (off_t)(offset + done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				return -1;
			done += (size_t)w;
		}
		p += n;
		offset += n;
		len -= n;
	}
	return 0;
}

void hostif_dump_sync(void)
{
	if (dump_fd >= 0)
		fsync(dump_fd);
}

bool hostif_panic_aborts;

void hostif_exit(int code)
{
	console_flush();
	if (hostif_panic_aborts && (code == HOSTIF_EXIT_PANIC || code == HOSTIF_EXIT_REBOOT))
		abort();
	host_bridge_cleanup();
	host_ether_cleanup();
	_exit(code);
}

}
