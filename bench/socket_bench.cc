// Records per second of 1 KB records sent and received through the kernel's
// socket layer on the test protocol family (sosend into the peer's receive
// buffer, soreceive out of it; datagrams with the sender's address and
// records of a sequenced-packet connection), against a host AF_UNIX
// SOCK_DGRAM socket pair moving the same records in the same run. Records go
// one at a time and in batches of 32 (the receive buffer holds a batch).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bench/kbench_main.h"
#include "sys/sys/abi/sysabi.h"

extern "C" {
int kbench_socket_pair(int type);
void kbench_socket_close(void);
int kbench_socket_records(int count, int len);
}

namespace {

void BM_KernelSocketRecords(benchmark::State &state)
{
	int type = (int)state.range(0), batch = (int)state.range(1), len = (int)state.range(2);
	int error = kbench_socket_pair(type);
	if (error != 0) {
		state.SkipWithError("no socket pair");
		return;
	}
	for (auto _ : state) {
		int ok = kbench_socket_records(batch, len);
		if (ok != batch) {
			state.SkipWithError("records lost or changed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * batch);
	state.SetBytesProcessed(state.iterations() * batch * len);
}

void BM_HostUnixDgramRecords(benchmark::State &state)
{
	int batch = (int)state.range(0), len = (int)state.range(1);
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
		state.SkipWithError("socketpair failed");
		return;
	}
	char *out = (char *)malloc((size_t)len), *in = (char *)malloc((size_t)len);
	for (int i = 0; i < len; i++)
		out[i] = (char)(i * 7 + 1);
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			if (send(sv[0], out, (size_t)len, 0) != len)
				state.SkipWithError("send failed");
		for (int i = 0; i < batch; i++)
			if (recv(sv[1], in, (size_t)len, 0) != len || memcmp(in, out, (size_t)len) != 0)
				state.SkipWithError("records lost or changed");
	}
	state.SetItemsProcessed(state.iterations() * batch);
	state.SetBytesProcessed(state.iterations() * batch * len);
	free(out);
	free(in);
	close(sv[0]);
	close(sv[1]);
}

BENCHMARK(BM_KernelSocketRecords)
    ->ArgNames({ "type", "batch", "len" })
    ->Args({ sysabi::SYS_SOCK_DGRAM, 1, 1024 })
    ->Args({ sysabi::SYS_SOCK_DGRAM, 32, 1024 })
    ->Args({ sysabi::SYS_SOCK_SEQPACKET, 1, 1024 })
    ->Args({ sysabi::SYS_SOCK_SEQPACKET, 32, 1024 });
BENCHMARK(BM_HostUnixDgramRecords)->ArgNames({ "batch", "len" })->Args({ 1, 1024 })->Args({ 32, 1024 });

} // namespace

extern "C" void kbench_after_run(void) { kbench_socket_close(); }
