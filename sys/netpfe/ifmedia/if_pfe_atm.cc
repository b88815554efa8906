// The board's ATM port driver: the operation table the ATM code calls.
// Circuit indexes are the lowest free of 1..8191 per port; a circuit's
// cookie carries its index in bits 16 to 28 and its VCI below, so cookie
// and key convert both ways. No forwarding engine of this board carries
// ATM circuits, so every action completes at once. Also the ATM members of
// a circuit's routing-socket message, and the release of a circuit index
// once every client of the ifstate chain has seen its unit's change.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifmedia/if_pfe_atm.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFSTATE);

namespace {

constexpr uint8_t SUBS_ATM_VCINDEX = 14;
constexpr uint32_t IFL_CHG_ATM = 0x80;
constexpr uint32_t MAX_INDEX = 8192;
constexpr uint32_t DRV_CAPS = ATM_CAP_EPD;
constexpr int DRV_HDR_LEN = 4;

struct atm_drv {
	uint32_t vpci[MAX_INDEX];        // of the live circuit at the index
	uint8_t state[MAX_INDEX];        // bit 0 live, bit 1 held until released
	uint8_t lladdr[ETHER_SDL_MIN];   // the port's link address (ifd_addr), when given
};

constexpr uint8_t LIVE = 0x1, HELD = 0x2;

struct atm_drv *drv(struct ifd_t *ifd) { return static_cast<struct atm_drv *>(ifd->ifd_atm->aifd_drv); }

uint32_t index_of(const struct atm_drv *d, uint32_t vpci)
{
	for (uint32_t i = 1; i < MAX_INDEX; i++)
		if ((d->state[i] & LIVE) && d->vpci[i] == vpci)
			return i;
	return 0;
}

uint32_t cookie_of(uint32_t index, uint32_t vpci) { return htobe32_k(index << 16 | (vpci & 0xffff)); }

int key_from(struct ifd_t *, struct ifl_t *, struct vpci_node *vc, const void *in, int selector, void *out)
{
	uint32_t v = 0;
	switch (selector) {
	case ATM_KEY_FROM_COOKIE:
		memcpy(&v, in, 4);
		v = be32toh_k(v);
		memcpy(out, &v, 4);
		return 0;
	case ATM_KEY_TO_COOKIE:
		memcpy(&v, in, 4);
		v = htobe32_k(v);
		memcpy(out, &v, 4);
		return 0;
	case 2: {
		// The engines' circuit identifier: the circuit's index, from its
		// node or a cookie as the tree keeps it.
		if (out == nullptr || (vc == nullptr && in == nullptr))
			return EINVAL;
		if (vc != nullptr)
			v = vc->dn_cookie;
		else
			memcpy(&v, in, 4);
		const uint16_t c = (uint16_t)((be32toh_k(v) >> 16) & 0x1fff);
		memcpy(out, &c, 2);
		return 0;
	}
	case 15:
		// The transmit header of a circuit: its cookie.
		if (vc == nullptr || out == nullptr)
			return EINVAL;
		memcpy(out, &vc->dn_cookie, 4);
		return 0;
	default:
		return 0;
	}
}

int rx_hdr_op(struct ifd_t *, struct ifl_t *, int, int, int, void *) { return EOPNOTSUPP; }
int vc_ready(struct ifd_t *, int, struct vpci_node *vc) { return vc != nullptr && !(vc->dn_vc.ifvc_flags & VC_OPEN_PENDING); }
int ifl_query(struct ifl_t *) { return 0; }
int has_cap(struct ifd_t *, uint32_t cap) { return (DRV_CAPS & cap) != 0; }
int hdr_len(struct ifd_t *) { return DRV_HDR_LEN; }
int ifl_state(struct ifd_t *, struct ifl_t *, int) { return 0; }
int vc_replicate(struct ifl_t *, uint32_t, struct vpci_node *, uint32_t) { return 0; }

int clear_vcindex(struct ifd_t *ifd, uint16_t index)
{
	if (ifd->ifd_atm == nullptr || index == 0 || index >= MAX_INDEX)
		return EINVAL;
	drv(ifd)->state[index] &= ~HELD;
	return 0;
}

int vpci_action(struct ifl_t *ifl, struct ifd_t *ifd, uint32_t nvpci, uint32_t *cookie, const vpci_info *,
    struct vpci_node *, int action)
{
	struct atm_drv *d = drv(ifd);
	const uint32_t vpci = be32toh_k(nvpci);
	switch (action) {
	case VPCI_ADD: {
		if (uint32_t i = index_of(d, vpci); i != 0) {
			*cookie = cookie_of(i, vpci);
			return EADDRINUSE;
		}
		for (uint32_t i = 1; i < MAX_INDEX; i++) {
			if (d->state[i] == 0) {
				d->state[i] = LIVE | HELD;
				d->vpci[i] = vpci;
				*cookie = cookie_of(i, vpci);
				return 0;
			}
		}
		log(LOG_WARNING, "%s: no circuit index left for vci %d.%d\n", ifd->ifd_name, (int)atm_vpi(vpci),
		    (int)atm_vci(vpci));
		return ENOSPC;
	}
	case VPCI_DELETE: {
		const uint32_t i = (be32toh_k(*cookie) >> 16) & 0x1fff;
		if (i == 0 || !(d->state[i] & LIVE))
			return ENOENT;
		d->state[i] &= ~LIVE;
		// The engines must have seen the unit's change before the index
		// comes back.
		if (atm_delayed_clear_vcindex(ifl, (uint16_t)i) != 0)
			d->state[i] &= ~HELD;
		return 0;
	}
	case VPCI_INDEX: {
		const uint32_t i = index_of(d, vpci);
		if (i == 0)
			return ENOENT;
		*cookie = i;
		return 0;
	}
	default:
		return 0;
	}
}

// The rewrite opens with the circuit's cookie and no padding follows it;
// the bridged LLC header is written on request (the port lacks capability
// 32, so the families count its 10 bytes).
constexpr uint8_t EOA_LLC[ATM_EOA_LLC_LEN] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00 };

