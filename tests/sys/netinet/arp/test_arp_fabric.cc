// Fabric-learned neighbours: on a fabric platform a learned neighbour's
// host route keeps the request's value in its route data, a change of the
// permanent bit is reported, and the master deletes the route the fabric
// unit "torlix" had for a neighbour that turned up local.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t remote_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x42 };

// The fabric unit: unit 0 of a device of its own, with the same IPv4
// procedures as the test unit but for its route slot, which records what
// it is asked and then serves it.
struct fabric_unit {
	struct ether_dev ed;
	struct ifd_t *dev;
	struct ifl_t *unit;
	struct iff_t *iff;
	struct iff_procs_t procs;
	struct in_ifaddr *ia;
	// the route slot's record
	int calls;
	struct rt_iff_route_args asked;
	uint8_t asked_prefix[4];
	struct rtcb_addi_entry asked_e75;   // entry 75 of the request when asked
	int fail;                           // non-zero: refuse with it, serving nothing
};
fabric_unit F;

int fabric_rtrequest(struct iff_t *iff, void *args, uint32_t v)
{
	F.calls++;
	F.asked = *static_cast<struct rt_iff_route_args *>(args);
	memcpy(F.asked_prefix, F.asked.prefix, 4);
	F.asked.prefix = F.asked_prefix;
	struct rnh_rtcb *cb = rnh_current_rtcb();
	F.asked_e75 = cb != nullptr && cb->rtcb_addi != nullptr ? cb->rtcb_addi[ADDI_RT_SENDER] : rtcb_addi_entry{};
	if (F.fail != 0)
		return F.fail;
	return arp_slot_rtrequest(iff, args, v);
}

// Reports of routes with ifstate type 0.
int type0_reports;
struct rtentry *type0_last;
int (*saved_ifstate_change)(struct rtentry *, struct rtentry *, int);
int count_type0(struct rtentry *rt, struct rtentry *, int flag)
{
	if (flag == 0) {
		type0_reports++;
		type0_last = rt;
	}
	return 0;
}

uint8_t saved_arp_byte;
void set_fabric(bool on)
{
	wpf->props->arp_byte = on ? (uint8_t)(saved_arp_byte | WPF_ARP_FABRIC) : (uint8_t)(saved_arp_byte & ~WPF_ARP_FABRIC);
}

// The test world with a fabric device named name whose subnet
// (192.0.0.0/16) covers the test unit's, on a fabric platform.
void make_fabric(const char *name = "torlix")
{
	make();
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	memset(&F, 0, sizeof(F));
	F.procs = procs;
	F.procs.slot[IFFP_RTREQUEST] = fabric_rtrequest;
	memcpy(F.ed.ed_mac, our_mac, 6);
	F.ed.ed_mtu = 1500;
	F.ed.ed_output = capture;
	F.dev = iftest::new_ifd(name);
	F.dev->ifd_lladdr = &F.ed;
	F.dev->ifd_media.ifm_type = 3;
	F.ed.ed_ifd = F.dev;
	ifd_attach(F.dev);
	F.unit = iftest::new_ifl(0);
	ifl_attach(F.dev, F.unit, 0, 0);
	F.iff = iftest::new_iff(2);
	F.iff->iff_procs = &F.procs;
	F.iff->iff_rtbid = 0;
	F.iff->iff_mtu = 1500;
	iff_attach(F.unit, F.iff);
	F.ia = static_cast<struct in_ifaddr *>(malloc(sizeof(struct in_ifaddr), M_TEMP, M_WAITOK | M_ZERO));
	F.ia->ia_vrrp_state = IN_VRRP_NONE;
	F.ia->ia_ifa.ifa_iff = F.iff;
	F.iff->iff_addrs = F.iff->iff_primary_ifa = &F.ia->ia_ifa;
	struct rnh_t *res = rttest::plain_nh(RNH_RESOLVE);
	res->rnh_iff = F.iff;
	res->rnh_llinfo = &F.ia->ia_ifa;
	KT_ASSERT_TRUE(rttest::add(W.rtb, ip(192, 0, 0, 0), 16, res, RTT_IF, F.unit->ifl_index) != nullptr);
	saved_arp_byte = wpf->props->arp_byte;
	set_fabric(true);
	saved_ifstate_change = rt_rts_hooks.rt_ifstate_change;
	rt_rts_hooks.rt_ifstate_change = count_type0;
	type0_reports = 0;
	type0_last = nullptr;
}

