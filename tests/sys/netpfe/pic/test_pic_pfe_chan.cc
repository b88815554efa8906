// Channel contexts of channelised interface cards: the family a type id
// selects, the context and root devices a kpic card carries from its add
// to its delete, the root operations, the channel and device-index strings
// of a root, and a Frame Relay device whose DLCI channel map comes from its
// card and is taken and released in two phases.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "sys/sys/malloc.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/kt_klog.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"

#include <initializer_list>
#include <utility>

MALLOC_DECLARE(M_PIC);

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };
constexpr uint16_t PORTTYPE = 5;

// A card added through its family, with a channel-count attribute.
struct card {
	struct pic *p = nullptr;
	int err;
	uint16_t fpc, pic;
	card(uint16_t type, uint16_t f, uint16_t n, uint32_t max_chans = 16)
	    : fpc(f), pic(n)
	{
		const uint32_t w = max_chans;
		(void)attrib_pic_store(type, 9, sizeof(w), &w);
		const uint32_t port_chans = 8;
		(void)attrib_port_store(type, PORTTYPE, ATTRIB_PORT_CHANNEL, sizeof(port_chans), &port_chans);
		const uint32_t maxifd = 4;
		(void)attrib_port_store(type, PORTTYPE, 5, sizeof(maxifd), &maxifd);
		struct pic_req req = {};
		req.fpc_slot = fpc;
		req.pic_slot = pic;
		req.type = type;
		err = pic_pfe_get_vectors(type)->add(&req);
		p = pic_find(fpc, pic);
	}
	~card()
	{
		if ((p = pic_find(fpc, pic)) != nullptr) {
			p->pic_ifd_count = 0;
			(void)p->pic_config(3, p, nullptr);
		}
	}
	struct pic_context *ctx() const { return static_cast<struct pic_context *>(p->pic_context); }
};

// A Frame Relay device on a card's port.
struct dev {
	struct ifd_t *ifd;
	struct pic *p;
	dev(struct pic *card, const char *name)
	    : p(card)
	{
		ifd = iftest::new_ifd(name, PORTTYPE, (uint8_t)card->fpc);
		ifd->ifd_media.ifm_pic_slot = (uint8_t)card->pic_num;
		ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		ifd_attach_to_pic(card, ifd);
	}
	~dev()
	{
		(void)if_pfe_free_ifc(ifd);
		fr_free_ifd_state(ifd);
		ifd_detach_from_pic(p, true);
		ifd_detach(ifd);
	}
};

} // namespace

// Every type id finds a family; ids without their own (and ids the table
// does not know) get the generic card, whose add makes a plain record.
KTEST(PicChan, TypeIdsSelectTheirFamily)
{
	const struct {
		uint16_t type;
		const struct pic_vector *v;
	} cases[] = {
		{ 534, &pic_vector_kpic }, { 675, &pic_vector_kpic }, { 633, &pic_vector_qe3 },
		{ 1548, &pic_vector_isdn }, { 1557, &pic_vector_isdn }, { 1566, &pic_vector_isdn },
		{ 1567, &pic_vector_generic }, { 600, &pic_vector_generic }, { 0, &pic_vector_generic },
		{ 65535, &pic_vector_generic }, { 659, &pic_vector_tervane }, { 697, &pic_vector_tervane },
		{ 678, &pic_vector_wzp }, { 724, &pic_vector_wzp }, { 2573, &pic_vector_wzp }, { 2644, &pic_vector_wzp },
		{ 2648, &pic_vector_wzp }, { 2649, &pic_vector_generic }, { 1596, &pic_vector_vzm },
	};
	for (const auto &c : cases)
		KT_EXPECT_TRUE(pic_pfe_get_vectors(c.type) == c.v);
	card g(600, 1, 1);
	KT_ASSERT_EQ(g.err, 0);
	KT_ASSERT_TRUE(g.p != nullptr);
	KT_EXPECT_TRUE(g.p->pic_context == nullptr);
	KT_EXPECT_EQ(pic_pfe_get_id(1, 1), 600u);
	KT_EXPECT_EQ(pic_pfe_get_id(1, 2), 0u);
	KT_EXPECT_TRUE(g.p->pic_shared_map == nullptr);
	// The index map the ports of some cards share, zeroed, its size by type.
	const struct {
		uint16_t type;
		uint32_t bytes;
	} maps[] = { { 672, 512 }, { 2623, 128 }, { 690, 2048 }, { 61467, 2048 } };
	for (const auto &m : maps) {
		card c(m.type, 3, 0);
		KT_ASSERT_EQ(c.err, 0);
		KT_ASSERT_TRUE(c.p->pic_shared_map != nullptr);
		bool zero = true;
		for (uint32_t i = 0; i < m.bytes; i++)
			zero = zero && c.p->pic_shared_map[i] == 0;
		KT_EXPECT_TRUE(zero);
	}
}

// A kpic card carries one free root with its strings from its add; a qe3
// card's root starts with channels 0-15 in use; the delete is refused while
// devices sit on the card and releases the context after.
KTEST(PicChan, KpicCardsCarryAContextUntilTheirDelete)
{
	{
		card k(534, 1, 0);
		KT_ASSERT_EQ(k.err, 0);
		KT_ASSERT_TRUE(k.ctx() != nullptr);
		KT_EXPECT_EQ(k.ctx()->root_count, 1);
		KT_EXPECT_EQ(k.ctx()->roots[0].index, PIC_ROOT_FREE);
		KT_EXPECT_TRUE(k.ctx()->roots[0].chanstr != nullptr && k.ctx()->roots[0].ifdstr != nullptr);
		KT_EXPECT_TRUE(k.p->pic_config == pic_pfe_kpic_config_kpic);
		k.p->pic_ifd_count = 1;
		KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 66);
		KT_EXPECT_TRUE(pic_find(1, 0) == k.p && k.ctx() != nullptr);
		k.p->pic_ifd_count = 0;
		KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 0);
		KT_EXPECT_TRUE(pic_find(1, 0) == nullptr);
	}
	card q(633, 1, 2, 32);
	KT_ASSERT_EQ(q.err, 0);
	const uint8_t *s = q.ctx()->roots[0].chanstr;
	KT_EXPECT_EQ(s[0], 0xff);
	KT_EXPECT_EQ(s[1], 0xff);
	KT_EXPECT_EQ(s[2], 0);
}

// Root operations: a second add only takes a reference, the counters are
// set and read back, the last delete frees the root and clears them; on a
// free root of a one-root card a delete is a no-op, on a many-root card it
// fails; an unknown op is refused.
KTEST(PicChan, RootOperationsCountReferences)
{
	card k(534, 1, 0);
	KT_ASSERT_EQ(k.err, 0);
	dev d(k.p, "t1-1/0/0");
	struct ifd_t *ifd = d.ifd;
	int32_t v = 0;
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, GET_CHAN_USED, nullptr, &v), ENOENT);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	int32_t five = 5;
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, SET_CHAN_USED, &five, nullptr), 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->roots[0].refcount, 2);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, GET_CHAN_USED, nullptr, &v), 0);
	KT_EXPECT_EQ(v, 5);
	uint8_t *str = nullptr;
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, GET_CHANSTR, nullptr, &str), 0);
	KT_EXPECT_TRUE(str == k.ctx()->roots[0].chanstr);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, 99, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->roots[0].index, 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->roots[0].index, PIC_ROOT_FREE);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 0);

	// Four roots: the port picks the root; port 4 has none.
	struct pic_context *one = k.ctx();
	k.p->pic_context = pic_pfe_pic_context_root_ifd_array_add(k.p, 4);
	KT_ASSERT_TRUE(k.p->pic_context != nullptr);
	dev d2(k.p, "t1-1/0/2"), d4(k.p, "t1-1/0/4");
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d2.ifd, DEL_ROOTIFD, nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d2.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->roots[2].index, 2);
	KT_EXPECT_EQ(k.ctx()->roots[0].index, PIC_ROOT_FREE);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d4.ifd, ADD_ROOTIFD, nullptr, nullptr), EINVAL);
	KT_EXPECT_TRUE(pic_pfe_kpic_get_root_ifd(k.p, d4.ifd) == nullptr);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d2.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	// Back to the card's own context for its delete.
	struct pic_context *four = k.ctx();
	k.p->pic_context = one;
	for (int i = 0; i < four->root_count; i++)
		pic_pfe_kpic_deinit_root_ifd(&four->roots[i]);
	free(four->roots, M_PIC);
	free(four, M_PIC);
}

