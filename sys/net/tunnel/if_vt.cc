// VPN tunnel devices ("vt-", on a tunnel-services port) and their units:
// the cookies the master gives (a replica takes them from the request),
// the unit's interface next hop, the copy of its link address, the family
// next hops that discard what the host sends, and the rewrite the engines
// forward with.
#include "sys/net/tunnel/if_vt.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/net/media/if_ether.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

// Turns interface requests for VPN tunnel devices into units, families and next hops. A device
// request goes through vpn_tun_ifdconf to the shared tunnel code, which is given vt_attach to
// call; that step hangs the vpn_tun_* functions on the device, and later requests arrive through
// them. Adding a unit builds its next hop, obtains its two cookies and only then attaches it,
// while deletion requires the families to be gone. The VPLS part sits on the same units and
// answers with a pseudowire's next hop, a labelled one or the family's own base.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

// Marks a unit whose cookies were given by this kernel; on a replica unit_add does not set it and
// loads them from the request instead.
constexpr uint32_t IFL_F_COOKIES_HERE = 0x4000;
constexpr uint8_t IFT_TUNNEL = 131, IFT_SPECIAL_TYPE = 108;
constexpr uint8_t VT_MEDIA_KIND = 10, VT_MEDIA_LINK = 24;
constexpr uint8_t AF_INET6_NUM = 28;

struct vt_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct vt_ifd *>(ifd); }


// The first byte of sa is its length and counts itself: a value of 8 copies 8 bytes, that byte
// included. Null, a length of 0 or one above the 64-byte buffer leaves the earlier address in
// place. ifl_vtag then points into the unit, not into the request.
void keep_lladdr(struct vt_ifl *u, const uint8_t *sa)
{
	if (sa == nullptr || sa[0] == 0 || sa[0] > sizeof(u->vt_linkaddr_buf))
		return;
	memcpy(u->vt_linkaddr_buf, sa, sa[0]);
	u->ifl.ifl_vtag = u->vt_linkaddr_buf;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	auto *u = static_cast<struct vt_ifl *>(malloc(sizeof(struct vt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_flags = lr->ifl_flags;
	ifl->ifl_dev = ifd;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_index = lr->index;
	ifl->ifl_linktype = IFL_LT_VT;
	ifl->ifl_encaps = VT_ENCAPS;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_aux_id = lr->aux_id;
	uint32_t index = 0;
	if (int e = tun_addi_nh_index(IF_OBJ_IFL, 4, 3, "vpn_tun_iflconfig", "addi && current_rtcb->rtcb_type == 6", &index)) {
		free(u, M_IFLOGICAL);
		return e;
	}
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct rnh_t), index, tun_nh_class(ifl), ifl, "vpn_tun_iflconfig", &nh)) {
		free(u, M_IFLOGICAL);
		return e;
	}
	nh->rnh_ifl_index = ifl->ifl_index;
	nh->rnh_output = discard_output;
	// A next hop that never attached is released with rnh_free; the error path further down has to
	// use rnh_detach.
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	u->vt_nh = nh;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_encaps_ifl = ifl;
	// Relies on vt_attach having kept a type of 108 as it was: such a device gets base 0x400,
	// every other type gets 0. It has to be in place before tun goes to if_tunnel_cookie_get.
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL_TYPE ? 0x400 : 0;
	if (tun_is_replica())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= IFL_F_COOKIES_HERE;
	int err = if_tunnel_cookie_get(&u->tun, dev_of(ifd)->pfe_index);
	// Remembered apart from err, since ifl_attach overwrites err and the unwinding must still know
	// whether there are cookies to return.
	bool cookies = err == 0;
	if (err == 0) {
		u->vt_rewrite[0] = u->tun.iftun_decap_cookie;
		u->vt_rewrite[1] = u->tun.iftun_encap_cookie;
		u->vt_rewrite_len = 4;
		ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
		keep_lladdr(u, lr->lladdr);
		mnh_init(&u->vt_mnh);
		// Attaching comes last, so that the unit already has its cookies, address and multicast
		// list when it joins the device.
		err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0);
	}
	if (err == 0) {
		arg->result = ifl;
		return 0;
	}
	rnh_detach(nh);
	if (cookies)
		tun_cookies_back(ifl, &u->tun);
	free(u, M_IFLOGICAL);
	return err > 0 ? err : ENOMEM;
}

