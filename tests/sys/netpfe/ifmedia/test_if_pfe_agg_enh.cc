// Enhanced LAG inside the kernel: bundles made while the next-hop
// optimisations are on are marked (as many as the debug count lets), and a
// member joining a marked bundle ends with its family's activation mark;
// disabled, or with the optimisations off, nothing is marked.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

struct enh_rig {
	ifreqtest::ctx_fixture f;
	int error = 0;
	const int vexa = vexa_nh_optimizations_enabled, disabled = disable_lag_enhanced, count = ae_count_lag_enhanced;
	void set(int on, int disable, int allowed)
	{
		vexa_nh_optimizations_enabled = on;
		disable_lag_enhanced = disable;
		ae_count_lag_enhanced = allowed;
		ae_count_lag_enhanced_current = 0;
	}
	~enh_rig()
	{
		vexa_nh_optimizations_enabled = vexa;
		disable_lag_enhanced = disabled;
		ae_count_lag_enhanced = count;
	}
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0 };
	struct ifd_t *device(const char *name, uint8_t porttype, uint8_t fpc, uint8_t mac)
	{
		sdl[17] = mac;
		f.attrs.media.ifm_porttype = porttype;
		f.attrs.media.ifm_fpc_slot = fpc;
		f.attrs.lladdr = sdl;
		struct ifd_t *d = error == 0 ? f.add_dev(name) : nullptr;
		if (d == nullptr)
			error = EINVAL;
		return d;
	}
	// The member family of unit 0 of port naming the bundle unit.
	struct iff_t *join(struct ifd_t *port, const char *bundle)
	{
		struct ifl_t *u = ifl_find(port, 0) != nullptr ? ifl_find(port, 0) : f.add_unit(port, 0);
		if (u == nullptr)
			return nullptr;
		uint8_t rec[180] = {};
		rec[0] = sizeof(rec);
		rec[1] = 18;
		rec[8] = 161;
		memcpy(rec + 12, bundle, strlen(bundle));
		rec[12 + 18] = (uint8_t)strlen(bundle);
		struct iff_req fr = {};
		fr.af = AF_AE_MEMBER;
		fr.lladdr = rec;
		struct iff_t *out = nullptr;
		return iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out) == 0 ? out : nullptr;
	}
	void remove(std::initializer_list<struct ifd_t *> devs)
	{
		for (struct ifd_t *d : devs) {
			struct ifd_req q = f.dev(nullptr, d->ifd_index);
			for (struct ifl_t *u; (u = ifl_findnext(d, nullptr)) != nullptr;) {
				struct ifl_req l = {};
				l.unit = u->ifl_subunit;
				struct ifl_t *o = nullptr;
				if (ifl_request(IFR_DELETE, &q, &l, &o) != 0)
					break;
			}
			struct ifd_t *o = nullptr;
			(void)ifd_request(IFR_DELETE, &q, &o);
		}
	}
	void leave(struct ifd_t *port)
	{
		struct iff_req fr = {};
		fr.af = AF_AE_MEMBER;
		struct iff_t *out = nullptr;
		if (struct ifl_t *u = ifl_find(port, 0))
			(void)iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out);
	}
};

bool marked(const struct ifd_t *d) { return d != nullptr && (d->ifd_agg_enh & IFD_AGG_ENHANCED) != 0; }
bool activated(const struct iff_t *f) { return f != nullptr && (f->iff_flags & IFF_F_LAG_ACTIVATED) != 0; }

} // namespace

// A member of a marked bundle waits for its notice (no engine reads it
// here); the notice's completion marks the family, unless the family or
// its unit went meanwhile.
KTEST(AggEnhanced, MarkedBundlesDelayTheirMembers)
{
	const struct {
		int on, disable, allowed;
		bool first, second;
	} cases[] = {
		{ 1, 0, -1, true, true },    // every bundle
		{ 1, 0, 1, true, false },    // the debug count lets one
		{ 1, 1, -1, false, false },  // disabled
		{ 0, 0, -1, false, false },  // optimisations off
	};
	enh_rig r;
	uint8_t mac = 0x10;
	for (const auto &c : cases) {
		r.set(c.on, c.disable, c.allowed);
		struct ifd_t *ae0 = r.device("ae0", 29, 255, mac++), *ae1 = r.device("ae1", 29, 255, mac++);
		struct ifd_t *ge = r.device("ge-0/0/1", 0, 0, mac++);
		KT_ASSERT_EQ(r.error, 0);
		KT_EXPECT_EQ(marked(ae0), c.first);
		KT_EXPECT_EQ(marked(ae1), c.second);
		KT_EXPECT_EQ(lag_enhanced_activated(), c.on != 0 && c.disable == 0);
		KT_ASSERT_TRUE(r.f.add_unit(ae0, 0) != nullptr);
		struct iff_t *fam = r.join(ge, "ae0.0");
		KT_ASSERT_TRUE(fam != nullptr);
		KT_EXPECT_FALSE(activated(fam));
		if (c.first) {
			struct ifl_t *m = fam->iff_ifl;
			struct lag_enh_subs n = {};
			n.ifl_index = m->ifl_index;
			n.ifl_gen = m->ifl_gen + 1;
			n.iff_gen = fam->iff_gen;
			lag_enhanced_prepare_cifl_activation(&n.node, 0, 0);   // another generation of the unit
			KT_EXPECT_FALSE(activated(fam));
			n.ifl_gen = m->ifl_gen;
			lag_enhanced_prepare_cifl_activation(&n.node, 0, 1);   // the family deleted
			KT_EXPECT_FALSE(activated(fam));
			n.iff_gen = fam->iff_gen + 1;
			lag_enhanced_prepare_cifl_activation(&n.node, 0, 0);   // another family
			KT_EXPECT_FALSE(activated(fam));
			n.iff_gen = fam->iff_gen;
			lag_enhanced_prepare_cifl_activation(&n.node, 0, 0);
			KT_EXPECT_TRUE(activated(fam));
		}
		r.leave(ge);
		r.remove({ ae0, ge, ae1 });
	}
}
