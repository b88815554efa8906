// MPLS on aggregated tunnel-services units: the family on unit 0 with its
// one unnumbered label next hop, which discards on the routing engine (the
// services cards label and forward).
#include "sys/nettag/tag.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_ats.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_ats.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

// Twelve zero address bytes and the label ether type.
const uint8_t tag_ats_rewrite_bytes[ATS_REWRITE_LEN] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x47 };

int tag_ats_nhrequest(struct iff_t *iff, void *a, uint32_t)
{
	return ats_nhrequest("tag_ats_nhrequest", "tag_ats_unnum_nexthop", iff, a);
}
int tag_ats_nhfree(struct iff_t *, void *nh, uint32_t) { return ats_nhfree("tag_ats_nhfree", nh); }
int tag_ats_getrewrite(struct iff_t *, void *a, uint32_t kind)
{
	return ats_getrewrite("tag_ats_getrewrite", a, kind, tag_ats_rewrite_bytes);
}

void tag_ats_sysinit(void *) { ats_tag_iffconfig = tag_ats_iffconfig; }

} // namespace

constinit const struct iff_procs_t tag_ats_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, tag_ats_nhrequest }, { IFFP_NHFREE, tag_ats_nhfree }, { IFFP_GETREWRITE, tag_ats_getrewrite },
	{ IFFP_GET_MAX_LABELS, tag_ats_get_max_labels },
});

