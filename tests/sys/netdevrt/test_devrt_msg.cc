// Device-route messages: the codecs, the handlers of the routing-socket
// messages, the ifd and ifl tables, the internal client, and the chassis
// transport learning the stack members from committed device routes.
#include "sys/errno.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/nettnp/tnp_devrt.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/endian.h"
#include "tests/ktest_model.h"
#include "tests/sys/netdevrt/devrt_fixture.h"
#include "tests/sys/nettnp/tnp_fixture.h"

using namespace devrttest;

namespace {

// A TLV input written element by element.
struct tlv {
	// el() appends without checking this size, so a test must keep its input below 768 bytes. The
	// largest single element below takes 4 + 300.
	uint8_t b[768];
	uint32_t n = 0;
	// Appends one element: a big-endian id, a big-endian length, then the value. The length counts
	// the value alone, without header or padding. Returning *this lets a test chain its elements.
	tlv &el(uint16_t id, const void *v, uint16_t len, bool padded = true)
	{
		be16enc(b + n, id);
		be16enc(b + n + 2, len);
		memcpy(b + n + 4, v, len);
		n += 4 + len;
		// Padding brings n up to a multiple of 4 but leaves the length field as it was: a 3-byte
		// value ends at 7 and one zero byte takes it to 8.
		while (padded && n % 4 != 0)
			b[n++] = 0;
		return *this;
	}
	tlv &u32(uint16_t id, uint32_t v)
	{
		uint8_t w[4];
		be32enc(w, v);
		return el(id, w, 4);
	}
};

// The caller frees the record with M_TEMP. It starts as zeros, which the whole-record memcmp() of
// the round trip and the checks for untouched slots rely on.
struct devrt_info *new_info(void)
{
	return static_cast<struct devrt_info *>(malloc(sizeof(struct devrt_info), M_TEMP, M_WAITOK | M_ZERO));
}

} // namespace

KTEST(DevrtIdl, SizesOfTheRecords)
{
	static const struct {
		uint32_t rec, idr;
		// A null buffer with size 0 makes an encoder return the length it needs, so the table can
		// be filled without encoding anything. Record and image sizes may differ: a system id is 6
		// bytes as a record and 8 as an image.
		uint32_t have_rec, have_idr;
	} cases[] = {
		{ 6, 8, tlv_rtti_sizeof_devrt_sysid_0, idr_encode_devrt_sysid_0(nullptr, nullptr, 0) },
		{ 8, 8, tlv_rtti_sizeof_vc_port_0, idr_encode_vc_port_0(nullptr, nullptr, 0) },
		{ 12, 12, tlv_rtti_sizeof_weighted_vc_port_0, idr_encode_weighted_vc_port_0(nullptr, nullptr, 0) },
		{ 204, 204, tlv_rtti_sizeof_vc_route_0, idr_encode_vc_route_0(nullptr, nullptr, 0) },
		{ 516, 516, tlv_rtti_sizeof_vc_egress_filter_0, idr_encode_vc_egress_filter_0(nullptr, nullptr, 0) },
		{ 776, 776, tlv_rtti_sizeof_unicast_trunk_mp_0, idr_encode_unicast_trunk_mp_0(nullptr, nullptr, 0) },
		{ 772, 772, tlv_rtti_sizeof_multicast_ports_mp_0, idr_encode_multicast_ports_mp_0(nullptr, nullptr, 0) },
		{ 5544, 5540, tlv_rtti_sizeof_devrt_info_0, idr_encode_devrt_info_0(nullptr, nullptr, 0) },
		{ 24, 24, tlv_rtti_sizeof_l2lrn_rtinfo_0, idr_encode_l2lrn_rtinfo_0(nullptr, nullptr, 0) },
		{ 68, 68, tlv_rtti_sizeof_l2lrn_rtinfo_enh_0, idr_encode_l2lrn_rtinfo_enh_0(nullptr, nullptr, 0) },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(c.have_rec, c.rec);
		KT_EXPECT_EQ(c.have_idr, c.idr);
	}
	// Full TLV forms.
	struct vc_port p = {};
	struct weighted_vc_port w = {};
	struct devrt_sysid s = {};
	struct iri_addr_map m = {};
	KT_EXPECT_EQ(tlv_encode_vc_port_0(&p, nullptr, 0), 40u);
	KT_EXPECT_EQ(tlv_encode_weighted_vc_port_0(&w, nullptr, 0), 48u);
	// One element: 4 bytes of header, 6 of id and 2 of padding make 12. The address map needs no
	// padding: 4 + 256 = 260.
	KT_EXPECT_EQ(tlv_encode_devrt_sysid_0(&s, nullptr, 0), 12u);
	KT_EXPECT_EQ(tlv_encode_iri_addr_map_0(&m, nullptr, 0), 260u);
}

