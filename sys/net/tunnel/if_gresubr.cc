// GRE tunnel devices and units: the module and its default device "gre",
// the device kinds "gr-" and "gr", the units with their outer header
// template, destination tracking, cookies, MTU and TOS settings, and the
// route-table monitor. Decapsulation routes are in if_gre_decap.cc, the
// packet paths in if_gre_io.cc.
#include "sys/net/tunnel/if_gre.h"

#include "schema/info.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Configures GRE devices and their units. Requests enter through gre_ifdconf, gre_iflconfig and
// gre_iffconfig, which gre_attach also installs as the device's hooks. A unit's tunnel address is
// parsed into a gre_taddr, and store_template turns that into the header the packet paths use and
// the key of the device's unit tree. Destination tracking calls gre_rtchange when the route to the
// tunnel's far end changes, which moves the unit's down flags and MTU. The template, the tree node
// and the decapsulation route must stay in step, so adds, changes and deletes follow a fixed
// order.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);

namespace {

// 0x2 is the configured state. 0x1 and 0x8 follow the tunnel's destination: gre_rtchange sets 0x1
// when it is down and 0x8 when it is looped, and clears the other.
constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_DOWN = 0x2, IFL_F_LINKDOWN = 0x8, IFL_F_P2P = 0x10;
constexpr uint32_t IFL_F_CLEAR_DF = 0x40000, IFL_F_REASSEMBLE = 0x10000000;
constexpr uint32_t GRE_MTU_MIN = 100;
constexpr uint32_t TLV_TOS_COPY = 189, TLV_GRE_KA = 299;
// object-index entries of the unit and family information
constexpr uint32_t GRE_OBJ_TUNNEL = 4, GRE_OBJ_DECAP_NH = 3, GRE_OBJ_DOWN = 6;
constexpr uint32_t GRE_OBJ_FAMILY = 5, GRE_OBJ_TS_TOKEN = 23;
constexpr uint8_t IFT_TUNNEL = 131, IFT_SPECIAL = 108;
constexpr uint8_t GRE_MEDIA_KIND = 10, GRE_MEDIA_LINK = 12;

bool rep() { return tun_is_replica(); }

struct gre_ifd gre_dev;   // the default device "gre"
struct ifd_add_entry ifd_gre_add, ifd_psgr_add;

// The cast relies on ifd being the first member of gre_ifd.
struct gre_ifd *gre_dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct gre_ifd *>(ifd); }

PATNODE_TO_STRUCT(gre_of_node, struct gre_ifl, node)

// PIC attribute 15 of the device's PIC type: its first two bytes, 0 when
// the PIC has none.
uint16_t pic_attr15(const struct ifd_t *ifd) { return tun_pfe_hooks.pic_attr15(ifd->ifd_media.ifm_card_id); }

// A unit request's tunnel address, checked and normalised.
struct gre_taddr {
	uint8_t ip[20];
	uint8_t gre[GRE_HDR_MAX];
	uint32_t gre_len;        // the GRE header's length
	uint16_t src_rtbid, dst_rtbid;
	bool given;
};

// Fills *t from a link-level address laid out as fixed part, name, 20-byte IPv4 header and
// selector. Zero source and destination addresses are let through here: unit_add and unit_change
// each decide what they mean.
int parse_taddr(const struct ifd_t *ifd, const uint8_t *sa, uint8_t lrid, struct gre_taddr *t)
{
	*t = {};
	// Set before the null test, so a request without an address still leaves the default tables
	// and a plain 4-byte GRE header.
	const uint16_t def = lr_get_default_rtb_id(lrid, AF_INET_FAMILY);
	t->src_rtbid = t->dst_rtbid = def;
	t->gre_len = 4;
	if (sa == nullptr)
		return 0;
	struct gre_tunnel_sdl h;
	memcpy(&h, sa, sizeof(h));
	// The last test keeps the copies below inside the address: with an empty name and a 12-byte
	// selector, len must be at least 12 + 0 + 20 + 12 = 44.
	if (h.len < GRE_SDL_MIN || h.len > GRE_SDL_MAX || h.family != 18 || h.one != 1 || h.type != GRE_SDL_TYPE ||
	    h.alen != 20 || (h.slen != 4 && h.slen != 8 && h.slen != 12) ||
	    (uint32_t)h.len < sizeof(h) + h.nlen + h.alen + h.slen)
		return EINVAL;
	const uint8_t *p = sa + sizeof(h) + h.nlen;
	memcpy(t->ip, p, 20);
	// The selector's last 4 bytes are the two table ids; what precedes them starts the GRE header.
	// A selector of 4 therefore brings no GRE bytes, and the header stays all zero, without
	// options.
	memcpy(t->gre, p + 20, h.slen - 4u);
	struct tun_sel_tables sel;
	memcpy(&sel, p + 20 + h.slen - 4, sizeof(sel));
	t->src_rtbid = sel.src_rtbid;
	t->dst_rtbid = sel.dst_rtbid;
	t->given = true;
	// the outer header template
	struct ip *ip = reinterpret_cast<struct ip *>(t->ip);
	// Fields left at 0 take their defaults first, so the test below refuses only values the
	// request really set.
	if (ip->ip_p == 0)
		ip->ip_p = 47;
	if (ip->ip_ttl == 0)
		ip->ip_ttl = (uint8_t)ip_defttl;
	if (ip->ip_vhl == 0)
		ip->ip_vhl = 0x45;
	// IPv4 options, another protocol and fragment bits other than DF are refused: the rest of the
	// code counts on a 20-byte outer header.
	if (ip->ip_p != 47 || ip->ip_vhl != 0x45 || (be16dec(&ip->ip_off) & ~IP_DF) != 0)
		return EINVAL;
	// These differ per packet and are filled on output. Zeroing them also lets unit_change compare
	// two templates byte by byte.
	ip->ip_id = ip->ip_len = ip->ip_sum = 0;
	const uint32_t dst = be32dec(&ip->ip_dst);
	if (dst != 0 && ((dst >> 28) == 0xe || dst == 0xffffffffu))
		return EINVAL;
	// the GRE header template
	uint8_t &f = t->gre[0];
	// gre_l2input refuses packets with either of these flags, so they are not sent either.
	f &= (uint8_t) ~(GRE_F_ROUTING | GRE_F_SSR);
	// A device with a port type takes neither checksum nor sequence numbers; the key is judged
	// later, by the PIC attribute in unit_add.
	if (ifd->ifd_media.ifm_porttype != 0 && (f & (GRE_F_CSUM | GRE_F_SEQ)))
		return ENOPROTOOPT;
	t->gre[1] = 0;
	t->gre[2] = t->gre[3] = 0;
	// A key alone gives 4 + 4 = 8, and so an outer header of 28 bytes in store_template.
	t->gre_len = 4 + ((f & GRE_F_CSUM) ? 4 : 0) + ((f & GRE_F_KEY) ? 4 : 0) + ((f & GRE_F_SEQ) ? 4 : 0);
	if (f & GRE_F_CSUM)
		memset(t->gre + 4, 0, 4);
	return 0;
}

