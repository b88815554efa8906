// The card rewrite header of host packets (device and unit modes, the room
// in front of the first buffer) and the forwarding-engine tag copied into
// TTP data.
#include "sys/net/if/if.h"
#include "sys/netpfe/pic/wpic_rewrite.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// The data pointer moves forward by room, leaving exactly that many free bytes in front of the
// payload. The 0xab fill lets a test see where the payload starts once a header sits before it.
// The caller owns the buffer.
struct mbuf *packet(int len, int room)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data += room;
	m->m_len = len;
	m->m_pkthdr.len = len;
	memset(mtod(m, uint8_t *), 0xab, len);
	return m;
}

} // namespace

KTEST(WpicRewrite, HeadersNameTheDeviceOrTheUnit)
{
	mtx_lock(&Giant);
	struct ifd_t *dev = iftest::new_ifd("so-0/0/1", 18);
	dev->ifd_media.ifm_link = 5;
	struct ifl_t *unit = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifd_attach(dev), 0);
	KT_ASSERT_EQ(ifl_attach(dev, unit, 0, 0), 0);
	struct {
		const char *what;
		struct ifl_t *ifl;
		int device_mode;
		uint8_t flags;
	} cases[] = {
		{ "device mode: the device and its first unit", nullptr, 1, 0x60 },
		{ "a unit outside device mode", unit, 0, 0 },
	};
	// The first case passes no unit yet expects the unit's index in the header, so the index has
	// to be found through the device. That is why unit 0 is attached before the loop.
	for (auto &c : cases) {
		struct mbuf *m = packet(40, 64);
		KT_ASSERT_EQ(wpic_append_rewrite_info(&m, c.ifl, dev, c.device_mode), 0);
		KT_ASSERT_TRUE(m != nullptr);
		const uint8_t *h = mtod(m, const uint8_t *);
		KT_EXPECT_EQ(m->m_pkthdr.len, 56);
		KT_EXPECT_EQ(h[2], c.flags);
		KT_EXPECT_EQ(be16dec(h + 8), dev->ifd_index);
		// The 32-bit unit index is split with its low half first: 0x12345 would give 0x2345 at
		// offset 10 and 1 at offset 12.
		KT_EXPECT_EQ(be16dec(h + 10), (uint16_t)unit->ifl_index);
		KT_EXPECT_EQ(be16dec(h + 12), (uint16_t)(unit->ifl_index >> 16));
		KT_EXPECT_EQ(h[16], 0xab);
		m_freem(m);
	}
	// Outside device mode a unit is needed: the packet is released.
	struct mbuf *m = packet(40, 64);
	KT_EXPECT_EQ(wpic_append_rewrite_info(&m, nullptr, dev, 0), EINVAL);
	// The caller's pointer is cleared on failure, so there is no m_freem here as there is in the
	// loop.
	KT_EXPECT_TRUE(m == nullptr);
	mtx_unlock(&Giant);
}

KTEST(WpicRewrite, RoomInFrontIsUsedElseABufferIsPrepended)
{
	mtx_lock(&Giant);
	struct ifd_t *dev = iftest::new_ifd("ge-0/0/9");
	struct ifl_t *unit = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifd_attach(dev), 0);
	KT_ASSERT_EQ(ifl_attach(dev, unit, 0, 0), 0);
	// The header takes 16 bytes: an exact fit, one byte short, and no room at all.
	const int rooms[] = { 16, 15, 0 };
	for (int room : rooms) {
		struct mbuf *m = packet(32, room);
		struct mbuf *first = m;
		KT_ASSERT_EQ(wpic_append_rewrite_info(&m, unit, dev, 0), 0);
		KT_EXPECT_EQ(m == first, room >= 16);
		KT_EXPECT_EQ(m->m_pkthdr.len, 48);
		// Summing the chain checks that the buffer lengths agree with the packet header when the
		// 16 bytes sit in a buffer of their own.
		KT_EXPECT_EQ(m_length(m, nullptr), 48);
		m_freem(m);
	}
	mtx_unlock(&Giant);
}

KTEST(WpicRewrite, TagIsFoundConvertedCopiedAndDeleted)
{
	struct mbuf *m = packet(100, 64);
	// An arbitrary start value shows whether a lookup wrote the length.
	uint32_t len = 7;
	KT_EXPECT_TRUE(tkv_find_pfe_tag_in_mbuf(m, nullptr, &len) == nullptr);
	// A tag without the identifier is found, the length left alone.
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_METADATA, 48, M_WAITOK);
	auto *d = static_cast<struct tkv_pfe_tag *>(m_tag_data(t));
	bzero(d, 48);
	m_tag_prepend(m, t);
	KT_EXPECT_TRUE(tkv_find_pfe_tag_in_mbuf(m, nullptr, &len) == t);
	KT_EXPECT_EQ(len, 7u);
	d->id = TKV_PFE_TAG_ID;
	d->payload_len = 8;
	d->unconverted = 0x1234;
	d->in_ifl = 0x101;
	d->out_ifl = 0x202;
	d->l3 = 60;   // the IP length
	KT_EXPECT_TRUE(tkv_find_pfe_tag_in_mbuf(m, nullptr, &len) == t);
	KT_EXPECT_EQ(len, 48u);
	uint8_t out[64];
	memset(out, 0xee, sizeof(out));
	KT_EXPECT_EQ(tkv_copy_pfe_tag_to_ttp_data(m, out, t, 48, nullptr, 200, 12), 1);
	KT_EXPECT_EQ(be32dec(out), TKV_PFE_TAG_ID);
	KT_EXPECT_EQ(be16dec(out + 4), 8);
	// This field is read in host order, unlike its big-endian neighbours.
	KT_EXPECT_EQ(he16dec(out + 6), 0x1234);
	KT_EXPECT_EQ(be32dec(out + 8), 0x101u);
	KT_EXPECT_EQ(be32dec(out + 12), 0x202u);
	// With these inputs the offset is 80.
	KT_EXPECT_EQ(be32dec(out + 32), 200u - 48 - 60 - 12);   // the layer-3 offset
	KT_EXPECT_EQ(out[48], 0xee);
	// The copy also took the tag off the packet, so t is not used again until it is reassigned.
	KT_EXPECT_TRUE(m_tag_find(m, PACKET_TAG_PFE_METADATA, nullptr) == nullptr);
	// A length past the tag reads no further than the tag.
	t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_METADATA, 36, M_WAITOK);
	memset(m_tag_data(t), 0, 36);
	m_tag_prepend(m, t);
	memset(out, 0xee, sizeof(out));
	KT_EXPECT_EQ(tkv_copy_pfe_tag_to_ttp_data(m, out, t, 44, nullptr, 100, 0), 1);
	// Byte 40 is past the 36-byte tag but within the 44 requested, so it reads zero instead of the
	// 0xee fill; byte 44 lies beyond the request and keeps the fill.
	KT_EXPECT_EQ(out[40], 0);
	KT_EXPECT_EQ(out[44], 0xee);
	KT_EXPECT_EQ(tkv_copy_pfe_tag_to_ttp_data(m, out, nullptr, 44, nullptr, 100, 0), 0);
	m_freem(m);
}
