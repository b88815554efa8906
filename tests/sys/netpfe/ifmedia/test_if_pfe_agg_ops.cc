// The generic aggregate entry points over the flavour tables: bundle
// numbers after each flavour's prefix, a waiting link refused when its
// bundle's name node is full, and member counts by the bundle device's
// flavour (nothing, outputs untouched, without one).
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

constexpr uint8_t AF_MEMBER = 45;

// A member family request's link-level record naming the bundle unit.
void member_record(uint8_t sa[192], const char *name)
{
	bzero(sa, 192);
	sa[0] = 192;
	sa[8] = 161;
	const size_t n = strlen(name);
	memcpy(sa + 12, name, n);
	sa[12 + 18] = (uint8_t)n;
}

int member_family(struct ifd_t *d, struct ifl_t *u, int op, struct iff_t *f, const char *bundle, struct iff_t **out)
{
	static uint8_t sa[192];
	member_record(sa, bundle);
	struct iff_req freq = {};
	freq.af = AF_MEMBER;
	freq.lladdr = sa;
	struct iff_config_arg arg = { &freq, u, nullptr, nullptr };
	int e = ether_iffconfig(d, f, op, &arg);
	if (out != nullptr)
		*out = arg.result;
	return e;
}

struct ifd_t *add_bundle(ifreqtest::ctx_fixture &fx, const char *name)
{
	static uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x19 };
	struct ifd_req r = fx.dev(name);
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 29;
	a.lladdr = sdl;
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
}

} // namespace

KTEST(AggOps, BundleNumbersFollowTheFlavoursPrefix)
{
	struct {
		const char *(*fn)(struct ifd_t *);
		const char *name;
		const char *want;
	} cases[] = {
		{ ae_add_cifd_to_pifd_name, "ae12", "12" },
		{ ae_add_cifd_to_pifd_name, "reth1", nullptr },
		{ reth_add_cifd_to_pifd_name, "reth3", "3" },
		{ fab_add_cifd_to_pifd_name, "fab1", "1" },
		{ fab_add_cifd_to_pifd_name, "swfab0", "0" },
		{ fab_add_cifd_to_pifd_name, "ae0", nullptr },
		{ ats_add_cifd_to_pifd_name, "ats4", "4" },
		{ rlt_agg_get_agg_num, "rlt5", "5" },
		{ rlt_agg_get_agg_num, "lt-0/0/0", nullptr },
	};
	static struct ifd_t d;
	for (const auto &c : cases) {
		strlcpy(d.ifd_name, c.name, sizeof(d.ifd_name));
		const char *got = c.fn(&d);
		if (c.want == nullptr)
			KT_EXPECT_TRUE(got == nullptr);
		else
			KT_EXPECT_TRUE(got != nullptr && strcmp(got, c.want) == 0);
	}
}

