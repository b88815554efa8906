// Wire layouts of the bridge-domain, binding, mesh-group and analyzer
// messages, their parts, the FC-fabric message and the layer-2 options of
// interfaces: the ids and
// lengths an all-zero record encodes to, where received items land, and the
// IDR image in member order. Daemons built apart from the kernel send these
// bytes, so every id and width is pinned here.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "schema/analyzer.h"
#include "schema/bd.h"
#include "schema/ifbd.h"
#include "schema/mesh_group.h"
#include "schema/ether_info.h"
#include "schema/fc_fabric.h"
#include "schema/pfe_opts.h"
#include "schema/vpls_iff.h"
#include "schema/rtsmsg.h"
#include "tests/host/codec/codec_util.h"

namespace {

using id_len = std::pair<uint32_t, uint32_t>;

// The cast comes before each shift: a bare byte promotes to int, and a top byte of 0x80 or more
// shifted by 24 would not fit a signed 32-bit int. Built from single bytes, the result does not
// depend on host order or on the alignment of p.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// The top-level items of the record's TLV form, encoded without a map.
std::vector<id_len> items_of(const idl_schema *s, const void *rec)
{
	// A null buffer of size 0 only asks for the length. The second call must then report the same
	// n for a buffer of exactly that size, otherwise the walk below would run over the wrong
	// bytes.
	uint32_t n = idl_tlv_encode(s, rec, nullptr, nullptr, 0);
	std::vector<uint8_t> b(n);
	EXPECT_EQ(idl_tlv_encode(s, rec, nullptr, b.data(), n), n);
	std::vector<id_len> out;
	// Each item starts with an 8-byte header, so the walk stops once fewer than 8 bytes remain.
	// That keeps both le32 reads inside b, also for an empty encoding.
	for (uint32_t at = 0; at + 8 <= n;) {
		uint32_t id = le32(&b[at]), len = le32(&b[at + 4]);
		out.push_back({ id, len });
		// The length in the header excludes the padding, so the step rounds it up to a multiple of
		// 4. An item of 2 bytes takes 8 + 4 = 12, one of 6 bytes takes 8 + 8 = 16, and one of
		// length 0 takes just its header.
		at += 8 + ((len + 3) & ~3u);
	}
	// Nested records are not opened: an item that holds a record appears once, with the length of
	// everything inside it.
	return out;
}

// One row of a layout table. The sizes rec and map are in bytes; items lists id and unpadded
// length in the order sent, which need not be ascending by id.
struct shape {
	const idl_schema *s;
	uint32_t rec, map;
	std::vector<id_len> items;
};

// Record and map sizes, and the items of the all-zero record.
void expect_shapes(const std::vector<shape> &cases)
{
	for (const shape &c : cases) {
		SCOPED_TRACE(c.s->name);
		// 64-bit words give the record 8-byte alignment, and the extra word rounds the size up: a
		// 28-byte record gets 28 / 8 + 1 = 4 words, or 32 bytes. The vector sets them all to zero,
		// as the item lists assume.
		std::vector<uint64_t> zero(c.rec / 8 + 1);
		// The sizes are compared with literal numbers from the row, so a member added or widened
		// in a schema fails here even if its items happen to look the same.
		EXPECT_EQ(c.s->rec_size, c.rec);
		EXPECT_EQ(c.s->map_size, c.map);
		EXPECT_EQ(items_of(c.s, zero.data()), c.items);
	}
}

// Builds expected images and input streams by hand, least significant byte first. It neither
// aligns nor counts: the caller writes every length and every pad byte, which also lets a test
// state a length that is wrong for its member.
struct writer {
	std::vector<uint8_t> b;
	void w(uint32_t v)
	{
		// Lowest byte first, so w(0x1234) appends 34 12 00 00 on a host of either byte order.
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(v >> (8 * i)));
	}
	void h(uint16_t v)
	{
		b.push_back((uint8_t)v);
		b.push_back((uint8_t)(v >> 8));
	}
	void c(uint8_t v) { b.push_back(v); }
	void pad(unsigned n) { b.insert(b.end(), n, 0); }
	void raw(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
};

TEST(BridgeDomainSchemas, AllZeroMessageEncodesTheIdsAndWidthsOfTheTable)
{
	std::vector<uint64_t> store(tlv_rtti_sizeof_bd_msg_0 / 8 + 1);
	// Items that hold a record count the inner headers and padding. Id 9 is one u32 item, 8 + 4 =
	// 12; id 7 is the two tag items, 2 * 12 = 24; id 25 is a u16 padded to 4 plus an empty byte
	// string, 8 + 4 + 8 = 20.
	const std::vector<id_len> want = {
		{ 1, 120 }, { 2, 8 }, { 3, 2 }, { 4, 2 }, { 5, 0 }, { 6, 0 }, { 7, 24 }, { 8, 2 }, { 9, 12 },
		{ 10, 4 }, { 11, 4 }, { 12, 2 }, { 13, 4 }, { 14, 4 }, { 15, 4 }, { 16, 4 }, { 17, 4 },
		// id 18 is never sent
		{ 19, 4 }, { 20, 1 }, { 21, 4 }, { 22, 4 }, { 23, 4 }, { 24, 4 }, { 25, 20 }, { 26, 4 },
		{ 27, 20 }, { 28, 1 }, { 29, 1 }, { 30, 4 }, { 31, 2 }, { 32, 4 }, { 33, 4 }, { 34, 4 },
	};
	// The vectors compare element by element, so a changed order or an item sent for id 18 fails
	// as surely as a changed width.
	EXPECT_EQ(items_of(&idl_schema_bd_msg, store.data()), want);
	EXPECT_EQ(tlv_rtti_sizeof_bd_msg_0, 184u);
	EXPECT_EQ(tlv_rtti_sizeof_map_bd_msg_0, 48u);
	EXPECT_EQ(idr_rtti_sizeof_bd_msg_0, 184u);
}

TEST(BridgeDomainSchemas, ItemsAndTheVlanTagsEncodeTheirMembers)
{
	// The filter row adds up without gaps: 4 + 4 + 16 + 4 = 28 bytes, where the 16 is an array of
	// four u32 sent as a single item.
	expect_shapes({
		{ &idl_schema_bridge_vtag, 8, 4, { { 1, 4 }, { 2, 4 } } },
		{ &idl_schema_bdtlv_filter_index, 28, 4, { { 1, 4 }, { 2, 4 }, { 3, 16 }, { 4, 4 } } },
		{ &idl_schema_bdtlv_sequence_no, 2, 4, { { 1, 2 } } },
		{ &idl_schema_bdtlv_config_flags, 4, 4, { { 1, 2 }, { 2, 2 } } },
		{ &idl_schema_bdtlv_state_flags, 4, 4, { { 1, 2 }, { 2, 2 } } },
		{ &idl_schema_bdtlv_max_l2addr, 4, 4, { { 1, 4 } } },
		{ &idl_schema_bdtlv_pbn_isid, 4, 4, { { 1, 4 } } },
		{ &idl_schema_bdtlv_ownership_flags, 1, 4, { { 1, 1 } } },
		{ &idl_schema_bdtlv_rgid, 4, 4, { { 1, 4 } } },
		{ &idl_schema_bdtlv_serviceid, 4, 4, { { 1, 4 } } },
		{ &idl_schema_bdtlv_shared_vlan_id, 2, 4, { { 1, 2 } } },
		{ &idl_schema_bdtlv_shared_l2_domain_id, 2, 4, { { 1, 2 } } },
		{ &idl_schema_bdtlv_pvlan_primary_bd_id, 2, 4, { { 1, 2 } } },
		{ &idl_schema_bdtlv_pvlan_group_id, 2, 4, { { 1, 2 } } },
	});
	// The bridge-domain items of the info union, by type; 0x8000006 is none.
	EXPECT_EQ(tlv_rtti_sizeof_bdtlv_sequence_no_0, 2u);
	EXPECT_EQ(idr_rtti_sizeof_bdtlv_filter_index_0, 28u);
}

TEST(BridgeDomainSchemas, ReceivedItemsLandInTheirMembers)
{
	writer t;
	t.w(18), t.w(4), t.w(0xdeadbeef);                          // not used: skipped
	t.w(19), t.w(4), t.w(0x00abcdef);                          // PBN ISID
	// The outer length 12 covers the inner header of 8 and its 4-byte value. The same nesting is
	// used for every index record in these streams.
	t.w(9), t.w(12), t.w(1), t.w(4), t.w(77);                  // IRB unit, an index record
	// The length says 2, and the two pad bytes are outside it. The u16 0x1000 must arrive in the
	// u32 member as 0x00001000.
	t.w(11), t.w(2), t.h(0x1000), t.pad(2);                    // flexible: zero-extended
	// Outer length 24 is 8 + 2 + 2 of padding for the prefix length, then 8 + 4 for the address
	// bytes. Those bytes are what makes this stream need the arena.
	t.w(25), t.w(24), t.w(1), t.w(2), t.h(32), t.pad(2), t.w(2), t.w(4), t.c(239), t.c(1), t.c(2), t.c(3);
	t.w(24), t.w(4), t.w(5000);                                // VNI
	t.w(34), t.w(4), t.w(0x77);                                // flood token
	low_arena arena;
	any_record r(&idl_schema_bd_msg);
	// Success is the number of bytes consumed, so comparing with the whole size also proves that
	// the skipped item and the padding were stepped over correctly.
	ASSERT_EQ(idl_tlv_decode(&idl_schema_bd_msg, r.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(),
		      low_arena::alloc_cb, &arena),
	    (int32_t)t.b.size());
	const auto *m = static_cast<const bd_msg_rec *>(r.rec());
	EXPECT_EQ(m->bdm_pbn_isid, 0x00abcdefu);
	// This member has id 17, just before the unused 18, and received nothing. Zero shows that
	// 0xdeadbeef did not slip into a neighbour.
	EXPECT_EQ(m->bdm_gbl_generation, 0u);
	EXPECT_EQ(m->bdm_irb_ifl.value, 77u);
	EXPECT_EQ(m->bdm_config_flags, 0x1000u);
	EXPECT_EQ(m->bdm_vxlan_mc_group_ip.plen, 32);
	ASSERT_EQ(m->bdm_vxlan_mc_group_ip.addr.len, 4u);
	// The bytes belong to a block from the arena, so they have to be compared before the release
	// below.
	EXPECT_EQ(memcmp(m->bdm_vxlan_mc_group_ip.addr.ptr.get(), "\xef\x01\x02\x03", 4), 0);
	EXPECT_EQ(m->bdm_vxlan_vnid, 5000u);
	EXPECT_EQ(m->bdm_mc_token, 0x77u);
	EXPECT_EQ(m->bdm_vxlan_ifbd_token, 0u);
	idl_tlv_release(&idl_schema_bd_msg, r.rec(), nullptr, low_arena::free_cb, &arena);
	EXPECT_EQ(arena.live(), 0u);

	// A plain u32 shorter than its width is malformed; the flexible one of
	// 3 bytes is taken as 0.
	writer s;
	// Id 13 is a u32 of fixed width, so two bytes are refused rather than widened as they are for
	// id 11.
	s.w(13), s.w(2), s.h(9), s.pad(2);
	EXPECT_EQ(idl_tlv_decode(&idl_schema_bd_msg, r.rec(), nullptr, s.b.data(), (uint32_t)s.b.size(), nullptr, nullptr), -1);
	writer f;
	f.w(11), f.w(3), f.c(1), f.c(2), f.c(3), f.pad(1);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_bd_msg, r.rec(), nullptr, f.b.data(), (uint32_t)f.b.size(), nullptr, nullptr),
	    (int32_t)f.b.size());
	// The first decode left 0x1000 in this same record, so 0 also shows that no earlier value
	// survives.
	EXPECT_EQ(static_cast<const bd_msg_rec *>(r.rec())->bdm_config_flags, 0u);
}

