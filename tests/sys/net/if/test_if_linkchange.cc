// Device changes told to the families of a device's units: an Ethernet
// device's tagged units in VLAN-key order (or its untagged unit), a
// logical tunnel's units in unit order; the Ethernet device's reported-up
// bit after a state change, and the multilink Frame Relay link's hard-down
// bit on an engine's up report.
#include "sys/net/media/if_ether.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/media/if_mfr.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// What the families' ifchange slot heard: unit, device bits, unit bits.
struct heard {
	uint32_t unit, dev_bits, unit_bits;
};
heard calls[16];
int ncalls;

int record_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	if (ncalls < 16)
		calls[ncalls++] = { iff->iff_ifl->ifl_subunit, a != nullptr ? a->dev_bits : 0xffffffffu, unit_bits };
	return 0;
}

const struct iff_procs_t recording_procs = [] {
	struct iff_procs_t p = {};
	p.slot[IFFP_IFCHANGE] = record_ifchange;
	return p;
}();
const struct iff_procs_t silent_procs = {};

struct ifl_t *unit_with_family(struct ifd_t *d, uint32_t unit, const struct iff_procs_t *procs)
{
	struct ifl_t *l = iftest::new_ifl(unit);
	if (ifl_attach(d, l, 0, 0) != 0)
		return nullptr;
	struct iff_t *f = iftest::new_iff(2);
	f->iff_procs = procs;
	return iff_attach(l, f) == 0 ? l : nullptr;
}

int tag_unit(struct ifl_t *l, uint16_t vid)
{
	struct ether_vtag tag = {};
	tag.len = sizeof(tag);
	be16enc(tag.outer_vid, vid);
	be16enc(tag.outer_tpid, 0x8100);
	be16enc(tag.inner_tpid, 0x8100);
	be16enc(tag.tag_count, 1);
	return ether_vid_add(l, reinterpret_cast<const uint8_t *>(&tag), nullptr, nullptr, 0);
}

} // namespace

KTEST(IfLinkChange, EthernetTaggedUnitsHearInVlanOrder)
{
	struct ifd_t *d = iftest::new_ifd("ge-0/0/11");
	d->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	// Units 1, 2, 3 with VLANs 300, 100, 200; unit 3's family has no slot.
	struct ifl_t *u1 = unit_with_family(d, 1, &recording_procs), *u2 = unit_with_family(d, 2, &recording_procs);
	struct ifl_t *u3 = unit_with_family(d, 3, &silent_procs);
	KT_ASSERT_TRUE(u1 != nullptr && u2 != nullptr && u3 != nullptr);
	KT_ASSERT_EQ(tag_unit(u1, 300), 0);
	KT_ASSERT_EQ(tag_unit(u2, 100), 0);
	KT_ASSERT_EQ(tag_unit(u3, 200), 0);

	// Bits other than state, MTU and address reach nobody.
	ncalls = 0;
	ether_ifchange(d, 0x1 | 0x10 | 0x20);
	KT_EXPECT_EQ(ncalls, 0);

	// An MTU change: VLAN 100's unit, then VLAN 300's; the reported-up
	// bit moves only on a state change.
	d->ifd_kflags |= IFD_KF_ETHER_UP;
	d->ifd_flags |= 0x1;
	ether_ifchange(d, 0x4);
	KT_ASSERT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0].unit, 2u);
	KT_EXPECT_EQ(calls[1].unit, 1u);
	KT_EXPECT_EQ(calls[0].dev_bits, 0x4u);
	KT_EXPECT_EQ(calls[0].unit_bits, 0u);
	KT_EXPECT_NE(d->ifd_kflags & IFD_KF_ETHER_UP, 0);

	// A state change: down by the flags, then by the interface flag word,
	// then up.
	struct row {
		uint32_t flags;
		uint16_t devflags;
		bool up;
	};
	const row rows[] = { { 0x1, 0, false }, { 0x8, 0, false }, { 0, 0x1000, false }, { 0, 0x8, false }, { 0, 0, true } };
	for (const row &r : rows) {
		d->ifd_flags = r.flags;
		d->ifd_devflags = r.devflags;
		ncalls = 0;
		ether_ifchange(d, 0x2);
		KT_EXPECT_EQ(ncalls, 2);
		KT_EXPECT_EQ((d->ifd_kflags & IFD_KF_ETHER_UP) != 0, r.up);
	}
}

