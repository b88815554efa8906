// Two kernels on one Ethernet wire: TNP neighbours from hellos and from
// stack members, the control echo, fragmentation and reassembly of a large
// datagram, and a controller fed bad frames by a host program.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>

#include "host/ether_ring.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

struct TnpWire : ::testing::Test {
	pair p{KERNEL_KTESTDOM_BIN};
	void SetUp() override
	{
		ASSERT_TRUE(p.up());
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.config", 4), 0);
		ASSERT_EQ(set_u32(p.n[1].c, "debug.tnptest.config", 5), 0);
	}
	rx_counts rx(int i)
	{
		rx_counts r = {};
		EXPECT_EQ(get(p.n[i].c, "debug.tnptest.rx", r), 0);
		return r;
	}
};

TEST_F(TnpWire, HellosMakeNeighboursAndEchoIsAnswered)
{
	EXPECT_TRUE(wait_until(5000, [&] { return has(neighbors(p.n[0].c), 5); }));
	EXPECT_TRUE(wait_until(5000, [&] { return has(neighbors(p.n[1].c), 4); }));
	ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.echo", 5), 0);
	EXPECT_TRUE(wait_until(2000, [&] { return rx(0).echo_replies == 1; }));
	// No neighbour, no route: the sender is told.
	EXPECT_EQ(set_u32(p.n[0].c, "debug.tnptest.echo", 9), sysabi::SYS_EHOSTUNREACH);
}

// Two kernels on a wire write their frames into each other's ring beside
// the socket, and each reads all it is given.
TEST_F(TnpWire, FramesGoThroughTheReceiversRing)
{
	ASSERT_TRUE(wait_until(5000, [&] { return has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4); }));
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE("kernel " + std::to_string(i));
		ether_ring::head h;
		auto read_head = [&] {
			int fd = open((p.n[i].wire + ".ring").c_str(), O_RDONLY | O_CLOEXEC);
			bool ok = fd >= 0 && pread(fd, &h, sizeof(h), 0) == (ssize_t)sizeof(h);
			if (fd >= 0)
				close(fd);
			return ok;
		};
		ASSERT_TRUE(read_head()) << "no ring beside " << p.n[i].wire;
		EXPECT_EQ(h.reader_pid.load(), p.n[i].pid);
		EXPECT_EQ(h.writer_pid.load(), p.n[1 - i].pid);
		EXPECT_GT(h.tail.load(), 0u) << "the peer's hellos came this way";
		EXPECT_TRUE(wait_until(2000, [&] { return read_head() && h.taken.load() == h.tail.load(); }))
		    << h.taken.load() << " of " << h.tail.load() << " read";
	}
}

TEST_F(TnpWire, StackMembersBecomeStaticNeighbours)
{
	// Members 0 (the master) and 4 are present on both sides.
	for (auto &k : p.n)
		ASSERT_EQ(set_u32(k.c, "debug.tnptest.members", 0x11), 0);
	for (auto &k : p.n) {
		std::vector<uint32_t> nb = neighbors(k.c);
		EXPECT_TRUE(has(nb, 16)) << "member 0";
		EXPECT_TRUE(has(nb, 16 + 4)) << "member 4";
		EXPECT_TRUE(has(nb, 1)) << "the master's server alias";
		EXPECT_FALSE(has(nb, 6)) << "no backup member";
	}
	// Member 4 leaves: its entry goes, the master's stays.
	ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.members", 0x01), 0);
	std::vector<uint32_t> nb = neighbors(p.n[0].c);
	EXPECT_FALSE(has(nb, 20));
	EXPECT_TRUE(has(nb, 16));
}

TEST_F(TnpWire, LargeDatagramIsFragmentedAndReassembled)
{
	// Reassembly takes fragments only from known neighbours.
	ASSERT_TRUE(wait_until(5000, [&] { return has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4); }));
	uint64_t frags_before[2][40];
	ASSERT_EQ(get(p.n[1].c, "debug.tnptest.stat", frags_before[1]), 0);
	uint32_t send[3] = {5, 3000, 1};
	ASSERT_EQ(sysctl_io(p.n[0].c, "debug.tnptest.send", nullptr, nullptr, send, sizeof(send)), 0);
	ASSERT_TRUE(wait_until(2000, [&] { return rx(1).datagrams == 1; }));
	rx_counts r = rx(1);
	EXPECT_EQ(r.last_len, 3000u);
	EXPECT_EQ(r.bad_sums, 0u);
	uint64_t st[40];
	ASSERT_EQ(get(p.n[1].c, "debug.tnptest.stat", st), 0);
	EXPECT_EQ(st[3] - frags_before[1][3], 3u) << "three fragments counted on input";
	ASSERT_EQ(get(p.n[0].c, "debug.tnptest.stat", st), 0);
	EXPECT_EQ(st[20 + 3], 1u) << "one fragmented packet counted on output";
}

