// Multicast tunnel devices and units: the module and its default device
// "mtun", the device kind "mt-", the units with their checked template,
// cookies, destination tracking and MTU, the local decapsulation next hop,
// the IPv4 and IPv6 families and the long routes they request.
#include "sys/netinet/if_mt_tun.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_pimd.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/pim/if_pime.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netinet6/in6.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

// Requests enter through the handlers in mt_kind. mt_iflconfig has unit_add or unit_change turn a
// link-level address into a checked mt_taddr, store it as the unit's encapsulation template and
// index the unit by outer source and destination. A unit that encapsulates also joins its
// destination, after which mt_rtchange receives state and path MTU changes and passes them down to
// the families. The link MTU is the smaller of the configured and path MTUs, and a family's MTU is
// that less the outer header. Teardown runs in the opposite direction: families first, then
// routes, the decapsulation next hop, the destination and last the unit.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_RTDATA);

namespace {

constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_LOOPED = 0x8, IFL_F_P2P = 0x10, IFL_F_COOKIES_HERE = 0x4000;
// The two bits mt_rtchange rewrites together; with neither set the tunnel is up.
constexpr uint32_t IFL_F_STATE = IFL_F_TUN_DOWN | IFL_F_LOOPED;
// Request flag bits a unit accepts; the rest stay as the unit has them. The first mask leaves out
// 0x1 and 0x8, so a request cannot alter the tunnel state there, while the replica's mask lets
// both through.
constexpr uint32_t IFL_FLAGS_MASK = 0xf99fad96, IFL_FLAGS_MASK_REP = 0xf9ffbd9f;
constexpr uint32_t MT_MTU_MIN = 100;
constexpr uint8_t IFT_TUNNEL = 131, IFT_SPECIAL_TYPE = 108, SDL_FAMILY_LINK = 18;
constexpr uint8_t RNH_T_LOCAL = 8, RTT_IFDEST_REP = 12;
constexpr uint16_t RNH_F_LOCAL = 8, RT_REQ_F_DECAP = 0x8;
constexpr uint8_t IP_DEFAULT_MTTL = 1, MT_IPPROTO_GRE = 47;   // the default multicast TTL

struct mt_ifd mt_device;   // the default device "mtun"

// The cast holds only while ifd is the first member of struct mt_ifd.
struct mt_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct mt_ifd *>(ifd); }

PATNODE_TO_STRUCT(mt_of_node, struct mt_ifl, node)

uint32_t flags_mask() { return tun_is_replica() ? IFL_FLAGS_MASK_REP : IFL_FLAGS_MASK; }
uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }
bool decap_only(const struct mt_ifl *u) { return (u->ifl.ifl_flags & MT_IFL_DECAP_ONLY) != 0; }
// MTU left for the inner packet: a link MTU of 1500 with a 24-byte header gives 1476. No limit
// stays no limit instead of having the header subtracted, and a link MTU below the header length
// also gives no limit, since the subtraction would wrap.
uint32_t family_mtu(const struct mt_ifl *u)
{
	return u->link_mtu == IFTUN_NO_MTU || u->link_mtu < u->hdrlen ? IFTUN_NO_MTU
	    : u->link_mtu - u->hdrlen;
}

struct rtb *ipv4_table(uint16_t id) { return rt_table_get(AF_INET_FAMILY, id); }

// The local unit's inet family of a table.
struct iff_t *local_inet(uint16_t rtbid)
{
	// Null comes back both when the table has no local unit and when that unit has no inet family.
	struct ifl_t *lu = ifl_local_find(rtbid);
	return lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
}

int mt_ifl_insert(struct ifd_t *ifd, struct mt_ifl *u)
{
	// The tree key is the 8 bytes of outer source and destination, so two units with the same pair
	// collide and the second gets EEXIST.
	patricia_node_init_length(&u->node, sizeof(u->key));
	return patricia_add(&dev_of(ifd)->units, &u->node) ? 0 : EEXIST;
}

void mt_ifl_remove(struct ifd_t *ifd, struct mt_ifl *u)
{
	// The membership test lets failure and delete paths call this for a unit that was not
	// inserted, such as a decapsulation-only one.
	if (patricia_node_in_tree(&u->node))
		(void)patricia_delete(&dev_of(ifd)->units, &u->node);
}

