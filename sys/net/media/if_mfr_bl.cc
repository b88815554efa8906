// MFR bundle links: unit 0 of a member link device, its MFR family naming
// the bundle device, its link id in that bundle, joining and leaving it,
// and the device changes that reach its link integrity protocol.
//
// A bundle device whose driver says so has its links bound to its DLCIs
// statically: each link id's next hop is the kernel's, held by each DLCI.
//
// Locks: Giant (the routing-socket request and peer message threads).
#include "sys/net/media/if_mfr.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);

namespace {

inline constexpr uint32_t IFL_CHG_FLAGS = 0x1, IFL_CHG_SNMP = 0x20, IFL_CHG_BW = 0x40, IFL_CHG_ML = 0x80;
inline constexpr uint32_t BL_FLAGS = 0xf99fadd6, BL_INIT = 0x11;
inline constexpr uint8_t BL_BUNDLE_TYPE = 31;
inline constexpr uint8_t AF_MFR = 49;
inline constexpr uint8_t SDL_TYPE_MFR = 108;
inline constexpr uint32_t SDL_MIN = 95;   // longer than 94
// The link-level record's header: length, family, index (2), unit (4),
// type, name, address and selector lengths; the name follows.
inline constexpr uint32_t SDL_HDR = 12;
inline constexpr uint32_t SDL_TYPE_AT = 8, SDL_NLEN_AT = 9;

// A unit with a zeroed MFR part behind it.
struct mfr_unit {
	uint8_t ifl[IFL_RECORD_SIZE];
	struct mfr_bl bl;
};

const struct iff_procs_t mfr_bl_procs = {};

const char *errtext(int e)
{
	switch (e) {
#define ERRNO(name, number, text) \
	case number: return text;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	default: return "Unknown error";
	}
}

const char *bname(const struct mfr_bl *bl)
{
	return bl->has_option ? reinterpret_cast<const char *>(bl->option) : "";
}

bool has_name(const struct mfr_bl *bl)
{
	return bl != nullptr && bl->has_option && bl->option[MFR_NAME_LEN] != 0 && bl->option[0] != '\0';
}

struct ifd_t *named_bundle(const struct mfr_bl *bl)
{
	const uint32_t len = bl->option[MFR_NAME_LEN];
	if (len == 0 || len > MFR_NAME_LEN)
		return nullptr;
	struct ifd_t *d = ifd_find(reinterpret_cast<const char *>(bl->option), len);
	return d != nullptr && d->ifd_mfr != nullptr ? d : nullptr;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (ifl_find(ifd, 0) != nullptr)
		return EEXIST;
	auto *u = static_cast<struct mfr_unit *>(malloc(sizeof(struct mfr_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	auto *ifl = reinterpret_cast<struct ifl_t *>(u->ifl);
	struct mfr_bl *bl = &u->bl;
	ifl->ifl_subunit = 0;
	ifl->ifl_flags = (lr->ifl_flags & BL_FLAGS) | BL_INIT;
	ifl->ifl_encaps = ML_ENCAPS_MFR;
	ifl->ifl_linktype = BL_BUNDLE_TYPE;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	ifl->ifl_mfr = bl;
	bl->ifl = ifl;
	bl->t_hello = 10;
	bl->t_ack = 4;
	bl->retry_max = 2;
	bl->state = MFRLIP_ST_DOWN;
	bl->link_id = -1;
	bl->last_rtt = 0xffffff;
	bl->saved_flags = ifd->ifd_flags;
	wcallout_init(&bl->timer);
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(u, M_IFLOGICAL);
		return e;
	}
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifl_t *ifl, const struct ifl_req *lr)
{
	struct mfr_bl *bl = mfr_bl_of(ifl);
	uint32_t what = 0;
	const uint32_t flags = (ifl->ifl_flags & ~MFR_F_ADMINDOWN) | (lr->ifl_flags & MFR_F_ADMINDOWN);
	const bool dis_was = ifl->ifl_flags & MFR_F_DISABLED, dis_now = lr->ifl_flags & MFR_F_DISABLED;
	if (flags != ifl->ifl_flags)
		what |= IFL_CHG_FLAGS;
	ifl->ifl_flags = flags;
	if (dis_was != dis_now) {
		what |= IFL_CHG_FLAGS;
		if (dis_now) {
			ifl->ifl_flags |= MFR_F_DISABLED;
			mfrlip_ev_bl_deact(ifl, 0);
		} else {
			ifl->ifl_flags &= ~MFR_F_DISABLED;
			mfrlip_ev_bl_act(ifl);
		}
	}
	const uint64_t bw = lr->rate != 0 ? lr->rate : ifl->ifl_dev->ifd_media.ifm_speed;
	if (bw != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = bw;
		what |= IFL_CHG_BW;
	}
	if (what != 0)
		ifl_change(ifl, what);
	(void)bl;
	(void)IFL_CHG_SNMP;
	return 0;
}

int unit_delete(struct ifl_t *ifl)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	struct mfr_bl *bl = mfr_bl_of(ifl);
	ifl->ifl_dev->ifd_devflags &= (uint16_t)~MFR_DEV_LOOPBACK;
	if (bl->lflags & MFR_BL_JOINED)
		(void)mfr_bl_link_op(ifl, ML_OP_DELETE, 1);
	// Under Giant, which the timer takes: stopped, it cannot run.
	mfrlip_stop_timers(bl);
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(ifl, M_IFLOGICAL);
	return 0;
}

} // namespace

struct mfr_bl *mfr_bl_of(const struct ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_mfr : nullptr; }

int mfr_bl_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *argp)
{
	auto *arg = static_cast<struct ifl_config_arg *>(argp);
	const uint32_t sub = arg != nullptr && arg->lreq != nullptr ? arg->lreq->unit : ifl != nullptr ? ifl->ifl_subunit : 0;
	if (ml_debug(0x4) && ifd != nullptr)
		log(LOG_DEBUG, "%s: %s: op= %d linkifl=%s ifl_index=0x%x ifl_subunit=0x%x ifd=%p sub: %d; flags: %#04x, curr: %#04x",
		    ifd->ifd_name, __func__, op, ifl != nullptr ? ifl->ifl_dev->ifd_name : "null",
		    ifl != nullptr ? ifl->ifl_index : 0xdead, ifl != nullptr ? ifl->ifl_subunit : 0xdead, (void *)ifd,
		    (int)sub, arg != nullptr && arg->lreq != nullptr ? arg->lreq->ifl_flags : 0,
		    ifl != nullptr ? ifl->ifl_flags : 0);
	if (!is_mfr_link_ifd(ifd) || sub != 0)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		// the family's information carries the link's id and next hop
		if (ifd->ifd_iffinfo == nullptr)
			ifd->ifd_iffinfo = ml_iffinfo;
		return arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return ifl != nullptr && mfr_bl_of(ifl) != nullptr && arg != nullptr && arg->lreq != nullptr
			   ? unit_change(ifl, arg->lreq)
			   : EINVAL;
	case IFR_DELETE:
		return ifl != nullptr && mfr_bl_of(ifl) != nullptr ? unit_delete(ifl) : EINVAL;
	default:
		return 0;
	}
}

