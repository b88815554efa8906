// What an interface card sends, against the booted kernel: every input is
// a run of inner messages from an identified card (class 2) handed to the
// peer dispatcher as the proxy thread hands them. Each message sits in a
// buffer of exactly its length, so a read past the end is a sanitizer
// report; a crash or a panic is a finding. The report hooks are set, so
// accepted L2TP and opaque reports are read to their last byte.
//
// Input: records, each [length high][length low][major type][subtype high]
//   [subtype low][status][body bytes ...] (the length counts the four head
//   bytes and the body); major types are taken as 21, 24, 30 or 10 by
//   their value modulo 4.
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/mbuf.h"

namespace {

constexpr uint32_t FZ_TYPE = 5, FZ_INDEX = 14;
constexpr uint16_t FZ_MAJOR[4] = {IPC_MSG_TYPE_PIC, IPC_MSG_TYPE_L2TP, IPC_MSG_TYPE_ASYNC_OPAQUE, IPC_MSG_TYPE_PEER_CTL};

int fz_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

volatile uint8_t fz_sink;

void fz_read_all(const uint8_t *p, uint32_t n)
{
	uint8_t x = 0;
	for (uint32_t i = 0; i < n; i++)
		x ^= p[i];
	fz_sink = x;
}

struct pfe_peer_t *fz_peer;

void fz_setup(void)
{
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, FZ_TYPE, FZ_INDEX, 0xc000020e, 0, 0, 0, 0);
	if (p == nullptr)
		panic("fuzz_pic_msg: no peer record");
	p->pfe_type = FZ_TYPE;
	p->pfe_index = FZ_INDEX;
	p->pfe_class = PFE_PEER_CLASS_PIC;
	p->pfe_xmit = fz_drop;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	pic_report_hooks.ipsec_report = [](int, const uint8_t *b, uint32_t n) { fz_read_all(b, n); };
	pic_report_hooks.l2tp_report = [](int, const uint8_t *b, uint32_t n) { fz_read_all(b, n); };
	pic_report_hooks.async_opaque_report = [](int, uint16_t, const uint8_t *b, uint32_t n) { fz_read_all(b, n); };
	fz_peer = p;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	if (fz_peer == nullptr)
		fz_setup();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 4)
			continue;
		uint32_t body = (uint32_t)len - 4;
		auto *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + body, M_TEMP, M_WAITOK));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = FZ_MAJOR[rec[0] % 4];
		h->subtype = (uint16_t)(rec[1] << 8 | rec[2]);
		// Peer information and resynchronisation would re-identify the card:
		// their handlers are the engine listener's, fuzzed there.
		if (h->type == IPC_MSG_TYPE_PEER_CTL || (h->type == IPC_MSG_TYPE_PIC && (h->subtype == 1 || h->subtype == 9)))
			h->type = IPC_MSG_TYPE_PIC, h->subtype = (uint16_t)(h->subtype + 100);
		h->length = (uint16_t)body;
		h->flags = IPC_FLAGS_ACK;
		h->status = rec[3];
		memcpy(msg + PFE_IPC_HDR_LEN, rec + 4, body);
		(void)pfe_peer_msg_handler(fz_peer, msg);
		free(msg, M_TEMP);
	}
	mtx_unlock(&Giant);
	return 0;
}
