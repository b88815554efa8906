// Channel devices: placed under their controller with a channel and a
// device index their card hands out, given back in two steps at delete.
// Media up and down of a controller reported by a forwarding engine: the
// channel devices below a controller follow it down, and come back up with
// it unless they went down on their own. A child with a hold time for the
// change waits for its own report. The forwarding-side down of a
// controller reaches every device below it.
//
// Locks: Giant (the peer message dispatcher).
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe.h"

#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

inline constexpr uint32_t IFD_DOWN = 0x1;
inline constexpr uint16_t IFD_ST_MEDIA_DOWN = 0x8;

bool is_controller(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER; }

bool ifd_up(const struct ifd_t *ifd)
{
	return (ifd->ifd_flags & IFD_DOWN) == 0 && (ifd->ifd_devflags & IFD_ST_MEDIA_DOWN) == 0;
}

inline constexpr int HOLD_UP = 0, HOLD_DOWN = 1;

void if_pfe_ctlr_do_mdown(void *arg, struct ifd_t *child)
{
	if (!ifd_up(child) || child->ifd_media.ifm_hold[HOLD_DOWN] != 0)
		return;
	child->ifd_flags |= IFD_DOWN;
	child->ifd_devflags |= IFD_ST_MEDIA_DOWN;
	peer_set_ifd_mstate_peer(child, static_cast<struct pfe_peer_t *>(arg), 0);
	ifd_change(child, 0x2);
}

void if_pfe_ctlr_do_mup(void *arg, struct ifd_t *child)
{
	if ((child->ifd_devflags & IFD_ST_OWN_DOWN) != 0 || child->ifd_media.ifm_hold[HOLD_UP] != 0)
		return;
	if (child->ifd_parent != nullptr && !ifd_up(child->ifd_parent))
		return;
	child->ifd_flags &= ~IFD_DOWN;
	child->ifd_devflags &= (uint16_t)~IFD_ST_MEDIA_DOWN;
	peer_set_ifd_mstate_peer(child, static_cast<struct pfe_peer_t *>(arg), 0);
	ifd_change(child, 0x2);
}

} // namespace

void if_pfe_ctlr_mdown(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return;
	if (is_controller(ifd->ifd_parent))
		ifd->ifd_devflags |= IFD_ST_OWN_DOWN;
	if (is_controller(ifd) && (ifd->ifd_parent == nullptr || ifd_up(ifd->ifd_parent)))
		ifd_ifh_walk(ifd, if_pfe_ctlr_do_mdown, peer);
}

void if_pfe_ctlr_mup(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (is_controller(ifd))
		ifd_ifh_walk(ifd, if_pfe_ctlr_do_mup, peer);
}

void if_pfe_ctlr_ifd_iffdown(struct ifd_t *ifd, int up)
{
	if (ifd == nullptr)
		return;
	(void)if_pfe_handle_ifd_iffdown(ifd, up);
	ifd_ifh_walk(
	    ifd,
	    [](void *arg, struct ifd_t *child) {
		    (void)if_pfe_handle_ifd_iffdown(child, *static_cast<int *>(arg));
		    ifd_change(child, 0x2);
	    },
	    &up);
}

// ---- channel devices

SYSCTL_DECL(_net_pfe);
int if_pfe_ctlr_trace_enabled;
SYSCTL_INT(_net_pfe, OID_AUTO, if_pfe_ctlr_trace_enabled, CTLFLAG_RW, &if_pfe_ctlr_trace_enabled, 0,
    "Enable tracing of if_pfe_controller");

namespace {

// Port types of the channelised cards' devices.
bool channel_porttype(uint16_t t)
{
	static const uint16_t ranges[][2] = { { 18, 19 }, { 39, 49 }, { 54, 54 }, { 59, 61 }, { 66, 66 }, { 74, 74 },
		{ 85, 85 }, { 91, 95 }, { 109, 115 }, { 121, 124 }, { 131, 131 }, { 149, 149 }, { 151, 152 },
		{ 176, 177 } };
	for (const auto &r : ranges)
		if (t >= r[0] && t <= r[1])
			return true;
	return false;
}

// The card's request operation for a device, or null.
int (*request_op(const struct ifd_t *ifd, const struct pic **pp = nullptr))(struct ifd_t *, int, void *, void *)
{
	const struct pic *p = pic_pfe_ifd_pic(ifd);
	if (pp != nullptr)
		*pp = p;
	if (p == nullptr)
		return nullptr;
	return pic_pfe_get_vectors(p->pic_type_id)->ifd_op;
}

} // namespace

