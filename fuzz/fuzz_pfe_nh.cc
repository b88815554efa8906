// Next-hop and route messages from a forwarding engine against the booted
// kernel: every input is a run of inner messages handed to the peer
// dispatcher as if an Online engine in a listener slot had sent them, with
// a resolve next hop in place for the resolve requests to find and a
// statistics request for the statistics replies to answer. Whatever
// an engine sends must be refused or handled without reading past the
// message; a crash, a panic or a sanitizer report is a finding.
//
// Input: messages, each [subtype high][subtype low][status][major type
// bit 0: 9 instead of 6][length high][length low][length bytes]
#include "sys/net/rnh.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

namespace {

struct pfe_peer_t *fz_peer;
struct rnh_t fz_resolve;

void fz_setup(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	fz_peer = pfe_peer_alloc(nullptr, 5, 1, 0x101, 1, 0, 0, 0);
	if (fz_peer == nullptr)
		panic("fuzz_pfe_nh: no peer");
	fz_peer->pfe_class = PFE_PEER_CLASS_PFE;
	fz_resolve.rnh_index = 4000;
	fz_resolve.rnh_type = RNH_RESOLVE;
	if (nhid_insert_idx(&fz_resolve, 4000) != 0)
		panic("fuzz_pfe_nh: no resolve next hop");
	// An outstanding statistics request (id 1, two fragments, an array)
	// for the statistics replies to be summed into.
	struct rt_pfe_nh_stats_req *req = nullptr;
	if (rt_pfe_nh_stats_req_create((uint16_t)(rt_pfe_nh_stats_per_frag(1) + 3), 1, &req) != 0)
		panic("fuzz_pfe_nh: no statistics request");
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
