// Internal routes of TNP neighbours: so that IP to a neighbour's internal
// addresses needs no ARP or neighbour-discovery exchange, the host routes
// of those addresses are resolved to the neighbour's MAC whenever the
// neighbour table learns, moves or loses a remote neighbour. The other
// way round, ARP routes the management bridge learns in internal instance
// 1 make TNP neighbours on a global virtual chassis.
#include "sys/nettnp/tnp_arp.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_ether.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int AF_INET4 = 2;
constexpr int AF_INET6_ = 28;
constexpr int AF_LINK_ = 18;
constexpr uint8_t IFT_ETHER_ = 6;
constexpr int IRI_OP_ADD = 1, IRI_OP_CHANGE = 2, IRI_OP_DELETE = 3;

// Routing-engine nodes get both internal IPv4 addresses, others the second.
bool is_re_node(uint32_t addr) { return tnp_node(addr) == 4 || tnp_node(addr) == 5; }

bool protected_sd_re(void) { return qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30; }

bool route_management_on(void)
{
	if (sctl_disable_iri_tnp_arp != 0)
		return false;
	return sctl_enable_iri_arp == 0 || protected_sd_re();
}

// Printable internal address (network byte order).
struct addr_text {
	char s[48];
};

addr_text text_of(const uint8_t *a, int family)
{
	addr_text t = {};
	if (family == AF_INET4) {
		snprintf(t.s, sizeof(t.s), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
		return t;
	}
	size_t off = 0;
	for (int i = 0; i < 8 && off < sizeof(t.s); i++)
		off += (size_t)snprintf(t.s + off, sizeof(t.s) - off, i ? ":%x" : "%x", (unsigned)(a[2 * i] << 8 | a[2 * i + 1]));
	return t;
}

const char *error_text(int e)
{
	switch (e) {
#define ERRNO(name, number, text) \
	case number:              \
		return text;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	}
	return "Unknown error";
}

bool resolvable(const struct rtentry *rt) { return rt->rt_type == RTT_IFDEST || rt->rt_type == RTT_IFDEST_DOWN; }

struct ifl_t *nh_unit(const struct rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr; }

// One internal IPv4 address of a neighbour reached through ifl, its routes
// looked up on look (old_ifl when it moved there from it). false: a clone
// failed and the rest of the update is abandoned.
bool update_inet_addr(const uint8_t *ip, const uint8_t *mac, struct ifl_t *ifl, struct iff_t *iff,
    struct ifl_t *look, struct iff_t *liff, struct ifl_t *old_ifl)
{
	static const char fn[] = "tnp_arp_rt_update";
	struct rtb *rtb = nullptr;
	addr_text at = text_of(ip, AF_INET4);
	struct rtentry *rt = tnp_arp_rt_match(ip, look, AF_INET4, liff->iff_rtbid, &rtb);
	if (rt == nullptr) {
		// Reserved unit indexes never get routes of their own.
		if (rtb != nullptr && sctl_disable_iri_tnp_arp == 0 && ifl->ifl_index > 5 &&
		    tnp_iri_route_ops.arp_rtrequest != nullptr)
			(void)tnp_iri_route_ops.arp_rtrequest(rtb, IRI_OP_ADD, 32, ip, RTT_IFDEST, ifl->ifl_index,
			    RNH_UNICAST, &rt);
		if (rt == nullptr)
			return true;
	}
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr) {
		log(LOG_ERR, "%s: Error: Found no next hop against route entry for %s in %d\n", fn, at.s,
		    (int)rtb->rtb_id);
		return true;
	}
	if (resolvable(rt) && nh->rnh_type == RNH_UNICAST) {
		if (nh_unit(nh) != look)
			panic("%s: Error : Ifls do not match : %p : %p \n", fn, (void *)nh_unit(nh), (void *)look);
		if (tnp_iri_route_ops.arp_q_remove != nullptr)
			tnp_iri_route_ops.arp_q_remove(nh);
		if (tnp_iri_route_ops.nh_resolve != nullptr)
			(void)tnp_iri_route_ops.nh_resolve(liff, nh, mac, ifl->ifl_dev);
		if (old_ifl != nullptr) {
			struct rtentry *nrt = tnp_arp_rt_match(ip, ifl, AF_INET4, iff->iff_rtbid, nullptr);
			if (nrt != nullptr && nrt->rt_nh != nullptr)
				nh->rnh_llinfo = nrt->rt_nh->rnh_llinfo;
			else
				log(LOG_ERR, "%s: route not found on the new ifl %p (old ifl %p) for %s in %d table\n", fn,
				    (void *)ifl, (void *)old_ifl, at.s, (int)rtb->rtb_id);
			nh->rnh_ifl_index = ifl->ifl_index;
			nh->rnh_iff = iff;
		}
		return true;
	}
	if (nh->rnh_type == RNH_CONTAINER || tnp_iri_route_ops.arp_rtclone == nullptr)
		return true;
	int e = tnp_iri_route_ops.arp_rtclone(nh, liff, ip, mac);
	if (e != 0) {
		log(LOG_ERR, "%s: Failed to add unicast nh for %s in %d Error = %d\n", fn, at.s, (int)rtb->rtb_id, e);
		return false;
	}
	return true;
}

