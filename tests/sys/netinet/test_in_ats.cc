// The families of aggregated tunnel-services units inside the kernel:
// their one next hop's rewrite for the engines and who may ask for it.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace in_ats_ktest {

struct ats_fixture : ifreqtest::ctx_fixture {
	uint8_t lladdr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x22 };
	struct ifd_t *d = nullptr;
	struct ifl_t *u = nullptr;
	ats_fixture()
	{
		attrs.media.ifm_fpc_slot = 255;
		attrs.media.ifm_porttype = 187;
		attrs.lladdr = lladdr;
		d = add_dev("ats9");
		u = d != nullptr ? add_unit(d, 0) : nullptr;
	}
};

int slot(struct iff_t *f, int n, void *args, uint32_t v) { return f->iff_procs->slot[n](f, args, v); }

} // namespace in_ats_ktest

using in_ats_ktest::ats_fixture;
using in_ats_ktest::slot;

// Kind 2 gives the engines a 14-byte header of zero addresses and the
// family's ether type; other kinds nothing, the buffer untouched. The
// master made the next hop with the family and refuses to be asked;
// freeing it leaves it to the family.
KTEST(InAts, TheOneNextHopsRewriteAndItsRequests)
{
	ats_fixture f;
	KT_ASSERT_TRUE(f.u != nullptr);
	const struct {
		uint8_t af;
		uint8_t type[2];
	} cases[] = { { 2, { 0x08, 0x00 } }, { 28, { 0x86, 0xdd } }, { 37, { 0x88, 0x47 } } };
	for (const auto &c : cases) {
		struct iff_t *fam = f.add_family(f.u, c.af);
		KT_ASSERT_TRUE(fam != nullptr);
		struct rnh_t *nh = fam->iff_nh;
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
		KT_EXPECT_TRUE(nh->rnh_output == discard_output);
		KT_EXPECT_TRUE((nh->rnh_kflags & RNHKF_REP_ADD_OK) != 0);
		uint8_t buf[20];
		memset(buf, 0xee, sizeof(buf));
		struct iff_rewrite_args a = { nh, buf, sizeof(buf) };
		const uint32_t kinds[] = { 0, 1, 3 };
		for (uint32_t kind : kinds)
			KT_EXPECT_EQ(slot(fam, IFFP_GETREWRITE, &a, kind), 0);
		KT_EXPECT_EQ(buf[0], 0xee);
		KT_EXPECT_EQ(slot(fam, IFFP_GETREWRITE, &a, 2), 14);
		const uint8_t zeros[12] = {};
		KT_EXPECT_EQ(memcmp(buf, zeros, 12), 0);
		KT_EXPECT_EQ(buf[12], c.type[0]);
		KT_EXPECT_EQ(buf[13], c.type[1]);
		KT_EXPECT_EQ(buf[14], 0xee);

		struct rnh_t *out = nullptr;
		struct rt_iff_nhreq_args r = {};
		r.type = RNH_UNICAST;
		r.out = &out;
		KT_EXPECT_EQ(slot(fam, IFFP_NHREQUEST, &r, 0), EINVAL);
		KT_EXPECT_TRUE(out == nullptr);
		KT_EXPECT_EQ(slot(fam, IFFP_NHFREE, nh, 0), 0);
		KT_EXPECT_TRUE(fam->iff_nh == nh);
	}
}

// A replica makes the next hop when the master's request comes, with the
// master's index, once; another type or a selector is refused.
KTEST(InAts, AReplicaMakesTheNextHopOnRequest)
{
	ats_fixture f;
	KT_ASSERT_TRUE(f.u != nullptr);
	const auto was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct iff_t *fam = f.add_family(f.u, 2);
	KT_ASSERT_TRUE(fam != nullptr);
	KT_EXPECT_TRUE(fam->iff_nh == nullptr);
	struct rnh_t *out = nullptr;
	struct rt_iff_nhreq_args r = {};
	r.out = &out;
	r.type = RNH_DISCARD;
	KT_EXPECT_EQ(slot(fam, IFFP_NHREQUEST, &r, 0), EOPNOTSUPP);
	r.type = RNH_UNICAST;
	r.selector = 1;
	KT_EXPECT_EQ(slot(fam, IFFP_NHREQUEST, &r, 0), EINVAL);
	r.selector = 0;
	r.index = 3001;
	KT_EXPECT_EQ(slot(fam, IFFP_NHREQUEST, &r, 0), 0);
	KT_ASSERT_TRUE(out != nullptr);
	KT_EXPECT_EQ(out->rnh_index, 3001u);
	KT_EXPECT_TRUE(fam->iff_nh == out);
	struct rnh_t *again = nullptr;
	r.out = &again;
	r.index = 3002;
	KT_EXPECT_EQ(slot(fam, IFFP_NHREQUEST, &r, 0), 0);
	KT_EXPECT_TRUE(again == out);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
}
