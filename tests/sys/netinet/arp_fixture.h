#ifndef _TESTS_SYS_NETINET_ARP_FIXTURE_H_
#define _TESTS_SYS_NETINET_ARP_FIXTURE_H_

// An IPv4 family on unit 0 of a test Ethernet device with the IPv4
// Ethernet procedure table, but for its driver next-hop slot, which counts
// its calls (and may be told to refuse); the untagged unit's rewrite is
// destination, source and type 0x0800 (14 bytes); and
// the device keeps every frame it is given. The family has one address,
// 192.0.2.1/24: its local next hop on the /32 and a resolve next hop on
// the subnet route.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/frame_log.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

namespace arptest {

inline constexpr int FRAMES = 64;
inline constexpr int FRAME_MAX = 128;
using frame = frame_log<FRAMES, FRAME_MAX>::frame;

struct world : frame_log<FRAMES, FRAME_MAX> {
	struct ether_dev ed;
	struct ifd_t *dev;
	struct ifl_t *unit;
	struct iff_t *iff;
	struct ifa_t *ifa;
	struct rtb *rtb;
	struct rtentry *subnet;
	struct rnh_t *resolve_nh;
	int drv_calls[4];
	int drv_refuse;            // errno the driver gives (0: accepts)
};
inline world W;
inline struct iff_procs_t procs;

inline const uint8_t our_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };

inline int capture(struct ether_dev *, struct mbuf *m)
{
	W.keep(m);
	return 0;
}

// The driver next-hop slot: counts its calls and may refuse.
inline int driver_nh(struct iff_t *, void *, uint32_t op)
{
	if (op >= 1 && op <= 3)
		W.drv_calls[op]++;
	return op == ARP_DRV_DELETE ? 0 : W.drv_refuse;
}

inline uint32_t ip(int a, int b, int c, int d) { return rttest::ip(a, b, c, d); }

// Builds the world; the routing-socket stand-ins allow every request.
inline void make(uint32_t mtu = 1500)
{
	memset(&W, 0, sizeof(W));
	rttest::install();
	arp_init();
	procs = in_ether_linkprocs;
	procs.slot[IFFP_IFAREQUEST] = nullptr;   // the address is put in place below
	procs.slot[IFFP_DRIVER_NH] = driver_nh;
	memcpy(W.ed.ed_mac, our_mac, 6);
	W.ed.ed_mtu = 1500;
	W.ed.ed_output = capture;
	W.dev = iftest::new_ifd("ge-0/0/1");
	W.dev->ifd_lladdr = &W.ed;
	W.dev->ifd_media.ifm_type = 3;
	W.ed.ed_ifd = W.dev;
	ifd_attach(W.dev);
	W.unit = iftest::new_ifl(0);
	ifl_attach(W.dev, W.unit, 0, 0);
	W.iff = iftest::new_iff(2);
	W.iff->iff_procs = &procs;
	W.iff->iff_rtbid = 0;
	W.iff->iff_mtu = mtu;
	iff_attach(W.unit, W.iff);
	W.rtb = rt_table_get(2, 0);
	// a whole IPv4 address record, as the family's own are
	auto *ia = static_cast<struct in_ifaddr *>(malloc(sizeof(struct in_ifaddr), M_TEMP, M_WAITOK | M_ZERO));
	ia->ia_vrrp_state = IN_VRRP_NONE;
	W.ifa = &ia->ia_ifa;
	W.ifa->ifa_iff = W.iff;
	W.iff->iff_addrs = W.iff->iff_primary_ifa = W.ifa;
	struct rnh_t *local = rttest::plain_nh(RNH_LOCAL);
	struct rtentry *lrt = rttest::add(W.rtb, ip(192, 0, 2, 1), 32, local, RTT_PERM);
	local->rnh_rt = lrt;
	W.ifa->ifa_nh[IFA_NH_LOCAL] = local;
	W.resolve_nh = rttest::plain_nh(RNH_RESOLVE);
	W.resolve_nh->rnh_iff = W.iff;
	W.resolve_nh->rnh_llinfo = W.ifa;
	W.subnet = rttest::add(W.rtb, ip(192, 0, 2, 0), 24, W.resolve_nh, RTT_IF, W.unit->ifl_index);
}

inline struct rtentry *host_route(uint32_t a)
{
	return arp_host_route(W.rtb, a, W.unit->ifl_index);
}

inline struct arpnh *entry(uint32_t a)
{
	struct rtentry *rt = host_route(a);
	return rt != nullptr ? arpnh_of(rt->rt_nh) : nullptr;
}

