// The main road end to end: a daemon writes N route adds over a port's
// gateway through a routing socket (built as build/tools/rtsock builds
// them) on the board's kernel, whose internal Ethernet carries four
// simulated engines (fesim
// --engines 4, acknowledging); the time runs until every engine has the
// last route (each acknowledges what it is asked to at once). Counters:
// kernel memory per route (kern.malloc growth; the types that grew are
// printed), the kernel's and the engines' processor time per route (and the
// simulated processor's busy time, without its idle spinning), the
// kernel map's size and the most routes the kernel takes, the engines that
// got the last route. The host's own: the same adds through `ip -batch` with `ip
// monitor route` listening, in a namespace the script makes, and its FIB
// slab growth per route. The daemon reads its socket as a daemon does,
// now and then and for what is there: a route add is answered by the
// write's own result, not by a message. At a million routes the board gets
// the most memory and a kernel map that holds them (the default map holds
// about a quarter of a million). Beside it, an engine's resynchronisation
// of ports and filtered VLAN units, and 10^4 class-of-service bindings, each
// against the time of 10^4 routes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/host_script.h"
#include "bench/proc_cpu.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/tnp_pair.h"
#include "sys/netcos/cos_wire.h"
#include "tools/rtsock/rtsock_cmd.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint32_t READ_MAX = 64 * 1024;
constexpr int ENGINES = 4;
// The daemon drains its socket after this many writes.
constexpr uint32_t READ_EVERY = 64;
// Past this many routes the default kernel map cannot hold them.
constexpr uint32_t DEFAULT_MAP_ROUTES = 100000;
// 576 MiB: what the kernel's address space leaves for the kernel map beside
// the buffer, pager, exec and pipe maps of a 1024 MB board (640 MiB no
// longer fits and the kernel stops at boot).
// MAINROAD_KERNEL names another kernel binary, so two kernels can be timed in
// turns by the same program.
const char *kernel_bin()
{
	const char *k = getenv("MAINROAD_KERNEL");
	return k != nullptr && *k != '\0' ? k : KERNEL_BIN;
}

const std::vector<std::string> BIG_MAP = { "--memory", "1024", "--env", "vm.kmem_size=603979776" };

// 10.x.y.0/24 for the first 65536, then 11.x.y.0/24 and on (as the host's
// script makes them).
std::string prefix_of(uint32_t i)
{
	return std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
	    ".0/24";
}

// A host process's counts from /proc: processor time (user and system, in
// seconds) and minor page faults.
struct host_use {
	double cpu = 0;
	double faults = 0;
};
host_use host_use_of(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t at = stat.rfind(')');
	host_use u;
	if (at == std::string::npos)
		return u;
	std::istringstream in(stat.substr(at + 2));
	std::string f;
	for (int i = 3; i <= 15 && in >> f; i++)
		if (i == 10)
			u.faults = std::stod(f);
		else if (i == 14 || i == 15)
			u.cpu += std::stod(f) / (double)sysconf(_SC_CLK_TCK);
	return u;
}

// An unsigned long the kernel reports, or 0.
double kernel_ulong(libsyscall::conn &c, const char *name)
{
	uint64_t v = 0;
	uint32_t len = sizeof(v);
	return tnpe2e::sysctl_io(c, name, &v, &len, nullptr, 0) == 0 ? (double)(len == 4 ? (uint32_t)v : v) : 0;
}

// A text the kernel reports ("" when it cannot be read).
std::string sysctl_text(libsyscall::conn &c, const char *name)
{
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(c, name, buf.data(), &len, nullptr, 0) != 0)
		return "";
	return std::string(buf.data(), strnlen(buf.data(), len));
}

std::map<std::string, malloc_row> kernel_types(libsyscall::conn &c) { return malloc_rows(sysctl_text(c, "kern.malloc")); }

// Every zone's items held (used and free) times its item size, from vm.zone.
std::map<std::string, double> zone_bytes(libsyscall::conn &c)
{
	std::map<std::string, double> m;
	std::istringstream in(sysctl_text(c, "vm.zone"));
	for (std::string line; std::getline(in, line);) {
		size_t colon = line.find(':');
		unsigned long size = 0, limit = 0, used = 0, nfree = 0;
		if (colon != std::string::npos &&
		    sscanf(line.c_str() + colon + 1, "%lu, %lu, %lu, %lu", &size, &limit, &used, &nfree) == 4)
			m[line.substr(0, colon)] = (double)size * (double)(used + nfree);
	}
	return m;
}

