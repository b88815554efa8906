// Frames a simulated Ethernet controller sends leave in the order the driver
// handed them over, however they are batched on the way. A bridge client
// writes numbered frames to a capture device bound to the port, in bursts
// with pauses of a few to a thousand microseconds, and the receiver on the
// medium checks the numbers: a host socket on a wire (clean or lossy) and
// Linux on a TAP.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/net/bpf/bpf.h"
#include "tests/e2e/inet_netns.h"

using namespace inet_netns;
using namespace sysabi;
using libsyscall::arg;

namespace {

constexpr uint16_t ETYPE = 0x88b5;   // local experimental
constexpr uint32_t FRAMES = 3000;

// A numbered frame: broadcast, the type, the number, padding to the minimum.
std::vector<uint8_t> numbered(uint32_t seq)
{
	std::vector<uint8_t> f(60, 0);
	for (int i = 0; i < 6; i++)
		f[i] = 0xff;
	f[6] = 0x02;
	f[11] = 0x01;
	f[12] = ETYPE >> 8;
	f[13] = ETYPE & 0xff;
	for (int i = 0; i < 4; i++)
		f[14 + i] = (uint8_t)(seq >> (24 - 8 * i));
	return f;
}

uint32_t number_of(const uint8_t *f) { return (uint32_t)f[14] << 24 | (uint32_t)f[15] << 16 | (uint32_t)f[16] << 8 | f[17]; }

// Opens a capture device on the port; its descriptor, or ~0u.
uint32_t open_port_writer(libsyscall::conn &c, const char *port)
{
	std::string path = "/dev/bpf0";
	libsyscall::result r =
	    c.call(CALL_open, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(SYS_O_RDWR), arg::value_of(0)});
	if (r.error != 0)
		return ~0u;
	uint32_t fd = r.rv0;
	char req[76] = {};
	snprintf(req, sizeof(req), "%s", port);
	if (c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(BIOCSETIF), arg::in(req, sizeof(req))}).error != 0)
		return ~0u;
	return fd;
}

void spin_us(int us)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
	while (std::chrono::steady_clock::now() < until) {
	}
}

// Writes FRAMES numbered frames in bursts of varied length, each followed
// by a pause of up to a millisecond; the number of writes that failed
// (frames the controller dropped out: a medium without room for a while).
uint32_t write_bursts(libsyscall::conn &c, uint32_t fd)
{
	static const int burst[] = {1, 2, 1, 3, 8, 1, 40, 2, 1, 5, 64, 1, 13};
	static const int pause_us[] = {0, 10, 25, 35, 60, 0, 20, 45, 200, 30, 1000, 5, 40};
	uint32_t failed = 0;
	uint32_t seq = 0;
	for (size_t round = 0; seq < FRAMES; round++) {
		int n = burst[round % (sizeof(burst) / sizeof(burst[0]))];
		for (int i = 0; i < n && seq < FRAMES; i++, seq++) {
			std::vector<uint8_t> f = numbered(seq);
			if (c.call(CALL_write, {arg::value_of(fd), arg::in(f.data(), (uint32_t)f.size()),
			                           arg::value_of((uint32_t)f.size())})
			        .error != 0)
				failed++;
		}
		spin_us(pause_us[(round / 3) % (sizeof(pause_us) / sizeof(pause_us[0]))]);
	}
	return failed;
}

// What a receiver saw of the numbers.
struct order_seen {
	uint32_t frames = 0;       // numbered frames received
	uint32_t behind = 0;       // ones not above the one before
	uint32_t last = 0;         // the highest number
	std::string first_behind;  // "after N came M"
	void take(uint32_t seq)
	{
		if (frames > 0 && seq <= last) {
			if (behind++ == 0)
				first_behind = "after " + std::to_string(last) + " came " + std::to_string(seq);
		} else {
			last = seq;
		}
		frames++;
	}
};