int mfr_bl_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *argp)
{
	auto *arg = static_cast<struct iff_config_arg *>(argp);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : 0;
	struct mfr_bl *bl = mfr_bl_of(ifl);
	if (af != AF_MFR)
		return EPFNOSUPPORT;
	if (bl == nullptr)
		return EINVAL;
	const uint8_t *sdl = r != nullptr ? r->lladdr : nullptr;
	if (op == IFR_ADD || op == IFR_CHANGE) {
		// The option follows the device name; the whole of it must be there.
		const uint32_t len = sdl != nullptr ? sdl[0] : 0;
		if (sdl == nullptr || len < SDL_MIN || sdl[SDL_TYPE_AT] != SDL_TYPE_MFR || SDL_HDR + sdl[SDL_NLEN_AT] + MFR_OPTION_LEN > len) {
			log(LOG_WARNING, "%s: sdl address length %d is invalid", __func__, (int)len);
			return EINVAL;
		}
	}
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s: %s: op= %d ifl=%p iff=%p ifl_index=%#x ifl_subunit=%#x", ifl->ifl_dev->ifd_name, __func__,
		    op, (void *)ifl, (void *)iff, ifl->ifl_index, ifl->ifl_subunit);
	switch (op) {
	case IFR_ADD: {
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &mfr_bl_procs;
		f->iff_af = AF_MFR;
		f->iff_flags = r->iff_flags;
		if (int e = iff_attach(ifl, f)) {
			free(f, M_IFFAMILY);
			return e;
		}
		memcpy(bl->option, sdl + SDL_HDR + sdl[SDL_NLEN_AT], MFR_OPTION_LEN);
		if (bl->option[MFR_NAME_LEN] > MFR_NAME_LEN - 1)
			bl->option[MFR_NAME_LEN] = MFR_NAME_LEN - 1;
		bl->option[bl->option[MFR_NAME_LEN]] = '\0';
		bl->has_option = true;
		strlcpy(bl->bid, reinterpret_cast<const char *>(bl->option), sizeof(bl->bid));
		strlcpy(bl->lid, ifl->ifl_dev->ifd_name, sizeof(bl->lid));
		if (ml_handle_bundle_ifl_patricia_op(bname(bl), ifl, ML_OP_ADD) == 0) {
			bl->has_option = false;
			iff_remove(f);
			iff_detach(f);
			free(f, M_IFFAMILY);
			return ENOSPC;
		}
		if (mfr_bl_link_get_lid(ifl, ML_OP_ADD) == 0)
			(void)mfr_bl_link_op(ifl, ML_OP_ADD, 1);
		mfrlip_start(ifl);
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE:
		arg->result = iff;
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		if (bl->lflags & MFR_BL_JOINED)
			(void)mfr_bl_link_op(ifl, ML_OP_DELETE, 1);
		(void)mfr_bl_link_get_lid(ifl, ML_OP_DELETE);
		if (bl->has_option)
			(void)ml_handle_bundle_ifl_patricia_op(bname(bl), ifl, ML_OP_DELETE);
		bl->has_option = false;
		memset(bl->option, 0, sizeof(bl->option));
		mfrlip_stop_timers(bl);
		iff_remove(iff);
		iff_detach(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return 0;
	}
}

int mfr_bl_link_get_lid(struct ifl_t *link, int op)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (!has_name(bl))
		return ENXIO;
	struct ifd_t *bundle = named_bundle(bl);
	if (bundle == nullptr)
		return op == ML_OP_ADD ? ENOENT : ENXIO;
	struct mfr_mb *b = mfr_mb_of(bundle);
	if (op == ML_OP_ADD) {
		int id = -1;
		if (mfr_mb_get_lindex(bundle, link->ifl_index, &id) == 0) {
			log(LOG_DEBUG, "Bundle %s has bundle link %s ifl %u already ", bundle->ifd_name, link->ifl_dev->ifd_name,
			    link->ifl_index);
			return 0;
		}
		for (int i = 0; i < MFR_MAX_LINKS && id < 0; i++)
			if (b->slots[i].ifl_index == 0)
				id = i;
		if (id < 0) {
			log(LOG_ERR, "Bundle %s is full at add bl %s ifl %d ", bundle->ifd_name, link->ifl_dev->ifd_name,
			    (int)link->ifl_index);
			return EMLINK;
		}
		bl->link_id = (int16_t)id;
		if (int e = mfr_mb_lid_add(bundle, link->ifl_index, id))
			return e;
		mfr_stats_on_link_op(bundle, id, ML_OP_ADD);
		return 0;
	}
	if (op == ML_OP_DELETE && bl->link_id >= 0) {
		(void)mfr_mb_lid_delete(bundle, bl->link_id);
		bl->link_id = -1;
	}
	return 0;
}

