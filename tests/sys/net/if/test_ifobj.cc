// Interface objects: attach, lookup by name and index, walks, detach,
// index ranges, generation numbers and what reaches the routing socket.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

using namespace iftest;

namespace {

uint16_t hook_ops[8];
int hook_n;
int ifd_hook_rec(struct ifd_t *, int op)
{
	if (hook_n < 8)
		hook_ops[hook_n++] = (uint16_t)op;
	return 0;
}
int ifd_vec_rec(struct ifd_t *, int op)
{
	if (hook_n < 8)
		hook_ops[hook_n++] = (uint16_t)(0x100 | op);
	return 0;
}

uint32_t ifl_public_base()
{
	const struct if_platform_t *pf = if_platform();
	return pf->ifl_sizes[0] + pf->ifl_sizes[1] + pf->ifl_sizes[2];
}

} // namespace

// Devices, units, families and addresses attached, then found by name, by
// number and by index; families stay in ascending order whatever the order
// of attach.
KTEST(IfObj, AttachAndLookup)
{
	install_recorder();
	const int units_at_boot = ifl_count, devices_at_boot = ifd_count;
	struct ifd_t *ge = new_ifd("ge-0/0/0"), *xe = new_ifd("xe-0/0/1");
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	KT_ASSERT_EQ(ifd_attach(xe), 0);
	KT_EXPECT_EQ(ifd_count, devices_at_boot + 2);
	KT_EXPECT_NE(ge->ifd_index, 0);
	KT_EXPECT_NE(ge->ifd_index, xe->ifd_index);
	KT_EXPECT_EQ(ifd_find("ge-0/0/0", 8), ge);
	KT_EXPECT_EQ(ifd_find("ge-0/0/", 7), nullptr);    // not a prefix match
	KT_EXPECT_EQ(ifd_get_by_index(xe->ifd_index), xe);
	KT_EXPECT_EQ(ifd_match("xe", 2), xe);
	KT_EXPECT_EQ(ifd_match_next(xe, 2), nullptr);
	KT_EXPECT_EQ(ifd_match("ge-0", 4), ge);
	KT_EXPECT_EQ(ifd_match("fe", 2), nullptr);

	uint32_t units[] = { 100, 0, 5, 0x7fff };
	struct ifl_t *l[4];
	for (int i = 0; i < 4; i++) {
		l[i] = new_ifl(units[i]);
		KT_ASSERT_EQ(ifl_attach(ge, l[i], IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(l[i]->ifl_dev, ge);
		KT_EXPECT_GE(l[i]->ifl_index, ifl_public_base());
	}
	KT_EXPECT_EQ(ifl_count - units_at_boot, 4);
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(ifl_find(ge, units[i]), l[i]);
		KT_EXPECT_EQ(ifl_get_by_index(l[i]->ifl_index), l[i]);
		for (int j = 0; j < i; j++)
			KT_EXPECT_NE(l[i]->ifl_index, l[j]->ifl_index);
	}
	KT_EXPECT_EQ(ifl_find(xe, 5), nullptr);
	KT_EXPECT_EQ(ifl_getnext(ge, 5), l[0]);
	KT_EXPECT_EQ(ifl_getnext(ge, 0x7fff), nullptr);

	uint8_t afs[] = { 28, 2, 37 };
	struct iff_t *f[3];
	for (int i = 0; i < 3; i++) {
		f[i] = new_iff(afs[i]);
		KT_ASSERT_EQ(iff_attach(l[2], f[i]), 0);
		KT_EXPECT_EQ(f[i]->iff_ifl, l[2]);
		KT_EXPECT_EQ(f[i]->iff_kflags & IFF_KF_PUBLIC, IFF_KF_PUBLIC);
		KT_EXPECT_EQ(iff_get_by_index(afs[i], l[2]->ifl_index), f[i]);
	}
	KT_EXPECT_EQ(l[2]->ifl_family, f[1]);
	KT_EXPECT_EQ(f[1]->iff_next, f[0]);
	KT_EXPECT_EQ(f[0]->iff_next, f[2]);
	KT_EXPECT_EQ(iff_find(l[2], 28), f[0]);
	KT_EXPECT_EQ(iff_find(l[2], 7), nullptr);
	KT_EXPECT_EQ(iff_getnext(l[2], 2), f[0]);
	KT_EXPECT_EQ(iff_get_by_index(2, l[0]->ifl_index), nullptr);

	struct ifa_t a = {};
	a.ifa_iff = f[1];
	ifa_attached(&a);
	KT_EXPECT_NE(a.ifa_gen, 0u);
	KT_EXPECT_EQ(rec.ifd_attach, 2);
	KT_EXPECT_EQ(rec.ifl_attach, 4);
	KT_EXPECT_EQ(rec.iff_attach, 3);
	KT_EXPECT_EQ(rec.ifa_attach, 1);
}

KTEST(IfObj, UnitWalkInNumberOrder)
{
	struct ifd_t *d = new_ifd("ge-1/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	uint32_t units[] = { 300, 1, 0x40000000, 20, 0 };
	for (uint32_t u : units)
		KT_ASSERT_EQ(ifl_attach(d, new_ifl(u), IFL_PFE_ID_UNKNOWN, 0), 0);
	struct walk {
		uint32_t seen[8];
		int n;
	} w = {};
	ifl_walk(d, [](void *a, struct ifl_t *u) {
		auto *s = static_cast<walk *>(a);
		s->seen[s->n++] = u->ifl_subunit;
	}, &w);
	KT_ASSERT_EQ(w.n, 5);
	uint32_t want[] = { 0, 1, 20, 300, 0x40000000 };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(w.seen[i], want[i]);
}

// Names of 60 characters fill the key without a terminator; lengths of 0
// or above 60 find nothing.
KTEST(IfObj, NameLengths)
{
	char name[61];
	memset(name, 'a', 60);
	name[60] = 0;
	struct ifd_t *full = new_ifd("");
	memcpy(full->ifd_name, name, 60);
	struct ifd_t *shorter = new_ifd("");
	memcpy(shorter->ifd_name, name, 59);
	KT_ASSERT_EQ(ifd_attach(full), 0);
	KT_ASSERT_EQ(ifd_attach(shorter), 0);
	KT_EXPECT_EQ(ifd_find(name, 60), full);
	KT_EXPECT_EQ(ifd_find(name, 59), shorter);
	KT_EXPECT_EQ(ifd_find(name, 0), nullptr);
	KT_EXPECT_EQ(ifd_find(name, 61), nullptr);
	KT_EXPECT_EQ(ifd_getnext(name, 61), nullptr);
}

// Private devices and units number from the private range, public ones
// from above it; a private device's units are private and so are their
// families.
KTEST(IfObj, IndexRangesByScope)
{
	struct if_platform_t *pf = if_platform();
	qzv_re_type = 1;   // past the stand-alone rule: the name decides
	// ("lo0", "dsc", "gre" and "ipip" are the start-up's own; "dcfabric" is public by
	// name too.)
	struct ifd_t *em = new_ifd("fxp0", 0, 255), *lo = new_ifd("dcfabric", 0, 255);
	struct ifd_t *ge = new_ifd("ge-0/0/0", 0, 0), *bme = new_ifd("bme0", 0, 0);
	KT_ASSERT_EQ(ifd_attach(em), 0);
	KT_ASSERT_EQ(ifd_attach(lo), 0);
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	KT_ASSERT_EQ(ifd_attach(bme), 0);
	uint32_t dpub = pf->ifd_sizes[0] + pf->ifd_sizes[1];
	struct {
		struct ifd_t *d;
		bool priv;
	} cases[] = { { em, true }, { lo, false }, { ge, false }, { bme, true } };
	for (auto &c : cases) {
		KT_EXPECT_EQ((c.d->ifd_kflags & IFD_KF_PRIVATE) != 0, c.priv);
		if (c.priv) {
			KT_EXPECT_GE(c.d->ifd_index, pf->ifd_sizes[0]);
			KT_EXPECT_LT(c.d->ifd_index, dpub);
		} else {
			KT_EXPECT_GE(c.d->ifd_index, dpub);
		}
		struct ifl_t *u = new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(c.d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ((u->ifl_kflags & IFL_KF_PRIVATE) != 0, c.priv);
		if (c.priv)
			KT_EXPECT_LT(u->ifl_index, ifl_public_base());
		else
			KT_EXPECT_GE(u->ifl_index, ifl_public_base());
		struct iff_t *f = new_iff(2);
		KT_ASSERT_EQ(iff_attach(u, f), 0);
		KT_EXPECT_EQ(f->iff_kflags, c.priv ? IFF_KF_PRIVATE : IFF_KF_PUBLIC);
	}
}

// A preset index already taken fails with EEXIST and undoes the platform
// hooks (device hook, then the vector's).
KTEST(IfObj, PresetIndexTaken)
{
	install_recorder();
	struct ifd_t *a = new_ifd("ge-0/0/0"), *b = new_ifd("ge-0/0/1");
	const int before = ifd_count;   // the start-up's devices
	a->ifd_index = 200;
	KT_ASSERT_EQ(ifd_attach(a), 0);
	KT_EXPECT_EQ(a->ifd_index, 200);
	if_platform()->ifd_hook = ifd_hook_rec;
	if_platform()->ifd_vector_hook = ifd_vec_rec;
	b->ifd_index = 200;
	KT_EXPECT_EQ(ifd_attach(b), EEXIST);
	KT_ASSERT_EQ(hook_n, 4);
	KT_EXPECT_EQ(hook_ops[0], 1);
	KT_EXPECT_EQ(hook_ops[1], 0x101);
	KT_EXPECT_EQ(hook_ops[2], 3);
	KT_EXPECT_EQ(hook_ops[3], 0x103);
	KT_EXPECT_EQ(ifd_find("ge-0/0/1", 8), nullptr);
	KT_EXPECT_EQ(ifd_count, before + 1);
	// A detached device's index is still taken.
	ifd_detach(a);
	KT_EXPECT_EQ(ifd_get_by_index(200), nullptr);
	struct ifd_t *c = new_ifd("ge-0/0/2");
	c->ifd_index = 200;
	KT_EXPECT_EQ(ifd_attach(c), EEXIST);
}

// Detach goes bottom-up; a unit's index stays taken (invalid) until its
// ifstate record lets it go, and new units never receive it meanwhile.
KTEST(IfObj, DetachKeepsIndexesUntilReleased)
{
	install_recorder();
	const int units_at_boot = ifl_count;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(7);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *f = new_iff(2);
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	uint32_t idx = u->ifl_index;

	iff_detach(f);
	iff_remove(f);
	KT_EXPECT_EQ(iff_get_by_index(2, idx), nullptr);
	KT_EXPECT_EQ(u->ifl_family, nullptr);
	ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
	KT_EXPECT_EQ(u->ifl_index, null_ifl_idx);
	KT_EXPECT_EQ(u->ifl_dev, nullptr);
	KT_EXPECT_EQ(ifl_find(d, 7), nullptr);
	KT_EXPECT_EQ(ifl_get_by_index(idx), nullptr);
	KT_EXPECT_NE(itable32_lookup_including_invalid(iftable[0], &idx), nullptr);
	KT_EXPECT_EQ(ifl_count, units_at_boot);
	KT_EXPECT_EQ(rec.ifl_detach, 1);
	KT_EXPECT_EQ(rec.iff_detach, 1);

	// Re-attach the same unit number: a new index.
	struct ifl_t *u2 = new_ifl(7);
	KT_ASSERT_EQ(ifl_attach(d, u2, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_NE(u2->ifl_index, idx);
	// The release frees it for good.
	ifl_index_free(ifl_idx_mgr, IFL_PFE_ID_UNKNOWN, idx, 0);
	KT_EXPECT_EQ(itable32_lookup_including_invalid(iftable[0], &idx), nullptr);
}

KTEST_BOOT(IfObj, DetachConfiguredDevicePanics, { nullptr, {}, "ifd_detach still configured" })
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	ifd_attach(d);
	ifl_attach(d, new_ifl(0), IFL_PFE_ID_UNKNOWN, 0);
	ifd_detach(d);
}

KTEST_BOOT(IfObj, DetachUnitWithFamilyPanics, { nullptr, {}, "ifl_detach() still configured" })
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	ifd_attach(d);
	struct ifl_t *u = new_ifl(0);
	ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0);
	iff_attach(u, new_iff(2));
	ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
}

KTEST_BOOT(IfObj, DuplicateFamilyPanics, { nullptr, {}, "iff_add already added af" })
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	ifd_attach(d);
	struct ifl_t *u = new_ifl(0);
	ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0);
	struct iff_t f1 = {}, f2 = {};
	f1.iff_af = f2.iff_af = 28;
	iff_add(u, &f1);
	iff_add(u, &f2);
}