void done()
{
	wpf->props->arp_byte = saved_arp_byte;
	rt_rts_hooks.rt_ifstate_change = saved_ifstate_change;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

// A neighbour of the fabric unit, as the fabric learns it.
struct rtentry *remote(uint32_t a, uint16_t nhflags = 0)
{
	sdl l2(remote_mac);
	uint8_t k[4];
	be32enc(k, a);
	struct rtentry *rt = nullptr;
	if (arp_rtrequest(W.rtb, RT_OP_ADD, 32, k, RTT_IFDEST, F.unit->ifl_index, RNH_UNICAST, nhflags, l2.b, &rt) != 0)
		return nullptr;
	return rt;
}

// The fabric family was asked to delete its route of a, naming the route's
// type and its unicast entry's flags and index.
void expect_fabric_delete(uint32_t a, uint8_t rtype, uint16_t uflags, uint32_t index)
{
	KT_EXPECT_EQ(F.asked.op, RT_OP_DELETE);
	KT_EXPECT_EQ(F.asked.plen, 32);
	KT_EXPECT_EQ(be32dec(F.asked_prefix), a);
	KT_EXPECT_EQ(F.asked.type, rtype);
	KT_EXPECT_EQ(F.asked.ifl_index, F.unit->ifl_index);
	KT_EXPECT_EQ(F.asked.nh_type, RNH_UNICAST);
	KT_EXPECT_EQ(F.asked.nh_flags, uflags);
	KT_EXPECT_EQ(F.asked.index, index);
	KT_EXPECT_TRUE(F.asked.gateway == nullptr);
}

const struct arp_rtdata *rtdata_of(const struct rtentry *rt)
{
	if (rt == nullptr || rt->rt_qual == nullptr || rt->rt_qual->rq_key1 != RT_QUAL_OPAQUE)
		return nullptr;
	return reinterpret_cast<const struct arp_rtdata *>(rt->rt_qual.get());
}

// A routing-socket control block of the test's own: the request's
// information as the route layer attaches it.
struct rnh_rtcb test_cb;
struct rnh_rtcb *current_test_cb() { return &test_cb; }
struct rnh_rtcb *(*saved_current)(void);
// The fabric world with the test's block as the current one.
void make_fabric_with_cb()
{
	make_fabric();
	memset(&test_cb, 0, sizeof(test_cb));
	saved_current = rnh_rts_hooks.current;
	rnh_rts_hooks.current = current_test_cb;
}
void done_with_cb()
{
	rnh_rts_hooks.current = saved_current;
	done();
}

} // namespace

KTEST(ArpFabric, LookupsFindTheFabricUnitAndItsRoutes)
{
	make_fabric();
	KT_EXPECT_TRUE(arp_fabric_platform());
	KT_EXPECT_TRUE(arp_get_torlix_ifl() == F.unit);
	KT_EXPECT_TRUE(arp_get_torlix_iffprocs() == &F.procs);
	const uint32_t a = ip(192, 0, 2, 50);
	KT_EXPECT_TRUE(arp_find_remote_route(a, W.rtb) == nullptr);
	// the fabric's own neighbour is no hand-over: it stays
	struct rtentry *rt = remote(a);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(F.calls, 0);
	KT_EXPECT_TRUE(arp_find_remote_route(a, W.rtb) == rt);
	KT_EXPECT_TRUE(arp_find_remote_route(a, nullptr) == nullptr);
	// a route of the address on another unit is not the fabric's
	sdl l2(nbr_mac);
	set_fabric(false);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 51), l2.b), 0);
	KT_EXPECT_TRUE(arp_find_remote_route(ip(192, 0, 2, 51), W.rtb) == nullptr);
	set_fabric(true);
	done();
}

