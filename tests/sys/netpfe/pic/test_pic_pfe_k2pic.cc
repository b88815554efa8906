// Channelised SONET and DS3 cards: paths at their reserved places of the
// OC12 slice, sub-rate channels above the reserved channels, the STS-1
// map that lets six STS-1s of a slice carry sub-rate channels, 1-based
// numbers on the k2pic cards and 0-based ones on zomcc, a backup taking
// the master's numbers.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

// A card of a SONET family with its generic attribute and channel count.
struct sonet_card {
	struct pic *p = nullptr;
	int err;
	uint16_t fpc;
	sonet_card(uint16_t type, uint16_t f, uint32_t max_chans, bool generic = true, uint32_t flags = 0) : fpc(f)
	{
		if (generic)
			(void)attrib_pic_store(type, ATTRIB_PIC_GENERIC, sizeof(flags), &flags);
		(void)attrib_pic_store(type, 9, sizeof(max_chans), &max_chans);
		struct pic_req req = {};
		req.fpc_slot = f;
		req.type = type;
		err = pic_pfe_get_vectors(type)->add(&req);
		p = pic_find(f, 0);
	}
	~sonet_card()
	{
		if ((p = pic_find(fpc, 0)) != nullptr) {
			p->pic_ifd_count = 0;
			(void)p->pic_config(3, p, nullptr);
		}
	}
	struct pic_context *ctx() const { return static_cast<struct pic_context *>(p->pic_context); }
	struct pic_oc_context *oc() const { return static_cast<struct pic_oc_context *>(p->pic_context); }
};

// A controller port (level 0) or a channel under one, spanning STS-1s
// s to e.
struct sonet_dev {
	struct ifd_t *ifd;
	struct pic *p;
	sonet_dev(struct pic *card, const char *name, uint16_t porttype, int s, int e, struct ifd_t *parent = nullptr)
	    : p(card)
	{
		ifd = iftest::new_ifd(name, porttype, (uint8_t)card->fpc);
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		ifd_attach_to_pic(card, ifd);
		ifd->ifd_pfe->media_cfg.w54 = (uint16_t)s;
		ifd->ifd_pfe->media_cfg.w56 = (uint16_t)e;
		if (parent != nullptr) {
			ifd->ifd_parent = parent;
			ifd->ifd_level = 1;
		}
	}
	~sonet_dev()
	{
		ifd->ifd_parent = nullptr;
		ifd->ifd_level = 0;
		(void)if_pfe_free_ifc(ifd);
		ifd_detach_from_pic(p, true);
		ifd_detach(ifd);
	}
	int op(int o, int32_t *io) { return pic_pfe_get_vectors(p->pic_type_id)->ifd_op(ifd, o, nullptr, io); }
};

struct replica {
	uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	replica() { qzv_kernel_caps[QZV_CAP_ISREP0] = 1; }
	~replica() { qzv_kernel_caps[QZV_CAP_ISREP0] = was; }
};

} // namespace

