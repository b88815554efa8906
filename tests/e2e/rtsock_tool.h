#ifndef _TESTS_E2E_RTSOCK_TOOL_H_
#define _TESTS_E2E_RTSOCK_TOOL_H_

// build/tools/rtsock run as a child: its exit status and what it printed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace rtsock_tool {

inline const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

struct tool_run {
	int status = -1;
	std::string out, err;
};

// A file of commands for the tool's batch form (--batch FILE), a line each.
inline bool write_batch(const std::string &path, const std::vector<std::vector<std::string>> &commands)
{
	std::string text;
	for (auto &words : commands) {
		std::string line;
		for (auto &w : words)
			line += (line.empty() ? "" : " ") + w;
		text += line + "\n";
	}
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		return false;
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	return fclose(f) == 0 && ok;
}

struct batch_answer {
	int status;
	std::string out;   // what the command printed on stdout
};

// A batch's stdout cut into its commands' answers, each ended by its
// "= STATUS" line; a batch cut short has fewer.
inline std::vector<batch_answer> batch_answers(const std::string &out)
{
	std::vector<batch_answer> v;
	std::string text;
	for (size_t at = 0; at < out.size();) {
		size_t eol = out.find('\n', at);
		if (eol == std::string::npos)
			break;
		std::string line = out.substr(at, eol + 1 - at);
		at = eol + 1;
		if (line.rfind("= ", 0) == 0) {
			v.push_back({atoi(line.c_str() + 2), text});
			text.clear();
		} else {
			text += line;
		}
	}
	return v;
}

inline pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd)
{
	return spawn_program(TOOL, args, out_fd, err_fd);
}

// Waits for pid; kills it after timeout_ms. The exit code, or -signal.
inline int wait_for(pid_t pid, int timeout_ms)
{
	int st = 0;
	for (int waited = 0; waitpid(pid, &st, WNOHANG) != pid; waited += 10) {
		if (waited >= timeout_ms) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// What a program wrote to fd so far. pread: the program may still be
// writing through the same open file, whose offset a read would move.
inline std::string slurp(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n)
		s.append(buf, (size_t)n);
	return s;
}

// The word after " key " in a reply, empty when absent.
inline std::string word_after(const std::string &text, const std::string &key)
{
	size_t at = text.find(" " + key + " ");
	if (at == std::string::npos)
		return "";
	size_t from = at + key.size() + 2, end = text.find_first_of(" \n", from);
	return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The lines of a tool's output, and where the first one that starts with
// text is among them (npos: none).
inline std::vector<std::string> out_lines(const std::string &s)
{
	std::vector<std::string> v;
	for (size_t i = 0, j; (j = s.find('\n', i)) != std::string::npos; i = j + 1)
		v.push_back(s.substr(i, j - i));
	return v;
}
inline size_t first_line_at(const std::vector<std::string> &l, const std::string &text)
{
	for (size_t i = 0; i < l.size(); i++)
		if (l[i].rfind(text, 0) == 0)
			return i;
	return std::string::npos;
}

inline int temp_file()
{
	char t[] = "/tmp/rtsock-tool-XXXXXX";
	int fd = mkstemp(t);
	unlink(t);
	return fd;
}

inline tool_run run(const std::vector<std::string> &args, int timeout_ms = 10000)
{
	int out = temp_file(), err = temp_file();
	tool_run r;
	r.status = wait_for(spawn(args, out, err), timeout_ms);
	r.out = slurp(out);
	r.err = slurp(err);
	close(out);
	close(err);
	return r;
}

// A tool in the background (a monitor in a second terminal).
struct background {
	int out = temp_file(), err = temp_file();
	pid_t pid;
	explicit background(const std::vector<std::string> &args) : pid(spawn(args, out, err)) {}
	~background()
	{
		if (pid > 0)
			wait_for(pid, 0);
		close(out);
		close(err);
	}
	// Waits until the output holds text.
	bool saw(const std::string &text, int timeout_ms)
	{
		for (int waited = 0; waited < timeout_ms; waited += 20) {
			if (slurp(out).find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}
	tool_run finish(int timeout_ms)
	{
		tool_run r;
		r.status = wait_for(pid, timeout_ms);
		pid = -1;
		r.out = slurp(out);
		r.err = slurp(err);
		return r;
	}
};

} // namespace rtsock_tool

#endif
