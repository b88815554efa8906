// A short host scheduling slice for the threads a bridge call passes
// through (the kernel's, a client's).
//
// A call is a chain of hand-offs between host threads: the client's
// request, the kernel's processor, the answer back. On a host with more
// runnable threads than processors, each thread that sleeps or yields on
// that chain waited for whatever ran beside it to finish its slice (2.8 ms
// by default) before it ran again, so a call cost several such slices:
// 10,000 route adds took minutes on two processors shared with three busy
// loops. With a short slice of its own, a woken thread is run at once
// (the host's scheduler lets an earlier deadline preempt), and its share
// of the processor is unchanged. Hosts whose scheduler has no such slice
// ignore the request.
//
// Only where the kernel may run on few host processors: on a larger host
// the same slice cost 64 clients a tenth to a third of their calls and the
// UDP round trip a third more (every thread, the kernel's processor and
// its Ethernet thread among them, preempted after 0.1 ms whenever others
// waited). A client's calling thread takes it only while its process has
// no more threads calling at once than the kernel has host processors
// (tools/libsyscall): many calling threads spin and yield, and each took
// the kernel's processor every 0.1 ms.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

// The shortest slice the host takes, 0.1 ms.
constexpr uint64_t HOST_SHORT_SLICE_NS = 100000;
// The most host processors the kernel may run on for the slice to be taken.
constexpr int HOST_SHORT_SLICE_CPUS = 4;

// How many host processors pid (0: this thread) may run on, 0 when the host
// does not say.
inline int host_sched_cpus(pid_t pid)
{
	cpu_set_t set;
	return sched_getaffinity(pid, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Whether the kernel's threads and its clients take the short slice.
inline bool host_sched_slice_wanted(int kernel_cpus)
{
	return kernel_cpus > 0 && kernel_cpus <= HOST_SHORT_SLICE_CPUS;
}

// A thread's scheduling attributes as sched_getattr and sched_setattr
// take them (the host's own layout; runtime is the slice).
struct host_sched_attr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
	uint32_t util_min, util_max;
};
static_assert(sizeof(host_sched_attr) == 56);

// The calling thread's slice (and that of the threads it starts from now
// on): slice_ns, or the host's default for 0; only a thread of the normal
// or batch policy, whose nice value stays.
inline bool host_sched_set_slice(uint64_t slice_ns)
{
#ifdef SYS_sched_setattr
	host_sched_attr attr;
	memset(&attr, 0, sizeof(attr));
	if (syscall(SYS_sched_getattr, 0, &attr, (unsigned)sizeof(attr), 0u) != 0)
		return false;
	if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)
		return false;
	attr.size = sizeof(attr);
	attr.flags = 0;
	attr.runtime = slice_ns;
	return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
#else
	(void)slice_ns;
	return false;
#endif
}

// The short slice for the calling thread, and the threads it starts from
// now on, when the kernel may run on kernel_cpus host processors.
inline bool host_sched_short_slice(int kernel_cpus)
{
	return host_sched_slice_wanted(kernel_cpus) && host_sched_set_slice(HOST_SHORT_SLICE_NS);
}

// The calling thread's time on a host processor and its time runnable but
// waiting for one, in ns, from the host's scheduler statistics (its run
// time, run-queue delay and slice count); false when the host does not
// say. The file stays open for the thread: a read costs a system call.
inline bool host_sched_thread_times(uint64_t &run_ns, uint64_t &wait_ns)
{
	static thread_local int fd = -2;
	if (fd == -2)
		fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char b[96];
	ssize_t n = pread(fd, b, sizeof(b) - 1, 0);
	if (n <= 0)
		return false;
	b[n] = '\0';
	char *end;
	run_ns = strtoull(b, &end, 10);
	if (end == b)
		return false;
	char *w = end;
	wait_ns = strtoull(w, &end, 10);
	return end != w;
}
