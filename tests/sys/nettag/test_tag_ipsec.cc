// Label next hops over an IPsec tunnel family's next hop: pops only, one
// per key, the gateway kept; they take the type of the next hop under them
// as its encrypt SA comes and goes, and its engines' rewrite.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

KTEST(TagIpsec, PopsFollowTheEncryptSa)
{
	struct ipsec_ifl u = {};
	u.ifl.ifl_linktype = IFL_LT_IPSEC;
	u.unit_mtu = IPSEC_MTU_DEFAULT;
	struct ipsec_iff f = {};
	f.iff.iff_procs = &ipsec_iffprocs;
	f.iff.iff_ifl = &u.ifl;
	f.iff.iff_af = AF_INET_FAMILY;
	f.iff.iff_mtu = IPSEC_MTU_DEFAULT - IPSEC_FAM_OVERHEAD;
	struct rnh_t *ip = iftest::family_nh(&f.iff);
	KT_ASSERT_TRUE(ip != nullptr);
	KT_EXPECT_EQ(ip->rnh_type, 0);

	iff_proc_t resolve = iffp_slot(&f.iff, IFFP_NHRESOLVE);
	KT_ASSERT_TRUE(resolve != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	const uint8_t gw[4] = { 198, 51, 100, 2 };
	struct rnh_t *l = nullptr, *again = nullptr;
	struct rt_iff_resolve_args a = { nullptr, ip, 32, gw, &l, push, 0 };
	KT_EXPECT_EQ(resolve(&f.iff, &a, 0), EOPNOTSUPP);
	a.plen = 24;
	a.tag = pop;
	KT_EXPECT_EQ(resolve(&f.iff, &a, 0), EINVAL);
	a.plen = 32;
	KT_ASSERT_EQ(resolve(&f.iff, &a, 0), 0);
	a.out = &again;
	KT_ASSERT_EQ(resolve(&f.iff, &a, 0), 0);
	KT_ASSERT_TRUE(l != nullptr && l == again && rnh_has_valid_tag(l));
	KT_EXPECT_EQ(tag_nh_parent(l), ip->rnh_index);
	KT_EXPECT_TRUE(l->rnh_output == discard_output);
	KT_EXPECT_EQ(l->rnh_type, 0);
	const uint8_t sin[8] = { 16, 2, 0, 0, 198, 51, 100, 2 };
	KT_ASSERT_TRUE(l->rnh_addr != nullptr);
	KT_EXPECT_EQ(memcmp(l->rnh_addr, sin, 8), 0);
	// a label over a label next hop is refused
	a.nh = l;
	KT_EXPECT_EQ(resolve(&f.iff, &a, 0), EINVAL);

	iff_proc_t rw = iffp_slot(l->rnh_iff, IFFP_GETREWRITE);
	KT_ASSERT_TRUE(rw != nullptr);
	uint8_t buf[32] = {};
	struct iff_rewrite_args ra = { l, buf, sizeof(buf) };
	KT_EXPECT_EQ(rw(l->rnh_iff, &ra, 0), 0);

	// an encrypt SA's next hop: the label next hop forwards with its rewrite
	struct ipsec_nh enc = {};
	enc.selector = IPSEC_SEL_ENCRYPT;
	const uint8_t want[16] = { 0, 6, 64, 4, 0, 0, 0x03, 0xe8, 192, 0, 2, 1, 192, 0, 2, 2 };
	memcpy(enc.rewrite, want, 16);
	enc.rwlen = 16;
	f.encrypt_nh = &enc;
	ipsec_update_ifa_nh(&f, 1);
	KT_EXPECT_EQ(ip->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(l->rnh_type, RNH_UNICAST);
	KT_ASSERT_EQ(rw(l->rnh_iff, &ra, 2), 16);
	KT_EXPECT_EQ(memcmp(buf, want, 16), 0);
	// and discards again when it goes
	f.encrypt_nh = nullptr;
	ipsec_update_ifa_nh(&f, 3);
	KT_EXPECT_EQ(l->rnh_type, 0);
	KT_EXPECT_EQ(rw(l->rnh_iff, &ra, 0), 0);

	const uint32_t freed = tag_control_stats[1];
	tag_iff_nhdelete(&f.iff);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 1);
	rnh_iff_own_nh_release(&f.iff);
	free(push, M_TEMP);
	free(pop, M_TEMP);
}

extern const struct iff_procs_t tag_ipsec_procs;

// The MPLS family's next-hop requests: a push is refused, what the label
// layer makes itself stays its own, and anything else is the tunnel
// family's request (its one next hop).
KTEST(TagIpsec, MplsFamilyRequestsFallBackToTheTunnelFamily)
{
	struct ipsec_ifl u = {};
	u.ifl.ifl_linktype = IFL_LT_IPSEC;
	u.unit_mtu = IPSEC_MTU_DEFAULT;
	struct ipsec_iff f = {};
	f.iff.iff_procs = &ipsec_iffprocs;
	f.iff.iff_ifl = &u.ifl;
	f.iff.iff_af = AF_INET_FAMILY;
	f.iff.iff_mtu = IPSEC_MTU_DEFAULT - IPSEC_FAM_OVERHEAD;
	struct iff_t mpls = {};
	mpls.iff_procs = &tag_ipsec_procs;
	mpls.iff_ifl = &u.ifl;
	mpls.iff_af = AF_MPLS_FAMILY;
	u.ifl.ifl_family = &f.iff;
	f.iff.iff_next = &mpls;
	iff_proc_t rq = iffp_slot(&mpls, IFFP_NHREQUEST);
	KT_ASSERT_TRUE(rq != nullptr);

	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.tag = push;
	a.out = &nh;
	KT_EXPECT_EQ(rq(&mpls, &a, 0), EOPNOTSUPP);
	KT_EXPECT_TRUE(nh == nullptr);
	// no label request: not the label layer's, so the tunnel family's
	a.tag = nullptr;
	KT_ASSERT_EQ(rq(&mpls, &a, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(nh->rnh_iff == &f.iff);
	KT_EXPECT_TRUE(nh == iftest::family_nh(&f.iff));
	KT_EXPECT_FALSE(rnh_has_valid_tag(nh));
	// without the tunnel family nothing is left to ask
	u.ifl.ifl_family = &mpls;
	struct rnh_t *none = nullptr;
	a.out = &none;
	KT_EXPECT_EQ(rq(&mpls, &a, 0), EINVAL);
	KT_EXPECT_TRUE(none == nullptr);
	u.ifl.ifl_family = &f.iff;
	rnh_iff_own_nh_release(&f.iff);
	free(push, M_TEMP);
}
