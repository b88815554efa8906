// The timed jobs of the pipe and event-queue benchmarks (bench/ipc_bench.cc):
// "ipcbench: pipe SIZE-byte writes: BYTES bytes in NS ns" for 4 KB and 64 KB
// writes, "ipcbench: kevent 1 ready among PIPES: ROUNDS rounds in NS ns",
// "ipcbench: failed ..." for a job that went wrong.
#include "ipc_jobs.h"

enum { STREAM_BYTES = 256 << 20, ROUNDS = 100000 };

int main(void)
{
	static const size_t sizes[] = {4096, 65536};
	int failures = 0;
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		uint64_t ns = 0;
		if (ipc_job_pipe_stream(sizes[i], STREAM_BYTES, 0, &ns) == 0)
			say("ipcbench: pipe %u-byte writes: %u bytes in %llu ns", (unsigned)sizes[i],
			    (unsigned)STREAM_BYTES, (unsigned long long)ns);
		else {
			say("ipcbench: failed pipe %u-byte writes", (unsigned)sizes[i]);
			failures++;
		}
	}
	uint64_t ns = 0;
	if (ipc_job_one_ready(IPC_JOB_MAX_PIPES, ROUNDS, &ns) == 0)
		say("ipcbench: kevent 1 ready among %d: %d rounds in %llu ns", IPC_JOB_MAX_PIPES, ROUNDS,
		    (unsigned long long)ns);
	else {
		say("ipcbench: failed kevent 1 ready among %d", IPC_JOB_MAX_PIPES);
		failures++;
	}
	return failures == 0 ? 0 : 1;
}
