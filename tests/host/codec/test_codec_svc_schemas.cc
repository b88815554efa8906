// Wire layouts of the layer-2 circuit lists, the sampling message, the
// tunnel, service-interface, shared-uplink and VPLS family items: bytes
// built by hand from the message tables, decoded, and encoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "schema/atm_opts.h"
#include "schema/autoconf.h"
#include "schema/ether_info.h"
#include "schema/ifl.h"
#include "schema/llc2.h"
#include "schema/demux.h"
#include "schema/dfw.h"
#include "schema/fmgrp.h"
#include "schema/iff.h"
#include "schema/ifopts.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/mcae.h"
#include "schema/otn.h"
#include "schema/ppp.h"
#include "schema/pppoe.h"
#include "schema/tdm.h"
#include "schema/uppp.h"
#include "schema/sonet.h"
#include "schema/rdgroup.h"
#include "schema/rtsmsg.h"
#include "schema/sample.h"
#include "schema/sdl_info.h"
#include "schema/sockaddr.h"
#include "schema/sul.h"
#include "schema/svcif.h"
#include "schema/tunnel.h"
#include "schema/vpls_iff.h"
#include "tests/host/codec/codec_util.h"

namespace {

// Text for comparison with literals: the blanks that hex() may leave at the end are dropped, so an
// expected string can stop at its last digit. The emptiness test comes first because back() on an
// empty string is undefined.
std::string hx(const void *p, size_t n)
{
	std::string s = hex(p, n);
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s;
}

// Builds wire bytes by appending; each method returns the object, so calls chain and nest. Only
// item() adds alignment padding by itself. The chain yields a reference, so a chain begun on a
// temporary must be used in the same expression or copied into a wire, as the helpers below do by
// returning by value.
struct wire {
	std::vector<uint8_t> b;
	wire &w(uint32_t v)
	{
		// Shifting puts the low byte first whatever the host's byte order: 0x01020304 becomes 04
		// 03 02 01.
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(v >> (8 * i)));
		return *this;
	}
	// Two bytes, low one first and unpadded, so runs such as h(10).h(20).h(30) make a packed array
	// of six bytes.
	wire &h(uint16_t v)
	{
		b.push_back((uint8_t)v);
		b.push_back((uint8_t)(v >> 8));
		return *this;
	}
	wire &c(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	wire &pad(unsigned n)
	{
		b.insert(b.end(), n, 0);
		return *this;
	}
	wire &fill(uint8_t v, unsigned n)
	{
		b.insert(b.end(), n, v);
		return *this;
	}
	// One item: id, length, the value and its padding to 4.
	wire &item(uint32_t id, const wire &v)
	{
		// The length word counts the value alone, without header or padding. A reader has to round
		// it up itself to find the next item.
		w(id).w((uint32_t)v.b.size());
		b.insert(b.end(), v.b.begin(), v.b.end());
		// The outer remainder turns a pad of 4 into 0: a 5-byte value gets 3 zero bytes, an 8-byte
		// value none. The pad follows the value's own size, which is enough as long as the items
		// before it ended on a multiple of 4.
		return pad((4 - v.b.size() % 4) % 4);
	}
	// An item with a value of 1, 2 or 4 bytes takes 12 bytes in all: 8 of header and 4 of padded
	// value. A nested one-word record, built by reci(), takes 20. The size checks in the tests are
	// sums of these figures.
	wire &u8i(uint32_t id, uint8_t v) { return item(id, wire().c(v)); }
	wire &u16i(uint32_t id, uint16_t v) { return item(id, wire().h(v)); }
	wire &u32i(uint32_t id, uint32_t v) { return item(id, wire().w(v)); }
	// A uint32_rec: its inner item of id 1.
	wire &reci(uint32_t id, uint32_t v) { return item(id, wire().u32i(1, v)); }
	uint32_t size() const { return (uint32_t)b.size(); }
};

// Decodes the bytes in full, encodes the record back to the same bytes and
// releases it; the record is left for the caller to look at.
struct tlv_case {
	// The schema is borrowed, not owned. The arena and the record belong to the case, and the
	// destructor body uses both before either is destroyed.
	const idl_schema *s;
	low_arena arena;
	any_record r;
	// Chosen once per case, because decode, encode and release must agree on whether a presence
	// map is in use. Without one the encoder writes every single-valued field, and a repeat of a
	// nested record or a second run of a list is refused; with one, only the marked fields go out
	// and such a repeat is skipped.
	bool with_map;
	explicit tlv_case(const idl_schema *sc, bool map = false) : s(sc), r(sc), with_map(map) {}
	void *map() { return with_map ? r.map() : nullptr; }
	// Returns the number of bytes consumed, or -1 for malformed input. Memory for lists, strings
	// and referenced members comes from the case's arena, so the destructor can account for it.
	int32_t decode(const wire &in) { return idl_tlv_decode(s, r.rec(), map(), in.b.data(), in.size(), low_arena::alloc_cb, &arena); }
	void round_trip(const wire &in)
	{
		// A fatal assertion leaves only this function, not the test that called it. The test's
		// later lines still run, which is why many tests assert on a count again before they index
		// a list.
		ASSERT_EQ(decode(in), (int32_t)in.size());
		// A null buffer of size 0 asks for the length alone. The second call then writes into a
		// buffer of exactly that size and must report the same length.
		uint32_t n = idl_tlv_encode(s, r.rec(), map(), nullptr, 0);
		ASSERT_EQ(n, in.size());
		std::vector<uint8_t> out(n);
		EXPECT_EQ(idl_tlv_encode(s, r.rec(), map(), out.data(), n), n);
		EXPECT_EQ(hex(out.data(), n), hex(in.b.data(), in.size()));
	}
	~tlv_case()
	{
		// This runs after a failed decode too, so each test that expects -1 also shows that a
		// half-built record can be released and leaves no block behind.
		idl_tlv_release(s, r.rec(), map(), low_arena::free_cb, &arena);
		EXPECT_EQ(arena.live(), 0u);
	}
};

// The IDR image of a decoded record, and its decoding back.
std::vector<uint8_t> idr_of(const idl_schema *s, const void *rec)
{
	// Measures first, then writes, as with the TLV encoder. No map is passed: the IDR form writes
	// every field, whether or not it was received.
	uint32_t n = idl_idr_encode(s, rec, nullptr, 0);
	std::vector<uint8_t> out(n);
	EXPECT_EQ(idl_idr_encode(s, rec, out.data(), n), n);
	return out;
}

// The key is 40 bytes and its item 48; two nested words add 40 and the action 12, which gives the
// 100 bytes that the test expects.
wire lsw_entry(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint8_t action)
{
	wire key;
	key.reci(1, a).reci(2, b);
	return wire().item(1, key).reci(2, c).reci(3, d).u8i(4, action);
}

// The key holds 20 + 12 + 20 = 52 bytes, so its item takes 60. The local address adds 20, three
// words add 36 and the action 12: 128 in all.
wire pw_entry(uint32_t ifl, uint32_t vc, uint32_t raddr, uint32_t laddr, uint8_t action)
{
	wire key;
	key.reci(1, ifl).u32i(2, vc).reci(3, raddr);
	return wire().item(1, key).reci(2, laddr).u32i(3, 1).u32i(4, 2).u32i(5, 3).u8i(6, action);
}

TEST(CircuitSchemas, PseudowireListOfTwoEntries)
{
	wire e1 = pw_entry(70, 1000, 0x0100a8c0, 0x0200a8c0, 0), e2 = pw_entry(71, 1001, 0x0300a8c0, 0x0400a8c0, 2);
	ASSERT_EQ(e1.size(), 128u);
	wire in;
	in.item(1, e1).item(1, e2);
	// Two items of 8 + 128 bytes.
	ASSERT_EQ(in.size(), 272u);
	// Both entries lie in one unbroken run of id 1, so the list decodes with or without a map.
	for (bool map : { false, true }) {
		SCOPED_TRACE(map ? "with a map" : "without a map");
		tlv_case t(&idl_schema_ifftlv_l2ckt_pw_msg_list, map);
		t.round_trip(in);
		const auto *l = static_cast<const ifftlv_l2ckt_pw_msg_list_rec *>(t.r.rec());
		ASSERT_EQ(l->entries.count, 2u);
		const auto &b = l->entries.ptr.get()[1];
		EXPECT_EQ(b.key.ifli.value, 71u);
		EXPECT_EQ(b.key.vc_id, 1001u);
		EXPECT_EQ(b.key.remote_addr.value, 0x0300a8c0u);
		EXPECT_EQ(b.action, 2);
		std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
		// A count word and two entries of 32 bytes: seven words, the action byte and three bytes
		// of padding.
		ASSERT_EQ(img.size(), 68u);
		// count, then entry 1 from offset 36: key, local address, statuses, action
		wire want;
		want.w(2).w(70).w(1000).w(0x0100a8c0).w(0x0200a8c0).w(1).w(2).w(3).c(0).pad(3);
		want.w(71).w(1001).w(0x0300a8c0).w(0x0400a8c0).w(1).w(2).w(3).c(2).pad(3);
		EXPECT_EQ(hex(img.data(), 68), hex(want.b.data(), want.size()));
	}
}

// Checks a list of entries with a nested key, then what happens when an item of another id splits
// the run, then a small record that is used on its own.
TEST(CircuitSchemas, LocalSwitchingEntriesAndTheirList)
{
	wire e = lsw_entry(10, 11, 12, 13, 1);
	EXPECT_EQ(e.size(), 100u);
	wire in;
	in.item(1, e).item(1, lsw_entry(20, 21, 22, 23, 2));
	tlv_case t(&idl_schema_ifftlv_l2ckt_lsw_msg_list, true);
	t.round_trip(in);
	const auto *l = static_cast<const ifftlv_l2ckt_lsw_msg_list_rec *>(t.r.rec());
	ASSERT_EQ(l->entries.count, 2u);
	EXPECT_EQ(l->entries.ptr.get()[0].key.ifli_end.value, 11u);
	EXPECT_EQ(l->entries.ptr.get()[1].ifli_endp.value, 23u);
	EXPECT_EQ(tlv_rtti_sizeof_map_ifftlv_l2ckt_lsw_msg_0, 40u);
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	wire want;
	// Each entry is four words, the action byte and three bytes of padding, 20 bytes, behind the
	// count word. The nested key adds no bytes of its own to the image.
	want.w(2).w(10).w(11).w(12).w(13).c(1).pad(3).w(20).w(21).w(22).w(23).c(2).pad(3);
	EXPECT_EQ(hex(img.data(), (uint32_t)img.size()), hex(want.b.data(), want.size()));

	// A run ends at the first item of another id.
	wire broken;
	broken.item(1, e).u32i(9, 0).item(1, e);
	tlv_case u(&idl_schema_ifftlv_l2ckt_lsw_msg_list);
	EXPECT_EQ(u.decode(broken), -1);    // a second run without a map
	tlv_case m(&idl_schema_ifftlv_l2ckt_lsw_msg_list, true);
	// With a map the decoder can tell that the list was already filled. It consumes the second run
	// without storing it, so the whole length is returned while the count stays at 1.
	ASSERT_EQ(m.decode(broken), (int32_t)broken.size());
	EXPECT_EQ(static_cast<const ifftlv_l2ckt_lsw_msg_list_rec *>(m.r.rec())->entries.count, 1u);

	// The stand-alone pseudowire next-hop record.
	wire nh;
	nh.reci(1, 5).u8i(2, 6).u8i(3, 7);
	// 20 bytes for the nested word and 12 for each of the two one-byte items.
	EXPECT_EQ(nh.size(), 44u);
	tlv_case p(&idl_schema_vpls_psudowire_nh_info);
	p.round_trip(nh);
	EXPECT_EQ(idr_of(p.s, p.r.rec()), (std::vector<uint8_t> { 5, 0, 0, 0, 6, 7, 0, 0 }));
}

// Decodes a whole message and checks the order in which it is encoded again. A byte-for-byte round
// trip is not possible here, because items 3 and 8 are sent narrower than the encoder writes them.
TEST(SamplingSchemas, MessageInTableOrderAndItsImage)
{
	wire hdr;
	hdr.u32i(1, 0).u8i(2, 1).u8i(3, 40).u8i(4, 1).u8i(5, 0).u32i(6, 0).u32i(7, 9).u32i(8, 0).u16i(9, 0).u8i(10, 0);
	wire name;
	// The name field is 64 bytes wide. Sixteen characters are copied without a terminator, and the
	// zeros already in place end the string for the strcmp below.
	name.b.assign(64, 0);
	memcpy(name.b.data(), "&global_instance", 16);
	wire in;
	in.item(1, hdr).u32i(2, 128).item(3, wire().w(5)).u16i(4, 100).u16i(5, 0).u16i(6, 50).u16i(7, 1);
	in.item(8, wire().h(0x0102)).u8i(9, 2).u8i(10, 3).u16i(18, 44).u8i(11, 1).u16i(12, 1).item(13, name);
	in.reci(21, 7).reci(21, 8).reci(22, 9);
	in.item(23, wire().h(10).h(20).h(30)).item(24, wire()).u16i(19, 4).u32i(20, 5).u32i(14, 1);
	in.item(15, wire()).u16i(16, 6).item(17, wire().fill(0, 64));
	tlv_case t(&idl_schema_sample_msg);
	ASSERT_EQ(t.decode(in), (int32_t)in.size());
	const auto *m = static_cast<const sample_msg_rec *>(t.r.rec());
	EXPECT_EQ((uint64_t)m->attr3, 5u);  // a 4-byte flexible value, zero-extended
	EXPECT_EQ(m->nh_id, 0x102u);        // a 2-byte one
	EXPECT_EQ(m->ifd_id, 44);
	EXPECT_EQ(m->sample_ingr_ifl_info.count, 2u);
	ASSERT_EQ(m->sample_ingr_vlan_info.count, 3u);
	EXPECT_EQ(strcmp((const char *)m->inst_name, "&global_instance"), 0);

	// Ids 3 and 8 go out at their own widths; the rest as read.
	uint32_t n = idl_tlv_encode(t.s, t.r.rec(), nullptr, nullptr, 0);
	// The ids come out in declaration order, not in numeric order, so 18 stands between 10 and 11,
	// and 21 to 24 stand before 19. Id 21 appears twice because its list has two entries and each
	// is an item.
	std::vector<uint8_t> out(n);
	idl_tlv_encode(t.s, t.r.rec(), nullptr, out.data(), n);
	std::vector<uint32_t> ids;
	// Steps from header to header: 8 bytes plus the length rounded up to 4, so a 2-byte value
	// advances by 12. The bound keeps the header reads inside the buffer. Only the low 16 bits of
	// id and length are read, which is enough for these small values.
	for (uint32_t at = 0; at + 8 <= n; at += 8 + ((out[at + 4] | out[at + 5] << 8) + 3) / 4 * 4)
		ids.push_back(out[at] | out[at + 1] << 8);
	EXPECT_EQ(ids, (std::vector<uint32_t> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 11, 12, 13, 21, 21, 22, 23, 24, 19, 20, 14,
			   15, 16, 17 }));

	// The image: 228 bytes with every list empty, 236 with three VLANs.
	std::vector<uint64_t> zero(tlv_rtti_sizeof_sample_msg_0 / 8 + 1);
	// A zeroed record has empty lists, so this is the length of the fixed part. Backing the record
	// with 64-bit words gives it 8-byte alignment, and the extra element covers a size that is not
	// a multiple of 8.
	EXPECT_EQ(idl_idr_encode(t.s, zero.data(), nullptr, 0), 228u);
	auto *z = reinterpret_cast<sample_msg_rec *>(zero.data());
	uint16_t vl[3] = { 10, 20, 30 };
	std::vector<uint8_t> img;
	{
		low_arena a;
		uint16_t *lv = (uint16_t *)a.alloc(6);
		memcpy(lv, vl, 6);
		// set() reports whether the pointer field could hold the address, so its result has to be
		// checked before the count is given a value.
		ASSERT_TRUE(z->sample_ingr_vlan_info.ptr.set(lv));
		z->sample_ingr_vlan_info.count = 3;
		img = idr_of(t.s, z);
		// Three 2-byte entries are 6 bytes, padded to 8: 228 + 8 = 236.
		EXPECT_EQ(img.size(), 236u);
		// The list was put into the record by hand, so it is handed back by hand. After this line
		// the record holds a stale pointer and must not be encoded again.
		a.release(lv);
	}
	// hdr 28, clip size at 28, the VLAN count at 132, its entries, and
	// the output count after two bytes of padding
	EXPECT_EQ(img[132], 3);
	// The entries are packed two bytes apart, at 136, 138 and 140, with the padding at 142 and
	// 143.
	EXPECT_EQ(img[136], 10);
	EXPECT_EQ(img[140], 30);
	EXPECT_EQ(img[142] | img[143], 0);

	// A 3-byte flexible item gives 0, present; an 8-byte one its low word.
	tlv_case f(&idl_schema_sample_msg, true);
	wire odd;
	odd.item(8, wire().c(1).c(2).c(3));
	ASSERT_EQ(f.decode(odd), (int32_t)odd.size());
	EXPECT_EQ(static_cast<const sample_msg_rec *>(f.r.rec())->nh_id, 0u);
	tlv_case g(&idl_schema_sample_msg);
	wire wide;
	wide.item(8, wire().w(0x11223344).w(0x55667788));
	ASSERT_EQ(g.decode(wide), (int32_t)wide.size());
	EXPECT_EQ(static_cast<const sample_msg_rec *>(g.r.rec())->nh_id, 0x11223344u);
	// An odd VLAN item keeps its whole entries.
	tlv_case v(&idl_schema_sample_msg);
	wire five;
	five.item(23, wire().h(1).h(2).c(3));
	ASSERT_EQ(v.decode(five), (int32_t)five.size());
	EXPECT_EQ(static_cast<const sample_msg_rec *>(v.r.rec())->sample_ingr_vlan_info.count, 2u);
}