// Applies the SNMP index, the speed taken from the device and the link address. The first two each
// set a bit, and ifl_change runs only when one is set, so a request that repeats the present
// values announces nothing.
int unit_change(struct ifd_t *ifd, struct vt_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	if (tun_req_snmp(&u->ifl.ifl_snmp_id, lr->snmp_id))
		bits |= 0x20;
	if (ifd->ifd_media.ifm_speed != u->ifl.ifl_bandwidth) {
		u->ifl.ifl_bandwidth = ifd->ifd_media.ifm_speed;
		bits |= 0x40;
	}
	keep_lladdr(u, lr->lladdr);
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

// Refuses with EISCONN while a family is left, because families point back at the unit. ifl_vtag
// is cleared since it leads into memory about to be freed, and the unit is detached before its
// next hop goes and its memory is released.
int unit_delete(struct vt_ifl *u)
{
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	mnh_ifl_cleanup(&u->vt_mnh);
	if_tunnel_cookie_free(&u->tun);
	u->ifl.ifl_vtag = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	rnh_detach(u->vt_nh);
	free(u, M_IFLOGICAL);
	return 0;
}

int vt_ifdconfig(struct ifd_t *ifd, int op, void *req) { return vpn_tun_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

// Hangs the entry points on the device before ifd_attach, so that no request meets a device
// without them. ifd_iflconfig also serves as a mark: vpn_tun_iflinput compares it to recognise a
// vt device.
int vt_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	tun_ifd_name_flags(ifd, namelen, name, flags, speed);
	if (ifd->ifd_media.ifm_type != IFT_SPECIAL_TYPE)
		ifd->ifd_media.ifm_type = IFT_TUNNEL;
	ifd->ifd_media.ifm_kind = VT_MEDIA_KIND;
	ifd->ifd_media.ifm_link = VT_MEDIA_LINK;
	ifd->ifd_media.ifm_mode = VT_MEDIA_LINK;
	ifd->ifd_ifdconfig = vt_ifdconfig;
	ifd->ifd_iflconfig = vpn_tun_iflconfig;
	ifd->ifd_iffconfig = vpn_tun_iffconfig;
	ifd->ifd_iflinfo = vpn_tun_iflinfo;
	ifd->ifd_iflitems = tun_iflitems;
	ifd->ifd_input = vpn_tun_iflinput;
	ifd->ifd_iffinfo = vpn_tun_iffinfo;
	ifd->ifd_mnh_attach = vpn_tun_mnh_attach;
	return ifd_attach(ifd);
}

int vt_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return vpn_tun_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

void vt_register(void *)
{
	static struct ifd_add_entry ifd_vt_add;
	tun_ifd_add_register(&ifd_vt_add, "vt-", vt_ifd_add_req);
}

} // namespace

SYSINIT(if_vt_register, SI_SUB_PSEUDO, SI_ORDER_ANY, vt_register, nullptr);

int vpn_tun_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	return tun_ifdconf(ifd, op, namelen, name, varg, out, sizeof(struct vt_ifd), offsetof(struct vt_ifd, pfe_index),
	    vt_attach, nullptr);
}