struct WireCase {
	const char *settings;
	bool lossy;
	bool stalls;   // the host stops reading now and then: the medium fills
};

// A wire whose fixed peer is a host socket: the kernel's frames in order,
// on a clean wire every one the controller took (a reader falling behind
// may make it drop some), on a lossy one some lost.
TEST(EtherOrder, FramesLeaveAWireInTheOrderWritten)
{
	const WireCase cases[] = {{"", false, false}, {"", false, true}, {",loss=0.2,seed=7", true, false}};
	for (const WireCase &wc : cases) {
		SCOPED_TRACE(std::string(wc.settings) + (wc.stalls ? " stalls" : ""));
		temp_dir tmp("ether-order");
		std::string host = tmp.path + "/h";
		int hs = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(hs, 0);
		sockaddr_un ha = {};
		ha.sun_family = AF_UNIX;
		snprintf(ha.sun_path, sizeof(ha.sun_path), "%s", host.c_str());
		ASSERT_EQ(bind(hs, (sockaddr *)&ha, sizeof(ha)), 0);
		int sz = 8 << 20;
		setsockopt(hs, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
		// The reader's until it is joined.
		order_seen seen;
		uint32_t refused = FRAMES;
		std::atomic<bool> stop{false};
		std::thread reader([&] {
			uint8_t buf[2048];
			for (;;) {
				ssize_t n = recv(hs, buf, sizeof(buf), MSG_DONTWAIT);
				if (n < 0) {
					if (stop.load())
						break;    // the kernel is gone and its frames are read
					pollfd p = {hs, POLLIN, 0};
					poll(&p, 1, 50);
					continue;
				}
				if (n >= 18 && buf[12] == (ETYPE >> 8) && buf[13] == (ETYPE & 0xff)) {
					seen.take(number_of(buf));
					if (wc.stalls && seen.frames % 500 == 0)
						std::this_thread::sleep_for(std::chrono::milliseconds(20));
				}
			}
		});
		{
			// Every frame the controller sent and the medium did not lose
			// is on the host socket once the kernel has exited.
			kernel_session k(KERNEL_BIN, {"--ether", "me0=wire:" + tmp.path + "/k,peer=" + host + wc.settings});
			libsyscall::conn c;
			std::string err;
			uint32_t fd = c.connect(k.sock, err) ? open_port_writer(c, "me0") : ~0u;
			EXPECT_NE(fd, ~0u) << err << k.console();
			if (fd != ~0u)
				refused = write_bursts(c, fd);
			c.close();
		}
		stop.store(true);
		reader.join();
		close(hs);
		EXPECT_EQ(seen.behind, 0u) << seen.first_behind;
		if (wc.lossy) {
			EXPECT_LT(seen.frames + refused, FRAMES);
			EXPECT_GT(seen.frames, FRAMES / 2);
		} else {
			EXPECT_EQ(seen.frames + refused, FRAMES);
		}
	}
}

// Linux on the TAP sees the frames in the order written; any missing are
// ones its capture socket had no room for or the controller dropped.
TEST(EtherOrder, FramesLeaveATapInTheOrderWritten)
{
	INET_PEER_UP(p);
	bg_script rx(p, "l2_peer.py", "sequence k4tap 88b5 " + std::to_string(FRAMES) + " 60");
	ASSERT_EQ(rx.line(), "ready");
	uint32_t fd = open_port_writer(p.c, "me0");
	ASSERT_NE(fd, ~0u) << slurp(p.console);
	uint32_t refused = write_bursts(p.c, fd);
	std::istringstream got(rx.line());
	std::string word, first_behind;
	uint32_t frames = 0, behind = 0, dropped = 0;
	got >> word >> frames >> behind >> dropped;
	std::getline(got, first_behind);
	ASSERT_EQ(word, "sequence") << got.str();
	EXPECT_EQ(behind, 0u) << first_behind;
	EXPECT_EQ(frames + dropped + refused, FRAMES) << got.str();
}

} // namespace
