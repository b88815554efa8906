// The media plug-in layer: its registry, the media lists of devices and
// the walks over them, with media made by the tests; and an Ethernet port
// with a media layer, whose framing items reach its media.
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

// A test media: its context counts what reached it.
struct kt_media_ctx {
	uint32_t tlvs, last_type;
	int alarm_result;
};
void *kt_alloc(void *) { return malloc(sizeof(struct kt_media_ctx), M_DEVBUF, M_NOWAIT | M_ZERO); }
int kt_opt(void *, uint16_t opt) { return opt == 9 || opt == 10; }
int kt_config(uint32_t type, const void *, void *ctx, void *, void *)
{
	auto *c = static_cast<struct kt_media_ctx *>(ctx);
	c->tlvs++;
	c->last_type = type;
	return 0;
}
int kt_alarm(struct ifd_t *, void *, const uint8_t *, int, int32_t) { return 5; }
int kt_accepts(void *, uint16_t code) { return code == 41; }
int kt_ipc(struct ifd_t *, void *, const uint8_t *, void *) { return 0; }
const struct if_pfe_media_ops kt_ops = { kt_alloc, nullptr, kt_opt, kt_config, nullptr, nullptr, nullptr, nullptr,
	nullptr, kt_alarm, kt_accepts, kt_ipc, nullptr, nullptr, nullptr, nullptr, nullptr };
const struct if_pfe_media_ops kt_other = {};

// Media 0, 2, 3 and 4 are the tests' (registered once: the registry keeps
// its tables for the life of the system).
void kt_register(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	static const uint32_t ours[] = { 0, 2, 3, 4 };
	for (uint32_t m : ours)
		(void)if_pfe_media_register(m, &kt_ops);
}

const char *log_since(u_int seq)
{
	static char buf[8192];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return buf;
}

} // namespace

KTEST(MediaLayer, RegistryListsAndTheirWalks)
{
	kt_register();
	KT_EXPECT_EQ(if_pfe_media_register(3, &kt_other), EEXIST);
	KT_EXPECT_EQ(if_pfe_media_register(13, &kt_other), EINVAL);
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	// Bits 0, 2 and 13: media 0 and 2, in that order.
	struct if_pfe_media_list *l = if_pfe_media_alloc_from_mstr(0x2005, nullptr);
	KT_ASSERT_NE(l, nullptr);
	KT_EXPECT_EQ(l->count, 2);
	KT_EXPECT_EQ(l->entry[0].media, 0u);
	KT_EXPECT_EQ(l->entry[1].media, 2u);
	KT_EXPECT_EQ(if_pfe_media_svcs_avail(l, 2), 1);
	KT_EXPECT_EQ(if_pfe_media_svcs_avail(l, 3), 0);
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	// An unregistered id fails the add whole: the context made for 4 goes.
	u_int seq = msgbufp->write_seq;
	const uint32_t more[] = { 4, 9 };
	KT_EXPECT_EQ(if_pfe_media_add(l, more, 2, nullptr), ENOMEM);
	KT_EXPECT_EQ(l->count, 2);
	KT_EXPECT_NE(strstr(log_since(seq), "if_pfe_media_add: Media 9 is not registered."), nullptr);
	// The first media that answers for the type takes the TLV.
	KT_EXPECT_EQ(if_pfe_media_config_tlv(9, nullptr, l, nullptr, nullptr), 0);
	KT_EXPECT_EQ(static_cast<struct kt_media_ctx *>(l->entry[0].ctx)->tlvs, 1u);
	KT_EXPECT_EQ(static_cast<struct kt_media_ctx *>(l->entry[1].ctx)->tlvs, 0u);
	KT_EXPECT_EQ(if_pfe_media_config_tlv(8, nullptr, l, nullptr, nullptr), ENOENT);
	// An alarm goes to every media; their errors are logged, not returned.
	uint8_t msg[12] = {};
	struct pfe_ipc_hdr h = { 3, 16, 4, 0, 0 };
	memcpy(msg, &h, sizeof(h));
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(nullptr, l, msg, nullptr, nullptr, 0), 0);
	KT_EXPECT_NE(strstr(log_since(seq), "Alarm Handling for media 2 returned err 5 on Alarm Assert."), nullptr);
	// A subtype one media accepts, and one none does.
	h.subtype = 41;
	memcpy(msg, &h, sizeof(h));
	KT_EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(nullptr, l, msg, nullptr, nullptr, 0), 0);
	h.subtype = 40;
	memcpy(msg, &h, sizeof(h));
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(nullptr, l, msg, nullptr, nullptr, 0), ENOENT);
	KT_EXPECT_NE(strstr(log_since(seq), "Unable to find handler for message subtype 40."), nullptr);
	kt_klog_close(fd);
	// No list: nothing answers and the value stays.
	uint32_t v = 77;
	KT_EXPECT_EQ(if_pfe_media_get_config_opt_value(nullptr, 9, nullptr, &v), 0);
	KT_EXPECT_EQ(v, 77u);
	KT_EXPECT_EQ(if_pfe_media_get_config_opt_value(l, 9, nullptr, &v), ENOENT);
	if_pfe_media_free(l);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}

