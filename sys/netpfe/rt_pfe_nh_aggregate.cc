// Bundle membership messages to the peers: which member links make up a
// bundle, told to each peer once it holds both the bundle unit and the
// member's family, and the leave of a member told to those that were told.
//
// Locks: Giant (the peers' update slots and the bundle configuration).
#include "sys/net/if.h"
#include "sys/net/if_stack.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/if_pfe_agg.h"
#include "sys/netpfe/if_pfe_ifdtlv.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint64_t IFF_NO_AGG_ANNOUNCE = 0x200;   // iff_flags: a member family never announced

// Gives an empty string when the unit or its device is missing, so the log calls need no null test
// of their own.
const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// Shared by add and remove, which differ in subtype and weight. A peer that needs no such message
// gives 0, the same result as a successful send.
int agg_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t bundle, uint32_t member, uint16_t weight)
{
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct if_msg_agg_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_agg_body)));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->bundle, bundle);
	be32enc(b->member, member);
	be16enc(b->ima_weight, weight);
	return peer_send(peer, b);
}

void trace(const struct ifl_t *bundle, const char *fmt, uint32_t a, uint32_t c)
{
	if (bundle != nullptr && bundle->ifl_dev != nullptr && (if_pfe_trace_flags(bundle->ifl_dev) & IF_PFE_TRACE_CONFIG))
		log(LOG_DEBUG, fmt, a, c);
}

} // namespace

// An empty link slot is never announced. For a stacked bundle any filled slot counts, whatever its
// family; otherwise the member needs a first family without the no-announce flag.
bool rt_pfe_agg_announced(struct ifl_t *bundle, const struct agg_member *m)
{
	if (m->ifl == nullptr)
		return false;
	const struct iff_t *f = m->ifl->ifl_family;
	return ifl_is_stacked(bundle) || (f != nullptr && (f->iff_flags & IFF_NO_AGG_ANNOUNCE) == 0);
}

bool rt_pfe_agg_member_family(uint8_t af)
{
	return af == 52 || af == 46 || af == 45 || af == 59 || af == 62 || af == 72;
}

int if_msg_agg_add(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer)
{
	if (bundle == nullptr || member == nullptr)
		return EINVAL;
	trace(bundle, "if_msg_agg_add(agg = %u, child = %u)", bundle->ifl_index, member->ifl_index);
	// A nonzero answer here ends the add with 0 and no message, so callers go on as if the peer
	// had been told.
	if (member->ifl_dev != nullptr && if_pfe_msg_ifd_present(member->ifl_dev) != 0)
		return 0;
	// No weight table is kept for stacked bundles here: none is named.
	return agg_msg(peer, IF_MSG_IFL_AGG_ADD, bundle->ifl_index, member->ifl_index, 0xffff);
}

int if_msg_agg_remove(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer, uint32_t bundle_index,
    uint32_t member_index)
{
	// The index arguments count only where the pointer is null, so a member can be removed by
	// number alone, and a caller holding both units may pass zeros.
	uint32_t bi = bundle != nullptr ? bundle->ifl_index : bundle_index;
	uint32_t mi = member != nullptr ? member->ifl_index : member_index;
	trace(bundle, "if_msg_agg_remove(agg = %u, child = %u)", bi, mi);
	return agg_msg(peer, IF_MSG_IFL_AGG_REMOVE, bi, mi, 0);
}

// One half of a pair with rt_pfe_agg_add: this marks the peer on the bundle, the other marks it on
// the member, and whichever comes second sends the message. If the bundle comes first, no member
// is marked and nothing is sent here; if the member came first, its mark is found here and the add
// goes out.
int rt_pfe_agg_join(struct pfe_peer_t *peer, struct ifl_t *bundle)
{
	struct agg_bundle *b = is_aggregate_ifl(bundle) ? if_pfe_agg_get_bundle(bundle) : nullptr;
	int s = peer_index(peer);
	if (b == nullptr || s < 0)
		return 0;
	if (agg_peer_set(&b->peers, (uint32_t)s) != 0)
		return ENOMEM;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct agg_member *m = &b->link[i];
		if (!rt_pfe_agg_announced(bundle, m) || !agg_peer_isset(m->peers, (uint32_t)s))
			continue;
		int error = if_msg_agg_add(bundle, m->ifl, peer);
		if (error == 0)
			continue;
		log(LOG_CRIT, "%s:bundle %s.%d: link[iflidx = %u] addPFE message failed", "rt_pfe_agg_join",
		    dev_name(bundle), (int)bundle->ifl_subunit, m->ifl->ifl_index);
		// Take back what this peer was told.
		for (uint32_t j = 0; j < i; j++) {
			// Slots 0 to i - 1 are tested just as in the loop above, so the same members are
			// picked; slot i failed and is left out. Results of the removes are ignored so that
			// the first error is the one returned.
			struct agg_member *e = &b->link[j];
			if (rt_pfe_agg_announced(bundle, e) && agg_peer_isset(e->peers, (uint32_t)s))
				if_msg_agg_remove(bundle, e->ifl, peer, 0, 0);
		}
		// With the bundle mark gone, rt_pfe_agg_add sends nothing more to this peer for the
		// bundle. The member marks stay, so a later join announces them again.
		agg_peer_reset(&b->peers, (uint32_t)s);
		return error;
	}
	return 0;
}

int rt_pfe_agg_add(struct iff_t *family, struct pfe_peer_t *peer)
{
	struct ifl_t *member = family != nullptr ? family->iff_ifl : nullptr;
	int s = peer_index(peer);
	if (member == nullptr || s < 0 || !rt_pfe_agg_member_family(family->iff_af))
		return 0;
	uint32_t link;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	// No mark can be set without a link slot, so this is not an error.
	if (b == nullptr) {
		// Its membership comes with the bundle configuration, later.
		log(LOG_DEBUG, "%s: ifl %s.%d not added to bundle yet", "rt_pfe_agg_add", dev_name(member),
		    (int)member->ifl_subunit);
		return 0;
	}
	struct agg_member *m = &b->link[link];
	// The mark is set before the tests below, so that when the peer does not hold the bundle yet,
	// the later join finds the member and announces it.
	if (agg_peer_set(&m->peers, (uint32_t)s) != 0)
		return ENOMEM;
	if ((family->iff_flags & IFF_NO_AGG_ANNOUNCE) != 0 || !agg_peer_isset(b->peers, (uint32_t)s))
		return 0;
	int error = if_msg_agg_add(b->ifl, member, peer);
	if (error != 0)
		log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] addPFE message failed with error %d", dev_name(b->ifl),
		    (int)b->ifl->ifl_subunit, member->ifl_index, error);
	return error;
}
