// The MPLS family on IP-IP units, and what the GRE one (tagframe.cc)
// shares with it: a labelled route over a tunnel rides on the tunnel
// family's own next hop, and its packets leave with their labels under the
// tunnel's outer header: IP protocol 137 (GRE protocol 0x8847), or the
// plain IPv4 one (4, 0x0800) when the request sends no label.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"

int tag_tunnel_nhrequest(struct rnh_t *ip, const uint8_t *tag, const uint8_t *gw,
    int (*output)(struct rnh_t *, void *, int), struct rnh_t **out)
{
	return tag_label_nh_over(ip, tag, nullptr, output, gw, out);
}

int tag_tunnel_nhresolve(struct iff_t *, void *args, int (*output)(struct rnh_t *, void *, int))
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->plen != 32 && a->plen != 0)
		return EINVAL;
	return tag_tunnel_nhrequest(a->nh, a->tag, a->plen != 0 ? a->addr : nullptr, output, a->out);
}

int tag_tunnel_nhR(struct iff_t *iff, void *args, uint32_t v, tag_media_nhrequest_t request)
{
	if (tag_nhrequest(iff, args, v) == 0)
		return 0;
	struct rnh_t *ip = nullptr;
	if (int e = tag_tunnel_inet_nh(iff, args, v, &ip))
		return e;
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return request(nullptr, ip, a->out, a->tag);
}

int tag_tunnel_inet_nh(struct iff_t *iff, void *args, uint32_t v, struct rnh_t **ip)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	struct iff_t *in = iff != nullptr && iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_INET_FAMILY) : nullptr;
	iff_proc_t p = in != nullptr ? iffp_slot(in, IFFP_NHREQUEST) : nullptr;
	if (p == nullptr)
		return EINVAL;
	struct rt_iff_nhreq_args q = *a;
	*ip = nullptr;
	q.tag = nullptr;
	q.out = ip;
	return p(in, &q, v) != 0 || *ip == nullptr ? EINVAL : 0;
}

int tag_tunnel_output(const struct tag_tunnel_kind *k, struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	const uint8_t *hdr = nullptr;
	uint32_t hdrlen = 0;
	bool down = false;
	struct iff_t *mpls = ifl != nullptr ? iff_find(ifl, AF_MPLS_FAMILY) : nullptr;
	if (ifl == nullptr || !k->outer(ifl, &hdr, &hdrlen, &down) || hdrlen == 0 || mpls == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	if (down) {
		m_freem(m);
		return EHOSTDOWN;
	}
	uint8_t op = TAG_OUTPUT_IP;
	int err = 0;
	if (!(flags & 0x40) && (m = tag_generic_output(nh, m, TAG_OF_TTL_DONE, &op, &err)) == nullptr)
		return err;
	// the output filter of the inet family a pop leaves by
	uint32_t filter = 0;
	int pos = 0;
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_af == AF_INET_FAMILY &&
	    in_dfw_output_filter(nh->rnh_iff, &filter, &pos) != 0 && filter != 0) {
		if (const int v = in_dfw_match(filter, m, nh->rnh_iff, nullptr, 1, 0, 0); v != DFW_ACCEPT) {
			// a reject's packet went with its answer
			if (v != DFW_REJECT)
				m_freem(m);
			return 1;
		}
	}
	if ((uint32_t)m->m_pkthdr.len > mpls->iff_mtu) {
		m_freem(m);
		return E2BIG;
	}
	if ((m = ip_link_prepend(m, (int)hdrlen, hdr)) == nullptr)
		return ENOBUFS;
	return k->send(ifl, m, op != TAG_OUTPUT_IP);
}