// Checks the fixed sizes of the template, collector and inline records, then how a byte string
// inside the image pushes back the fields behind it, then one member of the info union.
TEST(SamplingSchemas, TemplatesCollectorsAndTheErspanItem)
{
	EXPECT_EQ(tlv_rtti_sizeof_map_sample_msg_0, 52u);
	EXPECT_EQ(tlv_rtti_sizeof_map_sample_inline_0, 16u);
	std::vector<uint64_t> z(tlv_rtti_sizeof_sample_template_params_0 / 8 + 1);
	EXPECT_EQ(idl_idr_encode(&idl_schema_sample_template_params, z.data(), nullptr, 0), 72u);
	EXPECT_EQ(idl_idr_encode(&idl_schema_sample_collector_params, z.data(), nullptr, 0), 36u);
	EXPECT_EQ(idl_idr_encode(&idl_schema_sample_inline, z.data(), nullptr, 0), 8u);

	// A 5-byte field 7 puts field 8's length at 28.
	wire tp;
	tp.item(7, wire().c(1).c(2).c(3).c(4).c(5));
	tlv_case t(&idl_schema_sample_template_params, true);
	t.round_trip(tp);
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	EXPECT_EQ(img.size(), 80u);
	// The string's length stands at 16 and its five bytes at 20 to 24. Three bytes of padding
	// follow, so the empty string of 72 bytes' total grows the image by 8.
	EXPECT_EQ(img[16], 5);
	EXPECT_EQ(img[20], 1);
	EXPECT_EQ(img[24], 5);

	// The ERSPAN item, as an item of the info union.
	wire e;
	e.u32i(1, 0x0a000001).u32i(2, 0x0a000002);
	wire it;
	// A union item has a 12-byte header: id, length, selector. The length covers the member's
	// items but not the selector, so item() cannot build it and the words are written one by one.
	it.w(0).w(e.size()).w(0x7000002);
	it.b.insert(it.b.end(), e.b.begin(), e.b.end());
	tlv_case u(&idl_schema_rts_msg_info);
	u.round_trip(it);
	const auto *r = static_cast<const rts_msg_info_rec *>(u.r.rec());
	EXPECT_EQ(r->sel, 0x7000002u);
	EXPECT_EQ(r->u.sample_params_erspan_addr.src_addr, 0x0a000002u);
}

// Small fixed records: selection of one field by the map, a truncated image, and a value narrower
// than its field.
TEST(TunnelSchemas, OptionItems)
{
	tlv_case v(&idl_schema_tunnel_vrf_parms);
	v.round_trip(wire().u16i(1, 3).u16i(2, 4));
	EXPECT_EQ(idr_of(v.s, v.r.rec()), (std::vector<uint8_t> { 3, 0, 4, 0 }));
	// A map selecting only the destination table: one item of id 2.
	tlv_case d(&idl_schema_tunnel_vrf_parms, true);
	wire only;
	only.u16i(2, 9);
	// Sending only id 2 marks only that field in the map, so the encoder leaves out the source
	// table. Without the map it would add an item of id 1 with value 0, and the bytes would
	// differ.
	d.round_trip(only);
	EXPECT_EQ(static_cast<const tunnel_vrf_parms_rec *>(d.r.rec())->src_rtb_id, 0);
	uint8_t two[2] = { 7, 0 };
	any_record r(&idl_schema_tunnel_vrf_parms);
	// Two of the four bytes hold the first field only. The call fails at the second, yet the first
	// is already stored: after -1 a record may be partly filled and its contents must not be
	// relied on.
	EXPECT_EQ(idl_idr_decode(&idl_schema_tunnel_vrf_parms, r.rec(), two, 2, nullptr, nullptr), -1);
	EXPECT_EQ(static_cast<const tunnel_vrf_parms_rec *>(r.rec())->src_rtb_id, 7);

	tlv_case o(&idl_schema_tunnel_options_struct);
	o.round_trip(wire().u32i(1, 1));
	tlv_case k(&idl_schema_gre_ka_oam_info);
	wire ka;
	ka.u32i(1, 2).u32i(2, 10).u32i(3, 11);
	EXPECT_EQ(ka.size(), 36u);
	k.round_trip(ka);
	tlv_case s(&idl_schema_gre_ka_oam_info);
	// This field demands its full four bytes. A 2-byte value is malformed here, unlike the
	// flexible fields of the sampling message.
	EXPECT_EQ(s.decode(wire().item(2, wire().h(1))), -1);
}

// Ids 6 and 7 are declared before id 3, so they lead on the wire and in the image. The test
// follows that order through both forms and then encodes with a map made by hand.
TEST(ServiceSchemas, RedundancyOptionsInDeclarationOrder)
{
	wire pair;
	pair.u32i(1, 0x11).u32i(2, 0x22);
	wire cfg;
	cfg.item(1, wire().fill(0xa1, 60)).item(2, wire().fill(0xa2, 60));
	wire in;
	in.u8i(1, 1).u8i(2, 2).u8i(6, 6).u8i(7, 7).item(3, pair).item(4, cfg).item(5, wire().fill(0x55, 61));
	// Four small items take 48 bytes, the pair 8 + 24 = 32, the two 60-byte blocks 8 + 136 = 144,
	// and the 61-byte array 8 + 64 = 72.
	ASSERT_EQ(in.size(), 296u);
	tlv_case t(&idl_schema_if_pfe_redundancy_options, true);
	t.round_trip(in);
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	// Four bytes, two words, two blocks of 60 and an array of 61 make 193; padding to a multiple
	// of 4 gives 196. The blocks thus start at 12 and 72, the array at 132, and byte 193 is the
	// first padding byte.
	ASSERT_EQ(img.size(), 196u);
	EXPECT_EQ(hx(img.data(), 12), "01020607 11000000 22000000");
	EXPECT_EQ(img[12], 0xa1);
	EXPECT_EQ(img[72], 0xa2);
	EXPECT_EQ(img[132], 0x55);
	EXPECT_EQ(img[192], 0x55);
	EXPECT_EQ(img[193], 0);

	// The pair with only its second word selected: a 20-byte item.
	const uint32_t words[5] = { 0x10, 0x2, 0, 0, 0 };
	uint8_t buf[64];
	EXPECT_EQ(idl_tlv_encode(t.s, t.r.rec(), words, buf, sizeof(buf)), 20u);
	EXPECT_EQ(hx(buf, 20), "03000000 0c000000 02000000 04000000 22000000");
}

// Covers a nested record used twice, strings whose length is part of the image, and a fixed byte
// array that gets less or more than it can hold.
TEST(ServiceSchemas, TunnelTokensPeerNamesAndTheOptionBlock)
{
	wire tok;
	tok.u8i(1, 1).u16i(2, 0x33).reci(3, 0x1234);
	wire in;
	in.item(1, tok).item(2, tok);
	// Each token is 12 + 12 + 20 = 44 bytes, 52 with its header.
	ASSERT_EQ(in.size(), 104u);
	tlv_case t(&idl_schema_if_pfe_sd_tunnel_token);
	t.round_trip(in);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_sd_tunnel_token_0, 24u);
	EXPECT_EQ(hx(idr_of(t.s, t.r.rec()).data(), 16), "01003300 34120000 01003300 34120000");

	wire xt;
	// The terminating zero is sent as part of each name, so the lengths are 5 and 3 and not 4 and
	// 2.
	xt.item(1, wire().c('g').c('e').c('-').c('0').c(0)).u32i(2, 3).item(3, wire().c('q').c('1').c(0)).u32i(4, 9);
	tlv_case x(&idl_schema_if_pfe_xt_params);
	x.round_trip(xt);
	std::vector<uint8_t> img = idr_of(x.s, x.r.rec());
	ASSERT_EQ(img.size(), 28u);
	// Each string is its length, its bytes and padding to 4: five bytes fill 8, three fill 4. The
	// word that belongs after each string therefore has no fixed offset in the image.
	EXPECT_EQ(hx(img.data(), 28), "05000000 67652d30 00000000 03000000 03000000 71310000 09000000");

	tlv_case p(&idl_schema_if_pfe_ps_options);
	// Forty bytes fill the start of the array, and the rest stays zero.
	ASSERT_EQ(p.decode(wire().item(1, wire().fill(7, 40))), 48);
	const auto *ps = static_cast<const if_pfe_ps_options_rec *>(p.r.rec());
	EXPECT_EQ(ps->options[39], 7);
	EXPECT_EQ(ps->options[40], 0);
	tlv_case q(&idl_schema_if_pfe_ps_options);
	// Seventy bytes are more than the test's expected 60 of the field. The result is still 80, 8 +
	// 72, because the whole padded item is consumed whatever part of it is stored.
	ASSERT_EQ(q.decode(wire().item(1, wire().fill(8, 70))), 80);
	EXPECT_EQ(static_cast<const if_pfe_ps_options_rec *>(q.r.rec())->options[59], 8);
}

// Each item of id 2 holds a complete union element, so the same three header words appear inside
// an ordinary item. The elements cover several selectors and one that has no items behind it.
TEST(ServiceSchemas, ServicesItemsAreUnionsWithTheirSelectors)
{
	// Builds the element's bytes without an outer item; the callers below wrap it in item(2, ...),
	// whose length then includes the 12 bytes of the element's header.
	auto unit = [](uint32_t sel, const wire &m) {
		wire u;
		u.w(0).w(m.size()).w(sel);
		u.b.insert(u.b.end(), m.b.begin(), m.b.end());
		return u;
	};
	wire magic;
	magic.u32i(1, 0xaabbccdd).u32i(2, 1).u16i(3, 10).u16i(4, 3).u16i(5, 0).u16i(6, 1500);
	wire in;
	in.u8i(1, 9);
	in.item(2, unit(1, wire().u32i(1, 1).u32i(2, 2)));
	in.item(2, unit(2, wire().item(1, wire().w(4).w(0)).item(2, wire().w(4).w(0))));
	in.item(2, unit(3, magic));
	in.item(2, unit(5, wire().u16i(1, 1500).u16i(2, 1400).u8i(3, 1).u8i(4, 0)));
	// An element with no member items. It must keep its place and its selector through decode and
	// encode, or the list would come back shorter than it was sent.
	in.item(2, unit(9, wire()));
	tlv_case t(&idl_schema_if_services_tlv);
	t.round_trip(in);
	const auto *r = static_cast<const if_services_tlv_rec *>(t.r.rec());
	ASSERT_EQ(r->configs.count, 5u);
	// The list is an array of pointers, one per element, so reading an element takes two get()
	// calls: one for the array and one for the slot.
	const auto *last = r->configs.ptr.get()[4].get();
	EXPECT_EQ(last->sel, 9u);
	EXPECT_EQ(r->configs.ptr.get()[2].get()->u.services_ifl_magic.ppp_mtu, 1500);
	// The selector-9 element: a 12-byte item, and in the image its three
	// header words.
	EXPECT_EQ(hx(in.b.data() + in.size() - 20, 20), "02000000 0c000000 00000000 00000000 09000000");
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	EXPECT_EQ(hx(img.data() + img.size() - 12, 12), "00000000 00000000 09000000");

	// The family flags are plain 64-bit words.
	tlv_case f(&idl_schema_services_iff_flags);
	// A 64-bit field of fixed width refuses a 4-byte value instead of extending it.
	EXPECT_EQ(f.decode(wire().u32i(1, 4)), -1);
}

// Checks MAC filters nested one and two levels deep, and how each entry adds to the image.
TEST(SharedUplinkSchemas, FiltersAndTokenStatus)
{
	wire mac;
	mac.item(1, wire().c(2).c(0).c(0).c(0).c(0).c(1));
	wire ef;
	ef.u8i(1, 1).item(2, mac);
	tlv_case e(&idl_schema_sul_ether_filter);
	e.round_trip(ef);
	// The flag byte is followed by three bytes of padding, then the six MAC bytes and two more of
	// padding, 12 in all.
	EXPECT_EQ(hx(idr_of(e.s, e.r.rec()).data(), 12), "01000000 02000000 00010000");

	wire ra;
	// Two adjacent items of id 3 form one list and the item of id 4 another, so three filters of
	// 12 bytes follow the fixed 12 bytes of the image.
	ra.u8i(1, 1).u16i(2, 2).item(3, ef).item(3, ef).item(4, ef);
	tlv_case r(&idl_schema_sul_remote_ea_filter, true);
	r.round_trip(ra);
	EXPECT_EQ(idr_of(r.s, r.r.rec()).size(), 12u + 3 * 12);

	wire re;
	// Twelve bytes become an array of three words. The count is not sent in TLV; it comes from the
	// item's length divided by the size of an element.
	re.u8i(1, 1).u16i(2, 2).item(3, mac).item(4, wire().w(1).w(2).w(3));
	wire qv;
	qv.item(1, re).item(1, re);
	tlv_case q(&idl_schema_sul_qvw_remote_ea_filter);
	q.round_trip(qv);
	const auto *qr = static_cast<const sul_qvw_remote_ea_filter_rec *>(q.r.rec());
	ASSERT_EQ(qr->filters.count, 2u);
	EXPECT_EQ(qr->filters.ptr.get()[1].attr4.count, 3u);
	// The count word, then for each filter 16 fixed bytes and the 12 bytes of its word array.
	EXPECT_EQ(idr_of(q.s, q.r.rec()).size(), 4u + 2 * (16 + 12));

	tlv_case s(&idl_schema_if_ut_ifl_token_status);
	s.round_trip(wire().u16i(1, 8));
}

// Items numbered 0, a field that takes several widths, and the same nested forms reached through
// the info union.
TEST(VplsFamilySchemas, ItemsOfIdZeroFlexibleAndNestedWidths)
{
	// The CFM state under item id 0; an id-1 item is not it.
	tlv_case c(&idl_schema_ifftlv_cfm_state, true);
	c.round_trip(wire().u8i(0, 1));
	tlv_case d(&idl_schema_ifftlv_cfm_state, true);
	// The item of id 1 is consumed as unknown: the call succeeds with 12 and the map stays clear.
	// Success alone therefore does not show that the state was received; the map does.
	ASSERT_EQ(d.decode(wire().u8i(1, 1)), 12);
	EXPECT_EQ(reinterpret_cast<const uint32_t *>(d.r.map())[0], 0u);

	tlv_case l(&idl_schema_ifftlv_l2pt_enable, true);
	// Two bytes are read low byte first into the 32-bit field: 02 01 gives 0x102. Below, three
	// bytes are no width that the field knows, so it reads as 0 although the item is consumed.
	ASSERT_EQ(l.decode(wire().item(1, wire().c(2).c(1))), 12);
	EXPECT_EQ(static_cast<const ifftlv_l2pt_enable_rec *>(l.r.rec())->l2pt_enable, 0x102u);
	tlv_case l3(&idl_schema_ifftlv_l2pt_enable, true);
	ASSERT_EQ(l3.decode(wire().item(1, wire().c(2).c(1).c(1))), 12);
	EXPECT_EQ(static_cast<const ifftlv_l2pt_enable_rec *>(l3.r.rec())->l2pt_enable, 0u);

	tlv_case g(&idl_schema_ifftlv_rtg_intf_info);
	wire rtg;
	rtg.reci(1, 0x55);
	EXPECT_EQ(rtg.size(), 20u);
	g.round_trip(rtg);

	tlv_case a(&idl_schema_ifftlv_l2vpn_fec129_ai);
	a.round_trip(wire().u32i(1, 1).u32i(2, 2).u32i(3, 3).u32i(4, 4).u32i(5, 5));

	// The info union hands items 0x0d8 and 0x143 to the id-0 record.
	wire it;
	wire v;
	v.u8i(0, 4);
	it.w(0).w(v.size()).w(0x143);
	it.b.insert(it.b.end(), v.b.begin(), v.b.end());
	tlv_case u(&idl_schema_rts_msg_info);
	u.round_trip(it);
	EXPECT_EQ(static_cast<const rts_msg_info_rec *>(u.r.rec())->u.ifftlv_mac_flush.mac_flush_count, 4);
}

// The option has two nested members, the aggregate's and the port's. The test checks the minimum
// image, the layout of the presence map and the effect of a string in the port member.
TEST(LacpSchemas, BundleOptionImageNeedsBothMembers)
{
	std::vector<uint64_t> z(tlv_rtti_sizeof_sdl_ae_lacp_opt_0 / 8 + 1);
	uint32_t full = idl_idr_encode(&idl_schema_sdl_ae_lacp_opt, z.data(), nullptr, 0);
	// 88 bytes of each, and 175 is one short.
	EXPECT_EQ(full, 176u);
	EXPECT_EQ(tlv_rtti_sizeof_sdl_ae_lacp_opt_0, 180u);
	EXPECT_EQ(idr_rtti_sizeof_lacp_port_options_0, 92u);
	EXPECT_EQ(tlv_rtti_sizeof_map_sdl_ae_lacp_opt_0, 20u);
	std::vector<uint8_t> img(full);
	idl_idr_encode(&idl_schema_sdl_ae_lacp_opt, z.data(), img.data(), full);
	any_record r(&idl_schema_sdl_ae_lacp_opt);
	// The result of a short image must be -1 and not the number of bytes that could be read; the
	// same record is then reused for the complete image.
	EXPECT_EQ(idl_idr_decode(&idl_schema_sdl_ae_lacp_opt, r.rec(), img.data(), full - 1, nullptr, nullptr), -1);
	EXPECT_EQ(idl_idr_decode(&idl_schema_sdl_ae_lacp_opt, r.rec(), img.data(), full, nullptr, nullptr), (int32_t)full);

	// Only the port item: its bit and map, none of the aggregate's.
	wire port;
	port.u16i(2, 2).u32i(34, 9).item(36, wire().fill('s', 5));
	wire in;
	in.item(2, port);
	tlv_case t(&idl_schema_sdl_ae_lacp_opt, true);
	t.round_trip(in);
	// The map is five words: the aggregate's presence bit, one word for its fields, the port's
	// presence bit, and two words for the port's fields. A nested member has its own word ahead of
	// its field bits, so the port's bit is bit 0 of word 2 and not bit 1 of word 0.
	const uint32_t *m = static_cast<const uint32_t *>(t.r.map());
	EXPECT_EQ(m[0], 0u);
	EXPECT_EQ(m[1], 0u);
	EXPECT_EQ(m[2], 1u);
	EXPECT_EQ(m[3], 2u);          // id 2, the second declared
	EXPECT_EQ(m[4], 0xcu);        // ids 34 and 36, the last two
	const auto *lr = static_cast<const sdl_ae_lacp_opt_rec *>(t.r.rec());
	EXPECT_EQ(lr->lacp_port.actor_port_priority, 2);
	EXPECT_EQ(lr->lacp_port.stats2, 9u);
	// The string lengthens the image: its bytes padded to 4.
	EXPECT_EQ(idl_idr_encode(&idl_schema_sdl_ae_lacp_opt, t.r.rec(), nullptr, 0), 184u);
	tlv_case e(&idl_schema_sdl_ae_lacp_opt, true);
	EXPECT_EQ(e.decode(wire()), 0);
}

