#ifndef _TESTS_E2E_KERNEL_PROCESS_H_
#define _TESTS_E2E_KERNEL_PROCESS_H_

// Host-world fixtures of the end-to-end tests: programs run as a user or a
// script would (build/kernel, build/tools/...), a kernel serving a bridge
// socket, temporary directories and the one wait of these tests.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

struct program_run {
	int status = -1;          // exit code, or -signal
	std::string out;          // stdout
	std::string err;          // stderr
};
using kernel_run = program_run;

// Starts bin with args, its stdout and stderr on out_fd and err_fd, the
// descriptors in close_fds closed in it; the child's pid. Not by fork: a
// copy of the runner's page tables was a third of a tool run's cost under
// the sanitizers. A program that cannot be started exits 127, as a shell's.
pid_t spawn_program(const std::string &bin, const std::vector<std::string> &args, int out_fd, int err_fd,
    const std::vector<int> &close_fds = {});
// The same with stdout and stderr in file (made or emptied); path_search:
// bin is looked up in PATH as a shell would.
pid_t spawn_program_logged(const std::string &bin, const std::vector<std::string> &args, const std::string &file,
    bool path_search = false);

// Runs bin with args and collects its output; when signal_after_ms is
// non-negative, sends sig once that much time has passed since stdout showed
// signal_when (from the start when it is empty). Kills it after timeout_ms.
program_run run_program(const std::string &bin, const std::vector<std::string> &args, int signal_after_ms = -1,
    int sig = 0, int timeout_ms = 30000, const std::string &signal_when = "");

// run_program of build/kernel. Kernels run side by side: one takes no bridge
// socket unless args name one.
kernel_run run_kernel(const std::vector<std::string> &args, int signal_after_ms = -1, int sig = 0,
    int timeout_ms = 30000, const std::string &signal_when = "");

// A fresh directory under /tmp, removed with everything in it.
struct temp_dir {
	std::string path;
	explicit temp_dir(const char *prefix = "kernel-test");
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
};

// Starts a kernel image with args, its console into file; in network
// namespace netns when one is named (`ip netns exec`, which becomes the
// kernel: the pid is the kernel's).
pid_t spawn_kernel(const std::string &bin, const std::vector<std::string> &args, const std::string &console,
    const std::string &netns = "");

// A kernel (build/kernel, or another image such as KERNEL_KTESTDOM_BIN) on
// the real clock unless extra names one ("--clock", "virtual"), serving its system-call bridge on a socket in a temporary
// directory of its own, for tests that talk to it through tools/libsyscall;
// its console goes to dir/console; in network namespace netns when one is
// named. The destructor halts it as Ctrl-C would (SIGKILL after 30 s) and
// removes the directory.
struct kernel_session {
	std::string bin;
	std::string netns;
	temp_dir tmp;
	std::string dir = tmp.path;
	std::string sock = dir + "/run/syscall.sock";
	pid_t pid = -1;

	explicit kernel_session(const char *binary = KERNEL_BIN, std::vector<std::string> extra = {},
	    const std::string &netns_name = "");
	~kernel_session();
	kernel_session(const kernel_session &) = delete;
	kernel_session &operator=(const kernel_session &) = delete;

	// Starts the kernel on the socket path and returns once the socket is
	// there (in place of a stale file that may have been).
	void start(const std::string &path, const std::vector<std::string> &extra);
	std::string console() const;
	// Ctrl-C, the clean halt; the exit code.
	int stop();
	// The exit code once the kernel ends by itself (killed after 30 s).
	int wait_exit();
};

// A whole file's contents, empty when it cannot be read.
std::string slurp(const std::string &file);

// The last lines of a text.
inline std::string tail_of(const std::string &text, int lines)
{
	size_t at = text.size();
	for (int n = 0; n <= lines && at != std::string::npos && at > 0; n++)
		at = text.rfind('\n', at - 1);
	return at == std::string::npos || text.empty() ? text : text.substr(at == 0 && text[0] != '\n' ? 0 : at + 1);
}

// A numeric setting from the environment, or dflt when unset or empty.
// Runs fn in a forked child that has given up root for uid and gid alone;
// what fn returns, or "setid failed".
inline std::string as_user(uid_t uid, gid_t gid, const std::function<std::string()> &fn)
{
	int p[2];
	if (pipe(p) != 0)
		return "no pipe";
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		std::string out = "setid failed";
		if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
			out = fn();
		ssize_t w = write(p[1], out.data(), out.size());
		(void)w;
		_exit(0);
	}
	close(p[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(p[0]);
	int st;
	waitpid(pid, &st, 0);
	return out;
}

inline long env_or(const char *name, long dflt)
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : dflt;
}

// Whether cond() holds within timeout_ms milliseconds, asked every poll_ms
// (10 ms unless a benchmark wants the moment closer) and once more at the
// deadline. Limits are generous: a wait, never a measure.
template <typename F>
bool wait_until(int timeout_ms, F cond, int poll_ms = 10)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
	}
	return cond();
}

#endif
