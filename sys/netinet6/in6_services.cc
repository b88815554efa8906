// IPv6 on services units: the IPv4 services family's record and next-hop
// request (unit 0's unnumbered next hop with the family, service next hops
// for flag byte 5; no L2TP next hop, none on the control unit), the IPv6
// services header, its rewrite and output, and the address requests.
#include "sys/netinet/in_services.h"
#include "sys/net/tunnel/if_services.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/sys/errno.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/netinet/in_monitor.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t UNIT_CTL = 0x3fff;

uint8_t svc_id6(uint8_t type)
{
	switch (type) {
	case 1: return 0x41;
	case 2: return 0x42;
	case 5: return 0x4b;
	case 6: return 0x49;
	default: return 0x40;
	}
}

// The selector of a unit without cookie by its layer-2 encapsulation (0:
// none of those).
uint8_t encaps_selector(const struct ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case 58:
	case 59: return ifl->ifl_subunit <= 1 ? 0x20 : 0x40;
	case 66: return ifl->ifl_subunit == 0 ? 0x20 : 0x40;
	default: return 0;
	}
}

} // namespace

int in6_services_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags)
{
	const struct ifl_t *ifl = in_services_rewrite_unit(nh, fam, buf, len);
	if (ifl == nullptr)
		return EINVAL;
	const uint32_t unit = ifl->ifl_subunit;
	const uint16_t dt = ifl->ifl_dev->ifd_media.ifm_type;
	struct svc_hdr h = {};
	h.flags_len = 2;
	struct rnh_service_cookie_info ci = {};
	if (nh != nullptr)
		rnh_service_get_cookie_info(nh, &ci);
	if (cookie_flags != nullptr)
		*cookie_flags = ci.flags;
	const uint8_t sel = dt == 72 ? 0x20 : 0x60;
	if (dt == 71) {
		h.flags_len = 3;
		if (unit == UNIT_CTL) {
			h.flags_len |= 0x30;
			h.ext[0] = 1;
		} else {
			h.dir_iif[1] |= 0x40;
			be16enc(h.tag, (uint16_t)unit);
			h.flags_len |= 0x20;
			h.ext[0] = unit == 0 ? 0 : 2;
		}
		h.svc_id = 0x40;
	} else if (unit == UNIT_CTL) {
		// the length field stays 0: 8 bytes all the same
		h.flags_len = 0x30;
		h.svc_id = 0x40;
	} else if (ci.cookie != 0 || ci.type != 0) {
		be16enc(h.tag, (uint16_t)ci.cookie);
		h.flags_len |= sel;
		h.dir_iif[0] |= in_services_cookie_dir(ci.flags);
		h.svc_id = svc_id6(ci.type);
		if (ci.type == 5) {
			be16enc(h.tag, (uint16_t)unit);
			if (const uint8_t *w = ci.type_data) {
				if (w[1] != 0)
					h.flags_len |= 0x08;
				if (w[2] & 0x2) {
					log(LOG_DEBUG, "%s: rnh_wzp_info->rnhm_dst_flag=%d\n", "in6_services_setrewrite", (int)w[2]);
					h.flags_len |= 0x10;
				}
				if (w[3] != 0) {
					memcpy(h.ext, w + 8, 4);
					h.flags_len = (uint8_t)((h.flags_len & ~0x7) | 3);
				}
			}
		}
	} else {
		h.dir_iif[1] |= 0x40;
		be16enc(h.tag, (uint16_t)unit);
		if (const uint8_t es = encaps_selector(ifl)) {
			h.flags_len |= es;
		} else if (dt == 129 || dt == 102) {
			h.flags_len = 3;
			const uint8_t *info = ci.type == 5 ? ci.type_data : nullptr;
			if (nh != nullptr && info != nullptr && info[0] == 0) {
				h.svc_id = 0x40;
				if (info[3] != 0)
					memcpy(h.ext, info + 8, 4);
			} else {
				h.svc_id = 0x4b;
			}
			if (nh == nullptr)
				h.flags_len |= 0x38;
			h.flags_len |= sel;
		} else {
			h.svc_id = 0x40;
		}
	}
	h.flags_len |= 0x80;
	*len = (h.flags_len & 0x7) == 3 ? SVC_HDR_LONG : SVC_HDR_SHORT;
	memcpy(buf, &h, *len);
	return 0;
}

namespace {

// Shared by every IPv6 services family: the engines copy it at once.
uint8_t rewrite_bytes[SVC_WFM_MAX];

// The header in front of the packet or of each fragment the path MTU asks
// for, to the card.
int send6(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t len, uint32_t mflags)
{
	struct mbuf *list = nullptr;
	if (int e = in6_tun_encap(iff, m, len, hdr, &list))
		return e;
	return list != nullptr ? in_svc_list_send(iff, list, mflags) : 0;
}

int lasthdr(const struct mbuf *m, int *proto) { return ip6_lasthdr(m, 0, 41, proto); }

const struct in_svc6_ops v6_ops = { send6, lasthdr };

} // namespace

