// The inet and inet6 families of VPN tunnel units: no addresses, nothing
// the host sends leaves (their one next hop discards), and the rewrite the
// engines take is the unit's cookies. The family next hop is made at add;
// when that fails the family stands and the first request makes it.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_tag6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr || vt_unit(iff->iff_ifl) == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (int e = vpn_tun_nh_alloc(iff, a->index, RNH_UNICAST, 4, 0, a->out)) {
		if (iff->iff_af == AF_INET6_FAMILY)
			log(LOG_DEBUG, "%s(): error %s during NH creation\n", "in6_vt_nhrequest", vpn_tun_strerror(e));
		return e;
	}
	if (a->tag != nullptr) {
		// a labelled route over the tunnel: the label layer's next hop
		// over the family's
		struct rnh_t *base = *a->out;
		*a->out = nullptr;
		if (vt_tag_hooks.nhrequest == nullptr)
			return EOPNOTSUPP;
		if (int e = vt_tag_hooks.nhrequest(base, a->tag, 0, a->out))
			return e;
	}
	(*a->out)->rnh_uflags |= a->value;
	return 0;
}

// A label next hop goes back to the label layer; the family's own is
// detached and forgotten, with the label next hops over it.
int nhfree(struct iff_t *iff, void *nhp, uint32_t)
{
	return in_tun_tag_nhfree(iff, static_cast<struct rnh_t *>(nhp), &vt_tag_hooks, [](struct iff_t *, void *nh, uint32_t) {
		rnh_iff_nhfree(static_cast<struct rnh_t *>(nh));
		return 0;
	});
}

int getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const uint8_t *s = nullptr;
	const int n = vpn_tun_getrewrite(a->nh, (int)kind, &s);
	if (n > 0 && s != nullptr && a->buf != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

constinit const struct iff_procs_t in_vt_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, nhrequest }, { IFFP_NHFREE, nhfree }, { IFFP_GETREWRITE, getrewrite },
});
} // namespace

int in_vt_nhrequest(struct iff_t *iff, void *args, uint32_t v) { return nhrequest(iff, args, v); }
int in_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return nhfree(iff, nh, v); }

// A label next hop the label layer made over the family's next hop.
int in6_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v)
{
	return in6_tag_nhfree(static_cast<struct rnh_t *>(nh)) ? 0 : nhfree(iff, nh, v);
}

int in6_vt_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	int e = in6_if_tag_nhrequest_by(nhrequest, iff, args, in6_if_tag_nhrequest);
	// a label next hop handed out carries the request's word too
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (e == 0 && a != nullptr && a->tag != nullptr && *a->out != nullptr)
		(*a->out)->rnh_uflags |= a->value;
	return e;
}

namespace {

constinit const struct iff_procs_t in6_vt_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_vt_nhrequest }, { IFFP_NHFREE, in6_vt_nhfree }, { IFFP_GETREWRITE, getrewrite },
});

uint32_t vt_add_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : IFTUN_NO_MTU;
}

const struct in_tun_family_kind vt_kind = {
	.procs4 = &in_vt_iffprocs, .procs6 = &in6_vt_iffprocs, .add_mtu = vt_add_mtu, .change_mtu = false,
	.replace_flags = true,
};

int vt_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af, const char *who)
{
	const int err = in_tun_family_config(&vt_kind, ifl, iff, op, varg, af);
	if (err != 0 || op != IFR_ADD)
		return err;
	struct iff_t *f = static_cast<struct iff_config_arg *>(varg)->result;
	if (f->iff_nh != nullptr)
		panic("%s(): Found attached nexthop during iff ADD\n", who);
	// the family stands when its next hop cannot be made: the first
	// request makes it
	uint32_t index = 0;
	struct rnh_t *nh = nullptr;
	int e = tun_addi_nh_index(IF_OBJ_IFF, 5, 2, who, "addi && current_rtcb->rtcb_type == 7", &index);
	if (e == 0)
		e = vpn_tun_nh_alloc(f, index, RNH_UNICAST, 0, 0, &nh);
	if (e != 0)
		log(LOG_ERR, "%s(): error %s during NH creation\n", who, vpn_tun_strerror(e));
	return 0;
}

} // namespace

int in_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return vt_family_config(ifl, iff, op, varg, AF_INET_FAMILY, "in_vt_iffconfig");
}

int in6_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (op == IFR_DELETE)
		in6_tag_nhdelete(iff);
	return vt_family_config(ifl, iff, op, varg, AF_INET6_FAMILY, "in6_vt_iffconfig");
}
