/*
 * Holds a table of encoded messages, each paired with the schema and form to decode it by, the
 * result the decoder must return and whether encoding the decoded record restores the same bytes.
 * Small macros spell out words and halfwords as little-endian bytes and supply each entry's
 * pointer and length together. The entries run from single element rules through envelopes and
 * info items to whole records, with refused inputs beside accepted ones. The table is static in a
 * header, so each source file that includes it has its own copy.
 */
#ifndef _TESTS_HOST_CODEC_GOLDEN_VECTORS_H_
#define _TESTS_HOST_CODEC_GOLDEN_VECTORS_H_

// Byte examples of the codec rules, shared by the host tests (which check
// every one) and the fuzzers (which start from them). Words are host order,
// little-endian.
#include <cstdint>

#include "schema/info.h"
#include "schema/primitives.h"
#include "schema/rtsmsg.h"
#include "schema_test/codec_test.h"
#include "schema_test/codec_test_net.h"

// Expands to four separate bytes, lowest first, so it fits only inside a list of initializers:
// GV_W(0x5011) becomes 0x11, 0x50, 0, 0. The casts keep each item a uint8_t, which braces would
// otherwise refuse for values that do not fit. The argument is evaluated four times. The
// network-order entries write their big-endian words byte by byte because this macro cannot
// produce them.
#define GV_W(x) (uint8_t)((x) & 0xff), (uint8_t)(((x) >> 8) & 0xff), \
	(uint8_t)(((x) >> 16) & 0xff), (uint8_t)(((uint32_t)(x) >> 24) & 0xff)
// Two bytes, low byte first, with no padding added: GV_H(513) is 1, 2. An entry that needs the
// value filled up to a 4-byte boundary adds the two zeros itself, and some leave them out to test
// a short image.
#define GV_H(x) (uint8_t)((x) & 0xff), (uint8_t)(((x) >> 8) & 0xff)
// Yields two initializers, the address of an unnamed array and its size, so one use fills both
// bytes and len and the length cannot drift from the data. GV_BYTES(GV_W(1), GV_W(0)) gives 8. The
// elements are single bytes, which is why sizeof needs no division. Array literals of this kind
// are an extension in C++, supported by GCC and Clang.
#define GV_BYTES(...) (const uint8_t[]){ __VA_ARGS__ }, sizeof((const uint8_t[]){ __VA_ARGS__ })

// TLV data carries an id and a length before each value and pads the value to 4 bytes; an IDR
// image has no ids, only the fields at their aligned places. The helpers in codec_util.h test for
// GV_TLV and treat everything else as IDR, so a third form would silently go to the IDR codecs.
// They pass a map only with the TLV form.
enum gv_form : uint8_t { GV_TLV, GV_IDR };

// The table fills this by position, and GV_BYTES supplies two neighbouring members at once, so
// bytes and len must stay together and in this order. In the first entry a u8 takes 4 bytes of id,
// 4 of length, 1 of value and 3 of padding, hence the result 12. The second drops the padding: it
// still decodes, with 9 bytes consumed, but is not canonical, since the encoder writes the padded
// 12.
struct golden_vector {
	// States the rule being shown, and often the outcome as well, so it should change together
	// with result and canonical.
	const char *what;
	// The schema decides how strictly a length is taken: t_u16 refuses a value sent with length 1,
	// while t_any accepts 3 bytes for a wider field and reads it as 0. Several schemas appear
	// under both forms, so a rule can be compared between them.
	const idl_schema *schema;
	// Has to match the encoding of bytes, except where the mismatch is the point: an envelope
	// starting with 0x5022 given to the TLV decoder, or 0x5011 given to the IDR one, must return
	// -3.
	gv_form form;
	// An array of uint8_t has no alignment beyond one byte, so a decoder given this pointer cannot
	// count on its words being aligned.
	const uint8_t *bytes;
	// Everything offered to the decoder, which can be more than it consumes. For the element
	// running past the end, 24 bytes are offered: the first element takes 12, the second announces
	// 8 bytes of value where only 4 remain, so the walk stops with the result 12.
	uint32_t len;
	// A positive value is the number of bytes consumed, 0 means that the input ends before the
	// announced length, -1 that it is malformed and -3 that the first word is wrong. The full TLV
	// envelope consumes its 12-byte header and the 128 bytes it announces, 140 in all. Incomplete
	// input gives 0 only at the outermost level; a union cut short inside a record gives -1. The
	// absent map matters too, since without one a repeated byte string is refused.
	int32_t result;       // decoder result without a map
	// True only where the decoder consumes all of len, but consuming everything is not enough. The
	// entry with ids out of declaration order uses all 36 bytes and is still false, because the
	// order sent is not the one written back. A u16 sent with length 4 also decodes, yet its
	// ignored upper bytes are lost. Entries with a result of 0 or less are false.
	bool canonical;       // re-encoding the decoded record gives the bytes back
};

