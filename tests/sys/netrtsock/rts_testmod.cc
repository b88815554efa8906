// Handlers and an input listener that build/kernel-ktestdom installs in
// the routing socket's tables at start-up, for end-to-end tests of the
// request path through the system-call bridge (not part of build/ktest).
//
//   plain type 17: the word at byte 20 chooses: 0 done; 0xec40 rewrite it
//                  to 0x600d and echo; 1..200 fail with that error
//   encoded type 0: echo the request's header as a get, twice
//   listener:       "debug.rtstest.inputs" counts the copies it was shown,
//                   "debug.rtstest.last" is encoded << 16 | type << 8 | op
//                   of the last one
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sysctl.h"

namespace {

int rtstest_inputs;
int rtstest_last;

int rtstest_plain(struct mbuf *m, struct mbuf **mp, routecb_t *)
{
	if (m_length(m, nullptr) < 24)
		return 0;
	uint8_t w[4];
	m_copydata(m, 20, 4, w);
	uint32_t what = le32dec(w);
	if (what == 0xec40) {
		le32enc(w, 0x600d);
		m_copyback(*mp, 20, 4, w);
		return -1;
	}
	return what <= 200 ? (int)what : 0;
}

int rtstest_idl(void *member, struct mbuf **replies, routecb_t *)
{
	const rts_hdr_rec *req = (const rts_hdr_rec *)member;
	for (int i = 0; i < 2; i++) {
		struct mbuf *chain = rts_idl_chain_new();
		if (chain == nullptr)
			return ENOBUFS;
		rts_base_rec *base = (rts_base_rec *)rts_idl_alloc(sizeof(*base), &chain);
		if (base == nullptr) {
			m_freem(chain);
			return ENOBUFS;
		}
		base->hdr = *req;
		base->hdr.info = {};
		base->hdr.op = RTM_GET;
		base->hdr.seq = (uint32_t)i;
		struct rts_idl_head *head = rts_idl_head(chain);
		head->msg.rts_msg_type = 0;
		head->msg.member.addr = (uint32_t)(uintptr_t)base;
		chain->m_nextpkt = *replies;
		*replies = chain;
	}
	return -1;
}

void rtstest_listener(void *, struct mbuf *m, routecb_t *, int encoded)
{
	rtstest_inputs++;
	uint8_t type, op;
	if (encoded) {
		rts_hdr_rec *hdr = rts_idl_hdr(m);
		type = hdr->type;
		op = hdr->op;
	} else {
		type = mtod(m, uint8_t *)[RTS_HDR_TYPE];
		op = mtod(m, uint8_t *)[RTS_HDR_OP];
	}
	rtstest_last = encoded << 16 | type << 8 | op;
}

void rtstest_init(void *)
{
	rts_msgproc_register(17, rtstest_plain);
	rts_msgproc_idl_register(0, rtstest_idl);
	rts_inputregister(0, rtstest_listener, nullptr);
}

} // namespace

SYSINIT(rtstest, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtstest_init, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, rtstest, CTLFLAG_RW, nullptr, "routing-socket test handlers");
SYSCTL_INT(_debug_rtstest, OID_AUTO, inputs, CTLFLAG_RD, &rtstest_inputs, 0, "copies shown to the listener");
SYSCTL_INT(_debug_rtstest, OID_AUTO, last, CTLFLAG_RD, &rtstest_last, 0, "the last copy");