KTEST_BOOT(IfObj, DuplicateNamePanics, { nullptr, {}, "ifd_add already added" })
{
	ifd_attach(new_ifd("ge-0/0/0"));
	ifd_attach(new_ifd("ge-0/0/0"));
}

// A failing ifstate attach undoes the unit: index, tree, count.
KTEST(IfObj, UnitAttachUndoneWhenIfstateFails)
{
	install_recorder();
	const int units_at_boot = ifl_count;
	const auto indexes_at_boot = ifl_idx_mgr_get()->global_count;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	rec.ifl_attach_error = ENOMEM;
	struct ifl_t *u = new_ifl(3);
	KT_EXPECT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), ENOMEM);
	KT_EXPECT_EQ(ifl_find(d, 3), nullptr);
	KT_EXPECT_EQ(ifl_count, units_at_boot);
	KT_EXPECT_EQ(u->ifl_index, null_ifl_idx);
	KT_EXPECT_EQ(ifl_idx_mgr->global_count, indexes_at_boot);
	rec.ifl_attach_error = 0;
	KT_EXPECT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(ifl_find(d, 3), u);
}

// Generation numbers: a master numbers each new object once; a mirroring
// engine takes the master's number (or 128 without one) and keeps its
// public counter above it; private objects use their own counter.
KTEST(IfObj, GenerationNumbers)
{
	install_recorder();
	struct ifd_t *a = new_ifd("ge-0/0/0"), *b = new_ifd("ge-0/0/1");
	KT_ASSERT_EQ(ifd_attach(a), 0);
	KT_ASSERT_EQ(ifd_attach(b), 0);
	KT_EXPECT_EQ(b->ifd_gen, a->ifd_gen + 1);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifl_t *u = new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(a, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(u->ifl_gen, IF_GEN_FALLBACK);
	KT_EXPECT_GE(ifl_generation, IF_GEN_FALLBACK + 1);

	rec.repl_result = IF_REPL_OK;
	rec.repl_value = 5000;
	struct ifl_t *v = new_ifl(2);
	KT_ASSERT_EQ(ifl_attach(a, v, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(rec.repl_type, 6);
	KT_EXPECT_EQ(v->ifl_gen, 5000u);
	KT_EXPECT_EQ(ifl_generation, 5001u);
	// A carried 0 is no generation.
	rec.repl_value = 0;
	struct ifl_t *w = new_ifl(3);
	KT_ASSERT_EQ(ifl_attach(a, w, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(w->ifl_gen, IF_GEN_FALLBACK);
	KT_EXPECT_EQ(ifl_generation, 5001u);

	// A private device on the mirroring engine: the private counter.
	qzv_re_type = 1;
	uint32_t priv_next = ifd_priv_generation;
	struct ifd_t *p = new_ifd("bme0");
	KT_ASSERT_EQ(ifd_attach(p), 0);
	KT_EXPECT_EQ(p->ifd_gen, priv_next);
	KT_EXPECT_EQ(ifd_priv_generation, priv_next + 1);

	// Addresses: the check tells a missing value from a bad one.
	struct iff_t *f = new_iff(2);
	rec.repl_value = 77;
	KT_ASSERT_EQ(iff_attach(v, f), 0);
	struct ifa_t ad = {};
	ad.ifa_iff = f;
	uint32_t g = 0;
	KT_EXPECT_EQ(ifa_check_gen_num(&ad, &g), 0);
	KT_EXPECT_EQ(g, 77u);
	rec.repl_result = IF_REPL_NONE;
	KT_EXPECT_EQ(ifa_check_gen_num(&ad, &g), 2);
	KT_EXPECT_EQ(g, IF_GEN_FALLBACK);
	rec.repl_result = IF_REPL_BAD;
	KT_EXPECT_EQ(ifa_check_gen_num(&ad, &g), EINVAL);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	g = 0;
	KT_EXPECT_EQ(ifa_check_gen_num(&ad, &g), 0);
	KT_EXPECT_EQ(g, 0u);
}

// Reports are built only while someone listens; the ifstate chain is told
// every time.
KTEST(IfObj, ReportsFollowListeners)
{
	install_recorder();
	// The card watcher of the engine layer listens from start-up.
	rts_ifdlisteners = 0;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	KT_EXPECT_EQ(rec.ifd_reports, 0);
	rts_ifdlisteners = 1;
	ifd_change(d, 0x10);
	KT_EXPECT_EQ(rec.ifd_reports, 1);
	KT_EXPECT_EQ(rec.last_op, IF_OP_CHANGE);
	KT_EXPECT_EQ(rec.last_mask, 0x10u);
	KT_EXPECT_EQ(rec.ifd_change, 1);
	// A zero mask only stamps the time.
	ifd_change(d, 0);
	KT_EXPECT_EQ(rec.ifd_reports, 1);
	KT_EXPECT_EQ(rec.ifd_change, 1);
	// Down recomputed with mask bit 0x2: one flap.
	d->ifd_flags |= 0x1;
	ifd_change(d, 0x2);
	KT_EXPECT_EQ(d->ifd_flap_count, 1);
	KT_EXPECT_TRUE(d->ifd_kflags & IFD_KF_DOWN);
	ifd_change(d, 0x2);
	KT_EXPECT_EQ(d->ifd_flap_count, 1);

	rts_ifllisteners = 1;
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(rec.ifl_reports, 1);
	KT_EXPECT_EQ(rec.last_op, IF_OP_ADD);
	KT_EXPECT_EQ(rec.last_mask, IFL_REPORT_MASK);
	ifl_change(u, 0x10);
	KT_EXPECT_EQ(rec.ifl_reports, 2);
	KT_EXPECT_TRUE(u->ifl_flags & 0x4000);
}

// A device whose flags suppress unit bits 0x3: the unit's bits are cleared
// and nothing is reported.
KTEST(IfObj, SuppressedUnitChange)
{
	install_recorder();
	rts_ifllisteners = 1;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	int before = rec.ifl_reports;
	d->ifd_flags |= 0x0400;
	u->ifl_flags |= 0x0001;
	ifl_change(u, 0x1);
	KT_EXPECT_EQ(u->ifl_flags & 0x3u, 0u);
	KT_EXPECT_EQ(rec.ifl_reports, before);
	KT_EXPECT_EQ(rec.ifl_change, 0);
	// The flap was still counted.
	KT_EXPECT_EQ(u->ifl_flap_count, 1);
}

// An address on a unit without an index goes to the local-address
// listeners.
KTEST(IfObj, LocalUnitAddressChange)
{
	install_recorder();
	rts_ifalisteners = rts_ifallisteners = 1;
	struct ifl_t l = {};
	struct iff_t f = {};
	f.iff_ifl = &l;
	f.iff_af = 2;
	struct ifa_t a = {};
	a.ifa_iff = &f;
	ifa_changed(&a);
	KT_EXPECT_EQ(rec.ifal_reports, 1);
	KT_EXPECT_EQ(rec.ifa_reports, 0);
	l.ifl_index = 9;
	ifa_changed_secondary(&a);
	KT_EXPECT_EQ(rec.ifa_reports, 1);
	KT_EXPECT_EQ(rec.last_mask, 6u);
	a.ifa_flags = IFA_F_NOREPORT;
	ifa_changed(&a);
	KT_EXPECT_EQ(rec.ifa_reports, 1);
	KT_EXPECT_EQ(rec.ifa_change, 3);   // every change reaches the chain
}

// Hierarchy order: every controller is followed by its whole subtree; the
// walk may detach the device it is called for.
KTEST(IfObj, HierarchyWalk)
{
	struct ifd_t *a = new_ifd("a0"), *b = new_ifd("b0"), *c = new_ifd("c0");
	struct ifd_t *a1 = new_ifd("a1"), *a2 = new_ifd("a2"), *a11 = new_ifd("a11");
	a1->ifd_parent = a2->ifd_parent = a;
	a11->ifd_parent = a1;
	a1->ifd_level = a2->ifd_level = 1;
	a11->ifd_level = 2;
	struct ifd_t *order[] = { c, a, b, a2, a1, a11 };
	for (struct ifd_t *d : order)
		KT_ASSERT_EQ(ifd_attach(d), 0);
	struct walk {
		struct ifd_t *seen[8];
		int n;
	} w = {};
	ifd_walk([](void *arg, struct ifd_t *d) {
		auto *s = static_cast<walk *>(arg);
		// not the start-up's local and pseudo devices
		if (d->ifd_name[0] != '.' && !iftest::startup_pseudo_device(d->ifd_name))
			s->seen[s->n++] = d;
	}, &w);
	struct ifd_t *want[] = { a, a1, a11, a2, b, c };
	KT_ASSERT_EQ(w.n, 6);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(w.seen[i], want[i]);
	KT_EXPECT_EQ(ifd_getnext(".local.", 8), a);
	KT_EXPECT_EQ(ifd_getnext("a11", 3), a2);
	KT_EXPECT_EQ(ifd_getnext("a5", 2), b);   // gone or never there

	w.n = 0;
	ifd_ifh_walk(a, [](void *arg, struct ifd_t *d) {
		auto *s = static_cast<walk *>(arg);
		s->seen[s->n++] = d;
	}, &w);
	KT_EXPECT_EQ(w.n, 3);

	// Detach leaves bottom-up while walking.
	ifd_detach(a11);
	ifd_detach(a1);
	ifd_detach(a2);
	ifd_walk([](void *, struct ifd_t *d) {
		if (d->ifd_name[0] != '.')
			ifd_detach(d);
	}, nullptr);
	KT_EXPECT_EQ(ifd_count, 0);
	KT_EXPECT_EQ(ifd_getnext(".local.", 8), nullptr);
}

// Device types by longest name prefix; unconsumed prefixes.
KTEST(IfObj, DeviceTypeRegistry)
{
	static struct ifd_add_entry ge = {}, gex = {};
	auto add = [](const char *, uint32_t, void *) { return 0; };
	strlcpy(ge.name, "ge", sizeof(ge.name));
	strlcpy(gex.name, "gex", sizeof(gex.name));
	ge.add = gex.add = add;
	ifreqtest::without_media_drivers();
	ifd_add_register(&ge);
	ifd_add_register(&gex);
	KT_EXPECT_EQ(ifd_add_find(8, "ge-0/0/0"), &ge);
	KT_EXPECT_EQ(ifd_add_find(4, "gex1"), &gex);
	KT_EXPECT_EQ(ifd_add_find(3, "xe0"), nullptr);
	ifd_add_unregister(&gex);
	KT_EXPECT_EQ(ifd_add_find(4, "gex1"), &ge);

	static struct if_unconsumed_prefix ae = {};
	strlcpy(ae.name, "ae", sizeof(ae.name));
	if_unconsumed_if_add_register(&ae);
	if_unconsumed_if_add_register(&ae);    // logged, not fatal
	KT_EXPECT_TRUE(is_unconsumed_if("ae0", 3));
	KT_EXPECT_FALSE(is_unconsumed_if("ge0", 3));
}

KTEST_BOOT(IfObj, BadTypeRegistrationPanics, { nullptr, {}, "ifd_add_register bad register" })
{
	static struct ifd_add_entry e = {};
	strlcpy(e.name, "ge", sizeof(e.name));
	ifd_add_register(&e);    // no add operation
}

// Circuits: found by number, walked in order; statistics blocks only for
// media that ask for them.
KTEST(IfObj, Circuits)
{
	struct ifd_t *d = new_ifd("at-0/0/0");
	d->ifd_media_opts = IFD_MEDIA_OPT_VC_STATS;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct ifvc_t vc[3] = {};
	uint32_t nums[] = { 40, 7, 1000 };
	for (int i = 0; i < 3; i++)
		ifvc_add(u, &vc[i], nums[i]);
	KT_EXPECT_EQ(ifvc_find(u, 7), &vc[1]);
	KT_EXPECT_EQ(ifvc_getnext(u, 7), &vc[0]);
	KT_EXPECT_EQ(ifvc_findnext(u, nullptr), &vc[1]);
	KT_EXPECT_NE(vc[0].ifvc_stats[0], nullptr);
	KT_EXPECT_NE(vc[0].ifvc_stats[1], nullptr);
	vc[0].ifvc_flags = 0x0002;
	ifvc_changed(&vc[0]);
	KT_EXPECT_EQ(vc[0].ifvc_kflags & 1, 0);
	vc[0].ifvc_flags = 0;
	ifvc_changed(&vc[0]);
	KT_EXPECT_EQ(vc[0].ifvc_kflags & 1, 1);
	KT_EXPECT_EQ(vc[0].ifvc_flap_count, 1);
	ifvc_remove(&vc[0]);
	KT_EXPECT_EQ(vc[0].ifvc_ifl, nullptr);
	KT_EXPECT_EQ(ifvc_find(u, 40), nullptr);
	ifvc_free_stats(&vc[0]);
	KT_EXPECT_EQ(vc[0].ifvc_stats[0], nullptr);

	u->ifl_flags |= 0x10;    // no statistics for this unit's circuits
	struct ifvc_t plain = {};
	ifvc_add(u, &plain, 8);
	KT_EXPECT_EQ(plain.ifvc_stats[0], nullptr);
}

// SNMP ids map back to their device and unit.
KTEST(IfObj, SnmpIndexes)
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	d->ifd_snmp_id = 501;
	KT_ASSERT_EQ(snmp_ifd_node_add(d), 0);
	uint32_t id = 501;
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &id), d);
	snmp_ifd_node_delete(0);   // nothing
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &id), d);
	snmp_ifd_node_delete(501);
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &id), nullptr);
}

