// The bridge's shared-memory request ring, driven from outside as a client
// would: calls through it answer as on the socket, hostile bytes in the
// ring (and a client scribbling on it while the kernel reads) are refused
// without harm, clients that vanish mid-call leave nothing behind, and
// the doorbell and the futex wake-up carry a call when nobody spins.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <memory>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/sched_slice.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

using clk = std::chrono::steady_clock;

// build/kernel (on the real clock unless told) with a socket in a
// directory of its own.
struct ring_kernel : kernel_session {
	explicit ring_kernel(const char *clock = "real") : kernel_session(KERNEL_BIN, {"--clock", clock}) {}
	void connect(libsyscall::conn &c, bool ring = true)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
		c.use_ring(ring);
	}
};

std::atomic<uint32_t> &word(libsyscall::conn &c, uint32_t off)
{
	return *reinterpret_cast<std::atomic<uint32_t> *>(c.ring_memory() + off);
}

// Polls the count of session processes until it is want.
int procs_settle(libsyscall::conn &c, int want)
{
	int v = -1;
	wait_until(6000, [&] { return (v = sysctl_int(c, "debug.sysbridge.procs")) == want; });
	return v;
}

std::vector<uint8_t> call_frame(uint32_t seq, uint32_t number)
{
	sb_request rq = {};
	rq.seq = seq;
	rq.number = number;
	std::vector<uint8_t> f(sb_request_size(&rq));
	sb_encode_request(&rq, f.data(), f.size());
	return f;
}

// Puts bytes in the ring as a request whose length word says len, rings
// the doorbell and waits for the answer, from the ring or the socket.
// False when none came (the connection ended without one).
bool ring_raw(libsyscall::conn &c, const std::vector<uint8_t> &bytes, uint32_t seq, uint32_t len,
    std::vector<uint8_t> &reply, int ms = 10000)
{
	uint32_t cnt = word(c, SB_RING_REP_CNT).load();
	memcpy(c.ring_memory() + SB_RING_REQ, bytes.data(), bytes.size());
	word(c, SB_RING_REQ_LEN).store(len);
	word(c, SB_RING_REQ_SEQ).store(seq);
	uint64_t one = 1;
	EXPECT_EQ(write(c.ring_doorbell(), &one, sizeof(one)), (ssize_t)sizeof(one));
	auto t0 = clk::now();
	while (word(c, SB_RING_REP_CNT).load() == cnt) {
		if (clk::now() - t0 > std::chrono::milliseconds(ms))
			return false;
		std::this_thread::yield();
	}
	uint32_t n = word(c, SB_RING_REP_LEN).load();
	if (n == SB_RING_ON_SOCKET) {
		struct pollfd p = {c.fd(), POLLIN, 0};
		return poll(&p, 1, ms) > 0 && c.read_reply(reply);
	}
	uint32_t zeros = word(c, SB_RING_REP_ZEROS).load();
	if (n > SB_RING_REP_CAP || zeros > SB_RING_REP_CAP - n)
		return false;
	reply.assign(c.ring_memory() + SB_RING_REP, c.ring_memory() + SB_RING_REP + n);
	reply.resize((size_t)n + zeros, 0);
	return true;
}

// The end of the stream comes within ms (frames before it are skipped).
bool stream_closed_within(libsyscall::conn &c, int ms)
{
	auto t0 = clk::now();
	struct pollfd p = {c.fd(), POLLIN, 0};
	while (poll(&p, 1, ms) > 0) {
		char b[256];
		if (recv(c.fd(), b, sizeof(b), MSG_DONTWAIT) <= 0)
			return true;
		if (clk::now() - t0 > std::chrono::milliseconds(ms))
			break;
	}
	return false;
}

} // namespace

// The same calls through the ring and over the socket give the same
// answers; what does not fit the ring goes by the socket on its own.
TEST(BridgeRing, CallsAnswerAsOnTheSocket)
{
	ring_kernel k;
	libsyscall::conn ring, sock;
	k.connect(ring, true);
	k.connect(sock, false);
	const uint32_t ostype[2] = {1, 1};
	for (libsyscall::conn *c : {&ring, &sock}) {
		const char *how = c == &ring ? "ring" : "socket";
		libsyscall::result me = c->call(CALL_getpid, {});
		ASSERT_EQ(me.error, 0) << how;
		EXPECT_EQ(c->ring_active(), c == &ring) << how;
		EXPECT_EQ(c->call(CALL_getpid, {}).rv0, me.rv0) << how;

		char buf[64] = {};
		uint8_t lenw[4] = {64, 0, 0, 0};
		libsyscall::result r = c->call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(buf, 64),
			arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)});
		EXPECT_EQ(r.error, 0) << how;
		EXPECT_EQ(strlen(buf) + 1, lenw[0]) << how;
		EXPECT_GT(strlen(buf), 0u) << how;

		// A bad address, an unknown call, a number no swi can carry.
		EXPECT_EQ(c->call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::value_of(0xdeadbeef),
			arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)}).error, SYS_EFAULT) << how;
		EXPECT_EQ(c->call(4000, {}).error, SYS_ENOSYS) << how;
		EXPECT_EQ(c->call(0x100000, {}).error, SYS_ENOSYS) << how;

		// Segments bigger than the ring: the call goes by the socket.
		std::vector<uint8_t> big(SB_RING_REQ_CAP + 4096, 0x5a);
		std::vector<uint8_t> back(SB_RING_REP_CAP + 4096, 0);
		EXPECT_EQ(c->call(CALL_getpid, {arg::in(big.data(), (uint32_t)big.size())}).rv0, me.rv0) << how;
		EXPECT_EQ(c->call(CALL_getpid, {arg::out(back.data(), (uint32_t)back.size())}).rv0, me.rv0) << how;
		EXPECT_EQ(c->call(CALL_getpid, {}).rv0, me.rv0) << how << ": the ring goes on after the socket";
	}
	EXPECT_TRUE(ring.ring_active());
	EXPECT_EQ(k.stop(), 0);
}

// A 64 KB read, a daemon's usual buffer, is answered in the ring with its
// whole segment: the socket's round trip would cost it host wake-ups.
TEST(BridgeRing, LargeRepliesComeBackWholeThroughTheRing)
{
	ring_kernel k;
	libsyscall::conn c;
	k.connect(c, true);
	libsyscall::result me = c.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	ASSERT_TRUE(c.ring_active());
	sb_request rq = {};
	rq.seq = 9001;
	rq.number = CALL_getpid;
	rq.nbufs = 1;
	rq.buf[0] = {SB_BUF_OUT, 65536, nullptr};
	std::vector<uint8_t> f(sb_request_size(&rq));
	ASSERT_GT(sb_encode_request(&rq, f.data(), f.size()), 0u);
	std::vector<uint8_t> reply;
	ASSERT_TRUE(ring_raw(c, f, rq.seq, (uint32_t)f.size(), reply));
	EXPECT_NE(word(c, SB_RING_REP_LEN).load(), SB_RING_ON_SOCKET);
	sb_reply rp;
	ASSERT_TRUE(sb_decode_reply(reply.data(), reply.size(), &rp));
	EXPECT_EQ(rp.seq, rq.seq);
	EXPECT_EQ(rp.rv0, me.rv0);
	ASSERT_EQ(rp.nbufs, 1);
	ASSERT_EQ(rp.len[0], 65536u);
	EXPECT_TRUE(std::all_of(rp.data[0], rp.data[0] + 65536, [](uint8_t b) { return b == 0; }));
	// The zeros the call left are not copied through the ring.
	EXPECT_EQ(word(c, SB_RING_REP_ZEROS).load(), 65536u);

	// The zeros that end a reply stay out of the ring and the client puts
	// them back: whatever the segments hold comes back byte for byte, the
	// zeros included, wherever the last byte that is not zero lies.
	struct {
		const char *what;
		uint32_t len1, len2;        // two in-out segments
		std::vector<uint32_t> set;  // offsets (over both) of bytes that are not zero
	} cases[] = {
		{ "the last byte set", 65536, 0, { 0, 65535 } },
		{ "a zero tail after data", 65536, 0, { 1, 4095, 4096, 30001 } },
		{ "the first byte only", 65536, 0, { 0 } },
		{ "all zeros", 65536, 0, {} },
		{ "an odd length", 4099, 0, { 4097 } },
		{ "the second segment all zeros", 1000, 60000, { 999 } },
		{ "the second segment's first byte", 1000, 60000, { 1000 } },
	};
	for (const auto &t : cases) {
		std::vector<uint8_t> want(t.len1 + t.len2, 0);
		for (uint32_t o : t.set)
			want[o] = (uint8_t)(0x40 + (o & 0x3f));
		std::vector<uint8_t> got = want;
		libsyscall::result r = t.len2 ? c.call(CALL_getpid, { arg::inout(got.data(), t.len1),
						     arg::inout(got.data() + t.len1, t.len2) })
					      : c.call(CALL_getpid, { arg::inout(got.data(), t.len1) });
		EXPECT_EQ(r.rv0, me.rv0) << t.what;
		EXPECT_TRUE(got == want) << t.what;
	}
	// Segments full of bytes that are not zero, over many pages, as large as
	// the request's room takes and smaller after larger (each request is
	// copied out of the ring once, and its reply read where it lies): every
	// byte comes back as sent, none from an earlier call, and a zero tail
	// after a large reply is zeros, not what that reply left in the ring.
	const uint32_t most = SB_RING_REQ_CAP - 64;
	struct {
		uint32_t len, zero_from;
	} full[] = {{most, most}, {4097, 4097}, {most, most}, {8195, 5000}, {65000, 65000}, {most, 12}, {300, 300}};
	for (uint32_t i = 0; i < sizeof(full) / sizeof(full[0]); i++) {
		std::vector<uint8_t> want(full[i].len, 0);
		for (uint32_t o = 0; o < full[i].zero_from; o++)
			want[o] = (uint8_t)(1 + (o * 7 + i * 13) % 251);
		std::vector<uint8_t> got = want;
		libsyscall::result r = c.call(CALL_getpid, { arg::inout(got.data(), full[i].len) });
		EXPECT_EQ(r.rv0, me.rv0) << "segment " << i;
		EXPECT_TRUE(got == want) << "segment " << i << " of " << full[i].len << " bytes";
	}
	EXPECT_TRUE(c.ring_active());
	// What the call writes arrives, and the zeros after it overwrite what
	// the client's buffer held.
	const uint32_t ostype[2] = { 1, 1 };
	std::vector<char> buf(65536, 'x');
	uint8_t lenw[4] = { 0, 0, 1, 0 };
	libsyscall::result r = c.call(CALL___sysctl, { arg::in(ostype, 8), arg::value_of(2),
		arg::out(buf.data(), (uint32_t)buf.size()), arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0) });
	ASSERT_EQ(r.error, 0);
	size_t n = strnlen(buf.data(), buf.size());
	EXPECT_GT(n, 0u);
	EXPECT_EQ(n + 1, (size_t)le32dec(lenw));
	EXPECT_TRUE(std::all_of(buf.begin() + (long)n, buf.end(), [](char ch) { return ch == 0; }));
	EXPECT_EQ(k.stop(), 0);
}