// The name node holds agg_max_links links: one more waiting member is
// refused and keeps no family; the first still joins when the unit comes.
KTEST(AggOps, AWaitingLinkIsRefusedWhenTheNameNodeIsFull)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	const uint32_t saved = agg_max_links;
	agg_max_links = 1;
	struct ifd_t *md = fx.add_dev("ge-9/0/0");
	KT_ASSERT_TRUE(md != nullptr);
	struct ifl_t *mu[2] = { fx.add_unit(md, 0), fx.add_unit(md, 1) };
	KT_ASSERT_TRUE(mu[0] != nullptr && mu[1] != nullptr);
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(member_family(md, mu[0], IFR_ADD, nullptr, "ae9.0", &f), 0);
	KT_EXPECT_EQ(member_family(md, mu[1], IFR_ADD, nullptr, "ae9.0", nullptr), ENOSPC);
	KT_EXPECT_TRUE(mu[1]->ifl_family == nullptr);
	struct agg_bnode *n = agg_get_bnode_from_name("ae9.0");
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE(n->bn_links[0].bl_ifl == mu[0]);
	KT_EXPECT_EQ(n->bn_links[0].bl_attached, 0u);

	struct ifd_t *bd = add_bundle(fx, "ae9");
	KT_ASSERT_TRUE(bd != nullptr);
	struct ifl_t *bu = fx.add_unit(bd, 0);
	KT_ASSERT_TRUE(bu != nullptr);
	uint32_t link = 99;
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[0], &link) != nullptr);
	KT_EXPECT_EQ(n->bn_links[0].bl_attached, 1u);
	// a second run over the node adds nothing
	agg_bundle_assoc_links(bd, bu, IFR_ADD);
	KT_EXPECT_EQ(agg_num_child_links(bu), 1u);
	// the unit's delete sends the link out and keeps its slot for later
	agg_bundle_assoc_links(bd, bu, IFR_DELETE);
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[0], &link) == nullptr);
	KT_EXPECT_TRUE(n->bn_links[0].bl_ifl == mu[0]);
	KT_EXPECT_EQ(n->bn_links[0].bl_attached, 0u);
	agg_bundle_assoc_links(bd, bu, IFR_ADD);
	KT_EXPECT_TRUE(if_pfe_agg_bundle_of_member(mu[0], &link) != nullptr);
	KT_EXPECT_EQ(member_family(md, mu[0], IFR_DELETE, f, "ae9.0", nullptr), 0);
	KT_EXPECT_TRUE(n->bn_links[0].bl_ifl == nullptr);
	agg_max_links = saved;
	mtx_unlock(&Giant);
}

// Counts come from the bundle device's flavour: members present, the up
// ones (device and unit usable) and, with use_agg_nh, their link bits.
KTEST(AggOps, ChildLinkCountsFollowTheBundlesFlavour)
{
	ifreqtest::ctx_fixture fx;
	mtx_lock(&Giant);
	struct ifd_t *plain = fx.add_dev("ge-9/1/9");
	KT_ASSERT_TRUE(plain != nullptr);
	struct ifl_t *pu = fx.add_unit(plain, 0);
	KT_ASSERT_TRUE(pu != nullptr);
	uint32_t up = 77, fwd = 77;
	uint64_t mask = 77;
	KT_EXPECT_EQ(agg_num_child_links(pu, &up, &mask, &fwd), 0u);
	KT_EXPECT_EQ(up, 77u);
	KT_EXPECT_EQ(mask, 77u);
	KT_EXPECT_EQ(fwd, 77u);

	struct ifd_t *bd = add_bundle(fx, "ae10");
	KT_ASSERT_TRUE(bd != nullptr);
	struct ifl_t *bu = fx.add_unit(bd, 0);
	KT_ASSERT_TRUE(bu != nullptr);
	struct ifd_t *md[2] = { fx.add_dev("ge-9/1/0"), fx.add_dev("ge-9/1/1") };
	struct ifl_t *mu[2] = {};
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_TRUE(md[i] != nullptr);
		mu[i] = fx.add_unit(md[i], 0);
		KT_ASSERT_TRUE(mu[i] != nullptr);
		KT_ASSERT_EQ(member_family(md[i], mu[i], IFR_ADD, nullptr, "ae10.0", nullptr), 0);
	}
	const int saved = use_agg_nh;
	use_agg_nh = 1;
	md[0]->ifd_flags |= IFD_F_DOWN;
	KT_EXPECT_EQ(agg_num_child_links(bu, &up, &mask, &fwd), 2u);
	KT_EXPECT_EQ(up, 1u);
	KT_EXPECT_EQ(fwd, 0u);
	uint32_t link = 0;
	KT_ASSERT_TRUE(if_pfe_agg_bundle_of_member(mu[1], &link) != nullptr);
	KT_EXPECT_EQ(mask, 1ull << link);
	use_agg_nh = 0;
	KT_EXPECT_EQ(agg_num_child_links(bu, &up, &mask, &fwd), 2u);
	KT_EXPECT_EQ(mask, 0u);
	use_agg_nh = saved;
	md[0]->ifd_flags &= ~IFD_F_DOWN;
	mtx_unlock(&Giant);
}
