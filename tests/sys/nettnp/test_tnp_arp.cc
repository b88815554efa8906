// Internal routes of TNP neighbours: which neighbours get them, their
// installation, refresh, move and removal through the IPv4/ARP and IPv6/ND
// services (here a recording stand-in over a small route set), the debug
// switches, and TNP neighbours made from the management bridge's ARP routes.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

using namespace tnptest;

// The routes the services know, and what was asked of them.
struct fake_route {
	bool present;
	int family;
	uint8_t addr[16];
	struct rtentry rt;
	struct rnh_t nh;
};
struct route_log {
	fake_route r[8];
	int adds, deletes, resolves, q_removes, clones6;
	uint8_t last_mac[6];
	struct iff_t *last_resolve_iff;
};
route_log rl;

int alen(int family) { return family == AF_INET ? 4 : 16; }

fake_route *find(int family, const uint8_t *addr)
{
	for (auto &f : rl.r)
		if (f.present && f.family == family && memcmp(f.addr, addr, (size_t)alen(family)) == 0)
			return &f;
	return nullptr;
}

// A route for addr whose next hop is on the unit's family.
fake_route *put(int family, const uint8_t *addr, uint8_t rt_type, uint8_t nh_kind, struct iff_t *iff)
{
	for (auto &f : rl.r) {
		if (f.present)
			continue;
		memset(&f, 0, sizeof(f));
		f.present = true;
		f.family = family;
		memcpy(f.addr, addr, (size_t)alen(family));
		f.rt.rt_type = rt_type;
		f.rt.rt_nh = &f.nh;
		f.nh.rnh_type = nh_kind;
		f.nh.rnh_iff = iff;
		return &f;
	}
	return nullptr;
}

struct rtentry *match4(int mode, const uint8_t *a, uint32_t, struct rtb *)
{
	fake_route *f = mode == 3 ? find(AF_INET, a) : nullptr;
	return f != nullptr ? &f->rt : nullptr;
}

struct rtentry *match6(int mode, const uint8_t *a, uint32_t, struct rtb *)
{
	fake_route *f = mode == 3 ? find(AF_INET6, a) : nullptr;
	return f != nullptr ? &f->rt : nullptr;
}

int request(int family, int op, const uint8_t *a, uint32_t ifl_index, struct rtentry **out)
{
	fake_route *f = find(family, a);
	if (op == 3) {
		if (f == nullptr)
			return EADDRNOTAVAIL;
		f->present = false;
		rl.deletes++;
		return 0;
	}
	f = put(family, a, RTT_IFDEST, RNH_UNICAST, iff_get_by_index((uint8_t)family, ifl_index));
	rl.adds++;
	if (out != nullptr)
		*out = &f->rt;
	return 0;
}

int arp_request(struct rtb *, int op, uint16_t plen, const uint8_t *a, uint8_t, uint32_t idx, uint8_t,
    struct rtentry **out)
{
	return plen == 32 ? request(AF_INET, op, a, idx, out) : EINVAL;
}

int nd6_request(struct rtb *, int op, uint16_t plen, const uint8_t *a, uint8_t, uint32_t idx, uint8_t,
    struct rtentry **out)
{
	return plen == 128 ? request(AF_INET6, op, a, idx, out) : EINVAL;
}

int resolve(struct iff_t *iff, struct rnh_t *, const uint8_t *mac, struct ifd_t *)
{
	rl.resolves++;
	rl.last_resolve_iff = iff;
	memcpy(rl.last_mac, mac, 6);
	return 0;
}

void q_remove(struct rnh_t *) { rl.q_removes++; }

int clone6(struct rnh_t *, struct iff_t *, const uint8_t *, const uint8_t *)
{
	rl.clones6++;
	return 0;
}

int clone4_calls, clone4_result;
int clone4(struct rnh_t *, struct iff_t *, const uint8_t *, const uint8_t *)
{
	clone4_calls++;
	return clone4_result;
}

void install_services()
{
	memset(&rl, 0, sizeof(rl));
	tnp_iri_route_ops = {};
	tnp_iri_route_ops.ip_rtmatch = match4;
	tnp_iri_route_ops.ip6_rtmatch = match6;
	tnp_iri_route_ops.arp_rtrequest = arp_request;
	tnp_iri_route_ops.nd6_rtrequest = nd6_request;
	tnp_iri_route_ops.arp_q_remove = q_remove;
	tnp_iri_route_ops.nd6_rtclone = clone6;
	tnp_iri_route_ops.nh_resolve = resolve;
	tnp_iri_route_ops.arp_rtclone = clone4;
	clone4_calls = clone4_result = 0;
}

