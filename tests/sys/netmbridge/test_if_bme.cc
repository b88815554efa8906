// The virtual bme0 on a board that has one: it is the bridge's virtual bme
// client, frames the bridge gives it go up its unit, what it sends is padded,
// given its priority and switched (to user space for another member), and a
// full eio socket holds it back until a program reads.
#include "sys/sys/platform_hooks.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netmbridge/bme_rlim.h"
#include "sys/sys/proc.h"
#include "sys/netmbridge/if_bme.h"
#include "sys/sys/errno.h"
#include "tests/sys/netmbridge/bmeb_fixture.h"
#include "sys/netinet/in_var.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/nettnp/tnp_neighbor.h"

using namespace bmebtest;

namespace {

#define BME_BOOT { nullptr, { "hw.bme.virtual=1", "hw.bme.member=0" } }

constexpr macaddr bme_mac = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00);
constexpr macaddr member1 = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x01);

struct ether_dev *bme_ed() { return ether_dev_of(bme_ifdp); }

int bme_send(const frame &f) { return bme_ed()->ed_output(bme_ed(), f.mbuf()); }

// Member 1 is reached over this switch's stack ports: through user space.
bool member1_through_user_space()
{
	return bmeb_fdb_devrt_update(kernel_bmeb_h, 1, (uint32_t)kernel_bmeb_h->my_slot_id, 0, BMEB_UPDATE_ADD) == 0;
}

// An address request of an IPv4 address on a unit: the host address and
// the network of plen bits it is on, as daemons send them.
ifa_msg_rec *inet_address(uint32_t ifl_index, uint8_t op, const uint8_t (&addr)[4], uint16_t plen)
{
	using namespace ifmsgtest;
	auto *a = new_rec<ifa_msg_rec>(RTS_TYPE_IFA, op, RTS_IFA_VERSION);
	a->ifl_index.index = ifl_index;
	a->af = AF_INET_FAMILY;
	auto *b = (uint8_t *)mem(4), *net = (uint8_t *)mem(4);
	uint32_t mask = plen == 0 ? 0 : ~0u << (32 - plen);
	for (int i = 0; i < 4; i++) {
		b[i] = addr[i];
		net[i] = (uint8_t)(addr[i] & (mask >> (24 - 8 * i)));
	}
	a->local.plen = 32;
	a->local.addr.ptr.set(b);
	a->local.addr.len = 4;
	a->dst.plen = plen;
	a->dst.addr.ptr.set(net);
	a->dst.addr.len = 4;
	return a;
}

// bme0's stack-global unit with an IPv4 family made through a routing
// socket of the kernel's, closed with the fixture; iff null on failure.
struct bme_inet_unit {
	struct socket *so = kt_rts_socket();
	struct ifl_t *unit = bme_ifdp != nullptr ? ifl_find(bme_ifdp, 0) : nullptr;
	struct iff_t *iff = unit != nullptr &&
		ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, unit->ifl_index, AF_INET_FAMILY)) == 0
	    ? iff_find(unit, AF_INET_FAMILY)
	    : nullptr;
	~bme_inet_unit() { soclose(so); }
};

} // namespace