// Channel and device-index strings of a root: the lowest free bit is taken
// until the card's count; a full string answers 28, a bit freed but not
// invalidated still counts (12 then), a free of a clear bit or out of range
// is refused; on a replica the master's choice is taken, and a used one
// refused with 12.
KTEST(PicChan, RootStringsHandOutChannelsAndIndexes)
{
	card k(534, 1, 0, 4);
	KT_ASSERT_EQ(k.err, 0);
	dev d(k.p, "t1-1/0/0");
	auto op = [&](int o, int32_t *io) { return pic_vector_kpic.ifd_op(d.ifd, o, nullptr, io); };
	int32_t c = 0;
	KT_EXPECT_EQ(op(ALLOC_CHANNEL, &c), ENOENT);   // the root is not in use yet
	KT_ASSERT_EQ(pic_pfe_pic_context_op(d.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	for (int32_t want = 0; want < 4; want++) {
		KT_EXPECT_EQ(op(ALLOC_CHANNEL, &c), 0);
		KT_EXPECT_EQ(c, want);
	}
	KT_EXPECT_EQ(op(ALLOC_CHANNEL, &c), ENOSPC);
	int32_t two = 2;
	KT_EXPECT_EQ(op(FREE_CHANNEL, &two), 0);
	KT_EXPECT_EQ(op(FREE_CHANNEL, &two), ENOENT);
	int32_t nine = 9;
	KT_EXPECT_EQ(op(FREE_CHANNEL, &nine), ENOENT);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 4);
	KT_EXPECT_EQ(op(INVALID_CHANNEL, nullptr), 0);
	KT_EXPECT_EQ(op(ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 2);

	// Device indexes under the root, bounded by the port's device count.
	for (int32_t want = 0; want < 4; want++) {
		KT_EXPECT_EQ(op(ALLOC_IFD, &c), 0);
		KT_EXPECT_EQ(c, want);
	}
	KT_EXPECT_EQ(op(ALLOC_IFD, &c), ENOSPC);
	// The count says one is free, the string has none.
	KT_EXPECT_EQ(op(INVALID_IFD, nullptr), 0);
	KT_EXPECT_EQ(op(ALLOC_IFD, &c), ENOMEM);
	int32_t one = 1;
	KT_EXPECT_EQ(op(FREE_IFD, &one), 0);
	KT_EXPECT_EQ(op(FREE_IFD, &one), ENOENT);
	KT_EXPECT_EQ(op(ALLOC_IFD, &c), 0);
	KT_EXPECT_EQ(c, 1);
	KT_EXPECT_EQ(op(99, &c), EINVAL);

	// The replica takes the master's channel.
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(op(FREE_CHANNEL, &one), 0);
	int32_t mine = 1;
	KT_EXPECT_EQ(op(ALLOC_CHANNEL, &mine), 0);
	KT_EXPECT_EQ(mine, 1);
	mine = 3;
	KT_EXPECT_EQ(op(ALLOC_CHANNEL, &mine), ENOMEM);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

// A Frame Relay device on a kpic card takes its root and its DLCI channel
// map from the card: DLCIs get the lowest free channels, a released
// channel is not handed out again before it is cleared; the card cannot go
// while the device sits on it, and the device's delete gives the root back.
KTEST(PicChan, FrameRelayChannelsLiveOnTheCardsContext)
{
	card k(534, 1, 0);
	KT_ASSERT_EQ(k.err, 0);
	{
		dev d(k.p, "t1-1/0/0");
		KT_ASSERT_EQ(if_pfe_dlci_ifd_init(d.ifd), 0);
		struct if_pfe_ifc *c = if_pfe_ifc_of(d.ifd);
		KT_ASSERT_TRUE(c != nullptr && c->bitmap != nullptr);
		KT_EXPECT_EQ(c->size, 8);
		KT_EXPECT_TRUE((c->flags & IFC_F_KERNEL_BITMAP) != 0);
		KT_EXPECT_EQ(k.ctx()->roots[0].refcount, 1);
		KT_EXPECT_EQ(k.ctx()->roots[0].index, 0);
		uint32_t ch[3];
		for (uint32_t i = 0; i < 3; i++) {
			KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 16 + i, &ch[i], nullptr, 0), 0);
			KT_EXPECT_EQ(ch[i], i);
		}
		KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_RELEASE, 17, &ch[1], nullptr, 0), 0);
		KT_EXPECT_EQ(c->ifc_chcount, 2);
		uint32_t n = 0;
		KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 20, &n, nullptr, 0), 0);
		KT_EXPECT_EQ(n, 3u);
		KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_CLEAR, 17, &ch[1], c->bitmap, c->size), 0);
		KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 21, &n, nullptr, 0), 0);
		KT_EXPECT_EQ(n, 1u);
		KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 66);
		KT_EXPECT_TRUE(k.ctx() != nullptr);
		KT_EXPECT_EQ(if_pfe_free_ifc(d.ifd), 0);
		KT_EXPECT_EQ(k.ctx()->roots[0].index, PIC_ROOT_FREE);
	}
	KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 0);
	KT_EXPECT_TRUE(pic_find(1, 0) == nullptr);
}

// A device on a generic card (or on none) keeps the kernel's own map.
KTEST(PicChan, DevicesOnOtherCardsKeepTheKernelsMap)
{
	card g(600, 1, 3);
	KT_ASSERT_EQ(g.err, 0);
	dev d(g.p, "so-1/3/0");
	KT_ASSERT_EQ(if_pfe_dlci_ifd_init(d.ifd), 0);
	struct if_pfe_ifc *c = if_pfe_ifc_of(d.ifd);
	KT_ASSERT_TRUE(c != nullptr && c->bitmap != nullptr);
	uint32_t ch = 9;
	KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 16, &ch, nullptr, 0), 0);
	KT_EXPECT_EQ(ch, 0u);
}

