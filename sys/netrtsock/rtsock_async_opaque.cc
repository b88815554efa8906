// Message type 79: asynchronous opaque requests of daemons and events of
// the engines and drivers that own a device. The kernel frames, routes and
// relays the payloads and never reads them; the owners define them.
#include "sys/net/if/if.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_async_opaque.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int (*async_opaque_query_hook)(uint8_t type, uint8_t subtype, struct ifd_t *ifd, uint8_t *msg, uint32_t len,
    struct mbuf **out);   // Giant
rts_listener<rts_async_opaque_listener_fn> rts_async_opaque_reporters[RTS_MAX_LISTENERS];   // Giant
int rts_async_opaque_listeners;

namespace {

async_opaque_kernel_fn *async_opaque_kernel_handle[ASYNC_OPAQUE_NTYPES];   // Giant

constexpr uint32_t MAX_REQUEST = 65536;

const char *op_name(uint8_t op)
{
	static const char *const names[] = { "none", "add", "change", "delete", "get", "get-next", "add-and-get",
		"change-and-get", "flush", "resync" };
	return op < sizeof(names) / sizeof(names[0]) ? names[op] : "unknown";
}

uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

int request(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct async_opaque_msg h = {};
	uint32_t have = (uint32_t)m_length(m, nullptr);
	m_copydata(m, 0, (int)(have < sizeof(h) ? have : sizeof(h)), reinterpret_cast<char *>(&h));
	bool fresh = h.version >= ASYNC_OPAQUE_VERSION;
	if ((fresh && (h.len < ASYNC_OPAQUE_HDRLEN || have < ASYNC_OPAQUE_HDRLEN)) || h.len < h.hdrlen)
		return EMSGSIZE;
	if ((fresh && h.hdrlen < ASYNC_OPAQUE_HDRLEN) || h.hdrlen < ASYNC_OPAQUE_OLD_MIN || h.data_len == 0)
		return EINVAL;
	// The data (its device index first) must lie in the message.
	if (h.len > have || h.len > MAX_REQUEST || (uint64_t)h.hdrlen + h.data_len > h.len || h.data_len < 2)
		return EMSGSIZE;
	uint16_t ifd_index = 0;
	m_copydata(m, h.hdrlen, sizeof(ifd_index), reinterpret_cast<char *>(&ifd_index));
	const char *fn = "rts_async_opaqueproc";
	if ((h.flags & ASYNC_OPAQUE_MSG_ACK_REQD) && (h.flags & ASYNC_OPAQUE_MSG_NONBLOCK)) {
		log(LOG_ERR,
		    "%s(): op %s IFLINDEX %d, setting ASYNC_OPAQUE_MSG_ACK_REQD is not supported for a non-blocking socket \n",
		    fn, op_name(h.op), ifd_index);
		return EAGAIN;
	}
	rts_plain::req_scope scope(rtcb, RTS_TYPE_ASYNC_OPAQUE, h.op, nullptr);
	struct ifd_t *ifd = ifd_get_by_index(ifd_index);
	if (ifd == nullptr) {
		log(LOG_DEBUG, "%s(): op %s IFLINDEX %d IFD not found\n", fn, op_name(h.op), ifd_index);
		return ENOENT;
	}
	if (h.op != RTM_ADD && h.op != RTM_GET)
		return EOPNOTSUPP;
	if (async_opaque_is_query(h.subtype)) {
		if (async_opaque_query_hook == nullptr)
			return EOPNOTSUPP;
		// The query code reads the message as one piece, its own copy.
		auto *b = static_cast<uint8_t *>(malloc(h.len, M_TEMP, M_WAITOK));
		m_copydata(m, 0, (int)h.len, reinterpret_cast<char *>(b));
		int e = async_opaque_query_hook(RTS_TYPE_ASYNC_OPAQUE, h.subtype, ifd, b, h.len, mp);
		free(b, M_TEMP);
		return e;
	}
	if (h.subtype == ASYNC_OPAQUE_KERNEL_SUBTYPE) {
		auto *d = static_cast<uint8_t *>(malloc(h.data_len, M_TEMP, M_WAITOK));
		m_copydata(m, h.hdrlen, (int)h.data_len, reinterpret_cast<char *>(d));
		rts_async_opaque_kernel_handler(h.subtype, d, h.data_len);
		free(d, M_TEMP);
		return 0;
	}
	log(LOG_ERR, "%s: unknown subtype=%u\n", fn, h.subtype);
	return EOPNOTSUPP;
}

} // namespace

