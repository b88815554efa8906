// The update slots of devices, logical units, families and addresses in
// the forwarding-engine vector: for the one peer they are called for they
// choose which IF Management messages a record needs, and in which order.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe_mpt.h"
#include "sys/netpfe/ifdl/if_pfe_chan_msg.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/pic/wpic_rewrite.h"
#include "sys/nettnp/ttp.h"

#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_sul.h"
#include "sys/netbridge/vpls.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

inline constexpr uint32_t IFD_F_ASPECT_GENERAL = 0x01;
inline constexpr uint32_t IFD_F_ASPECT_FLAGS = 0x02;
inline constexpr uint32_t IFD_F_ASPECT_MEDIA = 0x04;
inline constexpr uint32_t IFD_F_ASPECT_ADDR = 0x08;
inline constexpr uint32_t IFD_F_ASPECT_FILTER = 0x10;
inline constexpr uint32_t IFD_F_ASPECT_SNMP = 0x20;
inline constexpr uint32_t IFD_FLAGS_MASK = 0xE689AF06;
// Devices whose engines also take flag 0x8 in a flags message.
inline constexpr uint32_t IFD_FLAGS_MASK_WIDE = 0xE689AF0E;
inline constexpr uint32_t IFD_F_ETHOAM = 0x4000000;

struct rts_ifstate *record_of(void *object) { return static_cast<struct rts_ifstate *>(object); }

int result_of(int e) { return e == 0 ? 1 : 0; }

uint32_t client_number(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

bool aggregate_porttype(uint16_t pt)
{
	switch (pt) {
	case 29: case 79: case 104: case 129: case 132: case 153: case 162: case 187:
		return true;
	default:
		return false;
	}
}

uint32_t ifd_add_options(const struct ifd_t *ifd)
{
	uint32_t o = 0;
	if (aggregate_porttype(ifd->ifd_media.ifm_porttype) || (ifd->ifd_kflags & IFD_KF_AGGREGATE) != 0)
		o |= 0x2 | 0x40;   // no aggregate next hops here
	if (ifd->ifd_flags & 0x800000)
		o |= 0x8;
	if (ifd->ifd_shared != nullptr)
		o |= 0x10;   // a shared uplink: the engines share it with other members
	return o;
}

uint32_t ifd_remove_slot(struct pfe_peer_t *peer, uint16_t fpc, uint16_t pic)
{
	return peer->pfe_class == PFE_PEER_CLASS_PIC ? (uint8_t)(fpc << 2 | pic) : (uint8_t)fpc;
}

int ifd_delete(struct pfe_peer_t *peer, struct rts_ifd_ifstate *r)
{
	const struct rts_ifd_del_ident *d = r->del;
	if (d == nullptr || d->index == 0 || strncmp(d->name, "apfe", 4) == 0)
		return 0;
	if (if_pfe_suppressed(&r->add_suppressed, peer))
		return 0;
	return if_msg_ifd_remove_peer_slot(peer, d->index, ifd_remove_slot(peer, d->fpc_slot, d->pic_slot));
}

// The device's configuration steps are logged while its engine record
// asks for configuration tracing.
bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

uint32_t ifd_fconfig_mask(struct ifd_t *ifd)
{
	struct ifd_t *cont = ae_parent_of(ifd);
	if (ifd->ifd_media.ifm_porttype == 52 || ethoam_enabled(ifd) || (cont != nullptr && cont->ifd_media.ifm_link == 6))
		return IFD_FLAGS_MASK_WIDE;
	return IFD_FLAGS_MASK;
}

} // namespace

bool ethoam_enabled(const struct ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_flags & IFD_F_ETHOAM) != 0;
}

int if_pfe_ifd_mstate_update(struct ifd_t *ifd, struct pfe_peer_t *peer, uint32_t reporter_type,
    uint32_t reporter_index, bool force)
{
	// A media change is not echoed to the peer that reported it.
	if (!force && !peer_split_send_ok(nullptr, peer, reporter_type, reporter_index))
		return 0;
	bool down = (ifd->ifd_flags & 0x1) != 0 || (ifd->ifd_devflags & 0x8) != 0;
	int e = down ? if_msg_ifd_mdown_resync(ifd, 0, peer) : if_msg_ifd_mup_resync(ifd, 0, peer);
	if (e != 0 && traced(ifd))
		log(LOG_DEBUG, down ? "%s: if_msg_ifd_mdown ret %x \n" : "%s: if_msg_ifd_mup ret %x \n", __func__,
		    (unsigned)e);
	return e;
}