// A unit 0 of another device is no fabric unit.
KTEST(ArpFabric, NoFabricDeviceNoFabricUnit)
{
	make_fabric("ge-0/0/9");
	KT_EXPECT_TRUE(arp_get_torlix_ifl() == nullptr);
	KT_EXPECT_TRUE(arp_get_torlix_iffprocs() == nullptr);
	const uint32_t a = ip(192, 0, 2, 50);
	KT_ASSERT_TRUE(remote(a) != nullptr);
	KT_EXPECT_TRUE(arp_find_remote_route(a, W.rtb) == nullptr);
	sdl l2(nbr_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
	KT_EXPECT_EQ(F.calls, 0);
	KT_EXPECT_TRUE(arp_host_route(W.rtb, a, F.unit->ifl_index) != nullptr);
	done();
}

// A learned neighbour's host route gets the route data once, with the
// request's value (1 outside a routing-socket request); a permanent one,
// a change, and a platform that is no fabric platform get none.
KTEST(ArpFabric, LearnedNeighbourGetsRouteDataOnce)
{
	make_fabric();
	sdl l2(nbr_mac);
	const struct {
		const char *what;
		bool fabric;
		int op;
		uint16_t flags;
		bool want;
	} cases[] = {
		{ "learned add", true, RT_OP_ADD, 0, true },
		{ "published add", true, RT_OP_ADD, ARPF_PUBLISH | ARPF_PERM, false },
		{ "permanent add", true, RT_OP_ADD, ARPF_PERM, false },
		{ "learned change", true, RT_OP_CHANGE, 0, false },
		{ "not a fabric platform", false, RT_OP_ADD, 0, false },
	};
	uint32_t a = ip(192, 0, 2, 60);
	for (const auto &c : cases) {
		set_fabric(c.fabric);
		a++;
		struct rtentry *out = nullptr;
		KT_ASSERT_EQ(arp_req(c.op, a, l2.b, c.flags, RTT_IFDEST, RNH_UNICAST, 32, &out), 0);
		struct rtentry *hrt = host_route(a);
		KT_ASSERT_TRUE(hrt != nullptr);
		KT_EXPECT_TRUE(out == hrt);
		const struct arp_rtdata *d = rtdata_of(hrt);
		if (c.want != (d != nullptr))
			printf("case %s\n", c.what);
		KT_EXPECT_EQ(d != nullptr, c.want);
		if (d == nullptr)
			continue;
		KT_EXPECT_TRUE(d->rd_q.q.rq_rt == hrt);
		KT_EXPECT_EQ(d->rd_q.q.rq_key2, 0x1011);
		KT_EXPECT_EQ(d->rd_q.rqo_len, 16);
		KT_EXPECT_EQ(be32dec(d->rd_value), 1u);
		KT_EXPECT_EQ(rt_static_nbr_value(hrt), 1u);
		// a second learned add keeps the record it has
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
		KT_EXPECT_TRUE(host_route(a) == hrt && rtdata_of(hrt) == d);
	}
	set_fabric(true);
	// the record goes with its route
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, ip(192, 0, 2, 61), nullptr), 0);
	KT_EXPECT_TRUE(host_route(ip(192, 0, 2, 61)) == nullptr);
	done();
}