bool async_opaque_is_query(uint8_t subtype)
{
	switch (subtype) {
	case 5: case 11: case 12: case 14: case 15: case 16: case 18: case 19:
		return true;
	default:
		return false;
	}
}

int rts_async_opaqueproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb) { return request(m, mp, rtcb); }

int rts_async_opaque_kernel_handler_register(uint32_t subtype, async_opaque_kernel_fn *handler)
{
	if (subtype >= ASYNC_OPAQUE_NTYPES) {
		log(LOG_ERR, "Async Opaque register: error, Unknown async opaque type %u\n", subtype);
		return -1;
	}
	async_opaque_kernel_handle[subtype] = handler;
	return 0;
}

void rts_async_opaque_kernel_handler(uint32_t subtype, void *data, uint32_t len)
{
	if (subtype >= ASYNC_OPAQUE_NTYPES) {
		log(LOG_ERR, "Async Opaque kernel handler: error, Unknown async opaque type %u\n", subtype);
		return;
	}
	if (async_opaque_kernel_handle[subtype] == nullptr) {
		log(LOG_ERR, "Async Opaque: error async_opaque_type=%u, no handler\n", subtype);
		return;
	}
	async_opaque_kernel_handle[subtype](data, len, (uint8_t)subtype);
}

// ---- events ----

int rts_async_opaque_register(int remove, rts_async_opaque_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_async_opaque_reporters, &rts_async_opaque_listeners, remove, cb, arg);
}

void rts_async_opaque_report(int op, uint8_t subtype, const uint8_t *data, uint32_t len)
{
	if (op != 1)
		return;
	for (int i = 0; i < rts_async_opaque_listeners; i++)
		rts_async_opaque_reporters[i].cb(rts_async_opaque_reporters[i].arg, op, subtype, data, len);
}

uint32_t rts_async_opaque_eventmlen(uint32_t len) { return ASYNC_OPAQUE_HDRLEN + pad4(len); }

uint32_t rts_async_opaque_eventmput(int op, uint8_t subtype, const uint8_t *data, uint32_t len, uint8_t *msg)
{
	uint32_t total = rts_async_opaque_eventmlen(len);
	memset(msg, 0, total);
	struct async_opaque_msg h = {};
	h.version = ASYNC_OPAQUE_VERSION;
	h.type = RTS_TYPE_ASYNC_OPAQUE;
	h.op = (uint8_t)op;
	h.len = total;
	h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	h.subtype = subtype;
	h.data_len = len;
	memcpy(msg, &h, sizeof(h));
	if (len != 0)
		memcpy(msg + ASYNC_OPAQUE_HDRLEN, data, len);
	return total;
}

int rts_async_opaque_reporter(void *arg, int op, uint8_t subtype, const uint8_t *data, uint32_t len)
{
	const char *fn = "rts_async_opaque_reporter";
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_ASYNC_OPAQUE, LR_ANY)) {
		log(LOG_ERR, "%s: ignored message\n", fn);
		return 0;
	}
	// Delivery takes a plain message of one piece only: a longer event is
	// lost, and the subscribers see the gap.
	uint32_t total = len <= RTS_MAX_PLAIN_LEN ? rts_async_opaque_eventmlen(len) : RTS_MAX_PLAIN_LEN + 1;
	if (total > RTS_MAX_PLAIN_LEN) {
		log(LOG_ERR, "%s: ignored message\n", fn);
		rts_bumpseq(list, 0, RTS_TYPE_ASYNC_OPAQUE);
		return 0;
	}
	struct mbuf *m = rts_getbuf((int)total, nullptr, 0);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(total, M_TEMP, M_NOWAIT) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		log(LOG_ERR, "%s: no memory\n", fn);
		rts_bumpseq(list, 0, RTS_TYPE_ASYNC_OPAQUE);
		return 0;
	}
	rts_async_opaque_eventmput(op, subtype, data, len, b);
	m_copyback(m, 0, (int)total, b);
	free(b, M_TEMP);
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_ASYNC_OPAQUE, nullptr);
	return 0;
}

