// Units of Ethernet ports against what their card can carry: ports of a
// card type whose attributes allow two tags and native VLAN ids, next to
// the board's own ports, which allow neither; and ports whose card or port
// type registered nothing.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/radix.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/net/kt_info_reply.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "schema/ifopts.h"
#include "schema/pppoe.h"


using namespace getest;

namespace {

constexpr uint32_t TAG_CARD = 42;        // a card type of two tags and native VLAN ids
constexpr uint16_t FPC = 0, TAG_PIC = 1, EMPTY_PIC = 2;

const struct attrib_pic_ether_generic tag_card_ether = { .filter_slots = 64, .max_mtu = 9216,
	.port_caps = GE_PORTCAP_TWO_TAGS | GE_PORTCAP_NATIVE_VID };
const struct attrib_port_ether_generic tag_card_port = { 0, 10000000000ull, 0, 0, {} };

struct ether_vtag tags(uint16_t outer, uint16_t inner, uint16_t count, uint16_t native)
{
	struct ether_vtag v = {};
	v.len = sizeof(v);
	v.family = ETHER_SDL_FAMILY;
	v.info_type = ETHER_VTAG_INFO;
	be16enc(v.outer_vid, outer);
	be16enc(v.inner_vid, inner);
	be16enc(v.tag_count, count);
	be16enc(v.native_vid, native);
	return v;
}

int unit_op(int op, struct ifd_t *d, uint32_t unit, const struct ether_vtag *v)
{
	struct ifd_req r = {};
	r.index = d->ifd_index;
	struct ifl_req l = {};
	l.unit = unit;
	l.vtag = reinterpret_cast<const uint8_t *>(v);
	struct ifl_t *u = nullptr;
	return ifl_request(op, &r, &l, &u);
}

struct ifd_t *add_port(const char *name, uint16_t pic, uint16_t porttype, int *err)
{
	uint8_t sa[32];
	make_sdl(sa, 18, 18, 0, 6);
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = FPC;
	a.media.ifm_porttype = porttype;
	a.pic_slot = (uint8_t)pic;
	a.lladdr = sa;
	struct ifd_req r = port_req(name, &a);
	struct ifd_t *d = nullptr;
	*err = ifd_request(IFR_ADD, &r, &d);
	return *err == 0 ? d : nullptr;
}

int delete_port(const char *name)
{
	struct ifd_req r = port_req(name, nullptr);
	return ifd_request(IFR_DELETE, &r, nullptr);
}

} // namespace

