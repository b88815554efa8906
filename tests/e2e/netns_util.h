#ifndef _TESTS_E2E_NETNS_UTIL_H_
#define _TESTS_E2E_NETNS_UTIL_H_

// Helpers of the namespace fixtures, tests and benchmarks alike: shell
// commands and the stop of a kernel started in a namespace.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace netns_util {

// The command's status, its output thrown away.
inline int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// What the command printed, without its trailing newlines and blanks.
inline std::string run_out(const std::string &cmd)
{
	std::string out;
	FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

// Stops a kernel started in a namespace: asked first, killed after 3 s.
inline void stop_kernel(int pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	int st = 0;
	for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) != pid; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	if (waitpid(pid, &st, WNOHANG) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
}

} // namespace netns_util

#endif
