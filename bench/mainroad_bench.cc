// The main road end to end: a daemon writes N route adds over a port's
// gateway through a routing socket (built as build/tools/rtsock builds
// them) on the board's kernel, whose internal Ethernet carries four
// simulated engines (fesim
// --engines 4, acknowledging); the time runs until every engine has the
// last route (each acknowledges what it is asked to at once). Counters:
// kernel memory per route (kern.malloc growth), the engines that got the
// last route. The host's own: the same adds through `ip -batch` with `ip
// monitor route` listening, in a namespace the script makes, and its FIB
// slab growth per route.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint32_t READ_MAX = 64 * 1024;
constexpr int ENGINES = 4;

std::string prefix_of(uint32_t i)
{
	return "10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24";
}

// Bytes the kernel's malloc types hold (kern.malloc's MemUse column).
long kernel_bytes(libsyscall::conn &c)
{
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(c, "kern.malloc", buf.data(), &len, nullptr, 0) != 0)
		return -1;
	long k = 0;
	for (auto &kv : malloc_rows(std::string(buf.data(), strnlen(buf.data(), len))))
		k += kv.second.kib;
	return k * 1024;
}

// Every engine's count of one of fesim's counts (its cheap query, not the
// whole state: that grows with the table).
std::vector<long> engine_counts(fesime2e::fesim_proc &fe, const std::string &key)
{
	std::vector<long> v;
	for (auto &c : fe.counts())
		v.push_back(c.count(key) ? std::stol(c[key]) : -1);
	return v;
}

// Engines that were sent at least want[i] route adds, and the last of them.
int engines_with(fesime2e::fesim_proc &fe, const std::vector<long> &want, const std::string &last)
{
	int n = 0;
	std::vector<std::map<std::string, std::string>> cs = fe.counts();
	for (size_t i = 0; i < cs.size() && i < want.size(); i++)
		if (cs[i].count("routes_added") && std::stol(cs[i]["routes_added"]) >= want[i] &&
		    cs[i]["last_route"] == last)
			n++;
	return n;
}

void BM_MainRoadRouteAdd(benchmark::State &state)
{
	const uint32_t n = (uint32_t)state.range(0);
	for (auto _ : state) {
		// The board's kernel, its TNP address given as a daemon gives it, and
		// a port with an address whose gateway the routes go through.
		fesime2e::wired_kernel w{ "", KERNEL_BIN, true };
		std::string err = w.up();
		for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" },
			 { "unit", "add", "ge-0/0/0", "0" }, { "family", "add", "ge-0/0/0", "0", "inet" },
			 { "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" },
			 { "nexthop", "add", "type", "unicast", "gateway", "192.0.2.2" } }) {
			std::string out;
			if (err.empty() && fesime2e::run_tool(std::string(BUILD_DIR) + "/tools/rtsock", w.k.sock, cmd,
					       w.wires.path + "/setup.out", &out) != 0)
				err = cmd[0] + " " + cmd[1] + ": " + out;
		}
		if (!err.empty()) {
			state.SkipWithError(err.c_str());
			return;
		}
		w.start_fesim({ "--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--quiet" });
		bool online = tnpe2e::within_ms(15000, [&] {
			int k = 0;
			for (auto &c : w.fe.counts())
				k += c["peer_state"] == "Online";
			return k == ENGINES;
		});
		if (!online) {
			state.SkipWithError("the engines did not come online");
			return;
		}
		uint32_t fd = w.c.call(CALL_socket, { arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET),
			arg::value_of(0) }).rv0;
		long bytes0 = kernel_bytes(w.c);
		std::vector<long> want = engine_counts(w.fe, "routes_added");
		for (long &x : want)
			x += n;
		rts_arena a;
		std::vector<uint8_t> msg, reply(READ_MAX);
		auto start = std::chrono::steady_clock::now();
		for (uint32_t i = 0; i < n; i++) {
			rts_request rq;
			std::string why;
			a.reset();
			if (!rts_parse_request({ "route", "add", prefix_of(i), "gateway", "192.0.2.2" }, rq, why) ||
			    !rts_build(rq, a, msg)) {
				state.SkipWithError("cannot build the route request");
				return;
			}
			int e = w.c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
				arg::value_of((uint32_t)msg.size()) }).error;
			if (e != 0) {
				state.SkipWithError((std::string("the kernel refused a route: ") + libsyscall::strerror(e)).c_str());
				return;
			}
			while (w.c.call(CALL_recvfrom, { arg::value_of(fd), arg::out(reply.data(), READ_MAX),
				arg::value_of(READ_MAX), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) })
				   .error == 0)
				;
		}
		auto written = std::chrono::steady_clock::now();
		// Until the last engine has the last route (or it plainly never comes).
		int got = 0;
		std::string last = prefix_of(n - 1);
		tnpe2e::within_ms(30000, [&] { return (got = engines_with(w.fe, want, last)) == ENGINES; });
		auto end = std::chrono::steady_clock::now();
		long bytes1 = kernel_bytes(w.c);
		using secs = std::chrono::duration<double>;
		double t = got == ENGINES ? secs(end - start).count() : secs(written - start).count();
		state.SetIterationTime(t);
		state.counters["routes_per_s"] = (double)n / t;
		state.counters["engines_with_last"] = got;
		state.counters["kernel_bytes_per_route"] = (double)(bytes1 - bytes0) / (double)n;
		state.counters["kernel_only_routes_per_s"] = (double)n / secs(written - start).count();
	}
}