int tag_ats_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || result == nullptr)
			return EINVAL;
		*result = nullptr;
		int e = 0;
		struct iff_t *f = ats_family_alloc(ifl, mtu, &e);
		if (f == nullptr)
			return e;
		if ((e = tag_common_media_alloc(f, items, nitems)) != 0) {
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_procs = &tag_ats_procs;
		f->iff_flags = iff_flags_settable(flags);
		f->iff_af = AF_MPLS_FAMILY;
		f->iff_rtbid = rtbid;
		if ((e = iff_attach(ifl, f)) != 0) {
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		if ((e = ats_family_attached("tag_ats_unnum_nexthop", f, ifl->ifl_index)) == 0)
			*result = f;
		return e;
	}
	case IFR_CHANGE:
		if (result != nullptr)
			*result = iff;
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		ats_family_delete("tag_ats_iffconfig", iff);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

SYSINIT(tag_ats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ats_sysinit, nullptr);

// ---- MPLS on services units: the family on unit 0 (or on any unit of a
// type-102 device) with its one unnumbered next hop and the service next
// hops of flag byte 5, and label next hops over the inet family's
// services next hops. All discard on the routing engine: the services
// cards label and forward.

#include "sys/net/if/if_pic.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/netinet/in_services.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/queue.h"

int tag_services_long_header;

namespace {

constexpr uint8_t SEL_UNNUM = 0, SEL_SERVICE = 5;
constexpr uint32_t SVC_UNIT_CTL = 0x3fff;
constexpr uint32_t RNHK_FAMILY = 0x8;
constexpr uint16_t RNHF_SERVICE = 0x4;
constexpr uint16_t DEV_SERVICES_ANY_UNIT = 102;

struct tag_services_nh {
	struct rnh_t nh;
	LIST_ENTRY(tag_services_nh) link;   // null le_prev: on no list
};
LIST_HEAD(tag_services_list, tag_services_nh);

struct tag_services_media {
	struct tag_ether_media common;
	struct rnh_t *single;
	struct tag_services_list list;
};

struct tag_services_media *svc_media(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs == &tag_services_procs
	    ? static_cast<struct tag_services_media *>(iff->iff_media)
	    : nullptr;
}

bool svc_replica() { return if_platform()->is_rep != 0; }

void svc_unlink(struct tag_services_nh *s)
{
	if (s->link.le_prev == nullptr)
		return;
	LIST_REMOVE(s, link);
	s->link.le_prev = nullptr;
}

bool svc_on_list(struct tag_services_media *md, const struct rnh_t *nh)
{
	struct tag_services_nh *s;
	LIST_FOREACH(s, &md->list, link)
		if (&s->nh == nh)
			return true;
	return false;
}

// Item 293 in a fresh media part.
int svc_media_alloc(struct iff_t *f, const void *items, uint32_t nitems)
{
	auto *md = static_cast<struct tag_services_media *>(malloc(sizeof(struct tag_services_media), M_IFFAMILY,
	    M_NOWAIT | M_ZERO));
	if (md == nullptr)
		return ENOMEM;
	md->common.max_labels = tag_max_labels_of(items, nitems);
	f->iff_media = md;
	return 0;
}

// The long form (12 bytes) on the platforms that select it for devices
// of types 102 and 53, else the short one (8 bytes).
int svc_header(const struct rnh_t *nh, const struct ifl_t *ifl, uint8_t *b)
{
	struct rnh_service_cookie_info ci = {};
	rnh_service_get_cookie_info(nh, &ci);
	const uint32_t cookie = ci.cookie & 0x0fffffffu;
	const struct ifd_t *d = ifl->ifl_dev;
	const uint16_t dt = d != nullptr ? d->ifd_media.ifm_type : 0;
	memset(b, 0, 24);
	b[0] = 0x40;
	if (tag_services_long_header == 1 && (dt == 102 || dt == 53)) {
		b[1] = 0x03;
		b[2] = cookie != 0 ? 0x28 : 0x2c;
		b[3] = 0x04;
		b[5] = 0x10;
		be32enc(b + 8, cookie != 0 ? cookie : ifl->ifl_subunit);
		return 12;
	}
	static constexpr uint16_t plain[] = { 678, 679, 680, 724, 2571, 2572, 2573 };
	const uint16_t pt = d != nullptr && d->ifd_pic != nullptr ? d->ifd_pic->pic_type_id : 0;
	uint8_t sel = 0x60;
	for (uint16_t t : plain)
		if (t == pt)
			sel = 0;
	if (dt == 72)
		sel = 0x20;
	b[1] = (uint8_t)(0x02 + sel);
	if (cookie != 0) {
		be16enc(b + 2, (uint16_t)cookie);
	} else {
		be16enc(b + 2, (uint16_t)ifl->ifl_subunit);
		b[5] = 0x40;
	}
	return 8;
}

} // namespace

int tag_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != RNH_UNICAST)
		return EOPNOTSUPP;
	if (a->selector != SEL_UNNUM && a->selector != SEL_SERVICE)
		return EINVAL;
	struct tag_services_media *md = svc_media(iff);
	if (md == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_subunit == SVC_UNIT_CTL)
		return EOPNOTSUPP;
	if (a->selector == SEL_UNNUM && md->single != nullptr) {
		*a->out = md->single;
		return 0;
	}
	// a replica takes the master's index, which the request carries
	if (svc_replica() && a->index == 0)
		return EINVAL;
	auto *s = reinterpret_cast<struct tag_services_nh *>(
	    rnh_alloc2(sizeof(struct tag_services_nh), a->index, in_nh_scope(iff, 0)));
	if (s == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &s->nh;
	nh->rnh_output = discard_output;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	if (a->selector == SEL_UNNUM)
		nh->rnh_kflags |= RNHK_FAMILY;
	else
		nh->rnh_flags |= RNHF_SERVICE;
	if (int e = rnh_attach(nh); e != 0) {
		rnh_free(nh);
		return e;
	}
	if (a->selector == SEL_UNNUM) {
		md->single = nh;
	} else {
		LIST_INSERT_HEAD(&md->list, s, link);
	}
	*a->out = nh;
	return 0;
}

int tag_services_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	if (rnh_has_valid_tag(nh)) {
		tag_nhfree1(nh);
		return 0;
	}
	if (struct tag_services_media *md = svc_media(nh->rnh_iff)) {
		if (md->single == nh)
			md->single = nullptr;
		if (svc_on_list(md, nh))
			svc_unlink(reinterpret_cast<struct tag_services_nh *>(nh));
	}
	rnh_detach(nh);
	return 0;
}

// Kind 2: the services header the card reads the next hop's service from.
int tag_services_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (kind != 2 || a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr ||
	    a->nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	uint8_t b[24];
	const int n = svc_header(a->nh, a->nh->rnh_iff->iff_ifl, b);
	if (a->buf != nullptr)
		memcpy(a->buf, b, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int tag_services_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_ats_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_services_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }
int tag_ats_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

constinit const struct iff_procs_t tag_services_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, tag_services_unnum_nexthop }, { IFFP_NHFREE, tag_services_nhfree },
	{ IFFP_GETREWRITE, tag_services_getrewrite }, { IFFP_GET_MAX_LABELS, tag_services_get_max_labels },
});

