#ifndef _BENCH_PROC_CPU_H_
#define _BENCH_PROC_CPU_H_

// How much processor time a kernel takes: steadier figures than elapsed
// time on a loaded host.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/e2e/tnp_pair.h"

inline double proc_cpu_seconds(pid_t pid)
{
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return 0;
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	// Fields after the command's closing parenthesis, from the state (3).
	const char *p = strrchr(buf, ')');
	unsigned long long ut = 0, st = 0;
	if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
		return 0;
	return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The simulated processor's statistics ticks that were not idle (kern.cp_time:
// user, nice, system, interrupt, idle) in seconds, from the statistics rate
// of kern.clockrate; -1 when either cannot be read. Unlike the host's count
// of the kernel process, it leaves out the idle processor's spinning.
inline double kernel_busy_seconds(libsyscall::conn &c)
{
	int32_t cp[5] = {}, rate[5] = {};
	uint32_t cl = sizeof(cp), rl = sizeof(rate);
	if (tnpe2e::sysctl_io(c, "kern.cp_time", cp, &cl, nullptr, 0) != 0 || cl != sizeof(cp) ||
	    tnpe2e::sysctl_io(c, "kern.clockrate", rate, &rl, nullptr, 0) != 0 || rl != sizeof(rate) || rate[3] <= 0)
		return -1;
	return (double)((int64_t)cp[0] + cp[1] + cp[2] + cp[3]) / rate[3];
}

#endif