int ifd_pfe_update_ifstate(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs)
{
	if (peer == nullptr || ifs == nullptr)
		return 0;
	auto *r = reinterpret_cast<struct rts_ifd_ifstate *>(ifs);
	if (op == 3)
		return ifd_delete(peer, r);
	struct ifd_t *ifd = rts_ifs_ifd(ifs->rts_ifs_ptr);
	if (ifd == nullptr || ifd->ifd_index == 0 || ifd->ifd_media.ifm_porttype == 164)
		return 0;
	if (if_pfe_suppressed(&r->add_suppressed, peer)) {
		if (traced(ifd))
			log(LOG_DEBUG, "%s: operation %d suppressedpeer:%p (peer_index:%d) ifd name %s index %d\n", __func__,
			    op, static_cast<void *>(peer), (int)peer->pfe_index, ifd->ifd_name, (int)ifd->ifd_index);
		return 0;
	}
	uint32_t forced = 0;
	uint32_t options = ifd_add_options(ifd);
	struct if_pfe_lladdr addr;
	bool has_addr = if_pfe_ifd_lladdr(ifd, &addr);
	if (op == 1) {
		int e = if_msg_ifd_add(ifd, peer, options, &r->add_suppressed);
		if (e != 0) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: op=%d, ifstate_ptr=0x%p, ifd is NULL\n", __func__, op, static_cast<void *>(ifs));
			return e;
		}
		if (if_pfe_suppressed(&r->add_suppressed, peer))
			return 0;
		struct if_pfe_lladdr hw;
		if (if_pfe_ifd_hw_lladdr(ifd, &hw)) {
			int he = if_msg_ifd_hw_aconfig(ifd, &hw, peer);
			if (he != 0 && traced(ifd))
				log(LOG_DEBUG, "%s: op=%d, ifstate_ptr= %p, if_msg_ifd_hw_aconfig ret %x\n", __func__, op,
				    static_cast<void *>(ifs), (unsigned)he);
		}
		// A new device is new to the peer in every aspect: its address,
		// flags and media go out with it.
		forced = IFD_F_ASPECT_FLAGS | IFD_F_ASPECT_MEDIA | IFD_F_ASPECT_ADDR | IFD_F_ASPECT_FILTER;
	}
	bool force_mstate = op == 1 && (options & 0x2) != 0;
	uint32_t flags = (peer_ifs_flags_get(peer, ifs) | forced) & 0x7f;
	int e = 0;
	const uint32_t all = IFD_F_ASPECT_FLAGS | IFD_F_ASPECT_MEDIA | IFD_F_ASPECT_ADDR;
	// Each failing step says which, while the device is traced.
	auto step = [&](int status, const char *fmt) {
		if (status != 0 && traced(ifd))
			log(LOG_DEBUG, fmt, __func__, op, static_cast<void *>(ifs), (unsigned)status);
		return status;
	};
	if ((flags & all) == all) {
		e = step(if_msg_ifd_config(ifd, ifd->ifd_flags & IFD_FLAGS_MASK, has_addr ? &addr : nullptr, peer),
		    "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_config ret %x \n");
	} else {
		if (e == 0 && has_addr && (flags & IFD_F_ASPECT_ADDR))
			e = step(if_msg_ifd_aconfig(ifd, &addr, peer), "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_aconfig ret %x \n");
		if (e == 0 && (flags & IFD_F_ASPECT_FLAGS))
			e = step(if_msg_ifd_fconfig(ifd, ifd->ifd_flags & ifd_fconfig_mask(ifd), peer),
			    "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_fonfig ret %x \n");
		if (e == 0 && (flags & IFD_F_ASPECT_MEDIA))
			e = step(if_msg_ifd_mconfig(ifd, peer), "%s: op=%d, ifstate_ptr=0x%p, if_msg_ifd_mconfig ret %x \n");
	}
	// The media's own messages: a new peer gets them all with the device.
	if (e == 0 && ifd->ifd_update != nullptr && (op == 1 || (flags & (IFD_F_ASPECT_GENERAL | IFD_F_ASPECT_FILTER)))) {
		e = ifd->ifd_update(ifd, peer, op);
		if (e != 0 && traced(ifd))
			log(LOG_DEBUG, "%s: if_pfe_ifd_update ret %x \n", __func__, (unsigned)e);
	}
	// Queued ioctls the peer has not had; a new peer never gets old ones.
	if (e == 0)
		e = if_pfe_ifd_ioctl_update(peer, ifs);
	// DLCIs: a new peer hears the device's whole set, others its changes.
	if (e == 0)
		e = if_msg_dlci_map_ifdupdate(ifd, peer, op == 1 ? 1 : 0);
	if (e == 0 && (flags & IFD_F_ASPECT_FLAGS))
		e = if_pfe_ifd_mstate_update(ifd, peer, r->mstate_type, r->mstate_idx, force_mstate);
	if (e == 0 && (flags & IFD_F_ASPECT_SNMP) && peer->pfe_class == PFE_PEER_CLASS_PFE)
		(void)if_msg_ifd_snmp_update(ifd, peer);
	if (e == 0 && (op == 1 || op == 2) && (flags & IFD_F_ASPECT_GENERAL) && qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] != 0) {
		e = if_msg_ifd_add_fc_stats_accounting(ifd, peer);
		if (e != 0 && traced(ifd))
			log(LOG_DEBUG, "%s: if_msg_ifd_add_fc_stats_accounting ret %x \n", __func__, (unsigned)e);
	}
	// A member of a container bundle: whether it is active there.
	if (e == 0 && op == 2 && if_pfe_cont_bundle_of_member(ifd) != nullptr) {
		e = if_pfe_cont_ifd_activate_op(ifd, peer);
		if (e != 0) {
			if (traced(ifd))
				log(LOG_ERR, "%s: if_pfe_ifd_update ret %x \n", __func__, (unsigned)e);
			return e;
		}
	}
	// Its applied filters: on a change that names them; a new peer only
	// when there are some. A failure does not fail the update.
	if (e == 0 && (flags & IFD_F_ASPECT_FILTER) && (op == 2 || ifd->ifd_dfw_info != nullptr)) {
		int fe = if_msg_ifd_filter_update(ifd, peer);
		if (fe != 0 && traced(ifd))
			log(LOG_ERR, "%s: if_msg_ifd_filter_update ret 0x%x.\n", __func__, (unsigned)fe);
	}
	// A peer the card keeps from the port has none of its filters or ranges.
	const bool refused = if_pfe_ge_peer_refused(ifd, peer);
	if (e == 0 && !refused)
		e = if_pfe_ge_filters_update(ifd, peer, ifs, op);
	// Then the port's autoconfiguration ranges, with the rest of its own.
	if (e == 0 && !refused && ifd->ifd_update != nullptr && (op == 1 || (flags & (IFD_F_ASPECT_GENERAL | IFD_F_ASPECT_FILTER))))
		e = if_pfe_ge_autoconf_update(ifd, peer);
	if (e != 0 && op == 1)
		return if_msg_ifd_remove_peer_slot(peer, ifd->ifd_index,
		    ifd_remove_slot(peer, ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)));
	return e;
}