// Gives the unit a family of af in internal instance 1.
struct iff_t *add_family(struct ifl_t *ifl, uint8_t af)
{
	struct iff_t *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_TEMP, M_WAITOK | M_ZERO));
	iff->iff_af = af;
	iff->iff_rtbid = TNP_IRI_ID_PRIVATE1;
	iff->iff_mtu = 1500;
	return iff_attach(ifl, iff) == 0 ? iff : nullptr;
}

// A second internal device, "bme1", with the same TNP address.
struct ifl_t *second_unit(struct ether_dev &ed, uint32_t self)
{
	struct ifd_t *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(ifd->ifd_name, "bme1", sizeof(ifd->ifd_name));
	ed.ed_mac[5] = 0x14;
	ed.ed_mtu = ETHER_MTU;
	ed.ed_output = capture_output;
	if (ether_ifattach(ifd, &ed) != 0 || configure(ifd, self) != 0)
		return nullptr;
	return ifl_find(ifd, 0);
}

struct tnp_neighbor *remote(uint32_t addr, struct ifl_t *ifl, int32_t expire = 0)
{
	struct tnp_nbr_key key = { 1500, 0, addr };
	return tnp_neighbor_add(&key, 3, peer_mac, expire, ifl, 0);
}

void ipv4(uint8_t *out, uint32_t a) { be32enc(out, a); }

// Devices that take the reserved unit indexes (up to 5) first.
struct spacers {
	struct ether_dev ed[3] = {};
	spacers()
	{
		for (int i = 0; i < 3; i++) {
			struct ifd_t *ifd =
			    static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
			snprintf(ifd->ifd_name, sizeof(ifd->ifd_name), "me%d", i + 1);
			ed[i].ed_mtu = ETHER_MTU;
			ed[i].ed_output = capture_output;
			(void)ether_ifattach(ifd, &ed[i]);
		}
	}
};

// This routing engine is node 7; neighbours are learned on bme0 unit 0,
// which has IPv4 and IPv6 families in internal instance 1.
struct iri_node {
	// The IPv4 layer's own services come back once the test is done.
	struct tnp_iri_route_ops saved = tnp_iri_route_ops;
	spacers sp;
	node n{7, 0};
	struct iff_t *in4 = nullptr, *in6 = nullptr;
	~iri_node() { tnp_iri_route_ops = saved; }
	iri_node()
	{
		install_services();
		if (n.setup_error == 0) {
			in4 = add_family(n.ifl, AF_INET);
			in6 = add_family(n.ifl, AF_INET6);
		}
	}
	bool ok() const { return n.setup_error == 0 && in4 != nullptr && in6 != nullptr && n.ifl->ifl_index > 5; }
};

} // namespace

KTEST(TnpArp, WhichNeighboursGetInternalRoutes)
{
	struct {
		uint32_t addr;
		int family;
		int master_flag;
		int want;
	} cases[] = {
		{ 4, AF_INET, 0, 1 },
		{ 5, AF_INET6, 0, 1 },
		{ 1, AF_INET, 0, 1 },
		{ 1, AF_INET, 1, 0 },
		{ 62u << 24 | 3u << 8 | 1, AF_INET, 1, 1 },   // a sub-domain's master
		{ 62u << 24 | 1, AF_INET, 1, 0 },             // no sub-domain id
		{ 6, AF_INET, 0, 0 },
		{ 0x10, AF_INET, 0, 0 },
		{ 4, AF_TNP, 0, 0 },
	};
	for (auto &c : cases) {
		sctl_disable_iri_tnp_arp_master = c.master_flag;
		uint8_t out[16] = {};
		KT_EXPECT_EQ(tnp_arp_addr_interesting(c.addr, out, c.family, nullptr), c.want);
	}
	sctl_disable_iri_tnp_arp_master = 0;
	uint8_t out[16];
	KT_ASSERT_EQ(tnp_arp_addr_interesting(0x01000004, out, AF_INET, nullptr), 1);
	KT_EXPECT_EQ(be32dec(out), 0x0a010004u);
	KT_EXPECT_EQ(be32dec(out + 4), 0x81000004u);
}

