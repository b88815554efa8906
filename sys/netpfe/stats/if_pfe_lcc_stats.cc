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
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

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
	struct pfestat_mask mask;
	if (int e = pfestat_lcc_targets(IPC_MSG_TYPE_IFM, r.subtype, 255, 0, record, &mask))
		return e;
	if (pfestat_mask_empty(&mask))
		return 0;
	const struct pfestat_lcc_copy c = { IPC_MSG_TYPE_IFM, r.subtype, r.id_at, r.flags_at, r.flags32, r.clear_to_get,
		r.be32_at };
	if (int e = pfestat_lcc_copy_send(&c, current_request(), req->id, &mask))
		return e;
	return pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, mask);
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
