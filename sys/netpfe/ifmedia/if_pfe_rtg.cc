// The rtg pseudo devices: on no FPC (slot 255), their unit 16383 carries a
// VPLS family whose auxiliary record names the active member unit; host
// packets sent on the device leave through that member's device.
//
// Locks: Giant (routing-socket requests, peer updates, the host paths).
#include "sys/netpfe/ifmedia/if_pfe_lc.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_fpc.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Attach registers an add entry named rtg, whose function builds a device, fills in its hooks and
// passes it on with its unit number to be attached. The family hook then creates, changes or tears
// down the VPLS family on a unit, keeping an auxiliary record under the unit's index and a next
// hop in the family. That record joins configuration to forwarding: the output hook looks it up by
// the same index to find the member, and drops the packet when there is none. Received packets go
// to the Ethernet input under the rtg device itself.
MALLOC_DECLARE(M_IFFAMILY);

int rtg_debug, rtg_active_ifl;
bool rtg_register_done;
SYSCTL_INT(_net, OID_AUTO, rtg_debug, CTLFLAG_RW, &rtg_debug, 0, "enable rtg debug");
SYSCTL_INT(_net, OID_AUTO, rtg_active_ifl, CTLFLAG_RW, &rtg_active_ifl, 0, "enable rtg debug");

struct ifd_add_entry ifd_add_if_pfe_rtg;

namespace {

constexpr uint8_t FPC_NONE = 255;

// Adapts the family table's generic argument to rtg_nhrequest; the flags are cut to their low 8
// bits on the way.
int rtg_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return rtg_nhrequest(iff, a->type, a->index, (uint8_t)a->nh_flags, a->out);
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "dev unknown";
}

// The family must already be unlinked, or never attached, because its memory goes here. The filter
// is released first, while the family that holds it still exists.
void free_family(struct iff_rtg *f)
{
	iff_free_filter(&f->iff);
	free(f, M_IFFAMILY);
}

void unlink_family(struct iff_t *iff)
{
	iff_remove(iff);
	iff_detach(iff);
}

} // namespace

constinit const struct iff_procs_t rtg_family_procs = iff_procs_make(0, { { IFFP_NHREQUEST, rtg_slot_nhrequest } });

// The index is ignored, so requests that differ only in it are treated alike.
int rtg_nhrequest(struct iff_t *iff, uint8_t type, uint32_t, uint8_t flags, struct rnh_t **out)
{
	return if_pfe_lc_pseudo_nhrequest(iff, type, flags, out);
}

