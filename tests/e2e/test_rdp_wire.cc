// RDP connections and TNP datagrams between two kernels on one wire, made by
// host programs through each kernel's system-call bridge: ten thousand
// records in order over a wire that loses and reorders frames, the reset
// for a closed port, keep-alive expiry against a silent peer, and a
// datagram to a bound socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using libsyscall::arg;
using namespace sysabi;

constexpr uint16_t PORT = 0x03fe;     // 0x03fc is the peer listener's
constexpr uint32_t ADDR[2] = {4, 5};

// A TNP socket address: length, family, port in network order, address in
// the host's order.
std::vector<uint8_t> tnp_addr(uint32_t addr, uint16_t port)
{
	std::vector<uint8_t> a = {8, (uint8_t)SYS_AF_TNP, (uint8_t)(port >> 8), (uint8_t)port, 0, 0, 0, 0};
	memcpy(a.data() + 4, &addr, 4);
	return a;
}

// One bridge session on a kernel, with the socket calls the tests make.
struct session {
	libsyscall::conn c;
	bool open(const std::string &sock)
	{
		std::string err;
		return c.connect(sock, err);
	}
	libsyscall::result socket(uint32_t type, uint32_t proto)
	{
		return c.call(CALL_socket, {arg::value_of(SYS_AF_TNP), arg::value_of(type), arg::value_of(proto)});
	}
	int bind(uint32_t s, uint32_t addr, uint16_t port)
	{
		auto a = tnp_addr(addr, port);
		return c.call(CALL_bind, {arg::value_of(s), arg::in(a.data(), 8), arg::value_of(8)}).error;
	}
	int connect(uint32_t s, uint32_t addr, uint16_t port)
	{
		auto a = tnp_addr(addr, port);
		return c.call(CALL_connect, {arg::value_of(s), arg::in(a.data(), 8), arg::value_of(8)}).error;
	}
	int send(uint32_t s, const void *p, uint32_t n)
	{
		return c.call(CALL_sendto, {arg::value_of(s), arg::in(p, n), arg::value_of(n), arg::value_of(0),
			arg::value_of(0), arg::value_of(0)}).error;
	}
	libsyscall::result recv(uint32_t s, void *p, uint32_t n)
	{
		return c.call(CALL_recvfrom, {arg::value_of(s), arg::out(p, n), arg::value_of(n), arg::value_of(0),
			arg::value_of(0), arg::value_of(0)});
	}
	int setopt(uint32_t s, uint32_t level, uint32_t name, uint32_t v)
	{
		return c.call(CALL_setsockopt, {arg::value_of(s), arg::value_of(level), arg::value_of(name),
			arg::in(&v, 4), arg::value_of(4)}).error;
	}
};

// Two kernels with TNP addresses 4 and 5 on "bme0", neighbours by hellos;
// wire settings (loss, reorder) are added to both ends.
struct RdpWire : ::testing::Test {
	temp_dir td;
	std::unique_ptr<pair> p;
	session s[2];

	int runs = 0;

