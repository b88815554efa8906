// xt and ut tunnel units: their records, tokens, peer items, rewrites and
// information replies, and the small device driver that makes "xt-" and
// "ut-" devices on a tunnel port.
//
// Locks: Giant (the configuration path).
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

MALLOC_DECLARE(M_IFLOGICAL);

bool (*xt_token_announce)(struct ifl_t *, const struct xt_token_info *);

namespace {

constexpr uint32_t IFL_MASK = 0xf99fad86, IFL_MASK_REP = 0xf9ffbd8f;
constexpr uint32_t IFL_F_LINKDOWN = 0x8, IFL_F_P2P = 0x10, IFL_F_COOKIES_HERE = 0x4000;
constexpr uint32_t IFD_F_DOWN_BIT = 0x2;
constexpr uint32_t INFO_XT_PEER = 257, INFO_XT_TOKEN = 258, INFO_UT_PEER = 238, INFO_UT_TOKEN = 242;
constexpr uint32_t INFO_FC_STATS = 371;
constexpr uint16_t UT_TOKENS_INVALID = 8;
constexpr uint8_t IFT_TUNNEL = 131;

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint32_t req_mask() { return rep() ? IFL_MASK_REP : IFL_MASK; }

const char *dname(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown"; }

bool is_xt_dev(const struct ifd_t *d) { return d != nullptr && d->ifd_iflconfig == xt_iflconfig; }
bool is_ut_dev(const struct ifd_t *d) { return d != nullptr && d->ifd_iflconfig == ut_iflconfig; }

// The first item of a type whose decoded record is at least min bytes.
const struct if_info_item *item_of(const struct ifd_req *req, uint32_t type, size_t min)
{
	const struct if_info_item *it = tun_find_item(req, type);
	return it != nullptr && it->data != nullptr && it->rec_len >= min ? it : nullptr;
}

// A name of a peer item: its bytes up to the NUL (or the field), at most
// room - 1 kept; the length kept.
uint8_t take_name(const idl_bytes &b, char *out, uint32_t room)
{
	const uint8_t *p = b.ptr.get();
	uint32_t n = p != nullptr ? (uint32_t)strnlen(reinterpret_cast<const char *>(p), b.len) : 0;
	if (n > room - 1)
		n = room - 1;
	if (n != 0)
		memcpy(out, p, n);
	memset(out + n, 0, room - n);
	return (uint8_t)n;
}

// A copy of a kept name for a reply, the NUL counted.
bool give_name(struct iff_info_builder *b, const char *name, idl_bytes *out)
{
	const uint32_t n = (uint32_t)strnlen(name, XT_NAMELEN - 1) + 1;
	auto *p = static_cast<uint8_t *>(b->alloc(b->ctx, n));
	if (p == nullptr)
		return false;
	memcpy(p, name, n - 1);
	p[n - 1] = 0;
	out->len = n;
	return out->ptr.set(p);
}

void build_rewrite(uint8_t out[4], uint16_t cookie)
{
	be16enc(out, cookie);
	out[2] = 0x80;
	out[3] = 0;
}

// The request's identity fields and flags common to both kinds.
void identity(struct ifl_t *ifl, struct ifd_t *ifd, const struct ifl_req *lr, uint8_t linktype)
{
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_linktype = linktype;
	ifl->ifl_encaps = lr->linkparams[5];
	ifl->ifl_flags = lr->ifl_flags & req_mask();
}

// A change's flags, SNMP index and bandwidth: the change bits.
uint32_t common_change(struct ifl_t *ifl, struct ifd_t *ifd, const struct ifl_req *lr)
{
	uint32_t bits = 0;
	const uint32_t mask = req_mask();
	if ((lr->ifl_flags & mask) != (ifl->ifl_flags & mask)) {
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | (lr->ifl_flags & mask);
		bits |= 0x1;
	}
	if (lr->snmp_id != 0 && lr->snmp_id != ifl->ifl_snmp_id) {
		ifl->ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	if (ifd->ifd_media.ifm_speed != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
		bits |= 0x40;
	}
	return bits;
}

uint16_t pfe_index_of(struct ifd_t *ifd) { return reinterpret_cast<struct xt_ifd *>(ifd)->pfe_index; }

// ---- xt units

// Announces the unit's token (op 1) or its withdrawal (op 3) to every
// ifstate client.
void xt_ifl_token_update(struct xt_ifl *u, uint8_t op)
{
	struct xt_token_info t = {};
	t.ifl_index = u->ifl.ifl_index;
	t.underlying = u->xt_underlying;
	t.fpc = u->ifl.ifl_dev->ifd_media.ifm_fpc_slot;
	t.rx_kind = u->xt_rx_token_kind;
	t.rx_nh = u->xt_rx_token != nullptr ? u->xt_rx_token->rnh_index : 0;
	t.tx_aux = u->xt_tx_token_aux;
	t.tx_token = u->xt_tx_token;
	t.op = op;
	bool (*announce)(struct ifl_t *, const struct xt_token_info *) =
	    xt_token_announce != nullptr ? xt_token_announce : tun_rts_hooks.xt_token_update;
	if (announce == nullptr || !announce(&u->ifl, &t))
		return;
	ifl_change(&u->ifl, 0x80);
}

void xt_underlying_idx_free(struct xt_ifl *u)
{
	if (u->xt_underlying != 0 && ifl_idx_mgr != nullptr)
		ifl_index_free(ifl_idx_mgr, IFL_PFE_ID_UNKNOWN, u->xt_underlying, 1);
	u->xt_underlying = 0;
}

void set_linkdown(struct ifl_t *ifl, bool down, uint32_t *bits)
{
	const uint32_t old = ifl->ifl_flags;
	if (down)
		ifl->ifl_flags |= IFL_F_LINKDOWN;
	else
		ifl->ifl_flags &= ~IFL_F_LINKDOWN;
	if (ifl->ifl_flags != old)
		*bits |= 0x1;
}

void xt_ifl_ifinfo_process(struct xt_ifl *u, const struct ifd_req *req, uint32_t *bits)
{
	if (const struct if_info_item *it = item_of(req, INFO_XT_PEER, sizeof(if_pfe_xt_params_rec))) {
		const auto *p = static_cast<const if_pfe_xt_params_rec *>(it->data);
		if (p->peer_intf_name.len != 0 && p->peer_qvx_id != 0) {
			char qvx[XT_NAMELEN], name[XT_NAMELEN];
			(void)take_name(p->peer_qvx_name, qvx, sizeof(qvx));
			(void)take_name(p->peer_intf_name, name, sizeof(name));
			log(LOG_DEBUG, "%s: peer-qvx %s peer-interface %s:%d\n", "xt_ifl_ifinfo_process", qvx, name,
			    (int)p->peer_unit);
			memcpy(u->xt_peer_qvx, qvx, sizeof(qvx));
			u->xt_peer_qvx_id = (uint8_t)p->peer_qvx_id;
			u->xt_peer_ifnamelen = take_name(p->peer_intf_name, u->xt_peer_ifname, sizeof(u->xt_peer_ifname));
			u->xt_peer_unit = p->peer_unit;
			log(LOG_DEBUG, "%s: peer-interface %s:%d namelen %d peer-qvx %s\n", "xt_ifl_ifinfo_process",
			    u->xt_peer_ifname, (int)u->xt_peer_unit, (int)u->xt_peer_ifnamelen, u->xt_peer_qvx);
			*bits |= 0x10;
		}
	}
	const struct if_info_item *it = item_of(req, INFO_XT_TOKEN, sizeof(if_pfe_sd_tunnel_token_rec));
	if (it == nullptr)
		return;
	const auto *t = static_cast<const if_pfe_sd_tunnel_token_rec *>(it->data);
	const bool held = (u->xt_token_flags & XT_TX_TOKEN_VALID) != 0;
	if (t->tx_token.valid != 0) {
		if (held && u->xt_tx_token == t->tx_token.token.value && u->xt_tx_token_aux == t->tx_token.attr2) {
			set_linkdown(&u->ifl, false, bits);
			return;
		}
		if (held)
			xt_ifl_token_update(u, 3);
		u->xt_token_flags |= XT_TX_TOKEN_VALID;
		u->xt_tx_token = t->tx_token.token.value;
		u->xt_tx_token_aux = t->tx_token.attr2;
		xt_ifl_token_update(u, 1);
		set_linkdown(&u->ifl, false, bits);
		*bits |= 0x10;
	} else if (held) {
		u->xt_token_flags &= (uint8_t)~XT_TX_TOKEN_VALID;
		u->xt_tx_token = 0;
		u->xt_tx_token_aux = 0;
		set_linkdown(&u->ifl, true, bits);
		xt_ifl_token_update(u, 3);
		*bits |= 0x10;
	}
}

uint32_t xt_set_mtu(struct xt_ifl *u, uint32_t mtu)
{
	uint32_t bits = 0;
	u->xt_cfg_mtu = mtu;
	if (mtu != u->xt_linkmtu) {
		u->xt_linkmtu = mtu;
		bits = 0x8;
	}
	struct iffp_ifchange_args a = { 0 };
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->slot[IFFP_IFCHANGE] != nullptr)
			f->iff_procs->slot[IFFP_IFCHANGE](f, &a, 0x8000);
	return bits;
}

uint32_t req_mtu(struct ifd_t *ifd, const struct ifl_req *lr)
{
	const uint32_t m = tun_req_mtu(lr);
	return m != 0 ? m : ifd->ifd_media.ifm_mtu;
}

int xt_ifl_link_encaps_update(struct xt_ifl *u, int op, const uint8_t *la, uint32_t *bits)
{
	uint32_t w = u->xt_fr_addr;
	uint8_t len = u->xt_fr_addrlen;
	if (int e = lt_fr_link_parse(u->ifl.ifl_encaps, op, la, &w, &len))
		return e;
	if (la != nullptr && la[0] > sizeof(u->xt_linkaddr_buf))
		return EINVAL;
	if (w != u->xt_fr_addr || len != u->xt_fr_addrlen) {
		u->xt_fr_addr = w;
		u->xt_fr_addrlen = len;
		*bits |= 0x2;
	}
	if (la != nullptr) {
		memcpy(u->xt_linkaddr_buf, la, la[0]);
		u->ifl.ifl_vtag = u->xt_linkaddr_buf;
	}
	return 0;
}

void xt_give_back(struct xt_ifl *u, bool cookies)
{
	xt_rx_tunnel_token_free(&u->ifl);
	xt_underlying_idx_free(u);
	if (cookies)
		tun_cookies_back(&u->ifl, &u->tun);
}

int xt_unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (lr->linkparams == nullptr || lr->linkparams_len < 6)
		return EINVAL;
	auto *u = static_cast<struct xt_ifl *>(malloc(sizeof(struct xt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	identity(ifl, ifd, lr, IFL_LT_XT);
	ifl->ifl_flags |= IFL_F_P2P;
	u->xt_stats.kind = 5;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_cookie_base = 0;
	if (rep())
		xt_iflconfig_replicated(ifl, arg->req);
	else
		xt_iflconfig_master(ifl);
	if (int e = if_tunnel_cookie_get(&u->tun, pfe_index_of(ifd))) {
		xt_give_back(u, false);
		free(u, M_IFLOGICAL);
		return e;
	}
	build_rewrite(u->xt_rewrite, u->tun.iftun_encap_cookie);
	u->xt_token_flags |= XT_REWRITE_VALID;
	// down until the engines report a transmit token
	ifl->ifl_flags |= IFL_F_LINKDOWN;
	uint32_t bits = 0;
	int err = xt_ifl_link_encaps_update(u, IFR_ADD, lr->lladdr, &bits);
	if (err == 0) {
		(void)xt_set_mtu(u, req_mtu(ifd, lr));
		err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0);
	}
	if (err != 0) {
		ifl->ifl_vtag = nullptr;
		xt_give_back(u, true);
		free(u, M_IFLOGICAL);
		return err > 0 ? err : ENOMEM;
	}
	xt_ifl_ifinfo_process(u, arg->req, &bits);
	log(LOG_DEBUG, "%s: RTM_ADD: encap cookie %x decap cookie %x\n", "xt_iflconfig", u->tun.iftun_encap_cookie,
	    u->tun.iftun_decap_cookie);
	arg->result = ifl;
	return 0;
}

int xt_unit_change(struct ifd_t *ifd, struct xt_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	xt_ifl_ifinfo_process(u, arg->req, &bits);
	bits |= common_change(&u->ifl, ifd, lr);
	if (int e = xt_ifl_link_encaps_update(u, IFR_CHANGE, lr->lladdr, &bits)) {
		if (bits != 0)
			ifl_change(&u->ifl, bits);
		return e;
	}
	bits |= xt_set_mtu(u, req_mtu(ifd, lr));
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

int xt_unit_delete(struct xt_ifl *u)
{
	if (u->xt_token_flags & XT_TX_TOKEN_VALID)
		xt_ifl_token_update(u, 3);
	if_tunnel_cookie_free(&u->tun);
	xt_rx_tunnel_token_free(&u->ifl);
	xt_underlying_idx_free(u);
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

// ---- ut units

struct ifl_t *ut_peer_intf_find(const struct ut_ifl *u)
{
	if (u->ut_peer_ifnamelen == 0)
		return nullptr;
	struct ifd_t *d = ifd_find(u->ut_peer_ifname, u->ut_peer_ifnamelen);
	return d != nullptr ? ifl_find(d, u->ut_peer_unit) : nullptr;
}

void uplink_tell(struct ifl_t *uplink, int state)
{
	if (uplink != nullptr && tun_pfe_hooks.sul_link_state != nullptr)
		tun_pfe_hooks.sul_link_state(uplink, state);
}

bool sul_present() { return tun_pfe_hooks.sul_apis != nullptr && tun_pfe_hooks.sul_apis(); }

int ut_ifl_ifinfo_process(struct ut_ifl *u, const struct ifd_req *req, uint32_t *bits)
{
	const char *fn = "ut_ifl_ifinfo_process";
	if (const struct if_info_item *it = item_of(req, INFO_UT_PEER, sizeof(if_pfe_sul_params_rec))) {
		const auto *p = static_cast<const if_pfe_sul_params_rec *>(it->data);
		// a peer of the same unit number is kept, whatever its name
		const bool same = u->ut_peer_ifnamelen != 0 && u->ut_peer_unit == p->peer_unit;
		if (p->peer_intf_name.len != 0 && !same) {
			char name[XT_NAMELEN];
			const uint8_t n = take_name(p->peer_intf_name, name, sizeof(name));
			// another unit of the same device is another peer too
			if (u->ut_peer_ifnamelen == 0 || strcmp(name, u->ut_peer_ifname) != 0 || n != u->ut_peer_ifnamelen ||
			    u->ut_peer_unit != p->peer_unit) {
				memcpy(u->ut_peer_ifname, name, sizeof(name));
				u->ut_peer_ifnamelen = n;
				u->ut_peer_unit = p->peer_unit;
				log(LOG_DEBUG, "%s: peer interface name %s namelen %d subunit %d\n", fn, u->ut_peer_ifname,
				    (int)n, (int)u->ut_peer_unit);
				*bits |= 0x10;
			}
		}
	}
	const struct if_info_item *it = item_of(req, INFO_UT_TOKEN, sizeof(if_ut_ifl_token_status_rec));
	if (it == nullptr)
		return 0;
	const uint16_t flags = static_cast<const if_ut_ifl_token_status_rec *>(it->data)->flags;
	log(LOG_DEBUG, "%s: UT-TOKEN-STATUS flags %x\n", fn, (unsigned)flags);
	u->ut_tokens_valid = (flags & UT_TOKENS_INVALID) == 0;
	if (flags != 0 && flags != UT_TOKENS_INVALID) {
		log(LOG_ERR, "%s: unexpected flags %x\n", fn, (unsigned)flags);
		return EINVAL;
	}
	if (!sul_present()) {
		log(LOG_ERR, "%s: could not locate the sul_drv_apis\n", fn);
		return EINVAL;
	}
	struct ifl_t *ifl = &u->ifl;
	const bool master = !rep();
	struct ifl_t *uplink = ut_peer_intf_find(u);
	const bool down = (ifl->ifl_flags & IFL_F_LINKDOWN) != 0;
	if (down == (flags == UT_TOKENS_INVALID))
		return 0;
	if (down) {
		if (uplink == nullptr && master) {
			log(LOG_ERR, "%s: could not find uplink ifl for %s.%d\n", fn, dname(ifl), (int)ifl->ifl_subunit);
			return EINVAL;
		}
		if (uplink != nullptr && master)
			log(LOG_DEBUG, "%s: found uplink ifl %s.%d for %s.%d, ifl_flags %x flags %x\n", fn,
			    dname(uplink), (int)uplink->ifl_subunit, dname(ifl), (int)ifl->ifl_subunit,
			    (unsigned)uplink->ifl_flags, (unsigned)flags);
		if (ifl->ifl_dev->ifd_flags & IFD_F_DOWN_BIT) {
			log(LOG_ERR, "%s: not clearing LINKDOWN since ifd is disabled\n", fn);
			if (master)
				uplink_tell(uplink, 2);
		} else {
			ifl->ifl_flags &= ~IFL_F_LINKDOWN;
			if (master)
				uplink_tell(uplink, 1);
		}
	} else {
		ifl->ifl_flags |= IFL_F_LINKDOWN;
		if (master)
			uplink_tell(uplink, 2);
	}
	*bits |= 0x1;
	return 0;
}

int ut_unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (lr->linkparams == nullptr || lr->linkparams_len < 6)
		return EINVAL;
	auto *u = static_cast<struct ut_ifl *>(malloc(sizeof(struct ut_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	identity(ifl, ifd, lr, IFL_LT_UT);
	ifl->ifl_flags |= IFL_F_P2P | IFL_F_LINKDOWN;
	u->ut_stats.kind = 5;
	uint32_t bits = 0;
	if (int e = ut_ifl_ifinfo_process(u, arg->req, &bits)) {
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_cookie_base = 0;
	if (rep())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= IFL_F_COOKIES_HERE;
	if (int e = if_tunnel_cookie_get(&u->tun, pfe_index_of(ifd))) {
		free(u, M_IFLOGICAL);
		return e;
	}
	build_rewrite(u->ut_rewrite, u->tun.iftun_encap_cookie);
	u->ut_rewrite_valid = 1;
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		tun_cookies_back(ifl, &u->tun);
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	log(LOG_DEBUG, "%s: RTM_ADD: encap cookie %x decap cookie %x\n", "ut_iflconfig", u->tun.iftun_encap_cookie,
	    u->tun.iftun_decap_cookie);
	arg->result = ifl;
	return 0;
}

int ut_unit_change(struct ifd_t *ifd, struct ut_ifl *u, struct ifl_config_arg *arg)
{
	uint32_t bits = 0;
	if (int e = ut_ifl_ifinfo_process(u, arg->req, &bits))
		return e;
	bits |= common_change(&u->ifl, ifd, arg->lreq);
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

int ut_unit_delete(struct ut_ifl *u)
{
	if_tunnel_cookie_free(&u->tun);
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

// ---- the information replies

int fc_stats_and_index(struct ifl_t *ifl, struct iff_info_builder *b)
{
	// no forwarding-class statistics options are kept here: zeros
	if (b->add(b->ctx, INFO_FC_STATS) == nullptr)
		return ENOMEM;
	struct if_obj_entry e[3] = {};
	const uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	return tun_obj_index_item(b, e, n);
}

// ---- the device driver

int xt_ifdconfig(struct ifd_t *ifd, int op, void *req) { return xt_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

int attach_kind(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed, bool xt)
{
	tun_ifd_name_flags(ifd, namelen, name, flags, speed);
	ifd->ifd_media.ifm_type = IFT_TUNNEL;
	ifd->ifd_media.ifm_kind = xt ? XT_MEDIA_KIND : UT_MEDIA_KIND;
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = 0xffffffffu;
	ifd->ifd_ifdconfig = xt_ifdconfig;
	ifd->ifd_iflconfig = xt ? xt_iflconfig : ut_iflconfig;
	ifd->ifd_iffconfig = xt_iffconfig;
	ifd->ifd_iflitems = xt ? xt_iflinfo : ut_iflinfo;
	return ifd_attach(ifd);
}

int xt_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return attach_kind(ifd, namelen, name, flags, speed, true);
}

int ut_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return attach_kind(ifd, namelen, name, flags, speed, false);
}

int xt_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return xt_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

void xt_register(void *)
{
	static struct ifd_add_entry ifd_xt_add, ifd_ut_add;
	tun_ifd_add_register(&ifd_xt_add, "xt-", xt_ifd_add_req);
	tun_ifd_add_register(&ifd_ut_add, "ut-", xt_ifd_add_req);
}

} // namespace

SYSINIT(if_xt_register, SI_SUB_PSEUDO, SI_ORDER_ANY, xt_register, nullptr);

struct xt_ifl *xt_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_XT && is_xt_dev(ifl->ifl_dev)
	    ? reinterpret_cast<struct xt_ifl *>(ifl)
	    : nullptr;
}

struct ut_ifl *ut_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_UT && is_ut_dev(ifl->ifl_dev)
	    ? reinterpret_cast<struct ut_ifl *>(ifl)
	    : nullptr;
}

int xt_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	if (op == IFR_ADD && (name == nullptr || namelen < 3))
		return EINVAL;
	bool moved = false;
	const bool xt = op == IFR_ADD ? name[0] == 'x' : is_xt_dev(ifd);
	const int e = tun_ifdconf(ifd, op, namelen, name, varg, out, sizeof(struct xt_ifd), offsetof(struct xt_ifd, pfe_index),
	    xt ? xt_attach : ut_attach, &moved);
	// a ut device's state moves its units' uplinks
	if (e == 0 && op == IFR_CHANGE && moved && is_ut_dev(ifd))
		for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
			ut_ifd_uplink_update(&ifd->ifd_flags, l);
	return e;
}

int xt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr && arg != nullptr && arg->lreq != nullptr ? xt_unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return xt_unit(ifl) != nullptr && arg != nullptr && arg->lreq != nullptr
		    ? xt_unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, xt_unit(ifl), arg)
		    : EINVAL;
	case IFR_DELETE:
		return xt_unit(ifl) != nullptr ? xt_unit_delete(xt_unit(ifl)) : EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

int ut_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr && arg != nullptr && arg->lreq != nullptr ? ut_unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return ut_unit(ifl) != nullptr && arg != nullptr && arg->lreq != nullptr
		    ? ut_unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, ut_unit(ifl), arg)
		    : EINVAL;
	case IFR_DELETE:
		return ut_unit(ifl) != nullptr ? ut_unit_delete(ut_unit(ifl)) : EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

void xt_iflconfig_master(struct ifl_t *ifl)
{
	struct xt_ifl *u = reinterpret_cast<struct xt_ifl *>(ifl);
	if (struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, tun_nh_class(ifl))) {
		u->xt_rx_token = nh;
		u->xt_rx_token_kind = ifl->ifl_dev->ifd_media.ifm_pic_slot;
		u->xt_token_flags |= XT_RX_TOKEN_OWNED;
	}
	uint32_t idx = 0;
	// without an underlying index the unit goes on: the engines then
	// deliver nothing to it
	if (ifl_idx_mgr != nullptr && ifl_index_alloc(ifl_idx_mgr, ifl, IFL_PFE_ID_UNKNOWN, &idx, 1) == 0)
		u->xt_underlying = idx;
	ifl->ifl_flags |= IFL_F_COOKIES_HERE;
}

void xt_iflconfig_replicated(struct ifl_t *ifl, const struct ifd_req *req)
{
	struct xt_ifl *u = reinterpret_cast<struct xt_ifl *>(ifl);
	if (const struct if_info_item *it = item_of(req, INFO_XT_TOKEN, sizeof(if_pfe_sd_tunnel_token_rec))) {
		const auto *t = static_cast<const if_pfe_sd_tunnel_token_rec *>(it->data);
		if (t->rx_token.valid != 0)
			if (struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), t->rx_token.token.value, tun_nh_class(ifl))) {
				u->xt_rx_token = nh;
				u->xt_rx_token_kind = t->rx_token.attr2;
				u->xt_token_flags |= XT_RX_TOKEN_OWNED;
			}
	}
	if_tunnel_set_cookies_from_info(ifl);
}