// The encapsulation record, header, options and output lookup record of
// a checked template.
void store_template(struct mt_ifl *u, const struct mt_taddr *t)
{
	// Twenty bytes of IPv4 header plus 4, 8 or 12 of GRE. With checksum and sequence both on,
	// grelen is 12, so the header is 32 bytes and the record length 44.
	const uint32_t len = 20 + t->grelen;
	struct mt_sdl h = {};
	h.len = (uint8_t)(32 + t->grelen);
	h.family = SDL_FAMILY_LINK;
	h.type = IFT_TUNNEL;
	h.alen = 20;
	h.slen = (uint8_t)t->grelen;
	memcpy(u->encap, &h, sizeof(h));
	// hdr points into the unit's own encap buffer, right behind the record, so it needs no
	// separate free.
	u->hdr = u->encap + sizeof(h);
	memcpy(u->hdr, t->hdr, len);
	u->hdrlen = (uint16_t)len;
	// Source and destination at offset 12 are the tree key. Callers must take an indexed unit out
	// of the tree before coming here, because changing the key in place would leave the node on
	// the wrong branch.
	memcpy(u->key, t->hdr + 12, 8);
	const uint8_t f = t->hdr[20];
	u->gre_opts = f & (GRE_F_CSUM | GRE_F_SEQ);
	// The sequence word follows the checksum word when there is one: seq_pos 1 puts it at byte 28
	// of the header, seq_pos 0 at byte 24. It is zeroed in the template and the starting value
	// kept in seq.
	u->seq_pos = (f & GRE_F_CSUM) ? 1 : 0;
	if (f & GRE_F_SEQ) {
		u->seq = t->seq;
		memset(u->hdr + 24 + 4 * u->seq_pos, 0, 4);
	}
	struct ip_pkt_key &k = u->lookup;
	k = {};
	const uint16_t tid = lr_get_default_rtb_id(u->ifl.ifl_lrid, AF_INET_FAMILY);
	struct ifl_t *lu = ifl_local_find(tid);
	struct iff_t *lf = lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
	// the filters of the table's own unit see the outer packet as theirs
	k.filter = lf != nullptr ? in_dfw_interface_group(lf) : 0;
	// All ones stands in for the index when the table has no local inet family; the filter group
	// is then 0.
	be32enc(k.ifl_index, lf != nullptr ? lu->ifl_index : 0xffffffffu);
	memcpy(k.dst, t->hdr + 16, 4);
	memcpy(k.src, t->hdr + 12, 4);
	k.proto = t->hdr[9];
	k.tos = t->hdr[1];
	memcpy(k.off, t->hdr + 6, 2);
}

// Cookies may arrive only on a replica, and there an add must bring them, while a change may come
// without.
int check_request(const struct ifl_req *lr, bool add)
{
	if (lr == nullptr)
		return EINVAL;
	const bool rep = tun_is_replica();
	if (!rep && tun_req_has_cookies())
		return EINVAL;
	if (rep && add && !tun_req_has_cookies())
		return EINVAL;
	return 0;
}

void keep_lladdr(struct mt_ifl *u, const uint8_t *sa)
{
	// The first byte of the address is its length. An absent address, or one longer than the
	// field, leaves the field all zero.
	memset(u->lladdr, 0, sizeof(u->lladdr));
	if (sa != nullptr && sa[0] <= sizeof(u->lladdr))
		memcpy(u->lladdr, sa, sa[0]);
}

// The unit's link MTU from its configured and path MTUs and its state.
uint32_t link_mtu_of(const struct mt_ifl *u)
{
	// The path MTU counts only while the tunnel is up, and the result then has a floor of 100:
	// configured 9000 with path 1500 gives 1500, while a path of 60 gives 100.
	if (u->state != IFTUN_UP)
		return u->cfg_mtu;
	return umax(umin(u->cfg_mtu, u->path_mtu), MT_MTU_MIN);
}

// The decapsulation next hop: the local unit's inet family of the
// destination table, attached once the unit is made.
int make_decap_nh(struct mt_ifl *u, uint16_t tid, struct rnh_t **out)
{
	*out = nullptr;
	// The next hop is built but not attached here. unit_add attaches it as its last step, and out
	// stays null on failure so that the cleanup there can tell whether there is one to free.
	uint32_t index = 0;
	if (int e = tun_addi_nh_index(IF_OBJ_IFL, 4, 3, "mt_iflconfig", "addi && current_rtcb->rtcb_type == 6", &index))
		return e;
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct mt_decap_nh), index, tun_nh_class(&u->ifl), &u->ifl, "mt_iflconfig", &nh))
		return e;
	nh->rnh_type = RNH_T_LOCAL;
	nh->rnh_flags = RNH_F_LOCAL;
	nh->rnh_output = mt_nhinput;
	nh->rnh_iff = local_inet(tid);
	nh->rnh_af = AF_INET_FAMILY;
	nh->rnh_rtb_index = tid;
	// The back pointer leads from the next hop to its unit; the cast needs the plain next hop to
	// be the first member of mt_decap_nh.
	reinterpret_cast<struct mt_decap_nh *>(nh)->owner = u;
	*out = nh;
	return 0;
}

