// The Ethernet part of a port's download to one engine: after the generic
// device messages, the port's attributes as its card announces them, its
// kept blocks, its device information and its pass-through requests.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

enum ge_dl_msg : uint8_t { DL_BOOL, DL_BYTE, DL_U32 };

// What the card says of its ports, by the words the download reads.
struct ge_dl_ctx {
	struct ifd_t *ifd;
	struct pfe_peer_t *peer;
	const struct if_pfe_ge_softc *sc;
	const uint8_t *o;             // the option image
	uint32_t ether, maps, groups, media;
	bool member;                  // of a bundle
	bool bundle_lp;               // the bundle's link-protection byte is set
	bool lp_capable;              // the peer's type takes link protection
};

uint32_t opt16(const uint8_t *o, uint32_t at)
{
	uint16_t v;
	memcpy(&v, o + at, sizeof(v));
	return v;
}

uint32_t opt32(const uint8_t *o, uint32_t at)
{
	uint32_t v;
	memcpy(&v, o + at, sizeof(v));
	return v;
}

// One attribute of the download: its number, message, value and whether
// the card and the peer take it.
struct ge_dl_attr {
	uint16_t attr;
	ge_dl_msg msg;
	uint32_t (*value)(const ge_dl_ctx &c);
	bool (*sent)(const ge_dl_ctx &c);
};

#define OPT(at) [](const ge_dl_ctx &c) -> uint32_t { return c.o[at]; }
#define WHEN(expr) [](const ge_dl_ctx &c) -> bool { return (expr); }
constexpr uint32_t GRP_BASIC = 0x01, GRP_MEMBER = 0x02, GRP_LLDP = 0x04, GRP_EXTRA = 0x08;

// Ascending 101 to 132, then the wider attributes in the engines' order.
const ge_dl_attr ge_dl_attrs[] = {
	{ 101, DL_BOOL, OPT(3), WHEN(true) },
	{ 102, DL_BOOL, OPT(4), WHEN(true) },
	{ 103, DL_BOOL, OPT(6), WHEN(true) },
	{ 105, DL_BOOL, OPT(9), WHEN(c.ether & 0x01) },
	{ 107, DL_BOOL, OPT(10), WHEN(if_pfe_ge_alarm_capable(c.ifd)) },
	{ 108, DL_BOOL, [](const ge_dl_ctx &c) -> uint32_t { return c.member ? 1 : 0; }, WHEN(c.groups & GRP_MEMBER) },
	{ 110, DL_BYTE, OPT(11), WHEN(c.groups & GRP_BASIC) },
	{ 111, DL_BOOL, [](const ge_dl_ctx &c) -> uint32_t { return (c.o[15] >> 2) & 1; },
	    WHEN((c.o[15] & 0x1) && (c.media & 0x08)) },
	{ 113, DL_BOOL, OPT(18), WHEN(c.ether & 0x10) },
	{ 114, DL_BOOL, OPT(5), WHEN(c.ether & 0x20) },
	{ 115, DL_BOOL, OPT(12), WHEN(c.groups & GRP_BASIC) },
	{ 116, DL_BOOL, OPT(13), WHEN(c.groups & (GRP_BASIC | GRP_EXTRA)) },
	{ 117, DL_BOOL, OPT(14), WHEN(c.groups & GRP_BASIC) },
	{ 118, DL_BOOL, OPT(57), WHEN(c.groups & GRP_BASIC) },
	{ 119, DL_BOOL, OPT(58), WHEN(c.groups & GRP_BASIC) },
	// A bundle's static link protection covers its members.
	{ 120, DL_BOOL, [](const ge_dl_ctx &c) -> uint32_t { return c.bundle_lp ? 1 : c.o[16]; }, WHEN(c.lp_capable) },
	{ 121, DL_BOOL, OPT(59), WHEN(c.groups & GRP_BASIC) },
	{ 122, DL_BOOL, OPT(60), WHEN(c.media & 0x08) },
	{ 123, DL_BOOL, OPT(62), WHEN(c.media & 0x200) },
	{ 124, DL_BOOL, [](const ge_dl_ctx &c) -> uint32_t { return c.o[63] == 1; }, WHEN(c.media & 0x400) },
	{ 125, DL_BOOL, OPT(61), WHEN(c.groups & GRP_LLDP) },
	{ 126, DL_BOOL, OPT(64), WHEN(c.groups & GRP_BASIC) },
	{ 127, DL_BYTE, OPT(65), WHEN(c.groups & GRP_BASIC) },
	// Whether the member carries its bundle: under link protection only while active.
	{ 128, DL_BOOL, [](const ge_dl_ctx &c) -> uint32_t { return ae_lp_member_flag(c.ifd); },
	    WHEN(c.member && c.lp_capable) },
	{ 129, DL_BOOL, OPT(84), WHEN(c.sc->port_attr != nullptr && (c.sc->port_attr->flags & 0x2)) },
	{ 130, DL_BOOL, OPT(83), WHEN(c.media & 0x80000) },
	{ 131, DL_BOOL, [](const ge_dl_ctx &) -> uint32_t { return 0; }, WHEN(peertype_is_capab(peer_type(c.peer), 2)) },
	{ 132, DL_BOOL, OPT(92), WHEN(c.groups & (GRP_BASIC | GRP_EXTRA)) },
	{ 201, DL_BYTE, OPT(0), WHEN(true) },
	{ 206, DL_BYTE, OPT(80), WHEN(c.media & 0x40000) },
	{ 207, DL_BYTE, OPT(81), WHEN(c.media & 0x40000) },
	{ 301, DL_U32, [](const ge_dl_ctx &c) -> uint32_t { return opt16(c.o, 52) << 16 | opt16(c.o, 54); },
	    WHEN(c.media & 0x01) },
	{ 307, DL_U32, [](const ge_dl_ctx &c) -> uint32_t { return (uint32_t)(int32_t)(int16_t)opt16(c.o, 78); },
	    WHEN(c.media & 0x100000) },
	{ 308, DL_U32, OPT(86), WHEN(c.media & 0x200000) },
	{ 309, DL_U32, OPT(85), WHEN(c.media & 0x200000) },
	{ 202, DL_BYTE, OPT(1), WHEN(c.maps & 0x02) },
	{ 203, DL_BYTE, OPT(2), WHEN(c.maps & 0x04) },
	{ 304, DL_U32, [](const ge_dl_ctx &c) { return opt32(c.o, 68); }, WHEN(c.media & 0x100) },
	{ 305, DL_U32, [](const ge_dl_ctx &c) { return opt32(c.o, 72); }, WHEN(c.media & 0x100) },
	{ 310, DL_U32, [](const ge_dl_ctx &c) { return opt32(c.o, 88); }, WHEN(c.ether & 0x80) },
	{ 205, DL_BYTE, OPT(76), WHEN(c.media & 0x2000) },
	{ 306, DL_U32, [](const ge_dl_ctx &c) { return c.sc->opts.dcbx_info; }, WHEN(c.sc->opts.dcbx_info_set) },
};
#undef OPT
#undef WHEN

