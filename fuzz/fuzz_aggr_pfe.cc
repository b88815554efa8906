// The aggregator cards' replies (type 28) against the booted kernel: every
// input is a run of messages handed to the reply handler as the peer
// dispatcher hands them (header in host order, the body as received), each
// in a buffer of exactly its length, so a read past its end is a sanitizer
// report; a crash, a panic or a report is a finding.
//
// Each input starts with four waiting queries (two of one card, two of
// three listed cards), so replies reach the code that matches them and
// answers the asking socket.
//
// Input: [mode] then records, each [length high][length low][subtype high]
// [subtype low][status][body]. Mode bit 0: each reply's slot and sequence
// become those of a live query (its record's index modulo four).
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netpfe/feat/aggr_pfe.h"
#include "sys/netpfe/feat/aggr_pfe_wire.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

namespace {

struct socket *fz_so;
constexpr uint32_t FZ_SLOTS[4] = { 2, 9, 17, 31 };

uint8_t *fz_request(uint32_t seq)
{
	auto *r = static_cast<uint8_t *>(malloc(AGGR_STATS_LEN, M_AGGREGATOR, M_WAITOK | M_ZERO));
	r[RTS_HDR_VERSION] = AGGR_STATS_VERSION;
	r[RTS_HDR_TYPE] = RTS_TYPE_AGGR_STATS;
	r[RTS_HDR_OP] = RTM_GET;
	le32enc(r + RTS_HDR_LEN, AGGR_STATS_LEN);
	le32enc(r + RTS_HDR_SEQ, seq);
	return r;
}

void fz_make(void)
{
	if (fz_so == nullptr) {
		if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
			panic("fuzz_aggr_pfe: no routing socket");
		fz_so->so_state |= SS_NBIO;
		uint8_t *r = fz_request(1);
		if (aggr_inst_stats_query_proc_pfe(nullptr, fz_so, r, AGGR_STATS_LEN, nullptr) != ENOENT || aggr_queries == nullptr)
			panic("fuzz_aggr_pfe: no query table");
		free(r, M_AGGREGATOR);
	}
	static const char *const pics[3] = { "sp-0/0/0", "sp-0/1/0", "sp-1/0/0" };
	for (uint32_t k = 0; k < 4; k++) {
		struct aggr_query *q = &aggr_queries[FZ_SLOTS[k]];
		*q = {};
		q->in_use = 1;
		q->so = fz_so;
		q->seq = (uint16_t)(100 + k);
		q->req = fz_request(100 + k);
		q->reqlen = AGGR_STATS_LEN;
		q->start_ticks = ticks;
		q->sent = k < 2 ? 1 : 3;
		if (k < 2)
			continue;
		q->pics = static_cast<struct aggr_pic_entry *>(
		    malloc(3 * sizeof(struct aggr_pic_entry), M_AGGREGATOR_PFE, M_WAITOK | M_ZERO));
		q->npics = 3;
		for (int i = 0; i < 3; i++) {
			strlcpy(q->pics[i].name, pics[i], sizeof(q->pics[i].name));
			q->pics[i].reply = static_cast<uint8_t *>(malloc(AGGR_PFE_REPLY_LEN, M_AGGREGATOR_PFE, M_WAITOK | M_ZERO));
		}
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	fz_make();
	const uint8_t *rec;
	uint32_t body;
	uint32_t n = 0;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		const uint16_t subtype = be16dec(rec);
		uint8_t *msg = kfuzz_ipc_msg(AGGR_PFE_MSG_TYPE, subtype, rec[2], rec + 3, body);
		if ((mode & 1) != 0 && body >= AGGR_PFE_REPLY_SEQ + 4) {
			be32enc(msg + PFE_IPC_HDR_LEN + AGGR_PFE_REPLY_SLOT, FZ_SLOTS[n % 4]);
			be32enc(msg + PFE_IPC_HDR_LEN + AGGR_PFE_REPLY_SEQ, 100 + n % 4);
		}
		int error = aggr_pfe_msg_handler(msg, 0);
		if (error < 0 || error > 200)
			panic("fuzz_aggr_pfe: result %d", error);
		free(msg, M_TEMP);
		n++;
	}
	for (uint32_t i = 0; i < AGGR_NQUERIES; i++)
		aggr_query_free(i);
	sbflush(&fz_so->so_rcv);
	if (malloc_type_inuse(M_AGGREGATOR) != 0)
		panic("fuzz_aggr_pfe: request copies leaked");
	return 0;
}
