// Spanning-tree answers of a forwarding engine (major type 31) against the
// booted kernel: every input is a run of messages handed to the handler
// as the peer dispatcher hands them, from an identified engine (slot 0)
// with an ifstate client that takes spanning-tree states, while one
// record owes that engine a block acknowledgement and another has epochs
// open. Each message sits in a buffer of exactly its length, so a read
// past the end is a sanitizer report; a crash or a panic is a finding.
//
// Input: records, each [length high][length low][subtype high][subtype low]
//   [status][body bytes ...] (the length counts subtype, status and body)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t FZ_TYPE = 5, FZ_INDEX = 0;
bool fz_ready;

int fz_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void fz_setup(void)
{
	int one = 1;
	size_t out = 0;
	if (kernel_sysctlbyname(&thread0, "hw.product.yseries_simulation", nullptr, nullptr, &one, sizeof(one), &out,
		0) != 0)
		panic("fuzz_stp_msg: no switching platform");
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, FZ_TYPE, FZ_INDEX, 0x10003, 1, 0, 0, 0);
	if (p == nullptr)
		panic("fuzz_stp_msg: no peer record");
	p->pfe_type = FZ_TYPE;
	p->pfe_index = FZ_INDEX;
	p->pfe_xmit = fz_drop;
	if (rts_ifstate_client_open(&p->pfe_ifclient, IFSTATE_CLIENT_PFE_PEER, 0, 1u << (IFS_TYPE_STP - 32), 0, 0, 0, 0,
		"fpc0", 0xffff) != 0)
		panic("fuzz_stp_msg: no ifstate client");
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	// Record 1 moved to Discarding with sequence 7 owes the engine's
	// block acknowledgement; record 2 has had two flushes.
	struct stp_forw_state *s = nullptr;
	if (stp_alloc_idx("ge-0/0/1", 1, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s) != 0)
		panic("fuzz_stp_msg: no record");
	struct stp_change_req c = {};
	c.stp_index = s->stp_index;
	c.state = STP_STATE_DISCARDING;
	c.seq_no = 7;
	(void)stp_change_idx(&c);
	if (stp_alloc_idx("ge-0/0/2", 1, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s) != 0)
		panic("fuzz_stp_msg: no record");
	for (int i = 0; i < 2; i++) {
		struct stp_change_req f = {};
		f.stp_index = s->stp_index;
		f.state = 255;
		f.action = STP_ACTION_FLUSH;
		(void)stp_change_idx(&f);
	}
	fz_ready = true;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	if (!fz_ready)
		fz_setup();
	struct pfe_peer_t *p = pfe_listener_find_by_type(FZ_TYPE, FZ_INDEX, 0);
	if (p == nullptr)
		panic("fuzz_stp_msg: peer gone");
	int slot = peer_index(p);
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 3 || len - 3 > 0xffff)
			continue;
		uint32_t body = (uint32_t)len - 3;
		auto *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + body, M_TEMP, M_WAITOK));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = PFE_MSG_TYPE_STP;
		h->subtype = (uint16_t)(rec[0] << 8 | rec[1]);
		h->length = (uint16_t)body;
		h->flags = 0;
		h->status = rec[2];
		memcpy(msg + PFE_IPC_HDR_LEN, rec + 3, body);
		(void)stp_pfe_msg_handler(msg, slot);
		free(msg, M_TEMP);
	}
	mtx_unlock(&Giant);
	return 0;
}