KTEST(DevrtIdl, DeviceRouteRoundTripsWithAllSlots)
{
	struct devrt_info *in = new_info(), *out = new_info();
	in->vc_route_metric = 7;
	in->vc_route_count = 2;
	// Slot 0 stays zero and slot 1 carries the data, so a decoder that packed or reordered the
	// slots would fail the comparison. Index 63 of the port arrays and 255 of the map test the far
	// ends in the same way.
	in->vc_routes[1].is_trunk = 1;
	in->vc_routes[1].trunk_id = 0x01020304;
	in->vc_routes[1].port_count = 1;
	in->vc_routes[1].ports[0] = { 1, 26, 0x1234, 0xa0b0c0d0 };
	in->vc_efilter_count = 1;
	in->vc_efilters[0].port_count = 64;
	in->vc_efilters[0].ports[63].port_num = 9;
	in->iri_addrs.map[255] = 0x80;
	in->global_id = 3;
	in->member_id = 2;
	in->member_mode = DEVRT_MODE_BACKUP;
	in->remote_sysid = { { 1, 2, 3, 4, 5, 6 } };
	in->unicast_trunks.mp_ports[63].weight = 5;
	in->multicast_ports.mp_count = 4;
	in->tail_word1 = 11;
	in->tail_word2 = 12;
	// The first call measures, and the second must fill exactly that many bytes.
	uint32_t len = tlv_encode_devrt_info_0(in, nullptr, 0);
	auto *buf = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
	KT_ASSERT_EQ(tlv_encode_devrt_info_0(in, buf, len), len);
	// Eight route elements, whatever the count says.
	int id3 = 0;
	// Steps from header to header, rounding up to the next multiple of 4: an element at 0 with a
	// 6-byte value puts the next one at (0 + 4 + 6 + 3) & ~3 = 12. The condition keeps the header
	// read inside the buffer.
	for (uint32_t p = 0; p + 4 <= len;) {
		uint16_t id = be16dec(buf + p), l = be16dec(buf + p + 2);
		id3 += id == 3;
		p = (p + 4 + l + 3) & ~3u;
	}
	KT_EXPECT_EQ(id3, 8);
	KT_EXPECT_EQ(tlv_decode_devrt_info_0(out, buf, len, devrt_idl_alloc, nullptr), (int32_t)len);
	in->tail_spare = 0;
	// The comparison covers the whole record, any padding included, so both sides must agree even
	// in bytes that no field uses.
	KT_EXPECT_EQ(memcmp(in, out, sizeof(*in)), 0);
	// The IDR image too.
	uint8_t *img = static_cast<uint8_t *>(malloc(5540, M_TEMP, M_WAITOK));
	KT_EXPECT_EQ(idr_encode_devrt_info_0(in, img, 5540), 5540u);
	KT_EXPECT_EQ(idr_decode_devrt_info_0(out, img, 5540, nullptr, nullptr), 5540);
	KT_EXPECT_EQ(memcmp(in, out, sizeof(*in)), 0);
	// The image has one fixed size; a single missing byte refuses it, where the TLV form accepts
	// absent elements.
	KT_EXPECT_EQ(idr_decode_devrt_info_0(out, img, 5539, nullptr, nullptr), IDL_EMALFORMED);
	// The port's ifd index is big-endian, its ifl index host order.
	struct vc_port port = { 1, 2, 0x1234, 0x11223344 }, back = {};
	uint8_t pi[8];
	idr_encode_vc_port_0(&port, pi, 8);
	KT_EXPECT_EQ(be16dec(pi + 2), 0x1234);
	// Decoding with le32dec() takes host order to be little-endian, so this check holds on such a
	// host and not on a big-endian one.
	KT_EXPECT_EQ(le32dec(pi + 4), 0x11223344u);
	uint8_t pt[40];
	KT_ASSERT_EQ(tlv_encode_vc_port_0(&port, pt, 40), 40u);
	KT_EXPECT_EQ(tlv_decode_vc_port_0(&back, pt, 40, nullptr, nullptr), 40);
	KT_EXPECT_EQ(memcmp(&port, &back, 8), 0);
	free(img, M_TEMP);
	free(buf, M_TEMP);
	free(out, M_TEMP);
	free(in, M_TEMP);
}

