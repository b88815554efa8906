// GoogleTest runner for kernel-world tests: each test boots a fresh kernel
// in a child process on the virtual clock and runs its body there.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostif.h"
#include "host/machine.h"
#include "tests/ktest.h"

namespace {

struct run_result {
	int status = -1;        // exit code, or -signal
	std::string output;
};

[[noreturn]] void boot_for(const ktest *t)
{
	host_boot_options opts;
	opts.virtual_clock = !t->boot.real_clock;
	// A case replays the same way each run: the pool starts from a fixed
	// seed (build/kernel keeps the host's entropy).
	opts.entropy_seed = HOST_REPLAY_ENTROPY_SEED;
	if (const char *dump = getenv("KTEST_DUMP_FILE"))
		opts.dump_path = dump;
	if (t->boot.board != nullptr) {
		if (strcmp(t->boot.board, "none") == 0)
			opts.board_present = false;
		else
			opts.board_text = t->boot.board;
	}
	// The device-route thread is a client every other case would count:
	// it runs only in the cases that ask for it.
	static const char withhold[] = "hw.devrt.withhold_kernel_thread=";
	bool asked = false;
	for (const char *e : t->boot.env)
		if (e != nullptr) {
			opts.env.push_back(e);
			asked = asked || strncmp(e, withhold, sizeof(withhold) - 1) == 0;
		}
	if (!asked)
		opts.env.push_back(std::string(withhold) + "1");
	opts.env.push_back(std::string("ktest.name=") + t->suite + "." + t->name);
	// The cases have no disks: the bootstrap device file system stays
	// their root.
	opts.env.push_back("vfs.root.bootstrap_only=1");
	opts.memory_mb = t->boot.memory_mb;
	opts.usb_loopback = t->boot.usb_loopback != 0;
	if (t->boot.console_input != nullptr) {
		// The console reads a file: one that is gone once it is open.
		char path[] = "/tmp/ktest-console-XXXXXX";
		int fd = mkstemp(path);
		std::string err;
		size_t len = strlen(t->boot.console_input);
		bool ok = fd >= 0 && write(fd, t->boot.console_input, len) == (ssize_t)len &&
		    host_console_input(path, err);
		if (fd >= 0) {
			close(fd);
			unlink(path);
		}
		if (!ok) {
			fprintf(stderr, "ktest: no console input: %s\n", err.c_str());
			_exit(2);
		}
	}
	host_boot(opts);
}

run_result run_in_kernel(const ktest *t)
{
	// KTEST_NO_FORK: the case boots in the runner itself, which ends with
	// the kernel's status (a debugger that follows one process, such as
	// qemu-user's, sees the kernel).
	if (getenv("KTEST_NO_FORK") != nullptr)
		boot_for(t);
	int fds[2];
	if (pipe(fds) != 0)
		return {};
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(fds[1], STDOUT_FILENO);
		close(fds[0]);
		close(fds[1]);
		boot_for(t);
	}
	close(fds[1]);
	run_result r;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			r.output.append(buf, (size_t)n);
	close(fds[0]);
	int st;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
	return r;
}

class kernel_test : public testing::Test {
public:
	explicit kernel_test(const ktest *t) : t_(t) {}
	void TestBody() override
	{
		run_result r = run_in_kernel(t_);
		fputs(r.output.c_str(), stdout);
		std::string full = std::string(t_->suite) + "." + t_->name;
		if (t_->boot.expect_output != nullptr) {
			EXPECT_NE(r.output.find(t_->boot.expect_output), std::string::npos)
			    << "console lacks: " << t_->boot.expect_output;
		}
		if (t_->boot.expect_panic != nullptr) {
			EXPECT_EQ(r.status, HOSTIF_EXIT_PANIC) << "the kernel did not panic";
			// A message ending in '*' is a prefix (for messages that show
			// addresses).
			std::string msg = t_->boot.expect_panic;
			bool prefix = !msg.empty() && msg.back() == '*';
			if (prefix)
				msg.pop_back();
			std::string want = std::string("panic: ") + msg + (prefix ? "" : "\n");
			EXPECT_NE(r.output.find(want), std::string::npos) << "expected " << want;
			return;
		}
		EXPECT_EQ(r.status, 0) << "kernel exit status " << r.status;
		EXPECT_NE(r.output.find("ktest " + full + ": passed"), std::string::npos);
	}

private:
	const ktest *t_;
};

} // namespace

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	testing::InitGoogleTest(&argc, argv);
	host_loader_prepare();
	// ctest runs one case a process, named exactly: registering only that
	// one spares the runner building and tearing down every other (about a
	// tenth of a short case's time). Any pattern registers them all.
	const std::string filter = testing::GTEST_FLAG(filter);
	const bool exact = filter.find_first_of("*?:-") == std::string::npos && filter.find('.') != std::string::npos;
	for (ktest **tp = SET_BEGIN(ktest_set); tp < SET_LIMIT(ktest_set); tp++) {
		const ktest *t = *tp;
		if (exact && filter != std::string(t->suite) + "." + t->name)
			continue;
		testing::RegisterTest(t->suite, t->name, nullptr, nullptr, t->file, t->line,
		    [t]() -> testing::Test * { return new kernel_test(t); });
	}
	return RUN_ALL_TESTS();
}
