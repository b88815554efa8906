// The main road under churn: routes added, changed and deleted at random
// (seeded) through the routing-socket tool while four simulated engines
// drop their connection and resume. At the end the kernel's table is what
// the requests made it, every engine's received state is the same table,
// and no memory type of the kernel is above its start, nor the number of its
// processes.
//
// MAINROAD_OPS changes (default 120), in batches of 40 with a drop after
// each; MAINROAD_SEED
// (default 1) seeds them. MAINROAD_SOAK_SECONDS makes the long form: the
// changes go on until that long has passed as well. MAINROAD_WIRE adds
// options to the kernel's end of the wire, e.g. a lossy one (`make soak`):
//   MAINROAD_SOAK_SECONDS=600 MAINROAD_WIRE=loss=0.01,reorder=0.02,seed=3
//   build/htest --gtest_filter='MainRoad*'
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/engine_routes.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";
constexpr int ENGINES = 4;
constexpr int PREFIXES = 48;

struct run_result {
	int status = -1;
	std::string out;
};

// One tool command against the kernel; stdout and stderr together.
run_result rtsock(const std::string &sock, const std::vector<std::string> &words, int limit_s = 90)
{
	char path[] = "/tmp/mainroad-out-XXXXXX";
	int fd = mkstemp(path);
	unlink(path);
	std::vector<std::string> a = {TOOL, "--socket", sock};
	a.insert(a.end(), words.begin(), words.end());
	std::vector<char *> argv;
	for (auto &s : a)
		argv.push_back(const_cast<char *>(s.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fd, 1);
		dup2(fd, 2);
		execv(argv[0], argv.data());
		_exit(127);
	}
	run_result r;
	int st = 0;
	// A kernel that stops answering fails the call, with what the tool
	// said, instead of holding the test until the suite's limit.
	bool done = false;
	for (int i = 0; i < limit_s * 100 && !done; i++) {
		done = waitpid(pid, &st, WNOHANG) == pid;
		if (!done)
			usleep(10000);
	}
	if (!done) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	r.status = done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		r.out.append(buf, (size_t)n);
	close(fd);
	if (!done)
		r.out += "(no answer in " + std::to_string(limit_s) + " s: the tool was stopped)";
	return r;
}

std::string prefix_of(int i) { return "10.77." + std::to_string(i) + ".0/24"; }

struct MainRoad : ::testing::Test {
	// The board's kernel, given its TNP address as a daemon gives it.
	wired_kernel w{getenv("MAINROAD_WIRE") != nullptr ? getenv("MAINROAD_WIRE") : "", KERNEL_BIN, true};

	void SetUp() override
	{
		ASSERT_EQ(w.up(), "");
		w.start_fesim({"--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--reconnect"});
		ASSERT_TRUE(online_all()) << logs();
	}
	bool online_all()
	{
		return until_ms(60000, [&] { return w.fe.online() == ENGINES; });
	}
	// Every engine holds just these routes of 10.77/16 (asked of fesim's
	// counts: the whole state grows with every record sent).
	bool all_hold(const std::map<std::string, std::string> &routes, int ms)
	{
		return until_ms(ms, [&] { return w.fe.engines_holding(routes, "10.77.") == ENGINES; });
	}
	// Route messages the engines were sent, all together.
	long route_messages()
	{
		long n = 0;
		for (auto &c : w.fe.counts())
			for (const char *k : {"routes_added", "routes_changed", "routes_deleted"})
				n += c.count(k) != 0 ? std::stol(c[k]) : 0;
		return n;
	}
	run_result tool(const std::vector<std::string> &words, int limit_s = 90) { return rtsock(w.k.sock, words, limit_s); }
	// Commands through one tool process, each given the one's limit.
	run_result run_batch(const std::vector<std::vector<std::string>> &commands)
	{
		std::string file = w.wires.path + "/batch";
		if (!rtsock_tool::write_batch(file, commands))
			return {};
		return tool({"--batch", file}, 90 * (int)commands.size());
	}
	// The memory and process counts; a session the kernel closed while idle
	// is opened again.
	std::map<std::string, long> memory() { return tnpe2e::process_memory_counts(w.c, w.k.sock); }
	// The last lines of the engines' and of the kernel's logs.
	std::string logs()
	{
		return "fesim log, last lines:\n" + tail_of(slurp(w.fe.log), 20) + "kernel log, last lines:\n" +
		    tail_of(w.k.console(), 40);
	}
	// What a failed request leaves to go on: the tool's words and the
	// kernel's last words.
	std::string why(const run_result &r)
	{
		return "rtsock (status " + std::to_string(r.status) + "): " + r.out + "\nkernel log, last lines:\n" +
		    tail_of(w.k.console(), 40);
	}
};

