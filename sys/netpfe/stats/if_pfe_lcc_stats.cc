// The line-card chassis relays of a daemon's statistics request: the
// request message as it came, copied to every routing engine that takes
// it, stamped so that the far side serves it as a relay request of its
// own and answers with a close message, which the request then waits for.
// A chassis without line-card chassis has no such taker: nothing is sent.
//
// Locks: Giant, in the daemon's thread inside its routing-socket request.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The close message each relaying engine ends its relay request with.
constexpr uint16_t RE_MSG_TYPE = 20, RE_MSG_CLOSE = 7;
constexpr uint16_t RELAY_FLAGS = 3;      // asynchronous, relay request

struct lcc_relay {
	const char *name;
	uint16_t subtype;
	uint32_t id_at, flags_at;
	bool flags32;             // the flags word is 32 bits wide
	bool clear_to_get;        // a clear is relayed as a get
	int32_t be32_at;          // a 32-bit field turned to network order, -1 none
};

constexpr lcc_relay ifd_relay = { "if_msg_ifd_lcc_stats", 136, RTS_IFDSM_RELAY_ID, RTS_IFDSM_RELAY_FLAGS, false,
	true, -1 };
constexpr lcc_relay ifl_relay = { "if_msg_ifl_lcc_stats", 137, RTS_IFLSM_RELAY_ID, RTS_IFLSM_RELAY_FLAGS, false,
	true, -1 };
constexpr lcc_relay iff_relay = { "if_msg_iff_lcc_stats", 228, RTS_IFFSM_RELAY_ID, RTS_IFFSM_RELAY_FLAGS, false,
	true, -1 };
constexpr lcc_relay alarm_relay = { "if_msg_ifdalarm_lcc_stats", 203, RTS_IFDALM_RELAY_ID, RTS_IFDALM_RELAY_FLAGS,
	false, false, -1 };
constexpr lcc_relay macstats_relay = { "if_msg_macstats_lcc_stats", 144, RTS_MACSM_RELAY_ID, RTS_MACSM_RELAY_FLAGS,
	false, false, -1 };
constexpr lcc_relay macdb_relay = { "if_msg_macdb_lcc_stats", 143, RTS_MACDB_RELAY_ID, RTS_MACDB_RELAY_FLAGS, true,
	false, (int32_t)RTS_MACDB_IFL_INDEX };

// The request message this thread serves; only routing-socket requests
// are relayed (asked for once there is an engine to relay to).
struct mbuf *current_request(void)
{
	routecb_t *cb = current_rtcb;
	struct mbuf *m = cb != nullptr ? cb->rtcb_request : nullptr;
	if (cb == nullptr || m == nullptr || curthread->td_intr_nesting_level != 0)
		panic("Assertion %s (file %s, line %d) failed!", "req && m", __FILE__, __LINE__);
	return m;
}