bool update_inet(uint32_t addr, const uint8_t *mac, struct ifl_t *ifl, struct ifl_t *old_ifl)
{
	struct iff_t *iff = iff_find(ifl, AF_INET4);
	if (iff == nullptr)
		return true;
	struct ifl_t *look = ifl;
	struct iff_t *liff = iff;
	if (old_ifl != nullptr) {
		struct iff_t *o = iff_find(old_ifl, AF_INET4);
		if (o != nullptr) {
			look = old_ifl;
			liff = o;
		}
	}
	uint8_t ips[8];
	if (!tnp_arp_addr_interesting(addr, ips, AF_INET4, look))
		return true;
	for (int i = is_re_node(addr) ? 0 : 1; i < 2; i++)
		if (!update_inet_addr(ips + 4 * i, mac, ifl, iff, look, liff, old_ifl))
			return false;
	return true;
}

// IPv6 neighbour routes are only ever refreshed, never created here.
void update_inet6(uint32_t addr, const uint8_t *mac, struct ifl_t *ifl)
{
	static const char fn[] = "tnp_arp_rt_update";
	struct iff_t *iff = iff_find(ifl, AF_INET6_);
	uint8_t ip[16];
	if (iff == nullptr || !tnp_arp_addr_interesting(addr, ip, AF_INET6_, ifl))
		return;
	struct rtb *rtb = nullptr;
	struct rtentry *rt = tnp_arp_rt_match(ip, ifl, AF_INET6_, iff->iff_rtbid, &rtb);
	if (rt == nullptr)
		return;
	addr_text at = text_of(ip, AF_INET6_);
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr) {
		log(LOG_ERR, "%s: Error: Found no next hop against route entry for %s in %d\n", fn, at.s,
		    (int)rtb->rtb_id);
	} else if (resolvable(rt) && nh->rnh_type == RNH_UNICAST) {
		if (nh_unit(nh) != ifl)
			panic("%s: Error : Ifls do not match : %p : %p \n", fn, (void *)nh_unit(nh), (void *)ifl);
		if (tnp_iri_route_ops.nh_resolve != nullptr)
			(void)tnp_iri_route_ops.nh_resolve(iff, nh, mac, ifl->ifl_dev);
	} else if ((rt->rt_type == RTT_IF || rt->rt_type == RTT_IF_DOWN) && nh->rnh_type == RNH_RESOLVE) {
		int e = tnp_iri_route_ops.nd6_rtclone != nullptr ? tnp_iri_route_ops.nd6_rtclone(nh, iff, ip, mac) : 0;
		if (e != 0)
			log(LOG_ERR, "%s: Failed to add unicast nh for %s in %d Error = %d\n", fn, at.s, (int)rtb->rtb_id, e);
	} else {
		log(LOG_ERR, "%s: Error: Found rtentry type=0x%x rnh_type=0x%x, expecting rtentry type=0x%x rnh_type=0x%x, for %s(%s)\n",
		    fn, rt->rt_type, nh->rnh_type, RTT_IF, RNH_RESOLVE, rtb->rtb_name, at.s);
	}
}

void delete_one(int family, struct rtb *rtb, const uint8_t *ip, struct ifl_t *ifl)
{
	static const char fn[] = "tnp_arp_rt_delete";
	int (*req)(struct rtb *, int, uint16_t, const uint8_t *, uint8_t, uint32_t, uint8_t, struct rtentry **) =
	    family == AF_INET4 ? tnp_iri_route_ops.arp_rtrequest : tnp_iri_route_ops.nd6_rtrequest;
	if (req == nullptr)
		return;
	int e = req(rtb, IRI_OP_DELETE, family == AF_INET4 ? 32 : 128, ip, RTT_IFDEST, ifl->ifl_index, RNH_UNICAST,
	    nullptr);
	if (e == 0)
		return;
	addr_text at = text_of(ip, family);
	if (e == EADDRNOTAVAIL)
		log(LOG_DEBUG, "%s: Could not find route entry for %s in %s\n", fn, at.s, rtb->rtb_name);
	else if (family == AF_INET4)
		log(LOG_ERR, "%s: Could not delete nh route entry for %s in %s: %s\n", fn, at.s, rtb->rtb_name,
		    error_text(e));
	else
		log(LOG_ERR, "%s: Could not delete nh route entry for %s in %s : %s\n", fn, at.s, rtb->rtb_name,
		    error_text(e));
}

} // namespace

