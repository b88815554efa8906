// IPv6 next hops over labels: pops the provider-edge rule takes, over the
// inet6 next hop of Frame Relay and ATM units (with the link header the
// engines send with) and of point-to-point and tunnel units (the gateway
// alone). They send nothing themselves: the engines forward through them.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_frame.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_tag6.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"

namespace {

// The media parts behind the label part.
struct __attribute__((packed)) fr6_part {
	struct fr_rewrite rw;             // the inet6 family's, as it was made
	uint8_t gw[28];
};
static_assert(sizeof(struct fr_rewrite) == 16 && sizeof(struct fr6_part) == 44);

struct __attribute__((packed)) atm6_part {
	uint8_t rw[44];                   // the circuit's header and the inet6 encapsulation
	uint8_t rw_len;
	uint8_t pad;
	uint32_t vc_key;
	struct ifl_t *ifl;
	uint8_t gw[28];
};
static_assert(__builtin_offsetof(struct atm6_part, vc_key) == 46);

struct __attribute__((packed)) if6_part {
	uint8_t gw[28];
};

template <typename P> P *part_of(struct rnh_t *nh)
{
	return reinterpret_cast<P *>(reinterpret_cast<uint8_t *>(nh) + TAG_NH_SIZE);
}

// The label next hop of the key over ip, or a new one of size bytes of
// media part (new: *made true, left for the caller to fill and publish).
int v6_alloc(struct rnh_t *ip, const struct tagt *t, uint32_t size, struct rnh_t **out, bool *made)
{
	*made = false;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, t, 0, 0, TAG_NH_MIN_SIZE + size, &old_nh, &new_nh, nullptr, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = discard_output;
	*out = new_nh;
	*made = true;
	return 0;
}

bool v6_unicast(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_UNICAST && !rnh_has_valid_tag(nh) && nh->rnh_af == AF_INET6_FAMILY;
}

using v6_nhalloc_t = int (*)(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out);

// The label request first, then the next hop and the gateway's length
// (128 bits or none).
int v6_resolve(void *args, v6_nhalloc_t alloc)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->tag == nullptr)
		return EINVAL;
	const auto *t = reinterpret_cast<const struct tagt *>(a->tag);
	if (int e = tag_valid_pe_ce_op(t))
		return e;
	if (!v6_unicast(a->nh))
		return EINVAL;
	if ((a->plen != 128 && a->plen != 0) || (a->plen != 0 && a->addr == nullptr))
		return EINVAL;
	return alloc(a->nh, t, a->plen != 0 ? a->addr : nullptr, a->out);
}

// The next hop first, then the label request; no gateway.
int v6_request(struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag, v6_nhalloc_t alloc)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (!v6_unicast(nh) || tag == nullptr)
		return EINVAL;
	const auto *t = reinterpret_cast<const struct tagt *>(tag);
	if (int e = tag_valid_pe_ce_op(t))
		return e;
	return alloc(nh, t, nullptr, out);
}

} // namespace

// ---- Frame Relay: the inet6 family's DLCI header, copied when made.

int tag_frame_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	bool made = false;
	struct rnh_t *nh = nullptr;
	if (int e = v6_alloc(ip, t, (uint32_t)sizeof(struct fr6_part), &nh, &made); e != 0 || !made) {
		*out = nh;
		return e;
	}
	auto *p = part_of<struct fr6_part>(nh);
	const auto *fam = nh->rnh_iff != nullptr ? static_cast<const struct fr_iff *>(nh->rnh_iff->iff_media) : nullptr;
	if (fam != nullptr)
		p->rw = fam->rw;
	return tag_label_nh_publish_addr(nh, p->gw, gw, true, out);
}

int tag_frame_nhresolve_v6(struct iff_t *, void *args, uint32_t) { return v6_resolve(args, tag_frame_nhalloc_v6); }

int tag_frame_nhrequest_v6(void *, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag)
{
	return v6_request(nh, out, tag, tag_frame_nhalloc_v6);
}