KTEST(TnpArp, LearnedNeighbourGetsResolvedHostRoutes)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	// Node 4 gets both internal IPv4 addresses, node 1 only the second.
	KT_ASSERT_TRUE(remote(0x01000004, t.n.ifl) != nullptr);
	KT_EXPECT_EQ(rl.adds, 2);
	uint8_t a[4];
	ipv4(a, 0x0a010004);
	KT_EXPECT_TRUE(find(AF_INET, a) != nullptr);
	ipv4(a, 0x81000004);
	KT_EXPECT_TRUE(find(AF_INET, a) != nullptr);
	KT_EXPECT_EQ(rl.resolves, 2);
	KT_EXPECT_EQ(rl.q_removes, 2);
	KT_EXPECT_EQ(memcmp(rl.last_mac, peer_mac, 6), 0);
	KT_EXPECT_TRUE(rl.last_resolve_iff == t.in4);

	KT_ASSERT_TRUE(remote(0x01000001, t.n.ifl) != nullptr);
	KT_EXPECT_EQ(rl.adds, 3);
	ipv4(a, 0x0a010001);
	KT_EXPECT_TRUE(find(AF_INET, a) == nullptr);

	// Local entries get none.
	struct tnp_nbr_key key = { 1500, 0, 0x01000005 };
	KT_ASSERT_TRUE(tnp_neighbor_add(&key, 3, peer_mac, 0, t.n.ifl, 1) != nullptr);
	KT_EXPECT_EQ(rl.adds, 3);

	// Deleting the neighbour removes its routes; a route already gone is
	// no error.
	ipv4(a, 0x81000004);
	find(AF_INET, a)->present = false;
	tnp_neighbor_delete(tnp_neighbor_lookup(0x01000004, t.n.ifl));
	KT_EXPECT_EQ(rl.deletes, 1);
	ipv4(a, 0x0a010004);
	KT_EXPECT_TRUE(find(AF_INET, a) == nullptr);
}

KTEST(TnpArp, DebugSwitchesTurnRouteManagementOff)
{
	struct {
		int enable_arp, disable_tnp_arp;
		uint8_t sd_id;
		int want_adds;
	} cases[] = {
		{ 0, 0, 0, 2 },
		{ 0, 1, 0, 0 },
		{ 1, 0, 0, 0 },
		{ 1, 0, 5, 2 },   // a protected sub-domain routing engine heeds only the second
		{ 1, 1, 5, 0 },
	};
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	for (auto &c : cases) {
		sctl_enable_iri_arp = c.enable_arp;
		sctl_disable_iri_tnp_arp = c.disable_tnp_arp;
		qzv_sd_qvx_id = c.sd_id;
		install_services();
		struct tnp_neighbor *nb = remote(0x01000004, t.n.ifl);
		KT_ASSERT_TRUE(nb != nullptr);
		KT_EXPECT_EQ(rl.adds, c.want_adds);
		tnp_neighbor_delete(nb);
		KT_EXPECT_EQ(rl.deletes, c.want_adds);
	}
}

KTEST(TnpArp, MovedNeighbourRepointsItsRoutes)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	struct ether_dev ed2 = {};
	struct ifl_t *b = second_unit(ed2, 7);
	KT_ASSERT_TRUE(b != nullptr);
	struct iff_t *b4 = add_family(b, AF_INET);
	KT_ASSERT_TRUE(b4 != nullptr);
	KT_ASSERT_TRUE(add_family(b, AF_INET6) != nullptr);

	struct tnp_neighbor *nb = remote(0x01000004, t.n.ifl, (int32_t)time_uptime + 3);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_ASSERT_EQ(rl.adds, 2);
	// An equal hop count heard on bme1 moves the entry there.
	struct tnp_nbr_key key = { 1500, 0, 0x01000004 };
	KT_ASSERT_EQ(tnp_neighbor_update(nb, &key, 3, peer_mac, (int32_t)time_uptime + 3, b), 0);
	KT_EXPECT_TRUE(nb->ifl == b);
	KT_EXPECT_EQ(rl.adds, 2);   // no new routes
	uint8_t a[4];
	ipv4(a, 0x0a010004);
	fake_route *f = find(AF_INET, a);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(f->nh.rnh_iff == b4);
	KT_EXPECT_EQ(f->nh.rnh_ifl_index, b->ifl_index);
}

