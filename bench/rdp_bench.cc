// Records per second over one RDP connection (sequenced packets of the TNP
// family) from one kernel to another over the wire backend, sent and read
// by host programs through each kernel's system-call bridge, against a
// Linux TCP connection over the loopback carrying records of the same size
// (each with a 4-byte length in front, as a stream needs).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using libsyscall::arg;

constexpr uint32_t BURST = 500;
constexpr uint32_t AF_TNP_ = 38, SOCK_SEQPACKET_ = 5, PROTO_RDP = 3;
constexpr uint16_t PORT = 0x03fe;     // 0x03fc is the peer listener's

std::vector<uint8_t> tnp_addr(uint32_t addr, uint16_t port)
{
	std::vector<uint8_t> a = {8, (uint8_t)AF_TNP_, (uint8_t)(port >> 8), (uint8_t)port, 0, 0, 0, 0};
	memcpy(a.data() + 4, &addr, 4);
	return a;
}

// Two kernels, a connection from 4 to 5 and a reader on its far end that
// counts records; each end has a bridge session of its own.
struct rdp_link {
	pair k{KERNEL_KTESTDOM_BIN};
	libsyscall::conn tx, rx;
	uint32_t cs = 0, as = 0;
	std::atomic<uint64_t> got{0};
	std::atomic<bool> stop{false};
	std::thread reader;
	bool ok = false;

	rdp_link()
	{
		std::string err;
		if (!k.up() || set_u32(k.n[0].c, "debug.tnptest.config", 4) != 0 ||
		    set_u32(k.n[1].c, "debug.tnptest.config", 5) != 0)
			return;
		bool nb = false;
		for (int i = 0; i < 500 && !nb; i++) {
			std::vector<uint32_t> a = neighbors(k.n[0].c), b = neighbors(k.n[1].c);
			nb = std::find(a.begin(), a.end(), 5) != a.end() && std::find(b.begin(), b.end(), 4) != b.end();
			if (!nb)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		if (!nb || !tx.connect(k.n[0].sock, err) || !rx.connect(k.n[1].sock, err))
			return;
		libsyscall::result l = rx.call(sysabi::CALL_socket,
		    {arg::value_of(AF_TNP_), arg::value_of(SOCK_SEQPACKET_), arg::value_of(PROTO_RDP)});
		auto la = tnp_addr(0, PORT);
		if (l.error != 0 ||
		    rx.call(sysabi::CALL_bind, {arg::value_of(l.rv0), arg::in(la.data(), 8), arg::value_of(8)}).error != 0 ||
		    rx.call(sysabi::CALL_listen, {arg::value_of(l.rv0), arg::value_of(5)}).error != 0)
			return;
		libsyscall::result c = tx.call(sysabi::CALL_socket,
		    {arg::value_of(AF_TNP_), arg::value_of(SOCK_SEQPACKET_), arg::value_of(PROTO_RDP)});
		auto ra = tnp_addr(5, PORT);
		if (c.error != 0 ||
		    tx.call(sysabi::CALL_connect, {arg::value_of(c.rv0), arg::in(ra.data(), 8), arg::value_of(8)}).error != 0)
			return;
		libsyscall::result a = rx.call(sysabi::CALL_accept, {arg::value_of(l.rv0), arg::value_of(0), arg::value_of(0)});
		if (a.error != 0)
			return;
		cs = c.rv0;
		as = a.rv0;
		reader = std::thread([this] {
			std::vector<uint8_t> buf(2048);
			while (!stop.load()) {
				libsyscall::result r = rx.call(sysabi::CALL_recvfrom, {arg::value_of(as),
				    arg::out(buf.data(), (uint32_t)buf.size()), arg::value_of((uint32_t)buf.size()),
				    arg::value_of(0), arg::value_of(0), arg::value_of(0)});
				if (r.error != 0 || r.rv0 == 0)
					return;
				got.fetch_add(1);
			}
		});
		ok = true;
	}
	~rdp_link()
	{
		stop.store(true);
		// Closing the sender resets the connection, which ends the reader's wait.
		tx.call(sysabi::CALL_close, {arg::value_of(cs)});
		if (reader.joinable())
			reader.join();
	}
};

// Made by the first run, stopped (kernels and all) when the program ends.
std::unique_ptr<rdp_link> the_link;

void BM_BridgeRdpRecords(benchmark::State &state)
{
	if (the_link == nullptr)
		the_link = std::make_unique<rdp_link>();
	rdp_link *L = the_link.get();
	if (!L->ok) {
		state.SkipWithError("no connection between the kernels");
		return;
	}
	uint32_t size = (uint32_t)state.range(0);
	std::vector<uint8_t> rec(size, 0x5a);
	uint64_t total = 0;
	for (auto _ : state) {
		uint64_t before = L->got.load();
		for (uint32_t i = 0; i < BURST; i++) {
			if (L->tx.call(sysabi::CALL_sendto, {arg::value_of(L->cs), arg::in(rec.data(), size), arg::value_of(size),
				arg::value_of(0), arg::value_of(0), arg::value_of(0)}).error != 0) {
				state.SkipWithError("send failed");
				return;
			}
		}
		for (int i = 0; i < 100000 && L->got.load() < before + BURST; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		total += L->got.load() - before;
	}
	state.SetItemsProcessed((int64_t)total);
	state.SetBytesProcessed((int64_t)(total * size));
}
BENCHMARK(BM_BridgeRdpRecords)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

bool read_full(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t r = recv(fd, p, n, 0);
		if (r <= 0)
			return false;
		p += r;
		n -= (size_t)r;
	}
	return true;
}

void BM_HostTcpRecords(benchmark::State &state)
{
	uint32_t size = (uint32_t)state.range(0);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(ls, (sockaddr *)&a, sizeof(a));
	socklen_t al = sizeof(a);
	getsockname(ls, (sockaddr *)&a, &al);
	listen(ls, 1);
	int tx = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	if (connect(tx, (sockaddr *)&a, sizeof(a)) != 0) {
		state.SkipWithError("loopback connect failed");
		return;
	}
	int rx = accept(ls, nullptr, nullptr);
	std::atomic<uint64_t> got{0};
	std::thread reader([&] {
		std::vector<uint8_t> in(size + 4);
		while (read_full(rx, in.data(), 4)) {
			uint32_t n;
			memcpy(&n, in.data(), 4);
			if (n != size || !read_full(rx, in.data() + 4, n))
				return;
			got.fetch_add(1);
		}
	});
	std::vector<uint8_t> rec(size + 4, 0x5a);
	memcpy(rec.data(), &size, 4);
	uint64_t total = 0;
	for (auto _ : state) {
		uint64_t before = got.load();
		for (uint32_t i = 0; i < BURST; i++)
			if (send(tx, rec.data(), rec.size(), MSG_NOSIGNAL) != (ssize_t)rec.size()) {
				state.SkipWithError("send failed");
				break;
			}
		for (int i = 0; i < 100000 && got.load() < before + BURST; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(20));
		total += got.load() - before;
	}
	close(tx);
	reader.join();
	close(rx);
	close(ls);
	state.SetItemsProcessed((int64_t)total);
	state.SetBytesProcessed((int64_t)(total * size));
}
BENCHMARK(BM_HostTcpRecords)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
