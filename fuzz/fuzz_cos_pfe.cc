// The engines' class-of-service replies (type 15) against the booted
// kernel: every input is a run of messages handed to the reply handler as
// the peer dispatcher hands them (header in host order, the body as
// received), each in a buffer of exactly its length, so a read past its end
// is a sanitizer report; a crash, a panic or a report is a finding.
//
// Each input starts with four live statistics requests waiting for three
// engines (a RED drop-profile get, a scheduler-policy get, a VOQ read and a
// fabric-queue read), so replies reach the code that matches and keeps
// them; the kept answers are then read back as the routing socket reads
// them.
//
// Input: [mode] then records, each [length high][length low][subtype high]
// [subtype low][status][body]. Mode bit 0: the requests are relayed ones;
// bit 1: each reply's request-id field is overwritten with the id of the
// live request of its subtype; bit 2: with that of another kind's request.
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/systm.h"

#include <cstddef>

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

namespace {

// The four kinds of request, by the subtype of their replies.
struct fz_kind {
	uint16_t subtype, rts_type;
	uint32_t uniquifier;
	size_t id_at;                        // the request id's place in a reply
	bool kept;                           // keeps its answer with the request
};
const fz_kind fz_kinds[] = {
	{ COS_IPC_RED_DROP_QUERY, RTS_TYPE_COS_RED, 0, offsetof(cos_red_query, req_id), true },
	{ COS_IPC_SCHED_POLICY_QUERY, RTS_TYPE_COS_POLICY, 0, offsetof(cos_policy_query, req_id), true },
	{ COS_IPC_VOQ_STATS, RTS_TYPE_COS_VOQSTATS, 1, offsetof(cos_voq_reply, req_id), false },
	{ COS_IPC_FABRIC_STATS, RTS_TYPE_COS_FQSTATS, 1, offsetof(cos_fq_reply, req_id), false },
};
constexpr int FZ_KINDS = 4, FZ_PEERS = 3;
struct pfestat_req *fz_live[FZ_KINDS];
routecb_t fz_rtcb;                       // only its statistics context is read

void fz_release()
{
	for (int k = 0; k < FZ_KINDS; k++) {
		if (fz_live[k] == nullptr)
			continue;
		if (fz_kinds[k].kept)
			cos_red_drop_pfestat_req_destroy(fz_live[k]);
		else
			pfestat_req_destroy(fz_live[k]);
		fz_live[k] = nullptr;
	}
}

void fz_make(bool relayed)
{
	fz_release();
	struct pfestat_info info = { (uint16_t)(relayed ? PFESTAT_CF_RELAY : 0), 0, 0, 0 };
	routecb_t *saved = current_rtcb;
	current_rtcb = &fz_rtcb;
	fz_rtcb.rtcb_pfestati = &info;
	for (int k = 0; k < FZ_KINDS; k++) {
		info.type = fz_kinds[k].rts_type;
		switch (fz_kinds[k].subtype) {
		case COS_IPC_RED_DROP_QUERY: fz_live[k] = cos_red_drop_pfestat_req_create(); break;
		case COS_IPC_SCHED_POLICY_QUERY: fz_live[k] = cos_policy_pfestat_req_create(); break;
		case COS_IPC_VOQ_STATS: cos_voqstats_pfes_alloc(&fz_live[k], 0, 0, 0); break;
		default: cos_fqstats_pfes_alloc(&fz_live[k], 0, 0, 0, 0); break;
		}
		if (fz_live[k] == nullptr)
			continue;
		struct pfestat_mask m = pfestat_mask_for_peers();
		for (uint32_t p = 0; p < FZ_PEERS; p++)
			pfestat_mask_set(&m, p);
		pfestat_req_expect(fz_live[k], COS_IPC_TYPE, fz_kinds[k].subtype, fz_kinds[k].uniquifier, m);
	}
	fz_rtcb.rtcb_pfestati = nullptr;
	current_rtcb = saved;
}

int fz_kind_of(uint16_t subtype)
{
	for (int k = 0; k < FZ_KINDS; k++)
		if (fz_kinds[k].subtype == subtype)
			return k;
	return -1;
}

// What the routing socket reads of a kept answer: every byte of it.
uint32_t fz_read_kept(struct pfestat_req *req)
{
	uint32_t len = 0, sum = 0;
	const uint8_t *a = cos_red_drop_get_msg_from_pfestat(req, &len);
	for (uint32_t i = 0; a != nullptr && i < len; i++)
		sum += a[i];
	return sum;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	fz_make((mode & 1) != 0);
	const uint8_t *rec;
	uint32_t body;
	int slot = 0;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		const uint16_t subtype = be16dec(rec);
		uint8_t *msg = kfuzz_ipc_msg(COS_IPC_TYPE, subtype, rec[2], rec + 3, body);
		const int k = fz_kind_of(subtype);
		if (k >= 0 && (mode & 6) != 0) {
			const int of = (mode & 4) ? (k + 1 + slot % (FZ_KINDS - 1)) % FZ_KINDS : k;
			if (fz_live[of] != nullptr && body >= fz_kinds[k].id_at + 2)
				be16enc(msg + PFE_IPC_HDR_LEN + fz_kinds[k].id_at, fz_live[of]->id);
		}
		int error = rt_pfe_cos_msg_handler(msg, slot);
		if (error < 0 || error > 200)
			panic("fuzz_cos_pfe: result %d", error);
		free(msg, M_TEMP);
		slot = (slot + 1) % (FZ_PEERS + 1);
	}
	for (int k = 0; k < FZ_KINDS; k++)
		if (fz_live[k] != nullptr && fz_kinds[k].kept)
			(void)fz_read_kept(fz_live[k]);
	fz_release();
	return 0;
}