// A four-port T1/E1 card: each port's root is chosen by the port number
// and owns fresh strings only while referenced, so a port taken again
// starts with every channel free; the other ports are untouched.
KTEST(PicChan, T1E1RootsOwnTheirStringsWhileReferenced)
{
	KT_EXPECT_TRUE(pic_pfe_get_vectors(1610) == &pic_vector_cqt1e1);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(1601) == &pic_vector_ct1e1);
	card k(1610, 2, 0, 8);
	KT_ASSERT_EQ(k.err, 0);
	KT_ASSERT_EQ(k.ctx()->root_count, 4);
	KT_EXPECT_EQ(k.ctx()->flags, PIC_CTX_ROOT_STRINGS | PIC_CTX_PIC_CHANSTR);
	dev d3(k.p, "t1-2/0/3"), d1(k.p, "t1-2/0/1");
	auto op = [&](struct ifd_t *ifd, int o, int32_t *io) { return pic_vector_cqt1e1.ifd_op(ifd, o, nullptr, io); };
	KT_ASSERT_EQ(pic_pfe_pic_context_op(d3.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(d1.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	int32_t c = -1;
	for (int32_t want = 0; want < 3; want++) {
		KT_EXPECT_EQ(op(d3.ifd, ALLOC_CHANNEL, &c), 0);
		KT_EXPECT_EQ(c, want);
	}
	KT_EXPECT_EQ(op(d1.ifd, ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 0);
	KT_EXPECT_EQ(k.ctx()->roots[3].chan_used, 3);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d3.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(k.ctx()->roots[3].chanstr == nullptr);
	KT_EXPECT_EQ(k.ctx()->roots[3].index, PIC_ROOT_FREE);
	KT_EXPECT_EQ(op(d3.ifd, ALLOC_CHANNEL, &c), ENOENT);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(d3.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(op(d3.ifd, ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 0);
	KT_EXPECT_EQ(k.ctx()->roots[1].chan_used, 1);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d3.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d1.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

// A zo2 card's tunnel channels: mode 1 hands out 25 to 8191, mode 2 4096
// to 8191, mode 0 none; a free outside the range or of a free channel is
// refused; an operation for a card since replaced does nothing; on a
// replica the master's channel is taken and a used one refused.
KTEST(PicChan, Zo2TunnelChannelsByMode)
{
	const struct {
		uint8_t mode;
		int first, count;
	} modes[] = { { 1, 25, 8167 }, { 2, 4096, 4096 } };
	for (const auto &m : modes) {
		struct pic_req req = {};
		req.fpc_slot = 4;
		req.type = 672;
		req.mode = m.mode;
		KT_ASSERT_EQ(pic_pfe_get_vectors(672)->add(&req), 0);
		struct pic *p = pic_find(4, 0);
		KT_ASSERT_TRUE(p != nullptr && p->pic_family_buf != nullptr);
		KT_EXPECT_EQ(p->pic_family_buf[0], 0xff);
		KT_EXPECT_EQ(p->pic_family_buf[3], 0x01);   // ids 0-24
		KT_EXPECT_TRUE(pic_pfe_kpic_get_root_ifd(p, nullptr) == nullptr);
		uint16_t c = 0, last = 0;
		int n = 0;
		while (pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_ALLOC, &c) == 0) {
			if (n == 0)
				KT_EXPECT_EQ(c, m.first);
			last = c;
			n++;
		}
		KT_EXPECT_EQ(n, m.count);
		KT_EXPECT_EQ(last, 8191);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_ALLOC, &c), ENOSPC);
		uint16_t out = (uint16_t)(m.first - 1);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_FREE, &out), EINVAL);
		uint16_t mid = 4100;
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_FREE, &mid), 0);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_FREE, &mid), ENOENT);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, (uint16_t)(p->generation + 1), TUN_CHAN_ALLOC, &c), 0);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_ALLOC, &c), 0);
		KT_EXPECT_EQ(c, 4100);
		const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
		qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_FREE, &mid), 0);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_ALLOC, &mid), 0);
		KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 0, p->generation, TUN_CHAN_ALLOC, &mid), EEXIST);
		qzv_kernel_caps[QZV_CAP_ISREP0] = was;
		KT_EXPECT_EQ(p->pic_config(3, p, nullptr), 0);
		KT_EXPECT_TRUE(pic_find(4, 0) == nullptr);
	}
	card z(672, 4, 1);
	KT_ASSERT_EQ(z.err, 0);
	uint16_t c = 0;
	KT_EXPECT_EQ(pic_vector_zo2.tunnel_chan_op(4, 1, z.p->generation, TUN_CHAN_ALLOC, &c), EINVAL);
}

// A cxge card marks ids 0-29 and 4095 of its buffer and keeps no context;
// a device on an hge card gets the card's two buffers in its channel
// context and no channel map, so its DLCIs are their own channels.
KTEST(PicChan, CxgeAndHgeCardsKeepTheirOwnBuffers)
{
	card x(763, 5, 0);
	KT_ASSERT_EQ(x.err, 0);
	KT_ASSERT_TRUE(x.p->pic_family_buf != nullptr);
	KT_EXPECT_EQ(x.p->pic_family_buf[3], 0x3f);
	KT_EXPECT_EQ(x.p->pic_family_buf[4], 0);
	KT_EXPECT_EQ(x.p->pic_family_buf[511], 0x80);
	KT_EXPECT_TRUE(x.p->pic_context == nullptr);
	x.p->pic_ifd_count = 1;
	KT_EXPECT_EQ(x.p->pic_config(3, x.p, nullptr), 66);
	x.p->pic_ifd_count = 0;

	card h(617, 5, 1);
	KT_ASSERT_EQ(h.err, 0);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(627) == &pic_vector_hge);
	dev d(h.p, "t3-5/1/0");
	KT_ASSERT_EQ(if_pfe_dlci_ifd_init(d.ifd), 0);
	struct if_pfe_ifc *c = if_pfe_ifc_of(d.ifd);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(c->sched != nullptr && c->bitmap == nullptr);
	uint32_t ch = 0;
	KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 77, &ch, nullptr, 0), 0);
	KT_EXPECT_EQ(ch, 77u);
	KT_EXPECT_EQ(pic_vector_hge.ifd_op(d.ifd, ALLOC_CHANNEL, nullptr, &ch), EINVAL);
	KT_EXPECT_EQ(if_pfe_free_ifc(d.ifd), 0);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd) == nullptr);
}

