// The label-switched-capable mark of core-facing MPLS families: set on a
// capable unit's family in its router's default MPLS table (statistics on
// its device), set on a bundle's family through its first capable member
// (statistics on the bundle and every member), cleared when the last
// capable member leaves; nothing at all without the platform's answers.
// Then the device's own requests: its flags and MTU, a delete of all its
// units, and a family's information.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_info_reply.h"

namespace {

struct cap_world {
	struct ifl_t *capable[4];
	struct ifd_t *allocated[8];
	int nalloc;
	struct ifl_t *bundle;
	struct ifl_t *members[2];
};
cap_world C;

int fake_capable(struct ifl_t *ifl)
{
	for (struct ifl_t *c : C.capable)
		if (c == ifl)
			return 1;
	return 0;
}

int fake_alloc(struct ifd_t *ifd)
{
	if (C.nalloc < 8)
		C.allocated[C.nalloc++] = ifd;
	return 0;
}

bool allocated_on(const struct ifd_t *ifd)
{
	for (int i = 0; i < C.nalloc; i++)
		if (C.allocated[i] == ifd)
			return true;
	return false;
}

struct ifl_t *fake_bundle_of(struct ifl_t *m) { return m == C.members[0] || m == C.members[1] ? C.bundle : nullptr; }

void fake_walk(struct ifl_t *b, void (*fn)(void *, struct ifl_t *), void *arg)
{
	if (b == C.bundle)
		for (struct ifl_t *m : C.members)
			fn(arg, m);
}

struct ifl_t *unit_on(const char *name, uint16_t porttype)
{
	struct ifd_t *d = iftest::new_ifd(name, porttype);
	KT_EXPECT_EQ(ifd_attach(d), 0);
	struct ifl_t *l = iftest::new_ifl(0);
	KT_EXPECT_EQ(ifl_attach(d, l, 0, 0), 0);
	return l;
}

struct iff_t *family_on(struct ifl_t *l, uint8_t af, uint16_t rtbid)
{
	struct iff_t *f = iftest::new_iff(af);
	f->iff_rtbid = rtbid;
	KT_EXPECT_EQ(iff_attach(l, f), 0);
	return f;
}

} // namespace