int ge_dl_attr_send(const ge_dl_ctx &c, const ge_dl_attr &a)
{
	const uint32_t v = a.value(c);
	switch (a.msg) {
	case DL_BOOL: return if_msg_ge_set_boolean(c.ifd, a.attr, (uint8_t)v, c.peer);
	case DL_BYTE: return if_msg_ge_set_byte(c.ifd, a.attr, (uint8_t)v, c.peer);
	default: return if_msg_ge_set_u32(c.ifd, a.attr, v, c.peer);
	}
}

// A message body to the peer when it takes the subtype: null when it does
// not (*err 0) or when there is no buffer (*err ENOMEM).
void *ge_dl_build(struct pfe_peer_t *peer, uint16_t subtype, uint32_t key, uint8_t cmask, uint32_t len, int *err)
{
	*err = 0;
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, key, 0, cmask))
		return nullptr;
	void *b = peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, len);
	if (b == nullptr)
		*err = ENOMEM;
	else
		bzero(b, len);
	return b;
}

// The port's kept blocks, each only to an engine that has the port.
int ge_dl_blocks(const ge_dl_ctx &c)
{
	struct ifd_t *ifd = c.ifd;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	const uint32_t key = get_peer_index_by_pic_type(ifd);
	const uint8_t cmask = get_peer_class_mask(ifd, nullptr);
	const bool traced = (if_pfe_trace_flags(ifd) & 0x1) != 0;
	int err = 0;
	if (c.sc->cfg_items.has_picset) {
		if (traced)
			log(LOG_DEBUG, "%s: %s #%d\n", "if_pfe_ifd_update_picset", ifd->ifd_name, (int)ifd->ifd_index);
		if (auto *b = static_cast<struct if_msg_ge_picset_body *>(
			ge_dl_build(c.peer, IF_MSG_GE_PICSET, key, cmask, sizeof(struct if_msg_ge_picset_body), &err))) {
			uint32_t w[2];
			memcpy(w, c.sc->cfg_items.picset, sizeof(w));
			be32enc(b->ifd_index, ifd->ifd_index);
			be32enc(b->words[0], w[0]);
			be32enc(b->words[1], w[1]);
			err = peer_send(c.peer, b);
		}
		if (err != 0)
			return err;
	}
	if (c.sc->opts.pm_inst != nullptr) {
		if (traced)
			log(LOG_DEBUG, "%s: %s #%d\n", "if_pfe_ifd_update_pm_inst", ifd->ifd_name, (int)ifd->ifd_index);
		if (auto *b = static_cast<struct if_msg_ge_pm_inst_body *>(
			ge_dl_build(c.peer, IF_MSG_GE_PM_INST, key, cmask, sizeof(struct if_msg_ge_pm_inst_body), &err))) {
			be32enc(b->ifd_index, ifd->ifd_index);
			memcpy(b->block, c.sc->opts.pm_inst, GE_PM_INST_LEN);
			err = peer_send(c.peer, b);
		}
		if (err != 0)
			return err;
	}
	if (c.sc->opts.bulk_ifl != nullptr && c.sc->opts.bulk_ifl_last) {
		if (traced)
			log(LOG_DEBUG, "%s: %s #%u\n", "if_pfe_update_bulk_ifl_bitmap", ifd->ifd_name, (unsigned)ifd->ifd_index);
		if (auto *b = static_cast<struct if_msg_ge_bulk_ifl_body *>(
			ge_dl_build(c.peer, IF_MSG_GE_BULK_IFL, key, cmask, sizeof(struct if_msg_ge_bulk_ifl_body), &err))) {
			be32enc(b->ifd_index, ifd->ifd_index);
			memcpy(b->bitmap, c.sc->opts.bulk_ifl, GE_BULK_IFL_LEN);
			err = peer_send(c.peer, b);
		}
		if (err != 0)
			return err;
	}
	if (c.sc->opts.bulk_ifl != nullptr)
		log(LOG_INFO, "%s:  %s bitmap_changed: %d\n", "if_pfe_update_bulk_ifl_bitmap", ifd->ifd_name,
		    (int)c.sc->opts.bulk_ifl_last);
	return 0;
}

