// Encode and decode of a representative routing-socket envelope (a header
// with five info items: two indexes, a mesh-group index and two opcode
// lists) in TLV and in IDR, in ns per message and bytes per message. The
// floor is what the host does to move the same bytes: one memcpy.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_ratio.h"
#include "schema/cfg_blob.h"
#include "schema/atm_opts.h"
#include "schema/info.h"
#include "schema/llc2.h"
#include "schema/otn.h"
#include "schema/primitives.h"
#include "schema/rtsmsg.h"
#include "schema/sample.h"
#include "schema/vpls_iff.h"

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

// The envelope's bytes: what the encoders write and the decoders and the
// copy read, at the start of a page.
const uint32_t WIRE_BUF = 4096;
uint8_t *wire_buf()
{
	alignas(4096) static uint8_t buf[WIRE_BUF];
	return buf;
}

message &sample()
{
	static message m = build();
	return m;
}

void encode_bench(benchmark::State &state, bool tlv)
{
	message &m = sample();
	uint8_t *buf = wire_buf();
	uint32_t n = 0;
	for (auto _ : state) {
		n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, buf, WIRE_BUF) :
		    idr_encode_rts_msg_0(&m.msg, buf, WIRE_BUF);
		benchmark::DoNotOptimize(buf);
	}
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

// The library's arena (its blocks taken without a call), or the same bump
// behind the allocation callback (callback).
void decode_bench(benchmark::State &state, bool tlv, bool callback = false)
{
	message &m = sample();
	uint8_t *buf = wire_buf();
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, buf, WIRE_BUF) :
	    idr_encode_rts_msg_0(&m.msg, buf, WIRE_BUF);
	static bump b = { low_region(1 << 16), 0, 1 << 16 };
	static idl_arena a = { low_region(1 << 16), 0, 1 << 16, nullptr, nullptr };
	idl_alloc_fn fn = callback ? bump_alloc : idl_arena_alloc;
	void *arg = callback ? (void *)&b : (void *)&a;
	rts_msg_rec out;
	rts_msg_map map;
	for (auto _ : state) {
		b.top = 0;
		a.top = 0;
		int32_t r = tlv ? tlv_decode_rts_msg_0(&out, &map, buf, n, fn, arg) :
		    idr_decode_rts_msg_0(&out, buf, n, fn, arg);
		if (r != (int32_t)n) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(out);
	}
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

// libc's copy itself, looked up when the program runs: not inlined nor
// folded into the loop, and not the link stub an address taken in this
// program would give (the stubs move with the link).
using copy_fn = void *(*)(void *, const void *, size_t);
copy_fn libc_copy()
{
	static copy_fn f = [] {
		auto p = (copy_fn)dlsym(RTLD_DEFAULT, "memcpy");
		return p != nullptr ? p : (copy_fn)memcpy;
	}();
	return f;
}

// One call of libc's copy a message, as the decoders are one call each; the
// barrier keeps its stores.
inline void host_copy(copy_fn copy, uint8_t *dst, const uint8_t *src, uint32_t n)
{
	copy(dst, src, n);
	asm volatile("" : : "r"(dst) : "memory");
}

// The envelope's copy reads the decoders' own input buffer and writes where
// their arena starts, so source and destination sit at the same places in
// their pages as the decode's. Left to the link, a build put a destination
// a page below its source and the copy took 23 ns instead of 6 (a load is
// first matched against earlier stores by its place in the page).
void memcpy_bench(benchmark::State &state, bool tlv)
{
	message &m = sample();
	uint8_t *src = wire_buf();
	static uint8_t *dst = low_region(1 << 16);
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&m.msg, nullptr, src, WIRE_BUF) :
	    idr_encode_rts_msg_0(&m.msg, src, WIRE_BUF);
	copy_fn copy = libc_copy();
	for (auto _ : state)
		host_copy(copy, dst, src, n);
	state.counters["bytes_per_msg"] = n;
	state.SetBytesProcessed((int64_t)state.iterations() * n);
}

void BM_KernelEnvelopeTlvEncode(benchmark::State &s) { encode_bench(s, true); }
void BM_KernelEnvelopeTlvDecode(benchmark::State &s) { decode_bench(s, true); }
void BM_KernelEnvelopeIdrEncode(benchmark::State &s) { encode_bench(s, false); }
void BM_KernelEnvelopeIdrDecode(benchmark::State &s) { decode_bench(s, false); }
void BM_KernelEnvelopeTlvDecodeCallback(benchmark::State &s) { decode_bench(s, true, true); }
void BM_KernelEnvelopeIdrDecodeCallback(benchmark::State &s) { decode_bench(s, false, true); }
void BM_HostMemcpyTlvBytes(benchmark::State &s) { memcpy_bench(s, true); }
void BM_HostMemcpyIdrBytes(benchmark::State &s) { memcpy_bench(s, false); }