int if_pfe_ctlr_ifd_chan_add(struct ifd_t *ifd, int32_t *chan, int32_t *index)
{
	static const char fn[] = "if_pfe_ctlr_ifd_chan_add";
	struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
	if (root == nullptr) {
		log(LOG_CRIT, "%s: can't find root ifd\n", ifd->ifd_name);
		return ENOENT;
	}
	auto op = request_op(root);
	if (op == nullptr) {
		log(LOG_CRIT, "%s %s: has no pic_vectors=%p\n", fn, ifd->ifd_name, (void *)nullptr);
		return EINVAL;
	}
	// A replica takes the master's numbers, replicated with the device.
	int32_t c = -1, i = -1;
	if (if_platform()->is_rep) {
		c = ifd->ifd_chan;
		i = ifd->ifd_index_in_ctlr;
	}
	int error = op(ifd, ALLOC_CHANNEL, nullptr, &c);
	if (error != 0) {
		if (error != ENOMEM)
			log(LOG_CRIT, "%s %s: Failed to allocate channel.\n", fn, ifd->ifd_name);
		return error;
	}
	error = op(ifd, ALLOC_IFD, nullptr, &i);
	if (error != 0) {
		// Its count as well as its bit: a free alone would leave the
		// card counting a channel nobody holds.
		(void)op(ifd, INVALID_CHANNEL, nullptr, &c);
		(void)op(ifd, FREE_CHANNEL, nullptr, &c);
		if (error != ENOMEM)
			log(LOG_CRIT, "%s %s: Failed to allocate ifd.\n", fn, ifd->ifd_name);
		return error;
	}
	*chan = c;
	*index = i;
	return 0;
}

int if_pfe_ifh_setup(struct ifd_t *ifd, uint8_t *record, uint16_t parent_index)
{
	static const char fn[] = "if_pfe_ifh_setup";
	if (!channel_porttype(ifd->ifd_media.ifm_porttype)) {
		log(LOG_CRIT, "if_pfe_ifh_setup: %s: Illegal port-type %d\n", ifd->ifd_name, (int)ifd->ifd_media.ifm_porttype);
		return EINVAL;
	}
	if (parent_index != 0) {
		struct ifd_t *parent = ifd_get_by_index(parent_index);
		if (parent == nullptr) {
			log(LOG_ERR, "%s: Parent not found\n", fn);
			return EINVAL;
		}
		ifd->ifd_parent = parent;
		ifd->ifd_level = (uint8_t)(parent->ifd_level + 1);
		ifd->ifd_subslot = parent->ifd_subslot;
	} else {
		ifd->ifd_parent = nullptr;
		ifd->ifd_level = 0;
	}
	int32_t chan = -1, index = -1;
	if (int error = if_pfe_ctlr_ifd_chan_add(ifd, &chan, &index); error != 0) {
		log(LOG_ERR, "%s: if_pfe_ctlr_ifd_chan_add failed\n", ifd->ifd_name);
		return error;
	}
	ifd->ifd_chan = (uint16_t)chan;
	ifd->ifd_index_in_ctlr = (uint16_t)index;
	ifd->ifd_chan_held = 1;
	if (record != nullptr) {
		be16enc(record, (uint16_t)(chan << 6));
		record[2] = 4;
	}
	return 0;
}

int if_pfe_ctlr_chan_invalidate(struct ifd_t *ifd, int32_t *chan, int32_t *index, uint16_t *root_idx)
{
	static const char fn[] = "if_pfe_ctlr_chan_invalidate";
	struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
	if (root == nullptr)
		panic("%s: ifd %s: can't find root ifd\n", fn, ifd->ifd_name);
	const struct pic *p = nullptr;
	auto op = request_op(root, &p);
	if (op == nullptr) {
		log(LOG_ERR, "%s: fpc %d pic %d pic vectors=%p failed\n", fn, (int)ifd->ifd_media.ifm_fpc_slot,
		    (int)ifd->ifd_media.ifm_pic_slot, (void *)nullptr);
		*chan = -1;
		return EINVAL;
	}
	// A per-unit scheduler goes first; its groups follow the device's release.
	if (ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->media_cfg.linkflags & 0x10))
		(void)if_pfe_change_scheduler(ifd, (uint16_t)(ifd->ifd_pfe->media_cfg.linkflags & ~0x10), 1);
	if (if_pfe_ctlr_trace_enabled)
		log(LOG_INFO, "%s ifd(%s) bindex(chan)=%d\n", fn, ifd->ifd_name, (int)ifd->ifd_chan);
	int32_t c = ifd->ifd_chan, i = ifd->ifd_index_in_ctlr;
	(void)op(ifd, INVALID_CHANNEL, nullptr, &c);
	(void)op(ifd, INVALID_IFD, nullptr, &i);
	*chan = c;
	*index = i;
	*root_idx = root->ifd_index;
	return 0;
}

