// The engines' firewall statistics replies (type 11) against the booted
// kernel: each input opens one counter, log or PSA read owed by engines 0
// and 1, then hands its records to the firewall's handler as the peer
// dispatcher hands them (header in host order, the body as received), each
// in a buffer of exactly its length, so a read past its end is a sanitizer
// report. Fragments gather per engine; once both engines are done the
// replies merge. A crash, a panic, a leak or a report is a finding.
//
// Input: [kind] then records, each [length high][length low][engine]
//   [subtype][status][body]; kind % 3: 0 counters, 1 logs, 2 PSA counters;
//   engine bit 0 the slot, bit 1: the body's first two bytes become the
//   open read's id
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netpfe/stats/dfw_pfe_req.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

routecb_t fz_rtcb;
struct pfestat_info fz_info = { 0, 0, RTS_TYPE_DFWSTATS, 0 };
const uint16_t fz_kinds[3] = { DFW_PFE_COUNTER_GET, DFW_PFE_LOG_GET, DFW_PFE_PSA_GET };

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint16_t subtype = fz_kinds[data[0] % 3];
	data++, size--;
	routecb_t *saved = current_rtcb;
	fz_rtcb.rtcb_pfestati = &fz_info;
	current_rtcb = &fz_rtcb;
	struct dfw_pfe_req *r = dfw_pfe_request_alloc(subtype, sizeof(struct dfw_stat_req), &dfw_stat_ops);
	current_rtcb = saved;
	if (r == nullptr)
		return 0;
	auto *s = reinterpret_cast<struct dfw_stat_req *>(r);
	s->result = nullptr;
	s->result_len = s->result_count = 0;
	struct pfestat_mask owed = pfestat_mask_for_peers();
	pfestat_mask_set(&owed, 0);
	pfestat_mask_set(&owed, 1);
	pfestat_req_expect(&r->common, IPC_MSG_TYPE_DFW, subtype, 1, owed);
	const uint8_t *rec;
	uint32_t body;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		uint8_t *msg = kfuzz_ipc_msg(IPC_MSG_TYPE_DFW, rec[1], rec[2], rec + 3, body);
		if ((rec[0] & 2) && body >= 2)
			be16enc(msg + PFE_IPC_HDR_LEN, r->common.id);
		int error = dfw_pfe_msg_handler(msg, rec[0] & 1);
		if (error < 0 || error > 200)
			panic("fuzz_dfw_pfe: result %d", error);
		free(msg, M_TEMP);
	}
	// what a merged answer holds is whole records
	if (s->result != nullptr && s->result_len % (subtype == DFW_PFE_LOG_GET ? 72 : 156) != 0)
		panic("fuzz_dfw_pfe: a merged answer of %u bytes", s->result_len);
	pfestat_req_destroy(&r->common);
	return 0;
}
