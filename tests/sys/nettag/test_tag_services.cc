// The MPLS family on services units: where it may be made and its MTU, its
// one unnumbered next hop and the service next hops of flag byte 5, the
// services header handed to the cards, and label next hops over services
// next hops.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

struct svc_world {
	struct ifd_t *dev;
	struct ifl_t *u0, *u1;
	svc_world(uint8_t type = 55)
	{
		static int n;
		char name[16];
		snprintf(name, sizeof(name), "sp-0/0/%d", n++);
		dev = iftest::new_ifd(name);
		dev->ifd_media.ifm_type = type;
		dev->ifd_media.ifm_mtu = 9192;
		ifd_attach(dev);
		u0 = iftest::new_ifl(0);
		ifl_attach(dev, u0, 0, 0);
		u1 = iftest::new_ifl(1);
		ifl_attach(dev, u1, 0, 0);
	}
	int add(struct ifl_t *l, struct iff_t **out, uint8_t af = AF_MPLS_FAMILY, uint32_t mtu = 0)
	{
		struct iff_req r = {};
		r.af = af;
		r.mtu = mtu;
		struct iff_config_arg a = { &r, l, nullptr, nullptr };
		const int e = tag_services_iffconfig(l, nullptr, IFR_ADD, &a);
		*out = a.result;
		return e;
	}
};

int slot2(struct iff_t *f, uint8_t selector, struct rnh_t **out, uint8_t type = RNH_UNICAST)
{
	struct rt_iff_nhreq_args a = {};
	a.type = type;
	a.selector = selector;
	a.out = out;
	return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
}

} // namespace

// Only family 37, on unit 0 (any unit of a type-102 device), with an MTU
// of 64 up to the device's (none: the device's); a change does nothing.
KTEST(TagServices, WhereTheFamilyIsMade)
{
	svc_world w;
	struct iff_t *f = nullptr;
	const struct {
		struct ifl_t *unit;
		uint8_t af;
		uint32_t mtu;
		int want;
	} refused[] = {
		{ w.u0, AF_INET_FAMILY, 0, EPROTONOSUPPORT },
		{ w.u1, AF_MPLS_FAMILY, 0, EOPNOTSUPP },
		{ w.u0, AF_MPLS_FAMILY, 63, EINVAL },
		{ w.u0, AF_MPLS_FAMILY, 9193, EINVAL },
	};
	for (const auto &c : refused) {
		KT_EXPECT_EQ(w.add(c.unit, &f, c.af, c.mtu), c.want);
		KT_EXPECT_TRUE(f == nullptr);
		KT_EXPECT_TRUE(iff_find(c.unit, AF_MPLS_FAMILY) == nullptr);
	}
	KT_ASSERT_EQ(w.add(w.u0, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_mtu, 9192u);
	KT_EXPECT_EQ(iff_tag_get_max_labels(f), 3u);
	struct iff_req r = {};
	r.af = AF_MPLS_FAMILY;
	r.mtu = 2000;
	struct iff_config_arg a = { &r, w.u0, nullptr, nullptr };
	KT_EXPECT_EQ(tag_services_iffconfig(w.u0, f, IFR_CHANGE, &a), 0);
	KT_EXPECT_TRUE(a.result == f);
	KT_EXPECT_EQ(f->iff_mtu, 9192u);
	KT_EXPECT_EQ(tag_services_iffconfig(w.u0, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(w.u0, AF_MPLS_FAMILY) == nullptr);

	svc_world any(102);
	KT_ASSERT_EQ(any.add(any.u1, &f, AF_MPLS_FAMILY, 1500), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1500u);
	KT_EXPECT_EQ(tag_services_iffconfig(any.u1, f, IFR_DELETE, nullptr), 0);
}

// Flag byte 0 is the family's one next hop, made with the family; 5 makes
// a new service next hop each time (flag 0x4), let go by the free slot;
// others are refused.
KTEST(TagServices, UnnumberedAndServiceNextHops)
{
	svc_world w;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(w.add(w.u0, &f), 0);
	struct rnh_t *a = nullptr, *b = nullptr, *s1 = nullptr, *s2 = nullptr;
	KT_ASSERT_EQ(slot2(f, 0, &a), 0);
	KT_ASSERT_EQ(slot2(f, 0, &b), 0);
	KT_ASSERT_TRUE(a != nullptr && a == b);
	KT_EXPECT_TRUE(a->rnh_output == discard_output);
	KT_EXPECT_EQ(a->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(slot2(f, 3, &b), EINVAL);
	KT_EXPECT_EQ(slot2(f, 0, &b, RNH_DISCARD), EOPNOTSUPP);
	KT_ASSERT_EQ(slot2(f, 5, &s1), 0);
	KT_ASSERT_EQ(slot2(f, 5, &s2), 0);
	KT_ASSERT_TRUE(s1 != nullptr && s2 != nullptr && s1 != s2 && s1 != a);
	KT_EXPECT_EQ(s1->rnh_flags & 0x4, 0x4);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, s1, 0), 0);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, a, 0), 0);
	// the family makes a new one once its one is gone
	KT_ASSERT_EQ(slot2(f, 0, &b), 0);
	KT_EXPECT_TRUE(b != nullptr);
	KT_EXPECT_EQ(tag_services_iffconfig(w.u0, f, IFR_DELETE, nullptr), 0);
}