KTEST(EtherUnits, TagsAsTheCardAllows)
{
	su_ctx su;
	uint64_t devbuf = malloc_type_inuse(M_DEVBUF), rnode = malloc_type_inuse(M_RNODE);
	KT_ASSERT_EQ(attrib_pic_store(TAG_CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(tag_card_ether), &tag_card_ether), 0);
	KT_ASSERT_EQ(attrib_port_store(TAG_CARD, 0, ATTRIB_PORT_ETHER_GENERIC, sizeof(tag_card_port), &tag_card_port), 0);
	struct pic *card = pic_alloc(FPC, TAG_PIC, sizeof(struct pic));
	KT_ASSERT_TRUE(card != nullptr);
	card->fpc = FPC;
	card->pic_num = TAG_PIC;
	card->pic_type_id = TAG_CARD;
	int err = 0;
	struct ifd_t *on_card = add_port("ge-0/1/0", TAG_PIC, 0, &err);
	KT_EXPECT_EQ(err, 0);
	struct ifd_t *board = add_port("ge-0/0/0", 0, 0, &err);
	KT_EXPECT_EQ(err, 0);
	KT_ASSERT_TRUE(on_card != nullptr && board != nullptr);
	// Each port reads its own card type's records.
	KT_EXPECT_EQ(if_pfe_ge_softc_of(on_card)->port_attr->speed, 10000000000ull);
	KT_EXPECT_EQ(if_pfe_ge_softc_of(board)->port_attr->speed, 1000000000ull);

	struct tag_case {
		uint16_t outer, inner, count, native;
		int on_card, on_board;
	} cases[] = {
		{ 10, 20, 2, 0, 0, EOPNOTSUPP },     // two tags
		{ 11, 0, 1, 5, 0, EOPNOTSUPP },      // a native VLAN id
		{ 12, 0, 1, 0, 0, 0 },               // one tag: any port
		{ 13, 1, 3, 0, EINVAL, EINVAL },     // three tags: none
		{ 4096, 0, 1, 0, EINVAL, EINVAL },   // past 4095 without the unit flags for it
	};
	uint32_t unit = 1;
	for (const tag_case &c : cases) {
		struct ether_vtag v = tags(c.outer, c.inner, c.count, c.native);
		int fd = kt_klog_open();
		KT_ASSERT_TRUE(fd >= 0);
		u_int seq = msgbufp->write_seq;
		int got_card = unit_op(IFR_ADD, on_card, unit, &v), got_board = unit_op(IFR_ADD, board, unit, &v);
		static char logged[4096];
		kt_msgbuf_since(seq, logged, sizeof(logged));
		kt_klog_close(fd);
		// The board's refusal names the option its card lacks.
		const char *opt = c.count == 2 ? "vlan-tags outer <vlan-id> inner <vlan-id>"
		    : c.native != 0          ? "native-vlan-id"
					     : nullptr;
		if (opt != nullptr) {
			char want[160];
			snprintf(want, sizeof(want), "<4>ether_iflconfig:ge-0/0/0 (porttype %d) does not support %s option",
			    (int)board->ifd_media.ifm_porttype, opt);
			KT_EXPECT_NE(strstr(logged, want), nullptr);
		}
		KT_EXPECT_EQ(got_card, c.on_card);
		KT_EXPECT_EQ(got_board, c.on_board);
		if (got_card == 0) {
			struct ifl_t *u = ifl_find(on_card, unit);
			KT_EXPECT_TRUE(u != nullptr && u->ifl_linktype == ETHER_LINKTYPE_VLAN);
			KT_EXPECT_EQ(unit_op(IFR_DELETE, on_card, unit, nullptr), 0);
		}
		if (got_board == 0)
			KT_EXPECT_EQ(unit_op(IFR_DELETE, board, unit, nullptr), 0);
		KT_EXPECT_TRUE(ifl_find(board, unit) == nullptr);
		unit++;
	}
	// Two tags key on both ids: another inner id is another VLAN.
	struct ether_vtag a = tags(10, 20, 2, 0), b = tags(10, 21, 2, 0);
	KT_EXPECT_EQ(unit_op(IFR_ADD, on_card, 30, &a), 0);
	KT_EXPECT_EQ(unit_op(IFR_ADD, on_card, 31, &b), 0);
	KT_EXPECT_EQ(unit_op(IFR_ADD, on_card, 32, &a), EADDRINUSE);
	// A change to two tags is taken where the card carries them only.
	struct ether_vtag one = tags(40, 0, 1, 0), two = tags(40, 41, 2, 0);
	KT_EXPECT_EQ(unit_op(IFR_ADD, board, 40, &one), 0);
	KT_EXPECT_EQ(unit_op(IFR_CHANGE, board, 40, &two), EOPNOTSUPP);
	KT_EXPECT_EQ(unit_op(IFR_CHANGE, on_card, 30, &two), 0);
	KT_EXPECT_EQ(unit_op(IFR_ADD, on_card, 32, &a), 0);   // 30 gave its VLAN up
	const uint32_t tagged[] = { 30, 31, 32 };
	for (uint32_t u : tagged)
		KT_EXPECT_EQ(unit_op(IFR_DELETE, on_card, u, nullptr), 0);
	KT_EXPECT_EQ(unit_op(IFR_DELETE, board, 40, nullptr), 0);

	KT_EXPECT_EQ(delete_port("ge-0/1/0"), 0);
	KT_EXPECT_EQ(delete_port("ge-0/0/0"), 0);
	pic_dealloc(card);
	KT_EXPECT_EQ(attrib_pic_delete(TAG_CARD, ATTRIB_PIC_ETHER_GENERIC), 0);
	KT_EXPECT_EQ(attrib_port_delete(TAG_CARD, 0, ATTRIB_PORT_ETHER_GENERIC), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_RNODE), rnode);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), devbuf);
}

