// TCP as a sender over a lossy link (2 % of the frames lost, 3 % sent
// behind their successors, both ways), against Linux over the same
// impairment, in the same run:
//   kernel: a socket of build/kernel, driven through the system-call
//         bridge, sends 4 MB to a Linux socket across the kernel's TAP
//         port, impaired by the port's own settings;
//   Linux: a Linux socket sends 4 MB to one in another namespace across
//         two TAP devices joined by a relay here that impairs the frames
//         by the same rules (host/ether_impair.h), with the same seed.
// Each transfer is a new connection, written, half closed and waited on
// until the receiver has read everything and closed its end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/inet_bed.h"
#include "host/ether_impair.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/tnp_pair.h"

namespace {

constexpr double LOSS = 0.02, REORDER = 0.03;
constexpr unsigned SEED = 71;
constexpr size_t SIZE = 4u << 20;
constexpr uint16_t PORT = 7020;
// The kernel's buffers as a bulk sender sets them (Linux tunes its own).
constexpr int32_t BUFFER = 512 * 1024;
// Issue 111's goal: within twice Linux's time.
constexpr double GOAL = 2.0;

// A TAP device named name, non-blocking, frames without headers; -1 on
// failure.
int tap_open(const char *name)
{
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return -1;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
	if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Moves frames between two TAP devices, impaired as the kernel's port
// impairs them: a round of at most 64 frames a side, a frame held behind
// its successor released at the end of the round.
struct relay {
	int fd[2];
	uint64_t rng = ether_impair_seed(SEED);
	std::vector<uint8_t> held[2];
	uint64_t frames = 0, lost = 0, late = 0;   // the relay's own
	std::atomic<bool> stop{false};
	std::thread t;
	relay(int a, int b) : fd{a, b}, t([this] { run(); }) {}
	~relay()
	{
		stop = true;
		t.join();
		close(fd[0]);
		close(fd[1]);
	}
	void out(int side, const uint8_t *f, size_t n) { (void)!write(fd[1 - side], f, n); }
	void round(int side)
	{
		uint8_t buf[2048];
		for (int k = 0; k < 64; k++) {
			ssize_t n = read(fd[side], buf, sizeof(buf));
			if (n <= 0)
				break;
			frames++;
			ether_fate f = ether_impair_fate(LOSS, REORDER, rng, held[side].empty());
			if (f == ether_fate::lose) {
				lost++;
				continue;
			}
			if (f == ether_fate::hold) {
				late++;
				held[side].assign(buf, buf + n);
				continue;
			}
			out(side, buf, (size_t)n);
			if (!held[side].empty()) {
				out(side, held[side].data(), held[side].size());
				held[side].clear();
			}
		}
		if (!held[side].empty()) {
			out(side, held[side].data(), held[side].size());
			held[side].clear();
		}
	}
	void run()
	{
		while (!stop) {
			pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
			if (poll(p, 2, 20) <= 0)
				continue;
			for (int side = 0; side < 2; side++)
				if (p[side].revents & POLLIN)
					round(side);
		}
	}
};

// Accepts connections and reads each to its end, then closes it. The
// socket listens before the bed is up: a first connect that came before
// the thread's listen was refused five times over and the run failed.
struct receiver {
	int fd;
	std::atomic<bool> stop{false};
	std::thread t;
	static int listening(int f)
	{
		(void)listen(f, 16);
		return f;
	}
	explicit receiver(int f) : fd(listening(f)), t([this] { run(); }) {}
	~receiver()
	{
		stop = true;
		t.join();
		close(fd);
	}
	void run()
	{
		std::vector<char> b(1 << 16);
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int c = accept(fd, nullptr, nullptr);
			if (c < 0)
				continue;
			while (read(c, b.data(), b.size()) > 0) {
			}
			close(c);
		}
	}
};

struct lossy_bed : inet_bed {
	std::unique_ptr<relay> link;
	std::unique_ptr<receiver> k_rx, h_rx;

	lossy_bed()
	    : inet_bed("lossy", ",loss=" + std::to_string(LOSS) + ",reorder=" + std::to_string(REORDER) + ",seed=" +
			  std::to_string(SEED))
	{
	}
	bool up()
	{
		if (!inet_bed::up())
			return false;
		// Linux's link: bl0 here (203.0.113.2), bl1 in namespace B
		// (203.0.113.1), the relay between them.
		int t0 = tap_open("bl0"), t1 = tap_open("bl1");
		if (t0 < 0 || t1 < 0 || sh("ip link set bl1 netns " + b) != 0 ||
		    sh("ip addr add 203.0.113.2/24 dev bl0") != 0 || sh("ip link set bl0 up") != 0 ||
		    sh("ip -n " + b + " addr add 203.0.113.1/24 dev bl1") != 0 || sh("ip -n " + b + " link set bl1 up") != 0) {
			why = "no TAP devices for Linux's link";
			return false;
		}
		link = std::make_unique<relay>(t0, t1);
		int k = linux_socket(-1, SOCK_STREAM, "192.0.2.2", PORT);
		int h = linux_socket(ns_b, SOCK_STREAM, "203.0.113.1", PORT);
		if (k < 0 || h < 0) {
			why = "the Linux sockets could not be made";
			return false;
		}
		k_rx = std::make_unique<receiver>(k);
		h_rx = std::make_unique<receiver>(h);
		return true;
	}
	~lossy_bed()
	{
		k_rx.reset();
		h_rx.reset();
		link.reset();
	}
};

lossy_bed *bed;
// The kernel's floor for the retransmission timeout in a run (ms): its
// own 1 s, then Linux's 200 ms.
uint32_t rto_floor_ms = 1000;
const std::vector<uint8_t> data(SIZE, 'l');

// One transfer from the kernel; false on a failure.
bool kernel_once()
{
	static uint32_t floor_set = 0;
	if (floor_set != rto_floor_ms) {
		floor_set = rto_floor_ms;
		(void)tnpe2e::set_u32(bed->c, "net.inet.tcp.rexmit_min", rto_floor_ms);
	}
	using namespace inet_sockets;
	libsyscall::conn &c = bed->c;
	int fd = so_socket(c, SYS_SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_SNDBUF, BUFFER);
	so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_RCVBUF, BUFFER);
	int error = SYS_ETIMEDOUT;
	for (int i = 0; i < 5 && error != 0; i++)   // a SYN may be lost
		error = so_connect(c, fd, sin_of("192.0.2.2", PORT));
	uint8_t b[64];
	bool ok = error == 0 && so_write_all(c, fd, data.data(), data.size()) == 0 && so_shutdown(c, fd, 1) == 0 &&
	    so_read(c, fd, b, sizeof(b)) == 0;
	so_close(c, fd);
	return ok;
}

