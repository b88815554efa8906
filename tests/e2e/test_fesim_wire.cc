// build/tools/fesim on the Ethernet wire of a kernel: the kernel learns it
// from its hellos, answers its echo and reaches it with its own; the
// engine's open towards the kernel's peer listener is seen through; the
// kernel's frames come through fesim's shared ring, and a ring of nonsense
// is emptied; and the tool's command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "host/ether_ring.h"

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

// What a writer may leave in a ring: a record written at the writer's
// place, the tail then set this far ahead of it.
struct ring_nonsense {
	const char *what;
	uint32_t len;
	uint64_t ahead;
};
const ring_nonsense RING_NONSENSE[] = {
	{"an empty record", 0, 16},
	{"a record past the longest frame", ether_ring::FRAME_LIMIT + 8, ether_ring::FRAME_LIMIT + 16},
	{"a record longer than what was written", 1000, 16},
	{"a tail more than the ring ahead", 64, 2 * (uint64_t)ether_ring::DATA_SIZE},
};

void write_nonsense(ether_ring::head *h, uint32_t len, uint64_t ahead)
{
	uint64_t at = h->tail.load();
	ether_ring::record r = {len, 0};
	memcpy(ether_ring::data_of(h) + at % ether_ring::DATA_SIZE, &r, sizeof(r));
	h->tail.store(at + ahead);
}

// The head of the ring beside a wire, as it is now.
bool read_ring_head(const std::string &wire, ether_ring::head &h)
{
	int fd = open((wire + ".ring").c_str(), O_RDONLY | O_CLOEXEC);
	bool ok = fd >= 0 && pread(fd, &h, sizeof(h), 0) == (ssize_t)sizeof(h);
	if (fd >= 0)
		close(fd);
	return ok;
}

sockaddr_un unix_addr(const std::string &path)
{
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
	return sa;
}

struct FesimWire : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	bool kernel_knows(uint32_t a)
	{
		std::vector<uint32_t> nb = neighbors(c);
		return std::find(nb.begin(), nb.end(), a) != nb.end();
	}
};

TEST_F(FesimWire, KernelLearnsTheEngineAndAnswersItsEcho)
{
	start_fesim({"--slot", "3", "--echo", "4"});
	EXPECT_TRUE(wait_until(5000, [&] { return kernel_knows(16 + 3); })) << slurp(fe.log);
	EXPECT_TRUE(wait_until(5000, [&] { return fe.counter("echo_replies") >= 1; })) << slurp(fe.log);
	std::string s = fe.state();
	EXPECT_NE(s.find("  neighbours: 0x4\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  re_addr: 0x4\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  checksums_bad: 0\n"), std::string::npos) << s;
	EXPECT_EQ(fe.stop(), 0);
}

TEST_F(FesimWire, EngineAnswersTheKernelsEcho)
{
	start_fesim({"--tnp-version", "2"});
	ASSERT_TRUE(wait_until(5000, [&] { return kernel_knows(16); })) << slurp(fe.log);
	// The answer needs the engine to know the kernel too.
	ASSERT_TRUE(wait_until(5000, [&] { return fe.state().find("neighbours: 0x4\n") != std::string::npos; }));
	ASSERT_EQ(set_u32(c, "debug.tnptest.echo", 16), 0);
	EXPECT_TRUE(wait_until(2000, [&] {
		rx_counts r = {};
		return get(c, "debug.tnptest.rx", r) == 0 && r.echo_replies == 1;
	}));
	EXPECT_EQ(fe.counter("echoes_answered"), 1);
}

TEST_F(FesimWire, OpenToAPortWithoutListenerFails)
{
	// The kernel refuses the open; the engine sees the connection fail and
	// says so.
	start_fesim({"--index", "2", "--port", "1022", "-j"});
	EXPECT_TRUE(wait_until(10000, [&] { return slurp(fe.log).find("connection Closed") != std::string::npos; }))
	    << slurp(fe.log);
	EXPECT_NE(slurp(fe.log).find("connecting to 0x4 port 1022"), std::string::npos);
	EXPECT_EQ(fe.stop(), 0);
	std::string j = slurp(fe.dump);
	EXPECT_EQ(j.rfind("{\"summary\": {\"addr\": \"0x10\"", 0), 0u) << j;
	EXPECT_NE(j.find("\"peer_index\": 2"), std::string::npos) << j;
	EXPECT_NE(j.find("\"records\": [\n]"), std::string::npos) << j;
}