KTEST(EtherUnits, PortsOfTypesWithoutAttributesAreRefused)
{
	su_ctx su;
	uint64_t devbuf = malloc_type_inuse(M_DEVBUF);
	constexpr uint32_t BARE_CARD = 43;   // registered no Ethernet record
	struct pic *card = pic_alloc(FPC, TAG_PIC, sizeof(struct pic));
	KT_ASSERT_TRUE(card != nullptr);
	card->pic_type_id = BARE_CARD;
	struct {
		uint16_t pic, porttype;
	} cases[] = {
		{ EMPTY_PIC, 77 },   // the board's card type, a port type it did not register
		{ TAG_PIC, 0 },      // a card type without its Ethernet record
	};
	for (const auto &c : cases) {
		int err = 0;
		KT_EXPECT_TRUE(add_port("ge-0/2/0", c.pic, c.porttype, &err) == nullptr);
		KT_EXPECT_EQ(err, ENOENT);
		KT_EXPECT_TRUE(ifd_find("ge-0/2/0", 8) == nullptr);
	}
	pic_dealloc(card);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), devbuf);
}

namespace {

// A unit add naming a link type and an encapsulation in its link
// information; the unit made, or null.
struct ifl_t *unit_with(struct ifd_t *d, uint32_t unit, uint8_t linktype, uint8_t encaps, const struct ether_vtag *v)
{
	uint8_t lp[8] = {};
	lp[4] = linktype;
	lp[5] = encaps;
	struct ifd_req r = {};
	r.index = d->ifd_index;
	struct ifl_req l = {};
	l.unit = unit;
	l.vtag = reinterpret_cast<const uint8_t *>(v);
	l.linkparams = lp;
	l.linkparams_len = sizeof(lp);
	struct ifl_t *u = nullptr;
	return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
}

} // namespace

// A unit takes the encapsulation its request names (14 when it names
// none) and, untagged, its link type (3 for none); a tagged unit is of
// link type 13 whatever it asks; the units of media types 64 and 89 are of
// link types 48 and 59.
KTEST(EtherUnits, LinkTypeAndEncapsulationOfTheRequest)
{
	su_ctx su;
	int err = 0;
	struct ifd_t *d = add_port("ge-0/0/5", EMPTY_PIC, 0, &err);
	KT_ASSERT_TRUE(d != nullptr);
	const struct ether_vtag v100 = tags(100, 0, 1, 0);
	struct {
		uint8_t media, linktype, encaps;
		bool tagged;
		uint8_t want_linktype, want_encaps;
	} cases[] = {
		{ 0, 0, 0, false, 3, 14 },
		{ 0, 0, 39, false, 3, 39 },
		{ 0, 21, 49, false, 21, 49 },
		{ 0, 21, 0, true, 13, 14 },
		{ 64, 0, 0, false, 48, 14 },
		{ 64, 0, 39, true, 48, 39 },
		{ 89, 5, 0, false, 59, 14 },
	};
	const uint8_t media = d->ifd_media.ifm_type;
	for (const auto &c : cases) {
		d->ifd_media.ifm_type = c.media != 0 ? c.media : media;
		const uint32_t unit = c.tagged ? 100 : 0;
		struct ifl_t *u = unit_with(d, unit, c.linktype, c.encaps, c.tagged ? &v100 : nullptr);
		KT_ASSERT_TRUE(u != nullptr);
		KT_EXPECT_EQ(u->ifl_linktype, c.want_linktype);
		KT_EXPECT_EQ(u->ifl_encaps, c.want_encaps);
		KT_EXPECT_EQ(unit_op(IFR_DELETE, d, unit, nullptr), 0);
	}
	d->ifd_media.ifm_type = media;
	KT_EXPECT_EQ(delete_port("ge-0/0/5"), 0);
}