KTEST_BOOT(Bme, TheVirtualBmeIsTheBridgesClient, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	KT_EXPECT_STREQ(bme_ifdp->ifd_name, "bme0");
	struct bmeb_client *c = bmeb_get_virtual_bme_client(kernel_bmeb_h);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_EQ((int)c->cid, bme_client_id());
	KT_EXPECT_EQ(c->info.u.ifd.ifd_index, bme_ifdp->ifd_index);
	KT_EXPECT_EQ(c->info.roles, BME0_ROLES);
	KT_EXPECT_EQ(c->info.mtu, 1514u);
	KT_EXPECT_EQ(memcmp(virtual_bme_mac_addr, bme_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(bme_ed()->ed_mac, bme_mac, 6), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->self_member_id, 0u);
	// Re-registration (an address change) keeps one client.
	uint32_t n = kernel_bmeb_h->client_count;
	KT_EXPECT_EQ(bme_bmeb_registration(bme_ifdp, bme_mac), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->client_count, n);
}

KTEST_BOOT(Bme, FramesFromUserSpaceGoUpItsUnit, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	struct socket *so = eio_socket();
	KT_ASSERT_TRUE(so != nullptr);
	frame f(bme_mac, mac(0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9));
	f.type(0x9000).pad(60);
	// The interface's unit takes it (and no layer above knows the type).
	KT_ASSERT_TRUE(ifl_find(bme_ifdp, 0) != nullptr);
	uint64_t in = bme_ed()->ed_ipackets, noproto = bme_ed()->ed_noproto;
	KT_EXPECT_EQ(eio_send(so, f), 0);
	KT_EXPECT_EQ(bme_ed()->ed_ipackets, in + 1);
	KT_EXPECT_EQ(bme_ed()->ed_noproto, noproto + 1);
	// A frame for another address is not bme0's.
	frame other(mac(0x02, 0x00, 0x00, 0x00, 0x03, 0x00), mac(0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9));
	other.type(0x9000).pad(60);
	KT_EXPECT_EQ(eio_send(so, other), EPIPE);
	KT_EXPECT_EQ(bme_ed()->ed_ipackets, in + 1);
	KT_EXPECT_EQ(soclose(so), 0);
}

KTEST_BOOT(Bme, OutputIsPaddedAndQueuedByPriority, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	KT_ASSERT_TRUE(member1_through_user_space());
	struct socket *low = eio_socket(), *high = eio_socket();
	KT_ASSERT_TRUE(low != nullptr && high != nullptr);
	high->so_mark = 1;
	KT_ASSERT_EQ(eio_bind(low, "bme0"), 0);
	KT_ASSERT_EQ(eio_bind(high, "bme0"), 0);
	// A 60-byte IPv4 frame leaves padded to 64, on the high queue.
	frame ip(member1, bme_mac);
	ip.type(0x0800).bytes({ 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17 }).pad(60);
	KT_EXPECT_EQ(bme_send(ip), 0);
	uint8_t buf[256];
	int got = 0;
	KT_EXPECT_EQ(eio_recv(high, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 64);
	KT_EXPECT_EQ(memcmp(buf, ip.b, 60), 0);
	KT_EXPECT_EQ(eio_recv(low, buf, sizeof(buf), &got), EWOULDBLOCK);
	// TTP over TNP is low, unless its inner frame is for the bridge protocols.
	frame ttp(member1, bme_mac);
	ttp.type(0x8850).bytes({ 0x25 }).pad(100);
	KT_EXPECT_EQ(bme_send(ttp), 0);
	KT_EXPECT_EQ(eio_recv(low, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 100);
	memcpy(ttp.b + 50, (const uint8_t *)mac(0x01, 0x80, 0xc2, 0, 0, 0), 6);
	KT_EXPECT_EQ(bme_send(ttp), 0);
	KT_EXPECT_EQ(eio_recv(high, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 100);
	KT_EXPECT_EQ(bme_ed()->ed_opackets, 3u);
	KT_EXPECT_EQ(soclose(low), 0);
	KT_EXPECT_EQ(soclose(high), 0);
}

KTEST_BOOT(Bme, FlowControlHoldsOutputUntilAProgramReads, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	KT_ASSERT_TRUE(member1_through_user_space());
	struct socket *so = eio_socket();
	KT_ASSERT_TRUE(so != nullptr);
	so->so_mark = 1;
	KT_ASSERT_EQ(eio_bind(so, "bme0"), 0);
	frame ip(member1, bme_mac);
	ip.type(0x0800).bytes({ 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17 }).pad(60);
	KT_ASSERT_EQ(bme_send(ip), 0);
	bme_ifdp->ifd_flags |= EIO_IFD_FLOW_CONTROL;
	uint64_t out = bme_ed()->ed_opackets;
	KT_EXPECT_EQ(bme_send(ip), ENOBUFS);
	KT_EXPECT_EQ(bme_send(ip), ENOBUFS);
	KT_EXPECT_EQ(bme_ed()->ed_opackets, out);   // the bridge saw none of them
	uint8_t buf[128];
	int got = 0;
	KT_EXPECT_EQ(eio_recv(so, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(bme_ifdp->ifd_flags & EIO_IFD_FLOW_CONTROL, 0u);
	KT_EXPECT_EQ(bme_send(ip), 0);
	KT_EXPECT_EQ(eio_recv(so, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(soclose(so), 0);
}

namespace {

uint64_t rl_now = 1000000;
uint64_t rl_ticks(void) { return rl_now; }
uint64_t rl_freq(void) { return 1000000; }

} // namespace

// What the bridge gives bme0 passes the platform's limiter first: with its
// "other" queue at one frame a second, the second frame of a burst is
// dropped and counted, and a second later one passes again.
KTEST_BOOT(Bme, TheLimiterPolicesFramesUpToTheHost, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	KT_ASSERT_TRUE(wpf->props->bme_rlim_hook == bme_rlim_process);
	bme_rlim_ticks = rl_ticks;
	bme_rlim_freq = rl_freq;
	struct socket *so = eio_socket();
	KT_ASSERT_TRUE(so != nullptr);
	frame f(bme_mac, mac(0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9));
	f.type(0x9000).pad(60);   // an unknown type: queue 0
	KT_ASSERT_EQ(eio_send(so, f), 0);   // the first frame sets the buckets up
	bme_re_rate_limits[0].init_rate = 1;
	bme_re_rate_limits[0].init_limit = 1;
	bme_lb_init();
	uint64_t in = bme_ed()->ed_ipackets, err = bme_ed()->ed_ierrors, disc = bme_re_rate_limits[0].discards;
	KT_EXPECT_EQ(eio_send(so, f), 0);
	rl_now += 1000;
	KT_EXPECT_EQ(eio_send(so, f), 0);
	KT_EXPECT_EQ(bme_ed()->ed_ipackets, in + 1);
	KT_EXPECT_EQ(bme_ed()->ed_ierrors, err + 1);
	KT_EXPECT_EQ(bme_re_rate_limits[0].discards, disc + 1);
	rl_now += 1000000;
	KT_EXPECT_EQ(eio_send(so, f), 0);
	KT_EXPECT_EQ(bme_ed()->ed_ipackets, in + 2);
	KT_EXPECT_EQ(soclose(so), 0);
}

// On a virtual routing engine named as one of the two configured engines
// the rate thread runs; elsewhere it does not.
KTEST_BOOT(Bme, AConfiguredVirtualEngineMeasuresItsRates,
    { nullptr, { "hw.bme.virtual=1", "hw.bme.member=0", "wvre.name=wvre1" } })
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	KT_EXPECT_TRUE(bme_pkt_rate_proc == nullptr);   // this board is no virtual engine
	KT_EXPECT_EQ(wvre_role, 0);
	uint32_t type = qzv_re_type;
	qzv_re_type = 83;
	KT_EXPECT_EQ(bme_wvre_start(), 0);
	qzv_re_type = type;
	KT_EXPECT_EQ(wvre_role, 32);
	KT_ASSERT_TRUE(bme_pkt_rate_proc != nullptr);
	// The name as far as a process name holds it.
	const char *name = "bme_pkt_rate_kthread";
	size_t n = sizeof(bme_pkt_rate_proc->p_comm) - 1;
	KT_EXPECT_EQ(strncmp(bme_pkt_rate_proc->p_comm, name, n), 0);
	// It measures: a pass every 100 ticks sums the queues' last rates.
	bme_lb_all_qs_rate = 12345;
	int waited = 0;
	while (bme_lb_all_qs_rate == 12345 && waited++ < 50)
		tsleep(&waited, 0, "wait", hz / 10);
	KT_EXPECT_TRUE(bme_lb_all_qs_rate != 12345);
}

namespace {

// A link-level address holding mac, as a device request carries it.
struct sdl_addr {
	uint8_t b[ETHER_SDL_MIN + 4] = {};
	explicit sdl_addr(const uint8_t *mac, uint8_t family = ETHER_SDL_FAMILY)
	{
		b[0] = sizeof(b);
		b[1] = family;
		b[10] = ETHER_ADDR_LEN;
		memcpy(b + sizeof(struct ether_sdl), mac, ETHER_ADDR_LEN);
	}
};

} // namespace

// Configuring bme0: flags under its mask, media that keeps speed and MTU,
// and a new address, which re-registers bme0 with the bridge under it.
KTEST_BOOT(Bme, ConfigurationChangesFlagsAndAddress, BME_BOOT)
{
	KT_ASSERT_TRUE(bme_ifdp != nullptr);
	struct ifd_attrs attrs = {};
	struct ifd_req req = {};
	req.flags = bme_ifdp->ifd_flags;
	req.attrs = &attrs;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_ADD, &req), EOPNOTSUPP);
	// Media that would change speed or MTU, and malformed addresses.
	attrs.media.ifm_speed = 1000000000;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), EINVAL);
	attrs.media.ifm_speed = ~0ull;
	attrs.media.ifm_mtu = 9000;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), EINVAL);
	attrs.media.ifm_mtu = 0;
	constexpr macaddr next = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x07);
	sdl_addr wrong_family(next, 13), good(next);
	attrs.lladdr = wrong_family.b;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), EINVAL);
	uint8_t short_addr[4] = { 4, ETHER_SDL_FAMILY, 0, 0 };
	attrs.lladdr = short_addr;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), EINVAL);
	KT_EXPECT_EQ(memcmp(bme_ed()->ed_mac, bme_mac, 6), 0);
	// A new address and a flag under the mask: bme0 registered again under
	// the new address, the old one out of its filter.
	attrs.lladdr = good.b;
	req.flags = bme_ifdp->ifd_flags ^ 0x2;
	uint32_t before = bme_ifdp->ifd_flags;
	KT_ASSERT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), 0);
	KT_EXPECT_EQ(bme_ifdp->ifd_flags, before ^ 0x2);
	KT_EXPECT_EQ(memcmp(bme_ed()->ed_mac, next, 6), 0);
	struct bmeb_client *c = bmeb_get_virtual_bme_client(kernel_bmeb_h);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_EQ((int)c->cid, bme_client_id());
	KT_EXPECT_EQ(memcmp(bmeb_client_mac(c), next, 6), 0);
	KT_EXPECT_TRUE(i802_filter_find(&bme_ifdp->ifd_filter, I802_FULL_LEN, next) != nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&bme_ifdp->ifd_filter, I802_FULL_LEN, bme_mac) == nullptr);
	// Bits outside the mask are not the request's to change.
	req.flags = bme_ifdp->ifd_flags ^ 0x1;
	KT_EXPECT_EQ(bme_ifdconfig(bme_ifdp, IFR_CHANGE, &req), 0);
	KT_EXPECT_EQ(bme_ifdp->ifd_flags, before ^ 0x2);
}

