// Decoded values and state behind the codec rules: presence maps, repeated
// fields, lists, unions, memory ownership and the limits that keep hostile
// input from going anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/codec/codec_util.h"

namespace {

// Builds input from little-endian words. A character given as a word serves as a one-byte value
// with its padding: 'a' becomes 61 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
	std::vector<uint8_t> v;
	for (uint32_t x : w)
		for (int i = 0; i < 4; i++)
			v.push_back((uint8_t)(x >> (8 * i)));
	return v;
}

// GoogleTest makes a new fixture for each test, so the arena's counts start afresh and a test can
// check them as absolute numbers.
class codec_rules : public ::testing::Test {
protected:
	low_arena arena;
	// The allocation callbacks take their context as void *; this passes them the fixture's arena.
	void *a() { return &arena; }
};

TEST_F(codec_rules, u8_into_a_short_buffer_writes_header_and_value_only)
{
	t_u8_rec r = { 0x7f };
	uint8_t buf[12];
	memset(buf, 0xEE, sizeof(buf));
	// The result is the size needed, 8 + 1 + 3 = 12, though the buffer holds 10. Byte 9 would fit
	// but stays 0xEE: the three padding bytes are not written in part.
	EXPECT_EQ(tlv_encode_t_u8_0(&r, nullptr, buf, 10), 12u);
	EXPECT_EQ(hex(buf, 12), "01000000 01000000 7feeeeee ");
}

TEST_F(codec_rules, cleared_map_encodes_nothing_and_empty_input_decodes_to_zero)
{
	t_two32_rec r = { 1, 2 };
	t_two32_map m = {};
	EXPECT_EQ(tlv_encode_t_two32_0(&r, &m, nullptr, 0), 0u);
	// Filled with 0x55 so that the zeros checked below can come only from the decoder. Empty input
	// is a success that consumes 0 bytes.
	memset(&r, 0x55, sizeof(r));
	memset(&m, 0x55, sizeof(m));
	EXPECT_EQ(tlv_decode_t_two32_0(&r, &m, nullptr, 0), 0);
	EXPECT_EQ(r.a, 0u);
	EXPECT_EQ(r.b, 0u);
	EXPECT_EQ(m.flags0, 0u);
}

TEST_F(codec_rules, map_selects_the_fields_written_and_records_those_read)
{
	t_two32_rec r = { 1, 2 };
	t_two32_map m = {};
	idl_map_set(&m, t_two32_map::has_b);
	uint8_t buf[32];
	// One field of 8 + 4 bytes: a holds 1 but its bit is clear, so it is left out.
	ASSERT_EQ(tlv_encode_t_two32_0(&r, &m, buf, sizeof(buf)), 12u);
	t_two32_rec d;
	t_two32_map dm;
	ASSERT_EQ(tlv_decode_t_two32_0(&d, &dm, buf, 12), 12);
	EXPECT_EQ(d.a, 0u);
	EXPECT_EQ(d.b, 2u);
	EXPECT_FALSE(idl_map_isset(&dm, t_two32_map::has_a));
	EXPECT_TRUE(idl_map_isset(&dm, t_two32_map::has_b));
}

TEST_F(codec_rules, repeated_scalar_first_wins_with_a_map_last_without)
{
	// Field 1 comes twice, as 10 and then 20. Both decodes consume all 24 bytes; what differs is
	// which value stays, as the map is what tells the decoder that the field was already seen.
	auto in = words({ 1, 4, 10, 1, 4, 20 });
	t_two32_rec r;
	t_two32_map m;
	ASSERT_EQ(tlv_decode_t_two32_0(&r, &m, in.data(), in.size()), 24);
	EXPECT_EQ(r.a, 10u);
	ASSERT_EQ(tlv_decode_t_two32_0(&r, nullptr, in.data(), in.size()), 24);
	EXPECT_EQ(r.a, 20u);
}

