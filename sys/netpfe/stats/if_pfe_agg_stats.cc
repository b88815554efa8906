// Bundle unit counters by engine: the residual tree of each bundle unit,
// what an engine's reply leaves in it, and what a departing engine's entry
// leaves in the unit's residual.
#include "sys/netpfe/stats/if_pfe_agg_stats.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

bool if_pfe_platform_peer_stats = true;

namespace {

using entry_t = struct if_pfe_aggr_ifl_ifstats;

const entry_t *as_entry(const void *p) { return static_cast<const entry_t *>(p); }

const char *unit_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// The card's TNP address: engines of one card share an entry, so one that
// comes back goes on where the card left off.
uint32_t peer_key(const struct pfe_peer_t *peer) { return peer->pfe_mgmt_addr; }

} // namespace

int if_pfe_aggr_ifl_ifstats_comp(const struct avlt_entry *e, const void *key)
{
	uint32_t a = as_entry(key)->key, b = as_entry(e)->key;
	return a < b ? -1 : a > b ? 1 : 0;
}

void if_pfe_aggr_ifl_ifstats_copy(struct avlt_entry *e, const void *key, void *)
{
	auto *d = reinterpret_cast<entry_t *>(e);
	const entry_t *s = as_entry(key);
	d->key = s->key;
	d->ipackets = s->ipackets;
	d->ibytes = s->ibytes;
	d->opackets = s->opackets;
	d->obytes = s->obytes;
}

struct avlt_entry *if_pfe_aggr_ifl_ifstats_alloc(void *)
{
	return static_cast<struct avlt_entry *>(malloc(sizeof(entry_t), M_IFSTAT, M_NOWAIT | M_ZERO));
}

void if_pfe_aggr_ifl_ifstats_free(struct avlt_entry *e, void *) { free(e, M_IFSTAT); }

void if_pfe_aggr_ifl_ifstats_init(struct avlt_desc *d)
{
	d->compare = if_pfe_aggr_ifl_ifstats_comp;
	d->fill = if_pfe_aggr_ifl_ifstats_copy;
	d->allocate = if_pfe_aggr_ifl_ifstats_alloc;
	d->release = if_pfe_aggr_ifl_ifstats_free;
}

struct avlt_desc **if_pfe_agg_get_stats_addr(struct ifl_t *unit)
{
	if (unit == nullptr)
		return nullptr;
	if (ifl_is_stacked(unit)) {
		log(LOG_ERR, "%s: %s\n", "if_pfe_agg_get_stats_addr", "!ifl_is_stacked(ifl)");
		return nullptr;
	}
	// The bundle record is the unit configuration's: made with the unit,
	// gone with it.
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	return b != nullptr ? &b->stats : nullptr;
}

struct avlt_desc **if_pfe_ae_get_stats_addr(struct ifl_t *unit) { return if_pfe_agg_get_stats_addr(unit); }

struct avlt_desc **if_pfe_aggr_get_stats_addr(struct ifl_t *unit, void *)
{
	struct ifd_t *d = unit != nullptr ? unit->ifl_dev : nullptr;
	uint16_t pt = d != nullptr ? d->ifd_media.ifm_porttype : 0;
	if (d != nullptr && (pt == 29 || pt == 187))
		return if_pfe_ae_get_stats_addr(unit);
	if (d != nullptr && is_aggregate_ifl(unit))
		return if_pfe_agg_get_stats_addr(unit);
	log(LOG_ERR, "%s: stats_addr not found for ifl %s\n", "if_pfe_aggr_get_stats_addr", unit_name(unit));
	return nullptr;
}

struct if_pfe_aggr_ifl_ifstats *if_pfe_aggr_get_residual_src(struct ifl_t *unit, struct pfe_peer_t *peer)
{
	if (unit == nullptr || peer == nullptr || ifl_is_stacked(unit))
		return nullptr;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || b->stats == nullptr)
		return nullptr;
	entry_t key = {};
	key.key = peer_key(peer);
	return reinterpret_cast<entry_t *>(avlt_lookup_entry(b->stats, &key));
}