KTEST(IfLinkChange, EthernetUntaggedUnitAndTheUnitsRunningBit)
{
	struct ifd_t *d = iftest::new_ifd("ge-0/0/12");
	d->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	ncalls = 0;
	ether_ifchange(d, 0x2);   // no unit: nothing to tell
	KT_EXPECT_EQ(ncalls, 0);
	KT_EXPECT_NE(d->ifd_kflags & IFD_KF_ETHER_UP, 0);
	struct ifl_t *u = unit_with_family(d, 0, &recording_procs);
	KT_ASSERT_TRUE(u != nullptr);
	ether_ifchange(d, 0x8);
	KT_ASSERT_EQ(ncalls, 1);
	KT_EXPECT_EQ(calls[0].dev_bits, 0x8u);

	// A unit's own change: its families hear the unit bits, its running
	// bit follows its down reasons.
	ncalls = 0;
	u->ifl_flags = 0x4;
	u->ifl_kflags |= IFL_KF_ETHER_UP;
	ether_do_ifchange(d, u, 0, 1);
	KT_ASSERT_EQ(ncalls, 1);
	KT_EXPECT_EQ(calls[0].dev_bits, 0u);
	KT_EXPECT_EQ(calls[0].unit_bits, 1u);
	KT_EXPECT_EQ(u->ifl_kflags & IFL_KF_ETHER_UP, 0);
	u->ifl_flags = 0;
	ether_do_ifchange(d, u, 0, 1);
	KT_EXPECT_NE(u->ifl_kflags & IFL_KF_ETHER_UP, 0);
	ether_do_ifchange(d, u, 0, 0);   // no unit state change: the bit stays
	KT_EXPECT_NE(u->ifl_kflags & IFL_KF_ETHER_UP, 0);
}

KTEST(IfLinkChange, LogicalTunnelUnitsHearAStateChangeOnly)
{
	struct ifd_t *d = iftest::new_ifd("lt-0/0/0");
	d->ifd_media.ifm_type = IFD_MEDIA_LT;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	KT_ASSERT_TRUE(unit_with_family(d, 7, &recording_procs) != nullptr);
	KT_ASSERT_TRUE(unit_with_family(d, 3, &recording_procs) != nullptr);
	KT_ASSERT_TRUE(unit_with_family(d, 5, &silent_procs) != nullptr);
	ncalls = 0;
	lt_ifchange(d, 0x4 | 0x8);
	KT_EXPECT_EQ(ncalls, 0);
	lt_ifchange(d, 0x2);
	KT_ASSERT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0].unit, 3u);
	KT_EXPECT_EQ(calls[1].unit, 7u);
	KT_EXPECT_EQ(calls[1].dev_bits, 0x2u);
	KT_EXPECT_EQ(calls[1].unit_bits, 0u);
}

// An up report clears the hard-down bit of an MFR link device only; an
// MFR bundle device and any other device keep theirs.
KTEST(IfLinkChange, MfrLinkDeviceUpReport)
{
	struct row {
		const char *name;
		uint8_t link, type;
		uint32_t flags, want;
	};
	const row rows[] = {
		{ "t1-0/0/1", IFD_LINK_MFR, 0, 0x3, 0x2 },
		{ "t1-0/0/2", IFD_LINK_MFR, 0, 0x1, 0x0 },
		{ "t1-0/0/3", IFD_LINK_MFR, IFD_TYPE_MFR_BUNDLE, 0x1, 0x1 },
		{ "t1-0/0/4", 1, 0, 0x1, 0x1 },
	};
	for (const row &r : rows) {
		struct ifd_t *d = iftest::new_ifd(r.name);
		d->ifd_media.ifm_link = r.link;
		d->ifd_media.ifm_type = r.type;
		d->ifd_flags = r.flags;
		KT_ASSERT_EQ(ifd_attach(d), 0);
		mfr_bl_ifd_change(d, 1, d->ifd_flags);
		KT_EXPECT_EQ(d->ifd_flags, r.want);
		mfr_bl_ifd_change(d, 2, d->ifd_flags);   // not an up report: nothing cleared
		KT_EXPECT_EQ(d->ifd_flags, r.want);
	}
	mfr_bl_ifd_change(nullptr, 1, 0);
	mfr_bl_linkstate_ifd_change(nullptr);
}
