// UDP tunnel devices and units: the module and its device kind "ud-", the
// units with their checked outer IPv4, UDP and AMT headers, cookies,
// destination tracking and MTU, the 5-tuple decapsulation route whose
// local next hop delivers the tunnel's own packets, the IPv4 families, and
// the input of packets the forwarding engines hand up on a unit.
#include "sys/net/tunnel/if_ud.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstdarg>

// Device requests enter through ud_ifd_add_req and ud_ifdconf, which create a ud_ifd and plant the
// hooks by which later unit and family requests reach ud_iflconfig and ud_iffconfig. Adding a unit
// follows a strict order: complete the address, find the tables and the route to the remote, take
// cookies, join destination tracking, attach, set the MTU, install the decapsulation route. The
// outer headers stored in the unit are the common source for the route key, for the comparison on
// a change request and for the MTU overhead. Tracking reports state and path MTU to ud_rtchange,
// which recomputes link and family MTUs. Input runs from ud_l2input through decap_match to
// ud_nhinput, or to ordinary IPv4 input when no tunnel route matches.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_IFFAMILY);

struct udpt_stats_t udpt_stats;
struct udpt_errors_t udpt_errors;
int debug_udpt_tun = 0;
SYSCTL_DECL(_net);
SYSCTL_INT(_net, OID_AUTO, debug_udpt_tun, CTLFLAG_RW, &debug_udpt_tun, 0, "debug ud tunnels");

namespace {

// A request reaches only the flag bits inside the mask. The first mask leaves out the tunnel-down
// and looped bits, so a change request cannot overwrite what ud_rtchange recorded; the second,
// used when rep() is true, lets both through. Neither contains the point-to-point or cookies-here
// bit, which this code sets itself.
constexpr uint32_t IFL_FLAGS_MASK = 0xf99fad86, IFL_FLAGS_MASK_REP = 0xf9ffbd8f;
constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_LOOPED = 0x8, IFL_F_P2P = 0x10, IFL_F_COOKIES_HERE = 0x4000;
// The first mask lacks bit 0x1, which device_add then sets itself; the second takes that bit from
// the request.
constexpr uint32_t IFD_FLAGS_REQ = 0xe688ac06, IFD_FLAGS_REQ_REP = 0xe68bac0f;
// These bound the link MTU. With the 30 bytes of encapsulation taken off, a family's MTU stays
// between 68 and 65475.
constexpr uint32_t UD_MTU_MIN = 98, UD_MTU_MAX = 65505;
constexpr uint8_t IFT_UDPT = 252, UD_MEDIA_KIND = 13, UD_MEDIA_LINK = 42, UD_MEDIA_MODE = 86;
constexpr uint8_t UD_LINKTYPE2 = 78;
constexpr uint16_t RNH_F_LOCAL = 8;

// When true, wider flag masks apply and the cookies are loaded from the unit's information;
// otherwise the unit is marked with IFL_F_COOKIES_HERE.
bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// The debug messages, at level 7, only while net.debug_udpt_tun is set.
void ud_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ud_debug(const char *fmt, ...)
{
	if (debug_udpt_tun == 0)
		return;
	va_list ap;
	va_start(ap, fmt);
	vlog(LOG_DEBUG, fmt, ap);
	va_end(ap);
}

// The cast holds because ifd is the first member of struct ud_ifd, and only for devices that
// device_add allocated.
struct ud_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct ud_ifd *>(ifd); }

// Returns the buffer so that a call can stand as a printf argument. The longest text needs 16
// bytes with its terminator, and two addresses in one message need two buffers.
const char *ip_text(const uint8_t *a, char *buf, size_t n)
{
	snprintf(buf, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
	return buf;
}

// Offsets 12 and 16 are the source and destination of an IPv4 header. The results are in host
// order, so numeric tests such as the multicast check work on them.
uint32_t t_src(const uint8_t *ip) { return be32dec(ip + 12); }
uint32_t t_dst(const uint8_t *ip) { return be32dec(ip + 16); }

// The stored tunnel headers (the encapsulation record and the pointer to
// its IPv4 header).
void store_headers(struct udif *u, const struct ud_taddr *t)
{
	struct gre_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + UD_ENCAP_LEN);
	h.family = 18;
	h.type = GRE_SDL_TYPE;
	h.alen = 20;
	// The selector shrinks from the request's 14 bytes to 10 here: UDP and AMT headers stay, the
	// two table ids are dropped.
	h.slen = (uint8_t)(UD_ENCAP_LEN - 20);
	memcpy(u->encap, &h, sizeof(h));
	// The pointer leads into the unit's own encap array, so a struct udif must not be copied or
	// moved once this is set.
	u->hdr = u->encap + sizeof(h);
	memcpy(u->hdr, t->ip, 20);
	memcpy(u->hdr + 20, &t->udp, sizeof(t->udp));
	memcpy(u->hdr + 20 + sizeof(t->udp), &t->amt, sizeof(t->amt));
	u->encap_len = (uint16_t)UD_ENCAP_LEN;
}

// The fixed offset of 20 relies on ud_parse_sdl refusing an IPv4 header with options.
const struct ud_udphdr *udp_of(const struct udif *u)
{
	return reinterpret_cast<const struct ud_udphdr *>(u->hdr + 20);
}

// Takes or drops a table reference, and does nothing for a null table or while the service is not
// installed. When the last reference goes, the table is released only if flag 0x2 is set and 0x4
// is not: flags 0x2 release it, 0x6 do not.
void table_ref(struct rtb *rtb, int delta)
{
	if (rtb == nullptr || if_req_svcs.rtb_ref == nullptr)
		return;
	const int n = if_req_svcs.rtb_ref(rtb, delta);
	if (delta < 0 && n == 0 && if_req_svcs.rtb_flags != nullptr && (if_req_svcs.rtb_flags(rtb) & 0x6) == 0x2 &&
	    if_req_svcs.rtb_unref != nullptr)
		if_req_svcs.rtb_unref(rtb);
}