TEST(BridgeDomainSchemas, FilterItemTakesWholeElementsOfItsArray)
{
	writer t;
	t.w(1), t.w(4), t.w(11);
	t.w(2), t.w(4), t.w(12);
	// Twelve bytes fill three of the four elements, and element 3 stays zero. The item for id 4
	// that follows checks that a short array does not shift the members after it.
	t.w(3), t.w(12), t.w(21), t.w(22), t.w(23);   // elements 0 to 2
	t.w(4), t.w(4), t.w(14);
	any_record r(&idl_schema_bdtlv_filter_index);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_bdtlv_filter_index, r.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(),
		      nullptr, nullptr),
	    (int32_t)t.b.size());
	const auto *f = static_cast<const bdtlv_filter_index_rec *>(r.rec());
	EXPECT_EQ(f->bdf_filter_1, 11u);
	EXPECT_EQ(f->bdf_filter_2, 12u);
	EXPECT_EQ(f->bdf_filters[0], 21u);
	EXPECT_EQ(f->bdf_filters[2], 23u);
	EXPECT_EQ(f->bdf_filters[3], 0u);
	EXPECT_EQ(f->bdf_filter_4, 14u);
}

TEST(BridgeDomainSchemas, IdrImageHoldsTheMembersInTableOrder)
{
	std::vector<uint64_t> store(tlv_rtti_sizeof_bd_msg_0 / 8 + 1);
	// The record lies over zeroed storage, so the members not set below, which are the two names,
	// the multicast group and the source VTEP, are encoded as empty.
	auto *m = reinterpret_cast<bd_msg_rec *>(store.data());
	m->bdm_opaque64 = 0x0102030405060708ull;
	m->bdm_index = 0x8000;
	m->bdm_rtb_id = 9;
	const uint8_t vt[8] = { 100, 0, 0xff, 0x0f, 0, 0x81, 0, 0 };
	memcpy(&m->bdm_vtag, vt, 8);
	m->bdm_seqno = 3;
	m->bdm_irb_ifl.value = 0x44;
	m->bdm_msg_flags = 2;
	m->bdm_config_flags = 0x1200;
	m->bdm_state = 1;
	m->bdm_max_l2addr = 1000;
	m->bdm_l2addr_aux = 5;
	// From here several members take their own item id as value, such as 15, 16, 17 and 21 to 24.
	// Two members swapped in the table would then show up as swapped numbers in the image.
	m->bdm_re_token = 15;
	m->bdm_mlp_token = 16;
	m->bdm_gbl_generation = 17;
	m->bdm_pbn_isid = 0xffffff;
	m->bdm_ownership_flags = 1;
	m->bdm_rgid = 21;
	m->bdm_serviceid = 22;
	m->bdm_vlan_token = 23;
	m->bdm_vxlan_vnid = 24;
	m->bdm_vxlan_l3_rtt = 26;
	m->bdm_vxlan_encap_vlan = 1;
	m->bdm_vxlan_decap_accept_vlan = 1;
	m->bdm_vxlan_aging_timer = 30;
	m->bdm_vxlan_dest_udp_port = 4789;
	m->bdm_vxlan_token = 32;
	m->bdm_vxlan_ifbd_token = 33;
	m->bdm_mc_token = 34;

	// the header's image is its own schema's
	std::vector<uint8_t> hdr(idl_idr_encode(&idl_schema_rts_hdr, &m->bdm_hdr, nullptr, 0));
	// The header's bytes come from the encoder itself, so this test fixes only where the header
	// sits, not what it looks like inside.
	idl_idr_encode(&idl_schema_rts_hdr, &m->bdm_hdr, hdr.data(), (uint32_t)hdr.size());
	writer w;
	w.raw(hdr.data(), hdr.size());
	// The 64-bit member goes out low half first, giving 08 07 06 05 04 03 02 01.
	w.w(0x05060708), w.w(0x01020304);
	// Two u16 members in a row share one word and need no padding. A lone u16, like the sequence
	// number below, is followed by two zero bytes so that the next u32 starts on a multiple of 4.
	w.h(0x8000), w.h(9);
	w.w(0);                   // name: count
	w.w(0);                   // configuration name: count
	w.raw(vt, 8);
	w.h(3), w.pad(2);
	w.w(0x44), w.w(2), w.w(0x1200), w.h(1), w.pad(2), w.w(1000), w.w(5), w.w(15), w.w(16), w.w(17);
	w.w(0xffffff), w.c(1), w.pad(3), w.w(21), w.w(22), w.w(23), w.w(24);
	w.h(0), w.pad(2), w.w(0);   // multicast group: no bits, no bytes
	w.w(26);
	w.h(0), w.pad(2), w.w(0);   // source VTEP
	w.c(1), w.c(1), w.pad(2), w.w(30), w.h(4789), w.pad(2), w.w(32), w.w(33), w.w(34);

	uint32_t n = idl_idr_encode(&idl_schema_bd_msg, m, nullptr, 0);
	std::vector<uint8_t> got(n);
	ASSERT_EQ(idl_idr_encode(&idl_schema_bd_msg, m, got.data(), n), n);
	EXPECT_EQ(hex(got.data(), got.size()), hex(w.b.data(), w.b.size()));
}

