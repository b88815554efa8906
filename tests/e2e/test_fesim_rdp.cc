// fesim against the kernel's RDP: a host program plays the routing
// engine's peer listener with TNP sequenced-packet sockets through the
// system-call bridge (on a port of its own, beside the kernel's listener), fesim connects over the wire, identifies itself, asks
// for a resynchronisation, keeps what it is sent and acknowledges it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sys/sys/endian.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/fesim/fesim_peer.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using libsyscall::arg;
using namespace sysabi;

// Both ends take the port from here: SetUp splits 1021 into the address bytes 0x03 and 0xfd, high
// byte first, and start passes it to fesim as decimal text.
constexpr uint16_t PORT = 1021;

// Each test gets its own listening socket and then follows one order: start launches the engine,
// accept_one takes its connection, and identify consumes its opening records. Only after that does
// read_msgs return replies to what the test wrote, because records come off the connection in
// sequence.
struct FesimKernelRdp : ::testing::Test, wired_kernel {
	uint32_t listener = 0;

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		// The result stays signed until it has been checked; a failure cast to uint32_t would look
		// like a large descriptor.
		int l = rdp_socket();
		ASSERT_GE(l, 0);
		listener = (uint32_t)l;
		uint8_t a[8] = {8, sysabi::SYS_AF_TNP, PORT >> 8, PORT & 0xff, 0, 0, 0, 0};
		ASSERT_EQ(c.call(CALL_bind, {arg::value_of(listener), arg::in(a, 8), arg::value_of(8)}).error, 0);
		ASSERT_EQ(c.call(CALL_listen, {arg::value_of(listener), arg::value_of(8)}).error, 0);
		// accept_one polls, so the accept has to return an error when nobody is waiting; a
		// blocking one would hold the call past the time limit.
		ASSERT_EQ(c.call(CALL_fcntl, {arg::value_of(listener), arg::value_of(sysabi::SYS_F_SETFL), arg::value_of(sysabi::SYS_O_NONBLOCK)})
		              .error,
		    0);
	}
	void start(std::vector<std::string> extra)
	{
		extra.insert(extra.end(), {"--port", std::to_string(PORT)});
		start_fesim(extra);
	}
	// The next connection on the listener, or -1.
	int accept_one(int ms = 10000, uint32_t *peer_addr = nullptr)
	{
		int fd = -1;
		// The accept is retried until it succeeds or ms run out, and in the second case fd is
		// still -1.
		wait_until(ms, [&] {
			uint8_t a[8] = {};
			// The length is passed in and out, as a little-endian 8, so it is set again for every
			// attempt.
			uint8_t len[4] = {8, 0, 0, 0};
			libsyscall::result r =
			    c.call(CALL_accept, {arg::value_of(listener), arg::out(a, 8), arg::inout(len, 4)});
			if (r.error != 0)
				return false;
			fd = (int)r.rv0;
			// The address is the last four bytes, in little-endian order, unlike the port before
			// it.
			if (peer_addr != nullptr)
				*peer_addr = le32dec(a + 4);
			return true;
		});
		return fd;
	}
	// One record from the engine; empty after ms without one.
	std::vector<uint8_t> read_record(int fd, int ms = 5000)
	{
		std::vector<uint8_t> buf(70000);
		std::vector<uint8_t> out;
		wait_until(ms, [&] {
			libsyscall::result r = read_nowait(fd, buf);
			// A read of zero bytes counts as nothing yet, so a closed connection ends like a
			// silent one: in an empty vector after ms.
			if (r.error != 0 || r.rv0 == 0)
				return false;
			out.assign(buf.begin(), buf.begin() + r.rv0);
			return true;
		});
		return out;
	}
	std::vector<fesim::ipc_msg> read_msgs(int fd, int ms = 5000)
	{
		std::vector<uint8_t> rec = read_record(fd, ms);
		std::vector<fesim::ipc_msg> m;
		// No record in time gives an empty list without failing the test here, which lets callers
		// assert silence as well as an answer.
		if (!rec.empty()) {
			EXPECT_EQ(fesim::ipc_parse(rec.data(), rec.size(), m), 0);
		}
		return m;
	}
	int write_msgs(int fd, const std::vector<fesim::ipc_msg> &m) { return write_record(fd, fesim::ipc_frame(m)); }
	// Identification as the listener sees it: the peer information, then the
	// resynchronisation request of a fresh start.
	fesim::peer_info identify(int fd, bool expect_resync = true)
	{
		fesim::peer_info pi;
		std::vector<uint8_t> rec = read_record(fd);
		EXPECT_EQ(rec.size(), 3928u) << "outer header, inner header, 3912-byte body, one record";
		std::vector<fesim::ipc_msg> m;
		EXPECT_EQ(fesim::ipc_parse(rec.data(), rec.size(), m), 0);
		// A fatal assertion cannot be used in a function that returns a value, so this return
		// keeps m[0] from being read when the parse gave nothing; the caller then gets a default
		// peer_info.
		if (m.size() != 1)
			return pi;
		EXPECT_EQ(m[0].type, fesim::IPC_TYPE_PEER);
		EXPECT_EQ(m[0].subtype, fesim::PEER_INFO);
		EXPECT_TRUE(fesim::peer_info_decode(m[0].body.data(), m[0].body.size(), pi));
		// The request must be read here when one is due, or the next read_msgs would return it in
		// place of the acknowledgement a test waits for.
		if (expect_resync) {
			std::vector<fesim::ipc_msg> r = read_msgs(fd);
			EXPECT_EQ(r.size(), 1u);
			if (r.size() == 1) {
				EXPECT_EQ(r[0].subtype, fesim::PEER_RESYNC);
				EXPECT_EQ(be32dec(&r[0].body[0]), pi.type);
				EXPECT_EQ(be32dec(&r[0].body[4]), pi.index);
			}
		}
		return pi;
	}
};

