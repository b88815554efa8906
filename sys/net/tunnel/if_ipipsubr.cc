// IP-IP tunnel devices and units: the module and its default device
// "ipip", the device kinds "ip-" and "ip", the units over an IPv4 or IPv6
// carrier with their outer header template, destination tracking, cookies
// and MTU, and the route-table monitor. The families' decapsulation routes
// are in if_ipip_decap.cc, the packet paths in if_ipip_io.cc.
#include "sys/net/tunnel/if_ipip.h"

#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_DOWN = 0x2, IFL_F_LINKDOWN = 0x8, IFL_F_P2P = 0x10;
constexpr uint8_t IFT_TUNNEL = 131, IFT_SPECIAL = 108;
constexpr uint8_t IPIP_MEDIA_KIND = 9, IPIP_MEDIA_LINK = 11;
constexpr uint8_t IPV6_DEFHLIM = 64;
constexpr uint16_t KEY4 = 8, KEY6 = 32;   // tree keys: source and destination

struct ipip_ifd ipip_dev_rec;   // the default device "ipip"
struct ifd_add_entry ifd_ipip_add, ifd_psip_add;

struct ipip_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct ipip_ifd *>(ifd); }

PATNODE_TO_STRUCT(ipip_of_node, struct ipip_ifl, node)

// A unit request's tunnel address, checked and normalised.
struct ipip_taddr {
	uint8_t hdr[IPIP_HDR_MAX];
	uint8_t carrier;
	uint8_t hdrlen;
	uint16_t src_rtbid, dst_rtbid;
};

uint8_t carrier_af(uint8_t carrier) { return carrier == IPIP_CARRIER6 ? AF_INET6_FAMILY : AF_INET_FAMILY; }

int check4(const struct ifd_t *ifd, struct ip *ip)
{
	if (ip->ip_p == 0)
		ip->ip_p = IPIP_INNER_IP4;
	if (ip->ip_ttl == 0)
		ip->ip_ttl = (uint8_t)ip_defttl;
	if (ip->ip_vhl == 0)
		ip->ip_vhl = 0x45;
	if (ip->ip_p != IPIP_INNER_IP4 || ip->ip_vhl != 0x45 || (be16dec(&ip->ip_off) & ~IP_DF) != 0)
		return EINVAL;
	// the tunnel PICs never fragment the outer packet
	if (ifd->ifd_media.ifm_porttype != 0)
		be16enc(&ip->ip_off, IP_DF);
	ip->ip_id = ip->ip_len = ip->ip_sum = 0;
	const uint32_t dst = be32dec(&ip->ip_dst);
	if (dst != 0 && ((dst >> 28) == 0xe || dst == 0xffffffffu))
		return EINVAL;
	return 0;
}

int check6(struct ip6_hdr *ip6)
{
	if (ip6->ip6_nxt == 0)
		ip6->ip6_nxt = IPIP_INNER_IP6;
	if (ip6->ip6_hlim == 0)
		ip6->ip6_hlim = IPV6_DEFHLIM;
	if (ip6->ip6_vfc[0] == 0)
		ip6->ip6_vfc[0] = 0x60;
	if (ip6->ip6_nxt != IPIP_INNER_IP6 || (ip6->ip6_vfc[0] & 0xf0) != 0x60)
		return EINVAL;
	ip6->ip6_plen[0] = ip6->ip6_plen[1] = 0;
	return 0;
}

int parse_taddr(const struct ifd_t *ifd, const uint8_t *sa, uint8_t carrier, uint8_t lrid, struct ipip_taddr *t)
{
	*t = {};
	t->carrier = carrier;
	t->hdrlen = carrier == IPIP_CARRIER6 ? 40 : 20;
	t->src_rtbid = t->dst_rtbid = lr_get_default_rtb_id(lrid, carrier_af(carrier));
	struct ipip_tunnel_sdl h;
	memcpy(&h, sa, sizeof(h));
	const uint32_t min = carrier == IPIP_CARRIER6 ? IPIP_SDL_MIN6 : IPIP_SDL_MIN4;
	if (h.len < min || h.len > IPIP_SDL_MAX || h.family != 18 || h.one != 1 || h.alen != t->hdrlen || h.slen > 4 ||
	    (uint32_t)h.len < sizeof(h) + h.nlen + h.alen + h.slen)
		return EINVAL;
	const uint8_t *p = sa + sizeof(h) + h.nlen;
	memcpy(t->hdr, p, t->hdrlen);
	// the table ids follow the template whatever the selector length
	// says, where the address holds them
	if ((uint32_t)h.len >= sizeof(h) + h.nlen + h.alen + sizeof(struct tun_sel_tables)) {
		struct tun_sel_tables sel;
		memcpy(&sel, p + t->hdrlen, sizeof(sel));
		t->src_rtbid = sel.src_rtbid;
		t->dst_rtbid = sel.dst_rtbid;
	}
	return carrier == IPIP_CARRIER6 ? check6(reinterpret_cast<struct ip6_hdr *>(t->hdr))
					: check4(ifd, reinterpret_cast<struct ip *>(t->hdr));
}