void remove_rts(struct mt_ifl *u) { pimd_rts_drop(&u->rt_head, &u->rt_tail, "mt_remove_rt: rtb is NULL\n"); }

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (int e = check_request(lr, true))
		return e;
	const bool donly = (lr->ifl_flags & MT_IFL_DECAP_ONLY) != 0;
	const uint16_t def = lr_get_default_rtb_id((uint8_t)lr->lrid, AF_INET_FAMILY);
	struct mt_taddr t = {};
	t.src_rtbid = t.dst_rtbid = def;
	// A decapsulation-only unit has no outer header to build, so an address is refused; other
	// units cannot do without one.
	if (donly && lr->lladdr != nullptr)
		return EINVAL;
	if (!donly) {
		if (lr->lladdr == nullptr)
			return EDESTADDRREQ;
		if (int e = mt_parse_sdl(ifd, lr->lladdr, &t))
			return e;
		// mt_parse_sdl lets zero addresses through because a change may use them for "keep the old
		// one". A new unit has nothing to keep, so both must be given.
		if (be32dec(t.hdr + 16) == 0)
			return EDESTADDRREQ;
		if (be32dec(t.hdr + 12) == 0)
			return EINVAL;
		// Checked before anything is allocated, so a duplicate source and destination pair costs
		// no undoing.
		if (mt_ifl_find(ifd, t.hdr) != nullptr)
			return EADDRINUSE;
	}
	struct rtb *dst_rtb = ipv4_table(t.dst_rtbid);
	if (dst_rtb == nullptr || ipv4_table(t.src_rtbid) == nullptr)
		return EINVAL;
	auto *u = static_cast<struct mt_ifl *>(malloc(sizeof(struct mt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_flags = (lr->ifl_flags & flags_mask()) | IFL_F_P2P;
	ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
	ifl->ifl_linktype = IFL_LT_GRE;
	ifl->ifl_encaps = MT_LINKTYPE2;
	ifl->ifl_dev = ifd;
	keep_lladdr(u, lr->lladdr);
	const uint32_t mtu = tun_req_mtu(lr);
	// No MTU in the request means no configured limit, which leaves the path MTU to decide.
	u->cfg_mtu = mtu != 0 ? mtu : IFTUN_NO_MTU;
	u->path_mtu = IFTUN_NO_MTU;
	// An empty route list has its tail pointing at its own head, so the unit must not be copied or
	// moved in memory.
	u->rt_tail = &u->rt_head;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_notify = mt_rtchange;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL_TYPE ? 0x400 : 0;
	if (!donly)
		store_template(u, &t);
	u->dst_rtb = dst_rtb;
	struct rnh_t *nh = nullptr;
	int err = make_decap_nh(u, t.dst_rtbid, &nh);
	// Declared ahead of the first goto because a jump may not pass an initialisation. They record
	// how far the add got, and the fail path undoes just those steps.
	bool joined = false, attached = false, cookies = false;
	if (err != 0)
		goto fail;
	if (donly) {
		if (tun_is_replica())
			if_tunnel_set_cookies_from_info(ifl);
		else
			ifl->ifl_flags |= IFL_F_COOKIES_HERE;
		// Without a destination to track, such a unit asks for its cookies directly instead of
		// through the join.
		if ((err = if_tunnel_cookie_get(&u->tun, dev_of(ifd)->pfe_index)) != 0)
			goto fail;
		cookies = true;
	} else {
		// destination, then source: the tunnel layer tracks the group's route
		uint8_t key[4];
		memcpy(key, t.hdr + 16, 4);
		if ((err = tun_unit_join(ifl, &u->tun, dev_of(ifd)->pfe_index, dst_rtb, key, 32, &u->path_mtu, &u->state)) != 0)
			goto fail;
		joined = true;
	}
	// Read after the join, which has just filled in path_mtu and state.
	u->link_mtu = link_mtu_of(u);
	// The unit is attached marked down and loses the mark only once it is also in the tree.
	ifl->ifl_flags |= IFL_F_TUN_DOWN;
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		goto fail;
	attached = true;
	if (!donly)
		tun_unit_attached(&u->tun, dst_rtb);
	if (!donly && (err = mt_ifl_insert(ifd, u)) != 0)
		goto fail;
	if (u->state == IFTUN_UP)
		ifl->ifl_flags &= ~IFL_F_TUN_DOWN;
	ifl_change(ifl, 0x1);
	// Last step that can fail. Up to here the next hop is unattached and the fail path can free it
	// directly; decap_nh and the result are set only once it is attached.
	if (rnh_attach(nh) != 0) {
		err = ENOMEM;
		goto fail;
	}
	u->decap_nh = nh;
	arg->result = ifl;
	return 0;
fail:
	mt_ifl_remove(ifd, u);
	if (donly) {
		if (attached)
			ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		if (cookies)
			tun_cookies_back(ifl, &u->tun);
	} else {
		tun_unit_undo(ifl, &u->tun, dst_rtb, attached, joined);
	}
	if (nh != nullptr)
		rnh_free(nh);
	free(u, M_IFLOGICAL);
	// A failure without a positive error number becomes ENOMEM, so the caller cannot mistake it
	// for success.
	return err > 0 ? err : ENOMEM;
}

int unit_change(struct ifd_t *ifd, struct mt_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (int e = check_request(lr, false))
		return e;
	if (lr->lladdr != nullptr && decap_only(u))
		return EINVAL;
	struct mt_taddr t = {};
	bool changed = false;
	if (lr->lladdr != nullptr) {
		t.src_rtbid = t.dst_rtbid = lr_get_default_rtb_id(u->ifl.ifl_lrid, AF_INET_FAMILY);
		if (int e = mt_parse_sdl(ifd, lr->lladdr, &t))
			return e;
		// A zero address in a change means the unit's present one. Filling it in before the
		// comparison below keeps a request that omits it from counting as a change.
		if (be32dec(t.hdr + 16) == 0)
			memcpy(t.hdr + 16, u->hdr + 16, 4);
		if (be32dec(t.hdr + 12) == 0)
			memcpy(t.hdr + 12, u->hdr + 12, 4);
		// Compares the IPv4 header and the GRE flag byte, not the starting sequence number, so a
		// request that differs only in that number leaves the template and the running sequence
		// alone. The comparison works bytewise because mt_parse_sdl has filled the defaults and
		// zeroed length, identification and checksum.
		changed = t.hdr[20] != u->hdr[20] || memcmp(t.hdr, u->hdr, 20) != 0;
		if (changed) {
			struct mt_ifl *o = mt_ifl_find(ifd, t.hdr);
			// Finding the unit itself is normal when only fields outside the source and
			// destination pair differ.
			if (o != nullptr && o != u)
				return EADDRINUSE;
		}
	}
	keep_lladdr(u, lr->lladdr);
	uint32_t bits = 0;
	if (changed) {
		if (memcmp(t.hdr + 12, u->hdr + 12, 8) != 0) {
			uint8_t key[4];
			memcpy(key, t.hdr + 16, 4);
			// The new destination record is obtained before the unit leaves the tree, so running
			// out of memory here leaves the old template and tree entry in place.
			struct if_tunnel_dest *nd = if_tunnel_new(u->dst_rtb, key, 32);
			if (nd == nullptr)
				return ENOMEM;
			// Out of the tree, new key, back into the tree: store_template rewrites the key that
			// the tree is ordered by.
			mt_ifl_remove(ifd, u);
			store_template(u, &t);
			(void)mt_ifl_insert(ifd, u);
			// Refreshes path_mtu and state through the pointers, so the MTU code below already
			// sees those of the new destination.
			if_tunnel_change(nd, &u->tun, &u->path_mtu, &u->state);
		} else {
			mt_ifl_remove(ifd, u);
			store_template(u, &t);
			(void)mt_ifl_insert(ifd, u);
		}
		bits |= 0x2;
	}
	const uint32_t mtu = tun_req_mtu(lr);
	if (mtu != 0 && mtu != u->cfg_mtu) {
		// A tunnel that is not up only remembers the new value; link and family MTUs are left as
		// they are. One that is up applies it at once, and the null family makes mt_set_mtu hand
		// back its change bits to join the single report below.
		if (u->state != IFTUN_UP) {
			u->cfg_mtu = mtu;
			u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
			bits |= 0x1;
		} else {
			bits |= mt_set_mtu(u, nullptr, mtu);
		}
	}
	const uint32_t mask = flags_mask();
	// Bits under the mask come from the request, the others from the unit. With the non-replica
	// mask, a request carrying 0x1 for a unit holding 0x8 leaves 0x8 set and 0x1 clear.
	const uint32_t flags = (lr->ifl_flags & mask) | (u->ifl.ifl_flags & ~mask);
	if (flags != u->ifl.ifl_flags) {
		u->ifl.ifl_flags = flags;
		bits |= 0x1;
	}
	if (tun_req_snmp(&u->ifl.ifl_snmp_id, lr->snmp_id))
		bits |= 0x20;
	if (ifd->ifd_media.ifm_speed != u->ifl.ifl_bandwidth) {
		u->ifl.ifl_bandwidth = ifd->ifd_media.ifm_speed;
		bits |= 0x40;
	}
	// Everything that changed goes out in one report, and a request that changes nothing sends
	// none.
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct mt_ifl *u)
{
	// a unit goes after its families: they point at it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	mt_ifl_remove(ifd, u);
	// Routes go before the next hop is released, since each of them points at it.
	remove_rts(u);
	tun_nh_release(u->decap_nh);
	u->decap_nh = nullptr;
	if_tunnel_cookie_free(&u->tun);
	// A decapsulation-only unit has no destination, so it has neither a record to delete nor a
	// table reference to return.
	if (u->tun.iftun_dest != nullptr) {
		if_tunnel_delete(&u->tun);
		tun_table_ref(u->dst_rtb, -1);
	}
	// the engines forget the unit's configuration once its channel is gone
	if (tun_pfe_has_ctx(ifd))
		(void)tun_pfe_hooks.iflconfig(&u->ifl, IFR_DELETE, nullptr);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

// ---- families

// A family MTU given: the unit's configured MTU is it plus the header.
bool mt_update_mtu(uint32_t fmtu, struct mt_ifl *u, struct iff_t *f)
{
	// Zero means no MTU was asked for, and the bound keeps the sum from overflowing. A family MTU
	// of 1476 over a 24-byte header configures the unit to 1500. mt_set_mtu skips f, whose own MTU
	// is set below and reported by the caller.
	if (fmtu != 0 && fmtu <= IFTUN_NO_MTU - u->hdrlen)
		(void)mt_set_mtu(u, f, fmtu + u->hdrlen);
	const uint32_t was = f->iff_mtu;
	f->iff_mtu = family_mtu(u);
	return was != f->iff_mtu;
}

int family_add(struct mt_ifl *u, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = &mt_iffprocs;
	f->iff_flags = r->iff_flags;
	f->iff_af = r->af;
	f->iff_rtbid = r->rtbid;
	int changed = 0;
	// The filters are copied before the attach, so a failure on either step only has to free the
	// filter record and the family.
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	(void)mt_update_mtu(r->mtu, u, f);
	if (int e = iff_attach(&u->ifl, f)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	arg->result = f;
	return 0;
}

int family_change(struct mt_ifl *u, struct iff_t *f, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed))
		return e;
	// Only the settable flags are compared, so a difference in bits a request cannot set causes no
	// report. When they do differ, the family's kept bits are merged back in.
	const uint64_t want = iff_flags_settable(r->iff_flags), have = iff_flags_settable(f->iff_flags);
	bool report = want != have || changed != 0;
	if (want != have)
		f->iff_flags = r->iff_flags | iff_flags_kept(f->iff_flags);
	// The call stands on the left of the || so that it runs even when a report is already due; the
	// other way round the MTU would be skipped.
	report = mt_update_mtu(r->mtu, u, f) || report;
	if (report)
		iff_change(f);
	arg->result = f;
	return 0;
}

void family_delete(struct mt_ifl *u, struct iff_t *f)
{
	// Next hops and routes go while the family is still attached; its filters and memory are freed
	// after the detach.
	rnh_iff_own_nh_release(f);
	remove_rts(u);
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

int ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	// A null device asks mt_ifdconf for a new one, which is returned through arg->ifd.
	return mt_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

// The device's class-of-service binding to a peer engine.
int mt_ifd_update(struct ifd_t *ifd, void *peer, int v) { return tun_ifd_update(ifd, peer, v); }

const struct pim_dev_kind mt_kind = { MT_MEDIA_KIND, MT_MEDIA_LINK, 8, mt_ifdconfig, mt_iflconfig, mt_iffconfig,
	mt_iflinfo, nullptr, mt_ifd_update };

int mt_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	// Set before the attach, so that it is in place during it, and again afterwards, so that it
	// holds whatever the attach writes there.
	ifd->ifd_media.ifm_mode = MT_MEDIA_MODE;
	const int e = pim_dev_attach(ifd, &dev_of(ifd)->units, &mt_kind, namelen, name, flags | 0x200, speed);
	ifd->ifd_media.ifm_mode = MT_MEDIA_MODE;
	return e;
}

int mt_initialize(void)
{
	static struct ifd_add_entry ifd_mt_add;
	struct ifd_t *ifd = &mt_device.ifd;
	ifd->ifd_media.ifm_fpc_slot = 255;
	// The default device is static storage, not an allocation, and the system does not go on
	// without it. The length 4 counts the letters of the name without the terminating null.
	if (mt_attach(ifd, 4, "mtun", 0, ~0ull) != 0)
		panic("mt_initialize can't attach");
	tun_ifd_add_register(&ifd_mt_add, "mt-", ifd_add_req);
	return 0;
}

int if_mt_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_mt", event, arg); }
moduledata_t if_mt_mod = { "if_mt", if_mt_modevent, reinterpret_cast<void *>(mt_initialize) };

} // namespace

// Route requests of a family: long routes of the unit, each pointing at
// its decapsulation next hop; not announced to ifstate clients.
int inmt_rtrequest(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	if (a == nullptr || a->rtb == nullptr)
		return EINVAL;
	if (a->nh_type != RNH_T_LOCAL)
		return EADDRNOTAVAIL;
	// The second route type is accepted only on a replica; elsewhere it fails like an unknown
	// type.
	if (a->type != RTT_IFDEST && !(a->type == RTT_IFDEST_REP && tun_is_replica()))
		return EADDRNOTAVAIL;
	if (!(a->rt_flags & RT_REQ_F_DECAP))
		return EINVAL;
	const uint8_t af = a->rtb->rtb_af;
	// The family number is checked against 1 to 80 before it is used for the lookup; one outside
	// leaves f null and ends in EINVAL.
	struct iff_t *f = af >= 1 && af <= 80 ? iff_get_by_index(af, a->ifl_index) : nullptr;
	struct mt_ifl *u = f != nullptr ? mt_unit(f->iff_ifl) : nullptr;
	if (u == nullptr)
		return EINVAL;
	// The unit's list tail goes along so that the new route joins the list remove_rts later drops.
	return pimd_rt_request(a, af, u->decap_nh, &u->rt_tail, false);
}

namespace {

} // namespace

DECLARE_MODULE(if_mt, if_mt_mod, 0x7000000, 0xfffffff);


bool mt_is_unit(const struct ifl_t *ifl)
{
	// The link type alone is not enough: the device's link kind must match as well, and a unit
	// without a device does not qualify.
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_GRE && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_link == MT_MEDIA_LINK;
}

struct ifd_t *mt_default_device(void) { return &mt_device.ifd; }

// The address is a fixed header, a name of nlen bytes, a 20-byte IPv4 header and a selector of
// slen bytes. The output is normalised, so equal configurations give equal headers. It may be
// partly written when an error is returned, so callers use it only on 0.
int mt_parse_sdl(const struct ifd_t *ifd, const uint8_t *sa, struct mt_taddr *t)
{
	struct mt_sdl h;
	if (sa == nullptr || sa[0] < sizeof(h))
		return EINVAL;
	memcpy(&h, sa, sizeof(h));
	// the unit keeps the whole address, a 12-byte selector the longest
	if (h.len < 32 || h.len > MT_LLADDR_MAX || h.family != SDL_FAMILY_LINK || h.type != IFT_TUNNEL ||
	    h.info_type != 1 || (uint32_t)h.len < sizeof(h) + h.nlen + h.alen + h.slen ||
	    (h.slen != 4 && h.slen != 8 && h.slen != 12) || h.alen != 20)
		return EINVAL;
	const uint8_t *p = sa + sizeof(h) + h.nlen;
	uint8_t gre[8] = {};
	// The selector ends with the table pair, which takes the last 4 bytes: lengths 4, 8 and 12
	// leave 0, 4 and 8 bytes of GRE header.
	const uint32_t given = h.slen - 4u;
	memcpy(t->hdr, p, 20);
	memcpy(gre, p + 20, given);
	struct tun_sel_tables tb;
	memcpy(&tb, p + 20 + given, sizeof(tb));
	if (!lr_rtb_id_is_default(tb.src_rtbid, AF_INET_FAMILY) || !lr_rtb_id_is_default(tb.dst_rtbid, AF_INET_FAMILY))
		return EINVAL;
	t->src_rtbid = tb.src_rtbid;
	t->dst_rtbid = tb.dst_rtbid;
	struct ip *ip = reinterpret_cast<struct ip *>(t->hdr);
	// Zero in protocol, TTL or version means the default. Any other protocol than GRE is refused,
	// and so is a header with options, as 0x45 means version 4 and five words.
	if (ip->ip_p == 0)
		ip->ip_p = MT_IPPROTO_GRE;
	if (ip->ip_p != MT_IPPROTO_GRE)
		return EINVAL;
	if (ip->ip_ttl == 0)
		ip->ip_ttl = IP_DEFAULT_MTTL;
	if (ip->ip_vhl == 0)
		ip->ip_vhl = 0x45;
	if (ip->ip_vhl != 0x45)
		return EINVAL;
	uint16_t off = be16dec(&ip->ip_off);
	// Only the don't-fragment bit may be given; a fragment offset or another flag is refused. A
	// device with a port type has the bit forced on below.
	if (off & ~IP_DF)
		return EINVAL;
	const bool port = ifd != nullptr && ifd->ifd_media.ifm_porttype != 0;
	if (port)
		off |= IP_DF;
	be16enc(&ip->ip_off, off);
	// These fields depend on the packet being sent, so the template holds zero for them.
	ip->ip_sum = ip->ip_id = ip->ip_len = 0;
	const uint32_t dst = be32dec(t->hdr + 16);
	if (dst != 0 && (dst >> 28) != 0xe)
		return EINVAL;
	uint8_t f = 0;
	if (given > 0) {
		// Flag bits outside these three are dropped without an error, while checksum or sequence
		// on a device with a port type is refused.
		f = gre[0] & (GRE_F_CSUM | GRE_F_SEQ | GRE_RECUR_MASK);
		if (port && (f & (GRE_F_CSUM | GRE_F_SEQ)))
			return ENOPROTOOPT;
	}
	uint8_t *g = t->hdr + 20;
	memset(g, 0, MT_GRE_MAX);
	g[0] = f;
	t->grelen = (uint16_t)(4 + ((f & GRE_F_CSUM) ? 4 : 0) + ((f & GRE_F_SEQ) ? 4 : 0));
	// the sequence word given sits after the checksum word, as far as given
	if (f & GRE_F_SEQ) {
		// With sequence only, the word sits at 4: 8 given bytes supply all of it, while 4 given
		// bytes supply none and the sequence starts at 0.
		const uint32_t at = (f & GRE_F_CSUM) ? 8 : 4;
		uint8_t w[4] = {};
		if (at < given)
			memcpy(w, gre + at, umin(4, given - at));
		t->seq = be32dec(w);
	}
	return 0;
}

struct mt_ifl *mt_ifl_find(struct ifd_t *ifd, const uint8_t *hdr)
{
	if (ifd == nullptr || hdr == nullptr)
		return nullptr;
	// Takes an IPv4 header, not a bare key: the 8 key bytes are read at offset 12.
	// Decapsulation-only units are not in the tree and cannot be found this way.
	return mt_of_node(patricia_get(&dev_of(ifd)->units, 8, hdr + 12));
}

// The tunnel layer's callback, installed by unit_add as iftun_notify. The cast back to the unit
// relies on ifl being its first member.
void mt_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	auto *u = reinterpret_cast<struct mt_ifl *>(rec->iftun_ifl);
	u->state = (uint8_t)state;
	const uint32_t want = state == IFTUN_LOOPED ? IFL_F_LOOPED : state == IFTUN_DOWN ? IFL_F_TUN_DOWN : 0;
	uint32_t bits = 0;
	if ((u->ifl.ifl_flags & IFL_F_STATE) != want) {
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~IFL_F_STATE) | want;
		bits |= 0x1;
	}
	// MTUs move only when the tunnel is up; going down or looped keeps the last values.
	if (state == IFTUN_UP) {
		const uint32_t p = mtu == IFTUN_NO_MTU ? IFTUN_NO_MTU : umax(mtu, MT_MTU_MIN);
		if (p != u->path_mtu)
			u->path_mtu = p;
		// With no configured limit and a path of 1400, the link MTU becomes 1400 and a family
		// under a 24-byte header gets 1376. Families are updated and reported only if the link MTU
		// really moved.
		const uint32_t link = umin(u->cfg_mtu, u->path_mtu);
		if (link != u->link_mtu) {
			u->link_mtu = link;
			for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
				f->iff_mtu = family_mtu(u);
				iff_kern_change(f);
			}
			bits |= 0x8;
		}
	}
	if (bits != 0)
		ifl_kern_change(&u->ifl, bits);
}