int if_pfe_rtg_ifd_add(const char *name, uint32_t len, void *varg)
{
	const char *fn = "if_pfe_rtg_ifd_add";
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg != nullptr ? arg->req : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr) {
		log(LOG_CRIT, "if_pfe_rtg_ifd_add: Add attempted with no media struct\n");
		return EINVAL;
	}
	if (name == nullptr || len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	// Slot and PIC (0 to 3) are checked before the allocation, so a refused request has nothing to
	// undo.
	if (a->media.ifm_fpc_slot != FPC_NONE) {
		log(LOG_CRIT, "%s: Bad nic %d\n", fn, (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot > 3) {
		log(LOG_CRIT, "%s: Bad pic %d\n", fn, (int)a->pic_slot);
		return EINVAL;
	}
	struct ifd_t *ifd = if_pfe_pseudo_alloc(sizeof(struct if_pfe_lc_dev), sizeof(struct ifd_pfe));
	if (ifd == nullptr)
		return ENOMEM;
	ifd->ifd_update = if_pfe_rtg_pfe_update;
	ifd->ifd_ifdconfig = if_pfe_rtg_ifdconfig;
	ifd->ifd_ifdpointchange = if_pfe_rtg_ifdpointchange;
	ifd->ifd_iflconfig = if_pfe_rtg_iflconfig;
	ifd->ifd_iffconfig = if_pfe_rtg_iffconfig;
	ifd->ifd_iffpointchange = if_pfe_iffpointchange_hook;
	ifd->ifd_iffinfo = if_pfe_rtg_iffinfo;
	ifd->ifd_output = if_pfe_rtg_ttp_output;
	ifd->ifd_input = if_rtg_ether_input;
	ifd->ifd_devflags = 3;
	// Bit 0x8 starts out set here; if_pfe_rtg_ifdpointchange later sets or clears it together with
	// 0x1.
	ifd->ifd_flags = req->dev_flags | 0x8008;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_media.ifm_porttype = RTG_PORTTYPE;
	ifd->ifd_media.ifm_type = 3;
	ifd->ifd_media.ifm_link = 1;
	ifd->ifd_media.ifm_fpc_slot = FPC_NONE;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	return if_pfe_lc_pseudo_attach(ifd, arg, RTG_UNIT, 0x8000);
}

int if_pfe_rtg_ifdconfig(struct ifd_t *ifd, int op, void *msg) { return if_pfe_pseudo_ifdconfig(ifd, op, msg, true); }

int if_pfe_rtg_ifdpointchange(struct ifd_t *ifd, int, void *request)
{
	const auto *pc = static_cast<const struct if_pc_req *>(request);
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t change = 0;
	// Takes one set bit per round, lowest first: fields 0x6 gives 0x2, then 0x4. The first error
	// ends the request, and fields handled before it stay applied.
	for (uint32_t fields = pc->fields; fields != 0; fields &= fields - 1) {
		const uint32_t field = fields & (~fields + 1);
		if (field != 0x1) {
			if (int e = ifd_ifd_pointchange_field(ifd, field, pc, &change))
				return e;
			continue;
		}
		change |= 0x2;
		for (uint64_t flags = pc->changed_flags; flags != 0; flags &= flags - 1) {
			const uint64_t flag = flags & (~flags + 1);
			if (flag != 0x8) {
				if (int e = ifd_ifd_pointchange_flag(ifd, flag, pc, &change))
					return e;
				continue;
			}
			// Both bits move together, and before the two calls below, so those already find the
			// new flags on the device.
			if (pc->flags & 0x8)
				ifd->ifd_flags |= 0x9;
			else
				ifd->ifd_flags &= ~0x9u;
			peer_set_ifd_mstate_peer(ifd, nullptr, 0);
			ifd_change(ifd, 2);
		}
	}
	if (change != 0)
		ifd_change(ifd, change);
	return 0;
}

int if_pfe_rtg_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return if_pfe_lc_pseudo_iflconfig(ifd, ifl, op, arg, false);
}

int if_pfe_rtg_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	const char *fn = "if_pfe_rtg_iffconfig";
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// On an add there may be no family yet, so its type comes from the request; otherwise the
	// existing family decides.
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (af != PSEUDO_AF_VPLS)
		return EPROTONOSUPPORT;
	switch (op) {
	case IFR_ADD: {
		if (arg == nullptr || arg->freq == nullptr || arg->ifl == nullptr)
			return EINVAL;
		struct ifl_t *ifl = arg->ifl;
		const struct iff_req *fr = arg->freq;
		// Cleared up front so that a failure further down leaves the caller no family pointer; it
		// is set again only once the last step has succeeded.
		arg->result = nullptr;
		if (rt_table_get(PSEUDO_AF_VPLS, fr->rtbid) == nullptr) {
			log(LOG_ERR, "%s:no vpls table\n", fn);
			return ENOENT;
		}
		// M_NOWAIT means this can fail and must be checked. M_ZERO leaves rtg_rnh null until a
		// next hop is stored.
		auto *f = static_cast<struct iff_rtg *>(malloc(sizeof(struct iff_rtg), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff.iff_procs = &rtg_family_procs;
		f->iff.iff_flags = fr->iff_flags;
		f->iff.iff_af = af;
		f->iff.iff_rtbid = fr->rtbid;
		int changed = 0;
		if (int e = iff_copy_filter_rec(&f->iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
			free(f, M_IFFAMILY);
			return e;
		}
		// From here each failure undoes the finished steps, newest first, before the memory is
		// freed. A new step needs its undo added to the branches after it.
		if (int e = iff_attach(ifl, &f->iff); e != 0) {
			free_family(f);
			return e;
		}
		// The record is filed under the unit's index, the key that if_pfe_rtg_iffinfo and
		// if_pfe_rtg_ttp_output use to find it again.
		if (int e = vpls_iff_aux_op(&f->iff, VPLS_AUX_ADD, ifl->ifl_index, 1); e != 0) {
			log(LOG_ERR, "%s: error with aux op\n", fn);
			unlink_family(&f->iff);
			free_family(f);
			return e;
		}
		if (int e = vpls_set_iff_tlv_info(&f->iff, fr->items, fr->nitems, &changed); e != 0) {
			log(LOG_ERR, "%s() error [%s] in adding vpls iff common data for %s.%d", fn, vpn_tun_strerror(e), dev_name(ifl),
			    (int)ifl->ifl_subunit);
			(void)vpls_iff_aux_op(&f->iff, VPLS_AUX_DELETE, ifl->ifl_index, 1);
			unlink_family(&f->iff);
			free_family(f);
			return e;
		}
		struct rnh_t *nh = nullptr;
		// The next hop comes last, so its failure has the most to unwind: common data, auxiliary
		// record, attachment, then filter and memory. A successful add has to leave rtg_rnh set,
		// since IFR_DELETE panics on null.
		if (int e = rtg_nhrequest(&f->iff, RNH_UNICAST, 0, 0, &nh); e != 0) {
			vpls_iff_aux_delete_common_data(&f->iff);
			(void)vpls_iff_aux_op(&f->iff, VPLS_AUX_DELETE, ifl->ifl_index, 1);
			unlink_family(&f->iff);
			free_family(f);
			return e;
		}
		arg->result = &f->iff;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || arg == nullptr || arg->freq == nullptr)
			return EINVAL;
		int changed = 0;
		const int e = vpls_iff_aux_change_common_data(iff, arg->freq, &changed);
		if (rtg_debug)
			log(LOG_DEBUG, "%s: rtg change for interface (%d)\n", fn, e);
		// A change is announced only if it succeeded and altered something; the result names the
		// family even on an error.
		if (e == 0 && changed)
			iff_change(iff);
		arg->result = iff;
		return e;
	}
	case IFR_DELETE: {
		if (iff == nullptr)
			return EINVAL;
		// The cast relies on iff being the first member of struct iff_rtg, and on the family
		// having been allocated by the IFR_ADD case.
		auto *f = reinterpret_cast<struct iff_rtg *>(iff);
		// The index is read while the family is still attached to its unit, because the auxiliary
		// record is deleted after unlink_family.
		const uint32_t index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
		if (f->rtg_rnh == nullptr)
			panic("iff_rtg->rtg_rnh");
		vpls_iff_aux_delete_common_data(iff);
		unlink_family(iff);
		(void)vpls_iff_aux_op(iff, VPLS_AUX_DELETE, index, 1);
		// The next hop is let go after the family is unlinked but before free_family, which frees
		// the memory holding this pointer.
		rnh_detach(f->rtg_rnh);
		f->rtg_rnh = nullptr;
		free_family(f);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_rtg_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	// A delete, another family or a missing auxiliary record adds no items and still counts as
	// success.
	if (op == IFR_DELETE || iff == nullptr || iff->iff_af != PSEUDO_AF_VPLS)
		return 0;
	struct vpls_iff_aux *aux = iff->iff_ifl != nullptr ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) : nullptr;
	if (aux == nullptr) {
		if (rtg_debug)
			log(LOG_DEBUG, "%s: No aux data for iff %s.%d\n", "if_pfe_rtg_iffinfo", dev_name(iff->iff_ifl),
			    iff->iff_ifl != nullptr ? (int)iff->iff_ifl->ifl_subunit : 0);
		return 0;
	}
	if (int e = if_pfe_pseudo_nh_item(b, reinterpret_cast<struct iff_rtg *>(iff)->rtg_rnh); e != 0)
		return e;
	// The next-hop item goes in for any kind of builder, while the VPLS items follow only for kind
	// 3.
	if (b != nullptr && b->kind == 3)
		return vpls_iff_get_tlvs(op, iff, b);
	return 0;
}

int if_pfe_rtg_pfe_update(struct ifd_t *ifd, void *peer, int op) { return if_pfe_lc_pseudo_update(ifd, peer, op); }

// Takes over the mbuf: it is either freed here or handed to the member's output. A missing device
// or unit drops the packet yet returns 0, while a missing or unusable member returns ENETDOWN.
int if_pfe_rtg_ttp_output(struct ifd_t *ifd, struct mbuf *m)
{
	const char *fn = "if_pfe_rtg_ttp_output";
	if (m == nullptr)
		return 0;
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: Packets dropped here.\n", fn);
		m_freem(m);
		return 0;
	}
	struct ifl_t *u = ifl_find(ifd, RTG_UNIT);
	if (u == nullptr) {
		log(LOG_ERR, "%s: No rtg interface for %s, drop packets.\n", fn, ifd->ifd_name);
		m_freem(m);
		return 0;
	}
	if (rtg_debug)
		log(LOG_ERR, "%s: %s ttp output\n", fn, ifd->ifd_name);
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(u->ifl_index);
	// Goes from the unit's index to its record, then to the member unit; a viff_rtg_ifl of 0 means
	// no member is named, so no lookup is made.
	struct ifl_t *member = aux != nullptr && aux->viff_rtg_ifl != 0 ? ifl_get_by_index(aux->viff_rtg_ifl) : nullptr;
	// A member on an rtg device (this one or another) would send the packet
	// round without end.
	if (member == nullptr || member->ifl_dev == nullptr || member->ifl_dev->ifd_output == nullptr ||
	    member->ifl_dev->ifd_output == if_pfe_rtg_ttp_output) {
		m_freem(m);
		return ENETDOWN;
	}
	// m_pkthdr holds valid data only in an mbuf flagged M_PKTHDR, so the member's index is stored
	// only there.
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.fwdidx = member->ifl_index;
	return member->ifl_dev->ifd_output(member->ifl_dev, m);
}

// The packet is consumed in every case. The debug message does not mean a drop: the packet still
// goes on to ether_input as received on the rtg device.
int if_rtg_ether_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (rtg_debug)
		log(LOG_ERR, "%s: Unexpected packet rceived\n", "if_rtg_ether_input");
	ether_input(ifl->ifl_dev, m);
	return 0;
}

// Repeated calls return 0 without registering again, as there is just one static entry. Its name
// and function are filled in before it is registered.
int if_pfe_rtg_attach(void)
{
	if (rtg_register_done)
		return 0;
	rtg_register_done = true;
	strlcpy(ifd_add_if_pfe_rtg.name, "rtg", sizeof(ifd_add_if_pfe_rtg.name));
	ifd_add_if_pfe_rtg.add = if_pfe_rtg_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_rtg);
	return 0;
}

int if_pfe_rtg_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_rtg", event, argument);
}

// The attach function travels as the module's data pointer and reaches if_pfe_rtg_modevent as its
// argument, which passes it to the load-once helper.
moduledata_t if_pfe_rtg_mod = { "if_pfe_rtg", if_pfe_rtg_modevent, reinterpret_cast<void *>(if_pfe_rtg_attach) };

DECLARE_MODULE(if_pfe_rtg, if_pfe_rtg_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