// A circuit-emulation card: sixteen roots picked by port, scheduler
// requests ignored, ops past the last refused; its configuration change
// and delete answer 0 whatever the generic part says, but a delete with
// devices on the card is refused.
KTEST(PicChan, CircuitEmulationCardsHaveSixteenRoots)
{
	card k(713, 6, 0, 8);
	KT_ASSERT_EQ(k.err, 0);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2636) == &pic_vector_ce);
	KT_ASSERT_EQ(k.ctx()->root_count, 16);
	dev d(k.p, "ce1-6/0/15");
	KT_ASSERT_EQ(pic_pfe_pic_context_op(d.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_EXPECT_EQ(k.ctx()->roots[15].index, 15);
	int32_t c = -1;
	KT_EXPECT_EQ(pic_vector_ce.ifd_op(d.ifd, ALLOC_CHANNEL, nullptr, &c), 0);
	KT_EXPECT_EQ(c, 0);
	KT_EXPECT_EQ(pic_vector_ce.ifd_op(d.ifd, ADD_SCHEDULER, nullptr, &c), 0);
	KT_EXPECT_EQ(pic_vector_ce.ifd_op(d.ifd, 11, nullptr, &c), EINVAL);
	KT_EXPECT_EQ(k.p->pic_config(2, k.p, nullptr), 0);
	KT_EXPECT_EQ(k.p->pic_config(3, k.p, nullptr), 66);
	KT_EXPECT_TRUE(k.ctx() != nullptr);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(d.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
}

namespace {

const uint32_t MANY_IFDS = 1024;

} // namespace

// Cards whose channel numbers are unique across the card: every root takes
// channels from the card-wide string, above the two reserved ones, and
// keeps its own in its string; a freed channel serves any root. A cecoc12
// card takes 2016 channel devices whatever its roots could hold; the
// scheduler ops are ignored there and refused on a ce16xt1e1 card.
KTEST(PicChan, SharedStringCircuitEmulationCards)
{
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2638) == &pic_vector_cecoc12);
	KT_EXPECT_TRUE(pic_pfe_get_vectors(2683) == &pic_vector_ce16xt1e1);
	KT_ASSERT_EQ(attrib_port_store(2587, PORTTYPE, 5, sizeof(MANY_IFDS), &MANY_IFDS), 0);
	card k(2587, 7, 0, 8);
	KT_ASSERT_EQ(k.err, 0);
	KT_ASSERT_EQ(k.ctx()->root_count, 4);
	KT_EXPECT_TRUE(k.ctx()->chanstr != nullptr && (k.ctx()->flags & PIC_CTX_PIC_CHANSTR) != 0);
	KT_EXPECT_TRUE(k.p->pic_config == pic_pfe_kpic_config_ce);
	dev d0(k.p, "ce1-7/0/0"), d1(k.p, "ce1-7/0/1"), d2(k.p, "ce1-7/0/2");
	for (dev *d : { &d0, &d1, &d2 })
		KT_ASSERT_EQ(pic_pfe_pic_context_op(d->ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	auto op = [](dev &d, int o, int32_t *io) { return pic_vector_cecoc12.ifd_op(d.ifd, o, nullptr, io); };
	int32_t c = -1;
	KT_EXPECT_EQ(op(d0, ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 2);
	KT_EXPECT_EQ(op(d1, ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 3);
	KT_EXPECT_EQ(k.ctx()->chan_used, 2);
	KT_EXPECT_EQ(k.ctx()->roots[0].chanstr[0], 0x04);
	KT_EXPECT_EQ(k.ctx()->roots[1].chanstr[0], 0x08);
	KT_EXPECT_EQ(k.ctx()->chanstr[0], 0x0c);
	int32_t two = 2;
	KT_EXPECT_EQ(op(d0, FREE_CHANNEL, &two), 0);
	KT_EXPECT_EQ(k.ctx()->roots[0].chanstr[0], 0);
	KT_EXPECT_EQ(op(d0, INVALID_CHANNEL, nullptr), 0);
	KT_EXPECT_EQ(op(d1, ALLOC_CHANNEL, &c), 0);
	KT_EXPECT_EQ(c, 2);   // the channel d0 gave back
	// Channels 2-7 only: four more, then the card is full.
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(op(d2, ALLOC_CHANNEL, &c), 0);
		KT_EXPECT_TRUE(c >= 4 && c < 8);
	}
	// The report counts the reserved channels as free: "count says one is
	// free", 12.
	KT_EXPECT_EQ(op(d0, ALLOC_CHANNEL, &c), ENOMEM);
	KT_EXPECT_EQ(op(d0, ADD_SCHEDULER, &c), 0);
	KT_EXPECT_EQ(op(d0, 11, &c), EINVAL);

	// A port that could hold more devices than the index string has bits
	// stops at the string's end.
	int32_t idx = -1;
	for (int32_t want = 0; want < 8; want++) {
		KT_EXPECT_EQ(op(d0, ALLOC_IFD, &idx), 0);
		KT_EXPECT_EQ(idx, want);
	}
	KT_EXPECT_EQ(op(d0, ALLOC_IFD, &idx), ENOSPC);
	int32_t past = 8;
	KT_EXPECT_EQ(op(d0, FREE_IFD, &past), ENOENT);
	for (dev *d : { &d0, &d1, &d2 })
		KT_EXPECT_EQ(pic_pfe_pic_context_op(d->ifd, DEL_ROOTIFD, nullptr, nullptr), 0);

	// Device indexes: 2016 on the card, however many the roots hold.
	KT_ASSERT_EQ(attrib_port_store(2638, PORTTYPE, 5, sizeof(MANY_IFDS), &MANY_IFDS), 0);
	card big(2638, 12, 0, MANY_IFDS);
	KT_ASSERT_EQ(big.err, 0);
	dev b0(big.p, "ce1-12/0/0"), b1(big.p, "ce1-12/0/1"), b2(big.p, "ce1-12/0/2");
	for (dev *d : { &b0, &b1, &b2 })
		KT_ASSERT_EQ(pic_pfe_pic_context_op(d->ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	for (int i = 0; i < CECOC12_MAX_IFDS; i++)
		KT_ASSERT_EQ(op(i < 1008 ? b0 : b1, ALLOC_IFD, &idx), 0);
	KT_EXPECT_EQ(reinterpret_cast<struct pic_ce_context *>(big.ctx())->ifd_total, CECOC12_MAX_IFDS);
	KT_EXPECT_EQ(op(b2, ALLOC_IFD, &idx), ENOSPC);
	int32_t five = 5;
	KT_EXPECT_EQ(op(b0, FREE_IFD, &five), 0);
	KT_EXPECT_EQ(op(b2, ALLOC_IFD, &idx), 0);
	KT_EXPECT_EQ(idx, 0);
	for (dev *d : { &b0, &b1, &b2 })
		KT_EXPECT_EQ(pic_pfe_pic_context_op(d->ifd, DEL_ROOTIFD, nullptr, nullptr), 0);

	card e(2635, 8, 0, 4);
	KT_ASSERT_EQ(e.err, 0);
	KT_ASSERT_EQ(e.ctx()->root_count, 16);
	dev x(e.p, "ce1-8/0/15");
	KT_ASSERT_EQ(pic_pfe_pic_context_op(x.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	c = -1;
	KT_EXPECT_EQ(pic_vector_ce16xt1e1.ifd_op(x.ifd, ALLOC_CHANNEL, nullptr, &c), 0);
	KT_EXPECT_EQ(c, 2);
	KT_EXPECT_EQ(e.ctx()->roots[15].chanstr[0], 0x04);
	KT_EXPECT_EQ(pic_vector_ce16xt1e1.ifd_op(x.ifd, ADD_SCHEDULER, nullptr, &c), EINVAL);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(x.ifd, DEL_ROOTIFD, nullptr, nullptr), 0);
	// A device of a card without context: the cecoc12 op clears the
	// answer, the ce16xt1e1 op leaves it.
	card g(600, 9, 0);
	dev y(g.p, "ce1-9/0/0");
	int32_t v = 77;
	KT_EXPECT_EQ(pic_vector_ce16xt1e1.ifd_op(y.ifd, ALLOC_CHANNEL, nullptr, &v), ENOENT);
	KT_EXPECT_EQ(v, 77);
	KT_EXPECT_EQ(pic_vector_cecoc12.ifd_op(y.ifd, ALLOC_CHANNEL, nullptr, &v), ENOENT);
	KT_EXPECT_EQ(v, 0);
}

// The queue budget of a kpic card: with Q queues a unit, 4096 must hold Q
// for every device on the card, Q for every unit with its own scheduler
// and one for every device; a new channel or unit past it is refused.
KTEST(PicChan, KpicCardsKeepToTheirQueueBudget)
{
	card k(534, 10, 0, 8);
	KT_ASSERT_EQ(k.err, 0);
	dev a(k.p, "t1-10/0/0"), b(k.p, "t1-10/0/1");
	card other(534, 11, 0, 8);
	dev elsewhere(other.p, "t1-11/0/0");
	k.p->ifd_attr = 8;
	KT_ASSERT_EQ(pic_pfe_pic_context_op(a.ifd, ADD_ROOTIFD, nullptr, nullptr), 0);
	KT_ASSERT_EQ(if_pfe_alloc_ifc(a.ifd, 0, nullptr), 0);
	KT_ASSERT_EQ(if_pfe_alloc_ifc(elsewhere.ifd, 0, nullptr), 0);
	uint16_t units = 509, many = 4000;
	if_pfe_ifc_of(a.ifd)->sched = &units;
	if_pfe_ifc_of(elsewhere.ifd)->sched = &many;   // another card's units do not count
	// 8 x 509 + 8 x 2 + 2 = 4090
	KT_EXPECT_EQ(pic_pfe_kpic_check_queues_exceeded(k.p, a.ifd), 0);
	KT_EXPECT_EQ(pic_vector_kpic.ifl_op(a.ifd, IOCTL_CHAN_ADD, nullptr, nullptr), PIC_OP_NOT_HANDLED);
	int32_t c = -1;
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(a.ifd, ALLOC_CHANNEL, nullptr, &c), 0);
	units = 510;   // 4098
	KT_EXPECT_EQ(pic_pfe_kpic_check_queues_exceeded(k.p, a.ifd), ENOSPC);
	KT_EXPECT_EQ(pic_vector_kpic.ifl_op(a.ifd, IOCTL_CHAN_ADD, nullptr, nullptr), ENOSPC);
	KT_EXPECT_EQ(pic_vector_kpic.ifl_op(a.ifd, IOCTL_CHAN_DEL, nullptr, nullptr), PIC_OP_NOT_HANDLED);
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(a.ifd, ALLOC_CHANNEL, nullptr, &c), ENOSPC);
	KT_EXPECT_EQ(k.ctx()->roots[0].chan_used, 1);   // nothing taken
	KT_EXPECT_EQ(pic_pfe_kpic_check_queues_exceeded(nullptr, a.ifd), 0);
	if_pfe_ifc_of(a.ifd)->sched = nullptr;
	if_pfe_ifc_of(elsewhere.ifd)->sched = nullptr;
	KT_EXPECT_EQ(pic_pfe_kpic_check_queues_exceeded(k.p, a.ifd), 0);
	(void)pic_pfe_pic_context_op(a.ifd, DEL_ROOTIFD, nullptr, nullptr);
}

namespace {

constexpr uint16_t CHAN_PORTTYPE = 18;

// A channel device of the card, placed under parent (0: a root).
struct chan_dev {
	struct ifd_t *ifd;
	uint8_t cookie[3] = {0xff, 0xff, 0xff};
	int err;
	chan_dev(const card &k, const char *name, uint16_t parent, uint16_t porttype = CHAN_PORTTYPE)
	{
		ifd = iftest::new_ifd(name, porttype, (uint8_t)k.fpc);
		ifd->ifd_media.ifm_pic_slot = (uint8_t)k.pic;
		err = if_pfe_ifh_setup(ifd, cookie, parent);
		if (err == 0)
			KT_EXPECT_EQ(ifd_attach(ifd), 0);
	}
};

} // namespace

// A channel device takes the lowest free channel and device index of its
// root controller and carries the channel in its cookie; a bad port type
// or a missing parent allocates nothing; a failed index gives the channel
// back. A deleted device's channel is held until the engines are told:
// invalidated it still counts as used, cleared it is handed out again.
KTEST(PicChan, ChannelDevicesTakeTheirNumbersFromTheRootController)
{
	card k(534, 2, 0, 8);
	KT_ASSERT_EQ(k.err, 0);
	const uint32_t maxifd = 3;
	KT_ASSERT_EQ(attrib_port_store(534, CHAN_PORTTYPE, 5, sizeof(maxifd), &maxifd), 0);
	struct ifd_t *root = iftest::new_ifd("coc3-2/0/0", CHAN_PORTTYPE, 2);
	KT_ASSERT_EQ(ifd_attach(root), 0);
	ifd_attach_to_pic(k.p, root);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(root, ADD_ROOTIFD, nullptr, nullptr), 0);
	struct pic_root_ifd &r = k.ctx()->roots[0];

	chan_dev a(k, "t1-2/0/0:1", root->ifd_index), b(k, "t1-2/0/0:2", root->ifd_index);
	KT_ASSERT_EQ(a.err, 0);
	KT_ASSERT_EQ(b.err, 0);
	KT_EXPECT_TRUE(a.ifd->ifd_parent == root);
	KT_EXPECT_EQ(a.ifd->ifd_level, 1);
	KT_EXPECT_EQ(a.ifd->ifd_chan, 0);
	KT_EXPECT_EQ(b.ifd->ifd_chan, 1);
	KT_EXPECT_EQ(b.ifd->ifd_index_in_ctlr, 1);
	const uint8_t cookie_b[3] = {0x00, 0x40, 0x04};
	KT_EXPECT_EQ(memcmp(b.cookie, cookie_b, 3), 0);
	KT_EXPECT_EQ(r.chan_used, 2);
	KT_EXPECT_EQ(r.ifd_used, 2);

	// Refused before anything is taken.
	chan_dev bad_type(k, "t1-2/0/0:3", root->ifd_index, 50);
	KT_EXPECT_EQ(bad_type.err, EINVAL);
	chan_dev orphan(k, "t1-2/0/0:4", 999);
	KT_EXPECT_EQ(orphan.err, EINVAL);
	KT_EXPECT_EQ(r.chan_used, 2);
	KT_EXPECT_EQ(r.ifd_used, 2);

	// The third index is the port's last; the fourth device's channel goes
	// back when its index cannot be had.
	chan_dev c(k, "t1-2/0/0:5", root->ifd_index);
	KT_ASSERT_EQ(c.err, 0);
	chan_dev d(k, "t1-2/0/0:6", root->ifd_index);
	KT_EXPECT_NE(d.err, 0);
	KT_EXPECT_EQ(r.chan_used, 3);
	KT_EXPECT_EQ(r.ifd_used, 3);

	// Release in two steps.
	int32_t chan = -1, index = -1;
	uint16_t root_idx = 0;
	KT_ASSERT_EQ(if_pfe_ctlr_chan_invalidate(a.ifd, &chan, &index, &root_idx), 0);
	KT_EXPECT_EQ(chan, 0);
	KT_EXPECT_EQ(index, 0);
	KT_EXPECT_EQ(root_idx, root->ifd_index);
	KT_EXPECT_EQ(r.chan_used, 2);
	int32_t next = -1;
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, ALLOC_CHANNEL, nullptr, &next), 0);
	KT_EXPECT_EQ(next, 3);   // channel 0 is not handed out before its clear
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, FREE_CHANNEL, nullptr, &next), 0);
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, INVALID_CHANNEL, nullptr, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_ctlr_chan_clear_bit(root, 8, index), EINVAL);   // beyond the card's channels
	KT_EXPECT_EQ(if_pfe_ctlr_chan_clear_bit(root, chan, index), 0);
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, ALLOC_CHANNEL, nullptr, &next), 0);
	KT_EXPECT_EQ(next, 0);
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, FREE_CHANNEL, nullptr, &next), 0);
	KT_EXPECT_EQ(pic_vector_kpic.ifd_op(root, INVALID_CHANNEL, nullptr, nullptr), 0);
	a.ifd->ifd_chan_held = 0;

	// A device's delete gives its numbers back once its record goes.
	ifd_detach(b.ifd);
	chan_dev e(k, "t1-2/0/0:7", root->ifd_index);
	KT_ASSERT_EQ(e.err, 0);
	KT_EXPECT_EQ(e.ifd->ifd_chan, 0);
	chan_dev f(k, "t1-2/0/0:8", root->ifd_index);
	KT_ASSERT_EQ(f.err, 0);
	KT_EXPECT_EQ(f.ifd->ifd_chan, 1);
	// An unscheduled device's units go to the engines by its channel.
	struct ifl_t *unit = iftest::new_ifl(0);
	unit->ifl_dev = c.ifd;
	KT_EXPECT_EQ(if_get_dlcivlan_l1index(unit), (uint32_t)c.ifd->ifd_chan);
	KT_EXPECT_EQ(c.ifd->ifd_chan, 2);
	free(unit, M_TEMP);
	for (struct ifd_t *x : {a.ifd, c.ifd, e.ifd, f.ifd})
		ifd_detach(x);
	KT_EXPECT_EQ(r.chan_used, 0);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(root, DEL_ROOTIFD, nullptr, nullptr), 0);
	ifd_detach_from_pic(k.p, true);
	ifd_detach(root);
}