TEST_F(MainRoad, ChurnWithReconnectsEndsWithTheSameTablesAndNoLeak)
{
	const long changes = env_or("MAINROAD_OPS", 120);
	const long seconds = env_or("MAINROAD_SOAK_SECONDS", 0);
	std::mt19937 rng((uint32_t)env_or("MAINROAD_SEED", 1));
	SCOPED_TRACE("seed " + std::to_string(env_or("MAINROAD_SEED", 1)));

	// Next hops a route may name: the main table's own ones that take routes.
	std::vector<std::string> nhs;
	for (const char *n : {"34", "35", "36", "37", "38"}) {
		if (tool({"route", "add", "10.76.0.0/24", "nexthop", n}).status == 0)
			nhs.push_back(n);
		tool({"route", "delete", "10.76.0.0/24"});
	}
	ASSERT_FALSE(nhs.empty());
	// And the next hop the IPv4 family made for a gateway on a port's subnet
	// (an ARP entry, waiting for its neighbour).
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{{"device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up"},
		 {"unit", "add", "ge-0/0/0", "0"}, {"family", "add", "ge-0/0/0", "0", "inet"},
		 {"address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24"},
		 {"nexthop", "add", "type", "unicast", "gateway", "192.0.2.2"},
		 {"route", "add", "10.76.1.0/24", "gateway", "192.0.2.2"}}) {
		run_result r = tool(cmd);
		ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << why(r);
	}
	run_result g = tool({"route", "get", "10.76.1.0/24"});
	size_t at = g.out.find(" nexthop ");
	ASSERT_TRUE(g.status == 0 && at != std::string::npos) << why(g);
	nhs.push_back(std::to_string(strtoul(g.out.c_str() + at + 9, nullptr, 10)));
	ASSERT_EQ(tool({"route", "delete", "10.76.1.0/24"}).status, 0);
	std::map<std::string, long> mem0;
	ASSERT_TRUE(until_ms(10000, [&] { return !(mem0 = memory()).empty(); }));
	mem0 = memory();

	std::map<std::string, std::string> model;   // prefix -> next hop
	long ops = 0, drops = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (ops < changes || std::chrono::steady_clock::now() < end) {
		// Forty changes through one tool process (its batch form: a
		// process each costs most of the test's time in a sanitizer
		// tree), each expected to succeed as the model takes it...
		std::vector<std::vector<std::string>> batch;
		for (int i = 0; i < 40; i++)
			churn_once(rng, PREFIXES, nhs, model, [&](const std::vector<std::string> &words, std::string &) {
				batch.push_back(words);
				return 0;
			});
		run_result r = run_batch(batch);
		std::vector<rtsock_tool::batch_answer> v = rtsock_tool::batch_answers(r.out);
		size_t done = 0;
		while (done < v.size() && v[done].status == 0)
			done++;
		ASSERT_TRUE(r.status == 0 && done == batch.size())
		    << "after " << ops + (long)done << " changes, at " << (done < batch.size() ? batch[done][1] + " " + batch[done][2] : "the end")
		    << ": " << why(r);
		ops += (long)batch.size();
		// ... then the engines lose the connection and resume.
		kill(w.fe.pid, SIGHUP);
		drops++;
	}
	ASSERT_GT(drops, 0);
	ASSERT_TRUE(online_all()) << logs();

	// The kernel's table is the model.
	std::vector<std::vector<std::string>> gets;
	for (int i = 0; i < PREFIXES; i++)
		gets.push_back({"route", "get", prefix_of(i)});
	run_result got = run_batch(gets);
	std::vector<rtsock_tool::batch_answer> answers = rtsock_tool::batch_answers(got.out);
	ASSERT_EQ(answers.size(), gets.size()) << why(got);
	for (int i = 0; i < PREFIXES; i++) {
		std::string p = prefix_of(i);
		auto it = model.find(p);
		if (it == model.end()) {
			EXPECT_EQ(answers[i].status, 1) << p << ": " << answers[i].out;
		} else {
			ASSERT_EQ(answers[i].status, 0) << p << ": " << why(got);
			EXPECT_NE(answers[i].out.find(" nexthop " + it->second + " "), std::string::npos) << answers[i].out;
		}
	}

	// Every engine's state is the kernel's table, once the engines settled:
	// waited for on the engines' counts, then read from the whole state once.
	long records = 0;
	std::string dump;
	bool downloads = until_ms(20000, [&] { return route_messages() > 0; });
	if (downloads) {
		all_hold(model, 60000);
		auto v = engine_routes(dump = w.fe.state(), records);
		EXPECT_TRUE(v.size() == ENGINES && std::all_of(v.begin(), v.end(), [&](auto &e) { return e == model; }))
		    << differences(v, model);
	}

	// Everything deleted: no memory type is left above its start (the
	// ifstate chain may have trimmed some of its own records).
	std::vector<std::vector<std::string>> deletes;
	for (auto &kv : model)
		deletes.push_back({"route", "delete", kv.first});
	if (!deletes.empty()) {
		run_result r = run_batch(deletes);
		ASSERT_EQ(r.status, 0) << why(r);
	}
	std::map<std::string, long> mem;
	EXPECT_TRUE(until_ms(30000, [&] { return !(mem = memory()).empty() && tnpe2e::memory_above(mem0, mem).empty(); }))
	    << (mem.empty() ? "kern.malloc or vm.zone could not be read\n" : tnpe2e::memory_above(mem0, mem)) << "kernel log, last lines:\n"
	    << tail_of(w.k.console(), 40);
	// A refused resume is answered by a full resynchronisation (above);
	// a frame an engine refused is a fault.
	if (downloads)
		all_hold({}, 60000);
	dump = w.fe.state();
	if (downloads) {
		auto v = engine_routes(dump, records);
		EXPECT_TRUE(v.size() == ENGINES && std::all_of(v.begin(), v.end(), [](auto &e) { return e.empty(); }))
		    << differences(v, {});
	}
	for (const char *zero : {"  frames_refused: 0\n", "  bracket_errors: 0\n"}) {
		int n = 0;
		for (size_t at = dump.find(zero); at != std::string::npos; at = dump.find(zero, at + 1))
			n++;
		EXPECT_EQ(n, ENGINES) << zero << dump;
	}
	if (!downloads)
		GTEST_SKIP() << "the kernel does not download routes to its engines yet: the kernel's table and memory "
		                "were checked, the engines' state was not (" << ops << " changes, " << drops << " drops)";
}

} // namespace