// With no ifstate layer registered nothing can still name a detached
// object, so its index is free at once.
KTEST(IfObj, DetachWithoutIfstateLayerFreesIndexes)
{
	if_rts_ops_register(nullptr);
	const auto indexes_at_boot = ifl_idx_mgr_get()->global_count;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	uint16_t didx = d->ifd_index;
	struct ifl_t *u = new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	uint32_t idx = u->ifl_index;
	ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
	KT_EXPECT_EQ(itable32_lookup_including_invalid(iftable[0], &idx), nullptr);
	KT_EXPECT_EQ(ifl_idx_mgr->global_count, indexes_at_boot);
	ifd_detach(d);
	KT_EXPECT_EQ(itable16_lookup_including_invalid(ifdevtable, &didx), nullptr);
	struct ifd_t *again = new_ifd("ge-0/0/1");
	again->ifd_index = didx;
	KT_EXPECT_EQ(ifd_attach(again), 0);
}

// A layer that fills only some slots gets no-ops for the others: with every
// listener count up, objects go through attach, change and detach, and the
// one slot filled is the one called.
KTEST(IfObj, PartialRegistrationLeavesNoEmptySlot)
{
	static int attaches;
	attaches = 0;
	static const struct if_rts_ops only_attach = {
		.ifd_ifstate_attach = [](struct ifd_t *) { return ++attaches, 0; },
	};
	if_rts_ops_register(&only_attach);
	int *counts[] = {&rts_ifdlisteners, &rts_ifllisteners, &rts_ifflisteners, &rts_ifalisteners,
		&rts_ifallisteners, &rts_iffllisteners, &rts_ifvclisteners, &rts_ifvplisteners};
	int saved[8];
	for (int i = 0; i < 8; i++) {
		saved[i] = *counts[i];
		*counts[i] = 1;
	}
	uint32_t gen = 7;
	KT_EXPECT_EQ(if_rts_hooks.repl_gen(5, &gen), IF_REPL_NONE);
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	KT_EXPECT_EQ(attaches, 1);
	ifd_change(d, 1);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	ifl_change(u, 1);
	ifl_kern_change(u, 1);
	struct iff_t *f = new_iff(2);
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	iff_change(f);
	iff_kern_change(f);
	iff_detach(f);
	iff_remove(f);
	ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
	ifd_detach(d);
	for (int i = 0; i < 8; i++)
		*counts[i] = saved[i];
	if_rts_ops_register(nullptr);
}