void xt_rx_tunnel_token_free(struct ifl_t *ifl)
{
	struct xt_ifl *u = reinterpret_cast<struct xt_ifl *>(ifl);
	if (u == nullptr)
		return;
	if ((u->xt_token_flags & XT_RX_TOKEN_OWNED) && u->xt_rx_token != nullptr)
		rnh_free(u->xt_rx_token);
	u->xt_rx_token = nullptr;
	u->xt_token_flags &= (uint8_t)~XT_RX_TOKEN_OWNED;
}

int xt_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct xt_ifl *u = xt_unit(ifl);
	if (u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || op == IFR_DELETE)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, INFO_XT_TOKEN);
	if (it == nullptr)
		return ENOMEM;
	auto &t = it->u.if_pfe_sd_tunnel_token;
	t.tx_token.valid = (u->xt_token_flags & XT_TX_TOKEN_VALID) != 0;
	t.tx_token.attr2 = u->xt_tx_token_aux;
	t.tx_token.token.value = u->xt_tx_token;
	t.rx_token.valid = (u->xt_token_flags & XT_RX_TOKEN_OWNED) != 0;
	t.rx_token.attr2 = u->xt_rx_token_kind;
	t.rx_token.token.value = u->xt_rx_token != nullptr ? u->xt_rx_token->rnh_index : 0;
	if (u->xt_peer_ifnamelen != 0) {
		if ((it = b->add(b->ctx, INFO_XT_PEER)) == nullptr)
			return ENOMEM;
		auto &p = it->u.if_pfe_xt_params;
		if (!give_name(b, u->xt_peer_ifname, &p.peer_intf_name) || !give_name(b, u->xt_peer_qvx, &p.peer_qvx_name))
			return ENOMEM;
		p.peer_unit = u->xt_peer_unit;
		p.peer_qvx_id = u->xt_peer_qvx_id;
	}
	return fc_stats_and_index(ifl, b);
}

