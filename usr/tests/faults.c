// Page faults of an ARM program, timed by the program itself: each round
// maps FAULT_PAGES fresh pages and touches each once (zero-fill faults),
// then forks a child that holds the pages while the parent touches each
// again (copy-on-write faults). "faults: PAGES pages ROUNDS rounds:
// zero-fill NS ns, copy-on-write NS ns".
#include "sys.h"
#include "fault_loop.h"

int main(void)
{
	uint64_t zfod_ns = 0, cow_ns = 0;
	for (int r = 0; r < FAULT_ROUNDS; r++) {
		volatile uint8_t *mem = __sys_mmap(NULL, FAULT_PAGES * FAULT_PAGE, PROT_READ | PROT_WRITE,
		    MAP_ANON | MAP_PRIVATE, -1, 0, 0);
		int fd[2];
		if (mem == MAP_FAILED || pipe_fds(fd) != 0) {
			say("faults: no memory");
			return 1;
		}
		uint64_t t0 = now_ns();
		fault_touch(mem, FAULT_PAGES, 1);
		uint64_t t1 = now_ns();
		int pid = __sys_fork();
		if (pid == 0) {
			char c;
			__sys_close(fd[1]);
			__sys_read(fd[0], &c, 1);    // holds the pages until the parent is done
			_exit(0);
		}
		uint64_t t2 = now_ns();
		fault_touch(mem, FAULT_PAGES, 2);
		uint64_t t3 = now_ns();
		__sys_close(fd[0]);
		__sys_close(fd[1]);
		int status = 0;
		__sys_wait4(pid, &status, 0, NULL);
		__sys_munmap((void *)mem, FAULT_PAGES * FAULT_PAGE);
		zfod_ns += t1 - t0;
		cow_ns += t3 - t2;
	}
	say("faults: %d pages %d rounds: zero-fill %llu ns, copy-on-write %llu ns", FAULT_PAGES, FAULT_ROUNDS,
	    (unsigned long long)zfod_ns, (unsigned long long)cow_ns);
	return 0;
}