std::vector<uint8_t> be32s(std::initializer_list<uint32_t> w)
{
	// Four bytes per word, high byte first: {1, 0} becomes 00 00 00 01 00 00 00 00.
	std::vector<uint8_t> b(w.size() * 4);
	size_t i = 0;
	for (uint32_t v : w)
		be32enc(&b[4 * i++], v);
	return b;
}

// The handle goes into both the 32-bit and the 64-bit field, and the first test expects both back
// unchanged.
fesim::ipc_msg ack_request(uint32_t seq, uint32_t handle)
{
	fesim::peer_ack a;
	a.seq = seq;
	a.handle = handle;
	a.handle64 = handle;
	return fesim::ipc_make(fesim::IPC_TYPE_PEER, fesim::PEER_ACK, fesim::peer_ack_encode(a));
}

// The body is zero but for the index at byte 16, the name's length at 50 and the name from 52 on.
// It must hold at least 52 bytes plus the name; the default 136 leaves room for 84.
fesim::ipc_msg device_add(uint32_t index, const std::string &name, size_t body = 136)
{
	std::vector<uint8_t> b(body, 0);
	be32enc(&b[16], index);
	be16enc(&b[50], (uint16_t)name.size());
	memcpy(&b[52], name.data(), name.size());
	return fesim::ipc_make(fesim::IPC_TYPE_IFM, 3, b);
}

TEST_F(FesimKernelRdp, IdentifiesResyncsKeepsStateAndAcknowledges)
{
	start({"--type", "5", "--index", "1", "--slot", "1"});
	uint32_t from = 0;
	int fd = accept_one(10000, &from);
	ASSERT_GE(fd, 0) << slurp(fe.log);
	EXPECT_EQ(from, 16u + 1) << "the engine's TNP address";
	fesim::peer_info pi = identify(fd);
	EXPECT_EQ(pi.type, 5u);
	EXPECT_EQ(pi.index, 1u);
	EXPECT_EQ(pi.slot, 1u);
	EXPECT_EQ(pi.record_acks, 1u);
	EXPECT_EQ(pi.reconnect_seq, 0u);
	EXPECT_EQ(pi.flags & 1, 1u) << "a fesim without --reconnect resyncs from scratch";
	EXPECT_EQ(pi.modes[3][23], fesim::RCV_MODE_ALWAYS);

	// A replay as the kernel brackets it, ending in the resync acknowledgement.
	ASSERT_EQ(write_msgs(fd, {fesim::ipc_make(10, fesim::PEER_IFS_RECORD, be32s({1, 0})), device_add(9, "ge-0/0/1"),
		                      fesim::ipc_make(10, fesim::PEER_IFS_RECORD, be32s({2, 0}))}),
	    0);
	ASSERT_EQ(write_msgs(fd, {ack_request(0x00010002, 0xabc)}), 0);
	std::vector<fesim::ipc_msg> ack = read_msgs(fd);
	ASSERT_EQ(ack.size(), 1u);
	EXPECT_EQ(ack[0].type, fesim::IPC_TYPE_PEER);
	EXPECT_EQ(ack[0].subtype, fesim::PEER_ACK);
	fesim::peer_ack a;
	ASSERT_TRUE(fesim::peer_ack_decode(ack[0].body.data(), ack[0].body.size(), a));
	EXPECT_EQ(a.seq, 0x00010002u);
	EXPECT_EQ(a.handle, 0xabcu);
	EXPECT_EQ(a.handle64, 0xabcu);
	// Type 5 and index 1 are the engine's own, and the zero third word accepts; the reconnect test
	// refuses by setting that word's first byte.
	std::vector<uint8_t> rack = be32s({5, 1, 0});
	ASSERT_EQ(write_msgs(fd, {fesim::ipc_make(10, fesim::PEER_RESYNC_ACK, rack)}), 0);

	EXPECT_TRUE(wait_until(3000, [&] { return fe.state().find("  peer_state: Online\n") != std::string::npos; }));
	std::string s = fe.state();
	// The device is message #2 because the opening bracket before it was #1.
	EXPECT_NE(s.find("#2 device 3/3 \"IFD add\" len 136 index=9 name=ge-0/0/1"), std::string::npos) << s;
	EXPECT_NE(s.find("  brackets_open: 1\n  brackets_close: 1\n  bracket_errors: 0\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  acks_sent: 1\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  last_seq: 0x10002\n"), std::string::npos) << s;
	close_fd(fd);
}

