// IPv4 on monitoring units: the family next hop (flag byte 0) and the
// service next hops (flag byte 5) of its next-hop request, their release,
// the 8-byte monitoring header the engines get as rewrite and the host's
// packets carry, and the unit's addresses.
#include "sys/netinet/in_monitor.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_services.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint8_t AF_MONITOR = 2;
constexpr uint8_t SEL_FAMILY = 0;
constexpr uint32_t RNHK_FAMILY = 0x8;
constexpr uint32_t UNIT_CTL = 0x3fff;
constexpr uint32_t M_CTL_UNIT = M_PROTO1 | M_PROTO2;   // packets of the control unit

struct in_monitor_iff {
	struct iff_t iff;
	struct in_services_nh *svc_list;
};

struct in_monitor_iff *monitor_of(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs == &in_monitor_procs ? reinterpret_cast<struct in_monitor_iff *>(iff)
								      : nullptr;
}

// Shared by every monitoring family: the engines copy it at once.
uint8_t rewrite_bytes[IN_MONITOR_HDR_LEN];

int in_monitor_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (int e = in_services_nhreq_start(a))
		return e;
	struct in_monitor_iff *f = monitor_of(iff);
	if (f == nullptr || iff->iff_ifl == nullptr)
		return EOPNOTSUPP;
	if (a->selector == SEL_FAMILY && iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	struct in_services_nh *s = in_services_nh_alloc(iff, a->index, in_monitor_rnhoutput);
	if (s == nullptr)
		return ENOMEM;
	if (a->selector == SEL_FAMILY) {
		s->nh.rnh_kflags |= RNHK_FAMILY;
		return rnh_iff_own_nh_keep(iff, &s->nh, a->out);
	}
	return in_services_nh_push(&f->svc_list, s, a->out);
}

int in_monitor_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	struct in_monitor_iff *f = monitor_of(nh->rnh_iff);
	return in_services_nh_release(f != nullptr ? &f->iff : nullptr, f != nullptr ? &f->svc_list : nullptr, nh);
}

// Kind 2 is the engines' part, 0 the kernel's ask for the whole rewrite:
// the same header here; kinds 1 and 3 have none.
int in_monitor_getrewrite(struct iff_t *, void *varg, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(varg);
	if ((kind != 0 && kind != 2) || a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr)
		return 0;
	if (a->buf != nullptr) {
		in_monitor_setrewrite(a->nh, rewrite_bytes);
		memcpy(a->buf, rewrite_bytes, a->cap < IN_MONITOR_HDR_LEN ? a->cap : IN_MONITOR_HDR_LEN);
	}
	return (int)IN_MONITOR_HDR_LEN;
}

// The local address's next hop is always the host's.
int local_nh(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner)
{
	const int e = in_nhlocal(addr, iff, out, owner, 0);
	if (e != 0)
		log(LOG_DEBUG, "%s: in_rhlocal err\n", "in_monitor_ifarequest");
	return e;
}

const struct in_tun_ops ifa_ops = { in_monitor_rnhoutput, nullptr, false, AF_INET_FAMILY, false, local_nh };

int in_monitor_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (op == IFR_ADD && iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr)
		log(LOG_DEBUG, "in_monitor_ifarequest: %s\n", iff->iff_ifl->ifl_dev->ifd_name);
	return in_svc_ifarequest(iff, varg, op, "in_monitor_ifarequest", &ifa_ops);
}

uint32_t device_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

} // namespace

constinit const struct iff_procs_t in_monitor_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_monitor_nhrequest }, { IFFP_IFAREQUEST, in_monitor_ifarequest }, { IFFP_NHFREE, in_monitor_nhfree },
	{ IFFP_GETREWRITE, in_monitor_getrewrite },
});

namespace {
const struct in_tun_family_kind monitor_kind = { &in_monitor_procs, nullptr, device_mtu, false,
	sizeof(struct in_monitor_iff) };
} // namespace

void in_monitor_setrewrite(const struct rnh_t *nh, uint8_t *buf)
{
	memset(buf, 0, IN_MONITOR_HDR_LEN);
	const struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	buf[0] = ifl != nullptr && ifl->ifl_subunit == UNIT_CTL ? 0 : 1;
	struct rnh_service_cookie_info ci = {};
	if (nh != nullptr)
		rnh_service_get_cookie_info(nh, &ci);
	be32enc(buf + 4, ci.cookie & 0x0fffffffu);
}

int in_monitor_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = in_svc_output_refuse(iff, m))
		return e;
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	uint8_t hdr[IN_MONITOR_HDR_LEN];
	in_monitor_setrewrite(nh, hdr);
	const uint32_t mflags = iff->iff_ifl->ifl_subunit == UNIT_CTL ? M_CTL_UNIT : 0;
	return in_svc_hdr_send(iff, m, hdr, IN_MONITOR_HDR_LEN, iff->iff_mtu, flags, mflags, 0);
}

int in_monitor_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : AF_MONITOR;
	if (af != AF_MONITOR)
		return EPROTONOSUPPORT;
	if (op == IFR_DELETE) {
		struct in_monitor_iff *f = monitor_of(iff);
		if (f == nullptr)
			return EINVAL;
		// the service next hops live on until their last reference
		in_services_list_detach(&f->svc_list);
	}
	const int e = in_tun_family_config(&monitor_kind, ifl, iff, op, varg, AF_MONITOR);
	if (e == 0 && op == IFR_ADD && arg->result != nullptr) {
		struct rnh_t *nh = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.ifl_index = null_ifl_idx;
		a.selector = SEL_FAMILY;
		a.out = &nh;
		(void)in_monitor_nhrequest(arg->result, &a, 0);
	}
	return e;
}
