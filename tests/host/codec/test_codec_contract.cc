// The codec contract rule by rule: the bytes each encoder must write, the
// result and record each decoder must leave (refusals included), checked on
// the generated codecs and on the generic ones alike, by callback, without
// one, from a caller's region and with the allocator refusing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "schema/rtsmsg.h"
#include "tests/host/codec/codec_util.h"

namespace codec_contract {

using bytes = std::vector<uint8_t>;

// Little-endian words, the encodings' byte order on this host.
bytes w(std::initializer_list<uint32_t> v)
{
	// Each word becomes four bytes, lowest first: w({ 1, 1, 5 }) is the twelve bytes 01 00 00 00,
	// 01 00 00 00, 05 00 00 00. A value shorter than a word therefore comes with zero padding
	// after it, unless the case cuts the end off with cut().
	bytes out;
	for (uint32_t x : v)
		for (int i = 0; i < 4; i++)
			out.push_back((uint8_t)(x >> (8 * i)));
	return out;
}

bytes operator+(bytes a, const bytes &b)
{
	// The left side is taken by value and the copy grows, so entries such as e10 can be reused in
	// many sums without changing.
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

bytes cut(bytes a, size_t n)
{
	// Used to end an input in the middle of a word, which w() alone can't do. A length above the
	// size would grow the vector with zero bytes instead.
	a.resize(n);
	return a;
}

// Four text bytes as the word that holds them.
constexpr uint32_t txt(const char (&s)[5]) { return (uint8_t)s[0] | (uint8_t)s[1] << 8 | (uint8_t)s[2] << 16 | (uint32_t)(uint8_t)s[3] << 24; }

// Picks what run_decode hands the decoder as its allocator. M_CB cases are run a second time from
// a region; the other two are not, since a region would supply the memory whose absence they test.
enum mem {
	M_CB,      // the low arena's callback
	M_NONE,    // no callback at all
	M_REFUSE,  // a callback that gives nothing
};

using check_fn = std::function<void(const uint8_t *rec, const uint8_t *map)>;

// One decoder input with the outcome all its paths must share. The tests build these as
// aggregates, so the order of the fields is part of how the tables are written.
struct dcase {
	const char *what;
	const idl_schema *s;
	gv_form form;
	bytes in;
	// Whether a map goes to a TLV decoder. It changes how repeated elements are treated as well as
	// what is recorded. The IDR decoders take no map, so IDR cases leave this false.
	bool map;
	mem m;
	// A result of zero or more is the number of input bytes used, which can be less than the
	// input. Refusals are negative: -1 for input that doesn't decode, -2 when memory is needed and
	// not given, -3 for an envelope whose first word belongs to the other encoding.
	int32_t want;
	// Called for refusals too, because the contract also fixes what a failed decoding leaves in
	// the record.
	check_fn check;          // may be empty
	// Compared on the callback paths only. Zero is a real demand, namely that nothing was asked
	// for, so the mark for an unchecked count has to be negative.
	int allocs = -1;         // blocks asked for through the callback (-1: any)
};

// One decode by a path: generated or generic; by the case's callback or,
// for M_CB, from a caller's region as well.
struct dpath {
	// Goes into the trace, so a failing case tells which of the paths broke.
	const char *name;
	bool generic;
	// When set, the case's own callback is replaced by idl_arena_alloc working on a 4096-byte
	// block.
	bool region;
};
constexpr dpath dpaths[] = {
	{ "generated", false, false },
	{ "generic", true, false },
	{ "generated, region", false, true },
	{ "generic, region", true, true },
};

// Refuses any size, so the very first block a decoder asks for fails. Refusals at later blocks are
// covered by the test that calls fail_at.
void *refuse(uint32_t, void *) { return nullptr; }

// Decodes one case by each path that suits it, then checks in order the result, the record left,
// the number of blocks asked for and that the release gives them back. The checks are EXPECTs, so
// a wrong result still lets the later steps run.
void run_decode(const dcase &k)
{
	for (const dpath &p : dpaths) {
		if (p.region && k.m != M_CB)
			continue;
		// A new arena and record for each path, so neither blocks nor stored fields carry over
		// from one decoder to the next.
		low_arena arena;
		any_record r(k.s);
		void *map = k.map ? r.map() : nullptr;
		// M_NONE leaves a null function pointer, which is different from M_REFUSE: a decoder can
		// see the former without calling anything. The argument is passed in both cases, and
		// refuse ignores it.
		idl_alloc_fn a = k.m == M_CB ? low_arena::alloc_cb : k.m == M_REFUSE ? refuse : nullptr;
		void *arg = &arena;
		idl_arena region = {};
		if (p.region) {
			// The region's room is itself a block of the arena, taken before the counters are read
			// below, so it doesn't show up as something the decoder allocated.
			uint8_t *room = (uint8_t *)arena.alloc(4096);
			region = { room, 0, 4096, nullptr, nullptr };
			a = idl_arena_alloc;
			arg = &region;
		}
		// Starting points for the differences taken after the decoding. They must be read after
		// the region's room is taken and before the decoder runs.
		unsigned before = arena.calls(), live = arena.live();
		int32_t got;
		// The two encodings have separate entry points, and only the TLV ones have a place for the
		// map.
		if (k.form == GV_TLV)
			got = p.generic ? idl_tlv_decode_generic(k.s, r.rec(), map, k.in.data(), k.in.size(), a, arg) :
					  idl_tlv_decode(k.s, r.rec(), map, k.in.data(), k.in.size(), a, arg);
		else
			got = p.generic ? idl_idr_decode_generic(k.s, r.rec(), k.in.data(), k.in.size(), a, arg) :
					  idl_idr_decode(k.s, r.rec(), k.in.data(), k.in.size(), a, arg);
		// The trace holds the case, the path and the whole input in hex, enough to repeat a
		// failure by hand without looking the case up in its table.
		std::string what = std::string(k.what) + " (" + p.name + (k.form == GV_TLV ? ", tlv" : ", idr") +
		    (k.map ? ", map" : "") + "): " + hex(k.in.data(), k.in.size());
		SCOPED_TRACE(what);
		EXPECT_EQ(got, k.want);
		// Has to come before the release, since checks follow the record's pointers to strings,
		// lists and members.
		if (k.check)
			k.check((const uint8_t *)r.rec(), (const uint8_t *)map);
		// Parts carved from a region are not arena blocks of their own. Counting callback calls
		// would show nothing for them, and handing them one by one to free_cb would pass it
		// addresses it never gave out.
		if (!p.region) {
			if (k.allocs >= 0) {
				EXPECT_EQ(arena.calls() - before, (unsigned)k.allocs);
			}
			// Failed or not, the release gives back all the decoder took.
			if (k.m == M_CB) {
				// The release is called after failed decodings as well, with the same map the
				// decoder got, because element maps and member maps are blocks hanging from the
				// map and not from the record.
				if (k.form == GV_TLV)
					idl_tlv_release(k.s, r.rec(), map, low_arena::free_cb, &arena);
				else
					idl_idr_release(k.s, r.rec(), low_arena::free_cb, &arena);
				EXPECT_EQ(arena.live(), live);
			}
		}
	}
}

// Views the record's bytes as a given type. Nothing ties R to the schema of the case, so the check
// must name the record type that belongs to its schema.
template <typename R> const R &as(const uint8_t *p) { return *(const R *)p; }

// Looks at raw bytes, so padding between fields counts too, which a comparison field by field
// would miss.
bool all_zero(const void *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (((const uint8_t *)p)[i] != 0)
			return false;
	return true;
}

// A null pointer gives an empty string whatever the length says. Cases that care about the
// difference test ptr and len directly.
std::string str(idl_bytes b) { return b.ptr ? std::string((const char *)b.ptr.get(), b.len) : std::string(); }

// Holds no state; it only puts the tests under one name for gtest's filter.
class CodecContract : public ::testing::Test {};

// TLV decoding of scalars and fixed arrays: the lengths each kind takes,
// what a longer value leaves, and the any-width integers.
TEST_F(CodecContract, TlvScalarLengths)
{
	// A TLV input is a row of elements: a word with the id, a word with the length, then the value
	// padded to four bytes. { 1, 4, 0xabcd1234 } is field 1 with four bytes, and its result is 8 +
	// 4 = 12. A plain integer refuses fewer bytes than it has and takes more; the any-width ones
	// accept the shorter lengths tried here as well.
	const dcase cases[] = {
		{ "u16 sent with length 1", &idl_schema_t_u16, GV_TLV, w({ 1, 1, 5 }), true, M_NONE, -1, nullptr },
		{ "u16 sent with length 4", &idl_schema_t_u16, GV_TLV, w({ 1, 4, 0xabcd1234 }), true, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *m) {
			    // The first two bytes sent are 34 12, so the field gets the low half of 0xabcd1234
			    // and the high half is dropped. The result still counts all four.
			    EXPECT_EQ(as<t_u16_rec>(r).v, 0x1234);
			    EXPECT_TRUE(idl_map_isset(m, t_u16_map::has_v));
		    } },
		{ "u32 sent with 8 bytes", &idl_schema_t_two32, GV_TLV, w({ 1, 8, 5, 6 }), false, M_NONE, 16,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_two32_rec>(r).a, 5u); } },
		{ "u32 sent with 3 bytes", &idl_schema_t_two32, GV_TLV, w({ 1, 3, 5 }), false, M_NONE, -1, nullptr },
		{ "u32 sent with no value", &idl_schema_t_two32, GV_TLV, w({ 2, 0 }), false, M_NONE, -1, nullptr },
		{ "u8 sent with no value", &idl_schema_t_u8, GV_TLV, w({ 1, 0 }), false, M_NONE, -1, nullptr },
		{ "u64 (any) sent with 4 bytes", &idl_schema_t_any, GV_TLV, w({ 2, 4, 0x89abcdef }), true, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *m) {
			    // Four bytes widen to 64 bits with zeros above. The value has its top bit set, so
			    // a widening with sign would give 0xffffffff89abcdef and fail here.
			    EXPECT_EQ((uint64_t)as<t_any_rec>(r).a64, 0x89abcdefull);
			    EXPECT_TRUE(idl_map_isset(m, t_any_map::has_a64));
		    } },
		{ "u64 (any) sent with 3 bytes", &idl_schema_t_any, GV_TLV, w({ 2, 3, 0x00030201 }), true, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *m) {
			    // Three bytes is not a width an integer has. The element is accepted and flagged
			    // as present, yet its bytes 01 02 03 are not stored and the field stays zero.
			    EXPECT_EQ((uint64_t)as<t_any_rec>(r).a64, 0u);
			    EXPECT_TRUE(idl_map_isset(m, t_any_map::has_a64));
		    } },
		{ "u32 (any) sent with 8 bytes", &idl_schema_t_any, GV_TLV, w({ 1, 8, 0x11223344, 0x55667788 }), true,
		    M_NONE, 16, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_any_rec>(r).a32, 0x11223344u); } },
		{ "u32 (any) sent with 2 bytes", &idl_schema_t_any, GV_TLV, w({ 1, 2, 0xffff8001 }), true, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_any_rec>(r).a32, 0x8001u); } },
		{ "u32 (any) sent with 0 bytes", &idl_schema_t_any, GV_TLV, w({ 1, 0 }), true, M_NONE, 8,
		    [](const uint8_t *r, const uint8_t *m) {
			    // No value at all counts as zero and as present, and uses just the eight header
			    // bytes. The plain u32 with no value, a few cases up, is refused instead.
			    EXPECT_EQ(as<t_any_rec>(r).a32, 0u);
			    EXPECT_TRUE(idl_map_isset(m, t_any_map::has_a32));
		    } },
		{ "6-byte array sent with 2", &idl_schema_t_arr6, GV_TLV, w({ 1, 2, 0xbbaa }), false, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *) {
			    // 0xbbaa is sent as aa bb, and the four entries not sent are zero.
			    const uint8_t want[6] = { 0xaa, 0xbb, 0, 0, 0, 0 };
			    EXPECT_EQ(memcmp(as<t_arr6_rec>(r).a, want, 6), 0);
		    } },
		{ "6-byte array sent with 8", &idl_schema_t_arr6, GV_TLV, w({ 1, 8, 0x04030201, 0x08070605 }), false,
		    M_NONE, 16, [](const uint8_t *r, const uint8_t *) {
			    // The last two of the eight bytes are dropped. The result is 8 + 8 = 16, so the
			    // walk goes on after what was sent and not after what the field could hold.
			    const uint8_t want[6] = { 1, 2, 3, 4, 5, 6 };
			    EXPECT_EQ(memcmp(as<t_arr6_rec>(r).a, want, 6), 0);
		    } },
		{ "u32 array takes whole entries", &idl_schema_t_arrays, GV_TLV, w({ 3, 6, 7, 0x0908 }), false, M_NONE,
		    16, [](const uint8_t *r, const uint8_t *) {
			    // Six bytes hold one u32 and half of another. The half, 08 09, must not reach
			    // w[1].
			    EXPECT_EQ(as<t_arrays_rec>(r).w[0], 7u);
			    EXPECT_EQ(as<t_arrays_rec>(r).w[1], 0u);
		    } },
		{ "char array shorter than its size", &idl_schema_t_arrays, GV_TLV, w({ 2, 3, txt("abc\0") }), false,
		    M_NONE, 12, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(memcmp(as<t_arrays_rec>(r).c, "abc\0\0", 5), 0); } },
	};
	// Cases without a callback run on two paths here, the generated and the generic decoder; M_CB
	// cases run on four.
	for (auto &k : cases)
		run_decode(k);
}

