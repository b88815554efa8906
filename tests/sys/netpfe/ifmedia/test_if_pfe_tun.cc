// The engines' driver of tunnel devices: the location checks of a device
// add and their counters, the context a finished add hangs on the device,
// the host-path hooks of tunnel ports, and the engines' get-info replies.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/sys/malloc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

struct tun_loc_case {
	const char *what;
	struct tun_pfe_loc loc;
	int error;
	uint32_t if_pfe_tun_errors_t::*counter;   // bumped on refusal
};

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

KTEST(IfPfeTun, StartChecksTheLocationOfAnAdd)
{
	mtx_lock(&Giant);
	const uint32_t pic_ok = 0x7f01, pic_short = 0x7f02;
	const uint8_t attr_ok[8] = { 0x8 }, attr_short[4] = { 0x8 };
	KT_ASSERT_EQ(attrib_pic_store(pic_ok, 15, sizeof(attr_ok), attr_ok), 0);
	KT_ASSERT_EQ(attrib_pic_store(pic_short, 15, sizeof(attr_short), attr_short), 0);
	const uint8_t fpcs = (uint8_t)if_platform()->max_fpc_slots;
	using E = if_pfe_tun_errors_t;
	const tun_loc_case cases[] = {
		{ "PIC slot 3", { 0, 3, 0, 13, 0, 0, 0 }, 0, nullptr },
		{ "PIC slot 4", { 0, 4, 0, 13, 0, 0, 0 }, EINVAL, &E::start_pic },
		{ "not a tunnel port", { 0, 0, 0, 12, 0, 0, 0 }, EINVAL, &E::start_porttype },
		{ "the last FPC slot", { (uint8_t)(fpcs - 1), 0, 0, 13, 0, 0, 0 }, 0, nullptr },
		{ "past the FPC slots", { fpcs, 0, 0, 13, 0, 0, 0 }, EINVAL, &E::start_fpc },
		{ "a port of a PIC without the attribute", { 0, 0, 1, 13, 0, 0x7f03, 0 }, EINVAL, &E::start_pic_attr },
		{ "a port of a PIC whose attribute is short", { 0, 0, 1, 13, 0, pic_short, 0 }, EINVAL, &E::start_pic_attr },
		{ "a port of a tunnel PIC", { 0, 0, 1, 13, 0, pic_ok, 0 }, 0, nullptr },
		{ "a ps device's port, no attribute asked", { 0, 0, 1, 13, 5, 0x7f03, 90 }, 0, nullptr },
		{ "a channel off a ps device", { 0, 0, 0, 13, 5, 0, 44 }, EINVAL, &E::start_channel },
	};
	for (const tun_loc_case &c : cases) {
		const if_pfe_tun_errors_t before = if_pfe_tun_errors;
		KT_EXPECT_EQ(if_pfe_tun_ifd_start(IFR_ADD, &c.loc), c.error);
		KT_EXPECT_EQ(if_pfe_tun_errors.start_add, before.start_add + 1);
		if (c.counter != nullptr)
			KT_EXPECT_EQ(if_pfe_tun_errors.*c.counter, before.*c.counter + 1);
	}
	KT_EXPECT_TRUE(if_pfe_tun_message_registered);
	KT_EXPECT_TRUE(if_pfe_msg_lookup(IF_MSG_TUN_GET_INFO) != nullptr);
	const uint32_t none = if_pfe_tun_errors.start_no_loc;
	KT_EXPECT_EQ(if_pfe_tun_ifd_start(IFR_ADD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_tun_errors.start_no_loc, none + 1);
	// change, delete and any other operation pass, counted
	const uint32_t other = if_pfe_tun_errors.start_other;
	KT_EXPECT_EQ(if_pfe_tun_ifd_start(IFR_CHANGE, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_tun_ifd_start(IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_tun_ifd_start(9, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_tun_errors.start_other, other + 1);
	KT_EXPECT_EQ(if_pfe_tun_errors.start_last_op, 9u);
	attrib_pic_delete(pic_ok, 15);
	attrib_pic_delete(pic_short, 15);
	mtx_unlock(&Giant);
}

// A finished add hangs the tunnel context (driver, statistics length,
// misc handler, the peer mask of its FPC slot); a change of a device not
// present is not even counted; the delete takes the context and the
// device away, and a second delete finds no context.
KTEST(IfPfeTun, DoneHangsTheContextAndDeleteTakesItAway)
{
	mtx_lock(&Giant);
	struct ifd_t *dev = iftest::new_ifd("gr-3/1/0", 13, 3);
	dev->ifd_media.ifm_pic_slot = 1;
	KT_ASSERT_EQ(ifd_attach(dev), 0);
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&dev->ifd_media, 1);
	KT_ASSERT_EQ(if_pfe_tun_ifd_start(IFR_ADD, &loc), 0);
	if_pfe_tun_ifd_done(IFR_ADD, dev, TUN_PFE_CHANGE_ADD);
	struct if_pfe_tun_ctx *c = if_pfe_tun_ctx_of(dev);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(c->pfe.driver == &if_pfe_tun_driver);
	KT_EXPECT_EQ(c->pfe.stat_tlv_len, 10572u);
	KT_EXPECT_TRUE(c->misc_handler == if_pfe_tun_misc_handler);
	KT_EXPECT_EQ(be64dec(c->peer_mask), 1ull << 3);
	dev->ifd_devflags &= (uint16_t)~1;
	const uint32_t changes = if_pfe_tun_errors.done_change;
	if_pfe_tun_ifd_done(IFR_CHANGE, dev, 4);
	KT_EXPECT_EQ(if_pfe_tun_errors.done_change, changes);
	dev->ifd_devflags |= 1;
	if_pfe_tun_ifd_done(IFR_CHANGE, dev, 4);
	KT_EXPECT_EQ(if_pfe_tun_errors.done_change, changes + 1);
	if_pfe_tun_ifd_done(IFR_DELETE, dev, 0);
	KT_EXPECT_TRUE(dev->ifd_pfe == nullptr);
	KT_EXPECT_TRUE(ifd_find("gr-3/1/0", 8) == nullptr);
	const uint32_t lost = if_pfe_tun_errors.done_delete_no_ctx;
	if_pfe_tun_ifd_done(IFR_DELETE, dev, 0);
	KT_EXPECT_EQ(if_pfe_tun_errors.done_delete_no_ctx, lost + 1);
	mtx_unlock(&Giant);
}

KTEST(IfPfeTun, MiscHandlerStripsTheEthernetPicPrefix)
{
	struct ifd_t *dev = iftest::new_ifd("gr-0/0/0", 13);
	uint32_t strip = 99;
	dev->ifd_media.ifm_kind = TUN_MEDIA_ETHER_PIC;
	KT_EXPECT_EQ(if_pfe_tun_misc_handler(dev, 1, &strip), 0);
	KT_EXPECT_EQ(strip, 4u);
	dev->ifd_media.ifm_kind = 12;
	KT_EXPECT_EQ(if_pfe_tun_misc_handler(dev, 1, &strip), 0);
	KT_EXPECT_EQ(strip, 0u);
	KT_EXPECT_EQ(if_pfe_tun_misc_handler(dev, 2, &strip), EINVAL);
	KT_EXPECT_EQ(if_pfe_tun_misc_handler(dev, 1, nullptr), 0);
}

KTEST(IfPfeTun, RewritePrefixByPicType)
{
	struct {
		uint32_t type;
		uint16_t port;
		uint32_t len;
		uint8_t b0, b1;
	} cases[] = {
		{ 672, 3, 2, 0x08, 0x00 }, { 744, 0, 2, 0x08, 0x00 }, { 700, 1, 0, 0, 0 }, { 747, 1, 0, 0, 0 },
		{ 2567, 5, 2, 0x80, 0xa8 }, { 689, 0, 2, 0x80, 0x80 }, { 2568, 31, 2, 0x80, 0xf8 },
		{ 2569, 1, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		uint8_t out[2] = { 0, 0 };
		KT_EXPECT_EQ(if_pfe_tun_rewrite_prefix(c.type, c.port, out), c.len);
		if (c.len != 0) {
			KT_EXPECT_EQ(out[0], c.b0);
			KT_EXPECT_EQ(out[1], c.b1);
		}
	}
	// no device: the packet is freed; a device of another media: unchanged
	mtx_lock(&Giant);
	struct mbuf *m = packet(20, 32);
	KT_EXPECT_EQ(if_pfe_tun_append_rewrite_info(&m, nullptr), ENETDOWN);
	KT_EXPECT_TRUE(m == nullptr);
	struct ifd_t *dev = iftest::new_ifd("gr-0/0/0", 13);
	dev->ifd_media.ifm_kind = 12;
	m = packet(20, 32);
	KT_EXPECT_EQ(if_pfe_tun_append_rewrite_info(&m, dev), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 20);
	m_freem(m);
	mtx_unlock(&Giant);
}

// Replies the driver does not take: another subtype, a body too short for
// the reply, a request id nothing waits for; the information stays.
KTEST(IfPfeTun, GetInfoRepliesOfNoRequestAreIgnored)
{
	mtx_lock(&Giant);
	struct ifd_t *dev = iftest::new_ifd("gr-0/2/0", 13);
	dev->ifd_media.ifm_pic_slot = 2;
	KT_ASSERT_EQ(ifd_attach(dev), 0);
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&dev->ifd_media, 2);
	KT_ASSERT_EQ(if_pfe_tun_ifd_start(IFR_ADD, &loc), 0);
	if_pfe_tun_ifd_done(IFR_ADD, dev, TUN_PFE_CHANGE_ADD);
	struct if_pfe_tun_ctx *c = if_pfe_tun_ctx_of(dev);
	KT_ASSERT_TRUE(c != nullptr);
	struct {
		const char *what;
		uint16_t subtype, length, id;
		int result;
	} cases[] = {
		{ "another subtype", 65, 12, 1, 0 },
		{ "a short body", 64, 11, 1, EINVAL },
		{ "no request of that id", 64, 12, 0xfff0, 0 },
	};
	for (const auto &k : cases) {
		uint8_t msg[PFE_IPC_HDR_LEN + 12] = {};
		struct pfe_ipc_hdr h = { 3, k.subtype, k.length, 0, 0 };
		memcpy(msg, &h, sizeof(h));
		be32enc(msg + 8, dev->ifd_index);
		be32enc(msg + 12, 0x77);
		be16enc(msg + 16, k.id);
		KT_EXPECT_EQ(if_pfe_tun_ifdstat_ipc(dev, msg, 0), k.result);
		KT_EXPECT_EQ(c->drv_data[0], 0);
	}
	// a device without the tunnel context
	uint8_t msg[PFE_IPC_HDR_LEN + 12] = {};
	KT_EXPECT_EQ(if_pfe_tun_ifdstat_ipc(nullptr, msg, 0), EINVAL);
	if_pfe_tun_ifd_done(IFR_DELETE, dev, 0);
	mtx_unlock(&Giant);
}

// A relay-group split moves a tunnel unit's sent channel from the old
// peer index to the new one; an index never sent moves nothing.
KTEST(IfPfeTun, RelayGroupSplitCarriesTheSentChannel)
{
	uint64_t bits[2] = {};
	uint32_t slots[128] = {};
	struct if_pfe_tun_ifs s = {};
	s.tunnel = 1;
	s.nbits = 128;
	s.sent = bits;
	s.encap_ifl = slots;
	bits[0] = 1ull << 5;
	slots[5] = 77;
	struct rts_ifl_ifstate r = {};
	r.tun = &s;
	if_pfe_tun_fixup_post_relayg_split(&r, 5, 70);
	KT_EXPECT_EQ(bits[1], 1ull << 6);
	KT_EXPECT_EQ(slots[70], 77u);
	if_pfe_tun_fixup_post_relayg_split(&r, 6, 71);
	KT_EXPECT_EQ(bits[1], 1ull << 6);
	KT_EXPECT_EQ(slots[71], 0u);
	r.tun = nullptr;
	if_pfe_tun_fixup_post_relayg_split(&r, 5, 70);
}

// The resynchronisation of a channel: a unit of no tunnel kind answers -1,
// a kind without a channel (18) and a unit without device or carrying
// unit send nothing.
KTEST(IfPfeTun, ResyncSendsOnlyForTunnelKindsWithACarrier)
{
	struct {
		uint8_t linktype;
		int result;
	} cases[] = { { 3, -1 }, { 18, 0 }, { 7, 0 }, { 6, 0 }, { 57, 0 }, { 55, -1 } };
	for (const auto &c : cases) {
		struct ifl_t *ifl = iftest::new_ifl(0, c.linktype);
		KT_EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(ifl, nullptr), c.result);
		free(ifl, M_TEMP);
	}
	KT_EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(nullptr, nullptr), -1);
}