// A change of the permanent bit reports the host route with type 0, once
// per change; a request that keeps the bit reports none of that type.
KTEST(ArpFabric, PermanentBitChangeReportsTheRoute)
{
	make_fabric();
	sdl l2(nbr_mac);
	const uint32_t a = ip(192, 0, 2, 70);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
	struct rtentry *hrt = host_route(a);
	KT_ASSERT_TRUE(hrt != nullptr);
	KT_EXPECT_EQ(type0_reports, 0);
	const struct {
		bool fabric;
		uint16_t flags;
		int want;
	} steps[] = {
		{ true, ARPF_PERM, 1 },   // learned -> permanent
		{ true, ARPF_PERM, 0 },   // no change
		{ true, 0, 1 },           // permanent -> learned
		{ false, ARPF_PERM, 0 },  // not a fabric platform
	};
	for (const auto &s : steps) {
		set_fabric(s.fabric);
		type0_reports = 0;
		type0_last = nullptr;
		KT_ASSERT_EQ(arp_req(RT_OP_CHANGE, a, l2.b, s.flags), 0);
		KT_EXPECT_EQ(type0_reports, s.want);
		if (s.want)
			KT_EXPECT_TRUE(type0_last == hrt);
		KT_EXPECT_EQ((entry(a)->an_rnh.rnh_flags & ARPF_PERM) != 0, (s.flags & ARPF_PERM) != 0);
	}
	done();
}

// On the master a neighbour that turns up local (learned or static) has
// the fabric's route for it deleted through the fabric family's route
// slot, naming that route's type, its entry's type, user flags and index;
// a replica, a platform that is no fabric platform, a fabric family
// without a route slot and a request of the fabric unit itself leave it.
KTEST(ArpFabric, MasterDeletesTheFabricsRoute)
{
	make_fabric();
	sdl l2(nbr_mac);
	const struct {
		const char *what;
		bool fabric, replica, slot;
		bool known;        // the local entry is there before (learned)
		int op;
		uint16_t local_flags;
		bool want;
	} cases[] = {
		{ "learned on the master", true, false, true, false, RT_OP_ADD, 0, true },
		{ "static on the master", true, false, true, false, RT_OP_ADD, ARPF_PERM, true },
		{ "made static on the master", true, false, true, true, RT_OP_CHANGE, ARPF_PERM, true },
		{ "made static on a replica", true, true, true, true, RT_OP_CHANGE, ARPF_PERM, false },
		{ "not a fabric platform", false, false, true, false, RT_OP_ADD, 0, false },
		{ "no route slot", true, false, false, false, RT_OP_ADD, 0, false },
	};
	uint32_t a = ip(192, 0, 2, 80);
	for (const auto &c : cases) {
		a++;
		set_fabric(true);
		struct rtentry *rrt = remote(a, ARPF_PUBLISH | ARPF_PERM);
		KT_ASSERT_TRUE(rrt != nullptr && rrt->rt_nh != nullptr);
		uint32_t index = rrt->rt_nh->rnh_index;
		uint16_t uflags = rrt->rt_nh->rnh_flags;
		uint8_t rtype = rrt->rt_type;
		if (c.known) {
			set_fabric(false);
			KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
		}
		set_fabric(c.fabric);
		F.procs.slot[IFFP_RTREQUEST] = c.slot ? fabric_rtrequest : nullptr;
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replica ? 1 : 0;
		F.calls = 0;
		int e = arp_req(c.op, a, l2.b, c.local_flags);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		F.procs.slot[IFFP_RTREQUEST] = fabric_rtrequest;
		if (F.calls != (c.want ? 1 : 0))
			printf("case %s: %d calls\n", c.what, F.calls);
		KT_ASSERT_EQ(e, 0);
		KT_EXPECT_TRUE(entry(a) != nullptr);
		KT_EXPECT_EQ(F.calls, c.want ? 1 : 0);
		KT_EXPECT_EQ(arp_find_remote_route(a, W.rtb) == nullptr, c.want);
		if (!c.want)
			continue;
		expect_fabric_delete(a, rtype, uflags, index);
	}
	done();
}