KTEST(DevrtIdl, DecoderEdgeCases)
{
	struct devrt_info *info = new_info();
	// Two id-3 elements fill slots 0 and 1; an id-12 element is skipped.
	struct vc_route r = {};
	// A non-zero trunk id lets a filled slot be told from an empty one.
	r.trunk_id = 9;
	uint8_t rv[256];
	uint32_t rl = tlv_encode_vc_route_0(&r, rv, sizeof(rv));
	tlv t;
	t.u32(2, 2).el(3, rv, (uint16_t)rl).el(3, rv, (uint16_t)rl).u32(12, 77).u32(9, 4);
	KT_EXPECT_EQ(tlv_decode_devrt_info_0(info, t.b, t.n, nullptr, nullptr), (int32_t)t.n);
	KT_EXPECT_EQ(info->vc_routes[0].trunk_id, 9u);
	KT_EXPECT_EQ(info->vc_routes[1].trunk_id, 9u);
	KT_EXPECT_EQ(info->vc_routes[2].trunk_id, 0u);
	// The id-9 element follows the unknown id 12, so reading 4 here proves that the decoder
	// stepped over the unknown element and went on.
	KT_EXPECT_EQ(info->member_id, 4u);
	// Ten port images in a route: ports 0 to 9, the rest zero.
	uint8_t imgs[80];
	for (int i = 0; i < 10; i++) {
		// Port numbers run from 1 to 10, so the tenth image (10) cannot be mistaken for a slot
		// left at zero.
		struct vc_port p = { 1, (uint8_t)(i + 1), 0, 0 };
		idr_encode_vc_port_0(&p, imgs + 8 * i, 8);
	}
	tlv t2;
	// A single id-4 element packs the port images back to back: 80 bytes at 8 bytes an image make
	// 10 ports.
	t2.u32(3, 99).el(4, imgs, 80);
	KT_EXPECT_EQ(tlv_decode_vc_route_0(&r, t2.b, t2.n, nullptr, nullptr), (int32_t)t2.n);
	KT_EXPECT_EQ(r.ports[9].port_num, 10);
	KT_EXPECT_EQ(r.ports[10].port_num, 0);
	// The count is kept as sent, 99, although ten images came. The decoder does not judge it; a
	// port count out of range is refused later, by the message handler, as
	// MessagesBeyondTheLimitsAreRefused shows.
	KT_EXPECT_EQ(r.port_count, 99);
	// A port image cut short fails the whole decode.
	tlv t3;
	// 12 bytes are one whole image and half of a second.
	t3.el(4, imgs, 12);
	KT_EXPECT_EQ(tlv_decode_vc_route_0(&r, t3.b, t3.n, nullptr, nullptr), IDL_EMALFORMED);
	// Later elements overwrite earlier ones (no presence map).
	tlv t4;
	uint8_t one = 1, two = 2;
	t4.el(1, &one, 1).el(1, &two, 1);
	struct vc_port p = {};
	tlv_decode_vc_port_0(&p, t4.b, t4.n, nullptr, nullptr);
	KT_EXPECT_EQ(p.dev_num, 2);
	// Short and long maps; short system ids.
	static const uint8_t bytes[300] = { 0xaa, 0xbb, 0xcc, 0xdd };
	// Nothing initialises m, so the zero expected at map[3] has to be written by the decoder.
	struct iri_addr_map m;
	tlv t5;
	t5.el(1, bytes, 3);
	KT_EXPECT_EQ(tlv_decode_iri_addr_map_0(&m, t5.b, t5.n, nullptr, nullptr), (int32_t)t5.n);
	KT_EXPECT_EQ(m.map[2], 0xcc);
	KT_EXPECT_EQ(m.map[3], 0);
	tlv t6;
	// The map holds 256 bytes. The 44 surplus bytes are dropped, yet the result still counts the
	// full element, so a caller's position stays right.
	t6.el(1, bytes, 300);
	KT_EXPECT_EQ(tlv_decode_iri_addr_map_0(&m, t6.b, t6.n, nullptr, nullptr), (int32_t)t6.n);
	KT_EXPECT_EQ(m.map[0], 0xaa);
	// The TLV form took 3 bytes and filled up the rest; the fixed image refuses even 255 of 256.
	KT_EXPECT_EQ(idr_decode_iri_addr_map_0(&m, bytes, 255, nullptr, nullptr), IDL_EMALFORMED);
	struct devrt_sysid s;
	tlv t7;
	t7.el(1, bytes, 4);
	KT_EXPECT_EQ(tlv_decode_devrt_sysid_0(&s, t7.b, t7.n, nullptr, nullptr), (int32_t)t7.n);
	KT_EXPECT_EQ(s.id[3], 0xdd);
	KT_EXPECT_EQ(s.id[4], 0);
	// The record has 6 bytes but its image has 8, so 6 and 7 are both too short.
	for (uint32_t len : { 6u, 7u })
		KT_EXPECT_EQ(idr_decode_devrt_sysid_0(&s, bytes, len, nullptr, nullptr), IDL_EMALFORMED);
	// A scalar shorter than its width is malformed.
	tlv t8;
	// Padding leaves 4 bytes in the buffer, so the refusal must come from the element's stated
	// length of 3 and not from running out of input.
	t8.el(9, bytes, 3);
	KT_EXPECT_EQ(tlv_decode_devrt_info_0(info, t8.b, t8.n, nullptr, nullptr), IDL_EMALFORMED);
	// The system id travels as its IDR image and must fill the element.
	tlv t9;
	// Six bytes would fill the record, but inside a device route the element has to hold the
	// 8-byte image. The system id's own TLV decoder above is more lenient and took 4 bytes.
	t9.el(11, bytes, 6);
	KT_EXPECT_EQ(tlv_decode_devrt_info_0(info, t9.b, t9.n, nullptr, nullptr), IDL_EMALFORMED);
	free(info, M_TEMP);
}