namespace {

constexpr uint16_t SCHED_CARD = 675;
constexpr uint32_t PER_GROUP = 16, GROUP_CHANS = 64;   // four groups

// The store counts references: a value is replaced by dropping every
// reference first.
void pic_attr(uint32_t kind, uint32_t w, bool keep = true)
{
	while (attrib_pic_delete(SCHED_CARD, kind) == 0)
		;
	if (keep)
		(void)attrib_pic_store(SCHED_CARD, kind, sizeof(w), &w);
}

void port_attr(uint32_t kind, uint32_t w, bool keep = true, uint16_t porttype = PORTTYPE)
{
	while (attrib_port_delete(SCHED_CARD, porttype, kind) == 0)
		;
	if (keep)
		(void)attrib_port_store(SCHED_CARD, porttype, kind, sizeof(w), &w);
}

// A card whose channels go in groups of 16, its ports taking 64 queued
// channels, and a per-unit scheduler the card says it supports.
struct sched_card : card {
	sched_card(uint16_t fpc, uint32_t generic = 0x2)
	    : card(SCHED_CARD, fpc, 0, (PER_GROUP << 16) | GROUP_CHANS)
	{
		pic_attr(9, (PER_GROUP << 16) | GROUP_CHANS);
		port_attr(11, GROUP_CHANS);
		pic_attr(ATTRIB_PIC_GENERIC, generic);
	}
	~sched_card()
	{
		for (uint32_t kind : { 1u, 9u, ATTRIB_PIC_GENERIC })
			pic_attr(kind, 0, false);
		port_attr(11, 0, false);
		port_attr(12, 0, false);
	}
	const uint16_t *groups() const { return ctx()->grpstr; }
};

// A Frame Relay device with its scheduler turned on, as the device change
// does it.
struct sched_dev : dev {
	sched_dev(struct pic *card, const char *name)
	    : dev(card, name)
	{
		ifd->ifd_media.ifm_link = 5;
		KT_EXPECT_EQ(if_pfe_dlci_ifd_init(ifd), 0);
		ifd->ifd_pfe->media_cfg.linkflags = 0x10;
		KT_EXPECT_EQ(if_pfe_change_scheduler(ifd, 0x10, 1), 0);
	}
	struct if_pfe_sched *s() const { return if_pfe_ifc_of(ifd)->qsched; }
	uint32_t add()
	{
		uint32_t ch = 0;
		KT_EXPECT_EQ(if_pfe_chan_op(ifd, IFC_MAP, &ch), 0);
		return ch;
	}
	int op(int kind, uint32_t ch) { return if_pfe_chan_op(ifd, kind, &ch); }
};

} // namespace