int vpn_tun_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	// the cookies are the master's to give
	const bool rep = tun_is_replica();
	// A master refuses an add or change that brings cookies, and a replica refuses an add that
	// lacks them; a replica's change passes this check either way.
	if (op == IFR_ADD || op == IFR_CHANGE) {
		if (!rep && tun_req_has_cookies())
			return EINVAL;
		if (rep && op == IFR_ADD && !tun_req_has_cookies())
			return EINVAL;
	}
	// This range check lets the default case below stand for the delete, so a new operation
	// numbered inside the range would need its own case.
	if (op < IFR_ADD || op > IFR_DELETE)
		return EOPNOTSUPP;
	if (op != IFR_DELETE && (arg == nullptr || arg->lreq == nullptr))
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return vt_unit(ifl) != nullptr ? unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, vt_unit(ifl), arg) : EINVAL;
	default:
		return vt_unit(ifl) != nullptr ? unit_delete(vt_unit(ifl)) : EINVAL;
	}
}

// Routes a request by address family. An existing family supplies both the unit and the number;
// without one, as on an add, both come from the request. If no vt unit results, the answer is
// EINVAL.
int vpn_tun_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (vt_unit(ifl) == nullptr)
		return EINVAL;
	if (af == AF_INET_FAMILY)
		return in_vt_iffconfig(ifl, iff, op, varg);
	if (af == AF_INET6_NUM)
		return in6_vt_iffconfig(ifl, iff, op, varg);
	if (af == 37)
		return tun_tag_iffconfig(&vt_tag_hooks, ifl, iff, op, arg);
	if (af == AF_VPLS) {
		if (arg == nullptr)
			return EINVAL;
		// Starts as the present family, so a request that fails before writing its result still
		// reports the family there was.
		arg->result = iff;
		return vpls_vt_iffconfig(ifl, iff, op, arg->freq, &arg->result);
	}
	return EPROTONOSUPPORT;
}

const char *vpn_tun_strerror(int e)
{
	switch (e) {
#define ERRNO(name, number, text) \
	case number: return text;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	default: return "Unknown error";
	}
}

// ---- VPLS on vt units: the family faces a pseudowire; its next hop is the
// pseudowire's (the route watcher's), the base next hop discards.

namespace {

int vpls_vt_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return a != nullptr && a->out != nullptr
	    ? vpls_vt_nhrequest(iff, a->selector, a->index, a->tag, a->nh_flags, a->out)
	    : EINVAL;
}

int vpls_vt_slot_nhfree(struct iff_t *iff, void *nh, uint32_t)
{
	vpls_vt_nhfree(iff, static_cast<struct rnh_t *>(nh));
	return 0;
}

// Returns the full rewrite length even when the caller's buffer is smaller: with 4 bytes and a cap
// of 2, two are copied and 4 is returned. Without a buffer it only reports the length.
int vpls_vt_slot_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	const uint8_t *p = nullptr;
	const int n = vpn_tun_getrewrite(a->nh, (int)kind, &p);
	if (n > 0 && p != nullptr && a->buf != nullptr)
		memcpy(a->buf, p, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int vpls_vt_slot_stats(struct iff_t *iff, void *buf, uint32_t op) { return vpls_iff_generic_stats(iff, buf, op); }

} // namespace

constinit const struct iff_procs_t vpls_vt_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vpls_vt_slot_nhrequest }, { IFFP_NHFREE, vpls_vt_slot_nhfree },
	{ IFFP_GETREWRITE, vpls_vt_slot_getrewrite }, { IFFP_STATS, vpls_vt_slot_stats },
});

