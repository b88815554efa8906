// The main road from a daemon's side: requests built as build/tools/rtsock
// builds them, written through the system-call bridge to a routing socket,
// with one monitor (a second bridge client on the ifstate stream) reading
// everything the requests change. Request-reply: one session writes a
// request and collects its answers before the next; pipelined: four
// sessions write at once. Routes run on the board's kernel, over the main
// table's discard next hop (read from its default route, as `rtsock route
// get` reads it); interface units run on the test kernel, whose
// test device types let units be made. The host's own: `ip -batch` route
// adds with `ip monitor` listening, in a namespace the script makes.
// Counters: bytes written per request, and bytes the monitor read per
// request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_script.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint32_t READ_MAX = 64 * 1024;

uint32_t route_socket(libsyscall::conn &c)
{
	return c.call(CALL_socket, { arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0) }).rv0;
}

// A kernel with one monitor reading its ifstate stream.
struct rts_kernel {
	std::unique_ptr<kernel_session> k;
	libsyscall::conn mc;
	std::thread reader;
	std::atomic<uint64_t> msgs{ 0 }, bytes{ 0 };
	bool ok = false;

	explicit rts_kernel(const char *binary) : k(new kernel_session(binary))
	{
		std::string err;
		if (!mc.connect(k->sock, err))
			return;
		uint32_t fd = route_socket(mc);
		uint8_t mode[4], topics[8];
		le32enc(mode, 0x1 | 0x40);
		uint64_t t = 0xCFull;   // devices, units, families, addresses, next hops, routes
		le32enc(topics, (uint32_t)t);
		le32enc(topics + 4, 0);
		ok = mc.call(CALL_setsockopt, { arg::value_of(fd), arg::value_of(SYS_AF_ROUTE),
					 arg::value_of(ROUTE_ASYNC_MODE), arg::in(mode, 4), arg::value_of(4) })
			 .error == 0 &&
		    mc.call(CALL_setsockopt, { arg::value_of(fd), arg::value_of(SYS_AF_ROUTE), arg::value_of(ROUTE_FLAGS),
					 arg::in(topics, 8), arg::value_of(8) })
			    .error == 0;
		if (!ok)
			return;
		reader = std::thread([this, fd] {
			std::vector<uint8_t> buf(READ_MAX);
			rts_arena a;
			for (;;) {
				libsyscall::result r = mc.call(CALL_recvfrom,
				    { arg::value_of(fd), arg::out(buf.data(), READ_MAX), arg::value_of(READ_MAX),
					arg::value_of(0), arg::value_of(0), arg::value_of(0) });
				if (r.error != 0 && r.error != SYS_EINTR)
					return;
				// As the tool's monitor does: decode and format.
				a.reset();
				rts_decoded d;
				if (rts_decode(buf.data(), r.rv0, a, d) == nullptr)
					benchmark::DoNotOptimize(rts_format_text(d));
				bytes += r.rv0;
				msgs++;
			}
		});
	}
	~rts_kernel()
	{
		k.reset();   // the monitor's read ends with the kernel
		if (reader.joinable())
			reader.join();
	}
	// Waits (up to a second) for the monitor to have read n messages.
	void settle(uint64_t n)
	{
		for (int i = 0; i < 100 && msgs < n; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
};

std::unique_ptr<rts_kernel> board, testdom;

// The sessions of a pipelined run start together: the first one in boots
// the kernel while the others wait.
std::mutex kernels_mtx;

rts_kernel &kernel_of(bool test_kernel)
{
	std::lock_guard<std::mutex> g(kernels_mtx);
	std::unique_ptr<rts_kernel> &k = test_kernel ? testdom : board;
	if (!k)
		k.reset(new rts_kernel(test_kernel ? KERNEL_KTESTDOM_BIN : KERNEL_BIN));
	return *k;
}

std::atomic<uint32_t> next_object{ 0 };

// The index of the next hop the main table's default route of this rt-type
// takes ("" when the kernel gave none): the answer to a get, decoded as
// the tool decodes it.
std::string default_nexthop(libsyscall::conn &c, uint32_t fd)
{
	rts_request rq;
	rts_arena a;
	std::string why;
	std::vector<uint8_t> msg, reply(READ_MAX);
	if (!rts_parse_request({ "route", "get", "0.0.0.0/0", "rt-type", "5" }, rq, why) || !rts_build(rq, a, msg))
		return "";
	if (c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
				 arg::value_of((uint32_t)msg.size()) })
		.error != 0)
		return "";
	// The answer is the first route message read back.
	for (int tries = 0; tries < 16; tries++) {
		libsyscall::result r = c.call(CALL_recvfrom, { arg::value_of(fd), arg::out(reply.data(), READ_MAX),
							 arg::value_of(READ_MAX), arg::value_of(0), arg::value_of(0),
							 arg::value_of(0) });
		if (r.error != 0)
			return "";
		rts_arena da;
		rts_decoded d;
		if (rts_decode(reply.data(), r.rv0, da, d) != nullptr || d.type != sysabi::RTS_TYPE_RT)
			continue;
		std::string j = rts_format_json(d);
		size_t at = j.find("\"nexthop\":");
		if (at == std::string::npos)
			return "";
		unsigned long nh = strtoul(j.c_str() + at + 10, nullptr, 10);
		return nh != 0 ? std::to_string(nh) : "";
	}
	return "";
}