// A port whose port type has a media layer keeps a media list: its framing
// items go to the media that answers for them, not to the WAN-mode log.
KTEST(MediaLayer, PortWithAMediaLayerHandsItsFramingItemsOn)
{
	kt_register();
	const uint16_t WAN_PORT = 79, CARD = 0x7d3;   // a card type of this test's own
	struct pic *card = pic_alloc(2, 3, sizeof(struct pic));
	KT_ASSERT_TRUE(card != nullptr);
	card->flags |= PIC_F_PRESENT;
	card->fpc = 2;
	card->pic_num = 3;
	card->pic_type_id = CARD;
	const struct attrib_pic_ether_generic pa = { .filter_slots = 4, .max_mtu = 9216 };
	const struct attrib_port_ether_generic pt = { GE_PORT_MEDIA_LAYER, 1000000000ull, 0, 0, {} };
	KT_ASSERT_EQ(attrib_pic_store(CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa), 0);
	KT_ASSERT_EQ(attrib_port_store(CARD, WAN_PORT, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt), 0);
	{
		port_fixture p("ge-2/3/0", 0, { 2, WAN_PORT, 3 });
		KT_ASSERT_NE(p.d, nullptr);
		struct if_pfe_media_list *l = p.d->ifd_pfe->media;
		KT_ASSERT_NE(l, nullptr);
		const uint32_t framing[] = { 3 };
		KT_ASSERT_EQ(if_pfe_media_add(l, framing, 1, nullptr), 0);
		const uint8_t opts[16] = {};
		const struct if_info_item item = { GE_ITEM_SONET_OPTIONS, opts, sizeof(opts) };
		int fd = kt_klog_open();
		KT_ASSERT_TRUE(fd >= 0);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(p.change(nullptr, 0, &item, 1), 0);
		KT_EXPECT_EQ(strstr(log_since(seq), "SONET config valid only in WAN mode"), nullptr);
		kt_klog_close(fd);
		const auto *c = static_cast<const struct kt_media_ctx *>(l->entry[0].ctx);
		KT_EXPECT_EQ(c->tlvs, 1u);
		KT_EXPECT_EQ(c->last_type, GE_ITEM_SONET_OPTIONS);
		port_fixture plain("ge-0/0/28");
		KT_ASSERT_NE(plain.d, nullptr);
		KT_EXPECT_EQ(plain.d->ifd_pfe->media, nullptr);
	}
}

namespace {

// Media 5 keeps a controller's fast-APS block and framing options; media 6
// answers only the FCS option of another framing.
uint8_t kt_aps_block[61];
int kt_ctlr_opt(void *, uint16_t opt) { return opt == 10 || opt == 73 || opt == 51; }
int kt_ctlr_ptr(void *, uint16_t opt, void *arg, void **out)
{
	if (opt != 10 || (uintptr_t)arg != 62)
		return ENOENT;
	*out = kt_aps_block;
	return 0;
}
int kt_ctlr_value(void *, uint16_t opt, void *arg, uint32_t *out)
{
	*out = opt == 73 ? 32 : 16;
	return (uintptr_t)arg == 102 ? 0 : ENOENT;
}
int kt_fcs_opt(void *, uint16_t opt) { return opt == 26; }
int kt_fcs_value(void *, uint16_t, void *arg, uint32_t *out)
{
	*out = 1;
	return (uintptr_t)arg == 104 ? 0 : ENOENT;
}
const struct if_pfe_media_ops kt_ctlr_ops = { kt_alloc, nullptr, kt_ctlr_opt, nullptr, kt_ctlr_value, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kt_ctlr_ptr };
const struct if_pfe_media_ops kt_fcs_ops = { kt_alloc, nullptr, kt_fcs_opt, nullptr, kt_fcs_value, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };

} // namespace