int tag_tunnel_ifchange(const struct tag_tunnel_kind *k, struct iff_t *iff, uint32_t bits)
{
	if (!(bits & 0x8000))
		return 0;
	const uint32_t mtu = k->mtu(iff->iff_ifl, iff->iff_mtu, iff->iff_flags, iff_tag_get_max_labels(iff), false);
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

namespace {

constexpr uint32_t IFL_F_DOWN_BITS = 0x3;

// The unit's MTU less the outer header (none set: none).
uint32_t ipip_family_mtu(const struct ipip_ifl *u)
{
	if (u == nullptr || u->unit_mtu == 0xffffffffu)
		return 0xffffffffu;
	return u->unit_mtu > u->hdrlen ? u->unit_mtu - u->hdrlen : 0;
}

uint32_t ipip_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t, uint32_t, bool)
{
	struct ipip_ifl *u = ipip_unit(const_cast<struct ifl_t *>(ifl));
	if (u == nullptr)
		return 0xffffffffu;
	// the request's MTU is the unit's with the outer header
	uint32_t unit = 0xffffffffu;
	if (mtu != 0 && (uint64_t)mtu + u->hdrlen < 0xffffffffull)
		unit = mtu + u->hdrlen;
	(void)ipip_set_mtu(u, nullptr, unit);
	return ipip_family_mtu(u);
}

// An IPv6 carrier takes no labels.
int ipip_check(const struct ifl_t *ifl)
{
	const struct ipip_ifl *u = ipip_unit(const_cast<struct ifl_t *>(ifl));
	return u == nullptr ? EINVAL : u->carrier == IPIP_CARRIER6 ? EOPNOTSUPP : 0;
}

bool ipip_outer(struct ifl_t *ifl, const uint8_t **hdr, uint32_t *len, bool *down)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr)
		return false;
	*hdr = u->hdr;
	*len = u->hdrlen;
	*down = u->down != 0 || (ifl->ifl_flags & IFL_F_DOWN_BITS) != 0;
	return true;
}

int ipip_send(struct ifl_t *ifl, struct mbuf *m, bool labelled)
{
	return ipip_ifoutput(ipip_unit(ifl), m, labelled ? IPIP_INNER_MPLS : IPIP_INNER_IP4, 0);
}

const struct tag_tunnel_kind ipip_kind = { ipip_outer, ipip_send, ipip_mtu };

int tag_ipip_output(struct rnh_t *nh, void *m, int flags)
{
	return tag_tunnel_output(&ipip_kind, nh, static_cast<struct mbuf *>(m), flags);
}

} // namespace

int tag_ipip_nhresolve(struct iff_t *iff, void *args, uint32_t)
{
	return tag_tunnel_nhresolve(iff, args, tag_ipip_output);
}

int tag_ipip_nhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return tag_tunnel_nhrequest(ip, tag, nullptr, tag_ipip_output, out);
}

int tag_ipip_nhR(struct iff_t *iff, void *args, uint32_t v) { return tag_tunnel_nhR(iff, args, v, tag_ipip_nhrequest); }

// The outer family's MTU follows the unit's (change bit 0x8000).
int tag_ipip_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	if (!(bits & 0x8000))
		return 0;
	const uint32_t mtu = ipip_family_mtu(ipip_unit(iff->iff_ifl));
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int tag_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu)
{
	const uint32_t was = iff->iff_mtu;
	iff->iff_mtu = ipip_mtu(ifl, mtu, iff->iff_flags, 0, false);
	return iff->iff_mtu != was ? 1 : 0;
}

int tag_ipip_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_change_ipip_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}
int tag_ipip_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

// Kind 0: the unit's outer header; kind 2: the two cookies, then the
// outer IPv4 header carrying protocol 137.
int tag_ipip_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	struct ipip_ifl *u = a != nullptr && a->nh != nullptr && a->nh->rnh_iff != nullptr
	    ? ipip_unit(a->nh->rnh_iff->iff_ifl)
	    : nullptr;
	if (u == nullptr || u->hdrlen == 0 || (kind != 0 && kind != 2))
		return 0;
	if (kind == 2 && (u->carrier != IPIP_CARRIER4 ||
			     (rnh_has_valid_tag(a->nh) && rnh_tagt(a->nh)->tagt_opcode == TAG_OUTPUT_IP)))
		return 0;
	uint8_t b[4 + IPIP_HDR_MAX];
	uint32_t n = 0;
	if (kind == 2) {
		be16enc(b, u->tun.iftun_decap_cookie);
		be16enc(b + 2, u->tun.iftun_encap_cookie);
		n = 4;
	}
	memcpy(b + n, u->hdr, u->hdrlen);
	if (kind == 2)
		b[n + 9] = IPIP_INNER_MPLS;
	n += u->hdrlen;
	if (a->buf != nullptr)
		memcpy(a->buf, b, n < a->cap ? n : a->cap);
	return (int)n;
}