// The template's addresses: source, destination, and their length.
const uint8_t *t_src(const uint8_t *hdr, uint8_t carrier) { return hdr + (carrier == IPIP_CARRIER6 ? 8 : 12); }
const uint8_t *t_dst(const uint8_t *hdr, uint8_t carrier) { return hdr + (carrier == IPIP_CARRIER6 ? 24 : 16); }
uint32_t t_alen(uint8_t carrier) { return carrier == IPIP_CARRIER6 ? 16 : 4; }
bool zero(const uint8_t *a, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (a[i] != 0)
			return false;
	return true;
}

void template_sum(uint8_t *hdr, uint8_t carrier)
{
	if (carrier != IPIP_CARRIER4)
		return;
	auto *ip = reinterpret_cast<struct ip *>(hdr);
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_buf(hdr, sizeof(struct ip)));
}

void store_template(struct ipip_ifl *u, const struct ipip_taddr *t)
{
	const uint8_t type = t->carrier == IPIP_CARRIER6 ? IPIP_SDL_IP6 : IPIP_SDL_IP4;
	struct ipip_tunnel_sdl h = { (uint8_t)(sizeof(h) + t->hdrlen), 18, 0, {}, type, 0, t->hdrlen, 0 };
	memcpy(u->taddr, &h, sizeof(h));
	u->hdr = u->taddr + sizeof(h);
	memcpy(u->hdr, t->hdr, t->hdrlen);
	template_sum(u->hdr, t->carrier);
	u->hdrlen = t->hdrlen;
	u->carrier = t->carrier;
	u->node_key = t_src(u->hdr, u->carrier);
}

// The template's source from the carrier's primary address towards its
// destination: 0, or EADDRNOTAVAIL when no route leads there.
int fill_source(struct ipip_taddr *t, struct rtb *src_rtb, struct rtb *dst_rtb)
{
	uint8_t *src = const_cast<uint8_t *>(t_src(t->hdr, t->carrier));
	const uint8_t *dst = t_dst(t->hdr, t->carrier);
	if (t->carrier == IPIP_CARRIER6) {
		struct in6_addr d;
		memcpy(&d, dst, 16);
		struct rtentry *rt = ip6_rtmatch(IP6_MATCH_FWD, &d, 0, dst_rtb);
		if (rt == nullptr)
			return EADDRNOTAVAIL;
		if (zero(src, 16)) {
			const struct in6_addr *s = in6_primary(src_rtb, ip_route_final_nh(rt, dst_rtb), 0, 0, 0, &d);
			if (s != nullptr)
				memcpy(src, s, 16);
		}
		return 0;
	}
	struct in_addr d;
	memcpy(&d, dst, 4);
	struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, d, 0, dst_rtb);
	if (rt == nullptr)
		return EADDRNOTAVAIL;
	if (zero(src, 4))
		be32enc(src, in_primary(src_rtb, ip_route_final_nh(rt, dst_rtb), 0, 0, 0));
	return 0;
}

struct ipip_ifl *find(struct ifd_t *ifd, const uint8_t *hdr, uint8_t carrier)
{
	return carrier == IPIP_CARRIER6 ? ipip_ip6_ifl_find(ifd, hdr) : ipip_ifl_find(ifd, hdr);
}

void unit_mtu_from(struct ipip_ifl *u)
{
	if (u->down) {
		u->unit_mtu = u->cfg_mtu;
		return;
	}
	const uint32_t m = u->cfg_mtu < u->path_mtu ? u->cfg_mtu : u->path_mtu;
	u->unit_mtu = m < IPIP_MTU_MIN ? IPIP_MTU_MIN : m;
}

struct rtb *ipip_dst_rtb(struct ifl_t *ifl)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	return u != nullptr ? u->dst_rtb : nullptr;
}

// One listener of the route-table topic serves every IP-IP unit.
struct tun_monitor ipip_rtmonitor = { "ipip_rtmonitor", ipip_iflconfig, ipip_dst_rtb, 0x1, false };