// A read whose buffer is larger than the ring's answer room is still
// answered through the ring when what the call wrote fits (the zeros
// after it are the client's to add), and by the socket when it does not:
// either way the caller gets what a read gives, a datagram whole or cut
// to the buffer (the rest of it dropped), and its buffer's tail zeroed.
TEST(BridgeRing, ReadsLargerThanTheAnswerRoom)
{
	ring_kernel k;
	libsyscall::conn c;
	k.connect(c, true);
	uint8_t sv[8] = {};
	ASSERT_EQ(c.call(CALL_socketpair, {arg::value_of(SYS_AF_LOCAL), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(0),
					      arg::out(sv, 8)}).error,
	    0);
	ASSERT_TRUE(c.ring_active());
	uint32_t tx = le32dec(sv), rx = le32dec(sv + 4);
	auto setint = [&](uint32_t s, uint32_t name, uint32_t v) {
		uint8_t b[4];
		le32enc(b, v);
		return c.call(CALL_setsockopt, {arg::value_of(s), arg::value_of(SYS_SOL_SOCKET), arg::value_of(name),
						   arg::in(b, 4), arg::value_of(4)}).error;
	};
	ASSERT_EQ(setint(tx, SYS_SO_SNDBUF, 220000), 0);
	ASSERT_EQ(setint(rx, SYS_SO_RCVBUF, 220000), 0);
	const uint32_t room = SB_RING_REP_CAP - SB_REPLY_HDRLEN - 8;
	struct {
		const char *what;
		uint32_t sent, buffer;
		bool by_ring;
	} cases[] = {
		{"a short message, a 128 KB buffer", 52, 128 * 1024, true},
		{"a message as large as the room", room, 128 * 1024, true},
		{"a message a byte over the room", room + 1, 128 * 1024, false},
		{"a 100 KB message, a 128 KB buffer", 100000, 128 * 1024, false},
		{"a 100 KB message cut to a buffer over the room", 100000, 80000, false},
		{"a 100 KB message cut to a buffer within the room", 100000, 1000, true},
		{"a message ending in zeros, over the room", 90000, 128 * 1024, true},
		{"an empty message, a 1 MB buffer", 0, 1u << 20, true},
	};
	std::vector<uint8_t> buf;
	for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
		const auto &tc = cases[t];
		std::string msg(tc.sent, '\0');
		// The last case with zeros: only its first 100 bytes are set.
		size_t set = t == 6 ? 100 : msg.size();
		for (size_t i = 0; i < set; i++)
			msg[i] = (char)(1 + (i * 7 + t) % 251);
		ASSERT_EQ(c.call(CALL_sendto, {arg::value_of(tx), arg::in(msg.data(), (uint32_t)msg.size()),
					      arg::value_of((uint32_t)msg.size()), arg::value_of(0), arg::value_of(0),
					      arg::value_of(0)}).error,
		    0) << tc.what;
		// A marker after it: a cut message's rest is dropped, not read next.
		ASSERT_EQ(c.call(CALL_sendto, {arg::value_of(tx), arg::in("next", 4), arg::value_of(4), arg::value_of(0),
					      arg::value_of(0), arg::value_of(0)}).error,
		    0) << tc.what;
		buf.assign(tc.buffer, 0xee);
		libsyscall::result r = c.call(CALL_recvfrom, {arg::value_of(rx), arg::out(buf.data(), tc.buffer),
							      arg::value_of(tc.buffer), arg::value_of(SYS_MSG_DONTWAIT),
							      arg::value_of(0), arg::value_of(0)});
		ASSERT_EQ(r.error, 0) << tc.what;
		EXPECT_EQ(word(c, SB_RING_REP_LEN).load() != SB_RING_ON_SOCKET, tc.by_ring) << tc.what;
		uint32_t got = tc.sent < tc.buffer ? tc.sent : tc.buffer;
		ASSERT_EQ(r.rv0, got) << tc.what;
		EXPECT_EQ(memcmp(buf.data(), msg.data(), got), 0) << tc.what;
		EXPECT_TRUE(std::all_of(buf.begin() + got, buf.end(), [](uint8_t b) { return b == 0; })) << tc.what;
		char next[8] = {};
		r = c.call(CALL_recvfrom, {arg::value_of(rx), arg::out(next, 8), arg::value_of(8),
					      arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
		ASSERT_EQ(r.error, 0) << tc.what;
		EXPECT_EQ(std::string(next, r.rv0), "next") << tc.what;
	}
	EXPECT_TRUE(c.ring_active());
	EXPECT_EQ(k.stop(), 0);
}

// Stream reads gather many buffers of the socket's into one answer: what
// comes back is what was written, in order, the buffer's tail zeroed,
// through the ring and over the socket alike, whatever the chunk, the
// read's size and whether the data end in zeros.
TEST(BridgeRing, StreamReadsKeepEveryByteInOrder)
{
	ring_kernel k;
	libsyscall::conn ring, sock;
	k.connect(ring, true);
	k.connect(sock, false);
	for (libsyscall::conn *c : {&ring, &sock}) {
		const char *how = c == &ring ? "ring" : "socket";
		uint8_t sv[8] = {};
		ASSERT_EQ(c->call(CALL_socketpair, {arg::value_of(SYS_AF_LOCAL), arg::value_of(SYS_SOCK_STREAM),
						       arg::value_of(0), arg::out(sv, 8)}).error,
		    0) << how;
		uint32_t tx = le32dec(sv), rx = le32dec(sv + 4);
		// Room for a round's writes, which one thread makes before it reads.
		uint8_t size[4];
		le32enc(size, 65536);
		for (uint32_t s : {tx, rx})
			for (uint32_t name : {SYS_SO_SNDBUF, SYS_SO_RCVBUF})
				ASSERT_EQ(c->call(CALL_setsockopt, {arg::value_of(s), arg::value_of(SYS_SOL_SOCKET),
								       arg::value_of(name), arg::in(size, 4), arg::value_of(4)})
					      .error,
				    0) << how;
		std::mt19937 rng(77);
		auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
		uint32_t seq = 0;
		for (int round = 0; round < 60; round++) {
			// A few writes, the last one ending in zeros now and then.
			std::vector<uint8_t> sent;
			for (unsigned w = pick(1, 5); w > 0; w--) {
				std::vector<uint8_t> chunk(pick(1, 6000));
				for (uint8_t &b : chunk)
					b = (uint8_t)(1 + seq++ % 253);
				if (w == 1 && pick(0, 2) == 0)
					std::fill(chunk.begin() + (long)chunk.size() / 2, chunk.end(), 0);
				ASSERT_EQ(c->call(CALL_write, {arg::value_of(tx), arg::in(chunk.data(), (uint32_t)chunk.size()),
								  arg::value_of((uint32_t)chunk.size())}).rv0,
				    chunk.size()) << how;
				sent.insert(sent.end(), chunk.begin(), chunk.end());
			}
			// Read it all back in reads of any size, into buffers that
			// held something else.
			size_t got = 0;
			while (got < sent.size()) {
				uint32_t ask = pick(0, 3) == 0 ? pick(1, 64) : pick(300, 40000);
				std::vector<uint8_t> buf(ask, 0xee);
				libsyscall::result r = c->call(CALL_read, {arg::value_of(rx), arg::out(buf.data(), ask),
									    arg::value_of(ask)});
				ASSERT_EQ(r.error, 0) << how;
				ASSERT_GT(r.rv0, 0u) << how;
				ASSERT_LE(got + r.rv0, sent.size()) << how;
				EXPECT_EQ(memcmp(buf.data(), sent.data() + got, r.rv0), 0) << how << " round " << round;
				EXPECT_TRUE(std::all_of(buf.begin() + r.rv0, buf.end(), [](uint8_t b) { return b == 0; }))
				    << how << " round " << round;
				got += r.rv0;
			}
		}
		c->call(CALL_close, {arg::value_of(tx)});
		c->call(CALL_close, {arg::value_of(rx)});
	}
	EXPECT_TRUE(ring.ring_active());
	EXPECT_EQ(k.stop(), 0);
}

// An out segment starts zeroed and comes back holding only what the call
// wrote: never the bytes earlier calls of the session left where it lies
// (their in segments, or what the kernel wrote into their out segments).
// Random layouts of segments over one session, through the ring and over
// the socket; a getpid writes nothing, a sysctl its string into its buffer.
TEST(BridgeRing, OutSegmentsNeverCarryEarlierCallsBytes)
{
	ring_kernel k;
	libsyscall::conn ring, sock;
	k.connect(ring, true);
	k.connect(sock, false);
	const uint32_t ostype[2] = {1, 1};
	std::string os;
	{
		char b[64] = {};
		uint8_t lenw[4] = {64, 0, 0, 0};
		ASSERT_EQ(ring.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(b, 64),
			arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)}).error, 0);
		os.assign(b, strnlen(b, sizeof(b)) + 1);
		ASSERT_GT(os.size(), 1u);
	}
	for (libsyscall::conn *c : {&ring, &sock}) {
		const char *how = c == &ring ? "ring" : "socket";
		std::mt19937 rng(4242);
		auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
		for (int call = 0; call < 300; call++) {
			// Segments: in-out ones filled with a pattern that is never
			// zero, out ones with bytes the reply must overwrite.
			bool sysctl = pick(0, 3) == 0;
			unsigned n = pick(sysctl ? 0 : 1, sysctl ? 2 : 4);
			std::vector<std::vector<uint8_t>> seg(n);
			std::vector<bool> out(n);
			for (unsigned i = 0; i < n; i++) {
				uint32_t len = pick(0, 3) == 0 ? pick(1, 64) : pick(1, 20000);
				out[i] = pick(0, 1) == 0;
				seg[i].assign(len, out[i] ? 0xee : (uint8_t)(0x80 | (call + i)));
			}
			std::vector<arg> args;
			std::vector<char> buf;
			uint8_t lenw[4] = {};
			if (sysctl) {
				buf.assign(pick((uint32_t)os.size(), 30000), 'x');
				le32enc(lenw, (uint32_t)buf.size());
				args = {arg::in(ostype, 8), arg::value_of(2), arg::out(buf.data(), (uint32_t)buf.size()),
					arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)};
			}
			for (unsigned i = 0; i < n; i++)
				args.push_back(out[i] ? arg::out(seg[i].data(), (uint32_t)seg[i].size())
						      : arg::inout(seg[i].data(), (uint32_t)seg[i].size()));
			libsyscall::result r = c->call(sysctl ? CALL___sysctl : CALL_getpid, args);
			ASSERT_EQ(r.error, 0) << how << " call " << call;
			if (sysctl) {
				ASSERT_EQ(le32dec(lenw), os.size()) << how << " call " << call;
				EXPECT_EQ(memcmp(buf.data(), os.data(), os.size()), 0) << how << " call " << call;
				EXPECT_TRUE(std::all_of(buf.begin() + (long)os.size(), buf.end(), [](char ch) { return ch == 0; }))
				    << how << " call " << call << ": bytes past the string";
			}
			for (unsigned i = 0; i < n; i++) {
				uint8_t want = out[i] ? 0 : (uint8_t)(0x80 | (call + i));
				EXPECT_TRUE(std::all_of(seg[i].begin(), seg[i].end(), [&](uint8_t b) { return b == want; }))
				    << how << " call " << call << " segment " << i << (out[i] ? " (out)" : " (in-out)");
			}
		}
	}
	EXPECT_EQ(k.stop(), 0);
}

// The ring is asked for once; a malformed ask is refused and the
// connection goes on.
TEST(BridgeRing, AskingForTheRing)
{
	ring_kernel k;
	libsyscall::conn c;
	k.connect(c);
	ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);
	ASSERT_TRUE(c.ring_active());
	struct {
		const char *what;
		uint32_t tail;
		uint32_t error;
	} asks[] = {{"a second ring", 0, SYS_EBUSY}, {"non-zero words", 1, SYS_EINVAL}};
	for (auto &a : asks) {
		uint8_t f[SB_EXIT_LEN];
		ASSERT_EQ(sb_encode_ring(77, f, sizeof(f)), SB_EXIT_LEN);
		le32enc(f + 16, a.tail);
		ASSERT_TRUE(c.send_raw(f, sizeof(f)));
		std::vector<uint8_t> frame;
		ASSERT_TRUE(c.read_reply(frame)) << a.what;
		sb_reply rp;
		ASSERT_TRUE(sb_decode_reply(frame.data(), frame.size(), &rp)) << a.what;
		EXPECT_EQ(rp.seq, 77u) << a.what;
		EXPECT_EQ(rp.error, a.error) << a.what;
	}
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
	EXPECT_EQ(k.stop(), 0);
}