int mfr_bl_link_op(struct ifl_t *link, int op, int ctx)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (!has_name(bl))
		return ENXIO;
	log(LOG_DEBUG, "%s %s bl_lflags=%x", __func__, link->ifl_dev->ifd_name, bl->lflags);
	struct ifd_t *bundle = named_bundle(bl);
	if (op == ML_OP_ADD) {
		if (bundle == nullptr)
			return ENOENT;
		if ((bundle->ifd_devflags & MFR_DEV_UP) == 0) {
			log(LOG_DEBUG, "%s %s ifd_devflags=%x ifd_flags=%x op=%d", __func__, bundle->ifd_name,
			    bundle->ifd_devflags, bundle->ifd_flags, op);
			return ENOENT;
		}
		bl->bundle = bundle;
		(void)mfr_handle_static_bundling(bundle, nullptr, link, ML_OP_ADD, ctx);
		int e = mfr_mb_link_op(bundle, link, ML_OP_ADD);
		if (e != 0 && e != EALREADY) {
			log(LOG_ERR, "[%s] %s: error %d <%s> adding link to %s", "mfr", link->ifl_dev->ifd_name, e, errtext(e),
			    bundle->ifd_name);
			bl->bundle = nullptr;
			return e;
		}
		if (ml_debug(0x4))
			log(LOG_DEBUG, "[%s] %s joins %s", "mfr", link->ifl_dev->ifd_name, bundle->ifd_name);
		bl->lflags |= MFR_BL_JOINED;
		struct mfr_mb *b = mfr_mb_of(bundle);
		bl->t_hello = b->t_hello;
		bl->t_ack = b->t_ack;
		bl->retry_max = b->retry_max;
		if (ml_debug(0x4))
			log(LOG_DEBUG, "%s: lp->t_hello_len is %d,  bifd %s", "mfr_bl_set_lip_params", (int)bl->t_hello,
			    bundle->ifd_name);
		ifl_change(link, IFL_CHG_ML);
		return e;
	}
	if (op != ML_OP_DELETE)
		return bundle != nullptr ? 0 : ENOENT;
	bl->bundle = nullptr;
	if (bl->lflags & MFR_BL_JOINED) {
		bl->lflags &= (uint8_t)~(MFR_BL_JOINED | MFR_BL_UP);
		log(LOG_WARNING, "[%s] %s leaves %s", "mfr", link->ifl_dev->ifd_name, bname(bl));
	} else {
		log(LOG_DEBUG, "[%s] %s is not in bundle %s already", "mfr", link->ifl_dev->ifd_name, bname(bl));
	}
	int e = 0;
	if (bundle != nullptr) {
		(void)mfr_handle_static_bundling(bundle, nullptr, link, ML_OP_DELETE, ctx);
		e = mfr_mb_link_op(bundle, link, ML_OP_DELETE);
		if (e != 0)
			log(LOG_ERR, "[%s] %s: error %d <%s> deleting link from %s", "mfr", link->ifl_dev->ifd_name, e,
			    errtext(e), bundle->ifd_name);
	} else {
		e = ENXIO;
	}
	mfrlip_ev_bl_deact(link, 0);
	return e;
}

