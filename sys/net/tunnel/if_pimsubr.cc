// PIM decapsulation units and their families: the unit tree by unit
// number, the cookies, the copy of the request's link-level address, the
// one decapsulation next hop per unit that the first family makes, and the
// unit's list of decapsulation routes, which a family delete removes.
#include "sys/net/tunnel/if_pimd.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_RTDATA);

namespace {

constexpr uint32_t IFL_F_P2P = 0x10, IFL_F_COOKIES_HERE = 0x4000;
constexpr uint32_t IFL_FLAGS_MASK = 0xf99fadc6, IFL_FLAGS_MASK_REP = 0xf9ffbdcf;
constexpr uint8_t PIMD_LINKTYPE2 = 24, IFT_SPECIAL_TYPE = 108;
constexpr uint16_t RNH_F_LOCAL = 8;
constexpr uint8_t AF_INET6_NUM = 28;

uint32_t flags_mask() { return tun_is_replica() ? IFL_FLAGS_MASK_REP : IFL_FLAGS_MASK; }

struct pimd_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct pimd_ifd *>(ifd); }

// The decapsulation next hop's back pointer to its unit.
struct pimd_nh {
	struct rnh_t nh;
	struct pimd_ifl *owner;
};

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const uint8_t *sa = lr->lladdr;
	// the data begin with a socket address: its family is the second byte
	if (sa == nullptr || sa[0] < 14 || (uint32_t)12 + sa[9] + 2 > sa[0])
		return EINVAL;
	const uint8_t af = sa[12 + sa[9] + 1];
	if (af != AF_INET_FAMILY && af != AF_INET6_NUM)
		return EPROTONOSUPPORT;
	const uint16_t key = (uint16_t)lr->unit;
	if (patricia_get(&dev_of(ifd)->units, sizeof(key), &key) != nullptr)
		return EADDRINUSE;
	auto *u = static_cast<struct pimd_ifl *>(malloc(sizeof(struct pimd_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	u->lladdr = static_cast<uint8_t *>(malloc(sa[0], M_IFLOGICAL, M_NOWAIT));
	if (u->lladdr == nullptr) {
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	memcpy(u->lladdr, sa, sa[0]);
	struct ifl_t *ifl = &u->ifl;
	// the unit's address: its messages carry it, a backup's add needs it
	ifl->ifl_vtag = u->lladdr;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_flags = (lr->ifl_flags & flags_mask()) | IFL_F_P2P;
	ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
	ifl->ifl_linktype = af == AF_INET_FAMILY ? IFL_LT_PIMD : IFL_LT_PIMD6;
	ifl->ifl_encaps = PIMD_LINKTYPE2;
	ifl->ifl_dev = ifd;
	u->rt_tail = &u->rt_head;
	u->unit_key = key;
	u->tun.iftun_ifl = ifl;
	u->tun.iftun_cookie_base = ifd->ifd_media.ifm_type == IFT_SPECIAL_TYPE ? 0x400 : 0;
	if (tun_is_replica())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= IFL_F_COOKIES_HERE;
	int err = if_tunnel_cookie_get(&u->tun, dev_of(ifd)->pfe_index);
	bool cookies = err == 0;
	if (err == 0 && (err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) == 0) {
		patricia_node_init_length(&u->node, sizeof(key));
		if (patricia_add(&dev_of(ifd)->units, &u->node)) {
			arg->result = ifl;
			return 0;
		}
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		err = EADDRINUSE;
	}
	if (cookies)
		tun_cookies_back(ifl, &u->tun);
	free(u->lladdr, M_IFLOGICAL);
	free(u, M_IFLOGICAL);
	return err > 0 ? err : ENOMEM;
}

int unit_change(struct ifd_t *ifd, struct pimd_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	const uint32_t mask = flags_mask();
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

int unit_delete(struct ifd_t *ifd, struct pimd_ifl *u)
{
	// a unit goes after its families: they point at it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	if (patricia_node_in_tree(&u->node))
		(void)patricia_delete(&dev_of(ifd)->units, &u->node);
	if_tunnel_cookie_free(&u->tun);
	pimd_remove_rts(u);
	tun_nh_release(u->decap_nh);
	u->decap_nh = nullptr;
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u->lladdr, M_IFLOGICAL);
	free(u, M_IFLOGICAL);
	return 0;
}


int make_nh(struct pimd_ifl *u, struct iff_t *f)
{
	uint32_t index = 0;
	if (int e = tun_addi_nh_index(IF_OBJ_IFF, PIMD_OBJ_FAMILY, PIMD_OBJ_DECAP, "pimd_iffconfig",
			 "addi && current_rtcb->rtcb_type == 7", &index))
		return e;
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct pimd_nh), index, tun_nh_class(&u->ifl), &u->ifl, "pimd_iffconfig", &nh))
		return e;
	nh->rnh_type = IN_NH_LOCAL;
	nh->rnh_flags = RNH_F_LOCAL;
	nh->rnh_output = f->iff_af == AF_INET_FAMILY ? pimd_nhinput_v4 : pimd_nhinput_v6;
	nh->rnh_iff = f;
	nh->rnh_af = f->iff_af;
	nh->rnh_rtb_index = f->iff_rtbid;
	nh->rnh_ifl_index = u->ifl.ifl_index;
	reinterpret_cast<struct pimd_nh *>(nh)->owner = u;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	u->decap_nh = nh;
	return 0;
}