// Hostile bytes put straight into the ring: a malformed frame is answered
// EINVAL to its number and the session goes on; a broken length word, or a
// length over the ring's room, ends the session; the kernel serves on.
TEST(BridgeRing, HostileRequestsInTheRing)
{
	ring_kernel k;
	libsyscall::conn watch;
	k.connect(watch, false);
	std::vector<uint8_t> good = call_frame(9, CALL_getpid);
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
		uint32_t len;           // the ring's length word
		bool goes_on;           // the session survives it
		uint32_t error;
	} cases[] = {
		{"a good call", good, (uint32_t)good.size(), true, 0},
		{"bad version", [&] { auto f = good; f[4] = 2; return f; }(), (uint32_t)good.size(), true, SYS_EINVAL},
		{"bad kind", [&] { auto f = good; f[6] = 9; return f; }(), (uint32_t)good.size(), true, SYS_EINVAL},
		{"unknown call", call_frame(9, 4000), (uint32_t)good.size(), true, SYS_ENOSYS},
		{"nine arguments", [&] { auto f = good; f[16] = 9; return f; }(), (uint32_t)good.size(), true, SYS_EINVAL},
		{"length word below a header", [&] { auto f = good; le32enc(&f[0], 3); return f; }(),
			(uint32_t)good.size(), false, SYS_EINVAL},
		{"length word over the limit", [&] { auto f = good; le32enc(&f[0], 0xfffffff0); return f; }(),
			(uint32_t)good.size(), false, SYS_EINVAL},
		{"ring length over its room", good, 0xffffffff, false, 0},
	};
	for (auto &t : cases) {
		libsyscall::conn c;
		k.connect(c);
		ASSERT_EQ(c.call(CALL_getpid, {}).error, 0) << t.what;
		ASSERT_TRUE(c.ring_active()) << t.what;
		std::vector<uint8_t> reply;
		ASSERT_TRUE(ring_raw(c, t.bytes, 1000, t.len, reply)) << t.what;
		sb_reply rp;
		ASSERT_TRUE(sb_decode_reply(reply.data(), reply.size(), &rp)) << t.what;
		EXPECT_EQ(rp.error, t.error) << t.what;
		if (t.goes_on) {
			EXPECT_EQ(rp.seq, 9u) << t.what;
			EXPECT_EQ(c.call(CALL_getpid, {}).error, 0) << t.what;
		} else {
			EXPECT_TRUE(stream_closed_within(c, 10000)) << t.what;
		}
	}
	EXPECT_EQ(procs_settle(watch, 1), 1);
	EXPECT_EQ(k.stop(), 0);
}

// A client that scribbles on its ring while the kernel reads it (the
// request's bytes and its length word change under the kernel's feet)
// gets answers or refusals, or loses its session; the kernel copes and
// every other client is served throughout.
TEST(BridgeRing, ScribblingOnTheRing)
{
	ring_kernel k;
	libsyscall::conn watch;
	k.connect(watch, false);
	libsyscall::result me = watch.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	std::atomic<bool> stop{false};
	std::atomic<int> wrong{0};
	std::thread bystander([&] {
		libsyscall::conn c;
		std::string err;
		if (!c.connect(k.sock, err)) {
			wrong++;
			return;
		}
		libsyscall::result first = c.call(CALL_getpid, {});
		while (!stop) {
			libsyscall::result r = c.call(CALL_getpid, {});
			if (r.error != 0 || r.rv0 != first.rv0)
				wrong++;
		}
	});
	uint32_t rnd = 12345;
	auto next = [&] { return rnd = rnd * 1103515245 + 12345; };
	int answered = 0;
	for (int round = 0; round < 10; round++) {
		libsyscall::conn c;
		k.connect(c);
		ASSERT_EQ(c.call(CALL_getpid, {}).error, 0) << c.transport_error() << k.console();
		uint8_t *ring = c.ring_memory();
		ASSERT_NE(ring, nullptr);
		std::atomic<bool> done{false};
		std::thread scribbler([&] {
			uint32_t r = (uint32_t)round * 7919;
			while (!done) {
				r = r * 1103515245 + 12345;
				// Mostly the frame past its length word, now and then
				// the length word or the ring's; never the call number
				// (a session may make any call, reboot included).
				uint32_t at = (r >> 8) % 64 < 4 && (r & 0xf) != 0 ? 4 + (r >> 8) % 20 : (r >> 8) % 64;
				if (at >= 12 && at < 16)
					at += 4;
				ring[SB_RING_REQ + at] = (uint8_t)(r >> 16);
				if ((r & 0xff) < 2)
					word(c, SB_RING_REQ_LEN).store((r >> 12) % 128);
				std::this_thread::yield();
			}
		});
		// Each request's sequence differs from the one before it.
		for (uint32_t seq = 1000; seq < 1200; seq++) {
			std::vector<uint8_t> f = call_frame(seq, next() % 2 ? CALL_getpid : 4000 + next() % 100);
			std::vector<uint8_t> reply;
			// A stream left waiting for bytes that never come: the
			// client gives up and goes, as a real one would.
			if (!ring_raw(c, f, seq, (uint32_t)f.size(), reply, 300))
				break;
			answered++;
			if (word(c, SB_RING_STATE).load() != SB_RING_OPEN)
				break;
		}
		done = true;
		scribbler.join();
	}
	stop = true;
	bystander.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(answered, 0) << "the scribbled calls were never looked at";
	EXPECT_EQ(watch.call(CALL_getpid, {}).rv0, me.rv0);
	EXPECT_EQ(procs_settle(watch, 1), 1);
	EXPECT_EQ(k.stop(), 0);
}

// Clients that go mid-call (closing the connection and the ring, or dying
// outright) leave no session behind, and the session count is back.
#define MMAN_CONST(name, value) constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/mman.def"
#undef MMAN_CONST

// The swi a session runs is its own: a client that maps a file it may only
// read over the session's text page still has its calls answered, and
// the file keeps its bytes (the instruction was once written there at
// every call, into the file's page).
TEST(BridgeRing, AFileMappedOverTheTextPageKeepsItsBytes)
{
	ring_kernel k;
	libsyscall::conn c;
	k.connect(c);
	const char path[] = "/usr/tests/hello";
	libsyscall::result op = c.call(CALL_open, {arg::in(path, sizeof(path)), arg::value_of(SYS_O_RDONLY), arg::value_of(0)});
	ASSERT_EQ(op.error, 0);
	auto head = [&] {
		uint8_t b[16] = {};
		libsyscall::result r = c.call(CALL_pread, {arg::value_of(op.rv0), arg::out(b, sizeof(b)), arg::value_of(sizeof(b)),
		    arg::value_of(0), arg::value_of(0), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ(r.rv0, sizeof(b));
		return std::string((const char *)b, sizeof(b));
	};
	std::string before = head();
	libsyscall::result me = c.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	libsyscall::result m = c.call(CALL_mmap, {arg::value_of(0x8000), arg::value_of(4096), arg::value_of(SYS_PROT_READ),
	    arg::value_of(SYS_MAP_SHARED | SYS_MAP_FIXED), arg::value_of(op.rv0), arg::value_of(0), arg::value_of(0),
	    arg::value_of(0)});
	ASSERT_EQ(m.error, 0);
	EXPECT_EQ(m.rv0, 0x8000u);
	for (int i = 0; i < 5; i++) {
		libsyscall::result r = c.call(CALL_getpid, {});
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ(r.rv0, me.rv0);
	}
	EXPECT_EQ(head(), before);
	EXPECT_EQ(c.call(CALL_munmap, {arg::value_of(0x8000), arg::value_of(4096)}).error, 0);
	EXPECT_EQ(c.call(CALL_getpid, {}).rv0, me.rv0) << "with no text page";
	EXPECT_EQ(k.stop(), 0);
}

TEST(BridgeRing, ClientsVanishingMidCall)
{
	ring_kernel k;
	libsyscall::conn watch;
	k.connect(watch, false);
	ASSERT_EQ(procs_settle(watch, 1), 1);
	for (bool die : {false, true}) {
		pid_t child = fork();
		if (child == 0) {
			libsyscall::conn c;
			std::string err;
			if (!c.connect(k.sock, err) || c.call(CALL_getpid, {}).error != 0 || !c.ring_active())
				_exit(1);
			std::thread t([&] { c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(0xffffffff)}); });
			usleep(200 * 1000);
			if (die)
				kill(getpid(), SIGKILL);
			_exit(0);           // the connection and the ring go with the process
		}
		ASSERT_GT(child, 0);
		int st = 0;
		waitpid(child, &st, 0);
		EXPECT_TRUE(die ? WIFSIGNALED(st) : WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
		EXPECT_EQ(procs_settle(watch, 1), 1) << (die ? "killed" : "exited");
	}
	EXPECT_EQ(sysctl_int(watch, "debug.sysbridge.sessions"), 1);
	EXPECT_EQ(k.stop(), 0);
}

// Nobody spinning: after a quiet spell the kernel no longer watches the
// ring (the doorbell brings the call), and a call that sleeps leaves its
// client asleep on the futex until the reply wakes it. The same on the
// virtual clock, where the kernel never watches (and where an idle
// processor runs through time: quiet spells are cut short, or the idle
// time-out would end the session).
class BridgeRingClock : public testing::TestWithParam<const char *> {};

TEST_P(BridgeRingClock, DoorbellAndWakeUp)
{
	ring_kernel k(GetParam());
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result me = c.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	ASSERT_TRUE(c.ring_active());
	bool real = strcmp(GetParam(), "real") == 0;
	for (int i = 0; i < 5; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(real ? 100 : 1));
		auto t0 = clk::now();
		EXPECT_EQ(c.call(CALL_getpid, {}).rv0, me.rv0);
		EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(500));
	}
	auto t0 = clk::now();
	libsyscall::result r = c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(300)});
	auto took = clk::now() - t0;
	EXPECT_EQ(r.error, 0);
	if (real) {
		EXPECT_GE(took, std::chrono::milliseconds(290));
	}
	EXPECT_LT(took, std::chrono::milliseconds(2000));
	EXPECT_EQ(c.call(CALL_getpid, {}).rv0, me.rv0);
	EXPECT_EQ(k.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, BridgeRingClock, testing::Values("real", "virtual"));

// On the virtual clock the kernel's time jumps to its next timer whenever it
// idles, so a client's pause is any length of kernel time: the idle
// time-out does not cut it there.
TEST(BridgeRingVirtual, PausingClientKeepsItsSession)
{
	ring_kernel k("virtual");
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	ASSERT_EQ(std::system((std::string(BUILD_DIR) + "/tools/sysctl --socket " + k.sock +
				  " debug.sysbridge.idle_timeout=1 >/dev/null").c_str()),
	    0);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(c.call(CALL_getpid, {}).error, 0) << i << ": " << c.transport_error();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
}

// The session's process ends in a ring call: the exit frame still reaches
// the client; a kernel that dies under a sleeping client is noticed.
TEST(BridgeRing, LastWordsReachARingClient)
{
	ring_kernel k;
	{
		libsyscall::conn c;
		k.connect(c);
		ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);
		ASSERT_TRUE(c.ring_active());
		EXPECT_EQ(c.call(CALL_exit, {arg::value_of(5)}).error, libsyscall::EEXITED);
		EXPECT_EQ(c.exit_status(), 0x500u);
	}
	libsyscall::conn c;
	k.connect(c);
	ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);
	libsyscall::result r{};
	std::thread t([&] { r = c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(0xffffffff)}); });
	usleep(200 * 1000);
	kill(k.pid, SIGKILL);
	auto t0 = clk::now();
	t.join();
	EXPECT_EQ(r.error, libsyscall::ETRANSPORT);
	EXPECT_LT(clk::now() - t0, std::chrono::seconds(2));
}

