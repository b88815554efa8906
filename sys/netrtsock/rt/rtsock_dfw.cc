// Firewall filter messages on the routing socket (type 14): a program
// written in chunks and gathered on the sender's socket, checked by the
// engine's sanitizer and installed; deletes, gets and get-nexts, whose
// replies carry the program whole or its 344-byte head.
#include "sys/netrtsock/rt/rtsock_dfw.h"

#include "schema/dfw.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IPFW);

static_assert(sizeof(dfw_msg_rec) == RTS_DFW_RECSIZE, "the filter message record is 68 bytes");

namespace {

// A program under construction on a socket: its expected size, the bytes
// received, then the bytes themselves.
struct dfw_transfer {
	uint32_t size;
	uint32_t received;
	uint8_t data[];
};

struct dfw_transfer *transfer_of(routecb_t *rtcb)
{
	return rtcb != nullptr ? static_cast<struct dfw_transfer *>(rtcb->rtcb_keep_buf) : nullptr;
}

// One chunk of an add or change: 0 with *image the whole program once the
// last chunk is in, 0 with no image while more are to come, or the error.
int gather(const dfw_msg_rec *m, routecb_t *rtcb, uint8_t **image)
{
	*image = nullptr;
	const uint8_t *data = m->dm_data.ptr.get();
	uint32_t len = data != nullptr ? m->dm_data.len : 0;
	struct dfw_transfer *t = transfer_of(rtcb);
	if (m->dm_offset == 0) {
		rts_keep_buf_release(rtcb);
		if (m->dm_size < DPH_SIZE || m->dm_size < len)
			return EMSGSIZE;
		if (m->dm_size > RTS_DFW_PROGRAM_MAX)
			return EMSGSIZE;
		t = static_cast<struct dfw_transfer *>(
		    malloc(sizeof(*t) + m->dm_size, M_RTSKEEP, M_NOWAIT | M_ZERO));
		if (t == nullptr)
			return ENOMEM;
		t->size = m->dm_size;
		t->received = 0;
		rtcb->rtcb_keep_buf = t;
	} else {
		if (t == nullptr)
			return EINVAL;
		if (m->dm_size != t->size || m->dm_offset != t->received || len > t->size - m->dm_offset) {
			rts_keep_buf_release(rtcb);
			return ENETRESET;
		}
	}
	memcpy(t->data + m->dm_offset, data, len);
	t->received += len;
	if (t->received < t->size)
		return 0;
	uint8_t *p = static_cast<uint8_t *>(malloc(t->size, M_IPFW, M_NOWAIT));
	if (p == nullptr) {
		rts_keep_buf_release(rtcb);
		return ENOMEM;
	}
	memcpy(p, t->data, t->size);
	uint32_t size = t->size;
	rts_keep_buf_release(rtcb);
	if (int e = dfw_check_image(size, p)) {
		free(p, M_IPFW);
		return e;
	}
	*image = p;
	return 0;
}

} // namespace

uint32_t rts_dfwmlen(int whole, uint32_t length) { return RTS_DFW_RECSIZE + (whole ? (length + 3) & ~3u : DPH_SIZE); }

int rts_dfwmput(int op, uint32_t seq, uint8_t family, uint32_t index, uint32_t size, uint32_t offset, uint32_t length,
    const void *data, int whole, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<dfw_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_DFW, RTS_DFW_VERSION, RTS_DFW_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->dm_hdr.sender = 0;
	m->dm_af = family;
	m->dm_size = size;
	m->dm_offset = offset;
	m->dm_index = index;
	m->dm_whole = (uint8_t)(whole != 0);
	uint32_t n = whole ? length : DPH_SIZE;
	if (data != nullptr && n != 0) {
		auto *p = static_cast<uint8_t *>(rts_idl_alloc((n + 3) & ~3u, &chain));
		if (p == nullptr || !m->dm_data.ptr.set(p)) {
			m_freem(chain);
			return ENOBUFS;
		}
		memcpy(p, data, n);
		m->dm_data.len = n;
	}
	m->dm_hdr.msglen = rts_dfwmlen(whole, n);
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_dfwmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<dfw_msg_rec *>(member);
	const int op = m->dm_hdr.op;
	uint8_t *image = nullptr;
	uint32_t size = 0;
	const uint8_t *data = m->dm_data.ptr.get();
	uint32_t len = data != nullptr ? m->dm_data.len : 0;
	if (op == DFW_OP_ADD || op == DFW_OP_CHANGE) {
		if (int e = gather(m, rtcb, &image))
			return e;
		if (image == nullptr)
			return 0;
		size = m->dm_size;
	} else {
		rts_keep_buf_release(rtcb);
		if (len != 0 && len < DPH_SIZE)
			return EINVAL;
	}
	uint32_t idx = 0, osize = 0;
	struct dph *out = nullptr;
	int e = dfw_request(op, m->dm_af, m->dm_index, size, reinterpret_cast<struct dph *>(image), &idx, &osize, &out);
	if (e != 0) {
		if (image != nullptr)
			free(image, M_IPFW);
		return e;
	}
	if (op != DFW_OP_GET && op != DFW_OP_GETNEXT)
		return 0;
	// a whole program longer than one message can carry goes as its head
	int whole = m->dm_whole != 0 && osize <= RTS_DFW_WHOLE_MAX;
	return rts_dfwmput(op, m->dm_hdr.seq, m->dm_af, idx, osize, 0, osize, out, whole, replies);
}

namespace {

void rts_dfw_msg_init(void *) { rts_msgproc_idl_register(RTS_TYPE_DFW, rts_dfwmproc); }

} // namespace

SYSINIT(rts_dfw_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_dfw_msg_init, nullptr);