// The groups are a fixed array, not a counted list, so the encoder writes all ten elements
// whenever the field is selected. One presence bit stands for the whole array.
TEST(Llc2Schemas, TenGroupsOfFixedArrays)
{
	std::vector<uint64_t> z(tlv_rtti_sizeof_if_llc2_options_0 / 8 + 1);
	EXPECT_EQ(idl_tlv_encode(&idl_schema_if_llc2_options, z.data(), nullptr, nullptr, 0), 7240u);
	EXPECT_EQ(idl_idr_encode(&idl_schema_if_llc2_options, z.data(), nullptr, 0), 2880u);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_llc2_options_0, 884u);
	// Only the groups selected, nothing inside them: ten empty items.
	std::vector<uint32_t> map(221);
	map[0] = 1u << 10;
	uint8_t buf[128];
	ASSERT_EQ(idl_tlv_encode(&idl_schema_if_llc2_options, z.data(), map.data(), buf, sizeof(buf)), 80u);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(hx(buf + 8 * i, 8), "0b000000 00000000");

	// Three groups fill 0 to 2; twelve fill ten and the rest is consumed.
	wire grp;
	grp.u32i(1, 7);
	// The array fills in order of arrival. With 3 items, element 3 is untouched and reads 0; with
	// 12, all ten hold 7 and the last two items are consumed without being stored. The presence
	// bit is the same in both cases.
	for (int n : { 3, 12 }) {
		wire in;
		for (int i = 0; i < n; i++)
			in.item(11, grp);
		tlv_case t(&idl_schema_if_llc2_options, true);
		ASSERT_EQ(t.decode(in), (int32_t)in.size());
		const auto *r = static_cast<const if_llc2_options_rec *>(t.r.rec());
		EXPECT_EQ(r->redundancy_groups[2].attr1, 7u);
		EXPECT_EQ(r->redundancy_groups[3].attr1, n == 3 ? 0u : 7u);
		EXPECT_EQ(r->redundancy_groups[9].attr1, n == 3 ? 0u : 7u);
		EXPECT_EQ(static_cast<const uint32_t *>(t.r.map())[0], 1u << 10);
	}
	// A short MAC value fills its first bytes.
	tlv_case m(&idl_schema_mac_map);
	// Four of the six bytes arrive, and the remaining two read as zero.
	ASSERT_EQ(m.decode(wire().item(1, wire().c(1).c(2).c(3).c(4))), 12);
	EXPECT_EQ(static_cast<const mac_map_rec *>(m.r.rec())->attr1[3], 4);
	EXPECT_EQ(static_cast<const mac_map_rec *>(m.r.rec())->attr1[4], 0);

	// Held by reference in the info union: a bare header is an empty
	// member in TLV, malformed in IDR.
	wire bare;
	bare.w(0).w(0).w(0x091);
	tlv_case u(&idl_schema_rts_msg_info);
	ASSERT_EQ(u.decode(bare), 12);
	const auto *it = static_cast<const rts_msg_info_rec *>(u.r.rec());
	EXPECT_EQ(it->sel, 0x091u);
	any_record ir(&idl_schema_rts_msg_info);
	low_arena a;
	EXPECT_EQ(idl_idr_decode(&idl_schema_rts_msg_info, ir.rec(), bare.b.data(), bare.size(), low_arena::alloc_cb, &a), -1);
	// Release is still needed after the failed decode: it must accept a record that was only
	// partly built and give back whatever the decoder had taken from the arena.
	idl_idr_release(&idl_schema_rts_msg_info, ir.rec(), low_arena::free_cb, &a);
	EXPECT_EQ(a.live(), 0u);
}

// Shows how the image grows with the number of members, and where a field of the nested switch
// record ends up. A second record then shows counted strings next to each other.
TEST(RedundancyGroupSchemas, GroupImageGrowsByItsMembers)
{
	wire mem;
	mem.item(1, wire().c('s').c('p').c('-').c('0').fill(0, 12)).u16i(2, 10).u8i(3, 1).u8i(4, 1).u8i(5, 1).u8i(6, 0);
	wire sw;
	sw.item(1, wire().fill(0, 16)).item(2, wire().fill(0, 16)).item(3, wire().u32i(1, 100).u32i(2, 5)).u8i(4, 0);
	wire in;
	in.u32i(1, 3).u8i(2, 1).u8i(3, 0).u8i(4, 0).item(5, wire().fill('g', 16)).item(6, wire().fill(0, 32)).item(7, sw);
	std::vector<uint64_t> z(tlv_rtti_sizeof_rd_group_redun_info_0 / 8 + 1);
	// The image of a group without members. It is measured before the member items are added, so
	// that the difference below is due to them alone.
	EXPECT_EQ(idl_idr_encode(&idl_schema_rd_group_redun_info, z.data(), nullptr, 0), 104u);
	for (int i = 0; i < 3; i++)
		in.item(8, mem);
	tlv_case t(&idl_schema_rd_group_redun_info, true);
	t.round_trip(in);
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	// Each member takes 24 bytes: a 16-byte name, a 2-byte field, four single bytes and two of
	// padding. So 104 + 3 * 24 = 176, the count stands at 100, the first member at 104 and its
	// 2-byte field at 120.
	ASSERT_EQ(img.size(), 176u);
	EXPECT_EQ(img[100], 3);
	EXPECT_EQ(img[104], 's');
	EXPECT_EQ(img[120], 10);
	EXPECT_EQ(img[88], 100);   // the switch time's seconds

	// A services unit's load-balancing item: two counted strings.
	tlv_case lb(&idl_schema_ifl_svcs_lb_info);
	lb.round_trip(wire().u8i(1, 1).item(2, wire().c('a').c('b').c('c')).item(3, wire()).u32i(4, 4).u32i(5, 5));
	// The empty string still takes its length word. The image is 4 bytes for the flag, 4 + 4 for
	// "abc", 4 for the empty string and two words: 24.
	std::vector<uint8_t> li = idr_of(lb.s, lb.r.rec());
	ASSERT_EQ(li.size(), 24u);
	EXPECT_EQ(hx(li.data(), 24), "01000000 03000000 61626300 00000000 04000000 05000000");
}

// The full TLV and IDR sizes of a record, and an image one byte short.
void expect_sizes(const idl_schema *s, uint32_t tlv, uint32_t idr)
{
	SCOPED_TRACE(s->name);
	// The record is all zero, so lists and strings are empty and both results are minimum sizes.
	// That is also why the decodes below can do without an allocator: nothing in the image asks
	// for memory.
	std::vector<uint64_t> z(s->rec_size / 8 + 1);
	EXPECT_EQ(idl_tlv_encode(s, z.data(), nullptr, nullptr, 0), tlv);
	// Fatal, because the lines below use the expected size as the length of the image; with a
	// wrong size they would read past the buffer.
	ASSERT_EQ(idl_idr_encode(s, z.data(), nullptr, 0), idr);
	std::vector<uint8_t> img = idr_of(s, z.data());
	any_record r(s);
	EXPECT_EQ(idl_idr_decode(s, r.rec(), img.data(), idr - 1, nullptr, nullptr), -1);
	EXPECT_EQ(idl_idr_decode(s, r.rec(), img.data(), idr, nullptr, nullptr), (int32_t)idr);
}

// Pins the encoded sizes of records that consist mainly of repeated nested parts, where one wrong
// width or count changes the total.
TEST(WanMediaSchemas, SizesOfTheOptionRecords)
{
	// The figures follow from 256 table entries. In TLV each is 8 + 12 + 12 = 32 bytes, and two
	// leading items of 12 give 8192 + 24 = 8216. In IDR each entry is 4 bytes behind a 4-byte
	// start, which gives 1028.
	expect_sizes(&idl_schema_atm_options, 8216, 1028);
	expect_sizes(&idl_schema_if_pfe_sonet_options, 1616, 320);
	expect_sizes(&idl_schema_if_pfe_sonet_trig, 704, 128);
	expect_sizes(&idl_schema_if_pfe_trig, 36, 8);
	expect_sizes(&idl_schema_if_pfe_otn_options, 2928, 736);
	expect_sizes(&idl_schema_if_pfe_otn_trig, 1776, 352);
	expect_sizes(&idl_schema_if_pfe_otn_tcm_options, 5580, 1204);
	expect_sizes(&idl_schema_if_llc2_options, 7240, 2880);
	expect_sizes(&idl_schema_if_pfe_optics_options, 108, 28);
	// A trigger image of six bytes, two short of its record, is malformed.
	const uint8_t six[8] = { 1, 0, 2, 0, 3, 0, 4, 0 };
	any_record trig(&idl_schema_if_pfe_trig);
	EXPECT_EQ(idl_idr_decode(&idl_schema_if_pfe_trig, trig.rec(), six, 6, nullptr, nullptr), -1);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_sonet_trig_0, 128u);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_sonet_options_0, 144u);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_otn_options_0, 336u);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_pfe_otn_tcm_options_0, 856u);
	EXPECT_EQ(tlv_rtti_sizeof_map_atm_options_0, 1028u);
}

// Two ways to repeat a record: separate fields, each with its own id, and an array whose elements
// share one id. They differ in the map and in what happens to surplus items.
TEST(WanMediaSchemas, TriggersAreSeparateFieldsAndArraysAreRuns)
{
	// Only the fifth SONET trigger: one item of id 5.
	wire trig;
	trig.u16i(1, 1).u16i(2, 2).u16i(3, 3);
	wire in;
	in.item(5, trig);
	tlv_case t(&idl_schema_if_pfe_sonet_trig, true);
	t.round_trip(in);
	const uint32_t *m = static_cast<const uint32_t *>(t.r.map());
	// Each trigger owns two map words, its presence bit and the bits of its fields, so the fifth
	// starts at word 8. Word 9 is 7 because all three of its fields were sent.
	for (int w = 0; w < 32; w++)
		EXPECT_EQ(m[w], w == 8 ? 1u : w == 9 ? 7u : 0u) << w;
	EXPECT_EQ(static_cast<const if_pfe_sonet_trig_rec *>(t.r.rec())->attr5.attr3, 3);

	// Seven id-2 items fill the six elements and the walk goes on.
	wire tcm;
	tcm.u8i(1, 1).u8i(2, 2).u8i(3, 3).u8i(4, 4);
	wire seven;
	// The seventh item is read and dropped. The item of id 1 behind it must still be stored, which
	// shows that a full array does not end the decoding.
	for (int i = 0; i < 7; i++)
		seven.item(2, tcm);
	seven.u8i(1, 9);
	tlv_case o(&idl_schema_if_pfe_otn_tcm_options, true);
	ASSERT_EQ(o.decode(seven), (int32_t)seven.size());
	const auto *r = static_cast<const if_pfe_otn_tcm_options_rec *>(o.r.rec());
	EXPECT_EQ(r->attr2[5].attr4, 4);
	EXPECT_EQ(r->attr1, 9);

	// The OTN options in id order decode as in declaration order.
	wire ids;
	// Nested fields are left out, ids 16 to 23 are 16-byte strings, and every other field gets one
	// byte. The value is the id itself, so a field stored in the wrong place shows at once.
	for (uint32_t id = 1; id <= 48; id++) {
		bool nested = id == 9 || id == 24 || id == 36 || id == 37 || id == 38 || id == 48;
		bool str = id >= 16 && id <= 23;
		if (!nested)
			ids.item(id, str ? wire().fill((uint8_t)id, 16) : wire().c((uint8_t)id));
	}
	tlv_case a(&idl_schema_if_pfe_otn_options, true);
	ASSERT_EQ(a.decode(ids), (int32_t)ids.size());
	const auto *x = static_cast<const if_pfe_otn_options_rec *>(a.r.rec());
	EXPECT_EQ(x->attr42, 42);
	EXPECT_EQ(x->attr41, 41);
	EXPECT_EQ(x->attr23[15], 23);

	// The ATM port's VPI table: 256 items of id 3.
	tlv_case v(&idl_schema_atm_options);
	wire vt;
	vt.u8i(1, 1).u16i(2, 2);
	for (int i = 0; i < 256; i++)
		vt.item(3, wire().u8i(1, (uint8_t)i).u16i(2, (uint16_t)(i * 3)));
	// The round trip can compare bytes only because all 256 elements are sent: the encoder writes
	// the full table even when fewer came in. Element 255 carries 255 * 3 = 765.
	v.round_trip(vt);
	EXPECT_EQ(static_cast<const atm_options_rec *>(v.r.rec())->vpi_table[255].attr2, 765);

	// Held by reference: a bare header is an empty member in TLV, and
	// malformed in IDR.
	for (uint32_t sel : { 0x00au, 0x014u, 0x015u, 0x091u, 0x0e6u, 0x0e7u, 0x116u, 0x163u, 0x16bu }) {
		wire bare;
		bare.w(0).w(0).w(sel);
		tlv_case u(&idl_schema_rts_msg_info, true);
		ASSERT_EQ(u.decode(bare), 12) << sel;
		EXPECT_EQ(static_cast<const rts_msg_info_rec *>(u.r.rec())->sel, sel);
		// The TLV decoder allocates the member even though no items follow. Code that finds the
		// selector can therefore follow the reference, and the release has a block to free.
		EXPECT_GT(u.arena.live(), 0u) << sel;   // the member, allocated and empty
		any_record ir(&idl_schema_rts_msg_info);
		low_arena ar;
		EXPECT_EQ(idl_idr_decode(&idl_schema_rts_msg_info, ir.rec(), bare.b.data(), 12, low_arena::alloc_cb, &ar), -1);
		idl_idr_release(&idl_schema_rts_msg_info, ir.rec(), low_arena::free_cb, &ar);
		EXPECT_EQ(ar.live(), 0u);
	}
}

// Field order on the wire for several link types, where ids and declaration order differ, and a
// pointer list with a gap.
TEST(WanLinkSchemas, ItemOrdersOfTdmPppAndPppoe)
{
	// DS3: the second declared field carries id 27.
	std::vector<uint64_t> z(64);
	const uint32_t bit1 = 2;
	uint8_t buf[64];
	auto *d3 = reinterpret_cast<if_pfe_ds3_options_rec *>(z.data());
	d3->attr27 = 0x5a;
	// The one-word map selects bit 1, the second declared field. That field carries id 27, so the
	// item begins with 0x1b: the id cannot be derived from the bit position.
	ASSERT_EQ(idl_tlv_encode(&idl_schema_if_pfe_ds3_options, d3, &bit1, buf, sizeof(buf)), 12u);
	EXPECT_EQ(hx(buf, 12), "1b000000 01000000 5a000000");
	expect_sizes(&idl_schema_if_pfe_ds3_options, 324, 28);
	expect_sizes(&idl_schema_if_pfe_ds1_options, 300, 36);
	expect_sizes(&idl_schema_if_pfe_pos_options, 132, 12);

	// CHAP: ids 1, 2, 3, 5, 4, 6, 7; 72 bytes with empty texts, image 20.
	wire chap;
	chap.item(1, wire()).item(2, wire()).u8i(3, 1).u8i(5, 0).item(4, wire()).u8i(6, 16).u8i(7, 32);
	// Three empty texts take 8 bytes each and four one-byte items 12 each: 24 + 48 = 72.
	ASSERT_EQ(chap.size(), 72u);
	tlv_case c(&idl_schema_if_ppp_chap_options_msg);
	c.round_trip(chap);
	// Two length words, the bytes of ids 3 and 5 with padding, the length of the empty id 4, then
	// 16 and 32 with padding. Ids 3 and 5 share a word because they are adjacent in declaration
	// order.
	EXPECT_EQ(hx(idr_of(c.s, c.r.rec()).data(), 20), "00000000 00000000 01000000 00000000 10200000");

	// An entry list with an empty middle slot travels as two entries.
	low_arena a;
	if_uppp_tlv_rec u {};
	// Three slots in 12 bytes: a pointer field is four bytes wide. The entries come from the same
	// arena and are cleared by hand before they are used.
	auto *slots = (idl_ptr<uppp_config_info_rec> *)a.alloc(3 * 4);
	auto *e0 = (uppp_config_info_rec *)a.alloc(sizeof(uppp_config_info_rec));
	auto *e2 = (uppp_config_info_rec *)a.alloc(sizeof(uppp_config_info_rec));
	memset(e0, 0, sizeof(*e0));
	memset(e2, 0, sizeof(*e2));
	e0->sel = 5;
	e0->u.uppp_magic.local_magic = 0x11;
	e2->sel = 7;
	slots[0].set(e0);
	// The list counts three slots but only two point to an entry. The encoder must pass over the
	// empty one, so the decoded list has two entries and the last one, selector 7, moves from
	// index 2 to index 1.
	slots[1].addr = 0;
	slots[2].set(e2);
	u.entry_count = 2;
	u.entries.ptr.set(slots);
	u.entries.count = 3;
	uint32_t n = idl_tlv_encode(&idl_schema_if_uppp_tlv, &u, nullptr, nullptr, 0);
	wire got;
	got.b.resize(n);
	idl_tlv_encode(&idl_schema_if_uppp_tlv, &u, nullptr, got.b.data(), n);
	tlv_case t(&idl_schema_if_uppp_tlv);
	// The bytes just produced serve as the input, so this shows that the encoder's output for a
	// list with a gap is itself well formed and stable.
	t.round_trip(got);
	const auto *r = static_cast<const if_uppp_tlv_rec *>(t.r.rec());
	ASSERT_EQ(r->entries.count, 2u);
	EXPECT_EQ(r->entries.ptr.get()[1].get()->sel, 7u);
	// This record was assembled by hand and is not owned by a tlv_case, so each block is returned
	// one by one, the slot array last.
	a.release(e0), a.release(e2), a.release(slots);

	// PPPoE information: ids 8, 10, 9 in that order.
	tlv_case p(&idl_schema_if_pfe_pppoe_info, true);
	p.round_trip(wire().u16i(8, 1).u16i(10, 2).u16i(9, 3));
	// The three items set bits 1, 2 and 3 of the third map word, in declaration order; ids 10 and
	// 9 would be the other way round if the bits followed the ids.
	EXPECT_EQ(static_cast<const uint32_t *>(p.r.map())[2], 0xeu);
}