int rw_len(struct ifd_t *) { return DRV_HDR_LEN; }

int rw_query(struct ifd_t *, struct ifl_t *, void *, void *b, int code, int *out)
{
	switch (code) {
	case ATM_RWQ_EOA_LLC:
		if (b == nullptr)
			return EINVAL;
		memcpy(b, EOA_LLC, sizeof(EOA_LLC));
		if (out != nullptr)
			*out = (int)sizeof(EOA_LLC);
		return 0;
	case ATM_RWQ_OVERHEAD:
	case ATM_RWQ_OVERHEAD_EOA:
		return 0;   // nothing of the board's own to add
	default:
		return ATM_RWQ_NONE;
	}
}

int rw_fixup(struct ifd_t *ifd, struct ifl_t *ifl, int, const void *key, int code, uint8_t *buf)
{
	if (buf == nullptr)
		return EINVAL;
	if (code == ATM_RWF_VC) {
		auto *vc = ifl != nullptr ? reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr)) : nullptr;
		if (vc == nullptr)
			return ENOENT;
		memcpy(buf, &vc->dn_cookie, DRV_HDR_LEN);
		return 0;
	}
	if (code == ATM_RWF_REPL_COOKIE && key != nullptr) {
		uint32_t k;
		memcpy(&k, key, 4);
		// the circuit's index
		be16enc(buf, (uint16_t)((be32toh_k(atm_cookie_from_key(ifd, k)) >> 16) & 0x1fff));
		return 0;
	}
	return EOPNOTSUPP;
}

int rw_keep_cookie(struct ifd_t *, struct ifl_t *, int) { return 1; }
int encap61_ok(struct ifl_t *) { return 1; }

const struct atm_drv_ops board_atm_ops = {
	nullptr, nullptr, atm_f4ilmi_ifl_action, key_from, rx_hdr_op, vc_ready, ifl_query, has_cap, hdr_len, vpci_action, ifl_state,
	clear_vcindex, vc_replicate, rw_len, rw_query, rw_fixup, rw_keep_cookie, encap61_ok, nullptr, nullptr,
};

template <typename T> T *one(struct mbuf **chain, idl_list<T> *l)
{
	auto *e = static_cast<T *>(rts_idl_alloc(sizeof(T), chain));
	if (e == nullptr || !l->ptr.set(e))
		return nullptr;
	l->count = 1;
	return e;
}

