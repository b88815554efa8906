/*
 * Starts programs and kernels for the tests, feeds them signals, collects their output and turns
 * their end into one status number. Every start goes through spawn_with, which the two spawn
 * functions reach with their own redirections. run_program drains both pipes of a child before it
 * reaps it, while a kernel_session logs to a file, waits for its socket and keeps the pid until
 * wait_exit has reaped the process. That pid is the session's state: it is positive while there is
 * a kernel to halt and -1 afterwards.
 */
#include "tests/e2e/kernel_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A kernel re-executes itself once to run without address-space
// randomization (its memory window's fixed place): the programs the tests
// start inherit that from the runner, so a kernel starts once.
[[maybe_unused]] static const int children_unrandomized = [] {
	// The argument 0xffffffff only asks for the current persona. The flag is added to it during
	// static initialisation, before any test can start a child, and children keep it across fork
	// and exec.
	int pers = personality(0xffffffff);
	return pers == -1 || (pers & ADDR_NO_RANDOMIZE) ? 0 : personality((unsigned long)pers | ADDR_NO_RANDOMIZE);
}();

// Signals are negated to keep them apart from exit codes: exit 3 gives 3, death by SIGKILL gives
// -9.
static int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st); }

// Takes over the file actions: they are destroyed here on success and on failure, so callers must
// not use them again.
static pid_t spawn_with(const std::string &bin, const std::vector<std::string> &args, posix_spawn_file_actions_t *fa,
    bool path_search)
{
	// The array only borrows the strings' memory; bin and args have to outlive the spawn call,
	// which they do as references held by the caller.
	std::vector<char *> argv = {(char *)bin.c_str()};
	for (const std::string &a : args)
		argv.push_back((char *)a.c_str());
	argv.push_back(nullptr);
	// SIGINT as an interactive shell leaves it, however the runner was
	// started: a kernel keeps a SIGINT its starter ignored ignored, and the
	// tests stop kernels with it.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t dflt;
	sigemptyset(&dflt);
	sigaddset(&dflt, SIGINT);
	posix_spawnattr_setsigdefault(&attr, &dflt);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
	pid_t pid = -1;
	int e = (path_search ? posix_spawnp : posix_spawn)(&pid, bin.c_str(), fa, &attr, argv.data(), environ);
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(fa);
	// When the spawn fails, a forked child that exits 127 at once takes the program's place, so
	// callers get a pid to wait for and need no separate error path.
	if (e != 0) {
		pid = fork();
		if (pid == 0)
			_exit(127);
	}
	return pid;
}

pid_t spawn_program(const std::string &bin, const std::vector<std::string> &args, int out_fd, int err_fd,
    const std::vector<int> &close_fds)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (out_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
	if (err_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
	// File actions run in the order they were added, so the closes come after both dup2 calls.
	// run_program uses them to keep the pipes' read ends out of the child.
	for (int fd : close_fds)
		posix_spawn_file_actions_addclose(&fa, fd);
	return spawn_with(bin, args, &fa, false);
}

pid_t spawn_program_logged(const std::string &bin, const std::vector<std::string> &args, const std::string &file,
    bool path_search)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	// Duplicating descriptor 1 instead of opening the file twice gives both streams one file
	// offset, so neither writes over the other.
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	return spawn_with(bin, args, &fa, path_search);
}

program_run run_program(const std::string &bin, const std::vector<std::string> &args, int signal_after_ms, int sig,
    int timeout_ms, const std::string &signal_when)
{
	int out[2], err[2];
	program_run r;
	if (pipe(out) != 0 || pipe(err) != 0)
		return r;
	pid_t pid = spawn_program(bin, args, out[1], err[1], {out[0], err[0]});
	// The parent has to drop its write ends, or the reads below would never see the end of the
	// output.
	close(out[1]);
	close(err[1]);
	auto start = std::chrono::steady_clock::now();
	bool signalled = false, killed = false, armed = false;
	int armed_at = 0;
	struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0) {
		int elapsed = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
		    std::chrono::steady_clock::now() - start).count();
		// The search covers all output so far, so a marker split over two reads is still found.
		// The delay counts from this moment: armed at 300 ms with signal_after_ms 200, the signal
		// goes out at about 500 ms.
		if (!armed && (signal_when.empty() || r.out.find(signal_when) != std::string::npos)) {
			armed = true;
			armed_at = elapsed;
		}
		if (signal_after_ms >= 0 && armed && !signalled && elapsed - armed_at >= signal_after_ms) {
			kill(pid, sig);
			signalled = true;
		}
		// The loop goes on after the kill, so output still in the pipes is collected; the status
		// is then -9.
		if (!killed && elapsed >= timeout_ms) {
			kill(pid, SIGKILL);
			killed = true;
		}
		// The 20 ms limit brings the loop back to the time checks even when the program prints
		// nothing.
		int n = poll(pfd, 2, 20);
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			// POLLHUP has to lead to a read as well: a closed pipe may report only that, and the
			// read returning 0 is what retires the descriptor.
			if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t k = read(pfd[i].fd, buf, sizeof(buf));
			if (k <= 0) {
				close(pfd[i].fd);
				// poll skips negative descriptors, so the other stream can be read on alone.
				pfd[i].fd = -1;
				open_fds--;
				continue;
			}
			(i == 0 ? r.out : r.err).append(buf, (size_t)k);
		}
	}
	int st;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	r.status = exit_code(st);
	return r;
}