// clang-format off
static const golden_vector golden_vectors[] = {
	// --- TLV element rules ---
	{ "u8 field: [id][1][value][0 0 0]", &idl_schema_t_u8, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(1), 0x7f, 0, 0, 0), 12, true },
	{ "u8 field without its padding: the unpadded end", &idl_schema_t_u8, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(1), 0x7f), 9, false },
	{ "u16 sent with length 1 is malformed", &idl_schema_t_u16, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(1), 0x34, 0, 0, 0), -1, false },
	{ "u16 sent with length 4: the upper bytes are ignored", &idl_schema_t_u16, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(4), 0x34, 0x12, 0xff, 0xff), 12, false },
	{ "u64 (any width) sent with 4 bytes, u32 (any width) with 8", &idl_schema_t_any, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(8), GV_W(0x11223344), GV_W(0x55667788),
	           GV_W(2), GV_W(4), GV_W(0x99aabbcc)), 28, false },
	{ "u64 (any width) sent with 3 bytes reads as 0", &idl_schema_t_any, GV_TLV,
	  GV_BYTES(GV_W(2), GV_W(3), 1, 2, 3, 0), 12, false },
	{ "6-byte array sent with 2 bytes", &idl_schema_t_arr6, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(2), 0xaa, 0xbb, 0, 0), 12, false },
	{ "unknown id skipped, decoding goes on after its padding", &idl_schema_t_two32, GV_TLV,
	  GV_BYTES(GV_W(9), GV_W(3), 1, 2, 3, 0, GV_W(2), GV_W(4), GV_W(5)), 24, false },
	{ "an element running past the end stops the walk", &idl_schema_t_two32, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(4), GV_W(5), GV_W(2), GV_W(8), GV_W(6)), 12, false },
	{ "byte string of length 0: [id][0]", &idl_schema_t_bytes, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(0)), 8, true },
	{ "byte string of 5 bytes", &idl_schema_t_bytes, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(5), 'h', 'e', 'l', 'l', 'o', 0, 0, 0), 16, true },
	{ "byte string repeated without a map is malformed", &idl_schema_t_bytes, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(1), 'a', 0, 0, 0, GV_W(1), GV_W(1), 'b', 0, 0, 0), -1, false },
	{ "list of two, an unrelated element, a third entry: malformed without a map",
	  &idl_schema_t_list, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(10),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(11),
	           GV_W(2), GV_W(4), GV_W(7),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(12)), -1, false },
	{ "list of two then a scalar", &idl_schema_t_list, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(10),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(11),
	           GV_W(2), GV_W(4), GV_W(7)), 52, true },
	{ "list entry not consumed exactly", &idl_schema_t_list, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(16), GV_W(1), GV_W(4), GV_W(10), GV_W(0)), -1, false },
	{ "list entry cut short inside its element", &idl_schema_t_list, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(8), GV_W(1), GV_W(4)), -1, false },
	{ "union member by selector", &idl_schema_t_withunion, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(4), GV_W(3), GV_W(2), GV_W(24), GV_W(0), GV_W(12), GV_W(1),
	           GV_W(1), GV_W(4), GV_W(0x42), GV_W(3), GV_W(4), GV_W(9)), 56, true },
	{ "union selector naming no member: skipped", &idl_schema_t_union, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(4), GV_W(77), GV_W(0xdeadbeef)), 16, false },
	{ "union member length 0xFFFFFFF4 is malformed", &idl_schema_t_union, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(0xfffffff4), GV_W(1)), -1, false },
	{ "union announcing more than is present: incomplete", &idl_schema_t_union, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(12), GV_W(1), GV_W(1), GV_W(4)), 0, false },
	{ "incomplete union inside a record is malformed", &idl_schema_t_withunion, GV_TLV,
	  GV_BYTES(GV_W(2), GV_W(8), GV_W(0), GV_W(0)), -1, false },
	{ "member by pointer", &idl_schema_t_union, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(12), GV_W(3), GV_W(1), GV_W(3), 'a', 'b', 'c', 0), 24, true },
	{ "ids out of declaration order", &idl_schema_t_ids, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(4), GV_W(2), GV_W(3), GV_W(4), GV_W(3), GV_W(7), GV_W(4), GV_W(1)),
	  36, false },
	{ "fixed array of records: a run of 4 fills 3 and consumes the fourth", &idl_schema_t_arrays, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(1),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(2),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(3),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(4)), 80, false },
	{ "fixed array run element past the end is malformed", &idl_schema_t_arrays, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(12), GV_W(1), GV_W(4), GV_W(1),
	           GV_W(1), GV_W(12), GV_W(1), GV_W(4)), -1, false },
	{ "optional u8 of length 0 is malformed", &idl_schema_t_opt, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(0)), -1, false },

	// --- IDR image rules ---
	{ "one u16: value and two zero bytes", &idl_schema_t_u16, GV_IDR,
	  GV_BYTES(0x34, 0x12, 0, 0), 4, true },
	{ "one u16 from 2 bytes is malformed", &idl_schema_t_u16, GV_IDR,
	  GV_BYTES(0x34, 0x12), -1, false },
	{ "two u32 from 7 bytes", &idl_schema_t_two32, GV_IDR,
	  GV_BYTES(GV_W(1), 2, 0, 0), -1, false },
	{ "byte string of length 0 takes 4 bytes", &idl_schema_t_bytes, GV_IDR,
	  GV_BYTES(GV_W(0)), 4, true },
	{ "byte string of 5: 12-byte image", &idl_schema_t_bytes, GV_IDR,
	  GV_BYTES(GV_W(5), 1, 2, 3, 4, 5, 0, 0, 0), 12, true },
	{ "byte string of 5 from 11 bytes", &idl_schema_t_bytes, GV_IDR,
	  GV_BYTES(GV_W(5), 1, 2, 3, 4, 5, 0, 0), -1, false },
	{ "byte string of 5 then a u8 at offset 9", &idl_schema_t_bytes_u8, GV_IDR,
	  GV_BYTES(GV_W(5), 1, 2, 3, 4, 5, 0x77, 0, 0), 12, true },
	{ "list count 0 takes 4 bytes", &idl_schema_if_opcode, GV_IDR,
	  GV_BYTES(GV_W(0)), 4, true },
	{ "list of two 4-byte entries: 12 bytes", &idl_schema_if_opcode, GV_IDR,
	  GV_BYTES(GV_W(2), GV_H(1), GV_H(2), GV_H(3), GV_H(4)), 12, true },
	{ "list count 0x40000000 with few bytes is refused", &idl_schema_if_opcode, GV_IDR,
	  GV_BYTES(GV_W(0x40000000), GV_W(1), GV_W(2)), -1, false },
	{ "union inside a record with its header cut off: no member", &idl_schema_t_withunion, GV_IDR,
	  GV_BYTES(GV_W(1), GV_W(2)), 8, false },
	{ "union inside a record, member in place", &idl_schema_t_withunion, GV_IDR,
	  GV_BYTES(GV_W(1), GV_W(0), GV_W(4), GV_W(1), GV_W(0x42), GV_W(2)), 24, true },
	{ "trailing bytes are not consumed", &idl_schema_t_two32, GV_IDR,
	  GV_BYTES(GV_W(1), GV_W(2), GV_W(3)), 8, false },
	{ "optional u8 and u32", &idl_schema_t_opt, GV_IDR,
	  GV_BYTES(9, 0, 0, 0, GV_W(5)), 8, true },

	// --- envelope and common header ---
	{ "TLV envelope of type 0, header fully present", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5011), GV_W(128), GV_W(0), GV_W(1), GV_W(120),
	           GV_W(1), GV_W(4), GV_W(0), GV_W(2), GV_W(1), 98, 0, 0, 0,
	           GV_W(3), GV_W(1), 0, 0, 0, 0, GV_W(4), GV_W(1), 1, 0, 0, 0,
	           GV_W(5), GV_W(1), 4, 0, 0, 0, GV_W(6), GV_W(4), GV_W(140),
	           GV_W(7), GV_W(4), GV_W(17), GV_W(8), GV_W(4), GV_W(0x103),
	           GV_W(9), GV_W(2), GV_H(32), 0, 0, GV_W(10), GV_W(1), 0, 0, 0, 0), 140, true },
	{ "IDR envelope of type 0", &idl_schema_rts_msg, GV_IDR,
	  GV_BYTES(GV_W(0x5022), GV_W(28), GV_W(0), GV_W(0), 98, 0, 1, 4, GV_W(40), GV_W(17),
	           GV_W(0x103), GV_H(32), 0, 0, GV_W(0)), 40, true },
	{ "envelope of a type without a member skips it", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5011), GV_W(8), GV_W(3), GV_W(1), GV_W(2)), 20, false },
	{ "envelope with a wrong first word", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5012), GV_W(0), GV_W(0)), -3, false },
	{ "IDR magic given to the TLV decoder", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5022), GV_W(0), GV_W(0)), -3, false },
	{ "TLV magic given to the IDR decoder", &idl_schema_rts_msg, GV_IDR,
	  GV_BYTES(GV_W(0x5011), GV_W(0), GV_W(0)), -3, false },
	{ "envelope shorter than its header", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5011), GV_W(0)), 0, false },
	{ "envelope shorter than its member", &idl_schema_rts_msg, GV_IDR,
	  GV_BYTES(GV_W(0x5022), GV_W(28), GV_W(0), GV_W(0)), 0, false },
	{ "envelope member length 0xFFFFFFF4", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5011), GV_W(0xfffffff4), GV_W(0)), -1, false },
	{ "envelope member length 4 short of the member's encoding", &idl_schema_rts_msg, GV_TLV,
	  GV_BYTES(GV_W(0x5011), GV_W(16), GV_W(0), GV_W(1), GV_W(12),
	           GV_W(2), GV_W(1), 98, 0, 0, 0), -1, false },
	{ "IDR envelope member followed by 4 spare bytes", &idl_schema_rts_msg, GV_IDR,
	  GV_BYTES(GV_W(0x5022), GV_W(32), GV_W(0), GV_W(0), 98, 0, 1, 4, GV_W(0), GV_W(0),
	           GV_W(0), GV_H(0), 0, 0, GV_W(0), GV_W(0)), -1, false },
	{ "header with two info items", &idl_schema_rts_hdr, GV_TLV,
	  GV_BYTES(GV_W(11), GV_W(24), GV_W(0), GV_W(12), GV_W(0x05000005), GV_W(1), GV_W(4), GV_W(7),
	           GV_W(11), GV_W(12), GV_W(0), GV_W(0), GV_W(0x0300)), 52, false },
	{ "IDR header with one info item", &idl_schema_rts_hdr, GV_IDR,
	  GV_BYTES(GV_W(0), 98, 0, 2, 0, GV_W(44), GV_W(0), GV_W(0), GV_H(0), 0, 0,
	           GV_W(1), GV_W(0), GV_W(4), GV_W(0x05e), GV_W(9)), 44, true },

	// --- info items ---
	{ "item of info type 0: the bare header", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(0), GV_W(0)), 12, true },
	{ "item of an unlisted info type in namespace 3", &idl_schema_rts_msg_info, GV_IDR,
	  GV_BYTES(GV_W(0), GV_W(0), GV_W(0x03000001)), 12, true },
	{ "ifl_idx item 0x05000005", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(12), GV_W(0x05000005), GV_W(1), GV_W(4), GV_W(99)), 24, true },
	{ "ifl_idx item with a 2-byte value", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(12), GV_W(0x05000005), GV_W(1), GV_W(2), 99, 0, 0, 0), -1, false },
	{ "IDR ifl_idx item of member length 4", &idl_schema_rts_msg_info, GV_IDR,
	  GV_BYTES(GV_W(0), GV_W(4), GV_W(0x05000005), GV_W(99)), 16, true },
	{ "IDR ifl_idx item of member length 8", &idl_schema_rts_msg_info, GV_IDR,
	  GV_BYTES(GV_W(0), GV_W(8), GV_W(0x05000005), GV_W(99), GV_W(0)), -1, false },
	{ "item followed by 4 spare bytes inside its member length", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(16), GV_W(0x05000005), GV_W(1), GV_W(4), GV_W(99), GV_W(0)), -1, false },
	{ "bare header of an in-place info type, TLV: empty member", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(0), GV_W(0x0000005e)), 12, false },
	{ "bare header of an in-place info type, IDR: malformed", &idl_schema_rts_msg_info, GV_IDR,
	  GV_BYTES(GV_W(0), GV_W(0), GV_W(0x0000005e)), -1, false },
	{ "item shorter than its header", &idl_schema_rts_msg_info, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(0), 1, 2, 3), 0, false },

	// --- primitive schemas ---
	{ "timeval", &idl_schema_timeval, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(4), GV_W(1000), GV_W(2), GV_W(4), GV_W(250)), 24, true },
	{ "timeval image", &idl_schema_timeval, GV_IDR,
	  GV_BYTES(GV_W(1000), GV_W(250)), 8, true },
	{ "mesh_gidx_idl", &idl_schema_mesh_gidx_idl, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(2), GV_H(513), 0, 0), 12, true },
	{ "mesh_gidx_idl image", &idl_schema_mesh_gidx_idl, GV_IDR,
	  GV_BYTES(GV_H(513), 0, 0), 4, true },
	{ "mesh_gidx_idl image of 2 bytes", &idl_schema_mesh_gidx_idl, GV_IDR,
	  GV_BYTES(GV_H(513)), -1, false },
	{ "prefix of length 24", &idl_schema_prefix, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(2), GV_H(24), 0, 0, GV_W(2), GV_W(4), 10, 1, 2, 0), 24, true },
	{ "prefix of length 24, image", &idl_schema_prefix, GV_IDR,
	  GV_BYTES(GV_H(24), 0, 0, GV_W(4), 10, 1, 2, 0), 12, true },
	{ "prefix without address bytes", &idl_schema_prefix, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(2), GV_H(0), 0, 0, GV_W(2), GV_W(0)), 20, true },
	{ "if_opcode with two entries", &idl_schema_if_opcode, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(24), GV_W(1), GV_W(2), GV_H(1), 0, 0, GV_W(2), GV_W(2), GV_H(2), 0, 0,
	           GV_W(1), GV_W(24), GV_W(1), GV_W(2), GV_H(3), 0, 0, GV_W(2), GV_W(2), GV_H(4), 0, 0),
	  64, true },
	{ "iftlv_type_id_idx_idl with an element of id 3", &idl_schema_iftlv_type_id_idx_idl, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(4), GV_W(1), GV_W(3), GV_W(4), GV_W(5), GV_W(2), GV_W(4), GV_W(6)),
	  36, false },
	{ "iftlv_type_id_idx_idl with the type sent with 2 bytes", &idl_schema_iftlv_type_id_idx_idl, GV_TLV,
	  GV_BYTES(GV_W(0), GV_W(2), 1, 0, 0, 0), -1, false },
	{ "in6_addr_idl with ids 1 and 4", &idl_schema_in6_addr_idl, GV_TLV,
	  GV_BYTES(GV_W(1), GV_W(4), 0x20, 0x01, 0x0d, 0xb8, GV_W(4), GV_W(4), 0, 0, 0, 1), 24, false },

	// --- network-order family ---
	{ "network-order record: big-endian words, nested host-order index", &idl_schema_t_net, GV_TLV,
	  GV_BYTES(0, 0, 0, 1, 0, 0, 0, 2, 0x12, 0x34, 0, 0,
	           0, 0, 0, 2, 0, 0, 0, 4, 0xde, 0xad, 0xbe, 0xef,
	           0, 0, 0, 3, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8,
	           0, 0, 0, 4, 0, 0, 0, 1, 9, 0, 0, 0,
	           0, 0, 0, 5, 0, 0, 0, 12, GV_W(1), GV_W(4), GV_W(77)), 72, true },
	{ "network-order image", &idl_schema_t_net, GV_IDR,
	  GV_BYTES(0x12, 0x34, 0, 0, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8,
	           9, 0, 0, 0, GV_W(77)), 24, true },
};
// clang-format on

#endif
