// Records per second over one RDP connection (sequenced packets of the TNP
// family) from one kernel to another over the wire backend, sent and read
// by host programs through each kernel's system-call bridge, against a
// Linux TCP connection over the loopback carrying records of the same size
// (each with a 4-byte length in front, as a stream needs). Per record it
// also counts resends, acknowledgements, drops and the host sleeps of both
// kernels and this program (wake-ups: what a loaded host makes slow).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bench/bench_ratio.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using libsyscall::arg;

constexpr uint32_t BURST = 500;
constexpr uint16_t PORT = 0x03fe;     // and the next; 0x03fc is the peer listener's
constexpr uint32_t LISTENER_WINDOW = 16, WIDE_WINDOW = 64;
// A burst of the largest records with their buffers' share, and the socket
// buffer limit that admits it.
constexpr uint32_t RCVBUF = 2u << 20, MAXSOCKBUF = 8u << 20;

std::vector<uint8_t> tnp_addr(uint32_t addr, uint16_t port)
{
	std::vector<uint8_t> a = {8, (uint8_t)sysabi::SYS_AF_TNP, (uint8_t)(port >> 8), (uint8_t)port, 0, 0, 0, 0};
	memcpy(a.data() + 4, &addr, 4);
	return a;
}

// One connection between the two kernels and a reader on its receiving
// end that counts records, through a bridge session on each kernel. The
// window is the one the receiving end announces: a listener's is 16, so a
// larger one is announced by the connecting end (on 4), which receives.
struct rdp_flow {
	libsyscall::conn s4, s5;
	libsyscall::conn *tx = nullptr, *rx = nullptr;
	uint32_t ts = 0, rs = 0;
	std::atomic<uint64_t> got{0};
	std::thread reader;
	bool ok = false;

	rdp_flow(pair &k, uint16_t port, uint32_t window)
	{
		std::string err;
		if (!s4.connect(k.n[0].sock, err) || !s5.connect(k.n[1].sock, err))
			return;
		libsyscall::result l = s5.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_TNP), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(sysabi::SYS_TNP_PROTO_RDP)});
		auto la = tnp_addr(0, port);
		if (l.error != 0 ||
		    s5.call(sysabi::CALL_bind, {arg::value_of(l.rv0), arg::in(la.data(), 8), arg::value_of(8)}).error != 0 ||
		    s5.call(sysabi::CALL_listen, {arg::value_of(l.rv0), arg::value_of(5)}).error != 0)
			return;
		libsyscall::result c = s4.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_TNP), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(sysabi::SYS_TNP_PROTO_RDP)});
		bool reverse = window != LISTENER_WINDOW;
		if (c.error != 0 || (reverse && s4.call(sysabi::CALL_setsockopt, {arg::value_of(c.rv0),
						    arg::value_of(sysabi::SYS_TNP_PROTO_RDP), arg::value_of(sysabi::SYS_RDP_OPT_RCV_WINDOW),
						    arg::in(&window, 4), arg::value_of(4)}).error != 0))
			return;
		auto ra = tnp_addr(5, port);
		if (s4.call(sysabi::CALL_connect, {arg::value_of(c.rv0), arg::in(ra.data(), 8), arg::value_of(8)}).error != 0)
			return;
		libsyscall::result a = s5.call(sysabi::CALL_accept, {arg::value_of(l.rv0), arg::value_of(0), arg::value_of(0)});
		if (a.error != 0)
			return;
		tx = reverse ? &s5 : &s4;
		rx = reverse ? &s4 : &s5;
		ts = reverse ? a.rv0 : c.rv0;
		rs = reverse ? c.rv0 : a.rv0;
		// The reader's buffer holds a burst, as the host TCP reader's
		// grown one does: RDP has no flow control but the window of
		// unacknowledged segments, and a segment that finds the buffer
		// full waits for the sender's resend timer. Set once Open (the
		// open sizes the buffer by the window).
		int32_t rcvbuf = (int32_t)RCVBUF;
		if (rx->call(sysabi::CALL_setsockopt, {arg::value_of(rs), arg::value_of(sysabi::SYS_SOL_SOCKET),
					      arg::value_of(sysabi::SYS_SO_RCVBUF), arg::in(&rcvbuf, 4), arg::value_of(4)})
			.error != 0)
			return;
		reader = std::thread([this] {
			std::vector<uint8_t> buf(2048);
			for (;;) {
				libsyscall::result r = rx->call(sysabi::CALL_recvfrom, {arg::value_of(rs),
				    arg::out(buf.data(), (uint32_t)buf.size()), arg::value_of((uint32_t)buf.size()),
				    arg::value_of(0), arg::value_of(0), arg::value_of(0)});
				if (r.error != 0 || r.rv0 == 0)
					return;
				got.fetch_add(1);
			}
		});
		ok = true;
	}
	~rdp_flow()
	{
		// Closing the sender resets the connection, which ends the reader's wait.
		if (tx != nullptr)
			tx->call(sysabi::CALL_close, {arg::value_of(ts)});
		if (reader.joinable())
			reader.join();
	}
};

