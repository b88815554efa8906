#include "tests/e2e/kernel_process.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

kernel_run run_kernel(const std::vector<std::string> &args, int signal_after_ms, int sig, int timeout_ms,
    const std::string &signal_when)
{
	int out[2], err[2];
	kernel_run r;
	if (pipe(out) != 0 || pipe(err) != 0)
		return r;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		std::vector<char *> argv;
		argv.push_back((char *)KERNEL_BIN);
		// Kernels run side by side: none takes the default bridge socket
		// unless the test names one.
		bool has_socket = false;
		for (const std::string &a : args)
			has_socket |= a.rfind("--syscall-socket", 0) == 0;
		if (!has_socket) {
			argv.push_back((char *)"--syscall-socket");
			argv.push_back((char *)"none");
		}
		for (const std::string &a : args)
			argv.push_back((char *)a.c_str());
		argv.push_back(nullptr);
		execv(KERNEL_BIN, argv.data());
		_exit(127);
	}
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
		if (!armed && (signal_when.empty() || r.out.find(signal_when) != std::string::npos)) {
			armed = true;
			armed_at = elapsed;
		}
		if (signal_after_ms >= 0 && armed && !signalled && elapsed - armed_at >= signal_after_ms) {
			kill(pid, sig);
			signalled = true;
		}
		if (!killed && elapsed >= timeout_ms) {
			kill(pid, SIGKILL);
			killed = true;
		}
		int n = poll(pfd, 2, 20);
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t k = read(pfd[i].fd, buf, sizeof(buf));
			if (k <= 0) {
				close(pfd[i].fd);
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
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
	return r;
}

kernel_session::kernel_session(const char *binary)
{
	char t[] = "/tmp/kernel-session-XXXXXX";
	dir = mkdtemp(t);
	sock = dir + "/syscall.sock";
	pid = fork();
	if (pid == 0) {
		int fd = open((dir + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		execl(binary, binary, "--clock", "real", "--syscall-socket", sock.c_str(), (char *)nullptr);
		_exit(127);
	}
	for (int i = 0; i < 1000; i++) {
		struct stat st;
		if (lstat(sock.c_str(), &st) == 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

kernel_session::~kernel_session()
{
	kill(pid, SIGINT);
	int st = 0;
	for (int i = 0; i < 3000 && waitpid(pid, &st, WNOHANG) != pid; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	if (waitpid(pid, &st, WNOHANG) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	std::system(("rm -rf '" + dir + "'").c_str());
}