int ifd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	int e = ifd_pfe_update_ifstate(peer, op, record_of(object));
	if (e != 0) {
		log(LOG_ERR, "%s:ifd_pfe_update_ifstate(0x%p,0x%x,0x%p) return %d\n", __func__, peer, op, object, e);
		rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d error=%d", __func__, op, e);
		return 0;
	}
	rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", __func__, op);
	return 1;
}

// ---- logical units

static int ifl_delete(struct pfe_peer_t *peer, struct rts_ifl_ifstate *r, bool full)
{
	const struct rts_ifl_del_ident *d = r->del;
	if (d == nullptr || d->index == 0)
		return 0;
	if (if_pfe_suppressed(&r->add_suppressed, peer))
		return 0;
	if (!full) {
		peer_set_ack_required(peer);
		return 0;
	}
	return if_msg_ifl_remove(d->index, d->fpc_slot, d->pic_slot, peer);
}

// What the unit slot sends of a unit, by mask bit (all with force).
inline constexpr uint32_t IFL_ADDR_FLAGS = 0x1;
inline constexpr uint32_t IFL_ADDR_LLADDR = 0x2;
inline constexpr uint32_t IFL_ADDR_ENCAP = 0x8;
inline constexpr uint32_t IFL_ADDR_SNMP = 0x20;
inline constexpr uint32_t IFL_ADDR_HW_TOKEN = 0x400;
inline constexpr uint32_t IFL_ADDR_ALL = 0x747F;
inline constexpr uint32_t IFL_CHANGE_IFLSET = 0x10000;

