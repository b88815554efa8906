// Circuit statistics: the read of a DLCI, its request to the engines and
// their replies. A reply is untrusted: it is added in only when it fits its
// message, names a circuit read of the same unit and circuit, and comes
// from an engine that still owes that read a reply.
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/netpfe/stats/pfestat_lcc.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

static_assert(sizeof(struct if_vc_counters) == IFVC_STATS_BYTES);

namespace {

constexpr uint32_t IFSTAT_KERNEL_KIND = 1;

// The circuit by the number it is kept under on its unit, as the engines'
// replies name it.
struct ifvc_t *ifvc_again(uint32_t ifl_index, uint32_t gen, uint32_t ident)
{
	struct ifl_t *ifl = ifl_again(ifl_index, gen);
	return ifl != nullptr ? ifvc_find(ifl, ident) : nullptr;
}

// Once every engine answered, the circuit found again takes the sums.
void ifvc_req_complete(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
	struct ifvc_t *vc = ifvc_again(r->ifl_index, r->ifl_gen, r->ident);
	if (vc != nullptr)
		if_msg_ifvc_stats_post_process(vc, &r->acc);
}

void ifvc_req_destroy(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
	struct ifvc_t *vc = ifvc_again(r->ifl_index, r->ifl_gen, r->ident);
	if (vc != nullptr && vc->ifvc_pending == req)
		vc->ifvc_pending = nullptr;
}

} // namespace

namespace {

void add_counts(struct if_vc_counters *to, const struct if_vc_counters &from)
{
	to->ibytes += from.ibytes;
	to->obytes += from.obytes;
	to->ipackets += from.ipackets;
	to->opackets += from.opackets;
}

// The engine's slot takes its latest counters of the circuit.
void if_pfe_ifvc_stats_platform_reply(struct ifvc_t *vc, int slot, const struct if_vc_counters &c)
{
	auto *p = static_cast<struct if_vc_peer_slots *>(vc->ifvc_stats[IFVC_ST_PEERS]);
	if (p == nullptr) {
		uint32_t n = pfe_stat_get_max_peer() > 64 ? pfe_stat_get_max_peer() : 64;
		p = static_cast<struct if_vc_peer_slots *>(
		    malloc(sizeof(*p) + n * sizeof(p->slot[0]), M_IFSTAT, M_NOWAIT | M_ZERO));
		if (p == nullptr)
			return;
		p->n = n;
		vc->ifvc_stats[IFVC_ST_PEERS] = p;
	}
	if ((uint32_t)slot < p->n)
		p->slot[slot] = c;
}

} // namespace

void ifvc_stats_platform_save(void *arg, struct ifvc_t *vc)
{
	const uint32_t slot = *static_cast<const uint32_t *>(arg);
	auto *p = static_cast<struct if_vc_peer_slots *>(vc->ifvc_stats[IFVC_ST_PEERS]);
	if (p == nullptr || slot >= p->n)
		return;
	if (vc->ifvc_stats[IFVC_ST_RESIDUAL] == nullptr)
		vc->ifvc_stats[IFVC_ST_RESIDUAL] = malloc(IFVC_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO);
	if (auto *res = static_cast<struct if_vc_counters *>(vc->ifvc_stats[IFVC_ST_RESIDUAL]))
		add_counts(res, p->slot[slot]);
	bzero(&p->slot[slot], sizeof(p->slot[slot]));
}

const struct pfestat_ops ifvc_stats_ops = { nullptr, ifvc_req_complete, nullptr, ifvc_req_destroy };

int if_msg_ifvc_stats(struct ifl_t *ifl, struct ifvc_t *ifvc, uint32_t ident, struct pfestat_req *req)
{
	if (ifl == nullptr || ifvc == nullptr || req == nullptr)
		return EINVAL;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr)
		return EINVAL;
	if (if_pfe_trace_flags(ifd) & 1)
		log(LOG_DEBUG, "if_msg_ifvc_stats(%u) ifvc_index(%d)\n", ifl->ifl_index, (int)ident);
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct if_msg_ifvc_stats_req b = {};
	be32enc(&b.ifl_index, ifl->ifl_index);
	be32enc(&b.ident, ident);
	be16enc(&b.req_id, req->id);
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), IF_MSG_IFVC_STATS, 255, 0, &b,
	    sizeof(b), req, 0);
}