int if_pfe_ctlr_chan_clear_bit(struct ifd_t *root, int32_t chan, int32_t index)
{
	static const char fn[] = "if_pfe_ctlr_chan_clear_bit";
	const struct pic *p = nullptr;
	auto op = root != nullptr ? request_op(root, &p) : nullptr;
	if (op == nullptr) {
		log(LOG_ERR, "%s: fpc %d pic %d pic vectors=%p failed\n", fn, root ? (int)root->ifd_media.ifm_fpc_slot : -1,
		    root ? (int)root->ifd_media.ifm_pic_slot : -1, (void *)nullptr);
		return EINVAL;
	}
	if (index < 0 || index >= if_pfe_maxifd(root) || chan < 0 || chan >= if_pfe_max_channels(p)) {
		log(LOG_ERR, "%s: %s ifd idx=%d chan %d out of range.\n", fn, root->ifd_name, (int)index, (int)chan);
		return EINVAL;
	}
	if (if_pfe_ctlr_trace_enabled)
		log(LOG_INFO, "%s bindex=%d index_in_ctlr=%d\n", fn, (int)chan, (int)index);
	(void)op(root, FREE_CHANNEL, nullptr, &chan);
	(void)op(root, FREE_IFD, nullptr, &index);
	return 0;
}

namespace {

// The channel groups a deleted device held, kept from its ifstate detach
// until the record is freed (by root index and channel, as the free names
// the device). M_DEVBUF.
struct ctlr_groups {
	struct ctlr_groups *next;
	uint16_t root;
	int32_t chan;
	uint32_t n;
	uint8_t groups[];
};
struct ctlr_groups *ctlr_groups_held;   // Giant

void groups_hold(struct ifd_t *ifd, uint16_t root, int32_t chan)
{
	const uint32_t n = if_pfe_max_channel_groups(ifd);
	const struct if_pfe_ifc *c = if_pfe_ifc_of(ifd);
	if (c == nullptr || c->qsched == nullptr || n == 0)
		return;
	auto *g = static_cast<struct ctlr_groups *>(malloc(sizeof(struct ctlr_groups) + n, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (g == nullptr) {
		// The groups stay the card's: better lost than handed out while
		// an engine may still use them.
		log(LOG_ERR, "%s: %s: no memory to keep the channel groups\n", "if_pfe_ctlr_chan_detach", ifd->ifd_name);
		return;
	}
	if_pfe_ctlr_sched_chans_invalidate(ifd, g->groups);
	g->root = root;
	g->chan = chan;
	g->n = n;
	g->next = ctlr_groups_held;
	ctlr_groups_held = g;
}

void groups_release(struct ifd_t *root_ifd, uint16_t root, int32_t chan)
{
	for (struct ctlr_groups **pp = &ctlr_groups_held; *pp != nullptr; pp = &(*pp)->next) {
		struct ctlr_groups *g = *pp;
		if (g->root != root || g->chan != chan)
			continue;
		*pp = g->next;
		(void)if_pfe_ctlr_sched_chans_clear(root_ifd, g->groups, g->n);
		free(g, M_DEVBUF);
		return;
	}
}

// The device's ifstate delete carries its numbers to the free.
void ctlr_chan_detach(struct ifd_t *ifd, int32_t *chan, int32_t *index, uint16_t *root)
{
	if (!ifd->ifd_chan_held)
		return;
	ifd->ifd_chan_held = 0;
	struct ifd_t *r = if_pfe_get_root_ctlr(ifd);
	if (r != nullptr)
		groups_hold(ifd, r->ifd_index, ifd->ifd_chan);
	if (if_pfe_ctlr_chan_invalidate(ifd, chan, index, root) != 0 && r != nullptr)
		groups_release(nullptr, r->ifd_index, ifd->ifd_chan);   // no free follows
}

void ctlr_chan_release(uint16_t root, int32_t chan, int32_t index)
{
	struct ifd_t *r = ifd_get_by_index(root);
	groups_release(r, root, chan);
	(void)if_pfe_ctlr_chan_clear_bit(r, chan, index);
}

void if_pfe_ctlr_init(void *)
{
	rts_ifd_chan_hooks.invalidate = ctlr_chan_detach;
	rts_ifd_chan_hooks.release = ctlr_chan_release;
}

} // namespace
SYSINIT(if_pfe_ctlr, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_ctlr_init, nullptr);