// Clients that connect and call all at once, as soon as the kernel is up,
// are each served: every call gets its own answer, none is lost between
// the sessions sharing the processor.
TEST(BridgeRing, ManyClientsCallingAtOnce)
{
	ring_kernel k;
	for (int n : {2, 8, 16}) {
		std::vector<libsyscall::conn> cs(n);
		std::vector<std::string> errs(n);
		std::vector<std::thread> ts;
		for (int i = 0; i < n; i++)
			ts.emplace_back([&, i] {
				std::string err;
				if (!cs[i].connect(k.sock, err)) {
					errs[i] = "connect: " + err;
					return;
				}
				uint32_t pid = 0;
				for (int j = 0; j < 2000; j++) {
					libsyscall::result r = cs[i].call(CALL_getpid, {});
					if (r.error != 0 || (j > 0 && r.rv0 != pid)) {
						errs[i] = "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " " +
						    cs[i].transport_error();
						return;
					}
					pid = r.rv0;
				}
			});
		for (auto &t : ts)
			t.join();
		for (int i = 0; i < n; i++)
			EXPECT_EQ(errs[i], "") << n << " clients, client " << i << "\n" << k.console();
	}
}

// Socket clients calling while ring clients keep the processor watching:
// it then reads the busy socket itself, beside the host thread. Frames
// sent two at once, a frame sent in two pieces and requests bigger than
// one read are each answered once, in order, on the right session.
TEST(BridgeRing, SocketCallsKeepTheirOrderWhileTheProcessorReadsThem)
{
	ring_kernel k;
	constexpr int NSOCK = 4, NRING = 2;
	std::vector<libsyscall::conn> cs(NSOCK + NRING);
	std::vector<std::string> errs(cs.size());
	std::atomic<int> sock_done{0};
	std::vector<std::thread> ts;
	for (int i = 0; i < (int)cs.size(); i++)
		ts.emplace_back([&, i] {
			libsyscall::conn &c = cs[i];
			std::string err;
			if (!c.connect(k.sock, err)) {
				errs[i] = "connect: " + err;
				return;
			}
			c.use_ring(i >= NSOCK);
			uint32_t pid = (uint32_t)c.call(CALL_getpid, {}).rv0;
			if (i >= NSOCK) {
				while (sock_done.load() < NSOCK && errs[i].empty())
					if (c.call(CALL_getpid, {}).rv0 != pid)
						errs[i] = "a ring call answered for another session";
				return;
			}
			std::vector<uint8_t> big(20000, (uint8_t)i);
			std::vector<uint8_t> reply;
			auto answered = [&](uint32_t seq) {
				sb_reply rp;
				return c.read_reply(reply) && sb_decode_reply(reply.data(), reply.size(), &rp) &&
				    rp.seq == seq && rp.error == 0 && rp.rv0 == pid;
			};
			for (uint32_t j = 0; j < 300 && errs[i].empty(); j++) {
				uint32_t seq = 0x40000000u + 4 * j;
				std::vector<uint8_t> two = call_frame(seq, CALL_getpid), b = call_frame(seq + 1, CALL_getpid);
				two.insert(two.end(), b.begin(), b.end());
				if (!c.send_raw(two.data(), two.size()) || !answered(seq) || !answered(seq + 1)) {
					errs[i] = "two frames at once, round " + std::to_string(j);
					break;
				}
				std::vector<uint8_t> f = call_frame(seq + 2, CALL_getpid);
				bool sent = c.send_raw(f.data(), 7);
				if (j % 10 == 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				if (!sent || !c.send_raw(f.data() + 7, f.size() - 7) || !answered(seq + 2)) {
					errs[i] = "a frame in two pieces, round " + std::to_string(j);
					break;
				}
				libsyscall::result r = j % 25 == 0 ? c.call(CALL_getpid, {arg::in(big.data(), (uint32_t)big.size())})
								   : c.call(CALL_getpid, {});
				if (r.error != 0 || r.rv0 != pid)
					errs[i] = "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " " +
					    c.transport_error();
			}
			sock_done++;
		});
	for (auto &t : ts)
		t.join();
	for (size_t i = 0; i < cs.size(); i++)
		EXPECT_EQ(errs[i], "") << "client " << i << "\n" << k.console();
	for (int i = 0; i < NSOCK; i++)
		EXPECT_FALSE(cs[i].ring_active());
	EXPECT_EQ(k.stop(), 0);
}

// The ring says whether the answer's call slept in the kernel: a client
// spins less for its next answer only after such a call, never merely
// because its own wake-up was slow.
TEST(BridgeRing, TheRingSaysWhetherACallSlept)
{
	ring_kernel k;
	libsyscall::conn c;
	k.connect(c);
	// A getpid sleeps only when it meets a lock another thread holds,
	// which a busy host can make happen now and then: one of a few does not.
	auto a_getpid_did_not_sleep = [&] {
		for (int i = 0; i < 50; i++) {
			if (c.call(CALL_getpid, {}).error != 0)
				return false;
			if (word(c, SB_RING_REP_SLEPT).load() == 0)
				return true;
		}
		return false;
	};
	EXPECT_TRUE(a_getpid_did_not_sleep());
	ASSERT_TRUE(c.ring_active());
	libsyscall::result r = c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(20)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(word(c, SB_RING_REP_SLEPT).load(), 1u);
	EXPECT_TRUE(a_getpid_did_not_sleep());
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// A socket client that ends its stream right after a burst of calls, while
// the processor reads its socket itself: the last call sent is answered,
// then the connection closes and the session leaves nothing behind.
TEST(BridgeRing, SocketClientsEndingTheirStreamWhileTheProcessorReadsThem)
{
	ring_kernel k;
	libsyscall::conn watch;
	k.connect(watch);
	ASSERT_EQ(watch.call(CALL_getpid, {}).error, 0);
	for (uint32_t round = 0; round < 20; round++) {
		libsyscall::conn c;
		k.connect(c, false);
		for (int j = 0; j < 200; j++)
			ASSERT_EQ(c.call(CALL_getpid, {}).error, 0) << "round " << round << " call " << j;
		uint32_t seq = 0x50000000u + round;
		std::vector<uint8_t> f = call_frame(seq, CALL_getpid);
		ASSERT_TRUE(c.send_raw(f.data(), f.size()));
		ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
		std::vector<uint8_t> reply;
		sb_reply rp;
		ASSERT_TRUE(c.read_reply(reply)) << "round " << round;
		ASSERT_TRUE(sb_decode_reply(reply.data(), reply.size(), &rp));
		EXPECT_EQ(rp.seq, seq);
		EXPECT_EQ(rp.error, 0u);
		EXPECT_FALSE(c.read_reply(reply)) << "round " << round << ": the stream went on";
	}
	EXPECT_EQ(procs_settle(watch, 1), 1);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

namespace {

// Runs body(i, connection) for n clients at once, each on its own thread
// and connection. Should they not all end within 90 s, the kernel is killed
// so that the hung clients see the end of the stream. The clients' errors
// ("" for each that had none); *hung counts the clients that had not ended.
template <typename F>
std::vector<std::string> clients_watched(ring_kernel &k, int n, int *hung, F body)
{
	std::atomic<int> done{0};
	std::vector<std::string> errs(n);
	std::vector<std::thread> ts;
	for (int i = 0; i < n; i++)
		ts.emplace_back([&, i] {
			libsyscall::conn c;
			std::string err;
			errs[i] = c.connect(k.sock, err) ? body(i, c) : "connect: " + err;
			done++;
		});
	auto t0 = clk::now();
	while (done.load() < n && clk::now() - t0 < std::chrono::seconds(90))
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	*hung = n - done.load();
	if (*hung > 0)
		kill(k.pid, SIGKILL);
	for (auto &t : ts)
		t.join();
	return errs;
}

} // namespace

// Clients that pause between calls keep the processor going from watching
// the rings to sleeping and back: a request rung in while it stops
// watching is still answered. The clients after the ring's use the socket
// alone, whose input the host thread leaves to the watching processor for
// a while: a call sent as that ends is answered too. Should calls stop
// coming back, the kernel is killed so that the hung clients see the end of
// the stream.
TEST_P(BridgeRingClock, ClientsPausingBetweenCalls)
{
	ring_kernel k(GetParam());
	constexpr int NRING = 8, N = NRING + 4, CALLS = 300;
	int hung = 0;
	std::vector<std::string> errs = clients_watched(k, N, &hung, [&](int i, libsyscall::conn &c) -> std::string {
		c.use_ring(i < NRING);
		for (int j = 0; j < CALLS; j++) {
			if (c.call(CALL_getpid, {}).error != 0)
				return "call " + std::to_string(j) + ": " + c.transport_error();
			// Pauses of 0 to 400 us, different for every client.
			std::this_thread::sleep_for(std::chrono::microseconds((i * 53 + j * 31) % 400));
		}
		return "";
	});
	EXPECT_EQ(hung, 0) << "calls hung";
	for (int i = 0; i < N; i++)
		EXPECT_EQ(errs[i], "") << "client " << i;
}

// Runs body(i, connection) for n clients at once, each on its own thread
// and connection; the clients' errors, "" for each that had none.
template <typename F>
std::vector<std::string> clients_at_once(ring_kernel &k, int n, F body)
{
	std::vector<std::string> errs(n);
	std::vector<std::thread> ts;
	for (int i = 0; i < n; i++)
		ts.emplace_back([&, i] {
			libsyscall::conn c;
			std::string err;
			errs[i] = c.connect(k.sock, err) ? body(i, c) : "connect: " + err;
		});
	for (auto &t : ts)
		t.join();
	return errs;
}

// With clients calling through their rings all the time the processor
// never idles, so the timer reaches it only through the interrupt windows
// of its busy thread: calls that wait for a time-out still end.
TEST(BridgeRing, TimeOutsEndWhileOtherClientsKeepTheProcessorBusy)
{
	ring_kernel k;
	constexpr int BUSY = 4;
	std::atomic<bool> stop{false};
	std::vector<std::atomic<long>> calls(BUSY);
	std::thread sleeper([&] {
		libsyscall::conn c;
		k.connect(c);
		EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
		// The timed calls start once every busy client calls: on a loaded
		// host a client's first call could come after all three.
		EXPECT_TRUE(wait_until(30000, [&] {
			return std::all_of(calls.begin(), calls.end(), [](const std::atomic<long> &n) { return n.load() > 0; });
		}));
		for (int round = 0; round < 3; round++) {
			auto t0 = clk::now();
			libsyscall::result r =
			    c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(100)});
			auto took = clk::now() - t0;
			EXPECT_EQ(r.error, 0) << round << ": " << c.transport_error();
			EXPECT_EQ(r.rv0, 0u) << round;
			EXPECT_GE(took, std::chrono::milliseconds(95)) << round;
		}
		stop = true;
	});
	std::vector<std::string> errs = clients_at_once(k, BUSY, [&](int i, libsyscall::conn &c) -> std::string {
		// At most a few million calls: a kernel whose time stood still
		// would otherwise keep them going for good.
		while (!stop.load() && calls[i].load() < 20000000) {
			if (c.call(CALL_getpid, {}).error != 0)
				return "call: " + c.transport_error();
			calls[i]++;
		}
		return "";
	});
	sleeper.join();
	for (int i = 0; i < BUSY; i++) {
		EXPECT_EQ(errs[i], "") << "client " << i;
		EXPECT_GT(calls[i].load(), 0) << "client " << i;
	}
	EXPECT_EQ(k.stop(), 0);
}

// Many clients asleep in calls at once (each on its ring's futex) are each
// woken by their own answer, round after round, and each answer is its own.
TEST(BridgeRing, ManySleepingClientsEachWokenByTheirAnswer)
{
	ring_kernel k;
	constexpr int N = 16, ROUNDS = 5;
	std::vector<std::string> errs = clients_at_once(k, N, [&](int i, libsyscall::conn &c) -> std::string {
		libsyscall::result me = c.call(CALL_getpid, {});
		for (int j = 0; j < ROUNDS; j++) {
			// Time-outs that differ between the clients, so that the
			// answers come in every order.
			uint32_t ms = 10 + (uint32_t)((i * 7 + j * 13) % 40);
			libsyscall::result r = c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(ms)});
			libsyscall::result p = c.call(CALL_getpid, {});
			if (r.error != 0 || r.rv0 != 0 || p.error != 0 || p.rv0 != me.rv0)
				return "round " + std::to_string(j) + ": error " + std::to_string(r.error) + "/" +
				    std::to_string(p.error) + " " + c.transport_error();
		}
		return c.ring_active() ? "" : "not on the ring";
	});
	for (int i = 0; i < N; i++)
		EXPECT_EQ(errs[i], "") << "client " << i << "\n" << k.console();
	EXPECT_EQ(k.stop(), 0);
}