int ut_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct ut_ifl *u = ut_unit(ifl);
	if (u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || op == IFR_DELETE)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, INFO_UT_TOKEN);
	if (it == nullptr)
		return ENOMEM;
	it->u.if_ut_ifl_token_status.flags = (ifl->ifl_flags & IFL_F_LINKDOWN) ? UT_TOKENS_INVALID : 0;
	if (u->ut_peer_ifnamelen != 0) {
		if ((it = b->add(b->ctx, INFO_UT_PEER)) == nullptr)
			return ENOMEM;
		auto &p = it->u.if_pfe_sul_params;
		if (!give_name(b, u->ut_peer_ifname, &p.peer_intf_name))
			return ENOMEM;
		p.peer_unit = u->ut_peer_unit;
	}
	return fc_stats_and_index(ifl, b);
}

int xt_input(struct ifd_t *, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// Frame Relay frames go to the Frame Relay input, not built here
	m_freem(m);
	return EOPNOTSUPP;
}

const uint8_t *xt_getrewrite(void *, struct ifl_t *ifl, uint32_t *len)
{
	if (ifl == nullptr || len == nullptr)
		return nullptr;
	*len = 0;
	struct xt_ifl *u = xt_unit(ifl);
	if (u == nullptr || ifl->ifl_dev->ifd_media.ifm_kind != XT_MEDIA_KIND || !(u->xt_token_flags & XT_REWRITE_VALID))
		return nullptr;
	*len = 4;
	return u->xt_rewrite;
}