int if_pfe_ifl_addr_add(struct ifl_t *ifl, uint32_t mask, struct pfe_peer_t *peer, int force)
{
	if (ifl == nullptr || peer == nullptr)
		return 0;
	if (force)
		mask = ~0u;
	// Only a unit of a tunnel port has a link-level address here (bit 0x2),
	// its tunnel address; the board has no device-type token table (bit
	// 0x400).
	int e = 0;
	if ((mask & IFL_ADDR_LLADDR) && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == TUN_PORTTYPE &&
	    if_is_tunnel_ifl(ifl)) {
		uint8_t len = 0;
		const uint8_t *block = nullptr;
		if (if_pfe_tun_ifl_get_addr(ifl, &len, &block) == 0)
			e = if_msg_ifl_maddr_add(ifl, IF_MADDR_FAMILY_TUNNEL, len, 0, block, peer);
	}
	if (mask & IFL_ADDR_ENCAP)
		e = if_msg_ifl_config_encap(ifl, 0, 0, ifl->ifl_linktype, ifl->ifl_encaps, peer);
	if (mask & IFL_ADDR_FLAGS) {
		// A GRE unit's flags carry whether the engines run its keepalives.
		uint64_t ka = ifl->ifl_linktype == IFL_LT_GRE ? gre_get_keepalive_flags(ifl) : 0;
		e = if_msg_ifl_config_flags(ifl, ifl->ifl_flags | (uint32_t)ka, (uint32_t)(ka >> 32), peer);
	}
	if ((mask & IFL_ADDR_SNMP) && peer->pfe_class == PFE_PEER_CLASS_PFE)
		e = if_msg_ifl_snmp_update(ifl, peer);
	return e;
}

int if_pfe_ifl_st_ctl_change(struct ifl_t *ifl, struct pfe_peer_t *peer) { return if_msg_ifl_st_ctl(ifl, peer); }

bool if_pfe_esi_product(uint32_t p)
{
	static const uint32_t single[] = { 21, 33, 48, 88, 89, 128, 137, 138, 152, 166, 168, 170, 176 };
	for (uint32_t s : single)
		if (p == s)
			return true;
	return (p >= 120 && p <= 123) || (p >= 156 && p <= 158) || (p >= 160 && p <= 164);
}

static int ifl_token_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	if (peer->pfe_ifclient == nullptr)
		return 0;
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, XT_TOKEN_SUBS_KIND,
	    [](void *cookie, struct rts_substruct_node *node, int) {
		    return if_msg_ifl_tunnel_token_update(static_cast<struct pfe_peer_t *>(cookie), node);
	    });
}