TEST(BindingSchemas, AllZeroMessageEncodesTheIdsAndWidthsOfTheTable)
{
	std::vector<uint64_t> store(tlv_rtti_sizeof_ifbd_msg_0 / 8 + 1);
	// Id 4 is the key: two index records of 8 + 12 and four small items of 12 make 88. Id 17 wraps
	// the VLAN map twice: its six items of 12 make 72, and one more header makes 80.
	const std::vector<id_len> want = {
		{ 1, 120 }, { 2, 8 }, { 3, 2 }, { 4, 88 }, { 5, 2 }, { 6, 4 }, { 7, 4 }, { 8, 2 }, { 9, 2 },
		{ 10, 4 },
		// ids 11 and 12 are never sent
		{ 13, 2 }, { 14, 12 }, { 15, 4 }, { 16, 4 }, { 17, 80 }, { 18, 2 }, { 19, 4 }, { 20, 6 },
		{ 21, 1 }, { 22, 4 },
	};
	EXPECT_EQ(items_of(&idl_schema_ifbd_msg, store.data()), want);
	EXPECT_EQ(tlv_rtti_sizeof_ifbd_msg_0, 124u);
	EXPECT_EQ(tlv_rtti_sizeof_map_ifbd_msg_0, 60u);
	EXPECT_EQ(idr_rtti_sizeof_ifbd_msg_0, 124u);
}