int vpls_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req, struct iff_t **out)
{
	switch (op) {
	case IFR_ADD: {
		if (req == nullptr || req->rtbid == 0)
			return EINVAL;
		if (ifl == nullptr || ifl->ifl_dev == nullptr)
			return EINVAL;
		// the pseudowire's end: an aux record of a virtual-Ethernet kind
		struct iff_req r = *req;
		r.iff_flags |= VPLS_IFF_VE;
		r.mtu = ifl->ifl_dev->ifd_media.ifm_mtu;
		struct iff_t *f = nullptr;
		if (int e = vpls_ether_iffconfig(ifl, nullptr, IFR_ADD, &r, &f))
			return e;
		// Set after the Ethernet code has made the family, so that next-hop and rewrite requests
		// come to the functions above.
		f->iff_procs = &vpls_vt_iffprocs;
		*out = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		// the attributes are taken as far as they go; the change stands
		struct iff_t *f = iff;
		if (req != nullptr)
			(void)vpls_ether_iffconfig(ifl, iff, IFR_CHANGE, req, &f);
		*out = iff;
		return 0;
	}
	case IFR_DELETE:
		// the label next hops over the family's own go first
		if (iff != nullptr && vt_tag_hooks.nhdelete != nullptr)
			vt_tag_hooks.nhdelete(iff);
		return vpls_ether_iffconfig(ifl, iff, IFR_DELETE, req, out);
	default:
		return EOPNOTSUPP;
	}
}

// Makes sure the family has its base next hop, then chooses the answer: the label layer's for a
// tag, the base itself on a replica, otherwise the pseudowire's. On a master the base stays with
// the family even when the result is ENOENT, and a later request finds it.
int vpls_vt_nhrequest(struct iff_t *iff, uint8_t addr_kind, uint32_t index, const uint8_t *tag, uint16_t flags,
    struct rnh_t **out)
{
	*out = nullptr;
	if (iff == nullptr || iff->iff_af != AF_VPLS || (addr_kind != 0 && addr_kind != 7))
		return EINVAL;
	if (iff->iff_nh == nullptr) {
		struct rnh_t *base = nullptr;
		// a labelled request's index is its label next hop's
		if (int e = vpn_tun_nh_alloc(iff, tag != nullptr ? 0 : index, RNH_UNICAST, 0, 0, &base)) {
			log(LOG_DEBUG, "%s(): error %s during NH creation\n", "vpls_vt_nhrequest", vpn_tun_strerror(e));
			return e;
		}
	}
	// a labelled next hop is the label layer's, over the family's own
	if (tag != nullptr)
		return vt_tag_hooks.nhrequest != nullptr ? vt_tag_hooks.nhrequest(iff->iff_nh, tag, flags, out) : EOPNOTSUPP;
	if (tun_is_replica()) {
		*out = iff->iff_nh;
		return 0;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	struct rnh_t *nh = nullptr;
	if (vpls_iff_get_interface_nh(ifl != nullptr ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr, &nh, nullptr) != 0 ||
	    nh == nullptr) {
		vpls_stat.c[vs_nh_noent]++;
		return ENOENT;
	}
	*out = nh;
	return 0;
}

// Sorts by who owns the next hop: a labelled one goes to the label layer, the family's base is
// released here, and any other, such as an unlabelled one of a pseudowire, is left alone.
void vpls_vt_nhfree(struct iff_t *iff, struct rnh_t *nh)
{
	if (iff == nullptr || nh == nullptr)
		return;
	if (rnh_has_valid_tag(nh)) {
		if (vt_tag_hooks.nhfree != nullptr)
			(void)vt_tag_hooks.nhfree(iff, nh);
		return;
	}
	if (iff->iff_nh == nh)
		rnh_iff_own_nh_release(iff);
}

// Makes the base next hop once. If the family has one already, it is returned before type is
// looked at, and the new request's index and flags have no effect.
int vpn_tun_nh_alloc(struct iff_t *iff, uint32_t index, uint8_t type, uint16_t value, uint32_t flags,
    struct rnh_t **out)
{
	*out = nullptr;
	if (iff == nullptr)
		return EINVAL;
	if (iff->iff_nh != nullptr) {
		*out = iff->iff_nh;
		return 0;
	}
	if (type != RNH_UNICAST)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct rnh_t), index, ifl != nullptr ? tun_nh_class(ifl) : 0, ifl,
		    "vpn_tun_nh_alloc", &nh))
		return e;
	nh->rnh_output = discard_output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_type = RNH_UNICAST;
	(void)value;   // no field of the kernel's copy holds it
	nh->rnh_flags |= (uint16_t)flags;
	struct rnh_t *kept = nullptr;
	if (int e = rnh_iff_own_nh_keep(iff, nh, &kept))
		return e;
	*out = iff->iff_nh;
	return 0;
}

