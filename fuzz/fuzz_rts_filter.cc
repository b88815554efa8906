// Routing-socket filter programs: random programs over random records. A
// program is taken either as raw bytes or built from tokens that name the
// field table's structures and fields (so that most reach the evaluator),
// resolved for the chosen record's structure and, when accepted, run on
// it with the socket as context. The program's copy is followed by
// poisoned bytes. Where the program has a compact form, the interpreter
// and the compact evaluator run it and must give the same answer. A crash,
// a sanitizer report, a result below -1 or two answers is a finding.
//
// Input: [mode][32 record bytes][program bytes or 3-byte tokens]
//   mode bits 0-2: the record (ifd, ifl, iff, ifa, next hop, route, table,
//   socket), bit 4 set with 0-1: the firewall filter, the configuration
//   blob; bit 3: the records' pointers are null; bit 7: tokens.
#include "fuzz/kfuzz_poison.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/dfw/dfw.h"
#include "sys/net/dfw/dfw_image.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/systm.h"
#include "tests/sys/netrtsock/rts_filter_prog.h"

namespace {

constexpr uint32_t GUARD = 32, RECORD_BYTES = 32, MAX_PROGRAM = 4096;

struct records {
	struct ifd_t ifd;
	struct ifl_t ifl;
	struct iff_t iff;
	struct ifa_t ifa;
	// The next hop is an indirect one's when its type says so.
	struct rnh_indr_t rnhi;
	struct rnh_t fwd;
	union {
		struct rtentry rt;
		uint8_t rt_room[sizeof(struct rtentry) + 16];
	};
	struct rtb rtb;
	routecb_t rtcb;
	struct rts_policy_t policy;
	struct dfw_filter dfw;
	struct dph dph;
	gencfg_t gencfg;
};

// topic of each record kind
const uint32_t topics[10] = {0, 1, 2, 3, 6, 7, 13, 53, 15, 32};

void fill(records *r, const uint8_t *b, bool null)
{
	memset(r, 0, sizeof(*r));
	uint32_t w[8];
	memcpy(w, b, sizeof(w));
	r->ifd.ifd_index = (uint16_t)w[0];
	memcpy(r->ifd.ifd_name, b, RECORD_BYTES);
	memcpy(r->ifd.ifd_name + RECORD_BYTES, b, sizeof(r->ifd.ifd_name) - RECORD_BYTES);
	r->ifd.ifd_media.ifm_type = b[4];
	r->ifd.ifd_media.ifm_link = b[5];
	r->ifd.ifd_media.ifm_porttype = (uint16_t)w[1];
	r->ifl.ifl_index = w[2];
	r->ifl.ifl_subunit = w[3];
	r->ifl.ifl_priv_flags = w[4];
	r->iff.iff_af = b[20];
	struct rnh_t *nh = &r->rnhi.rnhi_nh;
	nh->rnh_type = b[21] & 0x80 ? RNH_INDR : b[21];
	nh->rnh_af = b[22];
	nh->rnh_flags = (uint16_t)w[6];
	r->fwd.rnh_af = b[29];
	r->dfw.family = b[30];
	r->dph.dph_target = b[31];
	r->dph.dph_flags = b[0];
	r->gencfg.gc_major = (uint16_t)w[5];
	r->gencfg.gc_minor = (uint16_t)w[6];
	r->gencfg.gc_bloblen = w[7];
	r->rt.rt_plen = (uint16_t)(w[7] % 129);
	r->rt.rt_flags = w[5];
	r->rt.rt_type = b[23];
	r->rt.rt_proto = b[24];
	memcpy(r->rt.rt_prefix, b + 16, 16);
	r->rtb.rtb_id = (uint16_t)w[1];
	r->rtb.rtb_af = b[25];
	r->rtcb.rtcb_sender_id = b[26];
	r->rtcb.rtcb_type = b[27];
	r->rtcb.rtcb_op = b[28];
	r->policy.route_count = w[3];
	if (null)
		return;
	r->ifl.ifl_dev = &r->ifd;
	r->iff.iff_ifl = &r->ifl;
	r->ifa.ifa_iff = &r->iff;
	r->rnhi.rnhi_nh.rnh_iff = &r->iff;
	r->rnhi.rnhi_fwdnh = &r->fwd;
	r->rt.rt_nh = &r->rnhi.rnhi_nh;
	r->rtcb.rtcb_policy = &r->policy;
	r->dfw.image = &r->dph;
}

const void *record_of(const records *r, uint32_t kind)
{
	const void *rec[10] = {&r->ifd, &r->ifl, &r->iff, &r->ifa, &r->rnhi.rnhi_nh, &r->rt, &r->rtb, &r->rtcb, &r->dfw,
		&r->gencfg};
	return rec[kind];
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1 + RECORD_BYTES)
		return 0;
	uint8_t mode = data[0];
	uint32_t kind = mode & 0x10 ? 8 + (mode & 1) : mode & 7;
	static records *r;
	if (r == nullptr)
		r = (records *)malloc(sizeof(records), M_TEMP, M_WAITOK);
	fill(r, data + 1, (mode & 8) != 0);
	const uint8_t *rest = data + 1 + RECORD_BYTES;
	size_t n = size - 1 - RECORD_BYTES;
	static rts_fprog tok;
	const uint8_t *prog = rest;
	uint32_t len = n > MAX_PROGRAM ? MAX_PROGRAM : (uint32_t)n;
	if (mode & 0x80) {
		tok = rts_fprog();
		rts_fprog_tokens(tok, rest, n);
		prog = tok.b;
		len = tok.size();
	}
	// The program's bytes followed by poison: the resolver must not read
	// past what it was given.
	uint8_t *copy = static_cast<uint8_t *>(malloc(len + GUARD, M_TEMP, M_WAITOK));
	memcpy(copy, prog, len);
	FZ_POISON(copy + len, GUARD);
	const char *sname = rts_base_struct_name(topics[kind]);
	struct rts_filter_prog *fp = rts_filter_prep_fields(sname, copy, len);
	FZ_UNPOISON(copy + len, GUARD);
	free(copy, M_TEMP);
	if (fp != nullptr) {
		const void *obj = record_of(r, kind);
		int res = rts_filter_interp(obj, fp, &r->rtcb);
		if (res < -1)
			panic("fuzz_rts_filter: result %d", res);
		if (fp->fp_code != nullptr) {
			int fast = rts_filter_code_run(obj, fp, &r->rtcb);
			if (fast != res)
				panic("fuzz_rts_filter: the compact form gives %d, the interpreter %d", fast, res);
		}
		rts_filter_prog_free(fp);
	}
	return 0;
}