// Bytes the host's IPv4 FIB slab caches hold (all namespaces), or -1.
long host_fib_slab_bytes()
{
	FILE *f = fopen("/proc/slabinfo", "r");
	if (f == nullptr)
		return -1;
	char line[512], name[64];
	long sum = 0, active = 0, total = 0, size = 0;
	while (fgets(line, sizeof(line), f) != nullptr)
		if (sscanf(line, "%63s %ld %ld %ld", name, &active, &total, &size) == 4 &&
		    (strcmp(name, "ip_fib_alias") == 0 || strcmp(name, "ip_fib_trie") == 0))
			sum += active * size;
	fclose(f);
	return sum;
}

// The routing-socket benchmark's host script: the same prefixes through
// ip -batch with ip monitor route listening, in a namespace of its own.
void BM_LinuxIpBatchMainRoad(benchmark::State &state)
{
	std::string cmd = std::string(BENCH_DIR) + "/rtsock_tool_linux.sh " + std::to_string(state.range(0));
	for (auto _ : state) {
		long slab0 = host_fib_slab_bytes();
		FILE *p = popen(cmd.c_str(), "r");
		char line[512] = {};
		if (p == nullptr || fgets(line, sizeof(line), p) == nullptr) {
			if (p != nullptr)
				pclose(p);
			state.SkipWithError("the ip script gave no result");
			return;
		}
		long slab1 = host_fib_slab_bytes();   // before pclose: the namespace goes at the script's end
		int st = pclose(p);
		unsigned long n = 0, seen = 0;
		double secs = 0;
		if (st != 0 || sscanf(line, "routes %lu seconds %lf seen %lu", &n, &secs, &seen) != 3) {
			state.SkipWithError(line);
			return;
		}
		state.SetIterationTime(secs);
		state.counters["routes_per_s"] = (double)n / secs;
		state.counters["monitor_seen"] = (double)seen;
		if (slab0 >= 0)
			state.counters["slab_bytes_per_route"] = (double)(slab1 - slab0) / (double)n;
	}
}

} // namespace

BENCHMARK(BM_MainRoadRouteAdd)->Name("mainroad/route_add/4_engines")->Arg(2000)->Arg(20000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LinuxIpBatchMainRoad)->Name("linux/ip_batch_monitor/route_add")->Arg(2000)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