// The walk over the elements: where it stops, what it skips, what it
// returns, the map and the ids.
TEST_F(CodecContract, TlvElementWalk)
{
	// A header or value that doesn't fit in what is left ends the walk without an error, and the
	// result is the offset reached. The length 0xfffffffc is there because 8 + 0xfffffffc wraps to
	// 4 in 32 bits and would then seem to fit. With a map, an element whose flag is already set is
	// passed over before its length is judged, which is why { 1, 1, 20 } is harmless as a repeat.
	const dcase cases[] = {
		{ "empty input", &idl_schema_t_two32, GV_TLV, {}, true, M_NONE, 0,
		    [](const uint8_t *r, const uint8_t *m) {
			    // Even with nothing to read the decoder has to clear the whole record and the
			    // whole map, padding included.
			    EXPECT_TRUE(all_zero(r, sizeof(t_two32_rec)));
			    EXPECT_TRUE(all_zero(m, sizeof(t_two32_map)));
		    } },
		{ "fewer than 8 bytes", &idl_schema_t_two32, GV_TLV, cut(w({ 1, 4 }), 7), false, M_NONE, 0,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_TRUE(all_zero(r, sizeof(t_two32_rec))); } },
		{ "unknown ids anywhere are skipped", &idl_schema_t_two32, GV_TLV,
		    w({ 9, 3, txt("abc\0"), 1, 4, 5, 99, 0, 2, 4, 6, 0x7fffffff, 1, 0xff }), true, M_NONE, 56,
		    [](const uint8_t *r, const uint8_t *m) {
			    // The sizes add up to 12 + 12 + 8 + 12 + 12 = 56. An unknown element is stepped
			    // over by its padded length, and one with length 0 takes just its header.
			    EXPECT_EQ(as<t_two32_rec>(r).a, 5u);
			    EXPECT_EQ(as<t_two32_rec>(r).b, 6u);
			    // The bits of a and b, so the three unknown ids left no trace in the map.
			    EXPECT_EQ(as<t_two32_map>(m).flags0, 3u);
		    } },
		{ "last element without its padding", &idl_schema_t_u8, GV_TLV, cut(w({ 1, 1, 0x7f }), 9), false, M_NONE, 9,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_u8_rec>(r).v, 0x7f); } },
		{ "element running past the end", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 5, 2, 8, 6 }), false, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *) {
			    // The second element announces eight bytes with four left. It is not an error: the
			    // result is 12, the offset where that element starts, and b is not filled with the
			    // part that is there.
			    EXPECT_EQ(as<t_two32_rec>(r).a, 5u);
			    EXPECT_EQ(as<t_two32_rec>(r).b, 0u);
		    } },
		{ "length that wraps 32 bits", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 5, 2, 0xfffffffc, 6, 7 }), false,
		    M_NONE, 12, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_two32_rec>(r).b, 0u); } },
		{ "unknown element running past the end", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 5, 77, 9, 0 }), false,
		    M_NONE, 12, nullptr },
		{ "map records the fields read", &idl_schema_t_two32, GV_TLV, w({ 2, 4, 6 }), true, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *m) {
			    // A zero in the record doesn't tell a missing field from one sent as zero; the
			    // map's flag does.
			    EXPECT_EQ(as<t_two32_rec>(r).a, 0u);
			    EXPECT_FALSE(idl_map_isset(m, t_two32_map::has_a));
			    EXPECT_TRUE(idl_map_isset(m, t_two32_map::has_b));
		    } },
		{ "repeated scalar with a map: the first", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 10, 1, 4, 20 }), true,
		    M_NONE, 24, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_two32_rec>(r).a, 10u); } },
		{ "repeated scalar without: the last", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 10, 1, 4, 20 }), false,
		    M_NONE, 24, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_two32_rec>(r).a, 20u); } },
		{ "repeated refused value with a map is skipped", &idl_schema_t_two32, GV_TLV, w({ 1, 4, 10, 1, 1, 20 }),
		    true, M_NONE, 24, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_two32_rec>(r).a, 10u); } },
		{ "ids out of declaration order", &idl_schema_t_ids, GV_TLV, w({ 3, 4, 30, 0, 4, 20, 7, 4, 10 }), true,
		    M_NONE, 36, [](const uint8_t *r, const uint8_t *m) {
			    // Ids 7, 0 and 3 belong to first, second and third in that order. The input has
			    // them as 3, 0, 7, so neither the position in the input nor the size of an id may
			    // decide the field.
			    EXPECT_EQ(as<t_ids_rec>(r).first, 10u);
			    EXPECT_EQ(as<t_ids_rec>(r).second, 20u);
			    EXPECT_EQ(as<t_ids_rec>(r).third, 30u);
			    EXPECT_EQ(as<t_ids_map>(m).flags0, 7u);
		    } },
		// Fields before the failing element stay, the rest are zero.
		{ "failure part-way", &idl_schema_t_all, GV_TLV, w({ 1, 1, 0x11, 3, 2, 0x2233, 5, 1, 9, 6, 4, 7 }), true,
		    M_CB, -1, [](const uint8_t *r, const uint8_t *m) {
			    // Element 5 has one byte where four are needed, so the decoding ends with -1
			    // there. Element 6 is well formed but comes later, and so f must still be zero.
			    const t_all_rec &a = as<t_all_rec>(r);
			    EXPECT_EQ(a.a, 0x11);
			    EXPECT_EQ(a.c, 0x2233);
			    EXPECT_EQ(a.e, 0u);
			    EXPECT_EQ(a.f, 0);
			    // Checks from g to the end of the record as raw bytes, so the test doesn't need to
			    // name the fields that were never reached.
			    EXPECT_TRUE(all_zero(&a.g, sizeof(a) - offsetof(t_all_rec, g)));
			    EXPECT_TRUE(idl_map_isset(m, t_all_map::has_c));
			    // The flag of a refused field stays clear, so after a failure the map still lists
			    // just the fields that were stored.
			    EXPECT_FALSE(idl_map_isset(m, t_all_map::has_e));
		    } },
	};
	for (auto &k : cases)
		run_decode(k);
}

// Variable parts in TLV: byte strings, variable arrays and optional bytes,
// what each allocates and when it refuses.
TEST_F(CodecContract, TlvVariableParts)
{
	// Builds a check that compares the byte string with s. The pointer is what gets captured,
	// which works because the callers pass literals.
	auto str_is = [](const char *s) {
		return [s](const uint8_t *r, const uint8_t *) { EXPECT_EQ(str(as<t_bytes_rec>(r).b), s); };
	};
	// Memory is asked for only when there is something to store, so empty values decode without a
	// callback. Without a map a repeated string or optional byte is refused once the first holds a
	// pointer, since storing the second would lose the first block; with a map the repeat is
	// skipped and the first value stays.
	const dcase cases[] = {
		{ "empty byte string", &idl_schema_t_bytes, GV_TLV, w({ 1, 0 }), false, M_CB, 8,
		    [](const uint8_t *r, const uint8_t *) {
			    // Length zero leaves a null pointer and not a pointer to an empty block, so there
			    // is nothing to release, and the case demands zero allocations.
			    EXPECT_FALSE(as<t_bytes_rec>(r).b.ptr);
			    EXPECT_EQ(as<t_bytes_rec>(r).b.len, 0u);
		    },
		    0 },
		{ "empty byte string, no callback", &idl_schema_t_bytes, GV_TLV, w({ 1, 0 }), false, M_NONE, 8, nullptr },
		{ "byte string", &idl_schema_t_bytes, GV_TLV, w({ 1, 5, txt("abcd"), 'e' }), true, M_CB, 16, str_is("abcde"), 1 },
		{ "byte string, no callback", &idl_schema_t_bytes, GV_TLV, w({ 1, 3, txt("abc\0") }), false, M_NONE, -2,
		    nullptr },
		{ "byte string, allocation refused", &idl_schema_t_bytes, GV_TLV, w({ 1, 3, txt("abc\0") }), false,
		    M_REFUSE, -2, nullptr },
		{ "byte string repeated with a map", &idl_schema_t_bytes, GV_TLV, w({ 1, 1, 'a', 1, 1, 'b' }), true, M_CB, 24,
		    str_is("a"), 1 },
		{ "byte string repeated without", &idl_schema_t_bytes, GV_TLV, w({ 1, 1, 'a', 1, 1, 'b' }), false, M_CB, -1,
		    str_is("a") },
		// An empty one holds no pointer: a later one is not a repeat.
		{ "empty byte string, then one", &idl_schema_t_bytes, GV_TLV, w({ 1, 0, 1, 1, 'b' }), false, M_CB, 20,
		    str_is("b") },
		{ "u32 array drops a partial entry", &idl_schema_t_vec, GV_TLV, w({ 1, 6, 7, 0x0908 }), false, M_CB, 16,
		    [](const uint8_t *r, const uint8_t *) {
			    // An ASSERT here leaves the check only, not the test. It is needed before the
			    // pointer is followed: with a count of 0 there would be no entry to read.
			    ASSERT_EQ(as<t_vec_rec>(r).v.count, 1u);
			    EXPECT_EQ(as<t_vec_rec>(r).v.ptr.get()[0], 7u);
		    },
		    1 },
		{ "u32 array of under 4 bytes", &idl_schema_t_vec, GV_TLV, w({ 1, 3, 7 }), false, M_CB, 12,
		    [](const uint8_t *r, const uint8_t *) {
			    // Three bytes make no whole entry, so this ends like an empty array: no block, a
			    // null pointer, and 8 + 4 = 12 bytes used.
			    EXPECT_EQ(as<t_vec_rec>(r).v.count, 0u);
			    EXPECT_FALSE(as<t_vec_rec>(r).v.ptr);
		    },
		    0 },
		{ "u32 array of under 4 bytes, no callback", &idl_schema_t_vec, GV_TLV, w({ 1, 3, 7 }), false, M_NONE, 12,
		    nullptr },
		{ "optional byte", &idl_schema_t_opt, GV_TLV, w({ 1, 1, 0x42, 2, 4, 9 }), false, M_CB, 24,
		    [](const uint8_t *r, const uint8_t *) {
			    // The optional byte is a pointer that is null when the byte was not sent, so it
			    // must be tested before it is read.
			    ASSERT_TRUE(as<t_opt_rec>(r).o);
			    EXPECT_EQ(*as<t_opt_rec>(r).o.get(), 0x42);
			    EXPECT_EQ(as<t_opt_rec>(r).x, 9u);
		    },
		    1 },
		{ "optional byte absent", &idl_schema_t_opt, GV_TLV, w({ 2, 4, 9 }), false, M_NONE, 12,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_FALSE(as<t_opt_rec>(r).o); } },
		{ "optional byte with no value", &idl_schema_t_opt, GV_TLV, w({ 1, 0, 2, 4, 9 }), false, M_CB, -1,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_opt_rec>(r).x, 0u); } },
		{ "optional byte repeated without a map", &idl_schema_t_opt, GV_TLV, w({ 1, 1, 1, 1, 1, 2 }), false, M_CB, -1,
		    nullptr },
		{ "optional byte repeated with one", &idl_schema_t_opt, GV_TLV, w({ 1, 1, 1, 1, 1, 2 }), true, M_CB, 24,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(*as<t_opt_rec>(r).o.get(), 1); } },
		{ "optional byte, no callback", &idl_schema_t_opt, GV_TLV, w({ 1, 1, 1 }), false, M_NONE, -2, nullptr },
		{ "optional byte, allocation refused", &idl_schema_t_opt, GV_TLV, w({ 1, 1, 1 }), false, M_REFUSE, -2,
		    nullptr },
	};
	for (auto &k : cases)
		run_decode(k);
}

