// PIM decapsulation devices: the module and its default device "pimd",
// the device kinds "pimd" and "ppd", the route requests through which a
// routing daemon installs the long routes that select Registers for a
// unit, the families' addresses, and the input of Registers at the
// unit's decapsulation next hop for IPv4 and IPv6 carriers.
#include "sys/net/tunnel/if_pimd.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/pim/if_pime.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/systm.h"

#include <cstddef>

MALLOC_DECLARE(M_RTDATA);

namespace {

constexpr uint8_t PIMD_MEDIA_KIND = 12, PIMD_MEDIA_LINK = 14;
constexpr uint8_t RTT_IFDEST_REP = 12, RNH_T_LOCAL = 8;
constexpr uint64_t IFF_F_MCAST_ONLY = 0x10;
constexpr uint8_t AF_INET6_NUM = 28;
constexpr int IP6_HDRLEN = 40;

struct pimd_ifd pimd_device;   // the default device "pimd"

struct pimd_ifd *dev_of(struct ifd_t *ifd) { return reinterpret_cast<struct pimd_ifd *>(ifd); }

struct pimd_nh {
	struct rnh_t nh;
	struct pimd_ifl *owner;
};

struct pimd_ifl *owner_of(struct rnh_t *nh) { return nh != nullptr ? reinterpret_cast<struct pimd_nh *>(nh)->owner : nullptr; }

// Route requests of a family: the long routes of the unit that the
// request names, each pointing at the unit's decapsulation next hop.
int rtrequest(struct iff_t *iff, void *args, uint8_t af)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	if (a == nullptr || a->rtb == nullptr)
		return EINVAL;
	const bool keylen_ok = af == AF_INET_FAMILY ? a->plen >= PIMD_V4_KEY_MIN && a->plen <= PIMD_V4_KEY_MAX
						    : a->plen == PIMD_V6_KEY;
	if (!keylen_ok || a->nh_type != RNH_T_LOCAL)
		return EADDRNOTAVAIL;
	if (a->type != RTT_IFDEST && !(a->type == RTT_IFDEST_REP && tun_is_replica()))
		return EADDRNOTAVAIL;
	struct iff_t *f = iff_get_by_index(af, a->ifl_index);
	struct pimd_ifl *u = f != nullptr ? pimd_unit(f->iff_ifl) : nullptr;
	if (u == nullptr)
		return EINVAL;
	return pimd_rt_request(a, af, u->decap_nh, &u->rt_tail, true);
}

int pimd_rtrequest_v4(struct iff_t *iff, void *args, uint32_t) { return rtrequest(iff, args, AF_INET_FAMILY); }
int pimd_rtrequest_v6(struct iff_t *iff, void *args, uint32_t) { return rtrequest(iff, args, AF_INET6_NUM); }

// A local next hop for addresses only: no destination routes lead into
// the unit.
int no_output(struct rnh_t *, void *m, int flags)
{
	m_freem(static_cast<struct mbuf *>(m));
	return ENETUNREACH;
}

const struct in_tun_ops inpimd_ops = { no_output, nullptr, false };

// A unit's addresses are local ones only: a destination or a third
// address is refused whatever the operation.
int pimd_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in_ifareq r;
	if (int e = in_ifareq_decode(varg, op, &r))
		return e;
	if (r.a.dlen != 0 || r.a.blen != 0)
		return EADDRNOTAVAIL;
	struct rtb *rtb = pimd_unit(iff->iff_ifl) != nullptr ? rt_table_get(AF_INET_FAMILY, iff->iff_rtbid) : nullptr;
	return in_tun_ifarequest(iff, rtb, varg, op, &inpimd_ops);
}

// The device's class-of-service binding to a peer engine.
int pimd_ifd_update(struct ifd_t *ifd, void *peer, int v) { return tun_ifd_update(ifd, peer, v); }

const struct pim_dev_kind pimd_kind = { PIMD_MEDIA_KIND, PIMD_MEDIA_LINK, sizeof(uint16_t), pimd_ifdconfig,
	pimd_iflconfig, pimd_iffconfig, pimd_iflinfo, pimd_iffinfo, pimd_ifd_update };

int pimd_attach(struct pimd_ifd *d, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return pim_dev_attach(&d->ifd, &d->units, &pimd_kind, namelen, name, flags, speed);
}

int pimd_attach_new(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	return pimd_attach(dev_of(ifd), namelen, name, flags, speed);
}

int pimd_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return pimd_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