int if_pfe_agg_stats_handle(int slot, struct ifl_t *unit, const struct if_msg_agg_ifl_stats_reply *reply)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (!if_pfe_platform_peer_stats || peer == nullptr || unit == nullptr || reply == nullptr ||
	    !peertype_is_capab(peer->pfe_type, PEERTYPE_CAP_AGG_STATS))
		return 0;
	struct avlt_desc **root = if_pfe_aggr_get_stats_addr(unit, nullptr);
	if (root == nullptr)
		return ENOENT;
	if (*root == nullptr && (*root = avlt_init_desc(if_pfe_aggr_ifl_ifstats_init)) == nullptr)
		return ENOMEM;
	entry_t key = {};
	key.key = peer_key(peer);
	key.ipackets = reply->ipackets;
	key.ibytes = reply->ibytes;
	key.opackets = reply->opackets;
	key.obytes = reply->obytes;
	avlt_lookup_and_add_entry(*root, &key);
	return avlt_lookup_entry(*root, &key) != nullptr ? 0 : ENOMEM;
}

void if_pfe_agg_stats_free(struct avlt_desc **root)
{
	if (*root == nullptr)
		return;
	avlt_remove_all_entries(*root);
	free(*root, M_IFSTAT);
	*root = nullptr;
}

bool if_pfe_aggr_ifl_store_residual_stats(struct pfe_peer_t *peer, struct ifl_t *unit)
{
	if (unit == nullptr || ifl_is_stacked(unit))
		return false;
	entry_t *src = if_pfe_aggr_get_residual_src(unit, peer);
	if (src == nullptr)
		return false;
	// A residual not made yet is made now: the engine's share is not lost.
	struct if_traffic_rec *res = if_pfe_ifl_residual_get(unit);
	if (res != nullptr) {
		res->ipackets += src->ipackets;
		res->ibytes += src->ibytes;
		res->opackets += src->opackets;
		res->obytes += src->obytes;
	}
	// Kept once: a second save of the engine, or its slot, adds nothing.
	src->ipackets = src->ibytes = src->opackets = src->obytes = 0;
	return true;
}

// ---- container and redundant logical-tunnel bundles ----

namespace {

// The bundle read of a generic unit: "Ae get info" to every engine that
// holds the unit; the unit's own request follows (if_pfe_ifl_read), then
// the line-card chassis relay.
int agg_send(struct ifd_t *bundle, struct ifl_t *unit, struct pfestat_req *req)
{
	if (struct ae_abs_stats *set = if_pfe_ae_abs_get(unit))
		if_pfe_zero_tagg_stats_abs(set);
	int error = if_msg_agg_get_info(bundle, unit, req);
	return error != 0 ? error : if_msg_ifl_lcc_stats(unit, req);
}

int agg_req_alloc(struct pfestat_req **out, uint32_t size, struct ifl_t *unit, uint8_t kind)
{
	int error = ifl_ae_pfestat_req_alloc(out, size, unit, kind);
	if (error == 0)
		reinterpret_cast<struct ae_ifl_stats_req *>(*out)->generic = 1;
	return error;
}

} // namespace

bool ifd_is_agg_gen_bundle(const struct ifd_t *ifd)
{
	const struct if_pfe_driver *d = ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->driver : nullptr;
	return d != nullptr && (d == &if_pfe_ci_driver || d == &rlt_pfe_driver);
}

int if_pfe_agg_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st)
{
	if (bundle == nullptr || bundle->ifd_pfe == nullptr ||
	    (kind != IFSTAT_ALL && kind != IFSTAT_PFE && kind != IFSTAT_TRAFFIC))
		return -1;
	if (unit == nullptr || kind == IFSTAT_TRAFFIC || ifl_is_stacked(unit)) {
		// The area was sized when the daemon's read began; a device that
		// grew queues since would be written past it.
		if (unit == nullptr && op != IFR_CLEAR && st != nullptr && st->tlv != nullptr) {
			uint32_t need = if_pfe_get_tlv_stat_len(bundle);
			if (st->tlv_len < need) {
				log(LOG_CRIT, "Mismatch of allocated tlv_stat len(%d) and current pfe_tlv_len(%d) for IFD %s \n",
				    (int)st->tlv_len, (int)need, bundle->ifd_name);
				return -1;
			}
		}
		return if_pfe_ifd_statsop(bundle, op, unit, kind, st);
	}
	static const struct ifl_read_kind agg_kind = { AE_IFL_READ_SIZE, &ae_ifl_stats_ops, agg_send, "if_pfe_agg_iflstat",
		agg_req_alloc };
	return if_pfe_agg_unit_stat(bundle, op, unit, kind, st, &agg_kind);
}

int if_pfe_agg_ifdstat_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }

int if_pfe_agg_iflstat_ipc(struct ifd_t *, struct ifl_t *unit, const uint8_t *msg, int slot)
{
	if (pfe_msg_hdr(msg)->subtype != IF_MSG_AGG_GET_INFO)
		return 0;
	return if_pfe_agg_unit_reply(unit, msg, slot, true);
}
