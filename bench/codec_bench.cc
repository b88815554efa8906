// Encode and decode of a representative routing-socket envelope (a header
// with five info items: two indexes, a mesh-group index and two opcode
// lists) in TLV and in IDR, in ns per message and bytes per message. The
// floor is what the host does to move the same bytes: one memcpy.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_ratio.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "schema/rtsmsg.h"

namespace {

// Decoded parts are carved from one low region per message and dropped
// whole, as the routing socket does with a message's own storage.
struct bump {
	uint8_t *base;
	size_t top, size;
};

void *bump_alloc(uint32_t n, void *arg)
{
	bump *b = (bump *)arg;
	size_t need = (n + 7) & ~(size_t)7;
	if (b->top + need > b->size)
		return nullptr;
	void *p = b->base + b->top;
	b->top += need;
	return p;
}

uint8_t *low_region(size_t n)
{
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		abort();
	}
	return (uint8_t *)p;
}

struct message {
	rts_msg_rec msg;
	uint8_t *mem;
};

message build()
{
	uint8_t *m = low_region(1 << 16);
	size_t off = 0;
	auto take = [&](size_t n) {
		void *p = m + off;
		off += (n + 7) & ~(size_t)7;
		memset(p, 0, n);
		return p;
	};
	rts_base_rec *base = (rts_base_rec *)take(sizeof(rts_base_rec));
	base->hdr.version = 98;
	base->hdr.type = 0;
	base->hdr.op = 2;
	base->hdr.flags = 4;
	base->hdr.seq = 12345;
	base->hdr.sender = 0x1000017;
	base->hdr.recsize = 32;
	const int nitems = 5;
	auto *list = (idl_ptr<rts_msg_info_rec> *)take(4 * nitems);
	uint32_t sels[nitems] = { 0x05e, 0x117, 0x0d0, 0x001, 0x020 };
	for (int i = 0; i < nitems; i++) {
		auto *it = (rts_msg_info_rec *)take(sizeof(rts_msg_info_rec));
		it->sel = sels[i];
		if (i < 2) {
			it->u.ifl_idx.index = 1000 + i;
		} else if (i == 2) {
			it->u.mesh_gidx_idl.index = 7;
		} else {
			auto *ops = (iftlv_opcode_rec *)take(4 * sizeof(iftlv_opcode_rec));
			for (int k = 0; k < 4; k++)
				ops[k] = { (uint16_t)(k + 1), (uint16_t)(100 * i + k) };
			it->u.if_opcode.entries.ptr.set(ops);
			it->u.if_opcode.entries.count = 4;
		}
		list[i].set(it);
	}
	base->hdr.info.ptr.set(list);
	base->hdr.info.count = nitems;
	message msg;
	msg.msg.rts_msg_type = 0;
	msg.msg.member.set(base);
	msg.mem = m;
	return msg;
}

message &sample()
{
	static message m = build();
	return m;
}

void encode_bench(benchmark::State &state, bool tlv)
{
	message &m = sample();
	static uint8_t buf[4096];
	uint32_t n = 0;
	for (auto _ : state) {
		n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, buf, sizeof(buf)) :
		    idr_encode_rts_msg_0(&m.msg, buf, sizeof(buf));
		benchmark::DoNotOptimize(buf);
	}
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

void decode_bench(benchmark::State &state, bool tlv)
{
	message &m = sample();
	static uint8_t buf[4096];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, buf, sizeof(buf)) :
	    idr_encode_rts_msg_0(&m.msg, buf, sizeof(buf));
	static bump b = { low_region(1 << 16), 0, 1 << 16 };
	rts_msg_rec out;
	rts_msg_map map;
	for (auto _ : state) {
		b.top = 0;
		int32_t r = tlv ? tlv_decode_rts_msg_0(&out, &map, buf, n, bump_alloc, &b) :
		    idr_decode_rts_msg_0(&out, buf, n, bump_alloc, &b);
		if (r != (int32_t)n) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(out);
	}
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

void memcpy_bench(benchmark::State &state, bool tlv)
{
	message &m = sample();
	static uint8_t src[4096], dst[4096];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, src, sizeof(src)) :
	    idr_encode_rts_msg_0(&m.msg, src, sizeof(src));
	for (auto _ : state) {
		memcpy(dst, src, n);
		benchmark::DoNotOptimize(dst);
		benchmark::ClobberMemory();
	}
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

void BM_KernelEnvelopeTlvEncode(benchmark::State &s) { encode_bench(s, true); }
void BM_KernelEnvelopeTlvDecode(benchmark::State &s) { decode_bench(s, true); }
void BM_KernelEnvelopeIdrEncode(benchmark::State &s) { encode_bench(s, false); }
void BM_KernelEnvelopeIdrDecode(benchmark::State &s) { decode_bench(s, false); }
void BM_HostMemcpyTlvBytes(benchmark::State &s) { memcpy_bench(s, true); }
void BM_HostMemcpyIdrBytes(benchmark::State &s) { memcpy_bench(s, false); }

}  // namespace

BENCHMARK(BM_KernelEnvelopeTlvEncode);
BENCHMARK(BM_KernelEnvelopeTlvDecode);
BENCHMARK(BM_KernelEnvelopeIdrEncode);
BENCHMARK(BM_KernelEnvelopeIdrDecode);
BENCHMARK(BM_HostMemcpyTlvBytes);
BENCHMARK(BM_HostMemcpyIdrBytes);

// Goal: a TLV encode of the envelope at most twenty times a copy of its bytes.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (codec / memcpy of the same bytes, lower is better):\n");
	reporter.ratio("TLV encode", "BM_KernelEnvelopeTlvEncode", "BM_HostMemcpyTlvBytes", 20.0);
	reporter.ratio("TLV decode", "BM_KernelEnvelopeTlvDecode", "BM_HostMemcpyTlvBytes");
	reporter.ratio("IDR encode", "BM_KernelEnvelopeIdrEncode", "BM_HostMemcpyIdrBytes");
	reporter.ratio("IDR decode", "BM_KernelEnvelopeIdrDecode", "BM_HostMemcpyIdrBytes");
	benchmark::Shutdown();
	return 0;
}