// Kinds 2 and 0 (the engines' and the kernel's ask): the header; kinds 1
// and 3 none.
int in6_services_getrewrite(struct iff_t *, void *varg, uint32_t kind)
{
	static const struct in_svc_rw_ops v6 = { 28, true, "in6_services_getrewrite", in6_services_wfm_setrewrite,
		in6_services_setrewrite };
	return in_services_rewrite(static_cast<struct iff_rewrite_args *>(varg), kind, &v6, rewrite_bytes);
}

int in6_services_rnhoutput_internal(struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index, struct iff_t *fam)
{
	int err = 0;
	struct iff_t *iff = in_services_out_family(nh, fam, m, &err);
	if (iff == nullptr)
		return err;
	if (nh != nullptr && (flags & RNH_OUT_FORWARD) && !ip6_forward_check(nh, m, 1, nullptr)) {
		log(LOG_ERR, "unable to forward packet, ip6_forward_check failed");
		return 0;
	}
	uint8_t consumed = 0;
	if (int e = ip6_output_features(iff, m, flags & 0xff, &consumed); e != 0 || consumed) {
		log(LOG_ERR, "handling the IP output failed");
		return e;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	if (in_services_platform_flag == 1 && in_services_wfm_dev(ifl->ifl_dev, true, false))
		return in_services_wfm_output(iff, nh, m, flags, pkt_index, &v6_ops);
	uint8_t hdr[SVC_HDR_LONG] = {};
	uint32_t len = 0;
	uint8_t cflags = 0;
	(void)in6_services_setrewrite(nh, iff, hdr, &len, &cflags);
	if (len != 0 && ((cflags & 0x2) || (hdr[5] & 0x40)) && (m = in_services_ttl_step(m, true)) == nullptr)
		return ENOBUFS;
	if ((ifl->ifl_flags & SVC_IFL_PPP_SESSION) && ifl->ifl_dev->ifd_media.ifm_porttype == 146) {
		const int e = add_extra_encaps_and_send_over_v4(m, ifl);
		if (e != 0)
			log(LOG_ERR, " add_extra_encaps_and_send_over_v4 failed with rc:%d", e);
		return e;
	}
	if (len != 0)
		in_services_merge_index(hdr, pkt_index ? m->m_pkthdr.fwdidx : ifl->ifl_index);
	return send6(iff, m, hdr, len, ifl->ifl_subunit == UNIT_CTL ? 0x30 : 0);
}

int in6_services_output_check(struct iff_t *iff, struct mbuf *m, struct rnh_t **out, uint16_t *pos)
{
	*out = nullptr;
	if (iff == nullptr || m == nullptr || iff->iff_filters == nullptr)
		return 0;
	struct dfw_ri_out ri = {};
	const int v = in_services_terms(iff, m, pos, in6_dfw_match, &ri);
	if (v == 0 || v == DFW_REJECT)
		return v;
	if (v == DFW_REROUTE && ri.kind == SVC_RI_SERVICE)
		if (struct rnh_t *t = in_services_action_target(&ri, 28)) {
			*out = t;
			return DFW_REROUTE;
		}
	m_freem(m);
	return 1;
}

int in6_services_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	if (nh != nullptr && nh->rnh_type == IN_NH_LOCAL)
		return ip6_input(nh, vm, flags);
	return in6_services_rnhoutput_internal(nh, static_cast<struct mbuf *>(vm), flags, false, nullptr);
}

int in6_services_moutput(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return in6_services_rnhoutput_internal(nullptr, a->m, 0, false, iff);
}

namespace {

const struct in_tun_ops services6_ops = { in6_services_rnhoutput, nullptr, false, 28 };

} // namespace

int in6_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t x) { return in_services_unnum_nexthop(iff, args, x); }

int in6_services_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	if (op == IFR_ADD && iff->iff_ifl->ifl_dev != nullptr)
		log(LOG_DEBUG, "in6_services_ifarequest: %s\n", iff->iff_ifl->ifl_dev->ifd_name);
	return in6_tun_ifarequest(iff, rt_table_get(28, iff->iff_rtbid), varg, op, &services6_ops);
}

constinit const struct iff_procs_t in6_services_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_services_unnum_nexthop }, { IFFP_MOUTPUT, in6_services_moutput },
	{ IFFP_IFAREQUEST, in6_services_ifarequest }, { IFFP_NHFREE, in6_services_nhfree },
	{ IFFP_GETREWRITE, in6_services_getrewrite },
});

int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_services_family_config(ifl, iff, op, varg, 28);
}

int ipv6_services_resend_rewrite_information(void *, struct iff_t *iff)
{
	if (iff != nullptr && iff->iff_nh != nullptr)
		(void)rnh_selective_change(iff->iff_nh, ifstate_all_clients_mask);
	else
		log(LOG_DEBUG, "%s:%d nexthop missing for the family", "ipv6_services_resend_rewrite_information", __LINE__);
	return 0;
}
