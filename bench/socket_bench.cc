// Records per second of 1 KB records sent and received through the kernel's
// socket layer on the test protocol family (sosend into the peer's receive
// buffer, soreceive out of it; datagrams with the sender's address and
// records of a sequenced-packet connection), against a host AF_UNIX
// SOCK_DGRAM socket pair moving the same records in the same run. Records go
// one at a time and in batches of 32 (the receive buffer holds a batch).
// And 64 KB through a local-domain stream pair against a host AF_UNIX one.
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
int kbench_local_pair(void);
void kbench_local_close(void);
int kbench_local_transfer(int total, int chunk);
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

// 64 KB through a local-domain stream pair in the kernel, sent and read
// a chunk at a time (the family's buffers hold 8 KB), against a host
// AF_UNIX stream pair doing the same.
void BM_KernelLocalStream64K(benchmark::State &state)
{
	int chunk = (int)state.range(0);
	if (kbench_local_pair() != 0) {
		state.SkipWithError("no local pair");
		return;
	}
	for (auto _ : state)
		if (kbench_local_transfer(65536, chunk) != 1) {
			state.SkipWithError("bytes lost or changed");
			break;
		}
	state.SetBytesProcessed(state.iterations() * 65536);
	kbench_local_close();
}

void BM_HostUnixStream64K(benchmark::State &state)
{
	int chunk = (int)state.range(0);
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
		state.SkipWithError("socketpair failed");
		return;
	}
	static char out[65536], in[65536];
	for (int i = 0; i < 65536; i++)
		out[i] = (char)(i * 7 + 1);
	for (auto _ : state) {
		for (int off = 0; off < 65536; off += chunk) {
			if (send(sv[0], out + off, (size_t)chunk, 0) != chunk)
				state.SkipWithError("send failed");
			for (int got = 0; got < chunk;) {
				ssize_t g = recv(sv[1], in + off + got, (size_t)(chunk - got), 0);
				if (g <= 0) {
					state.SkipWithError("recv failed");
					break;
				}
				got += (int)g;
			}
		}
		if (memcmp(in, out, sizeof(in)) != 0)
			state.SkipWithError("bytes lost or changed");
	}
	state.SetBytesProcessed(state.iterations() * 65536);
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
BENCHMARK(BM_KernelLocalStream64K)->ArgNames({ "chunk" })->Arg(4096)->Arg(8192);
BENCHMARK(BM_HostUnixStream64K)->ArgNames({ "chunk" })->Arg(4096)->Arg(8192);

} // namespace

extern "C" void kbench_after_run(void)
{
	kbench_socket_close();
	kbench_local_close();
}