int pimd_initialize(void)
{
	static struct ifd_add_entry ifd_pimd_add, ifd_ppd_add;
	struct ifd_t *ifd = &pimd_device.ifd;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_index = 26;
	if (pimd_attach(&pimd_device, 4, "pimd", 0, ~0ull) != 0)
		panic("pimd_initialize can't attach");
	tun_ifd_add_register(&ifd_pimd_add, "pimd", pimd_ifd_add_req);
	tun_ifd_add_register(&ifd_ppd_add, "ppd", pimd_ifd_add_req);
	return 0;
}

int if_pimd_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_pimd", event, arg); }
moduledata_t if_pimd_mod = { "if_pimd", if_pimd_modevent, reinterpret_cast<void *>(pimd_initialize) };

} // namespace

DECLARE_MODULE(if_pimd, if_pimd_mod, 0x7000000, 0xfffffff);

constinit const struct iff_procs_t pimd_iffprocs_v4 = iff_procs_make(0, {
	{ IFFP_RTREQUEST, pimd_rtrequest_v4 }, { IFFP_IFAREQUEST, pimd_ifarequest },
});

constinit const struct iff_procs_t pimd_iffprocs_v6 = iff_procs_make(0, {
	{ IFFP_RTREQUEST, pimd_rtrequest_v6 },
});

struct ifd_t *pimd_default_device(void) { return &pimd_device.ifd; }

int pimd_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	// the device's own: 16 bits, bits 8 and 9 replaced by a change only
	static constexpr struct tun_flag_masks masks = { 0xac06, 0xac0f, 0xaf06, 0xaf0f };
	return pim_dev_conf(ifd, op, namelen, name, varg, out, sizeof(struct pimd_ifd), offsetof(struct pimd_ifd, pfe_index),
	    pimd_attach_new, &masks);
}

int pimd_ifdconfig(struct ifd_t *ifd, int op, void *req) { return pimd_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

namespace {

// The carrier's IP version: the unit's one next hop is made by whichever
// family comes first, yet takes the routes of both.
int carrier_version(struct mbuf *m)
{
	uint8_t v = 0;
	return m_copydata_nopanic(m, 0, 1, &v) == 0 ? v >> 4 : 0;
}

} // namespace

int pimd_nhinput_v4(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	if (carrier_version(m) == 6)
		return pimd_nhinput_v6(nh, m, flags);
	struct pimd_ifl *u = owner_of(nh);
	if (u == nullptr) {
		m_freem(m);
		return ENOPROTOOPT;
	}
	const struct pim_in_counters c = { &u->stats.in_bytes, &u->stats.in_pkts, &u->stats.unhandled,
		&dev_of(u->ifl.ifl_dev)->ierr_hdr };
	return pim_register_input(&u->ifl, &c, m);
}

int pimd_nhinput_v6(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	if (carrier_version(m) == 4)
		return pimd_nhinput_v4(nh, m, flags);
	struct pimd_ifl *u = owner_of(nh);
	if (u == nullptr) {
		m_freem(m);
		return ENOPROTOOPT;
	}
	u->stats.in_bytes += (uint32_t)m->m_pkthdr.len;
	u->stats.in_pkts++;
	uint8_t h[IP6_HDRLEN];
	const int plen = m_copydata_nopanic(m, 0, IP6_HDRLEN, h) == 0 ? be16dec(h + 4) : 0;
	struct iff_t *fam = u->ifl.ifl_family;
	if (fam == nullptr || plen <= (int)sizeof(struct pim_reg_hdr) || plen > m->m_pkthdr.len - IP6_HDRLEN) {
		u->stats.unhandled++;
		m_freem(m);
		return ENOPROTOOPT;
	}
	m_adj(m, IP6_HDRLEN + (int)sizeof(struct pim_reg_hdr));
	if (fam->iff_flags & IFF_F_MCAST_ONLY) {
		if (m->m_pkthdr.len < IP6_HDRLEN ||
		    (m->m_len < IP6_HDRLEN && (m = m_pullup(m, IP6_HDRLEN)) == nullptr)) {
			if (m == nullptr)
				return ENOBUFS;
		}
		if (m->m_len < IP6_HDRLEN || mtod(m, const uint8_t *)[24] != 0xff) {
			dev_of(u->ifl.ifl_dev)->ierr_hdr++;
			m_freem(m);
			return EHOSTUNREACH;
		}
	}
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	(void)ip6_recv_input(m);
	return 0;
}