// A byte string in the middle of the image shifts the password record behind it, so the decoder
// must trust a length taken from the image. The test covers a correct length, a truncated image
// and a length that cannot fit.
TEST(MultiserviceSchemas, FieldFourteenMovesThePasswordAndIsBoundedByTheImage)
{
	wire in;
	// The password field is filled to its full 132 bytes, three letters and 129 zeros. The encoder
	// writes the whole array, so a shorter item would not come back as the same bytes.
	in.item(14, wire().c(1).c(2).c(3).c(4).c(5)).item(15, wire().u32i(1, 3).item(2, wire().c('a').c('b').c('c').fill(0, 129)));
	tlv_case t(&idl_schema_if_pfe_multiservice_options, true);
	t.round_trip(in);
	const auto *r = static_cast<const if_pfe_multiservice_options_rec *>(t.r.rec());
	std::vector<uint8_t> img = idr_of(t.s, r);
	ASSERT_EQ(img.size(), 216u);
	// The string's length stands at 48, its bytes at 52 to 56 and its padding up to 60, where the
	// password record begins.
	EXPECT_EQ(img[48], 5);
	EXPECT_EQ(img[56], 5);
	EXPECT_EQ(img[60], 3);    // the password's length
	EXPECT_EQ(img[64], 'a');
	any_record back(t.s);
	low_arena a;
	EXPECT_EQ(idl_idr_decode(t.s, back.rec(), img.data(), 215, low_arena::alloc_cb, &a), -1);
	// Field 14 comes before the point where the image ends, so its memory may already be held when
	// the decode fails. The record is then reused below, which requires this release first.
	idl_idr_release(t.s, back.rec(), low_arena::free_cb, &a);
	// A count that reaches past the image is refused before any memory is
	// asked for.
	std::vector<uint8_t> huge(img.begin(), img.begin() + 60);
	huge[48] = 0xf0, huge[49] = 0xff, huge[50] = 0xff, huge[51] = 0xff;
	low_arena b;
	// The first allocation would be refused and counted. A refused count of 0 after the decode
	// therefore proves that the length was compared with the remaining bytes before any allocation
	// was tried; checking for -1 alone could not tell the two apart.
	b.fail_at(1);
	EXPECT_EQ(idl_idr_decode(t.s, back.rec(), huge.data(), (uint32_t)huge.size(), low_arena::alloc_cb, &b), -1);
	EXPECT_EQ(b.refused(), 0u);
	idl_idr_release(t.s, back.rec(), low_arena::free_cb, &b);
	EXPECT_EQ(b.live(), 0u);

	// The password field takes at most its 132 bytes.
	tlv_case pw(&idl_schema_password_msg);
	// The whole item is consumed, 8 + 200 bytes, while only the first 132 are stored. A full field
	// has no terminating zero, so it must be read by length.
	ASSERT_EQ(pw.decode(wire().item(2, wire().fill('x', 200))), 208);
	EXPECT_EQ(static_cast<const password_msg_rec *>(pw.r.rec())->password[131], 'x');
}

// The free callback of the secret tests: notes every block handed back
// that still holds the password's bytes.
struct secret_watch {
	// Blocks are allocated through the arena's own callback and freed through the one below. The
	// two take different arguments: the arena for allocation, this object for release.
	low_arena arena;
	std::string pw;
	unsigned leaked = 0;
	static void free_cb(void *p, void *arg)
	{
		auto *w = (secret_watch *)arg;
		const uint8_t *b = (const uint8_t *)p;
		// The block is examined before it goes back to the arena, while its bytes are still valid.
		// The arena supplies the size, and a block smaller than the password is passed over
		// because it cannot contain it whole.
		uint32_t n = w->arena.size_of(p);
		if (n >= w->pw.size() && memmem(b, n, w->pw.data(), w->pw.size()) != nullptr)
			w->leaked++;
		w->arena.release(p);
	}
};

wire bytes_of(const std::string &s)
{
	wire v;
	for (char ch : s)
		v.c((uint8_t)ch);
	return v;
}

// Decodes three records that hold passwords, releases them through the watching callback and looks
// for the password in each freed block and in the record. The IDR pass also releases the TLV
// record it started from, so both release functions are checked.
TEST(SecretSchemas, ReleaseZeroesPasswordsInBothForms)
{
	const std::string pw = "hunter2-secret";
	wire pwmsg;
	pwmsg.u32i(1, (uint32_t)pw.size()).item(2, bytes_of(pw));
	wire pap;
	// PAP carries the password text twice, under ids 3 and 5, so both copies have to be wiped.
	pap.item(1, bytes_of("profile")).item(2, bytes_of("me")).item(3, bytes_of(pw)).u8i(4, 0).item(5, bytes_of(pw));
	wire ppp_entry;   // a union entry: selector word, then the member
	ppp_entry.w(0).w(pap.size()).w(4);
	ppp_entry.b.insert(ppp_entry.b.end(), pap.b.begin(), pap.b.end());
	wire ppp;
	ppp.u8i(1, 1).item(2, ppp_entry);
	wire chap;
	chap.item(1, wire()).item(2, bytes_of("me")).u8i(3, 1).u8i(5, 0).item(4, bytes_of(pw)).u8i(6, 16).u8i(7, 32);
	struct row {
		const char *what;
		const idl_schema *s;
		const wire *in;
	} rows[] = {
		{ "password_msg", &idl_schema_password_msg, &pwmsg },
		{ "PAP in the option groups", &idl_schema_if_ppp_options, &ppp },
		{ "CHAP", &idl_schema_if_ppp_chap_options_msg, &chap },
	};
	for (const row &c : rows) {
		for (bool idr : { false, true }) {
			SCOPED_TRACE(std::string(c.what) + (idr ? " IDR" : " TLV"));
			// A tlv_case would free with the arena's plain callback and see nothing, so this test
			// drives the codec itself.
			secret_watch w;
			w.pw = pw;
			any_record r(c.s);
			ASSERT_EQ(idl_tlv_decode(c.s, r.rec(), r.map(), c.in->b.data(), c.in->size(), low_arena::alloc_cb, &w.arena),
			    (int32_t)c.in->size());
			EXPECT_TRUE(idl_holds_secret(c.s, r.rec()));
			any_record back(c.s);
			std::vector<uint8_t> img;
			void *rec = r.rec();
			// In the IDR pass the TLV record only supplies the image and is released first. From
			// then on rec means the record decoded from the image, so the final search looks at
			// the record whose release came last.
			if (idr) {
				img = idr_of(c.s, r.rec());
				ASSERT_GT(idl_idr_decode(c.s, back.rec(), img.data(), (uint32_t)img.size(), low_arena::alloc_cb, &w.arena), 0);
				idl_tlv_release(c.s, r.rec(), r.map(), secret_watch::free_cb, &w);
				rec = back.rec();
				idl_idr_release(c.s, rec, secret_watch::free_cb, &w);
			} else
				idl_tlv_release(c.s, rec, r.map(), secret_watch::free_cb, &w);
			EXPECT_EQ(w.leaked, 0u);
			EXPECT_EQ(w.arena.live(), 0u);
			// Nor is it left in the record itself.
			EXPECT_EQ(memmem(rec, c.s->rec_size, pw.data(), pw.size()), nullptr);
		}
	}
}

// Whether an item counts as secret depends on the record types it holds, not on the values
// received. A union is judged by the member its selector picks, as the last row shows with an
// entry that has only timers.
TEST(SecretSchemas, InfoItemsHoldingPasswordsAreKnown)
{
	auto item = [](uint32_t sel, const wire &m) {
		wire it;
		it.w(0).w(m.size()).w(sel);
		it.b.insert(it.b.end(), m.b.begin(), m.b.end());
		return it;
	};
	wire timers = wire().u16i(1, 3).u16i(2, 4);
	wire timers_entry;
	timers_entry.w(0).w(timers.size()).w(1);
	timers_entry.b.insert(timers_entry.b.end(), timers.b.begin(), timers.b.end());
	wire ms;
	ms.u8i(1, 1);
	wire ms_pw = ms;
	ms_pw.item(15, wire().u32i(1, 2).item(2, bytes_of("pw")));
	struct row {
		uint32_t sel;
		wire m;
		bool secret;
	} rows[] = {
		{ 0x05c, wire().u32i(1, 2).item(2, bytes_of("pw")), true },
		{ 0x05d, ms_pw, true },
		{ 0x05d, ms, true },   // its password field is there, sent or not
		{ 0x08f, wire().u8i(3, 1), true },
		{ 0x0b9, wire().u8i(1, 1).item(2, timers_entry), false },
	};
	for (const row &c : rows) {
		// Names the selector in any failure; two rows share one, and they differ in whether a
		// password item is sent.
		SCOPED_TRACE(c.sel);
		tlv_case u(&idl_schema_rts_msg_info);
		wire in = item(c.sel, c.m);
		ASSERT_EQ(u.decode(in), (int32_t)in.size());
		EXPECT_EQ(idl_holds_secret(u.s, u.r.rec()), c.secret);
	}
}

// The walk for secrets reads only the fields a record lists as secret or as
// able to hold one: a field left off the list over a schema that can hold a
// secret would let a password through unwiped. Every schema a routing-socket
// message or info item can reach is checked.
TEST(SecretSchemas, EveryRecordListsTheFieldsThatCanHoldASecret)
{
	// A list of schemas still to visit replaces recursion. Union members and nested schemas are
	// added to it, and the list of those seen keeps shared or cyclic references from being visited
	// twice. Null entries may be pushed, since they are dropped when taken out.
	std::vector<const idl_schema *> todo = { &idl_schema_rts_msg, &idl_schema_rts_msg_info };
	std::vector<const idl_schema *> seen;
	size_t listing = 0, secret = 0;
	while (!todo.empty()) {
		const idl_schema *s = todo.back();
		todo.pop_back();
		if (s == nullptr || std::find(seen.begin(), seen.end(), s) != seen.end())
			continue;
		seen.push_back(s);
		SCOPED_TRACE(s->name);
		for (uint32_t i = 0; i < s->nmembers; i++)
			todo.push_back(s->members[i].schema);
		// The expected list is built in ascending field order and compared as a whole, so a field
		// that is missing, superfluous or out of order in the schema's list makes the test fail.
		std::vector<uint32_t> want, got(s->secret_fields, s->secret_fields + s->nsecret_fields);
		for (uint32_t i = 0; i < s->nfields; i++) {
			const idl_field &f = s->fields[i];
			// A field belongs on the list if it is secret itself or if its nested schema is
			// marked. One level is enough, because the nested schema is visited in its own turn
			// and its mark is checked there.
			if (f.secret || (f.sub != nullptr && f.sub->secret))
				want.push_back(i);
			todo.push_back(f.sub);
		}
		EXPECT_EQ(got, want);
		if (s->kind == IDL_S_RECORD) {
			EXPECT_EQ(s->secret != 0, !want.empty());
		}
		listing += !got.empty();
		secret += s->secret != 0;
	}
	// Guards against a walk that checks nothing: it must reach many schemas, find some with a
	// list, and find some that are not marked secret. If everything were marked, the comparison
	// above would prove little.
	EXPECT_GT(seen.size(), 100u);
	EXPECT_GT(listing, 0u);
	EXPECT_LT(secret, seen.size());
}

// Members held by reference can be absent in TLV. The test follows that absence through both
// forms, then strings that move later fields, then the complete item in the info union.
TEST(RedundancyGroupSchemas, LoadBalancingOptionalMembers)
{
	// Without redis_traffic: items 1 and 3 only, and none decoded back.
	wire fo;
	fo.u8i(1, 1).item(3, wire().u32i(1, 7).u8i(2, 2));
	tlv_case t(&idl_schema_lb_failure_opt);
	t.round_trip(fo);
	const auto *r = static_cast<const lb_failure_opt_rec *>(t.r.rec());
	EXPECT_FALSE(r->redis_traffic);
	ASSERT_TRUE(r->drop_traffic);
	EXPECT_EQ(r->drop_traffic->attr1, 7u);
	// The IDR image has no mark of absence: both members come back.
	std::vector<uint8_t> img = idr_of(t.s, r);
	ASSERT_EQ(img.size(), 16u);
	// The absent member is written as zeros in its 4 bytes, between the first flag and the 7 of
	// the member that was sent. From these bytes a reader cannot tell an absent member from one
	// that is all zero.
	EXPECT_EQ(hx(img.data(), 16), "01000000 00000000 07000000 02000000");
	any_record back(t.s);
	low_arena a;
	ASSERT_EQ(idl_idr_decode(t.s, back.rec(), img.data(), 16, low_arena::alloc_cb, &a), 16);
	EXPECT_TRUE(static_cast<const lb_failure_opt_rec *>(back.rec())->redis_traffic);
	idl_idr_release(t.s, back.rec(), low_arena::free_cb, &a);
	EXPECT_EQ(a.live(), 0u);
	// A second member item without a map is malformed.
	wire twice;
	twice.item(3, wire().u32i(1, 7)).item(3, wire().u32i(1, 8));
	tlv_case u(&idl_schema_lb_failure_opt);
	EXPECT_EQ(u.decode(twice), -1);

	// A member's string moves the fields behind it.
	tlv_case m(&idl_schema_rdd_lb_member);
	m.round_trip(wire().u8i(1, 1).item(2, wire()).u16i(3, 3).u8i(4, 4));
	EXPECT_EQ(hx(idr_of(m.s, m.r.rec()).data(), 12), "01000000 00000000 03000400");
	tlv_case m3(&idl_schema_rdd_lb_member);
	m3.round_trip(wire().u8i(1, 1).item(2, wire().c('a').c('b').c('c')).u16i(3, 3).u8i(4, 4));
	// Three characters and one byte of padding put the last fields at 12; with the empty string
	// above they stood at 8.
	EXPECT_EQ(hx(idr_of(m3.s, m3.r.rec()).data(), 16), "01000000 03000000 61626300 03000400");

	// The whole item, through the info union.
	wire opts;
	opts.u8i(1, 1).u8i(2, 2).item(3, wire().u32i(1, 3).u32i(2, 4)).item(4, wire().item(1, wire().u8i(1, 9)));
	opts.u32i(5, 5).item(6, wire().u8i(1, 6)).item(7, fo);
	wire it;
	it.w(0).w(opts.size()).w(0x131);
	it.b.insert(it.b.end(), opts.b.begin(), opts.b.end());
	tlv_case i(&idl_schema_rts_msg_info, true);
	i.round_trip(it);
	const auto &lb = static_cast<const rts_msg_info_rec *>(i.r.rec())->u.if_svcs_lb_options;
	EXPECT_EQ(lb.rdd_lb.members.count, 1u);
	ASSERT_TRUE(lb.ha_info);
	EXPECT_FALSE(lb.ha_info->many_to_one);
	EXPECT_EQ(tlv_rtti_sizeof_map_if_svcs_lb_options_0, 52u);
}

}  // namespace

