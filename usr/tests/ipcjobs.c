// The benchmark jobs of ipc_jobs.h made small, with every byte checked:
// pipes between a parent and its fork child with 4 KB and 64 KB writes
// (and a last short one), and one ready pipe at a time among 1,000 on a
// queue. The run needs kern.maxfiles above two descriptors a pipe and
// kern.ipc.maxpipekva above 1,000 buffers. "ipcjobs: ok" at the end.
#include "ipc_jobs.h"

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

int main(void)
{
	uint64_t ns = 0, rl[2] = {0, 0};
	__sys_getrlimit(RLIMIT_NOFILE, rl);
	check(rl[0] >= 2 * IPC_JOB_MAX_PIPES + 8, "room for 1000 pipes");
	check(ipc_job_pipe_stream(4096, 200003, 1, &ns) == 0, "4096-byte writes: every byte in order");
	check(ipc_job_pipe_stream(65536, 300007, 1, &ns) == 0, "65536-byte writes: every byte in order");
	check(ipc_job_one_ready(IPC_JOB_MAX_PIPES, 2 * IPC_JOB_MAX_PIPES + 1, &ns) == 0,
	    "one ready among 1000: that one alone, each in turn");
	say("ipcjobs: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