KTEST(DevrtIdl, OpaqueUnion)
{
	// The union opens with 12 bytes: a word left zero here, the member length at offset 4 and the
	// selector at offset 8, both big-endian.
	uint8_t b[64] = {};
	struct rt_opaque_info u = {};
	// Incomplete: fewer than 12 bytes, or less than the member length.
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 10, devrt_idl_alloc, nullptr), 0);
	// Input that is merely incomplete gives result 0, and the selector is reset to -1.
	KT_EXPECT_EQ(u.selector, -1);
	be32enc(b + 4, 40);
	// A 40-byte member needs 12 + 40 = 52 bytes, and 30 are offered.
	be32enc(b + 8, 5);
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 30, devrt_idl_alloc, nullptr), 0);
	// An unknown selector is skipped with the member untouched.
	be32enc(b + 4, 4);
	be32enc(b + 8, 7);
	// A marker value: if the decoder wrote to the member for selector 7, the check below would see
	// it change. The result is still 12 + 4 = 16, so the unknown member is stepped over.
	u.member.addr = 0x1234;
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 16, devrt_idl_alloc, nullptr), 16);
	KT_EXPECT_EQ(u.selector, 7);
	KT_EXPECT_EQ(u.member.addr, 0x1234u);
	// A device route of no bytes: a cleared record, result 12.
	be32enc(b + 4, 0);
	be32enc(b + 8, 5);
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 12, devrt_idl_alloc, nullptr), 12);
	// The decoder got this record from devrt_idl_alloc, and it now belongs to the caller, who has
	// to release it with the matching free function.
	KT_ASSERT_TRUE(bool(u.member));
	tlv_release_rt_opaque_info_0(&u, devrt_idl_free, nullptr);
	// The same bytes without an allocator: the member has nowhere to live, even though it carries
	// no data.
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 12, nullptr, nullptr), IDL_ENOMEM);
	// A length that overflows.
	be32enc(b + 4, 0xfffffff8u);
	// In 32 bits, 0xfffffff8 + 12 wraps to 4, which would seem to fit in 64. The length has to be
	// checked in a way that does not wrap.
	KT_EXPECT_EQ(tlv_decode_rt_opaque_info_0(&u, b, 64, devrt_idl_alloc, nullptr), IDL_EMALFORMED);
	// The any-width field of the layer-2 record.
	struct l2lrn_rtinfo l2;
	// Eight big-endian bytes hold 0x12345, and the 16-bit field keeps the low half, 0x2345. Three
	// bytes are no integer width and give 0.
	static const uint8_t eight[8] = { 0, 0, 0, 0, 0, 1, 0x23, 0x45 }, three[3] = { 1, 2, 3 };
	tlv t;
	t.el(6, eight, 8);
	KT_EXPECT_EQ(tlv_decode_l2lrn_rtinfo_0(&l2, t.b, t.n, nullptr, nullptr), (int32_t)t.n);
	KT_EXPECT_EQ(l2.rtinfo_f, 0x2345);
	tlv t2;
	t2.el(6, three, 3);
	tlv_decode_l2lrn_rtinfo_0(&l2, t2.b, t2.n, nullptr, nullptr);
	// l2 still held 0x2345 from the decode before, so this 0 was written and not merely left
	// alone.
	KT_EXPECT_EQ(l2.rtinfo_f, 0);
}

KTEST(DevrtRtsock, RouteMessages)
{
	KT_ASSERT_TRUE(start(67));
	marker mk;
	recorder *r = listen();
	route a(0, 1, 1, 1, 0);
	static const struct {
		const char *what;
		uint16_t bits;
		uint8_t version;
		// 0x3005 differs from 5, and the dtype 0x1ffe from 4094 (0xffe), only above the low twelve
		// bits, and both are accepted.
		uint16_t subtype;
		uint16_t dtype;
		int error;
		// Kept apart from error because success does not imply an entry: the 7-bit prefix returns
		// 0 and stores nothing.
		bool stored;
	} cases[] = {
		{ "24-bit prefix", 24, 104, 5, 0, EINVAL, false },
		{ "7-bit prefix", 7, 104, 5, 0, 0, false },
		{ "version 103", 16, 103, 5, 0, EINVAL, false },
		{ "sub-type 6", 16, 104, 6, 0, EINVAL, false },
		{ "sub-type 0x3005", 16, 104, 0x3005, 0, 0, true },
		{ "union, dtype 0x1ffe", 16, 104, 5, 0x1ffe, 0, true },
		{ "union, dtype 4093", 16, 104, 5, 4093, EINVAL, false },
	};
	for (const auto &c : cases) {
		rt_message msg(1, 0, 1, a.info, c.subtype);
		msg.m.prefix_bits = c.bits;
		msg.m.hdr.version = c.version;
		// dtype 0 stands for the bare form that rt_message builds by itself; other values wrap the
		// same data in the union.
		if (c.dtype != 0)
			msg.as_union(a.info, c.dtype);
		r->n = 0;
		KT_EXPECT_EQ(msg.send(), c.error);
		KT_EXPECT_EQ(a.entry() != nullptr, c.stored);
		KT_EXPECT_EQ(r->count('G'), c.stored ? 1 : 0);
		// The cases share one key, so an entry left behind would make the next refused case look
		// stored.
		if (a.entry() != nullptr)
			devrt_entry_delete(a.entry());
	}
	// Replacing a route: the message clients hear the old data deleted and
	// the new added; a delete of an unknown route is refused.
	rt_message add(1, 0, 1, a.info);
	KT_EXPECT_EQ(add.send(), 0);
	r->n = 0;
	KT_EXPECT_EQ(add.send(), 0);
	char kinds[16];
	r->kinds(kinds, sizeof(kinds));
	KT_EXPECT_EQ(strcmp(kinds, "GG"), 0);
	KT_EXPECT_EQ(r->ev[0].a, (uint32_t)DEVRT_OP_DELETE);
	KT_EXPECT_EQ(r->ev[1].a, (uint32_t)DEVRT_OP_ADD);
	// A delete names its route by key and needs no data. Sent again, it finds no entry and returns
	// ESRCH.
	rt_message del(3, 0, 1, nullptr);
	KT_EXPECT_EQ(del.send(), 0);
	KT_EXPECT_TRUE(a.entry() == nullptr);
	KT_EXPECT_EQ(del.send(), ESRCH);
	// A marker makes everything pending commit.
	rt_message m(1, 0, 255, mk.info);
	KT_EXPECT_EQ(add.send(), 0);
	r->n = 0;
	KT_EXPECT_EQ(m.send(), 0);
	// The re-added route stayed pending until the marker came: one route to commit, so one event,
	// and only then is its member present.
	KT_EXPECT_EQ(r->count('E'), 1);
	KT_EXPECT_EQ(devrt_member_is_present(1), 1);
}

