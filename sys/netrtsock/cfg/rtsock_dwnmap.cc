// The forwarding-engine down map for daemons (type 81): a next-hop
// database probe handed to the peer manager for one engine, and its answer,
// which comes later and goes to the requesting socket alone.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

namespace {

// The engine's reply as the peer manager hands it over (host order).
constexpr uint32_t REPLY_COUNT = offsetof(struct pfe_dwn_map_reply, count);
constexpr uint32_t REPLY_TRAILING = offsetof(struct pfe_dwn_map_reply, h6);
constexpr uint32_t REPLY_PER_PATH = offsetof(struct pfe_dwn_map_reply, words);
constexpr uint32_t REPLY_IDS = sizeof(struct pfe_dwn_map_reply);

} // namespace

int rts_pfe_dwn_map_proc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	uint32_t total = (uint32_t)m_length(m, nullptr);
	uint8_t h[RTS_DWNMAP_PULL] = {};
	m_copydata(m, 0, (int)min(total, RTS_DWNMAP_PULL), h);
	if (total < RTS_DWNMAP_HDRLEN)
		return EMSGSIZE;
	uint32_t varlen = le16dec(h + RTS_DWNMAP_VARLEN);
	if (varlen == 0)
		return EINVAL;
	// The probe the length names must be in the message.
	if (RTS_DWNMAP_HDRLEN + varlen > total)
		return EMSGSIZE;
	uint8_t op = h[RTS_HDR_OP];
	if (op != RTS_DWNMAP_OP_GET)
		return EOPNOTSUPP;
	uint32_t src = le32dec(h + RTS_DWNMAP_SRC_IFL);
	if (ifl_get_by_index(src) == nullptr) {
		log(LOG_INFO, "%s: Invalid src iflindex (%d) provided\n", "rts_pfe_dwn_map_proc", (int)src);
		return EINVAL;
	}
	if (rts_services.pfe_dwn_map_submit == nullptr)
		return EHOSTUNREACH;
	auto *msg = static_cast<uint8_t *>(malloc(total, M_TEMP, M_WAITOK));
	if (msg == nullptr)
		return ENOMEM;
	m_copydata(m, 0, (int)total, msg);
	int error;
	{
		req_scope scope(rtcb, RTS_TYPE_DWNMAP, op, nullptr);
		error = rts_services.pfe_dwn_map_submit(le32dec(h + RTS_DWNMAP_ADDR), msg, total, varlen,
		    le32dec(h + RTS_DWNMAP_VALUE));
	}
	free(msg, M_TEMP);
	return error;
}

void rts_pfe_dwn_map_send_rsp(uint32_t value, routecb_t *rtcb, int status, const uint8_t *reply, uint32_t len)
{
	if (rtcb == nullptr || rtcb->rtcb_socket == nullptr)
		return;
	uint32_t count = 0, trailing = 0, per_path = 0;
	if (reply != nullptr) {
		if (len < REPLY_IDS)
			return;
		count = le16dec(reply + REPLY_COUNT);
		trailing = le16dec(reply + REPLY_TRAILING);
		per_path = reply[REPLY_PER_PATH];
		// The ids and trailing bytes the reply counts must all be in it.
		if (REPLY_IDS + 4ull * count * per_path + trailing > len)
			return;
		// The body's length is a 16-bit word: an answer past it is
		// refused rather than cut.
		if (4ull + 84ull * count + trailing > 0xffff) {
			reply = nullptr;
			status = EMSGSIZE;
			count = trailing = 0;
		}
	}
	uint32_t body = reply != nullptr ? 4 + (uint32_t)sizeof(struct rts_dwnmap_entry) * count + trailing : 0;
	uint32_t size = RTS_DWNMAP_HDRLEN + body;
	struct mbuf *m = rts_getbuf((int)size, nullptr, 0);
	if (m == nullptr) {
		log(LOG_DEBUG, "%s: Failed to get rts buf\n", "rts_pfe_dwn_map_send_rsp");
		return;
	}
	auto *b = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		m_freem(m);
		return;
	}
	sm_header(b, 0, RTS_DWNMAP_VERSION, RTS_TYPE_DWNMAP, RTS_DWNMAP_OP_GET, 0, size, 0, RTS_DWNMAP_HDRLEN);
	b[RTS_DWNMAP_STATUS] = (uint8_t)status;
	le32enc(b + RTS_DWNMAP_VALUE, value);
	le16enc(b + RTS_DWNMAP_VARLEN, (uint16_t)body);
	if (reply != nullptr) {
		log(LOG_DEBUG, "%s: request_id %d, num_nh_id %d, nh_per_path %d\n", "rts_pfe_dwn_mapmput",
		    (int)le32dec(reply), (int)count, (int)per_path);
		le16enc(b + RTS_DWNMAP_COUNT, (uint16_t)count);
		le16enc(b + RTS_DWNMAP_TRAILING, (uint16_t)trailing);
		uint32_t ids[2];
		for (uint32_t i = 0; i < count; i++) {
			struct rts_dwnmap_entry e;
			memset(&e, 0, sizeof(e));
			e.key = 0xffff;
			uint32_t n = per_path < 2 ? per_path : 2;
			for (uint32_t k = 0; k < n; k++)
				ids[k] = le32dec(reply + REPLY_IDS + 4 * (i * per_path + k));
			if (n != 0 && rts_services.pfe_dwn_map_fill != nullptr)
				rts_services.pfe_dwn_map_fill(ids, (uint8_t)n, &e);
			memcpy(b + RTS_DWNMAP_ENTRIES + sizeof(e) * i, &e, sizeof(e));
		}
		memcpy(b + RTS_DWNMAP_ENTRIES + sizeof(struct rts_dwnmap_entry) * count,
		    reply + REPLY_IDS + 4 * count * per_path, trailing);
	}
	m_copyback(m, 0, (int)size, b);
	free(b, M_TEMP);
	sm_append_later(rtcb->rtcb_socket, m);
}

// The down-map topic's listener table only records that the topic has
// subscribers: answers go to the requesting socket alone.
int rts_pfe_dwn_map_listeners;   // Giant

namespace {

using dwnmap_listener = rts_listener<rts_dwnmap_fn>;
dwnmap_listener rts_pfe_dwn_map_reporters[RTS_MAX_LISTENERS];   // Giant

int topic_dwnmap_register(int unregister, struct rts_topic_list *list)
{
	return rts_pfe_dwn_map_register(unregister, nullptr, list);
}

} // namespace

int rts_pfe_dwn_map_register(int unregister, rts_dwnmap_fn *cb, void *arg)
{
	return rts_listener_register(rts_pfe_dwn_map_reporters, &rts_pfe_dwn_map_listeners, unregister, cb, arg);
}

void rts_pfe_dwn_map_delete_listener(routecb_t *rtcb)
{
	if (rts_services.pfe_dwn_map_drop != nullptr)
		rts_services.pfe_dwn_map_drop(rtcb);
}

namespace {

void rts_dwnmap_init(void *)
{
	rts_msgproc_register(RTS_TYPE_DWNMAP, rts_pfe_dwn_map_proc);
	rts_topic_register[RTS_TOPIC_DWNMAP] = topic_dwnmap_register;
}

} // namespace

SYSINIT(rts_dwnmap, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_dwnmap_init, nullptr);