uint16_t tnp_arp_local_iri_id = TNP_IRI_ID_PRIVATE1;
const char *tnp_arp_local_iri_name = "__corvant_private1__";
int sctl_disable_iri_tnp_arp;
int sctl_disable_iri_tnp_arp_master;
struct tnp_iri_route_ops tnp_iri_route_ops;

void tnp_arp_set_local_iri_table_id(uint16_t id)
{
	const char *name;
	switch (id) {
	case TNP_IRI_ID_PRIVATE1:
		name = "__corvant_private1__";
		break;
	case TNP_IRI_ID_PRIVATE2:
		name = "__corvant_private2__";
		break;
	case TNP_IRI_ID_PRIVATE3:
		name = "__corvant_private3__";
		break;
	default:
		panic("Unkwown local IRI id %d\n", (int)id);
	}
	tnp_arp_local_iri_id = id;
	tnp_arp_local_iri_name = name;
}

int tnp_arp_addr_interesting(uint32_t addr, uint8_t *out, int family, struct ifl_t *ifl)
{
	uint32_t node = tnp_node(addr);
	bool ok = node == 4 || node == 5;
	if (node == 1) {
		uint32_t c = tnp_chassis(addr), sd = (addr >> 8) & 0x1f;
		ok = sctl_disable_iri_tnp_arp_master == 0 || ((c == 31 || c == 62) && sd >= 1 && sd <= 30);
	}
	if (!ok)
		return 0;
	if (ifl != nullptr && tnp_is_vc_global_ifl(ifl) && tnp_vc_tnp_mode())
		return 0;
	if (family != AF_INET4 && family != AF_INET6_)
		return 0;
	return iri_ipaddr_from_tnp(addr, family, out) ? 1 : 0;
}

struct rtentry *tnp_arp_rt_match(const uint8_t *addr, struct ifl_t *ifl, int family, uint16_t rtbid,
    struct rtb **rtbp)
{
	if (ifl == nullptr || (family != AF_INET4 && family != AF_INET6_))
		return nullptr;
	struct rtb *rtb = rt_table_get((uint8_t)family, rtbid);
	if (rtbp != nullptr)
		*rtbp = rtb;
	if (rtb == nullptr)
		return nullptr;
	struct rtentry *(*match)(int, const uint8_t *, uint32_t, struct rtb *) =
	    family == AF_INET4 ? tnp_iri_route_ops.ip_rtmatch : tnp_iri_route_ops.ip6_rtmatch;
	return match != nullptr ? match(3, addr, ifl->ifl_index, rtb) : nullptr;
}

void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, struct ifl_t *ifl, struct ifl_t *old_ifl)
{
	if (!route_management_on())
		return;
	if (ifl == nullptr || mac == nullptr)
		panic("%s: Invalid arguments\n", "tnp_arp_rt_update");
	if (update_inet(addr, mac, ifl, old_ifl))
		update_inet6(addr, mac, ifl);
}

namespace {

int refresh_on_unit(void *arg, struct tnp_neighbor *n)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	if (!n->local && n->ifl == ifl)
		tnp_arp_rt_update(n->address, n->ether_hdr, ifl, nullptr);
	return 0;
}

} // namespace

void tnp_arp_ifl_addr_added(struct ifl_t *ifl)
{
	if (ifl != nullptr && route_management_on())
		(void)tnp_neighbor_table_walk(refresh_on_unit, ifl);
}

void tnp_arp_rt_delete(uint32_t addr, struct ifl_t *ifl)
{
	if (!route_management_on())
		return;
	if (ifl == nullptr)
		panic("%s: Invalid arguments\n", "tnp_arp_rt_delete");
	struct iff_t *iff = iff_find(ifl, AF_INET4);
	uint8_t ips[8];
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET4, iff->iff_rtbid) : nullptr;
	if (rtb != nullptr && tnp_arp_addr_interesting(addr, ips, AF_INET4, ifl)) {
		for (int i = is_re_node(addr) ? 0 : 1; i < 2; i++)
			if (tnp_arp_rt_match(ips + 4 * i, ifl, AF_INET4, iff->iff_rtbid, nullptr) != nullptr)
				delete_one(AF_INET4, rtb, ips + 4 * i, ifl);
	}
	iff = iff_find(ifl, AF_INET6_);
	uint8_t ip6[16];
	rtb = iff != nullptr ? rt_table_get(AF_INET6_, iff->iff_rtbid) : nullptr;
	if (rtb != nullptr && tnp_arp_addr_interesting(addr, ip6, AF_INET6_, ifl) &&
	    tnp_arp_rt_match(ip6, ifl, AF_INET6_, iff->iff_rtbid, nullptr) != nullptr)
		delete_one(AF_INET6_, rtb, ip6, ifl);
}