int ifl_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	struct rts_ifstate *ifs = record_of(object);
	if (peer == nullptr || ifs == nullptr)
		return 0;
	auto *r = reinterpret_cast<struct rts_ifl_ifstate *>(ifs);
	bool full = peer_receives_ifl(peer);
	int e = 0;
	// The Ethernet media's part before the unit (a tagged unit's VLAN
	// channel); its result is not the slot's.
	{
		struct ifl_t *u = op != 3 ? rts_ifs_ifl(ifs->rts_ifs_ptr) : nullptr;
		const struct if_pfe_drv_apis *apis = if_pfe_drv_ether_get_apis();
		if (apis != nullptr && apis->if_pfe_ge_vlan_ifd_update != nullptr)
			(void)apis->if_pfe_ge_vlan_ifd_update(op, u != nullptr ? ifl_get_phy_ifd(u) : nullptr, u, peer, ifs);
	}
	if (op == 3) {
		// A tunnel unit's channel goes before the unit.
		if (r->tun != nullptr && full)
			(void)if_pfe_tun_encap_update(peer, op, r, nullptr);
		// The withdrawal of its tokens goes before the unit (only xt units
		// have token records here).
		if (full && r->del != nullptr && r->del->index != 0 && !if_pfe_suppressed(&r->add_suppressed, peer)) {
			int te = ifl_token_update(peer, ifs);
			if (te != 0)
				log(LOG_DEBUG, "%s: tunnel token update ret %x\n", __func__, (unsigned)te);
		}
		// An Ethernet service unit's MAC-filter records go before the unit.
		if (r->del != nullptr && r->del->index != 0 && !if_pfe_suppressed(&r->add_suppressed, peer) &&
		    r->del->encaps >= 14 && r->del->encaps <= 16) {
			const struct if_pfe_drv_apis *apis = if_pfe_drv_ether_get_apis();
			if (apis != nullptr && apis->emac_filter_ifs_update != nullptr) {
				int fe = rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, EMAC_FILTER_SUBS_KIND,
				    [](void *cookie, struct rts_substruct_node *node, int) {
					    return if_pfe_drv_ether_get_apis()->emac_filter_ifs_update(
						static_cast<struct pfe_peer_t *>(cookie), node);
				    });
				if (fe != 0)
					log(LOG_ERR, "%s: error in emac_filter_update %x for if=%s,subunit=%d\n", __func__,
					    (unsigned)fe, r->del->name, (int)r->del->unit);
			}
		}
		// A multipoint unit's queued circuits (no other unit has any).
		if (full) {
			int me = if_pfe_ifl_mpt_update(peer, op, ifs, nullptr);
			if (me != 0)
				log(LOG_DEBUG, "%s: multipoint update ret %x\n", __func__, (unsigned)me);
			int ce = if_pfe_ifl_chan_update(peer, ifs);
			if (ce != 0)
				log(LOG_DEBUG, "%s: chan update ret %x\n", __func__, (unsigned)ce);
		}
		e = ifl_delete(peer, r, full);
	} else {
		struct ifl_t *ifl = rts_ifs_ifl(ifs->rts_ifs_ptr);
		// A unit the device has not reached the peer with is not sent.
		struct rts_ifstate *dev_ifs = ifl != nullptr && ifl->ifl_dev != nullptr ?
		    static_cast<struct rts_ifstate *>(ifl->ifl_dev->ifd_ifstate) : nullptr;
		// A peer that does not take units hears nothing of them.
		if (ifl == nullptr || ifl->ifl_index == 0 || !full)
			return 1;
		if (if_pfe_msg_ifd_is_suppressed(dev_ifs, peer)) {
			if (op == 1)
				if_pfe_suppress(&r->add_suppressed, peer);
			return 1;
		}
		if (op == 1)
			e = if_msg_ifl_add(ifl, peer, &r->add_suppressed);
		if (if_pfe_suppressed(&r->add_suppressed, peer))
			return 1;
		// A tunnel unit's endpoints and key, with every add and change.
		if (if_is_tunnel_ifl(ifl))
			e = if_pfe_tun_info_update(ifl, peer);
		// and its encapsulation channel (lt and ut units carry none).
		if (if_is_tunnel_ifl(ifl) && ifl->ifl_linktype != IFL_LT_LT && ifl->ifl_linktype != IFL_LT_UT &&
		    ifl->ifl_linktype != IFL_LT_XT && ifl->ifl_linktype != IFL_LT_PS)
			(void)if_pfe_tun_encap_update(peer, op, r, ifl);
		// Every step runs; the last one's status is the slot's.
		uint32_t changes = peer_ifs_flags_get(peer, ifs);
		e = if_pfe_ifl_addr_add(ifl, IFL_ADDR_ALL | (ifl_is_demux(ifl) ? changes : 0), peer, 0);
		e = if_pfe_ifl_st_ctl_change(ifl, peer);
		e = if_pfe_ifl_send_targeting_info(ifl, peer);
		e = if_msg_ifl_demux_enable(ifl, peer, op, changes);
		if (changes & IFL_CHANGE_IFLSET)
			e = if_msg_ifl_iflset_index_change(ifl, peer);
		// How the engines are to account the unit's statistics, when the
		// system asks for it.
		const bool traced = (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0;
		if (qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD] != 0) {
			e = if_msg_ifl_add_stats_acct_overhead(ifl, peer);
			if (e != 0 && traced)
				log(LOG_DEBUG, "%s: ifl ingress/egress account overhead change ret %x\n", __func__, (unsigned)e);
		}
		if (qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] != 0) {
			e = if_msg_ifl_add_fc_stats_accounting(ifl, peer);
			if (e != 0 && traced)
				log(LOG_DEBUG, "%s: ifl fc stats accounting options set ret %x\n", __func__, (unsigned)e);
		}
		// A multipoint unit's circuits.
		if (if_pfe_ifl_is_multipoint(ifl)) {
			e = if_pfe_ifl_mpt_update(peer, op, ifs, ifl);
			if (e != 0 && traced)
				log(LOG_DEBUG, "%s: multipoint update ret %x\n", __func__, (unsigned)e);
		}
		// Its queued channels (the media that own them queue them).
		if (int ce = if_pfe_ifl_chan_update(peer, ifs); ce != 0) {
			e = ce;
			if (traced)
				log(LOG_DEBUG, "%s: channel update ret %x\n", __func__, (unsigned)e);
		}
		if (op == 1 && ifl->ifl_alias != null_ifl_idx)
			e = if_msg_ifl_alias_update(ifl->ifl_index, ifl->ifl_alias, ifl->ifl_dev->ifd_media.ifm_fpc_slot,
			    if_pfe_ifd_pic_slot(ifl->ifl_dev), IF_MSG_IFL_ALIAS_ADD, peer);
		// A bundle unit: the members the peer already holds are announced.
		if (op == 1 && e == 0)
			e = rt_pfe_agg_join(peer, ifl);
		// A member unit of a container bundle: whether it is active there.
		if (op == 2 && ifl->ifl_dev != nullptr && ae_parent_of(ifl->ifl_dev) != nullptr) {
			e = if_pfe_cont_ifl_activate_op(ifl, peer, IF_PFE_CONT_SEEN);
			if (e != 0 && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG))
				log(LOG_ERR, "%s: container activate ret %x\n", __func__, (unsigned)e);
		}
		// A tunnel unit's token records (xt units make them; a shared
		// uplink's units would too).
		if (ifl->ifl_linktype == IFL_LT_XT || (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_shared != nullptr)) {
			e = ifl_token_update(peer, ifs);
			if (e != 0 && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG))
				log(LOG_ERR, "%s: tunnel token update ret %x\n", __func__, (unsigned)e);
		}
		// Its applied filters, when it has some or on a change.
		if (ifl->ifl_dfw_info != nullptr || op == 2) {
			int fe = if_msg_ifl_filter_update(ifl, peer);
			if (fe != 0 && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG))
				log(LOG_ERR, "%s(): if_msg_ifl_filter_update ret 0x%x\n", __func__, (unsigned)fe);
		}
		// The unit's Ethernet segment, on the products that have them.
		const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
		if (if_pfe_esi_product(qzv_product_type) && rec != nullptr &&
		    if_pfe_ifl_tlv_find(rec->tlv_info, IFLITEM_ESI_DF) != nullptr) {
			e = if_msg_ifl_send_esi_info_to_peer(ifl, peer);
			if (e != 0 && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG))
				log(LOG_ERR, "%s(): if_msg_ifl_send_esi_info_to_peer ret 0x%x\n", __func__, (unsigned)e);
		}
		// The media's own part of the unit (a VLAN unit's MAC filters).
		if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_ifl_update != nullptr) {
			int me = ifl->ifl_dev->ifd_ifl_update(ifl, peer, op);
			if (me != 0) {
				e = me;
				if (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG)
					log(LOG_ERR, "%s(): unit update of the media ret 0x%x\n", __func__, (unsigned)me);
			}
		}
	}
	rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", __func__, op);
	return result_of(e);
}