// A partial service table, and none at all, leave no slot empty: the
// objects go through their whole life with the services they lack.
KTEST(IfObj, PartialServiceTableLeavesNoEmptySlot)
{
	static int primary_checks;
	primary_checks = 0;
	static const struct if_svc_ops only_primary = {
		.iff_primarycheck = [](struct iff_t *, int) { primary_checks++; },
	};
	const struct if_svc_ops *tables[] = {&only_primary, nullptr};
	for (const struct if_svc_ops *t : tables) {
		if_svc_ops_register(t);
		struct ifd_t *d = new_ifd("ge-0/0/1");
		KT_ASSERT_EQ(ifd_attach(d), 0);
		static struct sul_ifd_info shared_info;
		d->ifd_shared = &shared_info;
		KT_EXPECT_EQ(ifd_canset_flags_get(d), 0xe68baf0fu);   // owned by another member
		d->ifd_shared = nullptr;
		struct ifl_t *u = new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
		struct iff_t *f = new_iff(2);
		KT_ASSERT_EQ(iff_attach(u, f), 0);
		iff_change(f);
		iff_detach(f);
		iff_remove(f);
		ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
		ifd_detach(d);
	}
	KT_EXPECT_GT(primary_checks, 0);
	if_svc_ops_register(nullptr);
}

