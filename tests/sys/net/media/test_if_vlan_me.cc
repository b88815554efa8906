// The management Ethernet device inside the kernel: which units it takes
// (one untagged, any number with one 802.1ad tag), which unit a received
// frame reaches, and the service tag its tagged units send with.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_vlan.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

struct mbuf *sent;
int capture(struct ether_dev *, struct mbuf *m)
{
	m_freem(sent);
	sent = m;
	return 0;
}

// A unit's tags as the routing socket hands them.
struct ether_vtag tags(uint16_t vid, uint16_t tpid, uint16_t count, uint16_t inner = 0)
{
	struct ether_vtag v = {};
	v.len = sizeof(v);
	v.family = ETHER_SDL_FAMILY;
	v.info_type = ETHER_VTAG_INFO;
	be16enc(v.outer_vid, vid);
	be16enc(v.inner_vid, inner);
	be16enc(v.outer_tpid, tpid);
	be16enc(v.tag_count, count);
	return v;
}

int unit_op(struct ifd_t *d, struct ifl_t *l, int op, uint32_t unit, const struct ether_vtag *v, uint32_t flags,
    struct ifl_t **out = nullptr)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.vtag = reinterpret_cast<const uint8_t *>(v);
	lr.ifl_flags = flags;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	int e = d->ifd_iflconfig(d, l, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

struct ifd_t *me_dev(struct ether_dev *ed)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "me7", sizeof(d->ifd_name));
	static const uint8_t mac[6] = { 0x02, 0x4d, 0x45, 0, 0, 7 };
	memcpy(ed->ed_mac, mac, 6);
	ed->ed_mtu = ETHER_MTU;
	ed->ed_output = capture;
	return me_ifattach(d, ed) == 0 ? d : nullptr;
}

const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, host[6] = { 0x02, 0, 0, 0, 0, 9 };

struct mbuf *frame(uint16_t tpid, uint16_t tci, uint16_t type) { return brtest::frame(bcast, host, tpid, tci, type); }

} // namespace