const uint8_t *ut_getrewrite(void *, struct ifl_t *ifl, uint32_t *len)
{
	if (ifl == nullptr || len == nullptr)
		return nullptr;
	*len = 0;
	struct ut_ifl *u = ut_unit(ifl);
	if (u == nullptr || ifl->ifl_dev->ifd_media.ifm_kind != UT_MEDIA_KIND || !u->ut_rewrite_valid)
		return nullptr;
	*len = 4;
	return u->ut_rewrite;
}

uint32_t xt_ifl_l2hdr_compute(struct ifl_t *ifl, const void *, const uint8_t *l2, uint32_t l2len, uint8_t *out)
{
	struct xt_ifl *u = xt_unit(ifl);
	if (u == nullptr || out == nullptr)
		return 0;
	build_rewrite(out, u->tun.iftun_encap_cookie);
	if (l2 == nullptr || l2len == 0)
		return 4;
	memcpy(out + 4, l2, l2len);
	return l2len + 4;
}

uint8_t xt_ifl_encaps_to_ucode_encaps(uint8_t) { return 0; }

uint8_t ut_ifl_encaps_to_ucode_encaps(uint8_t e)
{
	switch (e) {
	case 10: case 11: case 12: return 1;
	case 14: return 11;
	default: return 0;
	}
}