long bytes_of(const std::map<std::string, malloc_row> &m)
{
	long k = 0;
	for (auto &kv : m)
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

// Engines that hold at least want[i] routes, the last one sent among them.
int engines_with(fesime2e::fesim_proc &fe, const std::vector<long> &want, const std::string &last)
{
	int n = 0;
	// Asked often: the moment the last engine has it ends the time.
	std::vector<std::map<std::string, std::string>> cs = fe.counts(2000, 1);
	for (size_t i = 0; i < cs.size() && i < want.size(); i++)
		if (cs[i].count("routes_held") && std::stol(cs[i]["routes_held"]) >= want[i] &&
		    cs[i]["last_route"] == last)
			n++;
	return n;
}

// Engines that hold every one of the n routes (whatever else they hold).
int engines_holding_all(fesime2e::fesim_proc &fe, uint32_t n)
{
	std::map<std::string, std::string> all;
	for (uint32_t i = 0; i < n; i++)
		all[prefix_of(i)] = "*";
	int k = 0;
	// fesim reads and compares the whole set: a few seconds at a million.
	for (auto &c : fe.counts_against(all, "", 0, 60000))
		k += c["expect_missing"] == "0";
	return k;
}

// The kernel's memory per route by route count, and the host's FIB slab
// growth per route (the largest of a size's runs), compared at the end.
std::map<uint32_t, double> kernel_bytes_at, host_slab_at;

// The message the routing-socket tool builds for this prefix's add is msg.
bool same_as_text(const std::vector<uint8_t> &msg, const std::string &prefix)
{
	rts_request rq;
	rts_arena a;
	std::string why;
	std::vector<uint8_t> m;
	return rts_parse_request({ "route", "add", prefix, "gateway", "192.0.2.2" }, rq, why) && rts_build(rq, a, m) &&
	    m == msg;
}

void BM_MainRoadRouteAdd(benchmark::State &state)
{
	const uint32_t n = (uint32_t)state.range(0);
	for (auto _ : state) {
		// The board's kernel, its TNP address given as a daemon gives it, and
		// a port with an address whose gateway the routes go through.
		bool big = n > DEFAULT_MAP_ROUTES;
		fesime2e::wired_kernel w{ "", kernel_bin(), true, big ? BIG_MAP : std::vector<std::string>{} };
		std::string err = w.up();
		if (err.empty())
			err = w.gateway_up();
		if (!err.empty()) {
			state.SkipWithError(err.c_str());
			return;
		}
		w.start_fesim({ "--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--quiet", "--no-route-records" });
		bool online = wait_until(15000, [&] {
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
		std::map<std::string, malloc_row> types0 = kernel_types(w.c);
		std::map<std::string, double> zones0 = zone_bytes(w.c);
		host_use k0 = host_use_of(w.k.pid), f0 = host_use_of(w.fe.pid);
		double busy0 = kernel_busy_seconds(w.c);
		double map_free0 = kernel_ulong(w.c, "vm.kmem_map_free");
		long bytes0 = bytes_of(types0);
		std::vector<long> want = engine_counts(w.fe, "routes_held");
		for (long &x : want)
			x += n;
		rts_arena a;
		std::vector<uint8_t> msg, reply(READ_MAX);
		long replies = 0;
		auto drain = [&] {
			while (w.c.call(CALL_recvfrom, { arg::value_of(fd), arg::out(reply.data(), READ_MAX),
				arg::value_of(READ_MAX), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) })
				   .error == 0)
				replies++;
		};
		auto start = std::chrono::steady_clock::now();
		// A daemon holds its routes, not their text: the request is read
		// once and each route's prefix set in it (the first few checked
		// against the text's own).
		rts_request rq;
		std::string why;
		if (!rts_parse_request({ "route", "add", prefix_of(0), "gateway", "192.0.2.2" }, rq, why)) {
			state.SkipWithError(("cannot read the route request: " + why).c_str());
			return;
		}
		rts_addr &dest = std::get<rts_route_req>(rq.obj).dest;
		for (uint32_t i = 0; i < n; i++) {
			dest.bytes[0] = (uint8_t)(10 + (i >> 16));
			dest.bytes[1] = (uint8_t)(i >> 8);
			dest.bytes[2] = (uint8_t)i;
			a.reset();
			if (!rts_build(rq, a, msg) || (i < 4 && !same_as_text(msg, prefix_of(i)))) {
				state.SkipWithError("cannot build the route request");
				return;
			}
			int e = w.c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
				arg::value_of((uint32_t)msg.size()) }).error;
			if (e != 0) {
				state.SkipWithError((std::string("the kernel refused a route: ") + libsyscall::strerror(e)).c_str());
				return;
			}
			if (i % READ_EVERY == READ_EVERY - 1)
				drain();
		}
		drain();
		auto written = std::chrono::steady_clock::now();
		// Until the last engine has the last route (or it plainly never comes).
		int got = 0;
		std::string last = prefix_of(n - 1);
		wait_until(30000, [&] { return (got = engines_with(w.fe, want, last)) == ENGINES; }, 1);
		auto end = std::chrono::steady_clock::now();
		host_use k1 = host_use_of(w.k.pid), f1 = host_use_of(w.fe.pid);
		double busy1 = kernel_busy_seconds(w.c);
		double kcpu = k1.cpu - k0.cpu, fcpu = f1.cpu - f0.cpu;
		std::map<std::string, malloc_row> types1 = kernel_types(w.c);
		long bytes1 = bytes_of(types1);
		for (auto &kv : zone_bytes(w.c)) {
			double per = (kv.second - zones0[kv.first]) / n;
			if (per >= 1)
				fprintf(stderr, "  %u routes: zone %-12s %6.1f bytes of items per route\n", n, kv.first.c_str(), per);
		}
		// Where the bytes went: the types that grew by a byte a route or more.
		for (auto &kv : types1) {
			malloc_row b = types0[kv.first];
			double per = (double)(kv.second.kib - b.kib) * 1024 / n;
			if (per >= 1)
				fprintf(stderr, "  %u routes: %-12s %6.1f bytes %5.2f blocks per route\n", n, kv.first.c_str(), per,
				    (double)(kv.second.inuse - b.inuse) / n);
		}
		using secs = std::chrono::duration<double>;
		double t = got == ENGINES ? secs(end - start).count() : secs(written - start).count();
		state.SetIterationTime(t);
		state.counters["routes_per_s"] = (double)n / t;
		state.counters["engines_with_last"] = got;
		state.counters["engines_holding_all"] = engines_holding_all(w.fe, n);
		state.counters["kernel_bytes_per_route"] = kernel_bytes_at[n] = (double)(bytes1 - bytes0) / (double)n;
		state.counters["kernel_only_routes_per_s"] = (double)n / secs(written - start).count();
		state.counters["replies_per_route"] = (double)replies / n;
		// The kernel process's processor time (every thread: system calls,
		// bridge, engine download) and the engines', per route.
		state.counters["kernel_cpu_us_per_route"] = kcpu * 1e6 / n;
		state.counters["fesim_cpu_us_per_route"] = fcpu * 1e6 / n;
		// The simulated processor's own busy time (its ticks), per route.
		if (busy0 >= 0 && busy1 >= busy0)
			state.counters["kernel_busy_us_per_route"] = (busy1 - busy0) * 1e6 / n;
		state.counters["kernel_host_faults_per_route"] = (k1.faults - k0.faults) / n;
		// The kernel map: what a route takes of it (pages of the zones, not
		// only the blocks), and how many such routes fit before the route
		// adds are refused for want of it (below a sixteenth or 20 MiB free).
		double kmem = kernel_ulong(w.c, "vm.kmem_size"), map_per = (map_free0 - kernel_ulong(w.c, "vm.kmem_map_free")) / n;
		double reserve = kmem / 16 < 20 * 1048576.0 ? kmem / 16 : 20 * 1048576.0;
		state.counters["kmem_size"] = kmem;
		state.counters["kmem_map_bytes_per_route"] = map_per;
		double max_routes = kernel_ulong(w.c, "net.rt_pfe_veto_max_routes");
		state.counters["max_routes"] = max_routes;
		if (map_per > 0 && !big) {
			double holds = (double)n + (map_free0 - map_per * n - reserve) / map_per;
			state.counters["routes_the_map_holds"] = holds;
			// The veto's limit is what the platform promises: the default
			// map should fill only past it.
			fprintf(stderr, "  %u routes: the default map (%.0f bytes) holds %.0f routes of %.1f bytes, the route limit is %.0f (goal: at least the limit, %s)\n",
			    n, kmem, holds, map_per, max_routes, holds >= max_routes ? "met" : "missed");
			// The summary takes each size's first repetition.
			static std::map<uint32_t, bool> summarised;
			if (!summarised[n]) {
				summarised[n] = true;
				std::string what = std::to_string(n) + " routes: routes the kernel map holds / the route limit";
				bench_summary(what.c_str(), max_routes > 0 ? holds / max_routes : -1, "at least 1",
				    max_routes <= 0 ? "no figures" : holds >= max_routes ? "met" : "missed");
			}
		}
	}
}