// The kernel, its clients and two busy loops on one host processor: the
// processor's thread waits for it most of the time it wants it, so its
// watch spins only briefly and the processor sleeps between requests,
// woken by doorbells. Every call, the back-to-back ones and those that
// sleep in the kernel, is answered with its own result.
TEST(BridgeRing, ClientsOnACrowdedHostProcessorAreEachAnswered)
{
	cpu_set_t mine, one;
	ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
	int cpu = 0;
	while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine))
		cpu++;
	ASSERT_LT(cpu, CPU_SETSIZE);
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	// The kernel inherits the one processor.
	ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	auto k = std::make_unique<ring_kernel>();
	std::atomic<bool> stop{false};
	std::vector<std::thread> hogs;
	for (int i = 0; i < 2; i++)
		hogs.emplace_back([&] {
			while (!stop.load(std::memory_order_relaxed)) {
			}
		});
	constexpr int N = 4, CALLS = 300;
	std::vector<std::string> errs = clients_at_once(*k, N, [&](int i, libsyscall::conn &c) -> std::string {
		libsyscall::result me = c.call(CALL_getpid, {});
		if (me.error != 0)
			return "getpid: error " + std::to_string(me.error) + " " + c.transport_error();
		for (int j = 0; j < CALLS; j++) {
			// Every tenth call sleeps in the kernel a millisecond or two.
			libsyscall::result r = j % 10 == i ? c.call(CALL_poll, {arg::value_of(0), arg::value_of(0),
			                                                   arg::value_of(1 + (uint32_t)(j % 2))})
			                                   : c.call(CALL_getpid, {});
			if (r.error != 0 || r.rv0 != (j % 10 == i ? 0 : me.rv0))
				return "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " r0 " +
				    std::to_string(r.rv0) + " " + c.transport_error();
		}
		return c.ring_active() ? "" : "not on the ring";
	});
	stop = true;
	for (auto &t : hogs)
		t.join();
	ASSERT_EQ(sched_setaffinity(0, sizeof(mine), &mine), 0);
	for (int i = 0; i < N; i++)
		EXPECT_EQ(errs[i], "") << "client " << i << "\n" << k->console();
	EXPECT_EQ(k->stop(), 0);
}

// The kernel's threads' host processors, by thread.
std::vector<std::pair<pid_t, cpu_set_t>> kernel_thread_sets(pid_t pid)
{
	std::vector<std::pair<pid_t, cpu_set_t>> sets;
	std::string task = "/proc/" + std::to_string(pid) + "/task";
	if (DIR *d = opendir(task.c_str())) {
		while (struct dirent *e = readdir(d)) {
			cpu_set_t s;
			pid_t t = (pid_t)atoi(e->d_name);
			if (e->d_name[0] != '.' && sched_getaffinity(t, sizeof(s), &s) == 0)
				sets.push_back({t, s});
		}
		closedir(d);
	}
	return sets;
}

// A client on the host processor the kernel's processor thread runs on:
// the kernel alone there, free to go to a second one, or on four, where
// the watch moves its thread off the client's processor at once (a round
// of the placement, its thread pinned meanwhile). Every call is answered,
// and the kernel's threads keep (or, once the calls stop, have back) the
// host processors they were given. Alone on one, the client's spin gives
// that processor away and the ring says which (the kernel's watch then
// yields it at once): never another one.
TEST(BridgeRing, AClientOnTheKernelsHostProcessorIsAnswered)
{
	cpu_set_t mine;
	ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
	std::vector<int> cpus;
	for (int i = 0; i < CPU_SETSIZE && cpus.size() < 4; i++)
		if (CPU_ISSET(i, &mine))
			cpus.push_back(i);
	auto set_of = [](std::initializer_list<int> l) {
		cpu_set_t s;
		CPU_ZERO(&s);
		for (int c : l)
			CPU_SET(c, &s);
		return s;
	};
	for (size_t n : {1, 2, 4}) {
		if (cpus.size() < n)
			continue;
		cpu_set_t kset;
		CPU_ZERO(&kset);
		for (size_t i = 0; i < n; i++)
			CPU_SET(cpus[i], &kset);
		cpu_set_t cset = set_of({cpus[0]});
		ASSERT_EQ(sched_setaffinity(0, sizeof(kset), &kset), 0);
		auto k = std::make_unique<ring_kernel>();
		libsyscall::conn c;
		k->connect(c);
		ASSERT_EQ(sched_setaffinity(0, sizeof(cset), &cset), 0);
		// Its threads start on the client's processor.
		std::vector<pid_t> tids;
		std::string task = "/proc/" + std::to_string(k->pid) + "/task";
		if (DIR *d = opendir(task.c_str())) {
			while (struct dirent *e = readdir(d))
				if (e->d_name[0] != '.')
					tids.push_back((pid_t)atoi(e->d_name));
			closedir(d);
		}
		EXPECT_FALSE(tids.empty());
		for (pid_t t : tids)
			sched_setaffinity(t, sizeof(cset), &cset);
		for (pid_t t : tids)
			sched_setaffinity(t, sizeof(kset), &kset);
		std::string err;
		uint32_t pid = 0;
		int told = 0;
		for (int j = 0; j < 5000 && err.empty(); j++) {
			libsyscall::result r = c.call(CALL_getpid, {});
			if (r.error != 0 || (j > 0 && r.rv0 != pid))
				err = "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " " + c.transport_error();
			pid = r.rv0;
			uint32_t cpu = word(c, SB_RING_CLIENT_CPU).load();
			if (cpu != 0 && cpu != (uint32_t)cpus[0] + 1)
				err = "call " + std::to_string(j) + ": the ring names host processor " + std::to_string(cpu - 1);
			told += cpu != 0;
		}
		EXPECT_EQ(err, "") << n << " host processors\n" << k->console();
		if (n == 1) {
			EXPECT_GT(told, 0) << "no call gave the processor away";
		}
		EXPECT_TRUE(c.ring_active());
		// On four the watch lets its pin go once it spins out without a
		// request.
		if (n == 4) {
			wait_until(5000, [&] {
				for (auto &[t, s] : kernel_thread_sets(k->pid))
					if (!CPU_EQUAL(&s, &kset))
						return false;
				return true;
			});
		}
		for (pid_t t : tids) {
			cpu_set_t got;
			if (sched_getaffinity(t, sizeof(got), &got) == 0) {
				EXPECT_TRUE(CPU_EQUAL(&got, &kset)) << "thread " << t << " of " << n << " host processors";
			}
		}
		ASSERT_EQ(sched_setaffinity(0, sizeof(mine), &mine), 0);
		c.close();
		EXPECT_EQ(k->stop(), 0);
	}
}

// One client calling back to back lets the watch pin the processor's
// thread to one host processor near the client's. However it moved, every
// thread of the kernel has the set it was given once the calls stop, and a
// set someone else gives the kernel's threads afterwards is the one they
// keep through the next calls: each round reads the set anew, pins only
// inside it and never writes an older one back. The outside set is given
// once the watch has let go: between the watch's read of its set and its
// own write the host offers no way to tell another writer apart.
TEST(BridgeRing, TheKernelsThreadsKeepTheirProcessorsPastOneClientsCalls)
{
	cpu_set_t mine;
	ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
	if (CPU_COUNT(&mine) < 4) {
		GTEST_SKIP() << "fewer than 4 host processors to choose from";
	}
	std::vector<int> cpus;
	for (int i = 0; i < CPU_SETSIZE; i++)
		if (CPU_ISSET(i, &mine))
			cpus.push_back(i);
	// Four where more are left, so that the watch still pins inside it.
	cpu_set_t given;
	CPU_ZERO(&given);
	for (size_t i = 0; i < (cpus.size() > 4 ? 4 : 2); i++)
		CPU_SET(cpus[i], &given);
	for (bool narrow : {false, true}) {
		ring_kernel k;
		libsyscall::conn c;
		k.connect(c);
		std::string err;
		uint32_t pid = 0;
		auto calls = [&](int n) {
			for (int j = 0; j < n && err.empty(); j++) {
				libsyscall::result r = c.call(CALL_getpid, {});
				if (r.error != 0 || (pid != 0 && r.rv0 != pid))
					err = "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " " +
					    c.transport_error();
				pid = r.rv0;
			}
		};
		// The watch lets the pin go once it spins out without a request.
		auto all_have = [&](const cpu_set_t &want) {
			return wait_until(5000, [&] {
				for (auto &[t, s] : kernel_thread_sets(k.pid))
					if (!CPU_EQUAL(&s, &want))
						return false;
				return true;
			});
		};
		calls(50000);
		EXPECT_TRUE(all_have(mine)) << "the set it started with";
		cpu_set_t want = mine;
		if (narrow) {
			for (auto &[t, s] : kernel_thread_sets(k.pid))
				sched_setaffinity(t, sizeof(given), &given);
			want = given;
			calls(50000);
			EXPECT_TRUE(all_have(want)) << "a set given from outside";
		}
		EXPECT_EQ(err, "") << k.console();
		EXPECT_TRUE(c.ring_active());
		for (auto &[t, s] : kernel_thread_sets(k.pid))
			EXPECT_TRUE(CPU_EQUAL(&s, &want)) << "thread " << t << " on " << CPU_COUNT(&s) << " processors";
		c.close();
		EXPECT_EQ(k.stop(), 0);
	}
}

// More ring clients than one word of the watch's slots, calling at once,
// then half of them gone and as many new ones in their slots: every call
// answered on its own session (a session's pid is its own and stays so),
// none of a client that left reaching a newcomer in its slot.
TEST(BridgeRing, ClientsInReusedSlotsKeepTheirOwnSessions)
{
	ring_kernel k;
	constexpr int N = 80, CALLS = 200;
	std::vector<libsyscall::conn> cs(N);
	std::vector<uint32_t> pid(N);
	auto run = [&](int from, int to) {
		std::vector<std::string> errs(N);
		std::vector<std::thread> ts;
		for (int i = from; i < to; i++)
			ts.emplace_back([&, i] {
				std::string err;
				if (!cs[i].connected() && !cs[i].connect(k.sock, err)) {
					errs[i] = "connect: " + err;
					return;
				}
				for (int j = 0; j < CALLS; j++) {
					libsyscall::result r = cs[i].call(CALL_getpid, {});
					if (r.error != 0 || (pid[i] != 0 && r.rv0 != pid[i])) {
						errs[i] = "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " pid " +
						    std::to_string(r.rv0) + " " + cs[i].transport_error();
						return;
					}
					pid[i] = r.rv0;
				}
				if (!cs[i].ring_active())
					errs[i] = "not on the ring";
			});
		for (auto &t : ts)
			t.join();
		for (int i = from; i < to; i++)
			EXPECT_EQ(errs[i], "") << "client " << i << "\n" << k.console();
	};
	run(0, N);
	for (int i = 0; i < N; i += 2) {
		cs[i].close();
		pid[i] = 0;
	}
	libsyscall::conn probe;
	k.connect(probe);
	EXPECT_EQ(procs_settle(probe, N / 2 + 1), N / 2 + 1);
	for (int i = 0; i < N; i += 2) {
		std::string err;
		ASSERT_TRUE(cs[i].connect(k.sock, err)) << err;
	}
	run(0, N);
	std::vector<uint32_t> seen(pid);
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two clients on one session";
	probe.close();
	for (auto &c : cs)
		c.close();
	EXPECT_EQ(k.stop(), 0);
}