// Nested records, fixed arrays of records and lists in TLV.
TEST_F(CodecContract, TlvNestedArraysAndLists)
{
	// Builds a check for a list's entries and the field after it. The expected values are captured
	// by copy, since the returned function lives on after this call and its arguments are gone.
	auto list_is = [](std::vector<uint32_t> want, uint32_t x) {
		return [want, x](const uint8_t *r, const uint8_t *m) {
			const t_list_rec &l = as<t_list_rec>(r);
			// Comes before the loop so that a short list can't be read past its end.
			ASSERT_EQ(l.l.count, want.size());
			for (size_t i = 0; i < want.size(); i++)
				EXPECT_EQ(l.l.ptr.get()[i].index, want[i]) << i;
			EXPECT_EQ(l.x, x);
			// Element maps exist only when a map was given and the list has entries. They are a
			// second array, parallel to the entries: entry i is described by map i.
			if (m != nullptr && !want.empty()) {
				ASSERT_TRUE(as<t_list_map>(m).l);
				for (size_t i = 0; i < want.size(); i++)
					EXPECT_TRUE(idl_map_isset(&as<t_list_map>(m).l.get()[i], idx_map::has_index));
			}
		};
	};
	// Builds a check for the three entries of the fixed array. An entry that was not sent is
	// expected as 0.
	auto recs_are = [](uint32_t a, uint32_t b, uint32_t c) {
		return [a, b, c](const uint8_t *r, const uint8_t *) {
			const t_arrays_rec &x = as<t_arrays_rec>(r);
			EXPECT_EQ(x.recs[0].index, a);
			EXPECT_EQ(x.recs[1].index, b);
			EXPECT_EQ(x.recs[2].index, c);
		};
	};
	// Each is one list or array entry of 20 bytes: id 1 and length 12 outside, and inside it the
	// element { 1, 4, value }. A run of three is therefore 60 bytes, and with one more u32 element
	// the total is 72.
	bytes e10 = w({ 1, 12, 1, 4, 10 }), e11 = w({ 1, 12, 1, 4, 11 }), e12 = w({ 1, 12, 1, 4, 12 }),
	      e13 = w({ 1, 12, 1, 4, 13 });
	// A nested value must be used up to its last byte, while the outermost input may end early.
	// Neighbouring elements with the list's id form one run. A second run later in the input is
	// refused for a list without a map and skipped with one; a fixed array without a map starts
	// again at entry 0, giving 13, 11, 12.
	const dcase cases[] = {
		{ "nested record", &idl_schema_t_all, GV_TLV, w({ 17, 12, 2, 4, 9 }), true, M_CB, 20,
		    [](const uint8_t *r, const uint8_t *m) {
			    // The map of a nested record is embedded in the outer map. The outer flag tells
			    // that q was sent, the inner flags which of its fields were.
			    EXPECT_EQ(as<t_all_rec>(r).q.tv_usec, 9u);
			    EXPECT_TRUE(idl_map_isset(m, t_all_map::has_q));
			    EXPECT_TRUE(idl_map_isset(&as<t_all_map>(m).q, timeval_map::has_tv_usec));
			    EXPECT_FALSE(idl_map_isset(&as<t_all_map>(m).q, timeval_map::has_tv_sec));
		    } },
		{ "nested value with a byte left over", &idl_schema_t_all, GV_TLV, w({ 17, 13, 1, 4, 5, 0 }), false, M_CB,
		    -1, nullptr },
		{ "nested value cut inside its element", &idl_schema_t_all, GV_TLV, w({ 17, 10, 1, 4, 5 }), false, M_CB, -1,
		    nullptr },
		{ "nested record owning nothing, repeated", &idl_schema_t_all, GV_TLV,
		    w({ 17, 24, 1, 4, 5, 2, 4, 6, 17, 12, 2, 4, 9 }), false, M_CB, 52,
		    [](const uint8_t *r, const uint8_t *) {
			    // The first value set both fields and the second only tv_usec. That tv_sec is 0
			    // again shows the nested record is cleared before each decoding and not merged.
			    // Both are used: 8 + 24 + 8 + 12 = 52.
			    EXPECT_EQ(as<t_all_rec>(r).q.tv_sec, 0u);
			    EXPECT_EQ(as<t_all_rec>(r).q.tv_usec, 9u);
		    } },
		{ "nested record owning memory, repeated", &idl_schema_t_all, GV_TLV,
		    w({ 21, 24, 0, 12, 3, 1, 1, 'x', 21, 24, 0, 12, 3, 1, 1, 'y' }), false, M_CB, -1, nullptr },
		{ "nested record owning memory, repeated with a map", &idl_schema_t_all, GV_TLV,
		    w({ 21, 24, 0, 12, 3, 1, 1, 'x', 21, 24, 0, 12, 3, 1, 1, 'y' }), true, M_CB, 64,
		    [](const uint8_t *r, const uint8_t *) {
			    // With a map the first value wins. The second is stepped over without allocating,
			    // but its bytes count in the 64.
			    EXPECT_EQ(str(as<t_all_rec>(r).u.u.t_bytes->b), "x");
		    } },
		{ "fixed array of records, a run", &idl_schema_t_arrays, GV_TLV, e10 + e11, true, M_NONE, 40,
		    recs_are(10, 11, 0) },
		{ "fixed array of records, a run longer than the array", &idl_schema_t_arrays, GV_TLV,
		    e10 + e11 + e12 + e13 + w({ 3, 4, 5 }), false, M_NONE, 92,
		    [](const uint8_t *r, const uint8_t *) {
			    // The fourth entry has no place in an array of three. It is dropped but still
			    // counted, 4 x 20 + 12 = 92, and the walk goes on to the element behind it. A
			    // dropped entry must still lie within the input, as a later case shows.
			    EXPECT_EQ(as<t_arrays_rec>(r).recs[2].index, 12u);
			    EXPECT_EQ(as<t_arrays_rec>(r).w[0], 5u);
		    } },
		{ "fixed array of records, a later run without a map", &idl_schema_t_arrays, GV_TLV,
		    e10 + e11 + e12 + w({ 3, 4, 5 }) + e13, false, M_NONE, 92, recs_are(13, 11, 12) },
		{ "fixed array of records, a later run with one", &idl_schema_t_arrays, GV_TLV,
		    e10 + e11 + e12 + w({ 3, 4, 5 }) + e13, true, M_NONE, 92, recs_are(10, 11, 12) },
		{ "fixed array of records, an entry running past the end", &idl_schema_t_arrays, GV_TLV,
		    e10 + w({ 1, 12, 1, 4 }), false, M_NONE, -1, nullptr },
		{ "fixed array of records, an ignored entry running past the end", &idl_schema_t_arrays, GV_TLV,
		    e10 + e11 + e12 + w({ 1, 12, 1, 4 }), false, M_NONE, -1, recs_are(10, 11, 12) },
		{ "fixed array of records, an entry not consumed exactly", &idl_schema_t_arrays, GV_TLV,
		    e10 + w({ 1, 13, 1, 4, 11, 0 }), false, M_NONE, -1, nullptr },
		{ "list of three", &idl_schema_t_list, GV_TLV, e10 + e11 + e12 + w({ 2, 4, 7 }), true, M_CB, 72,
		    list_is({ 10, 11, 12 }, 7), 2 },
		{ "list of three, no map", &idl_schema_t_list, GV_TLV, e10 + e11 + e12 + w({ 2, 4, 7 }), false, M_CB, 72,
		    list_is({ 10, 11, 12 }, 7), 1 },
		{ "list, no callback", &idl_schema_t_list, GV_TLV, e10 + w({ 2, 4, 7 }), false, M_NONE, -2, nullptr },
		{ "list, allocation refused", &idl_schema_t_list, GV_TLV, e10, true, M_REFUSE, -2, nullptr },
		{ "list run broken, no map", &idl_schema_t_list, GV_TLV, e10 + e11 + w({ 2, 4, 7 }) + e12, false, M_CB, -1,
		    nullptr },
		{ "list run broken, with a map", &idl_schema_t_list, GV_TLV, e10 + e11 + w({ 2, 4, 7 }) + e12, true, M_CB,
		    72, list_is({ 10, 11 }, 7) },
		{ "list entry running past the end", &idl_schema_t_list, GV_TLV, e10 + w({ 1, 12, 1, 4 }), false, M_CB, -1,
		    nullptr },
		{ "list, its third entry running past the end", &idl_schema_t_list, GV_TLV, e10 + e11 + w({ 1, 12, 1, 4 }),
		    true, M_CB, -1, nullptr },
		{ "list, an entry with an element its record does not know", &idl_schema_t_list, GV_TLV,
		    e10 + w({ 1, 20, 1, 4, 11, 9, 0 }) + e12, true, M_CB, 68, list_is({ 10, 11, 12 }, 0) },
		{ "list, an entry with its field repeated", &idl_schema_t_list, GV_TLV,
		    e10 + w({ 1, 24, 1, 4, 11, 1, 4, 99 }) + e12, false, M_CB, 72, list_is({ 10, 99, 12 }, 0) },
		{ "list entry not consumed exactly", &idl_schema_t_list, GV_TLV, e10 + w({ 1, 13, 1, 4, 11, 0 }), true, M_CB,
		    -1, nullptr },
		{ "list of pointers", &idl_schema_t_ptrlist, GV_TLV,
		    w({ 1, 12, 1, 1, 'x', 1, 16, 1, 5, txt("abcd"), 'e' }), true, M_CB, 44,
		    [](const uint8_t *r, const uint8_t *) {
			    // Here the array holds pointers and each entry is a block of its own with its own
			    // string. The sizes are 8 + 12 and 8 + 16, together 44.
			    const t_ptrlist_rec &p = as<t_ptrlist_rec>(r);
			    ASSERT_EQ(p.l.count, 2u);
			    EXPECT_EQ(str(p.l.ptr.get()[0]->b), "x");
			    EXPECT_EQ(str(p.l.ptr.get()[1]->b), "abcde");
		    } },
		{ "list of pointers, the second entry refused", &idl_schema_t_ptrlist, GV_TLV,
		    w({ 1, 12, 1, 1, 'x', 1, 8, 1, 5 }), false, M_CB, -1, nullptr },
	};
	for (auto &k : cases)
		run_decode(k);
}

// Unions in TLV: the head, members in place and by pointer, selectors
// naming nothing, envelopes.
TEST_F(CodecContract, TlvUnions)
{
	// Builds a check of the selector alone, for cases where no member is expected to be read.
	auto sel_is = [](uint32_t s) {
		return [s](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_union_rec>(r).sel, s); };
	};
	// A union starts with a head of three words: a first word, the member's length and the
	// selector. 12 + 0xFFFFFFF4 is exactly 2^32 and is refused with -1, while 12 + 0xFFFFFFF3
	// still fits in 32 bits and is merely longer than the input, result 0. Only envelopes have
	// their first word checked, and only after the input is known to hold a head.
	const dcase cases[] = {
		{ "member in place", &idl_schema_t_union, GV_TLV, w({ 0, 12, 1, 1, 4, 5 }), true, M_NONE, 24,
		    [](const uint8_t *r, const uint8_t *m) {
			    // The head says twelve bytes for member 1, and those are the element { 1, 4, 5 }.
			    // The result is 12 + 12 = 24.
			    EXPECT_EQ(as<t_union_rec>(r).sel, 1u);
			    EXPECT_EQ(as<t_union_rec>(r).u.idx.index, 5u);
			    // For a member stored in place, its map lies at the start of the union's map, so
			    // the same address is read as an idx_map.
			    EXPECT_TRUE(idl_map_isset(m, idx_map::has_index));
		    } },
		{ "any first word outside an envelope", &idl_schema_t_union, GV_TLV, w({ 0x5011, 12, 1, 1, 4, 5 }), false,
		    M_NONE, 24, sel_is(1) },
		{ "selector naming no member", &idl_schema_t_union, GV_TLV, w({ 0, 4, 77, 0xdeadbeef }), false, M_NONE, 16,
		    sel_is(77), 0 },
		{ "shorter than the head", &idl_schema_t_union, GV_TLV, w({ 0, 0 }), false, M_NONE, 0,
		    sel_is(IDL_NO_MEMBER) },
		{ "member longer than the input", &idl_schema_t_union, GV_TLV, w({ 0, 16, 1, 1, 4, 5 }), false, M_NONE, 0,
		    sel_is(IDL_NO_MEMBER) },
		{ "member length 0xFFFFFFF4", &idl_schema_t_union, GV_TLV, w({ 0, 0xfffffff4, 1, 1, 4, 5 }), false, M_NONE,
		    -1, sel_is(IDL_NO_MEMBER) },
		{ "member length 0xFFFFFFFF", &idl_schema_t_union, GV_TLV, w({ 0, 0xffffffff, 1 }), false, M_NONE, -1,
		    nullptr },
		{ "member length 0xFFFFFFF3", &idl_schema_t_union, GV_TLV, w({ 0, 0xfffffff3, 1 }), false, M_NONE, 0,
		    nullptr },
		{ "member not consumed exactly", &idl_schema_t_union, GV_TLV, w({ 0, 13, 1, 1, 4, 5, 0 }), false, M_NONE,
		    -1, nullptr },
		{ "member by pointer", &idl_schema_t_union, GV_TLV, w({ 0, 12, 3, 1, 3, txt("abc\0") }), true, M_CB, 24,
		    [](const uint8_t *r, const uint8_t *m) {
			    // Three blocks: the member's record, its map and the three bytes of its string.
			    // Without a map the next case expects two.
			    EXPECT_EQ(as<t_union_rec>(r).sel, 3u);
			    ASSERT_TRUE(as<t_union_rec>(r).u.t_bytes);
			    EXPECT_EQ(str(as<t_union_rec>(r).u.t_bytes->b), "abc");
			    // The map of a member by pointer is itself behind a pointer, because the union's
			    // map has no room set aside for it. The pointer is tested before the flag is read
			    // through it.
			    ASSERT_TRUE(as<t_union_map>(m).u.member_map);
			    EXPECT_TRUE(idl_map_isset(as<t_union_map>(m).u.member_map.get(), t_bytes_map::has_b));
		    },
		    3 },
		{ "member by pointer, no map", &idl_schema_t_union, GV_TLV, w({ 0, 12, 3, 1, 3, txt("abc\0") }), false,
		    M_CB, 24, nullptr, 2 },
		{ "member by pointer, no callback", &idl_schema_t_union, GV_TLV, w({ 0, 0, 3 }), false, M_NONE, -2,
		    [](const uint8_t *r, const uint8_t *) {
			    // The selector is stored before the memory is asked for, so a failed decoding can
			    // name a member whose pointer is null. Code that reads such a record has to test
			    // the pointer and not trust the selector alone.
			    EXPECT_EQ(as<t_union_rec>(r).sel, 3u);
			    EXPECT_FALSE(as<t_union_rec>(r).u.t_bytes);
		    } },
		{ "member by pointer, allocation refused", &idl_schema_t_union, GV_TLV, w({ 0, 0, 3 }), true, M_REFUSE, -2,
		    [](const uint8_t *r, const uint8_t *m) {
			    // Neither pointer may hold anything after the refusal, or the release would hand
			    // back a block that was never given.
			    EXPECT_FALSE(as<t_union_rec>(r).u.t_bytes);
			    EXPECT_FALSE(as<t_union_map>(m).u.member_map);
		    } },
		{ "union field cut short", &idl_schema_t_withunion, GV_TLV, w({ 1, 4, 7, 2, 8, 0, 100 }), false, M_NONE, -1,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_withunion_rec>(r).a, 7u); } },
		{ "union field with no value", &idl_schema_t_withunion, GV_TLV, w({ 2, 0, 3, 4, 9 }), false, M_NONE, 20,
		    [](const uint8_t *r, const uint8_t *) {
			    // An empty value is too short for a union's head, but in a field this isn't a
			    // refusal: the union is marked as having no member and the next field is read, 8 +
			    // 12 = 20.
			    EXPECT_EQ(as<t_withunion_rec>(r).u.sel, IDL_NO_MEMBER);
			    EXPECT_EQ(as<t_withunion_rec>(r).b, 9u);
		    } },
		{ "union field longer than its union", &idl_schema_t_withunion, GV_TLV, w({ 2, 16, 0, 0, 77, 0 }), false,
		    M_NONE, -1, nullptr },
		{ "envelope with the other form's magic", &idl_schema_rts_msg, GV_TLV, w({ 0x5022, 0, 1 }), false, M_CB, -3,
		    nullptr },
		{ "envelope shorter than its head", &idl_schema_rts_msg, GV_TLV, w({ 0x5022, 0 }), false, M_CB, 0,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<rts_msg_rec>(r).rts_msg_type, IDL_NO_MEMBER); } },
		{ "envelope of no member", &idl_schema_rts_msg, GV_TLV, w({ 0x5011, 4, 0x7ffffff0, 1 }), true, M_CB, 16,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<rts_msg_rec>(r).rts_msg_type, 0x7ffffff0u); }, 0 },
	};
	for (auto &k : cases)
		run_decode(k);
}

