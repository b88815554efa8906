// The card association map: bundles per card with a count of their member
// ports there, entries and cards released with their last port, a deleted
// bundle leaving every card, and a walk that sees only the card's bundles.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"

namespace {

struct assoc_rig {
	struct ifd_t b0 = {}, b1 = {};
	struct ifd_t port[4] = {};
	assoc_rig()
	{
		// ports 0 and 1 on card 0/0, 2 on 0/1, 3 on 1/0
		const uint8_t slot[4][2] = { { 0, 0 }, { 0, 0 }, { 0, 1 }, { 1, 0 } };
		for (int i = 0; i < 4; i++) {
			port[i].ifd_media.ifm_fpc_slot = slot[i][0];
			port[i].ifd_media.ifm_pic_slot = slot[i][1];
		}
	}
	~assoc_rig()
	{
		ae_pic_assoc_purge_bundle(&b0);
		ae_pic_assoc_purge_bundle(&b1);
	}
	int join(int i, struct ifd_t *b)
	{
		port[i].ifd_agg_parent = b;
		return ae_create_pic_aeifd_assoc(&port[i]);
	}
};

struct ifd_t *seen[4];
int nseen;
void record(struct ifd_t *b, struct pic *)
{
	if (nseen < 4)
		seen[nseen] = b;
	nseen++;
}
int walk(uint16_t fpc, uint16_t pic_num)
{
	struct pic p = {};
	p.fpc = fpc;
	p.pic_num = pic_num;
	nseen = 0;
	ae_pic_assoc_walk(&p, record);
	return nseen;
}

} // namespace

KTEST(AePicAssoc, PortsCountPerBundleAndCardAndGoWithTheirLast)
{
	assoc_rig r;
	struct ifd_t lone = {};
	KT_EXPECT_EQ(ae_create_pic_aeifd_assoc(&lone), EINVAL);   // no bundle
	KT_EXPECT_EQ(ae_create_pic_aeifd_assoc(nullptr), EINVAL);
	KT_EXPECT_EQ(r.join(0, &r.b0), 0);
	KT_EXPECT_EQ(r.join(1, &r.b0), 0);
	KT_EXPECT_EQ(r.join(2, &r.b0), 0);
	KT_EXPECT_EQ(r.join(3, &r.b1), 0);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(0, 0, &r.b0), 2u);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(0, 1, &r.b0), 1u);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(1, 0, &r.b1), 1u);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(1, 0, &r.b0), 0u);
	KT_EXPECT_EQ(walk(0, 0), 1);
	KT_EXPECT_TRUE(seen[0] == &r.b0);
	KT_EXPECT_EQ(walk(1, 0), 1);
	KT_EXPECT_TRUE(seen[0] == &r.b1);
	KT_EXPECT_EQ(walk(2, 0), 0);
	// A second bundle on a card goes after the first.
	KT_EXPECT_EQ(r.join(1, &r.b1), 0);
	KT_EXPECT_EQ(walk(0, 0), 2);
	KT_EXPECT_TRUE(seen[0] == &r.b0 && seen[1] == &r.b1);

	// One of two ports leaves: the bundle stays on the card.
	ae_delete_pic_aeifd_assoc(&r.port[0], &r.b0);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(0, 0, &r.b0), 1u);
	ae_delete_pic_aeifd_assoc(&r.port[1], &r.b0);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(0, 0, &r.b0), 0u);
	KT_EXPECT_EQ(walk(0, 0), 1);
	KT_EXPECT_TRUE(seen[0] == &r.b1);
	// A leave that was never associated changes nothing.
	ae_delete_pic_aeifd_assoc(&r.port[0], &r.b0);
	ae_delete_pic_aeifd_assoc(&r.port[3], &r.b0);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(1, 0, &r.b1), 1u);
}

KTEST(AePicAssoc, ADeletedBundleLeavesEveryCard)
{
	assoc_rig r;
	KT_EXPECT_EQ(r.join(0, &r.b0), 0);
	KT_EXPECT_EQ(r.join(2, &r.b0), 0);
	KT_EXPECT_EQ(r.join(1, &r.b1), 0);
	ae_pic_assoc_purge_bundle(&r.b0);
	KT_EXPECT_EQ(walk(0, 1), 0);
	KT_EXPECT_EQ(walk(0, 0), 1);
	KT_EXPECT_TRUE(seen[0] == &r.b1);
	// The card record's own numbers are the key when the port has one.
	struct pic p = {};
	p.fpc = 1;
	p.pic_num = 0;
	r.port[2].ifd_pic = &p;
	KT_EXPECT_EQ(r.join(2, &r.b0), 0);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(1, 0, &r.b0), 1u);
	KT_EXPECT_EQ(ae_pic_assoc_refcnt(0, 1, &r.b0), 0u);
}