// A table registered after start-up takes its own slots only: the ones the
// services set one by one (packet capture, IPv4 multicast, the engines'
// statistics and PIC changes) stay theirs.
KTEST(IfObj, ServiceTableKeepsSlotsSetOneByOne)
{
	const struct if_svc_ops before = if_svc_hooks;
	static const struct if_svc_ops only_in6 = {
		.in6_mcast_check_iff = [](struct iff_t *, struct ifl_t *) { return 0; },
	};
	if_svc_ops_register(&only_in6);
	KT_EXPECT_TRUE(if_svc_hooks.in6_mcast_check_iff == only_in6.in6_mcast_check_iff);
	KT_EXPECT_TRUE(if_svc_hooks.bpfifddetach == before.bpfifddetach);
	KT_EXPECT_TRUE(if_svc_hooks.bpfifldetach == before.bpfifldetach);
	KT_EXPECT_TRUE(if_svc_hooks.in_mcast_check_iff == before.in_mcast_check_iff);
	KT_EXPECT_TRUE(if_svc_hooks.rnh_iff_delete_notify == before.rnh_iff_delete_notify);
	KT_EXPECT_TRUE(if_svc_hooks.iff_primarycheck == before.iff_primarycheck);
	KT_EXPECT_TRUE(if_svc_hooks.ifl_pfestat_req_free == before.ifl_pfestat_req_free);
	KT_EXPECT_TRUE(if_svc_hooks.pic_pfe_change == before.pic_pfe_change);
	// The booted kernel's own slots are not the no-ops a reset gives.
	if_svc_ops_register(nullptr);
	KT_EXPECT_FALSE(if_svc_hooks.bpfifddetach == before.bpfifddetach);
	KT_EXPECT_FALSE(if_svc_hooks.pic_pfe_change == before.pic_pfe_change);
	if_svc_hooks = before;
}

