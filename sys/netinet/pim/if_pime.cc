// PIM encapsulation devices and units: the module and its default device
// "pime", the device kinds "pe-" and "ppe", the units with their checked
// Register template, cookies, rendezvous-point tracking and MTU, the
// decapsulation route whose local next hop takes matching Registers
// apart, and the IPv4 families.
#include "sys/netinet/pim/if_pime.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

// Keeps PIM Register tunnel units in a per-device patricia tree keyed by addresses, table and
// Register header. Configuration requests enter through pime_iflconfig and pime_iffconfig, and
// pime_parse_sdl turns a link address into the template that key, destination tracking and
// decapsulation route are built from. Path changes come back through pime_rtchange, which with
// pime_set_mtu keeps unit and family MTUs in step. Received Registers arrive at pime_nhinput,
// which finds the unit through its next hop and hands the packet to pim_register_input.
// pim_dev_attach, pim_dev_conf and pim_register_input take their differences as arguments, so the
// decapsulation devices share them.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_LOOPED = 0x8, IFL_F_P2P = 0x10;
// The flags that pime_rtchange replaces as a group, so that a unit never shows looped and down
// together after a path change.
constexpr uint32_t IFL_F_STATE = IFL_F_TUN_DOWN | IFL_F_LOOPED;
constexpr uint32_t PIME_MTU_MIN = 96;
constexpr uint8_t PIME_MEDIA_KIND = 11, PIME_MEDIA_LINK = 13, PIME_LINKTYPE2 = 21;
constexpr uint8_t IFT_TUNNEL = 131, IFT_SPECIAL_TYPE = 108;
// The second bit says whether the first one counts: 0x8001 turns decapsulation on, 0x8000 turns it
// off, and 0 leaves the unit's setting as it is.
constexpr uint16_t OPT_DECAP = 0x1, OPT_DECAP_GIVEN = 0x8000;
constexpr uint16_t RNH_F_LOCAL = 8;
constexpr uint64_t IFF_F_MCAST_ONLY = 0x10;

struct pime_ifd pime_device;   // the default device "pime"

// The cast holds only while the ifd_t is the first member of the device.
struct pime_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct pime_ifd *>(ifd); }

PATNODE_TO_STRUCT(pime_of_node, struct pime_ifl, node)

uint32_t t_src(const uint8_t *ip) { return be32dec(ip + 12); }
uint32_t t_dst(const uint8_t *ip) { return be32dec(ip + 16); }

struct rtb *ipv4_table(uint16_t id) { return rt_table_get(AF_INET_FAMILY, id); }

// Builds the tree key from fixed template offsets: 12 and 16 are the IPv4 source and destination,
// 20 onwards the start of the PIM header. Two units may share both addresses if their table or
// Register header differs. The template must be final by now, since a later edit would leave the
// key stale.
void key_from(const struct pime_taddr *t, struct pime_key *k)
{
	*k = {};
	memcpy(k->src, t->tmpl + 12, 4);
	memcpy(k->dst, t->tmpl + 16, 4);
	k->rtbid = t->rtbid;
	k->vt = t->tmpl[20];
	k->reserved = t->tmpl[21];
	memcpy(&k->cksum, t->tmpl + 22, 2);
}

int pime_ifl_insert(struct ifd_t *ifd, struct pime_ifl *u)
{
	// The tree compares the whole key as raw bytes, so the node's length has to match the key size
	// the root was set up with in pim_dev_attach.
	patricia_node_init_length(&u->node, sizeof(u->key));
	return patricia_add(&dev_of(ifd)->units, &u->node) ? 0 : EEXIST;
}

void pime_ifl_remove(struct ifd_t *ifd, struct pime_ifl *u)
{
	// A unit that never got into the tree, or has already left it, is passed over.
	if (patricia_node_in_tree(&u->node))
		(void)patricia_delete(&dev_of(ifd)->units, &u->node);
}

// Overwrites the key along with the encapsulation address. A unit that is in the tree must be
// taken out first, as unit_change does, or the tree would hold a node whose key no longer fits its
// place.
void store_template(struct pime_ifl *u, const struct pime_taddr *t)
{
	u->encap.h = {};
	u->encap.h.len = sizeof(u->encap);
	u->encap.h.family = 18;
	u->encap.h.keylen = t->keylen;
	u->encap.h.type = 131;
	u->encap.h.alen = 20;
	u->encap.h.slen = sizeof(struct pim_reg_hdr);
	memcpy(u->encap.tmpl, t->tmpl, PIME_HDRLEN);
	key_from(t, &u->key);
}