// Single records: a sampling message with two VLAN entries each way, a
// pseudowire list of four entries (host-order TLV, with their maps) and a
// reservation of 10,000 next-hop indexes (compact form).
enum rec_form { REC_TLV, REC_CTLV, REC_IDR };
struct rec_case {
	const idl_schema *s;
	rec_form form;
	void *rec;
	void *map;
	uint8_t *wire;
	uint32_t n;
};

uint32_t rec_encode(const rec_case &c, uint8_t *buf, uint32_t len)
{
	switch (c.form) {
	case REC_TLV:
		return idl_tlv_encode(c.s, c.rec, c.map, buf, len);
	case REC_CTLV:
		return idl_ctlv_encode(c.s, c.rec, c.map, buf, len);
	default:
		return idl_idr_encode(c.s, c.rec, buf, len);
	}
}

int32_t rec_decode(const rec_case &c, void *rec, void *map, bump *b)
{
	switch (c.form) {
	case REC_TLV:
		return idl_tlv_decode(c.s, rec, map, c.wire, c.n, bump_alloc, b);
	case REC_CTLV:
		return idl_ctlv_decode(c.s, rec, map, c.wire, c.n, bump_alloc, b);
	default:
		return idl_idr_decode(c.s, rec, c.wire, c.n, bump_alloc, b);
	}
}

rec_case finish(const idl_schema *s, rec_form form, void *rec, void *map)
{
	rec_case c = { s, form, rec, map, nullptr, 0 };
	c.n = rec_encode(c, nullptr, 0);
	c.wire = low_region(c.n + 64);
	rec_encode(c, c.wire, c.n);
	return c;
}

rec_case &sample_msg_case()
{
	static rec_case c = [] {
		uint8_t *m = low_region(1 << 16);
		auto *r = (sample_msg_rec *)m;
		r->hdr.type = 40;
		r->hdr.op = 1;
		r->clip_size = 128;
		r->rate = 1000;
		r->sample_class = 1;
		r->nh_id = 77;
		r->inst_id = 1;
		memcpy(r->inst_name, "&global_instance", 16);
		auto *v = (uint16_t *)(m + 4096);
		v[0] = 10, v[1] = 20, v[2] = 30, v[3] = 40;
		r->sample_ingr_vlan_info.ptr.set(v);
		r->sample_ingr_vlan_info.count = 2;
		r->sample_egr_vlan_info.ptr.set(v + 2);
		r->sample_egr_vlan_info.count = 2;
		return finish(&idl_schema_sample_msg, REC_TLV, r, nullptr);
	}();
	return c;
}

rec_case &pw_list_case()
{
	static rec_case c = [] {
		uint8_t *m = low_region(1 << 16);
		auto *r = (ifftlv_l2ckt_pw_msg_list_rec *)m;
		auto *e = (ifftlv_l2ckt_pw_msg_rec *)(m + 1024);
		for (int i = 0; i < 4; i++) {
			e[i].key.ifli.value = 100 + i;
			e[i].key.vc_id = 1000 + i;
			e[i].key.remote_addr.value = 0x0100a8c0 + i;
			e[i].local_addr.value = 0x0200a8c0;
			e[i].oper_state = 1;
			e[i].action = 2;
		}
		r->entries.ptr.set(e);
		r->entries.count = 4;
		// every field selected, the element maps too
		auto *map = (uint32_t *)(m + 8192);
		auto *emaps = (uint32_t *)(m + 12288);
		map[0] = 1;
		map[1] = (uint32_t)(uintptr_t)emaps;
		for (int i = 0; i < 4; i++) {
			uint32_t *w = emaps + 8 * i;
			w[0] = 1, w[1] = 1, w[2] = 1, w[3] = 3, w[4] = 1, w[5] = 1, w[6] = 1, w[7] = 0xf;
		}
		return finish(&idl_schema_ifftlv_l2ckt_pw_msg_list, REC_TLV, r, map);
	}();
	return c;
}

// The IDR image of a TLV case's record.
rec_case &idr_case(const rec_case &t)
{
	return *new rec_case(finish(t.s, REC_IDR, t.rec, nullptr));
}