std::vector<std::string> words_of(bool routes, uint32_t i, const std::string &nh)
{
	if (routes)
		return { "route", "add",
			"10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24", "nexthop", nh };
	return { "unit", "add", "ge-0/0/0", std::to_string(i) };
}

// One session's requests; state.range(0) is 1 for routes.
void requests(benchmark::State &state)
{
	bool routes = state.range(0) == 1;
	rts_kernel &k = kernel_of(!routes);
	static std::mutex device_mtx;
	static bool device_made = false;   // device_mtx
	if (!k.ok) {
		state.SkipWithError("the kernel's routing socket refused the monitor");
		return;
	}
	libsyscall::conn c;
	std::string err;
	if (!c.connect(k.k->sock, err)) {
		state.SkipWithError(err.c_str());
		return;
	}
	uint32_t fd = route_socket(c);
	rts_arena a;
	std::vector<uint8_t> msg, reply(READ_MAX);
	auto write = [&](const std::vector<std::string> &w) {
		rts_request rq;
		std::string why;
		a.reset();
		if (!rts_parse_request(w, rq, why) || !rts_build(rq, a, msg))
			return -1;
		return c.call(CALL_write, { arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
					      arg::value_of((uint32_t)msg.size()) })
		    .error;
	};
	std::string nh;
	if (routes && (nh = default_nexthop(c, fd)).empty()) {
		state.SkipWithError("the kernel gave no discard next hop for its default route");
		return;
	}
	// Made once, before any session adds a unit to it.
	if (!routes) {
		std::lock_guard<std::mutex> g(device_mtx);
		if (!device_made)
			write({ "device", "add", "ge-0/0/0" });
		device_made = true;
	}
	uint64_t msgs0 = k.msgs, bytes0 = k.bytes, written = 0, done = 0;
	for (auto _ : state) {
		int e = write(words_of(routes, next_object++, nh));
		if (e != 0) {
			std::string why = std::string("the kernel refused the request: ") +
			    (e < 0 ? "cannot build it" : libsyscall::strerror(e));
			state.SkipWithError(why.c_str());
			break;
		}
		written += msg.size();
		done++;
		// Request-reply: the answers are collected before the next one.
		while (c.call(CALL_recvfrom,
			    { arg::value_of(fd), arg::out(reply.data(), READ_MAX), arg::value_of(READ_MAX),
				arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) })
			   .error == 0)
			;
	}
	state.SetItemsProcessed((int64_t)done);
	if (state.thread_index() == 0) {
		k.settle(msgs0 + done * (uint64_t)state.threads());
		state.counters["req_bytes"] = done ? (double)written / (double)done : 0;
		uint64_t all = done * (uint64_t)state.threads();
		state.counters["monitor_bytes"] = all ? (double)(k.bytes - bytes0) / (double)all : 0;
		state.counters["monitor_msgs"] = all ? (double)(k.msgs - msgs0) / (double)all : 0;
	}
}

void BM_RtsockRouteAdd(benchmark::State &state) { requests(state); }
void BM_RtsockUnitAdd(benchmark::State &state) { requests(state); }

// The host: route adds through ip -batch with ip monitor listening.
void BM_LinuxIpBatchRouteAdd(benchmark::State &state)
{
	std::string cmd = std::string(BENCH_DIR) + "/rtsock_tool_linux.sh " + std::to_string(state.range(0));
	for (auto _ : state) {
		std::string text;
		int st = 0;
		if (!host_script_line(state, cmd, text, st))
			return;
		const char *line = text.c_str();
		unsigned long n = 0, seen = 0, batch = 0, mon = 0;
		double secs = 0;
		if (sscanf(line, "routes %lu seconds %lf seen %lu batch_bytes %lu monitor_bytes %lu", &n, &secs, &seen,
			&batch, &mon) != 5 ||
		    st != 0) {
			state.SkipWithError(line);
			return;
		}
		state.SetIterationTime(secs);
		state.SetItemsProcessed((int64_t)n + state.items_processed());
		state.counters["req_bytes"] = (double)batch / (double)n;      // the batch file's text
		state.counters["monitor_bytes"] = (double)mon / (double)n;    // ip monitor's text
		state.counters["monitor_msgs"] = (double)seen / (double)n;
	}
}

} // namespace

// Fixed counts: every request leaves an object in the kernel.
BENCHMARK(BM_RtsockRouteAdd)->Name("rtsock/route_add/request_reply")->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RtsockRouteAdd)->Name("rtsock/route_add/pipelined")->Arg(1)->Iterations(500)->Threads(4)->UseRealTime();
BENCHMARK(BM_RtsockUnitAdd)->Name("rtsock/unit_add/request_reply")->Arg(0)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RtsockUnitAdd)->Name("rtsock/unit_add/pipelined")->Arg(0)->Iterations(500)->Threads(4)->UseRealTime();
BENCHMARK(BM_LinuxIpBatchRouteAdd)->Name("linux/ip_batch/route_add")->Arg(10000)->Iterations(1)->UseManualTime();

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	board.reset();
	testdom.reset();
	return 0;
}
