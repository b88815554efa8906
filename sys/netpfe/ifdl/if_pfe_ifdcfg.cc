// The device change of media that have no change of their own (the demux
// device among them): the request's flags, encapsulation and media fields
// are checked against the device's port and card, taken, and reported to
// the engines as one device change; then its configuration TLVs.
//
// Locks: Giant, like the rest of the interface download.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_subifd.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_atm.h"
#include "sys/netccc/ccc.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/ifmedia/if_pfe_atm.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int (*if_pfe_mfr_bundle_attach)(struct ifd_t *ifd, const struct ifd_media_blk *mb) = nullptr;

namespace {

constexpr uint32_t CHG_FLAGS = 0x2;
constexpr uint32_t CHG_MEDIA = 0x4;
constexpr uint32_t CHG_LLADDR = 0x8;
constexpr uint32_t CHG_COOKIE = 0x20;
constexpr uint32_t CHG_REPORTED = 0x2E;

constexpr uint32_t FLAGS_MSG_MASK = 0xE689AF06;
constexpr uint8_t SPEC_MCAST = 0x1;
constexpr uint8_t SPEC_TAKEN = 0x5;

constexpr uint16_t LF_PER_UNIT_SCHED = 0x10;

constexpr uint32_t MCAST_STATS_LEN = IFS_MCAST_COUNTERS_LEN;

struct span {
	uint32_t lo, hi;
};

bool in(uint32_t v, std::initializer_list<uint32_t> singles, std::initializer_list<span> ranges)
{
	for (uint32_t s : singles)
		if (v == s)
			return true;
	for (const span &r : ranges)
		if (v >= r.lo && v <= r.hi)
			return true;
	return false;
}

bool controller_port(uint32_t pt) { return in(pt, { 54, 66, 74, 85, 121, 122 }, { { 39, 49 } }); }
bool serial_port(uint32_t pt) { return in(pt, { 15, 16, 69, 70, 151, 152 }, { { 1, 5 } }); }
bool pic_x(uint32_t t)
{
	return in(t, { 1612, 2586, 2587, 2621, 2622, 2635, 2636, 2638, 2682, 2683 },
	    { { 1537, 1542 }, { 1544, 1547 }, { 1557, 1566 } });
}
bool pic_f(uint32_t t)
{
	return in(t, { 2582, 2586, 2587, 2621, 2622, 2635, 2636, 2638, 2682, 2683 }, { { 2574, 2580 } });
}

// Encapsulations whose input, unit and keepalive hooks are the WAN
// encapsulations' (PPP, Cisco HDLC, Frame Relay, their cross-connects,
// multilink, sub-devices).
bool wan_code(uint8_t c)
{
	return in(c, { 4, 27, 76, 6, 29, 17, 5, 10, 18, 28, 48, 49, 50, 65, 66, 67, 9, 15, 47, 39, 57, 58 }, {});
}

// The Frame Relay group: its units and families are the Frame Relay
// media's, its DLCIs get their channels from the download.
bool fr_group(uint8_t c) { return in(c, { 5, 10, 18, 28, 48, 49, 50, 65, 66, 67 }, {}); }

int fr_install(struct ifd_t *ifd)
{
	if (int e = if_pfe_dlci_ifd_init(ifd))
		return e;
	ifd->ifd_iflconfig = fr_iflconfig;
	ifd->ifd_iffconfig = fr_iffconfig;
	ifd->ifd_iffinfo = fr_iffinfo;
	ifd->ifd_iflpointchange = fr_iflpointchange;
	ifd->ifd_iffpointchange = fr_iffpointchange;
	ifd->ifd_vcconfig = fr_dlciinfo;
	ifd->ifd_fr->dlci_stats = if_pfe_fr_dlcistats;
	fr_ifd_post_change_callback = fr_ifd_post_change;
	// A multilink Frame Relay link device hands its bundled DLCIs'
	// frames to their bundles.
	ifd->ifd_input = ifd->ifd_media.ifm_link == IFML_MLFR ? mlfr_bl_ifl_input : fr_ifl_input;
	ifd->ifd_media.ifm_hdrlen = 2;
	return 0;
}

// A member link of an MFR bundle: its one unit is the bundle link, whose
// frames are link integrity messages or the bundle's own.
int mfr_link_install(struct ifd_t *ifd)
{
	ifd->ifd_iflconfig = mfr_bl_iflconfig;
	ifd->ifd_iffconfig = mfr_bl_iffconfig;
	ifd->ifd_vcconfig = nullptr;
	ifd->ifd_input = mfr_bl_ifl_input;
	ifd->ifd_media.ifm_hdrlen = 2;
	return 0;
}

// Cisco HDLC and PPP: one unit, its keepalives and input.
bool cisco_group(uint8_t c) { return c == IFML_CISCOHDLC || c == IFML_CISCOHDLC_TCC; }
bool ppp_group(uint8_t c) { return c == IFML_PPP; }
// The PPP and Cisco HDLC cross-connect kinds: one unit, the cross-connect's.
bool ppp_ccc_group(uint8_t c) { return c == IFML_PPP_CCC || c == IFML_CISCOHDLC_CCC || c == IFML_PPP_TCC; }
bool subifd_group(uint8_t c) { return c == IFML_SUBIFD || c == IFML_SUBIFD_ALT; }

int ppp_install(struct ifd_t *ifd)
{
	if (int e = sppp_alloc_ifd_state(ifd))
		return e;
	ifd->ifd_iflconfig = sppp_iflconfig;
	ifd->ifd_iflpointchange = sppp_iflpointchange;
	ifd->ifd_iffconfig = sppp_iffconfig;
	ifd->ifd_iffpointchange = sppp_iffpointchange;
	ifd->ifd_iffinfo = sppp_iffinfo;
	ifd->ifd_input = sppp_ifl_input;
	ifd->ifd_ifl_update = if_pfe_chan_ifd_ifl_pfe_update;   // the engines take its PPP settings
	ifd->ifd_media.ifm_hdrlen = 4;   // address, control, protocol
	return 0;
}

int cisco_install(struct ifd_t *ifd)
{
	if (int e = sppp_alloc_ifd_state(ifd))
		return e;
	ifd->ifd_iflconfig = sppp_iflconfig;
	ifd->ifd_iffconfig = sppp_iffconfig;
	ifd->ifd_iffpointchange = sppp_iffpointchange;
	ifd->ifd_input = ciscohdlc_ifl_input;
	ifd->ifd_media.ifm_hdrlen = sizeof(struct chdlc_hdr);
	return 0;
}

// The port of a device name ("so-1/2/3:1": 3), -1 without one.
int name_port(const struct ifd_t *ifd)
{
	const char *slash = strrchr(ifd->ifd_name, '/');
	if (slash == nullptr || slash[1] < '0' || slash[1] > '9')
		return -1;
	int port = 0;
	for (const char *c = slash + 1; *c >= '0' && *c <= '9' && port < 10000; c++)
		port = port * 10 + (*c - '0');
	return port;
}

uint16_t pic_type(const struct ifd_t *ifd) { return ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_type_id : 0; }

bool traced(const struct ifd_t *ifd, uint32_t bit) { return (if_pfe_trace_flags(ifd) & bit) != 0; }


// A device's keepalive: the function that takes its block, the block's
// size and the reset hook whose change bits the device reports.
struct ka_hooks {
	if_pfe_ka_fn_t fn;
	uint32_t kind;
	uint32_t (*reset)(struct ifd_t *, uint32_t);
	bool wan;
};

int sppp_ka_take(struct ifd_t *ifd, void *, const uint8_t *addr, uint32_t)
{
	struct sppp_ka_block blk;
	if (addr != nullptr)
		memcpy(&blk, addr, sizeof(blk));   // the block behind a name is unaligned
	sppp_ka_config(ifd, nullptr, addr != nullptr ? &blk : nullptr);
	return 0;
}

int fr_ka_take(struct ifd_t *ifd, void *, const uint8_t *addr, uint32_t)
{
	struct fr_ka_block blk;
	if (addr != nullptr)
		memcpy(&blk, addr, sizeof(blk));
	fr_ka_config(ifd, nullptr, addr != nullptr ? &blk : nullptr);
	return 0;
}

uint32_t ccc_ka_reset(struct ifd_t *ifd, uint32_t bits) { return ccc_reset_ka(ifd, (uint16_t)bits); }

static_assert(sizeof(struct sppp_ka_block) == 4 && sizeof(struct fr_ka_block) == 8);

struct ka_hooks ka_hooks_of(const struct ifd_t *ifd)
{
	const uint8_t c = ifd->ifd_media.ifm_link;
	if (in(c, { 4, 27, 76, 6, 29, 17 }, {}))
		return { sppp_ka_take, sizeof(struct sppp_ka_block), sppp_reset_ka, true };
	const uint8_t t = ifd->ifd_media.ifm_type;
	if (c == IFD_LINK_MFR && t != IFD_TYPE_MFR_BUNDLE && t != IFD_TYPE_MFR_BUNDLE2)
		return { nullptr, 0, nullptr, true };   // a bundle's member link
	if (fr_group(c) || c == IFD_LINK_MFR)
		return { fr_ka_take, sizeof(struct fr_ka_block), fr_reset_ka, true };
	if (in(c, { 9, 15, 47 }, {}))
		return { nullptr, 0, ccc_ka_reset, true };
	// sub-devices: no keepalives
	return { nullptr, 0, nullptr, wan_code(c) && !subifd_group(c) };
}

// The link change bits the keepalive reset hook takes for a linkflags change.
uint32_t ka_link_bits(uint16_t old_lf, uint16_t new_lf)
{
	uint32_t bits = 0;
	if ((new_lf & 0x1) && !(old_lf & 0x1))
		bits |= 0x1;
	if ((old_lf & 0x1) && !(new_lf & 0x1))
		bits |= 0x10;
	bits |= (old_lf ^ new_lf) & 0x180;
	if (old_lf != new_lf)
		bits |= 0x8;
	return bits;
}

// A Frame Relay device whose APS is disabled: a redundant multilink link
// is told first, then its keepalives stop.
uint32_t fr_ka_stop(struct ifd_t *ifd, uint32_t req_flags)
{
	uint32_t m = 0;
	struct ifl_t *ifl0 = ifl_find(ifd, 0);
	if (ifl0 != nullptr && is_mlfr_lsrha_link(ifl0))
		m = fr_reset_ka(ifd, req_flags & 0x6);
	fr_disable_ka_for_ifd(ifd);
	return m;
}

int encaps_take(struct ifd_t *ifd, const struct ifd_media_blk *mb)
{
	const uint8_t link = mb->link;
	if (link == 0 || link == ifd->ifd_media.ifm_link)
		return 0;
	// The engines' units were made for the old encapsulation (the
	// change's own code for this refusal, logged nowhere).
	if (!patricia_isempty(&ifd->ifd_ifl_root))
		return EISCONN;
	uint32_t pt = ifd->ifd_media.ifm_porttype, pic = pic_type(ifd);
	const char *refused = nullptr;
	if ((link == 48 || link == 49) && !(controller_port(pt) || serial_port(pt) || pic_x(pic)))
		refused = "Extended FR CCC/TCC";
	else if (link == 50 && !(controller_port(pt) || pt == 151 || pt == 152 || pic_f(pic)))
		refused = "Flexible-frame-relay";
	if (refused != nullptr) {
		log(LOG_CRIT, "%s: encap %s not allowed ifd(%s)\n", "if_pfe_ifdconfig_change", refused, ifd->ifd_name);
		return EINVAL;
	}
	if (!is_atm_link(link))
		if (int e = if_pfe_atm_leave(ifd))
			return e;
	const uint8_t type = mb->type != 0 ? mb->type : ifd->ifd_media.ifm_type;
	const bool mfr_bundle = link == IFD_LINK_MFR && (type == IFD_TYPE_MFR_BUNDLE || type == IFD_TYPE_MFR_BUNDLE2);
	if (link == IFD_LINK_MFR && !mfr_bundle) {
		if (int e = mfr_link_install(ifd))
			return e;
	} else if (mfr_bundle && if_pfe_mfr_bundle_attach != nullptr) {
		// The bundle's state is the board's link-services driver's; its
		// DLCIs are Frame Relay units.
		if (int e = if_pfe_mfr_bundle_attach(ifd, mb))
			return e;
		if (int e = fr_install(ifd)) {
			mfr_mb_detach(ifd);
			return e;
		}
	} else if (fr_group(link)) {
		if (int e = fr_install(ifd))
			return e;
	} else if (is_atm_link(link)) {
		if (int e = if_pfe_atm_install(ifd))
			return e;
	} else if (cisco_group(link)) {
		if (int e = cisco_install(ifd))
			return e;
	} else if (ppp_group(link)) {
		if (int e = ppp_install(ifd))
			return e;
	} else if (ppp_ccc_group(link)) {
		if (int e = ccc_ppp_install(ifd))
			return e;
		if (link == 9 || link == 27)
			ifd->ifd_ifl_update = if_pfe_chan_ifd_ifl_pfe_update;
	} else if (subifd_group(link)) {
		// A modem or the like under a dialer: one unit, the dialer told of it.
		ifd->ifd_iflconfig = subifd_iflconfig;
	} else if (wan_code(link)) {
		// The cross-connect and VPLS PPP kinds and multilink
		// bundles have no driver in this system.
		log(LOG_ERR, "%s: encapsulation %u has no driver in this system, ifd(%s)\n", "if_pfe_ifdconfig_change",
		    (unsigned)link, ifd->ifd_name);
		return EOPNOTSUPP;
	}
	ifd->ifd_media.ifm_link = link;
	if (ifd->ifd_bpf != nullptr && ifd->ifd_media.ifm_type == 6)
		bpfifdchange(ifd);
	return 0;
}

void speed_take(struct ifd_t *ifd, const struct ifd_media_blk *mb)
{
	if (mb->speed == 0)
		return;
	if (!serial_port(ifd->ifd_media.ifm_porttype)) {
		ifd->ifd_media.ifm_speed = mb->speed;
		return;
	}
	uint16_t pic = pic_type(ifd);
	if (pic >= 683 && pic <= 688)
		if_pfe_ifdconfig_ngs_speed(ifd, mb);
	else if (pic != 0 && mb->speed != ifd->ifd_media.ifm_speed)
		log(LOG_ERR, "%s: speed is not configurable for this pic.\n", ifd->ifd_name);
}

int mtu_take(struct ifd_t *ifd, uint32_t mtu)
{
	if (mtu == 0)
		return 0;
	uint32_t pt = ifd->ifd_media.ifm_porttype;
	bool limited = (pt == 8 || pt == 9 || pt == 14) && !(qzv_product_type == 9 && pic_type(ifd) == 518);
	if (limited && mtu > (uint32_t)qzv_ifd_max_mtu_multi_stream()) {
		log(LOG_ERR, "%s: requested mtu (%u) exceeds the max (%u) allowed \n", ifd->ifd_name, mtu, 4500u);
		log(LOG_ERR, "%s: Previous MTU is retained.\n", ifd->ifd_name);
		return EINVAL;
	}
	ifd->ifd_media.ifm_mtu = mtu;
	return 0;
}

// The rows kept as they come: some only when non-zero.
void rows_take(struct ifd_t *ifd, struct ifd_media_blk *k, const struct ifd_media_blk *mb)
{
	auto nz8 = [](uint8_t &to, uint8_t v) {
		if (v != 0)
			to = v;
	};
	auto nz16 = [](uint16_t &to, uint16_t v) {
		if (v != 0)
			to = v;
	};
	nz8(k->physsel, mb->physsel);
	nz8(k->clocksel, mb->clocksel);
	nz8(k->linksel, mb->linksel);
	nz8(k->sel4, mb->sel4);
	nz8(ifd->ifd_media.ifm_type, mb->type);
	nz8(ifd->ifd_media.ifm_hdrlen, mb->hdrlen);
	k->up_hold = mb->up_hold;
	k->down_hold = mb->down_hold;
	nz8(k->b52, mb->b52);
	uint16_t w54 = k->w54, w56 = k->w56;
	nz16(w54, mb->w54);
	nz16(w56, mb->w56);
	k->w54 = w54;
	k->w56 = w56;
	nz8(k->b60, mb->b60);
	if (mb->w64 != 0)
		k->w64 = mb->w64;
	k->b90 = mb->b90;
	nz8(k->b94, mb->b94);
	k->b108 = mb->b108;
	k->b121 = mb->b121;
	k->damp_half_life = mb->damp_half_life;
	k->damp_enable = mb->damp_enable;
	k->damp_max_suppress = mb->damp_max_suppress;
	k->damp_reuse = mb->damp_reuse;
	k->damp_suppress = mb->damp_suppress;
}

// A new device MTU is the families' room to recompute (slot 10, device bit 4).
void families_mtu_told(struct ifd_t *ifd)
{
	struct iffp_ifchange_args a = { 0x4 };
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
		for (struct iff_t *f = l->ifl_family, *next; f != nullptr; f = next) {
			next = f->iff_next;
			if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
				f->iff_procs->slot[IFFP_IFCHANGE](f, &a, 0);
		}
}

int items_apply(struct ifd_t *ifd, const struct ifd_req *req)
{
	if (req->items == nullptr || req->nitems == 0)
		return 0;
	struct if_item_list list = { req->items, req->nitems };
	struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
	return if_pfe_ifdconfig_tlv(ifd, 0, &info);
}

} // namespace

