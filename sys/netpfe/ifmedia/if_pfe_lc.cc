// The line-card pseudo devices ("lc-"): one per line card of an FPC slot,
// whose unit 32769 carries the VPLS family registered with the bridging
// code as the card's instance. Also what the rtg devices share with them.
//
// Locks: Giant (routing-socket requests, peer updates, module events).
#include "sys/netpfe/ifmedia/if_pfe_lc.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_fpc.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Builds "lc-" devices on request and ties each one's VPLS family to a bridging instance number.
// Loading the module registers the name prefix, after which if_pfe_lc_ifd_add allocates a device,
// fills in its handlers and hands it to if_pfe_lc_pseudo_attach. On a master that step also adds
// the default unit, whose configuration leads through lc_default_family to if_pfe_lc_iffconfig and
// the bridge registration; a replica stops after attaching the device. The if_pfe_lc_pseudo_*
// functions hold the logic common to both device kinds, and the family's single nexthop is created
// on first request and kept in its iff_rtg.
MALLOC_DECLARE(M_IFFAMILY);

struct ifd_add_entry ifd_add_if_pfe_lc;

namespace {

// The replica's mask has every bit of the master's plus 0x00601009.
constexpr uint32_t IFL_FLAGS_REP = 0xf9ffbddf, IFL_FLAGS = 0xf99fadd6;
constexpr uint16_t VPLS_RTB_DEFAULT = 1;

bool rep(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// Adapts the family's nexthop slot, which passes its arguments packed in one structure, to
// lc_nhrequest. The index is forwarded but has no effect, as lc_nhrequest ignores it.
int lc_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return lc_nhrequest(iff, a->type, a->index, (uint8_t)a->nh_flags, a->out);
}

// The port type is what proves that the larger structure lies behind the ifd, so the cast is made
// only after that test. Other devices and null give null.
struct if_pfe_lc_dev *lc_dev_of(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == LC_PORTTYPE
	    ? reinterpret_cast<struct if_pfe_lc_dev *>(const_cast<struct ifd_t *>(ifd))
	    : nullptr;
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "dev unknown";
}

} // namespace

constinit const struct iff_procs_t lc_family_procs = iff_procs_make(0, { { IFFP_NHREQUEST, lc_slot_nhrequest } });

// ---- shared by the two kinds

int if_pfe_lc_pseudo_nhrequest(struct iff_t *iff, uint8_t type, uint8_t flags, struct rnh_t **out)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	// Only a plain unicast request is served. *out is already null here, so a refused caller is
	// not left with a stale pointer.
	if (iff == nullptr || type != RNH_UNICAST || flags != 0)
		return EINVAL;
	auto *f = reinterpret_cast<struct iff_rtg *>(iff);
	// One nexthop serves the whole family: a second request gets the same pointer and allocates
	// nothing.
	if (f->rtg_rnh != nullptr) {
		*out = f->rtg_rnh;
		return 0;
	}
	// A replica numbers it as the master did.
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), if_pfe_pseudo_requested_index(), rt_iff_scope(iff));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_iff = iff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= 0x8;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	// Cached only once attached, so after a failed attach the field is still null and the next
	// request starts afresh.
	f->rtg_rnh = nh;
	*out = nh;
	return 0;
}

// Sends the peer a MAC filter message for the device when op is 1. Other ops, and peers that do
// not need the message, count as success.
int if_pfe_lc_pseudo_update(struct ifd_t *ifd, void *peerp, int op)
{
	if (op != 1)
		return 0;
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (ifd == nullptr || peer == nullptr)
		return EINVAL;
	const uint8_t slot = ifd->ifd_media.ifm_fpc_slot;
	// Turns the peer's class into a one-bit mask, using the low three bits: class 3 gives 0x08.
	const uint8_t cls = (uint8_t)(1u << (peer_class(peer) & 7));
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, slot, 0, cls))
		return 0;
	auto *b = static_cast<struct if_msg_mac_filter_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, sizeof(struct if_msg_mac_filter_body)));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, slot, cls, 1);
	// Clears the body so that fields not encoded below go out as zero; it has to precede the two
	// encodes.
	bzero(b, sizeof(*b));
	be32enc(b->ifd_index, ifd->ifd_index);
	be16enc(b->op_code, 1);
	return peer_send(peer, b);
}

namespace {

// The line card's default unit carries its VPLS family in the default switch.
int lc_default_family(struct ifd_t *ifd, struct ifl_t *u)
{
	struct iff_req fr = {};
	fr.af = PSEUDO_AF_VPLS;
	fr.rtbid = VPLS_RTB_DEFAULT;
	struct iff_config_arg fa = { &fr, u, nullptr, nullptr };
	return if_pfe_lc_iffconfig(ifd, nullptr, IFR_ADD, &fa);
}

} // namespace

