// Services-card configuration on the routing socket (type 53): the node
// store keyed by kind and id, the blobs copied in from and out to the
// sender's memory, the listeners of topic 34; and the cards' IPsec events
// told to topic 25 as type 54.
#include "sys/netrtsock/aggr/rtsock_asp.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_ASP, "asp", "services-card configuration");

struct patroot *asp_cfg_patroot;   // Giant
int rts_asp_cfglisteners, rts_asp_ipseclisteners;

using namespace rts_plain;

namespace {

constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;
constexpr uint32_t ASP_KEYLEN = 4;

struct patroot asp_root_storage;
rts_listener<rts_asp_cfg_listener_fn> cfg_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_asp_ipsec_listener_fn> ipsec_reporters[RTS_MAX_LISTENERS];

void make_key(uint8_t *k, uint16_t kind, uint16_t id)
{
	be16enc(k, kind);
	be16enc(k + 2, id);
}

struct asp_node *node_of(struct patnode *p) { return p != nullptr ? __containerof(p, struct asp_node, asp_patnode) : nullptr; }

void asp_init()
{
	if (asp_cfg_patroot == nullptr)
		asp_cfg_patroot = patricia_root_init(&asp_root_storage, false, ASP_KEYLEN, 0);
}

// The sender's blob of len bytes, or an errno.
int blob_in(uint32_t ptr, uint32_t len, uint8_t **out)
{
	*out = nullptr;
	if (len == 0)
		return 0;
	auto *b = static_cast<uint8_t *>(malloc(len, M_ASP, M_NOWAIT));
	if (b == nullptr)
		return ENOMEM;
	if (int e = copyin(ptr, b, len)) {
		free(b, M_ASP);
		return e;
	}
	*out = b;
	return 0;
}

int asp_request(const struct aspm *rq, struct asp_node **out)
{
	*out = nullptr;
	asp_init();
	uint8_t key[ASP_KEYLEN];
	make_key(key, rq->kind, rq->id);
	struct asp_node *n = node_of(patricia_get(asp_cfg_patroot, ASP_KEYLEN, key));
	switch (rq->op) {
	case OP_ADD: {
		if (rq->blob_len > ASP_CFG_MAX)
			return E2BIG;
		if (n != nullptr)
			return EEXIST;
		n = static_cast<struct asp_node *>(malloc(sizeof(*n), M_ASP, M_NOWAIT | M_ZERO));
		if (n == nullptr)
			return ENOMEM;
		if (int e = blob_in(rq->blob_ptr, rq->blob_len, &n->blob)) {
			free(n, M_ASP);
			return e;
		}
		memcpy(n->key, key, ASP_KEYLEN);
		n->blob_len = rq->blob_len;
		n->selector = rq->selector;
		n->kind = rq->kind;
		n->id = rq->id;
		n->extra = rq->extra;
		patricia_node_init_length(&n->asp_patnode, ASP_KEYLEN);
		if (!patricia_add(asp_cfg_patroot, &n->asp_patnode))
			panic("Assertion %s (file %s, line %d) failed!", "patricia_add(asp_cfg_patroot, &asp_node->asp_patnode)",
			    __FILE__, __LINE__);
		int r = rts_asp_cfgreport(OP_ADD, n);
		rts_asp_ifstate_attach(n);
		return r;
	}
	case OP_CHANGE: {
		if (rq->blob_len > ASP_CFG_MAX)
			return E2BIG;
		if (n == nullptr)
			return ENOENT;
		uint8_t *b = nullptr;
		if (int e = blob_in(rq->blob_ptr, rq->blob_len, &b))
			return e;
		free(n->blob, M_ASP);
		n->blob = b;
		n->blob_len = rq->blob_len;
		n->selector = rq->selector;
		int r = rts_asp_cfgreport(OP_CHANGE, n);
		rts_asp_ifstate_change(n);
		return r;
	}
	case OP_DELETE: {
		if (n == nullptr)
			return ENOENT;
		// The identity keeps a 16-bit length: a longer delete blob would
		// reach the cards cut short.
		if (rq->blob_len > 0xffff)
			return E2BIG;
		int r = rts_asp_cfgreport(OP_DELETE, n);
		uint8_t *b = nullptr;
		if (int e = blob_in(rq->blob_ptr, rq->blob_len, &b))
			return e;
		rts_asp_ifstate_detach(n, b, (uint16_t)rq->blob_len);
		if (!patricia_delete(asp_cfg_patroot, &n->asp_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_delete(asp_cfg_patroot, &asp_node->asp_patnode)", __FILE__, __LINE__);
		free(n->blob, M_ASP);
		free(n, M_ASP);
		return r;
	}
	case OP_GET:
		if (n == nullptr)
			return ENOENT;
		*out = n;
		return 0;
	case OP_GETNEXT:
		if (n == nullptr && rq->kind != 0)
			return ENOENT;
		n = node_of(n != nullptr ? patricia_find_next(asp_cfg_patroot, &n->asp_patnode)
					 : patricia_getnext(asp_cfg_patroot, ASP_KEYLEN, key, true));
		if (n == nullptr)
			return ENOENT;
		*out = n;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int topic_asp_cfg_register(int unregister, struct rts_topic_list *list);
int topic_asp_ipsec_register(int unregister, struct rts_topic_list *list);

} // namespace

struct asp_node *asp_find(uint16_t kind, uint16_t id)
{
	if (asp_cfg_patroot == nullptr)
		return nullptr;
	uint8_t key[ASP_KEYLEN];
	make_key(key, kind, id);
	return node_of(patricia_get(asp_cfg_patroot, ASP_KEYLEN, key));
}

uint32_t rts_aspmput(int op, uint32_t seq, const struct asp_node *n, uint8_t *b)
{
	struct aspm m = {};
	sm_header(reinterpret_cast<uint8_t *>(&m), 0, ASP_VERSION, RTS_TYPE_ASP, (uint8_t)op, 0, ASPM_LEN, seq, ASPM_LEN);
	m.blob_len = n->blob_len;
	m.selector = n->selector;
	m.kind = n->kind;
	m.id = n->id;
	m.extra = n->extra;
	memcpy(b, &m, sizeof(m));
	return ASPM_LEN;
}

int rts_aspmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	uint32_t total = (uint32_t)m_length(m, nullptr);
	if (total < RTS_HDRLEN)
		return EMSGSIZE;
	struct aspm rq = {};
	m_copydata(m, 0, (int)(total < ASPM_LEN ? total : ASPM_LEN), reinterpret_cast<uint8_t *>(&rq));
	bool fresh = rq.version >= ASP_VERSION;
	if ((fresh && total < ASPM_LEN) || total < rq.hdrlen)
		return EMSGSIZE;
	if ((fresh && rq.hdrlen < ASPM_LEN) || rq.hdrlen < RTS_HDRLEN)
		return EINVAL;
	// An older sender's short header: what it does not hold reads 0.
	if (total < ASPM_LEN)
		memset(reinterpret_cast<uint8_t *>(&rq) + total, 0, ASPM_LEN - total);
	req_scope scope(rtcb, RTS_TYPE_ASP, rq.op, nullptr);
	if (rq.op < OP_ADD || rq.op > OP_GETNEXT)
		return EOPNOTSUPP;
	struct asp_node *n = nullptr;
	if (int e = asp_request(&rq, &n))
		return e;
	if (rq.op != OP_GET && rq.op != OP_GETNEXT)
		return 0;
	if (rq.blob_len < n->blob_len)
		return E2BIG;
	struct mbuf *r = rts_getbuf((int)ASPM_LEN, nullptr, 0);
	if (r == nullptr)
		return ENOBUFS;
	uint8_t b[ASPM_LEN];
	if (rts_aspmput(rq.op, rq.seq, n, b) != ASPM_LEN)
		panic("%s length mismatch", "rts_aspmproc");
	if (n->blob_len != 0)
		if (int e = copyout(n->blob, rq.blob_ptr, n->blob_len)) {
			m_freem(r);
			return e;
		}
	m_copyback(r, 0, (int)ASPM_LEN, b);
	*mp = r;
	return -1;
}

// ---- listeners ----

int rts_asp_cfgreport(int op, const struct asp_node *n)
{
	if (op < OP_ADD || op > OP_DELETE)
		return 0;
	for (int i = 0; i < rts_asp_cfglisteners; i++)
		if (int r = cfg_reporters[i].cb(cfg_reporters[i].arg, op, n))
			return r;
	return 0;
}

int rts_asp_ipsecreport(int op, const uint8_t *rec, uint32_t len)
{
	if (op != OP_ADD)
		return 0;
	for (int i = 0; i < rts_asp_ipseclisteners; i++)
		if (int r = ipsec_reporters[i].cb(ipsec_reporters[i].arg, op, rec, len))
			return r;
	return 0;
}

int rts_asp_cfgregister(int remove, rts_asp_cfg_listener_fn *cb, void *arg)
{
	return rts_listener_register(cfg_reporters, &rts_asp_cfglisteners, remove, cb, arg);
}

int rts_asp_ipsecregister(int remove, rts_asp_ipsec_listener_fn *cb, void *arg)
{
	return rts_listener_register(ipsec_reporters, &rts_asp_ipseclisteners, remove, cb, arg);
}

namespace {

// A built message to the topic's sockets in every scope; without a
// buffer only the gap is counted. Always 0: a delivery never changes the
// request's result.
int deliver(struct rts_topic_list *list, uint8_t type, const uint8_t *b, uint32_t len)
{
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m == nullptr) {
		rts_bumpseq(list, 0, type);
		return 0;
	}
	m_copyback(m, 0, (int)len, b);
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

int rts_asp_cfgreporter(void *arg, int op, const struct asp_node *n)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_ASP, LR_ANY))
		return 0;
	uint8_t b[ASPM_LEN];
	if (rts_aspmput(op, 0, n, b) != ASPM_LEN)
		panic("%s length mismatch", "rts_asp_cfgreporter");
	return deliver(list, RTS_TYPE_ASP, b, ASPM_LEN);
}

int rts_asp_ipsecreporter(void *arg, int op, const uint8_t *rec, uint32_t len)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_ASP_IPSEC, LR_ANY))
		return 0;
	// The card's record: the message's 32-bit length must hold it.
	if (len > 0xffff0000u - ASP_IPSEC_HDRLEN) {
		rts_bumpseq(list, 0, RTS_TYPE_ASP_IPSEC);
		return 0;
	}
	uint32_t total = ASP_IPSEC_HDRLEN + pad4(len);
	auto *b = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_ASP_IPSEC);
		return 0;
	}
	sm_header(b, 0, ASP_IPSEC_VERSION, RTS_TYPE_ASP_IPSEC, (uint8_t)op, 0, total, 0, ASP_IPSEC_HDRLEN);
	le32enc(b + ASP_IPSEC_RECLEN, len);
	if (len != 0)
		memcpy(b + ASP_IPSEC_HDRLEN, rec, len);
	deliver(list, RTS_TYPE_ASP_IPSEC, b, total);
	free(b, M_TEMP);
	return 0;
}

int topic_asp_cfg_register(int unregister, struct rts_topic_list *list)
{
	return rts_asp_cfgregister(unregister, rts_asp_cfgreporter, list);
}

int topic_asp_ipsec_register(int unregister, struct rts_topic_list *list)
{
	return rts_asp_ipsecregister(unregister, rts_asp_ipsecreporter, list);
}

void rts_asp_msg_init(void *)
{
	rts_msgproc_register(RTS_TYPE_ASP, rts_aspmproc);
	rts_topic_register[RTS_TOPIC_ASP_CFG] = topic_asp_cfg_register;
	rts_topic_register[RTS_TOPIC_ASP_IPSEC] = topic_asp_ipsec_register;
}

} // namespace

SYSINIT(rts_asp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_asp_msg_init, nullptr);