// The port resynchronisation: 48 ports (ge-0/0/0 to ge-0/0/47, each with
// a unit) and 4,000 units of the VLAN device, each with an IPv6 address and
// so a MAC filter of its own solicited-node group (and the all-nodes group
// they share), written through the routing socket before any engine is
// there; then one engine connects and asks for its resynchronisation, and
// the time runs from its request until it has acknowledged the last record
// the kernel sent before its resync acknowledgement (fesim's resync_us:
// the engine's own clock, so its start and connection do not count).
constexpr int SYNC_PORTS = 48;
constexpr int SYNC_UNITS = 4000;

// A routing-socket request from its words (as build/tools/rtsock reads
// them) written on fd: "" or why it failed.
std::string rts_write(libsyscall::conn &c, uint32_t fd, const std::vector<std::string> &words)
{
	rts_request rq;
	rts_arena a;
	std::string why;
	std::vector<uint8_t> msg;
	if (words[0] == "cos" && words.size() > 1 && words[1] != "fqstats" && words[1] != "voqstats"
		? !rts_parse_cos(words, msg, why)
		: (!rts_parse_request(words, rq, why) || !rts_build(rq, a, msg)))
		return "cannot build \"" + words[0] + " " + words[1] + "\": " + why;
	int e = c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
		arg::value_of((uint32_t)msg.size()) }).error;
	return e == 0 ? "" : words[0] + " " + words[1] + " " + words[2] + ": " + libsyscall::strerror(e);
}