TEST(BindingSchemas, KeyAndVlanMapTravelInDeclarationOrder)
{
	// The key sends its ids as 1, 5, 6, 2, 4, 3, following the record and not the numbers. Sorting
	// this row by id would make the test fail.
	expect_shapes({
		{ &idl_schema_ifbd_key, 16, 20, { { 1, 12 }, { 5, 12 }, { 6, 4 }, { 2, 2 }, { 4, 1 }, { 3, 1 } } },
		{ &idl_schema_vlan_map_, 8, 4, { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 2 }, { 6, 2 } } },
		{ &idl_schema_ifbd_vmap, 8, 8, { { 1, 72 } } },
	});
	// the key's image: the two index records, the ISID, the bridge domain, the kind, the last byte
	ifbd_key_rec k = {};
	k.attr1.value = 0x11;
	k.ifl_nh_index.value = 0x22;
	k.isid = 0x33;
	k.bd_index = 0x44;
	k.type = 3;
	k.attr3 = 6;
	writer w;
	w.w(0x11), w.w(0x22), w.w(0x33), w.h(0x44), w.c(3), w.c(6);
	uint8_t img[16];
	ASSERT_EQ(idl_idr_encode(&idl_schema_ifbd_key, &k, img, sizeof(img)), 16u);
	EXPECT_EQ(hex(img, 16), hex(w.b.data(), w.b.size()));
	// the presence bit of the bridge-domain index: bit 1 of the fifth word
	ifbd_key_map m;
	// Cleared first so that the bit set next is the only one in the map, whose 20 bytes are the
	// five words copied out below.
	memset(&m, 0, sizeof(m));
	idl_map_set(&m, ifbd_key_map::has_bd_index);
	uint32_t words[5];
	memcpy(words, &m, sizeof(words));
	EXPECT_EQ(words[4], 2u);
}