// IDR decoding: alignment, lengths, variable parts, lists and unions.
TEST_F(CodecContract, IdrDecoding)
{
	// An IDR image has no ids and no field lengths: values follow in declaration order, each at
	// its alignment, and the end is padded to four bytes. Variable parts start with a count. As
	// nothing can be left out, input that ends early is refused, even if only the final padding is
	// missing. Counts are judged against the input before memory is taken, which the cases
	// expecting no allocations check.
	const dcase cases[] = {
		{ "one u16 from 2 bytes", &idl_schema_t_u16, GV_IDR, cut(w({ 0x1234 }), 2), false, M_NONE, -1, nullptr },
		{ "one u16 from 4 bytes", &idl_schema_t_u16, GV_IDR, w({ 0xffff1234 }), false, M_NONE, 4,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_u16_rec>(r).v, 0x1234); } },
		{ "empty input", &idl_schema_t_u8, GV_IDR, {}, false, M_NONE, -1, nullptr },
		{ "two u32 from 7 bytes", &idl_schema_t_two32, GV_IDR, cut(w({ 5, 6 }), 7), false, M_NONE, -1,
		    [](const uint8_t *r, const uint8_t *) {
			    // The first word was whole and stays. Of the second only three bytes were there,
			    // and none of them may show in b.
			    EXPECT_EQ(as<t_two32_rec>(r).a, 5u);
			    EXPECT_EQ(as<t_two32_rec>(r).b, 0u);
		    } },
		{ "trailing bytes", &idl_schema_t_two32, GV_IDR, w({ 5, 6, 7 }), false, M_NONE, 8, nullptr },
		{ "u32 and u64 (any width) at their own widths", &idl_schema_t_any, GV_IDR, w({ 5, 0x55667788, 0x11223344 }),
		    false, M_NONE, 12, [](const uint8_t *r, const uint8_t *) {
			    // The u64 starts at offset 4, straight after the u32. Aligning it to 8 would put a
			    // gap there and make the image 16 bytes and not 12.
			    EXPECT_EQ(as<t_any_rec>(r).a32, 5u);
			    EXPECT_EQ((uint64_t)as<t_any_rec>(r).a64, 0x1122334455667788ull);
		    } },
		{ "a u64 on a 4-byte boundary, cut", &idl_schema_t_any, GV_IDR, w({ 5, 1 }), false, M_NONE, -1, nullptr },
		{ "empty byte string", &idl_schema_t_bytes, GV_IDR, w({ 0 }), false, M_CB, 4,
		    [](const uint8_t *r, const uint8_t *) {
			    // The count word is the whole encoding here, so four bytes are used and nothing is
			    // allocated.
			    EXPECT_FALSE(as<t_bytes_rec>(r).b.ptr);
			    EXPECT_EQ(as<t_bytes_rec>(r).b.len, 0u);
		    },
		    0 },
		{ "empty byte string, no callback", &idl_schema_t_bytes, GV_IDR, w({ 0 }), false, M_NONE, 4, nullptr },
		{ "byte string of 5", &idl_schema_t_bytes, GV_IDR, w({ 5, txt("abcd"), 'e' }), false, M_CB, 12,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(str(as<t_bytes_rec>(r).b), "abcde"); }, 1 },
		{ "byte string of 5 from 9 bytes", &idl_schema_t_bytes, GV_IDR, cut(w({ 5, txt("abcd"), 'e' }), 9), false,
		    M_CB, -1, nullptr },
		{ "byte string of 5 from 10 bytes", &idl_schema_t_bytes, GV_IDR, cut(w({ 5, txt("abcd"), 'e' }), 10), false,
		    M_CB, -1, nullptr },
		{ "byte string of 5 from 11 bytes", &idl_schema_t_bytes, GV_IDR, cut(w({ 5, txt("abcd"), 'e' }), 11), false,
		    M_CB, -1, nullptr },
		{ "byte string cut in its bytes", &idl_schema_t_bytes, GV_IDR, cut(w({ 5, txt("abcd") }), 8), false, M_CB,
		    -1, [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_bytes_rec>(r).b.len, 5u); }, 0 },
		{ "byte string, no callback", &idl_schema_t_bytes, GV_IDR, w({ 5, txt("abcd"), 'e' }), false, M_NONE, -2,
		    nullptr },
		// The callback is asked for before the bytes are looked for.
		{ "byte string, no callback and no bytes", &idl_schema_t_bytes, GV_IDR, w({ 5 }), false, M_NONE, -2,
		    nullptr },
		{ "byte string, allocation refused", &idl_schema_t_bytes, GV_IDR, w({ 5, txt("abcd"), 'e' }), false,
		    M_REFUSE, -2, nullptr },
		{ "a u8 straight after a byte string", &idl_schema_t_bytes_u8, GV_IDR, w({ 5, txt("abcd"), 0x0900 | 'e' }),
		    false, M_CB, 12, [](const uint8_t *r, const uint8_t *) {
			    // The string's bytes are at offsets 4 to 8, and the u8 needs no alignment, so it
			    // sits at offset 9. 0x0900 | 'e' is that word: 'e' in its first byte, 9 in its
			    // second. Ten bytes hold both values, but the next case shows that the padding up
			    // to 12 is required too.
			    EXPECT_EQ(str(as<t_bytes_u8_rec>(r).b), "abcde");
			    EXPECT_EQ(as<t_bytes_u8_rec>(r).v, 0x09);
		    } },
		{ "a u8 straight after a byte string, from 10 bytes", &idl_schema_t_bytes_u8, GV_IDR,
		    cut(w({ 5, txt("abcd"), 0x0900 | 'e' }), 10), false, M_CB, -1, nullptr },
		{ "u32 array", &idl_schema_t_vec, GV_IDR, w({ 2, 7, 8 }), false, M_CB, 12,
		    [](const uint8_t *r, const uint8_t *) {
			    // The count is in entries, not bytes. The case with 0x40000001 entries depends on
			    // this: times four it is 2^32 + 4, which wraps to 4 in 32 bits, and four bytes are
			    // just what that input has left.
			    ASSERT_EQ(as<t_vec_rec>(r).v.count, 2u);
			    EXPECT_EQ(as<t_vec_rec>(r).v.ptr.get()[1], 8u);
		    } },
		{ "u32 array cut short", &idl_schema_t_vec, GV_IDR, w({ 2, 7 }), false, M_CB, -1, nullptr },
		{ "u32 array whose bytes would pass 4 GiB", &idl_schema_t_vec, GV_IDR, w({ 0x40000001, 7 }), false, M_CB, -1,
		    nullptr, 0 },
		{ "optional byte", &idl_schema_t_opt, GV_IDR, w({ 0xeeeeee42, 9 }), false, M_CB, 8,
		    [](const uint8_t *r, const uint8_t *) {
			    // The byte is always in the image, with three bytes of padding before x. Those are
			    // ee here and are ignored.
			    ASSERT_TRUE(as<t_opt_rec>(r).o);
			    EXPECT_EQ(*as<t_opt_rec>(r).o.get(), 0x42);
			    EXPECT_EQ(as<t_opt_rec>(r).x, 9u);
		    },
		    1 },
		{ "optional byte the sender had not", &idl_schema_t_opt, GV_IDR, w({ 0, 9 }), false, M_CB, 8,
		    [](const uint8_t *r, const uint8_t *) {
			    // An image can't tell a byte that was absent from one that was zero, so the
			    // decoder always gives the field a block. This is why an absent byte still needs a
			    // callback, unlike in TLV.
			    ASSERT_TRUE(as<t_opt_rec>(r).o);
			    EXPECT_EQ(*as<t_opt_rec>(r).o.get(), 0);
		    },
		    1 },
		{ "optional byte, no callback", &idl_schema_t_opt, GV_IDR, w({ 0, 9 }), false, M_NONE, -2, nullptr },
		{ "optional byte, allocation refused", &idl_schema_t_opt, GV_IDR, w({ 0, 9 }), false, M_REFUSE, -2, nullptr },
		{ "list of none", &idl_schema_t_list, GV_IDR, w({ 0, 7 }), false, M_NONE, 8,
		    [](const uint8_t *r, const uint8_t *) {
			    // A count of zero needs no memory, so the case passes without a callback and x is
			    // read right after the count word.
			    EXPECT_FALSE(as<t_list_rec>(r).l.ptr);
			    EXPECT_EQ(as<t_list_rec>(r).l.count, 0u);
			    EXPECT_EQ(as<t_list_rec>(r).x, 7u);
		    } },
		{ "list of two", &idl_schema_t_list, GV_IDR, w({ 2, 10, 11, 7 }), false, M_CB, 16,
		    [](const uint8_t *r, const uint8_t *) {
			    // Entries follow the count without headers of their own: 4 + 2 x 4 + 4 = 16 bytes.
			    // One block holds both, as IDR has no element maps.
			    const t_list_rec &l = as<t_list_rec>(r);
			    ASSERT_EQ(l.l.count, 2u);
			    EXPECT_EQ(l.l.ptr.get()[0].index, 10u);
			    EXPECT_EQ(l.l.ptr.get()[1].index, 11u);
			    EXPECT_EQ(l.x, 7u);
		    },
		    1 },
		{ "list, no callback", &idl_schema_t_list, GV_IDR, w({ 2, 10, 11, 7 }), false, M_NONE, -2,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_list_rec>(r).l.count, 2u); } },
		{ "list count of 0x40000000", &idl_schema_t_list, GV_IDR, w({ 0x40000000, 1, 2 }), false, M_CB, -1, nullptr,
		    0 },
		{ "list count above what the input holds", &idl_schema_t_list, GV_IDR, w({ 3, 10, 11 }), false, M_CB, -1,
		    nullptr, 0 },
		{ "list without what follows it", &idl_schema_t_list, GV_IDR, w({ 2, 10, 11 }), false, M_CB, -1,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_list_rec>(r).l.ptr.get()[1].index, 11u); } },
		{ "list of two 24-byte entries with one there", &idl_schema_t_nestlist, GV_IDR,
		    w({ 2, 1, 2, 0x1234, 3, 4, 5, 6, 7 }), false, M_CB, -1, nullptr },
		{ "list of pointers", &idl_schema_t_ptrlist, GV_IDR, w({ 2, 1, 'x', 5, txt("abcd"), 'e' }), false, M_CB, 24,
		    [](const uint8_t *r, const uint8_t *) {
			    // Five blocks: the array of pointers, two entries and two strings. In the image
			    // the entries are 4 + 4 and 4 + 8 bytes after the count, so 24 in all.
			    const t_ptrlist_rec &p = as<t_ptrlist_rec>(r);
			    ASSERT_EQ(p.l.count, 2u);
			    EXPECT_EQ(str(p.l.ptr.get()[0]->b), "x");
			    EXPECT_EQ(str(p.l.ptr.get()[1]->b), "abcde");
		    },
		    5 },
		{ "list of pointers, the second entry cut", &idl_schema_t_ptrlist, GV_IDR, w({ 2, 1, 'x', 5, 0 }), false,
		    M_CB, -1, nullptr },
		{ "union member in place", &idl_schema_t_union, GV_IDR, w({ 0, 4, 1, 5 }), false, M_NONE, 16,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_union_rec>(r).u.idx.index, 5u); } },
		{ "union member not consumed exactly", &idl_schema_t_union, GV_IDR, w({ 0, 8, 1, 5, 6 }), false, M_NONE, -1,
		    nullptr },
		{ "union member shorter than its image", &idl_schema_t_union, GV_IDR, w({ 0, 4, 2, 5 }), false, M_NONE, -1,
		    nullptr },
		{ "union selector naming no member", &idl_schema_t_union, GV_IDR, w({ 9, 4, 77, 5 }), false, M_NONE, 16,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_union_rec>(r).sel, 77u); } },
		{ "union member length 0xFFFFFFF4", &idl_schema_t_union, GV_IDR, w({ 0, 0xfffffff4, 1, 5 }), false, M_NONE,
		    -1, nullptr },
		{ "union member longer than the input", &idl_schema_t_union, GV_IDR, w({ 0, 8, 1, 5 }), false, M_NONE, 0,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(as<t_union_rec>(r).sel, IDL_NO_MEMBER); } },
		{ "union member by pointer", &idl_schema_t_union, GV_IDR, w({ 0, 8, 3, 1, 'z' }), false, M_CB, 20,
		    [](const uint8_t *r, const uint8_t *) { EXPECT_EQ(str(as<t_union_rec>(r).u.t_bytes->b), "z"); }, 2 },
		{ "union member by pointer, no callback", &idl_schema_t_union, GV_IDR, w({ 0, 8, 3, 1, 'z' }), false, M_NONE,
		    -2, [](const uint8_t *r, const uint8_t *) { EXPECT_FALSE(as<t_union_rec>(r).u.t_bytes); } },
		{ "union member by pointer, refused", &idl_schema_t_union, GV_IDR, w({ 0, 8, 3, 1, 'z' }), false, M_REFUSE,
		    -2, nullptr },
		{ "union inside a record, its head cut off", &idl_schema_t_withunion, GV_IDR, w({ 7, 0, 9 }), false, M_NONE, 8,
		    [](const uint8_t *r, const uint8_t *) {
			    // Two words are left for a head of three. This doesn't refuse the record: the
			    // union is marked as having no member, and the word 9 at the end is not taken for
			    // b.
			    EXPECT_EQ(as<t_withunion_rec>(r).a, 7u);
			    EXPECT_EQ(as<t_withunion_rec>(r).u.sel, IDL_NO_MEMBER);
			    EXPECT_EQ(as<t_withunion_rec>(r).b, 0u);
		    } },
		{ "union inside a record", &idl_schema_t_withunion, GV_IDR, w({ 7, 0, 8, 2, 3, 4, 9 }), false, M_NONE, 28,
		    [](const uint8_t *r, const uint8_t *) {
			    // The member's two words follow the head directly: 4 for a, 12 for the head, 8 for
			    // the member and 4 for b make 28.
			    EXPECT_EQ(as<t_withunion_rec>(r).u.u.t_two32.b, 4u);
			    EXPECT_EQ(as<t_withunion_rec>(r).b, 9u);
		    } },
		{ "envelope with the other form's magic", &idl_schema_rts_msg, GV_IDR, w({ 0x5011, 0, 1 }), false, M_CB, -3,
		    nullptr },
		{ "envelope of no member", &idl_schema_rts_msg, GV_IDR, w({ 0x5022, 0, 0x7ffffff0 }), false, M_CB, 12,
		    nullptr, 0 },
	};
	for (auto &k : cases)
		run_decode(k);
}