struct rtb *ipv4_table(uint16_t id) { return rt_table_get(AF_INET_FAMILY, id); }

// The address, both tables and the route to the remote are checked before anything is allocated,
// so the early returns have nothing to undo. After that, cookies, joined and attached record how
// far the work got, and the fail label reverses just those steps.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const char *name = ifd->ifd_name;
	const uint16_t def = lr_get_default_rtb_id((uint8_t)lr->lrid, AF_INET_FAMILY);
	ud_debug("%s: src_rt_table_id %d, dst_rt_table_id %d\n", "ud_iflconfig", def, def);
	struct ud_taddr t;
	if (int e = ud_parse_sdl(name, lr->lladdr, def, &t))
		return e;
	struct rtb *src_rtb = ipv4_table(t.src_rtbid), *dst_rtb = ipv4_table(t.dst_rtbid);
	if (src_rtb == nullptr || dst_rtb == nullptr) {
		log(LOG_ERR, "%s: src_udif_rtb %p, dst_udif_rtb %p\n", "ud_iflconfig", (void *)src_rtb, (void *)dst_rtb);
		return EINVAL;
	}
	// Without a remote address there is nothing to route towards or to track, so an absent address
	// and a zero destination are refused alike.
	if (!t.given || t_dst(t.ip) == 0)
		return EDESTADDRREQ;
	struct ip *ip = reinterpret_cast<struct ip *>(t.ip);
	// The route serves twice: it proves that the remote is reachable in the destination table, and
	// its final next hop selects the source address below.
	struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, ip->ip_dst, 0, dst_rtb);
	if (rt == nullptr) {
		log(LOG_ERR, "%s: No match found for dest ip addr\n", "ud_iflconfig");
		return EADDRNOTAVAIL;
	}
	// A zero source is replaced by a primary address from the source table. This has to precede
	// store_headers, because the decapsulation key takes its local address from the stored header.
	if (t_src(t.ip) == 0)
		be32enc(&ip->ip_src, in_primary(src_rtb, ip_route_final_nh(rt, dst_rtb), 0, 0, 0));
	// The zeroed memory matters to the failure path: decap_rt starts null, so ud_decaps_delete can
	// be called before a route exists.
	auto *u = static_cast<struct udif *>(malloc(sizeof(struct udif), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr) {
		udpt_errors.nomem++;
		return ENOMEM;
	}
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_flags = (lr->ifl_flags & (rep() ? IFL_FLAGS_MASK_REP : IFL_FLAGS_MASK)) | IFL_F_P2P;
	ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
	ifl->ifl_linktype = IFL_LT_UDPT;
	ifl->ifl_encaps = UD_LINKTYPE2;
	ifl->ifl_dev = ifd;
	memcpy(u->lladdr, lr->lladdr, lr->lladdr[0]);   // ud_parse_sdl bounds it
	// ud_rtchange finds the unit through iftun_ifl, so the record is filled before it joins
	// destination tracking.
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_notify = ud_rtchange;
	u->tun.iftun_cookie_base = 0;
	u->cfg_mtu = IFTUN_NO_MTU;
	u->path_mtu = IFTUN_NO_MTU;
	// Must come before if_tunnel_add, whose key is read from the stored header, and before
	// ud_set_mtu, which needs encap_len.
	store_headers(u, &t);
	int err = 0;
	bool cookies = false, joined = false, attached = false;
	if (rep())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= IFL_F_COOKIES_HERE;
	if ((err = if_tunnel_cookie_get(&u->tun, dev_of(ifd)->pfe_index)) != 0)
		goto fail;
	cookies = true;
	ud_debug("%s:RTM_ADD: encap cookie %u decap cookie %u pfe index %u\n", "ud_iflconfig", u->tun.iftun_encap_cookie,
	    u->tun.iftun_decap_cookie, u->tun.iftun_pfe_index);
	{
		uint8_t key[4];
		memcpy(key, u->hdr + 16, 4);
		// Tracks the remote as a 32-bit host key. The path MTU and the state land directly in the
		// unit, and the branch on u->down below depends on them.
		if ((err = if_tunnel_add(dst_rtb, &u->tun, key, 32, &u->path_mtu, &u->down)) != 0)
			goto fail;
		joined = true;
	}
	ud_debug("%s: Added tunnel :  udif %p ifl %p ifd %p\n", "ud_iflconfig", (void *)u, (void *)ifl, (void *)ifd);
	if ((err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		goto fail;
	attached = true;
	if (const struct if_tunnel_dest *d = u->tun.iftun_dest) {
		const struct ifl_t *e = u->tun.iftun_encaps_ifl;
		ud_debug("%s: %s.%d, ifl attached: Tunnel info:encaps ifl %s.%d iftd_mtu %u, iftd_ifindex %d iftd_af %u "
			 "iftd_down %u\n",
		    "ud_iflconfig", ifd->ifd_name, (int)ifl->ifl_subunit,
		    e != nullptr && e->ifl_dev != nullptr ? e->ifl_dev->ifd_name : "NONE", e != nullptr ? (int)e->ifl_subunit : -1,
		    d->iftd_mtu, (int)d->iftd_ifindex, d->iftd_af, d->iftd_down);
	}
	// A unit that starts down keeps the "no MTU" value as its link MTU, and families added
	// meanwhile inherit it. ud_rtchange computes the real one when the tunnel comes up.
	if (u->down != 0) {
		u->link_mtu = u->cfg_mtu;
		ifl->ifl_flags |= IFL_F_TUN_DOWN;
		ud_debug("%s: udif down, ifl_flags %x ifl_linkmtu %d\n", "ud_iflconfig", ifl->ifl_flags, (int)u->link_mtu);
	} else {
		(void)ud_set_mtu(u);
		ud_debug("%s: udif up, ifl_linkmtu %d tunnel mtu %d\n", "ud_iflconfig", (int)u->link_mtu, (int)u->path_mtu);
	}
	if_tunnel_set_encap_ifl(&u->tun, IF_OP_ADD, if_tunnel_clone_nh(&u->tun));
	u->dst_rtb = dst_rtb;
	if (int e = ud_decaps_add_5tuple_route(dst_rtb, u); e > 0) {
		log(LOG_ERR, "%s: ud_decaps_add_5tuple_route returned %d\n", "ud_iflconfig", e);
		err = e;
		goto fail;
	}
	udpt_stats.ifl_created++;
	arg->result = ifl;
	return 0;
// The route goes first, since its next hop was allocated against this unit, and the memory goes
// last. ud_decaps_delete returns at once if no route was made.
fail:
	ud_decaps_delete(u);
	if (attached) {
		if_tunnel_set_encap_ifl(&u->tun, IF_OP_DELETE, if_tunnel_clone_nh(&u->tun));
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	}
	if (joined)
		if_tunnel_delete(&u->tun);
	if (cookies)
		tun_cookies_back(&u->ifl, &u->tun);
	free(u, M_IFLOGICAL);
	// Callers test for an errno, so a failure that came back as a negative code is turned into
	// ENOMEM.
	return err > 0 ? err : ENOMEM;
}

// Only flags, SNMP id and bandwidth can change here. The address in the request is merely compared
// with the stored one, and a request without an address skips that comparison.
int unit_change(struct ifd_t *ifd, struct udif *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const uint16_t def = lr_get_default_rtb_id(u->ifl.ifl_lrid, AF_INET_FAMILY);
	struct ud_taddr t;
	if (int e = ud_parse_sdl(ifd->ifd_name, lr->lladdr, def, &t))
		return e;
	if (t.given) {
		// the endpoints of a unit never change: its route is never re-keyed
		struct ip *ip = reinterpret_cast<struct ip *>(t.ip);
		// Zero fields in the request mean "as before" and are filled from the stored headers ahead
		// of the comparison. A zero source port needs no such step, as ud_parse_sdl has already
		// made it 2268.
		if (t_dst(t.ip) == 0)
			memcpy(&ip->ip_dst, u->hdr + 16, 4);
		if (t_src(t.ip) == 0)
			memcpy(&ip->ip_src, u->hdr + 12, 4);
		if (t.udp.uh_dport == 0)
			t.udp.uh_dport = udp_of(u)->uh_dport;
		// The comparison covers the whole IPv4 header, so a different TTL or type of service is
		// refused as well as a different endpoint.
		if (memcmp(t.ip, u->hdr, 20) != 0 || memcmp(&t.udp, u->hdr + 20, sizeof(t.udp)) != 0)
			return EINVAL;
	}
	if (ipv4_table(t.src_rtbid) == nullptr || ipv4_table(t.dst_rtbid) == nullptr) {
		log(LOG_ERR, "%s: src_udif_rtb %p, dst_udif_rtb %p\n", "ud_iflconfig", (void *)ipv4_table(t.src_rtbid),
		    (void *)ipv4_table(t.dst_rtbid));
		return EINVAL;
	}
	uint32_t bits = 0;
	const uint32_t mask = rep() ? IFL_FLAGS_MASK_REP : IFL_FLAGS_MASK;
	// Bits outside the mask come from the unit, not from the request, which keeps the flags this
	// code manages itself.
	const uint32_t flags = (lr->ifl_flags & mask) | (u->ifl.ifl_flags & ~mask);
	if (flags != u->ifl.ifl_flags) {
		u->ifl.ifl_flags = flags;
		bits |= 0x1;
	}
	// An SNMP id of 0 in the request leaves the present one in place.
	if (lr->snmp_id != 0 && lr->snmp_id != u->ifl.ifl_snmp_id) {
		u->ifl.ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	if (ifd->ifd_media.ifm_speed != u->ifl.ifl_bandwidth) {
		u->ifl.ifl_bandwidth = ifd->ifd_media.ifm_speed;
		bits |= 0x40;
	}
	// The reasons are gathered so that listeners get one notification: new flags and bandwidth
	// together give 0x1 | 0x40 = 0x41.
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

// Also used by ud_iflconfig to take back a unit that the engines refused. The memory is freed last
// because the cookies, the tracking record and the route pointers all live in it.
int unit_delete(struct udif *u)
{
	// a unit goes after its families: they point at it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	ud_debug("%s: %s.%d, RTM_DELETE\n", "ud_iflconfig", u->ifl.ifl_dev->ifd_name, (int)u->ifl.ifl_subunit);
	if_tunnel_cookie_free(&u->tun);
	if (u->tun.iftun_dest != nullptr)
		if_tunnel_delete(&u->tun);
	ud_decaps_delete(u);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	udpt_stats.ifl_deleted++;
	return 0;
}

// ---- families

int family_mtu_result(struct iff_t *f)
{
	const int r = ud_set_iff_mtu(f);
	if (r > 0)
		log(LOG_ERR, "%s: ud_set_iff_mtu returned err %d\n", "ud_iffconfig", r);
	return r;
}

// The filter is copied before the family is attached, so up to that point a failure needs only the
// filter and the memory freed. After iff_attach, the family must also be removed and detached.
int family_add(struct udif *u, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr) {
		udpt_errors.nomem++;
		return ENOMEM;
	}
	ud_debug("%s: Allocating ud-iff %p ifl %p ifd %p\n", "ud_iffconfig", (void *)f, (void *)&u->ifl,
	    (void *)u->ifl.ifl_dev);
	f->iff_procs = &inud_iffprocs;
	f->iff_flags = iff_flags_settable(r->iff_flags);
	f->iff_af = AF_INET_FAMILY;
	f->iff_rtbid = r->rtbid;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		udpt_errors.filter_copy++;
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	if (int e = iff_attach(&u->ifl, f)) {
		udpt_errors.iff_attach++;
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	// The lowest MTU computed from a link MTU is 68, so starting from 0 makes ud_set_iff_mtu store
	// a value instead of finding it unchanged.
	f->iff_mtu = 0;
	if (int e = family_mtu_result(f); e > 0) {
		iff_remove(f);
		iff_detach(f);
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	udpt_stats.iff_created++;
	arg->result = f;
	return 0;
}

int family_change(struct iff_t *f, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	const uint64_t old = f->iff_flags;
	// Passing all ones yields the set of settable bits; bits outside it keep their present value
	// whatever the request holds.
	f->iff_flags = iff_flags_settable(r->iff_flags) | (f->iff_flags & ~iff_flags_settable(~0ull));
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		udpt_errors.filter_copy++;
		return e;
	}
	const int m = family_mtu_result(f);
	if (m > 0)
		return m;
	// A result of 0 means the MTU was replaced, which is worth a notification even when flags and
	// filter stayed the same; -1 is not.
	if (old != f->iff_flags || changed || m == 0)
		iff_change(f);
	arg->result = f;
	return 0;
}

// The family's own next hop is released while the family is still attached, and the memory goes
// only after it has been unlinked and its filter freed.
void family_delete(struct iff_t *f)
{
	rnh_iff_own_nh_release(f);
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
	udpt_stats.iff_deleted++;
}

// ---- unit information

// The unit's object-index entries: its encapsulation and decapsulation
// cookies' indexes and the index of its decapsulation next hop.
uint32_t ud_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	struct udif *u = ud_unit(ifl);
	if (u == nullptr || op == IFR_DELETE)
		return 0;
	struct if_obj_entry e[3];
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	// The third entry exists only once the decapsulation route is in place. Its pair 4, 3 is the
	// one passed to tun_addi_nh_index when the index was allocated.
	if (u->decap_rt != nullptr && u->decap_rt->rt_nh != nullptr)
		e[n++] = { 4, 3, u->decap_rt->rt_nh->rnh_index };
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	// The length field has 16 bits, so the room is capped: 70000 becomes 65535 instead of wrapping
	// to 4464.
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

// ---- devices

int ud_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return ud_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

// Builds the device completely, with its cookie slot, name, media and hooks, before ifd_attach
// makes it known. The engines' hooks and their completion call follow only after the attach has
// succeeded.
int device_add(uint32_t namelen, const char *name, struct ifd_req *req, struct ifd_t **out)
{
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr || a->media.ifm_porttype == 0) {
		udpt_errors.no_attrs++;
		return EINVAL;
	}
	// A device of the routing engine itself (no tunnel port) is refused
	// by the engines' driver; it stands without their context.
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&a->media, a->pic_slot);
	(void)tun_pfe_hooks.ifd_start(IFR_ADD, &loc);
	auto *d = static_cast<struct ud_ifd *>(malloc(sizeof(struct ud_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr) {
		udpt_errors.nomem++;
		return ENOMEM;
	}
	struct ifd_t *ifd = &d->ifd;
	if (!rep())
		ifd->ifd_devflags |= 8;
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	d->limit[0] = 12500;
	// A quarter of the mbuf count, at most 41: 100 mbufs give 25, 1000 would give 250 and are cut
	// to 41.
	d->limit[1] = (uint32_t)(nmbufs / 4) < 41 ? (uint32_t)(nmbufs / 4) : 41;
	const uint32_t flags = rep() ? (req->dev_flags & IFD_FLAGS_REQ_REP) : ((req->dev_flags & IFD_FLAGS_REQ) | 1);
	// Runs after the media block is copied, because the slot is tied to the FPC and PIC slots held
	// there; the release below names the same two.
	if (int e = if_tunnel_cookie_init(ifd, &d->pfe_index)) {
		udpt_errors.cookie_slot++;
		free(d, M_DEVBUF);
		return e;
	}
	// The name is copied by its length and terminated here, so it need not arrive terminated.
	// Longer names are cut to IFD_NAMELEN - 1 characters.
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_name[n] = '\0';
	ifd->ifd_devflags |= 3;
	ifd->ifd_flags = flags | 0x10;
	// The speed also becomes the bandwidth of the device's units, so a request without one gets a
	// nonzero default.
	ifd->ifd_media.ifm_speed = a->media.ifm_speed != 0 ? a->media.ifm_speed : 800000000ull;
	ifd->ifd_media.ifm_type = IFT_UDPT;
	ifd->ifd_media.ifm_kind = UD_MEDIA_KIND;
	ifd->ifd_media.ifm_link = UD_MEDIA_LINK;
	ifd->ifd_media.ifm_mode = UD_MEDIA_MODE;
	ifd->ifd_ifdconfig = ud_ifdconfig;
	ifd->ifd_iflconfig = ud_iflconfig;
	ifd->ifd_iffconfig = ud_iffconfig;
	ifd->ifd_iflinfo = ud_iflinfo;
	ifd->ifd_iflitems = tun_iflitems;
	ifd->ifd_update = tun_ifd_update;
	if (int e = ifd_attach(ifd)) {
		udpt_errors.ifd_attach++;
		if_tunnel_cookie_release(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot, d->pfe_index);
		free(d, M_DEVBUF);
		return e;
	}
	tun_pfe_hooks.ifd_hooks(ifd);
	tun_pfe_hooks.ifd_done(IFR_ADD, ifd, TUN_PFE_CHANGE_ADD);
	ud_debug("%s: Allocated ud ifd %p, index %d\n", "ud_ifdconf", (void *)ifd, (int)ifd->ifd_index);
	udpt_stats.ifd_created++;
	*out = ifd;
	return 0;
}

// The engines are asked first, so their refusal leaves the device untouched. They also hear of the
// finished change before ifd_change announces it.
int device_change(struct ifd_t *ifd, struct ifd_req *req)
{
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
	if (int e = tun_pfe_hooks.ifd_start(IFR_CHANGE, &loc); e != 0)
		return e;
	uint32_t bits = tun_ifd_change_bits(ifd, req);
	if (const struct ifd_attrs *a = req->attrs; a != nullptr && a->media.ifm_mtu != ifd->ifd_media.ifm_mtu) {
		// a block with MTU 0 so reports bit 4 on every change
		ifd->ifd_media.ifm_mtu = a->media.ifm_mtu != 0 ? a->media.ifm_mtu : 0xffffffffu;
		bits |= 0x4;
	}
	if (bits != 0) {
		tun_pfe_hooks.ifd_done(IFR_CHANGE, ifd, bits);
		ifd_change(ifd, bits);
	}
	return 0;
}

int ud_initialize(void)
{
	static struct ifd_add_entry ifd_ud_add;
	tun_ifd_add_register(&ifd_ud_add, "ud-", ud_ifd_add_req);
	return 0;
}

int if_ud_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_ud", event, arg); }
moduledata_t if_ud_mod = { "if_ud", if_ud_modevent, reinterpret_cast<void *>(ud_initialize) };

} // namespace

DECLARE_MODULE(if_ud, if_ud_mod, 0x7000000, 0xfffffff);

int ud_parse_sdl(const char *name, const uint8_t *sa, uint16_t def_rtbid, struct ud_taddr *t)
{
	*t = {};
	t->src_rtbid = t->dst_rtbid = def_rtbid;
	// Success without an address: unit_add rejects this later through t.given, while unit_change
	// takes it as "keep the endpoints".
	if (sa == nullptr)
		return 0;
	struct gre_tunnel_sdl h;
	// The length byte is tested before the fixed header is copied, since a shorter address would
	// be read past its end.
	if (sa[0] < sizeof(h)) {
		udpt_errors.bad_lladdr++;
		return EINVAL;
	}
	memcpy(&h, sa, sizeof(h));
	ud_debug("%s: sdl_len %d sdl->sdl_family %d, sdl->sdl_type %d, sdl->sdl_info_type %d, sdl_nlen %d, sdl_alen %d, "
		 "sdl_slen %d\n",
	    name, h.len, h.family, h.type, h.one, h.nlen, h.alen, h.slen);
	// only a 14-byte selector holds the 8 UDP and 2 AMT bytes, and the
	// unit keeps no more than 48 bytes of the address
	if (h.len < UD_SDL_MIN || h.len > UD_LLADDR_MAX || h.family != 18 || h.type != GRE_SDL_TYPE || h.one != 1 ||
	    (uint32_t)h.len < sizeof(h) + h.nlen + h.alen + h.slen || h.alen != 20 || h.slen != UD_SEL_LEN) {
		udpt_errors.bad_lladdr++;
		return EINVAL;
	}
	const uint8_t *p = sa + sizeof(h) + h.nlen;
	struct tun_sel_tables sel;
	// The table ids are the last 4 of the selector's 14 bytes, behind 8 of UDP and 2 of AMT. They
	// replace the default table even when they are 0.
	memcpy(&sel, p + 20 + h.slen - sizeof(sel), sizeof(sel));
	t->src_rtbid = sel.src_rtbid;
	t->dst_rtbid = sel.dst_rtbid;
	ud_debug("%s: from sdl: src_rt_table_id %d, dst_rt_table_id %d\n", name, t->src_rtbid, t->dst_rtbid);
	memcpy(t->ip, p, 20);
	memcpy(&t->udp, p + 20, sizeof(t->udp));
	memcpy(&t->amt, p + 20 + sizeof(t->udp), sizeof(t->amt));
	ud_debug("%s: uhdr_len %d amhdr_len %d\n", name, h.slen - 6, h.slen - 12);
	struct ip *ip = reinterpret_cast<struct ip *>(t->ip);
	// The same pattern holds for protocol, version byte, source port and AMT type: zero is filled
	// with the one value supported, and any other value is an error. The TTL is looser, with any
	// nonzero value kept.
	if (ip->ip_p == 0)
		ip->ip_p = IPPROTO_UDP;
	if (ip->ip_p != IPPROTO_UDP) {
		log(LOG_ERR, "%s: iphdr proto already set to %d\n", "ud_check_set_ip_hdr", ip->ip_p);
		return EINVAL;
	}
	if (ip->ip_ttl == 0)
		ip->ip_ttl = (uint8_t)ip_defttl;
	if (ip->ip_vhl == 0)
		ip->ip_vhl = 0x45;
	if (ip->ip_vhl != 0x45) {
		log(LOG_ERR, "%s: iphdr version already set to %d iphdr ip_hl already set to %d\n", "ud_check_set_ip_hdr",
		    ip->ip_vhl >> 4, ip->ip_vhl & 0xf);
		return EINVAL;
	}
	// Clearing the per-packet fields keeps them out of the comparison in unit_change, where a
	// stray id or checksum would otherwise look like a changed endpoint.
	ip->ip_sum = ip->ip_id = ip->ip_len = 0;
	const uint32_t dst = t_dst(t->ip);
	if (dst != 0 && ((dst >> 28) == 0xe || dst == 0xffffffffu)) {
		log(LOG_ERR, "%s: Bad ip dst address\n", "ud_check_set_ip_hdr");
		return EINVAL;
	}
	if (t->udp.uh_sport == 0)
		be16enc(&t->udp.uh_sport, AMT_PORT);
	if (be16dec(&t->udp.uh_sport) != AMT_PORT) {
		log(LOG_ERR, "%s: uh_sport set to %d\n", "ud_check_set_udp_hdr", be16dec(&t->udp.uh_sport));
		return EINVAL;
	}
	// In UDP over IPv4 a zero checksum means that none was computed.
	t->udp.uh_sum = 0;
	if (t->amt.amt_type == 0)
		t->amt.amt_type = AMT_TYPE_DATA;
	if (t->amt.amt_type != AMT_TYPE_DATA) {
		log(LOG_ERR, "%s: amt_type %d\n", "ud_check_set_udp_hdr", t->amt.amt_type);
		return EINVAL;
	}
	t->given = true;
	return 0;
}

int ud_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_ADD:
		if (req == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return device_add(namelen, name, req, out);
	case IFR_CHANGE:
		return ifd != nullptr && req != nullptr ? device_change(ifd, req) : EINVAL;
	case IFR_DELETE:
		if (ifd == nullptr)
			return EINVAL;
		ud_debug("%s: Freeing ud ifd %p, index %d\n", "ud_ifdconf", (void *)ifd, (int)ifd->ifd_index);
		{
			const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
			// The engines may refuse the deletion, so they are asked before anything is counted or
			// freed.
			if (int e = tun_pfe_hooks.ifd_start(IFR_DELETE, &loc); e != 0)
				return e;
		}
		if (tun_pfe_has_ctx(ifd))
			tun_pfe_hooks.ifd_done(IFR_DELETE, ifd, 0);
		udpt_stats.ifd_deleted++;
		tun_ifd_free(ifd, reinterpret_cast<struct ud_ifd *>(ifd)->pfe_index);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// An add through this hook ends in EINVAL, because there is no place to return a new device.
int ud_ifdconfig(struct ifd_t *ifd, int op, void *req) { return ud_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

// On add and change the kernel's unit is handled first and the engines, if the device has their
// context, second. On delete the engines go first, while the unit they refer to still exists.
int ud_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (arg == nullptr || arg->lreq == nullptr || ifd == nullptr)
			return EINVAL;
		if (int e = unit_add(ifd, arg); e != 0)
			return e;
		// The engines' record, queue counters and configuration TLVs of
		// the unit: refused, the unit goes again.
		if (arg->result != nullptr && tun_pfe_has_ctx(ifd))
			if (int e = tun_pfe_hooks.iflconfig(arg->result, op, arg); e != 0) {
				(void)tun_pfe_hooks.iflconfig(arg->result, IFR_DELETE, arg);
				(void)unit_delete(ud_unit(arg->result));
				// The unit has just been freed, so the caller must not be left with a pointer to
				// it.
				arg->result = nullptr;
				return e;
			}
		return 0;
	case IFR_CHANGE: {
		if (arg == nullptr || arg->lreq == nullptr || ud_unit(ifl) == nullptr)
			return EINVAL;
		struct ifd_t *dev = ifd != nullptr ? ifd : ifl->ifl_dev;
		int e = unit_change(dev, ud_unit(ifl), arg);
		return e == 0 && tun_pfe_has_ctx(dev) ? tun_pfe_hooks.iflconfig(ifl, op, arg) : e;
	}
	case IFR_DELETE:
		if (ud_unit(ifl) == nullptr)
			return EINVAL;
		if (tun_pfe_has_ctx(ifl->ifl_dev))
			(void)tun_pfe_hooks.iflconfig(ifl, op, arg);
		return unit_delete(ud_unit(ifl));
	default:
		log(LOG_ERR, "%s() (%s, %d): ifl_linktype %u, invalid op %d\n", "ud_iflconfig", "sys/net/if_udsubr", 1025,
		    ifl != nullptr ? (unsigned)ifl->ifl_linktype : 0u, op);
		return EOPNOTSUPP;
	}
}

int ud_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An add has no family yet, so the unit and the address family come from the request; with an
	// existing family its own values win over those in the request.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct udif *u = ud_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (af != AF_INET_FAMILY) {
		udpt_errors.not_inet++;
		return EPROTONOSUPPORT;
	}
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->freq != nullptr ? family_add(u, arg) : EINVAL;
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(iff, arg) : EINVAL;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		family_delete(iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Called by destination tracking. The MTU argument counts only when the state is up; while down or
// looped the unit keeps its old path and link MTU, and just the flags move.
void ud_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state)
{
	auto *u = reinterpret_cast<struct udif *>(rec->iftun_ifl);
	const uint8_t was = u->down;
	u->down = (uint8_t)state;
	uint32_t bits = 0, want = 0;
	if (state != IFTUN_UP) {
		want = state == IFTUN_LOOPED ? IFL_F_LOOPED : IFL_F_TUN_DOWN;
	} else if (mtu != u->path_mtu || was != IFTUN_UP) {
		// coming up, the link MTU the unit kept while down is recomputed
		// even when the path MTU did not move
		u->path_mtu = mtu;
		bits |= ud_set_mtu(u);
		if (bits != 0)
			for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
				iff_kern_change(f);
	}
	// Down and looped exclude each other, so both are cleared before the wanted one is set: flags
	// 0x11 become 0x18 when a down unit turns out to be looped. A repeated report of the same
	// state raises no notification.
	if ((u->ifl.ifl_flags & (IFL_F_TUN_DOWN | IFL_F_LOOPED)) != want) {
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~(IFL_F_TUN_DOWN | IFL_F_LOOPED)) | want;
		bits |= 0x1;
	}
	if (bits != 0)
		ifl_kern_change(&u->ifl, bits);
}

// Returns 0x8 if the link MTU moved, for the caller to pass on in its own notification. The
// families are visited even when it did not, and those whose MTU was replaced are announced here.
uint32_t ud_set_mtu(struct udif *u)
{
	uint32_t m = u->path_mtu < u->cfg_mtu ? u->path_mtu : u->cfg_mtu;
	// A path MTU of 1500 is used as it is, while 50 is raised to 98, leaving 68 for the family.
	m = m < UD_MTU_MIN ? UD_MTU_MIN : m > UD_MTU_MAX ? UD_MTU_MAX : m;
	uint32_t bits = 0;
	if (m != u->link_mtu) {
		u->link_mtu = m;
		ud_debug("%s: Setting ifl_linkmtu to %d ifl_index %d\n", "ud_set_mtu", (int)m, (int)u->ifl.ifl_index);
		bits |= 0x8;
	}
	for (struct iff_t *f = u->ifl.ifl_family; f != nullptr; f = f->iff_next)
		if (ud_set_iff_mtu(f) == 0)
			iff_change(f);
	return bits;
}

int ud_set_iff_mtu(struct iff_t *iff)
{
	struct udif *u = iff != nullptr ? ud_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr)
		return EINVAL;
	// The "no MTU" mark is passed through unreduced, because subtracting from it would give a
	// number that looks like a real MTU. Otherwise a link MTU of 1500 gives 1500 - 30 = 1470.
	const uint32_t mtu = u->link_mtu == IFTUN_NO_MTU ? IFTUN_NO_MTU : u->link_mtu - u->encap_len;
	if (debug_udpt_tun)
		log(LOG_ERR, "%s: mtu %d, iff_mtu %d link_mtu %d\n", "ud_set_iff_mtu", (int)mtu, (int)iff->iff_mtu,
		    (int)u->link_mtu);
	if (mtu == iff->iff_mtu)
		return -1;
	iff->iff_mtu = mtu;
	ud_debug("%s: Setting iff MTU to %d ifl_index %d\n", "ud_set_iff_mtu", (int)mtu, (int)u->ifl.ifl_index);
	return 0;
}

