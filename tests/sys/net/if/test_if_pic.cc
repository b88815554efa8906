// PIC table: allocation limits, generations, device attach counts and
// mismatched frees.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

using namespace iftest;

KTEST(IfPic, AllocLimits)
{
	uint16_t slots = if_platform()->max_fpc_slots;
	KT_EXPECT_EQ(pic_alloc(0, 4, sizeof(struct pic)), nullptr);
	KT_EXPECT_EQ(pic_alloc(slots, 0, sizeof(struct pic)), nullptr);
	KT_EXPECT_EQ(pic_alloc(0, 0, sizeof(struct pic) - 1), nullptr);
	struct pic *a = pic_alloc(0, 0, sizeof(struct pic) + 32);
	KT_ASSERT_TRUE(a != nullptr);
	a->fpc = 0;
	a->pic_num = 0;
	KT_EXPECT_EQ(pic_alloc(0, 0, sizeof(struct pic)), nullptr);
	KT_EXPECT_EQ(pic_find(0, 0), a);
	struct pic *b = pic_alloc((uint16_t)(slots - 1), 3, sizeof(struct pic));
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->generation, (uint16_t)(a->generation + 1));
	KT_EXPECT_EQ(pic_find((uint16_t)(slots - 1), 3), b);
	KT_EXPECT_EQ(pic_find(slots, 0), nullptr);
	KT_EXPECT_EQ(pic_find(1, 1), nullptr);
	// b never had its slot set: (0, 0) is a's entry, so nothing is freed.
	KT_EXPECT_EQ(pic_dealloc(b), 0);
	KT_EXPECT_EQ(pic_find(0, 0), a);
	b->fpc = (uint16_t)(slots - 1);
	b->pic_num = 3;
	KT_EXPECT_EQ(pic_dealloc(b), 0);
	KT_EXPECT_EQ(pic_find((uint16_t)(slots - 1), 3), nullptr);
}

KTEST(IfPic, DeviceCounts)
{
	struct pic *p = pic_alloc(2, 1, sizeof(struct pic));
	KT_ASSERT_TRUE(p != nullptr);
	static int changes;
	static const struct if_svc_ops ops = { .pic_pfe_change = [](struct pic *) { changes++; } };
	if_svc_ops_register(&ops);
	struct ifd_t *top = new_ifd("ge-2/1/0"), *child = new_ifd("ge-2/1/0.x");
	child->ifd_parent = top;
	top->ifd_attr = 0x55;
	ifd_attach_to_pic(p, top);
	ifd_attach_to_pic(p, child);
	KT_EXPECT_EQ(top->ifd_pic, p);
	KT_EXPECT_EQ(p->pic_ifd_count, 2);
	KT_EXPECT_EQ(p->pic_top_ifd_count, 1);
	KT_EXPECT_EQ(p->ifd_attr, 0u);   // the last device attached
	KT_EXPECT_TRUE(p->flags & PIC_F_HAS_IFD);
	ifd_detach_from_pic(p, false);
	KT_EXPECT_TRUE(p->flags & PIC_F_HAS_IFD);
	ifd_detach_from_pic(p, true);
	KT_EXPECT_FALSE(p->flags & PIC_F_HAS_IFD);
	KT_EXPECT_EQ(p->pic_top_ifd_count, 0);
	KT_EXPECT_EQ(changes, 2);
	// Null records and devices do nothing.
	ifd_attach_to_pic(nullptr, top);
	ifd_attach_to_pic(p, nullptr);
	ifd_detach_from_pic(nullptr, true);
	KT_EXPECT_EQ(p->pic_ifd_count, 0);
}