void ipip_fill_logical(struct ifd_t *ifd, struct ipip_ifl *u, const struct ifl_config_arg *arg, uint8_t carrier)
{
	const struct ifl_req *lr = arg->lreq;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_flags = (lr->ifl_flags & tun_ifl_flags_mask()) | IFL_F_P2P;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_linktype = carrier == IPIP_CARRIER6 ? IFL_LT_IPIP6 : IFL_LT_IPIP;
	ifl->ifl_encaps = 20;
	ifl->ifl_dev = ifd;
	tun_keep_lladdr(ifl, u->lladdr, sizeof(u->lladdr), lr->lladdr);
	const uint32_t mtu = tun_req_mtu(lr);
	u->cfg_mtu = mtu == 0 ? IFTUN_NO_MTU : mtu < IPIP_MTU_MIN ? IPIP_MTU_MIN : mtu;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_notify = ipip_rtchange;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL ? 0x400 : 0;
	(void)if_tunnel_set_tlv_info(&u->tun, arg->req->items, arg->req->nitems, nullptr);
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg, uint8_t carrier)
{
	const struct ifl_req *lr = arg->lreq;
	if (lr->lladdr == nullptr)
		return EDESTADDRREQ;
	struct ipip_taddr t;
	if (int e = parse_taddr(ifd, lr->lladdr, carrier, (uint8_t)lr->lrid, &t))
		return e;
	const uint8_t af = carrier_af(carrier);
	struct rtb *src_rtb = rt_table_get(af, t.src_rtbid), *dst_rtb = rt_table_get(af, t.dst_rtbid);
	if (src_rtb == nullptr || dst_rtb == nullptr)
		return EINVAL;
	const uint32_t alen = t_alen(carrier);
	if (zero(t_dst(t.hdr, carrier), alen))
		return EDESTADDRREQ;
	if (int e = fill_source(&t, src_rtb, dst_rtb))
		return e;
	if (find(ifd, t.hdr, carrier) != nullptr)
		return EADDRINUSE;
	auto *u = static_cast<struct ipip_ifl *>(malloc(sizeof(struct ipip_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ipip_fill_logical(ifd, u, arg, carrier);
	store_template(u, &t);
	u->dst_rtb = dst_rtb;
	int err = 0;
	bool joined = false, attached = false;
	if ((err = tun_unit_join(ifl, &u->tun, dev_of(ifd)->pfe_index, dst_rtb, t_dst(u->hdr, carrier),
		 (uint16_t)(alen * 8), &u->path_mtu, &u->down)) != 0)
		goto fail;
	joined = true;
	unit_mtu_from(u);
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		goto fail;
	attached = true;
	tun_unit_attached(&u->tun, dst_rtb);
	if ((err = tun_monitor_on(&ipip_rtmonitor)) != 0)
		goto fail;
	if ((err = ipip_ifl_insert(ifd, u)) != 0)
		goto fail;
	arg->result = ifl;
	return 0;
fail:
	tun_unit_undo(ifl, &u->tun, dst_rtb, attached, joined);
	free(u, M_IFLOGICAL);
	return err != 0 ? err : ENOMEM;
}

bool unit_down(const struct ipip_ifl *u) { return (u->ifl.ifl_flags & IFL_F_DOWN) != 0; }

int unit_change(struct ifd_t *ifd, struct ipip_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const uint32_t mask = tun_ifl_flags_mask();
	const uint32_t req_flags = lr->ifl_flags & mask;
	const bool was_down = unit_down(u), now_down = (req_flags & IFL_F_DOWN) != 0;
	const uint32_t alen = t_alen(u->carrier);
	uint32_t bits = 0;
	bool hdr_changed = false;
	struct ipip_taddr t;
	if (lr->lladdr != nullptr) {
		if (lr->lladdr[0] >= sizeof(struct ipip_tunnel_sdl) &&
		    lr->lladdr[8] != (u->carrier == IPIP_CARRIER6 ? IPIP_SDL_IP6 : IPIP_SDL_IP4))
			return EINVAL;   // a unit keeps its carrier
		if (int e = parse_taddr(ifd, lr->lladdr, u->carrier, u->ifl.ifl_lrid, &t))
			return e;
		uint8_t *d = const_cast<uint8_t *>(t_dst(t.hdr, u->carrier)), *s = const_cast<uint8_t *>(t_src(t.hdr, u->carrier));
		if (zero(d, alen))
			memcpy(d, t_dst(u->hdr, u->carrier), alen);
		if (zero(s, alen))
			memcpy(s, t_src(u->hdr, u->carrier), alen);
		template_sum(t.hdr, u->carrier);
		hdr_changed = memcmp(t.hdr, u->hdr, u->hdrlen) != 0;
		if (hdr_changed) {
			if (u->ifl.ifl_family != nullptr)
				return EBUSY;
			struct ipip_ifl *o = find(ifd, t.hdr, u->carrier);
			if (o != nullptr && o != u)
				return EADDRINUSE;
		}
	}
	const uint32_t lmtu = tun_req_mtu(lr);
	const uint32_t new_cfg = lmtu != 0 ? lmtu : u->cfg_mtu;
	if (hdr_changed) {
		struct if_tunnel_dest *nd = nullptr;
		if (memcmp(t_dst(t.hdr, u->carrier), t_dst(u->hdr, u->carrier), alen) != 0 &&
		    (nd = if_tunnel_new(u->dst_rtb, t_dst(t.hdr, u->carrier), (uint16_t)(alen * 8))) == nullptr)
			return ENOMEM;
		ipip_ifl_remove(ifd, u);
		store_template(u, &t);
		(void)ipip_ifl_insert(ifd, u);
		tun_keep_lladdr(&u->ifl, u->lladdr, sizeof(u->lladdr), lr->lladdr);
		if (nd != nullptr) {
			if_tunnel_change(nd, &u->tun, &u->path_mtu, &u->down);
			if (u->down)
				u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
		}
		bits |= 0x2;
	}
	if (hdr_changed || new_cfg != u->cfg_mtu) {
		if (u->down) {
			u->cfg_mtu = new_cfg;
			u->unit_mtu = new_cfg;
			u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
			bits |= 0x1;
		} else {
			bits |= ipip_set_mtu(u, nullptr, new_cfg);
		}
	}
	const uint32_t flags = req_flags | (u->ifl.ifl_flags & ~mask);
	if (flags != u->ifl.ifl_flags) {
		u->ifl.ifl_flags = flags;
		bits |= 0x1;
	}
	if (tun_req_snmp(&u->ifl.ifl_snmp_id, lr->snmp_id))
		bits |= 0x20;
	uint32_t opt_changes = 0;
	(void)if_tunnel_set_tlv_info(&u->tun, arg->req->items, arg->req->nitems, &opt_changes);
	if (opt_changes)
		bits |= 0x10;
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	if (!tun_is_replica()) {
		if (was_down && !now_down && !(ifd->ifd_flags & IFD_F_DOWN))
			ipip_decaps_enable_routes_on_ifl(u);
		else if (!was_down && now_down)
			ipip_decaps_disable_routes_on_ifl(u);
	}
	arg->result = &u->ifl;
	return 0;
}

int unit_config(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg, uint8_t carrier)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if ((op == IFR_ADD || op == IFR_CHANGE) && (arg == nullptr || arg->lreq == nullptr || arg->req == nullptr))
		return EINVAL;
	struct ipip_ifl *u = ipip_unit(ifl);
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr ? unit_add(ifd, arg, carrier) : EINVAL;
	case IFR_CHANGE:
		return u != nullptr ? unit_change(ifd, u, arg) : EINVAL;
	case IFR_DELETE:
		return u != nullptr ? ipip_ifldelete(ifd, u) : EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

// ---- devices

int ipip_ifdconfig(struct ifd_t *ifd, int op, void *req) { return ipip_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

// The device's class-of-service binding to a peer engine.
int ipip_ifd_update(struct ifd_t *ifd, void *peer, int v) { return tun_ifd_update(ifd, peer, v); }

int ipip_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_name[n] = '\0';
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = flags;
	ifd->ifd_media.ifm_speed = speed;
	if (ifd->ifd_media.ifm_type != IFT_SPECIAL)
		ifd->ifd_media.ifm_type = IFT_TUNNEL;
	ifd->ifd_media.ifm_kind = IPIP_MEDIA_KIND;
	ifd->ifd_media.ifm_link = IPIP_MEDIA_LINK;
	ifd->ifd_media.ifm_mode = IPIP_MEDIA_LINK;
	patricia_root_init(&dev_of(ifd)->units, true, KEY6, 0);
	ifd->ifd_ifdconfig = ipip_ifdconfig;
	ifd->ifd_iflconfig = ipip_iflconfig;
	ifd->ifd_iffconfig = ipip_iffconfig;
	ifd->ifd_iflinfo = ipip_iflinfo;
	ifd->ifd_iffinfo = ipip_iffinfo;
	ifd->ifd_iffpointchange = if_generic_iffpointchange;
	ifd->ifd_update = ipip_ifd_update;
	return ifd_attach(ifd);
}

int ipip_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return ipip_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

void dev_units(void *arg, struct ifl_t *ifl)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr)
		return;
	if (*static_cast<bool *>(arg))
		ipip_decaps_enable_routes_on_ifl(u);
	else
		ipip_decaps_disable_routes_on_ifl(u);
}

int device_change(struct ifd_t *ifd, struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	bool moved = false;
	if (int e = tun_ifd_change(ifd, req, &moved); e != 0)
		return e;
	if (moved) {
		bool up = (ifd->ifd_flags & IFD_F_DOWN) == 0;
		ifl_walk(ifd, dev_units, &up);
	}
	return 0;
}

int ipip_initialize(void)
{
	struct ifd_t *ifd = &ipip_dev_rec.ifd;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_index = 11;
	if (ipip_attach(ifd, 4, "ipip", 0, ~0ull) != 0)
		panic("ipip_initialize can't attach");
	ifd->ifd_gen = 12;
	tun_ifd_add_register(&ifd_ipip_add, "ip-", ipip_ifd_add_req);
	tun_ifd_add_register(&ifd_psip_add, "ip", ipip_ifd_add_req);
	return 0;
}

int if_ipip_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_ipip", event, arg); }
moduledata_t if_ipip_mod = { "if_ipip", if_ipip_modevent, reinterpret_cast<void *>(ipip_initialize) };

} // namespace