const struct fr_rewrite *tag_frame_nh_rewrite_v6(const struct rnh_t *nh)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh) || nh->rnh_af != AF_INET6_FAMILY)
		return nullptr;
	return &part_of<struct fr6_part>(const_cast<struct rnh_t *>(nh))->rw;
}

// ---- ATM: the circuit's header and inet6 encapsulation, its key and
// unit, taken from the underlying next hop's family when made.

int tag_atm_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	bool made = false;
	struct rnh_t *nh = nullptr;
	if (int e = v6_alloc(ip, t, (uint32_t)sizeof(struct atm6_part), &nh, &made); e != 0 || !made) {
		*out = nh;
		return e;
	}
	auto *p = part_of<struct atm6_part>(nh);
	struct iff_t *fam = ip->rnh_iff;
	p->ifl = fam != nullptr ? fam->iff_ifl : nullptr;
	if (fam != nullptr && p->ifl != nullptr) {
		// a unit without its circuit yet leaves the header empty
		struct iff_rewrite_args a = { ip, p->rw, sizeof(p->rw) };
		const int n = in_atm_getrewrite(fam, &a, 0);
		p->rw_len = n > 0 && (size_t)n <= sizeof(p->rw) ? (uint8_t)n : 0;
		if (auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_findnext(p->ifl, nullptr)))
			p->vc_key = vc->dn_vc.ifvc_vcdlci;
	}
	return tag_label_nh_publish_addr(nh, p->gw, gw, true, out);
}

int tag_atmnhresolve_v6(struct iff_t *, void *args, uint32_t) { return v6_resolve(args, tag_atm_nhalloc_v6); }

int tag_atmnhrequest_v6(void *, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag)
{
	return v6_request(nh, out, tag, tag_atm_nhalloc_v6);
}

const uint8_t *tag_atm_nh_rewrite_v6(const struct rnh_t *nh, uint32_t *len, uint32_t *vc_key)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh) || nh->rnh_af != AF_INET6_FAMILY)
		return nullptr;
	auto *p = part_of<struct atm6_part>(const_cast<struct rnh_t *>(nh));
	*len = p->rw_len;
	*vc_key = p->vc_key;
	return p->rw;
}

// ---- PPP, multilink, GRE, IP-IP and vt units: the gateway alone.

int tag_if_nhalloc_v6(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	bool made = false;
	struct rnh_t *nh = nullptr;
	if (int e = v6_alloc(ip, t, (uint32_t)sizeof(struct if6_part), &nh, &made); e != 0 || !made) {
		*out = nh;
		return e;
	}
	return tag_label_nh_publish_addr(nh, part_of<struct if6_part>(nh)->gw, gw, true, out);
}

int tag_if_nhresolve_v6(struct iff_t *, void *args, uint32_t) { return v6_resolve(args, tag_if_nhalloc_v6); }

int tag_if_nhrequest_v6(void *, struct rnh_t *nh, struct rnh_t **out, const uint8_t *tag)
{
	return v6_request(nh, out, tag, tag_if_nhalloc_v6);
}

namespace {

void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

void tag_in6_sysinit(void *)
{
	in6_tag_hooks.frame_nhresolve = tag_frame_nhresolve_v6;
	in6_tag_hooks.atm_nhresolve = tag_atmnhresolve_v6;
	in6_tag_hooks.if_nhresolve = tag_if_nhresolve_v6;
	in6_tag_hooks.frame_nhrequest = tag_frame_nhrequest_v6;
	in6_tag_hooks.atm_nhrequest = tag_atmnhrequest_v6;
	in6_tag_hooks.if_nhrequest = tag_if_nhrequest_v6;
	in6_tag_hooks.nhfree = labelled_nhfree;
	in6_tag_hooks.nhdelete = tag_iff_nhdelete;
}

} // namespace

SYSINIT(tag_in6, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_in6_sysinit, nullptr);
