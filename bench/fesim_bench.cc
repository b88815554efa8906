// Peer messages per second from the kernel to 1, 4 and 16 simulated
// forwarding engines (build/tools/fesim --engines N on the kernel's wire):
// a host program in the peer listener's place writes bursts of
// interface-management messages on each engine's RDP connection through
// the system-call bridge and ends each burst with an acknowledgement
// request; a burst counts once every engine has acknowledged it, that is
// received all of it in order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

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

constexpr uint32_t AF_TNP = 38, SEQPACKET = 5, PROTO_RDP = 3;
constexpr uint32_t K_F_SETFL = 4, K_O_NONBLOCK = 4, K_MSG_DONTWAIT = 0x80;
constexpr int BURST = 64;           // messages per engine per round
constexpr int PER_WRITE = 4;        // inner messages per write

struct setup {
	temp_dir wires{"fesim-bench"};
	std::string kwire = wires.path + "/k", fwire = wires.path + "/f";
	kernel_session k{KERNEL_KTESTDOM_BIN, {"--ether", "bme0=wire:" + kwire + ",peer=" + fwire}};
	libsyscall::conn c;
	fesim_proc fe;
	std::vector<uint32_t> fds;
	uint32_t seq = 0x00010002;
	bool ok = false;

	explicit setup(int engines)
	{
		std::string err;
		if (!c.connect(k.sock, err) || set_u32(c, "debug.tnptest.config", 4) != 0)
			return;
		libsyscall::result r =
		    c.call(CALL_socket, {arg::value_of(AF_TNP), arg::value_of(SEQPACKET), arg::value_of(PROTO_RDP)});
		if (r.error != 0)
			return;
		uint32_t l = r.rv0;
		uint8_t a[8] = {8, AF_TNP, 0x03, 0xfd, 0, 0, 0, 0};   // port 1021, beside the kernel's listener
		if (c.call(CALL_bind, {arg::value_of(l), arg::in(a, 8), arg::value_of(8)}).error != 0 ||
		    c.call(CALL_listen, {arg::value_of(l), arg::value_of(32)}).error != 0 ||
		    c.call(CALL_fcntl, {arg::value_of(l), arg::value_of(K_F_SETFL), arg::value_of(K_O_NONBLOCK)}).error != 0)
			return;
		fe.start({"--wire", fwire, "--peer", kwire, "--engines", std::to_string(engines), "-q", "--no-resync", "--port", "1021"},
		    wires.path);
		within_ms(20000, [&] {
			uint8_t pa[8];
			uint8_t len[4] = {8, 0, 0, 0};
			libsyscall::result ar = c.call(CALL_accept, {arg::value_of(l), arg::out(pa, 8), arg::inout(len, 4)});
			if (ar.error == 0)
				fds.push_back(ar.rv0);
			return fds.size() == (size_t)engines;
		});
		if (fds.size() != (size_t)engines)
			return;
		// Each engine's peer information first.
		for (uint32_t fd : fds)
			if (!read_one(fd, 10000))
				return;
		ok = true;
	}
	// Polls finely: the wait is part of what is measured.
	bool read_one(uint32_t fd, int ms)
	{
		uint8_t buf[8192];
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < end) {
			libsyscall::result r = c.call(CALL_recvfrom, {arg::value_of(fd), arg::out(buf, sizeof(buf)),
				arg::value_of(sizeof(buf)), arg::value_of(K_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
			if (r.error == 0 && r.rv0 > 0)
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}
	bool write_all(uint32_t fd, const std::vector<uint8_t> &f)
	{
		for (int tries = 0; tries < 20000; tries++) {
			libsyscall::result r = c.call(CALL_write,
			    {arg::value_of(fd), arg::in(f.data(), (uint32_t)f.size()), arg::value_of((uint32_t)f.size())});
			if (r.error == 0)
				return true;
			if (r.error != SYS_EAGAIN)
				return false;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		return false;
	}
};

void BM_FesimPeers(benchmark::State &state)
{
	int engines = (int)state.range(0);
	std::unique_ptr<setup> s(new setup(engines));
	if (!s->ok) {
		state.SkipWithError("the kernel and the engines did not come up");
		return;
	}
	std::vector<fesim::ipc_msg> batch;
	for (int i = 0; i < PER_WRITE; i++) {
		std::vector<uint8_t> body(136, 0);
		be32enc(&body[16], (uint32_t)(100 + i));
		batch.push_back(fesim::ipc_make(fesim::IPC_TYPE_IFM, 3, body));
	}
	std::vector<uint8_t> frame = fesim::ipc_frame(batch);
	int64_t messages = 0;
	for (auto _ : state) {
		for (int w = 0; w < BURST / PER_WRITE; w++)
			for (uint32_t fd : s->fds)
				if (!s->write_all(fd, frame)) {
					state.SkipWithError("a write failed");
					return;
				}
		fesim::peer_ack a;
		a.seq = s->seq++;
		std::vector<uint8_t> req =
		    fesim::ipc_frame({fesim::ipc_make(fesim::IPC_TYPE_PEER, fesim::PEER_ACK, fesim::peer_ack_encode(a))});
		for (uint32_t fd : s->fds)
			if (!s->write_all(fd, req)) {
				state.SkipWithError("a write failed");
				return;
			}
		for (uint32_t fd : s->fds)
			if (!s->read_one(fd, 20000)) {
				state.SkipWithError("an engine did not acknowledge");
				return;
			}
		messages += (int64_t)engines * BURST;
	}
	state.SetItemsProcessed(messages);
	state.counters["engines"] = engines;
}
BENCHMARK(BM_FesimPeers)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