// The index-table glue: public walk, highest public entry, ranges.
KTEST(IfObj, IndexTableGlue)
{
	struct itable16 *t = nullptr;
	static uint32_t objs[8];
	KT_EXPECT_EQ(ift_lookup(&t, 3), nullptr);
	KT_ASSERT_EQ(ift_insert(&t, &objs[0], 5), 0);    // made with one reserved index
	uint16_t a, b;
	KT_ASSERT_EQ(ift_alloc(&t, &objs[1], nullptr, &a, IF_SCOPE_PUBLIC), 0);
	KT_EXPECT_GT(a, 5);
	KT_EXPECT_EQ(ift_alloc(&t, &objs[2], nullptr, &b, IF_SCOPE_PRIVATE), ENOMEM);
	KT_EXPECT_EQ(ift_get_max_public_entry(t), a);
	KT_EXPECT_EQ(ift_invalidate(t, a), 0);
	KT_EXPECT_EQ(ift_lookup(&t, a), nullptr);
	uint16_t i;
	KT_EXPECT_EQ(ift_getnext(t, nullptr, &i, IF_SCOPE_PUBLIC), &objs[0]);
	KT_EXPECT_EQ(i, 5);
	KT_EXPECT_EQ(ift_getnext(t, &i, &i, IF_SCOPE_PUBLIC), nullptr);
	KT_EXPECT_EQ(ift_set_chassis_local(nullptr, 1), -1);
	KT_EXPECT_EQ(ift_get_max_public_entry(nullptr), 0u);
}