// What a message could say that the library would take for a broken
// invariant is refused before it gets there.
KTEST(DevrtRtsock, MessagesBeyondTheLimitsAreRefused)
{
	KT_ASSERT_TRUE(start(67));
	route a(0, 1, 1, 1, 0);
	static const struct {
		const char *what;
		uint8_t local;
		// Null where the local device alone puts the message out of range.
		void (*spoil)(struct devrt_info *);
	} cases[] = {
		{ "local device 8", 8, nullptr },
		{ "local device 255", 255, nullptr },
		{ "nine routes", 0, [](struct devrt_info *i) { i->vc_route_count = 9; } },
		{ "negative route count", 0, [](struct devrt_info *i) { i->vc_route_count = -1; } },
		{ "25 ports", 0,
		    [](struct devrt_info *i) {
			    // One route is put in use so that the port count of slot 0 matters.
			    i->vc_route_count = 1;
			    i->vc_routes[0].port_count = 25;
		    } },
		{ "five egress filters", 0, [](struct devrt_info *i) { i->vc_efilter_count = 5; } },
		{ "65 filter ports", 0,
		    [](struct devrt_info *i) {
			    // 64 filter ports pass in the round trip, so 65 is the first count over the limit.
			    i->vc_efilter_count = 1;
			    i->vc_efilters[0].port_count = 65;
		    } },
		{ "marker off local device 0", 1, [](struct devrt_info *i) {
			 // Flag and system id are both those of a proper marker, leaving local device 1 as the
			 // sole reason to refuse. The next case keeps device 0 and gets the system id wrong.
			 i->is_marker = 1;
			 i->remote_sysid = marker_sysid;
		 } },
		{ "marker with a member's system id", 0, [](struct devrt_info *i) { i->is_marker = 1; } },
	};
	for (const auto &c : cases) {
		// Built anew for each case, so that damage done by one spoil function does not carry over
		// to the next.
		route b(c.local, 1, 1, 1, 0);
		if (c.spoil != nullptr)
			c.spoil(b.info);
		rt_message msg(1, c.local, 1, b.info);
		KT_EXPECT_EQ(msg.send(), EINVAL);
		// Refusal has to come before anything is stored: the first step of the iteration already
		// finds the table empty.
		KT_EXPECT_TRUE(devrt_entry_table_iterate(nullptr) == nullptr);
	}
	// A bare length past the data, and no data at all.
	rt_message longer(1, 0, 1, a.info);
	// The data is what follows the 4-byte header, opaque_len - 4 bytes, so this length claims one
	// byte too many.
	struct devrt_opaque_bare_hdr h = { 5, (uint16_t)(longer.m.opaque_len - 3) };
	memcpy(longer.opaque, &h, sizeof(h));
	KT_EXPECT_EQ(longer.send(), EINVAL);
	// A delete may come without data, as in RouteMessages; an add may not.
	rt_message none(1, 0, 1, nullptr);
	KT_EXPECT_EQ(none.send(), EINVAL);
	KT_EXPECT_TRUE(devrt_entry_table_iterate(nullptr) == nullptr);
}

namespace {

// m.media points into the same object and m.name at the caller's string, so an ifd_message must
// not be copied and the name must outlive it.
struct ifd_message {
	struct devrt_ifd_msg m = {};
	struct devrt_ifmedia media = {};
	ifd_message(uint8_t op, uint16_t index, const char *name, uint32_t flags, uint8_t dev, uint64_t mask)
	{
		m.hdr.version = DEVRT_IFD_VERSION;
		m.hdr.type = 5;
		m.hdr.op = op;
		m.ifd_index = index;
		m.flags = flags;
		m.name = name;
		m.namelen = (uint32_t)strlen(name);
		media.local_dev = dev;
		media.global_id = dev;
		media.port_mask = mask;
		m.media = &media;
	}
	int send() { return devrt_ifd_rtsock_msg(&m); }
};

} // namespace