// The option word of the template at the given flag (0 when absent).
uint32_t opt_word(const uint8_t *gre, uint8_t flag)
{
	// Words stand in the order checksum, key, sequence, and an absent one takes no room: the key
	// is at 4 or, after a checksum, at 8; the sequence word is at 12 when all three are present.
	uint32_t off = 4;
	if (flag != GRE_F_CSUM && (gre[0] & GRE_F_CSUM))
		off += 4;
	if (flag == GRE_F_SEQ && (gre[0] & GRE_F_KEY))
		off += 4;
	return (gre[0] & flag) ? be32dec(gre + off) : 0;
}

// Writes the unit's template and all the fields derived from it. It also overwrites node_key, the
// unit's key in the device tree, so a unit already in the tree must be taken out first.
void store_template(struct gre_ifl *u, const struct gre_taddr *t)
{
	struct gre_tunnel_sdl h = { (uint8_t)(sizeof(h) + 20 + t->gre_len), 18, 0, {}, GRE_SDL_TYPE, 0, 20, 0 };
	memcpy(u->taddr, &h, sizeof(h));
	// hdr points into the record's own taddr, so a gre_ifl cannot be copied or moved without
	// setting it again.
	u->hdr = u->taddr + sizeof(h);
	memcpy(u->hdr, t->ip, 20);
	memcpy(u->hdr + 20, t->gre, t->gre_len);
	u->hdrlen = (uint16_t)(20 + t->gre_len);
	u->opts = t->gre[0] & (GRE_F_CSUM | GRE_F_KEY | GRE_F_SEQ);
	// Read from the request's copy, because the sequence word in the stored template is cleared
	// below. The sequence number given there becomes the first one sent.
	u->key = opt_word(t->gre, GRE_F_KEY);
	u->seq = opt_word(t->gre, GRE_F_SEQ);
	u->key_present = (u->opts & GRE_F_KEY) != 0;
	if (u->opts & GRE_F_SEQ)
		memset(u->hdr + u->hdrlen - 4, 0, 4);   // the sequence word is filled per packet
	u->next_opt = (uint8_t)(20 + 4);
	memcpy(u->node_key, u->hdr + 12, 8);
}

// The source and destination of a template (host order).
uint32_t t_src(const uint8_t *ip) { return be32dec(ip + 12); }
uint32_t t_dst(const uint8_t *ip) { return be32dec(ip + 16); }

// The first word of an item: the routing socket decoded it into its
// record, in host order.
uint32_t item_word(const struct if_info_item *it)
{
	uint32_t v;
	memcpy(&v, it->data, sizeof(v));
	return v;
}

// Sets bit 0x10 only when the value really changes. On a change request a missing item means 0,
// while on an add the zeroed record already says so.
void gre_ifl_process_tos_tlv_config(int op, struct gre_ifl *u, const struct ifd_req *req, uint32_t *bits)
{
	const struct if_info_item *it = tun_find_item(req, TLV_TOS_COPY);
	if (it != nullptr && it->data != nullptr && it->len >= 4) {
		const uint32_t v = item_word(it);
		if (v != u->tos_copy) {
			u->tos_copy = v;
			*bits |= 0x10;
		}
	} else if (op == IFR_CHANGE && u->tos_copy != 0) {
		u->tos_copy = 0;
		*bits |= 0x10;
	}
}

void gre_ifl_process_gre_ka_info(struct gre_ifl *u, const struct ifd_req *req)
{
	// Only a replica takes the flags from the unit request itself; elsewhere the setting arrives
	// through gre_ka_pointchange. The counters restart at 0 in either direction.
	if (!rep())
		return;
	const struct if_info_item *it = tun_find_item(req, TLV_GRE_KA);
	if (it == nullptr || it->data == nullptr || it->len < 4)
		return;
	u->ka.flags = item_word(it);
	u->ka.rx = u->ka.tx = 0;
}