// Before the level's other modules: its default device has a fixed index,
// which a device whose index is allocated (such as "mtun") could take first.
DECLARE_MODULE(if_ipip, if_ipip_mod, 0x7000000, SI_ORDER_MIDDLE);

struct ifd_t *ipip_default_device(void) { return &ipip_dev_rec.ifd; }

int ipip_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_ADD:
		if (req == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return tun_ifd_add(namelen, name, req, sizeof(struct ipip_ifd), offsetof(struct ipip_ifd, pfe_index),
		    ipip_attach, true, out);
	case IFR_CHANGE:
		return ifd != nullptr ? device_change(ifd, req) : EINVAL;
	case IFR_DELETE:
		// the default device never goes (no port type: EOPNOTSUPP)
		return tun_ifd_remove(ifd, offsetof(struct ipip_ifd, pfe_index));
	default:
		return EOPNOTSUPP;
	}
}

int ipip_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if (arg == nullptr && op != IFR_DELETE)
		return EINVAL;
	if (op == IFR_ADD) {
		if (arg->lreq == nullptr)
			return EINVAL;
		const uint8_t *sa = arg->lreq->lladdr;
		if (sa == nullptr)
			return EDESTADDRREQ;
		if (sa[0] < sizeof(struct ipip_tunnel_sdl))
			return EINVAL;
		switch (sa[8]) {
		case IPIP_SDL_IP4: return ipip4_iflconfig(ifd, ifl, op, varg);
		case IPIP_SDL_IP6: return ipip6_iflconfig(ifd, ifl, op, varg);
		default: return EOPNOTSUPP;
		}
	}
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	switch (u->carrier) {
	case IPIP_CARRIER4: return ipip4_iflconfig(ifd, ifl, op, varg);
	case IPIP_CARRIER6: return ipip6_iflconfig(ifd, ifl, op, varg);
	default: return EOPNOTSUPP;
	}
}