// Busy clients keep their sessions passing the processor among themselves
// without sleeping: a signal still reaches such a session. One stopped
// answers nothing until it is continued while the others go on; one killed
// ends with the exit frame (status SIGKILL) and the others go on.
TEST(BridgeRing, SignalsReachSessionsPassingTheProcessorAround)
{
	constexpr uint32_t STOP = 17, CONT = 19, KILL = 9;    // the system's numbers
	constexpr int N = 4;
	ring_kernel k;
	libsyscall::conn ctl;
	k.connect(ctl, false);
	std::atomic<bool> stop{false};
	std::vector<std::atomic<long>> calls(N);
	std::vector<std::atomic<uint32_t>> pids(N);
	std::vector<std::string> errs(N);
	std::vector<libsyscall::result> last(N);
	std::vector<uint32_t> status(N);
	std::vector<std::atomic<bool>> ended(N);
	std::vector<std::thread> ts;
	for (int i = 0; i < N; i++)
		ts.emplace_back([&, i] {
			libsyscall::conn c;
			std::string err;
			if (!c.connect(k.sock, err)) {
				errs[i] = "connect: " + err;
				return;
			}
			libsyscall::result me = c.call(CALL_getpid, {});
			pids[i] = me.rv0;
			while (!stop.load()) {
				libsyscall::result r = c.call(CALL_getpid, {});
				if (r.error != 0 || r.rv0 != me.rv0) {
					last[i] = r;
					status[i] = c.exit_status();
					ended[i] = true;
					return;
				}
				calls[i]++;
			}
		});
	// Each client has made calls, and the others keep making them.
	auto all_go_on = [&](std::vector<int> which) {
		std::vector<long> before(N);
		for (int i : which)
			before[i] = calls[i].load();
		return wait_until(20000, [&] {
			for (int i : which)
				if (calls[i].load() < before[i] + 100)
					return false;
			return true;
		});
	};
	ASSERT_TRUE(all_go_on({0, 1, 2, 3})) << k.console();
	ASSERT_EQ(ctl.call(CALL_kill, {arg::value_of(pids[0]), arg::value_of(STOP)}).error, 0u);
	// The stopped session ends the call it was in, if any, then answers
	// nothing more while the others go on.
	long at_stop = calls[0].load();
	EXPECT_TRUE(all_go_on({1, 2, 3})) << k.console();
	long held = calls[0].load();
	EXPECT_LE(held, at_stop + 1);
	EXPECT_TRUE(all_go_on({1, 2, 3})) << k.console();
	EXPECT_EQ(calls[0].load(), held) << "a stopped session answered";
	EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(pids[0]), arg::value_of(CONT)}).error, 0u);
	EXPECT_TRUE(all_go_on({0, 1, 2, 3})) << "not continued\n" << k.console();
	EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(pids[1]), arg::value_of(KILL)}).error, 0u);
	EXPECT_TRUE(wait_until(20000, [&] { return ended[1].load(); }));
	EXPECT_TRUE(all_go_on({0, 2, 3})) << k.console();
	stop = true;
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(last[1].error, libsyscall::EEXITED);
	EXPECT_EQ(status[1], KILL);
	for (int i : {0, 2, 3}) {
		EXPECT_FALSE(ended[i].load()) << "client " << i << ": error " << last[i].error;
		EXPECT_EQ(errs[i], "") << "client " << i;
	}
	EXPECT_EQ(k.stop(), 0) << k.console();
}

namespace {

// A kernel started on at most two of the runner's host processors, which
// lets one client at a time spin for its answers; the runner's own threads
// keep every processor.
std::unique_ptr<ring_kernel> narrow_kernel()
{
	cpu_set_t all, two;
	CPU_ZERO(&two);
	if (sched_getaffinity(0, sizeof(all), &all) == 0)
		for (int i = 0, n = 0; i < CPU_SETSIZE && n < 2; i++)
			if (CPU_ISSET(i, &all)) {
				CPU_SET(i, &two);
				n++;
			}
	bool narrowed = CPU_COUNT(&two) > 0 && sched_setaffinity(0, sizeof(two), &two) == 0;
	auto k = std::make_unique<ring_kernel>();
	if (narrowed)
		sched_setaffinity(0, sizeof(all), &all);
	return k;
}

uint32_t spin_word(libsyscall::conn &c) { return word(c, SB_RING_SPIN).load(); }

// Call j, a getpid on c: "" when it answered pid.
std::string own_getpid(libsyscall::conn &c, uint32_t pid, int j)
{
	libsyscall::result r = c.call(CALL_getpid, {});
	if (r.error != 0 || r.rv0 != pid)
		return "call " + std::to_string(j) + ": error " + std::to_string(r.error) + " " + c.transport_error();
	return "";
}

// Connects c and makes its first call (getpid, *me), which opens its ring.
void first_ring_call(ring_kernel &k, libsyscall::conn &c, libsyscall::result *me)
{
	k.connect(c);
	*me = c.call(CALL_getpid, {});
	ASSERT_EQ(me->error, 0) << c.transport_error();
	ASSERT_TRUE(c.ring_active());
}

// Calls getpid on c until its ring says it may spin (within 10 s); each
// answer must be its own.
bool calls_until_granted(libsyscall::conn &c, uint32_t pid)
{
	return wait_until(10000, [&] {
		libsyscall::result r = c.call(CALL_getpid, {});
		return r.error == 0 && r.rv0 == pid && spin_word(c) == SB_RING_SPIN_YES;
	}, 2);
}

} // namespace

// With room for one spinning client, a second one is told to sleep while
// the first holds the grant and is answered all the same (the futex and the
// waker carry its calls); it gets the grant once the first goes quiet, and
// the first's ring says so. A client killed asleep in a call while it held
// the grant gives it back with its ring.
TEST(BridgeRingSpin, OneClientSpinsAtATime)
{
	std::unique_ptr<ring_kernel> k = narrow_kernel();
	libsyscall::conn watch, a, b;
	k->connect(watch, false);
	k->connect(a);
	k->connect(b);
	libsyscall::result ma = a.call(CALL_getpid, {});
	ASSERT_EQ(ma.error, 0);
	ASSERT_TRUE(a.ring_active());
	EXPECT_EQ(spin_word(a), SB_RING_SPIN_YES);
	libsyscall::result mb = b.call(CALL_getpid, {});
	ASSERT_EQ(mb.error, 0);
	ASSERT_NE(mb.rv0, ma.rv0);
	EXPECT_EQ(spin_word(b), SB_RING_SPIN_NO);
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(b.call(CALL_getpid, {}).rv0, mb.rv0) << i;
	EXPECT_TRUE(calls_until_granted(b, mb.rv0)) << k->console();
	EXPECT_EQ(spin_word(a), SB_RING_SPIN_NO);
	EXPECT_EQ(a.call(CALL_getpid, {}).rv0, ma.rv0);
	ASSERT_EQ(procs_settle(watch, 3), 3);

	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t child = fork();
	if (child == 0) {
		libsyscall::conn c;
		std::string err;
		if (!c.connect(k->sock, err))
			_exit(1);
		libsyscall::result me = c.call(CALL_getpid, {});
		if (me.error != 0 || !calls_until_granted(c, me.rv0))
			_exit(2);
		std::thread t([&] { c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(20000)}); });
		// Past the spin: asleep on the futex.
		while (word(c, SB_RING_WAITING).load() == 0)
			usleep(1000);
		char one = 1;
		if (write(ready[1], &one, 1) != 1)
			_exit(3);
		pause();
		_exit(4);
	}
	ASSERT_GT(child, 0);
	close(ready[1]);
	char got = 0;
	bool asleep = read(ready[0], &got, 1) == 1;
	close(ready[0]);
	kill(child, SIGKILL);
	int st = 0;
	waitpid(child, &st, 0);
	ASSERT_TRUE(asleep) << "the child's status " << st;
	EXPECT_EQ(procs_settle(watch, 3), 3);
	EXPECT_TRUE(calls_until_granted(b, mb.rv0)) << k->console();
	EXPECT_TRUE(calls_until_granted(a, ma.rv0)) << k->console();
	EXPECT_EQ(k->stop(), 0);
}

// Many clients with room for one to spin: nearly every call is made by a
// client told to sleep, whose answer often comes as it goes to sleep.
// Every call is answered, with its own answer, in order; some clients
// pause between calls and some take out segments. Should calls stop
// coming back, the kernel is killed so that the hung clients see the end
// of the stream.
TEST(BridgeRingSpin, ManyClientsMostOfThemSleeping)
{
	std::unique_ptr<ring_kernel> k = narrow_kernel();
	constexpr int N = 12, CALLS = 1500;
	int hung = 0;
	std::vector<std::string> errs = clients_watched(*k, N, &hung, [&](int i, libsyscall::conn &c) -> std::string {
		libsyscall::result me = c.call(CALL_getpid, {});
		const uint32_t oid[2] = {1, 1};      // kern.ostype
		for (int j = 0; j < CALLS; j++) {
			if (i % 3 == 2) {
				char buf[64] = {};
				uint8_t lenw[4] = {64, 0, 0, 0};
				libsyscall::result r = c.call(CALL___sysctl, {arg::in(oid, 8), arg::value_of(2), arg::out(buf, 64),
					arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)});
				if (r.error != 0 || lenw[0] == 0 || lenw[0] > 64 || strlen(buf) + 1 != lenw[0])
					return "sysctl " + std::to_string(j) + ": error " + std::to_string(r.error) + " " +
					    c.transport_error();
			} else if (std::string e = own_getpid(c, me.rv0, j); !e.empty()) {
				return e;
			}
			if (i % 4 == 1)
				std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + j * 11) % 60));
		}
		if (!c.ring_active())
			return "not on the ring";
		uint32_t w = spin_word(c);
		return w == SB_RING_SPIN_YES || w == SB_RING_SPIN_NO ? "" : "the ring's spin word is " + std::to_string(w);
	});
	EXPECT_EQ(hung, 0) << "calls hung";
	for (int i = 0; i < N; i++)
		EXPECT_EQ(errs[i], "") << "client " << i;
	if (hung == 0) {
		EXPECT_EQ(k->stop(), 0);
	}
}