// The type ids reach their families; an add without the card's generic
// attribute leaves no record.
KTEST(PicSonet, FamiliesAndTheirContexts)
{
	const struct {
		uint16_t type;
		const struct pic_vector *v;
	} cases[] = { { 707, &pic_vector_k2pic_coc12 }, { 708, &pic_vector_k2pic_coc12 }, { 710, &pic_vector_coc3 },
		{ 712, &pic_vector_ct3 }, { 718, &pic_vector_coc48 }, { 719, &pic_vector_4xcoc12 },
		{ 759, &pic_vector_4xcoc12 }, { 720, &pic_vector_che1t1 }, { 756, &pic_vector_zomcc } };
	for (const auto &c : cases)
		KT_EXPECT_TRUE(pic_pfe_get_vectors(c.type) == c.v);
	{
		sonet_card k(718, 1, 96, true, 0x10);
		KT_ASSERT_EQ(k.err, 0);
		KT_EXPECT_EQ(k.ctx()->root_count, 4);
		KT_EXPECT_EQ(k.ctx()->flags, PIC_CTX_GLOBAL_CHAN | PIC_CTX_ROOT_STRINGS | PIC_CTX_PIC_CHANSTR);
		KT_EXPECT_TRUE(k.ctx()->chanstr != nullptr && k.ctx()->roots[3].index == PIC_ROOT_FREE);
		k.p->pic_ifd_count = 1;
		KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 66);
		KT_EXPECT_TRUE(k.ctx() != nullptr);
	}
	{
		sonet_card k(707, 2, 64);
		KT_ASSERT_EQ(k.err, 0);
		KT_EXPECT_EQ(k.ctx()->root_count, 1);
		KT_EXPECT_EQ(k.ctx()->flags, PIC_CTX_PATH_CHAN | PIC_CTX_ROOT_STRINGS);
		KT_EXPECT_TRUE(k.ctx()->chanstr == nullptr);
	}
	// The missing attribute's 2 is lost in the undo, whose 0 reads as 12.
	sonet_card bare(711, 3, 64, false);
	KT_EXPECT_EQ(bare.err, ENOMEM);
	KT_EXPECT_TRUE(pic_find(3, 0) == nullptr);
	// zomcc: channels 0-7 and 24 are taken from the start.
	sonet_card z(756, 4, 64);
	KT_ASSERT_EQ(z.err, 0);
	KT_EXPECT_EQ(z.ctx()->flags, PIC_CTX_PATH_CHAN | PIC_CTX_PIC_CHANSTR);
	KT_EXPECT_EQ(z.ctx()->chanstr[0], 0xff);
	KT_EXPECT_EQ(z.ctx()->chanstr[3], 0x01);
}