// The kernel claims the ring fesim makes beside its socket, and fesim the
// kernel's: every frame of the kernel's, hellos and the
// resynchronisation's records alike, comes through fesim's ring and none
// as a datagram, and fesim's hellos, opens and acknowledgements go
// through the kernel's, all of it read and none of it bad.
TEST_F(FesimWire, KernelsFramesComeThroughTheRing)
{
	ASSERT_EQ(one_engine_online(), "");
	std::vector<std::map<std::string, std::string>> cs = fe.counts();
	ASSERT_EQ(cs.size(), 1u);
	std::map<std::string, std::string> &c = cs[0];
	EXPECT_GT(std::stol(c["ring_frames"]), 0) << slurp(fe.log);
	EXPECT_EQ(c["datagrams"], "0");
	EXPECT_EQ(c["ring_broken"], "0");
	EXPECT_GT(std::stol(c["messages_rx"]), 0);
	EXPECT_GT(std::stol(c["ring_tx"]), 0);
	ether_ring::head h;
	auto read_head = [&] { return read_ring_head(kwire, h); };
	ASSERT_TRUE(read_head()) << "no ring beside the kernel's wire";
	EXPECT_EQ(h.writer_pid.load(), fe.pid);
	EXPECT_EQ(h.reader_pid.load(), k.pid);
	EXPECT_TRUE(wait_until(2000, [&] { return read_head() && h.taken.load() == h.tail.load(); }))
	    << h.taken.load() << " of " << h.tail.load() << " read";
	uint64_t st[5] = {};
	ASSERT_EQ(get(wired_kernel::c, "hw.simeth.stats", st), 0);
	EXPECT_EQ(st[2], 0u) << "bad frames in";
	EXPECT_GE(st[0], (uint64_t)std::stol(c["ring_tx"]));
	std::string s = fe.state();
	size_t at = s.find("  frames_rx: ");
	ASSERT_NE(at, std::string::npos) << s;
	EXPECT_LE(std::stol(s.substr(at + 13)), std::stol(fe.counts()[0]["ring_frames"]));
	EXPECT_EQ(fe.stop(), 0);
	EXPECT_NE(access((fwire + ".ring").c_str(), F_OK), 0) << "the ring's name outlived fesim";
}

// Pinned to one host processor fesim does not look at its ring between
// the kernel's frames but sleeps at once: the resynchronisation's records
// still all come through the ring and are acknowledged (the engine goes
// Online and the kernel's hellos after it are read), and the kernel wakes
// it for its frames.
TEST_F(FesimWire, OnFewProcessorsItSleepsBetweenFramesAndMissesNone)
{
	cpu_set_t set;
	ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
	int cpu = 0;
	while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set))
		cpu++;
	ASSERT_EQ(one_engine_online({}, {"taskset", "-c", std::to_string(cpu)}), "");
	auto count = [&](const char *what) { return std::stol(fe.counts()[0][what]); };
	long frames = count("ring_frames");
	EXPECT_GT(frames, 0) << slurp(fe.log);
	// A hello of the kernel's comes to a fesim asleep and wakes it.
	EXPECT_TRUE(wait_until(5000, [&] { return count("ring_frames") > frames && count("wakeups") > 0; }))
	    << fe.counts()[0]["ring_frames"] << " frames, " << fe.counts()[0]["wakeups"] << " wake-ups";
	std::map<std::string, std::string> c = fe.counts()[0];
	EXPECT_EQ(c["datagrams"], "0");
	EXPECT_EQ(c["ring_broken"], "0");
	EXPECT_EQ(fe.online(), 1);
	// Its own ring, which the kernel writes: all of it read.
	ether_ring::head h;
	auto read_head = [&] { return read_ring_head(fwire, h); };
	ASSERT_TRUE(read_head()) << "no ring beside fesim's wire";
	EXPECT_EQ(h.reader_pid.load(), fe.pid);
	EXPECT_TRUE(wait_until(2000, [&] { return read_head() && h.taken.load() == h.tail.load(); }))
	    << h.taken.load() << " of " << h.tail.load() << " read";
	EXPECT_EQ(fe.stop(), 0);
}