KTEST(TnpArp, RoutesAreReinstalledEveryFifthHello)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	struct tnp_neighbor *nb = remote(0x01000004, t.n.ifl, (int32_t)time_uptime + 3);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_ASSERT_EQ(rl.resolves, 2);
	struct tnp_nbr_key key = { 1500, 0, 0x01000004 };
	for (int i = 1; i <= 10; i++) {
		KT_ASSERT_EQ(tnp_neighbor_update(nb, &key, 3, peer_mac, (int32_t)time_uptime + 3, t.n.ifl), 0);
		KT_EXPECT_EQ(rl.resolves, 2 + 2 * (i / 5));
	}
}

KTEST(TnpArp, Ipv6RoutesAreRefreshedButNeverCreated)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	uint8_t a6[16];
	KT_ASSERT_EQ(tnp_arp_addr_interesting(0x01000004, a6, AF_INET6, nullptr), 1);
	struct tnp_neighbor *nb = remote(0x01000004, t.n.ifl);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_EXPECT_TRUE(find(AF_INET6, a6) == nullptr);
	tnp_neighbor_delete(nb);

	// An unresolved neighbour route is cloned resolved; deletion removes it.
	KT_ASSERT_TRUE(put(AF_INET6, a6, RTT_IF, RNH_RESOLVE, t.in6) != nullptr);
	nb = remote(0x01000004, t.n.ifl);
	KT_EXPECT_EQ(rl.clones6, 1);
	int before = rl.deletes;
	tnp_neighbor_delete(nb);
	KT_EXPECT_EQ(rl.deletes - before, 3);
	KT_EXPECT_TRUE(find(AF_INET6, a6) == nullptr);
}

KTEST(TnpArp, LocalInstanceIds)
{
	KT_EXPECT_EQ(tnp_arp_local_iri_id, 1);
	KT_EXPECT_STREQ(tnp_arp_local_iri_name, "__corvant_private1__");
	tnp_arp_set_local_iri_table_id(TNP_IRI_ID_PRIVATE3);
	KT_EXPECT_EQ(tnp_arp_local_iri_id, 36735);
	KT_EXPECT_STREQ(tnp_arp_local_iri_name, "__corvant_private3__");
}

namespace {

// A link-level address of an Ethernet station: 8 header bytes, the name,
// then the 6-byte address.
struct lladdr {
	uint8_t b[32];
	lladdr(uint8_t family = 18, uint8_t type = 6, uint8_t addr_len = 6, const char *name = "bme0")
	{
		memset(b, 0, sizeof(b));
		uint8_t nlen = (uint8_t)strlen(name);
		b[0] = (uint8_t)(nlen + 20 > 20 ? nlen + 20 : 20);
		b[1] = family;
		b[4] = type;
		b[5] = nlen;
		b[6] = addr_len;
		memcpy(b + 8, name, nlen);
		memcpy(b + 8 + nlen, peer_mac, 6);
	}
};

} // namespace

