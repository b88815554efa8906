// What the clock tick does for a running program: its virtual and
// profiling timers run in user mode and their signals come; a timer that
// fired reads 0; user ticks go to the user counter, or to the nice one
// for a niced program; a profiled program gets a histogram tick a user
// tick, none once profiling stops; yield is a voluntary switch. "itimers:
// ok" at the end.
#include "checks.h"

int __sys_setpriority(int which, int who, int prio);
int __sys_getitimer(int which, void *value);
int __sys_profil(void *samples, size_t size, uint32_t offset, int scale);
int __sys_yield(void);

static volatile int sigs;

static void note(int sig, void *info, void *uc) { sigs |= 1 << sig; }

static void spin(uint32_t n)
{
	for (volatile uint32_t i = 0; i < n; i++)
		;
}

// Usage words: user time (seconds, microseconds), system time, then the
// counters from the maximum resident size on; the voluntary switches are
// the fifteenth counter.
enum { RU_MAXRSS = 4, RU_NVCSW = 16 };

static int32_t usage(int word)
{
	int32_t ru[RUSAGE_RECORD_SIZE / 4];
	return __sys_getrusage(RUSAGE_SELF, ru) == 0 ? ru[word] : -1;
}

static uint64_t user_us(void)
{
	int32_t ru[RUSAGE_RECORD_SIZE / 4];
	__sys_getrusage(RUSAGE_SELF, ru);
	return (uint64_t)ru[0] * 1000000u + (uint64_t)ru[1];
}

// Spins in user mode for at least us microseconds of user time.
static void user_for(uint64_t us)
{
	uint64_t end = user_us() + us;
	while (user_us() < end)
		spin(20000);
}

static void cp_now(int32_t *user, int32_t *nice)
{
	int32_t w[CP_IDLE + 1];
	size_t len = sizeof(w);
	sysctl_name("kern.cp_time", w, &len, NULL, 0);
	*user = w[CP_USER];
	*nice = w[CP_NICE];
}

static uint32_t hist_sum(const uint16_t *h, size_t n)
{
	uint32_t s = 0;
	for (size_t i = 0; i < n; i++)
		s += h[i];
	return s;
}

static uint16_t hist[4096];

// The timers and the counters, at nice 0 or 10, in a child of its own.
static void ticks_at(int nice)
{
	struct sys_sigaction sa = {note, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGVTALRM, &sa, NULL);
	__sys_sigaction(SIGPROF, &sa, NULL);
	int32_t itv[4] = {0, 0, 0, 20000};
	check(__sys_setitimer(ITIMER_VIRTUAL, itv, NULL) == 0 && __sys_setitimer(ITIMER_PROF, itv, NULL) == 0,
		"virtual and profiling timers of 20 ms");
	check(__sys_setpriority(PRIO_PROCESS, 0, nice) == 0, nice ? "nice 10" : "nice 0");
	int32_t u0, n0, u1, n1;
	cp_now(&u0, &n0);
	user_for(60000);
	cp_now(&u1, &n1);
	check(sigs == ((1 << SIGVTALRM) | (1 << SIGPROF)), "60 ms in user mode: both timers fired");
	int32_t left[4] = {-1, -1, -1, -1};
	check(__sys_getitimer(ITIMER_VIRTUAL, left) == 0 && left[2] == 0 && left[3] == 0, "a fired timer reads 0");
	int32_t charged = nice ? n1 - n0 : u1 - u0, other = nice ? u1 - u0 : n1 - n0;
	check(charged >= 50 && other == 0, nice ? "user ticks to the nice counter" : "user ticks to the user counter");
	check(usage(RU_MAXRSS) > 0, "a resident size");

	// Every bin's pc maps to the first at scale 1.
	check(__sys_profil(hist, sizeof(hist), 0, 1) == 0, "profiled");
	cp_now(&u0, &n0);
	user_for(30000);
	cp_now(&u1, &n1);
	__sys_profil(NULL, 0, 0, 0);
	uint32_t hits = hist_sum(hist, sizeof(hist) / sizeof(hist[0]));
	int32_t ticks = nice ? n1 - n0 : u1 - u0;
	check(hits >= 25 && hits + 1 >= (uint32_t)ticks && hits <= (uint32_t)ticks + 1, "a histogram tick a user tick");
	user_for(30000);
	check(hist_sum(hist, sizeof(hist) / sizeof(hist[0])) <= hits + 1, "none once stopped");

	int32_t before = usage(RU_NVCSW);
	check(__sys_yield() == 0 && usage(RU_NVCSW) == before + 1, "yield: one voluntary switch");
}

static void nice0(void) { ticks_at(0); }
static void nice10(void) { ticks_at(10); }

int main(void)
{
	checks_in_child(nice0);
	checks_in_child(nice10);
	return checks_done("itimers");
}