// A multicast check that refuses a family leaves the unit as it was.
KTEST(IfObj, MulticastCheckRefusesFamily)
{
	install_recorder();
	static const struct if_svc_ops ops = {
		.in_mcast_check_iff = [](struct iff_t *f, struct ifl_t *) { return f->iff_af == 2 ? EEXIST : 0; },
	};
	if_svc_ops_register(&ops);
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *inet = new_iff(2), *inet6 = new_iff(28);
	KT_EXPECT_EQ(iff_attach(u, inet), EEXIST);
	KT_EXPECT_EQ(u->ifl_family, nullptr);
	KT_EXPECT_EQ(iff_get_by_index(2, u->ifl_index), nullptr);
	KT_EXPECT_EQ(rec.iff_attach, 0);
	KT_EXPECT_EQ(iff_attach(u, inet6), 0);
	KT_EXPECT_EQ(u->ifl_family, inet6);
	KT_EXPECT_EQ(iff_attach(u, new_iff(0)), EAFNOSUPPORT);
	KT_EXPECT_EQ(iff_attach(u, new_iff(81)), EAFNOSUPPORT);
}

// Deletes of objects under a tracked prefix are recorded on the master
// (families always), so that a re-add can wait for them to be consumed.
KTEST(IfObj, UnconsumedDeletes)
{
	install_recorder();
	static int kinds[3], last_unit = -1;
	if_rts_hooks.unconsumed_obj_add = [](int kind, const char *, const uint32_t *unit,
	    const uint8_t *, void *) {
		kinds[kind]++;
		last_unit = unit ? (int)*unit : -1;
	};
	if_platform()->track_unconsumed = 1;
	static struct if_unconsumed_prefix ge = {};
	strlcpy(ge.name, "ge", sizeof(ge.name));
	if_unconsumed_if_add_register(&ge);

	struct ifd_t *d = new_ifd("ge-0/0/0"), *x = new_ifd("xe-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	KT_ASSERT_EQ(ifd_attach(x), 0);
	struct ifl_t *u = new_ifl(4), *v = new_ifl(5);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(x, v, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *f = new_iff(2), *g = new_iff(2);
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	KT_ASSERT_EQ(iff_attach(v, g), 0);
	iff_detach(f);
	iff_remove(f);
	iff_detach(g);
	iff_remove(g);
	KT_EXPECT_EQ(kinds[2], 2);
	ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
	KT_EXPECT_EQ(last_unit, 4);
	ifl_detach(v, IFL_PFE_ID_UNKNOWN, 0);
	KT_EXPECT_EQ(kinds[1], 1);
	ifd_detach(x);
	KT_EXPECT_EQ(kinds[0], 0);
	// Not on a mirroring engine.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	ifd_detach(d);
	KT_EXPECT_EQ(kinds[0], 0);
}

// Generation problems on a mirroring engine are logged only under the
// kernel debug flag 0x4.
KTEST_BOOT(IfObj, MissingGenerationLogged,
    { nullptr, {}, nullptr, 0, "ifl_check_gen_num: No replicated generation number for ifl index 0" })
{
	struct if_platform_t *pf = if_platform();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);       // not logged: no debug flag
	pf->kernel_debug = 0x4;
	KT_ASSERT_EQ(ifl_attach(d, new_ifl(0), IFL_PFE_ID_UNKNOWN, 0), 0);
}