// ---- the decapsulation route

namespace {

void key_of(const struct udif *u, struct ud_decap_key *k)
{
	memcpy(k->local, u->hdr + 12, 4);
	memcpy(k->remote, u->hdr + 16, 4);
	k->proto = IPPROTO_UDP;
	memcpy(&k->rport, &udp_of(u)->uh_dport, 2);
	memcpy(&k->lport, &udp_of(u)->uh_sport, 2);
}

// The local unit's IPv4 family of a table (the unit numbered by its id).
struct iff_t *local_inet(uint16_t rtbid)
{
	struct ifl_t *lu = ifl_local_find(rtbid);
	return lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
}

// Bit 0x1 takes precedence: private flags 0x201 give 1, not 2.
int nh_scope(const struct udif *u)
{
	return (u->ifl.ifl_priv_flags & 0x1) ? 1 : (u->ifl.ifl_priv_flags & 0x200) ? 2 : 0;
}

} // namespace

// Installs the 104-bit route for the unit's key, or returns 0 at once if the same route is already
// in the same table. When replacing a route, the new one is added before the old one is removed,
// and the next hop is carried over.
int ud_decaps_add_5tuple_route(struct rtb *rtb, struct udif *u)
{
	if (rtb == nullptr || u == nullptr || u->hdr == nullptr)
		return ENOMEM;
	struct ud_decap_key key;
	key_of(u, &key);
	char a[16], b[16];
	ud_debug("%s: dst %s, src %s ", "ud_decaps_add_5tuple_route", ip_text(key.local, a, sizeof(a)),
	    ip_text(key.remote, b, sizeof(b)));
	ud_debug("dport %d ", be16dec(&key.rport));
	ud_debug("sport %d\n", be16dec(&key.lport));
	struct rtentry *old = u->decap_rt;
	if (old != nullptr && u->dst_rtb == rtb && old->rt_plen == UD_DECAP_KEY_BITS &&
	    memcmp(rt_key(old), &key, sizeof(key)) == 0)
		return 0;
	struct rnh_t *nh = old != nullptr ? old->rt_nh : nullptr;
	// Records whether this call created the next hop, and so whether a failed rt_add must release
	// it. A reused one still belongs to the old route.
	const bool made = nh == nullptr;
	if (made) {
		uint32_t index = 0;
		if (int e = tun_addi_nh_index(IF_OBJ_IFL, 4, 3, "ud_decaps_add_5tuple_route",
			 "addi && current_rtcb->rtcb_type == 6", &index))
			return e;
		if (int e = tun_nh_alloc(sizeof(struct rnh_t), index, nh_scope(u), &u->ifl, "ud_decaps_add_5tuple_route", &nh))
			return e;
		nh->rnh_type = IN_NH_LOCAL;
		nh->rnh_flags = RNH_F_LOCAL;
		// This function pointer also serves as the mark by which decap_match recognises a tunnel
		// route.
		nh->rnh_output = ud_nhinput;
		nh->rnh_iff = local_inet(rtb->rtb_id);
		nh->rnh_af = AF_INET_FAMILY;
		nh->rnh_rtb_index = rtb->rtb_id;
		nh->rnh_ifl_index = u->ifl.ifl_index;
		// A next hop that never got attached is freed with rnh_free; once attached, it has to go
		// through tun_nh_release.
		if (rnh_attach(nh) != 0) {
			rnh_free(nh);
			return ENOMEM;
		}
		// This reference belongs to the new next hop and is dropped together with it, below on
		// failure or later in ud_decaps_delete.
		table_ref(rtb, 1);
		ud_debug("%s: Allocated rnh idx %d for long route\n", "ud_decaps_add_5tuple_route", (int)nh->rnh_index);
	}
	struct rtentry *rt = rt_add(rtb, UD_DECAP_KEY_BITS, reinterpret_cast<const uint8_t *>(&key), 0, RTT_IFDEST,
	    u->ifl.ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		log(LOG_ERR, "%s: route add failed!!\n", "ud_decaps_add_5tuple_route");
		if (made) {
			tun_nh_release(nh);
			table_ref(rtb, -1);
		}
		return ENOMEM;
	}
	ud_debug("%s: %s.%d, Added long route, ifl index %d\n", "ud_decaps_add_5tuple_route",
	    u->ifl.ifl_dev != nullptr ? u->ifl.ifl_dev->ifd_name : "NONE", (int)u->ifl.ifl_subunit, (int)u->ifl.ifl_index);
	nh->rnh_rt = rt;
	u->decap_rt = rt;
	// Must run before dst_rtb is overwritten, since the old route is still in the table that field
	// names.
	if (old != nullptr)
		rt_delete(u->dst_rtb, old);
	u->dst_rtb = rtb;
	return 0;
}