int mfr_bl_linkstate_op(struct ifl_t *link, int op)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr || !(bl->lflags & MFR_BL_JOINED) || !has_name(bl) || ml_debug(0x200))
		return 0;
	const bool up = op == MFR_LINK_UP;
	if (up == ((bl->lflags & MFR_BL_UP) != 0))
		return 0;
	struct ifd_t *bundle = mfr_mb_find_bundle(link, up ? 1 : 0);
	if (bundle == nullptr)
		return ENOENT;
	const uint8_t old = bl->lflags;
	if (up)
		bl->lflags |= MFR_BL_UP;
	else
		bl->lflags &= (uint8_t)~MFR_BL_UP;
	if (int e = mfr_mb_link_state_op(bundle, link->ifl_index, op)) {
		bl->lflags = old;
		log(LOG_CRIT, "[%s] %s: error %d <%s> bringing %s %s", "mfr", link->ifl_dev->ifd_name, e, errtext(e),
		    link->ifl_dev->ifd_name, up ? "up" : "down");
		return e;
	}
	if (ml_debug(0x4))
		log(LOG_DEBUG, "[%s] bundle link %s of bundle %s is %s", "mfr", link->ifl_dev->ifd_name, bundle->ifd_name,
		    up ? "up" : "down");
	return 0;
}

struct rnh_t *mfr_alloc_rnh(struct ifd_t *bundle, struct ifl_t *dlci, int id, uint32_t index)
{
	struct mfr_mb *b = mfr_mb_of(bundle);
	struct fr_ifl *u = fr_ifl_of(dlci);
	if (b == nullptr || u == nullptr || id < 0 || id >= MFR_MAX_LINKS)
		return nullptr;
	struct rnh_t *nh = b->link_nh[id];
	if (nh != nullptr) {
		if (ml_debug(0x4))
			log(LOG_DEBUG, "%s:%s:%d:%d - reused", __func__, bundle->ifd_name, id, (int)nh->rnh_index);
	} else {
		nh = ml_link_nh_alloc(dlci, index);
		if (nh == nullptr) {
			log(LOG_CRIT, "%s rnh alloc failed \r\n", __func__);
			return nullptr;
		}
		b->link_nh[id] = nh;
		if (ml_debug(0x4))
			log(LOG_DEBUG, "%s:%s:%d:%d - added ", __func__, bundle->ifd_name, id, (int)nh->rnh_index);
	}
	b->link_nh_uses[id]++;
	u->fr_mfr_links[id].nh_index = nh->rnh_index;
	return nh;
}

