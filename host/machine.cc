// The simulated machine: memory window, clocks, interrupt line, console and
// exit. Host device threads only set cause bits and raise the line.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <thread>
#include <unistd.h>

#include "host/hostif.h"
#include "host/machine.h"

namespace {

uintptr_t window_base;
size_t window_size;
bool clock_virtual;
bool halt_after_boot;
uint64_t real_epoch_ns;          // host monotonic time at boot
uint64_t wall_epoch_ns;          // host wall clock at boot
std::atomic<uint64_t> virtual_ns;

std::atomic<uint32_t> irq_cause;
std::mutex irq_mtx;
std::condition_variable irq_cv;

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

// Ctrl-C (and SIGTERM) become a halt request on the interrupt line.
void power_button_thread()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	for (;;) {
		int sig;
		if (sigwait(&set, &sig) == 0)
			host_irq_raise(HOSTIF_IRQ_POWER);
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

void host_irq_raise(uint32_t bits)
{
	{
		std::lock_guard<std::mutex> g(irq_mtx);
		irq_cause.fetch_or(bits);
	}
	irq_cv.notify_all();
}

bool host_machine_init(const host_machine_config &cfg, std::string &err)
{
	window_size = (size_t)cfg.memory_mb << 20;
	void *p = mmap((void *)HOST_WINDOW_BASE, window_size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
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
	window_base = (uintptr_t)p;
	clock_virtual = cfg.virtual_clock;
	halt_after_boot = cfg.halt_after_boot;
	real_epoch_ns = host_mono_ns();
	wall_epoch_ns = host_wall_ns();
	virtual_ns = 0;
	console_is_tty = isatty(STDOUT_FILENO);

	// Signals go to the power-button thread only.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(power_button_thread).detach();
	return true;
}

extern "C" {

uint64_t hostif_clock_ns(void)
{
	if (clock_virtual)
		return virtual_ns.load(std::memory_order_relaxed);
	return host_mono_ns() - real_epoch_ns;
}

int hostif_clock_is_virtual(void) { return clock_virtual; }

uint64_t hostif_wallclock_ns(void) { return wall_epoch_ns + hostif_clock_ns(); }

uint32_t hostif_irq_line(void) { return irq_cause.load(std::memory_order_acquire) != 0; }

uint32_t hostif_irq_cause(void) { return irq_cause.load(std::memory_order_acquire); }

void hostif_irq_ack(uint32_t bits) { irq_cause.fetch_and(~bits); }

void hostif_wait_for_interrupt(uint64_t deadline_ns)
{
	console_flush();
	std::unique_lock<std::mutex> g(irq_mtx);
	if (irq_cause.load() != 0)
		return;
	if (clock_virtual) {
		if (deadline_ns != UINT64_MAX) {
			// Idle: virtual time jumps to the next deadline.
			if (virtual_ns.load() < deadline_ns)
				virtual_ns.store(deadline_ns);
			return;
		}
		irq_cv.wait(g, [] { return irq_cause.load() != 0; });
		return;
	}
	if (deadline_ns == UINT64_MAX) {
		irq_cv.wait(g, [] { return irq_cause.load() != 0; });
		return;
	}
	uint64_t now = hostif_clock_ns();
	if (now >= deadline_ns)
		return;
	irq_cv.wait_for(g, std::chrono::nanoseconds(deadline_ns - now),
	    [] { return irq_cause.load() != 0; });
}

void hostif_busy_wait(uint64_t deadline_ns)
{
	if (clock_virtual) {
		uint64_t now = virtual_ns.load();
		if (now < deadline_ns)
			virtual_ns.store(deadline_ns);
		return;
	}
	while (hostif_clock_ns() < deadline_ns)
		;
}

void hostif_console_putc(int c)
{
	if (c == '\r' && !console_is_tty)
		return;
	console_buf[console_len++] = (char)c;
	if (c == '\n' || console_len == sizeof(console_buf))
		console_flush();
}

int hostif_console_getc(void) { return -1; }

uintptr_t hostif_window_base(void) { return window_base; }

size_t hostif_window_size(void) { return window_size; }

int hostif_window_guard(uintptr_t addr, size_t len, int guard)
{
	if (addr < window_base || addr + len > window_base + window_size)
		return -1;
	return mprotect((void *)addr, len, guard ? PROT_NONE : PROT_READ | PROT_WRITE);
}

int hostif_halt_after_boot(void) { return halt_after_boot; }

void hostif_exit(int code)
{
	console_flush();
	_exit(code);
}

}