TEST_F(FesimKernelRdp, AcknowledgementsFollowTheOptions)
{
	struct {
		std::vector<std::string> opts;
		// max_ms is also how long the read waits for the acknowledgement.
		int min_ms, max_ms;     // -1: never
	} cases[] = {{{"--ack-delay", "700"}, 600, 3000}, {{"--no-ack"}, -1, -1}};
	for (auto &cs : cases) {
		std::vector<std::string> o = cs.opts;
		o.insert(o.end(), {"--index", "2"});
		start(o);
		int fd = accept_one();
		ASSERT_GE(fd, 0) << slurp(fe.log);
		identify(fd);
		auto t0 = std::chrono::steady_clock::now();
		ASSERT_EQ(write_msgs(fd, {ack_request(0x00010005, 1)}), 0);
		// Silence can only be shown by waiting it out, here for 1500 ms.
		std::vector<fesim::ipc_msg> ack = read_msgs(fd, cs.max_ms < 0 ? 1500 : cs.max_ms);
		long took = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
		                .count();
		if (cs.min_ms < 0) {
			EXPECT_TRUE(ack.empty()) << "no acknowledgement with --no-ack";
			// The request did arrive, so the silence is the option's doing and not a lost record.
			EXPECT_EQ(fe.counter("ack_requests"), 1);
		} else {
			ASSERT_EQ(ack.size(), 1u);
			EXPECT_GE(took, cs.min_ms);
		}
		fe.stop();
		close_fd(fd);
	}
}

TEST_F(FesimKernelRdp, LargeMessagesCrossTheWireInFragments)
{
	start({});
	int fd = accept_one();
	ASSERT_GE(fd, 0) << slurp(fe.log);
	identify(fd);
	// Several messages in one write, one of them near the inner limit.
	ASSERT_EQ(write_msgs(fd, {device_add(1, "big", 12000), fesim::ipc_make(77, 5, std::vector<uint8_t>(3, 0xab))}),
	    0);
	EXPECT_TRUE(wait_until(3000, [&] { return fe.counter("messages_rx") == 2; })) << fe.state();
	std::string s = fe.state();
	EXPECT_NE(s.find("#1 device 3/3 \"IFD add\" len 12000 index=1 name=big"), std::string::npos) << s;
	// The three-byte body shows up padded with a zero to four.
	EXPECT_NE(s.find("#2 unknown 77/5 len 4 hex=ababab00\n"), std::string::npos) << s;
	EXPECT_GT(fe.counter("fragments_rx"), 0);
	EXPECT_EQ(fe.counter("checksums_bad"), 0);
	close_fd(fd);
}

TEST_F(FesimKernelRdp, MalformedFramesAreRefusedAndTheSessionGoesOn)
{
	start({});
	int fd = accept_one();
	ASSERT_GE(fd, 0) << slurp(fe.log);
	identify(fd);
	std::vector<uint8_t> bad = fesim::ipc_frame({device_add(1, "x")});
	be16enc(&bad[0], 2);    // not an outer header
	ASSERT_EQ(write_record(fd, bad), 0);
	std::vector<uint8_t> over = fesim::ipc_frame({device_add(2, "y")});
	// The whole frame is 16 bytes of headers and 136 of body, 152 in all, so 4000 runs far past
	// its end.
	be16enc(&over[12], 4000);   // inner length beyond the write
	ASSERT_EQ(write_record(fd, over), 0);
	ASSERT_EQ(write_msgs(fd, {device_add(3, "z")}), 0);
	// Records arrive in order, so once the good message is counted both bad ones have been dealt
	// with and their counter needs no wait.
	EXPECT_TRUE(wait_until(3000, [&] { return fe.counter("messages_rx") == 1; }));
	EXPECT_EQ(fe.counter("frames_refused"), 2);
	EXPECT_NE(fe.state().find("#1 device 3/3 \"IFD add\" len 136 index=3 name=z"), std::string::npos);
	close_fd(fd);
}