// The default-family hook is passed only for a line card on a master; the other device kind and
// replicas pass null.
int if_pfe_lc_pseudo_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg, bool lc)
{
	// Raw TLVs are the replica's to replay: the master takes none.
	return if_pfe_pseudo_iflconfig(ifd, ifl, op, arg, rep() ? IFL_FLAGS_REP : IFL_FLAGS, !rep(),
	    lc && !rep() ? lc_default_family : nullptr);
}

// The caller must have allocated at least an if_pfe_lc_dev and set the handlers, since the unit is
// added through ifd_iflconfig. On failure the device is released here and arg->ifd is not set, so
// the caller should only pass the error on.
int if_pfe_lc_pseudo_attach(struct ifd_t *ifd, struct ifd_add_arg *arg, uint32_t unit, uint32_t unit_flags)
{
	auto *d = reinterpret_cast<struct if_pfe_lc_dev *>(ifd);
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req->attrs;
	d->pic_slot = a->pic_slot;
	d->fe = a->loc2;
	d->port = a->port;
	d->channel = a->channel;
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	if (ifd_attach(ifd) != 0) {
		if_pfe_pseudo_free(ifd);
		return ENOMEM;
	}
	ifd_change(ifd, 0x11);
	// A replica's default unit comes with the master's state.
	if (!rep()) {
		struct ifl_req lr = {};
		lr.unit = unit;
		lr.ifl_flags = unit_flags;
		struct ifl_config_arg la = { nullptr, &lr, nullptr };
		if (int e = ifd->ifd_iflconfig(ifd, nullptr, IFR_ADD, &la); e != 0) {
			(void)if_pfe_ifdconfig_delete(ifd);
			free(ifd, M_DEVBUF);
			return e;
		}
	}
	arg->ifd = ifd;
	return 0;
}

// ---- line cards

uint32_t lc_instance_for_ifl(const struct ifl_t *ifl)
{
	const struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (d == nullptr)
		return 0;
	const struct if_pfe_lc_dev *l = lc_dev_of(d);
	const uint32_t pic = l != nullptr ? l->pic_slot : d->ifd_media.ifm_pic_slot;
	// Numbers line cards consecutively across slots: with 4 per nic, slot 2 and pic 1 give 2 * 4 +
	// 1 = 9. Register and unregister both derive the number here, so they must see the same slot
	// and pic.
	return (uint32_t)d->ifd_media.ifm_fpc_slot * (uint32_t)qzv_lcs_per_nic() + pic;
}

// The length is set to 8 even when no rewrite is returned, so callers must test the pointer rather
// than the length.
uint8_t *if_pfe_lc_getrewrite(void *, const struct ifl_t *ifl, uint8_t *len)
{
	if (len != nullptr)
		*len = 8;
	struct if_pfe_lc_dev *l = ifl != nullptr ? lc_dev_of(ifl->ifl_dev) : nullptr;
	return l != nullptr ? l->rewrite : nullptr;
}

int lc_nhrequest(struct iff_t *iff, uint8_t type, uint32_t, uint8_t flags, struct rnh_t **out)
{
	return if_pfe_lc_pseudo_nhrequest(iff, type, flags, out);
}