// A client that says it sleeps before its request is even in the ring (a
// client told not to spin may go to sleep as its answer comes) is woken by
// the answer, call after call, whether the kernel took the request in its
// look over the rings or after the doorbell.
TEST(BridgeRingSpin, AClientAsleepBeforeItsAnswerIsWokenByIt)
{
	ring_kernel k;
	libsyscall::conn c;
	libsyscall::result me;
	ASSERT_NO_FATAL_FAILURE(first_ring_call(k, c, &me));
	uint8_t *ring = c.ring_memory();
	for (uint32_t i = 0, seq = 5000; i < 300; i++, seq++) {
		std::vector<uint8_t> f = call_frame(seq, CALL_getpid);
		uint32_t cnt = word(c, SB_RING_REP_CNT).load();
		// Both words, as the library's client says it waits either way;
		// stored before the request, they need no barrier of the client's.
		word(c, SB_RING_WAITING).store(1);
		word(c, SB_RING_ASLEEP).store(1);
		memcpy(ring + SB_RING_REQ, f.data(), f.size());
		word(c, SB_RING_REQ_LEN).store((uint32_t)f.size());
		word(c, SB_RING_REQ_SEQ).store(seq);
		// Now and then the doorbell comes late, after the kernel may
		// have taken the request itself.
		if (i % 3 == 0)
			for (auto t = clk::now(); clk::now() - t < std::chrono::microseconds(20);)
				;
		uint64_t one = 1;
		ASSERT_EQ(write(c.ring_doorbell(), &one, sizeof(one)), (ssize_t)sizeof(one));
		// Asleep until the answer: a lost wake-up shows as the time-out.
		auto t0 = clk::now();
		while (word(c, SB_RING_REP_CNT).load() == cnt && clk::now() - t0 < std::chrono::seconds(10)) {
			struct timespec ts = {10, 0};
			syscall(SYS_futex, ring + SB_RING_REP_CNT, FUTEX_WAIT, cnt, &ts, nullptr, 0);
		}
		word(c, SB_RING_WAITING).store(0);
		word(c, SB_RING_ASLEEP).store(0);
		ASSERT_NE(word(c, SB_RING_REP_CNT).load(), cnt) << "call " << i << ": no answer\n" << k.console();
		ASSERT_LT(clk::now() - t0, std::chrono::seconds(5)) << "call " << i << ": woken by the time-out";
		uint32_t n = word(c, SB_RING_REP_LEN).load(), zeros = word(c, SB_RING_REP_ZEROS).load();
		ASSERT_LE(n, SB_RING_REP_CAP) << "call " << i;
		std::vector<uint8_t> reply(ring + SB_RING_REP, ring + SB_RING_REP + n);
		reply.resize((size_t)n + zeros, 0);
		sb_reply rp;
		ASSERT_TRUE(sb_decode_reply(reply.data(), reply.size(), &rp)) << "call " << i;
		EXPECT_EQ(rp.seq, seq);
		EXPECT_EQ(rp.rv0, me.rv0);
	}
	EXPECT_EQ(c.call(CALL_getpid, {}).rv0, me.rv0);
	EXPECT_EQ(k.stop(), 0);
}

// Ring clients calling back to back keep the bridge lock with the
// processor's thread, which takes it by its fast side, while socket clients
// come, call and hang up over and over, each a take by the bridge's host
// thread (its accept, input, hang-up and close). Neither side may shut the
// other out: every call is answered with its own result, no socket client
// waits on a thread that never gets the lock, and every client that left
// is gone from the count.
TEST(BridgeRingSpin, BothSidesOfTheLockTakeItAtOnce)
{
	ring_kernel k;
	constexpr int NRING = 6, NSOCK = 3, ROUNDS = 60;
	std::atomic<bool> stop{false};
	std::atomic<int> socks_done{0};
	int hung = 0;
	// The socket clients' rounds; the ring clients call until they end.
	auto rounds = [&](libsyscall::conn &c) -> std::string {
		c.close();
		for (int r = 0; r < ROUNDS; r++) {
			libsyscall::conn s;
			std::string err;
			if (!s.connect(k.sock, err))
				return "round " + std::to_string(r) + ": connect: " + err;
			s.use_ring(false);
			libsyscall::result me = s.call(CALL_getpid, {});
			if (me.error != 0)
				return "round " + std::to_string(r) + ": " + s.transport_error();
			for (int j = 0; j < 20; j++)
				if (std::string e = own_getpid(s, me.rv0, j); !e.empty())
					return "round " + std::to_string(r) + ": " + e;
		}
		return "";
	};
	std::vector<std::string> errs = clients_watched(k, NRING + NSOCK, &hung, [&](int i, libsyscall::conn &c) -> std::string {
		if (i < NRING) {
			libsyscall::result me = c.call(CALL_getpid, {});
			if (me.error != 0 || !c.ring_active())
				return "no ring: " + c.transport_error();
			for (int j = 0; !stop.load(); j++)
				if (std::string e = own_getpid(c, me.rv0, j); !e.empty())
					return e;
			return "";
		}
		std::string e = rounds(c);
		if (++socks_done == NSOCK)
			stop = true;
		return e;
	});
	EXPECT_EQ(hung, 0) << "calls hung";
	for (int i = 0; i < NRING + NSOCK; i++)
		EXPECT_EQ(errs[i], "") << "client " << i;
	if (hung == 0) {
		libsyscall::conn watch;
		k.connect(watch, false);
		EXPECT_EQ(procs_settle(watch, 1), 1);
		EXPECT_EQ(k.stop(), 0);
	}
}

// Clients that go to sleep on the counter right after each request, while
// the kernel answers it: the answer's counter and the client's word that it
// sleeps cross each other on every call. A fenced client's barrier, or for
// an older client the kernel's own fence, must let one side see the
// other's store: a wake-up lost shows as a sleep ended by its time-out with
// the answer already there, and a call never answered as the watchdog's.
// (A kernel that looked at the word before storing the counter lost a few
// in one run of two; the processor's own reordering of the two is hidden
// by the futex's compare, which comes microseconds later.)
TEST(BridgeRingSpin, ClientsSleepingAsTheirAnswersComeAreEachWoken)
{
	ring_kernel k;
	constexpr int N = 12, CALLS = 3000;
	constexpr long NAP_NS = 1000000000;
	std::atomic<int> lost{0};
	int hung = 0;
	std::vector<std::string> errs = clients_watched(k, N, &hung, [&](int i, libsyscall::conn &c) -> std::string {
		bool older = i % 2 == 1;
		c.ring_fence(!older);
		libsyscall::result me = c.call(CALL_getpid, {});
		if (me.error != 0 || !c.ring_active())
			return "no ring: " + c.transport_error();
		bool fenced = c.ring_fenced();
		uint8_t *ring = c.ring_memory();
		auto w = [&](uint32_t off) -> std::atomic<uint32_t> & { return word(c, off); };
		// The wait before the sleep follows the answers: shorter after an
		// answer that came before the client looked, longer after one
		// that found it asleep, so the two keep meeting.
		long gap = 500;
		for (uint32_t j = 0, seq = 100000; j < CALLS; j++, seq++) {
			std::vector<uint8_t> f = call_frame(seq, CALL_getpid);
			uint32_t cnt = w(SB_RING_REP_CNT).load();
			memcpy(ring + SB_RING_REQ, f.data(), f.size());
			w(SB_RING_REQ_LEN).store((uint32_t)f.size(), std::memory_order_relaxed);
			w(SB_RING_REQ_SEQ).store(seq, std::memory_order_release);
			std::atomic_thread_fence(std::memory_order_seq_cst);
			if (w(SB_RING_WATCHED).load() == 0) {
				uint64_t one = 1;
				if (write(c.ring_doorbell(), &one, sizeof(one)) != (ssize_t)sizeof(one))
					return "doorbell";
			}
			for (auto t = clk::now(); clk::now() - t < std::chrono::nanoseconds(gap);)
				;
			w(SB_RING_WAITING).store(1);
			if (fenced) {
				w(SB_RING_ASLEEP).store(1, std::memory_order_relaxed);
				if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) != 0)
					return "the barrier failed";
			}
			auto t0 = clk::now();
			bool early = w(SB_RING_REP_CNT).load() != cnt;
			gap = std::clamp(gap + (early ? -(long)(i % 3 + 1) * 20 : 30), 0L, 20000L);
			while (w(SB_RING_REP_CNT).load() == cnt) {
				struct timespec ts = {0, NAP_NS % 1000000000};
				ts.tv_sec = NAP_NS / 1000000000;
				long r = syscall(SYS_futex, ring + SB_RING_REP_CNT, FUTEX_WAIT, cnt, &ts, nullptr, 0);
				if (r != 0 && errno == ETIMEDOUT && w(SB_RING_REP_CNT).load() != cnt)
					lost++;
				if (clk::now() - t0 > std::chrono::seconds(10))
					return "call " + std::to_string(j) + ": no answer";
			}
			w(SB_RING_WAITING).store(0);
			w(SB_RING_ASLEEP).store(0);
			uint32_t n = w(SB_RING_REP_LEN).load(), zeros = w(SB_RING_REP_ZEROS).load();
			if (n > SB_RING_REP_CAP)
				return "call " + std::to_string(j) + ": length " + std::to_string(n);
			std::vector<uint8_t> reply(ring + SB_RING_REP, ring + SB_RING_REP + n);
			reply.resize((size_t)n + zeros, 0);
			sb_reply rp;
			if (!sb_decode_reply(reply.data(), reply.size(), &rp) || rp.seq != seq || rp.rv0 != me.rv0)
				return "call " + std::to_string(j) + ": not its answer";
		}
		// The library's own calls go on where the raw ones left off.
		libsyscall::result r = c.call(CALL_getpid, {});
		return r.error == 0 && r.rv0 == me.rv0 ? "" : "the library's call after: " + c.transport_error();
	});
	EXPECT_EQ(hung, 0) << "calls hung";
	EXPECT_EQ(lost.load(), 0) << "sleeps ended by their time-out with the answer there";
	for (int i = 0; i < N; i++)
		EXPECT_EQ(errs[i], "") << "client " << i;
	if (hung == 0) {
		EXPECT_EQ(k.stop(), 0);
	}
}

// While another client keeps the kernel's processor watching the rings,
// the rings say so, and a request put in a ring without the doorbell is
// answered all the same; once that client stops and the processor may
// sleep, the rings say that too, and the doorbell brings the next call.
TEST(BridgeRingSpin, TheRingsSayWhetherTheProcessorWatchesThem)
{
	ring_kernel k;
	libsyscall::conn quiet;
	libsyscall::result me;
	ASSERT_NO_FATAL_FAILURE(first_ring_call(k, quiet, &me));
	std::atomic<bool> stop{false};
	std::atomic<long> calls{0};
	std::thread busy([&] {
		libsyscall::conn c;
		std::string err;
		if (!c.connect(k.sock, err))
			return;
		while (!stop.load() && c.call(CALL_getpid, {}).error == 0)
			calls++;
	});
	EXPECT_TRUE(wait_until(10000, [&] { return calls.load() > 1000 && word(quiet, SB_RING_WATCHED).load() == 1; }, 1))
	    << calls.load() << " calls";
	uint8_t *ring = quiet.ring_memory();
	for (uint32_t i = 0, seq = 7000; i < 20; i++, seq++) {
		std::vector<uint8_t> f = call_frame(seq, CALL_getpid);
		uint32_t cnt = word(quiet, SB_RING_REP_CNT).load();
		memcpy(ring + SB_RING_REQ, f.data(), f.size());
		word(quiet, SB_RING_REQ_LEN).store((uint32_t)f.size());
		word(quiet, SB_RING_REQ_SEQ).store(seq);
		// The busy client's calls keep the processor coming back to the
		// rings, should it ever stop watching meanwhile.
		EXPECT_TRUE(wait_until(10000, [&] { return word(quiet, SB_RING_REP_CNT).load() != cnt; }, 0)) << i;
		sb_reply rp;
		uint32_t n = word(quiet, SB_RING_REP_LEN).load();
		ASSERT_LE(n, SB_RING_REP_CAP);
		ASSERT_TRUE(sb_decode_reply(ring + SB_RING_REP, n, &rp)) << i;
		EXPECT_EQ(rp.seq, seq);
		EXPECT_EQ(rp.rv0, me.rv0);
	}
	stop = true;
	busy.join();
	EXPECT_TRUE(wait_until(10000, [&] { return word(quiet, SB_RING_WATCHED).load() == 0; }));
	EXPECT_EQ(quiet.call(CALL_getpid, {}).rv0, me.rv0);
	EXPECT_EQ(k.stop(), 0);
}

namespace {

// A kernel on five of the runner's host processors, which lets two clients
// spin at once: a client told not to waits at the host's idle priority
// where the kernel has processors to spare (more than the short slice's).
std::unique_ptr<ring_kernel> five_cpu_kernel()
{
	cpu_set_t all, five;
	CPU_ZERO(&five);
	if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 5)
		return nullptr;
	for (int i = 0, n = 0; i < CPU_SETSIZE && n < 5; i++)
		if (CPU_ISSET(i, &all)) {
			CPU_SET(i, &five);
			n++;
		}
	if (sched_setaffinity(0, sizeof(five), &five) != 0)
		return nullptr;
	auto k = std::make_unique<ring_kernel>();
	sched_setaffinity(0, sizeof(all), &all);
	return k;
}