// The limits come from the channel attribute: groups of its size, 48
// without it, one on a card without groups.
KTEST(ChanSched, GroupLimitsFollowTheChannelAttribute)
{
	{
		sched_card k(2);
		dev d(k.p, "t1-2/0/0");
		KT_EXPECT_EQ(if_pfe_channel_per_group(d.ifd), PER_GROUP);
		KT_EXPECT_EQ(if_pfe_max_channel_groups(d.ifd), GROUP_CHANS / PER_GROUP);
	}
	{
		sched_card k(2, 0x20);
		dev d(k.p, "t1-2/0/0");
		KT_EXPECT_EQ(if_pfe_max_channel_groups(d.ifd), 1u);
		KT_EXPECT_EQ(if_pfe_get_global_index(d.ifd, 37), 37u);
	}
	sched_card k(2);
	pic_attr(9, GROUP_CHANS);   // no channels per group
	dev d(k.p, "t1-2/0/0");
	KT_EXPECT_EQ(if_pfe_channel_per_group(d.ifd), 1u);
	KT_EXPECT_EQ(if_pfe_max_channel_groups(d.ifd), 48u);
	uint32_t ch = 0;
	KT_EXPECT_EQ(if_pfe_chan_op(d.ifd, IFC_MAP, &ch), EINVAL);
	pic_attr(9, 0, false);
	KT_EXPECT_EQ(if_pfe_max_channel_groups(d.ifd), 48u);
}

// Turning the scheduler on takes the device's own channel in the card's
// first free group; each new group of channels takes the next free group
// of the card, shared by every device on it; the global index and the
// rewrite word follow the group.
KTEST(ChanSched, ChannelsFillTheCardsGroups)
{
	sched_card k(2);
	sched_dev a(k.p, "t1-2/0/0");
	KT_ASSERT_TRUE(a.s() != nullptr);
	KT_EXPECT_EQ(a.s()->ngroups, 4);
	KT_EXPECT_EQ(a.s()->bits, GROUP_CHANS + 1);
	KT_EXPECT_EQ(a.s()->groups[0].global, 0);
	KT_EXPECT_EQ(a.s()->chcount, 1);
	KT_EXPECT_EQ(a.ifd->ifd_pfe->chan_cookie[2], 4);
	for (uint32_t i = 1; i < PER_GROUP; i++)
		KT_EXPECT_EQ(a.add(), i);
	KT_EXPECT_EQ(a.s()->groups[1].global, IF_PFE_GRP_NONE);

	sched_dev b(k.p, "t1-2/0/1");
	KT_EXPECT_EQ(b.s()->groups[0].global, 1);
	// The cookie carries the global index of b's first channel: group 1.
	KT_EXPECT_EQ(be16dec(b.ifd->ifd_pfe->chan_cookie), (uint16_t)(PER_GROUP << 6));
	KT_EXPECT_EQ(a.add(), PER_GROUP);
	KT_EXPECT_EQ(a.s()->groups[1].global, 2);
	KT_EXPECT_EQ(if_pfe_get_global_index(a.ifd, PER_GROUP + 3), 2 * PER_GROUP + 3);
	KT_EXPECT_EQ(if_pfe_get_global_index(b.ifd, 0), PER_GROUP);
	KT_EXPECT_EQ(k.ctx()->grp_chans, (int32_t)(3 * PER_GROUP));
	KT_ASSERT_TRUE(k.groups() != nullptr);
	KT_EXPECT_EQ(k.groups()[0], 0xFFFF);
	KT_EXPECT_EQ(k.groups()[2], 0xFFFF);
	KT_EXPECT_EQ(k.groups()[3], 0);
	uint8_t g = 0;
	KT_EXPECT_EQ(if_pfe_get_sched_grp_num(a.ifd, PER_GROUP, &g), 0);
	KT_EXPECT_EQ(g, 2);
	KT_EXPECT_EQ(if_pfe_get_sched_grp_num(a.ifd, PER_GROUP + 1, &g), ENOENT);

	// Group 3 of the card is the last: a's third group takes it, its
	// fourth finds none and gives its channel back.
	for (uint32_t i = PER_GROUP + 1; i < 3 * PER_GROUP; i++)
		KT_EXPECT_EQ(a.add(), i);
	KT_EXPECT_EQ(a.s()->groups[2].global, 3);
	uint32_t ch = 0;
	KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), ENOSPC);
	KT_EXPECT_EQ(a.s()->chcount, 3 * PER_GROUP);
	KT_EXPECT_EQ(if_pfe_get_set_bits_count(a.s()->bitmap, a.s()->bits), 3 * PER_GROUP);

	// The rewrite word of a Frame Relay unit that needs the cookie.
	const uint32_t range[2] = { 0x4, 1023 };
	pic_attr(1, 0, false);
	(void)attrib_pic_store(SCHED_CARD, 1, sizeof(range), range);
	struct ifl_t unit = {};
	unit.ifl_dev = a.ifd;
	unit.ifl_channel = PER_GROUP + 1;
	KT_EXPECT_EQ(if_pfe_need_cookie_fr(&unit), 1);
	uint32_t w = if_pfe_getrewrite(&unit, 1);
	KT_EXPECT_EQ(be32dec(&w), ((2 * PER_GROUP + 1) << 22) | 0x180000u);
	pic_attr(1, 0, false);
	KT_EXPECT_EQ(if_pfe_need_cookie_fr(&unit), 0);
	w = if_pfe_getrewrite(&unit, 0);
	KT_EXPECT_EQ(be32dec(&w), (uint32_t)a.ifd->ifd_chan << 22);
}

// A released channel keeps its bit until it is cleared, so it is not
// handed out again; the card's group goes back only with the last bit of
// the group, not with one of two.
KTEST(ChanSched, GroupsGoBackWithTheirLastChannel)
{
	sched_card k(2);
	sched_dev a(k.p, "t1-2/0/0");
	for (uint32_t i = 1; i <= PER_GROUP + 1; i++)
		(void)a.add();
	KT_EXPECT_EQ(a.s()->groups[1].global, 1);
	KT_EXPECT_EQ(a.s()->groups[1].chans, 2);

	KT_EXPECT_EQ(a.op(IFC_RELEASE, PER_GROUP), 0);
	KT_EXPECT_EQ(a.s()->groups[1].chans, 1);
	KT_EXPECT_EQ(a.add(), PER_GROUP + 2);
	KT_EXPECT_EQ(a.op(IFC_CLEAR, PER_GROUP), 0);
	KT_EXPECT_EQ(a.s()->groups[1].global, 1);
	KT_EXPECT_EQ(k.groups()[1], 0xFFFF);
	KT_EXPECT_EQ(a.op(IFC_CLEAR, PER_GROUP), ENOENT);

	for (uint32_t ch : { PER_GROUP + 1, PER_GROUP + 2 }) {
		KT_EXPECT_EQ(a.op(IFC_RELEASE, ch), 0);
		KT_EXPECT_EQ(a.op(IFC_CLEAR, ch), 0);
	}
	KT_EXPECT_EQ(a.s()->groups[1].global, IF_PFE_GRP_NONE);
	KT_EXPECT_EQ(k.groups()[1], 0);
	KT_EXPECT_EQ(k.ctx()->grp_chans, (int32_t)PER_GROUP);
	// The next channel of that group takes the lowest free group again.
	KT_EXPECT_EQ(a.add(), PER_GROUP);
	KT_EXPECT_EQ(a.s()->groups[1].global, 1);

	const struct {
		int kind;
		uint32_t ch;
		int err;
	} bad[] = {
		{ IFC_RELEASE, GROUP_CHANS + 1, EINVAL }, { IFC_CLEAR, 5 * PER_GROUP, EINVAL },
		{ IFC_RELEASE, 3 * PER_GROUP, ENOENT }, { 7, 0, 0 },
	};
	for (const auto &c : bad)
		KT_EXPECT_EQ(a.op(c.kind, c.ch), c.err);
}