// The unit parameter block: the configured MTU (0: keep) and the option
// word, in the link parameters' first word and their last two bytes.
void req_params(const struct ifl_req *lr, uint32_t *mtu, uint16_t *opts)
{
	*mtu = tun_req_mtu(lr);
	*opts = 0;
	// The option word occupies bytes 6 and 7, hence the minimum of 8. With shorter parameters the
	// options stay 0, which reads as no decapsulation choice given.
	if (lr->linkparams != nullptr && lr->linkparams_len >= 8)
		memcpy(opts, lr->linkparams + 6, 2);
}


// The master refuses cookies it did not make; a replica needs them.
int check_request(const struct ifl_req *lr, bool add)
{
	if (lr == nullptr)
		return EINVAL;
	const bool rep = tun_is_replica();
	if (!rep && tun_req_has_cookies())
		return EINVAL;
	// Only an add must carry cookies on a replica; a change may come without them, because the
	// unit already exists.
	if (rep && add && !tun_req_has_cookies())
		return EINVAL;
	return 0;
}

// The family sees the link MTU less the outer IP and Register headers. The no-limit value passes
// through unchanged, so that it is still recognised as such.
uint32_t family_mtu(uint32_t link) { return link == IFTUN_NO_MTU ? IFTUN_NO_MTU : link - PIME_HDRLEN; }

uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Checks everything that can be refused before allocating, then builds the unit in steps that the
// fail label can undo. On success the new unit is handed back in arg->result.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (int e = check_request(lr, true))
		return e;
	struct pime_taddr t;
	if (int e = pime_parse_sdl(ifd, lr->lladdr, lr_get_default_rtb_id((uint8_t)lr->lrid, AF_INET_FAMILY), &t))
		return e;
	struct rtb *rtb = ipv4_table(t.rtbid);
	if (rtb == nullptr)
		return ENOMEM;
	// A missing link address parses without error into an empty template, so it is refused here
	// together with a zero destination.
	if (lr->lladdr == nullptr || t_dst(t.tmpl) == 0)
		return EDESTADDRREQ;
	struct ip *ip = reinterpret_cast<struct ip *>(t.tmpl);
	// The destination must be reachable when the unit is added. The matched route also serves to
	// choose a source address below.
	struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, ip->ip_dst, 0, rtb);
	if (rt == nullptr)
		return EADDRNOTAVAIL;
	if (t_src(t.tmpl) == 0) {
		be32enc(&ip->ip_src, in_primary(rtb, ip_route_final_nh(rt, rtb), 0, 0, 0));
		// the tree key and the Register checksum do not cover the source
	}
	// Taken only now because the key includes the source address, which may just have been filled
	// in.
	struct pime_key k;
	key_from(&t, &k);
	if (pime_ifl_find(ifd, &k) != nullptr)
		return EADDRINUSE;
	auto *u = static_cast<struct pime_ifl *>(malloc(sizeof(struct pime_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	// The request decides only the flags in the settable mask; point-to-point is forced on.
	ifl->ifl_flags = (lr->ifl_flags & tun_ifl_flags_mask()) | IFL_F_P2P;
	ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
	ifl->ifl_linktype = IFL_LT_PIME;
	ifl->ifl_encaps = PIME_LINKTYPE2;
	ifl->ifl_dev = ifd;
	memcpy(u->lladdr, lr->lladdr, lr->lladdr[0]);   // pime_parse_sdl bounds it
	uint32_t mtu = 0;
	uint16_t opts = 0;
	req_params(lr, &mtu, &opts);
	// A zero MTU in the request means none configured, stored as the no-limit value so that the
	// minimum with the path MTU yields the path's.
	u->cfg_mtu = mtu != 0 ? mtu : IFTUN_NO_MTU;
	u->path_mtu = IFTUN_NO_MTU;
	// Without the given bit, decapsulation stays off, since the unit was allocated zeroed.
	if (opts & OPT_DECAP_GIVEN)
		u->decap = (opts & OPT_DECAP) != 0;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_notify = pime_rtchange;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL_TYPE ? 0x400 : 0;
	store_template(u, &t);
	u->dst_rtb = rtb;
	int err = 0;
	bool joined = false, attached = false;
	{
		uint8_t key[4];
		memcpy(key, t.tmpl + 16, 4);
		// Starts tracking the rendezvous point as a /32 in the destination table. This fills in
		// the path MTU and state that the next step reads.
		if ((err = tun_unit_join(ifl, &u->tun, dev_of(ifd)->pfe_index, rtb, key, 32, &u->path_mtu, &u->state)) != 0)
			goto fail;
		joined = true;
	}
	if (u->state != IFTUN_UP) {
		ifl->ifl_flags |= IFL_F_TUN_DOWN;
		u->link_mtu = u->cfg_mtu;
	} else {
		// With the tunnel up, the smaller of configured and path MTU wins, but never below the
		// floor: 9000 configured over a 1500 path gives 1500, and a path of 60 gives 96.
		u->link_mtu = umax(umin(u->cfg_mtu, u->path_mtu), PIME_MTU_MIN);
	}
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		goto fail;
	attached = true;
	tun_unit_attached(&u->tun, rtb);
	if (u->decap) {
		// Only a positive result is an error; -1 means that the route wanted is already in place.
		if (int e = pime_decaps_add(u, u->encap.tmpl, t.keylen); e > 0) {
			err = e;
			goto fail;
		}
	}
	// The tree insertion comes last, so the fail path never has to take the unit out of the tree
	// again.
	if ((err = pime_ifl_insert(ifd, u)) != 0)
		goto fail;
	arg->result = ifl;
	return 0;
fail:
	// Does nothing when no decapsulation route was made, so every failure can come through here.
	// The two booleans tell tun_unit_undo how far the set-up got.
	pime_decaps_delete(u);
	tun_unit_undo(ifl, &u->tun, rtb, attached, joined);
	free(u, M_IFLOGICAL);
	return err > 0 ? err : ENOMEM;
}

// Applies a change in two halves: parsing, duplicate checks and allocation of a new destination
// come first and can fail with the unit untouched, then the new values are stored. What changed is
// gathered in bits and reported once at the end.
int unit_change(struct ifd_t *ifd, struct pime_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (int e = check_request(lr, false))
		return e;
	struct pime_taddr t = {};
	bool given = false, tmpl_changed = false;
	uint32_t keylen = u->encap.h.keylen;
	if (lr->lladdr != nullptr) {
		// The unit's present table is the default, so an address that names no table does not move
		// the unit.
		if (int e = pime_parse_sdl(ifd, lr->lladdr, u->key.rtbid, &t))
			return e;
		given = true;
		keylen = t.keylen;
		// A zero destination or source in the request means keep the present one. Both are filled
		// in before the comparison, so leaving them out does not count as a change.
		if (t_dst(t.tmpl) == 0)
			memcpy(t.tmpl + 16, u->encap.tmpl + 16, 4);
		if (t_src(t.tmpl) == 0)
			memcpy(t.tmpl + 12, u->encap.tmpl + 12, 4);
		tmpl_changed = memcmp(t.tmpl, u->encap.tmpl, PIME_HDRLEN) != 0 || t.rtbid != u->key.rtbid;
		if (tmpl_changed) {
			// The template can change only while no family is attached. MTU, flags and options may
			// still be changed with one.
			if (u->ifl.ifl_family != nullptr)
				return EBUSY;
			struct pime_key k;
			key_from(&t, &k);
			struct pime_ifl *o = pime_ifl_find(ifd, &k);
			// Finding the unit itself is no conflict.
			if (o != nullptr && o != u)
				return EADDRINUSE;
		}
	}
	uint32_t mtu = 0;
	uint16_t opts = 0;
	req_params(lr, &mtu, &opts);
	// Without the given bit the present setting carries over.
	const uint8_t decap = (opts & OPT_DECAP_GIVEN) ? (uint8_t)((opts & OPT_DECAP) != 0) : u->decap;
	struct if_tunnel_dest *nd = nullptr;
	struct rtb *new_rtb = u->dst_rtb;
	// A new source or PIM header alone does not move the destination, and the existing path
	// tracking then stays as it is.
	const bool dst_moved = tmpl_changed && (t_dst(t.tmpl) != t_dst(u->encap.tmpl) || t.rtbid != u->key.rtbid);
	if (dst_moved) {
		new_rtb = ipv4_table(t.rtbid);
		uint8_t key[4];
		memcpy(key, t.tmpl + 16, 4);
		if (new_rtb == nullptr || (nd = if_tunnel_new(new_rtb, key, 32)) == nullptr)
			return ENOMEM;
	}
	uint32_t bits = 0;
	const bool keep_route = decap == u->decap && (!decap || keylen == u->encap.h.keylen);
	if (!keep_route) {
		if (!decap) {
			pime_decaps_delete(u);
		} else if (int e = pime_decaps_add(u, given ? t.tmpl : u->encap.tmpl, keylen); e > 0) {
			// The destination record is dropped only if nothing hangs on it; one with a list head
			// is in use by other units.
			if (nd != nullptr && nd->iftd_head == nullptr)
				if_tunnel_abort(nd);
			return e;
		}
	}
	if (decap != u->decap) {
		u->decap = decap;
		bits |= 0x8;
	}
	if (tmpl_changed) {
		// Out of the tree, rewrite the key, back in: the tree must not hold the node while its key
		// changes. The duplicate check above is why the second insertion's result can be ignored.
		pime_ifl_remove(ifd, u);
		t.keylen = keylen;
		store_template(u, &t);
		(void)pime_ifl_insert(ifd, u);
		if (nd != nullptr) {
			if (new_rtb != u->dst_rtb) {
				// The unit's table reference moves along with it, the new table being counted
				// before the old one is let go.
				tun_table_ref(new_rtb, 1);
				tun_table_ref(u->dst_rtb, -1);
				u->dst_rtb = new_rtb;
			}
			if_tunnel_change(nd, &u->tun, &u->path_mtu, &u->state);
		}
		bits |= 0x2;
	} else if (keylen != u->encap.h.keylen) {
		u->encap.h.keylen = keylen;
		bits |= 0x2;
	}
	const bool mtu_changed = mtu != 0 && mtu != u->cfg_mtu;
	// A moved destination brings a new path MTU, so the link MTU is worked out again even when the
	// request names none.
	if (nd != nullptr || mtu_changed) {
		if (mtu != 0)
			u->cfg_mtu = mtu;
		if (u->state != IFTUN_UP) {
			if (!(u->ifl.ifl_flags & IFL_F_TUN_DOWN)) {
				u->ifl.ifl_flags |= IFL_F_TUN_DOWN;
				bits |= 0x1;
			}
		} else {
			bits |= pime_set_mtu(u, nullptr, u->cfg_mtu);
		}
	}
	const uint32_t mask = tun_ifl_flags_mask();
	// Settable bits come from the request, all others from the unit. With a mask of 0x3, a request
	// of 0x1 and present flags of 0x12, the result is 0x11.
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
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct pime_ifl *u)
{
	// a unit goes after its families: they point at it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	// Leaving the tree first means that no lookup can find the unit while it is taken apart; its
	// memory is freed last, after the route, destination and interface that refer to it.
	pime_ifl_remove(ifd, u);
	if_tunnel_cookie_free(&u->tun);
	if (u->tun.iftun_dest != nullptr)
		if_tunnel_delete(&u->tun);
	pime_decaps_delete(u);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	tun_table_ref(u->dst_rtb, -1);
	free(u, M_IFLOGICAL);
	return 0;
}

// ---- families

int family_add(struct pime_ifl *u, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = &pime_iffprocs;
	f->iff_flags = iff_flags_settable(r->iff_flags);
	f->iff_af = AF_INET_FAMILY;
	f->iff_rtbid = r->rtbid;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	// Set just for the MTU step: pime_set_mtu reports a changed link MTU only for a family that
	// has its unit. It is cleared again before iff_attach, which is given the unit separately.
	f->iff_ifl = &u->ifl;
	if (r->mtu != 0)
		(void)pime_set_mtu(u, f, r->mtu);
	else
		f->iff_mtu = family_mtu(u->link_mtu);
	f->iff_ifl = nullptr;
	if (int e = iff_attach(&u->ifl, f)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	arg->result = f;
	return 0;
}

// An MTU of 0 in the request puts the family back to the unit's link MTU and is reported even if
// the number comes out the same. A nonzero one is reported only if the family's MTU really moved.
int family_change(struct pime_ifl *u, struct iff_t *f, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed))
		return e;
	const uint64_t old = f->iff_flags;
	f->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(f->iff_flags);
	bool report = old != f->iff_flags || changed != 0;
	if (r->mtu != 0) {
		const uint32_t was = f->iff_mtu;
		(void)pime_set_mtu(u, f, r->mtu);
		report = report || was != f->iff_mtu;
	} else {
		f->iff_mtu = family_mtu(u->link_mtu);
		report = true;
	}
	if (report)
		iff_change(f);
	arg->result = f;
	return 0;
}

void family_delete(struct iff_t *f)
{
	rnh_iff_own_nh_release(f);
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

// ---- the decapsulation route

int nh_scope(const struct ifl_t *ifl) { return (ifl->ifl_priv_flags & 0x1) ? 1 : (ifl->ifl_priv_flags & 0x200) ? 2 : 0; }


// The decapsulation next hop's back pointer to its unit.
struct pime_decap_nh {
	// Must stay first: pime_nhinput gets a pointer to this member and casts it back to the whole
	// structure to reach the owner.
	struct rnh_t nh;
	struct pime_ifl *owner;
};

} // namespace

// Sums the 16-bit words at bytes 0, 4 and 6, leaving out the checksum field at 2, and complements
// the folded result. The payload is not covered, so one value stored in the template serves every
// packet. A header starting 21 00 with zeros after gives a sum of 0x2100 and a checksum of 0xdeff.
uint16_t pim_reg_cksum(const struct pim_reg_hdr *h)
{
	const uint8_t *b = reinterpret_cast<const uint8_t *>(h);
	uint32_t sum = ((uint32_t)b[0] << 8 | b[1]) + ((uint32_t)b[4] << 8 | b[5]) + ((uint32_t)b[6] << 8 | b[7]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// Turns a link address into a complete template. A null address succeeds with a zeroed template
// and the defaults. Zero fields get defaults, while a zero destination passes through, because
// unit_add refuses it and unit_change replaces it with the present one.
int pime_parse_sdl(const struct ifd_t *ifd, const uint8_t *sa, uint16_t def_rtbid, struct pime_taddr *t)
{
	*t = {};
	t->rtbid = def_rtbid;
	t->keylen = PIME_KEY_V2;
	if (sa == nullptr)
		return 0;
	struct pime_sdl h;
	// The first byte is the address's own length, so it is checked before the fixed header is
	// copied.
	if (sa[0] < sizeof(h))
		return EINVAL;
	memcpy(&h, sa, sizeof(h));
	// the unit keeps no more than 44 bytes of the address
	if (h.len < PIME_SDL_MIN || h.len > PIME_LLADDR_MAX || h.family != 18 || h.type != 131 || h.info_type != 1 ||
	    (uint32_t)h.len < sizeof(h) + h.nlen + h.alen + h.slen || h.slen > sizeof(struct pim_reg_hdr) || h.alen != 20 ||
	    h.keylen > PIME_KEY_MAX)
		return EINVAL;
	const uint8_t *p = sa + sizeof(h) + h.nlen;
	memcpy(t->tmpl, p, 20);
	memcpy(t->tmpl + 20, p + 20, h.slen);
	// the table id follows the PIM bytes when the address is long enough
	const uint32_t tbl = sizeof(h) + h.nlen + 20 + h.slen;
	// Trailing bytes count as a table id only if both lie within the stated length; otherwise the
	// caller's default stays.
	if (tbl + 2 <= h.len)
		memcpy(&t->rtbid, sa + tbl, 2);
	struct ip *ip = reinterpret_cast<struct ip *>(t->tmpl);
	if (ip->ip_p == 0)
		ip->ip_p = IPPROTO_PIM_V2;
	if (ip->ip_p != IPPROTO_PIM_V2 && ip->ip_p != IPPROTO_PIM_V1)
		return EINVAL;
	if (ip->ip_ttl == 0)
		ip->ip_ttl = (uint8_t)ip_defttl;
	if (ip->ip_vhl == 0)
		ip->ip_vhl = 0x45;
	if (ip->ip_vhl != 0x45)
		return EINVAL;
	uint16_t off = be16dec(&ip->ip_off);
	// Only the don't-fragment bit may be given; fragment offsets and other flags are refused.
	if (off & ~IP_DF)
		return EINVAL;
	if (ifd != nullptr && ifd->ifd_media.ifm_porttype != 0)
		off |= IP_DF;
	be16enc(&ip->ip_off, off);
	ip->ip_sum = ip->ip_id = ip->ip_len = 0;
	auto *g = reinterpret_cast<struct pim_reg_hdr *>(t->tmpl + 20);
	if (ip->ip_p == IPPROTO_PIM_V2) {
		g->pim_vt = PIM_V2_REGISTER;
		g->pim_reserved = 0;
		// Flags are taken from the request only if the PIM bytes reached past the first four, and
		// then only the permitted bits.
		g->reg_flags = h.slen > 4 ? (uint8_t)(g->reg_flags & PIM_REG_FLAGS_KEPT) : 0;
		// The route key may be longer than the version's minimum, never shorter, so it always
		// covers what sets a Register of that version apart.
		t->keylen = umax(h.keylen, PIME_KEY_V2);
	} else {
		g->pim_vt = PIM_V1_VT;
		g->pim_reserved = PIM_V1_CODE;
		g->reg_flags = PIM_V1_REGISTER;
		t->keylen = umax(h.keylen, PIME_KEY_V1);
	}
	memset(g->reg_reserved, 0, sizeof(g->reg_reserved));
	// Computed after the version, flags and reserved bytes have their final values, since it
	// covers them.
	be16enc(&g->pim_cksum, pim_reg_cksum(g));
	const uint32_t dst = t_dst(t->tmpl);
	if (dst != 0 && ((dst >> 28) == 0xe || dst == 0xffffffffu))
		return EINVAL;
	return 0;
}

struct pime_ifl *pime_ifl_find(struct ifd_t *ifd, const struct pime_key *key)
{
	if (ifd == nullptr || key == nullptr)
		return nullptr;
	return pime_of_node(patricia_get(&dev_of(ifd)->units, sizeof(*key), key));
}

// Installs or replaces the route that catches the unit's Registers. Returns 0 when done, a
// positive errno on failure, and -1 when the same route already exists, so callers test for
// greater than 0. If the new route cannot be added, the old one remains.
int pime_decaps_add(struct pime_ifl *u, const uint8_t *tmpl, uint32_t keylen)
{
	uint8_t key[PIME_KEY_MAX / 8] = {};
	if (keylen > PIME_KEY_MAX)
		return E2BIG;
	if (int e = ip_prefix_extract(PIME_HDRLEN, reinterpret_cast<const struct ip *>(tmpl), keylen, key))
		return e;
	struct rtentry *old = u->decap_rt;
	// The key length is in bits and rounds up to whole bytes: 65 bits compare 9 bytes.
	if (old != nullptr && old->rt_plen == keylen && memcmp(rt_key(old), key, (keylen + 7) / 8) == 0)
		return -1;
	// A replacement route takes over the old route's next hop; only a unit without one gets a new
	// one, and only that one is freed on failure.
	struct rnh_t *nh = old != nullptr ? old->rt_nh : nullptr;
	const bool made = nh == nullptr;
	const uint16_t tid = lr_get_default_rtb_id(u->ifl.ifl_lrid, AF_INET_FAMILY);
	struct rtb *rtb = ipv4_table(tid);
	if (made) {
		uint32_t index = 0;
		if (int e = tun_addi_nh_index(IF_OBJ_IFL, 4, 3, "pime_decaps_add",
			 "addi && current_rtcb->rtcb_type == 6", &index))
			return e;
		nh = rnh_alloc2(sizeof(struct pime_decap_nh), index, nh_scope(&u->ifl));
		if (nh == nullptr)
			return ENOMEM;
		struct ifl_t *lu = ifl_local_find(tid);
		nh->rnh_type = IN_NH_LOCAL;
		nh->rnh_flags = RNH_F_LOCAL;
		nh->rnh_output = pime_nhinput;
		nh->rnh_iff = lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
		nh->rnh_af = AF_INET_FAMILY;
		nh->rnh_rtb_index = tid;
		nh->rnh_ifl_index = u->ifl.ifl_index;
		reinterpret_cast<struct pime_decap_nh *>(nh)->owner = u;
		// The next hop needs the IPv4 family of the table's local interface; without it or the
		// table it is discarded before any route points to it.
		if (nh->rnh_iff == nullptr || rtb == nullptr) {
			rnh_free(nh);
			return ENOENT;
		}
	}
	struct rtentry *rt = rt_add(rtb, (uint16_t)keylen, key, 0, RTT_IFDEST, u->ifl.ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		if (made)
			rnh_free(nh);
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	if (made && rnh_attach(nh) != 0) {
		rt_delete(rtb, rt);
		rnh_free(nh);
		return ENOMEM;
	}
	u->decap_rt = rt;
	// The old route goes only after the new one is in place.
	if (old != nullptr)
		rt_delete(rtb, old);
	return 0;
}

void pime_decaps_delete(struct pime_ifl *u)
{
	if (u->decap_rt == nullptr)
		return;
	struct rnh_t *nh = u->decap_rt->rt_nh;
	// The table comes from the next hop, which recorded it when it was made, rather than from the
	// unit's present settings.
	struct rtb *rtb = ipv4_table(nh != nullptr ? nh->rnh_rtb_index : 0);
	if (rtb == nullptr)
		panic("pime_decaps_delete: rtb is NULL\n");
	rt_delete(rtb, u->decap_rt);
	tun_nh_release(nh);
	u->decap_rt = nullptr;
}

// Consumes the mbuf on every path. The outer IP header and the Register header are stripped and
// the inner packet is put back into IPv4 input as if received on the unit.
int pim_register_input(struct ifl_t *ifl, const struct pim_in_counters *c, struct mbuf *m)
{
	// m_pullup frees the chain when it fails, so there is nothing left to free here.
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
		return ENOBUFS;
	int hlen = (mtod(m, const struct ip *)->ip_vhl & 0xf) * 4;
	if (be16dec(&mtod(m, struct ip *)->ip_off) & (IP_MF | IP_OFFMASK)) {
		// A null result means that the datagram is not complete yet, which is no error. The
		// counters below therefore count a fragmented Register once, at its full length.
		if ((m = ip_reass(m, hlen)) == nullptr)
			return 0;
		// Read again because reassembly may hand back a different mbuf.
		hlen = (mtod(m, const struct ip *)->ip_vhl & 0xf) * 4;
	}
	*c->in_bytes += (uint32_t)m->m_pkthdr.len;
	(*c->in_pkts)++;
	struct iff_t *fam = ifl->ifl_family;
	// At least one byte must follow both headers, and without a family there is nobody to take the
	// inner packet.
	if (fam == nullptr || m->m_pkthdr.len <= hlen + (int)sizeof(struct pim_reg_hdr)) {
		(*c->unhandled)++;
		m_freem(m);
		return ENOPROTOOPT;
	}
	m_adj(m, hlen + (int)sizeof(struct pim_reg_hdr));
	if (fam->iff_flags & IFF_F_MCAST_ONLY) {
		// The pull-up asks for no more than the packet holds, as a larger request would fail. An
		// inner packet shorter than an IP header is then caught by the length test below.
		if (m->m_len < (int)sizeof(struct ip) &&
		    (m = m_pullup(m, m->m_pkthdr.len < (int)sizeof(struct ip) ? m->m_pkthdr.len : (int)sizeof(struct ip))) ==
			nullptr)
			return ENOBUFS;
		if (m->m_len < (int)sizeof(struct ip) || mtod(m, const uint8_t *)[16] < 224) {
			(*c->ierr_hdr)++;
			m_freem(m);
			return EHOSTUNREACH;
		}
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	(void)ip_recv_input(m);
	return 0;
}

int pime_nhinput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	struct pime_ifl *u = nh != nullptr ? reinterpret_cast<struct pime_decap_nh *>(nh)->owner : nullptr;
	if (u == nullptr) {
		m_freem(m);
		return ENOPROTOOPT;
	}
	const struct pim_in_counters c = { &u->stats.in_bytes, &u->stats.in_pkts, &u->stats.unhandled,
		&dev_of(u->ifl.ifl_dev)->ierr_hdr };
	return pim_register_input(&u->ifl, &c, m);
}

// Called when the tracked path to the rendezvous point changes. The new MTU and state are always
// stored, but the link MTU is recomputed only while the tunnel is up, so it keeps its last value
// through an outage.
void pime_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	auto *u = reinterpret_cast<struct pime_ifl *>(rec->iftun_ifl);
	u->path_mtu = mtu;
	u->state = (uint8_t)state;
	const uint32_t want = state == IFTUN_LOOPED ? IFL_F_LOOPED : state == IFTUN_DOWN ? IFL_F_TUN_DOWN : 0;
	uint32_t bits = 0;
	if ((u->ifl.ifl_flags & IFL_F_STATE) != want) {
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~IFL_F_STATE) | want;
		bits |= 0x1;
	}
	if (state == IFTUN_UP) {
		const uint32_t link = umax(umin(mtu, u->cfg_mtu), PIME_MTU_MIN);
		if (link != u->link_mtu) {
			u->link_mtu = link;
			if (struct iff_t *f = u->ifl.ifl_family)
				f->iff_mtu = family_mtu(link);
			bits |= 0x8;
		}
	}
	if (bits != 0) {
		// Reported only if a flag or the link MTU really changed; the family is told only about
		// the MTU.
		ifl_kern_change(&u->ifl, bits);
		if ((bits & 0x8) && u->ifl.ifl_family != nullptr)
			iff_change(u->ifl.ifl_family);
	}
}

// Sets the configured MTU, given as a family MTU if iff is set and as a link MTU if not. A family
// MTU of 1400 is stored as 1400 + PIME_HDRLEN, and family_mtu takes the headers off again. Zero
// changes nothing. The link change is returned as bits, and it is reported here only when a family
// with a unit was passed.
uint32_t pime_set_mtu(struct pime_ifl *u, struct iff_t *iff, uint32_t mtu)
{
	if (mtu == 0)
		return 0;
	// Values too close to the no-limit value are left alone, so that adding the headers cannot
	// carry them past it.
	if (iff != nullptr && mtu <= IFTUN_NO_MTU - PIME_HDRLEN)
		mtu += PIME_HDRLEN;
	u->cfg_mtu = umax(mtu, PIME_MTU_MIN);
	uint32_t bits = 0;
	const uint32_t link = umin(u->cfg_mtu, u->path_mtu);
	if (link != u->link_mtu) {
		u->link_mtu = link;
		bits |= 0x8;
	}
	if (iff != nullptr) {
		iff->iff_mtu = family_mtu(u->link_mtu);
		if (bits != 0 && iff->iff_ifl != nullptr)
			ifl_change(&u->ifl, 0x8);
	} else if (struct iff_t *f = u->ifl.ifl_family; f != nullptr && f->iff_mtu != family_mtu(u->link_mtu)) {
		f->iff_mtu = family_mtu(u->link_mtu);
		iff_change(f);
	}
	return bits;
}

uint32_t pime_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	struct pime_ifl *u = pime_unit(ifl);
	if (u == nullptr || op == IFR_DELETE)
		return 0;
	struct if_obj_entry e[4];
	// Gives the number of entries already filled; the next hop, if there is one, and the tunnel
	// state are appended after them, and the array must have room for all.
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	if (u->decap && u->decap_rt != nullptr && u->decap_rt->rt_nh != nullptr)
		e[n++] = { 4, 3, u->decap_rt->rt_nh->rnh_index };
	e[n++] = { 4, 6, u->state };
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	// The length field has 16 bits, so larger rooms are capped; without the cap 0x10000 would be
	// stored as 0.
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

// ---- devices

namespace {

// The device's class-of-service binding to a peer engine.
int pime_ifd_update(struct ifd_t *ifd, void *peer, int v) { return tun_ifd_update(ifd, peer, v); }

const struct pim_dev_kind pime_kind = { PIME_MEDIA_KIND, PIME_MEDIA_LINK, sizeof(struct pime_key), pime_ifdconfig,
	pime_iflconfig, pime_iffconfig, pime_iflinfo, nullptr, pime_ifd_update };

int pime_attach(struct pime_ifd *d, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return pim_dev_attach(&d->ifd, &d->units, &pime_kind, namelen, name, flags, speed);
}

int pime_attach_new(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return pime_attach(dev_of(ifd), namelen, name, flags, speed);
}

int pime_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return pime_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

int pime_initialize(void)
{
	// Static, so the entries outlive this call.
	static struct ifd_add_entry ifd_pime_add, ifd_ppe_add;
	struct ifd_t *ifd = &pime_device.ifd;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_index = 25;
	if (pime_attach(&pime_device, 4, "pime", 0, ~0ull) != 0)
		panic("pime_initialize can't attach");
	tun_ifd_add_register(&ifd_pime_add, "pe-", pime_ifd_add_req);
	tun_ifd_add_register(&ifd_ppe_add, "ppe", pime_ifd_add_req);
	return 0;
}

int if_pime_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_pime", event, arg); }
moduledata_t if_pime_mod = { "if_pime", if_pime_modevent, reinterpret_cast<void *>(pime_initialize) };

} // namespace

DECLARE_MODULE(if_pime, if_pime_mod, 0x7000000, 0xfffffff);

struct ifd_t *pime_default_device(void) { return &pime_device.ifd; }

int pime_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	return pim_dev_conf(ifd, op, namelen, name, varg, out, sizeof(struct pime_ifd), offsetof(struct pime_ifd, pfe_index),
	    pime_attach_new);
}

// Fills in what the encapsulation and decapsulation devices have in common, taking the differences
// from the kind. The unit tree and the handlers are set before ifd_attach, so the device is
// complete when it becomes known.
int pim_dev_attach(struct ifd_t *ifd, struct patroot *units, const struct pim_dev_kind *k, uint32_t namelen,
    const char *name, uint32_t flags, uint64_t speed)
{
	// Longer names are cut to leave room for the terminating zero.
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_name[n] = '\0';
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = flags;
	ifd->ifd_media.ifm_speed = speed;
	// A special type set beforehand survives; unit_add looks at it to choose the cookie base.
	if (ifd->ifd_media.ifm_type != IFT_SPECIAL_TYPE)
		ifd->ifd_media.ifm_type = IFT_TUNNEL;
	ifd->ifd_media.ifm_kind = k->media_kind;
	ifd->ifd_media.ifm_link = k->media_link;
	ifd->ifd_media.ifm_mode = k->media_link;
	patricia_root_init(units, false, k->keybytes, 0);
	ifd->ifd_ifdconfig = k->ifdconfig;
	ifd->ifd_iflconfig = k->iflconfig;
	ifd->ifd_iffconfig = k->iffconfig;
	ifd->ifd_iflinfo = k->iflinfo;
	ifd->ifd_iflitems = tun_iflitems;
	ifd->ifd_iffinfo = k->iffinfo;
	ifd->ifd_update = k->update;
	return ifd_attach(ifd);
}

// Shared by both device kinds. The size and the offset of the engine index let the common tunnel
// code handle either structure without knowing its layout.
int pim_dev_conf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out,
    size_t size, size_t pfe_off, int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t),
    const struct tun_flag_masks *masks)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_ADD:
		if (req == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return tun_ifd_add(namelen, name, req, size, pfe_off, attach, false, out, masks);
	case IFR_CHANGE:
		if (ifd == nullptr || req == nullptr)
			return EINVAL;
		{
			// as GRE's, without its down step
			bool moved = false;
			return tun_ifd_change(ifd, req, &moved, masks);
		}
	case IFR_DELETE:
		return tun_ifd_remove(ifd, pfe_off);
	default:
		return EOPNOTSUPP;
	}
}

// Passes no place for a new device, so an add through this handler returns EINVAL; devices are
// added through pime_ifd_add_req.
int pime_ifdconfig(struct ifd_t *ifd, int op, void *req) { return pime_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

int pime_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (arg == nullptr || arg->lreq == nullptr || ifd == nullptr)
			return EINVAL;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (arg == nullptr || arg->lreq == nullptr || pime_unit(ifl) == nullptr)
			return EINVAL;
		// Without a device argument the unit's own device is used, so the right tree is searched.
		return unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, pime_unit(ifl), arg);
	case IFR_DELETE:
		if (pime_unit(ifl) == nullptr)
			return EINVAL;
		return unit_delete(ifd != nullptr ? ifd : ifl->ifl_dev, pime_unit(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int pime_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An existing family names its own unit and address family; only for an add, where there is
	// none yet, are they taken from the request.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct pime_ifl *u = pime_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (af != AF_INET_FAMILY)
		return EPROTONOSUPPORT;
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->freq != nullptr ? family_add(u, arg) : EINVAL;
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(u, iff, arg) : EINVAL;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		family_delete(iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