// An encoder's case: a record (and map) built into zeroed storage, and the
// bytes the encoding must be.
struct ecase {
	// Used only in failure messages, together with the form and the encoder.
	const char *what;
	const idl_schema *s;
	gv_form form;
	// Fills in a record that starts out as zeros. Strings, arrays and pointed-to records have to
	// be placed in the arena passed in, not on the function's stack, because the encoders run
	// after it has returned.
	std::function<void(low_arena &, uint8_t *rec, uint8_t *map)> build;
	// When false the encoder gets a null map and sends the fields whatever their flags; when true
	// it gets the map that build filled in, which is all clear if build left it alone.
	bool map;
	// Its size counts as much as its bytes, because it is the length every call has to return.
	bytes want;
};

// Every buffer length from 0 to the whole: the full length returned, no
// byte at or past the length touched, the rest either untouched or the
// encoding's own, and the generated and generic encoders byte for byte.
void run_encode(const ecase &k)
{
	// Has to live to the end of the function: the record's pointers lead into it, and the encoders
	// follow them again for each buffer length.
	low_arena arena;
	// Whole 64-bit words keep the storage aligned for any field of the record. The word added at
	// the end means data() is usable even for a map of size zero.
	std::vector<uint64_t> rec((k.s->rec_size + 7) / 8 + 1), map((k.s->map_size + 7) / 8 + 1);
	k.build(arena, (uint8_t *)rec.data(), (uint8_t *)map.data());
	const void *m = k.map ? map.data() : nullptr;
	uint32_t n = (uint32_t)k.want.size();
	std::string what = std::string(k.what) + (k.form == GV_TLV ? " (tlv)" : " (idr)");
	for (bool generic : { false, true }) {
		// Hides the four entry points behind one call, so the checks below are written once. The
		// IDR encoders have no map argument, and so m is used for TLV only.
		auto enc = [&](uint8_t *buf, uint32_t len) {
			if (k.form == GV_TLV)
				return generic ? idl_tlv_encode_generic(k.s, rec.data(), m, buf, len) :
						 idl_tlv_encode(k.s, rec.data(), m, buf, len);
			return generic ? idl_idr_encode_generic(k.s, rec.data(), buf, len) :
					 idl_idr_encode(k.s, rec.data(), buf, len);
		};
		std::string how = what + (generic ? ", generic" : ", generated");
		EXPECT_EQ(enc(nullptr, 0), n) << how;
		// The length is ignored when there is no buffer, so a caller can measure first and
		// allocate then.
		EXPECT_EQ(enc(nullptr, 1000), n) << how << ": a null buffer only measures";
		bytes full(n + 8, 0xEE);
		ASSERT_EQ(enc(full.data(), n), n) << how;
		EXPECT_EQ(hex(full.data(), n), hex(k.want.data(), n)) << how;
		// The whole length is returned however little fits. A caller sees a cut encoding by the
		// result being larger than the buffer it gave.
		for (uint32_t len = 0; len < n; len++) {
			// The vector is eight bytes longer than the encoding, so a write past len lands in
			// memory the test owns and can be seen as a byte that is no longer EE.
			bytes b(n + 8, 0xEE);
			EXPECT_EQ(enc(b.data(), len), n) << how << ", buffer of " << len;
			// A changed byte is allowed only below len and only with the value of the full
			// encoding. Bytes below len may also stay EE, because an encoder leaves out a value
			// that doesn't fit whole.
			for (uint32_t i = 0; i < n + 8; i++)
				if (b[i] != 0xEE && (i >= len || b[i] != k.want[i])) {
					// One report for each buffer is enough; a misplaced value would otherwise
					// produce a failure for each of its bytes.
					ADD_FAILURE() << how << ", buffer of " << len << ": byte " << i << " " << hex(b.data(), n);
					break;
				}
			// The loop above accepts any place to stop. Comparing with the generic encoder's
			// buffer also fixes which values still go out at this length.
			bytes g(n + 8, 0xEE);
			if (k.form == GV_TLV)
				idl_tlv_encode_generic(k.s, rec.data(), m, g.data(), len);
			else
				idl_idr_encode_generic(k.s, rec.data(), g.data(), len);
			EXPECT_EQ(hex(b.data(), n + 8), hex(g.data(), n + 8)) << how << ", buffer of " << len;
		}
	}
}

// The writable counterpart of as(), with the same condition: R has to be the record or map type of
// the case's schema.
template <typename R> R &rec_of(uint8_t *p) { return *(R *)p; }

idl_bytes bstr(low_arena &a, const char *s)
{
	// Gives the text without its terminating zero: "abcde" has length 5. The bytes are a copy in
	// the arena, and the value returned only points at them.
	idl_bytes b = {};
	b.len = (uint32_t)strlen(s);
	EXPECT_TRUE(b.ptr.set(low_copy(a, s, b.len)));
	return b;
}