int family_add(struct pimd_ifl *u, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = r->af == AF_INET_FAMILY ? &pimd_iffprocs_v4 : &pimd_iffprocs_v6;
	f->iff_flags = iff_flags_settable(r->iff_flags);
	f->iff_af = r->af;
	f->iff_rtbid = r->rtbid;
	f->iff_mtu = IFTUN_NO_MTU;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	if (int e = iff_attach(&u->ifl, f)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	if (u->decap_nh != nullptr) {
		log(LOG_ERR, "%s(): ifl_idx %d, pd decap nexthop already set\n", "pimd_iffconfig", (int)u->ifl.ifl_index);
	} else if (int e = make_nh(u, f)) {
		iff_remove(f);
		iff_detach(f);
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	arg->result = f;
	return 0;
}

int family_change(struct iff_t *f, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	const uint64_t old = f->iff_flags;
	f->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(f->iff_flags);
	int changed = 0;
	if (iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed) != 0)
		return 0;
	if (old != f->iff_flags || changed)
		iff_change(f);
	arg->result = f;
	return 0;
}

void family_delete(struct pimd_ifl *u, struct iff_t *f)
{
	// one next hop serves both families: either going takes every route
	pimd_remove_rts(u);
	if (u->decap_nh != nullptr) {
		tun_nh_release(u->decap_nh);
		u->decap_nh = nullptr;
	} else {
		log(LOG_ERR, "%s(): iff_delete for ifl_idx %d; pd decap nh not initialized\n", "pimd_iffconfig",
		    (int)u->ifl.ifl_index);
	}
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

} // namespace

void pimd_remove_rts(struct pimd_ifl *u) { pimd_rts_drop(&u->rt_head, &u->rt_tail, "pimd_remove_rt: rtb is NULL\n"); }

void pimd_rts_drop(struct pimd_rt **head, struct pimd_rt ***tail, const char *missing)
{
	while (struct pimd_rt *r = *head) {
		*head = r->next;
		if (r->next != nullptr)
			r->next->prev = head;
		else
			*tail = head;
		struct rtb *rtb = rt_table_get(r->af, r->rtbid);
		if (rtb == nullptr)
			panic("%s", missing);
		if (struct rtentry *rt = r->q.rq_rt) {
			rt->rt_qual = nullptr;
			rt_delete(rtb, rt);
		}
		free(r, M_RTDATA);
	}
}

int pimd_rt_request(struct rt_iff_route_args *a, uint8_t af, struct rnh_t *nh, struct pimd_rt ***tail, bool announce)
{
	if (a->op < 1 || a->op > 3)
		return EOPNOTSUPP;
	struct rtb *rtb = a->rtb;
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, a->plen, a->prefix, RTT_IFDEST, a->ifl_index, PIMD_RT_KIND, 0);
	if (a->out != nullptr)
		*a->out = nullptr;
	if (a->op == 3) {
		if (rt == nullptr || rt->rt_qual == nullptr)
			return EADDRNOTAVAIL;
		auto *r = reinterpret_cast<struct pimd_rt *>(rt->rt_qual.get());
		*r->prev = r->next;
		if (r->next != nullptr)
			r->next->prev = r->prev;
		else
			*tail = r->prev;
		rt->rt_qual = nullptr;
		rt_delete(rtb, rt);
		free(r, M_RTDATA);
		return 0;
	}
	if (rt != nullptr) {
		if (a->op == 1)
			return EEXIST;
		if (a->out != nullptr)
			*a->out = rt;
		return 0;
	}
	if (nh == nullptr)
		return ENOENT;
	auto *r = static_cast<struct pimd_rt *>(malloc(sizeof(struct pimd_rt), M_RTDATA, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	r->q.rq_key1 = PIMD_RT_KIND;
	r->af = af;
	r->rtbid = rtb->rtb_id;
	rt = rt_add(rtb, a->plen, a->prefix, 0, RTT_IFDEST, a->ifl_index, 0, nh, &r->q);
	if (rt == nullptr) {
		free(r, M_RTDATA);
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	if (announce) {
		(void)rnh_rts_hooks.ifstate_change(nh, ~0u, 0);
		// a new route, not one moved from another
		rt_rts_hooks.rt_ifstate_change(rt, rt, 0);
	}
	r->prev = *tail;
	**tail = r;
	*tail = &r->next;
	if (a->out != nullptr)
		*a->out = rt;
	return 0;
}

int pimd_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if (!tun_is_replica() && (op == IFR_ADD || op == IFR_CHANGE) && tun_req_has_cookies())
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		if (arg == nullptr || arg->lreq == nullptr || ifd == nullptr)
			return EINVAL;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (arg == nullptr || arg->lreq == nullptr || pimd_unit(ifl) == nullptr)
			return EINVAL;
		return unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, pimd_unit(ifl), arg);
	case IFR_DELETE:
		if (pimd_unit(ifl) == nullptr)
			return EINVAL;
		return unit_delete(ifd != nullptr ? ifd : ifl->ifl_dev, pimd_unit(ifl));
	default:
		return EOPNOTSUPP;
	}
}

int pimd_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct pimd_ifl *u = pimd_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (af != AF_INET_FAMILY && af != AF_INET6_NUM)
		return EPROTONOSUPPORT;
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->freq != nullptr ? family_add(u, arg) : EINVAL;
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(iff, arg) : EINVAL;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		family_delete(u, iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

uint32_t pimd_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	if (pimd_unit(ifl) == nullptr || op == IFR_DELETE)
		return 0;
	struct if_obj_entry e[2];
	const uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	if (buf == nullptr)
		return if_info_obj_index(nullptr, n, e, 0);
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)(room < 0xffff ? room : 0xffff), buf };
	return if_info_obj_index(&info, n, e, 0);
}

int pimd_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	struct pimd_ifl *u = pimd_unit(iff->iff_ifl);
	if (u == nullptr || u->decap_nh == nullptr)
		return 0;
	const struct if_obj_entry e = { PIMD_OBJ_FAMILY, PIMD_OBJ_DECAP, u->decap_nh->rnh_index };
	return tun_obj_index_item(b, &e, 1);
}