// ---- replies of queries ----

void rts_async_opaque_pfe_msg_reply(struct async_opaque_replies *q, const uint8_t *reply, uint32_t len)
{
	struct async_opaque_head head;
	memcpy(&head, reply, sizeof(head));
	auto *r = static_cast<struct async_opaque_reply *>(
	    malloc(sizeof(struct async_opaque_reply) + len, M_TEMP, M_NOWAIT | M_ZERO));
	if (r == nullptr) {
		log(LOG_ERR, "%s: couldn't allocate memory for reply\n", "rts_async_opaque_pfe_msg_reply");
		return;
	}
	r->status = head.status;
	r->len = (uint16_t)len;
	memcpy(r->data, reply + sizeof(head), len);
	r->next = q->head;
	q->head = r;
	q->total += pad4(len);
}

void rts_async_opaque_replies_free(struct async_opaque_replies *q)
{
	while (struct async_opaque_reply *r = q->head) {
		q->head = r->next;
		free(r, M_TEMP);
	}
	q->total = 0;
}

uint32_t rts_async_opaque_reply_list_mput(uint8_t *msg, uint8_t op, uint32_t seq, uint8_t subtype,
    const struct async_opaque_replies *q)
{
	uint32_t total = ASYNC_OPAQUE_HDRLEN + ASYNC_OPAQUE_REPLY_HDRLEN + q->total;
	memset(msg, 0, total);
	struct async_opaque_msg h = {};
	h.version = ASYNC_OPAQUE_VERSION;
	h.type = RTS_TYPE_ASYNC_OPAQUE;
	h.op = op;
	h.len = total;
	h.seq = seq;
	h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	h.subtype = subtype;
	h.data_len = ASYNC_OPAQUE_REPLY_HDRLEN + q->total;
	memcpy(msg, &h, sizeof(h));
	uint8_t status = 0;
	uint32_t at = ASYNC_OPAQUE_HDRLEN + ASYNC_OPAQUE_REPLY_HDRLEN;
	for (const struct async_opaque_reply *r = q->head; r != nullptr; r = r->next) {
		if (r->status == 2 || (r->status == 1 && status != 2))
			status = r->status;
		if (at + r->len > total)
			break;
		memcpy(msg + at, r->data, r->len);
		at += pad4(r->len);
	}
	msg[ASYNC_OPAQUE_HDRLEN + offsetof(struct async_opaque_head, status)] = status;
	return at;
}

// ---- message type 80 ----

int rts_wsrmproc(struct mbuf *, struct mbuf **, routecb_t *) { return EOPNOTSUPP; }
int rts_wsrregister(int, void *, void *) { return 1; }
void rts_wsrreport(void) {}
void rts_wsrreporter(void) {}
int rts_wsrsetevents(void) { return EOPNOTSUPP; }

namespace {

int topic_async_opaque_register(int unregister, struct rts_topic_list *list)
{
	return rts_async_opaque_register(unregister, rts_async_opaque_reporter, list);
}

void rts_async_opaque_init(void *)
{
	rts_msgproc_register(RTS_TYPE_ASYNC_OPAQUE, rts_async_opaqueproc);
	rts_msgproc_register(RTS_TYPE_WSR, rts_wsrmproc);
	rts_topic_register[RTS_TOPIC_ASYNC_OPAQUE] = topic_async_opaque_register;
}

} // namespace

SYSINIT(rts_async_opaque, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_async_opaque_init, nullptr);