int ipip4_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return unit_config(ifd, ifl, op, arg, IPIP_CARRIER4);
}

int ipip6_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return unit_config(ifd, ifl, op, arg, IPIP_CARRIER6);
}

int ipip_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (ipip_unit(ifl) == nullptr)
		return EINVAL;
	switch (af) {
	case AF_INET_FAMILY:
		return in_ipip_iffconfig(ifl, iff, op, arg);
	case AF_INET6_FAMILY:
		return in6_ipip_iffconfig(ifl, iff, op, arg);
	case 37:
		return tun_tag_iffconfig(&ipip_tag_hooks, ifl, iff, op, arg);
	default:
		return EPROTONOSUPPORT;
	}
}

int ipip_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff != nullptr && iff->iff_af == AF_MPLS_FAMILY && ipip_tag_hooks.iffinfo != nullptr)
		if (int e = ipip_tag_hooks.iffinfo(op, iff, b))
			return e;
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || !ipip_decap_family(iff))
		return 0;
	struct ipip_ifl *u = ipip_unit(iff->iff_ifl);
	const struct rtentry *rt = u != nullptr ? *ipip_decap_slot(u, iff) : nullptr;
	if (rt == nullptr || rt->rt_nh == nullptr)
		return 0;
	const struct if_obj_entry e = { IPIP_OBJ_FAMILY, IPIP_OBJ_DECAP, rt->rt_nh->rnh_index };
	return tun_obj_index_item(b, &e, 1);
}