TEST_F(codec_rules, repeated_string_with_a_map_keeps_the_first)
{
	auto in = words({ 1, 1, 'a', 1, 1, 'b' });
	t_bytes_rec r;
	t_bytes_map m;
	ASSERT_EQ(tlv_decode_t_bytes_0(&r, &m, in.data(), in.size(), low_arena::alloc_cb, a()), 24);
	ASSERT_EQ(r.b.len, 1u);
	EXPECT_EQ(r.b.ptr.get()[0], 'a');
	// The record holds the one string it kept. No live block after this means the dropped
	// duplicate left nothing behind.
	tlv_release_t_bytes_0(&r, &m, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
}

TEST_F(codec_rules, integers_of_any_width)
{
	// Id 1 is the 32-bit field and id 2 the 64-bit one. The 8-byte value for id 1 keeps its low
	// half, 0x01020304. Lengths 0, 3, 7 and 9 are no integer width and give 0, yet the decode
	// succeeds.
	struct {
		uint32_t id, len;
		std::vector<uint8_t> value;
		uint64_t want;
	} cases[] = {
		{ 1, 1, { 0x81 }, 0x81 },
		{ 1, 2, { 0x34, 0x12 }, 0x1234 },
		{ 1, 8, { 4, 3, 2, 1, 8, 7, 6, 5 }, 0x01020304 },
		{ 1, 3, { 1, 2, 3 }, 0 },
		{ 1, 0, {}, 0 },
		{ 2, 4, { 4, 3, 2, 1 }, 0x01020304 },
		{ 2, 8, { 1, 0, 0, 0, 0, 0, 0, 0x80 }, 0x8000000000000001ull },
		{ 2, 7, { 1, 2, 3, 4, 5, 6, 7 }, 0 },
		{ 2, 9, { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, 0 },
	};
	for (auto &c : cases) {
		std::vector<uint8_t> in = words({ c.id, c.len });
		in.insert(in.end(), c.value.begin(), c.value.end());
		// Pads the input to a word boundary while the length word keeps the true width: length 9
		// gives 17 bytes, sent as 20.
		while (in.size() % 4)
			in.push_back(0);
		t_any_rec r;
		t_any_map m;
		ASSERT_EQ(tlv_decode_t_any_0(&r, &m, in.data(), in.size()), (int32_t)in.size());
		uint64_t got = c.id == 1 ? r.a32 : (uint64_t)r.a64;
		EXPECT_EQ(got, c.want) << "id " << c.id << " length " << c.len;
		EXPECT_TRUE(idl_map_isset(&m, c.id == 1 ? t_any_map::has_a32 : t_any_map::has_a64))
		    << "any width always counts as present";
	}
}

TEST_F(codec_rules, short_fixed_arrays_fill_from_the_start)
{
	// The word 0xbbaa lies in memory as aa bb and the length takes just those two bytes. The
	// record is not initialised here, so the decoder must clear the other four.
	auto in = words({ 1, 2, 0xbbaa });
	t_arr6_rec r;
	ASSERT_EQ(tlv_decode_t_arr6_0(&r, nullptr, in.data(), in.size()), 12);
	const uint8_t want[6] = { 0xaa, 0xbb, 0, 0, 0, 0 };
	EXPECT_EQ(memcmp(r.a, want, 6), 0);

	// A u32 array takes whole words only.
	auto w = words({ 3, 6, 7, 0x0908 });
	t_arrays_rec ar;
	// Six bytes hold one whole word, 7; the two left over are dropped, so w[1] is 0 and not
	// 0x0908.
	ASSERT_EQ(tlv_decode_t_arrays_0(&ar, nullptr, w.data(), w.size()), 16);
	EXPECT_EQ(ar.w[0], 7u);
	EXPECT_EQ(ar.w[1], 0u);
}

TEST_F(codec_rules, empty_string_allocates_nothing_in_either_form)
{
	t_bytes_rec r;
	auto tlv = words({ 1, 0 });
	ASSERT_EQ(tlv_decode_t_bytes_0(&r, nullptr, tlv.data(), tlv.size(), low_arena::alloc_cb, a()), 8);
	EXPECT_FALSE(r.b.ptr);
	EXPECT_EQ(r.b.len, 0u);
	auto idr = words({ 0 });
	ASSERT_EQ(idr_decode_t_bytes_0(&r, idr.data(), idr.size(), low_arena::alloc_cb, a()), 4);
	EXPECT_FALSE(r.b.ptr);
	// Counts calls, not live blocks, so a block taken and given back would show up too.
	EXPECT_EQ(arena.calls(), 0u);
}

TEST_F(codec_rules, list_run_broken_by_another_field_keeps_the_first_run_with_a_map)
{
	// Two elements of field 1, then field 2, then a third element. The third is consumed, since
	// the result is the full size, but it is not added: the count stays 2.
	auto in = words({ 1, 12, 1, 4, 10, 1, 12, 1, 4, 11, 2, 4, 7, 1, 12, 1, 4, 12 });
	t_list_rec r;
	t_list_map m;
	ASSERT_EQ(tlv_decode_t_list_0(&r, &m, in.data(), in.size(), low_arena::alloc_cb, a()),
	    (int32_t)in.size());
	ASSERT_EQ(r.l.count, 2u);
	EXPECT_EQ(r.l.ptr.get()[0].index, 10u);
	EXPECT_EQ(r.l.ptr.get()[1].index, 11u);
	EXPECT_EQ(r.x, 7u);
	// The element maps form an array parallel to the list, so index 1 in both means the same
	// element. The release takes the map as well, to free that array.
	ASSERT_TRUE(m.l);
	EXPECT_TRUE(idl_map_isset(&m.l.get()[1], idx_map::has_index));
	tlv_release_t_list_0(&r, &m, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
}

TEST_F(codec_rules, nested_record_repeated_is_decoded_again_from_zero)
{
	// t_all field 17 is a timeval: owns nothing, so a second element
	// replaces the first whole.
	auto in = words({ 17, 24, 1, 4, 5, 2, 4, 6, 17, 12, 2, 4, 9 });
	t_all_rec r;
	ASSERT_EQ(tlv_decode_t_all_0(&r, nullptr, in.data(), in.size(), low_arena::alloc_cb, a()),
	    (int32_t)in.size());
	// The first element set seconds to 5 and the second carries only microseconds. Zero here shows
	// that the two are not merged.
	EXPECT_EQ(r.q.tv_sec, 0u);
	EXPECT_EQ(r.q.tv_usec, 9u);
}

TEST_F(codec_rules, nested_record_owning_memory_repeated_is_malformed)
{
	// t_all field 21 is a union; selector 3 holds a byte string by pointer.
	auto one = words({ 21, 24, 0, 12, 3, 1, 1, 'x' });
	// The first copy allocates the member and its string. Decoding the second over it would lose
	// those pointers, so the input is refused.
	std::vector<uint8_t> in = one;
	in.insert(in.end(), one.begin(), one.end());
	t_all_rec r;
	EXPECT_EQ(tlv_decode_t_all_0(&r, nullptr, in.data(), in.size(), low_arena::alloc_cb, a()), -1);
	// A failed decode can leave blocks in the record, here those of the first element, so the
	// caller must release it after -1 too.
	tlv_release_t_all_0(&r, nullptr, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
	// An in-place member owns nothing and may come again.
	auto two = words({ 21, 24, 0, 12, 1, 1, 4, 5, 21, 24, 0, 12, 1, 1, 4, 6 });
	// Without a map the later element wins: index 6, not 5.
	ASSERT_EQ(tlv_decode_t_all_0(&r, nullptr, two.data(), two.size(), low_arena::alloc_cb, a()),
	    (int32_t)two.size());
	EXPECT_EQ(r.u.u.idx.index, 6u);
}

TEST_F(codec_rules, member_by_pointer_gets_its_own_record_and_map)
{
	// Length 12 counts the nested string field, 8 + 3 bytes and one of padding, but not the
	// selector word 3 before it. With the 12 bytes of header and selector that makes 24.
	auto in = words({ 0, 12, 3, 1, 3, 0x636261 });
	t_union_rec r;
	t_union_map m;
	ASSERT_EQ(tlv_decode_t_union_0(&r, &m, in.data(), in.size(), low_arena::alloc_cb, a()), 24);
	EXPECT_EQ(r.sel, 3u);
	ASSERT_TRUE(r.u.t_bytes);
	EXPECT_EQ(r.u.t_bytes->b.len, 3u);
	ASSERT_TRUE(m.u.member_map);
	EXPECT_TRUE(idl_map_isset(m.u.member_map.get(), t_bytes_map::has_b));
	EXPECT_EQ(arena.live(), 3u);    // member, its map, its bytes
	tlv_release_t_union_0(&r, &m, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
}

TEST_F(codec_rules, null_member_pointer_encodes_a_bare_header)
{
	t_union_rec r = {};
	r.sel = 3;
	uint8_t buf[16];
	ASSERT_EQ(tlv_encode_t_union_0(&r, nullptr, buf, sizeof(buf)), 12u);
	// Id 0, length 0, then selector 3. The selector is written even with no member to follow it.
	EXPECT_EQ(hex(buf, 12), "00000000 00000000 03000000 ");
	ASSERT_EQ(idr_encode_t_union_0(&r, buf, sizeof(buf)), 12u);
	EXPECT_EQ(hex(buf, 12), "00000000 00000000 03000000 ");

	// The bare header decodes in TLV to an empty member; in IDR the member
	// image is missing.
	t_union_rec d;
	// TLV fields may be absent, so a value of length 0 is a valid member: the decoder allocates it
	// and leaves it zero.
	ASSERT_EQ(tlv_decode_t_union_0(&d, nullptr, buf, 12, low_arena::alloc_cb, a()), 12);
	ASSERT_TRUE(d.u.t_bytes);
	EXPECT_EQ(d.u.t_bytes->b.len, 0u);
	tlv_release_t_union_0(&d, nullptr, low_arena::free_cb, a());
	EXPECT_EQ(idr_decode_t_union_0(&d, buf, 12, low_arena::alloc_cb, a()), -1);
	// Release also follows the failed IDR decode, and the arena must then be empty.
	idr_release_t_union_0(&d, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
}

TEST_F(codec_rules, union_of_no_member_leaves_the_storage_alone)
{
	auto in = words({ 0, 4, 77, 0xdeadbeef });
	t_union_rec r;
	memset(&r, 0x5A, sizeof(r));
	// Selector 77 names no member, so its 4-byte value is skipped and nothing is allocated; that
	// is why null callbacks do here.
	ASSERT_EQ(tlv_decode_t_union_0(&r, nullptr, in.data(), in.size(), nullptr, nullptr), 16);
	EXPECT_EQ(r.sel, 77u);
	EXPECT_EQ(r.u.storage_[0], 0x5A);
	auto cut = words({ 0, 4, 77 });
	// The header promises 4 bytes that are not there. The decoder reports 0 bytes consumed, not an
	// error, and the selector is set to IDL_NO_MEMBER, not 77.
	ASSERT_EQ(tlv_decode_t_union_0(&r, nullptr, cut.data(), cut.size(), nullptr, nullptr), 0);
	EXPECT_EQ(r.sel, IDL_NO_MEMBER);
}

TEST_F(codec_rules, header_info_list_skips_null_items_in_tlv)
{
	// Three items, the second a null pointer: two elements with id 11.
	rts_msg_info_rec *items[2];
	for (int i = 0; i < 2; i++) {
		// Items come from the arena because a record stores a pointer as a 32-bit word, which a
		// stack address may not fit.
		items[i] = (rts_msg_info_rec *)arena.alloc(sizeof(rts_msg_info_rec));
		memset(items[i], 0, sizeof(*items[i]));
		items[i]->sel = 0x0200000a;
		items[i]->u.ifl_idx.index = 40 + i;
	}
	// Twelve bytes: three pointer words of four bytes each.
	idl_ptr<rts_msg_info_rec> *arr = (idl_ptr<rts_msg_info_rec> *)arena.alloc(12);
	ASSERT_TRUE(arr[0].set(items[0]));
	arr[1].addr = 0;
	ASSERT_TRUE(arr[2].set(items[1]));
	rts_hdr_rec h = {};
	h.version = 98;
	ASSERT_TRUE(h.info.ptr.set(arr));
	h.info.count = 3;
	rts_hdr_map m = {};
	// Only this bit is set, so version 98 stays out of the output. Two elements of 8 + 24 bytes
	// give 64.
	idl_map_set(&m, rts_hdr_map::has_info);

	uint8_t buf[128];
	uint32_t n = tlv_encode_rts_hdr_0(&h, &m, buf, sizeof(buf));
	ASSERT_EQ(n, 64u);
	EXPECT_EQ(hex(buf, 8), "0b000000 18000000 ");
	EXPECT_EQ(hex(buf + 32, 8), "0b000000 18000000 ");

	rts_hdr_rec d;
	rts_hdr_map dm;
	ASSERT_EQ(tlv_decode_rts_hdr_0(&d, &dm, buf, n, low_arena::alloc_cb, a()), 64);
	// The null slot leaves no trace on the wire, so the count drops from 3 to 2 and the last item
	// moves to index 1.
	ASSERT_EQ(d.info.count, 2u);
	EXPECT_EQ(d.info.ptr.get()[1]->u.ifl_idx.index, 41u);
	EXPECT_EQ(d.info.ptr.get()[1]->sel, 0x0200000au);
	tlv_release_rts_hdr_0(&d, &dm, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 3u);    // only what the test built itself
}

TEST_F(codec_rules, huge_list_count_is_refused_before_any_allocation)
{
	// Only 8 bytes follow the count. 0x40000000 times a 4-byte element is 2^32, which wraps to 0
	// in 32 bits, and 4 is a small count that still asks for too much.
	for (uint32_t count : { 0x40000000u, 0xffffffffu, 4u }) {
		auto in = words({ count, 1, 2 });
		if_opcode_rec r;
		EXPECT_EQ(idr_decode_if_opcode_0(&r, in.data(), in.size(), low_arena::alloc_cb, a()), -1)
		    << count;
		idr_release_if_opcode_0(&r, low_arena::free_cb, a());
	}
	EXPECT_EQ(arena.calls(), 0u);
}

TEST_F(codec_rules, envelope_without_member_leaves_the_pointer_as_it_was)
{
	auto in = words({ 0x5011, 8, 3, 1, 2 });
	rts_msg_rec r;
	// A marker that the decoder must not touch. Type 3 has no member here, so after such a decode
	// the pointer says nothing about the input; check the type before using it.
	r.member.addr = 0x1234;
	ASSERT_EQ(tlv_decode_rts_msg_0(&r, nullptr, in.data(), in.size(), low_arena::alloc_cb, a()), 20);
	EXPECT_EQ(r.rts_msg_type, 3u);
	EXPECT_EQ(r.member.addr, 0x1234u);
	EXPECT_EQ(arena.calls(), 0u);
	// Ends before the type word. The result is 0, and the type becomes IDL_NO_MEMBER where the
	// previous decode had left 3.
	auto shorter = words({ 0x5011, 8 });
	EXPECT_EQ(tlv_decode_rts_msg_0(&r, nullptr, shorter.data(), shorter.size(), nullptr, nullptr), 0);
	EXPECT_EQ(r.rts_msg_type, IDL_NO_MEMBER);
}

TEST_F(codec_rules, envelope_round_trip_in_both_forms)
{
	rts_base_rec base = {};
	base.hdr.version = 98;
	base.hdr.op = 4;
	base.hdr.seq = 77;
	rts_msg_rec msg = { 0, {} };
	// Member records are reached through 32-bit words: keep this one in
	// the low arena.
	rts_base_rec *low = (rts_base_rec *)low_copy(arena, &base, sizeof(base));
	ASSERT_TRUE(msg.member.set(low));
	for (gv_form f : { GV_TLV, GV_IDR }) {
		uint8_t buf[256];
		uint32_t n = codec_encode(&idl_schema_rts_msg, f, &msg, nullptr, buf, sizeof(buf));
		ASSERT_LE(n, sizeof(buf));
		// The first word tells the two forms apart: 0x5011 for TLV, 0x5022 for IDR. Maps go with
		// TLV alone, hence the null map for IDR below.
		EXPECT_EQ(buf[0] | buf[1] << 8, f == GV_TLV ? 0x5011 : 0x5022);
		rts_msg_rec d;
		rts_msg_map dm;
		ASSERT_EQ(codec_decode(&idl_schema_rts_msg, f, &d, f == GV_TLV ? &dm : nullptr, buf, n, &arena),
		    (int32_t)n);
		ASSERT_EQ(d.rts_msg_type, 0u);
		const rts_base_rec *got = (const rts_base_rec *)d.member.get();
		EXPECT_EQ(got->hdr.seq, 77u);
		EXPECT_EQ(got->hdr.op, 4u);
		if (f == GV_TLV) {
			ASSERT_TRUE(dm.member_map);
			EXPECT_TRUE(idl_map_isset(dm.member_map.get(), rts_base_map::has_hdr));
		}
		codec_release(&idl_schema_rts_msg, f, &d, f == GV_TLV ? &dm : nullptr, &arena);
	}
	// What is left is the test's own low copy of the base record.
	EXPECT_EQ(arena.live(), 1u);
}

TEST_F(codec_rules, memory_out_of_reach_of_a_record_word_is_refused)
{
	// An allocator handing back memory above 4 GiB cannot be stored in a
	// record; the decoder treats it as no memory and writes nothing there.
	auto high = [](uint32_t, void *) -> void * { return (void *)(uintptr_t)0x123456780000ull; };
	auto in = words({ 1, 2, 0x4141 });
	t_bytes_rec r;
	// -2 stands for no memory, as against -1 for malformed input.
	EXPECT_EQ(tlv_decode_t_bytes_0(&r, nullptr, in.data(), in.size(), high, nullptr), -2);
	EXPECT_FALSE(r.b.ptr);

	idl_ptr<uint8_t> p;
	// The first address that does not fit in 32 bits. Cut down it would read as null, so set() has
	// to report the failure.
	EXPECT_FALSE(p.set((uint8_t *)(uintptr_t)0x100000000ull));
	EXPECT_EQ(p.addr, 0u);
}

TEST_F(codec_rules, input_longer_than_a_result_can_count_is_refused)
{
	uint8_t b[16] = {};
	t_two32_rec r;
	// 0x80000000 is one more than an int32_t result can hold, and negative results mean errors.
	// The buffer has 16 bytes, so the length must be refused before reading.
	EXPECT_EQ(tlv_decode_t_two32_0(&r, nullptr, b, 0x80000000u), -1);
	EXPECT_EQ(idr_decode_t_two32_0(&r, b, 0x80000000u), -1);
}

TEST_F(codec_rules, hand_written_schema_is_called_through_its_descriptor)
{
	auto in = words({ 1, 12, 1, 3, 0x00434241, 2, 4, 5 });
	t_withext_rec r;
	// The counter is shared with other tests, so the difference is what counts. One decode, two
	// encodes and one release make the four calls expected at the end.
	unsigned before = t_ext_calls;
	ASSERT_EQ(tlv_decode_t_withext_0(&r, nullptr, in.data(), in.size(), low_arena::alloc_cb, a()),
	    (int32_t)in.size());
	EXPECT_EQ(r.e.b.len, 3u);
	EXPECT_EQ(r.x, 5u);
	uint8_t buf[64];
	EXPECT_EQ(tlv_encode_t_withext_0(&r, nullptr, buf, sizeof(buf)), in.size());
	EXPECT_EQ(hex(buf, in.size()), hex(in.data(), in.size()));
	// In IDR the string takes a length word and 4 padded bytes, and x another 4: 12 in all,
	// against 32 in TLV.
	EXPECT_EQ(idr_encode_t_withext_0(&r, buf, sizeof(buf)), 12u);
	tlv_release_t_withext_0(&r, nullptr, low_arena::free_cb, a());
	EXPECT_EQ(arena.live(), 0u);
	EXPECT_GE(t_ext_calls - before, 4u);
}

// A schema that contains itself through a list: the generator refuses
// such schemas, but the decoders must still stop on deep input.
extern const idl_schema self_list;
// The field names self_list as its own element schema, which is why the schema is declared before
// it is defined.
constexpr idl_field self_fields[] = {
	{ 1, IDL_K_LIST, 4, 0, 0, 0, 1, 4, &self_list, 0, 0 },
};
constexpr uint16_t self_byid[] = { 0 };
static void self_mark(void *, void *flag) { *(int *)flag = 1; }
constinit const idl_schema self_list = { "self_list", IDL_S_RECORD, 0, 1, 0, 8, 8, 1,
	self_fields, self_byid, 0, nullptr, 0, 0, 0, self_mark, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
	nullptr, 0 };

// Wraps from the inside out, each level adding an 8-byte header whose length is what it encloses.
// Depth 2 gives the words 1, 8, 1, 0.
std::vector<uint8_t> nest_tlv(unsigned depth)
{
	std::vector<uint8_t> v;
	for (unsigned i = 0; i < depth; i++) {
		std::vector<uint8_t> outer = words({ 1, (uint32_t)v.size() });
		outer.insert(outer.end(), v.begin(), v.end());
		v.swap(outer);
	}
	return v;
}

TEST_F(codec_rules, nesting_deeper_than_the_limit_is_malformed)
{
	uint8_t rec[8], map[8];
	std::vector<uint8_t> ok = nest_tlv(IDL_MAX_DEPTH - 1);
	EXPECT_EQ(idl_tlv_decode(&self_list, rec, map, ok.data(), ok.size(), low_arena::alloc_cb, a()),
	    (int32_t)ok.size());
	idl_tlv_release(&self_list, rec, map, low_arena::free_cb, a());
	// The lengths agree at all 2000 levels, so depth is the only ground for refusing this input.
	std::vector<uint8_t> deep = nest_tlv(2000);
	EXPECT_EQ(idl_tlv_decode(&self_list, rec, map, deep.data(), deep.size(), low_arena::alloc_cb, a()),
	    -1);
	idl_tlv_release(&self_list, rec, map, low_arena::free_cb, a());

	std::vector<uint8_t> idr;
	for (int i = 0; i < 2000; i++) {
		// In IDR a list starts with its count, and the element is again such a list, so a row of
		// ones opens one more level per word.
		auto w = words({ 1 });
		idr.insert(idr.end(), w.begin(), w.end());
	}
	EXPECT_EQ(idl_idr_decode(&self_list, rec, idr.data(), idr.size(), low_arena::alloc_cb, a()), -1);
	idl_idr_release(&self_list, rec, low_arena::free_cb, a());
	// Covers the failed decodes as well: the levels built before the limit was hit are freed by
	// the releases.
	EXPECT_EQ(arena.live(), 0u);
}

TEST_F(codec_rules, network_order_nests_host_order_inside)
{
	t_net_rec r = {};
	// Values with differing bytes make a wrong order visible after the round trip.
	r.a = 0x1234;
	r.b = 0xdeadbeef;
	r.c = 0x0102030405060708ull;
	r.d = 9;
	r.n.index = 77;
	uint8_t buf[128];
	uint32_t n = tlv_encode_t_net_0(&r, nullptr, buf, sizeof(buf));
	ASSERT_EQ(n, 72u);
	// The last 20 of 72 bytes. Id 5 and length 12 are big-endian; the nested id 1, length 4 and
	// value 77 (0x4d) are little-endian.
	EXPECT_EQ(hex(buf + 52, 20), "00000005 0000000c 01000000 04000000 4d000000 ");
	t_net_rec d;
	ASSERT_EQ(tlv_decode_t_net_0(&d, nullptr, buf, n), 72);
	EXPECT_EQ(d.c, r.c);
	EXPECT_EQ(d.n.index, 77u);
}

}  // namespace