// lladdr is a link-level socket address: length, family, index (2), type,
// name length, address length, selector length, then name and address.
int tnp_global_iri_rt_update(struct rtb *rtb, int op, uint32_t ifl_index, const uint8_t *ipv4, uint16_t plen,
    const uint8_t *lladdr)
{
	static const char fn[] = "tnp_global_iri_rt_update";
	if (!tnp_vc_tnp_mode() || rtb == nullptr || rtb->rtb_id != TNP_IRI_ID_PRIVATE1 || plen != 32 ||
	    ipv4 == nullptr)
		return 0;
	bool adding = op == IRI_OP_ADD || op == IRI_OP_CHANGE;
	if (adding && lladdr == nullptr)
		return EDESTADDRREQ;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_TNP) : nullptr;
	if (iff == nullptr)
		return EINVAL;
	if (!iri_arp_addr_is_interesting_for_tnp(ipv4))
		return 0;
	uint32_t tnp = 0;
	int e = iri_tnp_addr_from_ipaddr(ipv4, rtb->rtb_af, &tnp);
	if (e != 0)
		return e;
	if (tnp_is_own_addr(tnp) || tnp_chassis(tnp) == 0)
		return 0;
	const uint8_t *mac = nullptr;
	if (adding) {
		if (lladdr[1] != AF_LINK_ || lladdr[4] != IFT_ETHER_)
			return EADDRNOTAVAIL;
		uint32_t len = lladdr[0], nlen = lladdr[5];
		if (len < 18 || lladdr[6] != 6 || len < nlen + 18)
			return EINVAL;
		mac = lladdr + 8 + nlen;
	}
	struct ifl_t *unit = iff->iff_ifl;
	struct tnp_neighbor *nb = tnp_neighbor_lookup(tnp, unit);
	uint32_t ip = (uint32_t)ipv4[0] << 24 | (uint32_t)ipv4[1] << 16 | (uint32_t)ipv4[2] << 8 | ipv4[3];
	const char *dev = unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "";
	if (op == IRI_OP_ADD && nb != nullptr) {
		log(LOG_DEBUG, "%s: Trying to add entry for existing tnp_entry 0x%08x ip = 0x%08x, nb=%p\n", fn, tnp, ip,
		    (void *)nb);
		return 0;
	}
	if (op == IRI_OP_DELETE) {
		if (nb == nullptr) {
			log(LOG_DEBUG, "%s: Trying to delete entry but non-existing tnp_entry 0x%08x ip = 0x%08x\n", fn, tnp,
			    ip);
			return 0;
		}
		tnp_neighbor_delete(nb);
		log(LOG_DEBUG, "%s: Deleted neighbor 0x%08x over ifl %s.%d\n", fn, tnp, dev, (int)unit->ifl_subunit);
		return 0;
	}
	if (!adding || nb != nullptr)
		return 0;
	struct tnp_nbr_key key = { (uint16_t)iff->iff_mtu, 0, tnp };
	if (tnp_neighbor_add(&key, 3, mac, 0, unit, 0) == nullptr)
		return EINVAL;
	log(LOG_DEBUG, "%s: Successfully added neighbor 0x%08x over ifl %s.%d\n", fn, tnp, dev, (int)unit->ifl_subunit);
	return 0;
}

SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, enable_iri_arp, CTLFLAG_RW, &sctl_enable_iri_arp, 0, "Enable ARP on IRI");
SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp, CTLFLAG_RW, &sctl_disable_iri_tnp_arp, 0,
    "Enable TNP Upcall ARP on IRI");
SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp_master, CTLFLAG_RW, &sctl_disable_iri_tnp_arp_master, 0,
    "Disable TNP Upcall ARP on IRI for Master addresses");

namespace {

// ARP serves the internal routes of the transport's neighbours, and tells
// the transport when a unit gains an address.
void tnp_arp_iri_sysinit(void *)
{
	tnp_iri_route_ops.ip_rtmatch = arp_iri_rtmatch;
	tnp_iri_route_ops.arp_rtrequest = arp_iri_rtrequest;
	tnp_iri_route_ops.arp_q_remove = arp_iri_q_remove;
	tnp_iri_route_ops.arp_rtclone = arp_iri_rtclone;
	tnp_iri_route_ops.nh_resolve = arp_iri_nh_resolve;
	in_ether_ifl_addr_added_hook = tnp_arp_ifl_addr_added;
}

} // namespace

SYSINIT(tnp_arp_iri, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tnp_arp_iri_sysinit, nullptr);
