#ifndef _TESTS_E2E_KERNEL_PROCESS_H_
#define _TESTS_E2E_KERNEL_PROCESS_H_

// Runs build/kernel as a child process, as a user or a script would.
#include <string>
#include <vector>

struct kernel_run {
	int status = -1;          // exit code, or -signal
	std::string out;          // stdout
	std::string err;          // stderr
};

// Runs the kernel with args; when signal_after_ms is non-negative, sends
// sig once that much time has passed since stdout showed signal_when (from
// the start when it is empty). Kills it after timeout_ms.
kernel_run run_kernel(const std::vector<std::string> &args, int signal_after_ms = -1, int sig = 0,
    int timeout_ms = 30000, const std::string &signal_when = "");

// A kernel running in the background with its system-call bridge on a
// socket of a fresh temporary directory (console output in its "console"
// file), for tests that talk to it through tools/libsyscall; stopped with
// SIGINT, then SIGKILL, when the object goes.
struct kernel_session {
	std::string dir, sock;
	int pid = -1;

	explicit kernel_session(const char *binary);
	~kernel_session();
	kernel_session(const kernel_session &) = delete;
	kernel_session &operator=(const kernel_session &) = delete;
};

#endif