// The encapsulations whose units carry a cross-connect state, and that
// state set and cleared once each way; a replica's unit takes the
// master's with a change.
KTEST(EtherUnits, CrossConnectStateOfAUnit)
{
	su_ctx su;
	int err = 0;
	struct ifd_t *d = add_port("ge-0/0/6", EMPTY_PIC, 0, &err);
	KT_ASSERT_TRUE(d != nullptr);
	for (uint8_t e : { 14, 27, 39, 42, 45, 46, 47, 49, 50, 51, 72 }) {
		struct ifl_t *u = unit_with(d, 0, 0, e, nullptr);
		KT_ASSERT_TRUE(u != nullptr);
		KT_EXPECT_TRUE(ether_ifl_is_ccc_tcc_vpls(u));
		KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	}
	for (uint8_t e : { 1, 13, 26, 40, 57, 62, 63 }) {
		struct ifl_t *u = unit_with(d, 0, 0, e, nullptr);
		KT_ASSERT_TRUE(u != nullptr);
		KT_EXPECT_FALSE(ether_ifl_is_ccc_tcc_vpls(u));
		KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	}
	struct ifl_t *u = unit_with(d, 0, 0, 39, nullptr);
	KT_ASSERT_TRUE(u != nullptr);
	for (bool down : { true, true, false, false }) {
		ether_ifl_ccc_status_change(d, u, down);
		KT_EXPECT_EQ((u->ifl_flags & IFL_F_CCCDOWN) != 0, down);
	}
	ether_ifl_ccc_status_change(d, nullptr, true);
	const uint32_t rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifd_req r = {};
	r.index = d->ifd_index;
	struct ifl_req l = {};
	l.unit = 0;
	l.index = u->ifl_index;
	l.ifl_flags = IFL_F_CCCDOWN;
	struct ifl_t *out = nullptr;
	KT_EXPECT_EQ(ifl_request(IFR_CHANGE, &r, &l, &out), 0);
	KT_EXPECT_TRUE(u->ifl_flags & IFL_F_CCCDOWN);
	l.ifl_flags = 0;
	KT_EXPECT_EQ(ifl_request(IFR_CHANGE, &r, &l, &out), 0);
	KT_EXPECT_FALSE(u->ifl_flags & IFL_F_CCCDOWN);
	qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
	KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	KT_EXPECT_EQ(delete_port("ge-0/0/6"), 0);
}

// The multiservice family of an Ethernet unit is a record of the request's
// flags and table with the multiservice procedure table: a change takes
// the new flags, a delete takes it away; a second add is refused, as for
// every family.
KTEST(EtherUnits, TheMultiserviceFamilyKeepsItsFlagsAndTable)
{
	su_ctx su;
	int err = 0;
	struct ifd_t *d = add_port("ge-0/0/7", EMPTY_PIC, 0, &err);
	KT_ASSERT_TRUE(d != nullptr);
	struct ifl_t *u = unit_with(d, 0, 0, 0, nullptr);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_req fr = {};
	fr.af = AF_MSVC;
	fr.iff_flags = 0x5;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(iff_find(u, AF_MSVC) == f);
	KT_EXPECT_TRUE(f->iff_procs == &msvc_procs);
	KT_EXPECT_EQ(f->iff_flags & 0x5, 0x5u);
	KT_EXPECT_EQ(f->iff_rtbid, 0);
	KT_EXPECT_NE(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	fr.iff_flags = 0x1;
	KT_ASSERT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &f), 0);
	KT_EXPECT_EQ(f->iff_flags & 0x5, 0x1u);
	KT_ASSERT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(u, AF_MSVC) == nullptr);
	KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	KT_EXPECT_EQ(delete_port("ge-0/0/7"), 0);
}