// ---- families

// A VPLS family's Ethernet segment and local-bias list follow its add or
// change on the products that have segments.
int iff_pfe_esi_update(struct iff_t *iff, struct pfe_peer_t *peer)
{
	if (!if_pfe_esi_product(qzv_product_type) || iff == nullptr || iff->iff_af != 50 || iff->iff_ifl == nullptr ||
	    vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) == nullptr)
		return 0;
	const bool traced = (if_pfe_trace_flags(iff->iff_ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0;
	int e = if_msg_iff_send_esi_info_to_peer(iff, peer);
	if (e != 0 && traced)
		log(LOG_ERR, "%s: if_msg_iff_send_esi_info_to_peer ret %x\n", __func__, (unsigned)e);
	e = if_msg_iff_send_esi_local_bias_to_peer(iff, peer);
	if (e != 0 && traced)
		log(LOG_ERR, "%s: if_msg_iff_send_esi_local_bias_to_peer ret %x\n", __func__, (unsigned)e);
	return e;
}

int iff_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	struct rts_ifstate *ifs = record_of(object);
	if (peer == nullptr || ifs == nullptr)
		return 0;
	auto *r = reinterpret_cast<struct rts_iff_ifstate *>(ifs);
	int e = 0;
	if (op == 3) {
		const struct rts_iff_del_ident *d = r->del;
		if (d == nullptr || (d->ifl_index == 0 && d->af != 50))
			return 1;
		if (if_pfe_suppressed(&r->add_suppressed, peer)) {
			log(LOG_DEBUG, "%s: family:%d add suppressed to peer:%p (peer_index:%d) op:%d dropped \n", __func__,
			    d->af, peer, peer_index(peer), op);
			return 1;
		}
		// A member's family is no family at the engine: it goes as the
		// member's leave, from what the peer was told.
		if (iff_ignore(d->af))
			e = rt_pfe_agg_remove(peer, d);
		else
			e = if_msg_ifl_family_delete(d->ifl_index, d->fpc_slot, d->pic_slot, peer, d->af, 0);
	} else {
		struct iff_t *iff = rts_ifs_iff(ifs->rts_ifs_ptr);
		if (iff == nullptr || iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_index == 0 && iff->iff_af != 50))
			return 1;
		if (op != 1 && if_pfe_suppressed(&r->add_suppressed, peer)) {
			log(LOG_DEBUG, "%s: family:%d add suppressed to peer:%p (peer_index:%d) op:%d, dropped \n", __func__,
			    iff->iff_af, peer, peer_index(peer), op);
			return 1;
		}
		if (iff_ignore(iff->iff_af)) {
			// A member's family: the member is announced once the peer
			// holds its bundle, then its unit and device are told active
			// or not.
			if (op == 1)
				e = rt_pfe_agg_add(iff, peer);
			if (e == 0)
				e = if_pfe_cont_ciff_change(iff, peer);
			if (e == 0)
				e = lag_enhanced_activation_consume(iff, peer);
			if (e == 0)
				e = if_pfe_cont_ifd_activate_op(iff->iff_ifl->ifl_dev, peer);
		} else if (op == 1) {
			(void)if_msg_ifl_family_add(iff, peer, &r->add_suppressed);
			if (if_pfe_suppressed(&r->add_suppressed, peer)) {
				log(LOG_DEBUG, "%s: family:%d add dropped to peer:%p (peer_index:%d) op:%d\n", __func__,
				    iff->iff_af, peer, peer_index(peer), op);
				return 1;
			}
			e = iff_pfe_esi_update(iff, peer);
		} else {
			(void)if_msg_ifl_family_change(iff, peer);
			e = iff_pfe_esi_update(iff, peer);
		}
	}
	rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", __func__, op);
	return result_of(e);
}

