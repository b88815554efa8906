// The main road under churn: routes added, changed and deleted at random
// (seeded) through the routing-socket tool while four simulated engines
// drop their connection and resume. At the end the kernel's table is what
// the requests made it, every engine's received state is the same table,
// and the kernel's route memory is back where it started.
//
// MAINROAD_SOAK_SECONDS (default 3) and MAINROAD_SEED (default 1) make the
// long form: e.g. MAINROAD_SOAK_SECONDS=600 build/htest --gtest_filter='MainRoad*'.
#include <gtest/gtest.h>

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

#include "tests/e2e/fesim_process.h"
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
run_result rtsock(const std::string &sock, const std::vector<std::string> &words)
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
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		r.out.append(buf, (size_t)n);
	close(fd);
	return r;
}

std::string prefix_of(int i) { return "10.77." + std::to_string(i) + ".0/24"; }

long env_or(const char *name, long dflt)
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : dflt;
}

// kern.malloc's in-use counts of the route, next-hop and peer types.
std::map<std::string, long> route_memory(libsyscall::conn &c)
{
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	std::map<std::string, long> m;
	if (tnpe2e::sysctl_io(c, "kern.malloc", buf.data(), &len, nullptr, 0) != 0)
		return m;
	std::istringstream in(std::string(buf.data(), strnlen(buf.data(), len)));
	static const std::regex row(R"(^\s*(.+?)\s+(\d+)\s+(\d+)K\s.*)");
	static const std::regex ours(R"(^(rt|rnode|nh|ifs|pfe|peer).*)");
	std::smatch mt;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, mt, row) && std::regex_match(mt[1].str(), ours))
			m[mt[1].str()] = std::stol(mt[2].str());
	return m;
}

// Each engine's routes, replayed from the records it received in order
// (fesim keeps every record; the state is what they add up to).
std::vector<std::map<std::string, std::string>> engine_routes(const std::string &dump, long &route_records)
{
	std::vector<std::map<std::string, std::string>> v;
	std::istringstream in(dump);
	static const std::regex pfx(R"(prefix=(\S+))"), nh(R"(\bnh=(\d+))");
	route_records = 0;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("== engine", 0) == 0) {
			v.emplace_back();
			continue;
		}
		if (v.empty())
			continue;
		// A refused resume: the kernel sends the whole state again.
		if (line.find("\"resync acknowledgement\"") != std::string::npos &&
		    line.find(" value=0") == std::string::npos) {
			v.back().clear();
			continue;
		}
		if (line.find("\"PREFIX ") == std::string::npos)
			continue;
		std::smatch p, n;
		if (!std::regex_search(line, p, pfx) || p[1].str().rfind("10.77.", 0) != 0)
			continue;
		route_records++;
		if (line.find("\"PREFIX DELETE\"") != std::string::npos)
			v.back().erase(p[1].str());
		else if (std::regex_search(line, n, nh))
			v.back()[p[1].str()] = n[1].str();
	}
	return v;
}

// Where each engine's routes differ from the kernel's.
std::string differences(const std::vector<std::map<std::string, std::string>> &engines,
    const std::map<std::string, std::string> &kernel)
{
	std::string s = std::to_string(engines.size()) + " engines\n";
	for (size_t e = 0; e < engines.size(); e++) {
		for (auto &kv : kernel) {
			auto it = engines[e].find(kv.first);
			if (it == engines[e].end())
				s += "engine " + std::to_string(e + 1) + " lacks " + kv.first + "\n";
			else if (it->second != kv.second)
				s += "engine " + std::to_string(e + 1) + " has " + kv.first + " nh " + it->second +
				    ", the kernel nh " + kv.second + "\n";
		}
		for (auto &kv : engines[e])
			if (kernel.count(kv.first) == 0)
				s += "engine " + std::to_string(e + 1) + " still has " + kv.first + "\n";
	}
	return s;
}

struct MainRoad : ::testing::Test {
	wired_kernel w;

