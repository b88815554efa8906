// The collector cards' messages (IPC type 25) against the booted kernel:
// every input is a run of messages handed to the card message handler as
// the peer dispatcher hands them (header in host order, the body as
// received), each in a buffer of exactly its length, so a read past its end
// is a sanitizer report. Before each input four statistics queries of a
// non-blocking routing socket wait in the query table, so answers reach
// the code that writes them to the socket; a subscriber of the card topic
// reads the events. A crash, a panic or a report is a finding, and no
// buffer may be left behind once the sockets are read.
//
// Input: [mode] then records, each [length high][length low][subtype high]
// [subtype low][status][body]. Mode bit 0: a statistics answer's slot and
// id become those of a waiting query.
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_rtsock.h"
#include "sys/netpfe/feat/cp_pfe.h"
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

namespace {

constexpr int FZ_WAITING = 4;
struct socket *fz_so, *fz_sub;

void fz_setup(void)
{
	fz_so = kfuzz_rts_socket("fuzz_cp_pfe");
	fz_so->so_state |= SS_NBIO;
	fz_sub = kfuzz_rts_socket("fuzz_cp_pfe");
	uint8_t flags[8];
	le64enc(flags, 1ull << RTS_TOPIC_CP_PIC);
	if (kfuzz_rts_setopt(fz_sub, ROUTE_FLAGS, flags, 8) != 0)
		panic("fuzz_cp_pfe: subscriber");
	if (cp_query_alloc() != 0)
		panic("fuzz_cp_pfe: no query table");
}

// Queries 0..3 waiting as cp_query_proc leaves them.
void fz_wait(void)
{
	static uint8_t req[RTS_CP_STATS_LEN];
	for (int i = 0; i < FZ_WAITING; i++) {
		struct cp_query *q = &cp_queries[i];
		if (q->in_use)
			cp_query_free(q, 1);
		memset(req, 0, sizeof(req));
		req[RTS_HDR_VERSION] = RTS_CP_VERSION;
		req[RTS_HDR_TYPE] = RTS_TYPE_CP_STATS;
		req[RTS_HDR_OP] = RTM_GET;
		le32enc(req + RTS_HDR_LEN, sizeof(req));
		le32enc(req + RTS_HDR_SEQ, (uint32_t)(100 + i));
		le16enc(req + RTS_SM_HDRLEN_OFF, sizeof(req));
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 0;
		// short copies too: the answer is built over what the request held
		if (!m_append(m, i == 3 ? 40 : (int)sizeof(req), req))
			panic("fuzz_cp_pfe: no buffers");
		q->in_use = 1;
		q->so = fz_so;
		q->req = m;
		q->id = (uint16_t)(100 + i);
		q->stamp = ticks;
		q->answered = 0;
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	if (fz_so == nullptr)
		fz_setup();
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	fz_wait();
	const uint8_t *rec;
	uint32_t body;
	int n = 0;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		const uint16_t subtype = be16dec(rec);
		uint8_t *msg = kfuzz_ipc_msg(CP_IPC_TYPE, subtype, rec[2], rec + 3, body);
		if ((mode & 1) && subtype == CP_IPC_REPLY_STATS && body >= sizeof(cp_pfe_stats)) {
			uint8_t *s = msg + PFE_IPC_HDR_LEN;
			be32enc(s + offsetof(cp_pfe_stats, slot), (uint32_t)(n % FZ_WAITING));
			be32enc(s + offsetof(cp_pfe_stats, id), (uint32_t)(100 + n % FZ_WAITING));
		}
		int error = cp_pfe_msg_handler(msg, 0);
		if (error < 0 || error > 200)
			panic("fuzz_cp_pfe: result %d", error);
		free(msg, M_TEMP);
		n++;
	}
	for (int i = 0; i < FZ_WAITING; i++)
		if (cp_queries[i].in_use)
			cp_query_free(&cp_queries[i], 1);
	sbflush(&fz_so->so_rcv);
	kfuzz_rts_drain(fz_sub);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_cp_pfe: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