// A fabric route of type 12 (its address down) is the fabric's too; the
// slot is given its type and its next hop's.
KTEST(ArpFabric, FabricRouteOfAnAddressDown)
{
	make_fabric();
	const uint32_t a = ip(192, 0, 2, 90);
	struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
	nh->rnh_flags |= 0x21;
	struct rtentry *rrt = rttest::add(W.rtb, a, 32, nh, RTT_IFDEST_DOWN, F.unit->ifl_index);
	KT_ASSERT_TRUE(rrt != nullptr);
	KT_EXPECT_TRUE(arp_find_remote_route(a, W.rtb) == rrt);
	sdl l2(nbr_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
	KT_EXPECT_EQ(F.calls, 1);
	KT_EXPECT_EQ(F.asked.type, RTT_IFDEST_DOWN);
	KT_EXPECT_EQ(F.asked.nh_flags, nh->rnh_flags);
	KT_EXPECT_EQ(F.asked.index, nh->rnh_index);
	done();
}

// Through the route layer with request information: the local host
// route's data takes the request's entry 75, and entry 75 then names the
// static neighbour value of the fabric route being deleted (0 for route
// data of another subtype or none). A request from a thread with flag
// 0x400 gives the value 0.
KTEST(ArpFabric, RequestInformationNamesTheFabricRoutesValue)
{
	make_fabric_with_cb();
	const struct {
		const char *what;
		uint16_t kind;     // opaque kind of the fabric route's data (0: none)
		uint32_t value;
		uint32_t want;
		bool flag400;
		uint32_t local_want;
	} cases[] = {
		{ "static neighbour data", 0x1011, 0x12345678, 0x12345678, false, 0x4242 },
		{ "another upper kind", 0x2011, 0x0badcafe, 0x0badcafe, false, 0x4242 },
		{ "another subtype", 0x1012, 0x12345678, 0, false, 0x4242 },
		{ "no data", 0, 0, 0, false, 0x4242 },
		{ "thread flag 0x400", 0, 0, 0, true, 0 },
	};
	const struct rtcb_addi_entry entries[] = { { 2, ADDI_RT_SENDER, 0x4242 } };
	const struct rnh_env_item item = { ENV_ITEM_OBJ_ARRAY, 1, entries };
	const struct rnh_envelope env = { 1, &item };
	uint32_t a = ip(192, 0, 2, 100);
	for (const auto &c : cases) {
		a++;
		struct rtentry *rrt = remote(a, ARPF_PUBLISH | ARPF_PERM);
		KT_ASSERT_TRUE(rrt != nullptr && rrt->rt_qual == nullptr);
		if (c.kind != 0) {
			auto *d = static_cast<struct arp_rtdata *>(
			    malloc(sizeof(struct arp_rtdata), M_RTDATA, M_WAITOK | M_ZERO));
			d->rd_q.q.rq_rt = rrt;
			d->rd_q.q.rq_key1 = RT_QUAL_OPAQUE;
			d->rd_q.q.rq_key2 = c.kind;
			d->rd_q.rqo_len = ARP_RTDATA_LEN;
			be32enc(d->rd_value, c.value);
			rrt->rt_qual = &d->rd_q.q;
		}
		sdl l2(nbr_mac);
		F.calls = 0;
		F.asked_e75 = {};
		int keep = curthread->td_flags;
		if (c.flag400)
			curthread->td_flags |= 0x400;
		int e = arp_route_req(RT_OP_ADD, a, l2.b, &env);
		curthread->td_flags = keep;
		if (F.asked_e75.value != c.want)
			printf("case %s: %#x\n", c.what, F.asked_e75.value);
		KT_ASSERT_EQ(e, 0);
		KT_EXPECT_EQ(F.calls, 1);
		KT_EXPECT_TRUE(arp_find_remote_route(a, W.rtb) == nullptr);
		KT_EXPECT_EQ(F.asked_e75.type, (uint32_t)RTCB_TYPE_ROUTE);
		KT_EXPECT_EQ(F.asked_e75.id, ADDI_RT_SENDER);
		KT_EXPECT_EQ(F.asked_e75.value, c.want);
		const struct arp_rtdata *d = rtdata_of(host_route(a));
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_EQ(be32dec(d->rd_value), c.local_want);
	}
	done_with_cb();
}

// On the master a delete of a neighbour without a local host route goes
// to the fabric when the fabric's route of it is flagged local (next-hop
// flag bit 0): the fabric family's answer is the result. Otherwise, on a
// replica, on a platform that is no fabric platform, or without a route
// slot, the delete fails with 49 and the fabric's route stays.
KTEST(ArpFabric, DeleteWithoutLocalRouteGoesToTheFabric)
{
	make_fabric();
	const struct {
		const char *what;
		int remote;        // 0 none, 1 ARP entry, 2 plain next hop not flagged local
		bool fabric, replica, slot;
		int fail;          // the fabric family's refusal
		int want;
		bool asked;
	} cases[] = {
		{ "flagged local", 1, true, false, true, 0, 0, true },
		{ "the fabric refuses", 1, true, false, true, EBUSY, EBUSY, true },
		{ "not flagged local", 2, true, false, true, 0, EADDRNOTAVAIL, false },
		{ "no fabric route", 0, true, false, true, 0, EADDRNOTAVAIL, false },
		{ "on a replica", 1, true, true, true, 0, EADDRNOTAVAIL, false },
		{ "not a fabric platform", 1, false, false, true, 0, EADDRNOTAVAIL, false },
		{ "no route slot", 1, true, false, false, 0, EADDRNOTAVAIL, false },
	};
	uint32_t a = ip(192, 0, 2, 110);
	for (const auto &c : cases) {
		a++;
		set_fabric(true);
		struct rtentry *rrt = nullptr;
		if (c.remote == 1) {
			rrt = remote(a, ARPF_PUBLISH | ARPF_PERM);
		} else if (c.remote == 2) {
			struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
			nh->rnh_flags = 0x20;
			rrt = rttest::add(W.rtb, a, 32, nh, RTT_IFDEST, F.unit->ifl_index);
		}
		KT_ASSERT_EQ(rrt != nullptr, c.remote != 0);
		uint32_t index = rrt != nullptr ? rrt->rt_nh->rnh_index : 0;
		uint16_t uflags = rrt != nullptr ? rrt->rt_nh->rnh_flags : 0;
		set_fabric(c.fabric);
		F.procs.slot[IFFP_RTREQUEST] = c.slot ? fabric_rtrequest : nullptr;
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replica ? 1 : 0;
		F.calls = 0;
		F.fail = c.fail;
		int e = arp_req(RT_OP_DELETE, a, nullptr);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		F.procs.slot[IFFP_RTREQUEST] = fabric_rtrequest;
		F.fail = 0;
		if (e != c.want)
			printf("case %s: %d\n", c.what, e);
		KT_EXPECT_EQ(e, c.want);
		KT_EXPECT_EQ(F.calls, c.asked ? 1 : 0);
		// the fabric's route goes only when the fabric served the delete
		KT_EXPECT_EQ(arp_find_remote_route(a, W.rtb) == nullptr, c.remote == 0 || (c.asked && c.fail == 0));
		if (!c.asked)
			continue;
		expect_fabric_delete(a, RTT_IFDEST, uflags, index);
	}
	done();
}

// A delete on the master of a fabric platform writes the request's value
// (1 outside a route request, else its entry 75) into the local host
// route's static neighbour data; other route data, a replica and a
// platform that is no fabric platform leave it. The entry is shared, so
// the delete demotes it and its route stays to be read.
KTEST(ArpFabric, DeleteWritesTheRequestValueIntoTheRouteData)
{
	make_fabric_with_cb();
	const uint32_t old_value = 0xdeadbeef;
	const struct {
		const char *what;
		uint16_t kind;
		bool fabric, replica, routed;
		uint32_t want;
	} cases[] = {
		{ "outside a route request", 0x1011, true, false, false, 1 },
		{ "through a route request", 0x1011, true, false, true, 0x4242 },
		{ "another upper kind", 0x2011, true, false, true, 0x4242 },
		{ "another subtype", 0x1012, true, false, true, old_value },
		{ "on a replica", 0x1011, true, true, false, old_value },
		{ "not a fabric platform", 0x1011, false, false, true, old_value },
	};
	const struct rtcb_addi_entry entries[] = { { 2, ADDI_RT_SENDER, 0x4242 } };
	const struct rnh_env_item item = { ENV_ITEM_OBJ_ARRAY, 1, entries };
	const struct rnh_envelope env = { 1, &item };
	sdl l2(nbr_mac);
	uint32_t a = ip(192, 0, 2, 120);
	for (const auto &c : cases) {
		a++;
		set_fabric(true);
		KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b), 0);
		struct rtentry *hrt = host_route(a);
		KT_ASSERT_TRUE(hrt != nullptr && rtdata_of(hrt) != nullptr);
		auto *d = const_cast<struct arp_rtdata *>(rtdata_of(hrt));
		d->rd_q.q.rq_key2 = c.kind;
		be32enc(d->rd_value, old_value);
		rnh_ref_take(hrt->rt_nh);
		set_fabric(c.fabric);
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replica ? 1 : 0;
		int e = c.routed ? arp_route_req(RT_OP_DELETE, a, nullptr, &env) : arp_req(RT_OP_DELETE, a, nullptr);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		KT_EXPECT_EQ(e, 0);
		KT_ASSERT_TRUE(host_route(a) == hrt && rtdata_of(hrt) == d);
		if (be32dec(d->rd_value) != c.want)
			printf("case %s: %#x\n", c.what, be32dec(d->rd_value));
		KT_EXPECT_EQ(be32dec(d->rd_value), c.want);
		KT_EXPECT_EQ(F.calls, 0);
	}
	done_with_cb();
}