namespace {

// Item 285 as the routing socket hands it over: its decoded record.
struct uifl_item {
	if_pfe_pppoe_uifl_options_rec rec = {};
	struct if_info_item it = { IFLITEM_PPPOE_UIFL, &rec, 4, sizeof(rec) };
	uifl_item(const char *profile, const char *ac, const char *attr3, uint32_t max_sessions)
	{
		text(rec.dynamic_profile, profile);
		text(rec.ac_name, ac);
		text(rec.attr3, attr3);
		rec.dupl = 1;
		rec.max_sessions = max_sessions;
		rec.vsa_ignore = 1;
		rec.attr8 = 8;
		rec.attr10 = 10;
	}
	// A text as a daemon may send it: without its zero.
	static void text(idl_bytes &b, const char *t)
	{
		if (t != nullptr && *t != '\0') {
			b.ptr.set(reinterpret_cast<uint8_t *>(const_cast<char *>(t)));
			b.len = (uint32_t)strlen(t);
		}
	}
};

// The item's text is want with its zero, counted.
bool item_text_is(const idl_bytes &b, const char *want)
{
	const void *p = b.ptr.get();
	return p != nullptr && b.len == strlen(want) + 1 && memcmp(p, want, b.len) == 0;
}

const char Q63[] = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
const char Q31[] = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
const char Q80[] = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

} // namespace