TEST(BindingSchemas, ReceivedItemsLandInTheirMembers)
{
	writer t;
	t.w(11), t.w(2), t.h(5), t.pad(2);                         // not used: skipped
	t.w(12), t.w(4), t.w(6);
	t.w(13), t.w(2), t.h(0x1234), t.pad(2);                    // STP index
	t.w(14), t.w(12), t.w(1), t.w(4), t.w(99);                 // index record
	t.w(15), t.w(4), t.w(15);
	t.w(16), t.w(2), t.h(0x0102), t.pad(2);                    // flexible
	// A key holding only two of its items: 8 + 12 for the index record and 8 + 2 + 2 for the
	// bridge domain make 32. It arrives after id 16, so the stream also shows that top-level items
	// may come out of id order.
	t.w(4), t.w(32), t.w(5), t.w(12), t.w(1), t.w(4), t.w(70), t.w(2), t.w(2), t.h(10), t.pad(2);
	t.w(22), t.w(4), t.w(0xabc);
	any_record r(&idl_schema_ifbd_msg);
	// No allocator is passed, and none is needed: no item in this stream ends up in a block of its
	// own.
	ASSERT_EQ(idl_tlv_decode(&idl_schema_ifbd_msg, r.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(), nullptr, nullptr),
	    (int32_t)t.b.size());
	const auto *m = static_cast<const ifbd_msg_rec *>(r.rec());
	EXPECT_EQ(m->ifbdm_stp_index, 0x1234);
	EXPECT_EQ(m->ifbdm_aux_index.value, 99u);
	EXPECT_EQ(m->ifbdm_gen_num, 15u);
	EXPECT_EQ(m->ifbdm_aux_value, 0x0102u);
	EXPECT_EQ(m->ifbdm_key.ifl_nh_index.value, 70u);
	// The key item left this id out, so the member must read as zero even though its sibling index
	// was received.
	EXPECT_EQ(m->ifbdm_key.attr1.value, 0u);
	EXPECT_EQ(m->ifbdm_key.bd_index, 10);
	EXPECT_EQ(m->ifbdm_hw_token, 0xabcu);
	EXPECT_EQ(m->ifbdm_learn_max, 0u);
}

TEST(MeshGroupAndAnalyzerSchemas, AllZeroMessagesEncodeTheIdsAndWidthsOfTheTables)
{
	// Ids 9 and 10 are absent from the analyzer row because a list of records sends one item per
	// element. The lists of plain numbers, 13 and 14, still send one item of length 0.
	expect_shapes({
		{ &idl_schema_mesh_group_msg, 64, 24,
		  { { 1, 120 }, { 2, 4 }, { 3, 12 }, { 4, 0 }, { 5, 1 }, { 6, 2 }, { 7, 4 }, { 8, 8 } } },
		// empty lists of index records send no item at all
		{ &idl_schema_analyzer_msg, 128, 56,
		  { { 1, 120 }, { 2, 8 }, { 3, 2 }, { 4, 4 }, { 5, 4 }, { 6, 2 }, { 7, 1 }, { 8, 0 }, { 11, 12 },
		    { 12, 2 }, { 13, 0 }, { 14, 0 }, { 15, 12 }, { 16, 4 }, { 17, 12 }, { 18, 4 }, { 19, 4 },
		    { 20, 4 } } },
	});
	EXPECT_EQ(idr_rtti_sizeof_mesh_group_msg_0, 64u);
	EXPECT_EQ(idr_rtti_sizeof_analyzer_msg_0, 128u);
}