KTEST(DevrtRtsock, IfdMessages)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	// Two bits in the mask mean two port events ahead of each ifd event, which puts the ifd events
	// at 2, 5 and 8.
	ifd_message add(1, 7, "vcp-255/1/0", 0x4, 0, 1ull << 3 | 1ull << 5);
	KT_EXPECT_EQ(add.send(), 0);
	char kinds[32];
	r->kinds(kinds, sizeof(kinds));
	// Ports then the ifd on creation; then one administrative and one link event.
	KT_EXPECT_EQ(strcmp(kinds, "ppIppIppI"), 0);
	KT_EXPECT_EQ(r->ev[2].a, (uint32_t)DEVRT_OP_ADD);
	KT_EXPECT_EQ(r->ev[5].a, (uint32_t)DEVRT_OP_ADMIN_DOWN);
	KT_EXPECT_EQ(r->ev[8].a, (uint32_t)DEVRT_OP_DOWN);
	KT_EXPECT_EQ(devrt_vcp_port_mask(0), 1ull << 3 | 1ull << 5);
	// Again for the existing ifd: no new one, flags replaced, two events.
	r->n = 0;
	// Going from 0x4 to 0 brings up both the administrative state and the link, hence two ifd
	// events and none for a creation.
	add.m.flags = 0;
	KT_EXPECT_EQ(add.send(), 0);
	KT_EXPECT_EQ(r->count('I'), 2);
	KT_EXPECT_EQ(devrt_ifd_flags(devrt_ifd_lookup(7)), 0u);
	// Administrative state first, then the link; 0x4 is down for both.
	static const struct {
		uint32_t from, to;
		// Expected operations in order, zero for none. With 0x4 set the link is down already, so
		// dropping 0x1 beside it raises nothing, while 0x1 to 0 raises a link-up alone.
		uint32_t ops[2];
	} changes[] = {
		{ 0x4 | 0x1, 0x4, { 0, 0 } },
		{ 0x4, 0x4 | 0x2, { 0, 0 } },
		{ 0x4 | 0x2, 0x4, { 0, 0 } },
		{ 0x1, 0x0, { DEVRT_OP_UP, 0 } },
		{ 0x0, 0x4, { DEVRT_OP_ADMIN_DOWN, DEVRT_OP_DOWN } },
		{ 0x4, 0x0, { DEVRT_OP_ADMIN_UP, DEVRT_OP_UP } },
		{ 0x0, 0x8, { DEVRT_OP_DOWN, 0 } },
	};
	for (const auto &c : changes) {
		devrt_ifd_set_flags(devrt_ifd_lookup(7), c.from);
		ifd_message ch(2, 7, "vcp-255/1/0", c.to, 0, 0);
		// Cleared after the starting flags are set, so whatever that step raised is not counted.
		r->n = 0;
		KT_EXPECT_EQ(ch.send(), 0);
		int n = 0;
		for (int i = 0; i < r->n; i++)
			if (r->ev[i].kind == 'I')
				KT_EXPECT_EQ(r->ev[i].a, c.ops[n++]);
		// Catches events that never came; a surplus one fails above against a zero.
		KT_EXPECT_EQ(n, (c.ops[0] != 0) + (c.ops[1] != 0));
	}
	// Refused or ignored.
	r->n = 0;
	ifd_message v105(1, 8, "vcp-0", 0, 0, 1);
	v105.m.hdr.version = 105;
	KT_EXPECT_EQ(v105.send(), EINVAL);
	ifd_message other(1, 9, "ge-0/0/0", 0, 0, 1);
	// A name that does not start with "vcp-" is not an error: the message is ignored with success,
	// and the event count below stays 0.
	KT_EXPECT_EQ(other.send(), 0);
	ifd_message nomedia(1, 10, "vcp-1", 0, 0, 1);
	nomedia.m.media = nullptr;
	KT_EXPECT_EQ(nomedia.send(), EINVAL);
	ifd_message bigdev(1, 11, "vcp-2", 0, 8, 1);
	KT_EXPECT_EQ(bigdev.send(), EINVAL);
	static const char longname[] = "vcp-0123456789012345678901234567890123456789012345678901234567";
	// PortMasksAndTables shows a 58-character name being kept; this one is longer.
	ifd_message toolong(1, 12, longname, 0, 0, 1);
	KT_EXPECT_EQ(toolong.send(), EINVAL);
	KT_EXPECT_EQ(r->n, 0);
	ifd_message gone(3, 13, "vcp-3", 0, 0, 0);
	KT_EXPECT_EQ(gone.send(), ESRCH);
	// The ifl of the ifd.
	struct devrt_ifl_msg ifl = { { 0, 0, 6, 1, 0, 0 }, 7, 0x55 };
	devrt_ifl_rtsock_msg(&ifl);
	KT_EXPECT_EQ(devrt_ifd_lookup(7)->ifl_index, 0x55u);
	ifl.hdr.op = 3;
	devrt_ifl_rtsock_msg(&ifl);
	KT_EXPECT_EQ(devrt_ifd_lookup(7)->ifl_index, 0u);
	ifl.ifd_index = 99;
	devrt_ifl_rtsock_msg(&ifl);       // unknown ifd: dropped
	// Deleting it gives its ports back.
	ifd_message del(3, 7, "vcp-255/1/0", 0, 0, 0);
	KT_EXPECT_EQ(del.send(), 0);
	KT_EXPECT_EQ(devrt_vcp_port_mask(0), 0ull);
	// Stacking blobs only.
	struct devrt_gencfg_msg g = { { 0, 0, 72, 1, 0, 0 }, 34, 1, "k", 1 };
	r->n = 0;
	devrt_rtsock_msg_handler(&g);
	KT_EXPECT_EQ(r->count('g'), 0);
	// Nothing but the major type changes between the two calls: 34 raises no event and 35 raises
	// one.
	g.major_type = 35;
	devrt_rtsock_msg_handler(&g);
	KT_EXPECT_EQ(r->count('g'), 1);
}

