// Two programs spinning at once share the processor through the clock
// interrupt, each charged about half the user time; a processor-time limit
// ends a spinning program with SIGXCPU, a branch to itself too. "share: ok" at the end.
#include "sys.h"

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static void spin(uint32_t n)
{
	for (volatile uint32_t i = 0; i < n; i++)
		;
}

// User time of a usage record, in microseconds.
static uint64_t user_us(const int32_t *ru) { return (uint64_t)ru[0] * 1000000u + (uint64_t)ru[1]; }
static uint64_t sys_us(const int32_t *ru) { return (uint64_t)ru[2] * 1000000u + (uint64_t)ru[3]; }

static uint64_t now_us(void)
{
	int32_t tv[2];
	__sys_gettimeofday(tv, NULL);
	return (uint64_t)tv[0] * 1000000u + (uint64_t)tv[1];
}

enum { SPIN = 5000000 };

int main(void)
{
	uint64_t t0 = now_us();
	int pid = __sys_fork();
	if (pid == 0) {
		spin(SPIN);
		_exit(0);
	}
	spin(SPIN);
	uint64_t t1 = now_us();
	int status;
	int32_t child[RUSAGE_RECORD_SIZE / 4], self[RUSAGE_RECORD_SIZE / 4];
	__sys_wait4(pid, &status, 0, child);
	uint64_t t2 = now_us();
	__sys_getrusage(RUSAGE_SELF, self);
	uint64_t uc = user_us(child), us = user_us(self), total = uc + us;
	say("spinning: parent %llu us user, %llu us system; child %llu us user; %llu us then %llu us",
		(unsigned long long)us, (unsigned long long)sys_us(self), (unsigned long long)uc,
		(unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
	// Taking turns, the child is nearly done when the parent is.
	check(status == 0 && t2 - t1 < (t1 - t0) / 2, "turns through the clock");
	check(total > 0 && uc * 10 >= total * 3 && us * 10 >= total * 3, "user time about half each");

	pid = __sys_fork();
	if (pid == 0) {
		int64_t lim[2] = {1, 5};
		__sys_setrlimit(RLIMIT_CPU, lim);
		for (;;)
			spin(SPIN);
	}
	__sys_wait4(pid, &status, 0, NULL);
	check((status & 0x7f) == SIGXCPU, "processor-time limit");

	// A branch to itself: one instruction a block, no memory touched, no
	// call; the slice still ends and the limit still kills it.
	pid = __sys_fork();
	if (pid == 0) {
		int64_t lim[2] = {1, 5};
		__sys_setrlimit(RLIMIT_CPU, lim);
		__asm__ volatile("1: b 1b");
	}
	__sys_wait4(pid, &status, 0, NULL);
	check((status & 0x7f) == SIGXCPU, "processor-time limit of a branch to itself");

	say("share: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