// A channel takes its root controller's fast-APS options; a root's own
// framing option decides its FCS before the one every device may have.
KTEST(MediaLayer, ControllerOptionsComeFromTheRootAndItsMedia)
{
	(void)if_pfe_media_register(5, &kt_ctlr_ops);
	(void)if_pfe_media_register(6, &kt_fcs_ops);
	const uint32_t ctlr_media[] = { 5 }, fcs_media[] = { 6 };
	struct ifd_pfe root_rec = {}, chan_rec = {}, other_rec = {};
	root_rec.media = if_pfe_media_alloc(ctlr_media, 1, nullptr);
	chan_rec.media = if_pfe_media_alloc(ctlr_media, 1, nullptr);
	other_rec.media = if_pfe_media_alloc(fcs_media, 1, nullptr);
	KT_ASSERT_TRUE(root_rec.media != nullptr && chan_rec.media != nullptr && other_rec.media != nullptr);
	struct ifd_t root = {}, chan = {}, other = {}, bare = {};
	strlcpy(root.ifd_name, "coc3-1/0/0", sizeof(root.ifd_name));
	strlcpy(chan.ifd_name, "t1-1/0/0:1", sizeof(chan.ifd_name));
	root.ifd_pfe = &root_rec;
	chan.ifd_pfe = &chan_rec;
	chan.ifd_parent = &root;
	chan.ifd_level = 1;
	other.ifd_pfe = &other_rec;

	uint8_t out[IF_PFE_FAST_APS_OPTS_LEN] = {};
	for (uint32_t i = 0; i < sizeof(kt_aps_block); i++)
		kt_aps_block[i] = (uint8_t)(i + 1);
	KT_EXPECT_EQ(if_pfe_get_ctlr_fast_aps_opts(&chan, out), 1);
	KT_EXPECT_EQ(memcmp(out, kt_aps_block + 1, sizeof(out)), 0);
	kt_aps_block[0] = 0;
	KT_EXPECT_EQ(if_pfe_get_ctlr_fast_aps_opts(&chan, out), 0);
	KT_EXPECT_EQ(if_pfe_get_ctlr_fast_aps_opts(&other, out), 0);   // its root has no such option

	uint32_t fcs = 0;
	KT_EXPECT_EQ(if_pfe_media_get_link_options(&root, &fcs), 0);
	KT_EXPECT_EQ(fcs, 32u);
	KT_EXPECT_EQ(if_pfe_media_get_link_options(&chan, &fcs), 0);
	KT_EXPECT_EQ(fcs, 16u);
	KT_EXPECT_EQ(if_pfe_media_get_link_options(&other, &fcs), 0);
	KT_EXPECT_EQ(fcs, 1u);
	KT_EXPECT_EQ(if_pfe_media_get_link_options(&bare, &fcs), ENOENT);
	if_pfe_media_free(root_rec.media);
	if_pfe_media_free(chan_rec.media);
	if_pfe_media_free(other_rec.media);
}

