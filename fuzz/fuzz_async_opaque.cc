// Asynchronous opaque messages against the booted kernel: an input is a
// daemon's type-79 request written to a routing socket (a device index of
// a real device now and then, the wait flag now and then), or an engine's
// IPC type-30 message handed to the engines' handler (its request id one
// of a live statistics request now and then), or an event reported to the
// subscribers. Anything either side sends must come back as 0 or an errno
// with the request state cleared and no buffer or query slot left behind;
// a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode][bytes]
//   mode bits 0-1: 0 and 1 a request, 2 an engine's message, 3 an event;
//   bit 2: the length field stays as the input has it; bit 3: the data's
//   device index becomes the loopback device's; bit 4: the first buffer
//   holds the 24-byte header only.
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/async_opaque.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so, *fz_reader;

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_async_opaque: no routing socket");
	fz_reader = kfuzz_rts_socket("fuzz_async_opaque");
	uint8_t flags[8];
	le64enc(flags, 1ull << RTS_TOPIC_ASYNC_OPAQUE);
	if (kfuzz_rts_setopt(fz_reader, ROUTE_FLAGS, flags, 8) != 0)
		panic("fuzz_async_opaque: reader");
}

void no_slot_held(void)
{
	for (uint32_t i = 0; async_opaque_queries != nullptr && i < ASYNC_OPAQUE_NQUERIES; i++)
		if (async_opaque_queries[i].in_use)
			panic("fuzz_async_opaque: query slot %u left in use", i);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 1 + 8 || size > 4096)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	static uint8_t msg[4096 + 8];
	memset(msg, 0, sizeof(msg));
	memcpy(msg, data, size);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	switch (mode & 3) {
	case 0:
	case 1: {
		if (size < RTS_HDRLEN)
			return 0;
		auto *h = reinterpret_cast<struct async_opaque_msg *>(msg);
		h->type = RTS_TYPE_ASYNC_OPAQUE;
		h->w0 = 0;   // not an encoded envelope
		if ((mode & 4) == 0)
			h->len = (uint32_t)size;
		if ((mode & 8) && size >= ASYNC_OPAQUE_HDRLEN + 2 && h->hdrlen <= size - 2 && if_loop_device() != nullptr) {
			uint16_t idx = if_loop_device()->ifd_index;
			memcpy(msg + h->hdrlen, &idx, 2);
		}
		routecb_t *rtcb = sotortcb(fz_so);
		int error = kfuzz_rts_send(fz_so, msg, size, (mode & 0x10) != 0);
		if (error < 0 || error > 200)
			panic("fuzz_async_opaque: result %d", error);
		if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
			panic("fuzz_async_opaque: request state left behind");
		sbflush(&fz_so->so_rcv);
		break;
	}
	case 2: {
		// An engine's message: the header in host order, the body as sent.
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = ASYNC_OPAQUE_IPC_TYPE;
		uint32_t body = (uint32_t)size - (uint32_t)sizeof(*h);
		if (h->length > body)
			h->length = (uint16_t)body;
		mtx_lock(&Giant);
		int error = async_opaque_msg_handler(msg, data[0] % 4);
		mtx_unlock(&Giant);
		if (error < 0 || error > 200)
			panic("fuzz_async_opaque: engine message result %d", error);
		break;
	}
	default:
		rts_async_opaque_report(1 + (mode >> 7), msg[0], msg + 1, (uint32_t)size - 1);
		break;
	}
	kfuzz_rts_drain(fz_reader);
	no_slot_held();
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_async_opaque: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
