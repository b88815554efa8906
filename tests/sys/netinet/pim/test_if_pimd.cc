// PIM decapsulation units on the default "pimd" device: the long routes a
// daemon installs through a family (their key lengths, next-hop type and
// route type), the one decapsulation next hop both families share, and a
// family's addresses, which are local ones only.
#include <initializer_list>

#include "schema/ifa.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_pimd.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

// A unit whose tunnel address names an IPv4 socket address.
struct ifl_t *pimd_kt_unit(uint32_t unit, int *err)
{
	static uint8_t sa[32] = { 0x20, 18 };
	sa[5] = 0;
	sa[8] = 131;
	sa[10] = 16;
	sa[11] = 4;
	sa[12] = 16;
	sa[13] = 2;
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	*err = pimd_iflconfig(pimd_default_device(), nullptr, IFR_ADD, &la);
	return *err == 0 ? la.result : nullptr;
}

struct iff_t *pimd_kt_family(struct ifl_t *ifl, uint8_t af)
{
	struct iff_req freq = {};
	freq.af = af;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	return pimd_iffconfig(pimd_default_device(), nullptr, IFR_ADD, &fa) == 0 ? fa.result : nullptr;
}

void pimd_kt_gone(struct ifl_t *ifl)
{
	while (struct iff_t *f = ifl->ifl_family)
		(void)pimd_iffconfig(pimd_default_device(), f, IFR_DELETE, nullptr);
	(void)pimd_iflconfig(pimd_default_device(), ifl, IFR_DELETE, nullptr);
}

int pimd_kt_route(struct iff_t *f, int op, uint16_t plen, uint8_t nh_type = 8, uint8_t type = RTT_IFDEST,
    struct rtentry **out = nullptr)
{
	uint8_t key[40] = { 192, 0, 2, 1, 203, 0, 113, 9, 0x21, 0, 0, 0, 0 };
	struct rt_iff_route_args a = {};
	a.rtb = rt_table_get(f->iff_af, 0);
	a.op = op;
	a.plen = plen;
	a.prefix = key;
	a.type = type;
	a.ifl_index = f->iff_ifl->ifl_index;
	a.nh_type = nh_type;
	a.out = out;
	return iffp_slot(f, IFFP_RTREQUEST)(f, &a, 0);
}

} // namespace

// IPv4 keys of 80 to 104 bits and IPv6 keys of exactly 296 bits, to the
// local next-hop type and of route type 9, are the unit's; a key added
// twice is refused, a change of it answers the route.
KTEST(PimDecap, RouteRequestsTheirKeysAndTypes)
{
	arptest::make();
	int err = 0;
	struct ifl_t *ifl = pimd_kt_unit(40, &err);
	KT_ASSERT_EQ(err, 0);
	struct iff_t *f4 = pimd_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f4 != nullptr);
	const struct {
		uint16_t plen;
		uint8_t nh_type, type;
		int error;
	} cases[] = {
		{ 79, 8, RTT_IFDEST, EADDRNOTAVAIL }, { 105, 8, RTT_IFDEST, EADDRNOTAVAIL },
		{ 80, 2, RTT_IFDEST, EADDRNOTAVAIL }, { 80, 8, 7, EADDRNOTAVAIL }, { 80, 8, RTT_IFDEST, 0 },
		{ 104, 8, RTT_IFDEST, 0 },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(pimd_kt_route(f4, RT_OP_ADD, c.plen, c.nh_type, c.type), c.error);
	KT_EXPECT_EQ(pimd_kt_route(f4, RT_OP_ADD, 80), EEXIST);
	struct rtentry *rt = nullptr;
	KT_EXPECT_EQ(pimd_kt_route(f4, RT_OP_CHANGE, 80, 8, RTT_IFDEST, &rt), 0);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE(rt->rt_nh == pimd_unit(ifl)->decap_nh);
	KT_EXPECT_EQ(pimd_kt_route(f4, RT_OP_DELETE, 80), 0);
	KT_EXPECT_EQ(pimd_kt_route(f4, RT_OP_DELETE, 80), EADDRNOTAVAIL);

	// a second family shares the next hop, and says so
	const int klog = kt_klog_open();
	const u_int seq = msgbufp->write_seq;
	struct iff_t *f6 = pimd_kt_family(ifl, AF_INET6_FAMILY);
	char text[1024];
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(klog);
	KT_ASSERT_TRUE(f6 != nullptr);
	KT_EXPECT_TRUE(strstr(text, "pd decap nexthop already set") != nullptr);
	KT_EXPECT_EQ(pimd_kt_route(f6, RT_OP_ADD, 288), EADDRNOTAVAIL);
	KT_EXPECT_EQ(pimd_kt_route(f6, RT_OP_ADD, 296), 0);
	pimd_kt_gone(ifl);
}

// A family's addresses are local ones: a destination is refused whatever
// the operation, a local address is added, found and deleted.
KTEST(PimDecap, LocalAddressesOnly)
{
	arptest::make();
	int err = 0;
	struct ifl_t *ifl = pimd_kt_unit(41, &err);
	KT_ASSERT_EQ(err, 0);
	struct iff_t *f = pimd_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	uint8_t local[4] = { 192, 0, 2, 77 }, dst[4] = { 192, 0, 2, 78 };
	for (bool with_dst : { true, false })
		for (uint32_t op : { (uint32_t)IFR_ADD, (uint32_t)IFR_DELETE }) {
			struct ifa_msg_rec msg = {};
			msg.local.plen = 32;
			msg.local.addr.len = 4;
			KT_ASSERT_TRUE(msg.local.addr.ptr.set(local));
			if (with_dst) {
				msg.dst.plen = 32;
				msg.dst.addr.len = 4;
				KT_ASSERT_TRUE(msg.dst.addr.ptr.set(dst));
			}
			struct ifa_req req = {};
			req.addr = &msg;
			struct ifa_op_arg arg = {};
			arg.req = &req;
			KT_EXPECT_EQ(iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, op), with_dst ? EADDRNOTAVAIL : 0);
			KT_EXPECT_EQ(f->iff_addrs != nullptr, !with_dst && op == IFR_ADD);
		}
	pimd_kt_gone(ifl);
}