// A PPPoE unit's underlying-unit options: the item's record taken field by
// field (texts cut to what the unit keeps, an empty one clearing it), a
// repeat no change, an item on another unit or not a record left alone;
// the reply's item 285 carries each text with its zero counted, in the
// reply's buffer or, when that is full, in one added to it (a text in
// what room is left); a colour pair
// (item 306) goes on another unit's reply while its first byte is set.
KTEST(EtherUnits, PppoeOptionsAndTheColourPairInTheUnitsReply)
{
	su_ctx su;
	int err = 0;
	struct ifd_t *d = add_port("ge-0/0/7", EMPTY_PIC, 0, &err);
	KT_ASSERT_TRUE(d != nullptr && d->ifd_iflitems != nullptr);
	struct ifl_t *u = unit_with(d, 0, 0, GE_ENCAPS_PPPOE, nullptr);
	KT_ASSERT_TRUE(u != nullptr);
	struct {
		const char *what;
		uifl_item item;
		bool raw;              // handed over as bytes, not the record
		int want;
		bool change;
		const char *profile, *ac, *attr3;   // what the unit keeps
		uint32_t max;
	} cases[] = {
		{ "first", { "prof", "ac", "", 100 }, false, 0, true, "prof", "ac", "", 100 },
		{ "the same again", { "prof", "ac", "", 100 }, false, 0, false, "prof", "ac", "", 100 },
		{ "an empty name clears it", { "prof", "", "x", 100 }, false, 0, true, "prof", "", "x", 100 },
		{ "long texts cut", { Q80, Q80, Q80, 7 }, false, 0, true, Q63, Q63, Q31, 7 },
		{ "not a record", { "other", "", "", 1 }, true, EINVAL, false, Q63, Q63, Q31, 7 },
		{ "back", { "prof", "ac", "", 100 }, false, 0, true, "prof", "ac", "", 100 },
	};
	for (auto &c : cases) {
		struct if_info_item it = c.item.it;
		if (c.raw)
			it.rec_len = 0;
		u->ifl_flags &= ~IFL_F_CONFIG_CHANGED;
		const int e = if_pfe_ge_iflconfig_tlv(d, u, &it);
		if (e != c.want)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.want);
		KT_EXPECT_EQ((u->ifl_flags & IFL_F_CONFIG_CHANGED) != 0, c.change);
		const struct ge_pppoe_uifl *k = if_pfe_get_ge_pppoe_uifl_config(u, 0);
		KT_ASSERT_TRUE(k != nullptr);
		KT_EXPECT_EQ(strcmp(k->dynamic_profile, c.profile), 0);
		KT_EXPECT_EQ(strcmp(k->ac_name, c.ac), 0);
		KT_EXPECT_EQ(strcmp(k->attr3, c.attr3), 0);
		KT_EXPECT_EQ(k->max_sessions, c.max);
	}
	// The reply: every field as kept, each text with its zero.
	for (int left : { 0, 40, -1 }) {
		kt_chain_reply r;
		const int space = r.start(left);
		KT_ASSERT_TRUE(space >= 1024);
		struct iff_info_builder b = r.builder();
		KT_EXPECT_EQ(d->ifd_iflitems(IFR_GET, u, &b), 0);
		const rts_msg_info_rec *got = nullptr;
		for (uint32_t i = 0; i < r.hdr.info.count; i++)
			if (r.hdr.info.ptr.get()[i].get()->sel == IFLITEM_PPPOE_UIFL)
				got = r.hdr.info.ptr.get()[i].get();
		KT_ASSERT_TRUE(got != nullptr);
		const if_pfe_pppoe_uifl_options_rec &o = got->u.if_pfe_pppoe_uifl_options;
		KT_EXPECT_TRUE(item_text_is(o.dynamic_profile, "prof"));
		KT_EXPECT_TRUE(item_text_is(o.ac_name, "ac"));
		KT_EXPECT_EQ(o.attr3.len, 0u);
		KT_EXPECT_EQ((int)o.dupl, 1);
		KT_EXPECT_EQ(o.max_sessions, 100u);
		KT_EXPECT_EQ((int)o.vsa_ignore, 1);
		KT_EXPECT_EQ(o.attr8, 8u);
		KT_EXPECT_EQ((int)o.attr10, 10);
		KT_EXPECT_EQ(r.in_first(got, space), left < 0);
		// A text takes the room the item did not find.
		KT_EXPECT_EQ(r.in_first(o.dynamic_profile.ptr.get(), space), left != 0);
		KT_EXPECT_TRUE(r.find_none(GE_IFL_PC_OPTIONS));
	}
	// An item of another unit is left alone.
	KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	u = unit_with(d, 0, 0, 0, nullptr);
	KT_ASSERT_TRUE(u != nullptr);
	uifl_item other("prof", "ac", "", 100);
	KT_EXPECT_EQ(if_pfe_ge_iflconfig_tlv(d, u, &other.it), 0);
	KT_EXPECT_TRUE(if_pfe_get_ge_pppoe_uifl_config(u, 0) == nullptr);
	// The colour pair: item 306 while its first byte is set.
	int cerr = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(u, 1, &cerr);
	KT_ASSERT_TRUE(cfg != nullptr);
	struct {
		uint8_t pair[2];
		bool item;
	} pairs[] = { { { 5, 9 }, true }, { { 0, 9 }, false }, { { 2, 0 }, true } };
	for (const auto &p : pairs) {
		cfg->opt[0] = p.pair[0];
		cfg->opt[1] = p.pair[1];
		kt_info_reply r;
		struct iff_info_builder b = r.builder();
		KT_EXPECT_EQ(d->ifd_iflitems(IFR_GET, u, &b), 0);
		const rts_msg_info_rec *c = r.find(GE_IFL_PC_OPTIONS);
		KT_EXPECT_EQ(c != nullptr, p.item);
		if (c != nullptr) {
			KT_EXPECT_EQ((int)c->u.mc_ae_color.color_type, (int)p.pair[0]);
			KT_EXPECT_EQ((int)c->u.mc_ae_color.color, (int)p.pair[1]);
		}
		KT_EXPECT_TRUE(r.find(IFLITEM_PPPOE_UIFL) == nullptr);
		// None for a delete.
		kt_info_reply del;
		b = del.builder();
		KT_EXPECT_EQ(d->ifd_iflitems(IFR_DELETE, u, &b), 0);
		KT_EXPECT_TRUE(del.find(GE_IFL_PC_OPTIONS) == nullptr);
	}
	KT_EXPECT_EQ(unit_op(IFR_DELETE, d, 0, nullptr), 0);
	KT_EXPECT_EQ(delete_port("ge-0/0/7"), 0);
}