int ipip_ifldelete(struct ifd_t *ifd, struct ipip_ifl *u)
{
	// a unit goes after its families: they name it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	ipip_ifl_remove(ifd, u);
	if_tunnel_cookie_free(&u->tun);
	if (u->tun.iftun_dest != nullptr)
		if_tunnel_delete(&u->tun);
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	tun_table_ref(u->dst_rtb, -1);
	free(u, M_IFLOGICAL);
	return 0;
}

uint32_t ipip_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr || op == IF_OP_DELETE)
		return 0;
	// the cookie indexes, which a replica takes for its own, and the
	// tunnel-down byte
	struct if_obj_entry e[3] = {};
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	e[n++] = { IPIP_OBJ_TUNNEL, IPIP_OBJ_DOWN, u->down };
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

void ipip_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	auto *u = reinterpret_cast<struct ipip_ifl *>(rec->iftun_ifl);
	u->down = (uint8_t)state;
	uint32_t want = 0;
	bool mtu_moved = false;
	if (state != IFTUN_UP) {
		want = state == IFTUN_LOOPED ? IFL_F_LINKDOWN : IFL_F_TUN_DOWN;
	} else {
		if (mtu < IPIP_MTU_MIN)
			mtu = IPIP_MTU_MIN;
		if (mtu != u->path_mtu) {
			u->path_mtu = mtu;
			mtu_moved = ipip_set_mtu(u, nullptr, 0) != 0;
		}
	}
	if ((u->ifl.ifl_flags & (IFL_F_TUN_DOWN | IFL_F_LINKDOWN)) != want) {
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~(IFL_F_TUN_DOWN | IFL_F_LINKDOWN)) | want;
		ifl_kern_change(&u->ifl, 0x1);
	}
	if (mtu_moved && u->ifl.ifl_family != nullptr)
		iff_change(u->ifl.ifl_family);
}

uint32_t ipip_set_mtu(struct ipip_ifl *u, struct iff_t *iff, uint32_t mtu)
{
	if (mtu == 0)
		mtu = u->cfg_mtu;
	if (mtu < IPIP_MTU_MIN)
		mtu = IPIP_MTU_MIN;
	u->cfg_mtu = mtu;
	const uint32_t old = u->unit_mtu;
	u->unit_mtu = u->cfg_mtu < u->path_mtu ? u->cfg_mtu : u->path_mtu;
	if (u->unit_mtu == old)
		return 0;
	if (iff != nullptr) {
		ifl_change(&u->ifl, 0x8);
	} else {
		for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
			if (iff_proc_t ch = iffp_slot(f, IFFP_IFCHANGE)) {
				struct iffp_ifchange_args a = { 0 };
				ch(f, &a, 0x8000);
			}
	}
	return 8;
}

struct ipip_ifl *ipip_ifl_find(struct ifd_t *ifd, const uint8_t *ip)
{
	if (ifd == nullptr || ip == nullptr)
		return nullptr;
	return ipip_of_node(patricia_get(&dev_of(ifd)->units, KEY4, ip + offsetof(struct ip, ip_src)));
}

struct ipip_ifl *ipip_ip6_ifl_find(struct ifd_t *ifd, const uint8_t *ip6)
{
	if (ifd == nullptr || ip6 == nullptr)
		return nullptr;
	return ipip_of_node(patricia_get(&dev_of(ifd)->units, KEY6, ip6 + offsetof(struct ip6_hdr, ip6_src)));
}

int ipip_ifl_insert(struct ifd_t *ifd, struct ipip_ifl *u)
{
	patricia_node_init_length(&u->node, u->carrier == IPIP_CARRIER6 ? KEY6 : KEY4);
	return patricia_add(&dev_of(ifd)->units, &u->node) ? 0 : EEXIST;
}

void ipip_ifl_remove(struct ifd_t *ifd, struct ipip_ifl *u)
{
	if (patricia_node_in_tree(&u->node))
		(void)patricia_delete(&dev_of(ifd)->units, &u->node);
}