// Follows the next hop to its family and unit, then writes the two host-order cookies big-endian:
// 0x0401 and 0x0402 become the bytes 04 01 04 02. With out null just the length is returned. All
// units share the buffer, so its bytes hold until the next call.
int vpn_tun_getrewrite(const struct rnh_t *nh, int mode, const uint8_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct vt_ifl *u = iff != nullptr ? vt_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr || mode != 2)
		return 0;
	static uint8_t buf[4];
	if (out != nullptr && u->vt_rewrite_len != 0) {
		be16enc(buf, u->vt_rewrite[0]);
		be16enc(buf + 2, u->vt_rewrite[1]);
		*out = buf;
	}
	return u->vt_rewrite_len;
}

uint32_t vpn_tun_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	struct vt_ifl *u = vt_unit(ifl);
	if (u == nullptr || op == IFR_DELETE)
		return 0;
	// One place is needed for the unit's next hop, so if_tunnel_iflinfo may fill at most two.
	struct if_obj_entry e[3];
	uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	if (u->vt_nh != nullptr)
		e[n++] = { 4, 3, u->vt_nh->rnh_index };
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	// The length field has 16 bits, so room is capped and not cut: 70000 becomes 65535, where a
	// bare cast would give 4464.
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

int vpn_tun_mnh_attach(struct ifl_t *ifl, void *, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	struct vt_ifl *u = vt_unit(ifl);
	return u != nullptr ? mnh_attach(&u->vt_mnh, ifl, new_nh, old_nh) : 0;
}

int vpn_tun_report_membership_change(struct ifl_t *ifl, int op)
{
	struct vt_ifl *u = vt_unit(ifl);
	return u != nullptr ? mnh_report_membership_change(ifl, &u->vt_mnh, op, 0) : 0;
}

// The unit comes from the index in the packet header, while rcv only names the device whose
// counter goes up. When tun_unit_frame_input returns true, the mbuf is no longer touched here;
// otherwise the frame is freed and 0 returned.
int vpn_tun_iflinput(struct ifl_t *rcv, struct mbuf *m)
{
	struct ifd_t *ifd = rcv != nullptr ? rcv->ifl_dev : nullptr;
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	int result;
	if (ifl != nullptr && tun_unit_frame_input(ifl, m, &result))
		return result;
	// The comparison proves the device is a vt_ifd before it is cast to reach in_drops.
	if (ifd != nullptr && ifd->ifd_iflconfig == vpn_tun_iflconfig)
		dev_of(ifd)->in_drops++;
	m_freem(m);
	return 0;
}

int vpn_tun_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	switch (iff->iff_af) {
	case AF_INET_FAMILY:
	case AF_INET6_FAMILY: {
		if (iff->iff_nh == nullptr)
			return 0;
		const struct if_obj_entry e = { VT_OBJ_FAMILY, VT_OBJ_FAMILY_NH, iff->iff_nh->rnh_index };
		return tun_obj_index_item(b, &e, 1);
	}
	case AF_MPLS_FAMILY:
		return ether_tag_iffinfo != nullptr ? ether_tag_iffinfo(op, iff, b) : 0;
	case AF_VPLS: {
		// the family keeps no hardware tokens here: kind 0, no token entries
		const struct if_obj_entry e = { VT_OBJ_FAMILY, VT_OBJ_TOKEN_KIND, 0 };
		if (int err = tun_obj_index_item(b, &e, 1))
			return err;
		return vpls_iff_get_tlvs(op, iff, b);
	}
	default:
		return 0;
	}
}