// The delayed release, hung on the unit's ifstate record.
struct vcindex_req {
	struct rts_substruct_node node;   // first: the chain hands this back
	uint16_t dev_index;
	uint8_t action;
	uint16_t index;
};

void vcindex_done(struct rts_substruct_node *n, int, int)
{
	auto *r = reinterpret_cast<struct vcindex_req *>(n);
	if (r->action == 1)
		if_msg_ifl_atm_ioctl_alldone(r->dev_index, r->action, r->index);
	r->action = 0;
}

} // namespace

int atm_delayed_clear_vcindex(struct ifl_t *ifl, uint16_t index)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	// a port without the operation has no index to give back
	if (ifd->ifd_atm->ops->aifd_clear_vcindex == nullptr)
		return 0;
	if (ifs == nullptr) {
		(void)ifd->ifd_atm->ops->aifd_clear_vcindex(ifd, index);
		return 0;
	}
	auto *r = static_cast<struct vcindex_req *>(malloc(sizeof(struct vcindex_req), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	r->node.kind = SUBS_ATM_VCINDEX;
	r->node.release_when_live = 1;
	r->node.live = 1;
	r->node.follows_owner = 1;
	r->node.rts_subs_op_done = vcindex_done;
	r->dev_index = ifd->ifd_index;
	r->action = 1;
	r->index = index;
	ifl_change(ifl, IFL_CHG_ATM);
	rts_ifstate_substruct_request(ifs, &r->node, 1);
	return 0;
}

void if_msg_ifl_atm_ioctl_alldone(uint16_t dev_index, uint8_t action, uint16_t index)
{
	if (action != 1)
		return;
	struct ifd_t *ifd = ifd_get_by_index(dev_index);
	if (ifd != nullptr && ifd->ifd_atm != nullptr && ifd->ifd_atm->ops->aifd_clear_vcindex != nullptr)
		(void)ifd->ifd_atm->ops->aifd_clear_vcindex(ifd, index);
}

int if_pfe_atm_install(struct ifd_t *ifd)
{
	if (ifd->ifd_atm == nullptr) {
		if (int e = atm_alloc_ifd_state(ifd, &board_atm_ops))
			return e;
		struct aifd_t *a = ifd->ifd_atm;
		a->aifd_drv = malloc(sizeof(struct atm_drv), M_DEVBUF, M_NOWAIT | M_ZERO);
		if (a->aifd_drv == nullptr) {
			atm_free_ifd_state(ifd);
			return ENOMEM;
		}
		a->aifd_features = ATM_FEAT_PATHS | ATM_FEAT_VCSTATS;
		a->aifd_availbw = ifd->ifd_media.ifm_speed > 0xffffffffull ? 0xffffffffu : (uint32_t)ifd->ifd_media.ifm_speed;
	}
	// A device back from another encapsulation takes the hooks again.
	ifd->ifd_media_opts |= IFD_MEDIA_OPT_VC_STATS | IFD_MEDIA_OPT_PATHS;
	ifd->ifd_iflconfig = atm_iflconfig;
	ifd->ifd_iffconfig = atm_iffconfig;
	ifd->ifd_vcconfig = atm_vcget;
	ifd->ifd_vcmap = atm_vcmap;
	ifd->ifd_vcstats = atm_vcinfo_fill;
	ifd->ifd_vpconfig = atm_vpinfo;
	ifd->ifd_vpstats = atm_vpstats;
	ifd->ifd_media.ifm_hdrlen = DRV_HDR_LEN;
	return 0;
}

int if_pfe_atm_leave(struct ifd_t *ifd)
{
	if (ifd->ifd_atm == nullptr)
		return 0;
	// The paths' F4 circuits sit on the internal unit: another
	// encapsulation's unit of that number would be taken for it.
	if (atmvp_any(ifd))
		return EISCONN;
	ifd->ifd_media_opts &= ~(uint32_t)IFD_MEDIA_OPT_PATHS;
	ifd->ifd_vcmap = nullptr;
	ifd->ifd_vcstats = nullptr;
	ifd->ifd_vpconfig = nullptr;
	ifd->ifd_vpstats = nullptr;
	return 0;
}

int if_pfe_atm_lladdr(struct ifd_t *ifd, const uint8_t *sdl, bool *changed)
{
	*changed = false;
	if (ifd == nullptr || ifd->ifd_atm == nullptr || ifd->ifd_atm->aifd_drv == nullptr || sdl == nullptr)
		return EINVAL;
	const uint8_t *mac = nullptr;
	if (int e = ether_sdl_mac(sdl, [](uint8_t) { return true; }, &mac))
		return e;
	struct atm_drv *d = drv(ifd);
	if (ifd->ifd_addr == d->lladdr && memcmp(d->lladdr + sizeof(struct ether_sdl), mac, ETHER_ADDR_LEN) == 0)
		return 0;
	memset(d->lladdr, 0, sizeof(d->lladdr));
	auto *s = reinterpret_cast<struct ether_sdl *>(d->lladdr);
	s->sdl_len = ETHER_SDL_MIN;
	s->sdl_family = ETHER_SDL_FAMILY;
	s->sdl_type = 6;
	s->sdl_alen = ETHER_ADDR_LEN;
	memcpy(d->lladdr + sizeof(struct ether_sdl), mac, ETHER_ADDR_LEN);
	ifd->ifd_addr = d->lladdr;
	*changed = true;
	return 0;
}

void if_pfe_atm_free(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_atm == nullptr)
		return;
	void *d = ifd->ifd_atm->aifd_drv;
	if (d != nullptr && ifd->ifd_addr == static_cast<struct atm_drv *>(d)->lladdr)
		ifd->ifd_addr = nullptr;
	atm_free_ifd_state(ifd);
	if (d != nullptr)
		free(d, M_DEVBUF);
}