TEST_F(FesimKernelRdp, ReconnectCarriesTheLastSequence)
{
	start({"--reconnect", "--index", "4"});
	int fd = accept_one();
	ASSERT_GE(fd, 0) << slurp(fe.log);
	fesim::peer_info pi = identify(fd);
	EXPECT_EQ(pi.flags & 1, 0u) << "a reconnecting engine says so";
	ASSERT_EQ(write_msgs(fd, {ack_request(0x00030009, 7)}), 0);
	ASSERT_EQ(read_msgs(fd).size(), 1u);
	// The sequence must be on record before the connection is dropped, as the next identification
	// has to carry it.
	ASSERT_TRUE(wait_until(2000, [&] { return fe.state().find("last_seq: 0x30009\n") != std::string::npos; }));
	kill(fe.pid, SIGHUP);   // the engine drops its connection
	int fd2 = accept_one();
	ASSERT_GE(fd2, 0) << slurp(fe.log);
	// A resuming engine sends its peer information alone; the resynchronisation request comes only
	// after the refusal below.
	fesim::peer_info again = identify(fd2, false);
	EXPECT_EQ(again.reconnect_seq, 0x00030009u);
	// A refused resumption makes it start afresh.
	std::vector<uint8_t> nak = be32s({5, 4, 0});
	nak[8] = 2;
	ASSERT_EQ(write_msgs(fd2, {fesim::ipc_make(10, fesim::PEER_RESYNC_ACK, nak)}), 0);
	std::vector<fesim::ipc_msg> r = read_msgs(fd2);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].subtype, fesim::PEER_RESYNC);
	EXPECT_EQ(fe.counter("resync_naks"), 1);
	close_fd(fd);
	close_fd(fd2);
}

TEST_F(FesimKernelRdp, SeveralEnginesShareTheWire)
{
	start({"--engines", "3", "--index", "5", "--slot", "2", "-j"});
	// Keyed by address, so the engines may connect in any order. Slots 2, 3 and 4 give addresses
	// 18, 19 and 20 (16 plus the slot) and go with indexes 5, 6 and 7, hence a slot of index minus
	// 3.
	std::map<uint32_t, uint32_t> index_of;     // TNP address -> peer index
	for (int i = 0; i < 3; i++) {
		uint32_t from = 0;
		int fd = accept_one(10000, &from);
		ASSERT_GE(fd, 0) << "engine " << i << ": " << slurp(fe.log);
		fesim::peer_info pi = identify(fd);
		index_of[from] = pi.index;
		EXPECT_EQ(pi.slot, pi.index - 3);
		ASSERT_EQ(write_msgs(fd, {device_add(100 + pi.index, "ge-0/0/" + std::to_string(pi.index))}), 0);
	}
	EXPECT_EQ(index_of, (std::map<uint32_t, uint32_t>{{18, 5}, {19, 6}, {20, 7}}));
	for (uint32_t a : {18u, 19u, 20u})
		EXPECT_TRUE(wait_until(5000, [&] {
			std::vector<uint32_t> nb = neighbors(c);
			return std::find(nb.begin(), nb.end(), a) != nb.end();
		}));
	std::string j;
	EXPECT_TRUE(wait_until(3000, [&] {
		j = fe.state();
		return j.find("\"index\": 107") != std::string::npos;
	})) << j;
	// rfind from position 0 tests for a prefix: the dump must begin with the engine at 0x12, which
	// is 18.
	EXPECT_EQ(j.rfind("{\"engines\": [\n{\"summary\": {\"addr\": \"0x12\"", 0), 0u) << j;
	for (uint32_t i : {105u, 106u, 107u})
		EXPECT_NE(j.find("\"index\": " + std::to_string(i)), std::string::npos) << j;
}

TEST_F(FesimKernelRdp, SilentEngineConnectsAndSaysNothing)
{
	start({"--no-info"});
	int fd = accept_one();
	ASSERT_GE(fd, 0) << slurp(fe.log);
	// identify is not used here, since it expects a record; the connection alone is accepted and
	// then watched for 1500 ms.
	EXPECT_TRUE(read_record(fd, 1500).empty());
	EXPECT_NE(slurp(fe.log).find("staying silent"), std::string::npos) << slurp(fe.log);
	EXPECT_EQ(fe.counter("messages_tx"), 0);
	close_fd(fd);
}

} // namespace