std::string hex_of(uint32_t v)
{
	char b[16];
	snprintf(b, sizeof(b), "%x", v);
	return b;
}

// A daemon's routing socket on the board's kernel: requests written from
// their words (the first failure kept in err, with the request's last
// word), the socket read now and then for what is there, as on the main
// road.
struct daemon_socket {
	libsyscall::conn &c;
	std::string err;
	uint32_t fd = 0, written = 0;
	long replies = 0;
	std::vector<uint8_t> reply = std::vector<uint8_t>(READ_MAX);
	daemon_socket(libsyscall::conn &conn, const std::string &up_err) : c(conn), err(up_err)
	{
		if (err.empty())
			fd = c.call(CALL_socket, { arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0) })
				 .rv0;
	}
	void drain()
	{
		while (c.call(CALL_recvfrom, { arg::value_of(fd), arg::out(reply.data(), READ_MAX), arg::value_of(READ_MAX),
			arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) })
			   .error == 0)
			replies++;
	}
	void put(const std::vector<std::string> &words)
	{
		if (!err.empty())
			return;
		if (!(err = rts_write(c, fd, words)).empty())
			err += " (" + words.back() + ")";
		if (++written % READ_EVERY == 0)
			drain();
	}
	// One message as built: 0 or the write's error.
	int write(const std::vector<uint8_t> &msg)
	{
		int e = c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
			arg::value_of((uint32_t)msg.size()) }).error;
		if (++written % READ_EVERY == 0)
			drain();
		return e;
	}
};