host_sched_attr own_sched()
{
	host_sched_attr a = {};
	syscall(SYS_sched_getattr, 0, &a, (unsigned)sizeof(a), 0u);
	return a;
}

// calls getpids on c from a thread of the given policy and nice value:
// "" when each answered pid and left the thread as it was.
std::string calls_keeping_priority(libsyscall::conn &c, uint32_t pid, int policy, int nice, int calls)
{
	struct sched_param sp = {};
	if (sched_setscheduler(0, policy, &sp) != 0 || setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), nice) != 0)
		return "cannot set the thread's policy";
	for (int j = 0; j < calls; j++) {
		std::string e = own_getpid(c, pid, j);
		if (!e.empty())
			return e;
		host_sched_attr a = own_sched();
		if ((int)a.policy != policy || a.nice != nice)
			return "call " + std::to_string(j) + " left the thread at policy " + std::to_string(a.policy) +
			    ", nice " + std::to_string(a.nice);
	}
	return "";
}

// The calling thread without CAP_SYS_NICE: the threads it starts then may
// not leave the idle policy once in it.
bool drop_sys_nice()
{
	struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return false;
	data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
	return syscall(SYS_capset, &hdr, data) == 0;
}

} // namespace

// More clients than may spin, calling at once: those told not to wait at
// the host's idle priority, and every call leaves its thread with the
// policy and nice value it had (normal and batch threads, the test's nice
// value and three above it).
// A process that may not leave the idle policy (no CAP_SYS_NICE, an
// RLIMIT_NICE of 0) never enters it, and its threads keep theirs too.
TEST(BridgeRingSpin, WaitingClientsKeepTheirThreadsPriority)
{
	std::unique_ptr<ring_kernel> k = five_cpu_kernel();
	if (k == nullptr)
		GTEST_SKIP() << "fewer than five host processors";
	constexpr int CLIENTS = 6, CALLS = 3000;
	// Nice values from the test's own: a process run under nice may not
	// lower its value again once the right to is dropped below.
	errno = 0;
	const int base = getpriority(PRIO_PROCESS, 0);
	ASSERT_EQ(errno, 0);
	const int nices[2] = {base, base + 3 > 19 ? 19 : base + 3};
	auto run = [&](std::vector<std::string> &errs, int *idles) {
		libsyscall::conn cs[CLIENTS];
		libsyscall::result me[CLIENTS];
		for (int i = 0; i < CLIENTS; i++) {
			std::string err;
			if (!cs[i].connect(k->sock, err) || (me[i] = cs[i].call(CALL_getpid, {})).error != 0) {
				errs.push_back("client " + std::to_string(i) + " cannot call: " + err);
				return;
			}
		}
		std::vector<std::thread> ts;
		errs.assign(CLIENTS, "");
		for (int i = 0; i < CLIENTS; i++)
			ts.emplace_back([&, i] {
				errs[i] = calls_keeping_priority(cs[i], me[i].rv0, i % 3 == 2 ? SCHED_BATCH : SCHED_OTHER,
				    nices[i % 2], CALLS);
			});
		for (auto &t : ts)
			t.join();
		*idles = 0;
		for (auto &c : cs)
			*idles += c.ring_idle_waits();
	};
	std::vector<std::string> errs;
	int idles = 0;
	run(errs, &idles);
	for (size_t i = 0; i < errs.size(); i++)
		EXPECT_EQ(errs[i], "") << "client " << i;
	RecordProperty("idle_waits", idles);

	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t child = fork();
	if (child == 0) {
		close(out[0]);
		struct rlimit rl = {0, 0};
		std::string why;
		if (setrlimit(RLIMIT_NICE, &rl) != 0 || !drop_sys_nice()) {
			why = "cannot drop the right to raise priorities";
		} else {
			std::vector<std::string> e;
			int n = 0;
			run(e, &n);
			for (size_t i = 0; i < e.size() && why.empty(); i++)
				if (!e[i].empty())
					why = "client " + std::to_string(i) + ": " + e[i];
			if (why.empty() && n != 0)
				why = std::to_string(n) + " calls waited at the idle priority without the right to leave it";
		}
		ssize_t w = write(out[1], why.data(), why.size());
		_exit(w == (ssize_t)why.size() ? 0 : 1);
	}
	ASSERT_GT(child, 0);
	close(out[1]);
	std::string why;
	char buf[256];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		why.append(buf, (size_t)n);
	close(out[0]);
	int st = 0;
	waitpid(child, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	EXPECT_EQ(why, "");
	EXPECT_EQ(k->stop(), 0) << k->console();
}

// Each ring says how many ring clients are calling at once: one client
// alone, still one while another's call sleeps in the kernel (it takes no
// host processor), more while many call, the most the word holds at its
// cap, and one again once they stop (a count left behind would keep every
// client off the short host slice).
TEST(BridgeRingSpin, TheRingsCountTheCallsOfEveryClient)
{
	ring_kernel k;
	libsyscall::conn quiet;
	libsyscall::result me;
	ASSERT_NO_FATAL_FAILURE(first_ring_call(k, quiet, &me));
	auto calls_seen = [&] {
		EXPECT_EQ(quiet.call(CALL_getpid, {}).rv0, me.rv0);
		return word(quiet, SB_RING_CALLS).load();
	};
	EXPECT_EQ(calls_seen(), 1u);
	pid_t child = fork();
	if (child == 0) {
		libsyscall::conn c;
		std::string err;
		if (!c.connect(k.sock, err) || c.call(CALL_getpid, {}).error != 0 || !c.ring_active())
			_exit(1);
		c.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(0xffffffff)});
		_exit(2);
	}
	ASSERT_GT(child, 0);
	ASSERT_TRUE(wait_until(10000, [&] { return sysctl_int(quiet, "debug.sysbridge.sessions") == 2; }));
	usleep(100 * 1000);
	// Two rounds of answers pass the child's first call.
	for (int i = 0; i < 2 * 64; i++)
		calls_seen();
	for (int i = 0; i < 200; i++)
		EXPECT_EQ(calls_seen(), 1u) << i;
	std::atomic<bool> stop{false};
	std::vector<std::thread> busy;
	for (int i = 0; i < 12; i++)
		busy.emplace_back([&] {
			libsyscall::conn c;
			std::string err;
			if (!c.connect(k.sock, err))
				return;
			while (!stop.load() && c.call(CALL_getpid, {}).error == 0)
				;
		});
	uint32_t most = 0;
	EXPECT_TRUE(wait_until(10000, [&] {
		uint32_t n = calls_seen();
		most = std::max(most, n);
		return n > 2;
	}, 0));
	EXPECT_LE(most, SB_RING_CALLS_MAX);
	stop = true;
	for (std::thread &t : busy)
		t.join();
	EXPECT_TRUE(wait_until(10000, [&] { return calls_seen() == 1; }, 1));
	kill(child, SIGKILL);
	int st = 0;
	waitpid(child, &st, 0);
	EXPECT_TRUE(WIFSIGNALED(st)) << st;
	EXPECT_EQ(k.stop(), 0);
}

// On a kernel with two host processors no socket call spins for its reply
// (a spinning client there takes the processor the kernel needs): the
// client waits in its reads, and every call is answered with its own
// answer, the socket client's and a ring client's calls too big for its
// ring alike.
TEST(BridgeSocketSpin, OnASmallKernelSocketCallsWaitInTheirReads)
{
	std::unique_ptr<ring_kernel> k = narrow_kernel();
	libsyscall::conn sock, ring;
	libsyscall::result me;
	ASSERT_NO_FATAL_FAILURE(first_ring_call(*k, ring, &me));
	k->connect(sock, false);
	libsyscall::result mine = sock.call(CALL_getpid, {});
	ASSERT_EQ(mine.error, 0) << sock.transport_error();
	ASSERT_NE(mine.rv0, me.rv0);
	constexpr int CALLS = 400;
	std::vector<uint8_t> big(SB_RING_REP_CAP + 4096);
	for (int j = 0; j < CALLS; j++) {
		libsyscall::result r = sock.call(CALL_getpid, {});
		ASSERT_EQ(r.error, 0) << "call " << j << ": " << sock.transport_error();
		ASSERT_EQ(r.rv0, mine.rv0) << "call " << j;
		if (j % 20 != 0)
			continue;
		std::fill(big.begin(), big.end(), (uint8_t)j);
		libsyscall::result q = ring.call(CALL_getpid, {arg::inout(big.data(), (uint32_t)big.size())});
		ASSERT_EQ(q.error, 0) << "large call " << j << ": " << ring.transport_error();
		ASSERT_EQ(q.rv0, me.rv0) << "large call " << j;
		ASSERT_EQ(std::count(big.begin(), big.end(), (uint8_t)j), (long)big.size()) << "large call " << j;
	}
	// Whether a read then waited depends on the host's load; that none
	// spun does not.
	EXPECT_EQ(sock.socket_spins(), 0) << "the socket client spun for its replies";
	EXPECT_TRUE(ring.ring_active());
	EXPECT_FALSE(sock.ring_active());
	EXPECT_EQ(k->stop(), 0) << k->console();
}

// More socket clients than may spin at once, on a kernel with the runner's
// host processors and on one with two: some spin for their replies, the
// others wait in their reads, some pause between calls (the processor then
// stops reading their sockets and the host thread takes their input), some
// send two frames at once. Every call is answered with its own answer, in
// order. Should calls stop coming back, the kernel is killed so that the
// hung clients see the end of the stream.
TEST(BridgeSocketSpin, ManySocketClientsAllAnsweredInOrder)
{
	cpu_set_t set;
	int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
	const int n = std::min(32, std::max(8, cpus + 2));
	constexpr int CALLS = 300;
	for (bool narrow : {false, true}) {
		std::unique_ptr<ring_kernel> k = narrow ? narrow_kernel() : std::make_unique<ring_kernel>();
		int hung = 0;
		std::vector<std::string> errs = clients_watched(*k, n, &hung, [&](int i, libsyscall::conn &c) -> std::string {
			c.use_ring(false);
			libsyscall::result me = c.call(CALL_getpid, {});
			if (me.error != 0)
				return "first call: " + c.transport_error();
			std::vector<uint8_t> reply;
			for (int j = 0; j < CALLS; j++) {
				if (j % 3 == 2) {
					uint32_t seq = 0x60000000u + 2 * (uint32_t)j;
					std::vector<uint8_t> two = call_frame(seq, CALL_getpid), b = call_frame(seq + 1, CALL_getpid);
					two.insert(two.end(), b.begin(), b.end());
					if (!c.send_raw(two.data(), two.size()))
						return "two frames at once, call " + std::to_string(j) + ": not sent";
					for (uint32_t s : {seq, seq + 1}) {
						sb_reply rp;
						if (!c.read_reply(reply) || !sb_decode_reply(reply.data(), reply.size(), &rp) ||
						    rp.seq != s || rp.error != 0 || rp.rv0 != me.rv0)
							return "two frames at once, call " + std::to_string(j) + ": not answered in order";
					}
				} else if (std::string e = own_getpid(c, me.rv0, j); !e.empty()) {
					return e;
				}
				if (i % 4 == 1)
					std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + j * 11) % 300));
			}
			return c.ring_active() ? "on a ring" : "";
		});
		EXPECT_EQ(hung, 0) << (narrow ? "two processors: " : "") << "calls hung";
		for (int i = 0; i < n; i++)
			EXPECT_EQ(errs[i], "") << (narrow ? "two processors, " : "") << "client " << i;
		if (hung == 0) {
			EXPECT_EQ(k->stop(), 0);
		}
	}
}
