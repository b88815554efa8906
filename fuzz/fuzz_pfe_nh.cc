// Next-hop and route messages from a forwarding engine against the booted
// kernel: every input is a run of inner messages handed to the peer
// dispatcher as if an Online engine in a listener slot had sent them, with
// a resolve route (10.9.9.0/24 over resolve next hop 4000, host routes of
// 32 bits) for the resolve requests to make holds on, and a statistics
// request for the statistics replies to answer. Whatever
// an engine sends must be refused or handled without reading past the
// message; a crash, a panic or a sanitizer report is a finding.
//
// Input: messages, each [subtype high][subtype low][status][major type
// bit 0: 9 instead of 6][length high][length low][length bytes]
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/sys/netpfe/nh_stats_rig.h"

namespace {

struct pfe_peer_t *fz_peer;
struct iff_t fz_iff;
constexpr uint32_t FZ_NHS = 61;      // two fragments with detail
struct rnh_t fz_nhs[FZ_NHS];
uint32_t fz_idx[FZ_NHS];

// An outstanding statistics request (two fragments, an array) for the
// statistics replies to be summed into; a new one once a reply ended it.
void fz_stats_request(void)
{
	nhsr::sent_log &l = nhsr::log_of();
	if (l.n != 0 && rt_pfe_nh_stats_req_get(l.s[0].id) != nullptr)
		return;
	l.n = 0;
	nhsr::ask(FZ_NHS, fz_idx, RT_PFE_NH_STATS_DETAIL);
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	fz_peer = pfe_peer_alloc(nullptr, 5, 1, 0x101, 1, 0, 0, 0);
	if (fz_peer == nullptr)
		panic("fuzz_pfe_nh: no peer");
	fz_peer->pfe_class = PFE_PEER_CLASS_PFE;
	fz_peer->pfe_xmit = nhsr::xmit;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		fz_peer->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_NHDB][s] = 4;
	pfe_peer_update_mgmt_state(fz_peer, PFE_MGMT_ONLINE);
	struct rtb *t = rt_table_get(2, 0);
	fz_iff.iff_af = 2;
	const uint8_t params[RTR_PARAMS_LEN] = {32, 0, 2, 30};
	struct rnh_t *res = t != nullptr ? rtr_nhalloc(t, &fz_iff, nullptr, 4000, 4, params, nullptr, nullptr) : nullptr;
	const uint8_t net[4] = {10, 9, 9, 0};
	if (res == nullptr || res->rnh_index != 4000 || rt_add(t, 24, net, 0, RTT_USER, 0, 0, res, nullptr) == nullptr)
		panic("fuzz_pfe_nh: no resolve route");
	for (uint32_t i = 0; i < FZ_NHS; i++) {
		if (!nhsr::make_nh(&fz_nhs[i], 6000 + i))
			panic("fuzz_pfe_nh: no next hop");
		nhsr::hold(fz_peer, &fz_nhs[i]);
		fz_idx[i] = 6000 + i;
	}
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_peer == nullptr)
		fz_setup();
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	fz_stats_request();
	while (size >= 6) {
		uint16_t subtype = (uint16_t)(data[0] << 8 | data[1]);
		uint8_t status = data[2];
		uint16_t type = (data[3] & 1) ? PFE_MSG_TYPE_RT : PFE_MSG_TYPE_NHDB;
		size_t len = (size_t)data[4] << 8 | data[5];
		data += 6;
		size -= 6;
		if (len > size)
			len = size;
		// The message in a buffer of its own length, so that reading past
		// it is seen.
		uint8_t *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + len, M_TEMP, M_WAITOK));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = type;
		h->subtype = subtype;
		h->length = (uint16_t)len;
		h->flags = IPC_FLAGS_ACK;
		h->status = status;
		memcpy(msg + PFE_IPC_HDR_LEN, data, len);
		pfe_peer_msg_handler(fz_peer, msg);
		free(msg, M_TEMP);
		data += len;
		size -= len;
	}
	mtx_unlock(&Giant);
	return 0;
}
