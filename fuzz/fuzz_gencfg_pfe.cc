// The engines' replies to configuration-blob statistics requests (type 27)
// against the booted kernel: every input opens one request owed by two
// engines for a stored blob (major 10, minor 1, key "s"), then hands its
// records to the reply handler as the peer dispatcher does (header in host
// order, the body as received), each in a buffer of exactly its length, so
// a read past its end is a sanitizer report; a crash, a panic or a report
// is a finding. Afterwards the blob's statistics must lie in a buffer of
// the length they claim.
//
// Input: [mode] then records, each [length high][length low][subtype high]
// [subtype low][status][body], the records alternating between the two
// engines. Mode bit 0: each reply's request id becomes the live request's
// (when its body reaches that far).
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "schema/gencfg.h"
#include "schema/rtsmsg.h"
#include "sys/netpfe/feat/gencfg_pfe.h"
#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

namespace {

uint8_t fz_key[1] = { 's' };
gencfg_t *fz_node;

gencfg_msg_rec fz_ident()
{
	gencfg_msg_rec m = {};
	m.hdr.version = RTS_GENCFG_VERSION;
	m.hdr.type = RTS_TYPE_GENCFG;
	m.hdr.op = RTM_ADD;
	m.gm_major = 10;
	m.gm_minor = 1;
	m.gm_flags = GENCFG_F_KEYED;
	m.gm_key.ptr.set(fz_key);
	m.gm_key.len = 1;
	return m;
}

void fz_make(void)
{
	if (fz_node != nullptr)
		return;
	struct socket *so = nullptr;
	if (socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_gencfg_pfe: no routing socket");
	gencfg_msg_rec g = fz_ident();
	static uint8_t data[4] = { 1, 2, 3, 4 };
	g.gm_blob.ptr.set(data);
	g.gm_blob.len = sizeof(data);
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_GENCFG;
	msg.member.set(&g);
	static uint8_t buf[512];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	int e = sosend(so, nullptr, nullptr, m, nullptr, 0, curthread);
	soclose(so);
	gencfg_msg_rec id = fz_ident();
	fz_node = gencfg_get(&id);
	if (e != 0 || fz_node == nullptr)
		panic("fuzz_gencfg_pfe: no blob (%d)", e);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	mtx_lock(&Giant);
	fz_make();
	const struct pfestat_info info = {};
	struct pfestat_req *req = gencfg_stats_req_create(&info);
	if (req == nullptr)
		panic("fuzz_gencfg_pfe: no request");
	struct pfestat_mask mask = pfestat_mask_for_peers();
	pfestat_mask_set(&mask, 1);
	pfestat_mask_set(&mask, 2);
	if (pfestat_req_expect(req, GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 1, mask) != 0)
		panic("fuzz_gencfg_pfe: no expectation");
	const uint8_t *rec;
	uint32_t body;
	uint32_t n = 0;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		const uint16_t subtype = be16dec(rec);
		uint8_t *msg = kfuzz_ipc_msg(GENCFG_PFE_MSG_TYPE, subtype, rec[2], rec + 3, body);
		if ((mode & 1) != 0 && body >= offsetof(gencfg_stats_reply_msg, req_id) + 2)
			be16enc(msg + PFE_IPC_HDR_LEN + offsetof(gencfg_stats_reply_msg, req_id), req->id);
		int error = gencfg_pfe_msg_handler(msg, 1 + (int)(n % 2));
		if (error < 0 || error > 200)
			panic("fuzz_gencfg_pfe: result %d", error);
		free(msg, M_TEMP);
		n++;
	}
	const auto *a = static_cast<const struct gencfg_stats_area *>(fz_node->gc_stats);
	if (a != nullptr && ((a->stats == nullptr) != (a->stats_len == 0) ||
				gencfg_stats_req_received(req) > a->stats_len))
		panic("fuzz_gencfg_pfe: statistics of %u bytes, %u received", a->stats_len,
		    gencfg_stats_req_received(req));
	pfestat_req_destroy(req);
	gencfg_stats_area_free(fz_node);
	mtx_unlock(&Giant);
	return 0;
}
