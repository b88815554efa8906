#ifndef _TESTS_E2E_FESIM_PROCESS_H_
#define _TESTS_E2E_FESIM_PROCESS_H_

// build/tools/fesim as a child process of an end-to-end test: started with
// its arguments, asked for its state (SIGUSR1, text dump), stopped.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace fesime2e {

inline const std::string FESIM = std::string(BUILD_DIR) + "/tools/fesim";

using tnpe2e::within_ms;   // one wait helper for every end-to-end test

// One fesim process; its event log goes to a file.
struct fesim_proc {
	pid_t pid = -1;
	std::string log, dump;
	void start(const std::vector<std::string> &args, const std::string &dir)
	{
		log = dir + "/fesim.log";
		dump = dir + "/fesim.dump";
		std::vector<std::string> a = {FESIM, "--dump", dump};
		a.insert(a.end(), args.begin(), args.end());
		pid = fork();
		if (pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			std::vector<char *> argv;
			for (auto &s : a)
				argv.push_back(const_cast<char *>(s.c_str()));
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
	}
	// The state as it prints it now.
	std::string state()
	{
		unlink(dump.c_str());
		kill(pid, SIGUSR1);
		std::string s;
		within_ms(2000, [&] { return !(s = slurp(dump)).empty(); });
		return s;
	}
	// A counter of the text dump's summary.
	long counter(const std::string &name)
	{
		std::string s = state();
		size_t at = s.find("  " + name + ": ");
		return at == std::string::npos ? -1 : std::stol(s.substr(at + name.size() + 4));
	}
	int stop()
	{
		if (pid <= 0)
			return -1;
		kill(pid, SIGTERM);
		int st = 0;
		for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) != pid; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!WIFEXITED(st)) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		pid = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	~fesim_proc() { stop(); }
};

} // namespace fesime2e

#endif