KTEST(DevrtIfd, PortMasksAndTables)
{
	KT_ASSERT_TRUE(start(67));
	uint8_t ports[64];
	uint32_t n = 0;
	// With the top bit set the rest is one port number and not a mask: 0x21 gives port 33, not
	// ports 0 and 5.
	KT_EXPECT_EQ(devrt_ifd_portmask_to_ports(0x8000000000000021ull, ports, &n, 24), 0);
	KT_EXPECT_EQ(n, 1u);
	KT_EXPECT_EQ(ports[0], 33);
	uint64_t mask25 = (1ull << 25) - 1;
	// A recognisable value: 25 ports exceed the limit of 24, and the failing call must leave the
	// count alone.
	n = 99;
	KT_EXPECT_EQ(devrt_ifd_portmask_to_ports(mask25, ports, &n, 24), 1);
	KT_EXPECT_EQ(n, 99u);
	recorder *r = listen();
	struct devrt_ifd *wide = devrt_ifd_locate(1, "vcp-0", 5, 0, 0, mask25, 0);
	struct devrt_ifd *single = devrt_ifd_locate(2, "vcp-1", 5, 0, 0, DEVRT_PORTMASK_SINGLE | 3, 0x1);
	// Both ifds cover port 3 of device 0, but the mask of the first is the 25-port one that could
	// not be expanded above.
	KT_EXPECT_TRUE(devrt_ifd_table_get_ifd_handle(0, 3) == single);   // the wide one is passed over
	KT_EXPECT_EQ(devrt_ifd_is_linkup(0, 3), 0);
	KT_EXPECT_EQ(devrt_ifd_is_link_adminup(0, 3), 1);
	KT_EXPECT_EQ(devrt_ifd_is_linkup(0, 40), 0);
	// On no local device: only the ifd event.
	r->n = 0;
	// The mask names eight ports, but 0xff is no local device, so no port event is raised for
	// them.
	devrt_ifd_locate(3, "vcp-2", 5, 0xff, 0, 0xff, 0);
	char kinds[8];
	r->kinds(kinds, sizeof(kinds));
	KT_EXPECT_EQ(strcmp(kinds, "I"), 0);
	// Locating again changes nothing.
	KT_EXPECT_TRUE(devrt_ifd_locate(2, "x", 1, 1, 1, 0, 0x8) == single);
	KT_EXPECT_EQ(devrt_ifd_flags(single), 0x1u);
	char name58[59];
	memset(name58, 'a', 58);
	name58[58] = '\0';
	struct devrt_ifd *n58 = devrt_ifd_locate(4, name58, 58, 0xff, 0, 0, 0);
	KT_EXPECT_EQ(strlen(devrt_ifd_name(n58)), 58u);
	// An ifl and its removal; an ifl whose ifd went first goes quietly.
	struct devrt_ifl *l = devrt_ifl_locate(100, 1);
	KT_EXPECT_EQ(wide->ifl_index, 100u);
	r->n = 0;
	devrt_ifl_delete(l);
	KT_EXPECT_EQ(wide->ifl_index, 0u);
	KT_EXPECT_EQ(r->ev[0].kind, 'l');
	KT_EXPECT_EQ(r->ev[0].b, 0u);
	l = devrt_ifl_locate(101, 2);
	// The ifd goes before its ifl, so the deletion below has no ifd to update and must still take
	// ifl 101 out of its table.
	devrt_ifd_delete(single);
	devrt_ifl_delete(l);
	KT_EXPECT_TRUE(devrt_ifl_lookup(101) == nullptr);
}