// The map decides what is sent: with none, each field goes out; with one, only flagged fields do.
// Nothing marks a field left out, so a map with no flags set gives an encoding of no bytes.
// Lengths count the value without its padding, and the padding is written as zeros.
TEST_F(CodecContract, TlvEncoding)
{
	const ecase cases[] = {
		{ "u8", &idl_schema_t_u8, GV_TLV, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_u8_rec>(r).v = 0x7f; },
		    false, w({ 1, 1, 0x7f }) },
		{ "u16", &idl_schema_t_u16, GV_TLV, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_u16_rec>(r).v = 0x1234; },
		    false, w({ 1, 2, 0x1234 }) },
		{ "every flag clear", &idl_schema_t_two32, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_two32_rec>(r) = { 1, 2 }; }, true, {} },
		{ "the map's fields only", &idl_schema_t_two32, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *m) {
			    // Both fields are filled, but only b is flagged, so the result shows that the flag
			    // decides and not the value.
			    rec_of<t_two32_rec>(r) = { 1, 2 };
			    idl_map_set(m, t_two32_map::has_b);
		    },
		    true, w({ 2, 4, 2 }) },
		{ "any widths at their own", &idl_schema_t_any, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_any_rec>(r) = { 5, 0x0102030405060708ull }; }, false,
		    w({ 1, 4, 5, 2, 8, 0x05060708, 0x01020304 }) },
		{ "ids in declaration order", &idl_schema_t_ids, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_ids_rec>(r) = { 1, 2, 3 }; }, false,
		    w({ 7, 4, 1, 0, 4, 2, 3, 4, 3 }) },
		{ "byte array", &idl_schema_t_arr6, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { memcpy(rec_of<t_arr6_rec>(r).a, "\1\2\3\4\5\6", 6); }, false,
		    w({ 1, 6, 0x04030201, 0x0605 }) },
		// Every entry of a fixed array of records, the whole char array
		// however short its text, every word.
		{ "fixed arrays", &idl_schema_t_arrays, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // Entries 0 and 2 were never set and are sent as zeros all the same, because a
			    // fixed array has no count to shorten it.
			    t_arrays_rec &a = rec_of<t_arrays_rec>(r);
			    a.recs[1].index = 11;
			    // Three bytes are the text and its end. The element still has length 5, the size
			    // of the array, and its value takes eight bytes with padding.
			    memcpy(a.c, "ab", 3);
			    a.w[2] = 9;
		    },
		    false,
		    w({ 1, 12, 1, 4, 0, 1, 12, 1, 4, 11, 1, 12, 1, 4, 0, 2, 5, txt("ab\0\0"), 0, 3, 12, 0, 0, 9 }) },
		{ "empty byte string, its pointer not read", &idl_schema_t_bytes, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b.ptr.addr = 0x10; }, false,
		    w({ 1, 0 }) },
		{ "byte string", &idl_schema_t_bytes, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b = bstr(a, "abcde"); }, false,
		    w({ 1, 5, txt("abcd"), 'e' }) },
		{ "optional byte absent", &idl_schema_t_opt, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_opt_rec>(r).x = 9; }, false, w({ 2, 4, 9 }) },
		{ "optional byte", &idl_schema_t_opt, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // The pointer itself tells whether the byte is there. When it is null, as in the
			    // case above, no element goes out at all.
			    uint8_t v = 0x42;
			    EXPECT_TRUE(rec_of<t_opt_rec>(r).o.set(low_copy(a, &v, 1)));
			    rec_of<t_opt_rec>(r).x = 9;
		    },
		    false, w({ 1, 1, 0x42, 2, 4, 9 }) },
		{ "u32 array", &idl_schema_t_vec, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // The record counts entries and the element counts bytes: count 2 becomes length
			    // 8.
			    uint32_t v[2] = { 7, 8 };
			    EXPECT_TRUE(rec_of<t_vec_rec>(r).v.ptr.set((uint32_t *)low_copy(a, v, 8)));
			    rec_of<t_vec_rec>(r).v.count = 2;
		    },
		    false, w({ 1, 8, 7, 8 }) },
		{ "empty u32 array", &idl_schema_t_vec, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_vec_rec>(r).v.ptr.addr = 0x10; }, false, w({ 1, 0 }) },
		{ "list", &idl_schema_t_list, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // A list has no header of its own. Each entry is a separate element with the
			    // list's id, so a list of none leaves nothing in the output.
			    idx_rec e[2] = { { 10 }, { 11 } };
			    EXPECT_TRUE(rec_of<t_list_rec>(r).l.ptr.set((idx_rec *)low_copy(a, e, sizeof(e))));
			    rec_of<t_list_rec>(r).l.count = 2;
			    rec_of<t_list_rec>(r).x = 7;
		    },
		    false, w({ 1, 12, 1, 4, 10, 1, 12, 1, 4, 11, 2, 4, 7 }) },
		{ "list of none", &idl_schema_t_list, GV_TLV, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_list_rec>(r).x = 7; },
		    false, w({ 2, 4, 7 }) },
		// With a map, each entry by its element map; no element maps at
		// all: every field of each entry.
		{ "list with element maps", &idl_schema_t_list, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *m) {
			    idx_rec e[2] = { { 10 }, { 11 } };
			    EXPECT_TRUE(rec_of<t_list_rec>(r).l.ptr.set((idx_rec *)low_copy(a, e, sizeof(e))));
			    rec_of<t_list_rec>(r).l.count = 2;
			    // The first element map stays clear, so entry 0 goes out as { 1, 0 }, a header
			    // with length zero. It has to be sent even so, or the receiver would count one
			    // entry and not two.
			    idx_map em[2] = {};
			    idl_map_set(&em[1], idx_map::has_index);
			    EXPECT_TRUE(rec_of<t_list_map>(m).l.set((idx_map *)low_copy(a, em, sizeof(em))));
			    // Without this flag the whole list would be left out, whatever its element maps
			    // say.
			    idl_map_set(m, t_list_map::has_l);
		    },
		    true, w({ 1, 0, 1, 12, 1, 4, 11 }) },
		{ "list, map without element maps", &idl_schema_t_list, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *m) {
			    // The list is flagged but its pointer to element maps is null, which selects all
			    // fields of each entry.
			    idx_rec e[1] = { { 10 } };
			    EXPECT_TRUE(rec_of<t_list_rec>(r).l.ptr.set((idx_rec *)low_copy(a, e, sizeof(e))));
			    rec_of<t_list_rec>(r).l.count = 1;
			    idl_map_set(m, t_list_map::has_l);
		    },
		    true, w({ 1, 12, 1, 4, 10 }) },
		{ "list of pointers, a null one skipped", &idl_schema_t_ptrlist, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    t_bytes_rec e[2] = { { bstr(a, "x") }, { bstr(a, "abcde") } };
			    // The pointers below must lead to this copy and not to e, which is gone when the
			    // encoder runs.
			    t_bytes_rec *pe = (t_bytes_rec *)low_copy(a, e, sizeof(e));
			    idl_ptr<t_bytes_rec> arr[3];
			    EXPECT_TRUE(arr[0].set(&pe[0]));
			    // Set by hand since this entry gets no call to set(). The count stays 3 while two
			    // elements go out, so the receiver sees a list of two.
			    arr[1].addr = 0;
			    EXPECT_TRUE(arr[2].set(&pe[1]));
			    EXPECT_TRUE(rec_of<t_ptrlist_rec>(r).l.ptr.set((idl_ptr<t_bytes_rec> *)low_copy(a, arr, sizeof(arr))));
			    rec_of<t_ptrlist_rec>(r).l.count = 3;
		    },
		    false, w({ 1, 12, 1, 1, 'x', 1, 16, 1, 5, txt("abcd"), 'e' }) },
		{ "list of pointers all null", &idl_schema_t_ptrlist, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // With no entry to send, the encoding is zero bytes long, the same as for a list
			    // of none.
			    idl_ptr<t_bytes_rec> arr[2] = {};
			    EXPECT_TRUE(rec_of<t_ptrlist_rec>(r).l.ptr.set((idl_ptr<t_bytes_rec> *)low_copy(a, arr, sizeof(arr))));
			    rec_of<t_ptrlist_rec>(r).l.count = 2;
		    },
		    false, {} },
		// A record whose variable part announces entries without a pointer
		// to them: nothing is read through the null pointer; a list sends
		// nothing, a byte string its length in zero bytes.
		{ "list with a count and no array", &idl_schema_t_list, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    rec_of<t_list_rec>(r).l.count = 3;
			    rec_of<t_list_rec>(r).x = 7;
		    },
		    false, w({ 2, 4, 7 }) },
		{ "byte string with a length and no bytes", &idl_schema_t_bytes, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b.len = 3; }, false, w({ 1, 3, 0 }) },
		{ "nested records over dirty padding", &idl_schema_t_nestent, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The 24 bytes of a record as they lie in memory, with ee in the two padding bytes
			    // after 0x1234 and the three after 5. None of the ee bytes may appear in the
			    // output, where the padding of both values is zero.
			    bytes dirty = w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 });
			    memcpy(r, dirty.data(), dirty.size());
		    },
		    false, w({ 1, 24, 1, 4, 1, 2, 4, 2, 2, 2, 0x1234, 3, 44, 1, 24, 1, 4, 3, 2, 4, 4, 2, 1, 5 }) },
		{ "union member in place", &idl_schema_t_union, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The first word of a plain union is written as 0, then come the member's length,
			    // 12, and the selector.
			    rec_of<t_union_rec>(r).sel = 1;
			    rec_of<t_union_rec>(r).u.idx.index = 5;
		    },
		    false, w({ 0, 12, 1, 1, 4, 5 }) },
		{ "union of no member", &idl_schema_t_union, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The record still holds a 5 from an earlier use of the union. With a selector
			    // that names nothing there is no way to tell what it is, so only the head goes
			    // out, with length 0.
			    rec_of<t_union_rec>(r).sel = 99;
			    rec_of<t_union_rec>(r).u.idx.index = 5;
		    },
		    false, w({ 0, 0, 99 }) },
		{ "union member by a null pointer", &idl_schema_t_union, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_union_rec>(r).sel = 3; }, false, w({ 0, 0, 3 }) },
		{ "union member by pointer with its map", &idl_schema_t_union, GV_TLV,
		    [](low_arena &a, uint8_t *r, uint8_t *m) {
			    t_union_rec &u = rec_of<t_union_rec>(r);
			    u.sel = 3;
			    t_bytes_rec b = { bstr(a, "abc") };
			    EXPECT_TRUE(u.u.t_bytes.set((t_bytes_rec *)low_copy(a, &b, sizeof(b))));
			    // A clear map for the member leaves its only field out, so the length is 0
			    // although the member is there. The bytes are the same as for a null pointer.
			    t_bytes_map bm = {};
			    EXPECT_TRUE(rec_of<t_union_map>(m).u.member_map.set(low_copy(a, &bm, sizeof(bm))));
		    },
		    true, w({ 0, 0, 3 }) },
		{ "union field", &idl_schema_t_withunion, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The lengths nest: two elements of 12 bytes make the member 24, the head adds 12,
			    // and so the field's own length is 36.
			    t_withunion_rec &x = rec_of<t_withunion_rec>(r);
			    x.a = 1;
			    x.u.sel = 2;
			    x.u.u.t_two32 = { 3, 4 };
			    x.b = 5;
		    },
		    false, w({ 1, 4, 1, 2, 36, 0, 24, 2, 1, 4, 3, 2, 4, 4, 3, 4, 5 }) },
		{ "nested record by its embedded map", &idl_schema_t_all, GV_TLV,
		    [](low_arena &, uint8_t *r, uint8_t *m) {
			    // tv_sec is 8 and e is 4, but neither is flagged, so neither is sent. A nested
			    // field needs two flags: the outer one for q and its own in the map embedded for
			    // q.
			    rec_of<t_all_rec>(r).q = { 8, 9 };
			    rec_of<t_all_rec>(r).e = 4;
			    idl_map_set(m, t_all_map::has_q);
			    idl_map_set(&rec_of<t_all_map>(m).q, timeval_map::has_tv_usec);
		    },
		    true, w({ 17, 12, 2, 4, 9 }) },
	};
	for (auto &k : cases)
		run_encode(k);
}