// The device information, keyed by the port's slot. False when the peer
// does not take it (the update ends there).
bool ge_dl_devinfo(const ge_dl_ctx &c, int *err)
{
	struct ifd_t *ifd = c.ifd;
	uint32_t key = ifd->ifd_media.ifm_fpc_slot;
	if (c.peer->pfe_class == PFE_PEER_CLASS_PIC)
		key = key * 4 + c.sc->pic_slot;
	auto *b = static_cast<struct if_msg_ge_devinfo_body *>(ge_dl_build(c.peer, IF_MSG_GE_DEVINFO, key,
	    get_peer_class_mask(ifd, nullptr), sizeof(struct if_msg_ge_devinfo_body), err));
	if (b == nullptr)
		return false;
	be64enc(b->speed, ifd->ifd_media.ifm_speed);
	be32enc(b->ifd_index, ifd->ifd_index);
	b->opt204 = c.o[7];
	b->opt109 = c.o[8];
	b->opt103 = c.o[6];
	b->mode = ifd->ifd_media.ifm_mode;
	b->auto_speed = c.o[62];
	b->auto_mdix = c.o[63] == 1;
	b->opt206 = c.o[80];
	b->opt207 = c.o[81];
	*err = peer_send(c.peer, b);
	return true;
}

// The switch settings of an Ethernet-switch card: a peer new to the port
// gets its TPID table whole, and the queued table changes, older than
// that, are marked as had; a change, or any peer of a multichassis
// system, gets the queued ioctls.
int ge_dl_switch(const ge_dl_ctx &c, int op)
{
	const struct attrib_pic_ether_generic *pa = c.sc->pic_attr;
	if (!(pa->switch_caps & GE_SWITCHCAP_ESW))
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(c.ifd->ifd_ifstate);
	if (qzv_kernel_caps[QZV_CAP_MC_OTHER_MASTER] != 0 || qzv_kernel_caps[QZV_CAP_MC_GLOB_MASTER] != 0 || op != 1)
		return if_pfe_ifd_ioctl_update(c.peer, ifs);
	if (!(pa->switch_caps & GE_SWITCHCAP_TPIDS))
		return 0;
	const uint8_t *tpids = c.o + GE_OPTS_TPID_AT;
	bool any = false;
	for (uint32_t i = 0; i < GE_OPTS_TPID_LEN && !any; i++)
		any = tpids[i] != 0;
	if (!any)
		return 0;
	uint8_t arg[IF_PFE_IOCTL_PAYLOAD] = {};
	memcpy(arg, tpids, GE_OPTS_TPID_LEN);
	if (int err = if_msg_esw_ioctl_send(c.peer, c.ifd, GE_ESW_TPID_TABLE, arg))
		return err;
	return if_pfe_ifd_ioctl_consume(c.peer, ifs);
}