void if_msg_ifvc_stats_post_process(struct ifvc_t *vc, const struct if_vc_counters *sums)
{
	// No memory: the circuit keeps what it showed before.
	if (vc->ifvc_stats[0] == nullptr &&
	    (vc->ifvc_stats[0] = malloc(IFVC_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return;
	memcpy(vc->ifvc_stats[0], sums, sizeof(*sums));
}

int ifvc_pfestat_req_pending(struct ifvc_t *ifvc, struct pfestat_req **req)
{
	return if_pfestat_req_pending(ifvc->ifvc_pending, req);
}

int ifvc_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifl_t *ifl, uint32_t ident)
{
	*out = nullptr;
	if (size < IFVC_PFESTAT_REQ_MIN || size < sizeof(struct ifvc_stats_req))
		return EINVAL;
	struct pfestat_info info = { 0, 0, RTS_TYPE_IFVC, IFSTAT_PFE };
	struct pfestat_req *req = pfestat_req_create(size, &info, &ifvc_stats_ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
	r->ifl_index = ifl->ifl_index;
	r->ifl_gen = ifl->ifl_gen;
	r->ident = ident;
	*out = req;
	return 0;
}

int ifvc_pfestat_req_wait(struct ifvc_t *ifvc, struct pfestat_req *req)
{
	auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
	const uint32_t index = r->ifl_index, gen = r->ifl_gen, ident = r->ident;
	ifvc->ifvc_pending = req;
	pfestat_req_ref(req);
	int error = pfestat_req_wait(req);
	pfestat_req_unref(req);
	return ifvc_again(index, gen, ident) != ifvc ? ENOENT : error;
}

void ifvc_pfestat_req_free(struct pfestat_req *req) { pfestat_req_destroy(req); }

int if_pfe_vcstats(struct ifl_t *ifl, int, struct ifvc_t *ifvc, uint32_t, uint32_t ident)
{
	if (ifl == nullptr || ifvc == nullptr)
		return EINVAL;
	// A second reader joins the read in flight.
	struct pfestat_req *req;
	int error = 0;
	if (ifvc_pfestat_req_pending(ifvc, &req) == 0) {
		constexpr uint32_t size = sizeof(struct ifvc_stats_req) > IFVC_PFESTAT_REQ_MIN ? sizeof(struct ifvc_stats_req)
		                                                                                   : IFVC_PFESTAT_REQ_MIN;
		if ((error = ifvc_pfestat_req_alloc(&req, size, ifl, ident)) != 0)
			return error;
		auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
		// A read starts at what departed engines counted.
		if (const auto *res = static_cast<const struct if_vc_counters *>(ifvc->ifvc_stats[IFVC_ST_RESIDUAL]))
			add_counts(&r->acc, *res);
		r->acc.flags = IFVC_COUNTERS_MERGED;
		if ((error = if_msg_ifvc_stats(ifl, ifvc, ident, req)) != 0 ||
		    (error = if_msg_ifvc_lcc_stats(ifvc, req)) != 0) {
			ifvc_pfestat_req_free(req);
			return error;
		}
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	const bool traced = (if_pfe_trace_flags(ifd) & 1) != 0;
	error = ifvc_pfestat_req_wait(ifvc, req);
	if (error == ENOENT || error == EAGAIN)
		return error;
	if (error != 0 && traced)
		log(LOG_DEBUG, "if_pfe_ifvcstat: timed out\n");
	return 0;
}

int if_pfe_fr_dlcistats(struct ifl_t *ifl, int op, struct ifvc_t *ifvc, uint32_t kind)
{
	if (ifl == nullptr || ifvc == nullptr)
		return EINVAL;
	if (kind == IFSTAT_KERNEL_KIND || (ifvc->ifvc_flags & FR_VC_MULTICAST) || (ifl->ifl_flags & FR_IFL_P2P))
		return 0;
	// The whole DLCI, as the circuit is kept: the first two octets' ten
	// bits name no circuit of a three- or four-octet address.
	int error = if_pfe_vcstats(ifl, 0, ifvc, 0, ifvc->ifvc_num);
	if (error != 0 || op != IFR_CLEAR)
		return error;
	if (ifvc->ifvc_stats[0] == nullptr)
		return 0;
	if (ifvc->ifvc_stats[1] == nullptr &&
	    (ifvc->ifvc_stats[1] = malloc(IFVC_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	memcpy(ifvc->ifvc_stats[1], ifvc->ifvc_stats[0], IFVC_STATS_BYTES);
	return 0;
}

int if_pfe_msg_ifvc_stats(struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFVC_STATS;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || pfe_index_to_peer(slot) == nullptr)
		return if_pfe_stats_drop(EINVAL, ST, slot, 0, "no such unit or peer");
	struct if_msg_ifvc_stats_reply m;
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return if_pfe_stats_drop(EINVAL, ST, slot, ifl->ifl_index, "shorter than its body");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	const uint32_t ident = be32dec(&m.ident);
	struct ifvc_t *vc = ifvc_find(ifl, ident);
	if (vc == nullptr)
		return if_pfe_stats_drop(EINVAL, ST, slot, ifl->ifl_index, "no such circuit");
	int error = 0;
	struct pfestat_req *req =
	    if_pfe_stats_reply_req(be16dec(&m.req_id), &ifvc_stats_ops, ST, 0, slot, ifl->ifl_index, &error, ifl->ifl_dev,
	        "%s: IF_MSG_IFVP_STATS Could not get req for id=%d ifdname=%s ifd_index=%d\n");
	if (req == nullptr)
		return error;
	auto *r = reinterpret_cast<struct ifvc_stats_req *>(req);
	if (r->ifl_index != ifl->ifl_index || r->ifl_gen != ifl->ifl_gen || r->ident != ident)
		return if_pfe_stats_drop(EINVAL, ST, slot, ifl->ifl_index, "request of another circuit");
	struct if_vc_counters c = {};
	c.ibytes = be64dec(&m.ibytes);
	c.ipackets = be64dec(&m.ipackets);
	c.obytes = be64dec(&m.obytes);
	c.opackets = be64dec(&m.opackets);
	add_counts(&r->acc, c);
	r->acc.flags |= IFVC_COUNTERS_MERGED;
	if_pfe_ifvc_stats_platform_reply(vc, slot, c);
	return pfestat_req_receive(req, 0, msg, slot);
}

struct fr_lmi_counters *if_pfe_lmi_stats(struct ifd_t *ifd, int op)
{
	// A link-38 device keeps no LMI of its own.
	if (ifd == nullptr || ifd->ifd_media.ifm_link == IF_LINK_NO_LMI || ifd->ifd_fr == nullptr ||
	    ifd->ifd_fr->ka == nullptr)
		return nullptr;
	if (op == IFR_CLEAR) {
		bzero(&ifd->ifd_fr->ka->c, sizeof(ifd->ifd_fr->ka->c));
		return nullptr;
	}
	return &ifd->ifd_fr->ka->c;
}