KTEST(LsiCapable, CoreFacingMplsFamiliesOfCapableUnitsAreMarked)
{
	mtx_lock(&Giant);
	memset(&C, 0, sizeof(C));
	const struct rtb *def = lr_get_default_rtb(0, AF_MPLS_FAMILY);
	KT_ASSERT_TRUE(def != nullptr);
	struct ifl_t *a = unit_on("ge-0/0/20", 0), *b = unit_on("ge-0/0/21", 0), *c = unit_on("ge-0/0/22", 0);
	struct iff_t *fa = family_on(a, AF_MPLS_FAMILY, def->rtb_id);
	struct iff_t *fb = family_on(b, AF_MPLS_FAMILY, (uint16_t)(def->rtb_id + 100));
	struct iff_t *fc = family_on(c, AF_MPLS_FAMILY, def->rtb_id);
	KT_EXPECT_TRUE(core_facing_iff(fa));
	KT_EXPECT_FALSE(core_facing_iff(fb));

	// no platform: nobody is capable, nothing is kept
	lsi_capable_iff(fa, 1);
	KT_EXPECT_EQ(fa->iff_flags & IFF_F_LSI_CAPABLE, 0u);

	const struct lsi_hw_vectors_t v = { fake_capable, fake_alloc };
	lsi_hw_vectors_register(&v);
	C.capable[0] = a;
	C.capable[1] = b;
	lsi_capable_iff(fa, 1);
	lsi_capable_iff(fb, 1);   // not in the default table
	lsi_capable_iff(fc, 1);   // not capable
	KT_EXPECT_NE(fa->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	KT_EXPECT_EQ(fb->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	KT_EXPECT_EQ(fc->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	KT_EXPECT_EQ(C.nalloc, 1);
	KT_EXPECT_TRUE(allocated_on(a->ifl_dev));
	// a change marks without statistics
	C.capable[2] = c;
	lsi_capable_iff(fc, 2);
	KT_EXPECT_NE(fc->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	KT_EXPECT_EQ(C.nalloc, 1);
	lsi_hw_vectors_register(nullptr);
	mtx_unlock(&Giant);
}

KTEST(LsiCapable, ABundleIsMarkedThroughItsMembers)
{
	mtx_lock(&Giant);
	memset(&C, 0, sizeof(C));
	const struct rtb *def = lr_get_default_rtb(0, AF_MPLS_FAMILY);
	KT_ASSERT_TRUE(def != nullptr);
	C.bundle = unit_on("ae7", 29);
	C.members[0] = unit_on("ge-0/0/30", 0);
	C.members[1] = unit_on("ge-0/0/31", 0);
	struct iff_t *mpls = family_on(C.bundle, AF_MPLS_FAMILY, def->rtb_id);
	struct iff_t *m0 = family_on(C.members[0], AF_AE_MEMBER, 0);
	(void)family_on(C.members[1], AF_AE_MEMBER, 0);
	auto *saved_bundle_of = ether_ae_bundle_unit;
	ether_ae_bundle_unit = fake_bundle_of;
	lsi_agg_member_walk = fake_walk;
	const struct lsi_hw_vectors_t v = { fake_capable, fake_alloc };
	lsi_hw_vectors_register(&v);

	// the bundle's own family: no capable member yet
	lsi_capable_iff(mpls, 1);
	KT_EXPECT_EQ(mpls->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	C.capable[0] = C.members[0];
	lsi_capable_iff(m0, 1);
	KT_EXPECT_NE(mpls->iff_flags & IFF_F_LSI_CAPABLE, 0u);
	KT_EXPECT_TRUE(allocated_on(C.bundle->ifl_dev));
	KT_EXPECT_TRUE(allocated_on(C.members[0]->ifl_dev));
	KT_EXPECT_TRUE(allocated_on(C.members[1]->ifl_dev));
	// the marked bundle family's add allocates on every member
	C.nalloc = 0;
	lsi_capable_iff(mpls, 1);
	KT_EXPECT_EQ(C.nalloc, 2);
	// the only capable member leaves: the mark goes
	lsi_capable_iff(m0, 3);
	KT_EXPECT_EQ(mpls->iff_flags & IFF_F_LSI_CAPABLE, 0u);

	lsi_hw_vectors_register(nullptr);
	lsi_agg_member_walk = nullptr;
	ether_ae_bundle_unit = saved_bundle_of;
	mtx_unlock(&Giant);
}

KTEST(LsiDevice, DeleteAllTakesEveryUnitWithoutFamilies)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	struct ifl_t *units[2] = {};
	for (int i = 0; i < 2; i++) {
		struct ifl_req lr = {};
		lr.unit = 40 + i;
		lr.label = 4000 + i;
		struct ifl_config_arg a = {};
		a.lreq = &lr;
		KT_ASSERT_EQ(lsi_iflconfig(d, nullptr, IFR_ADD, &a), 0);
		units[i] = a.result;
	}
	struct iff_t *f = family_on(units[1], 2, 0);
	KT_EXPECT_EQ(lsi_iflconfig(d, nullptr, IFR_DELETE_ALL, nullptr), 0);
	KT_EXPECT_TRUE(ifl_find(d, 40) == nullptr);
	KT_EXPECT_TRUE(ifl_find(d, 41) == units[1]);
	iff_remove(f);
	iff_detach(f);
	KT_EXPECT_EQ(lsi_iflconfig(d, nullptr, IFR_DELETE_ALL, nullptr), 0);
	KT_EXPECT_TRUE(ifl_find(d, 41) == nullptr);
	mtx_unlock(&Giant);
}

// The device takes the flags of its changeable mask and keeps the rest;
// its MTU is the request's, or all ones when none is given.
KTEST(LsiDevice, TheDeviceTakesItsMaskedFlagsAndMtu)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	KT_ASSERT_TRUE(d->ifd_ifdconfig != nullptr);
	const uint32_t saved_flags = d->ifd_flags, saved_mtu = d->ifd_media.ifm_mtu;
	d->ifd_flags = 0x1;   // outside the master's mask: kept
	struct ifd_attrs at = {};
	at.mtu = 9000;
	struct ifd_req r = {};
	r.dev_flags = 0x2 | 0x1;
	r.attrs = &at;
	KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_CHANGE, &r), 0);
	KT_EXPECT_EQ(d->ifd_flags, 0x3u);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, 9000u);
	r.dev_flags = 0;
	r.attrs = nullptr;
	KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_CHANGE, &r), 0);
	KT_EXPECT_EQ(d->ifd_flags, 0x1u);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, 0xffffffffu);
	KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_CHANGE, nullptr), EINVAL);
	KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_DELETE, &r), EOPNOTSUPP);
	d->ifd_flags = saved_flags;
	d->ifd_media.ifm_mtu = saved_mtu;
	mtx_unlock(&Giant);
}

// An IP family with a next hop tells its index as object (5, 2).
KTEST(LsiDevice, AnIpFamilyTellsItsNextHop)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	KT_ASSERT_TRUE(d->ifd_iffinfo != nullptr);
	struct ifl_req lr = {};
	lr.unit = 45;
	lr.label = 4500;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	KT_ASSERT_EQ(lsi_iflconfig(d, nullptr, IFR_ADD, &a), 0);
	struct iff_t *f = family_on(a.result, 2, 0);
	static kt_info_reply r;
	r = {};
	struct iff_info_builder b = r.builder();
	KT_EXPECT_EQ(d->ifd_iffinfo(IFR_ADD, f, &b), 0);
	KT_EXPECT_EQ(r.n, 0u);   // no next hop yet
	struct rnh_t nh = {};
	nh.rnh_index = 777;
	f->iff_nh = &nh;
	KT_EXPECT_EQ(d->ifd_iffinfo(IFR_ADD, f, &b), 0);
	const rts_msg_info_rec *it = r.find(IF_INFO_OBJ_INDEX);
	KT_ASSERT_TRUE(it != nullptr);
	KT_ASSERT_EQ(it->u.iftlv_type_id_idx_seq.entries.count, 1u);
	const auto *e = it->u.iftlv_type_id_idx_seq.entries.ptr.get();
	KT_EXPECT_EQ(e[0].type, 5u);
	KT_EXPECT_EQ(e[0].id, 2u);
	KT_EXPECT_EQ(e[0].index, 777u);
	r = {};
	KT_EXPECT_EQ(d->ifd_iffinfo(IFR_DELETE, f, &b), 0);
	KT_EXPECT_EQ(r.n, 0u);
	f->iff_nh = nullptr;
	iff_remove(f);
	iff_detach(f);
	KT_EXPECT_EQ(lsi_iflconfig(d, a.result, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}