// Two kernels, 4 and 5, neighbours on one wire, with a connection for each
// window measured.
struct rdp_link {
	pair k{KERNEL_KTESTDOM_BIN};
	std::unique_ptr<rdp_flow> flows[2];
	bool up = false;

	rdp_link()
	{
		if (!k.up() || set_u32(k.n[0].c, "debug.tnptest.config", 4) != 0 ||
		    set_u32(k.n[1].c, "debug.tnptest.config", 5) != 0 ||
		    set_u32(k.n[0].c, "kern.ipc.maxsockbuf", MAXSOCKBUF) != 0 ||
		    set_u32(k.n[1].c, "kern.ipc.maxsockbuf", MAXSOCKBUF) != 0)
			return;
		up = wait_until(10000, [&] { return has(neighbors(k.n[0].c), 5) && has(neighbors(k.n[1].c), 4); });
	}
	// The flow of window w (16 or WIDE_WINDOW), made on first use.
	rdp_flow *flow(uint32_t w)
	{
		int i = w == LISTENER_WINDOW ? 0 : 1;
		if (up && flows[i] == nullptr)
			flows[i] = std::make_unique<rdp_flow>(k, (uint16_t)(PORT + i), w);
		return flows[i] != nullptr && flows[i]->ok ? flows[i].get() : nullptr;
	}
	~rdp_link()
	{
		for (auto &f : flows)
			f.reset();
	}
};

// Host sleeps (voluntary context switches) of every thread of a process,
// summed from /proc: each is a host wake-up some other thread paid for.
double host_sleeps(int pid)
{
	double n = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
		if (e->d_name[0] == '.')
			continue;
		std::string st = slurp(dir + "/" + e->d_name + "/status");
		size_t at = st.find("\nvoluntary_ctxt_switches:");
		if (at != std::string::npos)
			n += strtod(st.c_str() + at + 26, nullptr);
	}
	if (d != nullptr)
		closedir(d);
	return n;
}

// The two kernels' and this program's.
double all_host_sleeps(pair &k) { return host_sleeps(k.n[0].pid) + host_sleeps(k.n[1].pid) + host_sleeps(getpid()); }

// Made by the first run, stopped (kernels and all) when the program ends.
std::unique_ptr<rdp_link> the_link;

