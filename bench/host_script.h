#ifndef _BENCH_HOST_SCRIPT_H_
#define _BENCH_HOST_SCRIPT_H_

// The host's side of a benchmark as a script printing one result line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>

// Runs cmd and reads its first line into line, its exit status into
// status; before_close runs between the two (the script may still hold
// what it measured then). False, with the run's error set, when the
// script gave no line.
inline bool host_script_line(benchmark::State &state, const std::string &cmd, std::string &line, int &status,
    const std::function<void()> &before_close = nullptr)
{
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512] = {};
	if (p == nullptr || fgets(buf, sizeof(buf), p) == nullptr) {
		if (p != nullptr)
			pclose(p);
		state.SkipWithError("the ip script gave no result");
		return false;
	}
	if (before_close)
		before_close();
	status = pclose(p);
	line = buf;
	return true;
}

#endif
