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
//   ifstate stream: the test types of rts_test_ifstype.h are registered and
//                   bulk reads are on; writing n to "debug.rtstest.ifs_pairs"
//                   makes n parent/child pairs (ids counting up from 1)
//   notifications:  writing n to "debug.rtstest.notify" sends n plain
//                   notifications of type 20, 1000 bytes, to topic 24
//   trace records:  "debug.rtstest.tracerecs" counts those kept
//   wake-ups:       staggered, as the loader tunable "net.rts_delayed_wakeup"
//                   would make them
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tests/sys/netrtsock/rts_test_ifstype.h"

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

uint32_t rtstest_next_id = 1;

int rtstest_write_count(struct sysctl_req *req, int *n)
{
	*n = 0;
	int error = sysctl_handle_int(nullptr, n, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error != 0 ? error : -1;
	return *n < 0 || *n > 10000 ? EINVAL : 0;
}

int rtstest_ifs_pairs(SYSCTL_HANDLER_ARGS)
{
	int n;
	int error = rtstest_write_count(req, &n);
	if (error != 0)
		return error < 0 ? 0 : error;
	error = rtst::make_pairs(n, rtstest_next_id);
	rtstest_next_id += 2 * (uint32_t)n;
	return error;
}

int rtstest_notify(SYSCTL_HANDLER_ARGS)
{
	int n;
	int error = rtstest_write_count(req, &n);
	if (error != 0)
		return error < 0 ? 0 : error;
	static uint8_t body[1000];
	for (int i = 0; i < n; i++) {
		struct mbuf *m = rts_getbuf((int)sizeof(body), nullptr, 2);
		if (m == nullptr)
			return ENOBUFS;
		bzero(body, sizeof(body));
		body[RTS_HDR_VERSION] = 1;
		body[RTS_HDR_TYPE] = 20;
		body[RTS_HDR_OP] = RTM_ADD;
		le32enc(body + RTS_HDR_LEN, sizeof(body));
		le32enc(body + 24, (uint32_t)i);
		m_copyback(m, 0, sizeof(body), body);
		rts_input(m, 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
	}
	return 0;
}

int rtstest_tracerecs(SYSCTL_HANDLER_ARGS)
{
	int n = (int)(rts_ifstate_tracerec_head.count + rts_ifstate_tracerec_head_dump.count);
	return sysctl_handle_int(oidp, &n, 0, req);
}

void rtstest_init(void *)
{
	rtst::register_types();
	rts_ifs_client_async_bulk = 1;
	rts_delayed_wakeup = 1;
	rts_msgproc_register(17, rtstest_plain);
	rts_msgproc_idl_register(0, rtstest_idl);
	rts_inputregister(0, rtstest_listener, nullptr);
}

} // namespace

// After the kernel's own handlers, so that its slots win.
SYSINIT(rtstest, SI_SUB_PROTO_END, SI_ORDER_ANY, rtstest_init, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, rtstest, CTLFLAG_RW, nullptr, "routing-socket test handlers");
SYSCTL_INT(_debug_rtstest, OID_AUTO, inputs, CTLFLAG_RD, &rtstest_inputs, 0, "copies shown to the listener");
SYSCTL_INT(_debug_rtstest, OID_AUTO, last, CTLFLAG_RD, &rtstest_last, 0, "the last copy");
SYSCTL_PROC(_debug_rtstest, OID_AUTO, ifs_pairs, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtstest_ifs_pairs, "I",
    "make parent/child ifstate pairs");
SYSCTL_PROC(_debug_rtstest, OID_AUTO, notify, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, rtstest_notify, "I",
    "send topic-24 notifications");
SYSCTL_PROC(_debug_rtstest, OID_AUTO, tracerecs, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, rtstest_tracerecs, "I",
    "trace records kept");