uint32_t mt_set_mtu(struct mt_ifl *u, struct iff_t *iff, uint32_t mtu)
{
	// Zero recomputes the link MTU from the configured value already held. Values under 100 are
	// raised to 100.
	if (mtu == 0)
		mtu = u->cfg_mtu;
	u->cfg_mtu = umax(mtu, MT_MTU_MIN);
	uint32_t bits = 0;
	const uint32_t link = umin(u->cfg_mtu, u->path_mtu);
	if (link != u->link_mtu) {
		u->link_mtu = link;
		// A call made for an attached family reports the unit here, because mt_update_mtu drops
		// the returned bits. unit_change passes no family and reports them itself.
		if (iff != nullptr && iff->iff_ifl != nullptr)
			ifl_change(&u->ifl, 0x8);
		bits = 0x8;
	}
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next) {
		// The calling family sets and reports its own MTU. Others with a change handler are told
		// through it, and the rest are updated here only if their value differs.
		if (f == iff)
			continue;
		if (iff_proc_t p = iffp_slot(f, IFFP_IFCHANGE))
			(void)p(f, nullptr, 0x8000);
		else if (f->iff_mtu != family_mtu(u)) {
			f->iff_mtu = family_mtu(u);
			iff_change(f);
		}
	}
	return bits;
}