// Turning the scheduler off: with value 0 DLCI 0's channel goes from the
// counts and its group from the card once nobody can still use it; a
// device without a scheduler has no groups to give.
KTEST(ChanSched, SchedulerOffReleasesDlciZero)
{
	sched_card k(2);
	{
		sched_dev a(k.p, "t1-2/0/0");
		KT_EXPECT_EQ(k.groups()[0], 0xFFFF);
		KT_EXPECT_EQ(if_pfe_change_scheduler(a.ifd, 0, 0), 0);
		KT_EXPECT_TRUE(a.s() == nullptr);
		KT_EXPECT_EQ(k.groups()[0], 0);
		KT_EXPECT_EQ(k.ctx()->grp_chans, 0);
		uint32_t ch = 0;
		KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), EINVAL);
	}
	{
		// Value 1 (the device's delete) leaves DLCI 0 to the release of
		// the device's groups.
		sched_dev a(k.p, "t1-2/0/0");
		(void)a.add();
		uint8_t groups[4];
		if_pfe_ctlr_sched_chans_invalidate(a.ifd, groups);
		KT_EXPECT_EQ(groups[0], 0);
		KT_EXPECT_EQ(groups[1], IF_PFE_GRP_NONE);
		KT_EXPECT_EQ(k.ctx()->grp_chans, 0);
		KT_EXPECT_EQ(if_pfe_change_scheduler(a.ifd, 0, 1), 0);
		KT_EXPECT_EQ(k.groups()[0], 0xFFFF);
		KT_EXPECT_EQ(if_pfe_ctlr_sched_chans_clear(a.ifd, groups, sizeof(groups)), 0);
		KT_EXPECT_EQ(k.groups()[0], 0);
	}
}

// Only a Frame Relay device takes a per-unit scheduler, only where the
// port may have one; without a channel context there is nothing to do.
KTEST(ChanSched, SchedulerChangeRefusals)
{
	sched_card k(2, 0);
	dev d(k.p, "t1-2/0/0");
	KT_EXPECT_EQ(if_pfe_change_scheduler(d.ifd, 0, 0), 0);   // no context yet
	d.ifd->ifd_media.ifm_link = 5;
	KT_ASSERT_EQ(if_pfe_dlci_ifd_init(d.ifd), 0);
	port_attr(12, 0);
	if (!if_pfe_check_scheduler_legal(d.ifd))
		KT_EXPECT_EQ(if_pfe_change_scheduler(d.ifd, 0x10, 0), EINVAL);
	KT_EXPECT_EQ(if_pfe_change_scheduler(d.ifd, 0x400, 0), EINVAL);
	KT_EXPECT_EQ(if_pfe_change_scheduler(d.ifd, 0x4000, 0), EINVAL);
	pic_attr(ATTRIB_PIC_GENERIC, 0x2);
	d.ifd->ifd_media.ifm_link = 4;   // PPP
	KT_EXPECT_EQ(if_pfe_change_scheduler(d.ifd, 0x10, 0), EINVAL);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched == nullptr);
	d.ifd->ifd_media.ifm_link = 5;
	uint32_t ch = 0;
	KT_EXPECT_EQ(if_pfe_scheduler_op(d.ifd, ADD_SCHEDULER, 0, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_scheduler_op(d.ifd, ADD_SCHEDULER, 0, &ch), 0);
	KT_EXPECT_EQ(ch, 0u);
	KT_EXPECT_EQ(if_pfe_scheduler_op(d.ifd, DEL_SCHEDULER, 1, nullptr), 0);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched == nullptr);
}

// The replica takes the master's channel and group from the request it
// serves, and refuses (telling the master) a channel or group it has used.
KTEST(ChanSched, ReplicaTakesTheMastersChoices)
{
	sched_card k(2);
	sched_dev a(k.p, "t1-2/0/0");
	routecb_t cb = {};
	struct if_pfe_qifl_addi6 addi = { 2 * PER_GROUP + 5, 3 };
	cb.rtcb_type = 6;
	cb.rtcb_addi = &addi;
	cb.rtcb_addi_valid = 1;
	routecb_t *saved = current_rtcb;
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	current_rtcb = &cb;
	uint32_t ch = 0;
	KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), 0);
	KT_EXPECT_EQ(ch, 2 * PER_GROUP + 5);
	KT_EXPECT_EQ(a.s()->groups[2].global, 3);
	KT_EXPECT_EQ(if_pfe_get_global_index(a.ifd, ch), 3 * PER_GROUP + 5);
	// The same channel again, then a new channel of that group with
	// another group, then a group the card has given away.
	KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), EEXIST);
	addi = { 2 * PER_GROUP + 6, 1 };
	KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), EEXIST);
	addi = { 3 * PER_GROUP, 0 };
	KT_EXPECT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), EEXIST);
	KT_EXPECT_EQ(a.s()->chcount, 2);
	// Without valid choices the replica reads 0.
	cb.rtcb_addi_valid = 0;
	uint8_t g = 9;
	if_pfe_queued_ifl_rep_info(&ch, &g);
	KT_EXPECT_EQ(ch, 0u);
	KT_EXPECT_EQ(g, 0);
	current_rtcb = nullptr;
	if_pfe_queued_ifl_rep_info(&ch, &g);
	KT_EXPECT_EQ(g, IF_PFE_GRP_NONE);
	current_rtcb = saved;
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
}

// The device change of a Frame Relay device turns its scheduler on and off
// with linkflags bit 0x10: on, the scheduler is sized by the queued limit
// and the device's own channel takes a group; off, DLCI 0's group goes
// back; a refused change keeps the old linkflags.
KTEST(ChanSched, DeviceChangeTurnsTheSchedulerOnAndOff)
{
	sched_card k(2);
	dev d(k.p, "t1-2/0/0");
	auto change = [&](uint8_t link, uint16_t lf) {
		struct ifd_media_blk m = {};
		m.link = link;
		m.linkflags = lf;
		struct ifd_attrs attrs = {};
		attrs.blk = &m;
		struct ifd_req req = {};
		req.attrs = &attrs;
		req.dev_flags = d.ifd->ifd_flags;
		return if_pfe_ifdconfig_change(d.ifd, 2, &req);
	};
	KT_ASSERT_EQ(change(5, 0), 0);
	KT_ASSERT_TRUE(if_pfe_ifc_of(d.ifd) != nullptr);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched == nullptr);
	KT_ASSERT_EQ(change(5, 0x10), 0);
	const struct if_pfe_sched *s = if_pfe_ifc_of(d.ifd)->qsched;
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(s->bits, GROUP_CHANS + 1);
	KT_EXPECT_EQ(s->groups[0].global, 0);
	KT_EXPECT_EQ(k.groups()[0], 0xFFFF);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->media_cfg.linkflags, 0x10);
	// A unit's channel holds the scheduler until it goes.
	uint32_t ch = 0;
	KT_ASSERT_EQ(if_pfe_chan_op(d.ifd, IFC_MAP, &ch), 0);
	KT_EXPECT_EQ(change(5, 0), 1);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched != nullptr);
	KT_EXPECT_EQ(if_pfe_chan_op(d.ifd, IFC_RELEASE, &ch), 0);
	KT_EXPECT_EQ(if_pfe_chan_op(d.ifd, IFC_CLEAR, &ch), 0);
	KT_ASSERT_EQ(change(5, 0), 0);
	KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched == nullptr);
	KT_EXPECT_EQ(k.groups()[0], 0);
	// A card that cannot schedule refuses the change and keeps the flags.
	pic_attr(ATTRIB_PIC_GENERIC, 0);
	port_attr(12, 0);
	if (!if_pfe_check_scheduler_legal(d.ifd)) {
		KT_EXPECT_EQ(change(5, 0x10), EINVAL);
		KT_EXPECT_EQ(d.ifd->ifd_pfe->media_cfg.linkflags, 0);
		KT_EXPECT_TRUE(if_pfe_ifc_of(d.ifd)->qsched == nullptr);
	}
}