// The device's multicast statistics block: made when wanted, else freed.
int if_pfe_ifs_mcast_stats_alloc_dealloc(struct ifd_pfe *rec, bool on)
{
	if (on) {
		if (rec->mcast_stats == nullptr) {
			rec->mcast_stats = malloc(MCAST_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
			if (rec->mcast_stats == nullptr)
				return ENOMEM;
			rec->mcast_halves = 1;
		}
		return 0;
	}
	if (rec->mcast_stats != nullptr)
		free(rec->mcast_stats, M_IFSTAT);
	if (rec->mcast_base != nullptr)
		free(rec->mcast_base, M_IFSTAT);
	rec->mcast_stats = nullptr;
	rec->mcast_base = nullptr;
	rec->mcast_halves = 0;
	return 0;
}

void if_pfe_ifdconfig_ngs_speed(struct ifd_t *ifd, const struct ifd_media_blk *media)
{
	constexpr uint64_t OC3 = 155520000ull, OC12 = 622080000ull;
	if (ifd == nullptr || media == nullptr)
		return;
	uint16_t pic = pic_type(ifd);
	if (pic < 685 || pic > 688) {
		ifd->ifd_media.ifm_speed = media->speed;
		return;
	}
	ifd->ifd_media.ifm_speed = OC3;
	if (media->speed == OC3)
		return;
	// Only the card's first port, unchannelised, runs at the higher rate.
	bool first_whole = pic != 688 && name_port(ifd) == 0 && strchr(ifd->ifd_name, ':') == nullptr;
	if (first_whole) {
		ifd->ifd_media.ifm_speed = OC12;
		if (media->speed != OC12)
			log(LOG_ERR, "%s: %s %llu.\n", ifd->ifd_name, "invalid speed setting, reset it to",
			    (unsigned long long)OC12);
		return;
	}
	log(LOG_ERR, "%s: %s\n", ifd->ifd_name, "invalid speed setting. Discard the change.");
}

int if_pfe_ifd_mcast_stats_toggle(struct ifd_t *ifd, const char *fn, const char *verb)
{
	struct ifd_pfe *rec = ifd->ifd_pfe;
	// A bundle member's block stays: the bundle's counters are summed
	// from it.
	const bool on = rec->in_bundle || !(rec->mcast_flags & SPEC_MCAST);
	if (traced(ifd, IF_PFE_TRACE_CONFIG))
		log(LOG_DEBUG, "%s: %s multicast statistics for ifd(%s)\n", fn, on ? "Allocating" : "Deallocating",
		    ifd->ifd_name);
	int e = if_pfe_ifs_mcast_stats_alloc_dealloc(rec, on);
	if (e != 0)
		log(LOG_ERR, "%s: Failed to %s multicast statistics for ifd(%s)\n", fn, verb, ifd->ifd_name);
	return e;
}

int if_pfe_ifdconfig_change(struct ifd_t *ifd, int op, const struct ifd_req *req)
{
	(void)op;
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || req == nullptr)
		return EINVAL;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	const struct ifd_media_blk *mb = req->attrs != nullptr ? req->attrs->blk : nullptr;
	const bool rep = if_platform()->is_rep != 0;
	uint32_t settable = ifd_canset_flags_get(ifd);
	uint32_t mask = 0;
	const uint32_t old_mtu = ifd->ifd_media.ifm_mtu;
	if ((ifd->ifd_flags & settable) != (req->dev_flags & settable))
		mask |= CHG_FLAGS;

	uint32_t spec = req->spec_given ? req->spec_flags : rec->mcast_flags;
	if ((rec->mcast_flags ^ spec) & SPEC_TAKEN)
		mask |= CHG_FLAGS;
	if ((rec->mcast_flags ^ spec) & SPEC_MCAST) {
		if (int e = if_pfe_ifd_mcast_stats_toggle(ifd, "if_pfe_ifdconfig_change", "allocate"))
			return e;
	}
	if (mb != nullptr)
		mask |= CHG_MEDIA;
	if (req->cookie != 0 && req->cookie != rec->cookie)
		mask |= CHG_COOKIE;

	if (mb != nullptr) {
		if (int e = if_pfe_check_schedulers(ifd, mb->linkflags))
			return e;
		// Units still hold channels of the scheduler: they go first.
		const struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
		const struct if_pfe_sched *qs = ifc != nullptr ? ifc->qsched : nullptr;
		const uint32_t bits = qs != nullptr ? (uint32_t)imin((int)qs->bits, (int)if_pfe_max_chan(ifd) + 1) : 0;
		if ((rec->media_cfg.linkflags & LF_PER_UNIT_SCHED) && !(mb->linkflags & 0x4410) && qs != nullptr &&
		    if_pfe_get_set_bits_count(qs->bitmap, bits) > 1) {
			log(LOG_WARNING, "%s: per-unit-scheduler change is waiting for all ifl to be deleted\n", ifd->ifd_name);
			return 1;
		}
	}

	const uint32_t old_flags = ifd->ifd_flags;
	const uint8_t *ka_cfg = static_cast<const uint8_t *>(req->ka_cfg);
	struct ka_hooks ka = {};
	if (mask & CHG_FLAGS) {
		uint32_t old = ifd->ifd_flags, msg_mask = FLAGS_MSG_MASK;
		// A family with APS disabled keeps the device's forwarding-side
		// down bit, unless fast APS switching is configured.
		if (!rep && if_pfe_check_iff_aps_disable(ifd) && if_pfe_get_rootctlr_fast_aps(ifd, req) == 0 &&
		    ((old ^ req->dev_flags) & IFD_F_IFFDOWN)) {
			msg_mask &= ~IFD_F_IFFDOWN;
			settable &= ~IFD_F_IFFDOWN;
		}
		rec->mcast_flags = (rec->mcast_flags & ~(uint32_t)SPEC_TAKEN) | (spec & SPEC_TAKEN);
		ifd->ifd_flags = (old & ~settable) | (req->dev_flags & settable);
		int e = if_msg_ifd_fconfig(ifd, req->dev_flags & msg_mask, nullptr);
		if (e != 0) {
			if (traced(ifd, IF_PFE_TRACE_CONFIG))
				log(LOG_CRIT, "if_pfe: Couldn't config flags for %s\n", ifd->ifd_name);
			return e;
		}
	}

	if (mb != nullptr) {
		const uint8_t old_link = ifd->ifd_media.ifm_link;
		if (int e = encaps_take(ifd, mb))
			return e;
		// an ATM port keeps the address its Ethernet-over-ATM units send from
		if (is_atm_link(ifd->ifd_media.ifm_link) && req->attrs->lladdr != nullptr) {
			bool moved = false;
			if (int e = if_pfe_atm_lladdr(ifd, req->attrs->lladdr, &moved))
				return e;
			if (moved)
				mask |= CHG_LLADDR;
		}
		ka = ka_hooks_of(ifd);
		if (ka.fn == fr_ka_take && old_link == ifd->ifd_media.ifm_link && (mask & CHG_FLAGS) && (ifd->ifd_flags & IFD_F_APS_DISABLED)) {
			mask |= fr_ka_stop(ifd, req->dev_flags);
			ka = {};
		}
		// A WAN device's per-unit scheduler comes and goes with its bit;
		// the scheduler is sized by the limit of the new linkflags.
		const uint16_t old_lf = rec->media_cfg.linkflags;
		if (ka.wan && ka.reset != nullptr) {
			(void)if_pfe_set_ka_func(ifd, ka_cfg, ka.fn, ka.kind);
			const uint32_t bits = ka_link_bits(old_lf, mb->linkflags);
			if ((old_lf ^ mb->linkflags) & LF_PER_UNIT_SCHED) {
				rec->media_cfg.linkflags = mb->linkflags;
				if (int e = if_pfe_change_scheduler(ifd, mb->linkflags, 0)) {
					rec->media_cfg.linkflags = old_lf;
					return e;
				}
			}
			rec->media_cfg.linkflags = mb->linkflags;
			mask |= ka.reset(ifd, (uint16_t)bits);
			if (int e = if_pfe_set_ka_func(ifd, ka_cfg, ka.fn, ka.kind))
				return e;
		} else {
			if (ka.wan && ((old_lf ^ mb->linkflags) & LF_PER_UNIT_SCHED)) {
				rec->media_cfg.linkflags = mb->linkflags;
				if (int e = if_pfe_change_scheduler(ifd, mb->linkflags, 0)) {
					rec->media_cfg.linkflags = old_lf;
					return e;
				}
			}
			rec->media_cfg.linkflags = mb->linkflags;
			if (ka.wan)
				if (int e = if_pfe_set_ka_func(ifd, ka_cfg, ka.fn, ka.kind))
					return e;
		}
		if (mb->porttype != 0 && mb->porttype != ifd->ifd_media.ifm_porttype) {
			if (traced(ifd, IF_PFE_TRACE_PORTTYPE))
				log(LOG_CRIT, "if_pfe: %s - Can't change port type from %d to %d\n", ifd->ifd_name,
				    (int)ifd->ifd_media.ifm_porttype, (int)mb->porttype);
			return EINVAL;
		}
		speed_take(ifd, mb);
		if (int e = mtu_take(ifd, mb->mtu))
			return e;
		rows_take(ifd, &rec->media_cfg, mb);
	} else {
		ka = ka_hooks_of(ifd);
	}

	if (mask & CHG_FLAGS) {
		// A replica follows the master's APS switch of the keepalives.
		if (rep && fr_group(ifd->ifd_media.ifm_link) && ((old_flags ^ ifd->ifd_flags) & IFD_F_APS_DISABLED)) {
			if (ifd->ifd_flags & IFD_F_APS_DISABLED) {
				if (ka.wan)
					mask |= fr_ka_stop(ifd, req->dev_flags);
			} else {
				if (int e = fr_enable_ka_for_ifd(ifd))
					return e;
				if (int e = if_pfe_set_ka_func(ifd, ka_cfg, fr_ka_take, sizeof(struct fr_ka_block)))
					return e;
			}
		}
		if (ka.wan && ka.reset != nullptr)
			mask |= ka.reset(ifd, req->dev_flags & 0x6);
	}

	int result = items_apply(ifd, req);
	if (mask & CHG_REPORTED) {
		if (mask & CHG_COOKIE)
			rec->cookie = req->cookie;
		ifd_change(ifd, mask & CHG_REPORTED);
	}
	if (ifd->ifd_media.ifm_mtu != old_mtu)
		families_mtu_told(ifd);
	// A bundle's link state follows its members' flags; no member of a
	// bundle takes this change here (bundle members are Ethernet ports).
	return result;
}