// A tagged unit needs one tag of TPID 0x88A8; a second untagged unit is
// refused beside the first, a tagged one is not; an untagged unit cannot
// be given tags.
KTEST(MeEther, UnitsTakeOneServiceTagOrNone)
{
	mtx_lock(&Giant);
	struct ether_dev ed = {};
	struct ifd_t *d = me_dev(&ed);
	KT_ASSERT_TRUE(d != nullptr);
	struct ifl_t *u0 = ifl_find(d, 0);
	KT_ASSERT_TRUE(u0 != nullptr);
	KT_EXPECT_TRUE(me_untagged_ifl(d) == u0);
	struct ether_vtag dot1q = tags(100, 0x8100, 1), two = tags(100, 0x88A8, 2, 7), one = tags(100, 0x88A8, 1),
			  none_count = tags(101, 0x88A8, 0), short_blob = tags(102, 0x88A8, 1);
	short_blob.len = 12;
	struct {
		const char *what;
		uint32_t unit;
		const struct ether_vtag *v;
		int err;
	} cases[] = {
		{ "802.1Q", 5, &dot1q, EINVAL },
		{ "two tags", 5, &two, EINVAL },
		{ "a short tag record", 5, &short_blob, EINVAL },
		{ "a second untagged unit", 6, nullptr, EEXIST },
		{ "one service tag", 100, &one, 0 },
		{ "the same tag again", 8, &one, EADDRINUSE },
		{ "a service tag with no count", 101, &none_count, 0 },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(unit_op(d, nullptr, IFR_ADD, c.unit, c.v, 0), c.err);
	KT_EXPECT_TRUE(ifl_find(d, 5) == nullptr && ifl_find(d, 6) == nullptr && ifl_find(d, 8) == nullptr);
	struct ifl_t *u100 = ifl_find(d, 100);
	KT_ASSERT_TRUE(u100 != nullptr);
	KT_EXPECT_TRUE(me_untagged_ifl(d) == u0);
	struct ether_vtag other = tags(300, 0x88A8, 1);
	KT_EXPECT_EQ(unit_op(d, u0, IFR_CHANGE, 0, &other, 0), EINVAL);
	KT_EXPECT_EQ(unit_op(d, u100, IFR_CHANGE, 100, &dot1q, 0), EINVAL);
	KT_EXPECT_EQ(unit_op(d, u100, IFR_CHANGE, 100, &other, 0), 0);
	KT_EXPECT_EQ(be16dec(reinterpret_cast<struct ether_vtag *>(u100->ifl_vtag)->outer_vid), 300);
	// with the untagged unit gone another may come, beside the tagged ones
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u0, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(unit_op(d, nullptr, IFR_ADD, 6, nullptr, 0), 0);
	mtx_unlock(&Giant);
}

// A service-tagged frame reaches the unit of its tag without the tag (a
// down unit drops it); frames of an unknown tag and 802.1Q frames for the
// untagged unit find no taker; a frame a tagged unit sends leaves with its
// tag, one of the untagged unit without.
KTEST(MeEther, FramesFindTheirUnitByTheServiceTag)
{
	mtx_lock(&Giant);
	struct ether_dev ed = {};
	struct ifd_t *d = me_dev(&ed);
	KT_ASSERT_TRUE(d != nullptr);
	struct ether_vtag one = tags(100, 0x88A8, 1);
	struct ifl_t *u100 = nullptr;
	KT_ASSERT_EQ(unit_op(d, nullptr, IFR_ADD, 100, &one, 0, &u100), 0);

	uint64_t np = ed.ed_noproto;
	me_ether_input(d, frame(0x88A8, 100, 0x88b5));   // reaches unit 100, whose families take no 0x88b5
	KT_EXPECT_EQ(ed.ed_noproto, np + 1);
	uint64_t nu = ed.ed_nounit;
	me_ether_input(d, frame(0x88A8, 200, 0x88b5));   // no unit of tag 200
	KT_EXPECT_EQ(ed.ed_nounit, nu + 1);
	KT_EXPECT_EQ(ed.ed_noproto, np + 1);
	KT_ASSERT_EQ(unit_op(d, u100, IFR_CHANGE, 100, nullptr, 0x2), 0);
	me_ether_input(d, frame(0x88A8, 100, 0x88b5));   // down: dropped before any layer sees it
	KT_EXPECT_EQ(ed.ed_noproto, np + 1);
	uint64_t in = ed.ed_ipackets;
	me_ether_input(d, frame(0, 0, 0x88b5));
	KT_EXPECT_EQ(ed.ed_ipackets, in + 1);   // the untagged unit's
	d->ifd_flags |= 0x1;
	me_ether_input(d, frame(0, 0, 0x88b5));
	KT_EXPECT_EQ(ed.ed_ipackets, in + 1);   // a device that is down takes nothing
	d->ifd_flags &= ~0x3u;

	struct mbuf *m = frame(0, 0, 0x0800);
	KT_ASSERT_EQ(ether_output_frame(u100, m), 0);
	KT_ASSERT_TRUE(sent != nullptr);
	KT_EXPECT_EQ(sent->m_pkthdr.len, 68);
	const uint8_t *p = mtod(sent, const uint8_t *);
	KT_EXPECT_EQ(be16dec(p + 12), 0x88A8);
	KT_EXPECT_EQ(be16dec(p + 14), 100);
	KT_EXPECT_EQ(be16dec(p + 16), 0x0800);
	KT_ASSERT_EQ(ether_output_frame(ifl_find(d, 0), frame(0, 0, 0x0800)), 0);
	KT_EXPECT_EQ(sent->m_pkthdr.len, 64);
	KT_EXPECT_EQ(be16dec(mtod(sent, const uint8_t *) + 12), 0x0800);
	m_freem(sent);
	sent = nullptr;

	// the tag comes off as the 14-byte header of both addresses and the inner type
	m = frame(0x88A8, 100, 0x0806);
	KT_ASSERT_EQ(me_strip_vhdr(&m), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 60);
	KT_EXPECT_EQ(be16dec(mtod(m, const uint8_t *) + 12), 0x0806);
	KT_EXPECT_EQ(mtod(m, const uint8_t *)[6], 0x02);
	m_freem(m);
	mtx_unlock(&Giant);
}

namespace {

struct ifd_t *ge_dev(struct ether_dev *ed, const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	static const uint8_t mac[6] = { 0x02, 0x47, 0x45, 0, 0, 5 };
	memcpy(ed->ed_mac, mac, 6);
	ed->ed_mtu = ETHER_MTU;
	ed->ed_output = capture;
	return ether_ifattach(d, ed) == 0 ? d : nullptr;
}

} // namespace

// A port's frames find their unit by the tag: untagged ones unit 0, a
// tag with the VLAN id and TPID of a tagged unit that unit (a unit naming
// no TPID takes 802.1Q), any other tag no unit (counted, dropped). Which
// unit took a frame shows when that unit is down: then nobody sees it.
// A port without tagged units leaves every frame to unit 0.
KTEST(EtherPortInput, TaggedFramesReachTheUnitOfTheirTag)
{
	mtx_lock(&Giant);
	struct ether_dev ed = {};
	struct ifd_t *d = ge_dev(&ed, "ge-0/0/5");
	KT_ASSERT_TRUE(d != nullptr);
	struct ifl_t *u0 = ifl_find(d, 0), *u100 = nullptr, *u200 = nullptr;
	KT_ASSERT_TRUE(u0 != nullptr);
	struct ether_vtag dot1q = tags(100, 0, 1), svc = tags(200, 0x88A8, 1);
	KT_ASSERT_EQ(unit_op(d, nullptr, IFR_ADD, 100, &dot1q, 0, &u100), 0);
	KT_ASSERT_EQ(unit_op(d, nullptr, IFR_ADD, 200, &svc, 0, &u200), 0);
	const struct {
		const char *what;
		uint16_t tpid, tci;
		struct ifl_t *taker;
	} cases[] = {
		{ "untagged", 0, 0, u0 },
		{ "802.1Q tag 100", 0x8100, 100, u100 },
		{ "tag 100 with a priority", 0x8100, 0xa064, u100 },
		{ "802.1ad tag 200", 0x88A8, 200, u200 },
		{ "802.1ad tag 100: not the unit's TPID", 0x88A8, 100, nullptr },
		{ "802.1Q tag 200: not the unit's TPID", 0x8100, 200, nullptr },
		{ "802.1Q tag 300: no unit", 0x8100, 300, nullptr },
	};
	for (auto &c : cases) {
		uint64_t np = ed.ed_noproto, nu = ed.ed_nounit;
		ether_input(d, frame(c.tpid, c.tci, 0x88b5));   // no family takes 0x88b5
		KT_EXPECT_EQ(ed.ed_noproto, np + (c.taker != nullptr ? 1 : 0));
		KT_EXPECT_EQ(ed.ed_nounit, nu + (c.taker != nullptr ? 0 : 1));
		if (c.taker == nullptr)
			continue;
		struct ether_vtag *v = reinterpret_cast<struct ether_vtag *>(c.taker->ifl_vtag);
		KT_ASSERT_EQ(unit_op(d, c.taker, IFR_CHANGE, c.taker->ifl_subunit, v, 0x2), 0);
		np = ed.ed_noproto;
		ether_input(d, frame(c.tpid, c.tci, 0x88b5));
		KT_EXPECT_EQ(ed.ed_noproto, np);
		KT_ASSERT_EQ(unit_op(d, c.taker, IFR_CHANGE, c.taker->ifl_subunit, v, 0), 0);
	}

	struct ether_dev ed2 = {};
	struct ifd_t *plain = ge_dev(&ed2, "ge-0/0/6");
	KT_ASSERT_TRUE(plain != nullptr);
	ether_input(plain, frame(0x8100, 100, 0x88b5));
	KT_EXPECT_EQ(ed2.ed_noproto, 1u);
	KT_EXPECT_EQ(ed2.ed_nounit, 0u);
	mtx_unlock(&Giant);
}

// The tag and MAC utilities of Ethernet units: a VLAN key's unit and
// service number (nothing for a key no unit has), the ports that take
// tagged and untagged units together, a tagged frame made plain (802.1Q
// and 802.1ad only), the sender's MAC as a packet tag, MAC text, and the
// module's events.
KTEST(EtherUtil, TagsMacsAndServiceNumbers)
{
	mtx_lock(&Giant);
	struct ether_dev ed = {};
	struct ifd_t *d = ge_dev(&ed, "ge-0/0/7");
	KT_ASSERT_TRUE(d != nullptr);
	struct ifl_t *u100 = nullptr;
	struct ether_vtag dot1q = tags(100, 0, 1), none = tags(300, 0, 1);
	KT_ASSERT_EQ(unit_op(d, nullptr, IFR_ADD, 100, &dot1q, 0, &u100), 0);
	const auto *k100 = reinterpret_cast<const uint8_t *>(&dot1q), *k300 = reinterpret_cast<const uint8_t *>(&none);
	KT_EXPECT_TRUE(ether_vid_ifl_find(d, k100) == u100);
	KT_EXPECT_TRUE(ether_vid_ifl_find(d, k300) == nullptr);
	KT_EXPECT_EQ(ether_get_ifl_servno(d, k100), 0u);
	ether_ifl_servno_update(d, k100, 77);
	ether_ifl_servno_update(d, k300, 88);
	KT_EXPECT_EQ(ether_get_ifl_servno(d, k100), 77u);
	KT_EXPECT_EQ(ether_get_ifl_servno(d, k300), 0u);

	const uint16_t keep = d->ifd_media.ifm_porttype;
	const uint16_t porttypes[] = { 150, 156, 0, 151 };
	for (uint16_t pt : porttypes) {
		d->ifd_media.ifm_porttype = pt;
		KT_EXPECT_EQ(ether_ifd_supports_tag_untag_ifl(d), pt == 150 || pt == 156);
	}
	d->ifd_media.ifm_porttype = keep;

	const struct {
		uint16_t tpid, tci;
		int ret;
		uint16_t vid;
	} strip[] = {
		{ 0x8100, 0xa064, 0, 100 },
		{ 0x88A8, 0x0fff, 0, 0x0fff },
		{ 0x9100, 100, -1, 0 },
	};
	for (const auto &c : strip) {
		struct mbuf *m = frame(c.tpid, c.tci, 0x0800);
		uint8_t before[12];
		m_copydata(m, 0, 12, reinterpret_cast<char *>(before));
		const int len = m->m_pkthdr.len;
		uint16_t vid = 0;
		KT_EXPECT_EQ(ether_vlan_header_to_ether_header(&m, &vid), c.ret);
		if (c.ret != 0) {
			KT_EXPECT_TRUE(m == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(vid, c.vid);
		KT_EXPECT_EQ(m->m_pkthdr.len, len - 4);
		KT_EXPECT_EQ(memcmp(mtod(m, uint8_t *), before, 12), 0);
		KT_EXPECT_EQ(be16dec(mtod(m, uint8_t *) + 12), 0x0800);
		m_freem(m);
	}
	struct mbuf *shortf = m_gethdr(M_WAITOK, MT_DATA);
	shortf->m_len = shortf->m_pkthdr.len = 16;
	memset(mtod(shortf, uint8_t *), 0, 16);
	uint16_t vid = 0;
	KT_EXPECT_EQ(ether_vlan_header_to_ether_header(&shortf, &vid), -1);
	KT_EXPECT_TRUE(shortf == nullptr);

	struct mbuf *m = frame(0, 0, 0x0800);
	KT_ASSERT_EQ(ether_tag_src_mac_addr(m), 0);
	struct m_tag *t = m_tag_find(m, PACKET_TAG_SRC_MAC, nullptr);
	KT_ASSERT_TRUE(t != nullptr && t->m_tag_len == 6);
	KT_EXPECT_EQ(memcmp(m_tag_data(t), mtod(m, uint8_t *) + 6, 6), 0);
	m_freem(m);

	const struct {
		const char *text;
		bool ok;
		uint8_t mac[6];
	} macs[] = {
		{ "0:1:2:a:bc:FF", true, { 0, 1, 2, 0x0a, 0xbc, 0xff } },
		{ "02:00:5e:00:01:0a", true, { 2, 0, 0x5e, 0, 1, 0x0a } },
		{ "0:1:2:3:4", false, {} },
		{ "0:1:2:3:4:", false, {} },
		{ "0:1:2:3:4:100", false, {} },
		{ "0:1:2:3:4:g", false, {} },
		{ "", false, {} },
	};
	for (const auto &c : macs) {
		const uint8_t *got = ether_aton(c.text);
		KT_EXPECT_EQ(got != nullptr, c.ok);
		if (got != nullptr && c.ok)
			KT_EXPECT_EQ(memcmp(got, c.mac, 6), 0);
	}
	KT_EXPECT_EQ(ether_modevent(nullptr, MOD_LOAD, nullptr), 0);
	KT_EXPECT_EQ(ether_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
	KT_EXPECT_EQ(ether_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	mtx_unlock(&Giant);
}