// One transfer between the Linux namespaces.
bool host_once()
{
	int fd = inet_bed::socket_in(-1, SOCK_STREAM);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(PORT);
	inet_pton(AF_INET, "203.0.113.1", &to.sin_addr);
	if (fd < 0 || connect(fd, (sockaddr *)&to, sizeof(to)) != 0) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	bool ok = true;
	for (size_t done = 0; ok && done < data.size();) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		ok = n > 0;
		done += ok ? (size_t)n : 0;
	}
	char b[64];
	ok = ok && shutdown(fd, SHUT_WR) == 0 && read(fd, b, sizeof(b)) == 0;
	close(fd);
	return ok;
}

sysabi::tcpstat_t kernel_stats()
{
	sysabi::tcpstat_t s = {};
	(void)tnpe2e::get(bed->c, "net.inet.tcp.stats", s);
	return s;
}

void transfers(benchmark::State &state, bool (*one)(), bool kernel, uint32_t floor_ms)
{
	rto_floor_ms = floor_ms;
	if (bed == nullptr) {
		state.SkipWithError("the namespaces are not up");
		return;
	}
	sysabi::tcpstat_t before = kernel ? kernel_stats() : sysabi::tcpstat_t{};
	for (auto _ : state)
		if (!one()) {
			state.SkipWithError("a transfer failed");
			return;
		}
	state.SetBytesProcessed((int64_t)(state.iterations() * SIZE));
	if (kernel) {
		sysabi::tcpstat_t after = kernel_stats();
		auto per = [&](int w) { return (double)(after.c[w] - before.c[w]) / (double)state.iterations(); };
		state.counters["episodes"] = per(sysabi::TCPS_SACK_RECOVERY_EPISODE);
		state.counters["timeouts"] = per(sysabi::TCPS_REXMTTIMEO);
		state.counters["resent"] = per(sysabi::TCPS_SNDREXMITPACK);
		state.counters["sack_resent"] = per(sysabi::TCPS_SACK_REXMITS);
		state.counters["dupacks"] = per(sysabi::TCPS_RCVDUPACK);
		state.counters["spurious"] = per(sysabi::TCPS_SNDREXMITBAD);
		// What the timeouts cost at least: each waits the floor and the
		// slop (more when backed off); the rest of a transfer's time is
		// what recovery without the timer could come down to.
		uint32_t slop = 0;
		(void)tnpe2e::get(bed->c, "net.inet.tcp.rexmit_slop", slop);
		state.counters["timer_ms_min"] = per(sysabi::TCPS_REXMTTIMEO) * (double)(floor_ms + slop);
	}
}

void register_transfers(const char *name, bool (*one)(), bool kernel, uint32_t floor_ms)
{
	benchmark::RegisterBenchmark(name, transfers, one, kernel, floor_ms)
	    ->Iterations(3)
	    ->UseRealTime()
	    ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
	lossy_bed b;
	if (int rc = bed_start(&argc, argv, b, "bench_lossy"); rc >= 0)
		return rc;
	bed = &b;
	// The kernel with its own floor for the retransmission timeout, then
	// with Linux's; Linux.
	register_transfers("BM_BridgeTcpLossySend", kernel_once, true, 1000);
	register_transfers("BM_BridgeTcpLossySendFloor200", kernel_once, true, 200);
	register_transfers("BM_HostTcpLossySend", host_once, false, 0);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (4 MB over 2 %% loss and 3 %% reordering, the kernel's socket / Linux's, time, lower is better;\n"
	       "the kernel with its own 1 s floor for the retransmission timeout, and with Linux's 200 ms):\n");
	reporter.ratio("TCP lossy send", "BM_BridgeTcpLossySend/iterations:3/real_time",
	    "BM_HostTcpLossySend/iterations:3/real_time", GOAL);
	// The same at Linux's floor: where the time goes, not the goal (the
	// kernel's own floor is its rules').
	reporter.ratio_in_summary("TCP lossy send, 200 ms floor", "BM_BridgeTcpLossySendFloor200/iterations:3/real_time",
	    "BM_HostTcpLossySend/iterations:3/real_time");
	printf("  Linux's link: %llu frames, %llu lost, %llu sent late\n", (unsigned long long)b.link->frames,
	    (unsigned long long)b.link->lost, (unsigned long long)b.link->late);
	(void)tnpe2e::set_u32(b.c, "net.inet.tcp.rexmit_min", 1000);
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