// ---- addresses


int ifa_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	struct rts_ifstate *ifs = record_of(object);
	if (peer == nullptr || ifs == nullptr)
		return 1;
	auto *r = reinterpret_cast<struct rts_ifa_ifstate *>(ifs);
	uint8_t af;
	if (op == 3) {
		const struct rts_ifa_del_ident *d = r->del;
		if (d == nullptr || d->ifl_index == 0)
			return 1;
		af = d->af;
		if (af != 2 && af != 28) {
			rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d Skip", __func__, op);
			return 1;
		}
		if (if_pfe_suppressed(&r->add_suppressed, peer))
			return 1;
		uint16_t fl = (uint16_t)(((d->flags & 0x40) ? 1 : 0) | ((d->flags & 0x80) ? 2 : 0));
		(void)if_msg_ifl_addr_delete(d->ifl_index, d->fpc_slot, d->pic_slot, af, d->local_len ? d->local : nullptr,
		    d->local_len, d->dst_len ? d->dst : nullptr, d->dst_len, fl, peer);
	} else {
		struct ifa_t *ifa = rts_ifs_ifa(ifs->rts_ifs_ptr);
		struct iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
		if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_index == 0)
			return 1;
		af = iff->iff_af;
		if (af != 2 && af != 28) {
			rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d Skip", __func__, op);
			return 1;
		}
		if (op == 2 && if_pfe_suppressed(&r->add_suppressed, peer))
			return 1;
		uint16_t fl = (uint16_t)(((ifa->ifa_flags & 0x40) ? 1 : 0) | ((ifa->ifa_flags & 0x80) ? 2 : 0) |
		    ((ifa->ifa_flags & 0x400) ? 4 : 0));
		struct ifa_prefix local, dst;
		(void)ifa_prefix_get(ifa, IFA_NH_LOCAL, &local);
		(void)ifa_prefix_get(ifa, IFA_NH_DEST, &dst);
		(void)if_msg_ifl_addr_add(ifl, af, local.addr, local.plen, dst.addr, dst.plen, fl, peer, &r->add_suppressed);
	}
	rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", __func__, op);
	return 1;
}

void if_pfe_update_init(void)
{
	pfe_peer_update_vector[IFS_TYPE_IFD] = ifd_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_IFL] = ifl_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_IFF] = iff_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_IFA] = ifa_pfe_update;
}

namespace {

// Products whose host packets carry a daemon's forwarding-engine tag.
struct product_range {
	uint32_t lo, hi;
};
constexpr product_range pfe_tag_products[] = { { 52, 62 }, { 64, 70 }, { 72, 74 }, { 79, 79 }, { 92, 92 },
	{ 102, 106 }, { 110, 110 }, { 118, 118 }, { 127, 127 }, { 139, 139 } };

} // namespace