void BM_PortResync(benchmark::State &state)
{
	for (auto _ : state) {
		fesime2e::wired_kernel w{ "", kernel_bin(), true };
		daemon_socket d(w.c, w.up());
		auto put = [&](const std::vector<std::string> &words) { d.put(words); };
		for (int p = 0; p < SYNC_PORTS; p++) {
			std::string port = "ge-0/0/" + std::to_string(p);
			char mac[32];
			snprintf(mac, sizeof(mac), "00:00:5e:00:53:%02x", p + 1);
			put({ "device", "add", port, "lladdr", mac, "link", "up" });
			put({ "unit", "add", port, "0" });
		}
		put({ "device", "add", "vlan", "lladdr", "00:00:5e:00:53:f0" });
		for (int u = 1; u <= SYNC_UNITS; u++) {
			std::string unit = std::to_string(u);
			put({ "unit", "add", "vlan", unit });
			put({ "family", "add", "vlan", unit, "inet6" });
			put({ "address", "add", "vlan", unit, "inet6", "2001:db8:" + hex_of(u) + "::" + hex_of(u) + "/64" });
		}
		if (!d.err.empty()) {
			state.SkipWithError(d.err.c_str());
			return;
		}
		host_use k0 = host_use_of(w.k.pid);
		double busy0 = kernel_busy_seconds(w.c);
		w.start_fesim({ "--engines", "1", "--index", "0", "--slot", "0", "--quiet" });
		std::map<std::string, std::string> c;
		bool done = wait_until(120000, [&] {
			std::vector<std::map<std::string, std::string>> cs = w.fe.counts(2000, 10);
			if (cs.empty())
				return false;
			c = cs[0];
			return c["peer_state"] == "Online" && c.count("resync_us") && std::stol(c["resync_us"]) >= 0;
		}, 10);
		if (!done) {
			state.SkipWithError("the engine's resynchronisation did not end");
			return;
		}
		host_use k1 = host_use_of(w.k.pid), f1 = host_use_of(w.fe.pid);
		double busy1 = kernel_busy_seconds(w.c);
		double t = std::stod(c["resync_us"]) / 1e6;
		state.SetIterationTime(t);
		state.counters["records_per_s"] = std::stod(c["messages_rx"]) / t;
		// Every unit's own group reached the engine as a filter add.
		std::istringstream st(w.fe.state());
		long adds = 0;
		for (std::string line; std::getline(st, line);) {
			adds += line.find("\"MAC filter\"") != std::string::npos && line.find(" op=0x11 ") != std::string::npos &&
			    line.find(" mac=33:33:ff:") != std::string::npos;
			// The records the engine took, and the copies it was sent of
			// records it had (each ACK that leaves some outstanding has the
			// kernel send the oldest again).
			long v = 0;
			if (sscanf(line.c_str(), "  records_rx: %ld", &v) == 1)
				state.counters["rdp_records"] = (double)v;
			else if (sscanf(line.c_str(), "  rdp_not_acceptable: %ld", &v) == 1)
				state.counters["rdp_records_again"] = (double)v;
			else if (sscanf(line.c_str(), "  record_bytes_rx: %ld", &v) == 1)
				state.counters["rdp_record_bytes"] = (double)v;
			else if (sscanf(line.c_str(), "  rdp_acks_sent: %ld", &v) == 1)
				state.counters["rdp_acks"] = (double)v;
		}
		state.counters["solicited_filter_adds"] = (double)adds;
		if (adds < SYNC_UNITS) {
			state.SkipWithError(("the engine got " + std::to_string(adds) + " of the units' filters").c_str());
			return;
		}
		// What the engine was sent: every unit and every filter.
		state.counters["messages_rx"] = c.count("messages_rx") ? std::stod(c["messages_rx"]) : -1;
		for (auto &kv : c)
			if (kv.first.rfind("records.", 0) == 0)
				state.counters[kv.first] = std::stod(kv.second);
		// How the frames went each way: through the rings, as datagrams,
		// and the wake-ups each side sent.
		for (const char *k : { "ring_frames", "datagrams", "wakeups", "ring_tx", "wakeups_tx" })
			if (c.count(k))
				state.counters[std::string("wire.") + k] = std::stod(c[k]);
		state.counters["kernel_cpu_s"] = k1.cpu - k0.cpu;
		state.counters["fesim_cpu_s"] = f1.cpu;
		if (busy0 >= 0 && busy1 >= busy0)
			state.counters["kernel_busy_s"] = busy1 - busy0;
	}
}

// Class of service on the main road: 10^4 classifier bindings (units 1 to
// 2,500 of the VLAN device, each bound to four tables of class types 1 to
// 4) written through the routing socket while four engines are online,
// timed until every engine holds the records of the last binding. The
// units, the tables and the global parameters the records wait for are
// made before the engines come; a policer of the last unit, written after
// the last binding, marks the end of the stream at each engine (the
// bindings are records the engines consume, the policer a message each of
// them keeps).
constexpr uint32_t COS_BINDINGS = 10000, COS_TYPES = 4, COS_UNITS = COS_BINDINGS / COS_TYPES;

// The unit's index, or 0, read back as a daemon reads it.
uint32_t unit_index(fesime2e::wired_kernel &w, const std::string &dev, uint32_t unit)
{
	std::string out;
	if (fesime2e::run_tool(std::string(BUILD_DIR) + "/tools/rtsock", w.k.sock, { "unit", "get", dev, std::to_string(unit) },
		w.wires.path + "/get.out", &out) != 0)
		return 0;
	size_t at = out.find(" index ");
	return at == std::string::npos ? 0 : (uint32_t)strtoul(out.c_str() + at + 7, nullptr, 10);
}