int if_pfe_lc_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg != nullptr ? arg->req : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr || name == nullptr || len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	// The sign test comes first because a negative maximum cast to unsigned would admit almost any
	// slot. With a maximum of 8, slots 0 to 7 pass.
	if (qzv_router_max_fpc_slots <= 0 || a->media.ifm_fpc_slot >= (uint32_t)qzv_router_max_fpc_slots) {
		log(LOG_CRIT, "%s: Bad nic %d\n", "if_pfe_lc_ifd_add", (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	struct ifd_t *ifd = if_pfe_pseudo_alloc(sizeof(struct if_pfe_lc_dev), sizeof(struct ifd_pfe));
	if (ifd == nullptr)
		return ENOMEM;
	ifd->ifd_update = if_pfe_lc_pfe_update;
	ifd->ifd_ifdconfig = if_pfe_lc_ifdconfig;
	ifd->ifd_iflconfig = if_pfe_lc_iflconfig;
	ifd->ifd_iffconfig = if_pfe_lc_iffconfig;
	ifd->ifd_iffinfo = if_pfe_lc_iffinfo;
	ifd->ifd_devflags = 3;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_media = a->media;
	// These two overrides must follow the copy of the whole media structure, which would otherwise
	// overwrite them. lc_dev_of recognises the device by this port type.
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_media.ifm_porttype = LC_PORTTYPE;
	return if_pfe_lc_pseudo_attach(ifd, arg, LC_UNIT, 0);
}

int if_pfe_lc_ifdconfig(struct ifd_t *ifd, int op, void *msg) { return if_pfe_pseudo_ifdconfig(ifd, op, msg, false); }

int if_pfe_lc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return if_pfe_lc_pseudo_iflconfig(ifd, ifl, op, arg, true);
}

// Full teardown of a family that got through the VPLS_AUX_ADD step; it frees iff, so callers must
// not use it afterwards. Removing the bridge registration is left to the caller.
void if_pfe_lc_iffclean(struct iff_t *iff)
{
	auto *f = reinterpret_cast<struct iff_rtg *>(iff);
	struct ifl_t *ifl = iff->iff_ifl;
	(void)vpls_iff_aux_op(iff, VPLS_AUX_DELETE, ifl != nullptr ? ifl->ifl_index : 0, 1);
	iff_remove(iff);
	iff_detach(iff);
	if (f->rtg_rnh != nullptr) {
		rnh_detach(f->rtg_rnh);
		f->rtg_rnh = nullptr;
	}
	iff_free_filter(iff);
	free(f, M_IFFAMILY);
}

int if_pfe_lc_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An existing family's own type takes precedence over the request's. With neither at hand the
	// value is 0, which is refused below.
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (af != PSEUDO_AF_VPLS)
		return EPROTONOSUPPORT;
	const char *fn = "if_pfe_lc_iffconfig";
	switch (op) {
	case IFR_ADD: {
		if (arg == nullptr || arg->freq == nullptr || arg->ifl == nullptr)
			return EINVAL;
		struct ifl_t *ifl = arg->ifl;
		arg->result = nullptr;
		auto *f = static_cast<struct iff_rtg *>(malloc(sizeof(struct iff_rtg), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff.iff_procs = &lc_family_procs;
		f->iff.iff_flags = arg->freq->iff_flags;
		f->iff.iff_af = af;
		f->iff.iff_rtbid = arg->freq->rtbid;
		int changed = 0;
		// From here on each failing step undoes the steps before it, as the family is not yet
		// complete enough for if_pfe_lc_iffclean.
		if (int e = iff_copy_filter_rec(&f->iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = iff_attach(ifl, &f->iff); e != 0) {
			iff_free_filter(&f->iff);
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = vpls_iff_aux_op(&f->iff, VPLS_AUX_ADD, ifl->ifl_index, 1); e != 0) {
			iff_free_filter(&f->iff);
			iff_remove(&f->iff);
			iff_detach(&f->iff);
			free(f, M_IFFAMILY);
			return e;
		}
		// Registration comes last, so the bridging code is given the family only after every other
		// step has succeeded. If it fails, the common teardown fits and there is nothing to
		// unregister.
		if (int e = bridge_lc_instance_register(lc_instance_for_ifl(ifl), &f->iff); e != 0) {
			log(LOG_ERR, "%s() error [%s] in registering bridge lc instance for %s.%d", fn, vpn_tun_strerror(e),
			    dev_name(ifl), (int)ifl->ifl_subunit);
			if_pfe_lc_iffclean(&f->iff);
			return e;
		}
		arg->result = &f->iff;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || arg == nullptr || arg->freq == nullptr)
			return EINVAL;
		int changed = 0;
		// Done before the flags are touched, so a filter error returns with the old flags in
		// place.
		if (int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
			log(LOG_ERR, "%s() error [%s] in add/change of filter on vpls iff for %s.%d", fn, vpn_tun_strerror(e),
			    dev_name(iff->iff_ifl), iff->iff_ifl != nullptr ? (int)iff->iff_ifl->ifl_subunit : 0);
			return e;
		}
		if (arg->freq->iff_flags != iff->iff_flags) {
			iff->iff_flags = arg->freq->iff_flags;
			changed++;
		}
		// A request that alters neither filter nor flags leaves the count at 0 and succeeds
		// without calling iff_change.
		if (changed)
			iff_change(iff);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		// Must precede the teardown: the instance number is computed from iff_ifl, and the family
		// is freed by the next call.
		bridge_lc_instance_unregister(lc_instance_for_ifl(iff->iff_ifl));
		if_pfe_lc_iffclean(iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Adds the family's nexthop to the information being built. Deletions and other families add
// nothing and still succeed.
int if_pfe_lc_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || iff->iff_af != PSEUDO_AF_VPLS)
		return 0;
	if (int e = if_pfe_pseudo_nh_item(b, reinterpret_cast<struct iff_rtg *>(iff)->rtg_rnh); e != 0)
		return e;
	return 0;
}

int if_pfe_lc_pfe_update(struct ifd_t *ifd, void *peer, int op) { return if_pfe_lc_pseudo_update(ifd, peer, op); }

int if_pfe_lc_attach(void)
{
	strlcpy(ifd_add_if_pfe_lc.name, "lc-", sizeof(ifd_add_if_pfe_lc.name));
	// The callback has to be in place before the entry is registered.
	ifd_add_if_pfe_lc.add = if_pfe_lc_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_lc);
	return bridge_lc_register();
}

int if_pfe_lc_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_lc", event, argument);
}

// The attach function travels as the module's private data and comes back as the event handler's
// argument.
moduledata_t if_pfe_lc_mod = { "if_pfe_lc", if_pfe_lc_modevent, reinterpret_cast<void *>(if_pfe_lc_attach) };

DECLARE_MODULE(if_pfe_lc, if_pfe_lc_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