	void start(const std::string &impair)
	{
		std::string run = td.path + "/r" + std::to_string(runs++);
		std::string w[2] = {run + "w0", run + "w1"};
		std::vector<std::string> be;
		for (int i = 0; i < 2; i++)
			be.push_back("wire:" + w[i] + ",peer=" + w[1 - i] + impair);
		p = std::make_unique<pair>(KERNEL_KTESTDOM_BIN, be);
		ASSERT_TRUE(p->up());
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(set_u32(p->n[i].c, "debug.tnptest.config", ADDR[i]), 0);
		ASSERT_TRUE(wait_until(8000, [&] {
			return has(neighbors(p->n[0].c), ADDR[1]) && has(neighbors(p->n[1].c), ADDR[0]);
		}));
		for (int i = 0; i < 2; i++)
			ASSERT_TRUE(s[i].open(p->n[i].sock));
	}
	// A listener on kernel 1; its descriptor.
	uint32_t listen1()
	{
		libsyscall::result r = s[1].socket(SYS_SOCK_SEQPACKET, SYS_TNP_PROTO_RDP);
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ(s[1].bind(r.rv0, 0, PORT), 0);
		EXPECT_EQ(s[1].c.call(CALL_listen, {arg::value_of(r.rv0), arg::value_of(5)}).error, 0);
		return r.rv0;
	}
	uint32_t accept1(uint32_t l)
	{
		libsyscall::result r = s[1].c.call(CALL_accept, {arg::value_of(l), arg::value_of(0), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
};

// Records 0..n-1 from kernel 0 to kernel 1 over one connection; true when
// each arrived once, whole and in order. The two kernels' RDP counters
// after it in st, and in st[2][0] the milliseconds the records took. With
// stall_ms, kernel 1 is stopped that long halfway.
using rdp_counts = uint64_t[3][sysabi::RDPS_COUNT];
bool stream(RdpWire &t, uint32_t n, rdp_counts &st, int stall_ms = 0)
{
	uint32_t l = t.listen1();
	libsyscall::result c;
	// A SYN sent again before the SYN+ACK came (lost on the wire, or late
	// on a loaded machine) is answered with a bare ACK, which aborts the
	// open: the listener never gets that connection, so open again.
	int cerr = -1;
	for (int attempt = 0; attempt < 10 && cerr != 0; attempt++) {
		if (attempt != 0)
			t.s[0].c.call(CALL_close, {arg::value_of(c.rv0)});
		c = t.s[0].socket(SYS_SOCK_SEQPACKET, SYS_TNP_PROTO_RDP);
		EXPECT_EQ(c.error, 0);
		cerr = t.s[0].connect(c.rv0, ADDR[1], PORT);
		if (cerr != (int)SYS_ECONNABORTED && cerr != (int)SYS_ECONNREFUSED)
			break;
	}
	EXPECT_EQ(cerr, 0);
	if (cerr != 0)
		return false;
	uint32_t a = t.accept1(l);
	auto t0 = std::chrono::steady_clock::now();
	std::atomic<uint32_t> bad{0}, got{0};
	std::atomic<int> err{0};
	std::thread reader([&] {
		uint8_t buf[256];
		for (uint32_t i = 0; i < n; i++) {
			libsyscall::result r = t.s[1].recv(a, buf, sizeof(buf));
			uint32_t v = 0;
			memcpy(&v, buf, 4);
			if (r.error != 0 || r.rv0 != 64 || v != i) {
				bad = i + 1;
				err = r.error;
				// No one reads on: the sender must learn so, not wait
				// on a full window until the suite's time runs out.
				t.s[1].c.call(CALL_close, {arg::value_of(a)});
				return;
			}
			got = i + 1;
		}
	});
	uint8_t rec[64];
	bool sent = true;
	std::thread staller;
	for (uint32_t i = 0; i < n && sent; i++) {
		if (stall_ms != 0 && i == n / 2)
			staller = std::thread([&] {
				kill(t.p->n[1].pid, SIGSTOP);
				std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
				kill(t.p->n[1].pid, SIGCONT);
			});
		memset(rec, (int)(i & 0xff), sizeof(rec));
		memcpy(rec, &i, 4);
		sent = t.s[0].send(c.rv0, rec, sizeof(rec)) == 0;
		EXPECT_TRUE(sent) << i;
	}
	if (staller.joinable())
		staller.join();
	reader.join();
	// Rounded up, and the time the counters take to read added.
	st[2][0] = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() + 1;
	EXPECT_EQ(bad.load(), 0u) << "first record out of order or lost (1-based); receive error " << err.load();
	EXPECT_EQ(got.load(), n);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(get(t.p->n[i].c, "debug.rdptest.stat", st[i]), 0);
	return sent && bad == 0 && got == n;
}

// The sender sends a segment again only for an acknowledgement that left
// some outstanding (the oldest of them, once) and at a run of its 200 ms
// timer (the oldest, once): never more than one per new acknowledgement
// taken plus one per timer run. The receiver gets no segment twice that
// was not sent twice.
constexpr uint64_t FAST_TIMER_MS = 200;
::testing::AssertionResult resends_bounded(uint32_t n, const rdp_counts &st)
{
	uint64_t resent = st[0][sysabi::RDPS_SNDREXMT], acks = st[0][sysabi::RDPS_RCVACK], runs = st[2][0] / FAST_TIMER_MS + 2,
		 dups = st[1][sysabi::RDPS_RCVNOTACCEPT];
	if (resent <= acks + runs && dups <= resent)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << n << " records, " << resent << " retransmissions for " << acks
	                                     << " acknowledgements and at most " << runs << " timer runs, " << dups
	                                     << " duplicates received";
}

TEST_F(RdpWire, TenThousandRecordsArriveInOrderOverALossyWire)
{
	start(",loss=0.004,reorder=0.01,seed=7");
	constexpr uint32_t N = 10000;
	rdp_counts st = {};
	ASSERT_TRUE(stream(*this, N, st));
	// The wire did lose: the sender had to retransmit.
	EXPECT_GT(st[0][sysabi::RDPS_SNDREXMT], 0u);
	EXPECT_GE(st[0][sysabi::RDPS_SNDTOTAL], (uint64_t)N);
	EXPECT_TRUE(resends_bounded(N, st));
}

// On every wire the records arrive whole and in order, far more of them
// than the window holds; a wire that reorders much has the receiver drop
// many segments that come ahead (and answer every seventeenth in a row).
// The resends stay within what acknowledgements and the timer allow.
TEST_F(RdpWire, ResendsFollowAcknowledgementsAndTheTimerOnEveryWire)
{
	struct {
		const char *impair;
		uint32_t n;
	} cases[] = {
		{"", 3000},
		{",loss=0.02,reorder=0.05,seed=3", 3000},
		{",reorder=0.3,seed=11", 2000},
	};
	for (auto &cs : cases) {
		SCOPED_TRACE(cs.impair);
		for (auto &x : s)
			x.c.close();
		p.reset();
		start(cs.impair);
		rdp_counts st = {};
		ASSERT_TRUE(stream(*this, cs.n, st));
		EXPECT_TRUE(resends_bounded(cs.n, st));
	}
}

// On a clean wire a kernel writes its frames to the wire itself while its
// wire thread has none queued; a peer that stops taking them fills the
// wire and makes it queue. Across those changes the frames keep their
// order and none is lost: everything arrives, and nothing is resent
// beyond what acknowledgements and the timer ask for.
TEST_F(RdpWire, RecordsKeepTheirOrderWhileThePeerStalls)
{
	start("");
	constexpr uint32_t N = 4000;
	rdp_counts st = {};
	ASSERT_TRUE(stream(*this, N, st, 300));
	EXPECT_TRUE(resends_bounded(N, st));
}

TEST_F(RdpWire, ClosedPortAnswersWithReset)
{
	start("");
	libsyscall::result c = s[0].socket(SYS_SOCK_SEQPACKET, SYS_TNP_PROTO_RDP);
	ASSERT_EQ(c.error, 0);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(s[0].connect(c.rv0, ADDR[1], 0x0400), SYS_ECONNREFUSED);
	// Refused by the reset at once, not after the SYN retries run out.
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(RdpWire, SilentPeerIsDroppedWithHostDown)
{
	start("");
	uint32_t l = listen1();
	libsyscall::result c = s[0].socket(SYS_SOCK_SEQPACKET, SYS_TNP_PROTO_RDP);
	ASSERT_EQ(c.error, 0);
	ASSERT_EQ(s[0].setopt(c.rv0, SYS_SOL_SOCKET, SYS_SO_KEEPALIVE, 1), 0);
	// Kernel 0 counts its idle time from the last segment kernel 1 sent,
	// which may be the handshake's: the floor counts from before it. A
	// loaded host may take a while from there to the stop.
	auto connecting = std::chrono::steady_clock::now();
	ASSERT_EQ(s[0].connect(c.rv0, ADDR[1], PORT), 0);
	uint32_t a = accept1(l);
	(void)a;
	// Kernel 1 goes silent; kernel 0's keep-alives go unanswered.
	ASSERT_EQ(kill(p->n[1].pid, SIGSTOP), 0);
	auto t0 = std::chrono::steady_clock::now();
	uint8_t buf[16];
	libsyscall::result r = s[0].recv(c.rv0, buf, sizeof(buf));
	auto end = std::chrono::steady_clock::now();
	kill(p->n[1].pid, SIGCONT);
	EXPECT_EQ(r.error, SYS_EHOSTDOWN);
	EXPECT_GT(end - connecting, std::chrono::seconds(5));
	EXPECT_LT(end - t0, std::chrono::seconds(9));
}

TEST_F(RdpWire, DatagramReachesBoundSocket)
{
	start("");
	libsyscall::result r = s[1].socket(SYS_SOCK_DGRAM, SYS_TNP_PROTO_UDP);
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(s[1].bind(r.rv0, ADDR[1], 700), 0);
	libsyscall::result t = s[0].socket(SYS_SOCK_DGRAM, SYS_TNP_PROTO_UDP);
	ASSERT_EQ(t.error, 0);
	auto to = tnp_addr(ADDR[1], 700);
	ASSERT_EQ(s[0].c.call(CALL_sendto, {arg::value_of(t.rv0), arg::in("over the wire", 13), arg::value_of(13),
		arg::value_of(0), arg::in(to.data(), 8), arg::value_of(8)}).error, 0);
	char buf[32] = {};
	uint8_t from[16] = {};
	uint32_t fromlen = 16;
	libsyscall::result g = s[1].c.call(CALL_recvfrom, {arg::value_of(r.rv0), arg::out(buf, 32), arg::value_of(32),
		arg::value_of(0), arg::out(from, 16), arg::inout(&fromlen, 4)});
	ASSERT_EQ(g.error, 0);
	EXPECT_EQ(g.rv0, 13u);
	EXPECT_EQ(std::string(buf, 13), "over the wire");
	EXPECT_EQ(from[1], SYS_AF_TNP);
	uint32_t src = 0;
	memcpy(&src, from + 4, 4);
	EXPECT_EQ(src, ADDR[0]);
}

// A TTP wrapping with n TLVs of one byte each and the unit index given;
// length_fix is added to the length field.
std::vector<uint8_t> ttp_wrapping(uint32_t ifl, int n, int length_fix = 0)
{
	std::vector<uint8_t> b(20, 0);
	b[0] = 3;
	b[2] = 2;
	for (int i = 0; i < 4; i++)
		b[4 + i] = (uint8_t)(ifl >> (24 - 8 * i));
	if (n > 0)
		b[18] = 0x80;   // hint: TLVs follow
	for (int i = 0; i < n; i++) {
		uint16_t head = (uint16_t)(100 << 1 | (i + 1 < n ? 1 : 0));
		b.insert(b.end(), {(uint8_t)(head >> 8), (uint8_t)head, 0, 1, 0x5a});
	}
	b.insert(b.end(), 8, 0xab);
	uint16_t len = (uint16_t)(b.size() - 20 + length_fix);
	b[8] = (uint8_t)(len >> 8);
	b[9] = (uint8_t)len;
	return b;
}

TEST_F(RdpWire, TtpSocketCarriesHostPacketsToTheOtherKernel)
{
	start("");
	libsyscall::result t = s[0].socket(SYS_SOCK_RAW, SYS_TNP_PROTO_TTP);
	ASSERT_EQ(t.error, 0);
	EXPECT_EQ(s[0].socket(SYS_SOCK_RAW, SYS_TNP_PROTO_TTP).error, SYS_EBUSY);
	EXPECT_EQ(s[0].bind(t.rv0, ADDR[0], 0), SYS_EINVAL);
	// Counter numbers: 65 no such unit, 69 more than eight TLVs, 70 TLVs
	// past the length.
	struct row {
		std::vector<uint8_t> bytes;
		int counter;
	};
	const row rows[] = {
		{ttp_wrapping(0x7ffffff0, 0), 65},
		{ttp_wrapping(0x7ffffff0, 9), 69},
		{ttp_wrapping(0x7ffffff0, 2, -10), 70},
	};
	auto to = tnp_addr(ADDR[1], 0);
	for (const row &r : rows) {
		uint64_t before[74] = {}, after[74] = {};
		ASSERT_EQ(get(p->n[1].c, "debug.tnptest.ttp", before), 0);
		ASSERT_EQ(s[0].c.call(CALL_sendto, {arg::value_of(t.rv0), arg::in(r.bytes.data(), (uint32_t)r.bytes.size()),
			arg::value_of((uint32_t)r.bytes.size()), arg::value_of(0), arg::in(to.data(), 8), arg::value_of(8)}).error,
		    0);
		EXPECT_TRUE(wait_until(5000, [&] {
			return get(p->n[1].c, "debug.tnptest.ttp", after) == 0 && after[r.counter] == before[r.counter] + 1;
		})) << "counter " << r.counter;
		for (int c = 0; c < 74; c++)
			if (c != r.counter) {
				EXPECT_EQ(after[c], before[c]) << "counter " << c << " beside " << r.counter;
			}
	}
	// Closed, the socket can be made again.
	s[0].c.call(CALL_close, {arg::value_of(t.rv0)});
	libsyscall::result again = s[0].socket(SYS_SOCK_RAW, SYS_TNP_PROTO_TTP);
	EXPECT_EQ(again.error, 0);
}

} // namespace