void BM_CosBindings(benchmark::State &state)
{
	for (auto _ : state) {
		fesime2e::wired_kernel w{ "", kernel_bin(), true };
		daemon_socket d(w.c, w.up());
		auto put = [&](const std::vector<std::string> &words) { d.put(words); };
		auto drain = [&] { d.drain(); };
		std::string &err = d.err;
		put({ "device", "add", "vlan", "lladdr", "00:00:5e:00:53:f0" });
		for (uint32_t u = 1; u <= COS_UNITS; u++)
			put({ "unit", "add", "vlan", std::to_string(u) });
		put({ "cos", "global", "add", "tri-color", "1", "entries", "100:1:2" });
		for (uint32_t t = 1; t <= COS_TYPES; t++)
			put({ "cos", "classifier", "add", "table", std::to_string(6 + t), "type", std::to_string(t), "entries",
			    "1:2:3,4:5:6" });
		drain();
		// A fresh kernel numbers the units in order; the daemon's requests
		// name them by index.
		uint32_t first = err.empty() ? unit_index(w, "vlan", 1) : 0, last = unit_index(w, "vlan", COS_UNITS);
		if (err.empty() && (first == 0 || last != first + COS_UNITS - 1))
			err = "the units' indexes are not " + std::to_string(first) + " on";
		if (!err.empty()) {
			state.SkipWithError(err.c_str());
			return;
		}
		w.start_fesim({ "--engines", std::to_string(ENGINES), "--index", "1", "--slot", "0", "--quiet", "--no-route-records" });
		bool ready = wait_until(120000, [&] {
			int k = 0;
			for (auto &c : w.fe.counts(2000, 10))
				k += c["peer_state"] == "Online" && c.count("resync_us") && std::stol(c["resync_us"]) >= 0;
			return k == ENGINES;
		}, 10);
		if (!ready) {
			state.SkipWithError("the engines did not come online");
			return;
		}
		host_use k0 = host_use_of(w.k.pid), f0 = host_use_of(w.fe.pid);
		double busy0 = kernel_busy_seconds(w.c);
		auto start = std::chrono::steady_clock::now();
		std::string why;
		std::vector<uint8_t> msg;
		if (!rts_parse_cos({ "cos", "classifier", "add", "unit", std::to_string(first), "table", "7", "type", "1" }, msg,
			why) || msg.size() < COS_CLASS_LEN) {
			state.SkipWithError(("cannot build the binding request: " + why).c_str());
			return;
		}
		// A daemon keeps its request and sets each unit's index, table and
		// class type in it.
		for (uint32_t i = 0; i < COS_BINDINGS && err.empty(); i++) {
			const uint32_t ifl = first + i / COS_TYPES;
			const uint16_t type = (uint16_t)(1 + i % COS_TYPES), table = (uint16_t)(6 + type);
			// The routing socket's host order.
			memcpy(msg.data() + COS_CLASS_IFL, &ifl, 4);
			memcpy(msg.data() + COS_CLASS_ID, &table, 2);
			memcpy(msg.data() + COS_CLASS_TYPE, &type, 2);
			if (int e = d.write(msg))
				err = std::string("the kernel refused a binding: ") + libsyscall::strerror(e);
		}
		put({ "cos", "policer", "add", "unit", std::to_string(last), "bandwidth", "1000", "burst", "100" });
		drain();
		auto wrote = std::chrono::steady_clock::now();
		if (!err.empty()) {
			state.SkipWithError(err.c_str());
			return;
		}
		int got = 0;
		wait_until(60000, [&] {
			got = 0;
			for (auto &c : w.fe.counts(2000, 1))
				got += c.count("records.cos") && std::stol(c["records.cos"]) >= 1;
			return got == ENGINES;
		}, 1);
		auto end = std::chrono::steady_clock::now();
		host_use k1 = host_use_of(w.k.pid), f1 = host_use_of(w.fe.pid);
		double busy1 = kernel_busy_seconds(w.c);
		if (got != ENGINES) {
			state.SkipWithError("the engines did not all get the last unit's records");
			return;
		}
		using secs = std::chrono::duration<double>;
		double t = secs(end - start).count();
		state.SetIterationTime(t);
		state.counters["bindings_per_s"] = COS_BINDINGS / t;
		state.counters["kernel_only_bindings_per_s"] = COS_BINDINGS / secs(wrote - start).count();
		state.counters["kernel_cpu_us_per_binding"] = (k1.cpu - k0.cpu) * 1e6 / COS_BINDINGS;
		state.counters["fesim_cpu_us_per_binding"] = (f1.cpu - f0.cpu) * 1e6 / COS_BINDINGS;
		if (busy0 >= 0 && busy1 >= busy0)
			state.counters["kernel_busy_us_per_binding"] = (busy1 - busy0) * 1e6 / COS_BINDINGS;
		state.counters["replies_per_binding"] = (double)d.replies / COS_BINDINGS;
	}
}