// The VLAN auto-configuration schemas: the sizes of their records, maps
// and IDR words; a port's profiles by id, a seventeenth profile read and
// dropped, a long profile name cut to its 65 bytes; a short VLAN id fails
// the range, its profile and the port's record; ids 1 and 2 name nothing.
TEST(AutoconfSchemas, ProfilesRangesAndTheirSizes)
{
	// Each row pairs the three generated size constants, for record, map and IDR image, with the
	// values they must have.
	const struct {
		const char *name;
		uint32_t rec, map, idr;
		uint32_t want_rec, want_map, want_idr;
	} sizes[] = {
		{ "autoconf_vlan_range", tlv_rtti_sizeof_autoconf_vlan_range_0, tlv_rtti_sizeof_map_autoconf_vlan_range_0,
		    idr_rtti_sizeof_autoconf_vlan_range_0, 4, 4, 4 },
		{ "if_autoconf_vlan_range", tlv_rtti_sizeof_if_autoconf_vlan_range_0,
		    tlv_rtti_sizeof_map_if_autoconf_vlan_range_0, idr_rtti_sizeof_if_autoconf_vlan_range_0, 4, 8, 4 },
		{ "if_autoconf_svlan_range", tlv_rtti_sizeof_if_autoconf_svlan_range_0,
		    tlv_rtti_sizeof_map_if_autoconf_svlan_range_0, idr_rtti_sizeof_if_autoconf_svlan_range_0, 8, 16, 8 },
		{ "if_pfe_autoconf_vlan_options", tlv_rtti_sizeof_if_pfe_autoconf_vlan_options_0,
		    tlv_rtti_sizeof_map_if_pfe_autoconf_vlan_options_0, idr_rtti_sizeof_if_pfe_autoconf_vlan_options_0, 196,
		    260, 196 },
		{ "if_pfe_autoconf_svlan_options", tlv_rtti_sizeof_if_pfe_autoconf_svlan_options_0,
		    tlv_rtti_sizeof_map_if_pfe_autoconf_svlan_options_0, idr_rtti_sizeof_if_pfe_autoconf_svlan_options_0, 324,
		    516, 324 },
		{ "if_pfe_autoconf_vlan_profile_override_options", tlv_rtti_sizeof_if_pfe_autoconf_vlan_profile_override_options_0,
		    tlv_rtti_sizeof_map_if_pfe_autoconf_vlan_profile_override_options_0,
		    idr_rtti_sizeof_if_pfe_autoconf_vlan_profile_override_options_0, 68, 4, 68 },
		{ "if_pfe_autoconf_svlan_profile_override_options",
		    tlv_rtti_sizeof_if_pfe_autoconf_svlan_profile_override_options_0,
		    tlv_rtti_sizeof_map_if_pfe_autoconf_svlan_profile_override_options_0,
		    idr_rtti_sizeof_if_pfe_autoconf_svlan_profile_override_options_0, 70, 4, 70 },
		{ "if_pfe_autoconf_ifd_options", tlv_rtti_sizeof_if_pfe_autoconf_ifd_options_0,
		    tlv_rtti_sizeof_map_if_pfe_autoconf_ifd_options_0, idr_rtti_sizeof_if_pfe_autoconf_ifd_options_0, 9432,
		    12496, 9432 },
		{ "if_aci_vlan_options", tlv_rtti_sizeof_if_aci_vlan_options_0, tlv_rtti_sizeof_map_if_aci_vlan_options_0,
		    idr_rtti_sizeof_if_aci_vlan_options_0, 65, 4, 65 },
	};
	for (const auto &z : sizes) {
		EXPECT_EQ(z.rec, z.want_rec) << z.name;
		EXPECT_EQ(z.map, z.want_map) << z.name;
		EXPECT_EQ(z.idr, z.want_idr) << z.name;
	}

	// A range is nested twice, an item of id 1 within an entry, and both VLAN ids are 2-byte
	// values. The profile below sends its items in the order 1, 4, 2, 3.
	auto range = [](uint16_t lo, uint16_t hi) { return wire().item(1, wire().u16i(1, lo).u16i(2, hi)); };
	auto profile = [&](const std::string &name) {
		wire n;
		for (char ch : name)
			n.c((uint8_t)ch);
		return wire().item(1, n).u8i(4, 9).u8i(2, 1).item(3, range(100, 199));
	};
	wire in;
	in.u8i(3, 17);
	for (int k = 0; k < 17; k++)
		in.item(4, profile("p" + std::to_string(k)));
	in.u8i(5, 0).u8i(7, 1).item(8, wire().u16i(1, 300).item(2, wire().c('o').c('v')));
	tlv_case t(&idl_schema_if_pfe_autoconf_ifd_options, true);
	ASSERT_EQ(t.decode(in), (int32_t)in.size());
	const auto *r = static_cast<const if_pfe_autoconf_ifd_options_rec *>(t.r.rec());
	// The count field is a plain value and keeps 17, although only 16 profiles are stored. It can
	// be larger than the array, so it is no bound for a loop over the profiles.
	EXPECT_EQ(r->vlan_profile_count, 17);   // as sent
	EXPECT_STREQ(r->vlan_profiles[15].profile_name, "p15");
	EXPECT_EQ(r->vlan_profiles[15].vlan_opt4, 9);
	EXPECT_EQ(r->vlan_profiles[15].ranges[0].range.vlan_low, 100);
	EXPECT_EQ(r->vlan_profiles[15].ranges[0].range.vlan_high, 199);
	EXPECT_EQ(r->vlan_overrides[0].override_opt1, 300);
	EXPECT_STREQ(r->vlan_overrides[0].profile_name, "ov");

	// A name of 70 bytes keeps its first 65.
	tlv_case longname(&idl_schema_if_pfe_autoconf_vlan_options);
	ASSERT_GT(longname.decode(profile(std::string(70, 'n'))), 0);
	const auto *lp = static_cast<const if_pfe_autoconf_vlan_options_rec *>(longname.r.rec());
	// The stored name fills all 65 bytes and has no terminating zero. The string is therefore
	// built with an explicit length; EXPECT_STREQ would read on into the next field.
	EXPECT_EQ(std::string(lp->profile_name, 65), std::string(65, 'n'));

	// One byte of VLAN id fails the whole port record.
	wire bad;
	// The one-byte value sits four levels down: port, profile, range entry, range. The failure has
	// to travel up through each of them.
	bad.u8i(3, 1).item(4, wire().item(3, wire().item(1, wire().item(1, wire().c(5)))));
	tlv_case b(&idl_schema_if_pfe_autoconf_ifd_options);
	EXPECT_EQ(b.decode(bad), -1);

	// Ids 1 and 2 are no members: an all-zero record and map.
	tlv_case none(&idl_schema_if_pfe_autoconf_ifd_options, true);
	// Unknown ids are consumed and reported as success. Comparing the whole record and the whole
	// map with zeros shows that neither value was stored anywhere.
	ASSERT_GT(none.decode(wire().u8i(1, 5).u8i(2, 6)), 0);
	std::vector<uint8_t> zero_rec(tlv_rtti_sizeof_if_pfe_autoconf_ifd_options_0),
	    zero_map(tlv_rtti_sizeof_map_if_pfe_autoconf_ifd_options_0);
	EXPECT_EQ(memcmp(none.r.rec(), zero_rec.data(), zero_rec.size()), 0);
	EXPECT_EQ(memcmp(none.map(), zero_map.data(), zero_map.size()), 0);
}

// The port's filter lists by the names and widths their table gives: the
// two counts and the entries, each entry's unsigned 16-bit index and its
// MAC, the accepted source MACs.
TEST(EtherOptionSchemas, FilterListsKeepTheirTablesNamesAndWidths)
{
	// These checks are made at compile time, so a change of name or width in the record stops the
	// build before any test runs.
	static_assert(std::is_same_v<decltype(ge_eafilter_rec::count1), uint16_t>);
	static_assert(std::is_same_v<decltype(ge_eafilter_rec::count2), uint16_t>);
	static_assert(std::is_same_v<decltype(ether_filter_rec::plen), uint8_t>);
	static_assert(std::is_same_v<decltype(ether_filter_rec::index), uint16_t>);
	static_assert(sizeof(ether_filter_rec::mac) == 6);
	ge_eafilter_rec ea = {};
	ge_safilter_rec sa = {};
	EXPECT_EQ(ea.filters.count, 0u);
	EXPECT_EQ(sa.source_macs.count, 0u);
	ether_filter_rec e = {};
	// The largest 16-bit value must come back as 65535; in a signed field it would read as -1.
	e.index = 0xffff;
	EXPECT_EQ(e.index, 65535u);
}

// The Ethernet port option schemas: their sizes; the port's option block
// in declaration order, where id 13 travels after 21 and every member lands
// at the byte of the port's option image that keeps it (the TPID table at
// 20); the same members in id order decode to the same record.
TEST(EtherOptionSchemas, OptionBlockInDeclarationOrderAndTheSizes)
{
	const struct {
		const char *name;
		uint32_t rec, map, idr;
		uint32_t want_rec, want_map, want_idr;
	} sizes[] = {
		{ "if_pfe_ge_options", tlv_rtti_sizeof_if_pfe_ge_options_0, tlv_rtti_sizeof_map_if_pfe_ge_options_0,
		    idr_rtti_sizeof_if_pfe_ge_options_0, 96, 12, 96 },
		{ "if_ge_agg_fwd_info", tlv_rtti_sizeof_if_ge_agg_fwd_info_0, tlv_rtti_sizeof_map_if_ge_agg_fwd_info_0,
		    idr_rtti_sizeof_if_ge_agg_fwd_info_0, 4, 4, 4 },
		{ "ge_agg_parent_info", tlv_rtti_sizeof_ge_agg_parent_info_0, tlv_rtti_sizeof_map_ge_agg_parent_info_0,
		    idr_rtti_sizeof_ge_agg_parent_info_0, 60, 4, 60 },
		{ "if_pfe_pm_inst_info", tlv_rtti_sizeof_if_pfe_pm_inst_info_0, tlv_rtti_sizeof_map_if_pfe_pm_inst_info_0,
		    idr_rtti_sizeof_if_pfe_pm_inst_info_0, 65, 4, 65 },
		{ "if_ether_esi_info", tlv_rtti_sizeof_if_ether_esi_info_0, tlv_rtti_sizeof_map_if_ether_esi_info_0,
		    idr_rtti_sizeof_if_ether_esi_info_0, 11, 4, 11 },
		{ "bfd_port_state", tlv_rtti_sizeof_bfd_port_state_0, tlv_rtti_sizeof_map_bfd_port_state_0,
		    idr_rtti_sizeof_bfd_port_state_0, 1, 4, 1 },
	};
	for (const auto &z : sizes) {
		EXPECT_EQ(z.rec, z.want_rec) << z.name;
		EXPECT_EQ(z.map, z.want_map) << z.name;
		EXPECT_EQ(z.idr, z.want_idr) << z.name;
	}

	// {id, width, offset} in declaration order; width 0 the TPID table.
	const struct {
		uint32_t id, width, at;
	} members[] = {
		{ 1, 1, 0 }, { 2, 1, 1 }, { 3, 1, 2 }, { 4, 1, 3 }, { 5, 1, 4 }, { 6, 1, 5 }, { 7, 1, 6 }, { 8, 1, 7 },
		{ 9, 1, 8 }, { 10, 1, 9 }, { 11, 1, 10 }, { 12, 1, 11 }, { 19, 1, 12 }, { 20, 1, 13 }, { 21, 1, 14 },
		{ 13, 1, 15 }, { 25, 1, 16 }, { 14, 1, 17 }, { 15, 1, 18 }, { 16, 0, 20 }, { 17, 2, 52 }, { 18, 2, 54 },
		{ 22, 1, 56 }, { 23, 1, 57 }, { 24, 1, 58 }, { 26, 1, 59 }, { 27, 1, 60 }, { 30, 1, 61 }, { 28, 1, 62 },
		{ 29, 1, 63 }, { 33, 1, 64 }, { 35, 1, 65 }, { 31, 4, 68 }, { 32, 4, 72 }, { 34, 1, 76 }, { 40, 2, 78 },
		{ 37, 1, 80 }, { 38, 1, 81 }, { 39, 1, 82 }, { 43, 1, 83 }, { 36, 1, 84 }, { 41, 1, 85 }, { 42, 1, 86 },
		{ 44, 4, 88 }, { 45, 1, 92 },
	};
	uint8_t image[96] = {};
	auto member = [&](wire &in, uint32_t id, uint32_t width, uint32_t at) {
		// The low byte of each value is the member's own offset, so a member stored in the wrong
		// place is visible. The 2-byte member at 52, 0x34, gets 0x0334 and appears as 34 03.
		const uint32_t v = 0x01020300u + at;
		if (width == 0) {
			wire t;
			for (uint32_t i = 0; i < 32; i++)
				t.c((uint8_t)(0x80 + i));
			// The table is a nested record whose single item holds 32 bytes. They occupy 20 to 51
			// in the image, right up to the next member at 52.
			in.item(id, wire().item(1, t));
			for (uint32_t i = 0; i < 32; i++)
				image[at + i] = (uint8_t)(0x80 + i);
			return;
		}
		if (width == 1)
			in.u8i(id, (uint8_t)v);
		else if (width == 2)
			in.u16i(id, (uint16_t)v);
		else
			in.u32i(id, v);
		// Takes the first bytes of v as they lie in memory, which are its low bytes on a
		// little-endian host, the same order in which the wire builder sends them.
		memcpy(image + at, &v, width);
	};
	wire declared;
	for (const auto &m : members)
		member(declared, m.id, m.width, m.at);
	tlv_case c(&idl_schema_if_pfe_ge_options);
	c.round_trip(declared);
	// The record and its image have the same size and layout here, so the decoded record can be
	// compared directly with the expected image, padding included.
	EXPECT_EQ(hx(c.r.rec(), sizeof(image)), hx(image, sizeof(image)));

	wire by_id;
	for (uint32_t id = 1; id <= 45; id++)
		for (const auto &m : members)
			if (m.id == id)
				member(by_id, m.id, m.width, m.at);
	// Only decoded, not round-tripped: the encoder writes declaration order, so its bytes would
	// differ from input sorted by id although the record is the same.
	tlv_case d(&idl_schema_if_pfe_ge_options);
	ASSERT_EQ(d.decode(by_id), (int32_t)by_id.size());
	EXPECT_EQ(hx(d.r.rec(), sizeof(image)), hx(image, sizeof(image)));
}

namespace {

// An item of the info union: id 0, the member's length, the selector, the
// member's own items.
wire info_item(uint32_t sel, const wire &member)
{
	wire it;
	// The member's size goes into the length word without the 12 bytes of this header. An empty
	// member gives a bare header with length 0.
	it.w(0).w(member.size()).w(sel);
	it.b.insert(it.b.end(), member.b.begin(), member.b.end());
	return it;
}

// The info union's member of a selector, or null.
const idl_member *info_member(uint32_t sel)
{
	// A plain search through the member table; the result points into the schema and is not owned
	// by the caller.
	const idl_schema &u = idl_schema_rts_msg_info;
	for (uint32_t i = 0; i < u.nmembers; i++)
		if (u.members[i].sel == sel)
			return &u.members[i];
	return nullptr;
}

// Each selector of the union carries its schema.
struct carrier {
	uint32_t sel;
	const idl_schema *s;
};
void expect_carriers(const std::vector<carrier> &cases, const idl_schema *u = &idl_schema_rts_msg_info)
{
	// Looks up each selector in the union's member table, the info union unless another is named,
	// and compares the schema it carries. A selector that is not found ends the function, so the
	// cases after it are not checked in that run.
	for (const carrier &c : cases) {
		SCOPED_TRACE(c.s->name);
		const idl_member *m = nullptr;
		for (uint32_t i = 0; i < u->nmembers; i++)
			if (u->members[i].sel == c.sel)
				m = &u->members[i];
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->schema, c.s);
	}
}

// One ICL entry: the nested word, the 60 option bytes, the last word.
wire icl_entry(uint32_t word, uint8_t fill, uint32_t last, unsigned opt2_len = 60)
{
	// opt2_len lets a test send more or fewer option bytes than the 60 of the field, while the
	// rest of the entry stays well formed.
	return wire().item(1, wire().u32i(1, word)).item(2, wire().fill(fill, opt2_len)).u32i(3, last);
}

} // namespace

// The bundle items' members in the tables' order, ids out of order where
// the tables have them so; every image is the record's fields at their
// offsets.
TEST(MultichassisSchemas, BundleItemsInDeclarationOrder)
{
	wire o;
	o.u32i(1, 0x01020304).u16i(2, 0x0506).u8i(3, 1).u8i(4, 2).u8i(5, 5).u8i(6, 6).u8i(7, 7).u8i(10, 10);
	o.u32i(11, 0x0b0b0b0b).u16i(8, 0x0808).u16i(9, 0x0909);
	// Eleven items of 12 bytes each. Ids 10 and 11 are declared before 8 and 9, and the record
	// below shows the same order.
	EXPECT_EQ(o.size(), 132u);
	tlv_case opts(&idl_schema_mc_ae_options);
	opts.round_trip(o);
	const uint8_t want[20] = { 4, 3, 2, 1, 6, 5, 1, 2, 5, 6, 7, 10, 0x0b, 0x0b, 0x0b, 0x0b, 8, 8, 9, 9 };
	EXPECT_EQ(hx(opts.r.rec(), 20), hx(want, 20));
	EXPECT_EQ(hx(idr_of(opts.s, opts.r.rec()).data(), 20), hx(want, 20));

	tlv_case st(&idl_schema_mc_ae_status);
	st.round_trip(wire().u16i(1, 0x0506).u8i(2, 2).u8i(3, 0).u8i(4, 2).u8i(5, 9).u16i(6, 0x0706));
	const uint8_t swant[8] = { 6, 5, 2, 0, 2, 9, 6, 7 };
	EXPECT_EQ(hx(st.r.rec(), 8), hx(swant, 8));
	tlv_case ps(&idl_schema_proto_state);
	ps.round_trip(wire().u32i(1, 1).u32i(2, 3));
	EXPECT_EQ(static_cast<const proto_state_rec *>(ps.r.rec())->proto_state, 3u);

	// Carried by the info union under their types.
	expect_carriers({ { 0x118, &idl_schema_mc_ae_options }, { 0x11b, &idl_schema_mc_ae_status },
	    { 0x11c, &idl_schema_proto_state }, { 0x132, &idl_schema_mc_ae_color }, { 0x133, &idl_schema_mc_ae_icl_list },
	    { 0x134, &idl_schema_if_irb_mcae_status }, { 0x153, &idl_schema_mclag_peer_mac_entry },
	    { 0x154, &idl_schema_if_irb_pmac_options }, { 0x178, &idl_schema_if_irb_pmac_list } });
}

