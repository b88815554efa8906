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

constexpr int BURST = 64;           // messages per engine per round
constexpr int PER_WRITE = 4;        // inner messages per write

struct setup : wired_kernel {
	std::vector<uint32_t> fds;
	uint32_t seq = 0x00010002;
	bool ok = false;

	explicit setup(int engines)
	{
		if (!up().empty())
			return;
		int l = rdp_socket();
		if (l < 0)
			return;
		uint8_t a[8] = {8, sysabi::SYS_AF_TNP, 0x03, 0xfd, 0, 0, 0, 0};   // port 1021, beside the kernel's listener
		if (c.call(CALL_bind, {arg::value_of(l), arg::in(a, 8), arg::value_of(8)}).error != 0 ||
		    c.call(CALL_listen, {arg::value_of(l), arg::value_of(32)}).error != 0 ||
		    c.call(CALL_fcntl, {arg::value_of(l), arg::value_of(sysabi::SYS_F_SETFL), arg::value_of(sysabi::SYS_O_NONBLOCK)}).error != 0)
			return;
		start_fesim({"--engines", std::to_string(engines), "-q", "--no-resync", "--port", "1021"});
		wait_until(20000, [&] {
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
		std::vector<uint8_t> buf(8192);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < end) {
			libsyscall::result r = read_nowait((int)fd, buf);
			if (r.error == 0 && r.rv0 > 0)
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}
	bool write_all(uint32_t fd, const std::vector<uint8_t> &f)
	{
		for (int tries = 0; tries < 20000; tries++) {
			int e = write_record((int)fd, f);
			if (e == 0)
				return true;
			if (e != SYS_EAGAIN)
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