uint32_t mt_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	struct mt_ifl *u = mt_unit(ifl);
	if (u == nullptr || op == IFR_DELETE)
		return 0;
	// Two entries are added below, so the tunnel layer may fill at most two of the four.
	struct if_obj_entry e[4];
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	if (u->decap_nh != nullptr)
		e[n++] = { 4, 3, u->decap_nh->rnh_index };
	e[n++] = { 4, 6, u->state };
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	// The size field has 16 bits, so larger rooms are capped: 70000 becomes 65535, where a bare
	// cast would give 4464.
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

int mt_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	// the device's own: 16 bits
	static constexpr struct tun_flag_masks masks = { 0xae06, 0xae0f, 0xaf06, 0xaf0f };
	// The structure size and the offset of pfe_index let the shared code handle a struct mt_ifd
	// without knowing its type.
	return pim_dev_conf(ifd, op, namelen, name, varg, out, sizeof(struct mt_ifd), offsetof(struct mt_ifd, pfe_index),
	    mt_attach, &masks);
}

int mt_ifdconfig(struct ifd_t *ifd, int op, void *req) { return mt_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

int mt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD: {
		if (arg == nullptr || arg->lreq == nullptr || ifd == nullptr)
			return EINVAL;
		int e = unit_add(ifd, arg);
		// A tunnel port's unit sends its configuration items to the
		// engines; a refusal undoes the add.
		if (e == 0 && tun_pfe_has_ctx(ifd) && arg->result != nullptr) {
			if ((e = tun_pfe_hooks.iflconfig(arg->result, IFR_ADD, arg)) != 0) {
				(void)unit_delete(ifd, mt_unit(arg->result));
				// unit_delete has freed the unit, so the result must not go on pointing at it.
				arg->result = nullptr;
			}
		}
		return e;
	}
	case IFR_CHANGE: {
		if (arg == nullptr || arg->lreq == nullptr || mt_unit(ifl) == nullptr)
			return EINVAL;
		struct ifd_t *d = ifd != nullptr ? ifd : ifl->ifl_dev;
		int e = unit_change(d, mt_unit(ifl), arg);
		// The engines hear of a change only after unit_change has accepted it, and their answer
		// becomes the result of the call.
		return e == 0 && tun_pfe_has_ctx(d) ? tun_pfe_hooks.iflconfig(ifl, IFR_CHANGE, arg) : e;
	}
	case IFR_DELETE:
		if (mt_unit(ifl) == nullptr)
			return EINVAL;
		return unit_delete(ifd != nullptr ? ifd : ifl->ifl_dev, mt_unit(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int mt_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An add has no family yet, so unit and address family come from the request; otherwise the
	// existing family supplies both. With neither, the unit is null and the call ends in EINVAL.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct mt_ifl *u = mt_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (af != AF_INET_FAMILY && af != AF_INET6_FAMILY)
		return EPROTONOSUPPORT;
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->freq != nullptr ? family_add(u, arg) : EINVAL;
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(u, iff, arg) : EINVAL;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		family_delete(u, iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
