// Anonymous memory twice the board's pages in four children: each fills
// its pages (every byte of a page one value, from the child and the page),
// reads them all back, says so with its pid and waits. A child sent
// SIGUSR1 reads its pages back once more and exits; SIGKILL ends the
// others. "swapper: ok" when every child that finished held its pages.
#include <string.h>

#include "sys.h"

enum { PAGE = 4096, CHILDREN = 4 };

static volatile int go;

static void on_usr1(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
	go = 1;
}

static void nap(int ms)
{
	int32_t ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	__sys_nanosleep(ts, NULL);
}

static uint32_t sysctl_u32(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	return sysctl_name(name, &v, &len, NULL, 0) == 0 ? v : 0;
}

static inline uint8_t page_byte(int child, uint32_t i) { return (uint8_t)(i * 7 + (uint32_t)child * 61 + 1); }

// Pages whose bytes are not all the page's value.
static uint32_t bad_pages(volatile uint8_t *p, uint32_t npages, int child)
{
	uint32_t bad = 0;
	for (uint32_t i = 0; i < npages; i++) {
		volatile uint64_t *w = (volatile uint64_t *)(p + (size_t)i * PAGE);
		uint64_t b = page_byte(child, i);
		uint64_t want = b * 0x0101010101010101ull;
		for (int j = 0; j < PAGE / 8; j += 4)
			if ((w[j] ^ want) | (w[j + 1] ^ want) | (w[j + 2] ^ want) | (w[j + 3] ^ want)) {
				bad++;
				break;
			}
	}
	return bad;
}

static int child_main(int child, uint32_t npages)
{
	volatile uint8_t *p = __sys_mmap(NULL, (size_t)npages * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (p == MAP_FAILED) {
		say("child %d: mmap: errno %d", child, errno);
		return 1;
	}
	for (uint32_t i = 0; i < npages; i++)
		memset((void *)(p + (size_t)i * PAGE), page_byte(child, i), PAGE);
	uint32_t bad = bad_pages(p, npages, child);
	say("child %d pid %d: %u pages written, %u wrong", child, __sys_getpid(), npages, bad);
	while (!go)
		nap(50);
	bad = bad_pages(p, npages, child);
	say("child %d: read again: %u wrong", child, bad);
	return bad == 0 ? 0 : 1;
}

int main(void)
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_SIGINFO;
	__sys_sigaction(SIGUSR1, &sa, NULL);
	// The console is open from here on, whatever is mounted over "/" later.
	say("swapper: waiting for a swap device");
	while (sysctl_u32("vm.nswapdev") == 0)
		nap(50);
	uint32_t npages = sysctl_u32("vm.stats.vm.v_page_count") * 2 / CHILDREN;
	say("swapper: %d children of %u pages", CHILDREN, npages);
	for (int c = 0; c < CHILDREN; c++) {
		int pid = __sys_fork();
		if (pid == 0)
			_exit(child_main(c, npages));
	}
	int failed = 0, finished = 0;
	for (int c = 0; c < CHILDREN; c++) {
		int status = 0;
		if (__sys_wait4(-1, &status, 0, NULL) < 0)
			break;
		// Exited (not killed): its check decides.
		if ((status & 0x7f) == 0) {
			finished++;
			if ((status >> 8) & 0xff)
				failed++;
		}
	}
	say("swapper: %d finished, %d failed", finished, failed);
	if (finished > 0 && failed == 0)
		say("swapper: ok");
	return failed;
}