// A writer that leaves nonsense in the kernel's ring has it emptied and
// counted as bad frames in, each kind, and the ring then carries frames
// again; the wire's socket still takes datagrams.
TEST_F(FesimWire, NonsenseInTheKernelsRingIsEmptiedAndCounted)
{
	ether_ring::head *h = nullptr;
	ASSERT_TRUE(wait_until(5000, [&] { return (h = ether_ring::open_peer(kwire)) != nullptr; }));
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_un sa = unix_addr(kwire);
	auto stat = [&](int i) {
		uint64_t st[5] = {};
		return get(wired_kernel::c, "hw.simeth.stats", st) == 0 ? (long)st[i] : -1L;
	};
	using namespace ether_ring;
	long bad = stat(2);
	ASSERT_GE(bad, 0);
	for (const ring_nonsense &n : RING_NONSENSE) {
		SCOPED_TRACE(n.what);
		write_nonsense(h, n.len, n.ahead);
		ASSERT_EQ(sendto(s, nullptr, 0, 0, (sockaddr *)&sa, sizeof(sa)), 0);
		bad++;
		EXPECT_TRUE(wait_until(5000, [&] { return stat(2) == bad; })) << stat(2);
		EXPECT_TRUE(wait_until(2000, [&] { return h->taken.load() == h->tail.load(); }));
	}
	// A whole frame through the ring, then one as a datagram: both taken.
	uint8_t frame[64] = {};
	memset(frame, 0xff, 6);
	frame[12] = 0x08;
	long in = stat(0);
	ASSERT_EQ(put(h, frame, sizeof(frame)), put_status::ok);
	ASSERT_EQ(sendto(s, nullptr, 0, 0, (sockaddr *)&sa, sizeof(sa)), 0);
	EXPECT_TRUE(wait_until(5000, [&] { return stat(0) == in + 1; })) << stat(0);
	ASSERT_EQ(sendto(s, frame, sizeof(frame), 0, (sockaddr *)&sa, sizeof(sa)), (ssize_t)sizeof(frame));
	EXPECT_TRUE(wait_until(5000, [&] { return stat(0) == in + 2; })) << stat(0);
	EXPECT_EQ(stat(2), bad);
	// Last, as no whole record follows it: a tail off the records' alignment.
	h->tail.store(h->tail.load() + 4);
	ASSERT_EQ(sendto(s, nullptr, 0, 0, (sockaddr *)&sa, sizeof(sa)), 0);
	EXPECT_TRUE(wait_until(5000, [&] { return stat(2) == bad + 1; })) << stat(2);
	EXPECT_EQ(stat(0), in + 2);
	close(s);
	unmap(h);
}

// A writer that leaves nonsense in fesim's ring has it emptied and counted,
// each kind, and the ring then carries frames again.
TEST(FesimRing, NonsenseIsEmptiedAndCounted)
{
	temp_dir dir{"fesim-ring"};
	const std::string fwire = dir.path + "/f", kwire = dir.path + "/k";
	fesim_proc fe;
	fe.start({"--wire", fwire, "--peer", kwire, "--engines", "1", "--index", "0", "--slot", "0"}, dir.path);
	ether_ring::head *h = nullptr;
	ASSERT_TRUE(wait_until(5000, [&] { return (h = ether_ring::open_peer(fwire)) != nullptr; })) << slurp(fe.log);
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_un sa = unix_addr(fwire);
	auto counter = [&](const char *name) {
		std::vector<std::map<std::string, std::string>> cs = fe.counts();
		return cs.size() == 1 && cs[0].count(name) ? std::stol(cs[0][name]) : -1L;
	};
	using namespace ether_ring;
	long broken = 0;
	for (const ring_nonsense &n : RING_NONSENSE) {
		SCOPED_TRACE(n.what);
		write_nonsense(h, n.len, n.ahead);
		ASSERT_EQ(sendto(s, nullptr, 0, 0, (sockaddr *)&sa, sizeof(sa)), 0);
		broken++;
		EXPECT_TRUE(wait_until(5000, [&] { return counter("ring_broken") == broken; })) << slurp(fe.log);
		EXPECT_EQ(h->taken.load(), h->tail.load());
	}
	// Whole frames again (not the engine's, so counted bad), then a tail
	// that breaks the records' alignment.
	uint8_t frame[64] = {};
	frame[12] = 0x08;
	long before = counter("ring_frames");
	ASSERT_EQ(put(h, frame, sizeof(frame)), put_status::ok);
	EXPECT_TRUE(wait_until(5000, [&] { return counter("ring_frames") == before + 1; })) << slurp(fe.log);
	h->tail.store(h->tail.load() + 4);
	EXPECT_TRUE(wait_until(5000, [&] { return counter("ring_broken") == broken + 1; })) << slurp(fe.log);
	EXPECT_EQ(counter("datagrams"), 0);
	EXPECT_GE(counter("wakeups"), 1);
	close(s);
	unmap(h);
	EXPECT_EQ(fe.stop(), 0);
}

TEST(FesimTool, HelpListsItsOptions)
{
	program_run r = run_program(FESIM, {"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *o : {"--wire", "--peer", "--type", "--index", "--slot", "--no-ack", "--ack-delay",
		 "--reconnect", "--dump", "--json"})
		EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

TEST(FesimTool, BadOptionsAreUsageErrors)
{
	std::vector<std::vector<std::string>> bad = {
		{},
		{"--wire", "/tmp/x"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--class", "3"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--tnp-version", "0"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--index", "-1"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--mac", "01:00:00:00:00:01"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--addr", "0"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--mtu", "20"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "stray"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--bogus"},
	};
	for (auto &a : bad) {
		program_run r = run_program(FESIM, a, -1, 0, 5000);
		std::string all;
		for (auto &s : a)
			all += s + " ";
		EXPECT_EQ(r.status, 2) << all << r.err;
	}
}

} // namespace