// A point change of the keepalive setting: on a unit without inet
// keepalives cannot run (the setting is still taken); turned off, the
// counters start again from 0.
int gre_ka_pointchange(struct gre_ifl *u, const uint8_t *val, uint32_t len, bool item, uint32_t *mask)
{
	if (u == nullptr || val == nullptr || len < 4) {
		log(LOG_ERR, "rinfo or ifl is NULL cannot handle grekeepalive tlv");
		return EINVAL;
	}
	uint32_t v;
	// A decoded item holds the word in host order, while a bare value is little-endian bytes.
	if (item)
		memcpy(&v, val, sizeof(v));
	else
		v = le32dec(val);
	if (!(u->ka.flags & GRE_KA_ENABLED) && (v & GRE_KA_ENABLED) && iff_find(&u->ifl, AF_INET_FAMILY) == nullptr)
		log(LOG_ERR, "inet family not configured,gre keepalives are not supported\n");
	// Repeating the current setting keeps the counters. Turning keepalives off clears the whole
	// record, including GRE_KA_PFE_FLAG.
	if (v != u->ka.flags) {
		u->ka.flags = v;
		if (!(v & GRE_KA_ENABLED))
			u->ka = {};
	}
	*mask |= 0x10;
	return 0;
}

int gre_iflpointchange_tlv(struct ifl_t *ifl, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask)
{
	// Only the keepalive setting is special to GRE units; other types go to the common handler.
	if (type == TLV_GRE_KA)
		return gre_ka_pointchange(gre_unit(ifl), val, len, item, mask);
	return ifd_ifl_pointchange_tlv(ifl, type, val, len, item, mask);
}

int gre_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	return if_iflpointchange_tlvs(ifd, ifl, req, gre_iflpointchange_tlv);
}

// The unit's items: the TOS copy setting, the forwarding-class accounting
// item of every tunnel unit, the keepalive setting with its counters, the
// tunnel options.
int gre_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct gre_ifl *u = gre_unit(ifl);
	if (op == IFR_DELETE || u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, TLV_TOS_COPY);
	if (it == nullptr) {
		log(LOG_ERR, "%s Allocation of TLV to copy TOS header failed\n", "gre_tunnel_get_idl_tlv_info");
		return ENOMEM;
	}
	it->u.if_tos.tos = u->tos_copy;
	if (int e = tun_iflitems(op, ifl, b)) {
		log(LOG_ERR, "%s Allocation of TLV to copy FC ACC failed\n", "gre_tunnel_get_idl_tlv_info");
		return e;
	}
	if ((it = b->add(b->ctx, TLV_GRE_KA)) == nullptr) {
		log(LOG_ERR, "Allocation of the TLV for sending across the oamstate failed \n");
		return 0;
	}
	it->u.gre_ka_oam_info = { u->ka.flags, u->ka.rx, u->ka.tx };
	if (int e = if_tunnel_get_tlv_info(&u->tun, b))
		return e;
	// the cookie indexes, the decapsulation next hop's index and the
	// tunnel-down byte, which a replica takes for its own
	struct if_obj_entry e[4] = {};
	// The array has four places and the code below takes up to two, so this call may fill at most
	// two.
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	if (u->rt_nofrag != nullptr && u->rt_nofrag->rt_nh != nullptr)
		e[n++] = { GRE_OBJ_TUNNEL, GRE_OBJ_DECAP_NH, u->rt_nofrag->rt_nh->rnh_index };
	e[n++] = { GRE_OBJ_TUNNEL, GRE_OBJ_DOWN, u->down };
	return tun_obj_index_item(b, e, n);
}

// A family's information: the inet and inet6 families' tunnel-start token.
int gre_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	// The label code describes its own family, so this test comes before the token is looked up.
	if (iff != nullptr && iff->iff_af == AF_MPLS_FAMILY && gre_tag_hooks.iffinfo != nullptr)
		return gre_tag_hooks.iffinfo(op, iff, b);
	uint32_t token = 0;
	// The family test stands before gre_get_iff_hwtoken, which would log an error for a family it
	// does not know.
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS ||
	    (iff->iff_af != AF_INET_FAMILY && iff->iff_af != AF_INET6_FAMILY) || gre_get_iff_hwtoken(iff, &token) != 0)
		return 0;
	const struct if_obj_entry e = { GRE_OBJ_FAMILY, GRE_OBJ_TS_TOKEN, token };
	return tun_obj_index_item(b, &e, 1);
}

struct rtb *gre_dst_rtb(struct ifl_t *ifl)
{
	struct gre_ifl *u = gre_unit(ifl);
	return u != nullptr ? u->dst_rtb : nullptr;
}

// The route-table topic holds a handful of listeners: one serves every
// GRE unit, each unit of the deleted table going down.
struct tun_monitor gre_rtmonitor = { "gre_rtmonitor", gre_iflconfig, gre_dst_rtb, 0x11, false };

// Derives the unit's MTU from the configured and the path value. With none configured (all ones)
// and a path of 1476 it is 1476; a configured 1400 gives 1400; a configured 60 is raised to 100.
// While the tunnel is down the path value is left out and the configured one stands alone.
void unit_mtu_from(struct gre_ifl *u)
{
	if (u->down) {
		u->unit_mtu = u->cfg_mtu;
		return;
	}
	uint32_t m = u->cfg_mtu < u->path_mtu ? u->cfg_mtu : u->path_mtu;
	u->unit_mtu = m < GRE_MTU_MIN ? GRE_MTU_MIN : m;
}

