// Memory runs out without swap: with vm.vmkill_bigprocs set, the largest
// process is killed "out of swap space". A child (this program, forked)
// maps and touches a megabyte after another, twice the board's memory;
// the parent tells its id and waits: "hog: child N killed: ok" and
// "hog: ok" when it ended by SIGKILL.
#include "checks.h"

enum { MB = 1 << 20, PAGE = 4096 };

static void grab(uint32_t want)
{
	for (uint32_t got = 0; got < want;) {
		char *p = __sys_mmap(NULL, MB, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
		if (p == MAP_FAILED) {
			sleep_ms(100);
			continue;
		}
		for (uint32_t i = 0; i < MB; i += PAGE)
			p[i] = 1;
		got += MB;
	}
	for (;;)
		sleep_ms(1000);
}

int main(void)
{
	uint32_t pages = 0;
	size_t len = sizeof(pages);
	check(sysctl_name("vm.stats.vm.v_page_count", &pages, &len, NULL, 0) == 0 && pages > 0, "the board's memory");
	int on = 1;
	check(sysctl_name("vm.vmkill_bigprocs", NULL, NULL, &on, sizeof(on)) == 0, "vm.vmkill_bigprocs on");
	int pid = __sys_fork();
	if (pid == 0)
		grab(pages * 2 * PAGE);
	say("hog: child %d", pid);
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && (status & 0x7f) == SIGKILL, "the child killed");
	int off = 0;
	sysctl_name("vm.vmkill_bigprocs", NULL, NULL, &off, sizeof(off));
	return checks_done("hog");
}