void ud_decaps_delete(struct udif *u)
{
	if (u->decap_rt == nullptr)
		return;
	// The next hop is read first because the route may not be touched after rt_delete. It is
	// released only when no route leads to it.
	struct rnh_t *nh = u->decap_rt->rt_nh;
	rt_delete(u->dst_rtb, u->decap_rt);
	tun_nh_release(nh);
	table_ref(u->dst_rtb, -1);
	u->decap_rt = nullptr;
}

// ---- packets

int ud_nhinput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	ud_debug("%s: Received packet on ud nh, otype %d  ", "ud_nhinput", nh != nullptr ? nh->rnh_type : -1);
	ud_debug("rnhidx from mbuf is %d rcv idx is %d\n", (int)ip_nhidx(m), (int)m->m_pkthdr.rcvidx);
	const int e = ip_input(nh, m, 0);
	if (e != 0)
		log(LOG_ERR, "%s: ip_input() returned err %d\n", "ud_nhinput", e);
	return e;
}

namespace {

// The next hop of the decapsulation route a UDP packet's 5-tuple names in
// the family's table, or null.
struct rnh_t *decap_match(struct iff_t *fam, struct mbuf *m, int hlen)
{
	struct rtb *rtb = fam != nullptr ? ipv4_table(fam->iff_rtbid) : nullptr;
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return nullptr;
	uint8_t h[20];
	uint8_t ports[4];
	// The bytes are copied out because the headers may be spread over several mbufs. The ports are
	// taken at hlen rather than at 20, which allows for IPv4 options in the received packet.
	if (m_copydata_nopanic(m, 0, 20, h) != 0 || h[9] != IPPROTO_UDP || m_copydata_nopanic(m, hlen, 4, ports) != 0)
		return nullptr;
	struct ud_decap_key k;
	memcpy(k.local, h + 16, 4);
	memcpy(k.remote, h + 12, 4);
	k.proto = IPPROTO_UDP;
	memcpy(&k.rport, ports, 2);
	memcpy(&k.lport, ports + 2, 2);
	// Several routes can share one key, so the chain is walked until an interface route with this
	// file's own input function turns up.
	for (struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, UD_DECAP_KEY_BITS, reinterpret_cast<const uint8_t *>(&k), 0, 0,
		 0, 0);
	     rt != nullptr; rt = rt->rt_next)
		if (rt->rt_type == RTT_IFDEST && rt->rt_nh != nullptr && rt->rt_nh->rnh_output == ud_nhinput)
			return rt->rt_nh;
	return nullptr;
}

} // namespace