// An IPv4 address on bme0's stack-global unit is the bridge's to deliver to
// bme0 (its entry 02:44 and the address), from the address's add to its
// delete; the unit's family takes bme0's own procedures.
KTEST_BOOT(Bme, Bme0AddressesBecomeBridgeEntries, BME_BOOT)
{
	using namespace ifmsgtest;
	bme_inet_unit u;
	KT_ASSERT_TRUE(u.iff != nullptr);
	KT_EXPECT_TRUE(u.iff->iff_procs == &in_vc_bme_global_procs);
	const uint8_t host[4] = { 198, 51, 100, 9 };
	auto address = [&](uint8_t op) { return inet_address(u.unit->ifl_index, op, host, 24); };
	constexpr macaddr entry = mac(0x02, 0x44, 198, 51, 100, 9);
	uint16_t vlan = bmeb_platform_devrt_vlan();
	KT_EXPECT_TRUE(bmeb_fdb_find(kernel_bmeb_h, vlan, entry) == nullptr);
	KT_ASSERT_EQ(send(u.so, RTS_TYPE_IFA, address(RTM_ADD)), 0);
	struct bmeb_fdb_entry *e = bmeb_fdb_find(kernel_bmeb_h, vlan, entry);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_TRUE(e->client == bmeb_get_virtual_bme_client(kernel_bmeb_h));
	KT_ASSERT_EQ(send(u.so, RTS_TYPE_IFA, address(RTM_DELETE)), 0);
	KT_EXPECT_TRUE(bmeb_fdb_find(kernel_bmeb_h, vlan, entry) == nullptr);
	// Another family keeps its medium's procedures.
	KT_EXPECT_TRUE(bme_get_iff_procs(u.unit, 28, nullptr) == nullptr);
}

