// A controller's link report reaches the channel devices below it: down
// takes every up channel down, up raises every channel that did not go
// down by its own report and whose parent is up again.
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

struct ifd_t *dev(const char *name, struct ifd_t *parent, uint8_t link = 0)
{
	struct ifd_t *d = iftest::new_ifd(name);
	d->ifd_parent = parent;
	d->ifd_level = parent != nullptr ? (uint8_t)(parent->ifd_level + 1) : 0;
	d->ifd_media.ifm_link = link;
	return ifd_attach(d) == 0 ? d : nullptr;
}

bool down(const struct ifd_t *d) { return (d->ifd_flags & 0x1) != 0 && (d->ifd_devflags & 0x8) != 0; }

void mark(struct ifd_t *d, bool is_down)
{
	if (is_down) {
		d->ifd_flags |= 0x1;
		d->ifd_devflags |= 0x8;
	} else {
		d->ifd_flags &= ~0x1u;
		d->ifd_devflags &= (uint16_t)~0x8u;
	}
}

} // namespace

KTEST(IfPfeCtlr, ChannelsFollowTheirController)
{
	// ct-0/0/0 { :1 (a controller) { :1:1 }, :2 }, and a device beside it.
	struct ifd_t *ctl = dev("ct-0/0/0", nullptr, IFD_LINK_APS_CONTROLLER);
	KT_ASSERT_TRUE(ctl != nullptr);
	struct ifd_t *c1 = dev("ct-0/0/0:1", ctl, IFD_LINK_APS_CONTROLLER), *c2 = dev("ct-0/0/0:2", ctl);
	KT_ASSERT_TRUE(c1 != nullptr && c2 != nullptr);
	struct ifd_t *c11 = dev("ct-0/0/0:1:1", c1), *beside = dev("ge-0/0/3", nullptr);
	KT_ASSERT_TRUE(c11 != nullptr && beside != nullptr);

	// Channel 2 goes down by its own report first.
	mark(c2, true);
	if_pfe_ctlr_mdown(c2, nullptr);
	KT_EXPECT_NE(c2->ifd_devflags & 0x4000, 0);

	// The controller goes down: every channel below it does.
	mark(ctl, true);
	if_pfe_ctlr_mdown(ctl, nullptr);
	KT_EXPECT_TRUE(down(c1));
	KT_EXPECT_TRUE(down(c11));
	KT_EXPECT_TRUE(down(c2));
	KT_EXPECT_FALSE(down(beside));

	// Up: channel 1 and, its parent up again, channel 1:1; channel 2 stays
	// down until its own report.
	mark(ctl, false);
	if_pfe_ctlr_mup(ctl, nullptr);
	KT_EXPECT_FALSE(down(c1));
	KT_EXPECT_FALSE(down(c11));
	KT_EXPECT_TRUE(down(c2));

	// Channel controller 1 reports its own down below a down controller:
	// it keeps its own down, and hands nothing on while its parent is down.
	mark(ctl, true);
	mark(c1, true);
	if_pfe_ctlr_mdown(c1, nullptr);
	KT_EXPECT_FALSE(down(c11));
	KT_EXPECT_NE(c1->ifd_devflags & 0x4000, 0);
	mark(ctl, false);
	if_pfe_ctlr_mup(ctl, nullptr);
	KT_EXPECT_TRUE(down(c1));
	// Its own up report (which ends its own down) raises its channel.
	c1->ifd_devflags &= (uint16_t)~0x4000u;
	mark(c1, false);
	mark(c11, true);
	if_pfe_ctlr_mup(c1, nullptr);
	KT_EXPECT_FALSE(down(c11));

	// A device that is no controller hands on nothing.
	mark(c11, true);
	if_pfe_ctlr_mup(c2, nullptr);
	if_pfe_ctlr_mdown(beside, nullptr);
	KT_EXPECT_TRUE(down(c11));
	KT_EXPECT_EQ(beside->ifd_devflags & 0x4000, 0);
	if_pfe_ctlr_mup(nullptr, nullptr);
	if_pfe_ctlr_mdown(nullptr, nullptr);
}

// A child with a hold time for the change does not follow its controller:
// it waits for its own report.
KTEST(IfPfeCtlr, HoldTimesKeepAChildFromFollowing)
{
	struct ifd_t *ctl = dev("ct-0/0/1", nullptr, IFD_LINK_APS_CONTROLLER);
	KT_ASSERT_TRUE(ctl != nullptr);
	struct ifd_t *held_down = dev("ct-0/0/1:1", ctl), *held_up = dev("ct-0/0/1:2", ctl), *plain = dev("ct-0/0/1:3", ctl);
	KT_ASSERT_TRUE(held_down != nullptr && held_up != nullptr && plain != nullptr);
	held_down->ifd_media.ifm_hold[1] = 100;
	held_up->ifd_media.ifm_hold[0] = 100;
	mark(ctl, true);
	if_pfe_ctlr_mdown(ctl, nullptr);
	KT_EXPECT_FALSE(down(held_down));
	KT_EXPECT_TRUE(down(held_up));
	KT_EXPECT_TRUE(down(plain));
	mark(held_down, true);
	mark(ctl, false);
	if_pfe_ctlr_mup(ctl, nullptr);
	KT_EXPECT_FALSE(down(held_down));
	KT_EXPECT_TRUE(down(held_up));
	KT_EXPECT_FALSE(down(plain));
}

// A controller's forwarding-side down reaches every device below it, and
// its up takes them all back.
KTEST(IfPfeCtlr, ForwardingSideDownReachesTheWholeTree)
{
	struct ifd_t *ctl = dev("ct-0/0/2", nullptr, IFD_LINK_APS_CONTROLLER);
	KT_ASSERT_TRUE(ctl != nullptr);
	struct ifd_t *c1 = dev("ct-0/0/2:1", ctl, IFD_LINK_APS_CONTROLLER);
	KT_ASSERT_TRUE(c1 != nullptr);
	struct ifd_t *c11 = dev("ct-0/0/2:1:1", c1), *beside = dev("ge-0/0/4", nullptr);
	KT_ASSERT_TRUE(c11 != nullptr && beside != nullptr);
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ctl, 0), 0);
	for (struct ifd_t *d : (struct ifd_t *const[]){ctl, c1, c11})
		KT_EXPECT_NE(d->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(beside->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ctl, 1), 0);
	for (struct ifd_t *d : (struct ifd_t *const[]){ctl, c1, c11})
		KT_EXPECT_EQ(d->ifd_flags & IFD_F_IFFDOWN, 0u);
}