TEST(MeshGroupAndAnalyzerSchemas, UnitListsSendAnIndexRecordEachAndVlanListsOneItem)
{
	std::vector<uint64_t> store(tlv_rtti_sizeof_analyzer_msg_0 / 8 + 1);
	auto *m = reinterpret_cast<analyzer_msg_rec *>(store.data());
	low_arena arena;
	const ifl_idx_rec units[2] = { { 71 }, { 72 } };
	const uint16_t vlans[3] = { 10, 20, 30 };
	// The result of set() is asserted because the encoder will follow this pointer; the count is
	// raised only once the pointer is in place.
	ASSERT_TRUE(m->anm_ingr_ifls.ptr.set(reinterpret_cast<ifl_idx_rec *>(low_copy(arena, units, sizeof(units)))));
	m->anm_ingr_ifls.count = 2;
	ASSERT_TRUE(m->anm_u16_list_a.ptr.set(reinterpret_cast<uint16_t *>(low_copy(arena, vlans, sizeof(vlans)))));
	m->anm_u16_list_a.count = 3;
	std::vector<id_len> got = items_of(&idl_schema_analyzer_msg, m);
	// Two units give id 9 twice, each 12 long, while three VLANs give a single id 13 of 3 * 2 = 6
	// bytes. Id 10 is still missing, since its list stays empty.
	const std::vector<id_len> head = { { 1, 120 }, { 2, 8 }, { 3, 2 }, { 4, 4 }, { 5, 4 }, { 6, 2 }, { 7, 1 },
		{ 8, 0 }, { 9, 12 }, { 9, 12 }, { 11, 12 }, { 12, 2 }, { 13, 6 }, { 14, 0 } };
	// Without this check a short result would make begin() + head.size() run past the end of got.
	// The items after the head are left to the all-zero test.
	ASSERT_GE(got.size(), head.size());
	EXPECT_EQ(std::vector<id_len>(got.begin(), got.begin() + (long)head.size()), head);

	// a unit item holds its index record; a 5-byte list item is two entries
	writer t;
	t.w(9), t.w(12), t.w(1), t.w(4), t.w(81);
	t.w(9), t.w(12), t.w(1), t.w(4), t.w(82);
	// Five bytes hold the u16 entries 7 and 8 and one byte over. The odd 9 is dropped, not
	// refused, and the item still takes 8 + 8 bytes of the stream.
	t.w(13), t.w(5), t.h(7), t.h(8), t.c(9), t.pad(3);
	t.w(16), t.w(2), t.h(0x55), t.pad(2);                       // flexible
	t.w(17), t.w(12), t.w(1), t.w(4), t.w(600);
	// The two lists copied in above are never released one by one. Resetting the arena makes the
	// final count of live blocks concern the decode alone.
	arena.reset();
	any_record r(&idl_schema_analyzer_msg);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_analyzer_msg, r.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(),
		      low_arena::alloc_cb, &arena),
	    (int32_t)t.b.size());
	const auto *d = static_cast<const analyzer_msg_rec *>(r.rec());
	// Both counts are asserted before indexing, because element 1 exists only if two entries were
	// decoded.
	ASSERT_EQ(d->anm_ingr_ifls.count, 2u);
	EXPECT_EQ(d->anm_ingr_ifls.ptr.get()[1].index, 82u);
	ASSERT_EQ(d->anm_u16_list_a.count, 2u);
	EXPECT_EQ(d->anm_u16_list_a.ptr.get()[1], 8);
	EXPECT_EQ(d->anm_ingr_ifle_index, 0x55u);
	EXPECT_EQ(d->anm_egr_nh.index, 600u);
	idl_tlv_release(&idl_schema_analyzer_msg, r.rec(), nullptr, low_arena::free_cb, &arena);
	EXPECT_EQ(arena.live(), 0u);
}

TEST(MeshGroupAndAnalyzerSchemas, OpaqueWordIsPlainInTheAnalyzerAndFlexibleInTheMeshGroup)
{
	writer t;
	// Both messages hold a 64-bit word here and both streams offer 4 bytes for it. The analyzer
	// answers -1, the mesh group widens the value.
	t.w(2), t.w(4), t.w(0x1234);
	any_record a(&idl_schema_analyzer_msg);
	EXPECT_EQ(idl_tlv_decode(&idl_schema_analyzer_msg, a.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(), nullptr, nullptr), -1);
	writer u;
	u.w(8), u.w(4), u.w(0x1234);
	// The index here is a u16, yet the outer length is again 12, because the padding of the inner
	// item counts: 8 + 2 + 2.
	u.w(3), u.w(12), u.w(1), u.w(2), u.h(0xffff), u.pad(2);      // the index record of a u16
	any_record g(&idl_schema_mesh_group_msg);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_mesh_group_msg, g.rec(), nullptr, u.b.data(), (uint32_t)u.b.size(), nullptr,
		      nullptr),
	    (int32_t)u.b.size());
	const auto *m = static_cast<const mesh_group_msg_rec *>(g.rec());
	EXPECT_EQ(uint64_t{m->mgm_opaque64}, 0x1234u);
	EXPECT_EQ(m->mgm_index.index, 0xffff);
}

