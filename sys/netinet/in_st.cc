// The inet and inet6 families of secure tunnel units: the family's one
// shared next hop (type 2 only), the family MTU following the unit's, and
// the replication rewrite that gives a next hop's tunnel identifier back
// as a link-level address (link type 0xC5).
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_st.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t AF_INET6_NUM = 28;
constexpr uint8_t ST_SDL_TYPE = 0xC5;
constexpr uint32_t RNH_K_FAMILY = 0x8;

// A next hop of these families: the tunnel identifier after the common
// fields (0 for the family's own next hop).
struct st_nh {
	struct rnh_t nh;
	uint32_t media;
};

constexpr uint32_t IFF_F_FAMILY_DOWN = 0x4, IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFD_F_NOBUFS = 0x200;
const uint8_t no_header[1] = {};

int device_send(void *arg, struct mbuf *m)
{
	auto *dev = static_cast<struct ifd_t *>(arg);
	return dev->ifd_output != nullptr ? dev->ifd_output(dev, m) : (m_freem(m), ENETDOWN);
}

// The checks both outputs start with: 0, or the errno with m freed.
int refuse(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (dev == nullptr || (iff->iff_flags & IFF_F_FAMILY_DOWN) || (dev->ifd_flags & IFD_DOWN_BITS))
		e = ENETDOWN;
	else if (dev->ifd_flags & IFD_F_NOBUFS)
		e = ENOBUFS;
	if (e != 0)
		m_freem(m);
	return e;
}

// No link header: the packet (or its fragments) to the device, which
// hands it to the engines; the unit counts what went.
int st_send(struct iff_t *iff, struct mbuf *m, int feat_flags, int frag_flags)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct mbuf *list = nullptr;
	if (iff->iff_af == AF_INET6_NUM) {
		if (int e = in6_tun_encap(iff, m, 0, no_header, &list))
			return e;
	} else {
		uint8_t consumed = 0;
		if (int e = ip_output_features(iff, m, feat_flags & 0xff, &consumed); e != 0 || consumed)
			return e;
		if (iff->iff_mtu != 0 && iff->iff_mtu < (uint32_t)m->m_pkthdr.len) {
			if (int e = ip_fragment(m, frag_flags, iff->iff_mtu, 0, no_header, &list))
				return e;
		} else {
			list = m;
			list->m_nextpkt = nullptr;
		}
	}
	uint64_t bytes = 0, packets = 0;
	for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt) {
		p->m_pkthdr.fwdidx = ifl->ifl_index;
		bytes += (uint64_t)p->m_pkthdr.len;
		packets++;
	}
	const int e = ip_flush(list, 0, device_send, ifl->ifl_dev);
	if (e == 0)
		if (struct st_ifl *u = st_unit(ifl)) {
			u->st_stats.opackets += packets;
			u->st_stats.obytes += bytes;
		}
	return e;
}

} // namespace

int in_st_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = refuse(iff, m))
		return e;
	if (flags & RNH_OUT_FORWARD) {
		const bool go_on = iff->iff_af == AF_INET6_NUM ? ip6_forward_check(nh, m, 1, nullptr) : ip_forward(nh, m) != 0;
		if (!go_on)
			return 0;
	}
	return st_send(iff, m, flags, flags);
}

namespace {

int moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	if (int e = refuse(iff, a->m))
		return e;
	const int e = st_send(iff, a->m, 0, 2);
	if (e != 0)
		log(LOG_DEBUG, " ip output error  %p\n", (void *)a->nh);
	return e;
}

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr || iff == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (iff->iff_af == AF_INET6_NUM)
		log(LOG_DEBUG, "%s: ST NH request \n", "in6_st_nhrequest");
	if (iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct st_nh), a->index, ifl != nullptr ? tun_nh_class(ifl) : 0, ifl,
		    iff->iff_af == AF_INET6_NUM ? "in6_st_nhrequest" : "in_st_nhrequest", &nh))
		return e;
	// the engines carry what the host sends into the tunnel
	nh->rnh_output = in_st_output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNH_K_FAMILY;
	struct rnh_t *kept = nullptr;
	if (int e = rnh_iff_own_nh_keep(iff, nh, &kept))
		return e;
	*a->out = iff->iff_nh;
	return 0;
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

// Kind 3: the next hop's tunnel identifier as a 16-byte link-level
// address; no rewrite of any other kind.
int getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || kind != 3 || a->nh->rnh_type != RNH_UNICAST)
		return 0;
	if (a->buf != nullptr && a->cap >= 16) {
		uint8_t sdl[16] = { 16, 18, 0, 0, 0, 0, 0, 0, ST_SDL_TYPE, 0, 4, 0 };
		memcpy(sdl + 12, &reinterpret_cast<const struct st_nh *>(a->nh)->media, 4);
		memcpy(a->buf, sdl, sizeof(sdl));
	}
	return 16;
}

uint32_t unit_mtu(struct ifl_t *ifl)
{
	struct st_ifl *u = st_unit(ifl);
	return u != nullptr ? u->st_mtu : 0xffffffffu;
}

int ifchange(struct iff_t *iff, void *, uint32_t)
{
	const uint32_t mtu = unit_mtu(iff->iff_ifl);
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

const struct in_tun_ops st_ops = { in_st_output, nullptr, false, AF_INET_FAMILY };

// Addresses with their interface routes through the family's output.
int ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr)
		return EINVAL;
	return in_tun_ifarequest(iff, rt_table_get(AF_INET_FAMILY, iff->iff_rtbid), varg, op, &st_ops);
}

constinit const struct iff_procs_t in_st_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, nhrequest }, { IFFP_MOUTPUT, moutput }, { IFFP_IFAREQUEST, ifarequest }, { IFFP_NHFREE, nhfree },
	{ IFFP_GETREWRITE, getrewrite }, { IFFP_IFCHANGE, ifchange },
});
constinit const struct iff_procs_t in6_st_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, nhrequest }, { IFFP_MOUTPUT, moutput }, { IFFP_IFAREQUEST, in6_st_ifarequest }, { IFFP_NHFREE, nhfree },
	{ IFFP_GETREWRITE, getrewrite }, { IFFP_IFCHANGE, ifchange },
});

uint32_t st_add_mtu(struct ifl_t *ifl, const struct iff_req *r) { return r->mtu != 0 ? r->mtu : unit_mtu(ifl); }

const struct in_tun_family_kind st_kind = { &in_st_procs, &in6_st_procs, st_add_mtu, true };

} // namespace

int in_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_tun_family_config(&st_kind, ifl, iff, op, varg, AF_INET_FAMILY);
}

int in6_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_tun_family_config(&st_kind, ifl, iff, op, varg, AF_INET6_NUM);
}
