// TNP datagrams per second and bytes per second from one kernel to another
// over the wire backend (datagram sockets of the simulated Ethernet
// controllers), against a host UDP socket pair on the loopback moving the
// same number of datagrams of the same size. Sizes above the neighbour's
// MTU are fragmented and reassembled.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

constexpr uint32_t BURST = 100;

pair *the_pair;

// Both kernels up, addressed and knowing each other; null when they are not.
pair *kernels()
{
	static bool tried = false;
	if (tried)
		return the_pair;
	tried = true;
	auto *k = new pair(KERNEL_KTESTDOM_BIN);
	bool ok = k->up() && set_u32(k->n[0].c, "debug.tnptest.config", 4) == 0 &&
	    set_u32(k->n[1].c, "debug.tnptest.config", 5) == 0;
	for (int i = 0; ok && i < 500; i++) {
		std::vector<uint32_t> a = neighbors(k->n[0].c), b = neighbors(k->n[1].c);
		if (std::find(a.begin(), a.end(), 5) != a.end() && std::find(b.begin(), b.end(), 4) != b.end()) {
			the_pair = k;
			return k;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	delete k;
	return nullptr;
}

uint64_t received(pair *k)
{
	rx_counts r = {};
	get(k->n[1].c, "debug.tnptest.rx", r);
	return r.datagrams;
}

void BM_TnpWire(benchmark::State &state)
{
	pair *k = kernels();
	if (k == nullptr) {
		state.SkipWithError("the kernels did not come up");
		return;
	}
	uint32_t size = (uint32_t)state.range(0);
	uint64_t got = 0;
	for (auto _ : state) {
		uint64_t before = received(k);
		uint32_t v[3] = {5, size, BURST};
		if (sysctl_io(k->n[0].c, "debug.tnptest.send", nullptr, nullptr, v, sizeof(v)) != 0) {
			state.SkipWithError("send failed");
			return;
		}
		// Frames the wire dropped are not waited for past a second.
		uint64_t now = before;
		for (int i = 0; i < 1000 && now < before + BURST; i++) {
			now = received(k);
			if (now < before + BURST)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		got += now - before;
	}
	state.SetItemsProcessed((int64_t)got);
	state.SetBytesProcessed((int64_t)(got * size));
	state.counters["lost"] = (double)(state.iterations() * BURST - got);
}
BENCHMARK(BM_TnpWire)->Arg(64)->Arg(1400)->Arg(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostUdp(benchmark::State &state)
{
	uint32_t size = (uint32_t)state.range(0);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(rx, (sockaddr *)&a, sizeof(a));
	socklen_t al = sizeof(a);
	getsockname(rx, (sockaddr *)&a, &al);
	int sz = 8 << 20;
	setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	std::vector<uint8_t> buf(size > 0 ? size : 1);
	std::atomic<uint64_t> got{0};
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		std::vector<uint8_t> in(65536);
		timeval tv = {0, 100000};
		setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		while (!stop.load())
			if (recv(rx, in.data(), in.size(), 0) > 0)
				got.fetch_add(1);
	});
	uint64_t total = 0;
	for (auto _ : state) {
		uint64_t before = got.load();
		for (uint32_t i = 0; i < BURST; i++)
			sendto(tx, buf.data(), buf.size(), 0, (sockaddr *)&a, sizeof(a));
		for (int i = 0; i < 10000 && got.load() < before + BURST; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(20));
		total += got.load() - before;
	}
	stop.store(true);
	reader.join();
	close(rx);
	close(tx);
	state.SetItemsProcessed((int64_t)total);
	state.SetBytesProcessed((int64_t)(total * size));
}
BENCHMARK(BM_HostUdp)->Arg(64)->Arg(1400)->Arg(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The kernels are stopped once every benchmark has run.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete the_pair;
	return 0;
}
