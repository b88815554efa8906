#ifndef _BENCH_BENCH_RATIO_H_
#define _BENCH_BENCH_RATIO_H_

// A console reporter that keeps every run, so that a benchmark program can
// print, after the runs, how its kernel figures compare with the host's
// doing the same job: the ratio and, where there is one, the goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
public:
	// Colours on a terminal only, as the library's own reporter does.
	ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			runs_[r.benchmark_name()] = r;
		ConsoleReporter::ReportRuns(runs);
	}
	// A run's nanoseconds: the counter times scale when a counter is named,
	// else its real time per iteration; -1 for no such run.
	double ns(const std::string &name, const char *counter = nullptr, double scale = 1) const
	{
		auto it = runs_.find(name);
		if (it == runs_.end() || it->second.error_occurred)
			return -1;
		const Run &r = it->second;
		if (counter == nullptr)
			return r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
		auto c = r.counters.find(counter);
		return c == r.counters.end() ? -1 : c->second.value * scale;
	}
	// "what  b: x ns / y ns = r", with "(goal: at most g, met|missed)"
	// when goal is not 0.
	void ratio(const char *what, const std::string &a, const std::string &b, double goal = 0,
	    const char *counter = nullptr, double scale = 1) const
	{
		print(what, a, b, goal, counter, scale, false);
	}
	// Two counters of one run, the kernel's and the host's figures taken
	// side by side: a over b, lower is better.
	void counter_ratio(const char *what, const std::string &run, const char *a, const char *b, double goal = 0) const
	{
		show(what, b, ns(run, a), ns(run, b), goal, false);
	}
	// The same job's rate: b's time over a's, so that higher is better,
	// with "(goal: at least g, met|missed)".
	void rate_ratio(const char *what, const std::string &a, const std::string &b, double goal) const
	{
		print(what, a, b, goal, nullptr, 1, true);
	}

private:
	void print(const char *what, const std::string &a, const std::string &b, double goal, const char *counter,
	    double scale, bool rate) const
	{
		show(what, b, ns(a, counter, scale), ns(b, counter, scale), goal, rate);
	}
	void show(const char *what, const std::string &b, double x, double y, double goal, bool rate) const
	{
		if (x < 0 || y <= 0 || (rate && x == 0)) {
			printf("  %-34s vs %-40s no figures\n", what, b.c_str());
			return;
		}
		double r = rate ? y / x : x / y;
		printf("  %-34s vs %-40s %9.1f ns / %9.1f ns = %6.2f", what, b.c_str(), rate ? y : x, rate ? x : y, r);
		if (goal != 0)
			printf("  (goal: at %s %g, %s)", rate ? "least" : "most", goal,
			    (rate ? r >= goal : r <= goal) ? "met" : "missed");
		printf("\n");
	}

	std::map<std::string, Run> runs_;
};

#endif