// A chassis-transport neighbour learned on bme0's unit before the unit has
// its internal IPv4 address gets the host routes of its internal addresses
// once the address comes (it never expires, so no hello would refresh it).
KTEST_BOOT(Bme, NeighboursBeforeTheAddressGetTheirInternalRoutes, BME_BOOT)
{
	using namespace ifmsgtest;
	bme_inet_unit u;
	KT_ASSERT_TRUE(u.iff != nullptr);
	// Routing-engine node 5: its second internal address is 128.0.0.5.
	const uint8_t peer[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x05 }, internal[4] = { 128, 0, 0, 5 };
	struct tnp_nbr_key key = { 1500, 0, 5 };
	struct tnp_neighbor *n = tnp_neighbor_add(&key, 3, peer, 0, u.unit, 0);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE(tnp_arp_rt_match(internal, u.unit, AF_INET_FAMILY, u.iff->iff_rtbid, nullptr) == nullptr);
	const uint8_t own[4] = { 128, 0, 0, 1 };
	KT_ASSERT_EQ(send(u.so, RTS_TYPE_IFA, inet_address(u.unit->ifl_index, RTM_ADD, own, 24)), 0);
	struct rtentry *rt = tnp_arp_rt_match(internal, u.unit, AF_INET_FAMILY, u.iff->iff_rtbid, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_plen, 32);
	KT_ASSERT_TRUE(rt->rt_nh != nullptr);
	KT_EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
	// The neighbour goes, and its host route with it (the subnet stays).
	tnp_neighbor_delete(n);
	rt = tnp_arp_rt_match(internal, u.unit, AF_INET_FAMILY, u.iff->iff_rtbid, nullptr);
	KT_EXPECT_TRUE(rt == nullptr || rt->rt_plen != 32);
}