// Creates a unit in stages: checks that need no cleanup, then the record, then destination
// tracking, attachment, the table monitor, the decapsulation route and the tree entry. From the
// allocation on, a failure goes to the common exit, which undoes what was done.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (lr->lladdr == nullptr)
		return EDESTADDRREQ;
	struct gre_taddr t;
	if (int e = parse_taddr(ifd, lr->lladdr, (uint8_t)lr->lrid, &t))
		return e;
	struct rtb *src_rtb = rt_table_get(AF_INET_FAMILY, t.src_rtbid), *dst_rtb = rt_table_get(AF_INET_FAMILY, t.dst_rtbid);
	if (src_rtb == nullptr || dst_rtb == nullptr)
		return EINVAL;
	struct ip *ip = reinterpret_cast<struct ip *>(t.ip);
	if (t_dst(t.ip) == 0)
		return EDESTADDRREQ;
	// The destination must be reachable at the time of the add. The route found also chooses the
	// source address when the request gives none.
	struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, ip->ip_dst, 0, dst_rtb);
	if (rt == nullptr)
		return EADDRNOTAVAIL;
	if (t_src(t.ip) == 0) {
		const uint32_t s = in_primary(src_rtb, ip_route_final_nh(rt, dst_rtb), 0, 0, 0);
		be32enc(&ip->ip_src, s);
	}
	// Units are keyed by source and destination together, so the search has to wait until the
	// source is known.
	if (gre_ifl_find(ifd, t.ip) != nullptr)
		return EADDRINUSE;
	const uint32_t mask = tun_ifl_flags_mask();
	const uint32_t flags = lr->ifl_flags & mask;
	// Bit 0x1 of the attribute allows keys, 0x2 clearing DF and 0x4 reassembly. A PIC without the
	// attribute reads as 0 and allows none of them.
	const uint16_t attr = pic_attr15(ifd);
	// Slot 255, which the default device \"gre\" has, is exempt from the PIC test.
	if ((flags & IFL_F_CLEAR_DF) && ifd->ifd_media.ifm_fpc_slot != 255 && !(attr & 0x2)) {
		log(LOG_WARNING, "%s doesn't support clear-dont-fragment-bit option\n", ifd->ifd_name);
		return EINVAL;
	}
	if ((flags & IFL_F_REASSEMBLE) && !(attr & 0x4)) {
		log(LOG_ERR, "%s doesn't support reassemble-packets option.Subunit %u not created\n", ifd->ifd_name, lr->unit);
		return EINVAL;
	}
	if ((t.gre[0] & GRE_F_KEY) && !(attr & 0x1)) {
		log(LOG_WARNING, "%s doesn't support key option\n", ifd->ifd_name);
		return EINVAL;
	}
	auto *u = static_cast<struct gre_ifl *>(malloc(sizeof(struct gre_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_flags = flags | IFL_F_P2P;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_linktype = IFL_LT_GRE;
	ifl->ifl_encaps = 22;
	ifl->ifl_dev = ifd;
	tun_keep_lladdr(ifl, u->lladdr, sizeof(u->lladdr), lr->lladdr);
	const uint32_t mtu = tun_req_mtu(lr);
	// All ones stands for no setting, so that the smaller-of-two choice in unit_mtu_from takes the
	// path MTU.
	u->cfg_mtu = mtu != 0 ? mtu : IFTUN_NO_MTU;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_notify = gre_rtchange;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL ? 0x400 : 0;
	(void)if_tunnel_set_tlv_info(&u->tun, arg->req->items, arg->req->nitems, nullptr);
	// Must come before the join and the decapsulation route, which read the destination from
	// u->hdr.
	store_template(u, &t);
	u->src_rtbid = t.src_rtbid;
	u->dst_rtb = dst_rtb;
	u->reentry = 0;
	int err = 0;
	// These tell tun_unit_undo how far the add got.
	bool joined = false, attached = false;
	uint32_t bits = 0;
	{
		uint8_t key[4];
		be32enc(key, t_dst(u->hdr));
		if ((err = tun_unit_join(ifl, &u->tun, gre_dev_of(ifd)->pfe_index, dst_rtb, key, 32, &u->path_mtu,
			 &u->down)) != 0)
			goto fail;
		joined = true;
	}
	// Needs path_mtu and down, which the join has just filled in.
	unit_mtu_from(u);
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		goto fail;
	attached = true;
	tun_unit_attached(&u->tun, dst_rtb);
	if ((err = tun_monitor_on(&gre_rtmonitor)) != 0)
		goto fail;
	// Only a positive result is an error: -1 says the unit already has this very route.
	if (int e = gre_decaps_add(dst_rtb, u, u->hdr); e > 0) {
		err = e;
		goto fail;
	}
	gre_ifl_process_gre_ka_info(u, arg->req);
	gre_ifl_process_tos_tlv_config(IFR_ADD, u, arg->req, &bits);
	// The tree entry comes last, so no step after it can fail and leave a freed unit in the tree.
	if ((err = gre_ifl_insert(ifd, u)) != 0)
		goto fail;
	arg->result = ifl;
	return 0;
fail:
	// Does nothing to the table when no route was made, so every failure above can come through
	// here.
	gre_decaps_delete(u);
	tun_unit_undo(ifl, &u->tun, dst_rtb, attached, joined);
	free(u, M_IFLOGICAL);
	return err != 0 ? err : ENOMEM;
}

// Applies a change to an existing unit. A new tunnel header is checked and its resources are
// obtained before the unit is altered; then MTU, flags and items are taken over, and the changes
// found are gathered in bits for one announcement.
int unit_change(struct ifd_t *ifd, struct gre_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const uint32_t mask = tun_ifl_flags_mask();
	const uint32_t req_flags = lr->ifl_flags & mask;
	// Both states are noted now, because the unit's flags are overwritten before the decapsulation
	// route is switched at the end.
	const bool was_down = (u->ifl.ifl_flags & IFL_F_DOWN) != 0, now_down = (req_flags & IFL_F_DOWN) != 0;
	uint32_t bits = 0;
	bool hdr_changed = false;
	struct gre_taddr t;
	if (lr->lladdr != nullptr) {
		if (int e = parse_taddr(ifd, lr->lladdr, u->ifl.ifl_lrid, &t))
			return e;
		struct ip *ip = reinterpret_cast<struct ip *>(t.ip);
		// A zero destination or source keeps the current one, unlike in unit_add, where a
		// destination is required.
		if (t_dst(t.ip) == 0)
			memcpy(&ip->ip_dst, u->hdr + 16, 4);
		if (t_src(t.ip) == 0)
			memcpy(&ip->ip_src, u->hdr + 12, 4);
		hdr_changed = t.gre[0] != u->hdr[20] || memcmp(t.ip, u->hdr, 20) != 0;
		if (hdr_changed) {
			// Families hang on the tunnel's addresses, so the header may change only while the
			// unit has none.
			if (u->ifl.ifl_family != nullptr)
				return EBUSY;
			struct gre_ifl *o = gre_ifl_find(ifd, t.ip);
			// Finding the unit itself is no conflict: a change of TTL, for example, keeps both
			// addresses.
			if (o != nullptr && o != u)
				return EADDRINUSE;
		}
	}
	const uint32_t lmtu = tun_req_mtu(lr);
	const uint32_t new_cfg = lmtu != 0 ? lmtu : u->cfg_mtu;
	if (hdr_changed) {
		const bool dst_moved = t_dst(t.ip) != t_dst(u->hdr), src_moved = t_src(t.ip) != t_src(u->hdr);
		struct if_tunnel_dest *nd = nullptr;
		if (dst_moved) {
			uint8_t key[4];
			be32enc(key, t_dst(t.ip));
			// Obtained while the unit is still untouched, so a failure here leaves the old tunnel
			// working.
			if ((nd = if_tunnel_new(u->dst_rtb, key, 32)) == nullptr)
				return ENOMEM;
		}
		if (dst_moved || src_moved) {
			uint8_t h[20];
			memcpy(h, t.ip, 20);
			// Adds the route under the new addresses with the unit's existing next hop and then
			// removes the old route. It compares with the route the unit holds, not with the
			// stored template, which is still the old one.
			if (int e = gre_decaps_add(u->dst_rtb, u, h); e > 0) {
				// The new destination record is dropped only while its list is empty; otherwise it
				// is in use by others.
				if (nd != nullptr && nd->iftd_head == nullptr)
					if_tunnel_abort(nd);
				return e;
			}
		}
		// The order matters: store_template rewrites the key the tree sorts by, so the node has to
		// be out of the tree meanwhile.
		gre_ifl_remove(ifd, u);
		store_template(u, &t);
		(void)gre_ifl_insert(ifd, u);
		tun_keep_lladdr(&u->ifl, u->lladdr, sizeof(u->lladdr), lr->lladdr);
		if (nd != nullptr) {
			if_tunnel_change(nd, &u->tun, &u->path_mtu, &u->down);
			if (u->down)
				u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
		}
		bits |= 0x2;
	}
	if (hdr_changed || new_cfg != u->cfg_mtu) {
		// While the tunnel is down the path MTU means nothing, so the new value is stored directly
		// instead of going through gre_set_mtu.
		if (u->down) {
			u->cfg_mtu = new_cfg;
			u->unit_mtu = new_cfg;
			if (!(u->ifl.ifl_flags & IFL_F_TUN_DOWN)) {
				u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
				bits |= 0x1;
			}
		} else {
			bits |= gre_set_mtu(u, nullptr, new_cfg);
		}
	}
	// The request decides only the flags inside the mask; the others keep their present value.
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
	gre_ifl_process_gre_ka_info(u, arg->req);
	gre_ifl_process_tos_tlv_config(IFR_CHANGE, u, arg->req, &bits);
	const bool dev_down = (ifd->ifd_flags & IFD_F_DOWN) != 0;
	if (bits != 0) {
		// Without this unit-level change a replica brings the decapsulation route in line with the
		// device's state instead, in the branch below.
		ifl_change(&u->ifl, bits | 0x10);
	} else if (rep()) {
		if (!dev_down && !now_down && !u->decap_enabled)
			(void)gre_decaps_enable_routes_on_ifl(u->dst_rtb, u, u->hdr);
		else if (dev_down && u->decap_enabled)
			gre_decaps_disable_routes_on_ifl(u);
	}
	// Going up needs the device up as well; otherwise the route keeps rejecting until
	// device_change walks the units. Going down depends on the unit alone.
	if (was_down && !now_down && !dev_down)
		(void)gre_decaps_enable_routes_on_ifl(u->dst_rtb, u, u->hdr);
	else if (!was_down && now_down)
		gre_decaps_disable_routes_on_ifl(u);
	arg->result = &u->ifl;
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct gre_ifl *u)
{
	// a unit goes after its families: they name it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	// Taken out of the tree before anything is released, so a lookup can no longer reach the
	// record freed at the end.
	gre_ifl_remove(ifd, u);
	if_tunnel_cookie_free(&u->tun);
	if (u->tun.iftun_dest != nullptr)
		if_tunnel_delete(&u->tun);
	if (u->rt_nofrag == nullptr)
		log(LOG_ERR, "No Non-fragmented rt\n");
	gre_decaps_delete(u);
	u->decap_enabled = 0;
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	// The table reference goes after gre_decaps_delete, which still needs the table to drop the
	// route.
	tun_table_ref(u->dst_rtb, -1);
	free(u, M_IFLOGICAL);
	return 0;
}

// ---- devices

int gre_ifdconfig(struct ifd_t *ifd, int op, void *req) { return gre_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

// The device's class-of-service binding to a peer engine.
int gre_ifd_update(struct ifd_t *ifd, void *peer, int v) { return tun_ifd_update(ifd, peer, v); }

// Prepares a device record and attaches it, both for the default device and for those added by
// request. The unit tree and all hooks are set before ifd_attach, since requests may come in from
// then on.
int gre_attach(struct gre_ifd *d, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	struct ifd_t *ifd = &d->ifd;
	// The name comes with a length and is cut to fit, leaving room for the terminating zero
	// written here.
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_name[n] = '\0';
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = (flags & 0xffff) | 0x10;
	if (!rep())
		switch (ifd->ifd_media.ifm_card_id) {
		case 678: case 679: case 680: case 724: case 2571: case 2572: case 2573:
			// With 0x20000 set, gre_rtchange keeps the device's units tunnel-down even when their
			// destination is up.
			ifd->ifd_flags |= 0x20000 | 0x1;
			break;
		default:
			break;
		}
	ifd->ifd_media.ifm_speed = speed;
	// A special type set beforehand is kept: unit_add gives the units of such a device the cookie
	// base 0x400.
	if (ifd->ifd_media.ifm_type != IFT_SPECIAL)
		ifd->ifd_media.ifm_type = IFT_TUNNEL;
	ifd->ifd_media.ifm_kind = GRE_MEDIA_KIND;
	// gre_input and gre_rnh_set_forwarding_flags test for this link value.
	ifd->ifd_media.ifm_link = GRE_MEDIA_LINK;
	ifd->ifd_media.ifm_mode = GRE_MEDIA_LINK;
	// Keys are 8 bytes, the outer source and destination, as in node_key.
	patricia_root_init(&d->units, false, 8, 0);
	ifd->ifd_ifdconfig = gre_ifdconfig;
	ifd->ifd_iflconfig = gre_iflconfig;
	ifd->ifd_iffconfig = gre_iffconfig;
	ifd->ifd_iffpointchange = if_generic_iffpointchange;
	ifd->ifd_iflpointchange = gre_iflpointchange;
	ifd->ifd_iflitems = gre_iflinfo;
	ifd->ifd_iffinfo = gre_iffinfo;
	ifd->ifd_update = gre_ifd_update;
	return ifd_attach(ifd);
}

int gre_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return gre_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

int gre_attach_new(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return gre_attach(gre_dev_of(ifd), namelen, name, flags, speed);
}

int device_add(uint32_t namelen, const char *name, struct ifd_req *req, struct ifd_t **out)
{
	// The offset tells the common code where in a gre_ifd the cookie database slot is kept.
	return tun_ifd_add(namelen, name, req, sizeof(struct gre_ifd), offsetof(struct gre_ifd, pfe_index), gre_attach_new,
	    false, out);
}

struct dev_walk {
	bool up;
};

// Switches one unit's decapsulation route after its device went up or down. On the way up, units
// configured down and units already receiving are passed over without an announcement; on the way
// down every GRE unit is announced.
void dev_units(void *arg, struct ifl_t *ifl)
{
	struct gre_ifl *u = gre_unit(ifl);
	if (u == nullptr)
		return;
	if (static_cast<struct dev_walk *>(arg)->up) {
		if (u->ifl.ifl_flags & IFL_F_DOWN || u->decap_enabled)
			return;
		if (int e = gre_decaps_enable_routes_on_ifl(u->dst_rtb, u, u->hdr); e > 0) {
			log(LOG_ERR, "Error %d while adding decap routes for ifl index %d subunit %d: ifd = %s\n", e,
			    (int)ifl->ifl_index, (int)ifl->ifl_subunit, ifl->ifl_dev->ifd_name);
			return;
		}
	} else {
		gre_decaps_disable_routes_on_ifl(u);
	}
	ifl_change(ifl, 0x11);
}

int device_change(struct ifd_t *ifd, struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	bool moved = false;
	if (int e = tun_ifd_change(ifd, req, &moved); e != 0)
		return e;
	// The flag is read after tun_ifd_change, so the walk sees the device's new state. Requests
	// that do not move it leave the units alone.
	if (moved) {
		struct dev_walk w = { (ifd->ifd_flags & IFD_F_DOWN) == 0 };
		ifl_walk(ifd, dev_units, &w);
	}
	return 0;
}

int gre_initialize(void)
{
	struct ifd_t *ifd = &gre_dev.ifd;
	// Set before the attach; slot 255 marks a device that sits in no FPC and exempts it from the
	// clear-DF test in unit_add.
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_index = 10;
	if (gre_attach(&gre_dev, 3, "gre", 0, ~0ull) != 0)
		panic("gre_initialize can't attach");
	ifd->ifd_gen = 11;
	tun_ifd_add_register(&ifd_gre_add, "gr-", gre_ifd_add_req);
	tun_ifd_add_register(&ifd_psgr_add, "gr", gre_ifd_add_req);
	return 0;
}

int if_gre_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_gre", event, arg); }
moduledata_t if_gre_mod = { "if_gre", if_gre_modevent, reinterpret_cast<void *>(gre_initialize) };

} // namespace

// Before the level's other modules: its default device has a fixed index,
// which a device whose index is allocated (such as "mtun") could take first.
DECLARE_MODULE(if_gre, if_gre_mod, 0x7000000, SI_ORDER_MIDDLE);

struct ifd_t *gre_default_device(void) { return &gre_dev.ifd; }

int gre_get_iff_hwtoken(const struct iff_t *iff, uint32_t *token)
{
	switch (iff->iff_af) {
	case AF_INET_FAMILY:
	case AF_INET6_FAMILY:
		*token = in_gre_get_iff_hwtoken(iff);
		return 0;
	// These families are accepted but have no tunnel-start token, so they report 0. For a family
	// outside the list *token is left unwritten.
	case 7:
	case AF_MPLS_FAMILY:
	case 38:
		*token = 0;
		return 0;
	default:
		log(LOG_ERR, "\n %s: Unsupported AF= %d", __func__, (int)iff->iff_af);
		return EINVAL;
	}
}

int gre_is_ts_supported_for_tunneltype(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_GRE ? 1 : 0;
}

int gre_iff_get_ts_hw_token(const char *fn, const struct ifl_t *ifl, const struct iff_t *iff, uint32_t *token)
{
	if (ifl != nullptr && iff != nullptr && ifl->ifl_linktype == IFL_LT_GRE)
		return gre_get_iff_hwtoken(iff, token);
	log(LOG_ERR, "\n %s: Unsupported tunnel type; tunnel start hw token getfailed; ifl index = %d, af = %u", fn,
	    ifl != nullptr ? (int)ifl->ifl_index : 0, iff != nullptr ? (unsigned)iff->iff_af : 0u);
	return EINVAL;
}

// The common entry for device requests. Only an add uses the name and out, and *out is null
// whenever the add fails before making a device.
int gre_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_ADD:
		if (req == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return device_add(namelen, name, req, out);
	case IFR_CHANGE:
		return ifd != nullptr ? device_change(ifd, req) : EINVAL;
	case IFR_DELETE:
		// the default device never goes (no port type: EOPNOTSUPP)
		return tun_ifd_remove(ifd, offsetof(struct gre_ifd, pfe_index));
	default:
		return EOPNOTSUPP;
	}
}

int gre_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	// Checked once here, so unit_add and unit_change use the argument, its unit request and its
	// item list without testing them.
	if ((op == IFR_ADD || op == IFR_CHANGE) && (arg == nullptr || arg->lreq == nullptr || arg->req == nullptr))
		return EINVAL;
	// Units of a tunnel port are also the engines' (their record, queues).
	const bool pfe = tun_pfe_has_ctx(ifd != nullptr ? ifd : ifl != nullptr ? ifl->ifl_dev : nullptr);
	switch (op) {
	case IFR_ADD: {
		int e = ifd != nullptr ? unit_add(ifd, arg) : EINVAL;
		// The unit stands without its engines' record (an allocation
		// failure): logged, and its statistics read as none.
		int pe = e == 0 && pfe && arg->result != nullptr ? tun_pfe_hooks.iflconfig(arg->result, op, arg) : 0;
		if (pe != 0)
			log(LOG_ERR, "%s: engines refused unit %d (%d)\n", ifd->ifd_name, (int)arg->result->ifl_subunit, pe);
		return e;
	}
	case IFR_CHANGE: {
		int e = gre_unit(ifl) != nullptr ? unit_change(ifd, gre_unit(ifl), arg) : EINVAL;
		// Here an error from the engines becomes the result, although the unit itself has already
		// changed; on an add it is only logged.
		return e == 0 && pfe ? tun_pfe_hooks.iflconfig(ifl, op, arg) : e;
	}
	case IFR_DELETE:
		if (gre_unit(ifl) == nullptr)
			return EINVAL;
		if (pfe)
			(void)tun_pfe_hooks.iflconfig(ifl, op, arg);
		return unit_delete(ifd, gre_unit(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int gre_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An existing family names its unit and number; otherwise both come from the request. A
	// missing argument gives no unit and so EINVAL.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (gre_unit(ifl) == nullptr)
		return EINVAL;
	switch (af) {
	case AF_INET_FAMILY:
		return ingre_iffconfig(ifl, iff, op, arg);
	case AF_INET6_FAMILY:
		return in6_gre_iffconfig(ifl, iff, op, arg);
	case 37:
		return tun_tag_iffconfig(&gre_tag_hooks, ifl, iff, op, arg);
	case AF_ISO:
		return gre_iso_hooks.iffconfig != nullptr ? gre_iso_hooks.iffconfig(ifl, iff, op, arg) : EPROTONOSUPPORT;
	default:
		return EPROTONOSUPPORT;
	}
}

struct gre_iso_ops gre_iso_hooks;

// Called through iftun_notify when the tunnel's destination changes state or MTU. It records the
// state, works out which down flag should stand and announces the unit only if its flags move.
// With flags 0x11 and the tunnel coming up, 0x1 is cleared, 0x10 stays and bit 0x1 is announced.
void gre_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	// The cast holds because ifl is the first member of gre_ifl.
	auto *u = reinterpret_cast<struct gre_ifl *>(rec->iftun_ifl);
	u->down = (uint8_t)state;
	uint32_t bits = 0, want;
	if (state != IFTUN_UP) {
		want = state == IFTUN_LOOPED ? IFL_F_LINKDOWN : IFL_F_TUN_DOWN;
	} else {
		if (mtu < GRE_MTU_MIN)
			mtu = GRE_MTU_MIN;
		want = (u->ifl.ifl_dev != nullptr && (u->ifl.ifl_dev->ifd_flags & 0x20000)) ? IFL_F_TUN_DOWN : 0;
		if (mtu != u->path_mtu) {
			u->path_mtu = mtu;
			// The 0 keeps the configured MTU while the new path value is applied. The families are
			// announced only if the unit's MTU really moved: with 1400 configured, a path going
			// from 1476 to 1450 changes nothing.
			if (gre_set_mtu(u, nullptr, 0) != 0)
				for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
					iff_kern_change(f);
		}
	}
	if ((u->ifl.ifl_flags & (IFL_F_TUN_DOWN | IFL_F_LINKDOWN)) != want) {
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~(IFL_F_TUN_DOWN | IFL_F_LINKDOWN)) | want;
		bits |= 0x1;
	}
	if (bits != 0)
		ifl_kern_change(&u->ifl, bits);
}

// Stores a configured MTU and recomputes the unit's. The result is the change bit 8, or 0 when the
// unit's MTU stays as it was. With a path of 1476, raising the configured value from 9000 to 9100
// returns 0, while lowering it to 1400 returns 8.
uint32_t gre_set_mtu(struct gre_ifl *u, struct iff_t *iff, uint32_t mtu)
{
	if (mtu == 0)
		mtu = u->cfg_mtu;
	if (mtu < GRE_MTU_MIN)
		mtu = GRE_MTU_MIN;
	u->cfg_mtu = mtu;
	const uint32_t old = u->unit_mtu;
	// A family with flag 0x800 makes the unit take the requested value as it is, without regard to
	// the path MTU.
	if (iff != nullptr && (iff->iff_flags & 0x800)) {
		u->unit_mtu = mtu;
		ifl_change(&u->ifl, 0x18);
		return 8;
	}
	u->unit_mtu = u->cfg_mtu < u->path_mtu ? u->cfg_mtu : u->path_mtu;
	if (u->unit_mtu == old)
		return 0;
	// A request made for one family announces the unit; one for the unit itself tells its families
	// through their change slot, except those with flag 0x800.
	if (iff != nullptr) {
		ifl_change(&u->ifl, 0x18);
	} else {
		for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
			if (f->iff_flags & 0x800)
				continue;
			if (iff_proc_t ch = iffp_slot(f, IFFP_IFCHANGE)) {
				struct iffp_ifchange_args a = { 0 };
				ch(f, &a, 0x8000);
			}
		}
	}
	return 8;
}