// The host reads the same ports and units back (bench/port_resync_linux.sh).
void BM_LinuxPortDump(benchmark::State &state)
{
	std::string cmd = std::string(BENCH_DIR) + "/port_resync_linux.sh " + std::to_string(SYNC_PORTS) + " " +
	    std::to_string(SYNC_UNITS) + " 3";
	for (auto _ : state) {
		std::string line;
		int st = 0;
		if (!host_script_line(state, cmd, line, st))
			return;
		unsigned long ports = 0, units = 0, links = 0, groups = 0;
		double secs = 0;
		if (st != 0 || sscanf(line.c_str(), "ports %lu units %lu seconds %lf links %lu groups %lu", &ports, &units,
				   &secs, &links, &groups) != 5) {
			state.SkipWithError(line.c_str());
			return;
		}
		state.SetIterationTime(secs);
		state.counters["links"] = (double)links;
		state.counters["solicited_groups"] = (double)groups;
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

// Processor microseconds (user and system) of the waited-for children.
double children_cpu_us()
{
	struct rusage ru;
	getrusage(RUSAGE_CHILDREN, &ru);
	return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The routing-socket benchmark's host script: the same prefixes through
// ip -batch with ip monitor route listening, in a namespace of its own.
void BM_LinuxIpBatchMainRoad(benchmark::State &state)
{
	std::string cmd = std::string(BENCH_DIR) + "/rtsock_tool_linux.sh " + std::to_string(state.range(0));
	for (auto _ : state) {
		long slab0 = host_fib_slab_bytes();
		double cpu0 = children_cpu_us();
		std::string text;
		int st = 0;
		long slab1 = 0;
		// The slabs before the script ends: its namespace goes then.
		if (!host_script_line(state, cmd, text, st, [&] { slab1 = host_fib_slab_bytes(); }))
			return;
		const char *line = text.c_str();
		double cpu = children_cpu_us() - cpu0;
		unsigned long n = 0, seen = 0;
		double secs = 0;
		if (st != 0 || sscanf(line, "routes %lu seconds %lf seen %lu", &n, &secs, &seen) != 3) {
			state.SkipWithError(line);
			return;
		}
		state.SetIterationTime(secs);
		state.counters["routes_per_s"] = (double)n / secs;
		state.counters["monitor_seen"] = (double)seen;
		// ip's and its monitor's processor time, with Linux's own work for
		// their netlink messages (charged to them as system time).
		state.counters["linux_cpu_us_per_route"] = cpu / (double)n;
		if (slab0 >= 0) {
			double slab = (double)(slab1 - slab0) / (double)n;
			state.counters["slab_bytes_per_route"] = slab;
			// A repeat takes the slab pages the run before it freed, and
			// grows the slabs by little or nothing: the size's figure is its
			// largest growth.
			double &most = host_slab_at[(uint32_t)n];
			most = std::max(most, slab);
		}
	}
}

} // namespace

constexpr int SIZES[] = { 1000, 10000, 100000, 1000000 };
// Runs up to this size are made three times and the quickest counts, on
// both sides: on a shared host one run may meet a busy moment.
constexpr int REPEATED_UP_TO = 100000;
constexpr int REPEATS = 3;

// The name of a size's figures: a repeated run's are its quickest run's.
std::string run_name(const std::string &family, int n)
{
	std::string s = family + "/" + std::to_string(n) + "/iterations:1";
	return n <= REPEATED_UP_TO ? s + "/repeats:" + std::to_string(REPEATS) + "/manual_time_min" : s + "/manual_time";
}

void register_runs()
{
	auto least = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
	for (int n : SIZES)
		for (auto [name, fn] : { std::pair<const char *, void (*)(benchmark::State &)>{ "mainroad/route_add/4_engines",
						 BM_MainRoadRouteAdd },
			 std::pair<const char *, void (*)(benchmark::State &)>{ "linux/ip_batch_monitor/route_add",
			     BM_LinuxIpBatchMainRoad } }) {
			benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name, fn)->Arg(n)->Iterations(1)->UseManualTime();
			if (n <= REPEATED_UP_TO)
				b->Repetitions(REPEATS)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);
		}
	benchmark::RegisterBenchmark("mainroad/port_resync/48_ports_4000_units", BM_PortResync)
	    ->Iterations(1)
	    ->UseManualTime()
	    ->Repetitions(REPEATS)
	    ->ComputeStatistics("min", least)
	    ->ReportAggregatesOnly(true);
	benchmark::RegisterBenchmark("mainroad/cos_bindings/4_engines/10000", BM_CosBindings)
	    ->Iterations(1)
	    ->UseManualTime()
	    ->Repetitions(REPEATS)
	    ->ComputeStatistics("min", least)
	    ->ReportAggregatesOnly(true);
	// The host's script makes its ports once and times three dumps itself.
	benchmark::RegisterBenchmark("linux/port_dump/48_ports_4000_units", BM_LinuxPortDump)->Iterations(1)->UseManualTime();
}

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	register_runs();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (time for the same routes, until the last engine has the last one: lower is better):\n");
	for (int n : SIZES) {
		std::string k = run_name("mainroad/route_add/4_engines", n), l = run_name("linux/ip_batch_monitor/route_add", n);
		std::string what = std::to_string(n) + " route adds";
		// Three times the host's rate from a hundred thousand routes on.
		reporter.ratio(what.c_str(), k, l, n >= 100000 ? 0.33 : 0);
		// The processor times of the middle run, not the least of each.
		std::string m = n <= REPEATED_UP_TO ? k.substr(0, k.size() - 3) + "median" : k;
		std::string lm = n <= REPEATED_UP_TO ? l.substr(0, l.size() - 3) + "median" : l;
		double us = reporter.ns(m, "kernel_cpu_us_per_route"), busy = reporter.ns(m, "kernel_busy_us_per_route"),
		       fe = reporter.ns(m, "fesim_cpu_us_per_route"), lus = reporter.ns(lm, "linux_cpu_us_per_route");
		double tk = reporter.ns(k), tl = reporter.ns(l);
		if (tk > 0 && tl > 0)
			printf("    routes a second: %.0f, the host's %.0f\n", n * 1e9 / tk, n * 1e9 / tl);
		if (us >= 0)
			printf("    kernel processor time %.1f us a route (the simulated processor busy %.1f us), the engines' %.1f us\n",
			    us, busy, fe);
		std::string cpu = std::to_string(n) + " routes: kernel / host processor time a route";
		if (us >= 0 && lus > 0) {
			printf("    kernel processor time a route %.1f us / the host's %.1f us = %.2f", us, lus, us / lus);
			if (n >= 100000)
				bench_goal(cpu.c_str(), us / lus, 0.2, false);
			printf("\n");
		} else if (n >= 100000) {
			printf("    kernel processor time a route: no figures (goal: at most 0.2)\n");
			bench_goal(cpu.c_str(), -1, 0.2, false);
		}
		// The host's slabs grow by whole slabs and other namespaces use them
		// too: its figure settles only over many routes, so it is shown
		// from a hundred thousand on.
		auto kb = kernel_bytes_at.find((uint32_t)n), hs = host_slab_at.find((uint32_t)n);
		std::string bytes = std::to_string(n) + " routes: kernel bytes a route / host FIB slab";
		if (n >= 100000 && kb != kernel_bytes_at.end() && hs != host_slab_at.end() && hs->second > 0) {
			double r = kb->second / hs->second;
			printf("    kernel memory per route %.1f bytes / the host's FIB slab growth %.1f bytes = %.2f", kb->second,
			    hs->second, r);
			bench_goal(bytes.c_str(), r, 1.5, false);
			printf("\n");
		} else if (n >= 100000) {
			printf("    kernel memory per route: no figures (goal: at most 1.5)\n");
			bench_goal(bytes.c_str(), -1, 1.5, false);
		}
	}
	// An engine's resynchronisation of the ports and units against the main
	// road's 10^4 routes (goal: no longer), and against the host reading
	// the same ports and units back.
	const std::string sync = "mainroad/port_resync/48_ports_4000_units/iterations:1/repeats:" + std::to_string(REPEATS) +
	    "/manual_time_min";
	printf("\nport resynchronisation (48 ports, 4,000 filtered VLAN units, until the engine's last acknowledgement):\n");
	reporter.ratio("resync vs 10^4 route adds", sync, run_name("mainroad/route_add/4_engines", 10000), 1.0);
	reporter.ratio("resync vs the host's dump", sync, "linux/port_dump/48_ports_4000_units/iterations:1/manual_time");
	// Class-of-service bindings against as many routes (goal: at most 1.5
	// times their time).
	printf("\nclass of service (10^4 classifier bindings to four engines, until each has the last unit's):\n");
	reporter.ratio("bindings vs 10^4 route adds",
	    "mainroad/cos_bindings/4_engines/10000/iterations:1/repeats:" + std::to_string(REPEATS) + "/manual_time_min",
	    run_name("mainroad/route_add/4_engines", 10000), 1.5);
	benchmark::Shutdown();
	return 0;
}