int relay(const lcc_relay &r, struct ifd_t *ifd, struct rts_ifstate *record, struct pfestat_req *req)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	uint32_t bits = pfe_stat_get_max_peer();
	struct pfestat_mask mask;
	pfestat_mask_init(&mask, bits > 64 ? bits : 64);
	if (int e = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_IFM, r.subtype, 255, 0, &mask, record))
		return e;
	// Engines that take every IF-management subtype serve no relay
	// request and send no close message: only the line-card chassis'
	// routing engines are asked.
	for (uint32_t i = 0; i < mask.nbits; i++) {
		struct pfe_peer_t *p = pfe_listeners != nullptr && i < max_listeners ? pfe_listeners[i] : nullptr;
		if (pfestat_mask_test(&mask, i) && (p == nullptr || p->pfe_type != PFE_PEER_TYPE_LCC_RE))
			pfestat_mask_clear(&mask, i);
	}
	if (pfestat_mask_empty(&mask))
		return 0;
	struct mbuf *m = current_request();
	// The message may come in several buffers: it is copied out whole.
	const uint32_t len = (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len : (uint32_t)m->m_len;
	const uint32_t flags_end = r.flags_at + (r.flags32 ? 4u : 2u);
	const uint32_t need = r.be32_at >= 0 && (uint32_t)r.be32_at + 4 > flags_end ? (uint32_t)r.be32_at + 4 : flags_end;
	// Too short to stamp: no relay request can be made of it.
	if (len < need || len < RTS_HDR_OP + 1u || len > 0xffff)
		return EINVAL;
	if (int e = peer_stats_writeable(&mask))
		return e == EAGAIN ? ENOMEM : e;
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(IPC_MSG_TYPE_IFM, r.subtype, len, 255, &mask));
	if (b == nullptr)
		return ENOMEM;
	if (m_copydata_nopanic(m, 0, (int)len, b) != 0) {
		peer_free_ipc(b);
		return EINVAL;
	}
	le16enc(b + r.id_at, req->id);
	if (r.flags32)
		le32enc(b + r.flags_at, RELAY_FLAGS);
	else
		le16enc(b + r.flags_at, RELAY_FLAGS);
	if (r.clear_to_get && b[RTS_HDR_OP] == RTM_CLEAR)
		b[RTS_HDR_OP] = RTM_GET;
	if (r.be32_at >= 0)
		be32enc(b + r.be32_at, le32dec(b + r.be32_at));
	if (int e = peer_send_multi(&mask, b))
		return e;
	if (int e = peer_flush_multi(&mask))
		return e;
	return pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_CLOSE, 0, mask);
}

void trace_dev(const lcc_relay &r, struct ifd_t *ifd)
{
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & 1))
		log(LOG_DEBUG, "%s(%s #%d)\n", r.name, ifd->ifd_name, (int)ifd->ifd_index);
}

struct rts_ifstate *ifstate_of(void *p) { return static_cast<struct rts_ifstate *>(p); }

} // namespace

int if_msg_ifdalarm_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	trace_dev(alarm_relay, ifd);
	return relay(alarm_relay, ifd, ifd != nullptr ? ifstate_of(ifd->ifd_ifstate) : nullptr, req);
}

int if_msg_ifd_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	trace_dev(ifd_relay, ifd);
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// An alarm request asks for the alarm relay.
	// (with nobody to ask, no request is needed: relay() sees to that)
	routecb_t *cb = current_rtcb;
	uint8_t type = 0;
	if (cb != nullptr && cb->rtcb_request != nullptr &&
	    m_copydata_nopanic(cb->rtcb_request, RTS_HDR_TYPE, 1, &type) == 0 && type == RTS_TYPE_IFDALM)
		return relay(alarm_relay, ifd, ifstate_of(ifd->ifd_ifstate), req);
	return relay(ifd_relay, ifd, ifstate_of(ifd->ifd_ifstate), req);
}

int if_msg_macstats_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	trace_dev(macstats_relay, ifd);
	return relay(macstats_relay, ifd, ifd != nullptr ? ifstate_of(ifd->ifd_ifstate) : nullptr, req);
}

int if_msg_macdb_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	trace_dev(macdb_relay, ifd);
	return relay(macdb_relay, ifd, ifd != nullptr ? ifstate_of(ifd->ifd_ifstate) : nullptr, req);
}

int if_msg_ifl_lcc_stats(struct ifl_t *ifl, struct pfestat_req *req)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	trace_dev(ifl_relay, ifd);
	return relay(ifl_relay, ifd, ifl != nullptr ? ifstate_of(ifl->ifl_ifstate) : nullptr, req);
}

int if_msg_iff_lcc_stats(struct iff_t *iff, struct pfestat_req *req)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & 1))
		log(LOG_DEBUG, "%s(%s #%d ifl %d.%d)\n", iff_relay.name, ifd->ifd_name, (int)ifd->ifd_index,
		    (int)ifl->ifl_index, (int)ifl->ifl_subunit);
	return relay(iff_relay, ifd, iff != nullptr ? ifstate_of(iff->iff_ifstate) : nullptr, req);
}