void if_pfe_ttp_tag_hooks_init(uint32_t product)
{
	bool tags = false;
	for (const product_range &r : pfe_tag_products)
		tags = tags || (product >= r.lo && product <= r.hi);
	ttp_platform_dependent_find_pfe_tag = tags ? tkv_find_pfe_tag_in_mbuf : nullptr;
	ttp_platform_dependent_copy_pfe_tag = tags ? tkv_copy_pfe_tag_to_ttp_data : nullptr;
}

static void if_pfe_init(void *)
{
	if_pfe_ttp_tag_hooks_init(if_platform()->product_type);
	attrib_store_init();
	if_pfe_ifl_svc_init();
	if_pfe_msg_init();
	if_pfe_update_init();
	pfe_peer_msg_register(IPC_MSG_TYPE_IFM, if_pfe_ifm_msg_handler);
	if_svc_hooks.ifl_pfestat_req_free = if_pfe_ifl_stats_release;
}
SYSINIT(if_pfe, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_init, nullptr);

// ---- which peer slot serves a device or unit (net.kern_resource_key_ifdslot)

int kresource_key_get_ifdslot(struct kresource_key *key)
{
	if (key == nullptr)
		return EINVAL;
	struct ifd_t *ifd = nullptr;
	switch (key->type) {
	case KRESOURCE_KEY_IFD:
		ifd = key->ifd_index != 0 ? ifd_get_by_index(key->ifd_index) : nullptr;
		if (ifd == nullptr)
			return ENOENT;
		// Another member's shared uplink: its messages go to every slot.
		if (ifd->ifd_shared != nullptr && !sul_is_ifd_owner(ifd) && sul_non_ifd_owner_msg_bcast(3, 5)) {
			key->slot = 255;
			key->class_mask = 1;
			key->porttype = ifd->ifd_media.ifm_porttype;
			return 0;
		}
		break;
	case KRESOURCE_KEY_IFL: {
		struct ifl_t *ifl = ifl_get_by_index(key->ifl_index);
		if (ifl != nullptr)
			ifd = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_shared != nullptr ? ifl->ifl_dev : ifl_get_phy_ifd(ifl);
		if (ifd == nullptr)
			return ENOENT;
		key->porttype = ifd->ifd_media.ifm_porttype;
		// A demultiplexed unit (not a VLAN's) and a shared uplink's are
		// served where their device's FPC is; a unit that may span
		// engines by every slot.
		if ((ifl_is_demux(ifl) && !ifl_is_ether_vlan(ifl)) || ifd->ifd_shared != nullptr) {
			key->slot = ifd->ifd_media.ifm_fpc_slot;
			key->class_mask = 1;
			return 0;
		}
		if (ifl_can_span_fes(ifl)) {
			key->slot = 255;
			key->class_mask = 1;
			return 0;
		}
		break;
	}
	case 10:
	case 14:
		key->slot = 255;
		key->class_mask = 1;
		return 0;
	default:
		return EOPNOTSUPP;
	}
	key->slot = get_peer_index_by_pic_type(ifd);
	key->class_mask = key->slot == 255 ? 1 : get_peer_class_mask(ifd, nullptr);
	key->porttype = ifd->ifd_media.ifm_porttype;
	return 0;
}

// The 12-byte key in host order: u32 slot, u16 port type, u8 class mask,
// u8 key type, then u16 device index (type 5) or u32 unit index (type 6).
static int sysctl_kresource_key_handler(SYSCTL_HANDLER_ARGS)
{
	uint8_t b[KRESOURCE_KEY_LEN] = {};
	// A read without a key (a walk of the tree, a size probe) gets an
	// empty record.
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, b, sizeof(b));
	int error = SYSCTL_IN(req, b, sizeof(b));
	if (error != 0)
		return error;
	struct kresource_key k = {};
	k.type = b[7];
	memcpy(&k.ifd_index, b + 8, sizeof(k.ifd_index));
	memcpy(&k.ifl_index, b + 8, sizeof(k.ifl_index));
	error = kresource_key_get_ifdslot(&k);
	if (error != 0)
		return error;
	memcpy(b, &k.slot, sizeof(k.slot));
	memcpy(b + 4, &k.porttype, sizeof(k.porttype));
	b[6] = k.class_mask;
	return SYSCTL_OUT(req, b, sizeof(b));
}
SYSCTL_PROC(_net, OID_AUTO, kern_resource_key_ifdslot, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_kresource_key_handler, "S,kresource_key_t", "Get ifdslot for given kernel resource key");