int tag_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	if (arg != nullptr)
		arg->result = op == IFR_CHANGE ? iff : nullptr;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		if (r->af != AF_MPLS_FAMILY)
			return EPROTONOSUPPORT;
		const uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
		if (ifl->ifl_subunit != 0 &&
		    (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_type != DEV_SERVICES_ANY_UNIT))
			return EOPNOTSUPP;
		if ((r->mtu >= 1 && r->mtu <= 63) || r->mtu > dev)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		if (int e = svc_media_alloc(f, r->items, r->nitems)) {
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_procs = &tag_services_procs;
		f->iff_mtu = r->mtu != 0 ? r->mtu : dev;
		f->iff_flags = r->iff_flags & tag_iff_flag_mask();
		f->iff_af = AF_MPLS_FAMILY;
		f->iff_rtbid = r->rtbid;
		if (int e = iff_attach(ifl, f)) {
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		struct rnh_t *nh = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.selector = SEL_UNNUM;
		a.out = &nh;
		arg->result = f;
		return tag_services_unnum_nexthop(f, &a, 0);
	}
	case IFR_CHANGE:
		return 0;
	case IFR_DELETE: {
		struct tag_services_media *md = svc_media(iff);
		if (md == nullptr)
			return EINVAL;
		tag_iff_nhdelete(iff);
		if (struct rnh_t *nh = md->single) {
			md->single = nullptr;
			rnh_detach(nh);
		}
		// the service next hops live on until their last reference
		while (struct tag_services_nh *s = LIST_FIRST(&md->list)) {
			svc_unlink(s);
			rnh_detach(&s->nh);
		}
		iff_remove(iff);
		iff_detach(iff);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

namespace {

struct __attribute__((packed)) services_label_part {
	uint8_t gw[28];                   // sockaddr_in
};

} // namespace

// A label next hop over a services next hop, keyed by the gateway's first
// word (or 0 without one).
int tag_services_nhalloc(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	const uint32_t key = gw != nullptr ? be32dec(gw) : 0;
	if (int e = tag_nhalloc(ip, t, 0, 0, TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct services_label_part), &old_nh,
		    &new_nh, nullptr, key)) {
		log(LOG_ERR, "%s %u\n", "tag_services_nhalloc", 642u);
		return e;
	}
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = discard_output;
	auto *p = reinterpret_cast<struct services_label_part *>(reinterpret_cast<uint8_t *>(new_nh) + TAG_NH_SIZE);
	return tag_label_nh_publish_addr(new_nh, p->gw, gw, false, out);
}

int tag_services_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh == nullptr || a->tag == nullptr)
		return EINVAL;
	const auto *t = reinterpret_cast<const struct tagt *>(a->tag);
	if (int e = tag_valid_pe_ce_op(t))
		return e;
	if (a->nh->rnh_type != RNH_UNICAST || rnh_has_valid_tag(a->nh) || (a->plen != 0 && a->plen != 32))
		return EINVAL;
	return tag_services_nhalloc(a->nh, t, a->plen != 0 ? a->addr : nullptr, a->out);
}

int tag_services_nhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (ip == nullptr || tag == nullptr)
		return EINVAL;
	if (ip->rnh_type != RNH_UNICAST || rnh_has_valid_tag(ip)) {
		log(LOG_ERR, "%s %u\n", "tag_services_nhrequest", 686u);
		return EINVAL;
	}
	if (int e = tag_services_nhalloc(ip, reinterpret_cast<const struct tagt *>(tag), nullptr, out))
		return e;
	(*out)->rnh_flags |= RNHF_SERVICE;
	return 0;
}

namespace {

int svc_hook_nhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	return tag_services_nhrequest(nullptr, ip, out, tag);
}

// The services device reaches this family through its hooks: the device
// code may not include the label layer.
void tag_services_sysinit(void *)
{
	services_tag_hooks.tag_iffconfig = tag_services_iffconfig;
	services_tag_hooks.tag_nhresolve = tag_services_nhresolve;
	services_tag_hooks.tag_nhrequest = svc_hook_nhrequest;
	services_tag_hooks.tag_nhfree = tag_nhfree1;
	services_tag_hooks.tag_iff_nhdelete = tag_iff_nhdelete;
	services_tag_hooks.tag_iffinfo = tag_services_iffinfo;
}

} // namespace

SYSINIT(tag_services, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_services_sysinit, nullptr);