TEST_F(CodecContract, IdrEncoding)
{
	const ecase cases[] = {
		{ "one u16", &idl_schema_t_u16, GV_IDR, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_u16_rec>(r).v = 0x1234; },
		    false, w({ 0x1234 }) },
		{ "one u8", &idl_schema_t_u8, GV_IDR, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_u8_rec>(r).v = 0x7f; },
		    false, w({ 0x7f }) },
		{ "a u8 and a u32", &idl_schema_t_opt, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // The byte goes into the image itself, not its pointer. Three zero bytes follow to
			    // align x.
			    uint8_t v = 0x42;
			    EXPECT_TRUE(rec_of<t_opt_rec>(r).o.set(low_copy(a, &v, 1)));
			    rec_of<t_opt_rec>(r).x = 9;
		    },
		    false, w({ 0x42, 9 }) },
		{ "optional byte absent", &idl_schema_t_opt, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_opt_rec>(r).x = 9; }, false, w({ 0, 9 }) },
		{ "a u64 on a 4-byte boundary", &idl_schema_t_any, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_any_rec>(r) = { 5, 0x0102030405060708ull }; }, false,
		    w({ 5, 0x05060708, 0x01020304 }) },
		{ "fixed arrays", &idl_schema_t_arrays, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // Entries that were not set keep their place as zeros, which is how a decoder
			    // finds those behind them. The five characters take eight bytes, because the words
			    // that follow need alignment.
			    t_arrays_rec &a = rec_of<t_arrays_rec>(r);
			    a.recs[0].index = 10;
			    a.recs[2].index = 12;
			    memcpy(a.c, "abcde", 5);
			    a.w[0] = 7;
		    },
		    false, w({ 10, 0, 12, txt("abcd"), 'e', 7, 0, 0 }) },
		{ "empty byte string, its pointer not read", &idl_schema_t_bytes, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b.ptr.addr = 0x10; }, false, w({ 0 }) },
		{ "byte string of 5", &idl_schema_t_bytes, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b = bstr(a, "abcde"); }, false,
		    w({ 5, txt("abcd"), 'e' }) },
		{ "a u8 straight after a byte string", &idl_schema_t_bytes_u8, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // No padding comes between the string and the u8: with five bytes after the count,
			    // 9 lands at offset 9 and two zeros fill the image to 12.
			    rec_of<t_bytes_u8_rec>(r).b = bstr(a, "abcde");
			    rec_of<t_bytes_u8_rec>(r).v = 9;
		    },
		    false, w({ 5, txt("abcd"), 0x0900 | 'e' }) },
		{ "u32 array", &idl_schema_t_vec, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // The count written is 2, the number of entries. In TLV the same array is
			    // announced by its 8 bytes.
			    uint32_t v[2] = { 7, 8 };
			    EXPECT_TRUE(rec_of<t_vec_rec>(r).v.ptr.set((uint32_t *)low_copy(a, v, 8)));
			    rec_of<t_vec_rec>(r).v.count = 2;
		    },
		    false, w({ 2, 7, 8 }) },
		{ "list of none", &idl_schema_t_list, GV_IDR, [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_list_rec>(r).x = 7; },
		    false, w({ 0, 7 }) },
		{ "list of two", &idl_schema_t_list, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // Entries follow the count word directly, and x follows the last one without a
			    // mark, so a wrong count would shift everything behind it.
			    idx_rec e[2] = { { 10 }, { 11 } };
			    EXPECT_TRUE(rec_of<t_list_rec>(r).l.ptr.set((idx_rec *)low_copy(a, e, sizeof(e))));
			    rec_of<t_list_rec>(r).l.count = 2;
			    rec_of<t_list_rec>(r).x = 7;
		    },
		    false, w({ 2, 10, 11, 7 }) },
		{ "list of pointers", &idl_schema_t_ptrlist, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    // The pointers do not show in the image: each entry is written out where its turn
			    // comes, with its own count and padding.
			    t_bytes_rec e[2] = { { bstr(a, "x") }, { bstr(a, "abcde") } };
			    t_bytes_rec *pe = (t_bytes_rec *)low_copy(a, e, sizeof(e));
			    idl_ptr<t_bytes_rec> arr[2];
			    EXPECT_TRUE(arr[0].set(&pe[0]));
			    EXPECT_TRUE(arr[1].set(&pe[1]));
			    EXPECT_TRUE(rec_of<t_ptrlist_rec>(r).l.ptr.set((idl_ptr<t_bytes_rec> *)low_copy(a, arr, sizeof(arr))));
			    rec_of<t_ptrlist_rec>(r).l.count = 2;
		    },
		    false, w({ 2, 1, 'x', 5, txt("abcd"), 'e' }) },
		// Entries must be there for an image (the caller's side of the
		// contract); a null one goes out as the empty record, so the image
		// still holds the entries its count announces.
		{ "list of pointers with a null entry", &idl_schema_t_ptrlist, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    t_bytes_rec e = { bstr(a, "x") };
			    idl_ptr<t_bytes_rec> arr[2] = {};
			    EXPECT_TRUE(arr[0].set((t_bytes_rec *)low_copy(a, &e, sizeof(e))));
			    EXPECT_TRUE(rec_of<t_ptrlist_rec>(r).l.ptr.set((idl_ptr<t_bytes_rec> *)low_copy(a, arr, sizeof(arr))));
			    rec_of<t_ptrlist_rec>(r).l.count = 2;
		    },
		    false, w({ 2, 1, 'x', 0 }) },
		{ "list with a count and no array", &idl_schema_t_list, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The count written is 0 and not 3, since no entries follow. A string in the same
			    // state, in the next case, keeps its length and sends zero bytes instead.
			    rec_of<t_list_rec>(r).l.count = 3;
			    rec_of<t_list_rec>(r).x = 7;
		    },
		    false, w({ 0, 7 }) },
		{ "byte string with a length and no bytes", &idl_schema_t_bytes, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) { rec_of<t_bytes_rec>(r).b.len = 3; }, false, w({ 3, 0 }) },
		// Alignment and final padding are zero bytes, whatever the
		// record's own padding holds.
		{ "nested records over dirty padding", &idl_schema_t_nestent, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    bytes dirty = w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 });
			    memcpy(r, dirty.data(), dirty.size());
		    },
		    false, w({ 1, 2, 0x1234, 3, 4, 5 }) },
		{ "list of entries over dirty padding", &idl_schema_t_nestlist, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    bytes dirty = w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 });
			    // Two entries of 24 bytes side by side, both with dirty padding. This catches an
			    // encoder that cleans a single record but copies a list's array as it stands.
			    dirty = dirty + dirty;
			    EXPECT_TRUE(rec_of<t_nestlist_rec>(r).l.ptr.set((t_nestent_rec *)low_copy(a, dirty.data(), dirty.size())));
			    rec_of<t_nestlist_rec>(r).l.count = 2;
		    },
		    false, w({ 2, 1, 2, 0x1234, 3, 4, 5, 1, 2, 0x1234, 3, 4, 5 }) },
		{ "union member in place", &idl_schema_t_union, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    rec_of<t_union_rec>(r).sel = 1;
			    rec_of<t_union_rec>(r).u.idx.index = 5;
		    },
		    false, w({ 0, 4, 1, 5 }) },
		{ "union of no member", &idl_schema_t_union, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The selector is passed on even though it names nothing, with a member length of
			    // 0, so the receiver learns what was in the record.
			    rec_of<t_union_rec>(r).sel = 99;
			    rec_of<t_union_rec>(r).u.idx.index = 5;
		    },
		    false, w({ 0, 0, 99 }) },
		{ "union member by pointer", &idl_schema_t_union, GV_IDR,
		    [](low_arena &a, uint8_t *r, uint8_t *) {
			    t_union_rec &u = rec_of<t_union_rec>(r);
			    // The member's length is 8: four for the count, one for 'z' and three of padding.
			    u.sel = 3;
			    t_bytes_rec b = { bstr(a, "z") };
			    EXPECT_TRUE(u.u.t_bytes.set((t_bytes_rec *)low_copy(a, &b, sizeof(b))));
		    },
		    false, w({ 0, 8, 3, 1, 'z' }) },
		{ "union field", &idl_schema_t_withunion, GV_IDR,
		    [](low_arena &, uint8_t *r, uint8_t *) {
			    // The head's length is 8 here and 24 for the same member in TLV, since an image
			    // has no element headers.
			    t_withunion_rec &x = rec_of<t_withunion_rec>(r);
			    x.a = 1;
			    x.u.sel = 2;
			    x.u.u.t_two32 = { 3, 4 };
			    x.b = 5;
		    },
		    false, w({ 1, 0, 8, 2, 3, 4, 5 }) },
	};
	for (auto &k : cases)
		run_encode(k);
}

// The short buffers the contract spells out, byte for byte.
TEST_F(CodecContract, ShortBuffersWriteWhatFits)
{
	// The rule is whole values or nothing. A u8 element is 8 + 1 bytes, so it goes into 10 but not
	// into 8, where the header alone would have fitted. A union's head of 12 bytes is likewise not
	// started in 11. In 20 it goes out, and the member's element, which would need bytes 12 to 23,
	// does not.
	struct {
		const char *what;
		const idl_schema *s;
		gv_form form;
		// The record as it lies in memory, not an encoding. Its size must match the schema's, and
		// the loop below insists on that before anything is encoded.
		bytes rec;
		uint32_t len;
		// In the format hex() prints. It runs past len on purpose, so that the bytes after the
		// buffer's end are compared as well; ee means never written.
		const char *want;
	} cases[] = {
		// Header and value together, the padding only when it fits too.
		{ "u8 into 10", &idl_schema_t_u8, GV_TLV, { 0x7f }, 10, "01000000 01000000 7feeeeee eeee" },
		{ "u8 into 8", &idl_schema_t_u8, GV_TLV, { 0x7f }, 8, "eeeeeeee eeeeeeee eeeeeeee eeee" },
		{ "u16 into 4", &idl_schema_t_u16, GV_IDR, { 0x34, 0x12 }, 4, "34120000 eeee" },
		{ "u16 into 3", &idl_schema_t_u16, GV_IDR, { 0x34, 0x12 }, 3, "3412eeee eeee" },
		{ "u16 into 1", &idl_schema_t_u16, GV_IDR, { 0x34, 0x12 }, 1, "eeeeeeee eeee" },
		// Alignment bytes go out when they fit, whatever the record's
		// padding holds.
		{ "nested records into 12", &idl_schema_t_nestent, GV_IDR, w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 }), 12,
		    "01000000 02000000 34120000 eeee" },
		{ "nested records into 11", &idl_schema_t_nestent, GV_IDR, w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 }), 11,
		    "01000000 02000000 3412eeee eeee" },
		{ "u8 into 11", &idl_schema_t_u8, GV_TLV, { 0x7f }, 11, "01000000 01000000 7feeeeee eeee" },
		{ "two u32 into 7", &idl_schema_t_two32, GV_IDR, w({ 1, 2 }), 7, "01000000 eeeeeeee eeee" },
		{ "union into 11", &idl_schema_t_union, GV_TLV, w({ 1, 5, 0 }), 11, "eeeeeeee eeeeeeee eeeeeeee eeee" },
		// The header goes out with the whole length although the member
		// is cut.
		{ "union into 20", &idl_schema_t_union, GV_TLV, w({ 1, 5, 0 }), 20,
		    "00000000 0c000000 01000000 eeeeeeee eeeeeeee eeee" },
	};
	for (auto &k : cases) {
		ASSERT_EQ(k.rec.size(), k.s->rec_size) << k.what;
		const void *rec = k.rec.data();
		// Counts the hex digits, leaving out the spaces, and halves them: "34120000 eeee" has
		// twelve digits and so covers six bytes.
		size_t shown = 0;
		for (const char *c = k.want; *c; c++)
			shown += *c != ' ';
		shown /= 2;
		uint8_t full[64];
		// Gives the full length from a buffer large enough for it. The short calls must return the
		// same.
		uint32_t n = k.form == GV_TLV ? idl_tlv_encode_generic(k.s, rec, nullptr, full, sizeof(full)) :
						idl_idr_encode_generic(k.s, rec, full, sizeof(full));
		for (bool generic : { false, true }) {
			// Larger than any len in the table, so an encoder that ignores its limit changes
			// marked bytes and doesn't leave the array.
			uint8_t b[64];
			memset(b, 0xEE, sizeof(b));
			uint32_t r;
			if (k.form == GV_TLV)
				r = generic ? idl_tlv_encode_generic(k.s, rec, nullptr, b, k.len) :
					      idl_tlv_encode(k.s, rec, nullptr, b, k.len);
			else
				r = generic ? idl_idr_encode_generic(k.s, rec, b, k.len) : idl_idr_encode(k.s, rec, b, k.len);
			EXPECT_EQ(r, n) << k.what;
			EXPECT_EQ(hex(b, shown), k.want) << k.what << (generic ? " generic" : " generated");
		}
	}
}

// The allocator refusing at each block in turn, on a record with every
// kind: -2 from both decoders at the same block, the parts taken before it
// still attached and given back by the release.
TEST_F(CodecContract, RefusalAtEachBlockLeavesAReleasableRecord)
{
	// Holds the source record only. The decoders get arenas of their own, so the blocks made here
	// can't disturb the counts of live blocks below.
	low_arena build;
	t_all_rec r = {};
	r.a = 1;
	r.e = 5;
	uint8_t one = 7;
	ASSERT_TRUE(r.n.set(low_copy(build, &one, 1)));
	r.o = bstr(build, "hello");
	uint32_t v[3] = { 1, 2, 3 };
	ASSERT_TRUE(r.p.ptr.set((uint32_t *)low_copy(build, v, sizeof(v))));
	r.p.count = 3;
	// The second entry has a length and no bytes. Decoding a list thus meets both an entry that
	// needs a block and one that doesn't.
	prefix_rec pf[2] = {};
	pf[0].plen = 24;
	pf[0].addr = bstr(build, "\x0a\x00\x01");
	pf[1].plen = 8;
	ASSERT_TRUE(r.s.ptr.set((prefix_rec *)low_copy(build, pf, sizeof(pf))));
	r.s.count = 2;
	t_union_rec ue = {};
	ue.sel = 3;
	t_bytes_rec ub = { bstr(build, "u") };
	ASSERT_TRUE(ue.u.t_bytes.set((t_bytes_rec *)low_copy(build, &ub, sizeof(ub))));
	idl_ptr<t_union_rec> ul[1];
	// The entry is a copy of ue, but the pointer inside it is copied as it is, so it leads to the
	// same t_bytes record as ue does.
	ASSERT_TRUE(ul[0].set((t_union_rec *)low_copy(build, &ue, sizeof(ue))));
	ASSERT_TRUE(r.t.ptr.set((idl_ptr<t_union_rec> *)low_copy(build, ul, sizeof(ul))));
	r.t.count = 1;
	// Shares its member with the entry of t above. This works because r is only ever encoded;
	// releasing it would hand the same block back twice.
	r.u = ue;
	r.x = 3;

	for (gv_form form : { GV_TLV, GV_IDR }) {
		uint8_t buf[1024];
		uint32_t n = codec_encode_generic(&idl_schema_t_all, form, &r, nullptr, buf, sizeof(buf));
		// The encoder returns the full length even if it had to stop early, so this is what shows
		// that buf holds a whole encoding.
		ASSERT_LE(n, sizeof(buf));
		for (bool with_map : { false, true }) {
			// IDR knows no map, so a second round would only repeat the first.
			if (form == GV_IDR && with_map)
				continue;
			unsigned blocks = 0;
			// k is the number of the block that is refused. It grows until it is past the last
			// block the decoders need; then nothing is refused, both succeed, and the loop ends
			// below.
			for (unsigned k = 1;; k++) {
				int32_t res[2];
				unsigned calls[2];
				bytes enc[2];
				for (int g = 0; g < 2; g++) {
					// A fresh arena for each attempt, so that the count to k starts at the same
					// point for both decoders and anything still live at the end belongs to this
					// attempt.
					low_arena a;
					a.fail_at(k);
					any_record d(&idl_schema_t_all);
					void *m = with_map ? d.map() : nullptr;
					if (form == GV_TLV)
						res[g] = g ? idl_tlv_decode_generic(&idl_schema_t_all, d.rec(), m, buf, n, low_arena::alloc_cb, &a) :
							     idl_tlv_decode(&idl_schema_t_all, d.rec(), m, buf, n, low_arena::alloc_cb, &a);
					else
						res[g] = g ? idl_idr_decode_generic(&idl_schema_t_all, d.rec(), buf, n, low_arena::alloc_cb, &a) :
							     idl_idr_decode(&idl_schema_t_all, d.rec(), buf, n, low_arena::alloc_cb, &a);
					calls[g] = a.calls();
					// Encoded again while the record's parts still exist. The map goes along, so a
					// flag the decoder forgot to set would leave a field out and show as a
					// difference.
					if (res[g] >= 0) {
						enc[g].resize(n);
						codec_encode_generic(&idl_schema_t_all, form, d.rec(), m, enc[g].data(), n);
					}
					// Runs after success and refusal alike. After a refusal the record is half
					// filled, and the release has to find the blocks taken so far and stop at the
					// null pointers.
					codec_release(&idl_schema_t_all, form, d.rec(), m, &a);
					EXPECT_EQ(a.live(), 0u) << "refused at " << k << (g ? " generic" : " generated");
				}
				std::string what = std::string(form == GV_TLV ? "tlv" : "idr") + (with_map ? " map" : "") +
				    ", refused at " + std::to_string(k);
				EXPECT_EQ(res[0], res[1]) << what;
				// Equal results are not enough: the two decoders must also have asked for the same
				// number of blocks when they stopped.
				EXPECT_EQ(calls[0], calls[1]) << what;
				// Success means k has passed the last block. The result must cover the input, and
				// encoding the decoded record must give back the bytes it came from.
				if (res[0] >= 0) {
					EXPECT_EQ(res[0], (int32_t)n) << what;
					EXPECT_EQ(enc[0], enc[1]) << what;
					EXPECT_EQ(hex(enc[0].data(), n), hex(buf, n)) << what;
					break;
				}
				EXPECT_EQ(res[0], IDL_ENOMEM) << what;
				// Exactly k requests means the decoder asked for nothing more after the refusal.
				EXPECT_EQ(calls[0], k) << what << ": stops at the first refused block";
				blocks = k;
				// Ends the loop if a check has failed, and in any case after 64 blocks, since a
				// decoder that never succeeds would otherwise keep it going for ever.
				if (HasFailure() || k > 64)
					break;
			}
			// Makes sure refusals really were tried. If the decoding succeeded at k = 1, the loop
			// would end at once and the checks for refusals would never run.
			EXPECT_GE(blocks, 8u) << (form == GV_TLV ? "tlv" : "idr");
		}
	}
}