void ut_ifd_uplink_update(const uint32_t *flags, struct ifl_t *ifl)
{
	const char *fn = "ut_ifd_uplink_update";
	struct ut_ifl *u = ut_unit(ifl);
	if (u == nullptr || flags == nullptr)
		return;
	if (!sul_present()) {
		log(LOG_ERR, "%s: could not locate the sul_drv_apis\n", fn);
		return;
	}
	const bool master = !rep();
	struct ifl_t *uplink = ut_peer_intf_find(u);
	const bool down = (ifl->ifl_flags & IFL_F_LINKDOWN) != 0;
	if (*flags & IFD_F_DOWN_BIT) {
		if (!down && uplink != nullptr && master) {
			uplink_tell(uplink, 2);
			log(LOG_ERR, "%s: issuing callback for IFF_DOWN\n", fn);
		}
		return;
	}
	if (down) {
		if (!u->ut_tokens_valid)
			return;
		ifl->ifl_flags &= ~IFL_F_LINKDOWN;
		ifl_change(ifl, 0x1);
		if (uplink != nullptr && master) {
			uplink_tell(uplink, 1);
			log(LOG_ERR, "%s: issuing callback for clear IFF_DOWN\n", fn);
		}
	} else if (uplink != nullptr && master) {
		uplink_tell(uplink, 1);
		log(LOG_ERR, "%s: issuing callback for clearing IFF_DOWN\n", fn);
	}
}