// The ATM members of a circuit's message: what its information, its
// flags and its counter blocks say.
void atm_vcinfo_fill(struct ifd_t *ifd, struct ifvc_t *ivc, void *msg, uint8_t detail, struct mbuf **chain)
{
	(void)ifd;
	auto *vc = reinterpret_cast<struct vpci_node *>(ivc);
	auto *m = static_cast<ifvc_msg_rec *>(msg);
	const vpci_info *vi = vc->dn_info;
	if (vi != nullptr) {
		m->vci_range = vi->vci_range;
		m->attr10 = vi->attr2;
		m->attr11 = vi->attr9;
		m->attr12 = vi->attr10;
		m->attr15 = vi->attr8;
		m->attr39 = vi->attr16;
	}
	if ((vc->dn_vc.ifvc_flags & VC_SUBSCRIBED) && vi != nullptr)
		if (auto *s = one(chain, &m->shape))
			*s = vi->shape;
	if ((vc->dn_vc.ifvc_flags & VC_OAM) && vi != nullptr)
		if (auto *o = one(chain, &m->oam))
			*o = vi->oam;
	if (vc->dn_vc.ifvc_flags & VC_INARP) {
		static_assert(sizeof(atmarp_stat_rec) == sizeof(vc->dn_arp_stats));
		if (auto *s = one(chain, &m->arp_stats))
			memcpy(s, vc->dn_arp_stats, sizeof(*s));
	}
	if ((vc->dn_vc.ifvc_flags & (VC_OAM | VC_ALARM_COUNT)) || vc->oam != nullptr) {
		static_assert(sizeof(atmoam_stat_rec) == sizeof(vc->dn_oam_stats));
		if (auto *s = one(chain, &m->oam_stats))
			memcpy(s, vc->dn_oam_stats, sizeof(*s));
	}
	(void)detail;
	// The forwarding side's blocks go in every message.
	for (int i = 0; i < 2; i++) {
		idl_list<idl_u64_ent> &l = i == 0 ? m->attr30 : m->attr31;
		if (auto *e = one(chain, &l))
			memcpy(&e->v, vc->dn_fwd8[i], 8);
		idl_list<vpci_policer_rec> &p = i == 0 ? m->attr37 : m->attr38;
		if (auto *e = one(chain, &p))
			memcpy(e, vc->dn_fwd24[i], sizeof(*e));
	}
	if ((vc->dn_vc.ifvc_flags & VC_UP))
		m->circuit_flags |= VC_UP;
}