// A decoder zeroes the record and then stores the fields: bytes the image
// skips for alignment, and the tail of a longer TLV value, never reach the
// record's padding, whether a field, a nested record or a list's entries
// are copied one by one or as a run.
TEST_F(CodecContract, DecodedRecordsHoldTheFieldsAndZeroElsewhere)
{
	// p {1, 2}, q 0x1234 and two bytes of padding, r {{3, 4}, y 5 and three}.
	const bytes rec = w({ 1, 2, 0x1234, 3, 4, 5 });
	// An image of the same fields, with ee in the places that are padding both in the image and in
	// the record. A decoder that copied the 24 bytes in one go would carry them over.
	const bytes idr_dirty = w({ 1, 2, 0xeeee1234, 3, 4, 0xeeeeee05 });
	// Sends the two-byte and the one-byte field with four bytes each. The extra bytes are ee and
	// would fall on the padding behind the field if the whole value were copied.
	const bytes tlv_long = w({ 1, 24, 1, 4, 1, 2, 4, 2, 2, 4, 0xeeee1234, 3, 44, 1, 24, 1, 4, 3, 2, 4, 4, 2, 4,
	    0xeeeeee05 });
	struct {
		const char *what;
		gv_form form;
		bytes in;
		int32_t want;
	} cases[] = {
		{ "image with dirty padding", GV_IDR, idr_dirty, 24 },
		{ "values longer than their fields", GV_TLV, tlv_long, (int32_t)tlv_long.size() },
	};
	for (auto &k : cases)
		for (bool generic : { false, true }) {
			SCOPED_TRACE(std::string(k.what) + (generic ? ", generic" : ", generated"));
			// This schema has no variable parts, so both decoders are called without an allocator.
			any_record r(&idl_schema_t_nestent);
			int32_t got = k.form == GV_TLV ?
			    (generic ? idl_tlv_decode_generic : idl_tlv_decode)(&idl_schema_t_nestent, r.rec(), nullptr,
				k.in.data(), k.in.size(), nullptr, nullptr) :
			    (generic ? idl_idr_decode_generic : idl_idr_decode)(&idl_schema_t_nestent, r.rec(), k.in.data(),
				k.in.size(), nullptr, nullptr);
			EXPECT_EQ(got, k.want);
			// Compares the 24 bytes and not the fields, since the padding is what matters here.
			EXPECT_EQ(hex(r.rec(), rec.size()), hex(rec.data(), rec.size()));
		}
	// Two such entries in a list, by callback and from a region.
	bytes list = w({ 2 }) + idr_dirty + idr_dirty;
	for (bool generic : { false, true })
		for (bool region : { false, true }) {
			SCOPED_TRACE(std::string("list") + (generic ? ", generic" : ", generated") + (region ? ", region" : ""));
			low_arena a;
			// Taken in each round, though only the region rounds use it. 1024 bytes are ample for
			// the two entries of 24 bytes.
			idl_arena room = { (uint8_t *)a.alloc(1024), 0, 1024, nullptr, nullptr };
			// Left without initial values: the decoder is the one that has to clear it.
			t_nestlist_rec l;
			int32_t got = (generic ? idl_idr_decode_generic : idl_idr_decode)(&idl_schema_t_nestlist, &l,
			    list.data(), list.size(), region ? idl_arena_alloc : low_arena::alloc_cb,
			    region ? (void *)&room : (void *)&a);
			// The count word and two images of 24 bytes, 52 in all.
			ASSERT_EQ(got, (int32_t)list.size());
			ASSERT_EQ(l.l.count, 2u);
			EXPECT_EQ(hex(l.l.ptr.get(), 24), hex(rec.data(), 24));
			// The second entry is checked too, because a run copied at once could clean the
			// padding of the first alone.
			EXPECT_EQ(hex(l.l.ptr.get() + 1, 24), hex(rec.data(), 24));
		}
}

// Blocks numbered in the order they were allocated, and the order they
// were given back in.
struct order_arena {
	low_arena a;
	// A block's index here is its number in the expectations below. Entries are never removed, so
	// the numbers stay valid while blocks are given back.
	std::vector<void *> taken;
	// Gets the number of each block when it is released, so the whole order can be compared as one
	// vector.
	std::vector<int> freed;
	static void *alloc(uint32_t n, void *arg)
	{
		order_arena *o = (order_arena *)arg;
		// The result is recorded as it comes, so the index also counts the requests made so far.
		void *p = o->a.alloc(n);
		o->taken.push_back(p);
		return p;
	}
	static void release(void *p, void *arg)
	{
		order_arena *o = (order_arena *)arg;
		// A pointer that was never handed out is recorded as -1 and makes the comparison with the
		// expected order fail.
		int k = -1;
		// Goes through to the end on purpose: if an address was given out twice, the number is
		// that of the later block.
		for (size_t i = 0; i < o->taken.size(); i++)
			if (o->taken[i] == p)
				k = (int)i;
		o->freed.push_back(k);
		o->a.release(p);
	}
};

// What a decoder allocates comes in the order the contract gives (a list's
// array, its element maps, then each pointer entry just before its
// decoding; a member by pointer, then its map), and the release hands it
// back in its own order: an entry's parts, the entry, the array, the maps;
// a member's parts, the member, its map. The record's pointers stay as
// they were.
TEST_F(CodecContract, AllocationAndReleaseOrder)
{
	struct {
		const char *what;
		const idl_schema *s;
		gv_form form;
		bytes in;
		bool map;
		// For the first case: an array of two 4-byte pointers, two 4-byte element maps, then entry
		// 0 of 8 bytes with its 1-byte string and entry 1 with its 2-byte string. That is 8, 8, 8,
		// 1, 8, 2.
		std::vector<uint32_t> sizes;   // of the blocks, in allocation order
		// In the same case 3, 2 are the string and record of entry 0, and 5, 4 those of entry 1;
		// then come the array, 0, and the element maps, 1. Parts go before what points to them,
		// since the release must still read the pointers.
		std::vector<int> freed;        // allocation numbers, in release order
	} cases[] = {
		{ "list of pointers", &idl_schema_t_ptrlist, GV_TLV, w({ 1, 12, 1, 1, 'x', 1, 12, 1, 2, 'y' | 'z' << 8 }),
		    true, { 8, 8, 8, 1, 8, 2 }, { 3, 2, 5, 4, 0, 1 } },
		{ "list of pointers, no map", &idl_schema_t_ptrlist, GV_TLV, w({ 1, 12, 1, 1, 'x', 1, 12, 1, 2, 'y' | 'z' << 8 }),
		    false, { 8, 8, 1, 8, 2 }, { 2, 1, 4, 3, 0 } },
		{ "list of pointers", &idl_schema_t_ptrlist, GV_IDR, w({ 2, 1, 'x', 2, 'y' | 'z' << 8 }), false,
		    { 8, 8, 1, 8, 2 }, { 2, 1, 4, 3, 0 } },
		{ "member by pointer", &idl_schema_t_union, GV_TLV, w({ 0, 12, 3, 1, 3, txt("abc\0") }), true, { 8, 4, 3 },
		    { 2, 0, 1 } },
		{ "member by pointer", &idl_schema_t_union, GV_IDR, w({ 0, 8, 3, 3, txt("abc\0") }), false, { 8, 3 }, { 1, 0 } },
	};
	for (auto &k : cases)
		for (bool generic : { false, true }) {
			SCOPED_TRACE(std::string(k.what) + (k.form == GV_TLV ? ", tlv" : ", idr") + (generic ? ", generic" : ", generated"));
			order_arena o;
			any_record r(k.s);
			void *m = k.map ? r.map() : nullptr;
			int32_t got = k.form == GV_TLV ?
			    (generic ? idl_tlv_decode_generic : idl_tlv_decode)(k.s, r.rec(), m, k.in.data(), k.in.size(),
				order_arena::alloc, &o) :
			    (generic ? idl_idr_decode_generic : idl_idr_decode)(k.s, r.rec(), k.in.data(), k.in.size(),
				order_arena::alloc, &o);
			ASSERT_EQ(got, (int32_t)k.in.size());
			// Must hold before the loop, which uses the same index for both vectors.
			ASSERT_EQ(o.taken.size(), k.sizes.size());
			for (size_t i = 0; i < k.sizes.size(); i++)
				EXPECT_EQ(o.a.size_of(o.taken[i]), k.sizes[i]) << "block " << i;
			// A copy of the record before the release, pointers included, to compare with
			// afterwards.
			bytes before((uint8_t *)r.rec(), (uint8_t *)r.rec() + k.s->rec_size);
			if (k.form == GV_TLV)
				idl_tlv_release(k.s, r.rec(), m, order_arena::release, &o);
			else
				idl_idr_release(k.s, r.rec(), order_arena::release, &o);
			EXPECT_EQ(o.freed, k.freed);
			// The release doesn't clear the record. Its pointers still hold the old addresses and
			// lead to blocks already given back, so the caller must not follow them or release the
			// record again.
			EXPECT_EQ(hex(r.rec(), k.s->rec_size), hex(before.data(), before.size()));
			EXPECT_EQ(o.a.live(), 0u);
		}
}

// The size words and the decoders' use of them.
TEST_F(CodecContract, SizeWords)
{
	// The size words must match what the compiler makes of the structures, because memory for
	// records and maps is taken by these numbers.
	EXPECT_EQ(tlv_rtti_sizeof_t_withunion_0, sizeof(t_withunion_rec));
	EXPECT_EQ(tlv_rtti_sizeof_map_t_withunion_0, sizeof(t_withunion_map));
	// Both encodings decode into the same record type, so their words for it have to agree.
	EXPECT_EQ(idr_rtti_sizeof_t_withunion_0, tlv_rtti_sizeof_t_withunion_0);
	EXPECT_EQ(tlv_rtti_sizeof_t_list_0, idl_schema_t_list.rec_size);
	EXPECT_EQ(tlv_rtti_sizeof_map_t_list_0, idl_schema_t_list.map_size);
	// A member by pointer gets a record and a map of its size words.
	low_arena a;
	// Selector 3 is the member held by pointer, the kind whose record and map the decoder has to
	// allocate itself.
	auto in = w({ 0, 12, 3, 1, 3, txt("abc\0") });
	t_union_rec r;
	t_union_map m;
	// An ASSERT, as the pointers read below exist only after a successful decoding.
	ASSERT_EQ(idl_tlv_decode(&idl_schema_t_union, &r, &m, in.data(), in.size(), low_arena::alloc_cb, &a), 24);
	EXPECT_EQ(a.size_of(r.u.t_bytes.get()), tlv_rtti_sizeof_t_bytes_0);
	EXPECT_EQ(a.size_of(m.u.member_map.get()), tlv_rtti_sizeof_map_t_bytes_0);
	// Called by the type's own name with the record and its map, not through the schema as in the
	// other tests. It must give back the same three blocks: the member, its map and the string.
	tlv_release_t_union_0(&r, &m, low_arena::free_cb, &a);
	EXPECT_EQ(a.live(), 0u);
}

}  // namespace codec_contract