// An ICL list of two entries, each with its nested word; the option
// bytes keep their first 60 of a longer item and fill the start of a
// shorter one; a word shorter than 4 bytes fails the entry and the list.
TEST(MultichassisSchemas, IclListsAndTheirNestedWord)
{
	wire l;
	l.item(1, icl_entry(0x11, 0xa1, 0x22)).item(1, icl_entry(0x33, 0xa2, 0x44));
	tlv_case t(&idl_schema_mc_ae_icl_list);
	t.round_trip(l);
	const auto *r = static_cast<const mc_ae_icl_list_rec *>(t.r.rec());
	ASSERT_EQ(r->icls.count, 2u);
	const mc_ae_icl_rec *e = r->icls.ptr.get();
	EXPECT_EQ(e[0].icl_opt1.value, 0x11u);
	EXPECT_EQ(e[1].icl_opt2[59], 0xa2);
	EXPECT_EQ(e[1].icl_opt3, 0x44u);
	// An element of the decoded list is a complete record of the entry's schema and can be encoded
	// by itself: one word, 60 bytes and the last word, 68 in all.
	std::vector<uint8_t> img = idr_of(&idl_schema_mc_ae_icl, &e[0]);
	ASSERT_EQ(img.size(), 68u);
	EXPECT_EQ(img[0], 0x11);
	EXPECT_EQ(img[4], 0xa1);
	EXPECT_EQ(img[64], 0x22);

	tlv_case longer(&idl_schema_mc_ae_icl);
	ASSERT_GT(longer.decode(icl_entry(1, 0xb1, 2, 64)), 0);
	const auto *le = static_cast<const mc_ae_icl_rec *>(longer.r.rec());
	EXPECT_EQ(le->icl_opt2[59], 0xb1);
	// The four surplus bytes must not spill into the field behind the array; the last word still
	// reads 2.
	EXPECT_EQ(le->icl_opt3, 2u);
	tlv_case shorter(&idl_schema_mc_ae_icl);
	ASSERT_GT(shorter.decode(icl_entry(1, 0xc1, 2, 8)), 0);
	const auto *se = static_cast<const mc_ae_icl_rec *>(shorter.r.rec());
	EXPECT_EQ(se->icl_opt2[7], 0xc1);
	EXPECT_EQ(se->icl_opt2[8], 0);

	wire bad;
	// The innermost value is 2 bytes where the word needs 4. The other two items are correct, so
	// the failure can only come from the nested word.
	bad.item(1, wire().item(1, wire().item(1, wire().h(7))).item(2, wire().fill(0, 60)).u32i(3, 0));
	tlv_case b(&idl_schema_mc_ae_icl_list);
	EXPECT_EQ(b.decode(bad), -1);
}

// Peer MACs travel under id 2 only; an entry of an unknown operation
// decodes as sent (the VLAN code ignores it).
TEST(MultichassisSchemas, PeerMacEntriesAndTheirList)
{
	const uint8_t mac[6] = { 0x02, 0x00, 0x5e, 0x00, 0x53, 0x07 };
	wire addr;
	for (uint8_t c : mac)
		addr.c(c);
	wire one;
	one.u32i(1, 1).item(2, addr);
	wire l;
	l.item(2, one).item(2, wire().u32i(1, 3).item(2, addr));
	tlv_case t(&idl_schema_if_irb_pmac_list);
	t.round_trip(l);
	const auto *r = static_cast<const if_irb_pmac_list_rec *>(t.r.rec());
	ASSERT_EQ(r->entries.count, 2u);
	EXPECT_EQ(r->entries.ptr.get()[1].op, 3u);
	EXPECT_EQ(hx(r->entries.ptr.get()[0].mac, 6), hx(mac, 6));

	tlv_case under1(&idl_schema_if_irb_pmac_list);
	wire w1;
	w1.item(1, one);
	// The list reads id 2, so this entry is skipped as unknown: the length is consumed in full and
	// the count stays 0.
	EXPECT_EQ(under1.decode(w1), (int32_t)w1.size());
	EXPECT_EQ(static_cast<const if_irb_pmac_list_rec *>(under1.r.rec())->entries.count, 0u);

	tlv_case op2(&idl_schema_mclag_peer_mac_entry);
	op2.round_trip(wire().u32i(1, 2).item(2, addr));
	std::vector<uint8_t> img = idr_of(op2.s, op2.r.rec());
	// A 4-byte operation, six MAC bytes at 4 to 9 and two of padding.
	ASSERT_EQ(img.size(), 12u);
	EXPECT_EQ(img[0], 2);
	EXPECT_EQ(img[4], 0x02);
	EXPECT_EQ(img[9], 0x07);

	tlv_case po(&idl_schema_if_irb_pmac_options);
	po.round_trip(wire().u32i(1, 9).item(2, addr).item(3, addr));
	EXPECT_EQ(static_cast<const if_irb_pmac_options_rec *>(po.r.rec())->pmac_addr2[5], 0x07);

	tlv_case u(&idl_schema_rts_msg_info);
	u.round_trip(info_item(0x153, wire().u32i(1, 1).item(2, addr)));
	EXPECT_EQ(static_cast<const rts_msg_info_rec *>(u.r.rec())->u.mclag_peer_mac_entry.op, 1u);
}

// A demux unit's options: the name, the unit and both prefix lists; a
// seventeenth prefix is consumed and dropped, a count above 16 stays as
// sent, a short prefix length fails the whole record.
TEST(DemuxSchemas, OptionsWithBothPrefixLists)
{
	// Both helpers build a prefix as a nested address record followed by a 2-byte length. The IPv6
	// address is four words, of which the test sets the first and the last.
	auto v4 = [](uint32_t a, uint16_t plen) { return wire().item(1, wire().u32i(1, a)).u16i(2, plen); };
	auto v6 = [](uint32_t a0, uint16_t plen) {
		return wire().item(1, wire().u32i(1, a0).u32i(2, 0).u32i(3, 0).u32i(4, 9)).u16i(2, plen);
	};
	wire in4;
	in4.u16i(1, 7).u16i(2, 2).item(3, v4(0x0200c0c6, 24)).item(3, v4(0x6433c6c6, 32));
	wire in6;
	in6.u16i(1, 8).u16i(2, 1).item(3, v6(0xb80d0120, 48));
	wire o;
	o.item(1, wire().c('d').c('e').c('m').c('u').c('x').c('0').c(0)).u32i(2, 5).item(3, in4).item(4, in6);
	tlv_case t(&idl_schema_if_pfe_demux_options, true);
	ASSERT_EQ(t.decode(o), (int32_t)o.size());
	// Encoded again (each of the 16 slots an item, empty where no prefix
	// came), it decodes to the same record.
	{
		// Each list is a fixed array of 16, so the new encoding is longer than the input and
		// cannot be compared with it. The test compares the two decoded records instead.
		uint32_t n = idl_tlv_encode(t.s, t.r.rec(), t.map(), nullptr, 0);
		wire again;
		again.b.resize(n);
		ASSERT_EQ(idl_tlv_encode(t.s, t.r.rec(), t.map(), again.b.data(), n), n);
		tlv_case t2(&idl_schema_if_pfe_demux_options, true);
		ASSERT_EQ(t2.decode(again), (int32_t)n);
		// The interface name is held by pointer at the front of the record, and the two decodes
		// put it in different memory. The comparison therefore starts at the first field behind
		// it; from there on equal values mean equal bytes.
		const size_t fixed = offsetof(if_pfe_demux_options_rec, underlying_unit);
		EXPECT_EQ(hx((const uint8_t *)t2.r.rec() + fixed, sizeof(if_pfe_demux_options_rec) - fixed),
		    hx((const uint8_t *)t.r.rec() + fixed, sizeof(if_pfe_demux_options_rec) - fixed));
	}
	const auto *r = static_cast<const if_pfe_demux_options_rec *>(t.r.rec());
	EXPECT_EQ(r->underlying_ifd.len, 7u);
	EXPECT_STREQ(reinterpret_cast<const char *>(r->underlying_ifd.ptr.get()), "demux0");
	EXPECT_EQ(r->underlying_unit, 5u);
	EXPECT_EQ(r->inet_prefixes.count, 2);
	EXPECT_EQ(r->inet_prefixes.prefixes[1].addr.s_addr, 0x6433c6c6u);
	EXPECT_EQ(r->inet_prefixes.prefixes[1].plen, 32);
	EXPECT_EQ(r->inet6_prefixes.prefixes_opt1, 8);
	EXPECT_EQ(r->inet6_prefixes.prefixes[0].addr.addr3, 9u);
	EXPECT_EQ(r->inet6_prefixes.prefixes[0].plen, 48);
	// The name is 7 bytes with its terminator and is padded to 8, added to the 464 bytes of an
	// image with an empty name.
	EXPECT_EQ(idl_idr_encode(&idl_schema_if_pfe_demux_options, r, nullptr, 0), 464u + 8u);

	wire many;
	many.u16i(2, 40);
	for (uint32_t i = 0; i < 17; i++)
		many.item(3, v4(i + 1, 8));
	tlv_case m(&idl_schema_demux_inetprefixes);
	EXPECT_EQ(m.decode(many), (int32_t)many.size());
	const auto *mr = static_cast<const demux_inetprefixes_rec *>(m.r.rec());
	// The count is kept as sent, 40, though only 16 prefixes can be stored. The last one stored is
	// the sixteenth, whose address word is 16.
	EXPECT_EQ(mr->count, 40);
	EXPECT_EQ(mr->prefixes[15].addr.s_addr, 16u);

	wire bad4;
	// The prefix length is one byte where two are required. The address before it is correct, so
	// the length alone makes the record fail.
	bad4.item(1, wire().u32i(1, 1)).item(2, wire().c(8));
	wire bad;
	bad.u32i(2, 1).item(3, wire().item(3, bad4));
	tlv_case b(&idl_schema_if_pfe_demux_options);
	EXPECT_EQ(b.decode(bad), -1);

	tlv_case empty(&idl_schema_if_pfe_demux_options);
	wire e;
	e.item(1, wire());
	EXPECT_EQ(empty.decode(e), (int32_t)e.size());
	EXPECT_EQ(static_cast<const if_pfe_demux_options_rec *>(empty.r.rec())->underlying_ifd.len, 0u);
	// An empty name is an item with no bytes: the length is 0 and the pointer stays null, so code
	// must look at the length or the pointer before it reads the name.
	EXPECT_FALSE(static_cast<const if_pfe_demux_options_rec *>(empty.r.rec())->underlying_ifd.ptr);
}

// The CFM switch and a bitmap chunk; a short bitmap fills its start.
TEST(DemuxSchemas, CfmSwitchAndControlProtocolBitmap)
{
	tlv_case c(&idl_schema_if_cfm_options_msg);
	c.round_trip(wire().u32i(1, 3));
	wire chunk;
	chunk.item(1, wire().fill(0xf0, 200)).u16i(2, 1600);
	tlv_case b(&idl_schema_if_l2cp_bulk_ifl);
	b.round_trip(chunk);
	const auto *r = static_cast<const if_l2cp_bulk_ifl_rec *>(b.r.rec());
	EXPECT_EQ(r->vlan_bitmap[199], 0xf0);
	EXPECT_EQ(r->start_vlan, 1600);
	std::vector<uint8_t> img = idr_of(b.s, r);
	ASSERT_EQ(img.size(), 204u);
	// The 2-byte start value follows the 200 bytes directly: 1600 is 0x0640, stored as 40 06. Two
	// bytes of padding make 204.
	EXPECT_EQ(img[200], 0x40);
	EXPECT_EQ(img[201], 0x06);
	tlv_case s(&idl_schema_if_l2cp_bulk_ifl);
	wire part;
	// Ten of the 200 bytes are sent. The rest of the bitmap reads as zero, and the start value
	// behind it is still found.
	part.item(1, wire().fill(0xee, 10)).u16i(2, 3200);
	ASSERT_EQ(s.decode(part), (int32_t)part.size());
	const auto *sr = static_cast<const if_l2cp_bulk_ifl_rec *>(s.r.rec());
	EXPECT_EQ(sr->vlan_bitmap[9], 0xee);
	EXPECT_EQ(sr->vlan_bitmap[10], 0);
	for (uint32_t sel : { 0x0d2u, 0x12cu, 0x156u })
		EXPECT_NE(info_member(sel), nullptr) << sel;
}

namespace {

// A schema's members as its table gives them: TLV id and record offset in
// declaration order, and the three size words.
struct slot {
	// One expected field: its id on the wire and its offset in the record. The position in the
	// list stands for the declaration order, which also fixes the field's presence bit.
	uint32_t id, off;
};
struct layout {
	const idl_schema *s;
	uint32_t words[3];   // the decoded-record, presence-map and IDR size words
	uint32_t rec, map;
	std::vector<slot> fields;
};
// Expands to the first two initializers of a layout, the schema's address and its three size
// words, so a case goes on with the record size, the map size and the fields. The offsets of AT
// come from the record type itself, so a renamed member fails to compile.
#define SCHEMA(n) &idl_schema_##n, { tlv_rtti_sizeof_##n##_0, tlv_rtti_sizeof_map_##n##_0, idr_rtti_sizeof_##n##_0 }
#define AT(r, m, id) slot { id, (uint32_t)offsetof(r##_rec, m) }

void expect_layouts(const std::vector<layout> &cases)
{
	for (const layout &c : cases) {
		SCOPED_TRACE(c.s->name);
		EXPECT_EQ(c.s->rec_size, c.rec);
		EXPECT_EQ(c.s->map_size, c.map);
		EXPECT_EQ(c.words[0], c.rec);
		EXPECT_EQ(c.words[1], c.map);
		// The IDR size word is compared with the record size: in these tables the two are equal.
		EXPECT_EQ(c.words[2], c.rec);
		// An empty field list means that only the sizes are checked for this schema.
		if (c.fields.empty())
			continue;
		// Fatal, because the loop uses the schema's count to index the expected list. A mismatch
		// also ends the function, so the layouts after it are not checked.
		ASSERT_EQ(c.s->nfields, c.fields.size());
		for (uint32_t i = 0; i < c.s->nfields; i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(c.s->fields[i].id, c.fields[i].id);
			EXPECT_EQ(c.s->fields[i].off, c.fields[i].off);
		}
	}
}

// The generated decoder and the generic one agree on the bytes, and the
// generic encoder gives them back.
void expect_generic_round_trip(const idl_schema *s, const wire &in, bool with_map = true)
{
	low_arena arena;
	// The arena handed to the comparison is the one used below. The live count at the end
	// therefore also covers any block that the comparison took from it and did not give back.
	ASSERT_EQ(expect_decoders_agree(s, GV_TLV, in.b.data(), in.size(), with_map, &arena, s->name), (int32_t)in.size());
	any_record r(s);
	void *map = with_map ? r.map() : nullptr;
	ASSERT_EQ(idl_tlv_decode_generic(s, r.rec(), map, in.b.data(), in.size(), low_arena::alloc_cb, &arena),
	    (int32_t)in.size());
	std::vector<uint8_t> out(in.size());
	// The buffer has exactly the input's size, so an encoding that needed more room would not
	// return the same length.
	EXPECT_EQ(idl_tlv_encode_generic(s, r.rec(), map, out.data(), in.size()), in.size());
	EXPECT_EQ(hex(out.data(), out.size()), hex(in.b.data(), in.size()));
	idl_tlv_release(s, r.rec(), map, low_arena::free_cb, &arena);
	EXPECT_EQ(arena.live(), 0u);
}

// Reads the record's own map storage, whether or not the case was told to use it; the word means
// something only in a case created with a map.
uint32_t map_word(tlv_case &t, unsigned w) { return reinterpret_cast<const uint32_t *>(t.r.map())[w]; }

} // namespace

TEST(FilterSchemas, MembersIdsOffsetsAndSizesOfTheTables)
{
	// The family's filter record has 27 slots of 4 bytes and a byte string with 8, 116 in all. Its
	// 28 fields fit one presence word, hence a map of 4 bytes. The ids are out of numeric order in
	// several places, and the lists give the declaration order.
	expect_layouts({
	    { SCHEMA(dfw_msg), 68, 16,
		{ AT(dfw_msg, dm_hdr, 1), AT(dfw_msg, dm_af, 2), AT(dfw_msg, dm_handle, 3), AT(dfw_msg, dm_size, 4),
		    AT(dfw_msg, dm_offset, 5), AT(dfw_msg, dm_index, 6), AT(dfw_msg, dm_whole, 7), AT(dfw_msg, dm_data, 8) } },
	    { SCHEMA(dfw_bind), 8, 4, { AT(dfw_bind, bind_kind, 1), AT(dfw_bind, bind_index, 2) } },
	    { SCHEMA(dfw_apply_info), 8, 8, { AT(dfw_apply_info, binds, 1) } },
	    { SCHEMA(ea_filter), 12, 8, { AT(ea_filter, count1, 1), AT(ea_filter, count2, 2), AT(ea_filter, filters, 3) } },
	    { SCHEMA(sa_filter), 8, 8, { AT(sa_filter, source_macs, 1) } },
	    { SCHEMA(fmgrp_msg), 60, 16,
		{ AT(fmgrp_msg, fm_hdr, 1), AT(fmgrp_msg, fm_handle, 2), AT(fmgrp_msg, fm_index, 3),
		    AT(fmgrp_msg, fm_flags, 4), AT(fmgrp_msg, fm_refcnt, 6), AT(fmgrp_msg, fm_devices, 5) } },
	    { SCHEMA(iffilter), 116, 4,
		{ AT(iffilter, filter_mask, 1), AT(iffilter, filter_k7, 2), AT(iffilter, filter_k1, 3),
		    AT(iffilter, filter_k129, 4), AT(iffilter, filter_k9, 5), AT(iffilter, filter_k2, 6),
		    AT(iffilter, filter_k130, 7), AT(iffilter, filter_k6, 8), AT(iffilter, filter_k3, 9),
		    AT(iffilter, filter_k131, 10), AT(iffilter, filter_k13_0, 11), AT(iffilter, filter_k13_1, 12),
		    AT(iffilter, filter_k13_2, 13), AT(iffilter, filter_k13_3, 23), AT(iffilter, filter_k13_4, 24),
		    AT(iffilter, filter_k13_5, 25), AT(iffilter, filter_k12, 14), AT(iffilter, filter_k141_0, 15),
		    AT(iffilter, filter_k141_1, 16), AT(iffilter, filter_k141_2, 17), AT(iffilter, filter_k141_3, 26),
		    AT(iffilter, filter_k141_4, 27), AT(iffilter, filter_k141_5, 28), AT(iffilter, filter_k8, 18),
		    AT(iffilter, filter_k10, 19), AT(iffilter, filter_k11, 20), AT(iffilter, filter_k139, 31),
		    AT(iffilter, filter_blob, 29) } },
	});
	EXPECT_EQ(offsetof(iff_msg_rec, filters), 96u);
	// Carried by their message types and info types.
	expect_carriers({ { 14, &idl_schema_dfw_msg }, { 93, &idl_schema_fmgrp_msg } }, &idl_schema_rts_msg);
	expect_carriers({ { 245, &idl_schema_dfw_apply_info }, { 222, &idl_schema_ea_filter }, { 221, &idl_schema_sa_filter } });
}