rec_case &rsvd_idx_case()
{
	static rec_case c = [] {
		uint8_t *m = low_region(1 << 17);
		auto *r = (rsvd_idx_rec *)m;
		auto *ids = (uint32_t *)(m + 64);
		for (uint32_t i = 0; i < 10000; i++)
			ids[i] = 0x100000 + i;
		r->range = 8;
		r->owner_id = 3;
		r->nh_ids.ptr.set(ids);
		r->nh_ids.count = 10000;
		return finish(&idl_schema_rsvd_idx, REC_CTLV, r, nullptr);
	}();
	return c;
}

// The large WAN option records, every field present: an ATM port's VPI
// table, the OTN tandem-connection options and the LLC2 options.
rec_case &wide_case(const idl_schema *s)
{
	uint8_t *m = low_region(s->rec_size + 64);
	for (uint32_t i = 0; i < s->rec_size; i++)
		m[i] = (uint8_t)(i * 7 + 1);
	auto *c = new rec_case(finish(s, REC_TLV, m, nullptr));
	return *c;
}

rec_case &atm_case()
{
	static rec_case &c = wide_case(&idl_schema_atm_options);
	return c;
}

rec_case &tcm_case()
{
	static rec_case &c = wide_case(&idl_schema_if_pfe_otn_tcm_options);
	return c;
}

rec_case &llc2_case()
{
	static rec_case &c = wide_case(&idl_schema_if_llc2_options);
	return c;
}

void rec_encode_bench(benchmark::State &state, rec_case &c)
{
	uint8_t *buf = low_region(c.n + 64);
	for (auto _ : state) {
		benchmark::DoNotOptimize(rec_encode(c, buf, c.n));
		benchmark::ClobberMemory();
	}
	state.counters["bytes_per_msg"] = c.n;
	state.SetBytesProcessed((int64_t)state.iterations() * c.n);
}

void rec_decode_bench(benchmark::State &state, rec_case &c)
{
	static bump b = { low_region(1 << 18), 0, 1 << 18 };
	uint8_t *rec = low_region(c.s->rec_size + c.s->map_size + 64);
	void *map = c.map != nullptr ? rec + ((c.s->rec_size + 7) & ~7u) : nullptr;
	for (auto _ : state) {
		b.top = 0;
		int32_t r = rec_decode(c, rec, map, &b);
		if (r != (int32_t)c.n) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(rec);
	}
	state.counters["bytes_per_msg"] = c.n;
	state.SetBytesProcessed((int64_t)state.iterations() * c.n);
}

void rec_memcpy_bench(benchmark::State &state, rec_case &c)
{
	uint8_t *dst = low_region(c.n + 64);
	copy_fn copy = libc_copy();
	for (auto _ : state)
		host_copy(copy, dst, c.wire, c.n);
	state.counters["bytes_per_msg"] = c.n;
	state.SetBytesProcessed((int64_t)state.iterations() * c.n);
}

void BM_SampleMsgTlvEncode(benchmark::State &s) { rec_encode_bench(s, sample_msg_case()); }
void BM_SampleMsgTlvDecode(benchmark::State &s) { rec_decode_bench(s, sample_msg_case()); }
void BM_SampleMsgMemcpy(benchmark::State &s) { rec_memcpy_bench(s, sample_msg_case()); }
void BM_PwListTlvEncode(benchmark::State &s) { rec_encode_bench(s, pw_list_case()); }
void BM_PwListTlvDecode(benchmark::State &s) { rec_decode_bench(s, pw_list_case()); }
void BM_PwListMemcpy(benchmark::State &s) { rec_memcpy_bench(s, pw_list_case()); }
void BM_AtmOptionsTlvEncode(benchmark::State &s) { rec_encode_bench(s, atm_case()); }
void BM_AtmOptionsTlvDecode(benchmark::State &s) { rec_decode_bench(s, atm_case()); }
void BM_AtmOptionsMemcpy(benchmark::State &s) { rec_memcpy_bench(s, atm_case()); }
void BM_OtnTcmTlvEncode(benchmark::State &s) { rec_encode_bench(s, tcm_case()); }
void BM_OtnTcmTlvDecode(benchmark::State &s) { rec_decode_bench(s, tcm_case()); }
void BM_OtnTcmMemcpy(benchmark::State &s) { rec_memcpy_bench(s, tcm_case()); }
void BM_Llc2TlvEncode(benchmark::State &s) { rec_encode_bench(s, llc2_case()); }
void BM_Llc2TlvDecode(benchmark::State &s) { rec_decode_bench(s, llc2_case()); }
void BM_Llc2Memcpy(benchmark::State &s) { rec_memcpy_bench(s, llc2_case()); }
#define IDR_BENCHES(Name, tlvcase) \
	rec_case &Name##_idr() \
	{ \
		static rec_case &c = idr_case(tlvcase()); \
		return c; \
	} \
	void BM_##Name##IdrEncode(benchmark::State &s) { rec_encode_bench(s, Name##_idr()); } \
	void BM_##Name##IdrDecode(benchmark::State &s) { rec_decode_bench(s, Name##_idr()); } \
	void BM_##Name##IdrMemcpy(benchmark::State &s) { rec_memcpy_bench(s, Name##_idr()); }