namespace {

// One DLCI's hold of the link's id: -1 without a next hop, 1 to end the
// walk (a replica not told the index yet), else 0.
int bind_dlci(struct ifd_t *bundle, struct ifl_t *dlci, struct mfr_bl *bl, int op, int ctx)
{
	struct mfr_mb *b = mfr_mb_of(bundle);
	struct fr_ifl *u = fr_ifl_of(dlci);
	const int id = bl->link_id;
	if (u == nullptr)
		return 0;
	auto &e = u->fr_mfr_links[id];
	if (op == ML_OP_ADD) {
		uint32_t index = 0;
		if (if_platform()->is_rep) {
			index = ctx != 0 ? bl->nh_index : e.nh_index;
			if (index == 0)
				return 1;
		}
		if (e.held)
			return 0;
		struct rnh_t *nh = mfr_alloc_rnh(bundle, dlci, id, index);
		if (nh == nullptr)
			return -1;
		e.nh_index = nh->rnh_index;
		if (bl->nh_index == 0)
			bl->nh_index = nh->rnh_index;
		e.held = 1;
		ml_link_nh_ref(nh, dlci->ifl_dev != nullptr ? dlci->ifl_dev->ifd_name : "", id);
		return 0;
	}
	if (op != ML_OP_DELETE || !e.held)
		return 0;
	struct rnh_t *nh = b->link_nh[id];
	if (nh != nullptr)
		(void)ml_link_nh_unref(nh, dlci->ifl_dev != nullptr ? dlci->ifl_dev->ifd_name : "", id);
	if (b->link_nh_uses[id] != 0)
		b->link_nh_uses[id]--;
	e.held = 0;
	if (ml_is_rlsq_ifd(bundle))
		e.nh_index = 0;
	if (b->link_nh_uses[id] == 0) {
		// the slot itself goes with the link's id, after the engines are
		// told the link left
		b->link_nh[id] = nullptr;
		bl->nh_index = 0;
		if (nh != nullptr && nh->rnh_refcnt == 0)
			rnh_detach(nh);
	}
	return 0;
}

} // namespace

int mfr_handle_static_bundling(struct ifd_t *bundle, struct ifl_t *dlci, struct ifl_t *link, int op, int ctx)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr || mfr_mb_of(bundle) == nullptr || !ml_ifd_supports_static_bundling(bundle) ||
	    bl->link_id < 0 || bl->link_id >= MFR_MAX_LINKS)
		return 0;
	if (dlci != nullptr) {
		const int r = bind_dlci(bundle, dlci, bl, op, ctx);
		return r < 0 ? -1 : 0;
	}
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l)) {
		const int r = bind_dlci(bundle, l, bl, op, ctx);
		if (r != 0)
			return r < 0 ? -1 : 0;
	}
	return 0;
}

void mfr_detach_bundle_from_links(struct ifd_t *bundle, struct ifl_t *dlci)
{
	struct mfr_mb *b = mfr_mb_of(bundle);
	if (b == nullptr)
		return;
	for (const auto &s : b->slots)
		if (struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr)
			(void)mfr_handle_static_bundling(bundle, dlci, l, ML_OP_DELETE, 0);
}

void mfr_bl_linkstate_child_ifd_change(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	if (ifd->ifd_media.ifm_link == IFD_LINK_MLFR) {
		// each DLCI of a multilink Frame Relay link device by the device
		const int down = (ifd->ifd_flags & MFR_F_HARDDOWN) ? 1 : 0;
		for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
			(void)mlfr_linkstate_op(l, down);
		return;
	}
	if (ifd->ifd_media.ifm_link != IFD_LINK_MFR || ml_is_rlsq_ifd(ifd) || ml_debug(0x200))
		return;
	struct ifl_t *l = ifl_find(ifd, 0);
	struct mfr_bl *bl = mfr_bl_of(l);
	if (bl == nullptr)
		return;
	const uint32_t was = bl->saved_flags, now = ifd->ifd_flags;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s ifl=%p (new: %x) oflags=%#x ifl_flags=%#x", __func__, ifd->ifd_name, (void *)l, now, was,
		    l->ifl_flags);
	if (now & MFR_F_DISABLED) {
		mfrlip_ev_bl_deact(l, 0);
		(void)mfr_bl_linkstate_op(l, MFR_LINK_DOWN);
	} else if (was & MFR_F_DISABLED) {
		mfrlip_ev_bl_act(l);
		mfrlip_ev_phy_act(l);
	}
	if (now & MFR_F_HARDDOWN) {
		mfrlip_ev_phy_deact(l);
		(void)mfr_bl_linkstate_op(l, MFR_LINK_DOWN);
	} else if (was & MFR_F_HARDDOWN) {
		mfrlip_ev_phy_act(l);
	}
	bl->saved_flags = now;
}