// A learned entry placed on TIMO by a request of routing-socket sender 85
// (on a replica: the request's source 85) on a fabric platform also
// reports its host route with type 0; another sender, a permanent entry, a
// new neighbour and a platform that is no fabric platform do not.
KTEST(ArpFabric, SenderEightyFiveReportsTimoPlacement)
{
	make_fabric();
	sdl l2(nbr_mac);
	routecb_t cb;
	memset(&cb, 0, sizeof(cb));
	struct routecb *saved = curthread->td_rtcb;
	const struct {
		const char *what;
		uint8_t sender, source;
		bool replica;
		bool fabric;
		bool known;        // an entry exists before the request
		uint16_t flags;    // of the entry and of the request
		int want;
	} cases[] = {
		{ "sender 85, learned", 85, 0, false, true, true, 0, 1 },
		{ "another sender", 9, 85, false, true, true, 0, 0 },
		{ "replica, source 85", 9, 85, true, true, true, 0, 1 },
		{ "replica, another source", 85, 9, true, true, true, 0, 0 },
		{ "permanent", 85, 0, false, true, true, ARPF_PERM, 0 },
		{ "new neighbour", 85, 0, false, true, false, 0, 0 },
		{ "not a fabric platform", 85, 0, false, false, true, 0, 0 },
	};
	uint32_t a = ip(192, 0, 2, 130);
	for (const auto &c : cases) {
		a++;
		set_fabric(c.fabric);
		if (c.known)
			KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, l2.b, c.flags), 0);
		cb.rtcb_sender_id = c.sender;
		cb.rtcb_src_id = c.source;
		curthread->td_rtcb = &cb;
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.replica ? 1 : 0;
		rts_re_state.is_rep[0] = c.replica;
		type0_reports = 0;
		type0_last = nullptr;
		int e = arp_req(c.known ? RT_OP_CHANGE : RT_OP_ADD, a, l2.b, c.flags);
		rts_re_state.is_rep[0] = 0;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		curthread->td_rtcb = saved;
		KT_ASSERT_EQ(e, 0);
		if (type0_reports != c.want)
			printf("case %s: %d reports\n", c.what, type0_reports);
		KT_EXPECT_EQ(type0_reports, c.want);
		if (c.want)
			KT_EXPECT_TRUE(type0_last == host_route(a));
	}
	set_fabric(true);
	done();
}