IDR_BENCHES(SampleMsg, sample_msg_case)
IDR_BENCHES(PwList, pw_list_case)
IDR_BENCHES(AtmOptions, atm_case)
IDR_BENCHES(OtnTcm, tcm_case)
IDR_BENCHES(Llc2, llc2_case)
void BM_RsvdIdxCompactEncode(benchmark::State &s) { rec_encode_bench(s, rsvd_idx_case()); }
void BM_RsvdIdxCompactDecode(benchmark::State &s) { rec_decode_bench(s, rsvd_idx_case()); }
void BM_RsvdIdxMemcpy(benchmark::State &s) { rec_memcpy_bench(s, rsvd_idx_case()); }

}  // namespace

BENCHMARK(BM_SampleMsgTlvEncode);
BENCHMARK(BM_SampleMsgTlvDecode);
BENCHMARK(BM_SampleMsgMemcpy);
BENCHMARK(BM_PwListTlvEncode);
BENCHMARK(BM_PwListTlvDecode);
BENCHMARK(BM_PwListMemcpy);
BENCHMARK(BM_AtmOptionsTlvEncode);
BENCHMARK(BM_AtmOptionsTlvDecode);
BENCHMARK(BM_AtmOptionsMemcpy);
BENCHMARK(BM_OtnTcmTlvEncode);
BENCHMARK(BM_OtnTcmTlvDecode);
BENCHMARK(BM_OtnTcmMemcpy);
BENCHMARK(BM_Llc2TlvEncode);
BENCHMARK(BM_Llc2TlvDecode);
BENCHMARK(BM_Llc2Memcpy);
BENCHMARK(BM_SampleMsgIdrEncode);
BENCHMARK(BM_SampleMsgIdrDecode);
BENCHMARK(BM_SampleMsgIdrMemcpy);
BENCHMARK(BM_PwListIdrEncode);
BENCHMARK(BM_PwListIdrDecode);
BENCHMARK(BM_PwListIdrMemcpy);
BENCHMARK(BM_AtmOptionsIdrEncode);
BENCHMARK(BM_AtmOptionsIdrDecode);
BENCHMARK(BM_AtmOptionsIdrMemcpy);
BENCHMARK(BM_OtnTcmIdrEncode);
BENCHMARK(BM_OtnTcmIdrDecode);
BENCHMARK(BM_OtnTcmIdrMemcpy);
BENCHMARK(BM_Llc2IdrEncode);
BENCHMARK(BM_Llc2IdrDecode);
BENCHMARK(BM_Llc2IdrMemcpy);
BENCHMARK(BM_RsvdIdxCompactEncode);
BENCHMARK(BM_RsvdIdxCompactDecode);
BENCHMARK(BM_RsvdIdxMemcpy);
BENCHMARK(BM_KernelEnvelopeTlvEncode);
BENCHMARK(BM_KernelEnvelopeTlvDecode);
BENCHMARK(BM_KernelEnvelopeIdrEncode);
BENCHMARK(BM_KernelEnvelopeIdrDecode);
BENCHMARK(BM_KernelEnvelopeTlvDecodeCallback);
BENCHMARK(BM_KernelEnvelopeIdrDecodeCallback);
BENCHMARK(BM_HostMemcpyTlvBytes);
BENCHMARK(BM_HostMemcpyIdrBytes);

