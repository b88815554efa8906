#ifndef _BENCH_BENCH_RATIO_H_
#define _BENCH_BENCH_RATIO_H_

// A console reporter that keeps every run, so that a benchmark program can
// print, after the runs, how its kernel figures compare with the host's
// doing the same job: the ratio and, where there is one, the goal.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// The summary `make bench` prints at its end: a line for each goal, each
// program's appended to the file BENCH_SUMMARY names (nothing when unset).
// Fields: program, what, ratio ("-" for no figures), goal, verdict.
inline void bench_summary(const char *what, double r, const char *goal, const char *verdict)
{
	const char *path = getenv("BENCH_SUMMARY");
	if (path == nullptr || *path == '\0')
		return;
	FILE *f = fopen(path, "a");
	if (f == nullptr)
		return;
	char ratio[32] = "-";
	if (r >= 0)
		snprintf(ratio, sizeof(ratio), "%.2f", r);
	fprintf(f, "%s\t%s\t%s\t%s\t%s\n", program_invocation_short_name, what, ratio, goal, verdict);
	fclose(f);
}

// Prints "  (goal: at most|least g, met|missed)" after a ratio r (higher is
// better when at_least) and puts the line in the summary; r < 0 when the
// run gave no figures. True when met.
inline bool bench_goal(const char *what, double r, double goal, bool at_least)
{
	char g[48];
	snprintf(g, sizeof(g), "at %s %g", at_least ? "least" : "most", goal);
	bool met = r >= 0 && (at_least ? r >= goal : r <= goal);
	const char *verdict = r < 0 ? "no figures" : met ? "met" : "missed";
	if (r >= 0)
		printf("  (goal: %s, %s)", g, verdict);
	bench_summary(what, r, g, verdict);
	return met;
}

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
	// A ratio that has no goal of its own but belongs in the summary (a
	// benchmark mended so that it measures what it says).
	void ratio_in_summary(const char *what, const std::string &a, const std::string &b, const char *counter = nullptr,
	    double scale = 1) const
	{
		double x = ns(a, counter, scale), y = ns(b, counter, scale);
		show(what, b, x, y, 0, false);
		bench_summary(what, x < 0 || y <= 0 ? -1 : x / y, "none", x < 0 || y <= 0 ? "no figures" : "-");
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
			if (goal != 0)
				bench_goal(what, -1, goal, rate);
			return;
		}
		double r = rate ? y / x : x / y;
		printf("  %-34s vs %-40s %9.1f ns / %9.1f ns = %6.2f", what, b.c_str(), rate ? y : x, rate ? x : y, r);
		if (goal != 0)
			bench_goal(what, r, goal, rate);
		printf("\n");
	}

	std::map<std::string, Run> runs_;
};

#endif