namespace {

// Media 7 sends the pass-through records of subtype 55 (and counts them);
// media 8 accepts subtype 61 but has no pass-through slot.
struct kt_pt_sent {
	uint32_t attribute, value, flags;
	uint16_t subtype;
	struct pfe_peer_t *peer;
} kt_pt[8];
int kt_npt;
int kt_pt_accepts(void *, uint16_t code) { return code == 55; }
int kt_pt_send(void *, void *node, struct pfe_peer_t *peer, uint32_t value, uint32_t flags)
{
	const auto *n = static_cast<const struct if_pfe_pass_thru *>(node);
	if (kt_npt < 8)
		kt_pt[kt_npt++] = { n->attribute, value, flags, n->subtype, peer };
	return 0;
}
int kt_pt_other_accepts(void *, uint16_t code) { return code == 61; }
const struct if_pfe_media_ops kt_pt_ops = { kt_alloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kt_pt_send,
	nullptr, nullptr, kt_pt_accepts, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
const struct if_pfe_media_ops kt_pt_other_ops = { kt_alloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, kt_pt_other_accepts, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };

} // namespace

// A port's media pass-through records go, in the order they were raised,
// to the media that takes their subtype, with that media's value and flags;
// the device's own records are not the media's; a record no media can send
// ends the walk with ENOENT.
KTEST(MediaLayer, PassThroughRecordsGoToTheMediaThatTakesThem)
{
	(void)if_pfe_media_register(7, &kt_pt_ops);
	(void)if_pfe_media_register(8, &kt_pt_other_ops);
	port_fixture p("ge-0/0/29");
	KT_ASSERT_NE(p.d, nullptr);
	const uint32_t ids[] = { 8, 7 };
	struct if_pfe_media_list *l = if_pfe_media_alloc(ids, 2, nullptr);
	KT_ASSERT_NE(l, nullptr);
	auto *peer = reinterpret_cast<struct pfe_peer_t *>(&kt_pt);   // only handed on to the media
	const struct if_pfe_media_param params[] = { { 8, 1, 1 }, { 7, 9, 3 } };
	kt_npt = 0;
	KT_EXPECT_EQ(if_pfe_media_send_ifss_pass_thru(p.d, l, peer, params, 2), 0);   // nothing raised yet
	KT_ASSERT_EQ(if_msg_media_set_pass_thru(p.d, 130, 1, 55), 0);
	KT_ASSERT_EQ(if_msg_set_pass_thru(p.d, 131, 1, 55), 0);
	KT_ASSERT_EQ(if_msg_media_set_pass_thru(p.d, 132, 0, 55), 0);
	KT_EXPECT_EQ(if_pfe_media_send_ifss_pass_thru(p.d, l, peer, params, 2), 0);
	KT_ASSERT_EQ(kt_npt, 2);
	KT_EXPECT_EQ(kt_pt[0].attribute, 130u);
	KT_EXPECT_EQ(kt_pt[1].attribute, 132u);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(kt_pt[i].value, 9u);
		KT_EXPECT_EQ(kt_pt[i].flags, 3u);
		KT_EXPECT_EQ(kt_pt[i].subtype, 55);
		KT_EXPECT_TRUE(kt_pt[i].peer == peer);
	}
	// Without parameters the media gets value and flags 0.
	kt_npt = 0;
	KT_EXPECT_EQ(if_pfe_media_send_ifss_pass_thru(p.d, l, peer, nullptr, 0), 0);
	KT_ASSERT_EQ(kt_npt, 2);
	KT_EXPECT_EQ(kt_pt[0].value, 0u);
	KT_EXPECT_EQ(kt_pt[0].flags, 0u);
	// Subtype 61: media 8 takes it but cannot send it.
	KT_ASSERT_EQ(if_msg_media_set_pass_thru(p.d, 133, 1, 61), 0);
	KT_ASSERT_EQ(if_msg_media_set_pass_thru(p.d, 134, 1, 55), 0);
	kt_npt = 0;
	KT_EXPECT_EQ(if_pfe_media_send_ifss_pass_thru(p.d, l, peer, params, 2), ENOENT);
	KT_EXPECT_EQ(kt_npt, 2);   // those before it went
	const struct if_pfe_media_pass_thru_args none = { nullptr, peer, nullptr, 0 };
	const struct if_pfe_pass_thru rec = { 1, 55, 0, IF_PFE_PASS_THRU_MEDIA };
	KT_EXPECT_EQ(if_msg_send_media_pass_thru(&none, &rec), ENOENT);
	KT_EXPECT_EQ(if_msg_send_media_pass_thru(nullptr, &rec), EINVAL);
	KT_EXPECT_EQ(if_pfe_media_send_ifss_pass_thru(p.d, l, nullptr, params, 2), 0);
	KT_EXPECT_EQ(if_pfe_media_send_input_if_ifss(p.d, nullptr), 0);
	if_pfe_media_free(l);
}

// A counters record gets one zeroed LSI block, whatever the number of asks;
// the free gives it back and leaves the record without one.
KTEST(MediaLayer, CountersRecordsKeepOneLsiBlock)
{
	struct if_pfe_peer_counters rec = {};
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(if_pfe_counters_lsi_stats_alloc(nullptr, M_DEVBUF), 0);
	KT_ASSERT_EQ(if_pfe_counters_lsi_stats_alloc(&rec, M_DEVBUF), 0);
	KT_ASSERT_TRUE(rec.extra != nullptr);
	struct if_pfe_extra_block *first = rec.extra;
	KT_EXPECT_EQ(first->c[0] | first->c[1] | first->c[2] | first->d, 0u);
	first->c[1] = 7;
	KT_EXPECT_EQ(if_pfe_counters_lsi_stats_alloc(&rec, M_DEVBUF), 0);
	KT_EXPECT_TRUE(rec.extra == first);
	KT_EXPECT_EQ(rec.extra->c[1], 7u);
	if_pfe_counters_lsi_stats_free(&rec, M_DEVBUF);
	KT_EXPECT_TRUE(rec.extra == nullptr);
	if_pfe_counters_lsi_stats_free(&rec, M_DEVBUF);
	if_pfe_counters_lsi_stats_free(nullptr, M_DEVBUF);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}