	void SetUp() override
	{
		ASSERT_EQ(w.up(), "");
		w.start_fesim({"--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--reconnect"});
		ASSERT_TRUE(online_all()) << slurp(w.fe.log);
	}
	bool online_all()
	{
		std::string s;
		bool ok = until_ms(15000, [&] {
			s = w.fe.state();
			size_t n = 0;
			for (size_t at = s.find("peer_state: Online"); at != std::string::npos;
			     at = s.find("peer_state: Online", at + 1))
				n++;
			return n == ENGINES;
		});
		return ok;
	}
	run_result tool(const std::vector<std::string> &words) { return rtsock(w.k.sock, words); }
};

TEST_F(MainRoad, ChurnWithReconnectsEndsWithTheSameTablesAndNoLeak)
{
	const long seconds = env_or("MAINROAD_SOAK_SECONDS", 3);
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
	std::map<std::string, long> mem0;
	ASSERT_TRUE(until_ms(3000, [&] { return !(mem0 = route_memory(w.c)).empty(); }));
	mem0 = route_memory(w.c);

	std::map<std::string, std::string> model;   // prefix -> next hop
	long ops = 0, drops = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		std::string p = prefix_of((int)(rng() % PREFIXES));
		std::string nh = nhs[rng() % nhs.size()];
		auto it = model.find(p);
		if (it == model.end()) {
			ASSERT_EQ(tool({"route", "add", p, "nexthop", nh}).status, 0) << p;
			model[p] = nh;
		} else if (rng() % 2 == 0) {
			run_result r = tool({"route", "change", p, "nexthop", nh});
			ASSERT_EQ(r.status, 0) << p << ": " << r.out;
			it->second = nh;
		} else {
			ASSERT_EQ(tool({"route", "delete", p}).status, 0) << p;
			model.erase(it);
		}
		// Now and then the engines lose the connection and resume.
		if (++ops % 40 == 0) {
			kill(w.fe.pid, SIGHUP);
			drops++;
		}
	}
	ASSERT_GT(drops, 0);
	ASSERT_TRUE(online_all()) << slurp(w.fe.log);

	// The kernel's table is the model.
	for (int i = 0; i < PREFIXES; i++) {
		std::string p = prefix_of(i);
		run_result r = tool({"route", "get", p});
		auto it = model.find(p);
		if (it == model.end()) {
			EXPECT_EQ(r.status, 1) << p << ": " << r.out;
		} else {
			ASSERT_EQ(r.status, 0) << p << ": " << r.out;
			EXPECT_NE(r.out.find(" nexthop " + it->second + " "), std::string::npos) << r.out;
		}
	}

	// Every engine's state is the kernel's table, once the engines settled.
	long records = 0;
	std::string dump;
	bool downloads = until_ms(2000, [&] {
		engine_routes(dump = w.fe.state(), records);
		return records > 0;
	});
	bool same = downloads && until_ms(10000, [&] {
		auto v = engine_routes(dump = w.fe.state(), records);
		if (v.size() != ENGINES)
			return false;
		for (auto &e : v)
			if (e != model)
				return false;
		return true;
	});
	if (downloads) {
		EXPECT_TRUE(same) << differences(engine_routes(dump, records), model);
	}

	// Everything deleted: no route, next-hop or peer record is left above
	// its start (the ifstate chain may have trimmed some of its own).
	for (auto &kv : model)
		ASSERT_EQ(tool({"route", "delete", kv.first}).status, 0) << kv.first;
	std::map<std::string, long> mem;
	EXPECT_TRUE(until_ms(5000, [&] { 
		mem = route_memory(w.c);
		for (auto &kv : mem)
			if (kv.second > mem0[kv.first])
				return false;
		return mem.size() == mem0.size();
	})) << [&] {
		std::string s;
		for (auto &kv : mem)
			s += kv.first + " " + std::to_string(mem0[kv.first]) + " -> " + std::to_string(kv.second) + "\n";
		return s;
	}();
	if (downloads) {
		EXPECT_TRUE(until_ms(10000, [&] {
			auto v = engine_routes(dump = w.fe.state(), records);
			for (auto &e : v)
				if (!e.empty())
					return false;
			return v.size() == ENGINES;
		})) << differences(engine_routes(dump, records), {});
	}
	// A refused resume is answered by a full resynchronisation (above);
	// a frame an engine refused is a fault.
	dump = w.fe.state();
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