KTEST(TnpArp, BridgeArpRoutesMakeNeighboursOnVirtualChassis)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	struct rtb *rtb1 = rt_table_get(AF_INET, 1), *rtb2 = rt_table_get(AF_INET, 2);
	KT_ASSERT_TRUE(rtb1 != nullptr && rtb2 != nullptr);
	uint32_t idx = t.n.ifl->ifl_index;
	uint8_t ip[4], own[4], nochassis[4], outer[4];
	ipv4(ip, 0x81000004);          // TNP 0x01000004
	ipv4(own, 0x80000007);         // our own address 7
	ipv4(nochassis, 0x80000004);   // no chassis field
	ipv4(outer, 0x0a000004);       // not the shape TNP learns from
	lladdr good;
	lladdr wrong_family(2), wrong_type(18, 24), short_addr(18, 6, 4);

	// Without the virtual-chassis mode nothing happens.
	KT_EXPECT_EQ(tnp_global_iri_rt_update(rtb1, 1, idx, ip, 32, good.b), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(0x01000004, nullptr) == nullptr);

	wpf->props->vc_tnp_mode = 1;
	struct {
		const char *what;
		struct rtb *rtb;
		int op;
		uint32_t idx;
		const uint8_t *ip;
		uint16_t plen;
		const uint8_t *ll;
		int want;
	} refused[] = {
		{ "another table", rtb2, 1, idx, ip, 32, good.b, 0 },
		{ "not a host route", rtb1, 1, idx, ip, 24, good.b, 0 },
		{ "no link address", rtb1, 1, idx, ip, 32, nullptr, EDESTADDRREQ },
		{ "no such unit", rtb1, 1, 0xfffff, ip, 32, good.b, EINVAL },
		{ "uninteresting address", rtb1, 1, idx, outer, 32, good.b, 0 },
		{ "own address", rtb1, 1, idx, own, 32, good.b, 0 },
		{ "no chassis field", rtb1, 1, idx, nochassis, 32, good.b, 0 },
		{ "not a link address", rtb1, 1, idx, ip, 32, wrong_family.b, EADDRNOTAVAIL },
		{ "not Ethernet", rtb1, 1, idx, ip, 32, wrong_type.b, EADDRNOTAVAIL },
		{ "short MAC", rtb1, 1, idx, ip, 32, short_addr.b, EINVAL },
		{ "delete of nothing", rtb1, 3, idx, ip, 32, nullptr, 0 },
	};
	for (auto &c : refused) {
		KT_EXPECT_EQ(tnp_global_iri_rt_update(c.rtb, c.op, c.idx, c.ip, c.plen, c.ll), c.want);
		KT_EXPECT_TRUE(tnp_neighbor_lookup(0x01000004, nullptr) == nullptr);
	}

	KT_ASSERT_EQ(tnp_global_iri_rt_update(rtb1, 1, idx, ip, 32, good.b), 0);
	struct tnp_neighbor *nb = tnp_neighbor_lookup(0x01000004, t.n.ifl);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_EXPECT_EQ(nb->version, 3);
	KT_EXPECT_EQ(nb->local, 0);
	KT_EXPECT_EQ(nb->expire, 0);
	KT_EXPECT_EQ(memcmp(nb->ether_hdr, peer_mac, 6), 0);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 1u);
	// A repeated add and a change leave it as it is.
	KT_EXPECT_EQ(tnp_global_iri_rt_update(rtb1, 1, idx, ip, 32, good.b), 0);
	KT_EXPECT_EQ(tnp_global_iri_rt_update(rtb1, 2, idx, ip, 32, good.b), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(0x01000004, t.n.ifl) == nb);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 1u);
	KT_EXPECT_EQ(tnp_global_iri_rt_update(rtb1, 3, idx, ip, 32, nullptr), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(0x01000004, nullptr) == nullptr);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 0u);
	wpf->props->vc_tnp_mode = 0;
}

// A resolving next hop is cloned resolved; container next hops are left
// alone; a failed clone abandons the rest of the update.
KTEST(TnpArp, ResolvingRoutesAreClonedAndAFailedCloneStops)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	uint8_t first[4], second[4], a6[16];
	ipv4(first, 0x0a010004);
	ipv4(second, 0x81000004);
	KT_ASSERT_EQ(tnp_arp_addr_interesting(0x01000004, a6, AF_INET6, nullptr), 1);
	KT_ASSERT_TRUE(put(AF_INET, first, RTT_IF, RNH_RESOLVE, t.in4) != nullptr);
	KT_ASSERT_TRUE(put(AF_INET, second, RTT_IFDEST, RNH_CONTAINER, t.in4) != nullptr);
	KT_ASSERT_TRUE(put(AF_INET6, a6, RTT_IF, RNH_RESOLVE, t.in6) != nullptr);
	struct tnp_neighbor *nb = remote(0x01000004, t.n.ifl);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_EXPECT_EQ(clone4_calls, 1);
	KT_EXPECT_EQ(rl.adds, 0);
	KT_EXPECT_EQ(rl.resolves, 0);
	KT_EXPECT_EQ(rl.clones6, 1);

	clone4_result = ENOMEM;
	tnp_arp_rt_update(0x01000004, peer_mac, t.n.ifl, nullptr);
	KT_EXPECT_EQ(clone4_calls, 2);
	KT_EXPECT_EQ(rl.clones6, 1);   // IPv6 not reached
}

// Through hello input: the first hello installs the routes, every fifth
// one after it reinstalls them.
KTEST(TnpArp, HellosInstallAndRefreshRoutes)
{
	iri_node t;
	KT_ASSERT_TRUE(t.ok());
	tnp_disable_hello = 0;
	tnp_receive(t.n.frame(hello_packet(1, 0x01000004)));
	KT_ASSERT_TRUE(tnp_neighbor_lookup(0x01000004, t.n.ifl) != nullptr);
	KT_EXPECT_EQ(rl.adds, 2);
	KT_EXPECT_EQ(rl.resolves, 2);
	for (int i = 0; i < 5; i++)
		tnp_receive(t.n.frame(hello_packet(1, 0x01000004)));
	KT_EXPECT_EQ(rl.adds, 2);
	KT_EXPECT_EQ(rl.resolves, 4);
}