// Any-width members take 1, 2, 4 or 8 bytes and read 0 from any other
// length; a plain member shorter than its width fails the record.
TEST(FilterSchemas, AnyWidthAndStrictMembersOfTheFilterMessage)
{
	// want is the expected result of the decode. Twelve with an index of 0 and -1 are different
	// outcomes: a flexible field ignores a value of odd width, while a strict field rejects the
	// whole record.
	const struct {
		wire in;
		int32_t want;
		uint32_t index, size;
	} cases[] = {
		{ wire().item(6, wire().h(0x1234)), 12, 0x1234, 0 },
		{ wire().item(6, wire().h(0x1234).c(9)), 12, 0, 0 },
		{ wire().item(6, wire().c(7)), 12, 7, 0 },
		{ wire().item(6, wire().w(0x11223344).w(0x55667788)), 16, 0x11223344, 0 },
		{ wire().u32i(4, 344), 12, 0, 344 },
		{ wire().item(4, wire().h(1).c(1)), -1, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex(c.in.b.data(), c.in.size()));
		tlv_case t(&idl_schema_dfw_msg, true);
		ASSERT_EQ(t.decode(c.in), c.want);
		// After a failed decode the record's contents are not defined by this test, so the field
		// checks are skipped. The case is still released at the end of the loop body.
		if (c.want < 0)
			continue;
		const auto *r = static_cast<const dfw_msg_rec *>(t.r.rec());
		EXPECT_EQ(r->dm_index, c.index);
		EXPECT_EQ(r->dm_size, c.size);
	}
	// The handle is any width too; the header is the common one.
	tlv_case h(&idl_schema_dfw_msg);
	ASSERT_EQ(h.decode(wire().item(3, wire().h(0x0506))), 12);
	EXPECT_EQ(uint64_t{ static_cast<const dfw_msg_rec *>(h.r.rec())->dm_handle }, 0x0506u);
	tlv_case b(&idl_schema_dfw_bind);
	EXPECT_EQ(b.decode(wire().u8i(1, 1).item(2, wire().h(5))), -1);
	tlv_case ok(&idl_schema_dfw_bind);
	ok.round_trip(wire().u8i(1, 129).u32i(2, 77));
	// Kind 129 is 0x81 in a single byte with three bytes of padding, and 77 is 0x4d.
	EXPECT_EQ(hx(idr_of(ok.s, ok.r.rec()).data(), 8), "81000000 4d000000");
}

// The whole message in declaration order: the refcount's id 6 before the
// devices' id 5, whose item is twice the count long.
TEST(FilterSchemas, FabricGroupMessageOnTheWire)
{
	// The all-zero header's items.
	wire hdr;
	{
		// The header's items are produced by the encoder from a zeroed record, not typed in, so
		// the test does not depend on the number or widths of the header's fields.
		std::vector<uint64_t> zero(idl_schema_rts_hdr.rec_size / 8 + 1);
		uint32_t n = idl_tlv_encode(&idl_schema_rts_hdr, zero.data(), nullptr, nullptr, 0);
		hdr.b.resize(n);
		idl_tlv_encode(&idl_schema_rts_hdr, zero.data(), nullptr, hdr.b.data(), n);
	}
	wire m;
	// The handle is sent as 8 bytes, the width the encoder writes, so that the message can come
	// back byte for byte. The device item has 6 bytes for three devices.
	m.item(1, hdr).item(2, wire().w(9).w(0)).u16i(3, 7).u32i(4, 1).u32i(6, 2).item(5, wire().h(3).h(1).h(2));
	tlv_case t(&idl_schema_fmgrp_msg);
	t.round_trip(m);
	const auto *r = static_cast<const fmgrp_msg_rec *>(t.r.rec());
	EXPECT_EQ(uint64_t{ r->fm_handle }, 9u);
	EXPECT_EQ(r->fm_index, 7);
	EXPECT_EQ(r->fm_flags, 1u);
	EXPECT_EQ(r->fm_refcnt, 2u);
	ASSERT_EQ(r->fm_devices.count, 3u);
	EXPECT_EQ(r->fm_devices.ptr.get()[0], 3);
	expect_generic_round_trip(&idl_schema_fmgrp_msg, m, false);
	// A 4-byte handle is taken too.
	tlv_case w4(&idl_schema_fmgrp_msg);
	ASSERT_EQ(w4.decode(wire().u32i(2, 0x44)), 12);
	EXPECT_EQ(uint64_t{ static_cast<const fmgrp_msg_rec *>(w4.r.rec())->fm_handle }, 0x44u);
}

// The family's filter slots: a lone fourth kind-13 entry is bit 13 and
// one item of id 23; ids 23-25 follow 13 and 14 follows them on the wire.
TEST(FilterSchemas, FamilyFilterSlotsInDeclarationOrder)
{
	tlv_case one(&idl_schema_iffilter, true);
	one.round_trip(wire().u32i(23, 55));
	// Bit 13 is the fourteenth declared field. Its id is 23, so the bit position does not tell the
	// id.
	EXPECT_EQ(map_word(one, 0), 1u << 13);
	EXPECT_EQ(static_cast<const iffilter_rec *>(one.r.rec())->filter_k13_3, 55u);

	iffilter_rec f = {};
	f.filter_k13_2 = 1;
	f.filter_k13_5 = 2;
	f.filter_k12 = 3;
	f.filter_k141_5 = 4;
	f.filter_k8 = 5;
	f.filter_k139 = 6;
	iffilter_map fm = {};
	// Positions in declaration order, counted from 0: the third kind-13 slot is 12, the sixth is
	// 15, the kind-12 slot 16, and so on to 26. The encoder must turn them into ids 13, 25, 14,
	// 28, 18 and 31, in that order.
	const unsigned pos[] = { 12, 15, 16, 22, 23, 26 };
	for (unsigned p : pos)
		reinterpret_cast<uint32_t *>(&fm)[0] |= 1u << p;
	std::vector<uint8_t> out(idl_tlv_encode(&idl_schema_iffilter, &f, &fm, nullptr, 0));
	idl_tlv_encode(&idl_schema_iffilter, &f, &fm, out.data(), (uint32_t)out.size());
	wire want;
	want.u32i(13, 1).u32i(25, 2).u32i(14, 3).u32i(28, 4).u32i(18, 5).u32i(31, 6);
	EXPECT_EQ(hex(out.data(), out.size()), hex(want.b.data(), want.size()));
	// The slots take any width; the blob comes back as it went.
	tlv_case a(&idl_schema_iffilter, true);
	// Two items of 12 bytes: the 2-byte filter value is widened to 32 bits, and the blob keeps its
	// true length of 3 without the padding byte.
	ASSERT_EQ(a.decode(wire().item(3, wire().h(0x0102)).item(29, wire().c(1).c(2).c(3))), 24);
	const auto *r = static_cast<const iffilter_rec *>(a.r.rec());
	EXPECT_EQ(r->filter_k1, 0x0102u);
	ASSERT_EQ(r->filter_blob.len, 3u);
	EXPECT_EQ(r->filter_blob.ptr.get()[2], 3);
	expect_generic_round_trip(&idl_schema_iffilter, want);
}

// Lists of records that are counted by the number of items, with MAC addresses nested in a record
// of their own. The presence map and both decoders must agree on them.
TEST(FilterSchemas, AppliedFiltersAndAcceptedAddressLists)
{
	wire l;
	l.item(1, wire().u8i(1, 1).u32i(2, 10)).item(1, wire().u8i(1, 129).u32i(2, 11));
	tlv_case t(&idl_schema_dfw_apply_info, true);
	t.round_trip(l);
	const auto *r = static_cast<const dfw_apply_info_rec *>(t.r.rec());
	ASSERT_EQ(r->binds.count, 2u);
	EXPECT_EQ(r->binds.ptr.get()[1].bind_kind, 129);
	EXPECT_EQ(r->binds.ptr.get()[1].bind_index, 11u);
	expect_generic_round_trip(&idl_schema_dfw_apply_info, l);

	wire mac = wire().item(1, wire().c(0).c(1).c(2).c(3).c(4).c(5));
	wire ea;
	// The two counts are plain fields, sent apart from the list. The list's own count is taken
	// from the items of id 3, so the decoder does not need the first two to be right.
	ea.u16i(1, 1).u16i(2, 1).item(3, wire().u8i(1, 48).u16i(2, 3).item(3, mac));
	tlv_case e(&idl_schema_ea_filter, true);
	e.round_trip(ea);
	const auto *er = static_cast<const ea_filter_rec *>(e.r.rec());
	ASSERT_EQ(er->filters.count, 1u);
	EXPECT_EQ(er->filters.ptr.get()[0].mac.addr[5], 5);
	tlv_case s(&idl_schema_sa_filter, true);
	s.round_trip(wire().item(1, mac).item(1, mac));
	EXPECT_EQ(static_cast<const sa_filter_rec *>(s.r.rec())->source_macs.count, 2u);
}

TEST(LacpSchemas, BundleMemberAndSwitchOverTables)
{
	// Two names of 16 bytes and two port records of 92 give the switch-over record its 216 bytes.
	// The ids of the bundle's options jump, with 19, 15, 17 and 16 declared before 5.
	expect_layouts({
	    { SCHEMA(lacp_aggr_options), 48, 4,
		{ AT(lacp_aggr_options, mode, 1), AT(lacp_aggr_options, periodic, 2), AT(lacp_aggr_options, lacp_aggr_opt3, 3),
		    AT(lacp_aggr_options, aggr_key, 4), AT(lacp_aggr_options, lacp_aggr_opt19, 19),
		    AT(lacp_aggr_options, link_protection, 15), AT(lacp_aggr_options, lacp_aggr_opt17, 17),
		    AT(lacp_aggr_options, fast_failover, 16), AT(lacp_aggr_options, lacp_aggr_opt5, 5),
		    AT(lacp_aggr_options, lacp_aggr_opt6, 6), AT(lacp_aggr_options, lacp_aggr_opt7, 7),
		    AT(lacp_aggr_options, lacp_aggr_opt8, 8), AT(lacp_aggr_options, lacp_aggr_opt9, 9),
		    AT(lacp_aggr_options, lacp_aggr_opt10, 10), AT(lacp_aggr_options, lacp_aggr_opt11, 11),
		    AT(lacp_aggr_options, lacp_aggr_opt12, 12), AT(lacp_aggr_options, lacp_aggr_opt13, 13),
		    AT(lacp_aggr_options, lacp_aggr_opt14, 14), AT(lacp_aggr_options, lacp_aggr_opt18, 18) } },
	    { SCHEMA(lacp_port_options), 92, 8, {} },
	    { SCHEMA(lacp_aggr_lp_switch), 216, 24,
		{ AT(lacp_aggr_lp_switch, link1_name, 1), AT(lacp_aggr_lp_switch, link1_port, 2),
		    AT(lacp_aggr_lp_switch, link2_name, 3), AT(lacp_aggr_lp_switch, link2_port, 4) } },
	    { SCHEMA(if_pfe_ae_reth_state), 1, 4, { AT(if_pfe_ae_reth_state, reth_state, 1) } },
	    { SCHEMA(if_pfe_ae_reth_vsd_num), 1, 4, { AT(if_pfe_ae_reth_vsd_num, vsd_num, 1) } },
	    { SCHEMA(if_pfe_ae_fabric_options), 8, 4, { AT(if_pfe_ae_fabric_options, fabric_options, 1) } },
	    { SCHEMA(bfd_aggr_options), 56, 20,
		{ AT(bfd_aggr_options, enable, 1), AT(bfd_aggr_options, ver, 2), AT(bfd_aggr_options, mul, 3),
		    AT(bfd_aggr_options, no_adap, 4), AT(bfd_aggr_options, det_time, 5), AT(bfd_aggr_options, hd_itvl, 6),
		    AT(bfd_aggr_options, min_rcv, 7), AT(bfd_aggr_options, tx_itvl, 8), AT(bfd_aggr_options, neighbor, 9),
		    AT(bfd_aggr_options, local_address, 10), AT(bfd_aggr_options, auth_loose, 11),
		    AT(bfd_aggr_options, auth_algo, 12), AT(bfd_aggr_options, auth_key, 13) } },
	    { SCHEMA(bfd_prefix), 12, 4, { AT(bfd_prefix, plen, 1), AT(bfd_prefix, addr, 2) } },
	    { SCHEMA(bfd_port_state), 1, 4, { AT(bfd_port_state, bfd_state, 1) } },
	});
	expect_carriers({ { 112, &idl_schema_lacp_port_options }, { 113, &idl_schema_lacp_aggr_options },
	    { 246, &idl_schema_lacp_aggr_lp_switch }, { 197, &idl_schema_if_pfe_ae_reth_vsd_num },
	    { 198, &idl_schema_if_pfe_ae_reth_state }, { 202, &idl_schema_if_pfe_ae_fabric_options },
	    { 366, &idl_schema_bfd_aggr_options }, { 367, &idl_schema_bfd_port_state } });
}

// The bundle's options in declaration order; the decoded record and its
// image are the members at the table's offsets, the 6-byte arrays unpadded.
TEST(LacpSchemas, BundleOptionsRecordAndImage)
{
	wire o;
	o.u16i(1, 2).u16i(2, 3).u16i(3, 0x0303).u16i(4, 0x0404).u16i(19, 0x1919).u8i(15, 1).u8i(17, 0x17).u8i(16, 1);
	o.item(5, wire().fill(0x05, 6)).u16i(6, 0x0606).item(7, wire().fill(0x07, 6)).u16i(8, 0x0808).u16i(9, 0x0909);
	o.u16i(10, 0x1010).u16i(11, 0x1111).item(12, wire().fill(0x12, 6)).u16i(13, 0x1313).u16i(14, 0x1414);
	o.u16i(18, 0x1818);
	tlv_case t(&idl_schema_lacp_aggr_options);
	t.round_trip(o);
	wire want;
	// The five 2-byte values, three single bytes and six array bytes end at 19, so one padding
	// byte brings the next 2-byte field to 20. The other arrays start and end on even offsets and
	// need none.
	want.h(2).h(3).h(0x0303).h(0x0404).h(0x1919).c(1).c(0x17).c(1).fill(0x05, 6).c(0).h(0x0606).fill(0x07, 6);
	want.h(0x0808).h(0x0909).h(0x1010).h(0x1111).fill(0x12, 6).h(0x1313).h(0x1414).h(0x1818);
	ASSERT_EQ(want.size(), 48u);
	EXPECT_EQ(hx(t.r.rec(), 48), hx(want.b.data(), 48));
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	ASSERT_EQ(img.size(), 48u);
	EXPECT_EQ(hx(img.data(), 48), hx(want.b.data(), 48));
	expect_generic_round_trip(&idl_schema_lacp_aggr_options, o);
	// Through the info union under 113.
	tlv_case u(&idl_schema_rts_msg_info);
	u.round_trip(info_item(113, o));
	EXPECT_EQ(static_cast<const rts_msg_info_rec *>(u.r.rec())->u.lacp_aggr_options.aggr_key, 0x0404);
}

// A member's state decodes the same at the top and inside the switch-over
// record; short and long arrays; the switch-over's map words.
TEST(LacpSchemas, SwitchOverCarriesTwoMemberStates)
{
	wire port;
	// All six bytes of the address are sent, the last four as zeros, because the encoder writes
	// the full array and a shorter item would not round-trip.
	port.u16i(1, 11).u16i(2, 12).u16i(3, 13).u16i(35, 0x35).u16i(4, 4).item(8, wire().c(0xaa).c(0xbb).pad(4));
	port.u8i(26, 0x30).u16i(30, 3).u32i(33, 100);
	tlv_case top(&idl_schema_lacp_port_options, true);
	top.round_trip(port);
	const auto *p = static_cast<const lacp_port_options_rec *>(top.r.rec());
	EXPECT_EQ(p->lacp_port_opt35, 0x35);
	EXPECT_EQ(p->port_flags, 4);
	EXPECT_EQ(p->system_mac[1], 0xbb);
	EXPECT_EQ(p->system_mac[2], 0);
	// Id 35 after id 4 lands at its offset; the encoder puts it fourth.
	tlv_case late(&idl_schema_lacp_port_options);
	ASSERT_EQ(late.decode(wire().u16i(4, 4).u16i(35, 0x35).item(8, wire().c(0xaa).c(0xbb))), 36);
	const auto *lp = static_cast<const lacp_port_options_rec *>(late.r.rec());
	EXPECT_EQ(lp->lacp_port_opt35, 0x35);
	EXPECT_EQ(lp->port_flags, 4);
	EXPECT_EQ(lp->system_mac[1], 0xbb);
	EXPECT_EQ(lp->system_mac[2], 0);

	wire sw;
	sw.item(1, wire().fill('a', 20)).item(2, port).item(3, wire().c('b').c('0')).item(4, port);
	tlv_case s(&idl_schema_lacp_aggr_lp_switch, true);
	// Only decoded: the first name is longer than its 16 bytes and the second shorter, so encoding
	// would give other lengths.
	ASSERT_EQ(s.decode(sw), (int32_t)sw.size());
	const auto *r = static_cast<const lacp_aggr_lp_switch_rec *>(s.r.rec());
	EXPECT_EQ(r->link1_name[15], 'a');
	EXPECT_EQ(r->link2_name[1], '0');
	EXPECT_EQ(r->link2_name[2], 0);
	// The port records can be compared as raw memory because this input sends no string; with one,
	// each record would hold a pointer to a copy of its own.
	EXPECT_EQ(memcmp(&r->link1_port, p, sizeof(*p)), 0);
	EXPECT_EQ(memcmp(&r->link2_port, p, sizeof(*p)), 0);
	// Words 0 and 3 hold the presence bits of a name and its port, and each is followed by the two
	// words of that port's fields. These equal the words the same port gives when it is decoded
	// alone.
	EXPECT_EQ(map_word(s, 0), 0x3u);
	EXPECT_EQ(map_word(s, 3), 0x3u);
	EXPECT_EQ(map_word(s, 1), map_word(top, 0));
	EXPECT_EQ(map_word(s, 4), map_word(top, 0));
	EXPECT_EQ(map_word(s, 5), map_word(top, 1));
	tlv_case f(&idl_schema_if_pfe_ae_fabric_options);
	ASSERT_EQ(f.decode(wire().item(1, wire().fill(0xfa, 12))), 20);
	EXPECT_EQ(static_cast<const if_pfe_ae_fabric_options_rec *>(f.r.rec())->fabric_options[7], 0xfa);
}