// coc48: an STS-1 path takes the STS-1 places of its slice, an STS-12c its
// slice's first channel, a clear-channel OC48 is refused; 4xcoc12 takes the
// same span as sub-rate channels.
KTEST(PicSonet, PathsTakeTheirSlicesReservedChannels)
{
	sonet_card k(718, 5, 96);
	KT_ASSERT_EQ(k.err, 0);
	sonet_dev port(k.p, "so-5/0/0", 5, 1, 48);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(port.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	sonet_dev sts1(k.p, "so-5/0/0:5", 41, 5, 5, port.ifd);
	int32_t c = 0;
	KT_EXPECT_EQ(pic_pfe_kpic_channels_reserved_offset(k.p, sts1.ifd), 0);
	KT_EXPECT_EQ(sts1.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 5);   // channel 4, handed out 1-based
	sonet_dev sts12(k.p, "so-5/0/0:13", 5, 13, 24, port.ifd);
	KT_EXPECT_EQ(pic_pfe_kpic_channels_reserved_offset(k.p, sts12.ifd), 12);
	KT_EXPECT_EQ(sts12.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 13);
	sonet_dev again(k.p, "so-5/0/0:13b", 5, 13, 24, port.ifd);
	KT_EXPECT_NE(again.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, -1);
	sonet_dev oc48(k.p, "so-5/0/0:1", 5, 1, 48, port.ifd);
	KT_EXPECT_EQ(oc48.op(ALLOC_CHANNEL, &c), EINVAL);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 2);
	KT_EXPECT_EQ(k.ctx()->roots[0].resv_used, 2);
	KT_EXPECT_EQ(k.ctx()->chan_used, 2);
	// Freed, the channel keeps its counts until it is invalidated.
	int32_t five = 5;
	KT_EXPECT_EQ(sts1.op(FREE_CHANNEL, &five), 0);
	KT_EXPECT_EQ(sts1.op(FREE_CHANNEL, &five), ENOENT);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 2);
	KT_EXPECT_EQ(sts1.op(INVALID_CHANNEL, &five), 0);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 1);
	KT_EXPECT_EQ(k.ctx()->roots[0].resv_used, 1);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(port.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->chanstr[1] & 0x10, 0);   // channel 12 went back with the root

	sonet_card q(719, 6, 96);
	KT_ASSERT_EQ(q.err, 0);
	sonet_dev qport(q.p, "so-6/0/1", 5, 1, 48);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(qport.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	sonet_dev wide(q.p, "so-6/0/1:1", 43, 1, 48, qport.ifd);
	wide.ifd->ifd_pfe->sonet_subchan = 1;
	KT_EXPECT_EQ(wide.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 49);   // above the 48 reserved
	KT_EXPECT_EQ(pic_pfe_kpic_channels_reserved_offset(q.p, wide.ifd), 12);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(qport.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

// Sub-rate channels: STS-1 slot 19 for port 1's STS-1 7 of a 4xcoc12 card;
// six STS-1s of a slice carry them, the seventh is refused, and more
// channels in the six still fit.
KTEST(PicSonet, SixStsOnesOfASliceCarrySubRateChannels)
{
	sonet_card q(759, 7, 128);
	KT_ASSERT_EQ(q.err, 0);
	sonet_dev port(q.p, "coc12-7/0/1", 5, 1, 12);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(port.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	sonet_dev t1(q.p, "t1-7/0/1:7", 5, 7, 7, port.ifd);
	int32_t c = 0;
	KT_EXPECT_EQ(t1.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 49);
	KT_EXPECT_EQ(q.oc()->chan_per_sts1[19], 1);
	KT_EXPECT_EQ(q.oc()->sts1_per_oc12[1], 1);
	// STS-1s 1-6 of port 1 make six; the seventh (8) is refused.
	sonet_dev *subs[6] = {};
	const int sts[] = { 1, 2, 3, 4, 5 };
	int i = 0;
	const char *names[] = { "t1-7/0/1:1", "t1-7/0/1:2", "t1-7/0/1:3", "t1-7/0/1:4", "t1-7/0/1:5" };
	for (int s : sts) {
		subs[i] = new sonet_dev(q.p, names[i], 5, s, s, port.ifd);
		KT_EXPECT_EQ(subs[i]->op(ALLOC_CHANNEL, &c), 0);
		i++;
	}
	KT_EXPECT_EQ(q.oc()->sts1_per_oc12[1], 6);
	sonet_dev seventh(q.p, "t1-7/0/1:8", 5, 8, 8, port.ifd);
	KT_EXPECT_EQ(seventh.op(ALLOC_CHANNEL, &c), EINVAL);
	sonet_dev more(q.p, "t1-7/0/1:7b", 5, 7, 7, port.ifd);
	KT_EXPECT_EQ(more.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(q.oc()->chan_per_sts1[19], 2);
	// Invalidated, the STS-1 leaves the map with its last channel.
	KT_EXPECT_EQ(more.op(INVALID_CHANNEL, &c), 0);
	KT_EXPECT_EQ(t1.op(INVALID_CHANNEL, &c), 0);
	KT_EXPECT_EQ(q.oc()->chan_per_sts1[19], 0);
	KT_EXPECT_EQ(q.oc()->sts1_per_oc12[1], 5);
	KT_EXPECT_EQ(seventh.op(ALLOC_CHANNEL, &c), 0);
	for (sonet_dev *d : subs)
		delete d;   // the sixth slot stays empty
	KT_EXPECT_EQ(pic_pfe_pic_context_op(port.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

// Units with their own channel: above the reserved ones, 1-based on a
// k2pic card and 0-based from channel 8 on zomcc (never 24); a backup
// takes the master's numbers.
KTEST(PicSonet, UnitChannelsAndTheBackupsNumbers)
{
	sonet_card k(711, 8, 8);
	KT_ASSERT_EQ(k.err, 0);
	sonet_dev port(k.p, "t3-8/0/0", 5, 1, 1);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(port.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_ASSERT_EQ(if_pfe_alloc_ifc(port.ifd, 0, nullptr), 0);
	int32_t c = -1;
	KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_ADD, nullptr, &c), EINVAL);   // no scheduler yet
	KT_EXPECT_EQ(port.op(ADD_SCHEDULER, &c), 0);
	for (int want = 5; want <= 8; want++) {
		KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_ADD, nullptr, &c), 0);
		KT_EXPECT_EQ(c, want);
	}
	KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_ADD, nullptr, &c), ENOSPC);
	int32_t six = 6;
	KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_SOFT_DEL, nullptr, &six), 0);
	KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_SOFT_DEL, nullptr, &six), ENOENT);
	KT_EXPECT_EQ(static_cast<struct if_pfe_sched_ctx *>(if_pfe_ifc_of(port.ifd)->sched)->chan_count, 3);
	{
		replica r;
		KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_ADD, nullptr, &six), 0);
		KT_EXPECT_EQ(six, 6);   // kept 1-based
		KT_EXPECT_EQ(pic_vector_ct3.ifl_op(port.ifd, IOCTL_CHAN_ADD, nullptr, &six), ENOMEM);
	}
	KT_EXPECT_EQ(port.op(DEL_SCHEDULER, nullptr), 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(port.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);

	sonet_card z(756, 9, 32);
	KT_ASSERT_EQ(z.err, 0);
	sonet_dev zp(z.p, "so-9/0/2", 5, 1, 48);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(zp.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(zp.op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 6);   // port 2's channel
	KT_EXPECT_EQ(zp.op(ADD_SCHEDULER, &c), PIC_OP_NOT_HANDLED);
	int seen24 = 0, n = 0;
	while (pic_vector_zomcc.ifl_op(zp.ifd, IOCTL_CHAN_ADD, nullptr, &c) == 0) {
		KT_EXPECT_TRUE(c >= 8 && c < 32);
		seen24 += c == 24;
		n++;
	}
	KT_EXPECT_EQ(n, 32 - 8 - 1);
	KT_EXPECT_EQ(seen24, 0);
	int32_t ten = 10;
	KT_EXPECT_EQ(pic_vector_zomcc.ifl_op(zp.ifd, IOCTL_CHAN_SOFT_DEL, nullptr, &ten), 0);
	{
		replica r;
		KT_EXPECT_EQ(pic_vector_zomcc.ifl_op(zp.ifd, IOCTL_CHAN_ADD, nullptr, &ten), 0);
		KT_EXPECT_EQ(ten, 10);   // 0-based, as given
	}
	KT_EXPECT_EQ(pic_pfe_pic_context_op(zp.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

// The channelised MICs take the vectors their driver module registers;
// without one (as on this board) they are generic cards.
KTEST(PicSonet, ChannelisedMicsTakeTheirDriversVectors)
{
	const uint16_t ids[] = { 2576, 2577, 2578, 2579, 2580 };
	for (uint16_t t : ids)
		KT_EXPECT_TRUE(pic_pfe_get_vectors(t) == &pic_vector_generic);
	static const struct pic_vector ds3 = {}, oc12 = {}, oc3 = {}, oc48 = {};
	KT_EXPECT_TRUE(if_pfe_drv_chmic_ds3_set_pic_vectors(&ds3) == &ds3);
	(void)if_pfe_drv_chmic_8coc3_4coc12_set_pic_vectors(&oc12);
	(void)if_pfe_drv_chmic_4coc3_2coc12_set_pic_vectors(&oc3);
	(void)if_pfe_drv_chmic_1coc48_set_pic_vectors(&oc48);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2576) == &ds3 && pic_pfe_get_vectors(2577) == &ds3);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2578) == &oc12);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2579) == &oc3);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2580) == &oc48);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2581) == &pic_vector_generic);
	(void)if_pfe_drv_chmic_ds3_set_pic_vectors(nullptr);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2576) == &pic_vector_generic);
}