namespace {

void linkstate_child(void *, struct ifd_t *ifd) { mfr_bl_linkstate_child_ifd_change(ifd); }

} // namespace

void mfr_bl_linkstate_ifd_change(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	if (ifd->ifd_media.ifm_link != IFD_LINK_CHANNELISED) {
		mfr_bl_linkstate_child_ifd_change(ifd);
		return;
	}
	ifd_ifh_walk(ifd, linkstate_child, nullptr);
}

void mfr_bl_ifd_change(struct ifd_t *ifd, uint32_t flags, uint32_t oflags)
{
	if (!is_mfr_link_ifd(ifd)) {
		if (ifd != nullptr)
			log(LOG_DEBUG, "%s: Ignoring the change on the IFD %s", __func__, ifd->ifd_name);
		return;
	}
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s flags=%x oflags=%x ifd->ifd_flags=%x", __func__, ifd->ifd_name, flags, oflags,
		    ifd->ifd_flags);
	if (flags == 1)
		ifd->ifd_flags &= ~MFR_F_HARDDOWN;
	if (((ifd->ifd_flags ^ oflags) & (MFR_F_HARDDOWN | MFR_F_DISABLED)) != 0)
		mfr_bl_linkstate_ifd_change(ifd);
}

void mfr_bl_set_link_index(uint32_t ifl_index, int16_t link_id)
{
	struct ifl_t *l = ifl_get_by_index(ifl_index);
	if (l != nullptr && l->ifl_dev != nullptr && l->ifl_dev->ifd_media.ifm_link == IFD_LINK_MFR && mfr_bl_of(l))
		mfr_bl_of(l)->link_id = link_id;
}

int mfr_fill_link_iftlv_obj(int op, struct ifl_t *link, struct iff_info_builder *b, int peer_form)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (b == nullptr || bl == nullptr || link->ifl_dev == nullptr || link->ifl_dev->ifd_media.ifm_link != IFD_LINK_MFR ||
	    !has_name(bl))
		return 0;
	struct ifd_t *bundle = named_bundle(bl);
	struct mfr_mb *mb = mfr_mb_of(bundle);
	int id = -1;
	if (mb == nullptr || mfr_mb_get_lindex(bundle, link->ifl_index, &id) != 0 || id < 0 || id >= MFR_MAX_LINKS)
		return 0;
	const uint32_t kind = peer_form ? 4 : 5;
	struct if_obj_entry e[2] = { { kind, peer_form ? 19u : 8u, uint32_t(id) } };
	uint32_t n = 1;
	if (mb->link_nh[id] != nullptr)
		e[n++] = { kind, peer_form ? 11u : 9u, mb->link_nh[id]->rnh_index };
	(void)op;
	return if_obj_index_item(b, e, n);
}

bool (*mfr_peer_re_process)(void);

uint16_t mfr_bl_get_mn_info(struct ifinfo *info, uint32_t index)
{
	if (mfr_peer_re_process == nullptr || !mfr_peer_re_process())
		return 0;
	const struct if_obj_entry e[2] = { { 8, 1, mfr_bl_get_mn() }, { 8, 2, mfr_mn_last_idx() } };
	return (uint16_t)if_info_obj_index(info, 2, e, index);
}

void mfr_dump_pkt(int pri, struct mbuf *m, const char *title)
{
	if (m == nullptr)
		return;
	log(pri, "%s start=%p size=%d rnhidx=%u data:\n", title != nullptr ? title : "", (void *)m->m_data.get(),
	    m->m_pkthdr.len, m->m_pkthdr.fwdidx);
	// 48 bytes from the start rounded down to a word, as far as the first
	// buffer holds them
	const uintptr_t start = reinterpret_cast<uintptr_t>(m->m_data.get());
	const uintptr_t off = start & 3;
	uint8_t bytes[48] = {};
	const int have = m->m_len > 0 ? m->m_len : 0;
	const int n = have < 48 - (int)off ? have : 48 - (int)off;
	memcpy(bytes + off, m->m_data.get(), (size_t)n);
	log(pri, "    %48D\n", bytes, "-");
}