// Kind 2 only: the short header with the unit number when the next hop
// has no service cookie (selector bits 0x60, 0x20 on type 72); the long
// one where the platform asks for it on type 102.
KTEST(TagServices, HeaderForTheCards)
{
	const struct {
		uint8_t type;
		int long_form;
		int len;
		uint8_t b1;
	} cases[] = { { 55, 0, 8, 0x62 }, { 72, 0, 8, 0x22 }, { 102, 1, 12, 0x03 }, { 55, 1, 8, 0x62 } };
	for (const auto &c : cases) {
		svc_world w(c.type);
		tag_services_long_header = c.long_form;
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(w.add(w.u0, &f), 0);
		struct rnh_t *nh = nullptr;
		KT_ASSERT_EQ(slot2(f, 0, &nh), 0);
		uint8_t buf[32] = {};
		struct iff_rewrite_args ra = { nh, buf, sizeof(buf) };
		KT_EXPECT_EQ(tag_services_getrewrite(f, &ra, 0), 0);
		KT_EXPECT_EQ(tag_services_getrewrite(f, &ra, 3), 0);
		KT_ASSERT_EQ(tag_services_getrewrite(f, &ra, 2), c.len);
		KT_EXPECT_EQ(buf[0], 0x40);
		KT_EXPECT_EQ(buf[1], c.b1);
		if (c.len == 8) {
			KT_EXPECT_EQ(be16dec(buf + 2), 0);
			KT_EXPECT_EQ(buf[5], 0x40);
		} else {
			KT_EXPECT_EQ(buf[2], 0x2c);
			KT_EXPECT_EQ(buf[3], 0x04);
			KT_EXPECT_EQ(buf[5], 0x10);
			KT_EXPECT_EQ(be32dec(buf + 8), 0u);
		}
		tag_services_long_header = 0;
		KT_EXPECT_EQ(tag_services_iffconfig(w.u0, f, IFR_DELETE, nullptr), 0);
	}
}

// Label next hops over a services next hop: one per key (the gateway's
// first word in it), pops only where the provider-edge rule says, the
// request's marked 0x4; a next hop that is not unicast is refused and
// logged.
KTEST(TagServices, LabelNextHopsOverServiceNextHops)
{
	mtx_lock(&Giant);
	const int fd = kt_klog_open();
	const u_int seq = msgbufp->write_seq;
	svc_world w;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(w.add(w.u0, &f), 0);
	struct rnh_t *svc = nullptr;
	KT_ASSERT_EQ(slot2(f, 5, &svc), 0);
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	const uint8_t gw1[4] = { 192, 0, 2, 1 }, gw2[4] = { 192, 0, 2, 2 };
	struct rnh_t *l1 = nullptr, *l1b = nullptr, *l2 = nullptr;
	struct rt_iff_resolve_args a = { nullptr, svc, 32, gw1, &l1, pop, 0 };
	KT_ASSERT_EQ(tag_services_nhresolve(f, &a, 0), 0);
	a.out = &l1b;
	KT_ASSERT_EQ(tag_services_nhresolve(f, &a, 0), 0);
	a.addr = gw2;
	a.out = &l2;
	KT_ASSERT_EQ(tag_services_nhresolve(f, &a, 0), 0);
	KT_EXPECT_TRUE(l1 != nullptr && l1 == l1b && l2 != l1);
	KT_EXPECT_TRUE(l1->rnh_output == discard_output);
	a.plen = 24;
	KT_EXPECT_EQ(tag_services_nhresolve(f, &a, 0), EINVAL);
	a.plen = 32;
	a.nh = nullptr;
	KT_EXPECT_EQ(tag_services_nhresolve(f, &a, 0), EINVAL);

	struct rnh_t *r = nullptr;
	KT_ASSERT_EQ(tag_services_nhrequest(nullptr, svc, &r, pop), 0);
	KT_EXPECT_EQ(r->rnh_flags & 0x4, 0x4);
	KT_EXPECT_EQ(tag_services_nhrequest(nullptr, l1, &r, pop), EINVAL);
	static char buf[4096];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	KT_EXPECT_TRUE(strstr(buf, "tag_services_nhrequest 686") != nullptr);
	free(pop, M_TEMP);
	kt_klog_close(fd);
	mtx_unlock(&Giant);
}