TEST(SwitchingSchemas, OptionsTravelAsUnionsBehindTheMask)
{
	std::vector<uint64_t> store(4);
	auto *e = reinterpret_cast<eswitching_info_rec *>(store.data());
	low_arena arena;
	eswitching_options_rec opt = {};
	opt.sel = 1;
	opt.u.esw_iff_flags_info.iff_flags = 0x1122334455667788ull;
	// The mask 0x2 is bit 1, matching the selector 1 of the single option that follows.
	e->option_mask = 0x2;
	ASSERT_TRUE(e->options.ptr.set(reinterpret_cast<eswitching_options_rec *>(low_copy(arena, &opt, sizeof(opt)))));
	e->options.count = 1;
	// The TLV item of 28 bytes is the union's 12-byte header plus its member as an item, 8 + 8. In
	// the IDR image below the member is bare, so the total is 8 for the mask, 4 for the count, 12
	// and 8, or 32.
	EXPECT_EQ(items_of(&idl_schema_eswitching_info, e), (std::vector<id_len>{ { 1, 8 }, { 2, 28 } }));
	writer w;
	w.w(2), w.w(0);                        // the mask
	w.w(1);                                // the count
	w.w(0), w.w(8), w.w(1);                // the union's header: zero, member length, selector
	w.w(0x55667788), w.w(0x11223344);
	std::vector<uint8_t> img(idl_idr_encode(&idl_schema_eswitching_info, e, nullptr, 0));
	ASSERT_EQ(img.size(), 32u);
	idl_idr_encode(&idl_schema_eswitching_info, e, img.data(), (uint32_t)img.size());
	EXPECT_EQ(hex(img.data(), img.size()), hex(w.b.data(), w.b.size()));

	// a selector without a member: the header alone, decoded back as such
	opt = {};
	// No member belongs to selector 5, so the length word is 0 and the selector is the only thing
	// that travels. The decoder has to accept this and keep the 5, not treat it as malformed.
	opt.sel = 5;
	std::vector<uint8_t> t(idl_tlv_encode(&idl_schema_eswitching_options, &opt, nullptr, nullptr, 0));
	ASSERT_EQ(t.size(), 12u);
	idl_tlv_encode(&idl_schema_eswitching_options, &opt, nullptr, t.data(), (uint32_t)t.size());
	EXPECT_EQ(hex(t.data(), t.size()), "00000000 00000000 05000000 ");
	any_record r(&idl_schema_eswitching_options);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_eswitching_options, r.rec(), nullptr, t.data(), 12, nullptr, nullptr), 12);
	EXPECT_EQ(static_cast<const eswitching_options_rec *>(r.rec())->sel, 5u);

	expect_shapes({
		{ &idl_schema_esw_svlan_info, 2, 4, { { 1, 2 } } },
		{ &idl_schema_esw_iff_flags_info, 8, 4, { { 1, 8 } } },
		{ &idl_schema_esw_tpid_data, 32, 4, { { 1, 32 } } },
		{ &idl_schema_ether_addr, 6, 4, { { 1, 6 } } },
	});
}

TEST(SwitchingSchemas, ShortItemsOfCopiedArraysFillWhatTheyHold)
{
	writer t;
	// Three of the sixteen u16 places are sent. The bytes are copied as they stand, so 0x8100
	// appears as 00 81, and the rest of the 32-byte array remains zero.
	t.w(1), t.w(6), t.h(0x8100), t.h(0x88a8), t.h(0x9100), t.pad(2);
	any_record r(&idl_schema_esw_tpid_data);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_esw_tpid_data, r.rec(), nullptr, t.b.data(), (uint32_t)t.b.size(), nullptr, nullptr),
	    (int32_t)t.b.size());
	const auto *p = static_cast<const uint8_t *>(r.rec());
	EXPECT_EQ(hex(p, 8), "0081a888 00910000 ");
	uint8_t buf[40];
	memset(buf, 0xee, sizeof(buf));
	// The item needs 8 + 32 = 40 bytes and the buffer has 39. The full length is still returned,
	// and the first byte keeps its 0xee, so the header is not started for an item that does not
	// fit.
	EXPECT_EQ(idl_tlv_encode(&idl_schema_esw_tpid_data, r.rec(), nullptr, buf, 39), 40u);
	EXPECT_EQ(buf[0], 0xee);

	writer v;
	// Two bytes for a 4-byte tag: 100 is 0x64 and fills the front, the other two bytes stay zero.
	// The second tag is not sent at all and is zero as well.
	v.w(1), v.w(2), v.h(100), v.pad(2);
	any_record g(&idl_schema_bridge_vtag);
	ASSERT_EQ(idl_tlv_decode(&idl_schema_bridge_vtag, g.rec(), nullptr, v.b.data(), (uint32_t)v.b.size(), nullptr, nullptr),
	    (int32_t)v.b.size());
	const auto *vt = static_cast<const bridge_vtag_rec *>(g.rec());
	EXPECT_EQ(hex(vt, 8), "64000000 00000000 ");
}