// The micro-BFD options: both prefixes in place, the key optional; a
// prefix's inner items must use its whole length.
TEST(LacpSchemas, MicroBfdOptionsAndTheirPrefixes)
{
	wire nb = wire().u16i(1, 32).item(2, wire().c(192).c(0).c(2).c(1));
	wire lo = wire().u16i(1, 32).item(2, wire().c(192).c(0).c(2).c(2));
	wire o;
	o.u8i(1, 1).u8i(2, 1).u8i(3, 3).u8i(4, 0).u32i(5, 900).u32i(6, 0).u32i(7, 300).u32i(8, 300);
	o.item(9, nb).item(10, lo).u8i(11, 1).u8i(12, 2).item(13, wire().fill('k', 5));
	tlv_case t(&idl_schema_bfd_aggr_options, true);
	t.round_trip(o);
	const auto *r = static_cast<const bfd_aggr_options_rec *>(t.r.rec());
	EXPECT_EQ(r->neighbor.plen, 32);
	ASSERT_EQ(r->local_address.addr.len, 4u);
	EXPECT_EQ(r->local_address.addr.ptr.get()[3], 2);
	EXPECT_EQ(r->auth_key.len, 5u);
	// The first nine fields share word 0, up to the neighbour. Its two inner fields have word 1,
	// the local address takes words 2 and 3, and the three fields behind it start a new word, 4. A
	// nested record thus always ends the word before it.
	EXPECT_EQ(map_word(t, 0), 0x1ffu);
	EXPECT_EQ(map_word(t, 1), 0x3u);
	EXPECT_EQ(map_word(t, 2), 0x1u);
	EXPECT_EQ(map_word(t, 3), 0x3u);
	EXPECT_EQ(map_word(t, 4), 0x7u);
	expect_generic_round_trip(&idl_schema_bfd_aggr_options, o);
	EXPECT_TRUE(idl_schema_bfd_aggr_options.secret);

	tlv_case nokey(&idl_schema_bfd_aggr_options, true);
	ASSERT_EQ(nokey.decode(wire().u8i(1, 1)), 12);
	// The key was not sent, so it is a null pointer with length 0. Code that uses the key has to
	// allow for that.
	EXPECT_FALSE(static_cast<const bfd_aggr_options_rec *>(nokey.r.rec())->auth_key.ptr);
	EXPECT_EQ(static_cast<const bfd_aggr_options_rec *>(nokey.r.rec())->auth_key.len, 0u);

	// A prefix item longer than its inner items, an inner plen of 1 byte.
	wire longer;
	// After the 12-byte item four bytes remain, too few for another header of 8, so the nested
	// length does not come out even and the prefix is refused.
	longer.item(9, wire().u16i(1, 32).pad(4));
	wire shortplen;
	shortplen.item(9, wire().item(1, wire().c(1)));
	for (const wire *bad : { &longer, &shortplen }) {
		tlv_case b(&idl_schema_bfd_aggr_options, true);
		EXPECT_EQ(b.decode(*bad), -1);
	}
	// A second neighbour: skipped with a map, refused without one.
	wire twice;
	twice.item(9, nb).item(9, lo);
	tlv_case with(&idl_schema_bfd_aggr_options, true);
	ASSERT_EQ(with.decode(twice), (int32_t)twice.size());
	// The last byte is 1, from the first neighbour: with a map the first item wins and the second
	// is consumed without effect.
	EXPECT_EQ(static_cast<const bfd_aggr_options_rec *>(with.r.rec())->neighbor.addr.ptr.get()[3], 1);
	tlv_case without(&idl_schema_bfd_aggr_options);
	EXPECT_EQ(without.decode(twice), -1);
}

// A bundle's link-layer option: nothing decodes to nothing; a lone second
// member sets its own words; its image needs both members.
TEST(LacpSchemas, BundleLinkLayerOptionEdges)
{
	tlv_case e(&idl_schema_sdl_ae_lacp_opt, true);
	ASSERT_EQ(e.decode(wire()), 0);
	for (unsigned w = 0; w < 5; w++)
		EXPECT_EQ(map_word(e, w), 0u);
	tlv_case two(&idl_schema_sdl_ae_lacp_opt, true);
	two.round_trip(wire().item(2, wire().u16i(1, 7).u16i(36, 1)));
	EXPECT_EQ(map_word(two, 0), 0u);
	// The aggregate's words stay clear. Word 2 is the port's presence bit, word 3 has bit 0 for id
	// 1, and word 4 has bit 3 for id 36, the thirty-sixth field declared.
	EXPECT_EQ(map_word(two, 1), 0u);
	EXPECT_EQ(map_word(two, 2), 1u);
	EXPECT_EQ(map_word(two, 3), 1u);
	EXPECT_EQ(map_word(two, 4), 1u << 3);
	std::vector<uint8_t> img(176);
	any_record r(&idl_schema_sdl_ae_lacp_opt);
	low_arena arena;
	EXPECT_EQ(idl_idr_decode(&idl_schema_sdl_ae_lacp_opt, r.rec(), img.data(), 175, low_arena::alloc_cb, &arena), -1);
	idl_idr_release(&idl_schema_sdl_ae_lacp_opt, r.rec(), low_arena::free_cb, &arena);
	EXPECT_EQ(arena.live(), 0u);
}

// Every single-value item has its own record and field name; the byte
// string items keep at most their width.
TEST(VplsFamilySchemas, SingleValueItemsOfTheTable)
{
	expect_layouts({
	    { SCHEMA(ifftlv_viff_max_learn), 4, 4, { AT(ifftlv_viff_max_learn, max_learn, 1) } },
	    { SCHEMA(ifftlv_viff_seq_no), 2, 4, { AT(ifftlv_viff_seq_no, seq_no, 1) } },
	    { SCHEMA(ifftlv_ml_reached), 1, 4, { AT(ifftlv_ml_reached, ml_reached, 1) } },
	    { SCHEMA(ifftlv_learn_disable), 1, 4, { AT(ifftlv_learn_disable, learn_disable, 1) } },
	    { SCHEMA(ifftlv_viff_status_down), 2, 4, { AT(ifftlv_viff_status_down, status_down, 1) } },
	    { SCHEMA(ifftlv_mac_limit_action), 1, 4, { AT(ifftlv_mac_limit_action, mac_limit_action, 1) } },
	    { SCHEMA(ifftlv_mac_stat_enable), 1, 4, { AT(ifftlv_mac_stat_enable, mac_stat_enable, 1) } },
	    { SCHEMA(ifftlv_mac_addr), 6, 4, { AT(ifftlv_mac_addr, mac_addr, 1) } },
	    { SCHEMA(ifftlv_stp_enable), 1, 4, { AT(ifftlv_stp_enable, stp_enable, 1) } },
	    { SCHEMA(ifftlv_cfm_state), 1, 4, { AT(ifftlv_cfm_state, cfm_state, 0) } },
	    { SCHEMA(ifftlv_l2pt_enable), 4, 4, { AT(ifftlv_l2pt_enable, l2pt_enable, 1) } },
	    { SCHEMA(ifftlv_viff_mac_flush), 1, 4, { AT(ifftlv_viff_mac_flush, mac_flush, 1) } },
	    { SCHEMA(ifftlv_dyn_prof_name), 81, 4, { AT(ifftlv_dyn_prof_name, dyn_prof_name, 1) } },
	    { SCHEMA(ifftlv_dyn_prof_sess_id), 8, 4, { AT(ifftlv_dyn_prof_sess_id, dyn_prof_sess_id, 1) } },
	    { SCHEMA(ifftlv_mmrp_enable), 1, 4, { AT(ifftlv_mmrp_enable, mmrp_enable, 1) } },
	    { SCHEMA(ifftlv_l2_backhaul_enable), 1, 4, { AT(ifftlv_l2_backhaul_enable, l2_backhaul_enable, 1) } },
	    { SCHEMA(ifftlv_l2_backhaul_pe_role), 1, 4, { AT(ifftlv_l2_backhaul_pe_role, l2_backhaul_pe_role, 1) } },
	    { SCHEMA(ifftlv_mac_flush), 1, 4, { AT(ifftlv_mac_flush, mac_flush_count, 0) } },
	    { SCHEMA(ifftlv_rtg_intf_info), 4, 8, { AT(ifftlv_rtg_intf_info, rtg_intf_ifl, 1) } },
	    { SCHEMA(ifftlv_viff_macmove_blocked), 1, 4, { AT(ifftlv_viff_macmove_blocked, macmove_blocked, 1) } },
	    { SCHEMA(ifftlv_l2vpn_fec129_ai), 20, 4, {} },
	    { SCHEMA(ifftlv_viff_esi_info), 16, 4,
		{ AT(ifftlv_viff_esi_info, esi_value, 1), AT(ifftlv_viff_esi_info, mode, 2),
		    AT(ifftlv_viff_esi_info, df_role, 3), AT(ifftlv_viff_esi_info, sh_label, 4) } },
	    { SCHEMA(ifftlv_viff_esi_local_bias), 8, 8, { AT(ifftlv_viff_esi_local_bias, rvtep_ifls, 1) } },
	});
	// Each info type selects its own record.
	expect_carriers({ { 0xa1, &idl_schema_ifftlv_viff_max_learn }, { 0xa3, &idl_schema_ifftlv_ml_reached },
	    { 0xa4, &idl_schema_ifftlv_learn_disable }, { 0xc1, &idl_schema_ifftlv_mac_limit_action },
	    { 0xd8, &idl_schema_ifftlv_cfm_state }, { 0x143, &idl_schema_ifftlv_mac_flush },
	    { 0x16d, &idl_schema_ifftlv_viff_macmove_blocked }, { 0x197, &idl_schema_ifftlv_viff_esi_local_bias } });

	tlv_case longer(&idl_schema_ifftlv_dyn_prof_name);
	// 8 + 100 bytes are consumed, and the first 81 are stored. A name that fills the field has no
	// terminating zero.
	ASSERT_EQ(longer.decode(wire().item(1, wire().fill('n', 100))), 108);
	const auto *ln = static_cast<const ifftlv_dyn_prof_name_rec *>(longer.r.rec());
	EXPECT_EQ(ln->dyn_prof_name[80], 'n');
	tlv_case shorter(&idl_schema_ifftlv_dyn_prof_name);
	ASSERT_EQ(shorter.decode(wire().item(1, wire().fill('s', 5))), 16);
	const auto *sn = static_cast<const ifftlv_dyn_prof_name_rec *>(shorter.r.rec());
	EXPECT_EQ(sn->dyn_prof_name[4], 's');
	EXPECT_EQ(sn->dyn_prof_name[5], 0);
	tlv_case down(&idl_schema_ifftlv_viff_status_down);
	// One byte for a 2-byte field, and below it no bytes for a 1-byte field: both are shorter than
	// the width and fail. A byte string, by contrast, may be shorter than its field.
	EXPECT_EQ(down.decode(wire().u8i(1, 1)), -1);
	tlv_case learn(&idl_schema_ifftlv_ml_reached);
	EXPECT_EQ(learn.decode(wire().item(1, wire())), -1);

	// The local bias: no endpoints is no item and a lone count.
	ifftlv_viff_esi_local_bias_rec none = {};
	// In TLV an empty list leaves no trace, so a reader cannot tell it from a list that was not
	// sent. In the image it is a count word of 0.
	EXPECT_EQ(idl_tlv_encode(&idl_schema_ifftlv_viff_esi_local_bias, &none, nullptr, nullptr, 0), 0u);
	EXPECT_EQ(hx(idr_of(&idl_schema_ifftlv_viff_esi_local_bias, &none).data(), 4), "00000000");
	wire two;
	two.reci(1, 700).reci(1, 701);
	tlv_case lb(&idl_schema_ifftlv_viff_esi_local_bias, true);
	lb.round_trip(two);
	const auto *l = static_cast<const ifftlv_viff_esi_local_bias_rec *>(lb.r.rec());
	ASSERT_EQ(l->rvtep_ifls.count, 2u);
	EXPECT_EQ(l->rvtep_ifls.ptr.get()[1].value, 701u);
	expect_generic_round_trip(&idl_schema_ifftlv_viff_esi_local_bias, two);
}

// The ATM, statistics, Frame Relay and tunnel records of their tables.
TEST(WanMediaSchemas, MembersIdsOffsetsAndSizesOfTheTables)
{
	expect_layouts({
	    { SCHEMA(vpci_shape_1), 24, 4,
		{ AT(vpci_shape_1, attr1, 1), AT(vpci_shape_1, sustain, 2), AT(vpci_shape_1, attr3, 3),
		    AT(vpci_shape_1, attr4, 4), AT(vpci_shape_1, attr5, 5), AT(vpci_shape_1, tos, 6),
		    AT(vpci_shape_1, attr7, 7) } },
	    { SCHEMA(vpci_oam_1), 4, 4, {} },
	    { SCHEMA(vpci_cos), 12, 4, {} },
	    { SCHEMA(vci_range), 4, 4, {} },
	    { SCHEMA(vpci_info), 160, 72,
		{ AT(vpci_info, vc_flags, 1), AT(vpci_info, attr2, 2), AT(vpci_info, attr3, 3), AT(vpci_info, attr4, 4),
		    AT(vpci_info, attr5, 5), AT(vpci_info, cell_bundle_size, 6), AT(vpci_info, cell_bundle_timeout, 7),
		    AT(vpci_info, attr8, 8), AT(vpci_info, attr9, 9), AT(vpci_info, attr10, 10), AT(vpci_info, shape, 11),
		    AT(vpci_info, oam, 12), AT(vpci_info, keepalive, 13), AT(vpci_info, cos, 14),
		    AT(vpci_info, vci_range, 15), AT(vpci_info, attr16, 16) } },
	    { SCHEMA(atm_mpt_repl_info), 8, 4, {} },
	    { SCHEMA(aos_vpi_entry), 4, 4, {} },
	    { SCHEMA(vpi), 4, 4, {} },
	    { SCHEMA(atm_options), 1028, 1028, {} },
	    { SCHEMA(if_pfe_atm_options), 2, 4, {} },
	    { SCHEMA(atm_crmode), 1, 4, {} },
	    { SCHEMA(ifvcstats), 44, 8, {} },
	    { SCHEMA(atmoam_stat), 56, 4, {} },
	    { SCHEMA(atmarp_stat), 48, 4, {} },
	    { SCHEMA(ifvcdstats), 64, 4, {} },
	    { SCHEMA(ifvcqdstats), 48, 4, {} },
	    { SCHEMA(cosq_stats), 32, 4, {} },
	    { SCHEMA(iflmi_conf), 8, 4, {} },
	    { SCHEMA(ifmfr_conf), 40, 12, {} },
	    { SCHEMA(tunnel_vrf_parms), 4, 4, { AT(tunnel_vrf_parms, src_rtb_id, 1), AT(tunnel_vrf_parms, dst_rtb_id, 2) } },
	    { SCHEMA(tunnel_options_struct), 4, 4, { AT(tunnel_options_struct, tunnel_options, 1) } },
	    { SCHEMA(gre_ka_oam_info), 12, 4,
		{ AT(gre_ka_oam_info, keepalive_flags, 1), AT(gre_ka_oam_info, keepalive_rx_count, 2),
		    AT(gre_ka_oam_info, keepalive_tx_count, 3) } },
	});
	// The circuit information's words as the image puts them: attr3's 0x4
	// and the threshold in attr9 at 16, the shaping word attr8 at 12.
	wire in;
	// The values sit at fixed places in the image: attr3 at 6, then attr8, attr9 and attr10 as
	// words at 12, 16 and 20. 300 is 0x12c and appears as 2c 01 00 00.
	in.u8i(3, 0x4).u32i(8, 0x88).u32i(9, 300).u32i(10, 0x1010);
	tlv_case t(&idl_schema_vpci_info);
	ASSERT_EQ(t.decode(in), (int32_t)in.size());
	std::vector<uint8_t> img = idr_of(t.s, t.r.rec());
	ASSERT_EQ(img.size(), 160u);
	EXPECT_EQ(img[6], 0x4);
	EXPECT_EQ(hx(img.data() + 12, 12), "88000000 2c010000 10100000");
	tlv_case flags(&idl_schema_vpci_info, true);
	ASSERT_EQ(flags.decode(wire().item(1, wire().c(0x21).c(0).c(0))), 12);
	EXPECT_EQ(static_cast<const vpci_info_rec *>(flags.r.rec())->vc_flags, 0u);
	// The 3-byte value is read as 0, yet the field is marked as present. The map records that an
	// item came, not that its value was usable.
	EXPECT_EQ(map_word(flags, 0), 1u);
}