// A request of the unit's route of prefix pfx (network order) through the
// route layer, with the request information env (or none).
inline int unit_route_req(int op, const uint8_t *pfx, uint16_t plen, uint8_t type, const uint8_t *gw,
    const struct rnh_envelope *env, struct rtentry **out)
{
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = plen;
	r.prefix = pfx;
	r.type = type;
	r.nh_type = RNH_UNICAST;
	r.nh_ifl_index = W.unit->ifl_index;
	r.gateway = gw;
	struct rtentry *o = nullptr;
	int e = rt_request(W.rtb, op, &r, nullptr, &o, nullptr, nullptr, env);
	if (out != nullptr)
		*out = o;
	return e;
}

// A route to P through gateway G of the unit, made as a daemon's request.
inline int route_via(uint32_t p, uint16_t plen, uint32_t g, struct rtentry **out = nullptr)
{
	static uint8_t pfx[4], gw[8];
	be32enc(pfx, p);
	memset(gw, 0, sizeof(gw));
	gw[0] = 8;
	gw[1] = 2;
	be32enc(gw + 4, g);
	return unit_route_req(RT_OP_ADD, pfx, plen, RTT_USER, gw, nullptr, out);
}

// The entry of neighbour g after a route to 198.51.100.0/24 through it.
inline struct arpnh *routed_entry(uint32_t g)
{
	return route_via(ip(198, 51, 100, 0), 24, g) == 0 ? entry(g) : nullptr;
}

inline int route_delete(uint32_t p, uint16_t plen)
{
	static uint8_t pfx[4];
	be32enc(pfx, p);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = plen;
	r.prefix = pfx;
	r.type = RTT_USER;
	r.nh_ifl_index = W.unit->ifl_index;
	return rt_request(W.rtb, RT_OP_DELETE, &r, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A link-level socket address naming mac (alen 6, no name).
struct sdl {
	uint8_t b[20];
	explicit sdl(const uint8_t *mac, uint8_t len = 18, uint8_t alen = 6, uint8_t family = 18, uint8_t type = 6)
	{
		memset(b, 0, sizeof(b));
		b[0] = len;
		b[1] = family;
		b[8] = type;
		b[10] = alen;
		memcpy(b + 12, mac, 6);
	}
};

// An arp_rtrequest on the family's unit.
inline int arp_req(int op, uint32_t a, const uint8_t *l2, uint16_t nhflags = 0, uint8_t rt_type = RTT_IFDEST,
    uint8_t nhtype = RNH_UNICAST, uint16_t plen = 32, struct rtentry **out = nullptr)
{
	uint8_t k[4];
	be32enc(k, a);
	return arp_rtrequest(W.rtb, op, plen, k, rt_type, W.unit->ifl_index, nhtype, nhflags, l2, out);
}

// The same /32 request of route type 9 through the route layer, with the
// request information env (or none).
inline int arp_route_req(int op, uint32_t a, const uint8_t *l2, const struct rnh_envelope *env = nullptr,
    struct rtentry **out = nullptr)
{
	uint8_t pfx[4];
	be32enc(pfx, a);
	return unit_route_req(op, pfx, 32, RTT_IFDEST, l2, env, out);
}

// An IPv4 packet of total length len from 192.0.2.1 to dst whose
// identifier is id; the payload bytes count up from 0.
inline struct mbuf *ip_packet(uint32_t dst, int len, uint16_t id = 1, uint16_t frag = 0)
{
	struct mbuf *h = m_gethdr(M_WAITOK, MT_DATA);
	m_align(h, 20);
	h->m_len = 20;
	uint8_t *p = mtod(h, uint8_t *);
	memset(p, 0, 20);
	p[0] = 0x45;
	be16enc(p + 2, (uint16_t)len);
	be16enc(p + 4, id);
	be16enc(p + 6, frag);
	p[8] = 64;
	p[9] = 17;
	be32enc(p + 12, ip(192, 0, 2, 1));
	be32enc(p + 16, dst);
	h->m_pkthdr.len = 20;
	for (int i = 0; i < len - 20; i++) {
		uint8_t c = (uint8_t)i;
		m_append(h, 1, &c);
	}
	h->m_pkthdr.len = len;
	return h;
}

// Waits (virtual clock) until cond holds or limit tenths of a second pass.
template <typename F> inline bool wait_for(F cond, int limit)
{
	for (int i = 0; i < limit; i++) {
		if (cond())
			return true;
		pause("kt_arp", hz / 10);
	}
	return cond();
}

inline int sysctl_get(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

inline int sysctl_set(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// ARP requests for target among the frames seen so far.
inline int requests_for(uint32_t target)
{
	int n = 0;
	for (int i = 0; i < W.nframes; i++) {
		const frame &f = W.frames[i];
		if (f.len >= 42 && be16dec(f.b + 12) == ETHERTYPE_ARP && be16dec(f.b + 20) == 1 &&
		    be32dec(f.b + 38) == target)
			n++;
	}
	return n;
}

} // namespace arptest

#endif