void BM_BridgeRdpRecords(benchmark::State &state)
{
	if (the_link == nullptr)
		the_link = std::make_unique<rdp_link>();
	rdp_flow *F = the_link->flow((uint32_t)state.range(1));
	if (F == nullptr) {
		state.SkipWithError("no connection between the kernels");
		return;
	}
	uint32_t size = (uint32_t)state.range(0);
	std::vector<uint8_t> rec(size, 0x5a);
	uint64_t total = 0;
	uint64_t st0[2][sysabi::RDPS_COUNT] = {}, st1[2][sysabi::RDPS_COUNT] = {};
	for (int i = 0; i < 2; i++)
		get(the_link->k.n[i].c, "debug.rdptest.stat", st0[i]);
	double sleeps0 = all_host_sleeps(the_link->k);
	for (auto _ : state) {
		uint64_t before = F->got.load();
		for (uint32_t i = 0; i < BURST; i++) {
			if (F->tx->call(sysabi::CALL_sendto, {arg::value_of(F->ts), arg::in(rec.data(), size),
				arg::value_of(size), arg::value_of(0), arg::value_of(0), arg::value_of(0)}).error != 0) {
				state.SkipWithError("send failed");
				return;
			}
		}
		for (int i = 0; i < 100000 && F->got.load() < before + BURST; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		total += F->got.load() - before;
	}
	double sleeps1 = all_host_sleeps(the_link->k);
	for (int i = 0; i < 2; i++)
		get(the_link->k.n[i].c, "debug.rdptest.stat", st1[i]);
	// Both kernels' counts: each end sends and acknowledges.
	auto per_record = [&](int k) {
		return (double)(st1[0][k] - st0[0][k] + st1[1][k] - st0[1][k]) / (double)(total != 0 ? total : 1);
	};
	state.counters["resent_per_record"] = per_record(sysabi::RDPS_SNDREXMT);
	// Host wake-ups: the cost that grows with the host's load.
	state.counters["host_sleeps_per_record"] = (sleeps1 - sleeps0) / (double)(total != 0 ? total : 1);
	state.counters["full_drops_per_record"] = per_record(sysabi::RDPS_RCVFULL);
	state.counters["unacceptable_per_record"] = per_record(sysabi::RDPS_RCVNOTACCEPT);
	state.counters["probes_per_record"] = per_record(sysabi::RDPS_SNDKEEPALIVE);
	state.counters["acks_per_record"] = per_record(sysabi::RDPS_SNDACK);
	state.SetItemsProcessed((int64_t)total);
	state.SetBytesProcessed((int64_t)(total * size));
}
BENCHMARK(BM_BridgeRdpRecords)
    ->ArgNames({"size", "window"})
    ->ArgsProduct({{64, 1024}, {LISTENER_WINDOW, WIDE_WINDOW}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

// Keeps each run's records per second for the ratios.
class rdp_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> rate;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			auto c = r.counters.find("items_per_second");
			if (c != r.counters.end() && !r.error_occurred)
				rate[r.benchmark_name()] = c->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
	void ratio(uint32_t size, uint32_t window)
	{
		std::string a = "BM_BridgeRdpRecords/size:" + std::to_string(size) + "/window:" + std::to_string(window) +
		    "/real_time";
		std::string b = "BM_HostTcpRecords/" + std::to_string(size) + "/real_time";
		auto x = rate.find(a), y = rate.find(b);
		// The goals: a quarter of loopback TCP for 64-byte records, half for 1 KB.
		double goal = size >= 1024 ? 0.5 : 0.25;
		std::string what = std::to_string(size) + "-byte records, window " + std::to_string(window);
		if (x == rate.end() || y == rate.end() || y->second <= 0) {
			printf("  %4u-byte records, window %2u: no figures (goal: at least %g)\n", size, window, goal);
			bench_goal(what.c_str(), -1, goal, true);
			return;
		}
		double r = x->second / y->second;
		printf("  %4u-byte records, window %2u: %9.0f /s vs %9.0f /s = %5.2f", size, window, x->second, y->second, r);
		bench_goal(what.c_str(), r, goal, true);
		printf("\n");
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	rdp_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (RDP between two kernels / host loopback TCP, records per second, higher is better):\n");
	for (uint32_t size : {64u, 1024u})
		for (uint32_t w : {LISTENER_WINDOW, WIDE_WINDOW})
			reporter.ratio(size, w);
	benchmark::Shutdown();
	the_link.reset();
	return 0;
}
