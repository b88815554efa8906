// A VPLS family's statistics: the engines' counters, summed over the
// engines that hold the family (and relayed to the line-card chassis),
// and the family's own auxiliary counters as the reply's extension.
//
// Locks: Giant, in the daemon's thread; the read sleeps for the replies.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netbridge/vpls.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t REQ_SIZE =
    sizeof(struct iff_stats_req) > IFF_PFESTAT_REQ_MIN ? sizeof(struct iff_stats_req) : IFF_PFESTAT_REQ_MIN;
constexpr int KIND_GET = 4, KIND_GETNEXT = 5;

} // namespace

int vpls_get_iff_pfe_stats(struct iff_t *iff, int kind, struct iff_allstats *out)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	struct pfestat_req *req;
	if (iff_pfestat_req_pending(iff, &req) == 0) {
		if (int error = iff_pfestat_req_alloc(&req, REQ_SIZE, iff))
			return error;
		int error = if_msg_iff_stats(iff, is_aggregate_ether_ifl(ifl) ? 1 : 0, req);
		if (error == 0)
			error = if_msg_iff_lcc_stats(iff, req);
		if (error != 0) {
			iff_pfestat_req_free(req);
			// only VPLS families are counted by the engines
			return error < 0 ? EOPNOTSUPP : error;
		}
	}
	int error = iff_pfestat_req_wait(iff, "iffstat", req);
	if (error == ENOENT || error == EAGAIN)
		return error;
	if (error != 0 && ifl->ifl_dev != nullptr && (if_pfe_trace_flags(ifl->ifl_dev) & 1))
		log(LOG_DEBUG, "%s: timed out\n", "vpls_get_iff_pfe_stats");
	if ((kind != KIND_GET && kind != KIND_GETNEXT) || out == nullptr)
		return 0;
	if (iff->iff_rpf_stats[0] != nullptr)
		memcpy(out->counters, iff->iff_rpf_stats[0], sizeof(out->counters));
	uint32_t aux[3] = {};
	(void)vpls_iff_aux_stats_get(iff, aux);
	if (iff->iff_stats_ext == nullptr)
		iff->iff_stats_ext = static_cast<uint8_t *>(malloc(sizeof(struct vpls_iff_stats_ext), M_IFFAMILY,
		    M_NOWAIT | M_ZERO));
	if (iff->iff_stats_ext == nullptr)
		return 0;
	struct vpls_iff_stats_ext ext = { 0, sizeof(ext), { aux[0], aux[1], aux[2] } };
	memcpy(iff->iff_stats_ext, &ext, sizeof(ext));
	out->var = iff->iff_stats_ext;
	out->var_len = (uint16_t)(out->var_len + sizeof(ext));
	return 0;
}
