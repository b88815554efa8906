// Enhanced LAG: while the next-hop optimisations are on, aggregated-Ethernet
// bundles are marked as they are made (as many as the debug count allows),
// and a member unit that joins a marked bundle stays inactive until every
// engine has read its family's activation notice; then its family takes
// the activation mark.
//
// Locks: Giant (the configuration path and the ifstate completions).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Two steps meet in the family's activation mark. A bundle is marked when it passes the feature
// switch and the debug limit. For a joining member, a record naming the unit and family is hung on
// the family's ifstate, peers consume it through their ifstate client, and its completion callback
// looks both up again before setting the mark. If the record cannot be placed, the mark is set at
// once.
MALLOC_DECLARE(M_IFSTATE);

int disable_lag_enhanced;
// Any negative value means no limit; 0 lets no bundle be marked.
int ae_count_lag_enhanced = -1;              // net.pfe.debug_ae_count_lag_enhanced
// Counts marks given since the last write of the sysctl, which sets it back to 0.
uint32_t ae_count_lag_enhanced_current;

int lag_enhanced_activated(void) { return vexa_nh_optimizations_enabled != 0 && disable_lag_enhanced == 0; }

void ae_lag_enhanced_mark(struct ifd_t *bundle)
{
	if (bundle == nullptr || !lag_enhanced_activated())
		return;
	// The sign test keeps -1 out of the unsigned compare. With a limit of 2, calls that find the
	// count at 0 and 1 mark their bundle, and the next finds 2 >= 2 and returns.
	if (ae_count_lag_enhanced >= 0 && ae_count_lag_enhanced_current >= (uint32_t)ae_count_lag_enhanced)
		return;
	ae_count_lag_enhanced_current++;
	bundle->ifd_agg_enh |= IFD_AGG_ENHANCED;
	log(LOG_DEBUG, "ifd %s is lag enhanced\n", bundle->ifd_name);
}

namespace {

const char *dev_name(const struct ifl_t *u) { return u->ifl_dev != nullptr ? u->ifl_dev->ifd_name : "?"; }

void activate(struct iff_t *f)
{
	// Set before iff_change so the announced family already carries the mark; count_links counts a
	// usable member as forwarding only with it.
	f->iff_flags |= IFF_F_LAG_ACTIVATED;
	iff_change(f);
}

int sysctl_debug_lag_enhanced(SYSCTL_HANDLER_ARGS)
{
	// Working on a copy leaves the limit and the count untouched by a plain read or a failed
	// write.
	int v = ae_count_lag_enhanced;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	ae_count_lag_enhanced = v < 0 ? -1 : v;
	// Bundles marked earlier keep their mark, so writing 2 allows two more.
	ae_count_lag_enhanced_current = 0;
	log(LOG_INFO, "Allowing %d lag enhanced ifds\n", ae_count_lag_enhanced);
	return 0;
}

} // namespace

void lag_enhanced_prepare_cifl_activation(struct rts_substruct_node *node, int, int deleted)
{
	const char *fn = "lag_enhanced_prepare_cifl_activation";
	if (deleted) {
		log(LOG_ERR, "lag enhanced %s: ciff deleted\n", fn);
		return;
	}
	// The cast holds only while node is the first member of lag_enh_subs.
	const auto *n = reinterpret_cast<const struct lag_enh_subs *>(node);
	struct ifl_t *unit = ifl_get_by_index(n->ifl_index);
	// An index can be reused while the notice is pending; the generation tells the original unit
	// from a successor.
	if (unit == nullptr || unit->ifl_gen != n->ifl_gen) {
		log(LOG_ERR, "lag enhanced %s: cifl %d not present or has different generation\n", fn, (int)n->ifl_index);
		return;
	}
	struct iff_t *f = unit->ifl_family;
	if (f == nullptr || f->iff_af != AF_AE_MEMBER || f->iff_gen != n->iff_gen) {
		log(LOG_ERR, "lag enhanced %s: %s.%d ciff not present or has different generation\n", fn, dev_name(unit),
		    (int)unit->ifl_subunit);
		return;
	}
	activate(f);
	log(LOG_DEBUG, "lag enhanced %s.%d ready for activation\n", dev_name(unit), (int)unit->ifl_subunit);
}

void lag_enhanced_delay_cifl_activation(struct iff_t *family, struct ifl_t *member)
{
	if (family == nullptr || member == nullptr)
		return;
	auto *ifs = static_cast<struct rts_ifstate *>(family->iff_ifstate);
	auto *n = static_cast<struct lag_enh_subs *>(malloc(sizeof(struct lag_enh_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (n != nullptr) {
		n->node.kind = LAG_ENH_SUBS_KIND;
		n->node.live = 1;
		n->node.release_when_live = 1;
		n->node.rts_subs_op_done = lag_enhanced_prepare_cifl_activation;
		// Numbers are stored instead of pointers because the unit or family may be gone when the
		// callback runs.
		n->ifl_index = member->ifl_index;
		n->ifl_gen = member->ifl_gen;
		n->iff_gen = family->iff_gen;
	}
	// Without a record to hang the notice on, no engine can be waited for.
	if (n != nullptr && ifs != nullptr && rts_ifstate_substruct_request(ifs, &n->node, 1) == 0) {
		log(LOG_DEBUG, "lag enhanced %s.%d delayed for activation\n", dev_name(member), (int)member->ifl_subunit);
		if_pfe_subs_only_peers_wait(ifs, &n->node);
		return;
	}
	// A record that was not accepted still belongs to this function; an accepted one returned
	// above.
	if (n != nullptr)
		free(n, M_IFSTATE);
	if (ifs != nullptr)
		log(LOG_ERR, "lag enhanced %s.%d memory issues,premature cifl activation possible\n", dev_name(member),
		    (int)member->ifl_subunit);
	// No callback will come on this path, so without this call the member would stay inactive.
	activate(family);
}

int lag_enhanced_activation_consume(struct iff_t *family, struct pfe_peer_t *peer)
{
	auto *ifs = family != nullptr ? static_cast<struct rts_ifstate *>(family->iff_ifstate) : nullptr;
	if (ifs == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, LAG_ENH_SUBS_KIND, nullptr);
}

SYSCTL_DECL(_net_pfe);
SYSCTL_PROC(_net_pfe, OID_AUTO, debug_ae_count_lag_enhanced, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_debug_lag_enhanced, "I", "Only for debugging. Divides AE ifd set into LAG Enhanced and container ifds");