// A deleted channel device's scheduler goes with its ifstate detach, and
// the card's groups it held only when the record is freed.
KTEST(ChanSched, ADeletedChannelDeviceGivesItsGroupsBackWithItsRecord)
{
	sched_card k(2);
	for (const auto &a : { std::pair<uint32_t, uint32_t>{ 5, 3 }, { 10, 8 }, { 11, GROUP_CHANS } })
		port_attr(a.first, a.second, true, CHAN_PORTTYPE);
	struct ifd_t *root = iftest::new_ifd("coc3-2/0/0", CHAN_PORTTYPE, 2);
	KT_ASSERT_EQ(ifd_attach(root), 0);
	ifd_attach_to_pic(k.p, root);
	KT_ASSERT_EQ(pic_pfe_pic_context_op(root, ADD_ROOTIFD, nullptr, nullptr), 0);
	chan_dev a(k, "t1-2/0/0:1", root->ifd_index);
	KT_ASSERT_EQ(a.err, 0);
	if_pfe_ifd_attach(a.ifd, &no_tlv_driver);
	ifd_attach_to_pic(k.p, a.ifd);
	a.ifd->ifd_media.ifm_link = 5;
	KT_ASSERT_EQ(if_pfe_dlci_ifd_init(a.ifd), 0);
	a.ifd->ifd_pfe->media_cfg.linkflags = 0x10;
	KT_ASSERT_EQ(if_pfe_change_scheduler(a.ifd, 0x10, 1), 0);
	uint32_t ch = 0;
	KT_ASSERT_EQ(if_pfe_chan_op(a.ifd, IFC_MAP, &ch), 0);
	KT_EXPECT_EQ(k.groups()[0], 0xFFFF);
	// The groups a detach collects; the release gives them back.
	uint8_t held[4];
	if_pfe_ctlr_sched_chans_invalidate(a.ifd, held);
	KT_EXPECT_EQ(held[0], 0);
	KT_EXPECT_EQ(held[1], IF_PFE_GRP_NONE);
	k.ctx()->grp_chans = PER_GROUP;   // as it was before the look

	ifd_detach(a.ifd);
	KT_EXPECT_EQ(k.groups()[0], 0);
	KT_EXPECT_EQ(k.ctx()->grp_chans, 0);
	for (uint32_t kind : { 5u, 10u, 11u })
		port_attr(kind, 0, false, CHAN_PORTTYPE);
	KT_EXPECT_EQ(pic_pfe_pic_context_op(root, DEL_ROOTIFD, nullptr, nullptr), 0);
	ifd_detach_from_pic(k.p, true);
	ifd_detach(root);
}

namespace {

struct obj_entries {
	const iftlv_type_id_idx_idl_rec *e[4] = {};
	uint32_t count[4] = {}, lists = 0;
	explicit obj_entries(const kt_info_reply &r)
	{
		for (uint32_t i = 0; i < r.n && lists < 4; i++)
			if (r.items[i].sel == IF_INFO_OBJ_INDEX) {
				e[lists] = r.items[i].u.iftlv_type_id_idx_seq.entries.ptr.get();
				count[lists++] = r.items[i].u.iftlv_type_id_idx_seq.entries.count;
			}
	}
	bool has(uint32_t type, uint32_t id, uint32_t value) const
	{
		for (uint32_t l = 0; l < lists; l++)
			for (uint32_t i = 0; i < count[l]; i++)
				if (e[l][i].type == type && e[l][i].id == id && e[l][i].index == value)
					return true;
		return false;
	}
};

// Replies are large: kept off the test thread's stack, one a use.
kt_info_reply &fresh_reply(unsigned i)
{
	static kt_info_reply replies[5];
	kt_info_reply &r = replies[i];
	r.n = 0;
	r.used = 0;
	r.max_items = kt_info_reply::MAX;
	return r;
}

bool logged_since(u_int seq, const char *text)
{
	static char buf[8192];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

} // namespace

// The master writes its choices into the encoded messages the backup
// routing engine reads: a scheduled device's group, a DLCI unit's channel,
// its unit channel and that channel's group; a device without a scheduler
// writes none (a controller says why when traced), nor does a delete.
KTEST(ChanSched, EncodedInformationCarriesTheChoices)
{
	sched_card k(2);
	sched_dev a(k.p, "t1-2/0/0"), b(k.p, "t1-2/0/1");
	KT_EXPECT_TRUE(a.ifd->ifd_iflitems == if_pfe_dlci_chan_linfo);
	{
		kt_info_reply &r = fresh_reply(0);
		struct iff_info_builder bld = r.builder();
		KT_EXPECT_EQ(if_pfe_ctlr_rep_info(b.ifd, &bld), 0);
		obj_entries o(r);
		KT_EXPECT_EQ(o.lists, 1u);
		KT_EXPECT_TRUE(o.has(8, 0, 1));   // b's DLCI 0 took the card's second group
	}

	// A DLCI unit whose unit channel lies in a's second group (card group 2).
	for (uint32_t i = 1; i <= PER_GROUP; i++)
		(void)a.add();
	a.ifd->ifd_iflconfig = fr_iflconfig;
	struct fr_ifl u = {};
	u.ifl.ifl_dev = a.ifd;
	u.ifl.ifl_index = 77;
	u.ifl.ifl_channel = PER_GROUP;
	struct dlci_node *node = nullptr;
	KT_ASSERT_EQ(fr_dlci_add(&u.ifl, &node, 0x04410000), 0);   // DLCI 20
	KT_ASSERT_TRUE(node != nullptr);
	u.fr_dlci = 0x04410000;
	{
		kt_info_reply &r = fresh_reply(1);
		struct iff_info_builder bld = r.builder();
		KT_EXPECT_EQ(a.ifd->ifd_iflitems(1, &u.ifl, &bld), 0);
		obj_entries o(r);
		KT_EXPECT_TRUE(o.has(4, 2, node->dn_chan));
		KT_EXPECT_TRUE(o.has(4, 0, PER_GROUP));
		KT_EXPECT_TRUE(o.has(4, 1, 2));
		KT_EXPECT_TRUE(r.find(IFLITEM_LINK_DOWN_REASON) != nullptr);   // the download's own items first
	}
	{
		kt_info_reply &r = fresh_reply(2);
		struct iff_info_builder bld = r.builder();
		KT_EXPECT_EQ(a.ifd->ifd_iflitems(3, &u.ifl, &bld), 0);
		KT_EXPECT_EQ(obj_entries(r).lists, 0u);
	}
	// b's scheduler off: no group to tell.
	(void)fr_dlci_delete(&u.ifl, 0x04410000);
	KT_EXPECT_EQ(if_pfe_change_scheduler(b.ifd, 0, 0), 0);
	b.ifd->ifd_pfe->media_cfg.linkflags = 0;   // as the device change leaves it
	{
		kt_info_reply &r = fresh_reply(3);
		struct iff_info_builder bld = r.builder();
		KT_EXPECT_EQ(if_pfe_ctlr_rep_info(b.ifd, &bld), 0);
		KT_EXPECT_EQ(obj_entries(r).lists, 0u);
	}
	const int was = if_pfe_ctlr_trace_enabled;
	if_pfe_ctlr_trace_enabled = 1;
	const int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	const u_int seq = msgbufp->write_seq;
	b.ifd->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	kt_info_reply &r = fresh_reply(4);
	struct iff_info_builder bld = r.builder();
	KT_EXPECT_EQ(if_pfe_ctlr_rep_info(b.ifd, &bld), 0);
	KT_EXPECT_EQ(r.n, 0u);
	KT_EXPECT_TRUE(logged_since(seq, "if_pfe_ctlr_rep_info ifd(t1-2/0/1) invalid grp."));
	if_pfe_ctlr_trace_enabled = was;
	kt_klog_close(fd);
	b.ifd->ifd_media.ifm_link = 5;
}