TEST(FabricAndInterfaceOptionSchemas, RecordsCarryTheirMembersInIdOrder)
{
	// Alignment shows in the record sizes: the FC options are 1 + 1 of padding + 2 = 4 bytes, and
	// the VTEP options are 12 + 1 + 3 of padding + 8 = 24.
	expect_shapes({
		{ &idl_schema_fc_fabric_msg, 68, 16,
		  { { 1, 120 }, { 2, 2 }, { 3, 2 }, { 4, 2 }, { 5, 0 }, { 6, 4 }, { 7, 4 }, { 8, 8 }, { 9, 1 } } },
		{ &idl_schema_if_stp_info_s, 2, 4, { { 1, 2 } } },
		{ &idl_schema_if_pfe_fc_options, 4, 4, { { 1, 1 }, { 2, 2 } } },
		{ &idl_schema_dcbx_info_tlv, 4, 4, { { 1, 4 } } },
		{ &idl_schema_if_vtep_options, 24, 4, { { 1, 4 }, { 2, 4 }, { 3, 4 }, { 4, 1 }, { 5, 4 }, { 6, 4 } } },
	});
	EXPECT_EQ(idr_rtti_sizeof_fc_fabric_msg_0, 68u);
	EXPECT_EQ(idr_rtti_sizeof_if_vtep_options_0, 24u);

	// FC options: a one-byte member 2 is malformed; member 1 alone leaves it zero
	writer shortw;
	shortw.w(2), shortw.w(1), shortw.c(5), shortw.pad(3);
	any_record r(&idl_schema_if_pfe_fc_options);
	EXPECT_EQ(idl_tlv_decode(&idl_schema_if_pfe_fc_options, r.rec(), nullptr, shortw.b.data(), 12, nullptr, nullptr), -1);
	writer one;
	one.w(1), one.w(1), one.c(7), one.pad(3);
	// The record is the one the refused stream was decoded into, so the zero expected for member 2
	// also shows that its 5 did not stay behind.
	ASSERT_EQ(idl_tlv_decode(&idl_schema_if_pfe_fc_options, r.rec(), nullptr, one.b.data(), 12, nullptr, nullptr), 12);
	const auto *fc = static_cast<const if_pfe_fc_options_rec *>(r.rec());
	EXPECT_EQ(fc->fco_u8_1, 7);
	EXPECT_EQ(fc->fco_u16_2, 0);

	// the VTEP options' image: the u8 source padded to the flags' word
	if_vtep_options_rec v = { 0xc0000201, 2, 3, 4, 5, 6 };
	writer w;
	w.w(0xc0000201), w.w(2), w.w(3), w.c(4), w.pad(3), w.w(5), w.w(6);
	uint8_t img[24];
	ASSERT_EQ(idl_idr_encode(&idl_schema_if_vtep_options, &v, img, sizeof(img)), 24u);
	EXPECT_EQ(hex(img, 24), hex(w.b.data(), w.b.size()));

	// an empty byte string: a bare item of length 0, decoded as no bytes
	writer f;
	// With length 0 there is no value and no padding, so the next header follows at once.
	f.w(5), f.w(0);
	f.w(8), f.w(4), f.w(0x99);                                  // flexible
	any_record g(&idl_schema_fc_fabric_msg);
	// Passing no allocator is part of the test: an empty byte string must succeed without asking
	// for memory and leave its pointer null.
	ASSERT_EQ(idl_tlv_decode(&idl_schema_fc_fabric_msg, g.rec(), nullptr, f.b.data(), (uint32_t)f.b.size(), nullptr, nullptr),
	    (int32_t)f.b.size());
	const auto *m = static_cast<const fc_fabric_msg_rec *>(g.rec());
	EXPECT_EQ(m->fcfm_bytes_5.len, 0u);
	EXPECT_FALSE(m->fcfm_bytes_5.ptr);
	EXPECT_EQ(uint64_t{m->fcfm_u64_8}, 0x99u);
}

} // namespace