// Counts and checks a packet, then gives it to the tunnel's next hop or to IPv4 input. Packets
// that fail the checks made here are freed before returning, so the caller must not use the mbuf
// afterwards.
int ud_l2input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	struct udif *u = ud_unit(ifl);
	if (u == nullptr) {
		ipstat.c[IPS_NOFAMILY]++;
		m_freem(m);
		return 0;
	}
	int hlen = 0;
	// The check receives the address of m and can leave it null, in which case nothing remains to
	// be done or freed here.
	if (int e = tun_l2_check(&m, &hlen); e != 0 || m == nullptr)
		return e;
	// Counted before the length and family checks, so packets dropped by those are included in the
	// input totals.
	u->stats.in_bytes += (uint32_t)m->m_pkthdr.len;
	u->stats.in_pkts++;
	// With a 20-byte IPv4 header at least 28 bytes are needed; anything shorter has no complete
	// UDP header.
	if (m->m_pkthdr.len < hlen + (int)sizeof(struct ud_udphdr)) {
		dev_of(u->ifl.ifl_dev)->ierr_len++;
		m_freem(m);
		return EMSGSIZE;
	}
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	ud_debug("%s: rcvidx is %d\n", "ud_l2input", (int)m->m_pkthdr.rcvidx);
	if (iff_find(&u->ifl, AF_INET_FAMILY) == nullptr) {
		u->stats.unhandled++;
		m_freem(m);
		return EAFNOSUPPORT;
	}
	// The table lookup of IPv4 input stops at 32 bits: the tunnel's own
	// packets are matched against the 5-tuple routes here.
	if (struct rnh_t *nh = decap_match(iff_find(&u->ifl, AF_INET_FAMILY), m, hlen)) {
		// The index is recorded in the packet before the handover, and ud_nhinput reads it back
		// for its debug message.
		ip_nhidx_set(m, nh->rnh_index);
		(void)nh->rnh_output(nh, m, 0);
		return 0;
	}
	ud_debug("%s: Calling ip_recv_input\n", "ud_l2input");
	(void)ip_recv_input(m);
	return 0;
}