int tag_ipip_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

constinit const struct iff_procs_t tag_ipip_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_ipip_nhresolve }, { IFFP_NHREQUEST, tag_ipip_nhR }, { IFFP_NHFREE, tag_ipip_nhfree },
	{ IFFP_GETREWRITE, tag_ipip_getrewrite }, { IFFP_IFCHANGE, tag_ipip_ifchange },
	{ IFFP_GET_MAX_LABELS, tag_ipip_get_max_labels },
});

namespace {

const struct tag_family_rules ipip_rules = { &tag_ipip_procs, ipip_check, ipip_mtu };

// The family's decapsulation route of protocol 137 (IPv4 carriers only),
// kept in the unit: the label family's record is not the IP-IP family's.
// A replica takes the master's next-hop index from the request.
int mpls_decap_add(struct ipip_ifl *u, struct iff_t *iff)
{
	if (u->carrier != IPIP_CARRIER4)
		return 0;
	uint8_t key[33];
	const uint16_t bits = ipip_decap_key(u, IPIP_INNER_MPLS, key);
	uint32_t index = 0;
	int err = tun_addi_nh_index(IF_OBJ_IFF, IPIP_OBJ_FAMILY, IPIP_OBJ_DECAP, "ipip_decaps_add",
	    "addi && current_rtcb->rtcb_type == 7", &index);
	if (err == 0 && (err = ipip_decaps_add(u, iff, bits, key, index, u->carrier)) < 0)
		err = 0;
	return err;
}

int tag_ipip_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr)
		return EINVAL;
	if (op == IFR_ADD && mtu >= 1 && mtu <= 67)
		return EINVAL;
	if (op == IFR_DELETE && iff != nullptr)
		ipip_decaps_delete(u, iff);
	int e = tag_family_iffconfig(&ipip_rules, ifl, iff, op, mtu, flags, rtbid, items, nitems, result);
	if (e != 0 || result == nullptr || *result == nullptr)
		return e;
	if (op == IFR_ADD) {
		if ((e = mpls_decap_add(u, *result)) != 0) {
			struct iff_t *made = *result;
			(void)tag_family_iffconfig(&ipip_rules, ifl, made, IFR_DELETE, 0, 0, 0, nullptr, 0, result);
			*result = nullptr;
		}
	} else if (op == IFR_CHANGE && tun_is_replica()) {
		(void)ipip_decaps_change(u, *result, 0, u->carrier);
	}
	return e;
}

void tag_ipip_sysinit(void *)
{
	ipip_tag_hooks.iffconfig = tag_ipip_iffconfig;
	ipip_tag_hooks.nhresolve = tag_ipip_nhresolve;
	ipip_tag_hooks.iffinfo = tag_ipip_iffinfo;
	ipip_tag_hooks.input = tag_recv_input;
	// labelled requests on the inet family: over its next hop
	ipip_tag_hooks.nhrequest = [](struct rnh_t *base, const uint8_t *tag, uint16_t, struct rnh_t **out) {
		return tag_ipip_nhrequest(nullptr, base, out, tag);
	};
	ipip_tag_hooks.nhfree = [](struct iff_t *iff, struct rnh_t *nh) { return tag_ipip_nhfree(iff, nh, 0); };
	ipip_tag_hooks.nh_detach = tag_rnh_detach;
}

} // namespace

SYSINIT(tag_ipip, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ipip_sysinit, nullptr);