// The receiving kernel's processor takes the wire's frames itself while a
// bridge client keeps it watching the rings, and its Ethernet thread takes
// them back when it stops watching: bursts sent while the receiver is busy
// with calls, idle, or between the two all arrive.
TEST_F(TnpWire, DatagramsArriveWhetherTheReceiverWatchesItsRingsOrSleeps)
{
	ASSERT_TRUE(wait_until(5000, [&] { return has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4); }));
	libsyscall::conn busy;
	std::string err;
	ASSERT_TRUE(busy.connect(p.n[1].sock, err)) << err;
	uint64_t want = rx(1).datagrams;
	constexpr uint32_t BURST = 40;
	for (int round = 0; round < 6; round++) {
		std::atomic<bool> stop{false};
		std::thread caller;
		if (round % 2 == 0)
			caller = std::thread([&] {
				while (!stop.load()) {
					uint64_t st[40];
					get(busy, "debug.tnptest.stat", st);
				}
			});
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(60));
		uint32_t send[3] = {5, 200, BURST};
		EXPECT_EQ(sysctl_io(p.n[0].c, "debug.tnptest.send", nullptr, nullptr, send, sizeof(send)), 0);
		want += BURST;
		stop.store(true);
		if (caller.joinable())
			caller.join();
		EXPECT_TRUE(wait_until(5000, [&] { return rx(1).datagrams >= want; }))
		    << "round " << round << ": " << rx(1).datagrams << " of " << want;
	}
	EXPECT_EQ(rx(1).datagrams, want);
}

// A host program on the kernel's wire sends runts, giants and frames of
// no interest; the controller and the kernel count them and go on.
TEST(TnpWireInput, BadFramesAreCountedAndDropped)
{
	temp_dir tmp("tnp-bad");
	const std::string &dir = tmp.path;
	std::string wire = dir + "/k", host = dir + "/h";
	int hs = socket(AF_UNIX, SOCK_DGRAM, 0);
	sockaddr_un ha = {}, ka = {};
	ha.sun_family = ka.sun_family = AF_UNIX;
	strcpy(ha.sun_path, host.c_str());
	strcpy(ka.sun_path, wire.c_str());
	ASSERT_EQ(bind(hs, (sockaddr *)&ha, sizeof(ha)), 0);
	kernel_run r;
	std::thread sender([&] {
		wait_until(2000, [&] { return access(wire.c_str(), F_OK) == 0; });
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		std::vector<std::vector<uint8_t>> frames = {
			{}, {0x88}, std::vector<uint8_t>(13, 0), std::vector<uint8_t>(1519, 0),
			// TNP frames on a unit without a TNP address, whole and cut short.
			{0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x88, 0x50}, {0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x88, 0x50, 0x31, 0, 0xff, 0xff},
		};
		for (int round = 0; round < 50; round++)
			for (auto &f : frames)
				sendto(hs, f.data(), f.size(), 0, (sockaddr *)&ka, sizeof(ka));
	});
	// Halted 1.5 s after its port attached, however long a loaded machine
	// takes to boot it.
	r = run_kernel({"--clock", "real", "--syscall-socket", "none", "--ether", "bme0=wire:" + wire}, 1500, SIGINT,
	    30000, "simeth0: bme0");
	sender.join();
	close(hs);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("simeth0: bme0"), std::string::npos) << r.out;
}

TEST(TnpWireOptions, BadEtherOptionsAreUsageErrors)
{
	const char *bad[] = {"bme0", "=wire:/tmp/x", "bme0=serial:/dev/x", "bme0=wire:/tmp/x,mac=01:00:00:00:00:01",
		"bme0=wire:/tmp/x,speed=10", "bme0=tap:/tmp/x,peer=/tmp/y", "bme0=raw:lo,peer=/tmp/y", "bme0=raw:tnp-none0",
		"bme0=raw:"};
	for (const char *b : bad) {
		kernel_run r = run_kernel({"--syscall-socket", "none", "--ether", b}, -1, 0, 10000);
		EXPECT_EQ(r.status, 2) << b << ": " << r.err;
	}
}

} // namespace