uint64_t gre_get_keepalive_flags(struct ifl_t *ifl)
{
	struct gre_ifl *u = gre_unit(ifl);
	return u != nullptr && (u->ka.flags & GRE_KA_PFE_FLAG) ? GRE_KA_IFL_FLAG : 0;
}

uint16_t gre_get_dst_rtbid(struct ifl_t *ifl)
{
	struct gre_ifl *u = gre_unit(ifl);
	return u != nullptr && u->dst_rtb != nullptr ? u->dst_rtb->rtb_id : 0;
}

void gre_ifl_get_tun_info(struct ifl_t *ifl, uint32_t *key, uint8_t src[4], uint8_t dst[4])
{
	struct gre_ifl *u = gre_unit(ifl);
	*key = u != nullptr && u->key_present ? u->key : 0;
	memset(src, 0, 4);
	memset(dst, 0, 4);
	if (u != nullptr) {
		// node_key holds the same 8 bytes as the template's addresses, source first.
		memcpy(src, u->node_key, 4);
		memcpy(dst, u->node_key + 4, 4);
	}
}

struct gre_ifl *gre_ifl_find(struct ifd_t *ifd, const uint8_t *hdr)
{
	if (ifd == nullptr || hdr == nullptr)
		return nullptr;
	// hdr is an outer IPv4 header, whose source and destination are the 8 bytes from offset 12.
	return gre_of_node(patricia_get(&gre_dev_of(ifd)->units, 8, hdr + 12));
}

int gre_ifl_insert(struct ifd_t *ifd, struct gre_ifl *u)
{
	patricia_node_init_length(&u->node, 8);
	// A second unit with the same source and destination on one device is refused.
	return patricia_add(&gre_dev_of(ifd)->units, &u->node) ? 0 : EEXIST;
}

void gre_ifl_remove(struct ifd_t *ifd, struct gre_ifl *u)
{
	// The test allows a call for a unit that is not in the tree.
	if (patricia_node_in_tree(&u->node))
		(void)patricia_delete(&gre_dev_of(ifd)->units, &u->node);
}