KTEST(DevrtIfd, InternalClientKeepsThePortsAndTheStackMode)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	devrt_ifd_port_change_notify_clients(DEVRT_OP_ADD, 1, 1, 70);
	uint32_t map[8];
	devrt_vcp_port_bitmap(1, map);
	// Port 70 is word 70 / 32 = 2, bit 70 % 32 = 6. The 64-bit mask has no bit for it and stays 0.
	KT_EXPECT_EQ(map[2], 1u << 6);
	KT_EXPECT_EQ(devrt_vcp_port_mask(1), 0ull);
	// Member-id based platforms index by the global id.
	devrt_properties.device_id_based = 0;
	devrt_ifd_port_change_notify_clients(DEVRT_OP_ADD, 0, 3, 4);
	devrt_properties.device_id_based = 1;
	KT_EXPECT_EQ(devrt_vcp_port_mask(3), 1ull << 4);
	KT_EXPECT_EQ(devrt_vcp_port_mask(0), 0ull);
	// The rows form a chain, each starting from the mode where the last one ended. Entering mode 4
	// raises inactive (0) and leaving it raises active (1); changes among 1, 2 and 3 raise
	// nothing.
	static const struct {
		int32_t from, to;
		int active;     // -1: nothing raised
	} modes[] = { { 1, 2, -1 }, { 2, 3, -1 }, { 3, 4, 0 }, { 4, 1, 1 } };
	for (const auto &c : modes) {
		r->n = 0;
		// The new mode is the first argument and the old one the second.
		devrt_self_member_mode_change_notify_clients(c.to, c.from);
		KT_EXPECT_EQ(r->count('A'), c.active < 0 ? 0 : 1);
		for (int i = 0; i < r->n; i++)
			if (r->ev[i].kind == 'A')
				KT_EXPECT_EQ(r->ev[i].a, (uint32_t)c.active);
		KT_EXPECT_EQ(devrt_dont_connect_to_master(), c.to == 4 ? 1 : 0);
	}
	// The board's default stack ports are announced once at start.
	r->n = 0;
	qzv_re_type = 36;
	KT_EXPECT_EQ(devrt_common_process(), 0);
	KT_EXPECT_EQ(r->count('p'), 8);
	// Ports 24 to 27. Equality holds because nothing earlier left a port on device 0: port 70 went
	// to device 1 and port 4 to index 3.
	KT_EXPECT_EQ(devrt_vcp_port_mask(0), 0xfull << 24);
}

KTEST(DevrtTnp, StackMembersBecomeTransportNeighbours)
{
	KT_ASSERT_TRUE(start(67));
	tnptest::node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	qzv_product_type = 36;
	KT_ASSERT_EQ(tnp_devrt_client_init(), 0);
	// Member 3 is master, member 5 backup; this system is member 3.
	route self(0, 0, 3, 1, 0), bk(0, 1, 5, 2, 0);
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 1, bk.info), m(1, 0, 255, mk.info);
	KT_EXPECT_EQ(a.send(), 0);
	KT_EXPECT_EQ(b.send(), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 3, n.ifl) == nullptr);   // nothing committed yet
	KT_EXPECT_EQ(m.send(), 0);
	// A member's address is 16 plus its id, so 19 and 21 here. Addresses 1 and 6 come with the
	// master and backup roles, and 6 goes again with member 5.
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 3, n.ifl) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 5, n.ifl) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(1, n.ifl) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(6, n.ifl) != nullptr);
	// The backup leaves.
	rt_message del(3, 0, 1, nullptr);
	// Unlike the adds, a delete takes effect at once, with no further marker.
	KT_EXPECT_EQ(del.send(), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 5, n.ifl) == nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(6, n.ifl) == nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 3, n.ifl) != nullptr);
	// A full synchronisation agrees.
	tnp_process_devrt_table();
	// Rebuilding from the whole table has to reach the state the single events led to, without
	// bringing back the member that left.
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 3, n.ifl) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 5, n.ifl) == nullptr);
	tnp_devrt_register(nullptr);
}

// Seeded random damage to well-formed messages: every one is refused with
// an error or taken, and the member table still agrees with itself.
KTEST(DevrtRtsock, DamagedMessagesLeaveTheTablesWhole)
{
	KT_ASSERT_TRUE(start(67));
	// A fixed seed makes a failing round come out the same on the next run.
	rng g{ 0xdec0de };
	marker mk;
	// With the marker in first, routes added in the loop need no further one to reach the member
	// table.
	rt_message m(1, 0, 255, mk.info);
	KT_ASSERT_EQ(m.send(), 0);
	for (int i = 0; i < 300; i++) {
		uint32_t member = g.below(12);
		// The device range runs to 8, one past the last valid device, so some messages are out of
		// range even before any damage.
		route r((uint8_t)g.below(9), (uint8_t)g.below(12), member, (int32_t)g.below(5), (uint8_t)g.below(3));
		r.via(g.below(2) != 0, g.below(20), { (uint8_t)g.below(64), (uint8_t)g.below(64) }, r.key.local_id);
		rt_message msg((uint8_t)(1 + g.below(3)), r.key.local_id, r.key.remote_id, r.info);
		if (g.below(2) != 0)
			msg.as_union(r.info, (uint16_t)(g.below(4) == 0 ? g.next() : 4094));
		// Up to five bytes are overwritten. The length test comes first because an empty message
		// has no byte to pick.
		for (uint32_t k = g.below(6); k > 0 && msg.m.opaque_len != 0; k--)
			msg.opaque[g.below(msg.m.opaque_len)] = (uint8_t)g.next();
		// One message in eight is cut to between 0 and its full length; it never grows, so the
		// handler is not told of more data than there is.
		if (g.below(8) == 0)
			msg.m.opaque_len = g.below(msg.m.opaque_len + 1);
		int err = msg.send();
		KT_ASSERT_TRUE(err == 0 || err == EINVAL || err == ESRCH);
		// devrt_members() is not told the array's size, so ids must have room for all the members
		// the loop can create.
		uint32_t ids[32], count = 0;
		devrt_members(ids, &count);
		// The listed members and the separate count have to agree after refused messages as well
		// as accepted ones.
		KT_ASSERT_EQ(count, devrt_member_count());
	}
}
