// The jobs of the pipe and event-queue benchmarks, shared by the short run
// the suite makes (usr/tests/ipcjobs) and the timed one (usr/tests/ipcbench):
// a forked child reading what its parent writes into a pipe, and a queue
// watching many pipes of which one at a time is made ready. bench/ipc_bench.cc
// does the same jobs between host processes.
#ifndef _USR_TESTS_IPC_JOBS_H_
#define _USR_TESTS_IPC_JOBS_H_

#include <string.h>

#include "sys.h"

enum { IPC_JOB_MAX_WRITE = 65536, IPC_JOB_MAX_PIPES = 1000 };

static unsigned char ipc_job_buf[IPC_JOB_MAX_WRITE];

// The byte at offset i of the stream: a period (251) that no write size
// divides, so a lost, doubled or reordered write shows.
static unsigned char ipc_job_byte(uint32_t i) { return (unsigned char)(i % 251u); }

// All of a read or write, or -1.
static int ipc_job_full(int (*op)(int, void *, size_t), int fd, void *buf, size_t len)
{
	size_t done = 0;
	while (done < len) {
		int n = op(fd, (unsigned char *)buf + done, len - done);
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

static int ipc_job_write(int fd, void *buf, size_t len) { return __sys_write(fd, buf, len); }

// The parent writes total bytes in writes of size bytes; the child reads
// them with reads of the same size and answers one byte on a second pipe
// once it has all. With check, the bytes carry the stream's pattern and
// the child compares each. 0 when all came, with *ns the time from the
// first write to the answer; -1 when anything failed.
static int ipc_job_pipe_stream(size_t size, uint32_t total, int check, uint64_t *ns)
{
	int data[2], answer[2];
	if (size == 0 || size > IPC_JOB_MAX_WRITE || pipe_fds(data) != 0)
		return -1;
	if (pipe_fds(answer) != 0) {
		__sys_close(data[0]);
		__sys_close(data[1]);
		return -1;
	}
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_close(data[1]);
		__sys_close(answer[0]);
		uint32_t got = 0;
		char ok = 1;
		while (got < total) {
			int n = __sys_read(data[0], ipc_job_buf, size);
			if (n <= 0) {
				ok = 0;
				break;
			}
			for (int i = 0; check && i < n; i++)
				if (ipc_job_buf[i] != ipc_job_byte(got + (uint32_t)i))
					ok = 0;
			got += (uint32_t)n;
		}
		if (got != total)
			ok = 0;
		__sys_write(answer[1], &ok, 1);
		_exit(0);
	}
	__sys_close(data[0]);
	__sys_close(answer[1]);
	int result = -1;
	if (pid > 0) {
		uint64_t t0 = now_ns();
		int failed = 0;
		for (uint32_t sent = 0; sent < total && !failed; sent += (uint32_t)size) {
			size_t n = total - sent < size ? total - sent : size;
			for (size_t i = 0; check && i < n; i++)
				ipc_job_buf[i] = ipc_job_byte(sent + (uint32_t)i);
			failed = ipc_job_full(ipc_job_write, data[1], ipc_job_buf, n) != 0;
		}
		char ok = 0;
		if (!failed && __sys_read(answer[0], &ok, 1) == 1 && ok == 1) {
			*ns = now_ns() - t0;
			result = 0;
		}
	}
	__sys_close(data[1]);
	__sys_close(answer[0]);
	int status = -1;
	if (pid > 0 && (__sys_wait4(pid, &status, 0, NULL) != pid || status != 0))
		result = -1;
	return result;
}

static int ipc_job_fds[IPC_JOB_MAX_PIPES][2];
static struct kevent ipc_job_changes[IPC_JOB_MAX_PIPES];

// npipes pipes, each read end on one queue; then rounds times: a byte into
// the next pipe in turn, one kevent that must return that pipe alone with
// one byte to read, the byte read back. 0 with *ns the time of the
// rounds; -1 when one went wrong or the pipes could not all be made.
static int ipc_job_one_ready(int npipes, int rounds, uint64_t *ns)
{
	if (npipes <= 0 || npipes > IPC_JOB_MAX_PIPES)
		return -1;
	int kq = __sys_kqueue(), made = 0, result = -1;
	if (kq < 0)
		return -1;
	while (made < npipes && pipe_fds(ipc_job_fds[made]) == 0) {
		struct kevent k = {(uint32_t)ipc_job_fds[made][0], EVFILT_READ, EV_ADD, 0, 0, (uint32_t)made};
		ipc_job_changes[made] = k;
		made++;
	}
	if (made == npipes && __sys_kevent(kq, ipc_job_changes, npipes, NULL, 0, NULL) == 0) {
		int32_t zero[2] = {0, 0};
		struct kevent ev[4];
		int bad = 0;
		uint64_t t0 = now_ns();
		for (int r = 0; r < rounds && !bad; r++) {
			int i = r % npipes;
			char c = (char)r;
			int n = __sys_write(ipc_job_fds[i][1], &c, 1) == 1 ? __sys_kevent(kq, NULL, 0, ev, 4, zero) : -1;
			bad = n != 1 || ev[0].ident != (uint32_t)ipc_job_fds[i][0] || ev[0].udata != (uint32_t)i ||
			      ev[0].data != 1 || __sys_read(ipc_job_fds[i][0], &c, 1) != 1 || c != (char)r;
		}
		*ns = now_ns() - t0;
		// Nothing ready once every byte was read.
		if (!bad && __sys_kevent(kq, NULL, 0, ev, 4, zero) == 0)
			result = 0;
	}
	for (int i = 0; i < made; i++) {
		__sys_close(ipc_job_fds[i][0]);
		__sys_close(ipc_job_fds[i][1]);
	}
	__sys_close(kq);
	return result;
}

#endif