// A row of the attribute table (every number asked for is in it).
const ge_dl_attr *ge_dl_find(uint16_t attr)
{
	for (const ge_dl_attr &a : ge_dl_attrs)
		if (a.attr == attr)
			return &a;
	return nullptr;
}

// A peer the card keeps the port from: only its link-protection settings,
// once the port's items are in; what the peer makes of them is its own.
void ge_dl_reduced(const ge_dl_ctx &c)
{
	if (!(c.ifd->ifd_flags & IFD_F_PFE_TLV) || !c.lp_capable)
		return;
	(void)ge_dl_attr_send(c, *ge_dl_find(120));
	if (c.member)
		(void)ge_dl_attr_send(c, *ge_dl_find(128));
}

} // namespace

bool if_pfe_ge_peer_refused(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return false;
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, sc->pic_slot);
	return pc != nullptr && pc->peer_filter != nullptr && peer != nullptr && pc->peer_filter(peer) == 0;
}

int if_pfe_ge_ifdupdate(struct ifd_t *ifd, void *peer_arg, int op)
{
	auto *peer = static_cast<struct pfe_peer_t *>(peer_arg);
	if (ifd == nullptr || peer == nullptr)
		return 0;
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || ifd->ifd_pfe == nullptr || sc->pic_attr == nullptr)
		return EINVAL;
	const struct attrib_pic_ether_generic *pa = sc->pic_attr;
	// The card's words: its Ethernet features, its maps, its attribute
	// groups (the statistics word) and its media word.
	const ge_dl_ctx c = { ifd, peer, sc, sc->opts.image, pa->ether_caps, pa->map_caps, pa->stats_a, pa->media_caps,
		ae_parent_of(ifd) != nullptr, if_pfe_ae_link_protect(ae_parent_of(ifd)) != 0,
		peertype_is_capab_link_protect(peer_type(peer), 2) };
	// The update carries the member's new state: its fast-failover notices
	// are read with it (also by a peer kept from the port).
	int err = ae_lp_fast_failover_consume(ifd, peer);
	if (err != 0)
		return err;
	if (if_pfe_ge_peer_refused(ifd, peer)) {
		ge_dl_reduced(c);
		return 0;
	}
	// The attributes only once the port's configuration items are in.
	if (ifd->ifd_flags & IFD_F_PFE_TLV) {
		for (const ge_dl_attr &a : ge_dl_attrs) {
			if (a.sent(c) && (err = ge_dl_attr_send(c, a)) != 0)
				return err;
		}
		if ((err = ge_dl_blocks(c)) != 0 || (err = if_pfe_ifd_update_cos(ifd, peer)) != 0)
			return err;
	}
	if (!ge_dl_devinfo(c, &err) || err != 0)
		return err;
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, sc->pic_slot);
	if (pc != nullptr && pc->ifd_peer_update != nullptr && (err = pc->ifd_peer_update(ifd, peer)) != 0)
		return err;
	if ((err = peer_flush(peer)) != 0)
		return err;
	const struct ifd_pfe *rec = ifd->ifd_pfe;
	for (uint32_t i = 0; rec->pass_thru != nullptr && i < rec->pass_thru_count; i++) {
		const struct if_pfe_pass_thru &p = rec->pass_thru[i];
		if (p.kind != IF_PFE_PASS_THRU_DEVICE)
			continue;
		struct if_msg_ge_pass_thru req = { ifd, p.attribute, p.subtype, p.value };
		if ((err = if_msg_send_ge_pass_thru(peer, &req)) != 0)
			return err;
	}
	return ge_dl_switch(c, op);
}