// Goals: a TLV encode of the envelope at most twenty times a copy of its
// bytes; its decodes (into an arena) and IDR encode, and every single
// record's codecs, at most fifteen times.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratios (codec / memcpy of the same bytes, lower is better):\n");
	reporter.ratio("TLV encode", "BM_KernelEnvelopeTlvEncode", "BM_HostMemcpyTlvBytes", 20.0);
	// Goal of the decoders and of the IDR encoder: at most fifteen times.
	reporter.ratio("TLV decode", "BM_KernelEnvelopeTlvDecode", "BM_HostMemcpyTlvBytes", 15.0);
	reporter.ratio("IDR encode", "BM_KernelEnvelopeIdrEncode", "BM_HostMemcpyIdrBytes", 15.0);
	reporter.ratio("IDR decode", "BM_KernelEnvelopeIdrDecode", "BM_HostMemcpyIdrBytes", 15.0);
	// The same decodes with every block through the allocation callback:
	// shown beside the goal's, which decode into the message's arena as
	// the routing socket does.
	reporter.ratio_in_summary("TLV decode, callback", "BM_KernelEnvelopeTlvDecodeCallback", "BM_HostMemcpyTlvBytes");
	reporter.ratio_in_summary("IDR decode, callback", "BM_KernelEnvelopeIdrDecodeCallback", "BM_HostMemcpyIdrBytes");
	// Goal for the single records: at most fifteen times a copy.
	reporter.ratio("sample_msg TLV encode", "BM_SampleMsgTlvEncode", "BM_SampleMsgMemcpy", 15.0);
	reporter.ratio("sample_msg TLV decode", "BM_SampleMsgTlvDecode", "BM_SampleMsgMemcpy", 15.0);
	reporter.ratio("pseudowire list TLV encode", "BM_PwListTlvEncode", "BM_PwListMemcpy", 15.0);
	reporter.ratio("pseudowire list TLV decode", "BM_PwListTlvDecode", "BM_PwListMemcpy", 15.0);
	reporter.ratio("atm_options TLV encode", "BM_AtmOptionsTlvEncode", "BM_AtmOptionsMemcpy", 15.0);
	reporter.ratio("atm_options TLV decode", "BM_AtmOptionsTlvDecode", "BM_AtmOptionsMemcpy", 15.0);
	reporter.ratio("if_pfe_otn_tcm_options TLV encode", "BM_OtnTcmTlvEncode", "BM_OtnTcmMemcpy", 15.0);
	reporter.ratio("if_pfe_otn_tcm_options TLV decode", "BM_OtnTcmTlvDecode", "BM_OtnTcmMemcpy", 15.0);
	reporter.ratio("if_llc2_options TLV encode", "BM_Llc2TlvEncode", "BM_Llc2Memcpy", 15.0);
	reporter.ratio("if_llc2_options TLV decode", "BM_Llc2TlvDecode", "BM_Llc2Memcpy", 15.0);
	reporter.ratio("sample_msg IDR encode", "BM_SampleMsgIdrEncode", "BM_SampleMsgIdrMemcpy", 15.0);
	reporter.ratio("sample_msg IDR decode", "BM_SampleMsgIdrDecode", "BM_SampleMsgIdrMemcpy", 15.0);
	reporter.ratio("pseudowire list IDR encode", "BM_PwListIdrEncode", "BM_PwListIdrMemcpy", 15.0);
	reporter.ratio("pseudowire list IDR decode", "BM_PwListIdrDecode", "BM_PwListIdrMemcpy", 15.0);
	reporter.ratio("atm_options IDR encode", "BM_AtmOptionsIdrEncode", "BM_AtmOptionsIdrMemcpy", 15.0);
	reporter.ratio("atm_options IDR decode", "BM_AtmOptionsIdrDecode", "BM_AtmOptionsIdrMemcpy", 15.0);
	reporter.ratio("if_pfe_otn_tcm_options IDR encode", "BM_OtnTcmIdrEncode", "BM_OtnTcmIdrMemcpy", 15.0);
	reporter.ratio("if_pfe_otn_tcm_options IDR decode", "BM_OtnTcmIdrDecode", "BM_OtnTcmIdrMemcpy", 15.0);
	reporter.ratio("if_llc2_options IDR encode", "BM_Llc2IdrEncode", "BM_Llc2IdrMemcpy", 15.0);
	reporter.ratio("if_llc2_options IDR decode", "BM_Llc2IdrDecode", "BM_Llc2IdrMemcpy", 15.0);
	reporter.ratio("rsvd_idx compact encode", "BM_RsvdIdxCompactEncode", "BM_RsvdIdxMemcpy", 15.0);
	reporter.ratio("rsvd_idx compact decode", "BM_RsvdIdxCompactDecode", "BM_RsvdIdxMemcpy", 15.0);
	benchmark::Shutdown();
	return 0;
}