kernel_run run_kernel(const std::vector<std::string> &args, int signal_after_ms, int sig, int timeout_ms,
    const std::string &signal_when)
{
	std::vector<std::string> all;
	bool has_socket = false;
	// The prefix test also accepts the option and its path written as one word.
	for (const std::string &a : args)
		has_socket |= a.rfind("--syscall-socket", 0) == 0;
	if (!has_socket)
		all = {"--syscall-socket", "none"};
	all.insert(all.end(), args.begin(), args.end());
	return run_program(KERNEL_BIN, all, signal_after_ms, sig, timeout_ms, signal_when);
}

temp_dir::temp_dir(const char *prefix)
{
	// mkdtemp replaces the six X characters in t itself. If it fails, path stays empty and the
	// destructor removes nothing.
	std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
	if (mkdtemp(t.data()) != nullptr)
		path = t;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	// The overload with an error code does not throw, which matters in a destructor.
	if (!path.empty())
		std::filesystem::remove_all(path, ec);
}

pid_t spawn_kernel(const std::string &bin, const std::vector<std::string> &args, const std::string &console,
    const std::string &netns)
{
	if (netns.empty())
		return spawn_program_logged(bin, args, console);
	std::vector<std::string> words = {"netns", "exec", netns, bin};
	words.insert(words.end(), args.begin(), args.end());
	return spawn_program_logged("ip", words, console, true);
}

kernel_session::kernel_session(const char *binary, std::vector<std::string> extra, const std::string &netns_name)
    : bin(binary), netns(netns_name)
{
	// The member initialisers have already made the directory and derived sock from it, in the
	// order the header declares them; reordering those members would break this.
	start(sock, extra);
}

kernel_session::~kernel_session()
{
	// A session already stopped has pid -1 and is not signalled again. The kernel is gone before
	// the tmp member is destroyed and its directory removed.
	if (pid > 0)
		stop();
}

void kernel_session::start(const std::string &path, const std::vector<std::string> &extra)
{
	// An old file at the path must not count as the new socket, so its identity is noted before
	// the kernel starts. The inode alone would not do, since a new file can get the same number;
	// the change time is compared too.
	struct stat before = {};
	bool stale = lstat(path.c_str(), &before) == 0;
	std::vector<std::string> args = {"--syscall-socket", path};
	if (std::find(extra.begin(), extra.end(), "--clock") == extra.end())
		args.insert(args.end(), {"--clock", "real"});
	args.insert(args.end(), extra.begin(), extra.end());
	pid = spawn_kernel(bin, args, dir + "/console", netns);
	// The socket listens before the kernel boots: it comes within a few
	// milliseconds on an idle host, but a host running dozens of kernels
	// and builds at once can take many seconds to start one.
	wait_until(60000, [&] {
		struct stat st;
		return lstat(path.c_str(), &st) == 0 &&
		    (!stale || st.st_ino != before.st_ino || st.st_ctim.tv_sec != before.st_ctim.tv_sec ||
			st.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
	});
}

std::string kernel_session::console() const { return slurp(dir + "/console"); }

int kernel_session::stop()
{
	// Needs a running kernel: wait_exit sets pid to -1, and kill with -1 addresses every process
	// the caller may signal.
	kill(pid, SIGINT);
	return wait_exit();
}

int kernel_session::wait_exit()
{
	int st = 0;
	// Waiting without blocking lets the time limit apply; st is filled in by the call that reaps
	// the kernel.
	bool ended = wait_until(30000, [&] { return waitpid(pid, &st, WNOHANG) == pid; });
	if (!ended) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	pid = -1;
	// A kernel that had to be killed reports -1 rather than -9, so a halt that hung differs from a
	// SIGKILL sent by someone else.
	return ended ? exit_code(st) : -1;
}

std::string slurp(const std::string &file)
{
	std::ifstream f(file);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}
